// Device and firmware start on the emulated chip: both images of the
// generated file boot, the radio switch, a card or clock that never gets
// ready, a corrupted section, family 15's plain and secure runs, stop, and
// failures injected into the set-up.
#include "IwlTransportFixture.h"

#include <IndustryStandard/IwlPcie.h>

namespace iwltest {
namespace {

class IwlDeviceStartTest : public IwlTransportTest {};

TEST_F (IwlDeviceStartTest, BothImagesBootThroughTheServiceChannel)
{
  Bind ();
  BootInit ();
  EXPECT_EQ (Chip->Loader.LoadStatus, 0xFFFFFFFFu);
  EXPECT_EQ (State->NicConfigs, 1u);

  // The runtime image on a freshly started chip, as the adapter loads it.
  ASSERT_EQ (T->StartHardware (Link), 0);
  Chip->Loader.Chunks.clear ();
  Image  Runtime (Generated.Images[0]);
  ASSERT_EQ (T->StartFirmware (Link, Runtime.Record.Sections, FALSE), 0);
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  EXPECT_EQ (Chip->Loader.Booted, "runtime");
  EXPECT_EQ (Chip->AliveCount (), 2u);
  T->FirmwareAlive (Link, 0);
  // Every section of each processor was marked in the load status.
  for (int Cpu = 0; Cpu < 2; Cpu++) {
    EXPECT_EQ (Chip->Loader.LoadBits[Cpu], (1u << Generated.Images[0].Run (Cpu).size ()) - 1) << Cpu;
  }

  // The 10,000-byte section arrives as 4,096 + 4,096 + 1,808 at its offset;
  // nothing is loaded at a separator or past the paging separator.
  std::vector<std::pair<uint32_t, uint32_t>>  At456;
  for (const auto &Chunk : Chip->Loader.Chunks) {
    if ((Chunk.DeviceAddress >= 0x456000) && (Chunk.DeviceAddress < 0x459000)) {
      At456.push_back ({ Chunk.DeviceAddress, Chunk.Length });
    }
    EXPECT_NE (Chunk.DeviceAddress, 0xFFFFCCCCu);
    EXPECT_NE (Chunk.DeviceAddress, 0xAAAABBBBu);
    EXPECT_FALSE ((Chunk.DeviceAddress >= 0x900000) && (Chunk.DeviceAddress < 0xA00000)) << "paging section loaded";
    EXPECT_LE (Chunk.Length, 4096u);
  }
  std::vector<std::pair<uint32_t, uint32_t>>  Expected { { 0x456000, 4096 }, { 0x457000, 4096 }, { 0x458000, 1808 } };
  EXPECT_EQ (At456, Expected);
}

TEST_F (IwlDeviceStartTest, ClockedRegistersAnswerOnlyUnderTheAccessRequest)
{
  Bind ();
  ASSERT_EQ (T->StartHardware (Link), 0);
  Chip->Write32 (IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_INIT_DONE);
  fw::Dxe ().AdvanceTime (fw::kNsPerMs);
  ASSERT_NE (Chip->Read32 (IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_MAC_CLOCK_READY, 0u) << "the clock runs";

  // The clock alone: the periphery window reads 0xA5A5A5A5 and its writes are lost.
  uint64_t  Lost    = Chip->Control.UngrantedAccesses;
  uint32_t  Address = (0xA02E48 & IWL_PERIPHERY_ADDRESS_MASK) | IWL_PERIPHERY_ACCESS_DWORD;
  Chip->Write32 (IWL_CSR_PERIPHERY_WADDR, Address);
  Chip->Write32 (IWL_CSR_PERIPHERY_WDATA, 0x1234);
  Chip->Write32 (IWL_CSR_PERIPHERY_RADDR, Address);
  EXPECT_EQ (Chip->Read32 (IWL_CSR_PERIPHERY_RDATA), IWL_CSR_UNCLOCKED_VALUE);
  EXPECT_EQ (Chip->Control.UngrantedAccesses, Lost + 4);
  EXPECT_NE (Chip->Periphery.Registers[0x2E48], 0x1234u);

  // The transport asks for access, reads and writes, and lets go.
  ASSERT_TRUE (T->GrabNicAccess (Link, FALSE));
  T->WritePeriphery (Link, 0xA02E48, 0x1234);
  EXPECT_EQ (T->ReadPeriphery (Link, 0xA02E48), 0x1234u);
  T->ReleaseNicAccess (Link);
  EXPECT_EQ (Chip->Read32 (IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_MAC_ACCESS_REQ, 0u);
  EXPECT_EQ (Chip->Read32 (IWL_CSR_PERIPHERY_RDATA), IWL_CSR_UNCLOCKED_VALUE) << "released";
}

TEST_F (IwlDeviceStartTest, RadioSwitchOffLetsOnlyTheInitImageRun)
{
  Chip->SetRadioSwitch (false);
  Bind ();
  ASSERT_EQ (T->StartHardware (Link), 0);
  EXPECT_TRUE (State->LastRfKill);
  EXPECT_NE (Link->Status & IWL_STATUS_RADIO_KILLED, 0u);
  ASSERT_EQ (Test->RunTimer (TRUE), EFI_SUCCESS);

  Image  Init (Generated.Images[1]);
  ASSERT_EQ (T->StartFirmware (Link, Init.Record.Sections, TRUE), 0);
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  EXPECT_EQ (Chip->Loader.Booted, "INIT");

  Image  Runtime (Generated.Images[0]);
  EXPECT_EQ (T->StartFirmware (Link, Runtime.Record.Sections, FALSE), -134);
}

TEST_F (IwlDeviceStartTest, CardReadinessAndClock)
{
  struct Case {
    const char  *Name;
    int         ReadyAfterPrepares;
    uint64_t    ClockLatencyNs;
    INT32       Expected;
  };
  const Case  Cases[] = {
    { "ready at once", 0, 20 * fw::kNsPerUs, 0 },
    { "ready after 3 prepare passes", 3, 20 * fw::kNsPerUs, 0 },
    { "never ready", -1, 20 * fw::kNsPerUs, -1 },
    { "clock slower than every poll", 0, 200 * fw::kNsPerMs, -1 },
  };
  Bind ();
  for (const auto &Item : Cases) {
    Chip->Reset ();
    Chip->ReadyAfterPrepares = Item.ReadyAfterPrepares;
    Chip->ClockLatencyNs     = Item.ClockLatencyNs;
    EXPECT_EQ (T->StartHardware (Link), Item.Expected) << Item.Name;
  }
  Chip->Reset ();
  Chip->ReadyAfterPrepares = -1;
  Image  Init (Generated.Images[1]);
  EXPECT_EQ (T->StartFirmware (Link, Init.Record.Sections, TRUE), -1);
}

TEST_F (IwlDeviceStartTest, CorruptedSectionNeverAnswersAndTheCommandTimesOut)
{
  Bind ();
  ASSERT_EQ (T->StartHardware (Link), 0);
  ASSERT_EQ (Test->RunTimer (TRUE), EFI_SUCCESS);
  Image  Init (Generated.Images[1]);
  Init.Copies[3][100] ^= 0x01;
  ASSERT_EQ (T->StartFirmware (Link, Init.Record.Sections, TRUE), 0);
  fw::Dxe ().AdvanceTime (50 * fw::kNsPerMs);
  EXPECT_EQ (Chip->Loader.Booted, "");
  EXPECT_EQ (Chip->AliveCount (), 0u);
  EXPECT_FALSE (SawPacket (0x01));

  // The adapter goes on as if alive; its first synchronous command waits
  // 201 stalls of 10 ms, forces a firmware interrupt and reports the error once.
  T->FirmwareAlive (Link, 0);
  uint8_t                  Payload[8] = {};
  IWL_HOST_COMMAND_RECORD  Command {};
  Command.Id        = 0x88;
  Command.Data[0]   = Payload;
  Command.Length[0] = sizeof (Payload);
  uint64_t  Start   = fw::Dxe ().NowNs ();
  EXPECT_EQ (T->SendCommand (Link, &Command), -137);
  uint64_t  Waited = fw::Dxe ().NowNs () - Start;
  EXPECT_GE (Waited, 2010 * fw::kNsPerMs);
  EXPECT_LT (Waited, 2030 * fw::kNsPerMs);
  EXPECT_EQ (Chip->ForcedInterrupts (), 1u);
  EXPECT_EQ (State->NicErrors, 1u);
  EXPECT_NE (Link->Status & IWL_STATUS_FIRMWARE_ERROR, 0u);
  EXPECT_EQ (Link->Status & IWL_STATUS_SYNC_COMMAND_ACTIVE, 0u);
  EXPECT_EQ (T->SendCommand (Link, &Command), -137);
  EXPECT_EQ (State->NicErrors, 1u) << "reported once per error state";
}

// Family 15: the processors are released through the reset register, plain
// and secure runs; the chip boots only an image that arrived whole.
TEST_F (IwlDeviceStartTest, Family15PlainAndSecureRuns)
{
  for (bool Secure : { false, true }) {
    SCOPED_TRACE (Secure ? "secure" : "plain");
    fwemu::IwlFirmwareImage  Made;
    Made.Name     = Secure ? "secure" : "plain";
    Made.Secure   = Secure;
    Made.DualCpus = true;
    Made.Sections = { { 0x000000, fwemu::IwlSectionPattern (Secure ? 11 : 1, 5000) },
                      { 0x800000, fwemu::IwlSectionPattern (Secure ? 12 : 2, 300) },
                      { 0xFFFFCCCC, std::vector<uint8_t>(4, 0) },
                      { 0x400000, fwemu::IwlSectionPattern (Secure ? 13 : 3, 4096) } };
    Chip->Images = { Made };
    Chip->Reset ();
    if (Link == nullptr) {
      Bind (15, 0x24F3);
    }
    ASSERT_EQ (T->StartHardware (Link), 0);
    ASSERT_EQ (Test->RunTimer (TRUE), EFI_SUCCESS);
    Image   Run (Made);
    size_t  First = Chip->Loader.Chunks.size ();
    ASSERT_EQ (T->StartFirmware (Link, Run.Record.Sections, TRUE), 0);
    fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
    EXPECT_EQ (Chip->Loader.Booted, Made.Name);
    if (Secure) {
      EXPECT_EQ (Chip->Periphery.Registers[0x1E70] & 0x70007u, 0x70007u);
      // The first processor's run is marked after its first section (both
      // its chunks) and before its second, and complete before the second
      // processor's run; that run of one section is marked only at its end.
      std::vector<std::pair<uint32_t, uint32_t>>  Seen;
      for (size_t Index = First; Index < Chip->Loader.Chunks.size (); Index++) {
        Seen.push_back ({ Chip->Loader.Chunks[Index].DeviceAddress, Chip->Loader.Chunks[Index].SecureStatus & 0x70007u });
      }
      EXPECT_EQ (Seen, (std::vector<std::pair<uint32_t, uint32_t>>{ { 0x000000, 0 }, { 0x001000, 0 }, { 0x800000, 3 }, { 0x400000, 7 } }));
    }
    T->StopDevice (Link);
  }
}

TEST_F (IwlDeviceStartTest, StopLeavesTheChipIdleAndFreeLeavesNothing)
{
  Bind ();
  BootInit ();
  Chip->InjectNotification (0x9D, std::vector<uint8_t>(40, 1));
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);

  T->StopDevice (Link);
  EXPECT_EQ (Link->Status & 0x1Fu, 0u);
  EXPECT_TRUE (Chip->Idle ());
  uint64_t  Accesses = Controller->DmaAccesses;
  Chip->InjectNotification (0x9D, std::vector<uint8_t>(40, 1));
  fw::Dxe ().AdvanceTime (100 * fw::kNsPerMs);
  EXPECT_EQ (Controller->DmaAccesses, Accesses) << "DMA after StopDevice";

  T->Free (Link);
  ExpectNothingHeld ();
}

// A failure at each allocation and each Map of the set-up (NIC
// initialisation: receive ring, buffers, transmit queues) leaves nothing
// once the adapter stops the device and frees the transport.  The 320
// receive-buffer maps are one step repeated: from the 48th Map on every
// 16th is failed.
TEST_F (IwlDeviceStartTest, FailureAtEachSetUpStepLeavesNothing)
{
  fwemu::IwlFirmwareImage  Small;
  Small.Name     = "small";
  Small.Sections = { { 0x000000, fwemu::IwlSectionPattern (7, 64) }, { 0xFFFFCCCC, std::vector<uint8_t>(4, 0) },
                     { 0x400000, fwemu::IwlSectionPattern (8, 64) } };
  Chip->Images = { Small };
  Bind ();
  Image  Run (Small);

  struct Kind {
    const char  *Name;
    bool        Map;
  };
  for (const Kind &Item : { Kind { "Map", true }, Kind { "allocation", false } }) {
    for (uint64_t Nth = 1; ; Nth += (Item.Map && (Nth >= 48)) ? 16 : 1) {
      SCOPED_TRACE (std::string (Item.Name) + " " + std::to_string (Nth));
      Chip->Reset ();
      Controller->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);   // nothing is mapped: start the window afresh
      ASSERT_EQ (T->StartHardware (Link), 0);
      uint64_t  MapsBefore = Controller->MapCalls;
      uint64_t  AllocBefore = fw::Dxe ().AllocationCount ();
      if (Item.Map) {
        Controller->FailNth (fwemu::FakePciController::Op::Map, Nth);
      } else {
        fw::Dxe ().FailNthAllocation (Nth);
      }
      INT32  Result = T->StartFirmware (Link, Run.Record.Sections, TRUE);
      bool   Fired  = Item.Map ? (Controller->MapCalls - MapsBefore >= Nth)
                               : (fw::Dxe ().AllocationCount () - AllocBefore >= Nth);
      Controller->FailNth (fwemu::FakePciController::Op::Map, 0);
      fw::Dxe ().FailNthAllocation (0);
      T->StopDevice (Link);
      T->Free (Link);
      ExpectNothingHeld ();
      if (HasFailure ()) {
        break;
      }
      if (!Fired) {
        EXPECT_EQ (Result, 0);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace iwltest
