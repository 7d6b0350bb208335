/** @file
  Root ports on bus 0 over their controllers' configuration storage, and
  the link behind each port.
**/
#include <Devices/PchRootPort.h>

#include <VirtualClock.h>

#include <algorithm>

namespace emu {

namespace {

// Puts root ports on bus 0 whose registers live in the PCIe controllers, and models the link
// behind each port. Configuration accesses and sideband messages both pass through a controller's
// ReadPort and WritePort, whose observer calls ReadPortDword to overlay live link status and
// PortWritten to react to control bits. A port number splits into controller (Port / 4) and index
// (Port % 4). With mDetailed off a link is just up or down; with it on, Train also settles speed,
// failure and holding. Nothing is scheduled: a link is up once the virtual clock has reached
// UpAtNs.
const uint8_t  kControllerPorts[] = { 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC9 };

// A root port without register storage of its own: reads, writes and the base class's StoredDword
// all go to the controller, so the sideband and configuration space see the same values.
class RootPortFunction : public PciFunction {
public:
  RootPortFunction (PcieController &Controller, unsigned Index, uint16_t DeviceId)
    : PciFunction ("root-port", 0x8086, DeviceId, 0x060400, 0, 0x81), mController (Controller), mIndex (Index)
  {
    mStoredElsewhere = true;
    uint32_t  &Id = mController.PortConfig (mIndex, 0);
    // The defaults go in only where the storage is still 0, so values already there are kept.
    if (Id == 0) {
      Id = 0x8086u | ((uint32_t)DeviceId << 16);
    }
    // A PCI-to-PCI bridge (class 0x0604) with a type-1 header on a
    // multi-function device.
    uint32_t  &Class = mController.PortConfig (mIndex, 0x08);
    if (Class == 0) {
      Class = 0x06040000u;
    }
    uint32_t  &Header = mController.PortConfig (mIndex, 0x0C);
    if (Header == 0) {
      Header = 0x00810000u;
    }
  }

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override
  {
    if (Hidden ()) {
      // A hidden function reads as all ones, as an absent one does: 0xFF for a byte.
      return (Width >= 4) ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
    }
    uint32_t  Dword = mController.ReadPort (mIndex, Offset);
    uint32_t  Value = Dword >> (8 * (Offset & 3));
    return (Width >= 4) ? Value : (Value & ((1u << (8 * Width)) - 1));
  }

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    // Merges with the stored dword, not with ReadPort's result; otherwise a narrow write would
    // store the live link status into the register.
    uint32_t  Dword = mController.PortConfig (mIndex, Offset & ~3u);
    uint32_t  Mask  = (Width >= 4) ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
    unsigned  Shift = 8 * (Offset & 3);
    mController.WritePort (mIndex, Offset, (Dword & ~(Mask << Shift)) | ((Value & Mask) << Shift));
  }

protected:
  // Routing through the port and decoding below it follow the registers
  // the controller holds.
  uint32_t StoredDword (uint32_t Offset) const override { return mController.PortConfig (mIndex, Offset); }

private:
  PcieController  &mController;
  unsigned        mIndex;
};

uint64_t Now () { return fw::VirtualClock::Instance ().NowNs (); }

}  // namespace

/// The link model of one controller's four ports.
class PchRootPorts::LinkObserver : public PortObserver {
public:
  LinkObserver (PchRootPorts &Ports, unsigned FirstPort) : mPorts (Ports), mFirstPort (FirstPort) {}
  uint32_t Read (unsigned Index, uint32_t Offset, uint32_t Stored) override
  {
    // Controller-local indexes become port numbers: index 2 on the controller starting at port 4
    // is port 6.
    return mPorts.ReadPortDword (mFirstPort + Index, Offset, Stored);
  }
  void Written (unsigned Index, uint32_t Offset, uint32_t Before) override
  {
    mPorts.PortWritten (mFirstPort + Index, Offset, Before);
  }

private:
  PchRootPorts  &mPorts;
  unsigned      mFirstPort;
};

PchRootPorts::PchRootPorts (PchPcieControllers &Controllers, unsigned Count, uint16_t FirstDeviceId)
  : Device ("root-ports"), mControllers (Controllers), mCount (Count), mFirstDeviceId (FirstDeviceId), mLinks (Count)
{
  // One observer per group of four ports, and no more groups than the six controllers listed.
  for (unsigned First = 0; First < Count && First / 4 < sizeof (kControllerPorts); First += 4) {
    mObservers.push_back (std::make_unique<LinkObserver> (*this, First));
    // The controller gets a raw pointer; mObservers owns the observer.
    mControllers.Controller (kControllerPorts[First / 4])->SetObserver (mObservers.back ().get ());
  }
}

// The controllers were added to the machine first and are not touched here.
PchRootPorts::~PchRootPorts () = default;

void
PchRootPorts::Attach (Machine &M)
{
  Device::Attach (M);
  for (unsigned Port = 0; Port < mCount && Port / 4 < sizeof (kControllerPorts); Port++) {
    // Port 13, for example, becomes device 29 function 5 and uses index 1 of the controller at
    // 0xE3.
    uint8_t  Device = (Port < 8) ? 28 : (Port < 16) ? 29 : 27;
    auto     Function = std::make_shared<RootPortFunction> (*mControllers.Controller (kControllerPorts[Port / 4]), Port % 4,
                                                           (uint16_t)(mFirstDeviceId + Port));
    mFunctions.push_back (&M.AddPciFunction (0, Device, Port % 8, Function));
  }
}

void
PchRootPorts::SetLaneConfig (unsigned FirstPort, unsigned Config)
{
  // The lane split of all four ports sits in bits 14 and 15 of the first port's register 0xFC.
  uint32_t  &Dword = mControllers.Controller (kControllerPorts[FirstPort / 4])->PortConfig (0, 0xFC);
  Dword = (Dword & ~0xC000u) | ((Config & 3u) << 14);
}

uint32_t
PchRootPorts::Config (unsigned Port, uint32_t Offset)
{
  // Goes through the observer and so returns live status, unlike Stored and StoredLinkControl.
  return mControllers.Controller (kControllerPorts[Port / 4])->ReadPort (Port % 4, Offset);
}

uint32_t
PchRootPorts::StoredLinkControl (unsigned Port)
{
  // Reads storage directly because ReadPortDword gets here through LinkActive and LinkDisabled;
  // going through ReadPort would recurse without end.
  return mControllers.Controller (kControllerPorts[Port / 4])->PortConfig (Port % 4, kLinkControl);
}

void
PchRootPorts::SetLinkPartner (unsigned Port, bool Present)
{
  Link  &L = mLinks.at (Port);
  L.Partner   = Present;
  // The partner counts as trained at once, with no retrain delay. A port number outside mLinks
  // throws in at().
  L.Retrained = true;
  L.UpAtNs    = Now ();
}

void
PchRootPorts::SetRetrainTime (unsigned Port, uint64_t Nanoseconds)
{
  mLinks.at (Port).RetrainNs = Nanoseconds;
}

void
PchRootPorts::SetNeverRetrains (unsigned Port, bool Never)
{
  // Takes effect at the next training; a link that is already up stays up.
  mLinks.at (Port).NeverRetrains = Never;
}

uint32_t
PchRootPorts::Stored (unsigned Port, uint32_t Offset)
{
  return mControllers.Controller (kControllerPorts[Port / 4])->PortConfig (Port % 4, Offset & ~3u);
}

void
PchRootPorts::SetPartnerLink (unsigned Port, const PartnerLink &Partner)
{
  Link  &L = mLinks.at (Port);
  L.Caps     = Partner;
  L.Detailed = true;
  SetLinkPartner (Port, true);
  // A link comes up at 2.5 GT/s; only a retrain moves it to a higher speed.
  L.Failed = false;
  // Set after SetLinkPartner, which leaves the speed and failure state as they were.
  L.Speed  = 1;
  L.UpAtNs = Now ();
}

void
PchRootPorts::ResetPartner (unsigned Port)
{
  Link  &L = mLinks.at (Port);
  // Train looks at this for partners whose Gen3NeedsReset is set.
  L.WasReset = true;
  L.Resets++;
}

bool
PchRootPorts::LinkDisabled (unsigned Port)
{
  return (StoredLinkControl (Port) & kLinkDisable) != 0;
}

bool
PchRootPorts::Held (unsigned Port)
{
  return (Stored (Port, 0x338) & (1u << 26)) != 0;
}

bool
PchRootPorts::LinkStart (unsigned Port)
{
  // Tells whether a port begins a link under the controller's lane split: 0 starts one on all four
  // ports, 1 on ports 0, 2 and 3, 2 on ports 0 and 2, and 3 on port 0 alone.
  switch ((Stored (Port & ~3u, 0xFC) >> 14) & 3) {
    case 0:  return true;
    case 1:  return (Port % 4) != 1;
    case 2:  return (Port % 2) == 0;
    default: return (Port % 4) == 0;
  }
}

bool
PchRootPorts::LinkActive (unsigned Port)
{
  const Link  &L = mLinks.at (Port);
  // A disabled link loses Retrained, so clearing the disable bit isn't enough; training has to set
  // it again.
  bool  Up = L.Partner && !LinkDisabled (Port) && L.Retrained && Now () >= L.UpAtNs;
  // Holding and failed training count only in the detailed model.
  return mDetailed ? (Up && !Held (Port) && !L.Failed) : Up;
}

unsigned
PchRootPorts::Speed (unsigned Port)
{
  return LinkActive (Port) ? mLinks.at (Port).Speed : 0;
}

bool
PchRootPorts::FirstLaneIsPcie (unsigned Port)
{
  // The port's first lane within its controller (lane reversal from the
  // controller's 0x324 bit 4), its HSIO lane (PCH-LP: four lanes a
  // controller from lane 4; H: per-controller first lanes), and that
  // lane's owner in the FIA (sideband 0xCF, 0x250 up, a nibble a lane).
  static const uint8_t  kFirstLaneH[] = { 6, 10, 18, 22, 26, 30 };
  unsigned  Lane = Port % 4;
  if ((Stored (Port & ~3u, 0x324) & (1u << 4)) != 0) {
    // Reversal mirrors the four lanes, so port 0 uses lane 3 and port 1 lane 2.
    Lane = 3 - Lane;
  }
  unsigned  Controller = Port / 4;
  unsigned  Hsio;
  if (mCount <= 12) {
    // Port 5 without reversal is controller 1, lane 1, so HSIO lane 9; its owner is bits 4 to 7 of
    // 0x254.
    Hsio = 4 + 4 * Controller + Lane;
  } else if (Controller < sizeof (kFirstLaneH)) {
    Hsio = kFirstLaneH[Controller] + Lane;
  } else {
    return false;
  }
  SidebandRegisterFile  *Fia = (GetMachine () != nullptr) ? GetMachine ()->SidebandFile (0xCF) : nullptr;
  // With no FIA file, or a lane beyond the 32 covered here, the lane is taken to be PCIe's.
  if ((Fia == nullptr) || (Hsio >= 32)) {
    return true;
  }
  return ((Fia->Get32 (0x250 + 4 * (Hsio / 8)) >> (4 * (Hsio % 8))) & 0xF) == 0;
}

uint8_t
PchRootPorts::Ltssm (unsigned Port)
{
  const Link  &L = mLinks.at (Port);
  // Disable is tested first, so it decides the state even when the port is also held or empty.
  if (LinkDisabled (Port)) {
    return 0x5E;
  }
  // Held in detect, or nothing on the link: a port that starts a link on a
  // lane it owns sits in detect-quiet; one inside a wider link, or whose
  // lane the FIA gave to another controller, is disabled.
  if (Held (Port) || !L.Partner) {
    return (LinkStart (Port) && FirstLaneIsPcie (Port)) ? 0x01 : 0x0E;
  }
  // A partner that is still training or has failed reports 0x0D.
  return LinkActive (Port) ? 0x33 : 0x0D;
}

void
PchRootPorts::TakeClockMode (unsigned Port)
{
  Link  &L = mLinks.at (Port);
  bool  Common = (StoredLinkControl (Port) & (1u << 6)) != 0;
  // Common clock needs bit 6 on both ends. With no partner function to ask, the port's own bit
  // decides.
  if (Common && L.PartnerFunction != nullptr) {
    // The partner's PCI Express capability, by its capability list.
    bool     Found = false;
    uint8_t  Cap   = L.PartnerFunction->Get8 (0x34);
    // The bound stops a list that loops: 48 dword-aligned entries fill 0x40 to 0xFF. A pointer
    // below 0x40 ends the walk.
    for (unsigned Guard = 0; Cap >= 0x40 && Guard < 48; Guard++) {
      if (L.PartnerFunction->Get8 (Cap) == 0x10) {
        Found = true;
        break;
      }
      Cap = L.PartnerFunction->Get8 (Cap + 1);
    }
    // Link Control lies 0x10 into the PCI Express capability.
    Common = Found && ((L.PartnerFunction->Get16 (Cap + 0x10) & (1u << 6)) != 0);
  }
  L.CommonClock = Common;
}

void
PchRootPorts::Train (unsigned Port)
{
  Link      &L = mLinks.at (Port);
  TakeClockMode (Port);
  unsigned  Target = Stored (Port, 0x70) & 0xF;
  unsigned  Cap    = Stored (Port, 0x4C) & 0xF;
  // The lowest of the port's target, its capability and the partner's speed wins. A zero target or
  // capability counts as 3 and a zero partner speed as 1, so target 3, capability 0 and partner 2
  // give 2.
  unsigned  Speed  = std::min ({ Target != 0 ? Target : 3u, Cap != 0 ? Cap : 3u, L.Caps.Speed != 0 ? L.Caps.Speed : 1u });
  // A partner that never retrains leaves this false, which keeps LinkActive false whatever the
  // time.
  L.Retrained = !L.NeverRetrains;
  L.UpAtNs    = Now () + L.RetrainNs;
  L.Failed    = false;
  if (Speed >= 3) {
    if (!L.Caps.Gen3Trains || (L.Caps.Gen3NeedsReset && !L.WasReset)) {
      // A failed link stays down until a later training clears this.
      L.Failed = true;
    } else if (mGen3Gate && !mGen3Gate (Port)) {
      // A refusal by the gate is no failure: the link still comes up, at speed 1.
      Speed = 1;
    } else {
      L.Gen3Ups++;
    }
  }
  L.Speed = Speed;
}

uint32_t
PchRootPorts::ReadPortDword (unsigned Port, uint32_t Offset, uint32_t Stored)
{
  // A controller has four ports even if mCount ends inside its group; the surplus ones have no
  // link state and read as stored.
  if (Port >= mLinks.size ()) {
    return Stored;
  }
  if (mReadHook) {
    // Runs first, so the link model overlays its status on whatever the hook returns.
    Stored = mReadHook (Port, Offset, Stored);
  }

  const Link  &L = mLinks[Port];
  if (Offset == kLinkControl) {
    uint32_t  Status = LinkActive (Port) ? kDataLinkActive : 0;
    if (!mDetailed) {
      // The simple model computes only the data-link-active bit; all else comes from storage.
      return (Stored & ~(kDataLinkActive << 16)) | (Status << 16);
    }
    if (LinkActive (Port)) {
      // Speed takes the low four bits and width starts at bit 4: speed 3 at width 4 adds 0x43.
      // Without partner details the width is 1.
      Status |= L.Speed | ((L.Detailed ? L.Caps.Width : 1u) << 4);
    } else if (L.Partner && !L.Failed && !LinkDisabled (Port) && !Held (Port)) {
      // Bit 11 shows training in progress: a partner is there, nothing blocks the link, but it
      // isn't up yet.
      Status |= 1u << 11;
    }
    if (L.Partner && (!L.Detailed || L.Caps.SlotClock)) {
      Status |= 1u << 12;
    }
    // The status half is wholly computed here, and the retrain bit reads as 0.
    return (Stored & 0xFFFF & ~(1u << 5)) | (Status << 16);
  }
  if (Offset == 0x328) {
    // The link state in the top byte is live in both models, so this comes before the mDetailed
    // test.
    return (Stored & 0x00FFFFFF) | ((uint32_t)Ltssm (Port) << 24);
  }
  if (!mDetailed) {
    return Stored;
  }
  if (Offset == 0x58) {
    // Bit 22 follows the presence of a partner, whether or not the link is up.
    return (Stored & ~(1u << 22)) | (L.Partner ? (1u << 22) : 0);
  }
  return Stored;
}

void
PchRootPorts::PortWritten (unsigned Port, uint32_t Offset, uint32_t Before)
{
  if (Port >= mLinks.size ()) {
    return;
  }
  // The hook runs before the model acts on the write.
  if (mWrittenHook) {
    mWrittenHook (Port, Offset, Before);
  }

  Link  &L = mLinks[Port];
  if (Offset == 0x338) {
    bool  WasHeld = (Before & (1u << 26)) != 0;
    // Training starts when the hold bit goes from 1 to 0, unless the link is disabled; then
    // clearing the disable bit starts it.
    if (mDetailed && WasHeld && !Held (Port) && !LinkDisabled (Port)) {
      Train (Port);
    }
    return;
  }
  if (Offset != kLinkControl) {
    return;
  }

  bool  WasOff = (Before & kLinkDisable) != 0;
  bool  IsOff  = LinkDisabled (Port);
  if (!WasOff && IsOff) {
    L.DisableCount++;
    // Takes the link down at once and keeps it down until it trains again.
    L.Retrained = false;
  } else if (WasOff && !IsOff) {
    // The link trains again; a partner that never comes back leaves it down.
    if (!mDetailed) {
      L.Retrained = !L.NeverRetrains;
      L.UpAtNs    = Now () + L.RetrainNs;
      TakeClockMode (Port);
    } else if (!Held (Port)) {
      // A port still held isn't trained here; releasing bit 26 of 0x338 does it later.
      Train (Port);
    }
  }

  uint32_t  &Control = mControllers.Controller (kControllerPorts[Port / 4])->PortConfig (Port % 4, kLinkControl);
  if (mDetailed && (Control & (1u << 5)) != 0) {
    // The detailed model clears the retrain bit in storage, so each write that sets it is a new
    // request.
    Control &= ~(1u << 5);
    if (!IsOff && !Held (Port)) {
      Train (Port);
    }
  } else if (!mDetailed && (Control & (1u << 5)) != 0 && (Before & (1u << 5)) == 0 && !IsOff) {
    // Here the retrain bit stays stored, so only its change from 0 to 1 counts. It takes over the
    // clock mode without dropping the link.
    TakeClockMode (Port);
  }
}

}  // namespace emu
