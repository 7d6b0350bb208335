/** @file
  IWL_FIRMWARE_PROTOCOL: the Intel chip's firmware file, handed out by
  IntelWifiFirmwareDxe from its image handle.
**/
#ifndef PROTOCOL_IWL_FIRMWARE_H_
#define PROTOCOL_IWL_FIRMWARE_H_

#include <Uefi.h>

#define IWL_FIRMWARE_PROTOCOL_GUID \
  { 0xF45C08B3, 0xA423, 0x4C29, { 0xAE, 0x15, 0x78, 0xB3, 0x3D, 0xC6, 0x9A, 0x34 } }
inline EFI_GUID gIwlFirmwareProtocolGuid = IWL_FIRMWARE_PROTOCOL_GUID;

/// Length of the chip name `GetName` copies (no terminator).
#define IWL_FIRMWARE_NAME_LENGTH  4

/// Copies the 4 characters of the chip name; a NULL buffer is ignored.
typedef VOID (EFIAPI *IWL_FIRMWARE_GET_NAME)(OUT CHAR8 *Name);
/// Size of the firmware file in bytes.
typedef UINT32 (EFIAPI *IWL_FIRMWARE_GET_SIZE)(VOID);
/// Copies the whole firmware file; a NULL buffer is ignored.
typedef VOID (EFIAPI *IWL_FIRMWARE_GET_IMAGE)(OUT VOID *Buffer);

typedef struct {
  IWL_FIRMWARE_GET_NAME   GetName;
  IWL_FIRMWARE_GET_SIZE   GetSize;
  IWL_FIRMWARE_GET_IMAGE  GetImage;
} IWL_FIRMWARE_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (IWL_FIRMWARE_PROTOCOL) == 24, "IWL_FIRMWARE_PROTOCOL has 3 slots");
STATIC_ASSERT (OFFSET_OF (IWL_FIRMWARE_PROTOCOL, GetSize) == 8, "slot 1");
STATIC_ASSERT (OFFSET_OF (IWL_FIRMWARE_PROTOCOL, GetImage) == 16, "slot 2");
#endif

#endif
