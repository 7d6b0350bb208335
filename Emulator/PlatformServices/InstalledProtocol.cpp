/** @file
  Installing a stand-in's table on a handle of its own.
**/
#include "PlatformServices.h"

namespace Emulator {

// Keeps at most one interface published at a time. Install withdraws the earlier one before asking
// for a new handle, and a non-null Handle_ marks something to withdraw, so after a failed Install,
// Uninstall does nothing.
EFI_STATUS InstalledProtocol::Install (EFI_BOOT_SERVICES *BootServices, EFI_GUID *Guid, VOID *Interface)
{
  Uninstall ();
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = BootServices->InstallProtocolInterface (&Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  if (!EFI_ERROR (Status)) {
    BootServices_ = BootServices;
    Guid_         = Guid;
    Interface_    = Interface;
    Handle_       = Handle;
  }
  return Status;
}

void InstalledProtocol::Uninstall ()
{
  if (Handle_ != nullptr) {
    BootServices_->UninstallProtocolInterface (Handle_, Guid_, Interface_);
    Handle_ = nullptr;
  }
}

}  // namespace Emulator
