/** @file
  Eye-edge searches: from an earlier margin estimate each byte lane (or
  channel, or bit) steps outward while the test passes and inward while it
  fails, until it knows a passing and a failing position or meets a range
  limit.  The byte search keeps the error counts of the first two failing
  positions beyond the last pass, so the edge comes out to a tenth of a
  step.  On top of them: MeasureRankMargins (eye widths and half-widths of
  a rank) and CenterTimingWithVref (timing centred with weights taken at
  seven reference points, and per-bit deskew trimmed the same way).
**/
#include "MemoryInit.h"

// Register addresses are those of channel 0. CHANNEL_STRIDE is added for channel 1, and the lane
// counters sit four bytes apart, so the error count of channel 1, lane 2 is read at 0x4300 + 0x400
// + 8 = 0x4708.
#define TEST_GO                 0x4800
#define TEST_ERROR_COUNT        0x4300
#define TEST_ERROR_CONTROL      0x4330
#define TEST_DATA_PHASE_MASK    0x4332
#define TEST_ERROR_BITS_LOW     0x4340
#define TEST_ERROR_BITS_HIGH    0x4344
#define TEST_ERROR_FLAGS        0x4348
#define TEST_ERROR_BYTES        0x434C
#define TEST_COUNTER_SELECT     0x4360
#define TEST_LANE_CLEAR         0x4F60
#define CHANNEL_STRIDE          0x400

// Passed to GradeMarginValue as the threshold for the stored codes. EdgeTakeResult writes the same
// value, 7, into both code bytes when a lane fails even at position 0.
#define COUNT_THRESHOLD_CODE    7
// Ends a search that does not settle. RunEdgeSearch then reports failure, while SearchEdgesPerBit
// leaves its loop and keeps the edges found so far.
#define SEARCH_ITERATION_LIMIT  512
// Doubles as the starting value of A. A first pass is recognised by the position being below A, so
// range limits have to stay under 0x7F.
#define NO_PASS                 0x7F

STATIC
BOOLEAN
IsDdr4Data (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
}

// Tells which parameters are moved as one value for the whole channel. MarginReadVref does not
// count here, because its limits and positions are handled lane by lane.
STATIC
BOOLEAN
IsReferenceParameter (
  IN UINT8  Parameter
  )
{
  return (BOOLEAN)((Parameter == MarginWriteVref) || (Parameter == MarginWriteVrefTwoPoint) ||
                   (Parameter == MarginWriteVrefThreePoint));
}

// Turns a rank mask into the rank whose margin entry holds the result. An empty mask gives 0, the
// same answer as a mask with rank 0 set.
STATIC
UINT8
LowestRank (
  IN UINT8  Mask
  )
{
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Mask & (1U << Rank)) != 0) {
      return Rank;
    }
  }

  return 0;
}

/// The loop table the searches hand to RunTest.
STATIC
VOID
SearchLoopTable (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT8             Table[4]
  )
{
  // In test mode 1 the entries follow the exponent: an exponent of 3 gives 3, 3, 7, 5. In other
  // modes the exponent has no effect and all four entries are 1.
  UINT8  e = Data->Outputs.TestLoopExponent;
  if (Data->Outputs.TestMode == 1) {
    Table[0] = e;
    Table[1] = e;
    Table[2] = (UINT8)(e + 4);
    Table[3] = (UINT8)(e + 2);
  } else {
    Table[0] = Table[1] = Table[2] = Table[3] = 1;
  }
}

// Cuts a requested step down to the room left between the reference's present setting and the end
// of its range. Side 0 is the downward direction and Side 1 the upward one. The result is never
// larger than Step and never below 0.
UINT8
EFIAPI
LimitVrefStep (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Byte,
  IN UINT8             Parameter,
  IN UINT8             Side,
  IN UINT8             Step,
  IN UINT8             PerDram
  )
{
  INT32  Result = Step;

  // The DDR4 write reference sits in the DRAM mode registers, so the setting differs per rank.
  // With several ranks in the mask, the one with the least room decides, and ranks not fitted on
  // this channel are passed over.
  if (IsDdr4Data (Data) && (Parameter == MarginWriteVref)) {
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      // With PerDram set, the lane's own stored register value is used, and a lane number out of
      // range falls back to the first slot. Without it, slot 6 serves all lanes.
      UINT8  Slot  = (UINT8)((PerDram != 0) ? MR_SLOT_VREF_FIRST + ((Byte < MAX_LANE) ? Byte : 0) : 6);
      INT32  Index = Ddr4VrefCodeToOffset ((UINT8)(GetModeRegisterSlot (Data, Channel, Rank, Slot) & 0x7F));
      // Offsets may run from -36 to 37. With the present offset at 10 and a Step of 36, Side 0 has
      // 46 left and returns 36, while Side 1 has 27 left and returns 27.
      INT32  Room  = (Side == 0) ? Index + 36 : 37 - Index;
      Result = (Room < Result) ? Room : Result;
    }
  } else {
    UINT32  Shift;
    // Picks the 7-bit field to read: bits 0 to 6 for the command reference, or bits 7 to 13 on
    // DDR4 channel 1. For other parameters it is bits 14 to 20 on channel 0 and bits 7 to 13 on
    // channel 1.
    if (Parameter == MarginCommandVref) {
      Shift = (IsDdr4Data (Data) && (Channel == 1)) ? 7 : 0;
    } else {
      Shift = (Channel == 0) ? 14 : 7;
    }

    INT32  Field = (INT32)((MRC_STATUS (Data)->Reg3684 >> Shift) & 0x7F);
    // The field is a signed 7-bit number and has to be extended by hand. 0x70 is 112 - 128 = -16,
    // which leaves 47 steps down and 79 up before Step caps them.
    Field = ((Field & 0x40) != 0) ? Field - 0x80 : Field;
    INT32  Room = (Side == 0) ? Field + 63 : 63 - Field;
    Result = (Room < Result) ? Room : Result;
  }

  return (UINT8)((Result < 0) ? 0 : Result);
}

// ---------------------------------------------------------------------------
// The byte and channel edge searches.
// ---------------------------------------------------------------------------

/// One lane of an edge search (in common mode Position, Lo and Hi are the channel's).
typedef struct {
  INT32    Position;
  // Lo and Hi bound the positions tried so far. A new position is always one below Lo or one above
  // Hi, so none is tested twice on one side.
  INT32    Lo;
  INT32    Hi;
  INT32    A;           ///< the largest passing position, NO_PASS before one
  UINT32   History;     ///< count codes: byte 2 at A + 1, byte 3 at A + 2
  // Start and Limit are distances from the trained value, as Position is. The side's sign is
  // applied only when the hardware is set, so outward means a larger number on both sides.
  INT32    Start;
  INT32    Limit;
  BOOLEAN  Passed;      ///< the last test passed
  BOOLEAN  Skipped;     ///< left unchanged in this iteration
} EDGE_LANE;

// One search request, filled by the two public entry points and then read by the helpers.
// ChannelLevel is the main switch: it reduces the lane loops to a single lane standing for the
// whole channel and changes which counters are read.
typedef struct {
  MEMORY_INIT_DATA  *Data;
  MARGIN_RESULTS    *Results;
  UINT8             ChannelMask;
  // A rank mask when the DDR4 write reference is searched, otherwise a rank number. EntryRank is
  // the plain index derived from it, since the results table cannot be indexed with a mask.
  UINT8             Rank;
  UINT8             EntryRank;
  // Goes to GetMarginLimit as a rank, and to LimitVrefStep as a rank mask. The caller has to pass
  // the form that fits the parameter.
  UINT8             LimitRank;
  UINT8             Parameter;
  // BIT0 makes all lanes of a channel share one position, though each lane is still written
  // separately.
  UINT8             Flags;
  CONST UINT8       *LaneSelect;
  UINT8             Interpolate;
  UINT8             Limit;
  // When set, the starting position also becomes the limit, so the search never steps outward
  // beyond it.
  UINT8             StopAtStart;
  UINT32            *Statistics;
  BOOLEAN           ChannelLevel;
} EDGE_SEARCH;

STATIC
UINT32
SetHistoryByte (
  IN UINT32  History,
  IN UINT32  Index,
  IN UINT32  Value
  )
{
  return (History & ~(0xFFU << (8 * Index))) | ((Value & 0xFF) << (8 * Index));
}

// Gives the farthest position a lane may reach on one side, at most S->Limit for the reference
// parameters. It is worked out anew for each side, because a reference that is off centre has more
// room one way than the other.
STATIC
INT32
EdgeRangeLimit (
  IN EDGE_SEARCH  *S,
  IN UINT8        Channel,
  IN UINT8        Byte,
  IN UINT8        Side
  )
{
  UINT8  P = S->Parameter;

  // In a channel search all lanes move together, so the lane with the least room sets the limit
  // for read timing and read reference. Lane 0 stands for the channel in the other reference
  // cases.
  if (S->ChannelLevel) {
    if ((P == MarginReadTiming) || (P == MarginReadVref)) {
      UINT8  Smallest = S->Limit;
      for (UINT8 b = 0; b < TrainingLaneCount (S->Data); b++) {
        UINT8  L = GetMarginLimit (S->Data, P, Channel, S->LimitRank, b, (BOOLEAN)(Side != 0), S->Limit);
        Smallest = (L < Smallest) ? L : Smallest;
      }

      return Smallest;
    }

    if ((P == MarginCommandVref) || IsReferenceParameter (P)) {
      return LimitVrefStep (S->Data, Channel, S->LimitRank, 0, P, Side, S->Limit, 0);
    }

    return S->Limit;
  }

  if ((P == MarginReadTiming) || (P == MarginReadVref) || (P == MarginRecvEnable)) {
    return GetMarginLimit (S->Data, P, Channel, S->LimitRank, Byte, (BOOLEAN)(Side != 0), S->Limit);
  }

  if ((P == MarginCommandVref) || IsReferenceParameter (P)) {
    return LimitVrefStep (S->Data, Channel, S->LimitRank, Byte, P, Side, S->Limit, 0);
  }

  return S->Limit;
}

/// Sets the searched parameter of every selected lane to its position.
STATIC
VOID
EdgeApplyPositions (
  IN EDGE_SEARCH  *S,
  IN EDGE_LANE    Lane[MAX_CHANNEL][MAX_LANE],
  IN UINT8        Selected,
  IN UINT32       LaneCount,
  IN BOOLEAN      Common,
  IN INT32        Sign,
  IN UINT8        Repetition
  )
{
  MEMORY_INIT_DATA  *Data = S->Data;

  // The command reference is moved by SetVrefOffset instead of SetMarginParameter. DDR4 channel 1
  // has target 3 of its own, and everything else uses target 2. JedecInit runs once after all
  // channels have been moved and before the test.
  if (S->ChannelLevel && (S->Parameter == MarginCommandVref)) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) != 0) {
        UINT8  Target = (IsDdr4Data (Data) && (Channel == 1)) ? 3 : 2;
        SetVrefOffset (Data, Target, 0, Sign * Lane[Channel][0].Position, 0, 0, 0, 0);
      }
    }

    JedecInit (Data);
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Selected & (1U << Channel)) == 0) {
      continue;
    }

    // Nonzero while a higher channel of ChannelMask is still to come: a mask of 3 gives 1 for
    // channel 0 and 0 for channel 1.
    UINT8  Skip = (UINT8)(S->ChannelMask >> (Channel + 1));
    for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
      // One call with lane mask 0x1FF moves the whole channel, so the lane loop ends after its
      // first turn.
      if (S->ChannelLevel) {
        SetMarginParameter (Data, S->Parameter, Sign * Lane[Channel][0].Position, Repetition, 0, Channel, S->Rank, 0x1FF,
                            0, 0, Skip, 1);
        break;
      }

      // A shared reference needs one write per channel, made for lane 0. With BIT0 set the lanes
      // have separate settings, so each one is written although the positions are equal.
      if (Common && ((S->Flags & BIT0) == 0) && (Byte != 0)) {
        break;
      }

      SetMarginParameter (Data, S->Parameter, Sign * Lane[Channel][Byte].Position, Repetition, 0, Channel, S->Rank, Byte,
                          0, 0, Skip, 1);
    }
  }
}

/// Takes one lane's result of the position under test; FALSE on a state the search does not cover.
STATIC
BOOLEAN
EdgeTakeResult (
  IN OUT EDGE_LANE  *L,
  IN OUT UINT16     *X,
  IN OUT UINT16     *Y,
  IN     UINT16     Bit,
  IN     UINT32     Count,
  IN     BOOLEAN    StopAtStart
  )
{
  INT32    T    = L->Position;
  // Distance from the largest pass known so far. It is far below zero while A is still NO_PASS, 1
  // for the position just beyond A, and 2 for the second one beyond. The branches below depend on
  // these values.
  INT32    d    = T - L->A;
  BOOLEAN  Pass = (BOOLEAN)(Count == 0);
  UINT32   Code = ApproxLog (Count);

  L->Passed  = Pass;
  L->Skipped = FALSE;
  // Outward result. With a start of 20, passes at 20, 21 and 22 raise A to 22. A fail at 23 stores
  // its code in byte 2, and the result at 24 fills byte 3 and completes the outer side.
  if (T == L->Hi) {
    if (Pass) {
      if (d < 0) {
        L->A = T;
      } else if (d == 1) {
        // A moves up by one, so the code kept for A + 2 becomes the one for A + 1 and shifts from
        // byte 3 to byte 2. Byte 1 is cleared because the position it now describes has passed.
        L->History = (L->History >> 8) & 0xFFFF00FF;
        L->A       = T;
        *X        |= Bit;
      } else if (d == 2) {
        // The position two beyond A passes although the one between failed. A stays below the
        // first fail, and the pass is recorded as code 0, so an isolated pass farther out does not
        // widen the margin.
        L->History = SetHistoryByte (L->History, 3, 0);
        *Y        |= Bit;
      } else {
        return FALSE;
      }
    } else if (d < 2) {
      // The first fail beyond A, or a fail at the start. The outer side counts as open again until
      // the next position has been tested too.
      L->History = SetHistoryByte (L->History, 2, Code);
      *Y        &= (UINT16)~Bit;
    } else if (d == 2) {
      L->History = SetHistoryByte (L->History, 3, Code);
      *Y        |= Bit;
    } else {
      return FALSE;
    }
  } else if (T == L->Lo) {
    if (Pass) {
      // A channel that moves as one may step inward for another lane's sake. A lane that already
      // has its confirmed pass ignores that test, so its A and its codes stay as they are.
      if ((*X & Bit) != 0) {
        L->Skipped = TRUE;
        return TRUE;
      }

      // A pass directly below A confirms A, and the inner side is finished. Any other pass here is
      // the lane's first real one and becomes A, which still needs a confirming pass one step
      // lower.
      if (d == -1) {
        L->History = SetHistoryByte (L->History, 0, 0);
        *X        |= Bit;
      } else {
        L->A = T;
      }
    } else if ((L->A != 0xFF) && (d <= 0)) {
      UINT32  Index = (UINT32)((((d + 1) % 4) + 4) % 4);
      INT8    Shift = (INT8)(UINT8)((8 * (1 - d)) & 0xFF);
      L->History = SetHistoryByte (L->History, Index, Code);
      if ((Shift >= 1) && (Shift <= 31)) {
        L->History <<= Shift;
      }

      L->A = T - 1;
      if (L->Lo < L->Hi) {
        *Y |= Bit;
      }

      *X &= (UINT16)~Bit;
    } else {
      UINT32  Old = (L->History >> 16) & 0xFF;
      L->History = SetHistoryByte (SetHistoryByte (L->History, 3, Old), 2, Code);
      if (L->Lo < L->Hi) {
        *Y |= Bit;
      }

      if (d <= 0) {
        *X &= (UINT16)~Bit;
      }
    }
  } else {
    return FALSE;
  }

  // Pulling the limit in to the start makes the next check close the outer side at once, so only
  // inward steps remain.
  if (StopAtStart && (T == L->Start)) {
    L->Limit = T;
  }

  // Nothing may be tested beyond the limit, so the outer side counts as known here even if the
  // position passed.
  if (T == L->Limit) {
    *Y |= Bit;
  }

  // The lane passed right up to its limit, so no failing counts exist beyond A. Codes 0xFE and
  // 0xFF take their place in bytes 2 and 3, so that stale codes are not graded.
  if (Pass && (L->Limit == L->A) && ((*X & Bit) != 0)) {
    L->History = (L->History & 0xFFFF) | 0xFFFE0000;
  }

  // There is no position below 0, so the inner side is closed whatever the result. If 0 itself
  // failed, the lane is given A = 0 with code 7 in both bytes, and the search ends without a
  // negative position.
  if (T == 0) {
    *X |= Bit;
    if (!Pass) {
      *Y        |= Bit;
      L->A       = 0;
      L->History = (L->History & 0xFFFF) | 0x07070000;
    }
  }

  return TRUE;
}

// Runs the search for both sides and writes Low and High into the results table, in tenths of a
// step. Each side repeats the same cycle: set positions, run the test, take each lane's result,
// choose the next position. The parameter is put back at the end even when the search fails.
STATIC
UINT32
RunEdgeSearch (
  IN EDGE_SEARCH  *S
  )
{
  MEMORY_INIT_DATA  *Data     = S->Data;
  MEMORY_INIT_OUTPUTS *Outputs = &Data->Outputs;
  UINT8             P         = S->Parameter;
  BOOLEAN           Ddr4      = IsDdr4Data (Data);
  // These parameters have one position per channel. The lanes still keep their own A, history and
  // completion bits, but start and move together.
  BOOLEAN           Common    = (BOOLEAN)(!S->ChannelLevel && ((P == MarginWriteVref) || (P == MarginWriteVrefTwoPoint) ||
                                                                (P == MarginWriteVrefThreePoint) || ((S->Flags & BIT0) != 0)));
  UINT32            LaneCount = S->ChannelLevel ? 1 : TrainingLaneCount (Data);
  // One bit per lane: 8 lanes give 0xFF and 9 give 0x1FF.
  UINT16            AllLanes  = (UINT16)((1U << LaneCount) - 1);
  // The high four bits of the parameter number say how many extra runs each position needs: 0x05
  // is tested once and 0x15 twice. The run number is handed to SetMarginParameter, so each run may
  // apply the position differently.
  UINT8             Reps      = (UINT8)((P >> 4) + 1);
  UINT32            LocalStats[4] = { 0, 0, 0, 0 };
  UINT32            *Stats    = (S->Statistics != NULL) ? S->Statistics : LocalStats;
  BOOLEAN           Consistent = TRUE;
  UINT8             LoopTable[4];
  UINT8             Selected  = 0;
  EDGE_LANE         Lane[MAX_CHANNEL][MAX_LANE];

  SearchLoopTable (Data, LoopTable);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((S->ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel)) {
      Selected |= (UINT8)(1U << Channel);
    }
  }

  // DDR3 and LPDDR3 share one command reference: both channels search
  // together, as channel 0's lane, both tested at every position and the
  // worse channel's errors counted, so the edge is where either one fails.
  UINT8  Searched = Selected;
  if (S->ChannelLevel && (P == MarginCommandVref) && !Ddr4 && (Selected == 3)) {
    Searched = 1;
    // The set-up below programs only the searched channels, so channel 1's counter is selected
    // here. Its count is read later for the comparison with channel 0.
    McWrite32 (Data, TEST_COUNTER_SELECT + CHANNEL_STRIDE * 1, 0);
  }

  for (UINT8 Side = 0; (Side < 2) && Consistent; Side++) {
    INT32   Sign = (Side == 0) ? -1 : 1;
    // A lane is finished when its bit is set in both words. X says that A is confirmed by a pass
    // below it or that 0 was reached. Y says that the outer side is known or the limit was
    // reached.
    UINT16  X[MAX_CHANNEL], Y[MAX_CHANNEL];

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      // Channels that are not searched start out complete, so the end test can look at both
      // channels without a special case.
      X[Channel] = Y[Channel] = AllLanes;
      if ((Searched & (1U << Channel)) == 0) {
        continue;
      }

      X[Channel] = Y[Channel] = 0;
      INT32  Smallest = 0x7FFFFFFF;
      for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
        EDGE_LANE     *L    = &Lane[Channel][Byte];
        MARGIN_ENTRY  *E    = MarginEntry (S->Results, P, S->EntryRank, Channel, Byte);
        INT32         Limit = EdgeRangeLimit (S, Channel, Byte, Side);
        // The old margins are kept in tenths of a step: 237 starts the search at 23. A start
        // beyond the present limit is pulled back to it.
        INT32         Start = (INT32)(((Side == 0) ? E->Low : E->High) / 10);
        Start = (Start > Limit) ? Limit : Start;
        L->History = 0;
        L->A       = NO_PASS;
        L->Limit   = Limit;
        L->Start   = Start;
        L->Lo      = L->Hi = L->Position = Start;
        Smallest   = (Start < Smallest) ? Start : Smallest;
        if (S->ChannelLevel) {
          McWrite32 (Data, TEST_COUNTER_SELECT + CHANNEL_STRIDE * Channel, 0);
        } else {
          McWrite32 (Data, TEST_COUNTER_SELECT + CHANNEL_STRIDE * Channel + 4 * Byte,
                     (((S->LaneSelect != NULL) ? S->LaneSelect[Byte] : Byte) & 0x7F) | 0x100);
        }
      }

      // One setting serves all lanes, so they start at the smallest of their estimates. Start is
      // changed as well, because StopAtStart compares against it.
      if (Common) {
        for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
          Lane[Channel][Byte].Lo = Lane[Channel][Byte].Hi = Lane[Channel][Byte].Position = Smallest;
          Lane[Channel][Byte].Start = Smallest;
        }
      }
    }

    for (UINT32 Iteration = 0;; Iteration++) {
      BOOLEAN  Done = TRUE;
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        Done = (BOOLEAN)(Done && ((X[Channel] & Y[Channel] & AllLanes) == AllLanes));
      }

      if (Done) {
        break;
      }

      if (Iteration >= SEARCH_ITERATION_LIMIT) {
        Consistent = FALSE;
        break;
      }

      McWrite32 (Data, TEST_GO, 4);
      UINT8  Failing = 0;
      for (UINT8 r = 0; r < Reps; r++) {
        EdgeApplyPositions (S, Lane, Searched, LaneCount, Common, Sign, r);
        // Both channels run even when the search is shared, since Selected and not Searched is
        // passed. Failures add up over the repetitions.
        Failing |= RunTest (Data, Selected, Outputs->TestMode, LoopTable, (BOOLEAN)(r == 0), 0);
        if (Searched != Selected) {
          Failing = (UINT8)(((Failing & Selected) != 0) ? 1 : 0);     // the shared search fails with either channel
        }

        // Interpolation needs the error counts of the full set of repetitions. When only pass or
        // fail matters, the remaining runs can be dropped as soon as everything searched has
        // failed.
        if (S->Interpolate != 0) {
          continue;
        }

        BOOLEAN  AllFail = TRUE;
        for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
          if ((Searched & (1U << Channel)) == 0) {
            continue;
          }

          if (S->ChannelLevel) {
            AllFail = (BOOLEAN)(AllFail && ((Failing & (1U << Channel)) != 0));
          } else {
            UINT32  Bytes = McRead32 (Data, TEST_ERROR_BYTES + CHANNEL_STRIDE * Channel);
            AllFail = (BOOLEAN)(AllFail && ((Bytes & AllLanes) == AllLanes));
          }
        }

        if (AllFail) {
          break;
        }
      }

      for (UINT8 Channel = 0; (Channel < MAX_CHANNEL) && Consistent; Channel++) {
        if ((Searched & (1U << Channel)) == 0) {
          continue;
        }

        for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
          UINT16  Bit = (UINT16)(1U << Byte);
          // Finished lanes no longer take results, though they are still tested at their last
          // position while other lanes go on.
          if ((X[Channel] & Y[Channel] & Bit) != 0) {
            continue;
          }

          UINT32  Count = McRead32 (Data, TEST_ERROR_COUNT + CHANNEL_STRIDE * Channel + (S->ChannelLevel ? 0 : 4 * Byte)) & 0x7FFFFF;
          if (Searched != Selected) {
            UINT32  Other = McRead32 (Data, TEST_ERROR_COUNT + CHANNEL_STRIDE * 1) & 0x7FFFFF;
            Count = (Other > Count) ? Other : Count;
          }

          if (!EdgeTakeResult (&Lane[Channel][Byte], &X[Channel], &Y[Channel], Bit, Count, (BOOLEAN)(S->StopAtStart != 0))) {
            Consistent = FALSE;
            break;
          }

          // Channels with a common position move further down, after all their lanes have been
          // read. Finished lanes and lanes that ignored this result keep their position.
          if (Common || ((X[Channel] & Y[Channel] & Bit) != 0) || Lane[Channel][Byte].Skipped) {
            continue;
          }

          EDGE_LANE  *L = &Lane[Channel][Byte];
          // After a pass the lane goes outward unless that side is already known. After a fail it
          // goes outward only once A is confirmed. With a start of 20 failing, 19 passing, 21
          // failing and 18 passing, A ends at 19 with the codes of 20 and 21.
          BOOLEAN    Outward = L->Passed ? (BOOLEAN)((Y[Channel] & Bit) == 0) : (BOOLEAN)((X[Channel] & Bit) != 0);
          if (Outward) {
            L->Position = ++L->Hi;
          } else {
            L->Position = --L->Lo;
          }
        }

        if (Common && ((X[Channel] & Y[Channel] & AllLanes) != AllLanes)) {
          // The channel moves once: outward when every lane has passed, else inward.
          EDGE_LANE  *First = &Lane[Channel][0];
          INT32      Lo = First->Lo, Hi = First->Hi, Position;
          // X has to be complete for all lanes before the channel moves outward, so one lane
          // without a confirmed pass holds the others on the inward path. Lo and Hi are taken from
          // lane 0, because all lanes carry the same values.
          if ((X[Channel] & AllLanes) == AllLanes) {
            Position = ++Hi;
          } else {
            Position = --Lo;
          }

          // The new range is copied to every lane, finished ones included, so that lane 0 always
          // holds the channel's true position.
          for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
            Lane[Channel][Byte].Lo       = Lo;
            Lane[Channel][Byte].Hi       = Hi;
            Lane[Channel][Byte].Position = Position;
          }
        }
      }

      if (!Consistent) {
        break;
      }
    }

    if (!Consistent) {
      break;
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Searched & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
        EDGE_LANE  *L = &Lane[Channel][Byte];
        UINT32     Value;
        // Grading turns A and the two codes beyond it into a value with a fraction. Without it the
        // edge is the last passing step itself, so A = 22 gives 220.
        if (S->Interpolate != 0) {
          Value = GradeMarginValue ((UINT32)L->A, (L->History >> 16) & 0xFF, (L->History >> 24) & 0xFF,
                                    COUNT_THRESHOLD_CODE, Stats);
        } else {
          Value = (UINT32)L->A * 10;
        }

        MARGIN_ENTRY  *E = MarginEntry (S->Results, P, S->EntryRank, Channel, Byte);
        if (Side == 0) {
          E->Low = Value;
        } else {
          E->High = Value;
        }
      }
    }
  }

  // The shared command reference was searched under channel 0 only, so channel 1 receives the same
  // margins.
  if (Searched != Selected) {
    *MarginEntry (S->Results, P, S->EntryRank, 1, 0) = *MarginEntry (S->Results, P, S->EntryRank, 0, 0);
  }

  // Back to the trained values.
  UINT32  Status;
  if (S->ChannelLevel) {
    if (P == MarginCommandVref) {
      SetVrefOffset (Data, 2, 0, 0, 0, 0, 0, 0);
      if (Ddr4) {
        SetVrefOffset (Data, 3, 0, 0, 0, 0, 0, 0);
      }

      Status = MRC_SUCCESS;
    } else {
      Status = SetMarginParameter (Data, P, 0, 0, 1, 0, 0, (UINT16)((Ddr4 && (P == MarginWriteVref)) ? 0x1FF : 0), 0, 0, 0, 2);
    }

    McWrite32 (Data, TEST_LANE_CLEAR, 0);
  } else {
    Status = SetMarginParameter (Data, P, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2);
    // On DDR4 the searched rank argument is a mask and the write reference is handled per lane.
    // Only lanes with at least four steps (40 tenths) on both sides get the extra write here, and
    // the margins are then adjusted for the per-DRAM settings.
    if (Ddr4 && (P == MarginWriteVref) && Consistent) {
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Selected & (1U << Channel)) == 0) {
          continue;
        }

        for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
          MARGIN_ENTRY  *E = MarginEntry (S->Results, P, S->EntryRank, Channel, Byte);
          if ((E->Low >= 40) && (E->High >= 40)) {
            SetMarginParameter (Data, MarginWriteVref, 0, 0, 0, Channel, S->Rank, (UINT16)(1U << Byte), 0, 0, 0, 2);
          }
        }
      }

      AdjustMarginsForPerDramVref (Data, S->Results, MarginWriteVref, (UINT8)(Outputs->RankMask & S->Rank));
    }

    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      McWrite32 (Data, TEST_LANE_CLEAR + 4 * Byte, 0);
    }
  }

  // A search that met an unexpected state or ran out of iterations returns MRC_FAILURE, even if
  // putting the parameter back succeeded. The margins of the unfinished side are then still the
  // earlier estimates.
  return Consistent ? Status : MRC_FAILURE;
}

// Searches each lane separately, starting from the margins already in Results and overwriting
// them. Rank comes before LimitRank here, while SearchChannelMarginEdges takes them the other way
// round. Both are bytes, so the compiler does not notice a swap.
UINT32
EFIAPI
SearchMarginEdges (
  IN     MEMORY_INIT_DATA  *Data,
  IN     MARGIN_RESULTS    *Results,
  IN     UINT8             ChannelMask,
  IN     UINT8             Rank,
  IN     UINT8             LimitRank,
  IN     UINT8             Parameter,
  IN     UINT8             Flags,
  IN     CONST UINT8       *LaneSelect,
  IN     UINT8             Interpolate,
  IN     UINT8             Limit,
  IN     UINT8             StopAtStart,
  IN OUT UINT32            *Statistics
  )
{
  EDGE_SEARCH  S;
  S.Data         = Data;
  S.Results      = Results;
  S.ChannelMask  = ChannelMask;
  S.Rank         = Rank;
  S.LimitRank    = LimitRank;
  S.Parameter    = Parameter;
  S.Flags        = Flags;
  S.LaneSelect   = LaneSelect;
  S.Interpolate  = Interpolate;
  S.Limit        = Limit;
  S.StopAtStart  = StopAtStart;
  S.Statistics   = Statistics;
  S.ChannelLevel = FALSE;
  // For the DDR4 write reference Rank is a mask, and the margins go to the lowest rank that is
  // both in it and populated. A mask of 0x0C with all four ranks present uses entry 2. Otherwise
  // 0xFF means entry 0.
  if (IsDdr4Data (Data) && (Parameter == MarginWriteVref)) {
    S.EntryRank = LowestRank ((UINT8)(Data->Outputs.RankMask & Rank));
  } else {
    S.EntryRank = (Rank == 0xFF) ? 0 : (UINT8)(Rank % MAX_RANK);
  }

  return RunEdgeSearch (&S);
}

// Searches with one position and one error count per channel. Only the entry of lane 0 is used as
// the start and receives the result. LimitRank comes before Rank in this argument list.
UINT32
EFIAPI
SearchChannelMarginEdges (
  IN     MEMORY_INIT_DATA  *Data,
  IN     MARGIN_RESULTS    *Results,
  IN     UINT8             ChannelMask,
  IN     UINT8             LimitRank,
  IN     UINT8             Rank,
  IN     UINT8             Parameter,
  IN     UINT32            Reserved,
  IN     UINT8             Interpolate,
  IN     UINT8             Limit,
  IN     UINT8             StopAtStart,
  IN OUT UINT32            *Statistics
  )
{
  EDGE_SEARCH  S;
  S.Data         = Data;
  S.Results      = Results;
  S.ChannelMask  = ChannelMask;
  S.Rank         = Rank;
  S.LimitRank    = LimitRank;
  S.Parameter    = Parameter;
  S.Flags        = 0;
  S.LaneSelect   = NULL;
  S.Interpolate  = Interpolate;
  S.Limit        = Limit;
  S.StopAtStart  = StopAtStart;
  S.Statistics   = Statistics;
  S.ChannelLevel = TRUE;
  if (IsDdr4Data (Data) && (Parameter == MarginWriteVref)) {
    S.EntryRank = LowestRank ((UINT8)(Data->Outputs.RankMask & Rank));
  } else {
    S.EntryRank = (Rank >= MAX_RANK) ? 0 : Rank;
  }

  return RunEdgeSearch (&S);
}

// ---------------------------------------------------------------------------
// The per-bit search.
// ---------------------------------------------------------------------------

/// The eight error bits of a lane from the last test.
STATIC
UINT8
LaneErrorBits (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Byte
  )
{
  // Four lanes share each 32-bit register, so lane 5 is bits 8 to 15 of the high one. The ninth
  // lane is the low byte of TEST_ERROR_FLAGS.
  UINT32  Base = CHANNEL_STRIDE * Channel;
  if (Byte < 4) {
    return (UINT8)(McRead32 (Data, Base + TEST_ERROR_BITS_LOW) >> (8 * Byte));
  }

  if (Byte < 8) {
    return (UINT8)(McRead32 (Data, Base + TEST_ERROR_BITS_HIGH) >> (8 * (Byte - 4)));
  }

  return (UINT8)McRead32 (Data, Base + TEST_ERROR_FLAGS);
}

// Finds the edge of every data bit from pass and fail alone, without error counts. For the per-bit
// parameters PerBit supplies the starting codes and receives the edge codes. For the others the
// results go to Margins, and PerBit only serves as working space.
VOID
EFIAPI
SearchEdgesPerBit (
  IN     MEMORY_INIT_DATA  *Data,
  IN     UINT8             ChannelMask,
  IN     UINT8             Rank,
  IN OUT PER_BIT_EDGES     PerBit,
  IN     MARGIN_ENTRY      Margins[MAX_CHANNEL][MAX_LANE],
  IN     UINT8             Parameter,
  IN     UINT8             Flags,
  IN     UINT8             Limit
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs   = &Data->Outputs;
  BOOLEAN              BitMode    = (BOOLEAN)((Parameter == MarginWriteTimingPerBit) || (Parameter == MarginReadTimingPerBit) ||
                                              (Parameter == MarginReadVrefPerBit));
  // The lane-wide setting that is moved along with a per-bit search. It is only used in bit mode,
  // so the last choice does not matter for other parameters.
  UINT8                Companion  = (Parameter == MarginReadTimingPerBit) ? MarginReadTiming :
                                    ((Parameter == MarginWriteTimingPerBit) ? MarginWriteTiming : MarginReadVref);
  BOOLEAN              Common     = (BOOLEAN)(IsReferenceParameter (Parameter) || (((Flags & BIT0) != 0) && !BitMode));
  UINT32               LaneCount  = TrainingLaneCount (Data);
  UINT8                Reps       = (UINT8)((Parameter >> 4) + 1);
  UINT8                Selected   = 0;
  UINT8                LoopTable[4];
  INT32                Position[MAX_CHANNEL][MAX_LANE][8];
  // The lowest position tried for each bit. Inward steps continue from here, so positions already
  // covered on the way out are not tested again.
  INT32                Inner[MAX_CHANNEL][MAX_LANE][8];
  UINT8                PassMask[MAX_CHANNEL][MAX_LANE];
  UINT8                FailMask[MAX_CHANNEL][MAX_LANE];

  SearchLoopTable (Data, LoopTable);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel)) {
      Selected |= (UINT8)(1U << Channel);
    }
  }

  for (UINT8 Side = 0; Side < 2; Side++) {
    INT32  Sign = (Side == 0) ? -1 : 1;

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) == 0) {
        continue;
      }

      INT32  Smallest = 0x7FFFFFFF;
      for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
        // Half the eye width in whole steps, used for both sides: Low 180 and High 220 give 20.
        // This assumes that the lane is already centred.
        INT32  e = (INT32)((Margins[Channel][Byte].Low + Margins[Channel][Byte].High) / 20);
        PassMask[Channel][Byte] = FailMask[Channel][Byte] = 0;
        if (BitMode) {
          // The whole lane is first moved close to its edge, because the per-bit code has only 16
          // settings and cannot reach that far alone. With a half-width of 20, timing moves to 18,
          // two steps inside, and the read reference to 22, two steps outside.
          INT32  Move = (Parameter == MarginReadVrefPerBit) ? e + 2 : e - 2;
          SetMarginParameter (Data, Companion, Sign * Move, 0, 0, Channel, Rank, Byte, 0, 0, 0, 1);
        }

        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          // The lane-wide search starts two steps inside the estimated edge. In bit mode the
          // caller's code is used instead, held between 0 and Limit.
          INT32  Start = e - 2;
          if (BitMode) {
            Start = (INT32)PerBit[Channel][Byte][Bit][Side];
            Start = (Start > Limit) ? Limit : Start;
          }

          Start = (Start < 0) ? 0 : Start;
          Position[Channel][Byte][Bit] = Inner[Channel][Byte][Bit] = Start;
          PerBit[Channel][Byte][Bit][Side] = (UINT32)Start;
          Smallest = (Start < Smallest) ? Start : Smallest;
        }
      }

      if (Common) {
        for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            Position[Channel][Byte][Bit] = Inner[Channel][Byte][Bit] = Smallest;
            PerBit[Channel][Byte][Bit][Side] = (UINT32)Smallest;
          }
        }
      }
    }

    for (UINT32 Iteration = 0; Iteration < SEARCH_ITERATION_LIMIT; Iteration++) {
      BOOLEAN  Done = TRUE;
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < LaneCount); Byte++) {
          Done = (BOOLEAN)(Done && ((PassMask[Channel][Byte] & FailMask[Channel][Byte]) == 0xFF));
        }
      }

      if (Done) {
        break;
      }

      McWrite8 (Data, TEST_GO, 4);
      for (UINT8 r = 0; r < Reps; r++) {
        for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
          if ((Selected & (1U << Channel)) == 0) {
            continue;
          }

          UINT8  Skip = (UINT8)(ChannelMask >> (Channel + 1));
          for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
            if (BitMode) {
              UINT32  Codes = 0;
              for (UINT8 Bit = 0; Bit < 8; Bit++) {
                INT32    p      = Position[Channel][Byte][Bit];
                // Positions always count outward, but the code that pushes a bit outward rises on
                // one side and falls on the other. With a Limit of 15, position 3 is sent as 3 in
                // the direct case and as 12 in the mirrored one.
                BOOLEAN  Direct = (BOOLEAN)(((Parameter == MarginReadTimingPerBit) && (Side == 0)) ||
                                            ((Parameter != MarginReadTimingPerBit) && (Side == 1)));
                INT32    Code   = Direct ? p : Limit - p;
                Code   = (Code > Limit) ? Limit : ((Code < 0) ? 0 : Code);
                // Each bit has four bits of the word, bit 0 lowest. The mask relies on Limit being
                // at most 15.
                Codes |= ((UINT32)Code & 0xF) << (4 * Bit);
              }

              SetMarginParameter (Data, Parameter, (INT32)Codes, r, 0, Channel, Rank, Byte, 0, 0, Skip, 1);
            } else {
              SetMarginParameter (Data, Parameter, Sign * Position[Channel][Byte][0], r, 0, Channel, Rank, Byte, 0, 0, Skip, 1);
            }
          }
        }

        RunTest (Data, Selected, Outputs->TestMode, LoopTable, (BOOLEAN)(r == 0), 0);
        // Only pass or fail is used, so further runs add nothing once every bit of every selected
        // channel has failed. The ninth lane counts only when it is in use.
        if (r + 1 < Reps) {
          BOOLEAN  AllFail = TRUE;
          for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            if ((Selected & (1U << Channel)) != 0) {
              UINT32  Base = CHANNEL_STRIDE * Channel;
              AllFail = (BOOLEAN)(AllFail && (McRead32 (Data, Base + TEST_ERROR_BITS_LOW) == 0xFFFFFFFF) &&
                                  (McRead32 (Data, Base + TEST_ERROR_BITS_HIGH) == 0xFFFFFFFF) &&
                                  ((LaneCount < MAX_LANE) || ((McRead32 (Data, Base + TEST_ERROR_FLAGS) & 0xFF) == 0xFF)));
            }
          }

          if (AllFail) {
            break;
          }
        }
      }

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Selected & (1U << Channel)) == 0) {
          continue;
        }

        UINT8  ChannelPass = 0xFF, ChannelFail = 0xFF;
        for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
          UINT8  Errors   = LaneErrorBits (Data, Channel, Byte);
          UINT8  LaneLimit = Limit;
          if (Parameter == MarginReadTiming) {
            LaneLimit = GetMarginLimit (Data, MarginReadTiming, Channel, Rank, Byte, (BOOLEAN)(Side != 0), Limit);
          }

          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            UINT8  Mask = (UINT8)(1U << Bit);
            if ((PassMask[Channel][Byte] & FailMask[Channel][Byte] & Mask) != 0) {
              continue;
            }

            INT32   p     = Position[Channel][Byte][Bit];
            UINT32  *Edge = &PerBit[Channel][Byte][Bit][Side];
            // A pass can only raise the edge. A fail at or below the edge takes back what was
            // assumed: with a start of 8 failing, the edge becomes 7 and the pass mark is cleared
            // until 7 is shown to pass.
            if ((Errors & Mask) == 0) {
              PassMask[Channel][Byte] |= Mask;
              *Edge = ((INT32)*Edge > p) ? *Edge : (UINT32)p;
            } else {
              FailMask[Channel][Byte] |= Mask;
              if ((INT32)*Edge >= p) {
                PassMask[Channel][Byte] &= (UINT8)~Mask;
                *Edge = (UINT32)(p - 1);
              }
            }

            // No position lies beyond the limit, so reaching it counts as the outer end even on a
            // pass.
            if (p >= LaneLimit) {
              FailMask[Channel][Byte] |= Mask;
            }

            // This closes the inner side when nothing passes. A fail at 0 leaves the edge at -1,
            // stored in an unsigned field, so readers have to convert it to INT32 first.
            if (p == 0) {
              PassMask[Channel][Byte] |= Mask;
            }
          }

          ChannelPass &= PassMask[Channel][Byte];
          ChannelFail &= FailMask[Channel][Byte];
          if (Common) {
            continue;
          }

          UINT8  P = PassMask[Channel][Byte], F = FailMask[Channel][Byte];
          if (BitMode) {
            for (UINT8 Bit = 0; Bit < 8; Bit++) {
              UINT8  Mask = (UINT8)(1U << Bit);
              if ((P & F & Mask) != 0) {
                continue;
              }

              // A bit that has not failed yet goes one step outward. One that has failed without a
              // standing pass goes inward below its lowest position so far.
              if ((F & Mask) == 0) {
                Position[Channel][Byte][Bit]++;
              } else {
                Position[Channel][Byte][Bit] = --Inner[Channel][Byte][Bit];
              }
            }
          } else if ((P & F) != 0xFF) {
            // The bits of a lane share one position here. It moves outward until each bit has
            // failed once, and then inward from the start for the bits still without a pass.
            BOOLEAN  Outward = (BOOLEAN)(F != 0xFF);
            for (UINT8 Bit = 0; Bit < 8; Bit++) {
              Position[Channel][Byte][Bit] = Outward ? Position[Channel][Byte][Bit] + 1 : --Inner[Channel][Byte][Bit];
            }
          }
        }

        if (Common && ((ChannelPass & ChannelFail) != 0xFF)) {
          BOOLEAN  Outward = (BOOLEAN)(ChannelFail != 0xFF);
          // The same rule for the whole channel: outward until every bit of every lane has failed,
          // then downward from the lowest position tried.
          INT32    Next    = Outward ? Position[Channel][0][0] + 1 : Inner[Channel][0][0] - 1;
          for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
            for (UINT8 Bit = 0; Bit < 8; Bit++) {
              Position[Channel][Byte][Bit] = Next;
              if (!Outward) {
                Inner[Channel][Byte][Bit] = Next;
              }
            }
          }
        }
      }
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
        if (!BitMode) {
          // The lane's edge is that of its worst bit. An edge of -1 counts as 0, and the result is
          // stored in tenths like the other margins.
          INT32  Smallest = NO_PASS;
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            INT32  v = (INT32)PerBit[Channel][Byte][Bit][Side];
            Smallest = (v < Smallest) ? v : Smallest;
          }

          Smallest = (Smallest < 0) ? 0 : Smallest;

          if (Side == 0) {
            Margins[Channel][Byte].Low = (UINT32)Smallest * 10;
          } else {
            Margins[Channel][Byte].High = (UINT32)Smallest * 10;
          }

          continue;
        }

        // The reverse of the choice made when the codes were sent. It turns the outward distance
        // back into a code: with a Limit of 15, a distance of 6 becomes code 9. The caller can
        // then add the codes of both sides.
        BOOLEAN  Mirror = (BOOLEAN)(((Parameter == MarginReadTimingPerBit) && (Side == 1)) ||
                                    ((Parameter != MarginReadTimingPerBit) && (Side == 0)));
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          if (Mirror) {
            PerBit[Channel][Byte][Bit][Side] = (UINT32)((INT32)Limit - (INT32)PerBit[Channel][Byte][Bit][Side]);
          }
        }
      }
    }

    if (BitMode) {
      // The lane offset belongs to the side just searched and is removed before the next side or
      // the end.
      SetMarginParameter (Data, Companion, 0, 0, 1, 0, Rank, 0, 0, 0, 0, 2);
    }
  }

  // Per-bit codes rest at 8, the middle setting, once for each of the eight bits. Other parameters
  // rest at offset 0.
  SetMarginParameter (Data, Parameter, BitMode ? (INT32)0x88888888 : 0, 0, 1, 0, Rank, 0, 0, 0, 0, 2);
}

// ---------------------------------------------------------------------------
// Rank margins and weighted centring.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
MeasureRankMargins (
  IN     MEMORY_INIT_DATA  *Data,
  IN     UINT8             ChannelMask,
  IN     UINT8             Rank,
  IN     UINT8             Parameter,
  IN     UINT8             MaxHalf,
  IN     CONST UINT8       *LaneSelect,
  OUT    UINT32            Widths[MAX_CHANNEL][MAX_LANE],
  OUT    UINT32            Halves[MAX_CHANNEL][MAX_LANE],
  IN OUT UINT32            *Statistics
  )
{
  MARGIN_RESULTS  *Results   = GetMarginResults (Data);
  BOOLEAN         DramVref   = (BOOLEAN)(IsDdr4Data (Data) && (Parameter == MarginWriteVref));
  // The DDR4 write reference is limited to 36 steps, which is the room LimitVrefStep finds below a
  // present offset of 0. Others may go to 63.
  UINT8           Limit      = DramVref ? 0x24 : 0x3F;
  UINT8           SearchRank = DramVref ? (UINT8)(1U << Rank) : Rank;

  // Supplies the margins that the search starts from. If it fails, the function returns before
  // writing Widths or Halves, so the caller has to provide its own values.
  UINT32  Status = CombineRankMarginsPerByte (Data, Results, Parameter, Rank, (UINT8)(1U << Rank));
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  Status = SearchMarginEdges (Data, Results, ChannelMask, SearchRank, SearchRank, Parameter, 0, LaneSelect, 1, Limit, 0,
                              Statistics);
  // Runs before the sums below, so the widths are computed from the scaled margins. They are
  // filled in even when the search reported a failure, which then shows only in the returned
  // status.
  ScaleTwoPointMargins (Data, Results, Parameter, Rank);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Smallest = MaxHalf;
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      MARGIN_ENTRY  *E    = MarginEntry (Results, Parameter, Rank, Channel, Byte);
      // The margins are in tenths, the width in whole steps: 185 and 215 give a width of 40 and a
      // half of 20. Only the half is capped by MaxHalf.
      UINT32        Width = (E->Low + E->High) / 10;
      UINT32        Half  = Width / 2;
      Widths[Channel][Byte] = Width;
      Halves[Channel][Byte] = (Half > MaxHalf) ? MaxHalf : Half;
      Smallest = (Halves[Channel][Byte] < Smallest) ? Halves[Channel][Byte] : Smallest;
    }

    // The write reference offset is chosen per channel, so all lanes take the smallest half. The
    // narrowest lane is then not pushed farther than its own margin suggests.
    if (Parameter == MarginWriteVref) {
      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        Halves[Channel][Byte] = Smallest;
      }
    }
  }

  return Status;
}

// The three tables are read with the same index. Divided by 24, the multipliers place the points
// at the centre and at a quarter, a half and three quarters of the half-width on each side.
// Indices 1 to 3 go down and 4 to 6 go up.
STATIC CONST INT8   mReferenceMultiplier[7] = { 0, -6, -12, -18, 6, 12, 18 };
// Seen over all seven points, both weight tables add up to 12. The voltage weight is highest at
// the centre and the timing weight at the outer points.
STATIC CONST UINT8  mVoltageWeight[7]       = { 6, 2, 1, 0, 2, 1, 0 };
STATIC CONST UINT8  mTimingWeight[7]        = { 0, 1, 2, 3, 1, 2, 3 };

/// Rounds Sum / (Scale x D) to the nearest integer, halves away from zero.
STATIC
INT32
RoundedShift (
  IN INT32  Sum,
  IN INT32  D,
  IN INT32  Scale
  )
{
  // Integer division cuts toward zero, so half the divisor is added with the sign of Sum first.
  // With D = 1 and Scale = 20, 30 gives 2 and -30 gives -2. D has to be positive.
  INT32  Sign = (Sum >= 0) ? 1 : -1;
  return (Sum + Sign * (Scale / 2) * D) / (Scale * D);
}

/// Sets the reference of every lane of the selected channels to its point.
STATIC
VOID
SetReferencePoint (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Selected,
  IN UINT8             Rank,
  IN UINT8             Reference,
  IN INT32             Multiplier,
  IN UINT32            Halves[MAX_CHANNEL][MAX_LANE]
  )
{
  BOOLEAN  DramVref = (BOOLEAN)(IsDdr4Data (Data) && (Reference == MarginWriteVref));

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Selected & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      // A half-width of 20 and a multiplier of -6 give -5. A multiplier of 0 puts the reference
      // back to its trained value whatever the half-width.
      INT32  Value = (Multiplier * (INT32)Halves[Channel][Byte]) / 24;
      if (Reference == MarginReadVref) {
        SetMarginParameter (Data, Reference, Value, 0, 0, Channel, Rank, Byte, 0, 0, 0, 0);
      } else if (DramVref) {
        // The DDR4 write reference is addressed by a rank mask and a lane mask, the other
        // parameters by plain numbers.
        SetMarginParameter (Data, Reference, Value, 0, 0, Channel, (UINT8)(1U << Rank), (UINT16)(1U << Byte), 0, 0, 0, 0);
      } else {
        // One value serves the channel, so the loop stops after lane 0. That lane's half is
        // representative because MeasureRankMargins made the halves of a write reference equal.
        SetMarginParameter (Data, Reference, Value, 0, 0, Channel, Rank, 0, 0, 0, 0, 0);
        break;
      }
    }
  }
}

// Moves the strobe or write data delay of each lane to the weighted middle of its eye, and trims
// the single bits afterwards if PerBit is set. Ranks are handled one after another, and each is
// finished before the next is selected. Saved carries the margins of all points from the centring
// to the trim.
UINT32
EFIAPI
CenterTimingWithVref (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             ChannelMask,
  IN UINT8             Parameter,
  IN UINT8             PerBit,
  IN UINT8             TwoPhase,
  IN UINT8             ResetPerBit,
  IN UINT8             LoopCount,
  IN UINT8             UseVrefPoints
  )
{
  STATIC CONST UINT8  LaneSelect[MAX_LANE] = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };

  if ((Parameter != MarginReadTiming) && (Parameter != MarginWriteTiming)) {
    return MRC_PARAMETER_NOT_HANDLED;
  }

  MEMORY_INIT_OUTPUTS  *Outputs    = &Data->Outputs;
  BOOLEAN              Read        = (BOOLEAN)(Parameter == MarginReadTiming);
  UINT8                Reference   = Read ? MarginReadVref : MarginWriteVref;
  UINT8                BitParam    = Read ? MarginReadTimingPerBit : MarginWriteTimingPerBit;
  UINT8                Points      = (UseVrefPoints != 0) ? 7 : 1;
  // Read timing has two strobe delays per lane. With TwoPhase set, each is centred in a pass of
  // its own.
  UINT8                Passes      = (Read && (TwoPhase != 0)) ? 2 : 1;
  UINT32               LaneCount   = TrainingLaneCount (Data);
  INT32                SumV = 0, SumT = 0;

  SetupBasicTest (Data, ChannelMask, (UINT8)(LoopCount - 1), 0, FALSE, FALSE, 8);
  Outputs->TestMode = 0xE;
  // Adds up the weights of the points in use. Seven points give 12 and 12. The centre alone gives
  // 6 for voltage and 0 for timing.
  for (UINT8 k = 0; k < Points; k++) {
    SumV += mVoltageWeight[k];
    SumT += mTimingWeight[k];
  }

  UINT32         Widths[MAX_CHANNEL][MAX_LANE];
  UINT32         Halves[MAX_CHANNEL][MAX_LANE];
  UINT32         TimingWidth[MAX_CHANNEL][MAX_LANE];
  MARGIN_ENTRY   Saved[7][MAX_CHANNEL][MAX_LANE];
  PER_BIT_EDGES  Edges;
  INT32          BitSum[MAX_CHANNEL][MAX_LANE][8];

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    UINT8  Selected = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel) &&
          (SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0) != 0))
      {
        Selected |= (UINT8)(1U << Channel);
        ClearLaneOffsetImages (Data, Channel);
      }
    }

    if (Selected == 0) {
      continue;
    }

    // The bit codes go to the middle before the lanes are measured, because a code left off centre
    // would shift the edges that the centring relies on.
    if (ResetPerBit != 0) {
      SetMarginParameter (Data, BitParam, (INT32)0x88888888, 0, 1, 0, Rank, 0, 0, 1, 0, 1);
    }

    // The second round only measures the reference again, on the new timing centre, and then
    // leaves. The trim therefore works with fresh Widths and Halves but with the TimingWidth of
    // the first round.
    for (UINT8 Round = 0; Round < ((PerBit != 0) ? 2 : 1); Round++) {
      // Reference widths and halves at this rank (the trim measures them again).
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
          // A width of 1 keeps the divisor above zero when no reference points are used. The
          // single weight and the divisor are then both at 6, so they cancel and leave plain
          // centring.
          Widths[Channel][Byte] = Halves[Channel][Byte] = 1;
        }
      }

      if (UseVrefPoints != 0) {
        if (MeasureRankMargins (Data, Selected, Rank, Reference, 24, LaneSelect, Widths, Halves, NULL) != MRC_SUCCESS) {
          for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
              // With a half of 24 the division in SetReferencePoint cancels out, and the points
              // lie at the multipliers themselves: -6, -12, -18 and so on.
              Halves[Channel][Byte] = 24;
            }
          }
        }
      }

      if (Round == 1) {
        break;
      }

      CombineRankMarginsPerByte (Data, Results, Parameter, Rank, (UINT8)(1U << Rank));
      for (UINT8 Pass = 0; Pass < Passes; Pass++) {
        INT32  Sum[MAX_CHANNEL][MAX_LANE];
        if (TwoPhase != 0) {
          for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            if ((Selected & (1U << Channel)) != 0) {
              // The two read passes use 0x55 and then 0xAA, so each one covers the alternate bits
              // that the other leaves out.
              McWrite8 (Data, TEST_DATA_PHASE_MASK + CHANNEL_STRIDE * Channel, (UINT8)(0x55 << Pass));
            }
          }
        }

        for (UINT8 k = 0; k < Points; k++) {
          if (k == 4) {
            // The positive points start again from the centre's results.
            for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
              for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < LaneCount); Byte++) {
                *MarginEntry (Results, Parameter, Rank, Channel, Byte) = Saved[0][Channel][Byte];
              }
            }
          }

          SetReferencePoint (Data, Selected, Rank, Reference, mReferenceMultiplier[k], Halves);
          SearchMarginEdges (Data, Results, Selected, Rank, Rank, Parameter, 0, LaneSelect, 1, 0x1F, 0, NULL);
          for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < LaneCount); Byte++) {
              MARGIN_ENTRY  *E = MarginEntry (Results, Parameter, Rank, Channel, Byte);
              if (k == 0) {
                // Taken at the centre only and then kept, so that all points are weighted with the
                // same width and the divisor below is exactly the sum of the weights.
                TimingWidth[Channel][Byte] = (E->Low + E->High) / 10;
                Sum[Channel][Byte]         = 0;
              }

              // With a timing width of 40 and a reference width of 60, the centre weighs 6 x 60 =
              // 360, the nearest points 40 + 120 = 160 and the outermost 3 x 40 = 120. All seven
              // add up to 1200, which is 12 x (40 + 60).
              INT32  Weight = (INT32)(TimingWidth[Channel][Byte] * mTimingWeight[k] + Widths[Channel][Byte] * mVoltageWeight[k]);
              Sum[Channel][Byte] += Weight * ((INT32)E->High - (INT32)E->Low);
              Saved[k][Channel][Byte] = *E;
            }
          }
        }

        // The reference returns to its trained value before the delays are changed. The point
        // offsets are meant for measuring only.
        SetReferencePoint (Data, Selected, Rank, Reference, 0, Halves);
        for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
          if ((Selected & (1U << Channel)) == 0) {
            continue;
          }

          CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
          for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
            INT32  D = (INT32)(TimingWidth[Channel][Byte] * SumT + Widths[Channel][Byte] * SumV);
            // Happens only if both the timing and the reference eye have no width, as every weight
            // is then zero and there is no centre to compute.
            if (D == 0) {
              return MRC_FAILURE;
            }

            // Scale 20 halves the difference between the edges and turns tenths into steps: High
            // 220 and Low 180 differ by 40 and move the delay by 2.
            INT32  Shift = RoundedShift (Sum[Channel][Byte], D, 20);
            if (Read) {
              // A single pass moves both strobe delays by the same amount. With two passes, the
              // first changes entry 0 and the second entry 1.
              if ((Passes == 1) || (Pass == 0)) {
                T->ReadStrobeDelay[Rank][Byte][0] = (UINT8)Clamp (T->ReadStrobeDelay[Rank][Byte][0] + Shift, 0, 0x3F);
              }

              if (Pass + 1 == Passes) {
                T->ReadStrobeDelay[Rank][Byte][1] = (UINT8)Clamp (T->ReadStrobeDelay[Rank][Byte][1] + Shift, 0, 0x3F);
              }

              UpdateReadRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
            } else {
              T->WriteDataDelay[Rank][Byte] = (UINT16)Clamp (T->WriteDataDelay[Rank][Byte] + Shift, 0, 0x1FF);
              UpdateWriteRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
            }

            for (UINT8 k = 0; k < Points; k++) {
              // The saved edges follow the delay, so the search need not be repeated: 180 and 220
              // with a shift of 2 become 200 and 200. A side that would fall below 0 is held there
              // because the fields are unsigned.
              INT32  Low  = (INT32)Saved[k][Channel][Byte].Low + 10 * Shift;
              INT32  High = (INT32)Saved[k][Channel][Byte].High - 10 * Shift;
              Saved[k][Channel][Byte].Low  = (UINT32)((Low < 0) ? 0 : Low);
              Saved[k][Channel][Byte].High = (UINT32)((High < 0) ? 0 : High);
            }

            *MarginEntry (Results, Parameter, Rank, Channel, Byte) = Saved[0][Channel][Byte];
          }

          ClearLaneOffsetImages (Data, Channel);
        }
      }
    }

    if (PerBit == 0) {
      continue;
    }

    // Per-bit trim at the same points, on the new timing centre.
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) != 0) {
        McWrite32 (Data, TEST_ERROR_CONTROL + CHANNEL_STRIDE * Channel, 0xFFFF3001);
        for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            BitSum[Channel][Byte][Bit] = 0;
          }
        }
      }
    }

    for (UINT8 k = 0; k < Points; k++) {
      SetReferencePoint (Data, Selected, Rank, Reference, mReferenceMultiplier[k], Halves);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            // Every bit starts from the middle code on both sides and at every point, so results
            // from one reference point do not influence the next.
            Edges[Channel][Byte][Bit][0] = Edges[Channel][Byte][Bit][1] = 8;
          }
        }
      }

      Outputs->TestLoopExponent = 1;
      // Saved[k] gives the lane's eye at this same reference point. SearchEdgesPerBit uses it to
      // move the lane near its edge, so it has to match the point that was just set.
      SearchEdgesPerBit (Data, Selected, Rank, Edges, Saved[k], BitParam, 0, 15);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < LaneCount); Byte++) {
          INT32  Weight = (INT32)(TimingWidth[Channel][Byte] * mTimingWeight[k] + Widths[Channel][Byte] * mVoltageWeight[k]);
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            // The two edge codes less 16 are twice the distance of their middle from code 8. Codes
            // 11 and 9 give 4, which becomes a correction of 2.
            BitSum[Channel][Byte][Bit] += Weight * ((INT32)Edges[Channel][Byte][Bit][0] + (INT32)Edges[Channel][Byte][Bit][1] - 16);
          }
        }
      }
    }

    SetReferencePoint (Data, Selected, Rank, Reference, 0, Halves);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) == 0) {
        continue;
      }

      McWrite32 (Data, TEST_ERROR_CONTROL + CHANNEL_STRIDE * Channel, 0xFFFF0001);
      CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < LaneCount; Byte++) {
        INT32         D     = (INT32)(TimingWidth[Channel][Byte] * SumT + Widths[Channel][Byte] * SumV);
        PER_BIT_CODE  *Code = Read ? T->ReadDeskew[Rank][Byte] : T->WriteDeskew[Rank][Byte];
        UINT32        Codes = 0;
        // All weights of such a lane are zero, so its sums are zero too. Dividing by 1 then gives
        // no correction.
        D = (D == 0) ? 1 : D;
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          // Scale 2 takes the average of the two edges. The result is added to the stored code and
          // not to 8, and the sum is held within the four bits that a code can use.
          INT32  Shift = RoundedShift (BitSum[Channel][Byte][Bit], D, 2);
          Code[Bit].Code = (UINT8)Clamp ((INT32)Code[Bit].Code + Shift, 0, 15);
          Codes |= (UINT32)Code[Bit].Code << (4 * Bit);
        }

        // Stored codes and hardware are updated together, with all eight codes of the lane sent in
        // one word.
        SetMarginParameter (Data, BitParam, (INT32)Codes, 0, 0, Channel, Rank, Byte, 0, 0, 0, 0);
      }

      ClearLaneOffsetImages (Data, Channel);
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) != 0) {
        McWrite32 (Data, TEST_ERROR_CONTROL + CHANNEL_STRIDE * Channel, 0xFFFF3001);
        McWrite32 (Data, TEST_ERROR_CONTROL + CHANNEL_STRIDE * Channel, 0xFFFF0001);
      }
    }
  }

  if (Read) {
    ResetDdrIo (Data);
  }

  Outputs->TestOption = 0;
  // Puts the reference back at offset 0 for all channels. The DDR4 write reference needs the full
  // lane mask 0x1FF for this. The status of this last step is what the caller receives.
  return SetMarginParameter (Data, Reference, 0, 0, 1, 0, 0,
                             (UINT16)((IsDdr4Data (Data) && (Reference == MarginWriteVref)) ? 0x1FF : 0), 0, 0, 0, 2);
}
