/** @file
  Helpers the setup-driven updaters share.
**/
#include "PolicyUpdater.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

// Fail-soft wrappers for the setup updaters: each turns an error status into a plain fallback,
// NULL for a variable or block and full configuration for the boot mode, so callers test a value
// instead of an EFI_STATUS.
UINT8 *
ReadSetupCopy (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  UINT8  *Buffer = AllocateSetupBuffer ();

  if ((Buffer == nullptr) || EFI_ERROR (ReadSetupVariable (Name, Guid, Buffer))) {
    return nullptr;
  }

  return Buffer;
}

EFI_BOOT_MODE
CurrentBootMode (
  VOID
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;

  if (EFI_ERROR (PeiServicesGetBootMode (&BootMode))) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }

  return BootMode;
}

VOID *
FindBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = nullptr;

  // The null test comes first, so FindPolicyBlock is not called without a table.
  if ((Table == nullptr) || EFI_ERROR (FindPolicyBlock (Table, Guid, &Block))) {
    return nullptr;
  }

  return Block;
}
