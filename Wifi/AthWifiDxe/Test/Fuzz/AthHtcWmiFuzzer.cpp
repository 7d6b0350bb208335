// libFuzzer target over what the Atheros firmware sends the host: HTC
// messages as the copy engines hand them up (header, trailer and credit
// reports, control messages, any endpoint) and the WMI events behind them
// (service ready with its host-memory requests, ready, scan, start
// response, key installed, management frames into the receive sorter).
//
// Input: records {kind (1 byte), length (16-bit), bytes}.  Kind 0 hands the
// bytes up as one received message; kind 1 puts an HTC header for the WMI
// endpoint in front first.  Each message lies at the end of an allocation
// of its own size, so a read past it is caught.
//
// The promises checked after every input: nothing is left allocated but
// the host memory the firmware asked for (at most 16 chunks), which then
// goes back, every page returned and every record released; the sorter saw
// only frames lying within their message.  With FW_FUZZ_BREAK=1 the
// adapter's release of the host memory is left out, which the pool check
// must catch on a service-ready message that asks for host memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <FuzzPromise.h>

#include "FakeBootServices.h"

#include "AthWifiDxeImpl.h"

namespace {

wifitest::FakeBootServices  *gFake;
ATH10K_ADAPTER_RECORD       gAdapter;
UNDI_DEVICE_RECORD          gDevice;
WIFI_RX_QUEUES_RECORD       gQueues;
WIFI_NIC_CALLBACKS          gCallbacks;
const uint8_t               *gMessage;
size_t                      gMessageSize;
unsigned                    gSorted;

INT32
Map (ATH10K_ADAPTER_RECORD *Adapter, VOID *Host, UINT32 Length, UINT32 Direction, UINT64 *Bus, VOID **Mapping)
{
  *Bus     = (UINT64)(UINTN)Host;
  *Mapping = Host;
  return 0;
}

INT32 Unmap (ATH10K_ADAPTER_RECORD *Adapter, VOID *Mapping) { return 0; }

void
HttReceive (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer)
{
  volatile uint8_t  Sum = 0;
  for (UINT32 Index = 0; Index < Buffer->Length; Index++) {
    Sum = (uint8_t)(Sum + Buffer->Data[Index]);
  }
}

VOID EFIAPI Counted () {}

ATH10K_BUS_OPS  gBus;

}  // namespace

// The layers the adapter library expects from its image.
ATH10K_START_RESULT Ath10kCoreStart (ATH10K_ADAPTER_RECORD *Adapter) { return -1; }
VOID  Ath10kCoreStop (ATH10K_ADAPTER_RECORD *Adapter) {}
INT32 ath10k_mac_register (ATH10K_ADAPTER_RECORD *Adapter) { return -1; }
INT32 ath10k_mac_unregister (ATH10K_ADAPTER_RECORD *Adapter) { return 0; }
INT32 Ath10kRadioStart (ATH10K_ADAPTER_RECORD *Adapter) { return -1; }
INT32 ath10k_htt_tx (ATH10K_ADAPTER_RECORD *Adapter, UINT32 TxMode, ATH10K_BUFFER_RECORD *Buffer) { return -1; }

// Scan, Ethernet conversion and the receive queues live in the image's code.
INT32 Ath10kMacStartScan (ATH10K_ADAPTER_RECORD *Adapter, WIFI_SCAN_REQUEST_RECORD *Request) { return -95; }
VOID  Ath10kWifiToEthernet (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) {}
EFI_STATUS EFIAPI Mgmt_Frame_Dequeue (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Frame, UINT32 Queue) { return (Frame == NULL) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND; }

EFI_STATUS
Ath10kRxDispatchFrame (UINT32 Length, UINT8 *Frame, VOID *Page, WIFI_RX_STATUS_RECORD *Status)
{
  Require ((Frame >= gMessage) && (Frame + Length <= gMessage + gMessageSize));
  gSorted++;
  return ((gSorted & 1) != 0) ? EFI_SUCCESS : EFI_UNSUPPORTED;   // every other frame is kept by the sorter
}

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

  gBus          = {};
  gBus.DmaMap   = Map;
  gBus.DmaUnmap = Unmap;
  std::memset (&gAdapter, 0, sizeof (gAdapter));
  gAdapter.BusOps     = &gBus;
  gAdapter.WmiVersion = 4;
  Ath10kWmiAttach (&gAdapter);
  ATH10K_HTC_RECORD  *Htc = &gAdapter.Htc;
  Htc->Adapter            = &gAdapter;
  for (UINT32 Id = 0; Id < ATH10K_HTC_ENDPOINTS; Id++) {
    Htc->Endpoints[Id].Htc        = Htc;
    Htc->Endpoints[Id].EndpointId = Id;
  }
  Htc->Endpoints[0].ServiceId = ATH10K_SVC_HTC_CONTROL;
  Htc->Endpoints[1].ServiceId = ATH10K_SVC_WMI_CONTROL;
  Htc->Endpoints[1].Receive   = Ath10kWmiEventReceive;
  Htc->Endpoints[2].ServiceId = ATH10K_SVC_HTT_DATA;
  Htc->Endpoints[2].Receive   = HttReceive;
  gAdapter.WmiEndpoint        = 1;
  gCallbacks.ScanCompleted    = Counted;
  gCallbacks.KeyInstalled     = Counted;
  gQueues.Callbacks           = &gCallbacks;
  gDevice.RxQueues            = &gQueues;
  gAth10kDevice               = &gDevice;

  size_t  PoolBefore = gFake->Pool.size ();
  size_t  At         = 0;
  while (At + 3 <= Size) {
    uint8_t  Kind   = Data[At];
    size_t   Length = Data[At + 1] | ((size_t)Data[At + 2] << 8);
    At += 3;
    Length = std::min (Length, Size - At);
    std::vector<uint8_t>  Bytes;
    if ((Kind & 1) != 0) {
      Bytes = { 1, 0, (uint8_t)Length, (uint8_t)(Length >> 8), 0, 0, 0, 0 };
    }
    Bytes.insert (Bytes.end (), Data + At, Data + At + Length);
    At += Length;

    // The message at the end of an allocation of its own size.
    uint8_t  *Copy = (uint8_t *)std::malloc (std::max<size_t> (Bytes.size (), 1));
    if (!Bytes.empty ()) {
      std::memcpy (Copy, Bytes.data (), Bytes.size ());
    }
    ATH10K_BUFFER_RECORD  *Buffer = dev_alloc_skb_buffer ("fuzz");
    if (Buffer == nullptr) {
      std::free (Copy);
      break;
    }
    UINT8  *Page   = Buffer->Head;
    Buffer->Head   = Copy;
    Buffer->Data   = Copy;
    Buffer->Length = (UINT32)Bytes.size ();
    gMessage       = Copy;
    gMessageSize   = Bytes.size ();
    Ath10kHtcRxCompletion (&gAdapter, Buffer);
    std::free (Copy);
    FreeMemPoolPages ((UINT64)(UINTN)Page, 1);
  }

  Require (gAdapter.HostMemChunkCount <= ATH10K_WMI_MAX_MEM_REQS);
  if (!fw::fuzz::BreakModule ()) {
    Ath10kWmiFreeHostMemory (&gAdapter);
  }
  for (MEM_PAGE_POOL_BLOCK *Block = gWifiPagePool.Head; Block != nullptr; Block = Block->Next) {
    // Every page given back.
    Require (Block->ReturnedPages == (Block->NextFree - Block->Base) / 4096);
  }
  FreeAllMemPagePools ();
  // Every record, parse table and host-memory chunk released.
  Require (gFake->Pool.size () == PoolBefore);
  gAth10kDevice = nullptr;
  return 0;
}
