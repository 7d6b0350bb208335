// The emulated Ethernet segment and the virtual-time scheduler that its
// peers use for their delays.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <Uefi.h>

#include "EmuNet/Packet.h"

namespace EmuNet {

// Runs callbacks after a delay of virtual time.  Over the boot-service
// emulator each delay is a one-shot timer event at TPL_NOTIFY (as a NIC
// interrupt would be), so a delivery happens only when the firmware lets
// notifications of that level run.  Without boot services (unit tests of the
// peers) the scheduler keeps its own queue and RunFor advances its clock.
class Scheduler {
 public:
  using Clock = std::function<uint64_t()>;  // virtual nanoseconds

  Scheduler(EFI_BOOT_SERVICES *BootServices, Clock NowNs);
  Scheduler();  // manual clock
  ~Scheduler();
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;

  uint64_t Now() const;
  // A delay of 0 runs the callback at once.
  void After(uint64_t DelayNs, std::function<void()> Callback);
  // Manual clock only: advances by Ns and runs what falls due, in order.
  void RunFor(uint64_t Ns);
  EFI_BOOT_SERVICES *BootServices() const { return Bs_; }

 private:
  struct Pending;
  static VOID EFIAPI OnTimer(EFI_EVENT Event, VOID *Context);

  EFI_BOOT_SERVICES *Bs_ = nullptr;
  Clock NowNs_;
  uint64_t ManualNow_ = 0;
  uint64_t Sequence_ = 0;
  std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> ManualQueue_;
  std::vector<std::unique_ptr<Pending>> Events_;
};

class Segment;

// Anything attached to a segment: an emulated NIC or a peer.
class Port {
 public:
  virtual ~Port() = default;
  virtual Mac Address() const = 0;
  virtual void ReceiveFrame(const Bytes &Frame) = 0;
  // A port that takes every frame on the segment (a bridge to another
  // medium), whatever its destination.
  virtual bool Promiscuous() const { return false; }
};

struct FrameRecord {
  uint64_t TimeNs;
  Mac From;
  Bytes Frame;
};

class Segment {
 public:
  explicit Segment(Scheduler &Sched) : Sched_(Sched) {}
  void Attach(Port *P);
  void Detach(Port *P);
  // Puts a frame on the wire; every other port whose address matches (or
  // all, for broadcast and multicast) receives it.  Frames sent while a
  // delivery runs are queued behind it, so no port is re-entered.
  void Send(Port *From, Bytes Frame);
  Scheduler &Sched() { return Sched_; }
  const std::vector<FrameRecord> &Log() const { return Log_; }

 private:
  Scheduler &Sched_;
  std::vector<Port *> Ports_;
  std::deque<std::pair<Port *, Bytes>> Queue_;
  bool Delivering_ = false;
  std::vector<FrameRecord> Log_;
};

}  // namespace EmuNet
