/** @file
  RunPostMemPolicyHooks: the post-memory policy's last updaters, called in
  list order with "Setup" (or NULL when it cannot be read) and the table.
**/
#include <Library/PlatformPolicyLib.h>

#include <Guid/SetupVariables.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/ReadOnlyVariable2.h>

VOID
EFIAPI
RunPostMemPolicyHooks (
  IN POLICY_BLOCK_TABLE            *Table,
  IN CONST POST_MEMORY_POLICY_HOOK *Hooks
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;
  UINT8                            *Setup     = (UINT8 *)AllocateZeroPool (SETUP_VARIABLE_BUFFER_SIZE);

  if (Setup != nullptr) {
    UINTN  Size = SETUP_VARIABLE_BUFFER_SIZE;
    if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables)) ||
        EFI_ERROR (Variables->GetVariable (Variables, u"Setup", &gSetupVariableGuid, nullptr, &Size, Setup)))
    {
      FreePool (Setup);
      Setup = nullptr;
    }
  }

  for (UINTN Index = 0; Hooks[Index] != nullptr; Index++) {
    (VOID)Hooks[Index] (GetPeiServicesTablePointer (), Setup, Table);
  }

  if (Setup != nullptr) {
    FreePool (Setup);
  }
}
