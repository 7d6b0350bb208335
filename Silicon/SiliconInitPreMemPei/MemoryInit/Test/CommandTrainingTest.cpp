/** @file
  Command-bus training from the module's code on a host call table whose
  MCHBAR window is the controller model with its DRAM devices (LPDDR3
  CA-training mode) and the hidden command eyes.  The search cases run
  against scripted lane feedback; the stages run against the model, whose
  hidden centres, half-widths and CA-to-DQ permutation give every expected
  value.
**/
#include "../MemoryInit.h"
#include "ControllerWindow.h"

#include <Devices/DdrIoCompensation.h>
#include <Devices/Dram.h>
#include <Devices/EyeModel.h>
#include <Devices/McTestEngine.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace {

struct Host {
  emu::HostBridgeWindows   Bridge;
  emu::McRegisters         Mc{ Bridge, emu::HostBridgeCapabilities::Desktop () };
  emu::Dram                Dram{ Mc };
  emu::McTestEngine        Engine{ Mc, Dram };
  emu::EyeModel            Eye{ Mc, Engine };
};

Host  *gHost;
/// Scripted answers of a lane's sample register (+0x60), in place of the model's.
std::function<uint32_t (unsigned Channel, unsigned Lane)>  gSample;
/// Scripted test results: the channels whose test fails, in place of the engine's error bits (0x4804).
std::function<bool (unsigned Channel)>  gFails;

/// The controller's reads, with the scripted answers in place of the model's.
UINT32 EFIAPI Read32 (UINT32 Address)
{
  uint32_t  Value  = memtest::ControllerRead32 (Address);
  uint32_t  Offset = Address - memtest::kMchBar;
  if (!memtest::InController (Address)) {
    return Value;
  }
  if (gSample && (Offset < 0x1100) && ((Offset & 0xFF) == 0x60)) {
    return gSample ((Offset >> 8) & 1, Offset >> 9);
  }
  if (gFails && (Offset == 0x4804)) {
    Value = (Value & ~3u) | (gFails (0) ? 1u : 0) | (gFails (1) ? 2u : 0);
  }
  return Value;
}
VOID   EFIAPI Checkpoint (VOID *, UINT16) {}
UINT32 EFIAPI VoltageQuery (UINT32, UINT32 Default) { return Default; }
UINT32 EFIAPI VoltageRequest (UINT32, UINT32, UINT32 Mv) { return Mv; }
VOID   EFIAPI DramReset (UINT32, UINT32 Level) { gHost->Dram.SetResetLevel (Level); }

class CommandRig : public ::testing::Test {
protected:
  void SetUp () override
  {
    fw::VirtualClock::Instance ().Reset ();
    gSample = nullptr;
    gFails  = nullptr;
    H       = std::make_unique<Host> ();
    gHost   = H.get ();
    H->Eye.SetDram (&H->Dram);
    // The controller as after power-on (which a machine gives it): the DDR I/O ready.
    H->Mc.Set32 (0x5084, 1u << 16);
    Record = std::make_unique<MEMORY_INIT_DATA> ();
    Data   = Record.get ();
    memtest::InitHostRecord (Data, &Status, &Calls, memtest::kMchBar);
    Data->Inputs.HpetBase  = 0xFED00000;
    Data->Inputs.CpuFamily = 0x906E0;
    auto  &P = Calls.Platform;
    memtest::ReachController (&Calls, H->Mc);
    P.MmioRead32 = Read32;
    P.ReportCheckpoint = Checkpoint;
    P.ReturnSecond = VoltageQuery; P.ReturnThird = VoltageRequest; P.SetDramReset = DramReset;
    Data->Outputs.UnitIntervalPs = 417;
    Data->Outputs.LaneCount      = 8;
    Data->Outputs.DataRate       = 1867;
  }

  void TearDown () override
  {
    gSample = nullptr;
    gFails  = nullptr;
    gHost   = nullptr;
  }

  CHANNEL_TRAINING &T (unsigned c) { return Data->Outputs.Controller.Channel[c].Training; }
  CHANNEL_INPUT &In (unsigned c) { return Data->Inputs.Channel[c]; }

  /// LPDDR3 channels of two x32 devices: lanes 0-3 on clock 0 and the first
  /// command half, lanes 4-7 on clock 1 and the second; the codes at their
  /// reset values and the devices out of reset with clock enable on.
  void ConfigureLpddr3 (uint8_t Ranks0, uint8_t Ranks1, const std::array<uint8_t, 8> &DqsMap)
  {
    Data->Outputs.DramType    = DRAM_TYPE_LPDDR3;
    Data->Outputs.RankMask    = 0;
    Data->Outputs.ChannelMask = 0;
    Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
    const uint8_t  Ranks[2] = { Ranks0, Ranks1 };
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[c];
      Ch.Status   = (Ranks[c] != 0) ? CHANNEL_STATUS_POPULATED : CHANNEL_STATUS_DISABLED;
      Ch.RankMask = Ranks[c];
      Ch.Dimm[0].Status      = (Ranks[c] != 0) ? DIMM_STATUS_PRESENT : DIMM_STATUS_ABSENT;
      Ch.Dimm[0].DeviceWidth = 32;
      Ch.Lpddr3ChipSelectMap = Ranks[c];
      Data->Outputs.RankMask |= Ranks[c];
      Data->Outputs.ChannelMask |= (Ranks[c] != 0) ? (uint8_t)(1u << c) : 0;
      emu::BoardSwizzle  Swizzle;
      for (unsigned b = 0; b < 8; b++) {
        In (c).DqsMap[b] = DqsMap[b];
        Swizzle.DqsMap[b] = DqsMap[b];
        H->Dram.SetLaneClock (c, b, b / 4);
      }
      H->Dram.SetSwizzle (c, Swizzle);
      In (c).DqByteMap[0] = In (c).DqByteMap[4] = 0x0F;
      In (c).DqByteMap[1] = In (c).DqByteMap[5] = 0xF0;
      for (unsigned r = 0; r < MAX_RANK; r++) {
        if ((Ranks[c] & (1u << r)) == 0) {
          continue;
        }
        emu::DramRankSpec  S;
        S.Type        = emu::DramType::Lpddr3;
        S.DeviceWidth = 32;
        S.Devices     = 2;
        H->Dram.Populate (c, r, S);
        H->Engine.SetGeometry (c, r, { 8, 32768, 1024 });
      }
      for (UINT8 r = 0; r < MAX_RANK; r++) {
        T (c).ClockDelay[r] = T (c).ControlDelay[r] = 0x40;
      }
      for (unsigned g = 0; g < 3; g++) {
        T (c).CommandDelay[g][0] = T (c).CommandDelay[g][1] = 0x60;
      }
      McWrite32 (Data, 0x180C + 0x100 * c, 0x8102040);
      McWrite32 (Data, 0x1C18 + 0x100 * c, 0x8102040);
      for (UINT32 Group : { 0x1208u, 0x1408u, 0x1A08u }) {
        McWrite32 (Data, Group + 0x100 * c, 0x60 | (0x60 << 7));
      }
    }

    // Out of reset, clock enable on, the MR63 reset and the initial calibration.
    H->Dram.SetResetLevel (0);
    fw::VirtualClock::Instance ().Advance (1000000);
    H->Dram.SetResetLevel (1);
    fw::VirtualClock::Instance ().Advance (1000000);
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      McWrite32 (Data, 0x4190 + 0x400 * c, (UINT32)Ranks[c] << 16 | 0xF);
      for (UINT8 r = 0; r < MAX_RANK; r++) {
        if ((Ranks[c] & (1u << r)) != 0) {
          ASSERT_EQ (IssueModeRegisterCommand (Data, c, r, 63, 0xFC, TRUE, FALSE), 0u);
          ASSERT_EQ (IssueModeRegisterCommand (Data, c, r, 10, 0xFF, TRUE, FALSE), 0u);
        }
      }
    }
  }

  /// Scripted feedback: the first burst 0x0F and the second 0xF0 where Pass
  /// says so, else 0xFF.
  void ScriptPasses (std::function<bool (unsigned Channel, unsigned Lane)> Pass)
  {
    gSample = [this, Pass] (unsigned c, unsigned b) -> uint32_t {
      if (!Pass (c, b)) {
        return 0xFF;
      }
      return (H->Mc.Get32 (0x41A4 + 0x400 * c) == 0x700000) ? 0xF0 : 0x0F;
    };
  }

  unsigned Code (unsigned c, uint32_t Register, unsigned Field) { return (H->Mc.Get32 (Register + 0x100 * c) >> (7 * Field)) & 0x7F; }

  std::unique_ptr<Host>              H;
  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
};

const std::array<uint8_t, 8>  kDqsMap = { 1, 0, 3, 2, 4, 6, 5, 7 };

// ---------------------------------------------------------------------------
// LPDDR3 CA training: the search cases on scripted feedback.
// ---------------------------------------------------------------------------

TEST_F (CommandRig, TheTwoBurstTestWantsFourSetBitsThatDifferFromTheFirstBurst)
{
  struct Case { const char *What; uint8_t First, Second; bool Pass; } Cases[] = {
    { "four other bits", 0x0F, 0xF0, true },
    { "five changed bits", 0x0F, 0xF1, false },
    { "four bits equal to the first burst", 0x3C, 0x3C, false },
    { "four bits, one moved", 0x0F, 0x1E, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    ConfigureLpddr3 (0x1, 0x1, kDqsMap);
    gSample = [&] (unsigned c, unsigned b) -> uint32_t {
      uint8_t  Right = (H->Mc.Get32 (0x41A4 + 0x400 * c) == 0x700000) ? 0xF0 : 0x0F;
      uint8_t  Wrong = (H->Mc.Get32 (0x41A4 + 0x400 * c) == 0x700000) ? C.Second : C.First;
      return (c == 1 && b == 4) ? Wrong : Right;   // one byte of channel 1 under test
    };
    EXPECT_EQ (RunCaTrainingTest (Data), C.Pass ? 1u : 0u);
  }
}

TEST_F (CommandRig, TheCoarseSearchTakesTheMiddleOfThreePassingCodes)
{
  struct Case {
    const char *What;
    std::function<bool (unsigned Control, unsigned Command)> Pass;
    UINT32 Result;
    unsigned Command, Control;
  } Cases[] = {
    // Only control code 0x50 passes: the control slots hold {0x50, 0, 0}.
    { "only the last control code passes", [] (unsigned Ctl, unsigned Cmd) { return Ctl == 0x50 && Cmd >= 0x20 && Cmd <= 0x40; },
      0, 0x30, 0x00 },
    // Two commands under control 0x40 whose last test fails carry over to 0x30.
    { "two codes carried to the next control code",
      [] (unsigned Ctl, unsigned Cmd) {
        return (Ctl == 0x40 && (Cmd == 0x60 || Cmd == 0x50)) || (Ctl == 0x30 && Cmd == 0x10) ||
               (Cmd == 0x50 && (Ctl == 0x60 || Ctl == 0x50));
      },
      0, 0x50, 0x50 },
    // A search whose last test fails ends the stage with 1.
    { "nothing passes", [] (unsigned, unsigned) { return false; }, 1, 0, 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    ConfigureLpddr3 (0x1, 0x1, kDqsMap);
    ScriptPasses ([&] (unsigned c, unsigned) { return C.Pass (Code (c, 0x1C18, 0), Code (c, 0x1A08, 0)); });
    ASSERT_EQ (FindLpddrCommandPhase (Data), C.Result);
    if (C.Result != 0) {
      continue;
    }
    for (unsigned c = 0; c < 2; c++) {
      EXPECT_EQ (+T (c).CommandDelay[0][0], C.Command);
      EXPECT_EQ (+T (c).CommandDelay[1][0], C.Command);
      EXPECT_EQ (+T (c).CommandDelay[1][1], C.Command);
      EXPECT_EQ (+T (c).CommandDelay[2][0], C.Command);
      EXPECT_EQ (+T (c).ControlDelay[0], C.Control);
      EXPECT_EQ (Code (c, 0x1C18, 0), C.Control);
      EXPECT_EQ (Code (c, 0x1A08, 1), C.Command);
    }
  }
}

// ---------------------------------------------------------------------------
// LPDDR3 CA training against the model.
// ---------------------------------------------------------------------------

/// Hidden eyes: clock pairs three codes either side of 0x40, each command
/// half with its own centre, control centres per rank.
emu::CommandEyes Lpddr3Eyes (unsigned Channel)
{
  emu::CommandEyes  E;
  E.Enabled = true;
  E.Clock[0] = 0x40 - 3 - Channel;
  E.Clock[1] = 0x40 + 3 + Channel;
  E.Group[2] = E.Group[3] = 0x2C + 2 * Channel;      // first half
  E.Group[0] = E.Group[1] = 0x30 - Channel;          // second half
  E.GroupHalf[2] = 24;
  E.GroupHalf[3] = 26;
  E.GroupHalf[0] = E.GroupHalf[1] = 24;
  E.Control[0] = 0x3A + Channel;
  E.Control[1] = 0x3E;
  E.ControlHalf[0] = 26;
  E.ControlHalf[1] = 24;
  return E;
}

/// A hidden permutation of each lane's CA signals onto its DQ bits.
std::array<uint8_t, 8> Permutation (unsigned Channel, unsigned Lane)
{
  std::array<uint8_t, 8>  P = { 0, 1, 2, 3, 4, 5, 6, 7 };
  for (unsigned i = 0; i < 8; i++) {
    std::swap (P[i], P[(i * 5 + 3 * Lane + Channel + 1) % 8]);
  }
  return P;
}

TEST_F (CommandRig, Lpddr3CommandBusTrainingFindsTheHiddenEyesAndTheCaMap)
{
  ConfigureLpddr3 (0x3, 0x3, kDqsMap);
  for (unsigned c = 0; c < 2; c++) {
    H->Eye.SetCommandEyes (c, Lpddr3Eyes (c));
    for (unsigned b = 0; b < 8; b++) {
      H->Dram.SetCaPermutation (c, b, Permutation (c, b));
    }
  }
  H->Eye.ConnectCommands (H->Dram);

  ASSERT_EQ (TrainLpddrCommandBus (Data), 0u);
  EXPECT_EQ (Data->Outputs.LpddrCommandTrainingDone, 1);
  for (unsigned c = 0; c < 2; c++) {
    SCOPED_TRACE (c);
    emu::CommandEyes  E = Lpddr3Eyes (c);
    // The clocks at their pairs' centres (which sit either side of 0x40).
    EXPECT_LE (std::fabs (T (c).ClockDelay[0] - E.Clock[0]), 1.0);
    EXPECT_LE (std::fabs (T (c).ClockDelay[1] - E.Clock[1]), 1.0);
    EXPECT_EQ (Code (c, 0x180C, 0), +T (c).ClockDelay[0]);
    // Control and command codes at the centres.
    for (unsigned r = 0; r < 2; r++) {
      EXPECT_LE (std::fabs (T (c).ControlDelay[r] - E.Control[r]), 1.0) << r;
      EXPECT_EQ (Code (c, 0x1C18, r), +T (c).ControlDelay[r]);
    }
    EXPECT_LE (std::fabs (T (c).CommandDelay[1][0] - E.Group[2]), 1.0);
    EXPECT_LE (std::fabs (T (c).CommandDelay[0][0] - E.Group[3]), 1.0);
    EXPECT_LE (std::fabs (T (c).CommandDelay[1][1] - E.Group[0]), 1.0);
    EXPECT_LE (std::fabs (T (c).CommandDelay[2][0] - E.Group[1]), 1.0);
    EXPECT_LT (H->Eye.CommandExcess (c, 0, -1, false), -10.0);

    // The CA-to-DQ map: each CA signal k of a lane on the bit the board
    // routes it to; the lanes of DRAM bytes 2, 3, 6 and 7 give no feedback.
    for (unsigned b = 0; b < 8; b++) {
      auto  P = Permutation (c, b);
      for (unsigned k = 0; k < 8; k++) {
        UINT8  Expected = (kDqsMap[b] & 2) ? 0xFF : (UINT8)(8 * kDqsMap[b] + k);
        EXPECT_EQ (In (c).CaToDqMap[8 * b + P[k]], Expected) << b << "/" << k;
      }
    }

    // The feedback map: DRAM byte 0 on lane 1, byte 4 on lane 4; the x32
    // devices' upper fields copy the lower ones.
    auto      P1 = Permutation (c, 1), P4 = Permutation (c, 4);
    uint32_t  Low = (1u << 24) | P1[0] | (P1[1] << 4) | (P1[2] << 8);
    uint32_t  A   = Low | ((Low & 0x7000000) << 4) | ((Low & 0x777) << 12);
    uint32_t  Up  = (4u << 24) | P4[0] | (P4[1] << 4) | (P4[2] << 8);
    uint32_t  B   = Up | ((Up & 0x7000000) << 4) | ((Up & 0x777) << 12);
    EXPECT_EQ (H->Mc.Get32 (0x4230 + 0x400 * c), A);
    EXPECT_EQ (H->Mc.Get32 (0x4234 + 0x400 * c), B);
  }
  // Out of CA-training mode, lanes restored, and the JEDEC rules kept.
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 2; r++) {
      EXPECT_EQ (H->Dram.CaTrainingMode (c, r), 0u);
    }
    EXPECT_EQ (H->Mc.Get32 (0x3080 + 0x100 * c), +Status.Channel[c].Last3080);
  }
  for (const auto &V : H->Dram.Violations ()) {
    ADD_FAILURE () << V;
  }
}

TEST_F (CommandRig, Lpddr3CommandMarginsAreTheDistancesToTheNearestEdge)
{
  ConfigureLpddr3 (0x1, 0x1, kDqsMap);
  for (unsigned c = 0; c < 2; c++) {
    H->Eye.SetCommandEyes (c, Lpddr3Eyes (c));
  }
  H->Eye.ConnectCommands (H->Dram);
  ASSERT_EQ (TrainLpddrCommandBus (Data), 0u);

  // The sweep's expectations from the model: how far the clocks can move each way.
  auto  Reach = [&] (unsigned c, int Step) {
    uint32_t  Saved = H->Mc.Get32 (0x180C + 0x100 * c);
    int       Last  = 0;
    for (int v = 0; std::abs (v) <= 0x20; v += Step) {
      uint32_t  Moved = ((T (c).ClockDelay[0] + v) & 0x7F) | (((T (c).ClockDelay[1] + v) & 0x7F) << 7);
      H->Mc.Set32 (0x180C + 0x100 * c, Moved);
      if (H->Eye.CommandExcess (c, 0, -1, false) > 0) break;
      Last = std::abs (v);
    }
    H->Mc.Set32 (0x180C + 0x100 * c, Saved);
    return Last;
  };

  for (UINT8 Mask : { 3, 1 }) {
    SCOPED_TRACE (+Mask);
    SetupBasicTest (Data, Mask, 10, 0, FALSE, FALSE, 8);
    for (UINT8 c = 0; c < 2; c++) {
      if (Mask & (1u << c)) SelectTestRanks (Data, c, 1, 0);
    }
    MeasureLpddrCommandMargins (Data, 0, Mask, 0x1);
    for (unsigned c = 0; c < 2; c++) {
      if ((Mask & (1u << c)) == 0) continue;
      MARGIN_ENTRY  *M = MarginEntry (GetMarginResults (Data), 0x0C, 0, (UINT8)c, 0);
      EXPECT_EQ (M->Low, 10u * Reach (c, -1)) << c;
      EXPECT_EQ (M->High, 10u * Reach (c, 1)) << c;
      EXPECT_GT (M->Low, 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// DDR3 and DDR4 command, control and clock training.
// ---------------------------------------------------------------------------

class DdrCommandRig : public CommandRig {
protected:
  /// x8 DIMMs with the codes at their reset values (0x40) and trained data timings well above them.
  void ConfigureDdr (UINT32 Type, uint8_t Ranks0, uint8_t Ranks1)
  {
    Data->Outputs.DramType    = Type;
    Data->Outputs.RankMask    = 0;
    Data->Outputs.ChannelMask = 0;
    Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
    const uint8_t  Ranks[2] = { Ranks0, Ranks1 };
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[c];
      Ch.Status   = (Ranks[c] != 0) ? CHANNEL_STATUS_POPULATED : CHANNEL_STATUS_DISABLED;
      Ch.RankMask = Ranks[c];
      Data->Outputs.RankMask |= Ranks[c];
      Data->Outputs.ChannelMask |= (Ranks[c] != 0) ? (uint8_t)(1u << c) : 0;
      for (unsigned d = 0; d < MAX_DIMM; d++) {
        Ch.Dimm[d].Status      = ((Ranks[c] >> (2 * d)) & 3) ? DIMM_STATUS_PRESENT : DIMM_STATUS_ABSENT;
        Ch.Dimm[d].DeviceWidth = 8;
      }
      for (UINT8 r = 0; r < MAX_RANK; r++) {
        T (c).ClockDelay[r] = T (c).ControlDelay[r] = T (c).Lpddr3ControlDelay[r] = 0x40;
        T (c).RoundTripLatency[r] = 50;
        for (UINT8 b = 0; b < MAX_LANE; b++) {
          T (c).WriteStrobeDelay[r][b] = (UINT16)(0xC0 + b);
          T (c).WriteDataDelay[r][b]   = (UINT16)(0xE0 + b);
          T (c).RecvEnableDelay[r][b]  = (UINT16)(0x110 + 2 * b);
        }
        if ((Ranks[c] & (1u << r)) == 0) {
          continue;
        }
        emu::DramRankSpec  S;
        S.Type        = (Type == DRAM_TYPE_DDR4) ? emu::DramType::Ddr4 : emu::DramType::Ddr3;
        S.DeviceWidth = 8;
        S.Devices     = 8;
        H->Dram.Populate (c, r, S);
        H->Engine.SetGeometry (c, r, { 16, 65536, 1024 });
      }
      for (unsigned g = 0; g < 3; g++) {
        T (c).CommandDelay[g][0] = T (c).CommandDelay[g][1] = 0x40;
      }
      McWrite32 (Data, 0x180C + 0x100 * c, 0x8102040);
      McWrite32 (Data, 0x1C18 + 0x100 * c, 0x8102040);
      for (UINT32 Group : { 0x1208u, 0x1408u, 0x1A08u }) {
        McWrite32 (Data, Group + 0x100 * c, 0x40 | (0x40 << 7));
      }
      // The lanes hold the trained delays, each receive window opening in the middle of its preamble.
      for (UINT8 r = 0; r < MAX_RANK; r++) {
        for (UINT8 b = 0; (b < 8) && (Ranks[c] & (1u << r)); b++) {
          UpdateReadRankDelays (Data, c, r, b, 0xFF, 0);
          UpdateWriteRankDelays (Data, c, r, b, 0xFF, 0);
          H->Eye.SetArrival (c, r, b, H->Eye.WindowOpen (c, r, b) - 32);
        }
      }
    }
  }
};

TEST_F (DdrCommandRig, TheClockSweepKeepsTheWidestRunOfPassingCodes)
{
  struct Case {
    const char *What;
    std::function<int (unsigned Code)> Offset;   ///< the first read offset that passes (99: none)
    UINT32 Status;
    unsigned Clock;
  } Cases[] = {
    { "run 0x20-0x30 is narrow", [] (unsigned c) { return (c >= 0x20 && c <= 0x30) ? 1 : 99; }, 0, 0x40 },
    { "run 0x20-0x32", [] (unsigned c) { return (c >= 0x20 && c <= 0x32) ? 1 : 99; }, 0, 0x29 },
    { "an offset jump from 1 to 25 fails the code",
      [] (unsigned c) { return (c >= 0x10 && c <= 0x40) ? ((c == 0x30) ? 25 : 1) : 99; }, 0, 0x1F },
    { "the top run wraps onto the run at 0",
      [] (unsigned c) { return (c <= 0x0A || c >= 0x70) ? 9 : 99; }, 0, 0x7D },
    { "a single code is no window", [] (unsigned c) { return (c == 0x20) ? 1 : 99; }, 6, 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    ConfigureDdr (DRAM_TYPE_DDR3, 0x1, 0x1);
    gSample = [&] (unsigned c, unsigned b) -> uint32_t {
      int  o = (int)((H->Mc.Get32 (0x100 * (c + 2 * b) + 0x7C) >> 6) & 0x3F);
      return (o >= C.Offset (Code (c, 0x180C, 0))) ? 1 : 0;
    };
    ASSERT_EQ (TrainCommandClock (Data), C.Status);
    if (C.Status != 0) {
      continue;
    }
    for (unsigned c = 0; c < 2; c++) {
      EXPECT_EQ (+T (c).ClockDelay[0], C.Clock);
      EXPECT_EQ (Code (c, 0x180C, 0), C.Clock);
      EXPECT_EQ ((H->Mc.Get32 (0x100 * c + 0x7C) >> 6) & 0x3F, 0u);   // the read offset back at 0
    }
  }
}

TEST_F (DdrCommandRig, Ddr4WithTwoReferencesCentresEachChannelsOwn)
{
  ConfigureDdr (DRAM_TYPE_DDR4, 0x1, 0x1);
  // Every code at its centre with room to spare: only the reference limits.
  for (unsigned c = 0; c < 2; c++) {
    emu::CommandEyes  E;
    E.Enabled = true;
    for (double &h : E.GroupHalf) h = 40;
    for (double &h : E.ControlHalf) h = 40;
    H->Eye.SetCommandEyes (c, E);
    H->Eye.SetCommandEye (c, 2 - 3 * (int)c, 24);
  }
  H->Eye.ConnectCommands (H->Dram);
  Data->Inputs.Config.Ddr4Only = 1;     // +0xB5: a reference per channel
  ASSERT_EQ (CenterCommandVref (Data), 0u);
  uint32_t  Gen = H->Mc.Get32 (0x84);
  int  F0 = (int)(Gen & 0x7F), F1 = (int)((Gen >> 7) & 0x7F);
  F0 = (F0 >= 64) ? F0 - 128 : F0;
  F1 = (F1 >= 64) ? F1 - 128 : F1;
  EXPECT_LE (std::fabs (F0 - 2), 1.0);
  EXPECT_LE (std::fabs (F1 - (-1)), 1.0);
  for (unsigned c = 0; c < 2; c++) {
    MARGIN_ENTRY  *M = MarginEntry (GetMarginResults (Data), MarginCommandVref, 0, (UINT8)c, 0);
    EXPECT_LE (std::fabs (M->Low / 10.0 - 24), 2.0) << c;     // the sweep's step is 2
    EXPECT_LE (std::fabs (M->High / 10.0 - 24), 2.0) << c;
  }
}

TEST_F (DdrCommandRig, TheWrappingClockSweepJoinsTheRunAtTheTopToTheRunAtZero)
{
  ConfigureDdr (DRAM_TYPE_DDR3, 0x1, 0x1);
  for (unsigned c = 0; c < 2; c++) {
    SetCommandTiming (Data, (UINT8)c, CmdTimingClock, 0x1, 0x1, -0x40, 1);   // clock code 0
  }
  // Passing clock codes: 0x6C-0x7E and 0-0x08 (the window around 0x7A).
  gFails = [&] (unsigned c) {
    unsigned  Clock = Code (c, 0x180C, 0);
    return !((Clock >= 0x6C) || (Clock <= 0x08));
  };
  const INT8   Low[2]  = { 0, 0 };
  const UINT8  High[2] = { 0x7E, 0x7E };
  ASSERT_EQ (SweepClockGroup (Data, 0, 3, 0x1, 0, Low, High, 6, 1, NULL, 1, 1), 0u);
  for (unsigned c = 0; c < 2; c++) {
    // Runs {0, 6} and {0x6C .. 0x7E} joined: L 0x6C, H 0x7E + 12; the middle 0x7B.
    EXPECT_EQ (+T (c).ClockDelay[0], 0x7Bu) << c;
    MARGIN_ENTRY  *M = MarginEntry (GetMarginResults (Data), 0x0C, 0, (UINT8)c, 0);
    EXPECT_EQ (M->Low, 10u * 0x6C);
    EXPECT_EQ (M->High, 10u * (0x7E + 12));
  }

  // Without the wrap the top run stands alone.
  SetUp ();
  ConfigureDdr (DRAM_TYPE_DDR3, 0x1, 0x1);
  for (unsigned c = 0; c < 2; c++) {
    SetCommandTiming (Data, (UINT8)c, CmdTimingClock, 0x1, 0x1, -0x40, 1);
  }
  gFails = [&] (unsigned c) {
    unsigned  Clock = Code (c, 0x180C, 0);
    return !((Clock >= 0x6C) || (Clock <= 0x08));
  };
  ASSERT_EQ (SweepClockGroup (Data, 0, 3, 0x1, 0, Low, High, 6, 0, NULL, 1, 1), 0u);
  EXPECT_EQ (+T (0).ClockDelay[0], (0x6C + 0x7E) / 2u);
}

TEST_F (DdrCommandRig, NormalisationMovesEveryCodeLeftByTheCommonSlack)
{
  for (bool KeepClock1 : { false, true }) {
    SCOPED_TRACE (KeepClock1);
    SetUp ();
    ConfigureDdr (DRAM_TYPE_DDR3, 0x3, 0x1);
    for (unsigned c = 0; c < 2; c++) {
      for (UINT8 r = 0; r < 2; r++) {
        SetCommandTiming (Data, (UINT8)c, CmdTimingClock, (UINT8)(1u << r), (UINT8)(1u << r), 0x20, 1);   // clocks 0x60
        SetCommandTiming (Data, (UINT8)c, CmdTimingControl, (UINT8)(1u << r), 0, 0x58 + r, 1);
      }
      SetCommandTiming (Data, (UINT8)c, CmdTimingCommandB, 0x3, 1, 0x5C, 1);
      SetCommandTiming (Data, (UINT8)c, CmdTimingCommandA, 0x3, 1, 0x60, 1);
    }
    if (KeepClock1) Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_NO_CLOCK_1;
    // The slack: rank 0's control code 0x58, the smallest code and less than
    // the delays (which moved up with the clocks) and receive enable - 0x80.
    const int  m = 0x58;
    UINT16     Before[2] = { T (0).WriteDataDelay[0][3], T (1).WriteDataDelay[0][3] };
    ASSERT_EQ (NormaliseCommandTiming (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      SCOPED_TRACE (c);
      EXPECT_EQ (+T (c).ControlDelay[0], 0x58 - m);
      EXPECT_EQ (+T (c).ControlDelay[1], (c == 0) ? 0x59 - m : 0x59);
      EXPECT_EQ (+T (c).CommandDelay[1][0], 0x5C - m);
      EXPECT_EQ (+T (c).CommandDelay[2][0], 0x60 - m);
      EXPECT_EQ (+T (c).ClockDelay[0], 0x60 - m);
      bool  Moves = (c == 0) && !KeepClock1;
      EXPECT_EQ (+T (c).ClockDelay[1], Moves ? 0x60 - m : 0x60);
      EXPECT_EQ (+T (c).WriteDataDelay[0][3], Before[c] - m);
      EXPECT_EQ (Code (c, 0x1C18, 0), 0u);
      EXPECT_EQ (Code (c, 0x180C, 0), (unsigned)(0x60 - m));
    }
  }
}

TEST_F (DdrCommandRig, TheLowestOfEveryCodeThatMovesBoundsTheNormalisation)
{
  // All codes at 0x60 but one, which sits at 0x30: the shift is 0x30 and
  // that code lands on 0, whichever it is (a clock code pushed further
  // would wrap round to the top of its field).
  enum Which { Clock1, Control0, Lpddr3Image1, Group3, Group2, Group1, Group2Second, Group1Second };
  struct Case { Which What; UINT32 Type; } Cases[] = {
    { Clock1, DRAM_TYPE_DDR3 }, { Control0, DRAM_TYPE_DDR3 }, { Lpddr3Image1, DRAM_TYPE_DDR4 },
    { Group3, DRAM_TYPE_DDR3 }, { Group2, DRAM_TYPE_DDR4 }, { Group1, DRAM_TYPE_DDR3 },
    { Group2Second, DRAM_TYPE_LPDDR3 }, { Group1Second, DRAM_TYPE_LPDDR3 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    ConfigureDdr (C.Type, 0x3, 0);
    CHANNEL_TRAINING  &Tc = T (0);
    for (UINT8 r = 0; r < MAX_RANK; r++) {
      Tc.ClockDelay[r] = Tc.ControlDelay[r] = Tc.Lpddr3ControlDelay[r] = 0x60;
    }
    for (unsigned g = 0; g < 3; g++) {
      Tc.CommandDelay[g][0] = Tc.CommandDelay[g][1] = 0x60;
    }
    switch (C.What) {
      case Clock1:       Tc.ClockDelay[1] = 0x30; break;
      case Control0:     Tc.ControlDelay[0] = 0x30; break;
      case Lpddr3Image1: Tc.Lpddr3ControlDelay[1] = 0x30; break;
      case Group3:       Tc.CommandDelay[0][0] = 0x30; break;
      case Group2:       Tc.CommandDelay[1][0] = 0x30; break;
      case Group1:       Tc.CommandDelay[2][0] = 0x30; break;
      case Group2Second: Tc.CommandDelay[1][1] = 0x30; break;
      case Group1Second: Tc.CommandDelay[2][1] = 0x30; break;
    }
    UINT16  Low = 0, High = 0;
    GetRankTimingRange (Data, 0, 0x3, &Low, &High);
    EXPECT_EQ (Low, 0x30u);
    EXPECT_EQ (High, 0x11Eu);                        // the receive enable of byte 7
    UINT16  ReceiveBefore = Tc.RecvEnableDelay[0][0];
    ASSERT_EQ (NormaliseCommandTiming (Data), 0u);
    if (C.Type != DRAM_TYPE_LPDDR3) {
      EXPECT_EQ (+Tc.ClockDelay[0], 0x30u);
      EXPECT_EQ (+Tc.ClockDelay[1], (C.What == Clock1) ? 0u : 0x30u);
      EXPECT_EQ (Tc.RecvEnableDelay[0][0], ReceiveBefore - 0x30);
    }
    EXPECT_EQ (+Tc.ControlDelay[0], (C.What == Control0) ? 0u : 0x30u);
    EXPECT_EQ (+Tc.CommandDelay[1][0], (C.What == Group2) ? 0u : 0x30u);
  }

  // Only the selected ranks' own codes count, and neither output is needed.
  SetUp ();
  ConfigureDdr (DRAM_TYPE_DDR3, 0x3, 0);
  T (0).ClockDelay[1] = 0x10;
  T (0).ControlDelay[0] = 0x20;
  UINT16  Low = 0, High = 0;
  GetRankTimingRange (Data, 0, 0x1, &Low, NULL);
  EXPECT_EQ (Low, 0x20u);
  GetRankTimingRange (Data, 0, 0x2, NULL, &High);
  EXPECT_EQ (High, 0x11Eu);
  GetRankTimingRange (Data, 0, 0x2, &Low, NULL);
  EXPECT_EQ (Low, 0x10u);

  // Ranks a channel does not have count nowhere, whatever their records hold:
  // channel 1 holds rank 0 alone.
  SetUp ();
  ConfigureDdr (DRAM_TYPE_DDR4, 0x3, 0x1);
  for (UINT8 r = 1; r < MAX_RANK; r++) {
    T (1).ClockDelay[r] = T (1).ControlDelay[r] = T (1).Lpddr3ControlDelay[r] = 0x05;
    for (UINT8 b = 0; b < MAX_LANE; b++) {
      T (1).WriteStrobeDelay[r][b] = 0x02;
      T (1).RecvEnableDelay[r][b]  = 0x1F8;
    }
  }
  GetRankTimingRange (Data, 1, 0xF, &Low, &High);
  EXPECT_EQ (Low, 0x40u);
  EXPECT_EQ (High, 0x11Eu);
}

TEST_F (DdrCommandRig, NoSlackWithAReceiveEnableBelow0x80)
{
  ConfigureDdr (DRAM_TYPE_DDR3, 0x1, 0);
  T (0).RecvEnableDelay[0][5] = 0x7F;
  ASSERT_EQ (NormaliseCommandTiming (Data), 0u);
  EXPECT_EQ (+T (0).ControlDelay[0], 0x40);
  EXPECT_EQ (+T (0).ClockDelay[0], 0x40);
}

TEST_F (DdrCommandRig, TheCommandRateGoesToTheChannelConfigAndTheRoundTrip)
{
  struct Case { UINT16 NMode; UINT8 OneN; uint32_t Bits; int Change; } Cases[] = {
    { 2, 0, 1u << 2, -2 }, { 1, 0, 0, -4 }, { 1, 5, (3u << 2) | (5u << 4), -4 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.NMode * 10 + C.OneN);
    SetUp ();
    ConfigureDdr (DRAM_TYPE_DDR3, 0x3, 0x1);
    Data->Outputs.DataRate = 1600;
    Data->Inputs.Config.OneNCommandMode = C.OneN;
    for (unsigned c = 0; c < 2; c++) SelectedTiming (Data, (UINT8)c)->NMode = C.NMode;
    ASSERT_EQ (ApplyCommandRate (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      EXPECT_EQ (H->Mc.Get32 (0x401C + 0x400 * c) & 0x7C, C.Bits);
      EXPECT_EQ ((H->Mc.Get32 (0x4008 + 0x400 * c) >> 4) & 0xF, (uint32_t)(C.NMode + 4));
      EXPECT_EQ (+T (c).RoundTripLatency[0], 50 + C.Change);
      EXPECT_EQ (H->Mc.Get32 (0x4020 + 0x400 * c) & 0x7F, (uint32_t)(50 + C.Change));
    }
    EXPECT_EQ (+T (1).RoundTripLatency[1], 50);      // not present
  }

  // A round trip shorter than the change stops at 0 instead of wrapping to
  // the top of its 7-bit field.
  SetUp ();
  ConfigureDdr (DRAM_TYPE_DDR3, 0x1, 0);
  T (0).RoundTripLatency[0] = 3;
  ASSERT_EQ (ApplyCommandRate (Data), 0u);
  EXPECT_EQ (+T (0).RoundTripLatency[0], 0);
  EXPECT_EQ (H->Mc.Get32 (0x4020) & 0x7F, 0u);
}

TEST_F (DdrCommandRig, LateCommandTrainingCentresClockCommandsAndControlOnTheHiddenEyes)
{
  // Channel 0: a two-rank DIMM; channel 1: one rank.  The clock windows are
  // the narrow ones, so the common clock of a channel lands in the middle of
  // its ranks' clock windows; command and control codes then sit at the
  // clock plus their hidden centres (groups 2 and 3 move together here).
  struct Eyes { double Clock[2], Control[2], Group1, Group23; };
  const Eyes  Hidden[2] = { { { 0x30, 0x34 }, { 3, -2 }, 5, -6 }, { { 0x4C, 0 }, { -4, 0 }, -3, 7 } };
  for (UINT32 Type : { (UINT32)DRAM_TYPE_DDR3, (UINT32)DRAM_TYPE_DDR4 }) {
    SCOPED_TRACE (Type);
    SetUp ();
    ConfigureDdr (Type, 0x3, 0x1);
    for (unsigned c = 0; c < 2; c++) {
      emu::CommandEyes  E;
      E.Enabled = true;
      E.Group[1] = Hidden[c].Group1;
      E.Group[2] = E.Group[3] = Hidden[c].Group23;
      for (double &h : E.GroupHalf) h = 30;
      for (unsigned r = 0; r < 2; r++) {
        E.Clock[r]       = Hidden[c].Clock[r];
        E.ClockHalf[r]   = 12;
        E.Control[r]     = Hidden[c].Control[r];
        E.ControlHalf[r] = 30;
      }
      H->Eye.SetCommandEyes (c, E);
    }
    H->Eye.ConnectCommands (H->Dram);
    ASSERT_EQ (TrainLateCommandTiming (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      SCOPED_TRACE (c);
      unsigned  Ranks = (c == 0) ? 2 : 1;
      // The ranks' clock windows overlap in [max - 12, min + 12].
      double  Lo = -1e9, Hi = 1e9;
      for (unsigned r = 0; r < Ranks; r++) {
        Lo = std::max (Lo, Hidden[c].Clock[r] - 12);
        Hi = std::min (Hi, Hidden[c].Clock[r] + 12);
      }
      int  Clock = (int)Code (c, 0x180C, 0);
      EXPECT_LE (std::fabs (Clock - (Lo + Hi) / 2), 4.0);              // the sweep's step
      for (unsigned r = 0; r < Ranks; r++) {
        EXPECT_EQ (Code (c, 0x180C, r), (unsigned)Clock) << r;
        EXPECT_EQ (+T (c).ClockDelay[r], Clock) << r;
        EXPECT_LE (std::fabs ((int)Code (c, 0x1C18, r) - Clock - Hidden[c].Control[r]), 1.0) << r;
        EXPECT_EQ (+T (c).ControlDelay[r], Code (c, 0x1C18, r)) << r;
      }
      EXPECT_LE (std::fabs ((int)Code (c, 0x1408, 0) - Clock - Hidden[c].Group1), 1.0);
      EXPECT_LE (std::fabs ((int)Code (c, 0x1A08, 0) - Clock - Hidden[c].Group23), 1.0);
      EXPECT_EQ (Code (c, 0x1208, 0), Code (c, 0x1A08, 0));
      for (unsigned r = 0; r < Ranks; r++) {
        EXPECT_LT (H->Eye.CommandExcess (c, r, -1, false), 0.0) << r;
      }
    }
  }
}

TEST_F (DdrCommandRig, Ddr4CommandDriveAndSlewEndAtEachChannelsHiddenOptimumAndTheCommandsAreCentredAgain)
{
  // Desktop DDR4, one rank a channel; the channels' command eyes peak at
  // different drive (or slew) codes, so the shared target lands between
  // them and the channel offsets carry each channel to its own code.
  // Optima are given as the targets whose compensation codes they are.
  struct Case {
    const char *What;
    UINT32 (EFIAPI *Step)(MEMORY_INIT_DATA *);
    bool Drive;              ///< drive and drive mode (B), else slew (A)
    int Optimum[2];          ///< drive targets, or slew cell counts as the parameter gives them
    int Mode[2];             ///< drive mode optima (B)
  } Cases[] = {
    { "drive B", OptimiseCommandDriveB, true, { 1, 4 }, { 1, 2 } },
    { "slew A", OptimiseCommandDriveA, false, { 2, 4 }, { 0, 0 } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    std::unique_ptr<emu::DdrIoCompensation>  Comp;
    SetUp ();
    Comp = std::make_unique<emu::DdrIoCompensation> (H->Mc);
    Data->Inputs.NotLowPower = 1;
    Data->Outputs.DataRate   = 2400;
    ConfigureDdr (DRAM_TYPE_DDR4, 0x1, 0x1);
    // The code a target gives, from the compensation engine (the targets go back to 0 after).
    auto  CodeAt = [&] (int Target) {
      if (C.Drive) {
        H->Mc.Write (0x3A14, 4, ((uint32_t)Target & 0xF) << 20);
      } else {
        H->Mc.Write (0x3A18, 4, (uint32_t)EncodeSlewDelay (Data, (UINT8)Target) << 5);
      }
      H->Mc.Write (0x5F08, 4, 1u << 8);
      uint32_t  Codes = H->Mc.Get32 (0x3A08);
      H->Mc.Write (0x3A14, 4, 0);
      H->Mc.Write (0x3A18, 4, 0);
      H->Mc.Write (0x5F08, 4, 1u << 8);
      return (int)(C.Drive ? (Codes >> 12) & 0x3F : Codes & 0x3F);
    };
    const double  Group1 = 5, Group23 = -6, Control = 3;
    for (unsigned c = 0; c < 2; c++) {
      emu::CommandEyes  E;
      E.Enabled  = true;
      E.Group[1] = Group1;
      E.Group[2] = E.Group[3] = Group23;
      E.Control[0] = Control;
      for (double &h : E.GroupHalf) h = 24;
      for (double &h : E.ControlHalf) h = 24;
      emu::ElectricalFactor  &F = C.Drive ? E.Drive : E.Slew;
      F.Enabled = true;
      F.Optimum = CodeAt (C.Optimum[c]);
      F.Slope   = C.Drive ? 0.12 : 0.07;
      E.DriveMode = { C.Drive, (double)C.Mode[c], 0.3 };
      H->Eye.SetCommandEyes (c, E);
      H->Eye.SetCommandEye (c, 3, 40);
    }
    H->Eye.ConnectCommands (H->Dram);
    int  Lo[2], Hi[2];
    for (unsigned c = 0; c < 2; c++) {
      Lo[c] = CodeAt (C.Optimum[c] - 1);
      Hi[c] = CodeAt (C.Optimum[c] + 1);
    }
    ASSERT_EQ (C.Step (Data), 0u);

    // The shared target and each channel's offset: the channel's code within one target step of its optimum.
    uint32_t  Codes = H->Mc.Get32 (0x3A08);
    for (unsigned c = 0; c < 2; c++) {
      SCOPED_TRACE (c);
      uint32_t  Offsets = H->Mc.Get32 (0x1404 + 0x100 * c);
      EXPECT_EQ (H->Mc.Get32 (0x1A04 + 0x100 * c) & 0x1FFFF, Offsets & 0x1FFFF);
      int  Own;
      if (C.Drive) {
        int  Off = (int)((Offsets >> 9) & 0xF);
        Own = (int)((Codes >> 12) & 0x3F) + ((Off >= 8) ? Off - 16 : Off);
        EXPECT_EQ ((Offsets >> 13) & 0xF, (Offsets >> 9) & 0xF);
        unsigned  Mode = (H->Mc.Get32 (0x140C + 0x100 * c) >> 13) & 3;
        EXPECT_LE (std::abs ((int)Mode - C.Mode[c]), 1);
        EXPECT_EQ ((H->Mc.Get32 (0x1A0C + 0x100 * c) >> 13) & 3, Mode);
      } else {
        int  Off = (int)(Offsets & 0x1F);
        Own = (int)(Codes & 0x3F) + ((Off >= 16) ? Off - 32 : Off);
      }
      EXPECT_GE (Own, std::min (Lo[c], Hi[c]));
      EXPECT_LE (Own, std::max (Lo[c], Hi[c]));
      // Centred again on the eyes at the new drive.
      int  Clock = (int)Code (c, 0x180C, 0);
      EXPECT_LE (std::fabs ((int)Code (c, 0x1408, 0) - Clock - Group1), 1.0);
      EXPECT_LE (std::fabs ((int)Code (c, 0x1A08, 0) - Clock - Group23), 1.0);
      EXPECT_LT (H->Eye.CommandExcess (c, 0, -1, false), 0.0);
    }
    // The targets are kept: the cached images are the registers.
    EXPECT_EQ (MRC_STATUS (Data)->CompTargetsA, H->Mc.Get32 (0x3A14));
    EXPECT_EQ (MRC_STATUS (Data)->CompTargetsB, H->Mc.Get32 (0x3A18));
    H->Eye.SetCommandEyes (0, emu::CommandEyes{});
    H->Eye.SetCommandEyes (1, emu::CommandEyes{});
    Comp.reset ();
  }
}

}  // namespace

