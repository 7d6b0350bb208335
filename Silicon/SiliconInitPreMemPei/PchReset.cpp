/** @file
  RESET_NOTIFY_PPI (this module's instance tells the watchdog a reset is
  expected), the notification of every installed instance before a reset,
  and the two reset services: EFI_PEI_RESET2_PPI and PCH_RESET_PPI.
**/
#include "SiliconInitPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/Reset2.h>
#include <Ppi/SiliconPreMemMarkers.h>

// Yields a PciExpressLib address on bus 0, meant for calls such as PciExpressOr32 and not for
// dereferencing.
#define PMC_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, PCH_PMC_DEVICE, PCH_PMC_FUNCTION, Register)

// NotifyResetCallbacks reaches this instance only once it is installed under gResetNotifyPpiGuid,
// which InstallResetPpi does not do.
CONST RESET_NOTIFY_PPI  mWatchdogResetNotifyPpi = { WatchdogResetCallback };

EFI_STATUS
EFIAPI
WatchdogResetCallback (
  IN UINT32  ResetType
  )
{
  WatchdogExpectReset ();
  return EFI_SUCCESS;
}

// Walks the instances from 0 upwards until PeiServicesLocatePpi fails, which marks the end of the
// list. The callbacks' own results are dropped, so one failing callback stops neither the others
// nor the reset.
EFI_STATUS
EFIAPI
NotifyResetCallbacks (
  IN UINT32  ResetType
  )
{
  for (UINTN Instance = 0;; Instance++) {
    RESET_NOTIFY_PPI  *Notify = NULL;
    if (EFI_ERROR (PeiServicesLocatePpi (&gResetNotifyPpiGuid, Instance, NULL, (VOID **)&Notify))) {
      break;
    }

    Notify->ResetCallback (ResetType);
  }

  return EFI_SUCCESS;
}

// The callbacks run first because nothing after the write to the reset port can be relied on to
// execute. The ETR3 bit must also be set before that write, as it turns an ordinary cold reset
// into a global one.
VOID
EFIAPI
GlobalReset (
  VOID
  )
{
  NotifyResetCallbacks (RESET_NOTIFY_GLOBAL);
  PciExpressOr32 (PMC_CONFIG (PMC_ETR3), PMC_ETR3_CF9_GLOBAL_RESET);
  VOID  *MeMemoryReady = NULL;
  // Only the presence of the PPI matters; the located pointer is not used. The write to the reset
  // port follows whether or not the ME was asked.
  if (!EFI_ERROR (PeiServicesLocatePpi (&gMeMemoryReadyPpiGuid, 0, NULL, &MeMemoryReady))) {
    MeRequestGlobalReset ();
  }

  IoWrite8 (RESET_CONTROL_PORT, RESET_CONTROL_COLD);
}

// The shutdown callbacks run before the ACPI base is checked, so without a base they have been
// told of a shutdown and the function still returns to its caller.
VOID
EFIAPI
PowerOffPlatform (
  VOID
  )
{
  NotifyResetCallbacks (RESET_NOTIFY_SHUTDOWN);
  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) || (AcpiBase == 0)) {
    // No ACPI I/O block to put the platform to sleep through.
    return;
  }

  IoWrite32 (AcpiBase + ACPI_GPE_CONTROL_9C, 0);
  // PM1 status bits are cleared by writing one, so this drops a latched button press that could
  // otherwise wake the platform at once.
  IoWrite16 (AcpiBase + ACPI_PM1_STATUS, PM1_STATUS_POWER_BUTTON);
  // The enable bit is masked out so that the sleep type is in place first; the second write, with
  // the enable bit added, starts the transition.
  UINT32  Control = (IoRead32 (AcpiBase + ACPI_PM1_CONTROL) & ~PM1_SLEEP_ENABLE) | PM1_SLEEP_TYPE_MASK;
  IoWrite32 (AcpiBase + ACPI_PM1_CONTROL, Control);
  IoWrite32 (AcpiBase + ACPI_PM1_CONTROL, Control | PM1_SLEEP_ENABLE);
}

VOID
EFIAPI
ResetPlatformSystem (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID            *ResetData OPTIONAL
  )
{
  switch (ResetType) {
    case EfiResetCold:
      NotifyResetCallbacks (RESET_NOTIFY_COLD);
      IoWrite8 (RESET_CONTROL_PORT, RESET_CONTROL_COLD);
      break;

    case EfiResetWarm:
      NotifyResetCallbacks (RESET_NOTIFY_WARM);
      IoWrite8 (RESET_CONTROL_PORT, RESET_CONTROL_WARM);
      break;

    case EfiResetShutdown:
      PowerOffPlatform ();
      break;

    case EfiResetPlatformSpecific:
      // The request GUID ends the reset data; shorter data (or none) cannot
      // hold it and asks for nothing.
      if ((ResetData != NULL) && (DataSize >= sizeof (EFI_GUID)) &&
          CompareGuid ((CONST EFI_GUID *)((UINT8 *)ResetData + DataSize - sizeof (EFI_GUID)), &gResetRequestDataGuid))
      {
        // With 40 bytes of reset data the 16-byte GUID is read at offset 24. Any other GUID leaves
        // the platform running.
        GlobalReset ();
      }

      break;

    default:
      break;
  }
}

// Takes the RESET_NOTIFY_* values, not EFI_RESET_TYPE. An unknown value is refused before any
// callback runs. EFI_SUCCESS is also returned when PowerOffPlatform found no ACPI base.
EFI_STATUS
EFIAPI
PchReset (
  IN EFI_PEI_SERVICES  **PeiServices,
  IN UINT32            PchResetType
  )
{
  switch (PchResetType) {
    case RESET_NOTIFY_COLD:
      NotifyResetCallbacks (RESET_NOTIFY_COLD);
      IoWrite8 (RESET_CONTROL_PORT, RESET_CONTROL_COLD);
      break;

    case RESET_NOTIFY_WARM:
      NotifyResetCallbacks (RESET_NOTIFY_WARM);
      IoWrite8 (RESET_CONTROL_PORT, RESET_CONTROL_WARM);
      break;

    case RESET_NOTIFY_SHUTDOWN:
      PowerOffPlatform ();
      break;

    case RESET_NOTIFY_GLOBAL:
      GlobalReset ();
      break;

    default:
      return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

// The descriptors and PPIs come from the pool because the PPI database keeps pointers to them
// after this function returns. If the second pair cannot be allocated, the PCH reset PPI stays
// installed.
EFI_STATUS
EFIAPI
InstallResetPpi (
  VOID
  )
{
  EFI_PEI_PPI_DESCRIPTOR  *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)AllocatePool (sizeof (EFI_PEI_PPI_DESCRIPTOR));
  PCH_RESET_PPI           *PchResetPpi = (PCH_RESET_PPI *)AllocatePool (sizeof (PCH_RESET_PPI));
  if ((Descriptor == NULL) || (PchResetPpi == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  PchResetPpi->Reset = PchReset;
  // The terminate flag makes this a list of one entry; without it the install would read on past
  // the descriptor.
  Descriptor->Flags  = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid   = &gPchResetPpiGuid;
  Descriptor->Ppi    = PchResetPpi;
  PeiServicesInstallPpi (Descriptor);

  EFI_PEI_PPI_DESCRIPTOR  *Reset2Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)AllocatePool (sizeof (EFI_PEI_PPI_DESCRIPTOR));
  EFI_PEI_RESET2_PPI      *Reset2Ppi        = (EFI_PEI_RESET2_PPI *)AllocatePool (sizeof (EFI_PEI_RESET2_PPI));
  if ((Reset2Descriptor == NULL) || (Reset2Ppi == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  Reset2Ppi->ResetSystem  = ResetPlatformSystem;
  Reset2Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Reset2Descriptor->Guid  = &gEfiPeiReset2PpiGuid;
  Reset2Descriptor->Ppi   = Reset2Ppi;
  return PeiServicesInstallPpi (Reset2Descriptor);
}
