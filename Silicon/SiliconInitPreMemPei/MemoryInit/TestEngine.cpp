/** @file
  The controller's test engine: a per-channel sequencer of up to eight
  sub-sequences of writes and reads over a programmed address range with a
  programmed data pattern, reporting per channel whether the read data
  compared.  Set-up (SetupTest and its three standard wrappers), the rank
  list, runs with their pattern-rotation modes, the whole-rank sweep, and
  the small register accessors the training engines share: the byte-lane
  rank registers, the current clock, a configuration read, the DRAM
  supply request and the controller option register 0x4C40.
**/
#include "MemoryInit.h"

// Two layouts share this window. Registers below 0x4800 that repeat per channel are reached with
// this 0x400 stride, while the engine registers from 0x4800 on step by 4, 8 or 0x28 bytes per
// channel, so the stride has to be checked for each register.
#define MC_CHANNEL_STRIDE     0x400
#define MC_IO_CHANNEL_STRIDE  0x100
// Lane blocks lie 0x200 apart and the two channels interleave inside them at 0x100, so channel 1,
// byte 2 starts at 0x500.
#define MC_LANE_STRIDE        0x200
#define MC_IO_BROADCAST       0x3000
#define MC_IO_ALL             0x3600

// RunTest writes 1 here to start a run and 5 to start with a clear; KickTestEngine ends its short
// run by dropping bit 0 and setting bit 1.
#define MC_TEST_GO            0x4800
// The low bits hold one failure flag per channel and the bits from 16 up one done flag per
// channel; with both channels running, done reads as 0x30000.
#define MC_TEST_STATUS        0x4804
#define MC_TEST_SUBSEQUENCE   0x4808
#define MC_TEST_CONTROL       0x48A8
#define MC_TEST_STATE         0x48B8
#define MC_TEST_START         0x48D8
#define MC_TEST_WRAP          0x48E8
#define MC_TEST_INCREMENT     0x4910
#define MC_TEST_RANKS         0x4930
#define MC_TEST_TIMING_A      0x4958
#define MC_TEST_TIMING_B      0x4960
#define MC_TEST_LOOPS         0x49A0
#define MC_TEST_KICK          0x4D98
#define MC_DATA_CHECK         0x4100
#define MC_DATA_CHECK_2       0x4144
#define MC_CKE                0x4190
#define MC_SEED_MODE          0x4198
#define MC_DATA_PATTERN       0x4200
#define MC_ODT_OVERRIDE_A     0x4204
#define MC_ODT_OVERRIDE_B     0x4208
#define MC_ERROR_CONTROL      0x4330
#define MC_ERROR_COUNT        0x4334
#define MC_ERROR_MASK         0x4338
#define MC_TURNAROUND_RR      0x400C
#define MC_OPTION_4C40        0x4C40
#define MC_CLOCK_REQUEST      0x5E00
#define MC_CLOCK_CURRENT      0x5E04
#define MC_RATIO_MODE         0x3918

#define CPU_FAMILY_LOW_POWER_A  0x406E0
#define CPU_FAMILY_LOW_POWER_B  0x806E0

// The standard address ranges {rank, bank, row, column}.
STATIC CONST TEST_ADDRESS_PATTERN  mPatternA = {
  { 0, 0, 0, 0 }, { 0, 7, 0x7FF, 0x3FF }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 0x49, 0x35 }
};
// Differs from mPatternA only in its second group, which reaches bank 0xF and row 0x3FFF instead
// of 7 and 0x7FF; DDR4 has up to 16 banks.
STATIC CONST TEST_ADDRESS_PATTERN  mPatternB = {
  { 0, 0, 0, 0 }, { 0, 0xF, 0x3FFF, 0x3FF }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 0x49, 0x35 }
};
// Bank and row stay at zero, so the test walks the columns of a single row. SetupShortTest also
// falls back on it for types other than DDR4 and LPDDR3.
STATIC CONST TEST_ADDRESS_PATTERN  mPatternC = {
  { 0, 0, 0, 0 }, { 0, 0, 0, 0x3FF }, { 0, 0, 0, 0 }, { 0x20, 0, 0, 0 }, { 1, 0, 0, 1 }
};
STATIC CONST TEST_ADDRESS_PATTERN  mShortDdr4 = {
  { 0, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 1, 0, 0 }
};
STATIC CONST TEST_ADDRESS_PATTERN  mShortLpddr3 = {
  { 0, 4, 0, 0 }, { 0, 4, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }
};
STATIC CONST UINT8  mNoOrder[4] = { 0, 0, 0, 0 };

/// A pattern's rank, bank, row and column as the address loader takes them.
STATIC
VOID
WidenAddress (
  IN  CONST UINT16  *Fields,
  OUT UINT32        *Wide
  )
{
  // The fields are widened because the engine's row field is larger than 16 bits;
  // SetupRankSweepTest replaces the widened row with one that may not fit the pattern.
  for (UINT32 i = 0; i < 4; i++) {
    Wide[i] = Fields[i];
  }
}

STATIC
BOOLEAN
IsLowPowerFamily (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)((Data->Inputs.CpuFamily == CPU_FAMILY_LOW_POWER_A) || (Data->Inputs.CpuFamily == CPU_FAMILY_LOW_POWER_B));
}

/// The bit width of N - 1 (the exponent of a count of N).
STATIC
UINT32
CountExponent (
  IN UINT32  N
  )
{
  // The result rounds up to the next power of two: 0x80 gives 7, 0x81 gives 8. The zero test keeps
  // N - 1 from wrapping to 0xFFFFFFFF.
  return (N == 0) ? 0 : HighestSetBit (N - 1);
}

/// A burst count as the engine takes it: linear below 0x80, else its exponent.
STATIC
UINT32
CountCode (
  IN UINT32  N
  )
{
  // Bit 7 tells the two forms apart: 0x10 becomes 0x90 and is taken as it stands, 0x80 becomes 7
  // and 0x100 becomes 8. The code fits in eight bits, which the sub-sequence word relies on.
  return (N < 0x80) ? (N | 0x80) : CountExponent (N);
}

/// A data-pattern count: linear below 0x40, else its exponent.
STATIC
UINT16
PatternCountCode (
  IN UINT32  N
  )
{
  // Same scheme with bit 6 as the marker: 4 becomes 0x44, while 0x40 becomes 6.
  return (UINT16)((N < 0x40) ? (N | 0x40) : CountExponent (N));
}

/// Read-modify-write of the high dword of a 64-bit engine register.
STATIC
VOID
UpdateHigh (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN UINT32            Clear,
  IN UINT32            Set
  )
{
  // Clear and Set are positions within the high dword, so register bit 48 is bit 16 here. Set is
  // not masked by Clear, and a value wider than its field would spill into the neighbouring bits.
  McWrite32 (Data, Offset + 4, (McRead32 (Data, Offset + 4) & ~Clear) | Set);
}

// Programs every register a run depends on but starts nothing; RunTest does that. Pattern->Count
// is encoded in place, so the caller must supply a fresh count for each call: 4 turns into 0x44,
// and a second pass would take 0x44 as a large count and turn it into 7. The wrappers below build
// their pattern anew each time for this reason.
VOID
EFIAPI
SetupTest (
  IN     MEMORY_INIT_DATA            *Data,
  IN     UINT8                       ChannelMask,
  IN     UINT8                       Kind,
  IN     UINT32                      BurstCount,
  IN     UINT8                       LoopExponent,
  IN     CONST TEST_ADDRESS_PATTERN  *Address,
  IN     UINT8                       ErrorStop,
  IN OUT TEST_DATA_PATTERN           *Pattern,
  IN     BOOLEAN                     SeedFlag,
  IN     BOOLEAN                     Use4C40,
  IN     UINT32                      Wait
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               b        = CountExponent (BurstCount);
  // The loop count makes up what one pass lacks, so that loops times bursts is 2^LoopExponent.
  // With BurstCount 0x80 (b = 7) and LoopExponent 10, e is 4 and Loops is 8.
  INT32                e        = (INT32)LoopExponent - (INT32)b + 1;

  // An exponent smaller than the burst count's still gives one loop. Kinds 4 and 5 are held to one
  // loop whatever the exponent.
  if ((e < 1) || (Kind == 4) || (Kind == 5)) {
    e = 1;
  }

  UINT32  Loops = 1U << ((UINT32)(e - 1) & 31);
  UINT32  cN    = CountCode (BurstCount);
  UINT32  c2N   = CountCode (2 * BurstCount);
  Pattern->Count = PatternCountCode (Pattern->Count);

  UINT32  W = Wait;
  if (Use4C40) {
    // The floor comes from the live register, so ProgramControllerOption4C40 has to run before a
    // set-up with Use4C40. The mask drops the mode bits from bit 12 up: a register value of 0x2080
    // gives a floor of 0x90.
    UINT32  Floor = (McRead32 (Data, MC_OPTION_4C40) & 0xFFF) + 0x10;
    if (W < Floor) {
      W = Floor;
    }
  }

  // The wait has only bits 8-15 of the sub-sequence word; a larger value would run into the bits
  // above them.
  if (W > 0xFF) {
    W = 0xFF;
  }

  // For kinds 0, 3, 4 and 5, x is the index of the last sub-sequence word written below, for
  // example 7 for the eight words of kind 4. RunTest later overwrites x and y together to pick one
  // word. The two must be kept in step with the word lists.
  UINT32  x = 0, y = 0;
  switch (Kind) {
    case 0: x = 1; y = 0; break;
    case 2: x = 1; y = 1; break;
    case 4: x = 7; y = 0; break;
    case 5: x = 3; y = 0; break;
    default: break;
  }

// Count code in bits 0-7, wait in bits 8-15, operation from bit 22, and bit 27 set throughout.
// Count code 7, no wait and operation 1 give 0x8400007.
#define SUBSEQUENCE(c, k)  ((c) | (W << 8) | ((UINT32)(k) << 22) | 0x8000000)

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
    if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (Outputs, Channel)) {
      // A channel left out gets its control word zeroed, so that settings from an earlier test
      // cannot bring it into this one.
      McWrite32 (Data, Control, 0);
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    McWrite32 (Data, Base + MC_SEED_MODE, SeedFlag ? 1 : 0);
    if (SeedFlag) {
      LoadPatternSeeds (Data, Channel, 7, 8, FALSE);
    }

    McWrite32 (Data, MC_TEST_LOOPS + 4 * Channel, Loops);
    // The 0x1800 sets bits 11 and 12. Bit 11 is the one SelectTestRanks clears for a channel
    // without ranks, so this plain store enables the channel again; ranks must be selected after
    // the set-up, not before.
    McWrite64 (Data, Control, (x << 28) | (y << 24) | 0x1800 | ((Outputs->TestOption != 0) ? BIT7 : 0) | ((Kind == 6) ? BIT5 : 0), 2);
    McWrite8 (Data, MC_TEST_STATE + 4 * Channel, 4);

    UINT32  Words[8];
    UINT32  Count = 0;
    if (Kind == 3) {
      Words[Count++] = SUBSEQUENCE (c2N, 3);
    } else if (Kind == 4) {
      // The first and last words use the plain burst count and the six between them twice that
      // count. RunTest's modes 8 to 10 depend on this order when they choose v for each iteration.
      Words[Count++] = SUBSEQUENCE (cN, 1);
      for (UINT32 i = 0; i < 6; i++) {
        Words[Count++] = SUBSEQUENCE (c2N, 2);
      }

      Words[Count++] = SUBSEQUENCE (cN, 0);
    } else if (Kind == 5) {
      // Here the plain and doubled counts alternate, which is why mode 11 in RunTest treats
      // iterations 0 and 2 differently from 1 and 3.
      Words[Count++] = SUBSEQUENCE (cN, 1);
      Words[Count++] = SUBSEQUENCE (c2N, 2);
      Words[Count++] = SUBSEQUENCE (cN, 0);
      Words[Count++] = SUBSEQUENCE (c2N, 3);
    } else {
      Words[Count++] = SUBSEQUENCE (cN, 1);
      Words[Count++] = SUBSEQUENCE (cN, 0);
    }

    for (UINT32 i = 0; i < Count; i++) {
      McWrite32 (Data, MC_TEST_SUBSEQUENCE + 0x28 * Channel + 4 * i, Words[i]);
    }

    UINT32  Start[4], Wrap[4];
    WidenAddress (Address->Start, Start);
    WidenAddress (Address->Wrap, Wrap);
    LoadTestAddressRange (Data, Channel, Start, Wrap, Address->Order, Address->Increment, Address->IncrementRate,
                          mNoOrder, mNoOrder, mNoOrder, 0);
    McWrite32 (Data, Base + MC_DATA_PATTERN, ((Pattern->FieldB & 0x3F) << 16) | ((Pattern->FieldA & 0x3F) << 8) |
                                             (Pattern->Count & 0x7F));

    // Bit 1 is left out for pattern kinds 2 and 4 only.
    UINT32  Check = 0x8690 | (((Pattern->Kind == 2) || (Pattern->Kind == 4)) ? 0 : 2);
    if ((Kind == 4) || (Kind == 5)) {
      // The value in bits 24-26 is one more than the burst exponent, held at 7 to fit three bits:
      // 8 bursts give 4, and 0x80 bursts give 7 rather than 8.
      Check |= BIT16 | (((b + 1 > 7) ? 7 : b + 1) << 24);
    }

    McWrite32 (Data, Base + MC_DATA_CHECK, Check);
    McWrite32 (Data, Base + MC_DATA_CHECK_2, 0);
    // RunTest reads the stop mode back from bits 12-13 to decide whether a failure ends its
    // iterations, so this register also carries state between the two.
    McWrite32 (Data, Base + MC_ERROR_CONTROL, ((UINT32)(ErrorStop & 3) << 12) | 0xFFFF0001);
    McWrite64 (Data, Base + MC_ERROR_MASK, 0, 0);
    McWrite8 (Data, Base + MC_ERROR_COUNT, 0);

    if (Outputs->TestOption != 0) {
      // Converts 200 ns and 40 ns into unit intervals. At 1000 ps they are 200 and 40, and the
      // word becomes 0xC8282802. An interval of zero takes 0xFF instead of dividing by zero.
      UINT32  Ui    = Outputs->UnitIntervalPs;
      UINT32  Long  = (Ui == 0) ? 0xFF : 200000 / Ui;
      UINT32  Short = (Ui == 0) ? 0xFF : (40000 / Ui) & 0xFF;
      McWrite8 (Data, MC_TEST_TIMING_A + 4 * Channel, 0xFC);
      McWrite32 (Data, MC_TEST_TIMING_B + 4 * Channel, (Long << 24) | (Short << 16) | (Short << 8) | 2);
    }
  }

#undef SUBSEQUENCE

  IssueZqCalibration (Data, ChannelMask, 2);
}

VOID
EFIAPI
SetupReadWriteTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             LoopExponent,
  IN UINT8             ErrorStop,
  IN BOOLEAN           SeedFlag,
  IN BOOLEAN           Use4C40
  )
{
  TEST_DATA_PATTERN  Pattern = { 4, 0, 9, 2 };

  SetupTest (Data, ChannelMask, 0, 0x80, LoopExponent, (Data->Outputs.DramType == DRAM_TYPE_DDR4) ? &mPatternB : &mPatternA,
             ErrorStop, &Pattern, SeedFlag, Use4C40, 0);
  Data->Outputs.TestMode         = 2;
  // The stored exponent is four below the one asked for and at least 1: 10 gives 6, 6 gives 2, and
  // 5 or less gives 1.
  Data->Outputs.TestLoopExponent = (LoopExponent > 5) ? (UINT8)(LoopExponent - 4) : 1;
}

VOID
EFIAPI
SetupBasicTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             LoopExponent,
  IN UINT8             ErrorStop,
  IN BOOLEAN           SeedFlag,
  IN BOOLEAN           Use4C40,
  IN UINT8             K
  )
{
  TEST_DATA_PATTERN  Pattern = { 4, 0, (UINT32)(K - 1), 0 };

  SetupTest (Data, ChannelMask, 0, 0x80, LoopExponent, &mPatternC, ErrorStop, &Pattern, SeedFlag, Use4C40, 0);
  Data->Outputs.TestMode         = 0;
  // Same idea as in SetupReadWriteTest but seven below: 10 gives 3, 9 gives 2, and 8 or less gives
  // 1.
  Data->Outputs.TestLoopExponent = (LoopExponent > 8) ? (UINT8)(LoopExponent - 7) : 1;
}

VOID
EFIAPI
SetupShortTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             LoopExponent,
  IN UINT8             ErrorStop,
  IN BOOLEAN           SeedFlag,
  IN BOOLEAN           Use4C40
  )
{
  TEST_DATA_PATTERN            Pattern = { 1, 0, 3, 0 };
  CONST TEST_ADDRESS_PATTERN  *Address = &mPatternC;

  if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
    Address = &mShortDdr4;
  } else if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
    Address = &mShortLpddr3;
  }

  // Kind 2 sets both control-word indexes to 1, although two sub-sequence words are written. The
  // loop exponent recorded afterwards is 1 whatever LoopExponent was.
  SetupTest (Data, ChannelMask, 2, 0x80, LoopExponent, Address, ErrorStop, &Pattern, SeedFlag, Use4C40, 0);
  Data->Outputs.TestMode         = 0;
  Data->Outputs.TestLoopExponent = 1;
}

/// Mode 8-11 and 15 rewrites of the increment register (bits as in the register's 64-bit layout).
STATIC
VOID
SetIncrements (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Mode,
  IN UINT32            v
  )
{
  UINT32  Offset = MC_TEST_INCREMENT + 8 * Channel;
  UINT32  Low    = McRead32 (Data, Offset);
  UINT32  High   = McRead32 (Data, Offset + 4);

  // RunTest passes v as 0 or 1. The low half takes v at bit 12 and a fixed 1 at bit 20; the high
  // half takes 7 or 8 in its low four bits.
  Low  = (Low & ~(0x1FU << 12) & ~BIT19 & ~(0xFFFU << 20)) | (v << 12) | BIT19 | (1U << 20);
  High = (High & ~0xFU & ~BIT5) | ((v + 7) & 0xF);
  High &= ~((0x1FU << 24) | BIT31);
  // Modes 8 and 11 put v itself at bit 56 and set bit 63; modes 9 and 10 put 5 or 6 there and
  // leave bit 63 clear.
  if ((Mode == 8) || (Mode == 11)) {
    High |= (v << 24) | BIT31;
  } else {
    High |= ((v + 5) & 0x1F) << 24;
  }

  McWrite64 (Data, Offset, Low, High);
}

/// The bank field (bits 48-51) of the start and wrap registers.
STATIC
VOID
SetBankRange (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT32            Start,
  IN UINT32            Wrap
  )
{
  UpdateHigh (Data, MC_TEST_START + 8 * Channel, 0xFU << 16, (Start & 0xF) << 16);
  UpdateHigh (Data, MC_TEST_WRAP + 8 * Channel, 0xFU << 16, (Wrap & 0xF) << 16);
}

/// The read-to-read turnaround fields Fields (bits 0-5, 8-13, 16-21) moved by Step from the cached image.
STATIC
VOID
MoveTurnaround (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT32            Fields,
  IN UINT32            Step
  )
{
  // Each step starts from the cached image and not from the register, so steps do not add up over
  // the iterations. The image is left unchanged, which lets RunTest restore the register from it.
  UINT32  Cached = MRC_STATUS (Data)->Channel[Channel].Images[IMAGE_400C];
  UINT32  Value  = Cached;

  // Fields is a count: mode 14 moves the lowest two fields, mode 15 all three. Each sum is cut to
  // six bits, so 0x3F moved by 1 becomes 0 and does not carry into the next field.
  for (UINT32 f = 0; f < Fields; f++) {
    UINT32  Shift = 8 * f;
    Value = (Value & ~(0x3FU << Shift)) | ((((Cached >> Shift) + Step) & 0x3F) << Shift);
  }

  McWrite32 (Data, MC_CHANNEL_STRIDE * Channel + MC_TURNAROUND_RR, Value);
}

// Runs the test SetupTest left in the engine and returns one bit per failing channel, zero if all
// passed. LoopTable is read in mode 1 only and then needs four entries. Apart from the
// turnarounds, what a mode rewrites (pattern, increments, bank range, selected sub-sequence) stays
// changed, so a different test needs a new set-up.
UINT8
EFIAPI
RunTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             Mode,
  IN CONST UINT8       *LoopTable,
  IN BOOLEAN           Clear,
  IN UINT16            ResetMode
  )
{
  STATIC CONST UINT8  Mode1Patterns[4][3] = { { 0x19, 0, 9 }, { 0x19, 0, 9 }, { 0x13, 10, 0x3F }, { 0x0A, 10, 0x3F } };
  STATIC CONST UINT8  Mode11Start[4] = { 0, 4, 1, 5 };
  STATIC CONST UINT8  Mode11Wrap[4]  = { 3, 11, 4, 12 };

  UINT32  Iterations;
  switch (Mode) {
    // Modes 8 to 10 take eight iterations, one for each word of a kind 4 set-up, and mode 11 takes
    // four, matching kind 5.
    case 1: case 11: Iterations = 4; break;
    case 2:          Iterations = 7; break;
    case 8: case 9: case 10: case 15: Iterations = 8; break;
    case 14:         Iterations = 2; break;
    default:         Iterations = 1; break;
  }

  MEM_GET_TIME_MS  Now     = MRC_CALLS (Data)->Platform.GetTimeMs;
  UINT32           Status  = 0;
  UINT8            Mask    = (UINT8)(ChannelMask & 3);
  UINT8            Result  = 0;
  BOOLEAN          Ddr4    = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
  BOOLEAN          Ended   = FALSE;

  for (UINT32 i = 0; (i < Iterations) && !Ended; i++) {
    BOOLEAN  Stop = FALSE;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) == 0) {
        continue;
      }

      UINT32  Base = MC_CHANNEL_STRIDE * Channel;
      // v is 0 on the iterations whose sub-sequence word has the plain burst count and 1 where the
      // count is doubled: words 0 and 7 of kind 4, or words 0 and 2 of kind 5, give 0.
      UINT32  v    = ((Mode == 11) ? ((i == 0) || (i == 2)) : ((i == 0) || (i == 7))) ? 0 : 1;
      switch (Mode) {
        case 1:
          // The first row, { 0x19, 0, 9 }, gives 0x90059, and the third gives 0x3F0A53. LoopTable
          // holds exponents, so an entry of 3 means eight loops.
          McWrite32 (Data, Base + MC_DATA_PATTERN, ((UINT32)(Mode1Patterns[i][2] & 0x3F) << 16) |
                                                   ((UINT32)(Mode1Patterns[i][1] & 0x3F) << 8) |
                                                   (PatternCountCode (Mode1Patterns[i][0]) & 0x7F));
          McWrite32 (Data, MC_TEST_LOOPS + 4 * Channel, 1U << (LoopTable[i] & 31));
          break;
        case 2:
          LoadPatternSeeds (Data, Channel, 7, (UINT8)i, FALSE);
          break;
        case 8: case 9: case 10: case 11:
          // This byte is bits 24-31 of the control word, where SetupTest put y and x. Writing 0x11
          // * i makes both equal to i, so iteration 3 writes 0x33 and selects word 3 alone.
          McWrite8 (Data, MC_TEST_CONTROL + 3 + 8 * Channel, (UINT8)(0x11 * i));
          SetIncrements (Data, Channel, Mode, v);
          if (Mode == 10) {
            // The bank span follows the burst count: banks 1 to 4, four of them, for the plain
            // count and 5 to 12, eight of them, for the doubled one. The mode 11 tables keep the
            // same four and eight.
            SetBankRange (Data, Channel, (v == 0) ? 1 : 5, (v == 0) ? 4 : 0xC);
          } else if ((Mode == 11) && Ddr4) {
            SetBankRange (Data, Channel, Mode11Start[i], Mode11Wrap[i]);
          }
          break;
        case 6: case 7:
          SetBankRange (Data, Channel, 5, 0xC);
          break;
        case 14:
          MoveTurnaround (Data, Channel, 2, i);
          break;
        case 15:
          // The eight iterations cover offsets 0 to 3 twice, first with the increment field at
          // bits 56-60 set to 0x1F and then with it at zero.
          MoveTurnaround (Data, Channel, 3, i % 4);
          UpdateHigh (Data, MC_TEST_INCREMENT + 8 * Channel, (0x1FU << 24) | BIT31, ((i <= 3) ? (0x1FU << 24) : 0) | BIT31);
          break;
        default:
          break;
      }

      UINT32  ErrorStop = (McRead32 (Data, Base + MC_ERROR_CONTROL) >> 12) & 3;
      // Each channel overwrites Stop, so the last one in the mask decides. SetupTest gives the
      // same stop mode to every channel it sets up, which keeps them in agreement.
      Stop = (BOOLEAN)((ErrorStop == 1) || (ErrorStop == 3));
    }

    // An I/O that did not come out of reset tests nothing: every channel
    // of the run fails (the step that ran it ends with the time-out).
    UINT32  Reset = (ResetMode != 0) ? ResetDdrIoParked (Data, ResetMode) : ResetDdrIo (Data);
    if (Reset != MRC_SUCCESS) {
      // Leaves the loop rather than the function, so that the turnarounds of modes 14 and 15 are
      // still put back below.
      Status = Mask;
      break;
    }

    // Only the first iteration may ask for a clear. The result is taken from the last status read,
    // so failures of earlier iterations must not be wiped on the way.
    McWrite32 (Data, MC_TEST_GO, ((i == 0) && Clear) ? 5 : 1);

    // The engine reports every channel done; one that never does counts
    // as failing once the handshake time has passed.
    UINT64  Start = Now (Data);
    for (;;) {
      Status = McRead32 (Data, MC_TEST_STATUS);
      // Waits for the done flags of all channels in the mask, not just one. An empty mask is
      // satisfied by the first read and the run returns zero.
      if (((Status >> 16) & Mask) == Mask) {
        break;
      }

      if (Now (Data) - Start > MRC_HANDSHAKE_TIMEOUT_MS) {
        Status = Mask;
        Ended  = TRUE;
        break;
      }
    }

    if (((Status & Mask) != 0) && Stop) {
      Ended = TRUE;
    }
  }

  Result = (UINT8)(Status & Mask);

  // The turnarounds modes 14 and 15 moved go back to their trained
  // values however the run ended (an error stop or a time-out included).
  if ((Mode == 14) || (Mode == 15)) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Mask & (1U << Channel)) != 0) {
        McWrite32 (Data, MC_CHANNEL_STRIDE * Channel + MC_TURNAROUND_RR, MRC_STATUS (Data)->Channel[Channel].Images[IMAGE_400C]);
      }
    }
  }

  return Result;
}

// Narrows the engine to the ranks that are both asked for and present, and returns the channel's
// bit, or 0 if no rank is left, so results can be combined into a channel mask. Call it after
// SetupTest, which rewrites the control word and would set bit 11 again for a channel excluded
// here.
UINT32
EFIAPI
SelectTestRanks (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             OverrideMode
  )
{
  if (Channel >= MAX_CHANNEL) {
    return 0;
  }

  UINT32  Base    = MC_CHANNEL_STRIDE * Channel;
  UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
  UINT32  Ranks   = RankMask & Data->Outputs.Controller.Channel[Channel].RankMask & 0xF;

  if (Ranks == 0) {
    McWrite32 (Data, MC_TEST_RANKS + 4 * Channel, 0);
    // With bit 11 clear the channel stays out of the following run, which matches the zero
    // returned to the caller.
    McWrite32 (Data, Control, McRead32 (Data, Control) & ~BIT11);
    return 0;
  }

  UINT32  List  = 0;
  UINT32  Count = 0;
  for (UINT32 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Ranks & (1U << Rank)) != 0) {
      // Packs the chosen rank numbers into successive four-bit slots, lowest rank first. Ranks 0
      // and 2 give a list of 0x20 and a count of 2.
      List |= Rank << (4 * Count++);
    }
  }

  McWrite32 (Data, MC_TEST_RANKS + 4 * Channel, List);
  // The wrap's rank field counts positions in the list, not rank numbers: ranks 0 and 2 wrap at 1.
  UpdateHigh (Data, MC_TEST_WRAP + 8 * Channel, 7U << 24, ((Count - 1) & 7) << 24);
  McWrite32 (Data, Control, McRead32 (Data, Control) | BIT11);

  // OverrideMode is three two-bit selectors, one per register, with 3 treated as 2. For rank 0
  // alone, NotRanks is 0xE, and mode 0x15 writes 0x8000000E to both ODT registers and 0xE000E to
  // the CKE register. Mode 0 leaves all three as they were, including any earlier override.
  if (OverrideMode != 0) {
    UINT32  NotRanks = ~Ranks & 0xF;
    UINT32  Odt[3]   = { 0x8000000F, 0x80000000 | NotRanks, 0x80000000 };
    UINT32  Cke[3]   = { 0xF0000, (NotRanks << 16) | NotRanks, 0xF000F };
    UINT32  a = OverrideMode & 3, bb = (OverrideMode >> 2) & 3, c = (OverrideMode >> 4) & 3;
    McWrite32 (Data, Base + MC_ODT_OVERRIDE_A, Odt[(a > 2) ? 2 : a]);
    McWrite32 (Data, Base + MC_ODT_OVERRIDE_B, Odt[(bb > 2) ? 2 : bb]);
    McWrite32 (Data, Base + MC_CKE, Cke[(c > 2) ? 2 : c]);
  }

  return 1U << Channel;
}

// Prepares a sweep over one whole rank. The first call loads what all ranks share, and every call
// then sizes the range from the DIMM. The caller keeps the same Pattern and FirstTime across the
// ranks, and must set FirstTime again if another set-up has used the engine in between.
VOID
EFIAPI
SetupRankSweepTest (
  IN     MEMORY_INIT_DATA      *Data,
  IN OUT TEST_ADDRESS_PATTERN  *Pattern,
  IN     UINT8                 Rank,
  IN     UINT32                CountOverride,
  IN OUT BOOLEAN               *FirstTime
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;

  if (*FirstTime) {
    Pattern->IncrementRate[3] = 0x20;
    Pattern->IncrementRate[2] = 0x400;
    Pattern->Wrap[3]          = 0x18;
    Pattern->Increment[2]     = 3;
    Pattern->Start[1]         = 1;
    Pattern->Wrap[1]          = 1;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (!IsChannelPresent (Outputs, Channel)) {
        continue;
      }

      UINT32  Base    = MC_CHANNEL_STRIDE * Channel;
      UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
      UINT32  Start[4];
      WidenAddress (Pattern->Start, Start);
      LoadTestAddressRange (Data, Channel, Start, NULL, Pattern->Order, Pattern->Increment, Pattern->IncrementRate,
                            mNoOrder, mNoOrder, mNoOrder, 0);
      // Keeps bit 11 as it stands, so a channel excluded by SelectTestRanks stays excluded. The 1
      // at bit 28 goes with the two sub-sequence words written below.
      McWrite64 (Data, Control, (McRead32 (Data, Control) & BIT11) | 0x10001000, 2);
      McWrite32 (Data, MC_TEST_LOOPS + 4 * Channel, 1);
      McWrite32 (Data, Base + MC_DATA_PATTERN, 0x40);
      McWrite32 (Data, Base + MC_DATA_CHECK, 0x8392);
    }

    *FirstTime = FALSE;
  }

  // Checked after the first-time work, so the shared registers are loaded even when the first rank
  // asked for is absent.
  if ((Rank >= MAX_RANK) || ((Outputs->RankMask & (1U << Rank)) == 0)) {
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    // Two ranks belong to each DIMM slot, so rank 3 is found in Dimm[1].
    CONST DIMM_OUTPUT  *Dimm    = &Outputs->Controller.Channel[Channel].Dimm[Rank / 2];
    UINT32             Rate     = Pattern->IncrementRate[3];
    // One column step covers 8 * Rate columns. With 1024 columns and the rate of 0x20 that is 256,
    // giving four steps per row, a last column of 768 and a row increment field of 3.
    UINT32             PerRow   = (Rate == 0) ? 0 : Dimm->ColumnCount / (8 * Rate);
    Pattern->Wrap[2]      = (UINT16)(Dimm->RowCount - 1);
    Pattern->Wrap[3]      = (UINT16)(Dimm->ColumnCount - 8 * Rate);
    Pattern->Increment[2] = (PerRow == 0) ? 0 : PerRow - 1;
    // The row field holds 18 bits: a rank of 131072 rows wraps at its
    // last row, which the pattern's 16-bit field cannot carry.
    UINT32  Wrap[4];
    WidenAddress (Pattern->Wrap, Wrap);
    Wrap[2] = Dimm->RowCount - 1;
    LoadTestAddressRange (Data, Channel, NULL, Wrap, NULL, Pattern->Increment, NULL, NULL, NULL, NULL, 0);

    // 65536 rows at four steps per row give 64 * 4 = 256, so c is 8. A non-zero CountOverride
    // replaces the computed count.
    UINT32  Count = (CountOverride != 0) ? CountOverride : (Dimm->RowCount >> 10) * PerRow;
    UINT32  c     = CountExponent (Count);
    // The words follow the order SetupTest uses for its two-word kinds, operation 1 and then 0,
    // with no wait; bit 27 is set only in the second.
    McWrite32 (Data, MC_TEST_SUBSEQUENCE + 0x28 * Channel, c | 0x400000);
    McWrite32 (Data, MC_TEST_SUBSEQUENCE + 0x28 * Channel + 4, c | 0x8000000);
  }
}

// Starts the engine and stops it again at once, without waiting for done or reading a result. Bit
// 11 ends up clear on both channels, in the mask or not, so a later run needs SetupTest or
// SelectTestRanks to set it again.
VOID
EFIAPI
KickTestEngine (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
    UINT32  Value   = McRead32 (Data, Control);
    Value = ((ChannelMask & (1U << Channel)) != 0) ? ((Value | BIT11 | BIT12) & ~BIT13) : (Value & ~BIT11);
    McWrite32 (Data, Control, Value);
  }

  McWrite32 (Data, MC_TEST_KICK, 2);
  McWrite32 (Data, MC_TEST_GO, 1);
  // Go is read back while the kick register still holds 2; the value is then reused to clear the
  // start bit and set bit 1 in a single write.
  UINT32  Go = McRead32 (Data, MC_TEST_GO);
  McWrite32 (Data, MC_TEST_KICK, 0);
  McWrite32 (Data, MC_TEST_GO, (Go & ~1U) | 2);
  (VOID)McRead32 (Data, MC_TEST_GO);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) != 0) {
      UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
      McWrite32 (Data, Control, McRead32 (Data, Control) & ~BIT11);
    }
  }
}

// ---------------------------------------------------------------------------
// Byte-lane rank registers.
// ---------------------------------------------------------------------------

STATIC
UINT32
LaneBlock (
  IN UINT8  Channel,
  IN UINT8  Byte
  )
{
  return MC_IO_CHANNEL_STRIDE * Channel + MC_LANE_STRIDE * Byte;
}

// Rebuilds the whole register from the cached training values with the field named by Selector
// replaced by Value. The cache is not updated, so a value meant to last must also be stored there,
// or the next call for this lane and rank writes the old one back. A selector above 5 just
// restores the cached values.
VOID
EFIAPI
WriteRankReadRegister (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT8             Selector,
  IN UINT16            Value
  )
{
  if ((Channel >= MAX_CHANNEL) || (Rank >= MAX_RANK) || (Byte >= MAX_LANE)) {
    return;
  }

  CONST CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT32  F0 = T->RecvEnableDelay[Rank][Byte] & 0x1FF;
  UINT32  F1 = T->ReadStrobeDelay[Rank][Byte][0] & 0x3F;
  UINT32  F2 = T->ReadRankValue[Rank][Byte] & 0x1F;
  UINT32  F3 = T->ReadStrobeDelay[Rank][Byte][1] & 0x3F;
  // This code is kept per byte and not per rank, so all ranks of a lane share it.
  UINT32  F4 = T->ReadReferenceCode[Byte] & 0x3F;

  switch (Selector) {
    case 0: F0 = Value & 0x1FF; break;
    case 1: F1 = Value & 0x3F; break;
    case 2: F2 = Value & 0x1F; break;
    case 3: F3 = Value & 0x3F; break;
    case 4: F4 = Value & 0x3F; break;
    case 5: F1 = F3 = Value & 0x3F; break;
    default: break;
  }

  // The five fields fill all 32 bits: 0-8, 9-14, 15-19, 20-25 and 26-31. F0 of 0x40 with F1 and F3
  // of 0x20 and the rest zero gives 0x2004040.
  McWrite32 (Data, LaneBlock (Channel, Byte) + 4 * Rank, F0 | (F1 << 9) | (F2 << 15) | (F3 << 20) | (F4 << 26));
}

// The write-side counterpart of WriteRankReadRegister, 0x20 further into the lane block, with the
// same rule that the cached training values are left unchanged.
VOID
EFIAPI
WriteRankWriteRegister (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT8             Selector,
  IN UINT32            Value
  )
{
  if ((Channel >= MAX_CHANNEL) || (Rank >= MAX_RANK) || (Byte >= MAX_LANE)) {
    return;
  }

  UINT32  Offset = LaneBlock (Channel, Byte) + 0x20 + 4 * Rank;
  // Selector 3 writes Value as the complete register, bypassing the cached fields and their masks.
  if (Selector == 3) {
    McWrite32 (Data, Offset, Value);
    return;
  }

  CONST CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT32  F0 = T->WriteDataDelay[Rank][Byte] & 0x1FF;
  UINT32  F1 = T->WriteStrobeDelay[Rank][Byte] & 0x1FF;
  UINT32  F2 = T->WriteRankValue[Rank][Byte] & 0x3F;

  switch (Selector) {
    case 0: F0 = Value & 0x1FF; break;
    case 1: F1 = Value & 0x1FF; break;
    case 2: F2 = Value & 0x3F; break;
    default: break;
  }

  McWrite32 (Data, Offset, F0 | (F1 << 9) | (F2 << 20));
}

VOID
EFIAPI
WriteLaneReadVrefBits (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT32            Value
  )
{
  // A channel number out of range is a request for both channels through the 0x3600 block.
  // Otherwise the write goes to all lanes of one channel: channel 1, rank 2 lands at 0x3158.
  UINT32  Block = (Channel >= MAX_CHANNEL) ? MC_IO_ALL : (MC_IO_BROADCAST + MC_IO_CHANNEL_STRIDE * Channel);

  for (UINT32 r = 0; r < MAX_RANK; r++) {
    // Rank 0xFF writes all ranks; any other number without a match writes nothing.
    if ((Rank == 0xFF) || (Rank == r)) {
      McWrite32 (Data, Block + 0x50 + 4 * r, Value);
    }
  }
}

VOID
EFIAPI
WriteLaneRegister50 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT32            Value
  )
{
  // Reaches a single lane at the offset WriteLaneReadVrefBits writes by broadcast. Rank is reduced
  // to 0-3, but Channel and Byte are not checked, so the caller must keep them in range.
  McWrite32 (Data, LaneBlock (Channel, Byte) + 0x50 + 4 * (Rank & 3), Value);
}

UINT32
EFIAPI
LaneRegisterAddress (
  IN UINT8   Channel,
  IN UINT8   Byte,
  IN UINT32  Offset
  )
{
  // The channel is tested first, so a channel of 2 or more ignores Byte. For channel 1 and offset
  // 0x50, byte 2 gives 0x550, and byte 9 or above gives the broadcast address 0x3150.
  if (Channel >= 2) {
    return MC_IO_ALL + Offset;
  }

  if (Byte >= 9) {
    return MC_IO_BROADCAST + MC_IO_CHANNEL_STRIDE * Channel + Offset;
  }

  return LaneBlock (Channel, Byte) + Offset;
}

VOID
EFIAPI
GetDelayRange (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             RankMask,
  OUT UINT16            *Minimum,
  OUT UINT16            *Maximum
  )
{
  // The limits start crossed. If no rank or lane qualifies they come back as 0x1FF and 0, a
  // minimum above the maximum, by which a caller can recognise an empty result.
  UINT16  Low = 0x1FF, High = 0;
  UINT32  Lanes = (Data->Outputs.LaneCount > MAX_LANE) ? MAX_LANE : Data->Outputs.LaneCount;

  if (Channel < MAX_CHANNEL) {
    CONST CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      for (UINT32 Byte = 0; Byte < Lanes; Byte++) {
        // Write strobe, write data and receive enable delays are pooled into one range, so that a
        // caller shifting all three together can see the room left at both ends.
        UINT16  Delays[3] = { T->WriteStrobeDelay[Rank][Byte], T->WriteDataDelay[Rank][Byte], T->RecvEnableDelay[Rank][Byte] };
        for (UINT32 i = 0; i < 3; i++) {
          UINT16  d = Delays[i] & 0x1FF;
          Low  = (d < Low) ? d : Low;
          High = (d > High) ? d : High;
        }
      }
    }
  }

  *Minimum = Low;
  *Maximum = High;
}

// ---------------------------------------------------------------------------
// Clock, configuration, supply and the option register.
// ---------------------------------------------------------------------------

VOID
EFIAPI
GetCurrentFrequency (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT32            *Tck,
  OUT UINT8             *Ratio,
  OUT UINT32            *RefClock,
  OUT UINT8             *Flag
  )
{
  UINT32  Request = McRead32 (Data, MC_CLOCK_REQUEST);
  UINT32  Current = McRead32 (Data, MC_CLOCK_CURRENT);
  UINT8   R       = (UINT8)(Current & 0xF);

  // Bit 5 serves as a fifth ratio bit, but only when UnlimitedRate is set: a current value of 0x27
  // gives 0x17 with it and 7 without.
  if ((Data->Outputs.UnlimitedRate != 0) && ((Current & BIT5) != 0)) {
    R |= 0x10;
  }

  *RefClock = (Request >> 4) & 1;
  *Ratio    = R;
  *Flag     = (UINT8)((Current >> 8) & 1);
  *Tck      = RatioToClockPeriod (Data, R, *RefClock, Data->Inputs.Config.RefClockHz);
}

VOID
EFIAPI
GetRatioOffsetAndMode (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT8             *Offset,
  OUT UINT8             *Mode
  )
{
  INT32  Base  = (Data->Outputs.RefClockSelector != 0) ? 6 : 4;
  // Signed, so that a ratio below the base goes negative and is clamped to 0 instead of wrapping.
  // With base 6, ratio 8 gives 2, ratio 3 gives 0 and ratio 12 gives 4.
  INT32  Value = (INT32)Data->Outputs.ClockRatio - Base;

  *Mode   = (UINT8)(McRead32 (Data, MC_RATIO_MODE) & 3);
  *Offset = (UINT8)((Value < 0) ? 0 : ((Value > 4) ? 4 : Value));
}

UINT32
EFIAPI
PciConfigRead32 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Bus,
  IN UINT8             Device,
  IN UINT8             Function,
  IN UINT32            Register
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Platform = &MRC_CALLS (Data)->Platform;

  // The address must be written before the data port is read, and the two accesses belong
  // together: another use of the port pair in between would redirect the read.
  Platform->IoWrite32 (Data->Inputs.Config.ConfigAddressPort, Platform->GetPciCf8Address (Bus, Device, Function, Register));
  return Platform->IoRead32 (Data->Inputs.Config.ConfigDataPort);
}

// Returns TRUE only if the supply differed from the requested level. The settle time is added to
// *Delay in either case, so the caller must initialise it and can add up several requests.
BOOLEAN
EFIAPI
RequestDramVoltage (
  IN     MEMORY_INIT_DATA  *Data,
  IN     UINT32            Millivolts,
  IN OUT UINT32            *Delay
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Platform = &MRC_CALLS (Data)->Platform;
  UINT32                     Default   = (Data->Outputs.DramType == DRAM_TYPE_DDR3) ? 1350 : 1200;
  // The default handed over is the nominal supply, 1350 mV for DDR3 and 1200 mV for the other
  // types; the answer is what Millivolts is compared with.
  UINT32                     Present   = Platform->ReturnSecond ((UINT32)(UINTN)Data, Default);
  BOOLEAN                    Changed   = FALSE;

  if (Present != Millivolts) {
    Platform->ReturnThird ((UINT32)(UINTN)Data, Present, Millivolts);
    Changed = TRUE;
  }

  *Delay += Data->Inputs.Config.VoltageSettle;
  Data->Outputs.DramVoltageRequested = 1;
  return Changed;
}

VOID
EFIAPI
ProgramControllerOption4C40 (
  IN MEMORY_INIT_DATA  *Data
  )
{
  BOOLEAN  LowPower = IsLowPowerFamily (Data);
  // A non-zero Reserved8D replaces the family default. SetupTest later reads the low 12 bits of
  // this register back as the base of its minimum wait.
  UINT32   Base     = (Data->Inputs.Config.Reserved8D != 0) ? Data->Inputs.Config.Reserved8D : (LowPower ? 0x40 : 0x80);
  UINT32   Mode;

  switch (Data->Inputs.Config.Ddr3Mr0PrechargePd) {
    case 1:    Mode = 0x1000; break;
    case 6:    Mode = 0x6000; break;
    // 0xFF selects automatically. A low-power family with DDR4 and no override ends up with
    // 0x6040, and other families with 0x2080.
    case 0xFF: Mode = ((Data->Outputs.DramType != DRAM_TYPE_LPDDR3) && LowPower) ? 0x6000 : 0x2000; break;
    default:   Mode = 0; break;
  }

  McWrite32 (Data, MC_OPTION_4C40, Base | Mode);
}
