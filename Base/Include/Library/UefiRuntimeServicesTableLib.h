/** @file
  The runtime services of the running image.
**/
#ifndef UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

EXTERN_C_BEGIN
extern EFI_RUNTIME_SERVICES  *gRT;
EXTERN_C_END

#endif
