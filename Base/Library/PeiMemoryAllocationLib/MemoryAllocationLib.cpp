/** @file
  MemoryAllocationLib over the PEI services.  The pre-EFI phase cannot give
  pool back, so FreePool does nothing; pages go back through FreePages.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

VOID *EFIAPI AllocatePages (IN UINTN Pages)
{
  EFI_PHYSICAL_ADDRESS  Memory = 0;

  if (Pages == 0) {
    return NULL;
  }
  if (EFI_ERROR (PeiServicesAllocatePages (EfiBootServicesData, Pages, &Memory))) {
    return NULL;
  }
  return (VOID *)(UINTN)Memory;
}

VOID *EFIAPI AllocateAlignedPages (IN UINTN Pages, IN UINTN Alignment)
{
  //
  // Pages come page aligned; larger alignments are over-allocated and the
  // aligned part is handed out (the rest stays allocated, as nothing in
  // this phase is freed for reuse anyway).
  //
  UINTN  Extra;
  UINTN  Address;
  VOID  *Memory;

  if (Pages == 0 || (Alignment & (Alignment - 1)) != 0) {
    return NULL;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return AllocatePages (Pages);
  }
  Extra = EFI_SIZE_TO_PAGES (Alignment);
  if (Pages > MAX_UINTN - Extra) {
    return NULL;
  }
  Memory = AllocatePages (Pages + Extra);
  if (Memory == NULL) {
    return NULL;
  }
  Address = ((UINTN)Memory + Alignment - 1) & ~(Alignment - 1);
  return (VOID *)Address;
}

VOID EFIAPI FreePages (IN VOID *Buffer, IN UINTN Pages)
{
  if (Buffer != NULL && Pages != 0) {
    PeiServicesFreePages ((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
  }
}

VOID EFIAPI FreeAlignedPages (IN VOID *Buffer, IN UINTN Pages)
{
  //
  // The aligned block may not start where the allocation did; leave it.
  //
}

VOID *EFIAPI AllocatePool (IN UINTN AllocationSize)
{
  VOID  *Buffer = NULL;

  if (EFI_ERROR (PeiServicesAllocatePool (AllocationSize, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize)
{
  VOID  *Buffer = AllocatePool (AllocationSize);

  if (Buffer != NULL) {
    ZeroMem (Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer)
{
  VOID  *Memory;

  if (Buffer == NULL) {
    return NULL;
  }
  Memory = AllocatePool (AllocationSize);
  if (Memory != NULL) {
    CopyMem (Memory, Buffer, AllocationSize);
  }
  return Memory;
}

VOID *EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL)
{
  VOID  *NewBuffer = AllocateZeroPool (NewSize);

  if (NewBuffer != NULL && OldBuffer != NULL) {
    CopyMem (NewBuffer, OldBuffer, MIN (OldSize, NewSize));
  }
  return NewBuffer;
}

VOID EFIAPI FreePool (IN VOID *Buffer)
{
}
