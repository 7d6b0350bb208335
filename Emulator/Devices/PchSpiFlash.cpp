/** @file
  The PCH SPI flash controller and its flash parts.
**/
#include <Devices/PchSpiFlash.h>

#include <cstring>

namespace emu {

namespace {

constexpr uint32_t kHsfsDone       = 1u << 0;
constexpr uint32_t kHsfsError      = 1u << 1;
constexpr uint32_t kHsfsInProgress = 1u << 5;
constexpr uint32_t kHsfsLocked     = 1u << 11;
constexpr uint32_t kHsfsGo         = 1u << 16;
// Base 0x7FFF with limit 0. A valid region never has its base above its limit, so the marker
// cannot clash with one.
constexpr uint32_t kRegionUnused   = 0x7FFF;

}  // namespace

PchSpiFlash::PchSpiFlash (bool Lp, std::vector<uint8_t> Image, std::vector<SpiFlashPart> Parts)
  : Device ("spi"), mLp (Lp), mImage (std::move (Image)), mParts (std::move (Parts))
{
}

PchSpiFlash::PchSpiFlash (bool Lp)
  : PchSpiFlash (Lp, BuildFlashImage (FlashLayout::Small ()), { SpiFlashPart{ 1u << 20 } })
{
}

void
PchSpiFlash::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("spi", 0x8086, mLp ? 0x9D24 : 0xA124, 0x0C8000, 0x21);
  mFunction->DefineBar (0, BarKind::Mem32, 0x1000, this);
  mFunction->SetRwMask (0xDC, 1, 0x2F);
  // The BAR is preset and memory decoding is on, so the registers can be reached before firmware
  // assigns anything.
  mFunction->Set32 (0x10, 0xFE010000U);
  mFunction->Set16 (0x04, 0x0002);
  M.AddPciFunction (0, 31, 5, mFunction);
  mRom = M.RomImage ("flash");
  // Fills mRegions, which the copy below depends on.
  LoadDescriptor ();

  // The ROM below 4 GB shows the BIOS region: copy it there once.
  if (mRom != nullptr && mRegions[1] != kRegionUnused) {
    // Base and limit count 4 KB blocks, limit inclusive: 0x03FF0200 covers 0x200000 to 0x3FFFFF.
    uint32_t  Base  = (mRegions[1] & 0x7FFF) << 12;
    uint32_t  Limit = (((mRegions[1] >> 16) & 0x7FFF) << 12) | 0xFFF;
    std::vector<uint8_t>  Bios (mImage.begin () + Base, mImage.begin () + Limit + 1);
    // The region is aligned to the end of the ROM. From here on the ROM holds the live bytes of
    // the region, and Cell sends accesses there instead of to mImage.
    if (Bios.size () <= mRom->size ()) {
      std::memcpy (mRom->data () + mRom->size () - Bios.size (), Bios.data (), Bios.size ());
    } else {
      // A region larger than the ROM is not mirrored; Cell then uses mImage for everything.
      mRom = nullptr;
    }
  }
}

uint32_t
PchSpiFlash::DescriptorDword (uint32_t Offset) const
{
  uint32_t  Value = 0;
  // Reads beyond the image give 0.
  if (Offset + 4 <= mImage.size ()) {
    std::memcpy (&Value, &mImage[Offset], 4);
  }
  return Value;
}

void
PchSpiFlash::LoadDescriptor ()
{
  uint32_t  Map0    = DescriptorDword (0x14);
  uint32_t  Map1    = DescriptorDword (0x18);
  // Section addresses are stored in units of 16 bytes: a field of 0x04 means offset 0x40.
  uint32_t  Regions = ((Map0 >> 16) & 0xFF) << 4;
  for (unsigned n = 0; n < 6; n++) {
    uint32_t  Entry = DescriptorDword (Regions + 4 * n);
    uint32_t  Base  = Entry & 0x7FFF;
    uint32_t  Limit = (Entry >> 16) & 0x7FFF;
    mRegions[n] = (Base > Limit) ? kRegionUnused : (Base | (Limit << 16));
  }
  uint32_t  Master = DescriptorDword (((Map1 & 0xFF) << 4));
  // Read rights go to the low byte and write rights to the high byte, one bit per region. A master
  // entry of 0x00D00B00 gives 0x0D0B.
  mPermissions = (uint16_t)(((Master >> 8) & 0xFF) | (((Master >> 20) & 0xFF) << 8));
}

uint8_t
PchSpiFlash::BiosControl () const
{
  return mFunction->Get8 (0xDC);
}

// Finds the one live copy of a flash byte, or null outside the image. Going through it keeps flash
// cycles and the memory-mapped ROM in agreement.
uint8_t *
PchSpiFlash::Cell (uint32_t Linear)
{
  if (Linear >= mImage.size ()) {
    return nullptr;
  }
  if (mRom != nullptr && mRegions[1] != kRegionUnused) {
    uint32_t  Base  = (mRegions[1] & 0x7FFF) << 12;
    uint32_t  Limit = (((mRegions[1] >> 16) & 0x7FFF) << 12) | 0xFFF;
    if (Linear >= Base && Linear <= Limit) {
      // Counts back from the ROM's end: Linear equal to Limit gives its last byte.
      return mRom->data () + mRom->size () - (Limit + 1 - Linear);
    }
  }
  return &mImage[Linear];
}

uint8_t
PchSpiFlash::FlashByte (uint32_t Linear) const
{
  // Cell only looks up the address, so casting away const changes nothing.
  uint8_t  *C = const_cast<PchSpiFlash *> (this)->Cell (Linear);
  return (C != nullptr) ? *C : 0xFF;
}

std::vector<uint8_t>
PchSpiFlash::FlashBytes (uint32_t Linear, uint32_t Count) const
{
  std::vector<uint8_t>  Out;
  for (uint32_t i = 0; i < Count; i++) {
    Out.push_back (FlashByte (Linear + i));
  }
  return Out;
}

void
PchSpiFlash::SetFlashBytes (uint32_t Linear, const std::vector<uint8_t> &Bytes)
{
  // Sets bytes directly, without the permission checks or bit-clearing rule of a flash cycle.
  // Bytes outside the image are dropped.
  for (size_t i = 0; i < Bytes.size (); i++) {
    if (uint8_t *C = Cell (Linear + (uint32_t)i)) {
      *C = Bytes[i];
    }
  }
}

// Parts lie end to end. With two of 0x800000 bytes, address 0x900000 is in part 1 with PartBase
// 0x800000. An address beyond them returns the number of parts, which callers must check before
// indexing.
unsigned
PchSpiFlash::PartOf (uint32_t Linear, uint32_t &PartBase) const
{
  PartBase = 0;
  for (unsigned i = 0; i < mParts.size (); i++) {
    if (Linear < PartBase + mParts[i].Size) {
      return i;
    }
    PartBase += mParts[i].Size;
  }
  return (unsigned)mParts.size ();
}

int
PchSpiFlash::RegionOf (uint32_t Linear) const
{
  // Where regions overlap, the lowest number wins.
  for (unsigned n = 0; n < 6; n++) {
    if (mRegions[n] == kRegionUnused) {
      continue;
    }
    uint32_t  Base  = (mRegions[n] & 0x7FFF) << 12;
    uint32_t  Limit = (((mRegions[n] >> 16) & 0x7FFF) << 12) | 0xFFF;
    if (Linear >= Base && Linear <= Limit) {
      return (int)n;
    }
  }
  return -1;
}

// Carries out one flash cycle between mFifo and the flash, and returns false if it is refused.
// Write turns that into the error bit seen later.
bool
PchSpiFlash::RunCycle (unsigned Type, uint32_t Address, uint32_t Count)
{
  uint32_t  PartBase = 0;
  unsigned  Part     = PartOf (Address, PartBase);
  bool      Writes   = (Type == 2 || Type == 3 || Type == 4);
  bool      Reads    = (Type == 0);

  if (Part >= mParts.size ()) {
    return false;
  }
  // Program and erase need bit 0 of the BIOS control register.
  if (Writes && (BiosControl () & 0x01) == 0) {
    return false;
  }
  if (Reads || Writes) {
    int  Region = RegionOf (Address);
    uint8_t  Allowed = Reads ? (uint8_t)mPermissions : (uint8_t)(mPermissions >> 8);
    if (Region >= 0 && (Allowed & (1u << Region)) == 0) {
      return false;
    }
  }

  switch (Type) {
    case 0:   // read
      // Added in 64 bits so the sum cannot wrap. The check also ensures Cell returns no null in
      // the loop.
      if ((uint64_t)Address + Count > mImage.size ()) {
        return false;
      }
      for (uint32_t i = 0; i < Count; i++) {
        mFifo[i] = *Cell (Address + i);
      }
      return true;

    case 2: {  // program: clears bits, wraps within the 256-byte page
      uint32_t  Page = Address & ~0xFFu;
      // Four bytes at 0x1FE go to 0x1FE, 0x1FF, 0x100 and 0x101. Bits can only go from 1 to 0;
      // setting them again takes an erase.
      for (uint32_t i = 0; i < Count; i++) {
        *Cell (Page + ((Address + i) & 0xFF)) &= mFifo[i];
      }
      return true;
    }

    case 3:
    case 4: {
      uint32_t  Size = (Type == 3) ? 0x1000 : 0x10000;
      if (Type == 4 && !mParts[Part].Erase64K) {
        return false;
      }
      // Any address within a block erases all of it: 0x12345 with a 4 KB erase clears 0x12000 to
      // 0x12FFF.
      uint32_t  Block = Address & ~(Size - 1);
      if ((uint64_t)Block + Size > mImage.size ()) {
        return false;
      }
      for (uint32_t i = 0; i < Size; i++) {
        *Cell (Block + i) = 0xFF;
      }
      return true;
    }

    case 5: {  // discoverable parameters of the part
      const auto  &Sfdp = mParts[Part].Sfdp;
      for (uint32_t i = 0; i < Count; i++) {
        // Relative to the part, so each part's table starts at offset 0.
        uint32_t  Offset = Address - PartBase + i;
        mFifo[i] = (Offset < Sfdp.size ()) ? Sfdp[Offset] : 0xFF;
      }
      return true;
    }

    case 6: {
      const auto  &Id = mParts[Part].JedecId;
      for (uint32_t i = 0; i < Count; i++) {
        mFifo[i] = (i < Id.size ()) ? Id[i] : 0x00;
      }
      return true;
    }

    case 7:
      if (ConfigLocked) {
        return false;
      }
      mParts[Part].Status = mFifo[0];
      return true;

    case 8:
      // The same status byte fills every position asked for.
      for (uint32_t i = 0; i < Count; i++) {
        mFifo[i] = mParts[Part].Status;
      }
      return true;

    default:
      return false;
  }
}

uint64_t
PchSpiFlash::Read (uint64_t Offset, unsigned Width)
{
  uint32_t  Value = 0;
  if (Offset == 0x04) {
    // Polling moves the cycle along. With BusyPolls at 2, two reads show it in progress and the
    // third shows done or error. StuckBusy keeps it in progress for good.
    if ((mHsfs & kHsfsInProgress) != 0 && !StuckBusy) {
      if (mBusyLeft > 0) {
        mBusyLeft--;
      } else {
        mHsfs &= ~kHsfsInProgress;
        mHsfs |= mCycleError ? kHsfsError : kHsfsDone;
      }
    }
    // The lock bit is added on reading and never kept in mHsfs.
    Value = mHsfs | (ConfigLocked ? kHsfsLocked : 0);
  } else if (Offset == 0x08) {
    Value = mAddress;
  } else if (Offset >= 0x10 && Offset < 0x50) {
    uint64_t  V = 0;
    for (unsigned i = 0; i < Width && Offset + i < 0x50; i++) {
      V |= (uint64_t)mFifo[Offset - 0x10 + i] << (8 * i);
    }
    return V;
  } else if (Offset == 0x50) {
    Value = mPermissions;
  } else if (Offset >= 0x54 && Offset < 0x6C && (Offset % 4) == 0) {
    Value = mRegions[(Offset - 0x54) / 4];
  } else if (Offset == 0xB4) {
    Value = mObservability;
  } else if (Offset == 0xB8) {
    static const uint32_t  kSectionBase[] = { 0x10, 0, 0, 0, 0 };
    // The selector written to 0xB4 holds a section and a dword index: 0x1004 picks section 1,
    // index 1, so the dword 4 bytes into that section.
    unsigned  Section = (mObservability >> 12) & 7;
    uint32_t  Index   = (mObservability >> 2) & 0x3FF;
    uint32_t  Map0 = DescriptorDword (0x14), Map1 = DescriptorDword (0x18);
    uint32_t  Base = 0;
    switch (Section) {
      case 0: Base = kSectionBase[0]; break;
      case 1: Base = (Map0 & 0xFF) << 4; break;
      case 2: Base = ((Map0 >> 16) & 0xFF) << 4; break;
      case 3: Base = (Map1 & 0xFF) << 4; break;
      case 4: Base = ((Map1 >> 16) & 0xFF) << 4; break;
      default: return 0;
    }
    Value = DescriptorDword (Base + Index * 4);
  } else if (Offset == 0xC4 || Offset == 0xC8) {
    // With one part, both capability registers describe it.
    unsigned  Part = (Offset == 0xC4 || mParts.size () == 1) ? 0 : 1;
    Value = (Part < mParts.size () && mParts[Part].Erase64K) ? (1u << 29) : 0;
  } else if (Offset >= 0xF0 && Offset < 0xFC && (Offset % 4) == 0) {
    Value = mStrapOverride[(Offset - 0xF0) / 4];
  }
  uint64_t  Shifted = (uint64_t)Value >> ((Offset % 4) * 8);
  return (Width >= 4) ? Shifted : (Shifted & ((1ULL << (Width * 8)) - 1));
}

void
PchSpiFlash::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (Offset >= 0x10 && Offset < 0x50) {
    for (unsigned i = 0; i < Width && Offset + i < 0x50; i++) {
      mFifo[Offset - 0x10 + i] = (uint8_t)(Value >> (8 * i));
    }
    return;
  }
  if (Offset == 0x08 && Width == 4) {
    mAddress = (uint32_t)Value & 0x7FFFFFF;
    return;
  }
  if (Offset == 0xB4 && Width == 4) {
    mObservability = (uint32_t)Value & 0x7FFC;
    return;
  }
  if (Offset >= 0xF0 && Offset < 0xFC && Width == 4) {
    // Once bit 0 of the first dword is set, all three are frozen until Reset clears it.
    if ((mStrapOverride[0] & 1) == 0) {
      mStrapOverride[(Offset - 0xF0) / 4] = (uint32_t)Value;
    }
    return;
  }
  if (Offset != 0x04) {
    return;
  }
  if (Width != 4) {
    mMachine->Fail ("SPI hardware-sequencing register written with a " + std::to_string (Width) + "-byte access");
  }

  uint32_t  V = (uint32_t)Value;
  // Writing 1 clears done and error, also in the write that starts the next cycle.
  mHsfs &= ~(V & (kHsfsDone | kHsfsError));
  if ((V & kHsfsGo) == 0) {
    // Without the go bit only the cycle type and count fields are stored.
    mHsfs = (mHsfs & (kHsfsDone | kHsfsError | kHsfsInProgress)) | (V & 0x3F1E0000u);
    return;
  }
  if ((mHsfs & kHsfsInProgress) != 0) {
    mMachine->Fail ("SPI cycle started while another is in progress");
  }

  unsigned  Type  = (V >> 17) & 0xF;
  // The field holds the count less one, so 0x3F means 64 bytes, exactly the size of the FIFO
  // window.
  uint32_t  Count = ((V >> 24) & 0x3F) + 1;
  mHsfs       = (mHsfs & (kHsfsDone | kHsfsError)) | (V & 0x3F1E0000u) | kHsfsInProgress;
  // The work happens at once, but its outcome is held in mCycleError until polling ends the cycle.
  mCycleError = !RunCycle (Type, mAddress, Count);
  mBusyLeft   = BusyPolls;
  mCycles.push_back ({ Type, mAddress, Count, mCycleError });
}

void
PchSpiFlash::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }
  mHsfs          = 0;
  mAddress       = 0;
  mObservability = 0;
  mFifo          = {};
  // Only the lock is cleared. The other two override dwords survive, so ApplyCpuStraps below can
  // act on what was written before this reset.
  mStrapOverride[0] = 0;
  mBusyLeft      = 0;
  mFunction->Set8 (0xDC, 0);
  ApplyCpuStraps ();
}

void
PchSpiFlash::ApplyCpuStraps ()
{
  if (mImage.size () < kCpuStrapOffset + 2) {
    return;
  }
  uint16_t  Strap = (uint16_t)(mImage[kCpuStrapOffset] | (mImage[kCpuStrapOffset + 1] << 8));
  // Bit 0 of the second override dword replaces the strap from the image with the third.
  if ((mStrapOverride[1] & 1) != 0) {
    Strap = (uint16_t)mStrapOverride[2];
  }
  mAppliedStrap = Strap;

  const MachineDescription  &D = mMachine->Description ();
  // Bit 0 limits each core to one thread and bits 1 to 3 give the core count. With four cores
  // described, 0x0005 leaves two cores of one thread. A count of 0 or above the described number
  // means all cores.
  unsigned  Threads = (Strap & 1) ? 1 : D.ThreadsPerCore;
  unsigned  Cores   = (Strap >> 1) & 7;
  if (Cores == 0 || Cores > D.Cores) {
    Cores = D.Cores;
  }
  // Does nothing on machines without the topology leaf. The leaves are read first so that
  // registers other than Ebx keep their values.
  for (unsigned n = 0; D.TopologyLeaf && n < mMachine->CpuCount (); n++) {
    LogicalProcessor  &Cpu = mMachine->Cpu (n);
    CpuidRegs         Leaf0 = Cpu.Cpuid (0xB, 0);
    CpuidRegs         Leaf1 = Cpu.Cpuid (0xB, 1);
    // Level 0 reports threads per core, level 1 logical processors per package.
    Leaf0.Ebx = Threads;
    Leaf1.Ebx = Cores * Threads;
    Cpu.SetCpuid (0xB, 0, Leaf0);
    Cpu.SetCpuid (0xB, 1, Leaf1);
  }
  // Cores sit above bit 16, threads below: two cores of one thread give 0x20002.
  mMachine->PokeMsr (0, 0x35, ((uint64_t)Cores << 16) | (Cores * Threads));
  mMachine->Note ("processor straps applied: " + std::to_string (Strap));
}

}  // namespace emu
