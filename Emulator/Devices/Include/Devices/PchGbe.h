/** @file
  The PCH's GbE function (bus 0, device 31, function 6).

  BAR0 (32-bit, 128 KB) holds the MAC's registers, plain storage (+0x00,
  +0x2C, +0xF18, +0x100C are the ones firmware sets).  Configuration
  0x80-0xAC (power management, LTR) and the command register are
  writable.  Whether the function exists is the PMC's business: the
  function-disable latch (PchPmcWindows) hides it after a global reset.
**/
#ifndef EMU_DEVICES_PCH_GBE_H_
#define EMU_DEVICES_PCH_GBE_H_

#include <Machine/Machine.h>

#include <memory>

namespace emu {

class PchGbe : public Device {
public:
  static constexpr uint64_t kBarSize = 0x20000;

  PchGbe () : Device ("gbe"), mRegisters (kBarSize) {}
  void Attach (Machine &M) override;

  PciFunction   *Function () const { return mFunction.get (); }
  RegisterBlock &Registers () { return mRegisters; }

private:
  RegisterBlock                 mRegisters;
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
