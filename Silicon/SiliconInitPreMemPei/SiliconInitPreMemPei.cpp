/** @file
  Entry point and phase sequence of the pre-memory silicon module.
**/
#include "SiliconInitPreMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

#define SPI_CONFIG(Register)   PCI_EXPRESS_LIB_ADDRESS (0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, Register)
#define P2SB_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, Register)

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mResetNotifyPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gResetNotifyPpiGuid,
  (VOID *)&mWatchdogResetNotifyPpi
};

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mPlatformWatchdogPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPlatformWatchdogPpiGuid,
  (VOID *)&mPlatformWatchdogPpi
};

// The dispatch form of notification lets the PEI core run OnPreMemPolicyReady from its dispatcher,
// and also covers a policy PPI that was installed before this registration.
STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mPreMemPolicyNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPreMemoryPolicyPpiGuid,
  OnPreMemPolicyReady
};

/// The flash-access instance and its descriptor, allocated together.
typedef struct {
  FLASH_ACCESS_INSTANCE   Instance;
  EFI_PEI_PPI_DESCRIPTOR  Descriptor;
} FLASH_ACCESS_ALLOCATION;

// The instance and descriptor share one pool block that stays allocated, because the PEI core
// keeps the descriptor's address and the descriptor points at the PPI inside the instance.
STATIC
VOID
InstallFlashAccessPpi (
  VOID
  )
{
  FLASH_ACCESS_ALLOCATION  *Allocation = (FLASH_ACCESS_ALLOCATION *)AllocateZeroPool (sizeof (FLASH_ACCESS_ALLOCATION));
  if (Allocation == NULL) {
    // Later users find no flash-access PPI.
    return;
  }

  BuildFlashAccessInstance (&Allocation->Instance);
  Allocation->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Allocation->Descriptor.Guid  = &gFlashAccessPpiGuid;
  Allocation->Descriptor.Ppi   = &Allocation->Instance.Ppi;
  PeiServicesInstallPpi (&Allocation->Descriptor);
}

// The PPIs installed here need no policy, so other modules can find them before the policy
// notification runs.
VOID
EFIAPI
PreparePchAtEntry (
  VOID
  )
{
  // The PCH sideband register window.
  BuildResourceDescriptorHob (EFI_RESOURCE_MEMORY_MAPPED_IO, SIDEBAND_WINDOW_ATTRIBUTES, SIDEBAND_WINDOW_BASE,
                              SIDEBAND_WINDOW_LENGTH);
  BuildMemoryAllocationHob (SIDEBAND_WINDOW_BASE, SIDEBAND_WINDOW_LENGTH, EfiMemoryMappedIO);

  CheckWatchdogAtEntry ();

  PeiServicesInstallPpi (&mResetNotifyPpiDescriptor);
  PeiServicesInstallPpi (&mPlatformWatchdogPpiDescriptor);
  InstallResetPpi ();

  // The base goes in before memory decoding is enabled, and both precede InstallFlashAccessPpi, so
  // the instance is built with the controller's window open.
  PciExpressWrite32 (SPI_CONFIG (PCI_BAR0_REGISTER), SPI_BAR_VALUE);
  PciExpressOr16 (SPI_CONFIG (PCI_COMMAND_REGISTER), PCI_COMMAND_MEMORY_SPACE);
  InstallFlashAccessPpi ();
  IoWrite8 (POST_CODE_PORT, 0x00);

  // A zero top byte means the bridge has no usable base yet. After programming it reads 0xFD and
  // is left alone, and a hidden device reading all ones gives 0xFF and is skipped as well.
  if ((PciExpressRead32 (P2SB_CONFIG (PCI_BAR0_REGISTER)) >> 24) == 0) {
    PciExpressWrite32 (P2SB_CONFIG (PCI_BAR0_REGISTER), SIDEBAND_WINDOW_BASE);
    PciExpressOr16 (P2SB_CONFIG (PCI_COMMAND_REGISTER), PCI_COMMAND_MEMORY_SPACE);
  }

  // A hidden PMC leaves the PWRM base unread: the early set-up then skips
  // everything at that base.
  UINT32  PwrmBase = 0;
  if (EFI_ERROR (ReadPwrmBase (&PwrmBase))) {
    PwrmBase = 0;
  }

  IoWrite8 (POST_CODE_PORT, 0x02);
  InitPchAtEntry (PwrmBase);
  IoWrite8 (POST_CODE_PORT, 0x7F);
}

EFI_STATUS
EFIAPI
SiliconInitPreMemEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  PreparePchAtEntry ();
  PeiServicesNotifyPpi (&mPreMemPolicyNotify);
  return EFI_SUCCESS;
}

VOID
EFIAPI
ResetSleepTypeOnColdBoot (
  VOID
  )
{
  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) || (AcpiBase == 0)) {
    return;
  }

  // On a wake the sleep type still tells which state is being resumed, so it must survive.
  if ((IoRead16 (AcpiBase + ACPI_PM1_STATUS) & PM1_STATUS_WAKE) != 0) {
    return;
  }

  // Setting the whole field turns an old S3 value of 0x1400 into 0x1C00, which matches neither S3
  // nor S4. Sleep enable is not among the bits added.
  IoWrite16 (AcpiBase + ACPI_PM1_CONTROL, (UINT16)(IoRead16 (AcpiBase + ACPI_PM1_CONTROL) | PM1_SLEEP_TYPE_MASK));
}

EFI_STATUS
EFIAPI
OnPreMemPolicyReady (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  VOID  *PostMemoryPolicy = NULL;
  if (!EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, &PostMemoryPolicy))) {
    // Memory exists already: the pre-memory steps are done.
    return EFI_SUCCESS;
  }

  POLICY_BLOCK_TABLE  *PolicyTable = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&PolicyTable))) {
    // Without a table the PCH and processor steps still run, and receive NULL.
    PolicyTable = NULL;
  }

  // The message PPI is installed on success of the ME steps alone; their failure does not stop the
  // steps below.
  if (!EFI_ERROR (RunMeEarlySteps ())) {
    InstallMeMessagePpi ();
  }

  RunPchEarlySteps (PolicyTable);
  RunCpuEarlySteps (PolicyTable);
  ResetSleepTypeOnColdBoot ();
  RunSaEarlySteps ();
  // Memory initialisation is armed last, once the PCH, processor and system-agent steps have run;
  // no status from them holds it back.
  RegisterMemoryInitNotify ();
  return EFI_SUCCESS;
}
