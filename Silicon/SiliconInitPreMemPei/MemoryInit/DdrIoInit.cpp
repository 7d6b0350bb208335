/** @file
  Task 0xDD23: the DDR I/O's starting state.  Switches the memory clock,
  puts the data byte lanes, the command, control, clock and CKE groups,
  the reference voltages and the compensation into a known state derived
  from the DRAM type, the data rate, VDD and VccIO, seeds the per-rank
  delays the training steps refine, then has the timing, refresh,
  configuration and address-decoder registers programmed.

  Lane blocks: channel ch, byte lane b at 0x100 x (ch + 2 x b); the same
  offset + 0x3000 + 0x100 x ch reaches a channel's lanes, + 0x3600 every
  lane of both channels.
**/
#include "MemoryInit.h"

#define STEP_ID_FREQUENCY_SWITCH  0x43

// Channels are 0x100 apart and lanes 0x200, so 0x48C is channel 0, lane 2. The literal 0x8C
// addresses in step 29 follow the same layout.
#define LANE_BLOCK(Channel, Lane)   (0x100U * ((UINT32)(Channel) + 2U * (UINT32)(Lane)))
#define BROADCAST(Offset)           (0x3600U + (Offset))
#define GROUP(Register, Channel)    ((Register) + 0x100U * (Channel))

#define MC_CHANNEL_RANKS          0x4254
#define MC_VERSION                0x5034
#define MC_DDR_IO_CONTROL         0x2008
#define MC_VDD_CODE               0x58A4
#define DDR_IO_COMP_CONTROL       0x3A28
#define DDR_IO_COMP_CURRENT       0x3A1C
#define DDR_IO_COMP_MISC          0x3A20
#define DDR_IO_VREF_CONTROL       0x3678
#define DDR_IO_VREF_COPY          0x3A24
#define DDR_IO_VREF_TRIM          0x74

#define CLOCK_ENABLES             0x1800
#define CKE_ENABLES               0x1C20
#define CHIP_SELECT_ENABLES       0x1220

#define VDD_OFFSET_MV             950

/// Weights of the reference-voltage trim legs (the ninth is never searched).
STATIC CONST INT16  mVrefTrimWeights[9] = { 0, -125, -62, -31, 250, 125, 62, 31, 0 };
/// The order in which byte lanes take their stagger step.
STATIC CONST UINT8  mLaneStagger[MAX_LANE] = { 0, 4, 1, 5, 2, 6, 3, 7, 8 };
/// Drive-strength groups 5-8 and their default cell counts.
STATIC CONST UINT8  mSlewGroups[4] = { 5, 6, 7, 8 };
// Entries pair with mSlewGroups by position. InitDdrIo replaces the value of group 6 for LPDDR3
// and for 2N command timing.
STATIC CONST UINT8  mSlewCells[4]  = { 0x3B, 0x35, 0x35, 0x35 };

STATIC
UINT32
Max1 (
  IN UINT32  Value
  )
{
  // Used on divisors, so that a zero voltage or interval gives an extreme result instead of a
  // division by zero.
  return (Value == 0) ? 1 : Value;
}

UINT8
EFIAPI
SelectVrefTrimCode (
  IN INT16  Target
  )
{
  // A target 1000 or more away from the sums never beats this start value, and the code stays 0.
  UINT16  Best = 1000;
  UINT8   Code = 0;
  for (UINT8 i = 0; i < 8; i++) {
    for (UINT8 j = 0; j < 8; j++) {
      INT16   Sum      = (INT16)(mVrefTrimWeights[i] + mVrefTrimWeights[j]);
      INT16   Distance = (INT16)(Sum - Target);
      UINT16  Abs      = (UINT16)((Distance < 0) ? -Distance : Distance);
      // All 64 leg pairs are tried and the strict comparison keeps the first of equal matches.
      // Example: target 100 is nearest to -31 + 125 = 94, first met at i = 3 and j = 5, so the
      // code is 5 + 8 * 3 = 29.
      if (Abs < Best) {
        Best = Abs;
        Code = (UINT8)(j + 8 * i);
      }
    }
  }

  return Code;
}

VOID
EFIAPI
ProgramVddCode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Vdd
  )
{
  // Voltages other than 1200 and 1350 mV, 1500 among them, use code 0.
  UINT32  Code = 0;
  if (Vdd == 1200) {
    Code = (Data->Outputs.DramType == DRAM_TYPE_DDR4) ? 7 : 3;
  } else if (Vdd == 1350) {
    Code = 1;
  }

  McWrite32 (Data, MC_VDD_CODE, Code);
}

STATIC
UINT16
TargetImpedance (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Index
  )
{
  // The five impedances follow the three 16-bit resistor values, hence the 6-byte skip. Index 2
  // reads bytes 10 and 11, low byte first.
  CONST UINT8  *Bytes = &Data->Inputs.Compensation[6 + 2 * Index];
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

STATIC
UINT16
CompResistor (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Index
  )
{
  CONST UINT8  *Bytes = &Data->Inputs.Compensation[2 * Index];
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

STATIC
UINT32
SelectedVdd (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8  Profile = Data->Inputs.Config.MemoryProfile;
  // A profile number outside the table falls back to the voltage of profile 0.
  return Data->Outputs.Vdd[(Profile < MAX_PROFILE) ? Profile : 0];
}

// Estimates a current from the supply, the unit interval and the mean termination, divides it by
// two per-step values, and stores the doubled quotients in the compensation control register. It
// needs Reg3A28 and UnitIntervalPs to be set already, so InitDdrIo calls it late.
VOID
EFIAPI
AdjustCompTargets (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status  = MRC_STATUS (Data);
  UINT32               Vdd      = Max1 (SelectedVdd (Data));
  UINT32               Ui       = Max1 (Outputs->UnitIntervalPs);
  UINT32               Sum      = 0;
  UINT32               Count    = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // Ranks 0 and 2 are sampled, so a second rank next to either of them adds nothing to the
    // average.
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank += 2) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        Sum += GetDimmTermination (Data, Channel, Rank, 0xF, FALSE, 0);
        Count++;
      }
    }
  }

  UINT32  R = (Count != 0) ? Sum / Count : 0;
  UINT32  T = GetLaneImpedance (Data, 0, 0, 0, 4, FALSE, 0, FALSE, 0, 0);
  // Keeps T + R from being zero, since it divides in the current formula.
  if ((T == 0) && (R == 0)) {
    R = 1;
  }

  UINT32  D = Max1 ((Outputs->DramType == DRAM_TYPE_LPDDR3) ? 160 : 5U * TargetImpedance (Data, 2));
  // The integer divisions are part of the result, so reordering them changes it. Example: Vdd
  // 1200, Ui 625 and T + R = 100 give 298 * 1000 + 384000 = 682000, and after the shift 21312.
  UINT32  I = ((Vdd * 29800 / (Ui * 192)) * 1000 + (Vdd * 64000) / ((T + R) * 2)) >> 5;
  UINT32  VccIo = Data->Inputs.VccIoMv;
  // A VccIO at or below half of Vdd would make the unsigned difference wrap. It yields 0 instead,
  // which Max1 turns into 1, and that pushes High towards its limit.
  UINT32  A = (VccIo > Vdd / 2) ? (VccIo - Vdd / 2) * 1000 / D : 0;
  UINT32  B = (Vdd / 2) * 1000 / (2 * D);
  A = Max1 (A);
  B = Max1 (B);

  // Continuing with VccIO 950 and D = 200: B is 1500 and A is 1750, so Low is 2 * 14 = 28, cut to
  // 15 below, and High is 2 * 12 = 24.
  UINT32  Low  = 2 * (I / B);
  UINT32  High = 2 * (I / A);
  UINT32  Comp = Status->Reg3A28 & ~(0xFU << 8) & ~(0x1FU << 12);
  Comp |= ((Low > 15) ? 15 : Low) << 8;
  Comp |= ((High > 31) ? 31 : High) << 12;
  McWrite32 (Data, DDR_IO_COMP_CONTROL, Comp);
  Status->Reg3A28 = Comp;
  RequestRegisterUpdate (Data);
}

/// The seeds of the per-rank delays that training refines.
STATIC
VOID
SeedRankDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank
  )
{
  // The seeds go to both channels without a presence test; the caller has already chosen ranks
  // that are in use.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    for (UINT8 Lane = 0; Lane < MAX_LANE; Lane++) {
      T->WriteDataDelay[Rank][Lane]     = 0x60;
      T->WriteStrobeDelay[Rank][Lane]   = 0x40;
      T->RecvEnableDelay[Rank][Lane]    = 0x40;
      T->ReadStrobeDelay[Rank][Lane][0] = 0x20;
      T->ReadStrobeDelay[Rank][Lane][1] = 0x20;
      T->ReadRankValue[Rank][Lane]      = 0;
      T->WriteRankValue[Rank][Lane]     = 0x3F;
    }
  }
}

/// Step 8: a channel's rank mask, clock, CKE and chip-select enables.
STATIC
VOID
ProgramChannelEnables (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  CHANNEL_OUTPUT       *Ch      = &Outputs->Controller.Channel[Channel];
  MEMORY_CONFIG        *Config  = &Data->Inputs.Config;
  BOOLEAN              Present  = IsChannelPresent (Outputs, Channel);
  UINT8                Ranks    = Present ? Ch->RankMask : 0;

  // This register is spaced 0x400 per channel, unlike the 0x100 of the I/O groups. An absent
  // channel gets a rank mask of zero here before its enables are cleared.
  McWrite8 (Data, MC_CHANNEL_RANKS + 0x400U * Channel, Ranks);
  if (!Present) {
    McWrite32 (Data, GROUP (CLOCK_ENABLES, Channel), 0);
    McWrite32 (Data, GROUP (CKE_ENABLES, Channel), 0);
    McWrite32 (Data, GROUP (CHIP_SELECT_ENABLES, Channel), 0);
    return;
  }

  // Collects the masks over both calls. InitDdrIo reads RankMask in its next step, so the enables
  // have to be done for both channels first.
  Outputs->ChannelMask |= (UINT8)(1U << Channel);
  Outputs->RankMask    |= Ranks;

  BOOLEAN  Lpddr3 = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_LPDDR3);
  UINT32   Clocks = Ranks & 0xF;
  if ((Config->Flags2 & MEMORY_FLAG2_NO_CLOCK_1) != 0) {
    Clocks &= ~BIT1;
  }

  UINT32  ChipSelects = Ranks & 0xF;
  if (Lpddr3) {
    // Clocks from the board's clock bytes, chip selects from its control-line map.
    Clocks = 0;
    for (UINT8 i = 0; i < 2; i++) {
      if (Data->Inputs.Lpddr3ClockEnable[i] != 0) {
        Clocks |= 1U << i;
      }
    }

    // The control-line map holds one nibble per channel, channel 0 in the low half.
    UINT8  Map = (UINT8)((Config->Lpddr3ControlMap >> (4 * Channel)) & 0xF);
    ChipSelects = 0;
    for (UINT8 j = 0; j < 4; j++) {
      // Each map bit names the rank, 0 or 1, that drives chip select j. Example: map 1010 with
      // just rank 0 fitted enables selects 0 and 2, that is 0101.
      if ((Ranks & (1U << ((Map >> j) & 1))) != 0) {
        ChipSelects |= 1U << j;
      }
    }

    if ((Config->Flags & MEMORY_FLAG_SECOND_CHIP_SELECT) != 0) {
      ChipSelects |= BIT1;
    }
  }

  McWrite32 (Data, GROUP (CLOCK_ENABLES, Channel), Clocks);
  McWrite32 (Data, GROUP (CKE_ENABLES, Channel), Ranks & 0xF);
  McWrite32 (Data, GROUP (CHIP_SELECT_ENABLES, Channel), ChipSelects);
  Ch->Lpddr3ChipSelectMap = (UINT8)(ChipSelects & 0xF);
}

/// Step 19: a present channel's command, control, clock and CKE groups.
STATIC
VOID
ProgramCommandGroups (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN BOOLEAN           HighVdd
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  BOOLEAN              Lpddr3   = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_LPDDR3);
  UINT32               Family   = Data->Inputs.CpuFamily;
  CHANNEL_TRAINING     *T       = &Outputs->Controller.Channel[Channel].Training;

  UINT32  G = 0x10;
  if ((Data->Inputs.CpuType == 1) && (Outputs->DataRate <= 1333)) {
    G |= 7;
  }

  // The voltage flag and the LPDDR3 bit are shared by the four groups below, which differ in the
  // extra bits added to this base word.
  G |= (HighVdd ? 1U : 0U) << 27;
  if (Lpddr3) {
    G |= 0x20000000;
  }

  McWrite32 (Data, GROUP (0x1810, Channel), G);
  McWrite32 (Data, GROUP (0x320C, Channel), G | 0x1A000);
  McWrite32 (Data, GROUP (0x121C, Channel), G | 0x13A000);
  McWrite32 (Data, GROUP (0x1C1C, Channel), G | 0x120000);

  UINT16  P = Lpddr3 ? 0x60 : 0x40;
  // The delay is repeated in two adjacent seven-bit fields: 0x40 gives 0x2040 and 0x60 gives
  // 0x3060. The loop below records the same value so that the training data matches the registers.
  McWrite32 (Data, GROUP (0x3208, Channel), P | ((UINT32)P << 7));
  McWrite32 (Data, GROUP (0x1208, Channel), P | ((UINT32)P << 7));
  for (UINT8 g = 0; g < 3; g++) {
    T->CommandDelay[g][0] = T->CommandDelay[g][1] = P;
  }

  // 0x8102040 is 0x40 repeated at bits 0, 7, 14 and 21, the value the loop below records per rank
  // for clock and control. Change both together.
  McWrite32 (Data, GROUP (0x3418, Channel), 0x8102040);
  McWrite32 (Data, GROUP (0x180C, Channel), 0x8102040);
  for (UINT8 r = 0; r < MAX_RANK; r++) {
    T->ClockDelay[r]   = 0x40;
    T->ControlDelay[r] = 0x40;
  }

  McWrite32 (Data, GROUP (0x3204, Channel), 0);
  McWrite32 (Data, GROUP (0x3414, Channel), 0);
  McWrite32 (Data, GROUP (0x1808, Channel), ((Family == 0x506E0) || (Family == 0x906E0)) ? 0x7700 : 0);
}

UINT32
EFIAPI
InitDdrIo (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_INPUTS   *Inputs   = &Data->Inputs;
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status   = MRC_STATUS (Data);
  MEMORY_CONFIG        *Config   = &Inputs->Config;
  UINT32               DramType  = Outputs->DramType;
  BOOLEAN              Lpddr3    = (BOOLEAN)(DramType == DRAM_TYPE_LPDDR3);
  BOOLEAN              Ddr4      = (BOOLEAN)(DramType == DRAM_TYPE_DDR4);
  UINT32               Family    = Inputs->CpuFamily;
  BOOLEAN              Desktop   = (BOOLEAN)((Family == 0x506E0) || (Family == 0x906E0));
  UINT8                ChannelTcl[MAX_CHANNEL] = { 0, 0 };
  UINT8                MinTcl    = 24;

  // 1. The host bridge's identity.
  UINT32  Id = PciConfigRead32 (Data, 0, 0, 0, 0);
  // Configuration register 0 holds the device identifier in its upper half, and the low byte of
  // register 8 is the revision.
  Outputs->Controller.DeviceId = (UINT16)(Id >> 16);
  Outputs->Controller.Revision = (UINT8)PciConfigRead32 (Data, 0, 0, 0, 8);

  // 2. Two DIMMs in a channel: the write latency within 4 of the read latency.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Ch = &Outputs->Controller.Channel[Channel];
    TIMING_RECORD   *T  = SelectedTiming (Data, Channel);
    // The signed casts matter because the write latency may exceed the read latency. Example: tCL
    // 16 with tCWL 10 raises tCWL to 12. This has to come before the channel timings are
    // programmed in step 30.
    if (IsChannelPresent (Outputs, Channel) && (Ch->DimmCount == 2) && ((INT32)T->tCL - (INT32)T->tCWL > 4)) {
      T->tCWL = (UINT16)(T->tCL - 4);
    }
  }

  // 3. The memory clock.
  if (IsMemoryInitStepSkipped (Data, STEP_ID_FREQUENCY_SWITCH) == 0) {
    UINT32  Result = SwitchMemoryFrequency (Data);
    // A failed switch ends the task here, before any of the I/O setup below is written.
    if (Result != MRC_SUCCESS) {
      return Result;
    }
  }

  // A clock period spans two unit intervals, so a Tck of 1250000 gives 625. The compensation
  // helpers read this output, so it has to be stored before they are called.
  Outputs->UnitIntervalPs = (UINT16)(Outputs->Tck / 2000);
  UINT32  Ui = Max1 (Outputs->UnitIntervalPs);

  // 4-5. DDR I/O control; the version.
  UINT32  IoControl = McRead32 (Data, MC_DDR_IO_CONTROL) & ~(BIT10 | BIT22);
  // Bit 10 has the opposite sense of the flag: it is set when the option is off. Step 29 tests the
  // same flag to choose its lane list.
  if ((Config->Flags & MEMORY_FLAG_DDR_IO_OPTION) == 0) {
    IoControl |= BIT10;
  }

  if ((Config->Flags & MEMORY_FLAG_DDR_IO_OPTION2) != 0) {
    IoControl |= BIT22;
  }

  if (Lpddr3) {
    // The whole eight-bit control-line map goes into bits 12 to 19, the same map
    // ProgramChannelEnables splits by channel for the chip selects.
    IoControl = (IoControl & ~0xFF000U) | ((UINT32)Config->Lpddr3ControlMap << 12) | BIT11;
  } else if (Ddr4) {
    IoControl |= BIT20;
  }

  McWrite32 (Data, MC_DDR_IO_CONTROL, IoControl);
  McWrite32 (Data, MC_VERSION, ((UINT32)Outputs->Version[0] << 24) | ((UINT32)Outputs->Version[1] << 16) |
                               ((UINT32)Outputs->Version[2] << 8) | Outputs->Version[3]);

  // 6-7. 1.5 V DDR3; each channel's read latency.
  UINT32   Vdd     = SelectedVdd (Data);
  UINT32   VddDiv  = Max1 (Vdd);
  BOOLEAN  HighVdd = (BOOLEAN)(Vdd > 1350);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      ChannelTcl[Channel] = (UINT8)SelectedTiming (Data, Channel)->tCL;
      if (ChannelTcl[Channel] < MinTcl) {
        MinTcl = ChannelTcl[Channel];
      }
    }
  }

  // 8. Ranks, clocks, CKE and chip selects.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // Called for absent channels too, because their enables have to be cleared.
    ProgramChannelEnables (Data, Channel);
  }

  // 9. Per-rank lane defaults and the seeds of the trained delays.
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Outputs->RankMask & (1U << Rank)) == 0) {
      continue;
    }

    // These words are the register side of SeedRankDelays. The write word, for instance, is 0x60 |
    // 0x40 << 9 | 0x3F << 20 = 0x3F08060, the same three write seeds, so both places have to
    // change together.
    McWrite32 (Data, BROADCAST (0x00 + 4U * Rank), 0x2004040);
    McWrite32 (Data, BROADCAST (0x10 + 4U * Rank), 0x88888888);
    McWrite32 (Data, BROADCAST (0x20 + 4U * Rank), 0x3F08060);
    McWrite32 (Data, BROADCAST (0x30 + 4U * Rank), 0x88888888);
    SeedRankDelays (Data, Rank);
  }

  // 10. DDR4: the read reference from the termination table.
  if (Ddr4) {
    SetReadVrefFromTermination (Data, 1, 0);
  }

  // 11-14.
  McWrite32 (Data, BROADCAST (0x48), 0);
  for (UINT32 Offset = 0x50; Offset <= 0x5C; Offset += 4) {
    McWrite32 (Data, BROADCAST (Offset), 0x88888888);
  }

  McWrite32 (Data, BROADCAST (0x7C), 0);
  // Clears the per-lane offsets, so the lanes start at the shared codes. RecenterCompOffsets later
  // reads this register.
  McWrite32 (Data, BROADCAST (0x68), 0);

  UINT32  Comp = 0x860000 | ((Inputs->AltCompMode != 0) ? BIT1 : 0) | ((Ddr4 && (Inputs->AltCompMode == 0)) ? BIT0 : 0);
  McWrite32 (Data, DDR_IO_COMP_CONTROL, Comp);
  // AdjustCompTargets starts from this cached value and replaces bits 8 to 16, so it has to be
  // stored before step 28.
  Status->Reg3A28 = Comp;

  UINT32  V80 = (HighVdd ? BIT19 : 0) | (Lpddr3 ? 0x90000000U : 0);
  McWrite32 (Data, BROADCAST (0x80), V80);

  UINT32  Rate = Outputs->DataRate;
  UINT32  C    = (Rate >= 1867) ? 8 : (Rate >= 1600) ? 10 : (Rate >= 1333) ? 13 : 15;
  // Bits 10 to 13 are clear in the constant, leaving room for C. At 1600 C is 10, which gives
  // 0xFDFA810.
  UINT32  V6C  = ((C & 0xF) << 10) | 0xFDF8010;
  if (Lpddr3) {
    V6C = (V6C & ~(7U << 28)) | ((UINT32)(Config->Lpddr3Option & 7) << 28);
  }

  McWrite32 (Data, BROADCAST (0x6C), V6C);

  // 15. Each lane's control word with its stagger step.
  UINT32  W70 = Lpddr3 ? 0x3F180 : 0x3F000;
  W70 |= (Comp & BIT0) << 21;
  // The lane word repeats fields of the compensation control word: bit 0 goes to bit 21, bit 1 to
  // both 22 and 25, and bits 17 to 19 to 26 to 28. A change to Comp therefore changes the lanes
  // too.
  W70 |= ((Comp >> 1) & 1) << 22 | ((Comp >> 1) & 1) << 25;
  W70 |= ((Comp >> 17) & 7) << 26;
  if (Inputs->LowPowerLateStepping != 0) {
    W70 |= BIT19;                   // the later low-power steppings' lane option
  }

  if (Ddr4) {
    W70 |= BIT20;
  }

  if (Rate < 1600) {
    W70 |= BIT29;
  }

  UINT8  Lanes = (Outputs->LaneCount != 0) ? Outputs->LaneCount : 8;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // With AltCompMode set, an absent channel's lanes are programmed as well. Its read latency is
    // still 0, which makes Span -6.
    if (!IsChannelPresent (Outputs, Channel) && (Inputs->AltCompMode == 0)) {
      continue;
    }

    MEMORY_INIT_STATUS_CHANNEL  *StatusCh = &Status->Channel[Channel];
    CHANNEL_TRAINING            *T        = &Outputs->Controller.Channel[Channel].Training;
    // Seeds the cache that SetLaneRangeBit builds on, so it has to be in place before the
    // impedance targets run in step 23.
    StatusCh->Last3080 = V80;
    for (UINT8 Lane = 0; (Lane < Lanes) && (Lane < MAX_LANE); Lane++) {
      T->LaneOffsetImage[Lane]  = 0;
      T->LaneOffsetImage2[Lane] = 0;
      // Both receive-control updates start from this cached word and replace their own bits in it.
      StatusCh->LastLane6C[Lane] = V6C;
      INT32   Span    = 2 * (INT32)ChannelTcl[Channel] - 6;
      // Spreads the lanes over Span in the order of mLaneStagger, so neighbouring lanes land
      // apart. Example: tCL 14 gives Span 22, and with 8 lanes lane 1 gets 4 * 22 / 8 = 11. The
      // mask also folds a negative result into five bits.
      UINT32  Stagger = (UINT32)((INT32)mLaneStagger[Lane] * Span / (INT32)Lanes) & 0x1F;
      UINT32  Value   = W70 | Stagger;
      McWrite32 (Data, LANE_BLOCK (Channel, Lane) + 0x70, Value);
      StatusCh->LastLane70[Lane] = Value;
    }
  }

  // 16-18. Reference voltages and their trim.
  UINT16  A = (UINT16)((((Vdd - VDD_OFFSET_MV) & 0xFFFF) * 192) / VddDiv - 20);
  // Adding half of Vdd rounds 4608 / Vdd to the nearest whole number. At 1200 mV B is 4 and A is
  // 250 * 192 / 1200 - 20 = 20, so both registers receive 0x518154.
  UINT32  B = (4608 + Vdd / 2) / VddDiv;
  McWrite32 (Data, DDR_IO_VREF_CONTROL, B * 0x40000 + 0x418140 + A);
  McWrite32 (Data, DDR_IO_VREF_COPY, B * 0x40000 + 0x418140 + A);

  // The ratio of VccIO to Vdd is scaled so that the trim is searched as a signed distance from
  // 1000. VccIO 950 at 1200 mV gives 1187 - 1000 = 187, matched exactly by 125 + 62, which is code
  // 46.
  INT16  TrimTarget = (INT16)((UINT32)Inputs->VccIoMv * 192000 / (VddDiv * 128) - 1000);
  McWrite32 (Data, DDR_IO_VREF_TRIM, ((SelectVrefTrimCode (TrimTarget) & 0xFF) + (2880 / VddDiv) * 64) * 0x1000 + 0x51C);

  UINT32  V84 = ((HighVdd ? 1U : 0U) << 26) | 0x3E00000;
  McWrite32 (Data, BROADCAST (0x84), V84);
  Status->Reg3684 = V84;

  // 19-20. Command, control, clock and CKE groups.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      ProgramCommandGroups (Data, Channel, HighVdd);
    }
  }

  McWrite32 (Data, MC_REGISTER_UPDATE, 0x15);

  // 21. The compensation register's starting value, kept for the compensation steps.
  UINT32  Start = ((HighVdd ? 1U : 0U) | 0xC) << 25;
  // Bits 27 and 28 come from the 0xC above; these two families start without them.
  if (Desktop) {
    Start &= ~(BIT27 | BIT28);
  }

  if (Vdd <= 1200) {
    Start |= BIT26;
  }

  // No register is written here. The first SetSlewTarget below loads this cache, replaces its own
  // field in the low 20 bits and writes the rest along, so the value has to be stored before step
  // 22.
  Status->CompTargetsB = Start;

  // 22-23. Slew rates and impedances.
  BOOLEAN  TwoClockCommands = FALSE;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    TwoClockCommands = (BOOLEAN)(TwoClockCommands ||
                                 (IsChannelPresent (Outputs, Channel) && (SelectedTiming (Data, Channel)->NMode == 2)));
  }

  for (UINT8 i = 0; i < 4; i++) {
    UINT8  Cells = mSlewCells[i];
    if (mSlewGroups[i] == 6) {
      // 0x59 reaches the minimum of 70 cells for group 6 in SetSlewTarget, so it can use the mode
      // bit. The LPDDR3 count 0x3F and the default 0x35 stay below it.
      Cells = Lpddr3 ? 0x3F : (TwoClockCommands ? 0x59 : Cells);
    }

    SetSlewTarget (Data, mSlewGroups[i], Cells, TRUE);
  }

  for (UINT8 Group = 0; Group < 5; Group++) {
    // Each call keeps its result, so the caches gather all the targets one field at a time. Group
    // 0 can also switch the range bit in the lane controls.
    SetCompTargetOhms (Data, Group, TargetImpedance (Data, Group), TRUE);
  }

  // 24. Compensation currents.  A profile at VDD 950 mV, or one whose
  // VDD - 950 equals VccIO, would divide by zero: the field's limit then.
  UINT32  X       = (UINT32)CompResistor (Data, 2) * (50000 / Ui);
  UINT32  Div1    = Vdd - VDD_OFFSET_MV;
  UINT32  Div2    = (UINT32)Inputs->VccIoMv - Div1;
  UINT32  E       = (Div1 == 0) ? 127 : X / Div1;
  UINT32  F       = (Div2 == 0) ? 127 : X / Div2;
  // Each current has a seven-bit field, E at bit 17 and F at bit 24, so a larger quotient would
  // spill into its neighbour. Example: resistor 100 at 625 ps gives X = 8000; with Vdd 1200 and
  // VccIO 950, E is 32 and F is 11.
  E = (E > 127) ? 127 : E;
  F = (F > 127) ? 127 : F;
  McWrite32 (Data, DDR_IO_COMP_CURRENT, (F << 24) | (E << 17) | 0xE7C0 | (A & 0x3F));

  // 25-27.
  UINT32  Io2008 = (McRead32 (Data, MC_DDR_IO_CONTROL) & 0xFFFFFF36U) | 0x800316;
  // The register is read back and its bits above 7 are preserved, so the option, map and DRAM-type
  // bits of step 4 remain.
  McWrite32 (Data, MC_DDR_IO_CONTROL, Io2008);
  Status->Reg2008 = Io2008;
  McWrite32 (Data, 0x2000, 0);
  McWrite32 (Data, 0x2004, 0);

  UINT32  Misc = McRead32 (Data, DDR_IO_COMP_MISC) & ~(7U << 24);
  McWrite32 (Data, DDR_IO_COMP_MISC, Misc | ((DramType == DRAM_TYPE_DDR3) ? 3U : 6U) << 24);

  McWrite32 (Data, BROADCAST (0x64), 0x80000000);
  McWrite32 (Data, 0x3824, 0x2000000);
  McWrite32 (Data, 0x3914, 0x2000000);
  McWrite32 (Data, 0x3724, 0x2000000);

  // 28.
  if (Inputs->AltCompMode != 0) {
    AdjustCompTargets (Data);
  }

  // 29. The lanes' 0x8C registers.
  McWrite32 (Data, 0xD8C, 0xC0);
  UINT32  Q = ((Config->Flags2 & MEMORY_FLAG2_RECV_OPTION) != 0) ? 0x10000 : 0;
  if ((Config->Flags & MEMORY_FLAG_DDR_IO_OPTION) == 0) {
    McWrite32 (Data, 0xC8C, 0xC0);
    McWrite32 (Data, 0x58C, 0x80);
    McWrite32 (Data, 0x48C, 0x80);
    McWrite32 (Data, 0x78C, 0x80);
    McWrite32 (Data, 0x68C, 0x80);
    // The receive option reaches two lanes, and which two depends on the branch: 0x38C and 0x88C
    // here, 0xA8C and 0x48C in the other. The write to 0x3920 after the branches repeats it.
    McWrite32 (Data, 0x38C, Q);
    McWrite32 (Data, 0x88C, Q);
  } else {
    McWrite32 (Data, 0x58C, 0xC0);
    McWrite32 (Data, 0x98C, 0x80);
    McWrite32 (Data, 0x18C, 0x80);
    McWrite32 (Data, 0xB8C, 0x80);
    McWrite32 (Data, 0x38C, 0x80);
    McWrite32 (Data, 0xA8C, Q);
    McWrite32 (Data, 0x48C, Q);
  }

  McWrite32 (Data, 0x3920, Q);

  // 30. The controller's registers.
  ProgramVddCode (Data, Vdd);
  // Runs after the write latency was adjusted in step 2, so the corrected tCWL is what gets
  // programmed.
  ProgramChannelTimings (Data);
  ProgramRefreshTimings (Data);
  ProgramControllerConfig (Data);
  ProgramAddressDecoder (Data);
  if (Ddr4) {
    ProgramOdtMatrix (Data, 1);
  }

  RequestRegisterUpdate (Data);

  // 31. Early steppings settle the I/O by toggling it.
  if (((Family == 0x406E0) && (Inputs->CpuStepping <= 1)) || ((Family == 0x506E0) && (Inputs->CpuStepping == 0))) {
    for (UINT32 i = 0; i < 254; i++) {
      // Bits 7 and 6 are pulsed in turn, with the plain value written after each, so the register
      // ends every round at V80.
      McWrite32 (Data, BROADCAST (0x80), V80 | 0x80);
      McWrite32 (Data, BROADCAST (0x80), V80);
      McWrite32 (Data, BROADCAST (0x80), V80 | 0x40);
      McWrite32 (Data, BROADCAST (0x80), V80);
      UINT32  Reset = ResetDdrIo (Data);
      // A failed reset stops the toggling at once and becomes the result of the whole task.
      if (Reset != MRC_SUCCESS) {
        return Reset;
      }
    }
  }

  return MRC_SUCCESS;
}
