/** @file
  System-agent and memory policy from the SA setup snapshot: saved training
  and PEG data, the memory-overwrite request, board memory data, graphics,
  PEG and switchable-graphics choices, custom memory timings and system-agent
  overclocking under the platform watchdog, the memory reference clock, the
  MMIO size and the PEI memory size from the memory-type information.
  Also the "SaSetup" choices (policy flag 2 only).
**/
#include "PolicyUpdater.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

inline EFI_GUID gMemoryConfigVariableGuid     = { 0xC94F8C4D, 0x9B9A, 0x45FE, { 0x8A, 0x55, 0x23, 0x8B, 0x67, 0x30, 0x26, 0x43 } };
inline EFI_GUID gSaPegDataVariableGuid        = { 0xB414CAF8, 0x8225, 0x4D6F, { 0xB9, 0x18, 0xCD, 0xE5, 0xCB, 0x84, 0xCF, 0x0B } };
inline EFI_GUID gMemoryOverwriteControlGuid   = { 0xE20939BE, 0x32D4, 0x41BE, { 0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29 } };
// Used twice: as the vendor GUID of the "MemoryTypeInformation" variable and as the name of the
// HOB that UpdateSaPolicy builds from the same entries.
inline EFI_GUID gMemoryTypeInformationGuid    = { 0x4C19049F, 0x4137, 0x4DD3, { 0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA } };

/// Sizes the readers of the saved data take.
#define MEMORY_CONFIG_SAVED_SIZE      0x186D
// ReadSavedData compares the size for equality, so a variable even one byte longer or shorter
// counts as no saved data.
#define SA_PEG_DATA_SAVED_SIZE        32

// In bytes: 0x80 holds 16 entries of 8 bytes. A longer variable does not fit the buffer, so the
// read fails and the default table is used.
#define MEMORY_TYPE_INFO_MAX_SIZE     0x80
#define PEI_MEMORY_BASE_SIZE          0x20000000ULL
#define CUSTOM_TIMINGS_WATCHDOG_SECS  60
// The clock limits are in Hz while the default below is in kHz, because the default stands in for
// the raw mailbox reading before conversion.
#define REF_CLOCK_MIN_HZ              100000000U
#define REF_CLOCK_MAX_HZ              538000000U
#define REF_CLOCK_DEFAULT_KHZ         100000U
#define MAILBOX_TYPE_PCODE            CPU_MAILBOX_OVERCLOCKING
#define MAILBOX_READ_REF_CLOCK        5

//
// "SaSetup" offsets.
//
#define SA_SETUP_GRAPHICS_OPTION      0x74C
#define SA_SETUP_MISC_OPTION_70A      0x70A
#define SA_SETUP_MISC_OPTION_863      0x863

typedef struct {
  UINT32  Type;
  UINT32  Pages;
} MEMORY_TYPE_PAGES;

namespace {

// Fallback page counts by memory type. They add up to 0x507 pages, so with the base size the PEI
// memory comes to 0x20507000 bytes. The last entry adds nothing to the sum.
CONST MEMORY_TYPE_PAGES  mDefaultMemoryTypes[] = {
  { 9, 0x65 }, { 0xA, 0x30 }, { 0, 0x402 }, { 6, 0x4B }, { 5, 0x25 }, { 0xF, 0 },
};

///
/// Board switchable-graphics pad data: (block offset, board offset, width).
///
typedef struct {
  UINT8   Offset;
  UINT16  Board;
  // 4 moves a 32-bit value; any other width is handled as a single byte.
  UINT8   Width;
} BOARD_MOVE;

// The board side is a packed run from 0x268 to 0x29F without gaps, so its 4-byte values can start
// at odd offsets such as 0x26B and need unaligned reads. The block side has its own order and
// alignment.
CONST BOARD_MOVE  mSwitchableGraphicsMoves[] = {
  { 0x64, 0x268, 1 }, { 0x65, 0x269, 1 }, { 0x30, 0x26A, 1 }, { 0x2C, 0x26B, 4 }, { 0x1C, 0x26F, 1 },
  { 0x20, 0x270, 4 }, { 0x1D, 0x274, 1 }, { 0x24, 0x275, 1 }, { 0x28, 0x276, 4 }, { 0x25, 0x27A, 1 },
  { 0x66, 0x29D, 1 }, { 0x48, 0x27B, 1 }, { 0x44, 0x27C, 4 }, { 0x34, 0x280, 1 }, { 0x38, 0x281, 4 },
  { 0x35, 0x285, 1 }, { 0x3C, 0x286, 1 }, { 0x40, 0x287, 4 }, { 0x3D, 0x28B, 1 }, { 0x67, 0x29E, 1 },
  { 0x60, 0x28C, 1 }, { 0x5C, 0x28D, 4 }, { 0x4C, 0x291, 1 }, { 0x50, 0x292, 4 }, { 0x4D, 0x296, 1 },
  { 0x54, 0x297, 1 }, { 0x58, 0x298, 4 }, { 0x55, 0x29C, 1 }, { 0x68, 0x29F, 1 },
};

///
/// MEMORY_BLOCK bytes taken from the snapshot: (block offset, snapshot offset).
///
typedef struct {
  UINT8   Offset;
  UINT16  Snapshot;
} SNAPSHOT_BYTE_MOVE;

// From snapshot 0x23D on, the bytes of each pair land in swapped order: 0x23D goes to 0x71 and
// 0x23E to 0x70. The order of the rows themselves does not matter, as no two share a destination.
CONST SNAPSHOT_BYTE_MOVE  mMemoryByteMoves[] = {
  { 0xC5, 0x1A8 },
  { 0xE4, 0x1C6 }, { 0xE5, 0x1C7 }, { 0xE6, 0x1C8 }, { 0xE7, 0x1C9 },
  { 0xEC, 0x1CA }, { 0xED, 0x1CB }, { 0xEE, 0x1CC }, { 0xEF, 0x1CD }, { 0xF0, 0x1CE }, { 0xF1, 0x1CF },
  { 0xF2, 0x1D0 }, { 0xF3, 0x1D1 },
  { 0xE8, 0x1D2 }, { 0xE9, 0x1D3 }, { 0xEA, 0x1D4 }, { 0xEB, 0x1D5 },
  { 0x71, 0x23D }, { 0x70, 0x23E }, { 0x75, 0x23F }, { 0x74, 0x240 }, { 0x79, 0x241 }, { 0x78, 0x242 },
  { 0x7D, 0x243 }, { 0x7C, 0x244 }, { 0x81, 0x245 }, { 0x80, 0x246 }, { 0x73, 0x247 }, { 0x72, 0x248 },
  { 0x77, 0x249 }, { 0x76, 0x24A }, { 0x7B, 0x24B }, { 0x7A, 0x24C }, { 0x7F, 0x24D }, { 0x7E, 0x24E },
  { 0x83, 0x24F }, { 0x82, 0x250 },
};

// The 16 bytes fill 0x60 to 0x6F and end just below 0x70, the lowest offset that mMemoryByteMoves
// writes.
#define MEMORY_RANK_MARGINS     0x60      ///< 16 bytes from snapshot +0x22D

/// Graphics and PEG bits from snapshot bytes (offsets in the snapshot).
CONST POLICY_BIT_MOVE  mGraphicsMoves[] = {
  { 0x152, GRAPHICS_OPTIONS, 5, 8 }, { 0x180, GRAPHICS_OPTIONS, 3, 2 }, { 0x177, GRAPHICS_OPTIONS, 0, 3 },
  { 0x0AB, GRAPHICS_OPTIONS, 14, 7 },
};

// Each row gives source offset, destination dword, first bit and width. The fields here and in
// mSaSetupPegMoves share three dwords but do not overlap: in PEG_OPTIONS1C this table fills bits
// 9-21 and the other bits 0-8. Keep them disjoint when adding a row, or the later update
// overwrites the earlier one.
CONST POLICY_BIT_MOVE  mPegMoves[] = {
  { 0x164, PEG_OPTIONS1C, 9, 1 },  { 0x0B6, PEG_OPTIONS1C, 10, 2 }, { 0x0B7, PEG_OPTIONS1C, 12, 2 },
  { 0x0B8, PEG_OPTIONS1C, 14, 2 }, { 0x0B9, PEG_OPTIONS1C, 16, 2 }, { 0x0BA, PEG_OPTIONS1C, 18, 2 },
  { 0x0BB, PEG_OPTIONS1C, 20, 2 }, { 0x0BC, PEG_OPTIONS20, 0, 3 },  { 0x0BD, PEG_OPTIONS20, 3, 3 },
  { 0x0BE, PEG_OPTIONS20, 6, 3 },  { 0x0BF, PEG_OPTIONS20, 9, 1 },  { 0x0C0, PEG_OPTIONS20, 10, 1 },
  { 0x0C1, PEG_OPTIONS20, 11, 1 }, { 0x0F4, PEG_OPTIONS20, 27, 1 }, { 0x138, PEG_OPTIONS24, 2, 1 },
  { 0x137, PEG_OPTIONS24, 14, 1 },
};

/// "SaSetup" bits (offsets in "SaSetup").
CONST POLICY_BIT_MOVE  mSaSetupPegMoves[] = {
  { 0x7F3, PEG_OPTIONS1C, 0, 1 },  { 0x7F4, PEG_OPTIONS1C, 1, 1 },  { 0x7F5, PEG_OPTIONS1C, 2, 2 },
  { 0x7F8, PEG_OPTIONS1C, 4, 2 },  { 0x7F9, PEG_OPTIONS1C, 6, 3 },
  { 0x771, PEG_OPTIONS20, 12, 2 }, { 0x772, PEG_OPTIONS20, 14, 2 }, { 0x773, PEG_OPTIONS20, 16, 2 },
  { 0x76E, PEG_OPTIONS20, 18, 3 }, { 0x76F, PEG_OPTIONS20, 21, 3 }, { 0x770, PEG_OPTIONS20, 24, 3 },
  { 0x7BC, PEG_OPTIONS20, 28, 1 }, { 0x7C7, PEG_OPTIONS20, 29, 3 },
  { 0x7C2, PEG_OPTIONS24, 0, 2 },  { 0x76A, PEG_OPTIONS24, 3, 1 },  { 0x76B, PEG_OPTIONS24, 4, 4 },
  { 0x7C1, PEG_OPTIONS24, 8, 4 },  { 0x76C, PEG_OPTIONS24, 12, 1 }, { 0x76D, PEG_OPTIONS24, 13, 1 },
};

// These are 16-bit values, some at odd "SaSetup" offsets such as 0x7BF, so they are read unaligned
// and kept apart from the bit tables.
CONST struct { UINT8 Offset; UINT16 SaSetup; } mSaSetupPegWords[] = {
  { PEG_OPTION6E, 0x7BA }, { PEG_OPTION74, 0x7BF }, { PEG_OPTION76, 0x7C3 }, { PEG_OPTION78, 0x7C5 },
};

///
/// A variable read whole into new pool, handed on only at the size its
/// readers take; NULL (no saved data) otherwise.
///
VOID *
ReadSavedData (
  IN EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables,
  IN CONST CHAR16                     *Name,
  IN CONST EFI_GUID                   *Guid,
  IN UINTN                            ExpectedSize
  )
{
  UINTN  Size = 0;

  // A zero size with no buffer only asks for the length. An existing variable with data answers
  // EFI_BUFFER_TOO_SMALL and sets Size; any other status, such as not found, means there is
  // nothing to read.
  if (Variables->GetVariable (Variables, Name, Guid, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }

  // Checked before allocating, so data of another size costs no pool.
  if (Size != ExpectedSize) {
    return nullptr;
  }

  // The buffer has to outlive this call, because the caller stores its address in a policy block
  // for a later reader.
  VOID  *Buffer = AllocatePool (Size);
  // GetVariable writes Size again, so the length is compared a second time after the real read.
  if ((Buffer == nullptr) || EFI_ERROR (Variables->GetVariable (Variables, Name, Guid, nullptr, &Size, Buffer)) ||
      (Size != ExpectedSize))
  {
    return nullptr;
  }

  return Buffer;
}

// Fetches the one-byte request with a one-byte buffer. A missing variable, a longer one or a
// failed read all give 0, which UpdateSaPolicy treats as no request.
UINT8
ReadMemoryOverwriteRequest (
  IN EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables
  )
{
  UINT8  Request = 0;
  UINTN  Size    = sizeof (Request);

  if (EFI_ERROR (Variables->GetVariable (Variables, u"MemoryOverwriteRequestControl", &gMemoryOverwriteControlGuid,
                                         nullptr, &Size, &Request)))
  {
    return 0;
  }

  return Request;
}

VOID
CopyIntoBuffer (
  OUT UINT8        *Buffer,
  IN CONST UINT8   *Source,
  IN UINTN         Length
  )
{
  if (Buffer != nullptr) {
    CopyMem (Buffer, Source, Length);
  }
}

// Spreads the board block over the policy blocks. Option23, Option28 and Option24 are copied
// whenever their target exists; the memory-down data and Option261 also need their bit in Flags.
// Each target block may be NULL and is then skipped.
VOID
ApplyBoardDataToMemory (
  IN BOARD_MEMORY_BLOCK       *Board,
  IN CONST SA_SETUP_SNAPSHOT  *Snapshot,
  IN VOID                     *Memory,
  IN MEMORY_PLATFORM_BLOCK    *Platform,
  IN VOID                     *Misc,
  IN VOID                     *Peg,
  IN VOID                     *Switchable
  )
{
  UINT32  Flags = ReadUnaligned32 (&Board->Flags);

  if (Memory != nullptr) {
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 29, Board->Option23);
    SetBlock8 (Memory, MEMORY_OPTIONB5, Board->Option28);
  }

  if (Misc != nullptr) {
    CopyMem (BlockBytes (Misc) + SA_MISC_SPD_SLOT_MODES, Board->Option24, sizeof (Board->Option24));
  }

  //
  // The memory-down buffers are NULL when their allocation failed: the
  // board data then goes nowhere.
  //
  if (Platform != nullptr) {
    if ((Flags & BOARD_MEMORY_FLAG_DATA29_VALID) != 0) {
      CopyIntoBuffer (Platform->Compensation, Board->Data29, sizeof (Board->Data29));
    }

    // Data2F sits directly behind Data29 in the same buffer, each with its own flag, so either can
    // be written alone. The NULL test is made here on the base pointer, since CopyIntoBuffer would
    // see base plus offset, which is no longer NULL.
    if (((Flags & BOARD_MEMORY_FLAG_DATA2F_VALID) != 0) && (Platform->Compensation != nullptr)) {
      CopyMem (Platform->Compensation + sizeof (Board->Data29), Board->Data2F, sizeof (Board->Data2F));
    }

    if ((Flags & BOARD_MEMORY_FLAG_DQ_VALID) != 0) {
      CopyIntoBuffer (Platform->DqByteMap, Board->DqByteMap, sizeof (Board->DqByteMap));
    }

    if ((Flags & BOARD_MEMORY_FLAG_DQS_VALID) != 0) {
      CopyIntoBuffer (Platform->DqsMap, Board->DqsMap, sizeof (Board->DqsMap));
    }

    // The one board image goes into slots 0 and 2 of the SPD buffer; slot 1, between them, is left
    // as it was. The buffer must therefore hold at least three images.
    if (((Flags & BOARD_MEMORY_FLAG_SPD_VALID) != 0) && (Platform->SpdImages != nullptr)) {
      CopyMem (Platform->SpdImages, Board->SpdImage, MEMORY_SPD_IMAGE_SIZE);
      CopyMem (Platform->SpdImages + 2 * MEMORY_SPD_IMAGE_SIZE, Board->SpdImage, MEMORY_SPD_IMAGE_SIZE);
    }
  }

  if (((Flags & BOARD_MEMORY_FLAG_PCD_1F) != 0) && (Memory != nullptr)) {
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 7, Board->Option261);
  }

  if (Peg != nullptr) {
    // Written in both cases: the board value when its flag is set, otherwise the snapshot's.
    SetBlock8 (Peg, PEG_OPTION8C, ((Flags & BOARD_MEMORY_FLAG_PCD_24) != 0) ? Board->Option262 : Snapshot->Option139);
  }

  // An Option178 of 2 keeps the block's own pad data. With 0 the data is copied here and
  // UpdateSaPolicy then inverts three of the bytes, so this copy has to come first.
  if ((Snapshot->Option178 != 2) && (Switchable != nullptr)) {
    CONST UINT8  *Source = (CONST UINT8 *)Board;
    for (CONST BOARD_MOVE &Move : mSwitchableGraphicsMoves) {
      if (Move.Width == 4) {
        SetBlock32 (Switchable, Move.Offset, ReadUnaligned32 ((CONST UINT32 *)(Source + Move.Board)));
      } else {
        SetBlock8 (Switchable, Move.Offset, Source[Move.Board]);
      }
    }
  }
}

/// Custom memory timings, kept only while the watchdog guards the boot.
VOID
ApplyCustomTimings (
  IN CONST SA_SETUP_SNAPSHOT  *Snapshot,
  IN VOID                     *Memory,
  IN PLATFORM_WATCHDOG_PPI    *Watchdog,
  IN BOOLEAN                  Expired
  )
{
  // Width is the size in the snapshot only; in the memory block each of these timings is a 16-bit
  // field.
  static CONST struct { UINT8 Offset; UINT16 Snapshot; UINT8 Width; } Timings[] = {
    { 0x1E, 0x25E, 1 }, { 0x30, 0x25F, 1 }, { 0x2E, 0x260, 2 }, { 0x22, 0x262, 2 }, { 0x20, 0x264, 1 },
    { 0x32, 0x265, 2 }, { 0x26, 0x267, 2 }, { 0x28, 0x269, 1 }, { 0x2C, 0x26A, 1 }, { 0x24, 0x26B, 1 },
    { 0x2A, 0x26C, 1 },
  };
  CONST UINT8  *Source = (CONST UINT8 *)Snapshot;

  // Any setting other than 1, or an expired watchdog, falls through to the code below that zeroes
  // the timings.
  if ((Snapshot->CustomTimings == 1) && !Expired) {
    // Armed before the first timing is written, so the countdown is already running when memory
    // initialisation uses them.
    if (Watchdog != nullptr) {
      (VOID)Watchdog->Arm (CUSTOM_TIMINGS_WATCHDOG_SECS);
    }

    SetBlock16 (Memory, 0x34, Snapshot->Option1B9);
    // Option1B0 counts from 1, with 0 for none: 3 stores 2 at 0x4E and takes Option1B1 for 0x4F,
    // while 0 only clears 0x4F and leaves 0x4E alone.
    if (Snapshot->Option1B0 == 0) {
      SetBlock8 (Memory, 0x4F, 0);
    } else {
      SetBlock8 (Memory, 0x4E, (UINT8)(Snapshot->Option1B0 - 1));
      SetBlock8 (Memory, 0x4F, Snapshot->Option1B1);
    }

    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 4, Snapshot->Option1B2);
    for (CONST auto &T : Timings) {
      UINT16  Value = (T.Width == 2) ? ReadUnaligned16 ((CONST UINT16 *)(Source + T.Snapshot)) : Source[T.Snapshot];
      // One-byte timings are zero-extended, so the upper half of the field cannot keep an old
      // value.
      SetBlock16 (Memory, T.Offset, Value);
    }

    // Kept out of the table because this field is written as a single byte, and a 16-bit write
    // would also change 0x37.
    SetBlock8 (Memory, 0x36, Snapshot->Timing26D);
    return;
  }

  // Clears what the custom branch sets, except 0x4E, so values already in the block do not
  // survive. A timing added to the table is cleared by the loop; one added outside it needs its
  // own line here.
  SetBlock16 (Memory, 0x34, 0);
  SetBlock8 (Memory, 0x4F, 0);
  for (CONST auto &T : Timings) {
    SetBlock16 (Memory, T.Offset, 0);
  }

  SetBlock8 (Memory, 0x36, 0);
  SetBlockBit32 (Memory, MEMORY_OPTIONS40, 4, 0);
}

// Turns a magnitude and a sign flag into a 16-bit two's complement value: 50 with Negative set
// becomes 0xFFCE, and 0 stays 0.
UINT16
Negated (
  IN UINT16   Value,
  IN BOOLEAN  Negative
  )
{
  return Negative ? (UINT16)(0U - Value) : Value;
}

VOID
ApplySaOverclocking (
  IN CONST SA_SETUP_SNAPSHOT  *Snapshot,
  IN VOID                     *Oc,
  IN BOOLEAN                  Expired
  )
{
  SetBlockBit32 (Oc, SA_OC_OPTIONS, 0, Snapshot->SaOverclocking);
  // Only bit 0 of the setting counts. When it is clear or the watchdog has expired, option bits
  // 0-3, byte 0x20 and the seven words from 0x22 to 0x2E are zeroed, which also undoes the bit
  // written just above. Byte 0x31 is not touched.
  if (((Snapshot->SaOverclocking & 1) == 0) || Expired) {
    SetBlockBits32 (Oc, SA_OC_OPTIONS, 0, 4, 0);
    SetBlock8 (Oc, 0x20, 0);
    for (UINTN Offset = 0x22; Offset <= 0x2E; Offset += 2) {
      SetBlock16 (Oc, Offset, 0);
    }

    return;
  }

  SetBlock16 (Oc, 0x2E, Negated (Snapshot->Option83, Snapshot->Option85 == 1));
  SetBlock8 (Oc, 0x20, Snapshot->Option86);
  SetBlockBit32 (Oc, SA_OC_OPTIONS, 1, Snapshot->Option87);
  // Bit 0 of Option87 picks which of two words carries a value: set gives Option8B at 0x24 and 0
  // at 0x26, clear gives 0 at 0x24 and Option8D at 0x26. The unused word is zeroed so that both
  // are never in effect together.
  SetBlock16 (Oc, 0x24, ((Snapshot->Option87 & 1) != 0) ? Snapshot->Option8B : 0);
  SetBlock16 (Oc, 0x26, ((Snapshot->Option87 & 1) != 0) ? 0 : Snapshot->Option8D);
  SetBlock16 (Oc, 0x22, Negated (Snapshot->Option88, Snapshot->Option8A == 1));
  SetBlock8 (Oc, 0x31, Snapshot->Option8F);
  SetBlockBit32 (Oc, SA_OC_OPTIONS, 2, Snapshot->Option90);
  // Same choice as for Option87, here between 0x2A and 0x2C by bit 0 of Option90.
  SetBlock16 (Oc, 0x2A, ((Snapshot->Option90 & 1) != 0) ? Snapshot->Option94 : 0);
  SetBlock16 (Oc, 0x2C, ((Snapshot->Option90 & 1) != 0) ? 0 : Snapshot->Option96);
  SetBlock16 (Oc, 0x28, Negated (Snapshot->Option91, Snapshot->Option93 == 1));
  SetBlockBit32 (Oc, SA_OC_OPTIONS, 3, Snapshot->Option2A6);
}

/// The memory reference clock in Hz from the processor's report in kHz.
UINT32
ReadReferenceClockHz (
  VOID
  )
{
  UINT32  Khz           = 0;
  UINT32  MailboxStatus = 0;

  // A failed mailbox read is replaced by 100000 kHz, which converts to 100 MHz.
  if (EFI_ERROR (CpuMailboxRead (MAILBOX_TYPE_PCODE, MAILBOX_READ_REF_CLOCK, &Khz, &MailboxStatus))) {
    Khz = REF_CLOCK_DEFAULT_KHZ;
  }

  // Rounds to the nearest whole MHz: 133333 kHz gives 133000000 Hz and 99600 kHz gives 100000000
  // Hz. The arithmetic is 64-bit because a large reading would overflow 32 bits once scaled to Hz.
  UINT64  Hz = (UINT64)((Khz + 500ULL) / 1000) * 1000000ULL;
  if (Hz < REF_CLOCK_MIN_HZ) {
    return REF_CLOCK_MIN_HZ;
  }

  // The cast comes after the upper limit is applied, so it cannot truncate.
  return (Hz > REF_CLOCK_MAX_HZ) ? REF_CLOCK_MAX_HZ : (UINT32)Hz;
}

// Codes 1 to 11 step down by 0x100 from 0xC00 to 0x200, so code 3 gives 0xA00; codes from 12 up
// give 0x400. Code 0 gives 0, the size that makes OnPreMemPolicyForMmio write its fall-back value
// outside recovery.
UINT16
MmioSizeFromCode (
  IN UINT8  Code
  )
{
  static CONST UINT16  Sizes[] = { 0, 0xC00, 0xB00, 0xA00, 0x900, 0x800, 0x700, 0x600, 0x500, 0x400, 0x300, 0x200 };

  return (Code < ARRAY_SIZE (Sizes)) ? Sizes[Code] : 0x400;
}

}  // namespace

// Fills the pre-memory blocks from one setup snapshot, the board block and saved variables. A
// block missing from the table only skips its own settings. Several steps overwrite or read back
// what earlier ones wrote, so their order matters: board data before the pad inversion, and the
// graphics bit moves before the Option177 switch.
VOID
EFIAPI
UpdateSaPolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  SA_SETUP_SNAPSHOT  Snapshot;

  // Cleared first so that a field BuildSaSetupSnapshot does not fill reads as 0 rather than stack
  // contents.
  ZeroMem (&Snapshot, sizeof (Snapshot));
  BuildSaSetupSnapshot (&Snapshot);

  VOID                   *Misc       = FindBlock (Table, &gSaMiscEarlyBlockGuid);
  VOID                   *Peg        = FindBlock (Table, &gPciePegEarlyBlockGuid);
  VOID                   *Graphics   = FindBlock (Table, &gGraphicsEarlyBlockGuid);
  VOID                   *Switchable = FindBlock (Table, &gSwitchableGraphicsEarlyBlockGuid);
  VOID                   *Memory     = FindBlock (Table, &gMemoryBlockGuid);
  MEMORY_PLATFORM_BLOCK  *Platform   = (MEMORY_PLATFORM_BLOCK *)FindBlock (Table, &gMemoryPlatformBlockGuid);
  VOID                   *Oc         = FindBlock (Table, &gSaOverclockingEarlyBlockGuid);

  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;
  (VOID)PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables);

  //
  // Saved training and PEG data: without them the next training is cold.
  //
  UINT8  Overwrite = 0;
  if (Variables != nullptr) {
    VOID  *Training = ReadSavedData (Variables, u"MemoryConfig", &gMemoryConfigVariableGuid, MEMORY_CONFIG_SAVED_SIZE);
    if ((Training != nullptr) && (Misc != nullptr)) {
      // The block holds the buffer address in 32 bits, so the pool it comes from must lie below 4
      // GB.
      SetBlock32 (Misc, SA_MISC_TRAINING_DATA, (UINT32)(UINTN)Training);
    }

    VOID  *PegData = ReadSavedData (Variables, u"SaPegData", &gSaPegDataVariableGuid, SA_PEG_DATA_SAVED_SIZE);
    if ((PegData != nullptr) && (Peg != nullptr)) {
      SetBlock32 (Peg, PEG_SAVED_DATA, (UINT32)(UINTN)PegData);
    }

    Overwrite = ReadMemoryOverwriteRequest (Variables);
  }

  if (((Snapshot.Option15C == 1) || (Snapshot.Option68 != 0)) && (Misc != nullptr)) {
    SetBlock32 (Misc, SA_MISC_OPTION40, 0x400000);
  }

  VOID  *Board = nullptr;
  (VOID)FindBoardMemoryBlock (&Board);
  if (Board != nullptr) {
    ApplyBoardDataToMemory ((BOARD_MEMORY_BLOCK *)Board, &Snapshot, Memory, Platform, Misc, Peg, Switchable);
  }

  if (Memory != nullptr) {
    SetBlock8 (Memory, MEMORY_OPTION8E, 0xAA);
  }

  if (Graphics != nullptr) {
    ApplyBitMoves (Graphics, (CONST UINT8 *)&Snapshot, mGraphicsMoves, ARRAY_SIZE (mGraphicsMoves));
    SetBlock16 (Graphics, GRAPHICS_OPTION24, Snapshot.OptionAA);
  }

  if (Peg != nullptr) {
    SetBlock8 (Peg, PEG_OPTION7D, Snapshot.Option175);
    ApplyBitMoves (Peg, (CONST UINT8 *)&Snapshot, mPegMoves, ARRAY_SIZE (mPegMoves));
    CopyMem (BlockBytes (Peg) + PEG_LANE_OPTIONS, Snapshot.PegLaneOptions, sizeof (Snapshot.PegLaneOptions));
  }

  if (Misc != nullptr) {
    // Bits 0 and 3 are exclusive: a value of 2 sets bit 3 and clears bit 0; anything else clears
    // bit 3 and lets Option182 decide bit 0.
    if (Snapshot.Option67 == 2) {
      SetBlockBit32 (Misc, SA_MISC_OPTIONS4C, 0, 0);
      SetBlockBit32 (Misc, SA_MISC_OPTIONS4C, 3, 1);
    } else {
      SetBlockBit32 (Misc, SA_MISC_OPTIONS4C, 3, 0);
      SetBlockBit32 (Misc, SA_MISC_OPTIONS4C, 0, Snapshot.Option182);
    }
  }

  // Flips the logic of three pad bytes, turning 0 into 1 and any other value into 0. Run after the
  // board copy, it acts on the board's values; without a board block it flips what the policy
  // block already held.
  if ((Snapshot.Option178 == 0) && (Switchable != nullptr)) {
    static CONST UINT8  Inverted[] = { 0x25, 0x3D, 0x55 };
    for (UINT8 Offset : Inverted) {
      SetBlock8 (Switchable, Offset, GetBlock8 (Switchable, Offset) == 0 ? 1 : 0);
    }
  }

  if (Misc != nullptr) {
    // Values above 4 leave both fields as they were.
    switch (Snapshot.Option177) {
      case 4:
        SetBlock8 (Misc, SA_MISC_OPTION45, 2);
        SetBlock16 (Misc, SA_MISC_OPTION46, 0x2112);
        // Clears the low three bits that mGraphicsMoves has just filled from snapshot byte 0x177,
        // so this must stay after ApplyBitMoves.
        if (Graphics != nullptr) {
          SetBlockBits32 (Graphics, GRAPHICS_OPTIONS, 0, 3, 0);
        }

        break;
      case 1: case 2: case 3:
        SetBlock8 (Misc, SA_MISC_OPTION45, 3);
        SetBlock16 (Misc, SA_MISC_OPTION46, 0x2212);
        break;
      case 0:
        SetBlock8 (Misc, SA_MISC_OPTION45, 0);
        SetBlock16 (Misc, SA_MISC_OPTION46, 0x2212);
        break;
      default:
        break;
    }

    SetBlock16 (Misc, SA_MISC_OPTION48, Snapshot.Option17A);
    SetBlock16 (Misc, SA_MISC_OPTION4A, Snapshot.Option17C);
  }

  if (Memory != nullptr) {
    SetBlock8 (Memory, MEMORY_OPTION1C, Snapshot.Option188);
    SetBlockBit32 (Memory, MEMORY_OPTIONS40, 1, Snapshot.Option189);
    // The custom-timing choice is passed on only when system-agent overclocking is enabled;
    // otherwise the block gets 0.
    SetBlock8 (Memory, MEMORY_CUSTOM_TIMINGS, (Snapshot.SaOverclocking != 0) ? Snapshot.CustomTimings : 0);
    CONST UINT8  *Source = (CONST UINT8 *)&Snapshot;
    for (CONST SNAPSHOT_BYTE_MOVE &Move : mMemoryByteMoves) {
      SetBlock8 (Memory, Move.Offset, Source[Move.Snapshot]);
    }

    SetBlock16 (Memory, 0xB6, Snapshot.Option1A9);
    CopyMem (BlockBytes (Memory) + MEMORY_RANK_MARGINS, Snapshot.Options22D, 0x10);
  }

  //
  // Custom timings and system-agent overclocking only while the watchdog
  // can recover a boot they break; after it expired they are dropped.
  //
  PLATFORM_WATCHDOG_PPI  *Watchdog = nullptr;
  (VOID)PeiServicesLocatePpi (&gPlatformWatchdogPpiGuid, 0, nullptr, (VOID **)&Watchdog);
  // Sampled once, before ApplyCustomTimings arms the watchdog again, and shared with
  // ApplySaOverclocking so both decide on the same state. Without the watchdog PPI it is FALSE.
  BOOLEAN  Expired = (Watchdog != nullptr) && Watchdog->ReadExpiry ();
  if (Memory != nullptr) {
    ApplyCustomTimings (&Snapshot, Memory, Watchdog, Expired);
    SetBlock32 (Memory, MEMORY_REF_CLOCK_HZ, ReadReferenceClockHz ());
    SetBlock16 (Memory, MEMORY_OPTION4C, Snapshot.Option1B3);
  }

  EFI_BOOT_MODE  BootMode = CurrentBootMode ();
  // On S3 resume memory still holds the sleeping system, and on a flash update it can hold the
  // update image, so the clean-memory flag is left alone in both modes.
  if ((Platform != nullptr) && (BootMode != BOOT_ON_S3_RESUME) && (BootMode != BOOT_ON_FLASH_UPDATE)) {
    // Takes over just the one masked bit of the request, and clears the flag when that bit is 0.
    Platform->Flags = (Platform->Flags & ~MEMORY_PLATFORM_CLEAN_MEMORY) | (Overwrite & MEMORY_PLATFORM_CLEAN_MEMORY);
  }

  if (Misc != nullptr) {
    SetBlock16 (Misc, SA_MISC_MMIO_SIZE, MmioSizeFromCode (Snapshot.MmioSizeCode));
  }

  //
  // PEI memory: a base size plus what the memory-type information of the
  // last boot asks for.
  //
  MEMORY_TYPE_PAGES  Types[MEMORY_TYPE_INFO_MAX_SIZE / sizeof (MEMORY_TYPE_PAGES)];
  // In: the buffer size; out: the bytes read. It later bounds the page sum and sets the length of
  // the HOB.
  UINTN              TypesSize = sizeof (Types);
  if ((Variables == nullptr) ||
      EFI_ERROR (Variables->GetVariable (Variables, u"MemoryTypeInformation", &gMemoryTypeInformationGuid, nullptr,
                                         &TypesSize, Types)))
  {
    // Set again here because the failed read may have changed it, for example to the length of a
    // variable that is too long.
    TypesSize = sizeof (mDefaultMemoryTypes);
    CopyMem (Types, mDefaultMemoryTypes, TypesSize);
  }

  if (Platform != nullptr) {
    UINT64  Size = PEI_MEMORY_BASE_SIZE;
    // The division drops an incomplete entry at the end: 20 bytes count as two entries.
    for (UINTN Index = 0; Index < TypesSize / sizeof (MEMORY_TYPE_PAGES); Index++) {
      // Widened before the multiplication, since a 32-bit product would wrap from 0x100000 pages
      // (4 GB) on.
      Size += (UINT64)Types[Index].Pages * EFI_PAGE_SIZE;
    }

    Platform->PeiMemorySize  = Size;
    Platform->MemoryDownMode = 3;
  }

  if (Oc != nullptr) {
    // Uses the expiry state read earlier, so an expired watchdog drops overclocking along with the
    // custom timings.
    ApplySaOverclocking (&Snapshot, Oc, Expired);
  }

  (VOID)BuildGuidDataHob (&gMemoryTypeInformationGuid, Types, TypesSize);
}

// Adds the "SaSetup" choices to fields UpdateSaPolicy leaves alone in the same blocks. Without a
// copy of the variable nothing is changed.
VOID
EFIAPI
UpdateSaPolicyFromSaSetup (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *SaSetup = ReadSetupCopy (u"SaSetup", &gSaSetupVariableGuid);
  if (SaSetup == nullptr) {
    return;
  }

  VOID  *Peg      = FindBlock (Table, &gPciePegEarlyBlockGuid);
  VOID  *Graphics = FindBlock (Table, &gGraphicsEarlyBlockGuid);
  VOID  *Misc     = FindBlock (Table, &gSaMiscEarlyBlockGuid);

  if (Peg != nullptr) {
    ApplyBitMoves (Peg, SaSetup, mSaSetupPegMoves, ARRAY_SIZE (mSaSetupPegMoves));
    for (CONST auto &Word : mSaSetupPegWords) {
      SetBlock16 (Peg, Word.Offset, ReadUnaligned16 ((CONST UINT16 *)&SaSetup[Word.SaSetup]));
    }
  }

  if (Graphics != nullptr) {
    // Bit 13 is the gap mGraphicsMoves leaves between its fields at bits 5-12 and 14-20.
    SetBlockBit32 (Graphics, GRAPHICS_OPTIONS, 13, SaSetup[SA_SETUP_GRAPHICS_OPTION]);
  }

  if (Misc != nullptr) {
    SetBlock8 (Misc, SA_MISC_OPTION50, SaSetup[SA_SETUP_MISC_OPTION_863]);
    // UpdateSaPolicy owns bits 0 and 3 of this dword; only bit 1 is written here.
    SetBlockBit32 (Misc, SA_MISC_OPTIONS4C, 1, SaSetup[SA_SETUP_MISC_OPTION_70A]);
  }
}
