/** @file
  The services every training and margining step moves the DDR I/O with:
  a signed offset of one margin parameter per byte lane, channel or all
  channels (SetMarginParameter), the reference voltages (SetVrefOffset:
  the DDR4 DRAMs' own VrefDQ through MR6, else the controller's reference
  generator), and the clock, command and control phase codes
  (SetCommandTiming), with the small lane-register writers they share.

  The record's images are what the hardware holds once a result is applied:
  sweeps move the registers with Update 0 and leave the images, so a later
  call with offset 0 restores the trained value.
**/
#include "MemoryInit.h"

#define MC_IO_CHANNEL_STRIDE   0x100
#define MC_LANE_STRIDE         0x200
// This window takes the channel stride and reaches the lanes of one channel, while MC_IO_ALL takes
// no stride and reaches both channels. For the lane control register that gives 0x3180 for channel
// 1 alone and 0x3680 for everything.
#define MC_IO_BROADCAST        0x3000
#define MC_IO_ALL              0x3600

// Signed offsets share this word: four 6-bit fields at bits 0, 6, 12 and 18, and the 7-bit read
// reference at bits 24-30. A write replaces them together, so SetMarginParameter builds the word
// from the lane's stored image.
#define LANE_OFFSET_REGISTER   0x7C
#define LANE_CONTROL_REGISTER  0x80
#define LANE_REFERENCE_GEN     0x84     ///< lane 0 of channel 0 only
// Bounds the wait in SetVrefOffset: at most 50 polls with a 24-tick delay after each, about 1200
// ticks, before the final settling delay.
#define REFERENCE_GEN_POLLS    50

/// The test engine's rank selection: which list entry runs, and the list.
#define MC_TEST_RANK_SELECT_A  0x48D8
#define MC_TEST_RANK_SELECT_B  0x48F8
#define MC_TEST_RANK_LIST      0x4930

#define CMD_CLOCK_CODES        0x180C
#define CMD_GROUP_A            0x1408
#define CMD_GROUP_B            0x1A08
#define CMD_GROUP_C            0x1208
#define CMD_CONTROL_CODES      0x1C18
#define CMD_LPDDR3_CONTROL     0x1218

// Indexes of CHANNEL_TRAINING.CommandDelay.
#define CMD_IMAGE_C  0
#define CMD_IMAGE_B  1
#define CMD_IMAGE_A  2

// The modulo keeps the index inside the array, but an out-of-range channel then lands on another
// channel's record. Code that may be given such a number has to test the range itself before it
// stores.
STATIC
CHANNEL_TRAINING *
Training (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  return &Data->Outputs.Controller.Channel[Channel % MAX_CHANNEL].Training;
}

STATIC
BOOLEAN
Ddr4 (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
}

// ---------------------------------------------------------------------------
// Lane loads and rank registers.
// ---------------------------------------------------------------------------

VOID
EFIAPI
LoadLaneRankValues (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Broadcast,
  IN UINT8             Rank,
  IN UINT8             RankSource,
  IN UINT8             Byte,
  IN UINT8             ReadSide,
  IN UINT8             WriteSide
  )
{
  if ((RankSource == 1) || (RankSource == 2)) {
    // The rank the test engine is running: the entry that the selector
    // register names in the channel's rank list.
    UINT8   Ch     = Channel % MAX_CHANNEL;
    UINT32  Select = (RankSource == 1) ? MC_TEST_RANK_SELECT_A : MC_TEST_RANK_SELECT_B;
    // The top byte of the 64-bit address register is the rank byte, the same place
    // WriteTestAddress packs it. Its low three bits are an index into the rank list, not yet a
    // physical rank.
    UINT32  Entry  = (UINT32)(McRead64 (Data, Select + 8 * Ch) >> 56) & 7;
    // List entries are 4 bits apart and the low two bits of each name the rank: with a list of
    // 0x0123, entry 1 gives rank 2.
    Rank = (UINT8)((McRead32 (Data, MC_TEST_RANK_LIST + 4 * Ch) >> (4 * Entry)) & 3);
  }

  UINT32  Offset;
  // The target widens in steps: a channel out of range addresses both channels, a lane out of
  // range or Broadcast addresses one channel's lanes, and otherwise a single lane is addressed.
  // Callers rely on this when they pass lane 0xFF.
  if (Channel >= MAX_CHANNEL) {
    Offset = MC_IO_ALL + LANE_CONTROL_REGISTER;
  } else if ((Byte >= MAX_LANE) || (Broadcast != 0)) {
    Offset = MC_IO_BROADCAST + MC_IO_CHANNEL_STRIDE * Channel + LANE_CONTROL_REGISTER;
  } else {
    Offset = LaneRegisterAddress (Channel, Byte, LANE_CONTROL_REGISTER);
  }

  UINT32  Value = McRead32 (Data, Offset) & ~(0xFU << 20);
  // Bits 20 and 21 select the read and write side to load and bits 22-23 carry the rank. Loading
  // the read side of rank 2 therefore sets 0x900000; the rest of the register is kept from the
  // read above.
  Value |= ((ReadSide != 0) ? BIT20 : 0) | ((WriteSide != 0) ? BIT21 : 0) | ((UINT32)(Rank & 3) << 22);
  McWrite32 (Data, Offset, Value);
}

// Writing the rank's register comes first and the lane load second, so that the load picks up the
// new value. Swapping the two would load the old delay.
VOID
EFIAPI
UpdateReadRankDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT8             Field,
  IN UINT16            Value
  )
{
  WriteRankReadRegister (Data, Channel, Rank, Byte, Field, Value);
  LoadLaneRankValues (Data, Channel, 0, Rank, 0, Byte, 1, 0);
}

VOID
EFIAPI
UpdateWriteRankDelays (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT8             Field,
  IN UINT32            Value
  )
{
  WriteRankWriteRegister (Data, Channel, Rank, Byte, Field, Value);
  LoadLaneRankValues (Data, Channel, 0, Rank, 0, Byte, 0, 1);
}

// Moves receive enable, write data and write strobe by the same amount, so they keep their
// distance to each other when the clock moves. The shift starts from the recorded delays, so calls
// with Update clear do not add up, and a Shift of 0 puts the recorded timing back.
VOID
EFIAPI
ShiftRankDataTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            ByteMask,
  IN INT8              Shift,
  IN BOOLEAN           Update
  )
{
  if ((Channel >= MAX_CHANNEL) || (Rank >= MAX_RANK)) {
    return;
  }

  CHANNEL_TRAINING  *T = Training (Data, Channel);
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if ((ByteMask & (1U << Byte)) == 0) {
      continue;
    }

    // The delays are 9-bit values and stop at 0 and 0x1FF instead of wrapping: 510 shifted by 4
    // becomes 511. Each is limited on its own, so near an end the three no longer move by equal
    // amounts.
    UINT16  Receive = (UINT16)Clamp ((INT32)T->RecvEnableDelay[Rank][Byte] + Shift, 0, 0x1FF);
    UINT16  Write   = (UINT16)Clamp ((INT32)T->WriteDataDelay[Rank][Byte] + Shift, 0, 0x1FF);
    UINT16  Strobe  = (UINT16)Clamp ((INT32)T->WriteStrobeDelay[Rank][Byte] + Shift, 0, 0x1FF);
    UpdateReadRankDelays (Data, Channel, Rank, Byte, 0, Receive);
    // The register is written whole: data delay in bits 0-8, strobe in bits 9-17 and the recorded
    // rank value in bits 20-25. Data 0x40 with strobe 0x80 gives 0x10040 before the rank value is
    // added.
    UpdateWriteRankDelays (Data, Channel, Rank, Byte, 3,
                           Write | ((UINT32)Strobe << 9) | ((UINT32)(T->WriteRankValue[Rank][Byte] & 0x3F) << 20));
    if (Update) {
      T->RecvEnableDelay[Rank][Byte]  = Receive;
      T->WriteDataDelay[Rank][Byte]   = Write;
      T->WriteStrobeDelay[Rank][Byte] = Strobe;
    }
  }
}

// ---------------------------------------------------------------------------
// Reference voltages.
// ---------------------------------------------------------------------------

VOID
EFIAPI
SetRankVrefFromPerDramAverage (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             RankMask
  )
{
  // TrainingLaneCount does not return 0, so this is usable as the divisor of the average below.
  UINT32  Lanes = TrainingLaneCount (Data);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (((RankMask & (1U << Rank)) == 0) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      INT16  Sum = 0;
      for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
        // The average is taken over offsets, not raw codes. In DDR4's MR6 bit 6 of the code picks
        // one of two overlapping ranges, so codes from different ranges cannot be added
        // meaningfully.
        Sum = (INT16)(Sum + Ddr4VrefCodeToOffset ((UINT8)(GetModeRegisterSlot (Data, Channel, Rank, (UINT8)(MR_SLOT_VREF_FIRST + Byte)) & 0x7F)));
      }

      UINT8   Code = Ddr4VrefOffsetToCode ((INT32)Sum / (INT32)Lanes);
      UINT16  Mr6  = GetModeRegisterSlot (Data, Channel, Rank, 6);
      // Only the low seven bits of the rank's MR6 slot change, and no SendModeRegister follows:
      // the DRAMs keep the values they were given one by one.
      SetModeRegisterSlot (Data, Channel, Rank, 6, (UINT16)((Mr6 & ~0x7FU) | (Code & 0x7F)));
    }
  }
}

// Offset is the wanted position itself, not a move from the present one; SetVrefOffset adds the
// present value before it calls. The commands go to the whole rank, so its devices end up with one
// common value.
VOID
EFIAPI
SetDramVrefDq (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN INT32             Offset,
  IN BOOLEAN           Update
  )
{
  // The DRAM takes a new VrefDQ only in its training mode: enter with the
  // value, give it again, leave with it (bit 7 clear).
  UINT16  Mr6 = (UINT16)((GetModeRegisterSlot (Data, Channel, Rank, 6) & 0xFF80) | 0x80 | Ddr4VrefOffsetToCode (Offset));
  for (UINT32 i = 0; i < 3; i++) {
    if (i == 2) {
      Mr6 &= (UINT16)~BIT7;
    }

    SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 6, Mr6);
    McDelay (Data, 3);
  }

  // Bit 7 is already clear in Mr6 here, so the image does not hold the training mode. The
  // per-device slots take the same value, because a later per-device move starts from them.
  if (Update) {
    SetModeRegisterSlot (Data, Channel, Rank, 6, Mr6);
    for (UINT8 Byte = 0; Byte < MAX_LANE; Byte++) {
      SetModeRegisterSlot (Data, Channel, Rank, (UINT8)(MR_SLOT_VREF_FIRST + Byte), Mr6 & 0xFF);
    }
  }
}

/// One DDR4 rank's DRAMs each moved from their own VrefDQ by Offset.
STATIC
VOID
SetPerDramVrefDq (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN INT32             Offset,
  IN UINT16            ByteMask,
  IN UINT8             Update
  )
{
  // The rank parks its termination at its write value while the devices
  // are addressed one by one.
  UINT16  Mr5  = GetModeRegisterSlot (Data, Channel, Rank, 5);
  UINT16  Park = GetDimmTermination (Data, Channel, Rank, 9, FALSE, 0);
  // This must precede the per-device commands below, and the original MR5 goes back after the
  // loop. An early return added between the two would leave the rank with its parked termination
  // changed.
  SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 5, EncodeDdr4RttPark (Park, Mr5));

  UINT16  Base = GetModeRegisterSlot (Data, Channel, Rank, 6) & 0xFF80;
  for (UINT8 Byte = 0; Byte < TrainingLaneCount (Data); Byte++) {
    if ((ByteMask & (1U << Byte)) == 0) {
      continue;
    }

    UINT8   Stored = (UINT8)(GetModeRegisterSlot (Data, Channel, Rank, (UINT8)(MR_SLOT_VREF_FIRST + Byte)) & 0x7F);
    // Each device moves from its own stored code, so differences between devices survive a common
    // Offset. The sum is formed on the offset scale and then turned back into a code.
    UINT8   Code   = Ddr4VrefOffsetToCode (Ddr4VrefCodeToOffset (Stored) + Offset);
    UINT16  Mr6    = (UINT16)(Base | 0x80 | Code);
    for (UINT32 i = 0; i < 3; i++) {
      if (i == 2) {
        Mr6 &= (UINT16)~BIT7;
      }

      WriteDramModeRegister (Data, Channel, Rank, Mr6, 6, (UINT16)(1U << Byte));
      McDelay (Data, 3);
    }

    if (Update != 0) {
      SetModeRegisterSlot (Data, Channel, Rank, (UINT8)(MR_SLOT_VREF_FIRST + Byte), Mr6 & 0xFF);
    }
  }

  SendModeRegister (Data, Channel, (UINT8)(1U << Rank), 5, Mr5);
}

// Target means two things: on DDR4 a value below MAX_CHANNEL is the channel whose DRAMs move,
// otherwise it picks a field of the controller's generator. RankMask, ByteMask and PerDram matter
// on the DDR4 path alone. Offset is relative to the stored image in both cases, so trial moves
// with Update clear do not accumulate.
VOID
EFIAPI
SetVrefOffset (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Target,
  IN UINT8             Update,
  IN INT32             Offset,
  IN UINT8             RankMask,
  IN UINT16            ByteMask,
  IN UINT8             PerDram,
  IN UINT8             SkipWait
  )
{
  BOOLEAN  DramVref = (BOOLEAN)(Ddr4 (Data) && (Target < MAX_CHANNEL));

  if (DramVref) {
    UINT8  Channel = Target;
    UINT8  Ranks   = RankMask & Data->Outputs.Controller.Channel[Channel].RankMask;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((Ranks & (1U << Rank)) == 0) {
        continue;
      }

      if (PerDram == 0) {
        INT32  Present = Ddr4VrefCodeToOffset ((UINT8)(GetModeRegisterSlot (Data, Channel, Rank, 6) & 0x7F));
        SetDramVrefDq (Data, Channel, Rank, Present + Offset, (BOOLEAN)(Update != 0));
      } else {
        SetPerDramVrefDq (Data, Channel, Rank, Offset, ByteMask, Update);
      }
    }

    if (PerDram != 0) {
      // SetPerDramVrefDq updates the device slots but not the rank's MR6 slot, so the rank value
      // is rebuilt from them here. The device slots contain the new codes only when Update was
      // set.
      SetRankVrefFromPerDramAverage (Data, RankMask);
    }
  } else {
    // The controller's generator: target 0 in bits 14-20, 1 and 3 in
    // bits 7-13, 2 in bits 0-6, each a signed 7-bit offset.
    MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);
    UINT32  Shift  = (Target == 0) ? 14 : ((Target == 2) ? 0 : 7);
    UINT32  Enable = (Target == 0) ? BIT23 : ((Target == 2) ? BIT21 : BIT22);
    // The 7-bit field is sign-extended by hand: 0x7D is 125, has bit 6 set and becomes -3.
    INT32   Mirror = (INT32)((Status->Reg3684 >> Shift) & 0x7F);
    if ((Mirror & 0x40) != 0) {
      Mirror -= 0x80;
    }

    INT32  Value = Clamp (Mirror + Offset, -63, 63);
    if (Update != 0) {
      Status->Reg3684 = (Status->Reg3684 & ~(0x7FU << Shift)) | (((UINT32)Value & 0x7F) << Shift);
    }

    // The new value comes from the recorded image, while the other fields come from the live
    // register, so moving one target leaves the settings of the others as they are.
    UINT32  Register = McRead32 (Data, LANE_REFERENCE_GEN) & ~(0x7FU << Shift);
    McWrite32 (Data, LANE_REFERENCE_GEN, Register | (((UINT32)Value & 0x7F) << Shift) | Enable);
  }

  // With SkipWait set the caller takes over the settling time; the new reference may not be stable
  // on return.
  if (SkipWait != 0) {
    return;
  }

  if (DramVref) {
    McDelay (Data, 3);
    return;
  }

  // A generator that never reports done is not an error: after the last
  // poll the settling wait still runs.
  UINT32  Done = (Target == 0) ? BIT30 : ((Target == 2) ? BIT29 : BIT31);
  for (UINT32 Poll = 0; Poll < REFERENCE_GEN_POLLS; Poll++) {
    if ((McRead32 (Data, LANE_REFERENCE_GEN) & Done) != 0) {
      break;
    }

    McDelay (Data, 24);
  }

  // 120 ticks is exactly where McDelay changes from counted register reads to the HPET counter, so
  // this wait is timed by the counter.
  McDelay (Data, 120);
}

// ---------------------------------------------------------------------------
// Margin parameters.
// ---------------------------------------------------------------------------

/// The lowest present rank of a channel when Rank is absent on it.
STATIC
UINT8
PresentRankOrLowest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank
  )
{
  if (IsRankPresent (Data, Rank, Channel) != 0) {
    return Rank;
  }

  for (UINT8 r = 0; r < MAX_RANK; r++) {
    if (IsRankPresent (Data, r, Channel) != 0) {
      return r;
    }
  }

  return Rank;
}

// Splits a 32-bit word into eight 4-bit codes, one per data bit: with 0x76543210, bit 3 gets code
// 3.
STATIC
VOID
StorePerBitCodes (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Parameter,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT32            Codes
  )
{
  CHANNEL_TRAINING  *T = Training (Data, Channel);
  PER_BIT_CODE      *Entry;

  // Lane 0xFF stands for a whole channel in SetPerBitParameter and has no record of its own, so
  // nothing is stored for it.
  if ((Rank >= MAX_RANK) || (Byte >= MAX_LANE)) {
    return;
  }

  switch (Parameter) {
    case MarginWriteTimingPerBit: Entry = T->WriteDeskew[Rank][Byte]; break;
    case MarginReadTimingPerBit:  Entry = T->ReadDeskew[Rank][Byte]; break;
    default:                      Entry = T->ReadVrefBits[Rank][Byte]; break;
  }

  for (UINT32 Bit = 0; Bit < 8; Bit++) {
    Entry[Bit].Code = (UINT8)((Codes >> (4 * Bit)) & 0xF);
  }
}

// Codes holds the eight absolute 4-bit codes as one word, not an offset, which is why
// SetMarginParameter passes it on without clamping. The rank's register is written first and then
// loaded into the lanes, on the write side for write timing and on the read side for the other
// two.
STATIC
UINT32
SetPerBitParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN UINT32            Codes,
  IN UINT8             Broadcast,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             FileRank,
  IN UINT16            Byte,
  IN UINT8             Update,
  IN UINT8             RankSource
  )
{
  UINT8  Read  = (Parameter == MarginWriteTimingPerBit) ? 0 : 1;
  UINT8  Write = (UINT8)(1 - Read);

  if (Broadcast != 0) {
    if (Parameter == MarginWriteTimingPerBit) {
      McWrite32 (Data, MC_IO_ALL + 0x30 + 4 * FileRank, Codes);
    } else if (Parameter == MarginReadTimingPerBit) {
      McWrite32 (Data, MC_IO_ALL + 0x10 + 4 * FileRank, Codes);
    } else {
      WriteLaneReadVrefBits (Data, MAX_CHANNEL, (Rank == 0xFF) ? 0xFF : FileRank, Codes);
    }

    for (UINT8 Ch = 0; Ch < MAX_CHANNEL; Ch++) {
      LoadLaneRankValues (Data, Ch, 1, FileRank, RankSource, 0, Read, Write);
    }

    if (Update != 0) {
      // Every lane of both channels, present or not: the images describe
      // what the broadcast put into every lane.
      for (UINT8 Ch = 0; Ch < MAX_CHANNEL; Ch++) {
        for (UINT8 b = 0; b < TrainingLaneCount (Data); b++) {
          StorePerBitCodes (Data, Ch, Parameter, FileRank, b, Codes);
        }
      }
    }

    return MRC_SUCCESS;
  }

  if (Channel >= MAX_CHANNEL) {
    return MRC_SUCCESS;
  }

  if (Parameter == MarginReadVrefPerBit) {
    WriteLaneRegister50 (Data, Channel, FileRank, (UINT8)Byte, Codes);
  } else {
    UINT32  Offset = ((Parameter == MarginWriteTimingPerBit) ? 0x30 : 0x10) + 4 * FileRank;
    // Byte is 16 bits wide and the lane argument 8. Without the cap a value such as 0x100 would be
    // cut to lane 0 instead of meaning all lanes.
    McWrite32 (Data, LaneRegisterAddress (Channel, (UINT8)((Byte > 0xFF) ? 0xFF : Byte), Offset), Codes);
  }

  LoadLaneRankValues (Data, Channel, 0, FileRank, RankSource, (UINT8)((Byte > 0xFF) ? 0xFF : Byte), Read, Write);
  if (Update != 0) {
    StorePerBitCodes (Data, Channel, Parameter, FileRank, (UINT8)((Byte > 0xFF) ? 0xFF : Byte), Codes);
  }

  return MRC_SUCCESS;
}

// Moves the recorded receive-enable delay of every present rank on the chosen lanes. There is no
// Update argument and the records stay as they are, so a call with Offset 0 brings the recorded
// delays back.
STATIC
UINT32
SetReceiveEnableParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN INT32             Offset,
  IN UINT8             Broadcast,
  IN UINT8             Channel,
  IN UINT16            Byte
  )
{
  for (UINT8 Ch = 0; Ch < MAX_CHANNEL; Ch++) {
    if (((Broadcast == 0) && (Ch != Channel)) || !IsChannelPresent (&Data->Outputs, Ch)) {
      continue;
    }

    CHANNEL_TRAINING  *T = Training (Data, Ch);
    for (UINT8 b = 0; b < TrainingLaneCount (Data); b++) {
      if ((Broadcast == 0) && (b != Byte)) {
        continue;
      }

      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Ch) == 0) {
          continue;
        }

        // One margin step is four delay steps, the same scale GetMarginLimit uses: a recorded 100
        // with Offset -10 becomes 60.
        UINT16  Delay = (UINT16)Clamp ((INT32)T->RecvEnableDelay[Rank][b] + 4 * Offset, 0, 0x1FF);
        WriteRankReadRegister (Data, Ch, Rank, b, 0, Delay);
        // Rank source 1 loads the rank the test engine is running, not the rank whose register was
        // just written, so the lane stays on the rank under test.
        LoadLaneRankValues (Data, Ch, 0, 0, 1, b, 1, 0);
      }
    }
  }

  return MRC_SUCCESS;
}

// Clamps the offset, builds the lane's new offset word, writes it, and has LoadLaneRankValues load
// the read or write side. Receive enable, per-bit codes and plain write reference leave early
// through their own helpers. An unknown parameter returns before any register is touched.
UINT32
EFIAPI
SetMarginParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN INT32             Offset,
  IN INT32             Slope,
  IN UINT8             Broadcast,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT16            Byte,
  IN UINT32            Reserved,
  IN UINT8             Update,
  IN UINT8             SkipVrefWait,
  IN UINT8             RankSource
  )
{
  BOOLEAN  WriteVref = (BOOLEAN)((Parameter == MarginWriteVref) || (Parameter == MarginWriteVrefTwoPoint) ||
                                 (Parameter == MarginWriteVrefThreePoint));
  INT32    Width;

  switch (Parameter) {
    case MarginRecvEnableOffset:
    case MarginReadTiming:
    case MarginWriteTiming:
    case MarginWriteStrobeOffset:
    case MarginWriteDataAndStrobe:
      // The limits follow the field widths, since the clamp runs from -(Width + 1) to Width: 0x1F
      // allows -32..31 for a 6-bit field and 0x3F allows -64..63 for a 7-bit one. 0xFF marks
      // per-bit codes, which are not clamped.
      Width = 0x1F;
      break;
    case MarginWriteTimingPerBit:
    case MarginReadTimingPerBit:
    case MarginReadVrefPerBit:
      Width = 0xFF;
      break;
    case MarginReadVref:
    case MarginRecvEnable:
    case MarginReadVrefTwoPoint:
    case MarginReadVrefThreePoint:
    case MarginWriteVref:
    case MarginWriteVrefTwoPoint:
    case MarginWriteVrefThreePoint:
      Width = (WriteVref && Ddr4 (Data)) ? 0x24 : 0x3F;
      break;
    default:
      return MRC_PARAMETER_NOT_HANDLED;
  }

  // The timing offset that goes with a reference move (two- and
  // three-point parameters), from the offset as asked.
  INT32  Timing;
  if ((Parameter == MarginReadVrefThreePoint) || (Parameter == MarginWriteVrefThreePoint)) {
    // Slope picks one of three points. For Offset 24, slope 1 gives timing -8, slope 2 gives +8,
    // and slope 0 gives no timing move but stretches the reference to 30.
    Timing = ((((3 * Slope - 5) * Slope) / 2) * Offset) / 3;
    if (Slope == 0) {
      Offset = (5 * Offset) / 4;
    }
  } else {
    // The two-point form moves timing by a third of the offset, down for slope 0 and up for slope
    // 1: Offset 24 gives -8 or +8.
    Timing = ((2 * Slope - 1) * Offset) / 3;
  }

  Timing = Clamp (Timing, -32, 31);
  if (Width != 0xFF) {
    Offset = Clamp (Offset, -(Width + 1), Width);
  }

  UINT8   FileRank = (Rank < MAX_RANK) ? Rank : 0;
  UINT8   Ch       = Channel % MAX_CHANNEL;
  // Starting from the stored image keeps the other fields of the word at their trained offsets.
  // With a lane or channel out of range there is no single image, so those fields are written as
  // 0.
  UINT32  Stored   = ((Byte < MAX_LANE) && (Channel < MAX_CHANNEL)) ? Training (Data, Ch)->LaneOffsetImage[Byte] : 0;
  UINT32  Image    = Stored;
  UINT32  Bits6    = (UINT32)Offset & 0x3F;
  UINT8   ReadSide;

  switch (Parameter) {
    case MarginRecvEnableOffset:
    case MarginReadTiming:
    case MarginWriteTiming:
    case MarginWriteStrobeOffset: {
      // This depends on the four parameters being numbered 0 to 3 in the order of their fields;
      // renumbering them would move the wrong field.
      UINT32  Shift = 6U * Parameter;
      Image    = (Stored & ~(0x3FU << Shift)) | (Bits6 << Shift);
      ReadSide = (Parameter <= MarginReadTiming) ? 1 : 0;
      break;
    }
    case MarginReadVref:
      Image    = (Stored & ~(0x7FU << 24)) | (((UINT32)Offset & 0x7F) << 24);
      ReadSide = 1;
      break;
    case MarginWriteDataAndStrobe:
      Image    = (Stored & ~(0xFFFU << 12)) | (Bits6 << 12) | (Bits6 << 18);
      ReadSide = 0;
      break;
    case MarginReadVrefTwoPoint:
    case MarginReadVrefThreePoint:
      // The mask clears bits 24-30 for the reference and bits 6-11 for read timing, so both move
      // in one register write.
      Image    = (Stored & 0x80FFF03F) | (((UINT32)Offset & 0x7F) << 24) | (((UINT32)Timing & 0x3F) << 6);
      ReadSide = 1;
      break;
    case MarginWriteVref:
    case MarginWriteVrefTwoPoint:
    case MarginWriteVrefThreePoint:
      // Rank and Byte are handed on as masks here, not as indexes. On DDR4 a Byte of 0x5 moves
      // devices 0 and 2 separately, while 0 moves the whole rank with one common value.
      for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
        if (((Broadcast != 1) && (c != Channel)) || !IsChannelPresent (&Data->Outputs, c)) {
          continue;
        }

        if (Ddr4 (Data)) {
          SetVrefOffset (Data, c, Update, Offset, (Broadcast == 1) ? 0xF : Rank, Byte, (Byte != 0) ? 1 : 0, SkipVrefWait);
        } else {
          SetVrefOffset (Data, c, Update, Offset, Rank, Byte, 0, SkipVrefWait);
        }
      }

      if (Parameter == MarginWriteVref) {
        return MRC_SUCCESS;
      }

      Image    = (Stored & ~(0x3FU << 12)) | (((UINT32)Timing & 0x3F) << 12);
      ReadSide = 0;
      break;
    case MarginRecvEnable:
      return SetReceiveEnableParameter (Data, Offset, Broadcast, Channel, Byte);
    default:
      return SetPerBitParameter (Data, Parameter, (UINT32)Offset, Broadcast, Channel, Rank, FileRank, Byte, Update, RankSource);
  }

  UINT8  WriteSide = (UINT8)(1 - ReadSide);
  if (Broadcast != 0) {
    McWrite32 (Data, MC_IO_ALL + LANE_OFFSET_REGISTER, Image);
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      if (!IsChannelPresent (&Data->Outputs, c)) {
        continue;
      }

      // The channels may have different ranks fitted, so a rank missing on this channel is
      // replaced by its lowest present one.
      LoadLaneRankValues (Data, c, 1, PresentRankOrLowest (Data, c, FileRank), RankSource, 0, ReadSide, WriteSide);
      if (Update != 0) {
        for (UINT8 b = 0; b < TrainingLaneCount (Data); b++) {
          Training (Data, c)->LaneOffsetImage[b] = Image;
        }
      }
    }

    return MRC_SUCCESS;
  }

  if (Channel >= MAX_CHANNEL) {
    return MRC_SUCCESS;
  }

  UINT8  Lane = (UINT8)((Byte >= MAX_LANE) ? 0xFF : Byte);
  McWrite32 (Data, LaneRegisterAddress (Channel, Lane, LANE_OFFSET_REGISTER), Image);
  LoadLaneRankValues (Data, Channel, 0, Rank, RankSource, Lane, ReadSide, WriteSide);
  // A write to all lanes of a channel is not recorded, even with Update set; only a single lane or
  // a broadcast changes the images.
  if ((Update != 0) && (Byte < MAX_LANE)) {
    Training (Data, Channel)->LaneOffsetImage[Byte] = Image;
  }

  return MRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Clock, command and control phase codes.
// ---------------------------------------------------------------------------

STATIC
VOID
SetClockCodes (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Mask,
  IN UINT8             Submask,
  IN INT32             Value,
  IN UINT8             Update
  )
{
  CHANNEL_TRAINING  *T       = Training (Data, Channel);
  BOOLEAN           Lpddr3   = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
  UINT8             Selected = Mask;
  UINT32            Codes[MAX_RANK];

  // Clock 1 follows clock 0's moves on a board that does not route it.
  if (!Lpddr3 && ((Mask & BIT1) != 0) && ((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_NO_CLOCK_1) != 0)) {
    Selected |= BIT0;
  }

  if (Lpddr3) {
    Selected = Submask & 3;
  }

  for (UINT8 i = 0; i < MAX_RANK; i++) {
    Codes[i] = T->ClockDelay[i] & 0x7F;
    if ((Selected & (1U << i)) == 0) {
      continue;
    }

    // Clock codes wrap around their 7 bits instead of stopping at the ends: 120 moved by 10
    // becomes 2, and 5 moved by -10 becomes 123.
    Codes[i] = (UINT32)((INT32)Codes[i] + Value) & 0x7F;
    if (Update != 0) {
      T->ClockDelay[i] = (UINT16)Codes[i];
    }

    if (Lpddr3) {
      // Each clock pair times the bytes the board wires to it, on every rank.
      UINT16  Bytes = Data->Inputs.Channel[Channel].DqByteMap[i];
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if (IsRankPresent (Data, Rank, Channel) != 0) {
          ShiftRankDataTiming (Data, Channel, Rank, Bytes, (INT8)Value, (BOOLEAN)(Update != 0));
        }
      }
    } else if (((Mask & (1U << i)) != 0) && (IsRankPresent (Data, i, Channel) != 0)) {
      // Data timing follows the clocks named in Mask. A clock 0 that was added to Selected for the
      // unrouted clock 1 moves its code but not the data timing of rank 0.
      ShiftRankDataTiming (Data, Channel, i, 0x1FF, (INT8)Value, (BOOLEAN)(Update != 0));
    }
  }

  // The four codes share one register, so clocks that were not selected are written again from
  // their records.
  McWrite32 (Data, CMD_CLOCK_CODES + MC_IO_CHANNEL_STRIDE * Channel,
             Codes[0] | (Codes[1] << 7) | (Codes[2] << 14) | (Codes[3] << 21));
}

STATIC
VOID
SetControlCodes (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Mask,
  IN UINT32            Value,
  IN UINT8             Update
  )
{
  CHANNEL_TRAINING  *T      = Training (Data, Channel);
  BOOLEAN           Lpddr3  = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);
  UINT32            Register = 0;

  for (UINT8 i = 0; i < MAX_RANK; i++) {
    UINT32  Code = T->ControlDelay[i] & 0x7F;
    if ((Mask & (1U << i)) != 0) {
      Code = Value;
      if (Update != 0) {
        T->ControlDelay[i]       = (UINT16)Value;
        // Both records must be set before the second register is built below, which reads
        // Lpddr3ControlDelay when Update is set.
        T->Lpddr3ControlDelay[i] = (UINT8)Value;
      }
    }

    Register |= Code << (7 * i);
  }

  if (Lpddr3 && (Data->Outputs.ControllerOption != 0)) {
    Register = (Register & ~(0x7FU << 14)) | ((Register & 0x7F) << 14);
  }

  McWrite32 (Data, CMD_CONTROL_CODES + MC_IO_CHANNEL_STRIDE * Channel, Register);
  if (!Lpddr3) {
    return;
  }

  // The second LPDDR3 control register: each field follows the control
  // line the board's map names for it.
  UINT32  Lines  = (Data->Inputs.Config.Lpddr3ControlMap >> (4 * Channel)) & 0xF;
  UINT32  Fields[MAX_RANK];
  for (UINT8 i = 0; i < MAX_RANK; i++) {
    UINT32  Line = (Lines >> i) & 1;
    Fields[i] = (Update != 0) ? (T->Lpddr3ControlDelay[Line] & 0x7FU) : Value;
  }

  // The third field serves two entries and takes their mean: 60 and 64 give 62.
  UINT32  Second = Fields[0] | (Fields[1] << 7) | (((Fields[2] + Fields[3]) / 2) << 14);
  McWrite32 (Data, CMD_LPDDR3_CONTROL + MC_IO_CHANNEL_STRIDE * Channel, Second);
}

// Value is a relative move for the clock group and an absolute code, limited to 0..127, for the
// others. Mask selects clocks or control lines, and Submask matters on LPDDR3 alone, for clocks
// and command group B.
VOID
EFIAPI
SetCommandTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Group,
  IN UINT8             Mask,
  IN UINT8             Submask,
  IN INT32             Value,
  IN UINT8             Update
  )
{
  if (Channel >= MAX_CHANNEL) {
    return;
  }

  CHANNEL_TRAINING  *T     = Training (Data, Channel);
  UINT32            Base   = MC_IO_CHANNEL_STRIDE * Channel;
  UINT32            Code   = (UINT32)Clamp (Value, 0, 127);
  // Both 7-bit halves of a command register get the same code: 0x40 becomes 0x2040.
  UINT32            Pair   = (Code << 7) | Code;
  BOOLEAN           Lpddr3 = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_LPDDR3);

  switch (Group) {
    case CmdTimingClock:
      SetClockCodes (Data, Channel, Mask, Submask, Value, Update);
      break;
    case CmdTimingCommandA:
      McWrite32 (Data, CMD_GROUP_A + Base, Pair);
      if (Update != 0) {
        T->CommandDelay[CMD_IMAGE_A][0] = T->CommandDelay[CMD_IMAGE_A][1] = (UINT16)Code;
      }
      break;
    case CmdTimingCommandC:
      McWrite32 (Data, CMD_GROUP_C + Base, Pair);
      if (Update != 0) {
        T->CommandDelay[CMD_IMAGE_C][0] = T->CommandDelay[CMD_IMAGE_C][1] = (UINT16)Code;
      }
      break;
    case CmdTimingCommandB:
      if (!Lpddr3) {
        // On other DRAM types groups C and B move together, so both registers and both records
        // must change in the same call.
        McWrite32 (Data, CMD_GROUP_C + Base, Pair);
        McWrite32 (Data, CMD_GROUP_B + Base, Pair);
        if (Update != 0) {
          T->CommandDelay[CMD_IMAGE_C][0] = T->CommandDelay[CMD_IMAGE_C][1] = (UINT16)Code;
          T->CommandDelay[CMD_IMAGE_B][0] = T->CommandDelay[CMD_IMAGE_B][1] = (UINT16)Code;
        }
      } else {
        // On LPDDR3 the two halves can be set separately. A half that Submask leaves out is
        // written again from its record, because the register has no partial write here.
        UINT32  Low  = ((Submask & BIT0) != 0) ? Code : (T->CommandDelay[CMD_IMAGE_B][0] & 0x7FU);
        UINT32  High = ((Submask & BIT1) != 0) ? Code : (T->CommandDelay[CMD_IMAGE_B][1] & 0x7FU);
        McWrite32 (Data, CMD_GROUP_B + Base, (High << 7) | Low);
        if (Update != 0) {
          T->CommandDelay[CMD_IMAGE_B][0] = (UINT16)Low;
          T->CommandDelay[CMD_IMAGE_B][1] = (UINT16)High;
        }
      }
      break;
    case CmdTimingControl:
      SetControlCodes (Data, Channel, Mask, Code, Update);
      break;
    default:
      break;
  }
}
