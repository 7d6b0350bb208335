/** @file
  Test image: publishes its view of DxeTestCounterLib's global and of its
  own table-library globals, and removes it again when unloaded.
**/
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include "DxeTestModules.h"

// Hands out one image's view of the library counter, gImageHandle and gBS through the function
// table mGlobals, which the entry point installs after registering GlobalsUnload, the function
// that takes it away again.
UINTN DxeTestCounterBump (VOID);
UINTN DxeTestCounterValue (VOID);
VOID  *DxeTestCounterAddress (VOID);

// The wrappers give the library's plain functions the EFIAPI calling convention the table's
// pointers need.
STATIC UINTN EFIAPI Bump (VOID) { return DxeTestCounterBump (); }
STATIC UINTN EFIAPI Value (VOID) { return DxeTestCounterValue (); }
STATIC VOID *EFIAPI CounterAddress (VOID) { return DxeTestCounterAddress (); }
STATIC EFI_HANDLE EFIAPI ImageHandle (VOID) { return gImageHandle; }
STATIC EFI_BOOT_SERVICES *EFIAPI BootServices (VOID) { return gBS; }

STATIC DXE_TEST_GLOBALS_PROTOCOL  mGlobals = { Bump, Value, CounterAddress, ImageHandle, BootServices };

STATIC
EFI_STATUS
EFIAPI
GlobalsUnload (
  IN EFI_HANDLE  Image
  )
{
  return gBS->UninstallProtocolInterface (Image, &gDxeTestGlobalsProtocolGuid, &mGlobals);
}

EXTERN_C
EFI_STATUS
EFIAPI
DxeTestGlobalsEntry (
  IN EFI_HANDLE        Image,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  EFI_STATUS                 Status;

  Status = gBS->HandleProtocol (Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Loaded->Unload = GlobalsUnload;
  // Image is not null, so the interface goes onto the image's own handle instead of a new one;
  // GlobalsUnload relies on finding it there.
  return gBS->InstallProtocolInterface (&Image, &gDxeTestGlobalsProtocolGuid, EFI_NATIVE_INTERFACE, &mGlobals);
}
