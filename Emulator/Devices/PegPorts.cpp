/** @file
  The PEG root ports 0:1.0-0:1.2: bridges with slot presence, the links
  they train over the 16 shared lanes, bundle power and the disable
  handshake.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/PegPorts.h>

#include <VirtualClock.h>

#include <algorithm>

namespace emu {

namespace {

constexpr uint32_t  kLinkCapabilities = 0xAC;
constexpr uint32_t  kLinkControl      = 0xB0;
constexpr uint32_t  kLinkStatus       = 0xB2;
constexpr uint32_t  kLinkControl2     = 0xD0;
constexpr uint32_t  kLinkStatus2      = 0xD2;
constexpr uint32_t  kVcStatus         = 0x11A;
constexpr uint32_t  kLinkState        = 0x214;
constexpr uint32_t  kWidthLimit       = 0x224;
constexpr uint32_t  kCoefficients     = 0x384;
constexpr uint32_t  kDisableStates    = 0x464;
constexpr uint32_t  kBifurcation      = 0x504;
constexpr uint32_t  kBundlePower      = 0x91C;
constexpr uint32_t  kLaneReversal     = 0xD0C;
constexpr uint16_t  kLinkDisable      = 1u << 4;
constexpr uint16_t  kRetrain          = 1u << 5;
constexpr uint16_t  kTraining         = 1u << 11;
constexpr uint32_t  kPowerDown        = 0x80000000u;

bool Overlaps (uint32_t Offset, unsigned Width, uint32_t Register, unsigned RegisterWidth)
{
  return Offset < Register + RegisterWidth && Offset + Width > Register;
}

unsigned RoundDownWidth (unsigned Width)
{
  for (unsigned Valid : { 16u, 12u, 8u, 4u, 2u, 1u }) {
    if (Width >= Valid) {
      return Valid;
    }
  }
  return 0;
}

unsigned LimitWidth (uint32_t Limit)
{
  switch (Limit & 0x1F) {
    case 0x1: return 1;
    case 0x3: return 2;
    case 0x7: return 4;
    case 0xF: return 8;
    default:  return 16;
  }
}

}  // namespace

//
// One port: its configuration space with the link rules.
//
class PegPorts::PegPort : public PciFunction {
public:
  PegPort (PegPorts &Owner, unsigned Function)
    : PciFunction ("peg" + std::to_string (Function), 0x8086, (uint16_t)(0x1901 + Function), 0x060400, 0, 0x81),
      mOwner (Owner), mFunction (Function)
  {
    SetRwMask (0x04, 2, 0x0547);
    SetRwMask (0x18, 4, 0x00FFFFFF);
    SetRwMask (0x20, 4, 0xFFF0FFF0);
    SetRwMask (0x24, 4, 0xFFF0FFF0);
    SetRwMask (0x3E, 2, 0x0FFF);
    for (uint32_t Offset = 0x40; Offset < kConfigSize; Offset += 4) {
      SetRwMask (Offset, 4, 0xFFFFFFFF);
    }
    // Status registers and straps belong to the hardware.
    SetRwMask (kLinkStatus, 2, 0);
    SetRwMask (0xB8, 4, 0xFFFF);               // slot status (0xBA) read-only
    SetRwMask (kLinkStatus2, 2, 0);
    SetRwMask (kVcStatus, 2, 0);
    SetRwMask (kLinkState, 4, 0);
    SetRwMask (kDisableStates, 4, 0);
    SetRwMask (kBifurcation, 4, 0);
    SetRwMask (kLaneReversal, 4, ~(1u << 20));
  }

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override
  {
    if (!Hidden ()) {
      const LinkState  &L = mOwner.mLinks[mFunction];
      if (L.Training && (Overlaps (Offset, Width, kLinkStatus, 2) || Overlaps (Offset, Width, kLinkStatus2, 2) ||
                         Overlaps (Offset, Width, kVcStatus, 2) || Overlaps (Offset, Width, kLinkState, 4))) {
        GetMachine ()->TimeSourceRead ();
      }
      mOwner.UpdateAll ();
      if (mOwner.BrokenLinkStatus[mFunction] && Overlaps (Offset, Width, kLinkStatus, 2)) {
        uint32_t  Value = PciFunction::ConfigRead (Offset, Width);
        for (uint32_t Byte = kLinkStatus; Byte < kLinkStatus + 2; Byte++) {
          if (Byte >= Offset && Byte < Offset + Width) {
            Value |= 0xFFu << (8 * (Byte - Offset));
          }
        }
        return Value;
      }
    }
    return PciFunction::ConfigRead (Offset, Width);
  }

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    LinkState  &L = mOwner.mLinks[mFunction];
    bool       WasDisabled = (Get16 (kLinkControl) & kLinkDisable) != 0;

    mOwner.UpdateAll ();
    PciFunction::ConfigWrite (Offset, Width, Value);
    if (Hidden ()) {
      return;
    }

    if (Overlaps (Offset, Width, kLinkControl, 2)) {
      uint16_t  Control  = Get16 (kLinkControl);
      bool      Disabled = (Control & kLinkDisable) != 0;
      if ((Control & kRetrain) != 0) {
        Set16 (kLinkControl, (uint16_t)(Control & ~kRetrain));
        if (!Disabled) {
          mOwner.StartTraining (mFunction);
        }
      }
      if (Disabled && !WasDisabled) {
        L.Up       = false;
        L.Training = false;
      } else if (!Disabled && WasDisabled) {
        mOwner.StartTraining (mFunction);
      }
    }

    if (mFunction == 0) {
      for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
        if (Overlaps (Offset, Width, kBundlePower + 0x20 * Bundle, 4)) {
          mOwner.OnBundlePower ();
        }
      }
      if (Offset == kCoefficients && Width == 4) {
        if ((Value & 0x02800000u) == 0x02800000u) {
          Set32 (kCoefficients, (Value & ~0xFC0u) | ((uint32_t)(mOwner.FullSwing & 0x3F) << 6));
        } else if ((Value & (1u << 18)) != 0) {
          mOwner.mCoefficients.push_back ({ (uint8_t)((Value >> 19) & 0xF), (uint8_t)((Value >> 6) & 0x3F),
                                            (uint8_t)((Value >> 12) & 0x3F), (uint8_t)(Value & 0x3F) });
        }
      }
    }
    mOwner.Publish (mFunction);
  }

private:
  PegPorts  &mOwner;
  unsigned  mFunction;
};

PegPorts::PegPorts () : Device ("peg-ports")
{
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    mPorts[Function] = std::make_shared<PegPort> (*this, Function);
  }
}

PciFunction *
PegPorts::Port (unsigned Function) const
{
  return mPorts.at (Function).get ();
}

void
PegPorts::Attach (Machine &M)
{
  Device::Attach (M);
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    M.AddPciFunction (0, 1, (uint8_t)Function, mPorts[Function]);
  }
  ApplyDevenPresence (M);

  MsrDefinition  Phy;
  Phy.Index   = 0x791;
  Phy.Scope   = MsrScope::Package;
  Phy.OnWrite = [this] (unsigned, uint64_t Value) { mPhyMsrWrites.push_back ({ (uint32_t)(Value >> 32), (uint32_t)Value }); };
  M.DefineMsr (Phy);

  PowerOn ();
}

void
PegPorts::Reset (ResetKind Kind)
{
  if (Kind != ResetKind::CpuOnly) {
    PowerOn ();
  }
}

void
PegPorts::PowerOn ()
{
  PciFunction  &Zero = *mPorts[0];

  for (uint32_t Register : { 0x904u, 0x908u, 0x90Cu, 0x910u }) {
    for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
      Zero.Set32 (Register + 0x20 * Bundle, kPhyPattern);
    }
  }
  for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
    Zero.Set32 (kBundlePower + 0x20 * Bundle, kPhyPattern & ~kPowerDown);
  }
  for (uint32_t Register : { 0x70Cu, 0x808u, 0xA00u, 0xA04u }) {
    for (unsigned Lane = 0; Lane < 16; Lane++) {
      Zero.Set32 (Register + 0x10 * Lane, kPhyPattern);
    }
  }
  Zero.Set32 (kBifurcation, (uint32_t)(Bifurcation & 3) << 16);
  Zero.Set32 (kLaneReversal, (kPhyPattern & ~(1u << 20)) | (Reversed ? (1u << 20) : 0));
  Zero.Set32 (kCoefficients, 0);

  for (unsigned Function = 0; Function < kPortCount; Function++) {
    PciFunction  &P = *mPorts[Function];
    LinkState    &L = mLinks[Function];

    P.Set8 (0x34, 0xA0);
    P.Set16 (0xA0, 0x0010);                                         // PCI Express capability, last
    P.Set32 (kLinkCapabilities, (PortLanes (Function) << 4) | 3);
    P.Set16 (kLinkControl, 0);
    P.Set16 (kLinkControl2, 3);
    P.Set32 (kWidthLimit, 0x1F);
    P.Set32 (0xDD8, kPhyPattern);
    L.Up         = false;
    L.Training   = false;
    L.Speed      = 1;
    L.Width      = 0;
    L.Trainings  = 0;
    L.FailedOnce = false;
    if (L.Plugged) {
      StartTraining (Function);
    }
    Publish (Function);
  }
  mCoefficients.clear ();
}

PciFunction &
PegPorts::Plug (unsigned Function, const Endpoint &Card)
{
  LinkState  &L = mLinks.at (Function);

  L.Plugged = true;
  L.Card    = Card;
  L.EndpointFunction = std::make_shared<PciFunction> ("peg" + std::to_string (Function) + "-card", Card.VendorId,
                                                      Card.DeviceId, 0x030000);
  PciFunction  &E = *L.EndpointFunction;
  E.Set16 (0x06, 0x0010);
  E.Set8 (0x34, 0x40);
  E.Set16 (0x40, 0x0010);
  E.Set32 (0x4C, ((uint32_t)Card.MaxWidth << 4) | Card.MaxSpeed);
  mMachine->AddPciFunction (0, 0, 0, L.EndpointFunction, mPorts[Function].get ());
  SetSlotPresent (Function, true);
  StartTraining (Function);
  Publish (Function);
  return E;
}

void
PegPorts::SetSlotPresent (unsigned Function, bool Present)
{
  PciFunction  &P = *mPorts.at (Function);
  P.Set8 (kSlotStatus, (uint8_t)((P.Get8 (kSlotStatus) & ~kPresenceDetect) | (Present ? kPresenceDetect : 0)));
}

unsigned
PegPorts::PortLanes (unsigned Function) const
{
  switch (Bifurcation & 3) {
    case 0:  return Function == 0 ? 8 : 4;
    case 2:  return Function < 2 ? 8 : 0;
    default: return Function == 0 ? 16 : 0;
  }
}

unsigned
PegPorts::FirstLane (unsigned Function, unsigned Position) const
{
  unsigned  Base = (Function == 0) ? 0 : ((Function == 1) ? 8 : 12);
  unsigned  Lane = Base + Position;
  return Reversed ? 15 - Lane : Lane;
}

unsigned
PegPorts::PoweredWidth (unsigned Function) const
{
  unsigned  Count = 0;
  while (Count < PortLanes (Function)) {
    unsigned  Bundle = FirstLane (Function, Count) >> 1;
    if ((mPorts[0]->Get32 (kBundlePower + 0x20 * Bundle) & kPowerDown) != 0) {
      break;
    }
    Count++;
  }
  return Count;
}

void
PegPorts::StartTraining (unsigned Function)
{
  LinkState  &L = mLinks[Function];

  L.Up       = false;
  L.Training = true;
  L.DoneNs   = fw::VirtualClock::Instance ().NowNs () + kTrainNs;
  L.Trainings++;
  Publish (Function);
}

void
PegPorts::Update (unsigned Function)
{
  LinkState    &L = mLinks[Function];
  PciFunction  &P = *mPorts[Function];

  if (!L.Training || fw::VirtualClock::Instance ().NowNs () < L.DoneNs) {
    return;
  }

  L.Training = false;
  bool  Partner = L.Plugged && L.Card.Trains && (P.Get16 (kLinkControl) & kLinkDisable) == 0 && !P.Hidden ();
  if (Partner && L.Card.FirstTrainingFails && !L.FailedOnce) {
    L.FailedOnce = true;
    Partner      = false;
  }

  unsigned  Width = RoundDownWidth (std::min ({ (unsigned)L.Card.MaxWidth, PortLanes (Function),
                                                LimitWidth (P.Get32 (kWidthLimit)), PoweredWidth (Function) }));
  if (!Partner || Width == 0) {
    L.Up    = false;
    L.Width = 0;
  } else {
    unsigned  Target = std::max (1u, (unsigned)(P.Get16 (kLinkControl2) & 0xF));
    unsigned  Cap    = std::max (1u, (unsigned)(P.Get32 (kLinkCapabilities) & 0xF));
    L.Up    = true;
    L.Width = (uint8_t)Width;
    L.Speed = (uint8_t)std::min ({ Target, Cap, (unsigned)std::max<uint8_t> (1, L.Card.MaxSpeed), 3u });
  }
  Publish (Function);
}

void
PegPorts::UpdateAll ()
{
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    Update (Function);
  }
}

void
PegPorts::OnBundlePower ()
{
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    LinkState  &L = mLinks[Function];
    if (!L.Up) {
      continue;
    }
    unsigned  Powered = RoundDownWidth (PoweredWidth (Function));
    if (Powered < L.Width) {
      L.Width = (uint8_t)Powered;
      L.Up    = Powered != 0;
    }
    Publish (Function);
  }
}

void
PegPorts::Publish (unsigned Function)
{
  LinkState    &L = mLinks[Function];
  PciFunction  &P = *mPorts[Function];
  bool         Disabled = (P.Get16 (kLinkControl) & kLinkDisable) != 0;

  P.Set16 (kLinkStatus, (uint16_t)((L.Speed & 0xF) | ((L.Up ? L.Width : 0) << 4) | (L.Training ? kTraining : 0)));
  P.Set16 (kLinkStatus2, (uint16_t)((L.Up && L.Speed >= 3) ? 2 : 0));
  P.Set16 (kVcStatus, (uint16_t)(L.Up ? 0 : 2));
  P.Set32 (kLinkState, L.Up ? 0x70000u : 0);

  uint32_t  State  = (Disabled && !NeverDisables[Function]) ? 0 : (L.Up ? 3 : 1);
  uint32_t  States = mPorts[0]->Get32 (kDisableStates) & ~(0x3Fu << (8 * Function));
  mPorts[0]->Set32 (kDisableStates, States | (State << (8 * Function)));

  if (L.EndpointFunction) {
    L.EndpointFunction->SetHidden (!L.Up);
  }
}

bool PegPorts::LinkUp (unsigned Function) const { return mLinks.at (Function).Up; }
uint8_t PegPorts::LinkSpeed (unsigned Function) const { return mLinks.at (Function).Speed; }
uint8_t PegPorts::LinkWidth (unsigned Function) const { return mLinks.at (Function).Up ? mLinks.at (Function).Width : 0; }
unsigned PegPorts::Trainings (unsigned Function) const { return mLinks.at (Function).Trainings; }

bool
PegPorts::BundlePoweredDown (unsigned Bundle) const
{
  return (mPorts[0]->Get32 (kBundlePower + 0x20 * Bundle) & kPowerDown) != 0;
}

}  // namespace emu
