// The firmware-provider stand-in.
#include <IntelWifi/IwlFirmwareProvider.h>

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {
// Publishes a firmware file through a UEFI protocol. The protocol's functions receive no object
// pointer, so they find their data through this one, which names the provider constructed last.
// With no live provider, GetSize returns 0 and the two copy functions leave the buffer alone.
IwlFirmwareProvider  *gLive = nullptr;
}

IwlFirmwareProvider::IwlFirmwareProvider (std::string Name, std::vector<uint8_t> File)
  : Name (std::move (Name)), File (std::move (File)), Protocol { GetName, GetSize, GetImage }
{
  gLive = this;
}

IwlFirmwareProvider::~IwlFirmwareProvider ()
{
  Uninstall ();
  // An older provider going away must not disconnect a newer one that has replaced it.
  if (gLive == this) {
    gLive = nullptr;
  }
}

EFI_STATUS IwlFirmwareProvider::Install (EFI_BOOT_SERVICES *Services)
{
  Bs = Services;
  return Bs->InstallProtocolInterface (&Handle, &gIwlFirmwareProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol);
}

EFI_STATUS IwlFirmwareProvider::Uninstall ()
{
  if ((Bs == nullptr) || (Handle == nullptr)) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS  Status = Bs->UninstallProtocolInterface (Handle, &gIwlFirmwareProtocolGuid, &Protocol);
  // Handle is cleared only on success, so a failed removal can be tried again, while a second call
  // after success returns EFI_NOT_STARTED.
  if (!EFI_ERROR (Status)) {
    Handle = nullptr;
  }
  return Status;
}

VOID EFIAPI IwlFirmwareProvider::GetName (OUT CHAR8 *Name)
{
  if ((Name != nullptr) && (gLive != nullptr)) {
    // Copies at most IWL_FIRMWARE_NAME_LENGTH characters and adds no terminator.
    std::memcpy (Name, gLive->Name.data (), std::min<size_t> (gLive->Name.size (), IWL_FIRMWARE_NAME_LENGTH));
  }
}

UINT32 EFIAPI IwlFirmwareProvider::GetSize (VOID)
{
  return (gLive != nullptr) ? static_cast<UINT32>(gLive->File.size ()) : 0;
}

VOID EFIAPI IwlFirmwareProvider::GetImage (OUT VOID *Buffer)
{
  // The whole file is copied, so the buffer must hold at least GetSize bytes.
  if ((Buffer != nullptr) && (gLive != nullptr)) {
    gLive->ImageReads++;
    std::memcpy (Buffer, gLive->File.data (), gLive->File.size ());
  }
}

}  // namespace fwemu
