/** @file
  The margin engines and the data-centring steps from the module's code on
  a host call table whose MCHBAR window is the controller model with its
  test engine, DRAM devices and hidden data eyes.  Engine cases run against
  a scripted eye (pass, fail and error counts chosen per position); the
  steps run against the eye model, whose hidden centres, half-widths,
  skews and shapes give every expected value.
**/
#include "../MemoryInit.h"
#include "ControllerWindow.h"

#include <Devices/Dram.h>
#include <Devices/EyeModel.h>
#include <Devices/McTestEngine.h>
#include <Guid/MemoryInitHobs.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The models are built in declaration order and each later one takes references to earlier ones:
// Dram needs Mc, Engine needs Mc and Dram, Eye needs Mc and Engine. Moving a member up would hand
// its constructor an object that does not exist yet; destruction runs the other way round.
struct Host {
  emu::HostBridgeWindows   Bridge;
  emu::McRegisters         Mc{ Bridge, emu::HostBridgeCapabilities::Desktop () };
  emu::Dram                Dram{ Mc };
  emu::McTestEngine        Engine{ Mc, Dram };
  emu::EyeModel            Eye{ Mc, Engine };
};

// The call-table hooks are plain functions with no context argument, so a hook that must reach the
// models does it through this pointer. SetUp points it at the fresh Host and TearDown clears it.
Host  *gHost;

VOID   EFIAPI Checkpoint (VOID *, UINT16) {}
// Answers a voltage query with the default the caller passed in, so the code under test goes on
// with its own value.
UINT32 EFIAPI VoltageQuery (UINT32, UINT32 Default) { return Default; }
// Grants a voltage request in full by returning the requested value.
UINT32 EFIAPI VoltageRequest (UINT32, UINT32, UINT32 Mv) { return Mv; }
// Hands the reset level to the DRAM model; the first argument is not used. It needs gHost set, so
// it may run only between SetUp and TearDown.
VOID   EFIAPI DramReset (UINT32, UINT32 Level) { gHost->Dram.SetResetLevel (Level); }

/// An eye that answers from a script: the error count of each lane at the
/// offset that one margin parameter's field of the lane's 0x7C holds.
class ScriptedEye : public emu::TestEngineEye {
public:
  // Keeps a reference to the registers, so the Host that owns them must outlive the script's use.
  explicit ScriptedEye (emu::McRegisters &Mc) : mMc (Mc) {}
  // Error count for a lane at a signed position. Left empty, it stands for an eye without errors.
  std::function<uint32_t (unsigned Channel, unsigned Byte, int Position)>  Counts;
  unsigned  Shift = 12;            ///< the 6-bit field read (write timing)
  std::vector<int>  Positions;     ///< lane (0, 0)'s positions, in the order tested

  // Turns the offset programmed in each of the eight data lanes into an error count from the
  // script and gives that same count to the lane's eight bits. Rank and direction are ignored, and
  // the ninth row of the array is left as it was.
  void BitErrors (unsigned Channel, unsigned Rank, bool Written, uint32_t C[9][8]) override
  {
    for (unsigned Byte = 0; Byte < 8; Byte++) {
      // Lane blocks are 0x100 apart with the two channels interleaved, so channel 1 byte 3 is read
      // at 0x100 * 7 + 0x7C = 0x77C.
      int  v = (int)((mMc.Get32 (0x100 * (Channel + 2 * Byte) + 0x7C) >> Shift) & 0x3F);
      // The field is six-bit two's complement: 0x3F becomes -1, 0x20 becomes -32 and 0x1F stays
      // 31.
      v = (v >= 32) ? v - 64 : v;
      // One lane is enough to follow the order of a sweep; recording more would mix the lanes'
      // positions in one list.
      if (Channel == 0 && Byte == 0) {
        Positions.push_back (v);
      }
      uint32_t  n = Counts ? Counts (Channel, Byte, v) : 0;
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        // Keeps the larger count, so a call does not wipe out errors already in the array.
        C[Byte][Bit] = std::max (C[Byte][Bit], n);
      }
    }
  }

private:
  emu::McRegisters  &mMc;
};

// Base fixture: SetUp builds the models and a zeroed record, Configure then populates the channels
// and seeds the delays, and Script may replace the eye model afterwards. Tests that loop over
// cases call SetUp again for each one, so the three steps have to be repeated in that order.
class MarginRig : public ::testing::Test {
protected:
  // Replaces the Host as well as the record when a test calls it again. A script from the previous
  // round still refers to the old registers and is not attached to the new engine, so Script must
  // be called anew.
  void SetUp () override
  {
    // Starts the virtual clock afresh, so that time spent in an earlier case does not carry over.
    fw::VirtualClock::Instance ().Reset ();
    H     = std::make_unique<Host> ();
    gHost = H.get ();
    H->Eye.SetDram (&H->Dram);
    Record = std::make_unique<MEMORY_INIT_DATA> ();
    Data   = Record.get ();
    // Clears the record, Status and Calls, the last two of which have no initialisers of their
    // own. Everything assigned below must come after it or it would be lost.
    memtest::InitHostRecord (Data, &Status, &Calls, memtest::kMchBar);
    Data->Inputs.HpetBase  = 0xFED00000;
    Data->Inputs.CpuFamily = 0x906E0;
    auto  &P = Calls.Platform;
    memtest::ReachController (&Calls, H->Mc);
    P.ReportCheckpoint = Checkpoint;
    P.ReturnSecond = VoltageQuery; P.ReturnThird = VoltageRequest; P.SetDramReset = DramReset;
    Data->Inputs.Ddr3IoOption = Data->Inputs.Ddr4IoOption = 1;
    Data->Outputs.UnitIntervalPs = 417;
    Data->Outputs.LaneCount      = 8;
    Data->Outputs.DataRate       = 2133;
    // The record stores addresses in 32 bits, so the cast keeps the whole pointer only on a build
    // with 32-bit pointers.
    Status.MarginLimits = (UINT32)(uintptr_t)mMarginLimits;
  }

  // Runs before the fixture's members are destroyed, so the hook pointer does not outlast the
  // Host.
  void TearDown () override { gHost = nullptr; }

  /// Channels with the given rank masks (0: absent), x8 devices, seeds as the DDR I/O start leaves them.
  void Configure (UINT32 DramType, uint8_t Ranks0, uint8_t Ranks1)
  {
    Data->Outputs.DramType    = DramType;
    // The masks are built up by OR below and Configure can run twice in one test, so ranks of the
    // earlier set-up have to go first.
    Data->Outputs.RankMask    = 0;
    Data->Outputs.ChannelMask = 0;
    Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
    const uint8_t  Ranks[2] = { Ranks0, Ranks1 };
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[c];
      Ch.Status   = (Ranks[c] != 0) ? CHANNEL_STATUS_POPULATED : CHANNEL_STATUS_DISABLED;
      Ch.RankMask = Ranks[c];
      Data->Outputs.RankMask |= Ranks[c];
      // Gathers the channels' masks: with ranks 0x1 and 0x5 the record's rank mask becomes 0x5 and
      // its channel mask 0x3. A rank in the record's mask may therefore be missing on one of the
      // channels.
      Data->Outputs.ChannelMask |= (Ranks[c] != 0) ? (uint8_t)(1u << c) : 0;
      for (unsigned d = 0; d < MAX_DIMM; d++) {
        // DIMM d owns rank bits 2d and 2d + 1. Mask 0x5 thus means two DIMMs with one rank each,
        // while 0x3 means one DIMM with two ranks.
        Ch.Dimm[d].Status = ((Ranks[c] >> (2 * d)) & 3) ? DIMM_STATUS_PRESENT : DIMM_STATUS_ABSENT;
      }
      for (unsigned r = 0; r < MAX_RANK; r++) {
        for (unsigned b = 0; b < MAX_LANE; b++) {
          // The seeds the expected values build on: write data lies 0x20 codes after the write
          // strobe, and the read strobe sits in the middle of its six-bit range. They are stored
          // for absent ranks and lanes too.
          Ch.Training.WriteStrobeDelay[r][b] = 0x40;
          Ch.Training.WriteDataDelay[r][b]   = 0x60;
          Ch.Training.ReadStrobeDelay[r][b][0] = Ch.Training.ReadStrobeDelay[r][b][1] = 0x20;
        }
        // The DRAM and engine models get a rank only if the mask has it, unlike the seeds above.
        if ((Ranks[c] & (1u << r)) != 0) {
          emu::DramRankSpec  S;
          S.Type = (DramType == DRAM_TYPE_DDR4) ? emu::DramType::Ddr4 : ((DramType == DRAM_TYPE_DDR3) ? emu::DramType::Ddr3 : emu::DramType::Lpddr3);
          S.DeviceWidth = 8;
          S.Devices     = 8;
          H->Dram.Populate (c, r, S);
          H->Engine.SetGeometry (c, r, { 16, 65536, 1024 });
        }
      }
    }
    // The per-bit codes start in the middle (8), as the DDR I/O start leaves them.
    for (UINT32 r = 0; r < MAX_RANK; r++) {
      // In a lane's block 0x10, 0x30 and 0x50 hold the read deskew, write deskew and read
      // reference codes, one word a rank and four bits a data bit. Eight codes of 8 therefore make
      // 0x88888888.
      for (UINT32 Offset : { 0x10u, 0x30u, 0x50u }) {
        McWrite32 (Data, 0x3600 + Offset + 4 * r, 0x88888888);
      }
      for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
        for (UINT8 b = 0; b < MAX_LANE; b++) {
          for (UINT8 i = 0; i < 8; i++) {
            // The record must agree with the words just written, since the tests compare the two.
            T (c).ReadDeskew[r][b][i].Code = T (c).WriteDeskew[r][b][i].Code = T (c).ReadVrefBits[r][b][i].Code = 8;
          }
        }
      }
    }
    // Every rank's lanes hold the seeds, and DDR4 ranks start at VrefDQ offset 0.
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      // A separate pass, because the update calls are given no delay values and the record must
      // already hold the seeds when they run.
      for (UINT8 r = 0; r < MAX_RANK; r++) {
        if ((Ranks[c] & (1u << r)) == 0) {
          continue;
        }
        for (UINT8 b = 0; b < MAX_LANE; b++) {
          UpdateWriteRankDelays (Data, c, r, b, 0xFF, 0);
          UpdateReadRankDelays (Data, c, r, b, 0xFF, 0);
        }
        if (DramType == DRAM_TYPE_DDR4) {
          SetDramVrefDq (Data, c, r, 0, TRUE);
        }
      }
    }
  }

  CHANNEL_TRAINING &T (unsigned c) { return Data->Outputs.Controller.Channel[c].Training; }
  // Returns a reference into the live results table, so a test can both seed a search's estimates
  // and read its outcome here. The argument order is rank, channel, byte, whereas Lane takes the
  // channel first.
  MARGIN_ENTRY &Entry (UINT8 Parameter, unsigned r, unsigned c, unsigned b) { return *MarginEntry (GetMarginResults (Data), Parameter, (UINT8)r, (UINT8)c, (UINT8)b); }
  // Reads a register of one lane: channel 1 byte 1 starts at 0x100 * (1 + 2) = 0x300.
  uint32_t Lane (unsigned c, unsigned b, uint32_t Offset) { return H->Mc.Get32 (0x100 * (c + 2 * b) + Offset); }

  /// The test the searches run: rank 0 of the channels asked.
  void SelectRankZero (uint8_t Channels)
  {
    // The test is set up for the channel mask first and the ranks are chosen afterwards, channel
    // by channel. Cases that call SearchMarginEdges directly need this beforehand; those that call
    // a complete sweep or centring step do not use it.
    SetupBasicTest (Data, Channels, 10, 0, FALSE, FALSE, 8);
    for (UINT8 c = 0; c < 2; c++) {
      if (Channels & (1u << c)) SelectTestRanks (Data, c, 1, 0);
    }
  }

  /// A scripted eye in place of the model for the engine cases.
  ScriptedEye &Script ()
  {
    // Each call frees the previous script, so references returned earlier die with it; the engine
    // is given the new one at once and never runs on the freed one.
    mScript = std::make_unique<ScriptedEye> (H->Mc);
    H->Engine.SetEye (mScript.get ());
    return *mScript;
  }

  // The first two numbers of an entry feed the deskew threshold checked further down, (200 + 300)
  // / 2 = 250. Array entries without an initialiser here are zero.
  MARGIN_LIMIT                       mMarginLimits[MARGIN_LIMIT_COUNT] = {
    { MarginReadTiming, { 200, 300, 100 } }, { MarginWriteTiming, { 200, 300, 100 } },
  };
  // Declared before mScript, so the script, which refers to this Host's registers, is destroyed
  // first.
  std::unique_ptr<Host>              H;
  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
  std::unique_ptr<ScriptedEye>       mScript;
};

// ---------------------------------------------------------------------------
// Combining results.
// ---------------------------------------------------------------------------

TEST_F (MarginRig, RankCombinationTakesTheSmallerSideAndScalesTwoPointParameters)
{
  Configure (DRAM_TYPE_DDR4, 0x3, 0x3);
  MARGIN_RESULTS  *R = GetMarginResults (Data);
  Entry (0x10, 0, 0, 2) = { 30, 40 };
  Entry (0x10, 1, 0, 2) = { 20, 50 };
  // Folds ranks 0 and 1 of channel 0 into rank 0's entry for the byte, overwriting it; rank 1's
  // entry is input only as far as this test goes.
  ASSERT_EQ (CombineRankMarginsPerByte (Data, R, 0x10, 0, 0x3), 0u);
  EXPECT_EQ (Entry (0x10, 0, 0, 2).Low, 14u);          // min {20, 40} x 7 / 10
  EXPECT_EQ (Entry (0x10, 0, 0, 2).High, 28u);
  ASSERT_EQ (ScaleTwoPointMargins (Data, R, 0x10, 0), 0u);
  // The scaling is by 3 / 2: 14 becomes 21 and 28 becomes 42.
  EXPECT_EQ (Entry (0x10, 0, 0, 2).Low, 21u);
  EXPECT_EQ (Entry (0x10, 0, 0, 2).High, 42u);

  // Parameters 3 and 7 are not combined and nothing moves.
  Entry (MarginWriteStrobeOffset, 0, 0, 0) = { 70, 80 };
  for (UINT8 Parameter : { 3, 7 }) {
    EXPECT_EQ (CombineRankMarginsPerByte (Data, R, Parameter, 0, 0x3), 2u) << +Parameter;
    EXPECT_EQ (CombineChannelMargins (Data, R, Parameter, 0x3, 0), 2u) << +Parameter;
  }
  EXPECT_EQ (Entry (MarginWriteStrobeOffset, 0, 0, 0).Low, 70u);

  // The channel form folds every byte of every rank into byte 0.
  for (unsigned b = 0; b < 8; b++) {
    Entry (MarginWriteTiming, 0, 1, b) = { 100u + b, 90u };
    Entry (MarginWriteTiming, 1, 1, b) = { 100u, 95u - b };
  }
  // Channel 1's smallest low is 100, and its smallest high is rank 1 byte 7 with 95 - 7 = 88,
  // below rank 0's 90. This parameter gets no factor of 7 / 10.
  ASSERT_EQ (CombineChannelMargins (Data, R, MarginWriteTiming, 0x3, 0), 0u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 1, 0).Low, 100u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 1, 0).High, 88u);
}

// Margins are kept relative to the rank's reference in tenths of a step, so a device whose own
// reference lies n steps higher has 10n more room below and 10n less above.
TEST_F (MarginRig, PerDramReferencesMoveTheirBytesMarginsAndTheRankTakesTheirAverage)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  MARGIN_RESULTS  *R = GetMarginResults (Data);
  UINT8  Rank = Ddr4VrefCodeToOffset (13) == 0 ? 13 : 0;   // offset 0
  // Configure has already stored offset 0 for this rank, and the low seven bits of slot 6 hold its
  // code. The moves below count from this starting point.
  ASSERT_EQ (GetModeRegisterSlot (Data, 0, 0, 6) & 0x7F, Rank);
  // Device 1 three steps up, device 2 eight down.
  SetModeRegisterSlot (Data, 0, 0, MR_SLOT_VREF_FIRST + 1, Ddr4VrefOffsetToCode (3));
  SetModeRegisterSlot (Data, 0, 0, MR_SLOT_VREF_FIRST + 2, Ddr4VrefOffsetToCode (-8));
  Entry (MarginWriteVref, 0, 0, 1) = { 50, 20 };
  Entry (MarginWriteVref, 0, 0, 2) = { 50, 60 };
  // Device 1 at +3 goes from 50 / 20 to 80 / -10, and device 2 at -8 from 50 / 60 to -30 / 140.
  // Negative results are held at 0, because the entries are unsigned.
  ASSERT_EQ (AdjustMarginsForPerDramVref (Data, R, MarginWriteVref, 0x1), 0u);
  EXPECT_EQ (Entry (MarginWriteVref, 0, 0, 1).Low, 80u);
  EXPECT_EQ (Entry (MarginWriteVref, 0, 0, 1).High, 0u);    // 20 - 30: not below 0
  EXPECT_EQ (Entry (MarginWriteVref, 0, 0, 2).Low, 0u);
  EXPECT_EQ (Entry (MarginWriteVref, 0, 0, 2).High, 140u);

  // (3 - 8) / 8 = 0 (truncating): the rank stays at offset 0, its other MR6 bits kept.
  SetModeRegisterSlot (Data, 0, 0, 6, (UINT16)(0x1C00 | GetModeRegisterSlot (Data, 0, 0, 6)));
  SetRankVrefFromPerDramAverage (Data, 0x1);
  EXPECT_EQ (Ddr4VrefCodeToOffset ((UINT8)GetModeRegisterSlot (Data, 0, 0, 6)), 0);
  // The upper bits of the slot are compared separately, since the averaging may replace just the
  // seven-bit code.
  EXPECT_EQ (GetModeRegisterSlot (Data, 0, 0, 6) & 0xFF80, 0x1C00);
}

TEST_F (MarginRig, MinimumEyeWidthByProfileTypeAndRate)
{
  // Width is the expected minimum. The first three rows share type and rate and vary profile and
  // mode; the last two show the width of 8 for a lower rate and for another DRAM type.
  struct Case { UINT8 Profile, Mode; UINT32 Type, Rate, Width; } Cases[] = {
    { 2, 1, DRAM_TYPE_DDR4, 2400, 1 }, { 2, 0, DRAM_TYPE_DDR4, 2400, 4 }, { 0, 1, DRAM_TYPE_DDR4, 2400, 4 },
    { 0, 0, DRAM_TYPE_DDR4, 2133, 8 }, { 0, 0, DRAM_TYPE_LPDDR3, 2400, 8 },
  };
  // No Configure is needed here: the inputs that matter are written straight into the record for
  // each row.
  for (const auto &C : Cases) {
    Data->Inputs.Config.MemoryProfile = C.Profile;
    Data->Outputs.DramType = C.Type;
    Data->Outputs.DataRate = C.Rate;
    EXPECT_EQ (MinimumEyeWidth (Data, C.Mode), C.Width) << +C.Profile << "/" << +C.Mode << "/" << C.Rate;
  }
}

// ---------------------------------------------------------------------------
// The byte sweep on scripted windows.
// ---------------------------------------------------------------------------

TEST_F (MarginRig, TheSweepCentresOnTheWidestWindowAndKeepsTheLowerOfEqualOnes)
{
  // Centre is the expected move from the seed 0x60; Low and High are the distances to the window's
  // ends in tenths. For [1, 4] the centre is 5 / 2 = 2, which leaves 1 step below (10) and 2 above
  // (20). An empty Pass list stands for the eye that fails at -31 alone.
  struct Case { const char *What; std::vector<int> Pass; int Centre; UINT32 Low, High; } Cases[] = {
    // Pass at -2, 1..4, 6, 7: [1, 4]; the single point and [6, 7] do not replace it.
    { "widest of three", { -2, 1, 2, 3, 4, 6, 7 }, 2, 10, 20 },
    { "equal windows keep the lower", { -5, -4, -3, 3, 4, 5 }, -4, 10, 10 },
    // Fails at the first point only: L = S = the second point.
    { "first point fails", {}, 0, 300, 310 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (DRAM_TYPE_DDR4, 0x1, 0);
    auto  &S = Script ();
    bool  Everywhere = C.Pass.empty ();
    std::vector<int>  Pass = C.Pass;
    S.Counts = [=] (unsigned, unsigned, int v) -> uint32_t {
      if (Everywhere) {
        // The window is then -30 to 31, whose middle truncates to 0: 30 steps below (300) and 31
        // above (310).
        return (v == -31) ? 5 : 0;
      }
      return std::find (Pass.begin (), Pass.end (), v) != Pass.end () ? 0 : 5;
    };
    ASSERT_EQ (SweepAndCenterBytes (Data, 0x1, MarginWriteTiming, 1, 10, 0, 1), 0u);
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (+T (0).WriteDataDelay[0][b], 0x60 + C.Centre) << b;
      // The low nine bits of 0x20 are rank 0's write data delay; record and register have to agree
      // after the step.
      EXPECT_EQ (Lane (0, b, 0x20) & 0x1FF, (uint32_t)(0x60 + C.Centre)) << b;
      EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, b).Low, C.Low) << b;
      EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, b).High, C.High) << b;
      EXPECT_EQ (Lane (0, b, 0x30) , 0x88888888u) << b;            // per-bit codes reset
    }
    EXPECT_EQ ((Lane (0, 0, 0x7C) >> 12) & 0x3F, 0u);                 // the offset returns to 0
  }
}

// The sweep's base is the write strobe plus 0x20, here 0x208, which does not fit the nine-bit
// field. It has to be lowered to 0x1FF - 31 = 0x1E0 so that the last offset, +31, still fits.
TEST_F (MarginRig, TheWriteSweepNeverPassesTheTopOfTheDelayField)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  for (unsigned b = 0; b < MAX_LANE; b++) {
    T (0).WriteStrobeDelay[0][b] = 0x1E8;                  // + 32 + 31 would pass 0x1FF
  }
  auto  &S = Script ();
  int   Highest = 0;
  // Adds the programmed delay of lane (0, 0) to the offset under test, which gives the position
  // really reached rather than the one the record claims.
  S.Counts = [&] (unsigned, unsigned, int v) -> uint32_t {
    Highest = std::max (Highest, (int)(H->Mc.Get32 (0x20) & 0x1FF) + v);
    return 0;
  };
  ASSERT_EQ (SweepAndCenterBytes (Data, 0x1, MarginWriteTiming, 1, 10, 0, 1), 0u);
  EXPECT_EQ (Highest, 0x1FF);
  // With no errors the window is symmetric, -31 to 31, so the centre is the lowered base itself.
  EXPECT_EQ (+T (0).WriteDataDelay[0][0], 0x1FF - 31);
}

TEST_F (MarginRig, ATooNarrowWindowFailsTheSweepOnlyWhenTrainingErrorsStop)
{
  for (bool Stop : { false, true }) {
    SetUp ();
    Configure (DRAM_TYPE_DDR4, 0x1, 0);
    Data->Inputs.Config.Flags2 = Stop ? MEMORY_FLAG2_STOP_ON_TRAINING_ERROR : 0;
    auto  &S = Script ();
    // Byte 3 passes at -1..4 (width 5, below 8); the others everywhere.
    S.Counts = [] (unsigned, unsigned b, int v) -> uint32_t { return (b == 3 && (v < -1 || v > 4)) ? 9 : 0; };
    // Status 9 reports the narrow window when the stop flag is set; without the flag the same
    // window returns 0.
    EXPECT_EQ (SweepAndCenterBytes (Data, 0x1, MarginWriteTiming, 1, 10, 0, 0), Stop ? 9u : 0u) << Stop;
    // The window's middle, (-1 + 4) / 2 = 1, is stored in both rounds, so an error return does not
    // mean the delays were left untouched.
    EXPECT_EQ (+T (0).WriteDataDelay[0][3], 0x60 + 1) << Stop;    // still centred
  }
}

// ---------------------------------------------------------------------------
// The edge searches on scripted counts.
// ---------------------------------------------------------------------------

TEST_F (MarginRig, TheEdgeSearchInterpolatesTheCountsToATenth)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  auto  &S = Script ();
  // High side: passes to 5, 3 errors at 6 (code 5), 20 at 7 (code 14), more beyond.
  // Low side: passes to -8, then 4 (code 7) and 32 errors.
  S.Counts = [] (unsigned, unsigned b, int v) -> uint32_t {
    if (v >= 0) {
      return (v <= 5) ? 0 : (v == 6 ? 3 : (v == 7 ? 20 : 500));
    }
    return (v >= -8) ? 0 : (v == -9 ? 4 : 32 * 8 * (uint32_t)(-10 - v + 1));
  };
  for (unsigned b = 0; b < 8; b++) {
    Entry (MarginWriteTiming, 0, 0, b) = { 40, 40 };       // estimates 4 steps each side
  }
  UINT32  Stats[4] = { 0, 0, 0, 0 };
  SelectRankZero (0x1);
  // The table passed in is both input and output: the entries give the starting points and are
  // overwritten with the edges. The 1 before the limit 0x1F turns the interpolation on.
  ASSERT_EQ (SearchMarginEdges (Data, GetMarginResults (Data), 0x1, 0, 0, MarginWriteTiming, 0, nullptr, 1, 0x1F, 0, Stats), 0u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 0).High, 62u);     // (5 + 1) x 10 + (7 - 5) x 10 / 9
  // At -9 the count's code is exactly the threshold 7, so nothing is added to the step.
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 0).Low, 90u);      // (8 + 1) x 10 + 0
  // One count for each side of each of the eight lanes.
  EXPECT_EQ (Stats[1], 2u * 8);

  // Without interpolation the last passing step counts.
  ASSERT_EQ (SearchMarginEdges (Data, GetMarginResults (Data), 0x1, 0, 0, MarginWriteTiming, 0, nullptr, 0, 0x1F, 0, nullptr), 0u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 0).High, 50u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 0).Low, 80u);
}

// Three lanes cover the ends of the search: one without an edge inside the limit, one without a
// passing point, and one whose estimate lies outside the limit.
TEST_F (MarginRig, TheRangeLimitIsTheOuterEdgeAndAFailAtZeroGivesOneStep)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  auto  &S = Script ();
  // Byte 0 passes everywhere; byte 1 fails everywhere (even at 0); byte 2
  // starts beyond the limit and fails there, passing up to 9.
  S.Counts = [] (unsigned, unsigned b, int v) -> uint32_t {
    if (b == 1) return 50;
    if (b == 2) return (std::abs (v) <= 9) ? 0 : 40;
    return 0;
  };
  for (unsigned b = 0; b < 8; b++) {
    Entry (MarginWriteTiming, 0, 0, b) = { 100, 100 };
  }
  Entry (MarginWriteTiming, 0, 0, 2) = { 400, 400 };       // beyond the limit 12: starts there
  SelectRankZero (0x1);
  ASSERT_EQ (SearchMarginEdges (Data, GetMarginResults (Data), 0x1, 0, 0, MarginWriteTiming, 0, nullptr, 1, 12, 0, nullptr), 0u);
  // With no failure up to the limit of 12, the limit itself is recorded: 12 * 10 = 120.
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 0).Low, 120u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 0).High, 120u);
  // The result is one step, 10, rather than 0, although the lane fails at offset 0 as well.
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 1).Low, 10u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 1).High, 10u);
  // Passing to 9, failing at 10 with a count far above the threshold.
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 2).High, 100u);
  EXPECT_EQ (Entry (MarginWriteTiming, 0, 0, 2).Low, 100u);
  EXPECT_EQ ((Lane (0, 0, 0x7C) >> 12) & 0x3F, 0u);        // restored
}

// The reference moves for the channel as a whole, so the search cannot step one lane alone. It
// must first go in until the worst lane passes and then out until the best lane fails, noting each
// lane's edge on the way.
TEST_F (MarginRig, InCommonModeOneFailingLaneHoldsBackTheChannel)
{
  Configure (DRAM_TYPE_DDR3, 0x1, 0);
  // The generator field of channel 0 (bits 14-20 of 0x84) is the common position.
  auto  &S = Script ();
  // The script ignores the lane offset it is handed and reads the common position from the
  // generator register instead.
  S.Shift = 0;
  std::vector<int>  Seen;
  S.Counts = [&] (unsigned, unsigned b, int) -> uint32_t {
    int  v = (int)((H->Mc.Get32 (0x84) >> 14) & 0x7F);
    // The seven-bit field is signed: 0x7B reads as 123 - 128 = -5.
    v = (v >= 64) ? v - 128 : v;
    // Recorded for one byte only, so that an evaluation of the channel adds one entry instead of
    // eight.
    if (b == 0) Seen.push_back (v);
    int  Edge = (b == 5) ? 3 : 10;
    return (std::abs (v) <= Edge) ? 0 : 4;
  };
  for (unsigned b = 0; b < 8; b++) {
    Entry (MarginWriteVref, 0, 0, b) = { 50, 50 };
  }
  SelectRankZero (0x1);
  ASSERT_EQ (SearchMarginEdges (Data, GetMarginResults (Data), 0x1, 0, 0, MarginWriteVref, 0, nullptr, 1, 0x3F, 0, nullptr), 0u);
  // The low side starts at 5, where byte 5 fails: the channel goes in to 3 before it goes out.
  Seen.erase (std::unique (Seen.begin (), Seen.end ()), Seen.end ());
  // Stops the test before the indexing below if the search tried too few positions.
  ASSERT_GE (Seen.size (), 4u);
  EXPECT_EQ (Seen[0], -5);
  EXPECT_EQ (Seen[1], -4);
  EXPECT_EQ (Seen[2], -3);
  for (unsigned b = 0; b < 8; b++) {
    UINT32  Expected = (b == 5) ? 40 : 110;                // edge + 1 step at code 7
    EXPECT_EQ (Entry (MarginWriteVref, 0, 0, b).Low, Expected) << b;
    EXPECT_EQ (Entry (MarginWriteVref, 0, 0, b).High, Expected) << b;
  }
}

// ---------------------------------------------------------------------------
// Per-bit deskew off for wide bytes.
// ---------------------------------------------------------------------------

TEST_F (MarginRig, WideBytesDropTheirPerBitDeskew)
{
  Configure (DRAM_TYPE_DDR3, 0x3, 0);
  // Threshold (200 + 300) / 2 = 250: byte 1 above it in both ranks, byte 2 not in rank 1.
  for (unsigned r = 0; r < 2; r++) {
    for (unsigned b = 0; b < 8; b++) {
      Entry (MarginReadTiming, r, 0, b) = { 100, 100 };
    }
    // The sums are 260 for byte 1 in both ranks, and for byte 2 260 in rank 0 but 200 in rank 1. A
    // byte loses its deskew only if it is above 250 in both ranks.
    Entry (MarginReadTiming, r, 0, 1) = { 130, 130 };
    Entry (MarginReadTiming, r, 0, 2) = { 130, r == 0 ? 130u : 100u };
  }
  T (0).ReadStrobeDelay[0][1][0] = 5;
  T (0).ReadStrobeDelay[1][1][1] = 0x30;
  T (0).ReadDeskew[0][1][3].Code = 9;
  // 0x210 is byte 1 of channel 0, rank 0's read deskew word; a non-zero value shows that the
  // register is cleared along with the record.
  H->Mc.Set32 (0x210, 0x99999999);
  EXPECT_EQ (DropPerBitDeskew (Data, GetMarginResults (Data), MarginReadTiming), 1u);
  EXPECT_EQ (+T (0).ReadStrobeDelay[0][1][0], 0);           // 5 drops to 0, not to -3
  // Dropping codes from their middle value 8 to 0 is made up for in the strobe: 0x30 - 8 = 0x28.
  EXPECT_EQ (+T (0).ReadStrobeDelay[1][1][1], 0x28);
  EXPECT_EQ (+T (0).ReadStrobeDelay[0][2][0], 0x20);        // byte 2 unchanged
  EXPECT_EQ (+T (0).ReadDeskew[0][1][3].Code, 0);
  EXPECT_EQ (Lane (0, 1, 0x10), 0u);
  // Bit 30 of 0x70 marks the lane whose deskew was dropped; it stays clear for byte 2.
  EXPECT_NE (Lane (0, 1, 0x70) & BIT30, 0u);
  EXPECT_EQ (Lane (0, 2, 0x70) & BIT30, 0u);
  EXPECT_EQ (DropPerBitDeskew (Data, GetMarginResults (Data), MarginReadVref), 0u);
}

// ---------------------------------------------------------------------------
// Centring against the eye model.
// ---------------------------------------------------------------------------

/// A DRAM type's write eyes: centres away from the seeds, skews, one narrow byte, two DIMMs.
struct EyeFixture {
  const char  *What;
  UINT32      Type;
  uint8_t     Ranks;          ///< the same on both channels
  double      VrefCentre;     ///< DDR4: VrefDQ level (13 = offset 0); others: the generator's value
};

// Adds hidden write eyes to the rig. The expected values come from the same formulas that placed
// the eyes, so a change in MakeEye moves the model and the expectations together.
class EyeRig : public MarginRig {
protected:
  /// Hidden write eye of (channel, rank, byte).
  emu::DataEye MakeEye (const EyeFixture &F, unsigned c, unsigned r, unsigned b)
  {
    emu::DataEye  E;
    E.Enabled    = true;
    E.Timing     = 0x60 + (int)((b * 3 + r * 2 + c) % 11) - 5;            // -5 .. +5 from the seed
    // Ranks 2 and 3 belong to DIMM 1 and get a half-width of 14 instead of 12; byte 6 has 8 on
    // both DIMMs.
    E.HalfTiming = (b == 6) ? 8 : 12 + (r / 2) * 2;                      // byte 6 narrow, DIMM 1 wider
    E.HalfVref   = (F.Type == DRAM_TYPE_DDR4) ? 14 : 24;
    // On DDR4 the bytes and ranks differ: with a centre of 18, byte 4 of rank 2 gets 18 + 2 + 2 =
    // 22. The other types share one generator a channel, so their bytes get the same centre. The
    // cast to int keeps the subtraction from wrapping as unsigned.
    E.Vref       = F.VrefCentre + ((F.Type == DRAM_TYPE_DDR4) ? (int)(b % 5) - 2 + (int)r : 0);
    E.Shape      = (b % 2) ? emu::EyeShape::Ellipse : emu::EyeShape::Diamond;
    static const int  Skew[8] = { -3, -1, 0, 2, 3, 1, -2, 0 };
    for (unsigned i = 0; i < 8; i++) {
      // Byte 4 gets the same skews turned by three places. Its bits lie in another order, but the
      // extremes stay -3 and 3, so its common centre does not move.
      E.Skew[i] = (b == 4) ? Skew[(i + 3) % 8] : Skew[i];
    }
    return E;
  }

  void Load (const EyeFixture &F)
  {
    // Must come first, because Configure puts the DDR4 references back to offset 0 and would undo
    // the starting values set below.
    Configure (F.Type, F.Ranks, F.Ranks);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        for (unsigned b = 0; b < 8; b++) {
          H->Eye.SetWriteEye (c, r, b, MakeEye (F, c, r, b));
        }
      }
    }
    // The write reference starts near the eyes (as the termination-derived reference leaves it).
    for (unsigned c = 0; c < 2; c++) {
      if (F.Type != DRAM_TYPE_DDR4) {
        // One generator serves the channel's ranks, so it is set once a channel and not once a
        // rank.
        SetVrefOffset (Data, (UINT8)c, 1, (INT32)F.VrefCentre, 0, 0, 0, 0);
        continue;
      }
      for (unsigned r = 0; r < 4; r++) {
        // The fixture gives a level and the call takes an offset, with level 13 as offset 0: a
        // centre of 18 becomes 5.
        if (F.Ranks & (1u << r)) SetDramVrefDq (Data, (UINT8)c, (UINT8)r, (INT32)F.VrefCentre - 13, TRUE);
      }
    }
  }

  // Visits the lanes of the ranks in the fixture's mask on both channels; eyes loaded for absent
  // ranks are skipped.
  void ForEachLane (const EyeFixture &F, const std::function<void (unsigned, unsigned, unsigned)> &Do)
  {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        if ((F.Ranks & (1u << r)) == 0) continue;
        for (unsigned b = 0; b < 8; b++) {
          Do (c, r, b);
        }
      }
    }
  }

  /// The byte's timing centre: the middle of its bits' common window.
  static double ByteCentre (const emu::DataEye &E)
  {
    // The latest bit sets the left end of the common window and the earliest bit the right end, so
    // the half-width cancels out and the middle depends on the smallest and largest skew alone.
    // Skews of -3 to 3 leave the centre at Timing.
    int  Lo = 99, Hi = -99;
    for (int s : E.Skew) {
      Lo = std::min (Lo, s);
      Hi = std::max (Hi, s);
    }
    return E.Timing + (Lo + Hi) / 2.0;
  }
};

// Mask 0x5 gives each DDR4 DIMM one rank. The centres 18, 6 and -7 lie away from the generator's
// or the DRAM's zero, so a step that falls back to zero would show.
const EyeFixture  kFixtures[] = {
  { "DDR4 two DIMMs", DRAM_TYPE_DDR4, 0x5, 18 },
  { "DDR3", DRAM_TYPE_DDR3, 0x1, 6 },
  { "LPDDR3", DRAM_TYPE_LPDDR3, 0x1, -7 },
};

TEST_F (EyeRig, WriteTimingCentresEveryByteAndLeavesTheTurnaroundsAsCached)
{
  for (const auto &F : kFixtures) {
    SCOPED_TRACE (F.What);
    SetUp ();
    Load (F);
    // Different values for the two channels, put in the cache only. The registers can show them at
    // the end only if the step writes each channel's own image back.
    Status.Channel[0].Images[IMAGE_400C] = 0x3F3C;
    Status.Channel[1].Images[IMAGE_400C] = 0x0505;
    ASSERT_EQ (CenterWriteTiming (Data), 0u);
    ForEachLane (F, [&] (unsigned c, unsigned r, unsigned b) {
      const emu::DataEye  &E = H->Eye.WriteEye (c, r, b);
      double  Vref = H->Eye.WriteReference (c, r, b) - E.Vref;
      (void)Vref;
      // One code of tolerance covers the rounding of a window measured in whole steps.
      EXPECT_LE (std::fabs (T (c).WriteDataDelay[r][b] - ByteCentre (E)), 1.0) << c << "/" << r << "/" << b;
      EXPECT_EQ (Lane (c, b, 0x20 + 4 * r) & 0x1FF, (uint32_t)T (c).WriteDataDelay[r][b]);
    });
    EXPECT_EQ (H->Mc.Get32 (0x400C), 0x3F3Cu);
    EXPECT_EQ (H->Mc.Get32 (0x440C), 0x0505u);
  }
}

TEST_F (EyeRig, Ddr4WriteReferenceCentresEachDramAndTheRankTakesTheirAverage)
{
  EyeFixture  F = kFixtures[0];
  Load (F);
  // The reference search runs at the trained timing, so the timing step has to come first.
  ASSERT_EQ (CenterWriteTiming (Data), 0u);
  ASSERT_EQ (CenterWriteVref (Data), 0u);
  EXPECT_EQ (+Data->Outputs.PerDramVrefDq, 1);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r : { 0u, 2u }) {
      int  Sum = 0;
      for (unsigned b = 0; b < 8; b++) {
        const emu::DataEye  &E = H->Eye.WriteEye (c, r, b);
        // Compares the level the DRAM model holds with the hidden centre, while the next check
        // ties that level to the stored per-device slot.
        EXPECT_LE (std::fabs (H->Eye.WriteReference (c, r, b) - E.Vref), 1.0) << c << "/" << r << "/" << b;
        UINT8  Code = (UINT8)GetModeRegisterSlot (Data, (UINT8)c, (UINT8)r, (UINT8)(MR_SLOT_VREF_FIRST + b));
        EXPECT_EQ (H->Dram.VrefDq (c, r, b), (unsigned)(Code & 0x7F)) << c << "/" << r << "/" << b;
        // Codes are turned into signed offsets before they are summed. The average over eight
        // devices truncates towards zero, as C division does: a sum of -5 gives 0.
        Sum += Ddr4VrefCodeToOffset (Code);
      }
      EXPECT_EQ (Ddr4VrefCodeToOffset ((UINT8)GetModeRegisterSlot (Data, (UINT8)c, (UINT8)r, 6)), Sum / 8) << c << "/" << r;
    }
  }
}

// One byte with too small a window makes its whole rank fall back to the rank-wide value, while
// the other ranks keep their per-device values. The stop flag changes the return value and not
// that outcome.
TEST_F (EyeRig, ARankWithATooNarrowReferenceWindowKeepsItsRankWideVrefDq)
{
  for (bool Stop : { false, true }) {
    SetUp ();
    EyeFixture  F = kFixtures[0];
    Load (F);
    Data->Inputs.Config.Flags2 = Stop ? MEMORY_FLAG2_STOP_ON_TRAINING_ERROR : 0;
    // Channel 1 rank 2, byte 3: a reference window of about 4 steps (below 8).
    emu::DataEye  E = H->Eye.WriteEye (1, 2, 3);
    E.HalfVref = 3;
    // A wide timing eye, so that the reference window is what makes this byte too narrow.
    E.HalfTiming = 20;
    H->Eye.SetWriteEye (1, 2, 3, E);
    CenterWriteTiming (Data);
    EXPECT_EQ (CenterWriteVref (Data), Stop ? 9u : 0u);
    UINT8  Rank = (UINT8)(GetModeRegisterSlot (Data, 1, 2, 6) & 0x7F);
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (H->Dram.VrefDq (1, 2, b), (unsigned)Rank) << b;        // every DRAM at the rank's value
    }
    for (unsigned b = 0; b < 8; b++) {                                   // rank 0 per DRAM
      EXPECT_EQ (H->Dram.VrefDq (1, 0, b), (unsigned)(GetModeRegisterSlot (Data, 1, 0, (UINT8)(MR_SLOT_VREF_FIRST + b)) & 0x7F)) << b;
    }
    // The hidden centres of bytes 0 and 4 are 4 steps apart (-2 and +2), so equal values would
    // mean that rank 0 had also been set rank-wide.
    EXPECT_NE (H->Dram.VrefDq (1, 0, 0), H->Dram.VrefDq (1, 0, 4));
    EXPECT_EQ (H->Mc.Get32 (0x440C), 0u);
  }
}

// The generator has one value for a channel's bytes. Channel 0's bytes agree on -7, whereas
// channel 1 starts at -7 and has to travel to 22, the middle of 20 to 24.
TEST_F (EyeRig, Lpddr3WriteReferenceMovesEachGeneratorToItsBytesCommonWindow)
{
  EyeFixture  F = kFixtures[2];
  Load (F);
  // Channel 1's bytes lie 0..4 steps apart: the common window's middle is 2 above the lowest.
  for (unsigned b = 0; b < 8; b++) {
    emu::DataEye  E = H->Eye.WriteEye (1, 0, b);
    E.Vref = 20 + (int)(b % 5);
    H->Eye.SetWriteEye (1, 0, b, E);
  }
  ASSERT_EQ (CenterWriteVref (Data), 0u);
  EXPECT_LE (std::fabs (H->Eye.WriteReference (0, 0, 0) - F.VrefCentre), 1.0);
  EXPECT_LE (std::fabs (H->Eye.WriteReference (1, 0, 0) - 22), 1.0);
  // Takes bits 7 to 13 of the cached register as a signed number: the left shift by 18 puts bit 13
  // on the sign, and the arithmetic shift by 25 brings the field down.
  EXPECT_EQ (H->Eye.WriteReference (1, 0, 0), (double)(((INT32)(Status.Reg3684 << 18) >> 25)));   // stored as applied

  // DDR3 has no write-reference step of its own.
  Data->Outputs.DramType = DRAM_TYPE_DDR3;
  EXPECT_EQ (CenterWriteVref (Data), 0x1Eu);
}

// A kite-shaped eye is widest away from its reference centre, so a search that merely centred the
// reference would choose 0. The step has to compare the timing widths of several references to
// find the row asked for.
TEST_F (EyeRig, TheTwoDimensionalSweepChoosesTheReferenceOfTheWidestTimingEye)
{
  // Widest is where the eye really is widest and Chosen what the step is expected to pick. They
  // differ for LPDDR3, where -12 is expected for a widest row at -11.
  struct Case { const char *What; UINT32 Type; emu::EyeShape Shape; double Widest; int Chosen; } Cases[] = {
    { "DDR4 kite, widest 6 up", DRAM_TYPE_DDR4, emu::EyeShape::Kite, 6, 6 },
    { "LPDDR3 kite, widest 11 down", DRAM_TYPE_LPDDR3, emu::EyeShape::Kite, -11, -12 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (C.Type, 0x1, 0x1);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        emu::DataEye  E;
        E.Enabled = true;
        E.Timing = 0x60 + (int)b - 3;
        E.HalfTiming = 12;
        E.HalfVref = 20;
        E.Vref = (C.Type == DRAM_TYPE_DDR4) ? 13 : 0;
        E.Shape = C.Shape;
        E.WidestRow = C.Widest;
        H->Eye.SetWriteEye (c, 0, b, E);
      }
    }
    Status.Channel[1].Images[IMAGE_400C] = 0x0A0B;
    ASSERT_EQ (CenterWriteTimingVref2D (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      if (C.Type == DRAM_TYPE_DDR4) {
        EXPECT_EQ (Ddr4VrefCodeToOffset ((UINT8)GetModeRegisterSlot (Data, (UINT8)c, 0, 6)), C.Chosen) << c;
        // The DRAM has to hold the chosen level too, 13 + 6 = 19, and not only the stored mode
        // register.
        EXPECT_EQ (H->Eye.WriteReference (c, 0, 0), 13.0 + C.Chosen) << c;
      } else {
        EXPECT_EQ (H->Eye.WriteReference (c, 0, 0), (double)C.Chosen) << c;
      }
      for (unsigned b = 0; b < 8; b++) {
        // The timing must be centred as well by the end of the step, byte by byte, since the
        // centres run from 3 below the seed to 4 above it.
        EXPECT_LE (std::abs (T (c).WriteDataDelay[0][b] - (0x60 + (int)b - 3)), 1) << c << "/" << b;
      }
    }
    EXPECT_EQ (H->Mc.Get32 (0x440C), 0x0A0Bu);
  }
}

TEST_F (EyeRig, PerBitDeskewPutsEveryBitAtItsOwnCentre)
{
  EyeFixture  F = kFixtures[0];
  Configure (F.Type, 0x1, 0);
  for (unsigned b = 0; b < 8; b++) {
    H->Eye.SetWriteEye (0, 0, b, MakeEye (F, 0, 0, b));
  }
  ASSERT_EQ (CenterWriteTiming (Data), 0u);
  // Works from the byte centring before it: the first step finds the middle common to the bits,
  // this one then brings each bit to its own centre.
  ASSERT_EQ (CenterWriteTimingPerBit (Data), 0u);
  for (unsigned b = 0; b < 8; b++) {
    const emu::DataEye  &E = H->Eye.WriteEye (0, 0, b);
    for (unsigned i = 0; i < 8; i++) {
      UINT8  Code = T (0).WriteDeskew[0][b][i].Code;
      EXPECT_EQ ((Lane (0, b, 0x30) >> (4 * i)) & 0xF, (uint32_t)Code) << b << "." << i;
      // The model's timing for a bit includes its deskew code, so this checks the effect of the
      // code and the line above just its storage.
      EXPECT_LE (std::fabs (H->Eye.WriteTiming (0, 0, b, i) - (E.Timing + E.Skew[i])), 1.0) << b << "." << i;
    }
  }
}

// Compares each recorded margin with the distance the model computes for the same lane, then
// checks the whole-step copies made from it.
TEST_F (EyeRig, RankMarginsAreTheModelsDistancesToATenth)
{
  EyeFixture  F = kFixtures[0];
  F.Ranks = 0x1;
  Load (F);
  // Read eyes at the seeds, and a command-reference window, so that every search finds its edges.
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      emu::DataEye  R;
      R.Enabled = true;
      R.Timing = 0x20;
      R.HalfTiming = 8;
      R.HalfVref = 10;
      H->Eye.SetReadEye (c, 0, b, R);
    }
    H->Eye.SetCommandEye (c, 0, 6);
  }
  ASSERT_EQ (CenterWriteTiming (Data), 0u);
  ASSERT_EQ (CenterWriteVref (Data), 0u);
  // The rig's DRAMs have no timings for a JEDEC initialisation, whose status the step returns.
  RecordRankMargins (Data);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r : { 0u }) {
      // The channel's margins: its worst bit on each side.
      double  Low = 1e9, High = 1e9;
      for (unsigned b = 0; b < 8; b++) {
        for (unsigned i = 0; i < 8; i++) {
          double  D[4];
          H->Eye.WriteDistances (c, r, b, i, D);
          Low  = std::min (Low, D[0]);
          High = std::min (High, D[1]);
        }
      }
      MARGIN_ENTRY  E = Entry (MarginWriteTiming, r, c, 0);
      // Entries are in tenths and the model in whole steps, so the distance is multiplied by 10;
      // the tolerance of 2 is a fifth of a step. Byte 0's entry stands for the channel.
      EXPECT_LE (std::fabs (E.Low - 10 * Low), 2.0) << c << "/" << r;
      EXPECT_LE (std::fabs (E.High - 10 * High), 2.0) << c << "/" << r;
      MARGIN_ENTRY  DataStrobe = Entry (MarginWriteDataAndStrobe, r, c, 0);
      EXPECT_EQ (DataStrobe.Low, E.Low);
      // Per rank copies in steps, in every bit entry of every lane.
      for (unsigned b = 0; b < 8; b++) {
        // The copies drop the tenths: a margin of 87 is stored as 8. Bit 7 is looked at to show
        // that the last bit entry is filled too.
        EXPECT_EQ (+T (c).WriteDeskew[r][b][7].LowMargin, (int)(E.Low / 10)) << b;
        EXPECT_EQ (+T (c).WriteDeskew[r][b][7].HighMargin, (int)(E.High / 10)) << b;
      }
      EXPECT_EQ (+T (c).WriteDataStrobeMargins[r][0], (int)(DataStrobe.Low / 10));
      // Reference: per DRAM, folded into the channel's entry; the copies swap sides.
      MARGIN_ENTRY  V = Entry (MarginWriteVref, r, c, 0);
      EXPECT_EQ (+T (c).WriteVrefBits[r][0][0].LowMargin, (int)(V.High / 10));
      EXPECT_EQ (+T (c).WriteVrefBits[r][0][0].HighMargin, (int)(V.Low / 10));
    }
  }
}

// The record's rank mask is the union, 0x5, so rank 2 is handled although channel 0 does not have
// it. The step has to check the channel's own mask before it copies.
TEST_F (EyeRig, RanksOnlyInChannelOneLeaveChannelZerosCopiesAlone)
{
  EyeFixture  F = kFixtures[0];
  Configure (F.Type, 0x1, 0x5);
  H->Eye.SetCommandEye (0, 0, 4);
  H->Eye.SetCommandEye (1, 0, 4);
  for (unsigned c = 0; c < 2; c++)
    for (unsigned r = 0; r < 4; r++)
      for (unsigned b = 0; b < 8; b++) H->Eye.SetWriteEye (c, r, b, MakeEye (F, c, r, b));
  // Marker values in a rank that channel 0 lacks; a copy made for both channels alike would
  // overwrite them.
  T (0).WriteDeskew[2][0][0].LowMargin = 0xAB;
  T (0).CommandMargins[2][0] = 0xCD;
  RecordRankMargins (Data);
  EXPECT_EQ (+T (0).WriteDeskew[2][0][0].LowMargin, 0xAB);
  EXPECT_EQ (+T (0).CommandMargins[2][0], 0xCD);
  EXPECT_NE (+T (1).WriteDeskew[2][0][0].LowMargin, 0);
  EXPECT_NE (H->Mc.Get32 (0x401C) & BIT23, 0u);            // set again on every present channel
}

TEST_F (MarginRig, Ddr4WriteTerminationOnlyForRanksWithDynamicTermination)
{
  for (UINT32 Family : { 0x906E0u, 0x806E0u }) {
    SetUp ();
    Configure (DRAM_TYPE_DDR4, 0x5, 0);
    // Has to follow SetUp, which sets the family to 0x906E0 each time.
    Data->Inputs.CpuFamily = Family;
    // Bit 10 of MR2 switches dynamic termination on. Rank 2 alone gets it, so rank 0 serves as the
    // comparison.
    SetModeRegisterSlot (Data, 0, 2, 2, BIT10);
    // Bit 23 starts set in byte 4's cached value, so the 0x806E0 round shows that it is cleared
    // and not merely never set. The bits 0x11 must survive in both rounds.
    Status.Channel[0].LastLane70[4] = BIT23 | 0x11;
    ASSERT_EQ (ApplyDdr4WriteTermination (Data), 0u);
    for (unsigned b = 0; b < MAX_LANE; b++) {
      EXPECT_EQ ((Lane (0, b, 0x28) >> 20) & 0x3F, 0x3Fu) << b;     // rank 2
      EXPECT_EQ ((Lane (0, b, 0x20) >> 20) & 0x3F, 0u) << b;        // rank 0: MR2 without it
      EXPECT_EQ (+T (0).WriteRankValue[2][b], 0x3F);
      EXPECT_EQ ((Lane (0, b, 0x70) & BIT23) != 0, Family == 0x906E0u) << b;
    }
    EXPECT_EQ (Lane (0, 4, 0x70) & 0x11, 0x11u);
  }
}

// ---------------------------------------------------------------------------
// Read-side training against the eye model.
// ---------------------------------------------------------------------------

class ReadRig : public EyeRig {
protected:
  /// Hidden sense amplifiers of (channel, byte): a zero off the seed and
  /// data-bit offsets 4..11 in a byte's own order, the strobe's 3..11.
  static emu::EyeModel::SenseAmp MakeSense (unsigned c, unsigned b)
  {
    emu::EyeModel::SenseAmp  S;
    // Gives zeros from -8 to 8 that differ between neighbouring bytes, so a code stored for the
    // wrong lane is noticed.
    S.Zero = (int)((b * 5 + c * 3) % 17) - 8;
    for (unsigned i = 0; i < 8; i++) {
      // Multiplying by 3 modulo 8 gives the eight bits eight different offsets, so swapped bits
      // cannot cancel out.
      S.Offset[i] = 4 + (int)((i * 3 + b + c) % 8);
    }
    S.Offset[8] = 3 + (int)((b + 2 * c) % 9);
    return S;
  }

  /// Hidden read eye of (channel, rank, byte): its centre away from the seed 0x20.
  static emu::DataEye MakeReadEye (unsigned c, unsigned r, unsigned b)
  {
    emu::DataEye  E;
    E.Enabled    = true;
    // Centres lie 6 codes at most to either side of the seed, and the rank and channel terms keep
    // lanes of the same byte apart.
    E.Timing     = 0x20 + (int)((b * 5 + r * 3 + c) % 13) - 6;
    E.HalfTiming = 9 + (b % 3);
    E.HalfVref   = 14;
    E.Vref       = (int)((b * 3 + r + c) % 7) - 3;
    static const int  Skew[8] = { -2, 1, 0, 2, -1, 1, 0, -2 };
    for (unsigned i = 0; i < 8; i++) {
      // Turns the skews by the byte number, so the same bit has a different skew in neighbouring
      // bytes.
      E.Skew[i] = Skew[(i + b) % 8];
    }
    return E;
  }

  void LoadRead (UINT32 Type, uint8_t Ranks)
  {
    Configure (Type, Ranks, Ranks);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        for (unsigned b = 0; b < 8; b++) {
          H->Eye.SetReadEye (c, r, b, MakeReadEye (c, r, b));
        }
      }
    }
  }

  /// The timings at which every bit of a byte reads inside its eye at reference offset Dv from the centre.
  static std::pair<int, int> PassingWindow (const emu::DataEye &E, double Dv)
  {
    // Asks the model's own error count at each whole step, so the shape of the eye off its centre
    // is taken into account. It keeps the first and last passing steps and so relies on an
    // unbroken window; with no passing step the pair comes out reversed.
    int  Lo = 99, Hi = -99;
    for (int t = -40; t <= 40; t++) {
      bool  Pass = true;
      for (unsigned i = 0; i < 8; i++) {
        Pass = Pass && (emu::EyeModel::Count (E, i, t, Dv) == 0);
      }
      if (Pass) {
        Lo = std::min (Lo, t);
        Hi = std::max (Hi, t);
      }
    }
    return { (int)E.Timing + Lo, (int)E.Timing + Hi };
  }

  // Masks the value itself, so a shifted register can be passed with higher bits still set: 0x3F
  // gives -1 and 0x20 gives -32.
  static int Signed6 (uint32_t v) { return (int)(v & 0x3F) - (((v & 0x20) != 0) ? 64 : 0); }
};

TEST_F (ReadRig, SenseAmplifierCodesLandOnTheHiddenOffsets)
{
  struct Case { const char *What; UINT32 Type; UINT8 LowPower; } Cases[] = {
    { "DDR4", DRAM_TYPE_DDR4, 0 }, { "DDR3", DRAM_TYPE_DDR3, 0 }, { "LPDDR3, low-power CPU", DRAM_TYPE_LPDDR3, 1 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    // Rank 1 is present on both channels and rank 0 on channel 0 only; the register check of the
    // reference code below therefore reads rank 1's word.
    Configure (C.Type, 0x3, 0x2);
    Data->Inputs.AltCompMode = C.LowPower;
    bool  Ddr4 = (C.Type == DRAM_TYPE_DDR4);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        emu::EyeModel::SenseAmp  S = MakeSense (c, b);
        if (c == 0 && b == 6) S.Stuck = 1;       // never reads 0
        if (c == 0 && b == 7) S.Stuck = 0;       // never reads 1
        H->Eye.SetSenseAmp (c, b, S);
        Status.Channel[c].LastLane70[b] = 0x00600011;   // bits 21-22 set in the cache: sense mode clears them
      }
      Status.Channel[c].Last3080 = 0x00000100;
    }
    Status.Reg3A28 = 0x00001203;
    for (UINT8 r : { 0, 1 }) {
      // Stores 0x01E0. With the parking bits 6 to 8 off, 0x20 is left, which is the value searched
      // for in the event log at the end.
      SetModeRegisterSlot (Data, 0, r, 5, 0x01C0 | 0x20);      // RTT_PARK on, other bits kept
    }

    ASSERT_EQ (TrainSenseAmpOffsets (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        const emu::EyeModel::SenseAmp  &S = H->Eye.Sense (c, b);
        for (unsigned i = 0; i < 8; i++) {
          // A bit that never reads 0 runs to the top code, 15, and one that never reads 1 stays at
          // 0. No transition is involved in these cases, so they must match exactly.
          int  Want = (S.Stuck == 1) ? 15 : ((S.Stuck == 0) ? 0 : S.Offset[i]);
          // The offset belongs to the lane and not to a rank, so the four rank entries and
          // registers get the same code, absent ranks included.
          for (unsigned r = 0; r < 4; r++) {
            UINT8  Code = T (c).ReadVrefBits[r][b][i].Code;
            EXPECT_LE (std::abs (Code - Want), S.Stuck < 0 ? 1 : 0) << c << "/" << r << "/" << b << "." << i;
            EXPECT_EQ ((Lane (c, b, 0x50 + 4 * r) >> (4 * i)) & 0xF, (uint32_t)Code) << c << "/" << r << "/" << b << "." << i;
          }
        }
        // The strobe's trim, 8 higher on DDR4 (at most 15), in the cache and the lane.
        int  Strobe = (S.Stuck == 1) ? 15 : ((S.Stuck == 0) ? 0 : S.Offset[8]);
        // A strobe offset of 9 on DDR4 would give 17 and is held at 15, the most the four-bit
        // field takes.
        int  Want   = std::min (15, Strobe + (Ddr4 ? 8 : 0));
        int  Got    = (int)((Status.Channel[c].LastLane70[b] >> 9) & 0xF);
        EXPECT_LE (std::abs (Got - Want), (S.Stuck < 0 && Want < 15) ? 1 : 0) << c << "/" << b;
        uint32_t  Cached = Status.Channel[c].LastLane70[b];
        EXPECT_EQ (Lane (c, b, 0x70), Cached) << c << "/" << b;
        // Apart from the trim in bits 9 to 12 the cached word must be as it was, with bits 21 and
        // 22 set again after sense mode.
        EXPECT_EQ (Cached & ~(0xFu << 9), 0x00600011u) << c << "/" << b;
        // The byte's reference code: half the hidden zero (0 again on a low-power
        // CPU; on DDR4 the terminations' divider gives every byte its value).
        int  Ref = Signed6 (T (c).ReadReferenceCode[b]);
        if (C.LowPower != 0) {
          EXPECT_EQ (Ref, 0) << c << "/" << b;
        } else if (Ddr4) {
          EXPECT_EQ (T (c).ReadReferenceCode[b], T (c).ReadReferenceCode[0]) << c << "/" << b;
        } else if (S.Stuck < 0) {
          // One reference code moves the reference by two of the model's steps, hence half the
          // hidden zero; the integer division makes -7 into -3.
          EXPECT_LE (std::fabs (Ref - S.Zero / 2), 1.0) << c << "/" << b;
        }
        EXPECT_EQ ((uint32_t)Signed6 (Lane (c, b, 4 * 1) >> 26), (uint32_t)Ref) << c << "/" << b;
      }
      EXPECT_EQ (H->Mc.Get32 (0x3080 + 0x100 * c) & (BIT0 | BIT3 | 0xFFu), 0x100u & 0xFFu);   // no sample pending
    }
    if (Ddr4 || C.LowPower) {
      EXPECT_EQ (H->Mc.Get32 (0x3A28), 0x1203u);
    }
    if (Ddr4) {
      EXPECT_EQ (H->Dram.ModeRegister (0, 0, 5), 0x01E0u);      // the stored MR5 again
      EXPECT_EQ (H->Dram.ModeRegister (0, 1, 5), 0x01E0u);
      // The stored MR5 is back by the end of the step, so the spell without parking can be seen
      // only in the DRAM model's event log.
      bool  ParkedOff = false;
      for (const auto &E : H->Dram.Events ()) {
        ParkedOff = ParkedOff || (E.What == emu::DramEvent::ModeRegisterSet && E.Mr == 5 && E.Value == 0x20);
      }
      EXPECT_TRUE (ParkedOff);
    }
  }
}

TEST_F (ReadRig, PatternReadCentringPutsEveryStrobeInTheMiddleOfItsByteWindow)
{
  for (UINT32 Type : { DRAM_TYPE_DDR4, DRAM_TYPE_DDR3, DRAM_TYPE_LPDDR3 }) {
    SCOPED_TRACE (Type);
    SetUp ();
    LoadRead (Type, 0x3);
    // Arbitrary starting values in two registers the step uses, so that restoring them can be told
    // from clearing them.
    H->Mc.Set32 (0x4980, 0x11112222);
    H->Mc.Set32 (0x4C28, 0x5);
    if (Type == DRAM_TYPE_DDR4) {
      for (UINT8 c : { 0, 1 }) for (UINT8 r : { 0, 1 }) SetModeRegisterSlot (Data, c, r, 3, 0x0200);
    }
    ASSERT_EQ (TrainReadTimingWithMpr (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 2; r++) {
        for (unsigned b = 0; b < 8; b++) {
          const emu::DataEye  &E = H->Eye.WriteEye (c, r, b);
          (void)E;
          emu::DataEye  R   = MakeReadEye (c, r, b);
          // The reference is not centred yet, so the expected window is taken at the reference's
          // actual distance from the eye's centre, where it is narrower than at the centre.
          double        Dv  = H->Eye.ReadReference (c, r, b, 0) - R.Vref;
          auto          Win = PassingWindow (R, Dv);
          double        Mid = (Win.first + Win.second) / 2.0;
          UINT8         *D  = T (c).ReadStrobeDelay[r][b];
          EXPECT_LE (std::fabs (D[0] - Mid), 1.0) << c << "/" << r << "/" << b;
          EXPECT_EQ (D[0], D[1]);
          uint32_t  Reg = Lane (c, b, 4 * r);
          // Both strobe phases share the rank's word: phase 0 in bits 9 to 14, phase 1 in bits 20
          // to 25.
          EXPECT_EQ ((Reg >> 9) & 0x3F, (uint32_t)D[0]) << c << "/" << r << "/" << b;
          EXPECT_EQ ((Reg >> 20) & 0x3F, (uint32_t)D[1]) << c << "/" << r << "/" << b;
          MARGIN_ENTRY  M = Entry (MarginReadTiming, r, c, b);
          // Exact, because both sides count whole steps: with a window of 22 to 40 and a strobe at
          // 31 both margins are 90.
          EXPECT_EQ (M.Low, (UINT32)(D[0] - Win.first) * 10) << c << "/" << r << "/" << b;
          EXPECT_EQ (M.High, (UINT32)(Win.second - D[0]) * 10) << c << "/" << r << "/" << b;
        }
      }
      EXPECT_EQ ((Lane (c, 0, 0x7C) >> 6) & 0x3F, 0u);
      EXPECT_EQ (H->Mc.Get32 (0x4194 + 0x400 * c) & BIT31, 0u);
      for (unsigned r = 0; r < 2; r++) {
        // The mode register must be back at its stored value, otherwise the DRAM would go on
        // answering reads from its pattern register.
        EXPECT_EQ (H->Dram.ModeRegister (c, r, 3), (Type == DRAM_TYPE_DDR4) ? 0x0200u : 0u) << c << "/" << r;
      }
    }
    EXPECT_EQ (H->Mc.Get32 (0x4980), 0x11112222u);
    EXPECT_EQ (H->Mc.Get32 (0x4C28), 0x5u);                 // bit 6 off again on DDR4
  }
}

TEST_F (ReadRig, AByteWithNoPassingRunStaysAtTheMiddleAndNothingIsRewritten)
{
  LoadRead (DRAM_TYPE_DDR3, 0x1);
  emu::DataEye  Far = MakeReadEye (1, 0, 5);
  // The centre moves to 77. With a half-width of 11 and a skew of -2 even the earliest bit opens
  // at 64, just above the 63 that the six-bit strobe field can hold.
  Far.Timing = 0x20 + 45;                        // beyond the sweep's reach
  H->Eye.SetReadEye (1, 0, 5, Far);
  // A byte without a window does not make the step fail; it is left at the middle with margins of
  // 0.
  ASSERT_EQ (TrainReadTimingWithMpr (Data), 0u);
  EXPECT_EQ (+T (1).ReadStrobeDelay[0][5][0], 32);
  EXPECT_EQ (+T (1).ReadStrobeDelay[0][5][1], 32);
  EXPECT_EQ (Entry (MarginReadTiming, 0, 1, 5).Low, 0u);
  EXPECT_EQ (Entry (MarginReadTiming, 0, 1, 5).High, 0u);
  // The other bytes are centred in the record, but their registers keep the middle of the sweep.
  emu::DataEye  R = MakeReadEye (0, 0, 2);
  auto  Win = PassingWindow (R, H->Eye.ReadReference (0, 0, 2, 0) - R.Vref);
  EXPECT_LE (std::fabs (T (0).ReadStrobeDelay[0][2][0] - (Win.first + Win.second) / 2.0), 1.0);
  // Record and register differ on purpose here: one byte without a window keeps the centred values
  // of the others out of the registers.
  EXPECT_EQ ((Lane (0, 2, 0) >> 9) & 0x3F, 0x20u);
}

TEST_F (ReadRig, ReadTimingAndPerBitDeskewCentreEveryBit)
{
  LoadRead (DRAM_TYPE_DDR4, 0x3);
  ASSERT_EQ (CenterReadTiming (Data), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 2; r++) {
      for (unsigned b = 0; b < 8; b++) {
        emu::DataEye  R   = MakeReadEye (c, r, b);
        auto          Win = PassingWindow (R, H->Eye.ReadReference (c, r, b, 0) - R.Vref);
        EXPECT_LE (std::fabs (T (c).ReadStrobeDelay[r][b][0] - (Win.first + Win.second) / 2.0), 1.0) << c << "/" << r << "/" << b;
        EXPECT_EQ ((Lane (c, b, 4 * r) >> 9) & 0x3F, (uint32_t)T (c).ReadStrobeDelay[r][b][0]) << c << "/" << r << "/" << b;
      }
    }
  }

  // Relies on the centred strobes from the step above and leaves each bit its own code.
  ASSERT_EQ (CenterReadTimingPerBit (Data), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 2; r++) {
      for (unsigned b = 0; b < 8; b++) {
        emu::DataEye  R = MakeReadEye (c, r, b);
        for (unsigned i = 0; i < 8; i++) {
          EXPECT_EQ ((Lane (c, b, 0x10 + 4 * r) >> (4 * i)) & 0xF, (uint32_t)T (c).ReadDeskew[r][b][i].Code) << c << "/" << r << "/" << b;
          // The rising and falling strobe phases are trained separately, so both have to reach the
          // bit's centre.
          for (unsigned Phase = 0; Phase < 2; Phase++) {
            EXPECT_LE (std::fabs (H->Eye.ReadTiming (c, r, b, i, Phase) - (R.Timing + R.Skew[i])), 1.0)
              << c << "/" << r << "/" << b << "." << i << " phase " << Phase;
          }
        }
      }
    }
  }
}

TEST_F (ReadRig, TheTwoDimensionalReadSweepsChooseTheReferenceOfTheWidestTimingRow)
{
  // Step is the centring function under test; EFIAPI in its type has to match the functions'
  // calling convention. Code is half of Widest, since a reference code is worth two of the model's
  // steps: 16 gives 8, and -8 gives -4.
  struct Case { const char *What; UINT32 Type; UINT32 (EFIAPI *Step)(MEMORY_INIT_DATA *); double Widest; int Code; } Cases[] = {
    { "DDR4, steps of 8 codes", DRAM_TYPE_DDR4, CenterReadEye2D, 16, 8 },
    { "DDR4 on the pattern register, steps of 4", DRAM_TYPE_DDR4, CenterReadEye2DWithMpr, 8, 4 },
    { "LPDDR3, steps of 4 from -12", DRAM_TYPE_LPDDR3, CenterReadEye2D, -8, -4 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (C.Type, 0x1, 0x1);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        emu::DataEye  E;
        E.Enabled    = true;
        E.Timing     = 0x20 + (int)b - 3;
        E.HalfTiming = 10;
        E.HalfVref   = 30;
        E.Shape      = emu::EyeShape::Kite;
        E.WidestRow  = C.Widest;
        H->Eye.SetReadEye (c, 0, b, E);
      }
    }
    ASSERT_EQ (C.Step (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        EXPECT_EQ (Signed6 (T (c).ReadReferenceCode[b]), C.Code) << c << "/" << b;
        // Bits 26 to 31 of the rank's read delay word carry the same signed code as the record.
        EXPECT_EQ (Signed6 (Lane (c, b, 0) >> 26), C.Code) << c << "/" << b;
        EXPECT_LE (std::abs (T (c).ReadStrobeDelay[0][b][0] - (0x20 + (int)b - 3)), 1) << c << "/" << b;
      }
    }
  }
}

// The sense amplifier offsets are loaded as already trained, and the reference step then has to
// correct the codes so that each bit sees the eye's centre through its own offset.
TEST_F (ReadRig, TheReadReferenceCentresEveryBitOfEveryRankPastItsSenseOffset)
{
  LoadRead (DRAM_TYPE_DDR3, 0x3);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      emu::EyeModel::SenseAmp  S = MakeSense (c, b);
      H->Eye.SetSenseAmp (c, b, S);
      for (unsigned r = 0; r < 4; r++) {
        uint32_t  Codes = 0;
        for (unsigned i = 0; i < 8; i++) {
          T (c).ReadVrefBits[r][b][i].Code = (UINT8)S.Offset[i];
          // Packs the eight codes four bits apiece, bit 0 lowest, so register and record start out
          // the same.
          Codes |= (uint32_t)S.Offset[i] << (4 * i);
        }
        H->Mc.Set32 (0x100 * (c + 2 * b) + 0x50 + 4 * r, Codes);
      }
      // The byte's reference centre, shared by its ranks.
      for (unsigned r = 0; r < 2; r++) {
        emu::DataEye  E = MakeReadEye (c, r, b);
        // Leaves out the rank term of MakeReadEye: the ranks share the byte's reference, so
        // centres that differed between them could not both be reached.
        E.Vref = (int)((b * 3 + c) % 7) - 3;
        H->Eye.SetReadEye (c, r, b, E);
      }
    }
  }
  ASSERT_EQ (CenterReadTiming (Data), 0u);
  ASSERT_EQ (CenterReadVref (Data), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 2; r++) {
      for (unsigned b = 0; b < 8; b++) {
        double  Centre = (int)((b * 3 + c) % 7) - 3;
        for (unsigned i = 0; i < 8; i++) {
          EXPECT_LE (std::fabs (H->Eye.ReadReference (c, r, b, i) - Centre), 1.0) << c << "/" << r << "/" << b << "." << i;
          EXPECT_EQ ((Lane (c, b, 0x50 + 4 * r) >> (4 * i)) & 0xF, (uint32_t)T (c).ReadVrefBits[r][b][i].Code) << c << "/" << r << "/" << b;
        }
      }
    }
  }
  EXPECT_EQ ((Lane (0, 0, 0x7C) >> 6) & 0x3F, 0u);          // the timing back at its trained value
}

TEST_F (ReadRig, AReferenceShiftOfThreeMovesTheCodeByOneAndTheMarginsByThirty)
{
  LoadRead (DRAM_TYPE_DDR3, 0x1);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      emu::DataEye  E;
      E.Enabled = true;
      E.Timing = 0x20;
      E.HalfTiming = 10;
      E.HalfVref = 14;
      E.Vref = 3;                 // three steps above the reference
      H->Eye.SetReadEye (c, 0, b, E);
    }
  }
  MARGIN_RESULTS  *R = GetMarginResults (Data);
  // The timing parameter is refused with 0xB; the call after it uses the same table with a
  // parameter the step accepts.
  EXPECT_EQ (CenterReadVrefWithTiming (Data, R, 0x3, MarginReadTiming, 0, 0, 0xF, 0), 0xBu);
  ASSERT_EQ (CenterReadVrefWithTiming (Data, R, 0x3, MarginReadVref, 0, 0, 0xF, 0), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (Signed6 (T (c).ReadReferenceCode[b]), 1) << c << "/" << b;     // 3 / 2, truncated
      MARGIN_ENTRY  E = Entry (MarginReadVref, 0, c, b);
      // Found about 11 below and 17 above; recorded as if moved by 3: about 14 each.
      EXPECT_LE (std::abs ((int)E.Low - (int)E.High), 4) << c << "/" << b;
      // The eye's half-height is 14 steps, so a centred reference has about 140 on each side, give
      // or take one step.
      EXPECT_LE (std::abs ((int)E.Low - 140), 10) << c << "/" << b;
    }
  }
}

TEST_F (ReadRig, Lpddr3ReceiveEnableCentresEveryLaneInItsWindow)
{
  Configure (DRAM_TYPE_LPDDR3, 0x1, 0x1);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      int  Arrival = 0x60 + 5 * (int)b + 3 * (int)c;
      H->Eye.SetArrival (c, 0, b, Arrival);
      // Starts 10 codes after the strobe arrives, well off the middle, so a step that did nothing
      // would fail the check below.
      T (c).RecvEnableDelay[0][b] = (UINT16)(Arrival + 10);
      UpdateReadRankDelays (Data, (UINT8)c, 0, (UINT8)b, 0xFF, 0);
    }
  }
  ASSERT_EQ (CenterReceiveEnable (Data), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      int  Open = T (c).RecvEnableDelay[0][b] - H->Eye.Arrival (c, 0, b);
      // The receive window is 64 codes long, 0 to 63, which puts its middle at 31.5. The tolerance
      // is one step of four codes and half a code of rounding.
      EXPECT_LE (std::fabs (Open - 31.5), 4.5) << c << "/" << b;       // one step is four codes
      EXPECT_EQ (Lane (c, b, 0) & 0x1FF, (uint32_t)T (c).RecvEnableDelay[0][b]) << c << "/" << b;
    }
  }
}

// ---------------------------------------------------------------------------
// Turnarounds and round trip against hidden limits.
// ---------------------------------------------------------------------------

/// Every controller write, in order.
struct WriteLog : emu::McExtension {
  // Collects offset and value pairs in the order written, so a test can see the values tried on
  // the way and not just the last one; a wider write is cut to its low 32 bits.
  std::vector<std::pair<uint32_t, uint32_t>>  Writes;
  void AfterWrite (uint32_t Offset, unsigned, uint64_t Value) override { Writes.push_back ({ Offset, (uint32_t)Value }); }
};

class TurnaroundRig : public ReadRig {
protected:
  /// Read eyes centred on the seeds (and, with Write, wide write eyes on theirs).
  void CentredEyes (bool Write, double Half)
  {
    // Starts from MakeReadEye and so keeps its bit skews; timing, reference and sizes are
    // replaced. The write eyes reuse the same shape at the write seed 0x60.
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        for (unsigned b = 0; b < 8; b++) {
          emu::DataEye  E = MakeReadEye (c, r, b);
          E.Timing = 0x20;
          E.Vref = 0;
          E.HalfTiming = Half;
          E.HalfVref = Half + 6;
          H->Eye.SetReadEye (c, r, b, E);
          H->Eye.SetArrival (c, r, b, -32);         // the receive window opens mid-preamble
          if (Write) {
            E.Timing = 0x60;
            H->Eye.SetWriteEye (c, r, b, E);
          }
        }
      }
    }
  }

  // Signed four-bit field: 0xF gives -1 and 8 gives -8.
  static int Signed4 (uint32_t v) { return (int)(v & 0xF) - (((v & 8) != 0) ? 16 : 0); }

  /// A rank's latencies, with the lanes' reads arriving in the middle of the receive window.
  void Latencies (unsigned c, unsigned r, int RoundTrip, int Io, int Offset)
  {
    // The record has to be filled before the two programming calls, which are passed only the
    // channel.
    T (c).RoundTripLatency[r] = (UINT8)RoundTrip;
    T (c).IoLatency[r] = (UINT8)Io;
    T (c).IoLatencyOffset[r] = (INT8)Offset;
    T (c).RoundTripComp = 21;
    ProgramIoLatency (Data, (UINT8)c);
    ProgramRoundTripLatency (Data, (UINT8)c);
    for (unsigned b = 0; b < 8; b++) {
      // One clock is 64 codes. The arrival depends on the round trip minus the I/O latency, so a
      // step that moves both by the same amount leaves the read in the middle of the window.
      H->Eye.SetArrival (c, r, b, 64 * (RoundTrip - Io) + T (c).RecvEnableDelay[r][b] - 32);
    }
  }
};

TEST_F (TurnaroundRig, TheRoundTripTakesItsReferenceAtTheRelaxedEndThenClimbsFromTheTightEnd)
{
  // The relaxed end is offset 5 (round trip 40); 2, 3 and 4 give 37, 38 and 39.
  struct Case { int Minimum; std::vector<uint32_t> Io; int Chosen; } Cases[] = {
    { 39, { 6, 7, 8, 8 }, 4 },      // only 4 keeps 90 %
    { 38, { 6, 7, 7 }, 3 },         // 3 does: the sweep ends there
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Minimum);
    SetUp ();
    Configure (DRAM_TYPE_DDR3, 0x1, 0x1);
    CentredEyes (false, 10);
    for (unsigned c = 0; c < 2; c++) {
      Latencies (c, 0, 40, 9, 5);
      H->Eye.SetRoundTripMinimum (c, 0, C.Minimum);
    }
    WriteLog  Log;
    H->Mc.AddExtension (&Log);
    const UINT8  Tests[1] = { MarginReadTiming };
    const INT8   Shift[1] = { 0 };
    EXPECT_EQ (TightenTimingParameter (Data, 0x0C, Tests, 1, 2, 5, 10, 1, GetMarginResults (Data), Shift, 1, 0, 0x1, 0), 0u);
    std::vector<uint32_t>  Io;
    // Channel 0's I/O latency is 4 plus the offset, so 6, 7 and 8 are the tries of offsets 2, 3
    // and 4 and the repeated last value is the chosen one. The relaxed setting, 9, was already
    // programmed by Latencies and is not written again.
    for (const auto &W : Log.Writes) {
      if (W.first == 0x4024) Io.push_back (W.second & 0xF);
    }
    EXPECT_EQ (Io, C.Io);
    for (unsigned c = 0; c < 2; c++) {
      EXPECT_EQ (+T (c).IoLatencyOffset[0], C.Chosen) << c;
      // The round trip follows the offset, 35 + 4 = 39 in the first case, and so ends at the
      // hidden minimum.
      EXPECT_EQ (+T (c).RoundTripLatency[0], C.Minimum) << c;
      EXPECT_EQ (H->Mc.Get32 (0x4020 + 0x400 * c) & 0xFF, (uint32_t)C.Minimum) << c;
    }
  }
}

TEST_F (TurnaroundRig, ATestShiftOfTheCommandTimingsMovesBothLpddr3GroupTwoCodesAndStoresNothing)
{
  // The shift the round-trip optimisation tests at: both codes of group 2
  // (first and second command halves) move with the rest, the stored codes
  // stay, and an offset of 0 puts the registers back.
  Configure (DRAM_TYPE_LPDDR3, 0x3, 0x3);
  for (unsigned c = 0; c < 2; c++) {
    T (c).CommandDelay[0][0] = T (c).CommandDelay[0][1] = 0x22;
    T (c).CommandDelay[1][0] = 0x20;
    T (c).CommandDelay[1][1] = 0x30;
    T (c).CommandDelay[2][0] = T (c).CommandDelay[2][1] = 0x28;
    T (c).ControlDelay[0] = T (c).ControlDelay[1] = 0x10;
  }
  const INT32  Offsets[2] = { 12, -5 };
  ShiftCommandTimingForTest (Data, 0x3, Offsets, FALSE, FALSE, 0);
  for (unsigned c = 0; c < 2; c++) {
    SCOPED_TRACE (c);
    // The register holds the first code in the low bits and the second from bit 7 up. Channel 0
    // moves by 12 to 0x2C and 0x3C, channel 1 by -5 to 0x1B and 0x2B.
    uint32_t  Want = ((uint32_t)(0x30 + Offsets[c]) << 7) | (uint32_t)(0x20 + Offsets[c]);
    EXPECT_EQ (H->Mc.Get32 (0x1A08 + 0x100 * c), Want);
    EXPECT_EQ (H->Mc.Get32 (0x1408 + 0x100 * c) & 0x7F, (uint32_t)(0x28 + Offsets[c]));
    EXPECT_EQ (H->Mc.Get32 (0x1208 + 0x100 * c) & 0x7F, (uint32_t)(0x22 + Offsets[c]));
    // The stored codes must not move, since the return to offset 0 is computed from them.
    EXPECT_EQ (+T (c).CommandDelay[1][0], 0x20);
    EXPECT_EQ (+T (c).CommandDelay[1][1], 0x30);
  }

  const INT32  Back[2] = { 0, 0 };
  ShiftCommandTimingForTest (Data, 0x3, Back, FALSE, FALSE, 0);
  for (unsigned c = 0; c < 2; c++) {
    EXPECT_EQ (H->Mc.Get32 (0x1A08 + 0x100 * c), (0x30u << 7) | 0x20u) << c;
  }
}

TEST_F (TurnaroundRig, RoundTripOptimisationBringsEveryRankToItsMinimum)
{
  // Fields is the turnaround value put in the cache and Raised the expected round trip of channel
  // 0 rank 0, 0 meaning no change. That channel's minimums, 41 and 45, lie 4 apart; with a slack
  // of 2 the lower one comes up to 45 - 2 = 43. Channel 1's gap of 1 fits in both cases.
  struct Case { const char *What; uint32_t Fields; int Raised; } Cases[] = {
    { "read turnarounds cover the gap", 20, 0 },
    { "a slack of 2: rank 0 of channel 0 comes back up", 5, 43 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (DRAM_TYPE_DDR4, 0x3, 0x3);
    CentredEyes (false, 10);
    int  Minimum[2][2] = { { 41, 45 }, { 43, 44 } };
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 2; r++) {
        // Both ranks start with the same difference, 45 - 6 = 46 - 7 = 39, which has to be the
        // same after the optimisation.
        Latencies (c, r, 45 + (int)r, 6 + (int)r, 0);
        H->Eye.SetRoundTripMinimum (c, r, Minimum[c][r]);
      }
      Status.Channel[c].Images[IMAGE_400C] = (C.Fields << 16) | (C.Fields << 24);
      H->Mc.Set32 (0x403C + 0x400 * c, 0x1200 + c);
    }
    ASSERT_EQ (OptimiseRoundTripLatency (Data), 0u);
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 2; r++) {
        int  Want = (C.Raised != 0 && c == 0 && r == 0) ? C.Raised : Minimum[c][r];
        EXPECT_EQ (+T (c).RoundTripLatency[r], Want) << c << "/" << r;
        EXPECT_EQ ((H->Mc.Get32 (0x4020 + 0x400 * c) >> (8 * r)) & 0xFF, (uint32_t)Want) << c << "/" << r;
        EXPECT_EQ (T (c).RoundTripLatency[r] - T (c).IoLatency[r], 39) << c << "/" << r;   // the window did not move
      }
      EXPECT_EQ (H->Mc.Get32 (0x403C + 0x400 * c), 0x1200u + c);
    }
  }
}

TEST_F (TurnaroundRig, TurnaroundsAndReceiveControlsLandOnTheirHiddenLimits)
{
  // One single-rank DIMM a channel: the same-rank kinds and the receive controls only.
  Configure (DRAM_TYPE_DDR3, 0x1, 0x1);
  CentredEyes (true, 12);
  struct Field { UINT8 Kind; UINT32 Image, Shift; int Present, Limit; } Fields[] = {
    { 0x0E, IMAGE_4014, 0, 8, 7 },       // one below the present value
    { 0x10, IMAGE_4010, 0, 8, 9 },       // one above
    { 0x00, IMAGE_400C, 16, 6, 6 },      // a two-rank kind: not tried here
  };
  // The order must follow the IMAGE_ indices, because the table is used both to copy the images by
  // index and to look a field's register up through F.Image.
  static const uint32_t  Registers[7] = { 0x4000, 0x4004, 0x4070, 0x400C, 0x4010, 0x4014, 0x4018 };
  for (unsigned c = 0; c < 2; c++) {
    for (const auto &F : Fields) {
      Status.Channel[c].Images[F.Image] |= (uint32_t)F.Present << F.Shift;
      H->Eye.SetTurnaroundLimit (c, F.Kind, F.Limit);
    }
    for (unsigned i = 0; i < 7; i++) {
      H->Mc.Set32 (Registers[i] + 0x400 * c, Status.Channel[c].Images[i]);
    }
    H->Mc.Set32 (0x403C + 0x400 * c, 0x3400);
  }
  // The receive controls as the step will find them, and their limits around that.
  UpdateReceiveEnableControls (Data, 1);
  int  BaseA[2][8], BaseB[2][8];
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      uint32_t  L = Status.Channel[c].LastLane6C[b];
      // Field 0xA is a signed four-bit number from bit 14, field 0xB an unsigned three-bit number
      // from bit 18.
      BaseA[c][b] = Signed4 (L >> 14);
      BaseB[c][b] = (int)((L >> 18) & 7);
      // Kind 0xA gets tighter upwards and 0xB downwards, so the limits lie above the base for the
      // first and are counted up from two below it for the second.
      H->Eye.SetLaneTurnaroundLimit (c, b, 0xA, BaseA[c][b] + (int)(b % 4));
      H->Eye.SetLaneTurnaroundLimit (c, b, 0xB, BaseB[c][b] - 2 + (int)(b % 3));
    }
  }

  ASSERT_EQ (TightenTurnarounds (Data), 0u);
  for (unsigned c = 0; c < 2; c++) {
    for (const auto &F : Fields) {
      // Kind 0x0E has a seven-bit field, the other two have six bits.
      uint32_t  Mask   = (F.Kind == 0x0E) ? 0x7F : 0x3F;
      uint32_t  Cached = (Status.Channel[c].Images[F.Image] >> F.Shift) & Mask;
      EXPECT_EQ (Cached, (uint32_t)((F.Kind == 0) ? F.Present : F.Limit)) << c << " kind " << +F.Kind;
      EXPECT_EQ ((H->Mc.Get32 (Registers[F.Image] + 0x400 * c) >> F.Shift) & Mask, Cached) << c << " kind " << +F.Kind;
    }
    for (unsigned b = 0; b < 8; b++) {
      // Guard 1: one step short of the limit (0xA never past 2 of its 0..3, nor below the field's -4).
      uint32_t  L = Lane (c, b, 0x6C);
      EXPECT_EQ (Signed4 (L >> 14), std::max (-4, BaseA[c][b] + std::min ((int)(b % 4), 3) - 1)) << c << "/" << b;
      // Byte 1 has its limit at base - 2 + 1, and the guard of 1 backs off to the base itself.
      EXPECT_EQ ((int)((L >> 18) & 7), BaseB[c][b] - 2 + (int)(b % 3) + 1) << c << "/" << b;
      uint32_t  Cached = Status.Channel[c].LastLane6C[b];
      EXPECT_EQ (L, Cached) << c << "/" << b;
    }
    EXPECT_EQ (H->Mc.Get32 (0x403C + 0x400 * c), 0x3400u);
  }
}

TEST_F (TurnaroundRig, ATwoRankTurnaroundStopsAtTheFirstByteBelowNinetyPercent)
{
  // Kind 0 over 4..8 on a two-rank DIMM, measured with the clock 7 codes off each way.
  Configure (DRAM_TYPE_DDR3, 0x3, 0);
  CentredEyes (false, 12);
  for (unsigned r = 0; r < 2; r++) {
    for (unsigned b = 0; b < 8; b++) {
      T (0).ClockDelay[r] = 0x20;
      H->Eye.SetArrival (0, r, b, -32);
    }
  }
  H->Eye.SetTurnaroundLimit (0, 0, 6);
  WriteLog  Log;
  H->Mc.AddExtension (&Log);
  const UINT8  Tests[3] = { MarginReadVref, MarginReadTiming, MarginRecvEnable };
  const INT8   Shifts[2] = { -7, 7 };
  ASSERT_EQ (TightenTimingParameter (Data, 0x00, Tests, 3, 4, 8, 0xC, 1, GetMarginResults (Data), Shifts, 2, 0, 0xF, 0), 0u);
  std::vector<uint32_t>  Tried;
  std::vector<uint32_t>  Clocks;
  for (const auto &W : Log.Writes) {
    if (W.first == 0x400C) Tried.push_back ((W.second >> 16) & 0x3F);
    if (W.first == 0x180C) Clocks.push_back (W.second & 0x7F);
  }
  // The register is written several times with the same value, so repeats in a row are folded and
  // only the changes are left.
  Tried.erase (std::unique (Tried.begin (), Tried.end ()), Tried.end ());
  EXPECT_EQ (Tried, (std::vector<uint32_t>{ 8, 7, 6, 5, 6 }));       // 5 falls short: the channel keeps 6
  EXPECT_EQ ((Status.Channel[0].Images[IMAGE_400C] >> 16) & 0x3F, 6u);
  ASSERT_FALSE (Clocks.empty ());
  // Two shifts of 7 codes each way have to reach the clock register as 0x19 and 0x27.
  EXPECT_EQ (*std::min_element (Clocks.begin (), Clocks.end ()), 0x20u - 7);
  EXPECT_EQ (*std::max_element (Clocks.begin (), Clocks.end ()), 0x20u + 7);
  EXPECT_EQ (Clocks.back (), 0x20u);                                   // the clock back where it was
  // A channel with one single-rank DIMM has no use for the kind.
  Configure (DRAM_TYPE_DDR3, 0x1, 0);
  // Status 1 means that the kind does not apply: with one rank there is no second rank to turn
  // round to.
  EXPECT_EQ (TightenTimingParameter (Data, 0x00, Tests, 3, 4, 8, 0xC, 1, GetMarginResults (Data), Shifts, 2, 0, 0xF, 0), 1u);
}

TEST_F (TurnaroundRig, NinetyPercentKeepsAValueAndTheGuardBacksOff)
{
  // Kind 0xE (same rank) stepped down from 8 to 5 with its hidden limit at
  // 7: each clock past the limit narrows the read eyes (no bit skew) by the
  // shrink.  A byte still at 90 % of its margin at 8 keeps the value; below
  // 90 % (here 89.7 %) it finishes with the value before.  The guard backs
  // the chosen value off by its size.
  struct Case { double Half, Shrink; INT8 Guard; uint32_t Chosen; } Cases[] = {
    { 20, 0.1,       0, 6 },        // 18 of 20: exactly 90 %, kept; 5 (80 %) finishes with 6
    { 29, 3.0 / 29,  0, 7 },        // 26 of 29: 89.7 %, finished at 6 with 7
    { 20, 0.1,       1, 7 },
    { 29, 3.0 / 29,  2, 9 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << "half " << C.Half << ", guard " << +C.Guard);
    SetUp ();
    Configure (DRAM_TYPE_DDR3, 0x1, 0);
    CentredEyes (false, C.Half);
    for (unsigned b = 0; b < 8; b++) {
      emu::DataEye  E = MakeReadEye (0, 0, b);
      E.Timing = 0x20;
      E.Vref = 0;
      E.HalfTiming = C.Half;
      E.HalfVref = C.Half + 6;
      // Without skew the measured margin is the eye's own half-width, so the percentages come out
      // as worked above.
      for (auto &k : E.Skew) k = 0;
      H->Eye.SetReadEye (0, 0, b, E);
    }
    H->Eye.ShrinkPerClock = C.Shrink;
    // Replaces the seven-bit field alone, and the register is then loaded with the same image so
    // that cache and hardware agree at the start.
    Status.Channel[0].Images[IMAGE_4014] = (Status.Channel[0].Images[IMAGE_4014] & ~0x7Fu) | 8;
    H->Mc.Set32 (0x4014, Status.Channel[0].Images[IMAGE_4014]);
    H->Eye.SetTurnaroundLimit (0, 0x0E, 7);
    const UINT8  Tests[1] = { MarginReadTiming };
    const INT8   Shift[1] = { 0 };
    ASSERT_EQ (TightenTimingParameter (Data, 0x0E, Tests, 1, 5, 8, 0xC, 1, GetMarginResults (Data), Shift, 1, 0, 0x1, C.Guard), 0u);
    EXPECT_EQ (Status.Channel[0].Images[IMAGE_4014] & 0x7F, C.Chosen);
    EXPECT_EQ (H->Mc.Get32 (0x4014) & 0x7F, C.Chosen);
  }
}

TEST_F (TurnaroundRig, AByteFailingAtTheRelaxedSettingFailsTheTurnarounds)
{
  Configure (DRAM_TYPE_DDR3, 0x1, 0);
  CentredEyes (true, 12);
  emu::DataEye  Closed = MakeReadEye (0, 0, 3);
  // Narrower than one step, so with the bits' skews no timing suits the whole byte. There is then
  // no margin to take 90 % of, and the step ends with 0x23.
  Closed.HalfTiming = 0.2;
  H->Eye.SetReadEye (0, 0, 3, Closed);
  EXPECT_EQ (TightenTurnarounds (Data), 0x23u);
}

// ---------------------------------------------------------------------------
// The training-results HOB.
// ---------------------------------------------------------------------------

class ResultsRig : public MarginRig {
protected:
  void Fill ()
  {
    Configure (DRAM_TYPE_DDR4, 0x3, 0x1);
    // Channel 0: a two-rank DIMM 0; channel 1: a one-rank DIMM 0; DIMM 1 slots empty.
    const UINT8  Version[4] = { 1, 2, 3, 4 };
    std::memcpy (Data->Outputs.Version, Version, 4);
    Data->Outputs.TestLoopExponent = 0xFE;
    Data->Outputs.Controller.DeviceId = 0x1904;
    Data->Outputs.Controller.Revision = 8;
    Data->Outputs.Vdd[0] = 1200;
    Data->Inputs.TrainingHobEnable = 1;
    // A pattern that changes from byte to byte, so a shifted copy of the image is noticed; byte
    // 511 holds 511 * 7 modulo 256 = 0xF9.
    for (unsigned i = 0; i < SPD_IMAGE_SIZE; i++) {
      Data->Inputs.Channel[0].Dimm[0].Spd[i] = (UINT8)(i * 7);
    }
    CHANNEL_TRAINING  &Tr = T (0);
    for (unsigned b = 0; b < 8; b++) {
      for (unsigned i = 0; i < 8; i++) {
        // The outer numbers of each triple are the two margins, the middle one the code.
        Tr.ReadDeskew[1][b][i]  = { 10, 0, 20 };
        Tr.WriteDeskew[1][b][i] = { 12, 0, 15 };
        Tr.ReadVrefBits[1][b][i] = { 30, 0, 5 };
        Tr.WriteVrefBits[1][b][i] = { 9, 0, 8 };
      }
    }
    Tr.ReadDeskew[1][0][5] = { 7, 0, 8 };       // differ by 1: the first such wins
    Tr.ReadDeskew[1][1][1] = { 20, 0, 21 };
    Tr.CommandMargins[1][0] = 3; Tr.CommandMargins[1][1] = 4; Tr.CommandMargins[1][2] = 5; Tr.CommandMargins[1][3] = 6;
    Tr.RecvEnableDelay[1][2] = 0x123;
    Tr.ReadStrobeDelay[1][2][1] = 0x21;
    Tr.WriteDataDelay[1][2] = 0x1C0;
    SetModeRegisterSlot (Data, 0, 1, 3, 0x4567);
    Hob.assign (TRAINING_RESULTS_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE), 0);
    Scratch.assign (MEMORY_INIT_SCRATCH_HOB_LENGTH, 0);
    Scratch[sizeof (EFI_HOB_GUID_TYPE) + 0x18] = 2;
    // The vectors have to reach their final size first, because assign may move the storage whose
    // address is stored here.
    Data->Outputs.HobData[0] = (UINT32)(uintptr_t)Hob.data ();
    Data->Outputs.ScratchHob = (UINT32)(uintptr_t)Scratch.data ();
  }

  uint16_t U16 (size_t Offset) const { return (uint16_t)(Hob[Offset] | (Hob[Offset + 1] << 8)); }

  std::vector<uint8_t>  Hob, Scratch;
};

TEST_F (ResultsRig, TheRecordCarriesTheLayoutTheCrcAndTheRankMargins)
{
  Fill ();
  ASSERT_EQ (PublishTrainingResults (Data), 0u);
  EXPECT_EQ (H->Mc.Get32 (0x5430), (uint32_t)(uintptr_t)Hob.data ());
  EXPECT_EQ (std::memcmp (Hob.data (), &gTrainingResultsHobGuid, 16), 0);
  EXPECT_EQ (Hob[0x10] | (Hob[0x11] << 8), 0x235D);
  const uint8_t  Head[] = { 4, 3, 2, 1, 1, 2, 2, 2, 0x12, 0x48, 0xFE, 0xFF, 0xFF, 0xFF };
  EXPECT_EQ (std::memcmp (&Hob[0x16], Head, sizeof (Head)), 0);
  // The checksum covers a record whose own checksum field is zero, so it is recomputed on a copy
  // with those two bytes cleared.
  std::vector<uint8_t>  Copy = Hob;
  Copy[0x14] = Copy[0x15] = 0;
  UINT16  Crc = 0;
  ComputeCrc16 (Copy.data (), 0x235D, &Crc);
  EXPECT_EQ (U16 (0x14), Crc);
  // The scratch list took the GUID as its third entry.
  EXPECT_EQ (Scratch[0x18 + 0x18], 3);
  // The list had two entries of 16 bytes, so the new one starts 32 bytes after the first.
  EXPECT_EQ (std::memcmp (&Scratch[0x18 + 0x1C + 32], &gTrainingResultsHobGuid, 16), 0);

  // Controller record at 0x24.
  const size_t  C = 0x24;
  EXPECT_EQ (Hob[C], 1);
  EXPECT_EQ (U16 (C + 1), 0x1904);
  EXPECT_EQ (Hob[C + 3], 8);
  // The data rate is stored in tenths, cut off: 2133 / 10 = 213.
  EXPECT_EQ (U16 (C + 4), 213);
  EXPECT_EQ (U16 (C + 6), 1200);
  EXPECT_EQ (Hob[C + 8], 0x10);
  EXPECT_EQ (U16 (C + 9), 666);
  EXPECT_EQ (U16 (C + 0xB), 650);
  EXPECT_EQ (U16 (C + 0xD), 666);
  EXPECT_EQ (Hob[C + 0xF], 0x10);
  EXPECT_EQ (Hob[C + 0x10], 0x10);
  // A DIMM record is a status byte, two ranks of 0x344, 0x40 bytes from 0x689 and the 512-byte SPD
  // image from 0x6C9, 0x8C9 in all. A channel is 2 + 2 * 0x8C9 = 0x1194, and 0x24 + 0x11 + 2 *
  // 0x1194 gives the length 0x235D.
  const size_t  Ch0 = C + 0x11, Dimm0 = Ch0 + 2, Rank1 = Dimm0 + 1 + 0x344;
  EXPECT_EQ (Hob[Ch0], 1);
  EXPECT_EQ (Hob[Ch0 + 1], 2);
  EXPECT_EQ (Hob[Dimm0], 1);
  EXPECT_EQ (Hob[Dimm0 + 0x689], 0xFF);
  EXPECT_EQ (Hob[Dimm0 + 0x6C9 + 511], (uint8_t)(511 * 7));
  // Rank 1: the pairs, the per-bit block, the delays and the mode registers.
  EXPECT_EQ (Hob[Rank1], 1);
  EXPECT_EQ (Hob[Rank1 + 3], 7);       // read timing: bit 5 of byte 0 differs least (first of the ties)
  EXPECT_EQ (Hob[Rank1 + 4], 8);
  EXPECT_EQ (Hob[Rank1 + 5], 12);
  EXPECT_EQ (Hob[Rank1 + 7], 3);
  EXPECT_EQ (Hob[Rank1 + 8], 4);
  EXPECT_EQ (Hob[Rank1 + 0xD], 5);     // read reference: low side from the high place
  EXPECT_EQ (Hob[Rank1 + 0xE], 30);
  EXPECT_EQ (Hob[Rank1 + 0x11], 6);    // command reference low, high
  EXPECT_EQ (Hob[Rank1 + 0x12], 5);
  const size_t  Bit9 = Rank1 + 0x13 + 8 * 9;
  // Bit 9 is bit 1 of byte 1, eight bytes a bit, whose read timing was set to 20 and 21.
  EXPECT_EQ (Hob[Bit9], 20);
  EXPECT_EQ (Hob[Bit9 + 1], 21);
  EXPECT_EQ (Hob[Bit9 + 7], 9);        // write reference high
  // The per-bit block is 72 * 8 = 0x240 bytes long, so the delays start at 0x13 + 0x240 = 0x253.
  // They have two places a byte, and index 5 is the second place of byte 2.
  EXPECT_EQ (U16 (Rank1 + 0x253 + 2 * 5), 0x123);
  EXPECT_EQ (Hob[Rank1 + 0x29B + 5], 0x21);
  // The write delay is given in units of 64 codes here: 0x1C0 / 64 = 7.
  EXPECT_EQ (Hob[Rank1 + 0x2AD + 4], 7);
  EXPECT_EQ (U16 (Rank1 + 0x2C6 + 2 * (7 * 8 + 3)), 0x4567);
  // A DIMM slot not in use stays zero, and so does an absent channel's.
  const size_t  Dimm1 = Dimm0 + 0x8C9;
  for (size_t i = 0; i < 0x8C9; i++) {
    // An assertion, so the loop stops at the first wrong byte and does not report thousands.
    ASSERT_EQ (Hob[Dimm1 + i], 0) << i;
  }
  EXPECT_EQ (Hob[C + 0x11 + 0x1194 + 2], 1);      // channel 1 DIMM 0
  EXPECT_EQ (Hob[C + 0x11 + 0x1194 + 2 + 0x8C9], 0);
}

TEST_F (ResultsRig, NothingIsWrittenWithoutTheEnableAndNoHeaderWithoutTheScratchHob)
{
  Fill ();
  // A marker value: the register must keep it when the feature is off.
  H->Mc.Set32 (0x5430, 0x1234);
  Data->Inputs.TrainingHobEnable = 0;
  ASSERT_EQ (PublishTrainingResults (Data), 0u);
  EXPECT_EQ (H->Mc.Get32 (0x5430), 0x1234u);
  EXPECT_TRUE (std::all_of (Hob.begin (), Hob.end (), [] (uint8_t v) { return v == 0; }));

  Data->Inputs.TrainingHobEnable = 1;
  Data->Outputs.ScratchHob = 0;
  EXPECT_TRUE (FillTrainingResults (Data, Hob.data ()));
  // The GUID, length and checksum, 0x16 bytes, stay empty without the scratch HOB, while the body
  // from there on is still filled.
  EXPECT_TRUE (std::all_of (Hob.begin (), Hob.begin () + 0x16, [] (uint8_t v) { return v == 0; }));
  EXPECT_EQ (Hob[0x1A], 1);

  // A full scratch list is counted but not written past its end.
  Fill ();
  // Eight entries is a full list. The count still goes up to 9 and the function returns false, so
  // the count alone does not say how many entries are stored.
  Scratch[0x18 + 0x18] = 8;
  std::vector<uint8_t>  Before = Scratch;
  EXPECT_FALSE (FillTrainingResults (Data, Hob.data ()));
  EXPECT_EQ (Scratch[0x18 + 0x18], 9);
  EXPECT_TRUE (std::equal (Scratch.begin () + 0x18 + 0x1C, Scratch.end (), Before.begin () + 0x18 + 0x1C));
}

}  // namespace
