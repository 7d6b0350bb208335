/** @file
  The DRAM command path: the mode-register command register of each
  channel (write, read with the board's bit swizzle, per-DRAM write), ZQ
  calibration, the rank command sequencer with address mirroring, and the
  composition of the DDR3 and DDR4 mode registers from the selected
  timings and the board's on-die-termination tables.

  Every composer stores its per-DIMM values in the DIMM record while the
  mode registers are not valid yet, and replays the stored values once
  they are, so the first initialisation fixes the image that later
  re-initialisations and fast boots reuse.
**/
#include "MemoryInit.h"

// Spacing of the per-channel register banks, so MC_MR_COMMAND of channel 1 sits at 0x4614.
// MC_MR_FLUSH and MC_TEST_STATUS are used without it because one register serves all channels, and
// MC_TEST_CONTROL and MC_TEST_STATE step by 8 and 4 bytes instead.
#define MC_CHANNEL_STRIDE        0x400
#define MC_MR_COMMAND            0x4214
#define MC_MR_READ_DATA          0x4218
#define MC_MR_BUSY               BIT31
#define MC_COMMAND_HOLD          0x401C
#define MC_SEQUENCE_QUEUE_RESET  0x41C0
#define MC_SEQUENCE_QUEUE        0x41C8
#define MC_SEQUENCE_CONTROL      0x419C
#define MC_SEQUENCE_START        0x41D0
#define MC_MR_FLUSH_STATUS       0x43D0
#define MC_MR_FLUSH              0x4FD0
#define MC_TEST_CONTROL          0x48A8
#define MC_TEST_STATE            0x48B8
#define MC_TEST_STATUS           0x4804

#define CPU_FAMILY_LOW_POWER_A   0x406E0
#define CPU_FAMILY_LOW_POWER_B   0x806E0

/// DRAM command pins (ACT_n on DDR4, then RAS_n, CAS_n, WE_n).
#define DDR4_COMMAND_MRS         0x8
#define DDR3_COMMAND_MRS         0x0
// 0xE is 1110b: ACT_n, RAS_n and CAS_n high, WE_n low. The DDR3 code 110b is the same command
// without the ACT_n bit.
#define DDR4_COMMAND_ZQ          0xE
#define DDR3_COMMAND_ZQ          0x6

STATIC
BOOLEAN
IsLowPowerFamily (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)((Data->Inputs.CpuFamily == CPU_FAMILY_LOW_POWER_A) || (Data->Inputs.CpuFamily == CPU_FAMILY_LOW_POWER_B));
}

// Reads one stored mode register as two bytes, low byte first. Rank 3, slot 2 comes from bytes 4
// and 5 of the second rank's array in DIMM 1. Channel and DIMM indexes wrap through the modulo,
// but Slot is not bounded, so callers must pass a slot the array holds.
UINT16
EFIAPI
GetModeRegisterSlot (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Slot
  )
{
  CONST UINT8  *Slots = Data->Outputs.Controller.Channel[Channel % MAX_CHANNEL].Dimm[(Rank / 2) % MAX_DIMM].ModeRegisters[Rank % 2];
  return (UINT16)(Slots[2 * Slot] | (Slots[2 * Slot + 1] << 8));
}

// Counterpart of GetModeRegisterSlot with the same byte order and index wrapping; both must change
// together or replayed values come back byte-swapped.
VOID
EFIAPI
SetModeRegisterSlot (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Slot,
  IN UINT16            Value
  )
{
  UINT8  *Slots = Data->Outputs.Controller.Channel[Channel % MAX_CHANNEL].Dimm[(Rank / 2) % MAX_DIMM].ModeRegisters[Rank % 2];
  Slots[2 * Slot]     = (UINT8)Value;
  Slots[2 * Slot + 1] = (UINT8)(Value >> 8);
}

// ---------------------------------------------------------------------------
// The mode-register command register.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
IssueModeRegisterCommand (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Address,
  IN UINT8             Value,
  IN BOOLEAN           KindFlag,
  IN BOOLEAN           Hold
  )
{
  UINT32  Base    = MC_CHANNEL_STRIDE * Channel;
  UINT32  Command = Base + MC_MR_COMMAND;

  // The busy bit must be clear before the register is touched, since the write below would
  // otherwise overlap a command still in progress.
  if (WaitForBitsClear (Data, Command, MC_MR_BUSY) != 0) {
    return MRC_TIMEOUT;
  }

  // With Hold, bit 15 of the channel's hold register stays set from before the command starts
  // until it has completed.
  if (Hold) {
    McWrite32 (Data, Base + MC_COMMAND_HOLD, McRead32 (Data, Base + MC_COMMAND_HOLD) | BIT15);
  }

  // The low 20 bits are the command fields and get rebuilt; the upper 12 are carried over from the
  // register.
  UINT32  Kept = McRead32 (Data, Command) & 0xFFF00000;
  // Fields: register address in bits 0-7, value in 8-15, rank in 16-17, kind (1 or 3) in 18-19,
  // and bit 31 to start. Address 10, value 0xFF, rank 1 without KindFlag gives 0x8005FF0A plus the
  // kept bits. The hardware clears bit 31 when finished, which the next wait relies on.
  McWrite32 (Data, Command, Kept | MC_MR_BUSY | ((KindFlag ? 3U : 1U) << 18) | ((UINT32)(Rank & 3) << 16) |
                            ((UINT32)Value << 8) | Address);
  if (WaitForBitsClear (Data, Command, MC_MR_BUSY) != 0) {
    return MRC_TIMEOUT;
  }

  if (Hold) {
    McWrite32 (Data, Base + MC_COMMAND_HOLD, McRead32 (Data, Base + MC_COMMAND_HOLD) & ~BIT15);
  }

  return MRC_SUCCESS;
}

// Issues a mode-register read and converts the raw data from board wiring order to DRAM bit order,
// giving one byte for each of four data bytes. The channel's DqsMap and CaToDqMap must already be
// filled in, because without matching entries set bits are dropped.
UINT32
EFIAPI
ReadModeRegister (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             Rank,
  IN  UINT8             Register,
  OUT UINT8             Value[4]
  )
{
  // Cleared first, both so that an error return leaves defined zeros and because the decoding
  // below only ORs bits in.
  Value[0] = Value[1] = Value[2] = Value[3] = 0;
  if (Channel >= MAX_CHANNEL) {
    return MRC_CHANNEL_NOT_PRESENT;
  }

  UINT32  Command = MC_CHANNEL_STRIDE * Channel + MC_MR_COMMAND;
  if (WaitForBitsClear (Data, Command, MC_MR_BUSY) != 0) {
    return MRC_TIMEOUT;
  }

  // Bits 18-19 are left at 0 here, where the write commands put 1, 2 or 3. The mask keeps bit 8
  // and the upper 12 bits, and clears the old address, value and rank.
  McWrite32 (Data, Command, (McRead32 (Data, Command) & 0xFFF00100) | 0x80000100 | ((UINT32)(Rank & 3) << 16) | Register);
  if (WaitForBitsClear (Data, Command, MC_MR_BUSY) != 0) {
    return MRC_TIMEOUT;
  }

  UINT32               Raw   = McRead32 (Data, MC_CHANNEL_STRIDE * Channel + MC_MR_READ_DATA);
  CONST CHANNEL_INPUT  *In   = &Data->Inputs.Channel[Channel];
  BOOLEAN              X32   = (BOOLEAN)(Data->Outputs.Controller.Channel[Channel].Dimm[0].DeviceWidth == 32);
  UINT32               Lanes = Data->Outputs.LaneCount;
  // Bounds the search to the size of the map, whatever lane count was recorded.
  if (Lanes > sizeof (In->DqsMap)) {
    Lanes = sizeof (In->DqsMap);
  }

  for (UINT32 b = 0; b < 4; b++) {
    // With 32-bit devices, judged by DIMM 0 alone, bytes 1 and 3 are not decoded but copy bytes 0
    // and 2.
    if (X32 && ((b & 1) != 0)) {
      Value[b] = Value[b - 1];
      continue;
    }

    // Finds the lane whose map entry is 2 * b, so byte 1 looks for entry 2. If none matches, lane
    // 0 is used.
    UINT32  Lane = 0;
    for (UINT32 j = 0; j < Lanes; j++) {
      if (In->DqsMap[j] == 2 * b) {
        Lane = j;
        break;
      }
    }

    UINT8  RawByte = (UINT8)(Raw >> (8 * b));
    for (UINT32 k = 0; k < 8; k++) {
      // A map entry outside this byte's 16 DQ lines (0xFF: a line that never
      // answered the command-bus training, 0 before it) adds nothing.
      UINT32  Entry = In->CaToDqMap[8 * Lane + k];
      // Only the lower eight lines of the 16-line group count. For b = 1, a set raw bit whose map
      // entry is 18 passes the test (16 to 23) and sets bit 2 of Value[1].
      if (((RawByte & (1U << k)) != 0) && (Entry >= 16 * b) && (Entry < 16 * b + 8)) {
        Value[b] |= (UINT8)(1U << (Entry - 16 * b));
      }
    }
  }

  return MRC_SUCCESS;
}

// Writes a DDR4-style mode register to selected DRAMs of one rank. A set bit in DeviceMask selects
// a device, and the register fields are packed differently from IssueModeRegisterCommand.
UINT32
EFIAPI
WriteDramModeRegister (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            Value,
  IN UINT8             Register,
  IN UINT16            DeviceMask
  )
{
  UINT32  Command = MC_CHANNEL_STRIDE * Channel + MC_MR_COMMAND;

  if (WaitForBitsClear (Data, Command, MC_MR_BUSY) != 0) {
    return MRC_TIMEOUT;
  }

  // The hardware field names the devices to leave out, so the mask is inverted over nine bits:
  // DeviceMask 0x001 becomes Skip 0x1FE.
  UINT32  Skip = (~(UINT32)DeviceMask) & 0x1FF;
  // Nothing is preserved from the old register content, since bits 20-28 now carry the skip mask.
  // The value is split: its low byte goes to bits 8-15 and its bits 8-12 to bits 3-7, above the
  // register number. Value 0x0C55 for register 6 gives 0x5566 in the low half; value bits 13-15
  // are dropped.
  McWrite32 (Data, Command, MC_MR_BUSY | (Skip << 20) | (2U << 18) | ((UINT32)(Rank & 3) << 16) | ((UINT32)(Value & 0xFF) << 8) |
                            (((UINT32)(Value >> 8) & 0x1F) << 3) | (Register & 7));
  if (WaitForBitsClear (Data, Command, MC_MR_BUSY) != 0) {
    return MRC_TIMEOUT;
  }

  return MRC_SUCCESS;
}

// Drains pending mode-register traffic on every present channel, then triggers one flush for all
// of them and waits for it to finish. The flush is bracketed by the two 5060 commands.
UINT32
EFIAPI
WaitModeRegisterIdleAndFlush (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Status = IssueCommand5060AndWait (Data);
  if (Status != 0) {
    return Status;
  }

  // All channels must be idle before the flush is triggered; the status bit polled after the
  // trigger then reflects this flush and not an earlier one.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    if ((WaitForBitsClear (Data, Base + MC_MR_COMMAND, MC_MR_BUSY) != 0) ||
        (WaitForBitsClear (Data, Base + MC_MR_FLUSH_STATUS, BIT0) != 0)) {
      return MRC_TIMEOUT;
    }
  }

  // A single write covers all channels, which is why it stands between the two loops and not
  // inside one.
  McWrite32 (Data, MC_MR_FLUSH, 1);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel) &&
        (WaitForBitsClear (Data, MC_CHANNEL_STRIDE * Channel + MC_MR_FLUSH_STATUS, BIT0) != 0)) {
      return MRC_TIMEOUT;
    }
  }

  IssueCommand5060AndDelay (Data);
  return MRC_SUCCESS;
}

// Repacks a ten-bit command code into the address, bank and control fields the sequencer takes.
// Code bits 3-5 land on address bits 11-13, bit 6 on address bit 10, bits 7-9 become the bank, and
// bits 0-2 are reversed into Control. Code 0x1B with address 0 gives word 0x1800, bank 0 and
// control 6.
VOID
EFIAPI
EncodeDramCommand (
  IN  UINT32  Code,
  IN  UINT32  Address,
  OUT UINT16  *AddressWord,
  OUT UINT8   *Bank,
  OUT UINT8   *Control
  )
{
  *AddressWord = (UINT16)((((Code >> 3) & 7) << 11) | (((Code >> 6) & 1) << 10) | (Address & 0x3FF));
  *Bank        = (UINT8)((Code >> 7) & 7);
  *Control     = (UINT8)(((Code >> 2) & 1) | (Code & 2) | ((Code & 1) << 2));
}

// Sends the encoded code 0x1B to one rank. If that rank is absent nothing gets queued, and
// SendRankCommands returns MRC_FAILURE.
UINT32
EFIAPI
SendDramCommand1B (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  UINT16  Word;
  UINT8   Bank, Control;

  EncodeDramCommand (0x1B, 0, &Word, &Bank, &Control);
  // SendRankCommands picks its value by DIMM, so both entries hold the same word and the rank may
  // be on either one.
  UINT16  Values[MAX_DIMM] = { Word, Word };
  return SendRankCommands (Data, Channel, (UINT8)(1U << Rank), Control, Bank, Values, 0);
}

// Calibrates the selected, present channels. LPDDR3 does it through mode register 10, rank by
// rank; the other types use the ZQ command, either per rank or for all ranks in one sequence. A
// mask that selects no present channel returns success without sending anything.
UINT32
EFIAPI
IssueZqCalibration (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             Kind
  )
{
  STATIC CONST UINT8  Lpddr3Mr10[4] = { 0xFF, 0xAB, 0x56, 0xC3 };

  // Kind indexes the four-entry table below, so larger values are refused before any command goes
  // out.
  if (Kind > 3) {
    return 2;
  }

  UINT32   DramType  = Data->Outputs.DramType;
  // Kinds 0 and 1 are the long calibrations: they set address bit 10 (0x400), which marks ZQCL as
  // opposed to ZQCS, and they choose the longer delays below.
  BOOLEAN  Long      = (BOOLEAN)(Kind <= 1);
  UINT16   Word      = Long ? 0x400 : 0;
  UINT16   Values[MAX_DIMM] = { Word, Word };
  UINT32   Status    = MRC_SUCCESS;
  BOOLEAN  AllAtOnce = FALSE;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // The wide spacing 7 applies to kind 2 on a channel whose next higher channel is not in the
    // mask. With mask 0x3, channel 0 gets 1 and channel 1 gets 7; with mask 0x1, channel 0 gets 7.
    // The test looks at the mask, not at which channels are present.
    UINT8  Spacing = ((Kind == 2) && ((ChannelMask & (1U << (Channel + 1))) == 0)) ? 7 : 1;
    if (DramType == DRAM_TYPE_LPDDR3) {
      AllAtOnce = FALSE;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) == 0) {
          continue;
        }

        Status = IssueModeRegisterCommand (Data, Channel, Rank, 10, Lpddr3Mr10[Kind], FALSE, FALSE);
        if (Status != MRC_SUCCESS) {
          return Status;
        }

        McDelay (Data, Long ? 6 : 2);
      }
    } else if ((DramType == DRAM_TYPE_DDR4) && ((Data->Inputs.Config.Flags2 & BIT10) != 0)) {
      // With this flag set each DDR4 rank gets its own sequence and its own delay, so one rank
      // finishes calibrating before the next one starts.
      AllAtOnce = FALSE;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) == 0) {
          continue;
        }

        Status = SendRankCommands (Data, Channel, (UINT8)(1U << Rank), DDR4_COMMAND_ZQ, 0, Values, Spacing);
        if (Status != MRC_SUCCESS) {
          return Status;
        }

        McDelay (Data, Long ? 0x25 : 5);
      }
    } else {
      // All ranks go into one sequence and no delay is taken here, which lets the channels
      // calibrate in parallel.
      AllAtOnce = TRUE;
      Status    = SendRankCommands (Data, Channel, 0xF, (DramType == DRAM_TYPE_DDR4) ? DDR4_COMMAND_ZQ : DDR3_COMMAND_ZQ, 0,
                                    Values, Spacing);
      if (Status != MRC_SUCCESS) {
        return Status;
      }
    }
  }

  // One delay after the last channel covers them all. The per-rank paths have already waited and
  // leave AllAtOnce FALSE, as does a loop that skipped every channel.
  if (AllAtOnce) {
    McDelay (Data, Long ? 0x13 : 2);
  }

  return Status;
}

// ---------------------------------------------------------------------------
// Terminations and the board's ODT tables.
// ---------------------------------------------------------------------------

STATIC
UINT16
TerminationCode (
  IN UINT16  Ohms
  )
{
  // These are the DDR4 codes shared by RTT_NOM and RTT_PARK, fractions of the 240 ohm reference:
  // 60 is 240/4, 34 is 240/7. The codes do not follow the order of the resistances, hence a
  // switch. Anything unlisted, including 0, turns the termination off.
  switch (Ohms) {
    case 60:  return 1;
    case 120: return 2;
    case 40:  return 3;
    case 240: return 4;
    case 48:  return 5;
    case 80:  return 6;
    case 34:  return 7;
    default:  return 0;
  }
}

// Replaces bits 9-11 of MR2 and keeps the rest. RTT_WR has its own code set, so TerminationCode
// cannot serve here: 80 ohms is 4 in this field but 6 in the others. 255 is not a resistance but
// selects code 3, high impedance. With Mr2 = 0xC0, 80 ohms gives 0x8C0.
UINT16
EFIAPI
EncodeDdr4RttWr (
  IN UINT16  Ohms,
  IN UINT16  Mr2
  )
{
  UINT16  Code;
  switch (Ohms) {
    case 120: Code = 1; break;
    case 240: Code = 2; break;
    case 255: Code = 3; break;
    case 80:  Code = 4; break;
    default:  Code = 0; break;
  }

  return (UINT16)((Mr2 & ~(7U << 9)) | (Code << 9));
}

// Replaces bits 6-8 of MR5; 240 ohms is code 4 and adds 0x100.
UINT16
EFIAPI
EncodeDdr4RttPark (
  IN UINT16  Ohms,
  IN UINT16  Mr5
  )
{
  return (UINT16)((Mr5 & ~(7U << 6)) | (TerminationCode (Ohms) << 6));
}

// Replaces bits 8-10 of MR1; 48 ohms is code 5 and adds 0x500.
UINT16
EFIAPI
EncodeDdr4RttNom (
  IN UINT16  Ohms,
  IN UINT16  Mr1
  )
{
  return (UINT16)((Mr1 & ~(7U << 8)) | (TerminationCode (Ohms) << 8));
}

// DDR3 scatters the three code bits over MR1 bits 2, 6 and 9. 40 ohms is code 3 and sets bits 2
// and 6 (0x44); 30 ohms is code 5 and sets bits 2 and 9 (0x204). An unlisted value becomes code 7,
// not off, so the tables may hold just the listed resistances.
UINT16
EFIAPI
EncodeDdr3RttNom (
  IN UINT16  Ohms,
  IN UINT16  Mr1
  )
{
  UINT16  Code;
  switch (Ohms) {
    case 0:   Code = 0; break;
    case 60:  Code = 1; break;
    case 120: Code = 2; break;
    case 40:  Code = 3; break;
    case 20:  Code = 4; break;
    case 30:  Code = 5; break;
    default:  Code = 7; break;
  }

  return (UINT16)((Mr1 & ~(BIT2 | BIT6 | BIT9)) | ((Code & 1) << 2) | (((Code >> 1) & 1) << 6) | (((Code >> 2) & 1) << 9));
}

// DDR3 has a two-bit field in bits 9-10: 60 ohms gives 1, 120 gives 2, and other values give 0,
// which disables it.
UINT16
EFIAPI
EncodeDdr3RttWr (
  IN UINT16  Ohms,
  IN UINT16  Mr2
  )
{
  UINT16  Code = ((Ohms <= 120) && ((Ohms % 60) == 0)) ? (UINT16)(Ohms / 60) : 0;
  return (UINT16)((Mr2 & ~(3U << 9)) | (Code << 9));
}

// {RTT_WR, RTT_NOM, RTT_PARK} by population code 0-5.
STATIC CONST UINT8  mDdr4Odt120[6][3]    = { { 120, 0, 0 }, { 120, 0, 0 } };
// Rows 2-5 of the one-DIMM tables are zero-filled. GetOdtTableEntry must not hand them out, and
// its OneDimm test ensures that.
STATIC CONST UINT8  mDdr4Odt80[6][3]     = { { 80, 0, 240 }, { 80, 0, 240 } };
// Differs from the DIMM 1 table in rows 3 and 4, where one DIMM has both ranks and the other does
// not: the DIMM with both gets RTT_NOM 48, its neighbour 40.
STATIC CONST UINT8  mDdr4OdtDimm0[6][3]  = {
  { 80, 0, 240 }, { 80, 0, 240 }, { 240, 48, 0 }, { 240, 40, 240 }, { 240, 48, 120 }, { 240, 60, 120 }
};
STATIC CONST UINT8  mDdr4OdtDimm1[6][3]  = {
  { 80, 0, 240 }, { 80, 0, 240 }, { 240, 48, 0 }, { 240, 48, 240 }, { 240, 40, 120 }, { 240, 60, 120 }
};
// {Rtt_WR, Rtt_Nom} by population code 0-5.
STATIC CONST UINT8  mDdr3Odt120[6][2]    = { { 120, 0 }, { 120, 0 } };
STATIC CONST UINT8  mDdr3OdtA[6][2]      = { { 60, 0 }, { 60, 0 }, { 60, 30 }, { 60, 30 }, { 60, 30 }, { 60, 30 } };
STATIC CONST UINT8  mDdr3OdtB[6][2]      = { { 60, 60 }, { 60, 60 }, { 60, 40 }, { 60, 40 }, { 60, 40 }, { 60, 40 } };

// Selects the termination row for a DIMM from the ranks in both slots, the board option and the
// DRAM type. The result points into the constant tables and has three columns for DDR4 but two for
// the other types. NULL means the combination has no entry, and the composers turn that into
// MRC_FAILURE.
CONST UINT8 *
EFIAPI
GetOdtTableEntry (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Dimm
  )
{
  if ((Channel >= MAX_CHANNEL) || (Dimm >= MAX_DIMM)) {
    return NULL;
  }

  // DimmRanks is compared with 3 as the value for both ranks present. One populated DIMM gives
  // code 0 or 1; two give 2, plus 1 if DIMM 1 has both ranks, plus 2 if DIMM 0 has. DIMM 0 with
  // both and DIMM 1 with one gives 4.
  UINT8  R0 = DimmRanks (Data, Channel, 0);
  UINT8  R1 = DimmRanks (Data, Channel, 1);
  UINT8  Code;
  if ((R0 != 0) && (R1 != 0)) {
    Code = (UINT8)(2 + ((R1 == 3) ? 1 : 0) + ((R0 == 3) ? 2 : 0));
  } else if ((R0 | R1) != 0) {
    Code = ((R0 | R1) == 3) ? 1 : 0;
  } else {
    return NULL;
  }

  UINT32   Board     = Data->Inputs.SaOption;
  // True for DIMM 0 when just one slot is populated. On boards limited to this case, a lone DIMM
  // in slot 1 therefore gets NULL.
  BOOLEAN  OneDimm   = (BOOLEAN)((Dimm == 0) && (Code <= 1));
  if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
    switch (Board) {
      case 0: case 5: return OneDimm ? mDdr4Odt120[Code] : NULL;
      case 2:         return OneDimm ? mDdr4Odt80[Code] : NULL;
      case 1: case 7: case 8: return (Dimm == 0) ? mDdr4OdtDimm0[Code] : mDdr4OdtDimm1[Code];
      default:        return NULL;
    }
  }

  // Reached for every type other than DDR4. These rows do not depend on which of the two DIMMs is
  // asked for.
  switch (Board) {
    case 0: case 2: case 5: case 6: return OneDimm ? mDdr3Odt120[Code] : NULL;
    case 1: case 7: case 8:         return mDdr3OdtA[Code];
    case 3:                         return mDdr3OdtB[Code];
    default:                        return NULL;
  }
}

// Maps a signed Vref step to an MR6-style code spanning two overlapping ranges. Steps from -13 up
// use the first range, so 0 becomes 13. Lower steps move to the second range, which begins 23
// steps lower: -14 becomes -42, the byte 0xD6, with range bit 6 set and 22 in the low six bits.
// Inputs outside -35 to 36 are clamped.
UINT8
EFIAPI
Ddr4VrefOffsetToCode (
  IN INT32  Offset
  )
{
  if (Offset < -35) {
    Offset = -35;
  } else if (Offset > 36) {
    Offset = 36;
  }

  INT32  Code = Offset + 13;
  if (Code < 0) {
    Code = Offset - 28;          // bit 7 set: the second range
  }

  return (UINT8)Code;
}

// Inverse of Ddr4VrefOffsetToCode. Bit 7 is ignored and bit 6, the range bit, acts as the sign:
// 0xD6 becomes 0x56, then -42, then -1 after adding 41, and finally -14.
INT32
EFIAPI
Ddr4VrefCodeToOffset (
  IN UINT8  Code
  )
{
  INT32  Value = Code & 0x7F;
  if ((Value & 0x40) != 0) {
    Value -= 0x80;
  }

  if (Value < 0) {
    Value += 41;
  }

  // The smallest decoded value is -64 + 41 = -23, so in effect the upper limit is the one that
  // acts. Results span -36 to 37, one step wider on each side than the encoder accepts.
  if (Value < -23) {
    Value = -23;
  } else if (Value > 50) {
    Value = 50;
  }

  return Value - 13;
}

// ---------------------------------------------------------------------------
// The rank command sequencer.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
MirrorAddress (
  IN MEMORY_INIT_DATA   *Data,
  IN CONST DIMM_OUTPUT  *Dimm,
  IN UINT8              Bank,
  IN UINT16             Address
  )
{
  // Address lines crossed on the second rank of a mirrored DIMM. Swapping them beforehand makes
  // the DRAM receive the intended value: address 0x008 is sent as 0x010. The last pair, 11 and 13,
  // applies to DDR4 alone, hence the count of 4 or 3.
  STATIC CONST UINT8  Pairs[][2] = { { 3, 4 }, { 5, 6 }, { 7, 8 }, { 11, 13 } };
  UINT32  Count = (Data->Outputs.DramType == DRAM_TYPE_DDR4) ? 4 : 3;
  UINT32  A     = Address;
  UINT32  B     = Bank;

  for (UINT32 i = 0; i < Count; i++) {
    UINT32  Lo = (A >> Pairs[i][0]) & 1;
    UINT32  Hi = (A >> Pairs[i][1]) & 1;
    A = (A & ~((1U << Pairs[i][0]) | (1U << Pairs[i][1]))) | (Lo << Pairs[i][1]) | (Hi << Pairs[i][0]);
  }

  // Bank bits 0 and 1 are crossed too, and since they carry the mode-register number, MR1 must be
  // sent as 2.
  B = (B & ~3U) | ((B & 1) << 1) | ((B >> 1) & 1);
  // DDR4 x8 devices also have the two bank-group bits crossed. MR5 (0101b) becomes 0110b after the
  // first swap and 1010b after this one.
  if ((Data->Outputs.DramType == DRAM_TYPE_DDR4) && (Dimm->DeviceWidth == 8)) {
    B = (B & ~0xCU) | ((B & 4) << 1) | ((B >> 1) & 4);
  }

  // Same layout as the unmirrored word in SendRankCommands, so either can be queued as it is.
  return (B << 24) | A;
}

// Queues one command for each selected and present rank of a channel, runs the sequence and waits
// for its outcome. Kind holds the command pins, Mr goes on the bank lines, and Values has one
// entry per DIMM, not per rank. Returns MRC_FAILURE for a bad channel, an empty selection or a
// reported error, and MRC_TIMEOUT if the sequencer stays silent.
UINT32
EFIAPI
SendRankCommands (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Kind,
  IN UINT8             Mr,
  IN CONST UINT16      *Values,
  IN UINT8             Spacing
  )
{
  if (Channel >= MAX_CHANNEL) {
    return MRC_FAILURE;
  }

  CHANNEL_OUTPUT  *Ch   = &Data->Outputs.Controller.Channel[Channel];
  UINT32          Base  = MC_CHANNEL_STRIDE * Channel;
  UINT32          Count = 0;

  // Empties the queue first, so that entries of an earlier sequence are not sent again.
  McWrite32 (Data, Base + MC_SEQUENCE_QUEUE_RESET, 0x10);
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
      continue;
    }

    CONST DIMM_OUTPUT  *Dimm = &Ch->Dimm[Rank / 2];
    UINT32             Low   = ((UINT32)(Mr & 0xF) << 24) | Values[Rank / 2];
    // Odd ranks are the mirrored side of a DIMM. The replacement covers both the value and the
    // register number.
    if (((Rank & 1) != 0) && (Dimm->AddressMirror == 1)) {
      Low = MirrorAddress (Data, Dimm, Mr, Values[Rank / 2]);
    }

    // Chip selects are active low in bits 0-3, so rank 2 gives 0xB. The command pins go to bits
    // 8-11 and bits 24-27 are set. A DDR4 mode-register set for rank 2 gives 0x0F00080B.
    UINT32  High = (((UINT32)(Kind & 0xF) | 0xF0000) << 8) | (~(1U << Rank) & 0xF);
    // Every write goes to the same address and appends an entry; Low and High go out together as
    // one 64-bit write.
    McWrite64 (Data, Base + MC_SEQUENCE_QUEUE, Low, High);
    Count++;
  }

  // The length field below holds Count - 1, which has no encoding for an empty sequence.
  if (Count == 0) {
    return MRC_FAILURE;
  }

  if (Spacing == 0) {
    Spacing = 3;
  }

  UINT32  Control = MC_TEST_CONTROL + 8 * Channel;
  UINT32  State   = MC_TEST_STATE + 4 * Channel;
  // Two entries with the default spacing give 0x30010083. Only the low three bits of Spacing reach
  // the register.
  McWrite32 (Data, Base + MC_SEQUENCE_CONTROL, (((Count - 1) & 7) << 16) | (Spacing & 7U) | 0x30000080);
  // Saved so that the settings outside bits 11-13, and finally those bits as well, survive the
  // run.
  UINT32  Saved = McRead32 (Data, Control);
  // Bits 11-13 are stepped through 0x1000 and then 0x2000, with the state byte set to 4 in
  // between. The start follows under the second setting, and state 5 is written after it.
  McWrite32 (Data, Control, (Saved & 0xFFFFD7FF) | 0x1000);
  McWrite8 (Data, State, 4);
  McWrite32 (Data, Control, (Saved & 0xFFFFC7FF) | 0x2000);
  McWrite32 (Data, Base + MC_SEQUENCE_START, 1);
  McWrite8 (Data, State, 5);

  // The sequencer reports an error or done; a sequencer that does neither
  // within the handshake time-out ends the wait.
  MEMORY_INIT_CALL_TABLE  *Calls  = MRC_CALLS (Data);
  UINT64                  Start   = Calls->Platform.GetTimeMs (Data);
  UINT32                  Result  = MRC_TIMEOUT;
  for (;;) {
    // Channel n reports errors in bit n and completion in bit 16 + n. The error bit is tested
    // first, so a sequence showing both counts as failed. The status is read before the clock, so
    // it is examined at least once.
    UINT32  Status = McRead32 (Data, MC_TEST_STATUS);
    if ((Status & (1U << Channel)) != 0) {
      Result = MRC_FAILURE;
      break;
    }

    if ((Status & (1U << (16 + Channel))) != 0) {
      Result = MRC_SUCCESS;
      break;
    }

    if (Calls->Platform.GetTimeMs (Data) - Start > MRC_HANDSHAKE_TIMEOUT_MS) {
      break;
    }
  }

  // Runs after success, error and time-out alike, returning the control register and state byte to
  // rest for the next sequence.
  McWrite32 (Data, Control, Saved);
  McWrite8 (Data, State, 4);
  return Result;
}

// Adds the mode-register-set command for the DRAM type and passes spacing 0, which
// SendRankCommands replaces with 3.
UINT32
EFIAPI
SendModeRegisterPerDimm (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Mr,
  IN CONST UINT16      *Values
  )
{
  UINT8  Kind = (Data->Outputs.DramType == DRAM_TYPE_DDR4) ? DDR4_COMMAND_MRS : DDR3_COMMAND_MRS;
  return SendRankCommands (Data, Channel, RankMask, Kind, Mr, Values, 0);
}

UINT32
EFIAPI
SendModeRegister (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Mr,
  IN UINT16            Value
  )
{
  // Works out which DIMMs have a selected rank present. RankMask itself is passed on unreduced,
  // because SendRankCommands skips absent ranks and the zero kept for an empty DIMM is never sent.
  UINT8   Present = (UINT8)(RankMask & Data->Outputs.Controller.Channel[Channel % MAX_CHANNEL].RankMask);
  UINT16  Values[MAX_DIMM];

  Values[0] = ((Present & 3) != 0) ? Value : 0;
  Values[1] = ((Present & 0xC) != 0) ? Value : 0;
  return SendModeRegisterPerDimm (Data, Channel, RankMask, Mr, Values);
}

// ---------------------------------------------------------------------------
// Composition: one value per DIMM, kept in the DIMM record, sent to all ranks.
// ---------------------------------------------------------------------------

/// Composes MR Mr for DIMM Dimm of Channel into *Value: 0 or a composition error.
typedef UINT32 (*MR_COMPOSER)(MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value);

/// The per-DIMM values of MR Mr of a channel: composed and kept, or the kept ones.
STATIC
UINT32
ComposeChannel (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             Mr,
  IN  MR_COMPOSER       Compose,
  IN  CONST UINT32      *Args,
  OUT UINT16            Values[MAX_DIMM]
  )
{
  for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    Values[Dimm] = 0;
    // An empty slot keeps the value 0 and is not composed, so it cannot fail for want of a
    // termination entry.
    if (DimmRanks (Data, Channel, Dimm) == 0) {
      continue;
    }

    UINT8  Rank = (UINT8)(2 * Dimm);
    // From here on Args has no effect: the stored value is returned whatever the caller passes.
    // Changing a Send function's arguments therefore matters solely while ModeRegistersValid is
    // still 0.
    if (Data->Outputs.ModeRegistersValid != 0) {
      Values[Dimm] = GetModeRegisterSlot (Data, Channel, Rank, Mr);
      continue;
    }

    // A composer error ends the channel before this DIMM is stored, though an earlier DIMM's value
    // stays in its record.
    UINT32  Status = Compose (Data, Channel, Dimm, Args, &Values[Dimm]);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    SetModeRegisterSlot (Data, Channel, Rank, Mr, Values[Dimm]);
    // Both rank slots get the value, even if the DIMM has one rank, so a later read by either rank
    // finds it.
    SetModeRegisterSlot (Data, Channel, (UINT8)(Rank + 1), Mr, Values[Dimm]);
  }

  return MRC_SUCCESS;
}

/// Composes MR Mr for every present channel and sends it to all its ranks.
STATIC
UINT32
ComposeAndSend (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Mr,
  IN MR_COMPOSER       Compose,
  IN CONST UINT32      *Args
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT16  Values[MAX_DIMM];
    UINT32  Status = ComposeChannel (Data, Channel, Mr, Compose, Args, Values);
    // The shadow is updated just before the DRAMs are written, and for replayed values as well as
    // newly composed ones.
    if ((Status == MRC_SUCCESS) && (Mr == 2)) {
      // The controller keeps a shadow of MR2 (its refresh logic reads it).
      for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        if (DimmRanks (Data, Channel, Dimm) != 0) {
          ProgramMr2Shadow (Data, Channel, Dimm, Values[Dimm]);
        }
      }
    }

    if (Status == MRC_SUCCESS) {
      // Mask 0xF is cut down to the present ranks in SendRankCommands. A failure stops the loop,
      // leaving later channels without this register.
      Status = SendModeRegisterPerDimm (Data, Channel, 0xF, Mr, Values);
    }

    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  return MRC_SUCCESS;
}

// Both macros may evaluate x twice, so the argument must have no side effects. LIMIT saturates
// where a mask would wrap: 5 with maximum 3 becomes 3, not 1, and cannot spill into the
// neighbouring field.
#define FLAG(x)        ((x) != 0 ? 1U : 0U)
#define LIMIT(x, max)  ((x) > (max) ? (max) : (x))

// DDR4 MR0 CAS-latency codes (index = code, 0 never matches).
STATIC CONST UINT8  mDdr4CasLatency[16] = { 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 0, 17, 19, 21 };

// Builds MR0 from the selected tCL and tWR plus the caller's burst and control bits. Each
// unsupported timing has its own return code: 0x0D for tWR, 0x1D for a tWR and tRTP mismatch, 3
// for tCL.
STATIC
UINT32
ComposeDdr4Mr0 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST TIMING_RECORD  *T  = SelectedTiming (Data, Channel);
  UINT32               Wr  = T->tWR;

  if ((Wr != 10) && (Wr != 12) && (Wr != 14) && (Wr != 16) && (Wr != 18) && (Wr != 20) && (Wr != 24)) {
    return 0x0D;
  }

  // One MR0 field encodes write recovery and read-to-precharge together, so tWR must be exactly
  // twice tRTP.
  if (Wr != 2U * T->tRTP) {
    return 0x1D;
  }

  // 16 lies outside the table and marks that no code matched.
  UINT32  Cas = 16;
  for (UINT32 i = 0; i < 16; i++) {
    if ((mDdr4CasLatency[i] != 0) && (mDdr4CasLatency[i] == T->tCL)) {
      Cas = i;
      break;
    }
  }

  if (Cas == 16) {
    return 3;
  }

  // tWR 10 to 20 gives 0 to 5; 24 would come out as 7 and needs its own case. The CAS code is
  // split, its lowest bit in bit 2 and the rest in bits 4-6. With tCL 16 (index 7) and tWR 16
  // (code 3) and all arguments 0, the result is 0x634.
  UINT32  WrCode = (Wr == 24) ? 6 : (Wr - 10) / 2;
  *Value = (UINT16)(LIMIT (Args[0], 3) | (FLAG (Args[1]) << 3) | (FLAG (Args[2]) << 7) | (FLAG (Args[3]) << 8) |
                    ((Cas & 1) << 2) | (((Cas >> 1) & 7) << 4) | (WrCode << 9));
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr4Mr0 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             BurstLength,
  IN UINT8             ReadBurstType,
  IN UINT8             Bit7,
  IN UINT8             Bit8
  )
{
  // The order here is a contract with the composer, which reads Args by position. The same holds
  // for the other Send functions.
  UINT32  Args[] = { BurstLength, ReadBurstType, Bit7, Bit8 };
  return ComposeAndSend (Data, 0, ComposeDdr4Mr0, Args);
}

STATIC
UINT32
ComposeDdr4Mr1 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST UINT8  *Odt = GetOdtTableEntry (Data, Channel, Dimm);
  if (Odt == NULL) {
    return MRC_FAILURE;
  }

  // Here a set bit 0 enables the DLL, the opposite of DDR3. With just that flag and RTT_NOM 48,
  // MR1 becomes 0x501.
  UINT16  Mr1 = (UINT16)(FLAG (Args[0]) | (LIMIT (Args[1], 3) << 1) | (LIMIT (Args[2], 3) << 3) | (FLAG (Args[3]) << 7) |
                         (FLAG (Args[4]) << 12));
  *Value = EncodeDdr4RttNom (Odt[1], Mr1);
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr4Mr1 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             DllEnable,
  IN UINT8             DriveCode,
  IN UINT8             AdditiveLatency,
  IN UINT8             WriteLeveling,
  IN UINT8             OutputDisable
  )
{
  UINT32  Args[] = { DllEnable, DriveCode, AdditiveLatency, WriteLeveling, OutputDisable };
  return ComposeAndSend (Data, 1, ComposeDdr4Mr1, Args);
}

STATIC
UINT32
ComposeDdr4Mr2 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST UINT8  *Odt = GetOdtTableEntry (Data, Channel, Dimm);
  if (Odt == NULL) {
    return MRC_FAILURE;
  }

  UINT32  Cwl  = SelectedTiming (Data, Channel)->tCWL;
  // Latencies 9 to 12 map to 0 to 3, and the even ones from 14 map to 4 upwards: 16 gives (2 / 2)
  // | 4 = 5. The formula holds for 9 to 12 and for even values from 14 to 20. Bits 6-7 are always
  // set below, selecting automatic self-refresh.
  UINT32  Code = (Cwl <= 12) ? (Cwl - 9) : (((Cwl - 14) / 2) | 4);
  *Value = EncodeDdr4RttWr (Odt[0], (UINT16)((FLAG (Args[0]) << 12) | ((Code & 7) << 3) | (3U << 6)));
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr4Mr2 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             WriteCrc
  )
{
  UINT32  Args[] = { WriteCrc };
  return ComposeAndSend (Data, 2, ComposeDdr4Mr2, Args);
}

STATIC
UINT32
ComposeDdr4Mr5 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST UINT8  *Odt = GetOdtTableEntry (Data, Channel, Dimm);
  if (Odt == NULL) {
    return MRC_FAILURE;
  }

  // Bit 5 depends on the CPU family, not on an argument; in DDR4 it turns off the ODT input buffer
  // during power-down. The park termination is forced to 0 when AltCompMode is set, whatever the
  // board table says.
  UINT16  Mr5 = (UINT16)(LIMIT (Args[0], 7) | (FLAG (Args[1]) << 3) | (FLAG (Args[2]) << 4) | (FLAG (Args[3]) << 9) |
                         (FLAG (Args[4]) << 10) | (FLAG (Args[5]) << 11) | (FLAG (Args[6]) << 12) |
                         (IsLowPowerFamily (Data) ? BIT5 : 0));
  *Value = EncodeDdr4RttPark ((Data->Inputs.AltCompMode != 0) ? 0 : Odt[2], Mr5);
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr4Mr5 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ParityLatency,
  IN UINT8             CrcErrorClear,
  IN UINT8             ParityErrorStatus,
  IN UINT8             ParityPersistent,
  IN UINT8             DataMask,
  IN UINT8             WriteDbi,
  IN UINT8             ReadDbi
  )
{
  UINT32  Args[] = { ParityLatency, CrcErrorClear, ParityErrorStatus, ParityPersistent, DataMask, WriteDbi, ReadDbi };
  return ComposeAndSend (Data, 5, ComposeDdr4Mr5, Args);
}

STATIC
UINT32
ComposeDdr3Mr1 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST UINT8  *Odt = GetOdtTableEntry (Data, Channel, Dimm);
  if (Odt == NULL) {
    return MRC_FAILURE;
  }

  // DDR3 splits the drive code over bits 1 and 5, so code 2 becomes 0x20. Bit 0 set disables the
  // DLL. RTT_NOM comes from the board table if Ddr3RttNomEnable is set and is otherwise off.
  UINT16  Mr1 = (UINT16)(FLAG (Args[0]) | ((Args[1] & 1) << 1) | (((Args[1] >> 1) & 1) << 5) | (LIMIT (Args[2], 3) << 3) |
                         (FLAG (Args[3]) << 7) | (FLAG (Args[4]) << 11) | (FLAG (Args[5]) << 12));
  *Value = EncodeDdr3RttNom ((Data->Inputs.Ddr3RttNomEnable != 0) ? Odt[1] : 0, Mr1);
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr3Mr1 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             DllDisable,
  IN UINT8             DriveCode,
  IN UINT8             AdditiveLatency,
  IN UINT8             WriteLeveling,
  IN UINT8             Tdqs,
  IN UINT8             OutputDisable
  )
{
  UINT32  Args[] = { DllDisable, DriveCode, AdditiveLatency, WriteLeveling, Tdqs, OutputDisable };
  return ComposeAndSend (Data, 1, ComposeDdr3Mr1, Args);
}

STATIC
UINT32
ComposeDdr3Mr2 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST UINT8  *Odt = GetOdtTableEntry (Data, Channel, Dimm);
  if (Odt == NULL) {
    return MRC_FAILURE;
  }

  CONST DIMM_OUTPUT  *D   = &Data->Outputs.Controller.Channel[Channel].Dimm[Dimm];
  // Adding 3 modulo 8 equals subtracting 5: tCWL 5 gives 0 and 8 gives 3.
  UINT32             Mr2  = (Args[0] & 7) | (((SelectedTiming (Data, Channel)->tCWL + 3U) & 7) << 3);
  // The DIMM must support automatic self-refresh. It is still withheld when Flags2 bit 0 is set,
  // OptionC3 is 1 and the overall AutoSelfRefresh output is not 1.
  BOOLEAN            Asr  = (BOOLEAN)((D->AutoSelfRefresh != 0) &&
                                      (((Data->Inputs.Config.Flags2 & BIT0) == 0) || (Data->Inputs.Config.OptionC3 != 1) ||
                                       (Data->Outputs.AutoSelfRefresh == 1)));
  // Bits 6 and 7 exclude each other in DDR3, so the extended temperature range is requested only
  // when automatic self-refresh is not used.
  if (Asr) {
    Mr2 |= BIT6;
  } else if (D->ExtTempDoubleRefresh != 0) {
    Mr2 |= BIT7;
  }

  *Value = EncodeDdr3RttWr (Odt[0], (UINT16)Mr2);
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr3Mr2 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             PartialArray
  )
{
  UINT32  Args[] = { PartialArray };
  return ComposeAndSend (Data, 2, ComposeDdr3Mr2, Args);
}

STATIC
UINT32
ComposeDdr3Mr0 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  CONST TIMING_RECORD  *T      = SelectedTiming (Data, Channel);
  UINT32               WrCode;
  // The codes are not linear: 5 to 8 give 1 to 4, the even values 10 to 14 give 5 to 7, and 16
  // takes code 0. Other values have no encoding and return 0x0D.
  switch (T->tWR) {
    case 5:  WrCode = 1; break;
    case 6:  WrCode = 2; break;
    case 7:  WrCode = 3; break;
    case 8:  WrCode = 4; break;
    case 10: WrCode = 5; break;
    case 12: WrCode = 6; break;
    case 14: WrCode = 7; break;
    case 16: WrCode = 0; break;
    default: return 0x0D;
  }

  UINT32  Cl  = T->tCL;
  UINT32  Mr0 = LIMIT (Args[0], 3) | (FLAG (Args[1]) << 3) | (FLAG (Args[2]) << 7) | (FLAG (Args[3]) << 8) | (WrCode << 9);
  // Up to 11 the code is tCL - 4; from 12 it restarts at 0 with bit 2 set. tCL 11 gives 0x70 and
  // tCL 13 gives 0x14.
  Mr0 |= (Cl <= 11) ? (((Cl - 4) & 7) << 4) : ((((Cl - 12) & 7) << 4) | BIT2);

  UINT8  PrechargePd = Data->Inputs.Config.Ddr3Mr0PrechargePd;
  // Bit 12 keeps the DLL on in precharge power-down for a faster exit. Settings 0 and 1 always set
  // it, 2 and 0xFF leave it to the CPU family, and others clear it.
  if ((PrechargePd == 0) || (PrechargePd == 1) || (((PrechargePd == 2) || (PrechargePd == 0xFF)) && !IsLowPowerFamily (Data))) {
    Mr0 |= BIT12;
  }

  *Value = (UINT16)Mr0;
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr3Mr0 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             BurstLength,
  IN UINT8             ReadBurstType,
  IN UINT8             Bit7,
  IN UINT8             DllReset
  )
{
  UINT32  Args[] = { BurstLength, ReadBurstType, Bit7, DllReset };
  return ComposeAndSend (Data, 0, ComposeDdr3Mr0, Args);
}

// Args[2], the read format, goes to the top field at bits 11-12, while Args[3] to Args[7] fill
// bits 3-10 in order. No timing or board table is consulted, so this composer cannot fail.
STATIC
UINT32
ComposeDdr4Mr3 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  *Value = (UINT16)(LIMIT (Args[0], 3) | (FLAG (Args[1]) << 2) | (FLAG (Args[3]) << 3) | (FLAG (Args[4]) << 4) |
                    (FLAG (Args[5]) << 5) | (LIMIT (Args[6], 7) << 6) | (LIMIT (Args[7], 3) << 9) | (LIMIT (Args[2], 3) << 11));
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr4Mr3 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             MprPage,
  IN UINT8             MprOperation,
  IN UINT8             MprReadFormat,
  IN UINT8             Geardown,
  IN UINT8             PerDram,
  IN UINT8             TemperatureReadout,
  IN UINT8             FineRefresh,
  IN UINT8             WriteCommandLatency
  )
{
  UINT32  Args[] = { MprPage, MprOperation, MprReadFormat, Geardown, PerDram, TemperatureReadout, FineRefresh, WriteCommandLatency };
  return ComposeAndSend (Data, 3, ComposeDdr4Mr3, Args);
}

STATIC
UINT32
ComposeDdr4Mr4 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  // Bit 3 follows from the two vendor quirks and is set when neither applies. Args[2], the
  // caller's Reserved value, is not read.
  BOOLEAN  RefreshMode = (BOOLEAN)((Data->Outputs.VendorQuirkA == 0) && (Data->Outputs.VendorQuirkB == 0));
  *Value = (UINT16)((FLAG (Args[0]) << 1) | (FLAG (Args[1]) << 2) | (RefreshMode ? BIT3 : 0) | (FLAG (Args[3]) << 4) |
                    (LIMIT (Args[4], 7) << 6) | (FLAG (Args[5]) << 9) | (FLAG (Args[6]) << 10) | (FLAG (Args[7]) << 11) |
                    (FLAG (Args[8]) << 12));
  return MRC_SUCCESS;
}

UINT32
EFIAPI
SendDdr4Mr4 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             MaxPowerDown,
  IN UINT8             RefreshRange,
  IN UINT8             Reserved,
  IN UINT8             VrefMonitor,
  IN UINT8             CaLatency,
  IN UINT8             SelfRefreshAbort,
  IN UINT8             PreambleTraining,
  IN UINT8             ReadPreamble,
  IN UINT8             WritePreamble
  )
{
  UINT32  Args[] = { MaxPowerDown, RefreshRange, Reserved, VrefMonitor, CaLatency, SelfRefreshAbort, PreambleTraining,
                     ReadPreamble, WritePreamble };
  return ComposeAndSend (Data, 4, ComposeDdr4Mr4, Args);
}

// LIMIT saturates the Vref field at 0x3F. A second-range byte such as 0xD6 from
// Ddr4VrefOffsetToCode must therefore be split by the caller into its low six bits, 22, and the
// range flag.
STATIC
UINT32
ComposeDdr4Mr6 (
  MEMORY_INIT_DATA *Data, UINT8 Channel, UINT8 Dimm, CONST UINT32 *Args, UINT16 *Value
  )
{
  *Value = (UINT16)(LIMIT (Args[0], 0x3F) | (FLAG (Args[1]) << 6) | (FLAG (Args[2]) << 7) | (LIMIT (Args[3], 7) << 10));
  return MRC_SUCCESS;
}

// Handles MR6 apart from ComposeAndSend because the training-enable bit must still change after
// the stored image has become valid, and because the DIMMs are written one after the other.
UINT32
EFIAPI
SendDdr4Mr6 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             VrefValue,
  IN UINT8             Range,
  IN UINT8             TrainingEnable,
  IN UINT8             TccdLCode,
  IN UINT8             KeepTraining
  )
{
  UINT32   Args[] = { VrefValue, Range, TrainingEnable, TccdLCode };
  BOOLEAN  Valid  = (BOOLEAN)(Data->Outputs.ModeRegistersValid != 0);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT16  Values[MAX_DIMM];
    UINT32  Status = ComposeChannel (Data, Channel, 6, ComposeDdr4Mr6, Args, Values);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    // Each DIMM of the channel separately; a slot without ranks is not
    // sent (the sequencer would report that nothing was queued).
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      if (DimmRanks (Data, Channel, Dimm) == 0) {
        continue;
      }

      // A replayed value gets the caller's training bit unless KeepTraining is set; Vref, range
      // and tCCD_L stay as stored. The change is made in the local copy, so the DIMM record keeps
      // its original bit.
      if (Valid && (KeepTraining == 0)) {
        Values[Dimm] = (UINT16)((Values[Dimm] & ~BIT7) | (FLAG (TrainingEnable) << 7));
      }

      // The mask covers the DIMM's two ranks: 0x3 for DIMM 0, 0xC for DIMM 1.
      Status = SendModeRegisterPerDimm (Data, Channel, (UINT8)(3U << (2 * Dimm)), 6, Values);
      if (Status != MRC_SUCCESS) {
        return Status;
      }
    }
  }

  return MRC_SUCCESS;
}

// Switches the multi-purpose register access on or off by writing MR3 directly. The DIMM record is
// neither read nor updated, so the stored MR3 stays intact for a later SendDdr4Mr3 to replay.
UINT32
EFIAPI
SetDdr4MprMode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Page,
  IN UINT8             Enable
  )
{
  // Only the page and the enable bit are set. The other MR3 fields, such as geardown and fine
  // refresh, go out as 0 while this value is in force.
  UINT16  Value = (UINT16)((Page & 3) | (FLAG (Enable) << 2));

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT16  Values[MAX_DIMM] = { Value, Value };
    UINT32  Status           = SendModeRegisterPerDimm (Data, Channel, 0xF, 3, Values);
    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  return MRC_SUCCESS;
}
