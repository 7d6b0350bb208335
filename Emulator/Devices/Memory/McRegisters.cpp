/** @file
  Memory-controller registers in the MCHBAR window, and the host bridge's
  memory capability dwords and DMIBAR supply status.
**/
#include <Devices/McRegisters.h>

#include <VirtualClock.h>

namespace emu {

namespace {

constexpr uint32_t  kCheckpointMirror = 0x5428;
constexpr uint32_t  kInitControl      = 0x5030;
constexpr uint32_t  kCommand          = 0x5060;
constexpr uint32_t  kCommandStatus    = 0x5074;
constexpr uint32_t  kReady            = 0x5084;
constexpr uint32_t  kScrubState       = 0x5D10;
constexpr uint32_t  kRegisterUpdate   = 0x5F08;
constexpr uint32_t  kMailboxFirst     = 0x5DA0;
constexpr uint32_t  kMailboxEnd       = 0x5E00;
constexpr uint32_t  kChannelBlock     = 0x4000;
constexpr uint32_t  kChannelStride    = 0x400;
constexpr uint32_t  kSeedControl      = 0x41C0;
constexpr uint32_t  kSeedData         = 0x41C8;
constexpr uint32_t  kPatternWrite     = 0x4290;
constexpr uint32_t  kPatternSelect    = 0x4294;
constexpr uint32_t  kPatternLow       = 0x429C;
constexpr uint32_t  kPatternHigh      = 0x42A0;
constexpr uint32_t  kDelayRegister    = 0x4340;
constexpr uint64_t  kDelayReadNs      = 84;      // two ticks of the 24 MHz counter

// Both ranges are half-open, so an access that merely ends at the register misses it: four bytes
// at 0x5070 do not touch 0x5074, eight bytes there do.
bool Touches (uint32_t Offset, unsigned Width, uint32_t Register, unsigned Size = 4)
{
  return Offset < Register + Size && Offset + Width > Register;
}

/// The bits of a staged register that wait for the register update (0: not staged).
uint32_t StagedBits (uint32_t Offset)
{
  switch (Offset) {
    case 0x4000: case 0x4004: case 0x423C:
    case 0x4400: case 0x4404: case 0x463C:
    case 0x5000: case 0x500C: case 0x5010: case 0x5024:
      return 0xFFFFFFFFu;
    case 0x5004: case 0x5008:
      return ~0x3000u;                  // the ECC bits hold at once
    default:
      return 0;
  }
}

}  // namespace

uint32_t HostBridgeCapabilities::A () const
{
  return (Ddr3 ? 1u : 0) | (UnlimitedRate ? 1u << 3 : 0) | (OneDimmPerChannel ? 1u << 14 : 0) |
         ((ChannelCap & 3) << 19) | (EccForced ? 1u << 24 : 0) | (EccCheckOff ? 1u << 25 : 0);
}

uint32_t HostBridgeCapabilities::B () const
{
  // The masks keep an oversized rate code out of its neighbours' bits; a Rate100 of 2 lands as
  // 0x400000.
  return (Lpddr3 ? 1u << 2 : 0) | (Ddr4 ? 1u << 3 : 0) | ((Rate133Ddr3 & 7) << 4) | ((Rate100 & 7) << 21);
}

uint32_t HostBridgeCapabilities::C () const
{
  return ((Rate133Lpddr3 & 7) << 14) | ((Rate133Ddr4 & 7) << 17);
}

HostBridgeCapabilities HostBridgeCapabilities::Laptop ()
{
  HostBridgeCapabilities  Caps;
  Caps.OneDimmPerChannel = true;
  return Caps;
}

HostBridgeCapabilities HostBridgeCapabilities::Desktop ()
{
  HostBridgeCapabilities  Caps;
  Caps.Lpddr3        = false;
  Caps.Rate100       = 2;
  Caps.UnlimitedRate = true;
  return Caps;
}

/// One stretch of the MCHBAR window answered by the controller.
class McRegisters::Window : public RegionHandler {
public:
  Window (McRegisters &Owner, uint32_t Base) : mOwner (Owner), mBase (Base) {}
  // The offset is relative to the window, so 0x108 in the one based at 0x5E00 reaches register
  // 0x5F08.
  uint64_t Read (uint64_t Offset, unsigned Width) override { return mOwner.Read (mBase + (uint32_t)Offset, Width); }
  void Write (uint64_t Offset, unsigned Width, uint64_t Value) override { mOwner.Write (mBase + (uint32_t)Offset, Width, Value); }

private:
  McRegisters  &mOwner;
  uint32_t     mBase;
};

void
McRegisters::Attach (Machine &M)
{
  Device::Attach (M);
  mWindows.push_back (std::make_unique<Window> (*this, 0));
  mWindows.push_back (std::make_unique<Window> (*this, kMailboxEnd));
  // The two overlays leave out 0x5DA0 to 0x5DFF. Each gets a bare pointer, so mWindows has to keep
  // the handlers alive.
  mHost.Overlay (0, kMailboxFirst, mWindows[0].get (), "mc-registers");
  mHost.Overlay (kMailboxEnd, HostBridgeWindows::kMchBarSize - kMailboxEnd, mWindows[1].get (), "mc-registers");
  mRegs.Set32 (kReady, 1u << 16);

  // The capability dwords are written only here, so function 0:0.0 must already be on the machine;
  // otherwise they are skipped without an error.
  if (PciFunction *Host = M.FindPciFunction (0, 0, 0)) {
    Host->Set32 (0xE4, mCaps.A ());
    Host->Set32 (0xE8, mCaps.B ());
    Host->Set32 (0xEC, mCaps.C ());
  }
}

uint64_t
McRegisters::Read (uint32_t Offset, unsigned Width)
{
  if (!Touches (Offset, Width, kCheckpointMirror, 2)) {
    mReads++;
  }

  // Reading this register makes virtual time pass, so a loop that reads it as a delay moves
  // forward.
  if (Touches (Offset, Width, kDelayRegister)) {
    fw::VirtualClock::Instance ().Advance (kDelayReadNs);
  }

  // Zero means no countdown is running. The decrement comes before the value is fetched, so with a
  // count of 3 the third read already returns bit 8 clear, and the staged registers take effect at
  // that moment.
  if (Touches (Offset, Width, kRegisterUpdate) && mUpdateLeft != 0 && --mUpdateLeft == 0) {
    mRegs.Set32 (kRegisterUpdate, mRegs.Get32 (kRegisterUpdate) & ~(1u << 8));
    ApplyStaged ();
  }

  if (Touches (Offset, Width, kCommandStatus) && mCommandLeft != 0 && --mCommandLeft == 0) {
    mRegs.Set32 (kCommandStatus, mRegs.Get32 (kCommandStatus) & ~(1u << 8));
  }

  // Extensions run before the fetch so that what they change shows in this same read, as when the
  // test engine raises its done bits in 0x4804.
  for (McExtension *Extension : mExtensions) {
    Extension->BeforeRead (Offset, Width);
  }

  return mRegs.Read (Offset, Width);
}

void
McRegisters::Write (uint32_t Offset, unsigned Width, uint64_t Value)
{
  // Checkpoint writes return early: they are not counted and extensions do not see them. The
  // logged value is read back, so a byte write of 0x34 over 0x1200 logs 0x1234.
  if (Touches (Offset, Width, kCheckpointMirror, 2)) {
    mRegs.Write (Offset, Width, Value);
    mCheckpoints.push_back ((uint16_t)mRegs.Read (kCheckpointMirror, 2));
    return;
  }

  mWrites++;
  mRegs.Write (Offset, Width, Value);
  // The test uses the stored register, not the raw value, so partial writes work too. Writing with
  // bit 8 set again restarts the countdown.
  if (Touches (Offset, Width, kRegisterUpdate) && (mRegs.Get32 (kRegisterUpdate) & (1u << 8)) != 0) {
    mUpdateLeft = UpdatePolls;
  }

  if (Touches (Offset, Width, kInitControl)) {
    // Bit 11 hands the controller over (0x5074 bit 8 reports it), bit 12 takes it back.
    uint32_t  Written = mRegs.Get32 (kInitControl);
    if ((Written & (1u << 11)) != 0) {
      mRegs.Set32 (kCommandStatus, mRegs.Get32 (kCommandStatus) | (1u << 8));
      mCommandLeft = CommandPolls;
    }
    // Handled after bit 11, so a write with both bits set ends with the status bit clear and no
    // countdown.
    if ((Written & (1u << 12)) != 0) {
      mRegs.Set32 (kCommandStatus, mRegs.Get32 (kCommandStatus) & ~(1u << 8));
      mCommandLeft = 0;
    }
    // Bit 24 (the DDR I/O reset) completes at once, unless the I/O is held in reset.
    uint32_t  V = Written & ~((1u << 11) | (1u << 12) | (HoldIoReset ? 0u : (1u << 24)));
    // Bit 5 is set only while bits 0, 3 and 7 are all set, whatever was written to it: 0x89 is
    // stored as 0xA9, and 0xA1 as 0x81.
    bool      Follow = (V & 0x89) == 0x89;
    mRegs.Set32 (kInitControl, Follow ? (V | (1u << 5)) : (V & ~(1u << 5)));
  }

  if (Touches (Offset, Width, kCommand)) {
    mRegs.Set32 (kCommandStatus, mRegs.Get32 (kCommandStatus) | (1u << 8));
    mCommandLeft = CommandPolls;
  }

  // This bound keeps the channel computed in TestEngineWrite to 0 or 1, the size of the pattern
  // and seed arrays.
  if ((Offset >= kChannelBlock) && (Offset < kChannelBlock + 2 * kChannelStride)) {
    TestEngineWrite (Offset, Width, Value);
  }

  for (McExtension *Extension : mExtensions) {
    Extension->AfterWrite (Offset, Width, Value);
  }
}

// The model's own way in: no counting, side effects or extension calls, and a staged register
// takes effect at once without waiting for an update.
void
McRegisters::Set32 (uint32_t Offset, uint32_t Value)
{
  mRegs.Set32 (Offset, Value);
  if (StagedBits (Offset) != 0) {
    mApplied[Offset] = Value;
  }
}

// Gives the value in effect, not the one last written. Staged bits read 0 until first applied:
// 0x3010 written to 0x5004 after a reset gives 0x3000 until the update completes.
uint32_t
McRegisters::Applied32 (uint32_t Offset) const
{
  uint32_t  Staged = StagedBits (Offset);
  if (Staged == 0) {
    return mRegs.Get32 (Offset);
  }

  auto      It    = mApplied.find (Offset);
  uint32_t  Taken = (It != mApplied.end ()) ? It->second : 0;
  return (Taken & Staged) | (mRegs.Get32 (Offset) & ~Staged);
}

void
McRegisters::ApplyStaged ()
{
  // This list must match StagedBits; a register named only there would never be latched by an
  // update.
  for (uint32_t Offset : { 0x4000u, 0x4004u, 0x423Cu, 0x4400u, 0x4404u, 0x463Cu, 0x5000u, 0x5004u, 0x5008u, 0x500Cu,
                           0x5010u, 0x5024u }) {
    mApplied[Offset] = mRegs.Get32 (Offset);
  }

  for (McExtension *Extension : mExtensions) {
    Extension->AfterUpdate ();
  }
}

void
McRegisters::TestEngineWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  // Offset 0x4690 gives channel 1, base 0x400 and local offset 0x4290, so one set of constants
  // serves both channels.
  unsigned  Channel = (Offset - kChannelBlock) / kChannelStride;
  uint32_t  Base    = Channel * kChannelStride;
  uint32_t  Local   = Offset - Base;

  // This write commits a row, so the select and both data dwords must be programmed before it. A
  // repeat with the same key replaces the row.
  if ((Local == kPatternWrite) && (Width == 4) && ((Value & (1u << 27)) != 0)) {
    uint32_t  Select = mRegs.Get32 (Base + kPatternSelect);
    if ((Select & (1u << 16)) != 0) {
      uint64_t  Row = ((uint64_t)mRegs.Get32 (Base + kPatternHigh) << 32) | mRegs.Get32 (Base + kPatternLow);
      mPattern[Channel][{ Select & 0xFF, (unsigned)(Value & 0xFFF) }] = Row;
    }
  }

  if ((Local == kSeedControl) && ((Value & 0x10) != 0)) {
    mSeeds[Channel].clear ();
  }

  // A seed is complete once its high dword is written (one 64-bit write,
  // or the second of two 32-bit writes).
  if (((Local == kSeedData) && (Width == 8)) || ((Local == kSeedData + 4) && (Width == 4))) {
    // Both halves are read back from the registers, so with 32-bit writes the low dword has to go
    // first, or the seed takes the old one.
    mSeeds[Channel].push_back (mRegs.Read (Base + kSeedData, 8));
  }
}

void
McRegisters::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }

  // Saved before the clearing loop, because the scrub state outlives a reset that keeps power.
  uint32_t  KeptLow  = mRegs.Get32 (kScrubState);
  uint32_t  KeptHigh = mRegs.Get32 (kScrubState + 4);
  bool      PowerLoss = (Kind == ResetKind::Cold) || (Kind == ResetKind::Global) || (Kind == ResetKind::Shutdown);
  for (uint32_t Offset = 0; Offset < mRegs.Size (); Offset += 4) {
    mRegs.Set32 (Offset, 0);
  }

  mRegs.Set32 (kReady, 1u << 16);
  if (!PowerLoss) {
    mRegs.Set32 (kScrubState, KeptLow);
    mRegs.Set32 (kScrubState + 4, KeptHigh);
  }

  // A countdown left running would let a later poll apply staged values for an update requested
  // before the reset.
  mUpdateLeft = mCommandLeft = 0;
  mApplied.clear ();
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    mPattern[Channel].clear ();
    mSeeds[Channel].clear ();
  }

  // Called last, so registers an extension sets here are not wiped by the clearing above.
  for (McExtension *Extension : mExtensions) {
    Extension->AfterReset (Kind);
  }
}

}  // namespace emu
