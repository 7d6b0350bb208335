/** @file
  Reading the setup variables ("Setup", "CpuSetup", "PchSetup", "SaSetup")
  into fixed 0x1568-byte buffers, shared by both platform policy modules.
**/
#include <Library/PlatformPolicyLib.h>

#include <Guid/SetupVariables.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/ReadOnlyVariable2.h>

EFI_STATUS
EFIAPI
ReadSetupVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  OUT UINT8          *Buffer
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;

  EFI_STATUS  Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  Size = SETUP_VARIABLE_BUFFER_SIZE;
  return Variables->GetVariable (Variables, Name, Guid, nullptr, &Size, Buffer);
}

UINT8 *
EFIAPI
AllocateSetupBuffer (
  VOID
  )
{
  return (UINT8 *)AllocateZeroPool (SETUP_VARIABLE_BUFFER_SIZE);
}
