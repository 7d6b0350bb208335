/** @file
  Services the training steps share beside the margin engines: a rank's
  effective termination and the read and write references derived from
  it (resistor-divider arithmetic), the switch of the memory clock to the
  chosen ratio, the DDR4 on-die-termination matrix, the other DIMM of a
  channel, the test engine's default pattern buffers, the timing range of
  a set of ranks, and the memory-init heap.
**/
#include "MemoryInit.h"

#include <Library/BaseLib.h>

#define MC_CHANNEL_STRIDE      0x400
#define MC_CLOCK_REQUEST       0x5E00
#define MC_CLOCK_BUSY          BIT31
#define MC_PASS_CLOCK          0x501C
#define MC_IO_CONTROL          0x4028
#define MC_IO_CONTROL_BOTH     0x4C28
#define MC_INIT_CONTROL        0x5030
#define MC_TEST_CONTROL        0x48A8
#define MC_TEST_CONTROL_2      0x48B0
#define MC_ODT_MATRIX          0x4080
#define MC_COMMAND_HOLD        0x401C
#define MC_PATTERN_CONTROL     0x4138
#define MC_SEED_MODE           0x4198

#define READ_VREF_DIVIDER_OHMS 49

STATIC
UINT32
SelectedVdd (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return Data->Outputs.Vdd[Data->Inputs.Config.MemoryProfile % MAX_PROFILE];
}

/// The controller's read termination and write drive in ohms: target impedances 0 and 1 of the compensation bytes.
STATIC
UINT32
CompensationTarget (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Index
  )
{
  CONST UINT8  *Targets = &Data->Inputs.Compensation[6];
  return Targets[2 * Index] | ((UINT32)Targets[2 * Index + 1] << 8);
}

UINT16
EFIAPI
ParallelOhms (
  IN UINT16  A,
  IN UINT16  B
  )
{
  UINT32  Sum = (UINT32)A + B;
  if (Sum == 0) {
    return 0;
  }

  return (UINT16)(((UINT32)A * B + Sum / 2) / Sum);
}

/// Adds the 15-ohm series resistance to a termination that is on.
STATIC
UINT16
AddSeries (
  IN UINT32  Ohms
  )
{
  if (Ohms == TERMINATION_OFF) {
    return TERMINATION_OFF;
  }

  return (Ohms + 15 > 0xFFFE) ? TERMINATION_OFF : (UINT16)(Ohms + 15);
}

UINT16
EFIAPI
EffectiveTermination (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN BOOLEAN           NonTargetOnly,
  IN BOOLEAN           FromOdtTable
  )
{
  if ((Channel >= MAX_CHANNEL) || (Rank >= MAX_RANK)) {
    return 0;
  }

  UINT8    d       = (UINT8)(Rank >> 1);
  UINT8    o       = (UINT8)(1 - d);
  BOOLEAN  TwoDimm = (BOOLEAN)((DimmRanks (Data, Channel, 0) != 0) && (DimmRanks (Data, Channel, 1) != 0));
  BOOLEAN  Ddr4    = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
  UINT32   W, N, C = TERMINATION_OFF, P = TERMINATION_OFF, Q = TERMINATION_OFF;

  if (FromOdtTable) {
    CONST UINT8  *Own = GetOdtTableEntry (Data, Channel, d);
    if (Own == NULL) {
      return 0;
    }

    W = Own[0];
    N = (Own[1] != 0) ? Own[1] : TERMINATION_OFF;
    if (Ddr4) {
      P = (Own[2] != 0) ? Own[2] : TERMINATION_OFF;
    }

    if (TwoDimm) {
      CONST UINT8  *Other = GetOdtTableEntry (Data, Channel, o);
      if (Other == NULL) {
        return 0;
      }

      C = (Other[1] != 0) ? Other[1] : TERMINATION_OFF;
      if (Ddr4) {
        Q = (Other[2] != 0) ? Other[2] : TERMINATION_OFF;
      }
    }
  } else {
    W = GetDimmTermination (Data, Channel, Rank, 9, FALSE, 0);
    N = GetDimmTermination (Data, Channel, Rank, 0xA, FALSE, 0);
    if (Ddr4) {
      P = GetDimmTermination (Data, Channel, Rank, 0xC, FALSE, 0);
    }

    if (TwoDimm) {
      C = GetDimmTermination (Data, Channel, (UINT8)(2 * o), 0xA, FALSE, 0);
      if (Ddr4) {
        Q = GetDimmTermination (Data, Channel, (UINT8)(2 * o), 0xC, FALSE, 0);
      }
    }
  }

  if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
    return TERMINATION_OFF;
  }

  W = (W == 0) ? 0 : AddSeries (W);
  N = AddSeries (N);
  C = AddSeries (C);
  P = AddSeries (P);
  Q = AddSeries (Q);

  UINT32  T, X;
  if (Ddr4) {
    T = (W == 0) ? TERMINATION_OFF : W;
    if (DimmRanks (Data, Channel, d) != 3) {
      P = TERMINATION_OFF;
    }

    if (TwoDimm) {
      if (DimmRanks (Data, Channel, o) == 3) {
        P = ParallelOhms ((UINT16)Q, (UINT16)P);
      }

      X = ParallelOhms ((UINT16)C, (UINT16)P);
    } else {
      X = P;
    }
  } else {
    T = (W != 0) ? W : N;
    X = TwoDimm ? C : TERMINATION_OFF;
  }

  return NonTargetOnly ? (UINT16)X : ParallelOhms ((UINT16)X, (UINT16)T);
}

VOID
EFIAPI
SetReadVrefFromDivider (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT32            A,
  IN UINT32            B
  )
{
  UINT32  Vdd  = SelectedVdd (Data);
  INT32   Code = 0;

  if ((Vdd != 0) && (A + B != 0) && (Data->Inputs.ForceReadReferenceZero == 0)) {
    INT32  V = (INT32)(((B + 2 * A) * Vdd / (A + B)) / 2);
    INT32  D = (INT32)Vdd;
    Code = (4 * V > 3 * D) ? (768 * V - 576 * D + 2 * D) / (4 * D) : (768 * V - 576 * D - 2 * D) / (4 * D);
  }

  CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT32            Lanes  = (Data->Outputs.LaneCount > MAX_LANE) ? MAX_LANE : Data->Outputs.LaneCount;
  for (UINT32 Byte = 0; Byte < Lanes; Byte++) {
    T->ReadReferenceCode[Byte] = (UINT8)Code;
  }

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (IsRankPresent (Data, Rank, Channel) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
      WriteRankReadRegister (Data, Channel, Rank, Byte, 0xFF, 0);
    }

    LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
  }
}

VOID
EFIAPI
SetReadVrefFromTermination (
  IN MEMORY_INIT_DATA  *Data,
  IN BOOLEAN           FromOdtTable,
  IN UINT32            Reserved
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32   Sum = 0, Count = 0;
    BOOLEAN  SeenDual = FALSE;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      BOOLEAN  Dual = (BOOLEAN)(DimmRanks (Data, Channel, (UINT8)(Rank >> 1)) == 3);
      if ((Rank >> 1 == 1) && Dual && !SeenDual) {
        Sum = Count = 0;
      } else if (!Dual && SeenDual) {
        break;
      }

      SeenDual = (BOOLEAN)(SeenDual || Dual);
      Sum     += EffectiveTermination (Data, Channel, Rank, TRUE, FromOdtTable);
      Count++;
    }

    UINT32  T  = (Count == 0) ? 0 : Sum / Count;
    UINT32  Rc = CompensationTarget (Data, 0);
    UINT32  R  = (T + Rc == 0) ? 0 : (T * Rc) / (T + Rc);
    SetReadVrefFromDivider (Data, Channel, READ_VREF_DIVIDER_OHMS, R);
  }
}

VOID
EFIAPI
SetWriteVrefFromDivider (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT32            Reserved,
  IN UINT32            A,
  IN UINT32            W,
  IN UINT32            T
  )
{
  UINT32  Vdd = SelectedVdd (Data);
  if ((Vdd == 0) || (A + T == 0)) {
    return;
  }

  UINT32  V1 = ((T + 2 * A) * Vdd / (A + T)) / 2;
  UINT32  V  = (W == TERMINATION_OFF) ? V1 : (V1 * W + 15 * Vdd) / (W + 15);

  // Steps of 7.8 mV around 820 mV, to the nearest step, halves away from zero.
  INT32  Delta  = (INT32)(1000 * V) - 820000;
  INT32  Offset = (Delta >= 0) ? (Delta + 3900) / 7800 : -((-Delta + 3900) / 7800);

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (((RankMask & (1U << Rank)) != 0) && (IsRankPresent (Data, Rank, Channel) != 0)) {
      SetDramVrefDq (Data, Channel, Rank, Offset, TRUE);
    }
  }
}

VOID
EFIAPI
SetWriteVrefFromTermination (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Drive = CompensationTarget (Data, 1);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      UINT32  T = EffectiveTermination (Data, Channel, Rank, FALSE, FALSE);
      UINT32  W = GetDimmTermination (Data, Channel, Rank, 9, FALSE, 0);
      SetWriteVrefFromDivider (Data, Channel, (UINT8)(1U << Rank), 0, Drive, (W == 0) ? TERMINATION_OFF : W, T);
    }
  }
}

// ---------------------------------------------------------------------------
// The memory clock.
// ---------------------------------------------------------------------------

/// Reads the running clock into the outputs; the data rate it runs at (0: not running).
STATIC
UINT32
ReadRunningClock (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT8             *Ratio
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               Tck, RefClock;
  UINT8                Flag;

  GetCurrentFrequency (Data, &Tck, Ratio, &RefClock, &Flag);
  UINT32  Rate = RatioToDataRate (Data, *Ratio, RefClock, Data->Inputs.Config.RefClockHz);
  if (Rate != 0) {
    Outputs->Tck = Tck;
  }

  return Rate;
}

UINT32
EFIAPI
SwitchMemoryFrequency (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS     *Outputs   = &Data->Outputs;
  CONST MEMORY_CONFIG     *Config    = &Data->Inputs.Config;
  BOOLEAN                 SecondPass = (BOOLEAN)((Config->PassMode == PASS_MODE_TWO_PASSES) && (MRC_STATUS (Data)->Pass == 1));
  UINT32                  Tck, RefClock;
  UINT8                   Ratio, Flag;

  GetCurrentFrequency (Data, &Tck, &Ratio, &RefClock, &Flag);
  UINT32  Rate = RatioToDataRate (Data, Ratio, RefClock, Config->RefClockHz);
  if ((Rate != 0) && !SecondPass) {
    Outputs->DataRate         = Rate;
    Outputs->Tck              = Tck;
    Outputs->RefClockSelector = RefClock;
    Outputs->ClockRatio       = Ratio;
    return MRC_SUCCESS;
  }

  UINT32  Wanted;
  if (Data->Inputs.BootType == MEMORY_BOOT_COLD) {
    Wanted = ((Config->MemoryProfile == MEMORY_PROFILE_USER) && (Config->UserRatio != 0))
             ? Config->UserRatio
             : DataRateToRatio (Data, Outputs->DataRate, Outputs->RefClockSelector, Config->RefClockHz);
    Outputs->ClockRatio = (UINT8)Wanted;
  } else {
    Wanted = Outputs->ClockRatio;
  }

  BOOLEAN  Extended = (BOOLEAN)(Outputs->UnlimitedRate != 0);
  if ((Wanted < 3) || (Wanted > (Extended ? 31U : 15U))) {
    return MRC_TRAINING_FAILED;
  }

  if (SecondPass) {
    McWrite32 (Data, MC_PASS_CLOCK, McRead32 (Data, MC_PASS_CLOCK) | BIT30);
  }

  UINT32  Request = (Wanted & 0xF) | (Extended ? (((Wanted >> 4) & 1) << 5) : 0) | ((Outputs->RefClockSelector != 0) ? BIT4 : 0) |
                    ((UINT32)(Outputs->HalfRatio & 1) << 8) | MC_CLOCK_BUSY;
  McWrite32 (Data, MC_CLOCK_REQUEST, Request);
  if (WaitForBitsClear (Data, MC_CLOCK_REQUEST, MC_CLOCK_BUSY) != 0) {
    return MRC_TRAINING_FAILED;
  }

  Outputs->DataRate = ReadRunningClock (Data, &Ratio);
  if (Ratio != Wanted) {
    return MRC_TRAINING_FAILED;
  }

  UINT32  Status = WaitDdrIoReady (Data);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  McDelay (Data, 0xF0);
  if (SecondPass) {
    McWrite32 (Data, MC_PASS_CLOCK, McRead32 (Data, MC_PASS_CLOCK) & ~BIT30);
    UINT32  Io = McRead32 (Data, MC_IO_CONTROL);
    McWrite32 (Data, MC_IO_CONTROL_BOTH, Io | BIT31);
    McWrite32 (Data, MC_INIT_CONTROL, McRead32 (Data, MC_INIT_CONTROL) & ~BIT3);
    Status = IssueCommand5060AndWait (Data);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    McWrite32 (Data, MC_IO_CONTROL_BOTH, Io & 0x7FFFFFFF);
    McWrite32 (Data, MC_TEST_CONTROL, 0x1000);
    McWrite32 (Data, MC_TEST_CONTROL_2, 0x1000);
    ResetDdrIo (Data);
  }

  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Termination matrix, the other DIMM, pattern buffers and ranges.
// ---------------------------------------------------------------------------

VOID
EFIAPI
ProgramOdtMatrix (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Enable
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Value = 0;
    if (Enable == 1) {
      if ((DimmRanks (Data, Channel, 0) != 0) && (DimmRanks (Data, Channel, 1) != 0)) {
        Value = 0x11441144;
      } else {
        if (DimmRanks (Data, Channel, 0) == 3) {
          Value = 0x00210000;
        }

        if (DimmRanks (Data, Channel, 1) == 3) {
          Value = (Value & 0x00FFFFFF) | 0x84000000;
        }
      }
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    McWrite32 (Data, Base + MC_ODT_MATRIX, Value);
    McWrite32 (Data, Base + MC_COMMAND_HOLD, McRead32 (Data, Base + MC_COMMAND_HOLD) | BIT27);
  }
}

UINT8
EFIAPI
OtherPopulatedDimm (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             TargetRanks
  )
{
  UINT8  Target = ((TargetRanks & 3) == 0) ? 1 : 0;

  for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    if ((Dimm != Target) && (Channel < MAX_CHANNEL) && (DimmRanks (Data, Channel, Dimm) != 0)) {
      return Dimm;
    }
  }

  return Target;
}

VOID
EFIAPI
LoadDefaultPatternBuffers (
  IN MEMORY_INIT_DATA  *Data
  )
{
  STATIC CONST UINT32  Seeds[9] = {
    0x86186186, 0x18618618, 0x30C30C30, 0xA28A28A2, 0x8A28A28A, 0x14514514, 0x28A28A28, 0x92492492, 0x24924924
  };
  STATIC CONST UINT32  Words[3] = { 0x00A10CA1, 0x00EF0D08, 0x00AD0A1E };

  LoadLfsrPatternBuffer (Data, 0, 0x01010101, 8, 0);
  for (UINT32 i = 0; i < 9; i++) {
    LoadLfsrPatternBuffer (Data, Seeds[i], 0x41041041, 6, (UINT16)(8 + 6 * i));
  }

  WritePatternWords (Data, Words, 0, 3);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      McWrite32 (Data, MC_CHANNEL_STRIDE * Channel + MC_PATTERN_CONTROL, 0x0A010102);
    }
  }
}

/**
  The span of everything that moves when a channel's timing is shifted as
  a whole: the trained data delays of the selected ranks, the command
  groups' codes (group 3, group 2's first code, and group 1's first code,
  or on LPDDR3 the second codes of groups 2 and 1), and each selected
  rank's control code, its LPDDR3 control image and its clock code.
**/
VOID
EFIAPI
GetRankTimingRange (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             RankMask,
  OUT UINT16            *Minimum OPTIONAL,
  OUT UINT16            *Maximum OPTIONAL
  )
{
  UINT16  Low, High;

  GetDelayRange (Data, Channel, RankMask, &Low, &High);
  if (Channel < MAX_CHANNEL) {
    CONST CHANNEL_TRAINING  *T       = &Data->Outputs.Controller.Channel[Channel].Training;
    BOOLEAN                 Lpddr3   = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
    UINT16                  Codes[4] = {
      T->CommandDelay[0][0],
      T->CommandDelay[1][0],
      Lpddr3 ? T->CommandDelay[1][1] : T->CommandDelay[2][0],
      T->CommandDelay[2][1]
    };

    for (UINT8 i = 0; i < (Lpddr3 ? 4 : 3); i++) {
      Low  = MIN (Low, Codes[i]);
      High = MAX (High, Codes[i]);
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      UINT16  RankCodes[3] = { T->ControlDelay[Rank], T->Lpddr3ControlDelay[Rank], T->ClockDelay[Rank] };
      for (UINT8 i = 0; i < 3; i++) {
        Low  = MIN (Low, RankCodes[i]);
        High = MAX (High, RankCodes[i]);
      }
    }
  }

  if (Minimum != NULL) {
    *Minimum = Low;
  }

  if (Maximum != NULL) {
    *Maximum = High;
  }
}

VOID
EFIAPI
ClearCommandSequence (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      McWrite32 (Data, MC_CHANNEL_STRIDE * Channel + MC_SEED_MODE, 0);
    }
  }
}

UINT32
EFIAPI
InitMemoryInitHeap (
  IN MEMORY_INIT_DATA  *Data,
  IN VOID              *Buffer,
  IN UINT32            Size
  )
{
  Data->Inputs.Heap     = (UINT32)(UINTN)Buffer;
  Data->Inputs.HeapSize = Size;
  if ((Buffer == NULL) || (Size < 0x18)) {
    return MRC_FAILURE;
  }

  UINT8   *Bytes = (UINT8 *)Buffer;
  UINT32  Start  = (UINT32)(UINTN)Buffer;
  WriteUnaligned32 ((UINT32 *)(Bytes + 0), Start + 12);
  WriteUnaligned32 ((UINT32 *)(Bytes + 4), Size - 0x18);
  Bytes[8] = 0;
  WriteUnaligned32 ((UINT32 *)(Bytes + Size - 12), Start + Size);
  WriteUnaligned32 ((UINT32 *)(Bytes + Size - 8), 0);
  Bytes[Size - 4] |= BIT1;
  return MRC_SUCCESS;
}
