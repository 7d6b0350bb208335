/** @file
  The DXE services table (PI specification, volume 2), found in the system
  table's configuration table under its GUID.  The global coherency domain
  services are kept as untyped slots: nothing in this firmware calls them.
**/
#ifndef GUID_DXE_SERVICES_H_
#define GUID_DXE_SERVICES_H_

#include <Uefi.h>

// Describes the binary layout of a firmware-owned table, which a caller locates by GUID and then
// calls through. Data flows between the typed services by handle: ProcessFirmwareVolume turns a
// volume image into a handle, Schedule and Trust take such a handle plus a file name, and Dispatch
// takes no arguments. Member order is the contract, so the unused slots must remain.
#define DXE_SERVICES_TABLE_GUID \
  { 0x05ad34ba, 0x6f02, 0x4214, { 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9 } }
// An inline variable gives every including source file the same single object.
inline EFI_GUID gEfiDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;

#define DXE_SERVICES_SIGNATURE  0x565245535f455844ULL   // "DXE_SERV"
// Major version in the upper 16 bits, minor in the lower: 1 and 70 give 0x10046.
#define DXE_SERVICES_REVISION   ((1 << 16) | (70))

typedef EFI_STATUS (EFIAPI *EFI_DISPATCH)(VOID);
typedef EFI_STATUS (EFIAPI *EFI_SCHEDULE)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS (EFIAPI *EFI_TRUST)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS (EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID *FirmwareVolumeHeader, IN UINTN Size, OUT EFI_HANDLE *FirmwareVolumeHandle);

typedef struct {
  EFI_TABLE_HEADER             Hdr;
  VOID                         *AddMemorySpace;
  VOID                         *AllocateMemorySpace;
  VOID                         *FreeMemorySpace;
  VOID                         *RemoveMemorySpace;
  VOID                         *GetMemorySpaceDescriptor;
  VOID                         *SetMemorySpaceAttributes;
  VOID                         *GetMemorySpaceMap;
  VOID                         *AddIoSpace;
  VOID                         *AllocateIoSpace;
  VOID                         *FreeIoSpace;
  VOID                         *RemoveIoSpace;
  VOID                         *GetIoSpaceDescriptor;
  VOID                         *GetIoSpaceMap;
  EFI_DISPATCH                 Dispatch;
  EFI_SCHEDULE                 Schedule;
  EFI_TRUST                    Trust;
  EFI_PROCESS_FIRMWARE_VOLUME  ProcessFirmwareVolume;
  VOID                         *SetMemorySpaceCapabilities;
} DXE_SERVICES;

typedef DXE_SERVICES EFI_DXE_SERVICES;

#if defined (MDE_CPU_X64)
// The 0x18-byte header plus 13 pointers of 8 bytes (0x68) puts Dispatch at 0x80. A slot added or
// dropped before it breaks the build instead of sending calls to the wrong service.
STATIC_ASSERT (OFFSET_OF (DXE_SERVICES, Dispatch) == 0x80, "");
STATIC_ASSERT (OFFSET_OF (DXE_SERVICES, ProcessFirmwareVolume) == 0x98, "");
STATIC_ASSERT (sizeof (DXE_SERVICES) == 0xA8, "");
#endif

#endif
