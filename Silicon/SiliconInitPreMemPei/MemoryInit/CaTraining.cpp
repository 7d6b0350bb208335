/** @file
  LPDDR3 command-bus training in the DRAMs' CA-training mode: after MR41
  (MR48 for CA4 and CA9) the devices return on DQ the CA values they
  latched, so known patterns sent through the rank command queue show,
  byte by byte, whether the command and control codes put the CA bus
  inside the devices' window.  Five stages: a coarse search of the
  command and control codes, the discovery of which DQ bit carries which
  CA bit, the fine centring of the control codes with a correction of the
  two clocks, the fine centring of the command codes, and the
  controller's CA-feedback map.  Beside it the LPDDR3 command margins.
**/
#include "MemoryInit.h"

#include <Library/BaseMemoryLib.h>

#define MC_CHANNEL_STRIDE       0x400
#define MC_IO_CHANNEL_STRIDE    0x100
#define LANE_SAMPLE             0x60
#define LANE_CONTROL_70         0x70
#define LANE_MULTICAST(Ch)      (0x3080U + MC_IO_CHANNEL_STRIDE * (Ch))

// Every per-channel CA register repeats at a stride of 0x400, so the rank enables of channel 1 sit
// at 0x4590, while the lane multicast registers repeat at 0x100.
#define CA_RANK_ENABLES(Ch)     (0x4190U + MC_CHANNEL_STRIDE * (Ch))
#define CA_PATTERN_CONTROL(Ch)  (0x41A0U + MC_CHANNEL_STRIDE * (Ch))
#define CA_SEQUENCE(Ch, i)      (0x41A4U + MC_CHANNEL_STRIDE * (Ch) + 4U * (i))
#define CA_QUEUE_CONTROL(Ch)    (0x41C0U + MC_CHANNEL_STRIDE * (Ch))
#define CA_QUEUE(Ch)            (0x41C8U + MC_CHANNEL_STRIDE * (Ch))
#define CA_MAP_A(Ch)            (0x4230U + MC_CHANNEL_STRIDE * (Ch))
#define CA_MAP_B(Ch)            (0x4234U + MC_CHANNEL_STRIDE * (Ch))

/// Lane settings of CA training: the lanes' 0x70 bits and the lane control bits.
#define CA_LANE_BITS            0x60U
#define CA_LANE_CONTROL_BITS    0x1000008U

// JESD209-3 CA-training mode registers.
#define LPDDR3_MR41             41
#define LPDDR3_MR42             42
#define LPDDR3_MR48             48
#define MR41_ENTER              0xA4
#define MR48_ENTER              0xC0
#define MR42_EXIT               0xA8

// The sequence words of the first and second burst of a test and of the bit-map search.
#define CA_FIRST_BURST          0x300000U
#define CA_SECOND_BURST         0x700000U
#define CA_BIT_MAP_BURST        0x800000U
#define CA_SEQUENCE_B           0x400000U
#define CA_BURST_WAIT           24

// The fine search visits every second code, so an edge it records can lie one code beyond the
// first code that really fails.
#define CA_EDGE_STEP            2
#define CA_CODE_MAX             0x7F
#define CA_MARGIN_LIMIT         0x20

/// One command-queue entry of a CA pattern.
typedef struct {
  UINT16  Rising;
  UINT16  Falling;
  UINT8   Select;    ///< 1 asserts the rank under test
} CA_PATTERN;

// The first two entries leave the rank deselected and the last two select it. 0x2AA and 0x155 are
// complements over the ten CA bits. A byte returns four CA bits on both clock edges (see
// MapLpddrCaBits), and either pattern sets two of those four: 0x2AA sets CA1 and CA3 of CA0-3, and
// CA5 and CA7 of CA5-8. A byte that latched either pattern correctly therefore shows exactly four
// ones, which is what both tests count.
STATIC CONST CA_PATTERN  mCaPatterns[4] = {
  { 0, 0, 0 }, { 0x3FF, 0x3FF, 0 }, { 0x2AA, 0x2AA, 1 }, { 0x155, 0x155, 1 }
};

// Both tables step down by 0x10 and wrap from 0x00 to 0x70, so together the eight entries cover
// the whole 7-bit code range. They differ only in where they start.
STATIC CONST UINT8  mCoarseControl[8] = { 0x40, 0x30, 0x20, 0x10, 0x00, 0x70, 0x60, 0x50 };
STATIC CONST UINT8  mCoarseCommand[8] = { 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00, 0x70 };
STATIC CONST UINT8  mAllOnes[8]       = { 1, 1, 1, 1, 1, 1, 1, 1 };

/// Per channel, rank and byte: the lower and upper edges of one centring stage.
typedef struct {
  // Both members hold failing codes, not the last passing ones. A byte that never fails keeps the
  // reset values 0 and 0x7F.
  UINT8  Lower[MAX_CHANNEL][MAX_RANK][MAX_LANE];
  UINT8  Upper[MAX_CHANNEL][MAX_RANK][MAX_LANE];
} CA_EDGES;

/// Sets the codes a stage searches, for one channel and rank.
typedef VOID (*CA_SET_CODE)(IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Code);
/// Runs a stage's test on the channels of the mask: per channel, the bytes that passed.
typedef VOID (*CA_TEST)(IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, OUT UINT16 Passed[MAX_CHANNEL]);

STATIC
UINT8
CaLanes (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // CA feedback is handled on at most eight lanes. A count of 0 or of 9 gives 8, which also keeps
  // the byte index inside the eight-entry arrays and the 8-bit byte masks used below.
  UINT32  n = Data->Outputs.LaneCount;
  return (UINT8)(((n == 0) || (n > 8)) ? 8 : n);
}

/// The present channels that hold Rank.
STATIC
UINT8
ChannelsHolding (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank
  )
{
  // The result is a channel bit mask, and 0 means that the rank exists nowhere; callers skip such
  // a rank.
  UINT8  Mask = 0;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel) && (IsRankPresent (Data, Rank, Channel) != 0)) {
      Mask |= (UINT8)(1U << Channel);
    }
  }

  return Mask;
}

/// A byte lane an x32 device gives no CA feedback on.
STATIC
BOOLEAN
IsSilentLane (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Byte
  )
{
  // The lane is judged by the DRAM byte wired to it, not by its own number: with DqsMap[Byte]
  // equal to 3 it is silent, with 2 it is not. The tests count a silent lane as passed and the
  // edge search leaves it out, so it can neither fail a rank nor narrow a window.
  return (BOOLEAN)((Data->Outputs.Controller.Channel[Channel].Dimm[0].DeviceWidth == 32) &&
                   ((Data->Inputs.Channel[Channel].DqsMap[Byte] & BIT1) != 0));
}

STATIC
UINT8
ReadFeedback (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Byte
  )
{
  return (UINT8)McRead32 (Data, LaneRegisterAddress (Channel, Byte, LANE_SAMPLE));
}

// ---------------------------------------------------------------------------
// Shared pieces.
// ---------------------------------------------------------------------------

VOID
EFIAPI
SetCaTrainingLanes (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The training bits are ORed onto the values remembered in the status block, and the block
  // itself is left unchanged. That is what lets RestoreCaTrainingLanes put the earlier settings
  // back without having read any register.
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
      McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_CONTROL_70), Status->Channel[Channel].LastLane70[Byte] | CA_LANE_BITS);
    }

    McWrite32 (Data, LANE_MULTICAST (Channel), Status->Channel[Channel].Last3080 | CA_LANE_CONTROL_BITS);
  }
}

VOID
EFIAPI
RestoreCaTrainingLanes (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // The remembered values go back in the reverse order of SetCaTrainingLanes, the channel-wide
    // control first and the single lanes after it.
    McWrite32 (Data, LANE_MULTICAST (Channel), Status->Channel[Channel].Last3080);
    for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
      McWrite32 (Data, LaneRegisterAddress (Channel, Byte, LANE_CONTROL_70), Status->Channel[Channel].LastLane70[Byte]);
    }
  }
}

UINT32
EFIAPI
EnterCaTraining (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN UINT8             Mode
  )
{
  // Mode 0 enters training through MR41, mode 1 through MR48 and mode 2 leaves it through MR42.
  // Any other mode fails before a register is touched.
  UINT8  Address, Value;
  switch (Mode) {
    case 0: Address = LPDDR3_MR41; Value = MR41_ENTER; break;
    case 1: Address = LPDDR3_MR48; Value = MR48_ENTER; break;
    case 2: Address = LPDDR3_MR42; Value = MR42_EXIT;  break;
    default: return MRC_FAILURE;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    // Clock enable on for every present rank while the mode register is written.
    UINT32  Present = Data->Outputs.Controller.Channel[Channel].RankMask & 0xFU;
    // The upper half carries the clock enables of the present ranks: with ranks 0 and 1 the word
    // is 0x3000F. Leaving training (mode 2) ends with this value in place, so clock enable stays
    // on for normal commands.
    McWrite32 (Data, CA_RANK_ENABLES (Channel), (Present << 16) | 0xF);
    McDelay (Data, 1);
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      // RankMask may name ranks that this channel lacks; they are passed over rather than treated
      // as an error.
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      // The first command that fails ends the call, so later ranks and channels have then not
      // received the mode register write.
      UINT32  Status = IssueModeRegisterCommand (Data, Channel, Rank, Address, Value, TRUE, FALSE);
      if (Status != MRC_SUCCESS) {
        return Status;
      }
    }

    // In the training mode the devices take their CA with clock enable low.
    if (Mode != 2) {
      McDelay (Data, 1);
      McWrite32 (Data, CA_RANK_ENABLES (Channel), 0xF);
    }
  }

  return MRC_SUCCESS;
}

VOID
EFIAPI
LoadCaPatterns (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN CONST VOID        *Patterns,
  IN UINT8             Count,
  IN UINT32            Word0,
  IN UINT32            Word1,
  IN UINT32            Word2
  )
{
  CONST CA_PATTERN  *List = (CONST CA_PATTERN *)Patterns;
  // The control word is read first so that bits outside the three set and three cleared here
  // survive.
  UINT32            Control = McRead32 (Data, CA_PATTERN_CONTROL (Channel));

  McWrite32 (Data, CA_PATTERN_CONTROL (Channel), (Control | BIT0 | BIT4 | BIT8) & ~(BIT1 | BIT5 | BIT9));
  McWrite32 (Data, CA_SEQUENCE (Channel, 0), Word0);
  McWrite32 (Data, CA_SEQUENCE (Channel, 1), Word1);
  McWrite32 (Data, CA_SEQUENCE (Channel, 2), Word2);
  McWrite32 (Data, CA_QUEUE_CONTROL (Channel), 0x10);
  for (UINT8 i = 0; i < Count; i++) {
    UINT16  AddressWord;
    UINT8   Bank, Pins;
    // The ten CA bits of both clock edges have to be turned into the address, bank and pin fields
    // that a queue entry is made of; the queue does not take CA values directly.
    EncodeDramCommand (List[i].Rising, List[i].Falling, &AddressWord, &Bank, &Pins);
    UINT32  Low  = ((UINT32)(Bank & 0xF) << 24) | ((UINT32)AddressWord & 0x1FFFF);
    // Chip selects are active low. For rank 1, Select 1 gives ~0x2 & 0xF = 0xD, which asserts that
    // rank alone, and Select 0 gives 0xF, which asserts none.
    UINT32  High = ((UINT32)(Pins & 0xF) << 8) | (~((UINT32)List[i].Select << (Rank & 3)) & 0xF);
    McWrite64 (Data, CA_QUEUE (Channel), Low, High);
  }
}

/// One burst of the loaded patterns on the channels of the mask.
STATIC
VOID
CaBurst (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN BOOLEAN           Wait
  )
{
  KickTestEngine (Data, ChannelMask);
  if (Wait) {
    McDelay (Data, CA_BURST_WAIT);
  }
}

/// The two-burst test: a byte passes when its second feedback differs from
/// the first and has exactly four bits set.
STATIC
VOID
EFIAPI
CaTwoBurstTest (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             ChannelMask,
  OUT UINT16            Passed[MAX_CHANNEL]
  )
{
  // Only the channels of the mask are filled in and read back, so the rest of the array stays
  // uninitialized.
  UINT8  First[MAX_CHANNEL][8];

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // Cleared for channels outside the mask as well, so a caller sees no passed bytes there and
    // has to apply its own mask.
    Passed[Channel] = 0;
    if ((ChannelMask & (1U << Channel)) != 0) {
      // Only sequence word 0 changes between the two bursts. The patterns and the other two words
      // must already have been loaded by LoadCaPatterns.
      McWrite32 (Data, CA_SEQUENCE (Channel, 0), CA_FIRST_BURST);
    }
  }

  CaBurst (Data, ChannelMask, TRUE);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
      // The first feedback has to be saved before the next burst, because the same sample register
      // is read again for the second result.
      First[Channel][Byte] = IsSilentLane (Data, Channel, Byte) ? 0 : ReadFeedback (Data, Channel, Byte);
    }

    // Written only after this channel's lanes have been read; the second burst then starts on all
    // channels of the mask together.
    McWrite32 (Data, CA_SEQUENCE (Channel, 0), CA_SECOND_BURST);
  }

  CaBurst (Data, ChannelMask, TRUE);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
      if (IsSilentLane (Data, Channel, Byte)) {
        Passed[Channel] |= (UINT16)(1U << Byte);
        continue;
      }

      UINT8  Second = ReadFeedback (Data, Channel, Byte);
      // Four ones alone would also be seen on a byte whose feedback did not follow the second
      // burst, hence the comparison. With a first sample of 0x55, a second of 0xAA passes, 0x55
      // again fails as unchanged, and 0x2A fails with three ones.
      if ((Second != First[Channel][Byte]) && (CountSetBits (Second) == 4)) {
        Passed[Channel] |= (UINT16)(1U << Byte);
      }
    }
  }
}

/// The one-burst test of the command centring: four bits set.
STATIC
VOID
EFIAPI
CaOneBurstTest (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             ChannelMask,
  OUT UINT16            Passed[MAX_CHANNEL]
  )
{
  // One burst leaves no earlier sample to compare with, so the bit count alone decides. As in the
  // two-burst test, the patterns must already be loaded and channels outside the mask report
  // nothing passed.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    Passed[Channel] = 0;
    if ((ChannelMask & (1U << Channel)) != 0) {
      McWrite32 (Data, CA_SEQUENCE (Channel, 0), CA_FIRST_BURST);
    }
  }

  CaBurst (Data, ChannelMask, TRUE);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
      if (IsSilentLane (Data, Channel, Byte) || (CountSetBits (ReadFeedback (Data, Channel, Byte)) == 4)) {
        Passed[Channel] |= (UINT16)(1U << Byte);
      }
    }
  }
}

UINT32
EFIAPI
RunCaTrainingTest (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The return value is either a mask of passing ranks, at most 0xF, or an error status. Callers
  // tell them apart by testing for a value above 0xF.
  UINT8  Ranks  = PresentRankUnion (Data);
  UINT32 Result = 0;

  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    UINT8  Holding = ChannelsHolding (Data, Rank);
    if (((Ranks & (1U << Rank)) == 0) || (Holding == 0)) {
      continue;
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) != 0) {
        // The patterns are queued before the rank enters training, so the test can start as soon
        // as the mode register is written.
        LoadCaPatterns (Data, Channel, Rank, mCaPatterns, 4, CA_FIRST_BURST, CA_SEQUENCE_B, 0);
      }
    }

    UINT32  Status = EnterCaTraining (Data, Holding, (UINT8)(1U << Rank), 0);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    UINT16   Passed[MAX_CHANNEL];
    BOOLEAN  All = TRUE;
    CaTwoBurstTest (Data, Holding, Passed);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      // One bit for each lane in use: eight lanes give 0xFF and four give 0x0F. A single failing
      // byte on any channel that holds the rank is enough to fail the rank.
      UINT16  Bytes = (UINT16)((1U << CaLanes (Data)) - 1);
      if (((Holding & (1U << Channel)) != 0) && ((Passed[Channel] & Bytes) != Bytes)) {
        All = FALSE;
      }
    }

    // The rank leaves training whether it passed or not, and before the next rank enters, so that
    // only one rank at a time is in training mode here.
    Status = EnterCaTraining (Data, Holding, (UINT8)(1U << Rank), 2);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    if (All) {
      Result |= 1U << Rank;
    }
  }

  return Result;
}

// ---------------------------------------------------------------------------
// The coarse search.
// ---------------------------------------------------------------------------

STATIC
VOID
SetCoarseCommand (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Code
  )
{
  // One code goes to all present ranks and channels. CommandB takes the selector 3 because it has
  // two halves, 1 and 2, which the fine stages later move separately; CommandA and CommandC have a
  // single part.
  UINT8  Ranks = PresentRankUnion (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 1, Code, 1);
      SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 3, Code, 1);
      SetCommandTiming (Data, Channel, CmdTimingCommandC, Ranks, 1, Code, 1);
    }
  }
}

STATIC
VOID
SetCoarseControl (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Code
  )
{
  UINT8  Ranks = PresentRankUnion (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      SetCommandTiming (Data, Channel, CmdTimingControl, Ranks, 0, Code, 1);
    }
  }
}

UINT32
EFIAPI
FindLpddrCommandPhase (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // A code pair passes only when every present rank passes, so Result is compared with the
  // complete rank mask. Both searches stop at their third pass and take the middle one of the
  // three.
  UINT8    Ranks      = PresentRankUnion (Data);
  UINT32   Slots[3]   = { 0, 0, 0 };
  UINT8    Count      = 0;
  BOOLEAN  LastPassed = FALSE;

  SetCaTrainingLanes (Data);

  // Command codes under each control code until three have passed; codes
  // found under a control code whose last test failed carry over.
  for (UINT8 i = 0; (i < sizeof (mCoarseControl)) && (Count < 3); i++) {
    SetCoarseControl (Data, mCoarseControl[i]);
    for (UINT8 j = 0; (j < sizeof (mCoarseCommand)) && (Count < 3); j++) {
      SetCoarseCommand (Data, mCoarseCommand[j]);
      UINT32  Result = RunCaTrainingTest (Data);
      // A value above 0xF is an error status from the mode register writes and not a rank mask, so
      // it is handed on unchanged.
      if (Result > 0xF) {
        return Result;
      }

      LastPassed = (BOOLEAN)(Result == Ranks);
      if (LastPassed) {
        Slots[Count++] = mCoarseCommand[j];
      }
    }

    // Only the count is reset; the next pass overwrites Slots from its first entry. When the last
    // command code under this control code failed, the count is kept and the next control code
    // adds to it.
    if (LastPassed && (Count < 3)) {
      Count = 0;
    }
  }

  if (!LastPassed) {
    return MRC_FAILURE;
  }

  // Sorting puts the median in Slots[1]: passes at 0x60, 0x50 and 0x40 select 0x50, which leaves a
  // passing code on both sides of it.
  SortDescending (Slots, 3);
  SetCoarseCommand (Data, (UINT8)Slots[1]);

  // Then the control codes once through the table with that command code.
  Slots[0] = Slots[1] = Slots[2] = 0;
  // The count starts again and the slots are zeroed as well, so that no command code from the
  // first search can enter the sort of the control codes.
  Count = 0;
  for (UINT8 i = 0; (i < sizeof (mCoarseControl)) && (Count < 3); i++) {
    SetCoarseControl (Data, mCoarseControl[i]);
    UINT32  Result = RunCaTrainingTest (Data);
    if (Result > 0xF) {
      return Result;
    }

    LastPassed = (BOOLEAN)(Result == Ranks);
    if (LastPassed) {
      Slots[Count++] = mCoarseControl[i];
    }
  }

  if (!LastPassed) {
    return MRC_FAILURE;
  }

  SortDescending (Slots, 3);
  // The lanes are restored only after the chosen control code is set; both chosen codes then apply
  // to all present ranks and channels and are the base for the bit-map search.
  SetCoarseControl (Data, (UINT8)Slots[1]);
  RestoreCaTrainingLanes (Data);
  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Which DQ bit carries which CA bit.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
MapLpddrCaBits (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Rank 0 alone is used for the discovery, and channels without it are left out of it altogether.
  UINT8    Holding = ChannelsHolding (Data, 0);
  BOOLEAN  Error   = FALSE;

  SetCaTrainingLanes (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Holding & (1U << Channel)) == 0) {
      continue;
    }

    // 0xFF marks a DQ bit on which no CA bit has been found. ProgramLpddrCaMap compares against
    // values of at most 0x32, so an unfilled entry can never match there.
    SetMem (Data->Inputs.Channel[Channel].CaToDqMap, sizeof (Data->Inputs.Channel[Channel].CaToDqMap), 0xFF);
    UINT32  Status = EnterCaTraining (Data, (UINT8)(1U << Channel), BIT0, 0);
    if (Status != MRC_SUCCESS) {
      return Status;
    }
  }

  for (UINT8 k = 0; k < 8; k++) {
    // CA bits 0-3 go out paired with CA bits 5-8, on the rising edge for
    // even k and the falling edge for odd k.
    UINT16      Pair        = (UINT16)((1U << (k / 2)) | (1U << (k / 2 + 5)));
    // The first entry is idle with the rank deselected; the second selects the rank and carries
    // the pair on one edge with zeros on the other.
    CA_PATTERN  Patterns[2] = { { 0, 0, 0 }, { (UINT16)(((k & 1) == 0) ? Pair : 0), (UINT16)(((k & 1) != 0) ? Pair : 0), 1 } };
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) != 0) {
        LoadCaPatterns (Data, Channel, 0, Patterns, 2, CA_BIT_MAP_BURST, 0, 0);
      }
    }

    CaBurst (Data, Holding, FALSE);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      CHANNEL_INPUT  *In = &Data->Inputs.Channel[Channel];
      for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
        UINT8  Feedback = IsSilentLane (Data, Channel, Byte) ? 0 : ReadFeedback (Data, Channel, Byte);
        // A zero sample, which is also what silent lanes are given, records nothing. It must be
        // skipped because the bit scan below ends only at a set bit.
        if (Feedback == 0) {
          continue;
        }

        UINT8  Bit = 0;
        while ((Feedback & (1U << Bit)) == 0) {
          Bit++;
        }

        // The index is the controller's lane and bit, the value the DRAM byte and CA signal. If
        // lane 2 is wired to DRAM byte 1 and bit 5 answers for k = 3, entry 21 becomes 11.
        In->CaToDqMap[8 * Byte + Bit] = (UINT8)(In->DqsMap[Byte] * 8 + k);
        // Clearing the lowest set bit leaves something only if several bits were set. The lowest
        // one has been recorded all the same and the loop goes on, so that the ranks still leave
        // training before the failure is returned.
        if ((Feedback & (Feedback - 1)) != 0) {
          Error = TRUE;
        }
      }
    }
  }

  UINT32  Status = EnterCaTraining (Data, Holding, BIT0, 2);
  if (Status != MRC_SUCCESS) {
    return Status;
  }

  RestoreCaTrainingLanes (Data);
  return Error ? MRC_FAILURE : MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Fine centring.
// ---------------------------------------------------------------------------

/// Walks the stage's codes of Rank up from Start and then down from it in
/// steps of 2; each byte's first failing code in a direction is its edge.
STATIC
VOID
SearchCaEdges (
  IN     MEMORY_INIT_DATA  *Data,
  IN     UINT8             Rank,
  IN     UINT8             Start,
  IN     CA_SET_CODE       SetCode,
  IN     CA_TEST           Test,
  IN OUT CA_EDGES          *Edges
  )
{
  // The channels walk through the codes together, since one burst tests them all. A channel whose
  // bytes all have their edge is still stepped until the other one is finished too.
  UINT8  Holding = ChannelsHolding (Data, Rank);

  for (UINT8 Direction = 0; Direction < 2; Direction++) {
    INT32   Step = (Direction == 0) ? CA_EDGE_STEP : -CA_EDGE_STEP;
    // One bit for each byte whose edge in this direction is still to be found. The loop over the
    // codes ends when both channels have none left.
    UINT16  Open[MAX_CHANNEL] = { 0, 0 };
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;    // a channel without the rank counts as all failed
      }

      for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
        if (!IsSilentLane (Data, Channel, Byte)) {
          Open[Channel] |= (UINT16)(1U << Byte);
        }
      }
    }

    // Code is signed so that stepping below zero ends the loop instead of wrapping. Both
    // directions begin at Start itself, so a byte that fails there gets Start as both edges. From
    // 0x40, first failures at 0x52 going up and 0x2E going down give a window centred on 0x40.
    for (INT32 Code = Start; (Code >= 0) && (Code <= CA_CODE_MAX) && ((Open[0] | Open[1]) != 0); Code += Step) {
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Holding & (1U << Channel)) != 0) {
          SetCode (Data, Channel, Rank, (UINT8)Code);
        }
      }

      UINT16  Passed[MAX_CHANNEL];
      Test (Data, Holding, Passed);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
          UINT16  Bit = (UINT16)(1U << Byte);
          if (((Open[Channel] & Bit) == 0) || ((Passed[Channel] & Bit) != 0)) {
            continue;
          }

          if (Direction == 0) {
            Edges->Upper[Channel][Rank][Byte] = (UINT8)Code;
          } else {
            Edges->Lower[Channel][Rank][Byte] = (UINT8)Code;
          }

          // Closing the byte keeps its first failing code as the edge, even if it passes again and
          // fails once more further out.
          Open[Channel] &= (UINT16)~Bit;
        }
      }
    }
  }
}

STATIC
VOID
ResetCaEdges (
  OUT CA_EDGES  *Edges
  )
{
  // The widest possible window is the neutral start: bytes that are silent or never fail do not
  // narrow the shared window in CaWindowCentre.
  SetMem (Edges->Lower, sizeof (Edges->Lower), 0);
  SetMem (Edges->Upper, sizeof (Edges->Upper), CA_CODE_MAX);
}

/// The middle of the window that the bytes of ByteMask share on (Channel, Rank).
STATIC
INT32
CaWindowCentre (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST CA_EDGES    *Edges,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT16            ByteMask
  )
{
  // The shared window runs from the highest lower edge to the lowest upper edge. Bytes with
  // 0x20-0x50 and 0x28-0x58 share 0x28-0x50, so the result is 0x3C. An empty byte mask or an
  // absent rank leaves 0 and 0x7F, which gives 0x3F.
  INT32  Lower = 0;
  INT32  Upper = CA_CODE_MAX;
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
      continue;
    }

    for (UINT8 Byte = 0; Byte < CaLanes (Data); Byte++) {
      if ((ByteMask & (1U << Byte)) != 0) {
        Lower = MAX (Lower, (INT32)Edges->Lower[Channel][Rank][Byte]);
        Upper = MIN (Upper, (INT32)Edges->Upper[Channel][Rank][Byte]);
      }
    }
  }

  return (Lower + Upper) / 2;
}

STATIC
VOID
EFIAPI
SetControlCode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Code
  )
{
  // The control code belongs to one rank, so the search can move it without touching the other
  // ranks.
  SetCommandTiming (Data, Channel, CmdTimingControl, (UINT8)(1U << Rank), 0, Code, 1);
}

STATIC
VOID
EFIAPI
SetCommandCodes (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Code
  )
{
  UINT8  Mask = (UINT8)(1U << Rank);
  // These calls end in 0, where the calls that set a settled code, here and in the coarse stage,
  // end in 1.
  SetCommandTiming (Data, Channel, CmdTimingCommandA, Mask, 1, Code, 0);
  SetCommandTiming (Data, Channel, CmdTimingCommandB, Mask, 3, Code, 0);
  SetCommandTiming (Data, Channel, CmdTimingCommandC, Mask, 1, Code, 0);
}

/// Puts a rank into CA-training mode on every channel holding it with the
/// four patterns loaded; Start is the stored code of the highest such channel.
STATIC
UINT32
StartFineStage (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Rank,
  IN  BOOLEAN           Control,
  OUT UINT8             *Start
  )
{
  // The channels are handled in rising order and each overwrites Start, which is how the highest
  // one comes to decide it. Masking with 0x7F keeps it inside the range that SearchCaEdges walks.
  UINT8  Holding = ChannelsHolding (Data, Rank);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Holding & (1U << Channel)) == 0) {
      continue;
    }

    CHANNEL_TRAINING  *T = &Data->Outputs.Controller.Channel[Channel].Training;
    *Start = (UINT8)((Control ? T->ControlDelay[Rank] : T->CommandDelay[1][0]) & CA_CODE_MAX);
    UINT32  Status = EnterCaTraining (Data, (UINT8)(1U << Channel), (UINT8)(1U << Rank), 0);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    LoadCaPatterns (Data, Channel, Rank, mCaPatterns, 4, CA_FIRST_BURST, CA_SEQUENCE_B, 0);
  }

  return MRC_SUCCESS;
}

UINT32
EFIAPI
CenterLpddrControl (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8     Ranks = PresentRankUnion (Data);
  CA_EDGES  Edges;
  BOOLEAN   Moved = FALSE;

  // The edges of all ranks are collected first and evaluated only after the loop, because the
  // clock correction averages over the ranks.
  ResetCaEdges (&Edges);
  SetCaTrainingLanes (Data);
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    UINT8  Holding = ChannelsHolding (Data, Rank);
    if (((Ranks & (1U << Rank)) == 0) || (Holding == 0)) {
      continue;
    }

    UINT8   Start  = 0;
    UINT32  Status = StartFineStage (Data, Rank, TRUE, &Start);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    SearchCaEdges (Data, Rank, Start, SetControlCode, CaTwoBurstTest, &Edges);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      // The search leaves the control code out at an edge. The starting code is put back before
      // the mode register write that ends training, since that command itself has to reach the
      // device.
      SetCommandTiming (Data, Channel, CmdTimingControl, BIT0 | BIT1, 0, Start, 1);
      Status = EnterCaTraining (Data, (UINT8)(1U << Channel), (UINT8)(1U << Rank), 2);
      if (Status != MRC_SUCCESS) {
        return Status;
      }
    }
  }

  RestoreCaTrainingLanes (Data);

  // Each clock's bytes give the control window's centre; the control code
  // goes between the clocks' centres and the clocks move against their
  // average skew (a clock code delays its clock as the control code delays
  // the control signal: the clock whose bytes want a later control code is
  // already late and moves earlier), the command codes of each clock's
  // half with them.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CHANNEL_INPUT     *In     = &Data->Inputs.Channel[Channel];
    CHANNEL_TRAINING  *T      = &Data->Outputs.Controller.Channel[Channel].Training;
    INT32             Centre[2][2];
    INT32             SkewSum = 0;
    INT32             Present = 0;
    for (UINT8 Rank = 0; Rank < 2; Rank++) {
      for (UINT8 Clock = 0; Clock < 2; Clock++) {
        // DqByteMap[Clock] is the mask of the bytes that belong to this clock. An absent rank
        // yields 0x3F here, and the presence test below keeps it out of the skew.
        Centre[Rank][Clock] = CaWindowCentre (Data, &Edges, Channel, (UINT8)(1U << Rank), In->DqByteMap[Clock]);
      }

      if (IsRankPresent (Data, Rank, Channel) != 0) {
        SkewSum += Centre[Rank][1] - Centre[Rank][0];
        Present++;
      }
    }

    INT32  Skew      = (Present == 0) ? 0 : SkewSum / Present;
    // With centres of 0x38 and 0x44 the skew is 12, so the clocks go to 0x46 and 0x3A and the
    // control code to 0x3E. Subtracting the whole skew from the first result keeps the full
    // difference for odd values: a skew of 5 gives 0x42 and 0x3D.
    INT32  Clocks[2] = { 0x40 + Skew / 2, 0x40 + Skew / 2 - Skew };
    for (UINT8 Rank = 0; Rank < 2; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) != 0) {
        SetCommandTiming (Data, Channel, CmdTimingControl, (UINT8)(1U << Rank), 0, (Centre[Rank][0] + Centre[Rank][1]) / 2, 1);
      }
    }

    for (UINT8 Clock = 0; Clock < 2; Clock++) {
      // The clock codes were computed as absolute values around 0x40. The difference from the
      // stored code is what the clock and its half of the command bus must both move by.
      INT32  Delta = Clocks[Clock] - (INT32)(T->ClockDelay[Clock] & CA_CODE_MAX);
      if (Delta == 0) {
        continue;
      }

      SetCommandTiming (Data, Channel, CmdTimingClock, Ranks, (UINT8)(1U << Clock), Delta, 1);
      Moved = TRUE;
      // The half of the command bus that serves the same bytes as this clock follows it by the
      // same amount. Otherwise moving the clock would shift the command timing that the coarse
      // search found.
      if (In->DqByteMap[Clock] == In->DqByteMap[4]) {
        SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 1, (INT32)T->CommandDelay[1][0] + Delta, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandC, Ranks, 1, (INT32)T->CommandDelay[0][0] + Delta, 1);
      }

      // The other half, the second part of CommandB together with CommandA, is matched through map
      // entry 5 in the same way.
      if (In->DqByteMap[Clock] == In->DqByteMap[5]) {
        SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 2, (INT32)T->CommandDelay[1][1] + Delta, 1);
        SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 1, (INT32)T->CommandDelay[2][0] + Delta, 1);
      }
    }
  }

  // The devices are initialized again after a clock has moved, once for all channels and only when
  // at least one clock really changed.
  if (Moved) {
    JedecInit (Data);
  }

  return MRC_SUCCESS;
}

UINT32
EFIAPI
CenterLpddrCommand (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT8     Ranks = PresentRankUnion (Data);
  CA_EDGES  Edges;

  ResetCaEdges (&Edges);
  SetCaTrainingLanes (Data);
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    UINT8  Holding = ChannelsHolding (Data, Rank);
    if (((Ranks & (1U << Rank)) == 0) || (Holding == 0)) {
      continue;
    }

    UINT8   Start  = 0;
    UINT32  Status = StartFineStage (Data, Rank, FALSE, &Start);
    if (Status != MRC_SUCCESS) {
      return Status;
    }

    // The clocks and control codes are already centred at this point, so only the command codes
    // move during this search.
    SearchCaEdges (Data, Rank, Start, SetCommandCodes, CaOneBurstTest, &Edges);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Holding & (1U << Channel)) == 0) {
        continue;
      }

      // The search went out to failing codes, so all command groups return to the starting code
      // before the command that ends training is sent.
      SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 3, Start, 1);
      SetCommandTiming (Data, Channel, CmdTimingCommandC, Ranks, 1, Start, 1);
      SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 1, Start, 1);
      Status = EnterCaTraining (Data, (UINT8)(1U << Channel), (UINT8)(1U << Rank), 2);
      if (Status != MRC_SUCCESS) {
        return Status;
      }
    }
  }

  RestoreCaTrainingLanes (Data);

  // Each half of the command bus takes the middle of its bytes' window.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // Map entry 4 names the bytes of the first half, and the second half is its complement within
    // eight bytes, for example 0x0F and 0xF0. All ranks enter one window because one command code
    // is then set for all of them, unlike the control codes, which are centred rank by rank.
    UINT16  Half0   = Data->Inputs.Channel[Channel].DqByteMap[4];
    INT32   First   = CaWindowCentre (Data, &Edges, Channel, 0xF, Half0);
    INT32   Second  = CaWindowCentre (Data, &Edges, Channel, 0xF, (UINT16)(~Half0 & 0xFF));
    SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 1, First, 1);
    SetCommandTiming (Data, Channel, CmdTimingCommandC, Ranks, 1, First, 1);
    SetCommandTiming (Data, Channel, CmdTimingCommandB, Ranks, 2, Second, 1);
    SetCommandTiming (Data, Channel, CmdTimingCommandA, Ranks, 1, Second, 1);
  }

  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The controller's CA-feedback map.
// ---------------------------------------------------------------------------

VOID
EFIAPI
ProgramLpddrCaMap (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CONST CHANNEL_INPUT  *In = &Data->Inputs.Channel[Channel];
    UINT32               Word[2] = { 0, 0 };

    // The lanes of DRAM bytes 0, 2, 4 and 6.
    for (UINT8 Lane = 0; Lane < 8; Lane++) {
      // The lane numbers must be complete before the bit search, which reads them back out of
      // these same fields.
      switch (In->DqsMap[Lane]) {
        case 0: Word[0] = InsertBitField (Word[0], Lane, 24, 3); break;
        case 2: Word[0] = InsertBitField (Word[0], Lane, 28, 3); break;
        case 4: Word[1] = InsertBitField (Word[1], Lane, 24, 3); break;
        case 6: Word[1] = InsertBitField (Word[1], Lane, 28, 3); break;
        default: break;
      }
    }

    // The DQ bits of CA0 rising, CA0 falling and CA1 rising of each.
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      // Field 0 to 3 stands for DRAM byte 0, 2, 4 or 6: two fields to a word, with the lane number
      // at bit 24 or bit 28.
      for (UINT8 Field = 0; Field < 4; Field++) {
        UINT32  *W    = &Word[Field / 2];
        UINT8   Shift = (UINT8)(((Field & 1) != 0) ? 28 : 24);
        UINT8   Lane  = (UINT8)((*W >> Shift) & 7);
        UINT8   Value = In->CaToDqMap[8 * Lane + Bit];
        for (UINT8 Signal = 0; Signal < 3; Signal++) {
          // MapLpddrCaBits stored DRAM byte times 8 plus the signal, and DRAM byte is 2 * Field,
          // hence 0x10 * Field. A value of 0x32 is byte 6, CA1 rising, and its DQ bit goes to bits
          // 20-22 of the second word.
          if (Value == 0x10 * Field + Signal) {
            *W = InsertBitField (*W, Bit, (UINT8)((((Field & 1) != 0) ? 12 : 0) + 4 * Signal), 3);
          }
        }
      }
    }

    if (Data->Outputs.Controller.Channel[Channel].Dimm[0].DeviceWidth == 32) {
      for (UINT8 i = 0; i < 2; i++) {
        // On x32 devices the second set of fields in each word repeats the first: the lane from
        // bit 24 to bit 28, and the three DQ bit numbers from 0, 4 and 8 to 12, 16 and 20.
        Word[i] = InsertBitField (Word[i], (Word[i] >> 24) & 7, 28, 3);
        for (UINT8 Signal = 0; Signal < 3; Signal++) {
          Word[i] = InsertBitField (Word[i], (Word[i] >> (4 * Signal)) & 7, (UINT8)(12 + 4 * Signal), 3);
        }
      }
    }

    McWrite32 (Data, CA_MAP_A (Channel), Word[0]);
    McWrite32 (Data, CA_MAP_B (Channel), Word[1]);
  }
}

UINT32
EFIAPI
TrainLpddrCommandBus (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The order matters: the bit map can be read only once the coarse codes let the devices latch
  // the patterns, and the fine stages start from the codes stored before them. The first failure
  // skips all later stages.
  UINT32  Status = FindLpddrCommandPhase (Data);
  if (Status == MRC_SUCCESS) {
    Status = MapLpddrCaBits (Data);
  }

  if (Status == MRC_SUCCESS) {
    Status = CenterLpddrControl (Data);
  }

  if (Status == MRC_SUCCESS) {
    Status = CenterLpddrCommand (Data);
  }

  if (Status != MRC_SUCCESS) {
    return Status;
  }

  ProgramLpddrCaMap (Data);
  // Set only after every stage has succeeded and the feedback map is in the controller.
  Data->Outputs.LpddrCommandTrainingDone = 1;
  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// LPDDR3 command margins.
// ---------------------------------------------------------------------------

VOID
EFIAPI
MeasureLpddrCommandMargins (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Group,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask
  )
{
  // Each entry is the largest offset that still passed. It stays 0 if the channel already fails at
  // offset 0.
  UINT8  Margin[2][MAX_CHANNEL] = { { 0, 0 }, { 0, 0 } };   // up, down
  UINT8  Mask = (UINT8)(ChannelMask & 3);

  for (UINT8 Side = 0; Side < 2; Side++) {
    INT32  Step   = (Side == 0) ? 1 : -1;
    UINT8  Failed = 0;
    // Each side starts again from offset 0. Both limits are checked because Step may be negative.
    for (INT32 Offset = 0; (Offset >= -CA_MARGIN_LIMIT) && (Offset <= CA_MARGIN_LIMIT); Offset += Step) {
      // A channel that has failed on this side is no longer moved or scored, so its margin stays
      // at the last passing offset while the other channel goes on.
      UINT8  Testing = (UINT8)(Mask & ~Failed);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Testing & (1U << Channel)) != 0) {
          SetCommandTiming (Data, Channel, Group, RankMask, 3, Offset, 0);
        }
      }

      // The devices are initialized again at each offset before the test, so a failure at one
      // offset is not carried into the next measurement.
      JedecInit (Data);
      UINT8  Result = RunTest (Data, Mask, Data->Outputs.TestMode, mAllOnes, TRUE, 0);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((Testing & (1U << Channel)) == 0) {
          continue;
        }

        // A set bit in the result means that the channel failed. Passing at +7 and failing at +8
        // leaves a margin of 7.
        if ((Result & (1U << Channel)) != 0) {
          Failed |= (UINT8)(1U << Channel);
        } else {
          Margin[Side][Channel] = (UINT8)((Offset < 0) ? -Offset : Offset);
        }
      }

      // A channel outside the mask never fails.
      if (Failed == 3) {
        break;
      }
    }
  }

  MARGIN_RESULTS  *Results = GetMarginResults (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((Mask & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((RankMask & (1U << Rank)) != 0) {
        MARGIN_ENTRY  *Entry = MarginEntry (Results, 0x0C, Rank, Channel, 0);
        // Margins are stored times ten, so 7 becomes 70 and the full range of 32 becomes 320. The
        // sweep moved all ranks of the mask together, so each of them receives the same pair of
        // values for its channel.
        Entry->Low  = Margin[1][Channel] * 10U;
        Entry->High = Margin[0][Channel] * 10U;
      }
    }
  }
}
