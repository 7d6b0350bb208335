/** @file
  Loaded Image protocol and Loaded Image Device Path protocol.
**/
#ifndef PROTOCOL_LOADED_IMAGE_H_
#define PROTOCOL_LOADED_IMAGE_H_

#include <Uefi.h>

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11d2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID \
  { 0xbc62157e, 0x3e33, 0x4fec, { 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf } }
inline EFI_GUID gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
/* The interface behind this GUID is a plain device path, so it needs no structure of its own here. */
inline EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION  0x1000

/* Describes one loaded image and is installed on that image's own handle. */
typedef struct {
  UINT32                    Revision;
  EFI_HANDLE                ParentHandle;
  EFI_SYSTEM_TABLE          *SystemTable;
  EFI_HANDLE                DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL  *FilePath;
  VOID                      *Reserved;
  /* A length in bytes. LoadOptions is untyped binary data, so the length must be used instead of
     searching for a terminator. */
  UINT32                    LoadOptionsSize;
  VOID                      *LoadOptions;
  VOID                      *ImageBase;
  UINT64                    ImageSize;
  EFI_MEMORY_TYPE           ImageCodeType;
  EFI_MEMORY_TYPE           ImageDataType;
  /* Null until the image stores a handler here; without one, a started driver image cannot be
     unloaded. */
  EFI_IMAGE_UNLOAD          Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "");
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "");
/* The two 4-byte memory types share the slot at 0x50, which leaves Unload at 0x58 with no padding. */
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "");
#endif

#endif
