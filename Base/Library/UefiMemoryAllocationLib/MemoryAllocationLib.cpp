/** @file
  Pool and page allocation over the boot services.  Every allocation is
  boot-services data; a failed allocation returns NULL.
**/
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

VOID *
EFIAPI
AllocatePages (IN UINTN Pages)
{
  EFI_PHYSICAL_ADDRESS  Memory;

  if (Pages == 0) {
    return NULL;
  }
  if (EFI_ERROR (gBS->AllocatePages (AllocateAnyPages, EfiBootServicesData, Pages, &Memory))) {
    return NULL;
  }
  return (VOID *)(UINTN)Memory;
}

VOID
EFIAPI
FreePages (IN VOID *Buffer, IN UINTN Pages)
{
  if ((Buffer == NULL) || (Pages == 0)) {
    return;
  }
  gBS->FreePages ((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
}

/**
  Allocates Pages pages aligned to Alignment bytes (a power of two; 0 or up
  to a page means page alignment).  The extra pages taken to reach the
  alignment are given back, so the block is freed with FreeAlignedPages or
  FreePages with the same page count.
**/
VOID *
EFIAPI
AllocateAlignedPages (IN UINTN Pages, IN UINTN Alignment)
{
  EFI_PHYSICAL_ADDRESS  Memory;
  UINTN                 AlignedMemory;
  UINTN                 ExtraPages;
  UINTN                 HeadPages;
  UINTN                 TailPages;

  if ((Pages == 0) || ((Alignment & (Alignment - 1)) != 0)) {
    return NULL;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return AllocatePages (Pages);
  }

  ExtraPages = EFI_SIZE_TO_PAGES (Alignment);
  if (Pages > MAX_UINTN - ExtraPages) {
    return NULL;
  }
  if (EFI_ERROR (gBS->AllocatePages (AllocateAnyPages, EfiBootServicesData, Pages + ExtraPages, &Memory))) {
    return NULL;
  }

  AlignedMemory = ((UINTN)Memory + Alignment - 1) & ~(Alignment - 1);
  HeadPages     = EFI_SIZE_TO_PAGES (AlignedMemory - (UINTN)Memory);
  TailPages     = ExtraPages - HeadPages;
  if (HeadPages != 0) {
    gBS->FreePages (Memory, HeadPages);
  }
  if (TailPages != 0) {
    gBS->FreePages ((EFI_PHYSICAL_ADDRESS)(AlignedMemory + EFI_PAGES_TO_SIZE (Pages)), TailPages);
  }
  return (VOID *)AlignedMemory;
}

VOID
EFIAPI
FreeAlignedPages (IN VOID *Buffer, IN UINTN Pages)
{
  FreePages (Buffer, Pages);
}

VOID *
EFIAPI
AllocatePool (IN UINTN AllocationSize)
{
  VOID  *Buffer;

  if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, AllocationSize, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID *
EFIAPI
AllocateZeroPool (IN UINTN AllocationSize)
{
  VOID  *Buffer = AllocatePool (AllocationSize);

  if (Buffer != NULL) {
    ZeroMem (Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *
EFIAPI
AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer)
{
  VOID  *Memory;

  if ((Buffer == NULL) && (AllocationSize != 0)) {
    return NULL;
  }
  Memory = AllocatePool (AllocationSize);
  if (Memory != NULL) {
    CopyMem (Memory, Buffer, AllocationSize);
  }
  return Memory;
}

/**
  Allocates NewSize bytes, copies the first MIN (OldSize, NewSize) bytes of
  OldBuffer into them, zeroes the rest and frees OldBuffer.  On failure
  OldBuffer is left as it was and NULL is returned.
**/
VOID *
EFIAPI
ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL)
{
  VOID  *NewBuffer;

  NewBuffer = AllocateZeroPool (NewSize);
  if ((NewBuffer != NULL) && (OldBuffer != NULL)) {
    CopyMem (NewBuffer, OldBuffer, MIN (OldSize, NewSize));
    FreePool (OldBuffer);
  }
  return NewBuffer;
}

VOID
EFIAPI
FreePool (IN VOID *Buffer)
{
  if (Buffer != NULL) {
    gBS->FreePool (Buffer);
  }
}
