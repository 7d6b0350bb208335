/** @file
  The margin result table and the engines that fill it by sweeping: the
  combination routines that fold per-rank results together
  (CombineRankMarginsPerByte, CombineChannelMargins, ScaleTwoPointMargins,
  AdjustMarginsForPerDramVref), the byte-lane sweep that centres one
  parameter on its widest passing window (SweepAndCenterBytes), the
  two-dimensional sweep over a second parameter (SweepOuterParameter) and
  the per-bit deskew drop for wide bytes (DropPerBitDeskew).

  Margins are in tenths of a parameter step.  Sweeps move registers only
  (update 0) and leave the swept parameter at offset 0; the centred values
  are what they store in the record and write back.
**/
#include "MemoryInit.h"

#define TEST_ERROR_COUNT        0x4300
#define TEST_ERROR_BITS_LOW     0x4340
#define TEST_ERROR_BITS_HIGH    0x4344
#define TEST_ERROR_FLAGS        0x4348
#define TEST_COUNTER_SELECT     0x4360
#define LANE_CONTROL_70         0x70

#define SWEEP_NONE              ((INT32)0x7FFFFFFF)

STATIC
BOOLEAN
IsDdr4 (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
}

MARGIN_RESULTS *
EFIAPI
GetMarginResults (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (MARGIN_RESULTS *)(VOID *)Data->Outputs.MarginResults;
}

// Several parameters share one slot, so measuring the write reference and then its two-point form
// overwrites the same entries. A parameter not listed, the read reference among them, falls into
// slot 0.
UINT8
EFIAPI
MarginResultSlot (
  IN UINT8  Parameter
  )
{
  switch (Parameter) {
    case MarginReadTiming:          return 1;
    case MarginWriteVref:
    case MarginWriteVrefTwoPoint:
    case MarginWriteVrefThreePoint: return 2;
    case MarginWriteTiming:         return 3;
    case MarginRecvEnableOffset:
    case MarginRecvEnable:          return 4;
    case MarginWriteDataAndStrobe:  return 5;
    case 0x0C:                      return 6;
    case MarginCommandVref:         return 7;
    default:                        return 0;
  }
}

// The modulo keeps each index inside the table, so an index out of range is not refused but wraps:
// rank MAX_RANK yields the entry of rank 0. Callers must pass real ranks, channels and bytes, or
// they silently change another entry.
MARGIN_ENTRY *
EFIAPI
MarginEntry (
  IN MARGIN_RESULTS  *Results,
  IN UINT8           Parameter,
  IN UINT8           Rank,
  IN UINT8           Channel,
  IN UINT8           Byte
  )
{
  UINT8  Slot = MarginResultSlot (Parameter);
  return &Results->Entry[(Slot >= MARGIN_SLOTS) ? MARGIN_SLOTS - 1 : Slot]
                         [MARGIN_INDEX (Rank % MAX_RANK, Channel % MAX_CHANNEL, Byte % MAX_LANE)];
}

// ---------------------------------------------------------------------------
// Combination of results.
// ---------------------------------------------------------------------------

/// The factor (in tenths) a combiner applies, 0 for a parameter it does not handle.
STATIC
UINT32
CombineFactor (
  IN UINT8    Parameter,
  IN BOOLEAN  PerByte
  )
{
  // A factor of 10 leaves a margin as it is and 7 cuts it to 70 percent, so 200 becomes 140.
  // ScaleTwoPointMargins also uses the 7 to recognise the two- and three-point parameters, so
  // changing it here changes which margins are scaled there.
  switch (Parameter) {
    case MarginReadTiming:
    case MarginWriteTiming:
    case MarginReadVref:
    case MarginWriteVref:
      return 10;
    case MarginRecvEnableOffset:
    case MarginWriteDataAndStrobe:
    case MarginRecvEnable:
    case 0x0C:
    case MarginCommandVref:
      // These parameters can be folded byte by byte but not to one value per channel, so
      // CombineChannelMargins sees 0 and reports them as not handled.
      return PerByte ? 10 : 0;
    case MarginReadVrefTwoPoint:
    case MarginWriteVrefTwoPoint:
    case MarginReadVrefThreePoint:
    case MarginWriteVrefThreePoint:
      return 7;
    default:
      return 0;
  }
}

// Low and High are minimised separately, so the result may take its low side from one rank and its
// high side from another. The destination is overwritten, and for factor-7 parameters a second
// call on the same results shrinks them again: 200, then 140, then 98.
UINT32
EFIAPI
CombineRankMarginsPerByte (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             Parameter,
  IN UINT8             DestinationRank,
  IN UINT8             RankMask
  )
{
  UINT32  Factor = CombineFactor (Parameter, TRUE);
  if (Factor == 0) {
    return MRC_PARAMETER_NOT_HANDLED;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      MARGIN_ENTRY  *Target = MarginEntry (Results, Parameter, DestinationRank, Channel, Byte);
      // The destination's own entry seeds the minimum, so it takes part even when RankMask leaves
      // that rank out. It must hold a real margin beforehand, since a zero there forces a zero
      // result.
      UINT32        Low     = Target->Low;
      UINT32        High    = Target->High;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
          continue;
        }

        MARGIN_ENTRY  *Source = MarginEntry (Results, Parameter, Rank, Channel, Byte);
        Low  = (Source->Low < Low) ? Source->Low : Low;
        High = (Source->High < High) ? Source->High : High;
      }

      // The target is written after the rank loop, because it may itself be one of the sources.
      // The product comes before the division to keep precision, and the rest is dropped: 45 * 7 /
      // 10 gives 31.
      Target->Low  = Low * Factor / 10;
      Target->High = High * Factor / 10;
    }
  }

  return MRC_SUCCESS;
}

// Folds the ranks in RankMask and all trained byte lanes into byte 0 of DestinationRank, which
// then holds the worst case of the channel and no longer that lane's own margin. As in the
// per-byte version, the old contents of the target seed the minimum.
UINT32
EFIAPI
CombineChannelMargins (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             Parameter,
  IN UINT8             RankMask,
  IN UINT8             DestinationRank
  )
{
  UINT32  Factor = CombineFactor (Parameter, FALSE);
  if (Factor == 0) {
    return MRC_PARAMETER_NOT_HANDLED;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    MARGIN_ENTRY  *Target = MarginEntry (Results, Parameter, DestinationRank, Channel, 0);
    UINT32        Low     = Target->Low;
    UINT32        High    = Target->High;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        MARGIN_ENTRY  *Source = MarginEntry (Results, Parameter, Rank, Channel, Byte);
        Low  = (Source->Low < Low) ? Source->Low : Low;
        High = (Source->High < High) ? Source->High : High;
      }
    }

    Target->Low  = Low * Factor / 10;
    Target->High = High * Factor / 10;
  }

  return MRC_SUCCESS;
}

// Multiplies by 1.5 in place, so 140 becomes 210, and each further call scales again. Parameters
// whose factor is not 7 are left untouched and still return success, unlike in the combiners.
UINT32
EFIAPI
ScaleTwoPointMargins (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             Parameter,
  IN UINT8             Rank
  )
{
  if (CombineFactor (Parameter, TRUE) != 7) {
    return MRC_SUCCESS;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      MARGIN_ENTRY  *Entry = MarginEntry (Results, Parameter, Rank, Channel, Byte);
      Entry->Low  = Entry->Low * 15 / 10;
      Entry->High = Entry->High * 15 / 10;
    }
  }

  return MRC_SUCCESS;
}

// Moves margins from the rank-wide reference to the one each DRAM uses. If a DRAM sits 3 offsets
// above the rank's value, Delta is 30, so margins of 120 and 120 become 150 and 90. The sum stays
// the same unless a side is clamped. The DRAM type is not checked here, so the caller must know
// that it is DDR4.
UINT32
EFIAPI
AdjustMarginsForPerDramVref (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             Parameter,
  IN UINT8             RankMask
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      // The low seven bits of DDR4 MR6 hold the range and value of the DQ reference. The mask
      // removes the other fields. Codes are turned into offsets before subtracting because the two
      // DDR4 ranges overlap, so a difference of raw codes would not be a voltage distance.
      INT32  Base = Ddr4VrefCodeToOffset ((UINT8)(GetModeRegisterSlot (Data, Channel, Rank, 6) & 0x7F));
      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        UINT8          Code  = (UINT8)(GetModeRegisterSlot (Data, Channel, Rank, (UINT8)(MR_SLOT_VREF_FIRST + Byte)) & 0x7F);
        INT32          Delta = (Ddr4VrefCodeToOffset (Code) - Base) * 10;
        MARGIN_ENTRY   *Entry = MarginEntry (Results, Parameter, Rank, Channel, Byte);
        // The sum is signed so that a shift larger than the margin shows up as negative and can be
        // clamped: a High of 20 with a Delta of 50 gives -30 and is stored as 0. Without the clamp
        // it would become a huge unsigned margin.
        INT16          Low   = (INT16)((INT32)Entry->Low + Delta);
        INT16          High  = (INT16)((INT32)Entry->High - Delta);
        Entry->Low  = (Low < 0) ? 0 : (UINT32)Low;
        Entry->High = (High < 0) ? 0 : (UINT32)High;
      }
    }
  }

  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The byte-lane sweep.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
MinimumEyeWidth (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             MinWidthMode
  )
{
  // The result is in whole parameter steps, to be compared with a window's H - L and not with the
  // stored tenths. This test comes first, so a non-SPD profile with a nonzero mode accepts a width
  // of 1 at any data rate.
  if ((Data->Inputs.Config.MemoryProfile != MEMORY_PROFILE_SPD) && (MinWidthMode != 0)) {
    return 1;
  }

  if (IsDdr4 (Data) && (Data->Outputs.DataRate >= 2400)) {
    return 4;
  }

  return 8;
}

/// The signed 7-bit field of the reference generator that holds a channel's write reference.
STATIC
INT32
GeneratorField (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Shift
  )
{
  // Bit 6 is the sign, giving a range of -64 to 63: a field of 0x7D is 125 - 128 = -3.
  INT32  Value = (INT32)((MRC_STATUS (Data)->Reg3684 >> Shift) & 0x7F);
  return ((Value & 0x40) != 0) ? Value - 0x80 : Value;
}

/// Per channel and byte: the best window [L, H], the current run's start S and the last pass P.
typedef struct {
  // Both ends of a window are passing values, so its width is H - L and a single passing point has
  // width 0. P tells whether the point before the current one passed, which is how a gap is
  // noticed.
  INT32  L, H, S, P;
} SWEEP_WINDOW;

// For each rank pass the channels are prepared, the parameter is stepped from Low to High with one
// test run per value, and every byte lane tracks its own widest window. Results go to the margin
// table. Most parameters also have their centre added to the training record, while the command
// reference and the non-DDR4 write reference are measured only.
UINT32
EFIAPI
SweepAndCenterBytes (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             Parameter,
  IN UINT8             ResetPerBit,
  IN UINT8             LoopCount,
  IN UINT32            Reserved,
  IN UINT8             MinWidthMode
  )
{
  STATIC CONST UINT8  LoopTable[7] = { 1, 1, 1, 1, 1, 1, 1 };
  MARGIN_RESULTS      *Results = GetMarginResults (Data);
  MEMORY_INIT_OUTPUTS *Outputs = &Data->Outputs;
  BOOLEAN             Ddr4     = IsDdr4 (Data);
  INT32               Low, High, Step = 1;

  switch (Parameter) {
    case MarginReadTiming:
    case MarginWriteTiming:  Low = -31; High = 31; break;
    case MarginRecvEnable:   Low = -28; High = 28; break;
    case MarginWriteVref:    Low = Ddr4 ? -36 : -63; High = -Low; break;
    case MarginReadVref:     Low = -63; High = 63; break;
    case MarginCommandVref:
      Low = -63;
      High = 63;
      // Step 2 still lands on both ends, -63 and 63, with 64 points instead of 127. That matters
      // here because each point costs a full JedecInit.
      Step = (Data->Inputs.Config.MemoryProfile == MEMORY_PROFILE_SPD) ? 2 : 1;
      break;
    default:
      // Leaves before any register or test setup is touched.
      return MRC_PARAMETER_NOT_HANDLED;
  }

  UINT32   MinWidth = MinimumEyeWidth (Data, MinWidthMode);
  // One narrow byte marks its whole rank on that channel. The DDR4 write-reference step at the end
  // reads this to decide whether the DRAMs get their own values.
  BOOLEAN  TooSmall[MAX_CHANNEL * MAX_RANK];
  for (UINT32 i = 0; i < MAX_CHANNEL * MAX_RANK; i++) {
    TooSmall[i] = FALSE;
  }

  if (Parameter == MarginRecvEnable) {
    // LoopCount must be at least 3 for this parameter, because the cast to UINT8 turns a count of
    // 2 into 255.
    SetupBasicTest (Data, ChannelMask, (UINT8)(LoopCount - 3), 0, FALSE, FALSE, 8);
    Outputs->TestMode = 0xF;
  } else if (Parameter == MarginCommandVref) {
    SetupReadWriteTest (Data, ChannelMask, LoopCount, 0, TRUE, FALSE);
  } else {
    SetupBasicTest (Data, ChannelMask, LoopCount, 0, FALSE, FALSE, 8);
  }

  UINT32  Status = MRC_SUCCESS;
  if (ResetPerBit == 1) {
    Status = SetMarginParameter (Data, (Parameter == MarginReadTiming) ? MarginReadTimingPerBit : MarginWriteTimingPerBit,
                                 (INT32)0x88888888, 0, 1, 0, 0, 0, 0, 1, 0, 1);
  }

  // The read reference code is stored per byte with no rank index, so one pass tests the selected
  // ranks together. Receive enable is also swept once, and its centre is then added to every rank
  // the channel holds.
  UINT8  RankCount = ((Parameter == MarginReadVref) || (Parameter == MarginRecvEnable)) ? 1 : MAX_RANK;
  for (UINT8 Rank = 0; Rank < RankCount; Rank++) {
    // Bit mask of the channels that join this rank pass. The later loops must follow it, because
    // the windows of other channels are not initialised.
    UINT8  Taking = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (Outputs, Channel)) {
        continue;
      }

      UINT8  Mask;
      if (Parameter == MarginReadVref) {
        Mask = 0xFF;
      } else if (Parameter == MarginRecvEnable) {
        // Rank 0 decides whether the channel takes part, but then all ranks are offered to the
        // test, so the shared window is meant to suit them all.
        Mask = (IsRankPresent (Data, Rank, Channel) != 0) ? 0xFF : 0;
      } else {
        Mask = (UINT8)(1U << Rank);
      }

      if (SelectTestRanks (Data, Channel, Mask, 0) == 0) {
        continue;
      }

      Taking |= (UINT8)(1U << Channel);
      CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        if (Parameter == MarginReadTiming) {
          // A start of 32 keeps the whole sweep non-negative, from 1 to 63. The centre lies within
          // the same range, so the delay stored later does too.
          T->ReadStrobeDelay[Rank][Byte][0] = 32;
          T->ReadStrobeDelay[Rank][Byte][1] = 32;
          UpdateReadRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
        } else if (Parameter == MarginWriteTiming) {
          // The sweep's high end must stay inside the 9-bit field.
          UINT32  Start = (UINT32)T->WriteStrobeDelay[Rank][Byte] + 32;
          // With a strobe delay of 460 the start would be 492 and the sweep would reach 523, so
          // the start becomes 480 and the sweep ends exactly at 511.
          T->WriteDataDelay[Rank][Byte] = (UINT16)((Start + 31 > 0x1FF) ? 0x1FF - 31 : Start);
          UpdateWriteRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
        } else if (Parameter == MarginReadVref) {
          T->ReadReferenceCode[Byte] = 0;
          // The code is shared, so the cleared value has to reach the registers of each rank and
          // not just the one in the loop.
          for (UINT8 r = 0; r < MAX_RANK; r++) {
            UpdateReadRankDelays (Data, Channel, r, Byte, 0xFF, 0);
          }
        }
      }

      if (Parameter == MarginWriteVref) {
        // DDR4 makes its DQ reference inside the DRAM, per rank. Other types take it from the
        // generator, where the field of channel 0 starts at bit 14 and that of channel 1 at bit 7.
        if (Ddr4) {
          SetDramVrefDq (Data, Channel, Rank, 0, TRUE);
        } else {
          SetVrefOffset (Data, Channel, 1, -GeneratorField (Data, (Channel == 0) ? 14 : 7), 0, 0, 0, 0);
        }
      }

      for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
        T->LaneOffsetImage[Byte] = 0;
      }

      McWrite32 (Data, TEST_COUNTER_SELECT + 0x400 * Channel, 0);
    }

    if (Taking == 0) {
      continue;
    }

    SWEEP_WINDOW  W[MAX_CHANNEL][MAX_LANE];
    // Values must rise one Step at a time: the first one initialises the windows, and v - Step is
    // how a run is seen to continue.
    for (INT32 v = Low; v <= High; v += Step) {
      if (Parameter == MarginCommandVref) {
        SetVrefOffset (Data, 2, 0, v, 0, 0, 0, 0);
        if (Ddr4 && ((Taking & 2) != 0)) {
          SetVrefOffset (Data, 3, 0, v, 0, 0, 0, 0);
        }

        // Commands can be lost or misread at a poor reference, so the DRAM is initialised again at
        // each point, after the reference has moved and before the test runs.
        JedecInit (Data);
      } else {
        // For the DDR4 write reference the rank argument is a bit mask, so rank 2 is passed as 4.
        // The other parameters pass the rank number.
        Status = SetMarginParameter (Data, Parameter, v, 0, 1, 0,
                                     (UINT8)(((Parameter == MarginWriteVref) && Ddr4) ? (1U << Rank) : Rank),
                                     0, 0, 0, 0, 1);
      }

      RunTest (Data, Taking, Outputs->TestMode, LoopTable, TRUE, 0);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Taking & (1U << Channel)) == 0) {
          continue;
        }

        // The upper half of the 64-bit register holds one bit per byte lane, set when that lane
        // failed. One run therefore judges all lanes of a channel, whose registers lie 0x400
        // apart.
        UINT32  Failed = (UINT32)(McRead64 (Data, TEST_ERROR_FLAGS + 0x400 * Channel) >> 32);
        for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
          SWEEP_WINDOW  *Win  = &W[Channel][Byte];
          BOOLEAN       Pass = (BOOLEAN)((Failed & (1U << Byte)) == 0);
          if (v == Low) {
            // A failing first point sets all four fields to v - 2, a value that cannot be the
            // predecessor of the next point. With Low at -31 they become -33, and a pass at -30
            // finds P different from -31 and starts a new run there.
            Win->L = Win->H = Win->S = Win->P = Pass ? v : v - 2;
          } else if (Pass) {
            if (Win->P != v - Step) {
              Win->S = v;
            }

            Win->P = v;
            // The comparison is strict, so of two equally wide windows the lower one stays. If -10
            // to 4 and 8 to 20 pass, the widths are 14 and 12 and the first is kept.
            if (v - Win->S > Win->H - Win->L) {
              Win->L = Win->S;
              Win->H = v;
            }
          }
        }
      }
    }

    if (Parameter == MarginCommandVref) {
      // The loop ends at the high extreme, so the reference goes back to 0 first and the DRAM is
      // then initialised under the reference it will go on using.
      SetVrefOffset (Data, 2, 0, 0, 0, 0, 0, 0);
      if (Ddr4 && ((Taking & 2) != 0)) {
        SetVrefOffset (Data, 3, 0, 0, 0, 0, 0, 0);
      }

      JedecInit (Data);
    } else {
      Status = SetMarginParameter (Data, Parameter, 0, 0, 1, 0, Rank, 0, 0, 0, 0, 2);
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Taking & (1U << Channel)) == 0) {
        continue;
      }

      CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        SWEEP_WINDOW  *Win = &W[Channel][Byte];
        // Equal ends mean that no two neighbouring points passed, and the value may even be Low -
        // 2. Zeroing it keeps the centre at 0, so the starting delay is not moved by a bogus
        // amount. The width of 0 still counts as too small below.
        if (Win->L == Win->H) {
          Win->L = Win->H = 0;
        }

        INT32   Width  = Win->H - Win->L;
        // The half is rounded down, so the centre leans to the low side. A window of -12 to 17 has
        // width 29 and centre 2, giving margins of 140 and 150.
        INT32   Centre = Win->L + Width / 2;
        if ((UINT32)Width < MinWidth) {
          TooSmall[Channel * MAX_RANK + Rank] = TRUE;
          if ((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_STOP_ON_TRAINING_ERROR) != 0) {
            Status = MRC_EYE_TOO_SMALL;
          }
        }

        UINT32  LowMargin  = (UINT32)((Win->L > Centre) ? Win->L - Centre : Centre - Win->L) * 10;
        UINT32  HighMargin = (UINT32)((Win->H > Centre) ? Win->H - Centre : Centre - Win->H) * 10;
        // These are distances from offset 0 instead of from the centre. They are used where the
        // parameter is not moved, so the margin must describe the present setting.
        UINT32  AbsL       = (UINT32)((Win->L < 0) ? -Win->L : Win->L) * 10;
        UINT32  AbsH       = (UINT32)((Win->H < 0) ? -Win->H : Win->H) * 10;
        MARGIN_ENTRY  *E   = MarginEntry (Results, Parameter, Rank, Channel, Byte);

        switch (Parameter) {
          case MarginReadTiming:
            E->Low = LowMargin;
            E->High = HighMargin;
            // Both strobe entries move by the same centre, which keeps their spacing.
            T->ReadStrobeDelay[Rank][Byte][0] = (UINT8)(T->ReadStrobeDelay[Rank][Byte][0] + Centre);
            T->ReadStrobeDelay[Rank][Byte][1] = (UINT8)(T->ReadStrobeDelay[Rank][Byte][1] + Centre);
            UpdateReadRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
            break;
          case MarginWriteTiming:
            E->Low = LowMargin;
            E->High = HighMargin;
            T->WriteDataDelay[Rank][Byte] = (UINT16)(T->WriteDataDelay[Rank][Byte] + Centre);
            UpdateWriteRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
            break;
          case MarginRecvEnable:
            for (UINT8 r = 0; r < MAX_RANK; r++) {
              if ((Outputs->Controller.Channel[Channel].RankMask & (1U << r)) != 0) {
                E = MarginEntry (Results, Parameter, r, Channel, Byte);
                E->Low = LowMargin;
                E->High = HighMargin;
                // One sweep step counts as four units of the stored delay, so a centre of 3 adds
                // 12. Only populated ranks are changed.
                T->RecvEnableDelay[r][Byte] = (UINT16)(T->RecvEnableDelay[r][Byte] + 4 * Centre);
                UpdateReadRankDelays (Data, Channel, r, Byte, 0xFF, 0);
              }
            }

            break;
          case MarginReadVref:
            // Two sweep steps make one unit of the code. The division truncates towards zero, so a
            // centre of -7 gives -3, which the cast stores as 0xFD.
            T->ReadReferenceCode[Byte] = (UINT8)(T->ReadReferenceCode[Byte] + Centre / 2);
            for (UINT8 r = 0; r < MAX_RANK; r++) {
              // Every rank's entry gets the shared result, so code that later reads the margins of
              // any rank finds the same values.
              E = MarginEntry (Results, Parameter, r, Channel, Byte);
              E->Low = LowMargin;
              E->High = HighMargin;
              UpdateReadRankDelays (Data, Channel, r, Byte, 0xFF, 0);
            }

            break;
          case MarginWriteVref:
            if (Ddr4) {
              E->Low = LowMargin;
              E->High = HighMargin;
              UINT8  Slot = (UINT8)(MR_SLOT_VREF_FIRST + Byte);
              UINT8  Old  = (UINT8)(GetModeRegisterSlot (Data, Channel, Rank, Slot) & 0x7F);
              // The centre is an offset while the slot holds a code, so the old code is converted,
              // shifted and converted back. Adding the centre to the raw code would be wrong
              // across the two DDR4 ranges.
              SetModeRegisterSlot (Data, Channel, Rank, Slot, Ddr4VrefOffsetToCode (Ddr4VrefCodeToOffset (Old) + Centre));
            } else {
              // The stored margins have lost their sign, so the flags record that offset 0 lies
              // outside the window. A window of 3 to 20 is stored as 30 and 200 with the
              // above-zero flag. Without the flag, the 30 would look like room on the low side.
              Results->WindowFlags[MARGIN_INDEX (Rank, Channel, Byte)] =
                (UINT8)(((Win->L > 0) ? MARGIN_WINDOW_ABOVE_ZERO : 0) | ((Win->H < 0) ? MARGIN_WINDOW_BELOW_ZERO : 0));
              E->Low = AbsL;
              E->High = AbsH;
            }

            break;
          default:  // the command reference is measured only
            E->Low = AbsL;
            E->High = AbsH;
            break;
        }
      }
    }
  }

  // Runs after all ranks are swept, when the new codes of each byte are in their slots and the
  // average can be formed from them.
  if ((Parameter == MarginWriteVref) && Ddr4) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (Outputs, Channel)) {
        continue;
      }

      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) == 0) {
          continue;
        }

        // The rank's MR6 takes the average; each DRAM then gets its own
        // centre unless the rank's window was too small, where the
        // rank-wide value stays.
        SetRankVrefFromPerDramAverage (Data, (UINT8)(1U << Rank));
        SetVrefOffset (Data, Channel, 0, 0, (UINT8)(1U << Rank), 0, 0, 1);
        if (!TooSmall[Channel * MAX_RANK + Rank]) {
          SetVrefOffset (Data, Channel, 1, 0, (UINT8)(1U << Rank), 0x1FF, 1, 1);
        }
      }
    }

    Outputs->PerDramVrefDq = 1;
  }

  if (Parameter == MarginRecvEnable) {
    ResetDdrIo (Data);
  }

  return Status;
}

// ---------------------------------------------------------------------------
// Two-dimensional sweep.
// ---------------------------------------------------------------------------

/// Puts the outer parameter of SweepOuterParameter on one channel.
STATIC
VOID
ApplyOuterValue (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Outer,
  IN INT32             Value,
  IN UINT8             Update,
  IN UINT8             SkipWait
  )
{
  CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT8             Ranks  = (UINT8)(Data->Outputs.Controller.Channel[Channel].RankMask & RankMask);

  // Value is used here as the raw reference code, without the halving done after a read-reference
  // sweep, and a negative one wraps in the cast: -5 becomes 0xFB. The code goes to the record in
  // trial runs as well, so Update and SkipWait play no part in this branch.
  if (Outer == MarginReadVref) {
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      T->ReadReferenceCode[Byte] = (UINT8)Value;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if ((Ranks & (1U << Rank)) != 0) {
          WriteRankReadRegister (Data, Channel, Rank, Byte, 0xFF, 0);
        }
      }
    }

    LoadLaneRankValues (Data, Channel, 1, 0, 2, 0, 1, 0);
    return;
  }

  SetMarginParameter (Data, Outer, Value, 0, 0, Channel,
                      (UINT8)(((Outer == MarginWriteVref) && IsDdr4 (Data)) ? Ranks : 0xFF), 0, 0, Update, SkipWait, 2);
}

// Each outer value is scored by running the whole inner training under it. The score of a channel
// is its narrowest Low + High over the selected ranks and bytes, and the outer value with the
// largest score wins. Channels choose independently. The inner sweep covers all channels in
// Outputs->ChannelMask, even those that ChannelMask leaves out.
UINT32
EFIAPI
SweepOuterParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN UINT8             Inner,
  IN UINT8             Outer,
  IN INT8              Start,
  IN INT8              End,
  IN UINT8             Step,
  IN UINT8             LoopCount,
  IN UINT8             InnerMode
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MARGIN_RESULTS       *Results = GetMarginResults (Data);

  // The callers pass constant ranges with start below end; anything else moves nothing.
  if ((Start >= End) || (Step == 0)) {
    return MRC_SUCCESS;
  }

  // The cast keeps spans above 127 positive. From -20 to 20 in steps of 8 there are 40 / 8 = 5
  // steps and six values. If the span is not a multiple of Step, End itself is not tried: with End
  // at 17 the last value is 12.
  UINT32  Steps = (UINT8)(End - Start) / Step;
  UINT16  Best[MAX_CHANNEL]      = { 0, 0 };
  // Start is what gets applied if no outer value scores above zero.
  INT32   BestValue[MAX_CHANNEL] = { Start, Start };
  UINT32  Status = MRC_SUCCESS;

  CombineRankMarginsPerByte (Data, Results, Inner, 0, RankMask);
  for (UINT32 k = 0; k <= Steps; k++) {
    INT32  Value = Start + (INT32)(k * Step);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel) &&
          ((Outputs->Controller.Channel[Channel].RankMask & RankMask) != 0))
      {
        ApplyOuterValue (Data, Channel, RankMask, Outer, Value, 0, 0);
      }
    }

    // A bad outer value just scores low and does not end the search, as this status is replaced by
    // that of the final run. In either mode the score is read from the entries of Inner.
    Status = (InnerMode == 0) ? SweepAndCenterBytes (Data, Outputs->ChannelMask, Inner, 0, LoopCount, 0, 1)
                              : CenterReadTimingWithMpr (Data);

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (Outputs, Channel)) {
        continue;
      }

      // Only the ranks this channel holds: another channel's ranks have no entries here.
      UINT8   Ranks = (UINT8)(Outputs->RankMask & RankMask & Outputs->Controller.Channel[Channel].RankMask);
      UINT16  Worst = 0xFFFF;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if ((Ranks & (1U << Rank)) == 0) {
          continue;
        }

        for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
          MARGIN_ENTRY  *E   = MarginEntry (Results, Inner, Rank, Channel, Byte);
          UINT16        Sum = (UINT16)(E->Low + E->High);
          Worst = (Sum < Worst) ? Sum : Worst;
        }
      }

      // The strict comparison keeps the first of equal scores. The check on Ranks stops the 0xFFFF
      // starting value of a channel without selected ranks from winning as a real width.
      if ((Ranks != 0) && (Worst > Best[Channel])) {
        Best[Channel]      = Worst;
        BestValue[Channel] = Value;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) == 0) || !IsChannelPresent (Outputs, Channel) ||
        ((Outputs->Controller.Channel[Channel].RankMask & RankMask) == 0))
    {
      continue;
    }

    // The trials passed Update 0 to move registers only, while the chosen value is passed with
    // Update 1 so that it is kept.
    ApplyOuterValue (Data, Channel, RankMask, Outer, BestValue[Channel], 1, 1);
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      Outputs->Controller.Channel[Channel].Training.LaneOffsetImage[Byte] = 0;
    }
  }

  // The inner centres now in the record belong to the last outer value tried, which need not be
  // the winner, so the inner training runs once more under the chosen value.
  if (InnerMode == 0) {
    Status = SweepAndCenterBytes (Data, Outputs->ChannelMask, Inner, 0, LoopCount, 0, 1);
    ResetDdrIo (Data);
  } else {
    Status = CenterReadTimingWithMpr (Data);
  }

  return Status;
}

// ---------------------------------------------------------------------------
// Per-bit deskew off for wide bytes.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
DropPerBitDeskew (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             Parameter
  )
{
  // The return value tells whether any byte was changed and is not a status code. 0 also covers
  // parameters other than read and write timing.
  if ((Parameter != MarginReadTiming) && (Parameter != MarginWriteTiming)) {
    return 0;
  }

  MEMORY_INIT_OUTPUTS  *Outputs   = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status    = MRC_STATUS (Data);
  UINT32               Threshold  = ((UINT32)GetMarginTarget (Data, Parameter, 0) + GetMarginTarget (Data, Parameter, 1)) / 2;
  BOOLEAN              Read       = (BOOLEAN)(Parameter == MarginReadTiming);
  UINT32               Changed    = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
      // The all-ones start marks a channel without ranks. The narrowest rank decides for the byte,
      // because the control bit set below belongs to the lane and acts on all its ranks.
      UINT32  Smallest = 0xFFFFFFFF;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) != 0) {
          MARGIN_ENTRY  *E = MarginEntry (Results, Parameter, Rank, Channel, Byte);
          Smallest = (E->Low + E->High < Smallest) ? E->Low + E->High : Smallest;
        }
      }

      // The width must exceed the mean of the two targets. A byte exactly at the threshold keeps
      // its deskew.
      if ((Smallest == 0xFFFFFFFF) || (Smallest <= Threshold)) {
        continue;
      }

      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) == 0) {
          continue;
        }

        SetMarginParameter (Data, Read ? MarginReadTimingPerBit : MarginWriteTimingPerBit, 0, 0, 0, Channel, Rank, Byte, 0, 1, 0, 0);
        if (Read) {
          for (UINT8 i = 0; i < 2; i++) {
            UINT8  Delay = T->ReadStrobeDelay[Rank][Byte][i];
            // Raising the delay to at least 8 before subtracting stops the unsigned value from
            // wrapping: 20 becomes 12 and 5 becomes 0.
            T->ReadStrobeDelay[Rank][Byte][i] = (UINT8)(((Delay > 8) ? Delay : 8) - 8);
          }

          UpdateReadRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
        } else {
          UINT16  Delay = T->WriteDataDelay[Rank][Byte];
          // Write data moves the other way. The cap of 0x1F7 makes 0x1FF the largest result, so
          // 0x1FB also ends at 0x1FF and stays in the 9-bit field.
          T->WriteDataDelay[Rank][Byte] = (UINT16)(((Delay < 0x1F7) ? Delay : 0x1F7) + 8);
          UpdateWriteRankDelays (Data, Channel, Rank, Byte, 0xFF, 0);
        }
      }

      // The bit is ORed into the saved lane image, so a bit set by an earlier call for the other
      // direction survives.
      Status->Channel[Channel].LastLane70[Byte] |= Read ? BIT30 : BIT29;
      Changed = 1;
    }
  }

  if (Changed != 0) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (IsChannelPresent (Outputs, Channel)) {
        for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
          // All lanes are written, not just the changed ones, so the saved image must match the
          // hardware for the untouched lanes too.
          McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_CONTROL_70), Status->Channel[Channel].LastLane70[Byte]);
        }
      }
    }
  }

  return Changed;
}
