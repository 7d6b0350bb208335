/** @file
  The flash-guard and SGX updater, the flash-protection platform data and
  the end-of-PEI work: placeholders
  that leave the defaults standing until those steps are built.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

EFI_STATUS EFIAPI UpdateFlashGuardAndSgx (IN POLICY_BLOCK_TABLE *Table) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BuildFlashProtectionHob (IN EFI_BOOT_MODE BootMode) { return EFI_SUCCESS; }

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
