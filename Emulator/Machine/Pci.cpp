/** @file
  PCI configuration space: functions with RW/W1C masks, BARs, bridges
  routing configuration cycles by bus range, and BAR decoding.
**/
#include <Machine/Machine.h>

#include <cstring>

namespace emu {

namespace {

// Models PCI configuration space and the routing of accesses to it. A configuration cycle is
// routed from bus 0 down through the bridges by their bus number registers, then applied byte by
// byte under the write masks of the function it reaches. Memory and I/O accesses take another
// path: the tree of functions is flattened, and the first enabled BAR that holds the address, and
// that all bridges above it forward, gets the access through its handler. Both paths read the live
// configuration bytes, so what software writes to a bus number, command or BAR register takes
// effect on the next access.
uint32_t WidthMask32 (unsigned Width)
{
  return Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1);
}

}  // namespace

// The BAR target name is built from mName because Name has already been moved from; this needs
// mName to be declared ahead of mBarTargetName, since members are initialised in declaration
// order.
PciFunction::PciFunction (std::string Name, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode,
                          uint8_t RevisionId, uint8_t HeaderType)
  : mName (std::move (Name)),
    mBarTargetName ("pci-bar/" + mName)
{
  Set16 (0x00, VendorId);
  Set16 (0x02, DeviceId);
  Set8 (0x08, RevisionId);
  // The 24-bit class code is stored low byte first: 0x0C0330 puts 0x30 at 0x09, 0x03 at 0x0A and
  // 0x0C at 0x0B.
  Set8 (0x09, (uint8_t)ClassCode);
  Set8 (0x0A, (uint8_t)(ClassCode >> 8));
  Set8 (0x0B, (uint8_t)(ClassCode >> 16));
  Set8 (0x0E, HeaderType);
  // Command: I/O, memory, bus master, SERR and interrupt disable are RW;
  // status error bits are write-1-to-clear.
  SetRwMask (0x04, 2, 0x0547);
  SetW1cMask (0x06, 2, 0xF900);
  SetRwMask (0x0C, 1, 0xFF);     // cache line size
  SetRwMask (0x0D, 1, 0xFF);     // latency timer
  SetRwMask (0x3C, 1, 0xFF);     // interrupt line
}

uint32_t PciFunction::StoredDword (uint32_t Offset) const
{
  uint32_t  Value;
  std::memcpy (&Value, &mConfig[Offset], 4);
  return Value;
}

// Offsets past the end read 0, which lets Get16 and Get32 run over the end without checks of their
// own.
uint8_t PciFunction::Get8 (uint32_t Offset) const
{
  if (Offset >= kConfigSize) {
    return 0;
  }
  if (!mStoredElsewhere) {
    return mConfig[Offset];
  }
  // The containing dword is fetched and shifted down: for offset 0x42 the dword at 0x40 is shifted
  // right by 16.
  return (uint8_t)(StoredDword (Offset & ~3u) >> (8 * (Offset & 3)));
}

uint16_t PciFunction::Get16 (uint32_t Offset) const
{
  if (!mStoredElsewhere && Offset + 1 < kConfigSize) {
    return (uint16_t)(mConfig[Offset] | (mConfig[Offset + 1] << 8));
  }
  // Going through Get8 covers both a value stored elsewhere and a read at the last byte, whose
  // upper half then comes back as 0.
  return (uint16_t)(Get8 (Offset) | (Get8 (Offset + 1) << 8));
}

uint32_t PciFunction::Get32 (uint32_t Offset) const
{
  if ((Offset & 3) == 0 && Offset < kConfigSize) {
    // The qualified call names the base version, so the plain case takes the bytes straight from
    // mConfig without dispatching to an override.
    return mStoredElsewhere ? StoredDword (Offset) : PciFunction::StoredDword (Offset);
  }
  return (uint32_t)Get16 (Offset) | ((uint32_t)Get16 (Offset + 2) << 16);
}

// Model-side store that ignores the RW and W1C masks, so it can set bits software cannot. There is
// no range check: Offset + 1 must lie inside the configuration space.
void PciFunction::Set16 (uint32_t Offset, uint16_t Value)
{
  mConfig[Offset]     = (uint8_t)Value;
  mConfig[Offset + 1] = (uint8_t)(Value >> 8);
}

void PciFunction::Set32 (uint32_t Offset, uint32_t Value)
{
  // Copies in host byte order, which agrees with the low-byte-first layout of Set16 on a
  // little-endian host.
  std::memcpy (&mConfig[Offset], &Value, 4);
}

// Spreads the mask over bytes, low byte first, replacing what those bytes had: offset 0x04, width
// 2, mask 0x0547 gives 0x47 at 0x04 and 0x05 at 0x05. Bytes past the end are skipped.
void PciFunction::SetRwMask (uint32_t Offset, unsigned Width, uint32_t Mask)
{
  for (unsigned i = 0; i < Width && Offset + i < kConfigSize; i++) {
    mRw[Offset + i] = (uint8_t)(Mask >> (8 * i));
  }
}

void PciFunction::SetW1cMask (uint32_t Offset, unsigned Width, uint32_t Mask)
{
  for (unsigned i = 0; i < Width && Offset + i < kConfigSize; i++) {
    mW1c[Offset + i] = (uint8_t)(Mask >> (8 * i));
  }
}

uint32_t PciFunction::ConfigRead (uint32_t Offset, unsigned Width)
{
  uint32_t  Value = 0;

  // A hidden function answers like an absent one, with all ones in the width of the access.
  // ConfigWrite makes no such check, so a hidden function can still be written, and that is how it
  // can be unhidden.
  if (mHidden) {
    return WidthMask32 (Width);
  }
  for (unsigned i = 0; i < Width && Offset + i < kConfigSize; i++) {
    Value |= (uint32_t)mConfig[Offset + i] << (8 * i);
  }
  return Value;
}

void PciFunction::ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value)
{
  for (unsigned i = 0; i < Width && Offset + i < kConfigSize; i++) {
    uint8_t  Byte = (uint8_t)(Value >> (8 * i));
    uint8_t  &Reg = mConfig[Offset + i];
    // RW bits take the new value first, then W1C bits written as 1 are cleared; bits in neither
    // mask keep their value. With RW 0x0F and W1C 0xF0, writing 0x3A over 0xF5 gives 0xFA, then
    // 0xCA.
    Reg = (uint8_t)((Reg & ~mRw[Offset + i]) | (Byte & mRw[Offset + i]));
    Reg = (uint8_t)(Reg & ~(Byte & mW1c[Offset + i]));
  }
  // The hook runs after the bytes are updated, so it can read the new register state; it receives
  // the value as written, before masking.
  if (OnConfigWrite) {
    OnConfigWrite (Offset, Width, Value);
  }
}

// Sets up a BAR so that the usual sizing probe works: address bits below the size are not writable
// and read back as fixed. The handler is kept as a raw pointer and must outlive its use here.
void PciFunction::DefineBar (unsigned Index, BarKind Kind, uint64_t Size, RegionHandler *Handler, bool Prefetchable)
{
  uint32_t  Offset = 0x10 + 4 * Index;

  // Bad requests are dropped silently. The size must be a power of two for the mask arithmetic
  // below, and a 64-bit BAR needs the next slot for its upper half, so it cannot start at index 5.
  if (Index > 5 || (Kind == BarKind::Mem64 && Index > 4) || Size == 0 || (Size & (Size - 1)) != 0) {
    return;
  }
  mBars[Index] = { Kind, Size, Handler };
  if (Kind == BarKind::Io) {
    // Bit 0 marks an I/O BAR and stays outside the RW mask. For 0x100 bytes the mask is
    // 0xFFFFFF00, so writing all ones reads back 0xFFFFFF01.
    Set32 (Offset, 0x1);
    SetRwMask (Offset, 4, (uint32_t)~(Size - 1) & 0xFFFFFFFCu);
    return;
  }
  uint32_t  Flags = (Kind == BarKind::Mem64 ? 0x4u : 0x0u) | (Prefetchable ? 0x8u : 0x0u);
  Set32 (Offset, Flags);
  // The low four bits hold the type and prefetchable flags and stay read-only: a 64 KB, 64-bit,
  // non-prefetchable BAR probed with all ones reads 0xFFFF0004.
  SetRwMask (Offset, 4, (uint32_t)(~(Size - 1)) & 0xFFFFFFF0u);
  if (Kind == BarKind::Mem64) {
    Set32 (Offset + 4, 0);
    // Sizes above 4 GB also fix bits in the upper half: 8 GB leaves the lower mask 0 and makes
    // this one 0xFFFFFFFE.
    SetRwMask (Offset + 4, 4, (uint32_t)(~(Size - 1) >> 32));
  }
}

namespace {

// Serves the ROM bytes held in memory. Reads past the image return 0xFF per byte, and writes are
// ignored.
class ExpansionRomImage : public RegionHandler {
public:
  explicit ExpansionRomImage (std::vector<uint8_t> Bytes) : mBytes (std::move (Bytes)) {}
  uint64_t Read (uint64_t Offset, unsigned Width) override
  {
    uint64_t  Value = 0;
    for (unsigned i = 0; i < Width; i++) {
      uint8_t  Byte = Offset + i < mBytes.size () ? mBytes[Offset + i] : 0xFF;
      Value |= (uint64_t)Byte << (8 * i);
    }
    return Value;
  }
  void Write (uint64_t, unsigned, uint64_t) override {}

private:
  std::vector<uint8_t>  mBytes;
};

}  // namespace

void PciFunction::DefineExpansionRom (std::vector<uint8_t> Image)
{
  // 2 KB is the smallest size the ROM register can express, as its address field starts at bit 11.
  // The size doubles until the image fits, so 0x900 bytes become 0x1000, padded with 0xFF.
  uint64_t  Size = 0x800;

  while (Size < Image.size ()) {
    Size <<= 1;
  }
  Image.resize (Size, 0xFF);
  mRomImage = std::make_unique<ExpansionRomImage> (std::move (Image));
  // The ROM BAR borrows the handler owned by mRomImage, so the two have to be replaced together.
  mRomBar   = { BarKind::Mem32, Size, mRomImage.get () };
  Set32 (0x30, 0);
  // Bit 0, the ROM enable, is writable along with the address bits: a 0x1000-byte ROM gets the
  // mask 0xFFFFF001.
  SetRwMask (0x30, 4, ((uint32_t)~(Size - 1) & 0xFFFFF800u) | 1u);
}

// Computes the current base from the live registers. A result of 0 means there is nothing to
// decode: an undefined BAR, a disabled ROM or an address not yet assigned. FindBarTarget relies on
// this.
uint64_t PciFunction::BarAddress (unsigned Index) const
{
  if (Index == kRomSlot) {
    return (Get32 (0x30) & 1u) != 0 ? (Get32 (0x30) & 0xFFFFF800u) : 0;
  }

  const Bar  &B = mBars[Index];
  uint32_t   Offset = 0x10 + 4 * Index;

  if (B.Size == 0) {
    return 0;
  }
  if (B.Kind == BarKind::Io) {
    return Get32 (Offset) & ~3u;
  }
  uint64_t  Address = Get32 (Offset) & ~0xFu;
  if (B.Kind == BarKind::Mem64) {
    Address |= (uint64_t)Get32 (Offset + 4) << 32;
  }
  return Address;
}

std::shared_ptr<PciFunction> MakePciBridge (std::string Name, uint16_t VendorId, uint16_t DeviceId)
{
  auto  Bridge = std::make_shared<PciFunction> (std::move (Name), VendorId, DeviceId, 0x060400, 0, 0x01);

  // Bus numbers start at 0, and routing treats a secondary bus of 0 as unassigned, so functions
  // behind a new bridge stay unreachable until software writes this register.
  Bridge->SetRwMask (0x18, 4, 0x00FFFFFF);    // primary, secondary, subordinate bus
  Bridge->SetRwMask (0x20, 4, 0xFFF0FFF0);    // memory base and limit
  Bridge->SetRwMask (0x24, 4, 0xFFF0FFF0);    // prefetchable base and limit
  Bridge->SetRwMask (0x3E, 2, 0x0FFF);        // bridge control
  return Bridge;
}

// ---------------------------------------------------------------------------
// Configuration routing.
// ---------------------------------------------------------------------------

PciFunction &Machine::AddPciFunction (uint8_t Bus, uint8_t Dev, uint8_t Fn, std::shared_ptr<PciFunction> Function,
                                      PciFunction *Bridge)
{
  // Packs the slot into one byte: device 28, function 0 gives 0xE0, and device 31, function 1
  // gives 0xF9.
  uint8_t  Key = (uint8_t)(((Dev & 0x1F) << 3) | (Fn & 7));

  Function->mDev          = Dev & 0x1F;
  Function->mFn           = Fn & 7;
  Function->mMachine      = this;
  Function->mParentBridge = Bridge;
  if (Bridge == nullptr) {
    Function->mBus = Bus;
    mBus0[Key]     = Function;
  } else {
    auto  &List = Bridge->mBehind;
    // A function already in this slot is replaced, so a key appears at most once behind a bridge.
    // The Bus argument plays no part here; the bus number follows from the bridge's secondary bus
    // register.
    for (auto It = List.begin (); It != List.end (); ++It) {
      if (It->first == Key) {
        List.erase (It);
        break;
      }
    }
    List.push_back ({ Key, Function });
  }
  return *Function;
}

void Machine::RemovePciFunction (uint8_t Dev, uint8_t Fn, PciFunction *Bridge)
{
  uint8_t  Key = (uint8_t)(((Dev & 0x1F) << 3) | (Fn & 7));

  if (Bridge == nullptr) {
    mBus0.erase (Key);
    return;
  }
  auto  &List = Bridge->mBehind;
  for (auto It = List.begin (); It != List.end (); ++It) {
    if (It->first == Key) {
      // Erasing invalidates the iterator, so the search must stop here. An empty slot is left
      // without complaint.
      List.erase (It);
      return;
    }
  }
}

namespace {

//
// Looks for (Bus, Key) below a bridge: the functions behind it sit on its
// secondary bus; buses above the secondary up to the subordinate are
// reached through the bridges behind it.  A bridge never passes a cycle
// for a bus outside its range.
//
PciFunction *RouteBehind (PciFunction &Bridge, uint8_t Bus, uint8_t Key,
                          const std::vector<std::pair<uint8_t, std::shared_ptr<PciFunction>>> &Behind)
{
  uint8_t  Secondary   = Bridge.SecondaryBus ();
  uint8_t  Subordinate = Bridge.SubordinateBus ();

  if (Secondary == 0 || Bus < Secondary || Bus > Subordinate) {
    return nullptr;
  }
  for (auto &Entry : Behind) {
    PciFunction  &F = *Entry.second;
    if (Bus == Secondary) {
      if (Entry.first == Key) {
        return &F;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Finds the function a configuration cycle reaches, or null. Bus 0 is a direct lookup. For bus 2
// below a bridge with secondary 1 and subordinate 2, the walk steps to the bridges behind that one
// and looks for one whose secondary is 2.
PciFunction *Machine::RouteConfig (uint8_t Bus, uint8_t Dev, uint8_t Fn) const
{
  uint8_t  Key = (uint8_t)(((Dev & 0x1F) << 3) | (Fn & 7));

  if (Bus == 0) {
    auto  It = mBus0.find (Key);
    return It == mBus0.end () ? nullptr : It->second.get ();
  }
  //
  // Walk down from the bridges of bus 0, following the one whose bus range
  // holds the target bus, level by level.
  //
  std::vector<PciFunction *>  Level;
  for (auto &Entry : mBus0) {
    if (Entry.second->IsBridge ()) {
      Level.push_back (Entry.second.get ());
    }
  }
  while (!Level.empty ()) {
    PciFunction  *Next = nullptr;
    for (PciFunction *Bridge : Level) {
      uint8_t  Secondary   = Bridge->SecondaryBus ();
      uint8_t  Subordinate = Bridge->SubordinateBus ();
      if (Secondary == 0 || Bus < Secondary || Bus > Subordinate) {
        continue;
      }
      if (Bus == Secondary) {
        // The target bus is directly behind this bridge, so the answer is final: an empty slot
        // gives null, and no other bridge is tried.
        return RouteBehind (*Bridge, Bus, Key, Bridge->mBehind);
      }
      // The first bridge whose range holds the bus is followed alone; if two siblings have
      // overlapping ranges, the earlier one in the list takes the cycle.
      Next = Bridge;
      break;
    }
    if (Next == nullptr) {
      return nullptr;
    }
    Level.clear ();
    for (auto &Entry : Next->mBehind) {
      if (Entry.second->IsBridge ()) {
        Level.push_back (Entry.second.get ());
      }
    }
  }
  return nullptr;
}

PciFunction *Machine::FindPciFunction (uint8_t Bus, uint8_t Dev, uint8_t Fn) const
{
  return RouteConfig (Bus, Dev, Fn);
}

uint32_t Machine::PciRead (uint8_t Bus, uint8_t Dev, uint8_t Fn, uint32_t Offset, unsigned Width)
{
  PciFunction  *F = RouteConfig (Bus, Dev, Fn);

  // An odd width is read as a dword here, while PciWrite drops such an access altogether.
  if (Width != 1 && Width != 2 && Width != 4) {
    Width = 4;
  }
  Offset &= 0xFFF;
  // Widths are powers of two, so Width - 1 tests alignment: a 2-byte read at 0x41 leaves 1 and
  // returns 0xFFFF.
  if ((Offset & (Width - 1)) != 0 || F == nullptr) {
    return WidthMask32 (Width);
  }
  return F->ConfigRead (Offset, Width);
}

void Machine::PciWrite (uint8_t Bus, uint8_t Dev, uint8_t Fn, uint32_t Offset, unsigned Width, uint32_t Value)
{
  PciFunction  *F = RouteConfig (Bus, Dev, Fn);

  if (Width != 1 && Width != 2 && Width != 4) {
    return;
  }
  Offset &= 0xFFF;
  if ((Offset & (Width - 1)) != 0 || F == nullptr) {
    return;
  }
  // Trimming the value keeps bits beyond the access width from reaching the OnConfigWrite hook.
  F->ConfigWrite (Offset, Width, Value & WidthMask32 (Width));
}

// ---------------------------------------------------------------------------
// BAR decoding.
// ---------------------------------------------------------------------------

void Machine::CollectFunctions (std::vector<PciFunction *> &Out) const
{
  // Depth-first walk with an explicit stack kept in the machine to avoid allocation. Out is
  // appended to, so the caller clears it first. A bridge comes out before the functions behind it.
  std::vector<PciFunction *>  &Stack = mCollectStack;

  Stack.clear ();
  for (auto &Entry : mBus0) {
    Stack.push_back (Entry.second.get ());
  }
  while (!Stack.empty ()) {
    PciFunction  *F = Stack.back ();
    Stack.pop_back ();
    Out.push_back (F);
    for (auto &Entry : F->mBehind) {
      Stack.push_back (Entry.second.get ());
    }
  }
}

namespace {

//
// Whether a bridge forwards a memory or I/O address to its secondary side:
// decode enabled and the address inside its window.
//
bool BridgeForwards (const PciFunction &B, uint64_t Address, bool Io)
{
  if (Io) {
    if (!B.IoDecode ()) {
      return false;
    }
    // The registers hold address bits 12-15, so the window moves in 4 KB steps: 0x20 and 0x30 give
    // 0x2000 to 0x3FFF. A base above the limit matches nothing.
    uint64_t  Base  = (uint64_t)(B.Get8 (0x1C) & 0xF0) << 8;
    uint64_t  Limit = ((uint64_t)(B.Get8 (0x1D) & 0xF0) << 8) | 0xFFF;
    return Address >= Base && Address <= Limit;
  }
  if (!B.MemoryDecode ()) {
    return false;
  }
  // Memory windows have 1 MB granularity, and the limit includes its whole last megabyte: 0xD000
  // and 0xD010 give 0xD0000000 to 0xD01FFFFF.
  uint64_t  Base   = (uint64_t)(B.Get16 (0x20) & 0xFFF0) << 16;
  uint64_t  Limit  = ((uint64_t)(B.Get16 (0x22) & 0xFFF0) << 16) | 0xFFFFF;
  uint64_t  PBase  = (uint64_t)(B.Get16 (0x24) & 0xFFF0) << 16;
  uint64_t  PLimit = ((uint64_t)(B.Get16 (0x26) & 0xFFF0) << 16) | 0xFFFFF;
  return (Address >= Base && Address <= Limit) || (Address >= PBase && Address <= PLimit);
}

}  // namespace

// Returns the first function with a BAR claiming the address, or null. BarIndex and Base are
// written just on a hit, so callers must test the result before using them.
PciFunction *Machine::FindBarTarget (uint64_t Address, bool Io, unsigned &BarIndex, uint64_t &Base) const
{
  //
  // Every BAR access walks the functions: the walk reuses the machine's
  // lists rather than allocating its own.
  //
  std::vector<PciFunction *>  &All = mBarScanFunctions;

  All.clear ();
  CollectFunctions (All);
  for (PciFunction *F : All) {
    if (Io ? !F->IoDecode () : !F->MemoryDecode ()) {
      continue;
    }
    for (unsigned i = 0; i <= PciFunction::kRomSlot; i++) {
      const PciFunction::Bar  &B = F->BarAt (i);
      if (B.Size == 0 || (B.Kind == BarKind::Io) != Io) {
        continue;
      }
      uint64_t  At = F->BarAddress (i);
      // Subtracting after the lower-bound test avoids the overflow At + Size could have near the
      // top of the address space. For a 64 KB BAR at 0xD0000000, 0xD000FFFF hits and 0xD0010000
      // does not.
      if (At == 0 || Address < At || Address - At >= B.Size) {
        continue;
      }
      bool  Forwarded = true;
      // One bridge on the way up that does not forward the address is enough to make the BAR
      // unreachable.
      for (PciFunction *P = F->mParentBridge; P != nullptr; P = P->mParentBridge) {
        Forwarded = Forwarded && BridgeForwards (*P, Address, Io);
      }
      if (!Forwarded) {
        continue;
      }
      BarIndex = i;
      Base     = At;
      return F;
    }
  }
  return nullptr;
}

// False means no BAR claims the address, leaving Value untouched. A claimed BAR without a handler
// still returns true and reads as all ones.
bool Machine::PciBarRead (uint64_t Address, unsigned Width, bool Io, uint64_t &Value)
{
  unsigned     Index;
  uint64_t     Base;
  PciFunction  *F = FindBarTarget (Address, Io, Index, Base);
  if (F == nullptr) {
    return false;
  }
  const PciFunction::Bar  &B = F->BarAt (Index);
  // A 64-bit shift by 64 is undefined in C++, so full width is handled apart.
  uint64_t  Mask = Width >= 8 ? ~0ULL : ((1ULL << (Width * 8)) - 1);
  mLastBarTarget = F->BarTargetName ();
  Value = B.Handler != nullptr ? (B.Handler->Read (Address - Base, Width) & Mask) : Mask;
  return true;
}

bool Machine::PciBarWrite (uint64_t Address, unsigned Width, bool Io, uint64_t Value)
{
  unsigned     Index;
  uint64_t     Base;
  PciFunction  *F = FindBarTarget (Address, Io, Index, Base);
  if (F == nullptr) {
    return false;
  }
  const PciFunction::Bar  &B = F->BarAt (Index);
  mLastBarTarget = F->BarTargetName ();
  if (B.Handler != nullptr) {
    B.Handler->Write (Address - Base, Width, Value);
  }
  return true;
}

}  // namespace emu
