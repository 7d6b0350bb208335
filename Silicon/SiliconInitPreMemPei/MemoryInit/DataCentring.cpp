/** @file
  The data-centring steps: write timing and write reference centred by the
  byte sweep, their two-dimensional combination, write per-bit deskew by
  the weighted seven-point method, the weighted write-reference centring,
  the per-rank margin record for the results HOB, and the DDR4 write
  termination of the transmit lanes.
**/
#include "MemoryInit.h"

#define MC_TURNAROUND_RR     0x400C
// The same register that ProgramControllerConfig fills as MC_DRAM_CONFIG; RecordRankMargins
// touches just its bit 23.
#define MC_CHANNEL_CONFIG    0x401C
#define MC_TEST_CONTROL_A    0x48A8
#define MC_TEST_CONTROL_B    0x48B0
#define CHANNEL_STRIDE       0x400
#define LANE_CONTROL_70      0x70

// Lane list handed to SearchMarginEdges, with each lane standing for itself.
STATIC CONST UINT8  mAllLanes[MAX_LANE] = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };

/// Relaxes (or restores) the read-to-read turnarounds of every present channel.
STATIC
VOID
RelaxTurnarounds (
  IN MEMORY_INIT_DATA  *Data,
  IN BOOLEAN           Relax
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // Works from the cached image, not from the register, so relaxing twice doesn't add 16 and
    // restoring brings back the exact cached value.
    UINT32  Cached = MRC_STATUS (Data)->Channel[Channel].Images[IMAGE_400C];
    UINT32  Value  = Cached;
    // For example, a field of 5 becomes 13, and a field of 60 becomes 4.
    if (Relax) {
      // 8 more in each 6-bit field at bits 0-5 and 8-13, each wrapping in its field.
      Value = (Value & ~0x3F3FU) | ((Cached + 8) & 0x3F) | ((((Cached >> 8) + 8) & 0x3F) << 8);
    }

    McWrite32 (Data, MC_TURNAROUND_RR + CHANNEL_STRIDE * Channel, Value);
  }
}

// Sweeps write timing with the turnarounds relaxed. They are restored before the sweep's status is
// returned, so a failed sweep doesn't leave them relaxed.
UINT32
EFIAPI
CenterWriteTiming (
  IN MEMORY_INIT_DATA  *Data
  )
{
  RelaxTurnarounds (Data, TRUE);
  UINT32  Status = SweepAndCenterBytes (Data, Data->Outputs.ChannelMask, MarginWriteTiming, 1, 10, 0, 0);
  RelaxTurnarounds (Data, FALSE);
  return Status;
}

/// LPDDR3: each channel's generator moves to the middle of its bytes' common window.
STATIC
VOID
CenterChannelWriteReference (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MARGIN_RESULTS  *Results = GetMarginResults (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    BOOLEAN  Above = FALSE, Below = FALSE;
    // The minima start at the largest value and the maxima at zero, so the first byte seen
    // replaces them. SmallLow doubles as the sign that no rank was found.
    UINT32   SmallLow = 0xFFFFFFFF, SmallHigh = 0xFFFFFFFF, AboveLow = 0, BelowHigh = 0;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      // Low and High are unsigned distances from the present setting, and the flags tell when a
      // window lies wholly on one side of it. The common window starts at the highest lower edge:
      // the largest Low among windows above zero, or else the smallest Low. Its upper edge works
      // the same way with High and the windows below zero.
      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        MARGIN_ENTRY  *E     = MarginEntry (Results, MarginWriteVref, Rank, Channel, Byte);
        UINT8         Flags  = Results->WindowFlags[MARGIN_INDEX (Rank, Channel, Byte)];
        SmallLow  = (E->Low < SmallLow) ? E->Low : SmallLow;
        SmallHigh = (E->High < SmallHigh) ? E->High : SmallHigh;
        if ((Flags & MARGIN_WINDOW_ABOVE_ZERO) != 0) {
          Above    = TRUE;
          AboveLow = (E->Low > AboveLow) ? E->Low : AboveLow;
        }

        if ((Flags & MARGIN_WINDOW_BELOW_ZERO) != 0) {
          Below     = TRUE;
          BelowHigh = (E->High > BelowHigh) ? E->High : BelowHigh;
        }
      }
    }

    // No rank of this channel was measured, so its generator stays where it is.
    if (SmallLow == 0xFFFFFFFF) {
      continue;
    }

    INT32  Low    = (INT32)(Above ? AboveLow : SmallLow);
    INT32  High   = (INT32)(Below ? BelowHigh : SmallHigh);
    INT32  Offset;
    // Takes the middle of the window with the signs put back, still in tenths of a step. Low 40
    // and High 100 around zero give 30; a window from 20 to 100 above zero gives 60; one from -100
    // to -20 gives -60.
    if (Above) {
      Offset = (Low + High) / 2;
    } else if (Below) {
      Offset = -(Low + High) / 2;
    } else {
      Offset = (High - Low) / 2;
    }

    // Dividing by 10 turns tenths into whole steps and rounds toward zero, so 30 moves the
    // generator by 3.
    SetVrefOffset (Data, Channel, 1, Offset / 10, 0, 0, 0, 0);
  }
}

// Chooses the method by DRAM type. DDR3 is turned away before anything is changed, and DDR4 is
// centred by the byte sweep under relaxed turnarounds. The default branch sweeps without relaxing,
// then moves the generator of each channel using the margins that sweep left in the results, so
// the two calls can't be swapped.
UINT32
EFIAPI
CenterWriteVref (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Status;

  switch (Data->Outputs.DramType) {
    case DRAM_TYPE_DDR3:
      return MRC_DIMM_UNUSABLE;
    case DRAM_TYPE_DDR4:
      RelaxTurnarounds (Data, TRUE);
      Status = SweepAndCenterBytes (Data, Data->Outputs.ChannelMask, MarginWriteVref, 0, 10, 0, 0);
      RelaxTurnarounds (Data, FALSE);
      return Status;
    default:
      Status = SweepAndCenterBytes (Data, Data->Outputs.ChannelMask, MarginWriteVref, 0, 10, 0, 0);
      CenterChannelWriteReference (Data);
      return Status;
  }
}

UINT32
EFIAPI
CenterWriteTimingVref2D (
  IN MEMORY_INIT_DATA  *Data
  )
{
  BOOLEAN  Ddr4    = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
  // DDR4 is swept over half the reference range of the other types, and the step is doubled for
  // those, so both cover the same number of steps: 24 / 3 and 48 / 6 are both 8 with the SPD
  // profile.
  INT8     Range   = Ddr4 ? 12 : 24;
  UINT8    Step    = (Data->Inputs.Config.MemoryProfile == MEMORY_PROFILE_SPD) ? 3 : 1;
  UINT32   Status  = MRC_SUCCESS;

  Step = Ddr4 ? Step : (UINT8)(2 * Step);
  RelaxTurnarounds (Data, TRUE);
  // Each DIMM's pair of ranks is swept by itself, mask 0x3 for DIMM 0 and 0xC for DIMM 1. A DIMM
  // without ranks is skipped.
  for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    UINT8  Ranks = (UINT8)((3U << (2 * Dimm)) & Data->Outputs.RankMask);
    if (Ranks != 0) {
      Status = SweepOuterParameter (Data, Data->Outputs.ChannelMask, Ranks, MarginWriteTiming, MarginWriteVref, (INT8)-Range,
                                    Range, Step, 10, 0);
    }
  }

  RelaxTurnarounds (Data, FALSE);
  return Status;
}

// Runs CenterTimingWithVref twice on the same results buffer, with different mode arguments. On
// DDR3, DropPerBitDeskew works on that buffer between the two passes, so the order matters. An
// error in the first pass ends the step before the other two calls run.
UINT32
EFIAPI
CenterWriteTimingPerBit (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MARGIN_RESULTS  *Results = GetMarginResults (Data);
  UINT8           Channels = Data->Outputs.ChannelMask;

  UINT32  Status = CenterTimingWithVref (Data, Results, Channels, MarginWriteTiming, 1, 0, 1, 0xF, 0);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  if (Data->Outputs.DramType == DRAM_TYPE_DDR3) {
    DropPerBitDeskew (Data, Results, MarginWriteTiming);
  }

  return CenterTimingWithVref (Data, Results, Channels, MarginWriteTiming, 0, 0, 0, 0xF, 1);
}

// ---------------------------------------------------------------------------
// Weighted write-reference centring.
// ---------------------------------------------------------------------------

/// An eye width in steps from a combined entry: 0 or above 12 counts as 12.
STATIC
INT32
TimingEyeSteps (
  IN MARGIN_ENTRY  *Entry
  )
{
  // Entries are in tenths of a step, so dividing the sum by 20 gives half the full width in whole
  // steps. Low 90 and High 110 give 10, while 100 and 160 give 13, which falls back to 12. The
  // callers scale their timing offsets by this value over 12, so 12 means the full offset.
  UINT32  W = (Entry->Low + Entry->High) / 20;
  return ((W == 0) || (W > 12)) ? 12 : (INT32)W;
}

/// Sum / (20 x Weight), rounded half away from zero.
STATIC
INT32
WeightedOffset (
  IN INT32  Sum,
  IN INT32  Weight
  )
{
  // Sum adds High - Low in tenths over Weight points. The divisor averages the points, halves the
  // difference to reach the middle and converts tenths to steps. A sum of 150 over 3 points is 2.5
  // steps and gives 3; -150 gives -3.
  INT32  Sign = (Sum >= 0) ? 1 : -1;
  return (Sum + Sign * 10 * Weight) / (20 * Weight);
}

// Centres the DDR4 write reference separately for each byte. Reference margins are measured at up
// to three write-timing offsets, their centres are averaged, and the result is added to each
// lane's stored reference code. Results must already hold write-timing margins, because the eye
// width taken from them sets how far the timing is moved. The timing offset is returned to zero at
// the end, and the status returned is that of this last call.
UINT32
EFIAPI
CenterDramVrefWeighted (
  IN MEMORY_INIT_DATA  *Data,
  IN MARGIN_RESULTS    *Results,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN UINT8             Parameter,
  IN UINT8             LoopCount,
  IN UINT8             Full
  )
{
  // The unshifted point comes first, so that its margins can be kept as the base for the updated
  // record.
  STATIC CONST INT8  Offsets[3] = { 0, -8, 8 };

  if (Parameter != MarginWriteVref) {
    return MRC_NOT_FOR_PARAMETER;
  }

  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT8                Ranks   = (UINT8)(RankMask & Outputs->RankMask);
  UINT8                First   = 0;
  // Without Full the single point is the zero offset, so the timing isn't moved and the eye width
  // plays no part.
  UINT8                Points  = (Full != 0) ? 3 : 1;
  INT32                Weight  = Points;
  // The minimum width is scaled by 10 to match the tenths in the margin entries.
  UINT32               MinSum  = 10 * MinimumEyeWidth (Data, 0);
  INT32                W[MAX_CHANNEL][MAX_LANE];
  INT32                Sum[MAX_CHANNEL][MAX_LANE];
  MARGIN_ENTRY         Kept[MAX_CHANNEL][MAX_LANE];
  BOOLEAN              Narrow[MAX_CHANNEL] = { FALSE, FALSE };
  UINT8                Selected = 0;

  Outputs->PerDramVrefDq = 1;
  // The lowest requested rank, whose result entries hold the combined margins of all the requested
  // ranks. An empty mask ends here with success, before any test is set up.
  while ((First < MAX_RANK) && ((Ranks & (1U << First)) == 0)) {
    First++;
  }

  if (First == MAX_RANK) {
    return MRC_SUCCESS;
  }

  SetupBasicTest (Data, ChannelMask, LoopCount, 2, FALSE, FALSE, 8);
  // Selected keeps the requested channels that are present and for which SelectTestRanks reports
  // at least one rank. The later loops and the search work from this mask, not from ChannelMask.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((ChannelMask & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel) &&
        (SelectTestRanks (Data, Channel, Ranks, 0) != 0))
    {
      Selected |= (UINT8)(1U << Channel);
      ClearLaneOffsetImages (Data, Channel);
    }
  }

  // The combined timing margins are read back from the rank 0 entries just below, so the eye
  // widths must be taken before the reference searches begin.
  CombineRankMarginsPerByte (Data, Results, MarginWriteTiming, 0, Ranks);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      W[Channel][Byte]   = (Full != 0) ? TimingEyeSteps (MarginEntry (Results, MarginWriteTiming, 0, Channel, Byte)) : 1;
      Sum[Channel][Byte] = 0;
    }
  }

  CombineRankMarginsPerByte (Data, Results, MarginWriteVref, 0, Ranks);
  for (UINT8 k = 0; k < Points; k++) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < TrainingLaneCount (Data)); Byte++) {
        // Scales the offset to the byte's eye, rounding toward zero: with -8, a width of 12 gives
        // -8, 10 gives -6 and 6 gives -4. A narrow eye is thus not pushed past its edge.
        SetMarginParameter (Data, MarginWriteTiming, Offsets[k] * W[Channel][Byte] / 12, 0, 0, Channel, First, Byte, 0, 1, 0, 2);
      }
    }

    SearchMarginEdges (Data, Results, Selected, Ranks, Ranks, MarginWriteVref, 0, mAllLanes, 1, 0x24, 0, NULL);
    CombineRankMarginsPerByte (Data, Results, MarginWriteVref, First, Ranks);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < TrainingLaneCount (Data)); Byte++) {
        MARGIN_ENTRY  *E = MarginEntry (Results, MarginWriteVref, First, Channel, Byte);
        // One narrow byte at any of the points marks the whole channel. The mark holds back the
        // second SetVrefOffset call below; the stored codes and margins are updated either way.
        if (E->Low + E->High < MinSum) {
          Narrow[Channel] = TRUE;
        }

        Sum[Channel][Byte] += (INT32)E->High - (INT32)E->Low;
        if (k == 0) {
          Kept[Channel][Byte] = *E;
        }
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Selected & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((Ranks & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
        // Each byte has its own mode-register slot. A DDR4 reference code has a range bit above a
        // six-bit value, so codes can't simply be added: the code is turned into a linear offset,
        // moved, clamped to -36 to 36 and turned back.
        INT32  Offset = WeightedOffset (Sum[Channel][Byte], Weight);
        UINT8  Slot   = (UINT8)(MR_SLOT_VREF_FIRST + Byte);
        UINT8  Code   = (UINT8)(GetModeRegisterSlot (Data, Channel, Rank, Slot) & 0x7F);
        SetModeRegisterSlot (Data, Channel, Rank, Slot, Ddr4VrefOffsetToCode (Clamp (Ddr4VrefCodeToOffset (Code) + Offset, -36, 36)));

        MARGIN_ENTRY  *E   = MarginEntry (Results, MarginWriteVref, First, Channel, Byte);
        // Moving the reference up gives room on the low side and takes it from the high side: Low
        // 40 and High 100 with offset 3 become 70 and 70. Starting from Kept, not from the entry,
        // stops the shift from adding up when several ranks pass through this loop.
        INT32         Low  = (INT32)Kept[Channel][Byte].Low + 10 * Offset;
        INT32         High = (INT32)Kept[Channel][Byte].High - 10 * Offset;
        // The entries are unsigned, so a negative margin is held at zero rather than wrapping to a
        // huge value.
        E->Low  = (UINT32)((Low < 0) ? 0 : Low);
        E->High = (UINT32)((High < 0) ? 0 : High);
      }

      // Comes after the byte loop, when the rank's lane slots all hold their new codes.
      SetRankVrefFromPerDramAverage (Data, (UINT8)(1U << Rank));
      SetVrefOffset (Data, Channel, 0, 0, (UINT8)(1U << Rank), 0, 0, 1);
      if (!Narrow[Channel]) {
        SetVrefOffset (Data, Channel, 1, 0, (UINT8)(1U << Rank), 0x1FF, 1, 1);
      }
    }

    ClearLaneOffsetImages (Data, Channel);
    LoadLaneRankValues (Data, Channel, 1, 0, 2, 0, 0, 1);
  }

  // The last point leaves write timing shifted when Full is set; this zero offset takes the shift
  // back.
  return SetMarginParameter (Data, MarginWriteTiming, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2);
}

// On DDR4 each rank is centred by itself through CenterDramVrefWeighted. The other types have one
// reference per channel, so a single offset is worked out per channel from three timing points,
// using margins that span the ranks and bytes.
UINT32
EFIAPI
CenterWriteVrefWeighted (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Zero comes last here, so after the loop the entries hold the margins at the unshifted timing.
  // The final update can then start from them directly, without the saved copy that
  // CenterDramVrefWeighted needs.
  STATIC CONST INT8    Offsets[3] = { -4, 4, 0 };
  MEMORY_INIT_OUTPUTS  *Outputs   = &Data->Outputs;
  MARGIN_RESULTS       *Results   = GetMarginResults (Data);
  UINT8                Channels   = Outputs->ChannelMask;
  UINT32               Status     = MRC_SUCCESS;

  if (Outputs->DramType == DRAM_TYPE_DDR4) {
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((Outputs->RankMask & (1U << Rank)) != 0) {
        Status = CenterDramVrefWeighted (Data, Results, Channels, (UINT8)(1U << Rank), MarginWriteVref, 0xF, 1);
      }
    }

    return Status;
  }

  // One reference per channel.
  INT32  W[MAX_CHANNEL]   = { 12, 12 };
  INT32  Sum[MAX_CHANNEL] = { 0, 0 };
  UINT8  Selected         = 0;

  SetupBasicTest (Data, Channels, 17, 0, FALSE, FALSE, 8);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (((Channels & (1U << Channel)) != 0) && IsChannelPresent (Outputs, Channel) &&
        (SelectTestRanks (Data, Channel, Outputs->Controller.Channel[Channel].RankMask, 0) != 0))
    {
      Selected |= (UINT8)(1U << Channel);
      ClearLaneOffsetImages (Data, Channel);
    }
  }

  CombineChannelMargins (Data, Results, MarginWriteTiming, 0xF, 0);
  // The channel-wide margins sit in the entry for rank 0 and byte 0. The width found there serves
  // all the bytes of the channel: 12 gives timing offsets of -4 and 4, and 6 gives -2 and 2.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    W[Channel] = TimingEyeSteps (MarginEntry (Results, MarginWriteTiming, 0, Channel, 0));
  }

  CombineChannelMargins (Data, Results, MarginWriteVref, 0xF, 0);
  for (UINT8 k = 0; k < 3; k++) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT8 Byte = 0; ((Selected & (1U << Channel)) != 0) && (Byte < TrainingLaneCount (Data)); Byte++) {
        SetMarginParameter (Data, MarginWriteTiming, Offsets[k] * W[Channel] / 12, 0, 0, Channel, 0, Byte, 0, 1, 0, 1);
      }
    }

    SearchChannelMarginEdges (Data, Results, Selected, 0xF, 0xF, MarginWriteVref, 0, 1, 0x3F, 0, NULL);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Selected & (1U << Channel)) != 0) {
        MARGIN_ENTRY  *E = MarginEntry (Results, MarginWriteVref, 0, Channel, 0);
        Sum[Channel] += (INT32)E->High - (INT32)E->Low;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Selected & (1U << Channel)) == 0) {
      continue;
    }

    INT32  Offset = WeightedOffset (Sum[Channel], 3);
    // The argument before the last is 1 while a higher selected channel is still to come and 0 on
    // the last one. With both selected, channel 0 passes 1 because 3 >> 1 is not zero, and channel
    // 1 passes 0.
    SetMarginParameter (Data, MarginWriteVref, Offset, 0, 0, Channel, 0xF, 0, 0, 1,
                        (UINT8)(((Selected >> (Channel + 1)) != 0) ? 1 : 0), 2);
    MARGIN_ENTRY  *E    = MarginEntry (Results, MarginWriteVref, 0, Channel, 0);
    // The recorded margins follow the reference: what the low side gains the high side loses, with
    // zero as the floor.
    INT32         Low   = (INT32)E->Low + 10 * Offset;
    INT32         High  = (INT32)E->High - 10 * Offset;
    E->Low  = (UINT32)((Low < 0) ? 0 : Low);
    E->High = (UINT32)((High < 0) ? 0 : High);
    ClearLaneOffsetImages (Data, Channel);
  }

  return SetMarginParameter (Data, MarginWriteTiming, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2);
}

// ---------------------------------------------------------------------------
// The per-rank margin record.
// ---------------------------------------------------------------------------

STATIC
UINT8
Steps (
  IN UINT32  Tenths
  )
{
  // Whole steps, rounded down and held at 255 to fit the byte: 127 tenths become 12, and 2560 or
  // more become 255.
  UINT32  Value = Tenths / 10;
  return (UINT8)((Value > 0xFF) ? 0xFF : Value);
}

/// Copies a rank's channel margins (the byte-0 entries) into the channel record.
STATIC
VOID
CopyRankMargins (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  MARGIN_RESULTS    *Results = GetMarginResults (Data);
  CHANNEL_TRAINING  *T       = &Data->Outputs.Controller.Channel[Channel].Training;
  MARGIN_ENTRY      *Command = MarginEntry (Results, 0x0C, Rank, Channel, 0);
  MARGIN_ENTRY      *CmdVref = MarginEntry (Results, MarginCommandVref, Rank, Channel, 0);
  MARGIN_ENTRY      *RecvEn  = MarginEntry (Results, MarginRecvEnable, Rank, Channel, 0);
  MARGIN_ENTRY      *DataStb = MarginEntry (Results, MarginWriteDataAndStrobe, Rank, Channel, 0);
  MARGIN_ENTRY      *RdTime  = MarginEntry (Results, MarginReadTiming, Rank, Channel, 0);
  MARGIN_ENTRY      *WrTime  = MarginEntry (Results, MarginWriteTiming, Rank, Channel, 0);
  MARGIN_ENTRY      *RdVref  = MarginEntry (Results, MarginReadVref, Rank, Channel, 0);
  MARGIN_ENTRY      *WrVref  = MarginEntry (Results, MarginWriteVref, Rank, Channel, 0);

  T->CommandMargins[Rank][0]         = Steps (Command->Low);
  T->CommandMargins[Rank][1]         = Steps (Command->High);
  // For references the High margin goes into the first slot of the pair and Low into the second,
  // the reverse of the timing margins. The per-bit reference fields below keep the same swap.
  T->CommandMargins[Rank][2]         = Steps (CmdVref->High);
  T->CommandMargins[Rank][3]         = Steps (CmdVref->Low);
  T->RecvEnableMargins[Rank][0]      = Steps (RecvEn->Low);
  T->RecvEnableMargins[Rank][1]      = Steps (RecvEn->High);
  T->WriteDataStrobeMargins[Rank][0] = Steps (DataStb->Low);
  T->WriteDataStrobeMargins[Rank][1] = Steps (DataStb->High);
  // The searches leave one margin per channel and rank, so each bit of each byte gets the same
  // numbers. These fields don't tell bits or lanes apart.
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      T->ReadDeskew[Rank][Byte][Bit].LowMargin     = Steps (RdTime->Low);
      T->ReadDeskew[Rank][Byte][Bit].HighMargin    = Steps (RdTime->High);
      T->WriteDeskew[Rank][Byte][Bit].LowMargin    = Steps (WrTime->Low);
      T->WriteDeskew[Rank][Byte][Bit].HighMargin   = Steps (WrTime->High);
      T->ReadVrefBits[Rank][Byte][Bit].LowMargin   = Steps (RdVref->High);
      T->ReadVrefBits[Rank][Byte][Bit].HighMargin  = Steps (RdVref->Low);
      T->WriteVrefBits[Rank][Byte][Bit].LowMargin  = Steps (WrVref->High);
      T->WriteVrefBits[Rank][Byte][Bit].HighMargin = Steps (WrVref->Low);
    }
  }
}

// Measures one rank at a time and copies its results into the training record before moving on.
// For each rank the data parameters come first, then command timing and command reference, which
// need a different test setup. Control bits changed on entry are set again after the last rank.
UINT32
EFIAPI
RecordRankMargins (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The order matters, because the loop below changes TestMode at two of these entries and the
  // setting stays in force for those that follow.
  STATIC CONST UINT8   Parameters[6] = { MarginRecvEnableOffset, MarginReadTiming, MarginWriteTiming, MarginReadVref,
                                         MarginWriteVref, MarginWriteDataAndStrobe };
  STATIC CONST INT8    ClockLow[MAX_CHANNEL]  = { -64, -64 };
  STATIC CONST UINT8   ClockHigh[MAX_CHANNEL] = { 64, 64 };
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MARGIN_RESULTS       *Results  = GetMarginResults (Data);
  UINT8                Channels  = Outputs->ChannelMask;
  BOOLEAN              Fast      = (BOOLEAN)(Data->Inputs.BootType == MEMORY_BOOT_FAST);
  BOOLEAN              Ddr4      = (BOOLEAN)(Outputs->DramType == DRAM_TYPE_DDR4);
  UINT32               Status    = MRC_SUCCESS;

  if (Fast) {
    McWrite32 (Data, MC_TEST_CONTROL_A, 0x1000);
    McWrite32 (Data, MC_TEST_CONTROL_B, 0x1000);
  }

  // Bit 23 is cleared for the length of the measurement unless bit 11 of the flags asks otherwise.
  // It is set again at the end on each present channel.
  if ((Data->Inputs.Config.Flags & BIT11) == 0) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (IsChannelPresent (Outputs, Channel)) {
        UINT32  Offset = MC_CHANNEL_CONFIG + CHANNEL_STRIDE * Channel;
        McWrite32 (Data, Offset, McRead32 (Data, Offset) & ~BIT23);
      }
    }
  }

  CollectIoPowerAverages (Data);

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if ((Outputs->RankMask & (1U << Rank)) == 0) {
      continue;
    }

    // The channels that really have this rank. RankMask covers both channels together, so a rank
    // may exist on just one of them.
    UINT8  Holding = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (IsChannelPresent (Outputs, Channel) && (IsRankPresent (Data, Rank, Channel) != 0)) {
        Holding |= (UINT8)(1U << Channel);
        ClearLaneOffsetImages (Data, Channel);
      }
    }

    // The data margins are the rank's own: the engine tests the rank alone
    // (the searches test the ranks the engine lists, which are otherwise
    // those the last rank's command margins left).
    SetupBasicTest (Data, Channels, 17, 0, FALSE, FALSE, 8);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) != 0) {
        SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0);
      }
    }

    for (UINT8 i = 0; i < sizeof (Parameters); i++) {
      UINT8  P = Parameters[i];
      // Mode 0xE therefore covers read timing and write timing, and mode 0 covers both references
      // and the data-and-strobe sweep.
      if (P == MarginReadTiming) {
        Outputs->TestMode = 0xE;
      } else if (P == MarginReadVref) {
        Outputs->TestMode = 0;
      }

      // The DDR4 write reference is searched lane by lane, then folded into one channel entry,
      // because CopyRankMargins reads byte 0 alone. The other parameters are searched per channel
      // from the start. The lane search takes the rank as a bit mask, the channel search as an
      // index.
      if (Ddr4 && (P == MarginWriteVref)) {
        UINT8  Bit = (UINT8)(1U << Rank);
        SearchMarginEdges (Data, Results, Holding, Bit, Bit, P, 0, mAllLanes, 1, 0x24, 0, NULL);
        CombineChannelMargins (Data, Results, P, Bit, Rank);
      } else {
        SearchChannelMarginEdges (Data, Results, Holding, Rank, Rank, P, 0, 1,
                                  (UINT8)(((P == MarginReadVref) || (P == MarginWriteVref)) ? 0x3F : 0x1F), 0, NULL);
      }
    }

    // Command margins: the clock sweep (LPDDR3: its command-bus measurement), then the command reference,
    // both on the rank whose clock moves.
    SetupReadWriteTest (Data, Channels, 17, 0, TRUE, FALSE);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0);
    }

    if (Outputs->DramType == DRAM_TYPE_LPDDR3) {
      MeasureLpddrCommandMargins (Data, 0, Holding, (UINT8)(1U << Rank));
    } else {
      SweepClockGroup (Data, 0, Holding, (UINT8)(1U << Rank), 0, ClockLow, ClockHigh, 6, 0, NULL, 1, 0);
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) != 0) {
        SetCommandTiming (Data, Channel, CmdTimingClock, (UINT8)(1U << Rank), 3, 0, 0);   // the stored codes again
      }
    }

    // Sweeping the clock against the commands can make the DRAMs miss or misread commands, so they
    // are initialised again before the next search. The stored clock codes must be back in place
    // first, or this sequence would itself run at a shifted clock.
    Status = JedecInit (Data);
    SearchChannelMarginEdges (Data, Results, Holding, 0xF, Rank, MarginCommandVref, 0, 1, 0x3F, 0, NULL);
    // The command-reference search can upset the DRAMs in the same way. Initialising them here
    // gives the next rank, or the code after the loop, DRAMs in a known state.
    Status = JedecInit (Data);

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) != 0) {
        CopyRankMargins (Data, Channel, Rank);
      }
    }
  }

  ClearCommandSequence (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      UINT32  Offset = MC_CHANNEL_CONFIG + CHANNEL_STRIDE * Channel;
      McWrite32 (Data, Offset, McRead32 (Data, Offset) | BIT23);
    }
  }

  // Pairs with the 0x1000 written on entry, so the fast-boot test controls change just for the
  // length of this function.
  if (Fast) {
    McWrite32 (Data, MC_TEST_CONTROL_A, 0x3000);
    McWrite32 (Data, MC_TEST_CONTROL_B, 0x3000);
  }

  return Status;
}

// ---------------------------------------------------------------------------
// DDR4 write termination on the transmit lanes.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
ApplyDdr4WriteTermination (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status   = MRC_STATUS (Data);
  UINT32               Family    = Data->Inputs.CpuFamily;
  BOOLEAN              LowPower  = (BOOLEAN)((Family == 0x406E0) || (Family == 0x806E0));

  if (Outputs->DramType == DRAM_TYPE_DDR4) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (!IsChannelPresent (Outputs, Channel)) {
        continue;
      }

      CHANNEL_TRAINING  *T = &Outputs->Controller.Channel[Channel].Training;
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if ((IsRankPresent (Data, Rank, Channel) == 0) || ((GetModeRegisterSlot (Data, Channel, Rank, 2) & (BIT9 | BIT10)) == 0)) {
          continue;
        }

        for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
          T->WriteRankValue[Rank][Byte] = 0x3F;
          UpdateWriteRankDelays (Data, Channel, Rank, Byte, 2, 0x3F);
          // The last written value comes from the cached copy, which is updated along with the
          // register so that later changes start from the right bits. The register belongs to the
          // lane, not the rank, so a second rank on the channel writes the same value again.
          UINT32  Lane = Status->Channel[Channel].LastLane70[Byte];
          Lane = LowPower ? (Lane & ~BIT23) : (Lane | BIT23);
          Status->Channel[Channel].LastLane70[Byte] = Lane;
          McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_CONTROL_70), Lane);
        }
      }
    }
  }

  // Outside the DDR4 branch, so the default patterns are loaded for each DRAM type.
  LoadDefaultPatternBuffers (Data);
  return MRC_SUCCESS;
}
