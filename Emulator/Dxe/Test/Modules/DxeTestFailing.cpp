/** @file
  Test image whose entry point returns the status stored in the variable
  "EntryResult" (success when there is none).  Before failing it leaves a
  periodic timer and a protocol interface behind, as a careless driver
  would; the emulator must clean both up when it unloads the image.
**/
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include "DxeTestModules.h"

STATIC UINTN  mTicks;
STATIC UINT8  mLeftover;

STATIC
VOID
EFIAPI
OnTick (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  mTicks++;
}

EXTERN_C
EFI_STATUS
EFIAPI
DxeTestFailingEntry (
  IN EFI_HANDLE        Image,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Result;
  UINTN       Size;
  EFI_EVENT   Timer;
  EFI_HANDLE  Handle;

  Size = sizeof (Result);
  if (EFI_ERROR (gRT->GetVariable ((CHAR16 *)u"EntryResult", &gDxeTestVariableGuid, NULL, &Size, &Result))) {
    Result = EFI_SUCCESS;
  }
  if (EFI_ERROR (Result)) {
    if (!EFI_ERROR (gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, NULL, &Timer))) {
      gBS->SetTimer (Timer, TimerPeriodic, 10000);
    }
    Handle = NULL;
    gBS->InstallProtocolInterface (&Handle, &gDxeTestLeftoverProtocolGuid, EFI_NATIVE_INTERFACE, &mLeftover);
  }
  return Result;
}
