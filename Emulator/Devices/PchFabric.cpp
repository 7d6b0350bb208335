/** @file
  Function-disable switches of the PCH's primary fabric.
**/
#include <Devices/PchFabric.h>

namespace emu {

namespace {

// Hides PCI functions when the guest sets their disable bit in a fabric register. Each switch ties
// a port and offset to a device and function. A write to a port's register file is stored, then
// Apply updates the matching functions, and finally the listeners are told.
constexpr uint8_t   kFirstPort       = 0xBA;
constexpr uint32_t  kFunctionDisable = 1u << 8;
constexpr uint16_t  kShadowOffset    = 0x1C;

// ME functions 0-4 of device 22, fabric port 0xBA.
constexpr uint16_t  kMeLp[5] = { 0x0A00, 0x0800, 0x0C00, 0x0B00, 0x0700 };
constexpr uint16_t  kMeH[5]  = { 0x0600, 0x0400, 0x0800, 0x0700, 0x0300 };

}  // namespace

class PchFabric::PortFile : public SidebandRegisterFile {
public:
  PortFile (PchFabric &Owner, uint8_t Port) : mOwner (Owner), mPort (Port) {}

  void Write (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    // The store comes first because Apply reads the bit back through Disabled, and listeners may
    // look at the register too.
    SidebandRegisterFile::Write (Offset, Width, Value);
    mOwner.Apply (mPort, Offset & ~3u);
    for (auto &Listener : mOwner.mListeners) {
      Listener (mPort, Offset & ~3u);
    }
  }

private:
  PchFabric  &mOwner;
  uint8_t    mPort;
};

PchFabric::PchFabric (bool Lp) : Device ("pch-fabric"), mLp (Lp) {}
PchFabric::~PchFabric () = default;

void
PchFabric::Attach (Machine &M)
{
  Device::Attach (M);
  for (unsigned i = 0; i < mPorts.size (); i++) {
    mPorts[i] = std::make_unique<PortFile> (*this, (uint8_t)(kFirstPort + i));
    M.AttachSidebandPort ((uint8_t)(kFirstPort + i), mPorts[i].get ());
  }
  for (uint8_t Fn = 0; Fn < 5; Fn++) {
    // On LP, function 0 lands at 0x0A00 + 0x1C = 0xA1C.
    AddSwitch (kFirstPort, (uint16_t)((mLp ? kMeLp[Fn] : kMeH[Fn]) + kShadowOffset), 22, Fn);
  }
}

void
PchFabric::AddSwitch (uint8_t Port, uint16_t Offset, uint8_t Dev, uint8_t Fn)
{
  mSwitches.push_back ({ Port, Offset, Dev, Fn });
  // Picks up a disable bit that is already set. Ports and machine must be in place by now.
  Apply (Port, Offset);
}

SidebandRegisterFile &
PchFabric::Port (uint8_t Port)
{
  return *mPorts.at (Port - kFirstPort);
}

bool
PchFabric::Disabled (uint8_t Dev, uint8_t Fn) const
{
  for (const auto &S : mSwitches) {
    if ((S.Dev == Dev) && (S.Fn == Fn)) {
      // The first matching switch decides; a function without one counts as enabled.
      return (mPorts.at (S.Port - kFirstPort)->Get32 (S.Offset) & kFunctionDisable) != 0;
    }
  }
  return false;
}

void
PchFabric::Apply (uint8_t Port, uint32_t Offset)
{
  for (const auto &S : mSwitches) {
    // Writes arrive dword-aligned, so the switch offset is aligned before comparing.
    if ((S.Port != Port) || ((S.Offset & ~3u) != Offset)) {
      continue;
    }
    PciFunction  *F = mMachine->FindPciFunction (0, S.Dev, S.Fn);
    if (F != nullptr) {
      F->SetHidden (Disabled (S.Dev, S.Fn));
    }
  }
}

}  // namespace emu
