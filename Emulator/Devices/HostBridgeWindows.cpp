/** @file
  The host bridge's MCHBAR window.
**/
#include <Devices/HostBridgeWindows.h>

namespace emu {

void
HostBridgeWindows::Attach (Machine &M)
{
  Device::Attach (M);
  mHost = M.FindPciFunction (0, 0, 0);
  if (mHost == nullptr) {
    return;
  }

  auto  Previous = mHost->OnConfigWrite;
  mHost->OnConfigWrite = [this, Previous] (uint32_t Offset, unsigned Width, uint32_t Value) {
    if (Previous) {
      Previous (Offset, Width, Value);
    }

    Follow ();
  };
  Follow ();
}

void
HostBridgeWindows::Follow ()
{
  uint64_t  Raw  = mHost->Get32 (0x48) | ((uint64_t)mHost->Get32 (0x4C) << 32);
  uint64_t  Base = ((Raw & 1) != 0) ? (Raw & 0x7FFFFF8000ULL) : 0;
  if (Base == mBase) {
    return;
  }

  if (mId != 0) {
    mMachine->Unmap (mId);
    mId = 0;
  }

  mBase = Base;
  if (Base != 0) {
    mId = mMachine->MapMmio (Base, kMchBarSize, &mMchBar, "mchbar");
  }
}

}  // namespace emu
