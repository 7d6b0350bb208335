/** @file
  The persistent watchdog setting: when an operating-system agent asked
  for the watchdog to run through this boot ("WdtPersistentData" = 1), or
  the watchdog is requested or already running (after a reset it caused),
  it is armed again with the platform's time-out (PCD 0x109); otherwise
  it is disarmed.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/PeiServicesLib.h>

#define PCD_WATCHDOG_TIMEOUT       0x109
#define WATCHDOG_PERSISTENT_KEEP   1

namespace {

UINT8
ReadPersistentByte (
  VOID
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;
  UINT8                            Byte       = 0;
  UINTN                            Size       = sizeof (Byte);

  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables)) ||
      EFI_ERROR (Variables->GetVariable (Variables, u"WdtPersistentData", &gWdtPersistentDataGuid, nullptr, &Size, &Byte)))
  {
    return 0;
  }

  return Byte;
}

}  // namespace

EFI_STATUS
EFIAPI
ApplyPersistentWatchdogSetting (
  IN PLATFORM_WATCHDOG_PPI  *Watchdog
  )
{
  UINT8  Keep = ReadPersistentByte ();

  if (Watchdog->IsRequested () || Watchdog->IsRunning () || (Keep == WATCHDOG_PERSISTENT_KEEP)) {
    PCD_PPI  *Pcd     = LocatePcdPpi ();
    UINT8    Timeout  = (Pcd != nullptr) ? Pcd->Get8 (PCD_WATCHDOG_TIMEOUT) : 0;
    (VOID)Watchdog->Arm (Timeout);
  } else {
    Watchdog->Disable ();
  }

  return EFI_SUCCESS;
}
