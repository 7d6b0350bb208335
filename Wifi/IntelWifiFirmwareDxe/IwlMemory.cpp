/** @file
  The transport's memory and its way to the operation mode.  All of the
  transport's pages and records come from the Wi-Fi driver whose adapter it
  serves: the driver that carries IWL_OP_MODE_PROTOCOL on the controller of
  the link's PCI I/O publishes WIFI_MEMORY_PROTOCOL there too.  Initialize
  finds that instance each time; before any Initialize the first instance
  LocateProtocol returns is used.
**/
#include "IntelWifiFirmwareDxeImpl.h"

WIFI_MEMORY_PROTOCOL  *gIwlMemory;
IWL_OP_MODE_RECORD    *gIwlOpMode;

// Looks through the handles that carry the operation mode protocol for the one whose PCI I/O is
// the link's. If none matches, the first handle with a memory protocol is taken. On failure
// gIwlMemory keeps its earlier value.
EFI_STATUS
IwlFindMemory (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  EFI_STATUS            Status;
  EFI_HANDLE            *Handles;
  UINTN                 Count;
  UINTN                 Index;
  EFI_PCI_IO_PROTOCOL   *PciIo;
  WIFI_MEMORY_PROTOCOL  *Memory;
  WIFI_MEMORY_PROTOCOL  *First;

  Handles = NULL;
  Count   = 0;
  First   = NULL;
  Status  = gBS->LocateHandleBuffer (ByProtocol, &gIwlOpModeProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (Index = 0; Index < Count; Index++) {
    Memory = NULL;
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gWifiMemoryProtocolGuid, (VOID **)&Memory))) {
      continue;
    }
    if (First == NULL) {
      First = Memory;
    }
    PciIo = NULL;
    if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) &&
        (PciIo == Link->PciIo))
    {
      First = Memory;
      break;
    }
  }
  // LocateHandleBuffer allocates the handle list and leaves freeing it to the caller.
  gBS->FreePool (Handles);

  if (First == NULL) {
    return EFI_NOT_FOUND;
  }
  gIwlMemory = First;
  return EFI_SUCCESS;
}

// Finds an instance on first use and keeps it. A failed lookup leaves NULL behind, so the next
// call tries again.
STATIC
WIFI_MEMORY_PROTOCOL *
IwlMemory (
  VOID
  )
{
  if (gIwlMemory == NULL) {
    if (EFI_ERROR (gBS->LocateProtocol (&gWifiMemoryProtocolGuid, NULL, (VOID **)&gIwlMemory))) {
      gIwlMemory = NULL;
    }
  }
  return gIwlMemory;
}

EFI_STATUS
IwlAllocatePage (
  OUT UINT64  *Address
  )
{
  WIFI_MEMORY_PROTOCOL  *Memory;

  Memory = IwlMemory ();
  if (Memory == NULL) {
    return EFI_NOT_FOUND;
  }
  return Memory->AllocateMemPoolPages (Address, 1);
}

// The page goes back to the instance that is current now, so it has to be freed before
// IwlFindMemory picks a different one. Address 0 is ignored.
VOID
IwlFreePage (
  IN UINT64  Address
  )
{
  WIFI_MEMORY_PROTOCOL  *Memory;

  Memory = IwlMemory ();
  if ((Memory != NULL) && (Address != 0)) {
    Memory->FreeMemPoolPages (Address, 1);
  }
}

// Returns NULL when no memory protocol is found, just as for a failed allocation.
VOID *
IwlAllocate (
  IN UINTN        Size,
  IN CONST CHAR8  *Caller
  )
{
  WIFI_MEMORY_PROTOCOL  *Memory;

  Memory = IwlMemory ();
  return (Memory == NULL) ? NULL : Memory->AllocateTaggedPool (Size, Caller);
}

VOID
IwlFree (
  IN VOID         *Buffer,
  IN CONST CHAR8  *Caller,
  IN UINTN        Line
  )
{
  WIFI_MEMORY_PROTOCOL  *Memory;

  Memory = IwlMemory ();
  if ((Memory != NULL) && (Buffer != NULL)) {
    Memory->FreeTaggedPool (Buffer, Caller, Line);
  }
}

// Caches the record once it is found; until then each call repeats the lookup, so callers may ask
// before the operation mode exists.
IWL_OP_MODE_RECORD *
IwlGetOpMode (
  VOID
  )
{
  IWL_OP_MODE_PROTOCOL  *Ops;

  if (gIwlOpMode != NULL) {
    return gIwlOpMode;
  }
  if (EFI_ERROR (gBS->LocateProtocol (&gIwlOpModeProtocolGuid, NULL, (VOID **)&Ops)) || (Ops == NULL) ||
      (Ops->GetOpMode == NULL))
  {
    return NULL;
  }
  gIwlOpMode = Ops->GetOpMode ();
  // A record without Ops is treated as absent, which lets callers use Ops after checking only the
  // record.
  if ((gIwlOpMode != NULL) && (gIwlOpMode->Ops == NULL)) {
    gIwlOpMode = NULL;
  }
  return gIwlOpMode;
}

// Answers EFI_NOT_READY while there is no operation mode or it does not take such commands.
EFI_STATUS
IwlQueueLqCommand (
  IN VOID  *LqCommand,
  IN VOID  *StationArea
  )
{
  IWL_OP_MODE_RECORD  *OpMode;

  OpMode = IwlGetOpMode ();
  if ((OpMode == NULL) || (OpMode->Ops->QueueLqCommand == NULL)) {
    return EFI_NOT_READY;
  }
  return OpMode->Ops->QueueLqCommand (LqCommand, StationArea);
}
