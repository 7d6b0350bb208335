#include "FakePciController.h"

#include <cstring>

namespace fwemu {

namespace {

constexpr uint64_t  kSupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                           EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

size_t
WidthBytes (EFI_PCI_IO_PROTOCOL_WIDTH Width)
{
  switch (Width) {
    case EfiPciIoWidthUint8:  return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default:                  return 0;
  }
}

}  // namespace

FakePciController::FakePciController (uint16_t VendorId, uint16_t DeviceId, uint8_t ClassCode, uint8_t Device, uint8_t Revision)
  : DeviceNumber (Device)
{
  std::memset (&Io, 0, sizeof (Io));
  Io.Owner                = this;
  Io.Protocol.Pci.Read    = ConfigRead;
  Io.Protocol.Pci.Write   = ConfigWrite;
  Io.Protocol.Map         = Map;
  Io.Protocol.Unmap       = Unmap;
  Io.Protocol.Attributes  = AttributesOp;
  Io.Protocol.GetLocation = GetLocation;

  ConfigSpace[0]    = (uint8_t)VendorId;
  ConfigSpace[1]    = (uint8_t)(VendorId >> 8);
  ConfigSpace[2]    = (uint8_t)DeviceId;
  ConfigSpace[3]    = (uint8_t)(DeviceId >> 8);
  ConfigSpace[8]    = Revision;
  ConfigSpace[0x0A] = 0x80;        // other network controller
  ConfigSpace[0x0B] = ClassCode;
  ConfigSpace[0x2C] = 0x86;        // subsystem vendor
  ConfigSpace[0x2D] = 0x80;
  ConfigSpace[0x2E] = 0x10;        // subsystem id
  ConfigSpace[0x2F] = 0x40;
  Attributes        = EFI_PCI_IO_ATTRIBUTE_MEMORY;
  InitialAttributes = Attributes;

  // PciRoot(0x0)/Pci(Device,0x0)/End
  ACPI_HID_DEVICE_PATH  Root;
  PCI_DEVICE_PATH       Pci;
  EFI_DEVICE_PATH_PROTOCOL  End;
  std::memset (&Root, 0, sizeof (Root));
  Root.Header.Type      = ACPI_DEVICE_PATH;
  Root.Header.SubType   = ACPI_DP;
  Root.Header.Length[0] = sizeof (Root);
  Root.HID              = 0x0A0341D0;
  std::memset (&Pci, 0, sizeof (Pci));
  Pci.Header.Type      = HARDWARE_DEVICE_PATH;
  Pci.Header.SubType   = HW_PCI_DP;
  Pci.Header.Length[0] = sizeof (Pci);
  Pci.Device           = Device;
  End.Type             = END_DEVICE_PATH_TYPE;
  End.SubType          = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End.Length[0]        = sizeof (End);
  End.Length[1]        = 0;
  const uint8_t  *Parts[]  = { reinterpret_cast<const uint8_t *>(&Root), reinterpret_cast<const uint8_t *>(&Pci),
                               reinterpret_cast<const uint8_t *>(&End) };
  const size_t   Sizes[]   = { sizeof (Root), sizeof (Pci), sizeof (End) };
  for (size_t Index = 0; Index < 3; Index++) {
    Path.insert (Path.end (), Parts[Index], Parts[Index] + Sizes[Index]);
  }
}

FakePciController::~FakePciController ()
{
  if ((Bs != nullptr) && (ControllerHandle != nullptr)) {
    Uninstall ();
  }
}

EFI_STATUS
FakePciController::Install (EFI_BOOT_SERVICES *BootServices)
{
  Bs = BootServices;
  ControllerHandle = nullptr;
  EFI_STATUS  Status = Bs->InstallProtocolInterface (&ControllerHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path.data ());
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Bs->InstallProtocolInterface (&ControllerHandle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &Io.Protocol);
  if (EFI_ERROR (Status)) {
    Bs->UninstallProtocolInterface (ControllerHandle, &gEfiDevicePathProtocolGuid, Path.data ());
    ControllerHandle = nullptr;
  }
  return Status;
}

EFI_STATUS
FakePciController::Uninstall ()
{
  EFI_STATUS  Status = Bs->UninstallProtocolInterface (ControllerHandle, &gEfiPciIoProtocolGuid, &Io.Protocol);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Bs->UninstallProtocolInterface (ControllerHandle, &gEfiDevicePathProtocolGuid, Path.data ());
  ControllerHandle = nullptr;
  return Status;
}

FakePciController *
FakePciController::Of (EFI_PCI_IO_PROTOCOL *This)
{
  return (This != nullptr) ? reinterpret_cast<Instance *>(This)->Owner : nullptr;
}

EFI_STATUS EFIAPI
FakePciController::ConfigRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  FakePciController  *Self = Of (This);
  size_t             Bytes = WidthBytes (Width) * Count;
  if ((Self == nullptr) || (Buffer == nullptr) || (WidthBytes (Width) == 0) || (Offset + Bytes > Self->ConfigSpace.size ()) ||
      ((Offset % WidthBytes (Width)) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Buffer, Self->ConfigSpace.data () + Offset, Bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::ConfigWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  FakePciController  *Self = Of (This);
  size_t             Bytes = WidthBytes (Width) * Count;
  if ((Self == nullptr) || (Buffer == nullptr) || (WidthBytes (Width) == 0) || (Offset + Bytes > Self->ConfigSpace.size ()) ||
      ((Offset % WidthBytes (Width)) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The identification registers are read-only.
  for (size_t Index = 0; Index < Bytes; Index++) {
    size_t  At = Offset + Index;
    if ((At < 4) || ((At >= 8) && (At < 0x0C)) || ((At >= 0x2C) && (At < 0x30))) {
      continue;
    }
    Self->ConfigSpace[At] = static_cast<const uint8_t *>(Buffer)[Index];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::Map (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress, UINTN *NumberOfBytes,
                        EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping)
{
  FakePciController  *Self = Of (This);
  if ((Self == nullptr) || (HostAddress == nullptr) || (NumberOfBytes == nullptr) || (DeviceAddress == nullptr) ||
      (Mapping == nullptr) || (Operation >= EfiPciIoOperationMaximum)) {
    return EFI_INVALID_PARAMETER;
  }
  Self->MapCalls++;
  if (Self->FailNextMap != EFI_SUCCESS) {
    EFI_STATUS  Status = Self->FailNextMap;
    Self->FailNextMap  = EFI_SUCCESS;
    return Status;
  }
  uintptr_t  Token = Self->NextMapping;
  Self->NextMapping += 0x10;
  Self->LiveMappings[Token] = *NumberOfBytes;
  *DeviceAddress = (EFI_PHYSICAL_ADDRESS)(uintptr_t)HostAddress;
  *Mapping       = reinterpret_cast<VOID *>(Token);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::Unmap (EFI_PCI_IO_PROTOCOL *This, VOID *Mapping)
{
  FakePciController  *Self = Of (This);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Self->UnmapCalls++;
  auto  It = Self->LiveMappings.find (reinterpret_cast<uintptr_t>(Mapping));
  if (It == Self->LiveMappings.end ()) {
    return EFI_INVALID_PARAMETER;
  }
  Self->LiveMappings.erase (It);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::AttributesOp (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Value, UINT64 *Result)
{
  FakePciController  *Self = Of (This);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      *Result = (Operation == EfiPciIoAttributeOperationGet) ? Self->Attributes : kSupportedAttributes;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      if ((Value & ~kSupportedAttributes) != 0) {
        return EFI_UNSUPPORTED;
      }
      if (Operation == EfiPciIoAttributeOperationSet) {
        Self->Attributes = Value;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        Self->Attributes |= Value;
      } else {
        Self->Attributes &= ~Value;
      }
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI
FakePciController::GetLocation (EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function)
{
  FakePciController  *Self = Of (This);
  if ((Self == nullptr) || (Segment == nullptr) || (Bus == nullptr) || (Device == nullptr) || (Function == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Segment  = 0;
  *Bus      = 0;
  *Device   = Self->DeviceNumber;
  *Function = 0;
  return EFI_SUCCESS;
}

}  // namespace fwemu
