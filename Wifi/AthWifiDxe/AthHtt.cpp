/** @file
  HTT, the running firmware's data path.

  Transmit: each frame is copied into a page of its own and given an MSDU
  id; a descriptor page carries the fragment list, the HTC header and the
  40-byte descriptor; the target reads the rest of the frame by DMA and
  names the id in its completion.

  Receive: a ring of 2048 page-sized buffers the target fills with a
  252-byte descriptor and the frame.  Indications name filled buffers
  either by ring order (receive indication) or by bus address (in-order
  indication); each buffer keeps one address-table slot, its ring position,
  for as long as it is posted.  Every length and count the target gives is
  bounded by the message it came in and the buffer it names.
**/
#include "AthWifiDxeImpl.h"

// The version answer is awaited for 100 polls of 1,000 microseconds, about 100 milliseconds.
#define ATH10K_HTT_VERSION_POLLS     100
#define ATH10K_RX_STATUS_OFFSET      48
#define ATH10K_HTT_FEATURE_NO_ALIGN  BIT8

// Reads byte by byte, low byte first, so the data needs no alignment: bytes 0x34 0x12 give 0x1234.
// The caller must have checked that both bytes exist.
STATIC
UINT16
Get16 (
  IN CONST UINT8  *Data
  )
{
  return (UINT16)(Data[0] | (Data[1] << 8));
}

STATIC
UINT32
Get32 (
  IN CONST UINT8  *Data
  )
{
  return (UINT32)Data[0] | ((UINT32)Data[1] << 8) | ((UINT32)Data[2] << 16) | ((UINT32)Data[3] << 24);
}

UINT32
Ath10kHeaderLength (
  IN UINT16  FrameControl
  )
{
  UINT32  Length = 24;

  // The extra fields apply to data frames only. The type has to be tested first because the QoS
  // bit, 0x0080, is also set in a beacon's frame control. A QoS data frame with one DS bit set
  // gives 24 + 2 = 26, and with both bits set 24 + 6 + 2 = 32.
  if ((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_DATA) {
    if ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) {
      Length += 6;
    }

    if ((FrameControl & IEEE80211_STYPE_QOS_DATA) != 0) {
      Length += 2;
    }
  }

  return Length;
}

// ===========================================================================
// Transmit
// ===========================================================================

STATIC
BOOLEAN
Ath10kHttIdUsed (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             Id
  )
{
  // The word comes from Id / 64 but the bit from Id % 32, so id 70 is word 1, bit 6, while ids 6
  // and 38 would share a bit. That is why ids are handed out only from the lower half of each
  // group of 64.
  return (Htt->IdMap[Id / 64] & (1u << (Id % 32))) != 0;
}

STATIC
VOID
Ath10kHttIdMark (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             Id,
  IN BOOLEAN            Used
  )
{
  if (Used) {
    Htt->IdMap[Id / 64] |= 1u << (Id % 32);
  } else {
    Htt->IdMap[Id / 64] &= ~(1u << (Id % 32));
  }
}

/**
  The lowest free MSDU id among 64 k + b (k 0-15, b 0-31), or -1.
**/
STATIC
INT32
Ath10kHttTakeId (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  UINT32  Word;
  UINT32  Bit;

  // At most 16 x 32 = 512 ids can be out at once, the highest being 15 x 64 + 31 = 991. After ids
  // 0 to 31 the next one is 64.
  for (Word = 0; Word < 16; Word++) {
    for (Bit = 0; Bit < 32; Bit++) {
      if (!Ath10kHttIdUsed (Htt, Word * 64 + Bit)) {
        Ath10kHttIdMark (Htt, Word * 64 + Bit, TRUE);
        return (INT32)(Word * 64 + Bit);
      }
    }
  }

  return -1;
}

/**
  Undoes a pending frame: both mappings, both pages, the copy, its slot,
  its id and the count.
**/
STATIC
VOID
Ath10kHttTxRelease (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             Id,
  IN CONST CHAR8        *Tag
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htt->Adapter;
  ATH10K_BUFFER_RECORD   *Copy    = Htt->PendingTable[Id];

  // Fields still zero mark steps that were never reached, so this also undoes a frame whose set-up
  // stopped half-way. Each mapping is removed before the memory behind it is freed, and the copy
  // goes last because its fields are read until then.
  if (Copy->DescriptorMapping != 0) {
    Adapter->BusOps->DmaUnmap (Adapter, (VOID *)(UINTN)Copy->DescriptorMapping);
    // The remembered mapping is dropped along with the one it equals, so it never refers to a
    // mapping that is gone.
    if (Htt->LastDescriptorMapping == (VOID *)(UINTN)Copy->DescriptorMapping) {
      Htt->LastDescriptorMapping = NULL;
    }
  }

  if (Copy->DescriptorPage != 0) {
    FreeMemPoolPages (Copy->DescriptorPage, 1);
  }

  if (Copy->Mapping != 0) {
    Adapter->BusOps->DmaUnmap (Adapter, (VOID *)(UINTN)Copy->Mapping);
  }

  Ath10kFreeBuffer (Copy, Tag);
  Htt->PendingTable[Id] = NULL;
  Ath10kHttIdMark (Htt, Id, FALSE);
  Htt->Pending--;
}

// Sends one frame without taking over Request, which remains the caller's on success and on
// failure. Once the send succeeds, the copy belongs to the pending table until the target
// completes its id or Ath10kHttFree runs.
INT32
ath10k_htt_tx (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 TxMode,
  IN ATH10K_BUFFER_RECORD   *Request
  )
{
  ATH10K_HTT_RECORD        *Htt = &Adapter->Htt;
  ATH10K_BUFFER_RECORD     *Copy;
  ATH10K_HTT_TX_DESC_PAGE  *Desc;
  ATH10K_SG_ITEM           Items[2];
  UINT64                   Page;
  UINT64                   Bus;
  VOID                     *Mapping;
  UINT32                   Prefetch;
  INT32                    Id;
  INT32                    Result;

  // The frame must fit the single page it is copied into; an empty frame is refused as well.
  if ((Htt->PendingTable == NULL) || (Request->Data == NULL) || (Request->Length == 0) || (Request->Length > ATH10K_PAGE_SIZE)) {
    return -ATH10K_EINVAL;
  }

  //
  // 1. A copy of the request with the frame in a page of its own.
  //
  Copy = (ATH10K_BUFFER_RECORD *)AllocateTaggedPool (sizeof (*Copy), "ath10k_htt_tx");
  if (Copy == NULL) {
    return -ATH10K_ENOMEM;
  }

  CopyMem (Copy, Request, sizeof (*Copy));
  if (EFI_ERROR (AllocateMemPoolPages (&Page, 1))) {
    // Copy->Head still points at the caller's page here, so only the record itself may be freed.
    // Ath10kFreeBuffer is right only after Head has been replaced.
    FreeTaggedPool (Copy, "ath10k_htt_tx", __LINE__);
    return -ATH10K_ENOMEM;
  }

  ZeroMem ((VOID *)(UINTN)Page, ATH10K_PAGE_SIZE);
  CopyMem ((VOID *)(UINTN)Page, Request->Data, Request->Length);
  // The record was copied whole, so its page pointers and mapping fields are replaced at once;
  // otherwise releasing the copy could act on resources of the request.
  Copy->Head              = (UINT8 *)(UINTN)Page;
  Copy->Data              = Copy->Head;
  Copy->Mapping           = 0;
  Copy->DescriptorMapping = 0;
  Copy->DescriptorPage    = 0;

  //
  // 2. A pending slot and an MSDU id.
  //
  if (Htt->Pending >= Htt->MaxPending) {
    Ath10kFreeBuffer (Copy, "ath10k_htt_tx");
    return -ATH10K_EBUSY;
  }

  // The count rises before an id is sought and is taken back by hand if there is none. From the
  // moment the table entry is set, Ath10kHttTxRelease does all of this undoing.
  Htt->Pending++;
  Id = Ath10kHttTakeId (Htt);
  if (Id < 0) {
    Htt->Pending--;
    Ath10kFreeBuffer (Copy, "ath10k_htt_tx");
    return -ATH10K_ENOBUFS;
  }

  Htt->PendingTable[Id] = Copy;

  //
  // 3.-4. The frame is mapped as far as the prefetch reaches (the page
  // holds zeros past the frame), then a descriptor page.
  //
  Prefetch = ALIGN_VALUE (MIN ((UINT32)ATH10K_HTT_TX_PREFETCH, Copy->Length), 4);
  Result   = Adapter->BusOps->DmaMap (Adapter, Copy->Data, MAX (Copy->Length, Prefetch), 1, &Bus, &Mapping);
  if ((Result != 0) || (Bus == 0)) {
    // A bus address of zero counts as a failure. Its mapping must be undone here, because
    // Copy->Mapping is not set yet and the release would miss it.
    if (Result == 0) {
      Adapter->BusOps->DmaUnmap (Adapter, Mapping);
    }

    Result = -ATH10K_ENOMEM;
    goto Failed;
  }

  Copy->BusAddress = Bus;
  Copy->Mapping    = (UINT64)(UINTN)Mapping;

  if (EFI_ERROR (AllocateMemPoolPages (&Page, 1))) {
    Result = -ATH10K_ENOMEM;
    goto Failed;
  }

  ZeroMem ((VOID *)(UINTN)Page, ATH10K_PAGE_SIZE);
  // Stored before the mapping is tried, so that a mapping failure still gets the page freed by the
  // release.
  Copy->DescriptorPage = Page;
  if (Adapter->BusOps->DmaMap (Adapter, (VOID *)(UINTN)Page, ATH10K_PAGE_SIZE, 1, &Bus, &Mapping) != 0) {
    Result = -ATH10K_ENOMEM;
    goto Failed;
  }

  Htt->LastDescriptorMapping = Mapping;
  Copy->DescriptorMapping    = (UINT64)(UINTN)Mapping;
  Copy->DescriptorBus        = (UINT32)Bus;

  //
  // 5.-6. The descriptor.  Protected action and disassociation frames go
  // with their own length like every other frame.
  //
  Desc                      = (ATH10K_HTT_TX_DESC_PAGE *)(UINTN)Page;
  Desc->HtcEndpoint         = (UINT8)Htt->EndpointId;
  Desc->HtcFlags            = 0;
  // The message is 24 + Prefetch bytes long and this field leaves out the 8-byte HTC header: a
  // prefetch of 64 gives 80.
  Desc->HtcPayloadLength    = (UINT16)(Prefetch + 16);
  Desc->MessageType         = ATH10K_HTT_H2T_TX_FRAME;
  Desc->Flags               = (UINT8)((TxMode << 5) | ((TxMode != ATH10K_TX_MODE_ETHERNET) ? BIT0 : 0) | ((Copy->IsProtected == 0) ? BIT2 : 0));
  // The vdev sits in bits 0-5 and the TID in bits 6-10, with 0x800 always set: vdev 1 and TID 16
  // give 0x001 + 0x400 + 0x800 = 0xC01.
  Desc->VdevTid             = (UINT16)((Copy->VdevId & 0x3F) | ((Copy->Tid & 0x1F) << 6) | 0x800);
  Desc->FrameLength         = (UINT16)Copy->Length;
  Desc->MsduId              = (UINT16)Id;
  Desc->PeerId              = 0xFFFF;
  Desc->OffChannelFrequency = Copy->OffChannelFrequency;
  // A management frame is named directly by its own bus address. In the other modes FrameBus names
  // the descriptor page, whose fragment list has one entry covering the whole copy.
  if (TxMode == ATH10K_TX_MODE_MGMT) {
    Desc->FrameBus = (UINT32)Copy->BusAddress;
  } else {
    Desc->FragmentBus    = (UINT32)Copy->BusAddress;
    Desc->FragmentLength = Copy->Length;
    Desc->FrameBus       = (UINT32)Bus;
  }

  //
  // 7. HTC header and descriptor, then the prefetch, as one message.
  //
  ZeroMem (Items, sizeof (Items));
  Items[0].TransferId = (UINT16)Htt->EndpointId;
  // The HTC header begins 16 bytes into the page, behind the fragment list, and 8 bytes of header
  // plus 16 of descriptor make the 24 sent here.
  Items[0].Host       = (UINT8 *)Desc + 16;
  Items[0].Bus        = Bus + 16;
  Items[0].Length     = 24;
  Items[1].TransferId = (UINT16)Htt->EndpointId;
  Items[1].Host       = Copy->Data;
  Items[1].Bus        = Copy->BusAddress;
  Items[1].Length     = (UINT16)Prefetch;
  // Goes straight to the bus, since Ath10kHtcSend takes one contiguous buffer. No credits are
  // spent and no sequence number is used.
  Result              = Adapter->BusOps->SgSend (Adapter, Adapter->Htc.Endpoints[Htt->EndpointId].UlPipe, Items, 2);
  if (Result == 0) {
    return 0;
  }

Failed:
  Ath10kHttTxRelease (Htt, (UINT32)Id, "ath10k_htt_tx");
  return Result;
}

VOID
ath10k_txrx_tx_unref (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             MsduId
  )
{
  // The id comes from the target, so it is checked against the table. A second completion of the
  // same id finds the entry empty and is ignored.
  if ((Htt->PendingTable == NULL) || (MsduId >= ATH10K_HTT_TX_PENDING_MAX) || (Htt->PendingTable[MsduId] == NULL)) {
    return;
  }

  Ath10kHttTxRelease (Htt, MsduId, "ath10k_txrx_tx_unref");
}

/// HTT's own messages (version request, ring configuration) are released
/// by HTC's completion.
VOID
ath10k_htt_htc_tx_complete (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
}

// ===========================================================================
// Receive ring
// ===========================================================================

INT32
ath10k_htt_rx_alloc (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htt->Adapter;
  EFI_PCI_IO_PROTOCOL    *PciIo   = Adapter->PciIo;
  VOID                   *Host;

  // Clearing Confused makes the receive handlers accept indications again. InOrder is only a
  // starting value; the core start sets it from the target's service map once WMI is up.
  Htt->InOrder   = 0;
  Htt->Confused  = 0;
  Htt->RingSize  = ATH10K_HTT_RX_RING_SIZE;
  Htt->RingMask  = ATH10K_HTT_RX_RING_MASK;
  Htt->FillLevel = ATH10K_HTT_RX_FILL_LEVEL;
  ZeroMem (Htt->PaddrTable, sizeof (Htt->PaddrTable));

  Htt->RxBuffers = (ATH10K_BUFFER_RECORD **)AllocateTaggedPool (ATH10K_HTT_RX_RING_SIZE * sizeof (VOID *), "ath10k_htt_rx_alloc");
  if (Htt->RxBuffers == NULL) {
    return -ATH10K_ENOMEM;
  }

  ZeroMem (Htt->RxBuffers, ATH10K_HTT_RX_RING_SIZE * sizeof (VOID *));

  if (EFI_ERROR (PciIo->AllocateBuffer (PciIo, AllocateAnyPages, EfiBootServicesData, ATH10K_HTT_RX_RING_PAGES, &Host, 0))) {
    goto Failed;
  }

  Htt->Ring = (UINT32 *)Host;
  ZeroMem (Host, ATH10K_HTT_RX_RING_PAGES * ATH10K_PAGE_SIZE);
  if (Adapter->BusOps->DmaMap (Adapter, Host, ATH10K_HTT_RX_RING_PAGES * ATH10K_PAGE_SIZE, 2, &Htt->RingBus, &Htt->RingMapping) != 0) {
    goto Failed;
  }

  if (EFI_ERROR (PciIo->AllocateBuffer (PciIo, AllocateAnyPages, EfiBootServicesData, 1, &Host, 0))) {
    goto Failed;
  }

  Htt->IndexWord = (UINT32 *)Host;
  ZeroMem (Host, ATH10K_PAGE_SIZE);
  if (Adapter->BusOps->DmaMap (Adapter, Host, sizeof (UINT32), 2, &Htt->IndexWordBus, &Htt->IndexWordMapping) != 0) {
    goto Failed;
  }

  *Htt->IndexWord = 0;
  Htt->ReadIndex  = 0;
  Htt->FillCount  = 0;
  Htt->PaddrNext  = 0;
  return 0;

Failed:
  // The shared release also takes the transmit table and id map built before this call, so the
  // caller has nothing left to free after this failure.
  Ath10kHttFree (Htt);
  return -ATH10K_ENOMEM;
}

INT32
__ath10k_htt_rx_ring_fill_n (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             Count,
  IN INT32              SlotMode
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htt->Adapter;
  ATH10K_BUFFER_RECORD   *Buffer;
  UINT32                 Index;
  UINT64                 Bus;
  VOID                   *Mapping;
  INT32                  Result = 0;

  // The index word is shared with the target and holds the position after the last posted buffer,
  // so filling resumes there.
  Index = *Htt->IndexWord & Htt->RingMask;
  for ( ; Count > 0; Count--) {
    //
    // The position is still posted only if the target skipped buffers; it
    // keeps its buffer rather than losing it.
    //
    if (Htt->RxBuffers[Index] != NULL) {
      Result = -ATH10K_ENOMEM;
      break;
    }

    Buffer = dev_alloc_skb_buffer ("__ath10k_htt_rx_ring_fill_n");
    if (Buffer == NULL) {
      Result = -ATH10K_ENOMEM;
      break;
    }

    *(UINT32 *)(Buffer->Head + ATH10K_RX_DESC_ATTENTION) = 0;
    if (Adapter->BusOps->DmaMap (Adapter, Buffer->Head, ATH10K_PAGE_SIZE, 2, &Bus, &Mapping) != 0) {
      Ath10kFreeBuffer (Buffer, "__ath10k_htt_rx_ring_fill_n");
      Result = -ATH10K_ENOMEM;
      break;
    }

    // The mapping is kept in the buffer because Ath10kHttRxTake and Ath10kHttFree unmap through
    // it.
    Buffer->Mapping    = (UINT64)(UINTN)Mapping;
    Buffer->BusAddress = Bus;
    Htt->RxBuffers[Index] = Buffer;
    Htt->Ring[Index]      = (UINT32)Bus;
    Htt->FillCount++;
    //
    // Every posted buffer has its own address-table slot: its ring position.
    //
    Htt->PaddrTable[Index].BusAddress = Bus;
    Htt->PaddrTable[Index].Buffer     = Buffer;
    Htt->PaddrTable[Index].Mapping    = Mapping;
    Htt->PaddrNext                    = (UINT16)((Index + 1) & Htt->RingMask);
    // The mask wraps the position: in a ring of 2048, 2047 is followed by 0.
    Index                             = (Index + 1) & Htt->RingMask;
  }

  *Htt->IndexWord = Index;
  return Result;
}

// Tops the ring up in batches, so the index word is published after each batch rather than once at
// the end. A failed batch ends the attempt without an error; the buffers already posted stay, and
// a later indication tries again.
VOID
Ath10kHttRxRefill (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  UINT32  Count;

  while (Htt->FillCount < Htt->FillLevel) {
    Count = MIN (Htt->FillLevel - Htt->FillCount, (UINT32)ATH10K_HTT_RX_REFILL_BATCH);
    if (__ath10k_htt_rx_ring_fill_n (Htt, Count, 1) != 0) {
      break;
    }
  }
}

/**
  Takes the buffer at ring position Slot off the ring and out of the
  address table; the caller owns it (unmapped) afterwards.
**/
STATIC
ATH10K_BUFFER_RECORD *
Ath10kHttRxTake (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             Slot
  )
{
  ATH10K_BUFFER_RECORD  *Buffer = Htt->RxBuffers[Slot];
  INT32                 Result;

  // Slot must hold a buffer; both callers check that. All traces are removed before the unmap, so
  // even when the unmap fails the slot is free for refilling.
  Htt->RxBuffers[Slot] = NULL;
  Htt->Ring[Slot]      = 0;
  ZeroMem (&Htt->PaddrTable[Slot], sizeof (Htt->PaddrTable[Slot]));
  Htt->FillCount--;
  // The buffer is unmapped before anyone reads it, so the descriptor and frame the target wrote
  // are visible to the processor.
  Result = Htt->Adapter->BusOps->DmaUnmap (Htt->Adapter, (VOID *)(UINTN)Buffer->Mapping);
  Buffer->Mapping = 0;
  Buffer->Data    = Buffer->Head;
  Buffer->Length  = 0;
  if (Result != 0) {
    // After a failed unmap the contents cannot be relied on, so the buffer is dropped. The caller
    // sees NULL, the same as for a missing buffer, and marks the ring confused.
    Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_pop");
    return NULL;
  }

  return Buffer;
}

// Serves indications that name buffers by ring order. The in-order path uses Ath10kHttRxFind
// instead and does not move ReadIndex.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kHttRxPop (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  UINT32  Slot;

  if (Htt->FillCount == 0) {
    return NULL;
  }

  Slot = Htt->ReadIndex;
  if (Htt->RxBuffers[Slot] == NULL) {
    return NULL;
  }

  Htt->ReadIndex = (Htt->ReadIndex + 1) & Htt->RingMask;
  return Ath10kHttRxTake (Htt, Slot);
}

VOID
Ath10kHttFree (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htt->Adapter;
  EFI_PCI_IO_PROTOCOL    *PciIo;
  UINT32                 Index;

  // A NULL adapter means that HTT set-up never ran, so there is nothing to release. Each pointer
  // below is tested and then cleared, which lets this run after a partial set-up or a second time.
  if (Adapter == NULL) {
    return;
  }

  PciIo = Adapter->PciIo;
  // Pending frames go first, because releasing one clears its bit in the id map, which is freed
  // just after.
  if (Htt->PendingTable != NULL) {
    for (Index = 0; Index < ATH10K_HTT_TX_PENDING_MAX; Index++) {
      if (Htt->PendingTable[Index] != NULL) {
        Ath10kHttTxRelease (Htt, Index, "ath10k_htt_tx_free");
      }
    }

    FreeTaggedPool (Htt->PendingTable, "ath10k_htt_tx_free", __LINE__);
    Htt->PendingTable = NULL;
  }

  if (Htt->IdMap != NULL) {
    FreeTaggedPool (Htt->IdMap, "ath10k_htt_tx_free", __LINE__);
    Htt->IdMap = NULL;
  }

  if (Htt->RxBuffers != NULL) {
    for (Index = 0; Index < ATH10K_HTT_RX_RING_SIZE; Index++) {
      if (Htt->RxBuffers[Index] != NULL) {
        // A posted buffer is still mapped for the target, so the mapping goes before the page; the
        // ring and the index word below follow the same order.
        Adapter->BusOps->DmaUnmap (Adapter, (VOID *)(UINTN)Htt->RxBuffers[Index]->Mapping);
        Ath10kFreeBuffer (Htt->RxBuffers[Index], "ath10k_htt_rx_ring_free");
        Htt->RxBuffers[Index] = NULL;
      }
    }

    FreeTaggedPool (Htt->RxBuffers, "ath10k_htt_rx_free", __LINE__);
    Htt->RxBuffers = NULL;
  }

  ZeroMem (Htt->PaddrTable, sizeof (Htt->PaddrTable));
  Htt->FillCount = 0;
  if (Htt->RingMapping != NULL) {
    Adapter->BusOps->DmaUnmap (Adapter, Htt->RingMapping);
    Htt->RingMapping = NULL;
  }

  if (Htt->Ring != NULL) {
    PciIo->FreeBuffer (PciIo, ATH10K_HTT_RX_RING_PAGES, Htt->Ring);
    Htt->Ring = NULL;
  }

  if (Htt->IndexWordMapping != NULL) {
    Adapter->BusOps->DmaUnmap (Adapter, Htt->IndexWordMapping);
    Htt->IndexWordMapping = NULL;
  }

  if (Htt->IndexWord != NULL) {
    PciIo->FreeBuffer (PciIo, 1, Htt->IndexWord);
    Htt->IndexWord = NULL;
  }
}

// ===========================================================================
// Receive processing
// ===========================================================================

STATIC
UINT32
DescWord (
  IN ATH10K_BUFFER_RECORD  *Buffer,
  IN UINT32                Offset
  )
{
  // Offsets count from Head, where the target writes the descriptor; Data moves as headers are
  // pulled and pushed.
  return Get32 (Buffer->Head + Offset);
}

STATIC
VOID
Ath10kHttRxStatus (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  WIFI_RX_STATUS_RECORD  *Status    = &Adapter->RxStatus;
  UINT32                 Attention = DescWord (Buffer, ATH10K_RX_DESC_ATTENTION);

  // The status record in the adapter is shared by successive MSDUs. It is reset only at the first
  // MPDU, so later ones keep the signal measured there.
  if ((Attention & ATH10K_RX_ATTN_FIRST_MPDU) != 0) {
    Status->Flags         &= ~(UINT32)(0x1E00 | BIT21 | BIT22);
    Status->Frequency      = 0;
    Status->EncodingFlags &= (UINT8)~BIT0;
    Status->RateIndex      = 0;
    Status->SpatialStreams = 0;
    Status->Signal         = Ath10kSignalFromSnr (Buffer->Head[ATH10K_RX_DESC_RSSI]);
  }

  if ((Attention & ATH10K_RX_ATTN_LAST_MPDU) != 0) {
    // This is BIT21, one of the bits that the next first MPDU clears again.
    Status->Flags       |= 0x200000;
    Status->MacTimestamp = DescWord (Buffer, ATH10K_RX_DESC_TIMESTAMP);
  }
}

// On FALSE the buffer has already been freed here, so the caller must not touch it; on TRUE it
// still belongs to the caller. Empty frames, raw frames and failed decryptions are among those
// dropped.
STATIC
BOOLEAN
Ath10kHttRxFilter (
  IN ATH10K_BUFFER_RECORD  *Buffer
  )
{
  UINT32  Attention = DescWord (Buffer, ATH10K_RX_DESC_ATTENTION);
  UINT32  Decap     = (DescWord (Buffer, ATH10K_RX_DESC_DECAP) >> 8) & 3;

  //
  // A frame that failed its decryption or its TKIP Michael check carries
  // no data anyone may use: the station would take it for one the chip
  // decrypted.
  //
  if ((Buffer->Length != 0) && (Decap != ATH10K_RX_DECAP_RAW) &&
      ((Attention & (ATH10K_RX_ATTN_DECRYPT_ERR | ATH10K_RX_ATTN_TKIP_MIC_ERR)) == 0) &&
      (((Attention & ATH10K_RX_ATTN_MGMT) == 0) || ((Attention & ATH10K_RX_ATTN_FCS_ERR) != 0)))
  {
    return TRUE;
  }

  Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_h_filter");
  return FALSE;
}

/**
  Puts the received 802.11 header (a copy) in front of the frame, with the
  addresses the payload's own header carried.
**/
STATIC
BOOLEAN
Ath10kHttPushHeader (
  IN ATH10K_BUFFER_RECORD  *Buffer,
  IN CONST UINT8           *Header,
  IN UINT32                HeaderLength
  )
{
  // A push without room is recognised by the length not having grown; nothing is written in that
  // case.
  UINT32  Before = Buffer->Length;

  Ath10kBufferPush (Buffer, HeaderLength);
  if (Buffer->Length != Before + HeaderLength) {
    return FALSE;
  }

  CopyMem (Buffer->Data, Header, HeaderLength);
  return TRUE;
}

STATIC
VOID
Ath10kHttWriteAddresses (
  IN UINT8        *Frame,
  IN CONST UINT8  *Destination,
  IN CONST UINT8  *Source
  )
{
  // In an 802.11 header the third address, at offset 16, holds the destination of a frame towards
  // the distribution system and the source of one coming from it. For a frame from an access point
  // the destination therefore goes to offset 4 and the source to 16.
  UINT16  FrameControl = Get16 (Frame);

  CopyMem (((FrameControl & IEEE80211_FCTL_TODS) != 0) ? Frame + 16 : Frame + 4, Destination, 6);
  CopyMem (((FrameControl & IEEE80211_FCTL_FROMDS) != 0) ? Frame + 16 : Frame + 10, Source, 6);
}

/**
  Turns the MSDU back into an 802.11 frame.  FALSE: it cannot be (dropped
  by the caller).
**/
STATIC
BOOLEAN
Ath10kHttUndecap (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  WIFI_RX_STATUS_RECORD  *Status   = &Adapter->RxStatus;
  UINT32                 Attention = DescWord (Buffer, ATH10K_RX_DESC_ATTENTION);
  UINT32                 Decap     = (DescWord (Buffer, ATH10K_RX_DESC_DECAP) >> 8) & 3;
  UINT32                 Cipher    = DescWord (Buffer, ATH10K_RX_DESC_ENCRYPTION) >> 28;
  UINT32                 MsduEnd   = DescWord (Buffer, ATH10K_RX_DESC_MSDU_END);
  UINT8                  Header[64];
  UINT8                  Destination[6];
  UINT8                  Source[6];
  UINT32                 HeaderLength;
  UINT32                 Own;
  UINT32                 CryptoLength;
  UINT32                 Snap;
  BOOLEAN                Decrypted;

  // The header is copied out and the descriptor words are read first, because the pushes below can
  // run back into the descriptor. With 14 bytes pulled and 8 + 26 pushed, Data moves from 252 to
  // 266, then 258, then 232.
  CopyMem (Header, Buffer->Head + ATH10K_RX_DESC_HEADER, sizeof (Header));
  HeaderLength = Ath10kHeaderLength (Get16 (Header));
  if ((Get16 (Header) & IEEE80211_STYPE_QOS_DATA) != 0 && ((Get16 (Header) & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_DATA)) {
    // The low byte of the QoS control field is the second last byte of the header. Its bit 7 marks
    // an A-MSDU, which no longer holds once each MSDU becomes a frame of its own.
    Header[HeaderLength - 2] &= (UINT8)~BIT7;
  }

  Decrypted = (Cipher != ATH10K_RX_ENC_NONE) &&
              ((Attention & (ATH10K_RX_ATTN_FCS_ERR | ATH10K_RX_ATTN_DECRYPT_ERR | ATH10K_RX_ATTN_PEER_INVALID)) == 0);
  // These are exactly the bits this method sets below: 0x20, 0x01 and 0x1A. They are cleared first
  // because the shared status still holds the previous MSDU's.
  Status->Flags &= ~(UINT32)(BIT0 | BIT1 | BIT3 | BIT4 | BIT5);
  if ((Attention & ATH10K_RX_ATTN_FCS_ERR) != 0) {
    Status->Flags |= 0x20;
  }

  if ((Attention & ATH10K_RX_ATTN_TKIP_MIC_ERR) != 0) {
    Status->Flags |= 0x01;
  }

  if (Decrypted) {
    Status->Flags |= 0x1A;
  }

  switch (Decap) {
    case ATH10K_RX_DECAP_NATIVE_WIFI:
      if (Buffer->Length < 24) {
        return FALSE;
      }

      Own = Ath10kHeaderLength (Get16 (Buffer->Data));
      if ((Adapter->FeatureBits & ATH10K_HTT_FEATURE_NO_ALIGN) == 0) {
        // Unless the feature bit says otherwise, the payload's own header is padded to a multiple
        // of 4, so a 26-byte header takes up 28 bytes.
        Own = ALIGN_VALUE (Own, 4);
      }

      if (Buffer->Length < Own) {
        return FALSE;
      }

      // The addresses are saved before the pull, since the header pushed afterwards overwrites the
      // place they came from.
      CopyMem (Destination, ((Get16 (Buffer->Data) & IEEE80211_FCTL_TODS) != 0) ? Buffer->Data + 16 : Buffer->Data + 4, 6);
      CopyMem (Source, ((Get16 (Buffer->Data) & IEEE80211_FCTL_FROMDS) != 0) ? Buffer->Data + 16 : Buffer->Data + 10, 6);
      Ath10kBufferPull (Buffer, Own);
      if (!Ath10kHttPushHeader (Buffer, Header, HeaderLength)) {
        return FALSE;
      }

      Ath10kHttWriteAddresses (Buffer->Data, Destination, Source);
      break;

    case ATH10K_RX_DECAP_ETHERNET:
      if (Buffer->Length < 14) {
        return FALSE;
      }

      CopyMem (Destination, Buffer->Data, 6);
      CopyMem (Source, Buffer->Data + 6, 6);
      CryptoLength = ((Cipher == 0) || (Cipher == 1)) ? 4 : (((Cipher == 2) || (Cipher == 4) || (Cipher == 6)) ? 8 : 0);
      // The LLC/SNAP bytes lie in the descriptor's header area, behind the padded 802.11 header
      // and the cipher's own header: a 26-byte header and 8 cipher bytes put them at 28 + 8 = 36.
      Snap         = ATH10K_RX_DESC_HEADER + ALIGN_VALUE (HeaderLength, 4) + ALIGN_VALUE (CryptoLength, 4);
      if ((MsduEnd & (ATH10K_RX_MSDU_END_FIRST | ATH10K_RX_MSDU_END_LAST)) != (ATH10K_RX_MSDU_END_FIRST | ATH10K_RX_MSDU_END_LAST)) {
        // An MSDU that is not both first and last shares its MPDU with others, so a 14-byte
        // subframe header comes before the LLC/SNAP bytes, moving the 36 of that example to 50.
        Snap += 14;
      }

      // The eight bytes must lie wholly inside the descriptor, or frame data would be taken for
      // them.
      if (Snap + 8 > ATH10K_HTT_RX_DESC_SIZE) {
        return FALSE;
      }

      Ath10kBufferPull (Buffer, 14);
      // Headers are pushed from the inside out: LLC/SNAP next to the payload, then the 802.11
      // header in front of it.
      if (!Ath10kHttPushHeader (Buffer, Buffer->Head + Snap, 8) || !Ath10kHttPushHeader (Buffer, Header, HeaderLength)) {
        return FALSE;
      }

      Ath10kHttWriteAddresses (Buffer->Data, Destination, Source);
      break;

    case ATH10K_RX_DECAP_8023:
      if (Buffer->Length < 14) {
        return FALSE;
      }

      // Only the 14-byte header is replaced. Unlike the Ethernet case, no LLC/SNAP bytes are
      // added, and the addresses stay those of the copied header.
      Ath10kBufferPull (Buffer, 14);
      if (!Ath10kHttPushHeader (Buffer, Header, HeaderLength)) {
        return FALSE;
      }

      break;

    default:
      return FALSE;
  }

  if (Decrypted) {
    // Clears the Protected Frame bit in the second frame control byte. The payload is plain by
    // now, and a receiver that saw the bit would look for a cipher header.
    Buffer->Data[1] &= (UINT8)~BIT6;
  }

  return TRUE;
}

/**
  Hands a frame to the sorter with a copy of the receive status; the
  buffer record goes, the page goes with it unless the sorter keeps it.
**/
STATIC
VOID
Ath10kProcessRx (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN CONST CHAR8            *Tag
  )
{
  //
  // The copy goes behind the length, at the first 8-byte boundary, so the
  // station reads an aligned record.
  //
  WIFI_RX_STATUS_RECORD  *Status = (WIFI_RX_STATUS_RECORD *)((UINT8 *)Buffer + ATH10K_RX_STATUS_OFFSET);

  STATIC_ASSERT (ATH10K_RX_STATUS_OFFSET >= OFFSET_OF (ATH10K_BUFFER_RECORD, Length) + sizeof (UINT32), "status behind the length");
  STATIC_ASSERT (ATH10K_RX_STATUS_OFFSET % 8 == 0, "status copy aligned");
  STATIC_ASSERT (ATH10K_RX_STATUS_OFFSET + sizeof (WIFI_RX_STATUS_RECORD) <= sizeof (ATH10K_BUFFER_RECORD), "status fits the record");
  // The copy overwrites the buffer record from byte 48 on, so fields behind that point must not be
  // read afterwards.
  CopyMem (Status, &Adapter->RxStatus, sizeof (*Status));
  if (!EFI_ERROR (Ath10kRxDispatchFrame (Buffer->Length, Buffer->Data, Buffer->Head, Status))) {
    // A successful dispatch means that the sorter keeps the page. With Head cleared, the free
    // below returns only the record; otherwise the page goes with it.
    Buffer->Head = NULL;
  }

  Ath10kFreeBuffer (Buffer, (Buffer->Head == NULL) ? Tag : "ath10k_process_rx");
}

/**
  One MSDU from a buffer whose data starts past the descriptor: status,
  filter, undecapsulation and delivery.
**/
STATIC
VOID
Ath10kHttRxMsdu (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN CONST CHAR8            *Tag
  )
{
  // An empty MSDU leaves the shared status alone; the filter then drops it.
  if (Buffer->Length != 0) {
    Ath10kHttRxStatus (Adapter, Buffer);
  }

  if (!Ath10kHttRxFilter (Buffer)) {
    return;
  }

  if (!Ath10kHttUndecap (Adapter, Buffer)) {
    Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_h_undecap");
    return;
  }

  Ath10kProcessRx (Adapter, Buffer, Tag);
}

STATIC
VOID
Ath10kHttRxIndication (
  IN ATH10K_HTT_RECORD  *Htt,
  IN CONST UINT8        *Message,
  IN UINT32             Length
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htt->Adapter;
  ATH10K_BUFFER_RECORD   *Buffer;
  UINT32                 DescBytes;
  UINT32                 DescUsed = 0;
  UINT32                 RangeCount;
  UINT32                 RangeStart;
  UINT32                 Mpdus = 0;
  UINT32                 Range;
  UINT32                 Mpdu;
  UINT32                 Extra;
  UINT32                 Attention;
  BOOLEAN                Last;
  BOOLEAN                Chained;

  // Confused is set once the host can no longer tell which buffers the target means, and from then
  // on indications are ignored. The 48 bytes cover the fixed part of the message that is read
  // below.
  if (Htt->Confused || (Htt->RxBuffers == NULL) || (Length < 48)) {
    return;
  }

  //
  // The descriptor bytes and the ranges must lie inside the message.
  //
  DescBytes  = Get16 (Message + 44);
  RangeCount = Message[7];
  // The per-MSDU bytes are padded to a multiple of 4 before the ranges: with 5 bytes the ranges
  // start at 56, and two ranges of 4 bytes need a message of at least 64.
  RangeStart = ALIGN_VALUE (48 + DescBytes, 4);
  if ((48 + DescBytes > Length) || (RangeStart + RangeCount * 4 > Length)) {
    return;
  }

  for (Range = 0; Range < RangeCount; Range++) {
    // The first byte of each 4-byte range is its MPDU count.
    Mpdus += Message[RangeStart + Range * 4];
  }

  for (Mpdu = 0; Mpdu < Mpdus; Mpdu++) {
    Last    = FALSE;
    Chained = FALSE;
    while (!Last) {
      Buffer = Ath10kHttRxPop (Htt);
      if (Buffer == NULL) {
        // The message promised more buffers than the ring could give, so ring order can no longer
        // be followed.
        Htt->Confused = 1;
        goto Refill;
      }

      Buffer->Data = Buffer->Head + ATH10K_HTT_RX_DESC_SIZE;
      Attention    = DescWord (Buffer, ATH10K_RX_DESC_ATTENTION);
      // A buffer the target has not finished means that the indication and the ring are out of
      // step, so processing stops instead of delivering unfinished data.
      if ((Attention & ATH10K_RX_ATTN_MSDU_DONE) == 0) {
        Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_handler");
        Htt->Confused = 1;
        goto Refill;
      }

      // Each MSDU takes one of the message's descriptor bytes, stored in the first byte of its
      // buffer; once they run out, zero is used.
      Buffer->Head[0] = (DescUsed < DescBytes) ? Message[48 + DescUsed] : 0;
      DescUsed++;
      // The length is a 14-bit field and could exceed what the buffer holds, so it is capped.
      Buffer->Length = MIN (DescWord (Buffer, ATH10K_RX_DESC_MSDU_LENGTH) & 0x3FFF, (UINT32)ATH10K_HTT_RX_MSDU_MAX);
      if ((Attention & (ATH10K_RX_ATTN_LENGTH_ERR1 | ATH10K_RX_ATTN_LENGTH_ERR2)) != 0) {
        // The length makes the filter drop the frame, yet the loop goes on, because the buffer
        // still counts towards the MPDU and the ring position must stay in step.
        Buffer->Length = 0;
      }

      // Read now, because the buffer is freed or handed over before the loop condition is tested.
      Last = (DescWord (Buffer, ATH10K_RX_DESC_MSDU_END) & ATH10K_RX_MSDU_END_LAST) != 0;
      // Continuation buffers are taken off the ring even though their contents are dropped;
      // leaving them would shift every later MSDU by one or more positions.
      for (Extra = Buffer->Head[ATH10K_RX_DESC_CONTINUATION]; Extra > 0; Extra--) {
        ATH10K_BUFFER_RECORD  *Continuation = Ath10kHttRxPop (Htt);
        if (Continuation == NULL) {
          Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_handler");
          Htt->Confused = 1;
          goto Refill;
        }

        Ath10kFreeBuffer (Continuation, "ath10k_htt_rx_handler");
        Chained = TRUE;
      }

      //
      // Every complete MSDU of the MPDU is delivered, in order; one that
      // spans continuation buffers is not.
      //
      if (Chained) {
        Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_handler");
        Chained = FALSE;
        continue;
      }

      Ath10kHttRxMsdu (Adapter, Buffer, "ath10k_htt_rx_handler");
    }
  }

Refill:
  // Runs on the error paths too, so the buffers already taken are replaced before returning.
  Ath10kHttRxRefill (Htt);
}

/**
  The posted buffer at a bus address, taken off the ring (NULL: none).
**/
STATIC
ATH10K_BUFFER_RECORD *
Ath10kHttRxFind (
  IN ATH10K_HTT_RECORD  *Htt,
  IN UINT32             Bus
  )
{
  UINT32  Slot;

  for (Slot = 0; Slot < ATH10K_HTT_RX_RING_SIZE; Slot++) {
    // The Buffer test keeps a cleared slot, whose address is zero, from matching a bus address of
    // zero. The scan covers the whole ring because buffers may be named in any order.
    if ((Htt->PaddrTable[Slot].Buffer != NULL) && (Htt->PaddrTable[Slot].BusAddress == Bus)) {
      return Ath10kHttRxTake (Htt, Slot);
    }
  }

  return NULL;
}

STATIC
VOID
Ath10kHttRxInOrder (
  IN ATH10K_HTT_RECORD  *Htt,
  IN CONST UINT8        *Message,
  IN UINT32             Length
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htt->Adapter;
  ATH10K_BUFFER_RECORD   *Buffer;
  CONST UINT8            *Entry;
  BOOLEAN                Offloaded;
  UINT32                 Count;
  UINT32                 Index;
  UINT32                 MsduLength;
  UINT32                 Shift;

  if (Htt->Confused || (Htt->RxBuffers == NULL) || (Length < 8)) {
    return;
  }

  Offloaded = (Message[1] & BIT5) != 0;
  Count     = Get16 (Message + 6);
  // An 8-byte header is followed by 8 bytes per entry, so 3 entries need at least 32 bytes. Count
  // is at most 65535, so the sum cannot wrap.
  if (8 + Count * 8 > Length) {
    return;
  }

  if (Count == 0) {
    Htt->Confused = 1;
    return;
  }

  for (Index = 0; Index < Count; Index++) {
    Entry  = Message + 8 + Index * 8;
    Buffer = Ath10kHttRxFind (Htt, Get32 (Entry));
    if (Buffer == NULL) {
      // An address that matches no posted buffer, or a buffer that failed to unmap, ends the walk.
      // Frames already delivered stay delivered, and the refill below still runs.
      Htt->Confused = 1;
      break;
    }

    MsduLength = Get16 (Entry + 4);
    if (Offloaded) {
      //
      // A 16-bit length, then from byte 7 the frame; it must fit its buffer.
      //
      MsduLength = Get16 (Buffer->Head);
      Shift      = MsduLength % 4;
      if ((MsduLength == 0) || (7 + Shift + MsduLength > ATH10K_HTT_RX_BUFFER_SIZE)) {
        Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_in_ord_ind");
        continue;
      }

      // The frame moves up by its length modulo 4: 1501 bytes move from byte 7 to byte 8, while
      // 1500 bytes stay at 7. Source and destination may overlap, which CopyMem allows.
      CopyMem (Buffer->Head + 7 + Shift, Buffer->Head + 7, MsduLength);
      Buffer->Data   = Buffer->Head + 7 + Shift;
      Buffer->Length = MsduLength;
      Adapter->RxStatus.Flags |= 0x1000;
      if ((Buffer->Data[1] & BIT6) != 0) {
        // A frame still marked protected is reported with the same flags as a decrypted one in
        // Ath10kHttUndecap, and the mark is removed from its header in the same way.
        Adapter->RxStatus.Flags |= 0x1A;
        Buffer->Data[1]         &= (UINT8)~BIT6;
      }

      Ath10kProcessRx (Adapter, Buffer, "ath10k_htt_rx_in_ord_ind");
      continue;
    }

    Buffer->Data = Buffer->Head + ATH10K_HTT_RX_DESC_SIZE;
    if ((DescWord (Buffer, ATH10K_RX_DESC_ATTENTION) & ATH10K_RX_ATTN_MSDU_DONE) == 0) {
      Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_in_ord_ind");
      Htt->Confused = 1;
      break;
    }

    // An oversized entry costs only its own frame. Buffers are found by address here, so skipping
    // one does not put the others out of step.
    if (MsduLength > ATH10K_HTT_RX_MSDU_MAX) {
      Ath10kFreeBuffer (Buffer, "ath10k_htt_rx_in_ord_ind");
      continue;
    }

    Buffer->Length = MsduLength;
    Ath10kHttRxMsdu (Adapter, Buffer, "ath10k_htt_rx_in_ord_ind");
  }

  Ath10kHttRxRefill (Htt);
}

// ===========================================================================
// Messages from the target
// ===========================================================================

VOID
ath10k_htt_t2h_msg_handler (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  ATH10K_HTT_RECORD  *Htt     = &Adapter->Htt;
  CONST UINT8        *Message = Buffer->Data;
  UINT32             Length   = Buffer->Length;
  UINT32             Count;
  UINT32             Index;

  // The handler reads Message in place and leaves Buffer->Data set, so HTC releases the message
  // once this returns.
  if ((Message == NULL) || (Length == 0)) {
    return;
  }

  switch (Message[0]) {
    case ATH10K_HTT_T2H_VERSION_CONF:
      if (Length >= 3) {
        Htt->VersionMinor   = Message[1];
        Htt->VersionMajor   = Message[2];
        Adapter->HttMajor   = Message[2];
        Adapter->HttMinor   = Message[1];
        // The event bit is set after the version fields, because ath10k_htt_h2t_ver_req_msg reads
        // them as soon as it sees the bit.
        Adapter->EventWord |= ATH10K_EVENT_HTT_VERSION;
      }

      break;

    case ATH10K_HTT_T2H_RX_IND:
      Ath10kHttRxIndication (Htt, Message, Length);
      break;

    case ATH10K_HTT_T2H_TX_COMPL:
      //
      // Only the ids the message holds are completed.
      //
      if (Length >= 4) {
        // The count byte is capped by the ids that fit behind the 4-byte header: a 9-byte message
        // holds (9 - 4) / 2 = 2 ids, even if it announces 5.
        Count = MIN ((UINT32)Message[2], (Length - 4) / 2);
        for (Index = 0; Index < Count; Index++) {
          ath10k_txrx_tx_unref (Htt, Get16 (Message + 4 + Index * 2));
        }
      }

      break;

    case ATH10K_HTT_T2H_TX_COMPL_ONE:
      if (Length >= 12) {
        ath10k_txrx_tx_unref (Htt, Get32 (Message + 4));
      }

      break;

    case ATH10K_HTT_T2H_RX_IN_ORD:
      Ath10kHttRxInOrder (Htt, Message, Length);
      break;

    default:
      break;
  }
}

// ===========================================================================
// Version request and ring configuration
// ===========================================================================

STATIC
INT32
Ath10kHttSendMessage (
  IN ATH10K_HTT_RECORD  *Htt,
  IN CONST VOID         *Message,
  IN UINT32             Length,
  IN CONST CHAR8        *Tag
  )
{
  ATH10K_BUFFER_RECORD  *Buffer;
  INT32                 Result;

  Buffer = dev_alloc_skb_buffer (Tag);
  if (Buffer == NULL) {
    return -ATH10K_ENOMEM;
  }

  // The message is copied, so callers may pass stack or constant data. Length must fit the
  // buffer's page.
  CopyMem (Buffer->Data, Message, Length);
  Buffer->Length = Length;
  Result         = Ath10kHtcSend (&Htt->Adapter->Htc, (INT32)Htt->EndpointId, Buffer);
  // After a successful send the buffer belongs to HTC's completion, so it is freed here only on
  // failure.
  if (Result != 0) {
    Ath10kFreeBuffer (Buffer, Tag);
  }

  return Result;
}

// Tells the target where the ring and its index word are. Both must have been allocated and
// mapped, and the ring filled, before this is sent.
STATIC
INT32
ath10k_htt_send_rx_ring_cfg_ll (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  STATIC CONST UINT16         Offsets[10] = { 47, 63, 15, 25, 3, 14, 6, 9, 1, 2 };
  ATH10K_HTT_RX_RING_CFG_MSG  Config;

  ZeroMem (&Config, sizeof (Config));
  Config.MessageType  = ATH10K_HTT_H2T_RX_RING_CFG;
  Config.RingCount    = 1;
  Config.IndexWordBus = (UINT32)Htt->IndexWordBus;
  Config.RingBus      = (UINT32)Htt->RingBus;
  Config.RingLength   = (UINT16)Htt->RingSize;
  Config.BufferSize   = ATH10K_HTT_RX_BUFFER_SIZE;
  Config.Flags        = 0xFFFF;
  // The target starts from the index left by the first fill, which is why the core start fills the
  // ring before it asks for the version.
  Config.InitialIndex = (UINT16)*Htt->IndexWord;
  CopyMem (Config.Offsets, Offsets, sizeof (Offsets));
  return Ath10kHttSendMessage (Htt, &Config, sizeof (Config), "ath10k_htt_send_rx_ring_cfg_ll");
}

// Runs the exchange that ends the data path's start: the version is requested and checked, and the
// ring configuration is sent only once the version is accepted. The wait depends on
// ath10k_htt_t2h_msg_handler being called while this loop stalls.
INT32
ath10k_htt_h2t_ver_req_msg (
  IN ATH10K_HTT_RECORD  *Htt
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter   = Htt->Adapter;
  STATIC CONST UINT8     Request[4] = { ATH10K_HTT_H2T_VERSION_REQ, 0, 0, 0 };
  UINT32                 Poll;
  INT32                  Result;

  Result = Ath10kHttSendMessage (Htt, Request, sizeof (Request), "ath10k_htt_h2t_ver_req_msg");
  if (Result != 0) {
    return Result;
  }

  for (Poll = 0; (Adapter->EventWord & ATH10K_EVENT_HTT_VERSION) == 0; Poll++) {
    if (Poll == ATH10K_HTT_VERSION_POLLS) {
      return -ATH10K_ETIMEDOUT;
    }

    gBS->Stall (1000);
  }

  // Only major versions 2 and 3 are accepted; for any other the target is never told about the
  // ring.
  if ((Htt->VersionMajor != 2) && (Htt->VersionMajor != 3)) {
    return -ATH10K_ENOTSUPP;
  }

  return ath10k_htt_send_rx_ring_cfg_ll (Htt);
}
