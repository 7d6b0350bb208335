/** @file
  PLATFORM_WATCHDOG_PPI on the PCH watchdog control register (ACPI I/O
  base + 0x54, always 32-bit port accesses) and the watchdog check at
  entry.  Without a readable, non-zero ACPI I/O base no operation touches
  any port.
**/
#include "SiliconInitPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>

/// Set by ExpectReset; from then on Arm leaves bit 22 clear.
STATIC BOOLEAN  mResetExpected = FALSE;

CONST PLATFORM_WATCHDOG_PPI  mPlatformWatchdogPpi = {
  WatchdogArm,
  WatchdogReadExpiry,
  WatchdogDisable,
  WatchdogExpectReset,
  WatchdogIsRequested,
  WatchdogIsRunning
};

/**
  The watchdog control port.

  @retval EFI_SUCCESS      *Port is ACPI base + 0x54.
  @retval EFI_UNSUPPORTED  The ACPI I/O base is 0.
  @retval other            The base could not be read (PMC hidden).
**/
STATIC
EFI_STATUS
WatchdogPort (
  OUT UINT16  *Port
  )
{
  UINT16      AcpiBase = 0;
  EFI_STATUS  Status   = ReadAcpiIoBase (&AcpiBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (AcpiBase == 0) {
    return EFI_UNSUPPORTED;
  }

  *Port = (UINT16)(AcpiBase + ACPI_WATCHDOG_CONTROL);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
WatchdogArm (
  IN UINT32  TimeoutSeconds
  )
{
  if ((TimeoutSeconds == 0) || (TimeoutSeconds > WDT_TIMEOUT_MASK)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT16      Port   = 0;
  EFI_STATUS  Status = WatchdogPort (&Port);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  Value = IoRead32 (Port) | WDT_ARM_BITS;
  if (!mResetExpected) {
    Value |= WDT_RESET_UNEXPECTED;
  }

  Value = (Value & ~WDT_TIMEOUT_MASK) | (TimeoutSeconds - 1);
  IoWrite32 (Port, Value);
  IoWrite32 (Port, Value | WDT_RELOAD);
  return EFI_SUCCESS;
}

STATIC
UINT32
ReadWatchdogRegister (
  VOID
  )
{
  UINT16  Port = 0;
  return EFI_ERROR (WatchdogPort (&Port)) ? 0 : IoRead32 (Port);
}

BOOLEAN
EFIAPI
WatchdogReadExpiry (
  VOID
  )
{
  return (ReadWatchdogRegister () & WDT_EXPIRED) != 0;
}

VOID
EFIAPI
WatchdogDisable (
  VOID
  )
{
  DisableWatchdog ();
}

VOID
EFIAPI
WatchdogExpectReset (
  VOID
  )
{
  mResetExpected = TRUE;
  UINT16  Port = 0;
  if (!EFI_ERROR (WatchdogPort (&Port))) {
    IoWrite32 (Port, IoRead32 (Port) & 0xFFBF7FFFU);
  }
}

BOOLEAN
EFIAPI
WatchdogIsRequested (
  VOID
  )
{
  return (ReadWatchdogRegister () & WDT_REQUEST_MASK) != 0;
}

BOOLEAN
EFIAPI
WatchdogIsRunning (
  VOID
  )
{
  return (ReadWatchdogRegister () & WDT_RUNNING) != 0;
}

BOOLEAN
EFIAPI
IsS3OrS4Resume (
  VOID
  )
{
  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) || (AcpiBase == 0)) {
    return FALSE;
  }

  if ((IoRead16 (AcpiBase + ACPI_PM1_STATUS) & PM1_STATUS_WAKE) == 0) {
    return FALSE;
  }

  UINT32  SleepType = IoRead32 (AcpiBase + ACPI_PM1_CONTROL) & PM1_SLEEP_TYPE_MASK;
  return (SleepType == PM1_SLEEP_TYPE_S3) || (SleepType == PM1_SLEEP_TYPE_S4);
}

VOID
EFIAPI
CheckWatchdogAtEntry (
  VOID
  )
{
  UINT16  Port = 0;
  if (EFI_ERROR (WatchdogPort (&Port))) {
    return;
  }

  UINT32  Value = IoRead32 (Port);
  if ((Value & WDT_ENTRY_BITS) != 0) {
    Value = (Value & ~WDT_RESET_UNEXPECTED) | WDT_EXPIRED | WDT_ENTRY_BITS;
  } else if (((Value & WDT_RESET_UNEXPECTED) != 0) && !IsS3OrS4Resume ()) {
    // The previous boot stopped without expecting a reset: let the
    // watchdog reset the platform one second from now.
    WatchdogArm (1);
    CpuDeadLoop ();
  } else {
    Value = (Value & ~WDT_EXPIRED) | WDT_ENTRY_BITS;
  }

  IoWrite32 (Port, Value);
  IoRead32 (Port);
}
