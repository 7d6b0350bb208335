/** @file
  Transmit queues of the transport: TFD rings the chip's scheduler walks,
  the byte-count tables, host commands on the command queue (synchronous
  and asynchronous) and frames on the data queues.

  The command queue has 32 entries over its 256-descriptor ring: its entries
  (and scratch slots) are indexed by ring index AND 31, as the chip's
  answers name them.
**/
#include "IntelWifiFirmwareDxeImpl.h"

// The frame control bit that announces further fragments. IwlTransmit holds the write pointer back
// while it is set.
#define IWL_MORE_FRAGMENTS  0x0400

STATIC
IWL_TX_ENTRY *
IwlEntry (
  IN IWL_TX_QUEUE  *Queue,
  IN UINT32        RingIndex
  )
{
  // The mask works only while EntryCount is a power of two. On the command queue ring index 37
  // gives entry 5, while on a data queue with 256 entries each ring index has its own.
  return &Queue->Entries[RingIndex & (Queue->EntryCount - 1)];
}

IWL_TX_ENTRY *
IwlCommandEntry (
  IN IWL_PCIE  *Pcie,
  IN UINT32    RingIndex
  )
{
  // QueueCount is 0 after IwlTxFree and until IwlTxInit sets it, so the command queue is not found
  // in that time.
  if ((Pcie->Queues == NULL) || (Pcie->CommandQueue >= Pcie->QueueCount)) {
    return NULL;
  }
  return IwlEntry (&Pcie->Queues[Pcie->CommandQueue], RingIndex);
}

STATIC
UINT32
IwlQueueSpace (
  IN IWL_TX_QUEUE  *Queue
  )
{
  UINT32  Max;
  UINT32  Used;

  // At most 255 of the 256 descriptors are filled, because a full ring would have Read equal to
  // Write and look empty. The command queue is limited further by its window of 32.
  Max  = MIN (Queue->Window, (UINT32)(IWL_TFD_QUEUE_SIZE - 1));
  // The mask takes care of the wrap: with Write 3 and Read 250 the result is 9 in use, which
  // leaves 246 on a data queue.
  Used = (Queue->Write - Queue->Read) & (IWL_TFD_QUEUE_SIZE - 1);
  return (Used >= Max) ? 0 : Max - Used;
}

//
// DMA areas from PCI I/O AllocateBuffer, mapped as common buffers.
//
STATIC
INT32
IwlAllocateCommon (
  IN  IWL_TRANS_LINK_RECORD  *Link,
  IN  UINTN                  Pages,
  OUT VOID                   **Host,
  OUT UINT64                 *Device,
  OUT VOID                   **Mapping
  )
{
  VOID  *Buffer;

  Buffer = NULL;
  if (EFI_ERROR (Link->PciIo->AllocateBuffer (Link->PciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Buffer, 0))) {
    return -IWL_ENOMEM;
  }
  // The chip shares this memory, so it starts from zeros and not from whatever the pages held
  // before.
  ZeroMem (Buffer, EFI_PAGES_TO_SIZE (Pages));
  // Descriptors have room for 36 address bits only, so an area mapped above the limit is refused
  // even though the mapping itself worked.
  if ((IwlMapDma (Link, Buffer, (UINT32)EFI_PAGES_TO_SIZE (Pages), IWL_DMA_COMMON_BUFFER, Device, Mapping) != 0) ||
      (*Device >= IWL_DMA_ADDRESS_LIMIT))
  {
    // A mapping is left here only when the address was too high, since IwlMapDma sets it to NULL
    // when it fails. It has to be undone before the buffer is freed.
    if (*Mapping != NULL) {
      IwlUnmapDma (Link, *Mapping);
    }
    *Mapping = NULL;
    Link->PciIo->FreeBuffer (Link->PciIo, Pages, Buffer);
    return -IWL_ENOMEM;
  }
  *Host = Buffer;
  return 0;
}

STATIC
VOID
IwlFreeCommon (
  IN     IWL_TRANS_LINK_RECORD  *Link,
  IN     UINTN                  Pages,
  IN OUT VOID                   **Host,
  IN OUT VOID                   **Mapping
  )
{
  // The mapping goes before the memory, so the chip loses its view of the pages before they return
  // to the system. Both pointers end as NULL, which makes a second call harmless and lets
  // IwlTxFree run over queues that were only partly built.
  if (*Mapping != NULL) {
    IwlUnmapDma (Link, *Mapping);
    *Mapping = NULL;
  }
  if (*Host != NULL) {
    Link->PciIo->FreeBuffer (Link->PciIo, Pages, *Host);
    *Host = NULL;
  }
}

STATIC
UINTN
IwlByteCountPages (
  VOID
  )
{
  // All queues share one area with a table for each, so a single base address is enough for the
  // scheduler.
  return EFI_SIZE_TO_PAGES (IWL_TX_QUEUE_COUNT * sizeof (IWL_BC_TABLE));
}

//
// Descriptors.
//
STATIC
INT32
IwlTfdBuild (
  IN IWL_TX_QUEUE  *Queue,
  IN UINT32        RingIndex,
  IN UINT64        Device,
  IN UINT32        Length,
  IN BOOLEAN       Reset
  )
{
  IWL_TFD  *Tfd;
  UINT32   Count;

  Tfd = &Queue->Tfds[RingIndex];
  // The first TB of a frame or command comes with Reset and wipes what the slot held before. Later
  // TBs come without it and are appended.
  if (Reset) {
    ZeroMem (Tfd, sizeof (*Tfd));
  }
  // The count is in the low five bits, and it is also the index of the next unused TB.
  Count = Tfd->TbCount & 0x1F;
  // A TB length has 12 bits; an address 36.
  if ((Device >= IWL_DMA_ADDRESS_LIMIT) || (Length == 0) || (Length > IWL_TB_MAX_LENGTH) || (Count >= IWL_TFD_MAX_TBS)) {
    return -IWL_EINVAL;
  }
  Tfd->Tbs[Count].AddressLow    = (UINT32)Device;
  // The low four bits take address bits 32 to 35 and the upper twelve the length. Device
  // 0x312345000 with Length 0x20 gives AddressLow 0x12345000 and HighAndLength 0x0203.
  Tfd->Tbs[Count].HighAndLength = (UINT16)(((Device >> 32) & 0xF) | (Length << 4));
  Tfd->TbCount                  = (UINT8)(Count + 1);
  return 0;
}

// Releases the pages behind one descriptor. Only buffers added by IwlAddPageTb are listed in the
// entry, so the scratch slot used for TB0 stays allocated. BufferCount ends at 0, so a second call
// for the same entry releases nothing more.
STATIC
VOID
IwlTfdFree (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_TX_QUEUE           *Queue,
  IN UINT32                 RingIndex
  )
{
  IWL_TX_ENTRY  *Entry;
  UINT32        Index;

  Entry = IwlEntry (Queue, RingIndex);
  for (Index = 0; Index < Entry->BufferCount; Index++) {
    // The page is unmapped while it is still ours, and only then goes back to the pool where
    // another user can take it.
    IwlUnmapDma (Link, Entry->Buffers[Index].Mapping);
    IwlFreePage (Entry->Buffers[Index].Page);
  }
  ZeroMem (Entry->Buffers, sizeof (Entry->Buffers));
  Entry->BufferCount = 0;
  if (Queue->Tfds != NULL) {
    Queue->Tfds[RingIndex & (IWL_TFD_QUEUE_SIZE - 1)].TbCount = 0;
  }
}

/**
  Copies Length bytes into a fresh pool page, maps it for the chip to read
  and adds it to the descriptor at RingIndex.  The page belongs to the entry
  from the moment it is mapped, so freeing the descriptor releases it.
**/
STATIC
INT32
IwlAddPageTb (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_TX_QUEUE           *Queue,
  IN UINT32                 RingIndex,
  IN CONST VOID             *Data,
  IN UINT32                 Length
  )
{
  IWL_TX_ENTRY   *Entry;
  IWL_TX_BUFFER  *Buffer;
  UINT64         Page;

  Entry = IwlEntry (Queue, RingIndex);
  if ((Length > IWL_TB_MAX_LENGTH) || (Entry->BufferCount >= IWL_TFD_MAX_TBS)) {
    return -IWL_EINVAL;
  }
  if (EFI_ERROR (IwlAllocatePage (&Page))) {
    return -IWL_ENOMEM;
  }
  // The copy comes before the mapping, because Map for a bus master read may move the data to
  // another buffer at that moment. Bytes written to the page afterwards might not reach the chip.
  // It also leaves the caller free to reuse Data on return.
  CopyMem ((VOID *)(UINTN)Page, Data, Length);
  Buffer = &Entry->Buffers[Entry->BufferCount];
  if (IwlMapDma (Link, (VOID *)(UINTN)Page, Length, IWL_DMA_TO_DEVICE, &Buffer->Device, &Buffer->Mapping) != 0) {
    // The page is not counted in BufferCount yet, so IwlTfdFree would miss it and it has to be
    // freed here.
    IwlFreePage (Page);
    return -IWL_ENOMEM;
  }
  Buffer->Page = Page;
  Entry->BufferCount++;
  return IwlTfdBuild (Queue, RingIndex, Buffer->Device, Length, FALSE);
}

STATIC
VOID
IwlKick (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_TX_QUEUE           *Queue
  )
{
  // One register write carries queue and index: queue 9 with Write at 5 gives 0x905. It hands over
  // everything up to Write, so several descriptors can be filled before a single kick.
  if (Queue->KickPending) {
    IwlWrite32 (Link, IWL_CSR_TX_WRITE_POINTER, (Queue->Id << 8) | Queue->Write);
    Queue->KickPending = FALSE;
  }
}

STATIC
VOID
IwlFreeAllEntries (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_TX_QUEUE           *Queue
  )
{
  IWL_TX_ENTRY  *Entry;

  // A queue that was never fully allocated has no entries to walk. IwlTxFree meets such queues
  // after a failed IwlTxAlloc.
  if (Queue->Entries == NULL) {
    return;
  }
  // Runs from the oldest outstanding descriptor up to Write and leaves the queue empty. The chip
  // must no longer be working on the queue, as the pages go back to the pool here.
  while (Queue->Read != Queue->Write) {
    Entry = IwlEntry (Queue, Queue->Read);
    IwlTfdFree (Link, Queue, Queue->Read);
    // The command belongs to its sender, so the link to it is cut and not freed. Duplicate stays
    // with the entry until the slot is used again or IwlTxFree runs.
    Entry->Command = NULL;
    Entry->Flags   = 0;
    Queue->Read    = (Queue->Read + 1) & (IWL_TFD_QUEUE_SIZE - 1);
  }
}

/**
  Writes one byte-count entry (and its copy for the first 64).  The table's
  mapping is undone around the write and made again at the same address.
**/
STATIC
VOID
IwlSetByteCount (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_PCIE               *Pcie,
  IN UINT32                 Queue,
  IN UINT32                 RingIndex,
  IN UINT16                 Value
  )
{
  UINT64  Device;

  if (Pcie->ByteCountsMapping != NULL) {
    IwlUnmapDma (Link, Pcie->ByteCountsMapping);
    Pcie->ByteCountsMapping = NULL;
  }
  Pcie->ByteCounts[Queue].Entries[RingIndex] = Value;
  // The first entries are repeated behind the end of the ring, so index 5 is also written at 256 +
  // 5 = 261. Both copies must always agree.
  if (RingIndex < IWL_BC_TABLE_DUPLICATES) {
    Pcie->ByteCounts[Queue].Entries[IWL_TFD_QUEUE_SIZE + RingIndex] = Value;
  }
  // The new address in Device is not stored. The scheduler got ByteCountsDevice once, in
  // IwlTxStart, and goes on using it, so the table must come back at the address it had.
  if (IwlMapDma (Link, Pcie->ByteCounts, (UINT32)EFI_PAGES_TO_SIZE (Pcie->ByteCountsPages), IWL_DMA_COMMON_BUFFER,
                 &Device, &Pcie->ByteCountsMapping) != 0)
  {
    Pcie->ByteCountsMapping = NULL;
  }
}

//
// Allocation and release.
//
STATIC
INT32
IwlTxQueueAlloc (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_TX_QUEUE           *Queue,
  IN UINT32                 Entries,
  IN UINT32                 Id
  )
{
  IWL_PCIE  *Pcie;
  UINT32    Index;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  Queue->Entries = (IWL_TX_ENTRY *)IwlAllocate (Entries * sizeof (IWL_TX_ENTRY), "iwl_pcie_txq_alloc");
  if (Queue->Entries == NULL) {
    return -IWL_ENOMEM;
  }
  // The count is set before the inner allocations, because IwlTxFree uses it to walk the entries
  // when one of them fails. This function cleans up nothing itself and leaves that to IwlTxAlloc.
  Queue->EntryCount = Entries;
  Queue->Id         = Id;
  // Only the command queue owns its command buffers. IwlTransmit stores the caller's pointer in
  // the same field on the other queues, so IwlTxFree has to make the same distinction.
  if (Id == Pcie->CommandQueue) {
    for (Index = 0; Index < Entries; Index++) {
      Queue->Entries[Index].DeviceCommand = (UINT8 *)IwlAllocate (IWL_COMMAND_BUFFER_SIZE, "iwl_pcie_txq_alloc");
      if (Queue->Entries[Index].DeviceCommand == NULL) {
        return -IWL_ENOMEM;
      }
    }
  }
  if (IwlAllocateCommon (Link, IWL_TFD_RING_PAGES, (VOID **)&Queue->Tfds, &Queue->TfdDevice, &Queue->TfdMapping) != 0) {
    return -IWL_ENOMEM;
  }
  // Each entry has its own scratch slot, which holds the first 16 bytes of its command for as long
  // as the chip may read them.
  if (IwlAllocateCommon (Link, EFI_SIZE_TO_PAGES (Entries * IWL_SCRATCH_SIZE), (VOID **)&Queue->Scratch,
                         &Queue->ScratchDevice, &Queue->ScratchMapping) != 0)
  {
    return -IWL_ENOMEM;
  }
  return 0;
}

VOID
IwlTxFree (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;
  UINT32        Id;
  UINT32        Index;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if (Pcie == NULL) {
    return;
  }

  if (Pcie->Queues != NULL) {
    // The walk uses the fixed count and not QueueCount, which IwlTxInit sets only after the
    // allocation has succeeded.
    for (Id = 0; Id < IWL_TX_QUEUE_COUNT; Id++) {
      Queue = &Pcie->Queues[Id];
      // Outstanding pages go first, while the entries that list them and the ring they clear still
      // exist.
      IwlFreeAllEntries (Link, Queue);
      if (Queue->Entries != NULL) {
        for (Index = 0; Index < Queue->EntryCount; Index++) {
          // Data queues point at the adapter's own transmit command.
          if (Id == Pcie->CommandQueue) {
            IwlFree (Queue->Entries[Index].DeviceCommand, "iwl_pcie_txq_free", __LINE__);
          }
          IwlFree (Queue->Entries[Index].Duplicate, "iwl_pcie_txq_free", __LINE__);
        }
      }
      IwlFreeCommon (Link, IWL_TFD_RING_PAGES, (VOID **)&Queue->Tfds, &Queue->TfdMapping);
      // The page count is worked out again from EntryCount and must match the allocation, so the
      // queue record may be zeroed only after this.
      IwlFreeCommon (Link, EFI_SIZE_TO_PAGES (Queue->EntryCount * IWL_SCRATCH_SIZE), (VOID **)&Queue->Scratch,
                     &Queue->ScratchMapping);
      IwlFree (Queue->Entries, "iwl_pcie_txq_free", __LINE__);
      ZeroMem (Queue, sizeof (*Queue));
    }
    IwlFree (Pcie->Queues, "iwl_pcie_tx_free", __LINE__);
    Pcie->Queues = NULL;
  }
  IwlFreeCommon (Link, 1, &Pcie->KeepWarm, &Pcie->KeepWarmMapping);
  IwlFreeCommon (Link, Pcie->ByteCountsPages, (VOID **)&Pcie->ByteCounts, &Pcie->ByteCountsMapping);
  // With QueueCount at 0 the calls that check a queue number against it refuse every queue until
  // IwlTxInit has run again.
  Pcie->QueueCount = 0;
  Pcie->QueuesUsed = 0;
  Pcie->HeldAwake  = FALSE;
}

STATIC
INT32
IwlTxAlloc (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;
  UINT32    Id;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if (Pcie->Queues != NULL) {
    IwlTxFree (Link);
    return -IWL_EINVAL;
  }

  Pcie->ByteCountsPages = IwlByteCountPages ();
  if (IwlAllocateCommon (Link, Pcie->ByteCountsPages, (VOID **)&Pcie->ByteCounts, &Pcie->ByteCountsDevice,
                         &Pcie->ByteCountsMapping) != 0)
  {
    // IwlAllocateCommon has already undone its own work and nothing else exists yet. From here on
    // each failure goes through IwlTxFree.
    return -IWL_ENOMEM;
  }
  if (IwlAllocateCommon (Link, 1, &Pcie->KeepWarm, &Pcie->KeepWarmDevice, &Pcie->KeepWarmMapping) != 0) {
    IwlTxFree (Link);
    return -IWL_ENOMEM;
  }
  Pcie->Queues = (IWL_TX_QUEUE *)IwlAllocate (IWL_TX_QUEUE_COUNT * sizeof (IWL_TX_QUEUE), "iwl_pcie_tx_alloc");
  if (Pcie->Queues == NULL) {
    IwlTxFree (Link);
    return -IWL_ENOMEM;
  }
  for (Id = 0; Id < IWL_TX_QUEUE_COUNT; Id++) {
    // A failure in any queue releases all of them, so the caller sees either a complete set or
    // none.
    if (IwlTxQueueAlloc (Link, &Pcie->Queues[Id], (Id == Pcie->CommandQueue) ? IWL_COMMAND_QUEUE_SLOTS : IWL_TFD_QUEUE_SIZE, Id) != 0) {
      IwlTxFree (Link);
      return -IWL_ENOMEM;
    }
  }
  return 0;
}

INT32
IwlTxInit (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;
  UINT32        Id;
  INT32         Result;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Link->Config != NULL) && (Link->Config->BaseParams != NULL)) {
    Link->Config->BaseParams->TxQueueCount = IWL_TX_QUEUE_COUNT;
  }
  // The memory outlives IwlTxStop, so a later start uses the same rings again and only resets
  // their state and registers.
  if (Pcie->Queues == NULL) {
    Result = IwlTxAlloc (Link);
    if (Result != 0) {
      return Result;
    }
  }
  Pcie->QueueCount = IWL_TX_QUEUE_COUNT;

  // The scheduler's FIFOs are switched off before the ring addresses change, so that it does not
  // fetch from a ring while its base is being set.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_TXFIFO_ACTIVE, 0);
  // The register takes the address in units of 16 bytes, so 0x12345000 is written as 0x1234500.
  // The areas are whole pages, so the shift loses no bits.
  IwlWriteLocked (Link, IWL_FH_KEEP_WARM_BASE, (UINT32)(Pcie->KeepWarmDevice >> 4));
  for (Id = 0; Id < IWL_TX_QUEUE_COUNT; Id++) {
    Queue = &Pcie->Queues[Id];
    // Entries left from an earlier run give their pages back first.
    IwlFreeAllEntries (Link, Queue);
    Queue->RingSize    = IWL_TFD_QUEUE_SIZE;
    Queue->Window      = (Id == Pcie->CommandQueue) ? IWL_COMMAND_QUEUE_SLOTS : IWL_TFD_QUEUE_SIZE;
    Queue->Id          = Id;
    Queue->LowMark     = (Id == Pcie->CommandQueue) ? 8 : 64;
    // IwlTransmit refuses a frame when fewer than HighMark descriptors are free, which is 32 on a
    // data queue.
    Queue->HighMark    = (Id == Pcie->CommandQueue) ? 4 : 32;
    Queue->Write       = 0;
    Queue->Read        = 0;
    Queue->KickPending = FALSE;
    // Ring bases are given in units of 256 bytes: 0x12345000 becomes 0x123450.
    IwlWriteLocked (Link, IWL_FH_TFD_RING_BASE (Id), (UINT32)(Queue->TfdDevice >> 8));
  }
  return 0;
}

//
// Queues on the scheduler.
//
VOID
EFIAPI
IwlEnableTxQueue (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Id,
  IN UINT32                 Fifo,
  IN INT64                  StationId,
  IN UINT32                 Tid,
  IN UINT32                 FrameLimit,
  IN UINT16                 Sequence
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;
  UINT32        Address;
  UINT32        Value;
  UINT32        Context[2];

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || (Pcie->Queues == NULL) || (Id >= Pcie->QueueCount)) {
    return;
  }
  Queue = &Pcie->Queues[Id];

  // The queue is made inactive first and active last, so the scheduler does not act on it while
  // its pointers and context are half written.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_QUEUE_STATUS (Id), IWL_SCD_QUEUE_INACTIVE);
  if (Id != Pcie->CommandQueue) {
    IwlSetPeripheryBits (Link, IWL_PRPH_SCD_QUEUE_CHAIN, (UINT32)1 << Id);
  }

  // A station number selects an aggregation queue, tied to one station and TID. A negative one
  // selects a plain queue, for which Tid is not used.
  if (StationId >= 0) {
    // The table has 16 bits for each queue, but memory is reached in dwords. The mask rounds down
    // to the dword that a pair such as queues 4 and 5 shares.
    Address = Pcie->SchedulerBase + ((2 * Id + IWL_SCD_TRANSLATE_OFFSET) & 0xFFFC);
    if (IwlReadMemory (Link, Address, &Value, 1) != 0) {
      Value = 0xA5A5A5A5;
    }
    // Even queues use the low half and odd ones the high half, and the neighbour's half is written
    // back unchanged. Station 3 with TID 5 gives 0x35 in either half.
    if ((Id & 1) == 0) {
      Value = (Value & 0xFFFF0000) | (((UINT32)(StationId << 4) + Tid) & 0x1FF);
    } else {
      Value = (Value & 0x0000FFFF) | ((((UINT32)(StationId << 4) + Tid) & 0x1FF) << 16);
    }
    IwlWriteMemory (Link, Address, &Value, 1);
    IwlSetPeripheryBits (Link, IWL_PRPH_SCD_AGGREGATION, (UINT32)1 << Id);
    Queue->Aggregation = TRUE;
  } else {
    // IwlSetPeripheryBits can only set bits, so clearing one takes the access by hand around the
    // read and the write.
    if (IwlGrabNicAccess (Link, FALSE)) {
      IwlWritePeriphery (Link, IWL_PRPH_SCD_AGGREGATION,
                         IwlReadPeriphery (Link, IWL_PRPH_SCD_AGGREGATION) & ~((UINT32)1 << Id));
      IwlReleaseNicAccess (Link);
    }
    // A plain queue ignores the Sequence passed in and goes on from its current read index.
    Sequence = (UINT16)Queue->Read;
  }

  // Frames left on the queue give their pages back before the indexes move.
  IwlFreeAllEntries (Link, Queue);
  // The ring index is the low byte of the sequence number, so 0x123 starts at descriptor 0x23.
  // With Read equal to Write the queue starts out empty.
  Queue->Read  = Sequence & 0xFF;
  Queue->Write = Sequence & 0xFF;
  IwlWrite32 (Link, IWL_CSR_TX_WRITE_POINTER, (Id << 8) | (Sequence & 0xFF));
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_READ_POINTER (Id), Sequence);

  Context[0] = 0;
  // The factor puts the limit into both halves of the dword: a FrameLimit of 64 becomes
  // 0x00400040. The context has 8 bytes for each queue.
  Context[1] = (FrameLimit & 0x7F) * 0x10001;
  IwlWriteMemory (Link, Pcie->SchedulerBase + IWL_SCD_CONTEXT_OFFSET + 8 * Id, Context, 2);

  // This switches the queue on, so it has to follow the pointers and the context.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_QUEUE_STATUS (Id), Fifo | IWL_SCD_QUEUE_ACTIVE_BITS);
  Queue->Active     = TRUE;
  Pcie->QueuesUsed |= (UINT32)1 << Id;
}

VOID
EFIAPI
IwlDisableTxQueue (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN INT32                  Id
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  // The bit in QueuesUsed makes a second call for the same queue do nothing. The range is tested
  // before it, which keeps the shift count valid.
  if ((Pcie == NULL) || (Pcie->Queues == NULL) || (Id < 0) || ((UINT32)Id >= Pcie->QueueCount) ||
      ((Pcie->QueuesUsed & ((UINT32)1 << Id)) == 0))
  {
    return;
  }
  Queue             = &Pcie->Queues[Id];
  Pcie->QueuesUsed &= ~((UINT32)1 << Id);
  // The scheduler has to let go of the queue before the pages of its frames are released below.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_QUEUE_STATUS (Id), IWL_SCD_QUEUE_INACTIVE);
  // A NULL buffer writes zeros, here the four dwords (16 bytes) of status that belong to this
  // queue.
  IwlWriteMemory (Link, Pcie->SchedulerBase + IWL_SCD_STATUS_OFFSET + 16 * (UINT32)Id, NULL, 4);
  IwlFreeAllEntries (Link, Queue);
  Queue->Aggregation = FALSE;
  Queue->Active      = FALSE;
}

VOID
IwlTxStart (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;
  UINT32    Channel;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if (Pcie->Queues == NULL) {
    return;
  }
  // The addresses of contexts, status and translation table are all relative to this base, so it
  // is read before anything is written to scheduler memory.
  Pcie->SchedulerBase = IwlReadPeripheryLocked (Link, IWL_PRPH_SCD_SRAM_BASE);
  // Clearing all contexts has to come before IwlEnableTxQueue, or it would wipe the one just
  // written for the command queue.
  IwlWriteMemory (Link, Pcie->SchedulerBase + IWL_SCD_CONTEXT_OFFSET, NULL, IWL_SCD_CONTEXT_DWORDS);
  // The base is given in units of 1024 bytes, so 0x12345000 is written as 0x48D14.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_BC_TABLE_BASE, (UINT32)(Pcie->ByteCountsDevice >> 10));
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_INTERRUPT_MASK, 0);
  // The command queue is opened here as a plain queue starting at index 0. The other queues wait
  // for their own IwlEnableTxQueue calls.
  IwlEnableTxQueue (Link, Pcie->CommandQueue, Pcie->CommandFifo, -1, 8, 64, 0);
  // The FIFOs are switched on only now that the command queue is ready to be walked.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_TXFIFO_ACTIVE, 0xFF);
  for (Channel = 0; Channel < 8; Channel++) {
    IwlWriteLocked (Link, IWL_FH_TX_CHANNEL_CONFIG (Channel), 0x80000008);
  }
  if (IwlGrabNicAccess (Link, FALSE)) {
    IwlWrite32 (Link, IWL_FH_TX_CHICKEN, IwlRead32 (Link, IWL_FH_TX_CHICKEN) | BIT1);
    IwlReleaseNicAccess (Link);
  }
  if ((Link->Config != NULL) && (Link->Config->DeviceFamily != IWL_DEVICE_FAMILY_16)) {
    if (IwlGrabNicAccess (Link, FALSE)) {
      IwlWritePeriphery (Link, IWL_PRPH_BUS_STATUS, IwlReadPeriphery (Link, IWL_PRPH_BUS_STATUS) & ~BIT11);
      IwlReleaseNicAccess (Link);
    }
  }
}

VOID
IwlTxStop (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;
  UINT32    Channel;
  UINT32    Id;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  // Stopping goes from the scheduler to the DMA channels and then to memory. The pages are
  // released last, when the channels have been told to stop and given time to finish.
  IwlWritePeripheryLocked (Link, IWL_PRPH_SCD_TXFIFO_ACTIVE, 0);
  for (Channel = 0; Channel < 8; Channel++) {
    IwlWriteLocked (Link, IWL_FH_TX_CHANNEL_CONFIG (Channel), 0);
    if (IwlGrabNicAccess (Link, FALSE)) {
      // Each channel has its own status bit from bit 16 up, so channel 3 waits for bit 19. The
      // result is not used: after 1 ms the stop goes on regardless.
      IwlPoll (Link, IWL_FH_TX_STATUS, BIT16 << Channel, BIT16 << Channel, 1000);
      IwlReleaseNicAccess (Link);
    }
  }
  Pcie->QueuesUsed = 0;
  if (Pcie->Queues != NULL) {
    for (Id = 0; Id < Pcie->QueueCount; Id++) {
      IwlFreeAllEntries (Link, &Pcie->Queues[Id]);
      // IwlReclaim ignores a queue that is not active, so a late report cannot move its indexes.
      Pcie->Queues[Id].Active = FALSE;
    }
  }
}

//
// Frames.
//
STATIC
UINT32
IwlHeaderLength (
  IN UINT16  FrameControl
  )
{
  UINT32  Length;

  switch (FrameControl & 0x000C) {
    case 0x0008:    // data
      Length = 24;
      // The 0x0080 bit marks QoS data, which adds 2 bytes of QoS control. The order bit on such a
      // frame adds 4 more of HT control.
      if ((FrameControl & 0x0080) != 0) {
        Length = ((FrameControl & 0x8000) != 0) ? 30 : 26;
      }
      // With both the to-DS and from-DS bits set the header has a fourth address of 6 bytes. Frame
      // control 0x0188 gives 26 bytes and 0x0388 gives 32.
      if ((FrameControl & 0x0300) == 0x0300) {
        Length += 6;
      }
      return Length;
    case 0x0004:    // control
      // Control frames such as CTS and ACK have both bits set and carry one address. The others
      // are taken as having two.
      return ((FrameControl & 0x00C0) == 0x00C0) ? 10 : 16;
    default:        // management
      return 24;
  }
}

INT32
EFIAPI
IwlTransmit (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN IWL_TX_FRAME_RECORD    *Frame,
  IN VOID                   *DeviceCommand,
  IN UINTN                  Id
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;
  IWL_TX_ENTRY  *Entry;
  UINT8         *Command;
  UINT16        FrameControl;
  UINT32        HeaderLength;
  UINT32        Payload;
  UINT32        Index;
  UINT64        Scratch;
  UINT32        Bytes;
  UINT32        Count;
  UINT8         Security;

  Pcie    = IWL_PCIE_FROM_LINK (Link);
  Command = (UINT8 *)DeviceCommand;
  // A length of at least 2 is needed because the frame control field is read from the first two
  // header bytes below.
  if ((Pcie == NULL) || (Frame == NULL) || (Frame->Header == NULL) || (Command == NULL) || (Pcie->Queues == NULL) ||
      (Id >= Pcie->QueueCount) || (Frame->Length < 2))
  {
    return -1;
  }
  Queue = &Pcie->Queues[Id];
  // All refusals up to here and below, before the entry is filled, leave the queue as it was.
  if (IwlQueueSpace (Queue) < Queue->HighMark) {
    return -1;
  }

  // A frame shorter than its header, or a payload a TB cannot carry, is refused.
  FrameControl = (UINT16)(Frame->Header[0] | (Frame->Header[1] << 8));
  HeaderLength = IwlHeaderLength (FrameControl);
  if (Frame->Length < HeaderLength) {
    return -1;
  }
  Payload = Frame->Length - HeaderLength;
  if (Payload > IWL_TB_MAX_LENGTH) {
    return -1;
  }

  Index = Queue->Write;
  Entry = IwlEntry (Queue, Index);
  // FrameInfo keeps the caller's TxInfo followed by up to 24 bytes of the header, with zeros
  // behind a shorter one. IwlReclaim hands this record back when the frame is done.
  CopyMem (Entry->FrameInfo, Frame->TxInfo, sizeof (Frame->TxInfo));
  ZeroMem (Entry->FrameInfo + sizeof (Frame->TxInfo), IWL_TX_FRAME_INFO_SIZE - sizeof (Frame->TxInfo));
  CopyMem (Entry->FrameInfo + sizeof (Frame->TxInfo), Frame->Header, MIN (Frame->Length, (UINT32)24));
  // The command buffer stays the caller's. The chip gets copies of it, and IwlTxFree does not free
  // it for data queues.
  Entry->DeviceCommand = Command;
  Entry->Command       = NULL;
  // IwlAddPageTb appends at BufferCount, so the count has to start at zero for each frame.
  Entry->BufferCount   = 0;

  ((IWL_COMMAND_HEADER *)Command)->Sequence = (UINT16)(((Id << 8) & 0x1F00) | Index);

  // TB0: the first 16 bytes, from the entry's scratch slot, whose address
  // (+12) the firmware gets in the transmit command.
  Scratch = Queue->ScratchDevice + (UINT64)(Index & (Queue->EntryCount - 1)) * IWL_SCRATCH_SIZE;
  // The sequence and the scratch address are put into the command before its parts are copied to
  // the scratch slot and the TB1 page. A field changed after that would not reach the chip.
  WriteUnaligned32 ((UINT32 *)(Command + IWL_TX_CMD_SCRATCH_LOW), (UINT32)(Scratch + 12));
  Command[IWL_TX_CMD_SCRATCH_HIGH] = (UINT8)(((Scratch + 12) >> 32) & 0xF);
  CopyMem (Queue->Scratch + (Index & (Queue->EntryCount - 1)) * IWL_SCRATCH_SIZE, Command, IWL_FIRST_TB_SIZE);
  // TB1: the rest of the fixed part and the whole 802.11 header behind it
  // (26 bytes for QoS data, 30 or more with a fourth address).
  if ((IwlTfdBuild (Queue, Index, Scratch, IWL_FIRST_TB_SIZE, TRUE) != 0) ||
      (IwlAddPageTb (Link, Queue, Index, Command + IWL_FIRST_TB_SIZE, IWL_TX_CMD_HEADER - IWL_FIRST_TB_SIZE + HeaderLength) != 0) ||
      ((Payload > 0) && (IwlAddPageTb (Link, Queue, Index, Frame->Header + HeaderLength, Payload) != 0)))
  {
    // Write has not moved yet, so releasing the pages is all the undoing needed and the next frame
    // takes the same slot.
    IwlTfdFree (Link, Queue, Index);
    return -1;
  }

  Security = Command[IWL_TX_CMD_SECURITY];
  Bytes    = ReadUnaligned16 ((UINT16 *)(Command + IWL_TX_CMD_LENGTH));
  // The count covers more than the command's length field, with an addition that depends on the
  // security byte. A length of 100 with security 2 gives 116.
  Bytes   += ((Security == 1) || (Security == 2)) ? 16 : ((Security == 3) ? 12 : 8);
  // Chips that count in dwords get the number rounded up, so 116 bytes become 29. With station 3
  // in the top four bits the entry is 0x301D.
  Count    = Pcie->ByteCountInDwords ? (Bytes + 3) / 4 : Bytes;
  // The entry has to be in the table before the kick, since the scheduler may look at it as soon
  // as the write pointer moves.
  IwlSetByteCount (Link, Pcie, (UINT32)Id, Index, (UINT16)(Count | ((UINT32)Command[IWL_TX_CMD_STATION] << 12)));

  Queue->Write       = (Queue->Write + 1) & (IWL_TFD_QUEUE_SIZE - 1);
  // Fragments collect on the ring without a kick until the last one, whose write pointer then
  // hands over the whole burst.
  Queue->KickPending = (BOOLEAN)((FrameControl & IWL_MORE_FRAGMENTS) == 0);
  IwlKick (Link, Queue);
  return 0;
}

VOID
EFIAPI
IwlReclaim (
  IN  IWL_TRANS_LINK_RECORD  *Link,
  IN  INT32                  Id,
  IN  INT32                  Sequence,
  OUT VOID                   *FrameInfo
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;
  IWL_TX_ENTRY  *Entry;
  UINT32        Index;
  UINT16        Station;

  // The queue comes from the chip (5 bits): only the 20 queues there are.
  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || (Pcie->Queues == NULL) || (Id < 0) || ((UINT32)Id >= Pcie->QueueCount) ||
      ((UINT32)Id == Pcie->CommandQueue))
  {
    return;
  }
  Queue = &Pcie->Queues[Id];
  // Index names the first descriptor that is not done. The loop below frees everything before it
  // and leaves it in place.
  Index = (UINT32)Sequence & (IWL_TFD_QUEUE_SIZE - 1);
  // Index must lie between Read and Write, counted round the ring. With Read 250 and Write 4 there
  // are 10 in flight: index 2 is 8 ahead and accepted, index 100 is 106 ahead and ignored.
  if (!Queue->Active || (Index == Queue->Read) ||
      (((Index - Queue->Read) & (IWL_TFD_QUEUE_SIZE - 1)) > ((Queue->Write - Queue->Read) & (IWL_TFD_QUEUE_SIZE - 1))))
  {
    return;
  }

  while (Queue->Read != Index) {
    Entry = IwlEntry (Queue, Queue->Read);
    // Each pass overwrites the same buffer, so when several frames are done at once the caller
    // gets the record of the last. It must have room for IWL_TX_FRAME_INFO_SIZE bytes.
    if (FrameInfo != NULL) {
      CopyMem (FrameInfo, Entry->FrameInfo, IWL_TX_FRAME_INFO_SIZE);
    }
    ZeroMem (Entry->FrameInfo, IWL_TX_FRAME_INFO_SIZE);
    // The station is taken from the old entry before it is overwritten. A finished slot keeps it
    // with a count of 1, so 0x301D becomes 0x3001.
    Station = (UINT16)(Pcie->ByteCounts[Id].Entries[Queue->Read] >> 12);
    IwlSetByteCount (Link, Pcie, (UINT32)Id, Queue->Read, (UINT16)(1 | (Station << 12)));
    IwlTfdFree (Link, Queue, Queue->Read);
    Queue->Read = (Queue->Read + 1) & (IWL_TFD_QUEUE_SIZE - 1);
  }
}

//
// Host commands.
//
STATIC
INT32
IwlEnqueueCommand (
  IN IWL_TRANS_LINK_RECORD    *Link,
  IN IWL_HOST_COMMAND_RECORD  *Command
  )
{
  IWL_PCIE            *Pcie;
  IWL_TX_QUEUE        *Queue;
  IWL_TX_ENTRY        *Entry;
  IWL_COMMAND_HEADER  *Header;
  CONST UINT8         *Data[2];
  UINT32              Length[2];
  UINT32              Copied[2];     // bytes of each chunk that go into the command buffer
  BOOLEAN             Separate[2];
  UINT32              CopySize;
  UINT32              Take;
  UINT32              Index;
  UINT32              Chunk;
  UINT32              At;
  BOOLEAN             HadMarked;
  BOOLEAN             HadDuplicate;
  VOID                *Duplicate;
  UINT64              Scratch;
  INT32               Result;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie->Queues == NULL) || (Pcie->CommandQueue >= Pcie->QueueCount)) {
    return -IWL_EINVAL;
  }
  Queue = &Pcie->Queues[Pcie->CommandQueue];

  // 1. Which bytes are copied behind the header, which go as their own TB.
  CopySize  = sizeof (IWL_COMMAND_HEADER);
  HadMarked    = FALSE;
  HadDuplicate = FALSE;
  Duplicate    = NULL;
  for (Chunk = 0; Chunk < 2; Chunk++) {
    Data[Chunk]     = (CONST UINT8 *)Command->Data[Chunk];
    // A chunk without data counts as empty whatever its length field says, and is then skipped.
    Length[Chunk]   = (Data[Chunk] == NULL) ? 0 : Command->Length[Chunk];
    Copied[Chunk]   = 0;
    Separate[Chunk] = FALSE;
    if (Length[Chunk] == 0) {
      continue;
    }
    UINT8  Flags = Command->DataFlags[Chunk];
    if ((Flags & (IWL_CHUNK_NO_COPY | IWL_CHUNK_DUPLICATE)) == (IWL_CHUNK_NO_COPY | IWL_CHUNK_DUPLICATE)) {
      return -IWL_EINVAL;
    }
    // Once a chunk is marked to travel in its own TB, those after it must be marked as well. A
    // plain chunk behind it would be copied next to the header and reach the firmware ahead of the
    // earlier data.
    if ((Flags & (IWL_CHUNK_NO_COPY | IWL_CHUNK_DUPLICATE)) != 0) {
      if (((Flags & IWL_CHUNK_DUPLICATE) != 0) && HadDuplicate) {
        IwlFree (Duplicate, "duplicate_memory", __LINE__);
        return -IWL_EINVAL;
      }
      HadMarked = TRUE;
    } else if (HadMarked) {
      IwlFree (Duplicate, "duplicate_memory", __LINE__);
      return -IWL_EINVAL;
    }
    // A marked chunk still fills TB0 first. If CopySize stands at 4 and the chunk has 100 bytes,
    // 12 are copied behind the header and the other 88 go to a separate TB.
    if (HadMarked) {
      // The first 16 bytes always travel in TB0.
      Take = (CopySize < IWL_FIRST_TB_SIZE) ? MIN (IWL_FIRST_TB_SIZE - CopySize, Length[Chunk]) : 0;
      Copied[Chunk]   = Take;
      CopySize       += Take;
      Separate[Chunk] = (BOOLEAN)(Length[Chunk] > Take);
      // A TB length has 12 bits.
      if (Length[Chunk] - Take > IWL_TB_MAX_LENGTH) {
        IwlFree (Duplicate, "duplicate_memory", __LINE__);
        return -IWL_EINVAL;
      }
      if ((Flags & IWL_CHUNK_DUPLICATE) != 0) {
        HadDuplicate = TRUE;
        Duplicate    = IwlAllocate (Length[Chunk] - Take, "duplicate_memory");
        // Nothing may be left to duplicate when the whole chunk fitted into TB0, so a NULL result
        // is an error only if bytes remain.
        if ((Duplicate == NULL) && (Length[Chunk] > Take)) {
          return -IWL_ENOMEM;
        }
        if (Duplicate != NULL) {
          CopyMem (Duplicate, Data[Chunk] + Take, Length[Chunk] - Take);
        }
      }
    } else {
      Copied[Chunk] = Length[Chunk];
      CopySize     += Length[Chunk];
    }
  }
  // The header and all copied bytes must fit the entry's command buffer. This is tested before the
  // entry is touched, so a refusal changes nothing on the queue.
  if (CopySize > IWL_COMMAND_BUFFER_SIZE) {
    IwlFree (Duplicate, "duplicate_memory", __LINE__);
    return -IWL_EINVAL;
  }

  // 2. Room.
  if (IwlQueueSpace (Queue) < (((Command->Flags & IWL_COMMAND_ASYNC) != 0) ? 2u : 1u)) {
    // An asynchronous command needs two free places and a synchronous one only one, so
    // asynchronous traffic cannot take the last place.
    IwlFree (Duplicate, "duplicate_memory", __LINE__);
    IWL_OP_MODE_RECORD  *OpMode = IwlGetOpMode ();
    if ((OpMode != NULL) && (OpMode->Ops->CommandQueueFull != NULL)) {
      OpMode->Ops->CommandQueueFull (OpMode);
    }
    return -IWL_ENOSPC;
  }

  // 3. The command buffer and the descriptor.
  Index = Queue->Write;
  Entry = IwlEntry (Queue, Index);
  // TB0 is copied at its full size below even for a shorter command, so the unused bytes have to
  // be zeros and not the remains of an earlier command.
  ZeroMem (Entry->DeviceCommand, IWL_COMMAND_BUFFER_SIZE);
  Entry->BufferCount = 0;
  // The pointer is kept only when an answer is to be copied back. Such a command is always
  // synchronous, so its sender is still waiting in IwlSendCommand and the pointer stays valid.
  Entry->Command     = ((Command->Flags & IWL_COMMAND_WANT_RESPONSE) != 0) ? Command : NULL;
  Entry->Flags       = Command->Flags;
  Header             = (IWL_COMMAND_HEADER *)Entry->DeviceCommand;
  Header->Command    = Command->Id;
  Header->Flags      = 0;
  // The answer carries this number back and IwlCommandComplete finds the entry by it. Command
  // queue 9 with ring index 37 gives 0x0925.
  Header->Sequence   = (UINT16)(((Pcie->CommandQueue & 0x1F) << 8) | Index);
  At                 = sizeof (IWL_COMMAND_HEADER);
  for (Chunk = 0; Chunk < 2; Chunk++) {
    if (Copied[Chunk] != 0) {
      CopyMem (Entry->DeviceCommand + At, Data[Chunk], Copied[Chunk]);
      At += Copied[Chunk];
    }
  }

  Scratch = Queue->ScratchDevice + (UINT64)(Index & (Queue->EntryCount - 1)) * IWL_SCRATCH_SIZE;
  CopyMem (Queue->Scratch + (Index & (Queue->EntryCount - 1)) * IWL_SCRATCH_SIZE, Entry->DeviceCommand, IWL_FIRST_TB_SIZE);
  // A command shorter than 16 bytes gets a TB0 of its real length and no TB1.
  Result = IwlTfdBuild (Queue, Index, Scratch, MIN (CopySize, (UINT32)IWL_FIRST_TB_SIZE), TRUE);
  if ((Result == 0) && (CopySize > IWL_FIRST_TB_SIZE)) {
    Result = IwlAddPageTb (Link, Queue, Index, Entry->DeviceCommand + IWL_FIRST_TB_SIZE, CopySize - IWL_FIRST_TB_SIZE);
  }
  for (Chunk = 0; (Result == 0) && (Chunk < 2); Chunk++) {
    if (Separate[Chunk]) {
      // The duplicate was made without the bytes that went into TB0, so it is used from its start.
      // The caller's own data has to be entered behind them.
      CONST UINT8  *Source = ((Command->DataFlags[Chunk] & IWL_CHUNK_DUPLICATE) != 0) ? (CONST UINT8 *)Duplicate
                                                                                      : Data[Chunk] + Copied[Chunk];
      Result = IwlAddPageTb (Link, Queue, Index, Source, Length[Chunk] - Copied[Chunk]);
    }
  }
  // Write has not moved, so the chip does not know of this descriptor and it can simply be
  // emptied. Any reason for the failure is reported as out of memory.
  if (Result != 0) {
    IwlTfdFree (Link, Queue, Index);
    Entry->Command = NULL;
    Entry->Flags   = 0;
    IwlFree (Duplicate, "duplicate_memory", __LINE__);
    return -IWL_ENOMEM;
  }

  // 4. The entry keeps the newest duplicate.
  if (Duplicate != NULL) {
    // The duplicate from an earlier use of this slot is freed only now, when a new one replaces
    // it.
    IwlFree (Entry->Duplicate, "iwl_pcie_enqueue_hcmd", __LINE__);
    Entry->Duplicate = Duplicate;
  }

  // 5. Hold the device awake while commands are outstanding.
  Queue->KickPending = TRUE;
  // The first outstanding command makes the request and later ones find it made. While HeldAwake
  // is set, IwlGrabNicAccess and IwlReleaseNicAccess leave the bit alone, so register access in
  // between cannot end it.
  if (!Pcie->HeldAwake) {
    Pcie->HeldAwake = TRUE;
    IwlSetBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_ACCESS_REQ);
    if (IwlPoll (
          Link,
          IWL_CSR_GP_CNTRL,
          IWL_GP_CNTRL_MAC_CLOCK_READY,
          IWL_GP_CNTRL_MAC_CLOCK_READY | IWL_GP_CNTRL_GOING_TO_SLEEP,
          15000
          ) < 0)
    {
      // The chip did not wake up, so the request, the pending kick and the entry are all taken
      // back before Write moves. A duplicate stays with the entry.
      IwlClearBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_ACCESS_REQ);
      Pcie->HeldAwake    = FALSE;
      Queue->KickPending = FALSE;
      IwlTfdFree (Link, Queue, Index);
      Entry->Command = NULL;
      Entry->Flags   = 0;
      return -IWL_EIO;
    }
  }

  // 6. Hand it to the chip.
  Queue->Write = (Queue->Write + 1) & (IWL_TFD_QUEUE_SIZE - 1);
  IwlKick (Link, Queue);
  // Zero is a valid ring index, so only a negative value means failure.
  return (INT32)Index;
}

// Cuts the link between a failed command and its entry. Without this a late answer would be copied
// through a pointer whose owner has already returned.
STATIC
INT32
IwlCommandFailed (
  IN IWL_PCIE                 *Pcie,
  IN IWL_HOST_COMMAND_RECORD  *Command,
  IN INT32                    Index,
  IN INT32                    Result
  )
{
  IWL_TX_ENTRY  *Entry;

  if (Index >= 0) {
    Entry = IwlCommandEntry (Pcie, (UINT32)Index);
    // The slot may hold another command by now, so the link is cut only if it still points at this
    // one.
    if ((Entry != NULL) && (Entry->Command == Command)) {
      Entry->Command = NULL;
    }
  }
  // The caller finds no response after a failure and cannot mistake an unfilled buffer for an
  // answer.
  Command->Response = NULL;
  return Result;
}

INT32
EFIAPI
IwlSendCommand (
  IN IWL_TRANS_LINK_RECORD    *Link,
  IN IWL_HOST_COMMAND_RECORD  *Command
  )
{
  IWL_PCIE            *Pcie;
  IWL_OP_MODE_RECORD  *OpMode;
  INT32               Index;
  UINT32              Stalls;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || (Command == NULL)) {
    return -1;
  }
  // With the radio switched off only commands marked for it are sent. The same test is repeated
  // after the wait, as the switch may change meanwhile.
  if (((Command->Flags & IWL_COMMAND_SEND_IN_RFKILL) == 0) && ((Link->Status & IWL_STATUS_RADIO_KILLED) != 0)) {
    return -IWL_ERFKILL;
  }

  if ((Command->Flags & IWL_COMMAND_ASYNC) != 0) {
    // Nobody waits for an asynchronous command, so there would be no one to own the response
    // buffer when the answer comes.
    if ((Command->Flags & IWL_COMMAND_WANT_RESPONSE) != 0) {
      return -IWL_EINVAL;
    }
    Index = IwlEnqueueCommand (Link, Command);
    return (Index < 0) ? Index : 0;
  }

  // The status bit allows one synchronous command at a time, as there is a single bit to wait on.
  if ((Link->Status & IWL_STATUS_SYNC_COMMAND_ACTIVE) != 0) {
    return -IWL_EIO;
  }
  // The bit is set before the command goes out. An answer may come right after the kick, and
  // setting the bit later would wipe out its clearing and end in a time-out.
  Link->Status |= IWL_STATUS_SYNC_COMMAND_ACTIVE;
  Index         = IwlEnqueueCommand (Link, Command);
  if (Index < 0) {
    Link->Status &= ~IWL_STATUS_SYNC_COMMAND_ACTIVE;
    return IwlCommandFailed (Pcie, Command, -1, Index);
  }

  // Interrupt service (the adapter's timer) clears the bit when the answer comes.
  for (Stalls = 0; ; ) {
    // The wait goes in steps of 10 ms, so even a quick answer is noticed only after the first
    // step.
    gBS->Stall (10000);
    Stalls++;
    if ((Link->Status & IWL_STATUS_SYNC_COMMAND_ACTIVE) == 0) {
      break;
    }
    // 201 steps of 10 ms make a time-out of about 2 seconds. The answer is tested first, so one
    // that arrives in the last step still counts.
    if (Stalls == 201) {
      Link->Status &= ~IWL_STATUS_SYNC_COMMAND_ACTIVE;
      IwlForceFirmwareInterrupt (Link);
      // The error flag makes sure the operation mode hears of a failure once, and not again for
      // commands that time out later.
      if ((Link->Status & IWL_STATUS_FIRMWARE_ERROR) == 0) {
        Link->Status |= IWL_STATUS_FIRMWARE_ERROR;
        OpMode        = IwlGetOpMode ();
        if ((OpMode != NULL) && (OpMode->Ops->NicError != NULL)) {
          OpMode->Ops->NicError (OpMode);
        }
      }
      return IwlCommandFailed (Pcie, Command, Index, -IWL_ETIMEDOUT);
    }
  }

  // A cleared bit ends the wait but does not prove success, so firmware error, radio switch and
  // response buffer are checked before 0 is returned.
  if ((Link->Status & IWL_STATUS_FIRMWARE_ERROR) != 0) {
    return IwlCommandFailed (Pcie, Command, Index, -IWL_EIO);
  }
  if (((Command->Flags & IWL_COMMAND_SEND_IN_RFKILL) == 0) && ((Link->Status & IWL_STATUS_RADIO_KILLED) != 0)) {
    return IwlCommandFailed (Pcie, Command, Index, -IWL_ERFKILL);
  }
  // IwlCommandComplete fills a response buffer but does not provide one, so a command that wants
  // an answer and has no buffer fails here.
  if (((Command->Flags & IWL_COMMAND_WANT_RESPONSE) != 0) && (Command->Response == NULL)) {
    return IwlCommandFailed (Pcie, Command, Index, -IWL_EIO);
  }
  return 0;
}

/**
  An answer to a host command arrived (from the receive walk).  Packet
  points at the packet, PacketBytes is its whole length inside its page.
**/
VOID
IwlCommandComplete (
  IN IWL_TRANS_LINK_RECORD       *Link,
  IN CONST IWL_RX_PACKET_HEADER  *Packet,
  IN UINT32                      PacketBytes,
  IN INT32                       Status
  )
{
  IWL_PCIE      *Pcie;
  IWL_TX_QUEUE  *Queue;
  IWL_TX_ENTRY  *Entry;
  UINT32        Index;
  UINT32        Next;
  UINT32        Freed;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  // The queue number is in bits 8 to 12 of the sequence, where IwlEnqueueCommand put it. Packets
  // that name another queue are ignored.
  if ((Pcie == NULL) || (Pcie->Queues == NULL) || (((Packet->Sequence >> 8) & 0x1F) != Pcie->CommandQueue)) {
    return;
  }
  Queue = &Pcie->Queues[Pcie->CommandQueue];
  // The index is accepted only from Read up to but not including Write. With Read 30 and Write 33
  // these are 30, 31 and 32, so a repeated answer to a finished command is dropped.
  Index = Packet->Sequence & 0xFF;
  // Only an entry in flight can be answered.
  if (((Index - Queue->Read) & (IWL_TFD_QUEUE_SIZE - 1)) >= ((Queue->Write - Queue->Read) & (IWL_TFD_QUEUE_SIZE - 1))) {
    return;
  }
  Entry = IwlEntry (Queue, Index);
  IwlTfdFree (Link, Queue, Index);

  // Command is NULL if no response was wanted or if the sender has given up and IwlCommandFailed
  // cut the link. The rest of the completion still runs.
  if ((Entry->Command != NULL) && ((Entry->Flags & IWL_COMMAND_WANT_RESPONSE) != 0)) {
    if (Entry->Command->Response != NULL) {
      // Only what the packet holds.
      CopyMem (Entry->Command->Response, Packet, MIN (PacketBytes, (UINT32)IWL_HOST_COMMAND_RESPONSE_SIZE));
    }
    Entry->Command->HandlerStatus = Status;
  }

  Next  = (Index + 1) & (IWL_TFD_QUEUE_SIZE - 1);
  Freed = 0;
  // Commands finish in order, so this normally makes one pass. With Read 30 and an answer for 32
  // it makes three, and each pass after the first forces a firmware interrupt because a command
  // was skipped.
  while (Queue->Read != Next) {
    if (Freed++ > 0) {
      IwlWritePeripheryLocked (Link, IWL_PRPH_FORCE_NMI, 1);
    }
    // An entry the firmware skipped gives its pages back too.
    if (Queue->Read != Index) {
      IwlTfdFree (Link, Queue, Queue->Read);
      // The answered entry itself is left out here, since its flags are still needed below the
      // loop.
      IwlEntry (Queue, Queue->Read)->Command = NULL;
      IwlEntry (Queue, Queue->Read)->Flags   = 0;
    }
    Queue->Read = (Queue->Read + 1) & (IWL_TFD_QUEUE_SIZE - 1);
  }
  // This follows the move of Read, so it sees whether the queue has run empty. Only then may the
  // device sleep again; otherwise the next answer does it.
  if ((Queue->Read == Queue->Write) && Pcie->HeldAwake) {
    Pcie->HeldAwake = FALSE;
    IwlClearBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_ACCESS_REQ);
  }
  // Clearing the bit lets IwlSendCommand go on, so it comes after the response and the handler
  // status are stored. An asynchronous command leaves the bit alone, as a synchronous one may be
  // waiting on it.
  if ((Entry->Flags & IWL_COMMAND_ASYNC) == 0) {
    Link->Status &= ~IWL_STATUS_SYNC_COMMAND_ACTIVE;
  }
  Entry->Flags   = 0;
  Entry->Command = NULL;
}
