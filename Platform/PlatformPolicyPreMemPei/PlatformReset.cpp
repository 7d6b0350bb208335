/** @file
  EFI_PEI_RESET_PPI ResetSystem of this module: a full platform reset
  through port 0xCF9, after every RESET_NOTIFY_PPI instance was told (so an
  armed watchdog knows the reset is expected and does not report it as a
  hang on the next boot).
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/ResetNotify.h>

#define RESET_CONTROL_PORT  0xCF9
#define RESET_FULL          0x0E

EFI_STATUS
EFIAPI
PchResetSystem (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  for (UINTN Instance = 0; ; Instance++) {
    RESET_NOTIFY_PPI  *Notify = nullptr;
    if (EFI_ERROR (PeiServicesLocatePpi (&gResetNotifyPpiGuid, Instance, nullptr, (VOID **)&Notify))) {
      break;
    }

    (VOID)Notify->ResetCallback (RESET_NOTIFY_COLD);
  }

  IoWrite8 (RESET_CONTROL_PORT, RESET_FULL);
  CpuDeadLoop ();
  return EFI_DEVICE_ERROR;
}
