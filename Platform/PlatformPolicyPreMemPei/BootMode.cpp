/** @file
  Boot mode: the sleep state the chipset reports, power failure, the RTC's
  power, the boot-with-defaults request kept in the settings store and the
  board's recovery detectors; then the master-boot-mode PPI (and in
  recovery the boot-in-recovery PPI).
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/BootInRecoveryMode.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/SettingsToken.h>

#define RTC_ALT_ACCESS_REGISTER   0xFDC431FCU
#define RTC_ALT_ACCESS            BIT17
#define CMOS_INDEX_PORT           0x70
#define CMOS_DATA_PORT            0x71
// The index written to the CMOS port is 0x0E, the byte whose bits 6 and 7 RtcLostPower tests.
#define RTC_REGISTER_D_DIAG       0x0E
#define RTC_POWER_LOST_BITS       (BIT6 | BIT7)
#define LPC_IO_DECODE             0x80
#define LPC_IO_ENABLE             0x82
#define LPC_KBC_DECODE            BIT10
#define DMI_IO_DECODE_MIRROR      0xFDEF2770U
#define DMI_IO_ENABLE_MIRROR      0xFDEF2774U
#define STATUS_RECOVERY_BY_USER   0x03031003U

namespace {

// Carries no interface: its presence alone tells other modules that the boot mode is settled. It
// must therefore be installed after PeiServicesSetBootMode.
EFI_PEI_PPI_DESCRIPTOR  mMasterBootModePpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMasterBootModePpiGuid, nullptr
};
EFI_PEI_PPI_DESCRIPTOR  mRecoveryModePpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiBootInRecoveryModePpiGuid, nullptr
};

// Reports no request. As the only entry in the detector table, it leaves an already set recovery
// mode as the one source of recovery.
BOOLEAN
EFIAPI
NoRecoveryJumper (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  return FALSE;
}

/// The board's recovery detectors, NULL-terminated.
CONST RECOVERY_DETECTOR  mRecoveryDetectors[] = { NoRecoveryJumper, nullptr };

UINT16
AcpiBase (
  VOID
  )
{
  UINT16  Base = 0;
  (VOID)ReadAcpiIoBase (&Base);
  return Base;
}

// Returns null when the settings PPI is not installed. MarkRtcPowerLoss then does nothing, and
// ConsumeDefaultsRequest reports no request.
SETTINGS_TOKEN_PPI *
LocateSettings (
  VOID
  )
{
  SETTINGS_TOKEN_PPI  *Settings = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gSettingsTokenPpiGuid, 0, nullptr, (VOID **)&Settings))) {
    return nullptr;
  }

  return Settings;
}

/// CMOS register 0x0E bits 6-7: the RTC lost power or its time is invalid.
BOOLEAN
RtcLostPower (
  VOID
  )
{
  // The CMOS index port cannot normally be read back, so alternate access is switched on just for
  // reading the current index and off again before the port is used.
  MmioOr32 (RTC_ALT_ACCESS_REGISTER, RTC_ALT_ACCESS);
  UINT8  Index = IoRead8 (CMOS_INDEX_PORT);
  MmioAnd32 (RTC_ALT_ACCESS_REGISTER, ~(UINT32)RTC_ALT_ACCESS);
  // The mask keeps bit 7, which on this port disables NMI, so selecting the register does not
  // change the NMI state. A previous index of 0x8F gives 0x8E, and 0x0B gives 0x0E.
  IoWrite8 (CMOS_INDEX_PORT, (UINT8)((Index & 0x8E) | RTC_REGISTER_D_DIAG));
  return (IoRead8 (CMOS_DATA_PORT) & RTC_POWER_LOST_BITS) != 0;
}

}  // namespace

// Opens the keyboard controller's I/O range in the LPC bridge and repeats the setting in the DMI
// registers. The two sides have to agree, so a change to one register needs the same change in its
// mirror.
VOID
EFIAPI
EnableKeyboardDecode (
  VOID
  )
{
  UINTN   Lpc    = PCI_EXPRESS_LIB_ADDRESS (0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, 0);
  UINT16  Decode = PciExpressRead16 (Lpc + LPC_IO_DECODE);

  // The decode value is written back as it was read; the write that follows gives the mirror the
  // same value.
  PciExpressWrite16 (Lpc + LPC_IO_DECODE, Decode);
  MmioWrite16 (DMI_IO_DECODE_MIRROR, Decode);
  PciExpressOr16 (Lpc + LPC_IO_ENABLE, LPC_KBC_DECODE);
  MmioOr16 (DMI_IO_ENABLE_MIRROR, LPC_KBC_DECODE);
}

// Checks the current boot mode first and asks the detectors only if it is not recovery already.
// The first detector that answers TRUE ends the search, and only that path reports the status
// code.
BOOLEAN
EFIAPI
IsRecoveryRequested (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_BOOT_MODE  Mode;

  if (!EFI_ERROR (PeiServicesGetBootMode (&Mode)) && (Mode == BOOT_IN_RECOVERY_MODE)) {
    return TRUE;
  }

  // The loop has no count and stops at the null entry, so new detectors must be added before it.
  for (UINTN Index = 0; mRecoveryDetectors[Index] != nullptr; Index++) {
    if (mRecoveryDetectors[Index](PeiServices)) {
      (VOID)PeiServicesReportStatusCode (EFI_PROGRESS_CODE, STATUS_RECOVERY_BY_USER, 0, nullptr, nullptr);
      return TRUE;
    }
  }

  return FALSE;
}

// Overwrites the same state token that ConsumeDefaultsRequest reads, so any request stored there
// is replaced. DetermineBootMode selects default settings itself right after this call.
VOID
EFIAPI
MarkRtcPowerLoss (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  SETTINGS_TOKEN_PPI  *Settings = LocateSettings ();

  if (Settings != nullptr) {
    UINT8  Value = SETTINGS_CMOS_FLAG_RESTORED;
    (VOID)Settings->SettingsSetToken ((EFI_PEI_SERVICES **)PeiServices, SETTINGS_TOKEN_CMOS_STATE,
                                      &gMainSettingsNamespaceGuid, 1, &Value);
  }
}

// Takes the request at most once: a pending state is set back to valid before TRUE is returned, so
// the next boot does not load defaults again.
BOOLEAN
EFIAPI
ConsumeDefaultsRequest (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  // Preset to valid, so a read that fails without storing a value counts as no request.
  UINT8               Value    = SETTINGS_CMOS_FLAG_VALID;
  UINTN               Size     = 1;
  SETTINGS_TOKEN_PPI  *Settings = LocateSettings ();

  if (Settings == nullptr) {
    return FALSE;
  }

  (VOID)Settings->SettingsGetToken ((EFI_PEI_SERVICES **)PeiServices, SETTINGS_TOKEN_CMOS_STATE,
                                    &gMainSettingsNamespaceGuid, &Size, &Value);
  if (Value != SETTINGS_CMOS_FLAG_DEFAULTS_PENDING) {
    return FALSE;
  }

  Value = SETTINGS_CMOS_FLAG_VALID;
  (VOID)Settings->SettingsSetToken ((EFI_PEI_SERVICES **)PeiServices, SETTINGS_TOKEN_CMOS_STATE,
                                    &gMainSettingsNamespaceGuid, Size, &Value);
  return TRUE;
}

// Settles the mode in steps where a later one can replace an earlier one: sleep state, recovery,
// RTC power loss, then a stored defaults request. The mode is set before the PPIs that announce it
// are installed.
EFI_STATUS
EFIAPI
DetermineBootMode (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_BOOT_MODE  Mode = BOOT_WITH_FULL_CONFIGURATION;

  // Only a recovery mode set earlier is carried over; a failed read or another mode starts again
  // from full configuration.
  if (EFI_ERROR (PeiServicesGetBootMode (&Mode)) || (Mode != BOOT_IN_RECOVERY_MODE)) {
    Mode = BOOT_WITH_FULL_CONFIGURATION;
  }

  UINT8   PmconB   = PciExpressRead8 (PCI_EXPRESS_LIB_ADDRESS (0, PCH_PMC_DEVICE, PCH_PMC_FUNCTION, PMC_GEN_PMCON_B));
  UINT16  Status   = IoRead16 (AcpiBase () + ACPI_PM1_STS);
  UINT32  Sleep    = IoRead32 (AcpiBase () + ACPI_PM1_CNT) & PM1_CNT_SLP_TYP_MASK;
  // A sleep type of S3 is not enough. The wake status must be set, with no power failure and no
  // power-button override, since either of those means that memory may not have been kept. If one
  // test fails, the boot continues on the normal path below.
  BOOLEAN Resuming = ((PmconB & PMC_PWR_FLR) == 0) && ((Status & PM1_STS_PWRBTNOR) == 0) &&
                     ((Status & PM1_STS_WAK) != 0) && (Sleep == PM1_CNT_SLP_TYP_S3);
  if (Resuming) {
    Mode = BOOT_ON_S3_RESUME;
  } else {
    if (Sleep == PM1_CNT_SLP_TYP_S4) {
      Mode = BOOT_ON_S4_RESUME;
    }

    EnableKeyboardDecode ();
    if (IsRecoveryRequested (PeiServices)) {
      Mode = BOOT_IN_RECOVERY_MODE;
    }
  }

  // Lost RTC power replaces full configuration and both resume modes, but not recovery. It also
  // moves an S3 resume to default settings, so the test below may then consume a request.
  if (RtcLostPower () && (Mode != BOOT_IN_RECOVERY_MODE)) {
    MarkRtcPowerLoss (PeiServices);
    Mode = BOOT_WITH_DEFAULT_SETTINGS;
  }

  //
  // A pending defaults request waits while the platform resumes from S3:
  // taking it would turn the resume into a configuration boot and lose the
  // suspended system.  The next boot that is not a resume takes it.
  //
  if ((Mode != BOOT_ON_S3_RESUME) && ConsumeDefaultsRequest (PeiServices)) {
    Mode = BOOT_WITH_DEFAULT_SETTINGS;
  }

  (VOID)PeiServicesSetBootMode (Mode);
  (VOID)PeiServicesInstallPpi (&mMasterBootModePpi);

  VOID  *Recovery = nullptr;
  // Reads the mode back from the boot-mode service and installs the recovery PPI only if none is
  // present, which avoids a second instance.
  if (!EFI_ERROR (PeiServicesGetBootMode (&Mode)) && (Mode == BOOT_IN_RECOVERY_MODE) &&
      EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiBootInRecoveryModePpiGuid, 0, nullptr, &Recovery))) {
    (VOID)PeiServicesInstallPpi (&mRecoveryModePpi);
  }

  return EFI_SUCCESS;
}
