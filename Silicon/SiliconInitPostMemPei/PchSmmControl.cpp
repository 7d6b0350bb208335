/** @file
  EFI_PEI_MM_CONTROL_PPI on the PCH: a software SMI through the APM
  control port 0xB2 with the SMI status cleared and end-of-SMI set first.
**/
#include "PchPostMem.h"

#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>

#define ACPI_PM1_STATUS          0x00
#define ACPI_SMI_ENABLE          0x30
#define ACPI_SMI_STATUS          0x34
#define PM1_POWER_BUTTON_OVERRIDE 0x0800
#define SMI_GLOBAL_ENABLE        BIT0
#define SMI_END_OF_SMI           BIT1
#define SMI_APM                  BIT5
#define APM_CONTROL_PORT         0xB2
#define SMI_DEFAULT_COMMAND      0xFF

STATIC CONST EFI_PEI_MM_CONTROL_PPI  mSmmControl = { SmmControlTrigger, SmmControlClear };

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mSmmControlPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMmControlPpiGuid,
  (VOID *)&mSmmControl
};

EFI_STATUS
EFIAPI
InstallPchSmmControl (
  VOID
  )
{
  return PeiServicesInstallPpi (&mSmmControlPpi);
}

/// The ACPI I/O base, or an error when the PMC does not give one: no
/// access is made near port 0 on a hidden PMC or an unprogrammed base.
STATIC
EFI_STATUS
AcpiIoBase (
  OUT UINT16  *Base
  )
{
  EFI_STATUS  Status = ReadAcpiIoBase (Base);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return (*Base == 0) ? EFI_NOT_READY : EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ClearSmiStatusAndSetEos (
  VOID
  )
{
  UINT16      Base   = 0;
  EFI_STATUS  Status = AcpiIoBase (&Base);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  IoWrite16 (Base + ACPI_PM1_STATUS, PM1_POWER_BUTTON_OVERRIDE);
  IoWrite32 (Base + ACPI_SMI_STATUS, SMI_APM);
  IoOr32 (Base + ACPI_SMI_ENABLE, SMI_END_OF_SMI);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmControlTrigger (
  IN EFI_PEI_SERVICES        **PeiServices,
  IN EFI_PEI_MM_CONTROL_PPI  *This,
  IN OUT INT8                *ArgumentBuffer OPTIONAL,
  IN OUT UINTN               *ArgumentBufferSize OPTIONAL,
  IN BOOLEAN                 Periodic OPTIONAL,
  IN UINTN                   ActivationInterval OPTIONAL
  )
{
  if (Periodic) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8  Command = SMI_DEFAULT_COMMAND;
  if (ArgumentBuffer != NULL) {
    if ((ArgumentBufferSize == NULL) || (*ArgumentBufferSize != 1)) {
      return EFI_INVALID_PARAMETER;
    }

    Command = (UINT8)*ArgumentBuffer;
  }

  EFI_STATUS  Status = ClearSmiStatusAndSetEos ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT16  Base = 0;
  AcpiIoBase (&Base);
  IoOr32 (Base + ACPI_SMI_ENABLE, SMI_GLOBAL_ENABLE | SMI_APM);
  IoWrite8 (APM_CONTROL_PORT, Command);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmControlClear (
  IN EFI_PEI_SERVICES        **PeiServices,
  IN EFI_PEI_MM_CONTROL_PPI  *This,
  IN BOOLEAN                 Periodic OPTIONAL
  )
{
  if (Periodic) {
    return EFI_INVALID_PARAMETER;
  }

  return ClearSmiStatusAndSetEos ();
}
