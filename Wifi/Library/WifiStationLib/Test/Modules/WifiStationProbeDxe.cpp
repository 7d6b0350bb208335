/** @file
  Test image: runs the station layer's memory services and WEP context
  inside a module image and publishes WIFI_MEMORY_PROTOCOL on its own
  image handle.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/WifiStationLib.h>

EXTERN_C
EFI_STATUS
EFIAPI
WifiStationProbeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  STATIC CONST UINT8  Key[5]     = { 0x01, 0x02, 0x03, 0x04, 0x05 };
  STATIC CONST UINT8  Stream[8]  = { 0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27 };
  UINT8               Zero[8];
  UINT8               Out[8];
  UINT64              Page;
  EFI_STATUS          Status;

  Status = WifiMemoryServicesStart (ImageHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (EFI_ERROR (AllocateMemPoolPages (&Page, 2)) || EFI_ERROR (FreeMemPoolPages (Page, 2))) {
    return EFI_DEVICE_ERROR;
  }

  Status = WEP_ARC4_init ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (Zero, sizeof (Zero));
  if (!WepSetKey (Key, sizeof (Key)) || !WepCrypt (Zero, Out, sizeof (Out)) || (CompareMem (Out, Stream, sizeof (Out)) != 0)) {
    WEP_ARC4_deinit ();
    return EFI_DEVICE_ERROR;
  }

  WEP_ARC4_deinit ();
  return EFI_SUCCESS;
}
