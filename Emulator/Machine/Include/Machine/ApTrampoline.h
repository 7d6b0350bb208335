/** @file
  What an application processor runs after a start-up IPI to a page that
  holds the firmware's 48-byte real-mode trampoline:

    +0x00  FA 66 BB 22 00 00 00 66 67 2E 0F 01 13 0F 20 C0 0C 01 0F 22 C0
           66 EA  (cli; lgdt cs:[0x22]; CR0.PE set; far jump)
    +0x17  UINT32 jump offset (the 32-bit AP entry)
    +0x1B  UINT16 code selector, then three zero bytes
    +0x20  UINT16 data selector
    +0x22  the GDTR (UINT16 limit, UINT32 base)
    +0x28  UINT32 address of the data the entry works on
    +0x2C  UINT32 check-in counter

  The model claims a start-up page whose first 23 bytes are that code and
  checks the patched fields against the processor that sent the IPI (a
  selector or GDT other than its own would fault on the real machine; the
  test fails naming the field).  It then switches the AP to protected mode
  with that GDT and code selector and runs the entry on it until it halts;
  an entry that returns fails the test.  On the target the entry is
  register-only code without a stack; here it is a host function.

  A processor may be slow to start (StartLatencyNs): it then reaches the
  page only that long after the start-up IPI (the n-th processor one IPI
  starts, n times that long), and reads the page as it is then.  A page
  that no longer holds the trampoline by then is not the trampoline's: the
  processor runs whatever is there, which the machine notes, and no start
  is recorded.
**/
#ifndef EMU_MACHINE_AP_TRAMPOLINE_H_
#define EMU_MACHINE_AP_TRAMPOLINE_H_

#include <Machine/Machine.h>
#include <VirtualClock.h>

#include <functional>
#include <vector>

namespace emu {

/// Runs Code as processor Cpu of M until it halts (its dead loop comes back
/// here); false when Code returned instead.  The current processor is
/// restored afterwards.
bool RunUntilHalt (Machine &M, unsigned Cpu, const std::function<void ()> &Code);

class ApTrampoline : public fw::ClockListener {
public:
  explicit ApTrampoline (Machine &M);
  ~ApTrampoline () override;
  ApTrampoline (const ApTrampoline &)            = delete;
  ApTrampoline &operator= (const ApTrampoline &) = delete;

  /// Fault: the time a processor takes from its start-up IPI to the page.
  uint64_t  StartLatencyNs = 0;

  struct Start {
    unsigned                          Cpu;
    uint32_t                          Page;
    uint16_t                          CodeSelector, DataSelector;
    LogicalProcessor::DescriptorTable Gdtr;
    uint32_t                          Entry, Area, Counter;   ///< Counter: as the AP found it
  };
  /// The processors started through a trampoline, in order.
  const std::vector<Start> &Starts () const { return mStarts; }

  uint64_t NextDueNs () override;
  void     RunDue (uint64_t NowNs) override;

private:
  /// A processor on its way to the page, and what its sender had loaded.
  struct Pending {
    unsigned                          Cpu;
    uint8_t                           Vector;
    uint64_t                          DueNs;
    uint16_t                          CodeSelector, DataSelector;
    LogicalProcessor::DescriptorTable Gdtr;
  };

  bool Run (unsigned Cpu, uint8_t Vector);
  /// The processor at the page: false when it does not hold the trampoline.
  bool Enter (const Pending &P);

  Machine               &mMachine;
  std::vector<Start>    mStarts;
  std::vector<Pending>  mPending;
};

}  // namespace emu

#endif
