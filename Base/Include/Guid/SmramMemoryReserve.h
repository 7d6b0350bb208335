/** @file
  The PI HOBs that describe SMRAM to later phases: the SMRAM reserve HOB
  (a count and the SMRAM descriptors) and the ACPI-variable HOB that
  carries the SMRAM slice kept for S3 resume.
**/
#ifndef GUID_SMRAM_MEMORY_RESERVE_H_
#define GUID_SMRAM_MEMORY_RESERVE_H_

#include <PiPei.h>

inline EFI_GUID gEfiSmmPeiSmramMemoryReserveGuid =
  { 0x6dadf1d1, 0xd4cc, 0x4910, { 0xbb, 0x6e, 0x82, 0xb1, 0xfd, 0x80, 0xff, 0x3d } };
inline EFI_GUID gEfiAcpiVariableGuid =
  { 0xaf9ffd67, 0xec10, 0x488a, { 0x9d, 0xfc, 0x6c, 0xbf, 0x5e, 0xe2, 0x2c, 0x2e } };

typedef struct {
  UINT32                NumberOfSmmReservedRegions;
  EFI_SMRAM_DESCRIPTOR  Descriptor[1];
} EFI_SMRAM_HOB_DESCRIPTOR_BLOCK;

STATIC_ASSERT (OFFSET_OF (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8, "EFI_SMRAM_HOB_DESCRIPTOR_BLOCK.Descriptor");
STATIC_ASSERT (sizeof (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) == 0x28, "EFI_SMRAM_HOB_DESCRIPTOR_BLOCK size");

#endif
