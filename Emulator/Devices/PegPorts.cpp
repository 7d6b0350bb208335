/** @file
  The PEG root ports 0:1.0-0:1.2: bridges with slot presence, the links
  they train over the 16 shared lanes, bundle power and the disable
  handshake.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/PegPorts.h>

#include <VirtualClock.h>

#include <algorithm>
#include <cstdlib>

namespace emu {

namespace {

// Keeps a link state per port and mirrors it into configuration space. Training finishes lazily:
// StartTraining sets a deadline on the virtual clock, and Update, reached from config accesses and
// ErrorRate, settles the result once it has passed. PegPort catches config writes and hands their
// side effects to the owner. Publish must follow a change of link state, because it derives the
// status registers and the card's visibility. Registers for the shared lanes and bundles live in
// port 0, whichever port uses the lane.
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
constexpr uint32_t  kSamplerRouting   = 0x444;
constexpr uint32_t  kOffsetStepB      = 0x900;     // + 0x20 x bundle
constexpr uint32_t  kOffsetStepA      = 0x90C;
constexpr uint32_t  kRxOffset         = 0x914;
constexpr uint32_t  kLanePhy          = 0xA00;     // + 0x10 x lane
constexpr uint32_t  kOffsetEnable     = 1u << 10;
constexpr uint8_t   kDefaultPreset    = 7;

// The timing-offset codes {A, B, C} of steps 1-24.
constexpr uint8_t   kTimingSteps[24][3] = {
  { 0x01, 0x28, 0 }, { 0x02, 0x3C, 0 }, { 0x03, 0x44, 0 }, { 0x04, 0x68, 0 }, { 0x05, 0x7B, 0 }, { 0x07, 0x90, 0 },
  { 0x08, 0xA8, 0 }, { 0x08, 0xBB, 0 }, { 0x0B, 0xD5, 0 }, { 0x0C, 0xDD, 0 }, { 0x0B, 0xEE, 0 }, { 0x0F, 0x86, 1 },
  { 0x11, 0x93, 1 }, { 0x0E, 0x99, 1 }, { 0x11, 0xA8, 1 }, { 0x10, 0xB1, 1 }, { 0x14, 0xBF, 1 }, { 0x13, 0xC6, 1 },
  { 0x14, 0xCD, 1 }, { 0x16, 0xD8, 1 }, { 0x18, 0xE3, 1 }, { 0x1D, 0xF3, 1 }, { 0x18, 0xF6, 1 }, { 0x17, 0xF8, 1 },
};

// Pre- and post-cursor of P0-P9 in thousandths of the full swing.
constexpr uint16_t  kPresetRatios[10][2] = {
  { 0, 250 }, { 0, 167 }, { 0, 200 }, { 0, 125 }, { 0, 0 }, { 100, 0 }, { 125, 0 }, { 100, 200 }, { 125, 125 }, { 166, 0 },
};

// The receiver offset codes each lane trains to (selects 0x31 and 0x32).
constexpr uint16_t  kTrainedRxCode[2] = { 0x914, 0x083 };

// Signed weight of a 12-bit offset code, with bit 11 as the sign (set means positive). 0x914 gives
// (1 + 2 * 2) * 40 + 4 * 15 = 260, and 0x083 gives -(2 * 40 + 3 * 15) = -125.
int RxWeight (uint16_t Code)
{
  int  Weight = (int)(((Code >> 4) & 7) + 2 * ((Code >> 7) & 0xF)) * 40 + (int)(Code & 0xF) * 15;
  return (Code & 0x800) != 0 ? Weight : -Weight;
}

// Thousandths of the swing, rounded half up: 63 * 250 = 15750 becomes 16.
uint8_t Scaled (uint8_t FullSwing, uint16_t Ratio)
{
  uint32_t  Product = (uint32_t)FullSwing * Ratio;
  return (uint8_t)(Product / 1000 + (Product % 1000 > 499 ? 1 : 0));
}

// Compares half-open ranges, so a byte access at 0xB1 does touch the word at 0xB0 but not the one
// at 0xB2.
bool Overlaps (uint32_t Offset, unsigned Width, uint32_t Register, unsigned RegisterWidth)
{
  return Offset < Register + RegisterWidth && Offset + Width > Register;
}

unsigned RoundDownWidth (unsigned Width)
{
  // Must stay in descending order, since the first hit is returned: 6 lanes give 4, and 0 gives 0.
  for (unsigned Valid : { 16u, 12u, 8u, 4u, 2u, 1u }) {
    if (Width >= Valid) {
      return Valid;
    }
  }
  return 0;
}

unsigned LimitWidth (uint32_t Limit)
{
  // The limit is a run of ones, 0x7 meaning x4. Other patterns, including the power-on value 0x1F,
  // allow 16 lanes.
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
    // Opens everything from 0x40 up, so the narrower masks below have to come after this loop.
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
    // Bit 20 carries the reversal strap and stays read-only; the other bits can be written.
    SetRwMask (kLaneReversal, 4, ~(1u << 20));
  }

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override
  {
    if (!Hidden ()) {
      const LinkState  &L = mOwner.mLinks[mFunction];
      if (L.Training && (Overlaps (Offset, Width, kLinkStatus, 2) || Overlaps (Offset, Width, kLinkStatus2, 2) ||
                         Overlaps (Offset, Width, kVcStatus, 2) || Overlaps (Offset, Width, kLinkState, 4))) {
        // Done before UpdateAll, so that any time the machine adds for a polling read already
        // counts towards the training deadline.
        GetMachine ()->TimeSourceRead ();
      }
      mOwner.UpdateAll ();
      if (mOwner.BrokenLinkStatus[mFunction] && Overlaps (Offset, Width, kLinkStatus, 2)) {
        uint32_t  Value = PciFunction::ConfigRead (Offset, Width);
        // Forces only the link status bytes inside the access to ones. A dword read at 0xB0 gets
        // 0xFFFF in its upper half and keeps link control in the lower.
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
    // Sampled before the write, because only a change of the disable bit starts or stops the link.
    bool       WasDisabled = (Get16 (kLinkControl) & kLinkDisable) != 0;

    // Gives the listener a chance to account for elapsed time under the old register values.
    if (mOwner.BeforeWrite) {
      mOwner.BeforeWrite ();
    }
    // Trainings already due are finished with the old values, before the new ones land.
    mOwner.UpdateAll ();
    PciFunction::ConfigWrite (Offset, Width, Value);
    // A hidden port still takes the write but sets off none of the link effects.
    if (Hidden ()) {
      return;
    }

    if (Overlaps (Offset, Width, kLinkControl, 2)) {
      uint16_t  Control  = Get16 (kLinkControl);
      bool      Disabled = (Control & kLinkDisable) != 0;
      if ((Control & kRetrain) != 0) {
        // The retrain bit clears itself and so reads back as 0. With the link disabled the request
        // is dropped.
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
        // Bundle registers are 0x20 apart, so bundle 3 has its power register at 0x97C.
        if (Overlaps (Offset, Width, kBundlePower + 0x20 * Bundle, 4)) {
          mOwner.OnBundlePower ();
        }
      }
      if (Offset == kCoefficients && Width == 4) {
        // Bits 23 and 25 together make the write a query, answered with the full swing in bits 6
        // to 11.
        if ((Value & 0x02800000u) == 0x02800000u) {
          Set32 (kCoefficients, (Value & ~0xFC0u) | ((uint32_t)(mOwner.FullSwing & 0x3F) << 6));
        } else if ((Value & (1u << 18)) != 0) {
          CoefficientWrite  W{ (uint8_t)((Value >> 19) & 0xF), (uint8_t)((Value >> 6) & 0x3F),
                               (uint8_t)((Value >> 12) & 0x3F), (uint8_t)(Value & 0x3F) };
          mOwner.mCoefficients.push_back (W);
          mOwner.mRequested[W.Lane] = mOwner.PresetOf (W.Pre, W.Cursor, W.Post);
        }
      }
      for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
        if (Overlaps (Offset, Width, kRxOffset + 0x20 * Bundle, 4)) {
          mOwner.OnRxOffset (Value, Bundle);
        }
      }
      // The two ranges cover the registers of 8 bundles and 16 lanes. A write inside them
      // re-evaluates the offsets of every lane.
      if (Overlaps (Offset, Width, kOffsetStepB, 0x100) || Overlaps (Offset, Width, kLanePhy, 0x100)) {
        mOwner.OnLaneOffsets ();
      }
    }
    // Rebuilds the status registers from the link state, after any of the effects above.
    mOwner.Publish (mFunction);
  }

private:
  PegPorts  &mOwner;
  unsigned  mFunction;
};

PegPorts::PegPorts () : Device ("peg-ports")
{
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    // Made here rather than in Attach, so Port can be used before the device joins a machine.
    mPorts[Function] = std::make_shared<PegPort> (*this, Function);
  }
}

PciFunction *
PegPorts::Port (unsigned Function) const
{
  // The pointer does not own the port, and an out-of-range function throws.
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
  // Writes are only logged, upper half first; they do not affect the links.
  Phy.OnWrite = [this] (unsigned, uint64_t Value) { mPhyMsrWrites.push_back ({ (uint32_t)(Value >> 32), (uint32_t)Value }); };
  M.DefineMsr (Phy);

  PowerOn ();
}

void
PegPorts::Reset (ResetKind Kind)
{
  // A CPU-only reset leaves links, presets and logs as they are.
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
    // Bundles start powered. With the power-down bit set, PoweredWidth would stop at 0 and no link
    // could come up.
    Zero.Set32 (kBundlePower + 0x20 * Bundle, kPhyPattern & ~kPowerDown);
  }
  for (uint32_t Register : { 0x70Cu, 0x808u, 0xA00u, 0xA04u }) {
    for (unsigned Lane = 0; Lane < 16; Lane++) {
      Zero.Set32 (Register + 0x10 * Lane, kPhyPattern);
    }
  }
  Zero.Set32 (kBifurcation, (uint32_t)(Bifurcation & 3) << 16);
  // Bit 20 reflects the strap whatever the fill pattern holds there.
  Zero.Set32 (kLaneReversal, (kPhyPattern & ~(1u << 20)) | (Reversed ? (1u << 20) : 0));
  Zero.Set32 (kCoefficients, 0);
  mRequested.fill (kDefaultPreset);
  mLanePreset.fill (kDefaultPreset);
  // Starting from the trained codes makes RxOffset 0 for each lane.
  for (auto &Codes : mRxCode) {
    Codes = { kTrainedRxCode[0], kTrainedRxCode[1] };
  }
  for (auto &Lane : mDeepest) {
    Lane.fill (0);
  }
  // Lowest and highest movement of the receiver offset seen so far, both measured from the trained
  // code.
  for (auto &Reach : mRxReach) {
    Reach = { 0, 0 };
  }

  for (unsigned Function = 0; Function < kPortCount; Function++) {
    PciFunction  &P = *mPorts[Function];
    LinkState    &L = mLinks[Function];

    P.Set8 (0x34, 0xA0);
    P.Set16 (0xA0, 0x0010);                                         // PCI Express capability, last
    // Port width in bits 4 to 9 and speed 3 in the low bits: 16 lanes give 0x103.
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
    L.Dropped    = false;
    L.Drops      = 0;
    // Plugged and Card are not cleared, so a card stays in its slot across a reset and trains
    // again.
    if (L.Plugged) {
      StartTraining (Function);
    }
    Publish (Function);
  }
  mCoefficients.clear ();
}

// Needs Attach to have run, since the card's function is added through the machine. The endpoint
// is stored before StartTraining, whose Publish then hides it until the link is up.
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
  // Value 0 splits the lanes 8/4/4, value 2 splits them 8/8/0, and the others give all 16 to port
  // 0. A port with 0 lanes cannot link.
  switch (Bifurcation & 3) {
    case 0:  return Function == 0 ? 8 : 4;
    case 2:  return Function < 2 ? 8 : 0;
    default: return Function == 0 ? 16 : 0;
  }
}

unsigned
PegPorts::FirstLane (unsigned Function, unsigned Position) const
{
  // Maps a position within the port to a physical lane. Port 1 starts at lane 8, or with reversal
  // at 15 - 8 = 7 and counts down.
  unsigned  Base = (Function == 0) ? 0 : ((Function == 1) ? 8 : 12);
  unsigned  Lane = Base + Position;
  return Reversed ? 15 - Lane : Lane;
}

unsigned
PegPorts::PoweredWidth (unsigned Function) const
{
  unsigned  Count = 0;
  // Counts from position 0 up to the first bundle without power, two lanes per bundle. On an
  // unreversed x16 port with bundle 2 off the result is 4, even if later bundles are on.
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
  // A TrainUs of 0 selects the default time. A call during training restarts the wait.
  L.DoneNs   = fw::VirtualClock::Instance ().NowNs () + (L.Card.TrainUs != 0 ? L.Card.TrainUs * 1000ULL : kTrainNs);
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
  // Judged when the deadline passes, not when training starts, so a disable bit or timing offset
  // set in between still decides the result.
  bool  Partner = L.Plugged && L.Card.Trains && (P.Get16 (kLinkControl) & kLinkDisable) == 0 && !P.Hidden () &&
                  !OffsetsBeyondDrop (Function);
  // Spends the card's one failure; FailedOnce is cleared only by PowerOn, so the next training can
  // succeed.
  if (Partner && L.Card.FirstTrainingFails && !L.FailedOnce) {
    L.FailedOnce = true;
    Partner      = false;
  }

  // The tightest limit wins: an x16 card on an x8 port with width limit 0x7 and power on 8 lanes
  // trains at x4.
  unsigned  Lanes = std::min ({ (unsigned)L.Card.MaxWidth, PortLanes (Function), LimitWidth (P.Get32 (kWidthLimit)),
                                PoweredWidth (Function) });
  // After a drop the card may come back narrower; 0xFF means it keeps its lanes.
  if (L.Dropped && L.Card.LosesLaneOnDrop != 0xFF) {
    Lanes = std::min (Lanes, (unsigned)L.Card.LosesLaneOnDrop);
  }
  unsigned  Width = RoundDownWidth (Lanes);
  if (!Partner || Width == 0) {
    L.Up    = false;
    L.Width = 0;
  } else {
    // A target, capability or card speed of 0 counts as 1, and the result never exceeds 3.
    unsigned  Target = std::max (1u, (unsigned)(P.Get16 (kLinkControl2) & 0xF));
    unsigned  Cap    = std::max (1u, (unsigned)(P.Get32 (kLinkCapabilities) & 0xF));
    L.Up    = true;
    L.Width = (uint8_t)Width;
    L.Speed = (uint8_t)std::min ({ Target, Cap, (unsigned)std::max<uint8_t> (1, L.Card.MaxSpeed), 3u });
    if (L.Speed >= 3) {
      LatchPresets (Function);
    }
  }
  Publish (Function);
}

//
// Gen3 equalisation: the endpoint takes over the coefficients requested
// for each lane of the port.
//
void
PegPorts::LatchPresets (unsigned Function)
{
  for (unsigned Position = 0; Position < PortLanes (Function); Position++) {
    unsigned  Lane = FirstLane (Function, Position);
    // Requests are stored by unreversed lane number, so with reversal physical lane 15 takes the
    // request made for lane 0.
    mLanePreset[Lane] = mRequested[Reversed ? 15 - Lane : Lane];
  }
}

uint8_t
PegPorts::PresetOf (uint8_t Pre, uint8_t Cursor, uint8_t Post) const
{
  // Compares against each preset scaled to the full swing. With a swing of 48, P7 becomes pre 5,
  // post 10 and cursor 33. The lowest match wins, and coefficients that fit no preset fall back to
  // the default.
  for (uint8_t Preset = 0; Preset < kPresets; Preset++) {
    uint8_t  P = Scaled (FullSwing, kPresetRatios[Preset][0]);
    uint8_t  Q = Scaled (FullSwing, kPresetRatios[Preset][1]);
    if (P == Pre && Q == Post && (uint8_t)(FullSwing - P - Q) == Cursor) {
      return Preset;
    }
  }
  return kDefaultPreset;
}

unsigned
PegPorts::TimingStep (unsigned Lane) const
{
  const PciFunction  &Zero = *mPorts[0];
  unsigned            Bundle = Lane >> 1;

  // With the enable bit clear the lane has no offset, whatever the bundle's codes say.
  if ((Zero.Get32 (kLanePhy + 0x10 * Lane) & kOffsetEnable) == 0) {
    return 0;
  }
  uint32_t  B = (Zero.Get32 (kOffsetStepB + 0x20 * Bundle) >> 10) & 0xFF;
  uint32_t  C = (Zero.Get32 (kOffsetStepB + 0x20 * Bundle) >> 28) & 1;
  uint32_t  A = (Zero.Get32 (kOffsetStepA + 0x20 * Bundle) >> 11) & 0x3F;
  for (unsigned Step = 0; Step < 24; Step++) {
    // All three codes must match one row. A 0x0F, B 0x86 and C 1 give step 12; codes that fit no
    // row count as step 0.
    if (kTimingSteps[Step][0] == A && kTimingSteps[Step][1] == B && kTimingSteps[Step][2] == C) {
      return Step + 1;
    }
  }
  return 0;
}

int
PegPorts::RxOffset (unsigned Lane) const
{
  int  Largest = 0;
  for (unsigned Select = 0; Select < 2; Select++) {
    // Takes the larger deviation of the two selects, in either direction: code 0x915 against 0x914
    // is 275 - 260 = 15.
    Largest = std::max (Largest, std::abs (RxWeight (mRxCode[Lane][Select]) - RxWeight (kTrainedRxCode[Select])));
  }
  return Largest;
}

int
PegPorts::TimingExcess (unsigned Lane) const
{
  // A step is worth 100 units. Step 5 against a timing eye of 420 gives 80; zero or less means the
  // lane is still inside its eye.
  return 100 * (int)TimingStep (Lane) - Eye[Lane][mLanePreset[Lane]].Timing;
}

bool
PegPorts::OffsetsBeyondDrop (unsigned Function) const
{
  for (unsigned Position = 0; Position < PortLanes (Function); Position++) {
    unsigned  Lane = FirstLane (Function, Position);
    // A lane without an offset cannot drop the link, however small its eye is.
    if (TimingStep (Lane) != 0 && TimingExcess (Lane) > (int)DropBeyond[Lane]) {
      return true;
    }
  }
  return false;
}

void
PegPorts::OnLaneOffsets ()
{
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    // The deepest step is recorded per lane and preset, even for lanes whose link is down.
    unsigned  &Deepest = mDeepest[Lane][mLanePreset[Lane]];
    Deepest = std::max (Deepest, TimingStep (Lane));
  }
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    LinkState  &L = mLinks[Function];
    // Only links that are up drop here. The port stays down until something starts a training, and
    // a link still training is judged in Update.
    if (L.Up && OffsetsBeyondDrop (Function)) {
      L.Up      = false;
      L.Dropped = true;
      L.Drops++;
      Publish (Function);
    }
  }
}

void
PegPorts::OnRxOffset (uint32_t Value, unsigned Bundle)
{
  PciFunction  &Zero   = *mPorts[0];
  // Bit 20 picks the odd lane of the bundle, so bundle 3 covers lanes 6 and 7.
  unsigned     Lane    = 2 * Bundle + (((Value >> 20) & 1) != 0 ? 1 : 0);
  uint32_t     Select  = (Value >> 21) & 0x3F;
  // Select 0x32 uses the second code; any other select falls to the first.
  unsigned     Index   = (Select == 0x32) ? 1 : 0;

  // Bit 28 stores a code, and bit 27 alone reads one back into bits 1 to 12 of the register. If
  // both are set the store wins.
  if ((Value & (1u << 28)) != 0) {
    mRxCode[Lane][Index] = (uint16_t)((Value >> 1) & 0xFFF);
    int  Moved = RxWeight (mRxCode[Lane][Index]) - RxWeight (kTrainedRxCode[Index]);
    mRxReach[Lane][0] = std::min (mRxReach[Lane][0], Moved);
    mRxReach[Lane][1] = std::max (mRxReach[Lane][1], Moved);
  } else if ((Value & (1u << 27)) != 0) {
    Zero.Set32 (kRxOffset + 0x20 * Bundle, (Value & ~0x1FFEu) | ((uint32_t)mRxCode[Lane][Index] << 1));
  }
}

bool
PegPorts::RoutedToSampler () const
{
  return (mPorts[0]->Get32 (kSamplerRouting) & (1u << 13)) != 0;
}

uint32_t
PegPorts::ErrorRate (unsigned Function)
{
  LinkState  &L = mLinks.at (Function);
  uint32_t   Rate = 0;

  // Finishes a training that is due, so the rate reflects the link as it is now.
  Update (Function);
  if (!L.Plugged) {
    return 0;
  }
  if (!L.Up) {
    // A plugged card whose link is down produces a flat high rate.
    return 1000;
  }
  for (unsigned Position = 0; Position < PortLanes (Function); Position++) {
    unsigned  Lane = FirstLane (Function, Position);
    // Lanes beyond the trained width add errors only if they carry a timing offset.
    if (Position >= L.Width) {
      Rate += TimingStep (Lane) != 0 ? 100 : 0;
      continue;
    }
    int  Excess = TimingExcess (Lane);
    if (Excess > 0) {
      // An excess of 80 adds 80 / 10 + 1 = 9, so even an excess of 1 shows up.
      Rate += (uint32_t)Excess / 10 + 1;
    }
    if (RxOffset (Lane) > (int)Eye[Lane][mLanePreset[Lane]].Voltage) {
      Rate += 50;
    }
  }
  return Rate;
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
    // Width only shrinks here: an x8 link that loses bundle 3 has 6 powered lanes left and falls
    // to x4. Restored power widens it again only through a new training.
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

  // Width shows as 0 while the link is down, although the speed field keeps its last value.
  P.Set16 (kLinkStatus, (uint16_t)((L.Speed & 0xF) | ((L.Up ? L.Width : 0) << 4) | (L.Training ? kTraining : 0)));
  P.Set16 (kLinkStatus2, (uint16_t)((L.Up && L.Speed >= 3) ? 2 : 0));
  // Bit 1 reads as negotiation pending for as long as the link is down.
  P.Set16 (kVcStatus, (uint16_t)(L.Up ? 0 : 2));
  P.Set32 (kLinkState, L.Up ? 0x70000u : 0);

  // State is 0 for disabled, 3 for up and 1 for enabled without a link. NeverDisables keeps a port
  // from reporting 0 after the disable bit is set.
  uint32_t  State  = (Disabled && !NeverDisables[Function]) ? 0 : (L.Up ? 3 : 1);
  // Each port has its field at 8 times its number in port 0's register, so the other ports' fields
  // must be kept.
  uint32_t  States = mPorts[0]->Get32 (kDisableStates) & ~(0x3Fu << (8 * Function));
  mPorts[0]->Set32 (kDisableStates, States | (State << (8 * Function)));

  if (L.EndpointFunction) {
    // The card can be seen on the bus only while the link is up.
    L.EndpointFunction->SetHidden (!L.Up);
  }
}

// These getters do not call Update, so a training past its deadline still counts as unfinished
// until a config access or ErrorRate settles it.
bool PegPorts::LinkUp (unsigned Function) const { return mLinks.at (Function).Up; }
uint8_t PegPorts::LinkSpeed (unsigned Function) const { return mLinks.at (Function).Speed; }
// The stored width can outlive a dropped link, hence the check of Up.
uint8_t PegPorts::LinkWidth (unsigned Function) const { return mLinks.at (Function).Up ? mLinks.at (Function).Width : 0; }
unsigned PegPorts::Trainings (unsigned Function) const { return mLinks.at (Function).Trainings; }

bool
PegPorts::BundlePoweredDown (unsigned Bundle) const
{
  return (mPorts[0]->Get32 (kBundlePower + 0x20 * Bundle) & kPowerDown) != 0;
}

}  // namespace emu
