/** @file
  Receive sorting: every 802.11 frame the adapter receives, from the data
  path or as a management event, is handed to the station's callbacks,
  queued in one of the three receive queues, or dropped.  DequeueFrame
  takes frames out again.

  A frame handed to the sorter lives in one pool page; once the sorter
  accepts it the page is the sorter's: it goes back when the frame is
  dropped, refused by a full queue, or dequeued.  Each queue has one
  writer (the service timer) and one reader (the station).
**/
#include "AthWifiDxeImpl.h"

// Sorts received frames by frame control and holds the wanted ones until the station polls for
// them. Ath10kRxDispatchFrame consults the station's callbacks, and the two enqueue routines store
// the frame pointer with its page, so the bytes are copied just once, when Mgmt_Frame_Dequeue
// takes the frame out. The queues hang off the device record: the management ring tracks its fill
// by head and tail with an empty marker, while the data and EAPOL rings keep a count. Their
// indices may change only at TPL_NOTIFY, which the dequeue raises to itself.
#define ATH10K_SORT_MIN_LENGTH  25

STATIC
VOID
Ath10kRxReturnPage (
  IN VOID  *Page
  )
{
  if (Page != NULL) {
    FreeMemPoolPages ((UINT64)(UINTN)Page, 1);
  }
}

/**
  Bytes of a frame that may be copied: at most Length, the largest frame,
  and what is left of its page.
**/
STATIC
UINT32
Ath10kRxCopyLength (
  IN UINT32       Length,
  IN CONST UINT8  *Frame,
  IN VOID         *Page
  )
{
  UINTN  Left = ATH10K_PAGE_SIZE;

  // A frame may start inside its page, behind a descriptor: at offset 188, 4096 - 188 = 3908 bytes
  // remain. A frame pointer outside the page keeps the full page size as its limit.
  if (((UINTN)Frame >= (UINTN)Page) && ((UINTN)Frame < (UINTN)Page + ATH10K_PAGE_SIZE)) {
    Left = (UINTN)Page + ATH10K_PAGE_SIZE - (UINTN)Frame;
  }

  return (UINT32)MIN (MIN ((UINTN)Length, (UINTN)WIFI_MAX_FRAME_SIZE), Left);
}

// Takes over the page: it is either stored in the ring or returned when there are no queues or no
// room.
VOID
Mgmt_Frame_Enqueue (
  IN UINT32                 Length,
  IN UINT8                  *Frame,
  IN VOID                   *Page,
  IN WIFI_RX_STATUS_RECORD  *Status
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;
  WIFI_MGMT_QUEUE_ENTRY  *Entry;

  if ((Frame == NULL) || (Page == NULL) || (Length == 0)) {
    return;
  }

  if ((gAth10kDevice == NULL) || (gAth10kDevice->RxQueues == NULL)) {
    Ath10kRxReturnPage (Page);
    return;
  }

  Queues = gAth10kDevice->RxQueues;
  // The ring is full when the tail sits just behind the head, either directly (head 3, tail 2) or
  // across the wrap (head 0, tail in the last slot).
  if (((Queues->MgmtHead == 0) && (Queues->MgmtTail == WIFI_RX_MGMT_QUEUE_SIZE - 1)) || (Queues->MgmtHead == Queues->MgmtTail + 1)) {
    Ath10kRxReturnPage (Page);
    return;
  }

  // The first frame after empty sets both indices to 0, so head equal to tail means one queued
  // frame, not none.
  if (Queues->MgmtHead == WIFI_RX_MGMT_QUEUE_EMPTY) {
    Queues->MgmtHead = 0;
    Queues->MgmtTail = 0;
  } else {
    Queues->MgmtTail = (UINT16)((Queues->MgmtTail + 1) % WIFI_RX_MGMT_QUEUE_SIZE);
  }

  Entry         = &Queues->Mgmt[Queues->MgmtTail];
  Entry->Frame  = Frame;
  Entry->Length = Ath10kRxCopyLength (Length, Frame, Page);
  Entry->Page   = (UINT64)(UINTN)Page;
  Entry->Status = NULL;
  if (Status != NULL) {
    // The status is copied because the adapter reuses one status record for every received buffer.
    // If the allocation fails the frame is still queued, and the dequeue then reports a zeroed
    // status.
    Entry->Status = (WIFI_RX_STATUS_RECORD *)AllocateTaggedPool (sizeof (WIFI_RX_STATUS_RECORD), "Mgmt_Frame_Enqueue");
    if (Entry->Status != NULL) {
      CopyMem (Entry->Status, Status, sizeof (WIFI_RX_STATUS_RECORD));
    }
  }
}

// Queue 0 selects the data ring and any other value the EAPOL ring. On failure the page has
// already been returned, so the caller must not free it again.
EFI_STATUS
Data_Frame_Enqueue (
  IN UINT32  Length,
  IN UINT8   *Frame,
  IN VOID    *Page,
  IN UINT8   Queue
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;
  WIFI_RX_QUEUE_ENTRY    *Ring;
  UINT16                 *Write;
  UINT16                 *Count;
  UINT16                 Size;

  if ((gAth10kDevice == NULL) || (gAth10kDevice->RxQueues == NULL)) {
    Ath10kRxReturnPage (Page);
    return EFI_BAD_BUFFER_SIZE;
  }

  Queues = gAth10kDevice->RxQueues;
  if (Queue == 0) {
    Ring  = Queues->Data;
    Write = &Queues->DataWrite;
    Count = &Queues->DataCount;
    Size  = WIFI_RX_DATA_QUEUE_SIZE;
  } else {
    Ring  = Queues->Eapol;
    Write = &Queues->EapolWrite;
    Count = &Queues->EapolCount;
    Size  = WIFI_RX_EAPOL_QUEUE_SIZE;
  }

  // Fullness comes from the count, not the indices, so every slot can be used.
  if (*Count >= Size) {
    Ath10kRxReturnPage (Page);
    return EFI_BAD_BUFFER_SIZE;
  }

  // The write index is left one past the end after the last slot is filled, and is wrapped here
  // before its next use.
  if (*Write >= Size) {
    *Write = 0;
  }

  Ring[*Write].Frame  = Frame;
  Ring[*Write].Length = Ath10kRxCopyLength (Length, Frame, Page);
  Ring[*Write].Page   = (UINT64)(UINTN)Page;
  (*Write)++;
  (*Count)++;
  return EFI_SUCCESS;
}

// EFI_SUCCESS means the page has been taken over, even if the frame was dropped or its queue was
// full. On an error return the page has not been touched and still belongs to the caller.
EFI_STATUS
Ath10kRxDispatchFrame (
  IN UINT32                 Length,
  IN UINT8                  *Frame,
  IN VOID                   *Page,
  IN WIFI_RX_STATUS_RECORD  *Status
  )
{
  WIFI_NIC_CALLBACKS  *Callbacks;
  UINT16              FrameControl;
  UINT32              HeaderLength;
  UINT32              Answer;
  UINT8               Subtype;

  if ((Frame == NULL) || (Length < ATH10K_SORT_MIN_LENGTH)) {
    return EFI_INVALID_PARAMETER;
  }

  Callbacks    = ((gAth10kDevice != NULL) && (gAth10kDevice->RxQueues != NULL)) ? gAth10kDevice->RxQueues->Callbacks : NULL;
  // Frame control is little-endian: bytes 0x88 0x01 give 0x0188. The subtype is the high nibble of
  // the first byte.
  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));
  Subtype      = Frame[0] & 0xF0;
  switch (FrameControl & IEEE80211_FCTL_FTYPE) {
    case IEEE80211_FTYPE_CTL:
      Ath10kRxReturnPage (Page);
      return EFI_SUCCESS;

    case IEEE80211_FTYPE_DATA:
      if ((Callbacks == NULL) || (Callbacks->ReceiveDataFrame == NULL)) {
        Ath10kRxReturnPage (Page);
        return EFI_SUCCESS;
      }

      Answer = Callbacks->ReceiveDataFrame (gAth10kDevice, Frame, Length, Status);
      // Zero means nothing is to be queued; any other answer becomes the length of the queued
      // frame, in place of Length.
      if (Answer == 0) {
        Ath10kRxReturnPage (Page);
        return EFI_SUCCESS;
      }

      HeaderLength = Ath10kHeaderLength (FrameControl);
      // After the 802.11 header come six LLC/SNAP bytes and then the EtherType; 0x888E is EAPOL.
      // With a 24-byte header the type is in bytes 30 and 31, so at least 32 bytes are needed.
      if ((HeaderLength + 8 <= Length) && (Frame[HeaderLength + 6] == 0x88) && (Frame[HeaderLength + 7] == 0x8E)) {
        Data_Frame_Enqueue (MIN (Answer, (UINT32)WIFI_MAX_FRAME_SIZE), Frame, Page, 1);
      } else {
        Data_Frame_Enqueue (MIN (Answer, (UINT32)WIFI_MAX_FRAME_SIZE), Frame, Page, 0);
      }

      return EFI_SUCCESS;

    case IEEE80211_FTYPE_MGMT:
      // Beacons (0x80) and probe responses (0x50) go to the station's callback first, and a
      // negative answer drops them. They are queued with their receive status.
      if ((Subtype == 0x80) || (Subtype == 0x50)) {
        if ((Callbacks == NULL) || (Callbacks->ProbeResponseReceived == NULL)) {
          return EFI_INVALID_PARAMETER;
        }

        if (Callbacks->ProbeResponseReceived (gAth10kDevice, Frame) < 0) {
          Ath10kRxReturnPage (Page);
        } else {
          Mgmt_Frame_Enqueue (Length, Frame, Page, Status);
        }

        return EFI_SUCCESS;
      }

      // Association and reassociation responses, disassociation, authentication, deauthentication
      // and the two action subtypes. They are queued only if address 1, at byte 4, is the
      // adapter's own address, and without a receive status.
      if ((Subtype == 0x10) || (Subtype == 0x30) || (Subtype == 0xA0) || (Subtype == 0xB0) || (Subtype == 0xC0) ||
          (Subtype == 0xD0) || (Subtype == 0xE0))
      {
        if ((gAth10kAdapter != NULL) && (CompareMem (Frame + 4, gAth10kAdapter->MacAddress, 6) == 0)) {
          Mgmt_Frame_Enqueue (Length, Frame, Page, NULL);
        } else {
          Ath10kRxReturnPage (Page);
        }

        return EFI_SUCCESS;
      }

      Ath10kRxReturnPage (Page);
      return EFI_SUCCESS;

    default:
      return EFI_NOT_FOUND;
  }
}

/**
  Copies a queued frame out and returns its page.
**/
STATIC
VOID
Ath10kRxCopyOut (
  IN WIFI_RX_FRAME_RECORD  *Out,
  IN UINT8                 *Frame,
  IN UINT32                Length,
  IN UINT64                Page
  )
{
  Out->Length = MIN (Length, (UINT32)WIFI_MAX_FRAME_SIZE);
  if (Frame != NULL) {
    CopyMem (Out->Data, Frame, Out->Length);
  }

  // The page goes back only after the copy, since the frame lies inside it.
  if (Page != 0) {
    FreeMemPoolPages (Page, 1);
  }
}

STATIC
EFI_STATUS
Ath10kRxDequeue (
  IN WIFI_RX_QUEUES_RECORD  *Queues,
  IN WIFI_RX_FRAME_RECORD   *Out,
  IN UINT32                 Queue
  );

EFI_STATUS
EFIAPI
Mgmt_Frame_Dequeue (
  IN WIFI_NIC_HANDLE       Device,
  IN WIFI_RX_FRAME_RECORD  *Out,
  IN UINT32                Queue
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  // The queue number is bounded here, which lets the default case of Ath10kRxDequeue stand for
  // EAPOL alone.
  if ((Device == NULL) || (Out == NULL) || (Queue > WIFI_RX_QUEUE_EAPOL) || (Device->RxQueues == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The copy-engine timer fills the queues at TPL_NOTIFY: the dequeue takes
  // its entry and moves the indices and counts at that TPL too, so the
  // timer never meets a queue half updated.
  //
  OldTpl = gBS->RaiseTPL (TPL_NOTIFY);
  Status = Ath10kRxDequeue (Device->RxQueues, Out, Queue);
  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  The dequeue itself, at TPL_NOTIFY.
**/
STATIC
EFI_STATUS
Ath10kRxDequeue (
  IN WIFI_RX_QUEUES_RECORD  *Queues,
  IN WIFI_RX_FRAME_RECORD   *Out,
  IN UINT32                 Queue
  )
{
  WIFI_RX_QUEUE_ENTRY    *Entry;
  WIFI_MGMT_QUEUE_ENTRY  *Mgmt;

  switch (Queue) {
    case WIFI_RX_QUEUE_DATA:
      if (Queues->DataCount == 0) {
        break;
      }

      if (Queues->DataRead >= WIFI_RX_DATA_QUEUE_SIZE) {
        Queues->DataRead = 0;
      }

      Entry = &Queues->Data[Queues->DataRead];
      Ath10kRxCopyOut (Out, Entry->Frame, Entry->Length, Entry->Page);
      // The page is already back in the pool, so the slot must not keep pointers to it.
      Entry->Page      = 0;
      Entry->Frame     = NULL;
      Queues->DataRead = (UINT16)((Queues->DataRead + 1) % WIFI_RX_DATA_QUEUE_SIZE);
      Queues->DataCount--;
      return EFI_SUCCESS;

    case WIFI_RX_QUEUE_MGMT:
      // This is also the empty test, so the empty marker must never be a valid slot index.
      if ((Queues->MgmtHead >= WIFI_RX_MGMT_QUEUE_SIZE) || (Queues->MgmtTail >= WIFI_RX_MGMT_QUEUE_SIZE)) {
        break;
      }

      Mgmt = &Queues->Mgmt[Queues->MgmtHead];
      Ath10kRxCopyOut (Out, Mgmt->Frame, Mgmt->Length, Mgmt->Page);
      if (Mgmt->Status != NULL) {
        CopyMem (&Out->Status, Mgmt->Status, sizeof (Out->Status));
        FreeTaggedPool (Mgmt->Status, "Mgmt_Frame_Dequeue", __LINE__);
      } else {
        ZeroMem (&Out->Status, sizeof (Out->Status));
      }

      Mgmt->Frame  = NULL;
      Mgmt->Status = NULL;
      Mgmt->Page   = 0;
      // Taking the last frame restores the empty marker in both indices, which the next enqueue
      // looks for.
      if (Queues->MgmtHead == Queues->MgmtTail) {
        Queues->MgmtHead = WIFI_RX_MGMT_QUEUE_EMPTY;
        Queues->MgmtTail = WIFI_RX_MGMT_QUEUE_EMPTY;
      } else {
        Queues->MgmtHead = (UINT16)((Queues->MgmtHead + 1) % WIFI_RX_MGMT_QUEUE_SIZE);
      }

      return EFI_SUCCESS;

    default:
      if (Queues->EapolCount == 0) {
        break;
      }

      if (Queues->EapolRead >= WIFI_RX_EAPOL_QUEUE_SIZE) {
        Queues->EapolRead = 0;
      }

      Entry = &Queues->Eapol[Queues->EapolRead];
      Ath10kRxCopyOut (Out, Entry->Frame, Entry->Length, Entry->Page);
      Entry->Page  = 0;
      Entry->Frame = NULL;
      Queues->EapolRead++;
      Queues->EapolCount--;
      return EFI_SUCCESS;
  }

  // Reached when the chosen queue is empty: the caller gets cleared data, length 0 and
  // EFI_LOAD_ERROR.
  ZeroMem (Out->Data, sizeof (Out->Data));
  Out->Length = 0;
  return EFI_LOAD_ERROR;
}
