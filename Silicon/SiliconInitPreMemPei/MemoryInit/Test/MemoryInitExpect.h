/** @file
  What the memory-init boot tests share: the task table as test data with
  its enable column, the expected checkpoints of a run, and a bed trained
  once with saved data for its policy and processor.
**/
#pragma once

#include "MemoryInitTestBed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace MemoryInitTest {
namespace {


[[maybe_unused]] constexpr EFI_BOOT_MODE  kFlashUpdate = 0x12;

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

inline bool LowPower (const EnableInputs &E) { return E.Family == 0x406E0 || E.Family == 0x806E0; }

/// The table's enable-test column.
inline bool Enabled (uint16_t Id, const EnableInputs &E)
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
inline std::vector<uint16_t> ExpectedCodes (unsigned BootType, EnableInputs E, std::vector<int> *RowsRun = nullptr)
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

inline EnableInputs InputsOf (const MEMORY_INIT_DATA &D)
{
  return { D.Inputs.Config.TrainingEnables, D.Inputs.Config.Flags2, D.Outputs.DramType, D.Outputs.DataRate,
           D.Inputs.CpuFamily, D.Inputs.Config.PassMode, 0, D.Inputs.Config.StepEnables };
}

/// The table's codes between 0xDD00 and the end of the run.
inline std::vector<uint16_t> TableCodes (const MemoryInitBed &B)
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

inline size_t PpiCount (MemoryInitBed &B, const EFI_GUID &Guid)
{
  size_t  Count = 0;
  for (const auto *D : B.P.Core.Ppis ()) {
    if (std::memcmp (D->Guid, &Guid, sizeof (Guid)) == 0) {
      Count++;
    }
  }
  return Count;
}

inline bool AllRan (const std::vector<emu::RunResult> &Results)
{
  for (const auto &R : Results) {
    if (R.Escaped) {
      ADD_FAILURE () << "a module left through " << R.Reason;

      return false;
    }
  }
  return true;
}

/// The policy's training enables set to Enables and its optional steps off,
/// for cases whose checks need no training step (a cold boot with every
/// training step costs seconds under emulation).
inline void TrainNothing (MemoryInitBed &B, uint32_t Enables = 0)
{
  B.Set32 (gMemoryBlockGuid, 0x3C, Enables);
  B.Set8 (gMemoryBlockGuid, 0xE0, 0);
}

/// A bed after one cold boot, with saved data for its policy and processor;
/// Setup (when given) changes the bed's policy before the first boot.
struct Trained {
  explicit Trained (Fixture F = Fixture::Laptop, void (*Setup) (MemoryInitBed &) = nullptr)
    : B (F)
  {
    if (Setup != nullptr) {
      Setup (B);
    }
    // The policy reads differently once saved data exist: the record is
    // made for the policy of a boot that has them.
    for (int Boot = 0; Boot < 2; Boot++) {
      B.SavedData = Saved;
      Boot0 = AllRan (B.Boot ());
      if (!Boot0 || B.At (4) == nullptr) {
        return;
      }
      Saved = B.SavedRecord ();
      if (Saved.empty ()) {
        Saved = B.MakeSavedData (*B.At (4));
      }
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

  /// A power cycle and a fast boot with the saved data, which cases sharing
  /// the trained machine start from: true when the boot ran and was fast.
  bool FastAgain ()
  {
    const MEMORY_INIT_DATA  *Fast = Again (emu::ResetKind::Cold);
    return Boot1 && (Fast != nullptr) && (Fast->Inputs.BootType == 3);
  }

  MemoryInitBed         B;
  std::vector<uint8_t>  Saved;
  bool                  Boot0 = false, Boot1 = false;
};

/// The boots after a trained one that take its saved data back.
struct RestoringBoot {
  const char      *What;
  emu::ResetKind  Reset;
  bool            DramInitDone, S3;
  uint32_t        BootType;      ///< the memory boot type it runs
};

inline const RestoringBoot  kRestoringBoots[3] = {
  { "fast", emu::ResetKind::Cold, false, false, 3 },
  { "warm", emu::ResetKind::Warm, true, false, 1 },
  { "S3", emu::ResetKind::Warm, false, true, 2 },
};

/// Boots the trained machine again as Boot says, the controller left in
/// normal operation by the boot before: the record at the last step (id
/// 0x42), or null when the boot did not run.
inline const MEMORY_INIT_DATA *BootAgain (Trained &T, const RestoringBoot &Boot)
{
  T.B.ForcedBootMode.reset ();
  if (Boot.S3) {
    T.B.ForcedBootMode = BOOT_ON_S3_RESUME;
  }
  T.B.Mc.Set32 (0x5D10, 1);
  T.Again (Boot.Reset, Boot.DramInitDone);
  return T.Boot1 ? T.B.At (0x42) : nullptr;
}

inline void SetSaved32 (std::vector<uint8_t> &Saved, size_t Offset, uint32_t Value)
{
  std::memcpy (Saved.data () + Offset, &Value, 4);
}

inline uint32_t Crc32 (const uint8_t *Bytes, size_t Length)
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

inline void Reseal (std::vector<uint8_t> &Saved)
{
  SetSaved32 (Saved, 4, Crc32 (Saved.data () + 8, SAVED_TRAINING_DATA_CRC_LENGTH));
}


// ---------------------------------------------------------------------------
// Command margins of a channel after a cold boot that recorded the rank
// margins and built the training-results HOB.
// ---------------------------------------------------------------------------

/// Per present rank: slot 6 of the margin results and the HOB's command-timing
/// bytes are the clock offsets over which every command and control signal the
/// rank's devices take stays inside its eye, its half-width scaled by the
/// command drive and by the command reference's distance from its window's
/// centre, within the sweep's step (DDR3 and DDR4: the clock sweep's 6, a
/// signal at code - the rank's clock code; LPDDR3: the command-bus
/// measurement's 1, both clock pairs moving, a signal at code - (its pair's
/// code - the pair's centre)).  Where the channel has a command-reference
/// window (RefHalf > 0), slot 7 and the HOB's reference bytes are the share of
/// the window the rank's signals leave around the trained reference Field,
/// within the search's step (2).  With Shared, the reference is one both
/// channels share: the expected reference room of each rank goes there (its
/// slot 7 entry and HOB bytes) for the caller to check against both channels'.
struct ReferenceRoom {
  unsigned       Channel, Rank;
  double         Low, High;
  const uint8_t  *HobRank;
};

inline void ExpectRankCommandMargins (
  MemoryInitBed &B, const MEMORY_INIT_DATA &D, unsigned c, const uint8_t *Hob, int Field, double RefCentre, double RefHalf,
  std::vector<ReferenceRoom> *Shared = nullptr)
{
  auto  Code = [&] (uint32_t Register, unsigned F) {
    return (int)((B.Mc.Get32 (Register + 0x100 * c) >> (7 * F)) & 0x7F);
  };
  auto  Wrapped = [] (double d) { return std::fmod (d + 0x40 + 0x800, 0x80) - 0x40; };
  const auto              &Results = *reinterpret_cast<const MARGIN_RESULTS *> (D.Outputs.MarginResults);
  const bool              Lpddr3   = D.Outputs.DramType == DRAM_TYPE_LPDDR3;
  const double            Step     = Lpddr3 ? 1.0 : 6.0;
  const emu::CommandEyes  &E       = B.CommandEyes[c];
  double  Drive     = B.Eye.CommandDriveScale (c);
  double  Reference = (RefHalf > 0) ? 1.0 - std::fabs (Field - RefCentre) / RefHalf : 1.0;
  for (unsigned r = 0; r < 4; r++) {
    if (!B.Dram.Present (c, r)) {
      continue;
    }
    SCOPED_TRACE (testing::Message () << "channel " << c << " rank " << r);
    struct Signal { double Position, Centre, Half; };
    std::vector<Signal>  Signals;
    if (Lpddr3) {
      // Lanes of clock pair 0 take the first command half, those of pair 1 the second; both the rank's control.
      double  Skew[2] = { Code (0x180C, 0) - E.Clock[0], Code (0x180C, 1) - E.Clock[1] };
      Signals = {
        { Code (0x1A08, 0) - Skew[0], E.Group[2], E.GroupHalf[2] },
        { Code (0x1208, 0) - Skew[0], E.Group[3], E.GroupHalf[3] },
        { Code (0x1C18, r) - Skew[0], E.Control[r], E.ControlHalf[r] },
        { Code (0x1A08, 1) - Skew[1], E.Group[0], E.GroupHalf[0] },
        { Code (0x1408, 0) - Skew[1], E.Group[1], E.GroupHalf[1] },
        { Code (0x1C18, r) - Skew[1], E.Control[r], E.ControlHalf[r] },
      };
    } else {
      int  Clock = Code (0x180C, r);
      Signals = {
        { (double)Code (0x1408, 0) - Clock, E.Group[1], E.GroupHalf[1] },
        { (double)Code (0x1A08, 0) - Clock, E.Group[2], E.GroupHalf[2] },
        { (double)Code (0x1208, 0) - Clock, E.Group[3], E.GroupHalf[3] },
        { (double)Code (0x1C18, r) - Clock, E.Control[r], E.ControlHalf[r] },
      };
    }
    double  Low = -1e9, High = 1e9, Room = 1.0;    // Room: the share of the reference window the signals leave
    for (const auto &S : Signals) {
      double  d = Wrapped (S.Position - S.Centre), h = S.Half * Drive * Reference;
      Low  = std::max (Low, d - h);
      High = std::min (High, d + h);
      Room = std::min (Room, 1.0 - std::fabs (d) / (S.Half * Drive));
    }
    const MARGIN_ENTRY  &M = Results.Entry[6][MARGIN_INDEX (r, c, 0)];
    EXPECT_LE (std::fabs (M.Low / 10.0 + Low), Step) << M.Low;
    EXPECT_LE (std::fabs (M.High / 10.0 - High), Step) << M.High;
    const uint8_t  *Rank = Hob + 0x24 + 0x11 + 0x1194 * c + 0x2 + 0x8C9 * (r / 2) + 0x1 + 0x344 * (r % 2);
    EXPECT_EQ (Rank[0x07], (uint8_t)(M.Low / 10));
    EXPECT_EQ (Rank[0x08], (uint8_t)(M.High / 10));
    // Slot 7 in tenths, the HOB in steps.
    if ((RefHalf > 0) && (Shared != nullptr)) {
      Shared->push_back ({ c, r, Field - (RefCentre - RefHalf * Room), RefCentre + RefHalf * Room - Field, Rank });
    } else if (RefHalf > 0) {
      double  RefLow = Field - (RefCentre - RefHalf * Room), RefHigh = RefCentre + RefHalf * Room - Field;
      const MARGIN_ENTRY  &V = Results.Entry[7][MARGIN_INDEX (r, c, 0)];
      EXPECT_LE (std::fabs (V.Low / 10.0 - RefLow), 2.0) << V.Low;
      EXPECT_LE (std::fabs (V.High / 10.0 - RefHigh), 2.0) << V.High;
      EXPECT_LE (std::fabs (Rank[0x11] - RefLow), 2.0);
      EXPECT_LE (std::fabs (Rank[0x12] - RefHigh), 2.0);
    }
  }
}
/// The one GUID HOB of the last boot with Guid (and its data size), or null.
template <typename T>
inline const T *OnlyGuidHob (MemoryInitBed &B, const EFI_GUID &Guid, size_t *Size = nullptr)
{
  auto  Hobs = B.P.Core.GuidHobs (Guid);
  if (Hobs.size () != 1) {
    return nullptr;
  }
  if (Size != nullptr) {
    *Size = Hobs[0].second;
  }
  return static_cast<const T *> (Hobs[0].first);
}

/// The controller registers the saved data keep (lists G, L, P and T).
inline std::vector<uint32_t> SavedRegisterOffsets ()
{
  const std::vector<std::pair<uint32_t, uint32_t>>  G = {
    { 0x1800, 0x1800 }, { 0x1820, 0x1820 }, { 0x1900, 0x1900 }, { 0x1920, 0x1920 }, { 0x2000, 0x2004 },
    { 0x3A1C, 0x3A24 }, { 0x4030, 0x4038 }, { 0x4040, 0x4044 }, { 0x4068, 0x406C }, { 0x4078, 0x4078 },
    { 0x4210, 0x4210 }, { 0x4230, 0x4234 }, { 0x4254, 0x4254 }, { 0x42B8, 0x42BC }, { 0x42C0, 0x42C0 },
    { 0x43FC, 0x43FC }, { 0x4430, 0x4438 }, { 0x4440, 0x4444 }, { 0x4468, 0x446C }, { 0x4478, 0x4478 },
    { 0x4610, 0x4610 }, { 0x4630, 0x4634 }, { 0x4654, 0x4654 }, { 0x46B8, 0x46BC }, { 0x46C0, 0x46C0 },
    { 0x47FC, 0x47FC }, { 0x5000, 0x5010 }, { 0x501C, 0x501C }, { 0x5024, 0x5024 }, { 0x5030, 0x5034 },
    { 0x5060, 0x5060 }, { 0x5078, 0x5078 }, { 0x50B0, 0x50CC }, { 0x5138, 0x5144 }, { 0x5880, 0x5880 },
    { 0x5884, 0x5888 }, { 0x5890, 0x589C }, { 0x58A4, 0x58A4 }, { 0x58D0, 0x58E4 } };
  const std::vector<std::pair<uint32_t, uint32_t>>  L = {
    { 0x08, 0x0C }, { 0x18, 0x1C }, { 0x28, 0x2C }, { 0x38, 0x3C }, { 0x58, 0x5C }, { 0x74, 0x78 }, { 0x8C, 0x8C } };
  const std::vector<std::pair<uint32_t, uint32_t>>  P = {
    { 0x00, 0x04 }, { 0x10, 0x14 }, { 0x20, 0x24 }, { 0x30, 0x34 }, { 0x48, 0x48 }, { 0x50, 0x54 }, { 0x68, 0x70 }, { 0x7C, 0x80 } };
  const std::vector<std::pair<uint32_t, uint32_t>>  T = {
    { 0x0084, 0x0084 }, { 0x1204, 0x1208 }, { 0x1214, 0x1220 }, { 0x1304, 0x1308 }, { 0x1314, 0x1320 },
    { 0x1404, 0x140C }, { 0x1504, 0x150C }, { 0x1808, 0x1810 }, { 0x1908, 0x1910 }, { 0x1A04, 0x1A0C },
    { 0x1B04, 0x1B0C }, { 0x1C14, 0x1C20 }, { 0x1D14, 0x1D20 }, { 0x2008, 0x2008 }, { 0x3A14, 0x3A18 },
    { 0x3A28, 0x3A28 }, { 0x4000, 0x402C }, { 0x403C, 0x403C }, { 0x4070, 0x4070 }, { 0x4080, 0x4080 },
    { 0x4238, 0x4250 }, { 0x4260, 0x4270 }, { 0x4278, 0x4278 }, { 0x43A0, 0x43CC }, { 0x4400, 0x442C },
    { 0x443C, 0x443C }, { 0x4470, 0x4470 }, { 0x4480, 0x4480 }, { 0x4638, 0x4650 }, { 0x4660, 0x4670 },
    { 0x4678, 0x4678 }, { 0x47A0, 0x47CC }, { 0x5130, 0x5134 }, { 0x59B8, 0x59B8 } };
  std::vector<uint32_t>  Offsets;
  auto  Each = [&] (const auto &List, auto Add) {
    for (const auto &R : List) {
      for (uint32_t O = R.first; O <= R.second; O += 4) {
        Add (O);
      }
    }
  };
  Each (G, [&] (uint32_t O) { Offsets.push_back (O); });
  Each (T, [&] (uint32_t O) { Offsets.push_back (O); });
  Each (L, [&] (uint32_t O) { for (uint32_t C = 0; C < 2; C++) for (uint32_t Lane = 0; Lane < 9; Lane++) Offsets.push_back (O + 0x100 * C + 0x200 * Lane); });
  Each (P, [&] (uint32_t O) {
    for (uint32_t C = 0; C < 2; C++) {
      Offsets.push_back (O + 0x1000 + 0x100 * C);
      for (uint32_t Lane = 0; Lane < 8; Lane++) Offsets.push_back (O + 0x100 * C + 0x200 * Lane);
    }
  });
  return Offsets;
}

}  // namespace
}  // namespace MemoryInitTest
