// The adapter with its own core start, HTT data path, radio and receive
// sorter, bound through the UNDI frame's driver binding against the chip
// model (boot loader, HTC, WMI and HTT firmware) behind the PCI controller
// stand-in, with the emulated air for scans.  Assertions are on what the
// firmware decoded, what reached the sorter and the station's queues, and
// what the controller and the boot services hold.
#include <algorithm>
#include <functional>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include <Protocol/WiFi2.h>

#include "AthChipFixture.h"
#include "WifiAirMedium.h"

namespace athtest {
namespace {

using Bytes = std::vector<uint8_t>;
using Op    = fwemu::FakePciController::Op;

// Serves as the transmitter in DataFrame and as the address of the 2.4 GHz access point in
// AthAirTest. Many tests also pass it as the destination, so a frame "to" it is not addressed to
// the adapter; use Mine () where the receiver's own address matters.
const std::array<uint8_t, 6>  kBssid  = { 0x0A, 0x0F, 0x0F, 0x00, 0x00, 0x06 };
const std::array<uint8_t, 6>  kBssid5 = { 0x0A, 0x1A, 0xB0, 0x00, 0x00, 0x24 };

// What the sorter handed the station (test callbacks).
struct Heard {
  // Held by value: TestReceiveData copies the bytes out during the callback, so a comparison made
  // later does not depend on what the driver has since done with its receive page.
  Bytes                  Frame;
  WIFI_RX_STATUS_RECORD  Status;
};
// The callbacks are plain C functions, so they exchange data with the tests through these globals.
// SetUp resets all four; a test that loops over several controllers clears gHeard itself.
std::vector<Heard>  gHeard;
UINT32              gDataAnswer  = 0;     ///< ReceiveDataFrame's answer (0: drop)
// The sorter drops a beacon when this is -1 and queues it when it is 0, as
// FramesAreSortedQueuedAndDequeued shows. The same answer serves both beacon slots of
// gTestCallbacks.
INT8                gBeaconAnswer = 0;
// Counts past the 64 frames gHeard keeps, so the bulk tests with 5,000 and 10,000 frames can check
// that none was lost without storing them.
size_t              gDataFrames  = 0;

UINT32 EFIAPI
TestReceiveData (WIFI_NIC_HANDLE, UINT8 *Frame, UINT32 Length, WIFI_RX_STATUS_RECORD *Status)
{
  // Counted before the size check below, so the total stays right once gHeard has stopped growing.
  gDataFrames++;
  if (gHeard.size () < 64) {
    WIFI_RX_STATUS_RECORD  None = {};
    // A null status is stored as an all-zero record, which keeps gHeard[n].Status readable for
    // frames that came without one.
    gHeard.push_back ({ Bytes (Frame, Frame + Length), (Status != nullptr) ? *Status : None });
  }
  // UINT32_MAX is a marker for "answer with this frame's own length". It cannot be meant as a
  // length here, since the sorter would cut such an answer to 2352 anyway.
  return (gDataAnswer == UINT32_MAX) ? Length : gDataAnswer;
}

INT8 EFIAPI TestBeacon (WIFI_NIC_HANDLE, UINT8 *) { return gBeaconAnswer; }

// The first three members are named here; the remaining ones, ScanCompleted among them, are
// zero-initialised. A test that needs another callback works on its own copy, as the scan test
// does.
WIFI_NIC_CALLBACKS  gTestCallbacks = { TestReceiveData, TestBeacon, TestBeacon };

/// A QoS data frame from the access point to the station.
Bytes
DataFrame (const std::array<uint8_t, 6> &To, size_t Body, uint8_t Seed, uint16_t Ethertype = 0x0800)
{
  // Frame control 0x88 is QoS data and 0x02 sets From-DS, so address 1 is the destination, address
  // 2 the BSSID and address 3 the source. The result is 24 + 2 + 8 = 34 header bytes followed by
  // Body bytes. Offsets used by the tests follow from this: the Ethertype is at 32 and the first
  // body byte, equal to Seed, at 34.
  Bytes  F = { 0x88, 0x02, 0, 0 };
  F.insert (F.end (), To.begin (), To.end ());
  F.insert (F.end (), kBssid.begin (), kBssid.end ());
  Bytes  Source = { 0x02, 0x11, 0x22, 0x33, 0x44, Seed };
  F.insert (F.end (), Source.begin (), Source.end ());
  // Sequence control, little-endian 0x0010: sequence number 1 and fragment 0. It is the same in
  // each frame built here, so frames differ in source address, body and length but not in sequence
  // number.
  F.push_back (0x10);
  F.push_back (0x00);
  F.push_back (0x00);    // QoS control
  F.push_back (0x00);
  // The Ethertype goes in big-endian, as on the wire. The sorter tests depend on that: 0x888E
  // sends a frame to the EAPOL queue, while the default 0x0800 sends it to the data queue.
  Bytes  Snap = { 0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(Ethertype >> 8), (uint8_t)Ethertype };
  F.insert (F.end (), Snap.begin (), Snap.end ());
  for (size_t Index = 0; Index < Body; Index++) {
    F.push_back ((uint8_t)(Seed + Index));
  }
  return F;
}

/// The same frame with four addresses (both DS bits, address 4 behind the
/// sequence control), with or without its QoS control.
Bytes
FourAddress (const Bytes &Frame, bool Qos)
{
  Bytes  F = Frame;
  F[1] |= 0x03;
  Bytes  Address4 = { 0x02, 0x44, 0x44, 0x44, 0x44, 0x04 };
  // Address 4 belongs directly behind the 24-byte base header, which moves the QoS control from
  // offset 24 to 30. The header is then 32 bytes with QoS and 30 without.
  F.insert (F.begin () + 24, Address4.begin (), Address4.end ());
  if (!Qos) {
    // The QoS subtype bit and the two QoS control bytes have to go together. With just one of them
    // removed, a receiver would place the SNAP header two bytes off.
    F[0] &= 0x7F;
    F.erase (F.begin () + 30, F.begin () + 32);
  }
  return F;
}

class AthDataPathTest : public AthChipTest {
protected:
  void SetUp () override
  {
    // The base fixture creates the emulated controller and chip, so it has to run before Holdings
    // () is sampled; Before then describes the state a later unbind is measured against.
    AthChipTest::SetUp ();
    gHeard.clear ();
    gDataAnswer   = 0;
    gBeaconAnswer = 0;
    gDataFrames   = 0;
    Before        = Holdings ();
  }

  void Bind ()
  {
    // The fatal assertions leave this helper and not the calling test. Adapter and Device stay as
    // they were when the start fails, so later lines of a test rely on the start having succeeded.
    ASSERT_EQ (Start (), EFI_SUCCESS);
    ASSERT_NE (gAth10kAdapter, nullptr);
    // Both pointers are borrowed from the driver's globals and refer to the current bind. They are
    // stale after Unbind (), and a test that binds again has to come through here to refresh them.
    Adapter = gAth10kAdapter;
    Device  = gAth10kDevice;
  }

  /// The sorter's frames go to the test's callbacks from now on.
  void Listen () { Device->RxQueues->Callbacks = &gTestCallbacks; }

  // The driver's work in these tests is driven by its timer on emulated time: what was sent or
  // delivered shows its effect after time has been advanced, so checks follow a call to this.
  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  /// What the boot services held before the bind, with the memory
  /// services that stay from the first start on.
  void ExpectHoldingsAsBeforeTheBind (const char *What)
  {
    // Pool and page counts must match exactly. One protocol more is expected, because the memory
    // protocol installed by the first start stays behind after the stop, and the last check
    // confirms that this is the extra one.
    Held  Now = Holdings ();
    EXPECT_EQ (Now.Pool, Before.Pool) << What;
    EXPECT_EQ (Now.Pages, Before.Pages) << What;
    EXPECT_EQ (Now.Protocols, Before.Protocols + 1) << What;
    EXPECT_TRUE (HasMemoryProtocol ()) << What;
  }

  ATH10K_HTT_RECORD &Htt () { return Adapter->Htt; }

  std::array<uint8_t, 6> Mine () const
  {
    // Reads the address from the adapter record, so it needs a completed Bind (). Frames built
    // with it are addressed to the station, unlike those sent to kBssid.
    std::array<uint8_t, 6>  Mac;
    std::memcpy (Mac.data (), Adapter->MacAddress, 6);
    return Mac;
  }

  /// A transmit request as the station builds it.
  INT32 Send (const Bytes &Frame, UINT32 Mode = ATH10K_TX_MODE_NATIVE_WIFI)
  {
    ATH10K_BUFFER_RECORD  Request = {};
    // The request points into this local copy, which is destroyed on return. The driver therefore
    // has to take the bytes over during the call, and the checks of what the target received, made
    // after time has passed, would expose one that kept the pointer.
    Bytes                 Copy    = Frame;
    Request.Head   = Copy.data ();
    Request.Data   = Copy.data ();
    Request.Length = (UINT32)Copy.size ();
    Request.Tid    = 3;
    // The protected flag is derived from bit 0x40 of the second frame-control byte, so a test asks
    // for a protected transmit by setting that bit in the frame itself.
    Request.IsProtected = (UINT8)((Frame[1] & 0x40) != 0);
    // Returns the driver's own result: 0 when the frame was accepted, a negative number such as
    // -55 when it was refused.
    return ath10k_htt_tx (Adapter, Mode, &Request);
  }

  const fwemu::AthChip::WmiCommand *LastCommand (uint32_t Id)
  {
    const fwemu::AthChip::WmiCommand  *Found = nullptr;
    // The loop does not stop at a match, so the newest command with this id wins. The result is
    // null when none was sent, hence the ASSERT_NE at the callers that use it right after a start
    // or scan.
    for (const auto &Command : Chip->WmiCommands ()) {
      if (Command.Id == Id) {
        Found = &Command;
      }
    }
    return Found;
  }

  size_t Commands (uint32_t Id)
  {
    // A total since the chip was created, not since the last call. Tests that repeat an operation
    // take the count beforehand and compare the difference.
    size_t  Count = 0;
    for (const auto &Command : Chip->WmiCommands ()) {
      Count += (Command.Id == Id) ? 1 : 0;
    }
    return Count;
  }

  Held                   Before {};
  ATH10K_ADAPTER_RECORD  *Adapter = nullptr;
  UNDI_DEVICE_RECORD     *Device  = nullptr;
};

// ===========================================================================
// Core start, radio and bands
// ===========================================================================

TEST_F (AthDataPathTest, ABindStartsTheChipCompletely)
{
  Bind ();
  EXPECT_TRUE (Chip->FirmwareRunning ()) << "boot loader done";
  // A non-negative endpoint means the service was connected. Both are required before the later
  // checks make sense, since the init command and the HTT version request travel over them.
  EXPECT_GE (Chip->EndpointOf (0x300), 0);
  EXPECT_GE (Chip->EndpointOf (0x100), 0);
  EXPECT_TRUE (Chip->HtcSetupComplete);
  EXPECT_EQ (Commands (0x0001), 1u) << "init";
  EXPECT_EQ (Chip->HttVersionRequests, 1u);
  ASSERT_TRUE (Chip->HttConfigured);
  // The ring is filled with 1,023 buffers, and the index handed to the firmware has to agree with
  // the number actually posted. The receive tests come back to 1023 as the proof that each
  // consumed buffer was replaced.
  EXPECT_EQ (Chip->HttRing.InitialIndex, 1023u);
  EXPECT_EQ (Chip->HttPostedBuffers (), 1023u);
  EXPECT_EQ (Htt ().InOrder, 1) << "the firmware offers service 65 (host bit 37)";
  EXPECT_NE (gAth10kCeTimer, nullptr);
  // A set bit marks a free virtual-device id, so 0xFF means that all eight are free after a bind.
  // Joining clears bit 0, which JoinLeaveAndTheirRefusals checks.
  EXPECT_EQ (Adapter->FreeVdevMap, 0xFFu);

  // Bands, channels and rates, into the caller's own records.
  WIFI_BAND_RECORD  Band24 = {}, Band5 = {}, Band60 = {};
  WIFI_PHY_RECORD   Phy    = {};
  WIFI_HW_RECORD    Hw     = {};
  // The caller supplies the three band records, and GetHardwareInfo has to fill those in place.
  // Replacing the pointers with the driver's own would still give right counts, which is why the
  // addresses are compared as well.
  Phy.Bands[WIFI_BAND_2GHZ]  = &Band24;
  Phy.Bands[WIFI_BAND_5GHZ]  = &Band5;
  Phy.Bands[WIFI_BAND_60GHZ] = &Band60;
  Hw.Phy                    = &Phy;
  ASSERT_EQ (Device->Ops->GetHardwareInfo (Device, &Hw), EFI_SUCCESS);
  EXPECT_EQ (Hw.Phy, &Phy);
  EXPECT_EQ (Phy.Bands[WIFI_BAND_2GHZ], &Band24);
  EXPECT_EQ (Phy.Bands[WIFI_BAND_5GHZ], &Band5);
  EXPECT_EQ (Band24.ChannelCount, 14);
  EXPECT_EQ (Band5.ChannelCount, 25);
  // Twelve rates on 2.4 GHz against eight on 5 GHz: the four low-rate CCK entries exist on 2.4 GHz
  // alone. The 5 GHz list therefore starts at 60, which is 6 Mbit/s in units of 100 kbit/s.
  EXPECT_EQ (Band24.BitrateCount, 12);
  EXPECT_EQ (Band5.BitrateCount, 8);
  EXPECT_EQ (Band24.Channels[13].CenterFrequency, 2484);
  EXPECT_EQ (Band5.Channels[24].CenterFrequency, 5825);
  EXPECT_EQ (Band5.Bitrates[0].Bitrate, 60);
  EXPECT_EQ (Device->Ops->GetChannelCount (Device), 39u);

  // The radio start's channel list.
  const auto  *List = LastCommand (0x3003);
  ASSERT_NE (List, nullptr);
  EXPECT_EQ (List->Tlvs[0].Word (0), 39u);
  const Bytes  &Array = List->Tlvs[1].Value;
  // One entry of 28 bytes per channel, 39 * 28 = 1092 bytes in all. The loop skips the first 4
  // bytes of each entry, so entry 2 is read from offset 2 * 28 + 4 = 60.
  ASSERT_EQ (Array.size (), 39u * 28);
  for (size_t Index = 0; Index < 39; Index++) {
    const uint8_t  *Channel   = &Array[Index * 28 + 4];
    // Two little-endian bytes are enough for the highest frequency, 5825 MHz. The expected power
    // is chosen by the band it falls in: 40 below 5000 MHz, 60 from there on.
    uint32_t        Frequency = Channel[0] | (Channel[1] << 8);
    uint8_t         Power     = (Frequency < 5000) ? 40 : 60;
    EXPECT_EQ (Channel[17], Power) << Frequency;
    EXPECT_EQ (Channel[18], Power) << Frequency;
  }
  EXPECT_EQ (Ath10kRadioStart (Adapter), -22) << "a second radio start";
  EXPECT_TRUE (Pci->Violations ().empty ());
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (AthDataPathTest, BandCapabilitiesComeFromTheFirmwareWords)
{
  // HT bit 0 decides whether HT exists at all: with it clear, capability and rate masks are 0.
  // Each chain adds one 0xFF rate mask and one supported 2-bit pair in the VHT map, so one chain
  // gives 0xFFFE and two give 0xFFFA. Empty VHT fields are filled in: 0x00101000 gains 0x6000 (3
  // in bits 13-15) and 0x00080800 gains 0x10000 (1 in bits 16-18). The first word has both values
  // already and passes unchanged.
  struct {
    uint32_t  Ht, Vht, Chains;
    uint16_t  HtCap;
    uint8_t   Mask0, Mask1;
    uint32_t  VhtCap;
    uint16_t  McsMap;
  } Cases[] = {
    { 0x0000005B, 0x339979B2, 1, 0x18B3, 0xFF, 0x00, 0x339979B2, 0xFFFE },
    { 0x00000001, 0x00000000, 2, 0x1002, 0xFF, 0xFF, 0x00000000, 0xFFFA },
    { 0x00000881, 0x00101000, 2, 0x8042 | 0x1002, 0xFF, 0xFF, 0x00107000, 0xFFFA },
    { 0x00000000, 0x00080800, 1, 0x0000, 0x00, 0x00, 0x00090800, 0xFFFE },
  };
  Bind ();
  for (const auto &Case : Cases) {
    Adapter->ServiceReady.HtCapability  = Case.Ht;
    Adapter->ServiceReady.VhtCapability = Case.Vht;
    Adapter->ServiceReady.NumRfChains   = Case.Chains;
    // Turns a chain count into a mask with that many low bits: 1 gives 0x1, 2 gives 0x3. Receive
    // and transmit get the same mask, which is why both MCS maps are expected to be equal.
    Adapter->ServiceReady.RxChainMask   = (1u << Case.Chains) - 1;
    Adapter->ServiceReady.TxChainMask   = (1u << Case.Chains) - 1;
    // Runs again over the bands left by the previous case, so it has to overwrite and not
    // accumulate. The last case shows this: its HT fields must return to 0 after two cases that
    // had set them.
    Ath10kMacSetBandCaps (Adapter);
    for (UINT32 Band : { WIFI_BAND_2GHZ, WIFI_BAND_5GHZ }) {
      // Both bands are read from the adapter's own hardware record and are expected to carry
      // identical capabilities, since they are derived from the same firmware words.
      const WIFI_BAND_RECORD  *B = Adapter->Hw->Phy->Bands[Band];
      EXPECT_EQ (B->HtCap.Cap, Case.HtCap) << std::hex << Case.Ht;
      EXPECT_EQ (B->HtCap.HtSupported, (Case.Ht & 1) != 0);
      EXPECT_EQ (B->HtCap.Mcs.RxMask[0], Case.Mask0);
      EXPECT_EQ (B->HtCap.Mcs.RxMask[1], Case.Mask1);
      EXPECT_EQ (B->VhtCap.Cap, Case.VhtCap) << std::hex << Case.Vht;
      EXPECT_EQ (B->VhtCap.VhtMcs.RxMcsMap, Case.McsMap);
      EXPECT_EQ (B->VhtCap.VhtMcs.TxMcsMap, Case.McsMap);
    }
  }
}

// The copy-engine timer refused by the boot services: CreateEvent or
// SetTimer of the TPL_NOTIFY timer fails with a status of the test's.
EFI_CREATE_EVENT  gRealCreateEvent;
EFI_SET_TIMER     gRealSetTimer;
EFI_EVENT         gNotifyTimer;
EFI_STATUS        gCreateEventFails;
EFI_STATUS        gSetTimerFails;

EFI_STATUS EFIAPI
RefusingCreateEvent (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event)
{
  // Other events, and timers at another TPL, pass through untouched, so the start runs normally up
  // to the one timer under test.
  if (((Type & EVT_TIMER) != 0) && (Tpl == TPL_NOTIFY)) {
    if (gCreateEventFails != EFI_SUCCESS) {
      return gCreateEventFails;
    }
    EFI_STATUS  Status = gRealCreateEvent (Type, Tpl, Notify, Context, Event);
    gNotifyTimer       = *Event;
    return Status;
  }
  return gRealCreateEvent (Type, Tpl, Notify, Context, Event);
}

EFI_STATUS EFIAPI
RefusingSetTimer (EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 Time)
{
  // Refuses the periodic arming and nothing else. A cancel of the same event is forwarded, so the
  // driver's cleanup can still work on the timer.
  if ((Event == gNotifyTimer) && (Type == TimerPeriodic) && (gSetTimerFails != EFI_SUCCESS)) {
    return gSetTimerFails;
  }
  return gRealSetTimer (Event, Type, Time);
}

TEST_F (AthDataPathTest, CoreStartFailuresLeaveNothing)
{
  // The memory services come with the first start and stay; everything
  // else a failed start took must be back.
  Bind ();
  // The number of mappings a complete start makes, taken before the unbind. The loop at the end
  // counts back from it to place a failure near the end of a start.
  uint64_t  Maps = Pci->MapCalls;
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  // The page pools survive the unbind. They are emptied before the baseline is taken and again in
  // Check; otherwise pooled pages would look like something the failed start had kept.
  FreeAllMemPagePools ();
  const Held  Baseline = Holdings ();
  auto        Check    = [&] (const std::string &What) {
    ExpectControllerReleased (What.c_str ());
    FreeAllMemPagePools ();
    EXPECT_EQ (Holdings (), Baseline) << What;
  };

  // Emulated time each failing start took, by case name. Two of the entries are subtracted after
  // the loop to isolate the length of one wait from the rest of the start.
  std::map<std::string, uint64_t>  Took;
  struct {
    const char                              *Name;
    std::function<void (fwemu::AthChip &)>  Set;
    EFI_STATUS                              Status;
  } Cases[] = {
    { "service ready missing", [] (fwemu::AthChip &C) { C.AutoServiceReady = false; }, ATH10K_STATUS (-60) },
    { "ready missing", [] (fwemu::AthChip &C) { C.AutoReady = false; }, ATH10K_STATUS (-60) },
    { "ABI mismatch", [] (fwemu::AthChip &C) { C.ServiceReady.Abi[0] = 0x02000000; }, ATH10K_STATUS (-60) },
    { "HTT major 1", [] (fwemu::AthChip &C) { C.HttMajor = 1; }, ATH10K_STATUS (-524) },
    { "HTT version unanswered", [] (fwemu::AthChip &C) { C.HttAnswersVersion = false; }, ATH10K_STATUS (-60) },
  };
  for (const auto &Case : Cases) {
    // A case may change the service-ready profile, as the ABI one does, so it is saved here and
    // put back after Check. The other four switches are reset to their working values too, which
    // keeps the cases independent.
    fwemu::AthChip::ServiceReadyProfile  Profile = Chip->ServiceReady;
    Case.Set (*Chip);
    uint64_t  Started = fw::Dxe ().NowNs ();
    EXPECT_EQ (Start (), Case.Status) << Case.Name;
    // Read before Check runs, so the figure covers the start and its own cleanup but not the
    // test's later work.
    Took[Case.Name] = fw::Dxe ().NowNs () - Started;
    if (std::string (Case.Name) == "service ready missing") {
      EXPECT_GE (fw::Dxe ().NowNs () - Started, 100 * fw::kNsPerMs);
      EXPECT_EQ (Commands (0x0001), 0u) << "no init without service ready";
    }
    Check (Case.Name);
    Chip->ServiceReady      = Profile;
    Chip->AutoServiceReady  = true;
    Chip->AutoReady         = true;
    Chip->HttMajor          = 3;
    Chip->HttAnswersVersion = true;
  }
  // The service-ready wait ends after its 100 polls of 1 ms: 100 ms less
  // than the ready wait's 200 on the same road (which has the service
  // ready's tick and the init in between).
  uint64_t  Shorter = Took["ready missing"] - Took["service ready missing"];
  // The ready wait lasts 200 ms and the service-ready wait 100 ms, so the difference is about 100
  // ms. The window of 90 to 125 ms leaves room for the extra tick and the init while still failing
  // if either wait changes its length.
  EXPECT_GE (Shorter, 90 * fw::kNsPerMs);
  EXPECT_LE (Shorter, 125 * fw::kNsPerMs);

  // The copy-engine timer refused: the start fails with the boot
  // service's own status, whole.
  gRealCreateEvent = gBS->CreateEvent;
  // Both originals are saved before either entry is replaced, and the entries are restored right
  // after the loop. The mapping loop below needs the genuine services again.
  gRealSetTimer    = gBS->SetTimer;
  gBS->CreateEvent = RefusingCreateEvent;
  gBS->SetTimer    = RefusingSetTimer;
  for (int Which : { 0, 1 }) {
    // Cleared for each pass, so that an event left from the previous start cannot be taken for the
    // new timer. In pass 0 no event is created at all; in pass 1 it is created but never armed, so
    // the failed start has to clean up a timer that exists without running.
    gNotifyTimer      = nullptr;
    gCreateEventFails = (Which == 0) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    gSetTimerFails    = (Which == 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    EXPECT_EQ (Start (), (Which == 0) ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER) << Which;
    Check ((Which == 0) ? "CreateEvent refused" : "SetTimer refused");
  }
  gBS->CreateEvent = gRealCreateEvent;
  gBS->SetTimer    = gRealSetTimer;

  // A DMA mapping failing late in the start: the radio start's commands,
  // the ring configuration, the version request, the initial fill.  Some
  // are not fatal (their results are not used); the others leave nothing.
  unsigned  Failed = 0;
  for (uint64_t Back : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 500, 1030, 1031, 1032, 1033, 1034, 1040 }) {
    // Back 0 fails the last mapping of a complete start, Back 1034 the one 1,034 before it. The
    // values cluster at the two ends, with 500 as a sample from the middle, because the 1,023
    // receive buffers make up the bulk of the mappings.
    uint64_t  Nth = Maps - Back;
    Pci->FailNth (Op::Map, Nth);
    EFI_STATUS  Status = Start ();
    // Disarmed before the result is examined, so that a failure which was not reached cannot
    // strike during the cleanup or in the next round.
    Pci->FailNth (Op::Map, 0);
    if (EFI_ERROR (Status)) {
      Failed++;
      Check ("map " + std::to_string (Nth) + " of " + std::to_string (Maps));
    } else {
      // A start that survived the failed mapping still has to stop completely, with one mapping
      // less than usual. Both outcomes end in the same comparison with the baseline.
      ASSERT_EQ (Unbind (), EFI_SUCCESS);
      Check ("unbind after map " + std::to_string (Nth));
    }
    Pci->ClearViolations ();
  }
  // Without a minimum, the loop would also pass if each failure were swallowed and no error path
  // had run.
  EXPECT_GE (Failed, 8u);
}

TEST_F (AthDataPathTest, ATickWithoutACauseTouchesNoEngine)
{
  Bind ();
  Advance (100);                                   // the start's last messages are serviced
  // The four counters are sampled once the start has gone quiet; anything still in flight would
  // raise them for a good reason and hide the point of the test.
  uint64_t  Cause    = Chip->Reads (ATH10K_REG_INTR_CAUSE);
  uint64_t  Enable   = Chip->Writes (ATH10K_REG_INTR_ENABLE);
  uint64_t  Wrapper  = Chip->Reads (ATH10K_REG_CE_WRAPPER);
  // The address is the copy-engine base, plus two strides to reach engine 2, plus the offset of
  // its destination read index. It stands for the per-engine registers an idle tick must leave
  // alone.
  uint64_t  Index    = Chip->Reads (ATH10K_CE_BASE + 2 * ATH10K_CE_STRIDE + ATH10K_CE_DR_READ_INDEX);
  Advance (100);
  // Proves that the timer kept running: at least nine reads of the cause register in 100 ms, about
  // one per 10 ms with one allowed for phase. The three equalities below would be meaningless if
  // no tick had occurred.
  EXPECT_GE (Chip->Reads (ATH10K_REG_INTR_CAUSE), Cause + 9);
  EXPECT_EQ (Chip->Writes (ATH10K_REG_INTR_ENABLE), Enable);
  EXPECT_EQ (Chip->Reads (ATH10K_REG_CE_WRAPPER), Wrapper);
  EXPECT_EQ (Chip->Reads (ATH10K_CE_BASE + 2 * ATH10K_CE_STRIDE + ATH10K_CE_DR_READ_INDEX), Index);
}

// ===========================================================================
// HTT transmit
// ===========================================================================

TEST_F (AthDataPathTest, PendingFramesAreBoundedByIdsAndCompletedByTheTarget)
{
  Bind ();
  // With 0 the chip sends no transmit completions, so ids and mappings stay taken and the limit of
  // 512 pending frames can be reached.
  Chip->HttCompletion = 0;
  size_t  Mapped = Pci->Mappings ().size ();
  Bytes   Frame  = DataFrame (kBssid, 30, 1);
  for (int Index = 0; Index < 512; Index++) {
    ASSERT_EQ (Send (Frame), 0) << Index;
    Advance (0);
    if ((Index % 32) == 31) {
      // A pause after every 32 frames lets the timer retire sent descriptors. Otherwise the loop
      // could run into the copy engine's limit before the limit on pending frames that is being
      // tested.
      Advance (10);                                 // the copy engine's ring drains
    }
  }
  EXPECT_EQ (Send (Frame), -55) << "the 513th frame";
  EXPECT_EQ (Htt ().Pending, 512u);
  Advance (20);
  ASSERT_EQ (Chip->HttTransmitted ().size (), 512u);
  // Ids are handed out in blocks of 32 with a gap of 32 after each. Frame n gets n + 32 * (n /
  // 32): frame 32 gets 64, and frame 511 gets 511 + 32 * 15 = 991.
  EXPECT_EQ (Chip->HttTransmitted ()[32].MsduId, 64u) << "ids 0-31, 64-95, ...";
  EXPECT_EQ (Chip->HttTransmitted ()[511].MsduId, 991u);

  // Completions: a list naming 3 ids with a count of 200 completes those 3.
  Chip->SendHtt ({ 7, 0, 200, 0, 0, 0, 1, 0, 64, 0 });
  // The previous message claims 200 ids but has room for 0, 1 and 64, so the count must be bounded
  // by the message length. This second kind names id 2 on its own. Together they complete four
  // frames: 512 - 4 = 508.
  Chip->SendHtt ({ 14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0 });
  Advance (20);
  EXPECT_EQ (Htt ().Pending, 508u);
  EXPECT_EQ (Htt ().PendingTable[0], nullptr);
  // Id 3 was named by neither message, so its entry must survive. A driver that trusted the count
  // of 200 and read on would have released more than the ids given.
  EXPECT_NE (Htt ().PendingTable[3], nullptr);
  EXPECT_EQ (Pci->Mappings ().size (), Mapped + 2 * 508) << "two mappings per pending frame";
  // Stops with 508 frames the target never completed. Their buffers and 1,016 mappings have to be
  // released by the stop itself, since no completion will come for them.
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  ExpectControllerReleased ("unbind with 508 frames pending");
  ExpectHoldingsAsBeforeTheBind ("unbind with 508 frames pending");
}

TEST_F (AthDataPathTest, TheTargetDecodesEachFrameAndItsPrefetch)
{
  Bind ();
  size_t  Mapped = Pci->Mappings ().size ();
  // The prefetch length is the frame length rounded up to a multiple of 4 and capped at 52: 30
  // gives 32, 24 stays 24, 49 and 50 give 52, and so does 1500. The mode does not affect it.
  struct {
    size_t    Length;
    UINT32    Mode;
    uint32_t  Prefetch;
  } Cases[] = { { 30, 1, 32 }, { 24, 3, 24 }, { 50, 1, 52 }, { 1500, 1, 52 }, { 49, 3, 52 } };
  for (const auto &Case : Cases) {
    Bytes  Frame = DataFrame (kBssid, 0, (uint8_t)Case.Length);
    // DataFrame with an empty body is 34 bytes, so this cuts the 24- and 30-byte cases short and
    // pads the longer ones with 0xA5. The frame contents do not matter here as long as they arrive
    // unchanged.
    Frame.resize (Case.Length, 0xA5);
    ASSERT_EQ (Send (Frame, Case.Mode), 0);
    Advance (20);
    ASSERT_FALSE (Chip->HttTransmitted ().empty ());
    const auto  &Tx = Chip->HttTransmitted ().back ();
    EXPECT_EQ (Tx.Frame, Frame) << Case.Length;
    EXPECT_EQ (Tx.Mode, Case.Mode);
    EXPECT_EQ (Tx.PrefetchLength, Case.Prefetch) << Case.Length;
    EXPECT_EQ (Tx.Tid, 3);
    EXPECT_EQ (Tx.PeerId, 0xFFFF);
    EXPECT_EQ (Tx.Flags & 0x05, 0x05) << "not protected, not mode 2";
  }
  EXPECT_EQ (Htt ().Pending, 0u);
  EXPECT_EQ (Pci->Mappings ().size (), Mapped) << "each completion unmapped both mappings";
  // Selects the other completion message the pending-frames test sends by hand, to show that it
  // also releases the id and both mappings.
  Chip->HttCompletion = 14;
  ASSERT_EQ (Send (DataFrame (kBssid, 10, 9)), 0);
  Advance (20);
  EXPECT_EQ (Htt ().Pending, 0u);
  EXPECT_EQ (Pci->Mappings ().size (), Mapped);
  EXPECT_TRUE (Pci->Violations ().empty ());
}

TEST_F (AthDataPathTest, TransmitThroughTheNicOperationReachesTheTarget)
{
  Bind ();
  // The QoS control lies behind the third address, or behind the fourth
  // (byte 30) when both DS bits are set; the destination is address 3
  // with To-DS.
  struct {
    // The first two bytes select the frame kind. Management frames get mode 3 and TID 17. QoS data
    // to a unicast address takes its TID from the QoS control, while group addresses, plain data
    // and QoS null get 16 whatever that field says.
    const char  *Name;
    uint8_t     Fc0;
    uint8_t     Fc1;
    uint8_t     FirstByteOfDestination;
    uint8_t     QosControl;
    uint8_t     Mode;
    uint8_t     Tid;
  } Cases[] = {
    { "management", 0xD0, 0, 0x0A, 0, 3, 17 },
    { "QoS data to a unicast address", 0x88, 0, 0x0A, 5, 1, 5 },
    { "QoS data to a group address", 0x88, 0, 0x01, 5, 1, 16 },
    { "data", 0x08, 0, 0x0A, 0, 1, 16 },
    { "QoS null", 0xC8, 0, 0x0A, 6, 1, 16 },
    { "QoS data with four addresses", 0x88, 0x03, 0x0A, 4, 1, 4 },
    { "QoS data with four addresses to a group address", 0x88, 0x03, 0x01, 4, 1, 16 },
  };
  WIFI_STA_RECORD  Station = {};
  for (const auto &Case : Cases) {
    bool   Four = (Case.Fc1 & 0x03) == 0x03;
    Bytes  Frame (60);
    for (size_t Index = 0; Index < Frame.size (); Index++) {
      // Filled with 0x40 plus the offset, so a byte taken from the wrong place shows up by its
      // value. It also makes the removal of the QoS control visible as a jump in the sequence.
      Frame[Index] = (uint8_t)(0x40 + Index);        // every byte tells where it came from
    }
    Frame[0]  = Case.Fc0;
    Frame[1]  = Case.Fc1;
    // With both DS bits set the destination is address 3 at offset 16, otherwise it is address 1
    // at offset 4. Its first byte decides the group case: 0x01 has the group bit set, 0x0A does
    // not.
    Frame[Four ? 16 : 4] = Case.FirstByteOfDestination;
    Frame[Four ? 30 : 24] = Case.QosControl;
    // Frame keeps the original for building Expected below. Comparing against the buffer given to
    // the driver would prove nothing, because that one is modified.
    Bytes                   Sent    = Frame;        // the request's frame changes in place
    WIFI_TX_REQUEST_RECORD  Request = {};
    Request.FrameHead = Sent.data ();
    Request.Frame     = Sent.data ();
    Request.Length    = (UINT32)Sent.size ();
    ASSERT_EQ (Device->Ops->Transmit (Device, &Station, &Request), EFI_SUCCESS) << Case.Name;
    Advance (20);
    ASSERT_FALSE (Chip->HttTransmitted ().empty ());
    const auto  &Tx = Chip->HttTransmitted ().back ();
    EXPECT_EQ (Tx.Mode, Case.Mode) << Case.Name;
    EXPECT_EQ (Tx.Tid, Case.Tid) << Case.Name;
    // QoS frames go without their QoS subtype bit and without the QoS
    // control field behind the addresses: a well-formed non-QoS frame.
    Bytes  Expected = Frame;
    // The mask keeps the two type bits and the QoS subtype bit, so 0x88 and 0xC8 match while
    // management (0xD0) and plain data (0x08) do not. A match loses two bytes: 60 become 58, cut
    // at 24, or at 30 with four addresses.
    if ((Case.Fc0 & 0x8C) == 0x88) {
      Expected[0] &= 0x7F;
      Expected.erase (Expected.begin () + (Four ? 30 : 24), Expected.begin () + (Four ? 32 : 26));
    }
    EXPECT_EQ (Tx.Frame, Expected) << Case.Name;
  }
  EXPECT_EQ (Htt ().Pending, 0u);
}

TEST_F (AthDataPathTest, ProtectedActionFramesGoWithTheirOwnLength)
{
  Bind ();
  // Two management subtypes, both with the protected bit set below. They must reach the target as
  // the 40 bytes given, with nothing added or taken off for the protection.
  for (uint8_t Subtype : { 0xD0, 0xA0 }) {
    Bytes  Frame (40, 0x5A);
    Frame[0] = Subtype;
    Frame[1] = 0x40;
    ASSERT_EQ (Send (Frame, ATH10K_TX_MODE_MGMT), 0);
    Advance (20);
    EXPECT_EQ (Chip->HttTransmitted ().back ().Frame, Frame);
    // The flag is expected clear for a protected frame; TheTargetDecodesEachFrameAndItsPrefetch
    // expects the same bit set for unprotected ones.
    EXPECT_EQ (Chip->HttTransmitted ().back ().Flags & 0x04, 0) << "protected";
  }
}

TEST_F (AthDataPathTest, EthernetConversionTakesTheAddressesByDirection)
{
  Bind ();
  // The offsets follow the DS bits. With neither set, destination and source are addresses 1 and 2
  // (4, 10). With To-DS the destination moves to address 3 (16), and with From-DS the source does.
  struct {
    uint8_t  Flags;
    uint8_t  DestinationAt, SourceAt;
  } Cases[] = { { 0x00, 4, 10 }, { 0x01, 16, 10 }, { 0x02, 4, 16 } };
  for (const auto &Case : Cases) {
    Bytes  Frame = DataFrame (kBssid, 20, 7, 0x888E);
    Frame[0]     = 0x08;                             // plain data, no QoS
    Frame.erase (Frame.begin () + 24, Frame.begin () + 26);
    Frame[1]     = Case.Flags;
    for (size_t Index = 4; Index < 24; Index++) {
      // Each address byte holds its own offset, so the comparison below tells exactly which
      // address field was copied.
      Frame[Index] = (uint8_t)Index;
    }
    // The conversion works in place on Buffer, so it gets a page of its own while Frame stays as
    // the reference. The checks read through Buffer.Data afterwards, because the start of the
    // frame may have moved.
    Bytes                 Page (4096, 0);
    std::copy (Frame.begin (), Frame.end (), Page.begin ());
    ATH10K_BUFFER_RECORD  Buffer = {};
    Buffer.Head   = Page.data ();
    Buffer.Data   = Page.data ();
    Buffer.Length = (UINT32)Frame.size ();
    Ath10kWifiToEthernet (Adapter, &Buffer);
    // The 24-byte header and the 8-byte SNAP header give way to a 14-byte Ethernet header. With a
    // 20-byte body that is 52 - 24 - 8 + 14 = 34 bytes.
    ASSERT_EQ (Buffer.Length, Frame.size () - 24 - 8 + 14);
    EXPECT_TRUE (std::equal (Buffer.Data, Buffer.Data + 6, Frame.begin () + Case.DestinationAt));
    EXPECT_TRUE (std::equal (Buffer.Data + 6, Buffer.Data + 12, Frame.begin () + Case.SourceAt));
    EXPECT_EQ (Buffer.Data[12], 0x88);
    EXPECT_EQ (Buffer.Data[13], 0x8E);
    EXPECT_TRUE (std::equal (Buffer.Data + 14, Buffer.Data + Buffer.Length, Frame.begin () + 32));
  }
}

// ===========================================================================
// HTT receive
// ===========================================================================

TEST_F (AthDataPathTest, FramesReachTheSorterAsTheTargetHeardThem)
{
  // Three chip formats, each with in-order and with classic indications, then one offloaded
  // delivery. The chip converts the frame to its format, and the driver has to rebuild the frame
  // that was heard, byte for byte.
  struct {
    uint8_t  Format;
    bool     InOrder;
    bool     Offloaded;
  } Cases[] = { { 1, true, false }, { 2, true, false }, { 3, true, false }, { 1, false, false }, { 2, false, false },
                { 3, false, false }, { 1, true, true } };
  for (const auto &Case : Cases) {
    // Each case gets a fresh controller and chip, because the services offered are fixed when the
    // driver starts. The Unbind () at the end of the loop is needed before the next one can
    // replace them.
    MakeController (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    if (!Case.InOrder) {
      // This list leaves out service 65, which is what the in-order path depends on, so the driver
      // falls back to classic receive indications. The other receive tests switch the path the
      // same way.
      Chip->ServiceReady.Services = { 0, 1, 3, 4, 13, 30 };
    }
    Chip->HttRxFormat  = Case.Format;
    Chip->HttOffloaded = Case.Offloaded;
    Bind ();
    Listen ();
    gHeard.clear ();
    // Headers of 26 (QoS), 32 (four addresses and QoS) and 30 bytes (four
    // addresses): the native header of the last two is padded to 32.
    Bytes  Qos = DataFrame (Mine (), 100, 0x40);
    for (const Bytes &Four : { FourAddress (Qos, true), FourAddress (Qos, false) }) {
      fwemu::AthChip::HttRxFrame  Other;
      Other.Frame = Four;
      ASSERT_TRUE (Chip->HttDeliver ({ Other }));
      Advance (20);
      ASSERT_FALSE (gHeard.empty ()) << (int)Case.Format << Case.InOrder;
      EXPECT_EQ (gHeard.back ().Frame, Four) << (int)Case.Format << Case.InOrder << " header " << (Four.size () - 108);
    }
    gHeard.clear ();
    Bytes                       Frame = Qos;
    fwemu::AthChip::HttRxFrame  Rx;
    Rx.Frame     = Frame;
    Rx.Signal    = -61;
    Rx.Timestamp = 0x12345678;
    ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
    Advance (20);
    ASSERT_EQ (gHeard.size (), 1u) << (int)Case.Format << Case.InOrder;
    Bytes  Expected = Frame;
    // Signal and timestamp are checked for normal deliveries only; an offloaded one is held to its
    // frame bytes alone.
    if (!Case.Offloaded) {
      EXPECT_EQ (gHeard[0].Status.Signal, -61);
      EXPECT_EQ (gHeard[0].Status.MacTimestamp, 0x12345678u);
    }
    EXPECT_EQ (gHeard[0].Frame, Expected) << (int)Case.Format << Case.InOrder;
    if (!Case.Offloaded) {
      // An RSSI byte whose level an INT8 cannot carry: the highest level.
      Rx.RssiByte = 250;
      ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
      Advance (20);
      ASSERT_EQ (gHeard.size (), 2u);
      EXPECT_EQ (gHeard[1].Status.Signal, 127);
    }
    EXPECT_EQ (Htt ().Confused, 0);
    // Each receive buffer the frames used must have been posted again. A count below 1023 would
    // mean that the ring slowly runs dry.
    EXPECT_EQ (Chip->HttPostedBuffers (), 1023u) << "refilled";
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
  }
}

// What the chip says of an MSDU is bounded by the receive buffer and by
// the header the MSDU carries: a length beyond the buffer (1668 bytes past
// the descriptor) is cut to it in a ring-order indication and refused in
// an in-order one; a native Wi-Fi MSDU that keeps its 26-byte QoS header
// is taken with the header's padding to 28 bytes, and one too short for
// that padding is dropped.
TEST_F (AthDataPathTest, MsduLengthsAreBoundedByTheBufferAndTheNativeHeader)
{
  for (bool InOrder : { false, true }) {
    MakeController (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    if (!InOrder) {
      Chip->ServiceReady.Services = { 0, 1, 3, 4, 13, 30 };
    }
    Chip->HttRxFormat = 3;
    Bind ();
    Listen ();
    gHeard.clear ();
    Bytes                       Long = DataFrame (Mine (), 1700, 0x21);
    fwemu::AthChip::HttRxFrame  Rx;
    Rx.Frame      = Long;
    // In-order gets the smallest length that is too long, 1669 against 1668; the ring-order case
    // gets 0x3FFF, far past the buffer. The frame itself is longer than the buffer in both cases,
    // so the limit really cuts it.
    Rx.MsduLength = InOrder ? 1669 : 0x3FFF;
    ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
    Advance (20);
    // The 802.3 MSDU's first 1668 bytes: its 14-byte header, then the body.
    Bytes  Cut (Long.begin (), Long.begin () + 26 + 1668 - 14);
    if (InOrder) {
      EXPECT_TRUE (gHeard.empty ()) << "an in-order MSDU longer than its buffer";
      // One byte less is accepted in full, which pins the limit of the in-order path to exactly
      // 1668. The result is the same cut frame the ring-order path produced.
      Rx.MsduLength = 1668;
      ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
      Advance (20);
    }
    ASSERT_EQ (gHeard.size (), 1u) << InOrder;
    EXPECT_EQ (gHeard[0].Frame, Cut) << InOrder;
    EXPECT_EQ (Htt ().Confused, 0);
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
  }

  MakeController (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
  Chip->HttRxFormat  = 1;
  // Makes the chip leave the QoS header in a native Wi-Fi MSDU, so the header is 26 bytes and its
  // padding brings it to 28. The three lengths tried below sit around that figure.
  Chip->HttNativeQos = true;
  Bind ();
  Listen ();
  gHeard.clear ();
  Bytes                       Qos = DataFrame (Mine (), 40, 0x31);
  fwemu::AthChip::HttRxFrame  Rx;
  Rx.Frame = Qos;
  ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
  Advance (20);
  ASSERT_EQ (gHeard.size (), 1u);
  EXPECT_EQ (gHeard[0].Frame, Qos) << "the native header and its padding taken off";
  // Both lengths cover the 26-byte header but not all of its padding. Subtracting 28 from them
  // would go below zero, so the driver has to drop them; 28 is the first length accepted and
  // leaves an empty body.
  for (uint16_t Length : { 26, 27 }) {
    Rx.MsduLength = Length;
    ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
  }
  Advance (20);
  EXPECT_EQ (gHeard.size (), 1u) << "MSDUs shorter than the padded native header";
  Rx.MsduLength = 28;
  ASSERT_TRUE (Chip->HttDeliver ({ Rx }));
  Advance (20);
  ASSERT_EQ (gHeard.size (), 2u);
  EXPECT_EQ (gHeard[1].Frame, Bytes (Qos.begin (), Qos.begin () + 26)) << "the header alone";
  EXPECT_EQ (Htt ().Confused, 0);
  EXPECT_EQ (Chip->HttPostedBuffers (), 1023u) << "every dropped buffer replaced";
}

TEST_F (AthDataPathTest, EveryMsduOfAnAmsduAndOfAnInOrderListArrives)
{
  for (bool InOrder : { true, false }) {
    MakeController (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    if (!InOrder) {
      Chip->ServiceReady.Services = { 0, 1, 3, 4, 13, 30 };
    }
    Bind ();
    Listen ();
    gHeard.clear ();
    std::vector<fwemu::AthChip::HttRxFrame>  Three (3);
    for (uint8_t Index = 0; Index < 3; Index++) {
      // Lengths (60, 61, 62) and seeds differ, so an MSDU delivered twice, out of order or with
      // its neighbour's length fails the comparison.
      Three[Index].Frame = DataFrame (kBssid, 60 + Index, (uint8_t)(0x10 * Index));
    }
    ASSERT_TRUE (Chip->HttDeliver (Three, true));
    Advance (20);
    ASSERT_EQ (gHeard.size (), 3u) << InOrder;
    for (size_t Index = 0; Index < 3; Index++) {
      EXPECT_EQ (gHeard[Index].Frame, Three[Index].Frame) << InOrder << Index;
    }
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
  }
}

TEST_F (AthDataPathTest, TenThousandFramesInInOrderListsAllArrive)
{
  Bind ();
  Listen ();
  size_t  Sent = 0;
  for (unsigned Round = 0; Sent < 10000; Round++) {
    for (unsigned List = 0; (List < 40) && (Sent < 10000); List++) {
      // List lengths cycle through 1 to 8, and the last is shortened so that the total is exactly
      // 10,000. Forty lists make five cycles of 36, or 180 frames per round, well within the 1,023
      // posted buffers.
      size_t                                   Count = std::min<size_t> (1 + (Round + List) % 8, 10000 - Sent);
      std::vector<fwemu::AthChip::HttRxFrame>  Frames (Count);
      for (auto &F : Frames) {
        F.Frame = DataFrame (kBssid, 40 + (Sent % 64), (uint8_t)Sent);
        Sent++;
      }
      ASSERT_TRUE (Chip->HttDeliver (Frames)) << Sent;
    }
    // The driver has to process and repost between rounds: 10,000 frames use each of the 1,023
    // buffers nearly ten times over. Without the pause the chip would run out, and HttDeliver
    // would report failure.
    Advance (10);
  }
  Advance (20);
  // gHeard stopped at 64 frames, so the separate counter is what proves complete delivery.
  EXPECT_EQ (gDataFrames, 10000u);
  EXPECT_EQ (Htt ().Confused, 0);
  EXPECT_EQ (Chip->HttPostedBuffers (), 1023u);
  EXPECT_EQ (Htt ().FillCount, 1023u);
}

// Firmware without in-order indications: the host walks its own ring, so
// frames keep arriving past its wrap at 2,048; an MSDU whose attention word
// reports a length error (bit 17 or 27) is not delivered, the next one is.
TEST_F (AthDataPathTest, ClassicIndicationsPastTheRingsWrapAndLengthErrors)
{
  Chip->ServiceReady.Services = { 0, 1, 3, 4, 13, 30 };
  Bind ();
  Listen ();
  // Checks the premise: if the chip still used in-order lists, the test would pass without
  // touching the ring walk it is about.
  ASSERT_FALSE (Chip->InOrderIndications ());

  for (uint32_t Error : { 1u << 17, 1u << 27 }) {
    gHeard.clear ();
    std::vector<fwemu::AthChip::HttRxFrame>  Frames (3);
    for (uint8_t Index = 0; Index < 3; Index++) {
      Frames[Index].Frame = DataFrame (kBssid, 50 + Index, (uint8_t)(0x20 * Index));
    }
    // Just the middle frame is marked. The driver must drop it and still advance past it; if it
    // did not, frame 2 would be read from the wrong ring entry.
    Frames[1].AttentionSet = Error;
    for (const auto &Frame : Frames) {
      ASSERT_TRUE (Chip->HttDeliver ({ Frame }));
    }
    Advance (20);
    ASSERT_EQ (gHeard.size (), 2u) << Error;
    EXPECT_EQ (gHeard[0].Frame, Frames[0].Frame) << Error;
    EXPECT_EQ (gHeard[1].Frame, Frames[2].Frame) << Error;
  }

  gHeard.clear ();
  gDataFrames = 0;
  // 5,000 is more than twice the ring's 2,048 entries, so the host's index wraps at least twice.
  // Bursts of 40 keep each round far below the number of posted buffers.
  const size_t  Total = 5000;
  size_t        Sent  = 0;
  while (Sent < Total) {
    for (unsigned Burst = 0; (Burst < 40) && (Sent < Total); Burst++) {
      fwemu::AthChip::HttRxFrame  F;
      F.Frame = DataFrame (kBssid, 40 + (Sent % 64), (uint8_t)Sent);
      ASSERT_TRUE (Chip->HttDeliver ({ F })) << Sent;
      Sent++;
    }
    Advance (10);
  }
  Advance (20);
  EXPECT_EQ (gDataFrames, Total);
  EXPECT_EQ (Htt ().Confused, 0);
  EXPECT_EQ (Chip->HttPostedBuffers (), 1023u);
  EXPECT_TRUE (Pci->Violations ().empty ());
}

TEST_F (AthDataPathTest, DroppedAndMalformedIndications)
{
  Bind ();
  Listen ();
  // Returns a fresh, well-formed frame each time, so each step below damages one property and the
  // reason for the drop is unambiguous.
  auto  Frame = [] { fwemu::AthChip::HttRxFrame R; R.Frame = DataFrame (kBssid, 80, 3); return R; };

  // Raw format, a management buffer without an FCS error: dropped, the
  // receiver carries on.
  Chip->HttRxFormat = 0;
  ASSERT_TRUE (Chip->HttDeliver ({ Frame () }));
  Chip->HttRxFormat = 1;
  auto  Mgmt = Frame ();
  Mgmt.AttentionSet = 1u << 8;
  ASSERT_TRUE (Chip->HttDeliver ({ Mgmt }));
  Advance (20);
  EXPECT_TRUE (gHeard.empty ());
  EXPECT_EQ (Htt ().Confused, 0);

  // In-order entries that do not fit the message, or whose length exceeds
  // the buffer: ignored.
  auto  Buffers = Chip->HttTakeBuffers (2);
  ASSERT_EQ (Buffers.size (), 2u);
  // The count in byte 6 announces five entries, but the message ends right behind its 8-byte
  // header. No entry may be read.
  Bytes  Overrun = { 18, 0, 0, 0, 0, 0, 5, 0 };
  Chip->SendHtt (Overrun);
  Bytes  Oversize = { 18, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0 };
  // The entry names a buffer the driver really posted, and a complete descriptor is written into
  // it below. That leaves the length 0xFFFF as the one thing wrong, so the drop cannot be credited
  // to an unknown address.
  std::memcpy (&Oversize[8], &Buffers[0], 4);
  Bytes  Page = Chip->HttDescriptor (Frame (), 4000, true, true);
  Pci->DmaWrite (Buffers[0], Page.data (), Page.size ());
  Chip->SendHtt (Oversize);
  // A receive indication whose descriptor-byte count runs past the message.
  Bytes  Indication (52, 0);
  // Bytes 44 and 45 form 0x0FFF, so 4,095 descriptor bytes are announced in a message of 52.
  Indication[0]  = 1;
  Indication[7]  = 1;
  Indication[44] = 0xFF;
  Indication[45] = 0x0F;
  Chip->SendHtt (Indication);
  Advance (20);
  EXPECT_TRUE (gHeard.empty ());
  EXPECT_EQ (Htt ().Confused, 0);

  // An entry naming a buffer the host never posted, then a count of 0.
  Bytes  Unknown = { 18, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 64, 0, 0, 0 };
  Chip->SendHtt (Unknown);
  Advance (20);
  // Unlike the malformed messages above, which are ignored, an unknown buffer address means that
  // host and target disagree about the ring. The driver records that and stops receiving.
  EXPECT_EQ (Htt ().Confused, 1);
  // Confused stays set until something clears it. The test resets it by hand so that the next
  // trigger can be seen on its own.
  Htt ().Confused = 0;
  Chip->SendHtt ({ 18, 0, 0, 0, 0, 0, 0, 0 });
  Advance (20);
  EXPECT_EQ (Htt ().Confused, 1);
  Htt ().Confused = 0;

  // Attention bit 31 missing: confused, and later indications are ignored.
  auto  Undone = Frame ();
  Undone.AttentionClear = 1u << 31;
  ASSERT_TRUE (Chip->HttDeliver ({ Undone }));
  Advance (20);
  EXPECT_EQ (Htt ().Confused, 1);
  // Confused was deliberately not reset this time. A perfectly good frame must now be ignored,
  // which shows that the state is final for receiving and not a mere counter.
  ASSERT_TRUE (Chip->HttDeliver ({ Frame () }));
  Advance (20);
  EXPECT_TRUE (gHeard.empty ());
  EXPECT_TRUE (Pci->Violations ().empty ());
}

// ===========================================================================
// The sorter and the queues
// ===========================================================================

class AthSorterTest : public AthDataPathTest {
protected:
  void *Page (const Bytes &Frame)
  {
    // The sorter takes over the page of an accepted frame and gives it back to the pool when the
    // frame is dropped or dequeued. It therefore has to come from the driver's own page pool; a
    // vector's memory could not be returned there.
    UINT64  Address = 0;
    EXPECT_EQ (AllocateMemPoolPages (&Address, 1), EFI_SUCCESS);
    std::memcpy ((void *)(UINTN)Address, Frame.data (), std::min<size_t> (Frame.size (), 4096));
    return (void *)(UINTN)Address;
  }

  EFI_STATUS Sort (const Bytes &Frame, WIFI_RX_STATUS_RECORD *Status = nullptr)
  {
    // The same page is passed as the frame's data and as its owner. Use this for frames the sorter
    // accepts; refused ones leave the page with the caller, so those tests call the dispatcher
    // directly with a null page.
    void  *P = Page (Frame);
    return Ath10kRxDispatchFrame ((UINT32)Frame.size (), (UINT8 *)P, P, Status);
  }

  Bytes Mgmt (uint8_t Subtype, const uint8_t *To)
  {
    // Forty bytes with address 1 filled in and the remainder zero. Byte 30 lies behind the 24-byte
    // header, which lets the ring test use it as a mark.
    Bytes  F (40, 0);
    F[0] = Subtype;
    std::memcpy (&F[4], To, 6);
    return F;
  }
};

TEST_F (AthSorterTest, FramesAreSortedQueuedAndDequeued)
{
  Bind ();
  Listen ();
  WIFI_RX_FRAME_RECORD  Out;
  WIFI_RX_QUEUES_RECORD *Q = Device->RxQueues;

  // Refused without taking the page: short frames, type 3, beacons without callbacks.
  for (size_t Length : { 0, 10, 24 }) {
    Bytes  F (Length, 0x08);
    EXPECT_EQ (Ath10kRxDispatchFrame ((UINT32)Length, F.data (), nullptr, nullptr), EFI_INVALID_PARAMETER) << Length;
  }
  Bytes  Reserved (30, 0);
  Reserved[0] = 0x0C;
  EXPECT_EQ (Ath10kRxDispatchFrame (30, Reserved.data (), nullptr, nullptr), EFI_NOT_FOUND);
  // A beacon needs the station's answer before it can be sorted, so without callbacks it is
  // refused. Listen () puts them back for the steps below.
  Q->Callbacks = nullptr;
  Bytes  Beacon = Mgmt (0x80, kBssid.data ());
  EXPECT_EQ (Ath10kRxDispatchFrame ((UINT32)Beacon.size (), Beacon.data (), nullptr, nullptr), EFI_INVALID_PARAMETER);
  Listen ();

  // Data: dropped on 0, queued with min(answer, 2352), EAPOL to its own queue.
  uint64_t  Pages = fw::Dxe ().PagesInUse ();
  gDataAnswer = 0;
  EXPECT_EQ (Sort (DataFrame (kBssid, 40, 1)), EFI_SUCCESS);
  EXPECT_EQ (Q->DataCount, 0);
  gDataAnswer = 5000;
  EXPECT_EQ (Sort (DataFrame (kBssid, 40, 2)), EFI_SUCCESS);
  EXPECT_EQ (Q->DataCount, 1);
  // The callback's answer of 5000 is cut to 2352, the size of the data array in
  // WIFI_RX_FRAME_RECORD whose last byte is checked below. Without the cut, a dequeue would copy
  // past the end of that record.
  EXPECT_EQ (Q->Data[Q->DataRead].Length, 2352u);
  gDataAnswer = 60;
  EXPECT_EQ (Sort (DataFrame (kBssid, 40, 3, 0x888E)), EFI_SUCCESS);
  EXPECT_EQ (Q->EapolCount, 1);
  ASSERT_EQ (Device->Ops->DequeueFrame (Device, &Out, WIFI_RX_QUEUE_EAPOL), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 60u);
  EXPECT_EQ (Out.Data[32], 0x88);
  ASSERT_EQ (Device->Ops->DequeueFrame (Device, &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
  EXPECT_EQ (Out.Length, 2352u);
  // The first body byte is the seed. It is 2, so the queued frame is the second one and the frame
  // with seed 1 was really dropped on the answer 0.
  EXPECT_EQ (Out.Data[34], 2);

  // Management: beacons by the callback's answer, addressed frames by address 1.
  WIFI_RX_STATUS_RECORD  Status = {};
  Status.Signal = -42;
  // Two beacons are sorted, but the first is dropped on this answer. The first management frame
  // dequeued below therefore proves that the answer 0 queued the second.
  gBeaconAnswer = -1;
  EXPECT_EQ (Sort (Beacon, &Status), EFI_SUCCESS);
  gBeaconAnswer = 0;
  EXPECT_EQ (Sort (Beacon, &Status), EFI_SUCCESS);
  EXPECT_EQ (Sort (Mgmt (0xB0, kBssid.data ())), EFI_SUCCESS) << "not for us: dropped";
  EXPECT_EQ (Sort (Mgmt (0xB0, Adapter->MacAddress)), EFI_SUCCESS);
  EXPECT_EQ (Sort (Mgmt (0x40, Adapter->MacAddress)), EFI_SUCCESS) << "probe request: dropped";
  ASSERT_EQ (Device->Ops->DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  EXPECT_EQ (Out.Data[0], 0x80);
  EXPECT_EQ (Out.Status.Signal, -42);
  ASSERT_EQ (Device->Ops->DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  EXPECT_EQ (Out.Data[0], 0xB0);
  // This frame was sorted without a status and must show 0, not the -42 the beacon left in the
  // same Out record.
  EXPECT_EQ (Out.Status.Signal, 0);
  // Head and tail hold a special out-of-range value when the management queue is empty, so 0 can
  // stand for a real first entry.
  EXPECT_EQ (Q->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (Q->MgmtTail, WIFI_RX_MGMT_QUEUE_EMPTY);

  // Empty queues: EFI_LOAD_ERROR with a zeroed record.
  for (UINT32 Queue : { 0u, 1u, 2u }) {
    // Filled with a pattern first; otherwise the zeros checked below could be left over from an
    // earlier call and prove nothing. The last byte, 2351, shows that the whole array is cleared.
    std::memset (&Out, 0x77, sizeof (Out));
    EXPECT_EQ (Device->Ops->DequeueFrame (Device, &Out, Queue), EFI_LOAD_ERROR);
    EXPECT_EQ (Out.Length, 0u);
    EXPECT_EQ (Out.Data[0], 0);
    EXPECT_EQ (Out.Data[2351], 0);
  }
  EXPECT_EQ (Device->Ops->DequeueFrame (Device, &Out, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Device->Ops->DequeueFrame (Device, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), Pages) << "every page went back";
}

// Whenever the TPL drops below TPL_NOTIFY the copy-engine timer may run
// and write the queues: a dequeue must not be half done at that moment.
EFI_RESTORE_TPL  gRealRestoreTpl;
// The queues under observation. Null switches the checks off, and the hook then only forwards.
WIFI_RX_QUEUES_RECORD  *gWatched;
unsigned         gHalfDone;
// Counts how often the TPL dropped below TPL_NOTIFY while watching. It has to end above 0, or a
// zero gHalfDone would merely mean that the hook never looked.
unsigned         gLowered;

bool
PageReturned (UINT64 Page)
{
  // Finds the pool block holding the page and reads its mark. Pages are 4096 bytes, so a page at
  // Base + 0x2000 is entry 2.
  for (MEM_PAGE_POOL_BLOCK *Block = gWifiPagePool.Head; Block != nullptr; Block = Block->Next) {
    if ((Block->Base <= Page) && (Page <= Block->Last)) {
      return Block->Returned[(Page - Block->Base) / 4096] != 0;
    }
  }
  // A page in no block no longer belongs to the pool, so it counts as returned.
  return true;
}

VOID EFIAPI
WatchingRestoreTpl (EFI_TPL OldTpl)
{
  // Looks before the genuine call is made: once the TPL has really dropped, the timer may run and
  // change the queues, and the half-done state would be gone.
  if ((gWatched != nullptr) && (OldTpl < TPL_NOTIFY)) {
    gLowered++;
    const WIFI_RX_QUEUES_RECORD  *Q = gWatched;
    bool  Half = false;
    // Only the next entry to be dequeued is examined, since that is the one a dequeue releases.
    // The count is checked first because the entries of an empty ring still hold old page
    // addresses, and those pages have rightly gone back.
    if (Q->DataCount > 0) {
      Half = Half || PageReturned (Q->Data[Q->DataRead % WIFI_RX_DATA_QUEUE_SIZE].Page);
    }
    if (Q->EapolCount > 0) {
      Half = Half || PageReturned (Q->Eapol[Q->EapolRead % WIFI_RX_EAPOL_QUEUE_SIZE].Page);
    }
    // The value marking an empty management queue is not a valid index, so this comparison also
    // keeps the array access in range.
    if (Q->MgmtHead < WIFI_RX_MGMT_QUEUE_SIZE) {
      Half = Half || PageReturned (Q->Mgmt[Q->MgmtHead].Page);
    }
    gHalfDone += Half ? 1 : 0;
  }
  gRealRestoreTpl (OldTpl);
}

TEST_F (AthSorterTest, ADequeueIsWholeBeforeTheTimerCanRun)
{
  Bind ();
  Listen ();
  WIFI_RX_QUEUES_RECORD  *Q = Device->RxQueues;
  WIFI_RX_STATUS_RECORD  Status = {};
  gDataAnswer = 60;
  // Two frames per queue: the first dequeue leaves an entry behind and the second empties the
  // queue. Both updates must be complete before the TPL drops.
  for (uint8_t Round = 0; Round < 2; Round++) {
    ASSERT_EQ (Sort (DataFrame (kBssid, 40, Round)), EFI_SUCCESS);
    ASSERT_EQ (Sort (DataFrame (kBssid, 40, Round, 0x888E)), EFI_SUCCESS);
    ASSERT_EQ (Sort (Mgmt (0xB0, Adapter->MacAddress), &Status), EFI_SUCCESS);
  }
  ASSERT_EQ (Q->DataCount, 2);
  ASSERT_EQ (Q->EapolCount, 2);

  gRealRestoreTpl  = gBS->RestoreTPL;
  // Installed after the frames are queued, so that the figures describe dequeues and nothing else.
  // Both the watch and the hook are removed straight after the loop.
  gBS->RestoreTPL  = WatchingRestoreTpl;
  gWatched         = Q;
  gHalfDone        = 0;
  gLowered         = 0;
  WIFI_RX_FRAME_RECORD  Out;
  for (UINT32 Queue : { 0u, 1u, 2u, 0u, 1u, 2u }) {
    EXPECT_EQ (Device->Ops->DequeueFrame (Device, &Out, Queue), EFI_SUCCESS) << Queue;
  }
  gWatched        = nullptr;
  gBS->RestoreTPL = gRealRestoreTpl;
  EXPECT_GT (gLowered, 0u);
  EXPECT_EQ (gHalfDone, 0u) << "a frame's page went back while the queue still held it, at a TPL the timer runs above";
  EXPECT_EQ (Q->DataCount, 0);
  EXPECT_EQ (Q->EapolCount, 0);
  EXPECT_EQ (Q->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
}

TEST_F (AthSorterTest, FullQueuesDropTheNewFrame)
{
  Bind ();
  Listen ();
  WIFI_RX_QUEUES_RECORD  *Q = Device->RxQueues;
  WIFI_RX_STATUS_RECORD  Status = {};
  // 513 frames for 512 entries. Starting from empty they fill entries 0 to 511, and the last has
  // nowhere to go; its page must still go back, which the final comparison of holdings covers.
  for (int Index = 0; Index < 513; Index++) {
    Sort (Mgmt (0xC0, Adapter->MacAddress));
  }
  EXPECT_EQ (Q->MgmtHead, 0);
  EXPECT_EQ (Q->MgmtTail, 511) << "the 513th was dropped";
  gDataAnswer = 100;
  for (int Index = 0; Index < 11; Index++) {
    Sort (DataFrame (kBssid, 40, (uint8_t)Index, 0x888E));
  }
  EXPECT_EQ (Q->EapolCount, 10);
  WIFI_RX_FRAME_RECORD  Out;
  // Empties the management queue but leaves the ten EAPOL frames alone, so the stop at the end has
  // to return their pages as well.
  for (int Index = 0; Index < 512; Index++) {
    ASSERT_EQ (Device->Ops->DequeueFrame (Device, &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  }
  EXPECT_EQ (Q->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);

  // Beacons still queued at the stop, each with its copy of the receive
  // status: the stop gives back the pages and the copies.
  for (int Index = 0; Index < 3; Index++) {
    ASSERT_EQ (Sort (Mgmt (0x80, kBssid.data ()), &Status), EFI_SUCCESS);
  }
  // The drained queue starts again at entry 0, so three beacons end at entry 2. Their status
  // copies are a separate allocation from the page, and the stop has to release both.
  ASSERT_EQ (Q->MgmtTail, 2);
  ASSERT_NE (Q->Mgmt[2].Status, nullptr);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  ExpectHoldingsAsBeforeTheBind ("the stop returned the queued pages and status copies");
}

TEST_F (AthSorterTest, RingsWrapAndRefuseThroughTheDriversOwnEnqueueAndDequeue)
{
  Bind ();
  Listen ();
  WIFI_RX_QUEUES_RECORD  *Q = Device->RxQueues;
  WIFI_RX_FRAME_RECORD   Out;
  // Dequeues one frame and returns the byte at offset At, or -1 when the queue gives none. A byte
  // cannot be negative, so -1 cannot be mistaken for a mark.
  auto  DequeueMark = [&] (UINT32 Queue, size_t At) -> int {
    if (Device->Ops->DequeueFrame (Device, &Out, Queue) != EFI_SUCCESS) {
      return -1;
    }
    return Out.Data[At];
  };

  // Data ring: 2048 frames, the next refused; one dequeued makes room for
  // one more, which goes into entry 0; the frames come out in order.
  gDataAnswer = 60;
  for (unsigned Index = 0; Index < WIFI_RX_DATA_QUEUE_SIZE; Index++) {
    // Marks are the low byte of the index, so they repeat every 256 frames. A slip of one or a few
    // entries is still seen at once.
    ASSERT_EQ (Sort (DataFrame (kBssid, 40, (uint8_t)Index)), EFI_SUCCESS) << Index;
  }
  EXPECT_EQ (Q->DataCount, WIFI_RX_DATA_QUEUE_SIZE);
  Sort (DataFrame (kBssid, 40, 0xEE));
  EXPECT_EQ (Q->DataCount, WIFI_RX_DATA_QUEUE_SIZE) << "the 2,049th frame is refused";
  // Frees entry 0 alone. The next frame must land exactly there while the read position already
  // points at entry 1, which is the ring's wrap.
  EXPECT_EQ (DequeueMark (WIFI_RX_QUEUE_DATA, 34), 0);
  Sort (DataFrame (kBssid, 40, 0xEE));
  EXPECT_EQ (Q->DataCount, WIFI_RX_DATA_QUEUE_SIZE) << "room for one after a dequeue";
  EXPECT_EQ (Q->Data[0].Frame[34], 0xEE) << "stored in entry 0";
  for (unsigned Index = 1; Index < WIFI_RX_DATA_QUEUE_SIZE; Index++) {
    ASSERT_EQ (DequeueMark (WIFI_RX_QUEUE_DATA, 34), (int)(uint8_t)Index) << Index;
  }
  EXPECT_EQ (DequeueMark (WIFI_RX_QUEUE_DATA, 34), 0xEE);
  EXPECT_EQ (DequeueMark (WIFI_RX_QUEUE_DATA, 34), -1) << "empty";

  // EAPOL ring of ten: the 11th refused, and it wraps.
  for (unsigned Index = 0; Index < WIFI_RX_EAPOL_QUEUE_SIZE; Index++) {
    Sort (DataFrame (kBssid, 40, (uint8_t)(0x40 + Index), 0x888E));
  }
  Sort (DataFrame (kBssid, 40, 0xEF, 0x888E));
  EXPECT_EQ (Q->EapolCount, WIFI_RX_EAPOL_QUEUE_SIZE);
  for (unsigned Index = 0; Index < 4; Index++) {
    ASSERT_EQ (DequeueMark (WIFI_RX_QUEUE_EAPOL, 34), (int)(0x40 + Index));
  }
  for (unsigned Index = 0; Index < 4; Index++) {
    Sort (DataFrame (kBssid, 40, (uint8_t)(0x50 + Index), 0x888E));
  }
  EXPECT_EQ (Q->EapolCount, WIFI_RX_EAPOL_QUEUE_SIZE);
  std::vector<int>  Marks, Expected;
  for (unsigned Index = 0; Index < WIFI_RX_EAPOL_QUEUE_SIZE + 1; Index++) {
    Marks.push_back (DequeueMark (WIFI_RX_QUEUE_EAPOL, 34));
  }
  // Ten marks 0x40-0x49 went in and four came out, leaving 0x44-0x49. The four new ones,
  // 0x50-0x53, went into entries 0 to 3 and come out last. The eleventh dequeue finds the ring
  // empty.
  Expected = { 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x50, 0x51, 0x52, 0x53, -1 };
  EXPECT_EQ (Marks, Expected);

  // Management ring: head 510 and tail 509 is full; dequeuing entry 511
  // moves the head to 0; the last dequeue empties it (513).
  auto  Frame = [&] (uint8_t Mark) {
    Bytes  F = Mgmt (0xC0, Adapter->MacAddress);
    F[30]    = Mark;
    return F;
  };
  for (unsigned Index = 0; Index < WIFI_RX_MGMT_QUEUE_SIZE; Index++) {
    Sort (Frame ((uint8_t)Index));
  }
  // Leaves entries 510 and 511 in place. The 510 new frames then wrap into entries 0 to 509, and
  // the queue is full with its tail just behind its head.
  for (unsigned Index = 0; Index < 510; Index++) {
    ASSERT_EQ (DequeueMark (WIFI_RX_QUEUE_MGMT, 30), (int)(uint8_t)Index) << Index;
  }
  for (unsigned Index = 0; Index < 510; Index++) {
    Sort (Frame ((uint8_t)(0x80 + Index)));
  }
  EXPECT_EQ (Q->MgmtHead, 510);
  EXPECT_EQ (Q->MgmtTail, 509);
  Sort (Frame (0xFF));
  EXPECT_EQ (Q->MgmtTail, 509) << "full: not queued";
  // The marks are cut to a byte, so entries 510 and 511 read 0xFE and 0xFF. After entry 511 the
  // head has to go to 0 and not to 512.
  EXPECT_EQ (DequeueMark (WIFI_RX_QUEUE_MGMT, 30), (int)(uint8_t)510);
  EXPECT_EQ (DequeueMark (WIFI_RX_QUEUE_MGMT, 30), (int)(uint8_t)511);
  EXPECT_EQ (Q->MgmtHead, 0) << "the head wraps";
  for (unsigned Index = 0; Index < 510; Index++) {
    ASSERT_EQ (DequeueMark (WIFI_RX_QUEUE_MGMT, 30), (int)(uint8_t)(0x80 + Index)) << Index;
  }
  EXPECT_EQ (Q->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (Q->MgmtTail, WIFI_RX_MGMT_QUEUE_EMPTY);
  EXPECT_EQ (DequeueMark (WIFI_RX_QUEUE_MGMT, 30), -1);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  ExpectHoldingsAsBeforeTheBind ("every refused and dequeued frame's page went back");
}

// ===========================================================================
// Scans on the air, and the whole adapter taken back
// ===========================================================================

class AthAirTest : public AthDataPathTest {
protected:
  void SetUp () override
  {
    // The base sets up the chip, which must exist before the air can be attached. Attaching it
    // here means that the medium is in place before a test binds the driver.
    AthDataPathTest::SetUp ();
    fwair::AirApConfig  Office;
    Office.Bssid   = kBssid;
    Office.Ssid    = "office";
    Office.Channel = 6;
    Air.AddAccessPoint (Office);
    fwair::AirApConfig  Lab;
    Lab.Bssid   = kBssid5;
    Lab.Ssid    = "lab5";
    Lab.Channel = 36;
    Lab.Band    = 1;
    Air.AddAccessPoint (Lab);
    Chip->AttachAir (&Air);
  }

  // The chip is given the address of this medium and not a copy, so access points and frames added
  // later are visible to it.
  fwair::WifiAirMedium  Air;
};

TEST_F (AthAirTest, GetNetworksListsTheAccessPointsOfBothBands)
{
  Bind ();
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Wmc = nullptr;
  ASSERT_EQ (BS ()->HandleProtocol (Ieee80211_Handle (), &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc), EFI_SUCCESS);
  EFI_80211_GET_NETWORKS_DATA   Data  = {};
  EFI_80211_GET_NETWORKS_TOKEN  Token = {};
  Token.Data = &Data;
  ASSERT_EQ (Wmc->GetNetworks (Wmc, &Token), EFI_SUCCESS);
  // The firmware dwells 150 ms on each of the 14 + 25 channels.
  Advance (5000);
  // The whole scan takes 39 * 150 = 5850 ms. It must still be running after 5000 ms and be
  // finished after 6500 ms, so the two checks bracket the expected time.
  EXPECT_EQ (Token.Result, nullptr) << "the scan is not over yet";
  Advance (1500);
  EXPECT_EQ (Token.Status, EFI_SUCCESS);
  ASSERT_NE (Token.Result, nullptr);
  EXPECT_EQ (Chip->ScannedFrequencies.size (), 39u);
  std::vector<std::string>  Ssids;
  for (UINT8 Index = 0; Index < Token.Result->NumOfNetworkDesc; Index++) {
    const EFI_80211_NETWORK  &N = Token.Result->NetworkDesc[Index].Network;
    // The SSID is a counted array without a terminator, so the length has to be given.
    Ssids.emplace_back ((const char *)N.SSId.SSId, N.SSId.SSIdLen);
  }
  // Sorted because the order in which networks are reported is not part of what is checked.
  std::sort (Ssids.begin (), Ssids.end ());
  EXPECT_EQ (Ssids, (std::vector<std::string> { "lab5", "office" }));
  BS ()->FreePool (Token.Result);
  EXPECT_TRUE (std::find (Chip->ScannedFrequencies.begin (), Chip->ScannedFrequencies.end (), 5180) != Chip->ScannedFrequencies.end ());
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (AthAirTest, DirectedAndUndirectedScans)
{
  Bind ();
  size_t               Creates = Commands (0x5001);
  WIFI_CHANNEL_RECORD  Channels[2] = {};
  Channels[0].CenterFrequency = 2437;
  Channels[1].CenterFrequency = 5180;
  // Laid out as an SSID element: id 0, length 6, then the name. The command is expected to carry
  // just the six letters, four bytes into its own TLV.
  uint8_t                   Ssid[34] = { 0, 6, 'o', 'f', 'f', 'i', 'c', 'e' };
  WIFI_SCAN_REQUEST_RECORD  Request  = {};
  Request.Directed     = TRUE;
  Request.Ssid         = Ssid;
  Request.ChannelCount = 2;
  Request.Channels     = Channels;
  // The second round uses the same request. It has to find the virtual device made by the first,
  // so one create command is expected for both.
  for (int Round = 0; Round < 2; Round++) {
    ASSERT_EQ (Device->Ops->StartScan (Device, &Request), EFI_SUCCESS);
    Advance (50);
    const auto  *Scan = LastCommand (0x3001);
    ASSERT_NE (Scan, nullptr);
    // 0x1C ^ 0x20 is 0x3C: bit 5 was clear before the builder flipped it, so it arrives set. The
    // undirected scan below differs in bit 0 and arrives as 0x3D.
    EXPECT_EQ (Scan->Tlvs[0].Word (14), 0x1Cu ^ 0x20) << "control flags 0x1C, bit 5 flipped by the command builder";
    EXPECT_EQ (Scan->Tlvs[0].Word (18), 1u);
    ASSERT_GE (Scan->Tlvs[2].Value.size (), 36u);
    EXPECT_EQ (std::string ((const char *)&Scan->Tlvs[2].Value[4], 6), "office");
    EXPECT_EQ (Scan->Tlvs[1].Word (1), 5180u);
  }
  EXPECT_EQ (Commands (0x5001) - Creates, 1u) << "the virtual device is created once";
  EXPECT_TRUE (Adapter->VdevCreated);
  EXPECT_TRUE (std::equal (Request.MacAddress, Request.MacAddress + 6, Adapter->MacAddress));

  // The flag is cleared to make the driver believe that no virtual device exists. If the
  // undirected scan wanted one, it would now create it, and the count at the end would rise.
  Adapter->VdevCreated = FALSE;
  Request.Directed     = FALSE;
  Request.Ssid         = nullptr;
  Creates              = Commands (0x5001);
  ASSERT_EQ (Device->Ops->StartScan (Device, &Request), EFI_SUCCESS);
  Advance (50);
  const auto  *Scan = LastCommand (0x3001);
  EXPECT_EQ (Scan->Tlvs[0].Word (14), 0x1Du ^ 0x20) << "control flags 0x1D";
  EXPECT_EQ (Scan->Tlvs[0].Word (18), 0u);
  EXPECT_EQ (Commands (0x5001), Creates) << "no virtual device without an SSID buffer";
}

// A scan takes the dwell of each channel and ends with the scan-completed
// event; on each active channel the chip probes for the SSID with the
// request's elements, and the access point of that SSID answers.  A passive
// scan sends nothing on the air.
unsigned  gScansCompleted;
VOID EFIAPI CountScanCompleted () { gScansCompleted++; }

TEST_F (AthAirTest, AScanDwellsOnEachChannelAndProbesOnTheActiveOnes)
{
  Bind ();
  // A copy, so that the added scan callback does not stay in the shared table for other tests.
  WIFI_NIC_CALLBACKS  Callbacks = gTestCallbacks;
  Callbacks.ScanCompleted       = CountScanCompleted;
  Device->RxQueues->Callbacks   = &Callbacks;
  gScansCompleted = 0;
  WIFI_CHANNEL_RECORD  Channels[3] = {};
  Channels[0].CenterFrequency = 2412;
  Channels[1].CenterFrequency = 2437;
  Channels[2].CenterFrequency = 5180;
  uint8_t                   Ssid[34]   = { 0, 6, 'o', 'f', 'f', 'i', 'c', 'e' };
  uint8_t                   Elements[] = { 1, 4, 0x82, 0x84, 0x8B, 0x96 };
  WIFI_SCAN_REQUEST_RECORD  Request    = {};
  Request.Directed     = TRUE;
  Request.Ssid         = Ssid;
  Request.Ie           = Elements;
  Request.IeLength     = sizeof (Elements);
  Request.ChannelCount = 3;
  Request.Channels     = Channels;
  // Remembered because the scan retunes the chip for each channel and must return it to where it
  // was.
  uint16_t  Home = Chip->TunedFrequency;
  size_t    Log  = Air.Log.size ();
  ASSERT_EQ (Device->Ops->StartScan (Device, &Request), EFI_SUCCESS);
  // Three dwells make 450 ms. The scan is checked at 440 ms, where it must still run, and at 470
  // ms, where it must have ended with exactly one completion.
  Advance (440);
  EXPECT_EQ (gScansCompleted, 0u) << "three dwells of 150 ms";
  EXPECT_TRUE (Chip->Scanning ());
  Advance (30);
  EXPECT_EQ (gScansCompleted, 1u);
  EXPECT_FALSE (Chip->Scanning ());
  EXPECT_EQ (Chip->TunedFrequency, Home);

  // A probe request on each channel, then the office's probe response.
  std::vector<Bytes>  Probes;
  size_t              Responses = 0;
  for (size_t Index = Log; Index < Air.Log.size (); Index++) {
    const Bytes  &F = Air.Log[Index];
    if (F[0] == 0x40) {
      Probes.push_back (F);
    }
    // Address 3 at offset 16 is the BSSID, so just the responses of "office" are counted. One is
    // expected although three channels were probed, since that access point is on one of them.
    Responses += ((F[0] == 0x50) && std::equal (kBssid.begin (), kBssid.end (), F.begin () + 16)) ? 1 : 0;
  }
  ASSERT_EQ (Probes.size (), 3u);
  Bytes  Expected = { 0, 6, 'o', 'f', 'f', 'i', 'c', 'e' };
  Expected.insert (Expected.end (), Elements, Elements + sizeof (Elements));
  for (const auto &Probe : Probes) {
    EXPECT_TRUE (std::equal (Adapter->MacAddress, Adapter->MacAddress + 6, Probe.begin () + 10)) << "from the chip";
    EXPECT_EQ (Probe[4], 0xFF) << "to every access point";
    // Behind the 24-byte header the probe must hold the SSID element followed by the request's own
    // elements: 8 + 6 = 14 bytes, with nothing added.
    EXPECT_EQ (Bytes (Probe.begin () + 24, Probe.end ()), Expected);
  }
  EXPECT_EQ (Responses, 1u);

  // Undirected: passive, the same dwell, nothing sent.
  Log              = Air.Log.size ();
  Request.Directed = FALSE;
  Request.Ssid     = nullptr;
  ASSERT_EQ (Device->Ops->StartScan (Device, &Request), EFI_SUCCESS);
  Advance (440);
  EXPECT_EQ (gScansCompleted, 1u);
  Advance (30);
  EXPECT_EQ (gScansCompleted, 2u);
  for (size_t Index = Log; Index < Air.Log.size (); Index++) {
    EXPECT_NE (Air.Log[Index][0], 0x40) << "a probe request in a passive scan";
  }
  // The chip's own counter confirms the log: still the three probes of the directed scan, none
  // from the passive one.
  EXPECT_EQ (Chip->ProbeRequestsSent, 3u);
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (AthAirTest, StopAndUnloadAfterTrafficLeaveNothing)
{
  Bind ();
  Listen ();
  // The callback answers each frame's own length, so received data is kept in the queue and is
  // still there at the stop.
  gDataAnswer = UINT32_MAX;
  Chip->HttCompletion = 0;
  for (int Index = 0; Index < 20; Index++) {
    ASSERT_EQ (Send (DataFrame (kBssid, 100, (uint8_t)Index)), 0);
    fwemu::AthChip::HttRxFrame  Rx;
    Rx.Frame = DataFrame (kBssid, 200, (uint8_t)Index);
    Chip->HttDeliver ({ Rx });
    Advance (10);
  }
  Air.BeaconAll ();
  // No time is advanced after this delivery, so the driver has not seen the frame when the stop
  // begins. Together with queued receives and uncompleted transmits, that leaves buffers in three
  // different states to be given back.
  Chip->HttDeliver ({ fwemu::AthChip::HttRxFrame { DataFrame (kBssid, 50, 1) } });   // in flight at the stop
  EXPECT_GT (Device->RxQueues->DataCount, 0);
  EXPECT_GT (Htt ().Pending, 0u);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  ExpectControllerReleased ("stop after traffic");
  ExpectHoldingsAsBeforeTheBind ("stop after traffic");
  EXPECT_EQ (LoadedImage.Unload (Image), EFI_SUCCESS);
}


// ===========================================================================
// The connection operations one by one: virtual device, peer, keys
// ===========================================================================

/// The records the station hands the connection operations.
struct Connection {
  // Prepare stores the address of Context inside Vif, so a prepared Connection must not be copied
  // or moved: the copy would still point at the original's context.
  WIFI_VIF_RECORD      Vif {};
  WIFI_CHANCTX_RECORD  Context {};
  WIFI_STA_RECORD      Ap {};
};

class AthConnectionOpsTest : public AthDataPathTest {
protected:
  // Returns the driver's own band record and not a copy. Channel flags changed through it are what
  // the driver reads during the join, which the PHY mode test uses.
  WIFI_BAND_RECORD *Band (UINT32 Id) { return Adapter->Hw->Phy->Bands[Id]; }

  // Channel is an index into the band's channel list and not a channel number: the default 5 is
  // 2437 MHz. Width 2 stands for 40 MHz and 3 for 80 MHz, so index 0 on 5 GHz with width 3 gets a
  // centre of 5180 + 30 = 5210 MHz.
  void Prepare (Connection &C, UINT32 BandId = WIFI_BAND_2GHZ, UINT32 Channel = 5, UINT32 Width = 1)
  {
    C.Vif.Type                = WIFI_IFTYPE_STATION;
    C.Vif.ChanctxConf         = &C.Context;
    C.Vif.BssConf.Aid         = 3;
    C.Vif.BssConf.BeaconInterval = 100;
    std::memcpy (C.Vif.BssConf.Bssid, kBssid.data (), 6);
    C.Context.Def.Channel          = &Band (BandId)->Channels[Channel];
    C.Context.Def.Width            = Width;
    // The centre of a 40 MHz channel lies 10 MHz above its primary, that of
    // an 80 MHz one 30 MHz above its lowest.
    C.Context.Def.CenterFrequency1 = C.Context.Def.Channel->CenterFrequency + ((Width == 2) ? 10 : (Width == 3) ? 30 : 0);
    std::memcpy (C.Ap.Address, kBssid.data (), 6);
    // One bit per rate in the band's table: twelve on 2.4 GHz, eight on 5 GHz.
    C.Ap.SupportedRates[BandId] = (BandId == WIFI_BAND_2GHZ) ? 0xFFF : 0xFF;
  }

  EFI_STATUS State (Connection &C, UINT32 From, UINT32 To) { return Device->Ops->StationStateChange (Device, &C.Vif, &C.Ap, From, To); }

  /// Interface, channel, peer, association.
  void Join (Connection &C)
  {
    // Each step needs the one before: the channel is assigned to the interface, the peer is
    // created on the started device, and the association finds the peer. Assoc is set just before
    // the last call because BssInfoChanged reads it to tell joining from leaving.
    ASSERT_EQ (Device->Ops->AddInterface (Device, &C.Vif), EFI_SUCCESS);
    ASSERT_EQ (Device->Ops->AssignChannelContext (Device, &C.Vif, &C.Context), EFI_SUCCESS);
    ASSERT_EQ (State (C, WIFI_STA_NOTEXIST, WIFI_STA_NONE), EFI_SUCCESS);
    ASSERT_EQ (State (C, WIFI_STA_NONE, WIFI_STA_AUTH), EFI_SUCCESS);
    ASSERT_EQ (State (C, WIFI_STA_AUTH, WIFI_STA_ASSOC), EFI_SUCCESS);
    C.Vif.BssConf.Assoc = TRUE;
    ASSERT_EQ (Device->Ops->BssInfoChanged (Device, &C.Vif, &C.Vif.BssConf, WIFI_BSS_CHANGED_ASSOC), EFI_SUCCESS);
  }

  void Leave (Connection &C)
  {
    // Goes from NONE straight to NOTEXIST, which deletes the peer first. The remaining calls undo
    // the join in reverse, and the tests check the firmware's log for exactly this order. EXPECT
    // is used so that one failed step does not skip the others.
    EXPECT_EQ (State (C, WIFI_STA_NONE, WIFI_STA_NOTEXIST), EFI_SUCCESS);
    C.Vif.BssConf.Assoc = FALSE;
    EXPECT_EQ (Device->Ops->BssInfoChanged (Device, &C.Vif, &C.Vif.BssConf, WIFI_BSS_CHANGED_ASSOC), EFI_SUCCESS);
    EXPECT_EQ (Device->Ops->UnassignChannelContext (Device, &C.Vif, &C.Context), EFI_SUCCESS);
    EXPECT_EQ (Device->Ops->RemoveInterface (Device, &C.Vif), EFI_SUCCESS);
  }

  const fwemu::AthChip::Peer *Peer ()
  {
    fwemu::AthChip::Mac  Address;
    std::memcpy (Address.data (), kBssid.data (), 6);
    // Looks the peer up afresh on each call and returns null when the firmware has none, which is
    // also the expected state after a leave.
    auto  Found = Chip->Peers ().find (Address);
    return (Found == Chip->Peers ().end ()) ? nullptr : &Found->second;
  }
};

// One started adapter joins and leaves many more times than the firmware
// has peers (35): each leave gives its peer back, so every join succeeds.
TEST_F (AthConnectionOpsTest, FortyJoinsAndLeavesOnOneStartedAdapter)
{
  Bind ();
  // Forty cycles exceed the 35 peers the firmware has, so a leave that kept its peer would make a
  // later join fail within the loop.
  for (int Cycle = 0; Cycle < 40; Cycle++) {
    SCOPED_TRACE ("cycle " + std::to_string (Cycle));
    Connection  C;
    Prepare (C);
    // A failed ASSERT inside Join returns from Join alone. This wrapper ends the test instead,
    // which keeps the lines below from running on a half-made connection.
    ASSERT_NO_FATAL_FAILURE (Join (C));
    ASSERT_NE (Peer (), nullptr);
    EXPECT_TRUE (Peer ()->Associated);
    Leave (C);
    EXPECT_TRUE (Chip->Peers ().empty ());
    EXPECT_TRUE (Chip->Vdevs ().empty ());
  }
}

TEST_F (AthConnectionOpsTest, JoinLeaveAndTheirRefusals)
{
  Bind ();
  Connection  C;
  Prepare (C);
  Join (C);
  ASSERT_EQ (Chip->Vdevs ().count (0), 1u);
  EXPECT_EQ (Chip->Vdevs ().at (0).State, fwemu::AthChip::VdevState::Up);
  EXPECT_EQ (Chip->Vdevs ().at (0).Frequency, 2437u);
  EXPECT_EQ (Chip->Vdevs ().at (0).Aid, 3u);
  // The bit is cleared while id 0 is in use; the leave further down has to set it again.
  EXPECT_EQ (Adapter->FreeVdevMap & 1u, 0u);

  // A second start, a station's 2 -> 3 (nothing sent), a key index of 4.
  size_t  Sent = Chip->WmiCommands ().size ();
  EXPECT_EQ (Device->Ops->AssignChannelContext (Device, &C.Vif, &C.Context), ATH10K_STATUS (-16));
  EXPECT_EQ (State (C, WIFI_STA_AUTH, WIFI_STA_ASSOC), EFI_SUCCESS);
  WIFI_KEY_RECORD  Key = {};
  Key.Cipher    = WIFI_CIPHER_SUITE_CCMP;
  // The key slots run from 0 to 3, so 4 is the first index out of range and must be refused before
  // anything is stored or sent.
  Key.KeyIndex  = 4;
  Key.KeyLength = 16;
  EXPECT_EQ (Device->Ops->SetKey (Device, &C.Vif, &C.Ap, WIFI_SET_KEY, &Key), ATH10K_STATUS (-28));
  EXPECT_EQ (Chip->WmiCommands ().size (), Sent);

  // A pairwise key installed, then removed from the firmware; a WEP slot cleared.
  Key.KeyIndex = 0;
  Key.Flags    = WIFI_KEY_FLAG_PAIRWISE;
  std::memset (Key.Key, 0x3C, 16);
  ASSERT_EQ (Device->Ops->SetKey (Device, &C.Vif, &C.Ap, WIFI_SET_KEY, &Key), EFI_SUCCESS);
  ASSERT_EQ (Chip->Keys ().size (), 1u);
  EXPECT_EQ (Chip->Keys ().begin ()->second.Cipher, 4u);
  EXPECT_EQ (Chip->Keys ().begin ()->second.Data, Bytes (16, 0x3C));
  ASSERT_EQ (Device->Ops->SetKey (Device, &C.Vif, &C.Ap, WIFI_DISABLE_KEY, &Key), EFI_SUCCESS);
  EXPECT_TRUE (Chip->Keys ().empty ()) << "the removed key is gone from the firmware";
  WIFI_KEY_RECORD  Wep = {};
  Wep.Cipher    = WIFI_CIPHER_SUITE_WEP104;
  Wep.KeyIndex  = 1;
  Wep.KeyLength = 13;
  ASSERT_EQ (Device->Ops->SetKey (Device, &C.Vif, &C.Ap, WIFI_SET_KEY, &Wep), EFI_SUCCESS);
  EXPECT_TRUE (Adapter->WepKeyPresent[1]);
  EXPECT_EQ (Chip->Keys ().begin ()->second.Data.size (), 13u) << "the install carries the key's own length";
  EXPECT_EQ (Chip->Keys ().begin ()->second.Flags, 3u) << "group key without a default index";
  ASSERT_EQ (Device->Ops->SetKey (Device, &C.Vif, &C.Ap, WIFI_DISABLE_KEY, &Wep), EFI_SUCCESS);
  // Removing a WEP key has to clear the driver's own record of the slot as well as the firmware's
  // key; both are checked, since either could be left behind alone.
  EXPECT_FALSE (Adapter->WepKeyPresent[1]);
  EXPECT_TRUE (Chip->Keys ().empty ());

  // The peer limit.
  Connection  Other;
  Prepare (Other);
  // A different address, so the driver sees a new peer and not the one already joined.
  Other.Ap.Address[5] ^= 0x40;
  UINT32  Limit      = Adapter->PeerLimit;
  // Lowering the limit to the present number of peers makes the very next one too many, without
  // having to create them all. The real limit is put back right after.
  Adapter->PeerLimit = Adapter->PeerCount;
  EXPECT_EQ (State (Other, WIFI_STA_NOTEXIST, WIFI_STA_NONE), ATH10K_STATUS (-55));
  Adapter->PeerLimit = Limit;

  // Leaving: peer, down, stop, delete; the id is free again.
  size_t  Logged = Chip->ConnectionLog.size ();
  Leave (C);
  EXPECT_EQ (std::vector<std::string> (Chip->ConnectionLog.begin () + (long)Logged, Chip->ConnectionLog.end ()),
             (std::vector<std::string>{ "peer delete", "vdev down 0", "vdev stop 0", "vdev delete 0" }));
  EXPECT_EQ (Adapter->FreeVdevMap & 1u, 1u);
  EXPECT_TRUE (Chip->Vdevs ().empty ());

  // A start the firmware refuses fails, though an earlier start was
  // confirmed; so does one it never answers.
  ASSERT_EQ (Device->Ops->AddInterface (Device, &C.Vif), EFI_SUCCESS);
  // The next start is answered with an error status. The driver must not take the confirmation of
  // the earlier, successful start for this one, so it waits its full 500 ms and fails.
  Chip->StartStatuses = { 1 };
  uint64_t  Before = fw::Dxe ().NowNs ();
  EXPECT_EQ (Device->Ops->AssignChannelContext (Device, &C.Vif, &C.Context), ATH10K_STATUS (-60));
  EXPECT_GE (fw::Dxe ().NowNs () - Before, 500 * fw::kNsPerMs);
  // The device still exists but has not started, so the next attempt can use the same interface
  // without adding it again.
  EXPECT_EQ (Chip->Vdevs ().at (0).State, fwemu::AthChip::VdevState::Created);
  Chip->AnswerStarts = false;
  EXPECT_EQ (Device->Ops->AssignChannelContext (Device, &C.Vif, &C.Context), ATH10K_STATUS (-60));
  Chip->AnswerStarts = true;
  EXPECT_EQ (Device->Ops->UnassignChannelContext (Device, &C.Vif, &C.Context), ATH10K_STATUS (-1)) << "not started";

  // A stop is confirmed by the firmware's stopped event, not by the
  // confirmation the start left behind: one it never answers fails.
  ASSERT_EQ (Device->Ops->AssignChannelContext (Device, &C.Vif, &C.Context), EFI_SUCCESS);
  Chip->AnswerStops = false;
  Before            = fw::Dxe ().NowNs ();
  EXPECT_EQ (Device->Ops->UnassignChannelContext (Device, &C.Vif, &C.Context), ATH10K_STATUS (-1)) << "stop never confirmed";
  EXPECT_GE (fw::Dxe ().NowNs () - Before, 600 * fw::kNsPerMs) << "100 ms, then 500 polls of 1 ms";
  EXPECT_EQ (Chip->ConnectionLog.back (), "vdev stop 0");
  // Removal must work even though the stop was never confirmed; otherwise a silent firmware would
  // leave the interface behind for good.
  EXPECT_EQ (Device->Ops->RemoveInterface (Device, &C.Vif), EFI_SUCCESS);
  EXPECT_TRUE (Chip->Violations ().empty ()) << Chip->Violations ().front ();
}

TEST_F (AthConnectionOpsTest, AFailedAssociationFailsBssInfoChanged)
{
  Bind ();
  Connection  C;
  Prepare (C);
  ASSERT_EQ (Device->Ops->AddInterface (Device, &C.Vif), EFI_SUCCESS);
  ASSERT_EQ (Device->Ops->AssignChannelContext (Device, &C.Vif, &C.Context), EFI_SUCCESS);
  ASSERT_EQ (State (C, WIFI_STA_NOTEXIST, WIFI_STA_NONE), EFI_SUCCESS);
  C.Vif.BssConf.Assoc = TRUE;
  // Fails the very next mapping, so nothing that maps memory may be placed between this line and
  // the call under test.
  Pci->FailNth (Op::Map, 1);     // the peer association's message
  EFI_STATUS  Status = Device->Ops->BssInfoChanged (Device, &C.Vif, &C.Vif.BssConf, WIFI_BSS_CHANGED_ASSOC);
  EXPECT_TRUE (EFI_ERROR (Status));
  EXPECT_FALSE (Peer ()->Associated);
  // The device must stay in its started state: bringing it up without an associated peer would be
  // worse than failing the join.
  EXPECT_EQ (Chip->Vdevs ().at (0).State, fwemu::AthChip::VdevState::Started) << "not brought up";
  C.Vif.BssConf.Assoc = FALSE;
  EXPECT_EQ (Device->Ops->BssInfoChanged (Device, &C.Vif, &C.Vif.BssConf, WIFI_BSS_CHANGED_ASSOC), EFI_SUCCESS) << "leaving always succeeds";
}

// One row gives the channel and the peer's abilities, then what the firmware must be told. PhyMode
// describes the peer and StartMode the device, and they may differ: Ht40On2Ghz starts the device
// in mode 7 but associates the peer in mode 1.
struct PhyCase {
  const char  *Name;
  UINT32      Band;
  // An index into the band's channel list, so 5 on 2.4 GHz is 2437 MHz and 0 on 5 GHz is 5180 MHz.
  UINT32      Channel;
  UINT32      Width;
  bool        Ht;
  bool        Vht;
  // Bit mask over the band's rate table. LegacyRates below is its number of set bits: 0xFFF gives
  // 12 and 0x00F gives 4.
  UINT32      Rates;
  UINT32      PhyMode;
  UINT32      Flags;        ///< peer flags expected set
  size_t      LegacyRates;
  UINT32      StartMode;    ///< the virtual-device start's PHY mode
  bool        NoOfdm = false;   ///< the channel allows no OFDM
};

class AthPhyModeTest : public AthConnectionOpsTest, public ::testing::WithParamInterface<PhyCase> {};

TEST_P (AthPhyModeTest, PeerAssociationFields)
{
  const PhyCase  &P = GetParam ();
  Bind ();
  Connection  C;
  Prepare (C, P.Band, P.Channel, P.Width);
  // Replaces the full mask Prepare has just set, so it has to come after that call.
  C.Ap.SupportedRates[P.Band] = P.Rates;
  if (P.NoOfdm) {
    // Written into the driver's own channel table, and before Join, because the start chooses its
    // mode from the flags. It turns the start's mode from 1 into 2 for the same four rates.
    Band (P.Band)->Channels[P.Channel].Flags |= WIFI_CHANNEL_FLAG_NO_OFDM;
  }
  if (P.Ht) {
    C.Ap.HtCap.HtSupported   = TRUE;
    C.Ap.HtCap.Cap           = 0x0062;          // 40 MHz, short guard intervals
    C.Ap.HtCap.AmpduFactor   = 3;
    C.Ap.HtCap.AmpduDensity  = 5;
    C.Ap.HtCap.Mcs.RxMask[0] = 0xFF;
    C.Ap.RxNss               = 1;
  }
  if (P.Vht) {
    C.Ap.VhtCap.VhtSupported    = TRUE;
    C.Ap.VhtCap.Cap             = 0x0180'0000 | 0x2;
    C.Ap.VhtCap.VhtMcs.RxMcsMap = 0xFFFE;
    C.Ap.VhtCap.VhtMcs.TxMcsMap = 0xFFFE;
  }
  Join (C);
  const auto  *Peer = this->Peer ();
  ASSERT_NE (Peer, nullptr);
  EXPECT_EQ (Peer->Assoc.PhyMode, P.PhyMode);
  EXPECT_EQ (Chip->Vdevs ().at (0).PhyMode, P.StartMode) << "the start's mode by band and width";
  EXPECT_EQ (Peer->Assoc.PeerFlags & P.Flags, P.Flags);
  EXPECT_EQ (Peer->Assoc.LegacyRates.size (), P.LegacyRates);
  // This flag is expected just in the 5 GHz HT and VHT rows. On 2.4 GHz the HT rows stay legacy,
  // so the HT fields are not checked for them.
  if ((P.Flags & 0x1000) != 0) {
    // The limit is 2^(13 + 3) - 1 = 65535 bytes. The VHT row arrives at the same figure from its
    // own exponent: bits 23-25 of 0x01800000 hold 3.
    EXPECT_EQ (Peer->Assoc.MaxMpdu, (1u << 16) - 1) << "A-MPDU factor 3 (VHT: exponent 3)";
    // A density code of 5 stands for 4 microseconds, so the code must be translated and not passed
    // on as it is.
    EXPECT_EQ (Peer->Assoc.MpduDensity, 4u);
    // One rate per bit of the first receive mask: 0xFF gives eight, those of a single stream.
    EXPECT_EQ (Peer->Assoc.HtRates.size (), 8u);
    EXPECT_EQ (Peer->Params.at (1), 1u) << "SM power-save field 0 -> {1, 2, 0, 0}[0]";
  }
  if (P.Vht) {
    EXPECT_EQ (Peer->Assoc.Vht[3], 0xFFFEu) << "one stream, MCS 0-8";
  }
  EXPECT_TRUE (Chip->Violations ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
  Bands, AthPhyModeTest,
  ::testing::Values (PhyCase { "Legacy11g", WIFI_BAND_2GHZ, 5, 0, false, false, 0xFFF, 1, 0x1, 12, 1 },
                     PhyCase { "Legacy11b", WIFI_BAND_2GHZ, 5, 0, false, false, 0x00F, 2, 0x1, 4, 1 },
                     PhyCase { "Legacy11bChannel", WIFI_BAND_2GHZ, 5, 0, false, false, 0x00F, 2, 0x1, 4, 2, true },
                     PhyCase { "Ht2GhzStaysLegacy", WIFI_BAND_2GHZ, 5, 1, true, false, 0xFFF, 1, 0x1, 12, 5 },
                     PhyCase { "Ht40On2Ghz", WIFI_BAND_2GHZ, 5, 2, true, false, 0xFFF, 1, 0x1, 12, 7 },
                     PhyCase { "Legacy11a", WIFI_BAND_5GHZ, 0, 0, false, false, 0xFF, 0, 0x1, 8, 0 },
                     PhyCase { "Ht20", WIFI_BAND_5GHZ, 0, 1, true, false, 0xFF, 4, 0x1001, 8, 4 },
                     PhyCase { "Ht40", WIFI_BAND_5GHZ, 0, 2, true, false, 0xFF, 6, 0x3001, 8, 6 },
                     PhyCase { "Vht80", WIFI_BAND_5GHZ, 0, 3, true, true, 0xFF, 10, 0x6003001, 8, 10 }),
  [](const ::testing::TestParamInfo<PhyCase> &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace athtest
