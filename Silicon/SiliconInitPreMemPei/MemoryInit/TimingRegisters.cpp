/** @file
  The channel timing registers: core timings, turnarounds, rate-dependent
  timings and the write-latency mode, packed from the selected profile's
  timings.  Every value written to 0x4000, 0x4004, 0x4070 and the four
  turnaround registers is kept in the channel's image cache of the status
  record; SetTimingParameter changes single fields starting from those
  images.  Also the two table tasks that adjust the result: the LPDDR3
  alternative write latency and the early-module workaround.
**/
#include "MemoryInit.h"

#define MC_CORE_TIMING        0x4000
#define MC_ACTIVATE_TIMING    0x4004
#define MC_RATE_TIMING        0x4008
#define MC_READ_TO_READ       0x400C
#define MC_READ_TO_WRITE      0x4010
#define MC_WRITE_TO_READ      0x4014
#define MC_WRITE_TO_WRITE     0x4018
#define MC_LATENCY_TIMING     0x4070
#define MC_CWL_MODE           0x4278
#define MC_CHANNEL_STRIDE     0x400

#define TURNAROUND_MAX        54
#define TURNAROUND_MAX_7BIT   86

/// Register offsets of the image cache, in the cache's order.
STATIC CONST UINT32  mImageRegisters[7] = {
  MC_CORE_TIMING, MC_ACTIVATE_TIMING, MC_LATENCY_TIMING, MC_READ_TO_READ, MC_READ_TO_WRITE, MC_WRITE_TO_READ,
  MC_WRITE_TO_WRITE
};

/// A register field's value: Value limited to [Low, High].
STATIC
UINT32
ClampField (
  IN INT32  Value,
  IN INT32  Low,
  IN INT32  High
  )
{
  return (UINT32)Clamp (Value, Low, High);
}

STATIC
UINT32
MinU32 (
  IN UINT32  A,
  IN UINT32  B
  )
{
  return (A < B) ? A : B;
}

/// A channel's cached register image (the status record is packed: no pointers into it).
#define IMAGE(Data, Channel, Index)  (MRC_STATUS (Data)->Channel[Channel].Images[Index])

// Copies one cached image to its register. Callers update the image first, so the cache and the
// register agree afterwards.
STATIC
VOID
WriteImage (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT32            Index
  )
{
  McWrite32 (Data, mImageRegisters[Index] + MC_CHANNEL_STRIDE * Channel, IMAGE (Data, Channel, Index));
}

/// tCK in ps (twice the unit interval).
STATIC
UINT32
TckPs (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return 2 * (UINT32)Data->Outputs.UnitIntervalPs;
}

// DDR4 goes by the data rate alone and LPDDR3 by Tck alone; for DDR3 the command rate counts too,
// up to 1867 MT/s. ProgramRateTimings passes 3 as CommandRate, so DDR3 gets 3 + 4 = 7 at 1600, 7
// through 2133 and 8 above that.
UINT32
EFIAPI
GetRateDependentDelay (
  IN UINT32  DramType,
  IN UINT32  DataRate,
  IN UINT32  Tck,
  IN UINT8   CommandRate
  )
{
  if (DramType == DRAM_TYPE_LPDDR3) {
    return CeilDiv (7500000, Tck);
  }

  if (DramType == DRAM_TYPE_DDR4) {
    return (DataRate <= 1600) ? 5 : (DataRate <= 1867) ? 6 : (DataRate <= 2133) ? 7 : 8;
  }

  if (DataRate <= 1600) {
    return (UINT32)CommandRate + 4;
  }

  if (DataRate <= 1867) {
    return (CommandRate > 2) ? 7 : 6;
  }

  return (DataRate <= 2133) ? 7 : 8;
}

// Builds all three images from zero out of the selected profile, so any field that
// SetTimingParameter had kept in them is lost and must be set again.
VOID
EFIAPI
ProgramCoreTimings (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  TIMING_RECORD  *T       = SelectedTiming (Data, Channel);
  UINT32         DramType = Data->Outputs.DramType;
  BOOLEAN        Lpddr3   = (BOOLEAN)(DramType == DRAM_TYPE_LPDDR3);
  BOOLEAN        Option   = (BOOLEAN)(Lpddr3 && (Data->Outputs.ControllerOption != 0));
  UINT32         TckP     = TckPs (Data);
  INT32          Wrpre    = (INT32)T->tWR + 4 + (INT32)T->tCWL;

  UINT32  Core = ClampField (T->tRCDtRP, 8, 63);
  if (Lpddr3) {
    Core |= MinU32 ((UINT32)T->tRPab - (UINT32)T->tRCDtRP, 3) << 6;
  }

  Core |= ClampField (T->tRAS, 28, 64) << 8;
  Core |= ClampField (T->tRTP, 6, 15) << 16;
  Core |= ClampField (Wrpre, 23, 96) << 24;
  IMAGE (Data, Channel, IMAGE_4000) = Core;

  UINT32  RrdL = (DramType == DRAM_TYPE_DDR4) ? T->tRRD_L : T->tRRD;
  UINT32  RrdS = (DramType == DRAM_TYPE_DDR4) ? T->tRRD_S : T->tRRD;
  IMAGE (Data, Channel, IMAGE_4004) = ClampField (T->tFAW, 16, 63) | (ClampField ((INT32)RrdL, 4, 15) << 8) | (ClampField ((INT32)RrdS, 4, 15) << 12) |
                      BIT17;

  INT32  Gap = (INT32)T->tCL - (INT32)T->tCWL;
  // tCL 15 with tCWL 11 stores 4 in bits 4 to 6; a gap above 7 is stored as 7, the most that three
  // bits hold.
  UINT32 Latency = ((UINT32)((Gap > 7) ? 7 : Gap) & 7) << 4;
  if (Option) {
    // At a tCK of 1250 ps this is 2 + 1 = 3. SetTimingParameter addresses the same bits 8 to 10 as
    // kind 0x09.
    Latency |= MinU32 (CeilDiv (1750, TckP) + 1, 7) << 8;
  } else if ((DramType == DRAM_TYPE_DDR4) && (Data->Inputs.CpuFamily == 0x906E0)) {
    Latency |= 1U << 8;
  }

  if (Lpddr3) {
    Latency |= MinU32 ((UINT32)T->tCWL - CeilDiv (3500, TckP) - 1, 7) << 12;
  }

  Latency |= ClampField (T->tCL, 5, 31) << 16;
  // ProgramCwlMode reads this field back, so the amount subtracted here also decides the tCWL at
  // which the mode changes.
  Latency |= ClampField ((INT32)T->tCWL - (Lpddr3 ? 2 : 1), 4, 20) << 21;
  Latency |= MinU32 (CeilDiv (8500000, T->tCK), 31) << 26;
  if (Option) {
    Latency |= BIT31;
  }

  IMAGE (Data, Channel, IMAGE_4070) = Latency;

  WriteImage (Data, Channel, IMAGE_4000);
  WriteImage (Data, Channel, IMAGE_4004);
  WriteImage (Data, Channel, IMAGE_4070);
}

// Sends the cached images out again without recomputing them, so fields kept through
// SetTimingParameter survive, unlike in a call to ProgramTurnarounds.
VOID
EFIAPI
WriteTurnaroundRegisters (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  WriteImage (Data, Channel, IMAGE_400C);
  WriteImage (Data, Channel, IMAGE_4010);
  WriteImage (Data, Channel, IMAGE_4014);
  WriteImage (Data, Channel, IMAGE_4018);
}

// Computes the four turnaround images afresh from the profile, discarding kept changes. The sums
// that depend on latencies are limited to 54, or 86 for the one seven-bit field, before packing,
// so that none spills into its neighbour.
VOID
EFIAPI
ProgramTurnarounds (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  TIMING_RECORD  *T       = SelectedTiming (Data, Channel);
  UINT32         DramType = Data->Outputs.DramType;
  UINT32         Rate     = Data->Outputs.DataRate;
  BOOLEAN        Lpddr3   = (BOOLEAN)(DramType == DRAM_TYPE_LPDDR3);

  UINT32  S = 4;
  if ((DramType == DRAM_TYPE_DDR4) && (Rate > 1333)) {
    S = (Rate <= 1867) ? 5 : (Rate <= 2400) ? 6 : 7;
  }

  UINT32  R;
  if (Lpddr3) {
    // The unsigned arithmetic may pass below zero midway, but the later additions bring it back: a
    // tCK of 1250 ps, tCWL 6 and tCL 12 give 5 - 6 + 6 + 12 = 17.
    R = CeilDiv (5500, TckPs (Data)) - T->tCWL + 6 + T->tCL;
  } else {
    R = (UINT32)T->tCL - T->tCWL + ((Rate <= 1067) ? 7 : 8) + ((Rate > 1600) ? 1 : 0);
  }

  // With tCL 15 and tCWL 11 the non-LPDDR3 form gives 3, which the floor below raises to 4.
  UINT32  W = Lpddr3 ? 8 : (UINT32)T->tCWL + 7 - T->tCL;
  W = MinU32 (W, TURNAROUND_MAX);
  if (W < 4) {
    W = 4;
  }

  UINT32  WtrL = (DramType == DRAM_TYPE_DDR4) ? T->tWTR_L : T->tWTR;
  UINT32  WtrS = (DramType == DRAM_TYPE_DDR4) ? T->tWTR_S : T->tWTR;
  UINT32  Ww   = (Lpddr3 && (Data->Outputs.ControllerOption != 0)) ? 9 : 7;

  IMAGE (Data, Channel, IMAGE_400C) = S | (4U << 8) | ((Lpddr3 ? 7U : 6U) << 16) | ((Lpddr3 ? 8U : 7U) << 24);
  // The multiplication copies the limited value into the three low bytes, and the top byte gets
  // one more: R = 13 yields 0x0E0D0D0D. The limit of 54 fits six bits, so the copies do not carry
  // into each other.
  IMAGE (Data, Channel, IMAGE_4010) = MinU32 (R, TURNAROUND_MAX) * 0x010101U | (MinU32 (R + 1, TURNAROUND_MAX) << 24);
  IMAGE (Data, Channel, IMAGE_4014) = MinU32 (T->tCWL + 6 + WtrL, TURNAROUND_MAX_7BIT) | (MinU32 (T->tCWL + 6 + WtrS, TURNAROUND_MAX) << 8) |
                      (W << 16) | (W << 24);
  IMAGE (Data, Channel, IMAGE_4018) = S | (4U << 8) | (Ww << 16) | (Ww << 24);
  WriteTurnaroundRegisters (Data, Channel);
}

// This register has no cached image, so it is computed whole on each call and SetTimingParameter
// cannot change it.
VOID
EFIAPI
ProgramRateTimings (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  TIMING_RECORD  *T       = SelectedTiming (Data, Channel);
  UINT32         DramType = Data->Outputs.DramType;
  UINT32         Rate     = Data->Outputs.DataRate;
  BOOLEAN        Lpddr3   = (BOOLEAN)(DramType == DRAM_TYPE_LPDDR3);

  UINT32  N;
  if (Lpddr3) {
    N = CeilDiv (7500000, T->tCK);
  } else {
    N = (Rate <= 1067) ? 3 : (Rate <= 1600) ? 4 : (Rate <= 1867) ? 5 : (Rate <= 2400) ? 6 : (Rate <= 2800) ? 7 : 8;
  }

  INT32  ReadGap = (INT32)T->tCL + 5 + (Lpddr3 ? (INT32)CeilDiv (5500, TckPs (Data)) : 0);
  UINT32 Value   = ClampField ((INT32)N, 4, 15);
  Value |= ClampField ((INT32)GetRateDependentDelay (DramType, Rate, T->tCK, 3), 5, 15) << 4;
  Value |= ClampField ((INT32)CeilDiv (24000000, T->tCK), 4, 63) << 8;
  Value |= ((Rate < 2133) ? 1U : 2U) << 14;
  Value |= ClampField (ReadGap, 4, 95) << 16;
  Value |= ClampField ((INT32)T->tWR + 4 + (INT32)T->tCWL, 4, 95) << 24;
  McWrite32 (Data, MC_RATE_TIMING + MC_CHANNEL_STRIDE * Channel, Value);
}

// Must follow ProgramCoreTimings, because the choice comes from bits 21 to 25 of the cached 0x4070
// image, not from the profile. Since that field holds tCWL less 2 on LPDDR3 and less 1 otherwise,
// the long mode starts at a tCWL of 9 or 8 respectively.
VOID
EFIAPI
ProgramCwlMode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  BOOLEAN  Long = (BOOLEAN)(((IMAGE (Data, Channel, IMAGE_4070) >> 21) & 0x1F) >= 7);
  McWrite32 (Data, MC_CWL_MODE + MC_CHANNEL_STRIDE * Channel, Long ? (0xAAU | BIT31) : 0x55U);
}

/// One turnaround field: the image it lives in, its bit position and width.
typedef struct {
  UINT8  Kind;
  UINT8  Image;
  UINT8  Shift;
  UINT8  Width;
  // TRUE for a field that kind 0x0E or 0x10 already writes on DDR3 and LPDDR3. Stepping it
  // separately there would add Delta a second time when the images are kept.
  BOOLEAN Ddr4Only;
} TURNAROUND_FIELD;

STATIC CONST TURNAROUND_FIELD  mAfterRead[] = {
  { 0x00, IMAGE_400C, 16, 6, FALSE }, { 0x01, IMAGE_400C, 24, 6, FALSE },
  { 0x04, IMAGE_4010, 16, 6, FALSE }, { 0x05, IMAGE_4010, 24, 6, FALSE },
  { 0x10, IMAGE_4010, 0,  6, FALSE }, { 0x11, IMAGE_4010, 8,  6, TRUE  },
};

STATIC CONST TURNAROUND_FIELD  mAfterWrite[] = {
  { 0x02, IMAGE_4018, 16, 6, FALSE }, { 0x03, IMAGE_4018, 24, 6, FALSE },
  { 0x06, IMAGE_4014, 16, 6, FALSE }, { 0x07, IMAGE_4014, 24, 6, FALSE },
  { 0x0E, IMAGE_4014, 0,  7, FALSE }, { 0x0F, IMAGE_4014, 8,  6, TRUE  },
};

// Adds Delta to six fields, or five when the DRAM is not DDR4, each starting from its cached
// value. Group 8 selects the after-read table, 9 the after-write table, and other groups change
// nothing.
VOID
EFIAPI
AdjustTurnaroundGroup (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Group,
  IN UINT8             Delta,
  IN BOOLEAN           Keep
  )
{
  CONST TURNAROUND_FIELD  *Fields;
  if (Group == 8) {
    Fields = mAfterRead;
  } else if (Group == 9) {
    Fields = mAfterWrite;
  } else {
    return;
  }

  UINT8  RankMask = Data->Outputs.Controller.Channel[Channel].RankMask;
  for (UINT32 i = 0; i < 6; i++) {
    if (Fields[i].Ddr4Only && (Data->Outputs.DramType != DRAM_TYPE_DDR4)) {
      continue;
    }

    UINT32  Field = (IMAGE (Data, Channel, Fields[i].Image) >> Fields[i].Shift) & ((1U << Fields[i].Width) - 1);
    // The narrowing makes Delta usable as a signed step: 10 + 0xFF becomes 9.
    SetTimingParameter (Data, Channel, 0, Fields[i].Kind, (UINT8)(Field + Delta), Keep, 0, RankMask);
  }
}

// Needs the images that ProgramCoreTimings and ProgramTurnarounds leave behind, since it edits
// fields inside them. Channels without exactly two DIMMs are skipped.
VOID
EFIAPI
AdjustDualDimmTurnarounds (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Ch = &Data->Outputs.Controller.Channel[Channel];
    if ((Ch->DimmCount != 2) || (Ch->RankMask == 0)) {
      continue;
    }

    UINT8  V        = 6;
    BOOLEAN SmallOutline = (BOOLEAN)((Ch->Dimm[0].ModuleType == 3) || (Ch->Dimm[0].ModuleType == 8) ||
                                     (Ch->Dimm[1].ModuleType == 3) || (Ch->Dimm[1].ModuleType == 8));
    // One card of type 5 beside a different card counts as mixed; two cards of type 5 do not.
    BOOLEAN MixedCards   = (BOOLEAN)(((Ch->Dimm[0].RawCard == 5) || (Ch->Dimm[1].RawCard == 5)) &&
                                     (Ch->Dimm[0].RawCard != Ch->Dimm[1].RawCard));
    if (SmallOutline && MixedCards) {
      V = 7;
    }

    // Kind 0x08 stores the value plus 2 in three bits, so 6 is written as 0, 7 as 1 and the 8
    // below as 2.
    SetTimingParameter (Data, Channel, 0, 8, V, TRUE, 0, Ch->RankMask);
    if (V == 7) {
      AdjustTurnaroundGroup (Data, Channel, 8, 1, TRUE);
    } else if ((Data->Inputs.CpuFamily == 0x506E0) || (Data->Inputs.CpuFamily == 0x906E0)) {
      SetTimingParameter (Data, Channel, 0, 8, 8, TRUE, 0, Ch->RankMask);
    }
  }
}

// Core timings come before the write-latency mode, which reads the image they build. Channels that
// are not present are left alone.
VOID
EFIAPI
ProgramChannelTimings (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    ProgramCoreTimings (Data, Channel);
    ProgramTurnarounds (Data, Channel);
    ProgramRateTimings (Data, Channel);
    ProgramCwlMode (Data, Channel);
  }

  // Comes after the loop, as ProgramCoreTimings leaves the kind 0x08 bits zero and would wipe the
  // adjustment.
  AdjustDualDimmTurnarounds (Data);
}

/// The field of an absolute kind: image, shift, width (and a second shift, or 0xFF).
typedef struct {
  UINT8  Image;
  UINT8  Shift;
  UINT8  Width;
  UINT8  SecondShift;
} TIMING_FIELD;

#define NO_SECOND  0xFF

// Indexed by Kind, so the order must match the kind numbers. The three zero-width rows only hold
// places: SetTimingParameter returns from its switch before it would read them.
STATIC CONST TIMING_FIELD  mAbsoluteFields[TIMING_PARAMETER_COUNT] = {
  { IMAGE_400C, 16, 6, NO_SECOND },   // 0x00
  { IMAGE_400C, 24, 6, NO_SECOND },   // 0x01
  { IMAGE_4018, 16, 6, NO_SECOND },   // 0x02
  { IMAGE_4018, 24, 6, NO_SECOND },   // 0x03
  { IMAGE_4010, 16, 6, NO_SECOND },   // 0x04
  { IMAGE_4010, 24, 6, NO_SECOND },   // 0x05
  { IMAGE_4014, 16, 6, NO_SECOND },   // 0x06
  { IMAGE_4014, 24, 6, NO_SECOND },   // 0x07
  { IMAGE_4070, 0,  3, NO_SECOND },   // 0x08, value + 2
  { IMAGE_4070, 8,  3, NO_SECOND },   // 0x09, value + 2
  { 0,          0,  0, NO_SECOND },   // 0x0A, lane register
  { 0,          0,  0, NO_SECOND },   // 0x0B, lane register
  { 0,          0,  0, NO_SECOND },   // 0x0C, latencies
  { IMAGE_400C, 0,  6, 8         },   // 0x0D
  { IMAGE_4014, 0,  7, 8         },   // 0x0E, second field on DDR3 and LPDDR3
  { IMAGE_4014, 8,  6, NO_SECOND },   // 0x0F
  { IMAGE_4010, 0,  6, 8         },   // 0x10, second field on DDR3 and LPDDR3
  { IMAGE_4010, 8,  6, NO_SECOND },   // 0x11
};

#define LANE_CONTROL_6C  0x6C

/// Moves one lane register's pair of fields by a signed step, within [Low, High].
STATIC
VOID
StepLaneField (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Byte,
  IN INT8              Step,
  IN BOOLEAN           Keep,
  IN UINT8             Shift1,
  IN UINT8             Shift2,
  IN UINT8             Width,
  IN BOOLEAN           Signed,
  IN INT32             Low,
  IN INT32             High
  )
{
  UINT8  Lanes = (Data->Outputs.LaneCount != 0) ? Data->Outputs.LaneCount : 8;
  for (UINT8 Lane = 0; Lane < Lanes; Lane++) {
    // Byte picks one lane; a value of MAX_LANE or more moves all of them.
    if ((Byte < MAX_LANE) && (Lane != Byte)) {
      continue;
    }

    // The step starts from the cached value, so kept steps add up, while a step that was not kept
    // is forgotten by the next call.
    UINT32  Cached  = MRC_STATUS (Data)->Channel[Channel].LastLane6C[Lane];
    UINT32  Mask    = (1U << Width) - 1;
    INT32   Present = (INT32)((Cached >> Shift1) & Mask);
    // Sign-extends the field: with a width of 4, a stored 12 has its top bit set and becomes 12 -
    // 16 = -4.
    if (Signed && ((Present & (1 << (Width - 1))) != 0)) {
      Present -= (1 << Width);
    }

    // Limiting comes before masking, so -4 stepped by -1 stays at -4 and is stored as 0xC rather
    // than wrapping round to 11.
    UINT32  Field = ClampField (Present + Step, Low, High) & Mask;
    UINT32  Value = (Cached & ~((Mask << Shift1) | (Mask << Shift2))) | (Field << Shift1) | (Field << Shift2);
    // Lanes are 0x200 apart and channels 0x100, so channel 1, lane 2 is at 0x500 + 0x6C = 0x56C.
    McWrite32 (Data, 0x100U * (Channel + 2U * Lane) + LANE_CONTROL_6C, Value);
    if (Keep) {
      MRC_STATUS (Data)->Channel[Channel].LastLane6C[Lane] = Value;
    }
  }
}

// Changes one timing by kind. Kinds 0x0A and 0x0B step lane fields relative to the cache, 0x0C
// sets an offset for each rank in RankMask, and the rest put an absolute value into a cached
// image. Absolute values are masked to the field width rather than limited, so 64 in a six-bit
// field becomes 0. A channel or kind out of range is ignored.
VOID
EFIAPI
SetTimingParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Byte,
  IN UINT8             Kind,
  IN UINT8             Value,
  IN BOOLEAN           Keep,
  IN UINT32            Reserved,
  IN UINT8             RankMask
  )
{
  if ((Channel >= MAX_CHANNEL) || (Kind >= TIMING_PARAMETER_COUNT)) {
    return;
  }

  switch (Kind) {
    case 0x0A:
      StepLaneField (Data, Channel, Byte, (INT8)Value, Keep, 14, 21, 4, TRUE, -4, 6);
      return;
    case 0x0B:
      StepLaneField (Data, Channel, Byte, (INT8)Value, Keep, 18, 25, 3, FALSE, 0, 7);
      return;
    case 0x0C: {
      CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if ((RankMask & (1U << Rank)) == 0) {
          continue;
        }

        // The round trip follows the I/O latency, so that the receive window stays where it was trained.
        INT32  Latency = (INT32)T->IoLatency[Rank] - T->IoLatencyOffset[Rank] + (INT8)Value;
        // Computed before IoLatency is overwritten, and from the limited value. Latency 14 with
        // offset 0 and a new offset of 3 would be 17, is held at 15, and so moves the round trip
        // by 1, not 3.
        INT32  Moved   = (INT32)ClampField (Latency, 0, 15) - (INT32)T->IoLatency[Rank];
        T->IoLatency[Rank]        = (UINT8)ClampField (Latency, 0, 15);
        // The old offset was taken out above, so the same Value given twice moves nothing the
        // second time. This kind updates the training record whatever Keep says.
        T->IoLatencyOffset[Rank]  = (INT8)Value;
        T->RoundTripLatency[Rank] = (UINT8)ClampField ((INT32)T->RoundTripLatency[Rank] + Moved, 0, 0xFF);
      }

      ProgramIoLatency (Data, Channel);
      ProgramRoundTripLatency (Data, Channel);
      return;
    }
    default:
      break;
  }

  CONST TIMING_FIELD  *F     = &mAbsoluteFields[Kind];
  UINT32              Mask   = (1U << F->Width) - 1;
  UINT32              Field  = ((Kind == 0x08) || (Kind == 0x09)) ? (UINT32)(Value + 2) & Mask : (UINT32)Value & Mask;
  UINT32              Image  = IMAGE (Data, Channel, F->Image);
  Image = (Image & ~(Mask << F->Shift)) | (Field << F->Shift);

  // Kinds 0x0D, 0x0E and 0x10 also set the second same-rank field, the
  // latter two except on DDR4 where it has its own kind.
  if ((F->SecondShift != NO_SECOND) && ((Kind == 0x0D) || (Data->Outputs.DramType != DRAM_TYPE_DDR4))) {
    Image = (Image & ~(0x3FU << F->SecondShift)) | ((Value & 0x3FU) << F->SecondShift);
  }

  // With Keep FALSE the register differs from the cache until the next write to it, and that write
  // drops this change because it starts from the image.
  McWrite32 (Data, mImageRegisters[F->Image] + MC_CHANNEL_STRIDE * Channel, Image);
  if (Keep) {
    IMAGE (Data, Channel, F->Image) = Image;
  }
}

// ----- Task 0xDD2D: the LPDDR3 alternative write latency -----

#define ALT_WRITE_LATENCY_DONE     0
#define ALT_WRITE_LATENCY_FEATURE  1

// Switches the write latency only if the feature flag is set and the ranks report support. The
// profile timing changes first, then the controller registers, then the DRAMs, and a JedecInit
// failure is returned to the caller.
UINT32
EFIAPI
ApplyLpddr3AltWriteLatency (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs    = &Data->Outputs;
  UINT8                Remembered  = Outputs->ModeRegistersValid;
  UINT8                Supported   = 0xFF;
  UINT32               Result      = MRC_SUCCESS;

  Outputs->ModeRegistersValid = 0;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      UINT8  Mr0[4];
      ReadModeRegister (Data, Channel, Rank, 0, Mr0);
      for (UINT32 i = 0; i < 4; i++) {
        // Bit 6 survives only if it is set in all four bytes from each rank present, so one byte
        // without it turns the feature off.
        Supported &= (UINT8)(Mr0[i] & BIT6);
      }
    }
  }

  BOOLEAN  Feature = (BOOLEAN)(((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_ALT_WRITE_LATENCY) != 0) && (Supported != 0));
  Outputs->StepValues2[ALT_WRITE_LATENCY_FEATURE] = Feature ? 1 : 0;
  // The DRAMs take the switch through MR2's write-latency-set-B bit when
  // they are initialised again, as the controller takes the new tCWL.
  Outputs->Lpddr3WriteLatencySetB = Feature ? 1 : 0;
  if (Feature) {
    UINT32  Rate = Outputs->DataRate;
    UINT16  Cwl  = (Rate < 1334) ? 9 : (Rate < 1601) ? 10 : (Rate <= 1867) ? 12 : 14;
    BOOLEAN Changed = FALSE;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (IsChannelPresent (Outputs, Channel)) {
        TIMING_RECORD  *T = SelectedTiming (Data, Channel);
        // Compared before the store; when the channels already have this tCWL, the reprogramming
        // and the second DRAM initialisation are skipped.
        Changed  = (BOOLEAN)(Changed || (T->tCWL != Cwl));
        T->tCWL  = Cwl;
      }
    }

    if (Changed) {
      ProgramChannelTimings (Data);
      Result = JedecInit (Data);
    }
  }

  if (Result == MRC_SUCCESS) {
    // Set also when the feature is not used; only a failed JedecInit leaves it untouched.
    Outputs->StepValues2[ALT_WRITE_LATENCY_DONE] = 1;
  }

  Outputs->ModeRegistersValid = Remembered;
  return Result;
}

// ----- Task 0xDD4D: early modules of one maker -----

#define EARLY_MODULE_MAKER   0xAD80
#define EARLY_MODULE_DATE    0x1545

STATIC
BOOLEAN
IsEarlyModule (
  IN CONST UINT8  *Spd
  )
{
  UINT16  ModuleMaker = (UINT16)(Spd[320] | (Spd[321] << 8));
  UINT16  DramMaker   = (UINT16)(Spd[350] | (Spd[351] << 8));
  // With the SPD year byte placed above the week byte, a plain compare orders by year and then by
  // week: 0x1544 counts as early, 0x1545 and 0x1601 do not.
  UINT16  Date        = (UINT16)((Spd[323] << 8) | Spd[324]);
  return (BOOLEAN)(((ModuleMaker == EARLY_MODULE_MAKER) || (DramMaker == EARLY_MODULE_MAKER)) && (Date < EARLY_MODULE_DATE));
}

// A single early module in a channel with two DIMMs is enough, and the register changes then go to
// every channel, not only the one that holds it.
UINT32
EFIAPI
ApplyDimmVendorWorkaround (
  IN MEMORY_INIT_DATA  *Data
  )
{
  BOOLEAN  Applies = FALSE;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((Data->Outputs.ChannelMask & (1U << Channel)) == 0) ||
        (Data->Outputs.Controller.Channel[Channel].DimmCount != 2))
    {
      continue;
    }

    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      Applies = (BOOLEAN)(Applies || IsEarlyModule (Data->Inputs.Channel[Channel].Dimm[Dimm].Spd));
    }
  }

  if (!Applies) {
    return MRC_SUCCESS;
  }

  MEMORY_CONFIG  *Config = &Data->Inputs.Config;
  // Only mode 0 replaces the option and flags; other modes keep the values given, and mode 1 also
  // sets a bit per channel below.
  if (Config->VendorWorkaroundMode == 0) {
    Config->OptionDD = 2;
    Config->Flags    = (Config->Flags & ~(BIT15 | BIT20)) | BIT16;
  }

  Config->Flags2 &= ~BIT5;
  McWrite32 (Data, 0x4C2C, McRead32 (Data, 0x402C) | BIT0);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    UINT32  Offset = MC_CHANNEL_STRIDE * Channel;
    McWrite32 (Data, 0x4210 + Offset, McRead32 (Data, 0x4210 + Offset) & ~0x01FFFF00U);
    if (Config->VendorWorkaroundMode == 1) {
      McWrite32 (Data, 0x43FC + Offset, McRead32 (Data, 0x43FC + Offset) | BIT8);
    }
  }

  return MRC_SUCCESS;
}
