/** @file
  The PEI services table pointer of the running pre-EFI module.  The
  library's constructor stores the pointer handed to the module's entry
  point, so every library of the module can reach the services.
**/
#ifndef PEI_SERVICES_TABLE_POINTER_LIB_H_
#define PEI_SERVICES_TABLE_POINTER_LIB_H_

#include <PiPei.h>

EXTERN_C_BEGIN

CONST EFI_PEI_SERVICES **EFIAPI GetPeiServicesTablePointer (VOID);
VOID EFIAPI SetPeiServicesTablePointer (IN CONST EFI_PEI_SERVICES **PeiServicesTablePointer);

EXTERN_C_END

#endif
