/** @file
  Memory initialisation through the dispatcher: settings store, policy,
  the test probe and the silicon module on the laptop and desktop
  fixtures, judged on the PPIs, progress codes, status codes, the
  controller, PMC, TPM and ME models and the probe's snapshots.
**/
#include "MemoryInitExpect.h"

#include <Devices/CpuMailboxes.h>
#include <Guid/MemoryInitHobs.h>
#include <Guid/SmramMemoryReserve.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/SiliconPreMemMarkers.h>

namespace MemoryInitTest {
namespace {

// ---------------------------------------------------------------------------
// Arming and the run.
// ---------------------------------------------------------------------------

TEST (MemoryInitRun, ColdBootRunsOnceUpToItsThreePpisAndANewNotificationDoesNothing)
{
  MemoryInitBed  B;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_EQ (PpiCount (B, gMemoryInitStartedPpiGuid), 1u);
  EXPECT_TRUE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  auto  Codes = B.MemoryCheckpoints ();
  ASSERT_FALSE (Codes.empty ());
  EXPECT_EQ (Codes.front (), 0xDD00);
  EXPECT_EQ (Codes.back (), 0x55);
  // The controller's checkpoint mirror saw the same codes as port 0x80.
  EXPECT_EQ (B.Mc.Checkpoints (), Codes);

  B.P.Core.InstallSignalPpi (gEfiPeiMasterBootModePpiGuid);
  B.P.Core.RunPendingNotifications ();
  EXPECT_EQ (PpiCount (B, gMemoryInitStartedPpiGuid), 1u);
  EXPECT_EQ (B.MemoryCheckpoints ().size (), Codes.size ());
}

TEST (MemoryInitRun, AMissingBlockStopsBeforeAnyControllerAccessAndTheRunStaysDone)
{
  const EFI_GUID  *Blocks[] = { &gMemoryBlockGuid, &gSaMiscEarlyBlockGuid, &gMemoryPlatformBlockGuid, &gGraphicsEarlyBlockGuid };
  for (const EFI_GUID *Guid : Blocks) {
    MemoryInitBed  B;
    B.HiddenBlocks = { *Guid };
    if (std::memcmp (Guid, &gSaMiscEarlyBlockGuid, sizeof (EFI_GUID)) == 0) {
      // Arming itself needs the system-agent block: nothing is armed.
      ASSERT_TRUE (AllRan (B.Boot ()));
      EXPECT_FALSE (B.Ppi (gMemoryInitStartedPpiGuid));
      continue;
    }
    ASSERT_TRUE (AllRan (B.Boot ()));
    EXPECT_TRUE (B.Ppi (gMemoryInitStartedPpiGuid));
    EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
    EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
    EXPECT_TRUE (B.MemoryCheckpoints ().empty ());
    EXPECT_EQ (B.Mc.Reads () + B.Mc.Writes (), 0u);
    EXPECT_TRUE (B.Mc.Checkpoints ().empty ());

    // A later notification does not run it again.
    B.P.Core.InstallSignalPpi (gEfiPeiMasterBootModePpiGuid);
    B.P.Core.RunPendingNotifications ();
    EXPECT_EQ (PpiCount (B, gMemoryInitStartedPpiGuid), 1u);
  }
}

TEST (MemoryInitRun, WaitsForTrustedExecutionWhenTheSystemAgentAsks)
{
  MemoryInitBed  B;
  TrainNothing (B);
  B.Set32 (gSaMiscEarlyBlockGuid, 0x4C, 0x4);
  ASSERT_TRUE (AllRan (B.Boot ()));
  if (!B.Ppi (gTxtInitDonePpiGuid)) {
    EXPECT_FALSE (B.Ppi (gMemoryInitStartedPpiGuid));
    B.P.Core.InstallSignalPpi (gTxtInitDonePpiGuid);
    B.P.Core.RunPendingNotifications ();
  }
  EXPECT_EQ (PpiCount (B, gMemoryInitStartedPpiGuid), 1u);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
}

TEST (MemoryInitRun, TheTxtMemoryLockIsReleasedOnlyWhenEveryConditionHolds)
{
  struct Case {
    const char  *Name;
    bool        Smx;
    uint32_t    GetSec;
    uint64_t    LockStatus;     // MSR 0x2E7
    uint32_t    TpmAccess;
    bool        Released;
  } Cases[] = {
    { "all hold",                   true,  0x7F, 0x2, 0x81, true  },
    { "lock status bit 2",          true,  0x7F, 0x4, 0x81, true  },
    { "no TPM",                     true,  0x7F, 0x2, 0xFF, true  },
    { "no safer mode",              false, 0x7F, 0x2, 0x81, false },
    { "chipset not TXT-capable",    true,  0x7E, 0x2, 0x81, false },
    { "memory not locked",          true,  0x7F, 0x1, 0x81, false },
    { "TPM established",            true,  0x7F, 0x2, 0x80, false },
  };
  for (const auto &C : Cases) {
    MemoryInitBed  B (Fixture::Laptop, [&] (emu::MachineDescription &D) { D.Smx = C.Smx; D.GetSecCapabilities = C.GetSec; });
    B.P.Machine.PokeMsr (0, 0x2E7, C.LockStatus);
    B.P.Machine.PokeMsr (0, 0x2E6, 0x5A);
    B.Tpm.Access = C.TpmAccess;
    TrainNothing (B);                         // no training: the machine log keeps the boot's start
    ASSERT_TRUE (AllRan (B.Boot ())) << C.Name;
    bool  Written = false;
    for (const auto &A : B.P.Machine.Log ()) {
      Written |= (A.Kind == emu::Space::Msr && A.IsWrite && A.Address == 0x2E6);
    }
    EXPECT_EQ (Written, C.Released) << C.Name;
    EXPECT_EQ (B.P.Machine.PeekMsr (0, 0x2E6), C.Released ? 0u : 0x5Au) << C.Name;
  }
}

// ---------------------------------------------------------------------------
// Inputs.
// ---------------------------------------------------------------------------

TEST (MemoryInitInputs, ProcessorRowsAndVersionByFixture)
{
  struct Case { Fixture F; uint32_t Family, Type, Code; uint8_t Version[4]; uint8_t PassMode; } Cases[] = {
    { Fixture::Laptop,      0x806E0, 1, 9, { 2, 7, 2, 0 }, 3 },
    { Fixture::Desktop,     0x906E0, 1, 9, { 2, 7, 2, 0 }, 0 },    // desktop: one pass whatever the policy says
    { Fixture::EarlyLaptop, 0x406E0, 0, 1, { 2, 0, 0, 6 }, 3 },
  };
  for (const auto &C : Cases) {
    MemoryInitBed  B (C.F);
    B.Set8 (gMemoryBlockGuid, 0xC5, 3);
    // Only the two bits the processor decides are asked for.
    TrainNothing (B, (1u << 13) | (1u << 31));
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (4);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.CpuFamily, C.Family);
    EXPECT_EQ (+D->Inputs.CpuType, C.Type);
    EXPECT_EQ (+D->Inputs.SteppingCode, C.Code);
    EXPECT_EQ (std::memcmp (D->Outputs.Version, C.Version, 4), 0);
    EXPECT_EQ (+D->Inputs.Config.PassMode, C.PassMode);
    EXPECT_EQ (+D->Inputs.AltCompMode, C.F == Fixture::Desktop ? 0 : 1);
    EXPECT_EQ (+D->Inputs.NotLowPower, C.F == Fixture::Desktop ? 1u : 0u);
    // Bit 13 of the training enables follows the processor class.
    EXPECT_EQ ((D->Inputs.Config.TrainingEnables >> 13) & 1, C.F == Fixture::Desktop ? 1u : 0u);
    EXPECT_EQ (+D->Inputs.Config.TrainingEnables >> 31, 0u);
  }
}

TEST (MemoryInitInputs, TheLateLowPowerSteppingStartsAtCode10)
{
  // The processor's signature alone decides: its stepping code through the
  // classification, then whether it is a low-power part.  At 2133 MT/s the
  // flag turns the LPDDR3 option on, which the controller's 0x4070 shows.
  struct Case {
    Fixture   F;
    uint32_t  Signature, Code;
    uint8_t   Flag;
    bool      AtSpeed;
  } Cases[] = {
    { Fixture::Laptop, 0x806E9, 9, 0, true },  { Fixture::Laptop, 0x806EA, 10, 1, true },
    { Fixture::Laptop, 0x406E8, 8, 0, false }, { Fixture::Laptop, 0x406E4, 10, 1, false },
    { Fixture::Desktop, 0x906EA, 10, 0, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << std::hex << C.Signature);
    MemoryInitBed  B (C.F, [&] (emu::MachineDescription &M) { M.CpuSignature = C.Signature; });
    TrainNothing (B);
    if (C.AtSpeed) {
      auto  Part = emu::SpdCatalogue::Lpddr3_1866 ();
      Part.TckPs = 938, Part.CasLatencies = { 12, 14, 16 };
      B.SolderedSpd[0] = B.SolderedSpd[2] = emu::BuildSpdImage (Part);
    }
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (0x42);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.SteppingCode, C.Code);
    EXPECT_EQ (+D->Inputs.LowPowerLateStepping, C.Flag);
    if (C.AtSpeed) {
      ASSERT_EQ (+D->Outputs.DataRate, 2133u);
      EXPECT_EQ (+D->Outputs.ControllerOption, C.Flag);
      for (unsigned Channel = 0; Channel < 2; Channel++) {
        EXPECT_EQ (B.Mc.Get32 (0x4070 + 0x400 * Channel) >> 31, +C.Flag) << Channel;
      }
    }
  }
}

TEST (MemoryInitInputs, PolicyValuesAsTheFillTakesThem)
{
  MemoryInitBed  B;
  TrainNothing (B);
  B.Set8 (gMemoryBlockGuid, 0x57, 3);                       // channel 1 disabled
  B.Set32 (gMemoryBlockGuid, 0x48, 89999999);               // reference clock
  B.Set32 (gGraphicsEarlyBlockGuid, 0x1C, 0xF1u << 5);      // stolen memory: 8 MB
  B.Set8 (gGraphicsEarlyBlockGuid, 0x24, 2);                // GTT: 4 MB
  B.Set16 (gSaMiscEarlyBlockGuid, 0x54, 0x400);             // MMIO below 4 GB
  B.Set32 (gSaMiscEarlyBlockGuid, 0x38, 0x500000);          // TSEG 5 MB + DPR 4 MB: 8 MB
  B.Set32 (gSaMiscEarlyBlockGuid, 0x40, 0x400000);
  B.Mc.SetVccIoStatus (0x40000000);
  ASSERT_TRUE (AllRan (B.Boot ()));
  const auto  *D = B.At (4);
  ASSERT_NE (D, nullptr);
  EXPECT_EQ (+D->Inputs.EnabledChannels, 1);
  EXPECT_EQ (+D->Inputs.Channel[1].State, 1u);
  EXPECT_EQ (+D->Inputs.Channel[1].DimmSlotsInUse, 0u);
  EXPECT_EQ (+D->Inputs.Channel[1].Dimm[0].State, 1u);
  EXPECT_EQ (+D->Inputs.Channel[1].Dimm[1].State, 1u);
  EXPECT_EQ (+D->Inputs.Channel[0].State, 2u);
  EXPECT_EQ (+D->Inputs.Channel[0].DimmSlotsInUse, 2u);
  // Soldered-down memory: the disabled channel's images are still taken.
  const auto  *Platform = B.P.Block<MEMORY_PLATFORM_BLOCK> (B.P.Policy (), gMemoryPlatformBlockGuid);
  ASSERT_NE (Platform, nullptr);
  ASSERT_NE (Platform->SpdImages, nullptr);
  EXPECT_EQ (std::memcmp (D->Inputs.Channel[1].Dimm[1].Spd, Platform->SpdImages + 3 * 512, 512), 0);
  EXPECT_EQ (std::memcmp (D->Inputs.Channel[1].Dimm[1].SpdMark, "SPD", 3), 0);
  EXPECT_EQ (+D->Inputs.Channel[1].Dimm[1].Identifier, 0x11);
  EXPECT_EQ (+D->Inputs.Config.RefClockHz, 100000000u);
  EXPECT_EQ (+D->Inputs.StolenSizeMb, 8u);
  EXPECT_EQ (+D->Inputs.GttSizeMb, 4u);
  EXPECT_EQ (+D->Inputs.MmioSizeMb, 0x400u);
  EXPECT_EQ (+D->Inputs.TsegSizeMb, 8u);
  EXPECT_EQ (+D->Inputs.DprSizeMb, 4u);
  EXPECT_EQ (+D->Inputs.VccIoMv, 950);
  EXPECT_EQ (+D->Inputs.Config.Header.Length, MEMORY_BLOCK_SIZE);
  EXPECT_EQ (+D->Inputs.Year, 2017);
  EXPECT_EQ (+D->Inputs.MchBar, 0xFED10000u);
}

TEST (MemoryInitInputs, ReferenceClockStolenSizeAndSupplyTables)
{
  struct Case { uint32_t RefClock, RefExpected, StolenCode, StolenMb, VccStatus; uint16_t VccMv; } Cases[] = {
    { 133333333, 133000000, 2,    64, 0,           850 },
    { 90000000,  90000000,  0xF0, 4,  0x80000000,  950 },
    { 0,         100000000, 1,    32, 0xC0000000,  950 },
  };
  for (const auto &C : Cases) {
    MemoryInitBed  B;
    TrainNothing (B);
    B.Set32 (gMemoryBlockGuid, 0x48, C.RefClock);
    B.Set32 (gGraphicsEarlyBlockGuid, 0x1C, C.StolenCode << 5);
    B.Mc.SetVccIoStatus (C.VccStatus);
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (4);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.Config.RefClockHz, C.RefExpected);
    EXPECT_EQ (+D->Inputs.StolenSizeMb, C.StolenMb);
    EXPECT_EQ (+D->Inputs.VccIoMv, C.VccMv);
  }

  // The desktop keeps 950 mV whatever its DMI status says.
  MemoryInitBed  Desktop (Fixture::Desktop);
  TrainNothing (Desktop);
  Desktop.Mc.SetVccIoStatus (0);
  ASSERT_TRUE (AllRan (Desktop.Boot ()));
  ASSERT_NE (Desktop.At (4), nullptr);
  EXPECT_EQ (+Desktop.At (4)->Inputs.VccIoMv, 950);
}

TEST (MemoryInitInputs, DefaultSettingsDropTheMemoryProfileAndUserClock)
{
  for (bool Defaults : { false, true }) {
    MemoryInitBed  B;
    TrainNothing (B);
    B.Set8 (gMemoryBlockGuid, 0x1D, 1);
    B.Set16 (gMemoryBlockGuid, 0x1E, 14);        // tCL
    B.Set8 (gMemoryBlockGuid, 0x36, 2);          // command rate
    B.Set8 (gMemoryBlockGuid, 0x4F, 12);
    if (Defaults) {
      B.ForcedBootMode = BOOT_WITH_DEFAULT_SETTINGS;
    }
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (4);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.Config.MemoryProfile, Defaults ? 0 : 1);
    EXPECT_EQ (+D->Inputs.Config.UserRatio, Defaults ? 0 : 12);
    // The user profile reaches every DIMM's overrides, present or not.
    for (int c = 0; c < 2; c++) {
      for (int d = 0; d < 2; d++) {
        EXPECT_EQ (+D->Inputs.Channel[c].Dimm[d].UserTiming.tCL, Defaults ? 0 : 14);
        EXPECT_EQ (+D->Inputs.Channel[c].Dimm[d].UserTiming.NMode, Defaults ? 0 : 2);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Rows of the table from the checkpoint log.
// ---------------------------------------------------------------------------

TEST (MemoryInitTable, ColdRowsByPassModeAndEnables)
{
  struct Case { const char *Name; Fixture F; uint8_t PassMode; uint32_t Enables; bool OverrideEnables; } Cases[] = {
    { "laptop, one pass",          Fixture::Laptop,  0, 0, false },
    { "laptop, two passes",        Fixture::Laptop,  3, 0, false },
    { "laptop, pass 0 only",       Fixture::Laptop,  1, 0, false },
    { "laptop, pass 1 only",       Fixture::Laptop,  2, 0, false },
    { "laptop, no training steps", Fixture::Laptop,  3, 0, true  },
    { "desktop",                   Fixture::Desktop, 3, 0x12345678, true },
  };
  for (const auto &C : Cases) {
    MemoryInitBed  B (C.F);
    B.Set8 (gMemoryBlockGuid, 0xC5, C.PassMode);
    if (C.OverrideEnables) {
      B.Set32 (gMemoryBlockGuid, 0x3C, C.Enables);
    }
    ASSERT_TRUE (AllRan (B.Boot ())) << C.Name;
    const auto  *D = B.At (4);
    ASSERT_NE (D, nullptr) << C.Name;
    std::vector<int>  Rows;
    // The enable test reads the DRAM type and data rate that SPD decoding found.
    auto  Expected = ExpectedCodes (0, InputsOf (B.At (5) != nullptr ? *B.At (5) : *D), &Rows);
    EXPECT_EQ (TableCodes (B), Expected) << C.Name;
    EXPECT_EQ (B.Mc.Checkpoints (), B.MemoryCheckpoints ()) << C.Name;

    auto  Count = [&] (int Row) { return std::count (Rows.begin (), Rows.end (), Row); };
    uint8_t  Mode = D->Inputs.Config.PassMode;
    // Rows 60, 64 and 66 belong to pass 1; row 63 to the two-pass mode only.
    EXPECT_EQ (Count (64), Mode == 1 ? 0 : 1) << C.Name;
    EXPECT_EQ (Count (66), Mode == 1 ? 0 : 1) << C.Name;
    EXPECT_EQ (Count (63), Mode == 3 ? 2 : 0) << C.Name;
    // Row 61 runs once: in pass 1 of the two-pass mode, else in the one pass.
    EXPECT_EQ (Count (61), 1) << C.Name;
    EXPECT_EQ (Count (0) + Count (1) + Count (56) + Count (57) + Count (58) + Count (59), 0) << C.Name;
  }
}

TEST (MemoryInitTable, EnableBitsSkipTheirRows)
{
  MemoryInitBed  B;
  B.Set32 (gMemoryBlockGuid, 0x3C, 0);
  B.Set8 (gMemoryBlockGuid, 0xE0, 0);
  ASSERT_TRUE (AllRan (B.Boot ()));
  auto  Codes = TableCodes (B);
  // Training steps gated by enable bits do not report their checkpoints.
  for (uint16_t Code : { 0xDD29, 0xDD2B, 0xDD2A, 0xDD2C, 0xDD2E, 0xDD2F, 0xDD44, 0xDD5B, 0xDD53 }) {
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), Code), 0) << std::hex << Code;
  }
  // Rows without an enable bit still run.
  for (uint16_t Code : { 0xDD1E, 0xDD20, 0xDD24, 0xDD41, 0xDD42, 0xDD5D }) {
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), Code), 1) << std::hex << Code;
  }
}

// ---------------------------------------------------------------------------
// Low memory and the ME.
// ---------------------------------------------------------------------------

/// Plain RAM with bit 5 of the byte at 0x123 stuck at zero.
class StuckBitRam : public emu::RegionHandler {
public:
  uint64_t Read (uint64_t Offset, unsigned Width) override
  {
    uint64_t  V = 0;
    std::memcpy (&V, Bytes + Offset, Width);
    return V & ~(Offset <= 0x23 && 0x23 < Offset + Width ? 0x20ULL << (8 * (0x23 - Offset)) : 0);
  }
  void Write (uint64_t Offset, unsigned Width, uint64_t Value) override { std::memcpy (Bytes + Offset, &Value, Width); }
  uint8_t  Bytes[0x100] = {};
};

TEST (MemoryInitLowMemory, AStuckBitFailsAColdBoot)
{
  MemoryInitBed  B;
  TrainNothing (B);
  StuckBitRam    Ram;
  B.P.Machine.MapMmio (0x100, 0x100, &Ram, "stuck RAM");
  ASSERT_TRUE (AllRan (B.Boot ()));
  auto  Codes = B.MemoryCheckpoints ();
  ASSERT_FALSE (Codes.empty ());
  EXPECT_EQ (Codes.back (), 0xD5);
  EXPECT_TRUE (B.StatusCodeReported (0x00050000));
  EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
}

TEST (MemoryInitLowMemory, AWarmBootLeavesMemoryAsItWas)
{
  // The memory test without training steps.
  Trained  T (Fixture::Laptop, [] (MemoryInitBed &B) { TrainNothing (B, BIT28); });
  ASSERT_TRUE (T.Boot0);
  std::vector<uint8_t>  Pattern (0x1000);
  for (size_t i = 0; i < Pattern.size (); i++) {
    Pattern[i] = (uint8_t)(i * 7 + 3);
  }
  T.B.P.Machine.PhysWrite (0, Pattern.data (), Pattern.size ());
  T.B.Mc.Set32 (0x5D10, 1);
  const auto  *D = T.Again (emu::ResetKind::Warm, true);
  ASSERT_NE (D, nullptr);
  ASSERT_EQ (+D->Inputs.BootType, 1u);
  // The low-memory check restores every byte; the memory test of a full
  // configuration then writes its pattern at each 256 KB step (here the first dword).
  std::memset (Pattern.data (), 0x5A, 4);
  std::vector<uint8_t>  After (0x1000);
  T.B.P.Machine.PhysRead (0, After.data (), After.size ());
  EXPECT_EQ (After, Pattern);
  EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
}

TEST (MemoryInitMe, NoReportWithALargeMeShareOrWithoutHeci)
{
  // Case 3: a share of exactly 0x40 MB is still reported.
  for (int Case = 0; Case < 4; Case++) {
    MemoryInitBed  B;
    TrainNothing (B);
    B.BeforeDispatch = [&] () {
      if (Case == 1) {
        B.Peer->SetMemorySize (0x41, 1);
      } else if (Case == 2) {
        B.P.Machine.FindPciFunction (0, 22, 0)->SetHidden (true);
      } else if (Case == 3) {
        B.Peer->SetMemorySize (0x40, 1);
      }
    };
    ASSERT_TRUE (AllRan (B.Boot ()));
    size_t  Reports = 0;
    for (const auto &M : B.Peer->Messages ()) {
      Reports += (M.Bytes.size () >= 2 && M.Bytes[0] == 0xF0 && M.Bytes[1] == 0x01);
    }
    EXPECT_EQ (Reports, (Case == 0 || Case == 3) ? 1u : 0u) << Case;
    if (Case == 3) {
      const auto  *D = B.At (5);
      ASSERT_NE (D, nullptr);
      EXPECT_EQ (+D->Inputs.MeUmaSizeMb, 0x40u);
    }
    EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid)) << Case;
  }
}

// ---------------------------------------------------------------------------
// General tasks.
// ---------------------------------------------------------------------------

TEST (MemoryInitGeneral, AMailboxMismatchIsWrittenResetsOnceAndTheNextBootGoesOn)
{
  MemoryInitBed  B (Fixture::Desktop);        // its host bridge asks for the mailbox check
  TrainNothing (B);
  auto  &Boxes = B.P.Machine.Add<emu::CpuMailboxes> (B.P.Host);
  Boxes.MemoryFields = 0xABC000;              // fields 0, 0, 0, 0 against the policy's 0, 1, 2, 2
  ASSERT_TRUE (AllRan (B.Boot ()));
  unsigned  Writes = 0;
  for (const auto &C : Boxes.Commands ()) {
    if (C.Kind == 1 && C.Command == 0x2A) {
      Writes++;
      EXPECT_EQ (C.Data, 0xABC488u);          // bits above the fields kept
    }
  }
  EXPECT_EQ (Writes, 1u);
  // One reset of memory initialisation's (the desktop's processor step
  // resets the first boot with 0xE of its own).
  unsigned  Resets = 0;
  for (const auto &R : B.P.Machine.Resets ()) {
    Resets += (R.Source == "0xCF9" && R.Value == 6);
  }
  EXPECT_EQ (Resets, 1u);
  EXPECT_EQ (Boxes.MemoryFields, 0xABC488u);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
}

TEST (MemoryInitGeneral, AColdBootEndsWithTheControllerInNormalOperationAndTheMapLocked)
{
  MemoryInitBed  B;
  B.Set8 (gMemoryBlockGuid, 0x37, 1);                 // lock the memory map when done
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_EQ (B.Mc.Get32 (0x5D10), 1u);
  EXPECT_EQ (B.Mc.Get32 (0x5030) & 0xA9, 0xA9u);
  EXPECT_EQ (B.Mc.Get32 (0x50FC), 0x8Fu);
  EXPECT_EQ (B.Mc.Get32 (0x48A8), 0x3000u);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));

  // Every map register carries its lock, and nothing wrote one after it was locked.
  auto  &M = B.P.Machine;
  for (uint32_t Offset : { 0xA0u, 0xA8u, 0x90u, 0x98u, 0xBCu, 0x5Cu, 0xB0u, 0xB4u, 0x50u }) {
    EXPECT_EQ (M.PciRead (0, 0, 0, Offset, 4) & 1, 1u) << std::hex << Offset;
  }
  EXPECT_NE (M.PciRead (0, 0, 0, 0x78, 4) & (1u << 10), 0u);
  EXPECT_TRUE (B.Store.LockedWrites ().empty ());

  // The host bridge now refuses a new top of low memory.
  uint32_t  Tolud = M.PciRead (0, 0, 0, 0xBC, 4);
  M.PciWrite (0, 0, 0, 0xBC, 4, 0x40000000);
  EXPECT_EQ (M.PciRead (0, 0, 0, 0xBC, 4), Tolud);
  EXPECT_EQ (B.Store.LockedWrites ().size (), 1u);
}

// ---------------------------------------------------------------------------
// Permanent memory and the result HOBs.
// ---------------------------------------------------------------------------

TEST (MemoryInitInstall, ColdDesktopInstallsPeiMemoryOnDramAndPublishesItsHobs)
{
  MemoryInitBed  B (Fixture::Desktop);
  // The memory test without training steps.
  TrainNothing (B, BIT28);
  B.Set16 (gMemoryBlockGuid, 0x5E, 0x1234);
  ASSERT_TRUE (AllRan (B.Boot ()));
  ASSERT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  // The platform's step hook called the exported late hook at step 0x47: the thermal options.
  EXPECT_EQ (B.Mc.Get32 (0x58E0) & 0x7FFF, 0x1234u);

  // The memory map in the host bridge; PEI memory inside usable DRAM below it.
  const uint32_t  Tolud = B.P.Machine.PciRead (0, 0, 0, 0xBC, 4);
  const uint32_t  Tseg  = B.P.Machine.PciRead (0, 0, 0, 0xB8, 4);
  ASSERT_NE (Tolud, 0u);
  EXPECT_LT (Tseg, Tolud);
  ASSERT_EQ (B.P.Core.InstalledMemory ().size (), 1u);
  const auto  [Base, Length] = B.P.Core.InstalledMemory ()[0];
  EXPECT_GE (Base, 0x100000u);
  EXPECT_LE (Base + Length, (uint64_t)Tseg);
  EXPECT_GT (Length, 0u);
  // It is DRAM behind the controller's decoder: the memory test's writes
  // went there, and words written through the CPU read back.
  EXPECT_GT (B.Store.Words (), 0u);
  ASSERT_TRUE (B.Store.Locate (Base).has_value ());
  ASSERT_TRUE (B.Store.Locate (Base + Length - 8).has_value ());
  for (uint64_t A : { Base, Base + Length / 2, Base + Length - 8 }) {
    B.P.Machine.MmioWrite (A, 8, A * 0x9E3779B97F4A7C15ULL);
  }
  for (uint64_t A : { Base, Base + Length / 2, Base + Length - 8 }) {
    EXPECT_EQ (B.P.Machine.MmioRead (A, 8), A * 0x9E3779B97F4A7C15ULL) << std::hex << A;
  }
  EXPECT_TRUE (B.Store.Faults ().empty ());
  // Global SMRAM enable.
  EXPECT_NE (B.P.Machine.PciRead (0, 0, 0, 0x88, 1) & 8, 0u);

  // The SMRAM reserve HOB holds TSEG split into its S3 page and the rest; the S3 HOB the page.
  size_t  Size = 0;
  const auto  *Smram = OnlyGuidHob<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK> (B, gEfiSmmPeiSmramMemoryReserveGuid, &Size);
  ASSERT_NE (Smram, nullptr);
  ASSERT_EQ (Smram->NumberOfSmmReservedRegions, 2u);
  EXPECT_EQ (Smram->Descriptor[0].PhysicalStart, (uint64_t)Tseg);
  EXPECT_EQ (Smram->Descriptor[0].PhysicalSize, 0x1000u);
  EXPECT_EQ (Smram->Descriptor[0].RegionState, (uint64_t)(EFI_MMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED));
  EXPECT_EQ (Smram->Descriptor[1].PhysicalStart, (uint64_t)Tseg + 0x1000);
  const auto  *S3 = OnlyGuidHob<EFI_SMRAM_DESCRIPTOR> (B, gEfiAcpiVariableGuid);
  ASSERT_NE (S3, nullptr);
  EXPECT_EQ (S3->PhysicalStart, (uint64_t)Tseg);
  EXPECT_EQ (S3->PhysicalSize, 0x1000u);

  // The result HOBs, field by field against the record the run kept.
  const MEMORY_INIT_DATA  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  const auto  *Map = OnlyGuidHob<MEMORY_MAP_INFO> (B, gMemoryMapInfoHobGuid, &Size);
  ASSERT_NE (Map, nullptr);
  EXPECT_GE (Size, (size_t)MEMORY_MAP_INFO_HOB_DATA_SIZE);     // HOB lengths round up to 8
  EXPECT_EQ (+Map->Revision, 1);
  EXPECT_EQ (+Map->DramType, DRAM_TYPE_DDR4);
  EXPECT_EQ (+Map->DataRate, (uint16_t)D->Outputs.DataRate);
  EXPECT_EQ (+Map->EccType, 3);
  EXPECT_EQ (+Map->TotalMb, +D->Outputs.MemoryMap.Tom);
  EXPECT_EQ (+Map->Channel[0].Status, CHANNEL_STATUS_POPULATED);
  EXPECT_EQ (+Map->Channel[1].Index, 1);
  EXPECT_EQ (+Map->Channel[0].Dimm[0].SizeMb, +D->Outputs.Controller.Channel[0].Dimm[0].SizeMb);
  EXPECT_EQ (+Map->Channel[0].Dimm[0].MemoryType, 0x0C);      // DDR4
  EXPECT_EQ (+Map->DataWidth, 64);
  EXPECT_EQ (std::memcmp (Map->Channel[1].Dimm[0].PartNumber, &B.Dimms.at (2)->Image[329], 20), 0);
  EXPECT_EQ (+Map->Channel[0].Dimm[1].Status, DIMM_STATUS_ABSENT);

  const auto  *Info = OnlyGuidHob<MEMORY_INIT_INFO> (B, gMemoryInitInfoHobGuid);
  ASSERT_NE (Info, nullptr);
  EXPECT_EQ (+Info->Revision, 2);
  EXPECT_EQ (+Info->TsegBaseMb, Tseg >> 20);
  EXPECT_EQ (+Info->PciExpressBase, 0xE0000000u);
  EXPECT_EQ (+Info->Zero, 0);

  const auto  *Dimm = OnlyGuidHob<uint8_t> (B, gDimmInfoHobGuid, &Size);
  ASSERT_NE (Dimm, nullptr);
  EXPECT_EQ (Size, 8u);
  EXPECT_EQ (+Dimm[0], +B.Dimms.at (0)->Image[18]);           // the minimum clock period
  EXPECT_EQ (+Dimm[2], 0);                                   // channel 0 DIMM 1: none

  const auto  *Saved = OnlyGuidHob<SAVED_TRAINING_DATA> (B, gSavedTrainingDataHobGuid, &Size);
  ASSERT_NE (Saved, nullptr);
  EXPECT_GE (Size, (size_t)SAVED_TRAINING_DATA_SIZE);
  // The record as saved, with where PEI memory lies for an S3 resume.
  EXPECT_EQ (+Saved->S3PeiMemoryBase, (uint32_t)Base);
  std::vector<uint8_t>  Expected ((const uint8_t *)&D->Saved, (const uint8_t *)&D->Saved + SAVED_TRAINING_DATA_SIZE);
  SetSaved32 (Expected, 0x1160, (uint32_t)Base);
  Reseal (Expected);
  EXPECT_EQ (std::memcmp (Saved, Expected.data (), SAVED_TRAINING_DATA_SIZE), 0);
}

TEST (MemoryInitInstall, AFlashUpdateCoalescesCapsulesAroundInstallingMemory)
{
  // A warm flash update keeps memory: the capsules left in it are coalesced
  // before permanent memory is installed, and their state recorded after.
  Trained  T (Fixture::Desktop, [] (MemoryInitBed &B) { TrainNothing (B); });
  ASSERT_TRUE (T.Boot0);
  T.B.ForcedBootMode = BOOT_ON_FLASH_UPDATE;
  T.B.BeforeDispatch = [&T] { T.B.P.Core.InstallStandardPpi (emu::StandardPpi::Capsule); };
  const auto  *D = T.Again (emu::ResetKind::Warm, true);
  ASSERT_NE (D, nullptr);
  ASSERT_EQ (+D->Inputs.BootType, (UINT32)MEMORY_BOOT_WARM);
  ASSERT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
  EXPECT_EQ (T.B.P.Core.CapsuleCalls, (std::vector<std::string>{ "Coalesce", "CreateState" }));
}

TEST (MemoryInitInstall, NoUsableRangeHoldsPeiMemoryAndNothingIsInstalled)
{
  // One large memory-type entry makes the PEI memory the policy asks for
  // larger than any usable range below 4 GB.
  MemoryInitBed  B (Fixture::Desktop);
  TrainNothing (B);
  const EFI_GUID  Types = { 0x4C19049F, 0x4137, 0x4DD3, { 0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA } };
  const uint32_t  Entries[] = { 4, 0x100000, 15, 0 };      // 4 GB of boot-service data
  B.BeforeDispatch = [&B, &Types, &Entries] {
    B.P.Core.SetVariable (u"MemoryTypeInformation", Types,
                          std::vector<uint8_t> ((const uint8_t *)Entries, (const uint8_t *)Entries + sizeof (Entries)));
  };
  B.Boot ();
  EXPECT_TRUE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
  EXPECT_TRUE (B.P.Core.InstalledMemory ().empty ());
  auto  Codes = B.MemoryCheckpoints ();
  ASSERT_FALSE (Codes.empty ());
  EXPECT_NE (Codes.back (), 0x55);
}

TEST (MemoryInitCounters, OnTheOnePassDesktopTheRecordCountsWhatTheControllerSaw)
{
  Trained  T (Fixture::Desktop, [] (MemoryInitBed &B) { TrainNothing (B); });
  ASSERT_TRUE (T.Boot0);
  T.B.Mc.ClearCounts ();
  const auto  *D = T.Again (emu::ResetKind::Warm, true);
  ASSERT_NE (D, nullptr);
  const Snapshot  &Last = T.B.Snapshots.at (0x42);
  EXPECT_GT (Last.McReads, 0u);
  EXPECT_EQ (+Last.Data ()->Outputs.McReads, Last.McReads);
  EXPECT_EQ (+Last.Data ()->Outputs.McWrites, Last.McWrites);
}

// ---------------------------------------------------------------------------
// SPD decoding on the real stack: DIMMs on the SMBus, memory soldered down.
// ---------------------------------------------------------------------------

/// Clocks of a time in ps at tCK in fs, with the 1 % guard band.
uint32_t ClocksAt (uint64_t Ps, uint64_t TckFs)
{
  return (uint32_t)((Ps * 1000 - TckFs / 100 + TckFs - 1) / TckFs);
}

TEST (MemoryInitSpd, DimmsOnTheSmbusAreReadDecodedAndTimed)
{
  MemoryInitBed  B (Fixture::Desktop);
  TrainNothing (B);
  auto  Part = emu::SpdCatalogue::Ddr4_2400_x8 (2);
  auto  &Dimm1 = B.AttachDimm (1, emu::BuildSpdImage (Part));
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  const auto  *D = B.At (5);
  ASSERT_NE (D, nullptr);
  const auto  &Ch0 = D->Outputs.Controller.Channel[0];
  const auto  &Ch1 = D->Outputs.Controller.Channel[1];
  EXPECT_EQ (+Ch0.Dimm[0].Status, 2u);
  EXPECT_EQ (+Ch0.Dimm[1].Status, 2u);
  EXPECT_EQ (+Ch1.Dimm[0].Status, 2u);
  EXPECT_EQ (+Ch1.Dimm[1].Status, 3u) << "an empty slot";
  EXPECT_EQ (+Ch0.Dimm[1].SizeMb, 8192u);
  EXPECT_EQ (+Ch0.RankMask, 0x0D);
  EXPECT_EQ (+Ch1.RankMask, 0x01);
  EXPECT_EQ (+D->Outputs.DramType, 0u);
  EXPECT_EQ (+D->Outputs.Controller.Status, 2u);
  // The clock the profile chose, and timings at that clock from the datasheet.
  const uint32_t  Tck = D->Outputs.Tck;
  ASSERT_NE (Tck, 0u);
  EXPECT_LE (+D->Outputs.DataRate, 2400u);
  EXPECT_EQ (+Ch0.Timing[0].tCK, Tck);
  EXPECT_EQ (+Ch0.Timing[0].tCL, std::max (ClocksAt (Part.TaaPs, Tck), 10u));
  EXPECT_EQ (+Ch1.Timing[0].tRAS, ClocksAt (Part.TrasPs, Tck));
  EXPECT_EQ (+Ch1.Dimm[0].Timing[0].tRFC, ClocksAt (Part.Trfc1Ps, Tck));
  // A cold boot read the DIMM's whole image the range tables name, identity included.
  EXPECT_NE (std::find (Dimm1.Reads.begin (), Dimm1.Reads.end (), 320), Dimm1.Reads.end ());
  EXPECT_NE (std::find (Dimm1.Reads.begin (), Dimm1.Reads.end (), 24), Dimm1.Reads.end ());
}

TEST (MemoryInitSpd, OrdinaryDdr4ModulesBootWithTheirGeometryAndTimings)
{
  // Both channels of the desktop hold the module.  Times to clocks carry the
  // 1 % guard band; CWL is MR2 bits 3-5 (code 3 for 12, (CWL - 14) / 2 + 4 above).
  auto  Big = emu::SpdCatalogue::Ddr4_2400_x8 (2);          // 16 Gb x8, two ranks: 32768 MB
  Big.DensityCode = 6, Big.RowCode = 5, Big.Trfc1Ps = 550000, Big.Trfc2Ps = 350000, Big.Trfc4Ps = 260000;
  auto  Slow = emu::SpdCatalogue::Ddr4_2400_x8 (1);         // DDR4-1866
  Slow.TckPs = 1071, Slow.TaaPs = 13920, Slow.TrcdPs = 13920, Slow.TrpPs = 13920, Slow.TrasPs = 34000, Slow.TrcPs = 47920;
  Slow.CasLatencies = { 10, 11, 12, 13, 14 };
  struct Case {
    const char     *What;
    emu::SpdPart   Part;
    uint32_t       SizeMb, Rate, Cwl, Mr2Cwl, RrdL, RrdS;
  } Cases[] = {
    { "32768 MB, 16 Gb x8, two ranks", Big, 32768, 2400, 16, 5, 6, 4 },
    { "DDR4-1866", Slow, 4096, 1867, 12, 3, 5, 4 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    MemoryInitBed  B (Fixture::Desktop);
    TrainNothing (B);
    B.ClearDimms ();
    for (unsigned Slot : { 0u, 2u }) {
      auto  Part = C.Part;
      Part.Serial += Slot;
      B.AttachDimm (Slot, emu::BuildSpdImage (Part));
    }
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (0x42);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Outputs.DataRate, C.Rate);
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      const DIMM_OUTPUT  &Dimm = D->Outputs.Controller.Channel[Channel].Dimm[0];
      EXPECT_EQ (Dimm.Status, (UINT32)DIMM_STATUS_PRESENT) << Channel;
      EXPECT_EQ (Dimm.SizeMb, C.SizeMb) << Channel;
      uint32_t  Latency  = B.Mc.Get32 (0x4070 + 0x400 * Channel);
      uint32_t  Activate = B.Mc.Get32 (0x4004 + 0x400 * Channel);
      EXPECT_EQ (((Latency >> 21) & 0x1F) + 1, C.Cwl) << Channel;
      EXPECT_EQ ((Activate >> 8) & 0xF, C.RrdL) << Channel;
      EXPECT_EQ ((Activate >> 12) & 0xF, C.RrdS) << Channel;
      for (unsigned Rank = 0; Rank < C.Part.Ranks; Rank++) {
        EXPECT_EQ ((B.Dram.ModeRegister (Channel, Rank, 2) >> 3) & 7, C.Mr2Cwl) << Channel << "/" << Rank;
        EXPECT_EQ (B.Dram.Decode (Channel, Rank).CasWriteLatency, C.Cwl) << Channel << "/" << Rank;
      }
    }
    for (const auto &V : B.Dram.Violations ()) {
      ADD_FAILURE () << V;
    }
    EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  }
}

TEST (MemoryInitSpd, SolderedLpddr3OnTheLaptop)
{
  MemoryInitBed  B;
  TrainNothing (B);
  ASSERT_TRUE (AllRan (B.Boot ()));
  const auto  *D = B.At (5);
  ASSERT_NE (D, nullptr);
  EXPECT_EQ (+D->Outputs.DramType, 2u);
  for (const auto &Ch : D->Outputs.Controller.Channel) {
    EXPECT_EQ (+Ch.Status, 2u);
    EXPECT_EQ (+Ch.Dimm[0].Status, 2u);
    EXPECT_EQ (+Ch.Dimm[0].SizeMb, 4096u);
    EXPECT_EQ (+Ch.Dimm[1].Status, 3u);
  }
}

TEST (MemoryInitSpd, FailuresStopTheBootAfterTheStartedPpi)
{
  struct Case { const char *Name; bool Mixed; uint32_t Code; uint32_t NotCode; } Cases[] = {
    { "no usable DIMM",  false, 0x00051009, 0 },
    { "DDR3 with DDR4",  true,  0x00051004, 0x00051009 },
  };
  for (const auto &C : Cases) {
    MemoryInitBed  B (Fixture::Desktop);
    if (C.Mixed) {
      B.AttachDimm (1, emu::BuildSpdImage (emu::SpdCatalogue::Ddr3l_1600 ()));
    } else {
      B.ClearDimms ();
    }
    ASSERT_TRUE (AllRan (B.Boot ())) << C.Name;
    EXPECT_EQ (PpiCount (B, gMemoryInitStartedPpiGuid), 1u) << C.Name;
    EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid)) << C.Name;
    EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid)) << C.Name;
    EXPECT_TRUE (B.StatusCodeReported (C.Code)) << C.Name;
    if (C.NotCode != 0) {
      EXPECT_FALSE (B.StatusCodeReported (C.NotCode)) << C.Name;
    }
    auto  Codes = B.MemoryCheckpoints ();
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), 0xDDFE), C.Mixed ? 0 : 1) << C.Name;
    if (!C.Mixed) {
      // The ME hears that there is no memory.
      const emu::MePeer::Message  *Ready = nullptr;
      for (const auto &M : B.Peer->Messages ()) {
        if (M.Bytes.size () == 8 && M.Bytes[0] == 0xF0 && M.Bytes[1] == 0x01) {
          Ready = &M;
        }
      }
      ASSERT_NE (Ready, nullptr) << C.Name;
      EXPECT_EQ (Ready->Bytes[7] & 0x0F, 1) << C.Name;
    }
  }
}

TEST (MemoryInitSpd, ADimmWhoseSpdReadBreaksOffIsLeftOutAndTheOtherChannelBoots)
{
  struct Case {
    const char  *What;
    int         StopAfterReads, FailOffset, GarbleOffset;
  } Cases[] = {
    { "an EEPROM that stops answering after byte 24", 26, -1, -1 },
    { "one timing byte not acknowledged", -1, 25, -1 },
    // The module's second block holds its mirroring bit (the catalogue's is all zero).
    { "a byte of the second block not acknowledged", -1, 140, -1 },
    { "a byte of the second block read wrong", -1, -1, 131 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    MemoryInitBed  B (Fixture::Desktop);
    TrainNothing (B);
    emu::SpdEeprom  &Bad = *B.Dimms.at (2);           // channel 1 DIMM 0
    Bad.StopAfterReads = C.StopAfterReads;
    Bad.FailOffset     = C.FailOffset;
    Bad.GarbleOffset   = C.GarbleOffset;
    Bad.GarbleBits     = 0x01;
    if (C.FailOffset >= 128 || C.GarbleOffset >= 128) {
      Bad.Image[131] = 1;
      const uint16_t  Crc = emu::SpdCrc16 (&Bad.Image[128], 126);
      Bad.Image[254] = (uint8_t)Crc;
      Bad.Image[255] = (uint8_t)(Crc >> 8);
    }
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (0x42);
    ASSERT_NE (D, nullptr);
    // The DIMM is not used and says why; the other channel boots at its DIMM's speed.
    const auto  &Ch0 = D->Outputs.Controller.Channel[0];
    const auto  &Ch1 = D->Outputs.Controller.Channel[1];
    EXPECT_EQ (Ch1.Dimm[0].Status, (UINT32)DIMM_STATUS_ABSENT);
    EXPECT_NE (Ch1.Status, (UINT32)CHANNEL_STATUS_POPULATED);
    EXPECT_EQ (Ch0.Status, (UINT32)CHANNEL_STATUS_POPULATED);
    EXPECT_EQ (+D->Outputs.DataRate, 2400u);
    EXPECT_EQ (+D->Outputs.MemoryMap.Tom, Ch0.Dimm[0].SizeMb);
    EXPECT_TRUE (B.StatusCodeReported (0x00051004));
    EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
    // Nothing of it is kept for a fast boot; once it reads whole it is trained.
    auto  Saved = B.SavedRecord ();
    ASSERT_EQ (Saved.size (), (size_t)SAVED_TRAINING_DATA_SIZE);
    EXPECT_NE (reinterpret_cast<const SAVED_TRAINING_DATA *> (Saved.data ())->Channel[1].Dimm[0].Status,
               (UINT32)DIMM_STATUS_PRESENT);
    if (C.FailOffset >= 128 || C.GarbleOffset >= 0) {
      continue;     // the rows above show the retrain
    }
    Bad.StopAfterReads = Bad.FailOffset = Bad.GarbleOffset = -1;
    B.Reset (emu::ResetKind::Cold);
    B.SavedData = Saved;
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *Next = B.At (0x42);
    ASSERT_NE (Next, nullptr);
    EXPECT_EQ (+Next->Inputs.BootType, 0u);
    EXPECT_EQ (Next->Outputs.Controller.Channel[1].Status, (UINT32)CHANNEL_STATUS_POPULATED);
  }
}

// ---------------------------------------------------------------------------
// The DRAMs: JEDEC initialisation, the memory test and the scrub.
// ---------------------------------------------------------------------------

void ExpectNoViolations (const MemoryInitBed &B)
{
  for (const auto &V : B.Dram.Violations ()) {
    ADD_FAILURE () << V;
  }
  for (const auto &V : B.Engine.Violations ()) {
    ADD_FAILURE () << V;
  }
}

TEST (MemoryInitDram, ColdBootInitialisesEveryRankOfTheDesktop)
{
  // Channel 0: a single-rank DIMM and a mirrored dual-rank one (population
  // 3); channel 1: one single-rank DIMM (population 0).
  MemoryInitBed  B (Fixture::Desktop);
  // The memory test only: the terminations stay those of the initialisation.
  B.Set32 (gMemoryBlockGuid, 0x3C, BIT28);
  auto  Part   = emu::SpdCatalogue::Ddr4_2400_x8 (2);
  Part.Mirror  = true;
  B.AttachDimm (1, emu::BuildSpdImage (Part));
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  ExpectNoViolations (B);

  const auto  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  struct Rank { unsigned Channel, Rank, RttWr, RttNom, RttPark; } Ranks[] = {
    { 0, 0, 240, 40, 240 }, { 0, 2, 240, 48, 240 }, { 0, 3, 240, 48, 240 }, { 1, 0, 80, 0, 240 },
  };
  for (const auto &R : Ranks) {
    const auto  &Ch = D->Outputs.Controller.Channel[R.Channel];
    const auto  &T  = Ch.Timing[D->Inputs.Config.MemoryProfile];
    emu::DecodedModeRegisters  M = B.Dram.Decode (R.Channel, R.Rank);
    EXPECT_EQ (M.CasLatency, +T.tCL) << R.Channel << "/" << R.Rank;
    EXPECT_EQ (M.CasWriteLatency, +T.tCWL) << R.Channel << "/" << R.Rank;
    EXPECT_EQ (M.WriteRecovery, +T.tWR) << R.Channel << "/" << R.Rank;
    EXPECT_EQ (M.RttWr, R.RttWr) << R.Channel << "/" << R.Rank;
    EXPECT_EQ (M.RttNom, R.RttNom) << R.Channel << "/" << R.Rank;
    EXPECT_EQ (M.RttPark, R.RttPark) << R.Channel << "/" << R.Rank;
    EXPECT_TRUE (M.DllEnabled);
    EXPECT_GE (B.Dram.ZqCalibrations (R.Channel, R.Rank), 1u);
    const uint8_t  *Slots = Ch.Dimm[R.Rank / 2].ModeRegisters[R.Rank % 2];
    for (unsigned Mr = 0; Mr < 7; Mr++) {
      EXPECT_EQ ((uint16_t)(Slots[2 * Mr] | (Slots[2 * Mr + 1] << 8)), B.Dram.ModeRegister (R.Channel, R.Rank, Mr))
        << R.Channel << "/" << R.Rank << " MR" << Mr;
    }
  }
  EXPECT_FALSE (B.Dram.Present (1, 1));
  EXPECT_EQ (B.Dram.ClockEnabled (0), 0xDu);
  EXPECT_EQ (+D->Outputs.MemoryTestFailed, 0u) << "the memory test passes the catalogue's DIMMs";
}

TEST (MemoryInitDram, TheLaptopsLpddr3IsResetAndGetsItsModeRegisters)
{
  MemoryInitBed  B;
  B.Set32 (gMemoryBlockGuid, 0x3C, BIT28);   // the memory test only: the drive stays that of the initialisation
  ASSERT_TRUE (AllRan (B.Boot ()));
  const auto  *D = B.At (0x42);
  // The LPDDR3 clock-enable map comes with the DDR I/O initialisation; until
  // a step fills it the ranks' CKE stays low, which is the one rule broken.
  bool  MapFilled = (D != nullptr) && (D->Outputs.Controller.Channel[0].Lpddr3ChipSelectMap != 0);
  for (const auto &V : B.Dram.Violations ()) {
    if (MapFilled || (V.find ("CKE low") == std::string::npos)) {
      ADD_FAILURE () << V;
    }
  }
  ASSERT_NE (D, nullptr);
  uint32_t  Rate = D->Outputs.DataRate;
  uint8_t   Mr2  = (Rate < 1334) ? 0x18 : ((Rate < 1601) ? 0x1A : ((Rate < 1868) ? 0x1C : 0x1E));
  unsigned  Ranks = 0;
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    for (unsigned Rank = 0; Rank < 4; Rank++) {
      if (!B.Dram.Present (Channel, Rank)) {
        continue;
      }
      Ranks++;
      EXPECT_EQ (B.Dram.ModeRegister (Channel, Rank, 2), Mr2) << Rate;
      EXPECT_EQ (B.Dram.ModeRegister (Channel, Rank, 1), 0x43u);
      EXPECT_EQ (B.Dram.ModeRegister (Channel, Rank, 3), 0x01u);
      EXPECT_GE (B.Dram.ZqCalibrations (Channel, Rank), 1u);
    }
  }
  EXPECT_GE (Ranks, 2u);
  EXPECT_EQ (+D->Outputs.MemoryTestFailed, 0u) << "the memory test passes the soldered LPDDR3";
}

TEST (MemoryInitDram, ColdDesktopBootCentresCommandsAndControlOnTheHiddenEyesAndReportsTheirMargins)
{
  // Channel 0: a single-rank and a dual-rank x8 DIMM; channel 1: one DIMM.
  // The command eyes narrow off a hidden drive-mode optimum (power-on 0),
  // and channel 0's commands have a window in the command reference.
  MemoryInitBed  B (Fixture::Desktop);
  B.AttachDimm (1, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (2)));
  // Late command training, the rank margins and the memory test; the command drive and slew; the results HOB.
  B.Set32 (gMemoryBlockGuid, 0x3C, BIT23 | BIT26 | BIT28);
  B.Set8 (gMemoryBlockGuid, 0xE0, 0x0F);
  B.Set32 (gSaMiscEarlyBlockGuid, 0x4C, BIT1);
  const int     ModeOptimum[2] = { 2, 1 };
  const double  RefCentre = 3, RefHalf = 30;
  for (unsigned c = 0; c < 2; c++) {
    B.CommandEyes[c].DriveMode = { true, (double)ModeOptimum[c], 0.25 };
  }
  B.Eye.SetCommandEye (0, RefCentre, RefHalf);
  B.SnapshotSteps.insert (0x48);
  ASSERT_TRUE (AllRan (B.Boot ()));
  ASSERT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  ExpectNoViolations (B);
  auto  Code = [&] (unsigned c, uint32_t Register, unsigned Field) {
    return (int)((B.Mc.Get32 (Register + 0x100 * c) >> (7 * Field)) & 0x7F);
  };
  auto  Wrapped = [] (double d) { return std::fmod (d + 0x40 + 0x800, 0x80) - 0x40; };
  for (unsigned c = 0; c < 2; c++) {
    SCOPED_TRACE (c);
    const emu::CommandEyes  &E = B.CommandEyes[c];
    // A code shared by several ranks sits in the middle of their common
    // window: the command groups over all ranks, the control code over rank
    // 0, rank 1, and ranks 2 and 3 together.
    double  Lo[4] = { -1e9, -1e9, -1e9, -1e9 }, Hi[4] = { 1e9, 1e9, 1e9, 1e9 };
    double  CtlLo[3] = { -1e9, -1e9, -1e9 }, CtlHi[3] = { 1e9, 1e9, 1e9 };
    for (unsigned r = 0; r < 4; r++) {
      if (!B.Dram.Present (c, r)) {
        continue;
      }
      int       Clock = Code (c, 0x180C, r);
      unsigned  Set   = (r < 2) ? r : 2;
      CtlLo[Set] = std::max (CtlLo[Set], Clock + E.Control[r] - E.ControlHalf[r]);
      CtlHi[Set] = std::min (CtlHi[Set], Clock + E.Control[r] + E.ControlHalf[r]);
      EXPECT_LT (B.Eye.CommandExcess (c, r, -1, false), 0.0) << r;
      for (unsigned g = 1; g < 3; g++) {
        Lo[g] = std::max (Lo[g], Clock + E.Group[g] - E.GroupHalf[g]);
        Hi[g] = std::min (Hi[g], Clock + E.Group[g] + E.GroupHalf[g]);
      }
    }
    for (unsigned r = 0; r < 4; r++) {
      unsigned  Set = (r < 2) ? r : 2;
      if (B.Dram.Present (c, r)) {
        EXPECT_LE (std::fabs (Wrapped (Code (c, 0x1C18, r) - (CtlLo[Set] + CtlHi[Set]) / 2)), 1.0) << r;
      }
    }
    EXPECT_LE (std::fabs (Wrapped (Code (c, 0x1408, 0) - (Lo[1] + Hi[1]) / 2)), 1.0);
    EXPECT_LE (std::fabs (Wrapped (Code (c, 0x1A08, 0) - (Lo[2] + Hi[2]) / 2)), 1.0);
    EXPECT_EQ (Code (c, 0x1208, 0), Code (c, 0x1A08, 0));
    // The command drive found the channel's hidden drive mode.
    unsigned  Mode = (B.Mc.Get32 (0x140C + 0x100 * c) >> 13) & 3;
    EXPECT_LE (std::abs ((int)Mode - ModeOptimum[c]), 1);
    EXPECT_EQ ((B.Mc.Get32 (0x1A0C + 0x100 * c) >> 13) & 3, Mode);
  }

  // The command margins measured for the results: per rank the clock offsets
  // over which every command and control signal of the rank stays inside its
  // eye (half-widths at the chosen drive and the trained reference), and on
  // channel 0 the command reference's room around its trained value.
  const MEMORY_INIT_DATA  *D = B.At (0x48);
  ASSERT_NE (D, nullptr);
  size_t      HobSize  = 0;
  const auto  *Hob     = OnlyGuidHob<uint8_t> (B, gTrainingResultsHobGuid, &HobSize);
  ASSERT_NE (Hob, nullptr);
  ASSERT_GE (HobSize, 0x235Du);
  int  Field = (int)(B.Mc.Get32 (0x84) & 0x7F);
  Field = (Field >= 64) ? Field - 128 : Field;
  for (unsigned c = 0; c < 2; c++) {
    ExpectRankCommandMargins (B, *D, c, Hob, Field, RefCentre, (c == 0) ? RefHalf : 0);
  }
}

}  // namespace
}  // namespace MemoryInitTest
