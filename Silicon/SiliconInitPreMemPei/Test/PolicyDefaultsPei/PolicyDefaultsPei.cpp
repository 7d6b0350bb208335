/** @file
  Test-only pre-EFI module: builds the pre-memory policy table with every
  block at its default, through the policy module's own table code, and
  installs it as PRE_MEMORY_POLICY_PPI.  Nothing from settings, the board
  or the boot mode is applied.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

extern "C" EFI_STATUS EFIAPI PolicyDefaultsPeiEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  EFI_STATUS  Status = CreatePreMemPolicyTable (&Table);
  if (EFI_ERROR (Status) || (Table == nullptr)) {
    return EFI_ERROR (Status) ? Status : EFI_OUT_OF_RESOURCES;
  }

  auto  *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)AllocateZeroPool (sizeof (EFI_PEI_PPI_DESCRIPTOR));
  if (Descriptor == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid  = &gPreMemoryPolicyPpiGuid;
  Descriptor->Ppi   = Table;
  return PeiServicesInstallPpi (Descriptor);
}
