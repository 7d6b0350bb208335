/*
 * Carries frames between attached ports and runs delayed callbacks. Scheduler has two modes: given
 * boot services, it uses firmware timer events; without them, it keeps a queue on a manual clock
 * that moves only in RunFor. Segment queues each frame, logs it with the scheduler's time and
 * hands it to the ports that match its destination. Peers call back into both from their
 * callbacks, so each takes its entry off the queue before running foreign code.
 */
#include "EmuNet/Segment.h"

#include <algorithm>
#include <stdexcept>

namespace EmuNet {

// One firmware timer. Its address is the event's context, so it lives behind a unique_ptr and
// stays put when Events_ grows.
struct Scheduler::Pending {
  Scheduler *Owner = nullptr;
  EFI_EVENT Event = nullptr;
  std::function<void()> Callback;
  bool Done = false;
};

Scheduler::Scheduler(EFI_BOOT_SERVICES *BootServices, Clock NowNs) : Bs_(BootServices), NowNs_(std::move(NowNs)) {}

Scheduler::Scheduler() = default;

// Closes the timers that haven't fired, since they would otherwise call OnTimer with a freed
// record.
Scheduler::~Scheduler() {
  if (Bs_ != nullptr) {
    for (auto &P : Events_) {
      if (!P->Done && P->Event != nullptr) {
        Bs_->CloseEvent(P->Event);
      }
    }
  }
}

uint64_t Scheduler::Now() const {
  if (Bs_ != nullptr && NowNs_) return NowNs_();
  return ManualNow_;
}

// A zero delay runs the callback before this returns, in both modes, so the caller's state must
// already be consistent.
void Scheduler::After(uint64_t DelayNs, std::function<void()> Callback) {
  if (DelayNs == 0) {
    Callback();
    return;
  }
  if (Bs_ == nullptr) {
    // The sequence number keeps callbacks due at the same time in the order they were requested.
    ManualQueue_.emplace(std::make_pair(ManualNow_ + DelayNs, Sequence_++), std::move(Callback));
    return;
  }
  // Forget the records of timers that already ran.
  Events_.erase(std::remove_if(Events_.begin(), Events_.end(), [](const auto &P) { return P->Done; }), Events_.end());
  auto P = std::make_unique<Pending>();
  P->Owner = this;
  P->Callback = std::move(Callback);
  EFI_STATUS Status = Bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnTimer, P.get(), &P->Event);
  if (EFI_ERROR(Status)) throw std::runtime_error("emulated network: CreateEvent failed");
  // Timer ticks are 100 ns. Rounding up keeps a callback from being early: 150 ns becomes 2 ticks.
  UINT64 Ticks = (DelayNs + 99) / 100;
  Status = Bs_->SetTimer(P->Event, TimerRelative, Ticks == 0 ? 1 : Ticks);
  if (EFI_ERROR(Status)) throw std::runtime_error("emulated network: SetTimer failed");
  Events_.push_back(std::move(P));
}

VOID EFIAPI Scheduler::OnTimer(EFI_EVENT Event, VOID *Context) {
  auto *P = static_cast<Pending *>(Context);
  if (P->Done) return;
  P->Done = true;
  P->Owner->Bs_->CloseEvent(Event);
  P->Event = nullptr;
  // Moved to the stack first, because the callback may call After, which erases records marked
  // Done, this one among them.
  auto Callback = std::move(P->Callback);
  Callback();
}

void Scheduler::RunFor(uint64_t Ns) {
  if (Bs_ != nullptr) throw std::logic_error("RunFor needs the manual clock");
  uint64_t End = ManualNow_ + Ns;
  // Checks the queue afresh each time, so a callback that schedules another one within the window
  // gets it run in the same call.
  while (!ManualQueue_.empty() && ManualQueue_.begin()->first.first <= End) {
    auto It = ManualQueue_.begin();
    // The clock steps to the due time, so Now() inside the callback returns that and not End.
    ManualNow_ = std::max(ManualNow_, It->first.first);
    auto Callback = std::move(It->second);
    ManualQueue_.erase(It);
    Callback();
  }
  ManualNow_ = End;
}

void Segment::Attach(Port *P) { Ports_.push_back(P); }

void Segment::Detach(Port *P) {
  Ports_.erase(std::remove(Ports_.begin(), Ports_.end(), P), Ports_.end());
  for (auto &Q : Queue_) {
    // The frame is still delivered, but its sender pointer must not be compared with a port that
    // later reuses the address.
    if (Q.first == P) Q.first = nullptr;
  }
}

void Segment::Send(Port *From, Bytes Frame) {
  Queue_.emplace_back(From, std::move(Frame));
  // A port that sends from ReceiveFrame only adds to the queue; the outer call delivers it after
  // the current frame has reached all its targets. This avoids recursion and keeps the log in
  // order.
  if (Delivering_) return;
  Delivering_ = true;
  while (!Queue_.empty()) {
    auto [Sender, Data] = std::move(Queue_.front());
    Queue_.pop_front();
    if (Data.size() < 14) continue;
    Mac Destination;
    std::copy(Data.begin(), Data.begin() + 6, Destination.begin());
    Mac Source;
    std::copy(Data.begin() + 6, Data.begin() + 12, Source.begin());
    Log_.push_back({Sched_.Now(), Source, Data});
    // The lowest bit of the first byte marks broadcast and multicast, which go to each port but
    // the sender.
    bool Group = (Destination[0] & 1) != 0;
    // Receivers may attach or detach ports, so the loop walks a copy and checks that each port is
    // still in Ports_ before using it.
    std::vector<Port *> Targets = Ports_;
    for (Port *P : Targets) {
      if (P == Sender || std::find(Ports_.begin(), Ports_.end(), P) == Ports_.end()) continue;
      if (Group || P->Address() == Destination || P->Promiscuous()) P->ReceiveFrame(Data);
    }
  }
  Delivering_ = false;
}

}  // namespace EmuNet
