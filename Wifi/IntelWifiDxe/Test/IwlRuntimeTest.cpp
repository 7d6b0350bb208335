// The adapter with its runtime layers on the emulated chip and air: the
// runtime bring-up as the chip sees it, refusals of the runtime image,
// GetHardwareInfo, GetNetworks through Wireless MAC Connection II, the
// receive path (status, rings, malformed packets) through the operation
// mode's Rx, and frames through Transmit as the chip decodes them.
#include "IntelWifiFixture.h"

#include <Protocol/WiFi2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WifiAirMedium.h"
#include "WmcCaller.h"

namespace iwltest {
namespace {

using Bytes = std::vector<uint8_t>;

// The first octet 0x0A has the multicast bit clear and the locally administered bit set, so these
// are valid unicast addresses. They differ only in the last octet, which makes them easy to tell
// apart in a failed comparison.
const fwair::MacAddress  kOpen   = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01 };
const fwair::MacAddress  kSecure = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x02 };
const fwair::MacAddress  kHidden = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x03 };
const fwair::MacAddress  kFive   = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x04 };

// What the callbacks below record for the tests to look at afterwards. SetUp assigns a new one, so
// nothing carries over from an earlier test.
struct Captured {
  std::vector<WIFI_RX_STATUS_RECORD>  Data;
  UINT32                              Keep          = 0;    // 0: the whole frame
  INT8                                BeaconResult  = 0;
  unsigned                            Beacons       = 0;
  unsigned                            ScanCompleted = 0;
};

// Global because the callbacks are plain functions and get no pointer to the fixture.
Captured  gSeen;

// Keeps a copy of the status, so the tests can check it after the driver's Rx call has returned.
// The return value is the length to keep; returning Length accepts the whole frame.
UINT32 EFIAPI SeeData (WIFI_NIC_HANDLE, UINT8 *, UINT32 Length, WIFI_RX_STATUS_RECORD *Status)
{
  gSeen.Data.push_back (*Status);
  return (gSeen.Keep != 0) ? gSeen.Keep : Length;
}

// Registered for beacons and probe responses alike. The result decides what becomes of the frame:
// with 0 it goes into the management ring, and with the -1 that ReceiveRings sets it is dropped
// and its page goes back to the pool.
INT8 EFIAPI SeeBeacon (WIFI_NIC_HANDLE, UINT8 *)
{
  gSeen.Beacons++;
  return gSeen.BeaconResult;
}

VOID EFIAPI SeeScanCompleted (VOID)
{
  gSeen.ScanCompleted++;
}

/// A data frame from the access point: header, LLC/SNAP with EtherType, payload.
Bytes DataFrame (uint16_t EtherType = 0x0800, size_t Payload = 40, uint16_t FrameControl = 0x0208)
{
  // 24 bytes is an 802.11 header with three addresses. Frame control goes in low byte first:
  // 0x0208 gives F[0] = 0x08 (data) and F[1] = 0x02 (from the distribution system). The tests add
  // 0x4000 for a protected frame.
  Bytes  F (24, 0);
  F[0] = (uint8_t)FrameControl;
  F[1] = (uint8_t)(FrameControl >> 8);
  // Address 1 (receiver) is the chip's own MAC at offset 4, address 2 (transmitter) and address 3
  // follow at 10 and 16.
  std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), F.begin () + 4);
  std::copy (kOpen.begin (), kOpen.end (), F.begin () + 10);
  std::copy (kOpen.begin (), kOpen.end (), F.begin () + 16);
  // Bit 0x0080 marks QoS data, whose header carries a 2-byte QoS control and is 26 bytes long. It
  // is appended here, before the LLC header, so it lands at offset 24, where the tests write the
  // TID.
  if ((FrameControl & 0x0080) != 0) {
    F.push_back (0);
    F.push_back (0);
  }
  // The EtherType is in network order, high byte first, unlike the little-endian 802.11 fields.
  // With the default arguments the frame is 24 + 8 + 40 = 72 bytes long.
  Bytes  Llc = { 0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(EtherType >> 8), (uint8_t)EtherType };
  F.insert (F.end (), Llc.begin (), Llc.end ());
  F.resize (F.size () + Payload, 0x5A);
  return F;
}

// A beacon from the open access point, sent to the broadcast address. Other tests change its first
// byte to 0xB0 to get an authentication frame of the same shape.
Bytes Beacon ()
{
  // 24 bytes of header and 12 of fixed fields: timestamp at 24, beacon interval at 32,
  // capabilities at 34. The SSID element follows at 36, so the whole beacon is 42 bytes long.
  Bytes  F (36, 0);
  F[0] = 0x80;
  std::fill (F.begin () + 4, F.begin () + 10, 0xFF);
  std::copy (kOpen.begin (), kOpen.end (), F.begin () + 10);
  std::copy (kOpen.begin (), kOpen.end (), F.begin () + 16);
  F[32] = 100;
  F[34] = 1;
  Bytes  Ssid = { 0, 4, 'o', 'p', 'e', 'n' };
  F.insert (F.end (), Ssid.begin (), Ssid.end ());
  return F;
}

/// The MPDU packet payload: length, 2 reserved bytes, frame, status word.
Bytes MpduPayload (const Bytes &Frame, uint32_t Status)
{
  // The length is a 16-bit little-endian value that counts the frame alone. The default data frame
  // of 72 bytes gives 0x48, 0x00 and a payload of 4 + 72 + 4 = 80 bytes.
  Bytes  P = { (uint8_t)Frame.size (), (uint8_t)(Frame.size () >> 8), 0, 0 };
  P.insert (P.end (), Frame.begin (), Frame.end ());
  // The status word stands directly behind the frame, low byte first, at whatever alignment the
  // frame's length leaves it.
  for (unsigned Byte = 0; Byte < 4; Byte++) {
    P.push_back ((uint8_t)(Status >> (8 * Byte)));
  }
  return P;
}

// Both bits are needed for a frame without an error flag. If either is missing, the frame is still
// delivered but carries flag 0x20, as the status cases below show.
constexpr uint32_t  kGood = IWL_RX_STATUS_CRC_OK | IWL_RX_STATUS_NO_OVERRUN;

class IwlRuntimeTest : public IntelWifiBase {
protected:
  // The base SetUp has to run first, because the last step uses Chip. The air takes its time from
  // the emulated firmware clock, so one call to Advance moves the chip, the driver's timers and
  // the access points together.
  void SetUp () override
  {
    IntelWifiBase::SetUp ();
    gSeen      = Captured ();
    Air.Clock  = [] { return fw::Dxe ().NowNs (); };
    Chip->Radio.Attach (&Air);
  }

  // Starts the driver on the controller and picks up the device it created. This is a separate
  // void function because the fatal ASSERT macros can only be used in one.
  void Bind ()
  {
    ASSERT_EQ (Start (), EFI_SUCCESS);
    Device = gUndi.Current;
    ASSERT_NE (Device, nullptr);
    ASSERT_NE (Mvm (), nullptr);
  }

  /// The station's callbacks replaced by the test's (the station's timer
  /// must not run meanwhile: the tests do not advance time after this).
  void SeeCallbacks ()
  {
    // Cleared first, so that a callback not set here is null. The record is a member of the
    // fixture and not a local, so its address stays valid for the rest of the test.
    Callbacks                       = {};
    Callbacks.ReceiveDataFrame      = SeeData;
    Callbacks.BeaconReceived        = SeeBeacon;
    Callbacks.ProbeResponseReceived = SeeBeacon;
    Callbacks.ScanCompleted         = SeeScanCompleted;
    ASSERT_EQ (gIwlNicOps.SetCallbacks (Device, &Callbacks), EFI_SUCCESS);
  }

  // Emulated time stands still between calls. A test that waits for the chip to do something, such
  // as sending a frame or delivering packed ones, must call this before it looks at the result.
  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  /// Transmit queue 0 enabled as an interface's add does (best effort,
  /// FIFO 1), so frames of the auxiliary station have a queue to go on.
  void EnableQueueZero ()
  {
    IWL_TRANS_RECORD  *Trans = gIwlTrans;
    Trans->Ops->EnableTxQueue (Trans->Link, 0, 1, -1, 8, 64, 0);
  }

  /// One packet handed to the operation mode's Rx in a page of the pool,
  /// as the transport does; the page goes back unless a receiver took it.
  bool Receive (uint8_t Id, const Bytes &Payload)
  {
    // The page comes from the driver's own pool, since a frame that is kept stays in this page
    // until it leaves its ring.
    UINT64  Page = 0;
    EXPECT_EQ (AllocateMemPoolPages (&Page, 1), EFI_SUCCESS);
    auto  *Bytes8 = reinterpret_cast<uint8_t *>(Page);
    // Pool pages are reused, so without this the bytes of an earlier frame could stand behind the
    // new packet.
    std::memset (Bytes8, 0, 4096);
    // The length counts the 4 header bytes behind it and the payload, but not the length word
    // itself. A default data frame has an 80-byte payload, so the field holds 84 and the packet
    // takes up 88 bytes of the page.
    uint32_t  Length = (uint32_t)(4 + Payload.size ());
    std::memcpy (Bytes8, &Length, 4);
    Bytes8[4] = Id;
    Bytes8[7] = 0x80;
    // The payload starts at offset 8, which leaves 4088 bytes. The copy is cut there, so a larger
    // payload cannot write past the page.
    std::memcpy (Bytes8 + 8, Payload.data (), std::min<size_t> (Payload.size (), 4096 - 8));
    IWL_RX_PACKET_RECORD  Packet = {};
    Packet.Page     = Bytes8;
    Packet.PageSize = 4096;
    OpMode ()->Ops->Rx (OpMode (), &Packet, nullptr, FALSE);
    // Ownership is settled when Rx returns. If PageTaken is set, the page belongs to the ring
    // entry and must not be freed here; otherwise it is still ours. The result therefore also
    // tells the test whether the frame was queued.
    if (Packet.PageTaken == 0) {
      FreeMemPoolPages (Page, 1);
    }
    return Packet.PageTaken != 0;
  }

  /// A packet exactly as long as Buffer (the "page" ends with it), so a
  /// read past the packet is a read past the buffer.
  void ReceiveExact (Bytes Buffer)
  {
    // Buffer is a copy that is destroyed when this function returns, so a receiver that kept a
    // pointer into it would be left with freed memory. That is why the check below insists that
    // the page was not taken.
    IWL_RX_PACKET_RECORD  Packet = {};
    Packet.Page     = Buffer.data ();
    Packet.PageSize = (UINT32)Buffer.size ();
    OpMode ()->Ops->Rx (OpMode (), &Packet, nullptr, FALSE);
    EXPECT_EQ (Packet.PageTaken, 0) << "a malformed packet is not kept";
  }

  // Builds the same 8-byte packet header as Receive, but takes the length field from the caller,
  // so that it can disagree with the bytes that are really there. A consistent value is 4 plus the
  // payload size.
  static Bytes Packet (uint8_t Id, const Bytes &Payload, uint32_t LengthField)
  {
    Bytes  P (8, 0);
    std::memcpy (P.data (), &LengthField, 4);
    P[4] = Id;
    P[7] = 0x80;
    P.insert (P.end (), Payload.begin (), Payload.end ());
    return P;
  }

  // The driver remembers the last receive-PHY notification and uses it for the frames that follow,
  // so this must be called before the frame it describes. The default flags give chain mask 1
  // (0x10 >> 4) and channel 11 gives 2462 MHz. Frequency follows the Channel field, not the 2462
  // passed to PhyInfo: channel 6 reports 2437.
  void SetPhy (uint32_t Rate, uint16_t Flags = IWL_RX_PHY_FLAG_BAND_24 | 0x10, uint16_t Channel = 11)
  {
    IWL_RX_PHY_INFO  Phy = Chip->Radio.PhyInfo (2462, -50);
    Phy.RateWord = Rate;
    Phy.PhyFlags = Flags;
    Phy.Channel  = Channel;
    Bytes  B (sizeof (Phy));
    std::memcpy (B.data (), &Phy, sizeof (Phy));
    Receive (IWL_NOTIF_RX_PHY, B);
  }

  UNDI_DEVICE_RECORD   *Device = nullptr;
  WIFI_NIC_CALLBACKS   Callbacks = {};
  fwair::WifiAirMedium Air;
};

// Two images boot during one bind, INIT and then runtime, and the emulated firmware logs the
// commands of both. What follows checks those logs, and then the state the driver has built from
// the answers.
TEST_F (IwlRuntimeTest, TheBindBringsTheRuntimeImageUp)
{
  Bind ();
  auto  &Fw = Chip->Firmware;
  EXPECT_EQ (Chip->Loader.Booted, "runtime");
  EXPECT_EQ (Chip->Loader.BootAttempts, 2u) << "INIT, then runtime";
  EXPECT_TRUE (Fw.PhyDbComplete ());
  EXPECT_EQ (Fw.PhyDb.size (), Fw.Calibrations.size ()) << "each calibration result given back once";
  // One antenna command and one PHY configuration per booted image. Entry 1 is the later one, from
  // the runtime image.
  ASSERT_EQ (Fw.TxAntennaCommands.size (), 2u);
  ASSERT_EQ (Fw.PhyConfigurations.size (), 2u);
  EXPECT_EQ (Fw.PhyConfigurations[1], (std::array<uint32_t, 3> { fwemu::kIwl8265PhyConfig, 0x1F, 0x3F00 }));
  ASSERT_EQ (Fw.PhyContexts.size (), 3u);
  // All three contexts start on channel 11. Band 1 means 2.4 GHz in this command, whereas in the
  // access point and transmit records of these tests band 1 is 5 GHz. The receive chain word comes
  // to 6 + 0x400 + 0x1000 = 0x1406.
  for (const auto &[Id, Context] : Fw.PhyContexts) {
    EXPECT_EQ (Context.Action, (uint32_t)IWL_PHY_CONTEXT_ADD) << Id;
    EXPECT_EQ (Context.Channel, 11) << Id;
    EXPECT_EQ (Context.Band, 1) << Id;
    EXPECT_EQ (Context.Width, 0) << Id;
    EXPECT_EQ (Context.TxChains, 3u) << Id;
    EXPECT_EQ (Context.RxChains, (3u << 1) | (1u << 10) | (1u << 12)) << Id;
  }
  ASSERT_EQ (Fw.StationCommands.size (), 1u);
  // The command is checked as raw bytes: the operation at offset 0, the MAC index at 4, the
  // station id at 16 and the queue mask at 40. The mask is copied out because a byte vector cannot
  // be read as a uint32_t directly.
  const Bytes  &Aux = Fw.StationCommands[0];
  EXPECT_EQ (Aux.size (), (size_t)IWL_ADD_STA_SIZE_OLD) << "the file lacks the current station layout";
  EXPECT_EQ (Aux[0], IWL_ADD_STA_ADD);
  EXPECT_EQ (Aux[4], IWL_MAC_INDEX_AUX);
  EXPECT_EQ (Aux[16], 1) << "the first free slot from 1";
  uint32_t  Mask;
  std::memcpy (&Mask, &Aux[40], 4);
  EXPECT_EQ (Mask, 1u << 11) << "the auxiliary queue";
  EXPECT_EQ (Mvm ()->AuxStationId, 1u);
  // This is the firmware's number of channels. The NVM allows 46 of them, which is what
  // GetHardwareInfo and the scans use, while the scan command is still sized for 51.
  EXPECT_EQ (gIwlNicOps.GetChannelCount (Device), 51u);

  // Statistics arrive now and then and are kept.
  Advance (1200);
  EXPECT_GE (Fw.StatisticsSent, 2u);
  // The emulated chip puts a running count into the notifications, so these two checks show that
  // the newest one replaced the older ones. After two notifications the word is 2 and the first
  // statistics byte is 4 + 2 = 6.
  EXPECT_EQ (Mvm ()->StatisticsWord, (uint32_t)Fw.StatisticsSent);
  EXPECT_EQ (Mvm ()->Statistics[0], (uint8_t)(4 + Fw.StatisticsSent));
  EXPECT_TRUE (Chip->Violations ().empty ());
}

// The caller supplies the band, PHY and hardware records, already linked to one another. The
// driver fills them in and must not replace the links with pointers to its own records.
TEST_F (IwlRuntimeTest, GetHardwareInfoGivesTheNvmBands)
{
  Bind ();
  WIFI_BAND_RECORD  Bands[WIFI_NUM_BANDS] = {};
  WIFI_PHY_RECORD   Phy = {};
  WIFI_HW_RECORD    Hw  = {};
  // The links have to be set before the call, because the driver writes the bands through these
  // pointers.
  for (unsigned Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    Phy.Bands[Band] = &Bands[Band];
  }
  Hw.Phy = &Phy;
  ASSERT_EQ (gIwlNicOps.GetHardwareInfo (Device, &Hw), EFI_SUCCESS);
  EXPECT_EQ (Hw.Phy, &Phy) << "the caller's records stay";
  EXPECT_EQ (Phy.Bands[1], &Bands[1]);
  // The two parts do not overlap, so the expected value is 0x41DD770.
  EXPECT_EQ (Hw.Flags, 0x41DD740ULL | 0x30);
  EXPECT_EQ (Hw.UnifiedScan, 1u);
  EXPECT_EQ (Hw.Queues, 12);
  EXPECT_EQ (Hw.StaDataSize, 1176);
  EXPECT_EQ (Hw.VifDataSize, 144);
  EXPECT_EQ (Hw.MaxListenInterval, 10);
  EXPECT_EQ (0, std::memcmp (Phy.PermanentAddress, fwemu::kIwl8265ChipMac.data (), 6));
  EXPECT_EQ (Phy.RtsThreshold, 2353u);
  EXPECT_EQ (Phy.MaxScanSsids, 20);
  EXPECT_EQ (Phy.Flags & 0x800, 0x800u) << "the file has flag bit 17";
  const IWL_NVM_DATA  *Nvm = Mvm ()->NvmData;
  EXPECT_EQ (Bands[0].ChannelCount + Bands[1].ChannelCount, 46) << "the NVM's channels (13 + 33)";
  EXPECT_EQ (Bands[0].ChannelCount, Nvm->Bands[0].ChannelCount);
  // This compares addresses: the caller's band refers to the channel array inside the driver's NVM
  // data and has no copy of its own. It can be used only as long as that data exists.
  EXPECT_EQ (Bands[0].Channels, Nvm->Bands[0].Channels);
  EXPECT_EQ (Bands[1].BitrateCount, Nvm->Bands[1].BitrateCount);
  EXPECT_EQ (Bands[0].HtCap.HtSupported, Nvm->Bands[0].HtCap.HtSupported);
  EXPECT_EQ (Bands[1].VhtCap.VhtSupported, Nvm->Bands[1].VhtCap.VhtSupported);
}

// A way for the start to fail. Script is a plain function pointer, so the lambdas in the table
// must not capture anything; they get the chip as their argument.
struct Refusal {
  const char  *Name;
  void (*Script) (fwemu::IwlChip &);
};

TEST_F (IwlRuntimeTest, ARefusingRuntimeImageFailsTheStartAndLeavesNothing)
{
  const Refusal  Cases[] = {
    { "PHY database not given back (firmware error at PHY configuration)",
      [](fwemu::IwlChip &C) { C.Firmware.Scripts[IWL_CMD_PHY_DB] = {}; } },
    { "auxiliary station refused", [](fwemu::IwlChip &C) { C.Firmware.AddStationStatus = 2; } },
    { "auxiliary station answered with an 8-byte status", [](fwemu::IwlChip &C) { C.Mac.StatusLength = 8; } },
    { "the image reports a failed start in its alive notification", [](fwemu::IwlChip &C) { C.Firmware.AliveStatus = 0x0BAD; } },
  };
  for (const auto &Case : Cases) {
    // Each case needs a new controller, since the script changes the chip for good. The script
    // runs before Start, so the fault is in place when the image boots.
    MakeController (0x8086, 0x24FD);
    Case.Script (*Chip);
    // Taken after the script has run, so that the comparison at the end covers just what the
    // failed start allocated.
    Held  Before = Holdings ();
    EXPECT_EQ (Start (), EFI_DEVICE_ERROR) << Case.Name;
    EXPECT_EQ (Chip->Loader.Booted, "") << Case.Name << ": the chip is stopped";
    // The count is read after the failure and compared two emulated seconds later, which would
    // show a restart left pending on a timer.
    uint64_t  Boots = Chip->Loader.BootAttempts;
    ExpectAdapterGone (Case.Name);
    Advance (2000);
    EXPECT_EQ (Chip->Loader.BootAttempts, Boots) << Case.Name << ": no restart";
    EXPECT_TRUE (HasOnController (gWifiMemoryProtocolGuid)) << Case.Name;
    Held  After = Holdings ();
    EXPECT_EQ (After.Pool, Before.Pool + 0) << Case.Name;
    for (const auto &What : Chip->Violations ()) {
      ADD_FAILURE () << Case.Name << ": " << What;
    }
    // The memory protocol and its page pools outlive a failed start, so the case removes them by
    // hand. The next case then starts without them, as the first one did.
    EXPECT_EQ (Pci->Uninstall (), EFI_SUCCESS) << Case.Name;
    FreeAllMemPagePools ();
    BS ()->UninstallProtocolInterface (Pci->Handle (), &gWifiMemoryProtocolGuid, &gWifiMemoryProtocol);
  }
}

TEST_F (IwlRuntimeTest, AnImageSlowToSayItIsAliveIsWaitedFor)
{
  // Each image takes 200 ms to boot, longer than the load's first stall:
  // the load waits for the alive notification before it configures the
  // image, and both images come up.
  Chip->BootLatencyNs = 200 * fw::kNsPerMs;
  Bind ();
  EXPECT_EQ (Chip->Loader.Booted, "runtime");
  // One alive notification for INIT and one for the runtime image.
  EXPECT_EQ (Chip->AliveCount (), 2u);
  EXPECT_EQ (Mvm ()->AliveStatus, IWL_ALIVE_STATUS_OK);
  EXPECT_TRUE (Chip->Violations ().empty ());
}

// The error arrives while the adapter is running, and the driver has to come back without a new
// Start. Time must advance for this, as the restart does not happen within RaiseHardwareError.
TEST_F (IwlRuntimeTest, AHardwareErrorOnceRunningRestartsTheAdapter)
{
  Bind ();
  IWL_MVM_RECORD  *Before = Mvm ();
  Chip->RaiseHardwareError ();
  Advance (3000);
  // The record is fetched again instead of using the earlier pointer, because the restart may have
  // built a new one.
  ASSERT_NE (Mvm (), nullptr);
  EXPECT_EQ (Chip->Loader.Booted, "runtime");
  EXPECT_EQ (Chip->Loader.BootAttempts, 4u) << "INIT and runtime again";
  // The contexts are kept by id, so adding the same three again leaves three. The station commands
  // are a log instead, which grows by one entry for each bring-up.
  EXPECT_EQ (Chip->Firmware.PhyContexts.size (), 3u);
  EXPECT_EQ (Chip->Firmware.StationCommands.size (), 2u);
  EXPECT_TRUE (HasOnController (gIwlOpModeProtocolGuid));
  // The protocol on the controller must refer to the current record, not to one from before the
  // restart.
  EXPECT_EQ (Iwl_Op_Mode_Get ()->Mvm, Mvm ());
  (void)Before;
  ASSERT_NE (Device->RxQueues->Callbacks, nullptr) << "the station's callbacks survive the restart";
}

//
// The emulated air: an open access point (channel 1), a WPA2 one (6), one
// with a hidden SSID (11) and one on 5 GHz (36).
//
class IwlAirTest : public IwlRuntimeTest {
protected:
  // The access points are added before a test binds the driver, so they are there for its first
  // scan. They sit on four different channels, so a missing name points to the channel that was
  // not scanned.
  void SetUp () override
  {
    IwlRuntimeTest::SetUp ();
    fwair::AirApConfig  Open;
    Open.Bssid   = kOpen;
    Open.Ssid    = "open";
    Open.Channel = 1;
    Air.AddAccessPoint (Open);
    fwair::AirApConfig  Secure;
    Secure.Bssid      = kSecure;
    Secure.Ssid       = "secure";
    Secure.Channel    = 6;
    // Capability bits 0 (ESS) and 4 (privacy): an infrastructure network that requires encryption.
    Secure.Capability = 0x0011;
    // The body of the RSN element without its id and length, 20 bytes: version 1, group cipher
    // 00-0F-AC:4 (CCMP), one pairwise cipher (CCMP again), one key management suite 00-0F-AC:2
    // (PSK), and capabilities 0. The counts and the version are little-endian.
    Secure.Rsn        = { 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0 };
    Air.AddAccessPoint (Secure);
    fwair::AirApConfig  Hidden;
    Hidden.Bssid      = kHidden;
    Hidden.Ssid       = "hidden";
    Hidden.HiddenSsid = true;
    Hidden.Channel    = 11;
    Air.AddAccessPoint (Hidden);
    fwair::AirApConfig  Five;
    Five.Bssid   = kFive;
    Five.Ssid    = "five";
    Five.Channel = 36;
    Five.Band    = 1;
    // The OFDM rates in units of 500 kbit/s, with the top bit marking a basic rate: 0x8C is 12
    // units, 6 Mbit/s and basic, and 0x6C is 108 units, 54 Mbit/s. The CCK rates are left out
    // because they do not exist on 5 GHz.
    Five.Rates   = { 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C };
    Air.AddAccessPoint (Five);
  }

  /// GetNetworks through Wireless MAC Connection II; the SSIDs listed.
  std::vector<std::string> GetNetworks (const std::string &Ssid = "")
  {
    EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Mac = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Device->ChildHandle, &gEfiWiFi2ProtocolGuid, (VOID **)&Mac), EFI_SUCCESS);
    fwemu::WmcCaller  Caller;
    Caller.Init (BS (), "");
    // Without an SSID the request lists none, which makes the driver scan passively. With one, the
    // scan is directed and sends probe requests for that name.
    if (!Ssid.empty ()) {
      Caller.ScanData.NumOfSSID = 1;
      Caller.ScanData.SSIDList[0].SSIdLen = (UINT8)Ssid.size ();
      std::memcpy (Caller.ScanData.SSIDList[0].SSId, Ssid.data (), Ssid.size ());
    }
    std::vector<std::string>  Names;
    if ((Mac == nullptr) || (Mac->GetNetworks (Mac, &Caller.Scan) != EFI_SUCCESS)) {
      ADD_FAILURE () << "GetNetworks refused";
      return Names;
    }
    // GetNetworks only starts the scan; the result comes later through the event. The call count
    // checked next shows that the event was signalled within this time, and no more than once.
    Advance (9000);
    EXPECT_EQ (Caller.ScanSignals, 1);
    EXPECT_EQ (Caller.Scan.Status, EFI_SUCCESS);
    const uint8_t  *Result = reinterpret_cast<const uint8_t *>(Caller.Scan.Result);
    if (Result != nullptr) {
      // The result begins with the number of networks, and the descriptions of 64 bytes each start
      // at offset 8, so the second one is at 72. In a description the SSID's length is at offset 4
      // and its bytes at 5. They have no terminating zero, so the length is passed to the string.
      for (size_t Index = 0; Index < Result[0]; Index++) {
        const uint8_t  *Description = Result + 8 + 64 * Index;
        Names.emplace_back (reinterpret_cast<const char *>(Description + 5), Description[4]);
      }
      // The driver allocates the result and the caller has to free it. The events made for the
      // caller are closed below, so that repeated scans in a test do not pile them up.
      BS ()->FreePool (Caller.Scan.Result);
    }
    BS ()->CloseEvent (Caller.Scan.Event);
    BS ()->CloseEvent (Caller.Connect.Event);
    BS ()->CloseEvent (Caller.Disconnect.Event);
    // Sorted, so that the expected lists do not depend on the order in which the channels were
    // scanned.
    std::sort (Names.begin (), Names.end ());
    return Names;
  }
};

TEST_F (IwlAirTest, GetNetworksListsTheAccessPointsOfTheAir)
{
  Bind ();
  // The hidden network is on the air but must be missing here: its beacons do not give the name,
  // and a passive scan does not ask for it.
  EXPECT_EQ (GetNetworks (), (std::vector<std::string> { "five", "open", "secure" }));
  ASSERT_EQ (Chip->Radio.Scans.size (), 1u) << "one unified scan";
  const auto  &Scan = Chip->Radio.Scans[0];
  EXPECT_EQ (Scan.ChannelCount, 46u) << "every channel of the NVM";
  // 12 bytes for each of 51 channels and 1292 bytes besides, 612 + 1292 = 1904. The size stays the
  // same although only 46 channels are filled in.
  EXPECT_EQ (Scan.Length, 12u * 51 + 1292) << "room for the firmware's 51";
  EXPECT_EQ (Scan.Flags, BIT0 | BIT1) << "passive";
  EXPECT_EQ (Scan.PassiveDwell, 120);
  EXPECT_TRUE (Scan.Ssids.empty ());
  EXPECT_EQ (Chip->Radio.ScansCompleted, 1u);
  EXPECT_EQ (Mvm ()->ScanState, 1u) << "only the scan-complete notification (0x84) ends the scan state";

  // A directed scan probes for the hidden network, which answers.
  std::vector<std::string>  Found = GetNetworks ("hidden");
  // Only the presence of the hidden network is tested, because a directed scan may also hear the
  // others.
  EXPECT_NE (std::find (Found.begin (), Found.end (), "hidden"), Found.end ());
  ASSERT_EQ (Chip->Radio.Scans.size (), 2u);
  const auto  &Directed = Chip->Radio.Scans[1];
  EXPECT_EQ (Directed.Flags, BIT0 | BIT2);
  EXPECT_EQ (Directed.Ssids, (std::vector<std::string> { "hidden" }));
  EXPECT_EQ (Directed.ActiveDwell, 36);
  size_t  Probes = 0;
  // A probe request has frame control 0x40 and its SSID element right behind the 24-byte header:
  // id at 24, length at 25, name from 26. The size test comes first, so the bytes up to 31 can be
  // read.
  for (const auto &Frame : Air.Log) {
    if ((Frame.size () >= 32) && (Frame[0] == 0x40) && (Frame[25] == 6) &&
        (std::string (Frame.begin () + 26, Frame.begin () + 32) == "hidden"))
    {
      Probes++;
      EXPECT_TRUE (std::equal (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Frame.begin () + 10));
    }
  }
  EXPECT_EQ (Probes, 46u) << "one probe per channel";
  EXPECT_TRUE (Chip->Violations ().empty ());
}

// Frames are left waiting in the data and management rings and a frame has gone out, so the stop
// has real work to do. If it forgot the pages held by ring entries or the transmit resources, the
// counts at the end would differ from those taken before the bind.
TEST_F (IwlAirTest, StopAfterScansAndTrafficLeavesOnlyTheMemoryServices)
{
  Held  Before = Holdings ();
  Bind ();
  GetNetworks ();
  SeeCallbacks ();
  Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (), kGood));
  Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Beacon (), kGood));
  EnableQueueZero ();
  WIFI_TX_REQUEST_RECORD  Request = {};
  Bytes                   Frame   = DataFrame ();
  Request.Frame  = Frame.data ();
  Request.Length = (UINT32)Frame.size ();
  EXPECT_EQ (gIwlNicOps.Transmit (Device, nullptr, &Request), EFI_SUCCESS);
  Advance (20);
  EXPECT_EQ (Chip->Radio.Sent.size (), 1u);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_TRUE (Chip->Idle ());
  ExpectAdapterGone ("unbind");
  EXPECT_TRUE (HasOnController (gWifiMemoryProtocolGuid));
  Held  After = Holdings ();
  EXPECT_EQ (After.Pages, Before.Pages);
  EXPECT_EQ (After.Pool, Before.Pool + 0);
}

//
// Receive: status, rings, malformed packets.
//
struct StatusCase {
  const char  *Name;
  uint16_t    FrameControl;
  uint32_t    RxStatus;
  bool        Delivered;
  uint32_t    Flags;      // expected flags
};

// The status word names the cipher in the bits from 8 up: 1 WEP, 2 CCMP, 3 TKIP, 4 the extended
// cipher. A frame whose cipher check failed is dropped. A frame with a CRC error or an overrun is
// delivered with flag 0x20, and a successful decryption adds 0x2, so CCMP with MIC but no CRC
// gives 0x22.
TEST_F (IwlRuntimeTest, ReceiveStatusByTheChecksTheChipReports)
{
  Bind ();
  SeeCallbacks ();
  // Sets the values every delivered frame is compared with below: CCK code 10 is 1 Mbit/s, rate
  // index 0, and the default flags give 2.4 GHz, channel 11 and chain mask 1.
  SetPhy (IWL_RATE_CCK | 10);
  // TKIP depends on two bits. Without TTAK_OK the chip has not checked the frame, so it passes
  // without the decrypted flag. With TTAK_OK the ICV decides, and a missing ICV_OK drops the
  // frame.
  const StatusCase  Cases[] = {
    { "plain, good",                0x0208, kGood,                                   true,  0 },
    { "no CRC",                     0x0208, IWL_RX_STATUS_NO_OVERRUN,                true,  0x20 },
    { "overrun",                    0x0208, IWL_RX_STATUS_CRC_OK,                    true,  0x20 },
    { "CCMP without MIC",           0x4208, kGood | (2 << 8),                        false, 0 },
    { "CCMP with MIC",              0x4208, kGood | (2 << 8) | IWL_RX_STATUS_MIC_OK, true,  0x2 },
    { "CCMP with MIC, no CRC",      0x4208, IWL_RX_STATUS_NO_OVERRUN | (2 << 8) | IWL_RX_STATUS_MIC_OK, true, 0x22 },
    { "extended cipher without MIC", 0x4208, kGood | (4 << 8),                       false, 0 },
    { "WEP without ICV",            0x4208, kGood | (1 << 8),                        false, 0 },
    { "WEP with ICV",               0x4208, kGood | (1 << 8) | IWL_RX_STATUS_ICV_OK, true,  0x2 },
    { "TKIP unchecked",             0x4208, kGood | (3 << 8),                        true,  0 },
    { "TKIP checked, no ICV",       0x4208, kGood | (3 << 8) | IWL_RX_STATUS_TTAK_OK, false, 0 },
    { "TKIP checked, ICV",          0x4208, kGood | (3 << 8) | IWL_RX_STATUS_TTAK_OK | IWL_RX_STATUS_ICV_OK, true, 0x2 },
    { "cipher 5 not tested",        0x4208, kGood | (5 << 8),                        true,  0 },
  };
  for (const auto &Case : Cases) {
    gSeen.Data.clear ();
    // A dropped frame must show in both places: the page was not taken, and the data callback did
    // not run.
    bool  Taken = Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 40, Case.FrameControl), Case.RxStatus));
    EXPECT_EQ (Taken, Case.Delivered) << Case.Name;
    ASSERT_EQ (gSeen.Data.size (), Case.Delivered ? 1u : 0u) << Case.Name;
    if (Case.Delivered) {
      EXPECT_EQ (gSeen.Data[0].Flags, Case.Flags) << Case.Name;
      EXPECT_EQ (gSeen.Data[0].Frequency, 2462) << Case.Name;
      EXPECT_EQ (gSeen.Data[0].Band, WIFI_BAND_2GHZ) << Case.Name;
      EXPECT_EQ (gSeen.Data[0].RateIndex, 0) << Case.Name;
      EXPECT_EQ (gSeen.Data[0].Signal, -50) << Case.Name;
      EXPECT_EQ (gSeen.Data[0].ChainMask, 1) << Case.Name;
    }
  }
  // The delivered frames are still in the data ring; this empties it before the test ends.
  Data_Frame_Queue_Reset (Device, 1);
}

struct RateCase {
  const char  *Name;
  uint32_t    Rate;
  uint16_t    PhyFlags;
  uint8_t     RateIndex;
  uint8_t     Streams;
  uint32_t    Flags;
  uint8_t     Encoding;
};

TEST_F (IwlRuntimeTest, ReceiveRateAndSignal)
{
  Bind ();
  SeeCallbacks ();
  const uint16_t  Band24 = IWL_RX_PHY_FLAG_BAND_24 | 0x30;
  // CCK codes are in units of 100 kbit/s, so 110 is 11 Mbit/s, the fourth rate and index 3. OFDM
  // code 3 is 54 Mbit/s: index 11 on 2.4 GHz, where four CCK rates come first, but 7 on 5 GHz. For
  // HT and VHT the low bits are the MCS and bits 11 and 12 the width (1 is 40, 2 is 80, 3 is 160
  // MHz). An unknown legacy code gives 0xFF.
  const RateCase  Cases[] = {
    { "CCK 11 Mbps",             IWL_RATE_CCK | 110,                         Band24, 3,    0, 0, 0 },
    { "OFDM 54 Mbps on 2.4 GHz", 3,                                          Band24, 11,   0, 0, 0 },
    { "OFDM 6 Mbps on 5 GHz",    13,                                         0x10,   0,    0, 0, 0 },
    { "OFDM 54 Mbps on 5 GHz",   3,                                          0x10,   7,    0, 0, 0 },
    { "unknown legacy code",     0x77,                                       Band24, 0xFF, 0, 0, 0 },
    { "HT MCS 7, 40 MHz, short guard, STBC 1", IWL_RATE_HT | 7 | (1 << 11) | IWL_RATE_SHORT_GUARD | (1 << 17),
                                 Band24, 7, 0, 0x200 | 0x400 | 0x800 | (1u << 26), 0 },
    { "HT greenfield, LDPC",     IWL_RATE_HT | 3 | IWL_RATE_GREENFIELD | IWL_RATE_LDPC, Band24, 3, 0, 0x200 | 0x2000 | 0x800000, 0 },
    { "VHT MCS 9, 2 streams, 80 MHz", IWL_RATE_VHT | 9 | (1 << 4) | (2 << 11), 0x10, 9, 2, 0x400000, 1 },
    { "VHT STBC, 160 MHz",       IWL_RATE_VHT | 2 | (1 << 17) | (3 << 11),   0x10,   2,    1, 0x4400000, 2 },
    { "short preamble, A-MPDU",  IWL_RATE_CCK | 20 | 0, (uint16_t)(Band24 | IWL_RX_PHY_FLAG_SHORT_PREAMBLE | IWL_RX_PHY_FLAG_AMPDU),
                                 1, 0, 0x100 | 0x4000, 0 },
  };
  for (const auto &Case : Cases) {
    gSeen.Data.clear ();
    // The channel has to suit the band bit in the flags: 6 with 2.4 GHz (2407 + 5 * 6 = 2437 MHz)
    // and 36 with 5 GHz (5000 + 5 * 36 = 5180 MHz).
    SetPhy (Case.Rate, Case.PhyFlags, (Case.PhyFlags & 1) ? 6 : 36);
    Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (), kGood));
    ASSERT_EQ (gSeen.Data.size (), 1u) << Case.Name;
    const auto  &S = gSeen.Data[0];
    EXPECT_EQ (S.RateIndex, Case.RateIndex) << Case.Name;
    EXPECT_EQ (S.SpatialStreams, Case.Streams) << Case.Name;
    EXPECT_EQ (S.Flags, Case.Flags) << Case.Name;
    EXPECT_EQ (S.EncodingFlags, Case.Encoding) << Case.Name;
    EXPECT_EQ (S.Frequency, (Case.PhyFlags & 1) ? 2437 : 5180) << Case.Name;
    EXPECT_EQ (S.ChainMask, (Case.PhyFlags >> 4) & 7) << Case.Name;
    if ((Case.PhyFlags & IWL_RX_PHY_FLAG_AMPDU) != 0) {
      // The reference is the count of PHY notifications, so frames that arrive behind the same
      // notification share it and can be recognised as parts of one aggregate.
      EXPECT_EQ (S.AmpduReference, Mvm ()->RxPhyCount) << Case.Name;
    }
  }

  // Signal from AGC and RSSI (chain A 100 - 20 - 50, chain B 90 - 10 - 50),
  // and with firmware flag bit 8 from the energy word.
  IWL_RX_PHY_INFO  Phy = Chip->Radio.PhyInfo (2462, -50);
  // The gain of chain A is in bits 0 to 6 and that of chain B starts at bit 7. The RSSI word holds
  // A in its low half and B in its high half. The signal is RSSI minus gain minus 50.
  Phy.AgcWord    = 20 | (10 << 7);
  Phy.RssiWord   = 100 | (90 << 16);
  Phy.EnergyWord = 60 | (0 << 8) | (70 << 16);
  Bytes  B (sizeof (Phy));
  std::memcpy (B.data (), &Phy, sizeof (Phy));
  Receive (IWL_NOTIF_RX_PHY, B);
  gSeen.Data.clear ();
  Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (), kGood));
  ASSERT_EQ (gSeen.Data.size (), 1u);
  EXPECT_EQ (gSeen.Data[0].ChainSignal[0], 30);
  EXPECT_EQ (gSeen.Data[0].ChainSignal[1], 30);
  EXPECT_EQ (gSeen.Data[0].Signal, 30);
  // Chain A now comes to 100 - 70 - 50 = -20 while B stays at 30, so the overall signal must be
  // taken from B. Before this both chains were equal and could not show which one is chosen.
  Phy.AgcWord  = 70 | (10 << 7);
  std::memcpy (B.data (), &Phy, sizeof (Phy));
  Receive (IWL_NOTIF_RX_PHY, B);
  Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (), kGood));
  EXPECT_EQ (gSeen.Data.back ().Signal, 30) << "the larger chain";
  EXPECT_EQ (gSeen.Data.back ().ChainSignal[0], -20);
  // No new PHY notification is sent: the signal is worked out when the frame arrives, from the
  // stored words and the flag as it is then. The energy bytes 60, 0 and 70 become -60, -256 and
  // -70, and the largest of them is -60.
  Mvm ()->Fw->Capabilities.Flags |= BIT8;
  Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (), kGood));
  EXPECT_EQ (gSeen.Data.back ().ChainSignal[0], -60);
  EXPECT_EQ (gSeen.Data.back ().ChainSignal[2], -70);
  EXPECT_EQ (gSeen.Data.back ().Signal, -60) << "a zero energy byte counts as -256";
  Mvm ()->Fw->Capabilities.Flags &= ~BIT8;
  Data_Frame_Queue_Reset (Device, 1);
}

TEST_F (IwlRuntimeTest, ReceiveRings)
{
  Bind ();
  SeeCallbacks ();
  uint64_t  Pages = fw::Dxe ().PagesInUse ();
  (void)Pages;
  WIFI_RX_QUEUES_RECORD  *Queues = Device->RxQueues;

  // The data ring: the first frame lands where the reader starts; the
  // 2,049th frame is refused.
  EXPECT_EQ (Queues->DataWrite, 0xFFFF);
  // The payload sizes differ from frame to frame, so the dequeued length tells which frame came
  // out: the first is 24 + 8 + 8 = 40 bytes long, the second 41.
  for (unsigned Index = 0; Index < WIFI_RX_DATA_QUEUE_SIZE; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 8 + (Index % 50)), kGood))) << Index;
  }
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (), kGood))) << "2,049th frame";
  WIFI_RX_FRAME_RECORD  Out = {};
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 24u + 8 + 8) << "the first frame is dequeued first";
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 24u + 8 + 9);
  ASSERT_EQ (Data_Frame_Queue_Reset (Device, 1), WIFI_QUEUE_RESET_OK);

  // UNDI INITIALIZE empties only the data ring; its first frame is then
  // the first dequeued.
  ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Beacon (), kGood)));
  ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 11), kGood)));
  Queues->Data[Queues->DataWrite].Page = 0;   // the page stays the test's to return below
  UINT64  Kept = 0;
  {
    PXE_CPB_INITIALIZE  Cpb = {};
    PXE_CDB             Cdb = {};
    Cpb.MemoryAddr   = 0x12340000;
    Cpb.MemoryLength = WIFI_MIN_HOST_MEMORY;
    Cdb.CPBaddr      = (UINT64)(uintptr_t)&Cpb;
    // The frame lies inside its 4 KiB page, so clearing the low 12 bits gives the page's address.
    // It has to be worked out before the call below empties the ring.
    Kept             = (UINT64)(uintptr_t)Queues->Data[Queues->DataWrite].Frame & ~0xFFFULL;
    Wifi_Nic_Undi_Initialize (&Cdb, Device);
  }
  EXPECT_EQ (Queues->DataCount, 0u);
  EXPECT_NE (Queues->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY) << "the management ring keeps its frame";
  FreeMemPoolPages (Kept, 1);
  ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 12), kGood)));
  ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 13), kGood)));
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 24u + 8 + 12);
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 24u + 8 + 13);

  // The station layer's own reset (which leaves the write index at entry 0)
  // empties the ring just as well: the next frames come out first, in order.
  ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 14), kGood)));
  ASSERT_EQ (Data_Frame_Queue_Reset (Device, 1), WIFI_QUEUE_RESET_OK);
  // Three frames instead of one, so that a wrong order would show as well as a lost frame.
  for (unsigned Body : { 15u, 16u, 17u }) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, Body), kGood))) << Body;
  }
  for (unsigned Body : { 15u, 16u, 17u }) {
    ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS) << Body;
    EXPECT_EQ (Out.Length, 24u + 8 + Body);
  }
  EXPECT_NE (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS) << "empty";
  // Takes out the beacon stored earlier, because the checks below expect an empty management ring.
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);

  // EAPOL frames (EtherType 88-8E behind the header): 10 fit.
  for (unsigned Index = 0; Index < WIFI_RX_EAPOL_QUEUE_SIZE; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x888E, 20 + Index), kGood))) << Index;
  }
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x888E), kGood))) << "11th EAPOL frame";
  // The EtherType alone sends a frame to the EAPOL ring; the data ring must not have counted any
  // of them.
  EXPECT_EQ (Queues->DataCount, 0u);
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_EAPOL), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 24u + 8 + 20);
  ASSERT_EQ (Eapol_Frame_Queue_Reset (Device, 1), WIFI_QUEUE_RESET_OK);

  // A beacon the station refuses is not queued and its page goes back.
  gSeen.BeaconResult = -1;
  // A page that goes back may be counted as free or as returned, so only the sum of both shows
  // that none is missing.
  uint64_t  Before   = gWifiPagePool.Head->FreePages + gWifiPagePool.Head->ReturnedPages;
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Beacon (), kGood)));
  EXPECT_EQ (Queues->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (gWifiPagePool.Head->FreePages + gWifiPagePool.Head->ReturnedPages, Before);
  gSeen.BeaconResult = 0;

  // The management ring holds 512 entries and wraps; beacons keep their
  // status, authentication frames have none.
  SetPhy (IWL_RATE_CCK | 10);
  for (unsigned Index = 0; Index < WIFI_RX_MGMT_QUEUE_SIZE; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Beacon (), kGood))) << Index;
  }
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Beacon (), kGood))) << "513th management frame";
  // One dequeue from the full ring frees entry 0, and the authentication frame below must take
  // exactly that place. The dequeued beacon also shows the frequency set by SetPhy.
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  EXPECT_EQ (Out.Status.Frequency, 2462);
  Bytes  Auth = Beacon ();
  Auth[0]     = 0xB0;
  ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Auth, kGood))) << "entry 0 again";
  EXPECT_EQ (Queues->MgmtTail, 0u);
  // Takes out the beacons in entries 1 to 511, so that the next dequeue gives the authentication
  // frame.
  for (unsigned Index = 1; Index < WIFI_RX_MGMT_QUEUE_SIZE; Index++) {
    ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  }
  // Set to something other than zero, so that the zero checked below must have been written by the
  // dequeue. Length and Data[5] are prepared in the same way for the empty ring, which answers
  // with status 1 and clears the caller's record.
  Out.Status.Frequency = 1;
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  EXPECT_EQ (Out.Data[0], 0xB0);
  EXPECT_EQ (Out.Status.Frequency, 0) << "an entry without status gives zeros";
  Out.Length = 7;
  Out.Data[5] = 1;
  EXPECT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), (EFI_STATUS)1);
  EXPECT_EQ (Out.Length, 0u);
  EXPECT_EQ (Out.Data[5], 0);

  // A status copy that cannot be made leaves the ring unchanged.
  fw::Dxe ().FailNthAllocation (1);
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Beacon (), kGood)));
  // Ends the forced failure, so that later allocations succeed again.
  fw::Dxe ().FailNthAllocation (0);
  EXPECT_EQ (Queues->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), (EFI_STATUS)1);
}

// Several frames can share one receive page, yet they are sorted into different rings and leave
// them at different times. An entry that merely pointed into the shared page would lose its frame
// when another entry gave the page back, so the contents are compared byte by byte.
TEST_F (IwlRuntimeTest, FramesPackedBehindAKeptFrameInOnePageAreAllKept)
{
  Bind ();
  SeeCallbacks ();
  WIFI_RX_QUEUES_RECORD  *Queues = Device->RxQueues;
  ASSERT_TRUE (Chip->PackMpdus) << "the chip packs frames by default";
  uint64_t  Free  = gWifiPagePool.Head->FreePages + gWifiPagePool.Head->ReturnedPages;
  uint64_t  Pages = Chip->Receive.PagesFilled;

  // A data frame, an EAPOL frame, a beacon and another data frame arrive
  // together: the chip packs them into one receive page.
  const Bytes  Frames[] = { DataFrame (0x0800, 30), DataFrame (0x888E, 31), Beacon (), DataFrame (0x0800, 32) };
  IWL_RX_PHY_INFO  Phy = Chip->Radio.PhyInfo (2462, -50);
  for (const auto &Frame : Frames) {
    // Deliver hands the frames to the chip without time passing, so all four are waiting when
    // Advance runs and end up in the same page.
    Chip->Radio.Deliver (Frame, kGood, Phy);
  }
  Advance (20);
  EXPECT_EQ (Chip->Receive.PagesFilled, Pages + 1) << "one page";
  EXPECT_EQ (Queues->DataCount, 2u);
  EXPECT_EQ (Queues->EapolCount, 1u);

  WIFI_RX_FRAME_RECORD  Out = {};
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Bytes (Out.Data, Out.Data + Out.Length), Frames[0]);
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Bytes (Out.Data, Out.Data + Out.Length), Frames[3]);
  ASSERT_EQ (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_EAPOL), EFI_SUCCESS);
  EXPECT_EQ (Bytes (Out.Data, Out.Data + Out.Length), Frames[1]);
  EXPECT_EQ (gSeen.Beacons, 1u) << "the beacon was sorted (the station's timer took it from its ring)";

  // Every entry returned a page of its own: the pool is whole again.
  EXPECT_EQ (gWifiPagePool.Head->FreePages + gWifiPagePool.Head->ReturnedPages, Free);
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (IwlRuntimeTest, RingsWrapAndRefuseThroughTheDriversOwnEnqueueAndDequeue)
{
  Bind ();
  SeeCallbacks ();
  WIFI_RX_QUEUES_RECORD  *Queues = Device->RxQueues;
  WIFI_RX_FRAME_RECORD   Out     = {};
  // Returns the frame's length, or -1 when nothing was dequeued. No frame has a negative length,
  // so one comparison covers both.
  auto  Dequeue = [&] (UINT32 Queue) -> long {
    if (gIwlNicOps.DequeueFrame (Device, &Out, Queue) != EFI_SUCCESS) {
      return -1;
    }
    return (long)Out.Length;
  };

  // Data ring: 2048 frames, the next refused; one dequeued makes room for
  // one more, which goes into entry 0; the frames come out in order (their
  // lengths tell them apart).
  auto  DataLength = [] (unsigned Index) { return 24 + 8 + 8 + (long)(Index % 97); };
  for (unsigned Index = 0; Index < WIFI_RX_DATA_QUEUE_SIZE; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 8 + (Index % 97)), kGood))) << Index;
  }
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 200), kGood))) << "2,049th frame";
  EXPECT_EQ (Dequeue (WIFI_RX_QUEUE_DATA), DataLength (0));
  EXPECT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x0800, 200), kGood))) << "room for one after a dequeue";
  EXPECT_EQ (Queues->DataWrite, 0u) << "stored in entry 0";
  for (unsigned Index = 1; Index < WIFI_RX_DATA_QUEUE_SIZE; Index++) {
    ASSERT_EQ (Dequeue (WIFI_RX_QUEUE_DATA), DataLength (Index)) << Index;
  }
  EXPECT_EQ (Dequeue (WIFI_RX_QUEUE_DATA), 24 + 8 + 200);
  EXPECT_EQ (Dequeue (WIFI_RX_QUEUE_DATA), -1) << "empty";

  // EAPOL ring of ten: the 11th refused, and it wraps.
  for (unsigned Index = 0; Index < WIFI_RX_EAPOL_QUEUE_SIZE; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x888E, 20 + Index), kGood))) << Index;
  }
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x888E, 60), kGood)));
  // Taking out four and adding four makes the new frames wrap into the entries just freed. The
  // expected order is the six old ones left, 24 to 29, and then 40 to 43.
  for (unsigned Index = 0; Index < 4; Index++) {
    ASSERT_EQ (Dequeue (WIFI_RX_QUEUE_EAPOL), 24 + 8 + 20 + (long)Index);
  }
  for (unsigned Index = 0; Index < 4; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (DataFrame (0x888E, 40 + Index), kGood))) << Index;
  }
  std::vector<long>  Lengths, Expected;
  // One more dequeue than the ring has entries; the last must report an empty ring.
  for (unsigned Index = 0; Index < WIFI_RX_EAPOL_QUEUE_SIZE + 1; Index++) {
    Lengths.push_back (Dequeue (WIFI_RX_QUEUE_EAPOL));
  }
  for (long Body : { 24, 25, 26, 27, 28, 29, 40, 41, 42, 43 }) {
    Expected.push_back (24 + 8 + Body);
  }
  Expected.push_back (-1);
  EXPECT_EQ (Lengths, Expected);

  // Management ring: head 510 and tail 509 is full; dequeuing entry 511
  // moves the head to 0; the last dequeue empties it (513).
  auto  Auth = [] (unsigned Mark) {
    // All these frames have the same length, so the first body byte, at offset 24, serves as a
    // mark. It holds the low 8 bits of the index, which is why the comparisons cast to uint8_t:
    // 510 reads back as 254.
    Bytes  F = Beacon ();
    F[0]     = 0xB0;
    F[24]    = (uint8_t)Mark;
    return F;
  };
  auto  Mark = [&] () -> int {
    return (gIwlNicOps.DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT) == EFI_SUCCESS) ? Out.Data[24] : -1;
  };
  for (unsigned Index = 0; Index < WIFI_RX_MGMT_QUEUE_SIZE; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Auth (Index), kGood))) << Index;
  }
  // Leaves entries 510 and 511 in use. The 510 frames stored next fill entries 0 to 509, so the
  // ring is full with its head behind its tail. Their marks are shifted by 0x80, so an old frame
  // read in place of a new one would not match.
  for (unsigned Index = 0; Index < 510; Index++) {
    ASSERT_EQ (Mark (), (int)(uint8_t)Index) << Index;
  }
  for (unsigned Index = 0; Index < 510; Index++) {
    ASSERT_TRUE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Auth (0x80 + Index), kGood))) << Index;
  }
  EXPECT_EQ (Queues->MgmtHead, 510);
  EXPECT_EQ (Queues->MgmtTail, 509);
  EXPECT_FALSE (Receive (IWL_NOTIF_RX_MPDU, MpduPayload (Auth (0xFF), kGood))) << "full";
  EXPECT_EQ (Mark (), (int)(uint8_t)510);
  EXPECT_EQ (Mark (), (int)(uint8_t)511);
  EXPECT_EQ (Queues->MgmtHead, 0) << "the head wraps";
  for (unsigned Index = 0; Index < 510; Index++) {
    ASSERT_EQ (Mark (), (int)(uint8_t)(0x80 + Index)) << Index;
  }
  EXPECT_EQ (Queues->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (Queues->MgmtTail, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (Mark (), -1);
}

TEST_F (IwlRuntimeTest, MalformedPacketsAreDroppedWithoutAReadOutside)
{
  Bind ();
  SeeCallbacks ();
  Bytes  Frame = DataFrame ();
  Bytes  Mpdu  = MpduPayload (Frame, kGood);

  // The MPDU's length runs past the packet (the status word would be outside).
  Bytes  Over = Mpdu;
  // The frame is said to be 76 bytes instead of 72. It would then end exactly where the packet
  // ends, and the status word would lie completely behind it.
  Over[0]     = (uint8_t)(Frame.size () + 4);
  ReceiveExact (Packet (IWL_NOTIF_RX_MPDU, Over, (uint32_t)(4 + Over.size ())));
  // The packet ends inside the MPDU's status word.
  ReceiveExact (Packet (IWL_NOTIF_RX_MPDU, Bytes (Mpdu.begin (), Mpdu.end () - 2), (uint32_t)(4 + Mpdu.size () - 2)));
  // Shorter than an 802.11 header.
  ReceiveExact (Packet (IWL_NOTIF_RX_MPDU, MpduPayload (Bytes (10, 0x08), kGood), 4 + 4 + 10 + 4));
  // A data header with no room for the EtherType test (QoS, 4 addresses).
  Bytes  Short (32, 0);
  // QoS data with both distribution system bits set has a header of 24 + 6 + 2 = 32 bytes, which
  // is the whole frame. The EtherType would be at offsets 38 and 39, outside it.
  Short[0] = 0x88;
  Short[1] = 0x03;
  ReceiveExact (Packet (IWL_NOTIF_RX_MPDU, MpduPayload (Short, kGood), 4 + 4 + 32 + 4));
  // Only the length field.
  ReceiveExact (Packet (IWL_NOTIF_RX_MPDU, { 0x40, 0 }, 4 + 2));
  EXPECT_TRUE (gSeen.Data.empty ());

  // Short transmit responses, statistics and receive-PHY information are ignored.
  IWL_MVM_RECORD  *M     = Mvm ();
  uint32_t        Word   = M->StatisticsWord;
  uint32_t        Count  = M->RxPhyCount;
  // The payloads are filled with values other than zero, so a notification that was used in spite
  // of its length would change the statistics word compared below.
  ReceiveExact (Packet (IWL_CMD_TX, Bytes (41, 1), 4 + 41));
  ReceiveExact (Packet (IWL_NOTIF_STATISTICS, Bytes (499, 7), 4 + 499));
  ReceiveExact (Packet (IWL_NOTIF_RX_PHY, Bytes (67, 7), 4 + 67));
  EXPECT_EQ (M->StatisticsWord, Word);
  EXPECT_EQ (M->RxPhyCount, Count);
}

//
// Transmit as the chip decodes it.
//
struct TxCase {
  const char  *Name;
  Bytes       Frame;
  uint32_t    TxFlags;
  uint8_t     Control;
  uint8_t     Band;
  uint32_t    Flags;          // expected transmit flags
  uint8_t     Tid;
  uint16_t    PmTimeout;
  uint8_t     RtsRetries;
  uint8_t     DataRetries;
  uint32_t    Rate;           // expected rate word without the antenna
};

// Subtype is the whole first frame control byte, for example 0xB0 for authentication. Addresses 1
// and 3 are the access point's and address 2 stays zero. The default length leaves 6 body bytes
// behind the header.
Bytes Mgmt (uint8_t Subtype, size_t Length = 30)
{
  Bytes  F (Length, 0);
  F[0] = Subtype;
  std::copy (kOpen.begin (), kOpen.end (), F.begin () + 4);
  std::copy (kOpen.begin (), kOpen.end (), F.begin () + 16);
  return F;
}

TEST_F (IwlRuntimeTest, TransmitAsTheChipDecodesIt)
{
  Bind ();
  EnableQueueZero ();
  Advance (20);
  Bytes  Bar = { 0x84, 0, 0, 0, 0x0A, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0 };
  // The 32 bytes taken off are the header and LLC/SNAP, so the frame is exactly
  // WIFI_MAX_FRAME_SIZE long. That is over the threshold and adds flag 0x1.
  Bytes  Big = DataFrame (0x0800, WIFI_MAX_FRAME_SIZE - 32);
  // QoS data (26-byte header), QoS data with a fourth address (32 bytes)
  // and data with a fourth address (30): the whole header goes on the air,
  // read by the chip from the command's TBs, the QoS control included.
  Bytes  Qos = DataFrame (0x0800, 40, 0x0288);
  Qos[24]    = 6;
  // The fourth address belongs between the sequence control and the QoS control. Inserting its 6
  // bytes at offset 24 pushes the QoS control from 24 to 30, and the TID is written there.
  Bytes  Qos4 = DataFrame (0x0800, 40, 0x0388);
  Qos4.insert (Qos4.begin () + 24, { 0x02, 0x44, 0x44, 0x44, 0x44, 0x04 });
  Qos4[30] = 3;
  Bytes  Data4 = DataFrame (0x0800, 40, 0x0308);
  Data4.insert (Data4.begin () + 24, { 0x02, 0x44, 0x44, 0x44, 0x44, 0x05 });
  // Frames without a QoS control use TID 8. The rate is CCK code 10 (1 Mbit/s) on 2.4 GHz and OFDM
  // code 13 (6 Mbit/s) on 5 GHz, where CCK does not exist. Flag 0x8 asks for an acknowledgement
  // and is missing only where TxFlags 0x4 declines it.
  const TxCase  Cases[] = {
    { "authentication",           Mgmt (0xB0),         0,   0, 0, 0x8,             8, 2, 60, 15, 0x200 | 10 },
    { "association request",      Mgmt (0x00),         0,   0, 0, 0x8,             8, 3, 60, 15, 0x200 | 10 },
    { "no acknowledgement",       Mgmt (0xD0),         0x4, 0, 0, 0,               8, 2, 60, 15, 0x200 | 10 },
    { "driver assigns sequence",  Mgmt (0xD0),         0x2, 0, 0, 0x8 | 0x2000,    8, 2, 60, 15, 0x200 | 10 },
    { "probe response",           Mgmt (0x50),         0,   0, 0, 0x8 | 0x10000,   8, 2, 3,  3,  0x200 | 10 },
    { "block-ack request",        Bar,                 0,   0, 0, 0x48,            8, 2, 60, 60, 0x200 | 10 },
    { "on 5 GHz",                 Mgmt (0xB0),         0,   0, 1, 0x8,             8, 2, 60, 15, 13 },
    { "data, power save",         DataFrame (),        0,   1, 0, 0x8,             8, 2, 60, 15, 0x200 | 10 },
    { "data over the threshold",  Big,                 0,   0, 0, 0x8 | 0x1,       8, 0, 60, 15, 0x200 | 10 },
    { "QoS data",                 Qos,                 0,   0, 0, 0x8,             6, 0, 60, 15, 0x200 | 10 },
    { "QoS data, four addresses", Qos4,                0,   0, 0, 0x8,             3, 0, 60, 15, 0x200 | 10 },
    { "data, four addresses",     Data4,               0,   0, 0, 0x8,             8, 0, 60, 15, 0x200 | 10 },
  };
  uint32_t  LastAntenna = 0;
  for (const auto &Case : Cases) {
    WIFI_TX_REQUEST_RECORD  Request = {};
    // A copy of its own, because the table is const and Transmit takes a writable buffer. At the
    // end the frame on the air is compared with this buffer.
    Bytes                   Frame   = Case.Frame;
    Request.Frame      = Frame.data ();
    Request.FrameHead  = Frame.data ();
    Request.Length     = (UINT32)Frame.size ();
    Request.TxFlags    = Case.TxFlags;
    Request.Band       = Case.Band;
    Request.Control[0] = Case.Control;
    size_t  Sent = Chip->Radio.Sent.size ();
    ASSERT_EQ (gIwlNicOps.Transmit (Device, nullptr, &Request), EFI_SUCCESS) << Case.Name;
    Advance (20);
    ASSERT_EQ (Chip->Radio.Sent.size (), Sent + 1) << Case.Name;
    const auto  &Got = Chip->Radio.Sent.back ();
    EXPECT_EQ (Got.Queue, 0u) << Case.Name;
    EXPECT_EQ (Got.Command.Flags, Case.Flags) << Case.Name;
    EXPECT_EQ (Got.Command.Tid, Case.Tid) << Case.Name;
    EXPECT_EQ (Got.Command.PmFrameTimeout, Case.PmTimeout) << Case.Name;
    EXPECT_EQ (Got.Command.RtsRetryLimit, Case.RtsRetries) << Case.Name;
    EXPECT_EQ (Got.Command.DataRetryLimit, Case.DataRetries) << Case.Name;
    // The antenna is in the bits from 14 up and changes from frame to frame, so it is masked off
    // here and checked separately below. LastAntenna starts at 0, which is no valid antenna, so
    // the first frame passes the comparison.
    EXPECT_EQ (Got.Command.RateWord & 0x3FFF, Case.Rate) << Case.Name;
    uint32_t  Antenna = Got.Command.RateWord >> 14;
    EXPECT_TRUE ((Antenna == 1) || (Antenna == 2)) << Case.Name;
    EXPECT_NE (Antenna, LastAntenna) << Case.Name << ": the antenna moves on";
    LastAntenna = Antenna;
    EXPECT_EQ (Got.Command.StationId, Mvm ()->AuxStationId) << Case.Name;
    EXPECT_EQ (Got.Command.Lifetime, 0xFFFFFFFFu) << Case.Name;
    EXPECT_EQ (Got.Command.Length, Frame.size ()) << Case.Name;
    EXPECT_EQ (Got.Frame, Frame) << Case.Name << ": the frame on the air";
  }
  EXPECT_TRUE (Pci->Violations ().empty ());
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (IwlRuntimeTest, TransmitSecurityStationsAndRefusals)
{
  Bind ();
  EnableQueueZero ();
  Advance (20);
  // The frame is passed by value and lives until the lambda returns, so its buffer stays valid
  // while time advances and the chip sends it. Without a station the frame goes out through the
  // auxiliary one.
  auto  Send = [&](Bytes Frame, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Station, uint32_t TxFlags = 0) {
    WIFI_TX_REQUEST_RECORD  Request = {};
    Request.Frame   = Frame.data ();
    Request.Length  = (UINT32)Frame.size ();
    Request.Key     = Key;
    Request.TxFlags = TxFlags;
    EFI_STATUS  Status = gIwlNicOps.Transmit (Device, Station, &Request);
    Advance (20);
    return Status;
  };

  // Security control per cipher.
  struct KeyCase {
    uint32_t  Cipher;
    uint8_t   KeyIndex;
    uint8_t   Control;
    // Where the key bytes start in the command's key field: at 0 for CCMP and at 3 for WEP. With
    // 99 the position is not checked.
    size_t    At;
  } Keys[] = {
    { WIFI_CIPHER_SUITE_TKIP,   0, 3,                      99 },
    { WIFI_CIPHER_SUITE_CCMP,   0, 2,                      0 },
    { WIFI_CIPHER_SUITE_WEP104, 3, (uint8_t)(8 | 1 | (2 << 6)), 3 },
    { WIFI_CIPHER_SUITE_WEP40,  2, (uint8_t)(1 | (1 << 6)),     3 },
    { 0x000FAC06,               0, 4,                      99 },
  };
  // For WEP the key number is in the top two bits of the control byte, as KeyIndex less one: index
  // 3 with a 13-byte key gives 8 | 1 | 0x80 = 0x89, and index 2 with a 5-byte key gives 0x41.
  for (const auto &Case : Keys) {
    WIFI_KEY_RECORD  Key = {};
    Key.Cipher    = Case.Cipher;
    Key.KeyIndex  = Case.KeyIndex;
    Key.KeyLength = (Case.Cipher == WIFI_CIPHER_SUITE_WEP40) ? 5 : 13;
    // Consecutive values, so that a byte's value shows its place. The 13-byte WEP key has its last
    // byte, 0x3C, at 3 + 12 = 15, the end of the 16-byte range tested.
    for (unsigned Byte = 0; Byte < 16; Byte++) {
      Key.Key[Byte] = (uint8_t)(0x30 + Byte);
    }
    ASSERT_EQ (Send (Mgmt (0xD0), &Key, nullptr), EFI_SUCCESS);
    const auto  &Got = Chip->Radio.Sent.back ().Command;
    EXPECT_EQ (Got.SecurityControl, Case.Control) << std::hex << Case.Cipher;
    if (Case.At < 16) {
      EXPECT_EQ (Got.Key[Case.At], 0x30) << std::hex << Case.Cipher;
      EXPECT_EQ (Got.Key[Case.At + Key.KeyLength - 1], 0x30 + Key.KeyLength - 1) << std::hex << Case.Cipher;
    }
  }

  // QoS data of a station: consecutive sequence numbers per TID, the
  // station's rate table; TID 9 and aggregated frames are refused.
  WIFI_STA_RECORD  Station = {};
  // The driver keeps its own data inside the station record. The station id there must be below
  // IWL_MVM_STATIONS; the limit itself is refused further down.
  IWL_MVM_STA_FROM (&Station)->StationId = 0;
  Bytes  Qos = DataFrame (0x0800, 40, 0x0288);
  Qos[24]    = 5;
  for (unsigned Round = 0; Round < 3; Round++) {
    ASSERT_EQ (Send (Qos, nullptr, &Station), EFI_SUCCESS) << Round;
    const auto  &Got = Chip->Radio.Sent.back ();
    EXPECT_EQ (Got.Command.Tid, 5) << Round;
    EXPECT_EQ (Got.Command.Flags & (0x10 | 0x2000), 0x10u) << Round;
    // The low 4 bits of the sequence control are the fragment number and the upper 12 the sequence
    // number, so the third frame carries 0x0020, which is number 2.
    uint16_t  Sequence = (uint16_t)(Got.Frame[22] | (Got.Frame[23] << 8));
    EXPECT_EQ (Sequence >> 4, Round) << Round << ": one number per frame";
    ASSERT_EQ (Got.Frame.size (), Qos.size ()) << Round;
    EXPECT_EQ (Got.Frame[24], 5) << Round << ": the QoS control on the air";
  }
  Qos[24] = 9;
  EXPECT_EQ (Send (Qos, nullptr, &Station), EFI_BUFFER_TOO_SMALL) << "TID 9";
  // Put back to a valid TID, so that aggregation is the only reason left for the next refusal.
  Qos[24] = 5;
  EXPECT_EQ (Send (Qos, nullptr, &Station, IWL_TX_INFO_AGGREGATED), EFI_BUFFER_TOO_SMALL) << "no aggregation";
  IWL_MVM_STA_FROM (&Station)->StationId = IWL_MVM_STATIONS;
  EXPECT_EQ (Send (DataFrame (), nullptr, &Station), EFI_BUFFER_TOO_SMALL) << "station 16";

  // A fragment with more to follow waits for the last one; both go out.
  Bytes  First = DataFrame ();
  // Bit 0x04 of the second frame control byte is More Fragments. Transmit accepts such a frame but
  // holds it back, so nothing is on the air until the next frame without the bit arrives.
  First[1] |= 0x04;
  size_t  Sent = Chip->Radio.Sent.size ();
  ASSERT_EQ (Send (First, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Chip->Radio.Sent.size (), Sent);
  ASSERT_EQ (Send (DataFrame (), nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ (Chip->Radio.Sent.size (), Sent + 2);
  // Both frames go out in the order they were handed over; the one with more to follow is marked
  // with 0x4000.
  EXPECT_EQ (Chip->Radio.Sent[Sent].Command.Flags, 0x8u | 0x4000);
  EXPECT_EQ (Chip->Radio.Sent[Sent + 1].Command.Flags, 0x8u);

  // A killed radio refuses; so does the off-channel queue.
  Mvm ()->Status |= IWL_MVM_STATUS_RADIO_KILLED;
  EXPECT_EQ (Send (Mgmt (0xB0), nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  // Cleared again, so that the next refusal is due to the queue and not to the radio.
  Mvm ()->Status &= ~IWL_MVM_STATUS_RADIO_KILLED;
  {
    Bytes                   Frame   = Mgmt (0xD0);
    WIFI_TX_REQUEST_RECORD  Request = {};
    Request.Frame      = Frame.data ();
    Request.Length     = (UINT32)Frame.size ();
    Request.Control[2] = IWL_TX_OFF_CHANNEL_QUEUE;
    EXPECT_EQ (gIwlNicOps.Transmit (Device, nullptr, &Request), EFI_BUFFER_TOO_SMALL) << "off-channel queue";
  }

  // Responses reclaim their entries; an answer for two frames is ignored.
  size_t  Mappings = Pci->Mappings ().size ();
  // DMA mappings show whether a frame's transmit entry is still held. An ignored response leaves
  // its entry mapped, and the next valid one releases everything up to its own frame, which brings
  // the count back to where it was.
  Chip->Firmware.TxResponseFrames = 2;
  ASSERT_EQ (Send (Mgmt (0xB0), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_GT (Pci->Mappings ().size (), Mappings) << "not reclaimed";
  Chip->Firmware.TxResponseFrames = 1;
  ASSERT_EQ (Send (Mgmt (0xB0), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Pci->Mappings ().size (), Mappings) << "the later response reclaims both";
  EXPECT_TRUE (Mvm ()->LastTxSuccess);
  // A status that reports failure clears LastTxSuccess, but the entry is reclaimed all the same,
  // so frames that were not delivered do not fill the queue.
  Chip->Firmware.TxResponseStatus = 0x83;
  ASSERT_EQ (Send (Mgmt (0xB0), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE (Mvm ()->LastTxSuccess);
  EXPECT_EQ (Pci->Mappings ().size (), Mappings);
  EXPECT_TRUE (Chip->Violations ().empty ());
}

}  // namespace
}  // namespace iwltest
