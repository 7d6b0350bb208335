// A stand-in for the Intel transport module's firmware side: it installs
// IWL_FIRMWARE_PROTOCOL on a handle of its own and serves the chip name and
// the firmware file a test gives (crafted TLV or legacy files).  The
// protocol's operations take no instance, so one provider is live at a time.
#ifndef EMULATOR_INTEL_WIFI_IWL_FIRMWARE_PROVIDER_H_
#define EMULATOR_INTEL_WIFI_IWL_FIRMWARE_PROVIDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/IwlFirmware.h>

namespace fwemu {

class IwlFirmwareProvider {
public:
  IwlFirmwareProvider (std::string Name, std::vector<uint8_t> File);
  ~IwlFirmwareProvider ();
  IwlFirmwareProvider (const IwlFirmwareProvider &)            = delete;
  IwlFirmwareProvider &operator= (const IwlFirmwareProvider &) = delete;

  EFI_STATUS Install (EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall ();

  std::string           Name;    // the first 4 characters are served
  std::vector<uint8_t>  File;
  uint64_t              ImageReads = 0;

private:
  static VOID EFIAPI   GetName (OUT CHAR8 *Name);
  static UINT32 EFIAPI GetSize (VOID);
  static VOID EFIAPI   GetImage (OUT VOID *Buffer);

  EFI_BOOT_SERVICES      *Bs = nullptr;
  EFI_HANDLE             Handle = nullptr;
  IWL_FIRMWARE_PROTOCOL  Protocol;
};

}  // namespace fwemu

#endif
