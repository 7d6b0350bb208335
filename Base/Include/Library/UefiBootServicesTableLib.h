/** @file
  The image handle, system table and boot services of the running image.
  Each image keeps its own copy, set by its entry point glue.
**/
#ifndef UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

EXTERN_C_BEGIN
extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE   *gST;
extern EFI_BOOT_SERVICES  *gBS;
EXTERN_C_END

#endif
