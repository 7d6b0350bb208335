/** @file
  The DMI link: host-bridge end in the DMIBAR window, PCH end on sideband
  port 0xEF, link training, equalisation and virtual-channel negotiation.
**/
#include <Devices/DmiLink.h>

#include <VirtualClock.h>

#include <algorithm>

namespace emu {

namespace {

// Host end (DMIBAR).
constexpr uint32_t  kHostLinkCapabilities = 0x84;
constexpr uint32_t  kHostLinkControl      = 0x88;
// This is the upper half of the dword at 0x88, so a 4-byte write to link control covers it too.
// That is why Write has to put the status back.
constexpr uint32_t  kHostLinkStatus       = 0x8A;
constexpr uint32_t  kHostLinkControl2     = 0x98;
constexpr uint32_t  kHostLinkStatus2      = 0x9A;
constexpr uint32_t  kHostLinkState        = 0x214;
constexpr uint32_t  kHostCoefficients     = 0x384;
constexpr uint32_t  kHostLaneReversal     = 0xD0C;
constexpr uint16_t  kRetrain              = 1u << 5;
constexpr uint16_t  kTraining             = 1u << 11;
constexpr uint16_t  kEqualizationComplete = 1u << 1;
// The link state sits in bits 16-19, where 7 means L0 and 3 means recovery.
constexpr uint32_t  kLinkStateMask        = 0xF0000;
constexpr uint32_t  kLinkStateL0          = 0x70000;
constexpr uint32_t  kLinkStateRecovery    = 0x30000;
constexpr uint32_t  kFullSwingQuery       = 0x02800000;
constexpr uint32_t  kCoefficientWrite     = 1u << 18;
constexpr uint32_t  kReversalBit          = 1u << 20;

// PCH end (sideband port 0xEF).
constexpr uint32_t  kPchLinkCapabilities  = 0x21A4;
constexpr uint32_t  kPchLinkStatus        = 0x21AA;
constexpr uint32_t  kPchTargetSpeed       = 0x21B0;

// Virtual channels VC0, VC1, VCm: resource control and status of each end.
constexpr uint32_t  kHostVcControl[3] = { 0x14, 0x20, 0x38 };
// Each status register lies 6 bytes above its control register (0x14 and 0x1A, 0x2014 and 0x201A).
// A dword write to a control never reaches its own status, but a wider one can.
constexpr uint32_t  kHostVcStatus[3]  = { 0x1A, 0x26, 0x3E };
constexpr uint32_t  kPchVcControl[3]  = { 0x2014, 0x2020, 0x2040 };
constexpr uint32_t  kPchVcStatus[3]   = { 0x201A, 0x2026, 0x2046 };
constexpr uint32_t  kVcEnable         = 0x80000000u;
constexpr uint16_t  kVcPending        = 1u << 1;

// PHY registers that power on non-zero.
constexpr uint32_t  kPhyBundleRegisters[] = { 0x904, 0x908, 0x90C, 0x910, 0x91C };
constexpr uint32_t  kPhyLaneRegisters[]   = { 0x70C, 0x808, 0xA00, 0xA04 };
constexpr uint32_t  kPhyOtherRegisters[]  = { 0x22C, 0x25C, 0xC04, 0xC08, 0xC28, 0xDD8 };
constexpr unsigned  kLanes   = 4;
constexpr unsigned  kBundles = 2;

// Both ranges are half-open, so ranges that merely touch do not overlap. A 4-byte access at 0x88
// hits the 2-byte register at 0x8A, while a 2-byte access at 0x88 ends there and misses it.
bool Overlaps (uint64_t Offset, unsigned Width, uint32_t Register, unsigned RegisterWidth)
{
  return Offset < Register + RegisterWidth && Offset + Width > Register;
}

uint16_t Get16 (RegisterBlock &R, uint32_t Offset)
{
  return (uint16_t)R.Read (Offset, 2);
}

void Set16 (RegisterBlock &R, uint32_t Offset, uint16_t Value)
{
  R.Write (Offset, 2, Value);
}

// Forces a raw speed field into Gen1 to Gen3: 0 becomes 1 and 15 becomes 3. The minimum taken in
// Update can therefore never be 0.
uint8_t ClampSpeed (uint32_t Speed)
{
  return (uint8_t)std::clamp<uint32_t> (Speed, 1, 3);
}

}  // namespace

DmiLink::DmiLink (HostBridgeWindows &Windows) : Device ("dmi-link"), mWindows (Windows)
{
}

void
DmiLink::Attach (Machine &M)
{
  Device::Attach (M);
  mWindows.DecodeDmiBarWith (this);
  M.AttachSidebandPort (kPchPort, &mPchEnd);
  PowerOn ();
}

// A CPU-only reset leaves the trained speed, the channel state and the recorded coefficients as
// they were.
void
DmiLink::Reset (ResetKind Kind)
{
  if (Kind != ResetKind::CpuOnly) {
    PowerOn ();
  }
}

// Loads both ends with a link that is already up at Gen1, without going through StartTraining.
// Firmware must raise the host's target speed and retrain to get anything faster.
void
DmiLink::PowerOn ()
{
  RegisterBlock  &H = Host ();

  // The registers repeat every 0x20 bytes per bundle, so 0x904 also sets 0x924.
  for (uint32_t Register : kPhyBundleRegisters) {
    for (unsigned Bundle = 0; Bundle < kBundles; Bundle++) {
      H.Set32 (Register + 0x20 * Bundle, kPhyPattern);
    }
  }
  // The registers repeat every 0x10 bytes per lane: 0x70C, 0x71C, 0x72C and 0x73C.
  for (uint32_t Register : kPhyLaneRegisters) {
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      H.Set32 (Register + 0x10 * Lane, kPhyPattern);
    }
  }
  for (uint32_t Register : kPhyOtherRegisters) {
    H.Set32 (Register, kPhyPattern);
  }
  H.Set32 (0xA8, kA8PowerOn);

  // The lane count goes in from bit 4 and the speed in the low four bits, so four lanes at Gen3
  // read 0x43.
  H.Set32 (kHostLinkCapabilities, (kLanes << 4) | ClampSpeed (HostMaxSpeed));
  H.Set32 (kHostLinkControl, 1u << 16);                    // control 0, status: Gen1
  H.Set32 (kHostLinkControl2, 1);                       // target Gen1; status 2: not equalised
  H.Set32 (kHostLinkState, kLinkStateL0);
  H.Set32 (kHostCoefficients, 0);
  // The reversal bit is masked out of the pattern first, so that Reversed alone decides it.
  H.Set32 (kHostLaneReversal, (kPhyPattern & ~kReversalBit) | (Reversed ? kReversalBit : 0));

  mPch.Set32 (kPchLinkCapabilities, ClampSpeed (PchMaxSpeed));
  mPch.Write (kPchLinkStatus, 2, 1);                       // Gen1
  mPch.Set32 (kPchTargetSpeed, ClampSpeed (PchMaxSpeed));

  for (unsigned Channel = 0; Channel < 3; Channel++) {
    uint32_t  Control = (Channel == 0) ? (kVcEnable | 0xFE) : 0;   // VC0 carries every traffic class
    H.Set32 (kHostVcControl[Channel], Control);
    mPch.Set32 (kPchVcControl[Channel], Control);
  }
  // Needs the controls of both ends in place. VC0 is enabled with ID 0 on each side and the other
  // two are off, so no channel starts out pending.
  UpdateVirtualChannels ();

  mTraining = false;
  mRetrains = 0;
  mCoefficients.clear ();
}

// Reads the stored status without calling Update. A training whose time has passed but which no
// access has completed yet still shows the old speed.
uint8_t
DmiLink::HostSpeed () const
{
  return (uint8_t)(const_cast<DmiLink *> (this)->Host ().Read (kHostLinkStatus, 2) & 0xF);
}

uint8_t
DmiLink::PchSpeed () const
{
  return (uint8_t)(const_cast<DmiLink *> (this)->mPch.Read (kPchLinkStatus, 2) & 0xF);
}

// Stays true past the deadline until Update next runs, because no timer ends the training.
bool
DmiLink::Training () const
{
  return mTraining;
}

bool
DmiLink::EqualizationComplete () const
{
  return (const_cast<DmiLink *> (this)->Host ().Read (kHostLinkStatus2, 2) & kEqualizationComplete) != 0;
}

// Looking at the host end is enough, since UpdateVirtualChannels gives both ends the same pending
// bit. Channel indexes a three-entry table and must be below 3.
bool
DmiLink::VcPending (unsigned Channel) const
{
  return (const_cast<DmiLink *> (this)->Host ().Read (kHostVcStatus[Channel], 2) & kVcPending) != 0;
}

// Only marks the link as busy and sets the deadline; the speed fields keep their old values until
// Update finishes the job. A second call during training moves the deadline on and counts as
// another retrain.
void
DmiLink::StartTraining ()
{
  RegisterBlock  &H = Host ();

  mTraining    = true;
  mTrainDoneNs = fw::VirtualClock::Instance ().NowNs () + kTrainNs;
  mRetrains++;
  Set16 (H, kHostLinkStatus, (uint16_t)(Get16 (H, kHostLinkStatus) | kTraining));
  Set16 (H, kHostLinkStatus2, (uint16_t)(Get16 (H, kHostLinkStatus2) & ~kEqualizationComplete));
  H.Set32 (kHostLinkState, (H.Get32 (kHostLinkState) & ~kLinkStateMask) | kLinkStateRecovery);
}

// Completes a training lazily: register accesses at either end call this first, and nothing
// happens before the deadline. The new speed is the lowest of both capabilities and both targets.
// With Gen3 capabilities and a PCH target of 3, the host's power-on target of 1 still gives Gen1;
// after the host writes 3 to 0x98, a retrain gives Gen3.
void
DmiLink::Update ()
{
  if (!mTraining || (fw::VirtualClock::Instance ().NowNs () < mTrainDoneNs)) {
    return;
  }

  RegisterBlock  &H = Host ();
  uint8_t        Speed = std::min ({ ClampSpeed (H.Get32 (kHostLinkCapabilities) & 0xF),
                                     ClampSpeed (mPch.Get32 (kPchLinkCapabilities) & 0xF),
                                     ClampSpeed (Get16 (H, kHostLinkControl2) & 0xF),
                                     ClampSpeed (mPch.Get32 (kPchTargetSpeed) & 0xF) });

  mTraining = false;
  Set16 (H, kHostLinkStatus, (uint16_t)((Get16 (H, kHostLinkStatus) & ~(kTraining | 0xF)) | Speed));
  mPch.Write (kPchLinkStatus, 2, (mPch.Read (kPchLinkStatus, 2) & ~0xFu) | Speed);
  // Equalisation belongs to Gen3 only. StartTraining cleared the bit, so a training that ends at a
  // lower speed leaves it clear.
  if (Speed >= 3) {
    Set16 (H, kHostLinkStatus2, (uint16_t)(Get16 (H, kHostLinkStatus2) | kEqualizationComplete));
  }
  H.Set32 (kHostLinkState, (H.Get32 (kHostLinkState) & ~kLinkStateMask) | kLinkStateL0);
}

// A channel is pending at both ends while at least one end enables it and the two do not yet
// agree, which takes both enables and equal IDs in bits 24-26. If the host enables VC1 with ID 1,
// both status registers show pending until the PCH end is enabled with ID 1 as well. A channel
// that is off on both sides is not pending.
void
DmiLink::UpdateVirtualChannels ()
{
  RegisterBlock  &H = Host ();

  for (unsigned Channel = 0; Channel < 3; Channel++) {
    uint32_t  HostControl = H.Get32 (kHostVcControl[Channel]);
    uint32_t  PchControl  = mPch.Get32 (kPchVcControl[Channel]);
    bool      HostOn      = (HostControl & kVcEnable) != 0;
    bool      PchOn       = (PchControl & kVcEnable) != 0;
    bool      Agreed      = HostOn && PchOn && (((HostControl >> 24) & 7) == ((PchControl >> 24) & 7));
    bool      Pending     = (HostOn || PchOn) && !Agreed;

    uint16_t  HostStatus = (uint16_t)((Get16 (H, kHostVcStatus[Channel]) & ~kVcPending) | (Pending ? kVcPending : 0));
    Set16 (H, kHostVcStatus[Channel], HostStatus);
    uint32_t  PchStatus = mPch.Read (kPchVcStatus[Channel], 2) & ~(uint32_t)kVcPending;
    mPch.Write (kPchVcStatus[Channel], 2, PchStatus | (Pending ? kVcPending : 0));
  }
}

bool
DmiLink::InTrainingRead (uint64_t Offset, unsigned Width) const
{
  return mTraining && (Overlaps (Offset, Width, kHostLinkStatus, 2) || Overlaps (Offset, Width, kHostLinkStatus2, 2) ||
                       Overlaps (Offset, Width, kHostLinkState, 4));
}

uint64_t
DmiLink::Read (uint64_t Offset, unsigned Width)
{
  // Reported before Update runs, so if the call moves the virtual clock past the deadline, this
  // same read already shows the finished training.
  if (InTrainingRead (Offset, Width)) {
    mMachine->TimeSourceRead ();
  }
  Update ();
  return Host ().Read (Offset, Width);
}

// Stores the value, restores the read-only status registers, and only then acts on retrain and
// channel changes. Those actions write status bits themselves, which a later restore would wipe
// out.
void
DmiLink::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  RegisterBlock  &H = Host ();

  // A training whose time is up must finish first. Otherwise a new target speed in this write
  // would change its result, or a retrain would replace it before its speed was set.
  Update ();

  // Status registers keep their value under any write that covers them.
  struct Kept {
    uint32_t  Offset;
    unsigned  Width;
    uint64_t  Value;
  };
  Kept  Keep[] = {
    { kHostLinkStatus, 2, 0 }, { kHostLinkStatus2, 2, 0 }, { kHostLinkState, 4, 0 },
    { kHostVcStatus[0], 2, 0 }, { kHostVcStatus[1], 2, 0 }, { kHostVcStatus[2], 2, 0 },
  };
  for (auto &K : Keep) {
    K.Value = H.Read (K.Offset, K.Width);
  }

  uint64_t  Stored = Value;
  // Only a full dword written exactly at this register is decoded as a command; partial or wider
  // writes are just stored.
  if (Overlaps (Offset, Width, kHostCoefficients, 4) && (Offset == kHostCoefficients) && (Width == 4)) {
    uint32_t  Command = (uint32_t)Value;
    // Both query bits must be set. The answer replaces bits 6-11 of the stored value, so the next
    // read returns it: a FullSwing of 0x30 appears as 0xC00. A query is not recorded as a
    // coefficient write, even with bit 18 set.
    if ((Command & kFullSwingQuery) == kFullSwingQuery) {
      Stored = (Command & ~0xFC0u) | ((uint32_t)(FullSwing & 0x3F) << 6);
    } else if ((Command & kCoefficientWrite) != 0) {
      // The four fields come from bits 19-22, 6-11, 12-17 and 0-5, in that order. A command of
      // 0xE0405 records 1, 0x10, 0x20 and 5.
      mCoefficients.push_back ({ (uint8_t)((Command >> 19) & 0xF), (uint8_t)((Command >> 6) & 0x3F),
                                 (uint8_t)((Command >> 12) & 0x3F), (uint8_t)(Command & 0x3F) });
    }
  }

  H.Write (Offset, Width, Stored);
  for (const auto &K : Keep) {
    if (Overlaps (Offset, Width, K.Offset, K.Width)) {
      H.Write (K.Offset, K.Width, K.Value);
    }
  }

  // Retrain clears itself and so reads back as 0. This must follow the restore loop, which would
  // otherwise erase the training bit that StartTraining sets in link status.
  if (Overlaps (Offset, Width, kHostLinkControl, 2)) {
    uint16_t  Control = Get16 (H, kHostLinkControl);
    if ((Control & kRetrain) != 0) {
      Set16 (H, kHostLinkControl, (uint16_t)(Control & ~kRetrain));
      StartTraining ();
    }
  }

  for (uint32_t Register : kHostVcControl) {
    if (Overlaps (Offset, Width, Register, 4)) {
      UpdateVirtualChannels ();
    }
  }
}

// Finishes a due training first, so the PCH end reports the same speed as the host end. Unlike a
// DMIBAR read, it does not notify the time source.
uint32_t
DmiLink::PchEnd::Read (uint32_t Offset, unsigned Width)
{
  mLink.Update ();
  return mLink.mPch.Read (Offset, Width);
}

// Saves the hardware-owned fields, lets the write through and puts them back, whatever offset was
// written. Update comes first so that the saved status holds the final speed, and so that a new
// target speed cannot alter a training that is already over.
void
DmiLink::PchEnd::Write (uint32_t Offset, unsigned Width, uint32_t Value)
{
  SidebandRegisterFile  &P = mLink.mPch;

  mLink.Update ();

  // Capabilities, link status and channel status are the hardware's.
  uint32_t  Capabilities = P.Get32 (kPchLinkCapabilities);
  uint32_t  Status       = P.Read (kPchLinkStatus, 2);
  uint32_t  VcStatus[3];
  for (unsigned Channel = 0; Channel < 3; Channel++) {
    VcStatus[Channel] = P.Read (kPchVcStatus[Channel], 2);
  }

  P.Write (Offset, Width, Value);
  // Only the maximum speed in the low four bits is protected; the remaining bits take the written
  // value.
  P.Set32 (kPchLinkCapabilities, (P.Get32 (kPchLinkCapabilities) & ~0xFu) | (Capabilities & 0xF));
  P.Write (kPchLinkStatus, 2, Status);
  for (unsigned Channel = 0; Channel < 3; Channel++) {
    P.Write (kPchVcStatus[Channel], 2, VcStatus[Channel]);
  }

  // Runs after the status restore, which would otherwise bring back the old pending bits.
  for (uint32_t Register : kPchVcControl) {
    if (Overlaps (Offset, Width, Register, 4)) {
      mLink.UpdateVirtualChannels ();
    }
  }
}

}  // namespace emu
