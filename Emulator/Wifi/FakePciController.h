// An emulated PCI controller for driver tests: a handle with a device path
// (PCI root, then the device) and EFI_PCI_IO_PROTOCOL, behind which a
// device model may sit.
//
// What the controller holds and enforces:
//  - Configuration space with the vendor, device, revision and class a
//    driver checks; the identification registers are read-only.  The
//    command register's I/O, memory and bus-master bits follow the
//    attributes, as a PCI bus driver keeps them.
//  - BAR 0 memory accesses (Mem.Read/Mem.Write) reach the attached device
//    model (an emu::RegionHandler); without one, reads return all ones.
//  - AllocateBuffer/FreeBuffer take pages from the boot services and keep a
//    ledger; FreeBuffer of pages it did not hand out, or of a wrong page
//    count, or of pages still mapped, is a violation.
//  - Map gives bus addresses inside a window the test sets (below 4 GiB by
//    default), never equal to the host address; a host range mapped again
//    gets the same bus address.  Unmap of an unknown mapping is a violation.
//  - The device reaches memory only through its DMA port (DmaRead,
//    DmaWrite) by bus address, with the semantics of a bounce-buffering
//    bridge: a BusMasterRead mapping reads as the memory was at Map, writes
//    to a BusMasterWrite mapping reach memory at Unmap, a common buffer is
//    live.  An access outside a live mapping, against its direction or past
//    its end is a violation.  With bus mastering off, accesses are blocked
//    (nothing moves) and counted.
//  - Optionally (RequireAllocatedCommonBuffers), Map refuses a common
//    buffer that did not come from AllocateBuffer, as the UEFI rules ask.
// Every violation is recorded, and by default also fails the running test.
#ifndef EMULATOR_WIFI_FAKE_PCI_CONTROLLER_H_
#define EMULATOR_WIFI_FAKE_PCI_CONTROLLER_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PciIo.h>

#include <Machine/Device.h>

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
  uint16_t                   Command () const { return (uint16_t)(ConfigSpace[4] | (ConfigSpace[5] << 8)); }

  //
  // The device side.
  //
  /// Attaches the model that decodes a memory BAR of Size bytes (nullptr detaches).
  void AttachBar (uint8_t Bar, emu::RegionHandler *Model, uint64_t Size);
  /// The device's bus-master port: false when nothing moved (blocked or a violation).
  bool DmaRead (uint64_t BusAddress, void *Data, size_t Length);
  bool DmaWrite (uint64_t BusAddress, const void *Data, size_t Length);
  /// Command register bit 2 (set and cleared through the attributes or a configuration write).
  bool BusMasterEnabled () const { return (Command () & 0x04) != 0; }
  /// DMA accesses that moved data, and those blocked while bus mastering was off.
  uint64_t DmaAccesses = 0;
  uint64_t BlockedDma  = 0;

  //
  // Mappings and buffers.
  //
  struct Mapping {
    EFI_PCI_IO_PROTOCOL_OPERATION  Operation;
    uint8_t                        *Host;
    uint64_t                       Bus;
    size_t                         Bytes;
    std::vector<uint8_t>           Bounce;   ///< the device's view of a read or write mapping
  };
  /// Live mappings: mapping token -> bytes mapped.
  const std::map<uintptr_t, size_t> &Mappings () const { return LiveMappingBytes; }
  /// The live mapping that covers a bus address (nullptr: none).
  const Mapping *MappingAt (uint64_t BusAddress) const;
  /// Pages handed out by AllocateBuffer and not freed: host address -> page count.
  const std::map<uintptr_t, size_t> &Buffers () const { return AllocatedBuffers; }
  /// Bus addresses come from [Base, Limit); the default window lies below 4 GiB.
  void SetBusWindow (uint64_t Base, uint64_t Limit);
  /// Map maps at most this many bytes (0: all asked).
  size_t MapAtMost = 0;
  /// Map refuses a common buffer that AllocateBuffer did not hand out.
  bool   RequireAllocatedCommonBuffers = false;
  uint64_t MapCalls   = 0;
  uint64_t UnmapCalls = 0;

  /// Current attributes, and those the controller had when installed.
  uint64_t Attributes        = 0;
  uint64_t InitialAttributes = 0;

  //
  // Faults a test can inject.
  //
  enum class Op { Map, AllocateBuffer, ConfigRead, ConfigWrite, AttributesGet, AttributesChange, MemRead, MemWrite, Count };
  /// The Nth call of Op from now on (1 = the next) fails with Status; 0 cancels.
  void FailNth (Op Operation, uint64_t N, EFI_STATUS Status = EFI_DEVICE_ERROR);
  /// Non-zero: the next Map fails with this status.
  EFI_STATUS FailNextMap = EFI_SUCCESS;

  //
  // Rule breaks.
  //
  const std::vector<std::string> &Violations () const { return Broken; }
  void ClearViolations () { Broken.clear (); }
  /// True: each violation also fails the running test (tests of the checks turn it off).
  bool FailTestOnViolation = true;

private:
  struct Instance {
    EFI_PCI_IO_PROTOCOL  Protocol;
    FakePciController    *Owner;
  } Io;

  struct Injection {
    uint64_t    Countdown = 0;
    EFI_STATUS  Status    = EFI_SUCCESS;
  };

  EFI_BOOT_SERVICES             *Bs = nullptr;
  EFI_HANDLE                    ControllerHandle = nullptr;
  std::array<uint8_t, 256>      ConfigSpace {};
  std::vector<uint8_t>          Path;
  uint8_t                       DeviceNumber;

  emu::RegionHandler            *Bar0Model = nullptr;
  uint64_t                      Bar0Size   = 0;

  std::map<uintptr_t, Mapping>  LiveMappings;
  std::map<uintptr_t, size_t>   LiveMappingBytes;
  uintptr_t                     NextToken = 0x1000;
  std::map<uintptr_t, size_t>   AllocatedBuffers;
  /// Bus ranges given out so far: host page range -> bus base (kept, so a
  /// range mapped again gets the same bus address).
  struct Translation {
    uintptr_t  HostBase;
    size_t     Length;
    uint64_t   BusBase;
  };
  std::vector<Translation>      Translations;
  uint64_t                      WindowBase  = 0xC0000000ULL;
  uint64_t                      WindowLimit = 0x100000000ULL;
  uint64_t                      WindowNext  = 0xC0000000ULL;

  std::array<Injection, (size_t)Op::Count>  Injections {};
  std::vector<std::string>      Broken;

  static FakePciController *Of (EFI_PCI_IO_PROTOCOL *This);
  bool       Injected (Op Operation, EFI_STATUS *Status);
  void       Violation (const std::string &What);
  bool       BusAddressFor (uintptr_t Host, size_t Bytes, uint64_t *Bus);
  bool       FromAllocateBuffer (uintptr_t Host, size_t Bytes) const;
  Mapping    *Resolve (uint64_t Bus, size_t Length, bool DeviceWrites);
  void       SyncCommandRegister ();

  // Checks shared by BAR reads and writes; EFI_SUCCESS when the access may go on.
  EFI_STATUS CheckBarAccess (Op Kind, VOID *Buffer, size_t Bytes, UINT8 BarIndex, UINT64 Offset, UINTN Count);
  static EFI_STATUS EFIAPI MemRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI MemWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI ConfigRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI ConfigWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI Map (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  static EFI_STATUS EFIAPI Unmap (EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
  static EFI_STATUS EFIAPI AllocateBuffer (EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress, UINT64 Attributes);
  static EFI_STATUS EFIAPI FreeBuffer (EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  static EFI_STATUS EFIAPI Flush (EFI_PCI_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI AttributesOp (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Value, UINT64 *Result);
  static EFI_STATUS EFIAPI GetLocation (EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function);
};

}  // namespace fwemu

#endif
