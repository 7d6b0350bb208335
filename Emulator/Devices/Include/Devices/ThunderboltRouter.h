/** @file
  A discrete Thunderbolt host router behind a PCI Express root port: its
  upstream port is a function at bus 0x70 device 0 function 0, routed
  through the root port's bus numbers (so it answers only while the port
  routes bus 0x70 there), and it answers at all only after its force-power
  line has been on for SettleNs (sampled as virtual time moves).

  The PCIe-to-Thunderbolt mailbox in its configuration space:
    0x54C  command (write): bits 1-7 the code, bit 0 valid; writing 0
           clears the done bit
    0x548  status (read): bit 0 done, set after DonePolls reads of a valid
           command; a silent mailbox never sets it
  An absent router reads all ones everywhere.  Once command 0x08
  (enumerate) has completed and the firmware cleared the command, a router
  that never enumerates keeps its vendor/device dword at all ones, and
  one that drops off reads all ones everywhere.

  Commands and power changes are recorded with their virtual times.
**/
#ifndef EMU_DEVICES_THUNDERBOLT_ROUTER_H_
#define EMU_DEVICES_THUNDERBOLT_ROUTER_H_

#include <Machine/Machine.h>
#include <VirtualClock.h>

#include <functional>
#include <memory>
#include <vector>

namespace emu {

class ThunderboltRouter : public Device, public fw::ClockListener {
public:
  struct Command {
    uint8_t   Code;
    uint64_t  AtNs;
    bool operator== (const Command &O) const { return Code == O.Code; }
  };
  struct PowerChange {
    bool      On;
    uint64_t  AtNs;
  };

  /// ForcePower tells the level of the force-power line; RootPort is the
  /// bridge the router sits behind.
  ThunderboltRouter (PciFunction &RootPort, std::function<bool ()> ForcePower);
  ~ThunderboltRouter () override;
  void Attach (Machine &M) override;

  // Set-up.
  bool      Present        = true;
  bool      SilentMailbox  = false;
  bool      NeverEnumerates = false;
  bool      DropsAfterEnumerate = false;
  unsigned  DonePolls      = 2;
  uint64_t  SettleNs       = 10'000'000;

  // What the firmware did.
  const std::vector<Command>     &Commands () const { return mCommands; }
  const std::vector<PowerChange> &PowerChanges () const { return mPower; }
  bool Answers () const;

  uint64_t NextDueNs () override { return UINT64_MAX; }
  void     RunDue (uint64_t) override {}
  void     Advanced (uint64_t NowNs) override { Sample (NowNs); }

private:
  class Upstream;
  void     Sample (uint64_t NowNs);
  uint32_t ConfigRead (uint32_t Offset, unsigned Width);
  void     ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value);

  PciFunction               &mRootPort;
  std::function<bool ()>    mForcePower;
  std::shared_ptr<PciFunction> mUpstream;
  std::vector<Command>      mCommands;
  std::vector<PowerChange>  mPower;
  bool                      mPowered = false;
  uint64_t                  mPoweredAt = 0;
  bool                      mPending = false;
  unsigned                  mPollsLeft = 0;
  bool                      mDone = false;
  bool                      mEnumerated = false;
};

}  // namespace emu

#endif
