/** @file
  Stand-in for the firmware's supplicant driver: the Supplicant service
  binding on the image handle (no children), removed again by Unload.
**/
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/Supplicant.h>

// Refuses to create children and leaves ChildHandle untouched; the binding is there to be found,
// not used.
STATIC
EFI_STATUS
EFIAPI
SupplicantCreateChild (
  IN     EFI_SERVICE_BINDING_PROTOCOL  *This,
  IN OUT EFI_HANDLE                    *ChildHandle
  )
{
  return EFI_UNSUPPORTED;
}

STATIC
EFI_STATUS
EFIAPI
SupplicantDestroyChild (
  IN EFI_SERVICE_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                    ChildHandle
  )
{
  return EFI_UNSUPPORTED;
}

STATIC EFI_SERVICE_BINDING_PROTOCOL  mSupplicantServiceBinding = { SupplicantCreateChild, SupplicantDestroyChild };

// Passes the same handle, GUID and interface pointer that the entry point installed, as the
// uninstall needs all three to match. If it fails, the error is returned and the image stays
// loaded.
STATIC
EFI_STATUS
EFIAPI
EmuSupplicantUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  return gBS->UninstallProtocolInterface (ImageHandle, &gEfiSupplicantServiceBindingProtocolGuid,
                                          &mSupplicantServiceBinding);
}

EXTERN_C
EFI_STATUS
EFIAPI
EmuSupplicantEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  // A copy, because InstallProtocolInterface takes a pointer to the handle. As it isn't null, the
  // protocol is added to the image handle and no new handle is made.
  EFI_HANDLE                 Handle = ImageHandle;
  EFI_STATUS                 Status;

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Without this hook the image couldn't be unloaded and the binding would stay installed.
  LoadedImage->Unload = EmuSupplicantUnload;
  return gBS->InstallProtocolInterface (&Handle, &gEfiSupplicantServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &mSupplicantServiceBinding);
}
