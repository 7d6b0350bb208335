/** @file
  The Intel adapter under the station layer's UNDI frame: the supported
  device test, the adapter start and stop, the PCI probe, the quiesce of
  ExitBootServices, the adapter's share of UNDI INITIALIZE, and the restart
  the operation mode asks for after a fatal firmware error.

  The start records what it got to in the adapter record; one teardown
  undoes it, for a start that fails and for the stop alike: the interrupt
  timer goes first (nothing services the chip afterwards), the chip is
  stopped, the transport lets go of its DMA memory, then the records, the
  PCI attributes and PCI I/O, and the page pool last.
**/
#include "IntelWifiDxeImpl.h"

#include <Guid/ComponentVersionRecord.h>
#include <Library/FirmwareSupportLib.h>

UINT16                       gIwlPciDeviceId;
UNDI_DEVICE_RECORD           *gIwlDevice;
EFI_DRIVER_BINDING_PROTOCOL  *gIwlBinding;
EFI_HANDLE                   gIwlController;
IWL_NIC_RECORD               *gIwlNic;
IWL_TRANS_RECORD             *gIwlTrans;
IWL_DEVICE_CONFIG            *gIwlConfig;
UINT32                       gIwlTransportCalls;

STATIC WIFI_RX_QUEUES_RECORD  mIwlRxQueues;
STATIC EFI_EVENT              mIwlRestartEvent;
STATIC BOOLEAN                mIwlStartingOrStopping;

STATIC constexpr GUID  mIntelWifiComponentGuid = { 0xB0EC5D53, 0x7481, 0x4821, { 0xAC, 0x57, 0x69, 0xDD, 0xB2, 0x86, 0x8D, 0xE6 } };
STATIC constexpr auto  mIntelWifiVersionRecord = MakeComponentVersionRecord (mIntelWifiComponentGuid, 16, 6, 12169, u"local");

/// PCI attributes the probe enables (I/O, memory, bus master).
#define IWL_PCI_ENABLE_ATTRIBUTES  0x700
#define IWL_PCI_LATENCY_TIMER      32
#define IWL_PCI_COMMAND_OFFSET     0x04
#define IWL_PCI_LATENCY_OFFSET     0x0D
#define IWL_PCI_COMMAND_IO_AND_MASTER  0x0005   ///< command bits 0 (I/O space) and 2 (bus master)

STATIC CONST IWL_DEVICE_ENTRY  mIwlDevices[] = {
  { { 0x08B1, 0x08B2 }, "7260", IWL_DEVICE_FAMILY_15, 15, 12, 10, 0x0A1D, 0 },
  { { 0x095A, 0x095B }, "7265", IWL_DEVICE_FAMILY_15, 15, 12, 10, 0x0A1D, 0 },
  { { 0x08B3, 0x08B3 }, "3160", IWL_DEVICE_FAMILY_15, 15, 12, 10, 0x0709, 0 },
  { { 0x3165, 0x3165 }, "3165", IWL_DEVICE_FAMILY_15, 15, 13, 13, 0x0709, 0 },
  { { 0x24F3, 0x24F4 }, "8260", IWL_DEVICE_FAMILY_16, 13, 12, 10, 0x0A1D, 10 },
  { { 0x24FD, 0x24FD }, "8265", IWL_DEVICE_FAMILY_16, 21, 20, 20, 0x0A1D, 10 },
};

VOID
Wifi_Nic_Register_Version_Records (
  VOID
  )
{
  RegisterModuleVersionRecord (mIntelWifiVersionRecord.Bytes, sizeof (mIntelWifiVersionRecord.Bytes));
}

CONST IWL_DEVICE_ENTRY *
IwlFindDevice (
  IN UINT16  DeviceId
  )
{
  UINTN  Index;

  for (Index = 0; Index < ARRAY_SIZE (mIwlDevices); Index++) {
    if ((mIwlDevices[Index].DeviceIds[0] == DeviceId) || (mIwlDevices[Index].DeviceIds[1] == DeviceId)) {
      return &mIwlDevices[Index];
    }
  }

  return NULL;
}

/**
  The chip check: the transport module must be loaded and carry the chip
  name of the device found by the supported test.
**/
EFI_STATUS
Iwl_Nic_Check_Device (
  VOID
  )
{
  IWL_FIRMWARE_PROTOCOL   *Firmware;
  CONST IWL_DEVICE_ENTRY  *Entry;
  CHAR8                   Name[10];
  EFI_STATUS              Status;

  Status = gBS->LocateProtocol (&gIwlFirmwareProtocolGuid, NULL, (VOID **)&Firmware);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (Name, sizeof (Name));
  Firmware->GetName (Name);
  Entry = IwlFindDevice (gIwlPciDeviceId);
  if (Entry == NULL) {
    return EFI_UNSUPPORTED;
  }

  return (CompareMem (Name, Entry->Name, 4) == 0) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

/**
  Called by the frame after its class and id-pair checks.  The frame's hook
  answers yes or no, so a transport module that is not loaded refuses the
  controller as EFI_UNSUPPORTED.  The frame pairs each device id with its
  own vendor: another vendor's device that happens to carry one of these
  ids is not an Intel adapter and never reaches this check.
**/
BOOLEAN
Wifi_Nic_Supported_Device (
  IN UINT16  VendorId,
  IN UINT16  DeviceId
  )
{
  gIwlPciDeviceId = DeviceId;
  return (BOOLEAN)!EFI_ERROR (Iwl_Nic_Check_Device ());
}

// ===========================================================================
// Teardown
// ===========================================================================

STATIC
VOID
IwlCancelRestart (
  VOID
  )
{
  if (mIwlRestartEvent != NULL) {
    gBS->CloseEvent (mIwlRestartEvent);
    mIwlRestartEvent = NULL;
  }
}

/**
  Empties the data ring.  This adapter advances the ring's write index
  before each store, so an empty ring's write index is one before entry 0
  and the first frame lands where the reader starts.
**/
UINT8
IwlDataQueueReset (
  IN UNDI_DEVICE_RECORD  *Device,
  IN UINT64              FreePages
  )
{
  UINT8  Result;

  Result = Data_Frame_Queue_Reset (Device, FreePages);
  if (Result == WIFI_QUEUE_RESET_OK) {
    Device->RxQueues->DataWrite = IWL_DATA_QUEUE_WRITE_RESET;
  }

  return Result;
}

STATIC
BOOLEAN
IwlResetQueues (
  IN UNDI_DEVICE_RECORD  *Device
  )
{
  BOOLEAN  Done;

  Done = (BOOLEAN)(IwlDataQueueReset (Device, 1) == WIFI_QUEUE_RESET_OK);
  Done = (BOOLEAN)((Eapol_Frame_Queue_Reset (Device, 1) == WIFI_QUEUE_RESET_OK) && Done);
  Done = (BOOLEAN)((Mgmt_Frame_Queue_Reset (Device, 1) == WIFI_QUEUE_RESET_OK) && Done);
  return Done;
}

/**
  Stops the chip and frees the operation mode and the transport's device.
  The timer goes first so that nothing services the chip while it stops
  or after its records are gone.
**/
VOID
IwlReleaseOperationMode (
  IN IWL_NIC_RECORD  *Nic
  )
{
  IWL_TRANS_RECORD       *Trans;
  IWL_TRANS_LINK_RECORD  *Link;
  IWL_MVM_RECORD         *Mvm;
  UINTN                  Index;

  IwlMvmTimerClose (Nic);
  Trans = Nic->Trans;
  Link  = (Trans != NULL) ? Trans->Link : NULL;
  if (Nic->TransportInitialized && (Link != NULL)) {
    if (Trans->Ops->TakeReference != NULL) {
      Trans->Ops->TakeReference (Link);
    }

    Trans->Ops->StopDevice (Link);
    Trans->State = 0;
  }

  Mvm = Nic->Mvm;
  if (Mvm != NULL) {
    for (Index = 0; Index < IWL_MVM_PHY_CONTEXTS; Index++) {
      Mvm->PhyContexts[Index].Id      = (UINT16)Index;
      Mvm->PhyContexts[Index].Users   = 0;
      Mvm->PhyContexts[Index].Channel = NULL;
    }
  }

  iwl_free_fw_desc (&gIwlFw);
}

/**
  Everything after the operation mode: the transport's memory, the
  records, PCI attributes and PCI I/O, the operation-mode protocol.
**/
STATIC
VOID
IwlReleaseAdapter (
  IN IWL_NIC_RECORD  *Nic
  )
{
  IWL_TRANS_RECORD       *Trans;
  IWL_TRANS_LINK_RECORD  *Link;
  EFI_PCI_IO_PROTOCOL    *PciIo;
  VOID                   *Interface;

  Trans = Nic->Trans;
  Link  = (Trans != NULL) ? Trans->Link : NULL;
  PciIo = (Link != NULL) ? Link->PciIo : NULL;
  if (Nic->TransportInitialized && (Link != NULL)) {
    gIwlTransportCalls++;
    Trans->Ops->Free (Link);
    gIwlTransportCalls--;
    if (Link->Pcie != NULL) {
      FreeTaggedPool (Link->Pcie, "Wifi_Nic_Driver_Stop", __LINE__);
      Link->Pcie = NULL;
    }

    Nic->TransportInitialized = FALSE;
  }

  if ((Trans != NULL) && (Trans->OpMode != NULL)) {
    IwlMvmFree (Trans->OpMode);
  }

  Nic->Mvm = NULL;
  if (Nic->AttributesSaved && (PciIo != NULL)) {
    PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSet, Nic->SavedAttributes, NULL);
    Nic->AttributesSaved = FALSE;
  }

  if (Nic->PciOpened) {
    gBS->CloseProtocol (Nic->Controller, &gEfiPciIoProtocolGuid, Nic->Agent, Nic->Controller);
    Nic->PciOpened = FALSE;
  }

  if (Link != NULL) {
    FreeTaggedPool (Link, "Wifi_Nic_Driver_Stop", __LINE__);
  }

  if (Trans != NULL) {
    FreeTaggedPool (Trans, "Wifi_Nic_Driver_Stop", __LINE__);
  }

  Nic->Trans = NULL;
  gIwlTrans  = NULL;

  if (Nic->Config != NULL) {
    if (Nic->Config->BaseParams != NULL) {
      FreeTaggedPool (Nic->Config->BaseParams, "Wifi_Nic_Driver_Stop", __LINE__);
    }

    if (Nic->Config->HtParams != NULL) {
      FreeTaggedPool (Nic->Config->HtParams, "Wifi_Nic_Driver_Stop", __LINE__);
    }

    FreeTaggedPool (Nic->Config, "Wifi_Nic_Driver_Stop", __LINE__);
  }

  gIwlConfig = NULL;

  //
  // The operation mode's table points into this image: it leaves with the
  // adapter, and the next start installs it again.
  //
  if ((Nic->Controller != NULL) &&
      !EFI_ERROR (gBS->HandleProtocol (Nic->Controller, &gIwlOpModeProtocolGuid, &Interface)) &&
      (Interface == &gIwlOpModeProtocol))
  {
    gBS->UninstallProtocolInterface (Nic->Controller, &gIwlOpModeProtocolGuid, &gIwlOpModeProtocol);
  }

  if ((gIwlDevice != NULL) && (gIwlDevice->Adapter == Nic)) {
    gIwlDevice->Adapter = NULL;
    gIwlDevice->PciIo   = NULL;
    gIwlDevice->Ops     = NULL;
  }

  FreeTaggedPool (Nic, "Wifi_Nic_Driver_Stop", __LINE__);
  gIwlNic = NULL;
}

// ===========================================================================
// PCI probe
// ===========================================================================

EFI_STATUS
Iwl_Pci_Probe (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device,
  IN IWL_DEVICE_CONFIG            *Config
  )
{
  IWL_NIC_RECORD         *Nic;
  IWL_TRANS_RECORD       *Trans;
  IWL_TRANS_LINK_RECORD  *Link;
  EFI_PCI_IO_PROTOCOL    *PciIo;
  UINT64                 Supported;
  UINT16                 Command;
  UINT8                  Latency;
  UINT8                  *Copy;
  EFI_STATUS             Status;

  Nic   = (IWL_NIC_RECORD *)Device->Adapter;
  Trans = (IWL_TRANS_RECORD *)AllocateTaggedPool (sizeof (IWL_TRANS_RECORD), "Iwl_Pci_Probe");
  Link  = (IWL_TRANS_LINK_RECORD *)AllocateTaggedPool (sizeof (IWL_TRANS_LINK_RECORD), "Iwl_Pci_Probe");
  if ((Trans == NULL) || (Link == NULL)) {
    if (Trans != NULL) {
      FreeTaggedPool (Trans, "Iwl_Pci_Probe", __LINE__);
    }

    if (Link != NULL) {
      FreeTaggedPool (Link, "Iwl_Pci_Probe", __LINE__);
    }

    return EFI_DEVICE_ERROR;
  }

  Nic->Trans        = Trans;
  Trans->Link       = Link;
  Trans->HostMemory = Nic->HostAreas;
  Link->Config      = Config;
  gIwlTrans         = Trans;

  Status = gBS->OpenProtocol (Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    goto Failed;
  }

  Nic->PciOpened  = TRUE;
  Nic->Agent      = This->DriverBindingHandle;
  Link->PciIo     = PciIo;
  Device->PciIo   = PciIo;

  Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationGet, 0, &Nic->SavedAttributes);
  if (EFI_ERROR (Status)) {
    goto Failed;
  }

  Nic->AttributesSaved = TRUE;
  Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  if (!EFI_ERROR (Status)) {
    Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationEnable, Supported & IWL_PCI_ENABLE_ATTRIBUTES, NULL);
  }

  if (EFI_ERROR (Status)) {
    goto Failed;
  }

  Copy = Device->NicData.PciConfig;
  ZeroMem (Copy, sizeof (Device->NicData.PciConfig));
  Status = PciIo->Pci.Read (PciIo, EfiPciIoWidthUint8, 0, 64, Copy);
  if (EFI_ERROR (Status)) {
    goto Failed;
  }

  Command = (UINT16)(Copy[IWL_PCI_COMMAND_OFFSET] | (Copy[IWL_PCI_COMMAND_OFFSET + 1] << 8));
  if ((Command & IWL_PCI_COMMAND_IO_AND_MASTER) != IWL_PCI_COMMAND_IO_AND_MASTER) {
    Command |= IWL_PCI_COMMAND_IO_AND_MASTER;
    Status   = PciIo->Pci.Write (PciIo, EfiPciIoWidthUint16, IWL_PCI_COMMAND_OFFSET, 1, &Command);
    if (EFI_ERROR (Status)) {
      goto Failed;
    }

    Copy[IWL_PCI_COMMAND_OFFSET]     = (UINT8)Command;
    Copy[IWL_PCI_COMMAND_OFFSET + 1] = (UINT8)(Command >> 8);
  }

  Latency = Copy[IWL_PCI_LATENCY_OFFSET];
  if (Latency < IWL_PCI_LATENCY_TIMER) {
    Latency = IWL_PCI_LATENCY_TIMER;
    Status  = PciIo->Pci.Write (PciIo, EfiPciIoWidthUint8, IWL_PCI_LATENCY_OFFSET, 1, &Latency);
    if (EFI_ERROR (Status)) {
      goto Failed;
    }

    Copy[IWL_PCI_LATENCY_OFFSET] = Latency;
  }

  return EFI_SUCCESS;

Failed:
  if (Nic->AttributesSaved) {
    PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSet, Nic->SavedAttributes, NULL);
    Nic->AttributesSaved = FALSE;
  }

  if (Nic->PciOpened) {
    gBS->CloseProtocol (Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    Nic->PciOpened = FALSE;
  }

  Device->PciIo = NULL;
  FreeTaggedPool (Link, "Iwl_Pci_Probe", __LINE__);
  FreeTaggedPool (Trans, "Iwl_Pci_Probe", __LINE__);
  Nic->Trans = NULL;
  gIwlTrans  = NULL;
  return Status;
}

// ===========================================================================
// Start and stop
// ===========================================================================

STATIC
EFI_STATUS
IwlAdapterStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device
  )
{
  IWL_NIC_RECORD          *Nic;
  IWL_DEVICE_CONFIG       *Config;
  IWL_TRANSPORT_PROTOCOL  *Transport;
  IWL_MVM_RECORD          *Mvm;
  VOID                    *Interface;
  EFI_HANDLE              Handle;
  EFI_STATUS              Status;
  UINTN                   Index;

  Nic = (IWL_NIC_RECORD *)AllocateTaggedPool (sizeof (IWL_NIC_RECORD), "Wifi_Nic_Driver_Start");
  if (Nic == NULL) {
    return EFI_DEVICE_ERROR;
  }

  gIwlNic          = Nic;
  gIwlDevice       = Device;
  gIwlBinding      = This;
  gIwlController   = Controller;
  Nic->Controller  = Controller;
  ZeroMem (&mIwlRxQueues, sizeof (mIwlRxQueues));
  mIwlRxQueues.DataWrite = IWL_DATA_QUEUE_WRITE_RESET;
  Device->RxQueues = &mIwlRxQueues;
  Device->Ops      = &gIwlNicOps;

  Config = (IWL_DEVICE_CONFIG *)AllocateTaggedPool (sizeof (IWL_DEVICE_CONFIG), "Wifi_Nic_Driver_Start");
  Nic->Config = Config;
  gIwlConfig  = Config;
  if (Config != NULL) {
    Config->PciDeviceId = gIwlPciDeviceId;
    Config->BaseParams  = (IWL_BASE_PARAMS *)AllocateTaggedPool (sizeof (IWL_BASE_PARAMS), "Wifi_Nic_Driver_Start");
    Config->HtParams    = (IWL_HT_PARAMS *)AllocateTaggedPool (sizeof (IWL_HT_PARAMS), "Wifi_Nic_Driver_Start");
  }

  Device->Adapter = Nic;
  if ((Config == NULL) || (Config->BaseParams == NULL) || (Config->HtParams == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  Config->HtParams->Greenfield   = 0;
  Config->HtParams->Stbc         = 1;
  Config->HtParams->Ht40BandMask = 3;

  Status = WifiMemoryServicesStart (Controller);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Eapol_Frame_Queue_Reset (Device, 0) != WIFI_QUEUE_RESET_OK) ||
      (Mgmt_Frame_Queue_Reset (Device, 0) != WIFI_QUEUE_RESET_OK))
  {
    return EFI_NOT_FOUND;
  }

  if (EFI_ERROR (gBS->HandleProtocol (Controller, &gIwlOpModeProtocolGuid, &Interface))) {
    Handle = Controller;
    Status = gBS->InstallProtocolInterface (&Handle, &gIwlOpModeProtocolGuid, EFI_NATIVE_INTERFACE, &gIwlOpModeProtocol);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = Iwl_Pci_Probe (This, Controller, Device, Config);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->LocateProtocol (&gIwlTransportProtocolGuid, NULL, (VOID **)&Transport);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Nic->Trans->Ops = Transport;
  gIwlTransportCalls++;
  Status = Transport->Initialize (Nic->Trans->Link);
  gIwlTransportCalls--;
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Nic->TransportInitialized = TRUE;
  iwl_ucode_firmware_parsing (Nic->Trans);

  //
  // An operation mode without NVM data would later read the record it
  // lacks (the MAC address, the channels): the start ends here instead.
  //
  Mvm = Nic->Mvm;
  if ((Mvm == NULL) || (Mvm->NvmData == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  if ((Mvm->Status & IWL_MVM_STATUS_HW_RESTART) != 0) {
    Mvm->ScanState    = 0;
    Mvm->AuxStationId = IWL_MVM_STATIONS;
    for (Index = 0; Index < IWL_MVM_PHY_CONTEXTS; Index++) {
      Mvm->PhyContexts[Index].Id    = (UINT16)Index;
      Mvm->PhyContexts[Index].Users = 0;
    }
  }

  return (IwlMvmRuntimeStart (Mvm) == 0) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS
Wifi_Nic_Driver_Start (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device
  )
{
  EFI_STATUS  Status;

  if ((This == NULL) || (Device == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  mIwlStartingOrStopping = TRUE;
  Status                 = IwlAdapterStart (This, Controller, Device);
  if (EFI_ERROR (Status) && (gIwlNic != NULL)) {
    //
    // The chip may hold ring addresses in the page pool: it is stopped
    // and the transport lets go of its memory before the pool goes.
    //
    IwlReleaseOperationMode (gIwlNic);
    IwlResetQueues (Device);
    IwlReleaseAdapter (gIwlNic);
    FreeAllMemPagePools ();
  }

  if (EFI_ERROR (Status)) {
    Device->Adapter = NULL;
    Device->Ops     = NULL;
  }

  mIwlStartingOrStopping = FALSE;
  return Status;
}

EFI_STATUS
Wifi_Nic_Driver_Stop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device
  )
{
  IWL_NIC_RECORD  *Nic;

  if (Device == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Nic = (IWL_NIC_RECORD *)Device->Adapter;
  if (Nic == NULL) {
    return EFI_DEVICE_ERROR;
  }

  mIwlStartingOrStopping = TRUE;
  IwlCancelRestart ();
  IwlReleaseOperationMode (Nic);
  if (!IwlResetQueues (Device)) {
    mIwlStartingOrStopping = FALSE;
    return EFI_NOT_FOUND;
  }

  IwlReleaseAdapter (Nic);
  FreeAllMemPagePools ();
  mIwlStartingOrStopping = FALSE;
  return EFI_SUCCESS;
}

/**
  ExitBootServices: the chip stops its DMA and the timer stops servicing
  it; nothing is freed.
**/
VOID
Wifi_Nic_Driver_Quiesce (
  IN UNDI_DEVICE_RECORD  *Device
  )
{
  IWL_NIC_RECORD  *Nic;

  Nic = gIwlNic;
  IwlCancelRestart ();
  if (Nic == NULL) {
    return;
  }

  if (Nic->Timer != NULL) {
    gBS->SetTimer (Nic->Timer, TimerCancel, 0);
  }

  if (Nic->TransportInitialized && (Nic->Trans != NULL) && (Nic->Trans->Link != NULL)) {
    Nic->Trans->Ops->StopDevice (Nic->Trans->Link);
    Nic->Trans->State = 0;
  }
}

// ===========================================================================
// Restart after a fatal firmware error
// ===========================================================================

STATIC
VOID
EFIAPI
IwlRestartNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  UNDI_DEVICE_RECORD           *Device;
  EFI_DRIVER_BINDING_PROTOCOL  *Binding;
  EFI_HANDLE                   Controller;
  WIFI_NIC_CALLBACKS           *Callbacks;

  //
  // A call of the adapter's into the transport is still on the stack (the
  // notification ran inside one of its waits): try again later.
  //
  if (gIwlTransportCalls != 0) {
    gBS->SetTimer (Event, TimerRelative, 10 * 10000);
    return;
  }

  gBS->CloseEvent (Event);
  mIwlRestartEvent = NULL;
  Device           = gIwlDevice;
  Binding          = gIwlBinding;
  Controller       = gIwlController;
  if ((Device == NULL) || (Device->Adapter == NULL)) {
    return;
  }

  //
  // The station above keeps running: its callbacks survive the restart,
  // which empties the receive rings.  The restarted chip knows none of the
  // station's interface, station or keys: an association ends as a lost
  // link, and the wireless manager joins again.
  //
  Callbacks = mIwlRxQueues.Callbacks;
  Wifi_Nic_Driver_Stop (Binding, Controller, Device);
  gBS->Stall (1000000);
  Wifi_Nic_Driver_Start (Binding, Controller, Device);
  if (Device->RxQueues == &mIwlRxQueues) {
    mIwlRxQueues.Callbacks = Callbacks;
  }

  WifiNicRestarted ();
}

/**
  Records a restart request.  The restart (stop, 1 s, start) runs from its
  own TPL_CALLBACK event once the failing transport call has returned: the
  transport goes on using its records after it reported the error.
  Requests raised while the adapter starts or stops are dropped; one
  pending request is enough.
**/
VOID
IwlRequestRestart (
  VOID
  )
{
  if (mIwlStartingOrStopping || (mIwlRestartEvent != NULL) || (gIwlNic == NULL)) {
    return;
  }

  if (EFI_ERROR (gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IwlRestartNotify, NULL, &mIwlRestartEvent))) {
    mIwlRestartEvent = NULL;
    return;
  }

  if (EFI_ERROR (gBS->SetTimer (mIwlRestartEvent, TimerRelative, 1))) {
    IwlCancelRestart ();
  }
}

// ===========================================================================
// UNDI INITIALIZE
// ===========================================================================

VOID
Wifi_Nic_Undi_Initialize (
  IN OUT PXE_CDB             *Cdb,
  IN     UNDI_DEVICE_RECORD  *Device
  )
{
  CONST PXE_CPB_INITIALIZE  *Cpb;
  IWL_NIC_RECORD            *Nic;
  WIFI_NIC_DATA             *Data;
  CONST UINT8               *Config;

  if ((Cdb == NULL) || (Device == NULL)) {
    return;
  }

  Data   = &Device->NicData;
  Config = Data->PciConfig;
  Nic    = (IWL_NIC_RECORD *)Device->Adapter;
  Cpb    = (CONST PXE_CPB_INITIALIZE *)(UINTN)Cdb->CPBaddr;
  if (Cpb != NULL) {
    Data->HostMemoryAddress = Cpb->MemoryAddr;
    Data->HostMemoryLength  = Cpb->MemoryLength;
  }

  Data->VendorId          = (UINT16)(Config[0] | (Config[1] << 8));
  Data->DeviceId          = (UINT16)(Config[2] | (Config[3] << 8));
  Data->RevisionId        = (UINT16)(Config[8] | (Config[9] << 8));
  Data->SubsystemVendorId = (UINT16)(Config[0x2C] | (Config[0x2D] << 8));
  Data->SubsystemId       = (UINT16)(Config[0x2E] | (Config[0x2F] << 8));
  ZeroMem (Data->PermanentAddress, sizeof (Data->PermanentAddress));
  ZeroMem (Data->StationAddress, sizeof (Data->StationAddress));
  ZeroMem (Data->BroadcastAddress, sizeof (Data->BroadcastAddress));
  if ((Nic != NULL) && (Nic->Mvm != NULL) && (Nic->Mvm->NvmData != NULL)) {
    CopyMem (Data->PermanentAddress, Nic->Mvm->NvmData->MacAddress, 6);
    CopyMem (Data->StationAddress, Nic->Mvm->NvmData->MacAddress, 6);
  }

  SetMem (Data->BroadcastAddress, 6, 0xFF);
  Data->ReceiveEnabled = 0;
  Data->Filters        = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
  Data->MulticastCount = 0;
  if (Nic != NULL) {
    Nic->HostAreas[0] = Data->HostMemoryAddress;
    Nic->HostAreas[1] = Data->HostMemoryAddress + IWL_HOST_AREA_1;
    Nic->HostAreas[2] = Data->HostMemoryAddress + IWL_HOST_AREA_2;
  }

  if (IwlDataQueueReset (Device, 0) != WIFI_QUEUE_RESET_OK) {
    Cdb->StatCode = PXE_STATCODE_NOT_ENOUGH_MEMORY;
  }
}
