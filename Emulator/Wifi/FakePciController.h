// An emulated PCI controller for Wi-Fi driver tests: a handle with a device
// path (PCI root, then the device) and EFI_PCI_IO_PROTOCOL.  Configuration
// space holds the vendor, device, revision and class the driver checks;
// Map/Unmap keep a ledger of live mappings; attributes are held so a test
// can see that a driver restored what it found.
#ifndef EMULATOR_WIFI_FAKE_PCI_CONTROLLER_H_
#define EMULATOR_WIFI_FAKE_PCI_CONTROLLER_H_

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PciIo.h>

namespace fwemu {

class FakePciController {
public:
  FakePciController (uint16_t VendorId, uint16_t DeviceId, uint8_t ClassCode = 0x02, uint8_t Device = 0x1C,
                     uint8_t Revision = 0x31);
  ~FakePciController ();

  FakePciController (const FakePciController &)            = delete;
  FakePciController &operator= (const FakePciController &) = delete;

  /// Creates the handle with the device path and PCI I/O.
  EFI_STATUS Install (EFI_BOOT_SERVICES *Bs);
  /// Removes both again (fails while a driver holds PCI I/O BY_DRIVER).
  EFI_STATUS Uninstall ();

  EFI_HANDLE                 Handle () const { return ControllerHandle; }
  EFI_PCI_IO_PROTOCOL        *PciIo () { return &Io.Protocol; }
  EFI_DEVICE_PATH_PROTOCOL   *DevicePath () { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data ()); }
  std::array<uint8_t, 256>   &Config () { return ConfigSpace; }

  /// Live mappings: mapping token -> bytes mapped.
  const std::map<uintptr_t, size_t> &Mappings () const { return LiveMappings; }
  uint64_t MapCalls   = 0;
  uint64_t UnmapCalls = 0;

  /// Current attributes, and those the controller had when installed.
  uint64_t Attributes        = 0;
  uint64_t InitialAttributes = 0;

  /// Non-zero: the next Map fails with this status.
  EFI_STATUS FailNextMap = EFI_SUCCESS;

private:
  struct Instance {
    EFI_PCI_IO_PROTOCOL  Protocol;
    FakePciController    *Owner;
  } Io;

  EFI_BOOT_SERVICES             *Bs = nullptr;
  EFI_HANDLE                    ControllerHandle = nullptr;
  std::array<uint8_t, 256>      ConfigSpace {};
  std::vector<uint8_t>          Path;
  std::map<uintptr_t, size_t>   LiveMappings;
  uintptr_t                     NextMapping = 0x1000;

  static FakePciController *Of (EFI_PCI_IO_PROTOCOL *This);

  static EFI_STATUS EFIAPI ConfigRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI ConfigWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI Map (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  static EFI_STATUS EFIAPI Unmap (EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
  static EFI_STATUS EFIAPI AttributesOp (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Value, UINT64 *Result);
  static EFI_STATUS EFIAPI GetLocation (EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function);

  uint8_t DeviceNumber;
};

}  // namespace fwemu

#endif
