/** @file
  The end-of-PEI work: a placeholder
  that leave the defaults standing until those steps are built.
**/
#include "PlatformPolicyPostMemPeiImpl.h"


EFI_STATUS
EFIAPI
OnPostMemEndOfPei (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  return EFI_SUCCESS;
}
