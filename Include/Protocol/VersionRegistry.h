/** @file
  VERSION_REGISTRY_PROTOCOL: the firmware's registry of component version
  lists.  A packed interface: one byte (not read by its callers), then
  RegisterList at byte 1 and UnregisterList at byte 9.
**/
#ifndef PROTOCOL_VERSION_REGISTRY_H_
#define PROTOCOL_VERSION_REGISTRY_H_

#include <Uefi.h>

#define VERSION_REGISTRY_PROTOCOL_GUID \
  { 0x11D1EC21, 0xE568, 0x4EB0, { 0x8E, 0x1D, 0xA0, 0x80, 0x97, 0x72, 0xB6, 0x06 } }
inline EFI_GUID gVersionRegistryProtocolGuid = VERSION_REGISTRY_PROTOCOL_GUID;

typedef struct _VERSION_REGISTRY_PROTOCOL VERSION_REGISTRY_PROTOCOL;

//
// ListHead is a module's list of COMPONENT_VERSION_ENTRY nodes.
//
typedef EFI_STATUS (EFIAPI *VERSION_REGISTRY_REGISTER_LIST)(IN VERSION_REGISTRY_PROTOCOL *This, IN LIST_ENTRY *ListHead);
typedef EFI_STATUS (EFIAPI *VERSION_REGISTRY_UNREGISTER_LIST)(IN VERSION_REGISTRY_PROTOCOL *This, IN LIST_ENTRY *ListHead);

#pragma pack(1)
struct _VERSION_REGISTRY_PROTOCOL {
  UINT8                             Revision;
  VERSION_REGISTRY_REGISTER_LIST    RegisterList;    // byte 1
  VERSION_REGISTRY_UNREGISTER_LIST  UnregisterList;  // byte 9
};
#pragma pack()

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (VERSION_REGISTRY_PROTOCOL, RegisterList) == 1, "");
STATIC_ASSERT (OFFSET_OF (VERSION_REGISTRY_PROTOCOL, UnregisterList) == 9, "");
STATIC_ASSERT (sizeof (VERSION_REGISTRY_PROTOCOL) == 17, "");
#endif

#endif
