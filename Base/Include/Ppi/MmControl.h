/** @file
  EFI_PEI_MM_CONTROL_PPI: raises and clears the software MMI (SMI).
**/
#ifndef PPI_MM_CONTROL_H_
#define PPI_MM_CONTROL_H_

#include <PiPei.h>

/* A caller locates this table by GUID, raises the software MMI with Trigger and acknowledges it
   with Clear. */
typedef struct _EFI_PEI_MM_CONTROL_PPI EFI_PEI_MM_CONTROL_PPI;

/* OPTIONAL is only an annotation: a caller still has to pass a value for each of the six
   parameters, such as NULL or FALSE. */
typedef EFI_STATUS (EFIAPI *EFI_PEI_MM_ACTIVATE)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_CONTROL_PPI *This, IN OUT INT8 *ArgumentBuffer OPTIONAL, IN OUT UINTN *ArgumentBufferSize OPTIONAL, IN BOOLEAN Periodic OPTIONAL, IN UINTN ActivationInterval OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_PEI_MM_DEACTIVATE)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_CONTROL_PPI *This, IN BOOLEAN Periodic OPTIONAL);

struct _EFI_PEI_MM_CONTROL_PPI {
  EFI_PEI_MM_ACTIVATE    Trigger;
  EFI_PEI_MM_DEACTIVATE  Clear;
};

inline EFI_GUID gEfiPeiMmControlPpiGuid =
  { 0x61c68702, 0x4d7e, 0x4f43, { 0x8d, 0xef, 0xa7, 0x43, 0x05, 0xce, 0x74, 0xc5 } };

#endif
