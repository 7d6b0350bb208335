/** @file
  Finding and building hand-off blocks in the pre-EFI phase.  Builders
  return NULL (or do nothing) when the PEI core cannot make room.
**/
#ifndef HOB_LIB_H_
#define HOB_LIB_H_

#include <PiPei.h>

/* Gives pre-EFI modules access to the hand-off block list, through which they pass findings to
   later phases. Builders append blocks, and the Get routines walk the list by type or GUID. */
EXTERN_C_BEGIN

VOID *EFIAPI GetHobList (VOID);
VOID *EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);
VOID *EFIAPI GetFirstHob (IN UINT16 Type);
/* The search includes HobStart itself, so step past a match before searching again or the same
   block is returned. */
VOID *EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);
/* Returns the block header, not the payload behind it, and NULL when nothing matches. */
VOID *EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid);
EFI_BOOT_MODE EFIAPI GetBootModeHob (VOID);

VOID  EFIAPI BuildModuleHob (IN CONST EFI_GUID *ModuleName, IN EFI_PHYSICAL_ADDRESS MemoryAllocationModule, IN UINT64 ModuleLength, IN EFI_PHYSICAL_ADDRESS EntryPoint);
VOID  EFIAPI BuildResourceDescriptorHob (IN EFI_RESOURCE_TYPE ResourceType, IN EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute, IN EFI_PHYSICAL_ADDRESS PhysicalStart, IN UINT64 NumberOfBytes);
/* Returns the payload area for the caller to fill; BuildGuidDataHob also copies Data into it.
   Check for NULL before writing. */
VOID *EFIAPI BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength);
VOID *EFIAPI BuildGuidDataHob (IN CONST EFI_GUID *Guid, IN VOID *Data, IN UINTN DataLength);
VOID  EFIAPI BuildFvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
VOID  EFIAPI BuildFv2Hob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN CONST EFI_GUID *FvName, IN CONST EFI_GUID *FileName);
VOID  EFIAPI BuildCvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
VOID  EFIAPI BuildCpuHob (IN UINT8 SizeOfMemorySpace, IN UINT8 SizeOfIoSpace);
VOID  EFIAPI BuildStackHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
VOID  EFIAPI BuildMemoryAllocationHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN EFI_MEMORY_TYPE MemoryType);

EXTERN_C_END

#endif
