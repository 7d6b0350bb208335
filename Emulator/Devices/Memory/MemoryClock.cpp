/** @file
  The memory clock's request and status registers.
**/
#include <Devices/MemoryClock.h>

namespace emu {

namespace {

// Models a memory clock that settles after a number of polls: a request write is latched with a
// countdown, and reads of the request register run it down until the granted ratio is published
// and busy drops.
constexpr uint32_t  kRequest = 0x5E00;
constexpr uint32_t  kCurrent = 0x5E04;
constexpr uint32_t  kBusy    = 1u << 31;

}  // namespace

void
MemoryClock::AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  if ((Offset != kRequest) || ((Value & kBusy) == 0)) {
    return;
  }

  // The ratio's fifth bit sits in bit 5, so 0x2D gives 0xD + 16 = 29.
  unsigned  Ratio = ((uint32_t)Value & 0xF) | ((((uint32_t)Value >> 5) & 1) << 4);
  mRequests.push_back (Ratio);
  mPending = (uint32_t)Value;
  // Zero means idle, so at least one read is needed to complete.
  mLeft    = (SettleReads == 0) ? 1 : SettleReads;
}

void
MemoryClock::BeforeRead (uint32_t Offset, unsigned Width)
{
  if ((Offset != kRequest) || (mLeft == 0) || (--mLeft != 0)) {
    return;
  }

  unsigned  Ratio = (mPending & 0xF) | (((mPending >> 5) & 1) << 4);
  if (Ratio > Ceiling) {
    Ratio = Ceiling;
  }

  mRunning = Ratio;
  mMc.Set32 (kCurrent, (Ratio & 0xF) | (((Ratio >> 4) & 1) << 5) | (mPending & ((1u << 4) | (1u << 8))));
  mMc.Set32 (kRequest, mMc.Get32 (kRequest) & ~kBusy);
}

}  // namespace emu
