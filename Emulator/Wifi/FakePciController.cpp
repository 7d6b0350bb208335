/*
 * Emulates a PCI function for driver tests and polices how a driver and a device model use it. A
 * driver's calls arrive through a table of static functions, which find their object through the
 * Instance wrapped around the protocol, check arguments, then give an injected fault its chance,
 * then act. Map turns host memory into an entry in LiveMappings, and the device model's DmaRead
 * and DmaWrite look that entry up by bus address to choose between bounce copy and host memory.
 * Attribute changes are mirrored into the command register, which in turn gates DMA. Install must
 * come before AllocateBuffer and FreeBuffer, since both use the boot services it stores.
 */
#include "FakePciController.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace fwemu {

namespace {

// Set, Enable and Disable refuse a value with a bit outside this set, and the Supported query
// returns it as is.
constexpr uint64_t  kSupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                           EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
// These are the attributes AllocateBuffer accepts. Of the three, only dual-address cycle changes
// the outcome, by lifting the 4 GiB limit on the address.
constexpr uint64_t  kBufferAttributes    = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                                           EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
constexpr uint64_t  kPageSize            = 4096;

// Gives the size of one element. The FIFO and fill widths yield 0, which the BAR and configuration
// paths take as a bad argument, so those paths must test for 0 before they divide by the result.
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

std::string
Hex (uint64_t Value)
{
  // The longest text is "0x", 16 digits and the terminator, 19 characters, so 24 is enough.
  char  Text[24];
  std::snprintf (Text, sizeof (Text), "0x%" PRIX64, Value);
  return Text;
}

const char *
OperationName (EFI_PCI_IO_PROTOCOL_OPERATION Operation)
{
  switch (Operation) {
    case EfiPciIoOperationBusMasterRead:         return "BusMasterRead";
    case EfiPciIoOperationBusMasterWrite:        return "BusMasterWrite";
    case EfiPciIoOperationBusMasterCommonBuffer: return "BusMasterCommonBuffer";
    default:                                     return "?";
  }
}

}  // namespace

FakePciController::FakePciController (uint16_t VendorId, uint16_t DeviceId, uint8_t ClassCode, uint8_t Device, uint8_t Revision)
  : DeviceNumber (Device)
{
  // Protocol members that are not assigned below stay null, so a driver under test that starts to
  // use another PCI I/O service needs it added here first.
  std::memset (&Io, 0, sizeof (Io));
  Io.Owner                   = this;
  Io.Protocol.Mem.Read       = MemRead;
  Io.Protocol.Mem.Write      = MemWrite;
  Io.Protocol.Pci.Read       = ConfigRead;
  Io.Protocol.Pci.Write      = ConfigWrite;
  Io.Protocol.Map            = Map;
  Io.Protocol.Unmap          = Unmap;
  Io.Protocol.AllocateBuffer = AllocateBuffer;
  Io.Protocol.FreeBuffer     = FreeBuffer;
  Io.Protocol.Flush          = Flush;
  Io.Protocol.Attributes     = AttributesOp;
  Io.Protocol.GetLocation    = GetLocation;

  // Configuration space is little-endian: a vendor ID of 0x1234 is stored as 0x34, 0x12. These
  // bytes are set directly because ConfigWrite skips the identification registers.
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
  // Memory decoding starts on and bus mastering off, so the command register begins as 0x02 and
  // device DMA is blocked until the driver enables bus mastering.
  Attributes        = EFI_PCI_IO_ATTRIBUTE_MEMORY;
  InitialAttributes = Attributes;
  SyncCommandRegister ();

  // PciRoot(0x0)/Pci(Device,0x0)/End
  ACPI_HID_DEVICE_PATH  Root;
  PCI_DEVICE_PATH       Pci;
  EFI_DEVICE_PATH_PROTOCOL  End;
  std::memset (&Root, 0, sizeof (Root));
  Root.Header.Type      = ACPI_DEVICE_PATH;
  Root.Header.SubType   = ACPI_DP;
  // Only the low length byte is set, because the node is far shorter than 256 bytes and memset has
  // cleared the high one.
  Root.Header.Length[0] = sizeof (Root);
  Root.HID              = 0x0A0341D0;
  std::memset (&Pci, 0, sizeof (Pci));
  Pci.Header.Type      = HARDWARE_DEVICE_PATH;
  Pci.Header.SubType   = HW_PCI_DP;
  Pci.Header.Length[0] = sizeof (Pci);
  Pci.Device           = Device;
  // End is not cleared beforehand, so each of its fields has to be assigned here.
  End.Type             = END_DEVICE_PATH_TYPE;
  End.SubType          = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End.Length[0]        = sizeof (End);
  End.Length[1]        = 0;
  const uint8_t  *Parts[]  = { reinterpret_cast<const uint8_t *>(&Root), reinterpret_cast<const uint8_t *>(&Pci),
                               reinterpret_cast<const uint8_t *>(&End) };
  const size_t   Sizes[]   = { sizeof (Root), sizeof (Pci), sizeof (End) };
  // The nodes are joined without gaps, as device path walkers step from one to the next by the
  // length in each header: 12 + 6 + 4 = 22 bytes. Install publishes a pointer into this vector, so
  // it must not grow afterwards.
  for (size_t Index = 0; Index < 3; Index++) {
    Path.insert (Path.end (), Parts[Index], Parts[Index] + Sizes[Index]);
  }
}

FakePciController::~FakePciController ()
{
  // The published interfaces point into this object, so they have to be withdrawn before its
  // memory goes. After a successful Uninstall the handle is null and nothing is left to do.
  if ((Bs != nullptr) && (ControllerHandle != nullptr)) {
    Uninstall ();
  }
}

EFI_STATUS
FakePciController::Install (EFI_BOOT_SERVICES *BootServices)
{
  Bs = BootServices;
  // A null handle asks the boot services to create a new one; the second install then adds PCI I/O
  // to that same handle.
  ControllerHandle = nullptr;
  EFI_STATUS  Status = Bs->InstallProtocolInterface (&ControllerHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path.data ());
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Bs->InstallProtocolInterface (&ControllerHandle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &Io.Protocol);
  if (EFI_ERROR (Status)) {
    // Takes the device path back off when PCI I/O could not be added, so a failed Install leaves
    // no half-built handle, and the null handle keeps the destructor from uninstalling.
    Bs->UninstallProtocolInterface (ControllerHandle, &gEfiDevicePathProtocolGuid, Path.data ());
    ControllerHandle = nullptr;
  }
  return Status;
}

EFI_STATUS
FakePciController::Uninstall ()
{
  // PCI I/O goes first because it is the interface a driver holds. If that is refused, the device
  // path and the handle stay in place and the caller can try again once the driver has let go.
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
  // The cast works only while Protocol is the first member of Instance, so that both share one
  // address.
  return (This != nullptr) ? reinterpret_cast<Instance *>(This)->Owner : nullptr;
}

void
FakePciController::AttachBar (uint8_t Bar, emu::RegionHandler *Model, uint64_t Size)
{
  // Only BAR 0 is modelled; a call for another BAR changes nothing. The model is kept as a plain
  // pointer and not owned, so it must outlive its use here or be detached with nullptr.
  if (Bar == 0) {
    Bar0Model = Model;
    Bar0Size  = (Model != nullptr) ? Size : 0;
  }
}

void
FakePciController::FailNth (Op Operation, uint64_t N, EFI_STATUS Status)
{
  // There is one slot for each operation, so a second call for the same operation replaces a fault
  // that is still pending.
  Injections[(size_t)Operation].Countdown = N;
  Injections[(size_t)Operation].Status    = Status;
}

// Counts a call against the armed fault and tells whether this is the one to fail. With N = 3 the
// counter goes to 2, then 1, and the third call reaches 0 and fails. It then stays at 0, so a
// fault fires once. Status is written only when the result is true.
bool
FakePciController::Injected (Op Operation, EFI_STATUS *Status)
{
  Injection  &Entry = Injections[(size_t)Operation];
  if (Entry.Countdown == 0) {
    return false;
  }
  if (--Entry.Countdown != 0) {
    return false;
  }
  *Status = Entry.Status;
  return true;
}

void
FakePciController::Violation (const std::string &What)
{
  Broken.push_back (What);
  if (FailTestOnViolation) {
    // ADD_FAILURE marks the test as failed but does not stop it, so callers still have to return
    // their own error after reporting.
    ADD_FAILURE () << "PCI controller: " << What;
  }
}

void
FakePciController::SetBusWindow (uint64_t Base, uint64_t Limit)
{
  // The base is rounded down to a page because bus addresses keep the host address's offset within
  // its page. Forgetting the translations makes later maps draw from the new window, while live
  // mappings keep the bus addresses they already have.
  WindowBase  = Base & ~(kPageSize - 1);
  WindowLimit = Limit;
  WindowNext  = WindowBase;
  Translations.clear ();
}

void
FakePciController::SyncCommandRegister ()
{
  // Command bits 0 (I/O), 1 (memory) and 2 (bus master) follow the attributes.
  uint8_t  Bits = 0;
  Bits |= (Attributes & EFI_PCI_IO_ATTRIBUTE_IO) ? 0x01 : 0;
  Bits |= (Attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) ? 0x02 : 0;
  Bits |= (Attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) ? 0x04 : 0;
  // Replaces just the three low bits: with memory and bus master on, 0x47 becomes 0x46. A
  // configuration write can change these bits without touching Attributes, and the next attribute
  // change then sets them from Attributes again.
  ConfigSpace[4] = (uint8_t)((ConfigSpace[4] & ~0x07) | Bits);
}

//
// BAR access.
//

EFI_STATUS
FakePciController::CheckBarAccess (Op Kind, VOID *Buffer, size_t Bytes, UINT8 BarIndex, UINT64 Offset, UINTN Count)
{
  if ((Buffer == nullptr) || (Bytes == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (BarIndex != 0) {
    return EFI_UNSUPPORTED;
  }
  // The access must be aligned to its element size and may end exactly at the end of the BAR: four
  // 32-bit elements at 0x10 fit a 0x20-byte BAR. Without a model there is no size to check
  // against, so other offsets are accepted too.
  if ((Bar0Model != nullptr) && ((Offset + Bytes * Count > Bar0Size) || ((Offset % Bytes) != 0))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status;
  // The fault is consulted last, so calls refused for their arguments do not use up the countdown.
  if (Injected (Kind, &Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::MemRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count,
                            VOID *Buffer)
{
  FakePciController  *Self  = Of (This);
  size_t             Bytes  = WidthBytes (Width);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status = Self->CheckBarAccess (Op::MemRead, Buffer, Bytes, BarIndex, Offset, Count);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // The model gets one call for each element, in rising order, so registers with read side
    // effects see the accesses the driver asked for. The low bytes of Value are then copied out,
    // which relies on a little-endian host.
    uint64_t  Value = (Self->Bar0Model != nullptr) ? Self->Bar0Model->Read (Offset + Index * Bytes, (unsigned)Bytes) : ~0ULL;
    std::memcpy (static_cast<uint8_t *>(Buffer) + Index * Bytes, &Value, Bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::MemWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count,
                             VOID *Buffer)
{
  FakePciController  *Self  = Of (This);
  size_t             Bytes  = WidthBytes (Width);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status = Self->CheckBarAccess (Op::MemWrite, Buffer, Bytes, BarIndex, Offset, Count);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (UINTN Index = 0; (Index < Count) && (Self->Bar0Model != nullptr); Index++) {
    // Value starts at zero so that the bytes above a narrow element reach the model as zero.
    uint64_t  Value = 0;
    std::memcpy (&Value, static_cast<const uint8_t *>(Buffer) + Index * Bytes, Bytes);
    Self->Bar0Model->Write (Offset + Index * Bytes, (unsigned)Bytes, Value);
  }
  return EFI_SUCCESS;
}

//
// Configuration space.
//

EFI_STATUS EFIAPI
FakePciController::ConfigRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  FakePciController  *Self = Of (This);
  size_t             Bytes = WidthBytes (Width) * Count;
  // The zero-width test must stand before the modulo, which would otherwise divide by zero. The
  // range must fit the 256 bytes: a 32-bit read at 0xFC passes, while one at 0x100 does not.
  if ((Self == nullptr) || (Buffer == nullptr) || (WidthBytes (Width) == 0) || (Offset + Bytes > Self->ConfigSpace.size ()) ||
      ((Offset % WidthBytes (Width)) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status;
  if (Self->Injected (Op::ConfigRead, &Status)) {
    return Status;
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
  EFI_STATUS  Status;
  if (Self->Injected (Op::ConfigWrite, &Status)) {
    return Status;
  }
  // The identification registers are read-only.
  for (size_t Index = 0; Index < Bytes; Index++) {
    size_t  At = Offset + Index;
    // Protection works byte by byte and in silence: a write that spans protected and ordinary
    // registers changes only the ordinary ones and still succeeds.
    if ((At < 4) || ((At >= 8) && (At < 0x0C)) || ((At >= 0x2C) && (At < 0x30))) {
      continue;
    }
    Self->ConfigSpace[At] = static_cast<const uint8_t *>(Buffer)[Index];
  }
  return EFI_SUCCESS;
}

//
// DMA mapping.
//

bool
FakePciController::BusAddressFor (uintptr_t Host, size_t Bytes, uint64_t *Bus)
{
  // A range inside an earlier translation reuses it, even after the mapping was undone. A range
  // that runs past the end of one gets a fresh translation of its own.
  for (const Translation &T : Translations) {
    if ((Host >= T.HostBase) && (Host - T.HostBase + Bytes <= T.Length)) {
      *Bus = T.BusBase + (Host - T.HostBase);
      return true;
    }
  }
  // Widens the range to whole pages. For host 0x12345F00 and 0x200 bytes, HostBase is 0x12345000
  // and Length 0x2000; in a fresh default window the result is 0xC0000F00 and WindowNext becomes
  // 0xC0002000.
  uintptr_t  HostBase = Host & ~(uintptr_t)(kPageSize - 1);
  size_t     Length   = ((Host + Bytes - HostBase) + kPageSize - 1) & ~(size_t)(kPageSize - 1);
  uint64_t   BusBase  = WindowNext;
  // A bus address never equals the host address it stands for.
  if ((BusBase + (Host - HostBase)) == (uint64_t)Host) {
    // One page is enough: the distance between bus and host address is the same across the range,
    // so once it is not zero no byte matches.
    BusBase += kPageSize;
  }
  // A range that does not fit is refused before WindowNext moves, so a smaller request can still
  // succeed. Space given out is not reclaimed until SetBusWindow starts afresh.
  if ((BusBase < WindowBase) || (BusBase + Length > WindowLimit) || (BusBase + Length < BusBase)) {
    return false;
  }
  WindowNext = BusBase + Length;
  Translations.push_back ({ HostBase, Length, BusBase });
  *Bus = BusBase + (Host - HostBase);
  return true;
}

bool
FakePciController::FromAllocateBuffer (uintptr_t Host, size_t Bytes) const
{
  for (const auto &[Base, Pages] : AllocatedBuffers) {
    // The range must lie within a single allocation; two neighbouring ones are not joined.
    if ((Host >= Base) && (Host - Base + Bytes <= Pages * kPageSize)) {
      return true;
    }
  }
  return false;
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
  // Counts attempts with valid pointers and operation, including those that fail below.
  Self->MapCalls++;
  // FailNextMap clears itself and is looked at before the counted fault, so a call it fails does
  // not advance the FailNth countdown.
  if (Self->FailNextMap != EFI_SUCCESS) {
    EFI_STATUS  Status = Self->FailNextMap;
    Self->FailNextMap  = EFI_SUCCESS;
    return Status;
  }
  EFI_STATUS  Status;
  if (Self->Injected (Op::Map, &Status)) {
    return Status;
  }
  uintptr_t  Host  = reinterpret_cast<uintptr_t>(HostAddress);
  size_t     Bytes = *NumberOfBytes;
  // A short map still succeeds: with a limit of 4096, a request for 8192 returns 4096 in
  // NumberOfBytes, and the driver must notice and map the rest separately.
  if ((Self->MapAtMost != 0) && (Bytes > Self->MapAtMost)) {
    Bytes = Self->MapAtMost;
  }
  if ((Operation == EfiPciIoOperationBusMasterCommonBuffer) && Self->RequireAllocatedCommonBuffers &&
      !Self->FromAllocateBuffer (Host, Bytes)) {
    Self->Violation ("Map of a common buffer at " + Hex (Host) + " that AllocateBuffer did not hand out");
    return EFI_UNSUPPORTED;
  }
  uint64_t  Bus = 0;
  // The zero test comes first so that an empty request takes no window space.
  if ((Bytes == 0) || !Self->BusAddressFor (Host, Bytes, &Bus)) {
    return (Bytes == 0) ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  // The type is qualified because the parameter Mapping hides its name here.
  FakePciController::Mapping  Entry;
  Entry.Operation = Operation;
  Entry.Host      = reinterpret_cast<uint8_t *>(HostAddress);
  Entry.Bus       = Bus;
  Entry.Bytes     = Bytes;
  if (Operation == EfiPciIoOperationBusMasterRead) {
    Entry.Bounce.assign (Entry.Host, Entry.Host + Bytes);       // what the device sees is the memory as it is now
  } else if (Operation == EfiPciIoOperationBusMasterWrite) {
    // The bounce copy starts as zeros and Unmap copies all of it, so bytes the device never wrote
    // become zero in host memory. A driver that counts on their old contents is exposed by this. A
    // common buffer gets no bounce copy.
    Entry.Bounce.assign (Bytes, 0);
  }
  // The token is an opaque number, not a pointer: 0x1000, then 0x1010 and so on. Tokens are not
  // reused, which lets Unmap recognise one that was already unmapped.
  uintptr_t  Token = Self->NextToken;
  Self->NextToken += 0x10;
  Self->LiveMappings[Token]     = std::move (Entry);
  Self->LiveMappingBytes[Token] = Bytes;
  *NumberOfBytes = Bytes;
  *DeviceAddress = Bus;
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
    Self->Violation ("Unmap of an unknown mapping " + Hex (reinterpret_cast<uintptr_t>(Mapping)));
    return EFI_INVALID_PARAMETER;
  }
  // Host memory must still be valid here, as this is when the device's data reaches it. Read
  // mappings and common buffers need no copy back.
  if (It->second.Operation == EfiPciIoOperationBusMasterWrite) {
    std::memcpy (It->second.Host, It->second.Bounce.data (), It->second.Bytes);   // what the device wrote lands now
  }
  // The size map goes first because its key is read through It, which the next erase invalidates.
  Self->LiveMappingBytes.erase (It->first);
  Self->LiveMappings.erase (It);
  return EFI_SUCCESS;
}

const FakePciController::Mapping *
FakePciController::MappingAt (uint64_t BusAddress) const
{
  // Several live mappings may share a bus address; the one with the lowest token, the oldest, is
  // returned, whatever its direction. The pointer holds until that mapping is unmapped.
  for (const auto &[Token, Entry] : LiveMappings) {
    if ((BusAddress >= Entry.Bus) && (BusAddress < Entry.Bus + Entry.Bytes)) {
      return &Entry;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI
FakePciController::AllocateBuffer (EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   VOID **HostAddress, UINT64 Attributes)
{
  FakePciController  *Self = Of (This);
  // Type is only checked for range; the allocation below uses AllocateMaxAddress regardless.
  if ((Self == nullptr) || (HostAddress == nullptr) || (Pages == 0) || (Type >= MaxAllocateType) ||
      ((MemoryType != EfiBootServicesData) && (MemoryType != EfiRuntimeServicesData))) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & ~kBufferAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS  Status;
  if (Self->Injected (Op::AllocateBuffer, &Status)) {
    return Status;
  }
  // Without dual-address cycles the buffer must be reachable with 32 bits.
  EFI_PHYSICAL_ADDRESS  Address = (Attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) ? ~0ULL : 0xFFFFFFFFULL;
  // Address is the highest permitted address on the way in and the allocated one on the way out.
  Status = Self->Bs->AllocatePages (AllocateMaxAddress, MemoryType, Pages, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Self->AllocatedBuffers[(uintptr_t)Address] = Pages;
  *HostAddress = reinterpret_cast<VOID *>((uintptr_t)Address);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakePciController::FreeBuffer (EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress)
{
  FakePciController  *Self = Of (This);
  if ((Self == nullptr) || (HostAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  uintptr_t  Host = reinterpret_cast<uintptr_t>(HostAddress);
  auto       It   = Self->AllocatedBuffers.find (Host);
  if (It == Self->AllocatedBuffers.end ()) {
    Self->Violation ("FreeBuffer of " + Hex (Host) + ", which AllocateBuffer did not hand out");
    return EFI_NOT_FOUND;
  }
  // The count must match the whole allocation. On a mismatch the pages stay allocated and in the
  // ledger, so a correct call can follow.
  if (It->second != Pages) {
    Self->Violation ("FreeBuffer of " + Hex (Host) + " with " + std::to_string (Pages) + " pages; it has " +
                     std::to_string (It->second));
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &[Token, Entry] : Self->LiveMappings) {
    uintptr_t  MappedHost = reinterpret_cast<uintptr_t>(Entry.Host);
    // This is an overlap test, so a partly covered page counts: a mapping of 0x5F00 to 0x6100
    // touches a one-page buffer at 0x5000. The violation is reported once and the pages are freed
    // all the same.
    if ((MappedHost < Host + Pages * kPageSize) && (MappedHost + Entry.Bytes > Host)) {
      Self->Violation ("FreeBuffer of " + Hex (Host) + " while bus address " + Hex (Entry.Bus) + " still maps it");
      break;
    }
  }
  Self->AllocatedBuffers.erase (It);
  return Self->Bs->FreePages ((EFI_PHYSICAL_ADDRESS)Host, Pages);
}

EFI_STATUS EFIAPI
FakePciController::Flush (EFI_PCI_IO_PROTOCOL *This)
{
  return (Of (This) != nullptr) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

//
// The device's DMA port.
//

FakePciController::Mapping *
FakePciController::Resolve (uint64_t Bus, size_t Length, bool DeviceWrites)
{
  Mapping  *Inside = nullptr;
  for (auto &[Token, Entry] : LiveMappings) {
    if ((Bus < Entry.Bus) || (Bus >= Entry.Bus + Entry.Bytes)) {
      continue;
    }
    // The access starts inside but ends beyond: 32 bytes at offset 0x30 of a 64-byte mapping reach
    // 0x50. It is remembered for the message only if nothing else was found.
    if (Bus + Length > Entry.Bus + Entry.Bytes) {
      Inside = (Inside != nullptr) ? Inside : &Entry;
      continue;
    }
    bool  Allowed = (Entry.Operation == EfiPciIoOperationBusMasterCommonBuffer) ||
                    (Entry.Operation == (DeviceWrites ? EfiPciIoOperationBusMasterWrite : EfiPciIoOperationBusMasterRead));
    if (Allowed) {
      return &Entry;
    }
    // A wrong direction replaces a remembered overrun, since this mapping did cover the full
    // access and explains the refusal better.
    Inside = &Entry;
  }
  std::string  What = std::string ("device ") + (DeviceWrites ? "write of " : "read of ") + std::to_string (Length) +
                      " bytes at bus address " + Hex (Bus);
  if (Inside == nullptr) {
    Violation (What + " outside every live mapping");
  } else if (Bus + Length > Inside->Bus + Inside->Bytes) {
    Violation (What + " past the end of the mapping at " + Hex (Inside->Bus) + " (" + std::to_string (Inside->Bytes) + " bytes)");
  } else {
    Violation (What + " against the direction of its " + OperationName (Inside->Operation) + " mapping");
  }
  return nullptr;
}

bool
FakePciController::DmaRead (uint64_t BusAddress, void *Data, size_t Length)
{
  // Tested before the lookup, so an access made while bus mastering is off is counted but raises
  // no violation, even for a bad address.
  if (!BusMasterEnabled ()) {
    BlockedDma++;
    return false;
  }
  Mapping  *Entry = Resolve (BusAddress, Length, false);
  if (Entry == nullptr) {
    return false;
  }
  size_t  At = (size_t)(BusAddress - Entry->Bus);
  // A read mapping serves the snapshot taken by Map, so changes the driver makes afterwards stay
  // unseen by the device. A common buffer is read from host memory directly.
  std::memcpy (Data, (Entry->Operation == EfiPciIoOperationBusMasterRead) ? Entry->Bounce.data () + At : Entry->Host + At, Length);
  DmaAccesses++;
  return true;
}

bool
FakePciController::DmaWrite (uint64_t BusAddress, const void *Data, size_t Length)
{
  if (!BusMasterEnabled ()) {
    BlockedDma++;
    return false;
  }
  Mapping  *Entry = Resolve (BusAddress, Length, true);
  if (Entry == nullptr) {
    return false;
  }
  size_t  At = (size_t)(BusAddress - Entry->Bus);
  // For a write mapping the data waits in the bounce copy until Unmap; a driver that looks at its
  // buffer earlier does not see it.
  std::memcpy ((Entry->Operation == EfiPciIoOperationBusMasterWrite) ? Entry->Bounce.data () + At : Entry->Host + At, Data, Length);
  DmaAccesses++;
  return true;
}

//
// Attributes and location.
//

EFI_STATUS EFIAPI
FakePciController::AttributesOp (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Value, UINT64 *Result)
{
  FakePciController  *Self = Of (This);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status;
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // Get and Supported share one fault counter, and the three changing operations below share
      // another.
      if (Self->Injected (Op::AttributesGet, &Status)) {
        return Status;
      }
      *Result = (Operation == EfiPciIoAttributeOperationGet) ? Self->Attributes : kSupportedAttributes;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // Disable is held to the same rule as Set and Enable: one unsupported bit refuses the whole
      // request and leaves the attributes as they were.
      if ((Value & ~kSupportedAttributes) != 0) {
        return EFI_UNSUPPORTED;
      }
      if (Self->Injected (Op::AttributesChange, &Status)) {
        return Status;
      }
      if (Operation == EfiPciIoAttributeOperationSet) {
        Self->Attributes = Value;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        Self->Attributes |= Value;
      } else {
        Self->Attributes &= ~Value;
      }
      // Without this, BusMasterEnabled, which reads the command register, would miss the change
      // and DMA would go on being blocked or allowed as before.
      Self->SyncCommandRegister ();
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI
FakePciController::GetLocation (EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function)
{
  FakePciController  *Self = Of (This);
  // All four results are required, and none is written when one pointer is missing. The location
  // matches the device path built by the constructor: bus 0, function 0 and the same device
  // number.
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
