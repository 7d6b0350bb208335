/** @file
  The emulated platform's virtual clock.
**/
#include <VirtualClock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fw {

namespace {

constexpr uint64_t kDefaultReadStepNs = 1 * kNsPerUs;
constexpr uint64_t kDefaultLimitNs    = 3600 * kNsPerS;

// A function-local static is built on first use, so a handler can be installed even during static
// initialization. An empty function stands for the default report.
VirtualClock::HangHandler &CurrentHangHandler ()
{
  static VirtualClock::HangHandler  Handler;
  return Handler;
}

// Prints whole microseconds and drops the rest: 6,000,000 ns gives "0.006000 s", and 1,500 ns
// gives "0.000001 s".
std::string Seconds (uint64_t Ns)
{
  char  Text[64];
  std::snprintf (Text, sizeof (Text), "%llu.%06llu s", (unsigned long long)(Ns / kNsPerS),
                 (unsigned long long)((Ns % kNsPerS) / kNsPerUs));
  return Text;
}

}  // namespace

VirtualClock::VirtualClock ()
  : mNowNs (0), mReadStepNs (kDefaultReadStepNs), mLimitNs (kDefaultLimitNs)
{
}

VirtualClock &VirtualClock::Instance ()
{
  static VirtualClock  Clock;
  return Clock;
}

void VirtualClock::Reset ()
{
  mNowNs      = 0;
  mReadStepNs = kDefaultReadStepNs;
  mLimitNs    = kDefaultLimitNs;
  mLimitWhat.clear ();
}

void VirtualClock::Advance (uint64_t Ns)
{
  // Saturates instead of wrapping, so a huge delay cannot move time backwards.
  uint64_t  Target = (Ns > UINT64_MAX - mNowNs) ? UINT64_MAX : mNowNs + Ns;

  for (;;) {
    uint64_t       Due = UINT64_MAX;
    ClockListener  *Who = nullptr;
    //
    // A listener may add or remove listeners while it runs; work on a copy
    // (the clock's own unless this is a walk inside a walk).
    //
    std::vector<ClockListener *>  Nested;
    // The depth is raised only around the NextDueNs calls. A nested Advance from RunDue may
    // therefore reuse the scratch list, as the outer loop refills it on its next pass; one made
    // inside NextDueNs gets its own list.
    std::vector<ClockListener *>  &Listeners = (mDueDepth == 0) ? mDueScratch : Nested;
    Listeners.assign (mListeners.begin (), mListeners.end ());
    mDueDepth++;
    for (ClockListener *Listener : Listeners) {
      uint64_t  ListenerDue = Listener->NextDueNs ();
      // The strict comparison gives a tie to the listener registered first, and leaves Who null
      // when all report UINT64_MAX.
      if (ListenerDue < Due) {
        Due = ListenerDue;
        Who = Listener;
      }
    }
    mDueDepth--;
    if ((Who == nullptr) || (Due > Target)) {
      break;
    }
    // An overdue listener runs at the current time. Otherwise the limit is checked before the
    // listener runs, so no work is done beyond it.
    if (Due > mNowNs) {
      mNowNs = Due;
      CheckLimit ();
    }
    // RunDue must consume or move its due time, or this loop picks the same listener forever.
    Who->RunDue (mNowNs);
  }
  // A listener that advanced the clock itself may already have passed Target; time is not pulled
  // back.
  if (Target > mNowNs) {
    mNowNs = Target;
  }
  CheckLimit ();
  NotifyAdvanced ();
}

bool VirtualClock::AdvanceToNextDue ()
{
  uint64_t  Due = UINT64_MAX;

  // This walks the list itself, not a copy, so NextDueNs must not add or remove listeners here.
  for (ClockListener *Listener : mListeners) {
    Due = std::min (Due, Listener->NextDueNs ());
  }
  if (Due == UINT64_MAX) {
    return false;
  }
  // With overdue work this is Advance (0), which runs the listener without moving time first.
  Advance (Due > mNowNs ? Due - mNowNs : 0);
  return true;
}

uint64_t VirtualClock::Read ()
{
  Advance (mReadStepNs);
  // Returns the clock itself, not the old time plus the step, since a listener may have moved it
  // further.
  return mNowNs;
}

void VirtualClock::AddListener (ClockListener *Listener)
{
  if (std::find (mListeners.begin (), mListeners.end (), Listener) == mListeners.end ()) {
    mListeners.push_back (Listener);
  }
}

void VirtualClock::RemoveListener (ClockListener *Listener)
{
  mListeners.erase (std::remove (mListeners.begin (), mListeners.end (), Listener), mListeners.end ());
}

void VirtualClock::CheckLimit ()
{
  // Standing exactly at the limit is still allowed.
  if (mNowNs > mLimitNs) {
    uint64_t  Limit = mLimitNs;
    //
    // Lift the limit first so a handler that looks at the clock does not
    // report the hang a second time.
    //
    mLimitNs = kNoDeadline;
    Hang ("virtual time " + Seconds (mNowNs) + " passed the limit of " + Seconds (Limit) +
          (mLimitWhat.empty () ? std::string (": the firmware is waiting for something that never happens (on a machine it would hang)")
                               : std::string (" set for ") + mLimitWhat));
  }
}

void VirtualClock::NotifyAdvanced ()
{
  // An Advanced callback that advances the clock comes back here while the outer walk is still
  // using mNotifyScratch, so the inner walk needs its own copy.
  if (mNotifyDepth != 0) {
    std::vector<ClockListener *>  Listeners = mListeners;
    for (ClockListener *Listener : Listeners) {
      Listener->Advanced (mNowNs);
    }
    return;
  }
  mNotifyDepth++;
  mNotifyScratch.assign (mListeners.begin (), mListeners.end ());
  for (ClockListener *Listener : mNotifyScratch) {
    Listener->Advanced (mNowNs);
  }
  mNotifyDepth--;
}

VirtualClock::Deadline::Deadline (uint64_t Ns, std::string What)
{
  VirtualClock  &Clock = VirtualClock::Instance ();

  mSavedLimit = Clock.mLimitNs;
  mSavedWhat  = Clock.mLimitWhat;
  // An overflowing sum becomes kNoDeadline, which is never below the saved limit and so changes
  // nothing.
  uint64_t  Limit = (Ns > UINT64_MAX - Clock.mNowNs) ? UINT64_MAX : Clock.mNowNs + Ns;
  //
  // An outer, earlier limit stays in force.
  //
  if (Limit < mSavedLimit) {
    Clock.mLimitNs   = Limit;
    Clock.mLimitWhat = std::move (What);
  }
}

// Restores what the constructor saved, so deadlines must end in reverse order of their creation,
// as nested scopes do.
VirtualClock::Deadline::~Deadline ()
{
  VirtualClock  &Clock = VirtualClock::Instance ();

  Clock.mLimitNs   = mSavedLimit;
  Clock.mLimitWhat = mSavedWhat;
}

void VirtualClock::Hang (const std::string &Message)
{
  // Runs a copy, so a handler that calls SetHangHandler does not replace the function being
  // executed.
  HangHandler  Handler = CurrentHangHandler ();

  if (Handler) {
    Handler (Message);
  } else {
    std::fprintf (stderr, "\nEMULATOR STOP: %s\n", Message.c_str ());
    std::fflush (stderr);
  }
  std::abort ();
}

void VirtualClock::SetHangHandler (HangHandler Handler)
{
  CurrentHangHandler () = std::move (Handler);
}

}  // namespace fw
