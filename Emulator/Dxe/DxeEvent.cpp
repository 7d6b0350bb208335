/** @file
  Events, timers and task priority levels on the virtual clock.

  A notification is queued at its own TPL when its event is signaled and
  runs, at that TPL, as soon as the current TPL is below it: right away, or
  when RestoreTPL lowers the TPL.  Timers fire when the virtual clock passes
  their due time (Stall, a time-source read, WaitForEvent idling, a test
  advancing time), in time order.

  Code that waits at a TPL for a notification of the same or a lower TPL
  never sees it run; on a machine it hangs.  The emulator reports such a
  notification once it has waited longer than a bound of virtual time.
**/
#include "DxeCore.h"

#include <Library/UefiLib.h>

#include <algorithm>
#include <cinttypes>

namespace fw::dxe {

namespace {

constexpr uint64_t  kTimerTickNs = 1 * kNsPerMs;   // period of a periodic timer set to 0

// CreateEventCore puts events of type EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE into this group, so that
// they can be signaled together.
EFI_GUID  gVirtualAddressChangeGroup = { 0x13fa7698, 0xc831, 0x49c7, { 0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96 } };

// Whole milliseconds print without a fraction: 2000000 ns is "2 ms". Otherwise six padded digits
// keep the full precision: 1000100 ns is "1.000100 ms".
std::string Duration (uint64_t Ns)
{
  char  Text[48];
  if (Ns % kNsPerMs == 0) {
    std::snprintf (Text, sizeof (Text), "%" PRIu64 " ms", Ns / kNsPerMs);
  } else {
    std::snprintf (Text, sizeof (Text), "%" PRIu64 ".%06" PRIu64 " ms", Ns / kNsPerMs, Ns % kNsPerMs);
  }
  return Text;
}

// Digits below a microsecond are cut off, not rounded.
std::string Seconds (uint64_t Ns)
{
  char  Text[48];
  std::snprintf (Text, sizeof (Text), "%" PRIu64 ".%06" PRIu64 " s", Ns / kNsPerS, (Ns % kNsPerS) / kNsPerUs);
  return Text;
}

bool ValidType (UINT32 Type)
{
  // These two types carry bits that the mask below would reject, so they are accepted as whole
  // values first.
  if ((Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) || (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return true;
  }
  UINT32  Rest = Type & ~(UINT32)(EVT_RUNTIME | EVT_TIMER | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
  if (Rest != 0) {
    return false;
  }
  // An event may have a wait notification, a signal notification or neither, but not both.
  return (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

// An event sits in the queue at most once. Queuing it again changes nothing, so QueuedAtNs keeps
// the time of the first request, from which Advanced measures the wait.
void Queue (Event *Ev)
{
  if (!Ev->Queued) {
    Ev->Queued     = true;
    Ev->QueuedAtNs = VirtualClock::Instance ().NowNs ();
    C ().NotifyQueue[Ev->NotifyTpl].push_back (Ev);
  }
}

// Needed before an event is deleted, because the queue holds plain pointers and DispatchAbove
// would otherwise call through a freed one.
void Unqueue (Event *Ev)
{
  if (Ev->Queued) {
    auto  &Q = C ().NotifyQueue[Ev->NotifyTpl];
    Q.erase (std::remove (Q.begin (), Q.end (), Ev), Q.end ());
    Ev->Queued = false;
  }
}

void SignalOne (Event *Ev)
{
  // For an event with a signal notification the flag stays set until DispatchAbove takes it off
  // the queue. Several signals before that therefore lead to one run of the notification.
  if (!Ev->Signaled) {
    Ev->Signaled = true;
    if ((Ev->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Queue (Ev);
    }
  }
}

// Runs the queued notifications whose TPL is above Level, highest TPL
// first, each at its own TPL.
void DispatchAbove (EFI_TPL Level)
{
  Core  &Cr = C ();

  for (;;) {
    // The search starts again from the top for every notification, because the one that just ran
    // may have queued another at a higher TPL.
    EFI_TPL  Top = TPL_HIGH_LEVEL;
    while ((Top > Level) && Cr.NotifyQueue[Top].empty ()) {
      Top--;
    }
    if (Top <= Level) {
      return;
    }
    Event  *Ev = Cr.NotifyQueue[Top].front ();
    Cr.NotifyQueue[Top].erase (Cr.NotifyQueue[Top].begin ());
    // Both flags are cleared before the call, so the function can signal its own event and be
    // queued again. It may also close the event, so Ev must not be used after the call returns.
    Ev->Queued = false;
    if ((Ev->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Ev->Signaled = false;
    }
    EFI_TPL  Saved = Cr.Tpl;
    // While the function runs, a nested signal can start only notifications above Top; those at
    // the same TPL wait for this loop.
    Cr.Tpl = Top;
    Ev->Function (Ev, Ev->Context);
    Cr.Tpl = Saved;
  }
}

// A successful check consumes the signaled state, so a second check without a new signal returns
// EFI_NOT_READY. Events with a signal notification cannot be checked.
EFI_STATUS CheckEventCore (Event *Ev)
{
  if ((Ev->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Ev->Signaled && ((Ev->Type & EVT_NOTIFY_WAIT) != 0)) {
    //
    // A wait event's notification runs when the event is checked; it may
    // signal the event.
    //
    Queue (Ev);
    // This runs the notification only if its TPL is above the current one. Otherwise it stays
    // queued and the result is EFI_NOT_READY.
    DispatchAbove (C ().Tpl);
  }
  if (Ev->Signaled) {
    Ev->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

//
// The services.
//

EFI_TPL EFIAPI RaiseTPL (IN EFI_TPL NewTpl)
{
  DXE_CALLER ();
  return RaiseTplCore (NewTpl);
}

VOID EFIAPI RestoreTPL (IN EFI_TPL OldTpl)
{
  DXE_CALLER ();
  RestoreTplCore (OldTpl);
}

EFI_STATUS EFIAPI CreateEvent (IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                               IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event)
{
  DXE_CALLER ();
  return CreateEventCore (Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx (IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                 IN CONST VOID *NotifyContext OPTIONAL, IN CONST EFI_GUID *EventGroup OPTIONAL,
                                 OUT EFI_EVENT *Event)
{
  DXE_CALLER ();
  // These two types imply their own group, which CreateEventCore would put in place of the
  // caller's, so the combination is refused.
  if ((EventGroup != nullptr) &&
      ((Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) || (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)))
  {
    return EFI_INVALID_PARAMETER;
  }
  return CreateEventCore (Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimer (IN EFI_EVENT EventHandle, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime)
{
  DXE_CALLER ();
  Core   &Cr = C ();
  Event  *Ev = AsEvent (EventHandle);

  if ((Ev == nullptr) || ((Ev->Type & EVT_TIMER) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t  Now = VirtualClock::Instance ().NowNs ();
  // TriggerTime is in units of 100 ns: 10000 becomes 1000000 ns, or 1 ms. Values too large for the
  // product are clamped.
  uint64_t  Ns  = (TriggerTime > UINT64_MAX / 100) ? UINT64_MAX : TriggerTime * 100;
  switch (Type) {
    case TimerCancel:
      // Cancelling only disarms the timer. A signal already given, or a notification already
      // queued, remains.
      Ev->TimerArmed = false;
      TraceAdd ("SetTimer", TraceText ().append (En (Ev)).append (" cancel"), EFI_SUCCESS);
      return EFI_SUCCESS;
    case TimerRelative:
      // A period of 0 marks a one-shot timer for RunDue, and also wipes the period of an earlier
      // periodic setting.
      Ev->TimerPeriodNs = 0;
      Ev->TimerDueNs    = (Ns > UINT64_MAX - Now) ? UINT64_MAX : Now + Ns;
      TraceAdd ("SetTimer", TraceText ().append (En (Ev)).append (" relative ").append (Duration (Ns)), EFI_SUCCESS);
      break;
    case TimerPeriodic:
      Ev->TimerPeriodNs = (Ns == 0) ? kTimerTickNs : Ns;
      Ev->TimerDueNs    = (Ev->TimerPeriodNs > UINT64_MAX - Now) ? UINT64_MAX : Now + Ev->TimerPeriodNs;
      TraceAdd ("SetTimer", TraceText ().append (En (Ev)).append (" periodic ").append (Duration (Ev->TimerPeriodNs)),
                EFI_SUCCESS);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Ev->TimerArmed = true;
  // Every arming takes a new number, so a timer that is set again goes behind others due at the
  // same instant.
  Ev->TimerSeq   = Cr.NextTimerSeq++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WaitForEvent (IN UINTN NumberOfEvents, IN EFI_EVENT *Events, OUT UINTN *Index)
{
  DXE_CALLER ();
  if ((NumberOfEvents == 0) || (Events == nullptr) || (Index == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Waiting at a higher TPL is refused, since it would hold back notifications at or below that
  // level.
  if (C ().Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (UINTN Number = 0; Number < NumberOfEvents; Number++) {
      // Handles are looked up again on every pass, because a notification that ran in between may
      // have closed one of the events.
      Event  *Ev = AsEvent (Events[Number]);
      if (Ev == nullptr) {
        *Index = Number;
        return EFI_INVALID_PARAMETER;
      }
      EFI_STATUS  Status = CheckEventCore (Ev);
      // The lowest index that has an answer wins. An event with a signal notification also ends
      // the wait, with EFI_INVALID_PARAMETER and its index.
      if (Status != EFI_NOT_READY) {
        *Index = Number;
        return Status;
      }
    }
    //
    // Idle: time moves on to the next thing that is due.
    //
    if (!VirtualClock::Instance ().AdvanceToNextDue ()) {
      std::string  Waited;
      for (UINTN Number = 0; Number < NumberOfEvents; Number++) {
        Waited += (Number > 0 ? ", " : "") + En (AsEvent (Events[Number]));
      }
      VirtualClock::Hang ("WaitForEvent called by " + CallerName () + " waits for " + Waited +
                          " but no timer is armed and nothing else can signal them");
    }
  }
}

EFI_STATUS EFIAPI SignalEvent (IN EFI_EVENT EventHandle)
{
  DXE_CALLER ();
  Event  *Ev = AsEvent (EventHandle);

  if (Ev == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Traced before signaling, so the log shows the signal ahead of whatever its notifications do,
  // and while the event still surely exists.
  TraceAdd ("SignalEvent", En (Ev) + (Ev->HasGroup ? " group " + Gn (&Ev->Group) : std::string ()));
  return SignalEventCore (Ev);
}

EFI_STATUS EFIAPI CloseEvent (IN EFI_EVENT EventHandle)
{
  DXE_CALLER ();
  Event  *Ev = AsEvent (EventHandle);

  if (Ev == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CloseEventCore (Ev);
}

EFI_STATUS EFIAPI CheckEvent (IN EFI_EVENT EventHandle)
{
  DXE_CALLER ();
  Event  *Ev = AsEvent (EventHandle);

  if (Ev == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // Checking an event is how firmware polls a timer: time moves a little
  // so a polling loop ends.
  //
  VirtualClock::Instance ().Read ();
  // The clock read can fire timers, and their notifications may close this very event, so the
  // handle has to be checked again.
  Ev = AsEvent (EventHandle);
  if (Ev == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CheckEventCore (Ev);
}

// Timers that fall due during the stall fire within this call, and their notifications run if the
// TPL allows.
EFI_STATUS EFIAPI Stall (IN UINTN Microseconds)
{
  DXE_CALLER ();
  uint64_t  Ns = (Microseconds > UINT64_MAX / kNsPerUs) ? UINT64_MAX : (uint64_t)Microseconds * kNsPerUs;
  VirtualClock::Instance ().Advance (Ns);
  return EFI_SUCCESS;
}

}  // namespace

// Turns a handle into an event by looking the pointer up in EventSet without reading through it.
// Null, closed or foreign handles therefore give null instead of a bad access.
Event *AsEvent (EFI_EVENT EventHandle)
{
  auto  *Ev = (Event *)EventHandle;
  return (Ev != nullptr) && (C ().EventSet.count (Ev) != 0) ? Ev : nullptr;
}

EFI_STATUS CreateEventCore (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, CONST VOID *Context,
                            CONST EFI_GUID *Group, EFI_EVENT *EventHandle)
{
  Core  &Cr = C ();

  if ((EventHandle == nullptr) || !ValidType (Type)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    Group = &gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    Group = &gVirtualAddressChangeGroup;
  }
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // The TPL must lie strictly between application and high level, so TPL_CALLBACK and TPL_NOTIFY
    // pass. Events without a notification skip this check, and their function is never called.
    if ((Function == nullptr) || (NotifyTpl <= TPL_APPLICATION) || (NotifyTpl >= TPL_HIGH_LEVEL)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto  *Ev = new Event{};
  Ev->Id        = Cr.NextEventId++;
  Ev->Type      = Type;
  Ev->NotifyTpl = NotifyTpl;
  Ev->Function  = Function;
  Ev->Context   = (VOID *)Context;
  Ev->HasGroup  = Group != nullptr;
  if (Group != nullptr) {
    // The GUID is copied, so the caller's need not outlive the call.
    Ev->Group = *Group;
  }
  Ev->Creator = CallerName ();
  // The set answers handle lookups and the vector keeps creation order for groups and timers. Both
  // must hold the same events.
  Cr.EventSet.insert (Ev);
  Cr.EventOrder.push_back (Ev);
  *EventHandle = Ev;

  char  TypeText[16];
  std::snprintf (TypeText, sizeof (TypeText), "0x%08X", Type);
  TraceAdd ("CreateEvent", En (Ev) + " type " + TypeText +
                           ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 ? " " + TplName (NotifyTpl) : std::string ()) +
                           (Group != nullptr ? " group " + Gn (Group) : std::string ()), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Signals the event, or all members if it belongs to a group, and then runs whatever the TPL
// allows.
EFI_STATUS SignalEventCore (Event *Ev)
{
  Core  &Cr = C ();

  if (Ev->HasGroup) {
    EFI_GUID              Group   = Ev->Group;
    std::vector<Event *>  Members = Cr.EventOrder;
    for (Event *Member : Members) {
      if ((Cr.EventSet.count (Member) != 0) && Member->HasGroup && GuidEqual (Member->Group, Group)) {
        SignalOne (Member);
      }
    }
  } else {
    SignalOne (Ev);
  }
  // Dispatch waits until every member is queued, so TPL decides the order first and creation order
  // second: a member at TPL_NOTIFY runs before an older one at TPL_CALLBACK.
  DispatchAbove (Cr.Tpl);
  return EFI_SUCCESS;
}

// All references are dropped before the delete. The trace comes first because it reads the event.
EFI_STATUS CloseEventCore (Event *Ev)
{
  Core  &Cr = C ();

  TraceAdd ("CloseEvent", En (Ev), EFI_SUCCESS);
  Unqueue (Ev);
  RemoveNotifiesOfEvent (Ev);
  Cr.EventSet.erase (Ev);
  Cr.EventOrder.erase (std::remove (Cr.EventOrder.begin (), Cr.EventOrder.end (), Ev), Cr.EventOrder.end ());
  delete Ev;
  return EFI_SUCCESS;
}

// Returns the previous level for the matching RestoreTPL. Raising to the current level is allowed,
// and nothing is dispatched because raising releases no notification.
EFI_TPL RaiseTplCore (EFI_TPL NewTpl)
{
  Core  &Cr = C ();

  if (NewTpl > TPL_HIGH_LEVEL) {
    Fatal ("RaiseTPL (" + TplName (NewTpl) + ") called by " + CallerName () + ": above TPL_HIGH_LEVEL");
  }
  if (NewTpl < Cr.Tpl) {
    Fatal ("RaiseTPL (" + TplName (NewTpl) + ") called by " + CallerName () + " while the TPL is " +
           TplName (Cr.Tpl) + ": the TPL cannot be raised to a lower level");
  }
  EFI_TPL  Old = Cr.Tpl;
  Cr.Tpl = NewTpl;
  return Old;
}

void RestoreTplCore (EFI_TPL OldTpl)
{
  Core  &Cr = C ();

  if (OldTpl > Cr.Tpl) {
    Fatal ("RestoreTPL (" + TplName (OldTpl) + ") called by " + CallerName () + " while the TPL is " +
           TplName (Cr.Tpl) + ": the TPL cannot be restored to a higher level");
  }
  // Pending notifications above OldTpl run before the level drops. Going from TPL_NOTIFY to
  // TPL_APPLICATION runs one queued at TPL_CALLBACK, at that level; one queued exactly at OldTpl
  // would stay.
  DispatchAbove (OldTpl);
  Cr.Tpl = OldTpl;
}

// Signals a group by GUID without needing a member event at hand. A group without members only
// leaves a trace entry.
void SignalGroup (const EFI_GUID &Group)
{
  Core                  &Cr      = C ();
  std::vector<Event *>  Members = Cr.EventOrder;

  TraceAdd ("SignalEventGroup", Gn (&Group));
  for (Event *Member : Members) {
    if ((Cr.EventSet.count (Member) != 0) && Member->HasGroup && GuidEqual (Member->Group, Group)) {
      SignalOne (Member);
    }
  }
  DispatchAbove (Cr.Tpl);
}

// Deletes the events directly, without the tracing and unlinking of CloseEventCore. The queues
// hold the same pointers, so they have to be emptied too. Numbering restarts at 1, so event ids
// repeat from run to run.
void ResetEvents ()
{
  Core  &Cr = C ();

  for (Event *Ev : Cr.EventOrder) {
    delete Ev;
  }
  Cr.EventOrder.clear ();
  Cr.EventSet.clear ();
  for (auto &Q : Cr.NotifyQueue) {
    Q.clear ();
  }
  Cr.Tpl                = TPL_APPLICATION;
  Cr.NextEventId        = 1;
  Cr.NextTimerSeq       = 1;
  Cr.BootServicesExited = false;
}

// UINT64_MAX means that nothing is due; a timer whose due time was clamped to that value looks the
// same.
uint64_t Core::NextDueNs ()
{
  uint64_t  Due = UINT64_MAX;

  for (Event *Ev : EventOrder) {
    if (Ev->TimerArmed && (Ev->TimerDueNs < Due)) {
      Due = Ev->TimerDueNs;
    }
  }
  return Due;
}

void Core::RunDue (uint64_t NowNs)
{
  //
  // Fire every timer that is due, in due-time order (arming order among
  // equals); each notification runs as soon as the TPL allows.
  //
  for (;;) {
    // The list is searched afresh for every firing, because notifications may create, close, arm
    // or cancel events.
    Event  *Next = nullptr;
    for (Event *Ev : EventOrder) {
      if (Ev->TimerArmed && (Ev->TimerDueNs <= NowNs) &&
          ((Next == nullptr) || (Ev->TimerDueNs < Next->TimerDueNs) ||
           ((Ev->TimerDueNs == Next->TimerDueNs) && (Ev->TimerSeq < Next->TimerSeq))))
      {
        Next = Ev;
      }
    }
    if (Next == nullptr) {
      return;
    }
    if (Next->TimerPeriodNs != 0) {
      // Periods missed in one clock step give a single signal. Due at 10 ms with a period of 10 ms
      // and a clock at 35 ms, Missed is 25 / 10 + 1 = 3 and the next due time is 40 ms, which
      // keeps the original rhythm.
      uint64_t  Missed = (NowNs - Next->TimerDueNs) / Next->TimerPeriodNs + 1;
      Next->TimerDueNs += Missed * Next->TimerPeriodNs;
    } else {
      // Disarmed before signaling, so that the notification can arm the timer again and the loop
      // does not pick it a second time.
      Next->TimerArmed = false;
      TraceAdd ("TimerFired", En (Next));
    }
    SignalEventCore (Next);
  }
}

// Reports a notification that has been held back too long by the current TPL.
void Core::Advanced (uint64_t NowNs)
{
  for (EFI_TPL Level = TPL_HIGH_LEVEL; Level > 0; Level--) {
    if (NotifyQueue[Level].empty ()) {
      continue;
    }
    // Queue appends at the end, so the front entry has waited longest and is the only one to test
    // at its level.
    Event  *Oldest = NotifyQueue[Level].front ();
    // The limit itself is still allowed: with 10 s, a wait of exactly 10 s passes and one
    // nanosecond more is reported.
    if (NowNs - Oldest->QueuedAtNs > BlockedNotifyLimitNs) {
      VirtualClock::Hang ("the notification of event " + En (Oldest) + " (" + TplName (Oldest->NotifyTpl) +
                          ", created by " + Oldest->Creator + ") has waited " +
                          Seconds (NowNs - Oldest->QueuedAtNs) + " of virtual time because the TPL stays at " +
                          TplName (Tpl) + ": code running at or above the notification's TPL is waiting "
                          "for something only the notification can do");
    }
  }
}

// The services are local to this source, so firmware reaches them through these pointers.
// BuildTables calls this after clearing the table and before taking its checksum.
void InstallEventServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.RaiseTPL      = RaiseTPL;
  Bs.RestoreTPL    = RestoreTPL;
  Bs.CreateEvent   = CreateEvent;
  Bs.SetTimer      = SetTimer;
  Bs.WaitForEvent  = WaitForEvent;
  Bs.SignalEvent   = SignalEvent;
  Bs.CloseEvent    = CloseEvent;
  Bs.CheckEvent    = CheckEvent;
  Bs.Stall         = Stall;
  Bs.CreateEventEx = CreateEventEx;
}

}  // namespace fw::dxe
