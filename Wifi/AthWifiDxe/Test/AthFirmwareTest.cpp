// The core probe and the firmware download through the driver binding,
// against the chip model's boot loader: what the boot loader received,
// what target memory holds, whether the firmware started.
#include "AthWifiFixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "AthFirmwareGenerator.h"

namespace athtest {
namespace {

using fwemu::AthChip;
using fwemu::AthContainerElement;

/// What the core start saw of the firmware interface.
struct Seen {
  // The zeros are also the expected result of a bind that fails before the core start. BindThrough
  // and the case table fill these fields by position, so their order must not change on its own.
  UINT64  Features     = 0;
  UINT32  WmiVersion   = 0;
  UINT32  PeerLimit    = 0;
  UINT32  StationLimit = 0;
  UINT32  HttVersion   = 0;
  UINT32  Firmware     = 0;
  UINT32  Otp          = 0;
};

// Binds the driver against the chip model with a choice of firmware container and of how many core
// start steps run. Tests then compare the model's request log and target memory with what the
// driver should have sent.
class AthFirmwareTest : public AthWifiTest {
protected:
  void TearDown () override
  {
    // UseContainer leaves the global table pointing into Container, which dies with this fixture,
    // so the shipped files go back before the next test can bind.
    gAth10kFirmwareFiles = Shipped;
    AthWifiTest::TearDown ();
  }

  /// Binds with a core start that records the interface and runs its steps up to Last.
  EFI_STATUS BindThrough (unsigned Last)
  {
    Layers ().CoreStart = [this, Last] (ATH10K_ADAPTER_RECORD *Adapter) {
      // The record is copied before any step runs, so Saw holds what the probe alone derived from
      // the container. A Last of 0 then reports success without running a step.
      Saw = { Adapter->FeatureBits, Adapter->WmiVersion, Adapter->PeerLimit, Adapter->StationLimit, Adapter->HttVersion,
              Adapter->FirmwareLength, Adapter->OtpLength };
      return (Last == 0) ? 0 : RunCoreStart (Adapter, Last);
    };
    return Start ();
  }

  // The bytes are copied into the fixture because the global table keeps only a pointer and a
  // size. Each call may move the vector's storage, so both are set again every time.
  void UseContainer (const std::vector<uint8_t> &Bytes)
  {
    Container                          = Bytes;
    gAth10kFirmwareFiles.Container     = Container.data ();
    gAth10kFirmwareFiles.ContainerSize = Container.size ();
  }

  // Returns copies in the order of the log. The log also holds the requests made during the bind,
  // so a test that counts new ones has to take the number beforehand.
  std::vector<AthChip::BmiRequest> Requests (uint32_t Command) const
  {
    std::vector<AthChip::BmiRequest>  Out;
    for (const auto &Request : Chip->BmiLog ()) {
      if (Request.Command == Command) {
        Out.push_back (Request);
      }
    }
    return Out;
  }

  // Taken when the fixture is constructed, before a test body can replace the container.
  ATH10K_FIRMWARE_FILES  Shipped = gAth10kFirmwareFiles;
  std::vector<uint8_t>   Container;
  Seen                   Saw;
};

TEST_F (AthFirmwareTest, AnUnknownTargetVersionFailsTheProbeAndPowersTheBusDown)
{
  Chip->TargetVersion = 0x05020002;
  EXPECT_EQ (Start (), ATH10K_STATUS (-22));
  // The version is rejected in the probe itself, so the core start must not have been reached.
  EXPECT_EQ (Layers ().CoreStarts, 0u);
  EXPECT_EQ (Chip->WarmResets, 3u) << "power-up, the probe's power-down, the release";
  ExpectControllerReleased ("unknown target version");
}

// Each row binds a fresh controller with one container. The expected limits follow the WMI
// version: 1 gives 16 peers, 16 stations and HTT 1; 2 and 3 give 144, 128 and 2; 4 gives 35, 32
// and 3; 0 and 6 leave all three at zero.
TEST_F (AthFirmwareTest, TheContainerAndTheInterfaceVersions)
{
  // Replaces the data of elements already in the default list. An Id the defaults lack changes
  // nothing, so the row would silently test the default container.
  auto  With = [] (uint32_t Id, std::vector<uint8_t> Data) {
    auto  Elements = fwemu::AthDefaultElements ();
    for (auto &Element : Elements) {
      if (Element.Id == Id) {
        Element.Data = Data;
      }
    }
    return Elements;
  };
  auto  Without = [] (uint32_t Id) {
    auto  Elements = fwemu::AthDefaultElements ();
    std::erase_if (Elements, [Id] (const AthContainerElement &E) { return E.Id == Id; });
    return Elements;
  };
  // Lays the value out low byte first whatever the host's byte order: Word (6) gives 6, 0, 0, 0.
  auto  Word = [] (uint32_t Value) { return std::vector<uint8_t>{ (uint8_t)Value, (uint8_t)(Value >> 8), (uint8_t)(Value >> 16), (uint8_t)(Value >> 24) }; };
  auto  Overrun = fwemu::BuildAthContainer (fwemu::AthDefaultElements ());
  Overrun[Overrun.size () - 8] = 9;          // the last element claims 9 bytes where 4 remain
  // With a version word of 0 the version comes from feature bits 1 and 4: 0x00 gives 1, 0x02 gives
  // 2, 0x12 gives 3, and 0x10, bit 4 without bit 1, stays at 0.
  auto  WmiZero = [&] (std::vector<uint8_t> Features) {
    auto  Elements = With (5, Word (0));
    for (auto &Element : Elements) {
      if (Element.Id == 2) {
        Element.Data = Features;
      }
    }
    return fwemu::BuildAthContainer (Elements);
  };

  // In the feature row the bytes 0x12, 0xFE, 0xFF set bits 1, 4 and 9 to 23, and the expected
  // 0x212 keeps just 1, 4 and 9. The 5-byte version element counts as absent, so its row ends at
  // version 1 through the default features 0x80, which have neither bit 1 nor bit 4.
  struct {
    const char            *Name;
    std::vector<uint8_t>  Bytes;
    EFI_STATUS            Expected;
    Seen                  Saw;       ///< when the core start is reached
  } const  Cases[] = {
    { "shipped", fwemu::AthFirmware ().Container, EFI_SUCCESS, { 0x80, 4, 35, 32, 3, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "bad magic", fwemu::BuildAthContainer (fwemu::AthDefaultElements (), "QCA-ATH11K"), ATH10K_STATUS (-22), {} },
    { "overrunning element", Overrun, ATH10K_STATUS (-22), {} },
    { "no firmware", fwemu::BuildAthContainer (Without (3)), ATH10K_STATUS (-125), {} },
    { "no OTP", fwemu::BuildAthContainer (Without (4)), EFI_SUCCESS, { 0x80, 4, 35, 32, 3, fwemu::kAthFirmwareSize, 0 } },
    { "features 1, 4, 9, 10 bits only", fwemu::BuildAthContainer (With (2, { 0x12, 0xFE, 0xFF })), EFI_SUCCESS,
      { 0x212, 4, 35, 32, 3, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "WMI version 2", fwemu::BuildAthContainer (With (5, Word (2))), EFI_SUCCESS, { 0x80, 2, 144, 128, 2, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "WMI 5-byte element skipped", fwemu::BuildAthContainer (With (5, { 2, 0, 0, 0, 0 })), EFI_SUCCESS,
      { 0x80, 1, 16, 16, 1, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "version 6", fwemu::BuildAthContainer (With (5, Word (6))), EFI_SUCCESS, { 0x80, 6, 0, 0, 0, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "feature 4 without 1", WmiZero ({ 0x10 }), EFI_SUCCESS, { 0x10, 0, 0, 0, 0, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "version 0, no feature", WmiZero ({ 0x00 }), EFI_SUCCESS, { 0x00, 1, 16, 16, 1, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "version 0, feature 1", WmiZero ({ 0x02 }), EFI_SUCCESS, { 0x02, 2, 144, 128, 2, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
    { "version 0, features 1 and 4", WmiZero ({ 0x12 }), EFI_SUCCESS, { 0x12, 3, 144, 128, 2, fwemu::kAthFirmwareSize, fwemu::kAthOtpSize } },
  };
  for (const auto &Case : Cases) {
    MakeController (AthChip::kVendorId, AthChip::kDeviceId);
    // CoreStarts is checked as 1 or 0 per row, so the count must not carry over from the row
    // before.
    Layers () = StandIns ();
    // A rejected container never reaches the hook, so without this the previous row's values would
    // still be here and fail the comparison with zeros.
    Saw       = {};
    UseContainer (Case.Bytes);
    EXPECT_EQ (BindThrough (0), Case.Expected) << Case.Name;
    EXPECT_EQ (Layers ().CoreStarts, (Case.Expected == EFI_SUCCESS) ? 1u : 0u) << Case.Name;
    EXPECT_EQ (Saw.Features, Case.Saw.Features) << Case.Name;
    EXPECT_EQ (Saw.WmiVersion, Case.Saw.WmiVersion) << Case.Name;
    EXPECT_EQ (Saw.PeerLimit, Case.Saw.PeerLimit) << Case.Name;
    EXPECT_EQ (Saw.StationLimit, Case.Saw.StationLimit) << Case.Name;
    EXPECT_EQ (Saw.HttVersion, Case.Saw.HttVersion) << Case.Name;
    EXPECT_EQ (Saw.Firmware, Case.Saw.Firmware) << Case.Name;
    EXPECT_EQ (Saw.Otp, Case.Saw.Otp) << Case.Name;
    // Only a successful bind leaves something to unbind; a failed one must have released the
    // controller by itself, which the check below expects in both cases.
    if (Case.Expected == EFI_SUCCESS) {
      EXPECT_EQ (Unbind (), EFI_SUCCESS) << Case.Name;
    }
    ExpectControllerReleased (Case.Name);
  }
}

TEST_F (AthFirmwareTest, BoardDataOtpAndFirmwareGoInInTheCoreStartsOrder)
{
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  const auto  &Files = fwemu::AthFirmware ();

  // Configuration words of the host-interest area.
  EXPECT_EQ (Chip->TargetWord (AthChip::kHostInterest + 0x00), 2u);
  // The two values share no bits, so the whole word has to read 0x2219.
  EXPECT_EQ (Chip->TargetWord (AthChip::kHostInterest + 0x10), 0x11u | 0x2208u);
  EXPECT_EQ (Chip->TargetWord (AthChip::kHostInterest + 0xBC), 0x0042u);
  EXPECT_EQ (Chip->TargetWord (AthChip::kHostInterest + 0x20), 0u) << "feature bit 9 is absent";

  // Board data: 34 writes (33 of 244 bytes, one of 72), then word 0x58.
  std::vector<uint32_t>  BoardWrites;
  for (const auto &Write : Requests (3)) {
    // Configuration words go out with the same command, so the address range picks out the board
    // data.
    if ((Write.Address >= AthChip::kBoardDataArea) && (Write.Address < AthChip::kBoardDataArea + fwemu::kAthBoardDataSize)) {
      // The size before the push is the index of this chunk, so the writes must be contiguous and
      // in order. The last starts at 33 * 244 = 8052, and its 72 bytes bring the total to 8124.
      EXPECT_EQ (Write.Address, AthChip::kBoardDataArea + 244 * BoardWrites.size ());
      BoardWrites.push_back (Write.Length);
    }
  }
  ASSERT_EQ (BoardWrites.size (), 34u);
  EXPECT_EQ (std::count (BoardWrites.begin (), BoardWrites.end (), 244u), 33);
  EXPECT_EQ (BoardWrites.back (), 72u);
  EXPECT_EQ (Chip->TargetBytes (AthChip::kBoardDataArea, fwemu::kAthBoardDataSize), Files.BoardData);
  EXPECT_EQ (Chip->TargetWord (AthChip::kHostInterest + 0x58), 1u);

  // The OTP: two stream starts around 95 messages of 248 bytes, one of 188
  // and one of 4 (its last byte and three zeros), then executed; then the
  // firmware the same way; then done.
  struct Run {
    uint32_t  Command;
    uint32_t  Value;       ///< address, or the data length of a compressed-data run
    uint32_t  Count;
    bool operator== (const Run &O) const { return (Command == O.Command) && (Value == O.Value) && (Count == O.Count); }
  };
  std::vector<Run>  Sequence;
  for (const auto &Request : Chip->BmiLog ()) {
    // These commands get an entry each even when repeated, so a doubled stream start or execute
    // breaks the comparison.
    if ((Request.Command == 13) || (Request.Command == 4) || (Request.Command == 1)) {
      Sequence.push_back ({ Request.Command, Request.Address, 1 });
    } else if (Request.Command == 14) {
      // Only neighbouring data messages of equal length are merged. A change of length or a
      // command in between opens a new run, which keeps the order visible.
      if (!Sequence.empty () && (Sequence.back ().Command == 14) && (Sequence.back ().Value == Request.Length)) {
        Sequence.back ().Count++;
      } else {
        Sequence.push_back ({ 14, Request.Length, 1 });
      }
    }
  }
  // For the OTP, 95 * 248 + 188 = 23748 bytes plus one padded word carry 23749 bytes. The
  // firmware's 2346 * 248 + 244 = 582052 is a multiple of four, so it has no padded word. A stream
  // start at address 0 closes each stream.
  const std::vector<Run>  Expected = {
    { 13, 0x1234, 1 }, { 14, 248, 95 }, { 14, 188, 1 }, { 14, 4, 1 }, { 13, 0, 1 }, { 4, 0x1234, 1 },
    { 13, 0x1234, 1 }, { 14, 248, 2346 }, { 14, 244, 1 }, { 13, 0, 1 }, { 1, 0, 1 },
  };
  EXPECT_TRUE (Sequence == Expected);
  for (const auto &Message : Chip->Sent (0)) {
    // On the wire a message is an 8-byte header, with the command at offset 0 and the length at
    // offset 4, followed by the data. The first match is the OTP's tail, as the OTP goes in first.
    if ((Message.Data.size () == 12) && (Message.Data[0] == 14) && (Message.Data[4] == 4)) {
      EXPECT_EQ (std::vector<uint8_t> (Message.Data.begin () + 8, Message.Data.end ()), (std::vector<uint8_t>{ Files.Otp.back (), 0, 0, 0 }));
      break;
    }
  }
  EXPECT_EQ (Chip->OtpRuns, 1u);
  // The firmware is loaded over the OTP at the same address, so memory can only be compared with
  // the firmware by now; the OTP is vouched for by its messages and its run count.
  EXPECT_EQ (Chip->TargetBytes (0x1234, fwemu::kAthFirmwareSize), Files.Firmware);
  EXPECT_EQ (Chip->FirmwareStarts, 1u);
  EXPECT_TRUE (Chip->FirmwareRunning ());

  // The firmware came up: HTC, WMI, the MAC address.
  EXPECT_TRUE (Chip->HtcSetupComplete);
  EXPECT_EQ (std::memcmp (gAth10kAdapter->MacAddress, Chip->MacAddress.data (), 6), 0);
}

TEST_F (AthFirmwareTest, AfterDoneEveryBootLoaderMessageGivesMinus16WithoutBusTraffic)
{
  ASSERT_EQ (BindThrough (7), EFI_SUCCESS);
  ATH10K_ADAPTER_RECORD  *Adapter = gAth10kAdapter;
  // These three baselines cover a message sent, a DMA access and a doorbell write, so a refusal
  // that comes only after the bus was touched is noticed.
  size_t                 Sent     = Chip->Sent (0).size ();
  uint64_t               Dma      = Pci->DmaAccesses;
  uint64_t               Doorbell = Chip->Writes (0x34400 + 0x3C);
  UINT32                 Value    = 0;
  UINT32                 Version;
  UINT32                 Type;
  EXPECT_EQ (Ath10kBmiReadHostInterest (Adapter, 0x54, &Value), -16);
  EXPECT_EQ (Ath10kBmiWriteHostInterest (Adapter, 0x58, 1), -16);
  EXPECT_EQ (Ath10kBmiFastDownload (Adapter, 0x1234, &Value, 4), -16);
  EXPECT_EQ (Ath10kBmiExecute (Adapter, 0x1234, 0, &Value), -16);
  EXPECT_EQ (Ath10kBmiGetTargetInfo (Adapter, &Version, &Type), -16);
  // Done itself is refused the second time, like the other requests.
  EXPECT_EQ (Ath10kBmiDone (Adapter), -16);
  EXPECT_EQ (Chip->Sent (0).size (), Sent);
  EXPECT_EQ (Pci->DmaAccesses, Dma);
  EXPECT_EQ (Chip->Writes (0x34400 + 0x3C), Doorbell);
}

// The boot loader's answer counts as long as it came: a short one fails an
// execute or a target-info request, and a read goes on from where the
// short answer ended.
TEST_F (AthFirmwareTest, ShortBootLoaderAnswers)
{
  // Set before the bind, because the probe itself asks for the target information.
  Chip->BmiShortAnswers[ATH10K_BMI_GET_TARGET_INFO] = 8;
  EXPECT_EQ (Start (), ATH10K_STATUS (-5));
  ExpectControllerReleased ("short target information");

  // The same controller is bound again, so the short answer must be gone or this probe would fail
  // too.
  Chip->BmiShortAnswers.clear ();
  ASSERT_EQ (BindThrough (0), EFI_SUCCESS);
  ATH10K_ADAPTER_RECORD  *Adapter = gAth10kAdapter;
  size_t                 Reads    = Requests (ATH10K_BMI_READ_MEMORY).size ();
  // The 16-byte read gets 6 bytes first, then asks for the other 10 at offset 6. Two requests in
  // all mean that the second was answered in full.
  Chip->BmiShortAnswers[ATH10K_BMI_READ_MEMORY] = 6;
  UINT8  Bytes[16];
  // The fill pattern makes a byte that the read skipped stand out in the comparison.
  std::memset (Bytes, 0xEE, sizeof (Bytes));
  ASSERT_EQ (Ath10kBmiReadMemory (Adapter, AthChip::kHostInterest, Bytes, sizeof (Bytes)), 0);
  EXPECT_EQ (std::vector<uint8_t> (Bytes, Bytes + sizeof (Bytes)), Chip->TargetBytes (AthChip::kHostInterest, sizeof (Bytes)));
  auto  Now = Requests (ATH10K_BMI_READ_MEMORY);
  ASSERT_EQ (Now.size (), Reads + 2);
  EXPECT_EQ (Now[Reads + 1].Address, AthChip::kHostInterest + 6);
  EXPECT_EQ (Now[Reads + 1].Length, 10u);

  // Two bytes cannot fill the 4-byte result, so the call fails and must leave the caller's
  // variable as it was.
  Chip->BmiShortAnswers[ATH10K_BMI_EXECUTE] = 2;
  UINT32  Result = 0x5A5A;
  EXPECT_EQ (Ath10kBmiExecute (Adapter, 0x1234, 0, &Result), -5);
  EXPECT_EQ (Result, 0x5A5Au);
}

TEST_F (AthFirmwareTest, AnExtendedBoardDataAreaStopsTheDownload)
{
  Chip->ExtendedBoardData = 0x4E0000;
  EXPECT_EQ (BindThrough (17), ATH10K_STATUS (-22));
  // Board data alone would take 34 writes, so at most six shows that the download stopped ahead of
  // it.
  EXPECT_TRUE (Requests (3).size () <= 6u) << "only the configuration words were written";
  EXPECT_EQ (Chip->FirmwareStarts, 0u);
  ExpectControllerReleased ("extended board data");
}

TEST_F (AthFirmwareTest, BootLoaderAnswersAreAwaitedTwoMillisecondsAndLateOnesFindNothing)
{
  struct {
    const char  *Name;
    uint64_t    LatencyNs;
    bool        Never;
    INT32       Expected;
  } const  Cases[] = {
    { "at once", 0, false, 0 },
    { "1.9 ms", 1900 * 1000, false, 0 },
    { "2.1 ms", 2100 * 1000, false, -60 },
    { "never", 0, true, -60 },
  };
  for (const auto &Case : Cases) {
    MakeController (AthChip::kVendorId, AthChip::kDeviceId);
    Layers () = StandIns ();
    ASSERT_EQ (BindThrough (1), EFI_SUCCESS) << Case.Name;       // the boot loader still runs
    // The latency is set after the bind so that it affects only the read below and not the
    // requests of the probe.
    Chip->BmiLatencyNs    = Case.LatencyNs;
    Chip->BmiNeverAnswers = Case.Never;
    // Binding resets the chip as well, so only the difference from here on says what the timeout
    // did.
    unsigned  Resets = Chip->WarmResets;
    UINT32    Value  = 0;
    EXPECT_EQ (Ath10kBmiReadHostInterest (gAth10kAdapter, 0x54, &Value), Case.Expected) << Case.Name;
    if (Case.Expected == 0) {
      EXPECT_EQ (Value, AthChip::kBoardDataArea) << Case.Name;
      EXPECT_EQ (Chip->WarmResets, Resets) << Case.Name;
    } else {
      EXPECT_EQ (Chip->WarmResets, Resets + 1) << Case.Name << ": the target is reset before the pages go back";
    }
    // A late answer has nowhere to go (a DMA into a page no longer mapped
    // would be a violation of the controller).
    fw::Dxe ().AdvanceTime (50 * fw::kNsPerMs);
    EXPECT_TRUE (Pci->Violations ().empty ()) << Case.Name;
    EXPECT_EQ (Unbind (), EFI_SUCCESS) << Case.Name;
    ExpectControllerReleased (Case.Name);
  }

  // Through the bind: get target info without an answer fails the probe.
  MakeController (AthChip::kVendorId, AthChip::kDeviceId);
  Layers ()             = StandIns ();
  // Set ahead of the bind this time, so the probe's own request is the one that times out and the
  // core start is not reached.
  Chip->BmiNeverAnswers = true;
  EXPECT_EQ (BindThrough (1), ATH10K_STATUS (-60));
  EXPECT_EQ (Layers ().CoreStarts, 0u);
  ExpectControllerReleased ("no answer to get target info");
}

}  // namespace
}  // namespace athtest
