/** @file
  Storage devices: RAM disks created and released through the firmware's
  storage service, and the named block device "ISODISK".
**/
#include "NetworkConnectImpl.h"
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>

STATIC
EFI_STATUS
LocateStorageService (
  OUT STORAGE_SERVICE_PROTOCOL  **Storage
  )
{
  return gBS->LocateProtocol (&gStorageServiceProtocolGuid, NULL, (VOID **)Storage);
}

EFI_STATUS
EFIAPI
CreateRamDisk (
  IN OUT RAM_DISK_REQUEST  *Request
  )
{
  STORAGE_SERVICE_PROTOCOL  *Storage;
  STORAGE_DISK_RECORD       *Disk   = NULL;
  EFI_HANDLE                Handle = NULL;
  EFI_STATUS                Status;

  if (Request == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = LocateStorageService (&Storage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Storage->CreateDisk (Request, NULL, &Disk, &Handle);
  if (EFI_ERROR (Status) || (Handle == NULL)) {
    return EFI_UNSUPPORTED;
  }

  Request->Handle = Handle;
  return Status;
}

EFI_STATUS
EFIAPI
ReleaseRamDisk (
  IN RAM_DISK_REQUEST  *Request
  )
{
  STORAGE_SERVICE_PROTOCOL  *Storage;
  EFI_STATUS                Status;

  if (Request == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = LocateStorageService (&Storage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return Storage->ReleaseDisk (Request);
}

EFI_STATUS
EFIAPI
CreateIsoDisk (
  IN OUT RAM_DISK_REQUEST  *Request
  )
{
  STORAGE_SERVICE_PROTOCOL  *Storage;
  STORAGE_DISK_RECORD       *Disk   = NULL;
  EFI_HANDLE                Handle = NULL;
  EFI_STATUS                Status;

  if (Request == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = LocateStorageService (&Storage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (gNetConnect.IsoDiskHandle != NULL) {
    return EFI_SUCCESS;
  }

  Status = Storage->CreateDisk (Request, STORAGE_ISO_DISK_NAME, &Disk, &Handle);
  if (EFI_ERROR (Status) || (Handle == NULL) || (Disk == NULL)) {
    return EFI_UNSUPPORTED;
  }

  gNetConnect.IsoDiskHandle = Handle;
  gNetConnect.IsoDiskRecord = Disk;
  return Status;
}

EFI_STATUS
EFIAPI
RemoveIsoDisk (
  VOID
  )
{
  EFI_HANDLE           Handle = gNetConnect.IsoDiskHandle;
  STORAGE_DISK_RECORD  *Disk  = gNetConnect.IsoDiskRecord;
  EFI_STATUS           Status;

  if (Handle == NULL) {
    return EFI_SUCCESS;
  }

  //
  // The device is forgotten only once it is gone from the handle database:
  // until then a later call can try again, and its pages and record stay
  // reachable.  Both protocols go in one call, which puts the first back
  // when the second cannot go; the device path goes first, so the handle
  // (which ends with its last protocol) still holds the Block I/O then.
  //
  Status = gBS->DisconnectController (Handle, NULL, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->UninstallMultipleProtocolInterfaces (Handle, &gEfiDevicePathProtocolGuid, Disk->DevicePath,
                                                     &gEfiBlockIoProtocolGuid, &Disk->BlockIo, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gNetConnect.IsoDiskHandle = NULL;
  gNetConnect.IsoDiskRecord = NULL;
  gBS->FreePages (Disk->Base, (UINTN)Disk->Pages);
  FreePool (Disk);
  return EFI_SUCCESS;
}
