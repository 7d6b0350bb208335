/** @file
  PI definitions shared by the phases: the processor information record of
  the MP services and the SMRAM descriptor.
**/
#ifndef PI_MULTI_PHASE_H_
#define PI_MULTI_PHASE_H_

#include <Uefi/UefiBaseType.h>

//
// PI status codes beyond UEFI's.
//
#define DXE_ERROR(StatusCode)     (MAX_BIT | (MAX_BIT >> 2) | (StatusCode))
// DXE_ERROR sets the top bit, which marks an error, and the bit two below it, which keeps PI codes
// apart from UEFI's. With 32-bit status values this is 0xA0000001.
#define EFI_REQUEST_UNLOAD_IMAGE  DXE_ERROR (1)
#define EFI_NOT_AVAILABLE_YET     DXE_ERROR (2)

// Separate bits of StatusFlag: an enabled, healthy processor that is not the BSP has 0x6.
#define PROCESSOR_AS_BSP_BIT         0x00000001
#define PROCESSOR_ENABLED_BIT        0x00000002
#define PROCESSOR_HEALTH_STATUS_BIT  0x00000004

typedef struct {
  UINT32  Package;
  UINT32  Core;
  UINT32  Thread;
} EFI_CPU_PHYSICAL_LOCATION;

typedef struct {
  UINT32  Package;
  UINT32  Module;
  UINT32  Tile;
  UINT32  Die;
  UINT32  Core;
  UINT32  Thread;
} EFI_CPU_PHYSICAL_LOCATION2;

typedef union {
  EFI_CPU_PHYSICAL_LOCATION2  Location2;
} EXTENDED_PROCESSOR_INFORMATION;

// ProcessorId and StatusFlag take 12 bytes, Location 12 and ExtendedInformation 24, giving 48
// without padding.
typedef struct {
  UINT64                          ProcessorId;
  UINT32                          StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION       Location;
  EXTENDED_PROCESSOR_INFORMATION  ExtendedInformation;
} EFI_PROCESSOR_INFORMATION;
STATIC_ASSERT (OFFSET_OF (EFI_PROCESSOR_INFORMATION, Location) == 12, "processor information layout");
STATIC_ASSERT (sizeof (EFI_PROCESSOR_INFORMATION) == 48, "EFI_PROCESSOR_INFORMATION is 48 bytes");

typedef VOID (EFIAPI *EFI_AP_PROCEDURE)(IN OUT VOID *Buffer);

//
// SMRAM descriptor.
//
#define EFI_MMRAM_OPEN    0x00000001
#define EFI_MMRAM_CLOSED  0x00000002
#define EFI_MMRAM_LOCKED  0x00000004
#define EFI_CACHEABLE     0x00000008
#define EFI_ALLOCATED     0x00000010

// PhysicalStart and CpuStart describe the same region and differ only where the processor sees it
// at another address. RegionState combines the flags above.
typedef struct {
  EFI_PHYSICAL_ADDRESS  PhysicalStart;
  EFI_PHYSICAL_ADDRESS  CpuStart;
  UINT64                PhysicalSize;
  UINT64                RegionState;
} EFI_MMRAM_DESCRIPTOR;
typedef EFI_MMRAM_DESCRIPTOR  EFI_SMRAM_DESCRIPTOR;
STATIC_ASSERT (sizeof (EFI_MMRAM_DESCRIPTOR) == 32, "EFI_MMRAM_DESCRIPTOR is 32 bytes");

#endif
