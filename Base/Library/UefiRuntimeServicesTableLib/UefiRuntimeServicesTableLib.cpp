/** @file
  The running image's runtime services.

  Every image links its own copy of this library.
**/
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_RUNTIME_SERVICES  *gRT = NULL;

/**
  Records the runtime services of the system table the image was started with.

  @retval EFI_SUCCESS            gRT is set.
  @retval EFI_INVALID_PARAMETER  The system table has no runtime services.
**/
EXTERN_C
EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if ((SystemTable == NULL) || (SystemTable->RuntimeServices == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
