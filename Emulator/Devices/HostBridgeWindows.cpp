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

  for (auto &O : mOverlays) {
    if (O.Id != 0) {
      mMachine->Unmap (O.Id);
      O.Id = 0;
    }
  }

  mBase = Base;
  if (Base != 0) {
    mId = mMachine->MapMmio (Base, kMchBarSize, &mMchBar, "mchbar");
    MapOverlays ();
  }
}

void
HostBridgeWindows::MapOverlays ()
{
  for (auto &O : mOverlays) {
    if (O.Id == 0) {
      O.Id = mMachine->MapMmio (mBase + O.Offset, O.Size, O.Handler, O.Name);   // later mappings win
    }
  }
}

void
HostBridgeWindows::Overlay (uint32_t Offset, uint32_t Size, RegionHandler *Handler, std::string Name)
{
  mOverlays.push_back ({ Offset, Size, Handler, std::move (Name), 0 });
  if (mBase != 0) {
    MapOverlays ();
  }
}

}  // namespace emu
