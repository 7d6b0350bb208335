// libFuzzer target over the data path: HTT messages from the firmware
// (receive and in-order indications, transmit completions, anything else),
// arbitrary contents of the receive buffers they name, and frames sent
// while others are pending; every frame that survives goes through the
// receive sorter into the station's queues.
//
// Input: records {kind (1 byte), length (16-bit), bytes}.
//   kind 0: an HTT message, at the end of an allocation of its own size;
//   kind 1: the bytes written into the next posted receive buffer;
//   kind 2: an in-order indication over the next n posted buffers (n and
//           the flags from the first two bytes, then 16-bit lengths);
//   kind 3: a frame sent with transmit mode bytes[0] % 4 (the send fails
//           when bit 2 of it is set).
//
// The promises checked after every input: frames the station is handed lie
// within their page; the data path's stop returns every page and releases
// every record (the queues are emptied the way the adapter stop does).  With
// FW_FUZZ_BREAK=1 the stop forgets the frames still pending, which the page
// check must catch on a seed that leaves one pending.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <FuzzPromise.h>

#include "FakeBootServices.h"

#include "AthWifiDxeImpl.h"

namespace {

wifitest::FakeBootServices  *gFake;
ATH10K_ADAPTER_RECORD       *gAdapter;
UNDI_DEVICE_RECORD          gDevice;
WIFI_RX_QUEUES_RECORD       gQueues;
EFI_PCI_IO_PROTOCOL         gPciIo;
ATH10K_BUS_OPS              gBus;
bool                        gSendFails;

INT32
Map (ATH10K_ADAPTER_RECORD *Adapter, VOID *Host, UINT32 Length, UINT32 Direction, UINT64 *Bus, VOID **Mapping)
{
  *Bus     = (UINT64)(UINTN)Host;
  *Mapping = Host;
  return 0;
}

INT32 Unmap (ATH10K_ADAPTER_RECORD *Adapter, VOID *Mapping) { return 0; }
INT32 SgSend (ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe, ATH10K_SG_ITEM *Items, INT32 Count) { return gSendFails ? -74 : 0; }

EFI_STATUS EFIAPI
AllocateBuffer (EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **Host, UINT64 Attributes)
{
  *Host = std::aligned_alloc (4096, Pages * 4096);
  return (*Host != nullptr) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI
FreeBuffer (EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *Host)
{
  std::free (Host);
  return EFI_SUCCESS;
}

/// Frames handed to the station lie within one pool page.
void
RequireWithinPage (const UINT8 *Frame, UINT32 Length)
{
  UINTN  Page = (UINTN)Frame & ~(UINTN)4095;
  Require ((UINTN)Frame + Length <= Page + 4096);
}

UINT32 EFIAPI
ReceiveData (WIFI_NIC_HANDLE, UINT8 *Frame, UINT32 Length, WIFI_RX_STATUS_RECORD *Status)
{
  RequireWithinPage (Frame, Length);
  Require (Status != nullptr);
  return (Frame[Length - 1] & 1) ? Length : 0;
}

INT8 EFIAPI
Beacon (WIFI_NIC_HANDLE, UINT8 *Frame)
{
  return (INT8)(Frame[2] & 0x80);
}

WIFI_NIC_CALLBACKS  gCallbacks = { ReceiveData, Beacon, Beacon };

/// The posted buffer at the target's next ring position (or NULL).
ATH10K_BUFFER_RECORD *
NextBuffer (UINT32 *Cursor)
{
  ATH10K_HTT_RECORD  *Htt = &gAdapter->Htt;
  for (UINT32 Tries = 0; Tries < ATH10K_HTT_RX_RING_SIZE; Tries++) {
    ATH10K_BUFFER_RECORD  *Buffer = Htt->RxBuffers[*Cursor];
    *Cursor = (*Cursor + 1) & ATH10K_HTT_RX_RING_MASK;
    if (Buffer != nullptr) {
      return Buffer;
    }
  }
  return nullptr;
}

void
Deliver (const std::vector<uint8_t> &Message)
{
  // The message at the end of an allocation of its own size.
  uint8_t  *Copy = (uint8_t *)std::malloc (std::max<size_t> (Message.size (), 1));
  if (!Message.empty ()) {
    std::memcpy (Copy, Message.data (), Message.size ());
  }
  ATH10K_BUFFER_RECORD  Buffer = {};
  Buffer.Head   = Copy;
  Buffer.Data   = Copy;
  Buffer.Length = (UINT32)Message.size ();
  ath10k_htt_t2h_msg_handler (gAdapter, &Buffer);
  std::free (Copy);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *Argc, char ***Argv)
{
  gFake = new wifitest::FakeBootServices ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (gFake == nullptr) {
    LLVMFuzzerInitialize (nullptr, nullptr);
  }

  size_t  PoolBefore = gFake->Pool.size ();
  gBus                  = {};
  gBus.DmaMap           = Map;
  gBus.DmaUnmap         = Unmap;
  gBus.SgSend           = SgSend;
  gPciIo                = {};
  gPciIo.AllocateBuffer = AllocateBuffer;
  gPciIo.FreeBuffer     = FreeBuffer;
  gAdapter              = (ATH10K_ADAPTER_RECORD *)std::calloc (1, sizeof (ATH10K_ADAPTER_RECORD));
  gAdapter->BusOps      = &gBus;
  gAdapter->PciIo       = &gPciIo;
  std::memcpy (gAdapter->MacAddress, "\x00\x03\x7F\x12\x34\x56", 6);
  gQueues                   = {};
  gQueues.MgmtHead          = WIFI_RX_MGMT_QUEUE_EMPTY;
  gQueues.MgmtTail          = WIFI_RX_MGMT_QUEUE_EMPTY;
  gQueues.Callbacks         = &gCallbacks;
  gDevice                   = {};
  gDevice.RxQueues          = &gQueues;
  gAth10kDevice             = &gDevice;
  gAth10kAdapter            = gAdapter;

  // The data path as the core start leaves it, with a smaller fill level.
  ATH10K_HTT_RECORD  *Htt = &gAdapter->Htt;
  Htt->Adapter      = gAdapter;
  Htt->EndpointId   = 2;
  Htt->MaxPending   = ATH10K_HTT_TX_PENDING_MAX;
  Htt->PendingTable = (ATH10K_BUFFER_RECORD **)AllocateTaggedPool (ATH10K_HTT_TX_PENDING_MAX * sizeof (VOID *), "fuzz");
  Htt->IdMap        = (UINT32 *)AllocateTaggedPool (ATH10K_HTT_TX_ID_WORDS * sizeof (UINT32), "fuzz");
  std::memset (Htt->PendingTable, 0, ATH10K_HTT_TX_PENDING_MAX * sizeof (VOID *));
  std::memset (Htt->IdMap, 0, ATH10K_HTT_TX_ID_WORDS * sizeof (UINT32));
  Require (ath10k_htt_rx_alloc (Htt) == 0);
  Htt->FillLevel = 32;
  __ath10k_htt_rx_ring_fill_n (Htt, Htt->FillLevel, ATH10K_HTT_SLOT_INITIAL);

  UINT32  Cursor = 0;
  size_t  At     = 0;
  while (At + 3 <= Size) {
    uint8_t  Kind   = Data[At] % 4;
    size_t   Length = Data[At + 1] | ((size_t)Data[At + 2] << 8);
    At += 3;
    Length = std::min (Length, Size - At);
    std::vector<uint8_t>  Bytes (Data + At, Data + At + Length);
    At += Length;

    switch (Kind) {
      case 0:
        Deliver (Bytes);
        break;

      case 1: {
        ATH10K_BUFFER_RECORD  *Buffer = NextBuffer (&Cursor);
        if ((Buffer != nullptr) && !Bytes.empty ()) {
          std::memcpy (Buffer->Head, Bytes.data (), std::min<size_t> (Bytes.size (), 4096));
        }
        break;
      }

      case 2: {
        if (Bytes.size () < 2) {
          break;
        }
        size_t                Count   = Bytes[0] % 12;
        std::vector<uint8_t>  Message = { 18, Bytes[1], 0, 0, 0, 0, (uint8_t)Count, 0 };
        UINT32                Lookup  = Htt->ReadIndex;
        for (size_t Index = 0; Index < Count; Index++) {
          ATH10K_BUFFER_RECORD  *Buffer  = NextBuffer (&Lookup);
          UINT32                Bus     = (Buffer != nullptr) ? (UINT32)Buffer->BusAddress : 0;
          UINT16                MsduLen = (2 + 2 * Index + 1 < Bytes.size ()) ? (UINT16)(Bytes[2 + 2 * Index] | (Bytes[3 + 2 * Index] << 8)) : 64;
          uint8_t               Entry[8] = { (uint8_t)Bus, (uint8_t)(Bus >> 8), (uint8_t)(Bus >> 16), (uint8_t)(Bus >> 24),
                                             (uint8_t)MsduLen, (uint8_t)(MsduLen >> 8), 0, 0 };
          Message.insert (Message.end (), Entry, Entry + 8);
        }
        Deliver (Message);
        break;
      }

      default: {
        if (Bytes.empty ()) {
          break;
        }
        gSendFails                   = (Bytes[0] & 4) != 0;
        ATH10K_BUFFER_RECORD  Request = {};
        Request.Head        = Bytes.data ();
        Request.Data        = Bytes.data ();
        Request.Length      = (UINT32)Bytes.size ();
        Request.Tid         = Bytes[0];
        Request.IsProtected = Bytes[0] & 8;
        ath10k_htt_tx (gAdapter, Bytes[0] % 4, &Request);
        gSendFails = false;
        break;
      }
    }
    Require (Htt->Pending <= 512);
    Require (Htt->FillCount <= Htt->FillLevel);
  }

  if (fw::fuzz::BreakModule ()) {
    std::memset (Htt->PendingTable, 0, ATH10K_HTT_TX_PENDING_MAX * sizeof (VOID *));
  }
  Ath10kHttFree (Htt);
  Data_Frame_Queue_Reset (&gDevice, 1);
  Eapol_Frame_Queue_Reset (&gDevice, 1);
  Mgmt_Frame_Queue_Reset (&gDevice, 1);
  for (MEM_PAGE_POOL_BLOCK *Block = gWifiPagePool.Head; Block != nullptr; Block = Block->Next) {
    // Every page given back.
    Require (Block->ReturnedPages == (Block->NextFree - Block->Base) / 4096);
  }
  FreeAllMemPagePools ();
  // Every record and status copy released.
  Require (gFake->Pool.size () == PoolBefore);
  std::free (gAdapter);
  gAdapter       = nullptr;
  gAth10kAdapter = nullptr;
  gAth10kDevice  = nullptr;
  return 0;
}
