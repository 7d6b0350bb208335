/** @file
  Notifications the CPU setup hooks arm for the system agent: the MMIO
  size fall-back once the pre-memory policy is installed, and a bit of the
  post-memory SA_MISC_BLOCK once the post-memory policy is.
**/
#include "PolicyUpdater.h"

#include <Library/PeiServicesLib.h>
#include <Ppi/PostMemoryPolicy.h>

inline EFI_GUID gSaMiscBlockGuid = { 0x01DEF8E6, 0xE998, 0x4E27, { 0x89, 0x98, 0x9C, 0xFA, 0xB2, 0x92, 0xBC, 0x50 } };

#define SA_MISC_BLOCK_OPTIONS     0x1C
#define SA_MISC_MMIO_FALLBACK     0xFE00

EFI_STATUS
EFIAPI
OnPreMemPolicyForMmio (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  EFI_STATUS  Status = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  VOID  *Misc = FindBlock (Table, &gSaMiscEarlyBlockGuid);
  if ((Misc != nullptr) && (CurrentBootMode () != BOOT_IN_RECOVERY_MODE) && (GetBlock16 (Misc, SA_MISC_MMIO_SIZE) == 0)) {
    SetBlock16 (Misc, SA_MISC_OPTION56, SA_MISC_MMIO_FALLBACK);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OnPostMemPolicyForSa (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  POLICY_BLOCK_TABLE  *Table = nullptr;

  EFI_STATUS  Status = PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  VOID  *SaMisc = FindBlock (Table, &gSaMiscBlockGuid);
  if (SaMisc != nullptr) {
    SetBlockBit32 (SaMisc, SA_MISC_BLOCK_OPTIONS, 3, 1);
  }

  return EFI_SUCCESS;
}
