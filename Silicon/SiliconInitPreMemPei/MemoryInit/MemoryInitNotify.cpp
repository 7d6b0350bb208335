/** @file
  Arming memory initialisation: one notification, on the master-boot-mode
  PPI or (when the system agent asks memory init to wait for trusted
  execution) on TXT_INIT_DONE_PPI, that runs once.
**/
#include "MemoryInit.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SiliconPreMemMarkers.h>

EFI_STATUS
EFIAPI
RegisterMemoryInitNotify (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *PolicyTable = NULL;
  EFI_STATUS          Status       = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&PolicyTable);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  SA_MISC_EARLY_BLOCK  *SaMiscEarly = NULL;
  Status = FindPolicyBlock (PolicyTable, &gSaMiscEarlyBlockGuid, (VOID **)&SaMiscEarly);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  MEMORY_INIT_NOTIFY_RECORD  *Record = (MEMORY_INIT_NOTIFY_RECORD *)AllocateZeroPool (sizeof (MEMORY_INIT_NOTIFY_RECORD));
  if (Record == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Record->Signature     = MEMORY_INIT_NOTIFY_SIGNATURE;
  Record->Notify.Flags  = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Record->Notify.Guid   = ((SaMiscEarly->Reserved4C & BIT2) != 0) ? &gTxtInitDonePpiGuid : &gEfiPeiMasterBootModePpiGuid;
  Record->Notify.Notify = OnMemoryInitTrigger;
  Record->Context       = 0;
  Record->RanOnce       = 0;
  return PeiServicesNotifyPpi (&Record->Notify);
}

EFI_STATUS
EFIAPI
OnMemoryInitTrigger (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  MEMORY_INIT_NOTIFY_RECORD  *Record = MEMORY_INIT_NOTIFY_RECORD_FROM_NOTIFY (NotifyDescriptor);
  if (Record->RanOnce != 0) {
    return EFI_SUCCESS;
  }

  // Without the master boot mode the run waits for a later notification.
  VOID  *MasterBootMode = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiMasterBootModePpiGuid, 0, NULL, &MasterBootMode))) {
    return EFI_NOT_READY;
  }

  // Memory initialisation runs once, whatever its outcome.
  Record->RanOnce = 1;
  return MemoryInitMain (Record->Context, (CONST EFI_PEI_SERVICES **)PeiServices, Record);
}
