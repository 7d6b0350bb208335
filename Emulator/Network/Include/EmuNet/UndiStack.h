// The firmware's network stack over a software UNDI (a Wi-Fi driver's
// interface): a driver that binds every handle carrying Network Interface
// Identifier 3.1 with an "UNDI" string id, opened BY_DRIVER as the Simple
// Network layer opens it, brings the interface up (START, GET_INIT_INFO,
// INITIALIZE, STATION_ADDRESS, RECEIVE_FILTERS) and runs the network's own
// services for it (Managed Network, IPv4, IPv4 Config2, DHCPv4: the same
// emulated NIC stack as on the wired segment) on a handle of their own.
//
// Frames the stack sends go out with UNDI TRANSMIT; frames come in through
// UNDI RECEIVE and the link follows GET_STATUS's media flag, both polled
// from a periodic timer at TPL_CALLBACK (as the Simple Network layer's poll
// runs).  A transmit buffer stays allocated until GET_STATUS hands it back.
// The driver's Stop (the Wi-Fi driver's own stop or unload) takes the
// interface down again (SHUTDOWN, STOP) and removes its services.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/DriverBinding.h>

#include "EmuNet/Network.h"

namespace fwemu {
class UndiCaller;
}

namespace EmuNet {

class UndiStack {
 public:
  explicit UndiStack(Network &Net);
  ~UndiStack();
  UndiStack(const UndiStack &) = delete;
  UndiStack &operator=(const UndiStack &) = delete;

  EFI_STATUS Install();

  // Virtual time between two polls of an interface.
  uint64_t PollPeriodNs = 5000000;

  struct Interface;
  // The emulated NIC stack on the interface of Controller (nullptr: none).
  Nic *StackOn(EFI_HANDLE Controller) const;
  size_t Interfaces() const { return Bound_.size(); }
  // The first interface's stack (nullptr: none is bound).
  Nic *First() const;

  // What happened, for tests and the runner.
  unsigned Starts = 0;
  unsigned Stops = 0;
  uint64_t FramesOut = 0;
  uint64_t FramesIn = 0;
  std::vector<std::string> Failures;  // "OPNAME=StatCode" of commands that failed

  // Used by the driver binding and the poll timer.
  EFI_STATUS Supported(EFI_HANDLE Controller);
  EFI_STATUS Start(EFI_HANDLE Controller);
  EFI_STATUS Stop(EFI_HANDLE Controller);
  void Poll(Interface &If);
  struct Binding;

 private:
  Network &Net_;
  EFI_BOOT_SERVICES *Bs_;
  std::unique_ptr<Binding> Binding_;
  EFI_HANDLE Handle_ = nullptr;
  std::map<EFI_HANDLE, std::unique_ptr<Interface>> Bound_;
};

}  // namespace EmuNet
