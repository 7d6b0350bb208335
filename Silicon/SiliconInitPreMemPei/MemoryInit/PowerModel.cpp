/** @file
  The DRAM termination and lane impedance decoders and the I/O power
  model: DRAM-side terminations and drive in ohms from the stored mode
  registers (or from a candidate table index), the CPU lanes' drive,
  equalisation and read termination in ohms from the compensation
  targets, codes and per-lane offsets, and the read and write power of a
  byte lane from quadratic coefficient records chosen by data rate, DRAM
  type and termination.  Task 0xDD49 averages the estimates before and
  after the electrical optimisations and reports what they saved.
**/
#include "MemoryInit.h"

// The two channels' register blocks lie 0x100 apart and successive lanes 0x200 apart: channel 1,
// lane 3, offset 0x68 gives 0x100 x (1 + 2 x 3) + 0x68 = 0x768.
#define LANE_REGISTER(Ch, Lane, O)  (0x100U * ((UINT32)(Ch) + 2U * (UINT32)(Lane)) + (O))
#define LANE_DRIVE_68        0x68
#define MC_POWER_SAVINGS     0x59B8

#define POWER_INPUTS         6

#pragma pack(push, 1)
/// A coefficient record of the power model: key, constant, six input blocks.
typedef struct {
  INT32  Key;                   ///< bits 0-15 data rate, 16-17 DRAM type, 18-25 ohms
  INT32  Constant;
  struct {
    INT32  Mean;
    INT32  Linear;
    INT32  Square;
    INT32  Cross[POWER_INPUTS];  ///< symmetric, zero diagonal; only Cross[j < i] is read
  } Input[POWER_INPUTS];
} POWER_RECORD;
#pragma pack(pop)

// Both the input blocks and their cross terms are sized by POWER_INPUTS, so a new input changes
// the size twice over: 8 + 6 x (12 + 24) = 224 = 0xE0 bytes.
STATIC_ASSERT (sizeof (POWER_RECORD) == 0xE0, "POWER_RECORD size");
STATIC_ASSERT (OFFSET_OF (POWER_RECORD, Input) == 8, "POWER_RECORD.Input");

// Nothing is masked here, so a caller must pass ohms within 8 bits, a type within 2 and a rate
// within 16, or the fields run into each other. 34 ohms, type 0 and 1333 give 0x880000 | 0x535 =
// 0x880535.
#define POWER_KEY(Ohms, Type, Rate)  ((INT32)(((UINT32)(Ohms) << 18) | ((UINT32)(Type) << 16) | (UINT32)(Rate)))

// Write records, inputs {slew, drive, equalisation, DDR4 termination, 1000, 200}:
// power rises with drive strength (fewer ohms), a stronger equalisation leg and
// a stronger termination, and with the data rate.
#define WRITE_RECORD(Ohms, Type, Rate, Constant)                 \
  { POWER_KEY (Ohms, Type, Rate), (Constant), {                 \
    { 50, 800, 2, { 0, 5, 0, 0, 0, 0 } },                       \
    { 50, -60000, 150, { 5, 0, 4, 6, 0, 0 } },                  \
    { 300, -9000, 3, { 0, 4, 0, 0, 0, 0 } },                    \
    { 200, -30000, 20, { 0, 6, 0, 0, 0, 0 } },                  \
    { 1000, 0, 0, { 0, 0, 0, 0, 0, 0 } },                       \
    { 200, 0, 0, { 0, 0, 0, 0, 0, 0 } } } }

/// The write constant: a base, the data rate, and the DRAM's write termination (0 = off).
#define WRITE_CONSTANT(Ohms, Rate)  (60000000 + 15000 * (Rate) + (((Ohms) == 0) ? 0 : 2400000000 / (Ohms)))

// For 120 ohms at 1600 the constant is 60000000 + 24000000 + 20000000 = 104000000.
#define WRITE(Ohms, Type, Rate)  WRITE_RECORD (Ohms, Type, Rate, WRITE_CONSTANT (Ohms, Rate))

// The order matters: without an exact match FindPowerRecord takes the last record that does not
// exceed the wanted key. EstimateIoPower passes the count 23 as a literal, which has to follow the
// array size.
STATIC CONST POWER_RECORD  mWritePower[23] = {
  WRITE (0, DRAM_TYPE_DDR4, 1333),   WRITE (120, DRAM_TYPE_DDR4, 1333),   WRITE (240, DRAM_TYPE_DDR4, 1333),
  WRITE (0, DRAM_TYPE_DDR4, 1600),   WRITE (120, DRAM_TYPE_DDR4, 1600),   WRITE (240, DRAM_TYPE_DDR4, 1600),
  WRITE (0, DRAM_TYPE_DDR4, 1867),   WRITE (120, DRAM_TYPE_DDR4, 1867),   WRITE (240, DRAM_TYPE_DDR4, 1867),
  WRITE (0, DRAM_TYPE_DDR3, 1067),   WRITE (0, DRAM_TYPE_DDR3, 1333),
  WRITE (0, DRAM_TYPE_DDR3, 1600),   WRITE (120, DRAM_TYPE_DDR3, 1600),   WRITE (240, DRAM_TYPE_DDR3, 1600),
  WRITE (0, DRAM_TYPE_DDR3, 1867),   WRITE (120, DRAM_TYPE_DDR3, 1867),   WRITE (240, DRAM_TYPE_DDR3, 1867),
  WRITE (0, DRAM_TYPE_LPDDR3, 1067), WRITE (0, DRAM_TYPE_LPDDR3, 1333),   WRITE (0, DRAM_TYPE_LPDDR3, 1600),
  WRITE (0, DRAM_TYPE_LPDDR3, 1867), WRITE (120, DRAM_TYPE_LPDDR3, 1867), WRITE (240, DRAM_TYPE_LPDDR3, 1867),
};

// Read records, inputs {CPU read termination, DRAM termination, 1000, 200}; the
// first is the model's published example, the others follow its shape.
#define READ_RECORD(Ohms, Rate, Constant)                        \
  { POWER_KEY (Ohms, 0, Rate), (Constant), {                    \
    { 300, -5847, 12, { 0, 18, 1, 4, 0, 0 } },                  \
    { 300, -69132, 232, { 18, 0, 0, 3, 0, 0 } },                \
    { 1800, 925, -2, { 1, 0, 0, -4, 0, 0 } },                   \
    { 500, 5016, -1, { 4, 3, -4, 0, 0, 0 } },                   \
    { 0, 0, 0, { 0, 0, 0, 0, 0, 0 } },                          \
    { 0, 0, 0, { 0, 0, 0, 0, 0, 0 } } } }

// The type field is 0 in these keys, so the same records serve whatever DRAM type is fitted.
// Within a rate the 48 ohm record follows the 34 ohm one, so it wins the fallback once the drive
// reaches 48.
STATIC CONST POWER_RECORD  mReadPower[6] = {
  READ_RECORD (34, 1333, 105395535), READ_RECORD (48, 1333, 98395535),
  READ_RECORD (34, 1600, 110395535), READ_RECORD (48, 1600, 103395535),
  READ_RECORD (34, 1867, 115395535), READ_RECORD (48, 1867, 108395535),
};

// ---------------------------------------------------------------------------
// Terminations.
// ---------------------------------------------------------------------------

UINT16
EFIAPI
GetDimmTermination (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Kind,
  IN BOOLEAN           UseCandidate,
  IN UINT8             Candidate
  )
{
  // Entry 0 is 0 ohms and not TERMINATION_OFF. EstimateIoPower keeps the two apart: on 0 it goes
  // on to the nominal termination, on TERMINATION_OFF it assumes none.
  STATIC CONST UINT16  Ddr3Write[3]    = { 0, 60, 120 };
  STATIC CONST UINT16  Ddr4Write[5]    = { 0, 120, 240, TERMINATION_OFF, 80 };
  STATIC CONST UINT16  Lpddr3Write[4]  = { TERMINATION_OFF, 60, 120, 240 };
  STATIC CONST UINT16  Ddr3Nominal[6]  = { TERMINATION_OFF, 60, 120, 40, 20, 30 };
  STATIC CONST UINT16  Ddr4Nominal[8]  = { TERMINATION_OFF, 60, 120, 40, 240, 48, 80, 34 };
  STATIC CONST UINT16  Ddr3Drive[2]    = { 40, 34 };
  STATIC CONST UINT16  Ddr4Drive[2]    = { 34, 48 };
  STATIC CONST UINT16  Lpddr3Drive[3]  = { 34, 40, 48 };

  if ((Channel >= MAX_CHANNEL) || (Rank >= MAX_RANK)) {
    return TERMINATION_OFF;
  }

  UINT32  Type = Data->Outputs.DramType;
  // Kinds 0xB and 0xD share the decoding of 0xA and 0xC and differ in the rank they read. A DIMM
  // owns two rank numbers, so DIMM 1 gives rank 2.
  if ((Kind == 0xB) || (Kind == 0xD)) {
    // The first rank of the channel's other populated DIMM.
    Rank = (UINT8)(2 * OtherPopulatedDimm (Data, Channel, (UINT8)(1U << Rank)));
  }

  CONST UINT16  *Table;
  UINT32        Limit;
  UINT32        Field;
  switch (Kind) {
    case 0x9:
      if (Type == DRAM_TYPE_DDR3) {
        Table = Ddr3Write;
        Limit = 2;
        Field = (GetModeRegisterSlot (Data, Channel, Rank, 2) >> 9) & 3;
        // The DDR3 table ends at 2. Folding 3 to 0 yields 0 ohms, so EstimateIoPower still
        // consults the nominal termination, which it would not do for an undefined value reported
        // as off.
        Field = (Field == 3) ? 0 : Field;
      } else if (Type == DRAM_TYPE_DDR4) {
        Table = Ddr4Write;
        Limit = 4;
        Field = (GetModeRegisterSlot (Data, Channel, Rank, 2) >> 9) & 7;
      } else {
        Table = Lpddr3Write;
        Limit = 3;
        Field = GetModeRegisterSlot (Data, Channel, Rank, MR_SLOT_LPDDR3_MR11) & 3;
      }

      break;
    case 0xA:
    case 0xB: {
      UINT16  Mr1 = GetModeRegisterSlot (Data, Channel, Rank, 1);
      if (Type == DRAM_TYPE_DDR3) {
        Table = Ddr3Nominal;
        Limit = 5;
        // DDR3 scatters the field over bits 9, 6 and 2. A register value of 0x44 has bits 6 and 2
        // set, which makes field 3 and 40 ohms.
        Field = (((Mr1 >> 9) & 1) << 2) | (((Mr1 >> 6) & 1) << 1) | ((Mr1 >> 2) & 1);
      } else {
        Table = Ddr4Nominal;
        Limit = 7;
        Field = (Mr1 >> 8) & 7;
      }

      break;
    }
    case 0xC:
    case 0xD:
      if (Type != DRAM_TYPE_DDR4) {
        return TERMINATION_OFF;
      }

      Table = Ddr4Nominal;
      Limit = 7;
      Field = (GetModeRegisterSlot (Data, Channel, Rank, 5) >> 6) & 7;
      break;
    case 0xF: {
      UINT16  Mr1 = GetModeRegisterSlot (Data, Channel, Rank, 1);
      if (Type == DRAM_TYPE_DDR3) {
        Table = Ddr3Drive;
        Limit = 1;
        Field = (((Mr1 >> 5) & 1) << 1) | ((Mr1 >> 1) & 1);
      } else if (Type == DRAM_TYPE_DDR4) {
        Table = Ddr4Drive;
        Limit = 1;
        Field = (Mr1 >> 1) & 3;
      } else {
        Table = Lpddr3Drive;
        Limit = 2;
        // LPDDR3 drive codes count from 1. The subtraction is signed so that code 0 becomes -1 and
        // clamps to the first entry instead of wrapping to a huge index; code 3 gives entry 2, 48
        // ohms.
        INT32  Code = (INT32)(GetModeRegisterSlot (Data, Channel, Rank, 3) & 0xFF) - 1;
        Field = (UINT32)Clamp (Code, 0, 2);
      }

      break;
    }
    default:
      return TERMINATION_OFF;
  }

  if (UseCandidate) {
    // A candidate is a table index that replaces the register's field, and one past the end
    // selects the last entry: candidate 9 in the DDR4 write table becomes 4, 80 ohms.
    Field = (Candidate > Limit) ? Limit : Candidate;
  }

  // A field value the table does not define is taken as off.
  return (Field > Limit) ? TERMINATION_OFF : Table[Field];
}

// Reads a two's complement field by subtracting 2^Width when its top bit is set: a 5-bit field of
// 0x1D is 29 - 32 = -3. Width must lie between 1 and 30 for the shifts to stay in range.
STATIC
INT32
SignedField (
  IN UINT32  Value,
  IN UINT32  Shift,
  IN UINT32  Width
  )
{
  INT32  v = (INT32)((Value >> Shift) & ((1U << Width) - 1));
  return ((v & (1 << (Width - 1))) != 0) ? v - (1 << Width) : v;
}

// Scales the compensation resistor by the target, then multiplies by the ratio of the compensated
// leg strength to the strength with the lane's offset applied. Parameter 0 is the write drive, 3
// the equalisation and 4 the read termination; another value gives 0. The override flags replace
// the offset, or the target and code, so a setting can be evaluated without writing it to a
// register.
UINT16
EFIAPI
GetLaneImpedance (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT8             Parameter,
  IN BOOLEAN           OffsetOverride,
  IN INT8              Offset,
  IN BOOLEAN           CompOverride,
  IN UINT8             Target,
  IN UINT8             Code
  )
{
  MEMORY_INIT_STATUS  *Status   = MRC_STATUS (Data);
  UINT32              Targets   = Status->CompTargetsA;
  BOOLEAN             LowPower  = (BOOLEAN)((Data->Inputs.CpuFamily == 0x406E0) || (Data->Inputs.CpuFamily == 0x806E0));
  CONST UINT8         *Resistor = Data->Inputs.Compensation;

  if ((Parameter != 0) && (Parameter != 3) && (Parameter != 4)) {
    return 0;
  }

  Channel = Channel % MAX_CHANNEL;
  Rank    = Rank % MAX_RANK;
  Byte    = Byte % MAX_LANE;

  // The target is signed, so an override passed as a byte is read back as INT8: 0xFD stands for
  // -3.
  INT32  t = CompOverride ? (INT8)Target : ((Parameter == 4) ? SignedField (Targets, 15, 5) : SignedField (Targets, 11, 4));
  INT32  c = CompOverride ? Code : ReadCompResult (Data, Parameter, 0);
  INT32  h, R, s, k, o;
  UINT8  WriteSide = Data->Outputs.Controller.Channel[Channel].Training.WriteRankValue[Rank][Byte];

  if (Parameter == 4) {
    h = 48;
    R = Resistor[0] | (Resistor[1] << 8);
    s = ((Targets & BIT3) == 0) ? 5 : 0;
    k = (Data->Inputs.AltCompMode == 0) ? 2 : 1;
    o = OffsetOverride ? Offset : SignedField (McRead32 (Data, LANE_REGISTER (Channel, Byte, LANE_DRIVE_68)), 12, 5);
  } else {
    h = 32;
    R = Resistor[2] | (Resistor[3] << 8);
    k = LowPower ? 2 : 3;
    s = (INT32)(((WriteSide >> 4) & 3) + 2) * k;
    if (OffsetOverride) {
      o = Offset;
    } else if (Parameter == 0) {
      o = SignedField (McRead32 (Data, LANE_REGISTER (Channel, Byte, LANE_DRIVE_68)), 0, 6);
    } else {
      o = WriteSide & 0xF;
      // On these families a stored offset is scaled by two thirds, rounded up: 4 becomes 10 / 3 =
      // 3. An override offset is used as given.
      o = LowPower ? (2 * o + 2) / 3 : o;
    }
  }

  // The stored targets span -8 to 7 and -16 to 15 and cannot cancel h. An override target of -32
  // or -48 can, and would divide by zero below.
  if (h + t == 0) {
    return 0;
  }

  // With R = 100, t = 0, s = 6, c = 20, o = 0 and k = 3, N is 100 x (276 + 200) = 47600 and Q is
  // 476 x 3 = 1428, which makes about 33 ohms.
  INT32  N = (R * (h - t) / (h + t)) * (46 * s + 10 * c);
  INT32  Q;
  if (Parameter == 3) {
    Q = 46 * o;
    // An equalisation offset of 0 adds no leg, which is reported as TERMINATION_OFF and also keeps
    // zero out of the divisor.
    if (Q == 0) {
      return TERMINATION_OFF;
    }
  } else {
    Q = (c + o) * 10 + 46 * s;
    Q = ((Q == 0) ? 1 : Q) * k;
  }

  INT32  Ohms = RoundDivide (N, Q);
  return (UINT16)Clamp (Ohms, 0, 0xFFFF);
}

// ---------------------------------------------------------------------------
// The power model.
// ---------------------------------------------------------------------------

/// The record of a table for a key, cached in the status record while its key stays.
STATIC
CONST POWER_RECORD *
FindPowerRecord (
  IN MEMORY_INIT_DATA    *Data,
  IN CONST POWER_RECORD  *Table,
  IN UINT32              Count,
  IN UINT32              Which,
  IN INT32               Key
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  // The cache holds the index plus one, so 0 means nothing is cached. Which separates the tables:
  // 0 for write records, 1 for read records.
  UINT32              Cached  = Status->PowerRecord[Which];

  // The record's own key is compared, so a record chosen by the fallback, whose key differs from
  // the wanted one, does not hit here and the search runs again.
  if ((Cached != 0) && (Cached <= Count) && (Table[Cached - 1].Key == Key)) {
    return &Table[Cached - 1];
  }

  UINT32  Rate = (UINT32)Key & 0xFFFF, Type = ((UINT32)Key >> 16) & 3, Ohms = ((UINT32)Key >> 18) & 0xFF;
  UINT32  Chosen = Count;
  for (UINT32 i = 0; i < Count; i++) {
    if (Table[i].Key == Key) {
      Chosen = i;
      break;
    }
  }

  // The fallback takes the last record whose rate, type and ohms are each no greater than wanted.
  // For reads at 1333, 40 ohms selects the 34 ohm record and 60 ohms the 48 ohm one; 30 ohms fits
  // none and ends at record 0.
  if (Chosen == Count) {
    for (UINT32 i = 0; i < Count; i++) {
      UINT32  k = (UINT32)Table[i].Key;
      if (((k & 0xFFFF) <= Rate) && (((k >> 16) & 3) <= Type) && (((k >> 18) & 0xFF) <= Ohms)) {
        Chosen = i;
      }
    }
  }

  Chosen = (Chosen == Count) ? 0 : Chosen;
  Status->PowerRecord[Which] = (UINT8)(Chosen + 1);
  return &Table[Chosen];
}

/// A record's value at the inputs, scaled.
STATIC
INT32
EvaluatePowerRecord (
  IN CONST POWER_RECORD  *Record,
  IN CONST INT32         *Inputs,
  IN UINT32              Count,
  IN UINT8               Scale
  )
{
  INT32  Sum = Record->Constant;
  for (UINT32 i = 0; i < Count; i++) {
    INT32  d = Inputs[i] - Record->Input[i].Mean;
    // The linear term uses the raw input, while the square and cross terms use the distance from
    // the mean. Stopping the inner loop below i counts a pair of inputs once.
    Sum += Record->Input[i].Linear * Inputs[i] + Record->Input[i].Square * d * d;
    for (UINT32 j = 0; j < i; j++) {
      Sum += Record->Input[i].Cross[j] * (Inputs[j] - Record->Input[j].Mean) * d;
    }
  }

  // Scale sets the resolution of the result: 10 divides by 100000. The 34 ohm, 1333 read record at
  // inputs 300, 300, 1000 and 200 sums to 82500035, which gives 825, or 82 with a scale of 0 or 1.
  INT32  Divisor = (Scale == 0) ? 1000000 : 1000000 / Scale;
  return Sum / Divisor;
}

/// The override value of a parameter, when the list has it.
STATIC
BOOLEAN
FindOverride (
  IN  CONST UINT8  *Parameters,
  IN  CONST INT8   *Values,
  IN  UINT8        Count,
  IN  UINT8        Parameter,
  OUT INT32        *Value
  )
{
  // Value is written only on a match, so it carries no meaning after FALSE. If a parameter is
  // listed twice, the first entry counts.
  if ((Parameters == NULL) || (Values == NULL)) {
    return FALSE;
  }

  for (UINT8 i = 0; i < Count; i++) {
    if (Parameters[i] == Parameter) {
      *Value = Values[i];
      return TRUE;
    }
  }

  return FALSE;
}

// Adds one lane's estimate to Out: read power with the receiver bias in Out[0] and write power in
// Out[1]; Out[2] is recomputed from the totals as a 60 to 40 mix. Out must hold zeros before the
// first lane. Override parameters are 0 drive, 1 slew, 3 equalisation, 4 read termination, 6 bias
// code, 9 DRAM write termination and 0xF DRAM drive.
UINT32
EFIAPI
EstimateIoPower (
  IN     MEMORY_INIT_DATA  *Data,
  IN OUT UINT16            Out[3],
  IN     UINT8             Channel,
  IN     UINT8             Rank,
  IN     UINT8             Byte,
  IN     CONST UINT8       *OverrideParameters,
  IN     CONST INT8        *OverrideValues,
  IN     UINT8             OverrideCount,
  IN     UINT8             OverrideCode,
  IN     UINT8             Scale
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status  = MRC_STATUS (Data);
  UINT32               Type     = Outputs->DramType;
  INT32                v;

  Channel = Channel % MAX_CHANNEL;
  Rank    = Rank % MAX_RANK;
  Byte    = Byte % MAX_LANE;

  // Write drive: an overridden offset runs at the present target and the override code.
  BOOLEAN  Has = FindOverride (OverrideParameters, OverrideValues, OverrideCount, 0, &v);
  INT32    D   = GetLaneImpedance (Data, Channel, Rank, Byte, 0, Has, (INT8)v, Has,
                                   (UINT8)SignedField (Status->CompTargetsA, 11, 4), OverrideCode);
  D = Clamp (D, 35, 65);

  // Slew: the unit interval over the delay cells, stretched 5 % a step of the lane offset.
  UINT32  Slew  = Status->CompTargetsB & 0x1F;
  // A clear bit 4 doubles the cell count: 0x03 gives 8 cells, 0x13 gives 4. Adding half of it
  // below rounds the division to the nearest.
  UINT32  Cells = ((Slew & 0xF) + 1) * (((Slew & BIT4) == 0) ? 2 : 1);
  INT32   q     = (INT32)((Outputs->UnitIntervalPs + Cells / 2) / Cells);
  INT32   k     = FindOverride (OverrideParameters, OverrideValues, OverrideCount, 1, &v)
                  ? v : SignedField (McRead32 (Data, LANE_REGISTER (Channel, Byte, LANE_DRIVE_68)), 27, 5);
  INT32   p     = 100;
  // The percentage compounds in whole numbers and truncates at each step: +3 runs 105, 110, 115
  // and -2 runs 95, 90.
  for (INT32 i = 0; i < ((k < 0) ? -k : k); i++) {
    p = p * ((k >= 0) ? 105 : 95) / 100;
  }

  INT32  S = Clamp (p * q / 100, 10, 100);

  Has = FindOverride (OverrideParameters, OverrideValues, OverrideCount, 3, &v);
  INT32  E  = Clamp (2 * (INT32)GetLaneImpedance (Data, Channel, Rank, Byte, 3, Has, (INT8)v, FALSE, 0, 0), 100, 700);
  INT32  T4 = (Type == DRAM_TYPE_DDR4) ? Clamp (EffectiveTermination (Data, Channel, Rank, TRUE, FALSE), 100, 500) : 1000;
  Has = FindOverride (OverrideParameters, OverrideValues, OverrideCount, 4, &v);
  INT32  Rodt = Clamp (GetLaneImpedance (Data, Channel, Rank, Byte, 4, Has, (INT8)v, FALSE, 0, 0), 60, 500);
  INT32  T    = Clamp (EffectiveTermination (Data, Channel, Rank, TRUE, FALSE), 60, 500);

  BOOLEAN  Candidate = FindOverride (OverrideParameters, OverrideValues, OverrideCount, 9, &v);
  UINT8    Index     = (UINT8)Clamp (v, 0, 0xFF);
  UINT32   Tn        = GetDimmTermination (Data, Channel, Rank, 9, Candidate, Index);
  // The record keys use 0 for no termination, so off becomes 0. A write termination of 0 hands
  // over to the nominal one, with the same candidate index when parameter 9 is overridden.
  if (Tn == TERMINATION_OFF) {
    Tn = 0;
  } else if (Tn == 0) {
    Tn = GetDimmTermination (Data, Channel, Rank, 0xA, Candidate, Index);
    Tn = (Tn == TERMINATION_OFF) ? 0 : Tn;
  }

  Candidate = FindOverride (OverrideParameters, OverrideValues, OverrideCount, 0xF, &v);
  UINT32  Ron = GetDimmTermination (Data, Channel, Rank, 0xF, Candidate, (UINT8)Clamp (v, 0, 0xFF));

  INT32  b;
  if (FindOverride (OverrideParameters, OverrideValues, OverrideCount, 6, &v)) {
    b = Clamp (v, 0, 15);
  } else {
    b = (INT32)((Status->Channel[Channel].LastLane6C[Byte] >> 10) & 0xF);
  }

  // The receivers' bias current.
  STATIC CONST UINT32  BiasA[3] = { 1288, 1525, 1800 };
  STATIC CONST UINT32  BiasB[3] = { 900, 1105, 1180 };
  STATIC CONST UINT32  BiasD[3] = { 8, 8, 7 };
  UINT32  VccIo   = Data->Inputs.VccIoMv;
  UINT8   Profile = Data->Inputs.Config.MemoryProfile;
  UINT32  Vdram   = Outputs->Vdd[(Profile < MAX_PROFILE) ? Profile : 0];
  UINT32  Class   = (VccIo < 900) ? 0 : ((Type == DRAM_TYPE_DDR3) ? 2 : 1);
  // With b = 3, class 1, 1200 mV and 950 mV the sum is 18300 + 10497 = 28797; times 4 and over 9
  // it is 12798, then 12 after the division by 1000, and 120 at scale 10. The scale comes last, so
  // the bias moves in steps of Scale.
  UINT32  Bias    = (((UINT32)(b + 1) * (BiasA[Class] * Vdram / 100 + BiasB[Class] * VccIo / 100) / (BiasD[Class] + 1)) / 1000) *
                    Scale;

  // Write power.
  INT32  WriteInputs[POWER_INPUTS] = { S, D, E, T4, 1000, 200 };
  // The last two write inputs sit at their means with zero coefficients, so leaving them out does
  // not change the sum.
  UINT32 WriteCount = (Type == DRAM_TYPE_DDR4) ? 6 : 4;
  if (Type != DRAM_TYPE_DDR4) {
    WriteInputs[3] = 1000;
  }

  INT32  WriteKey   = POWER_KEY (Tn & 0xFF, Type & 3, Outputs->DataRate & 0xFFFF);
  INT32  Write      = EvaluatePowerRecord (FindPowerRecord (Data, mWritePower, 23, 0, WriteKey), WriteInputs, WriteCount, Scale);

  // Read power.
  INT32  ReadInputs[POWER_INPUTS] = { Rodt, T, 1000, 200, 0, 0 };
  INT32  ReadKey  = POWER_KEY (Ron & 0xFF, 0, 1333);
  INT32  Read     = EvaluatePowerRecord (FindPowerRecord (Data, mReadPower, 6, 1, ReadKey), ReadInputs, 4, Scale);

  Out[0] = (UINT16)Clamp ((INT32)Out[0] + (INT32)Bias + Read, 0, 0xFFFF);
  Out[1] = (UINT16)Clamp ((INT32)Out[1] + Write, 0, 0xFFFF);
  Out[2] = (UINT16)((60 * (UINT32)Out[0] + 40 * (UINT32)Out[1]) / 100);
  return 0;
}

// ---------------------------------------------------------------------------
// Power before and after the optimisations.
// ---------------------------------------------------------------------------

/// Averages the read and write estimates over the present ranks into the
/// outputs: the baseline while it is not taken yet, else the optimised
/// values.  TRUE when these were the optimised values.
BOOLEAN
EFIAPI
CollectIoPowerAverages (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               Read = 0, Write = 0, Ranks = 0;
  // A lane count of 0 or above the array limit is replaced by 8.
  UINT32               Lanes = ((Outputs->LaneCount == 0) || (Outputs->LaneCount > MAX_LANE)) ? 8 : Outputs->LaneCount;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      UINT16  Sum[3] = { 0, 0, 0 };
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        EstimateIoPower (Data, Sum, Channel, Rank, Byte, NULL, NULL, 0, 0, 10);
      }

      Read  += Sum[0];
      Write += Sum[1];
      Ranks++;
    }
  }

  UINT16   AverageRead  = (UINT16)((Ranks == 0) ? 0 : Read / Ranks);
  UINT16   AverageWrite = (UINT16)((Ranks == 0) ? 0 : Write / Ranks);
  // PowerSavingsByte doubles as the state: 0 sends the averages to slots 0-2 as the baseline,
  // nonzero to slots 3-5. It is not changed here; MeasureIoPowerSavings sets it.
  BOOLEAN  Optimised    = (BOOLEAN)(Outputs->PowerSavingsByte != 0);
  UINT32   Base         = Optimised ? 3 : 0;
  Outputs->PowerSavings[Base]     = AverageRead;
  Outputs->PowerSavings[Base + 1] = AverageWrite;
  Outputs->PowerSavings[Base + 2] = 0;
  return Optimised;
}

/// (Baseline - Optimised) x 256 / Baseline when the power fell, in a byte.
STATIC
UINT32
Saving (
  IN UINT32  Baseline,
  IN UINT32  Optimised
  )
{
  if ((Baseline == 0) || (Optimised >= Baseline)) {
    return 0;
  }

  // A fall from 1000 to 900 gives 100 x 256 / 1000 = 25. A fall to 0 would give 256, hence the cap
  // at 255.
  UINT32  s = (Baseline - Optimised) * 256 / Baseline;
  return (s > 0xFF) ? 0xFF : s;
}

// Has to be called twice: the first call stores the baseline and marks it taken, a later one
// stores the optimised values and writes the savings register. Further calls compare with the same
// baseline.
UINT32
EFIAPI
MeasureIoPowerSavings (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;

  if (!CollectIoPowerAverages (Data)) {
    Outputs->PowerSavingsByte = 1;
    return MRC_SUCCESS;
  }

  UINT32  Read  = Saving (Outputs->PowerSavings[0], Outputs->PowerSavings[3]);
  UINT32  Write = Saving (Outputs->PowerSavings[1], Outputs->PowerSavings[4]);
  UINT32  Other = Saving (Outputs->PowerSavings[2], Outputs->PowerSavings[5]);
  McWrite32 (Data, MC_POWER_SAVINGS, Read | (Write << 8) | (Other << 16) | (Read << 24));
  return MRC_SUCCESS;
}
