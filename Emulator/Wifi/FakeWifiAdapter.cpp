/*
 * Simulates a Wi-Fi NIC behind a WIFI_NIC_OPS table, keeping its state in memory and recording
 * what the driver asks of it. Receive takes a frame from the test, shows beacons, probe responses
 * and data frames to the driver's callbacks, and queues what is kept as management, data or EAPOL.
 * DequeueFrame later copies a frame out and frees its page. Operations pass through Injected,
 * which counts the call and can make it fail. Attach ties an outside device record to this
 * adapter's queues and table, and operations called after Stop are reported as test failures.
 */
#include "FakeWifiAdapter.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace fwemu {

namespace {

// GetHardwareInfo hands this table out through a const_cast, so the receiver must treat it as
// read-only. The third column numbers the entries from 0 to 11.
const WIFI_RATE_RECORD  kRates24[] = {
  { 0, 10, 0, 0, 0 }, { 0, 20, 1, 0, 0 }, { 0, 55, 2, 0, 0 }, { 0, 110, 3, 0, 0 },
  { 0, 60, 4, 0, 0 }, { 0, 90, 5, 0, 0 }, { 0, 120, 6, 0, 0 }, { 0, 180, 7, 0, 0 },
  { 0, 240, 8, 0, 0 }, { 0, 360, 9, 0, 0 }, { 0, 480, 10, 0, 0 }, { 0, 540, 11, 0, 0 },
};

}  // namespace

// Builds a device record and receive queues of its own, so the adapter can be used before Attach.
FakeWifiAdapter::FakeWifiAdapter (const std::array<uint8_t, 6> &Mac)
  : Address (Mac), Device (new UNDI_DEVICE_RECORD ()), RxQueues (new WIFI_RX_QUEUES_RECORD ())
{
  Current = Device.get ();
  std::memset (Device.get (), 0, sizeof (UNDI_DEVICE_RECORD));
  std::memset (RxQueues.get (), 0, sizeof (WIFI_RX_QUEUES_RECORD));
  // Slot 0 is a real position in the management ring, and equal indexes mean one entry. After the
  // memset alone the ring would look as if it held a frame, hence the separate empty marker.
  RxQueues->MgmtHead = WIFI_RX_MGMT_QUEUE_EMPTY;
  RxQueues->MgmtTail = WIFI_RX_MGMT_QUEUE_EMPTY;

  Device->Signature = UNDI_DEVICE_SIGNATURE;
  Device->Adapter   = this;
  Device->RxQueues  = RxQueues.get ();
  Device->Ops       = &OpsTable;
  std::memcpy (Device->NicData.PermanentAddress, Mac.data (), 6);
  std::memcpy (Device->NicData.StationAddress, Mac.data (), 6);
  std::memset (Device->NicData.BroadcastAddress, 0xFF, 6);

  // The initialiser is positional, so its order has to match the fields of WIFI_NIC_OPS.
  // OperationName lists the names in the same order; change them together.
  OpsTable = WIFI_NIC_OPS {
    StartScan, GetMacAddress, AddInterface, BssInfoChanged, Transmit, GetHardwareInfo,
    AssignChannelContext, StationStateChange, AddChannelContext, PrepareAuthentication,
    SetKey, UpdateTkipKey, UnassignChannelContext, RemoveInterface, RemoveChannelContext,
    ChangeChannelContext, SetCallbacks, DequeueFrame, GetChannelCount
  };

  // Only the 2.4 GHz band is filled. Channel 13 is centred on 2472 MHz and channel 14 on 2484,
  // which breaks the 5 MHz step of the others, so a plain linear formula would not cover the whole
  // loop.
  for (UINT16 Channel = 1; Channel <= 14; Channel++) {
    WIFI_CHANNEL_RECORD  Record;
    std::memset (&Record, 0, sizeof (Record));
    Record.Band            = WIFI_BAND_2GHZ;
    Record.Channel         = Channel;
    Record.CenterFrequency = (UINT16)Ieee80211_Channel_To_Frequency (Channel, WIFI_BAND_2GHZ);
    Record.MaxPower        = 30;
    Channels24.push_back (Record);
  }
}

FakeWifiAdapter::~FakeWifiAdapter () = default;

// Makes an outside record lead to this adapter; callbacks in Receive then get that record as their
// context. The queues are the same ones as before, so frames already waiting stay there. Attaching
// also ends the stopped state.
void
FakeWifiAdapter::Attach (UNDI_DEVICE_RECORD *Record)
{
  Current           = Record;
  IsStopped         = false;
  Record->Adapter   = this;
  Record->RxQueues  = RxQueues.get ();
  Record->Ops       = &OpsTable;
}

// Only Current moves back to the built-in record. The attached record keeps its pointers into this
// adapter, so it must not be used for operations once the adapter is gone.
void
FakeWifiAdapter::Detach ()
{
  Current = Device.get ();
}

void
FakeWifiAdapter::Stop ()
{
  IsStopped = true;
}

const char *
FakeWifiAdapter::OperationName (unsigned Slot)
{
  static const char  *const  kNames[kSlotCount] = {
    "StartScan", "GetMacAddress", "AddInterface", "BssInfoChanged", "Transmit", "GetHardwareInfo",
    "AssignChannelContext", "StationStateChange", "AddChannelContext", "PrepareAuthentication",
    "SetKey", "UpdateTkipKey", "UnassignChannelContext", "RemoveInterface", "RemoveChannelContext",
    "ChangeChannelContext", "SetCallbacks", "DequeueFrame", "GetChannelCount"
  };
  return (Slot < kSlotCount) ? kNames[Slot] : "?";
}

// Arms one slot, replacing its earlier setting. Times of 2 fails the next two calls, 0 disarms the
// slot, and a negative value fails until it is set again or cleared. A slot out of range is
// ignored.
void
FakeWifiAdapter::FailOperation (unsigned Slot, EFI_STATUS Status, int Times)
{
  if (Slot < kSlotCount) {
    Failures[Slot].Status = Status;
    Failures[Slot].Times  = Times;
  }
}

void
FakeWifiAdapter::ClearFailures ()
{
  Failures.fill (Failure ());
}

// Returns true when the operation must stop and return the status stored here; on false the status
// is left unwritten. Slot indexes the arrays directly, so it must be below kSlotCount.
bool
FakeWifiAdapter::Injected (unsigned Slot, EFI_STATUS *Status)
{
  // Counted ahead of the other checks, so calls that are made to fail are included.
  Calls[Slot]++;
  if (IsStopped) {
    CallsAfterStop.push_back (OperationName (Slot));
    // ADD_FAILURE marks the test as failed without ending it, so the driver still receives an
    // error and carries on from there.
    ADD_FAILURE () << "WIFI_NIC_OPS." << OperationName (Slot) << " called after the adapter stopped";
    *Status = EFI_DEVICE_ERROR;
    return true;
  }
  Failure  &F = Failures[Slot];
  if (F.Times == 0) {
    return false;
  }
  // A negative count is never lowered, which is what makes such a failure permanent.
  if (F.Times > 0) {
    F.Times--;
  }
  *Status = F.Status;
  return true;
}

// Returns from the function that uses it, so it fits only functions returning EFI_STATUS.
// GetChannelCount returns a number and calls Injected itself.
#define FAKE_INJECT(Self, SlotId)                 \
  do {                                            \
    EFI_STATUS  Injected_;                        \
    if ((Self)->Injected ((SlotId), &Injected_)) { \
      return Injected_;                           \
    }                                             \
  } while (0)

EFI_STATUS EFIAPI
FakeWifiAdapter::SetCallbacks (WIFI_NIC_HANDLE Nic, WIFI_NIC_CALLBACKS *Callbacks)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kSetCallbacks);
  }
  // A null handle skips the injection and is still passed on, so the result in that case is
  // whatever WifiNicSetCallbacks answers.
  return WifiNicSetCallbacks (Nic, Callbacks);
}

// Gives null both for a null handle and for a record with no adapter set. The cast is unchecked,
// so Adapter must hold a FakeWifiAdapter, as the constructor and Attach arrange.
FakeWifiAdapter *
FakeWifiAdapter::Of (WIFI_NIC_HANDLE Nic)
{
  return (Nic != nullptr) ? static_cast<FakeWifiAdapter *>(Nic->Adapter) : nullptr;
}

// Delivers one frame as if it had come from the air. The frame gets a pool page of its own, which
// belongs to the queue entry once queued and is freed on each path that refuses it. EFI_ABORTED
// means the frame was refused, and EFI_BAD_BUFFER_SIZE that its queue was full.
EFI_STATUS
FakeWifiAdapter::Receive (const std::vector<uint8_t> &Frame, const WIFI_RX_STATUS_RECORD *Status)
{
  UINT64  Page;

  // Ten bytes is the length of the shortest 802.11 frames, such as an ACK: frame control, duration
  // and one address. The upper limit must fit in the single page allocated below.
  if (Frame.size () < 10 || Frame.size () > WIFI_MAX_FRAME_SIZE) {
    return EFI_ABORTED;
  }
  if (EFI_ERROR (AllocateMemPoolPages (&Page, 1))) {
    return EFI_OUT_OF_RESOURCES;
  }

  uint8_t  *Buffer = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Page));
  std::memcpy (Buffer, Frame.data (), Frame.size ());
  uint32_t  Length = (uint32_t)Frame.size ();
  // Frame control is little-endian, so the bytes 80 00 give 0x0080, a beacon.
  UINT16    Fc     = (UINT16)(Buffer[0] | (Buffer[1] << 8));

  auto  Drop = [&]() {
    FreeMemPoolPages (Page, 1);
    return EFI_ABORTED;
  };

  WIFI_NIC_CALLBACKS  *Callbacks = RxQueues->Callbacks;
  switch (Fc & IEEE80211_FCTL_FTYPE) {
    case IEEE80211_FTYPE_MGMT: {
      UINT16  Subtype = Fc & IEEE80211_FCTL_STYPE;
      // Subtype 0x80 is a beacon and 0x50 a probe response. These two need the consent of their
      // callback, while other management frames are queued without asking.
      if ((Subtype == 0x80) || (Subtype == 0x50)) {
        if (Callbacks == nullptr) {
          return Drop ();
        }
        WIFI_BEACON_RECEIVED  Note = (Subtype == 0x80) ? Callbacks->BeaconReceived : Callbacks->ProbeResponseReceived;
        // Only the low byte of the answer counts, read as a signed number. An answer of 0x01 keeps
        // the frame, and 0xFF becomes -1 and drops it.
        if ((Note == nullptr) || ((INT8)(Note (Current, Buffer) & 0xFF) < 0)) {
          return Drop ();
        }
      }
      return EnqueueMgmt (Buffer, Length, Page, Status);
    }

    case IEEE80211_FTYPE_DATA: {
      if ((Callbacks == nullptr) || (Callbacks->ReceiveDataFrame == nullptr)) {
        return Drop ();
      }
      // The callback gets a copy that it may change without touching the test's record. It is all
      // zero when the test gave no status, and it is not queued with the frame.
      WIFI_RX_STATUS_RECORD  Copy;
      std::memset (&Copy, 0, sizeof (Copy));
      if (Status != nullptr) {
        Copy = *Status;
      }
      // The callback may edit the frame in place and returns how many bytes to keep, with 0
      // meaning drop.
      UINT32  Kept = Callbacks->ReceiveDataFrame (Current, Buffer, Length, &Copy);
      if (Kept == 0) {
        return Drop ();
      }
      Kept = std::min<UINT32>(Kept, WIFI_MAX_FRAME_SIZE);
      // The header length is taken from the buffer again because the callback could have rewritten
      // it. An 8-byte LLC/SNAP header follows, ending in the EtherType, and 0x888E marks EAPOL.
      // With a 24-byte header, bytes 30 and 31 are tested and at least 32 bytes must be present.
      UINT16  HeaderLength = Ieee80211_Header_Length ((UINT16)(Buffer[0] | (Buffer[1] << 8)));
      bool    Eapol        = (Kept >= HeaderLength + 8u) && (Buffer[HeaderLength + 6] == 0x88) && (Buffer[HeaderLength + 7] == 0x8E);
      return EnqueueData (Buffer, Kept, Page, Eapol);
    }

    default:
      return Drop ();
  }
}

// Takes over the page: it is either stored in the entry or freed when the ring is full. Write and
// Count are references, so the changes land in the shared queue record.
EFI_STATUS
FakeWifiAdapter::EnqueueData (uint8_t *Frame, uint32_t Length, uint64_t Page, bool Eapol)
{
  WIFI_RX_QUEUE_ENTRY  *Entries = Eapol ? RxQueues->Eapol : RxQueues->Data;
  UINT16               Size     = Eapol ? WIFI_RX_EAPOL_QUEUE_SIZE : WIFI_RX_DATA_QUEUE_SIZE;
  UINT16               &Write   = Eapol ? RxQueues->EapolWrite : RxQueues->DataWrite;
  UINT16               &Count   = Eapol ? RxQueues->EapolCount : RxQueues->DataCount;

  // The count decides, because the read and write positions are equal both when the ring is empty
  // and when it is full.
  if (Count >= Size) {
    FreeMemPoolPages (Page, 1);
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Write >= Size) {
    Write = 0;
  }
  Entries[Write].Frame  = Frame;
  Entries[Write].Length = Length;
  Entries[Write].Page   = Page;
  Write                 = (UINT16)((Write + 1 == Size) ? 0 : Write + 1);
  Count++;
  return EFI_SUCCESS;
}

// Takes over the page like EnqueueData, but this ring has no count and Tail names the last filled
// slot, not the next free one.
EFI_STATUS
FakeWifiAdapter::EnqueueMgmt (uint8_t *Frame, uint32_t Length, uint64_t Page, const WIFI_RX_STATUS_RECORD *Status)
{
  UINT16  &Head = RxQueues->MgmtHead;
  UINT16  &Tail = RxQueues->MgmtTail;

  // Full means that the slot after Tail is Head: Head 0 with Tail on the last slot, or for example
  // Head 3 with Tail 2.
  bool  Full = ((Head == 0) && (Tail == WIFI_RX_MGMT_QUEUE_SIZE - 1)) || (Head == Tail + 1);
  if (Full) {
    FreeMemPoolPages (Page, 1);
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Head == WIFI_RX_MGMT_QUEUE_EMPTY) {
    Head = 0;
    Tail = 0;
  } else {
    Tail = (UINT16)((Tail == WIFI_RX_MGMT_QUEUE_SIZE - 1) ? 0 : Tail + 1);
  }

  WIFI_MGMT_QUEUE_ENTRY  &Entry = RxQueues->Mgmt[Tail];
  Entry.Frame  = Frame;
  Entry.Length = std::min<uint32_t>(Length, WIFI_MAX_FRAME_SIZE);
  Entry.Page   = Page;
  // If the allocation below fails, the frame is still queued with a null status, and DequeueFrame
  // then reports a zeroed one.
  Entry.Status = nullptr;
  if (Status != nullptr) {
    Entry.Status = static_cast<WIFI_RX_STATUS_RECORD *>(AllocateTaggedPool (sizeof (WIFI_RX_STATUS_RECORD), "Mgmt_Frame_Enqueue"));
    if (Entry.Status != nullptr) {
      *Entry.Status = *Status;
    }
  }
  return EFI_SUCCESS;
}

// Copies out the oldest frame of the chosen queue and gives its page back to the pool, so the
// caller never owns pool memory. An empty queue clears the data, sets the length to 0 and returns
// EFI_LOAD_ERROR.
EFI_STATUS EFIAPI
FakeWifiAdapter::DequeueFrame (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Out, UINT32 Queue)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    // Injection precedes the argument checks, so an armed failure wins over EFI_INVALID_PARAMETER.
    FAKE_INJECT (Self, kDequeueFrame);
  }

  if ((Self == nullptr) || (Out == nullptr) || (Queue > WIFI_RX_QUEUE_EAPOL)) {
    return EFI_INVALID_PARAMETER;
  }
  WIFI_RX_QUEUES_RECORD  *Q = Self->RxQueues.get ();

  auto  Empty = [&]() {
    std::memset (Out->Data, 0, sizeof (Out->Data));
    Out->Length = 0;
    return EFI_LOAD_ERROR;
  };

  if (Queue == WIFI_RX_QUEUE_MGMT) {
    if (Q->MgmtHead == WIFI_RX_MGMT_QUEUE_EMPTY) {
      return Empty ();
    }
    WIFI_MGMT_QUEUE_ENTRY  &Entry = Q->Mgmt[Q->MgmtHead];
    std::memcpy (Out->Data, Entry.Frame, Entry.Length);
    Out->Length = Entry.Length;
    if (Entry.Status != nullptr) {
      Out->Status = *Entry.Status;
      FreeTaggedPool (Entry.Status, "Mgmt_Frame_Dequeue", __LINE__);
    } else {
      std::memset (&Out->Status, 0, sizeof (Out->Status));
    }
    // Entry.Frame points into this page, so it can be freed only after the copy above.
    FreeMemPoolPages (Entry.Page, 1);
    Entry.Status = nullptr;
    Entry.Page   = 0;
    // Equal indexes mean this was the last entry. Both go back to the marker, since moving Head
    // past Tail would look like a full ring.
    if (Q->MgmtHead == Q->MgmtTail) {
      Q->MgmtHead = WIFI_RX_MGMT_QUEUE_EMPTY;
      Q->MgmtTail = WIFI_RX_MGMT_QUEUE_EMPTY;
    } else {
      Q->MgmtHead = (UINT16)((Q->MgmtHead == WIFI_RX_MGMT_QUEUE_SIZE - 1) ? 0 : Q->MgmtHead + 1);
    }
    return EFI_SUCCESS;
  }

  // Data and EAPOL entries carry no receive status, so Out->Status is not written on this path.
  bool                 Eapol   = (Queue == WIFI_RX_QUEUE_EAPOL);
  WIFI_RX_QUEUE_ENTRY  *Entries = Eapol ? Q->Eapol : Q->Data;
  UINT16               Size     = Eapol ? WIFI_RX_EAPOL_QUEUE_SIZE : WIFI_RX_DATA_QUEUE_SIZE;
  UINT16               &Read    = Eapol ? Q->EapolRead : Q->DataRead;
  UINT16               &Count   = Eapol ? Q->EapolCount : Q->DataCount;

  if (Count == 0) {
    return Empty ();
  }
  if (Read >= Size) {
    Read = 0;
  }
  WIFI_RX_QUEUE_ENTRY  &Entry = Entries[Read];
  std::memcpy (Out->Data, Entry.Frame, std::min<UINT32>(Entry.Length, WIFI_MAX_FRAME_SIZE));
  Out->Length = std::min<UINT32>(Entry.Length, WIFI_MAX_FRAME_SIZE);
  FreeMemPoolPages (Entry.Page, 1);
  Entry.Page = 0;
  // Steps to the next slot and wraps at the end; in a ring of 4 slots, Read goes 0, 1, 2, 3 and
  // back to 0.
  Read       = (UINT16)((Read + 1 == Size) ? 0 : Read + 1);
  Count--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeWifiAdapter::StartScan (WIFI_NIC_HANDLE Nic, WIFI_SCAN_REQUEST_RECORD *Request)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kStartScan);
  }
  if ((Self == nullptr) || (Request == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the band is noted and no results are produced; scan answers reach the driver as frames
  // given to Receive.
  Self->ScannedBands.push_back (Request->Band);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeWifiAdapter::GetMacAddress (WIFI_NIC_HANDLE Nic, UINT8 Mac[6])
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kGetMacAddress);
  }
  if ((Self == nullptr) || (Mac == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Mac, Self->Address.data (), 6);
  return EFI_SUCCESS;
}

// Does no work beyond the call count and injected failures, and succeeds on a null handle. The
// interface, BSS and channel context operations below, and PrepareAuthentication, follow the same
// pattern.
EFI_STATUS EFIAPI FakeWifiAdapter::AddInterface (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kAddInterface);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::BssInfoChanged (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_BSS_CONF_RECORD *, UINT32)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kBssInfoChanged);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::AssignChannelContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_CHANCTX_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kAssignChannelContext);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeWifiAdapter::StationStateChange (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_STA_RECORD *, UINT32 Old, UINT32 New)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FAKE_INJECT (Self, kStationStateChange);
  // Keeps each old and new state pair in call order, so a test can follow the whole path. A
  // transition that was made to fail is not recorded.
  Self->StationStates.emplace_back (Old, New);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::AddChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kAddChannelContext);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::PrepareAuthentication (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kPrepareAuthentication);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::UnassignChannelContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_CHANCTX_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kUnassignChannelContext);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::RemoveInterface (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kRemoveInterface);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::RemoveChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kRemoveChannelContext);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWifiAdapter::ChangeChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *, UINT32)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kChangeChannelContext);
  }
  return EFI_SUCCESS;
}


EFI_STATUS EFIAPI
FakeWifiAdapter::Transmit (WIFI_NIC_HANDLE Nic, WIFI_STA_RECORD *Station, WIFI_TX_REQUEST_RECORD *Request)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kTransmit);
  }
  if ((Self == nullptr) || (Request == nullptr) || (Request->Frame == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The bytes are copied, so the record stays valid when the driver reuses its buffer.
  Self->Transmitted.emplace_back (Request->Frame, Request->Frame + Request->Length);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeWifiAdapter::GetHardwareInfo (WIFI_NIC_HANDLE Nic, WIFI_HW_RECORD *Hw)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kGetHardwareInfo);
  }
  if ((Self == nullptr) || (Hw == nullptr) || (Hw->Phy == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  WIFI_PHY_RECORD  *Phy = Hw->Phy;
  Hw->UnifiedScan       = Self->UnifiedScan;
  Hw->MaxListenInterval = 10;
  std::memcpy (Phy->PermanentAddress, Self->Address.data (), 6);
  Phy->MaxScanSsids = 4;
  // The caller provides the band records, and a null one is skipped. The rest are zeroed and only
  // 2.4 GHz is filled in, so other bands show no channels.
  for (int Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    WIFI_BAND_RECORD  *Record = Phy->Bands[Band];
    if (Record == nullptr) {
      continue;
    }
    std::memset (Record, 0, sizeof (*Record));
    Record->Band = (UINT32)Band;
    if (Band == WIFI_BAND_2GHZ) {
      // Points into the adapter's own vector, so the record is good only while the adapter lives
      // and the vector is not resized.
      Record->Channels     = Self->Channels24.data ();
      Record->ChannelCount = (INT32)Self->Channels24.size ();
      Record->Bitrates     = const_cast<WIFI_RATE_RECORD *>(kRates24);
      Record->BitrateCount = (INT32)(sizeof (kRates24) / sizeof (kRates24[0]));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeWifiAdapter::SetKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Sta, UINT32 Command, WIFI_KEY_RECORD *Key)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kSetKey);
  }
  if ((Self == nullptr) || (Key == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Setting a key also writes to the caller's record: the extra flags are merged in and the
  // hardware index repeats the key index, so key 2 gets index 2. Other commands leave the record
  // alone.
  if (Command == WIFI_SET_KEY) {
    Key->Flags      |= Self->KeyFlagsToAdd;
    Key->HwKeyIndex  = Key->KeyIndex;
  }
  // Copied after the changes above, so the recorded key shows what the driver got back.
  Self->KeyCalls.push_back ({ Command, *Key });
  WIFI_NIC_CALLBACKS  *Callbacks = Self->RxQueues->Callbacks;
  if ((Command == WIFI_SET_KEY) && (Callbacks != nullptr) && (Callbacks->KeyInstalled != nullptr)) {
    // Runs before SetKey returns, so the driver must be ready for the notification while still
    // inside its own call.
    Callbacks->KeyInstalled ();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeWifiAdapter::UpdateTkipKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Sta, UINT32 Iv32, UINT16 *Phase1)
{
  FakeWifiAdapter  *Self = Of (Nic);
  if (Self != nullptr) {
    FAKE_INJECT (Self, kUpdateTkipKey);
  }
  if ((Self == nullptr) || (Key == nullptr) || (Phase1 == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  TkipUpdate  Update;
  Update.KeyIndex = Key->KeyIndex;
  Update.Iv32     = Iv32;
  // Phase1 must point to at least five 16-bit words, the 80-bit result of TKIP phase 1 key mixing.
  std::copy (Phase1, Phase1 + 5, Update.Phase1.begin ());
  Self->TkipUpdates.push_back (Update);
  return EFI_SUCCESS;
}

UINT32 EFIAPI
FakeWifiAdapter::GetChannelCount (WIFI_NIC_HANDLE Nic)
{
  FakeWifiAdapter  *Self = Of (Nic);
  EFI_STATUS       Status;
  // The return type has no room for a status, so a null adapter and an injected failure both show
  // as 0 channels and the injected status is discarded.
  if ((Self == nullptr) || Self->Injected (kGetChannelCount, &Status)) {
    return 0;
  }
  return (UINT32)Self->Channels24.size ();
}

}  // namespace fwemu
