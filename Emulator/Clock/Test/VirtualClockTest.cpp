/** @file
  The virtual clock: listeners run at their due times in order, time-source
  reads move time, and the limits report a hang.
**/
#include <gtest/gtest.h>

#include <VirtualClock.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fw::VirtualClock;

// A listener with a list of due times; it records the clock at each run.
struct Alarm : fw::ClockListener {
  std::string                                    Name;
  std::vector<uint64_t>                          Due;
  // Both alarms of the fixture write to one log, which shows their order relative to each other.
  // It must be set before the alarm is registered.
  std::vector<std::pair<std::string, uint64_t>>  *Log;
  uint64_t                                       StallInRun = 0;

  // Only the front is looked at, so Due must be listed in ascending order.
  uint64_t NextDueNs () override { return Due.empty () ? UINT64_MAX : Due.front (); }

  void RunDue (uint64_t Now) override
  {
    // The due time is removed before the stall below; otherwise the nested Advance would find it
    // still due and run this alarm again without end.
    Due.erase (Due.begin ());
    Log->push_back ({ Name, Now });
    if (StallInRun != 0) {
      VirtualClock::Instance ().Advance (StallInRun);
    }
  }
};

class VirtualClockTest : public ::testing::Test {
protected:
  void SetUp () override { VirtualClock::Instance ().Reset (); }
  void TearDown () override
  {
    // The clock outlives the fixture and its Reset keeps listeners, so the alarms must be taken
    // off before they are destroyed.
    VirtualClock::Instance ().RemoveListener (&A);
    VirtualClock::Instance ().RemoveListener (&B);
    VirtualClock::Instance ().Reset ();
  }

  std::vector<std::pair<std::string, uint64_t>>  Log;
  Alarm                                          A, B;
};

TEST_F (VirtualClockTest, ListenersRunAtTheirDueTimesInOrder)
{
  VirtualClock  &Clock = VirtualClock::Instance ();
  A.Name = "A";
  A.Due  = { 100, 300 };
  A.Log  = &Log;
  B.Name = "B";
  B.Due  = { 200, 250 };
  B.Log  = &Log;
  B.StallInRun = 20;   // B's work itself takes time
  Clock.AddListener (&A);
  Clock.AddListener (&B);

  // A runs at 100. B runs at 200 and stalls to 220, then runs at 250 and stalls to 270, past the
  // target of 260. A's alarm at 300 stays pending.
  Clock.Advance (260);
  EXPECT_EQ (Clock.NowNs (), 270u) << "B's own delay ran past the target";
  const std::vector<std::pair<std::string, uint64_t>>  Expected = { { "A", 100 }, { "B", 200 }, { "B", 250 } };
  EXPECT_EQ (Log, Expected);

  EXPECT_TRUE (Clock.AdvanceToNextDue ());
  EXPECT_EQ (Clock.NowNs (), 300u);
  EXPECT_FALSE (Clock.AdvanceToNextDue ()) << "nothing is due any more";

  uint64_t  Before = Clock.NowNs ();
  EXPECT_EQ (Clock.Read (), Before + Clock.ReadStepNs ());
  EXPECT_GT (Clock.ReadStepNs (), 0u);
}

TEST_F (VirtualClockTest, InnerDeadlineCannotExtendAnOuterOne)
{
  VirtualClock  &Clock = VirtualClock::Instance ();
  {
    VirtualClock::Deadline  Outer (1000, "outer");
    {
      VirtualClock::Deadline  Inner (5000, "inner");
      EXPECT_EQ (Clock.LimitNs (), 1000u);
    }
    EXPECT_EQ (Clock.LimitNs (), 1000u);
  }
  // The outer Deadline's destructor puts back the one-hour default that SetUp's Reset had set.
  EXPECT_EQ (Clock.LimitNs (), 3600 * fw::kNsPerS);
}

TEST (VirtualClockDeathTest, PassingADeadlineIsReported)
{
  // The statement runs in a child process, so neither the abort nor the changed clock reaches the
  // other tests.
  EXPECT_DEATH ({
    VirtualClock::Instance ().Reset ();
    VirtualClock::Deadline  Limit (5 * fw::kNsPerMs, "the test's handshake");
    VirtualClock::Instance ().Advance (6 * fw::kNsPerMs);
  }, "EMULATOR STOP: virtual time 0\\.006000 s passed the limit of 0\\.005000 s set for the test's handshake");
}

}  // namespace
