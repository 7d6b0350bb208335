/** @file
  What a boot-service image's entry glue offers the module: its library
  destructors, run in reverse link order.  The glue runs them itself when the
  entry point fails; a driver whose unload succeeds runs them from there.
**/
#ifndef UEFI_DRIVER_ENTRY_POINT_H_
#define UEFI_DRIVER_ENTRY_POINT_H_

#include <Uefi.h>

EXTERN_C_BEGIN
VOID EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EXTERN_C_END

#endif
