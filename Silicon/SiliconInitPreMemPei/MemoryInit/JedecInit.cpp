/** @file
  DRAM reset and initialisation: DDR I/O reset (plain and with the lanes
  parked), the DDR3/DDR4 reset and clock-enable sequence, the LPDDR3 reset
  and mode registers, JEDEC initialisation by DRAM type (task 0xDD26 and
  the re-initialisation entry of the training steps) and the lane reload
  of warm and S3 boots (task 0xDD70).
**/
#include "MemoryInit.h"

#define MC_CHANNEL_STRIDE     0x400
// The per-channel lane registers in the DDR I/O space sit 0x100 apart, while the controller
// registers from 0x4000 up use the wider 0x400 stride above, so the two must not be swapped.
#define MC_IO_CHANNEL_STRIDE  0x100
#define MC_LANE_STRIDE        0x200
#define MC_IO_BROADCAST       0x3000

#define MC_INIT_CONTROL       0x5030
#define MC_IO_RESET           BIT24
#define MC_CLOCK_ENABLE       BIT22
#define MC_READY              0x5084
#define MC_DRAM_RESET_MARK    0x4D90
#define MC_MR_PROGRAMMING     0x4D94
#define MC_CKE                0x4190
#define MC_IO_OPTION          0x1C20
#define MC_PARK_CONTROL       0x2008
#define MC_COMMAND_HOLD       0x401C
#define MC_LANE_RELOAD        0x4254
#define MC_LPDDR3_PATTERN     0x4224
#define MC_DDR4_PATTERN       0x4228

#define LANE_CONTROL          0x80
#define LANE_RECEIVE_LOAD     BIT20
#define LANE_PARKED           BIT24

// McDelay counts in ticks, and 24 of them make a microsecond. A bare McDelay (Data, 1) is
// therefore about 42 ns, not 1 us.
#define TICKS_PER_US          24

// Lanes are spaced wider than channels, so one lane's registers for both channels lie side by
// side. Channel 1, lane 2, offset 0x80 gives 0x100 + 0x400 + 0x80 = 0x580.
STATIC
UINT32
LaneRegister (
  IN UINT32  Channel,
  IN UINT32  Lane,
  IN UINT32  Offset
  )
{
  return MC_IO_CHANNEL_STRIDE * Channel + MC_LANE_STRIDE * Lane + Offset;
}

// One write here reaches the lanes of a channel together; channel 1 with offset 0x80 gives 0x3180.
// Callers take the value to write from lane 0 instead of reading this address.
STATIC
UINT32
ChannelBroadcast (
  IN UINT32  Channel,
  IN UINT32  Offset
  )
{
  return MC_IO_BROADCAST + MC_IO_CHANNEL_STRIDE * Channel + Offset;
}

// Sets the reset bit and waits for the hardware to clear it again. A time-out is latched in the
// status block, and nothing in this function clears the latch.
UINT32
EFIAPI
ResetDdrIo (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // An I/O that once stayed in reset is not reset again in the same
  // attempt: every later caller gets the time-out at once, and the task
  // runner ends the step that met it with the time-out.
  MEMORY_INIT_STATUS  *State = MRC_STATUS (Data);
  if (State->IoResetTimedOut != 0) {
    return MRC_TIMEOUT;
  }

  McWrite32 (Data, MC_INIT_CONTROL, McRead32 (Data, MC_INIT_CONTROL) | MC_IO_RESET);
  UINT32  TimedOut = WaitForBitsClear (Data, MC_INIT_CONTROL, MC_IO_RESET);
  // The 60 us settling time (1440 ticks) runs before the result is looked at, so it also passes
  // after a time-out.
  McDelay (Data, 60 * TICKS_PER_US);
  if (TimedOut != 0) {
    State->IoResetTimedOut = 1;
    return MRC_TIMEOUT;
  }

  return MRC_SUCCESS;
}

// Polls bit 16 of the ready register against a millisecond clock. JedecInit calls this after
// ResetDdrIo has succeeded and before it sends anything to the DRAMs.
UINT32
EFIAPI
WaitDdrIoReady (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEM_GET_TIME_MS  Now   = MRC_CALLS (Data)->Platform.GetTimeMs;
  UINT64           Start = Now (Data);

  while ((McRead32 (Data, MC_READY) & BIT16) == 0) {
    if (Now (Data) - Start >= MRC_HANDSHAKE_TIMEOUT_MS) {
      // The bit is sampled once more at the deadline, because it may have come up between the last
      // poll and the clock reading.
      return ((McRead32 (Data, MC_READY) & BIT16) != 0) ? MRC_SUCCESS : MRC_TIMEOUT;
    }
  }

  return MRC_SUCCESS;
}

// Changes lane settings, runs ResetDdrIo and puts the settings back. Mode 0x10 clears the parked
// bit in the lane control register, mode 0 zeroes two per-lane fields and forces bits in the park
// control, and other modes give a plain reset.
UINT32
EFIAPI
ResetDdrIoParked (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT16            Mode
  )
{
  MEMORY_INIT_STATUS  *State = MRC_STATUS (Data);
  UINT32              LaneControl[MAX_CHANNEL] = { 0, 0 };
  UINT32              Kept44[MAX_CHANNEL][MAX_LANE];
  UINT32              Kept68[MAX_CHANNEL][MAX_LANE];
  // The save arrays hold MAX_LANE entries per channel, so the count is clamped before it is used
  // as a loop bound.
  UINT32              Lanes = (Data->Outputs.LaneCount > MAX_LANE) ? MAX_LANE : Data->Outputs.LaneCount;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    if (Mode == 0x10) {
      // Lane 0 stands for the whole channel here: its value is broadcast now and again on restore,
      // so lanes that differed in this register would all end up with lane 0's setting.
      LaneControl[Channel] = McRead32 (Data, LaneRegister (Channel, 0, LANE_CONTROL));
      McWrite32 (Data, ChannelBroadcast (Channel, LANE_CONTROL), LaneControl[Channel] & ~LANE_PARKED);
    } else if (Mode == 0) {
      for (UINT32 Lane = 0; Lane < Lanes; Lane++) {
        Kept44[Channel][Lane] = McRead32 (Data, LaneRegister (Channel, Lane, 0x44));
        // Bits 5:0 go to zero here and bits 16:12 of register 0x68 below; the full words are kept
        // so that the restore is exact.
        McWrite32 (Data, LaneRegister (Channel, Lane, 0x44), Kept44[Channel][Lane] & ~0x3FU);
        Kept68[Channel][Lane] = McRead32 (Data, LaneRegister (Channel, Lane, 0x68));
        McWrite32 (Data, LaneRegister (Channel, Lane, 0x68), Kept68[Channel][Lane] & ~(0x1FU << 12));
      }
    }
  }

  if (Mode == 0) {
    // Bits 23 and 5 are added to the Reg2008 shadow, not to a value read back, so the shadow must
    // be current when this is called.
    McWrite32 (Data, MC_PARK_CONTROL, State->Reg2008 | 0x800020);
  }

  // The status is held until the end, so the lane settings are restored even when the reset timed
  // out.
  UINT32  Status = ResetDdrIo (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    if (Mode == 0x10) {
      McWrite32 (Data, ChannelBroadcast (Channel, LANE_CONTROL), LaneControl[Channel]);
    } else if (Mode == 0) {
      for (UINT32 Lane = 0; Lane < Lanes; Lane++) {
        McWrite32 (Data, LaneRegister (Channel, Lane, 0x44), Kept44[Channel][Lane]);
        McWrite32 (Data, LaneRegister (Channel, Lane, 0x68), Kept68[Channel][Lane]);
      }
    }
  }

  if (Mode == 0) {
    // The forced value is written again after the lanes have their settings back, and the next
    // write then drops bits 23 and 5, leaving the plain shadow value.
    McWrite32 (Data, MC_PARK_CONTROL, State->Reg2008 | 0x800020);
    McWrite32 (Data, MC_PARK_CONTROL, State->Reg2008);
  }

  return Status;
}

/// Writes the clock-enable rank mask of every populated channel.
STATIC
VOID
EnableRankClocks (
  IN MEMORY_INIT_DATA  *Data,
  IN BOOLEAN           Lpddr3
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CONST CHANNEL_OUTPUT  *Ch    = &Data->Outputs.Controller.Channel[Channel];
    // LPDDR3 takes its mask from the chip-select map, the other types from the populated ranks.
    UINT32                Ranks  = Lpddr3 ? Ch->Lpddr3ChipSelectMap : Ch->RankMask;
    UINT32                Offset = MC_CHANNEL_STRIDE * Channel + MC_CKE;
    // The mask goes into bits 19:16 and the rest of the register is kept. Ranks 0 and 1 on channel
    // 1 (mask 0x3) put 0x30000 into that field at 0x4590.
    McWrite32 (Data, Offset, (McRead32 (Data, Offset) & ~(0xFU << 16)) | ((Ranks & 0xF) << 16));
  }
}

// Drives the reset line low, holds it, releases it, then starts the clock and last raises clock
// enable. The order and waits follow the JEDEC power-up sequence, and mode registers may be sent
// only after this returns.
VOID
EFIAPI
ResetDram (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_CALL_TABLE  *Calls   = MRC_CALLS (Data);
  MEMORY_INIT_OUTPUTS     *Outputs = &Data->Outputs;
  UINT32                  Base     = Data->Inputs.PciExpressBase;

  Calls->Platform.SetDramReset (Base, 1);
  McWrite32 (Data, MC_DRAM_RESET_MARK, 0xF);
  Calls->Platform.SetDramReset (Base, 0);

  UINT32  Microseconds = 200;
  // The modulo keeps the profile number inside the Vdd table whatever the configuration holds.
  UINT32  Vdd          = Outputs->Vdd[Data->Inputs.Config.MemoryProfile % MAX_PROFILE];
  if ((Vdd != 0) && (Outputs->DramVoltageRequested == 0)) {
    // The voltage is requested while the DRAMs are held in reset. The hold time is passed by
    // address, so the request can change the 200 us default.
    RequestDramVoltage (Data, Vdd, &Microseconds);
  }

  // Later initialisations hold reset for 1 us (24 ticks) instead of 200 us (4800 ticks). This
  // comes after the voltage step and so overrides any time set there.
  if (Outputs->JedecInitDone != 0) {
    Microseconds = 1;
  }

  McDelay (Data, Microseconds * TICKS_PER_US);
  Calls->Platform.SetDramReset (Base, 1);
  // The DRAMs get 500 us after reset release, with clock enable still to come, for their internal
  // start-up.
  McDelay (Data, 500 * TICKS_PER_US);

  McWrite32 (Data, MC_INIT_CONTROL, McRead32 (Data, MC_INIT_CONTROL) | MC_CLOCK_ENABLE);
  McDelay (Data, 1);
  EnableRankClocks (Data, FALSE);
  McDelay (Data, TICKS_PER_US);
}

// LPDDR3 is reset by a command and not by a reset line: clocks and clock enables come up first,
// then each populated rank gets a write to mode register 63. The first failing rank ends the
// routine.
UINT32
EFIAPI
ResetLpddr (
  IN MEMORY_INIT_DATA  *Data
  )
{
  McWrite32 (Data, MC_DRAM_RESET_MARK, 0xF);
  McWrite32 (Data, MC_INIT_CONTROL, (McRead32 (Data, MC_INIT_CONTROL) & ~BIT3) | MC_CLOCK_ENABLE);
  McDelay (Data, 1);
  EnableRankClocks (Data, TRUE);
  McDelay (Data, 200 * TICKS_PER_US);

  // The hold argument of the reset command is dropped on fast boots only.
  BOOLEAN  Hold = (BOOLEAN)(Data->Inputs.BootType != MEMORY_BOOT_FAST);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      if (Data->Outputs.LpddrCommandTrainingDone != 0) {
        SendDramCommand1B (Data, Channel, Rank);
        McDelay (Data, TICKS_PER_US);
      }

      UINT32  Status = IssueModeRegisterCommand (Data, Channel, Rank, 63, 0xFC, TRUE, Hold);
      if (Status != MRC_SUCCESS) {
        return Status;
      }
    }
  }

  // One wait after the last rank covers the whole set, giving the DRAMs time to finish their own
  // initialisation before further commands.
  McDelay (Data, 10 * TICKS_PER_US);
  return MRC_SUCCESS;
}

// Runs ZQ calibration, then writes MR2, MR1, MR3 and MR11 to each populated rank. Both completion
// flags are set only at the end, so an error return leaves them as they were.
UINT32
EFIAPI
ProgramLpddrModeRegisters (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;

  UINT32  Status = IssueZqCalibration (Data, 3, 0);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  UINT32  Rate = Outputs->DataRate;
  UINT8   Mr2;
  // The limits sit just above the nominal rates: 1600 gives 0x1A, and with write latency set B it
  // becomes 0x5A. A rate above 2133 is refused before any of the four mode registers is written.
  if (Rate < 1334) {
    Mr2 = 0x18;
  } else if (Rate < 1601) {
    Mr2 = 0x1A;
  } else if (Rate < 1868) {
    Mr2 = 0x1C;
  } else if (Rate <= 2133) {
    Mr2 = 0x1E;
  } else {
    return MRC_TRAINING_FAILED;
  }

  if (Outputs->Lpddr3WriteLatencySetB != 0) {
    Mr2 |= 0x40;
  }

  BOOLEAN  HighSpeedOdt = (BOOLEAN)(Outputs->ControllerOption != 0);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      STATIC CONST UINT8  Registers[4] = { 2, 1, 3, 11 };
      STATIC CONST UINT8  Slots[4]     = { 2, 1, 3, MR_SLOT_LPDDR3_MR11 };
      UINT8  Values[4] = { Mr2, 0x43, 0x01, 0 };
      // MR11 becomes 4 only on rank 0 of a channel that also has rank 1, and only with the
      // controller option set; otherwise it is 0.
      Values[3] = ((Rank == 0) && HighSpeedOdt && (IsRankPresent (Data, 1, Channel) != 0)) ? 4 : 0;

      for (UINT32 i = 0; i < 4; i++) {
        // Once the slots are valid they win over the values computed above, so settings changed
        // since the first pass survive a re-initialisation. The first pass fills the slots.
        if (Outputs->ModeRegistersValid != 0) {
          Values[i] = (UINT8)GetModeRegisterSlot (Data, Channel, Rank, Slots[i]);
        } else {
          SetModeRegisterSlot (Data, Channel, Rank, Slots[i], Values[i]);
        }

        Status = IssueModeRegisterCommand (Data, Channel, Rank, Registers[i], Values[i], FALSE, FALSE);
        if (Status != MRC_SUCCESS) {
          return Status;
        }
      }
    }

    if (Outputs->JedecInitDone == 0) {
      UINT32  Offset = MC_IO_OPTION + MC_IO_CHANNEL_STRIDE * Channel;
      UINT32  Value  = McRead32 (Data, Offset);
      // With the option set, bit 5 is set and bit 4 cleared; without it both are set. This happens
      // only on the first pass, and the flag is raised after the loop so that both channels are
      // covered.
      McWrite32 (Data, Offset, HighSpeedOdt ? ((Value & ~BIT4) | BIT5) : (Value | BIT4 | BIT5));
    }
  }

  Outputs->JedecInitDone      = 1;
  Outputs->ModeRegistersValid = 1;
  return MRC_SUCCESS;
}

/// The DDR4 mode-register sequence: MR3, 6, 5, 4, 2, 1, 0, then ZQ calibration.
STATIC
UINT32
InitDdr4 (
  IN MEMORY_INIT_DATA  *Data,
  IN BOOLEAN           WasValid
  )
{
  UINT32  Rate           = Data->Outputs.DataRate;
  // These two codes depend on the data rate alone. At 2133 the MR3 code is 1 and Tccdl is 6, which
  // MR6 receives as 2.
  UINT8   WriteLatency   = (Rate <= 1600) ? 0 : ((Rate <= 2400) ? 1 : 2);
  UINT8   Tccdl          = (Rate <= 1333) ? 4 : ((Rate <= 1867) ? 5 : ((Rate <= 2400) ? 6 : 7));

  UINT32  Status = SendDdr4Mr3 (Data, 0, 0, 0, 0, 0, 0, 0, WriteLatency);
  // Each step runs only if the one before it succeeded, so the first error is the one returned and
  // the VrefDQ step at the end is skipped.
  if (Status == MRC_SUCCESS) {
    Status = SendDdr4Mr6 (Data, 0, 0, 0, (UINT8)(Tccdl - 4), Data->Outputs.JedecInitDone);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr4Mr5 (Data, 0, 0, 0, 0, 0, 0, 0);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr4Mr4 (Data, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr4Mr2 (Data, 0);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr4Mr1 (Data, 1, 0, 0, 0, 0);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr4Mr0 (Data, 0, 0, 0, 1);
  }

  if (Status == MRC_SUCCESS) {
    Status = IssueZqCalibration (Data, 3, 0);
  }

  if (Status != MRC_SUCCESS) {
    return Status;
  }

  // The first initialisation derives VrefDQ from the terminations.  The
  // reset lost the DRAMs' VrefDQ, so later ones re-apply the kept write
  // reference: the ranks' MR6 value, then each DRAM's own.
  if (!WasValid) {
    SetWriteVrefFromTermination (Data);
  } else {
    SetMarginParameter (Data, MarginWriteVref, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2);
    SetMarginParameter (Data, MarginWriteVref, 0, 0, 1, 0, 0, 0x1FF, 0, 0, 0, 2);
  }

  return MRC_SUCCESS;
}

/// The DDR3 mode-register sequence: MR2, 3, 1, 0, then ZQ calibration.
STATIC
UINT32
InitDdr3 (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Status = SendDdr3Mr2 (Data, 0);
  if (Status == MRC_SUCCESS) {
    // This call fills the MR3 place in the DDR3 order, despite the DDR4 in its name.
    Status = SetDdr4MprMode (Data, 0, 0);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr3Mr1 (Data, 0, 0, 0, 0, 0, 0);
  }

  if (Status == MRC_SUCCESS) {
    Status = SendDdr3Mr0 (Data, 0, 0, 0, 1);
  }

  if (Status == MRC_SUCCESS) {
    Status = IssueZqCalibration (Data, 3, 0);
  }

  return Status;
}

// Brings the DDR I/O out of reset, then resets and programs the DRAMs by type. It serves first and
// repeated initialisation alike; the JedecInitDone and ModeRegistersValid flags select shorter
// waits and kept values on later runs.
UINT32
EFIAPI
JedecInit (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  // Taken before anything below sets the flag, so InitDdr4 can tell a first initialisation from a
  // repeated one.
  BOOLEAN              WasValid  = (BOOLEAN)(Outputs->ModeRegistersValid != 0);

  UINT32  Status = ResetDdrIo (Data);
  if (Status == MRC_SUCCESS) {
    Status = WaitDdrIoReady (Data);
  }

  if (Status != MRC_SUCCESS) {
    Outputs->ModeRegistersValid = 1;
    return Status;
  }

  // Set to 0xF before the DRAM reset and back to 0 on both paths that follow, so a new return in
  // between must clear it as well.
  McWrite32 (Data, MC_MR_PROGRAMMING, 0xF);
  if (Outputs->DramType == DRAM_TYPE_LPDDR3) {
    Status = ResetLpddr (Data);
    // Until command training is done the mode registers are left alone; a later call, with
    // training finished, programs them.
    if (Outputs->LpddrCommandTrainingDone != 0) {
      Status = ProgramLpddrModeRegisters (Data);
    }

    McWrite32 (Data, MC_MR_PROGRAMMING, 0);
    return Status;
  }

  ResetDram (Data);
  Status = (Outputs->DramType == DRAM_TYPE_DDR4) ? InitDdr4 (Data, WasValid) : InitDdr3 (Data);
  McWrite32 (Data, MC_MR_PROGRAMMING, 0);

  // JedecInitDone is still clear while ResetDram runs on the first pass, which gives that pass the
  // long reset hold. It must not be set earlier.
  if (Outputs->JedecInitDone == 0) {
    UINT8  Option = (Outputs->DramType == DRAM_TYPE_DDR3) ? Data->Inputs.Ddr3IoOption : Data->Inputs.Ddr4IoOption;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (!IsChannelPresent (&Data->Outputs, Channel)) {
        continue;
      }

      UINT32  Offset = MC_IO_OPTION + MC_IO_CHANNEL_STRIDE * Channel;
      UINT32  Value  = McRead32 (Data, Offset);
      // Option 0 sets bits 4 and 5; any other option writes the register back unchanged.
      McWrite32 (Data, Offset, (Option == 0) ? (Value | BIT4 | BIT5) : Value);
    }

    Outputs->JedecInitDone = 1;
  }

  Outputs->ModeRegistersValid = 1;
  return Status;
}

// For each populated rank, selects the rank in the lane control register with the load bit set,
// then sets the reload bit and the type's pattern register for the channel.
UINT32
EFIAPI
ReloadLaneRankSettings (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // Read once per channel from lane 0, so the rank writes differ only in their rank field.
    UINT32  Control = McRead32 (Data, LaneRegister (Channel, 0, LANE_CONTROL)) | LANE_RECEIVE_LOAD;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        // The rank number goes into bits 23:22, so rank 2 adds 0x800000. The register is not put
        // back afterwards: the highest populated rank stays selected with the load bit set.
        McWrite32 (Data, ChannelBroadcast (Channel, LANE_CONTROL), (Control & ~(3U << 22)) | ((UINT32)Rank << 22));
      }
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    McWrite32 (Data, Base + MC_LANE_RELOAD, McRead32 (Data, Base + MC_LANE_RELOAD) | BIT4);
    // DDR3 matches neither branch and gets no pattern write.
    if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
      McWrite32 (Data, Base + MC_LPDDR3_PATTERN, 0x06060606);
    } else if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
      McWrite32 (Data, Base + MC_DDR4_PATTERN, 0x02020202);
    }
  }

  return MRC_SUCCESS;
}
