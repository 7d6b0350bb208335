/** @file
  Single policy bits that the silicon steps read from the post-memory
  policy table.
**/
#include <PiPei.h>
#include <Guid/PchPolicyBlocks.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/PostMemoryPolicy.h>

#include "SiliconSupportLibInternal.h"

namespace {

/// The UINT32 at Offset of the block Guid of POST_MEMORY_POLICY_PPI.
BOOLEAN
ReadPostMemPolicyDword (const EFI_GUID &Guid, UINT32 Offset, UINT32 *Value)
{
  VOID  *Table = nullptr;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, nullptr, &Table)) || (Table == nullptr)) {
    return FALSE;
  }

  VOID  *Block = nullptr;
  if (EFI_ERROR (FindPolicyBlock (static_cast<POLICY_BLOCK_TABLE *>(Table), &Guid, &Block))) {
    return FALSE;
  }

  if (static_cast<POLICY_BLOCK_HEADER *>(Block)->Length < Offset + 4) {
    return FALSE;
  }

  *Value = ReadUnaligned32 (reinterpret_cast<const UINT32 *>(static_cast<UINT8 *>(Block) + Offset));
  return TRUE;
}

}  // namespace

BOOLEAN
EFIAPI
ReadPchPmOptionBit14 (
  VOID
  )
{
  UINT32  Value;
  return ReadPostMemPolicyDword (gPchPmBlockGuid, 0x24, &Value) && ((Value & BIT14) != 0);
}

BOOLEAN
EFIAPI
PchGeneralBit2IsSet (
  VOID
  )
{
  UINT32  Value;
  return ReadPostMemPolicyDword (gPchGeneralBlockGuid, 0x1C, &Value) && ((Value & BIT2) != 0);
}
