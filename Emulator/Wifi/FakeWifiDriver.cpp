/*
 * Plays the chip side of a Wi-Fi UNDI driver by joining a test's fake chip to PCI I/O, pool and
 * event calls. Tests steer it and read its counters through one process-wide control block, while
 * the resources a start has acquired sit in gChip. The start acquires them step by step, and both
 * a later failing step and the stop hand over to one teardown that releases whatever is set. UNDI
 * initialization then fills the NIC data from the configuration bytes and operations that a start
 * left in the record, so it counts on a start having run first.
 */
#include "FakeWifiDriver.h"

#include <cstring>

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>

namespace fwemu {

namespace {

constexpr size_t  kDmaBufferSize = 4096;

// Tracks what the current start has acquired. A null timer, mapping or buffer, or a false
// AttributesSaved, tells the teardown that there is nothing to release, which lets it run after a
// start that got only halfway.
struct ChipState {
  EFI_HANDLE   Controller     = nullptr;
  EFI_HANDLE   Agent          = nullptr;
  UINT64       SavedAttributes = 0;
  bool         AttributesSaved = false;
  VOID         *DmaBuffer     = nullptr;
  VOID         *DmaMapping    = nullptr;
  EFI_EVENT    Timer          = nullptr;
};

ChipState  gChip;

VOID EFIAPI
ChipTimer (EFI_EVENT, VOID *)
{
  FakeWifiDriver ().ChipTicks++;
}

// Writes *Status only when it returns true. Callers put it first in an || chain, so an injected
// failure skips the real call and otherwise the real call sets the status. FailStep 0 matches no
// step, since steps count from 1.
bool
StepFails (int Step, EFI_STATUS *Status)
{
  if (FakeWifiDriver ().FailStep == Step) {
    *Status = FakeWifiDriver ().FailStatus;
    return true;
  }
  return false;
}

/// Undoes whatever the start got to.
void
Teardown (UNDI_DEVICE_RECORD *Record)
{
  // The timer goes first so that no chip tick arrives while the rest is taken down.
  if (gChip.Timer != nullptr) {
    gBS->SetTimer (gChip.Timer, TimerCancel, 0);
    gBS->CloseEvent (gChip.Timer);
    gChip.Timer = nullptr;
  }
  EFI_PCI_IO_PROTOCOL  *PciIo = Record->PciIo;
  // Unmapping has to precede the FreePool below, because the mapping still refers to that memory.
  if ((gChip.DmaMapping != nullptr) && (PciIo != nullptr)) {
    PciIo->Unmap (PciIo, gChip.DmaMapping);
    gChip.DmaMapping = nullptr;
  }
  if (gChip.DmaBuffer != nullptr) {
    gBS->FreePool (gChip.DmaBuffer);
    gChip.DmaBuffer = nullptr;
  }
  // Puts back the mask read during the start, which must happen while PCI I/O is still open.
  if (gChip.AttributesSaved && (PciIo != nullptr)) {
    PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSet, gChip.SavedAttributes, nullptr);
    gChip.AttributesSaved = false;
  }
  if (PciIo != nullptr) {
    gBS->CloseProtocol (gChip.Controller, &gEfiPciIoProtocolGuid, gChip.Agent, gChip.Controller);
  }
  Record->PciIo = nullptr;
  Record->Ops   = nullptr;
  //
  // A real adapter frees its state here.  The record keeps pointing at the
  // chip so that a station still calling through it reaches the chip, which
  // fails the test instead of quietly answering.
  //
  if (FakeWifiDriver ().Chip != nullptr) {
    FakeWifiDriver ().Chip->Stop ();
    FakeWifiDriver ().Chip->Detach ();
  }
  Record->RxQueues = nullptr;
  FakeWifiDriver ().Started = false;
}

}  // namespace

FakeWifiDriverControl &
FakeWifiDriver ()
{
  static FakeWifiDriverControl  Control;
  return Control;
}

}  // namespace fwemu

using fwemu::FakeWifiDriver;
using fwemu::gChip;

EFI_STATUS
Wifi_Nic_Driver_Start (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UNDI_DEVICE_RECORD *Record)
{
  auto        &Control = FakeWifiDriver ();
  EFI_STATUS  Status   = EFI_SUCCESS;

  // Counted before the checks, so a refused start shows up too.
  Control.StartCalls++;
  if ((Control.Chip == nullptr) || (Record == nullptr)) {
    return EFI_NOT_READY;
  }

  gChip            = {};
  gChip.Controller = Controller;
  gChip.Agent      = This->DriverBindingHandle;

  // The rings are the driver's from the beginning of the start.
  Record->RxQueues = Control.Chip->Queues ();

  EFI_PCI_IO_PROTOCOL  *PciIo = nullptr;
  // Only the ring pointer has been set so far, so a failure here clears it directly instead of
  // running the teardown.
  if (fwemu::StepFails (1, &Status) ||
      EFI_ERROR (Status = gBS->OpenProtocol (Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo, gChip.Agent, Controller,
                                             EFI_OPEN_PROTOCOL_BY_DRIVER))) {
    Record->RxQueues = nullptr;
    return Status;
  }
  // Stored at once because the teardown finds PCI I/O through the record and would otherwise leave
  // the protocol open.
  Record->PciIo = PciIo;

  if (fwemu::StepFails (2, &Status) ||
      EFI_ERROR (Status = PciIo->Pci.Read (PciIo, EfiPciIoWidthUint8, 0, 64, Record->NicData.PciConfig))) {
    fwemu::Teardown (Record);
    return Status;
  }

  UINT64  Attributes = 0;
  if (fwemu::StepFails (3, &Status) ||
      EFI_ERROR (Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) {
    fwemu::Teardown (Record);
    return Status;
  }
  // Saved before the enable below, so that a failed enable is still followed by restoring the old
  // mask.
  gChip.SavedAttributes = Attributes;
  gChip.AttributesSaved = true;
  Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, nullptr);
  if (EFI_ERROR (Status)) {
    fwemu::Teardown (Record);
    return Status;
  }

  if (fwemu::StepFails (4, &Status) || EFI_ERROR (Status = WifiMemoryServicesStart (Controller))) {
    fwemu::Teardown (Record);
    return Status;
  }

  if (fwemu::StepFails (5, &Status) ||
      EFI_ERROR (Status = gBS->AllocatePool (EfiBootServicesData, fwemu::kDmaBufferSize, &gChip.DmaBuffer))) {
    // Keeps the teardown from freeing a buffer that was not allocated.
    gChip.DmaBuffer = nullptr;
    fwemu::Teardown (Record);
    return Status;
  }
  UINTN                 Bytes = fwemu::kDmaBufferSize;
  EFI_PHYSICAL_ADDRESS  Device;
  Status = PciIo->Map (PciIo, EfiPciIoOperationBusMasterCommonBuffer, gChip.DmaBuffer, &Bytes, &Device, &gChip.DmaMapping);
  if (EFI_ERROR (Status)) {
    gChip.DmaMapping = nullptr;
    fwemu::Teardown (Record);
    return Status;
  }

  if (fwemu::StepFails (6, &Status) ||
      EFI_ERROR (Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, fwemu::ChipTimer, nullptr, &gChip.Timer))) {
    gChip.Timer = nullptr;
    fwemu::Teardown (Record);
    return Status;
  }
  // Timer periods count in 100 ns units: 100000 * 100 ns = 10 ms.
  Status = gBS->SetTimer (gChip.Timer, TimerPeriodic, 100000);
  if (EFI_ERROR (Status)) {
    fwemu::Teardown (Record);
    return Status;
  }

  Control.Chip->Attach (Record);
  Record->PciIo   = PciIo;
  // Set last, so the stop turns away a start that failed partway.
  Control.Started = true;
  return EFI_SUCCESS;
}

EFI_STATUS
Wifi_Nic_Driver_Stop (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UNDI_DEVICE_RECORD *Record)
{
  auto  &Control = FakeWifiDriver ();

  Control.StopCalls++;
  if ((Record == nullptr) || !Control.Started) {
    return EFI_NOT_STARTED;
  }

  // The resets work on the rings that the teardown takes out of the record, so they have to run
  // before it.
  Control.LastResetResults[0] = Data_Frame_Queue_Reset (Record, 1);
  Control.LastResetResults[1] = Eapol_Frame_Queue_Reset (Record, 1);
  Control.LastResetResults[2] = Mgmt_Frame_Queue_Reset (Record, 1);
  fwemu::Teardown (Record);
  return EFI_SUCCESS;
}

VOID
Wifi_Nic_Driver_Quiesce (IN UNDI_DEVICE_RECORD *Record)
{
  FakeWifiDriver ().QuiesceCalls++;
  // Cancels the timer but keeps the event and its pointer, so a later teardown can still close it.
  if (gChip.Timer != nullptr) {
    gBS->SetTimer (gChip.Timer, TimerCancel, 0);
  }
  if ((Record != nullptr) && (Record->PciIo != nullptr)) {
    Record->PciIo->Attributes (Record->PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
  }
}

VOID
Wifi_Nic_Register_Version_Records (VOID)
{
  auto  &Control = FakeWifiDriver ();
  VOID  *Binding = nullptr;

  Control.VersionRecordCalls++;
  Control.DriverBindingAtVersionRecords =
    (gImageHandle != nullptr) && !EFI_ERROR (gBS->HandleProtocol (gImageHandle, &gEfiDriverBindingProtocolGuid, &Binding));
}

BOOLEAN
Wifi_Nic_Supported_Device (IN UINT16 VendorId, IN UINT16 DeviceId)
{
  // A pair must match in both IDs to be refused; an empty set accepts every device.
  return FakeWifiDriver ().Refused.count ({ VendorId, DeviceId }) == 0;
}

VOID
Wifi_Nic_Undi_Initialize (IN OUT PXE_CDB *Cdb, IN UNDI_DEVICE_RECORD *Record)
{
  auto                      &Control = FakeWifiDriver ();
  const PXE_CPB_INITIALIZE  *Cpb     = reinterpret_cast<const PXE_CPB_INITIALIZE *>((uintptr_t)Cdb->CPBaddr);
  WIFI_NIC_DATA             &Nic     = Record->NicData;

  // An injected code ends the command before any NIC field changes.
  if (Control.InitializeStatCode != 0) {
    Cdb->StatCode = Control.InitializeStatCode;
    return;
  }

  Nic.HostMemoryAddress = Cpb->MemoryAddr;
  Nic.HostMemoryLength  = Cpb->MemoryLength;
  UINT8  Mac[6] = {};
  if ((Record->Ops != nullptr) && !EFI_ERROR (Record->Ops->GetMacAddress (Record, Mac))) {
    // Clearing the whole field first leaves zeros after the six MAC bytes, and the station address
    // then takes the padded form. If GetMacAddress fails, both addresses stay as they were.
    std::memset (Nic.PermanentAddress, 0, sizeof (Nic.PermanentAddress));
    std::memcpy (Nic.PermanentAddress, Mac, 6);
    std::memcpy (Nic.StationAddress, Nic.PermanentAddress, sizeof (Nic.StationAddress));
  }
  std::memset (Nic.BroadcastAddress, 0, sizeof (Nic.BroadcastAddress));
  std::memset (Nic.BroadcastAddress, 0xFF, 6);
  // Configuration space is little-endian: bytes 0x8C, 0x16 at offset 0 give 0x8C | (0x16 << 8) =
  // 0x168C.
  Nic.VendorId          = (UINT16)(Nic.PciConfig[0] | (Nic.PciConfig[1] << 8));
  Nic.DeviceId          = (UINT16)(Nic.PciConfig[2] | (Nic.PciConfig[3] << 8));
  Nic.SubsystemVendorId = (UINT16)(Nic.PciConfig[0x2C] | (Nic.PciConfig[0x2D] << 8));
  Nic.SubsystemId       = (UINT16)(Nic.PciConfig[0x2E] | (Nic.PciConfig[0x2F] << 8));
  Nic.Filters           = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
  Nic.ReceiveEnabled    = 0;
  Nic.MulticastCount    = 0;
  std::memset (Nic.MulticastList, 0, sizeof (Nic.MulticastList));
  // The first reset that returns non-zero ends the chain, so the rings after it are not reset.
  if ((Data_Frame_Queue_Reset (Record, 0) != 0) || (Eapol_Frame_Queue_Reset (Record, 0) != 0) ||
      (Mgmt_Frame_Queue_Reset (Record, 0) != 0)) {
    Cdb->StatCode = PXE_STATCODE_DEVICE_FAILURE;
  }
}
