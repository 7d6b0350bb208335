/** @file
  Events, timers and TPLs on the virtual clock.
**/
#include <DxeTest.h>

#include <FwHostInterface.h>
#include <Library/UefiLib.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fw::kNsPerMs;

// Drives events, timers and task priority levels through the boot services and judges them by what
// the notification functions leave in their context. Count keeps the number of runs and the TPL it
// ran at, Record logs a name with the virtual time, and SetFlag sets a flag that a loop waits for.
// Time moves through Stall, waits and the service calls themselves, so expected times can be
// exact. The last tests run in a child process, since they expect the emulator to stop with a
// message.
EFI_BOOT_SERVICES *Bs () { return fw::Dxe ().BootServices (); }

struct Counter {
  int      Runs = 0;
  EFI_TPL  TplSeen = 0;
};

VOID EFIAPI Count (IN EFI_EVENT Event, IN VOID *Context)
{
  auto  *C = (Counter *)Context;
  C->Runs++;
  // Read inside the notification, because the TPL drops back once it returns. A later run
  // overwrites the value.
  C->TplSeen = fw::Dxe ().CurrentTpl ();
}

class DxeEventTest : public fw::DxeTest {};

TEST_F (DxeEventTest, NotificationRunsOnlyBelowItsTpl)
{
  // A notification runs at once only if its TPL is above the current one; equal levels wait, as
  // the TPL_NOTIFY at TPL_NOTIFY row shows.
  struct Case {
    EFI_TPL  EventTpl;
    EFI_TPL  RunningAt;
    bool     RunsAtOnce;
  };
  const Case  Cases[] = {
    { TPL_NOTIFY,   TPL_NOTIFY,      false },
    { TPL_NOTIFY,   TPL_HIGH_LEVEL,  false },
    { TPL_NOTIFY,   TPL_CALLBACK,    true  },
    { TPL_CALLBACK, TPL_CALLBACK,    false },
    { TPL_CALLBACK, TPL_NOTIFY,      false },
    { TPL_CALLBACK, TPL_APPLICATION, true  },
  };
  for (const Case &C : Cases) {
    Counter    Seen;
    EFI_EVENT  Event;
    ASSERT_EQ (BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, C.EventTpl, Count, &Seen, &Event), EFI_SUCCESS);
    EFI_TPL  Old = BS ()->RaiseTPL (C.RunningAt);
    ASSERT_EQ (BS ()->SignalEvent (Event), EFI_SUCCESS);
    ASSERT_EQ (BS ()->SignalEvent (Event), EFI_SUCCESS);
    EXPECT_EQ (Seen.Runs, C.RunsAtOnce ? 2 : 0) << "event TPL " << C.EventTpl << " running at " << C.RunningAt;
    // Back at the test's own level, a waiting notification runs before this call returns.
    BS ()->RestoreTPL (Old);
    //
    // Signals while the notification waits come as one run; each signal
    // that finds it able to run is a run of its own.
    //
    EXPECT_EQ (Seen.Runs, C.RunsAtOnce ? 2 : 1) << "event TPL " << C.EventTpl << " running at " << C.RunningAt;
    EXPECT_EQ (Seen.TplSeen, C.EventTpl) << "a notification runs at its own TPL";
    // Seen is the event's context and ends with this pass, so the event must not outlive it.
    BS ()->CloseEvent (Event);
  }
}

TEST_F (DxeEventTest, TimerAtNotifyWaitsForTheTplToDrop)
{
  Counter    Ticks;
  EFI_EVENT  Timer;
  ASSERT_EQ (BS ()->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, &Ticks, &Timer), EFI_SUCCESS);
  // SetTimer counts in units of 100 ns, so 10 * 10000 is 10 ms.
  ASSERT_EQ (BS ()->SetTimer (Timer, TimerPeriodic, 10 * 10000), EFI_SUCCESS);

  EFI_TPL  Old = BS ()->RaiseTPL (TPL_NOTIFY);
  // Stall takes microseconds. These 55 ms pass the ticks due at 10, 20, 30, 40 and 50 ms, all
  // blocked at TPL_NOTIFY.
  BS ()->Stall (55 * 1000);
  EXPECT_EQ (Ticks.Runs, 0);
  BS ()->RestoreTPL (Old);
  EXPECT_EQ (Ticks.Runs, 1) << "the ticks missed while blocked come as one";

  BS ()->Stall (50 * 1000);
  // The clock goes from 55 to 105 ms and passes 60, 70, 80, 90 and 100: five runs on top of the
  // first one.
  EXPECT_EQ (Ticks.Runs, 6);
}

struct Log {
  std::vector<std::pair<std::string, uint64_t>>  Fired;
};

struct Named {
  Log          *L;
  std::string  Name;
};

VOID EFIAPI Record (IN EFI_EVENT Event, IN VOID *Context)
{
  auto  *N = (Named *)Context;
  // Whole milliseconds on the virtual clock; the division drops the fraction.
  N->L->Fired.push_back ({ N->Name, fw::Dxe ().NowNs () / kNsPerMs });
}

TEST_F (DxeEventTest, TimersFireInVirtualTimeOrderUnderStall)
{
  Log    L;
  Named  C{ &L, "C" }, A{ &L, "A" }, P{ &L, "P" }, B{ &L, "B" }, X{ &L, "X" };
  struct Arm {
    Named            *N;
    EFI_TIMER_DELAY  Type;
    UINT64           Ms;
  };
  // Armed out of time order on purpose, so the log can match only if due times decide.
  const Arm  Arms[] = {
    { &C, TimerRelative, 30 }, { &A, TimerRelative, 10 }, { &P, TimerPeriodic, 15 }, { &B, TimerRelative, 20 },
    { &X, TimerRelative, 25 },
  };
  std::vector<EFI_EVENT>  Events;
  for (const Arm &Item : Arms) {
    EFI_EVENT  Event;
    ASSERT_EQ (BS ()->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, Item.N, &Event), EFI_SUCCESS);
    ASSERT_EQ (BS ()->SetTimer (Event, Item.Type, Item.Ms * 10000), EFI_SUCCESS);
    Events.push_back (Event);
  }
  // Index 4 is X, so nothing may be logged at 25 ms.
  ASSERT_EQ (BS ()->SetTimer (Events[4], TimerCancel, 0), EFI_SUCCESS);

  uint64_t  Start = fw::Dxe ().NowNs ();
  ASSERT_EQ (BS ()->Stall (50 * 1000), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().NowNs () - Start, 50 * kNsPerMs);
  // P repeats at 15, 30 and 45 ms. At 30 it meets C, which was armed earlier and is expected
  // first.
  const std::vector<std::pair<std::string, uint64_t>>  Expected = {
    { "A", 10 }, { "P", 15 }, { "B", 20 }, { "C", 30 }, { "P", 30 }, { "P", 45 },
  };
  EXPECT_EQ (L.Fired, Expected);

  //
  // The delays of the platform layer move the same clock.
  //
  FwHostMicroSecondDelay (15 * 1000);
  // The delay moves the clock from 50 to 65 ms, past P's tick at 60.
  EXPECT_EQ (L.Fired.back (), (std::pair<std::string, uint64_t>{ "P", 60 }));
}

TEST_F (DxeEventTest, PollingLoopsEndAndWaitForEventIdles)
{
  EFI_EVENT  Timer;
  ASSERT_EQ (BS ()->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ (BS ()->SetTimer (Timer, TimerRelative, 5 * 10000), EFI_SUCCESS);
  unsigned  Polls = 0;
  // Nothing in the loop stalls. It ends because the polling itself moves the virtual clock up to
  // the 5 ms timer.
  while (BS ()->CheckEvent (Timer) == EFI_NOT_READY) {
    Polls++;
  }
  EXPECT_GT (Polls, 0u);
  EXPECT_GE (fw::Dxe ().NowNs (), 5 * kNsPerMs);
  EXPECT_EQ (BS ()->CheckEvent (Timer), EFI_NOT_READY) << "CheckEvent clears the signal";

  UINT64  Before = FwHostPerformanceCounter ();
  // Reading the counter moves time as well, so two readings in a row differ.
  EXPECT_GT (FwHostPerformanceCounter (), Before);
  EFI_TIME  T1, T2;
  ASSERT_EQ (RT ()->GetTime (&T1, nullptr), EFI_SUCCESS);
  ASSERT_EQ (RT ()->GetTime (&T2, nullptr), EFI_SUCCESS);
  EXPECT_EQ (T1.Year, 2026);
  EXPECT_NE (T1.Nanosecond, T2.Nanosecond);

  EFI_EVENT  Late, Early;
  ASSERT_EQ (BS ()->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Late), EFI_SUCCESS);
  ASSERT_EQ (BS ()->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Early), EFI_SUCCESS);
  uint64_t  Now = fw::Dxe ().NowNs ();
  BS ()->SetTimer (Late, TimerRelative, 3000 * 10000ULL);
  BS ()->SetTimer (Early, TimerRelative, 2000 * 10000ULL);
  // The later timer comes first in the array, so index 1 shows that the due time picked the winner
  // and not the position.
  EFI_EVENT  Both[] = { Late, Early };
  UINTN      Index  = 9;
  ASSERT_EQ (BS ()->WaitForEvent (2, Both, &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 1u);
  EXPECT_EQ (fw::Dxe ().NowNs () - Now, 2000 * kNsPerMs) << "idle time jumps straight to the due timer";

  EFI_EVENT  Signal;
  Counter    Unused;
  ASSERT_EQ (BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Unused, &Signal), EFI_SUCCESS);
  EFI_EVENT  Mixed[] = { Late, Signal };
  EXPECT_EQ (BS ()->WaitForEvent (2, Mixed, &Index), EFI_INVALID_PARAMETER);
  // On this error Index names the entry that cannot be waited for: Signal has type
  // EVT_NOTIFY_SIGNAL.
  EXPECT_EQ (Index, 1u);
  EFI_TPL  Old = BS ()->RaiseTPL (TPL_CALLBACK);
  // WaitForEvent is allowed at TPL_APPLICATION only.
  EXPECT_EQ (BS ()->WaitForEvent (1, &Late, &Index), EFI_UNSUPPORTED);
  BS ()->RestoreTPL (Old);
}

TEST_F (DxeEventTest, GroupsAndExitBootServices)
{
  EFI_GUID   Group = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00 } };
  Counter    First, Second, Outside, Exit;
  EFI_EVENT  E1, E2, E3, E4;
  ASSERT_EQ (BS ()->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &First, &Group, &E1), EFI_SUCCESS);
  ASSERT_EQ (BS ()->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, &Second, &Group, &E2), EFI_SUCCESS);
  ASSERT_EQ (BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Outside, &E3), EFI_SUCCESS);
  ASSERT_EQ (BS ()->CreateEvent (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Count, &Exit, &E4), EFI_SUCCESS);

  ASSERT_EQ (BS ()->SignalEvent (E1), EFI_SUCCESS);
  EXPECT_EQ (First.Runs, 1);
  // E2 was not signalled itself; it ran because it shares the group with E1.
  EXPECT_EQ (Second.Runs, 1);
  EXPECT_EQ (Outside.Runs, 0);
  ASSERT_EQ (BS ()->CloseEvent (E2), EFI_SUCCESS);
  ASSERT_EQ (BS ()->SignalEvent (E1), EFI_SUCCESS);
  EXPECT_EQ (First.Runs, 2);
  EXPECT_EQ (Second.Runs, 1);
  EXPECT_EQ (BS ()->SignalEvent (E2), EFI_INVALID_PARAMETER) << "a closed event is no event";

  // This event type already stands for a group of its own, so it cannot be combined with another
  // group GUID.
  EXPECT_EQ (BS ()->CreateEventEx (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Count, &Exit, &Group, &E2),
             EFI_INVALID_PARAMETER);
  // A notification needs a TPL above TPL_APPLICATION.
  EXPECT_EQ (BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Count, nullptr, &E2), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BS ()->CreateEvent (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Count, nullptr, &E2),
             EFI_INVALID_PARAMETER);

  EFI_MEMORY_DESCRIPTOR  Map[4];
  UINTN                  MapSize = sizeof (Map), MapKey = 0, DescriptorSize = 0;
  UINT32                 Version = 0;
  EXPECT_EQ (BS ()->GetMemoryMap (&MapSize, Map, &MapKey, &DescriptorSize, &Version), EFI_SUCCESS);
  // A key that does not match the current memory map is refused, and the exit notification must
  // not have run yet.
  EXPECT_EQ (BS ()->ExitBootServices (fw::Dxe ().CoreImageHandle (), MapKey + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Exit.Runs, 0);
  // MapKey is good only while the memory map stays unchanged, so nothing that allocates may come
  // between GetMemoryMap and this call.
  EXPECT_EQ (BS ()->ExitBootServices (fw::Dxe ().CoreImageHandle (), MapKey), EFI_SUCCESS);
  EXPECT_EQ (Exit.Runs, 1);
}

using DxeEventDeathTest = DxeEventTest;

VOID EFIAPI SetFlag (IN EFI_EVENT Event, IN VOID *Context)
{
  *(volatile bool *)Context = true;
}

TEST_F (DxeEventDeathTest, WaitingAtNotifyForANotifyTimerIsReported)
{
  EXPECT_DEATH ({
    volatile bool  Done = false;
    EFI_EVENT      Timer;
    Bs ()->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, (VOID *)&Done, &Timer);
    Bs ()->SetTimer (Timer, TimerPeriodic, 10 * 10000);
    Bs ()->RaiseTPL (TPL_NOTIFY);
    while (!Done) {
      // Each turn is 1 ms of virtual time, so the 10 s in the message take about ten thousand
      // turns but no real waiting.
      Bs ()->Stall (1000);
    }
  }, "EMULATOR STOP: the notification of event #e[0-9]+ \\(TPL_NOTIFY.*has waited 10\\.0[0-9]+ s of virtual "
     "time because the TPL stays at TPL_NOTIFY");
}

TEST_F (DxeEventDeathTest, WaitingForNothingAndMisusedTplsAreReported)
{
  EXPECT_DEATH ({
    EFI_EVENT  Never;
    UINTN      Index;
    Bs ()->CreateEvent (0, 0, nullptr, nullptr, &Never);
    Bs ()->WaitForEvent (1, &Never, &Index);
  }, "WaitForEvent called by host waits for #e[0-9]+ but no timer is armed");
  // RaiseTPL may not go down; TPL_CALLBACK lies below TPL_NOTIFY.
  EXPECT_DEATH ({
    Bs ()->RaiseTPL (TPL_NOTIFY);
    Bs ()->RaiseTPL (TPL_CALLBACK);
  }, "RaiseTPL \\(TPL_CALLBACK\\) called by host while the TPL is TPL_NOTIFY");
  EXPECT_DEATH ({
    volatile bool  Done = false;
    while (!Done) {
      // One virtual second a turn, so the limit is passed after about 3600 turns.
      Bs ()->Stall (1000 * 1000);
    }
  }, "passed the limit of 3600\\.000000 s");
}

}  // namespace
