/** @file
  The electrical optimisation steps of the task table: write drive and
  equalisation (relaxed, quick and the split up/down drive), write slew,
  read termination, read equalisation, the read lane controls and the
  DRAM output drive, each a run of the optimisation engine with fixed
  parameters and tests and a re-centring after it; and the final margin
  check that restarts training once with higher targets when the margins
  fall short.
**/
#include "MemoryInit.h"

// Added once per channel number, so channel 1's turnaround register is at 0x400C + 0x400 = 0x440C.
#define MC_CHANNEL_STRIDE    0x400
#define MC_TURNAROUND_400C   0x400C
#define MC_COMP_RESULT_1     0x3A04

/// The power row's weight: power counts unless the CPU is not a low-power one.
STATIC
UINT8
PowerWeight (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The result fills the last weight slot, after one weight per test. A non-zero NotLowPower gives
  // 0, and power then has no say in the engine's choice.
  return (UINT8)((Data->Inputs.NotLowPower != 0) ? 0 : 1);
}

/// The sweep range of each parameter from the range table.
STATIC
VOID
Ranges (
  IN  MEMORY_INIT_DATA  *Data,
  IN  CONST UINT8       *Parameters,
  IN  UINT8             Count,
  OUT INT8              *Start,
  OUT INT8              *Stop
  )
{
  // Index 0 asks the range table for the low end and index 1 for the high end. Count is the sole
  // bound, so both output arrays must have at least that many entries.
  for (UINT8 i = 0; i < Count; i++) {
    Start[i] = GetOptParameterRange (Data, Parameters[i], 0);
    Stop[i]  = GetOptParameterRange (Data, Parameters[i], 1);
  }
}

/// Runs the engine on every present channel and rank with the given tables.
STATIC
UINT32
Optimize (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             RankMask,
  IN CONST UINT8       *Parameters,
  IN UINT8             ParameterCount,
  IN UINT8             GridMode,
  IN CONST UINT8       *Tests,
  IN UINT8             TestCount,
  IN CONST UINT8       *Weights,
  IN CONST UINT8       *ClipFlags,
  IN CONST INT8        *Start,
  IN CONST INT8        *Stop,
  IN UINT8             LoopCount,
  IN UINT8             PatternMode,
  IN INT8              GuardShift
  )
{
  // The engine's detailed result ends with this call and callers see just the status. The
  // arguments fixed below are shared by the steps here, so changing one affects each of them.
  OPT_RESULT  Result;
  return OptimizeParameters (Data, &Result, Data->Outputs.ChannelMask, RankMask, Parameters, ParameterCount, GridMode,
                             Tests, TestCount, Weights, ClipFlags, Start, Stop, LoopCount, 1, 0, FALSE, PatternMode,
                             GuardShift);
}

/// Read timing re-centred per byte around the present reference.
STATIC
UINT32
RecenterReadTiming (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The 0xF sits in the position where OptimizeWriteEqAndDrive passes its Loop value.
  return CenterTimingWithVref (Data, GetMarginResults (Data), Data->Outputs.ChannelMask, MarginReadTiming, 0, 0, 0, 0xF, 0);
}

// Sweeps two parameters together against the write voltage and write timing margins, with power as
// a third row. Final picks the kind of run: TRUE uses loop value 0xD and re-centres reference and
// timing afterwards, FALSE uses 0x10 and returns straight after the engine.
UINT32
EFIAPI
OptimizeWriteEqAndDrive (
  IN MEMORY_INIT_DATA  *Data,
  IN BOOLEAN           Final
  )
{
  STATIC CONST UINT8  Parameters[2] = { 0x03, 0x00 };
  STATIC CONST UINT8  Tests[2]      = { MarginWriteVref, MarginWriteTiming };
  UINT8               Weights[3]    = { 1, 2, PowerWeight (Data) };
  INT8                Start[2], Stop[2];
  UINT8               Loop = Final ? 0xD : 0x10;

  Ranges (Data, Parameters, 2, Start, Stop);
  Optimize (Data, 0xF, Parameters, 2, 0, Tests, 2, Weights, NULL, Start, Stop, Loop, 0, 0);
  if (!Final) {
    return MRC_SUCCESS;
  }

  // Reference first, then timing: the timing centre is found around the reference in force, so
  // moving the reference afterwards would leave that centre stale.
  CenterWriteVrefWeighted (Data);
  return CenterTimingWithVref (Data, GetMarginResults (Data), Data->Outputs.ChannelMask, MarginWriteTiming, 0, 0, 0, Loop, 0);
}

UINT32
EFIAPI
OptimizeWriteEqAndDriveRelaxed (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The cached register images are not changed by the relaxing loop. They therefore serve as the
  // saved copy that the last loop writes back.
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);

  // Relax the turnarounds while the eyes are measured: 8 more in both fields (modulo 64).
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      UINT32  Cached = Status->Channel[Channel].Images[IMAGE_400C];
      // Bits 0-5 and 8-13 are raised separately, and the masks stop a carry from reaching the
      // neighbouring bits. A cached 0x0A0C becomes 0x1214, while a field of 0x3C wraps to 0x04.
      UINT32  Value  = (Cached & ~0x3F3FU) | ((Cached + 8) & 0x3F) | ((((Cached >> 8) + 8) & 0x3F) << 8);
      McWrite32 (Data, MC_TURNAROUND_400C + MC_CHANNEL_STRIDE * Channel, Value);
    }
  }

  UINT32  Result = OptimizeWriteEqAndDrive (Data, TRUE);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      // The restore comes before Result is returned, so the normal turnarounds are back whether
      // the run succeeded or failed.
      McWrite32 (Data, MC_TURNAROUND_400C + MC_CHANNEL_STRIDE * Channel, Status->Channel[Channel].Images[IMAGE_400C]);
    }
  }

  return Result;
}

UINT32
EFIAPI
OptimizeWriteEqAndDriveQuick (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return OptimizeWriteEqAndDrive (Data, FALSE);
}

UINT32
EFIAPI
OptimizeWriteDriveUpDown (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  Parameters[2] = { 0x12, 0x13 };
  STATIC CONST UINT8  Tests[2]      = { MarginWriteVref, MarginWriteTiming };
  STATIC CONST UINT8  Weights[3]    = { 1, 1, 0 };
  // The flags line up with the weights: the one set belongs to write timing, while write voltage
  // and the power row have none. The other steps pass NULL here.
  STATIC CONST UINT8  Clips[3]      = { 0, 1, 0 };
  INT8                Start[2], Stop[2];

  Ranges (Data, Parameters, 2, Start, Stop);
  Optimize (Data, 0xF, Parameters, 2, 0, Tests, 2, Weights, Clips, Start, Stop, 0x10, 0, 0);
  // Here the reference alone is re-centred; the final run of OptimizeWriteEqAndDrive re-centres
  // write timing as well.
  return CenterWriteVrefWeighted (Data);
}

UINT32
EFIAPI
OptimizeWriteSlew (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  Parameters[1] = { 0x01 };
  STATIC CONST UINT8  Tests[2]      = { MarginWriteVref, MarginWriteTiming };
  STATIC CONST UINT8  Weights[3]    = { 1, 2, 0 };
  INT8                Start[1], Stop[1];

  Ranges (Data, Parameters, 1, Start, Stop);
  // No re-centring follows this sweep, so the caller gets the engine's own status.
  return Optimize (Data, 0xF, Parameters, 1, 5, Tests, 2, Weights, NULL, Start, Stop, 0xF, 0, 0);
}

UINT32
EFIAPI
OptimizeReadTermination (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  Parameters[1] = { 0x04 };
  STATIC CONST UINT8  Tests[3]      = { MarginReadVref, MarginReadTiming, MarginRecvEnable };
  BOOLEAN             Lpddr3        = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
  // The power row follows the last test in use. With two tests it is slot 2, which holds 0; on
  // LPDDR3 slot 2 belongs to the receive-enable test and is raised to 2, and power moves to slot
  // 3, again 0.
  UINT8               Weights[4]    = { 1, 2, 0, 0 };
  INT8                Start[1], Stop[1];

  // Both read-termination codes must stay within their field after the offset.
  Ranges (Data, Parameters, 1, Start, Stop);
  UINT32  Codes = McRead32 (Data, MC_COMP_RESULT_1);
  INT32   Low   = (INT32)(Codes & 0x3F), High = (INT32)((Codes >> 26) & 0x3F);
  INT32   Least = (Low < High) ? Low : High, Most = (Low > High) ? Low : High;
  // One offset applies to both codes, so the smaller code limits how far it may fall and the
  // larger how far it may rise within 0-63. Codes 10 and 50 with a table range of -15 to 15 leave
  // -10 to 13.
  INT32   s     = (Start[0] < -Least) ? -Least : Start[0];
  INT32   e     = (Stop[0] > 63 - Most) ? 63 - Most : Stop[0];
  Start[0] = (INT8)s;
  // If the two limits cross, the range shrinks to the single offset s, so Start never lies above
  // Stop.
  Stop[0]  = (INT8)((e < s) ? s : e);

  if (Lpddr3) {
    Weights[2] = 2;
  }

  Optimize (Data, 0xF, Parameters, 1, 2, Tests, Lpddr3 ? 3 : 2, Weights, NULL, Start, Stop, 0x11, Lpddr3 ? 0xF : 0xE, 0);
  // A new termination moves the read eye, so the reference is centred again first and the timing
  // is then centred around it.
  CenterReadVrefWithTiming (Data, GetMarginResults (Data), Data->Outputs.ChannelMask, MarginReadVref, 0, 0, 0xF, 1);
  return RecenterReadTiming (Data);
}

UINT32
EFIAPI
OptimizeReadEqualisation (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  Parameters[1] = { 0x05 };
  STATIC CONST UINT8  Tests[2]      = { MarginReadVref, MarginReadTiming };
  STATIC CONST UINT8  Weights[3]    = { 1, 2, 0 };
  INT8                Start[1], Stop[1];
  UINT32              Result = MRC_SUCCESS;

  Ranges (Data, Parameters, 1, Start, Stop);
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Data->Outputs.RankMask & (1U << Rank)) != 0) {
      // One engine run per rank, each with a single-bit mask: rank 2 runs with 0x4. The other
      // steps cover the ranks in one call with 0xF. An empty rank mask runs nothing and returns
      // success.
      Result = Optimize (Data, (UINT8)(1U << Rank), Parameters, 1, 2, Tests, 2, Weights, NULL, Start, Stop, 0xF, 0, 0);
    }
  }

  return Result;
}

UINT32
EFIAPI
OptimizeReadLaneControls (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  Parameters[2] = { 0x06, 0x07 };
  STATIC CONST UINT8  Tests[3]      = { MarginReadVref, MarginReadTiming, MarginRecvEnable };
  // Receive enable weighs as much as read voltage here and half as much as read timing.
  UINT8               Weights[4]    = { 1, 2, 1, PowerWeight (Data) };
  INT8                Start[2], Stop[2];

  Ranges (Data, Parameters, 2, Start, Stop);
  // The last argument makes this the only step here with a guard shift of 1; the others pass 0.
  Optimize (Data, 0xF, Parameters, 2, 2, Tests, 3, Weights, NULL, Start, Stop, 0xF, 0, 1);
  return RecenterReadTiming (Data);
}

UINT32
EFIAPI
OptimizeDramDrive (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT8  Parameters[1] = { 0x0F };
  STATIC CONST UINT8  Tests[2]      = { MarginReadVref, MarginReadTiming };
  UINT8               Weights[3]    = { 1, 2, PowerWeight (Data) };
  INT8                Start[1]      = { 0 };
  // The range is fixed here and not taken from the range table: 0 to 1 on DDR4, which is two
  // settings, and 0 to 2 on the other types, which is three.
  INT8                Stop[1]       = { (INT8)((Data->Outputs.DramType == DRAM_TYPE_DDR4) ? 1 : 2) };

  return Optimize (Data, 0xF, Parameters, 1, 6, Tests, 2, Weights, NULL, Start, Stop, 0xF, 0, 0);
}

// ---------------------------------------------------------------------------
// The final margin check.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
CheckFinalMargins (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The order matters for the test mode set below: 0xE, set for read timing, stays in force for
  // write timing, and 0, set for read voltage, stays for write voltage.
  STATIC CONST UINT8   Parameters[4] = { MarginReadTiming, MarginWriteTiming, MarginReadVref, MarginWriteVref };
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MARGIN_RESULTS       *Results  = GetMarginResults (Data);
  BOOLEAN              Ddr4      = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4);
  UINT32               Status    = MRC_SUCCESS;

  // 1. Every rank's channel margins of the four data parameters.
  SetupBasicTest (Data, Outputs->ChannelMask, 0x11, 0, FALSE, FALSE, 8);
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    // Collects the channels that have this rank, one bit each: channel 1 alone gives 0x2. A rank
    // found on no channel is skipped.
    UINT8  Holding = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0);
      if (IsChannelPresent (Outputs, Channel) && (IsRankPresent (Data, Rank, Channel) != 0)) {
        Holding |= (UINT8)(1U << Channel);
        for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
          Outputs->Controller.Channel[Channel].Training.LaneOffsetImage[Byte] = 0;
        }
      }
    }

    if (Holding == 0) {
      continue;
    }

    for (UINT8 i = 0; i < 4; i++) {
      UINT8    P         = Parameters[i];
      BOOLEAN  Reference = (BOOLEAN)((P == MarginReadVref) || (P == MarginWriteVref));
      if (P == MarginReadTiming) {
        Outputs->TestMode = 0xE;
      } else if (P == MarginReadVref) {
        Outputs->TestMode = 0;
      }

      UINT8  Limit = Reference ? 0x3F : 0x1F;
      UINT8  Which = Rank;
      // DDR4 write voltage has a shorter sweep, 0x24 instead of 0x3F, and passes the rank as a
      // mask: rank 2 becomes 4.
      if (Ddr4 && (P == MarginWriteVref)) {
        Limit = 0x24;
        Which = (UINT8)(1U << Rank);
      }

      Status = SearchChannelMarginEdges (Data, Results, Holding, Reference ? (UINT8)(1U << Rank) : Rank, Which, P, 0, 1,
                                         Limit, 0, NULL);
    }
  }

  // 2. A side at or below its third target is short.
  BOOLEAN  Short[2] = { FALSE, FALSE };         // read side, write side
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (!IsChannelPresent (Outputs, Channel) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      for (UINT8 i = 0; (i < 4) && !(Short[0] && Short[1]); i++) {
        UINT8         P     = Parameters[i];
        // Target and edge are both divided by 10 before the comparison, so truncation decides
        // close cases: a target of 205 gives 20, and an edge of 209 also gives 20 and counts as
        // short.
        UINT32        Limit = GetMarginTarget (Data, P, 2) / 10;
        MARGIN_ENTRY  *E    = MarginEntry (Results, P, Rank, Channel, 0);
        if ((E->Low / 10 <= Limit) || (E->High / 10 <= Limit)) {
          Short[((P == MarginReadTiming) || (P == MarginReadVref)) ? 0 : 1] = TRUE;
        }
      }
    }
  }

  if (!Short[0] && !Short[1]) {
    return Status;
  }

  // 3. The short sides' targets rise and the table runs again.
  for (UINT8 i = 0; i < 4; i++) {
    UINT8  P    = Parameters[i];
    UINT8  Side = ((P == MarginReadTiming) || (P == MarginReadVref)) ? 0 : 1;
    if (Short[Side]) {
      // Targets 0 and 1 are adjusted, while the check above used target 2. A short side adjusts
      // both its timing and its voltage parameter, and the other side's targets stay as they are.
      AdjustMarginTarget (Data, P, 0, 80);
      AdjustMarginTarget (Data, P, 1, 80);
    }
  }

  return MRC_RESTART_TABLE;
}
