/** @file
  The adapter's start, stop and quiesce under the station layer's UNDI
  frame, its supported-device rule and its share of UNDI INITIALIZE.

  The start records what it got to in the adapter record; one release path
  undoes it in reverse, for a start that fails and for the stop alike: the
  service timer goes first, then the target is reset with bus mastering off
  (so it writes no memory that is about to go), then rings and buffers, the
  PCI attributes, and PCI I/O is closed last.
**/
#include "AthWifiDxeImpl.h"

#include <Guid/ComponentVersionRecord.h>
#include <Library/FirmwareSupportLib.h>

ATH10K_ADAPTER_RECORD  *gAth10kAdapter = NULL;
UNDI_DEVICE_RECORD     *gAth10kDevice  = NULL;

STATIC WIFI_RX_QUEUES_RECORD  mAth10kRxQueues;

STATIC constexpr GUID  mAthWifiComponentGuid = { 0x86C17F69, 0x6A91, 0x451A, { 0x86, 0xB6, 0xF9, 0x2E, 0xBC, 0x60, 0x28, 0x31 } };
STATIC constexpr auto  mAthWifiVersionRecord = MakeComponentVersionRecord (mAthWifiComponentGuid, 16, 6, 12169, u"local");

/// The driver's built-in chip name: only the device whose name it is starts.
STATIC CONST CHAR8  mAth10kChipName[] = ATH10K_CHIP_NAME;

/**
  The driver's own version record, registered by the UNDI frame's entry
  point before the driver binds anything (the linked libraries' records
  come from their constructors).
**/
VOID
Wifi_Nic_Register_Version_Records (
  VOID
  )
{
  RegisterModuleVersionRecord (mAthWifiVersionRecord.Bytes, sizeof (mAthWifiVersionRecord.Bytes));
}

VOID
WifiEmptyFunction (
  VOID
  )
{
}

BOOLEAN
Wifi_Nic_Supported_Device (
  IN UINT16  VendorId,
  IN UINT16  DeviceId
  )
{
  if (DeviceId == ATH10K_DEVICE_QCA988X) {
    return AsciiStrCmp (mAth10kChipName, ATH10K_GENERIC_CHIP_NAME) == 0;
  }

  if (DeviceId == ATH10K_DEVICE_QCA9377) {
    return AsciiStrCmp (mAth10kChipName, ATH10K_CHIP_NAME) == 0;
  }

  return FALSE;
}

/**
  Releases the hardware description (bands, PHY, hardware record).
**/
STATIC
VOID
Ath10kFreeHardwareRecords (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  WIFI_HW_RECORD   *Hw = Adapter->Hw;
  WIFI_PHY_RECORD  *Phy;
  UINTN            Band;

  if (Hw == NULL) {
    return;
  }

  Phy = Hw->Phy;
  if (Phy != NULL) {
    for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
      if (Phy->Bands[Band] != NULL) {
        FreeTaggedPool (Phy->Bands[Band], "Wifi_Nic_Driver_Stop", __LINE__);
      }
    }

    FreeTaggedPool (Phy, "Wifi_Nic_Driver_Stop", __LINE__);
  }

  FreeTaggedPool (Hw, "Wifi_Nic_Driver_Stop", __LINE__);
  Adapter->Hw = NULL;
}

STATIC
BOOLEAN
Ath10kAllocHardwareRecords (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  WIFI_HW_RECORD   *Hw;
  WIFI_PHY_RECORD  *Phy;
  UINTN            Band;

  Hw = (WIFI_HW_RECORD *)AllocateTaggedPool (sizeof (WIFI_HW_RECORD), "Wifi_Nic_Driver_Start");
  if (Hw == NULL) {
    return FALSE;
  }

  ZeroMem (Hw, sizeof (*Hw));
  Adapter->Hw = Hw;
  Phy         = (WIFI_PHY_RECORD *)AllocateTaggedPool (sizeof (WIFI_PHY_RECORD), "Wifi_Nic_Driver_Start");
  if (Phy == NULL) {
    return FALSE;
  }

  ZeroMem (Phy, sizeof (*Phy));
  Hw->Phy = Phy;
  for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    Phy->Bands[Band] = (WIFI_BAND_RECORD *)AllocateTaggedPool (sizeof (WIFI_BAND_RECORD), "Wifi_Nic_Driver_Start");
    if (Phy->Bands[Band] == NULL) {
      return FALSE;
    }

    ZeroMem (Phy->Bands[Band], sizeof (WIFI_BAND_RECORD));
    Phy->Bands[Band]->Band = (UINT32)Band;
  }

  return TRUE;
}

INT32
Ath10kAdapterRelease (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;
  INT32                Result = 0;
  UINT32               Pipe;

  //
  // Nothing may run over the records once they go, and the target may
  // write no memory the rings still point to.
  //
  Ath10kCeTimerClose ();
  if (Adapter->TargetPowered && (PciIo != NULL) && (gAth10kPci != NULL)) {
    Ath10kPciQuiesceTarget (Adapter);
    Adapter->TargetPowered = FALSE;
  }

  if (Adapter->CoreStarted) {
    Ath10kCoreStop (Adapter);
    Adapter->CoreStarted = FALSE;
  }

  if (PciIo != NULL) {
    Ath10kWmiFreeHostMemory (Adapter);
  }

  if (Adapter->MacRegistered) {
    Result = ath10k_mac_unregister (Adapter);
    Adapter->MacRegistered = FALSE;
  }

  if (gAth10kPci != NULL) {
    for (Pipe = 0; Pipe < ATH10K_CE_COUNT; Pipe++) {
      Ath10kCeFreePipe (Adapter, Pipe);
    }
  }

  Adapter->PipesAllocated = FALSE;
  if (Adapter->AttributesSaved) {
    PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSet, Adapter->SavedAttributes, NULL);
    Adapter->AttributesSaved = FALSE;
  }

  if (Adapter->PciOpened) {
    gBS->CloseProtocol (Adapter->Controller, &gEfiPciIoProtocolGuid, Adapter->Agent, Adapter->Controller);
    Adapter->PciOpened = FALSE;
  }

  if (gAth10kPci != NULL) {
    FreeTaggedPool (gAth10kPci, "Ath10kPciProbe_free", __LINE__);
    gAth10kPci = NULL;
  }

  Ath10kFreeHardwareRecords (Adapter);
  if (gAth10kDevice != NULL) {
    gAth10kDevice->Adapter = NULL;
    gAth10kDevice->PciIo   = NULL;
    gAth10kDevice->Ops     = NULL;
  }

  FreeTaggedPool (Adapter, "Wifi_Nic_Driver_Stop", __LINE__);
  gAth10kAdapter = NULL;
  return Result;
}

/**
  Probe of the core after the PCI function is up: the target is powered up
  (cold and warm reset, pipe layout written), then the firmware is loaded
  and the core started.
**/
STATIC
ATH10K_START_RESULT
Ath10kCoreProbe (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_START_RESULT  Result;

  Result = Adapter->BusOps->PowerUp (Adapter);
  if (Result != 0) {
    return Result;
  }

  //
  // A core start that fails part-way leaves its HTT tables and ring for
  // the core stop of the release path.
  //
  Result               = Ath10kCoreProbeFirmware (Adapter);
  Adapter->CoreStarted = TRUE;
  return Result;
}

EFI_STATUS
Wifi_Nic_Driver_Start (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter;
  EFI_STATUS             Status;
  ATH10K_START_RESULT    Result;

  if ((This == NULL) || (Device == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  gAth10kDevice    = Device;
  Device->RxQueues = &mAth10kRxQueues;
  ZeroMem (&Device->NicData, sizeof (Device->NicData));

  Adapter = (ATH10K_ADAPTER_RECORD *)AllocateTaggedPool (sizeof (ATH10K_ADAPTER_RECORD), "Wifi_Nic_Driver_Start");
  if (Adapter == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (Adapter, sizeof (*Adapter));
  Device->Adapter  = Adapter;
  gAth10kAdapter   = Adapter;
  Adapter->NicData = &Device->NicData;
  if (!Ath10kAllocHardwareRecords (Adapter)) {
    Ath10kAdapterRelease (Adapter);
    return EFI_OUT_OF_RESOURCES;
  }

  Status = WifiMemoryServicesStart (Controller);
  if (EFI_ERROR (Status)) {
    Ath10kAdapterRelease (Adapter);
    return Status;
  }

  Result = Ath10kPciProbe (This, Controller, Device);
  if (Result == 0) {
    Result = Ath10kCoreProbe (Adapter);
  }

  if (Result == 0) {
    Result = ath10k_mac_register (Adapter);
    Adapter->MacRegistered = (Result == 0);
  }

  if (Result == 0) {
    Result = Ath10kRadioStart (Adapter);
  }

  if (Result != 0) {
    Ath10kAdapterRelease (Adapter);
    return ATH10K_STATUS (Result);
  }

  Device->Ops = &gAth10kNicOps;
  return EFI_SUCCESS;
}

EFI_STATUS
Wifi_Nic_Driver_Stop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device
  )
{
  UNDI_DEVICE_RECORD  *Remembered = gAth10kDevice;
  INT32               Result      = 0;
  BOOLEAN             QueuesReset;

  if ((This == NULL) || (Remembered == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (gAth10kAdapter != NULL) {
    Result = Ath10kAdapterRelease (gAth10kAdapter);
  }

  QueuesReset = (Data_Frame_Queue_Reset (Remembered, 1) == WIFI_QUEUE_RESET_OK);
  QueuesReset = (Eapol_Frame_Queue_Reset (Remembered, 1) == WIFI_QUEUE_RESET_OK) && QueuesReset;
  QueuesReset = (Mgmt_Frame_Queue_Reset (Remembered, 1) == WIFI_QUEUE_RESET_OK) && QueuesReset;

  FreeAllMemPagePools ();
  gAth10kDevice = NULL;
  if (!QueuesReset) {
    return EFI_NOT_FOUND;
  }

  return (Result != 0) ? ATH10K_STATUS (Result) : EFI_SUCCESS;
}

VOID
Wifi_Nic_Driver_Quiesce (
  IN UNDI_DEVICE_RECORD  *Device
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = gAth10kAdapter;

  if (gAth10kCeTimer != NULL) {
    gBS->SetTimer (gAth10kCeTimer, TimerCancel, 0);
  }

  if ((Adapter == NULL) || (Adapter->PciIo == NULL)) {
    return;
  }

  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_ENABLE, 0);
  Adapter->PciIo->Attributes (Adapter->PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, NULL);
}

/**
  The adapter's share of UNDI INITIALIZE (Ath10kUndiInitialize).
**/
VOID
Wifi_Nic_Undi_Initialize (
  IN OUT PXE_CDB             *Cdb,
  IN     UNDI_DEVICE_RECORD  *Device
  )
{
  ATH10K_ADAPTER_RECORD       *Adapter = gAth10kAdapter;
  CONST PXE_CPB_INITIALIZE    *Cpb;
  WIFI_NIC_DATA               *Nic;
  CONST UINT8                 *Config;

  if ((Cdb == NULL) || (Device == NULL)) {
    return;
  }

  Nic    = &Device->NicData;
  Config = Nic->PciConfig;
  Cpb    = (CONST PXE_CPB_INITIALIZE *)(UINTN)Cdb->CPBaddr;
  if (Cpb != NULL) {
    Nic->HostMemoryAddress = Cpb->MemoryAddr;
    Nic->HostMemoryLength  = Cpb->MemoryLength;
  }

  Nic->VendorId          = (UINT16)(Config[0] | (Config[1] << 8));
  Nic->DeviceId          = (UINT16)(Config[2] | (Config[3] << 8));
  Nic->RevisionId        = (UINT16)(Config[8] | (Config[9] << 8));
  Nic->SubsystemVendorId = (UINT16)(Config[0x2C] | (Config[0x2D] << 8));
  Nic->SubsystemId       = (UINT16)(Config[0x2E] | (Config[0x2F] << 8));
  ZeroMem (Nic->PermanentAddress, sizeof (Nic->PermanentAddress));
  ZeroMem (Nic->StationAddress, sizeof (Nic->StationAddress));
  ZeroMem (Nic->BroadcastAddress, sizeof (Nic->BroadcastAddress));
  if (Adapter != NULL) {
    CopyMem (Nic->PermanentAddress, Adapter->MacAddress, 6);
    CopyMem (Nic->StationAddress, Adapter->MacAddress, 6);
  }

  SetMem (Nic->BroadcastAddress, 6, 0xFF);
  Nic->ReceiveEnabled = 0;
  Nic->Filters        = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
  Nic->MulticastCount = 0;

  Data_Frame_Queue_Reset (Device, 0);
  Eapol_Frame_Queue_Reset (Device, 0);
  Mgmt_Frame_Queue_Reset (Device, 0);
}
