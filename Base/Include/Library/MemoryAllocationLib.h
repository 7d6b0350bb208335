/** @file
  Pool and page allocation.  Boot-service modules get it from the boot
  services; pre-EFI modules from the PEI services.
**/
#ifndef MEMORY_ALLOCATION_LIB_H_
#define MEMORY_ALLOCATION_LIB_H_

#include <Base.h>

EXTERN_C_BEGIN

VOID *EFIAPI AllocatePages (IN UINTN Pages);
VOID *EFIAPI AllocateAlignedPages (IN UINTN Pages, IN UINTN Alignment);
VOID  EFIAPI FreePages (IN VOID *Buffer, IN UINTN Pages);
VOID  EFIAPI FreeAlignedPages (IN VOID *Buffer, IN UINTN Pages);
VOID *EFIAPI AllocatePool (IN UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize);
VOID *EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);
VOID *EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);
VOID  EFIAPI FreePool (IN VOID *Buffer);

EXTERN_C_END

#endif
