/** @file
  Test image: a Wi-Fi UNDI driver made of the station layer and a minimal
  chip adapter of its own (no hardware behind it).  The adapter opens the
  controller's PCI I/O, starts the memory services, runs a chip timer, and
  answers every operation: a scan completes at once and finds nothing,
  frames are accepted and dropped.  It registers a version record of its
  own, as a Wi-Fi driver does.
**/
#include <Uefi.h>
#include <Guid/ComponentVersionRecord.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FirmwareSupportLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>

STATIC CONST UINT8  mChipMac[6] = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };

STATIC constexpr GUID  mTestDriverComponentGuid = { 0x5D1F0E62, 0x3A4B, 0x4C7D, { 0x9E, 0x21, 0x6B, 0x0C, 0x7F, 0x58, 0x31, 0xA4 } };
STATIC constexpr auto  mTestDriverVersionRecord = MakeComponentVersionRecord (mTestDriverComponentGuid, 1, 2, 345, u"local");

// Module-wide state, like the timer and handles below, so the adapter serves one bound controller
// at a time. The station reaches this record through Record->RxQueues and Record->Adapter.
STATIC WIFI_RX_QUEUES_RECORD  mQueues;
STATIC WIFI_CHANNEL_RECORD    mChannel;
STATIC WIFI_RATE_RECORD       mRates[4] = { { 0, 10, 0, 0, 0 }, { 0, 20, 1, 0, 0 }, { 0, 55, 2, 0, 0 }, { 0, 110, 3, 0, 0 } };
STATIC EFI_EVENT              mChipTimer;
STATIC EFI_HANDLE             mController;
STATIC EFI_HANDLE             mAgent;

STATIC EFI_STATUS EFIAPI ChipTransmit (WIFI_NIC_HANDLE Nic, WIFI_STA_RECORD *Station, WIFI_TX_REQUEST_RECORD *Request) { return EFI_SUCCESS; }
STATIC EFI_STATUS EFIAPI ChipAssignContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Context) { return EFI_SUCCESS; }
STATIC EFI_STATUS EFIAPI ChipStationState (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 OldState, UINT32 NewState)
{
  return EFI_SUCCESS;
}
STATIC EFI_STATUS EFIAPI ChipSetKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 Command, WIFI_KEY_RECORD *Key)
{
  return EFI_SUCCESS;
}
STATIC EFI_STATUS EFIAPI ChipUpdateTkipKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Station, UINT32 Iv32,
                                            UINT16 *Phase1Key)
{
  return EFI_SUCCESS;
}

// Runs the completion callback before returning, so the caller must be ready for it while still
// inside its own StartScan call. With no callback registered, the scan just reports success.
STATIC
EFI_STATUS
EFIAPI
ChipStartScan (
  WIFI_NIC_HANDLE           Nic,
  WIFI_SCAN_REQUEST_RECORD  *Request
  )
{
  if ((mQueues.Callbacks != NULL) && (mQueues.Callbacks->ScanCompleted != NULL)) {
    mQueues.Callbacks->ScanCompleted ();
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
ChipGetMacAddress (
  WIFI_NIC_HANDLE  Nic,
  UINT8            Mac[6]
  )
{
  CopyMem (Mac, mChipMac, 6);
  return EFI_SUCCESS;
}

// Describes a single 2.4 GHz channel: number 6, centred on 2407 + 5 * 6 = 2437 MHz. The band is
// left pointing at this module's static tables, so the caller must not free them, and they are
// valid only while the image stays loaded.
STATIC
EFI_STATUS
EFIAPI
ChipGetHardwareInfo (
  WIFI_NIC_HANDLE  Nic,
  WIFI_HW_RECORD   *Hw
  )
{
  WIFI_BAND_RECORD  *Band;

  if ((Hw == NULL) || (Hw->Phy == NULL) || (Hw->Phy->Bands[WIFI_BAND_2GHZ] == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Band = Hw->Phy->Bands[WIFI_BAND_2GHZ];
  ZeroMem (&mChannel, sizeof (mChannel));
  mChannel.Channel         = 6;
  mChannel.CenterFrequency = 2437;
  Band->Channels           = &mChannel;
  Band->ChannelCount       = 1;
  Band->Bitrates           = mRates;
  Band->BitrateCount       = 4;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
ChipDequeueFrame (
  WIFI_NIC_HANDLE       Nic,
  WIFI_RX_FRAME_RECORD  *Frame,
  UINT32                Queue
  )
{
  // Clears the caller's buffer and length even though nothing is delivered, so an earlier frame
  // cannot be mistaken for a new one.
  ZeroMem (Frame->Data, sizeof (Frame->Data));
  Frame->Length = 0;
  return EFI_NOT_FOUND;
}

STATIC UINT32 EFIAPI ChipGetChannelCount (WIFI_NIC_HANDLE Nic) { return 1; }

// Filled by position, so the entries must keep the member order of WIFI_NIC_OPS; NULL marks an
// operation this adapter does not provide.
STATIC WIFI_NIC_OPS  mOps = {
  ChipStartScan,
  ChipGetMacAddress,
  NULL,
  NULL,
  ChipTransmit,
  ChipGetHardwareInfo,
  ChipAssignContext,
  ChipStationState,
  NULL,
  NULL,
  ChipSetKey,
  ChipUpdateTkipKey,
  NULL,
  NULL,
  NULL,
  NULL,
  WifiNicSetCallbacks,
  ChipDequeueFrame,
  ChipGetChannelCount
};

// Does no work; the timer matters as a resource that has to be cancelled and closed.
STATIC VOID EFIAPI ChipTick (EFI_EVENT Event, VOID *Context) { }

// Undoes whatever part of the start succeeded, which is why each resource is tested first.
// Clearing the pointers afterwards lets a second call pass over what is already released.
STATIC
VOID
ChipTeardown (
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (mChipTimer != NULL) {
    gBS->CloseEvent (mChipTimer);
    mChipTimer = NULL;
  }

  if (Record->PciIo != NULL) {
    // Agent and controller must be the same pair that was passed to OpenProtocol, or the open is
    // not found and stays in place.
    gBS->CloseProtocol (mController, &gEfiPciIoProtocolGuid, mAgent, mController);
    Record->PciIo = NULL;
  }

  Record->Ops = NULL;
}

// Acquires PCI I/O, the memory services and the chip timer in that order, and publishes the
// operations table only once all of them are ready.
EFI_STATUS
Wifi_Nic_Driver_Start (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Record
  )
{
  EFI_STATUS  Status;

  // The record is static and still holds the previous binding's contents, callbacks included, so
  // it is reset on each start. The management queue's empty marker is then written explicitly.
  ZeroMem (&mQueues, sizeof (mQueues));
  mQueues.MgmtHead = WIFI_RX_MGMT_QUEUE_EMPTY;
  mQueues.MgmtTail = WIFI_RX_MGMT_QUEUE_EMPTY;
  Record->RxQueues = &mQueues;
  mController      = Controller;
  mAgent           = This->DriverBindingHandle;

  // BY_DRIVER makes this open fail if another driver already holds the controller that way.
  // Nothing else has been acquired by then, so the error path returns without a teardown.
  Status = gBS->OpenProtocol (Controller, &gEfiPciIoProtocolGuid, (VOID **) &Record->PciIo, mAgent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    Record->PciIo = NULL;
    return Status;
  }

  // Reads 64 single bytes from offset 0, the standard PCI configuration header.
  Status = Record->PciIo->Pci.Read (Record->PciIo, EfiPciIoWidthUint8, 0, 64, Record->NicData.PciConfig);
  // Each later step runs only if Status is still good, so the first error skips the rest and
  // reaches the shared teardown below.
  if (!EFI_ERROR (Status)) {
    Status = WifiMemoryServicesStart (Controller);
  }

  if (!EFI_ERROR (Status)) {
    Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ChipTick, NULL, &mChipTimer);
  }

  if (!EFI_ERROR (Status)) {
    // The period is in 100 ns units, so 100000 is a tick every 10 ms.
    Status = gBS->SetTimer (mChipTimer, TimerPeriodic, 100000);
  }

  if (EFI_ERROR (Status)) {
    ChipTeardown (Record);
    return Status;
  }

  Record->Adapter = &mQueues;
  Record->Ops     = &mOps;
  return EFI_SUCCESS;
}

// Resets the three frame queues while the record is still intact, then tears down whatever the
// resets returned. An EFI_NOT_FOUND result therefore still leaves the timer closed and PCI I/O
// released.
EFI_STATUS
Wifi_Nic_Driver_Stop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Record
  )
{
  UINT8  Result;

  Result  = Data_Frame_Queue_Reset (Record, 1);
  // Combined with |= instead of a short-circuit test, so a failed reset does not keep the
  // remaining queues from being reset.
  Result |= Eapol_Frame_Queue_Reset (Record, 1);
  Result |= Mgmt_Frame_Queue_Reset (Record, 1);
  ChipTeardown (Record);
  return (Result == WIFI_QUEUE_RESET_OK) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Stops the ticks but keeps the event and the PCI I/O open; ChipTeardown still has to close both.
VOID
Wifi_Nic_Driver_Quiesce (
  IN UNDI_DEVICE_RECORD  *Record
  )
{
  if (mChipTimer != NULL) {
    gBS->SetTimer (mChipTimer, TimerCancel, 0);
  }
}

VOID
Wifi_Nic_Register_Version_Records (
  VOID
  )
{
  RegisterModuleVersionRecord (mTestDriverVersionRecord.Bytes, sizeof (mTestDriverVersionRecord.Bytes));
}

// Accepts every ID pair, so this function never rules out a controller.
BOOLEAN
Wifi_Nic_Supported_Device (
  IN UINT16  VendorId,
  IN UINT16  DeviceId
  )
{
  return TRUE;
}

VOID
Wifi_Nic_Undi_Initialize (
  IN OUT PXE_CDB             *Cdb,
  IN     UNDI_DEVICE_RECORD  *Record
  )
{
  PXE_CPB_INITIALIZE  *Cpb;
  WIFI_NIC_DATA       *Nic;

  // The CDB carries the parameter block's address as an integer, hence the cast through UINTN
  // before it becomes a pointer.
  Cpb = (PXE_CPB_INITIALIZE *) (UINTN) Cdb->CPBaddr;
  Nic = &Record->NicData;
  Nic->HostMemoryAddress = Cpb->MemoryAddr;
  Nic->HostMemoryLength  = Cpb->MemoryLength;
  ZeroMem (Nic->PermanentAddress, sizeof (Nic->PermanentAddress));
  // Only six bytes are copied; the zeroing above clears the rest of the field, which the next copy
  // takes over in full.
  CopyMem (Nic->PermanentAddress, mChipMac, 6);
  CopyMem (Nic->StationAddress, Nic->PermanentAddress, sizeof (Nic->StationAddress));
  ZeroMem (Nic->BroadcastAddress, sizeof (Nic->BroadcastAddress));
  SetMem (Nic->BroadcastAddress, 6, 0xFF);
  Nic->Filters        = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
  Nic->ReceiveEnabled = 0;
  Nic->MulticastCount = 0;
  // Stops at the first reset that returns nonzero. The function has no return value, so StatCode
  // is the only way the failure reaches the caller.
  if ((Data_Frame_Queue_Reset (Record, 0) != 0) || (Eapol_Frame_Queue_Reset (Record, 0) != 0) || (Mgmt_Frame_Queue_Reset (Record, 0) != 0)) {
    Cdb->StatCode = PXE_STATCODE_DEVICE_FAILURE;
  }
}
