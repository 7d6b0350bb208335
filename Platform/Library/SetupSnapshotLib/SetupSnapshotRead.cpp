/** @file
  Reading "Setup" for a snapshot and copying runs of its bytes.
**/
#include "SetupSnapshotInternal.h"

#include <Guid/SetupVariables.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/ReadOnlyVariable2.h>

// Fetches "Setup" into a fresh buffer and copies selected runs of it into a snapshot. The variable
// service is located before the buffer is allocated. Any failure gives a null pointer, which must
// not be passed on to CopySetupRuns.
CONST UINT8 *
ReadSetupForSnapshot (
  VOID
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables))) {
    return nullptr;
  }

  UINT8  *Setup = (UINT8 *)AllocateZeroPool (SETUP_VARIABLE_BUFFER_SIZE);
  if (Setup == nullptr) {
    return nullptr;
  }

  UINTN  Size = SETUP_VARIABLE_BUFFER_SIZE;
  if (EFI_ERROR (Variables->GetVariable (Variables, u"Setup", &gSetupVariableGuid, nullptr, &Size, Setup))) {
    return nullptr;
  }

  return Setup;
}

// Each run must fit both buffers. The run { 0x048, 0x927, 0x038 } moves Setup 0x927-0x95E to
// snapshot 0x048-0x07F.
VOID
CopySetupRuns (
  OUT UINT8                 *Snapshot,
  IN CONST UINT8            *Setup,
  IN CONST SETUP_COPY_RUN   *Runs,
  IN UINTN                  Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    CopyMem (Snapshot + Runs[Index].Target, Setup + Runs[Index].Source, Runs[Index].Count);
  }
}
