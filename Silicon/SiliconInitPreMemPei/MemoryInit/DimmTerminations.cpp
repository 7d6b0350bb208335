/** @file
  DIMM termination optimisation (task 0xDD30): each DIMM's write, nominal
  and park terminations (LPDDR3: the DQ termination) are tried in a fixed
  order; for each candidate the CPU-side settings are re-optimised (or,
  with two DIMMs or a CPU that is not low-power, only measured) and the
  margins recorded, until a candidate meets every target; the best of the
  candidates tried is then applied and the eyes re-centred.
**/
#include "MemoryInit.h"

// Runs a nested search over termination settings. The outermost routine picks a list of parameters
// from the memory type, DIMM population and the not-low-power flag, then runs it once per
// populated DIMM position. For each parameter the search builds a grid from small index tables,
// programs one grid point at a time, retrains, and stores settings and margins in a record.
// Channels leave the search as soon as they meet their targets, so each may have tried a different
// number of candidates. The records are then scored per channel, the winner is programmed again,
// and the eyes are re-centred before the next parameter starts from that state.
#define MC_CHANNEL_STRIDE     0x400
#define MC_IO_OPTION_4028     0x4028
// The largest grid built here is 5 * 2 * 5 = 50, for the first DIMM of a two-DIMM channel, so it
// just fits. A longer table needs a larger limit, or the last candidates are cut off.
#define MAX_CANDIDATES        50
#define RETRAIN_GROUPS        5
#define RECORDED_TESTS        4
#define RESULT_SLOTS          5

#pragma pack(push, 1)
/// One termination candidate: its DIMM settings, what the retraining found.
typedef struct {
  // Value[i] is written to Parameter[i]. Only the first entries, as many as there are tables in
  // use, are meaningful; the rest stay zero.
  struct {
    INT8   Value[3];
    UINT8  Parameter[3];
  } Dimm[MAX_CHANNEL][MAX_DIMM];
  // 0xFFFF means nothing has been recorded yet, so the first margin replaces it.
  UINT16      SlotMargin[RESULT_SLOTS][MAX_CHANNEL];       ///< smallest best-point margin per result slot
  OPT_RESULT  Group[RETRAIN_GROUPS];                       ///< the retrain codes' results by group
  // Number of valid entries in Tests and in TestMargin, which share an index.
  UINT8       TestCount;
  UINT8       Tests[RECORDED_TESTS];
  // The retrain codes in the order they ran. ApplyCandidate replays them in that order and uses
  // each code to find its Group entry.
  UINT8       Codes[RETRAIN_GROUPS];
  UINT8       CodeCount;
  UINT16      TestMargin[RECORDED_TESTS][MAX_CHANNEL];
} CANDIDATE_RECORD;
#pragma pack(pop)

// The packed sizes add up as 24 for the DIMM settings, 20 for the slot margins, 5 * 67 = 335 for
// the groups, 1 + 4 + 5 + 1 for the counts and lists, and 16 for the test margins, giving 406. A
// change to any field or to OPT_RESULT breaks the build here.
STATIC_ASSERT (sizeof (CANDIDATE_RECORD) == 406, "CANDIDATE_RECORD size");
STATIC_ASSERT (OFFSET_OF (CANDIDATE_RECORD, SlotMargin) == 24, "CANDIDATE_RECORD.SlotMargin");
STATIC_ASSERT (OFFSET_OF (CANDIDATE_RECORD, Group) == 44, "CANDIDATE_RECORD.Group");
STATIC_ASSERT (OFFSET_OF (CANDIDATE_RECORD, TestCount) == 44 + 5 * 67, "CANDIDATE_RECORD.TestCount");
STATIC_ASSERT (OFFSET_OF (CANDIDATE_RECORD, TestMargin) == 390, "CANDIDATE_RECORD.TestMargin");

/// The candidate tables, as indices into the setter's termination tables.
STATIC CONST UINT8  mDdr3Write[3]   = { 0, 2, 1 };
// The order is the order of trial, and the search stops early once targets are met, so reordering
// entries changes which settings are reached at all. The two-DIMM search also starts at entry 3 of
// the DDR4 table, which ties it to this sequence.
STATIC CONST UINT8  mDdr3Nominal[6] = { 0, 2, 1, 3, 5, 4 };
STATIC CONST UINT8  mDdr4Write[4]   = { 3, 2, 1, 4 };
STATIC CONST UINT8  mDdr4Nominal[8] = { 0, 4, 2, 6, 1, 5, 3, 7 };
STATIC CONST UINT8  mLpddr3Write[3] = { 0, 3, 2 };

// Maps a code to its entry in CANDIDATE_RECORD.Group. Codes 0x00 and 0x19 share group 1, so a code
// list that held both would keep two results in one place. Code 0x18 falls to group 0 with the
// unknown codes.
STATIC
UINT8
RetrainGroupOfCode (
  IN UINT8  Code
  )
{
  switch (Code) {
    case 0x00: return 1;
    case 0x03: return 3;
    case 0x04: return 4;
    case 0x05: return 2;
    case 0x19: return 1;
    default:   return 0;
  }
}

/// The OPT_PARAMETERs a retrain code sweeps (0 when the code is unknown).
STATIC
UINT8
CodeParameters (
  IN  UINT8  Code,
  OUT UINT8  *Parameters,
  OUT UINT8  *GridMode
  )
{
  *GridMode = 2;
  switch (Code) {
    case 0x04: Parameters[0] = 4; return 1;
    case 0x00: Parameters[0] = 0; return 1;
    case 0x03: Parameters[0] = 3; return 1;
    case 0x05: Parameters[0] = 5; return 1;
    // The two-parameter codes use grid mode 1. The order of the pair matters: the retraining
    // sweeps it in this order and ApplyCandidate turns a stored grid index back into values using
    // the same order.
    case 0x18: Parameters[0] = 6; Parameters[1] = 7; *GridMode = 1; return 2;
    case 0x19: Parameters[0] = 3; Parameters[1] = 0; *GridMode = 1; return 2;
    default:   return 0;
  }
}

/// Adds a test's margin of one channel to the candidate's records.
STATIC
UINT32
RecordTest (
  IN OUT CANDIDATE_RECORD  *Record,
  IN     UINT8             Test,
  IN     UINT8             Channel,
  IN     UINT16            Margin
  )
{
  UINT8  Slot = MarginResultSlot (Test);
  // The slot indexes SlotMargin directly, so a test without a slot must be refused before anything
  // is written.
  if (Slot >= RESULT_SLOTS) {
    return MRC_FAILURE;
  }

  // Keeps the smallest margin, so several codes or ranks feeding one slot leave their worst case.
  if ((Record->SlotMargin[Slot][Channel] == 0xFFFF) || (Margin < Record->SlotMargin[Slot][Channel])) {
    Record->SlotMargin[Slot][Channel] = Margin;
  }

  UINT8  i;
  for (i = 0; i < Record->TestCount; i++) {
    if (Record->Tests[i] == Test) {
      break;
    }
  }

  // The loop ran to the end, so this test is new to the record. Its margins start at 0xFFFF for
  // both channels, because the other channel may be reported later.
  if (i == Record->TestCount) {
    // With four tests already listed, a further one still counts in the slot margin above but gets
    // no entry of its own, and this is not treated as an error.
    if (i == RECORDED_TESTS) {
      return MRC_SUCCESS;
    }

    Record->Tests[i] = Test;
    Record->TestCount++;
    Record->TestMargin[i][0] = Record->TestMargin[i][1] = 0xFFFF;
  }

  if (Margin < Record->TestMargin[i][Channel]) {
    Record->TestMargin[i][Channel] = Margin;
  }

  return MRC_SUCCESS;
}

// Runs the retrain codes in order on the terminations already programmed, leaving each result in
// its group and folding the margins into the record. With MeasureOnly the flag is passed on to
// OptimizeParameters, and the margins are recorded in the same way. An unknown code ends the run
// with an error.
STATIC
UINT32
RetrainForCandidate (
  IN     MEMORY_INIT_DATA  *Data,
  IN OUT CANDIDATE_RECORD  *Record,
  IN     UINT8             ChannelMask,
  IN     UINT8             RankMask,
  IN     CONST UINT8       *Codes,
  IN     UINT8             CodeCount,
  IN     BOOLEAN           NotLowPower,
  IN     BOOLEAN           MeasureOnly
  )
{
  BOOLEAN  Lpddr3   = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
  BOOLEAN  LowPower = (BOOLEAN)(Data->Inputs.AltCompMode != 0);

  for (UINT8 n = 0; (n < CodeCount) && (n < RETRAIN_GROUPS); n++) {
    UINT8  Code = Codes[n];
    UINT8  Parameters[2], GridMode;
    UINT8  Count = CodeParameters (Code, Parameters, &GridMode);
    if (Count == 0) {
      return MRC_PARAMETER_NOT_HANDLED;
    }

    UINT8  Tests[3]   = { MarginWriteVref, MarginWriteTiming, 0 };
    UINT8  TestCount  = 2;
    // The weights of the tests come first, and the entry right after them, at index TestCount, is
    // an extra one. With two tests that is Weights[2] = 1; the LPDDR3 read case has three tests,
    // so its extra weight moves to Weights[3].
    UINT8  Weights[4] = { 1, 2, 1, 0 };
    UINT8  Pattern    = 0;
    UINT8  Loop       = 0x10;
    INT8   Guard      = 0;
    BOOLEAN  PerRank  = (BOOLEAN)((Code == 3) || (Code == 5));

    switch (Code) {
      case 0x04:
        Tests[0] = MarginReadVref;
        Tests[1] = MarginReadTiming;
        Pattern  = 0xE;
        if (Lpddr3) {
          Tests[2]   = MarginRecvEnable;
          TestCount  = 3;
          Weights[2] = 2;
          Weights[3] = LowPower ? 0 : 1;
          Pattern    = 0xF;
        }

        break;
      case 0x00:
      case 0x03:
        Guard = 1;
        break;
      case 0x05:
      case 0x18:
        Tests[0] = MarginReadVref;
        Tests[1] = MarginReadTiming;
        Pattern  = 0xE;
        break;
      case 0x19:
        Loop  = 0x11;
        // For example, 950 mV at a data rate of 2133 gives 3, while 950 mV at 1600 gives 1, since
        // both comparisons are strict. The not-low-power flag gives 0 whatever the voltage and
        // rate.
        Guard = NotLowPower ? 0 : (((Data->Inputs.VccIoMv > 900) && (Data->Outputs.DataRate > 1600)) ? 3 : 1);
        break;
      default:
        break;
    }

    // Drops the extra weight behind the tests, leaving only the test weights themselves.
    if (NotLowPower) {
      Weights[TestCount] = 0;
    }

    // Checking all tests before the sweep means the RecordTest calls below cannot fail on a
    // missing slot, which is why their status is not looked at.
    for (UINT8 t = 0; t < TestCount; t++) {
      if (MarginResultSlot (Tests[t]) >= RESULT_SLOTS) {
        return MRC_FAILURE;
      }
    }

    INT8  Start[2], Stop[2];
    for (UINT8 i = 0; i < Count; i++) {
      Start[i] = GetOptParameterRange (Data, Parameters[i], 0);
      Stop[i]  = GetOptParameterRange (Data, Parameters[i], 1);
    }

    OPT_RESULT  *Result = &Record->Group[RetrainGroupOfCode (Code)];
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      // Codes 3 and 5 are run one rank at a time; the others take the whole rank mask in a single
      // pass and leave the loop after it. With RankMask 0xC, a per-rank code runs with 0x4 and
      // then 0x8.
      UINT8  Ranks = PerRank ? (UINT8)(RankMask & (1U << Rank)) : RankMask;
      if ((Ranks == 0) || (PerRank && ((Data->Outputs.RankMask & Ranks) == 0))) {
        continue;
      }

      OptimizeParameters (Data, Result, ChannelMask, Ranks, Parameters, Count, GridMode, Tests, TestCount, Weights, NULL,
                          Start, Stop, Loop, 1, 0, MeasureOnly, Pattern, Guard);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((ChannelMask & (1U << Channel)) == 0) {
          continue;
        }

        for (UINT8 t = 0; t < TestCount; t++) {
          // 0xFFFF marks a margin that was not obtained, so it is not recorded. Recording after
          // each rank matters because the same Result is handed to the next rank's run.
          if (Result->MinMargin[t][Channel] != 0xFFFF) {
            RecordTest (Record, Tests[t], Channel, Result->MinMargin[t][Channel]);
          }
        }
      }

      if (!PerRank) {
        break;
      }
    }

    // Added only once the code has run, so a later replay finds a group entry for each listed
    // code.
    Record->Codes[Record->CodeCount++] = Code;
  }

  return MRC_SUCCESS;
}

// Programs a candidate in two independent parts: the DIMM terminations, then the per-byte CPU-side
// settings found by retraining. The trial loop asks for the terminations only, as no results exist
// yet; the final call also replays the results unless they were merely measured.
STATIC
VOID
ApplyCandidate (
  IN MEMORY_INIT_DATA        *Data,
  IN UINT8                   Channel,
  IN UINT8                   RankMask,
  IN CONST CANDIDATE_RECORD  *Record,
  IN UINT8                   ParameterCount,
  IN BOOLEAN                 Reserved,
  IN BOOLEAN                 SkipModeRegisters,
  IN BOOLEAN                 SkipReplay,
  IN BOOLEAN                 Keep
  )
{
  if (!SkipModeRegisters) {
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      // Each DIMM owns two ranks: DIMM 0 has mask 0x3 and DIMM 1 has 0xC. Intersecting with the
      // caller's mask and the channel's populated ranks keeps writes away from absent ranks and
      // from the DIMM not being tuned.
      UINT8  Ranks = (UINT8)(RankMask & (3U << (2 * Dimm)) & Data->Outputs.Controller.Channel[Channel].RankMask);
      if (Ranks == 0) {
        continue;
      }

      for (UINT8 i = 0; i < ParameterCount; i++) {
        SetOptParameter (Data, Channel, Ranks, OPT_ALL_LANES, Record->Dimm[Channel][Dimm].Parameter[i],
                         Record->Dimm[Channel][Dimm].Value[i], Keep);
      }
    }
  }

  if (SkipReplay) {
    return;
  }

  // The best points the retraining found, byte by byte.
  for (UINT8 n = 0; n < Record->CodeCount; n++) {
    UINT8             Parameters[2], GridMode;
    UINT8             Count  = CodeParameters (Record->Codes[n], Parameters, &GridMode);
    CONST OPT_RESULT  *Group = &Record->Group[RetrainGroupOfCode (Record->Codes[n])];
    // The record starts zeroed, so a parameter count that differs from the code's own means the
    // group holds no matching result to replay.
    if ((Count == 0) || (Group->ParameterCount != Count)) {
      continue;
    }

    INT8   Start[2]  = { Group->Start[0], Group->Start[1] };
    UINT8  Points[2] = { Group->Points[0], Group->Points[1] };
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      UINT16  Index = Group->Best[Channel][Byte];
      // No best point was stored for this byte, so its current settings stay as they are.
      if (Index == 0xFFFF) {
        continue;
      }

      INT8  Values[2] = { 0, 0 };
      SetOptGridPoint (Values, Count, Group->GridMode, Index, Start, Points);
      for (UINT8 i = 0; i < Count; i++) {
        SetOptParameter (Data, Channel, RankMask, Byte, Parameters[i], Values[i], Keep);
      }
    }
  }
}

/// Re-centres the reference voltages and timings after a new termination.
STATIC
UINT32
Recenter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             Parameter
  )
{
  MARGIN_RESULTS  *Results   = GetMarginResults (Data);
  UINT32          Type       = Data->Outputs.DramType;
  BOOLEAN         HighSpeed  = (BOOLEAN)(Data->Outputs.ControllerOption != 0);
  UINT32          Status     = MRC_SUCCESS;

  // The reference voltages come first because the timing centring further down depends on them. On
  // DDR4 the read reference is set from the termination before the sweeps start from it; LPDDR3
  // needs only the write reference, and only with the controller option set.
  if (Type == DRAM_TYPE_DDR4) {
    SetReadVrefFromTermination (Data, FALSE, 0);
    Status = SweepAndCenterBytes (Data, ChannelMask, MarginWriteVref, 0, 10, 0, 0);
    if (Status == MRC_SUCCESS) {
      Status = SweepAndCenterBytes (Data, ChannelMask, MarginReadVref, 0, 10, 0, 0);
    }
  } else if ((Type == DRAM_TYPE_LPDDR3) && HighSpeed) {
    Status = CenterWriteVref (Data);
  }

  if (Status != MRC_SUCCESS) {
    return Status;
  }

  // Parameters 9 and 0xB skip the read side and go straight to the write centring below. For the
  // others the read voltage is centred before the read timing.
  if ((Parameter == 0xA) || (Parameter == 0xC) || (Parameter == 0xD) || (Parameter == 0xE)) {
    Status = CenterReadVrefWithTiming (Data, Results, ChannelMask, MarginReadVref, 0, 0, 0xF, 0);
    if (Status == MRC_SUCCESS) {
      Status = CenterTimingWithVref (Data, Results, ChannelMask, MarginReadTiming, 0, 0, 0, 0xF, 0);
    }

    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  Status = CenterWriteVrefWeighted (Data);
  if (Status == MRC_SUCCESS) {
    Status = CenterTimingWithVref (Data, Results, ChannelMask, MarginWriteTiming, 0, 0, 0, 0xF, 0);
  }

  return Status;
}

// Searches the terminations of one DIMM position, one entry of Parameters after another, each
// starting from what the previous one left programmed. DimmRanks should cover a single DIMM, 0x3
// or 0xC, because the DIMM number is derived from it. Unsupported parameters return MRC_FAILURE,
// and a failing retrain or re-centring ends the search at once.
UINT32
EFIAPI
OptimizeDimmTermination (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             DimmRanks,
  IN BOOLEAN           MeasureOnly,
  IN CONST UINT8       *Parameters,
  IN UINT8             ParameterCount
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs     = &Data->Outputs;
  UINT32               Type         = Outputs->DramType;
  BOOLEAN              NotLowPower  = (BOOLEAN)(Data->Inputs.NotLowPower != 0);
  BOOLEAN              HighSpeed    = (BOOLEAN)(Outputs->ControllerOption != 0);
  UINT8                Dimm         = ((DimmRanks & 3) != 0) ? 0 : 1;
  UINT32               Status       = MRC_SUCCESS;
  // At 406 bytes each, the 50 records take 20300 bytes of stack. They are reused for each
  // parameter, and each one is cleared just before its candidate is tried.
  CANDIDATE_RECORD     Records[MAX_CANDIDATES];

  for (UINT8 n = 0; n < ParameterCount; n++) {
    UINT8  P = Parameters[n];

    // 1. The channels taking part, and whether one holds two DIMMs.
    UINT8    Channels = 0;
    BOOLEAN  TwoDimm  = FALSE;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      UINT8  Ranks = Outputs->Controller.Channel[Channel].RankMask;
      if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel) && ((Ranks & DimmRanks) != 0)) {
        Channels |= (UINT8)(1U << Channel);
        // One channel with both DIMMs fitted is enough to choose the two-DIMM tables for all
        // channels taking part.
        TwoDimm   = (BOOLEAN)(TwoDimm || (((Ranks & 3) != 0) && ((Ranks & 0xC) != 0)));
      }
    }

    if (Channels == 0) {
      continue;
    }

    // 2. The candidate tables, the parameters they set and the retraining.
    CONST UINT8  *Table[3] = { NULL, NULL, NULL };
    // Unused tables keep size 1, so they neither change the product of candidates nor the index
    // arithmetic.
    UINT8        Size[3]   = { 1, 1, 1 };
    UINT8        Set[3]    = { 0, 0, 0 };
    UINT8        Tables    = 1;
    // Code 0x04 retrains the read side and 0x19 the write side. Parameter 9, the write
    // termination, narrows this to the write side.
    UINT8        Codes[2]  = { 0x04, 0x19 };
    UINT8        CodeCount = 2;
    UINT8        Clips[OPT_MAX_ROWS] = { 0, 0, 0, 0, 0 };
    CONST UINT8  *Write    = (Type == DRAM_TYPE_DDR3) ? mDdr3Write : ((Type == DRAM_TYPE_DDR4) ? mDdr4Write : mLpddr3Write);
    UINT8        WriteSize = (Type == DRAM_TYPE_DDR3) ? 3 : ((Type == DRAM_TYPE_DDR4) ? 4 : (HighSpeed ? 3 : 1));
    CONST UINT8  *Nominal  = (Type == DRAM_TYPE_DDR3) ? mDdr3Nominal : mDdr4Nominal;
    UINT8        NomSize   = (Type == DRAM_TYPE_DDR3) ? 6 : 8;

    switch (P) {
      case 0x9:
        Table[0] = Write; Size[0] = WriteSize; Set[0] = 9;
        Codes[0] = 0x19; CodeCount = 1;
        break;
      case 0xA:
      case 0xB:
        Table[0] = Nominal; Size[0] = NomSize; Set[0] = P;
        break;
      case 0xC:
      case 0xD:
        Table[0] = mDdr4Nominal; Size[0] = 8; Set[0] = P;
        break;
      case 0xE:
        if (Type == DRAM_TYPE_DDR3) {
          Table[0] = Nominal; Size[0] = NomSize; Set[0] = 0xB;
          // With the not-low-power flag the first write entry, index 0, is left out, so the grid
          // shrinks from 6 * 3 = 18 to 6 * 2 = 12 candidates.
          Table[1] = NotLowPower ? &Write[1] : Write; Size[1] = (UINT8)(NotLowPower ? WriteSize - 1 : WriteSize); Set[1] = 9;
          Tables   = 2;
        } else if (TwoDimm && (Dimm == 1)) {
          Table[0] = Nominal; Size[0] = NomSize; Set[0] = 0xB;
          Table[1] = Write; Size[1] = WriteSize; Set[1] = 9;
          Tables   = 2;
        } else if (TwoDimm) {
          // The first DIMM of a pair searches three terminations at once, so the tables are
          // shortened to stay at 50 candidates: the last five nominal entries, two write entries
          // and the last five park entries.
          Table[0] = &Nominal[3]; Size[0] = 5; Set[0] = 0xB;
          Table[1] = Write; Size[1] = 2; Set[1] = 9;
          Table[2] = &mDdr4Nominal[3]; Size[2] = 5; Set[2] = 0xC;
          Tables   = 3;
          if (NotLowPower) {
            // These are rows of the margin table passed to FindBestPoint. Codes 0x04 and 0x19
            // record read voltage, read timing, write voltage and write timing in that order, so
            // rows 1 and 3 are the two timing tests.
            Clips[1] = Clips[3] = 1;
          }
        } else {
          Table[0] = Write; Size[0] = WriteSize; Set[0] = 9;
          Table[1] = mDdr4Nominal; Size[1] = 8; Set[1] = 0xC;
          Tables   = 2;
        }

        break;
      default:
        return MRC_FAILURE;
    }

    UINT32  Candidates = (UINT32)Size[0] * Size[1] * Size[2];
    Candidates = (Candidates > MAX_CANDIDATES) ? MAX_CANDIDATES : Candidates;

    // 3. Try the candidates in order until every open channel meets its targets.
    UINT8   Open  = Channels;
    UINT32  Tried[MAX_CHANNEL] = { 0, 0 };
    // Open holds the channels still searching; Tried holds how many candidates each one saw. Later
    // candidates are neither programmed nor measured on a channel that has closed.
    for (UINT32 i = 0; (i < Candidates) && (Open != 0); i++) {
      CANDIDATE_RECORD  *Record = &Records[i];
      UINT8             *Bytes  = (UINT8 *)Record;
      for (UINT32 k = 0; k < sizeof (*Record); k++) {
        Bytes[k] = 0;
      }

      for (UINT32 s = 0; s < RESULT_SLOTS; s++) {
        Record->SlotMargin[s][0] = Record->SlotMargin[s][1] = 0xFFFF;
      }

      // Splits the candidate number into one index per table, with the first table changing
      // fastest. With sizes 5, 2 and 5, candidate 17 gives indices 2, 1 and 1, which select
      // nominal 5, write 2 and park 1.
      UINT32  Index[3] = { i % Size[0], (i / Size[0]) % Size[1], (i / ((UINT32)Size[0] * Size[1])) % Size[2] };
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Open & (1U << Channel)) == 0) {
          continue;
        }

        // Both DIMM entries get the same values; the rank mask given to ApplyCandidate decides
        // which DIMM is really programmed.
        for (UINT8 d = 0; d < MAX_DIMM; d++) {
          for (UINT8 t = 0; t < Tables; t++) {
            Record->Dimm[Channel][d].Value[t]     = (INT8)Table[t][Index[t]];
            Record->Dimm[Channel][d].Parameter[t] = Set[t];
          }
        }

        ApplyCandidate (Data, Channel, DimmRanks, Record, Tables, TRUE, FALSE, TRUE, TRUE);
        Tried[Channel] = i + 1;
      }

      // A new termination shifts the reference voltage the signals need, so it is adjusted before
      // the retraining; otherwise the margins would reflect a badly placed reference rather than
      // the candidate.
      if (Type == DRAM_TYPE_DDR4) {
        SetReadVrefFromTermination (Data, FALSE, 0);
        SweepAndCenterBytes (Data, Open, MarginWriteVref, 0, 10, 0, 0);
      } else if ((Type == DRAM_TYPE_LPDDR3) && HighSpeed) {
        CenterWriteVref (Data);
      }

      Status = RetrainForCandidate (Data, Record, Open, DimmRanks, Codes, CodeCount, NotLowPower, MeasureOnly);
      if (Status != MRC_SUCCESS) {
        return Status;
      }

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Open & (1U << Channel)) == 0) {
          continue;
        }

        BOOLEAN  Met = TRUE;
        for (UINT8 t = 0; t < Record->TestCount; t++) {
          // Each recorded test must reach its own target; one shortfall keeps the channel open for
          // the next candidate.
          Met = (BOOLEAN)(Met && (Record->TestMargin[t][Channel] >= GetMarginTarget (Data, Record->Tests[t], NotLowPower ? 1 : 0)));
        }

        if (Met) {
          Open &= (UINT8)~(1U << Channel);
        }
      }
    }

    // 4. Per channel the best of its candidates.
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((Channels & (1U << Channel)) == 0) || (Tried[Channel] == 0)) {
        continue;
      }

      // One row per test and one column per candidate, the layout FindBestPoint is given. Rows
      // beyond the recorded tests keep weight 0 and zero margins.
      UINT16  Rows[OPT_MAX_ROWS][OPT_MAX_POINTS];
      UINT8   Weights[OPT_MAX_ROWS] = { 0, 0, 0, 0, 0 };
      UINT16  Limits[OPT_MAX_ROWS]  = { 0, 0, 0, 0, 0 };
      // The first record names the test of each row, so the table relies on later records listing
      // their tests in the same order. Every candidate runs the same code list for this reason.
      CONST CANDIDATE_RECORD  *First = &Records[0];
      for (UINT8 t = 0; t < OPT_MAX_ROWS; t++) {
        for (UINT32 i = 0; i < OPT_MAX_POINTS; i++) {
          Rows[t][i] = 0;
        }

        if (t < First->TestCount) {
          Weights[t] = 1;
          Limits[t]  = GetMarginTarget (Data, First->Tests[t], 0);
          for (UINT32 i = 0; i < Tried[Channel]; i++) {
            UINT16  m = Records[i].TestMargin[t][Channel];
            // A margin that was not measured becomes 0, since left at 0xFFFF it would look like
            // the best candidate of all.
            Rows[t][i] = (m == 0xFFFF) ? 0 : m;
          }
        }
      }

      BEST_POINT_RESULT  Best;
      // Only the first Tried[Channel] columns are offered. A channel that closed after candidate 2
      // is judged on columns 0 to 2, so Best.Chosen can be used directly as a record index.
      FindBestPoint (Data, &Best, &Rows[0][0], OPT_MAX_POINTS, Tried[Channel], Weights, Clips, FALSE, 1, TRUE, 1, Limits,
                     NotLowPower ? 97 : 0, 0);
      // The hardware still holds the last candidate tried, which need not be the best, so the
      // winner is programmed again. The CPU-side settings are replayed only if the retraining was
      // allowed to change them.
      ApplyCandidate (Data, Channel, DimmRanks, &Records[Best.Chosen], Tables, TRUE, FALSE, MeasureOnly, TRUE);
      if ((Type == DRAM_TYPE_LPDDR3) && HighSpeed && (Best.Chosen == 0)) {
        // The registers of the channels lie 0x400 apart, so channel 1 uses 0x4428. The
        // read-modify-write leaves the other bits as they were.
        UINT32  Offset = MC_IO_OPTION_4028 + MC_CHANNEL_STRIDE * Channel;
        McWrite32 (Data, Offset, McRead32 (Data, Offset) | BIT12);
      }
    }

    // 5. Re-centre the eyes around the chosen terminations.
    Status = Recenter (Data, Channels, P);
    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  return Status;
}

// Chooses which terminations to search and in what order, then handles the DIMM positions one by
// one. DIMM 1 is therefore tuned with DIMM 0 already at its chosen terminations. The first error
// stops the sequence and is returned; positions without ranks are skipped.
UINT32
EFIAPI
OptimizeDimmTerminations (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs     = &Data->Outputs;
  BOOLEAN              NotLowPower  = (BOOLEAN)(Data->Inputs.NotLowPower != 0);
  BOOLEAN              TwoDimm      = FALSE;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    UINT8  Ranks = Outputs->Controller.Channel[Channel].RankMask;
    if (IsChannelPresent (Outputs, Channel) && ((Ranks & 3) != 0) && ((Ranks & 0xC) != 0)) {
      TwoDimm = TRUE;
    }
  }

  // Two DIMMs on any channel or the not-low-power flag limit the retraining to measuring, and this
  // applies to both DIMM positions.
  BOOLEAN  MeasureOnly = (BOOLEAN)(TwoDimm || NotLowPower);
  // The default is the write termination alone, which also covers LPDDR3 and single-DIMM DDR3.
  UINT8    List[2]     = { 9, 0 };
  UINT8    Count       = 1;
  if (Outputs->DramType == DRAM_TYPE_DDR3) {
    if (TwoDimm) {
      List[0] = NotLowPower ? 0xE : 0xB;
      List[1] = 9;
      Count   = NotLowPower ? 1 : 2;
    }
  } else if (Outputs->DramType == DRAM_TYPE_DDR4) {
    if (TwoDimm) {
      // Without the flag, the nominal termination is searched before the write termination. With
      // it, the combined search 0xE comes first and 0xD follows on its own.
      List[0] = NotLowPower ? 0xE : 0xB;
      List[1] = NotLowPower ? 0xD : 9;
      Count   = 2;
    } else if (NotLowPower) {
      List[0] = 0xE;
    }
  }

  UINT32  Status = MRC_SUCCESS;
  for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    UINT8  Ranks = (UINT8)(Outputs->RankMask & (3U << (2 * Dimm)));
    if (Ranks == 0) {
      continue;
    }

    // With the not-low-power flag the second DIMM of a DDR4 pair takes the combined search only.
    UINT8  n = ((Dimm == 1) && TwoDimm && NotLowPower && (Outputs->DramType == DRAM_TYPE_DDR4)) ? 1 : Count;
    Status = OptimizeDimmTermination (Data, Outputs->ChannelMask, Ranks, MeasureOnly, List, n);
    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  return Status;
}
