/** @file
  STORAGE_SERVICE_PROTOCOL: the firmware service that creates and releases
  RAM disks and the named block device.  Operations are called without a
  This pointer.
**/
#ifndef PROTOCOL_STORAGE_SERVICE_H_
#define PROTOCOL_STORAGE_SERVICE_H_

#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/NetworkConnect.h>

#define STORAGE_SERVICE_PROTOCOL_GUID \
  { 0xDC3119BD, 0xF743, 0x4DEB, { 0xAC, 0xDC, 0x9D, 0xE0, 0x90, 0x05, 0xD2, 0x47 } }
inline EFI_GUID gStorageServiceProtocolGuid = STORAGE_SERVICE_PROTOCOL_GUID;

//
// Name of the block device that the connection manager adds and removes.
//
#define STORAGE_ISO_DISK_NAME  "ISODISK"

#define STORAGE_DISK_RECORD_SIGNATURE  SIGNATURE_64 ('S','T','O','R','D','I','S','K')

//
// Returned by CreateDisk for a named device; a pool allocation that the
// caller frees when it removes the device.  The fields at 16, 24, 32 and
// 128 are the ones callers rely on.
//
typedef struct {
  UINT64                    Signature;    // STORAGE_DISK_RECORD_SIGNATURE
  UINT32                    SizeMb;
  UINT8                     MediaId;
  UINT8                     Reserved[3];
  UINT64                    Base;         // 16: physical base of the disk's pages
  UINT64                    Pages;        // 24: number of 4 KB pages
  EFI_BLOCK_IO_PROTOCOL     BlockIo;      // 32: the device's Block I/O instance
  EFI_BLOCK_IO_MEDIA        Media;        // 80
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;  // 128: the device's device path
} STORAGE_DISK_RECORD;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (STORAGE_DISK_RECORD, Base) == 16, "");
STATIC_ASSERT (OFFSET_OF (STORAGE_DISK_RECORD, Pages) == 24, "");
STATIC_ASSERT (OFFSET_OF (STORAGE_DISK_RECORD, BlockIo) == 32, "");
STATIC_ASSERT (OFFSET_OF (STORAGE_DISK_RECORD, DevicePath) == 128, "");
#endif

typedef EFI_STATUS (EFIAPI *STORAGE_SERVICE_CREATE_DISK)(
  IN OUT RAM_DISK_REQUEST    *Request,
  IN     CONST CHAR8         *Name OPTIONAL,
  OUT    STORAGE_DISK_RECORD **Disk OPTIONAL,
  OUT    EFI_HANDLE          *Handle
  );
typedef EFI_STATUS (EFIAPI *STORAGE_SERVICE_RELEASE_DISK)(IN RAM_DISK_REQUEST *Request);

//
// Slots not listed are not used by this firmware.
//
typedef struct {
  STORAGE_SERVICE_CREATE_DISK   CreateDisk;   // 0x00
  VOID                          *Reserved08;
  VOID                          *Reserved10;
  STORAGE_SERVICE_RELEASE_DISK  ReleaseDisk;  // 0x18
} STORAGE_SERVICE_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (STORAGE_SERVICE_PROTOCOL, ReleaseDisk) == 0x18, "");
#endif

#endif
