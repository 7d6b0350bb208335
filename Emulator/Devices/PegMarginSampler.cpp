/** @file
  The host bridge's PEG error sampler (0:7.0): four error counters over
  the PEG ports' lanes.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/PegMarginSampler.h>

#include <VirtualClock.h>

#include <algorithm>

namespace emu {

namespace {

// Counts errors of the PEG ports in register blocks 0x10 bytes apart behind BAR 0. Nothing runs in
// the background: Settle charges the virtual time since its last call at the ports' current error
// rates. It therefore has to run before a count is read or anything that sets the rate changes,
// which is why both MMIO handlers start with it and the ports call it through BeforeWrite.
constexpr uint32_t  kClear       = 1u << 18;
constexpr uint32_t  kCounting    = 1u << 17;
constexpr uint32_t  kSelectPeg   = 0xA100;
constexpr uint64_t  kNsPerMs     = 1000000;

}  // namespace

PegMarginSampler::PegMarginSampler (PegPorts &Ports) : Device ("peg-margin-sampler"), mPorts (Ports)
{
  mPorts.BeforeWrite = [this] { Settle (); };
}

void
PegMarginSampler::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("peg-sampler", 0x8086, 0x1911, 0x088000);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  mFunction->DefineBar (0, BarKind::Mem64, kBarSize, this);
  M.AddPciFunction (0, 7, 0, mFunction);
  ApplyDevenPresence (M);
  Reset (ResetKind::Cold);
}

void
PegMarginSampler::Reset (ResetKind Kind)
{
  (void)Kind;
  mBlocks = {};
  mLastNs = fw::VirtualClock::Instance ().NowNs ();
}

//
// Adds the errors made since the last settle to every counting block.
//
void
PegMarginSampler::Settle ()
{
  uint64_t  Now     = fw::VirtualClock::Instance ().NowNs ();
  uint64_t  Elapsed = Now - mLastNs;

  // Moved forward even when the routing is off, so that unrouted time is not charged later.
  mLastNs = Now;
  if (Elapsed == 0 || !mPorts.RoutedToSampler ()) {
    return;
  }
  for (Block &B : mBlocks) {
    uint32_t  Function = B.Selection & 0xFF;
    // The low byte of the selection is the port: 0xA101 selects port 1.
    if ((B.Control & kCounting) == 0 || (B.Selection & 0xFF00) != kSelectPeg || Function >= PegPorts::kPortCount) {
      continue;
    }
    // The rate is in errors per millisecond, and the remainder is carried over. Rate 3 for 500000
    // ns makes 1500000: one error, with 500000 left for the next call.
    B.Partial += (uint64_t)mPorts.ErrorRate (Function) * Elapsed;
    B.Count   += B.Partial / kNsPerMs;
    B.Partial %= kNsPerMs;
  }
}

uint64_t
PegMarginSampler::Read (uint64_t Offset, unsigned Width)
{
  Settle ();
  if (Width != 4 || Offset >= 0x10 * kBlocks) {
    return 0;
  }
  const Block  &B = mBlocks[Offset / 0x10];
  switch (Offset % 0x10) {
    case 0x0: return B.Control;
    case 0x4: return B.Selection;
    case 0x8: return B.Mask;
    default:  return (uint32_t)std::min<uint64_t> (B.Count, 0xFFFFFFFFu);
  }
}

void
PegMarginSampler::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  Settle ();
  if (Width != 4 || Offset >= 0x10 * kBlocks) {
    return;
  }
  Block  &B = mBlocks[Offset / 0x10];
  switch (Offset % 0x10) {
    case 0x0:
      // Clear wins over the start test, so a write with both bits set is not added to mStarts,
      // though the stored control still starts counting.
      if ((Value & kClear) != 0) {
        B.Count   = 0;
        B.Partial = 0;
      } else if ((Value & kCounting) != 0 && (B.Control & kCounting) == 0) {
        mStarts++;
      }
      B.Control = (uint32_t)Value;
      break;
    case 0x4: B.Selection = (uint32_t)Value; break;
    case 0x8: B.Mask = (uint32_t)Value; break;
    default:  B.Count = (uint32_t)Value; B.Partial = 0; break;
  }
}

}  // namespace emu
