/** @file
  Read-side training: the sense-amplifier offsets of every data bit and
  strobe, read timing centred on the DRAM's pattern register, the
  two-dimensional read eye, read timing and its per-bit deskew, the read
  reference weighted over three read timings (per rank and per bit), and
  the LPDDR3 receive-enable centring.

  The sense amplifiers are trimmed with the lanes in sense mode: the
  channel's lane control takes one sample of every lane's comparators
  into the lane's sample register.  The pattern-register reads use the
  same lane mode while the DRAMs return their pattern (MR3 bit 2 on DDR3
  and DDR4); a lane's sample register then reads 1 when the pattern came
  back right.
**/
#include "MemoryInit.h"

// Finds the working point of the read path one quantity at a time: move a setting over a range,
// note where reads or comparators turn from good to bad, and store the middle in the channel's
// training record. The routines share that record, the margin table from GetMarginResults and the
// cached register images in the status block. Temporary lane modes are written to the hardware
// without touching the images, so writing an image back ends the mode. CenterReadVrefWithTiming
// sizes its timing points from read-timing margins already in the table, so timing is expected to
// be measured before the reference is centred.
#define CHANNEL_STRIDE          0x400
// Lane control repeats every 0x100 bytes, unlike the controller registers, which repeat every
// 0x400: channel 1 has its lane control at 0x3180 but its pattern control at 0x4428.
#define IO_CHANNEL_STRIDE       0x100
#define LANE_CONTROL            0x3080
#define LANE_SAMPLE             0x60
#define LANE_TRIM_6C            0x6C
#define LANE_MODE_70            0x70
#define DDR_IO_COMP_CONTROL     0x3A28
#define MC_PATTERN_CONTROL      0x4028
#define MC_MPR_CONTROL          0x4194
#define MC_TEST_GO              0x4800
// One 64-bit register per channel, so it is indexed by 8 * Channel and not by CHANNEL_STRIDE.
#define MC_PATTERN_ORDER        0x4980
#define MC_TEST_LOOPS           0x49A0
#define MC_READ_OPTION          0x4C28

// Both bits are ORed into the cached lane mode value; writing the cached value back takes the lane
// out of sense mode.
#define SENSE_MODE              (BIT5 | BIT6)
#define SENSE_SAMPLE_TICKS      24
// Bits 0-7 of a sample are the data-bit comparators and bit 8 is the strobe's.
#define SENSE_OUTPUTS           9
#define MPR_SWEEP_LOW           (-31)
#define MPR_SWEEP_HIGH          31
#define MPR_NO_RUN              6

STATIC
BOOLEAN
IsLowPower (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Inputs.AltCompMode != 0);
}

STATIC
UINT16
FirstTargetImpedance (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The impedance is stored as two bytes, low byte first: 0x2C, 0x01 gives 0x012C, or 300.
  return (UINT16)(Data->Inputs.Compensation[6] | (Data->Inputs.Compensation[7] << 8));
}

STATIC
CHANNEL_TRAINING *
Training (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  return &Data->Outputs.Controller.Channel[Channel].Training;
}

/// Rewrites the read-side rank register of every present rank of a channel from the record.
STATIC
VOID
RewriteReadRanks (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Byte
  )
{
  // The reference code is kept per byte and not per rank, so after a change every present rank has
  // to be rewritten to pick it up.
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (IsRankPresent (Data, Rank, Channel) != 0) {
      UpdateReadRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
    }
  }
}

/// Half away from zero of Value / 2.
STATIC
INT32
HalfRounded (
  IN INT32  Value
  )
{
  // Negative values are negated first because C++ division truncates toward zero: 3 gives 2, -3
  // gives -2, and 2 gives 1.
  return (Value >= 0) ? (Value + 1) / 2 : -((-Value + 1) / 2);
}

// ---------------------------------------------------------------------------
// Sense-amplifier offsets.
// ---------------------------------------------------------------------------

/// One sample of a channel's comparators: bits 0-8 of every lane's sample register.
STATIC
VOID
SenseSample (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             Rank,
  OUT UINT16            Outputs[MAX_LANE]
  )
{
  UINT32  Cache   = MRC_STATUS (Data)->Channel[Channel].Last3080;
  // The rank goes into bits 22-23, with bit 21 cleared alongside. The result is built from the
  // cached value, which stays unchanged, so the caller can end sensing by writing Last3080 back.
  UINT32  Control = (Cache & ~(7U << 21)) | ((UINT32)(Rank & 3) << 22) | BIT3 | BIT20 | BIT24;
  UINT32  Offset  = LANE_CONTROL + IO_CHANNEL_STRIDE * Channel;

  McWrite32 (Data, Offset, Control);
  McDelay (Data, SENSE_SAMPLE_TICKS);
  // BIT3 and BIT20 are raised only for the sampling time and dropped before the sample registers
  // are read; BIT24 and the rank selection stay in place.
  McWrite32 (Data, Offset, Control & ~(BIT3 | BIT20));
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    Outputs[Byte] = (UINT16)(McRead32 (Data, LaneRegisterAddress (Channel, Byte, LANE_SAMPLE)) & 0x1FF);
  }
}

UINT32
EFIAPI
TrainSenseAmpOffsets (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status   = MRC_STATUS (Data);
  BOOLEAN              Ddr4      = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4);
  BOOLEAN              LowPower  = IsLowPower (Data);
  UINT32               Lanes     = TrainingLaneCount (Data);
  UINT8                Measured[MAX_CHANNEL];
  // One bit per channel that has a rank to measure; the sweeps below skip the others, whose result
  // arrays are never filled.
  UINT8                Sampled   = 0;

  // DDR4: no parking termination while the comparators are trimmed, and the reference codes start at 0.
  if (Ddr4) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT8 Rank = 0; IsChannelPresent (Outputs, Channel) && (Rank < MAX_RANK); Rank++) {
        if (IsRankPresent (Data, Rank, Channel) == 0) {
          continue;
        }

        // Only the parking field of the stored MR5 value is replaced, with 0; the stored value
        // itself is sent again at the end of the routine.
        SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 5, EncodeDdr4RttPark (0, GetModeRegisterSlot (Data, Channel, Rank, 5)));
        for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
          Training (Data, Channel)->ReadReferenceCode[Byte] = 0;
          WriteRankReadRegister (Data, Channel, Rank, Byte, 0xFF, 0);
        }

        LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
      }
    }
  }

  // Every lane in sense mode; the channel's first present rank is measured.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    Measured[Channel] = MAX_RANK;
    BOOLEAN  Present = IsChannelPresent (Outputs, Channel);
    for (UINT8 Rank = 0; Present && (Rank < MAX_RANK); Rank++) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        Measured[Channel] = Rank;
        Sampled |= (UINT8)(1U << Channel);
        break;
      }
    }

    // In low-power mode the lanes of absent channels are switched as well. The loop that restores
    // normal operation uses the same condition, so each lane put into sense mode here is taken out
    // again there.
    if (!Present && !LowPower) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
      // The cached LastLane70 is left as it was, since later steps build on it and finally write
      // it back.
      UINT32  Value = (Status->Channel[Channel].LastLane70[Byte] & ~(BIT21 | BIT22 | BIT25)) | SENSE_MODE;
      McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_MODE_70), Value);
    }
  }

  if (LowPower || Ddr4) {
    McWrite32 (Data, DDR_IO_COMP_CONTROL, Status->Reg3A28 & ~(BIT0 | BIT1));
    // While trimming, low-power mode doubles the first compensation target and DDR4 keeps it as
    // configured; the plain value is set again once the trims are stored.
    SetCompTargetOhms (Data, 0, (UINT16)(FirstTargetImpedance (Data) * (LowPower ? 2 : 1)), FALSE);
  }

  // The reference sweep: each byte's zero lies in the middle of the
  // references where its comparators follow their trim codes (ones at code
  // 1, zeros at code 15).
  INT32  Best[MAX_CHANNEL][MAX_LANE], First[MAX_CHANNEL][MAX_LANE], Last[MAX_CHANNEL][MAX_LANE];
  for (INT32 v = -31; v <= 31; v++) {
    SetMarginParameter (Data, MarginReadVref, v, 0, 1, 0, 0, 0, 0, 0, 0, 0);
    UINT16  High[MAX_CHANNEL][MAX_LANE], Low[MAX_CHANNEL][MAX_LANE];
    // Each nibble is one data bit's trim code, so 0xFFFFFFFF puts all eight bits at code 15 and
    // 0x11111111 puts them at code 1.
    WriteLaneReadVrefBits (Data, MAX_CHANNEL, 0xFF, 0xFFFFFFFF);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Sampled & (1U << Channel)) != 0) {
        SenseSample (Data, Channel, Measured[Channel], High[Channel]);
      }
    }

    WriteLaneReadVrefBits (Data, MAX_CHANNEL, 0xFF, 0x11111111);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Sampled & (1U << Channel)) == 0) {
        continue;
      }

      SenseSample (Data, Channel, Measured[Channel], Low[Channel]);
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        // Counts how many of the eight data comparators react to their trim code. If 7 read 1 at
        // code 1 and 1 still reads 1 at code 15, d is 6; the most it can be is 8. The strobe in
        // bit 8 is left out.
        INT32  d = (INT32)CountSetBits (Low[Channel][Byte] & 0xFF) - (INT32)CountSetBits (High[Channel][Byte] & 0xFF);
        // The first step initialises Best, First and Last, which have no value before it. Later a
        // better score restarts the range, and an equal one only moves its end, so a dip between
        // two equal scores stays inside the range.
        if ((v == -31) || (d > Best[Channel][Byte])) {
          Best[Channel][Byte]  = d;
          First[Channel][Byte] = Last[Channel][Byte] = v;
        } else if (d == Best[Channel][Byte]) {
          Last[Channel][Byte] = v;
        }
      }
    }
  }

  // The sweep ended at offset 31. It must go back to 0 before the middle is stored as a reference
  // code, or the two would add up.
  SetMarginParameter (Data, MarginReadVref, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Sampled & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
      // One reference code is worth two sweep steps. With First -7 and Last 4, c is -7 + 5 = -2,
      // the code is -1, and it is stored as the 6-bit two's complement 0x3F. Since c stays within
      // -31 to 31, the code stays within -16 to 16 and fits.
      INT32  c = First[Channel][Byte] + (Last[Channel][Byte] - First[Channel][Byte]) / 2;
      Training (Data, Channel)->ReadReferenceCode[Byte] = (UINT8)(HalfRounded (c) & 0x3F);
      RewriteReadRanks (Data, Channel, Byte);
    }
  }

  // The offset sweep: every comparator's trim code from 1 to 15, where its output turns from 1 to 0.
  UINT8  FirstZero[MAX_CHANNEL][MAX_LANE][SENSE_OUTPUTS];
  UINT8  LastOne[MAX_CHANNEL][MAX_LANE][SENSE_OUTPUTS];
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      for (UINT8 i = 0; i < SENSE_OUTPUTS; i++) {
        FirstZero[Channel][Byte][i] = LastOne[Channel][Byte][i] = 0;
      }
    }
  }

  for (UINT8 k = 1; k <= 15; k++) {
    // Multiplying by k copies the code into all eight nibbles: k = 5 gives 0x55555555. The
    // strobe's code is not in this register and goes into bits 9-12 of the lane mode register
    // below.
    WriteLaneReadVrefBits (Data, MAX_CHANNEL, 0xFF, 0x11111111U * k);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Sampled & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        UINT32  Value = (Status->Channel[Channel].LastLane70[Byte] & ~(BIT7 | BIT8 | BIT21 | BIT22 | BIT25 | (0xFU << 9))) |
                        SENSE_MODE | ((UINT32)k << 9);
        McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_MODE_70), Value);
        if (Ddr4) {
          McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_TRIM_6C), Status->Channel[Channel].LastLane6C[Byte] & ~(7U << 28));
        }
      }

      UINT16  Out[MAX_LANE];
      SenseSample (Data, Channel, Measured[Channel], Out);
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        for (UINT8 i = 0; i < SENSE_OUTPUTS; i++) {
          if ((Out[Byte] & (1U << i)) != 0) {
            // LastOne follows the latest 1 while FirstZero keeps the earliest 0, so around a noisy
            // switching point FirstZero can be the smaller of the two.
            LastOne[Channel][Byte][i] = k;
          } else if (FirstZero[Channel][Byte][i] == 0) {
            FirstZero[Channel][Byte][i] = k;
          }
        }
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Sampled & (1U << Channel)) == 0) {
      continue;
    }

    CHANNEL_TRAINING  *T = Training (Data, Channel);
    for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
      UINT8  Offset[SENSE_OUTPUTS];
      for (UINT8 i = 0; i < SENSE_OUTPUTS; i++) {
        // An output that never fell to 0 takes the highest code, 15, and one that never read 1
        // takes 0. Otherwise the middle is used: last 1 at code 6 and first 0 at 7 gives 6, while
        // a noisy pair with first 0 at 5 and last 1 at 8 also gives 6.
        if (FirstZero[Channel][Byte][i] == 0) {
          Offset[i] = 15;
        } else if (LastOne[Channel][Byte][i] == 0) {
          Offset[i] = 0;
        } else {
          Offset[i] = (UINT8)((FirstZero[Channel][Byte][i] + LastOne[Channel][Byte][i]) / 2);
        }
      }

      // DDR4 strobes get 8 added to the measured code. The cap keeps the sum inside the 4-bit
      // field: 6 becomes 14, but 9 would be 17 and becomes 15.
      UINT32  Strobe = Offset[8] + (Ddr4 ? 8U : 0U);
      Strobe = (Strobe > 15) ? 15 : Strobe;
      // Here the cached value is changed on purpose: the strobe trim becomes part of the normal
      // lane mode, and the restore loop below carries it to the hardware.
      Status->Channel[Channel].LastLane70[Byte] = (Status->Channel[Channel].LastLane70[Byte] & ~(0xFU << 9)) | (Strobe << 9);

      UINT32  Codes = 0;
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        Codes |= (UINT32)Offset[Bit] << (4 * Bit);
      }

      // The comparators were measured on a single rank, and their codes are copied to all rank
      // slots, present or not.
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          T->ReadVrefBits[Rank][Byte][Bit].Code = Offset[Bit];
        }

        WriteLaneRegister50 (Data, Channel, Rank, Byte, Codes);
      }
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
      }
    }
  }

  // Back to normal operation with the new strobe trims.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel) && !LowPower) {
      continue;
    }

    // Ends the sampling set up by SenseSample, which left BIT24 and the rank selection in the
    // register.
    McWrite32 (Data, LANE_CONTROL + IO_CHANNEL_STRIDE * Channel, Status->Channel[Channel].Last3080);
    for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
      McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_MODE_70), Status->Channel[Channel].LastLane70[Byte]);
      if (Ddr4) {
        McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_TRIM_6C), Status->Channel[Channel].LastLane6C[Byte]);
      }
    }

    // In low-power mode the swept reference served only to trim the comparators; the stored
    // reference code goes back to 0 and the present ranks are rewritten with it.
    if (LowPower) {
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        Training (Data, Channel)->ReadReferenceCode[Byte] = 0;
        RewriteReadRanks (Data, Channel, Byte);
      }
    }
  }

  if (LowPower || Ddr4) {
    McWrite32 (Data, DDR_IO_COMP_CONTROL, Status->Reg3A28);
    SetCompTargetOhms (Data, 0, FirstTargetImpedance (Data), TRUE);
  }

  if (Ddr4) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT8 Rank = 0; IsChannelPresent (Outputs, Channel) && (Rank < MAX_RANK); Rank++) {
        if (IsRankPresent (Data, Rank, Channel) != 0) {
          // Brings back the parking termination that was switched off at the start, from the
          // stored MR5 value.
          SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 5, GetModeRegisterSlot (Data, Channel, Rank, 5));
        }
      }
    }

    SetReadVrefFromTermination (Data, FALSE, 0);
  }

  return ResetDdrIo (Data);
}

// ---------------------------------------------------------------------------
// Read timing on the DRAM's pattern register.
// ---------------------------------------------------------------------------

/// Per channel and byte: the widest passing run [L, H], the current run's start S and the last pass P.
typedef struct {
  INT32  L, H, S, P;
} PASS_RUN;

/// Puts a channel's DRAMs of one rank into (or out of) pattern-register reads.
STATIC
VOID
SetPatternReads (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN BOOLEAN           On
  )
{
  UINT32  Type   = Data->Outputs.DramType;
  UINT32  Offset = MC_MPR_CONTROL + CHANNEL_STRIDE * Channel;

  // DDR4 keeps the other fields of its stored MR3 and adds BIT2, while DDR3 sends BIT2 or 0 alone.
  // Other types get no mode register command, only the controller's BIT31 below.
  if (Type == DRAM_TYPE_DDR4) {
    UINT16  Mr3 = GetModeRegisterSlot (Data, Channel, Rank, 3);
    SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 3, On ? (UINT16)(Mr3 | BIT2) : Mr3);
  } else if (Type == DRAM_TYPE_DDR3) {
    SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 3, On ? BIT2 : 0);
  }

  McWrite32 (Data, Offset, On ? (McRead32 (Data, Offset) | BIT31) : (McRead32 (Data, Offset) & ~BIT31));
}

UINT32
EFIAPI
CenterReadTimingWithMpr (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs   = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status    = MRC_STATUS (Data);
  MARGIN_RESULTS       *Results   = GetMarginResults (Data);
  BOOLEAN              Ddr4       = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4);
  // The lane control bit that is set for the pattern sampling differs by DRAM type: BIT30 on
  // LPDDR3, BIT24 on the others.
  UINT32               SelectBit  = (Outputs->DramType == DRAM_TYPE_LPDDR3) ? BIT30 : BIT24;
  UINT32               Lanes      = TrainingLaneCount (Data);
  BOOLEAN              NoRun      = FALSE;
  UINT32               Kept4028[MAX_CHANNEL] = { 0, 0 };
  UINT64               Kept4980[MAX_CHANNEL] = { 0, 0 };
  UINT32               Kept4C28   = 0;

  // Every rank's strobes at the middle of their range, the offsets cleared.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        // 0x20 is the same 32 that is added to Centre when the result is stored, so sweep offset v
        // stands for a strobe delay of 32 + v, and -31 to 31 covers delays 1 to 63.
        WriteRankReadRegister (Data, Channel, Rank, Byte, 5, 0x20);
      }

      LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
    }

    ClearLaneOffsetImages (Data, Channel);
    if (Ddr4) {
      // These registers are changed only for DDR4 pattern reads and are written back after the
      // last rank.
      Kept4028[Channel] = McRead32 (Data, MC_PATTERN_CONTROL + CHANNEL_STRIDE * Channel);
      Kept4980[Channel] = McRead64 (Data, MC_PATTERN_ORDER + 8 * Channel);
      McWrite64 (Data, MC_PATTERN_ORDER + 8 * Channel, 0x76543240, 0x76543210);
    }
  }

  if (Ddr4) {
    Kept4C28 = McRead32 (Data, MC_READ_OPTION);
    McWrite32 (Data, MC_READ_OPTION, Kept4C28 | BIT6);
  }

  SetupShortTest (Data, Outputs->ChannelMask, 10, 0, FALSE, FALSE);
  McWrite32 (Data, MC_TEST_LOOPS, 0);
  McWrite32 (Data, MC_TEST_LOOPS + 4, 0);

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Outputs->RankMask & (1U << Rank)) == 0) {
      continue;
    }

    // Channels that take part for this rank. A channel lacking the rank is left out of the mode
    // switching, the sampling and the restoring alike.
    UINT8  Holding = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (IsChannelPresent (Outputs, Channel) && (SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0) != 0)) {
        Holding |= (UINT8)(1U << Channel);
        SetPatternReads (Data, Channel, Rank, TRUE);
      }
    }

    PASS_RUN  Run[MAX_CHANNEL][MAX_LANE];
    for (INT32 v = MPR_SWEEP_LOW; v <= MPR_SWEEP_HIGH; v++) {
      SetMarginParameter (Data, MarginReadTiming, v, 0, 1, 0, Rank, 0, 0, 0, 0, 0);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Holding & (1U << Channel)) == 0) {
          continue;
        }

        for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
          McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_MODE_70),
                     (Status->Channel[Channel].LastLane70[Byte] & ~(BIT7 | BIT8)) | SENSE_MODE);
        }

        McWrite32 (Data, LANE_CONTROL + IO_CHANNEL_STRIDE * Channel, ((Status->Channel[Channel].Last3080 | BIT0) & ~BIT29) | SelectBit);
      }

      ResetDdrIo (Data);
      // Each sweep step starts the test itself by writing 1 and writes 2 after the reset and
      // delays, before the sample registers are read, so each timing offset yields one pass or
      // fail per byte.
      McWrite32 (Data, MC_TEST_GO, 1);
      McDelay (Data, 2);
      ResetDdrIo (Data);
      McDelay (Data, 2);
      McWrite32 (Data, MC_TEST_GO, 2);

      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Holding & (1U << Channel)) == 0) {
          continue;
        }

        for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
          PASS_RUN  *R    = &Run[Channel][Byte];
          BOOLEAN   Pass  = (BOOLEAN)(McRead32 (Data, LaneRegisterAddress (Channel, Byte, LANE_SAMPLE)) == 1);
          if (v == MPR_SWEEP_LOW) {
            // On a failed first step all four become -33. That can never equal v - 1 in a later
            // step, so the first pass that follows opens a new run.
            R->L = R->H = R->S = R->P = Pass ? v : MPR_SWEEP_LOW - 2;
          } else if (Pass) {
            if (R->P != v - 1) {
              R->S = v;
            }

            R->P = v;
            // Only a strictly longer run replaces the kept one, so of two equal runs the lower
            // wins. Passes from -10 to 12 set S to -10, then extend L and H one step at a time
            // until they hold -10 and 12.
            if (v - R->S > R->H - R->L) {
              R->L = R->S;
              R->H = v;
            }
          }
        }
      }
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        // The sweep changed only the hardware, so the cached values bring the lanes back to normal
        // before the DRAMs leave pattern reads.
        McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_MODE_70), Status->Channel[Channel].LastLane70[Byte]);
      }

      McWrite32 (Data, LANE_CONTROL + IO_CHANNEL_STRIDE * Channel, Status->Channel[Channel].Last3080);
    }

    ResetDdrIo (Data);

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      SetPatternReads (Data, Channel, Rank, FALSE);
      CHANNEL_TRAINING  *T = Training (Data, Channel);
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        PASS_RUN  *R = &Run[Channel][Byte];
        INT32     Low = R->L, High = R->H, Centre;
        // True when no step passed, and also when only isolated steps did, because a run needs two
        // neighbouring passes before it is kept.
        if (High == Low) {
          // No run to centre on: the byte stays in the middle of the sweep.
          Low = High = Centre = 0;
          NoRun = TRUE;
        } else {
          Centre = Low + (High - Low) / 2;
        }

        // Both strobe delays of the byte get the same value. A run from -10 to 12 has its centre
        // at -10 + 11 = 1, which is stored as 33.
        T->ReadStrobeDelay[Rank][Byte][0] = T->ReadStrobeDelay[Rank][Byte][1] = (UINT8)(Centre + 32);
        MARGIN_ENTRY  *E = MarginEntry (Results, MarginReadTiming, Rank, Channel, Byte);
        // Margins are kept in tenths of a step, measured outward from the centre: the run from -10
        // to 12 gives 110 on each side.
        E->Low  = (UINT32)((Centre > Low) ? Centre - Low : Low - Centre) * 10;
        E->High = (UINT32)((High > Centre) ? High - Centre : Centre - High) * 10;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (Ddr4 && IsChannelPresent (Outputs, Channel)) {
      McWrite32 (Data, MC_PATTERN_CONTROL + CHANNEL_STRIDE * Channel, Kept4028[Channel]);
      McWrite64 (Data, MC_PATTERN_ORDER + 8 * Channel, (UINT32)Kept4980[Channel], (UINT32)(Kept4980[Channel] >> 32));
    }
  }

  if (Ddr4) {
    McWrite32 (Data, MC_READ_OPTION, Kept4C28 & ~BIT6);
  }

  if (NoRun) {
    return MRC_SUCCESS;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Rank = 0; IsChannelPresent (Outputs, Channel) && (Rank < MAX_RANK); Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        // The strobe registers still hold the fixed 0x20 from before the sweep; this writes the
        // trained delays from the record instead.
        WriteRankReadRegister (Data, Channel, Rank, Byte, 0xFF, 0);
      }

      LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
    }
  }

  // The sweep's last offset, 31, would otherwise stay added to the new centres.
  SetMarginParameter (Data, MarginReadTiming, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2);
  ResetDdrIo (Data);
  return MRC_SUCCESS;
}

UINT32
EFIAPI
TrainReadTimingWithMpr (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The status is not passed on; both returns of the centring routine give success in any case.
  CenterReadTimingWithMpr (Data);
  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Two-dimensional read eye, read timing and per-bit read deskew.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
CenterReadEye2DWithMpr (
  IN MEMORY_INIT_DATA  *Data
  )
{
  BOOLEAN  LowPower = IsLowPower (Data);
  // The SPD profile uses the coarse step, other profiles go one by one. From -32 to 24 that is 14
  // steps of 4 or 56 of 1; the low-power range from -12 to 12 takes 6 or 24.
  UINT8    Step     = (Data->Inputs.Config.MemoryProfile == MEMORY_PROFILE_SPD) ? 4 : 1;

  return SweepOuterParameter (Data, Data->Outputs.ChannelMask, Data->Outputs.RankMask, MarginReadTiming, MarginReadVref,
                              (INT8)(LowPower ? -12 : -32), (INT8)(LowPower ? 12 : 24), Step, 10, 1);
}

UINT32
EFIAPI
CenterReadEye2D (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Only DDR4 outside low-power mode gets the wide range, and its SPD step is doubled to 8, so the
  // sweep takes 7 steps from -32 to 24, close to the 6 steps of 4 from -12 to 12.
  BOOLEAN  Wide = (BOOLEAN)((Data->Outputs.DramType == DRAM_TYPE_DDR4) && !IsLowPower (Data));
  UINT8    Step = Wide ? 8 : 4;

  if (Data->Inputs.Config.MemoryProfile != MEMORY_PROFILE_SPD) {
    Step = 1;
  }

  return SweepOuterParameter (Data, Data->Outputs.ChannelMask, Data->Outputs.RankMask, MarginReadTiming, MarginReadVref,
                              (INT8)(Wide ? -32 : -12), (INT8)(Wide ? 24 : 12), Step, 10, 0);
}

UINT32
EFIAPI
CenterReadTiming (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Status = SweepAndCenterBytes (Data, Data->Outputs.ChannelMask, MarginReadTiming, 1, 10, 0, 0);
  // The I/O is reset whether or not the sweep succeeded, and the sweep's status is what the caller
  // sees.
  ResetDdrIo (Data);
  return Status;
}

UINT32
EFIAPI
CenterReadTimingPerBit (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MARGIN_RESULTS  *Results  = GetMarginResults (Data);
  UINT8           Channels  = Data->Outputs.ChannelMask;

  UINT32  Status = CenterTimingWithVref (Data, Results, Channels, MarginReadTiming, 1, 0, 1, 0xF, 0);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  // The deskew works on the margins the first centring left in Results. Changing it can move the
  // edges, so the timing is centred a second time; a failed first pass returns before the deskew
  // is touched.
  DropPerBitDeskew (Data, Results, MarginReadTiming);
  return CenterTimingWithVref (Data, Results, Channels, MarginReadTiming, 0, 1, 0, 0xF, 1);
}

UINT32
EFIAPI
CenterReceiveEnable (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return SweepAndCenterBytes (Data, Data->Outputs.ChannelMask, MarginRecvEnable, 0, 0x11, 0, 0);
}

// ---------------------------------------------------------------------------
// Read reference weighted over three read timings.
// ---------------------------------------------------------------------------

/// Sum / (Scale x Weight), rounded half away from zero.
STATIC
INT32
RoundedQuotient (
  IN INT32  Sum,
  IN INT32  Scale,
  IN INT32  Weight
  )
{
  // Scale and Weight must not be 0. Half the divisor is added before dividing: a sum of 130 with
  // scale 20 and weight 3 gives (130 + 30) / 60 = 2, and -130 gives -2.
  INT32  Divisor = Scale * Weight;
  return (Sum >= 0) ? (Sum + Divisor / 2) / Divisor : -((-Sum + Divisor / 2) / Divisor);
}

/// Puts the read timing of every selected byte at its point's offset.
STATIC
VOID
SetTimingPoint (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Selected,
  IN UINT8             Rank,
  IN INT32             Offset,
  IN INT32             Widths[MAX_CHANNEL][MAX_LANE]
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < TrainingLaneCount (Data)); Byte++) {
      // Offsets are twelfths of the byte's width, truncated toward zero: offset -8 puts a byte of
      // width 12 at -8, one of width 6 at -4 and one of width 5 at -3.
      SetMarginParameter (Data, MarginReadTiming, Offset * Widths[Channel][Byte] / 12, 0, 0, Channel, Rank, Byte, 0, 1, 0, 0);
    }
  }
}

UINT32
EFIAPI
CenterReadVrefWithTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             ChannelMask,
  IN UINT8             Parameter,
  IN UINT8             PerRank,
  IN UINT8             ResetPerBit,
  IN UINT8             LoopCount,
  IN UINT8             Weighted
  )
{
  STATIC CONST INT8   Offsets[3]           = { 0, -8, 8 };
  STATIC CONST UINT8  Weights[3]           = { 1, 1, 1 };
  STATIC CONST UINT8  AllLanes[MAX_LANE]   = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };

  // Other parameters are refused before any register or result is changed.
  if (Parameter != MarginReadVref) {
    return MRC_NOT_FOR_PARAMETER;
  }

  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               Lanes    = TrainingLaneCount (Data);
  UINT8                Points   = (Weighted != 0) ? 3 : 1;
  INT32                W        = 0;
  INT32                Widths[MAX_CHANNEL][MAX_LANE];
  INT32                Sum[MAX_CHANNEL][MAX_LANE];
  MARGIN_ENTRY         Kept[3][MAX_CHANNEL][MAX_LANE];
  PER_BIT_EDGES        Edges;
  INT32                BitSum[MAX_CHANNEL][MAX_LANE][8];

  for (UINT8 k = 0; k < Points; k++) {
    W += Weights[k];
  }

  // W divides later in RoundedQuotient, so it must not be 0 should the weights be edited; the
  // present ones give 1 or 3.
  W = (W == 0) ? 1 : W;
  SetupBasicTest (Data, ChannelMask, LoopCount, 2, FALSE, FALSE, 8);

  // With PerRank each pass handles one rank; without it a single pass tests all ranks together and
  // files its results under rank 0.
  for (UINT8 Pass = 0; Pass < ((PerRank != 0) ? MAX_RANK : 1); Pass++) {
    UINT8  Rank     = (PerRank != 0) ? Pass : 0;
    UINT8  RankMask = (PerRank != 0) ? (UINT8)(1U << Pass) : 0xF;
    UINT8  Selected = 0;

    if (ResetPerBit != 0) {
      // Puts every bit at code 8, the middle of its range, which is also the point the per-bit
      // correction below is measured from.
      SetMarginParameter (Data, MarginReadVrefPerBit, (INT32)0x88888888, 0, 1, 0, Rank, 0, 0, 1, 0, 1);
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel) &&
          (SelectTestRanks (Data, Channel, RankMask, 0) != 0))
      {
        Selected |= (UINT8)(1U << Channel);
        ClearLaneOffsetImages (Data, Channel);
      }
    }

    if (Selected == 0) {
      continue;
    }

    // The timing points scale with each byte's timing eye; the reference search starts from the combined margins.
    CombineRankMarginsPerByte (Data, Results, MarginReadTiming, 0, 0xF);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
        MARGIN_ENTRY  *E = MarginEntry (Results, MarginReadTiming, 0, Channel, Byte);
        // Half the timing eye in whole steps: Low 80 and High 100 give 180 / 20 = 9, so the outer
        // points lie at -6 and 6. A width of 0 or above 12 becomes 12, which limits the points to
        // -8 and 8. Unweighted runs use only offset 0, so their width has no effect.
        INT32         h  = (INT32)((E->Low + E->High) / 20);
        Widths[Channel][Byte] = (Weighted == 0) ? 1 : (((h == 0) || (h > 12)) ? 12 : h);
        Sum[Channel][Byte]    = 0;
      }
    }

    CombineRankMarginsPerByte (Data, Results, MarginReadVref, 0, 0xF);
    for (UINT8 k = 0; k < Points; k++) {
      SetTimingPoint (Data, Selected, Rank, Offsets[k], Widths);
      SearchMarginEdges (Data, Results, Selected, 0, Rank, MarginReadVref, 0, AllLanes, 1, 0x3F, 0, NULL);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < Lanes); Byte++) {
          MARGIN_ENTRY  *E = MarginEntry (Results, MarginReadVref, 0, Channel, Byte);
          // Positive when there is more room above the present reference than below it, in tenths
          // of a step.
          Sum[Channel][Byte] += Weights[k] * ((INT32)E->High - (INT32)E->Low);
          Kept[k][Channel][Byte] = *E;
        }
      }
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) == 0) {
        continue;
      }

      CHANNEL_TRAINING  *T = Training (Data, Channel);
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        // The 20 turns tenths into steps and halves the difference. With W = 1, Low 100 and High
        // 160 the shift is 3, and both margins become 130 below.
        INT32  Shift = RoundedQuotient (Sum[Channel][Byte], 20, W);
        INT32  Code  = (INT32)(T->ReadReferenceCode[Byte] & 0x3F);     // kept as 6 or 8 bits: the low 6 count
        // Sign-extends the 6-bit code: 0x3D is 61, which becomes -3.
        Code = ((Code & 0x20) != 0) ? Code - 64 : Code;
        // A code is worth two margin steps, so half the shift is added, truncated: a shift of 3
        // moves the code by 1. The clamp keeps the result within the signed 6-bit field.
        T->ReadReferenceCode[Byte] = (UINT8)(Clamp (Code + Shift / 2, -31, 31) & 0x3F);
        // All present ranks share this code, so with PerRank each pass starts from the code the
        // previous rank left behind.
        RewriteReadRanks (Data, Channel, Byte);
        for (UINT8 k = 0; k < Points; k++) {
          INT32  Low  = (INT32)Kept[k][Channel][Byte].Low + 10 * Shift;
          INT32  High = (INT32)Kept[k][Channel][Byte].High - 10 * Shift;
          // The margins are unsigned, so a side that the shift would push below 0 is stored as 0
          // instead of wrapping to a huge value.
          Kept[k][Channel][Byte].Low  = (UINT32)((Low < 0) ? 0 : Low);
          Kept[k][Channel][Byte].High = (UINT32)((High < 0) ? 0 : High);
        }

        *MarginEntry (Results, MarginReadVref, Rank, Channel, Byte) = Kept[0][Channel][Byte];
      }

      ClearLaneOffsetImages (Data, Channel);
      LoadLaneRankValues (Data, Channel, 1, Rank, 0, 0, 1, 0);
    }

    // Without PerRank this was the only pass, so the function goes straight to putting the read
    // timing back.
    if (PerRank == 0) {
      continue;
    }

    // Per bit: each bit's reference code moves to the middle of its own edges at the same points.
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) != 0) {
        McWrite32 (Data, 0x4330 + CHANNEL_STRIDE * Channel, 0xFFFF3001);
      }

      for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          BitSum[Channel][Byte][Bit] = 0;
        }
      }
    }

    for (UINT8 k = 0; k < Points; k++) {
      SetTimingPoint (Data, Selected, Rank, Offsets[k], Widths);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            // Both edges start at the middle code, 8. A bit whose edges stay there adds 0 to its
            // sum and keeps its code.
            Edges[Channel][Byte][Bit][0] = Edges[Channel][Byte][Bit][1] = 8;
          }
        }
      }

      Outputs->TestLoopExponent = 1;
      SearchEdgesPerBit (Data, Selected, Rank, Edges, Kept[k], MarginReadVrefPerBit, 0, 0xF);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < Lanes); Byte++) {
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            // Twice the distance of the bit's middle from code 8: edges at 5 and 13 give 18 - 16 =
            // 2.
            BitSum[Channel][Byte][Bit] += Weights[k] * ((INT32)Edges[Channel][Byte][Bit][0] + (INT32)Edges[Channel][Byte][Bit][1] - 16);
          }
        }
      }
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) == 0) {
        continue;
      }

      CHANNEL_TRAINING  *T = Training (Data, Channel);
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        UINT32  Codes = 0;
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          PER_BIT_CODE  *C = &T->ReadVrefBits[Rank][Byte][Bit];
          // Divides by 2 and by the weights to get whole codes: three points of 2 each sum to 6,
          // and 6 / (2 x 3) moves the code by 1, from 8 to 9. The clamp to 0-15 keeps each code in
          // its nibble of Codes.
          C->Code = (UINT8)Clamp ((INT32)C->Code + RoundedQuotient (BitSum[Channel][Byte][Bit], 2, W), 0, 15);
          Codes  |= (UINT32)C->Code << (4 * Bit);
        }

        SetMarginParameter (Data, MarginReadVrefPerBit, (INT32)Codes, 0, 0, Channel, Rank, Byte, 0, 1, 0, 0);
      }

      ClearLaneOffsetImages (Data, Channel);
    }
  }

  // The last timing point may have been 8, so the timing offset goes back to 0 before the caller
  // continues.
  return SetMarginParameter (Data, MarginReadTiming, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0);
}

UINT32
EFIAPI
CenterReadVref (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MARGIN_RESULTS       *Results  = GetMarginResults (Data);
  UINT8                Channels  = Outputs->ChannelMask;
  BOOLEAN              TwoDimms  = FALSE;

  // Runs per rank, with the bit codes reset and at the plain timing only. It comes first because
  // the later calls leave the bit codes alone and only move the shared byte reference.
  UINT32  Status = CenterReadVrefWithTiming (Data, Results, Channels, MarginReadVref, 1, 1, 0xF, 0);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel) && (DimmRanks (Data, Channel, 0) != 0) && (DimmRanks (Data, Channel, 1) != 0)) {
      TwoDimms = TRUE;
    }
  }

  // One channel with ranks on both DIMMs is enough for this extra weighted pass, which uses loop
  // count 10 instead of 0xF. It moves the byte reference, and the final pass refines from there.
  if ((Outputs->DramType == DRAM_TYPE_DDR4) && TwoDimms) {
    Status = CenterReadVrefWithTiming (Data, Results, Channels, MarginReadVref, 0, 0, 10, 1);
    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  return CenterReadVrefWithTiming (Data, Results, Channels, MarginReadVref, 0, 0, 0xF, 1);
}
