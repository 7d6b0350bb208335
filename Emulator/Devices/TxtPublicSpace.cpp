/** @file
  The trusted-execution public register space.
**/
#include <Devices/TxtPublicSpace.h>

#include <VirtualClock.h>

namespace emu {

// Lets started processors join one by one in virtual time. An accepted startup vector queues an
// arrival time, and a register read first turns the arrivals now due into the joined count.
void
TxtPublicSpace::Attach (Machine &M)
{
  Device::Attach (M);
  M.MapMmio (kBase, 0x10000, this, "txt-public");
  M.AddStartupHandler ([this] (unsigned Cpu, uint8_t Vector) {
    // Bits 12 to 19 of the register must match, so 0x9A000 accepts vector 0x9A.
    if (Vector != ((mRegs.Get32 (kApStartup) >> 12) & 0xFF)) {
      return false;
    }
    mStarted++;
    mArrivals.push_back (fw::VirtualClock::Instance ().NowNs () + kArrivalNs * (mArrivals.size () + 1));
    return true;
  });
}

void
TxtPublicSpace::CheckInDue ()
{
  uint64_t  Now = fw::VirtualClock::Instance ().NowNs ();
  for (auto It = mArrivals.begin (); It != mArrivals.end ();) {
    if (*It > Now) {
      ++It;
      continue;
    }
    uint8_t  &Count = mRegs.Bytes ()[kJoinedCount];
    // The count stays at 0xFF instead of wrapping to 0.
    Count = Count == 0xFF ? Count : (uint8_t)(Count + 1);
    It    = mArrivals.erase (It);
  }
}

uint64_t
TxtPublicSpace::Read (uint64_t Offset, unsigned Width)
{
  CheckInDue ();
  return mRegs.Read (Offset, Width);
}

}  // namespace emu
