/** @file
  The memory-type information HOB: {UINT32 type, UINT32 pages} entries up
  to the entry of type EfiMaxMemoryType.
**/
#ifndef GUID_MEMORY_TYPE_INFORMATION_H_
#define GUID_MEMORY_TYPE_INFORMATION_H_

#include <PiPei.h>

inline EFI_GUID gEfiMemoryTypeInformationGuid =
  { 0x4c19049f, 0x4137, 0x4dd3, { 0x9c, 0x10, 0x8b, 0x97, 0xa8, 0x3f, 0xfd, 0xfa } };

typedef struct {
  UINT32  Type;
  UINT32  NumberOfPages;
} EFI_MEMORY_TYPE_INFORMATION;

#endif
