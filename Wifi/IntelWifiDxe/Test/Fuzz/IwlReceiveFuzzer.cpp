// libFuzzer target over the receive path: the adapter runs its runtime
// image on the emulated chip (the transport module's code linked in and
// its entry point run on an image handle of its own; bring-up done once),
// then the fuzzer plays the chip's receive DMA with arbitrary contents.
// Every page goes through the transport's interrupt service and receive
// walk into the operation mode's handlers: notifications, MPDUs with their
// statuses, calibration results, NVM answers, transmit responses and
// time-event answers, answers to commands that were never sent.
//
// Input: records {kind (1 byte), length (16-bit), bytes}.
//   kind 0: the bytes written into the next posted receive page (the end
//           mark behind them, at the next 64-byte step, when it fits); the
//           closed count moves on by one, as the chip does;
//   kind 1: the closed count written into the status page (first 2 bytes);
//   kind 2: cause bits (first 4 bytes, the hardware-error bit left out: it
//           restarts the adapter, which the runtime tests cover), then the
//           interrupt service;
//   others: the interrupt service with the receive cause.
// Every input ends with the receive cause and the interrupt service.
//
// The promises checked after every input: the frames the station is handed
// lie within their page; once the station's queues are emptied (the data
// ring the way UNDI INITIALIZE empties it, the management and EAPOL rings
// by DequeueFrame), the driver holds exactly the pool pages it held before
// the input, so no receive page is lost or returned twice.  With
// FW_FUZZ_BREAK=1 the data ring is not emptied, which the page check must
// catch on a seed that delivers a data frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <DxeEmulator.h>
#include <FakePciController.h>
#include <FuzzPromise.h>
#include <IntelWifi/IwlChip.h>
#include <Protocol/DriverBinding.h>
#include <VirtualClock.h>

#include "FakeSupplicant.h"
#include "IntelWifiDxeImpl.h"
#include "StationTestImage.h"

extern "C" EFI_STATUS EFIAPI IntelWifiFirmwareEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

struct ControllerPort : fwemu::IwlDmaPort {
  fwemu::FakePciController  *Controller = nullptr;
  bool DmaRead (uint64_t Bus, void *Buffer, size_t Size) override { return Controller->DmaRead (Bus, Buffer, Size); }
  bool DmaWrite (uint64_t Bus, const void *Buffer, size_t Size) override { return Controller->DmaWrite (Bus, Buffer, Size); }
};

struct Rig {
  std::unique_ptr<fwemu::FakePciController>  Pci;
  std::unique_ptr<fwemu::IwlChip>            Chip;
  ControllerPort                             Port;
  fwemu::FakeSupplicant                      Supplicant;
  EFI_HANDLE                                 TransportImage = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                  TransportLoadedImage;
  EFI_HANDLE                                 Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                  LoadedImage;
  UNDI_DEVICE_RECORD                         *Device = nullptr;
  WIFI_NIC_CALLBACKS                         Callbacks;
};

Rig                   *gRig;
WIFI_RX_FRAME_RECORD  gOut;

/// Frames handed to the station lie within one pool page.
void
RequireWithinPage (const UINT8 *Frame, UINT32 Length)
{
  Require (Frame != nullptr);
  UINTN  Page = (UINTN)Frame & ~(UINTN)4095;
  Require ((UINTN)Frame + Length <= Page + 4096);
}

UINT32 EFIAPI
ReceiveData (WIFI_NIC_HANDLE, UINT8 *Frame, UINT32 Length, WIFI_RX_STATUS_RECORD *Status)
{
  RequireWithinPage (Frame, Length);
  Require (Status != nullptr);
  return ((Length > 0) && ((Frame[Length - 1] & 1) != 0)) ? Length : 0;
}

INT8 EFIAPI
Beacon (WIFI_NIC_HANDLE, UINT8 *Frame)
{
  return (INT8)(Frame[2] & 0x80);
}

VOID EFIAPI
ScanCompleted (VOID)
{
}

/// Pool pages handed out and not returned.
uint64_t
PagesHeld ()
{
  uint64_t  Held = 0;
  for (MEM_PAGE_POOL_BLOCK *Block = gWifiPagePool.Head; Block != nullptr; Block = Block->Next) {
    Held += (Block->NextFree - Block->Base) / WIFI_PAGE_SIZE - Block->ReturnedPages;
  }
  return Held;
}

/// The transport module and the adapter bound to the emulated
/// chip, running its runtime image; the station's callbacks replaced by
/// the target's, and virtual time stopped from here on.
bool
BringUp ()
{
  fw::Dxe ().Reset ();
  gRig = new Rig ();
  wifitest::ResetStationGlobals (fw::Dxe ().BootServices (), fw::Dxe ().SystemTable (), fw::Dxe ().RuntimeServices ());
  gRig->Pci  = std::make_unique<fwemu::FakePciController> (0x8086, 0x24FD, 0x02, 0x1C, 0x78);
  gRig->Chip = std::make_unique<fwemu::IwlChip> ();
  gRig->Pci->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);
  gRig->Pci->RequireAllocatedCommonBuffers = true;
  gRig->Pci->AttachBar (0, gRig->Chip.get (), 0x2000);
  gRig->Port.Controller = gRig->Pci.get ();
  gRig->Chip->AttachDma (&gRig->Port);
  if ((gRig->Pci->Install (gBS) != EFI_SUCCESS) ||
      (wifitest::InstallTestImage (&gRig->TransportImage, &gRig->TransportLoadedImage, 0x1000) != EFI_SUCCESS) ||
      (IntelWifiFirmwareEntryPoint (gRig->TransportImage, gST) != EFI_SUCCESS) ||
      (wifitest::InstallTestImage (&gRig->Image, &gRig->LoadedImage, 0x1000) != EFI_SUCCESS) ||
      (UndiDriverEntryPoint (gRig->Image, gST) != EFI_SUCCESS) || (gRig->Supplicant.InstallServiceBinding (gBS) != EFI_SUCCESS))
  {
    return false;
  }
  EFI_DRIVER_BINDING_PROTOCOL  *Binding = nullptr;
  if ((gBS->HandleProtocol (gRig->Image, &gEfiDriverBindingProtocolGuid, (VOID **)&Binding) != EFI_SUCCESS) ||
      (Binding->Supported (Binding, gRig->Pci->Handle (), nullptr) != EFI_SUCCESS) ||
      (Binding->Start (Binding, gRig->Pci->Handle (), nullptr) != EFI_SUCCESS))
  {
    return false;
  }
  gRig->Device = gUndi.Current;
  if ((gRig->Device == nullptr) || (gIwlTrans == nullptr) || (gRig->Chip->Loader.Booted != "runtime")) {
    return false;
  }
  // What the runtime image still had to say, then silence.
  fw::Dxe ().AdvanceTime (50 * fw::kNsPerMs);
  gRig->Chip->Firmware.StatisticsPeriodNs = ~0ULL / 4;
  gRig->Callbacks                       = {};
  gRig->Callbacks.ReceiveDataFrame      = ReceiveData;
  gRig->Callbacks.BeaconReceived        = Beacon;
  gRig->Callbacks.ProbeResponseReceived = Beacon;
  gRig->Callbacks.ScanCompleted         = ScanCompleted;
  return gIwlNicOps.SetCallbacks (gRig->Device, &gRig->Callbacks) == EFI_SUCCESS;
}

void
Service (uint32_t Causes)
{
  gRig->Chip->Control.RaiseInterrupt (Causes & ~IWL_INT_HW_ERROR);
  gIwlTrans->Ops->ServiceInterrupts (gIwlTrans->Link);
}

/// The chip's side of a filled page: the bytes into the next posted buffer
/// (none when the host posted none), then the closed count.
void
FillPage (const uint8_t *Bytes, size_t Size)
{
  fwemu::IwlChipReceive  &Rx = gRig->Chip->Receive;
  if (Rx.NextBuffer == Rx.WritePointer) {
    return;
  }
  uint32_t  Descriptor = 0;
  if (!gRig->Pci->DmaRead ((uint64_t (Rx.RingBase) << 8) + Rx.NextBuffer * 4, &Descriptor, 4)) {
    return;
  }
  std::vector<uint8_t>  Page (Bytes, Bytes + std::min<size_t> (Size, 4096));
  size_t                End = (Page.size () + 63) & ~size_t (63);
  if (End + 4 <= 4096) {
    uint32_t  Mark = IWL_RX_PACKET_END_OF_PAGE;
    Page.resize (End + 4, 0);
    std::memcpy (Page.data () + End, &Mark, 4);
  }
  if (!gRig->Pci->DmaWrite (uint64_t (Descriptor) << 8, Page.data (), Page.size ())) {
    return;
  }
  Rx.NextBuffer  = (Rx.NextBuffer + 1) & 0xFF;
  Rx.ClosedCount = (Rx.ClosedCount + 1) & 0xFFF;
  uint16_t  Closed = uint16_t (Rx.ClosedCount);
  gRig->Pci->DmaWrite (uint64_t (Rx.StatusBase) << 4, &Closed, 2);
}

void
WriteClosed (uint16_t Closed)
{
  gRig->Pci->DmaWrite (uint64_t (gRig->Chip->Receive.StatusBase) << 4, &Closed, 2);
}

/// Empties the station's queues, returning their pages.
void
Drain ()
{
  if (!fw::fuzz::BreakModule ()) {
    Data_Frame_Queue_Reset (gRig->Device, 1);
  }
  for (UINT32 Queue : { UINT32 (WIFI_RX_QUEUE_MGMT), UINT32 (WIFI_RX_QUEUE_EAPOL) }) {
    for (int Guard = 0; Guard < 4096; Guard++) {
      std::memset (&gOut, 0, sizeof (gOut));
      if (gIwlNicOps.DequeueFrame (gRig->Device, &gOut, Queue) != EFI_SUCCESS) {
        break;
      }
    }
  }
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *Argc, char ***Argv)
{
  if ((gRig == nullptr) && !BringUp ()) {
    std::fprintf (stderr, "the adapter did not come up on the emulated chip\n");
    std::abort ();
  }
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (gRig == nullptr) {
    LLVMFuzzerInitialize (nullptr, nullptr);
  }

  uint64_t  Before = PagesHeld ();
  size_t    Offset = 0;
  while (Offset + 3 <= Size) {
    uint8_t         Kind   = Data[Offset];
    size_t          Length = std::min<size_t> (Data[Offset + 1] | (Data[Offset + 2] << 8), Size - Offset - 3);
    const uint8_t  *Bytes  = Data + Offset + 3;
    Offset += 3 + Length;
    switch (Kind) {
      case 0:
        FillPage (Bytes, Length);
        break;
      case 1:
        WriteClosed ((Length >= 2) ? uint16_t (Bytes[0] | (Bytes[1] << 8)) : 0);
        break;
      case 2: {
        uint32_t  Causes = 0;
        std::memcpy (&Causes, Bytes, std::min<size_t> (Length, 4));
        Service (Causes);
        break;
      }
      default:
        Service (IWL_INT_FH_RX);
        break;
    }
  }
  Service (IWL_INT_FH_RX);

  Drain ();
  Require (PagesHeld () == Before);

  // The records of the emulator and the models would only grow from here.
  fw::Dxe ().ClearTrace ();
  gRig->Pci->ClearViolations ();
  gRig->Chip->Firmware.Commands.clear ();
  gRig->Chip->Firmware.Frames.clear ();
  return 0;
}
