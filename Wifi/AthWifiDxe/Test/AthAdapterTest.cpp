// The adapter's start, stop, quiesce and UNDI INITIALIZE under the UNDI
// frame, against the chip model: what the chip and the controller hold
// afterwards.
#include "AthWifiFixture.h"

#include <vector>

namespace athtest {
namespace {

/// A protocol GUID of the test's own, for an agent handle.
EFI_GUID  gTestAgentGuid = { 0x6B0C1A6E, 0x2D3F, 0x4B8E, { 0x91, 0x5A, 0x0C, 0x44, 0x7E, 0x12, 0x9D, 0x03 } };

/// The target's pipe table and service map, encoded here word by word.
std::vector<uint8_t>
Words (std::initializer_list<uint32_t> Values)
{
  // Bytes go out least significant first, so 0x104 becomes 04 01 00 00. The result can then be
  // compared byte for byte with what TargetBytes reads back from the chip model.
  std::vector<uint8_t>  Bytes;
  for (uint32_t V : Values) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Bytes.push_back ((uint8_t)(V >> Shift));
    }
  }
  return Bytes;
}

// Seven rows of six words, the first word of each row counting the pipes 0 to 6. That makes 7 * 6
// * 4 = 168 bytes, the length the bind test reads back, so a row added here changes that number
// too.
const std::vector<uint8_t>  kPipeTable = Words ({
  0, 2, 32, 256, 0, 0,   1, 1, 32, 2048, 0, 0,   2, 1, 64, 2048, 0, 0,   3, 2, 32, 2048, 0, 0,
  4, 2, 256, 256, 0, 0,  5, 2, 32, 2048, 0, 0,   6, 3, 32, 4096, 0, 0 });

// Triples of service, direction and pipe, where direction 2 is host to target and 1 is target to
// host: 0x300 goes up on pipe 4 and comes down on pipe 1. Seventeen triples, the all-zero one at
// the end included, give 17 * 3 * 4 = 204 bytes.
const std::vector<uint8_t>  kServiceMap = Words ({
  0x104, 2, 3, 0x104, 1, 2, 0x102, 2, 3, 0x102, 1, 2, 0x101, 2, 3, 0x101, 1, 2, 0x103, 2, 3, 0x103, 1, 2,
  0x100, 2, 3, 0x100, 1, 2, 0x001, 2, 0, 0x001, 1, 1, 0xFE00, 2, 0, 0xFE00, 1, 1, 0x300, 2, 4, 0x300, 1, 1, 0, 0, 0 });

TEST_F (AthWifiTest, BindsOnlyTheQca9377AndWritesThePipeLayoutIntoTheTarget)
{
  // One entry has the right vendor with another device, the other the right device number under
  // another vendor, so a match on only one half of the id would show.
  struct {
    uint16_t  Vendor;
    uint16_t  Device;
  } const  Refused[] = { { 0x168C, 0x003E }, { 0x8086, 0x0042 } };
  for (const auto &Id : Refused) {
    MakeController (Id.Vendor, Id.Device);
    EXPECT_EQ (Start (), EFI_UNSUPPORTED) << std::hex << Id.Vendor << ":" << Id.Device;
    // The refusal has to come before the chip is touched, not after a reset that is then undone.
    EXPECT_EQ (Chip->ColdResets, 0u);
  }

  MakeController (0x168C, 0x0042);
  // Set before the connect, so that the start finds 16 and has to raise it to 32. The value is
  // checked below in the device and in the driver's copy.
  Pci->Config ()[0x0D] = 16;                                          // latency timer below 32
  ASSERT_EQ (BS ()->ConnectController (Pci->Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_NE (gUndi.Current, nullptr);

  EXPECT_EQ (Chip->ColdResets, 1u);
  EXPECT_EQ (Chip->WarmResets, 1u);
  EXPECT_EQ (Chip->TargetBytes (fwemu::AthChip::kPipeConfigArea, 168), kPipeTable);
  EXPECT_EQ (Chip->TargetBytes (fwemu::AthChip::kServiceMapArea, 204), kServiceMap);
  EXPECT_EQ (Chip->TargetWord (0x400900), 0x6D8A0000u | 2);
  EXPECT_EQ (Chip->TargetWord (0x4008CC) & 0x10, 0x10u);
  EXPECT_EQ (Chip->TargetWord (fwemu::AthChip::kPcieStateRecord + 32) & 1, 0u) << "configuration flags bit 0 cleared";
  EXPECT_EQ (Chip->PipeForService (0x300, 2), 4) << "the target routes HTT data by the host's map";
  EXPECT_EQ (Chip->Register (0x3A000) & 0x2000, 0x2000u);

  // The frame keeps its own copy of configuration space. Command bits 0 and 2 (I/O space and bus
  // master) and the latency timer are compared in both places, because a change made only in the
  // device would leave the copy stale.
  const UINT8  *Copy = gUndi.Current->NicData.PciConfig;
  EXPECT_EQ (Pci->Config ()[4] & 0x05, 0x05);
  EXPECT_EQ (Copy[4] & 0x05, 0x05);
  EXPECT_EQ (Pci->Config ()[0x0D], 32);
  EXPECT_EQ (Copy[0x0D], 32);
  EXPECT_EQ (Pci->Attributes & EFI_PCI_DEVICE_ENABLE, (uint64_t)EFI_PCI_DEVICE_ENABLE);
  EXPECT_EQ (gUndi.Current->Ops, &gAth10kNicOps);
  EXPECT_EQ (gAth10kNicOps.GetChannelCount (gUndi.Current), 39u);
  EXPECT_GT (Chip->PostedBuffers (2), 0u) << "receive buffers posted by the bus start";
  EXPECT_TRUE (Pci->Violations ().empty ());
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (AthWifiTest, AFailedStartLeavesOnlyTheMemoryServices)
{
  // The memory services come with the first start and stay; everything
  // else a failed start took must be back.
  ASSERT_EQ (Start (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  // Pages cached in the pools would count as held memory, so they are given back before the
  // baseline is taken and again before each comparison with it.
  FreeAllMemPagePools ();
  const Held  Baseline = Holdings ();
  ASSERT_TRUE (HasMemoryProtocol ());

  // Shared by all the fault cases: the status must be an error and nothing but the baseline may
  // remain. ExpectControllerReleased also delivers a frame and lets 200 ms pass, so a timer or
  // ring left behind shows up here. Violations are cleared at the end so that one case cannot
  // spoil the next.
  auto  Check = [&] (const std::string &What, EFI_STATUS Status) {
    EXPECT_TRUE (EFI_ERROR (Status)) << What;
    EXPECT_EQ (gUndi.Current, nullptr) << What;
    ExpectControllerReleased (What.c_str ());
    FreeAllMemPagePools ();
    EXPECT_EQ (Holdings (), Baseline) << What;
    EXPECT_TRUE (HasMemoryProtocol ()) << What;
    Pci->ClearViolations ();
  };

  // Every allocation and every DMA mapping of the start, one at a time.
  for (uint64_t N = 1;; N++) {
    // The loop ends when a start succeeds, which means N has passed the last allocation the start
    // makes. The limit of 400 only stops a start that never succeeds.
    ASSERT_LT (N, 400u);
    fw::Dxe ().FailNthAllocation (N);
    EFI_STATUS  Status = Start ();
    // Zero disarms the fault before the unbind or the checks run, so the failure can only hit the
    // start itself.
    fw::Dxe ().FailNthAllocation (0);
    if (!EFI_ERROR (Status)) {
      ASSERT_EQ (Unbind (), EFI_SUCCESS);
      break;
    }
    Check ("allocation " + std::to_string (N), Status);
  }
  for (uint64_t N = 1;; N++) {
    ASSERT_LT (N, 400u);
    Pci->FailNth (fwemu::FakePciController::Op::Map, N);
    EFI_STATUS  Status = Start ();
    Pci->FailNth (fwemu::FakePciController::Op::Map, 0);
    if (!EFI_ERROR (Status)) {
      ASSERT_EQ (Unbind (), EFI_SUCCESS);
      // A start that succeeded at a small N would mean the fault hardly touched any mapping, and
      // the loop would have proved little.
      ASSERT_GE (N, 9u) << "eight rings and the first diagnostic page were mapped";
      break;
    }
    Check ("map " + std::to_string (N), Status);
  }

  struct {
    const char                        *What;
    fwemu::FakePciController::Op      Op;
    uint64_t                          Nth;
  } const  PciFaults[] = {
    { "attributes read", fwemu::FakePciController::Op::AttributesGet, 1 },
    { "attributes enable", fwemu::FakePciController::Op::AttributesChange, 1 },
    { "configuration read", fwemu::FakePciController::Op::ConfigRead, 2 },   // the first is the frame's Supported
  };
  for (const auto &Fault : PciFaults) {
    Pci->FailNth (Fault.Op, Fault.Nth);
    Check (Fault.What, Start ());
    Pci->FailNth (Fault.Op, 0);
  }

  // PCI I/O held by another driver.
  EFI_HANDLE  Other = nullptr;
  VOID        *Io;
  // Installing on a null handle creates a new one. It serves as the agent that holds PCI I/O in
  // the next call.
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Other, &gTestAgentGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // While one agent has the protocol open BY_DRIVER, another agent's BY_DRIVER open is refused, so
  // the adapter's start has to fail at its first step.
  ASSERT_EQ (BS ()->OpenProtocol (Pci->Handle (), &gEfiPciIoProtocolGuid, &Io, Other, Pci->Handle (), EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL  *B = Binding ();
  EXPECT_TRUE (EFI_ERROR (B->Start (B, Pci->Handle (), nullptr)));
  // The foreign open must go before Check, which expects no open of PCI I/O at all on the
  // controller.
  ASSERT_EQ (BS ()->CloseProtocol (Pci->Handle (), &gEfiPciIoProtocolGuid, Other, Pci->Handle ()), EFI_SUCCESS);
  ASSERT_EQ (BS ()->UninstallProtocolInterface (Other, &gTestAgentGuid, nullptr), EFI_SUCCESS);
  Check ("PCI I/O held", EFI_ACCESS_DENIED);

  // Chip and target faults, and the layers above the bus.
  Chip->ChipIdAllOnes = true;
  // The earlier starts on this chip have already counted resets, so the test compares with the
  // present count and not with zero.
  unsigned  Cold      = Chip->ColdResets;
  EXPECT_EQ (Start (), ATH10K_STATUS (-1));
  EXPECT_EQ (Chip->ColdResets, Cold) << "no power-up without a chip";
  // The exact status was tested above. The fixed error only lets Check look at what was left
  // behind.
  Check ("chip id all ones", EFI_DEVICE_ERROR);
  Chip->ChipIdAllOnes = false;

  // Each result is put back to 0 before the next layer fails, so one layer fails at a time and
  // each failure has more to undo than the last.
  Layers ().CoreResult = -1;
  Check ("core probe", Start ());
  Layers ().CoreResult = 0;
  Layers ().MacResult  = -12;
  Check ("band registration", Start ());
  Layers ().MacResult   = 0;
  Layers ().RadioResult = -5;
  EXPECT_EQ (Start (), ATH10K_STATUS (-5));
  Check ("radio start, with the service timer running", EFI_DEVICE_ERROR);
}

TEST_F (AthWifiTest, PowerUpFailuresByTheFirmwareIndicator)
{
  // AtMostNs bounds emulated time, not real time. With all ones, 300 passes with a 100 ms pause
  // each would take 30 s, far over the 2 s allowed, so a loop that still pauses fails the case.
  struct {
    const char  *What;
    bool        AllOnes;
    bool        Crash;
    bool        Never;
    INT32       Expected;
    uint64_t    AtMostNs;
  } const  Cases[] = {
    // All ones in all 300 passes: -5 without the 100 ms pauses.
    { "indicator all ones", true, false, false, -5, 2ULL * 1000 * fw::kNsPerMs },
    { "target crashed", false, true, false, -85, 2ULL * 1000 * fw::kNsPerMs },
    { "never initialised", false, false, true, -60, 200ULL * 1000 * fw::kNsPerMs },
  };
  for (const auto &Case : Cases) {
    // A new controller and chip for each case, so no fault flag or register carries over from the
    // one before.
    MakeController (0x168C, 0x0042);
    Chip->IndicatorAllOnes  = Case.AllOnes;
    Chip->CrashOnBoot       = Case.Crash;
    Chip->IndicatorNeverSet = Case.Never;
    uint64_t  Begin = fw::Dxe ().NowNs ();
    EXPECT_EQ (Start (), ATH10K_STATUS (Case.Expected)) << Case.What;
    EXPECT_LE (fw::Dxe ().NowNs () - Begin, Case.AtMostNs) << Case.What;
    if (Case.Crash) {
      EXPECT_EQ (Chip->Register (0x3A028) & 1, 0u) << "the crash bit is cleared";
    }
    ExpectControllerReleased (Case.What);
  }
}

TEST_F (AthWifiTest, StopAndUnloadReleaseEverythingAndTheTargetStaysSilent)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  FreeAllMemPagePools ();
  // Taken after a full start and stop, so the memory services that stay are part of it and the
  // second stop can be held to exactly the same figures.
  const Held  Baseline = Holdings ();

  ASSERT_EQ (Start (), EFI_SUCCESS);
  // Traffic in flight: a frame waiting in the target and the timer running.
  Chip->Deliver (2, std::vector<uint8_t>(100, 0x42));
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  EXPECT_EQ (Layers ().HttTx.size (), 0u);
  // Read just before the unbind because the start resets the target as well. The stop must then
  // add exactly one.
  unsigned  Warm = Chip->WarmResets;
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_EQ (Chip->WarmResets, Warm + 1) << "the target is powered down before its rings go";
  EXPECT_FALSE (Pci->BusMasterEnabled ());
  ExpectControllerReleased ("stop");
  EXPECT_EQ (Holdings (), Baseline);
  EXPECT_TRUE (HasMemoryProtocol ()) << "the memory services stay for the next start";

  ASSERT_EQ (Start (), EFI_SUCCESS);
  // The controller is still bound here, so the unload has to stop it before it removes the memory
  // services.
  ASSERT_EQ (LoadedImage.Unload (Image), EFI_SUCCESS);
  ExpectControllerReleased ("unload");
  EXPECT_FALSE (HasMemoryProtocol ()) << "unload removes the memory services";
}

TEST_F (AthWifiTest, ExitBootServicesQuiescesWithoutFreeing)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  // Recorded before the event to show that the handler frees nothing. Memory must not be freed at
  // this point, since that would change the memory map the boot loader has already fetched.
  size_t  Mappings = Pci->Mappings ().size ();
  fw::Dxe ().SignalEventGroup (gUndiExitBootServicesGuid);
  EXPECT_EQ (Chip->Register (0x3A008), 0u) << "interrupt enable cleared";
  EXPECT_FALSE (Pci->BusMasterEnabled ());
  EXPECT_EQ (Pci->Mappings ().size (), Mappings) << "nothing freed";
  EXPECT_NE (gAth10kCeTimer, nullptr);

  // Counted after the quiesce, so only what the waiting frame and the next 100 ms cause can change
  // them.
  uint64_t  Dma        = Pci->DmaAccesses;
  uint64_t  CauseReads = Chip->Reads (0x3A00C);
  Chip->Deliver (2, std::vector<uint8_t>(64, 1));
  fw::Dxe ().AdvanceTime (100 * fw::kNsPerMs);
  EXPECT_EQ (Pci->DmaAccesses, Dma) << "no DMA after the quiesce";
  // The target did try to reach memory and was stopped by the cleared bus master bit. Without this
  // check, an idle target would pass as well.
  EXPECT_GT (Pci->BlockedDma, 0u);
  EXPECT_EQ (Chip->Reads (0x3A00C), CauseReads) << "the service timer is stopped";
}

TEST_F (AthWifiTest, UndiInitializeFillsIdsAddressesAndFilters)
{
  // Offset 9 is the high byte of the word at offset 8, so with 0x31 in the low byte RevisionId
  // must read 0x1231. A driver that took only the byte at offset 8 would give 0x0031.
  Pci->Config ()[9] = 0x12;                            // the revision word is the one at offset 8
  ASSERT_EQ (Start (), EFI_SUCCESS);
  UNDI_DEVICE_RECORD  *Device = gUndi.Current;
  PXE_CPB_INITIALIZE  Cpb     = {};
  PXE_CDB             Cdb     = {};
  Cpb.MemoryAddr   = 0x12345000;
  Cpb.MemoryLength = 0x20000;
  Cdb.CPBaddr      = (UINT64)(uintptr_t)&Cpb;
  // Called directly with a command block built by hand, whose CPBaddr carries the parameter
  // block's address as an integer.
  Wifi_Nic_Undi_Initialize (&Cdb, Device);

  const WIFI_NIC_DATA  &Nic = Device->NicData;
  EXPECT_EQ (Nic.VendorId, 0x168C);
  EXPECT_EQ (Nic.DeviceId, 0x0042);
  EXPECT_EQ (Nic.RevisionId, 0x1231);
  EXPECT_EQ (Nic.SubsystemVendorId, 0x8086);
  EXPECT_EQ (Nic.SubsystemId, 0x4010);
  EXPECT_EQ (Nic.HostMemoryAddress, 0x12345000u);
  EXPECT_EQ (Nic.HostMemoryLength, 0x20000u);
  EXPECT_EQ (std::memcmp (Nic.PermanentAddress, Layers ().Mac.data (), 6), 0);
  EXPECT_EQ (std::memcmp (Nic.StationAddress, Layers ().Mac.data (), 6), 0);
  const uint8_t  Broadcast[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  EXPECT_EQ (std::memcmp (Nic.BroadcastAddress, Broadcast, 6), 0);
  EXPECT_EQ (Nic.Filters, 0x02);
  // Initialize sets the filters but does not turn reception on.
  EXPECT_EQ (Nic.ReceiveEnabled, 0);
}

}  // namespace
}  // namespace athtest
