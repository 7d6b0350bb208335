/** @file
  The connection half of the MAC layer: the firmware's virtual device for
  the station interface (create, start on a channel, up, down, stop,
  delete), the firmware peer of the access point (create, association,
  delete) and the keys installed for it.
**/
#include "AthWifiDxeImpl.h"

#define ATH10K_EOPNOTSUPP              95
#define ATH10K_ENOSPC                  28

#define ATH10K_VDEV_TYPE_AP            1
#define ATH10K_VDEV_TYPE_STA           2
#define ATH10K_VDEV_TYPE_IBSS          3
#define ATH10K_VDEV_TYPE_MONITOR       4
#define ATH10K_VDEV_SUBTYPE_P2P_CLIENT 2

// These are the values of Vif->Type, numbered differently from the firmware's device types above:
// an access point is 3 here and 1 there. Ath10kMacAddInterface translates between the two, so a
// value of one set must not be passed where the other is expected.
#define ATH10K_IFTYPE_ADHOC            1
#define ATH10K_IFTYPE_AP               3
#define ATH10K_IFTYPE_MONITOR          6

#define ATH10K_HOST_SERVICE_1C005      30
// The polls are 1 ms apart, so a start or stop is given up after about half a second without an
// answer.
#define ATH10K_VDEV_START_POLLS        500
// A fixed 100 ms pause placed between firmware commands during stop, peer deletion and
// association. Association takes five of them, so a successful run lasts at least half a second.
#define ATH10K_MAC_STALL_US            100000

// Virtual-device and radio parameters (indices of the parameter maps).
#define ATH10K_VDEV_PARAM_01           0x01
#define ATH10K_VDEV_PARAM_02           0x02
#define ATH10K_VDEV_PARAM_DEF_KEYID    0x21
#define ATH10K_VDEV_PARAM_PROTECTION   0x2C
#define ATH10K_VDEV_PARAM_30           0x30
#define ATH10K_PDEV_PARAM_03           0x03
#define ATH10K_PDEV_PARAM_04           0x04
#define ATH10K_PEER_PARAM_SMPS         1
#define ATH10K_PEER_PARAM_AUTHORIZE    0xFF

// Peer flags and rate capabilities of the peer-association command.
#define ATH10K_PEER_AUTH               BIT0
#define ATH10K_PEER_QOS                BIT1
#define ATH10K_PEER_APSD               BIT11
#define ATH10K_PEER_HT                 BIT12
#define ATH10K_PEER_40MHZ              BIT13
#define ATH10K_PEER_STBC               BIT15
#define ATH10K_PEER_LDPC               BIT16
#define ATH10K_PEER_VHT                BIT25
#define ATH10K_PEER_80MHZ              BIT26
#define ATH10K_PEER_VHT_2G             BIT27
#define ATH10K_RC_DS                   BIT0
#define ATH10K_RC_CW40                 BIT1
#define ATH10K_RC_SGI                  BIT2
#define ATH10K_RC_HT                   BIT3
#define ATH10K_RC_TX_STBC              BIT5
#define ATH10K_RC_TS                   BIT9
#define ATH10K_RC_UAPSD                BIT10

// Cipher numbers of the install-key command.
#define ATH10K_CIPHER_NONE             0
#define ATH10K_CIPHER_WEP              1
#define ATH10K_CIPHER_TKIP             2
#define ATH10K_CIPHER_CCMP             4
#define ATH10K_KEY_GROUP               BIT0
#define ATH10K_KEY_TX_USAGE            BIT1
// Large enough for the longest key handled here, TKIP: 16 key bytes plus two Michael keys of 8
// bytes each.
#define ATH10K_KEY_DATA_SIZE           32
#define WIFI_CIPHER_SUITE_AES_CMAC     0x000FAC06

// Channel widths of a channel definition.
#define ATH10K_WIDTH_20_NOHT           0
// The widths must stay in ascending order, because the peer code tests them with >=. A width of 80
// MHz therefore also satisfies the 40 MHz test.
#define ATH10K_WIDTH_20                1
#define ATH10K_WIDTH_40                2
#define ATH10K_WIDTH_80                3
// Firmware PHY modes of a legacy 2.4 GHz channel.
#define ATH10K_PHY_MODE_11G            1
#define ATH10K_PHY_MODE_11B            2

STATIC CONST UINT8  mAth10kZeroAddress[6] = { 0 };

// Index into the adapter's rate, MCS and guard-interval masks. The 2.4 GHz band uses slot 0 and
// every other band shares slot 1.
STATIC
UINT32
Ath10kMaskBand (
  IN UINT32  Band
  )
{
  return (Band == WIFI_BAND_2GHZ) ? 0 : 1;
}

STATIC
BOOLEAN
Ath10kIsWep (
  IN UINT32  Cipher
  )
{
  return (BOOLEAN)((Cipher == WIFI_CIPHER_SUITE_WEP40) || (Cipher == WIFI_CIPHER_SUITE_WEP104));
}

/**
  Waits for the firmware's answer to the latest virtual-device start:
  event bit 7, up to 500 polls of 1 ms.
**/
STATIC
INT32
Ath10kVdevSetupSync (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  Poll;

  // If the bit is already set, the loop ends without a stall. The bit is not cleared here, so a
  // caller has to clear it before sending its command; otherwise an earlier answer would be taken
  // for the new one.
  for (Poll = 0; (Adapter->EventWord & ATH10K_EVENT_VDEV_START) == 0; Poll++) {
    if (Poll == ATH10K_VDEV_START_POLLS) {
      return -ATH10K_ETIMEDOUT;
    }

    gBS->Stall (1000);
  }

  return 0;
}

// ===========================================================================
// Virtual device
// ===========================================================================

STATIC
INT32
Ath10kVdevUndoCreate (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN INT32                  Error
  )
{
  // The result of the delete is ignored so that the caller can return the error that caused the
  // rollback. Clearing VdevCreated lets the next Ath10kMacAddInterface create the device again.
  // Setting the id's bit does no harm when the id had not been taken from the map yet.
  Ath10kWmiVdevDelete (Adapter, Adapter->VdevId);
  Adapter->VdevCreated  = FALSE;
  Adapter->FreeVdevMap |= 1u << Adapter->VdevId;
  return Error;
}

// Binds the interface to the adapter, creates the firmware device and sets its first parameters.
// Once the device exists, a failed mandatory command goes through Ath10kVdevUndoCreate, so an
// error return leaves no device marked as created. The channel is not touched here;
// Ath10kMacAssignChannel starts the device later.
INT32
Ath10kMacAddInterface (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif
  )
{
  ATH10K_WMI_1C005_ARG  Arg;
  UINT32                Band;
  UINT32                Id;
  INT32                 Result;

  //
  // 1.-3. The interface, its masks, its id, type and subtype.
  //
  Adapter->Vif             = Vif;
  // A value of -1 means that no default key is chosen yet. Ath10kMacSetKey tests for it when it
  // decides whether a WEP group key is also marked for transmit use.
  Adapter->DefaultKeyIndex = -1;
  for (Band = 0; Band < ATH10K_MASK_BANDS; Band++) {
    // All bits set means no restriction: until a mask is narrowed, the peer's own capabilities
    // alone decide the rates in Ath10kPeerAssocPrepare.
    Adapter->LegacyRateMask[Band] = MAX_UINT32;
    SetMem (Adapter->HtMcsMask[Band], sizeof (Adapter->HtMcsMask[Band]), 0xFF);
    SetMem (Adapter->VhtMcsMask[Band], sizeof (Adapter->VhtMcsMask[Band]), 0xFF);
  }

  // The map is refilled on each call, so the search below stops at once with id 0. A set bit means
  // a free id.
  Adapter->FreeVdevMap = 0xFF;
  CopyMem (Vif->Address, Adapter->MacAddress, 6);
  for (Id = 0; (Adapter->FreeVdevMap & (1u << Id)) == 0; Id++) {
  }

  Adapter->VdevId      = (UINT16)Id;
  Adapter->VdevSubtype = 0;
  // Type 0 is handled as a station. An unknown type is refused here, before any command has gone
  // to the firmware.
  switch (Vif->Type) {
    case 0:
    case WIFI_IFTYPE_STATION:
      Adapter->VdevType = ATH10K_VDEV_TYPE_STA;
      break;
    case ATH10K_IFTYPE_ADHOC:
      Adapter->VdevType = ATH10K_VDEV_TYPE_IBSS;
      break;
    case ATH10K_IFTYPE_AP:
      Adapter->VdevType = ATH10K_VDEV_TYPE_AP;
      break;
    case ATH10K_IFTYPE_MONITOR:
      Adapter->VdevType = ATH10K_VDEV_TYPE_MONITOR;
      break;
    default:
      return -ATH10K_EINVAL;
  }

  //
  // 4.-5. The firmware's device.
  //
  if (!Adapter->VdevCreated) {
    // A failed create returns directly, without the undo, because there is no firmware device to
    // delete. If VdevCreated is already TRUE, the existing device is kept and only its parameters
    // are sent again.
    Result = Ath10kWmiVdevCreate (Adapter, Id, Adapter->VdevType, Adapter->VdevSubtype, Vif->Address);
    if (Result != 0) {
      return Result;
    }

    Adapter->VdevCreated = TRUE;
  }

  // Sent only for a station device, and only if the host service is reported. Without the service
  // the step is skipped and creation goes on.
  if ((Adapter->VdevType == ATH10K_VDEV_TYPE_STA) && Ath10kWmiHostService (Adapter, ATH10K_HOST_SERVICE_1C005)) {
    ZeroMem (&Arg, sizeof (Arg));
    Arg.VdevId    = Id;
    Arg.Values[0] = 1;
    Arg.Values[1] = 1;
    Result        = Ath10kWmiVdev1C005 (Adapter, &Arg);
    if (Result != 0) {
      return Ath10kVdevUndoCreate (Adapter, Result);
    }
  }

  //
  // 6.-7. Its parameters.
  //
  Adapter->FreeVdevMap &= ~(1u << Id);
  Result = Ath10kWmiVdevSetParam (Adapter, Id, ATH10K_VDEV_PARAM_30, 1);
  // The answer that the command is not supported is tolerated, so firmware without this parameter
  // still gets a working interface. Any other error undoes the creation.
  if ((Result != 0) && (Result != -ATH10K_EOPNOTSUPP_CMD)) {
    return Ath10kVdevUndoCreate (Adapter, Result);
  }

  if (Adapter->VdevType == ATH10K_VDEV_TYPE_STA) {
    // The three settings go out in order, and the first failure short-circuits the rest, so Result
    // holds the error of the command that failed.
    if (((Result = Ath10kWmiStaPsParam (Adapter, Id, 0, 0)) != 0) ||
        ((Result = Ath10kWmiStaPsParam (Adapter, Id, 1, 1)) != 0) ||
        ((Result = Ath10kWmiStaPsParam (Adapter, Id, 2, 0)) != 0))
    {
      return Ath10kVdevUndoCreate (Adapter, Result);
    }
  }

  // The results of these last four parameters are ignored: the interface counts as added even if
  // the firmware rejects one of them.
  Ath10kWmiVdevSetParam (Adapter, Id, ATH10K_VDEV_PARAM_01, MAX_UINT32);
  Ath10kWmiVdevSetParam (Adapter, Id, ATH10K_VDEV_PARAM_02, MAX_UINT32);
  Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_PARAM_03, 0);
  Ath10kWmiPdevSetParam (Adapter, ATH10K_PDEV_PARAM_04, 0);
  return 0;
}

/**
  PHY mode of the virtual device's channel: by band and width.
**/
STATIC
UINT32
Ath10kChannelPhyMode (
  IN CONST WIFI_CHANNEL_DEF  *Def
  )
{
  if (Def->Channel->Band == WIFI_BAND_2GHZ) {
    switch (Def->Width) {
      // A legacy channel is 11g unless its flags forbid OFDM, which leaves only the 11b rates.
      case ATH10K_WIDTH_20_NOHT: return ((Def->Channel->Flags & WIFI_CHANNEL_FLAG_NO_OFDM) != 0) ? ATH10K_PHY_MODE_11B : ATH10K_PHY_MODE_11G;
      case ATH10K_WIDTH_20:      return 5;
      case ATH10K_WIDTH_40:      return 7;
      // Mode 14 is the answer for any combination without an entry. An 80 MHz width ends here on
      // 2.4 GHz, but gives mode 10 on 5 GHz.
      default:                   return 14;
    }
  }

  if (Def->Channel->Band == WIFI_BAND_5GHZ) {
    switch (Def->Width) {
      case ATH10K_WIDTH_20_NOHT: return 0;
      case ATH10K_WIDTH_20:      return 4;
      case ATH10K_WIDTH_40:      return 6;
      case ATH10K_WIDTH_80:      return 10;
      default:                   return 14;
    }
  }

  return 14;
}

/**
  Starts the virtual device on the channel context's channel.  The start's
  confirmation is cleared before the command goes out, so only the answer
  to this start confirms it.
**/
INT32
Ath10kMacAssignChannel (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif,
  IN WIFI_CHANCTX_RECORD    *Context
  )
{
  ATH10K_WMI_VDEV_START_ARG  Arg;
  WIFI_CHANNEL_RECORD        *Channel = Context->Def.Channel;
  INT32                      Result;

  // A device is started at most once. Ath10kMacUnassignChannel has to stop it before another
  // channel can be assigned.
  if (Adapter->VdevStarted) {
    return -ATH10K_EBUSY;
  }

  if (Channel == NULL) {
    return -ATH10K_EINVAL;
  }

  ZeroMem (&Arg, sizeof (Arg));
  Arg.VdevId                 = Adapter->VdevId;
  Arg.Channel.Frequency      = Channel->CenterFrequency;
  Arg.Channel.BandCenter1    = Context->Def.CenterFrequency1;
  Arg.Channel.MinPower       = 0;
  // Power and gain values are sent doubled, so a channel maximum of 20 goes out as 40.
  Arg.Channel.MaxPower       = (UINT64)(2 * Channel->MaxPower);
  Arg.Channel.MaxRegPower    = (UINT64)(2 * Channel->MaxRegPower);
  Arg.Channel.MaxAntennaGain = (UINT64)(2 * Channel->MaxAntennaGain);
  Arg.Channel.PhyMode        = Ath10kChannelPhyMode (&Context->Def);
  Arg.BeaconInterval         = Vif->BssConf.BeaconInterval;
  Arg.DtimPeriod             = Vif->BssConf.DtimPeriod;
  if (Adapter->VdevType == ATH10K_VDEV_TYPE_AP) {
    // The comparison reduces the flag to 0 or 1 before the cast; casting the masked flag itself to
    // UINT8 would lose a bit above bit 7. For other device types the field keeps the zero from
    // ZeroMem.
    Arg.Channel.Radar = (UINT8)((Channel->Flags & WIFI_CHANNEL_FLAG_RADAR) != 0);
  }

  Adapter->EventWord &= ~(UINT32)ATH10K_EVENT_VDEV_START;
  Result = Ath10kWmiVdevStart (Adapter, &Arg);
  if (Result != 0) {
    return Result;
  }

  Result = Ath10kVdevSetupSync (Adapter);
  if (Result != 0) {
    return Result;
  }

  // The device is counted and marked as started only after the firmware has confirmed, so the
  // early returns above have nothing to take back.
  Adapter->StartedVdevCount++;
  Adapter->VdevStarted = TRUE;
  // A monitor has no association that would bring it up later, so it goes up right here with
  // association id 0 and its own address. If that fails, the start is reversed: stop command, flag
  // and count. A station goes up in Ath10kMacBssAssoc instead.
  if (Adapter->VdevType == ATH10K_VDEV_TYPE_MONITOR) {
    Result = Ath10kWmiVdevUp (Adapter, Adapter->VdevId, 0, Vif->Address);
    if (Result != 0) {
      Ath10kWmiVdevStop (Adapter, Adapter->VdevId);
      Adapter->VdevStarted = FALSE;
      if (Adapter->StartedVdevCount > 0) {
        Adapter->StartedVdevCount--;
      }

      return Result;
    }

    Adapter->VdevUp = TRUE;
  }

  return 0;
}

/**
  Stops the virtual device: the stop, 100 ms, then the wait for the
  firmware's stopped event.  The confirmation bit of the start is cleared
  before the command goes out, so only the answer to this stop ends the
  wait.
**/
STATIC
INT32
Ath10kVdevStop (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  INT32  Result;

  Adapter->EventWord &= ~(UINT32)ATH10K_EVENT_VDEV_START;
  Result = Ath10kWmiVdevStop (Adapter, Adapter->VdevId);
  if (Result != 0) {
    return Result;
  }

  gBS->Stall (ATH10K_MAC_STALL_US);
  Result = Ath10kVdevSetupSync (Adapter);
  // The count drops only once the stop is confirmed. The test against zero keeps it from going
  // below zero. VdevStarted is left to the caller.
  if ((Result == 0) && (Adapter->StartedVdevCount > 0)) {
    Adapter->StartedVdevCount--;
  }

  return Result;
}

// Counterpart of Ath10kMacAssignChannel. A monitor is taken down first, because it was brought up
// together with its start; a station is taken down by Ath10kMacBssDisassoc. Whatever the cause, a
// failed stop is reported as -ATH10K_EPERM.
INT32
Ath10kMacUnassignChannel (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif
  )
{
  if (!Adapter->VdevStarted) {
    return -ATH10K_EPERM;
  }

  if (Vif->Type == ATH10K_IFTYPE_MONITOR) {
    Ath10kWmiVdevDown (Adapter, Adapter->VdevId);
    Adapter->VdevUp = FALSE;
  }

  if (Ath10kVdevStop (Adapter) != 0) {
    return -ATH10K_EPERM;
  }

  // Reached only after a confirmed stop. After a failure the flag stays TRUE, so a new channel
  // assignment is refused and the stop can be tried again.
  Adapter->VdevStarted = FALSE;
  return 0;
}

// Releases the id and deletes the firmware device if one was created. VdevCreated is cleared even
// if the delete fails, so a later Ath10kMacAddInterface sends a new create. The error is still
// returned, after the local state has been cleaned up.
INT32
Ath10kMacRemoveInterface (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif
  )
{
  INT32  Result = 0;

  Adapter->FreeVdevMap |= 1u << Adapter->VdevId;
  if (Adapter->VdevCreated) {
    Result               = Ath10kWmiVdevDelete (Adapter, Adapter->VdevId);
    Adapter->VdevCreated = FALSE;
  }

  // The pointer is cleared only if it still refers to this interface, so removing a different one
  // leaves the current binding alone.
  if (Adapter->Vif == Vif) {
    Adapter->Vif = NULL;
  }

  return Result;
}

// ===========================================================================
// Peer
// ===========================================================================

/**
  The VHT transmit MCS map of the peer limited by the band's mask: per
  stream the highest MCS both allow (0 for 7, 1 for 8, 2 for 9, 3 none).
**/
STATIC
UINT16
Ath10kVhtLimitTxMap (
  IN UINT16        PeerMap,
  IN CONST UINT16  *Mask
  )
{
  UINT16  Out = 0;
  UINT32  Stream;
  INT32   Mcs;
  INT32   Highest;
  UINT32  Value;

  for (Stream = 0; Stream < 8; Stream++) {
    Value   = (PeerMap >> (2 * Stream)) & 3;
    Highest = -1;
    // Searches downwards from the peer's limit for the first MCS that the mask allows. With a peer
    // value of 2 the search starts at MCS 9; a mask of 0x01FF lacks bit 9, so it stops at MCS 8
    // and the stream is written as 1. A peer value of 3 starts at -1 and skips the search.
    for (Mcs = (Value == 3) ? -1 : (INT32)(7 + Value); Mcs >= 0; Mcs--) {
      if ((Mask[Stream] & (1u << Mcs)) != 0) {
        Highest = Mcs;
        break;
      }
    }

    // The map can express only the limits 7, 8 and 9. If the highest common MCS is below 7, the
    // stream is marked as 3, unsupported, rather than being given rates the mask excludes.
    Value = ((Highest >= 7) && (Highest <= 9)) ? (UINT32)(Highest - 7) : 3;
    Out  |= (UINT16)(Value << (2 * Stream));
  }

  return Out;
}

/**
  The peer-association argument for the access point of the interface.
**/
STATIC
VOID
Ath10kPeerAssocPrepare (
  IN  ATH10K_ADAPTER_RECORD      *Adapter,
  IN  WIFI_VIF_RECORD            *Vif,
  IN  WIFI_STA_RECORD            *Station,
  OUT ATH10K_WMI_PEER_ASSOC_ARG  *Arg
  )
{
  // Without a channel context or channel the band falls back to 2.4 GHz and the width to legacy 20
  // MHz. Band may stay NULL when the adapter has no hardware or PHY record; the loop over the
  // legacy rates checks for that.
  WIFI_CHANNEL_DEF     *Def     = (Vif->ChanctxConf != NULL) ? &Vif->ChanctxConf->Def : NULL;
  UINT32               BandId   = ((Def != NULL) && (Def->Channel != NULL)) ? Def->Channel->Band : WIFI_BAND_2GHZ;
  UINT32               Width    = (Def != NULL) ? Def->Width : ATH10K_WIDTH_20_NOHT;
  UINT32               Mask     = Ath10kMaskBand (BandId);
  WIFI_PHY_RECORD      *Phy     = (Adapter->Hw != NULL) ? Adapter->Hw->Phy : NULL;
  WIFI_BAND_RECORD     *Band    = ((Phy != NULL) && (BandId < WIFI_NUM_BANDS)) ? Phy->Bands[BandId] : NULL;
  WIFI_HT_CAP_RECORD   *Ht      = &Station->HtCap;
  WIFI_VHT_CAP_RECORD  *Vht     = &Station->VhtCap;
  BOOLEAN              HtMask   = FALSE;
  BOOLEAN              VhtMask  = FALSE;
  BOOLEAN              IsHt     = FALSE;
  BOOLEAN              IsVht    = FALSE;
  UINT32               Rates;
  UINT32               Index;
  UINT32               Streams;
  UINT32               Highest;
  UINT16               Rate;
  UINT8                Density;

  ZeroMem (Arg, sizeof (*Arg));
  //
  // 1. Addresses and the association.
  //
  CopyMem (Arg->Address, Station->Address, 6);
  Arg->VdevId         = Adapter->VdevId;
  // On a station interface the id is the one the access point gave to this interface. In the other
  // modes it is the id of the peer itself.
  Arg->AssociationId  = (Adapter->VdevType == ATH10K_VDEV_TYPE_STA) ? Vif->BssConf.Aid : Station->Aid;
  Arg->PeerFlags      = ATH10K_PEER_AUTH;
  Arg->ListenInterval = ((Adapter->VdevType == ATH10K_VDEV_TYPE_STA) || (Adapter->Hw == NULL)) ? 1 : Adapter->Hw->MaxListenInterval;
  Arg->SpatialStreams = 1;
  Arg->Capability     = Vif->BssConf.AssocCapability;

  //
  // 2. Legacy rates.
  //
  Rates = (BandId < WIFI_NUM_BANDS) ? (Adapter->LegacyRateMask[Mask] & Station->SupportedRates[BandId]) : 0;
  // Bit n of Rates stands for entry n of the band's bitrate table. The limit of 32 keeps the shift
  // within the width of Rates, and a missing table leaves the rate list empty.
  for (Index = 0; (Band != NULL) && (Band->Bitrates != NULL) && (Index < (UINT32)Band->BitrateCount) && (Index < 32); Index++) {
    if (((Rates >> Index) & 1) == 0) {
      continue;
    }

    Rate = Band->Bitrates[Index].Bitrate;
    // Bitrates are in units of 100 kb/s and go out in units of 500 kb/s, with bit 7 marking the
    // CCK rates 1, 2, 5.5 and 11 Mb/s. For example, 55 becomes 59 / 5 = 11, sent as 0x8B, while 60
    // becomes 64 / 5 = 12, sent as 0x0C.
    Arg->LegacyRates[Arg->LegacyRateCount++] = (UINT8)(((Rate + 4) / 5) |
                                                       (((Rate == 10) || (Rate == 20) || (Rate == 55) || (Rate == 110)) ? 0x80 : 0));
  }

  // These two loops find out whether the masks leave any HT or VHT rate at all. An entirely empty
  // mask switches the mode off.
  for (Index = 0; Index < 10; Index++) {
    HtMask = (BOOLEAN)(HtMask || (Adapter->HtMcsMask[Mask][Index] != 0));
  }

  for (Index = 0; Index < 8; Index++) {
    VhtMask = (BOOLEAN)(VhtMask || (Adapter->VhtMcsMask[Mask][Index] != 0));
  }

  //
  // 3. HT.
  //
  if ((BandId != WIFI_BAND_2GHZ) && Ht->HtSupported && (HtMask || VhtMask)) {
    IsHt            = TRUE;
    Arg->PeerFlags |= ATH10K_PEER_HT;
    // The A-MPDU exponent gives a length of 2^(13 + factor) - 1: a factor of 3 gives 65535 bytes.
    Arg->MaxMpdu    = (1u << (13 + Ht->AmpduFactor)) - 1;
    Density         = Ht->AmpduDensity;
    // Converts the coded minimum MPDU spacing to whole microseconds. Codes 1 to 3 stand for
    // fractions of a microsecond and are rounded up to 1; code 5 becomes 4, and code 0, no
    // restriction, stays 0.
    Arg->MpduDensity    = (Density >= 1 && Density <= 3) ? 1 : (Density == 4) ? 2 : (Density == 5) ? 4 : (Density == 6) ? 8 : (Density == 7) ? 16 : 0;
    Arg->HtCapability   = Ht->Cap;
    Arg->RateCapability = ATH10K_RC_HT;
    if ((Ht->Cap & BIT0) != 0) {
      Arg->PeerFlags |= ATH10K_PEER_LDPC;
    }

    if (Width >= ATH10K_WIDTH_40) {
      Arg->PeerFlags      |= ATH10K_PEER_40MHZ;
      Arg->RateCapability |= ATH10K_RC_CW40;
    }

    // The peer must support a short guard interval at 20 or 40 MHz, and the adapter's setting for
    // the band must not be 2, which withholds it.
    if (((Ht->Cap & (BIT5 | BIT6)) != 0) && (Adapter->GuardInterval[Mask] != 2)) {
      Arg->RateCapability |= ATH10K_RC_SGI;
    }

    if ((Ht->Cap & BIT7) != 0) {
      Arg->RateCapability |= ATH10K_RC_TX_STBC;
      Arg->PeerFlags      |= ATH10K_PEER_STBC;
    }

    if ((Ht->Cap & (BIT8 | BIT9)) != 0) {
      // Moves the two-bit receive STBC stream count from bits 8-9 of the HT capability to bits 6-7
      // of the rate capability: 0x0100 becomes 0x40.
      Arg->RateCapability |= (Ht->Cap >> 2) & 0xC0;
      Arg->PeerFlags      |= ATH10K_PEER_STBC;
    }

    // A non-zero second mask byte means MCS 8-15, hence two streams; a non-zero third byte means
    // three. Only one of the two flags is set.
    if (Ht->Mcs.RxMask[1] != 0) {
      Arg->RateCapability |= (Ht->Mcs.RxMask[2] != 0) ? ATH10K_RC_TS : ATH10K_RC_DS;
    }

    Highest = 0;
    for (Index = 0; Index < 80; Index++) {
      // An MCS is listed only if both the peer's receive mask and the local mask have its bit. The
      // index rises, so Highest ends as the largest MCS in the list.
      if ((((Ht->Mcs.RxMask[Index / 8] & Adapter->HtMcsMask[Mask][Index / 8]) >> (Index % 8)) & 1) != 0) {
        Arg->HtRates[Arg->HtRateCount++] = (UINT8)Index;
        Highest = Index;
      }
    }

    // With no common MCS the peer still gets the single-stream rates 0-7, and SpatialStreams keeps
    // its value of 1.
    if (Arg->HtRateCount == 0) {
      for (Index = 0; Index < 8; Index++) {
        Arg->HtRates[Arg->HtRateCount++] = (UINT8)Index;
      }
    } else {
      // Eight MCS values belong to each stream, so a highest MCS of 15 gives 15 / 8 + 1 = 2
      // streams. The peer's RxNss caps the result and is taken as at least 1, so a value of zero
      // never yields zero streams.
      Streams             = Highest / 8 + 1;
      Arg->SpatialStreams = MIN (Streams, (UINT32)MAX (Station->RxNss, 1));
    }
  }

  //
  // 4. VHT.
  //
  if (Vht->VhtSupported && VhtMask) {
    IsVht           = TRUE;
    Arg->PeerFlags |= ATH10K_PEER_VHT | ((BandId == WIFI_BAND_2GHZ) ? ATH10K_PEER_VHT_2G : 0);
    Arg->VhtCapability = Vht->Cap;
    // Bits 23-25 of the VHT capability hold the A-MPDU exponent; a value of 7 gives 2^20 - 1 =
    // 1048575 bytes. The larger of the HT and VHT limits is kept.
    Arg->MaxMpdu       = MAX (Arg->MaxMpdu, (1u << (13 + ((Vht->Cap >> 23) & 7))) - 1);
    if (Width >= ATH10K_WIDTH_80) {
      Arg->PeerFlags |= ATH10K_PEER_80MHZ;
    }

    Arg->Vht.RxMaxRate = Vht->VhtMcs.RxHighest;
    Arg->Vht.RxMcsSet  = Vht->VhtMcs.RxMcsMap;
    Arg->Vht.TxMaxRate = Vht->VhtMcs.TxHighest;
    // Only the transmit map is narrowed by the local mask. The receive map and both maximum rates
    // are passed on as the peer announced them.
    Arg->Vht.TxMcsSet  = Ath10kVhtLimitTxMap (Vht->VhtMcs.TxMcsMap, Adapter->VhtMcsMask[Mask]);
  }

  //
  // 5. QoS.
  //
  if (Adapter->VdevType == ATH10K_VDEV_TYPE_AP) {
    if (Station->Wme) {
      Arg->PeerFlags |= ATH10K_PEER_QOS;
      if (Station->MaxSpLength != 0) {
        Arg->PeerFlags      |= ATH10K_PEER_APSD;
        Arg->RateCapability |= ATH10K_RC_UAPSD;
      }
    }
  } else if (Adapter->VdevType == ATH10K_VDEV_TYPE_STA) {
    if (Vif->BssConf.QosEnabled) {
      Arg->PeerFlags |= ATH10K_PEER_QOS;
    }
  } else if ((Adapter->VdevType == ATH10K_VDEV_TYPE_IBSS) && Station->Wme) {
    Arg->PeerFlags |= ATH10K_PEER_QOS;
  }

  //
  // 6. PHY mode.
  //
  if (BandId == WIFI_BAND_2GHZ) {
    if (IsVht) {
      Arg->PhyMode = (Width == ATH10K_WIDTH_40) ? 9 : 8;
    } else if (IsHt) {
      Arg->PhyMode = 1;
    } else {
      // Any supported rate in bits 4 to 11 selects mode 1; a peer with none of them gets mode 2.
      Arg->PhyMode = ((Station->SupportedRates[BandId] & 0xFF0) != 0) ? 1 : 2;
    }
  } else if (BandId == WIFI_BAND_5GHZ) {
    // VHT takes precedence over HT, so a peer with both at 40 MHz gets mode 9, not 6. The width is
    // that of the channel context, not the peer's maximum.
    if (IsVht) {
      Arg->PhyMode = (Width == ATH10K_WIDTH_80) ? 10 : (Width == ATH10K_WIDTH_40) ? 9 : 8;
    } else if (IsHt) {
      Arg->PhyMode = (Width == ATH10K_WIDTH_40) ? 6 : 4;
    } else {
      Arg->PhyMode = 0;
    }
  } else {
    Arg->PhyMode = 14;
  }
}

STATIC
INT32
Ath10kPeerAssoc (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif,
  IN WIFI_STA_RECORD        *Station
  )
{
  ATH10K_WMI_PEER_ASSOC_ARG  *Arg;
  INT32                      Result;

  // The argument is built in pool memory that belongs to this function alone. It is freed after
  // the command whatever the result, so callers have nothing to release.
  Arg = (ATH10K_WMI_PEER_ASSOC_ARG *)AllocateTaggedPool (sizeof (*Arg), "Ath10kPeerAssoc");
  if (Arg == NULL) {
    return -ATH10K_ENOMEM;
  }

  Ath10kPeerAssocPrepare (Adapter, Vif, Station, Arg);
  Result = Ath10kWmiPeerAssoc (Adapter, Arg);
  FreeTaggedPool (Arg, "Ath10kPeerAssoc", __LINE__);
  return Result;
}

// Tells whether a peer counts towards StationLimit. On a station interface the access point does
// not, only a TDLS peer does. Adding and removing must both use this test, or StationCount would
// drift.
STATIC
BOOLEAN
Ath10kCountsStation (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_STA_RECORD        *Station
  )
{
  return (BOOLEAN)((Adapter->VdevType != ATH10K_VDEV_TYPE_STA) || Station->Tdls);
}

// Follows a station through its states and sends the firmware command that belongs to each step.
// Creating the peer also records it in ApStation, which Ath10kMacBssAssoc needs later. On a
// station interface the step to associated sends nothing, because Ath10kMacBssAssoc does that
// work. Transitions without a branch succeed without a command.
INT32
Ath10kMacStationState (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif,
  IN WIFI_STA_RECORD        *Station,
  IN UINT32                 OldState,
  IN UINT32                 NewState
  )
{
  BOOLEAN  ApOrAdhoc = (BOOLEAN)((Adapter->VdevType == ATH10K_VDEV_TYPE_AP) || (Adapter->VdevType == ATH10K_VDEV_TYPE_IBSS));
  INT32    Result;

  if ((OldState == WIFI_STA_NOTEXIST) && (NewState == WIFI_STA_NONE)) {
    ZeroMem (Station->DrvPriv, sizeof (Station->DrvPriv));
    // The station is counted before the peer is created, so every failure that follows has to take
    // the count back. A full station table returns before counting and needs no rollback.
    if (Ath10kCountsStation (Adapter, Station)) {
      if (Adapter->StationCount >= Adapter->StationLimit) {
        return -ATH10K_ENOBUFS;
      }

      Adapter->StationCount++;
    }

    if (Adapter->PeerCount >= Adapter->PeerLimit) {
      Result = -ATH10K_ENOBUFS;
    } else {
      // A TDLS peer is created with type 2, any other peer with type 0.
      Result = Ath10kWmiPeerCreate (Adapter, Adapter->VdevId, Station->Address, Station->Tdls ? 2 : 0);
    }

    if (Result != 0) {
      if (Ath10kCountsStation (Adapter, Station)) {
        Adapter->StationCount--;
      }

      return Result;
    }

    Adapter->PeerCount++;
    Adapter->ApStation = Station;
    return 0;
  }

  if ((OldState == WIFI_STA_NONE) && (NewState == WIFI_STA_NOTEXIST)) {
    Result = Ath10kWmiPeerDelete (Adapter, Adapter->VdevId, Station->Address);
    // The pause follows the delete whether it succeeded or not. The counters and ApStation change
    // only on success, so after a failure the peer is still accounted for and the delete can be
    // repeated.
    gBS->Stall (ATH10K_MAC_STALL_US);
    if (Result == 0) {
      if (Adapter->PeerCount > 0) {
        Adapter->PeerCount--;
      }

      if (Ath10kCountsStation (Adapter, Station) && (Adapter->StationCount > 0)) {
        Adapter->StationCount--;
      }

      if (Adapter->ApStation == Station) {
        Adapter->ApStation = NULL;
      }
    }

    return Result;
  }

  if ((OldState == WIFI_STA_AUTH) && (NewState == WIFI_STA_ASSOC)) {
    if (!ApOrAdhoc) {
      return 0;
    }

    Adapter->ApStation = Station;
    return Ath10kPeerAssoc (Adapter, Vif, Station);
  }

  if ((OldState == WIFI_STA_ASSOC) && (NewState == WIFI_STA_ASSOC + 1)) {
    // Only a TDLS peer is associated at this step; for any other peer the transition needs no
    // command.
    return Station->Tdls ? Ath10kPeerAssoc (Adapter, Vif, Station) : 0;
  }

  if ((OldState == WIFI_STA_ASSOC) && (NewState == WIFI_STA_AUTH) && ApOrAdhoc && !Station->Wme) {
    Adapter->ProtectionCount--;
    return Ath10kWmiVdevSetParam (Adapter, Adapter->VdevId, ATH10K_VDEV_PARAM_PROTECTION, (Adapter->ProtectionCount > 0) ? 0x21 : 0x11);
  }

  return 0;
}

/**
  The association: the access point's peer associated, its power-save
  setting, the device up with the association id, the peer authorised.
  The first failure ends the sequence and is returned.
**/
INT32
Ath10kMacBssAssoc (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif,
  IN WIFI_BSS_CONF_RECORD   *BssConf
  )
{
  STATIC CONST UINT32  SmpsValue[4] = { 1, 2, 0, 0 };
  WIFI_STA_RECORD      *Station = Adapter->ApStation;
  INT32                Result;

  // ApStation is set when the peer is created in Ath10kMacStationState, so that step has to come
  // before the association.
  if (Station == NULL) {
    return -ATH10K_EINVAL;
  }

  Result = Ath10kPeerAssoc (Adapter, Vif, Station);
  if (Result != 0) {
    return Result;
  }

  gBS->Stall (ATH10K_MAC_STALL_US);
  if (Station->HtCap.HtSupported) {
    // Bits 2 and 3 of the HT capability hold the SM power-save mode and select the table entry:
    // mode 1 sends 2, while modes 2 and 3 both send 0. The mask of 3 keeps the index inside the
    // four entries.
    Result = Ath10kWmiPeerSetParam (Adapter, Adapter->VdevId, Station->Address, ATH10K_PEER_PARAM_SMPS,
                                    SmpsValue[(Station->HtCap.Cap >> 2) & 3]);
    if (Result != 0) {
      return Result;
    }
  }

  gBS->Stall (ATH10K_MAC_STALL_US);
  // The id and BSSID are copied into the adapter first, because the up command and the
  // authorisation below take them from there.
  Adapter->Aid = BssConf->Aid;
  CopyMem (Adapter->Bssid, BssConf->Bssid, 6);
  gBS->Stall (ATH10K_MAC_STALL_US);

  Result = Ath10kWmiVdevUp (Adapter, Adapter->VdevId, Adapter->Aid, Adapter->Bssid);
  if (Result != 0) {
    return Result;
  }

  // Set as soon as the device is up. If the authorisation then fails, the error is returned while
  // the device stays up, and Ath10kMacBssDisassoc is what takes it down.
  Adapter->VdevUp = TRUE;
  gBS->Stall (ATH10K_MAC_STALL_US);
  Result = Ath10kWmiPeerSetParam (Adapter, Adapter->VdevId, Adapter->Bssid, ATH10K_PEER_PARAM_AUTHORIZE, 1);
  gBS->Stall (ATH10K_MAC_STALL_US);
  return Result;
}

INT32
Ath10kMacBssDisassoc (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif
  )
{
  INT32  Result;

  Result                   = Ath10kWmiVdevDown (Adapter, Adapter->VdevId);
  Adapter->DefaultKeyIndex = 0;
  // The flag is cleared even if the down command fails; the caller learns of the failure from the
  // result.
  Adapter->VdevUp          = FALSE;
  return Result;
}

// ===========================================================================
// Keys
// ===========================================================================

/**
  One install-key command.  A removal sends cipher 0 without key bytes.
**/
STATIC
INT32
ath10k_send_key (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_KEY_RECORD        *Key,
  IN UINT32                 Command,
  IN CONST UINT8            *PeerAddress,
  IN UINT32                 Flags
  )
{
  ATH10K_WMI_INSTALL_KEY_ARG  Arg;
  UINT8                       *Data;
  UINT32                      Copy;
  INT32                       Result;

  ZeroMem (&Arg, sizeof (Arg));
  Arg.VdevId   = Adapter->VdevId;
  Arg.KeyIndex = Key->KeyIndex;
  Arg.KeyFlags = Flags;
  CopyMem (Arg.Peer, PeerAddress, 6);
  // A removal leaves before the buffer is allocated. Index, flags and peer address still have to
  // match those of the installation, since they are all that identifies the key.
  if (Command == WIFI_DISABLE_KEY) {
    Arg.Cipher = ATH10K_CIPHER_NONE;
    return Ath10kWmiInstallKey (Adapter, &Arg);
  }

  Data = (UINT8 *)AllocateTaggedPool (ATH10K_KEY_DATA_SIZE, "ath10k_send_key");
  if (Data == NULL) {
    return -ATH10K_ENOMEM;
  }

  // The length is capped at the buffer size. Only WEP uses it; CCMP and TKIP copy fixed lengths,
  // so their key records must hold 16 and 32 valid bytes.
  Copy = (UINT32)MIN (Key->KeyLength, (UINT64)ATH10K_KEY_DATA_SIZE);
  switch (Key->Cipher) {
    case WIFI_CIPHER_SUITE_WEP40:
    case WIFI_CIPHER_SUITE_WEP104:
      Arg.Cipher    = ATH10K_CIPHER_WEP;
      Arg.KeyLength = Copy;
      CopyMem (Data, Key->Key, Copy);
      break;
    case WIFI_CIPHER_SUITE_CCMP:
      Arg.Cipher    = ATH10K_CIPHER_CCMP;
      Arg.KeyLength = 16;
      // This changes the caller's key record, not just the command.
      Key->Flags   |= BIT0;
      CopyMem (Data, Key->Key, 16);
      break;
    case WIFI_CIPHER_SUITE_TKIP:
      //
      // The Michael keys go swapped: receive (bytes 24-31) first.
      //
      Arg.Cipher      = ATH10K_CIPHER_TKIP;
      Arg.KeyLength   = 32;
      Arg.TxMicLength = 8;
      Arg.RxMicLength = 8;
      CopyMem (Data, Key->Key, 16);
      CopyMem (Data + 16, Key->Key + 24, 8);
      CopyMem (Data + 24, Key->Key + 16, 8);
      break;
    case WIFI_CIPHER_SUITE_AES_CMAC:
      // No key bytes have been copied on this path or the next, so the buffer is freed without
      // being wiped.
      FreeTaggedPool (Data, "ath10k_send_key", __LINE__);
      return -ATH10K_EINVAL;
    default:
      FreeTaggedPool (Data, "ath10k_send_key", __LINE__);
      return -ATH10K_EOPNOTSUPP_CMD;
  }

  Arg.Key = Data;
  Result  = Ath10kWmiInstallKey (Adapter, &Arg);
  // The copy of the key is wiped before the buffer returns to the pool, so that no key material
  // stays behind in freed memory. This happens on failure too.
  ZeroMem (Data, ATH10K_KEY_DATA_SIZE);
  FreeTaggedPool (Data, "ath10k_send_key", __LINE__);
  return Result;
}

// Installs or removes one key. It checks the key, picks the peer address, keeps the WEP cache in
// step and sends the key through ath10k_send_key, twice in the case of WEP on a station interface
// without a station record.
INT32
Ath10kMacSetKey (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN WIFI_VIF_RECORD        *Vif,
  IN WIFI_STA_RECORD        *Station,
  IN UINT32                 Command,
  IN WIFI_KEY_RECORD        *Key
  )
{
  BOOLEAN      Wep = Ath10kIsWep (Key->Cipher);
  CONST UINT8  *Peer;
  UINT32       Flags;
  UINT32       Index;
  INT32        Result;

  //
  // 1.-3. The cipher, the index, the peer, the WEP slot.
  //
  if (Key->Cipher == WIFI_CIPHER_SUITE_AES_CMAC) {
    // The positive value differs from both success and the negative error codes: nothing was sent
    // to the firmware for this cipher.
    return 1;
  }

  // This check must precede the WEP cache below, which uses the index directly as its array
  // position.
  if (Key->KeyIndex > 3) {
    return -ATH10K_ENOSPC;
  }

  // The peer is the station if one is given. Otherwise a station interface uses the BSSID of its
  // access point, and any other interface its own address.
  if (Station != NULL) {
    Peer = Station->Address;
  } else if (Adapter->VdevType == ATH10K_VDEV_TYPE_STA) {
    Peer = Vif->BssConf.Bssid;
  } else {
    Peer = Vif->Address;
  }

  // Set before the WEP copy is taken, so the cached record carries the hardware index as well.
  Key->HwKeyIndex = Key->KeyIndex;
  if (Wep) {
    if (Command == WIFI_SET_KEY) {
      CopyMem (&Adapter->WepKeys[Key->KeyIndex], Key, sizeof (*Key));
      Adapter->WepKeyPresent[Key->KeyIndex] = TRUE;
    } else {
      ZeroMem (&Adapter->WepKeys[Key->KeyIndex], sizeof (*Key));
      Adapter->WepKeyPresent[Key->KeyIndex] = FALSE;
    }
  }

  //
  // 4.-6. Flags; WEP on an ad hoc interface first re-sends every WEP key.
  //
  Flags = ((Key->Flags & WIFI_KEY_FLAG_PAIRWISE) == 0) ? ATH10K_KEY_GROUP : 0;
  if (Wep && (Command == WIFI_SET_KEY) && (Adapter->VdevType == ATH10K_VDEV_TYPE_IBSS)) {
    // The new key is already in the cache at this point, so this loop sends it too. Each key goes
    // out twice to the BSSID, as pairwise and as group key. The results are ignored; only the
    // final installation below decides the outcome.
    for (Index = 0; Index < ATH10K_WEP_KEYS; Index++) {
      if (Adapter->WepKeyPresent[Index]) {
        ath10k_send_key (Adapter, &Adapter->WepKeys[Index], WIFI_SET_KEY, Vif->BssConf.Bssid, 0);
        ath10k_send_key (Adapter, &Adapter->WepKeys[Index], WIFI_SET_KEY, Vif->BssConf.Bssid, ATH10K_KEY_GROUP);
      }
    }

    if (Adapter->DefaultKeyIndex >= 0) {
      Ath10kWmiVdevSetParam (Adapter, Adapter->VdevId, ATH10K_VDEV_PARAM_DEF_KEYID, (UINT32)Adapter->DefaultKeyIndex);
    }
  }

  // While no default key has been chosen, a WEP group key is also marked for transmit use. Once
  // DefaultKeyIndex is zero or higher, the flag is left out.
  if (Wep && ((Flags & ATH10K_KEY_GROUP) != 0) && (Adapter->DefaultKeyIndex < 0)) {
    Flags |= ATH10K_KEY_TX_USAGE;
  }

  //
  // 7. The key for the peer (WEP without a station: also as pairwise).
  //
  Result = ath10k_send_key (Adapter, Key, Command, Peer, Flags);
  if ((Result == 0) && Wep && (Station == NULL) && (Adapter->VdevType == ATH10K_VDEV_TYPE_STA)) {
    // Only the group bit is removed. If the first command carried flags 3, group and transmit use,
    // this one carries 2. Both copies have to succeed for the call to succeed.
    Result = ath10k_send_key (Adapter, Key, Command, Peer, Flags & ~(UINT32)ATH10K_KEY_GROUP);
    if (Result != 0) {
      ath10k_send_key (Adapter, Key, Command, Peer, Flags);
      return Result;
    }
  }

  if (Result != 0) {
    return Result;
  }

  //
  // 8. A group key of an access point or ad hoc network is the default.
  //
  if ((Command == WIFI_SET_KEY) && !Wep && ((Flags & ATH10K_KEY_GROUP) != 0) &&
      ((Adapter->VdevType == ATH10K_VDEV_TYPE_AP) || (Adapter->VdevType == ATH10K_VDEV_TYPE_IBSS)))
  {
    Result = Ath10kWmiVdevSetParam (Adapter, Adapter->VdevId, ATH10K_VDEV_PARAM_DEF_KEYID, Key->KeyIndex);
  }

  return Result;
}
