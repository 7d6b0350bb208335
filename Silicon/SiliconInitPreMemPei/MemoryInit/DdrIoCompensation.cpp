/** @file
  The DDR I/O compensation engine: targets for the drivers, terminations
  and slew controls (from a code, an impedance in ohms or a delay-cell
  count), compensation cycles and their result codes, averaging a target
  over the channels, re-centring the per-byte lane offsets around a new
  target, and the two lane controls derived from the trained receive
  timings.

  The targets live in 0x3A14 and 0x3A18 and are cached in the status
  record; every routine starts from the caches and changes them only when
  asked to keep the change.
**/
#include "MemoryInit.h"

#define COMP_RESULT_0     0x3A00
#define COMP_RESULT_1     0x3A04
#define COMP_RESULT_2     0x3A08
#define COMP_RESULT_3     0x3A0C
#define COMP_RESULT_4     0x3A10
#define COMP_TARGETS_A    0x3A14
#define COMP_TARGETS_B    0x3A18

#define LANE_CONTROL(Channel)       (0x3080U + 0x100U * (Channel))
// The stride is 0x100 per channel and 0x200 per byte lane, so the two channels' blocks interleave:
// channel 1, lane 3, offset 0x68 gives 0x100 * (1 + 6) + 0x68 = 0x768.
#define LANE_REGISTER(Ch, Lane, O)  (0x100U * ((UINT32)(Ch) + 2U * (UINT32)(Lane)) + (O))

#define CPU_FAMILY_DESKTOP  0x506E0
#define CPU_FAMILY_HALO     0x906E0

// Divisors applied to the board resistor, indexed by impedance group. SetCompTargetOhms overrides
// the entries of groups 0 and 1 for some CPUs, so these are defaults.
STATIC CONST UINT8  mLegs[5]  = { 2, 2, 5, 5, 3 };
STATIC CONST UINT8  mScale[5] = { 0x60, 0x40, 0x40, 0x40, 0x40 };

/// The slew groups: their identifiers, target indexes and minimum cell counts.
STATIC CONST UINT8  mSlewId[4]      = { 1, 0x1A, 0x1B, 0x1C };
// SetSlewTarget accepts either the identifier or the target index. The two lists share no value,
// so a match in one cannot be mistaken for the other.
STATIC CONST UINT8  mSlewTarget[4]  = { 5, 6, 7, 8 };
STATIC CONST UINT8  mSlewMinimum[4] = { 46, 70, 70, 46 };

/// Where each target index sits: register (0 = A, 1 = B), shift and width.
typedef struct {
  UINT8  Register;
  UINT8  Shift;
  UINT8  Width;
} COMP_FIELD;

// The row number is the target index of SetCompTarget. Rows 0 to 4 and 9 lie in register A, rows 5
// to 8 in register B, where the fifth bit of a slew field is a mode flag.
STATIC CONST COMP_FIELD  mTargetField[10] = {
  { 0, 15, 5 }, { 0, 11, 4 }, { 0, 20, 4 }, { 0, 24, 4 }, { 0, 28, 4 },
  { 1, 0, 5 },  { 1, 5, 5 },  { 1, 10, 5 }, { 1, 15, 5 }, { 0, 3, 1 }
};

STATIC
UINT32
Field (
  IN UINT32  Value,
  IN UINT32  Shift,
  IN UINT32  Width
  )
{
  return (Value >> Shift) & ((1U << Width) - 1);
}

STATIC
INT32
Signed (
  IN UINT32  Value,
  IN UINT32  Width
  )
{
  // Value has to be masked to Width beforehand, as Field does. Example with five bits: 0x1E has
  // bit 4 set, so it becomes 30 - 32 = -2.
  return ((Value & (1U << (Width - 1))) != 0) ? (INT32)Value - (INT32)(1U << Width) : (INT32)Value;
}

/// Numerator / Denominator rounded half away from zero (0 for a zero
/// denominator).
INT32
EFIAPI
RoundDivide (
  IN INT32  Numerator,
  IN INT32  Denominator
  )
{
  if (Denominator == 0) {
    return 0;
  }

  // The sign moves to the numerator so that the rounding below handles one sign of divisor.
  // Example: -7 / 2 becomes -((7 + 1) / 2) = -4, where plain division would give -3.
  if (Denominator < 0) {
    Numerator   = -Numerator;
    Denominator = -Denominator;
  }

  return (Numerator >= 0) ? (Numerator + Denominator / 2) / Denominator : -((-Numerator + Denominator / 2) / Denominator);
}

STATIC
BOOLEAN
LowPowerCpu (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Inputs.AltCompMode != 0);
}

/// Bit 26 of every populated channel's lane control register (and its cache).
STATIC
VOID
SetLaneRangeBit (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Bit
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      // The new value is built from the cached copy rather than read back, so Last3080 has to hold
      // the register's contents before this is called. InitDdrIo seeds it.
      UINT32  Value = (Status->Channel[Channel].Last3080 & ~BIT26) | ((Bit & 1) << 26);
      Status->Channel[Channel].Last3080 = Value;
      McWrite32 (Data, LANE_CONTROL (Channel), Value);
    }
  }
}

// Replaces one target field, runs a compensation cycle and returns the code the hardware settled
// on. With Keep false the caches keep the old field, so the next call starts from the old targets;
// the registers themselves hold the trial value until then.
UINT8
EFIAPI
SetCompTarget (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Index,
  IN INT32             Value,
  IN BOOLEAN           RangeCheck,
  IN BOOLEAN           Keep
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  UINT32              Regs[2] = { Status->CompTargetsA, Status->CompTargetsB };

  if (Index > 9) {
    return 0;
  }

  CONST COMP_FIELD  *F    = &mTargetField[Index];
  UINT32            Mask  = ((1U << F->Width) - 1) << F->Shift;
  // The mask cuts a negative value down to its two's complement field. Example: -3 for index 1
  // becomes 0xD in bits 11 to 14, that is 0x6800.
  Regs[F->Register] = (Regs[F->Register] & ~Mask) | (((UINT32)Value << F->Shift) & Mask);
  if (Index == 0) {
    // Bit 10 is off while the cycle for target 0 runs. It is set again further down, together with
    // the freshly computed difference in bits 4 to 9.
    Regs[0] &= ~BIT10;
  } else if (Index == 9) {
    SetLaneRangeBit (Data, (UINT32)Value);
  }

  // Both registers are written whichever one holds the field, so a trial value left in the other
  // by an earlier call without Keep is replaced by its cached contents.
  McWrite32 (Data, COMP_TARGETS_A, Regs[0]);
  McWrite32 (Data, COMP_TARGETS_B, Regs[1]);
  RequestRegisterUpdate (Data);

  // The range of target 0: a result near the bottom rail doubles the
  // range, one near the top halves it again, and the cycle runs once more.
  if ((Index == 0) && RangeCheck) {
    UINT32  r = Field (McRead32 (Data, COMP_RESULT_1), 0, 6);
    // Codes 16 to 48 leave the range alone. A code of 10 sets bit 3 here and bit 26 in the lane
    // controls; a code of 50 clears both. The check is made once, and the second cycle's code is
    // not tested again.
    if ((r < 16) || (r > 48)) {
      UINT32  Bit = (r < 16) ? 1 : 0;
      Regs[0] = (Regs[0] & ~BIT3) | (Bit << 3);
      SetLaneRangeBit (Data, Bit);
      McWrite32 (Data, COMP_TARGETS_A, Regs[0]);
      // The range bit goes into the cache even when Keep is false. SetLaneRangeBit has already
      // changed its own cache, and the two copies of the bit have to agree on later calls.
      Status->CompTargetsA = (Status->CompTargetsA & ~BIT3) | (Bit << 3);
      RequestRegisterUpdate (Data);
    }
  }

  UINT8  Code;
  switch (Index) {
    case 0:
    case 9: {
      UINT32  Result = McRead32 (Data, COMP_RESULT_1);
      Code    = (UINT8)Field (Result, 0, 6);
      // Stores the upper code minus the lower one, modulo 64, in bits 4 to 9. Example: 30 - 33 =
      // -3 is stored as 0x3D. Both codes come from the cycle just run, so this has to follow the
      // last update request.
      Regs[0] = (Regs[0] & ~(0x3FU << 4)) | (((Field (Result, 26, 6) - Code) & 0x3F) << 4) | BIT10;
      McWrite32 (Data, COMP_TARGETS_A, Regs[0]);
      break;
    }
    case 1:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_0), 0, 6); break;
    case 5:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_0), 20, 5); break;
    case 2:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_2), 12, 6); break;
    case 6:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_2), 0, 6); break;
    case 3:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_3), 12, 6); break;
    case 7:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_3), 0, 6); break;
    case 4:  Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_4), 11, 6); break;
    // Indexes above 9 have already returned and 9 shares the case of 0, so index 8 is the one that
    // arrives here.
    default: Code = (UINT8)Field (McRead32 (Data, COMP_RESULT_4), 0, 5); break;
  }

  // Regs now also carries the range bit and the difference field, so keeping the change stores
  // those along with the requested target.
  if (Keep) {
    Status->CompTargetsA = Regs[0];
    Status->CompTargetsB = Regs[1];
  }

  return Code;
}

UINT8
EFIAPI
ReadCompResult (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN UINT8             Which
  )
{
  UINT32  Register, LowShift, HighShift, Width = 6;

  switch (Parameter) {
    case 0x00:
    case 0x03: Register = COMP_RESULT_0; LowShift = 0;  HighShift = 9;  break;
    // Parameters with equal shifts have a single field, so Which makes no difference to them. This
    // one reads the upper four bits of the six-bit code at bit 0, and 0x13 does the same for the
    // code at bit 9: a code of 0x2D reads as 0xB.
    case 0x12: Register = COMP_RESULT_0; LowShift = HighShift = 2;  Width = 4; break;
    case 0x13: Register = COMP_RESULT_0; LowShift = HighShift = 11; Width = 4; break;
    case 0x01: Register = COMP_RESULT_0; LowShift = HighShift = 20; Width = 5; break;
    case 0x02: Register = COMP_RESULT_0; LowShift = HighShift = 26; break;
    case 0x04: Register = COMP_RESULT_1; LowShift = 0;  HighShift = 26; break;
    case 0x1A: Register = COMP_RESULT_2; LowShift = HighShift = 0;  break;
    case 0x1D: Register = COMP_RESULT_2; LowShift = 12; HighShift = 18; break;
    case 0x16: Register = COMP_RESULT_3; LowShift = 12; HighShift = 18; break;
    case 0x17: Register = COMP_RESULT_4; LowShift = 11; HighShift = 17; break;
    // An unknown parameter returns 0, which a caller cannot tell from a real code of 0.
    default:   return 0;
  }

  UINT32  Value = McRead32 (Data, Register);
  UINT8   Low   = (UINT8)Field (Value, LowShift, Width);
  UINT8   High  = (UINT8)Field (Value, HighShift, Width);

  // In this mode parameter 0x04 yields its low field whatever Which asks for.
  if ((Parameter == 0x04) && LowPowerCpu (Data)) {
    return Low;
  }

  switch (Which) {
    case 0:  return Low;
    case 1:  return High;
    default:
      // The code nearer its rail.
      if (Low <= 32) {
        // The low code alone decides which rail is meant. Low 20 with High 28 gives 20, and Low 40
        // with High 45 gives 45.
        return (Low < High) ? Low : High;
      }

      return (Low > High) ? Low : High;
  }
}

UINT32
EFIAPI
SetCompTargetOhms (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Group,
  IN UINT16            Ohms,
  IN BOOLEAN           Keep
  )
{
  // The groups are the same numbers as target indexes 0 to 4 of SetCompTarget, and the tables here
  // have five entries.
  if (Group > 4) {
    return MRC_FAILURE;
  }

  // Resistors: group 0, groups 1 and 4, groups 2 and 3.
  STATIC CONST UINT8  Resistor[5] = { 0, 1, 2, 2, 1 };
  // Each resistor is a 16-bit value stored low byte first, so resistor 2 occupies bytes 4 and 5.
  CONST UINT8         *Bytes      = &Data->Inputs.Compensation[2 * Resistor[Group]];
  INT32               Legs        = mLegs[Group];
  UINT32              Family      = Data->Inputs.CpuFamily;

  if ((Group == 1) && ((Family == CPU_FAMILY_DESKTOP) || (Family == CPU_FAMILY_HALO))) {
    Legs = 3;
  } else if ((Group == 0) && LowPowerCpu (Data)) {
    Legs = 1;
  }

  INT32  R    = RoundDivide ((INT32)(Bytes[0] | (Bytes[1] << 8)), Legs);
  INT32  Z    = Ohms;
  // The code is zero when the leg resistance R equals the wanted impedance Z, and negative when Z
  // is larger. Example for group 2: 200 ohms over 5 legs gives R = 40; with Z = 50 the result is
  // 64 * -10 / 180, rounded to -4.
  INT32  Code = RoundDivide (mScale[Group] * (R - Z), 2 * (R + Z));
  // The limits are the signed ranges of the fields in mTargetField: five bits for group 0, four
  // bits for the others. Without them a large code would wrap to the opposite sign.
  Code = (Group == 0) ? Clamp (Code, -16, 15) : Clamp (Code, -8, 7);
  SetCompTarget (Data, Group, Code, TRUE, Keep);
  return MRC_SUCCESS;
}

UINT8
EFIAPI
EncodeSlewDelay (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Cells
  )
{
  UINT32  Ui = Data->Outputs.UnitIntervalPs;

  if (Cells == 0) {
    return 0;
  }

  // Bit 4 marks a code that counts single cells; without it the code counts pairs. With a unit
  // interval of 625 the limit is 660 / 70 = 9, so 8 cells encode as 0x17, while 12 cells encode as
  // 13 / 2 - 1 = 5.
  if ((Cells <= 16) && (Cells <= (Ui + 35) / 70)) {
    return (UINT8)(0x10 | (Cells - 1));
  }

  return (UINT8)((Cells + 1) / 2 - 1);
}

UINT32
EFIAPI
SetSlewTarget (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Group,
  IN UINT8             Cells,
  IN BOOLEAN           Keep
  )
{
  UINT32  i;

  for (i = 0; i < 4; i++) {
    if ((Group == mSlewId[i]) || (Group == mSlewTarget[i])) {
      break;
    }
  }

  // Zero cells is refused because the count divides the unit interval below.
  if ((i == 4) || (Cells == 0)) {
    return MRC_FAILURE;
  }

  // Cells per unit interval: few enough run the delay line in cycle mode.
  INT32  k = RoundDivide (Data->Outputs.UnitIntervalPs, Cells);
  INT32  Code;
  // The mode bit needs both a small quotient and the group's minimum cell count. Example at 625
  // ps: 59 cells for target 5 give k = 11 and code 0x1A, while 53 cells for target 6 are below 70,
  // so k = 12 gives code 5.
  if ((k < 17) && (Cells >= mSlewMinimum[i])) {
    Code = 0x10 | Clamp (k - 1, 0, 14);
  } else {
    Code = Clamp (k / 2 - 1, 0, 14);
  }

  // A group named by its identifier programs the target index it stands for.
  SetCompTarget (Data, mSlewTarget[i], Code, FALSE, Keep);
  return MRC_SUCCESS;
}

UINT8
EFIAPI
ApplyAverageCompTarget (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN CONST INT32       *Wanted,
  IN CONST UINT8       *Reference,
  IN UINT8             Parameter
  )
{
  INT32  Sum = 0, Count = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (&Data->Outputs, Channel)) {
      Sum += Wanted[Channel];
      Count++;
    }
  }

  // With fewer than two selected, populated channels there is nothing to average: targets and
  // offsets stay as they are, and the function just runs a cycle and returns the current code.
  if (Count >= 2) {
    INT32  Average = RoundDivide (Sum, Count);
    BOOLEAN  Slew  = (BOOLEAN)(Parameter == 0x1A);
    // The shared target is programmed and kept first, because the channel offsets below are
    // measured from the code it produces. Wanted values 3 and 6 average to 5 after rounding.
    UINT8  Code    = Slew ? SetCompTarget (Data, 6, EncodeSlewDelay (Data, (UINT8)(Average & 0xF)), FALSE, TRUE)
                          : SetCompTarget (Data, 2, Average, FALSE, TRUE);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (&Data->Outputs, Channel)) {
        continue;
      }

      for (UINT32 Register = 0x1404; Register <= 0x1A04; Register += 0x600) {
        UINT32  Offset = Register + 0x100U * Channel;
        UINT32  Value  = McRead32 (Data, Offset);
        // The offset makes up the difference between the channel's reference code and the new
        // shared code, so their sum stays at the reference unless the clamp cuts it. Reference 30
        // with a new code of 27 gives an offset of 3.
        INT32   Delta  = (INT32)Reference[Channel] - (INT32)Code;
        if (Slew) {
          Value = (Value & ~0x1FU) | ((UINT32)Clamp (Delta, -16, 15) & 0x1F);
        } else {
          UINT32  Nibble = (UINT32)Clamp (Delta, -8, 7) & 0xF;
          // The same signed nibble goes into two neighbouring fields, bits 9 to 12 and 13 to 16.
          Value = (Value & ~(0xFFU << 9)) | (Nibble << 9) | (Nibble << 13);
        }

        McWrite32 (Data, Offset, Value);
      }
    }
  }

  RequestRegisterUpdate (Data);
  return ReadCompResult (Data, Parameter, 0);
}

// Moves the average lane offset into the shared target. It records the code each lane runs at,
// steps the target until the shared code has moved by about the average, then rewrites the offsets
// so that the lanes keep their codes.
UINT8
EFIAPI
RecenterCompOffsets (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN BOOLEAN           Keep
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  UINT8               Index;
  INT32               Target, Low, High, Mode = 0;

  switch (Parameter) {
    case 0:
      Index  = 1;
      Target = Signed (Field (Status->CompTargetsA, 11, 4), 4);
      Low    = -8;
      High   = 7;
      break;
    case 1:
      Index  = 5;
      Target = (INT32)Field (Status->CompTargetsB, 0, 4);
      // The slew target is split into a four-bit value, which the search steps, and its mode bit,
      // which is put back unchanged at each write.
      Mode   = (INT32)(Status->CompTargetsB & BIT4);
      Low    = 4;
      High   = 15;
      break;
    case 4:
      Index  = 0;
      Target = Signed (Field (Status->CompTargetsA, 15, 5), 5);
      Low    = -16;
      High   = 15;
      break;
    default:
      return 0;
  }

  // These baseline codes have to be read before the first trial, since the lane sums and the
  // distance moved are both measured against them.
  INT32  LowCode  = ReadCompResult (Data, Parameter, 0);
  INT32  HighCode = ReadCompResult (Data, Parameter, 1);
  UINT32 Lanes    = TrainingLaneCount (Data);

  // The codes each byte lane runs at: the shared code plus its offset.
  INT32  Absolute[MAX_CHANNEL][MAX_LANE][2];
  INT32  Sum = 0;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Lane = 0; Lane < Lanes; Lane++) {
      UINT32  Value = McRead32 (Data, LANE_REGISTER (Channel, Lane, 0x68));
      INT32   First, Second;
      if (Parameter == 0) {
        First  = Signed (Field (Value, 0, 6), 6);
        Second = Signed (Field (Value, 6, 6), 6);
      } else if (Parameter == 4) {
        First  = Signed (Field (Value, 12, 5), 5);
        Second = Signed (Field (Value, 17, 5), 5);
      } else {
        First = Second = Signed (Field (Value, 27, 5), 5);
      }

      Absolute[Channel][Lane][0] = First + LowCode;
      Absolute[Channel][Lane][1] = Second + HighCode;
      Sum += First;
    }
  }

  INT32  Average = RoundDivide (Sum, 2 * (INT32)Lanes);
  INT32  Best    = Target;

  if (Average != 0) {
    INT32  Step      = (Average > 0) ? 1 : -1;
    INT32  Remaining = (Average < 0) ? -Average : Average;
    // Starting from the size of the average means a trial has to beat leaving the target alone
    // before it is accepted.
    INT32  Smallest  = Remaining;
    if (Parameter == 1) {
      // For this parameter the search runs the other way: a positive average is sought by lowering
      // the target.
      Step = -Step;
    }

    for (INT32 t = Target + Step; (t >= Low) && (t <= High); t += Step) {
      // Trials are not kept, so each starts from the cached targets. The returned code is the same
      // field that ReadCompResult gives for Which 0, which makes it comparable with LowCode.
      INT32  NewLow  = SetCompTarget (Data, Index, t | Mode, FALSE, FALSE);
      INT32  NewHigh = ReadCompResult (Data, Parameter, 1);
      // Stops short of the ends of the six-bit code range; the step that crossed the margin is not
      // accepted.
      if ((NewLow < 3) || (NewLow > 60) || (NewHigh < 3) || (NewHigh > 60)) {
        break;
      }

      Remaining = Average - (NewLow - LowCode);
      Remaining = (Remaining < 0) ? -Remaining : Remaining;
      // Ends the search as soon as a step brings no improvement. Example: average 5 and LowCode 20
      // leave 2 at a new code of 23 and 0 at 25.
      if (Remaining >= Smallest) {
        break;
      }

      Smallest = Remaining;
      Best     = t;
      if (Remaining == 0) {
        break;
      }
    }
  }

  // Best is programmed again because the last trial may have been a rejected one. This is the one
  // write in the function that can update the caches.
  INT32  NewLow  = SetCompTarget (Data, Index, Best | Mode, FALSE, Keep);
  INT32  NewHigh = ReadCompResult (Data, Parameter, 1);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT8  Ranks = Data->Outputs.Controller.Channel[Channel].RankMask;
    for (UINT8 Lane = 0; Lane < Lanes; Lane++) {
      // A lane that ran at 20 + 5 = 25 gets the offset 2 when the shared code is now 23, so its
      // total is unchanged.
      INT16  First  = (INT16)(Absolute[Channel][Lane][0] - NewLow);
      INT16  Second = (INT16)(Absolute[Channel][Lane][1] - NewHigh);
      if (Parameter == 0) {
        SetOptParameter (Data, Channel, Ranks, Lane, 0x00, First, Keep);
        SetOptParameter (Data, Channel, Ranks, Lane, 0x11, Second, Keep);
      } else if (Parameter == 4) {
        SetOptParameter (Data, Channel, Ranks, Lane, 0x04, First, Keep);
        SetOptParameter (Data, Channel, Ranks, Lane, 0x15, Second, Keep);
      } else {
        SetOptParameter (Data, Channel, Ranks, Lane, 0x01, First, Keep);
      }
    }
  }

  return (UINT8)NewLow;
}

UINT32
EFIAPI
RecenterAllCompOffsets (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Each pass keeps its result, so the next one starts from caches that already contain the
  // earlier targets.
  RecenterCompOffsets (Data, 0, TRUE);
  RecenterCompOffsets (Data, 4, TRUE);
  RecenterCompOffsets (Data, 1, TRUE);
  return MRC_SUCCESS;
}

VOID
EFIAPI
UpdateReceiveEnableControls (
  IN MEMORY_INIT_DATA  *Data,
  IN INT32             Offset
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  UINT32              Ui      = (Data->Outputs.UnitIntervalPs == 0) ? 1 : Data->Outputs.UnitIntervalPs;
  INT32               Limit   = (INT32)(80000 / Ui);

  // The limit never falls below 128: a unit interval of 625 gives exactly 128, 469 gives 170, and
  // 750 would give 106 and is raised.
  Limit = (Limit < 128) ? 128 : Limit;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CONST CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    for (UINT8 Lane = 0; Lane < TrainingLaneCount (Data); Lane++) {
      INT32  Lo = 0x1FF, Hi = 0;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) != 0) {
          INT32  d = T->RecvEnableDelay[Rank][Lane] & 0x1FF;
          Lo = (d < Lo) ? d : Lo;
          Hi = (d > Hi) ? d : Hi;
        }
      }

      // The earliest rank sets c, in steps of 64. Example with Offset 0: Lo = 300 and Limit = 128
      // give 172 >> 6 = 2. A negative difference rounds down, so -28 gives -1.
      INT32   c     = Clamp (((Lo - Limit) >> 6) - Offset, -4, 6);
      // The latest rank sets d relative to c. With Hi = 350 and c = 2 this is 0 - 2 - 1 + 5 + 1 =
      // 3.
      INT32   d     = Clamp (Offset - c - 1 + (Hi >> 6) + 1, 0, 7);
      UINT32  C     = (UINT32)c & 0xF;
      UINT32  D     = (UINT32)d & 0x7;
      UINT32  Value = Status->Channel[Channel].LastLane6C[Lane] & ~(0x3FFFU << 14);
      // The pair is written twice, in bits 14 to 20 and 21 to 27. The other bits come from the
      // cache, so the fields UpdateReceiveStrobeControls keeps in the same register survive.
      Value |= (C << 14) | (D << 18) | (C << 21) | (D << 25);
      Status->Channel[Channel].LastLane6C[Lane] = Value;
      McWrite32 (Data, LANE_REGISTER (Channel, Lane, 0x6C), Value);
    }
  }
}

VOID
EFIAPI
UpdateReceiveStrobeControls (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CONST CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    for (UINT8 Lane = 0; Lane < TrainingLaneCount (Data); Lane++) {
      UINT32  m = 0;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) != 0) {
          for (UINT32 i = 0; i < 2; i++) {
            m = (T->ReadStrobeDelay[Rank][Lane][i] > m) ? T->ReadStrobeDelay[Rank][Lane][i] : m;
          }
        }
      }

      UINT32  Value = Status->Channel[Channel].LastLane6C[Lane] & ~(BIT7 | (3U << 8));
      // The largest strobe delay of the lane's ranks is cut to its 16-step quarter within 64, and
      // the field counts down from 3. Example: m = 40 is quarter 2, so bits 8 and 9 hold 1.
      Value |= (3U - ((m / 16) % 4)) << 8;
      Status->Channel[Channel].LastLane6C[Lane] = Value;
      McWrite32 (Data, LANE_REGISTER (Channel, Lane, 0x6C), Value);
    }
  }
}
