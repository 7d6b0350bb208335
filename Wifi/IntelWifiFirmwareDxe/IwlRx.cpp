/** @file
  Receive ring and interrupt service of the transport.  Everything the
  firmware sends arrives in 4 KiB receive pages the chip fills through a
  ring of 256 descriptors; the adapter's 10 ms timer calls
  ServiceInterrupts, which reads the interrupt cause and walks the pages the
  chip closed.
**/
#include "IntelWifiFirmwareDxeImpl.h"

// Keeps the chip supplied with empty receive pages and hands what it writes there to the operation
// mode. IwlRxInit has to run first: it queues the buffers, stocks the ring and switches receive
// on. After that IwlServiceInterrupts leads to IwlRxHandle, which empties the closed slots and has
// IwlRxRestock fill them again. A buffer travels from the used list (no page) to the free list
// (mapped page), into a ring slot and back, while RxRead and RxWrite mark the two ends of the
// stocked part. Shared pages are unmapped before the CPU touches them and mapped again for the
// chip.
#define IWL_RX_MASK  (IWL_RX_RING_SIZE - 1)

// Safe to repeat on the same buffer: each field is reset once its resource is gone, so a second
// call finds nothing to release. The mapping goes first, because the chip could still write to a
// page that was freed while mapped.
STATIC
VOID
IwlRxReleasePage (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_RX_BUFFER          *Buffer
  )
{
  if (Buffer->Mapping != NULL) {
    IwlUnmapDma (Link, Buffer->Mapping);
    Buffer->Mapping = NULL;
  }
  if (Buffer->Page != 0) {
    IwlFreePage (Buffer->Page);
    Buffer->Page = 0;
  }
  Buffer->Device = 0;
}

/**
  Gives a buffer a fresh pool page mapped for the chip to write.
**/
STATIC
BOOLEAN
IwlRxGivePage (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_RX_BUFFER          *Buffer
  )
{
  UINT64  Page;

  if (EFI_ERROR (IwlAllocatePage (&Page))) {
    return FALSE;
  }
  // A mapping can succeed and still be unusable when its address lies at or above the limit, so
  // this path undoes the mapping as well as the page. Buffer->Page is set only on success, which
  // leaves a failed buffer without a page.
  if ((IwlMapDma (Link, (VOID *)(UINTN)Page, IWL_PAGE_SIZE, IWL_DMA_FROM_DEVICE, &Buffer->Device, &Buffer->Mapping) != 0) ||
      (Buffer->Device >= IWL_DMA_ADDRESS_LIMIT))
  {
    if (Buffer->Mapping != NULL) {
      IwlUnmapDma (Link, Buffer->Mapping);
      Buffer->Mapping = NULL;
    }
    IwlFreePage (Page);
    return FALSE;
  }
  Buffer->Page = Page;
  return TRUE;
}

/**
  Moves buffers without a page to the free list once they get one; those
  that get none wait on the used list for the next try.
**/
STATIC
VOID
IwlRxRefill (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_PCIE               *Pcie
  )
{
  LIST_ENTRY     *Node;
  IWL_RX_BUFFER  *Buffer;

  while (!IsListEmpty (&Pcie->RxUsed)) {
    Node   = GetFirstNode (&Pcie->RxUsed);
    Buffer = BASE_CR (Node, IWL_RX_BUFFER, Link);
    // The buffer is still at the head of the used list here, so a failed allocation leaves both
    // lists and RxFreeCount as they were.
    if (!IwlRxGivePage (Link, Buffer)) {
      return;
    }
    RemoveEntryList (Node);
    InsertTailList (&Pcie->RxFree, Node);
    Pcie->RxFreeCount++;
  }
}

// Tells the chip how far the ring is stocked, in whole groups of eight descriptors. With RxWrite
// at 255 the chip is told 248; the last seven buffers are announced once RxWrite crosses the next
// multiple of eight.
STATIC
VOID
IwlRxKick (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_PCIE               *Pcie
  )
{
  if (Pcie->RxKickPending) {
    Pcie->RxWriteTold = Pcie->RxWrite & ~(UINT32)7;
    IwlWriteLocked (Link, IWL_FH_RX_WRITE_POINTER, Pcie->RxWriteTold);
    Pcie->RxKickPending = FALSE;
  }
}

// Fills the open ring slots from the free list and announces them. Without the device-enabled
// status it does nothing, so the buffers stay on their lists.
STATIC
VOID
IwlRxRestock (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_PCIE               *Pcie
  )
{
  LIST_ENTRY     *Node;
  IWL_RX_BUFFER  *Buffer;
  UINT32         *Ring;

  if ((Link->Status & IWL_STATUS_DEVICE_ENABLED) == 0) {
    return;
  }
  IwlRxRefill (Link, Pcie);

  // The CPU is about to write descriptors, so the ring's mapping is closed here and opened again
  // after the last one is stored.
  if (Pcie->RxRingMapping != NULL) {
    IwlUnmapDma (Link, Pcie->RxRingMapping);
    Pcie->RxRingMapping = NULL;
  }
  Ring = (UINT32 *)(UINTN)Pcie->RxRingPage;
  // One slot stays empty, because equal indexes have to mean an empty ring and not a full one.
  // With RxRead and RxWrite both 0 the expression gives 255, so at most 255 of the 256 slots are
  // filled; with RxRead 10 and RxWrite 9 it gives 0 and the loop stops.
  while ((((Pcie->RxRead - Pcie->RxWrite - 1) & IWL_RX_MASK) != 0) && (Pcie->RxFreeCount > 0)) {
    Node   = GetFirstNode (&Pcie->RxFree);
    Buffer = BASE_CR (Node, IWL_RX_BUFFER, Link);
    RemoveEntryList (Node);
    // A descriptor holds the device address in units of 256 bytes, which lets it fit in 32 bits.
    // RxSlots remembers the buffer behind each descriptor so that IwlRxHandle can find it again.
    Ring[Pcie->RxWrite]         = (UINT32)(Buffer->Device >> 8);
    Pcie->RxSlots[Pcie->RxWrite] = Buffer;
    Pcie->RxFreeCount--;
    Pcie->RxWrite = (Pcie->RxWrite + 1) & IWL_RX_MASK;
  }
  // Compares rounded values, so adding a few buffers within the same group of eight costs no
  // register write.
  if ((Pcie->RxWrite & ~(UINT32)7) != Pcie->RxWriteTold) {
    Pcie->RxKickPending = TRUE;
    IwlRxKick (Link, Pcie);
  }
  if (IwlMapDma (Link, (VOID *)(UINTN)Pcie->RxRingPage, IWL_PAGE_SIZE, IWL_DMA_TO_DEVICE, &Pcie->RxRingDevice,
                 &Pcie->RxRingMapping) != 0)
  {
    Pcie->RxRingMapping = NULL;
  }
}

// Forgets the lists, slots and indexes but releases nothing. Pages and mappings stay recorded in
// RxBuffers, which is why IwlRxInit and IwlRxFree walk that array and not the lists.
STATIC
VOID
IwlRxClearState (
  IN IWL_PCIE  *Pcie
  )
{
  UINT32  Index;

  Pcie->RxRead        = 0;
  Pcie->RxWrite       = 0;
  Pcie->RxWriteTold   = 0;
  Pcie->RxFreeCount   = 0;
  Pcie->RxKickPending = FALSE;
  InitializeListHead (&Pcie->RxFree);
  InitializeListHead (&Pcie->RxUsed);
  for (Index = 0; Index < IWL_RX_RING_SIZE; Index++) {
    Pcie->RxSlots[Index] = NULL;
  }
}

// Sets up the descriptor ring page and the status page, not the receive pages themselves. Failures
// after the ring is mapped go through IwlRxFree, which copes with a partly built state by testing
// each mapping.
INT32
IwlRxAllocate (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  IwlRxClearState (Pcie);
  if (EFI_ERROR (IwlAllocatePage (&Pcie->RxRingPage))) {
    Pcie->RxRingPage = 0;
    return -1;
  }
  ZeroMem ((VOID *)(UINTN)Pcie->RxRingPage, IWL_PAGE_SIZE);
  if (IwlMapDma (Link, (VOID *)(UINTN)Pcie->RxRingPage, IWL_PAGE_SIZE, IWL_DMA_TO_DEVICE, &Pcie->RxRingDevice,
                 &Pcie->RxRingMapping) != 0)
  {
    IwlFreePage (Pcie->RxRingPage);
    Pcie->RxRingPage    = 0;
    Pcie->RxRingMapping = NULL;
    return -1;
  }
  if (EFI_ERROR (IwlAllocatePage (&Pcie->RxStatusPage))) {
    Pcie->RxStatusPage = 0;
    IwlRxFree (Link);
    return -1;
  }
  ZeroMem ((VOID *)(UINTN)Pcie->RxStatusPage, IWL_PAGE_SIZE);
  if (IwlMapDma (Link, (VOID *)(UINTN)Pcie->RxStatusPage, IWL_PAGE_SIZE, IWL_DMA_FROM_DEVICE, &Pcie->RxStatusDevice,
                 &Pcie->RxStatusMapping) != 0)
  {
    Pcie->RxStatusMapping = NULL;
    IwlRxFree (Link);
    return -1;
  }
  // Set last, so IwlRxHandle ignores the ring until both pages exist and are mapped.
  Pcie->RxAllocated = TRUE;
  return 0;
}

// Undoes IwlRxAllocate and also releases the pages held by the buffers. Mappings are closed before
// the memory behind them is freed.
VOID
IwlRxFree (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;
  UINT32    Index;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if (Pcie == NULL) {
    return;
  }
  for (Index = 0; Index < IWL_RX_BUFFER_COUNT; Index++) {
    IwlRxReleasePage (Link, &Pcie->RxBuffers[Index]);
  }
  if (Pcie->RxRingMapping != NULL) {
    IwlUnmapDma (Link, Pcie->RxRingMapping);
    Pcie->RxRingMapping = NULL;
  }
  if (Pcie->RxStatusMapping != NULL) {
    IwlUnmapDma (Link, Pcie->RxStatusMapping);
    Pcie->RxStatusMapping = NULL;
  }
  IwlFreePage (Pcie->RxRingPage);
  IwlFreePage (Pcie->RxStatusPage);
  Pcie->RxRingPage   = 0;
  Pcie->RxStatusPage = 0;
  Pcie->RxAllocated  = FALSE;
  IwlRxClearState (Pcie);
}

// Serves both the first start and a restart: the ring and status pages are kept if they exist,
// while the buffers give up their old pages and start again on the used list.
INT32
IwlRxInit (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;
  UINT32    Index;
  UINT32    Id;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  IwlRxClearState (Pcie);
  if (!Pcie->RxAllocated && (IwlRxAllocate (Link) != 0)) {
    return -IWL_ENOMEM;
  }
  // The list heads must already be fresh here. Inserting a buffer that was still linked from an
  // earlier run would corrupt the list.
  for (Index = 0; Index < IWL_RX_BUFFER_COUNT; Index++) {
    IwlRxReleasePage (Link, &Pcie->RxBuffers[Index]);
    InsertTailList (&Pcie->RxUsed, &Pcie->RxBuffers[Index].Link);
  }

  // The status page is the chip's to write: clear it while it is not mapped.
  if (Pcie->RxStatusMapping != NULL) {
    IwlUnmapDma (Link, Pcie->RxStatusMapping);
    Pcie->RxStatusMapping = NULL;
  }
  // IwlRxHandle reads the closed count from the start of this page. It has to begin at 0 like
  // RxRead, or the first walk would run over slots the chip has not filled.
  ZeroMem ((VOID *)(UINTN)Pcie->RxStatusPage, 12);
  if (IwlMapDma (Link, (VOID *)(UINTN)Pcie->RxStatusPage, IWL_PAGE_SIZE, IWL_DMA_FROM_DEVICE, &Pcie->RxStatusDevice,
                 &Pcie->RxStatusMapping) != 0)
  {
    Pcie->RxStatusMapping = NULL;
    return -IWL_ENOMEM;
  }

  IwlRxRefill (Link, Pcie);
  IwlRxRestock (Link, Pcie);

  // Receive is switched off before the pointers and base addresses change, and the enabling value
  // is written only after they are all in place.
  IwlWriteLocked (Link, IWL_FH_RX_CONFIG, 0);
  IwlWriteLocked (Link, IWL_FH_RX_RB_WPTR_REG, 0);
  IwlWriteLocked (Link, IWL_FH_RX_RB_RPTR_REG, 0);
  IwlWriteLocked (Link, IWL_FH_RX_RING_SIZE_REG, 0);
  IwlWriteLocked (Link, IWL_FH_RX_WRITE_POINTER, 0);
  // Both addresses are written without their low bits, 8 for the ring and 4 for the status area.
  // Nothing is lost as long as the mapped addresses are page aligned.
  IwlWriteLocked (Link, IWL_FH_RX_RING_BASE, (UINT32)(Pcie->RxRingDevice >> 8));
  IwlWriteLocked (Link, IWL_FH_RX_STATUS_BASE, (UINT32)(Pcie->RxStatusDevice >> 4));
  IwlWriteLocked (Link, IWL_FH_RX_CONFIG, IWL_RX_CONFIG_ENABLE_VALUE);
  IwlWrite8 (Link, IWL_CSR_INT_COALESCING, 0x40);
  Id = (Link->Config != NULL) ? Link->Config->PciDeviceId : 0;
  if ((Id == 0x08B1) || (Id == 0x08B2) || (Id == 0x08B3)) {
    IwlSetBit (Link, IWL_CSR_INT_COALESCING, BIT31);
  }

  // The write pointer register was just set to 0, while RxWriteTold may already hold the stocked
  // value, for example 248. IwlRxRestock would then see no change and stay silent, so the kick is
  // forced.
  Pcie->RxKickPending = TRUE;
  IwlRxKick (Link, Pcie);
  return 0;
}

// Looks a command number up in the list of those that never count as answers, whatever their
// sequence field says.
STATIC
BOOLEAN
IwlIsNoReclaim (
  IN IWL_PCIE  *Pcie,
  IN UINT8     Command
  )
{
  UINT32  Index;

  for (Index = 0; Index < Pcie->NoReclaimCount; Index++) {
    if (Pcie->NoReclaim[Index] == Command) {
      return TRUE;
    }
  }
  return FALSE;
}

/**
  Walks the packets of one closed buffer, hands each to the operation mode
  and completes the host commands they answer; then the buffer gets a fresh
  page (or waits for one on the used list).
**/
STATIC
VOID
IwlRxHandleBuffer (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_PCIE               *Pcie,
  IN IWL_RX_BUFFER          *Buffer
  )
{
  UINT8                 *Page;
  UINT32                PageSize;
  UINT32                Offset;
  UINT32                Length;
  UINT32                First;
  IWL_RX_PACKET_HEADER  *Packet;
  IWL_RX_PACKET_RECORD  Record;
  IWL_OP_MODE_RECORD    *OpMode;
  IWL_TX_ENTRY          *Entry;
  VOID                  *DeviceCommand;
  BOOLEAN               Answer;
  BOOLEAN               Taken;
  INT32                 Result;

  // Closing the mapping makes the chip's data visible to the CPU, so it has to come before the
  // first packet is read.
  if (Buffer->Mapping != NULL) {
    IwlUnmapDma (Link, Buffer->Mapping);
    Buffer->Mapping = NULL;
  }
  Page     = (UINT8 *)(UINTN)Buffer->Page;
  PageSize = IWL_PAGE_SIZE << Pcie->RxBufferOrder;
  Taken    = FALSE;

  // Packets start on 64-byte boundaries. A length field of 100 gives Length 104, so a packet at
  // offset 0 is followed by one at 128. Length is at least 4, so the offset moves forward on every
  // pass.
  for (Offset = 0; (Page != NULL) && (Offset + 8 < PageSize); Offset = ALIGN_VALUE (Offset + Length, 64)) {
    Packet = (IWL_RX_PACKET_HEADER *)(Page + Offset);
    First  = Packet->LengthAndFlags;
    if (First == IWL_RX_PACKET_END_OF_PAGE) {
      break;
    }
    // The length comes from the chip: a packet that runs past its page ends the walk.
    Length = (First & IWL_RX_PACKET_LENGTH_MASK) + 4;
    if (Length > PageSize - Offset) {
      break;
    }

    // Only an answer to a host command may touch a command queue entry. For other packets Entry
    // stays NULL, and the operation mode gets no device command.
    Answer        = (BOOLEAN)(((Packet->Sequence & IWL_RX_PACKET_NOT_AN_ANSWER) == 0) && !IwlIsNoReclaim (Pcie, Packet->Command));
    Entry         = Answer ? IwlCommandEntry (Pcie, Packet->Sequence & 0xFF & (IWL_COMMAND_QUEUE_SLOTS - 1)) : NULL;
    DeviceCommand = (Entry != NULL) ? Entry->DeviceCommand : NULL;

    // The record is cleared for each packet, so PageTaken speaks for this packet alone; Taken
    // carries the result across the whole page.
    ZeroMem (&Record, sizeof (Record));
    Record.Page      = Page;
    Record.Offset    = Offset;
    Record.SizeOrder = Pcie->RxBufferOrder;
    Record.PageSize  = PageSize;
    Result           = 0;
    OpMode           = IwlGetOpMode ();
    if ((OpMode != NULL) && (OpMode->Ops->Rx != NULL)) {
      Result = OpMode->Ops->Rx (OpMode, &Record, DeviceCommand, Taken);
    }

    // The duplicate made for the command is freed once its answer has been handed on, and the
    // pointer is cleared so that a later answer in the same slot cannot free it twice.
    if (Answer && (Entry != NULL)) {
      if (Entry->Duplicate != NULL) {
        IwlFree (Entry->Duplicate, "iwl_pcie_enqueue_hcmd", __LINE__);
        Entry->Duplicate = NULL;
      }
      if (Record.PageTaken == 0) {
        IwlCommandComplete (Link, Packet, Length, Result);
      }
    }
    if (Record.PageTaken != 0) {
      Taken = TRUE;
    }
  }

  // One taken packet is enough to keep the whole page from being freed here, since the packets
  // share it. The buffer drops its reference in either case and asks for a new page.
  if (!Taken) {
    IwlFreePage (Buffer->Page);
  }
  Buffer->Page   = 0;
  Buffer->Device = 0;
  if (IwlRxGivePage (Link, Buffer)) {
    InsertTailList (&Pcie->RxFree, &Buffer->Link);
    Pcie->RxFreeCount++;
  } else {
    InsertTailList (&Pcie->RxUsed, &Buffer->Link);
  }
}

// Handles the buffers closed up to one reading of the chip's count; those closed during the walk
// wait for the next call.
VOID
IwlRxHandle (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE       *Pcie;
  IWL_RX_BUFFER  *Buffer;
  UINT32         Closed;
  UINT32         Index;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || !Pcie->RxAllocated) {
    return;
  }

  if (Pcie->RxStatusMapping != NULL) {
    IwlUnmapDma (Link, Pcie->RxStatusMapping);
    Pcie->RxStatusMapping = NULL;
  }
  // The chip counts closed buffers in 12 bits; the ring has 256.
  Closed = (*(volatile UINT16 *)(UINTN)Pcie->RxStatusPage & 0xFFF) & IWL_RX_MASK;
  // The status page is given back to the chip before the walk, so the count can move on while
  // packets are handled.
  if (IwlMapDma (Link, (VOID *)(UINTN)Pcie->RxStatusPage, IWL_PAGE_SIZE, IWL_DMA_FROM_DEVICE, &Pcie->RxStatusDevice,
                 &Pcie->RxStatusMapping) != 0)
  {
    Pcie->RxStatusMapping = NULL;
  }

  // The index wraps with the ring: with RxRead 254 and Closed 2 the slots 254, 255, 0 and 1 are
  // handled. Each slot is emptied first, because its buffer moves to a list and may land in
  // another slot.
  for (Index = Pcie->RxRead; Index != Closed; Index = (Index + 1) & IWL_RX_MASK) {
    Buffer               = Pcie->RxSlots[Index];
    Pcie->RxSlots[Index] = NULL;
    if (Buffer != NULL) {
      IwlRxHandleBuffer (Link, Pcie, Buffer);
    }
  }
  // Restocking measures the open slots from RxRead, so the index must be stored first or the slots
  // just emptied would not be refilled.
  Pcie->RxRead = Index;
  IwlRxRestock (Link, Pcie);
}

VOID
IwlEnableInterrupts (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if (Pcie != NULL) {
    Pcie->InterruptMask = IWL_INT_MASK_ALL;
  }
  Link->Status &= ~IWL_STATUS_INTERRUPTS_ENABLED;
  IwlWrite32 (Link, IWL_CSR_INT_MASK, IWL_INT_MASK_ALL);
}

// Adds one to the counter of each cause bit that is set, so a cause of 0x80000001 raises counters
// 0 and 31.
STATIC
VOID
IwlCount (
  IN IWL_PCIE  *Pcie,
  IN UINT32    Causes
  )
{
  UINT32  Bit;

  for (Bit = 0; Bit < 32; Bit++) {
    if ((Causes & (1u << Bit)) != 0) {
      Pcie->InterruptCounts[Bit]++;
    }
  }
}

// Reads the cause once and works from that copy, collecting in Handled the bits to acknowledge at
// the end. Interrupts are masked at the chip first.
VOID
EFIAPI
IwlServiceInterrupts (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE            *Pcie;
  IWL_OP_MODE_RECORD  *OpMode;
  UINT32              Cause;
  UINT32              Handled;
  BOOLEAN             RadioHandled;
  BOOLEAN             Killed;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || (Link->PciIo == NULL)) {
    return;
  }

  IwlWrite32 (Link, IWL_CSR_INT_MASK, 0);
  Cause        = IwlRead32 (Link, IWL_CSR_INT);
  Handled      = 0;
  RadioHandled = FALSE;
  IwlCount (Pcie, Cause);

  if ((Cause & IWL_INT_HW_ERROR) != 0) {
    Pcie->InterruptMask = IWL_INT_MASK_ALL;
    IwlWrite32 (Link, IWL_CSR_INT_MASK, IWL_INT_MASK_ALL);
    Link->Status &= ~IWL_STATUS_INTERRUPTS_ENABLED;
    // The status bit makes the report a one-time event: further hardware errors while it is set do
    // not call NicError again.
    if ((Link->Status & IWL_STATUS_FIRMWARE_ERROR) == 0) {
      Link->Status |= IWL_STATUS_FIRMWARE_ERROR;
      OpMode        = IwlGetOpMode ();
      if ((OpMode != NULL) && (OpMode->Ops->NicError != NULL)) {
        OpMode->Ops->NicError (OpMode);
      }
    }
    Link->Status &= ~IWL_STATUS_SYNC_COMMAND_ACTIVE;
    Handled      |= IWL_INT_HW_ERROR;
  }

  // These causes need no work here and are only marked for acknowledgement.
  Handled |= Cause & (BIT26 | IWL_INT_ALIVE);

  if ((Cause & IWL_INT_RF_KILL) != 0) {
    // The cause bit is the same for both directions of the switch, so the current state is read
    // from the control register; a clear radio-enabled bit means the radio is killed.
    Killed = (BOOLEAN)((IwlRead32 (Link, IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_RADIO_ENABLED) == 0);
    IwlReportRadio (Link, Killed);
    if (Killed) {
      Link->Status |= IWL_STATUS_RADIO_KILLED;
      Link->Status &= ~IWL_STATUS_SYNC_COMMAND_ACTIVE;
    } else {
      Link->Status &= ~IWL_STATUS_RADIO_KILLED;
    }
    Handled     |= IWL_INT_RF_KILL;
    RadioHandled = TRUE;
  }

  Handled |= Cause & (IWL_INT_CT_KILL | BIT25 | IWL_INT_WAKEUP);

  if ((Cause & (IWL_INT_FH_RX | IWL_INT_RX_PERIODIC | IWL_INT_RX_SW)) != 0) {
    if ((Cause & (IWL_INT_FH_RX | IWL_INT_RX_SW)) != 0) {
      IwlWrite32 (Link, IWL_CSR_FH_INT_STATUS, 0x40030000);
    }
    if ((Cause & IWL_INT_RX_PERIODIC) != 0) {
      IwlWrite32 (Link, IWL_CSR_INT, IWL_INT_RX_PERIODIC);
    }
    IwlRxHandle (Link);
    Handled |= Cause & (IWL_INT_FH_RX | IWL_INT_RX_PERIODIC | IWL_INT_RX_SW);
  }

  if ((Cause & IWL_INT_FH_TX) != 0) {
    IwlWrite32 (Link, IWL_CSR_FH_INT_STATUS, 3);
    Pcie->ChunkWritten = TRUE;
    Handled           |= IWL_INT_FH_TX;
  }

  IwlWrite32 (Link, IWL_CSR_INT, Handled);
  // Counts service calls that left a cause over, not the causes themselves: two unknown bits in
  // one call add 1. Those bits are not part of the acknowledgement above.
  if ((Cause & ~Handled) != 0) {
    Pcie->UnhandledInterrupts++;
  }

  if ((Link->Status & IWL_STATUS_INTERRUPTS_ENABLED) == 0) {
    Pcie->InterruptMask = IWL_INT_MASK_ALL;
    Link->Status       |= IWL_STATUS_INTERRUPTS_ENABLED;
    IwlWrite32 (Link, IWL_CSR_INT_MASK, Pcie->InterruptMask);
  }
  if (RadioHandled) {
    IwlWrite32 (Link, IWL_CSR_INT_MASK, IWL_INT_RF_KILL);
  }
}
