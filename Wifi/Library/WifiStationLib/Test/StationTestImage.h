// Set-up that the station layer's tests on the boot-service emulator share:
// the library's table pointers aimed at the emulator, the station's global
// state cleared, and an image handle with Loaded Image for the code under
// test.
#ifndef WIFI_STATION_TEST_STATION_TEST_IMAGE_H_
#define WIFI_STATION_TEST_STATION_TEST_IMAGE_H_

#include <cstring>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "WifiStationImpl.h"

namespace wifitest {

inline void
ResetStationGlobals (EFI_BOOT_SERVICES *Bs, EFI_SYSTEM_TABLE *St, EFI_RUNTIME_SERVICES *Rt)
{
  gBS = Bs;
  gST = St;
  gRT = Rt;
  std::memset (&gWifiPagePool, 0, sizeof (gWifiPagePool));
  std::memset (&gWifiStation, 0, sizeof (gWifiStation));
  std::memset (&gWifiSm, 0, sizeof (gWifiSm));
  std::memset (&gWifiConnection, 0, sizeof (gWifiConnection));
}

/// Installs LoadedImage (of Revision, for gST) on a new handle, returned in
/// *Image, and makes that handle gImageHandle.
inline EFI_STATUS
InstallTestImage (EFI_HANDLE *Image, EFI_LOADED_IMAGE_PROTOCOL *LoadedImage, UINT32 Revision = 0)
{
  std::memset (LoadedImage, 0, sizeof (*LoadedImage));
  LoadedImage->Revision    = Revision;
  LoadedImage->SystemTable = gST;
  *Image                   = nullptr;
  EFI_STATUS  Status = gBS->InstallProtocolInterface (Image, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, LoadedImage);
  if (!EFI_ERROR (Status)) {
    gImageHandle = *Image;
  }
  return Status;
}

}  // namespace wifitest

#endif
