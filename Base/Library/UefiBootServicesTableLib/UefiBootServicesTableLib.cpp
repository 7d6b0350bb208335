/** @file
  The running image's handle, system table and boot services.

  Every image links its own copy of this library, so each image's globals
  point at the tables it was started with.
**/
#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE         gImageHandle = NULL;
EFI_SYSTEM_TABLE   *gST         = NULL;
EFI_BOOT_SERVICES  *gBS         = NULL;

/**
  Records the image handle and the tables the image was started with.

  @retval EFI_SUCCESS            The globals are set.
  @retval EFI_INVALID_PARAMETER  The image was started without a handle or
                                 a system table with boot services.
**/
EXTERN_C
EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if ((ImageHandle == NULL) || (SystemTable == NULL) || (SystemTable->BootServices == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  gImageHandle = ImageHandle;
  gST          = SystemTable;
  gBS          = SystemTable->BootServices;
  return EFI_SUCCESS;
}
