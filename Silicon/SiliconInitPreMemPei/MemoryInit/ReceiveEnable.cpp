/** @file
  Receive-enable training: per rank and byte lane the receive-enable delay,
  and per rank the round-trip and I/O latencies, that open each lane's
  receiver at the start of the read strobe's preamble; and the centring of
  the I/O latency between whole clocks and the delays.

  The search: a coarse sweep finds the clock in which the strobe is high
  after its preamble, the latencies are pulled in until every lane samples
  low again, a fine search walks each lane to the rising edge, and one
  clock back is the preamble's start.
**/
#include "MemoryInit.h"

#define MC_CHANNEL_STRIDE        0x400
#define MC_IO_CHANNEL_STRIDE     0x100
// Channels interleave inside a lane, 0x100 apart, and lanes are 0x200 apart: channel 1, lane 3 is
// 0x100 * (1 + 6) = 0x700.
#define LANE_BLOCK(Ch, Lane)     (0x100U * ((UINT32)(Ch) + 2U * (UINT32)(Lane)))
#define LANE_SAMPLE              0x60
#define LANE_CONTROL_70          0x70
#define LANE_MULTICAST(Ch)       (0x3080U + MC_IO_CHANNEL_STRIDE * (Ch))
#define MC_ODT_ORDER(Ch)         (0x4980U + 8U * (Ch))
#define MC_READ_PREAMBLE(Ch)     (0x4194U + MC_CHANNEL_STRIDE * (Ch))

// A threshold on the low byte of the sample register, not a flag bit: HighLanes takes any value
// from 0x20 to 0xFF as high.
#define SAMPLE_HIGH              0x20
#define ROUND_TRIP_COMP          21
// Limits for a believable high run, in delay codes. The sweep steps by 8 and a clock is 64 codes,
// so 0x20 to 0x60 means 4 to 12 positions, or half a clock to one and a half.
#define RUN_WIDTH_MIN            0x20
#define RUN_WIDTH_MAX            0x60
// One clock of single-code steps. The step taken in the last round is not tested again, so a lane
// has to read high within 63 steps to count as found.
#define FINE_ROUNDS              64
#define MRC_RECEIVE_ENABLE_FAILED  7

/// The receive-enable test: a short run of reads on one column range.
STATIC CONST TEST_ADDRESS_PATTERN  mRecvEnableAddress = {
  { 0, 0, 0, 0 }, { 0, 0, 0, 0x38 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 1 }
};

// Decides how the training steps treat a failure: TRUE makes them return the error at once, FALSE
// lets them carry on with the values they have.
STATIC
BOOLEAN
StopOnErrors (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_STOP_ON_TRAINING_ERROR) != 0);
}

/// The latency difference the pull-in loop reads: round trip less the fixed
/// part, the compensation and the I/O latency.
STATIC
INT32
LatencySlack (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  CONST CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  INT32                   Fixed  = (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) ? 1 : 4;
  // Signed arithmetic, since the result may go below 0. Taking 1 off the round trip or adding 1 to
  // the I/O latency both lower the slack by 1. With a round trip of 67, compensation 21 and I/O
  // latency 4, it is 67 - 4 - 21 - 4 = 38, or 41 on LPDDR3.
  return (INT32)T->RoundTripLatency[Rank] - Fixed - (INT32)T->RoundTripComp - (INT32)T->IoLatency[Rank];
}

/// Writes a rank's receive-enable delays of one channel and loads them.
STATIC
VOID
LoadRankDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  CONST CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
  // The other helpers change only the delays held in Training. They reach the lanes through this
  // function, so it must follow each change before the next test is run.
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    WriteRankReadRegister (Data, Channel, Rank, Byte, 0, T->RecvEnableDelay[Rank][Byte]);
  }

  LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
}

/// The byte lanes of a channel whose sample register reads the strobe high.
STATIC
UINT16
HighLanes (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  UINT16  High = 0;
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if ((McRead32 (Data, LANE_BLOCK (Channel, Byte) + LANE_SAMPLE) & 0xFF) >= SAMPLE_HIGH) {
      High |= (UINT16)(1U << Byte);
    }
  }

  return High;
}

/// Moves every delay of a rank down by Amount, stopping at 0; FALSE when
/// one of them was below the amount.
STATIC
BOOLEAN
LowerAllDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            Amount
  )
{
  CHANNEL_TRAINING  *T    = &Data->Outputs.Controller.Channel[Channel].Training;
  BOOLEAN           Fits  = TRUE;

  // All lanes are lowered even when one does not fit. A lane stopped at 0 has moved less than the
  // others, so its spacing to them is lost, which is what FALSE reports.
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    UINT16  d = T->RecvEnableDelay[Rank][Byte];
    Fits = (BOOLEAN)(Fits && (d >= Amount));
    T->RecvEnableDelay[Rank][Byte] = (d < Amount) ? 0 : (UINT16)(d - Amount);
  }

  return Fits;
}

/// Moves the delays of the lanes in Mask by Amount; a delay that would go
/// below 0 becomes 0 when it is within 0x1C of the amount, else nothing
/// moves and the move fails.
STATIC
BOOLEAN
SubtractDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            Mask,
  IN UINT16            Amount
  )
{
  CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;

  // Checks every selected lane before changing one, so a refusal leaves all delays as they were.
  // For an amount of 0x80, a delay of 0x64 passes (0x64 + 0x1C = 0x80) and becomes 0, while 0x63
  // fails the whole move.
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if (((Mask & (1U << Byte)) != 0) && (T->RecvEnableDelay[Rank][Byte] + 0x1C < Amount)) {
      return FALSE;
    }
  }

  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if ((Mask & (1U << Byte)) != 0) {
      UINT16  d = T->RecvEnableDelay[Rank][Byte];
      T->RecvEnableDelay[Rank][Byte] = (d < Amount) ? 0 : (UINT16)(d - Amount);
    }
  }

  return TRUE;
}

// Moves the delays of the lanes in Mask up by Amount, or moves none and returns FALSE when one of
// them is at Limit or above. The callers pick Limit as 0x200 less Amount (0x1C0 for 0x40, 0x180
// for 0x80), so a result stays within 0x1FF.
STATIC
BOOLEAN
AddDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            Mask,
  IN UINT16            Amount,
  IN UINT16            Limit
  )
{
  CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;

  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if (((Mask & (1U << Byte)) != 0) && (T->RecvEnableDelay[Rank][Byte] >= Limit)) {
      return FALSE;
    }
  }

  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if ((Mask & (1U << Byte)) != 0) {
      T->RecvEnableDelay[Rank][Byte] = (UINT16)(T->RecvEnableDelay[Rank][Byte] + Amount);
    }
  }

  return TRUE;
}

// Makes one pull-in step for a rank from the lanes that just sampled high. Each successful step
// moves those lanes two clocks earlier and leaves low lanes where they are in time, by trading
// delay codes (64 a clock) against the latencies. Returns PULL_IN_DONE when no lane is high,
// PULL_IN_FAILED when a limit blocks the step, else PULL_IN_MOVED, after which the caller must
// test again.
UINT32
EFIAPI
PullInReceiveLatency (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            High
  )
{
  CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT16            All    = (UINT16)((1U << TrainingLaneCount (Data)) - 1);
  UINT16            Low    = (UINT16)(All & ~High);
  INT32             d      = LatencySlack (Data, Channel, Rank);
  BOOLEAN           Moved;

  if ((High & All) == 0) {
    return PULL_IN_DONE;
  }

  // With every lane high, the round trip can carry the move for all of them. A slack of 6 or more
  // gives up two clocks of round trip and stays at 4 or above; 5 gives up one clock plus 0x40
  // codes; from 2 to 4 the latencies stay put and the delays give up 0x80.
  if (Low == 0) {
    if ((d >= 2) && (d <= 4)) {
      Moved = SubtractDelays (Data, Channel, Rank, All, 0x80);
    } else if (d == 5) {
      Moved = (BOOLEAN)((T->RoundTripLatency[Rank] >= 1) && SubtractDelays (Data, Channel, Rank, All, 0x40));
      if (Moved) {
        T->RoundTripLatency[Rank]--;
      }
    } else {
      Moved = (BOOLEAN)(T->RoundTripLatency[Rank] >= 2);
      if (Moved) {
        T->RoundTripLatency[Rank] = (UINT8)(T->RoundTripLatency[Rank] - 2);
      }
    }
  } else if ((d >= 2) && (d <= 4)) {
    // With lanes split, the low ones must hold still. At this slack the latencies are not touched,
    // so only the high lanes' delays move.
    Moved = SubtractDelays (Data, Channel, Rank, High, 0x80);
  } else if (d == 5) {
    // One more I/O latency moves the whole rank a clock earlier. The low lanes add 0x40 to cancel
    // it, and the high lanes drop 0x40 more to make two clocks.
    Moved = (BOOLEAN)((T->IoLatency[Rank] < 15) && AddDelays (Data, Channel, Rank, Low, 0x40, 0x1C0) &&
                      SubtractDelays (Data, Channel, Rank, High, 0x40));
    if (Moved) {
      T->IoLatency[Rank]++;
    }
  } else {
    // Two more I/O latency clocks move the high lanes on their own, and 0x80 on the low lanes
    // cancels it there. The bound of 13 keeps the I/O latency within 15.
    Moved = (BOOLEAN)((T->IoLatency[Rank] <= 13) && AddDelays (Data, Channel, Rank, Low, 0x80, 0x180));
    if (Moved) {
      T->IoLatency[Rank] = (UINT8)(T->IoLatency[Rank] + 2);
    }
  }

  if (!Moved) {
    return PULL_IN_FAILED;
  }

  // Latencies and delays are one trade, so all three must be in the hardware before the next test.
  // With only part of it written, the lanes would sample at the wrong time.
  ProgramRoundTripLatency (Data, Channel);
  ProgramIoLatency (Data, Channel);
  LoadRankDelays (Data, Channel, Rank);
  return PULL_IN_MOVED;
}

// Picks the I/O latency of each selected rank so that its delays sit near 0x140, and shifts the
// delays by the same number of clocks, which leaves the receive-enable time unchanged unless a
// delay is clamped. ByteOffset is a real shift, added to the lanes in ByteMask only. Guard is the
// distance wanted from both ends of the delay range. Returns 2 for an absent channel or an empty
// rank mask.
UINT32
EFIAPI
CenterIoLatency (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT16            ByteMask,
  IN INT32             ByteOffset,
  IN INT32             Guard
  )
{
  if (!IsChannelPresent (&Data->Outputs, Channel) || (RankMask == 0)) {
    return 2;
  }

  CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  INT32             Fixed  = (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) ? 1 : 4;

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
      continue;
    }

    INT32  Old = T->IoLatency[Rank];
    INT32  Min = 0x7FFF, Max = -0x7FFF;
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      // The lane's position with the I/O latency taken out, so it can be negative. Adding 64 * N
      // later gives the delay under a new latency N.
      INT32  v = (INT32)T->RecvEnableDelay[Rank][Byte] - 64 * Old + (((ByteMask >> Byte) & 1) ? ByteOffset : 0);
      Min = (v < Min) ? v : Min;
      Max = (v > Max) ? v : Max;
    }

    // Whole clocks to the I/O latency so that the delays sit mid-range.
    INT32  Mid = 0x140 - (Min + Max) / 2;
    // Rounds to the nearest clock, halves away from zero. With an old latency of 4 and delays 0x80
    // and 0xC0, the positions are -128 and -64, Mid is 320 + 96 = 416 and N is 448 / 64 = 7. The
    // delays then become 320 and 384.
    INT32  N   = (Mid >= 0) ? (Mid + 32) / 64 : -((-Mid + 32) / 64);
    // c is positive when the slack left by N would be under 4, and taking it off brings the slack
    // back to 4. With round trip 40, fixed part 4 and compensation 21, N = 12 gives c = 1 and N
    // becomes 11.
    INT32  c   = (INT32)T->RoundTripComp - ((INT32)T->RoundTripLatency[Rank] - Fixed) + N + 4;
    if (c > 0) {
      N -= c;
    }

    // Raises N by whole clocks, rounded up, until the earliest lane reaches the guard. This comes
    // after the slack limit and may go past it.
    if (Min + 64 * N < Guard) {
      N += (Guard - (Min + 64 * N) + 63) / 64;
    }

    // Checked last, so when the lanes are spread too wide for both guards, the upper one wins.
    if (Max + 64 * N > 0x1FF - Guard) {
      N -= (Max + 64 * N + Guard - 0x1C0 + 63) / 64;
    }

    // An I/O latency outside 0 to 15 is not used: the rank keeps its old latency and delays, and
    // the function still returns success.
    if ((N < 0) || (N > 15)) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      INT32  v = (INT32)T->RecvEnableDelay[Rank][Byte] + 64 * (N - Old) + (((ByteMask >> Byte) & 1) ? ByteOffset : 0);
      v = (v < 0) ? 0 : ((v > 0x1FF) ? 0x1FF : v);
      T->RecvEnableDelay[Rank][Byte] = (UINT16)v;
    }

    T->IoLatency[Rank] = (UINT8)N;
    LoadRankDelays (Data, Channel, Rank);
  }

  ProgramIoLatency (Data, Channel);
  return MRC_SUCCESS;
}

/// One rank of every channel that has it: sweep, pull in, fine search.
STATIC
UINT32
TrainRankReceiveEnable (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank,
  IN UINT8             Channels
  )
{
  BOOLEAN  Ddr4   = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
  UINT32   LaneTotal = TrainingLaneCount (Data);
  UINT16   All    = (UINT16)((1U << LaneTotal) - 1);
  BOOLEAN  Failed = FALSE;

  // 1. The channels of the rank; DDR4 reads its preamble pattern.
  UINT8  Mask = 0;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // A channel for which SelectTestRanks returns 0 drops out of Mask and is skipped by every
    // later step.
    if (((Channels & (1U << Channel)) != 0) && (SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0) != 0)) {
      Mask |= (UINT8)(1U << Channel);
      if (Ddr4) {
        // Bit 2 of MR3 switches reads to the multi-purpose registers and bit 10 of MR4 turns on
        // read preamble training. The controller's preamble bit is set last. Step 8 undoes the
        // three in reverse order.
        SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 3, (UINT16)(GetModeRegisterSlot (Data, Channel, Rank, 3) | 4));
        SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 4, (UINT16)(GetModeRegisterSlot (Data, Channel, Rank, 4) | 0x400));
        McWrite32 (Data, MC_READ_PREAMBLE (Channel), McRead32 (Data, MC_READ_PREAMBLE (Channel)) | BIT31);
      }
    }
  }

  if (Mask == 0) {
    return MRC_SUCCESS;
  }

  // 2. Coarse sweep: the longest run of positions that sample high.
  UINT16  First = 0x80, Last = 0x138;
  if (Ddr4 && (Data->Outputs.DataRate >= 1867)) {
    First = 0;
    Last  = 0xB8;
  }

  UINT16  RunStart[MAX_CHANNEL][MAX_LANE], RunWidth[MAX_CHANNEL][MAX_LANE];
  UINT16  BestStart[MAX_CHANNEL][MAX_LANE], BestWidth[MAX_CHANNEL][MAX_LANE];
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      RunStart[Channel][Byte] = BestStart[Channel][Byte] = First;
      RunWidth[Channel][Byte] = BestWidth[Channel][Byte] = 0;
    }
  }

  // Every lane of every channel takes the same position, so one test run samples them all at once.
  for (UINT16 p = First; p <= Last; p = (UINT16)(p + 8)) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) != 0) {
        for (UINT8 Byte = 0; Byte < LaneTotal; Byte++) {
          Data->Outputs.Controller.Channel[Channel].Training.RecvEnableDelay[Rank][Byte] = p;
        }

        LoadRankDelays (Data, Channel, Rank);
      }
    }

    RunTest (Data, Mask, 0, NULL, TRUE, 0);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) == 0) {
        continue;
      }

      UINT16  High = HighLanes (Data, Channel);
      for (UINT8 Byte = 0; Byte < LaneTotal; Byte++) {
        // A low sample ends the run. The width of 0 makes the next high position start a new one,
        // and runs are not joined across the ends of the sweep.
        if ((High & (1U << Byte)) == 0) {
          RunWidth[Channel][Byte] = 0;
          continue;
        }

        if (RunWidth[Channel][Byte] == 0) {
          RunStart[Channel][Byte] = p;
        }

        RunWidth[Channel][Byte] = (UINT16)(RunWidth[Channel][Byte] + 8);
        // Strictly greater, so the earliest of several equally long runs is kept.
        if (RunWidth[Channel][Byte] > BestWidth[Channel][Byte]) {
          BestWidth[Channel][Byte] = RunWidth[Channel][Byte];
          BestStart[Channel][Byte] = RunStart[Channel][Byte];
        }
      }
    }
  }

  // 3. Each lane to the middle of its run.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < LaneTotal; Byte++) {
      UINT16  Width = BestWidth[Channel][Byte];
      // A width outside the limits ends training only when the stop flag is set. Otherwise the
      // lane still takes the middle of whatever run it had, or the first position if it had none.
      if ((Width < RUN_WIDTH_MIN) || (Width > RUN_WIDTH_MAX)) {
        if (StopOnErrors (Data)) {
          return MRC_RECEIVE_ENABLE_FAILED;
        }

        Failed = TRUE;
      }

      UINT16  Start = BestStart[Channel][Byte];
      // The width counts 8 for each position, so the last high one is 8 short of Start + Width. A
      // start of 0xA0 and width of 0x40 end at 0xD8, and the middle is 0xBC. Width 0 is kept apart
      // because it would put the end before the start.
      UINT16  End   = (Width == 0) ? Start : (UINT16)(Start + Width - 8);
      T->RecvEnableDelay[Rank][Byte] = (UINT16)((Start + End) / 2);
    }

    LoadRankDelays (Data, Channel, Rank);
  }

  // 4. Pull the latencies in while a lane still samples high.  A channel
  // whose move fails or moves nothing (a lane stuck high) leaves the loop.
  UINT8  Pulling = Mask;
  // The loop ends because each move uses up something bounded: the round trip falls, the I/O
  // latency rises towards 15, or delays fall towards 0. When nothing is left to give, the step
  // fails and the channel drops out.
  while (Pulling != 0) {
    RunTest (Data, Pulling, 0, NULL, TRUE, 0);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Pulling & (1U << Channel)) == 0) {
        continue;
      }

      UINT32  Result = PullInReceiveLatency (Data, Channel, Rank, (UINT16)(HighLanes (Data, Channel) & All));
      if (Result == PULL_IN_DONE) {
        Pulling &= (UINT8)~(1U << Channel);
      } else if (Result == PULL_IN_FAILED) {
        if (StopOnErrors (Data)) {
          return MRC_RECEIVE_ENABLE_FAILED;
        }

        Failed = TRUE;
        Pulling &= (UINT8)~(1U << Channel);
      }
    }
  }

  // 5-6. Latency headroom, then one clock back from the I/O latency.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    // Round trip and I/O latency rise together, which keeps the slack as it was. The I/O latency
    // then loses 1, so the rank opens one clock later. From 4, x is 5 and the result is 8; from
    // 13, x is 3 and the result is 15, still in range.
    INT32  x = 16 - (INT32)T->IoLatency[Rank];
    x = (x > 5) ? 5 : ((x < 0) ? 0 : x);
    T->RoundTripLatency[Rank] = (UINT8)(T->RoundTripLatency[Rank] + x);
    T->IoLatency[Rank]        = (UINT8)(T->IoLatency[Rank] + x);
    if (T->IoLatency[Rank] > 0) {
      T->IoLatency[Rank]--;
    }

    BOOLEAN  TooLate = FALSE;
    for (UINT8 Byte = 0; Byte < LaneTotal; Byte++) {
      // The fine search may add up to 0x40 codes, so each lane needs that much room below 0x1FF.
      TooLate = (BOOLEAN)(TooLate || (T->RecvEnableDelay[Rank][Byte] + 0x40 > 0x1FF));
    }

    if (TooLate) {
      // The I/O latency belongs to the whole rank, so one late lane lowers all of them. Dropping
      // 0x40 codes and one latency clock cancel out: a delay of 0x1D0 becomes 0x190 at the same
      // moment in time.
      if (!LowerAllDelays (Data, Channel, Rank, 0x40)) {
        if (StopOnErrors (Data)) {
          return MRC_RECEIVE_ENABLE_FAILED;
        }

        Failed = TRUE;
      }

      if (T->IoLatency[Rank] > 0) {
        T->IoLatency[Rank]--;
      }
    }

    ProgramRoundTripLatency (Data, Channel);
    ProgramIoLatency (Data, Channel);
    LoadRankDelays (Data, Channel, Rank);
  }

  // 7. Fine search: each lane still low walks one code later.
  UINT8  Searching = Mask;
  for (UINT32 Round = 0; (Round < FINE_ROUNDS) && (Searching != 0); Round++) {
    RunTest (Data, Searching, 0, NULL, TRUE, 0);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Searching & (1U << Channel)) == 0) {
        continue;
      }

      CHANNEL_TRAINING  *T    = &Data->Outputs.Controller.Channel[Channel].Training;
      UINT16            High  = HighLanes (Data, Channel);
      // The channel leaves only when all its lanes are high in the same test, which leaves each
      // lane at the first code found high.
      if ((High & All) == All) {
        Searching &= (UINT8)~(1U << Channel);
        continue;
      }

      for (UINT8 Byte = 0; Byte < LaneTotal; Byte++) {
        // Lanes already high stay put while the others catch up. A lane at 0x1FF cannot go further
        // and keeps its channel searching until the rounds run out.
        if (((High & (1U << Byte)) == 0) && (T->RecvEnableDelay[Rank][Byte] < 0x1FF)) {
          T->RecvEnableDelay[Rank][Byte]++;
        }
      }

      LoadRankDelays (Data, Channel, Rank);
    }
  }

  if (Searching != 0) {
    if (StopOnErrors (Data)) {
      return MRC_RECEIVE_ENABLE_FAILED;
    }

    Failed = TRUE;
  }

  // 8. The rising edge is one clock after the preamble's start.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    // A lane found below 0x40 stops at 0.
    LowerAllDelays (Data, Channel, Rank, 0x40);
    LoadRankDelays (Data, Channel, Rank);
    if (Ddr4) {
      McWrite32 (Data, MC_READ_PREAMBLE (Channel), McRead32 (Data, MC_READ_PREAMBLE (Channel)) & ~BIT31);
      SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 4, GetModeRegisterSlot (Data, Channel, Rank, 4));
      SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 3, GetModeRegisterSlot (Data, Channel, Rank, 3));
    }
  }

  (VOID)Failed;
  return MRC_SUCCESS;
}

// Trains receive enable for all present channels and ranks: sets up the test, puts the lanes into
// receive-enable mode, trains rank by rank, restores the registers and centres the I/O latencies.
// The status cache must hold the normal lane values on entry, since both the mode change and its
// undoing are built from it.
UINT32
EFIAPI
TrainReceiveEnable (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status   = MRC_STATUS (Data);
  BOOLEAN              Ddr4      = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4);
  UINT8                Channels  = PresentChannelMask (Data);
  UINT64               SavedOrder[MAX_CHANNEL] = { 0, 0 };
  TEST_DATA_PATTERN    Pattern   = { 1, 0, 0, 0 };

  // 1. Reads of a short range, eight bursts, 2^9 loops.
  SetupTest (Data, Channels, 2, 8, 9, &mRecvEnableAddress, 0, &Pattern, FALSE, FALSE, 0);

  // 2. Receive-enable mode and the starting latencies.
  UINT8  L0 = (Outputs->DataRate == 1067) ? 3 : 4;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) == 0) {
      continue;
    }

    MEMORY_INIT_STATUS_CHANNEL  *Cache = &Status->Channel[Channel];
    CHANNEL_TRAINING            *T     = &Outputs->Controller.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      // The mode bit is added only to the value written, not to the cache, so step 4 can leave the
      // mode by writing the cached value back.
      McWrite32 (Data, LANE_BLOCK (Channel, Byte) + LANE_CONTROL_70, Cache->LastLane70[Byte] | BIT6);
    }

    McWrite32 (Data, LANE_MULTICAST (Channel), Cache->Last3080 | 0x1000004);
    T->RoundTripComp = ROUND_TRIP_COMP;
    UINT32  Tcl = SelectedTiming (Data, Channel)->tCL;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      T->IoLatency[Rank]        = L0;
      // A deliberately long start that the pull-in loop shortens. With tCL 16 and L0 4 it is 67, a
      // slack of 38 on DDR4.
      T->RoundTripLatency[Rank] = (UINT8)(L0 + 31 + 2 * Tcl);
    }

    ProgramIoLatency (Data, Channel);
    ProgramRoundTripLatency (Data, Channel);
    if (Ddr4) {
      SavedOrder[Channel] = McRead64 (Data, MC_ODT_ORDER (Channel));
      // Low half first, then the high half, the same argument order as the restore in step 4.
      McWrite64 (Data, MC_ODT_ORDER (Channel), 0x76543240, 0x76543210);
    }
  }

  // 3. Rank by rank.
  UINT32  Result = MRC_SUCCESS;
  // A failing rank stops the loop, but the restore below still runs.
  for (UINT8 Rank = 0; (Rank < MAX_RANK) && (Result == MRC_SUCCESS); Rank++) {
    if ((Outputs->RankMask & (1U << Rank)) != 0) {
      Result = TrainRankReceiveEnable (Data, Rank, Channels);
    }
  }

  // 4. Out of receive-enable mode; centre the I/O latencies.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) == 0) {
      continue;
    }

    MEMORY_INIT_STATUS_CHANNEL  *Cache = &Status->Channel[Channel];
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      McWrite32 (Data, LANE_BLOCK (Channel, Byte) + LANE_CONTROL_70, Cache->LastLane70[Byte]);
    }

    McWrite32 (Data, LANE_MULTICAST (Channel), Cache->Last3080);
    if (Ddr4) {
      McWrite64 (Data, MC_ODT_ORDER (Channel), (UINT32)SavedOrder[Channel], (UINT32)(SavedOrder[Channel] >> 32));
    }
  }

  // Checked only after the restore, so a failure also leaves the lanes out of receive-enable mode.
  if (Result != MRC_SUCCESS) {
    return Result;
  }

  ResetDdrIoParked (Data, 0x10);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) != 0) {
      // No byte offset here, so the enable times stay as trained and only the split between
      // latency and delay changes. The guard of 0x40 asks for delays at least one clock from
      // either end.
      Result = CenterIoLatency (Data, Channel, 0xF, 0, 0, 0x40);
    }
  }

  return Result;
}
