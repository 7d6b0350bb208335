/** @file
  Memory-controller register access and the common helpers of memory
  initialisation: counted register accessors (MCHBAR + offset), presence
  checks, clock arithmetic, bit and number helpers, margin grading and the
  margin limits the channel records allow, the test engine's pattern, seed
  and address-range loaders, delays and handshakes.  Every hardware access,
  time read and 64-bit operation goes through MEMORY_INIT_CALL_TABLE.
**/
#include "MemoryInit.h"

// Number of reads in a row without a change after which McDelay takes the counter as stopped and
// gives up.
#define MC_DELAY_STUCK_READS  1000

// ---------------------------------------------------------------------------
// 64-bit arithmetic and progress through the call table.
// ---------------------------------------------------------------------------

UINT64
EFIAPI
MrcMultiply64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT64            Value,
  IN UINT32            Multiplier
  )
{
  return MRC_CALLS (Data)->Platform.Multiply64 (Value, Multiplier);
}

UINT64
EFIAPI
MrcDivide64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT64            Dividend,
  IN UINT64            Divisor
  )
{
  return MRC_CALLS (Data)->Platform.Divide64 (Dividend, Divisor, NULL);
}

UINT64
EFIAPI
MrcShiftLeft64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT64            Value,
  IN UINT32            Count
  )
{
  return MRC_CALLS (Data)->Platform.LeftShift64 (Value, Count);
}

UINT64
EFIAPI
MrcShiftRight64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT64            Value,
  IN UINT32            Count
  )
{
  return MRC_CALLS (Data)->Platform.RightShift64 (Value, Count);
}

VOID
EFIAPI
MrcCheckpoint (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT16            Code
  )
{
  MRC_CALLS (Data)->Platform.ReportCheckpoint (Data, Code);
}

// ---------------------------------------------------------------------------
// Register accessors.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
McRead32 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset
  )
{
  // The count covers each access made through these functions, including the reads McDelay makes
  // only to pass time.
  Data->Outputs.McReads++;
  return MRC_CALLS (Data)->Platform.MmioRead32 (Data->Inputs.MchBar + Offset);
}

UINT64
EFIAPI
McRead64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset
  )
{
  Data->Outputs.McReads++;
  return MRC_CALLS (Data)->Platform.MmioRead64 (Data->Inputs.MchBar + Offset);
}

UINT32
EFIAPI
McWrite32 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN UINT32            Value
  )
{
  Data->Outputs.McWrites++;
  MRC_CALLS (Data)->Platform.MmioWrite32 (Data->Inputs.MchBar + Offset, Value);
  return Value;
}

UINT64
EFIAPI
McWrite64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN UINT32            Low,
  IN UINT32            High
  )
{
  // The halves are joined with High in bits 32-63 and go out as one 64-bit access, so the hardware
  // does not see one half without the other from two separate writes.
  UINT64  Value = ((UINT64)High << 32) | Low;
  Data->Outputs.McWrites++;
  MRC_CALLS (Data)->Platform.MmioWrite64 (Data->Inputs.MchBar + Offset, Value);
  return Value;
}

UINT8
EFIAPI
McWrite8 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN UINT8             Value
  )
{
  Data->Outputs.McWrites++;
  MRC_CALLS (Data)->Platform.MmioWrite8 (Data->Inputs.MchBar + Offset, Value);
  return Value;
}

// ---------------------------------------------------------------------------
// Presence and topology.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
CheckControllerExists (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Socket,
  IN UINT32            Controller
  )
{
  if (Socket != 0) {
    return MRC_SOCKET_NOT_PRESENT;
  }

  if ((Controller != 0) || (Data->Outputs.Controller.Status != CONTROLLER_STATUS_POPULATED)) {
    return MRC_CONTROLLER_NOT_PRESENT;
  }

  return MRC_SUCCESS;
}

UINT32
EFIAPI
CheckChannelExists (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Socket,
  IN UINT32            Controller,
  IN UINT32            Channel
  )
{
  UINT32  Result = CheckControllerExists (Data, Socket, Controller);
  if (Result != MRC_SUCCESS) {
    return Result;
  }

  // The range test has to stay on the left: it stops the evaluation before an out-of-range Channel
  // could index the array.
  if ((Channel >= MAX_CHANNEL) || (Data->Outputs.Controller.Channel[Channel].Status != CHANNEL_STATUS_POPULATED)) {
    return MRC_CHANNEL_NOT_PRESENT;
  }

  return MRC_SUCCESS;
}

UINT32
EFIAPI
CheckDimmExists (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Socket,
  IN UINT32            Controller,
  IN UINT32            Channel,
  IN UINT32            Dimm
  )
{
  UINT32  Result = CheckChannelExists (Data, Socket, Controller, Channel);
  if (Result != MRC_SUCCESS) {
    return Result;
  }

  if ((Dimm >= MAX_DIMM) || (Data->Outputs.Controller.Channel[Channel].Dimm[Dimm].Status != DIMM_STATUS_PRESENT)) {
    return MRC_DIMM_NOT_PRESENT;
  }

  return MRC_SUCCESS;
}

// Returns the rank's bit from the mask, not 1: rank 2 gives 4. Compare the result with 0. Ranks
// and channels out of range count as absent, so callers may pass markers such as 0xFF.
UINT32
EFIAPI
IsRankPresent (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank,
  IN UINT8             Channel
  )
{
  if ((Channel >= MAX_CHANNEL) || (Rank >= MAX_RANK)) {
    return 0;
  }

  return Data->Outputs.Controller.Channel[Channel].RankMask & (1U << Rank);
}

BOOLEAN
EFIAPI
IsChannelPresent (
  IN MEMORY_INIT_OUTPUTS  *Outputs,
  IN UINT8                Channel
  )
{
  return (BOOLEAN)((Channel < MAX_CHANNEL) && (Outputs->Controller.Channel[Channel].Status == CHANNEL_STATUS_POPULATED));
}

// A count of 0 or one above MAX_LANE is replaced by 8, so loops over the lanes stay inside the
// arrays and the result can serve as a divisor.
UINT32
EFIAPI
TrainingLaneCount (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Count = Data->Outputs.LaneCount;

  return ((Count == 0) || (Count > MAX_LANE)) ? 8 : Count;
}

UINT8
EFIAPI
PresentChannelMask (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8  Mask = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      Mask |= (UINT8)(1U << Channel);
    }
  }

  return Mask;
}

// A rank is in the result if at least one present channel has it. A loop over this union must
// still ask IsRankPresent for each channel.
UINT8
EFIAPI
PresentRankUnion (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8  Ranks = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      Ranks |= Data->Outputs.Controller.Channel[Channel].RankMask;
    }
  }

  return (UINT8)(Ranks & 0xF);
}

// Clears the records alone and writes no register. The next single-lane SetMarginParameter call
// then builds its word from 0. Channel must be below MAX_CHANNEL, as it is not tested here.
VOID
EFIAPI
ClearLaneOffsetImages (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
    Data->Outputs.Controller.Channel[Channel].Training.LaneOffsetImage[Byte] = 0;
  }
}

// Clears RankMask together with Status, so that IsRankPresent and IsChannelPresent agree that the
// channel is gone. A channel that is not populated is left as it is, which makes a second call do
// nothing. KeepSizes preserves the module sizes for later readers.
VOID
EFIAPI
DisableChannel (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN BOOLEAN           KeepSizes
  )
{
  if (!IsChannelPresent (&Data->Outputs, Channel)) {
    return;
  }

  CHANNEL_OUTPUT  *Out = &Data->Outputs.Controller.Channel[Channel];
  Out->Status   = CHANNEL_STATUS_DISABLED;
  Out->RankMask = 0;
  for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    DIMM_OUTPUT  *D = &Out->Dimm[Dimm];
    if (D->Status == DIMM_STATUS_PRESENT) {
      D->Status    = DIMM_STATUS_NOT_USED;
      D->RankCount = 0;
      if (!KeepSizes) {
        D->SizeMb = 0;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Clock arithmetic.  Selector 1 is the 100 MHz reference, anything else
// 133 MHz; the data rate is twice the memory clock.
// ---------------------------------------------------------------------------

#define RATE_FACTOR_100   200000U
#define RATE_FACTOR_133   266667U
#define RATE_SCALE_100    200000000U
#define RATE_SCALE_133    266666667U
#define PERIOD_SCALE_100  1000000000U
#define PERIOD_SCALE_133  1333333333U
// Used when the caller passes a reference clock of 0, so 0 means the nominal 100 MHz.
#define DEFAULT_REF_CLOCK 100000000U

// The inverse of RatioToDataRate for whole ratios. Rate 1600 on the 100 MHz reference gives 1600 *
// 10^9 / (200000 * 1000) = 8000, then (8000 + 500) / 1000 = 8.
UINT32
EFIAPI
DataRateToRatio (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            DataRate,
  IN UINT32            Selector,
  IN UINT32            RefClockHz
  )
{
  UINT32  Factor   = (Selector == 1) ? RATE_FACTOR_100 : RATE_FACTOR_133;
  UINT32  Quotient = (RefClockHz == 0) ? 1000 : RefClockHz / 100000;
  UINT32  Divisor  = Factor * Quotient;
  // A reference clock below 100 kHz makes the quotient 0, and the result is then 0 instead of a
  // division by zero.
  if (Divisor == 0) {
    return 0;
  }

  // The quotient keeps three extra decimal digits for the rounding in the next step. On the 133
  // MHz reference rate 1600 gives 5999, which adding 500 and dividing by 1000 rounds to 6 where
  // plain truncation would give 5.
  UINT64  Scaled = MrcDivide64 (Data, MrcMultiply64 (Data, DataRate, 1000000000U), Divisor);
  return (UINT32)MrcDivide64 (Data, Scaled + 500, 1000);
}

/// The reference-clock scale and the ratio as half-ratio mode takes them.
STATIC
VOID
ApplyHalfRatio (
  IN     MEMORY_INIT_DATA  *Data,
  IN OUT UINT32            *Scale,
  IN OUT UINT32            *Ratio
  )
{
  // Halving the scale and taking 2 * Ratio + 1 adds half a step: ratio 8 counts as 17 halves, or
  // 8.5. A ratio of 0 is left alone, so it stays 0 and does not turn into half a step.
  if ((Data->Outputs.HalfRatio != 0) && (*Ratio != 0)) {
    *Scale /= 2;
    *Ratio  = 2 * *Ratio + 1;
  }
}

// Scale times ratio times reference clock is divided by 10^14, with half the divisor added to
// round to nearest. Ratio 8 at 100 MHz gives 200000000 * 8 * 100000000 = 1.6 * 10^17, hence 1600;
// in half-ratio mode the same ratio gives 1700.
UINT32
EFIAPI
RatioToDataRate (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Ratio,
  IN UINT32            Selector,
  IN UINT32            RefClockHz
  )
{
  UINT32  Scale = (Selector == 1) ? RATE_SCALE_100 : RATE_SCALE_133;
  UINT32  R     = Ratio;
  ApplyHalfRatio (Data, &Scale, &R);
  if (RefClockHz == 0) {
    RefClockHz = DEFAULT_REF_CLOCK;
  }

  UINT64  Product = MrcMultiply64 (Data, MrcMultiply64 (Data, Scale, R), RefClockHz);
  return (UINT32)MrcDivide64 (Data, Product + 50000000000000ULL, 100000000000000ULL);
}

UINT32
EFIAPI
RatioToClockPeriod (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Ratio,
  IN UINT32            Selector,
  IN UINT32            RefClockHz
  )
{
  UINT32  Scale = (Selector == 1) ? PERIOD_SCALE_100 : PERIOD_SCALE_133;
  UINT32  R     = Ratio;
  ApplyHalfRatio (Data, &Scale, &R);
  if (RefClockHz == 0) {
    RefClockHz = DEFAULT_REF_CLOCK;
  }

  // The result is in femtoseconds. Ratio 8 on the 100 MHz reference gives 1000 * 10^9 * 8 = 8 *
  // 10^12, and 10^19 divided by that is 1250000, or 1.25 ns for an 800 MHz clock.
  UINT64  Product = MrcMultiply64 (Data, MrcMultiply64 (Data, RefClockHz / 100000, Scale), R);
  // A ratio of 0 or a reference clock below 100 kHz makes the product 0, so this test guards the
  // division.
  if (Product == 0) {
    return 0;
  }

  return (UINT32)MrcDivide64 (Data, 10000000000000000000ULL, Product);
}

// ---------------------------------------------------------------------------
// Bits and numbers.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
InsertBitField (
  IN UINT32  Value,
  IN UINT32  Field,
  IN UINT8   Start,
  IN UINT8   Width
  )
{
  if ((Width == 0) || (Start >= 32)) {
    return Value;
  }

  // Shifting a 32-bit value by 32 is undefined in C++, so the full-width mask is chosen
  // separately. Field bits beyond Width are cut off by the mask and cannot reach neighbouring
  // fields.
  UINT32  Mask = (Width >= 32) ? 0xFFFFFFFFU : ((1U << Width) - 1);
  Mask <<= Start;
  return (Value & ~Mask) | ((Field << Start) & Mask);
}

// Positive counts shift left and negative ones right. Counts beyond 31 either way give 0, as every
// bit would be shifted out, and this also avoids an undefined shift.
UINT32
EFIAPI
ShiftSigned (
  IN UINT32  Value,
  IN INT8    Count
  )
{
  if ((Count > 31) || (Count < -31)) {
    return 0;
  }

  return (Count > 0) ? (Value << Count) : (Value >> -Count);
}

UINT8
EFIAPI
SignExtendField (
  IN UINT8  Value,
  IN UINT8  Msb,
  IN UINT8  Lsb
  )
{
  // Msb is the width of the signed field, Lsb the first bit above the
  // extension: bits Msb..Lsb-1 copy the field's sign bit (Msb - 1).
  if ((Msb == 0) || (Msb >= 8) || (Lsb <= Msb) || (Lsb > 8)) {
    return Value;
  }

  // With Msb 3 and Lsb 8 the mask is 0xF8: the value 0x05 has its sign bit 2 set and becomes 0xFD,
  // which is -3 as a signed byte.
  UINT8  Mask = (UINT8)(((1U << Lsb) - 1) & ~((1U << Msb) - 1));
  if (((Value >> (Msb - 1)) & 1) != 0) {
    return (UINT8)(Value | Mask);
  }

  return (UINT8)(Value & ~Mask);
}

// The position counts from 1: 0x10 gives 5. Both 0 and 0xFFFFFFFF give 0. Applied to Size - 1 it
// yields the exponent of the power of two that covers Size, which is how IncrementCode uses it.
UINT32
EFIAPI
HighestSetBit (
  IN UINT32  Value
  )
{
  if ((Value == 0) || (Value == 0xFFFFFFFFU)) {
    return 0;
  }

  UINT32  Index = 0;
  while (Value != 0) {
    Index++;
    Value >>= 1;
  }

  return Index;
}

// X and the result are fixed-point numbers in hundredths. 150 to the power 2 runs 100, 150, 225,
// meaning 1.5 * 1.5 = 2.25, and N = 0 gives 100, meaning 1.
UINT32
EFIAPI
PowerHundredths (
  IN UINT32  X,
  IN UINT32  N
  )
{
  UINT32  Result = 100;
  for (UINT32 i = 0; i < N; i++) {
    Result *= X;
    if (Result != X) {
      Result /= 100;
    }
  }

  return Result;
}

// The result counts from 1 because 0 is kept for a value that is not in the array. Subtract 1
// before using it as an index.
UINT32
EFIAPI
FindByteIndex (
  IN UINT8        Value,
  IN CONST UINT8  *Array,
  IN UINT8        Length
  )
{
  for (UINT32 i = 0; i < Length; i++) {
    if (Array[i] == Value) {
      return i + 1;
    }
  }

  return 0;
}

// Approximates ten times the base-8 logarithm: 8 gives 10 and 64 gives 20. Each division by 8 adds
// 10, and the table supplies the remainder. An input of 0 gives 0.
UINT32
EFIAPI
ApproxLog (
  IN UINT32  V
  )
{
  STATIC CONST UINT8  Table[18] = { 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10 };
  UINT32  Exponent = 0;
  UINT32  W        = 2 * V;
  while (V > 8) {
    // The index keeps one more bit than the reduced V, for half steps. The last V above 8 lies
    // between 9 and 71, so the index ends between 2 and 17 and fits the 18 entries.
    W         = V >> 2;
    V         = V >> 3;
    Exponent += 10;
  }

  return Table[W] + Exponent;
}

VOID
EFIAPI
SortDescending (
  IN OUT UINT32  *Array,
  IN     UINT8   Count
  )
{
  for (UINT32 Pass = 1; Pass < Count; Pass++) {
    // After each pass the smallest remaining element has reached the end, so the inner loop
    // becomes one shorter. A Count of 0 or 1 makes no pass.
    for (UINT32 i = 0; i + Pass < Count; i++) {
      if (Array[i] < Array[i + 1]) {
        UINT32  T = Array[i];
        Array[i]     = Array[i + 1];
        Array[i + 1] = T;
      }
    }
  }
}

UINT32
EFIAPI
CountSetBits (
  IN UINT32  Value
  )
{
  UINT32  Count = 0;
  // Each step clears the lowest set bit, so the loop runs once per set bit: 0x16, 0x14, 0x10, 0
  // counts 3.
  for (; Value != 0; Value &= Value - 1) {
    Count++;
  }

  return Count;
}

// A and B are flat tables with MAX_LANE entries per channel, whatever the real lane count. A bit
// survives only if it is set in both tables on all chosen lanes. With no channel chosen or a lane
// count of 0 the result stays 0xFF.
UINT8
EFIAPI
AndByteLaneMasks (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN CONST UINT8       *A,
  IN CONST UINT8       *B
  )
{
  UINT8   Result = 0xFF;
  UINT32  Lanes  = (Data->Outputs.LaneCount > MAX_LANE) ? MAX_LANE : Data->Outputs.LaneCount;
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT32 Lane = 0; Lane < Lanes; Lane++) {
      Result &= A[Channel * MAX_LANE + Lane] & B[Channel * MAX_LANE + Lane];
    }
  }

  return Result;
}

// ---------------------------------------------------------------------------
// Margin grading.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
GradeMarginValue (
  IN     UINT32  K,
  IN     UINT32  Low,
  IN     UINT32  High,
  IN     UINT32  Value,
  IN OUT UINT32  Counts[4]
  )
{
  // The grade rises in bands of ten: below Low from K * 10, between the limits from (K + 1) * 10,
  // above High from (K + 2) * 10 and capped ten higher. With K 0, Low 20 and High 40, the values
  // 10, 30 and 50 grade 5, 15 and 25. Limits that do not form a range give the middle band's base
  // and their own count, which also avoids dividing by 0.
  if (Low >= High) {
    Counts[3]++;
    return (K + 1) * 10;
  }

  UINT32  Range = High - Low;
  if (Value > High) {
    Counts[2]++;
    UINT32  Over = (Value - High) * 10 / Range;
    return (K + 2) * 10 + ((Over < 10) ? Over : 10);
  }

  if (Value < Low) {
    Counts[0]++;
    // Taking the larger of Range and Low keeps the quotient under 10, since Value is below Low
    // here; a failing value cannot reach the next band.
    UINT32  W = (Range > Low) ? Range : Low;
    return (W == 0) ? 0 : K * 10 + Value * 10 / W;
  }

  Counts[1]++;
  return (K + 1) * 10 + (Value - Low) * 10 / Range;
}

/// Lowers Limit to Value, or on the upper side to Range - Value.
STATIC
UINT32
LowerToMargin (
  IN UINT32   Limit,
  IN UINT32   Value,
  IN UINT32   Range,
  IN BOOLEAN  Upper
  )
{
  // For a code of 20 on a 0x3F scale the room is 20 downwards and 43 upwards. A value beyond Range
  // leaves no room instead of wrapping to a huge one.
  UINT32  Room = Upper ? ((Value < Range) ? Range - Value : 0) : Value;
  return (Room < Limit) ? Room : Limit;
}

UINT8
EFIAPI
GetMarginLimit (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Lane,
  IN BOOLEAN           Upper,
  IN UINT16            Limit
  )
{
  UINT32  Result = Limit;
  if ((Channel < MAX_CHANNEL) && (Lane < MAX_LANE)) {
    CONST CHANNEL_TRAINING  *Training = &Data->Outputs.Controller.Channel[Channel].Training;
    // A Rank out of range means every rank: the loops then run over all of them and the tightest
    // present one sets the limit.
    UINT8                   First     = (Rank < MAX_RANK) ? Rank : 0;
    UINT8                   Last      = (Rank < MAX_RANK) ? Rank : MAX_RANK - 1;

    switch (Parameter) {
      case MarginReadTiming:
        for (UINT8 R = First; R <= Last; R++) {
          if (IsRankPresent (Data, R, Channel) != 0) {
            // Both strobe delays move with the margin, so the one closer to the end decides.
            Result = LowerToMargin (Result, Training->ReadStrobeDelay[R][Lane][0], 0x3F, Upper);
            Result = LowerToMargin (Result, Training->ReadStrobeDelay[R][Lane][1], 0x3F, Upper);
          }
        }

        break;

      case MarginReadVref:
        // The code is per lane: the first present rank decides, on the
        // scale of the 6-bit code (half the margin's).
        for (UINT8 R = First; R <= Last; R++) {
          if (IsRankPresent (Data, R, Channel) != 0) {
            UINT32  Code   = Training->ReadReferenceCode[Lane] & 0x3F;
            // The 6-bit code is signed, and this shifts it to 0..63 so that the room can be
            // measured: code 0x30 becomes 0x10. A limit of 100 is halved to 50, lowered to 16 and
            // doubled again to 32.
            UINT32  Offset = (Code < 0x20) ? Code + 0x20 : Code - 0x20;
            Result = LowerToMargin (Result / 2, Offset, 0x3F, Upper) * 2;
            break;
          }
        }

        break;

      case MarginRecvEnable:
        // The receive-enable delay counts four steps of the margin.
        Result *= 4;
        for (UINT8 R = First; R <= Last; R++) {
          if (IsRankPresent (Data, R, Channel) != 0) {
            Result = LowerToMargin (Result, Training->RecvEnableDelay[R][Lane], 0x1FF, Upper);
          }
        }

        // Brings the limit back to margin steps. A limit of 31 became 124; with a delay of 80 the
        // lower side drops to 80, which is 20 steps here.
        Result /= 4;
        break;

      default:
        break;
    }
  }

  // A limit the records did not lower may not fit the byte: saturate it
  // rather than let it wrap to a small margin.
  return (UINT8)((Result > 0xFF) ? 0xFF : Result);
}

// ---------------------------------------------------------------------------
// Test-engine register loaders.
// ---------------------------------------------------------------------------

#define MC_CHANNEL_STRIDE            0x400
#define MC_PATTERN_WORDS_A           0x4114
#define MC_PATTERN_WORDS_B           0x4108
#define MC_PATTERN_BUFFER_WRITE      0x4290
#define MC_PATTERN_BUFFER_SELECT     0x4294
#define MC_PATTERN_BUFFER_LOW        0x429C
#define MC_PATTERN_BUFFER_HIGH       0x42A0
#define MC_PATTERN_BUFFER_ENABLE     BIT16
#define MC_PATTERN_BUFFER_COMMIT     BIT27
#define MC_PATTERN_BUFFER_ROW_MAX    0xFFF
#define MC_SEED_CONTROL              0x41C0
#define MC_SEED_DATA                 0x41C8
#define MC_SEED_CONFIG               0x41A0
#define MC_SEED_POLYNOMIAL           0x41BC
#define MC_SEED_A                    0x41A4
#define MC_SEED_B                    0x41A8
#define MC_SEED_C                    0x41AC
#define MC_TEST_START                0x48D8
#define MC_TEST_WRAP                 0x48E8
#define MC_TEST_ORDER                0x4908
#define MC_TEST_INCREMENT            0x4910

VOID
EFIAPI
WritePatternWords (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST UINT32      *Words,
  IN UINT8             First,
  IN UINT8             Count
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    // Words is indexed by the register position, not from First, so the array must reach First +
    // Count entries even when only its end is written.
    for (UINT32 i = First; i < (UINT32)First + Count; i++) {
      McWrite32 (Data, Base + MC_PATTERN_WORDS_A + 4 * i, Words[i]);
      McWrite32 (Data, Base + MC_PATTERN_WORDS_B + 4 * i, Words[i]);
    }
  }
}

/// Writes one bit's two words into row Value of a channel's pattern buffer.
STATIC
VOID
WritePatternBufferBit (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Base,
  IN UINT32            Bit,
  IN UINT32            Low,
  IN UINT32            High,
  IN UINT32            Value
  )
{
  // The data words and the bit selection must be in place before the last write, which carries the
  // row and the commit bit. The row is limited to 0xFFF so that it cannot run into the commit bit.
  McWrite32 (Data, Base + MC_PATTERN_BUFFER_LOW, Low);
  McWrite32 (Data, Base + MC_PATTERN_BUFFER_HIGH, High);
  McWrite32 (Data, Base + MC_PATTERN_BUFFER_SELECT, Bit | MC_PATTERN_BUFFER_ENABLE);
  McWrite32 (Data, Base + MC_PATTERN_BUFFER_WRITE,
             ((Value < MC_PATTERN_BUFFER_ROW_MAX) ? Value : MC_PATTERN_BUFFER_ROW_MAX) | MC_PATTERN_BUFFER_COMMIT);
}

VOID
EFIAPI
LoadPatternBuffer (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST UINT8       *Bytes,
  IN CONST UINT8       *Order,
  IN UINT8             Length,
  IN UINT16            Value
  )
{
  // Length is the divisor of the modulo below, so an empty order must leave before the loop.
  if (Length == 0) {
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    for (UINT32 Bit = 0; Bit < 8; Bit++) {
      UINT32  Word[2] = { 0, 0 };
      // Turns the bytes on their side: bit k of the 64-bit word is this bit of the k-th byte, and
      // the order repeats when it is shorter than 64. Bytes 0x01 and 0x00 in turn give 0x55555555
      // in both words for bit 0.
      for (UINT32 k = 0; k < 64; k++) {
        UINT8  Byte = Bytes[Order[k % Length]];
        Word[k / 32] |= ((Byte >> Bit) & 1U) << (k % 32);
      }

      WritePatternBufferBit (Data, Base, Bit, Word[0], Word[1], Value);
    }

    // Clears the enable bit once the channel's rows are written, so the buffer does not stay
    // selected.
    McWrite32 (Data, Base + MC_PATTERN_BUFFER_SELECT, 0);
  }
}

VOID
EFIAPI
LoadLfsrPatternBuffer (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            A,
  IN UINT32            B,
  IN UINT8             Rounds,
  IN UINT16            Value
  )
{
  // The byte each bit position takes from its bits of B and A.
  STATIC CONST UINT8  Selected[4] = { 0xAA, 0xC0, 0xCC, 0xF0 };

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    // Each channel starts again from the caller's values, so the present channels receive
    // identical rows.
    UINT32  RowA = A, RowB = B, Row = Value;
    for (UINT8 Round = 0; Round < Rounds; Round++) {
      UINT8  Bytes[32];
      for (UINT32 k = 0; k < 32; k++) {
        BOOLEAN  BitA = ((RowA >> k) & 1) != 0;
        BOOLEAN  BitB = ((RowB >> k) & 1) != 0;
        Bytes[k] = Selected[BitB ? (BitA ? 1 : 0) : (BitA ? 2 : 3)];
      }

      for (UINT32 Bit = 0; Bit < 8; Bit++) {
        UINT32  Word = 0;
        for (UINT32 k = 0; k < 32; k++) {
          Word |= ((UINT32)(Bytes[k] >> Bit) & 1U) << k;
        }

        // A round yields 32 positions, and the same word goes into both halves, so the pattern
        // repeats within the 64-position row.
        WritePatternBufferBit (Data, Base, Bit, Word, Word, Row);
      }

      // Both values rotate left by one bit per round, so consecutive rows hold the same pattern
      // moved by one position. After 32 rounds the rows begin to repeat.
      RowA = (RowA << 1) | (RowA >> 31);
      RowB = (RowB << 1) | (RowB >> 31);
      Row++;
    }

    McWrite32 (Data, Base + MC_PATTERN_BUFFER_SELECT, 0);
  }
}

VOID
EFIAPI
LoadPatternSeeds (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Period,
  IN UINT8             Selected,
  IN BOOLEAN           Flag
  )
{
  BOOLEAN  Ddr4      = (Data->Outputs.DramType == DRAM_TYPE_DDR4);
  UINT32   Positions = Ddr4 ? 25 : 22;
  UINT32   Base      = MC_CHANNEL_STRIDE * Channel;

  McWrite32 (Data, Base + MC_SEED_CONTROL, 0x10);
  for (UINT32 i = 0; i < 8; i++) {
    UINT32  Word[2] = { 0, 0 };
    for (UINT32 j = 0; j < Positions; j++) {
      // Column positions map onto the seed word with two gaps.
      UINT32  Position;
      if (Ddr4) {
        // Positions 0-16 stay in place, 17-20 go to bits 24-27 and 21-24 to bits 40-43, the last
        // group falling into the second word. The other types use 0-15, 24-26 and 40-42.
        Position = (j < 17) ? j : ((j < 21) ? j + 7 : j + 0x13);
      } else {
        Position = (j < 16) ? j : ((j < 19) ? j + 8 : j + 0x15);
      }

      // A Period of 0 selects no position and keeps the modulo from dividing by 0. Selected
      // positions follow bit 0 of the entry number and the others bit 1, so the first four entries
      // run through the four combinations and the last four repeat them.
      BOOLEAN  IsSelected = (Period != 0) && ((j % Period) == Selected);
      UINT32   Value      = IsSelected ? (i & 1) : ((i >> 1) & 1);
      Word[Position / 32] |= Value << (Position % 32);
    }

    McWrite64 (Data, Base + MC_SEED_DATA, Word[0], Word[1]);
  }

  McWrite32 (Data, Base + MC_SEED_CONFIG, 0x30000220 | (Flag ? 0 : 2));
  McWrite32 (Data, Base + MC_SEED_POLYNOMIAL, 0x6010102);
  McWrite32 (Data, Base + MC_SEED_A, 0x96EA1);
  McWrite32 (Data, Base + MC_SEED_B, 0xCABEEF);
  McWrite32 (Data, Base + MC_SEED_C, 0x53DEAD);
}

/// An address-generator position {rank, bank, row, column} as the register holds it.
STATIC
VOID
WriteTestAddress (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN CONST UINT32      *Address
  )
{
  // Rank lands in bits 56-63 of the 64-bit word, bank in 48-55, row in 24-41 and column in 3-11.
  // The row crosses the middle: 0x12345 puts 0x45 in the top of Low and 0x123 in the bottom of
  // High. Column bits 0-2 are dropped, leaving multiples of 8.
  UINT32  RankBank = ((Address[0] & 0xFF) << 8) | (Address[1] & 0xFF);
  UINT32  Row      = Address[2] & 0x3FFFF;
  UINT32  Low      = ((Row & 0xFF) << 24) | (Address[3] & 0xFF8);
  UINT32  High     = (RankBank << 16) | ((Row >> 8) & 0x3FF);
  McWrite64 (Data, Offset, Low, High);
}

/// The increment code of one address field.
STATIC
UINT32
IncrementCode (
  IN UINT32  Field,
  IN UINT32  Size
  )
{
  // Field 2 is the row. A small size is stored as it is with a marker bit, so 3 becomes 0x23, and
  // a larger one as the exponent of the power of two that covers it, so 1024 becomes 10. The other
  // fields use the marker 0x80 and a higher threshold.
  if (Field == 2) {
    return (Size < 0x10) ? Size + 0x20 : HighestSetBit (Size - 1);
  }

  return (Size < 0x20) ? Size + 0x80 : HighestSetBit (Size - 1);
}

VOID
EFIAPI
LoadTestAddressRange (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN CONST UINT32      *Start,
  IN CONST UINT32      *End,
  IN CONST UINT8       *OrderA,
  IN CONST UINT32      *Sizes,
  IN CONST UINT16      *Steps,
  IN CONST UINT8       *OrderB,
  IN CONST UINT8       *OrderC,
  IN CONST UINT8       *OrderD,
  IN UINT8             Mode
  )
{
  if (Start != NULL) {
    WriteTestAddress (Data, MC_TEST_START + 8 * Channel, Start);
  }

  if (End != NULL) {
    WriteTestAddress (Data, MC_TEST_WRAP + 8 * Channel, End);
  }

  // Field order and carry flags.
  UINT32  OrderOffset = MC_TEST_ORDER + 4 * Channel;
  BOOLEAN AllOrders   = (OrderA != NULL) && (OrderB != NULL) && (OrderC != NULL) && (OrderD != NULL);
  // A missing table keeps its bits from the register, so the old value is read unless all four
  // tables are given. In that case bits outside the listed fields are written as 0.
  UINT32  Order       = AllOrders ? 0 : McRead32 (Data, OrderOffset);
  if (OrderA != NULL) {
    Order &= ~0xFFU;
    for (UINT32 e = 0; e < 4; e++) {
      // Entry 0 takes the highest pair of bits and entry 3 the lowest: the order 0, 1, 2, 3 gives
      // 0x1B.
      Order |= (OrderA[e] & 3U) << (6 - 2 * e);
    }
  }

  if (OrderB != NULL) {
    Order &= ~0x0F000000U;
    for (UINT32 e = 0; e < 4; e++) {
      Order |= (OrderB[e] & 1U) << (27 - e);
    }
  }

  if (OrderC != NULL) {
    Order &= ~0xF0000000U;
    for (UINT32 e = 0; e < 4; e++) {
      Order |= (OrderC[e] & 1U) << (31 - e);
    }
  }

  if (OrderD != NULL) {
    Order &= ~0x00F0E000U;
    for (UINT32 e = 0; e < 4; e++) {
      Order |= (OrderD[e] & 1U) << (23 - e);
    }

    // Mode is written only together with OrderD; without that table the old mode remains.
    Order |= (Mode & 7U) << 13;
  }

  McWrite32 (Data, OrderOffset, Order);

  // Increments (sizes) and increment rates (steps) of the four fields.
  UINT32  IncrementOffset = MC_TEST_INCREMENT + 8 * Channel;
  UINT32  Low = 0, High = 0;
  // Sizes and steps are interleaved in one 64-bit register, so leaving out either one requires the
  // present contents. The masks below then clear just the fields being replaced.
  if ((Sizes == NULL) || (Steps == NULL)) {
    UINT64  Current = McRead64 (Data, IncrementOffset);
    Low  = (UINT32)Current;
    High = (UINT32)(Current >> 32);
  }

  if (Sizes != NULL) {
    High &= ~(0x9F000000U | 0x0009F000U | 0x2FU);
    Low  &= ~0x0009F000U;
    High |= (IncrementCode (0, Sizes[0]) & 0x9F) << 24;
    High |= (IncrementCode (1, Sizes[1]) & 0x9F) << 12;
    High |= IncrementCode (2, Sizes[2]) & 0x2F;
    Low  |= (IncrementCode (3, Sizes[3]) & 0x9F) << 12;
  }

  if (Steps != NULL) {
    High &= ~(0x00700000U | 0x3C0U);
    Low  &= ~(0xFFF00000U | 0x7F8U);
    High |= (Steps[0] & 7U) << 20;
    High |= (Steps[1] & 0xFU) << 6;
    // Steps[2] has no mask of its own: the shift leaves its low 12 bits in bits 20-31 and drops
    // the rest.
    Low  |= (UINT32)Steps[2] << 20;
    Low  |= (Steps[3] & 0xFFU) << 3;
  }

  McWrite64 (Data, IncrementOffset, Low, High);
}

// ---------------------------------------------------------------------------
// Delays and handshakes.
// ---------------------------------------------------------------------------

VOID
EFIAPI
McDelay (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Ticks
  )
{
  // Short waits are made of register reads, one for every two ticks rounded up: 3 ticks take 2
  // reads and 24 take 12. A wait of 0 does nothing.
  if (Ticks < 0x78) {
    for (UINT32 i = 0; i < (Ticks + 1) / 2; i++) {
      (VOID)McRead32 (Data, MC_DELAY_REGISTER);
    }

    return;
  }

  // The counter runs at the HPET's rate; a counter that never moves (no
  // HPET decoded) ends the wait after a bounded number of reads.
  MEM_MMIO_READ32  Read    = MRC_CALLS (Data)->Platform.MmioRead32;
  UINT32           Counter = Data->Inputs.HpetBase + HPET_COUNTER;
  UINT32           Start   = Read (Counter);
  UINT32           Last    = Start;
  for (UINT32 Still = 0; Still < MC_DELAY_STUCK_READS; Still++) {
    UINT32  Now = Read (Counter);
    // The unsigned difference stays right when the 32-bit counter wraps: from 0xFFFFFFF0 to 0x10
    // is 0x20 ticks.
    if ((UINT32)(Now - Start) >= Ticks) {
      return;
    }

    if (Now != Last) {
      Last  = Now;
      // Any movement starts the count of idle reads again, so a slow counter is waited for and
      // only a stopped one ends the loop early.
      Still = 0;
    }
  }
}

UINT32
EFIAPI
WaitForBitsClear (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN UINT32            Mask
  )
{
  MEM_GET_TIME_MS  Now   = MRC_CALLS (Data)->Platform.GetTimeMs;
  UINT64           Start = Now (Data);
  for (;;) {
    if ((McRead32 (Data, Offset) & Mask) == 0) {
      return 0;
    }

    if (Now (Data) - Start >= MRC_HANDSHAKE_TIMEOUT_MS) {
      // The bits may have cleared between the read above and the time check, so they are read once
      // more before a timeout is reported. 0 means cleared and 1 means timed out.
      return (McRead32 (Data, Offset) & Mask) == 0 ? 0 : 1;
    }
  }
}

// Sets the go bit beside the register's other bits and waits for it to read back as 0. The
// settling delay runs even after a timeout, and the result tells the caller which case it was.
UINT32
EFIAPI
RequestRegisterUpdate (
  IN MEMORY_INIT_DATA  *Data
  )
{
  McWrite32 (Data, MC_REGISTER_UPDATE, McRead32 (Data, MC_REGISTER_UPDATE) | MC_REGISTER_UPDATE_GO);
  UINT32  Result = WaitForBitsClear (Data, MC_REGISTER_UPDATE, MC_REGISTER_UPDATE_GO);
  McDelay (Data, 0xF0);
  return Result;
}

// Does not look at a status bit: it allows a fixed 0x18 ticks, which McDelay makes from 12
// register reads. IssueCommand5060AndWait is the variant that polls and can report a timeout.
VOID
EFIAPI
IssueCommand5060AndDelay (
  IN MEMORY_INIT_DATA  *Data
  )
{
  McWrite32 (Data, MC_COMMAND, 0x10200);
  McDelay (Data, 0x18);
}

UINT32
EFIAPI
IssueCommand5060AndWait (
  IN MEMORY_INIT_DATA  *Data
  )
{
  McWrite32 (Data, MC_COMMAND, 0x200);
  return WaitForBitsClear (Data, MC_COMMAND_STATUS, BIT8);
}
