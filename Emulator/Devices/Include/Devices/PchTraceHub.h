/** @file
  The PCH trace hub (bus 0, device 31, function 7).

  BAR0 (64-bit, 1 MB) holds the hub's control registers: +0xE0 bit 24 is
  set while a debug tool has claimed the hub (ToolAttached), +0xCC the
  time-stamp frequency, +0x18 and +0x2000 written by firmware.  BAR2
  (64-bit, 1 MB, at 0x18) is the trace window.  Configuration registers
  0x70/0x74 hold the firmware BAR.  The hub's fixed registers answer at
  0xFE1A0000 (4 KB): the destination windows of its trace memory, region 0
  in use at +0x100 bit 0, region 0 base and size (>> 12) at +0x108/+0x10C,
  region 1 at +0x208/+0x20C.  Every register is plain storage.
**/
#ifndef EMU_DEVICES_PCH_TRACE_HUB_H_
#define EMU_DEVICES_PCH_TRACE_HUB_H_

#include <Machine/Machine.h>

#include <memory>

namespace emu {

class PchTraceHub : public Device {
public:
  static constexpr uint64_t kBarSize    = 1ULL << 20;
  static constexpr uint64_t kFixedBase  = 0xFE1A0000ULL;
  static constexpr uint64_t kFixedSize  = 0x1000;

  PchTraceHub () : Device ("trace-hub"), mControl (kBarSize), mWindow (kBarSize), mFixed (kFixedSize) {}
  void Attach (Machine &M) override;

  PciFunction   *Function () const { return mFunction.get (); }
  RegisterBlock &Control () { return mControl; }
  /// The fixed registers at 0xFE1A0000.
  RegisterBlock &Fixed () { return mFixed; }
  void SetToolAttached (bool Attached);

private:
  RegisterBlock                 mControl;
  RegisterBlock                 mWindow;
  RegisterBlock                 mFixed;
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
