/** @file
  Turnaround tightening: each turnaround timing (the gaps the controller
  keeps between a read or write and the following access to the same rank,
  another rank of the DIMM or the other DIMM), the lanes' receive controls
  and the ranks' round-trip latency are stepped from a relaxed setting
  towards a tight one; at every step the data eye is measured with the
  edge searches, and each timing keeps the tightest value at which every
  byte lane still has 90 % of the margin it had at the relaxed setting.
  The test shifts the clock or the command timing around each measurement
  so that the margins are taken off the trained point.
**/
#include "MemoryInit.h"

// Applies only to the hold register at 0x403C. The test registers below sit 4 or 8 bytes apart per
// channel and the command group register 0x100 apart, so each address has to be formed with its
// own stride.
#define CHANNEL_STRIDE          0x400
#define MC_TURNAROUND_HOLD      0x403C
#define MC_TEST_CONTROL         0x48A8
#define MC_TEST_RANK_LENGTH     0x48EF
#define MC_TEST_RANKS           0x4930
#define MC_PATTERN_ORDER        0x4980
#define MC_IO_CHANNEL_STRIDE    0x100
#define MC_COMMAND_GROUP_B      0x1A08  ///< + 0x100 x channel: group 2's two codes (bits 0-6, 7-13)

// Starting value of every reference, so a byte that measures wider than 1280 at the relaxed
// setting is still judged against 1280. References only go down from here.
#define REFERENCE_MARGIN        1280    ///< 128 steps in tenths
// Floor of PairMargin and at the same time its failure mark: a byte that gives exactly 20 at the
// relaxed setting counts as having no usable eye and ends the run.
#define FAILED_MARGIN           20
// Only the round trip repeats its reference. Each repeat can lower a byte's reference but not
// raise it, so the comparison uses the worst of the five measurements.
#define REFERENCE_REPEATS       5
// Second dimension of the Reference array in TightenTimingParameter, which rejects longer test
// lists before it indexes the array. The longest list used here has six tests.
#define MAX_TIGHTEN_TESTS       8
#define CLOCK_CODE_MAX          127
#define MRC_ROUND_TRIP_FAILED   0x19

// Which channels a kind matters on.
#define NEEDS_NOTHING    0      ///< same-rank timings: every channel
#define NEEDS_TWO_RANKS  1      ///< a DIMM with two ranks
#define NEEDS_TWO_DIMMS  2
#define NEEDS_ANY        3      ///< the receive controls and the read-write turnarounds: every channel

// Indexed by kind. Kinds 0 to 7 alternate between needing a two-rank DIMM and needing two DIMMs, 8
// to 0xB run on any channel and may use both rank groups, and 0xC to 0x11 run on any channel with
// the plain rank order.
STATIC CONST UINT8  mKindNeeds[TIMING_PARAMETER_COUNT] = {
  1, 2, 1, 2, 1, 2, 1, 2, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0
};

/// The test-engine mode each kind measures with.
STATIC CONST UINT8  mKindTestMode[TIMING_PARAMETER_COUNT] = {
  3, 3, 3, 3, 5, 5, 8, 8, 0xB, 0xB, 0xB, 0xB, 0xE, 3, 9, 10, 6, 7
};

/// The rank orders of the turnaround test by the channel's test-rank mask (group 0: ranks of one DIMM; group 1: the two DIMMs).
STATIC CONST UINT8  mOrderMasks[6] = { 0xF, 0x7, 0xD, 0x5, 0x3, 0xC };
// Indexed by group, then by the position of the mask in mOrderMasks. Group 1 has length 0 for
// masks 0x3 and 0xC because both ranks are then on the same DIMM and no access can cross to the
// other one.
STATIC CONST UINT8  mOrderLength[2][6] = { { 8, 8, 8, 2, 2, 2 }, { 8, 4, 4, 2, 0, 0 } };
// In group 1 each entry is followed by a rank of the other DIMM (0 and 1 are on the first DIMM, 2
// and 3 on the second). In group 0 the neighbours are on the same DIMM wherever that DIMM has two
// ranks. Entries name only ranks that are in the row's mask, and this has to stay so, since
// ProgramRankOrder drops others.
STATIC CONST UINT8  mOrder[2][6][8] = {
  {
    { 1, 0, 1, 0, 2, 3, 2, 3 }, { 0, 1, 0, 1, 0, 1, 0, 2 }, { 0, 2, 3, 2, 3, 2, 3, 2 },
    { 0, 2 }, { 0, 1 }, { 2, 3 }
  },
  {
    { 0, 2, 1, 3, 0, 3, 1, 2 }, { 0, 2, 1, 2 }, { 0, 2, 0, 3 }, { 0, 2 }, { 0 }, { 0 }
  }
};
// Also the fallback for masks that are not in mOrderMasks, such as a channel with the single rank
// 0. ProgramRankOrder filters it by the rank mask.
STATIC CONST UINT8  mSameRankOrder[4] = { 0, 1, 2, 3 };

STATIC CONST TEST_ADDRESS_PATTERN  mTurnaroundAddress = {
  { 0, 0, 0, 0 }, { 0, 7, 0x7FF, 0x3FF }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 0x49, 0x35 }
};
STATIC CONST UINT8  mAllLanes[MAX_LANE] = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };

STATIC
BOOLEAN
HasTwoRankDimm (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  // DimmRanks gives a mask of the DIMM's own ranks, so 3 means that both are fitted. One such DIMM
  // is enough for the channel to qualify.
  return (BOOLEAN)((DimmRanks (Data, Channel, 0) == 3) || (DimmRanks (Data, Channel, 1) == 3));
}

STATIC
BOOLEAN
HasTwoDimms (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  // One rank on each DIMM is enough, so a channel can have two DIMMs and still have no two-rank
  // DIMM. The grouping in TightenTimingParameter depends on the two tests being independent.
  return (BOOLEAN)((DimmRanks (Data, Channel, 0) != 0) && (DimmRanks (Data, Channel, 1) != 0));
}

STATIC
BOOLEAN
IsLaneKind (
  IN UINT8  Kind
  )
{
  // These two kinds get a value of their own for each byte lane, while every other kind has one
  // value for the channel. The difference decides how values are written, when the stepping may
  // stop and how the final value is formed.
  return (BOOLEAN)((Kind == 0x0A) || (Kind == 0x0B));
}

/// A byte's margin from its two sides: three times the smaller plus the larger, halved.
STATIC
UINT32
PairMargin (
  IN UINT32  Low,
  IN UINT32  High
  )
{
  // Weighting the smaller side three to one makes an off-centre eye score lower than a centred one
  // of equal width: 30 and 50 give (90 + 50) / 2 = 70, where 40 and 40 give 80. Results below 20
  // are raised to FAILED_MARGIN, so callers can test for that one value.
  UINT32  Small = (Low < High) ? Low : High;
  UINT32  Large = (Low < High) ? High : Low;
  UINT32  m     = (3 * Small + Large) / 2;
  return (m < FAILED_MARGIN) ? FAILED_MARGIN : m;
}

// ---------------------------------------------------------------------------
// Shifts of the clock, the command reference and the command timing.
// ---------------------------------------------------------------------------

/// Offset limited so that every selected rank's clock code stays inside its field.
STATIC
INT32
LimitClockShift (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN INT32             Offset
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      INT32  Code = Data->Outputs.Controller.Channel[Channel].Training.ClockDelay[Rank] & 0x7F;
      // Every allowed interval contains 0, so clamping rank after rank only pulls the offset
      // towards 0 and the result fits all ranks whatever their order. With codes 5 and 60, an
      // offset of -7 becomes -5 at the first and stays -5 at the second.
      Offset = Clamp (Offset, -Code, CLOCK_CODE_MAX - Code);
    }
  }

  return Offset;
}

VOID
EFIAPI
ShiftMarginForTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN UINT8             What,
  IN INT32             Offset,
  IN UINT8             Sign,
  IN BOOLEAN           Reinitialise,
  IN BOOLEAN           Bracket
  )
{
  // Bracket puts the 5060 command in front of the shift and its waiting form behind it. When
  // Reinitialise is also set, JedecInit takes the place of the closing command.
  if (Bracket) {
    IssueCommand5060AndDelay (Data);
  }

  // What selects the shift: 2 moves the clock by Offset, 5 moves the reference by Offset, and 7
  // moves both. The clock move is relative to the trained code and is made with Update 0, so a
  // later call with Offset 0 brings the trained clock back.
  if ((What == 2) || (What == 7)) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (&Data->Outputs, Channel)) {
        SetCommandTiming (Data, Channel, CmdTimingClock, RankMask, 3, Offset, 0);
      }
    }
  }

  if ((What == 5) || (What == 7)) {
    // With both moved together, Offset belongs to the clock and the reference moves by a fixed 8
    // steps, down for Sign 0 and up for Sign 1. Sign has no effect on the other selections.
    INT32  Reference = (What == 7) ? (2 * (INT32)Sign - 1) * 8 : Offset;
    SetVrefOffset (Data, 2, 0, Reference, 0, 0, 0, 0);
    if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
      SetVrefOffset (Data, 3, 0, Reference, 0, 0, 0, 0);
    }
  }

  if (Reinitialise) {
    JedecInit (Data);
  } else if (Bracket) {
    IssueCommand5060AndWait (Data);
  }
}

// Moves the clock, control and command timings of each channel together by that channel's offset,
// so that their spacing to one another is kept. The clock is given the bare offset, while the
// others are given the trained code plus the offset. With Update 0 the stored codes stay as
// trained, which is why a second call with zero offsets undoes the first.
VOID
EFIAPI
ShiftCommandTimingForTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             RankMask,
  IN CONST INT32       Offsets[MAX_CHANNEL],
  IN BOOLEAN           Reinitialise,
  IN BOOLEAN           Bracket,
  IN UINT8             Update
  )
{
  BOOLEAN  Lpddr3 = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);

  if (Bracket) {
    IssueCommand5060AndDelay (Data);
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // The ranks are limited to those the channel has. The check for an empty mask is needed not
    // only to save work: the search for the lowest rank below would not end on a mask of 0.
    UINT8  Ranks = (UINT8)(RankMask & Data->Outputs.Controller.Channel[Channel].RankMask);
    if (!IsChannelPresent (&Data->Outputs, Channel) || (Ranks == 0)) {
      continue;
    }

    CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
    INT32             Off    = Offsets[Channel];
    UINT8             First  = 0;
    while ((Ranks & (1U << First)) == 0) {
      First++;
    }

    SetCommandTiming (Data, Channel, CmdTimingClock, Ranks, 3, Off, Update);
    // One control code is written for all selected ranks, taken from the lowest of them.
    SetCommandTiming (Data, Channel, CmdTimingControl, Ranks, 0, (INT32)(T->ControlDelay[First] & 0x7F) + Off, Update);
    SetCommandTiming (Data, Channel, CmdTimingCommandB, 0, 1, (INT32)(T->CommandDelay[1][0] & 0x7F) + Off, Update);
    if (Lpddr3) {
      SetCommandTiming (Data, Channel, CmdTimingCommandB, 0, 2, (INT32)(T->CommandDelay[1][1] & 0x7F) + Off, Update);
      if (Update == 0) {
        // The setter takes the code it is not given from the stored image, so
        // the second code's write put the first one back where it was stored:
        // both codes move with the rest of the channel's command timings.
        UINT32  First  = (UINT32)Clamp ((INT32)(T->CommandDelay[1][0] & 0x7F) + Off, 0, CLOCK_CODE_MAX);
        UINT32  Second = (UINT32)Clamp ((INT32)(T->CommandDelay[1][1] & 0x7F) + Off, 0, CLOCK_CODE_MAX);
        // Both codes go out in one write, because either one written alone through the setter
        // would reset the other. With trained codes 40 and 50 and an offset of 10, the fields
        // become 50 and 60, that is (60 << 7) | 50 = 0x1E32. The clamp keeps the first code from
        // running into the second one's bits.
        McWrite32 (Data, MC_COMMAND_GROUP_B + MC_IO_CHANNEL_STRIDE * Channel, (Second << 7) | First);
      }
    }

    SetCommandTiming (Data, Channel, CmdTimingCommandA, 0, 0, (INT32)(T->CommandDelay[2][0] & 0x7F) + Off, Update);
    SetCommandTiming (Data, Channel, CmdTimingCommandC, 0, 0, (INT32)(T->CommandDelay[0][0] & 0x7F) + Off, Update);
  }

  if (Reinitialise) {
    JedecInit (Data);
  } else {
    IssueCommand5060AndWait (Data);
  }
}

// ---------------------------------------------------------------------------
// The tightening engine.
// ---------------------------------------------------------------------------

/// The rank order of the turnaround test for one rank group of a channel.
STATIC
VOID
ProgramRankOrder (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Group,
  IN UINT8             RankMask,
  IN BOOLEAN           SameRank
  )
{
  CONST UINT8  *Order  = mSameRankOrder;
  UINT8        Length  = 4;

  // The order is looked up by exact mask. For the same-rank kinds the loop does not run at all,
  // and a mask with no match keeps the plain order 0, 1, 2, 3.
  for (UINT8 i = 0; !SameRank && (i < 6); i++) {
    if (mOrderMasks[i] == RankMask) {
      Order  = mOrder[Group][i];
      Length = mOrderLength[Group][i];
      break;
    }
  }

  UINT32  List  = 0;
  UINT32  Count = 0;
  for (UINT8 i = 0; i < Length; i++) {
    if ((RankMask & (1U << Order[i])) != 0) {
      // Four bits per entry with the first rank in the lowest ones, so at most eight entries fit.
      // Group 1 with mask 0xF gives 0x21303120.
      List |= (UINT32)Order[i] << (4 * Count++);
    }
  }

  // The length register takes the count less one. An empty list is therefore treated as one entry,
  // rank 0, as a count of 0 would wrap to 0xFF.
  Count = (Count == 0) ? 1 : Count;
  McWrite32 (Data, MC_TEST_RANKS + 4 * Channel, List);
  McWrite8 (Data, MC_TEST_RANK_LENGTH + 8 * Channel, (UINT8)(Count - 1));
}

/// Writes one value of the kind to a channel (every byte for the lane kinds).
STATIC
VOID
WriteKindValue (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Kind,
  IN INT32             Value,
  IN BOOLEAN           Keep,
  IN UINT8             RankMask
  )
{
  // Negative values pass through the UINT8 cast as two's complement, so -2 is handed over as 0xFE.
  // Keep is FALSE for the trial values of the stepping and TRUE for the value finally chosen.
  if (IsLaneKind (Kind)) {
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      SetTimingParameter (Data, Channel, Byte, Kind, (UINT8)Value, Keep, 0, RankMask);
    }

    return;
  }

  SetTimingParameter (Data, Channel, 0, Kind, (UINT8)Value, Keep, 0, RankMask);
  // Kinds 8 and 9 need a second call after the value is set, with the same Keep, so trial and
  // final values both go through the group adjustment.
  if ((Kind == 0x08) || (Kind == 0x09)) {
    AdjustTurnaroundGroup (Data, Channel, Kind, 0, Keep);
  }
}

/// The channel's pattern-order register for the kind's test (DDR4).
STATIC
VOID
SetPatternOrder (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Kind
  )
{
  CHANNEL_OUTPUT  *Ch      = &Data->Outputs.Controller.Channel[Channel];
  // True only if every fitted DIMM has 16 banks in total, for example 4 banks in each of 4 groups.
  // One DIMM with fewer puts the whole channel on the other order, and empty slots do not count.
  BOOLEAN         Sixteen  = TRUE;

  for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    if ((DimmRanks (Data, Channel, Dimm) != 0) && ((UINT32)Ch->Dimm[Dimm].Banks * Ch->Dimm[Dimm].BankGroups != 16)) {
      Sixteen = FALSE;
    }
  }

  // Kinds 0 to 7 and 0xD match neither branch and run with the order the register already holds.
  if ((Kind == 0x11) || (Kind == 0x0F) || ((Kind >= 0x08) && (Kind <= 0x0C))) {
    McWrite64 (Data, MC_PATTERN_ORDER + 8 * Channel, Sixteen ? 0x8440C840 : 0x04404040, Sixteen ? 0x00000CC8 : 0x00000440);
  } else if ((Kind == 0x10) || (Kind == 0x0E)) {
    McWrite64 (Data, MC_PATTERN_ORDER + 8 * Channel, 0x21103210, 0x00000332);
  }
}

// Steps one kind through Start to Stop on all channels that need it. Each step writes the trial
// value, then for every rank group, shift and test measures the eye and compares each byte with
// its reference from the relaxed end. Chosen holds the tightest value accepted so far and Finished
// the bytes that are settled. The result is written with Keep set if Apply is nonzero, otherwise
// the relaxed end is written back. A byte without margin at the relaxed end gives MRC_FAILURE.
UINT32
EFIAPI
TightenTimingParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Kind,
  IN CONST UINT8       *Tests,
  IN UINT8             TestCount,
  IN INT8              Start,
  IN INT8              Stop,
  IN UINT8             LoopExponent,
  IN UINT8             Apply,
  IN MARGIN_RESULTS    *Results,
  IN CONST INT8        *Shifts,
  IN UINT8             ShiftCount,
  IN UINT32            Reserved,
  IN UINT8             RankMask,
  IN INT8              Guard
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  BOOLEAN              Ddr4      = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4);
  UINT32               Lanes     = TrainingLaneCount (Data);
  UINT8                Taking    = 0;
  UINT8                Groups[2] = { 0, 0 };

  // Kind indexes the tables and TestCount the Reference array, so both are checked before anything
  // is read or written. Shifts may be NULL only when ShiftCount is 0.
  if ((Kind >= TIMING_PARAMETER_COUNT) || (TestCount > MAX_TIGHTEN_TESTS) || (Tests == NULL) ||
      ((ShiftCount != 0) && (Shifts == NULL)))
  {
    return MRC_FAILURE;
  }

  UINT8  Needs = mKindNeeds[Kind];
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel) || ((Outputs->Controller.Channel[Channel].RankMask & RankMask) == 0)) {
      continue;
    }

    BOOLEAN  TwoRanks = HasTwoRankDimm (Data, Channel);
    BOOLEAN  TwoDimms = HasTwoDimms (Data, Channel);
    BOOLEAN  Needed   = (BOOLEAN)((Needs == NEEDS_NOTHING) || (Needs == NEEDS_ANY) || ((Needs == NEEDS_TWO_RANKS) && TwoRanks) ||
                                  ((Needs == NEEDS_TWO_DIMMS) && TwoDimms));
    if (!Needed) {
      continue;
    }

    // Group 0 tests the ranks of one DIMM (every rank in order for the
    // same-rank kinds and on a channel with neither pair), group 1 the two DIMMs.
    Taking |= (UINT8)(1U << Channel);
    // For a kind that runs on any channel, two single-rank DIMMs give group 1 only, one DIMM gives
    // group 0 only, and two DIMMs of which one has two ranks give both. A channel with a single
    // rank still lands in group 0, so each channel taken is measured in at least one group.
    if ((Needs == NEEDS_NOTHING) || ((Needs != NEEDS_TWO_DIMMS) && TwoRanks) || ((Needs == NEEDS_ANY) && !TwoDimms)) {
      Groups[0] |= (UINT8)(1U << Channel);
    }

    if (TwoDimms && ((Needs == NEEDS_TWO_DIMMS) || (Needs == NEEDS_ANY))) {
      Groups[1] |= (UINT8)(1U << Channel);
    }
  }

  // At least two values are needed, one for the reference and one to compare with it. The failure
  // is returned before the test is set up, so the controller is unchanged; callers have to avoid
  // an empty range themselves.
  if ((Taking == 0) || (Stop <= Start)) {
    return MRC_FAILURE;
  }

  // The test of the kind.
  UINT8   TestKind = 0;
  UINT32  Bursts   = 0x80;
  if ((Kind == 6) || (Kind == 7) || (Kind == 0x0E) || (Kind == 0x0F)) {
    TestKind = 4;
  } else if ((Kind == 4) || (Kind == 5) || (Kind == 0x10) || (Kind == 0x11)) {
    TestKind = 3;
    Bursts   = 0x200;
  } else if ((Kind >= 0x08) && (Kind <= 0x0B)) {
    TestKind = 5;
  } else if (Kind == 0x0C) {
    Bursts = 4;
  }

  TEST_DATA_PATTERN  Pattern = { 4, 0, 9, 2 };
  SetupTest (Data, Taking, TestKind, Bursts, LoopExponent, &mTurnaroundAddress, 0, &Pattern, FALSE, FALSE, 0);
  Outputs->TestMode         = mKindTestMode[Kind];
  Outputs->TestLoopExponent = 1;

  UINT64  KeptOrder[MAX_CHANNEL] = { 0, 0 };
  for (UINT8 Channel = 0; Ddr4 && (Channel < MAX_CHANNEL); Channel++) {
    if ((Taking & (1U << Channel)) != 0) {
      // Read before SetPatternOrder overwrites it and written back after the stepping, also when
      // the reference failed.
      KeptOrder[Channel] = McRead64 (Data, MC_PATTERN_ORDER + 8 * Channel);
      SetPatternOrder (Data, Channel, Kind);
    }
  }

  // Relaxed to tight: upward for 0xA, downward for the others; the round
  // trip takes its reference at the relaxed end and then climbs from the
  // tight end.
  INT32    Direction = (Kind == 0x0A) ? 1 : -1;
  // Subtracting the penalty moves a result Guard steps back towards the relaxed end in either
  // direction: with Guard 1, a value of 2 becomes 1 when stepping up, and -2 becomes -1 when
  // stepping down.
  INT32    Penalty   = Direction * Guard;
  INT32    Relaxed   = (Direction > 0) ? Start : Stop;
  BOOLEAN  RoundTrip = (BOOLEAN)(Kind == 0x0C);
  // For Start 9 and Stop 11 an ordinary kind takes three steps: 11, 10 and 9. The round trip with
  // Start -6 and Stop 0 takes 5 + 6 = 11 steps: five references at 0, then -6 up to -1. Stop is
  // not tried again, since it is what Chosen already holds if nothing tighter passes.
  UINT32   Steps     = RoundTrip ? (UINT32)(REFERENCE_REPEATS + (Stop - Start)) : (UINT32)(Stop - Start + 1);
  UINT8    FirstRank = 0;
  UINT32   Status    = MRC_SUCCESS;
  BOOLEAN  Failed    = FALSE;

  while ((FirstRank < MAX_RANK) && (((RankMask & Outputs->RankMask) & (1U << FirstRank)) == 0)) {
    FirstRank++;
  }

  UINT16   Reference[MAX_CHANNEL][MAX_TIGHTEN_TESTS][MAX_LANE];
  INT32    Chosen[MAX_CHANNEL][MAX_LANE];
  // One bit per byte lane. Once a bit is set, that byte's choice is frozen and its later
  // measurements are ignored.
  UINT16   Finished[MAX_CHANNEL] = { 0, 0 };
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      // Starting at the relaxed end means that a byte which never passes a tighter value ends up
      // with the relaxed one.
      Chosen[Channel][Byte] = Relaxed;
      for (UINT8 t = 0; t < MAX_TIGHTEN_TESTS; t++) {
        Reference[Channel][t][Byte] = REFERENCE_MARGIN;
      }
    }
  }

  for (UINT32 i = 0; i < Steps; i++) {
    BOOLEAN  AtReference = RoundTrip ? (BOOLEAN)(i < REFERENCE_REPEATS) : (BOOLEAN)(i == 0);
    INT32    Value;
    if (RoundTrip) {
      Value = AtReference ? Relaxed : Start + (INT32)(i - REFERENCE_REPEATS);
    } else {
      Value = Relaxed + Direction * (INT32)i;
    }

    // The round trip writes nothing during its references: they are taken at the latency the
    // channel already has, so the caller must pass the present offset as Stop.
    for (UINT8 Channel = 0; !(RoundTrip && AtReference) && (Channel < MAX_CHANNEL); Channel++) {
      if ((Taking & (1U << Channel)) != 0) {
        WriteKindValue (Data, Channel, Kind, Value, FALSE, RankMask);
      }
    }

    for (UINT8 Group = 0; Group < 2; Group++) {
      UINT8  Channels = Groups[Group];
      if (Channels == 0) {
        continue;
      }

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
        if ((Channels & (1U << Channel)) != 0) {
          ProgramRankOrder (Data, Channel, Group, (UINT8)(Outputs->Controller.Channel[Channel].RankMask & RankMask),
                            (BOOLEAN)(mKindNeeds[Kind] == NEEDS_NOTHING));
          // The bit is set for the channels of this group and cleared for the others, so a channel
          // that took part in group 0 does not stay enabled while group 1 is measured. The rank
          // order is programmed again for each group for the same reason.
          McWrite32 (Data, Control, McRead32 (Data, Control) | BIT11);
        } else {
          McWrite32 (Data, Control, McRead32 (Data, Control) & ~BIT11);
        }
      }

      // Without a shift list the body still runs once, unshifted. Every shift is measured at every
      // step, and all of them share one reference per test, which is the smallest margin seen over
      // the shifts and groups.
      for (UINT8 s = 0; s < ((ShiftCount == 0) ? 1 : ShiftCount); s++) {
        INT32  Shift = (ShiftCount == 0) ? 0 : Shifts[s];
        INT32  Offsets[MAX_CHANNEL] = { 0, 0 };
        // Kinds 0 to 0xB and 0xD are stressed by moving the clock alone. The round trip and kinds
        // 0xE to 0x11 move the whole command timing instead, and here the offset is not passed
        // through LimitClockShift.
        BOOLEAN  ClockShift = (BOOLEAN)((Kind <= 0x0B) || (Kind == 0x0D));
        if (Shift != 0) {
          if (ClockShift) {
            ShiftMarginForTest (Data, Channels, RankMask, 2, LimitClockShift (Data, Channels, RankMask, Shift), 0, FALSE, FALSE);
          } else {
            Offsets[0] = ((Channels & 1) != 0) ? Shift : 0;
            Offsets[1] = ((Channels & 2) != 0) ? Shift : 0;
            ShiftCommandTimingForTest (Data, RankMask, Offsets, FALSE, FALSE, 0);
          }
        }

        for (UINT8 t = 0; t < TestCount; t++) {
          UINT8    Test      = Tests[t];
          BOOLEAN  DramVref  = (BOOLEAN)(Ddr4 && (Test == MarginWriteVref));
          // The search limit depends on what is moved: 0x24 for the DDR4 write reference, 0x3F for
          // the other reference searches and 0x1F for the timing searches.
          UINT8    Limit     = DramVref ? 0x24 : (((Test == MarginReadVref) || (Test == MarginWriteVref)) ? 0x3F : 0x1F);
          // The DDR4 write reference is searched on the first selected rank only, and its margins
          // are kept under that rank. All other tests use entry 0. The same entry has to be used
          // for the combining call and for reading the margins afterwards.
          UINT8    EntryRank = DramVref ? FirstRank : 0;
          UINT8    Searched  = DramVref ? (UINT8)(1U << FirstRank) : 0;

          CombineRankMarginsPerByte (Data, Results, Test, EntryRank, (UINT8)(RankMask & 0xF));
          UINT32  SearchStatus = SearchMarginEdges (Data, Results, Channels, Searched, DramVref ? Searched : FirstRank, Test, 0,
                                                    mAllLanes, 1, Limit, 0, NULL);
          // A failed search does not stop the stepping. Its status is remembered and returned at
          // the end unless the run fails outright; TightenTurnarounds gives up on any status but
          // success, OptimiseRoundTripLatency only on MRC_FAILURE.
          if (SearchStatus != MRC_SUCCESS) {
            Status = SearchStatus;
          }

          for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            if ((Channels & (1U << Channel)) == 0) {
              continue;
            }

            for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
              MARGIN_ENTRY  *E   = MarginEntry (Results, Test, EntryRank, Channel, Byte);
              UINT32        m    = PairMargin (E->Low, E->High);
              UINT32        Ref  = Reference[Channel][t][Byte];
              UINT16        Bit  = (UINT16)(1U << Byte);
              // The reference step only collects. One byte at the failure mark in any test is
              // enough to give up on the kind, as there would be nothing sound to compare with.
              if (AtReference) {
                if (m == FAILED_MARGIN) {
                  Failed = TRUE;
                } else if (m < Ref) {
                  Reference[Channel][t][Byte] = (UINT16)m;
                }
              } else if ((Finished[Channel] & Bit) != 0) {
                continue;
              } else if (RoundTrip) {
                // Here the values come from the tight end, so the first one that passes is the
                // tightest that can be had and settles the byte.
                if (100 * m >= 90 * Ref) {
                  Finished[Channel] |= Bit;
                  Chosen[Channel][Byte] = Value - Penalty;
                }
              } else if (100 * m < 90 * Ref) {
                // The integer form of the 90 % rule: with a reference of 500, a margin of 450
                // passes and 449 fails. On failure the extra step back by Direction returns to the
                // previous value, so stepping down with Guard 0, a failure at 9 gives 10. A pass
                // recorded earlier in the same step by another test or shift is overwritten by
                // this.
                Finished[Channel] |= Bit;
                Chosen[Channel][Byte] = Value - Penalty - Direction;
              } else {
                Chosen[Channel][Byte] = Value - Penalty;
              }
            }
          }
        }

        // The shift is taken back before the next one and before the next trial value is written,
        // so shifts do not add up and the timings end at their trained codes.
        if (Shift != 0) {
          if (ClockShift) {
            ShiftMarginForTest (Data, Channels, RankMask, 2, 0, 0, FALSE, FALSE);
          } else {
            Offsets[0] = Offsets[1] = 0;
            ShiftCommandTimingForTest (Data, RankMask, Offsets, FALSE, FALSE, 0);
          }
        }
      }
    }

    if (Failed) {
      break;
    }

    // Done when every channel is: all its bytes for the lane kinds and the
    // round trip, one byte for the others.
    BOOLEAN  AllDone = !AtReference;
    UINT16   Every   = (UINT16)((1U << Lanes) - 1);
    for (UINT8 Channel = 0; AllDone && (Channel < MAX_CHANNEL); Channel++) {
      if ((Taking & (1U << Channel)) == 0) {
        continue;
      }

      // One finished byte is enough for a channel-wide kind, because the channel has to take that
      // byte's more relaxed value anyway. The round trip climbs towards the relaxed end, so it has
      // to go on until its slowest byte passes.
      AllDone = (IsLaneKind (Kind) || RoundTrip) ? (BOOLEAN)((Finished[Channel] & Every) == Every) : (BOOLEAN)(Finished[Channel] != 0);
    }

    if (AllDone) {
      break;
    }
  }

  // The chosen values (or the relaxed end when not applying).
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Taking & (1U << Channel)) == 0) {
      continue;
    }

    if (Failed) {
      // Nothing chosen: the relaxed value as the channel had it.
    } else if (Apply == 0) {
      WriteKindValue (Data, Channel, Kind, Relaxed, FALSE, RankMask);
    } else if (IsLaneKind (Kind)) {
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        SetTimingParameter (Data, Channel, Byte, Kind, (UINT8)Chosen[Channel][Byte], TRUE, 0, RankMask);
      }
    } else {
      // The most conservative of the bytes: the largest when stepping down, the smallest when stepping up.
      INT32  Value = Chosen[Channel][0];
      // Stepping down, choices of 5, 6 and 5 give 6 for the channel, which every byte tolerated.
      // Lanes beyond the trained count still hold the relaxed value and must stay out of the
      // comparison.
      for (UINT8 Byte = 1; Byte < Lanes; Byte++) {
        INT32  c = Chosen[Channel][Byte];
        Value = (Direction < 0) ? ((c > Value) ? c : Value) : ((c < Value) ? c : Value);
      }

      WriteKindValue (Data, Channel, Kind, Value, TRUE, RankMask);
    }

    if (Ddr4) {
      McWrite64 (Data, MC_PATTERN_ORDER + 8 * Channel, (UINT32)KeptOrder[Channel], (UINT32)(KeptOrder[Channel] >> 32));
    }
  }

  return Failed ? MRC_FAILURE : Status;
}

// ---------------------------------------------------------------------------
// Task 0xDD40: the turnarounds.
// ---------------------------------------------------------------------------

/// Where a turnaround kind's field sits in the register images.
typedef struct {
  // Index into the channel's Images array, followed by the lowest bit and the number of bits of
  // the field.
  UINT8  Image;
  UINT8  Shift;
  UINT8  Width;
} TURNAROUND_FIELD;

// Indexed by kind. Kinds 8 to 0xC have no field here, and their width of 0 would make
// LargestTurnaround return 0, so they must not be looked up through this table.
STATIC CONST TURNAROUND_FIELD  mTurnaroundFields[TIMING_PARAMETER_COUNT] = {
  { IMAGE_400C, 16, 6 }, { IMAGE_400C, 24, 6 }, { IMAGE_4018, 16, 6 }, { IMAGE_4018, 24, 6 },
  { IMAGE_4010, 16, 6 }, { IMAGE_4010, 24, 6 }, { IMAGE_4014, 16, 6 }, { IMAGE_4014, 24, 6 },
  { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 },
  { IMAGE_400C, 0, 6 }, { IMAGE_4014, 0, 7 }, { IMAGE_4014, 8, 6 }, { IMAGE_4010, 0, 6 }, { IMAGE_4010, 8, 6 }
};

/// The largest value of a kind's field over the present channels.
STATIC
INT32
LargestTurnaround (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Kind
  )
{
  CONST TURNAROUND_FIELD  *F      = &mTurnaroundFields[Kind];
  UINT32                  Largest = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      // Reads the stored register image and not the controller. For kind 1 an image of 0x0A060504
      // gives (0x0A060504 >> 24) & 0x3F = 10.
      UINT32  Field = (MRC_STATUS (Data)->Channel[Channel].Images[F->Image] >> F->Shift) & ((1U << F->Width) - 1);
      // One range serves all channels, so it is placed around the largest value. A channel with a
      // smaller one starts from a more relaxed setting than it had.
      Largest = (Field > Largest) ? Field : Largest;
    }
  }

  return (INT32)Largest;
}

// Works through the Steps table, then the two lane kinds, and stops at the first that does not
// succeed. The range of each table entry is placed around the value present when its turn comes,
// so it is computed inside the loop and not beforehand.
UINT32
EFIAPI
TightenTurnarounds (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  ListA[6]  = { MarginReadVref, MarginReadTiming, MarginWriteVref, MarginWriteTiming, MarginRecvEnable,
                                    MarginWriteDataAndStrobe };
  STATIC CONST UINT8  ListB[3]  = { MarginReadVref, MarginReadTiming, MarginRecvEnable };
  STATIC CONST UINT8  ListC[2]  = { MarginWriteVref, MarginWriteTiming };
  STATIC CONST INT8   NoShift[1]   = { 0 };
  // Used for the kinds between ranks or DIMMs, which are measured with the clock early and late.
  // LimitClockShift may shorten either side for a rank whose clock code is near the end of its
  // field.
  STATIC CONST INT8   ClockShift[2] = { -7, 7 };

  struct STEP {
    UINT8        Kind;
    CONST UINT8  *Tests;
    UINT8        Count;
    INT8         Low;        ///< below the largest present value
    INT8         High;       ///< above it
    INT8         Floor;      ///< the lowest start (0: none)
    UINT8        When;       ///< 0 always, 1 DDR4, 2 two DIMMs, 3 a two-rank DIMM
  };

  // With a largest present value of 10, an entry of -1 and 1 steps through 11, 10 and 9, so a kind
  // gains at most one step per run. Kinds 0 and 1 have a lower offset of 0: they try 11 and 10 and
  // cannot go below the largest present value.
  STATIC CONST struct STEP  Steps[] = {
    { 0x0E, ListA, 6, -1, 1, 0, 0 }, { 0x10, ListA, 6, -1, 1, 0, 0 }, { 0x0F, ListA, 6, -1, 1, 0, 1 },
    { 0x11, ListA, 6, -1, 1, 0, 1 },
    { 0x01, ListB, 3, 0, 1, 0, 2 }, { 0x03, ListC, 2, -1, 1, 0, 2 }, { 0x07, ListA, 6, -1, 1, 4, 2 },
    { 0x05, ListA, 6, -1, 1, 0, 2 },
    { 0x00, ListB, 3, 0, 1, 0, 3 }, { 0x02, ListC, 2, -1, 1, 0, 3 }, { 0x06, ListA, 6, -1, 1, 4, 3 },
    { 0x04, ListA, 6, -1, 1, 0, 3 },
  };

  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MARGIN_RESULTS       *Results  = GetMarginResults (Data);
  BOOLEAN              TwoDimms  = FALSE;
  BOOLEAN              TwoRanks  = FALSE;
  UINT32               Held[MAX_CHANNEL] = { 0, 0 };

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    // The whole register is saved, since forcing the low eight bits on loses their former state.
    // The saved value is written back once all kinds are done.
    Held[Channel] = McRead32 (Data, MC_TURNAROUND_HOLD + CHANNEL_STRIDE * Channel);
    McWrite32 (Data, MC_TURNAROUND_HOLD + CHANNEL_STRIDE * Channel, Held[Channel] | 0xFF);
    TwoDimms = (BOOLEAN)(TwoDimms || HasTwoDimms (Data, Channel));
    TwoRanks = (BOOLEAN)(TwoRanks || HasTwoRankDimm (Data, Channel));
  }

  for (UINT32 i = 0; i < sizeof (Steps) / sizeof (Steps[0]); i++) {
    CONST struct STEP  *S = &Steps[i];
    BOOLEAN            Run;
    switch (S->When) {
      case 1:  Run = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4); break;
      case 2:  Run = TwoDimms; break;
      case 3:  Run = TwoRanks; break;
      default: Run = TRUE; break;
    }

    if (!Run) {
      continue;
    }

    INT32  m     = LargestTurnaround (Data, S->Kind);
    INT32  Start = m + S->Low;
    // Stop is handed over as INT8, whose largest value is 127; one more would turn negative. Kind
    // 0xE, with its 7-bit field, can reach this.
    INT32  Stop  = (m + S->High > 127) ? 127 : m + S->High;
    // Kinds 6 and 7 are not taken below 4: with a present value of 4 the range would begin at 3
    // and is raised to 4, leaving only 5 and 4 to try.
    if ((S->Floor != 0) && (Start < S->Floor)) {
      Start = S->Floor;
    }

    BOOLEAN      Shifted = (BOOLEAN)(S->When >= 2);
    if (TightenTimingParameter (Data, S->Kind, S->Tests, S->Count, (INT8)Start, (INT8)Stop, 0xC, 1, Results,
                                Shifted ? ClockShift : NoShift, Shifted ? 2 : 1, 0, 0xF, 0) != MRC_SUCCESS)
    {
      return MRC_TURNAROUND_FAILED;
    }
  }

  UpdateReceiveEnableControls (Data, 1);
  // Both kinds are relaxed at 0 and take fixed ranges, one upward to 3 and the other downward to
  // -2. Guard 1 gives one step back: if kind 0xA passes at 2 and fails at 3, the byte gets 3 - 1 -
  // 1 = 1; if kind 0xB passes down to -2, it gets -1.
  if ((TightenTimingParameter (Data, 0x0A, ListB, 3, 0, 3, 0xC, 1, Results, NoShift, 1, 0, 0xF, 1) != MRC_SUCCESS) ||
      (TightenTimingParameter (Data, 0x0B, ListB, 3, -2, 0, 0xC, 1, Results, NoShift, 1, 0, 0xF, 1) != MRC_SUCCESS))
  {
    return MRC_TURNAROUND_FAILED;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      McWrite32 (Data, MC_TURNAROUND_HOLD + CHANNEL_STRIDE * Channel, Held[Channel]);
    }
  }

  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Task 0xDD3F: the round-trip latency.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
OptimiseRoundTripLatency (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8   Tests[1] = { MarginReadTiming };
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status   = MRC_STATUS (Data);
  UINT32               Held[MAX_CHANNEL] = { 0, 0 };
  // Command timing shift under which the read margins are taken. For LPDDR3 it grows as the unit
  // interval shrinks: 625 ps gives 25 + 25600 / 625 = 65. A unit interval of 0 keeps 25 and avoids
  // the division.
  INT8                 Target    = 25;

  if ((Outputs->DramType == DRAM_TYPE_LPDDR3) && (Outputs->UnitIntervalPs != 0)) {
    Target = (INT8)(UINT8)(25 + 25600 / Outputs->UnitIntervalPs);
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      Held[Channel] = McRead32 (Data, MC_TURNAROUND_HOLD + CHANNEL_STRIDE * Channel);
      McWrite32 (Data, MC_TURNAROUND_HOLD + CHANNEL_STRIDE * Channel, Held[Channel] | 0xFF);
    }
  }

  // Per rank: the latency moves down from where it is by up to the smallest
  // I/O latency of the rank's channels (the setter takes offsets from the
  // trained latencies and moves the round trip and the I/O latency
  // together).
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    // The start value of 15 also caps the reach, as a larger I/O latency cannot raise it.
    UINT8  Largest = 0, Smallest = 15;
    INT8   Present = 0;
    BOOLEAN  Seen  = FALSE;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (!IsChannelPresent (Outputs, Channel) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
      if (!Seen) {
        // The offset is taken from the first channel that has the rank and becomes the relaxed end
        // for all channels of that rank.
        Present = T->IoLatencyOffset[Rank];
        Seen    = TRUE;
      }

      Largest  = (T->RoundTripLatency[Rank] > Largest) ? T->RoundTripLatency[Rank] : Largest;
      Smallest = (T->IoLatency[Rank] < Smallest) ? T->IoLatency[Rank] : Smallest;
    }

    if (!Seen) {
      continue;
    }

    // The range may not go further down than the smaller of the two latencies. With a present
    // offset of 0, an I/O latency of 6 and a round trip of 30, the offsets -6 to 0 are open.
    INT32  Reach = (Smallest < Largest) ? Smallest : Largest;
    // A reach of 0 would make Start equal to Stop, which TightenTimingParameter reports as a
    // failure, so such a rank is left as it is.
    if (Reach == 0) {
      continue;
    }

    INT8   Shift[1] = { Target };
    if (TightenTimingParameter (Data, 0x0C, Tests, 1, (INT8)(Present - Reach), Present, 10, 1, GetMarginResults (Data), Shift, 1,
                                0, (UINT8)(1U << Rank), 0) == MRC_FAILURE)
    {
      return MRC_ROUND_TRIP_FAILED;
    }
  }

  // Ranks far below the channel's slowest take some of the gap back, as much as the read turnarounds cannot cover.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    CHANNEL_TRAINING  *T      = &Outputs->Controller.Channel[Channel].Training;
    UINT32            Cached  = Status->Channel[Channel].Images[IMAGE_400C];
    UINT32            a       = (Cached >> 16) & 0x3F, b = (Cached >> 24) & 0x3F;
    // The two fields are those of kinds 0 and 1 in mTurnaroundFields. The smaller one counts, less
    // 4 and doubled: 7 and 9 give 2 * (7 - 4) = 6. Values of 4 or less leave no slack, and each
    // rank is then raised to the slowest one's latency.
    INT32             Slack   = 2 * ((INT32)((a < b) ? a : b) - 4);
    UINT8             Largest = 0;
    Slack = (Slack > 0) ? Slack : 0;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((IsRankPresent (Data, Rank, Channel) != 0) && (T->RoundTripLatency[Rank] > Largest)) {
        Largest = T->RoundTripLatency[Rank];
      }
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((IsRankPresent (Data, Rank, Channel) == 0) || ((INT32)T->RoundTripLatency[Rank] >= (INT32)Largest - Slack)) {
        continue;
      }

      // Lifts the rank to exactly Largest - Slack: with 40 as the largest, a slack of 6 and a rank
      // at 30, the offset grows by 4 and the rank ends at 34. As no rank is lifted above Largest,
      // the value found before the loop stays valid while ranks are changed.
      INT32  Offset = T->IoLatencyOffset[Rank] + ((INT32)Largest - Slack - (INT32)T->RoundTripLatency[Rank]);
      SetTimingParameter (Data, Channel, 0, 0x0C, (UINT8)(INT8)Offset, TRUE, 0, (UINT8)(1U << Rank));
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      // Comes after the last latency write, so the low eight bits stay forced on through the
      // tightening and the lifting of the fast ranks.
      McWrite32 (Data, MC_TURNAROUND_HOLD + CHANNEL_STRIDE * Channel, Held[Channel]);
    }
  }

  return MRC_SUCCESS;
}
