/** @file
  The radio half of the MAC layer: the bands, channels and rates the
  station sees, the HT and VHT capabilities from the firmware's words, the
  radio start with its channel list, firmware scans, and the Ethernet form
  of data frames for transmit mode 2.
**/
#include "AthWifiDxeImpl.h"

#define ATH10K_CHANNELS_2GHZ        14
#define ATH10K_CHANNELS_5GHZ        25
#define ATH10K_RATES_2GHZ           12
#define ATH10K_RATES_5GHZ           8
#define ATH10K_CHANNEL_MAX_POWER    30
#define ATH10K_CHANNEL_DISABLED     BIT0
#define ATH10K_CHANNEL_NO_IR        BIT1
#define ATH10K_CHANNEL_RADAR        BIT3
#define ATH10K_CHANNEL_NO_HT40PLUS  BIT4
#define ATH10K_PHY_MODE_11A         0
#define ATH10K_PHY_MODE_11G         1
#define ATH10K_VDEV_TYPE_STATION    2
// In microseconds, the unit gBS->Stall takes, so one step is 100 ms.
#define ATH10K_RADIO_STALL_US       100000

// Radio parameters (indices of the parameter map).
#define ATH10K_PDEV_TX_CHAIN_MASK   0x01
#define ATH10K_PDEV_RX_CHAIN_MASK   0x02
#define ATH10K_PDEV_PARAM_0A        0x0A
#define ATH10K_PDEV_PARAM_22        0x22
#define ATH10K_PDEV_PARAM_23        0x23
#define ATH10K_PDEV_PARAM_25        0x25

// The second column is the rate in units of 100 kbit/s, so 55 means 5.5 Mbit/s. Order matters: the
// four rates 10 to 110 come first because the 5 GHz band uses this same array from its fifth entry
// on. Both bands point into this one copy, so a change made through one band shows in the other.
STATIC WIFI_RATE_RECORD  mAth10kRates[ATH10K_RATES_2GHZ] = {
  { 0, 10,  0, 0 }, { 1, 20,  2, 6 }, { 1, 55,  1, 5 }, { 1, 110, 0, 4 },
  { 0, 60,  3, 0 }, { 0, 90,  7, 0 }, { 0, 120, 2, 0 }, { 0, 180, 6, 0 },
  { 0, 240, 1, 0 }, { 0, 360, 5, 0 }, { 0, 480, 0, 0 }, { 0, 540, 4, 0 },
};

STATIC CONST UINT16  mAth10kChannels5[ATH10K_CHANNELS_5GHZ] = {
  36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165
};

// Builds a zeroed channel array for one band, which leaves every channel enabled because no flag
// is set. The caller owns the result; ath10k_mac_register hangs it on the band and
// ath10k_mac_unregister frees it. Returns NULL when the pool is exhausted.
STATIC
WIFI_CHANNEL_RECORD *
Ath10kMacChannelTable (
  IN UINT32  Band
  )
{
  WIFI_CHANNEL_RECORD  *Channels;
  UINT32               Count = (Band == WIFI_BAND_2GHZ) ? ATH10K_CHANNELS_2GHZ : ATH10K_CHANNELS_5GHZ;
  UINT32               Index;

  Channels = (WIFI_CHANNEL_RECORD *)AllocateTaggedPool (Count * sizeof (WIFI_CHANNEL_RECORD), "ath10k_mac_register");
  if (Channels == NULL) {
    return NULL;
  }

  ZeroMem (Channels, Count * sizeof (WIFI_CHANNEL_RECORD));
  for (Index = 0; Index < Count; Index++) {
    Channels[Index].Band = Band;
    if (Band == WIFI_BAND_2GHZ) {
      Channels[Index].Channel         = (UINT16)(Index + 1);
      // Channels 1 to 13 lie 5 MHz apart: index 0 gives channel 1 at 2412 and index 12 gives
      // channel 13 at 2472. Channel 14 breaks the spacing and needs its own value, 2484.
      Channels[Index].CenterFrequency = (UINT16)((Index == 13) ? 2484 : 2407 + 5 * (Index + 1));
    } else {
      Channels[Index].Channel         = mAth10kChannels5[Index];
      // Channel 36 gives 5180 and channel 165 gives 5825.
      Channels[Index].CenterFrequency = (UINT16)(5000 + 5 * mAth10kChannels5[Index]);
    }

    Channels[Index].MaxPower         = ATH10K_CHANNEL_MAX_POWER;
    Channels[Index].OriginalMaxPower = ATH10K_CHANNEL_MAX_POWER;
  }

  return Channels;
}

// Builds one HT and one VHT record from the firmware's capability words and copies both to each
// band that PhyCapability reports. ServiceReady must be filled in first, and the Bands entry of
// each reported band must exist. Existing records are overwritten whole, so the function can run
// again after the chain masks are set.
VOID
Ath10kMacSetBandCaps (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_SERVICE_READY_VALUES  *Fw = &Adapter->ServiceReady;
  WIFI_HT_CAP_RECORD           Ht;
  WIFI_VHT_CAP_RECORD          Vht;
  UINT32                       Chain;
  UINT32                       Map = 0;
  UINT32                       Cap;

  // If the firmware lacks HT, this zeroed record is still copied, which clears any earlier HT
  // support from the band.
  ZeroMem (&Ht, sizeof (Ht));
  if ((Fw->HtCapability & BIT0) != 0) {
    // The firmware's bits sit at other positions than those of the HT capability field, so they
    // are moved one by one onto a fixed base. An HtCapability of 0x803 (bits 0, 1 and 11) gives
    // 0x1002 | 0x20 | 0x40 = 0x1062, before the VHT word adds its part.
    Cap = 0x1002;
    Cap |= ((Fw->HtCapability & BIT1) != 0) ? 0x20 : 0;
    Cap |= ((Fw->HtCapability & BIT11) != 0) ? 0x40 : 0;
    Cap |= ((Fw->HtCapability & BIT2) != 0) ? 0x04 : 0;
    Cap |= ((Fw->HtCapability & BIT3) != 0) ? 0x80 : 0;
    Cap |= ((Fw->HtCapability >> 4) & 3) << 4;
    Cap |= ((Fw->HtCapability & BIT6) != 0) ? 0x01 : 0;
    Cap |= ((Fw->HtCapability & BIT7) != 0) ? 0x8000 : 0;
    // This bit alone depends on the VHT word: a non-zero value in its low two bits sets it.
    Cap |= ((Fw->VhtCapability & 3) != 0) ? 0x800 : 0;
    Ht.Cap          = (UINT16)Cap;
    Ht.HtSupported  = TRUE;
    Ht.AmpduFactor  = 3;
    Ht.AmpduDensity = 6;
    // Each receive chain owns one byte of the MCS mask. With two chains and an RxChainMask of 3,
    // bytes 0 and 1 become 0xFF and the rest stay zero. The second bound keeps a large chain count
    // from running past the mask.
    for (Chain = 0; (Chain < Fw->NumRfChains) && (Chain < sizeof (Ht.Mcs.RxMask)); Chain++) {
      if ((Fw->RxChainMask & (1u << Chain)) != 0) {
        Ht.Mcs.RxMask[Chain] = 0xFF;
      }
    }

    Ht.Mcs.TxParams = BIT0;
  }

  ZeroMem (&Vht, sizeof (Vht));
  Cap = Fw->VhtCapability;
  // Bits 13 to 15 hold a count that goes with bits 12 and 20. A default of 3 is filled in only
  // when the firmware announces either feature but leaves the count at zero; a non-zero count is
  // kept.
  if ((((Cap & BIT12) != 0) || ((Cap & BIT20) != 0)) && ((Cap & (7u << 13)) == 0)) {
    Cap |= 3u << 13;
  }

  // The same rule for bits 16 to 18, which go with bits 11 and 19 and default to 1.
  if ((((Cap & BIT11) != 0) || ((Cap & BIT19) != 0)) && ((Cap & (7u << 16)) == 0)) {
    Cap |= 1u << 16;
  }

  // Two bits per stream, where 3 marks a stream as unsupported. Two chains with a TxChainMask of 3
  // give 2 for streams 0 and 1 and 3 for the other six, hence 0xFFFA. Eight streams fill exactly
  // 16 bits, so the casts below lose nothing.
  for (Chain = 0; Chain < 8; Chain++) {
    Map |= (((Chain < Fw->NumRfChains) && ((Fw->TxChainMask & (1u << Chain)) != 0)) ? 2u : 3u) << (Chain * 2);
  }

  Vht.VhtSupported    = TRUE;
  Vht.Cap             = Cap;
  Vht.VhtMcs.RxMcsMap = (UINT16)Map;
  Vht.VhtMcs.TxMcsMap = (UINT16)Map;

  if ((Fw->PhyCapability & BIT1) != 0) {
    CopyMem (&Adapter->Hw->Phy->Bands[WIFI_BAND_2GHZ]->HtCap, &Ht, sizeof (Ht));
    CopyMem (&Adapter->Hw->Phy->Bands[WIFI_BAND_2GHZ]->VhtCap, &Vht, sizeof (Vht));
  }

  if ((Fw->PhyCapability & BIT0) != 0) {
    CopyMem (&Adapter->Hw->Phy->Bands[WIFI_BAND_5GHZ]->HtCap, &Ht, sizeof (Ht));
    CopyMem (&Adapter->Hw->Phy->Bands[WIFI_BAND_5GHZ]->VhtCap, &Vht, sizeof (Vht));
  }
}

// Needs ServiceReady, MacAddress and the Phy's band records in place. If the 5 GHz table cannot be
// allocated, the 2 GHz table stays attached to its band, where ath10k_mac_unregister finds it.
// Unregister before registering again, since the Channels pointers are overwritten without a look
// at their old value.
INT32
ath10k_mac_register (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  WIFI_HW_RECORD    *Hw  = Adapter->Hw;
  WIFI_PHY_RECORD   *Phy = Hw->Phy;
  WIFI_BAND_RECORD  *Band;

  if ((Adapter->ServiceReady.PhyCapability & BIT1) != 0) {
    Band           = Phy->Bands[WIFI_BAND_2GHZ];
    Band->Channels = Ath10kMacChannelTable (WIFI_BAND_2GHZ);
    if (Band->Channels == NULL) {
      return -ATH10K_ENOMEM;
    }

    Band->ChannelCount = ATH10K_CHANNELS_2GHZ;
    Band->Bitrates     = mAth10kRates;
    Band->BitrateCount = ATH10K_RATES_2GHZ;
  }

  if ((Adapter->ServiceReady.PhyCapability & BIT0) != 0) {
    Band           = Phy->Bands[WIFI_BAND_5GHZ];
    Band->Channels = Ath10kMacChannelTable (WIFI_BAND_5GHZ);
    if (Band->Channels == NULL) {
      return -ATH10K_ENOMEM;
    }

    Band->ChannelCount = ATH10K_CHANNELS_5GHZ;
    // Skips the first 12 - 8 = 4 entries, so the 5 GHz list starts at 6 Mbit/s.
    Band->Bitrates     = mAth10kRates + (ATH10K_RATES_2GHZ - ATH10K_RATES_5GHZ);
    Band->BitrateCount = ATH10K_RATES_5GHZ;
  }

  Ath10kMacSetBandCaps (Adapter);

  // The result is 0x70C, or just 0xC when the no-HT feature bit is set.
  Phy->InterfaceModes      = 0xC | (((Adapter->FeatureBits & ATH10K_FEATURE_NO_HT_CAP) == 0) ? 0x700 : 0);
  Phy->AvailableAntennasRx = Adapter->ServiceReady.RxChainMask;
  Phy->AvailableAntennasTx = Adapter->ServiceReady.TxChainMask;
  // A plain assignment, so it must come before the HT flags are added; with them the value becomes
  // 0x10FF7741.
  Hw->Flags                = 0x107F7541;
  Phy->Flags               = BIT8 | BIT14 | BIT21 | BIT23;
  if ((Adapter->ServiceReady.HtCapability & BIT0) != 0) {
    Hw->Flags |= 0x200 | 0x800000;
  }

  if ((Adapter->HostServiceMap[0] & BIT0) != 0) {
    Phy->Flags |= BIT19;
  }

  CopyMem (Phy->PermanentAddress, Adapter->MacAddress, 6);
  Phy->MaxScanSsids               = 16;
  Phy->MaxScanIeLength            = 256;
  Phy->MaxRemainOnChannelDuration = 5000;
  Hw->ExtraTxHeadroom             = 24;
  Hw->MaxRates                    = 5;
  Hw->Queues                      = 16;
  return 0;
}

// Frees only the channel tables; the rates are static and the band records are left in place.
// Missing Hw, Phy, band or table is accepted, so it also serves after a partial registration.
INT32
ath10k_mac_unregister (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  WIFI_BAND_RECORD  *Band;
  UINTN             Index;

  if ((Adapter->Hw == NULL) || (Adapter->Hw->Phy == NULL)) {
    return 0;
  }

  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    Band = Adapter->Hw->Phy->Bands[Index];
    if ((Band != NULL) && (Band->Channels != NULL)) {
      FreeTaggedPool (Band->Channels, "ath10k_mac_unregister", __LINE__);
      // Clearing the pointer makes a second call harmless and lets ath10k_update_channel_list skip
      // this band.
      Band->Channels     = NULL;
      Band->ChannelCount = 0;
    }
  }

  return 0;
}

// Works in two passes: the first counts the enabled channels to size the array, the second fills
// it. Both must apply the same disabled test, or the second would write past the end. Bands
// without a channel table are skipped.
INT32
ath10k_update_channel_list (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  WIFI_PHY_RECORD         *Phy = Adapter->Hw->Phy;
  WIFI_BAND_RECORD        *Band;
  WIFI_CHANNEL_RECORD     *Channel;
  ATH10K_WMI_CHANNEL_ARG  *Args;
  ATH10K_WMI_CHANNEL_ARG  *Arg;
  UINT32                  Count = 0;
  UINTN                   Index;
  INT32                   Item;
  INT32                   Result;

  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    Band = Phy->Bands[Index];
    for (Item = 0; (Band != NULL) && (Band->Channels != NULL) && (Item < Band->ChannelCount); Item++) {
      Count += ((Band->Channels[Item].Flags & ATH10K_CHANNEL_DISABLED) == 0) ? 1 : 0;
    }
  }

  // Room for at least one entry avoids a zero-sized allocation; Count itself is still passed on as
  // 0.
  Args = (ATH10K_WMI_CHANNEL_ARG *)AllocateTaggedPool (MAX (Count, 1u) * sizeof (ATH10K_WMI_CHANNEL_ARG), "ath10k_update_channel_list");
  if (Args == NULL) {
    return -ATH10K_ENOMEM;
  }

  ZeroMem (Args, MAX (Count, 1u) * sizeof (ATH10K_WMI_CHANNEL_ARG));
  Arg = Args;
  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    Band = Phy->Bands[Index];
    for (Item = 0; (Band != NULL) && (Band->Channels != NULL) && (Item < Band->ChannelCount); Item++) {
      Channel = &Band->Channels[Item];
      // The power limits are written back to the channel records on each call, for disabled
      // channels too. In the 2.4 GHz band this replaces the initial 30 with 20, while 5 GHz
      // channels keep their MaxPower.
      if (Index == WIFI_BAND_2GHZ) {
        Channel->MaxPower    = 20;
        Channel->MaxRegPower = 20;
      } else {
        Channel->MaxRegPower = 30;
      }

      if ((Channel->Flags & ATH10K_CHANNEL_DISABLED) != 0) {
        continue;
      }

      Arg->Frequency      = Channel->CenterFrequency;
      Arg->BandCenter1    = Channel->CenterFrequency;
      Arg->HtAllowed      = 1;
      Arg->VhtAllowed     = 1;
      // A channel where the station may not transmit first is scanned passively and barred from ad
      // hoc use, so these two fields are always opposite.
      Arg->AdhocAllowed   = (UINT8)((Channel->Flags & ATH10K_CHANNEL_NO_IR) == 0);
      Arg->Passive        = (UINT8)((Channel->Flags & ATH10K_CHANNEL_NO_IR) != 0);
      Arg->Ht40Plus       = (UINT8)((Channel->Flags & ATH10K_CHANNEL_NO_HT40PLUS) == 0);
      Arg->Radar          = (UINT8)((Channel->Flags & ATH10K_CHANNEL_RADAR) != 0);
      Arg->MinPower       = 0;
      // Powers and gain are sent doubled: a limit of 20 goes out as 40.
      Arg->MaxPower       = (UINT64)(2 * Channel->MaxPower);
      Arg->MaxRegPower    = (UINT64)(2 * Channel->MaxRegPower);
      Arg->MaxAntennaGain = (UINT64)(2 * Channel->MaxAntennaGain);
      Arg->PhyMode        = (Index == WIFI_BAND_2GHZ) ? ATH10K_PHY_MODE_11G : ATH10K_PHY_MODE_11A;
      Arg++;
    }
  }

  Result = Ath10kWmiScanChanList (Adapter, Count, Args);
  // The array goes away here, so Ath10kWmiScanChanList must be finished with it when it returns.
  FreeTaggedPool (Args, "ath10k_update_channel_list", __LINE__);
  return Result;
}

// Starts the radio from state 0 or 2 only. The state advances before the first command and is not
// put back on failure, so another call then gets -ATH10K_EINVAL until RadioState is reset
// elsewhere. A full pass stalls for 610 ms in total.
INT32
Ath10kRadioStart (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  INT32  Result;

  switch (Adapter->RadioState) {
    case 0: Adapter->RadioState = 1; break;
    case 2: Adapter->RadioState = 3; break;
    case 5: return -ATH10K_EBUSY;
    default: return -ATH10K_EINVAL;
  }

  Ath10kWmiPdev4005 (Adapter);
  Result = Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_PARAM_22, 1);
  if (Result != 0) {
    return Result;
  }

  gBS->Stall (ATH10K_RADIO_STALL_US);
  Result = Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_PARAM_0A, 1);
  if (Result != 0) {
    return Result;
  }

  gBS->Stall (3 * ATH10K_RADIO_STALL_US);
  if ((Adapter->RadioState == 1) || (Adapter->RadioState == 3)) {
    // The receive mask is sent only if the transmit mask was accepted, and the capabilities are
    // rebuilt only if both were. A refusal does not stop the start.
    if ((Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_TX_CHAIN_MASK, Adapter->ServiceReady.TxChainMask) == 0) &&
        (Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_RX_CHAIN_MASK, Adapter->ServiceReady.RxChainMask) == 0))
    {
      Ath10kMacSetBandCaps (Adapter);
    }
  }

  Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_PARAM_23, 0);
  gBS->Stall (ATH10K_RADIO_STALL_US);
  Result = Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_PARAM_25, 1);
  if (Result != 0) {
    return Result;
  }

  gBS->Stall (ATH10K_RADIO_STALL_US);
  Adapter->StartedVdevCount = 0;
  // The result is dropped, so a return of 0 does not prove that the channel list was accepted.
  ath10k_update_channel_list (Adapter);
  gBS->Stall (10000);
  return 0;
}

// Turns a scan request into the firmware's argument record and creates the station vdev if needed.
// The request stays the caller's, and its Ie buffer is borrowed, not copied here, so it must
// remain valid during the call.
INT32
Ath10kMacStartScan (
  IN ATH10K_ADAPTER_RECORD     *Adapter,
  IN WIFI_SCAN_REQUEST_RECORD  *Request
  )
{
  ATH10K_WMI_SCAN_ARG  *Arg;
  UINT32               Index;
  INT32                Result;

  Arg = (ATH10K_WMI_SCAN_ARG *)AllocateTaggedPool (sizeof (*Arg), "Ath10kMacStartScan");
  if (Arg == NULL) {
    return -ATH10K_ENOMEM;
  }

  ZeroMem (Arg, sizeof (*Arg));
  Arg->RequestId    = 1;
  Arg->Priority     = 1;
  Arg->NotifyFlags  = 0x1F;
  Arg->ActiveDwell  = 150;
  Arg->PassiveDwell = 150;
  Arg->MinRest      = 50;
  Arg->MaxRest      = 500;
  Arg->MaxScanTime  = 20000;
  Arg->ProbeDelay   = 5;
  Arg->ControlFlags = Request->Directed ? 0x1C : 0x1D;
  Arg->BssidCount   = 1;
  SetMem (Arg->Bssids[0], 6, 0xFF);

  if (Request->Directed) {
    // Without an Ssid the entry keeps its zero length, which in 802.11 is the wildcard SSID.
    Arg->SsidCount = 1;
    if (Request->Ssid != NULL) {
      // Ssid points at a whole element: an ID byte, a length byte, then the text. For 00 04 "home"
      // the length is 4 and the copy starts at offset 2. The copy is capped at the size of the
      // destination.
      Arg->Ssids[0].Length = Request->Ssid[1];
      CopyMem (Arg->Ssids[0].Ssid, Request->Ssid + 2, MIN ((UINT32)Request->Ssid[1], (UINT32)sizeof (Arg->Ssids[0].Ssid)));
    }

    Arg->IeLength = Request->IeLength;
    Arg->Ie       = Request->Ie;
  }

  //
  // The builder refuses more than 64 channels; one more is enough to tell.
  //
  Arg->ChannelCount = Request->ChannelCount;
  // ChannelCount keeps the full number although the copy stops early, so the builder sees the
  // excess. Arg->Channels needs one slot beyond the maximum, since that index can be written.
  for (Index = 0; (Index < Request->ChannelCount) && (Index <= ATH10K_WMI_SCAN_MAX_CHANNELS) && (Request->Channels != NULL); Index++) {
    Arg->Channels[Index] = Request->Channels[Index].CenterFrequency;
  }

  // Copies out to the request, telling the caller which address the scan uses.
  CopyMem (Request->MacAddress, Adapter->MacAddress, 6);
  // The vdev is created once, on the first scan that carries an Ssid. VdevCreated is set only
  // after success, so a failed creation is tried again by the next such scan.
  if ((Request->Ssid != NULL) && !Adapter->VdevCreated) {
    Adapter->FreeVdevMap = 0xFF;
    Adapter->VdevId      = 0;
    Result               = Ath10kWmiVdevCreate (Adapter, 0, ATH10K_VDEV_TYPE_STATION, 0, Adapter->MacAddress);
    if (Result != 0) {
      FreeTaggedPool (Arg, "Ath10kMacStartScan", __LINE__);
      return Result;
    }

    Adapter->VdevCreated = TRUE;
  }

  Result = Ath10kWmiStartScan (Adapter, Arg);
  FreeTaggedPool (Arg, "Ath10kMacStartScan", __LINE__);
  return Result;
}

// Rewrites a data frame in place, replacing the 802.11 header and the 8-byte LLC/SNAP header with
// a 14-byte Ethernet header. With a 24-byte header, 32 bytes go and 14 return, so the frame
// shrinks by 18. A frame too short for this is left unchanged, and the caller is not told.
VOID
Ath10kWifiToEthernet (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  // Built aside because the new header overlaps the old fields: for a 24-byte header it lands on
  // offsets 18 to 31, over part of address 3 and the type.
  UINT8   Ethernet[14];
  UINT8   *Frame = Buffer->Data;
  UINT16  FrameControl;
  UINT32  HeaderLength;

  if ((Frame == NULL) || (Buffer->Length < 24)) {
    return;
  }

  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));
  HeaderLength = Ath10kHeaderLength (FrameControl);
  if (Buffer->Length < HeaderLength + 8) {
    return;
  }

  // Toward the access point, address 1 names the access point and address 3 at offset 16 holds the
  // real destination. Otherwise address 1 at offset 4 is the destination. The source follows the
  // same pattern with FROMDS and address 2.
  CopyMem (Ethernet, ((FrameControl & IEEE80211_FCTL_TODS) != 0) ? Frame + 16 : Frame + 4, 6);
  CopyMem (Ethernet + 6, ((FrameControl & IEEE80211_FCTL_FROMDS) != 0) ? Frame + 16 : Frame + 10, 6);
  // The EtherType is the last two bytes of the LLC/SNAP header and stays in network order, for
  // example 08 00 for IPv4.
  Ethernet[12] = Frame[HeaderLength + 6];
  Ethernet[13] = Frame[HeaderLength + 7];
  Ath10kBufferPull (Buffer, HeaderLength + 8);
  Ath10kBufferPush (Buffer, sizeof (Ethernet));
  // Buffer->Data is read afresh because the pull and push moved it; Frame still points at the old
  // start.
  CopyMem (Buffer->Data, Ethernet, sizeof (Ethernet));
}
