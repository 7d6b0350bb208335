/** @file
  The HSIO lane owners and lane PHYs.
**/
#include <Devices/PchHsio.h>

#include <iterator>
#include <string>

namespace emu {

namespace {

// Keeps a register file for each HSIO PHY and finds a lane's registers in them. The group tables
// tie runs of lanes to sideband ports; LaneBlock turns a lane into a port and base offset, which
// Lane and SetLane use to reach the right file. Owner codes are read and written in the file the
// machine holds at kFiaPort, so that file has to be attached before Owner or SetOwner is called.
struct LaneGroup {
  uint8_t   Port;
  unsigned  FirstLane;
  unsigned  LaneCount;
};

const LaneGroup  kLpGroups[] = { { 0xEA, 0, 6 }, { 0xE9, 6, 4 }, { 0xA9, 10, 6 } };
const LaneGroup  kHGroups[]  = { { 0xEA, 0, 6 }, { 0xE9, 6, 8 }, { 0xA9, 14, 8 }, { 0xA8, 22, 8 }, { 0xB0, 30, 4 } };

constexpr uint32_t  kLaneOwnerBase = 0x250;

}  // namespace

PchHsio::PchHsio (bool Lp, bool Generation2) : Device ("hsio"), mLp (Lp), mGeneration2 (Generation2)
{
  for (uint8_t Port : { 0xEA, 0xE9, 0xA9, 0xA8 }) {
    mPhys[Port] = std::make_unique<SidebandRegisterFile> ();
  }
  if (!Lp && Generation2) {
    mPhys[0xB0] = std::make_unique<SidebandRegisterFile> ();
  }
}

void
PchHsio::Attach (Machine &M)
{
  Device::Attach (M);
  for (auto &[Port, File] : mPhys) {
    // mPhys keeps ownership; the machine gets raw pointers.
    M.AttachSidebandPort (Port, File.get ());
  }
}

SidebandRegisterFile &
PchHsio::Phy (uint8_t Port)
{
  auto  It = mPhys.find (Port);
  if (It == mPhys.end ()) {
    // Fail is relied on not to return, since the end iterator is dereferenced next.
    mMachine->Fail ("no HSIO PHY at sideband port " + std::to_string (Port));
  }
  return *It->second;
}

bool
PchHsio::LaneBlock (unsigned Lane, uint8_t *Port, uint32_t *Base) const
{
  const LaneGroup  *Groups = mLp ? kLpGroups : kHGroups;
  // The last H group, port 0xB0, counts only for generation 2, matching the PHYs the constructor
  // creates.
  size_t           Count   = mLp ? std::size (kLpGroups) : (mGeneration2 ? std::size (kHGroups) : std::size (kHGroups) - 1);
  for (size_t Index = 0; Index < Count; Index++) {
    // On H, lane 15 falls in the group that starts at lane 14, giving port 0xA9 and base 0x200.
    if (Lane >= Groups[Index].FirstLane && Lane < Groups[Index].FirstLane + Groups[Index].LaneCount) {
      *Port = Groups[Index].Port;
      *Base = (Lane - Groups[Index].FirstLane) * 0x200;
      return true;
    }
  }
  return false;
}

uint32_t
PchHsio::Lane (unsigned Lane, uint32_t Offset)
{
  uint8_t   Port = 0;
  uint32_t  Base = 0;
  if (!LaneBlock (Lane, &Port, &Base)) {
    mMachine->Fail ("no HSIO lane " + std::to_string (Lane));
  }
  return Phy (Port).Get32 (Base + Offset);
}

void
PchHsio::SetLane (unsigned Lane, uint32_t Offset, uint32_t Value)
{
  uint8_t   Port = 0;
  uint32_t  Base = 0;
  if (!LaneBlock (Lane, &Port, &Base)) {
    mMachine->Fail ("no HSIO lane " + std::to_string (Lane));
  }
  Phy (Port).Set32 (Base + Offset, Value);
}

uint8_t
PchHsio::Owner (unsigned Lane)
{
  // One nibble a lane: lane 10 is bits 8 to 11 of the dword at 0x254.
  uint32_t  Value = mMachine->SidebandFile (kFiaPort)->Get32 (kLaneOwnerBase + 4 * (Lane / 8));
  return (uint8_t)((Value >> (4 * (Lane % 8))) & 0xF);
}

void
PchHsio::SetOwner (unsigned Lane, uint8_t Code)
{
  SidebandRegisterFile  *Fia   = mMachine->SidebandFile (kFiaPort);
  uint32_t              Offset = kLaneOwnerBase + 4 * (Lane / 8);
  unsigned              Shift  = 4 * (Lane % 8);
  Fia->Set32 (Offset, (Fia->Get32 (Offset) & ~(0xFu << Shift)) | ((uint32_t)(Code & 0xF) << Shift));
}

}  // namespace emu
