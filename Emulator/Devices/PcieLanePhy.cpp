/** @file
  Gen3 margining on the HSIO lane PHYs: hidden eyes, error counters and
  the root-port registers that report them.
**/
#include <Devices/PcieLanePhy.h>

#include <VirtualClock.h>

#include <algorithm>

namespace emu {

namespace {

// Simulates receiver margins that software can only find by measuring. A lane's hidden eye follows
// from the preset or coefficients in its root port's registers, while margin step and counter
// controls arrive through taps on the PHY sideband ports. Errors are not accumulated in the
// background but worked out from virtual time when a count is read. AttachPort ties lanes to a
// port; until then the port reports its stored registers unchanged and its Gen3 gate stays open.
uint64_t Now () { return fw::VirtualClock::Instance ().NowNs (); }

constexpr uint32_t  kLaneBlock      = 0x200;
constexpr uint32_t  kMarginStep     = 0x1F0;
constexpr uint32_t  kCountControl   = 0x1E4;
constexpr uint32_t  kCountRestart   = 0x1E0;
constexpr uint32_t  kCounting       = 1u << 29;
constexpr uint32_t  kRestart        = 1u << 16;
constexpr int       kNoEyeRate      = 50;

}  // namespace

/// Passes a PHY port's accesses on to its register file and tells the
/// model of every write.
class PcieLanePhy::Tap : public SidebandTarget {
public:
  Tap (PcieLanePhy &Owner, uint8_t Port, SidebandRegisterFile &Inner) : mOwner (Owner), mPort (Port), mInner (Inner) {}
  uint32_t Read (uint32_t Offset, unsigned Width) override { return mInner.Read (Offset, Width); }
  void Write (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    // Taken before the write so that PhyWritten can detect edges. Offsets are dword-aligned, so a
    // byte write to the top of a register is still seen as that register changing.
    uint32_t  Before = mInner.Get32 (Offset & ~3u);
    mInner.Write (Offset, Width, Value);
    mOwner.PhyWritten (mPort, Offset & ~3u, Before, mInner.Get32 (Offset & ~3u));
  }

private:
  PcieLanePhy           &mOwner;
  uint8_t               mPort;
  SidebandRegisterFile  &mInner;
};

PcieLanePhy::PcieLanePhy (PchHsio &Hsio, PchRootPorts &Ports) : Device ("pcie-lane-phy"), mHsio (Hsio), mPorts (Ports) {}
PcieLanePhy::~PcieLanePhy () = default;

void
PcieLanePhy::Attach (Machine &M)
{
  Device::Attach (M);
  for (uint8_t Port : { 0xEA, 0xE9, 0xA9, 0xA8, 0xB0 }) {
    if (mHsio.HasPhy (Port)) {
      // The machine gets a raw pointer; unique_ptr keeps each tap at its address when the vector
      // grows.
      mTaps.push_back (std::make_unique<Tap> (*this, Port, mHsio.Phy (Port)));
      M.AttachSidebandPort (Port, mTaps.back ().get ());
    }
  }
  mPorts.SetGen3Gate ([this] (unsigned Port) { return Gen3Open (Port); });
  mPorts.SetRegisterHook ([this] (unsigned Port, uint32_t Offset, uint32_t Stored) { return PortRead (Port, Offset, Stored); },
                          nullptr);
}

void
PcieLanePhy::AttachPort (unsigned Port, std::vector<unsigned> HsioLanes)
{
  for (unsigned Index = 0; Index < HsioLanes.size (); Index++) {
    mLanes[HsioLanes[Index]].Port  = (int)Port;
    mLanes[HsioLanes[Index]].Index = Index;
  }
  // The move has to follow the loop, which still reads the vector.
  mPortLanes[Port] = std::move (HsioLanes);
}

int
PcieLanePhy::CurrentEye (unsigned Port, unsigned Index)
{
  auto  It = mPortLanes.find (Port);
  if ((It == mPortLanes.end ()) || (Index >= It->second.size ())) {
    // Lanes outside the model get a non-negative eye, so they cannot close the Gen3 gate.
    return 31;
  }
  const LaneState  &L = mLanes[It->second[Index]];
  uint32_t  R450 = mPorts.StoredConfig (Port, 0x450);
  uint32_t  R454 = mPorts.StoredConfig (Port, 0x454);
  uint32_t  R458 = mPorts.StoredConfig (Port, 0x458);
  // Three sources in order of precedence: per-lane presets from 0x22C up, then coefficient pairs,
  // then the preset fields in 0x454.
  if ((R450 & 0x60000) != 0) {
    // Two lanes share a dword: index 3 reads 0x230 and takes bits 24 to 27.
    unsigned  Preset = (mPorts.StoredConfig (Port, 0x22C + 2 * (Index & ~1u)) >> (16 * (Index & 1) + 8)) & 0xF;
    auto      Eye    = L.Presets.find (Preset);
    return (Eye != L.Presets.end ()) ? Eye->second : L.Otherwise;
  }
  if ((R454 & (1u << 31)) != 0) {
    // Positions of the two 6-bit coefficients per lane; lane 2 has its first in 0x454 and its
    // second in 0x458.
    static const struct { uint32_t Reg0, Shift0, Reg1, Shift1; } kFields[4] = {
      { 0x454, 0, 0x454, 6 }, { 0x454, 12, 0x454, 18 }, { 0x454, 24, 0x458, 0 }, { 0x458, 6, 0x458, 12 },
    };
    const auto  &F  = kFields[Index & 3];
    unsigned    C0  = ((F.Reg0 == 0x454 ? R454 : R458) >> F.Shift0) & 0x3F;
    unsigned    C1  = ((F.Reg1 == 0x454 ? R454 : R458) >> F.Shift1) & 0x3F;
    auto        Eye = L.Pairs.find ({ C0, C1 });
    return (Eye != L.Pairs.end ()) ? Eye->second : L.Otherwise;
  }
  // Six bits per lane, so index 2 uses bits 12 to 17.
  unsigned  Preset = (R454 >> (6 * Index)) & 0x3F;
  auto  Eye = L.Presets.find (Preset);
  return (Eye != L.Presets.end ()) ? Eye->second : L.Otherwise;
}

bool
PcieLanePhy::Gen3Open (unsigned Port)
{
  auto  It = mPortLanes.find (Port);
  if (It == mPortLanes.end ()) {
    return true;
  }
  for (unsigned Index = 0; Index < It->second.size (); Index++) {
    // A single negative eye is enough to keep the whole port from Gen3.
    if (CurrentEye (Port, Index) < 0) {
      return false;
    }
  }
  return true;
}

uint64_t
PcieLanePhy::Count (unsigned Lane)
{
  LaneState  &L = mLanes[Lane];
  if (!L.Counting || (L.Port < 0)) {
    return L.Frozen;
  }
  uint8_t   PhyPort = 0;
  uint32_t  Base    = 0;
  mHsio.LaneBlock (Lane, &PhyPort, &Base);
  int       Step = (int)(mHsio.Lane (Lane, kMarginStep) & 0xFF);
  int       Eye  = CurrentEye ((unsigned)L.Port, L.Index);
  // Errors per 100 microseconds. With step 20, eye 15 and ErrorRate 2 the rate is 10, which makes
  // 100 errors after 1 ms. A negative eye gives a fixed rate whatever the step.
  uint64_t  Rate = (Eye < 0) ? kNoEyeRate : (Step > Eye ? (uint64_t)(Step - Eye) * L.ErrorRate : 0);
  // The present rate is applied to the whole time since SinceNs, in full 100 microsecond units.
  return L.Frozen + Rate * ((Now () - L.SinceNs) / 100000);
}

void
PcieLanePhy::PhyWritten (uint8_t PhyPort, uint32_t Offset, uint32_t Before, uint32_t After)
{
  for (auto &[Lane, L] : mLanes) {
    uint8_t   Port = 0;
    uint32_t  Base = 0;
    // A PHY port serves several lanes, each with a 0x200 byte block, so the offset decides which
    // lane is meant.
    if (!mHsio.LaneBlock (Lane, &Port, &Base) || (Port != PhyPort) || (Offset < Base) || (Offset >= Base + kLaneBlock)) {
      continue;
    }
    uint32_t  Register = Offset - Base;
    if ((Register == kCountControl) && ((Before ^ After) & kCounting) != 0) {
      if ((After & kCounting) == 0) {
        // Count must run while Counting is still true; otherwise it would return the old Frozen
        // value.
        L.Frozen   = Count (Lane);
        L.Counting = false;
      } else {
        L.Counting = true;
        L.SinceNs  = Now ();
        L.Frozen   = 0;
        L.Steps.push_back (mHsio.Lane (Lane, kMarginStep) & 0xFF);
      }
    } else if ((Register == kCountRestart) && ((After & ~Before) & kRestart) != 0 && L.Counting) {
      L.Frozen  = 0;
      L.SinceNs = Now ();
    }
  }
}

uint32_t
PcieLanePhy::PortRead (unsigned Port, uint32_t Offset, uint32_t Stored)
{
  auto  It = mPortLanes.find (Port);
  if ((It == mPortLanes.end ()) || ((Offset != 0x450) && (Offset != 0x480))) {
    return Stored;
  }
  if (Offset == 0x480) {
    // The low byte of 0x480 selects a lane by its index within the port. Its count fills the upper
    // 24 bits and saturates there; an index past the last lane reads 0 errors.
    unsigned  Index = Stored & 0xFF;
    uint64_t  Errors = (Index < It->second.size ()) ? Count (It->second[Index]) : 0;
    return (Stored & 0xFF) | (uint32_t)(std::min<uint64_t> (Errors, 0xFFFFFF) << 8);
  }
  uint64_t  Sum = 0;
  for (unsigned Lane : It->second) {
    Sum += Count (Lane);
  }
  // The sum over the port's lanes saturates in the top byte, so 300 errors read as 0xFF.
  return (Stored & 0x00FFFFFF) | ((uint32_t)std::min<uint64_t> (Sum, 0xFF) << 24);
}

}  // namespace emu
