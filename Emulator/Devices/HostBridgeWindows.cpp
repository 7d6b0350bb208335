/** @file
  The host bridge's register windows (MCHBAR, DMIBAR, EPBAR, GDXCBAR,
  EDRAMBAR) and the device enables of DEVEN.
**/
#include <Devices/HostBridgeWindows.h>

namespace emu {

namespace {

struct DevenDevice {
  uint8_t   Dev, Fn;
  uint32_t  Bit;
};

const DevenDevice  kDevenDevices[] = {
  { 1, 0, 1u << 3 }, { 1, 1, 1u << 2 }, { 1, 2, 1u << 1 }, { 2, 0, 1u << 4 }, { 7, 0, 1u << 14 },
};

// Keeps address bits 12-38, which drops the enable bit and gives 4 KiB alignment.
constexpr uint64_t  kWindowAddressMask = 0x7FFFFFF000ULL;

}  // namespace

// A clear DEVEN bit hides the function and a set one shows it again. Devices that were never added
// are skipped.
void
ApplyDevenPresence (Machine &M)
{
  PciFunction  *Host = M.FindPciFunction (0, 0, 0);
  if (Host == nullptr) {
    return;
  }

  uint32_t  Deven = Host->Get32 (0x54);
  for (const auto &D : kDevenDevices) {
    if (PciFunction *F = M.FindPciFunction (0, D.Dev, D.Fn)) {
      F->SetHidden ((Deven & D.Bit) == 0);
    }
  }
}

// The MCHBAR window has size 0 because mMchBar decodes it instead of its own storage. The handler
// pointers refer to members of this object, so it must stay at one address.
HostBridgeWindows::HostBridgeWindows ()
  : Device ("host-bridge-windows"), mMchBar (*this), mMch (0, "mchbar"), mDmi (kDmiBarSize, "dmibar"),
    mEp (kEpBarSize, "epbar"), mGdxc (kGdxcBarSize, "gdxcbar"), mEdram (kEdramBarSize, "edrambar"),
    mVtd{ Window (0x1000, "vtd0"), Window (0x1000, "vtd1") }, mEpRegisters (*this),
    mVtdRegisters{ VtdRegisters (mVtd[0].Registers), VtdRegisters (mVtd[1].Registers) }
{
  mEp.Handler     = &mEpRegisters;
  mVtd[0].Handler = &mVtdRegisters[0];
  mVtd[1].Handler = &mVtdRegisters[1];
}

void
HostBridgeWindows::VtdEngineDefaults (uint32_t ExtendedCapabilities)
{
  for (auto &Engine : mVtd) {
    Engine.Registers.Set32 (0x10, ExtendedCapabilities);
  }
}

uint64_t
HostBridgeWindows::EpRegisters::Read (uint64_t Offset, unsigned Width)
{
  // Only reads that cover the status byte count as polls. With mVcPolls 2 the counter starts at 3,
  // so two reads show pending and the third shows it cleared. A count of -1 never runs down.
  if (Offset <= 0x26 && Offset + Width > 0x26 && mOwner.mVcPending > 0) {
    if (--mOwner.mVcPending == 0) {
      mOwner.mEp.Registers.Bytes ()[0x26] &= (uint8_t)~0x02;
    }
  }
  return mOwner.mEp.Registers.Read (Offset, Width);
}

void
HostBridgeWindows::EpRegisters::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  mOwner.mEp.Registers.Write (Offset, Width, Value);
  // Byte 0x23 holds the enable bit of the control at 0x20, so writes to its lower bytes alone do
  // not start a negotiation.
  if (Offset <= 0x23 && Offset + Width > 0x23 && (mOwner.mEp.Registers.Get32 (0x20) & 0x80000000u) != 0) {
    mOwner.mEp.Registers.Bytes ()[0x26] |= 0x02;
    mOwner.mVcPending = mOwner.mVcPolls < 0 ? -1 : mOwner.mVcPolls + 1;
    if (mOwner.mVcPolls == 0) {
      mOwner.mEp.Registers.Bytes ()[0x26] &= (uint8_t)~0x02;
    }
  }
}

void
HostBridgeWindows::VtdRegisters::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  // Tested before storing, so the write that sets the lock bit still lands and later ones are
  // dropped, including one that would clear it.
  if ((mStorage.Get32 (0xFF0) & 0x80000000u) != 0) {
    return;                      // locked
  }
  mStorage.Write (Offset, Width, Value);
}

// Makes the lock bit sticky and keeps bit 6 clear once it is set. Writing 0x50 leaves 0x10, and a
// later 0x40 also ends up as 0x10.
void
HostBridgeWindows::FollowSmramc ()
{
  uint8_t  Smramc = mHost->Get8 (0x88);
  if (mSmramLocked) {
    mHost->Set8 (0x88, (uint8_t)((Smramc | 0x10) & ~0x40));
  } else if ((Smramc & 0x10) != 0) {
    mSmramLocked = true;
    mHost->Set8 (0x88, (uint8_t)(Smramc & ~0x40));
  }
}

void
HostBridgeWindows::Attach (Machine &M)
{
  Device::Attach (M);
  mHost = M.FindPciFunction (0, 0, 0);
  if (mHost == nullptr) {
    return;
  }

  // Chains to the hook installed earlier, which would otherwise be lost, and runs it first so that
  // its changes are seen here.
  auto  Previous = mHost->OnConfigWrite;
  mHost->OnConfigWrite = [this, Previous] (uint32_t Offset, unsigned Width, uint32_t Value) {
    if (Previous) {
      Previous (Offset, Width, Value);
    }

    Follow ();
    if (Offset <= 0x88 && Offset + Width > 0x88) {
      FollowSmramc ();
    }
    if (Offset < 0x58 && Offset + Width > 0x54) {
      ApplyDevenPresence (*mMachine);
    }
  };
  Follow ();
  ApplyDevenPresence (M);
}

// Moves a window to the base in Raw, where bit 0 is the enable: 0xFED18001 maps at 0xFED18000. A
// disabled window is recorded as base 0 and left unmapped. An unchanged base returns early, so
// calling this on each config write is cheap.
void
HostBridgeWindows::Place (Window &W, uint64_t Raw, uint64_t AddressMask)
{
  uint64_t  Base = ((Raw & 1) != 0) ? (Raw & AddressMask) : 0;
  if (Base == W.Base) {
    return;
  }

  if (W.Id != 0) {
    mMachine->Unmap (W.Id);
    W.Id = 0;
  }

  W.Base = Base;
  if (Base != 0) {
    RegionHandler  *Handler = (&W == &mMch) ? static_cast<RegionHandler *> (&mMchBar)
                              : (W.Handler != nullptr) ? W.Handler : &W.Registers;
    uint64_t       Size     = (&W == &mMch) ? kMchBarSize : W.Registers.Size ();
    W.Id = mMachine->MapMmio (Base, Size, Handler, W.Name);
  }
}

void
HostBridgeWindows::Follow ()
{
  uint64_t  MchRaw = mHost->Get32 (0x48) | ((uint64_t)mHost->Get32 (0x4C) << 32);
  uint64_t  Before = mMch.Base;

  Place (mMch, MchRaw, 0x7FFFFF8000ULL);
  // When MCHBAR moves, its overlays must move too. They are unmapped and mapped again after the
  // window, because the later mapping wins.
  if (mMch.Base != Before) {
    for (auto &O : mOverlays) {
      if (O.Id != 0) {
        mMachine->Unmap (O.Id);
        O.Id = 0;
      }
    }

    if (mMch.Base != 0) {
      MapOverlays ();
    }
  }

  Place (mDmi, mHost->Get32 (0x68) | ((uint64_t)mHost->Get32 (0x6C) << 32), kWindowAddressMask);
  Place (mEp, mHost->Get32 (0x40) | ((uint64_t)mHost->Get32 (0x44) << 32), kWindowAddressMask);
  // These bases come from registers inside MCHBAR rather than from config space.
  Place (mGdxc, mMchBar.Get32 (0x5420) | ((uint64_t)mMchBar.Get32 (0x5424) << 32), kWindowAddressMask);
  Place (mEdram, mMchBar.Get32 (0x5408) | ((uint64_t)mMchBar.Get32 (0x540C) << 32), 0x7FFFFFC000ULL);
  Place (mVtd[0], mMchBar.Get32 (0x5400) | ((uint64_t)mMchBar.Get32 (0x5404) << 32), kWindowAddressMask);
  Place (mVtd[1], mMchBar.Get32 (0x5410) | ((uint64_t)mMchBar.Get32 (0x5414) << 32), kWindowAddressMask);
}

void
HostBridgeWindows::MapOverlays ()
{
  for (auto &O : mOverlays) {
    // Skips overlays that are already mapped, so Overlay can call this after adding just one.
    if (O.Id == 0) {
      O.Id = mMachine->MapMmio (mMch.Base + O.Offset, O.Size, O.Handler, O.Name);   // later mappings win
    }
  }
}

void
HostBridgeWindows::DecodeDmiBarWith (RegionHandler *Handler)
{
  mDmi.Handler = Handler;
  // The live mapping still uses the old handler, so it has to be redone. Clearing the base gets
  // past the unchanged check in Place, and the enable bit is added back because the stored base
  // lacks it.
  if (mDmi.Id != 0) {
    uint64_t  Base = mDmi.Base;
    mMachine->Unmap (mDmi.Id);
    mDmi.Id   = 0;
    mDmi.Base = 0;
    Place (mDmi, Base | 1, kWindowAddressMask);
  }
}

// With MCHBAR disabled the overlay is only recorded, and Follow maps it once the window gets a
// base.
void
HostBridgeWindows::Overlay (uint32_t Offset, uint32_t Size, RegionHandler *Handler, std::string Name)
{
  mOverlays.push_back ({ Offset, Size, Handler, std::move (Name), 0 });
  if (mMch.Base != 0) {
    MapOverlays ();
  }
}

}  // namespace emu
