/** @file
  The parameter optimisation engine from the module's code: the grid
  filters and the best-point choice as case tables, and sweeps on a host
  call table whose MCHBAR window is the controller model, with an eye
  whose width depends on the electrical setting under test; the
  termination and impedance decoders and the power model; and the
  electrical optimisation steps, the DIMM terminations and the final
  margin check against the eye model's hidden electrical optima.
**/
#include "../MemoryInit.h"
#include "ControllerWindow.h"

#include <Devices/Dram.h>
#include <Devices/EyeModel.h>
#include <Devices/McTestEngine.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

struct Host {
  emu::HostBridgeWindows   Bridge;
  emu::McRegisters         Mc{ Bridge, emu::HostBridgeCapabilities::Desktop () };
  emu::Dram                Dram{ Mc };
  emu::McTestEngine        Engine{ Mc, Dram };
  emu::EyeModel            Eye{ Mc, Engine };
};

Host  *gHost;

VOID   EFIAPI Checkpoint (VOID *, UINT16) {}
UINT32 EFIAPI VoltageQuery (UINT32, UINT32 Default) { return Default; }
UINT32 EFIAPI VoltageRequest (UINT32, UINT32, UINT32 Mv) { return Mv; }
VOID   EFIAPI DramReset (UINT32, UINT32 Level) { gHost->Dram.SetResetLevel (Level); }

int Signed (uint32_t Value, unsigned Bits)
{
  int  v = (int)(Value & ((1u << Bits) - 1));
  return (v & (1 << (Bits - 1))) ? v - (1 << Bits) : v;
}

/// A write-timing eye per lane whose half-width depends on an electrical
/// setting the rig reads from the registers: the error count of a lane at
/// the position that the write-timing field of its 0x7C holds.
class SettingEye : public emu::TestEngineEye {
public:
  explicit SettingEye (emu::McRegisters &Mc) : mMc (Mc) {}
  /// The half-width of (channel, byte) at the present settings.
  std::function<double (unsigned Channel, unsigned Byte)>  Half;
  /// Every setting seen, for lane (0, 0), in the order tested.
  std::function<int (unsigned Channel, unsigned Byte)>     Setting;
  std::vector<int>  Seen;

  void BitErrors (unsigned Channel, unsigned, bool, uint32_t C[9][8]) override
  {
    for (unsigned Byte = 0; Byte < 8; Byte++) {
      int  v = Signed (mMc.Get32 (0x100 * (Channel + 2 * Byte) + 0x7C) >> 12, 6);
      if ((Channel == 0) && (Byte == 0) && Setting) {
        int  s = Setting (0, 0);
        if (Seen.empty () || Seen.back () != s) Seen.push_back (s);
      }
      double    h = Half ? Half (Channel, Byte) : 10;
      uint32_t  n = (std::abs (v) > h) ? 9 : 0;
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        C[Byte][Bit] = std::max (C[Byte][Bit], n);
      }
    }
  }

private:
  emu::McRegisters  &mMc;
};

class OptRig : public ::testing::Test {
public:
  void SetUp () override
  {
    fw::VirtualClock::Instance ().Reset ();
    H     = std::make_unique<Host> ();
    gHost = H.get ();
    Record = std::make_unique<MEMORY_INIT_DATA> ();
    Data   = Record.get ();
    memtest::InitHostRecord (Data, &Status, &Calls, memtest::kMchBar);
    Data->Inputs.HpetBase  = 0xFED00000;
    Data->Inputs.CpuFamily = 0x906E0;
    Data->Inputs.NotLowPower = 1;
    auto  &P = Calls.Platform;
    memtest::ReachController (&Calls, H->Mc);
    P.ReportCheckpoint = Checkpoint;
    P.ReturnSecond = VoltageQuery; P.ReturnThird = VoltageRequest; P.SetDramReset = DramReset;
    Data->Inputs.Ddr3IoOption = Data->Inputs.Ddr4IoOption = 1;
    Data->Outputs.UnitIntervalPs = 417;
    Data->Outputs.LaneCount      = 8;
    Data->Outputs.DataRate       = 2133;
    std::memcpy (Limits, mMarginLimits, sizeof (Limits));
    Status.MarginLimits = (UINT32)(uintptr_t)Limits;
    Eye = std::make_unique<SettingEye> (H->Mc);
    H->Engine.SetEye (Eye.get ());
  }

  void TearDown () override { gHost = nullptr; }

  /// DDR4 (or another type), rank 0 on both channels, x8 devices, the lanes at their seeds.
  void Configure (uint8_t Ranks0 = 1, uint8_t Ranks1 = 1, UINT32 Type = DRAM_TYPE_DDR4)
  {
    Data->Outputs.DramType = Type;
    Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
    const uint8_t  Ranks[2] = { Ranks0, Ranks1 };
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[c];
      Ch.Status   = Ranks[c] ? CHANNEL_STATUS_POPULATED : CHANNEL_STATUS_DISABLED;
      Ch.RankMask = Ranks[c];
      Data->Outputs.RankMask |= Ranks[c];
      Data->Outputs.ChannelMask |= Ranks[c] ? (uint8_t)(1u << c) : 0;
      for (unsigned r = 0; r < MAX_RANK; r++) {
        if ((Ranks[c] & (1u << r)) == 0) continue;
        emu::DramRankSpec  S;
        S.Type = (Type == DRAM_TYPE_DDR4) ? emu::DramType::Ddr4 : ((Type == DRAM_TYPE_DDR3) ? emu::DramType::Ddr3 : emu::DramType::Lpddr3);
        S.DeviceWidth = 8;
        S.Devices     = 8;
        H->Dram.Populate (c, r, S);
        H->Engine.SetGeometry (c, r, { 16, 65536, 1024 });
        if (Type == DRAM_TYPE_DDR4) {
          SetDramVrefDq (Data, c, (UINT8)r, 0, TRUE);
        }
        for (UINT8 b = 0; b < MAX_LANE; b++) {
          Ch.Training.WriteDataDelay[r][b] = 0x60;
          Ch.Training.WriteStrobeDelay[r][b] = 0x40;
          Ch.Training.ReadStrobeDelay[r][b][0] = Ch.Training.ReadStrobeDelay[r][b][1] = 0x20;
          UpdateWriteRankDelays (Data, c, (UINT8)r, b, 0xFF, 0);
          UpdateReadRankDelays (Data, c, (UINT8)r, b, 0xFF, 0);
        }
      }
    }
  }

  /// The per-bit codes in the middle (8), as the DDR I/O start leaves them.
  void CentrePerBitCodes ()
  {
    for (UINT32 r = 0; r < MAX_RANK; r++) {
      for (UINT32 Offset : { 0x10u, 0x30u, 0x50u }) {
        McWrite32 (Data, 0x3600 + Offset + 4 * r, 0x88888888);
      }
      for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
        for (UINT8 b = 0; b < MAX_LANE; b++) {
          for (UINT8 i = 0; i < 8; i++) {
            auto  &T = Data->Outputs.Controller.Channel[c].Training;
            T.ReadDeskew[r][b][i].Code = T.WriteDeskew[r][b][i].Code = T.ReadVrefBits[r][b][i].Code = 8;
          }
        }
      }
    }
  }

  uint32_t Lane (unsigned c, unsigned b, uint32_t Offset) { return H->Mc.Get32 (0x100 * (c + 2 * b) + Offset); }
  int Drive (unsigned c, unsigned b) { return Signed (Lane (c, b, 0x68), 6); }

  MARGIN_LIMIT                       Limits[MARGIN_LIMIT_COUNT];
  std::unique_ptr<Host>              H;
  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
  std::unique_ptr<SettingEye>        Eye;
};

// ---------------------------------------------------------------------------
// The grid filters.
// ---------------------------------------------------------------------------

TEST (GridFilters, PairsBoxFilterAndHoleFill)
{
  struct { UINT16 A, B; INT16 Out; } Pairs[] = { { 10, 20, 25 }, { 20, 20, 40 }, { 20, 10, 25 }, { 0, 0, 0 } };
  for (const auto &P : Pairs) {
    EXPECT_EQ (CombineMarginPair (P.A, P.B), P.Out) << P.A << "," << P.B;
  }

  // K = 1 on a flat 3 x 3 grid: clamped neighbours count twice and every cell stays.
  INT16  Flat[9];
  std::fill (Flat, Flat + 9, 8);
  SmoothGrid (Flat, 9, 3, 0, 1);
  for (INT16 v : Flat) EXPECT_EQ (v, 8);
  // One point, and a peak spread over a row.
  INT16  One[1] = { 77 };
  SmoothGrid (One, 1, 3, 0, 1);
  EXPECT_EQ (One[0], 77);
  INT16  Peak[3] = { 0, 9, 0 };
  SmoothGrid (Peak, 3, 3, 0, 1);
  EXPECT_EQ (Peak[0], 3);
  EXPECT_EQ (Peak[1], 3);
  EXPECT_EQ (Peak[2], 3);

  // The hole becomes (10 + 30) / (1 - 2 + 3) = 20; the drops {0, 10, 10} leave {10, 10, 20}.
  INT16  Row[255] = { 10, 0, 30 };
  FillAndFlattenGrid (nullptr, Row, 0, 3, 3, 0, 1);
  EXPECT_EQ (Row[0], 10);
  EXPECT_EQ (Row[1], 10);
  EXPECT_EQ (Row[2], 20);
  // The set index picks the 255 values it works on.
  std::vector<INT16>  Sets (2 * 255, 5);
  Sets[255 + 1] = 0;
  FillAndFlattenGrid (nullptr, Sets.data (), 1, 3, 3, 0, 1);
  EXPECT_EQ (Sets[1], 5);
  EXPECT_EQ (Sets[255 + 1], 5);
}

// ---------------------------------------------------------------------------
// The best point.
// ---------------------------------------------------------------------------

class BestPoint : public OptRig {
protected:
  /// Rows of margins for FindBestPoint (stride 255).
  std::vector<UINT16> Rows (std::initializer_list<std::vector<UINT16>> R)
  {
    std::vector<UINT16>  Grid (5 * 255, 0);
    unsigned  t = 0;
    for (const auto &Row : R) {
      std::copy (Row.begin (), Row.end (), Grid.begin () + 255 * t++);
    }
    return Grid;
  }

  BEST_POINT_RESULT  Result;
};

TEST_F (BestPoint, SelectorsPickAmongThePointsMeetingTheLimits)
{
  // Row 0 margins with limit 20: points 1, 3 and 4 pass; row 2 scores
  // point 3 highest among them; point 2 has the best figure but fails.
  auto  Grid = Rows ({ { 10, 25, 15, 30, 22 }, { 40, 40, 40, 40, 40 }, { 5, 6, 90, 9, 7 } });
  const UINT16  Limits[5] = { 20, 0, 0, 0, 0 };
  const UINT8   Weights[5] = { 1, 0, 1, 0, 0 };
  struct Case { UINT8 Selector; UINT16 Chosen; } Cases[] = {
    { 0, 1 },       // the first passing point
    { 2, 3 },       // the passing point with the largest row-2 value
    { 97, 2 },      // from the first passing point on: the first at 97 % of the best figure (the best itself)
    { 5, 1 },       // a low share is met at once by the first passing point
    { 100, 2 },     // the best figure
  };
  for (const auto &C : Cases) {
    FindBestPoint (Data, &Result, Grid.data (), 255, 5, Weights, nullptr, FALSE, 1, TRUE, 1, Limits, C.Selector, 0);
    EXPECT_EQ (+Result.Chosen, C.Chosen) << +C.Selector;
    EXPECT_EQ (+Result.Shift, 0);
  }
  // F(p) = s0 x max2 + s2 x max0 + min (s0, s2)^2 with max0 = 30, max2 = 90.
  EXPECT_EQ (+Result.Figure[2], 15u * 90 + 90u * 30 + 15u * 15);
  EXPECT_EQ (+Result.Figure[1], 25u * 90 + 6u * 30 + 6u * 6);
  EXPECT_EQ (+Result.BestFigure, Result.Figure[2]);
  EXPECT_EQ (+Result.RowMax[0], 30u);
  EXPECT_EQ (+Result.RowMin[2], 5u);

  // No point meets a limit of 100: every selector returns the best figure.
  const UINT16  High[5] = { 100, 0, 0, 0, 0 };
  for (UINT8 Selector : { 0, 2, 50, 100 }) {
    FindBestPoint (Data, &Result, Grid.data (), 255, 5, Weights, nullptr, FALSE, 1, TRUE, 1, High, Selector, 0);
    EXPECT_EQ (+Result.Chosen, 2) << +Selector;
  }

  // With every weight 0 but one, the widest smoothed margin of that row wins.
  auto  Wide = Rows ({ { 10, 30, 5, 60, 70, 60, 5 } });
  const UINT8  Only[5] = { 1, 0, 0, 0, 0 };
  FindBestPoint (Data, &Result, Wide.data (), 255, 7, Only, nullptr, FALSE, 3, TRUE, 1, nullptr, 100, 0);
  EXPECT_EQ (+Result.Chosen, 4);
  EXPECT_EQ (+Result.Smoothed[0][4], (60 + 70 + 60) / 3);
  // Without the ends a window of 3 never chooses point 0 or 6.
  auto  Edge = Rows ({ { 90, 90, 10, 10, 10, 10, 10 } });
  FindBestPoint (Data, &Result, Edge.data (), 255, 7, Only, nullptr, FALSE, 3, FALSE, 1, nullptr, 100, 0);
  EXPECT_EQ (+Result.Chosen, 1);
  // A clipped row stops counting above its limit: the first of the clipped points wins.
  const UINT8   Clip[5] = { 1, 0, 0, 0, 0 };
  const UINT16  Forty[5] = { 40, 0, 0, 0, 0 };
  FindBestPoint (Data, &Result, Wide.data (), 255, 7, Only, Clip, FALSE, 1, TRUE, 1, Forty, 100, 0);
  EXPECT_EQ (+Result.Chosen, 3);
  EXPECT_EQ (+Result.Smoothed[0][4], 40);
}

TEST_F (BestPoint, TheGuardShiftMovesAwayFromTheCliffWhileTheFigureHolds)
{
  const UINT8  Only[5] = { 1, 0, 0, 0, 0 };
  struct Case { const char *What; std::vector<UINT16> Row; INT8 Guard; UINT16 Chosen; INT8 Shift; } Cases[] = {
    { "+2 from the last considered point", { 10, 20, 30, 40, 100 }, 2, 4, 0 },
    { "-3: the far candidate below 90 %, the next above", { 10, 50, 95, 92, 100 }, -3, 4, -2 },
    { "+2 both candidates hold", { 100, 99, 95, 10 }, 2, 0, 2 },
  };
  for (const auto &C : Cases) {
    auto  Grid = Rows ({ C.Row });
    FindBestPoint (Data, &Result, Grid.data (), 255, (UINT32)C.Row.size (), Only, nullptr, FALSE, 1, TRUE, 1, nullptr, 100,
                   C.Guard);
    EXPECT_EQ (+Result.Chosen, C.Chosen) << C.What;
    EXPECT_EQ (+Result.Shift, C.Shift) << C.What;
  }
}

TEST_F (BestPoint, LargeRowsAreShiftedBeforeTheFiguresAreFormed)
{
  // Row 0's largest value 255 x 255 x 33026 >= 2^31 (32 bits), row 1's
  // 255 x 255 x 17 within 2^20..2^21 (21 bits), three rows without
  // weight (1 bit each): B = 56, n = 2, k = ceil (3 / 2) = 2.
  auto  Grid = Rows ({ { 33026, 30000 }, { 17, 16 } });
  const UINT8  Weights[5] = { 255, 255, 0, 0, 0 };
  FindBestPoint (Data, &Result, Grid.data (), 255, 2, Weights, nullptr, FALSE, 1, TRUE, 255, nullptr, 100, 0);
  auto  Shifted = [] (uint64_t x) { return (x + 2) >> 2; };
  uint64_t  Max0 = Shifted (65025ull * 33026), Max1 = Shifted (65025ull * 17);
  for (unsigned p = 0; p < 2; p++) {
    uint64_t  s0 = Shifted (65025ull * Grid[p]), s1 = Shifted (65025ull * Grid[255 + p]);
    uint64_t  m  = std::min (s0, s1);
    EXPECT_EQ (+Result.Figure[p], s0 * Max1 + s1 * Max0 + m * m) << p;
  }
  EXPECT_EQ (+Result.Chosen, 0);
}

TEST_F (BestPoint, PowerRowsScoreTheLowestPowerHighestAndEqualPowerScoresNothing)
{
  auto  Grid = Rows ({ { 100, 80, 60 }, { 50, 40, 30 }, { 30, 20, 10 } });
  NormalizePowerColumn (Data, Grid.data (), 255, 3, 2);
  // M / R = (100 + 50) / 2 = 75; pct = 100 + (10 - v) x 100 / 30.
  EXPECT_EQ (Grid[510 + 0], 25);
  EXPECT_EQ (Grid[510 + 1], 50);
  EXPECT_EQ (Grid[510 + 2], 75);

  auto  Equal = Rows ({ { 100, 80, 60 }, { 7, 7, 7 } });
  NormalizePowerColumn (Data, Equal.data (), 255, 3, 1);
  EXPECT_EQ (Equal[255], 0);
  EXPECT_EQ (Equal[256], 0);
  EXPECT_EQ (Equal[257], 0);
}

// ---------------------------------------------------------------------------
// Grid points, ranges and targets.
// ---------------------------------------------------------------------------

TEST (GridPoints, ModesMapIndexesToValues)
{
  INT8         v[2];
  const INT8   Start[2] = { -3, 5 };
  const UINT8  Counts[2] = { 4, 3 };
  struct Case { UINT8 Parameters, Mode; UINT32 Index; INT8 V0, V1; BOOLEAN Skip; } Cases[] = {
    { 1, 2, 2, -1, 0, FALSE },
    { 1, 3, 1, -2, 0, TRUE },        // odd points skipped
    { 1, 5, 0, -17, 0, FALSE },      // the off setting first
    { 1, 5, 2, -1, 0, FALSE },
    { 1, 6, 0, 0, 0, FALSE },        // backwards: stop first
    { 1, 6, 3, -3, 0, FALSE },
    { 2, 0, 5, -2, 6, TRUE },        // i = 1, j = 1: even, skipped in mode 0
    { 2, 1, 5, -2, 6, FALSE },
    { 2, 1, 6, -1, 6, TRUE },
    { 2, 2, 11, 0, 7, FALSE },
  };
  for (const auto &C : Cases) {
    v[1] = 0;
    EXPECT_EQ (SetOptGridPoint (v, C.Parameters, C.Mode, C.Index, Start, Counts), C.Skip) << +C.Mode << "/" << C.Index;
    EXPECT_EQ (v[0], C.V0) << +C.Mode << "/" << C.Index;
    if (C.Parameters == 2) {
      EXPECT_EQ (v[1], C.V1) << +C.Mode << "/" << C.Index;
    }
  }
}

TEST_F (OptRig, RangesByCpuKindAndRateAndTargetsWithTheirAdjustments)
{
  struct Case { UINT32 Rate, NotLowPower, Type, Family; UINT8 Parameter; INT8 Start, Stop; } Cases[] = {
    { 2133, 1, DRAM_TYPE_DDR4, 0x906E0, 0x04, -5, 10 },
    { 2133, 0, DRAM_TYPE_DDR4, 0x806E0, 0x04, -15, 15 },
    { 1333, 1, DRAM_TYPE_DDR3, 0x906E0, 0x03, 4, 8 },
    { 2133, 0, DRAM_TYPE_LPDDR3, 0x806E0, 0x00, -9, 9 },   // LPDDR3 at 2133 on the low-power family
    { 1867, 0, DRAM_TYPE_LPDDR3, 0x806E0, 0x00, -13, 2 },
    { 2133, 1, DRAM_TYPE_DDR4, 0x906E0, 0x1D, -8, 7 },
  };
  for (const auto &C : Cases) {
    Data->Outputs.DataRate = C.Rate;
    Data->Inputs.NotLowPower = C.NotLowPower;
    Data->Outputs.DramType = C.Type;
    Data->Inputs.CpuFamily = C.Family;
    EXPECT_EQ (GetOptParameterRange (Data, C.Parameter, 0), C.Start) << +C.Parameter << "@" << C.Rate;
    EXPECT_EQ (GetOptParameterRange (Data, C.Parameter, 1), C.Stop) << +C.Parameter << "@" << C.Rate;
  }

  // Write reference 0x190 / 0x208 / 0xAA: DDR3 with a type-5 module +100,
  // at 1868 MT/s +160, index 1 +120 without low power; DDR4 x 10 / 25.
  Data->Outputs.DramType = DRAM_TYPE_DDR3;
  Data->Outputs.DataRate = 1867;
  Data->Inputs.NotLowPower = 1;
  Data->Outputs.Controller.Channel[1].Dimm[1].Status = DIMM_STATUS_PRESENT;
  Data->Outputs.Controller.Channel[1].Dimm[1].ModuleType = 5;
  EXPECT_EQ (GetMarginTarget (Data, MarginWriteVref, 0), 0x190 + 100);
  EXPECT_EQ (GetMarginTarget (Data, MarginWriteVref, 1), 0x208 + 100 + 120);
  EXPECT_EQ (GetMarginTarget (Data, MarginWriteVref, 2), 0xAA);
  Data->Outputs.DataRate = 1868;
  EXPECT_EQ (GetMarginTarget (Data, MarginWriteVref, 0), 0x190 + 260);
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  EXPECT_EQ (GetMarginTarget (Data, MarginWriteVref, 0), (0x190 + 160) * 10 / 25);
  EXPECT_EQ (GetMarginTarget (Data, MarginWriteVref, 2), 0xAA * 10 / 25);
  EXPECT_EQ (GetMarginTarget (Data, MarginReadTiming, 1), 0x140 + 120);
  EXPECT_EQ (GetMarginTarget (Data, 0x33, 0), 0);
  AdjustMarginTarget (Data, MarginReadTiming, 0, 80);
  AdjustMarginTarget (Data, MarginReadTiming, 2, -1000);
  EXPECT_EQ (GetMarginTarget (Data, MarginReadTiming, 0), 0xF0 + 80);
  EXPECT_EQ (GetMarginTarget (Data, MarginReadTiming, 2), 0);
  EXPECT_EQ (+mMarginLimits[0].Limit[0], 0xF0);          // the table itself stays
}

// ---------------------------------------------------------------------------
// Sweeps.
// ---------------------------------------------------------------------------

TEST_F (OptRig, TheWriteDriveSweepChoosesTheWidestEyePerByte)
{
  Configure ();
  // Byte b's eye is widest at drive offset -4 + b; channel 1 one higher.
  Eye->Half = [&] (unsigned c, unsigned b) { return 14.0 - 2 * std::abs (Drive (c, b) - (-4 + (int)b + (int)c)); };
  H->Mc.Set32 (0x3A00, 30 | (30u << 9));                  // drive codes mid-range
  const UINT8  Parameters[1] = { 0 }, Tests[1] = { MarginWriteTiming }, Weights[2] = { 1, 0 };
  const INT8   Start[1] = { -9 }, Stop[1] = { 10 };
  OPT_RESULT   R;
  ASSERT_EQ (OptimizeParameters (Data, &R, 3, 0xF, Parameters, 1, 2, Tests, 1, Weights, nullptr, Start, Stop, 10, 1, 0,
                                 FALSE, 0, 0), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (Drive (c, b), -4 + (int)b + (int)c) << c << "/" << b;
      EXPECT_EQ (+R.Best[c][b], (UINT16)(-4 + (int)b + (int)c + 9)) << c << "/" << b;
    }
    EXPECT_EQ (+R.TestParameter[0][c], MarginWriteTiming);
  }
  EXPECT_EQ (+R.TestCount, 1);
  EXPECT_EQ (+R.Start[0], -9);
  EXPECT_EQ (+R.Points[0], 20);
  // Rank 0's result: half the best point's margin (14 steps each side) on each side.
  MARGIN_ENTRY  *E = MarginEntry (GetMarginResults (Data), MarginWriteTiming, 0, 0, 3);
  EXPECT_EQ (E->Low, 140u);
  EXPECT_EQ (E->High, 140u);
  EXPECT_EQ (+R.MinMargin[0][0], 280);
}

TEST_F (OptRig, ASweepNearARailNeverDrivesTheCodeOffIt)
{
  struct Case { UINT32 Code; int Low, High; } Cases[] = { { 5, -2, 10 }, { 58, -9, 2 } };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (1, 0);
    H->Mc.Set32 (0x3A00, C.Code | (C.Code << 9));
    Eye->Setting = [&] (unsigned c, unsigned b) { return Drive (c, b); };
    Eye->Half = [] (unsigned, unsigned) { return 8.0; };
    const UINT8  Parameters[1] = { 0 }, Tests[1] = { MarginWriteTiming }, Weights[2] = { 1, 0 };
    const INT8   Start[1] = { -9 }, Stop[1] = { 10 };
    OPT_RESULT   R;
    ASSERT_EQ (OptimizeParameters (Data, &R, 1, 1, Parameters, 1, 2, Tests, 1, Weights, nullptr, Start, Stop, 10, 1, 0,
                                   FALSE, 0, 0), 0u);
    ASSERT_FALSE (Eye->Seen.empty ());
    EXPECT_EQ (*std::min_element (Eye->Seen.begin (), Eye->Seen.end ()), C.Low) << C.Code;
    EXPECT_EQ (*std::max_element (Eye->Seen.begin (), Eye->Seen.end ()), C.High) << C.Code;
    for (int v : Eye->Seen) {
      EXPECT_GE ((int)C.Code + v, 3);
      EXPECT_LE ((int)C.Code + v, 60);
    }
  }
}

TEST_F (OptRig, SlewSweepsTryTheOffSettingFirstAndBackwardSweepsRunFromTheStop)
{
  Configure (1, 0);
  H->Mc.Set32 (0x3A00, 16u << 20);                        // slew code mid-range
  Eye->Setting = [&] (unsigned c, unsigned b) {
    return (Lane (c, b, 0x70) & BIT31) ? -17 : Signed (Lane (c, b, 0x68) >> 27, 5);
  };
  // The eye is widest with slew control off.
  Eye->Half = [&] (unsigned c, unsigned b) { return (Lane (c, b, 0x70) & BIT31) ? 12.0 : 6.0; };
  const UINT8  Slew[1] = { 1 }, Tests[1] = { MarginWriteTiming }, Weights[2] = { 1, 0 };
  const INT8   Start[1] = { -2 }, Stop[1] = { 1 };
  OPT_RESULT   R;
  ASSERT_EQ (OptimizeParameters (Data, &R, 1, 1, Slew, 1, 5, Tests, 1, Weights, nullptr, Start, Stop, 10, 1, 0, FALSE, 0, 0), 0u);
  ASSERT_GE (Eye->Seen.size (), 4u);
  EXPECT_EQ (Eye->Seen[0], -17);
  EXPECT_EQ (Eye->Seen[1], -1);
  EXPECT_EQ (Eye->Seen[2], 0);
  EXPECT_EQ (Eye->Seen[3], 1);
  for (unsigned b = 0; b < 8; b++) {
    EXPECT_NE (Lane (0, b, 0x70) & BIT31, 0u) << b;
    EXPECT_NE (Status.Channel[0].LastLane70[b] & BIT31, 0u) << b;
  }

  // Grid mode 6 runs the read-bias sweep from its stop down.
  Eye->Seen.clear ();
  Eye->Setting = [&] (unsigned c, unsigned b) { return (int)((Lane (c, b, 0x6C) >> 10) & 0xF); };
  Eye->Half = [] (unsigned, unsigned) { return 8.0; };
  const UINT8  Bias[1] = { 6 };
  const INT8   From[1] = { 3 }, To[1] = { 6 };
  ASSERT_EQ (OptimizeParameters (Data, &R, 1, 1, Bias, 1, 6, Tests, 1, Weights, nullptr, From, To, 10, 1, 0, FALSE, 0, 0), 0u);
  std::vector<int>  Expected = { 6, 5, 4, 3 };
  EXPECT_EQ (std::vector<int> (Eye->Seen.begin (), Eye->Seen.begin () + 4), Expected);
}

TEST_F (OptRig, MeasureOnlyLeavesTheSettingsAndMeasuresOnce)
{
  Configure (1, 0);
  H->Mc.Set32 (0x3A00, 30 | (30u << 9));
  for (unsigned b = 0; b < 8; b++) {
    H->Mc.Set32 (0x100 * (2 * b) + 0x68, 0x3u | (0x3u << 6));
  }
  unsigned  Runs = 0;
  Eye->Half = [&] (unsigned c, unsigned b) { Runs += (c == 0 && b == 0); return 9.0; };
  const UINT8  Parameters[1] = { 0 }, Tests[1] = { MarginWriteTiming }, Weights[2] = { 1, 0 };
  const INT8   Start[1] = { -9 }, Stop[1] = { 10 };
  OPT_RESULT   R;
  ASSERT_EQ (OptimizeParameters (Data, &R, 1, 1, Parameters, 1, 0, Tests, 1, Weights, nullptr, Start, Stop, 10, 1, 0,
                                 TRUE, 0, 0), 0u);
  for (unsigned b = 0; b < 8; b++) {
    EXPECT_EQ (Lane (0, b, 0x68), 0x3u | (0x3u << 6)) << b;
    EXPECT_EQ (+R.Best[0][b], 0) << b;
  }
  EXPECT_EQ (+R.GridMode, 2);
  EXPECT_EQ (+R.MinMargin[0][0], 180);                     // 9 steps each side
  EXPECT_LT (Runs, 60u);                                  // one search, not twenty
}

// ---------------------------------------------------------------------------
// Terminations, impedances and the power model.
// ---------------------------------------------------------------------------

TEST_F (OptRig, DimmTerminationsDecodeTheStoredModeRegistersOrACandidate)
{
  Configure (0x5, 0x1);
  struct Case { UINT32 Type; UINT8 Rank, Slot; UINT16 Value; UINT8 Kind; BOOLEAN Use; UINT8 Index; UINT16 Ohms; } Cases[] = {
    { DRAM_TYPE_DDR4, 0, 2, 1u << 9, 0x9, FALSE, 0, 120 },
    { DRAM_TYPE_DDR4, 0, 2, 3u << 9, 0x9, FALSE, 0, 0xFFFF },      // high impedance
    { DRAM_TYPE_DDR4, 0, 2, 4u << 9, 0x9, FALSE, 0, 80 },
    { DRAM_TYPE_DDR4, 0, 2, 6u << 9, 0x9, FALSE, 0, 0xFFFF },      // undefined: off
    { DRAM_TYPE_DDR4, 0, 2, 0, 0x9, TRUE, 9, 80 },                 // a candidate beyond the table takes its last entry
    { DRAM_TYPE_DDR3, 0, 2, 3u << 9, 0x9, FALSE, 0, 0 },
    { DRAM_TYPE_DDR3, 0, 1, (1u << 9) | (1u << 2), 0xA, FALSE, 0, 30 },
    { DRAM_TYPE_DDR3, 0, 1, 1u << 6, 0xA, FALSE, 0, 120 },
    { DRAM_TYPE_DDR4, 0, 1, 7u << 8, 0xA, FALSE, 0, 34 },
    { DRAM_TYPE_DDR4, 2, 1, 5u << 8, 0xB, FALSE, 0, 48 },          // rank 0 asks for DIMM 1's first rank
    { DRAM_TYPE_DDR4, 0, 5, 4u << 6, 0xC, FALSE, 0, 240 },
    { DRAM_TYPE_DDR3, 0, 5, 4u << 6, 0xC, FALSE, 0, 0xFFFF },
    { DRAM_TYPE_DDR4, 0, 1, 1u << 1, 0xF, FALSE, 0, 48 },
    { DRAM_TYPE_DDR3, 0, 1, 1u << 1, 0xF, FALSE, 0, 34 },
    { DRAM_TYPE_LPDDR3, 0, 3, 2, 0xF, FALSE, 0, 40 },
    { DRAM_TYPE_LPDDR3, 0, MR_SLOT_LPDDR3_MR11, 0, 0x9, FALSE, 0, 0xFFFF },
    { DRAM_TYPE_LPDDR3, 0, MR_SLOT_LPDDR3_MR11, 2, 0x9, FALSE, 0, 120 },
    { DRAM_TYPE_DDR4, 0, 2, 0, 0x7, FALSE, 0, 0xFFFF },            // not a termination
  };
  for (const auto &C : Cases) {
    Data->Outputs.DramType = C.Type;
    SetModeRegisterSlot (Data, 0, C.Rank, C.Slot, C.Value);
    UINT8  Asked = (C.Kind == 0xB) ? 0 : C.Rank;
    EXPECT_EQ (GetDimmTermination (Data, 0, Asked, C.Kind, C.Use, C.Index), C.Ohms)
      << C.Type << "/" << +C.Kind << "/" << std::hex << C.Value;
    SetModeRegisterSlot (Data, 0, C.Rank, C.Slot, 0);
  }
}

TEST_F (OptRig, LaneImpedancesFollowTheTargetsCodesAndOffsets)
{
  Configure (1, 0);
  Data->Inputs.Compensation[0] = 200;     // read-termination resistor
  Data->Inputs.Compensation[2] = 100;     // drive resistor
  Status.CompTargetsA = (3u << 15) | (0xEu << 11);          // read target 3, drive target -2
  // Read termination, code 30 and offset 2: (200 x 45 / 51) x (230 + 300) / ((32 x 10 + 230) x 2) = 84.8.
  EXPECT_EQ (GetLaneImpedance (Data, 0, 0, 0, 4, TRUE, 2, TRUE, 3, 30), 85);
  // The same from the registers: target from the cache, code from 0x3A04, offset from lane 0x68.
  H->Mc.Set32 (0x3A04, 30);
  H->Mc.Set32 (0x68, 2u << 12);
  EXPECT_EQ (GetLaneImpedance (Data, 0, 0, 0, 4, FALSE, 0, FALSE, 0, 0), 85);
  // Drive, code 20, offset -4, write-side byte 0x30: s = (3 + 2) x 3 = 15;
  // (100 x 34 / 30) x (690 + 200) / ((16 x 10 + 690) x 3) = 113 x 890 / 2550 = 39.4.
  Data->Outputs.Controller.Channel[0].Training.WriteRankValue[0][0] = 0x35;
  EXPECT_EQ (GetLaneImpedance (Data, 0, 0, 0, 0, TRUE, -4, TRUE, (UINT8)-2, 20), 39);
  // Equalisation leg: 5 in the write-side byte, 113 x 890 divided by 46 x 5.
  EXPECT_EQ (GetLaneImpedance (Data, 0, 0, 0, 3, FALSE, 0, TRUE, (UINT8)-2, 20), 437);
  Data->Outputs.Controller.Channel[0].Training.WriteRankValue[0][0] = 0x30;
  EXPECT_EQ (GetLaneImpedance (Data, 0, 0, 0, 3, FALSE, 0, TRUE, (UINT8)-2, 20), 0xFFFF);
  EXPECT_EQ (GetLaneImpedance (Data, 0, 0, 0, 1, FALSE, 0, FALSE, 0, 0), 0);
}

class PowerRig : public OptRig {
protected:
  void SetUp () override
  {
    OptRig::SetUp ();
    Configure (1, 1);
    Data->Inputs.Compensation[0] = 200;
    Data->Inputs.Compensation[2] = 150;
    Data->Inputs.VccIoMv = 950;
    Data->Outputs.Vdd[0] = 1200;
    Data->Outputs.DataRate = 1867;
    H->Mc.Set32 (0x3A00, 30 | (30u << 9) | (16u << 20));
    H->Mc.Set32 (0x3A04, 30 | (30u << 26));
    Status.CompTargetsB = 0x4;
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        Data->Outputs.Controller.Channel[c].Training.WriteRankValue[0][b] = 0x38;
      }
      SetModeRegisterSlot (Data, (UINT8)c, 0, 2, 1u << 9);   // write termination 120 ohms
    }
  }

  UINT16 Write (const std::vector<UINT8> &P = {}, const std::vector<INT8> &V = {})
  {
    UINT16  Out[3] = { 0, 0, 0 };
    EstimateIoPower (Data, Out, 0, 0, 0, P.data (), V.data (), (UINT8)P.size (), 30, 10);
    return Out[1];
  }

  UINT16 Read (const std::vector<UINT8> &P = {}, const std::vector<INT8> &V = {})
  {
    UINT16  Out[3] = { 0, 0, 0 };
    EstimateIoPower (Data, Out, 0, 0, 0, P.data (), V.data (), (UINT8)P.size (), 30, 10);
    return Out[0];
  }
};

TEST_F (PowerRig, PowerRisesWithDriveStrengthAndTerminationAndTheRecordsAreCached)
{
  // A stronger write drive (a larger offset: fewer ohms) and a stronger DRAM termination cost more.
  EXPECT_GT (Write ({ 0 }, { 6 }), Write ({ 0 }, { -6 }));
  EXPECT_GT (Write ({ 9 }, { 1 }), Write ({ 9 }, { 2 }));    // 120 ohms above 240
  EXPECT_GT (Write ({ 9 }, { 2 }), Write ({ 9 }, { 0 }));    // and 240 above none
  // A stronger CPU read termination and a stronger DRAM drive cost more on reads.
  EXPECT_GT (Read ({ 4 }, { 8 }), Read ({ 4 }, { -8 }));
  EXPECT_GT (Read ({ 0xF }, { 0 }), Read ({ 0xF }, { 1 }));  // 34 ohms above 48
  // A larger read bias costs more.
  EXPECT_GT (Read ({ 6 }, { 12 }), Read ({ 6 }, { 2 }));

  // Sums build up over calls; the third figure weighs read 60 : write 40.
  UINT16  Out[3] = { 0, 0, 0 };
  EstimateIoPower (Data, Out, 0, 0, 0, nullptr, nullptr, 0, 30, 10);
  UINT16  Once[3] = { Out[0], Out[1], Out[2] };
  EstimateIoPower (Data, Out, 0, 0, 1, nullptr, nullptr, 0, 30, 10);
  EXPECT_EQ (Out[0], 2 * Once[0]);
  EXPECT_EQ (Out[2], (60 * Out[0] + 40 * Out[1]) / 100);

  // The write record of DDR4 at 1867 MT/s with 120 ohms is exact; at
  // 2133 MT/s with 80 ohms the last record not above in any field is the
  // one of 1867 MT/s without termination.
  EXPECT_EQ (Status.PowerRecord[0], 8);
  EXPECT_EQ (Status.PowerRecord[1], 1);       // read: 34 ohms, keyed at 1333 MT/s
  Data->Outputs.DataRate = 2133;
  Write ({ 9 }, { 4 });
  EXPECT_EQ (Status.PowerRecord[0], 7);
}

TEST_F (PowerRig, TheSavingsOfTheOptimisationsReachRegister59B8)
{
  H->Mc.Set32 (0x59B8, 0xDEAD);
  ASSERT_EQ (MeasureIoPowerSavings (Data), 0u);
  EXPECT_EQ (+Data->Outputs.PowerSavingsByte, 1);
  EXPECT_EQ (H->Mc.Get32 (0x59B8), 0xDEADu);               // the baseline writes nothing
  UINT16  BaseRead = Data->Outputs.PowerSavings[0], BaseWrite = Data->Outputs.PowerSavings[1];
  ASSERT_GT (BaseRead, 0);
  ASSERT_GT (BaseWrite, 0);

  // Weaker read termination and drive on every lane, then the second run.
  for (UINT8 c = 0; c < 2; c++) {
    for (UINT8 b = 0; b < 8; b++) {
      SetOptParameter (Data, c, 1, b, 4, -8, TRUE);
      SetOptParameter (Data, c, 1, b, 0, -6, TRUE);
    }
  }
  ASSERT_EQ (MeasureIoPowerSavings (Data), 0u);
  UINT32  Read  = (BaseRead - Data->Outputs.PowerSavings[3]) * 256u / BaseRead;
  UINT32  Write = (BaseWrite - Data->Outputs.PowerSavings[4]) * 256u / BaseWrite;
  ASSERT_LT (Data->Outputs.PowerSavings[3], BaseRead);
  ASSERT_LT (Data->Outputs.PowerSavings[4], BaseWrite);
  EXPECT_EQ (H->Mc.Get32 (0x59B8), Read | (Write << 8) | (Read << 24));

  // More power than the baseline saves nothing.
  for (UINT8 c = 0; c < 2; c++) {
    for (UINT8 b = 0; b < 8; b++) {
      SetOptParameter (Data, c, 1, b, 4, 12, TRUE);
      SetOptParameter (Data, c, 1, b, 0, 8, TRUE);
    }
  }
  MeasureIoPowerSavings (Data);
  EXPECT_EQ (H->Mc.Get32 (0x59B8), 0u);
}

// ---------------------------------------------------------------------------
// The electrical steps against the eye model's hidden optima.
// ---------------------------------------------------------------------------

class StepRig : public PowerRig {
public:
  void SetUp () override
  {
    PowerRig::SetUp ();
    H->Engine.SetEye (&H->Eye);
    H->Eye.SetDram (&H->Dram);
    CentrePerBitCodes ();
    for (UINT8 c = 0; c < 2; c++) {
      SetModeRegisterSlot (Data, c, 0, 2, 0);
      for (unsigned b = 0; b < 8; b++) {
        emu::DataEye  W;
        W.Enabled = true;
        W.Timing = 0x60;
        W.Vref = 13;
        W.HalfTiming = 14;
        W.HalfVref = 20;
        H->Eye.SetWriteEye (c, 0, b, W);
        emu::DataEye  R;
        R.Enabled = true;
        R.Timing = 0x20;
        R.HalfTiming = 15;
        R.HalfVref = 60;      // 30 reference codes of two steps: holds code 0 and the divider's code -16
        H->Eye.SetReadEye (c, 0, b, R);
      }
    }
  }

  void Enable (emu::ElectricalFactor &F, double Optimum, double Slope = 0.08)
  {
    F.Enabled = true;
    F.Optimum = Optimum;
    F.Slope = Slope;
  }

  int Field (unsigned c, unsigned b, uint32_t Offset, unsigned Shift, unsigned Bits, bool Signed = true)
  {
    uint32_t  v = Lane (c, b, Offset) >> Shift;
    return Signed ? ::Signed (v, Bits) : (int)(v & ((1u << Bits) - 1));
  }
};

TEST_F (StepRig, EachStepEndsWithinOneStepOfTheHiddenOptimum)
{
  struct Case {
    const char  *What;
    std::function<void (emu::ElectricalModel &)>  Hide;
    MEMORY_INIT_STEP                              Step;
    std::function<int (StepRig &, unsigned, unsigned)>  Setting;
    int  Optimum, Tolerance;
  } Cases[] = {
    { "write slew", [this] (emu::ElectricalModel &E) { Enable (E.WriteSlew, 3); }, OptimizeWriteSlew,
      [] (StepRig &R, unsigned c, unsigned b) { return R.Field (c, b, 0x68, 27, 5); }, 3, 1 },
    { "read termination", [this] (emu::ElectricalModel &E) { Enable (E.ReadOdt, 4); }, OptimizeReadTermination,
      [] (StepRig &R, unsigned c, unsigned b) { return R.Field (c, b, 0x68, 12, 5); }, 4, 1 },
    { "read equalisation", [this] (emu::ElectricalModel &E) { Enable (E.ReadEq, 7, 0.05); }, OptimizeReadEqualisation,
      [] (StepRig &R, unsigned c, unsigned b) { return R.Field (c, b, 0x00, 15, 5, false); }, 7, 2 },
    { "read lane controls", [this] (emu::ElectricalModel &E) { Enable (E.ReadBias, 11); Enable (E.LaneControl, 2, 0.15); },
      OptimizeReadLaneControls,
      [] (StepRig &R, unsigned c, unsigned b) { return 10 * R.Field (c, b, 0x6C, 10, 4, false) + R.Field (c, b, 0x70, 26, 3, false); },
      112, 11 },
    { "DRAM drive", [this] (emu::ElectricalModel &E) { Enable (E.DramDrive, 1, 0.2); }, OptimizeDramDrive,
      [] (StepRig &R, unsigned c, unsigned) { return (int)((R.H->Dram.ModeRegister (c, 0, 1) >> 1) & 3); }, 1, 0 },
    { "write drive and equalisation", [this] (emu::ElectricalModel &E) { Enable (E.WriteDrive, 32); Enable (E.WriteEq, 10); },
      OptimizeWriteEqAndDriveQuick,
      [] (StepRig &R, unsigned c, unsigned b) { return 100 * R.Field (c, b, 0x20, 20, 4, false) + 30 + R.Field (c, b, 0x68, 0, 6); },
      1032, 101 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    C.Hide (H->Eye.Electrical);
    ASSERT_EQ (C.Step (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        EXPECT_LE (std::abs (C.Setting (*this, c, b) - C.Optimum), C.Tolerance) << c << "/" << b << ": " << C.Setting (*this, c, b);
      }
    }
  }
}

TEST_F (StepRig, TheRelaxedRunRestoresTheTurnaroundsAndTheUpDownSplitFindsTheDrive)
{
  Enable (H->Eye.Electrical.WriteDrive, 34);
  Status.Channel[0].Images[IMAGE_400C] = 0x3F3C;
  Status.Channel[1].Images[IMAGE_400C] = 0x0505;
  ASSERT_EQ (OptimizeWriteEqAndDriveRelaxed (Data), 0u);
  EXPECT_EQ (H->Mc.Get32 (0x400C), 0x3F3Cu);
  EXPECT_EQ (H->Mc.Get32 (0x440C), 0x0505u);
  for (unsigned b = 0; b < 8; b++) {
    EXPECT_LE (std::abs (30 + Field (0, b, 0x68, 0, 6) - 34), 1) << b;
  }

  // The split drive step (never in the table's runs) moves both halves in steps of 4.
  SetUp ();
  Enable (H->Eye.Electrical.WriteDrive, 38, 0.04);
  ASSERT_EQ (OptimizeWriteDriveUpDown (Data), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (Field (c, b, 0x68, 0, 6) % 4, 0) << c << "/" << b;
      EXPECT_LE (std::abs (30 + Field (c, b, 0x68, 0, 6) - 38), 4) << c << "/" << b;
      EXPECT_EQ (Field (c, b, 0x68, 6, 6) % 4, 0) << c << "/" << b;
    }
  }
}

TEST_F (StepRig, OnTheLaptopPowerPicksAmongTheSettingsThatMeetTheirTargets)
{
  // The margins are best with the strong drive (index 0, 34 ohms); the
  // weak one (48 ohms) still meets every target and costs less power.
  Enable (H->Eye.Electrical.DramDrive, 0, 0.1);
  for (UINT32 NotLowPower : { 1u, 0u }) {
    SCOPED_TRACE (NotLowPower);
    Data->Inputs.NotLowPower = NotLowPower;
    for (UINT8 c = 0; c < 2; c++) {
      SetOptParameter (Data, c, 1, OPT_ALL_LANES, 0xF, 0, TRUE);
    }
    Data->Outputs.PowerSavingsByte = 0;
    MeasureIoPowerSavings (Data);
    ASSERT_EQ (OptimizeDramDrive (Data), 0u);
    MeasureIoPowerSavings (Data);
    for (unsigned c = 0; c < 2; c++) {
      EXPECT_EQ ((H->Dram.ModeRegister (c, 0, 1) >> 1) & 3, NotLowPower ? 0u : 1u) << c;
      EXPECT_EQ ((GetModeRegisterSlot (Data, (UINT8)c, 0, 1) >> 1) & 3, NotLowPower ? 0u : 1u) << c;
    }
    EXPECT_EQ (H->Mc.Get32 (0x59B8) & 0xFF, NotLowPower ? 0u : H->Mc.Get32 (0x59B8) >> 24);
    if (NotLowPower == 0) {
      EXPECT_GT (H->Mc.Get32 (0x59B8) & 0xFF, 0u);
    }
  }
}

TEST_F (StepRig, TheFinalCheckRaisesTheShortSidesTargetsOnce)
{
  // Wide eyes: nothing changes.
  ASSERT_EQ (CheckFinalMargins (Data), 0u);
  for (unsigned i = 0; i < MARGIN_LIMIT_COUNT; i++) {
    EXPECT_EQ (+Limits[i].Limit[0], +mMarginLimits[i].Limit[0]) << i;
  }

  // Write eyes of 6 steps on channel 1: the write side is short (60 <= 90),
  // its two targets rise by 80; the read side keeps its own.
  for (unsigned b = 0; b < 8; b++) {
    emu::DataEye  W = H->Eye.WriteEye (1, 0, b);
    W.HalfTiming = 6;
    H->Eye.SetWriteEye (1, 0, b, W);
  }
  EXPECT_EQ (CheckFinalMargins (Data), (UINT32)MRC_RESTART_TABLE);
  for (unsigned i = 0; i < MARGIN_LIMIT_COUNT; i++) {
    UINT8   P     = mMarginLimits[i].Parameter;
    UINT16  Raise = (P == MarginWriteTiming || P == MarginWriteVref) ? 80 : 0;
    EXPECT_EQ (+Limits[i].Limit[0], mMarginLimits[i].Limit[0] + Raise) << +P;
    EXPECT_EQ (+Limits[i].Limit[1], mMarginLimits[i].Limit[1] + Raise) << +P;
    EXPECT_EQ (+Limits[i].Limit[2], +mMarginLimits[i].Limit[2]) << +P;
  }
}

// ---------------------------------------------------------------------------
// DIMM terminations.
// ---------------------------------------------------------------------------

TEST_F (StepRig, TheFirstCandidateMeetingTheTargetsIsAppliedElseTheBestOfAll)
{
  // DDR4, one DIMM, not low power: write x park, compared at the present CPU settings.
  auto  OneChannel = [this] {
    Data->Outputs.ChannelMask = 1;
    Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
  };
  OneChannel ();
  ASSERT_EQ (OptimizeDimmTerminations (Data), 0u);
  for (unsigned c = 0; c < 1; c++) {
    EXPECT_EQ ((H->Dram.ModeRegister (c, 0, 2) >> 9) & 7, 3u) << c;       // the first write candidate
    EXPECT_EQ ((H->Dram.ModeRegister (c, 0, 5) >> 6) & 7, 0u) << c;       // the first park candidate
    EXPECT_EQ ((GetModeRegisterSlot (Data, (UINT8)c, 0, 2) >> 9) & 7, 3u) << c;
  }

  // No candidate can meet the targets: all are tried and the best figure wins.
  SetUp ();
  for (auto &L : Limits) {
    L.Limit[0] = L.Limit[1] = 0x7FFF;
  }
  Enable (H->Eye.Electrical.RttWr, 1, 0.1);         // 120 ohms (candidate 2)
  Enable (H->Eye.Electrical.RttPark, 6, 0.05);      // 80 ohms (park candidate 3)
  OneChannel ();
  ASSERT_EQ (OptimizeDimmTerminations (Data), 0u);
  for (unsigned c = 0; c < 1; c++) {
    EXPECT_EQ ((H->Dram.ModeRegister (c, 0, 2) >> 9) & 7, 1u) << c;
    EXPECT_EQ ((H->Dram.ModeRegister (c, 0, 5) >> 6) & 7, 6u) << c;
  }
}

/// Passes every test run on to the eye model and notes the terminations
/// the DRAMs held for it: DIMM 1's nominal, DIMM 0's write and park (channel 0).
class TerminationRecorder : public emu::TestEngineEye {
public:
  TerminationRecorder (emu::TestEngineEye &Inner, const emu::Dram &Dram) : mInner (Inner), mDram (Dram) {}
  void Ran (unsigned Channel, unsigned Rank) override
  {
    emu::DecodedModeRegisters  Other = mDram.Decode (0, 2), Own = mDram.Decode (0, 0);
    Seen.insert ({ Other.RttNom, Own.RttWr, Own.RttPark });
    mInner.Ran (Channel, Rank);
  }
  uint16_t ReadErrors (unsigned Channel, unsigned Rank) override { return mInner.ReadErrors (Channel, Rank); }
  void BitErrors (unsigned Channel, unsigned Rank, bool Written, uint32_t Counts[9][8]) override
  {
    mInner.BitErrors (Channel, Rank, Written, Counts);
  }
  std::set<std::array<unsigned, 3>>  Seen;

private:
  emu::TestEngineEye  &mInner;
  const emu::Dram     &mDram;
};

TEST_F (StepRig, TheCombinedDdr4SearchOfATwoDimmChannelTriesAtMostFiftyCandidates)
{
  // Channel 0 holds two single-rank DIMMs.  No candidate can meet the
  // targets, so DIMM 0's combined search runs to its end: the other DIMM's
  // nominal termination from the fourth candidate on (80, 60, 48, 40, 34
  // ohms) x DIMM 0's write termination (its first two: high impedance, 240)
  // x DIMM 0's park from the fourth candidate on: 50 settings.
  Configure (0x5, 0);
  for (auto &L : Limits) {
    L.Limit[0] = L.Limit[1] = 0x7FFF;
  }
  TerminationRecorder  Recorder (H->Eye, H->Dram);
  H->Engine.SetEye (&Recorder);
  const UINT8  CombinedSearch[1] = { 0xE };
  ASSERT_EQ (OptimizeDimmTermination (Data, 0x1, 0x3, TRUE, CombinedSearch, 1), 0u);

  const unsigned  Ohms[5] = { 80, 60, 48, 40, 34 };
  std::set<std::array<unsigned, 3>>  Combined;
  for (unsigned Nominal : Ohms) {
    for (unsigned Write : { 0xFFFFu, 240u }) {
      for (unsigned Park : Ohms) {
        Combined.insert ({ Nominal, Write, Park });
      }
    }
  }
  // Every setting the tests ran at was one of them (or the DRAMs' power-on
  // state, before the first candidate), and each of them was tried.
  unsigned  Tried = 0;
  for (const auto &T : Recorder.Seen) {
    bool  PowerOn = (T[0] == 0) && (T[1] == 0) && (T[2] == 0);
    EXPECT_TRUE (PowerOn || (Combined.count (T) == 1)) << T[0] << "/" << T[1] << "/" << T[2];
    Tried += Combined.count (T);
  }
  EXPECT_EQ (Tried, 50u);
}

TEST_F (OptRig, Lpddr3WithoutTheHighSpeedOptionHasOneCandidate)
{
  Configure (1, 1, DRAM_TYPE_LPDDR3);
  Data->Inputs.NotLowPower = 1;
  for (UINT8 c = 0; c < 2; c++) {
    SetModeRegisterSlot (Data, c, 0, MR_SLOT_LPDDR3_MR11, 3);
  }
  H->Mc.Set32 (0x4028, 0);
  H->Mc.Set32 (0x4428, 0);
  ASSERT_EQ (OptimizeDimmTerminations (Data), 0u);
  for (UINT8 c = 0; c < 2; c++) {
    EXPECT_EQ (GetModeRegisterSlot (Data, c, 0, MR_SLOT_LPDDR3_MR11) & 3, 0) << +c;   // termination off
    EXPECT_EQ (H->Mc.Get32 (0x4028 + 0x400 * c) & BIT12, 0u) << +c;
  }
}

}  // namespace
