/** @file
  The post-memory board table (POST_MEMORY_BOARD_POLICY_PPI with
  BOARD_POST_MEMORY_BLOCK loaded from the board's PCDs after the board's
  post-memory hook accepted the board), the lookup of board blocks across
  both board tables, and the subsystem ids of the ME functions.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/BoardInfoHob.h>
#include <Library/GpioPadLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/BoardPolicy.h>

namespace {

// Builds and publishes the board's post-memory policy table, looks up blocks in both board tables,
// and writes subsystem ids to configuration space. BuildPostMemBoardPolicy adds one block and
// fills it from PCDs only after the board's hook succeeds, general fields first and Thunderbolt
// fields second. GetBoardPolicyBlock can find that block only once the table's PPI is installed.
// ProgramSubsystemIds shares none of this state and walks a separate table up to its end entry.
constexpr UINT32  kSsidRegister      = 0x2C;
constexpr UINT32  kUnroutedGpe       = 0x6F;
constexpr UINT16  kGpeStatusPortBase = 0x1880;
constexpr UINT16  kUnroutedGpePort   = 0x188C;
constexpr UINT8   kUnroutedGpeBit    = 0x0F;

/// The ME functions (bus 0 device 22) whose subsystem id the board sets.
constexpr UINT32  kSsidDevices[] = { 0xE00B0000, 0xE00B1000, 0xE00B4000, 0xE00B2000, 0xE00B3000 };

/// Used when the board gives no table: the end entry alone.
SSID_TABLE_ENTRY  mDefaultSsidTable[] = { { SSID_TABLE_END, SSID_TABLE_END, 0, 0 } };

/// The board flags: bit n from the boolean PCD kFlagTokens[n].
constexpr UINTN  kFlagTokens[] = { 0xAF, 0xB3, 0xB0, 0xB1, 0xB2, 0xB9, 0xBA };

// A missing PPI and a missing block both give FALSE. The short-circuit matters, since Table is
// still null when the PPI was not located.
BOOLEAN
FindInBoardTable (
  IN CONST EFI_GUID  *PpiGuid,
  IN CONST EFI_GUID  *BlockGuid,
  OUT VOID           **Block
  )
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  return !EFI_ERROR (PeiServicesLocatePpi (PpiGuid, 0, nullptr, (VOID **)&Table)) &&
         !EFI_ERROR (FindPolicyBlock (Table, BlockGuid, Block));
}

}  // namespace

// Digits above 9 come out in upper case, so 10 gives 'A'. A value above 15 gives a NUL character,
// which is why callers mask to four bits first.
CHAR8
EFIAPI
HexDigit (
  IN UINT8  Value
  )
{
  if (Value <= 9) {
    return (CHAR8)('0' + Value);
  }

  if (Value <= 15) {
    return (CHAR8)('A' + Value - 10);
  }

  return 0;
}

EFI_STATUS
EFIAPI
FindBoardInfoHob (
  OUT VOID  **Data
  )
{
  VOID  *Hob = GetFirstGuidHob (&gBoardInfoHobGuid);

  if (Hob == nullptr) {
    *Data = nullptr;
    return EFI_NOT_FOUND;
  }

  *Data = GET_GUID_HOB_DATA (Hob);
  return EFI_SUCCESS;
}

// The pre-memory table is searched first, so its block wins when both tables hold the same GUID.
// The status is success even when nothing is found; callers must test *Block for null.
EFI_STATUS
EFIAPI
GetBoardPolicyBlock (
  IN CONST EFI_GUID  *Guid,
  OUT VOID           **Block
  )
{
  VOID  *Found = nullptr;

  if (!FindInBoardTable (&gPreMemoryBoardPolicyPpiGuid, Guid, &Found) &&
      !FindInBoardTable (&gPostMemoryBoardPolicyPpiGuid, Guid, &Found))
  {
    Found = nullptr;
  }

  *Block = Found;
  return EFI_SUCCESS;
}

// The offsets are byte positions, several of them unaligned for their width, such as the 32-bit
// field at 0x26. Without the PCD PPI the block is left untouched and success is still returned.
EFI_STATUS
EFIAPI
LoadBoardBlockFromPcds (
  IN BOARD_POST_MEMORY_BLOCK  *Block
  )
{
  PCD_PPI  *Pcd = GetPcdPpiPointer ();

  if (Pcd == nullptr) {
    return EFI_SUCCESS;
  }

  UINT32  Flags = 0;
  for (UINT32 Bit = 0; Bit < ARRAY_SIZE (kFlagTokens); Bit++) {
    // The array index is the flag's bit number, so reordering kFlagTokens changes the meaning of
    // Flags. Token 0xB0 at index 2 sets 0x4.
    if (Pcd->GetBool (kFlagTokens[Bit])) {
      Flags |= 1u << Bit;
    }
  }

  SetBlock32 (Block, OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Flags), Flags);
  SetBlock32 (Block, 0x20, Pcd->Get32 (0xA3));
  SetBlock16 (Block, 0x24, Pcd->Get16 (0xA4));
  SetBlock32 (Block, 0x26, Pcd->Get32 (0xA5));
  SetBlock16 (Block, 0x2A, Pcd->Get16 (0xA6));
  SetBlock32 (Block, 0x2C, Pcd->Get32 (0xA9));
  SetBlock16 (Block, 0x30, Pcd->Get16 (0xAA));
  SetBlock32 (Block, 0x32, Pcd->Get32 (0xAB));
  SetBlock16 (Block, 0x36, Pcd->Get16 (0xAC));
  SetBlock32 (Block, 0x38, Pcd->Get32 (0xA7));
  SetBlock32 (Block, 0x3C, Pcd->Get32 (0xA8));
  SetBlock32 (Block, 0x6D, Pcd->Get32 (0xB8));
  SetBlock32 (Block, 0x71, Pcd->Get32 (0xB5));
  SetBlock32 (Block, 0x75, Pcd->Get32 (0xB6));
  SetBlock32 (Block, 0x79, Pcd->Get32 (0xB7));
  SetBlock32 (Block, 0x7D, Pcd->Get32 (0xAD));
  SetBlock32 (Block, 0x81, Pcd->Get32 (0xAE));
  SetBlock32 (Block, 0x85, 0);
  SetBlock32 (Block, 0x89, Pcd->Get32 (0xB4));
  SetBlock32 (Block, 0x8D, 0);
  SetBlock32 (Block, 0x91, 0);
  SetBlock8 (Block, 0x95, Pcd->GetBool (0xF7) ? 1 : 0);
  SetBlock8 (Block, 0x96, Pcd->Get8 (0xF8));
  SetBlock8 (Block, 0x97, Pcd->Get8 (0xF9));
  SetBlock32 (Block, 0x98, Pcd->Get32 (0xD9));
  SetBlock32 (Block, 0x9C, Pcd->Get32 (0xDB));
  SetBlock16 (Block, 0xA0, Pcd->Get16 (0xDC));
  SetBlock32 (Block, 0xA2, Pcd->Get32 (0xDD));
  SetBlock32 (Block, 0xA6, Pcd->Get32 (0xDF));
  SetBlock16 (Block, 0xAA, Pcd->Get16 (0xE0));
  SetBlock16 (Block, 0xAC, Pcd->Get16 (0xDA));
  SetBlock16 (Block, 0xAE, Pcd->Get16 (0xDE));
  return EFI_SUCCESS;
}

// Fields from PCDs are skipped when there is no PCD PPI, but the fixed and derived ones below are
// still written. The event name, port and bit all derive from the pad stored at 0x5B, so that
// field must be set before the GPE lookup.
EFI_STATUS
EFIAPI
LoadBoardThunderboltFromPcds (
  IN BOARD_POST_MEMORY_BLOCK  *Block
  )
{
  PCD_PPI  *Pcd = GetPcdPpiPointer ();

  if (Pcd != nullptr) {
    SetBlock8 (Block, 0x46, Pcd->Get8 (0xC2));
    SetBlock8 (Block, 0x4B, Pcd->Get8 (0xC4));
    SetBlock32 (Block, 0x4D, Pcd->Get32 (0xC6));
    SetBlock16 (Block, 0x51, Pcd->Get16 (0xC7));
    SetBlock8 (Block, 0x53, Pcd->Get8 (0xC8));
    SetBlock32 (Block, 0x54, Pcd->Get32 (0xC9));
    SetBlock8 (Block, 0x58, Pcd->Get8 (0xCA));
    SetBlock8 (Block, 0x5A, Pcd->Get8 (0xCC));
    SetBlock8 (Block, 0x60, Pcd->Get8 (0xCF));
  }

  SetBlock32 (Block, 0x40, (QueryPchSeries () == PCH_SERIES_LP) ? 0x1FFF : 0x1FFFFF);
  SetBlock8 (Block, 0x44, 5);
  SetBlock8 (Block, 0x45, 1);
  SetBlock32 (Block, 0x47, ((UINT32)GpioGroupIdByIndex (3) << 16) | 0x14);
  SetBlock8 (Block, 0x4C, 1);
  SetBlock8 (Block, 0x59, 1);
  SetBlock32 (Block, 0x5B, ((UINT32)GpioGroupIdByIndex (6) << 16) | 2);
  SetBlock8 (Block, 0x5F, 0);
  SetBlock8 (Block, 0x6C, 1);

  UINT32  Gpe = kUnroutedGpe;
  if (EFI_ERROR (GpioPadToGpeNumber (GetBlock32 (Block, 0x5B), &Gpe))) {
    // Set again because the failed call may have changed Gpe.
    Gpe = kUnroutedGpe;
  }

  SetBlock32 (Block, 0x68, Gpe);
  CHAR8  *Name = (CHAR8 *)BlockAt (Block, 0x61);
  // Taken both for a failed lookup and for a pad that maps to 0x6F itself.
  if (Gpe == kUnroutedGpe) {
    Name[0] = 'X';
    Name[1] = 'T';
    Name[2] = 'B';
    Name[3] = 'T';
    SetBlock16 (Block, 0x65, kUnroutedGpePort);
    SetBlock8 (Block, 0x67, kUnroutedGpeBit);
  } else {
    Name[0] = '_';
    Name[1] = 'E';
    Name[2] = HexDigit ((UINT8)((Gpe >> 4) & 0xF));
    Name[3] = HexDigit ((UINT8)(Gpe & 0xF));
    // One status byte covers eight events. GPE 0x42 gives the name _E42, port 0x1880 + 8 = 0x1888
    // and bit 2.
    SetBlock16 (Block, 0x65, (UINT16)(kGpeStatusPortBase + Gpe / 8));
    SetBlock8 (Block, 0x67, (UINT8)(Gpe & 7));
  }

  return EFI_SUCCESS;
}

// The table is installed even when the block cannot be added, the HOB, PCD PPI or hook is absent,
// or the hook returns an error; the PCD loaders are then skipped. Nothing is installed if the
// table cannot be created.
VOID
EFIAPI
BuildPostMemBoardPolicy (
  VOID
  )
{
  VOID  *Table = nullptr;

  if (EFI_ERROR (CreatePolicyBlockTable (POST_MEMORY_BOARD_TABLE_SIZE, &Table))) {
    return;
  }

  ((POLICY_BLOCK_TABLE *)Table)->Header.Revision = POST_MEMORY_BOARD_TABLE_REVISION;
  POLICY_BLOCK_HEADER  Header;
  ZeroMem (&Header, sizeof (Header));
  Header.Length   = BOARD_POST_MEMORY_BLOCK_SIZE;
  Header.Guid     = gBoardPostMemoryBlockGuid;
  Header.Revision = BOARD_POST_MEMORY_BLOCK_REVISION;
  // Goes in as the address of the local header. After a successful add it must point at the full
  // block in the table, because the loaders write far beyond a header.
  VOID  *Block = &Header;
  if (!EFI_ERROR (AddPolicyBlock ((POLICY_BLOCK_TABLE *)Table, &Block))) {
    VOID     *BoardInfo = nullptr;
    PCD_PPI  *Pcd       = GetPcdPpiPointer ();
    if (!EFI_ERROR (FindBoardInfoHob (&BoardInfo)) && (Pcd != nullptr)) {
      UINT64  Hook = Pcd->Get64 (PCD_BOARD_POST_MEMORY_HOOK);
      // The PCD holds the hook's address as an integer, with 0 meaning no hook.
      if ((Hook != 0) && !EFI_ERROR (((BOARD_POST_MEMORY_HOOK)(UINTN)Hook)(BoardInfo))) {
        ((POLICY_BLOCK_HEADER *)Block)->Guid = gBoardPostMemoryBlockGuid;
        (VOID)LoadBoardBlockFromPcds ((BOARD_POST_MEMORY_BLOCK *)Block);
        (VOID)LoadBoardThunderboltFromPcds ((BOARD_POST_MEMORY_BLOCK *)Block);
      }
    }
  }

  (VOID)InstallPolicyBlockTablePpi (&gPostMemoryBoardPolicyPpiGuid, (POLICY_BLOCK_TABLE *)Table);
}

// Only selector 0 with an address listed in kSsidDevices is accepted, and the answer is then the
// same register offset, 0x2C.
EFI_STATUS
EFIAPI
LookupSsidRegister (
  IN UINT32   Address,
  IN UINT32   Selector,
  OUT UINT32  *Register
  )
{
  if (Selector != 0) {
    return EFI_UNSUPPORTED;
  }

  for (UINT32 Device : kSsidDevices) {
    // A read of all ones means no function responds there. The address is compared first, so only
    // a matching device is read.
    if ((Device == Address) && (MmioRead32 (Device) != 0xFFFFFFFF)) {
      *Register = kSsidRegister;
      return EFI_SUCCESS;
    }
  }

  return EFI_UNSUPPORTED;
}

VOID
EFIAPI
ProgramSubsystemIds (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  BOARD_INIT_DATA_PPI  *BoardData = nullptr;
  // The default table holds just the end entry, so without board data the loop writes nothing.
  SSID_TABLE_ENTRY     *Entry     = mDefaultSsidTable;

  if (!EFI_ERROR (PeiServicesLocatePpi (&gBoardInitDataPpiGuid, 0, nullptr, (VOID **)&BoardData)) &&
      (BoardData->SsidTable != nullptr))
  {
    Entry = BoardData->SsidTable;
  }

  // Both fields must hold the end marker to stop the walk, so a board's table has to finish with
  // such an entry.
  for ( ; !((Entry->ConfigAddress == SSID_TABLE_END) && (Entry->Register == SSID_TABLE_END)); Entry++) {
    UINT32  Register = 0;
    if (EFI_ERROR (LookupSsidRegister (Entry->ConfigAddress, Entry->Register, &Register))) {
      continue;
    }

    UINT32  Value = Entry->SubsystemId;
    // An id of all ones selects the function's own vendor and device id, read from configuration
    // offset 0. For 0xE00B0000 that value is written to 0xE00B002C.
    if (Value == 0xFFFFFFFF) {
      Value = MmioRead32 (Entry->ConfigAddress);
    }

    MmioWrite32 (Entry->ConfigAddress + Register, Value);
  }
}
