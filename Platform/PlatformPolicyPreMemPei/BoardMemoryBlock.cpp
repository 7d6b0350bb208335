/** @file
  BOARD_MEMORY_BLOCK of PRE_MEMORY_BOARD_POLICY_PPI: the board's memory data
  loaded from dynamic PCDs after the board's memory-data function (PCD
  token 6) has set them for this board.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Pcd.h>

// The address behind this type comes from a 32-bit PCD, so the compiler cannot check the target:
// the board's function must use the EFIAPI calling convention, take one pointer to the board data
// and return an EFI_STATUS.
typedef EFI_STATUS (EFIAPI *BOARD_MEMORY_DATA_FUNCTION)(IN VOID *BoardInfo);

namespace {

// The width names the size of the PCD, not of the stored field: LoadField stores one byte for
// PcdBool and Pcd8, and four bytes for both Pcd16 and Pcd32.
enum PCD_WIDTH { PcdBool, Pcd8, Pcd16, Pcd32 };

/// One field loaded from one PCD token.
struct PCD_FIELD {
  // Byte offset from the start of the block. It may be odd, as 0x263 is for a 32-bit value, which
  // is why LoadField writes through WriteUnaligned32.
  UINT16     Offset;
  UINT8      Token;
  PCD_WIDTH  Width;
};

/// +0x261 .. +0x29F, in load order.
CONST PCD_FIELD  mOptionFields[] = {
  { 0x261, 0x20, PcdBool }, { 0x262, 0x25, PcdBool }, { 0x263, 0x26, Pcd32 }, { 0x267, 0x27, PcdBool },
  { 0x268, 0x28, Pcd8 },    { 0x269, 0x29, Pcd8 },    { 0x26A, 0x2A, Pcd8 },  { 0x26B, 0x2B, Pcd32 },
  { 0x26F, 0x2C, Pcd8 },    { 0x270, 0x2D, Pcd32 },   { 0x274, 0x2E, PcdBool }, { 0x275, 0x2F, Pcd8 },
  { 0x276, 0x30, Pcd32 },   { 0x27A, 0x31, PcdBool }, { 0x27B, 0x33, Pcd8 },  { 0x27C, 0x34, Pcd32 },
  { 0x280, 0x35, Pcd8 },    { 0x281, 0x36, Pcd32 },   { 0x285, 0x37, PcdBool }, { 0x286, 0x38, Pcd8 },
  { 0x287, 0x39, Pcd32 },   { 0x28B, 0x3A, PcdBool }, { 0x28C, 0x3C, Pcd8 },  { 0x28D, 0x3D, Pcd32 },
  { 0x291, 0x3E, Pcd8 },    { 0x292, 0x3F, Pcd32 },   { 0x296, 0x40, PcdBool }, { 0x297, 0x41, Pcd8 },
  { 0x298, 0x42, Pcd32 },   { 0x29C, 0x43, PcdBool }, { 0x29D, 0x32, Pcd8 },  { 0x29E, 0x3B, Pcd8 },
  { 0x29F, 0x44, Pcd8 },
};

/// +0x3AC .. +0x3E8: four pairs of a UINT32 and a UINT16 token each widened to UINT32.
CONST PCD_FIELD  mPairFields[] = {
  { 0x3AC, 0x13, Pcd32 }, { 0x3B0, 0x14, Pcd32 }, { 0x3B4, 0x15, Pcd16 }, { 0x3B8, 0x16, Pcd16 },
  { 0x3BC, 0x0B, Pcd32 }, { 0x3C0, 0x0C, Pcd32 }, { 0x3C4, 0x0D, Pcd16 }, { 0x3C8, 0x0E, Pcd16 },
  { 0x3CC, 0x0F, Pcd32 }, { 0x3D0, 0x10, Pcd32 }, { 0x3D4, 0x11, Pcd16 }, { 0x3D8, 0x12, Pcd16 },
  { 0x3DC, 0x07, Pcd32 }, { 0x3E0, 0x08, Pcd32 }, { 0x3E4, 0x09, Pcd16 }, { 0x3E8, 0x0A, Pcd16 },
};

// Picks the PCD getter by Width and stores the result at the entry's offset. With { 0x3B4, 0x15,
// Pcd16 }, a token value of 0x1234 becomes the bytes 34 12 00 00 at 0x3B4 to 0x3B7, so the next
// field can start at 0x3B8. The width must match the type the token was declared with, and the
// offset has to lie inside the block because it is not checked here.
VOID
LoadField (
  IN PCD_PPI          *Pcd,
  IN UINT8            *Block,
  IN CONST PCD_FIELD  &Field
  )
{
  switch (Field.Width) {
    case PcdBool:
      // Stores exactly 0 or 1, whatever nonzero value the getter uses for true.
      Block[Field.Offset] = Pcd->GetBool (Field.Token) ? 1 : 0;
      break;
    case Pcd8:
      Block[Field.Offset] = Pcd->Get8 (Field.Token);
      break;
    case Pcd16:
      WriteUnaligned32 ((UINT32 *)(Block + Field.Offset), Pcd->Get16 (Field.Token));
      break;
    case Pcd32:
      WriteUnaligned32 ((UINT32 *)(Block + Field.Offset), Pcd->Get32 (Field.Token));
      break;
  }
}

/// Copies from the address in token AddressToken, at most Room bytes; flags the copy.
VOID
CopyFromPcdAddress (
  IN     PCD_PPI  *Pcd,
  OUT    UINT8    *Field,
  IN     UINT32   Room,
  IN     UINT8    AddressToken,
  IN     UINT8    LengthToken,
  IN     UINT32   FlagBit,
  IN OUT UINT32   *Flags
  )
{
  UINT32  Address = Pcd->Get32 (AddressToken);
  // An address of zero means the board supplies no data. The field and Flags are then left alone,
  // so a valid bit that was already set in the block stays set.
  if (Address == 0) {
    return;
  }

  // A LengthToken of 0 is not read as a token; it asks for the whole field. Data29 and Data2F are
  // loaded that way.
  UINT32  Length = (LengthToken != 0) ? Pcd->Get16 (LengthToken) : Room;
  // The length is capped at the field's size. With Room 12, a PCD length of 16 copies 12 bytes,
  // and a length of 8 copies 8 and leaves the last 4 as they were.
  CopyMem (Field, (VOID *)(UINTN)Address, (Length < Room) ? Length : Room);
  *Flags |= FlagBit;
}

}  // namespace

// Fills the block in a fixed order: find the board HOB and the PCD PPI, run the board's function,
// then read the tokens. Each error return comes before the first write, so a failed call leaves
// the block unchanged by this code. The block must already hold its defaults, because Flags is
// merged and several fields are written only when their token is nonzero.
EFI_STATUS
EFIAPI
BuildBoardMemoryBlock (
  IN VOID  *Block
  )
{
  VOID  *Hob = GetFirstGuidHob (&gBoardInfoHobGuid);
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }

  PCD_PPI  *Pcd = LocatePcdPpi ();
  if (Pcd == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The function's address is itself a PCD value; zero means that no function was registered for
  // this board.
  BOARD_MEMORY_DATA_FUNCTION  Function = (BOARD_MEMORY_DATA_FUNCTION)(UINTN)Pcd->Get32 (PCD_BOARD_MEMORY_FUNCTION);
  if (Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // This call has to come before the token reads below, since it sets the values they return. It
  // receives the HOB's data, which starts right after the GUID header.
  EFI_STATUS  Status = Function ((UINT8 *)Hob + sizeof (EFI_HOB_GUID_TYPE));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  BOARD_MEMORY_BLOCK  *Board = (BOARD_MEMORY_BLOCK *)Block;
  UINT8               *Bytes = (UINT8 *)Block;
  // The flags are gathered in a local copy and stored once at the end. Bits that no step below
  // touches keep the value they had in the block.
  UINT32              Flags  = Board->Flags;
  CopyGuid (&Board->Header.Guid, &gBoardMemoryBlockGuid);

  // Token 0x17 decides for both fields: when it is zero, token 0x18 is not read and the block
  // keeps its current Option20 and Option21.
  if (Pcd->Get8 (0x17) != 0) {
    Board->Option20 = Pcd->Get8 (0x17);
    Board->Option21 = Pcd->Get16 (0x18);
  }

  Board->Option23 = Pcd->GetBool (0x9D) ? 1 : 0;
  // Only the first of the four tokens 0x45 to 0x48 is tested. If it is zero, all four bytes keep
  // their defaults, even where a later token is nonzero.
  if (Pcd->Get8 (0x45) != 0) {
    for (UINT8 Index = 0; Index < 4; Index++) {
      Board->Option24[Index] = Pcd->Get8 (0x45 + Index);
    }
  }

  Board->Option28 = Pcd->Get8 (0x49);
  CopyFromPcdAddress (Pcd, Board->Data29, sizeof (Board->Data29), 0x19, 0, BOARD_MEMORY_FLAG_DATA29_VALID, &Flags);
  CopyFromPcdAddress (Pcd, Board->Data2F, sizeof (Board->Data2F), 0x1A, 0, BOARD_MEMORY_FLAG_DATA2F_VALID, &Flags);
  CopyFromPcdAddress (Pcd, Board->SpdImage, sizeof (Board->SpdImage), 0x21, 0x22, BOARD_MEMORY_FLAG_SPD_VALID, &Flags);
  CopyFromPcdAddress (Pcd, Board->DqByteMap, sizeof (Board->DqByteMap), 0x1B, 0x1C, BOARD_MEMORY_FLAG_DQ_VALID, &Flags);
  CopyFromPcdAddress (Pcd, Board->DqsMap, sizeof (Board->DqsMap), 0x1D, 0x1E, BOARD_MEMORY_FLAG_DQS_VALID, &Flags);
  // Both bits are cleared before they are set from their tokens, so they follow the PCDs in either
  // direction. The copies above can only add their bits.
  Flags = (Flags & ~(UINT32)(BOARD_MEMORY_FLAG_PCD_1F | BOARD_MEMORY_FLAG_PCD_24)) |
          (Pcd->GetBool (0x1F) ? BOARD_MEMORY_FLAG_PCD_1F : 0) | (Pcd->GetBool (0x24) ? BOARD_MEMORY_FLAG_PCD_24 : 0);
  for (UINTN Index = 0; Index < ARRAY_SIZE (mOptionFields); Index++) {
    LoadField (Pcd, Bytes, mOptionFields[Index]);
  }

  Board->Option3F8 = Pcd->Get32 (0xA1);
  Board->Option3FC = Pcd->Get16 (0xA2);

  // Tokens 0x4A to 0x6A are 64 bits wide, but each entry keeps five bytes: the low 32 bits, then
  // bits 32 to 39. A value of 0x1289ABCDEF is stored as EF CD AB 89 12, and bits 40 and up are
  // dropped.
  for (UINT8 Index = 0; Index < 33; Index++) {
    UINT64  Value = Pcd->Get64 (0x4A + Index);
    WriteUnaligned32 ((UINT32 *)(VOID *)Board->Wide[Index], (UINT32)Value);
    Board->Wide[Index][4] = (UINT8)(Value >> 32);
  }

  // Tokens 0x6B to 0x7A; the byte run below starts right after them at 0x7B and ends at 0x94.
  // Raising a loop count would read tokens that belong to the next run.
  for (UINT8 Index = 0; Index < 16; Index++) {
    Board->Dwords[Index] = Pcd->Get32 (0x6B + Index);
  }

  for (UINT8 Index = 0; Index < 26; Index++) {
    Board->Bytes[Index] = Pcd->Get8 (0x7B + Index);
  }

  for (UINTN Index = 0; Index < ARRAY_SIZE (mPairFields); Index++) {
    LoadField (Pcd, Bytes, mPairFields[Index]);
  }

  Board->Option39F = Pcd->GetBool (0x98) ? 1 : 0;
  // A nonzero first token makes the whole range count as present.
  if (Pcd->Get32 (0x95) != 0) {
    for (UINT8 Index = 0; Index < 3; Index++) {
      Board->Range3A0[Index] = Pcd->Get32 (0x95 + Index);
    }

    Flags |= BOARD_MEMORY_FLAG_RANGE_VALID;
  } else {
    // Only the flag is cleared. Range3A0 keeps its old contents, so readers have to test the flag
    // before using it.
    Flags &= ~(UINT32)BOARD_MEMORY_FLAG_RANGE_VALID;
  }

  // The two arrays are paired by index, so an entry added to or moved in one needs the same change
  // in the other.
  CONST UINT8   BoolTokens[] = { 0x99, 0x9A, 0x9E, 0x9B };
  CONST UINT32  BoolFlags[]  = { BOARD_MEMORY_FLAG_PCD_99, BOARD_MEMORY_FLAG_PCD_9A, BOARD_MEMORY_FLAG_PCD_9E, BOARD_MEMORY_FLAG_I2C_DEVICE };
  for (UINTN Index = 0; Index < ARRAY_SIZE (BoolTokens); Index++) {
    Flags = (Flags & ~BoolFlags[Index]) | (Pcd->GetBool (BoolTokens[Index]) ? BoolFlags[Index] : 0);
  }

  // One token packs three bytes, and a low byte of 0xFF marks them as absent. For 0x020100000005,
  // Option3EC becomes 5, Option3F0 becomes 1 from bits 32 to 39, and Option3F1 becomes 2 from bits
  // 40 to 47.
  UINT64  Token9C = Pcd->Get64 (0x9C);
  if ((UINT8)Token9C != 0xFF) {
    Board->Option3EC = (UINT8)Token9C;
    Board->Option3F0 = (UINT8)(Token9C >> 32);
    Board->Option3F1 = (UINT8)(Token9C >> 40);
    Flags |= BOARD_MEMORY_FLAG_3EC_VALID;
  } else {
    Flags &= ~(UINT32)BOARD_MEMORY_FLAG_3EC_VALID;
  }

  Board->Flags = Flags;
  return EFI_SUCCESS;
}

// Publishes the table under the pre-memory GUID, which is the first place FindBoardMemoryBlock
// looks.
EFI_STATUS
EFIAPI
InstallBoardPolicyPpi (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  return InstallPolicyBlockTablePpi (&gPreMemoryBoardPolicyPpiGuid, Table);
}

// Returns EFI_SUCCESS even when neither table has the block, so callers must test *Block for null
// instead of the status.
EFI_STATUS
EFIAPI
FindBoardMemoryBlock (
  OUT VOID  **Block
  )
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  *Block = nullptr;
  if (!EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryBoardPolicyPpiGuid, 0, nullptr, (VOID **)&Table)) &&
      !EFI_ERROR (FindPolicyBlock (Table, &gBoardMemoryBlockGuid, Block))) {
    return EFI_SUCCESS;
  }

  // Reached both when the pre-memory PPI is absent and when its table does not contain the block.
  if (!EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryBoardPolicyPpiGuid, 0, nullptr, (VOID **)&Table))) {
    (VOID)FindPolicyBlock (Table, &gBoardMemoryBlockGuid, Block);
  }

  return EFI_SUCCESS;
}
