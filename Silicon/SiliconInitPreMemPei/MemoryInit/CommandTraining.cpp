/** @file
  Command, control and clock training: the first clock alignment (on
  LPDDR3 the command-bus training of CaTraining.cpp), the margin-based
  centring of the clocks, control codes and command groups, the command
  reference voltage, the DDR4 command drive and slew, the command rate,
  and the normalisation that moves every timing of a channel left by their
  common slack.  Beside them the
  clock sweep that measures the command margins.

  Phase-code groups are those of SetCommandTiming: 0 the clocks, 1-3 the
  command groups (2 with two codes on LPDDR3), 4 the per-rank control
  codes; 7-bit codes, 64 to one clock.
**/
#include "MemoryInit.h"

#define MC_CHANNEL_STRIDE       0x400
#define MC_IO_CHANNEL_STRIDE    0x100
#define LANE_SAMPLE             0x60
#define LANE_CONTROL_70         0x70
#define LANE_MULTICAST(Ch)      (0x3080U + MC_IO_CHANNEL_STRIDE * (Ch))

#define MC_CLOCK_BROADCAST      0x390C
#define MC_CLOCK_CODES(Ch)      (0x180CU + MC_IO_CHANNEL_STRIDE * (Ch))
#define MC_TEST_GO              0x4800
#define MC_TEST_LOOPS_A         0x49A0
#define MC_TEST_LOOPS_B         0x49A4
#define MC_READ_PREAMBLE(Ch)    (0x4194U + MC_CHANNEL_STRIDE * (Ch))
#define MC_CHANNEL_TIMING(Ch)   (0x4008U + MC_CHANNEL_STRIDE * (Ch))
#define MC_CHANNEL_CONFIG(Ch)   (0x401CU + MC_CHANNEL_STRIDE * (Ch))

// The LPDDR3 command pattern of the late control centring.
#define MC_CMD_PATTERN_A(Ch)    (0x4908U + 4U * (Ch))
#define MC_CMD_PATTERN_B(Ch)    (0x4910U + 8U * (Ch))
#define MC_CMD_PATTERN_C(Ch)    (0x4198U + MC_CHANNEL_STRIDE * (Ch))
#define MC_CMD_PATTERN_D(Ch)    (0x4958U + 4U * (Ch))
#define MC_TEST_START(Ch)       (0x48D8U + 8U * (Ch))
#define MC_TEST_WRAP(Ch)        (0x48E8U + 8U * (Ch))

/// MPR readout (MR3 = 4) and the lane settings that compare its pattern.
#define MR3_MPR_READOUT         4
#define MPR_LANE_BITS           0x60U
#define MPR_LANE_CONTROL_BITS   0x1000001U

#define MRC_NO_CLOCK_WINDOW     0x06
#define MRC_COMMAND_EYE_SMALL   0x0C

/// The command timing margin (slot 6 of the margin results).
#define MARGIN_COMMAND_TIMING   0x0C

// The command drive and slew: optimisation parameters, compensation targets and the codes that keep off the rails.
#define OPT_COMMAND_SLEW        0x1A
#define OPT_COMMAND_DRIVE       0x1D
#define OPT_COMMAND_DRIVE_MODE  0x1E
#define OPT_GRID_FULL           2
#define ALL_RANKS               0x0F
#define COMP_COMMAND_DRIVE      2
#define COMP_COMMAND_SLEW       6
#define MC_COMP_TARGETS_A       0x3A14
#define MC_COMP_TARGETS_B       0x3A18
#define COMMAND_SLEW_TOP        0x3D
#define COMMAND_SLEW_BOTTOM     2
#define COMMAND_DRIVE_BOTTOM    3
#define COMMAND_DRIVE_TOP       0x3C

#define CODE_MAX                0x7F
#define CLOCK_SWEEP_TOP         0x7E
// Larger than any offset in mReadOffsets (the last is 25), so it can be stored beside real offsets
// to mean that no offset gave a full match at that clock code.
#define NO_READ_OFFSET          32
// With the offsets 1, 9, 17 and 25, only the step from 1 to 25 exceeds this; 1 to 17 is exactly 16
// and still counts as the same window.
#define READ_OFFSET_JUMP        16
// Run widths are differences of even codes and so are even themselves: 16 is the widest run still
// treated as narrow, and 18 is the first to be centred.
#define NARROW_CLOCK_RUN        17

STATIC CONST UINT8  mReadOffsets[4]  = { 1, 9, 17, 25 };
STATIC CONST UINT8  mAllOnes[8]      = { 1, 1, 1, 1, 1, 1, 1, 1 };
/// The command reference is moved to each corner while a command or clock point is tested.
STATIC CONST INT8   mReferenceCorners[2] = { -8, 8 };

STATIC
BOOLEAN
IsLpddr3 (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
}

// Asked before a step gives up on a small eye. Without the flag the callers carry on with the code
// just programmed, so a small window by itself does not end the training.
STATIC
BOOLEAN
StopOnErrors (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_STOP_ON_TRAINING_ERROR) != 0);
}

/// MEMORY_BLOCK +0xB5: 2 moves the second command reference (target 3) with the first.
STATIC
BOOLEAN
SecondReferenceFollows (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Inputs.Config.Ddr4Only == 2);
}

STATIC
UINT8
ChannelRanks (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  return (UINT8)(Data->Outputs.Controller.Channel[Channel].RankMask & 0xF);
}

STATIC
CHANNEL_TRAINING *
Training (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  return &Data->Outputs.Controller.Channel[Channel].Training;
}

/// Moves the command reference (and, when it follows, the second one) by Offset, not stored.
STATIC
VOID
MoveCommandReference (
  IN MEMORY_INIT_DATA  *Data,
  IN INT32             Offset
  )
{
  // The callers end a series of tests by calling this with an Offset of 0, which takes the
  // reference back from the last corner tried.
  SetVrefOffset (Data, 2, 0, Offset, 0, 0, 0, 0);
  if (SecondReferenceFollows (Data)) {
    SetVrefOffset (Data, 3, 0, Offset, 0, 0, 0, 0);
  }
}

/// One test of the active channels, at each reference corner in turn when
/// a corner table is given: a channel fails when it fails at either.
STATIC
UINT8
TestAtCorners (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Active,
  IN CONST INT8        *Corners
  )
{
  // No test is run for an empty mask, and the 0 returned reads as "nothing failed". A caller for
  // which a channel may be out of range has to check its own active mask too, as SweepClockGroup
  // does.
  if (Active == 0) {
    return 0;
  }

  if (Corners == NULL) {
    return (UINT8)(RunTest (Data, Active, Data->Outputs.TestMode, mAllOnes, TRUE, 0) & Active);
  }

  UINT8  Failed = 0;
  // The second corner is skipped once every active channel has failed at the first, since it could
  // not change the result. The reference stays at the last corner tested, so putting it back is
  // left to the caller.
  for (UINT8 i = 0; (i < 2) && ((Failed & Active) != Active); i++) {
    MoveCommandReference (Data, Corners[i]);
    Failed |= RunTest (Data, Active, Data->Outputs.TestMode, mAllOnes, TRUE, 0);
  }

  return (UINT8)(Failed & Active);
}

// ---------------------------------------------------------------------------
// The first clock alignment.
// ---------------------------------------------------------------------------

/// Per channel: the first read offset at which every byte of the rank read
/// the MPR pattern right with the clocks at the code now programmed.
STATIC
VOID
ProbeMprReadout (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Rank,
  OUT UINT8             Recorded[MAX_CHANNEL]
  )
{
  MEMORY_INIT_STATUS  *Status  = MRC_STATUS (Data);
  UINT8               Holding  = 0;
  // Bits are gathered over the offsets and not cleared between them. The recorded offset is
  // therefore the one by which every byte has matched at least once: if lanes 0-3 match at offset
  // 1 and the others only at offset 9, 9 is recorded even if lanes 0-3 no longer match there.
  UINT16              Passed[MAX_CHANNEL] = { 0, 0 };
  // One bit for each lane, so 8 lanes give 0xFF and 9 lanes give 0x1FF.
  UINT16              AllBytes = (UINT16)((1U << TrainingLaneCount (Data)) - 1);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0);
    Recorded[Channel] = NO_READ_OFFSET;
    if (IsChannelPresent (&Data->Outputs, Channel) && (IsRankPresent (Data, Rank, Channel) != 0)) {
      Holding |= (UINT8)(1U << Channel);
      // MR3 is not written back here, so the rank is still in readout mode on return.
      // TrainCommandClock relies on JedecInit, which it runs before the next clock code and again
      // once the chosen codes are programmed.
      SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 3, MR3_MPR_READOUT);
      McWrite32 (Data, MC_READ_PREAMBLE (Channel), McRead32 (Data, MC_READ_PREAMBLE (Channel)) | BIT31);
    }
  }

  for (UINT8 i = 0; i < sizeof (mReadOffsets); i++) {
    SetMarginParameter (Data, MarginReadTiming, mReadOffsets[i], 0, 1, 0, 0, 0, 0, 0, 0, 0);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        // The compare bits are ORed into the saved lane image and written to the register alone.
        // The image stays unchanged, which lets the loop after the test restore the lane by
        // writing the image back.
        McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_CONTROL_70), Status->Channel[Channel].LastLane70[Byte] | MPR_LANE_BITS);
      }

      McWrite32 (Data, LANE_MULTICAST (Channel), Status->Channel[Channel].Last3080 | MPR_LANE_CONTROL_BITS);
    }

    ResetDdrIo (Data);
    McWrite32 (Data, MC_TEST_GO, 5);
    McDelay (Data, 2);
    ResetDdrIo (Data);
    McDelay (Data, 2);
    McWrite32 (Data, MC_TEST_GO, 2);

    BOOLEAN  Done = TRUE;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        if (McRead32 (Data, LaneRegisterAddress (Channel, Byte, LANE_SAMPLE)) == 1) {
          Passed[Channel] |= (UINT16)(1U << Byte);
        }
      }

      // The check against NO_READ_OFFSET keeps the first offset that completes the channel. While
      // another channel is still searching, this one is tested again at larger offsets, and these
      // must not replace it.
      if ((Passed[Channel] == AllBytes) && (Recorded[Channel] == NO_READ_OFFSET)) {
        Recorded[Channel] = mReadOffsets[i];
      }

      if (Passed[Channel] != AllBytes) {
        Done = FALSE;
      }

      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_CONTROL_70), Status->Channel[Channel].LastLane70[Byte]);
      }

      ResetDdrIo (Data);
      McWrite32 (Data, LANE_MULTICAST (Channel), Status->Channel[Channel].Last3080);
    }

    // Stops when all channels holding this rank are complete. If one of them never completes, all
    // four offsets are tried and that channel keeps NO_READ_OFFSET.
    if (Done) {
      break;
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Holding & (1U << Channel)) != 0) {
      McWrite32 (Data, MC_READ_PREAMBLE (Channel), McRead32 (Data, MC_READ_PREAMBLE (Channel)) & ~BIT31);
    }
  }
}

/// The clock code of one (channel, rank) from the read offsets recorded
/// per code: the middle of the widest passing run (wrapping past the top),
/// 0x40 for a narrow one; -1 when no run is wider than one code.
STATIC
INT32
ChooseClockCode (
  IN CONST UINT8  Recorded[64]
  )
{
  // Index i stands for clock code 2 x i. A failed neighbour holds 32, so the first match after a
  // gap passes whatever its offset, the limit then being 48. After an offset of 1 the limit is 17,
  // so a following 25 is marked as not passing and splits the run.
  BOOLEAN  Pass[64];
  for (UINT8 i = 0; i < 64; i++) {
    // A jump of the read offset by more than 16 is a clock slip, not a pass.
    Pass[i] = (BOOLEAN)((Recorded[i] != NO_READ_OFFSET) && ((i == 0) || (Recorded[i] <= Recorded[i - 1] + READ_OFFSET_JUMP)));
  }

  // BestWidth starts below zero so that a run of a single code, whose width is 0, is still taken
  // as the best so far; the check after the loop then turns it down together with the case of no
  // run at all.
  INT32  BestFirst = 0, BestWidth = -1, FirstRunEnd = -1;
  INT32  Start = -1;
  for (INT32 i = 0; i < 64; i++) {
    if (!Pass[i]) {
      continue;
    }

    if ((i == 0) || !Pass[i - 1]) {
      Start = i;
    }

    if ((i < 63) && Pass[i + 1]) {
      continue;
    }

    // A run ends at code 2 x i.
    INT32  Width = 2 * (i - Start);
    if (Start == 0) {
      FirstRunEnd = 2 * i;
    }

    // A run that reaches code 126 continues at code 0 when that passes too; the extra 2 is the
    // step from 126 to 0. With codes 116-126 and 0-10 passing, the width is 10 + 10 + 2 = 22 and
    // the centre 116 + 11 = 127. The test on Start keeps a run covering all the codes from being
    // added to itself.
    if ((i == 63) && Pass[0] && (Start != 0)) {
      Width += FirstRunEnd + 2;
    }

    // The comparison is strict, so of two equally wide runs the one at the lower codes is kept.
    if (Width > BestWidth) {
      BestWidth = Width;
      BestFirst = 2 * Start;
    }
  }

  if (BestWidth <= 0) {
    return -1;
  }

  if (BestWidth < NARROW_CLOCK_RUN) {
    return 0x40;
  }

  // The mask brings the middle of a wrapped run back into the 7-bit range: a run starting at 120
  // with a width of 40 has its middle at 140, which becomes code 12. A plain run from 20 to 60
  // gives 40.
  return (BestFirst + BestWidth / 2) & CODE_MAX;
}

UINT32
EFIAPI
TrainCommandClock (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // LPDDR3 takes a separate path altogether; nothing below runs for it.
  if (IsLpddr3 (Data)) {
    return TrainLpddrCommandBus (Data);
  }

  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT8                Ranks    = PresentRankUnion (Data);
  UINT8                Option   = (Outputs->DramType == DRAM_TYPE_DDR3) ? Data->Inputs.Ddr3IoOption : Data->Inputs.Ddr4IoOption;
  UINT8                Recorded[MAX_CHANNEL][MAX_RANK][64];

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      // The option and rank tests do not change within the loop, so it runs either for all lanes
      // of the rank or for none.
      for (UINT8 Byte = 0; (Byte < TrainingLaneCount (Data)) && (Option == 1) && (IsRankPresent (Data, Rank, Channel) != 0); Byte++) {
        UpdateReadRankDelays (Data, Channel, Rank, Byte, 5, 0x20);
      }
    }

    ClearLaneOffsetImages (Data, Channel);
  }

  SetupShortTest (Data, PresentChannelMask (Data), 10, 0, FALSE, FALSE);
  McWrite32 (Data, MC_TEST_LOOPS_A, 0);
  McWrite32 (Data, MC_TEST_LOOPS_B, 0);

  // Steps of 2 from 0 to 126 give 64 points, which fill the indices 0 to 63 of Recorded exactly.
  // Changing the step means changing the array size and ChooseClockCode with it.
  for (UINT32 Code = 0; Code <= CLOCK_SWEEP_TOP; Code += 2) {
    // The same code goes into four 7-bit fields, one for each rank: code 2 gives 0x408102.
    McWrite32 (Data, MC_CLOCK_BROADCAST, Code | (Code << 7) | (Code << 14) | (Code << 21));
    // Commands may have been clocked wrongly at the previous code and left the ranks in an unknown
    // state, so they are initialised again before the new code is judged.
    JedecInit (Data);
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      // Starting from NO_READ_OFFSET gives absent ranks an entry as well. Recorded has no initial
      // values, so each element needs this store before ChooseClockCode may read it.
      UINT8  Offsets[MAX_CHANNEL] = { NO_READ_OFFSET, NO_READ_OFFSET };
      if ((Ranks & (1U << Rank)) != 0) {
        ProbeMprReadout (Data, Rank, Offsets);
      }

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        Recorded[Channel][Rank][Code / 2] = Offsets[Channel];
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    UINT32  Codes = 0;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      INT32  Clock = ChooseClockCode (Recorded[Channel][Rank]);
      if (Clock < 0) {
        // This return does not depend on the stop-on-error flag, as there is no code that could be
        // programmed. A narrow window does not end up here; ChooseClockCode gives it 0x40.
        return MRC_NO_CLOCK_WINDOW;
      }

      Training (Data, Channel)->ClockDelay[Rank] = (UINT16)Clock;
      // The channel register takes the ranks as consecutive 7-bit fields, so it is written once
      // after the rank loop. The field of an absent rank stays 0.
      Codes |= (UINT32)Clock << (7 * Rank);
    }

    McWrite32 (Data, MC_CLOCK_CODES (Channel), Codes);
    ClearLaneOffsetImages (Data, Channel);
  }

  // The probing left the read offset at the last value tried, so it goes back to 0 before the
  // ranks are initialised for normal use.
  SetMarginParameter (Data, MarginReadTiming, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
  return JedecInit (Data);
}

// ---------------------------------------------------------------------------
// The clock sweep.
// ---------------------------------------------------------------------------

/// A channel's passing windows during a sweep, in offsets.
typedef struct {
  INT32  L, H;   ///< the widest run so far
  INT32  S, P;   ///< the run now open: start and last pass
  INT32  E, F;   ///< the end of the run from the first point, and the first point
} CLOCK_WINDOW;

// Steps the clocks of both channels together from the lower of the low bounds to the higher of the
// high bounds, with each channel active only inside its own bounds, and tracks the widest passing
// run of each. The window goes into the command timing margins of the selected ranks, where
// CenterClockAndControl reads it. When Apply is set, the clocks are also moved to its middle and
// stored.
UINT32
EFIAPI
SweepClockGroup (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Group,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN UINT8             SubGroup,
  IN CONST INT8        *LowBounds,
  IN CONST UINT8       *HighBounds,
  IN UINT8             Step,
  IN UINT8             Wrap,
  IN CONST VOID        *Corners,
  IN UINT8             NoCorners,
  IN UINT8             Apply
  )
{
  if (Group != CmdTimingClock) {
    return MRC_PARAMETER_NOT_HANDLED;
  }

  // LPDDR3 is swept in steps of 2 whatever the caller asked for. For the other types a step of 0
  // must be refused below, because the sweep would not advance.
  INT32         Stride = IsLpddr3 (Data) ? 2 : (INT32)Step;
  UINT8         Mask   = (UINT8)(ChannelMask & PresentChannelMask (Data));
  CONST INT8    *Table = (NoCorners != 0) ? NULL : (CONST INT8 *)Corners;
  INT32         Start[MAX_CHANNEL] = { 0, 0 };
  CLOCK_WINDOW  W[MAX_CHANNEL];

  if (Stride <= 0) {
    return MRC_PARAMETER_NOT_HANDLED;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    W[Channel].L = W[Channel].H = W[Channel].S = W[Channel].P = W[Channel].E = W[Channel].F = 0;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    UINT8  Ranks = (UINT8)(ChannelRanks (Data, Channel) & RankMask);
    for (UINT8 Rank = 0; (Rank < MAX_RANK) && (Apply != 0); Rank++) {
      if ((Ranks & (1U << Rank)) != 0) {
        // The stored code of the lowest selected rank that is present stands for the channel. It
        // is subtracted from the window's middle when the result is applied: a window of 20 to 60
        // with a stored code of 30 hands 40 - 30 = 10 to SetCommandTiming.
        Start[Channel] = Training (Data, Channel)->ClockDelay[Rank] & CODE_MAX;
        break;
      }
    }
  }

  // Both bounds are read even when one channel takes no part, so the unused channel needs bounds
  // that do not widen the sweep, such as the 0x7F and 0 that CenterClockAndControl starts from.
  INT32  First = MIN ((INT32)LowBounds[0], (INT32)LowBounds[1]);
  INT32  Last  = MAX ((INT32)HighBounds[0], (INT32)HighBounds[1]);
  for (INT32 v = First; v <= Last; v += Stride) {
    UINT8  Active = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((Mask & (1U << Channel)) != 0) && (v >= LowBounds[Channel]) && (v <= HighBounds[Channel])) {
        SetCommandTiming (Data, Channel, CmdTimingClock, (UINT8)(ChannelRanks (Data, Channel) & RankMask), SubGroup, v, 0);
        Active |= (UINT8)(1U << Channel);
      }
    }

    // The clocks have just moved under the DRAMs, so the ranks are initialised again before the
    // test; otherwise a failure at the previous point could spoil this one.
    JedecInit (Data);
    UINT8  Failed = TestAtCorners (Data, Active, Table);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) == 0) {
        continue;
      }

      CLOCK_WINDOW  *Win  = &W[Channel];
      BOOLEAN       Pass  = (BOOLEAN)(((Active & (1U << Channel)) != 0) && ((Failed & (1U << Channel)) == 0));
      INT32         Low   = LowBounds[Channel];
      // Seeds the window at the first point. For a channel that starts here, a failure puts all
      // fields one stride below Low, so the next pass is not adjacent and opens a new run. A pass
      // puts them at Low, which is also how the wrap test below recognises that the start of the
      // range passed.
      if (v == First) {
        Win->L = Win->H = Win->S = Win->P = Win->E = Win->F = Pass ? Low : Low - Stride;
        continue;
      }

      if (!Pass) {
        continue;
      }

      // E follows the run that began at the first point and stops moving at its first gap. It is
      // what a run at the top of the range is joined to.
      if (Win->E == v - Stride) {
        Win->E = v;
      }

      if (Win->P != v - Stride) {
        Win->S = v;
      }

      Win->P = v;
      // Near code 127 a run continues into the one at the start, so P is extended past the top by
      // the length of that first run plus one step. With a stride of 6, a run from 96 to 126 and a
      // first run from 0 to 24, P becomes 126 + 24 + 6 = 156, which makes the width 60 and the
      // middle 126.
      if ((Wrap != 0) && (v >= CODE_MAX - Stride) && (Win->F == Low)) {
        Win->P = v + (Win->E - Win->F + Stride);    // joins the run at the start
      }

      if (Win->P - Win->S > Win->H - Win->L) {
        Win->L = Win->S;
        Win->H = Win->P;
      }
    }
  }

  MARGIN_RESULTS  *Results = GetMarginResults (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    CLOCK_WINDOW  *Win   = &W[Channel];
    UINT8         Ranks  = (UINT8)(ChannelRanks (Data, Channel) & RankMask);
    // A window must span at least three steps, which is 18 codes at a stride of 6. If it is a
    // single point, or nothing passed, both edges are set to 0 so that the recorded margins are 0
    // as well. Without the stop flag the sweep still applies and records what it found.
    if (Win->H - Win->L < 3 * Stride) {
      if (Win->L == Win->H) {
        Win->L = Win->H = 0;
      }

      if (StopOnErrors (Data)) {
        return MRC_COMMAND_EYE_SMALL;
      }
    }

    if (Apply != 0) {
      SetCommandTiming (Data, Channel, CmdTimingClock, Ranks, SubGroup, (Win->H + Win->L) / 2 - Start[Channel], 1);
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((Ranks & (1U << Rank)) != 0) {
        MARGIN_ENTRY  *Entry = MarginEntry (Results, MARGIN_COMMAND_TIMING, Rank, Channel, 0);
        // Margins are kept in tenths of a code and without sign, so an edge at -12 is stored as
        // 120. The selected ranks share one window because they were swept together; byte 0
        // carries it.
        Entry->Low  = (UINT32)((Win->L < 0) ? -Win->L : Win->L) * 10;
        Entry->High = (UINT32)((Win->H < 0) ? -Win->H : Win->H) * 10;
      }
    }
  }

  if (Table != NULL) {
    MoveCommandReference (Data, 0);
  }

  return JedecInit (Data);
}

// ---------------------------------------------------------------------------
// Command and control groups.
// ---------------------------------------------------------------------------

/// Writes a code to a group for the channel's ranks of the mask, once for each sub-group bit set.
STATIC
VOID
WriteGroupCode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Group,
  IN UINT8             RankMask,
  IN UINT8             SubGroupBits,
  IN INT32             Code
  )
{
  UINT8  Ranks = (UINT8)(ChannelRanks (Data, Channel) & RankMask);
  // Sub-group bits are written one at a time: 3 writes the code to both sub-groups, and 0 writes
  // nothing.
  for (UINT8 Bit = 0; Bit < 2; Bit++) {
    if ((SubGroupBits & (1U << Bit)) != 0) {
      SetCommandTiming (Data, Channel, Group, Ranks, (UINT8)(1U << Bit), Code, 0);
    }
  }
}

// A binary search run on both channels at once. Direction 0 finds the lowest passing code and
// takes High as good; direction 1 finds the highest and takes Low as good. That starting code is
// not tested, so if all tried codes fail, both bounds close on it. With Low 0, High 64 and passes
// from 20 up, the codes tried are 32, 16, 24, 20, 18 and 19, and both bounds end at 20. The search
// relies on there being a single change from fail to pass between the bounds.
VOID
EFIAPI
FindCommandEdge (
  IN     MEMORY_INIT_DATA  *Data,
  IN     UINT8             Group,
  IN     UINT8             ChannelMask,
  IN     UINT8             RankMask,
  IN     UINT8             SubGroupBits,
  IN OUT UINT8             *Low,
  IN OUT UINT8             *High,
  IN     UINT8             Direction,
  IN     CONST INT8        *Corners
  )
{
  UINT8  Mask = (UINT8)(ChannelMask & 3);

  for (;;) {
    UINT8  Open = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((Mask & (1U << Channel)) != 0) && (Low[Channel] < High[Channel])) {
        Open |= (UINT8)(1U << Channel);
      }
    }

    if (Open == 0) {
      break;
    }

    UINT8  Mid[MAX_CHANNEL] = { 0, 0 };
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) != 0) {
        // Adding Direction rounds the middle up when searching for the upper edge. With Low 40 and
        // High 41, rounding down would try 40, a pass would leave Low at 40, and the loop would
        // not end. For a channel already finished the formula gives its edge, so it rests there
        // while the other one is searched.
        Mid[Channel] = (UINT8)((Low[Channel] + High[Channel] + Direction) / 2);
        WriteGroupCode (Data, Channel, Group, RankMask, SubGroupBits, Mid[Channel]);
      }
    }

    // Here a NULL table selects the default corners, unlike in SweepClockGroup, where it means
    // testing at the present reference. Finished channels are tested as well, but their result is
    // ignored below.
    UINT8  Failed = TestAtCorners (Data, Mask, (Corners != NULL) ? Corners : mReferenceCorners);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Open & (1U << Channel)) == 0) {
        continue;
      }

      BOOLEAN  Fail = (BOOLEAN)((Failed & (1U << Channel)) != 0);
      if (Direction == 0) {
        if (Fail) {
          Low[Channel] = (UINT8)(Mid[Channel] + 1);
        } else {
          High[Channel] = Mid[Channel];
        }
      } else {
        if (Fail) {
          High[Channel] = (UINT8)(Mid[Channel] - 1);
        } else {
          Low[Channel] = Mid[Channel];
        }
      }
    }

    // Failing commands may have left the DRAMs in a wrong state that would make the next code look
    // bad, so they are initialised again. After a clean pass this is not needed.
    if (Failed != 0) {
      JedecInit (Data);
    }
  }

  // Only the reference is put back. The group stays at the last code tried, which need not be the
  // edge or even pass, so the caller must program a final code.
  MoveCommandReference (Data, 0);
  JedecInit (Data);
}

// Searches the lower edge from the start code down and the upper edge from the start code up, then
// programs the middle for each channel taking part. The start code must therefore lie inside the
// eye. The clock group goes to SweepClockGroup instead, needs no start codes, and is applied
// whatever Update says.
UINT32
EFIAPI
CenterCommandGroup (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Group,
  IN UINT8             RankMask,
  IN UINT8             SubGroup,
  IN CONST UINT8       *StartCodes,
  IN UINT8             Update
  )
{
  // On LPDDR3 the command and control groups are searched only near their start code, and an eye
  // of 12 codes is accepted in place of 18.
  BOOLEAN  Narrowed = (BOOLEAN)(IsLpddr3 (Data) && (Group >= CmdTimingCommandA) && (Group <= CmdTimingControl));
  UINT8    Taking   = 0;
  INT8     LowBound[MAX_CHANNEL]  = { 0, 0 };
  UINT8    HighBound[MAX_CHANNEL] = { CODE_MAX, CODE_MAX };
  INT32    MinWidth = Narrowed ? 12 : 18;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel) && (SelectTestRanks (Data, Channel, RankMask, 0) != 0)) {
      Taking |= (UINT8)(1U << Channel);
    }

    if (Narrowed && (StartCodes != NULL)) {
      UINT8  Start = StartCodes[Channel];
      // The search reaches 0x20 to either side and is cut at the ends of the code range: a start
      // of 0x40 gives 0x20 to 0x60, 0x10 gives 0 to 0x30, and 0x60 gives 0x40 to 0x7F.
      LowBound[Channel]  = (INT8)((Start <= 0x20) ? 0 : Start - 0x20);
      HighBound[Channel] = (UINT8)((Start >= 0x5F) ? CODE_MAX : Start + 0x20);
    }
  }

  if (Group == CmdTimingClock) {
    return SweepClockGroup (Data, CmdTimingClock, Taking, RankMask, SubGroup, LowBound, HighBound, 6, 1, mReferenceCorners, 0, 1);
  }

  if (StartCodes == NULL) {
    return MRC_PARAMETER_NOT_HANDLED;
  }

  UINT8  Low[MAX_CHANNEL], High[MAX_CHANNEL], Edge[2][MAX_CHANNEL];
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    Low[Channel]  = (UINT8)LowBound[Channel];
    High[Channel] = StartCodes[Channel];
  }

  FindCommandEdge (Data, Group, Taking, RankMask, SubGroup, Low, High, 0, mReferenceCorners);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // The second search reuses Low and High, so the lower edge has to be saved first. The upper
    // search then begins from the start code again, not from the edge just found.
    Edge[0][Channel] = Low[Channel];
    Low[Channel]     = StartCodes[Channel];
    High[Channel]    = HighBound[Channel];
  }

  FindCommandEdge (Data, Group, Taking, RankMask, SubGroup, Low, High, 1, mReferenceCorners);
  UINT32  Status = MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Taking & (1U << Channel)) == 0) {
      continue;
    }

    INT32  L    = Edge[0][Channel];
    INT32  H    = High[Channel];
    // When both edges sit at the ends of the code range, the real edges were not seen and their
    // middle would mean nothing, so the start code is kept. Otherwise the middle is rounded up:
    // edges 20 and 61 give 41.
    INT32  Code = ((L == 0) && (H == CODE_MAX)) ? StartCodes[Channel] : (L + 1 + H) / 2;
    // A small eye sets the status but does not stop the code from being programmed or the other
    // channel from being handled. Whether it ends the training is decided by the callers.
    if (H - L < MinWidth) {
      Status = MRC_COMMAND_EYE_SMALL;
    }

    SetCommandTiming (Data, Channel, Group, (UINT8)(ChannelRanks (Data, Channel) & RankMask), SubGroup, Code, Update);
  }

  return Status;
}

// Centres the command groups one after another, each from its own stored code. With SetUp at 0 the
// caller must have prepared the test already and must clear the command sequence afterwards, as
// TrainLateCommandTiming does; LoopExponent has no effect then.
UINT32
EFIAPI
CenterCommandTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             LoopExponent,
  IN UINT8             SetUp,
  IN UINT8             Update
  )
{
  STATIC CONST UINT8  Ddr[2][3]    = { { CmdTimingCommandB, 1, 1 }, { CmdTimingCommandA, 1, 2 } };
  STATIC CONST UINT8  Lpddr[4][3]  = { { CmdTimingCommandC, 1, 0 }, { CmdTimingCommandB, 1, 1 }, { CmdTimingCommandB, 2, 1 },
                                       { CmdTimingCommandA, 2, 2 } };
  // Each row: group, sub-group, and the stored image (CHANNEL_TRAINING.CommandDelay) whose code starts it.
  UINT8    Channels = (UINT8)(ChannelMask & PresentChannelMask (Data));
  UINT8    Ranks    = PresentRankUnion (Data);
  BOOLEAN  Lpddr3   = IsLpddr3 (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    SelectTestRanks (Data, Channel, Ranks, 0);
  }

  if (SetUp != 0) {
    SetupReadWriteTest (Data, Channels, LoopExponent, 1, TRUE, FALSE);
  }

  UINT8  Rows = Lpddr3 ? 4 : 2;
  for (UINT8 i = 0; i < Rows; i++) {
    CONST UINT8  *Row = Lpddr3 ? Lpddr[i] : Ddr[i];
    UINT8        Start[MAX_CHANNEL];
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      Start[Channel] = (UINT8)(Training (Data, Channel)->CommandDelay[Row[2]][(Row[1] == 2) ? 1 : 0] & CODE_MAX);
    }

    UINT32  Status = CenterCommandGroup (Data, Row[0], Ranks, Row[1], Start, Update);
    if ((Status != MRC_SUCCESS) && StopOnErrors (Data)) {
      return Status;
    }
  }

  if (SetUp != 0) {
    ClearCommandSequence (Data);
  }

  return JedecInit (Data);
}

// Works in two stages. A coarse one tries five common codes for the control and command groups and
// measures the clock window at each without moving the stored clocks. The second programs the best
// code, sweeps the clocks again in finer steps and stores their centre.
UINT32
EFIAPI
CenterClockAndControl (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8    Ranks    = PresentRankUnion (Data);
  UINT8    Selected = 0;
  // Neutral bounds for a channel that is not selected: the lowest Low and highest High taken in
  // SweepClockGroup then come from the other channel.
  INT8     Low[MAX_CHANNEL]  = { CODE_MAX, CODE_MAX };
  UINT8    High[MAX_CHANNEL] = { 0, 0 };
  INT32    Best[MAX_CHANNEL] = { -1, -1 };
  UINT8    FirstBest[MAX_CHANNEL] = { 0, 0 }, LastBest[MAX_CHANNEL] = { 0, 0 };

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (SelectTestRanks (Data, Channel, Ranks, 0) == 0) {
      continue;
    }

    Selected |= (UINT8)(1U << Channel);
    UINT8  Largest = 0;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        Largest = (UINT8)MAX (Largest, Training (Data, Channel)->ClockDelay[Rank] & CODE_MAX);
      }
    }

    UINT16  Min, Max;
    GetDelayRange (Data, Channel, ChannelRanks (Data, Channel), &Min, &Max);
    Low[Channel]  = (INT8)Largest;
    // The data timings move with the clock and must not go beyond 0x1FF. Up to 0x17F there is room
    // for the full 127 codes; with a Max of 0x1A0 the range shrinks to 0x1FF - 0x1A0 = 0x5F.
    High[Channel] = (UINT8)(Largest + ((Max < 0x180) ? CODE_MAX : 0x1FF - Max));
  }

  // The common offset of the control and command codes that gives the widest clock window.
  for (UINT8 Offset = 0x20; Offset <= 0x60; Offset += 0x10) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) != 0) {
        SetCommandTiming (Data, Channel, CmdTimingControl, Ranks, 3, Offset, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 3, Offset, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 3, Offset, 1);
      }
    }

    // Called without corners and without Apply, so its only result is the window left in the
    // margin entries, which is read back below.
    SweepClockGroup (Data, CmdTimingClock, Selected, Ranks, 3, Low, High, 6, 1, NULL, 1, 0);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) == 0) {
        continue;
      }

      UINT8  Lowest = 0;
      // The sweep stores the same window for each selected rank, so the lowest rank present is
      // enough to read it.
      while ((Lowest < MAX_RANK - 1) && (IsRankPresent (Data, Lowest, Channel) == 0)) {
        Lowest++;
      }

      MARGIN_ENTRY  *Entry = MarginEntry (GetMarginResults (Data), MARGIN_COMMAND_TIMING, Lowest, Channel, 0);
      INT32         Width  = (INT32)(Entry->High / 10) - (INT32)(Entry->Low / 10);
      if (Width > Best[Channel]) {
        Best[Channel]      = Width;
        // The first and last codes reaching the best width are both kept, so that a tie is settled
        // by its middle: equal widths at 0x30, 0x40 and 0x50 give 0x40, and at 0x30 and 0x40 alone
        // 0x38. A wider window restarts the pair.
        FirstBest[Channel] = LastBest[Channel] = Offset;
      } else if (Width == Best[Channel]) {
        LastBest[Channel] = Offset;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Selected & (1U << Channel)) != 0) {
      INT32  Code = (FirstBest[Channel] + LastBest[Channel]) / 2;
      SetCommandTiming (Data, Channel, CmdTimingControl, Ranks, 3, Code, 1);
      SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 3, Code, 1);
      SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 3, Code, 1);
    }
  }

  return SweepClockGroup (Data, CmdTimingClock, Selected, Ranks, 3, Low, High, 4, 1, NULL, 1, 1);
}

// On DDR3 and DDR4 the clocks and the common command and control code are settled first, then the
// command groups, and last the control codes by rank. LPDDR3 skips the first part and searches its
// control codes rank by rank with a command pattern of its own. The later searches start from the
// codes stored by the earlier ones, so the order matters.
UINT32
EFIAPI
TrainLateCommandTiming (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8   Ranks    = PresentRankUnion (Data);
  UINT8   Channels = PresentChannelMask (Data);
  UINT8   Start[MAX_CHANNEL] = { 0, 0 };
  UINT32  Status;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    SelectTestRanks (Data, Channel, Ranks, 0);
  }

  SetupReadWriteTest (Data, Channels, 14, 1, TRUE, FALSE);

  if (!IsLpddr3 (Data)) {
    UINT8  FirstChannel = ((Channels & 1) != 0) ? 0 : 1;
    // The command rate of the first present channel decides the starting code for both: 0x55 at
    // 2N, otherwise 0x40, which is one clock.
    UINT8  Code         = (SelectedTiming (Data, FirstChannel)->NMode == 2) ? 0x55 : 0x40;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Channels & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) == 0) {
          continue;
        }

        // The clock as early as the rank's data timings allow (they move with it).
        UINT16  Min, Max;
        GetDelayRange (Data, Channel, (UINT8)(1U << Rank), &Min, &Max);
        // Limited by both the rank's smallest data timing and its clock code, so neither goes
        // below zero: with a Min of 0x50 and a clock at 0x30 the move is 0x30.
        INT32  Move = MIN ((INT32)Min, (INT32)(Training (Data, Channel)->ClockDelay[Rank] & CODE_MAX));
        SetCommandTiming (Data, Channel, CmdTimingClock, (UINT8)(1U << Rank), (UINT8)(1U << Rank), -Move, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandB, ChannelRanks (Data, Channel), 1, Code, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandA, ChannelRanks (Data, Channel), 1, Code, 1);
        SetCommandTiming (Data, Channel, CmdTimingControl, ChannelRanks (Data, Channel), 0, 0x40, 1);
      }
    }

    Status = CenterClockAndControl (Data);
    if ((Status != MRC_SUCCESS) && StopOnErrors (Data)) {
      return Status;
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      // CenterClockAndControl has just given the ranks one common control code, so the one of rank
      // 0 serves as the start for all three rank sets below.
      Start[Channel] = (UINT8)(Training (Data, Channel)->ControlDelay[0] & CODE_MAX);
    }
  }

  // SetUp is 0 because the test was prepared above and is still needed for the control codes;
  // clearing the command sequence waits until the end of this function.
  Status = CenterCommandTiming (Data, Channels, 14, 0, 1);
  if ((Status != MRC_SUCCESS) && StopOnErrors (Data)) {
    return Status;
  }

  if (!IsLpddr3 (Data)) {
    // Ranks 0 and 1 are centred separately, while ranks 2 and 3 are tested together and receive
    // one shared code.
    STATIC CONST UINT8  Sets[3] = { BIT0, BIT1, BIT2 | BIT3 };
    for (UINT8 i = 0; i < 3; i++) {
      if ((Ranks & Sets[i]) == 0) {
        continue;
      }

      Status = CenterCommandGroup (Data, CmdTimingControl, Sets[i], 1, Start, 1);
      if ((Status != MRC_SUCCESS) && StopOnErrors (Data)) {
        return Status;
      }
    }
  } else {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Channels & (1U << Channel)) == 0) {
        continue;
      }

      // Written only now, since the command groups had to be centred with the read and write test
      // set up at the start.
      McWrite32 (Data, MC_CMD_PATTERN_A (Channel), 0);
      McWrite64 (Data, MC_CMD_PATTERN_B (Channel), 0x00080008, 0x80080020);
      McWrite32 (Data, MC_CMD_PATTERN_C (Channel), 0x2C08);
      McWrite8 (Data, MC_CMD_PATTERN_D (Channel), 0xFF);
      McWrite64 (Data, MC_TEST_START (Channel), 0, 0);
      McWrite64 (Data, MC_TEST_WRAP (Channel), 0x3F8, 0);
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((Ranks & (1U << Rank)) == 0) {
        continue;
      }

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        Start[Channel] = (IsRankPresent (Data, Rank, Channel) != 0) ? (UINT8)(Training (Data, Channel)->ControlDelay[Rank] & CODE_MAX) : 0;
      }

      Status = CenterCommandGroup (Data, CmdTimingControl, (UINT8)(1U << Rank), (UINT8)(1U << Rank), Start, 1);
      if ((Status != MRC_SUCCESS) && StopOnErrors (Data)) {
        return Status;
      }
    }
  }

  ClearCommandSequence (Data);
  return JedecInit (Data);
}

// ---------------------------------------------------------------------------
// The command reference.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
CenterCommandVref (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MARGIN_RESULTS  *Results  = GetMarginResults (Data);
  UINT8           Channels  = PresentChannelMask (Data);
  UINT8           Ranks     = PresentRankUnion (Data);
  BOOLEAN         Lpddr3    = IsLpddr3 (Data);
  // When set, each channel has a reference of its own, target 2 for channel 0 and 3 for channel 1.
  // Otherwise a single reference serves both and has to suit the weaker channel on each side.
  BOOLEAN         Two       = (BOOLEAN)((Data->Outputs.DramType == DRAM_TYPE_DDR4) && (Data->Inputs.Config.Ddr4Only != 0));
  UINT32          Status;

  if (Lpddr3) {
    SetupReadWriteTest (Data, Channels, 10, 0, TRUE, FALSE);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Channels & (1U << Channel)) != 0) {
        SelectTestRanks (Data, Channel, ChannelRanks (Data, Channel), 0);
        ClearLaneOffsetImages (Data, Channel);
      }
    }

    SearchChannelMarginEdges (Data, Results, Channels, 0xF, 0, MarginCommandVref, 0, 1, 0x3F, 0, NULL);
    Status = JedecInit (Data);
  } else {
    Status = SweepAndCenterBytes (Data, Channels, MarginCommandVref, 0, 10, 0, 0);
  }

  // Per channel the smallest margins on each side.
  UINT32  Low[MAX_CHANNEL]  = { 0xFFFF, 0xFFFF };
  UINT32  High[MAX_CHANNEL] = { 0xFFFF, 0xFFFF };
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < (Lpddr3 ? 1 : MAX_RANK); Rank++) {
      if (!Lpddr3 && (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < (Lpddr3 ? 1 : TrainingLaneCount (Data)); Byte++) {
        MARGIN_ENTRY  *Entry = MarginEntry (Results, MarginCommandVref, Rank, Channel, Byte);
        Low[Channel]  = MIN (Low[Channel], Entry->Low);
        High[Channel] = MIN (High[Channel], Entry->High);
      }
    }
  }

  INT32  Offset[MAX_CHANNEL] = { 0, 0 };
  if (!Two) {
    // An absent channel still holds 0xFFFF and so does not limit the minimum.
    UINT32  L = MIN (Low[0], Low[1]);
    UINT32  H = MIN (High[0], High[1]);
    Low[0]  = Low[1]  = L;
    High[0] = High[1] = H;
    // Half the difference between the sides is the distance to the centre. Margins are in tenths,
    // hence the division when the reference is set: with Low 200 and High 260 the offset is 30 and
    // the reference moves by 3.
    Offset[0] = Offset[1] = ((INT32)H - (INT32)L) / 2;
    SetVrefOffset (Data, 2, 1, Offset[0] / 10, 0, 0, 0, 0);
  } else {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Channels & (1U << Channel)) != 0) {
        Offset[Channel] = ((INT32)High[Channel] - (INT32)Low[Channel]) / 2;
        SetVrefOffset (Data, (UINT8)(2 + Channel), 1, Offset[Channel] / 10, 0, 0, 0, 0);
      }
    }
  }

  JedecInit (Data);

  UINT16  Target = GetMarginTarget (Data, MarginWriteVref, 0);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) == 0) {
      continue;
    }

    if ((Low[Channel] + High[Channel] < Target / 2U) && StopOnErrors (Data)) {
      return MRC_COMMAND_EYE_SMALL;
    }

    // With one shared reference both channels hold the same minima, so checking the first present
    // one is enough.
    if (!Two) {
      break;
    }
  }

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Ranks & (1U << Rank)) == 0) {
      continue;
    }

    for (UINT8 Channel = 0; Channel < (Two ? MAX_CHANNEL : 1); Channel++) {
      if (Two && ((Channels & (1U << Channel)) == 0)) {
        continue;
      }

      MARGIN_ENTRY  *Entry = MarginEntry (Results, MarginCommandVref, Rank, Channel, 0);
      // The stored margins are adjusted to the new centre instead of being measured again: 200 and
      // 260 with an offset of 30 become 230 on both sides. With a shared reference only the entry
      // of channel 0 is updated.
      Entry->Low  = (UINT32)MAX (0, (INT32)Low[Channel] + Offset[Channel]);
      Entry->High = (UINT32)MAX (0, (INT32)High[Channel] - Offset[Channel]);
    }
  }

  ClearCommandSequence (Data);
  return Status;
}

// ---------------------------------------------------------------------------
// DDR4 command drive and slew.
// ---------------------------------------------------------------------------

/// Re-centres the command groups on the new drive and the command reference on them.
STATIC
UINT32
RecentreCommands (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // CenterCommandTiming passes on a small eye only when the stop flag is set, so without it the
  // reference is centred even after a poor command eye.
  UINT32  Status = CenterCommandTiming (Data, PresentChannelMask (Data), 10, TRUE, TRUE);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  return CenterCommandVref (Data);
}

/// Sweeps Parameters over Start..Stop against the command reference and
/// command timing margins (timing weighted twice) and keeps the best point.
STATIC
VOID
OptimiseCommandParameters (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST UINT8       *Parameters,
  IN UINT8             Count,
  IN CONST INT8        *Start,
  IN CONST INT8        *Stop,
  IN UINT8             LoopExponent
  )
{
  STATIC CONST UINT8  Tests[2]   = { MarginCommandVref, MARGIN_COMMAND_TIMING };
  STATIC CONST UINT8  Weights[3] = { 1, 2, 0 };
  OPT_RESULT          Result;

  OptimizeParameters (Data, &Result, Data->Outputs.ChannelMask, ALL_RANKS, Parameters, Count, OPT_GRID_FULL, Tests, 2,
                      Weights, NULL, Start, Stop, LoopExponent, 1, 0, FALSE, 0, 0);
}

/**
  Command slew (DDR4): the slew range whose compensation codes stay off the
  rails, then the best slew for the command margins, and the commands and
  their reference centred again.
**/
UINT32
EFIAPI
OptimiseCommandDriveA (
  IN MEMORY_INIT_DATA  *Data
  )
{
  INT8  First = GetOptParameterRange (Data, OPT_COMMAND_SLEW, 0);
  INT8  Last  = GetOptParameterRange (Data, OPT_COMMAND_SLEW, 1);
  INT8  Low   = First;

  // The slowest slew whose code is below the top rail, then the fastest up to the first code at the bottom one.
  while ((Low < Last) && (SetCompTarget (Data, COMP_COMMAND_SLEW, EncodeSlewDelay (Data, (UINT8)Low), FALSE, FALSE) >
                          COMMAND_SLEW_TOP))
  {
    Low++;
  }

  // Codes are expected to fall as the slew value rises, so the search can go on from Low. It ends
  // on the first value whose code is 2 or less, or on Last: codes of 9, 5, 2 and 1 for successive
  // values stop it at the third.
  INT8  High = Low;
  while ((High < Last) && (SetCompTarget (Data, COMP_COMMAND_SLEW, EncodeSlewDelay (Data, (UINT8)High), FALSE, FALSE) >
                           COMMAND_SLEW_BOTTOM))
  {
    High++;
  }

  // The trial targets were not kept, so the saved image still holds the earlier setting. Writing
  // it back and requesting an update undoes the trials before the real sweep.
  McWrite32 (Data, MC_COMP_TARGETS_B, MRC_STATUS (Data)->CompTargetsB);
  RequestRegisterUpdate (Data);

  STATIC CONST UINT8  Parameters[1] = { OPT_COMMAND_SLEW };
  OptimiseCommandParameters (Data, Parameters, 1, &Low, &High, 14);
  return RecentreCommands (Data);
}

/// Whether the command drive target gives a compensation code off the rails (not kept).
STATIC
BOOLEAN
DriveOffRails (
  IN MEMORY_INIT_DATA  *Data,
  IN INT8              Target
  )
{
  UINT8  Code = SetCompTarget (Data, COMP_COMMAND_DRIVE, Target, FALSE, FALSE);
  return (BOOLEAN)((Code >= COMMAND_DRIVE_BOTTOM) && (Code <= COMMAND_DRIVE_TOP));
}

/**
  Command drive (DDR4): the drive targets whose compensation codes stay off
  the rails, then the best drive and drive mode for the command margins, and
  the commands and their reference centred again.
**/
UINT32
EFIAPI
OptimiseCommandDriveB (
  IN MEMORY_INIT_DATA  *Data
  )
{
  INT8  Low  = GetOptParameterRange (Data, OPT_COMMAND_DRIVE, 0);
  INT8  High = GetOptParameterRange (Data, OPT_COMMAND_DRIVE, 1);

  // The two loops close in from both ends and stop when they meet, so the range is not empty even
  // if no target is off the rails; it is then the single highest target.
  while ((Low < High) && !DriveOffRails (Data, Low)) {
    Low++;
  }

  while ((High > Low) && !DriveOffRails (Data, High)) {
    High--;
  }

  // The drive target back as it was; the sweep below updates the
  // compensation at each drive it tries.
  McWrite32 (Data, MC_COMP_TARGETS_A, MRC_STATUS (Data)->CompTargetsA);

  STATIC CONST UINT8  Parameters[2] = { OPT_COMMAND_DRIVE, OPT_COMMAND_DRIVE_MODE };
  // Start and Stop run parallel to Parameters: index 0 is the drive, narrowed above, and index 1
  // the drive mode over its full range.
  INT8                Start[2]      = { Low, GetOptParameterRange (Data, OPT_COMMAND_DRIVE_MODE, 0) };
  INT8                Stop[2]       = { High, GetOptParameterRange (Data, OPT_COMMAND_DRIVE_MODE, 1) };
  OptimiseCommandParameters (Data, Parameters, 2, Start, Stop, 12);
  return RecentreCommands (Data);
}

// ---------------------------------------------------------------------------
// Normalisation and the command rate.
// ---------------------------------------------------------------------------

VOID
EFIAPI
ShiftChannelTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN INT32             Offset,
  IN UINT8             Update
  )
{
  CHANNEL_TRAINING  *T      = Training (Data, Channel);
  BOOLEAN           Lpddr3  = IsLpddr3 (Data);
  UINT8             Ranks   = ChannelRanks (Data, Channel);
  BOOLEAN           KeepClock1 = (BOOLEAN)((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_NO_CLOCK_1) != 0);

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (IsRankPresent (Data, Rank, Channel) == 0) {
      continue;
    }

    // For the clocks SetCommandTiming is given the bare offset, while the control and command
    // groups get their stored code plus the offset. With the no-clock-1 flag the clock of rank 1
    // stays where it is, though its control code still moves.
    if (!Lpddr3 && !((Rank == 1) && KeepClock1)) {
      SetCommandTiming (Data, Channel, CmdTimingClock, (UINT8)(1U << Rank), (UINT8)(1U << Rank), Offset, Update);
    }

    SetCommandTiming (Data, Channel, CmdTimingControl, (UINT8)(1U << Rank), 0, (INT32)T->ControlDelay[Rank] + Offset, Update);
  }

  // Images read before the writes below change them.
  INT32  GroupC     = T->CommandDelay[0][0];
  INT32  GroupB0    = T->CommandDelay[1][0];
  INT32  GroupB1    = T->CommandDelay[1][1];
  INT32  GroupA0    = T->CommandDelay[2][0];
  INT32  GroupA1    = T->CommandDelay[2][1];
  SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 1, GroupB0 + Offset, Update);
  if (!Lpddr3) {
    SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 1, GroupA0 + Offset, Update);
    return;
  }

  for (UINT8 Clock = 0; Clock < 2; Clock++) {
    // LPDDR3 clocks move by clock group and not by rank, and a group with no bytes mapped to it is
    // left alone.
    if (Data->Inputs.Channel[Channel].DqByteMap[Clock] != 0) {
      SetCommandTiming (Data, Channel, CmdTimingClock, Ranks, (UINT8)(1U << Clock), Offset, Update);
    }
  }

  SetCommandTiming (Data, Channel, CmdTimingCommandC, Ranks, 1, GroupC + Offset, Update);
  SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 2, GroupB1 + Offset, Update);
  SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 1, GroupA1 + Offset, Update);
}

UINT32
EFIAPI
NormaliseCommandTiming (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // Everything that moves with the channel's timing bounds the shift:
    // no code may be pushed below zero (a clock code would wrap round).
    CHANNEL_TRAINING  *T = Training (Data, Channel);
    UINT16            Lowest;
    GetRankTimingRange (Data, Channel, ChannelRanks (Data, Channel), &Lowest, NULL);
    INT32  m       = Lowest;
    // The starting value only has to be no smaller than a real receive enable; the loops below
    // bring it down to the smallest one of the present ranks.
    INT32  Receive = 0x1FF;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        Receive = MIN (Receive, (INT32)T->RecvEnableDelay[Rank][Byte]);
      }
    }

    // The shift must leave the earliest receive enable at 0x80 or later. With a lowest timing of
    // 0x30 and a smallest receive enable of 0xA0, the channel moves left by 0x20; below 0x80 it
    // does not move at all.
    m = (Receive < 0x80) ? 0 : MIN (m, Receive - 0x80);
    ShiftChannelTiming (Data, Channel, -m, 1);
  }

  JedecInit (Data);
  return MRC_SUCCESS;
}

// Programs the command rate and the delay that goes with it, then shortens the round trips to
// match. The cut is taken from the stored latencies, so a second call would shorten them again.
UINT32
EFIAPI
ApplyCommandRate (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT8                OneN     = Data->Inputs.Config.OneNCommandMode;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    UINT32  Rate   = SelectedTiming (Data, Channel)->NMode;
    UINT32  Config = McRead32 (Data, MC_CHANNEL_CONFIG (Channel)) & ~(UINT32)0xC;
    if (Rate >= 2) {
      // The two-bit field holds the rate less one, so 2N gives 1 and 3N gives 2. At 1N it stays 0,
      // unless a 1N mode is configured: then it becomes 3 and the mode goes into bits 4-6, which
      // are otherwise left as read.
      Config |= ((Rate - 1) & 3) << 2;
    } else if (OneN != 0) {
      Config = (Config & ~(UINT32)0x70) | (3U << 2) | (((UINT32)OneN & 7) << 4);
    }

    McWrite32 (Data, MC_CHANNEL_CONFIG (Channel), Config);

    UINT32  Delay  = GetRateDependentDelay (Outputs->DramType, Outputs->DataRate, Outputs->Tck, (UINT8)Rate);
    UINT32  Timing = McRead32 (Data, MC_CHANNEL_TIMING (Channel));
    // The delay has a four-bit field, so it is held between 5 and 15; a result of 17 is written as
    // 15 and does not spill into the next field.
    McWrite32 (Data, MC_CHANNEL_TIMING (Channel), (Timing & ~0xF0U) | ((UINT32)Clamp ((INT32)Delay, 5, 15) << 4));

    // A round trip shorter than the change (one receive enable never
    // trained) stops at 0 rather than wrapping round its 7-bit field.
    CHANNEL_TRAINING  *T     = Training (Data, Channel);
    UINT8             Change = (Rate == 2) ? 2 : 4;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        UINT8  Present = T->RoundTripLatency[Rank];
        T->RoundTripLatency[Rank] = (UINT8)((Present > Change) ? Present - Change : 0);
      }
    }

    // Comes after the rank loop so that the registers are written from latencies that have all
    // been adjusted.
    ProgramRoundTripLatency (Data, Channel);
  }

  return MRC_SUCCESS;
}
