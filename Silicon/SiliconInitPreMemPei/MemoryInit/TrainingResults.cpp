/** @file
  TRAINING_RESULTS_HOB: the snapshot of the training results that later
  boot phases and tools read.  The record leaves this module, so its layout
  is fixed byte for byte (packed, little-endian).
**/
#include "MemoryInit.h"

#include <Guid/MemoryInitHobs.h>

#define TRAINING_RESULTS_SIZE        0x235D
#define TRAINING_RESULTS_REGISTER    0x5430
// The fixed offsets need this to be 72: 0x013 + 72 * 8 = 0x253. A change of MAX_LANE would move
// the later fields, which the asserts catch.
#define RESULTS_BITS                 (MAX_LANE * 8)
#define SCRATCH_COUNT_OFFSET         0x18
#define SCRATCH_LIST_OFFSET          0x1C
#define SCRATCH_DATA_SIZE            (MEMORY_INIT_SCRATCH_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE))

#pragma pack(push, 1)

typedef struct {
  UINT8  Low;
  UINT8  High;
} RESULTS_PAIR;

// The four pairs must stay adjacent and in this order, since ClosestPair picks one by its index
// from 0 to 3.
typedef struct {
  RESULTS_PAIR  ReadTiming;
  RESULTS_PAIR  WriteTiming;
  RESULTS_PAIR  ReadVref;
  RESULTS_PAIR  WriteVref;
} RESULTS_BIT;

// The arrays have room for MAX_LANE lanes whatever the real lane count, so the offsets are the
// same on each system.
typedef struct {
  UINT8         Marks[3];                     // +0x000: 1, 1, 1
  RESULTS_PAIR  ReadTiming;                   // +0x003: the pair of all bits that differs least
  RESULTS_PAIR  WriteTiming;                  // +0x005
  RESULTS_PAIR  CommandTiming;                // +0x007
  RESULTS_PAIR  RecvEnable;                   // +0x009
  RESULTS_PAIR  WriteDataStrobe;              // +0x00B
  RESULTS_PAIR  ReadVref;                     // +0x00D
  RESULTS_PAIR  WriteVref;                    // +0x00F
  RESULTS_PAIR  CommandVref;                  // +0x011
  RESULTS_BIT   Bit[RESULTS_BITS];            // +0x013
  UINT16        RecvEnableDelay[2 * MAX_LANE];  // +0x253: lane i / 2
  UINT16        RankLaneValue[2 * MAX_LANE];    // +0x277
  UINT8         ReadStrobe[2 * MAX_LANE];       // +0x29B: even the first, odd the second
  UINT8         WriteDelayHigh[2 * MAX_LANE];   // +0x2AD: bits 6-8 of the write delay
  UINT8         ClockCode;                    // +0x2BF
  UINT8         ControlCode;                  // +0x2C0
  UINT8         Reserved[3];                  // +0x2C1
  UINT8         IoLatency;                    // +0x2C4
  UINT8         IoLatencyOffset;              // +0x2C5
  UINT16        ModeRegisters[MAX_LANE][7];   // +0x2C6
} RESULTS_RANK;

// Rank is filled from the front, so a DIMM with a single rank has its results in Rank[0] and
// leaves Rank[1] unwritten.
typedef struct {
  UINT8         Present;                      // +0x000: 1
  RESULTS_RANK  Rank[2];                      // +0x001
  UINT8         Fill[0x40];                   // +0x689: 0xFF
  UINT8         Spd[SPD_IMAGE_SIZE];          // +0x6C9
} RESULTS_DIMM;

typedef struct {
  UINT8         Present;                      // +0x000: 1
  UINT8         DimmSlots;                    // +0x001: 2
  RESULTS_DIMM  Dimm[MAX_DIMM];               // +0x002
} RESULTS_CHANNEL;

typedef struct {
  UINT8            Present;                   // +0x00: 1
  UINT16           DeviceId;                  // +0x01
  UINT8            Revision;                  // +0x03
  UINT16           DataRate;                  // +0x04: MT/s / 10
  UINT16           Voltage;                   // +0x06: mV
  UINT8            Mark08;                    // +0x08: 0x10
  UINT16           VoltageFactorA;            // +0x09: 800000 / voltage
  UINT16           VoltageFactorB;            // +0x0B: 780000 / voltage
  UINT16           VoltageFactorC;            // +0x0D: 800000 / voltage
  UINT8            Mark0F;                    // +0x0F: 0x10
  UINT8            Mark10;                    // +0x10: 0x10
  RESULTS_CHANNEL  Channel[MAX_CHANNEL];      // +0x11
} RESULTS_CONTROLLER;

typedef struct {
  EFI_GUID            Guid;                   // +0x00
  UINT32              Size;                   // +0x10
  UINT16              Crc;                    // +0x14
  UINT8               Version[4];             // +0x16: reverse byte order
  UINT8               Constants[6];           // +0x1A: 1, 2, 2, 2, 0x12, 0x48
  INT32               RepeatCount;            // +0x20
  RESULTS_CONTROLLER  Controller;             // +0x24
} TRAINING_RESULTS_RECORD;

#pragma pack(pop)

// The asserts follow the nesting: 1 + 2 * 0x344 = 0x689 for the ranks of a DIMM, 2 + 2 * 0x8C9 =
// 0x1194 for a channel, 0x11 + 2 * 0x1194 = 0x2339 for the controller, and the 0x24 header makes
// 0x235D. A changed field or array size stops the build here instead of shifting what readers of
// the record see.
STATIC_ASSERT (sizeof (RESULTS_BIT) == 8, "RESULTS_BIT size");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, CommandVref) == 0x011, "RESULTS_RANK.CommandVref");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, Bit) == 0x013, "RESULTS_RANK.Bit");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, RecvEnableDelay) == 0x253, "RESULTS_RANK.RecvEnableDelay");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, RankLaneValue) == 0x277, "RESULTS_RANK.RankLaneValue");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, ReadStrobe) == 0x29B, "RESULTS_RANK.ReadStrobe");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, WriteDelayHigh) == 0x2AD, "RESULTS_RANK.WriteDelayHigh");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, ClockCode) == 0x2BF, "RESULTS_RANK.ClockCode");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, IoLatency) == 0x2C4, "RESULTS_RANK.IoLatency");
STATIC_ASSERT (OFFSET_OF (RESULTS_RANK, ModeRegisters) == 0x2C6, "RESULTS_RANK.ModeRegisters");
STATIC_ASSERT (sizeof (RESULTS_RANK) == 0x344, "RESULTS_RANK size");
STATIC_ASSERT (OFFSET_OF (RESULTS_DIMM, Fill) == 0x689, "RESULTS_DIMM.Fill");
STATIC_ASSERT (OFFSET_OF (RESULTS_DIMM, Spd) == 0x6C9, "RESULTS_DIMM.Spd");
STATIC_ASSERT (sizeof (RESULTS_DIMM) == 0x8C9, "RESULTS_DIMM size");
STATIC_ASSERT (sizeof (RESULTS_CHANNEL) == 0x1194, "RESULTS_CHANNEL size");
STATIC_ASSERT (OFFSET_OF (RESULTS_CONTROLLER, VoltageFactorA) == 0x09, "RESULTS_CONTROLLER.VoltageFactorA");
STATIC_ASSERT (OFFSET_OF (RESULTS_CONTROLLER, Mark10) == 0x10, "RESULTS_CONTROLLER.Mark10");
STATIC_ASSERT (OFFSET_OF (RESULTS_CONTROLLER, Channel) == 0x11, "RESULTS_CONTROLLER.Channel");
STATIC_ASSERT (sizeof (RESULTS_CONTROLLER) == 0x2339, "RESULTS_CONTROLLER size");
STATIC_ASSERT (OFFSET_OF (TRAINING_RESULTS_RECORD, Crc) == 0x14, "TRAINING_RESULTS_RECORD.Crc");
STATIC_ASSERT (OFFSET_OF (TRAINING_RESULTS_RECORD, Version) == 0x16, "TRAINING_RESULTS_RECORD.Version");
STATIC_ASSERT (OFFSET_OF (TRAINING_RESULTS_RECORD, RepeatCount) == 0x20, "TRAINING_RESULTS_RECORD.RepeatCount");
STATIC_ASSERT (OFFSET_OF (TRAINING_RESULTS_RECORD, Controller) == 0x24, "TRAINING_RESULTS_RECORD.Controller");
STATIC_ASSERT (sizeof (TRAINING_RESULTS_RECORD) == TRAINING_RESULTS_SIZE, "TRAINING_RESULTS_RECORD size");
STATIC_ASSERT (TRAINING_RESULTS_SIZE + sizeof (EFI_HOB_GUID_TYPE) == TRAINING_RESULTS_HOB_LENGTH, "TRAINING_RESULTS_HOB length");

/// Of all data bits, the pair whose two values differ least (the first on a tie).
STATIC
RESULTS_PAIR
ClosestPair (
  IN CONST RESULTS_RANK  *Rank,
  IN UINT32              Bits,
  IN UINT32              Which
  )
{
  RESULTS_PAIR  Best     = { 0, 0 };
  // A pair must differ by less than 255 to be taken, so with no bits, or only pairs 255 apart, the
  // result stays { 0, 0 }.
  UINT32        Smallest = 0xFF;

  for (UINT32 i = 0; i < Bits; i++) {
    // Steps from the first pair of the bit to pair Which, relying on the packed RESULTS_BIT: 0 is
    // ReadTiming, 3 is WriteVref.
    CONST RESULTS_PAIR  *Pair = &(&Rank->Bit[i].ReadTiming)[Which];
    UINT32              Diff  = (Pair->Low > Pair->High) ? Pair->Low - Pair->High : Pair->High - Pair->Low;
    if (Diff < Smallest) {
      Smallest = Diff;
      Best     = *Pair;
    }
  }

  return Best;
}

// Copies one rank's training data into the record and derives the closest pairs from it. It clears
// nothing, so entries it does not write keep whatever the record held before.
STATIC
VOID
FillRank (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             RankIndex,
  OUT RESULTS_RANK      *Rank
  )
{
  CONST CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT32                  Lanes  = Data->Outputs.LaneCount;
  UINT8                   r      = RankIndex;

  // A lane count of zero or beyond the arrays falls back to 8, which covers bits 0 to 63 and
  // leaves the last eight entries of Bit unwritten.
  Lanes = ((Lanes == 0) || (Lanes > MAX_LANE)) ? 8 : Lanes;
  Rank->Marks[0] = Rank->Marks[1] = Rank->Marks[2] = 1;
  for (UINT32 i = 0; i < Lanes * 8; i++) {
    UINT32  Byte = i / 8, Bit = i % 8;
    // The reference arrays keep the high side in their low place.
    Rank->Bit[i].ReadTiming.Low   = T->ReadDeskew[r][Byte][Bit].LowMargin;
    Rank->Bit[i].ReadTiming.High  = T->ReadDeskew[r][Byte][Bit].HighMargin;
    Rank->Bit[i].WriteTiming.Low  = T->WriteDeskew[r][Byte][Bit].LowMargin;
    Rank->Bit[i].WriteTiming.High = T->WriteDeskew[r][Byte][Bit].HighMargin;
    Rank->Bit[i].ReadVref.Low     = T->ReadVrefBits[r][Byte][Bit].HighMargin;
    Rank->Bit[i].ReadVref.High    = T->ReadVrefBits[r][Byte][Bit].LowMargin;
    Rank->Bit[i].WriteVref.Low    = T->WriteVrefBits[r][Byte][Bit].HighMargin;
    Rank->Bit[i].WriteVref.High   = T->WriteVrefBits[r][Byte][Bit].LowMargin;
  }

  // These read the Bit array back, so they must come after the loop above. The bit count keeps
  // unwritten entries out of the search; one holding two equal values would otherwise win with a
  // difference of 0.
  Rank->ReadTiming           = ClosestPair (Rank, Lanes * 8, 0);
  Rank->WriteTiming          = ClosestPair (Rank, Lanes * 8, 1);
  Rank->ReadVref             = ClosestPair (Rank, Lanes * 8, 2);
  Rank->WriteVref            = ClosestPair (Rank, Lanes * 8, 3);
  Rank->CommandTiming.Low    = T->CommandMargins[r][0];
  Rank->CommandTiming.High   = T->CommandMargins[r][1];
  // Here index 3 is the low side and index 2 the high side, the reverse of the timing pair at 0
  // and 1.
  Rank->CommandVref.Low      = T->CommandMargins[r][3];
  Rank->CommandVref.High     = T->CommandMargins[r][2];
  Rank->RecvEnable.Low       = T->RecvEnableMargins[r][0];
  Rank->RecvEnable.High      = T->RecvEnableMargins[r][1];
  Rank->WriteDataStrobe.Low  = T->WriteDataStrobeMargins[r][0];
  Rank->WriteDataStrobe.High = T->WriteDataStrobeMargins[r][1];

  // Runs over all MAX_LANE lanes, not only those in use. Each lane has two neighbouring entries,
  // which are equal except in ReadStrobe, where i % 2 picks one of its two delays: i = 5 is lane
  // 2, second delay.
  for (UINT32 i = 0; i < 2 * MAX_LANE; i++) {
    UINT32  Lane = i / 2;
    Rank->RecvEnableDelay[i] = T->RecvEnableDelay[r][Lane];
    Rank->RankLaneValue[i]   = T->RankLaneValue[r][Lane];
    Rank->ReadStrobe[i]      = T->ReadStrobeDelay[r][Lane][i % 2];
    // A write delay of 0x145 (325) gives 325 / 64 = 5; the low six bits are dropped.
    Rank->WriteDelayHigh[i]  = (UINT8)((T->WriteDataDelay[r][Lane] >> 6) & 7);
  }

  Rank->ClockCode       = (UINT8)T->ClockDelay[r];
  Rank->ControlCode     = (UINT8)T->ControlDelay[r];
  Rank->IoLatency       = T->IoLatency[r];
  Rank->IoLatencyOffset = (UINT8)T->IoLatencyOffset[r];
  for (UINT32 Lane = 0; Lane < MAX_LANE; Lane++) {
    for (UINT8 Mr = 0; Mr < 7; Mr++) {
      // The slot is looked up by channel, rank and register only, so each lane gets the same seven
      // values.
      Rank->ModeRegisters[Lane][Mr] = GetModeRegisterSlot (Data, Channel, r, Mr);
    }
  }
}

// Fills the record in place and returns FALSE once it is complete with GUID, size and CRC. Without
// a scratch HOB it returns TRUE before those three are written. Absent channels, DIMMs and ranks
// are skipped without being cleared.
BOOLEAN
EFIAPI
FillTrainingResults (
  IN MEMORY_INIT_DATA  *Data,
  IN VOID              *Record
  )
{
  TRAINING_RESULTS_RECORD  *R       = (TRAINING_RESULTS_RECORD *)Record;
  MEMORY_INIT_OUTPUTS      *Outputs = &Data->Outputs;
  CONST UINT8              Constants[6] = { 1, 2, 2, 2, 0x12, 0x48 };

  for (UINT32 i = 0; i < 4; i++) {
    R->Version[i] = Outputs->Version[3 - i];
  }

  for (UINT32 i = 0; i < 6; i++) {
    R->Constants[i] = Constants[i];
  }

  // Narrowing to INT8 first keeps the sign: a byte of 0xFF becomes -1, not 255.
  R->RepeatCount = (INT32)(INT8)Outputs->TestLoopExponent;

  if (Outputs->Controller.Status == CONTROLLER_STATUS_POPULATED) {
    RESULTS_CONTROLLER  *C       = &R->Controller;
    UINT8               Profile  = Data->Inputs.Config.MemoryProfile;
    UINT32              Voltage  = Outputs->Vdd[(Profile < MAX_PROFILE) ? Profile : 0];
    C->Present        = 1;
    C->DeviceId       = Outputs->Controller.DeviceId;
    C->Revision       = Outputs->Controller.Revision;
    C->DataRate       = (UINT16)(Outputs->DataRate / 10);
    C->Voltage        = (UINT16)Voltage;
    C->Mark08         = 0x10;
    // Whole-number division with zero guarded: 1200 mV gives 666 here and 650 from 780000.
    C->VoltageFactorA = (UINT16)((Voltage == 0) ? 0 : 800000 / Voltage);
    C->VoltageFactorB = (UINT16)((Voltage == 0) ? 0 : 780000 / Voltage);
    C->VoltageFactorC = (UINT16)((Voltage == 0) ? 0 : 800000 / Voltage);
    C->Mark0F         = 0x10;
    C->Mark10         = 0x10;

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      CHANNEL_OUTPUT  *Ch = &Outputs->Controller.Channel[Channel];
      if (Ch->Status != CHANNEL_STATUS_POPULATED) {
        continue;
      }

      C->Channel[Channel].Present   = 1;
      C->Channel[Channel].DimmSlots = 2;
      for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        if (Ch->Dimm[Dimm].Status != DIMM_STATUS_PRESENT) {
          continue;
        }

        RESULTS_DIMM  *D = &C->Channel[Channel].Dimm[Dimm];
        D->Present = 1;
        UINT8  Filled = 0;
        for (UINT8 Half = 0; Half < 2; Half++) {
          // DIMM 0 owns ranks 0 and 1, DIMM 1 ranks 2 and 3. Filled moves on only for ranks in the
          // mask, while FillRank still gets the real rank number to find the training data.
          UINT8  Rank = (UINT8)(2 * Dimm + Half);
          if ((Ch->RankMask & (1U << Rank)) != 0) {
            FillRank (Data, Channel, Rank, &D->Rank[Filled++]);
          }
        }

        for (UINT32 i = 0; i < sizeof (D->Fill); i++) {
          D->Fill[i] = 0xFF;
        }

        CONST UINT8  *Spd = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
        for (UINT32 i = 0; i < SPD_IMAGE_SIZE; i++) {
          D->Spd[i] = Spd[i];
        }
      }
    }
  }

  UINT8  *Scratch = (UINT8 *)(UINTN)Outputs->ScratchHob;
  if (Scratch == NULL) {
    return TRUE;
  }

  // The scratch HOB lists the GUIDs of the records published; a full
  // list is not written past its end.
  UINT8   *ScratchData = Scratch + sizeof (EFI_HOB_GUID_TYPE);
  // The count before this record is also its slot in the list. It is read and written byte by
  // byte, low byte first.
  UINT16  Index        = (UINT16)(ScratchData[SCRATCH_COUNT_OFFSET] | (ScratchData[SCRATCH_COUNT_OFFSET + 1] << 8));
  UINT16  Count        = (UINT16)(Index + 1);
  ScratchData[SCRATCH_COUNT_OFFSET]     = (UINT8)Count;
  ScratchData[SCRATCH_COUNT_OFFSET + 1] = (UINT8)(Count >> 8);
  R->Guid = gTrainingResultsHobGuid;
  // The end of the slot is checked, not its start: slot 0 needs 28 + 16 = 44 bytes of data, slot 1
  // needs 60.
  if (SCRATCH_LIST_OFFSET + 16U * ((UINT32)Index + 1) <= SCRATCH_DATA_SIZE) {
    CONST UINT8  *Guid = (CONST UINT8 *)&gTrainingResultsHobGuid;
    for (UINT32 i = 0; i < sizeof (EFI_GUID); i++) {
      ScratchData[SCRATCH_LIST_OFFSET + 16U * Index + i] = Guid[i];
    }
  }

  R->Size = TRAINING_RESULTS_SIZE;
  // Zeroed before the sum, so the result does not depend on old contents; a reader must count the
  // field as zero too. The sum covers the whole record, so any other field changed after this
  // point would make it mismatch.
  R->Crc  = 0;
  UINT16  Crc = 0;
  ComputeCrc16 ((CONST UINT8 *)R, TRAINING_RESULTS_SIZE, &Crc);
  R->Crc = Crc;
  return FALSE;
}

// Does nothing, and still reports success, when the HOB is switched off or there is no record to
// fill.
UINT32
EFIAPI
PublishTrainingResults (
  IN MEMORY_INIT_DATA  *Data
  )
{
  VOID  *Record = (VOID *)(UINTN)Data->Outputs.HobData[0];

  if ((Data->Inputs.TrainingHobEnable == 0) || (Record == NULL)) {
    return MRC_SUCCESS;
  }

  FillTrainingResults (Data, Record);
  // The address is posted only after the record is filled. The register takes 32 bits, so the
  // record must lie below 4 GB.
  McWrite32 (Data, TRAINING_RESULTS_REGISTER, (UINT32)(UINTN)Record);
  return MRC_SUCCESS;
}
