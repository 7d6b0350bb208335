/** @file
  Memory initialisation through the dispatcher: settings store, policy,
  the test probe and the silicon module on the laptop and desktop
  fixtures, judged on the PPIs, progress codes, status codes, the
  controller, PMC, TPM and ME models and the probe's snapshots.
**/
#include "MemoryInitTestBed.h"

#include <Guid/MemoryInitHobs.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/SiliconPreMemMarkers.h>

#include <gtest/gtest.h>

#include <cstring>

namespace MemoryInitTest {
namespace {

constexpr EFI_BOOT_MODE  kFlashUpdate = 0x12;

// ---------------------------------------------------------------------------
// The task table as test data: checkpoint, step id, mask, attempt limit.
// ---------------------------------------------------------------------------

struct Row {
  uint16_t  Code, Id;
  uint8_t   Mask, Attempts;
};

const Row  kRows[67] = {
  { 0xDD1B, 0x00, 0x32, 0xFF },  // 0 CheckFastBootAllowed
  { 0xDD1C, 0x01, 0x3E, 0xFF },  // 1 RestoreSavedTrainingData
  { 0xDD1E, 0x04, 0x3F, 0xFF },  // 2 SyncMailboxMemorySettings
  { 0xDD20, 0x03, 0x31, 0xFF },  // 3 ProcessSpdData
  { 0xDD21, 0x05, 0x3F, 0xFF },  // 4 InitMemoryOptions
  { 0xDD22, 0x06, 0x3F, 0xFF },  // 5 CheckMemoryCapabilities
  { 0xDD23, 0x07, 0x3F, 0xFF },  // 6 InitDdrIo
  { 0xDD24, 0x08, 0x3F, 0xFF },  // 7 ComputeMemoryMap
  { 0xDD26, 0x09, 0x31, 0xFF },  // 8 JedecInit
  { 0xDD27, 0x0A, 0x33, 0xFF },  // 9 ApplyDdr4WriteTermination
  { 0xDD29, 0x0E, 0x31, 0xFF },  // 10 TrainSenseAmpOffsets
  { 0xDD4C, 0x18, 0x31, 0xFF },  // 11 CenterReadEye2DWithMpr
  { 0xDD28, 0x0C, 0x31, 0xFF },  // 12 TrainCommandClock
  { 0xDD25, 0x0D, 0x31, 0xFF },  // 13 ProgramLpddrModeRegisters
  { 0xDD2B, 0x10, 0x31, 0xFF },  // 14 TrainReceiveEnable
  { 0xDD2A, 0x0F, 0x31, 0xFF },  // 15 TrainReadTimingWithMpr
  { 0xDD2D, 0x12, 0x31, 0xFF },  // 16 ApplyLpddr3AltWriteLatency
  { 0xDD2C, 0x11, 0x31, 0xFF },  // 17 TrainWriteLeveling
  { 0xDD31, 0x15, 0x31, 0xFF },  // 18 CenterWriteTimingVref2D
  { 0xDD11, 0x16, 0x71, 0xFF },  // 19 OptimizeWriteEqAndDriveRelaxed
  { 0xDD2E, 0x13, 0x71, 0xFF },  // 20 CenterWriteTiming
  { 0xDD4B, 0x14, 0x71, 0xFF },  // 21 CenterWriteVref
  { 0xDD34, 0x17, 0x71, 0xFF },  // 22 CenterReadEye2D
  { 0xDD2F, 0x19, 0x71, 0xFF },  // 23 CenterReadTiming
  { 0xDD3A, 0x27, 0x31, 0xFF },  // 24 CenterCommandVref
  { 0xDD3D, 0x3C, 0x31, 0xFF },  // 25 ApplyCommandRate
  { 0xDD3E, 0x2D, 0x71, 0xFF },  // 26 TrainLateCommandTiming
  { 0xDD3A, 0x29, 0x71, 0xFF },  // 27 CenterCommandVref
  { 0xDD4F, 0x2A, 0x71, 0xFF },  // 28 OptimiseCommandDriveB
  { 0xDD4E, 0x28, 0x71, 0xFF },  // 29 OptimiseCommandDriveA
  { 0xDD53, 0x2E, 0x71, 0xFF },  // 30 NormaliseCommandTiming
  { 0xDD49, 0x24, 0x31, 0xFF },  // 31 MeasureIoPowerSavings
  { 0xDD46, 0x1B, 0x71, 0xFF },  // 32 OptimizeDramDrive
  { 0xDD30, 0x1C, 0x71, 0xFF },  // 33 OptimizeDimmTerminations
  { 0xDD32, 0x1D, 0x71, 0xFF },  // 34 OptimizeWriteEqAndDriveQuick
  { 0xDD32, 0x1E, 0x71, 0xFF },  // 35 OptimizeWriteDriveUpDown
  { 0xDD35, 0x20, 0x71, 0xFF },  // 36 OptimizeReadTermination
  { 0xDD45, 0x1F, 0x71, 0xFF },  // 37 OptimizeWriteSlew
  { 0xDD36, 0x21, 0x71, 0xFF },  // 38 OptimizeReadEqualisation
  { 0xDD37, 0x22, 0x71, 0xFF },  // 39 OptimizeReadLaneControls
  { 0xDD41, 0x23, 0x71, 0xFF },  // 40 RecenterAllCompOffsets
  { 0xDD4D, 0x3D, 0x31, 0xFF },  // 41 ApplyDimmVendorWorkaround
  { 0xDD3F, 0x2F, 0x71, 0xFF },  // 42 OptimiseRoundTripLatency
  { 0xDD40, 0x30, 0x71, 0xFF },  // 43 TightenTurnarounds
  { 0xDD3B, 0x2B, 0x71, 0xFF },  // 44 CenterWriteVrefWeighted
  { 0xDD3C, 0x2C, 0x71, 0xFF },  // 45 CenterReadVref
  { 0xDD38, 0x25, 0x71, 0xFF },  // 46 CenterWriteTimingPerBit
  { 0xDD39, 0x26, 0x71, 0xFF },  // 47 CenterReadTimingPerBit
  { 0xDD47, 0x31, 0x71, 0xFF },  // 48 CenterReceiveEnable
  { 0xDD58, 0x49, 0x31, 1 },  // 49 CheckFinalMargins
  { 0xDD44, 0x33, 0x31, 0xFF },  // 50 RecordRankMargins
  { 0xDD49, 0x24, 0x31, 0xFF },  // 51 MeasureIoPowerSavings
  { 0xDD48, 0x4B, 0x31, 0xFF },  // 52 ProgramModeRegisterShadows
  { 0xDD51, 0x3F, 0x31, 0xFF },  // 53 ProgramDimmVendorRefreshRegisters
  { 0xDD50, 0x3E, 0x31, 0xFF },  // 54 EnableScramblerAndEcc
  { 0xDD42, 0x32, 0x31, 0xFF },  // 55 SaveTrainingData
  { 0xDD43, 0x35, 0x3E, 0xFF },  // 56 RestoreTrainingRegisters
  { 0xDD26, 0x09, 0x32, 0xFF },  // 57 JedecInit
  { 0xDD70, 0x37, 0x3C, 0xFF },  // 58 ReloadLaneRankSettings
  { 0xDD71, 0x38, 0x3E, 0xFF },  // 59 StartNormalOperation
  { 0xDD5B, 0x3A, 0x21, 0xFF },  // 60 TestMemory
  { 0xDD5C, 0x3B, 0x33, 0xFF },  // 61 ScrubMemory
  { 0xDD61, 0x41, 0x3F, 0xFF },  // 62 WriteMailboxMemoryValues
  { 0xDD5A, 0x40, 0x3F, 0xFF },  // 63 FinishTrainingPass
  { 0xDD60, 0x39, 0x27, 0xFF },  // 64 RunTxtCheckStep
  { 0xDD5D, 0x42, 0x3F, 0xFF },  // 65 SetMemoryInitDone
  { 0xDD69, 0x48, 0x21, 0xFF },  // 66 PublishTrainingResults
};

/// What the enable test of the table depends on.
struct EnableInputs {
  uint32_t  Enables, Flags2, DramType, DataRate, Family, PassMode, Pass;
  uint8_t   StepBits;
};

bool LowPower (const EnableInputs &E) { return E.Family == 0x406E0 || E.Family == 0x806E0; }

/// The table's enable-test column.
bool Enabled (uint16_t Id, const EnableInputs &E)
{
  auto  Bit    = [&] (int n) { return (E.Enables >> n) & 1; };
  bool  Ddr4   = E.DramType == 0, Ddr3 = E.DramType == 1, Lp3 = E.DramType == 2;
  bool  FastLp = Lp3 && E.DataRate >= 2133 && LowPower (E);
  bool  Last   = E.PassMode != 3 || E.Pass == 1;
  switch (Id) {
    case 0x0E: return Bit (1);
    case 0x18: return Bit (2) && Ddr4;
    case 0x0C: return Lp3 || (Bit (0) && !Ddr4);
    case 0x0D: return Lp3;
    case 0x10: return Bit (4);
    case 0x0F: return Bit (3);
    case 0x12: return Lp3 && (E.Flags2 & 0x40);
    case 0x11: return Bit (5);
    case 0x15: return Bit (6) && (Ddr4 || FastLp);
    case 0x16: return (E.StepBits & 8) && FastLp;
    case 0x13: return Bit (8);
    case 0x14: return Bit (9) && Ddr4;
    case 0x17: return Bit (7) && Ddr4;
    case 0x19: return Bit (10);
    case 0x27: return Bit (22) && Lp3;
    case 0x3C: return !Lp3;
    case 0x2D: return Bit (23);
    case 0x29: return Bit (22);
    case 0x2A: return (E.StepBits & 2) && Ddr4 && !LowPower (E);
    case 0x28: return (E.StepBits & 1) && Ddr4 && !LowPower (E);
    case 0x2E: return E.StepBits & 4;
    case 0x1B: return Bit (12) && !Ddr3;
    case 0x1C: return Bit (11);
    case 0x1D: return Bit (13);
    case 0x1E: return Bit (31) && Ddr4;
    case 0x20: return Bit (15);
    case 0x1F: return Bit (14);
    case 0x21: return Bit (16);
    case 0x22: return Bit (17);
    case 0x3D: return Ddr4;
    case 0x2F: return Bit (24);
    case 0x30: return Bit (25) && !Lp3;
    case 0x2B: return Bit (20);
    case 0x2C: return Bit (21);
    case 0x25: return Bit (18);
    case 0x26: return Bit (19);
    case 0x31: return Bit (29) && Lp3;
    case 0x49: return Bit (30) && LowPower (E);
    case 0x33: return Bit (26);
    case 0x3A: return Bit (28);
    case 0x3B: return Last;
    case 0x40: return E.PassMode == 3;
    case 0x48: return Last;
    default:   return true;
  }
}

/// The checkpoints the table gives for a boot type (0 cold, 1 warm, 2 S3,
/// 3 fast), with every step succeeding; also the row numbers.
std::vector<uint16_t> ExpectedCodes (unsigned BootType, EnableInputs E, std::vector<int> *RowsRun = nullptr)
{
  static const uint8_t  kBootBit[4] = { 0x01, 0x04, 0x08, 0x02 };
  std::vector<uint16_t>  Codes;
  std::vector<unsigned>  Passes;
  switch (E.PassMode) {
    case 0: case 2: Passes = { 1 }; break;
    case 1:         Passes = { 0 }; break;
    default:        Passes = { 0, 1 }; break;
  }
  for (unsigned Pass : Passes) {
    E.Pass = Pass;
    for (int r = 0; r < 67; r++) {
      const Row  &R = kRows[r];
      if ((R.Mask & kBootBit[BootType]) == 0) {
        continue;
      }
      bool  InPass = (Pass == 0 && (R.Mask & 0x10)) || (Pass == 1 && (R.Mask & 0x20));
      if (!InPass && E.PassMode != 0) {
        continue;
      }
      if (R.Id < 0x4B && !Enabled (R.Id, E)) {
        continue;
      }
      Codes.push_back (R.Code);
      if (RowsRun != nullptr) {
        RowsRun->push_back (r);
      }
    }
  }
  return Codes;
}

EnableInputs InputsOf (const MEMORY_INIT_DATA &D)
{
  return { D.Inputs.Config.TrainingEnables, D.Inputs.Config.Flags2, D.Outputs.DramType, D.Outputs.DataRate,
           D.Inputs.CpuFamily, D.Inputs.Config.PassMode, 0, D.Inputs.Config.StepEnables };
}

/// The table's codes between 0xDD00 and the end of the run.
std::vector<uint16_t> TableCodes (const MemoryInitBed &B)
{
  auto  Codes = B.MemoryCheckpoints ();
  std::vector<uint16_t>  Table;
  for (size_t i = 1; i < Codes.size (); i++) {
    if (Codes[i] == 0x55 || Codes[i] == 0xD5) {
      break;
    }
    Table.push_back (Codes[i]);
  }
  return Table;
}

size_t PpiCount (MemoryInitBed &B, const EFI_GUID &Guid)
{
  size_t  Count = 0;
  for (const auto *D : B.P.Core.Ppis ()) {
    if (std::memcmp (D->Guid, &Guid, sizeof (Guid)) == 0) {
      Count++;
    }
  }
  return Count;
}

bool AllRan (const std::vector<emu::RunResult> &Results)
{
  for (const auto &R : Results) {
    if (R.Escaped) {
      return false;
    }
  }
  return true;
}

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
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (4);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (D->Inputs.CpuFamily, C.Family);
    EXPECT_EQ (D->Inputs.CpuType, C.Type);
    EXPECT_EQ (D->Inputs.SteppingCode, C.Code);
    EXPECT_EQ (std::memcmp (D->Outputs.Version, C.Version, 4), 0);
    EXPECT_EQ (D->Inputs.Config.PassMode, C.PassMode);
    EXPECT_EQ (D->Inputs.AltCompMode, C.F == Fixture::Desktop ? 0 : 1);
    EXPECT_EQ (D->Inputs.NotLowPower, C.F == Fixture::Desktop ? 1u : 0u);
    // Bit 13 of the training enables follows the processor class.
    EXPECT_EQ ((D->Inputs.Config.TrainingEnables >> 13) & 1, C.F == Fixture::Desktop ? 1u : 0u);
    EXPECT_EQ (D->Inputs.Config.TrainingEnables >> 31, 0u);
  }
}

TEST (MemoryInitInputs, PolicyValuesAsTheFillTakesThem)
{
  MemoryInitBed  B;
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
  EXPECT_EQ (D->Inputs.EnabledChannels, 1);
  EXPECT_EQ (D->Inputs.Channel[1].State, 1u);
  EXPECT_EQ (D->Inputs.Channel[1].DimmSlotsInUse, 0u);
  EXPECT_EQ (D->Inputs.Channel[1].Dimm[0].State, 1u);
  EXPECT_EQ (D->Inputs.Channel[1].Dimm[1].State, 1u);
  EXPECT_EQ (D->Inputs.Channel[0].State, 2u);
  EXPECT_EQ (D->Inputs.Channel[0].DimmSlotsInUse, 2u);
  // Soldered-down memory: the disabled channel's images are still taken.
  const auto  *Platform = B.P.Block<MEMORY_PLATFORM_BLOCK> (B.P.Policy (), gMemoryPlatformBlockGuid);
  ASSERT_NE (Platform, nullptr);
  ASSERT_NE (Platform->SpdImages, nullptr);
  EXPECT_EQ (std::memcmp (D->Inputs.Channel[1].Dimm[1].Spd, Platform->SpdImages + 3 * 512, 512), 0);
  EXPECT_EQ (std::memcmp (D->Inputs.Channel[1].Dimm[1].SpdMark, "SPD", 3), 0);
  EXPECT_EQ (D->Inputs.Channel[1].Dimm[1].Identifier, 0x11);
  EXPECT_EQ (D->Inputs.Config.RefClockHz, 100000000u);
  EXPECT_EQ (D->Inputs.StolenSizeMb, 8u);
  EXPECT_EQ (D->Inputs.GttSizeMb, 4u);
  EXPECT_EQ (D->Inputs.MmioSizeMb, 0x400u);
  EXPECT_EQ (D->Inputs.TsegSizeMb, 8u);
  EXPECT_EQ (D->Inputs.DprSizeMb, 4u);
  EXPECT_EQ (D->Inputs.VccIoMv, 950);
  EXPECT_EQ (D->Inputs.Config.Header.Length, MEMORY_BLOCK_SIZE);
  EXPECT_EQ (D->Inputs.Year, 2017);
  EXPECT_EQ (D->Inputs.MchBar, 0xFED10000u);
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
    B.Set32 (gMemoryBlockGuid, 0x48, C.RefClock);
    B.Set32 (gGraphicsEarlyBlockGuid, 0x1C, C.StolenCode << 5);
    B.Mc.SetVccIoStatus (C.VccStatus);
    ASSERT_TRUE (AllRan (B.Boot ()));
    const auto  *D = B.At (4);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (D->Inputs.Config.RefClockHz, C.RefExpected);
    EXPECT_EQ (D->Inputs.StolenSizeMb, C.StolenMb);
    EXPECT_EQ (D->Inputs.VccIoMv, C.VccMv);
  }

  // The desktop keeps 950 mV whatever its DMI status says.
  MemoryInitBed  Desktop (Fixture::Desktop);
  Desktop.Mc.SetVccIoStatus (0);
  ASSERT_TRUE (AllRan (Desktop.Boot ()));
  ASSERT_NE (Desktop.At (4), nullptr);
  EXPECT_EQ (Desktop.At (4)->Inputs.VccIoMv, 950);
}

TEST (MemoryInitInputs, DefaultSettingsDropTheMemoryProfileAndUserClock)
{
  for (bool Defaults : { false, true }) {
    MemoryInitBed  B;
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
    EXPECT_EQ (D->Inputs.Config.MemoryProfile, Defaults ? 0 : 1);
    EXPECT_EQ (D->Inputs.Config.UserRatio, Defaults ? 0 : 12);
    // The user profile reaches every DIMM's overrides, present or not.
    for (int c = 0; c < 2; c++) {
      for (int d = 0; d < 2; d++) {
        EXPECT_EQ (D->Inputs.Channel[c].Dimm[d].UserTiming.tCL, Defaults ? 0 : 14);
        EXPECT_EQ (D->Inputs.Channel[c].Dimm[d].UserTiming.NMode, Defaults ? 0 : 2);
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
    auto  Expected = ExpectedCodes (0, InputsOf (*D), &Rows);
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
// Boot-type decisions.
// ---------------------------------------------------------------------------

/// A bed after one cold boot, with saved data for its policy and processor.
struct Trained {
  explicit Trained (Fixture F = Fixture::Laptop)
    : B (F)
  {
    // The policy reads differently once saved data exist: the record is
    // made for the policy of a boot that has them.
    for (int Boot = 0; Boot < 2; Boot++) {
      B.SavedData = Saved;
      Boot0 = AllRan (B.Boot ());
      if (!Boot0 || B.At (4) == nullptr) {
        return;
      }
      Saved = B.MakeSavedData (*B.At (4));
      if (Boot == 0) {
        B.Reset (emu::ResetKind::Cold);
      }
    }
  }

  /// Resets the platform, hands the saved data back and boots again.
  const MEMORY_INIT_DATA *Again (emu::ResetKind Kind, bool DramInitDone = false)
  {
    B.Reset (Kind);
    if (DramInitDone) {
      auto  *Pmc = B.P.Machine.FindPciFunction (0, 31, 2);
      Pmc->Set32 (0xA0, Pmc->Get32 (0xA0) | (1u << 23));
    }
    B.SavedData = Saved;
    Boot1 = AllRan (B.Boot ());
    return B.At (4);
  }

  MemoryInitBed         B;
  std::vector<uint8_t>  Saved;
  bool                  Boot0 = false, Boot1 = false;
};

void SetSaved32 (std::vector<uint8_t> &Saved, size_t Offset, uint32_t Value)
{
  std::memcpy (Saved.data () + Offset, &Value, 4);
}

uint32_t Crc32 (const uint8_t *Bytes, size_t Length)
{
  uint32_t  Crc = 0xFFFFFFFF;
  for (size_t i = 0; i < Length; i++) {
    Crc ^= Bytes[i];
    for (int b = 0; b < 8; b++) {
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1)));
    }
  }
  return ~Crc;
}

void Reseal (std::vector<uint8_t> &Saved)
{
  SetSaved32 (Saved, 4, Crc32 (Saved.data () + 8, SAVED_TRAINING_DATA_CRC_LENGTH));
}

TEST (MemoryInitBootType, ColdBootWithSavedData)
{
  struct Case {
    const char  *Name;
    uint32_t    Fsts2;           // the ME's processor check
    uint32_t    ScrubState;      // controller 0x5D10
    int         Corrupt;         // 0 none, 1 a byte, 2 the size field (resealed)
    bool        NoFastBit;
    uint32_t    Expected;
  } Cases[] = {
    { "everything fits: fast",          0x100, 0, 0, false, 3 },
    { "processor replaced",             0x110, 0, 0, false, 0 },
    { "controller not scrubbed",        0x100, 1, 0, false, 0 },
    { "CRC broken",                     0x100, 0, 1, false, 0 },
    { "size field not the record's",    0x100, 0, 2, false, 0 },
    { "fast boot not allowed",          0x100, 0, 0, true,  0 },
  };
  for (const auto &C : Cases) {
    Trained  T;
    if (C.NoFastBit) {
      // The same policy on both boots, so that only the bit differs from a fast boot.
      T.B.Overrides.push_back ({ gMemoryBlockGuid, 0x40, { 0x0C } });
      T.B.Reset (emu::ResetKind::Cold);
      T.B.SavedData = T.Saved;
      ASSERT_TRUE (AllRan (T.B.Boot ())) << C.Name;
      T.Saved = T.B.MakeSavedData (*T.B.At (4));
    }
    if (C.Corrupt == 1) {
      T.Saved[0x100] ^= 1;
    } else if (C.Corrupt == 2) {
      SetSaved32 (T.Saved, 0, 0x186C);
      Reseal (T.Saved);
    }
    T.B.Reset (emu::ResetKind::Cold);
    T.B.Peer->SetFirmwareStatus2 (C.Fsts2);
    T.B.Mc.Set32 (0x5D10, C.ScrubState);
    T.B.SavedData = T.Saved;
    ASSERT_TRUE (AllRan (T.B.Boot ())) << C.Name;
    const auto  *D = T.B.At (4);
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (D->Inputs.BootType, C.Expected) << C.Name;
    // A cold decision zeroes the restored record; a fast one keeps it.
    EXPECT_EQ (D->Saved.Size, C.Expected == 0 ? 0u : (uint32_t)SAVED_TRAINING_DATA_SIZE) << C.Name;
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid)) << C.Name;
  }
}

TEST (MemoryInitBootType, WarmBootWithSavedData)
{
  struct Case {
    const char  *Name;
    uint32_t    ScrubState;
    bool        Clean;
    bool        ChangePolicy;
    int         ChangeSaved;     // 0 none, 1 version byte, 2 stepping code
    EFI_BOOT_MODE Mode;
    uint32_t    Expected;
    uint8_t     MeStatus;
  } Cases[] = {
    { "scrubbed controller stays warm",   1, false, false, 0, BOOT_WITH_FULL_CONFIGURATION, 1, 0 },
    { "unscrubbed goes fast",             0, false, false, 0, BOOT_WITH_FULL_CONFIGURATION, 3, 0 },
    { "clean memory goes fast",           1, true,  false, 0, BOOT_WITH_FULL_CONFIGURATION, 3, 3 },
    { "flash update keeps warm",          0, false, false, 0, kFlashUpdate,                 1, 0 },
    { "changed policy trains cold",       1, false, true,  0, BOOT_WITH_FULL_CONFIGURATION, 0, 3 },
    { "changed version trains cold",      1, false, false, 1, BOOT_WITH_FULL_CONFIGURATION, 0, 3 },
    { "changed processor trains cold",    1, false, false, 2, BOOT_WITH_FULL_CONFIGURATION, 0, 3 },
  };
  for (const auto &C : Cases) {
    Trained  T;
    ASSERT_TRUE (T.Boot0) << C.Name;
    if (C.ChangeSaved == 1) {
      T.Saved[0x1171] ^= 1;
      Reseal (T.Saved);
    } else if (C.ChangeSaved == 2) {
      SetSaved32 (T.Saved, 0x1164, 8);
      Reseal (T.Saved);
    }
    if (C.ChangePolicy) {
      T.B.Set8 (gMemoryBlockGuid, 0x37, 0x5A);
    }
    if (C.Clean) {
      T.B.Set32 (gMemoryPlatformBlockGuid, 0x118, 1);
    }
    if (C.Mode != BOOT_WITH_FULL_CONFIGURATION) {
      T.B.ForcedBootMode = C.Mode;
    }
    T.B.Mc.Set32 (0x5D10, C.ScrubState);
    const auto  *D = T.Again (emu::ResetKind::Warm, true);
    ASSERT_TRUE (T.Boot1) << C.Name;
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (D->Inputs.BootType, C.Expected) << C.Name;
    // Rows of the decided boot type ran.
    EXPECT_EQ (TableCodes (T.B), ExpectedCodes (C.Expected == 3 ? 3 : C.Expected, InputsOf (*D))) << C.Name;
    // The ME hears that memory was lost when a warm boot could not keep it.
    const emu::MePeer::Message  *Ready = nullptr;
    for (const auto &M : T.B.Peer->Messages ()) {
      if (M.Bytes.size () == 8 && M.Bytes[0] == 0xF0 && M.Bytes[1] == 0x01) {
        Ready = &M;
      }
    }
    ASSERT_NE (Ready, nullptr) << C.Name;
    EXPECT_EQ (Ready->Bytes[7] & 0x0F, C.MeStatus) << C.Name;
  }
}

TEST (MemoryInitBootType, S3ResumeNeedsSavedDataButNotTheSamePolicy)
{
  for (bool ChangePolicy : { false, true }) {
    Trained  T;
    ASSERT_TRUE (T.Boot0);
    if (ChangePolicy) {
      T.B.Set8 (gMemoryBlockGuid, 0x37, 0x5A);
    }
    T.B.ForcedBootMode = BOOT_ON_S3_RESUME;
    const auto  *D = T.Again (emu::ResetKind::Warm);
    ASSERT_TRUE (T.Boot1);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (D->Inputs.BootType, 2u);
    EXPECT_EQ (TableCodes (T.B), ExpectedCodes (2, InputsOf (*D)));
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
    // No HOBs on S3; the DRAM-init flag is set instead.
    EXPECT_TRUE (T.B.P.Core.GuidHobs (gMemoryInitInfoHobGuid).empty ());
    EXPECT_TRUE (T.B.P.Core.GuidHobs (gTrainingResultsHobGuid).empty ());
    EXPECT_NE (T.B.P.Machine.FindPciFunction (0, 31, 2)->Get32 (0xA0) & (1u << 23), 0u);
  }

  // Without saved data an S3 resume stops after its start.
  MemoryInitBed  B;
  B.ForcedBootMode = BOOT_ON_S3_RESUME;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_TRUE (B.Ppi (gMemoryInitStartedPpiGuid));
  EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_EQ (B.MemoryCheckpoints (), std::vector<uint16_t> ({ 0xDD00 }));
}

TEST (MemoryInitBootType, DefaultSettingsIgnoreSavedDataAndAFlashUpdateContinuesAsFullConfiguration)
{
  {
    Trained  T;
    ASSERT_TRUE (T.Boot0);
    T.B.ForcedBootMode = BOOT_WITH_DEFAULT_SETTINGS;
    const auto  *D = T.Again (emu::ResetKind::Cold);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (D->Inputs.BootType, 0u);
    EXPECT_EQ (D->Saved.Size, 0u);
  }

  MemoryInitBed  B;
  B.ForcedBootMode = kFlashUpdate;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_EQ (B.P.Core.BootMode (), (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION);
}

TEST (MemoryInitBootType, TheWarmFlagsComeFromThePmcAndAPowerLossClearsThem)
{
  struct Case { const char *Name; emu::ResetKind Kind; bool FlagBefore, FlagAfter; uint32_t Expected; } Cases[] = {
    { "warm reset after DRAM init",        emu::ResetKind::Warm, false, true,  1 },
    { "warm reset without DRAM init",      emu::ResetKind::Warm, false, false, 0 },
    { "power loss clears flags and 0x5D10", emu::ResetKind::Cold, true,  false, 3 },
  };
  for (const auto &C : Cases) {
    Trained  T;
    ASSERT_TRUE (T.Boot0) << C.Name;
    auto  *Pmc = T.B.P.Machine.FindPciFunction (0, 31, 2);
    if (C.FlagBefore) {
      Pmc->Set32 (0xA0, Pmc->Get32 (0xA0) | (1u << 23));
    }
    T.B.Mc.Set32 (0x5D10, 1);
    const auto  *D = T.Again (C.Kind, C.FlagAfter);
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (D->Inputs.BootType, C.Expected) << C.Name;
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
  Trained  T;
  ASSERT_TRUE (T.Boot0);
  std::vector<uint8_t>  Pattern (0x1000);
  for (size_t i = 0; i < Pattern.size (); i++) {
    Pattern[i] = (uint8_t)(i * 7 + 3);
  }
  T.B.P.Machine.PhysWrite (0, Pattern.data (), Pattern.size ());
  T.B.Mc.Set32 (0x5D10, 1);
  const auto  *D = T.Again (emu::ResetKind::Warm, true);
  ASSERT_NE (D, nullptr);
  ASSERT_EQ (D->Inputs.BootType, 1u);
  std::vector<uint8_t>  After (0x1000);
  T.B.P.Machine.PhysRead (0, After.data (), After.size ());
  EXPECT_EQ (After, Pattern);
  EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
}

TEST (MemoryInitMe, NoReportWithALargeMeShareOrWithoutHeci)
{
  for (int Case = 0; Case < 3; Case++) {
    MemoryInitBed  B;
    if (Case == 1) {
      B.Peer->SetMemorySize (0x41, 1);
    } else if (Case == 2) {
      B.P.Machine.FindPciFunction (0, 22, 0)->SetHidden (true);
    }
    ASSERT_TRUE (AllRan (B.Boot ()));
    size_t  Reports = 0;
    for (const auto &M : B.Peer->Messages ()) {
      Reports += (M.Bytes.size () >= 2 && M.Bytes[0] == 0xF0 && M.Bytes[1] == 0x01);
    }
    EXPECT_EQ (Reports, Case == 0 ? 1u : 0u) << Case;
    EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid)) << Case;
  }
}

TEST (MemoryInitCounters, OnTheOnePassDesktopTheRecordCountsWhatTheControllerSaw)
{
  Trained  T (Fixture::Desktop);
  ASSERT_TRUE (T.Boot0);
  T.B.Mc.ClearCounts ();
  const auto  *D = T.Again (emu::ResetKind::Warm, true);
  ASSERT_NE (D, nullptr);
  const Snapshot  &Last = T.B.Snapshots.at (0x42);
  EXPECT_GT (Last.McReads, 0u);
  EXPECT_EQ (Last.Data ()->Outputs.McReads, Last.McReads);
  EXPECT_EQ (Last.Data ()->Outputs.McWrites, Last.McWrites);
}

}  // namespace
}  // namespace MemoryInitTest
