/** @file
  The UEFI face of a Wi-Fi UNDI driver: module entry and unload, Driver
  Binding, and the child handle with Network Interface Identifier 3.1, the
  MAC device path and Adapter Information.  One controller at a time.
**/
#include "WifiStationImpl.h"
#include <Library/DevicePathLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiLib.h>
#include <Protocol/LoadedImage.h>

STATIC EFI_STATUS EFIAPI UndiDriverSupported (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
STATIC EFI_STATUS EFIAPI UndiDriverStart (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
STATIC EFI_STATUS EFIAPI UndiDriverStop (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer);

#if defined (MDE_CPU_X64)
//
// Layouts of the protocols this frame publishes whose headers do not check
// them.
//
STATIC_ASSERT (sizeof (EFI_DRIVER_BINDING_PROTOCOL) == 48, "Driver Binding size");
STATIC_ASSERT (OFFSET_OF (EFI_DRIVER_BINDING_PROTOCOL, Version) == 24, "Driver Binding Version");
STATIC_ASSERT (OFFSET_OF (EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32, "Driver Binding ImageHandle");
STATIC_ASSERT (OFFSET_OF (EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40, "Driver Binding handle");
STATIC_ASSERT (sizeof (EFI_COMPONENT_NAME2_PROTOCOL) == 24, "Component Name size");
STATIC_ASSERT (OFFSET_OF (EFI_COMPONENT_NAME2_PROTOCOL, GetControllerName) == 8, "Component Name controller name");
STATIC_ASSERT (OFFSET_OF (EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16, "Component Name languages");
STATIC_ASSERT (sizeof (EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL) == 24, "Wireless MAC Connection II size");
STATIC_ASSERT (sizeof (EFI_ADAPTER_INFORMATION_PROTOCOL) == 24, "Adapter Information size");
#endif

UNDI_DRIVER_STATE  gUndi;

EFI_DRIVER_BINDING_PROTOCOL  gUndiDriverBinding = {
  UndiDriverSupported,
  UndiDriverStart,
  UndiDriverStop,
  0x0A,
  NULL,
  NULL
};

EFI_GUID  gUndiAdapterInfoMediaStateGuid = EFI_ADAPTER_INFO_MEDIA_STATE_GUID;
EFI_GUID  gUndiExitBootServicesGuid      = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

#define PCI_CLASS_NETWORK  0x02
#define UNDI_NII_REVISION  0x00010001

typedef struct {
  UINT16  VendorId;
  UINT16  DeviceId;
} UNDI_PCI_ID;

/// The controllers a Wi-Fi UNDI driver may drive, as (vendor, device) pairs.
STATIC CONST UNDI_PCI_ID  mUndiPciIds[] = {
  { WIFI_PCI_VENDOR_ATHEROS, 0x0034 }, { WIFI_PCI_VENDOR_ATHEROS, 0x0036 }, { WIFI_PCI_VENDOR_ATHEROS, 0x003E },
  { WIFI_PCI_VENDOR_ATHEROS, 0x003F }, { WIFI_PCI_VENDOR_ATHEROS, 0x0042 },
  { WIFI_PCI_VENDOR_INTEL,   0x08B1 }, { WIFI_PCI_VENDOR_INTEL,   0x08B2 }, { WIFI_PCI_VENDOR_INTEL,   0x08B3 },
  { WIFI_PCI_VENDOR_INTEL,   0x095A }, { WIFI_PCI_VENDOR_INTEL,   0x095B }, { WIFI_PCI_VENDOR_INTEL,   0x24F3 },
  { WIFI_PCI_VENDOR_INTEL,   0x24F4 }, { WIFI_PCI_VENDOR_INTEL,   0x24FD }, { WIFI_PCI_VENDOR_INTEL,   0x3165 },
};

STATIC
VOID
UndiPrint (
  IN CONST CHAR16  *Text
  )
{
  if ((gST != NULL) && (gST->ConOut != NULL)) {
    gST->ConOut->OutputString (gST->ConOut, (CHAR16 *) Text);
  }
}

/**
  Makes the 8-bit byte sum of the !PXE structure's Len bytes zero.
**/
VOID
UndiPxeUpdateChecksum (
  IN PXE_SW_UNDI  *Pxe
  )
{
  UINT8  *Bytes;
  UINT8  Sum;
  UINTN  Index;

  Pxe->Fudge = 0;
  Bytes      = (UINT8 *) Pxe;
  Sum        = 0;
  for (Index = 0; Index < Pxe->Len; Index++) {
    Sum = (UINT8) (Sum + Bytes[Index]);
  }

  Pxe->Fudge = (UINT8) (0 - Sum);
}

STATIC
VOID
UndiPxeSetCount (
  IN UINT16  Count
  )
{
  gUndi.InterfaceCount = Count;
  if (gUndi.Pxe != NULL) {
    gUndi.Pxe->IFcnt    = (UINT8) Count;
    gUndi.Pxe->IFcntExt = (UINT8) (Count >> 8);
    UndiPxeUpdateChecksum (gUndi.Pxe);
  }
}

STATIC
EFI_STATUS
UndiPxeBuild (
  VOID
  )
{
  UINT8        *Allocation;
  PXE_SW_UNDI  *Pxe;

  Allocation = (UINT8 *) AllocateTaggedPool (UNDI_PXE_ALLOCATION_SIZE, "UndiDriverStart");
  if (Allocation == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Pxe = (PXE_SW_UNDI *) ((((UINTN) Allocation & 0xF) == 0) ? Allocation : Allocation + 8);
  ZeroMem (Pxe, sizeof (PXE_SW_UNDI));
  Pxe->Signature      = PXE_ROMID_SIGNATURE;
  Pxe->Len            = (UINT8) sizeof (PXE_SW_UNDI);
  Pxe->Rev            = PXE_ROMID_REV;
  Pxe->MajorVer       = PXE_ROMID_MAJORVER;
  Pxe->MinorVer       = PXE_ROMID_MINORVER_31;
  Pxe->Implementation = UNDI_PXE_IMPLEMENTATION;
  Pxe->EntryPoint     = (UINT64) (UINTN) UndiApiEntry;
  Pxe->BusCnt         = 1;
  Pxe->BusType[0]     = PXE_BUSTYPE_PCI;

  gUndi.PxeAllocation = Allocation;
  gUndi.Pxe           = Pxe;
  UndiPxeSetCount (gUndi.InterfaceCount);
  return EFI_SUCCESS;
}

STATIC
VOID
UndiPxeFree (
  VOID
  )
{
  if (gUndi.PxeAllocation != NULL) {
    FreeTaggedPool (gUndi.PxeAllocation, "UndiDriverStop", __LINE__);
  }

  gUndi.PxeAllocation = NULL;
  gUndi.Pxe           = NULL;
}

/**
  Builds the child's device path: the controller's path, a MAC-address
  node with the adapter's address, an end node.  Also copies the revision
  word of the configuration space into the NIC data.
**/
EFI_STATUS
AppendMac2DevPath (
  OUT EFI_DEVICE_PATH_PROTOCOL  **NewPath,
  IN  EFI_DEVICE_PATH_PROTOCOL  *ControllerPath,
  IN  UNDI_DEVICE_RECORD        *Record
  )
{
  UINTN                     PathSize;
  UINT8                     *Path;
  MAC_ADDR_DEVICE_PATH      *Mac;
  UINT8                     Address[6];
  EFI_STATUS                Status;

  *NewPath = NULL;
  Record->NicData.RevisionId = WifiGet16 (&Record->NicData.PciConfig[8]);

  PathSize = GetDevicePathSize (ControllerPath) - END_DEVICE_PATH_LENGTH;
  Path     = (UINT8 *) AllocateTaggedPool (PathSize + sizeof (MAC_ADDR_DEVICE_PATH) + END_DEVICE_PATH_LENGTH, "AppendMac2DevPath");
  if (Path == NULL) {
    UndiPrint (u"error allocating memory for DevicePtr\n");
    return EFI_OUT_OF_RESOURCES;
  }

  //
  // A path with a made-up address would name another device: without the
  // adapter's address there is no child.
  //
  ZeroMem (Address, sizeof (Address));
  Status = ((Record->Ops != NULL) && (Record->Ops->GetMacAddress != NULL)) ? Record->Ops->GetMacAddress (Record, Address) : EFI_NOT_READY;
  if (EFI_ERROR (Status)) {
    FreeTaggedPool (Path, "AppendMac2DevPath", __LINE__);
    return Status;
  }

  CopyMem (Path, ControllerPath, PathSize);
  Mac = (MAC_ADDR_DEVICE_PATH *) (Path + PathSize);
  ZeroMem (Mac, sizeof (MAC_ADDR_DEVICE_PATH));
  Mac->Header.Type    = MESSAGING_DEVICE_PATH;
  Mac->Header.SubType = MSG_MAC_ADDR_DP;
  SetDevicePathNodeLength (&Mac->Header, sizeof (MAC_ADDR_DEVICE_PATH));
  CopyMem (&Mac->MacAddress, Address, sizeof (Address));
  Mac->IfType = 0;
  SetDevicePathEndNode (Mac + 1);

  *NewPath = (EFI_DEVICE_PATH_PROTOCOL *) Path;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
UndiDriverSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo;
  UINT8                Config[64];
  UINT16               VendorId;
  UINT16               DeviceId;
  EFI_STATUS           Status;
  UINTN                Index;

  Status = gBS->OpenProtocol (Controller, &gEfiDevicePathProtocolGuid, NULL, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->OpenProtocol (Controller, &gEfiPciIoProtocolGuid, (VOID **) &PciIo, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (Config, sizeof (Config));
  Status = PciIo->Pci.Read (PciIo, EfiPciIoWidthUint8, 0, sizeof (Config), Config);
  gBS->CloseProtocol (Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  if (EFI_ERROR (Status) || (Config[0x0B] != PCI_CLASS_NETWORK)) {
    return EFI_UNSUPPORTED;
  }

  //
  // The frame's globals hold one controller.
  //
  if (gUndi.Current != NULL) {
    return EFI_UNSUPPORTED;
  }

  VendorId = WifiGet16 (Config);
  DeviceId = WifiGet16 (Config + 2);
  for (Index = 0; Index < sizeof (mUndiPciIds) / sizeof (mUndiPciIds[0]); Index++) {
    if ((mUndiPciIds[Index].VendorId == VendorId) && (mUndiPciIds[Index].DeviceId == DeviceId)) {
      return Wifi_Nic_Supported_Device (VendorId, DeviceId) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
  }

  return EFI_UNSUPPORTED;
}

/**
  Removes the child's protocols when the child carries NII 3.1.  The
  interfaces live in the record: when the network stack does not let go of
  them, the record must stay, and the caller is told so.
**/
STATIC
EFI_STATUS
UndiUninstallChild (
  IN UNDI_DEVICE_RECORD  *Record
  )
{
  VOID  *Nii;

  if ((Record->ChildHandle == NULL) ||
      EFI_ERROR (gBS->OpenProtocol (Record->ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Nii, gUndiDriverBinding.DriverBindingHandle, Record->ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
  {
    return EFI_SUCCESS;
  }

  return gBS->UninstallMultipleProtocolInterfaces (
                Record->ChildHandle,
                &gEfiDevicePathProtocolGuid, Record->DevicePath,
                &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Record->Nii,
                &gEfiAdapterInformationProtocolGuid, &Record->Aip,
                NULL
                );
}

STATIC
VOID
UndiForgetInterface (
  IN UNDI_DEVICE_RECORD  *Record
  )
{
  UINT16  IfNum;

  IfNum = Record->Nii.IfNum;
  if ((IfNum < UNDI_MAX_INTERFACES) && (gUndi.Interfaces[IfNum] == Record)) {
    gUndi.Interfaces[IfNum] = NULL;
    if (gUndi.InterfaceCount > 0) {
      UndiPxeSetCount ((UINT16) (gUndi.InterfaceCount - 1));
    }
  }
}

STATIC
EFI_STATUS
EFIAPI
UndiDriverStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *ControllerPath;
  UNDI_DEVICE_RECORD        *Record;
  BOOLEAN                   PxeBuilt;
  BOOLEAN                   AdapterStarted;
  BOOLEAN                   StationStarted;
  EFI_STATUS                Status;

  gUndi.Binding    = This;
  gUndi.Controller = Controller;

  Status = gBS->OpenProtocol (Controller, &gEfiDevicePathProtocolGuid, (VOID **) &ControllerPath, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR (Status)) {
    UndiPrint (u"Error in opening DevicePathProtocol \n");
    return Status;
  }

  Record = (UNDI_DEVICE_RECORD *) AllocateTaggedPool (sizeof (UNDI_DEVICE_RECORD), "UndiDriverStart");
  if (Record == NULL) {
    UndiPrint (u"error allocating memory for UNDI32Device\n");
    gBS->CloseProtocol (Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }

  gUndi.Current  = Record;
  PxeBuilt       = FALSE;
  AdapterStarted = FALSE;
  StationStarted = FALSE;

  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UndiNotifyExitBs, NULL, &gUndiExitBootServicesGuid, &Record->ExitBootServicesEvent);
  if (EFI_ERROR (Status)) {
    Record->ExitBootServicesEvent = NULL;
    goto Unwind;
  }

  Status = Wifi_Nic_Driver_Start (This, Controller, Record);
  if (EFI_ERROR (Status)) {
    goto Unwind;
  }

  AdapterStarted = TRUE;
  gBS->Stall (5000);

  Status = Ieee80211_Start (This, Record->Ops, Record);
  if (EFI_ERROR (Status)) {
    goto Unwind;
  }

  StationStarted     = TRUE;
  Record->ChildHandle = Ieee80211_Handle ();

  if (gUndi.Pxe == NULL) {
    Status = UndiPxeBuild ();
    if (EFI_ERROR (Status)) {
      goto Unwind;
    }

    PxeBuilt = TRUE;
  }

  if (gUndi.InterfaceCount >= UNDI_MAX_INTERFACES) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Unwind;
  }

  Record->Nii.IfNum = gUndi.InterfaceCount;
  gUndi.Interfaces[gUndi.InterfaceCount] = Record;
  UndiPxeSetCount ((UINT16) (gUndi.InterfaceCount + 1));

  Record->ControllerDevicePath = ControllerPath;
  Status = AppendMac2DevPath (&Record->DevicePath, ControllerPath, Record);
  if (EFI_ERROR (Status)) {
    goto Unwind;
  }

  Record->Signature         = UNDI_DEVICE_SIGNATURE;
  Record->Nii.Revision      = UNDI_NII_REVISION;
  Record->Nii.Id            = (UINT64) (UINTN) gUndi.Pxe;
  Record->Nii.ImageAddr     = 0;
  Record->Nii.ImageSize     = 0;
  CopyMem (Record->Nii.StringId, "UNDI", 4);
  Record->Nii.Type          = EfiNetworkInterfaceUndi;
  Record->Nii.MajorVer      = PXE_ROMID_MAJORVER;
  Record->Nii.MinorVer      = PXE_ROMID_MINORVER_31;
  Record->Nii.Ipv6Supported = FALSE;
  Record->Aip.GetInformation    = UndiAIPGetInfo;
  Record->Aip.SetInformation    = UndiAIPSetInfo;
  Record->Aip.GetSupportedTypes = UndiAIPGetSupportedTypes;

  Status = gBS->InstallMultipleProtocolInterfaces (
                  &Record->ChildHandle,
                  &gEfiDevicePathProtocolGuid, Record->DevicePath,
                  &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Record->Nii,
                  &gEfiAdapterInformationProtocolGuid, &Record->Aip,
                  NULL
                  );
  if (EFI_ERROR (Status)) {
    goto Unwind;
  }

  gBS->ConnectController (Record->ChildHandle, NULL, NULL, TRUE);
  return EFI_SUCCESS;

Unwind:
  //
  // Everything built so far goes, in reverse order: the interface, the
  // child path, a !PXE built here, the station, the adapter (which closes
  // PCI I/O), the ExitBootServices event, the record, the controller path.
  //
  UndiForgetInterface (Record);
  if (Record->DevicePath != NULL) {
    FreeTaggedPool (Record->DevicePath, "UndiDriverStart", __LINE__);
  }

  if (PxeBuilt) {
    UndiPxeFree ();
  }

  if (StationStarted) {
    Ieee80211_Stop ();
  }

  if (AdapterStarted) {
    Wifi_Nic_Driver_Stop (This, Controller, Record);
  }

  if (Record->ExitBootServicesEvent != NULL) {
    gBS->CloseEvent (Record->ExitBootServicesEvent);
  }

  FreeTaggedPool (Record, "UndiDriverStart", __LINE__);
  gUndi.Current = NULL;
  gBS->CloseProtocol (Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

STATIC
EFI_STATUS
EFIAPI
UndiDriverStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer
  )
{
  UNDI_DEVICE_RECORD  *Record;

  Record = gUndi.Current;
  if (Record == NULL) {
    return EFI_SUCCESS;
  }

  //
  // The child goes first: while the network stack holds its interfaces,
  // which live in the record, nothing is stopped and the record stays.
  //
  if (EFI_ERROR (UndiUninstallChild (Record))) {
    return EFI_DEVICE_ERROR;
  }

  //
  // The station leaves the network through the adapter's operations and
  // drops the operation table; only then does the adapter stop (it may free
  // everything its operations use).  A station that cannot stop (its
  // Wireless MAC Connection II held by a user that does not let go) fails
  // the stop: the adapter keeps running and the record stays, since what is
  // still installed reaches them; a later Stop tries again.
  //
  if (EFI_ERROR (Ieee80211_Stop ())) {
    return EFI_DEVICE_ERROR;
  }

  Wifi_Nic_Driver_Stop (This, Controller, Record);
  UndiForgetInterface (Record);
  UndiPxeFree ();
  if (Record->ExitBootServicesEvent != NULL) {
    gBS->CloseEvent (Record->ExitBootServicesEvent);
  }

  if (Record->DevicePath != NULL) {
    FreeTaggedPool (Record->DevicePath, "UndiDriverStop", __LINE__);
  }

  FreeTaggedPool (Record, "UndiDriverStop", __LINE__);
  gUndi.Current = NULL;
  gBS->CloseProtocol (Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

/**
  ExitBootServices: the chip stops its DMA and timer and the station timer
  is cancelled.  Nothing is uninstalled or freed here.
**/
VOID
EFIAPI
UndiNotifyExitBs (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  if (gUndi.Current == NULL) {
    return;
  }

  Wifi_Nic_Driver_Quiesce (gUndi.Current);
  if (gWifiSm.Timer != NULL) {
    gBS->SetTimer (gWifiSm.Timer, TimerCancel, 0);
  }
}

EFI_STATUS
EFIAPI
UndiDriverUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  EFI_STATUS  Status;
  VOID        *Interface;

  if (gUndi.Current != NULL) {
    if (gUndi.Current->ChildHandle != NULL) {
      gBS->DisconnectController (gUndi.Current->ChildHandle, NULL, NULL);
    }

    Status = gBS->DisconnectController (gUndi.Controller, ImageHandle, NULL);
    if (EFI_ERROR (Status)) {
      UndiPrint (u"\n Device Stop Failure\n");
      return Status;
    }
  }

  Status = gBS->UninstallMultipleProtocolInterfaces (
                  ImageHandle,
                  &gEfiDriverBindingProtocolGuid, &gUndiDriverBinding,
                  &gEfiComponentNameProtocolGuid, &gUndiComponentName,
                  &gEfiComponentName2ProtocolGuid, &gUndiComponentName2,
                  NULL
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The memory services outlive a stop but not the image: their protocol
  // would point into unloaded code and their pages would be lost.
  //
  if ((gUndi.Controller != NULL) &&
      !EFI_ERROR (gBS->HandleProtocol (gUndi.Controller, &gWifiMemoryProtocolGuid, &Interface)) &&
      (Interface == &gWifiMemoryProtocol))
  {
    gBS->UninstallProtocolInterface (gUndi.Controller, &gWifiMemoryProtocolGuid, &gWifiMemoryProtocol);
  }

  FreeAllMemPagePools ();
  gUndi.Controller = NULL;

  //
  // The libraries let go of what points into this image (the version list
  // handed to the registry, a pending registry notification).
  //
  ProcessLibraryDestructorList (ImageHandle, gST);
  return EFI_SUCCESS;
}

/**
  The frame linked without image glue (no library destructors to run); an
  image's glue provides the real list.
**/
__attribute__ ((weak))
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
}

/**
  Module entry: the frame's unload, the driver's component version records,
  then Driver Binding and the Component Name protocols on the image handle.
  When the install fails the module's library destructors withdraw the
  version list again.
**/
EFI_STATUS
EFIAPI
UndiDriverEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  EFI_HANDLE                 Handle;
  EFI_STATUS                 Status;

  ZeroMem (&gUndi, sizeof (gUndi));
  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **) &LoadedImage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  LoadedImage->Unload = UndiDriverUnload;
  Wifi_Nic_Register_Version_Records ();

  gUndiDriverBinding.ImageHandle         = ImageHandle;
  gUndiDriverBinding.DriverBindingHandle = ImageHandle;
  Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces (
                &Handle,
                &gEfiDriverBindingProtocolGuid, &gUndiDriverBinding,
                &gEfiComponentNameProtocolGuid, &gUndiComponentName,
                &gEfiComponentName2ProtocolGuid, &gUndiComponentName2,
                NULL
                );
}
