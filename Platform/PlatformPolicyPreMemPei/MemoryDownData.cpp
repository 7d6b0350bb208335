/** @file
  Memory-down data: the SPD image chosen by the board's strap pads, the
  board's DQ and DQS maps, the memory ceiling that fixes the MMIO size, and
  the switchable-graphics root port by PCH series.
**/
#include "PolicyUpdater.h"

#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

// Adjusts the memory, miscellaneous and switchable-graphics policy blocks to the board.
// ApplyMemoryDownData builds a setup snapshot; when that reports memory down, strap pads pick a
// catalogue entry whose SPD image goes into slots 0 and 2 of the platform block's buffer. The
// remaining settings are applied with or without memory down. The MMIO size passes through two
// mappings: the saved memory ceiling becomes a code, and the code becomes a size. The buffers
// written here belong to the platform block and must already be allocated; a missing block or
// buffer is skipped.
inline EFI_GUID gMemoryCeilingVariableGuid = { 0x40312829, 0x7891, 0x4ABD, { 0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39 } };

//
// Strap pads: channels present and the five strap bits.
//
#define PAD_CHANNEL0_PRESENT   0x0203000EU
#define PAD_CHANNEL1_PRESENT   0x0203000DU
#define PAD_STRAP_BIT0         0x0205000DU
#define STRAP_BITS             5

#define SPD_PART_NUMBER        0x80
#define SPD_PART_NUMBER_SIZE   18
#define SPD_IMAGE_SHORT        0x80
// 0x80 + 18 = 0x92, so this length ends right after the part number; the long one has room for the
// two id bytes that follow.
#define SPD_IMAGE_MICRON       0x92
#define SPD_IMAGE_LONG         0x96
#define SPD_COMMON_SIZE        0x20

#define SG_OPTION30            0x30
#define SG_OPTION48            0x48
#define SG_OPTION60            0x60

namespace {

///
/// The board's memory-down catalogue, one entry per strap.  Every image is
/// an LPDDR3 image (memory type 0xF1) whose first bytes are common; an
/// entry gives its length, its density byte and its part number (bytes
/// 0x80-0x91, blank-padded) when the image is long enough to hold one.
///
typedef struct {
  UINT8        Length;
  UINT8        Density;
  // Read only when Length exceeds 0x80, so the short entries leave it empty. At most 18 characters
  // are used.
  CONST CHAR8  *PartNumber;
} MEMORY_DOWN_PART;

// Byte 4 does not survive as written here: each image gets its entry's density in that place.
CONST UINT8  mMemoryDownCommon[SPD_COMMON_SIZE] = {
  0x91, 0x20, 0xF1, 0x03, 0x05, 0x19, 0x05, 0x08, 0x00, 0x00, 0x00, 0x03, 0x0B, 0x23, 0x00, 0x00,
  0x00, 0x00, 0x0A, 0xFF, 0x54, 0x00, 0x00, 0x00, 0x78, 0x00, 0x90, 0xA8, 0x90, 0x10, 0x04, 0xE0,
};

// The strap value is the index, so the order is fixed by the board's wiring, and inserting an
// entry shifts the part chosen by all later straps. There are 27 entries; straps 27 to 31 select
// no image.
CONST MEMORY_DOWN_PART  mMemoryDownParts[] = {
  { SPD_IMAGE_SHORT,  0x04, "" },
  { SPD_IMAGE_SHORT,  0x05, "" },
  { SPD_IMAGE_LONG,   0x06, "K4EBE304EC-EGCG" },
  { SPD_IMAGE_LONG,   0x04, "H9CCNNN8GTMLAR-NTD" },
  { SPD_IMAGE_LONG,   0x05, "H9CCNNNBJTMLAR-NTD" },
  { SPD_IMAGE_LONG,   0x06, "H9CCNNNCLTMLAR-NTD" },
  { SPD_IMAGE_LONG,   0x04, "K4E8E304EE-EGCE" },
  { SPD_IMAGE_LONG,   0x05, "K4E6E304EE-EGCE" },
  { SPD_IMAGE_LONG,   0x06, "K4EBE304EB-EGCE" },
  { SPD_IMAGE_MICRON, 0x04, "MT52L256M32D1PF-10" },
  { SPD_IMAGE_MICRON, 0x05, "MT52L512M32D2PF-10" },
  { SPD_IMAGE_MICRON, 0x06, "MT52L1G32D4PG-107" },
  { SPD_IMAGE_LONG,   0x04, "H9CCNNN8GTMLAR-NUD" },
  { SPD_IMAGE_LONG,   0x05, "H9CCNNNBJTMLAR-NUD" },
  { SPD_IMAGE_LONG,   0x06, "H9CCNNNCLGALAR-NUD" },
  { SPD_IMAGE_LONG,   0x04, "K4E8E324EB-EGCF" },
  { SPD_IMAGE_LONG,   0x05, "K4E6E304EB-EGCF" },
  { SPD_IMAGE_LONG,   0x06, "K4EBE304EB-EGCF" },
  { SPD_IMAGE_MICRON, 0x04, "MT52L256M32D1PF-09" },
  { SPD_IMAGE_MICRON, 0x05, "MT52L512M32D2PF-09" },
  { SPD_IMAGE_LONG,   0x06, "MT52L1G32D4PG-093" },
  { SPD_IMAGE_LONG,   0x04, "H9CCNNN8GTALAR-NVD" },
  { SPD_IMAGE_LONG,   0x05, "H9CCNNNBJTALAR-NVD" },
  { SPD_IMAGE_LONG,   0x06, "H9CCNNNCLGALAR-NVD" },
  { SPD_IMAGE_LONG,   0x04, "K4E8E304EE-EGCF" },
  { SPD_IMAGE_LONG,   0x05, "K4E6E304EE-EGCF" },
  { SPD_IMAGE_LONG,   0x06, "K4EBE304EB-EGCG" },
};

/// Writes the catalogue image of Part into a 0x200-byte slot, zero-padded.
VOID
WriteMemoryDownImage (
  OUT UINT8                   *Slot,
  IN CONST MEMORY_DOWN_PART   &Part
  )
{
  // The whole slot is cleared first, so nothing of a longer or default image remains behind a
  // short one.
  ZeroMem (Slot, MEMORY_SPD_IMAGE_SIZE);
  CopyMem (Slot, mMemoryDownCommon, SPD_COMMON_SIZE);
  Slot[4] = Part.Density;
  if (Part.Length > SPD_PART_NUMBER) {
    SetMem (Slot + SPD_PART_NUMBER, SPD_PART_NUMBER_SIZE, ' ');
    // An 18-character name fills the field and its terminator is not stored; a 15-character one
    // leaves blanks at 0x8F to 0x91.
    for (UINTN Index = 0; (Index < SPD_PART_NUMBER_SIZE) && (Part.PartNumber[Index] != '\0'); Index++) {
      Slot[SPD_PART_NUMBER + Index] = (UINT8)Part.PartNumber[Index];
    }
  }

  if (Part.Length == SPD_IMAGE_LONG) {
    Slot[0x92] = 0x80;      // manufacturer's bank and id
    Slot[0x93] = 0xCE;
  }
}

// Reads one pad's input level. A failed read counts as 0, so an unreadable presence pad means an
// absent channel and an unreadable strap pad a clear bit.
UINT32
ReadPad (
  IN GPIO_PAD_ID  Pad
  )
{
  UINT32  Value = 0;

  if (EFI_ERROR (GpioReadPadInput (Pad, &Value))) {
    return 0;
  }

  return Value;
}

/// The MMIO size code for the top of low memory the last boot saved.
UINT8
CodeFromCeiling (
  IN UINT32  Ceiling,
  IN UINT8   Code
  )
{
  // The rows must stay in falling order because the first threshold not above the ceiling wins:
  // 0xA8000000 fails the first four rows and gets code 7 from the fifth.
  static CONST struct { UINT32 AtLeast; UINT8 Code; } Rows[] = {
    { 0xE0000000U, 0xB }, { 0xD0000000U, 0xA }, { 0xC0000000U, 9 }, { 0xB0000000U, 8 }, { 0xA0000000U, 7 },
    { 0x90000000U, 6 },   { 0x80000000U, 5 },   { 0x70000000U, 4 }, { 0x60000000U, 3 }, { 0x50000000U, 2 },
    { 0x40000000U, 1 },   { 0x30000000U, 0x15 },
  };

  for (CONST auto &Row : Rows) {
    if (Ceiling >= Row.AtLeast) {
      return Row.Code;
    }
  }

  // Below 0x30000000 but above 0x20000000 no row applies and the code from setup is kept.
  return (Ceiling <= 0x20000000U) ? 0x14 : Code;
}

// Turns a code into the space between the ceiling and 4 GB, in megabytes. Code 5 stands for a
// ceiling of 0x80000000 (2 GB) and gives 0x800, or 2048 MB. Codes without a size give 0.
UINT16
MmioSizeFromCeilingCode (
  IN UINT8  Code
  )
{
  static CONST UINT16  Sizes[] = { 0, 0xC00, 0xB00, 0xA00, 0x900, 0x800, 0x700, 0x600, 0x500, 0x400, 0x300, 0x200 };
  UINT16  Size;

  if (Code < ARRAY_SIZE (Sizes)) {
    Size = Sizes[Code];
  } else if (Code == 0x14) {
    Size = 0xE00;
  } else if (Code == 0x15) {
    Size = 0xD00;
  } else {
    Size = 0;
  }

  // Code 0xB is the one that yields 0x200; it is raised to 0x300, the same size as code 0xA.
  return ((Size == 0x200) && (Code != 0)) ? (UINT16)(Size + 0x100) : Size;
}

}  // namespace

VOID
EFIAPI
ApplyMemoryDownData (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  SA_SETUP_SNAPSHOT  *Snapshot = (SA_SETUP_SNAPSHOT *)AllocateZeroPool (sizeof (SA_SETUP_SNAPSHOT));
  if (Snapshot == nullptr) {
    return;
  }

  BuildSaSetupSnapshot (Snapshot);
  VOID                   *Memory     = FindBlock (Table, &gMemoryBlockGuid);
  MEMORY_PLATFORM_BLOCK  *Platform   = (MEMORY_PLATFORM_BLOCK *)FindBlock (Table, &gMemoryPlatformBlockGuid);
  VOID                   *Misc       = FindBlock (Table, &gSaMiscEarlyBlockGuid);
  VOID                   *Switchable = FindBlock (Table, &gSwitchableGraphicsEarlyBlockGuid);

  if (Snapshot->MemoryDown != 0) {
    UINT8  *Images = (Platform != nullptr) ? Platform->SpdImages : nullptr;
    if (Images != nullptr) {
      // Both slots are cleared before the pads are read, so an absent channel or a strap without
      // an entry ends with an all-zero image instead of the default one.
      ZeroMem (Images, MEMORY_SPD_IMAGE_SIZE);
      ZeroMem (Images + 2 * MEMORY_SPD_IMAGE_SIZE, MEMORY_SPD_IMAGE_SIZE);
    }

    // The snapshot holds the map's address as an integer; 0 means the board supplies none, and the
    // map already in the buffer stays.
    if ((Platform != nullptr) && (Platform->DqByteMap != nullptr) && (Snapshot->DqByteMap != 0)) {
      CopyMem (Platform->DqByteMap, (CONST VOID *)(UINTN)Snapshot->DqByteMap, MEMORY_DQ_BYTE_MAP_SIZE);
    }

    if ((Platform != nullptr) && (Platform->DqsMap != nullptr) && (Snapshot->DqsMap != 0)) {
      CopyMem (Platform->DqsMap, (CONST VOID *)(UINTN)Snapshot->DqsMap, MEMORY_DQS_MAP_SIZE);
    }

    UINT32  Channel0 = ReadPad (PAD_CHANNEL0_PRESENT);
    UINT32  Channel1 = ReadPad (PAD_CHANNEL1_PRESENT);
    UINT32  Strap    = 0;
    // The strap pads are consecutive, from 0x0205000D for bit 0 to 0x02050011 for bit 4. Bits 0, 1
    // and 3 set give 11, which selects the twelfth entry.
    for (UINT32 Bit = 0; Bit < STRAP_BITS; Bit++) {
      Strap |= (ReadPad (PAD_STRAP_BIT0 + Bit) & 1) << Bit;
    }

    if ((Strap < ARRAY_SIZE (mMemoryDownParts)) && (Images != nullptr)) {
      if (Channel0 == 1) {
        WriteMemoryDownImage (Images, mMemoryDownParts[Strap]);
      }

      if (Channel1 == 1) {
        // Channel 1 uses the third slot, at byte 0x400 of the buffer, not the second.
        WriteMemoryDownImage (Images + 2 * MEMORY_SPD_IMAGE_SIZE, mMemoryDownParts[Strap]);
      }
    }

    if (Misc != nullptr) {
      SetBlock32 (Misc, SA_MISC_SPD_SLOT_MODES, 0);
    }
  }

  // This must follow the memory-down branch, which clears the slot modes: valid modes from the
  // snapshot have the last word.
  if ((Snapshot->SlotModesValid != 0) && (Misc != nullptr)) {
    CopyMem (BlockBytes (Misc) + SA_MISC_SPD_SLOT_MODES, Snapshot->SlotModes, sizeof (Snapshot->SlotModes));
  }

  if (Memory != nullptr) {
    SetBlock8 (Memory, MEMORY_OPTION8D, Snapshot->Option1BB);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 8, Snapshot->Option1D8);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 9, Snapshot->Option1D7);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 10, Snapshot->Option1BC);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 11, Snapshot->Option1BE);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 5, 0);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 7, Snapshot->Option1F2);
  }

  if (Platform != nullptr) {
    // Replaces the default mode of 3 whether or not the board has memory down.
    Platform->MemoryDownMode = 0;
  }

  //
  // The top of low memory the last boot found fixes the MMIO size.
  //
  if (Snapshot->MmioSizeCode != 0) {
    EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;
    UINT32                           Ceiling    = 0;
    UINTN                            Size       = sizeof (Ceiling);
    // If the variable service or the variable itself cannot be had, the code from setup stands. A
    // setup code of 0 never gets here and yields a size of 0.
    if (!EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables)) &&
        !EFI_ERROR (Variables->GetVariable (Variables, u"MemCeil.", &gMemoryCeilingVariableGuid, nullptr, &Size, &Ceiling)))
    {
      Snapshot->MmioSizeCode = CodeFromCeiling (Ceiling, Snapshot->MmioSizeCode);
    }
  }

  if (Misc != nullptr) {
    SetBlock16 (Misc, SA_MISC_MMIO_SIZE, MmioSizeFromCeilingCode (Snapshot->MmioSizeCode));
  }

  if (Memory != nullptr) {
    SetBlock8 (Memory, MEMORY_CUSTOM_TIMINGS, Snapshot->CustomTimings);
  }

  if (Switchable != nullptr) {
    // For a series that is neither LP nor H, the root port already in the block is left alone,
    // while the three options below are still cleared.
    UINT32  Series = QueryPchSeries ();
    if (Series == PCH_SERIES_LP) {
      SetBlock8 (Switchable, SG_ROOT_PORT_DEVICE, 0x1C);
      SetBlock8 (Switchable, SG_ROOT_PORT_FUNCTION, 0);
    } else if (Series == PCH_SERIES_H) {
      SetBlock8 (Switchable, SG_ROOT_PORT_DEVICE, 1);
      SetBlock8 (Switchable, SG_ROOT_PORT_FUNCTION, 0);
    }

    SetBlock8 (Switchable, SG_OPTION30, 0);
    SetBlock8 (Switchable, SG_OPTION48, 0);
    SetBlock8 (Switchable, SG_OPTION60, 0);
  }
}
