/** @file
  The emulated platform's virtual clock.

  Time in the emulator is virtual: it moves only when firmware delays
  (Stall, MicroSecondDelay), reads a time source (the performance counter,
  GetTime, a timer event check) or idles (WaitForEvent), and when a test
  advances it.  Nothing waits in real time.

  One clock serves the whole process.  Parts of the emulator that have
  something to do at a given time (the boot-service core's timer events, a
  device model that completes a transfer later) register a listener; while
  the clock advances it stops at every listener's due time, in time order,
  and lets that listener run.

  The clock also guards against firmware that would wait forever on a real
  machine: a bound on virtual time (SetLimitNs, Deadline) and a hang report
  (Hang) that other parts of the emulator use for the same purpose.  A hang
  is reported on stderr with a clear message and ends the process (a test
  fails; a death test can expect it); tests may install their own handler.
**/
#ifndef FW_VIRTUAL_CLOCK_H_
#define FW_VIRTUAL_CLOCK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fw {

class ClockListener {
public:
  virtual ~ClockListener () = default;
  // Earliest virtual time (ns) at which the listener has work, or
  // UINT64_MAX when it has none.
  virtual uint64_t NextDueNs () = 0;
  // Called with the clock standing at a time >= NextDueNs ().
  virtual void RunDue (uint64_t NowNs) = 0;
  // Called after every advance of the clock (for watchdogs on blocked work).
  virtual void Advanced (uint64_t NowNs) {}
};

class VirtualClock {
public:
  static constexpr uint64_t kNoDeadline = UINT64_MAX;

  // The clock of the emulated platform.
  static VirtualClock &Instance ();

  // Back to time 0 with the default read step and limit; listeners stay.
  void Reset ();

  uint64_t NowNs () const { return mNowNs; }

  // Moves time forward by Ns, stopping at every listener's due time on the
  // way and letting it run.  Listeners may advance the clock themselves.
  void Advance (uint64_t Ns);

  // Moves time to the earliest listener due time (idle).  Returns false
  // when no listener has any work.
  bool AdvanceToNextDue ();

  // A read of a time source: time moves by the read step (so polling loops
  // end) and the new time is returned.
  uint64_t Read ();
  void SetReadStepNs (uint64_t Ns) { mReadStepNs = Ns; }
  uint64_t ReadStepNs () const { return mReadStepNs; }

  void AddListener (ClockListener *Listener);
  void RemoveListener (ClockListener *Listener);

  // Absolute virtual time past which the clock reports a hang
  // (kNoDeadline: none).  The default is one hour of virtual time.
  void SetLimitNs (uint64_t AbsoluteNs) { mLimitNs = AbsoluteNs; }
  uint64_t LimitNs () const { return mLimitNs; }

  // Limits the virtual time of one operation: the clock reports a hang
  // naming What when time passes now + Ns before the Deadline ends.
  class Deadline {
  public:
    Deadline (uint64_t Ns, std::string What);
    ~Deadline ();
    Deadline (const Deadline &) = delete;
    Deadline &operator= (const Deadline &) = delete;

  private:
    uint64_t     mSavedLimit;
    std::string  mSavedWhat;
  };

  // Reports firmware that can never go on (a hang on a real machine, or a
  // fault a machine would not survive) and does not return: the installed
  // handler runs (default: "EMULATOR STOP: " and the message on stderr),
  // then the process aborts.
  [[noreturn]] static void Hang (const std::string &Message);
  using HangHandler = std::function<void (const std::string &)>;
  // Installs a handler (nullptr restores the default).  A handler that
  // returns is followed by abort.
  static void SetHangHandler (HangHandler Handler);

private:
  VirtualClock ();
  void CheckLimit ();
  void NotifyAdvanced ();

  uint64_t                     mNowNs;
  uint64_t                     mReadStepNs;
  uint64_t                     mLimitNs;
  std::string                  mLimitWhat;
  std::vector<ClockListener *> mListeners;
  // Copies of the listener list the clock walks (a listener may add or
  // remove listeners while it runs), kept to spare an allocation a step;
  // a walk inside a walk takes its own copy.
  std::vector<ClockListener *> mDueScratch, mNotifyScratch;
  unsigned                     mNotifyDepth = 0, mDueDepth = 0;
};

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint64_t kNsPerS  = 1000 * 1000 * 1000;

}  // namespace fw

#endif
