/** @file
  SETTINGS_TOKEN_PROTOCOL: firmware settings read by token id and namespace
  GUID in the boot-service phase.
**/
#ifndef SETTINGS_TOKEN_PROTOCOL_H_
#define SETTINGS_TOKEN_PROTOCOL_H_

#include <Uefi.h>

#define SETTINGS_TOKEN_PROTOCOL_GUID \
  { 0x71DB7B7E, 0x4165, 0x48FA, { 0xAC, 0x9D, 0xF9, 0xAF, 0x4C, 0xEF, 0xC5, 0x34 } }

#define MAIN_SETTINGS_NAMESPACE_GUID \
  { 0x417ACEE0, 0x6FA9, 0x4A82, { 0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48 } }

// Tokens of the main namespace.
#define TOKEN_SERIAL_TAG      9752   // ASCII serial tag, up to 32 characters
#define TOKEN_WLAN_ALLOWED    1570   // one byte, non-zero: WLAN allowed

typedef struct _SETTINGS_TOKEN_PROTOCOL SETTINGS_TOKEN_PROTOCOL;

/**
  Reads a setting.  On entry *Size is the room in Buffer; the service copies
  at most that many bytes and sets *Size to the bytes copied.
**/
typedef EFI_STATUS (EFIAPI *SETTINGS_TOKEN_GET)(
  IN SETTINGS_TOKEN_PROTOCOL  *This,
  IN UINT32                   Token,
  IN EFI_GUID                 *Namespace,
  IN OUT UINTN                *Size,
  OUT VOID                    *Buffer
  );

struct _SETTINGS_TOKEN_PROTOCOL {
  SETTINGS_TOKEN_GET  GetToken;    // 0x00
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (SETTINGS_TOKEN_PROTOCOL, GetToken) == 0x00, "");
STATIC_ASSERT (sizeof (SETTINGS_TOKEN_PROTOCOL) == 0x08, "");
#endif

inline EFI_GUID gSettingsTokenProtocolGuid = SETTINGS_TOKEN_PROTOCOL_GUID;
inline EFI_GUID gMainSettingsNamespaceGuid = MAIN_SETTINGS_NAMESPACE_GUID;

#endif
