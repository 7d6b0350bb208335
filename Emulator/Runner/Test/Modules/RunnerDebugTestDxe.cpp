/** @file
  Test image for the runner's -v: writes one line on the debug output from
  its entry point and stays loaded.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>

EXTERN_C
EFI_STATUS
EFIAPI
RunnerDebugTestEntry (
  IN EFI_HANDLE        Image,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  DEBUG ((DEBUG_INFO, "RunnerDebugTestDxe: entry point ran\n"));
  return EFI_SUCCESS;
}
