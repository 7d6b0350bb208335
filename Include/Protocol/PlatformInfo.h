/** @file
  PLATFORM_INFO_PROTOCOL: identification of the platform.  Callers read the
  system id from the record that the interface's second pointer points to.
**/
#ifndef PLATFORM_INFO_PROTOCOL_H_
#define PLATFORM_INFO_PROTOCOL_H_

#include <Uefi.h>

#define PLATFORM_INFO_PROTOCOL_GUID \
  { 0x669A9747, 0xA65E, 0x4F39, { 0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA } }

typedef struct {
  UINT64  Reserved;     // 0x00
  UINT16  SystemId;     // 0x08
} PLATFORM_INFO_RECORD;

typedef struct {
  VOID                  *Reserved;   // 0x00, not read by callers
  PLATFORM_INFO_RECORD  *Info;       // 0x08
} PLATFORM_INFO_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (PLATFORM_INFO_RECORD, SystemId) == 0x08, "");
STATIC_ASSERT (OFFSET_OF (PLATFORM_INFO_PROTOCOL, Info) == 0x08, "");
STATIC_ASSERT (sizeof (PLATFORM_INFO_PROTOCOL) == 0x10, "");
#endif

inline EFI_GUID gPlatformInfoProtocolGuid = PLATFORM_INFO_PROTOCOL_GUID;

#endif
