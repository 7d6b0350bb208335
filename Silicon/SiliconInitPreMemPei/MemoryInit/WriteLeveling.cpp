/** @file
  Write leveling: per rank and byte lane the write strobe delay that meets
  the DRAM clock at the DRAM pins, the clock cycle of each rank's writes,
  and the clean-up that balances the ranks of a DIMM, re-centres the clock
  and control timing between the write delays' guard bands and widens the
  write-to-write turnarounds when ranks end up far apart.

  The leveling sweep puts one rank at a time in the DRAMs' write-leveling
  mode (the other ranks' outputs off): the DRAM samples the clock with the
  strobe and returns it on DQ, and each lane's widest run of high samples
  over one clock gives the strobe delay half a clock after its start.  The
  sweep only sees the clock's phase; a write-read search over whole clocks
  then finds the cycle in which each byte's writes are captured.
**/
#include "MemoryInit.h"

#define MC_CHANNEL_STRIDE        0x400
#define MC_IO_CHANNEL_STRIDE     0x100
#define LANE_BLOCK(Ch, Lane)     (0x100U * ((UINT32)(Ch) + 2U * (UINT32)(Lane)))
#define LANE_SAMPLE              0x60
#define LANE_CONTROL_70          0x70
#define LANE_MULTICAST(Ch)       (0x3080U + MC_IO_CHANNEL_STRIDE * (Ch))
#define LANE_OFFSET_ALL          0x367C
#define MC_IO_CONTROL_2008       0x2008
#define MC_RANK_ENABLES(Ch)      (0x4194U + MC_CHANNEL_STRIDE * (Ch))
#define MC_DATA_CHECK(Ch)        (0x4100U + MC_CHANNEL_STRIDE * (Ch))
#define MC_LANE_ERRORS(Ch)       (0x434CU + MC_CHANNEL_STRIDE * (Ch))
#define MC_TURNAROUND_4014(Ch)   (0x4014U + MC_CHANNEL_STRIDE * (Ch))
#define MC_TURNAROUND_4018(Ch)   (0x4018U + MC_CHANNEL_STRIDE * (Ch))
#define MC_WRITE_CYCLES(Ch)      (0x4278U + MC_CHANNEL_STRIDE * (Ch))
#define WRITE_EXTRA_CYCLE        BIT31

#define FEEDBACK_HIGH            0x10
#define SWEEP_FIRST              0x80
#define SWEEP_LAST               0xFE
#define RUN_WIDTH_MIN            0x21
#define RUN_WIDTH_MAX            0x5F
#define ONE_CYCLE                0x80
#define DELAY_MAX                0x1FF
#define DATA_AFTER_STROBE        0x20
#define MAX_CORRECTIONS          3
#define MRC_WRITE_LEVELING_FAILED  8

/// DQ pattern seed words of the cycle search and of normal operation.
STATIC CONST UINT32  mSearchWords[3] = { 0xAAAAAA, 0xCCCCCC, 0xF0F0F0 };
STATIC CONST UINT32  mExitWords[3]   = { 0xA10CA1, 0xEF0D08, 0xAD0A1E };
/// Write-timing offsets each cycle is tested at.
STATIC CONST INT8    mWriteOffsets[7] = { -15, -10, -5, 0, 5, 10, 15 };
/// Data byte pairs and the order their bytes fill the pattern buffer.
STATIC CONST UINT8   mDataPairs[4][2] = { { 0x00, 0xFF }, { 0xFF, 0x00 }, { 0xC3, 0x3C }, { 0x3C, 0xC3 } };
STATIC CONST UINT8   mPairOrder[8]    = { 0, 0, 1, 1, 1, 1, 0, 0 };

STATIC
BOOLEAN
StopOnErrors (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_STOP_ON_TRAINING_ERROR) != 0);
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

/// The channels that hold Rank (all present channels for Rank 0xFF).
STATIC
UINT8
ChannelsWithRank (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank
  )
{
  UINT8  Mask = 0;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel) && ((Rank >= MAX_RANK) || (IsRankPresent (Data, Rank, Channel) != 0))) {
      Mask |= (UINT8)(1U << Channel);
    }
  }

  return Mask;
}

/// The guard band kept free at both ends of the write delays.
STATIC
INT32
GuardBand (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if (Data->Inputs.Config.MemoryProfile != MEMORY_PROFILE_SPD) {
    return 0;
  }

  return (Data->Outputs.DataRate > 2133) ? 0x10 : 0x20;
}

/// Waits the leveling settle time T (in microseconds).
STATIC
VOID
Settle (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Microseconds
  )
{
  McDelay (Data, 24 * Microseconds);
}

/// Writes one byte's write delays of a rank (strobe, data, the 6-bit value
/// kept) and has the lane load them.
STATIC
VOID
WriteByteDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN INT32             Strobe,
  IN INT32             DataDelay
  )
{
  UINT32  Strobe9 = (UINT32)Clamp (Strobe, 0, DELAY_MAX);
  UINT32  Data9   = (UINT32)Clamp (DataDelay, 0, DELAY_MAX);
  UINT32  Value   = Data9 | (Strobe9 << 9) | ((UINT32)(Training (Data, Channel)->WriteRankValue[Rank][Byte] & 0x3F) << 20);
  UpdateWriteRankDelays (Data, Channel, Rank, Byte, 3, Value);
}

/// Stores and writes a rank's write delays of every byte.
STATIC
VOID
StoreRankDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN CONST INT32       *Strobe
  )
{
  CHANNEL_TRAINING  *T = Training (Data, Channel);
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    T->WriteStrobeDelay[Rank][Byte] = (UINT16)Clamp (Strobe[Byte], 0, DELAY_MAX);
    T->WriteDataDelay[Rank][Byte]   = (UINT16)Clamp (Strobe[Byte] + DATA_AFTER_STROBE, 0, DELAY_MAX);
    WriteByteDelays (Data, Channel, Rank, Byte, Strobe[Byte], Strobe[Byte] + DATA_AFTER_STROBE);
  }
}

/// A rank's write-cycle field (and the extra-cycle bit kept) in 0x4278.
STATIC
VOID
WriteCycleField (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT32            Field
  )
{
  UINT32  Value = McRead32 (Data, MC_WRITE_CYCLES (Channel));
  Value = (Value & ~(3U << (2 * Rank))) | ((Field & 3) << (2 * Rank));
  McWrite32 (Data, MC_WRITE_CYCLES (Channel), Value);
}

STATIC
UINT32
CycleField (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  return (McRead32 (Data, MC_WRITE_CYCLES (Channel)) >> (2 * Rank)) & 3;
}

/// DDR3 and DDR4: the DLL of the rank's DRAMs is reset after its write timing moved.
STATIC
VOID
ResetRankDll (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
    return;
  }

  SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 0, (UINT16)(GetModeRegisterSlot (Data, Channel, Rank, 0) | 0x100));
  McDelay (Data, 24);
}

/// The cycle field of search step k, and the whole-clock shift its delays take.
STATIC
VOID
CycleOfStep (
  IN  INT32   k,
  OUT UINT32  *Field,
  OUT INT32   *Shift
  )
{
  if (k <= 0) {
    *Field = 0;
    *Shift = k * ONE_CYCLE;
  } else if (k <= 2) {
    *Field = (UINT32)k;
    *Shift = 0;
  } else {
    *Field = 2;
    *Shift = k * ONE_CYCLE - 2 * ONE_CYCLE;
  }
}

/// Sum / Count rounded to the nearest whole number, halves away from zero.
STATIC
INT32
RoundedMean (
  IN INT32   Sum,
  IN UINT32  Count
  )
{
  INT32  n = (INT32)Count;
  return (Sum >= 0) ? (2 * Sum + n) / (2 * n) : -((-2 * Sum + n) / (2 * n));
}

// ---------------------------------------------------------------------------
// The leveling sweep.
// ---------------------------------------------------------------------------

/// The run trackers of one byte lane over the sweep.
typedef struct {
  INT16  BestStart, BestEnd;   ///< L and H: the widest run so far
  INT16  Start, Last;          ///< S and P: the current run's start, the last high point
  INT16  FirstRunEnd;          ///< E: the end of the run from the sweep's first point
  INT16  First;                ///< F: the sweep's first point when it was high
} LEVEL_RUN;

STATIC
VOID
TrackSample (
  IN OUT LEVEL_RUN  *R,
  IN     INT16      p,
  IN     BOOLEAN    High
  )
{
  if (p == SWEEP_FIRST) {
    INT16  v = High ? (INT16)SWEEP_FIRST : (INT16)-2;
    R->BestStart = R->BestEnd = R->Start = R->Last = R->FirstRunEnd = R->First = v;
    return;
  }

  if (High) {
    if (R->FirstRunEnd == p - 2) {
      R->FirstRunEnd = p;
    }
    if (R->Last != p - 2) {
      R->Start = p;
    }
    R->Last = p;
  }

  // A run that reaches the sweep's end continues in the run from its first
  // point (one clock later).  Only a run that does reach the end joins it:
  // a low last point leaves the earlier runs as they are.
  if ((p == SWEEP_LAST) && (R->First == SWEEP_FIRST) && High) {
    R->Last = (INT16)(p + R->FirstRunEnd - 0x7E);
  }

  if (R->Last - R->Start > R->BestEnd - R->BestStart) {
    R->BestStart = R->Start;
    R->BestEnd   = R->Last;
  }
}

/// Puts Rank of Channel in write-leveling mode: 0, or 1 without an ODT entry.
STATIC
UINT32
EnterLevelingMode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  UINT32  Type     = Data->Outputs.DramType;
  UINT8   RankBit  = (UINT8)(1U << Rank);
  UINT32  Dimms    = Data->Outputs.Controller.Channel[Channel].DimmCount;

  if (Type == DRAM_TYPE_LPDDR3) {
    IssueModeRegisterCommand (Data, Channel, Rank, 2, (UINT8)(GetModeRegisterSlot (Data, Channel, Rank, 2) | 0x80), FALSE, FALSE);
    McWrite32 (Data, MC_RANK_ENABLES (Channel), 0x10001);
    return MRC_SUCCESS;
  }

  CONST UINT8  *Odt = GetOdtTableEntry (Data, Channel, (UINT8)(Rank / 2));
  if (Odt == NULL) {
    return MRC_FAILURE;
  }

  UINT16  Mr1 = (UINT16)((GetModeRegisterSlot (Data, Channel, Rank, 1) & ~0x1000U) | 0x80);
  if (Type == DRAM_TYPE_DDR3) {
    UINT16  Ohms = Odt[0];
    if ((Ohms != 120) && (Ohms != 60) && (Ohms != 40)) {
      Ohms = 120;
    }

    Mr1 = EncodeDdr3RttNom (Ohms, Mr1);
    if (Dimms == 2) {
      Mr1 = EncodeDdr3RttNom (Odt[0], Mr1);
    }

    SendModeRegister (Data, Channel, RankBit, 1, Mr1);
  } else {
    UINT16  Park = (Odt[0] == 0xFF) ? 0 : Odt[0];
    SendModeRegister (Data, Channel, RankBit, 5, EncodeDdr4RttPark (Park, GetModeRegisterSlot (Data, Channel, Rank, 5)));
    SendModeRegister (Data, Channel, RankBit, 1, Mr1);
  }

  if (Type != DRAM_TYPE_DDR4) {
    UINT32  M = RankBit;
    if (Dimms == 2) {
      M |= (Rank < 2) ? BIT2 : BIT0;
    }

    McWrite32 (Data, MC_RANK_ENABLES (Channel), ((M & 0xF) << 16) | 0xF);
  }

  return MRC_SUCCESS;
}

/// Takes Rank of Channel out of leveling mode, its outputs off again.
STATIC
VOID
LeaveLevelingMode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  UINT8  RankBit = (UINT8)(1U << Rank);

  McWrite32 (Data, MC_RANK_ENABLES (Channel), 0);
  if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
    IssueModeRegisterCommand (Data, Channel, Rank, 2, (UINT8)GetModeRegisterSlot (Data, Channel, Rank, 2), FALSE, FALSE);
    return;
  }

  SendModeRegister (Data, Channel, RankBit, 1, (UINT16)(GetModeRegisterSlot (Data, Channel, Rank, 1) | 0x1000));
  if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
    SendModeRegister (Data, Channel, RankBit, 5, GetModeRegisterSlot (Data, Channel, Rank, 5));
  }
}

/// One rank of every channel that has it: sweep the strobe over a clock and
/// set each byte's strobe half a clock after the start of its widest high run.
STATIC
UINT32
LevelRank (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank,
  IN UINT32            SettleUs
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  UINT8               Mask    = ChannelsWithRank (Data, Rank);
  UINT32              Count   = TrainingLaneCount (Data);
  LEVEL_RUN           Runs[MAX_CHANNEL][MAX_LANE];

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((Mask & (1U << Channel)) != 0) && (EnterLevelingMode (Data, Channel, Rank) != MRC_SUCCESS)) {
      return MRC_FAILURE;
    }
  }

  for (INT16 p = SWEEP_FIRST; p <= SWEEP_LAST; p = (INT16)(p + 2)) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Count; Byte++) {
        WriteRankWriteRegister (Data, Channel, Rank, Byte, 1, (UINT32)p);
      }

      McWrite32 (Data, LANE_MULTICAST (Channel),
                 (Status->Channel[Channel].Last3080 & 0xFF2FFFFF) | 0x200082 | ((UINT32)(Rank & 3) << 22));
    }

    if (p == SWEEP_FIRST) {
      Settle (Data, SettleUs);
    }

    ResetDdrIo (Data);
    Settle (Data, SettleUs);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Count; Byte++) {
        BOOLEAN  High = (BOOLEAN)((McRead32 (Data, LANE_BLOCK (Channel, Byte) + LANE_SAMPLE) & 0x1FF) >= FEEDBACK_HIGH);
        TrackSample (&Runs[Channel][Byte], p, High);
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    LeaveLevelingMode (Data, Channel, Rank);
    CHANNEL_TRAINING  *T      = Training (Data, Channel);
    BOOLEAN           Wide16  = (BOOLEAN)(Data->Outputs.Controller.Channel[Channel].Dimm[Rank / 2].DeviceWidth == 16);
    for (UINT8 Byte = 0; Byte < Count; Byte++) {
      INT32  L     = Runs[Channel][Byte].BestStart;
      INT32  Width = Runs[Channel][Byte].BestEnd - L;
      if (((Width < RUN_WIDTH_MIN) || (Width > RUN_WIDTH_MAX)) && StopOnErrors (Data)) {
        return MRC_WRITE_LEVELING_FAILED;
      }

      // Both bytes of an x16 device see the same clock: the odd byte's run
      // lies within half a clock of the even byte's strobe.
      if (Wide16 && ((Byte & 1) != 0)) {
        INT32  Even = T->WriteStrobeDelay[Rank][Byte - 1];
        if (L > Even + 0x40) {
          L -= ONE_CYCLE;
        }
        if (L < Even - 0x40) {
          L += ONE_CYCLE;
        }
      }

      T->WriteStrobeDelay[Rank][Byte] = (UINT16)Clamp (L + 0x40, 0, DELAY_MAX);
      T->WriteDataDelay[Rank][Byte]   = (UINT16)Clamp (L + 0x60, 0, DELAY_MAX);
      WriteByteDelays (Data, Channel, Rank, Byte, L + 0x40, L + 0x60);
    }

    LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 0, 1);
    McWrite32 (Data, LANE_MULTICAST (Channel), Status->Channel[Channel].Last3080);
  }

  ResetDdrIo (Data);
  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The write-cycle search.
// ---------------------------------------------------------------------------

/// Places the rank's writes of one channel at search step k (not stored).
STATIC
VOID
ApplySearchStep (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN INT32             k
  )
{
  CHANNEL_TRAINING  *T = Training (Data, Channel);
  UINT32            Field;
  INT32             Shift;

  CycleOfStep (k, &Field, &Shift);
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    INT32  Strobe = (INT32)T->WriteStrobeDelay[Rank][Byte] + Shift;
    WriteByteDelays (Data, Channel, Rank, Byte, Strobe, Strobe + DATA_AFTER_STROBE);
  }

  LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 0, 1);
  WriteCycleField (Data, Channel, Rank, Field);
}

/// Runs the write-read test at every write-timing offset; the bytes without
/// errors on a channel.
STATIC
VOID
TestWrites (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Rank,
  IN  UINT8             Mask,
  OUT UINT16            Clean[MAX_CHANNEL]
  )
{
  UINT16  All = (UINT16)((1U << TrainingLaneCount (Data)) - 1);

  Clean[0] = Clean[1] = 0;
  for (UINT32 i = 0; i < ARRAY_SIZE (mWriteOffsets); i++) {
    SetMarginParameter (Data, MarginWriteTiming, mWriteOffsets[i], 0, 1, 0, Rank, 0, 0, 0, 0, 0);
    for (UINT32 Pair = 0; Pair < ARRAY_SIZE (mDataPairs); Pair++) {
      UINT8  Bytes[2] = { mDataPairs[Pair][0], mDataPairs[Pair][1] };
      LoadPatternBuffer (Data, Bytes, mPairOrder, ARRAY_SIZE (mPairOrder), (UINT16)Pair);
    }

    RunTest (Data, Mask, 0, NULL, TRUE, 0);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) != 0) {
        Clean[Channel] |= (UINT16)(~McRead32 (Data, MC_LANE_ERRORS (Channel)) & All);
      }
    }
  }
}

/// The cycle search of one rank: per channel, the cycle each byte passes at
/// (first time only); FALSE in Passed[ch] when some byte never passed.
STATIC
VOID
SearchRankCycles (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Rank,
  OUT INT32             Cycle[MAX_CHANNEL][MAX_LANE],
  OUT BOOLEAN           Passed[MAX_CHANNEL]
  )
{
  UINT8   Mask  = ChannelsWithRank (Data, Rank);
  UINT32  Count = TrainingLaneCount (Data);
  UINT16  All   = (UINT16)((1U << Count) - 1);
  INT32   Lo[MAX_CHANNEL], Hi[MAX_CHANNEL];
  INT32   First = 0x7FFF, Last = -0x7FFF;
  UINT16  Done[MAX_CHANNEL] = { 0, 0 };

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    Passed[Channel] = TRUE;
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    UINT16  MinStrobe = DELAY_MAX, MaxData = 0;
    for (UINT8 Byte = 0; Byte < Count; Byte++) {
      MinStrobe = MIN (MinStrobe, Training (Data, Channel)->WriteStrobeDelay[Rank][Byte]);
      MaxData   = MAX (MaxData, Training (Data, Channel)->WriteDataDelay[Rank][Byte]);
    }

    Lo[Channel] = -(INT32)(MinStrobe >> 7);
    Hi[Channel] = (INT32)((DELAY_MAX - MaxData) >> 7) + 2;
    First = MIN (First, Lo[Channel]);
    Last  = MAX (Last, Hi[Channel]);
  }

  for (INT32 k = First; k <= Last; k++) {
    UINT8  Run = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((Mask & (1U << Channel)) != 0) && (k >= Lo[Channel]) && (k <= Hi[Channel]) && (Done[Channel] != All)) {
        ApplySearchStep (Data, Channel, Rank, k);
        Run |= (UINT8)(1U << Channel);
      }
    }

    if (Run == 0) {
      continue;
    }

    if (Data->Outputs.DramType != DRAM_TYPE_LPDDR3) {
      ResetDdrIo (Data);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Run & (1U << Channel)) != 0) {
          ResetRankDll (Data, Channel, Rank);
        }
      }
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Run & (1U << Channel)) != 0) {
        SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0);
      }
    }

    UINT16  Clean[MAX_CHANNEL];
    TestWrites (Data, Rank, Run, Clean);
    BOOLEAN  Finished = TRUE;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Count; Byte++) {
        if ((((Run & (1U << Channel)) != 0) && ((Clean[Channel] >> Byte) & 1)) && ((Done[Channel] & (1U << Byte)) == 0)) {
          Done[Channel] |= (UINT16)(1U << Byte);
          Cycle[Channel][Byte] = k;
        }
      }

      Finished = (BOOLEAN)(Finished && (Done[Channel] == All));
    }

    if (Finished) {
      break;
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) != 0) {
      Passed[Channel] = (BOOLEAN)(Done[Channel] == All);
    }
  }
}

/// Settles a rank of a channel on the cycle K nearest the bytes' mean, each
/// byte's delays taking its distance from K in whole clocks, kept inside the
/// guard bands: 0, or 1 after too many corrections.
STATIC
UINT32
SettleRankCycle (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN CONST INT32       *Cycle
  )
{
  CHANNEL_TRAINING  *T     = Training (Data, Channel);
  UINT32            Count  = TrainingLaneCount (Data);
  INT32             G      = GuardBand (Data);
  INT32             Sum    = 0;
  INT32             Strobe[MAX_LANE];
  UINT32            Field;
  INT32             Shift;

  for (UINT8 Byte = 0; Byte < Count; Byte++) {
    Sum += Cycle[Byte];
  }

  INT32  K = RoundedMean (Sum, Count);
  for (UINT32 Corrections = 0;; Corrections++) {
    if (Corrections > MAX_CORRECTIONS) {
      return MRC_FAILURE;
    }

    CycleOfStep (K, &Field, &Shift);
    BOOLEAN  TooLate = FALSE, TooEarly = FALSE;
    for (UINT8 Byte = 0; Byte < Count; Byte++) {
      Strobe[Byte] = (INT32)T->WriteStrobeDelay[Rank][Byte] + (Cycle[Byte] - K) * ONE_CYCLE + Shift;
      TooLate  = (BOOLEAN)(TooLate || (Strobe[Byte] + DATA_AFTER_STROBE > DELAY_MAX - G));
      TooEarly = (BOOLEAN)(TooEarly || (Strobe[Byte] < G));
    }

    if (TooLate) {
      K++;
    } else if (TooEarly) {
      K--;
    } else {
      break;
    }
  }

  StoreRankDelays (Data, Channel, Rank, Strobe);
  LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 0, 1);
  WriteCycleField (Data, Channel, Rank, Field);
  ResetRankDll (Data, Channel, Rank);
  return MRC_SUCCESS;
}

/// A rank whose writes start early in the delay range moves a whole cycle
/// of its delay into the cycle field when the range has room.
STATIC
VOID
LowerCycleFields (
  IN MEMORY_INIT_DATA  *Data
  )
{
  INT32  G = GuardBand (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CHANNEL_TRAINING  *T = Training (Data, Channel);
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      UINT32   Field = CycleField (Data, Channel, Rank);
      UINT16   MinData = DELAY_MAX;
      BOOLEAN  Fits    = TRUE;
      INT32    Strobe[MAX_LANE];
      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        MinData = MIN (MinData, T->WriteDataDelay[Rank][Byte]);
        Fits    = (BOOLEAN)(Fits && ((INT32)T->WriteDataDelay[Rank][Byte] + ONE_CYCLE <= DELAY_MAX - G));
        Strobe[Byte] = (INT32)T->WriteStrobeDelay[Rank][Byte] + ONE_CYCLE;
      }

      if ((MinData < ONE_CYCLE) && (Field > 0) && Fits) {
        StoreRankDelays (Data, Channel, Rank, Strobe);
        LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 0, 1);
        WriteCycleField (Data, Channel, Rank, Field - 1);
      }
    }
  }
}

UINT32
EFIAPI
FindWriteCycle (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_STATUS  *Status   = MRC_STATUS (Data);
  UINT8               Channels  = ChannelsWithRank (Data, 0xFF);

  // 1. The search's data and the engine: write-read tests on every channel.
  WritePatternWords (Data, mSearchWords, 0, 3);
  SetupReadWriteTest (Data, Channels, 8, 0, FALSE, FALSE);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) != 0) {
      McWrite32 (Data, MC_DATA_CHECK (Channel), 0x8049);
      McWrite32 (Data, MC_TURNAROUND_4018 (Channel), (Status->Channel[Channel].Images[IMAGE_4018] & 0xFFFFDEDE) | 0x1E1E);
    }
  }

  // 2-4. Rank by rank; a channel with a byte that never passed gives up its
  // extra cycle once and the search starts over.
  BOOLEAN  Restart = TRUE;
  while (Restart) {
    Restart = FALSE;
    for (UINT8 Rank = 0; (Rank < MAX_RANK) && !Restart; Rank++) {
      if ((Data->Outputs.RankMask & (1U << Rank)) == 0) {
        continue;
      }

      INT32    Cycle[MAX_CHANNEL][MAX_LANE];
      BOOLEAN  Passed[MAX_CHANNEL];
      SearchRankCycles (Data, Rank, Cycle, Passed);
      UINT8  Mask = ChannelsWithRank (Data, Rank);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if (((Mask & (1U << Channel)) != 0) && Passed[Channel] && (SettleRankCycle (Data, Channel, Rank, Cycle[Channel]) != MRC_SUCCESS)) {
          return MRC_FAILURE;
        }
      }

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if (((Mask & (1U << Channel)) == 0) || Passed[Channel]) {
          continue;
        }

        UINT32  Cycles = McRead32 (Data, MC_WRITE_CYCLES (Channel));
        if ((Cycles & WRITE_EXTRA_CYCLE) == 0) {
          return MRC_WRITE_LEVELING_FAILED;
        }

        McWrite32 (Data, MC_WRITE_CYCLES (Channel), Cycles & ~WRITE_EXTRA_CYCLE);
        Restart = TRUE;
      }
    }
  }

  // 5-6. Cycles into the fields where the delays allow, then back to normal
  // patterns and turnarounds, and the clean-up.
  LowerCycleFields (Data);
  LoadDefaultPatternBuffers (Data);
  WritePatternWords (Data, mExitWords, 0, 3);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) != 0) {
      McWrite32 (Data, MC_TURNAROUND_4018 (Channel), Status->Channel[Channel].Images[IMAGE_4018]);
    }
  }

  BalanceWriteTiming (Data);
  McWrite32 (Data, LANE_OFFSET_ALL, 0);
  return ResetDdrIo (Data);
}

// ---------------------------------------------------------------------------
// The clean-up.
// ---------------------------------------------------------------------------

/// Moves every write delay of a rank by Shift and gives it the cycle field Field.
STATIC
VOID
MoveRank (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN INT32             Shift,
  IN UINT32            Field
  )
{
  CHANNEL_TRAINING  *T = Training (Data, Channel);
  INT32             Strobe[MAX_LANE];

  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    Strobe[Byte] = (INT32)T->WriteStrobeDelay[Rank][Byte] + Shift;
  }

  StoreRankDelays (Data, Channel, Rank, Strobe);
  LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 0, 1);
  WriteCycleField (Data, Channel, Rank, Field);
}

/// The extremes of a rank's write strobe and data delays.
STATIC
VOID
WriteDelayRange (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             Rank,
  OUT INT32             *Min,
  OUT INT32             *Max
  )
{
  CONST CHANNEL_TRAINING  *T = Training (Data, Channel);

  *Min = DELAY_MAX;
  *Max = 0;
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    *Min = MIN (*Min, (INT32)MIN (T->WriteStrobeDelay[Rank][Byte], T->WriteDataDelay[Rank][Byte]));
    *Max = MAX (*Max, (INT32)MAX (T->WriteStrobeDelay[Rank][Byte], T->WriteDataDelay[Rank][Byte]));
  }
}

/// The largest distance between a write delay of rank A and the same delay of rank B.
STATIC
INT32
RankSpread (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             A,
  IN UINT8             B
  )
{
  CONST CHANNEL_TRAINING  *T      = Training (Data, Channel);
  INT32                   Spread  = 0;

  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    INT32  s = (INT32)T->WriteStrobeDelay[A][Byte] - (INT32)T->WriteStrobeDelay[B][Byte];
    INT32  d = (INT32)T->WriteDataDelay[A][Byte] - (INT32)T->WriteDataDelay[B][Byte];
    Spread = MAX (Spread, MAX (ABS (s), ABS (d)));
  }

  return Spread;
}

/// Adds Count to a 6-bit field of a turnaround value, wrapping in the field.
STATIC
UINT32
AddToField (
  IN UINT32  Value,
  IN UINT8   Shift,
  IN UINT32  Count
  )
{
  UINT32  Field = ((Value >> Shift) + Count) & 0x3F;
  return (Value & ~(0x3FU << Shift)) | (Field << Shift);
}

UINT32
EFIAPI
BalanceWriteTiming (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_STATUS  *Status   = MRC_STATUS (Data);
  BOOLEAN             Lpddr3    = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
  INT32               G         = GuardBand (Data);
  BOOLEAN             Moved     = FALSE;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CHANNEL_TRAINING  *T        = Training (Data, Channel);
    UINT8             Ranks     = Data->Outputs.Controller.Channel[Channel].RankMask;
    BOOLEAN           TwoDimms  = (BOOLEAN)((Ranks & 0x3) != 0 && (Ranks & 0xC) != 0);
    UINT32            Cycles    = McRead32 (Data, MC_WRITE_CYCLES (Channel));
    INT32             SameDimm  = 0;
    INT32             OtherDimm = 0;
    UINT32            Field[MAX_RANK];

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      Field[Rank] = (Cycles >> (2 * Rank)) & 3;
    }

    // The two ranks of a DIMM on one cycle where their delays allow.
    for (UINT8 Low = 0; Low < MAX_RANK; Low = (UINT8)(Low + 2)) {
      if ((Ranks & (3U << Low)) != (3U << Low)) {
        continue;
      }

      UINT8  High    = (UINT8)(Low + 1);
      UINT8  Larger  = (Field[High] > Field[Low]) ? High : Low;
      UINT8  Smaller = (Larger == High) ? Low : High;
      INT32  d       = (INT32)Field[Larger] - (INT32)Field[Smaller];
      INT32  Shift   = d * ONE_CYCLE;
      INT32  Min, Max;
      if (d == 0) {
        continue;
      }

      WriteDelayRange (Data, Channel, Larger, &Min, &Max);
      if (Max + Shift + G <= DELAY_MAX) {
        MoveRank (Data, Channel, Larger, Shift, Field[Smaller]);
        Field[Larger] = Field[Smaller];
        continue;
      }

      WriteDelayRange (Data, Channel, Smaller, &Min, &Max);
      if (Min >= Shift) {
        MoveRank (Data, Channel, Smaller, -Shift, Field[Larger]);
        Field[Smaller] = Field[Larger];
        continue;
      }

      SameDimm = MAX (SameDimm, d);
    }

    if (TwoDimms) {
      for (UINT8 a = 0; a < 2; a++) {
        for (UINT8 b = 2; b < MAX_RANK; b++) {
          if (((Ranks >> a) & 1) && ((Ranks >> b) & 1)) {
            OtherDimm = MAX (OtherDimm, ABS ((INT32)Field[a] - (INT32)Field[b]));
          }
        }
      }
    }

    // Each rank's delays away from the ends of their range, through its clock.
    INT32   Sum = 0;
    UINT32  Present = 0;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      Present++;
      UINT16  m16, M16;
      GetDelayRange (Data, Channel, (UINT8)(1U << Rank), &m16, &M16);
      INT32  m    = m16;
      INT32  Room = DELAY_MAX - (INT32)M16;
      INT32  x    = 0;
      if ((m < 0x40) && (Room < 0x20)) {
        x = ((Room - m) + 0x20) / 2;
      } else if (m < 0x40) {
        x = MIN (0x40 - m, Room - 0x20);
      } else if (Room < 0x20) {
        x = -MIN (m - 0x40, 0x20 - Room);
      }

      if (x == 0) {
        continue;
      }

      if (!Lpddr3) {
        SetCommandTiming (Data, Channel, CmdTimingClock, (UINT8)(1U << Rank), 0, x, 1);
      }

      SetCommandTiming (Data, Channel, CmdTimingControl, (UINT8)(1U << Rank), 0, (INT32)T->ControlDelay[Rank] + x, 1);
      Sum   += x;
      Moved  = TRUE;
    }

    if ((Sum != 0) && (Present != 0)) {
      INT32  Mean = Sum / (INT32)Present;
      SetCommandTiming (Data, Channel, CmdTimingCommandB, 0, BIT0, (INT32)T->CommandDelay[1][0] + Mean, 1);
      if (!Lpddr3) {
        SetCommandTiming (Data, Channel, CmdTimingCommandA, 0, BIT0, (INT32)T->CommandDelay[2][0] + Mean, 1);
      } else {
        for (UINT8 Clock = 0; Clock < 2; Clock++) {
          if (Data->Inputs.Channel[Channel].DqByteMap[Clock] != 0) {
            SetCommandTiming (Data, Channel, CmdTimingClock, 0, (UINT8)(1U << Clock), Mean, 1);
          }
        }

        SetCommandTiming (Data, Channel, CmdTimingCommandC, 0, 0, (INT32)T->CommandDelay[0][0] + Mean, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandB, 0, BIT1, (INT32)T->CommandDelay[1][1] + Mean, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandA, 0, BIT1, (INT32)T->CommandDelay[2][1] + Mean, 1);
      }
    }

    // Turnarounds between ranks whose writes lie far apart.
    INT32  s1 = 0, s2 = 0;
    for (UINT8 a = 0; a < MAX_RANK; a++) {
      for (UINT8 b = (UINT8)(a + 1); b < MAX_RANK; b++) {
        if (((Ranks >> a) & 1) && ((Ranks >> b) & 1)) {
          INT32  Spread = RankSpread (Data, Channel, a, b);
          if ((a / 2) == (b / 2)) {
            s1 = MAX (s1, Spread);
          } else {
            s2 = MAX (s2, Spread);
          }
        }
      }
    }

    SameDimm  += (s1 > 0x40) ? 1 : 0;
    OtherDimm += (s2 > 0x40) ? 1 : 0;
    UINT32  Image14 = Status->Channel[Channel].Images[IMAGE_4014];
    UINT32  Image18 = Status->Channel[Channel].Images[IMAGE_4018];
    if (OtherDimm != 0) {
      Image14 = AddToField (Image14, 24, (UINT32)OtherDimm);
      Image18 = AddToField (Image18, 24, (UINT32)OtherDimm);
    }

    if (SameDimm != 0) {
      Image14 = AddToField (Image14, 16, (UINT32)SameDimm);
      Image18 = AddToField (Image18, 16, (UINT32)SameDimm);
    }

    if ((OtherDimm != 0) || (SameDimm != 0)) {
      Status->Channel[Channel].Images[IMAGE_4014] = Image14;
      Status->Channel[Channel].Images[IMAGE_4018] = Image18;
      McWrite32 (Data, MC_TURNAROUND_4018 (Channel), Image18);
      McWrite32 (Data, MC_TURNAROUND_4014 (Channel), Image14);
    }
  }

  if (Moved) {
    JedecInit (Data);
  }

  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The step.
// ---------------------------------------------------------------------------

/// DDR3 and DDR4: MR1 of every rank with the DRAMs' outputs on or off,
/// composed afresh and kept.  Once the mode-register values are valid the
/// senders would send the kept values and drop the output option, leaving
/// the other ranks' outputs on while one rank levels.
STATIC
UINT32
SendMr1WithOutputs (
  IN MEMORY_INIT_DATA  *Data,
  IN BOOLEAN           On
  )
{
  UINT8   Valid = Data->Outputs.ModeRegistersValid;
  UINT32  Result = MRC_SUCCESS;

  Data->Outputs.ModeRegistersValid = 0;
  if (Data->Outputs.DramType == DRAM_TYPE_DDR3) {
    Result = SendDdr3Mr1 (Data, 0, 0, 0, 0, 0, On ? 0 : 1);
  } else if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
    Result = SendDdr4Mr1 (Data, 1, 0, 0, 0, On ? 0 : 1);
  }

  Data->Outputs.ModeRegistersValid = Valid;
  return Result;
}

UINT32
EFIAPI
TrainWriteLeveling (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs   = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status    = MRC_STATUS (Data);
  UINT32               Type       = Outputs->DramType;
  BOOLEAN              Fast       = (BOOLEAN)((Type == DRAM_TYPE_LPDDR3) || ((Type == DRAM_TYPE_DDR4) && (Outputs->DataRate > 1333)));
  UINT8                Channels   = ChannelsWithRank (Data, 0xFF);
  UINT8                SavedMode  = Outputs->TestOption;
  UINT32               SettleUs   = CeilDiv ((UINT32)Outputs->UnitIntervalPs * (Fast ? 2048 : 1024), 1000000);
  UINT32               Result;

  // 1-2. Every lane in leveling feedback mode, every rank's outputs off.
  Outputs->TestOption = 0;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      McWrite32 (Data, LANE_BLOCK (Channel, Byte) + LANE_CONTROL_70,
                 (Status->Channel[Channel].LastLane70[Byte] & ~BIT6) | BIT5 | (Fast ? BIT18 : 0));
    }
  }

  McWrite32 (Data, MC_IO_CONTROL_2008, Status->Reg2008 | 0x800000);
  Result = SendMr1WithOutputs (Data, FALSE);

  if (Result != MRC_SUCCESS) {
    return Result;
  }

  // 3. Rank by rank.  A missing ODT entry or a failed run ends the step
  // with the leveling settings left in place.
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Outputs->RankMask & (1U << Rank)) != 0) {
      Result = LevelRank (Data, Rank, SettleUs);
      if (Result != MRC_SUCCESS) {
        return Result;
      }
    }
  }

  // 4. Out of leveling mode, the outputs on again.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Channels & (1U << Channel)) == 0) {
      continue;
    }

    McWrite32 (Data, LANE_MULTICAST (Channel), Status->Channel[Channel].Last3080);
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      McWrite32 (Data, LANE_BLOCK (Channel, Byte) + LANE_CONTROL_70, Status->Channel[Channel].LastLane70[Byte]);
    }
  }

  McWrite32 (Data, MC_IO_CONTROL_2008, Status->Reg2008);
  Result = SendMr1WithOutputs (Data, TRUE);

  Outputs->TestOption = SavedMode;
  if (Result != MRC_SUCCESS) {
    return Result;
  }

  return FindWriteCycle (Data);
}
