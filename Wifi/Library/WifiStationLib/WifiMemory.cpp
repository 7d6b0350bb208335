/** @file
  Memory services of a Wi-Fi driver: the page pool (runs of 4 KiB pages
  below 4 GiB, taken from the firmware in 4 MiB blocks) and the tagged
  allocator that checks the firmware's pool framing, both published through
  WIFI_MEMORY_PROTOCOL.

  The routines are called from the caller's context, from the station's
  timer at TPL_CALLBACK and from the adapters' timers at TPL_NOTIFY, so
  each list update runs at TPL_NOTIFY.
**/
#include "WifiStationImpl.h"

MEM_PAGE_POOL_STATE  gWifiPagePool;

WIFI_MEMORY_PROTOCOL  gWifiMemoryProtocol = {
  AllocateMemPoolPages,
  FreeMemPoolPages,
  AllocateTaggedPool,
  FreeTaggedPool
};

/// Largest framed pool block the tagged allocator accepts as plausible.
#define TAGGED_POOL_MAX_TOTAL  0x40000000ULL

/**
  Checks the pool framing around Buffer: head signature, a plausible total
  size, tail signature and the tail's copy of the size.

  @param[in]  Buffer    Pool buffer as returned by the firmware.
  @param[in]  DataSize  Size the buffer must at least hold, or 0 when not known.

  @retval TRUE   The framing is intact.
**/
STATIC
BOOLEAN
TaggedPoolFramingIsValid (
  IN CONST VOID  *Buffer,
  IN UINTN       DataSize
  )
{
  CONST UINT8  *Head;
  CONST UINT8  *Tail;
  UINT64       Total;
  UINT32       Signature;
  UINT64       TailTotal;

  Head = (CONST UINT8 *) Buffer - POOL_HEAD_SIZE;
  CopyMem (&Signature, Head, sizeof (Signature));
  if (Signature != POOL_HEAD_SIGNATURE) {
    return FALSE;
  }

  CopyMem (&Total, Head + POOL_HEAD_SIZE - sizeof (UINT64), sizeof (Total));
  //
  // A size that cannot hold head, data and tail, is not a multiple of 8, or
  // is beyond any pool block would put the tail outside the block.
  //
  if ((Total < POOL_HEAD_SIZE + POOL_TAIL_SIZE + (UINT64) DataSize) || ((Total & 7) != 0) ||
      (Total > TAGGED_POOL_MAX_TOTAL))
  {
    return FALSE;
  }

  Tail = Head + Total - POOL_TAIL_SIZE;
  CopyMem (&Signature, Tail, sizeof (Signature));
  CopyMem (&TailTotal, Tail + 8, sizeof (TailTotal));
  return (BOOLEAN) ((Signature == POOL_TAIL_SIGNATURE) && (TailTotal == Total));
}

/**
  Allocates a zeroed boot-services pool buffer of Size rounded up to 8 and
  checks the firmware's framing around it.

  @param[in]  Size        Bytes wanted.
  @param[in]  CallerName  Name of the allocating operation.

  @return The buffer, or NULL when the allocation fails or its framing does
          not match (the buffer is then not freed).
**/
VOID *
EFIAPI
AllocateTaggedPool (
  IN UINTN        Size,
  IN CONST CHAR8  *CallerName
  )
{
  VOID        *Buffer;
  EFI_STATUS  Status;
  UINTN       Rounded;

  if (Size > MAX_UINTN - 7) {
    return NULL;
  }

  Rounded = (Size + 7) & ~(UINTN) 7;
  Buffer  = NULL;
  Status  = gBS->AllocatePool (EfiBootServicesData, Rounded, &Buffer);
  if (EFI_ERROR (Status) || (Buffer == NULL)) {
    return NULL;
  }

  if (!TaggedPoolFramingIsValid (Buffer, Rounded)) {
    return NULL;
  }

  ZeroMem (Buffer, Rounded);
  return Buffer;
}

/**
  Frees a buffer of AllocateTaggedPool after checking its framing.

  @param[in]  Buffer      The buffer.
  @param[in]  CallerName  Name of the freeing operation.
  @param[in]  Line        Source line of the call.

  @retval EFI_INVALID_PARAMETER  NULL, or the head or tail framing is damaged
                                 or foreign; nothing is freed.
  @return The firmware's FreePool status otherwise.
**/
EFI_STATUS
EFIAPI
FreeTaggedPool (
  IN VOID         *Buffer,
  IN CONST CHAR8  *CallerName,
  IN UINTN        Line
  )
{
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (!TaggedPoolFramingIsValid (Buffer, 0)) {
    return EFI_INVALID_PARAMETER;
  }

  return gBS->FreePool (Buffer);
}

/**
  Makes one 4 MiB block: its record from the tagged allocator and 1024
  pages below 4 GiB from the firmware.

  @return The block (counted, not yet linked), or NULL.
**/
MEM_PAGE_POOL_BLOCK *
AllocateMemPagePool (
  VOID
  )
{
  MEM_PAGE_POOL_BLOCK   *Block;
  EFI_PHYSICAL_ADDRESS  Address;
  EFI_STATUS            Status;

  Block = (MEM_PAGE_POOL_BLOCK *) AllocateTaggedPool (sizeof (MEM_PAGE_POOL_BLOCK), "AllocateMemPagePool");
  if (Block == NULL) {
    return NULL;
  }

  Address = 0xFFFFFFFF;
  Status  = gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, WIFI_POOL_BLOCK_PAGES, &Address);
  if (EFI_ERROR (Status)) {
    FreeTaggedPool (Block, "AllocateMemPagePool", __LINE__);
    return NULL;
  }

  Block->Base          = Address;
  Block->Last          = Address + WIFI_POOL_BLOCK_SIZE - 1;
  Block->NextFree      = Address;
  Block->FreePages     = WIFI_POOL_BLOCK_PAGES;
  Block->ReturnedPages = 0;
  ZeroMem (Block->Returned, sizeof (Block->Returned));
  Block->Next = NULL;
  gWifiPagePool.BlockCount++;
  return Block;
}

/**
  Hands out Pages consecutive pages from the tail block, or from a new
  block appended behind it when the tail has too few left.

  @param[out]  Address  First page handed out.
  @param[in]   Pages    Number of pages, at most 1024.  0 returns the next
                        free address without consuming anything.

  @retval EFI_SUCCESS            Pages handed out.
  @retval EFI_INVALID_PARAMETER  More than 1024 pages, or no Address.
  @retval EFI_OUT_OF_RESOURCES   No block could be added.
**/
EFI_STATUS
EFIAPI
AllocateMemPoolPages (
  OUT UINT64  *Address,
  IN  UINT32  Pages
  )
{
  MEM_PAGE_POOL_BLOCK  *Block;
  EFI_TPL              OldTpl;

  if ((Address == NULL) || (Pages > WIFI_POOL_BLOCK_PAGES)) {
    return EFI_INVALID_PARAMETER;
  }

  OldTpl = gBS->RaiseTPL (TPL_NOTIFY);
  Block  = gWifiPagePool.Tail;
  if ((gWifiPagePool.Head == NULL) || (Block == NULL) || (Block->FreePages < Pages)) {
    Block = AllocateMemPagePool ();
    if (Block == NULL) {
      gBS->RestoreTPL (OldTpl);
      return EFI_OUT_OF_RESOURCES;
    }

    if ((gWifiPagePool.Head == NULL) || (gWifiPagePool.Tail == NULL)) {
      //
      // The first block of an empty list is the pool: the adapter's start
      // must not make another one over it (that block would be lost).
      //
      gWifiPagePool.Head        = Block;
      gWifiPagePool.PoolCreated = TRUE;
    } else {
      gWifiPagePool.Tail->Next = Block;
    }

    gWifiPagePool.Tail = Block;
  }

  *Address          = Block->NextFree;
  Block->NextFree  += (UINT64) Pages * WIFI_PAGE_SIZE;
  Block->FreePages -= Pages;
  gBS->RestoreTPL (OldTpl);
  return EFI_SUCCESS;
}

/**
  Unlinks a block whose pages have all come back, makes the last remaining
  block the tail and gives the pages and the record back.

  @return The status of the page release, or of the record release.
**/
STATIC
EFI_STATUS
DeAllocateMemPagePool (
  IN MEM_PAGE_POOL_BLOCK  *Block
  )
{
  MEM_PAGE_POOL_BLOCK  *Walk;
  EFI_STATUS           Status;

  if (gWifiPagePool.Head == Block) {
    gWifiPagePool.Head = Block->Next;
  } else {
    for (Walk = gWifiPagePool.Head; Walk != NULL; Walk = Walk->Next) {
      if (Walk->Next == Block) {
        Walk->Next = Block->Next;
        break;
      }
    }
  }

  Block->Next        = NULL;
  gWifiPagePool.Tail = gWifiPagePool.Head;
  while ((gWifiPagePool.Tail != NULL) && (gWifiPagePool.Tail->Next != NULL)) {
    gWifiPagePool.Tail = gWifiPagePool.Tail->Next;
  }

  Status = gBS->FreePages (Block->Base, WIFI_POOL_BLOCK_PAGES);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = FreeTaggedPool (Block, "DeAllocateMemPagePool", 112);
  gWifiPagePool.BlockCount--;
  return Status;
}

/**
  Gives back Pages pages starting at Address.  Only pages that were handed
  out and are still in use are counted, and the range must lie inside the
  block, so a block is released exactly when every one of its pages has
  come back.

  @retval EFI_SUCCESS            Pages marked as returned.
  @retval EFI_INVALID_PARAMETER  Address not page aligned, or the range runs
                                 past the block's last page (nothing changes).
  @retval EFI_NOT_FOUND          No block holds Address, or its first page is
                                 not in use (nothing changes).
  @return The status of releasing the block when its last page came back.
**/
EFI_STATUS
EFIAPI
FreeMemPoolPages (
  IN UINT64  Address,
  IN UINT32  Pages
  )
{
  MEM_PAGE_POOL_BLOCK  *Block;
  EFI_TPL              OldTpl;
  UINT64               First;
  UINT64               HandedOut;
  UINT64               Index;
  EFI_STATUS           Status;

  if ((Address & (WIFI_PAGE_SIZE - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }

  OldTpl = gBS->RaiseTPL (TPL_NOTIFY);
  for (Block = gWifiPagePool.Head; Block != NULL; Block = Block->Next) {
    if ((Block->Base <= Address) && (Address <= Block->Last)) {
      break;
    }
  }

  if (Block == NULL) {
    gBS->RestoreTPL (OldTpl);
    return EFI_NOT_FOUND;
  }

  First     = (Address - Block->Base) / WIFI_PAGE_SIZE;
  HandedOut = (Block->NextFree - Block->Base) / WIFI_PAGE_SIZE;
  if ((First >= HandedOut) || (Block->Returned[First] != 0)) {
    gBS->RestoreTPL (OldTpl);
    return EFI_NOT_FOUND;
  }

  if ((UINT64) Pages > WIFI_POOL_BLOCK_PAGES - First) {
    gBS->RestoreTPL (OldTpl);
    return EFI_INVALID_PARAMETER;
  }

  for (Index = First; Index < First + Pages; Index++) {
    if ((Index < HandedOut) && (Block->Returned[Index] == 0)) {
      Block->Returned[Index] = 1;
      Block->ReturnedPages++;
    }
  }

  Status = EFI_SUCCESS;
  if (Block->ReturnedPages >= WIFI_POOL_BLOCK_PAGES) {
    Status = DeAllocateMemPagePool (Block);
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Releases every block of the pool.  A block whose pages the firmware does
  not take back stays allocated and is dropped from the list.  Afterwards
  the pool is empty and not created.
**/
VOID
FreeAllMemPagePools (
  VOID
  )
{
  MEM_PAGE_POOL_BLOCK  *Block;
  MEM_PAGE_POOL_BLOCK  *Next;
  EFI_TPL              OldTpl;

  OldTpl = gBS->RaiseTPL (TPL_NOTIFY);
  for (Block = gWifiPagePool.Head; Block != NULL; Block = Next) {
    Next = Block->Next;
    if (!EFI_ERROR (gBS->FreePages (Block->Base, WIFI_POOL_BLOCK_PAGES))) {
      FreeTaggedPool (Block, "DeAllocateMemPagePool", 112);
      gWifiPagePool.BlockCount--;
    }
  }

  gWifiPagePool.Head        = NULL;
  gWifiPagePool.Tail        = NULL;
  gWifiPagePool.PoolCreated = FALSE;
  gBS->RestoreTPL (OldTpl);
}

/**
  The adapter's share of its start: creates the pool when it is not created
  yet and installs WIFI_MEMORY_PROTOCOL on the controller unless the
  controller carries it already (it is never uninstalled).

  @retval EFI_SUCCESS           The pool exists and the protocol is installed.
  @retval EFI_OUT_OF_RESOURCES  No first block could be made.
  @return The install status otherwise.
**/
EFI_STATUS
WifiMemoryServicesStart (
  IN EFI_HANDLE  Controller
  )
{
  MEM_PAGE_POOL_BLOCK  *Block;
  VOID                 *Interface;
  EFI_HANDLE           Handle;

  if (!gWifiPagePool.PoolCreated) {
    Block = AllocateMemPagePool ();
    if (Block == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    gWifiPagePool.Head        = Block;
    gWifiPagePool.Tail        = Block;
    gWifiPagePool.PoolCreated = TRUE;
  }

  if (!EFI_ERROR (gBS->HandleProtocol (Controller, &gWifiMemoryProtocolGuid, &Interface))) {
    return EFI_SUCCESS;
  }

  Handle = Controller;
  return gBS->InstallProtocolInterface (&Handle, &gWifiMemoryProtocolGuid, EFI_NATIVE_INTERFACE, &gWifiMemoryProtocol);
}
