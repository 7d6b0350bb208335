/** @file
  Serial-I/O controllers of the PCH.
**/
#include <Devices/PchFabric.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchSerialIo.h>
#include <Devices/SerialIoI2c.h>

#include <string>

namespace emu {

namespace {

constexpr uint8_t   kPcrPort      = 0xCB;
constexpr uint8_t   kFabricPort   = 0xBC;
// Set in a controller's port register, this hides its PCI function and, unless the latch holds
// too, opens the fixed configuration window.
constexpr uint32_t  kPciConfigOff = 1u << 7;
// Set in the controller's fabric dword, this hides the function without opening a window.
constexpr uint32_t  kFunctionOff  = 1u << 8;
constexpr uint32_t  kPwrmLatch    = 0x624;

struct Location {
  uint8_t   Dev, Fn;
  uint16_t  DeviceIdLp, DeviceIdH;
};

// This table and the ones below share one controller index, so a row may only move if it moves in
// all of them. A device ID of 0 means the PCH variant lacks the controller: without Lp, indexes 4
// and 5 get no function.
constexpr Location  kLocations[PchSerialIo::kControllers] = {
  { 21, 0, 0x9D60, 0xA160 }, { 21, 1, 0x9D61, 0xA161 }, { 21, 2, 0x9D62, 0xA162 }, { 21, 3, 0x9D63, 0xA163 },
  { 25, 2, 0x9D64, 0 },      { 25, 1, 0x9D65, 0 },      { 30, 2, 0x9D29, 0xA129 }, { 30, 3, 0x9D2A, 0xA12A },
  { 30, 0, 0x9D27, 0xA127 }, { 30, 1, 0x9D28, 0xA128 }, { 25, 0, 0x9D66, 0xA166 },
};

constexpr uint8_t   kPwrmBits[PchSerialIo::kControllers] = { 0, 1, 2, 3, 4, 5, 9, 10, 6, 7, 8 };
constexpr uint16_t  kPcrOffsets[PchSerialIo::kControllers] = {
  0x200, 0x204, 0x208, 0x20C, 0x210, 0x214, 0x224, 0x228, 0x218, 0x21C, 0x220,
};
constexpr uint16_t  kFabricLp[PchSerialIo::kControllers] = {
  0x1300, 0x1200, 0x1100, 0x1000, 0x0900, 0x0E00, 0x0B00, 0x0A00, 0x0D00, 0x0C00, 0x0F00,
};
constexpr uint16_t  kFabricH[PchSerialIo::kControllers] = {
  0x1100, 0x1000, 0x0F00, 0x0E00, 0x0000, 0x0000, 0x0A00, 0x0900, 0x0C00, 0x0B00, 0x0D00,
};

// Port registers that report each write. The base class stores the value first because the
// callback, Recompute, reads it back through Pcr.
class PcrFile : public SidebandRegisterFile {
public:
  explicit PcrFile (std::function<void ()> Changed) : mChanged (std::move (Changed)) {}
  void Write (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    SidebandRegisterFile::Write (Offset, Width, Value);
    mChanged ();
  }

private:
  std::function<void ()>  mChanged;
};

}  // namespace

/// A controller's configuration space as its fixed BAR1 shows it.
class PchSerialIo::ConfigWindow : public RegionHandler {
public:
  // Refers to the slot in mFunctions rather than copying the pointer, so the slot must outlive the
  // window.
  explicit ConfigWindow (PciFunction *&Function) : mFunction (Function) {}
  uint64_t Read (uint64_t Offset, unsigned Width) override
  {
    uint64_t  Value = 0;
    // The lowest offset goes into the lowest byte: 86 80 60 9D reads as 0x9D608086. Bytes past the
    // end of configuration space read as 0.
    for (unsigned i = 0; i < Width && Offset + i < PciFunction::kConfigSize; i++) {
      Value |= (uint64_t)mFunction->Get8 ((uint32_t)(Offset + i)) << (8 * i);
    }
    return Value;
  }
  void Write (uint64_t Offset, unsigned Width, uint64_t Value) override
  {
    mFunction->ConfigWrite ((uint32_t)Offset, Width, (uint32_t)Value);
  }

private:
  PciFunction *&mFunction;
};

PchSerialIo::PchSerialIo (bool Lp, PchFabric &Fabric, PchPmcWindows &Pmc, SerialIoI2c *I2c0)
  : Device ("serial-io"), mLp (Lp), mFabric (Fabric), mPmc (Pmc), mI2c0 (I2c0)
{
}

PchSerialIo::~PchSerialIo () = default;

unsigned
PchSerialIo::PwrmBit (unsigned Index)
{
  return kPwrmBits[Index];
}

uint16_t
PchSerialIo::PcrOffset (unsigned Index)
{
  return kPcrOffsets[Index];
}

uint16_t
PchSerialIo::FabricOffset (unsigned Index) const
{
  return mLp ? kFabricLp[Index] : kFabricH[Index];
}

void
PchSerialIo::Attach (Machine &M)
{
  Device::Attach (M);
  mPort = std::make_unique<PcrFile> ([this] { Recompute (); });
  M.AttachSidebandPort (kPcrPort, mPort.get ());

  for (unsigned i = 0; i < kControllers; i++) {
    uint16_t  DeviceId = mLp ? kLocations[i].DeviceIdLp : kLocations[i].DeviceIdH;
    if (DeviceId == 0) {
      continue;
    }

    // Controller 0 can be supplied by mI2c0. Its function is then only borrowed, and mOwned[0] and
    // mRegisters[0] stay empty.
    if ((i == 0) && (mI2c0 != nullptr)) {
      mFunctions[i] = mI2c0->Function ();
    } else {
      mOwned[i]     = std::make_shared<PciFunction> ("serial-io-" + std::to_string (i), 0x8086, DeviceId, 0x0C8000, 0x21);
      mRegisters[i] = std::make_unique<RegisterBlock> (0x1000);
      mOwned[i]->DefineBar (0, BarKind::Mem64, 0x1000, mRegisters[i].get ());
      // The second BAR is plain writable storage here. The window behind it is mapped by Recompute
      // at a fixed address, whatever is written.
      mOwned[i]->SetRwMask (0x18, 4, 0xFFFFF000U);
      mOwned[i]->SetRwMask (0x1C, 4, 0xFFFFFFFFU);
      mOwned[i]->SetRwMask (0x84, 4, 0x00000003U);
      mOwned[i]->SetRwMask (0xA0, 4, 0xFFFFFFFFU);
      M.AddPciFunction (0, kLocations[i].Dev, kLocations[i].Fn, mOwned[i]);
      mFunctions[i] = mOwned[i].get ();
    }

    // Only memory decoding and bus mastering can be switched, on a borrowed function as well.
    mFunctions[i]->SetRwMask (0x04, 2, 0x0006);
    mWindows[i] = std::make_unique<ConfigWindow> (mFunctions[i]);
  }

  mFabric.OnWrite ([this] (uint8_t Port, uint32_t) {
    if (Port == kFabricPort) {
      Recompute ();
    }
  });
  // The latch is sampled before the first Recompute, which depends on it.
  mLatch = mPmc.Pwrm ().Get32 (kPwrmLatch);
  Recompute ();
}

void
PchSerialIo::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }

  // The latch is sampled again only here, so a change to the power-management register has no
  // effect on visibility until such a reset.
  mLatch = mPmc.Pwrm ().Get32 (kPwrmLatch);
  for (unsigned i = 0; i < kControllers; i++) {
    if (mFunctions[i] == nullptr) {
      continue;
    }

    mPort->Set32 (kPcrOffsets[i], 0);
    mFunctions[i]->Set16 (0x04, 0);
    // Address 0 with the type bits of a 64-bit memory BAR.
    mFunctions[i]->Set32 (0x10, 0x4);
    mFunctions[i]->Set32 (0x14, 0);
    mFunctions[i]->Set32 (0x18, 0);
    mFunctions[i]->Set32 (0x1C, 0);
    mFunctions[i]->Set32 (0x84, 0);
  }

  Recompute ();
}

uint32_t
PchSerialIo::Pcr (unsigned Index) const
{
  return mPort->Get32 (kPcrOffsets[Index]);
}

unsigned
PchSerialIo::PowerState (unsigned Index) const
{
  // The controller must exist in this PCH variant; Hidden, by contrast, accepts an absent one and
  // reports it as hidden.
  return mFunctions.at (Index)->Get32 (0x84) & 3;
}

bool
PchSerialIo::Hidden (unsigned Index) const
{
  return (mFunctions.at (Index) == nullptr) || mFunctions[Index]->Hidden ();
}

// Derives visibility and window of each controller from the latch, the fabric bit and the port
// register. It works from current state alone, so it may run after any change and as often as
// needed.
void
PchSerialIo::Recompute ()
{
  for (unsigned i = 0; i < kControllers; i++) {
    if (mFunctions[i] == nullptr) {
      continue;
    }

    bool  ConfigOff = (Pcr (i) & kPciConfigOff) != 0;
    bool  FabricOff = (mFabric.Port (kFabricPort).Get32 (FabricOffset (i) + 0x1Cu) & kFunctionOff) != 0;
    mFunctions[i]->SetHidden (Latched (i) || FabricOff || ConfigOff);

    bool  Window = ConfigOff && !Latched (i);
    // A window ID of 0 means not mapped. Comparing with it keeps repeated calls from mapping a
    // window twice or unmapping one that is gone.
    if (Window && (mWindowIds[i] == 0)) {
      mWindowIds[i] = mMachine->MapMmio (FixedBar0 (i) + 0x1000, 0x1000, mWindows[i].get (), "serial-io-config");
    } else if (!Window && (mWindowIds[i] != 0)) {
      mMachine->Unmap (mWindowIds[i]);
      mWindowIds[i] = 0;
    }
  }
}

}  // namespace emu
