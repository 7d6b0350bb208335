/** @file
  Component Name and Component Name 2 of a Wi-Fi UNDI driver.
**/
#include "WifiStationImpl.h"
#include <Library/UefiLib.h>

STATIC EFI_STATUS EFIAPI UndiGetDriverName (IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN CHAR8 *Language, OUT CHAR16 **DriverName);
STATIC EFI_STATUS EFIAPI UndiGetControllerName (IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle, IN CHAR8 *Language, OUT CHAR16 **ControllerName);

// Both protocols share the same two functions and differ in the language code format: ISO 639-2
// ("eng") for the older one, RFC 4646 ("en") for Component Name 2.
EFI_COMPONENT_NAME_PROTOCOL   gUndiComponentName  = { UndiGetDriverName, UndiGetControllerName, (CHAR8 *) "eng" };
EFI_COMPONENT_NAME2_PROTOCOL  gUndiComponentName2 = { UndiGetDriverName, UndiGetControllerName, (CHAR8 *) "en" };

// One entry serves both code formats, as its language field lists "eng" and "en". The NULL pair
// ends the table and must stay last, since the lookup receives no length.
STATIC EFI_UNICODE_STRING_TABLE  mUndiDriverName[] = {
  { (CHAR8 *) "eng;en", (CHAR16 *) u"UNDI32 Driver" },
  { NULL,               NULL                        }
};

STATIC EFI_UNICODE_STRING_TABLE  mUndiControllerName[] = {
  { (CHAR8 *) "eng;en", (CHAR16 *) u"UNDI32 Controller" },
  { NULL,               NULL                            }
};

STATIC
EFI_STATUS
EFIAPI
UndiGetDriverName (
  IN  EFI_COMPONENT_NAME2_PROTOCOL  *This,
  IN  CHAR8                         *Language,
  OUT CHAR16                        **DriverName
  )
{
  // The address of This tells which protocol was called. The last argument is TRUE for the older
  // one, making the lookup treat Language as an ISO 639-2 code.
  return LookupUnicodeString2 (Language, This->SupportedLanguages, mUndiDriverName, DriverName, (BOOLEAN) (This == &gUndiComponentName));
}

STATIC
EFI_STATUS
EFIAPI
UndiGetControllerName (
  IN  EFI_COMPONENT_NAME2_PROTOCOL  *This,
  IN  EFI_HANDLE                    ControllerHandle,
  IN  EFI_HANDLE                    ChildHandle,
  IN  CHAR8                         *Language,
  OUT CHAR16                        **ControllerName
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo;
  EFI_STATUS           Status;

  // Only the controller has a name here; a query about a child is declined.
  if (ChildHandle != NULL) {
    return EFI_UNSUPPORTED;
  }

  //
  // The controller must be managed by this driver: its PCI I/O is then
  // already open BY_DRIVER.
  //
  Status = gBS->OpenProtocol (ControllerHandle, &gEfiPciIoProtocolGuid, (VOID **) &PciIo, gUndiDriverBinding.DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // A successful open means this driver was not managing the controller. The open made just for
  // the test has to be undone, or the controller would stay claimed.
  if (!EFI_ERROR (Status)) {
    gBS->CloseProtocol (ControllerHandle, &gEfiPciIoProtocolGuid, gUndiDriverBinding.DriverBindingHandle, ControllerHandle);
    return EFI_UNSUPPORTED;
  }

  // EFI_ALREADY_STARTED is the expected answer for a managed controller; other errors go back to
  // the caller unchanged.
  if (Status != EFI_ALREADY_STARTED) {
    return Status;
  }

  return LookupUnicodeString2 (Language, This->SupportedLanguages, mUndiControllerName, ControllerName, (BOOLEAN) (This == &gUndiComponentName));
}
