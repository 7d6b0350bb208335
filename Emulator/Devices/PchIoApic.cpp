/** @file
  The PCH's I/O APIC.
**/
#include <Devices/PchIoApic.h>

namespace emu {

namespace {

// Maps an I/O APIC's index and data registers at an address chosen by P2SB configuration register
// 0x64. Follow runs at attach and after P2SB configuration writes, and moves the window when the
// address changes. Data accesses go to ReadRegister and WriteRegister, which pick the register by
// the index written before.
constexpr uint32_t  kIndex   = 0x00;
constexpr uint32_t  kData    = 0x10;
constexpr uint32_t  kDefaultVersion = 0x00170020;

}  // namespace

void
PchIoApic::Attach (Machine &M)
{
  Device::Attach (M);
  mP2sb = M.FindPciFunction (0, 31, 1);
  if (mP2sb != nullptr) {
    auto  Previous = mP2sb->OnConfigWrite;
    mP2sb->OnConfigWrite = [this, Previous] (uint32_t Offset, unsigned Width, uint32_t Value) {
      // The earlier hook is captured and called first, so hooking the function here doesn't cut
      // off another device.
      if (Previous) {
        Previous (Offset, Width, Value);
      }
      Follow ();
    };
  }
  Follow ();
}

void
PchIoApic::Follow ()
{
  uint64_t  Base = kDefaultBase;
  if (mP2sb != nullptr) {
    uint16_t  Select = mP2sb->Get16 (0x64);
    if ((Select & 0x100) != 0) {
      // Bit 8 enables the selection and the low byte gives address bits 12 to 19: 0x102 adds
      // 0x2000 to the default base.
      Base = kDefaultBase | ((uint64_t)(Select & 0xFF) << 12);
    }
  }
  // mRegion is 0 until something is mapped, so the first call maps even if the base already
  // matches.
  if ((Base == mBase) && (mRegion != 0)) {
    return;
  }
  if (mRegion != 0) {
    mMachine->Unmap (mRegion);
  }
  mBase   = Base;
  mRegion = mMachine->MapMmio (Base, 0x1000, "io-apic",
    [this] (uint64_t Offset, unsigned Width) -> uint64_t {
      if (Offset == kIndex) {
        return mIndex;
      }
      if (Offset == kData && Width == 4) {
        return ReadRegister ();
      }
      return 0;
    },
    [this] (uint64_t Offset, unsigned Width, uint64_t Value) {
      if (Offset == kIndex) {
        mIndex = (uint32_t)Value & 0xFF;
      } else if (Offset == kData && Width == 4) {
        WriteRegister ((uint32_t)Value);
      }
    });
}

uint32_t
PchIoApic::ReadRegister () const
{
  if (mIndex == 0) {
    return mId;
  }
  if (mIndex == 1) {
    return mVersion;
  }
  auto  It = mRedirection.find (mIndex);
  return It == mRedirection.end () ? 0 : It->second;
}

void
PchIoApic::WriteRegister (uint32_t Value)
{
  if (mIndex == 0) {
    mId = Value & 0xFF000000U;
  } else if (mIndex == 1) {
    // Only bits 16 to 23 of the version register can be changed.
    mVersion = (mVersion & 0xFF00FFFFU) | (Value & 0x00FF0000U);
  } else if (mIndex >= 0x10) {
    mRedirection[mIndex] = Value;
  }
}

void
PchIoApic::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }
  mIndex   = 0;
  mId      = 0;
  mVersion = kDefaultVersion;
  mRedirection.clear ();
}

}  // namespace emu
