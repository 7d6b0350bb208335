/*
 * Stands in for firmware services by installing protocol tables in the emulator's handle database,
 * so that module code finds them there as on a machine. Calls arrive through C-style table
 * functions, which recover the owning C++ object from the table pointer and forward to its
 * methods. Those methods work on the emulated NICs or the clock they were given, record what was
 * asked, and answer with scripted results or injected failures. Constructors install and throw on
 * failure. Destructors uninstall first, and deliberately leak any table the database still holds,
 * because its users may still reach that memory.
 */
#include "EmuNet/FirmwareServices.h"

#include <cstring>
#include <stdexcept>

#include <Protocol/ManagedNetwork.h>

#include "EmuNet/Guids.h"

namespace EmuNet {

namespace {

// Uninstalls an interface; false only when the handle database still holds
// it and refuses to give it up.
bool Uninstalled(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Interface) {
  // A null handle means nothing was installed, so it counts as gone. Errors other than
  // EFI_ACCESS_DENIED count as gone too, such as EFI_NOT_FOUND for an interface that has already
  // left the database.
  return Handle == nullptr || Bs->UninstallProtocolInterface(Handle, Guid, Interface) != EFI_ACCESS_DENIED;
}

// Throws only on error codes; UEFI warning statuses pass, because EFI_ERROR is false for them.
void Check(EFI_STATUS Status, const char *What) {
  if (EFI_ERROR(Status)) throw std::runtime_error(std::string("emulated firmware service: ") + What + " failed");
}

// Writes two digits per byte, high nibble first, so 0x4B becomes "4b". Request headers are
// compared as text, so changing the letter case here changes which requests match.
std::u16string HexLower(const uint8_t *Bytes, size_t Count) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Text;
  for (size_t I = 0; I < Count; I++) {
    Text.push_back(Digits[Bytes[I] >> 4]);
    Text.push_back(Digits[Bytes[I] & 15]);
  }
  return Text;
}

// Takes both letter cases and returns -1 for anything else, which the callers turn into nullopt.
int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

std::u16string FromCString(const CHAR16 *Text) {
  std::u16string S;
  if (Text == nullptr) return S;
  while (*Text != 0) S.push_back(*Text++);
  return S;
}

// Value of "&Name=<hex>" (or at the start without '&'); nullopt when absent
// or not hex.
std::optional<std::u16string> Field(const std::u16string &Text, const std::u16string &Name) {
  // The search includes the '&' and the '=', so a name that is only the tail of a longer one does
  // not match. The first occurrence wins.
  size_t At = Text.find(u"&" + Name + u"=");
  if (At == std::u16string::npos) return std::nullopt;
  // Skips '&', the name and '='. For "&WIDTH=108" that is 5 + 2 = 7 characters, which leaves At on
  // the "108".
  At += Name.size() + 2;
  size_t End = Text.find(u'&', At);
  return Text.substr(At, End == std::u16string::npos ? std::u16string::npos : End - At);
}

// Passes an absent field through as nullopt, so callers can chain it with Field and test once.
// Sixteen digits are the most that fit 64 bits, so the shift cannot lose any. "108" gives 0x108,
// or 264.
std::optional<uint64_t> HexNumber(const std::optional<std::u16string> &Text) {
  if (!Text || Text->empty() || Text->size() > 16) return std::nullopt;
  uint64_t V = 0;
  for (char16_t C : *Text) {
    int D = HexDigit(C);
    if (D < 0) return std::nullopt;
    V = (V << 4) | static_cast<uint64_t>(D);
  }
  return V;
}

// HII carries a block's bytes as one number: the last byte first.
std::u16string ValueText(const uint8_t *Bytes, size_t Count) {
  // The bytes {0x01, 0x02} become "0201". ValueBytes undoes this, so the two must keep the same
  // order.
  std::vector<uint8_t> Reversed(Bytes, Bytes + Count);
  std::reverse(Reversed.begin(), Reversed.end());
  return HexLower(Reversed.data(), Reversed.size());
}

// Inverse of ValueText. The text must have exactly two digits per byte, with no leading zeros
// dropped. "0201" with Count 2 fills index 1 with 0x02 first, then index 0 with 0x01.
std::optional<std::vector<uint8_t>> ValueBytes(const std::u16string &Text, size_t Count) {
  if (Text.size() != 2 * Count) return std::nullopt;
  std::vector<uint8_t> Bytes(Count);
  for (size_t I = 0; I < Count; I++) {
    int Hi = HexDigit(Text[2 * I]), Lo = HexDigit(Text[2 * I + 1]);
    if (Hi < 0 || Lo < 0) return std::nullopt;
    Bytes[Count - 1 - I] = static_cast<uint8_t>((Hi << 4) | Lo);
  }
  return Bytes;
}

// The header is the GUID, NAME and PATH part, which identifies the owner whatever range or value
// follows. Text without an OFFSET is returned whole.
std::u16string HeaderOf(const std::u16string &Text) {
  size_t At = Text.find(u"&OFFSET=");
  return At == std::u16string::npos ? Text : Text.substr(0, At);
}

}  // namespace

//
// HII Config Routing.
//
struct NicIp4ConfigHii::Table {
  // Callers get a pointer to this member, and Hii() casts it back to the whole Table to reach
  // Self. Moving it from the start of the struct would break that cast.
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing;  // first
  NicIp4ConfigHii *Self;
  // One instance serves all the owner handles, decoys included, so it must outlive each of those
  // installs.
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
};

namespace {

NicIp4ConfigHii *Hii(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This) {
  return reinterpret_cast<const NicIp4ConfigHii::Table *>(This)->Self;
}

// The table functions hold no logic of their own: they recover the object and pass the arguments
// on unchanged.
EFI_STATUS EFIAPI HiiExtract(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                             EFI_STRING *Progress, EFI_STRING *Results) {
  return Hii(This)->Extract(Request, Progress, Results);
}
EFI_STATUS EFIAPI HiiExport(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI HiiRoute(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration,
                           EFI_STRING *Progress) {
  return Hii(This)->Route(Configuration, Progress);
}
EFI_STATUS EFIAPI HiiBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                   const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                   EFI_STRING *Progress) {
  return Hii(This)->ToConfig(Request, Block, BlockSize, Config, Progress);
}
EFI_STATUS EFIAPI HiiConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Response,
                                   UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress) {
  return Hii(This)->ToBlock(Response, Block, BlockSize, Progress);
}
EFI_STATUS EFIAPI HiiGetAltCfg(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING, const EFI_GUID *,
                               const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *) {
  return EFI_NOT_FOUND;
}
// The Config Access functions refuse every call. The interface marks a handle as a configuration
// owner, while the block data itself travels through Config Routing.
EFI_STATUS EFIAPI AccessExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING, EFI_STRING *,
                                EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AccessRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING, EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AccessCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                 EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

// A private protocol that gives the configuration driver a handle of its own.
EFI_GUID kConfigDriverGuid = {0x6d3c9f6a, 0x1b2e, 0x4f7d, {0x9a, 0x51, 0x0e, 0x2c, 0x44, 0x7b, 0x90, 0x13}};

}  // namespace

// Builds owners only for the NICs that exist now and offer the older configuration; a NIC added
// later gets none. Each owner keeps a plain pointer to its NIC, so the NIC must stay alive while
// requests are built or served.
NicIp4ConfigHii::NicIp4ConfigHii(Network &Net, bool Decoys)
    : Net_(Net), Bs_(Net.Bs()), Table_(std::make_unique<Table>()) {
  EFI_BOOT_SERVICES *Bs = Bs_;
  Table_->Routing = {HiiExtract, HiiExport, HiiRoute, HiiBlockToConfig, HiiConfigToBlock, HiiGetAltCfg};
  Table_->Self = this;
  Table_->Access = {AccessExtract, AccessRoute, AccessCallback};
  Check(Bs->InstallProtocolInterface(&RoutingHandle_, &gEfiHiiConfigRoutingProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &Table_->Routing),
        "HII Config Routing install");
  // This handle acts as the agent in the OpenProtocol calls below, so it has to exist before the
  // first owner is built.
  Check(Bs->InstallProtocolInterface(&DriverHandle_, &kConfigDriverGuid, EFI_NATIVE_INTERFACE, Table_.get()),
        "configuration driver handle");
  for (const auto &N : Net_.Nics()) {
    if (!N->HasOlderConfig()) continue;
    // The decoy comes first, so its handle is created before the real owner's and a search that
    // accepts the first candidate without checking the vendor GUID can meet the wrong one.
    for (bool Decoy : {true, false}) {
      if (Decoy && !Decoys) continue;
      auto O = std::make_unique<Owner>();
      O->Interface = N.get();
      O->NicHandle = N->Handle();
      O->Decoy = Decoy;
      const Bytes &Path = N->DevicePathBytes();
      // The end node is 4 bytes long, so the NIC's device path must hold at least that many.
      O->DevicePath.assign(Path.begin(), Path.end() - 4);  // without the end node
      // A node header is type, subtype and a little-endian 16-bit length. The length 20 covers the
      // 4 header bytes and the 16 GUID bytes appended next.
      Bytes Vendor = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
      const uint8_t *G = reinterpret_cast<const uint8_t *>(&kNicIp4ConfigNvDataGuid);
      Vendor.insert(Vendor.end(), G, G + 16);
      // Changing the last GUID byte is enough to make the decoy's path differ from the real
      // owner's.
      if (Decoy) Vendor.back() ^= 0xFF;
      O->DevicePath.insert(O->DevicePath.end(), Vendor.begin(), Vendor.end());
      O->DevicePath.insert(O->DevicePath.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
      // The null handle makes the database create a new one, and the next install adds to it. The
      // database keeps the address of the path bytes, so DevicePath must not be resized after
      // this.
      Check(Bs->InstallProtocolInterface(&O->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                         O->DevicePath.data()),
            "configuration owner device path");
      Check(Bs->InstallProtocolInterface(&O->Handle, &gEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Table_->Access),
            "HII Config Access install");
      VOID *Sb = nullptr;
      // Records the owner's handle as a child controller of the NIC, with the driver handle as
      // agent. The link between the handles is what matters; the returned interface is not used.
      Check(Bs->OpenProtocol(N->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Sb, DriverHandle_, O->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            "open of the service binding by the configuration owner");
      // Moving the unique_ptr leaves the Owner at the same address, so the installed path pointer
      // stays valid.
      Owners_.push_back(std::move(O));
    }
  }
}

//
// What these stand-ins installed leaves the handle database before its
// memory is freed.  A table the database refuses to give up (EFI_ACCESS_DENIED)
// stays allocated instead.
//
NicIp4ConfigHii::~NicIp4ConfigHii() {
  // The table is shared by all owners and both driver-side installs, so a single refusal is enough
  // to keep it allocated.
  bool Kept = false;
  for (auto &O : Owners_) {
    // The open names the owner's handle as controller, so it is closed while that handle still
    // exists. Removing the last protocol from a handle deletes the handle.
    Bs_->CloseProtocol(O->NicHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, DriverHandle_, O->Handle);
    Kept |= !Uninstalled(Bs_, O->Handle, &gEfiHiiConfigAccessProtocolGuid, &Table_->Access);
    // The path bytes belong to this owner alone, so a refusal here leaks just this Owner and not
    // the shared table.
    if (!Uninstalled(Bs_, O->Handle, &gEfiDevicePathProtocolGuid, O->DevicePath.data())) {
      (void)O.release();
    }
  }
  Kept |= !Uninstalled(Bs_, DriverHandle_, &kConfigDriverGuid, Table_.get());
  Kept |= !Uninstalled(Bs_, RoutingHandle_, &gEfiHiiConfigRoutingProtocolGuid, &Table_->Routing);
  if (Kept) (void)Table_.release();
}

// Returns an empty string for a NIC without a real owner; decoys are skipped. Extract accepts only
// this exact text, so a change here changes what the firmware must send.
std::u16string NicIp4ConfigHii::RequestFor(const Nic &N) const {
  for (const auto &O : Owners_) {
    if (O->Interface != &N || O->Decoy) continue;
    std::u16string Text = u"GUID=" + HexLower(reinterpret_cast<const uint8_t *>(&kNicIp4ConfigNvDataGuid), 16);
    Text += u"&NAME=";
    for (char16_t C : std::u16string(u"EfiNicIp4ConfigVariable")) {
      // Each character becomes four digits, high byte first: 'E' (0x45) gives "0045". This differs
      // from PATH, whose bytes are written in memory order.
      uint8_t Code[2] = {static_cast<uint8_t>(C >> 8), static_cast<uint8_t>(C)};
      Text += HexLower(Code, 2);
    }
    Text += u"&PATH=" + HexLower(O->DevicePath.data(), O->DevicePath.size());
    // The numbers are hexadecimal without a prefix: 108 is 264 bytes, and must agree with
    // kNicIp4BlockSize.
    Text += u"&OFFSET=0&WIDTH=108";
    return Text;
  }
  return u"";
}

EFI_HANDLE NicIp4ConfigHii::OwnerOf(const Nic &N) const {
  for (const auto &O : Owners_) {
    if (O->Interface == &N && !O->Decoy) return O->Handle;
  }
  return nullptr;
}

// Rebuilds the request of each real owner and compares the headers as text. A header with
// upper-case hex digits therefore finds nothing, and neither does a decoy's path.
NicIp4ConfigHii::Owner *NicIp4ConfigHii::FindByHeader(const std::u16string &Header) {
  for (auto &O : Owners_) {
    if (!O->Decoy && HeaderOf(RequestFor(*O->Interface)) == Header) return O.get();
  }
  return nullptr;
}

// Builds the block afresh from the NIC's present state, so a read shows address changes made by
// DHCP or by a test. Only Source and Permanent come from the owner, as last written by Route. The
// offsets must match those that Route reads.
std::vector<uint8_t> NicIp4ConfigHii::BlockOf(const Owner &O) const {
  std::vector<uint8_t> B(kNicIp4BlockSize, 0);
  const Nic &N = *O.Interface;
  B[0] = NET_IFTYPE_ETHERNET;
  // Length of the hardware address whose six bytes follow at offset 3.
  B[2] = 6;
  Mac M = N.Address();
  std::memcpy(&B[3], M.data(), 6);
  std::memcpy(&B[36], &O.Source, 4);
  B[40] = O.Permanent ? 1 : 0;
  // Without an address, the address, mask and route fields stay zero from the initial fill.
  if (N.HasAddress()) {
    Ipv4 Ip = N.StationAddress(), Mask = N.SubnetMask();
    std::memcpy(&B[48], Ip.data(), 4);
    std::memcpy(&B[52], Mask.data(), 4);
  }
  // The conditional yields a temporary vector, and binding it to a const reference keeps it alive
  // to the end of the function.
  const auto &Routes = N.HasAddress() ? N.Routes() : std::vector<EFI_IP4_ROUTE_TABLE>{};
  // The space after offset 72 holds (264 - 72) / 12 = 16 routes; further ones are left out.
  size_t Fits = std::min<size_t>(Routes.size(), (kNicIp4BlockSize - kNicIp4RoutesOffset) / 12);
  // A forced count changes only the number stated in the block. The copy below still uses Fits, so
  // the two can disagree on purpose.
  uint32_t Count = ForcedRouteCount ? *ForcedRouteCount : static_cast<uint32_t>(Fits);
  std::memcpy(&B[56], &Count, 4);
  if (Fits != 0) std::memcpy(&B[kNicIp4RoutesOffset], Routes.data(), Fits * 12);
  return B;
}

// The buffer comes from boot-services pool because ownership passes to the protocol's caller, who
// releases it with FreePool. The size includes the terminating zero. Returns null when the
// allocation fails.
CHAR16 *NicIp4ConfigHii::PoolString(const std::u16string &Text) const {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Net_.Bs()->AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16), &Buffer))) {
    return nullptr;
  }
  std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return static_cast<CHAR16 *>(Buffer);
}

// Progress follows the HII convention: it points at the start of the request until everything has
// succeeded, then at its terminating zero.
EFI_STATUS NicIp4ConfigHii::Extract(const CHAR16 *Request, CHAR16 **Progress, CHAR16 **Results) {
  if (Request == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text = FromCString(Request);
  // Recorded before any check, so requests that fail are logged too.
  ExtractRequests.push_back(Text);
  *Progress = const_cast<CHAR16 *>(Request);
  if (FailExtract) return EFI_NOT_FOUND;
  Owner *O = FindByHeader(HeaderOf(Text));
  // The header alone is not enough: OFFSET and WIDTH must also match, so only the whole block can
  // be read.
  if (O == nullptr || Text != RequestFor(*O->Interface)) return EFI_NOT_FOUND;
  auto Block = BlockOf(*O);
  *Results = PoolString(Text + u"&VALUE=" + ValueText(Block.data(), Block.size()));
  if (*Results == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = const_cast<CHAR16 *>(Request) + Text.size();
  return EFI_SUCCESS;
}

// Writes the bytes carried in VALUE into the caller's block at OFFSET. The text is fully parsed
// before the size check, so a malformed response is reported as such even when the caller only
// asks for the size.
EFI_STATUS NicIp4ConfigHii::ToBlock(const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize, CHAR16 **Progress) {
  if (Response == nullptr || BlockSize == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text = FromCString(Response);
  *Progress = const_cast<CHAR16 *>(Response);
  auto Offset = HexNumber(Field(Text, u"OFFSET"));
  auto Width = HexNumber(Field(Text, u"WIDTH"));
  auto Value = Field(Text, u"VALUE");
  // The limits keep the sum of offset and width from wrapping and bound the allocation made by
  // ValueBytes.
  if (!Offset || !Width || !Value || *Width > 0x10000 || *Offset > 0x10000) return EFI_INVALID_PARAMETER;
  // VALUE must have twice WIDTH digits: a width of 0x108 needs 528.
  auto Bytes = ValueBytes(*Value, *Width);
  if (!Bytes) return EFI_INVALID_PARAMETER;
  // A null Block serves as a size query. The caller learns the bytes needed, offset included:
  // OFFSET=10 and WIDTH=8 give 0x18, or 24.
  if (Block == nullptr || *Offset + *Width > *BlockSize) {
    *BlockSize = *Offset + *Width;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Block + *Offset, Bytes->data(), Bytes->size());
  *Progress = const_cast<CHAR16 *>(Response) + Text.size();
  return EFI_SUCCESS;
}

// Opposite direction to ToBlock: takes the range named by the request out of the caller's block
// and returns the request with VALUE appended, in a pool string that the caller owns. No owner
// lookup takes place, so it works for any header.
EFI_STATUS NicIp4ConfigHii::ToConfig(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize, CHAR16 **Config,
                                     CHAR16 **Progress) {
  if (Request == nullptr || Block == nullptr || Config == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text = FromCString(Request);
  *Progress = const_cast<CHAR16 *>(Request);
  auto Offset = HexNumber(Field(Text, u"OFFSET"));
  auto Width = HexNumber(Field(Text, u"WIDTH"));
  if (!Offset || !Width) return EFI_INVALID_PARAMETER;
  if (*Offset + *Width > BlockSize) return EFI_DEVICE_ERROR;
  *Config = PoolString(Text + u"&VALUE=" + ValueText(Block + *Offset, *Width));
  if (*Config == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = const_cast<CHAR16 *>(Request) + Text.size();
  return EFI_SUCCESS;
}

// Applies a written block to the NIC at once. Only a full block at offset 0 is accepted; nothing
// is recorded or changed until the header, range and value have all been parsed.
EFI_STATUS NicIp4ConfigHii::Route(const CHAR16 *Configuration, CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text = FromCString(Configuration);
  *Progress = const_cast<CHAR16 *>(Configuration);
  Owner *O = FindByHeader(HeaderOf(Text));
  if (O == nullptr) return EFI_NOT_FOUND;
  auto Offset = HexNumber(Field(Text, u"OFFSET"));
  auto Width = HexNumber(Field(Text, u"WIDTH"));
  auto Value = Field(Text, u"VALUE");
  if (!Offset || !Width || !Value || *Offset != 0 || *Width != kNicIp4BlockSize) return EFI_INVALID_PARAMETER;
  auto Block = ValueBytes(*Value, *Width);
  if (!Block) return EFI_INVALID_PARAMETER;
  WrittenBlocks.push_back(*Block);
  const auto &B = *Block;
  uint32_t Source;
  std::memcpy(&Source, &B[36], 4);
  // Kept on the owner so that a later Extract reports the same source and permanence.
  O->Source = Source;
  O->Permanent = B[40] != 0;
  Nic &N = *O->Interface;
  // Source 0 starts the interface's DHCP client and ignores the address fields of the block. Any
  // other value sets them as a static address.
  if (Source == 0) {
    N.StartDhcp();
  } else {
    Ipv4 Ip, Mask;
    std::memcpy(Ip.data(), &B[48], 4);
    std::memcpy(Mask.data(), &B[52], 4);
    uint32_t Count;
    std::memcpy(&Count, &B[56], 4);
    // The count comes from the caller, so it is cut to the 16 entries that fit; the loop then
    // stays inside the block.
    Count = std::min<uint32_t>(Count, (kNicIp4BlockSize - kNicIp4RoutesOffset) / 12);
    std::optional<Ipv4> Gateway;
    for (uint32_t I = 0; I < Count; I++) {
      const uint8_t *R = &B[kNicIp4RoutesOffset + 12 * I];
      // A route entry is subnet, mask and gateway, 4 bytes each. Eight leading zero bytes mean a
      // default route, whose gateway is bytes 8 to 11. If there are several, the last one wins;
      // other routes are not passed on to the NIC.
      if (std::all_of(R, R + 8, [](uint8_t X) { return X == 0; })) Gateway = Ipv4{R[8], R[9], R[10], R[11]};
    }
    N.SetAddress(Ip, Mask, Gateway, {});
  }
  *Progress = const_cast<CHAR16 *>(Configuration) + Text.size();
  return EFI_SUCCESS;
}

//
// CPU architectural protocol.
//
struct CpuArch::Table {
  // CpuGetTimerValue casts the protocol pointer to Table, so this member must stay at the start.
  EFI_CPU_ARCH_PROTOCOL Proto;  // first
  CpuArch *Self;
};

namespace {
EFI_STATUS EFIAPI CpuGetTimerValue(EFI_CPU_ARCH_PROTOCOL *This, UINT32 Index, UINT64 *Value, UINT64 *Period) {
  return reinterpret_cast<CpuArch::Table *>(This)->Self->GetTimerValue(Index, Value, Period);
}
// Cache flushes, interrupt switching and memory attributes have no effect here, so these functions
// just report success.
EFI_STATUS EFIAPI CpuFlush(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI CpuNoArg(EFI_CPU_ARCH_PROTOCOL *) { return EFI_SUCCESS; }
// Interrupts are always reported as enabled, whatever was called before.
EFI_STATUS EFIAPI CpuGetState(EFI_CPU_ARCH_PROTOCOL *, BOOLEAN *State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuInit(EFI_CPU_ARCH_PROTOCOL *, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CpuRegister(EFI_CPU_ARCH_PROTOCOL *, EFI_EXCEPTION_TYPE, EFI_CPU_INTERRUPT_HANDLER) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CpuSetAttributes(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) { return EFI_SUCCESS; }
}  // namespace

CpuArch::CpuArch(EFI_BOOT_SERVICES *Bs, std::function<uint64_t()> ReadClockNs)
    : Table_(std::make_unique<Table>()), Bs_(Bs), ReadClockNs_(std::move(ReadClockNs)) {
  // The last two values are the number of timers, matching the single index that GetTimerValue
  // accepts, and the DMA buffer alignment.
  Table_->Proto = {CpuFlush, CpuNoArg, CpuNoArg, CpuGetState, CpuInit, CpuRegister, CpuGetTimerValue, CpuSetAttributes,
                   1, 4};
  Table_->Self = this;
  Check(Bs_->InstallProtocolInterface(&Handle_, &gEfiCpuArchProtocolGuid, EFI_NATIVE_INTERFACE, &Table_->Proto),
        "CPU architectural protocol install");
}

CpuArch::~CpuArch() {
  // If the database refuses, the table stays allocated, but its Self pointer still names this
  // object.
  if (!Uninstalled(Bs_, Handle_, &gEfiCpuArchProtocolGuid, &Table_->Proto)) (void)Table_.release();
}

EFI_STATUS CpuArch::GetTimerValue(UINT32 Index, UINT64 *Value, UINT64 *Period) {
  // Counts every call, including those rejected or failed below.
  Reads++;
  if (Index != 0 || Value == nullptr) return EFI_INVALID_PARAMETER;
  // FailPeriod affects only callers that pass a Period pointer, so a plain read of the value still
  // works.
  if (FailReads || (Period != nullptr && FailPeriod)) return EFI_DEVICE_ERROR;
  // One nanosecond is 1000000 fs. A clock of 5 ns gives 5 ticks at the default period and 10 at
  // PeriodFs = 500000. The product needs 128 bits, since it would pass 64 bits after about five
  // hours of virtual time. PeriodFs must not be 0.
  unsigned __int128 Ticks = static_cast<unsigned __int128>(ReadClockNs_()) * 1000000u / PeriodFs;
  *Value = static_cast<UINT64>(Ticks);
  if (Period != nullptr) *Period = PeriodFs;
  return EFI_SUCCESS;
}

//
// Wireless connection manager.
//
struct WlanConnectManager::Table {
  // Wlan() casts the protocol pointer back to Table, which works only while this member comes
  // first.
  WLAN_CONNECT_MANAGER_PROTOCOL Proto;  // first
  WlanConnectManager *Self;
};

namespace {
WlanConnectManager *Wlan(WLAN_CONNECT_MANAGER_PROTOCOL *This) {
  return reinterpret_cast<WlanConnectManager::Table *>(This)->Self;
}
EFI_STATUS EFIAPI WlanInitialize(WLAN_CONNECT_MANAGER_PROTOCOL *This) { return Wlan(This)->Initialize(); }
EFI_STATUS EFIAPI WlanConnect(WLAN_CONNECT_MANAGER_PROTOCOL *This, VOID *Ui, UINTN A1, UINTN A2, UINTN A3) {
  return Wlan(This)->Connect(Ui, A1, A2, A3);
}
EFI_STATUS EFIAPI WlanFinish(WLAN_CONNECT_MANAGER_PROTOCOL *This) { return Wlan(This)->Finish(); }
EFI_STATUS EFIAPI WlanSetOption(WLAN_CONNECT_MANAGER_PROTOCOL *This, UINT32 Option, VOID *Value) {
  return Wlan(This)->SetOption(Option, Value);
}
}  // namespace

WlanConnectManager::WlanConnectManager(EFI_BOOT_SERVICES *Bs, Nic *WirelessNic)
    : Table_(std::make_unique<Table>()), Bs_(Bs), Wireless_(WirelessNic) {
  // Only the entries with functions can be called; the three between Finish and SetOption are
  // null.
  Table_->Proto = {WlanInitialize, WlanConnect, WlanFinish, nullptr, nullptr, nullptr, WlanSetOption};
  Table_->Self = this;
  Check(Bs_->InstallProtocolInterface(&Handle_, &gWlanConnectManagerProtocolGuid, EFI_NATIVE_INTERFACE, &Table_->Proto),
        "wireless connection manager install");
}

WlanConnectManager::~WlanConnectManager() {
  if (!Uninstalled(Bs_, Handle_, &gWlanConnectManagerProtocolGuid, &Table_->Proto)) (void)Table_.release();
}

EFI_STATUS WlanConnectManager::Initialize() {
  Initializes++;
  Calls.push_back("Initialize");
  return InitializeResult;
}

// The arguments are stored whatever the outcome, and only those of the latest call are kept. Ui is
// recorded but never dereferenced.
EFI_STATUS WlanConnectManager::Connect(VOID *Ui, UINTN A1, UINTN A2, UINTN A3) {
  Connects++;
  Calls.push_back("ConnectWireless");
  ConnectUi = Ui;
  ConnectArgs[0] = A1;
  ConnectArgs[1] = A2;
  ConnectArgs[2] = A3;
  // The link comes up before the caller sees the result, so media is already present when Connect
  // returns. An error result leaves the link as it was, and without a wireless NIC only the result
  // is scripted.
  if (!EFI_ERROR(ConnectResult) && Wireless_ != nullptr) Wireless_->SetMediaPresent(true);
  return ConnectResult;
}

EFI_STATUS WlanConnectManager::Finish() {
  Finishes++;
  Calls.push_back("Finish");
  return FinishResult;
}

// The call is logged even when Value is null, but Options gets an entry only for a readable value.
EFI_STATUS WlanConnectManager::SetOption(UINT32 Option, VOID *Value) {
  Calls.push_back("SetOption");
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  // Value is read as a single BOOLEAN whatever the option number, and any nonzero byte is stored
  // as true.
  Options.emplace_back(Option, *static_cast<BOOLEAN *>(Value) != 0);
  return EFI_SUCCESS;
}

//
// Presence-only interfaces.
//
PresenceProtocol::PresenceProtocol(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Guid, EFI_HANDLE Handle)
    : Bs_(Bs), Guid_(Guid), Handle_(Handle), Table_(16, 0) {
  // The table is 16 zeroed 64-bit words, or 128 bytes, so any function pointer read from it is
  // null. A null Handle_ is replaced by the newly created handle; otherwise the interface joins
  // the given one.
  Check(Bs_->InstallProtocolInterface(&Handle_, &Guid_, EFI_NATIVE_INTERFACE, Table_.data()), "presence install");
}

PresenceProtocol::~PresenceProtocol() {
  // Moving the vector hands its heap buffer to the leaked copy, so the address that the database
  // holds stays valid after this object is gone.
  if (!Uninstalled(Bs_, Handle_, &Guid_, Table_.data())) (void)new std::vector<uint64_t>(std::move(Table_));
}

}  // namespace EmuNet
