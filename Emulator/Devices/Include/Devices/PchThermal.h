/** @file
  The PCH thermal function (bus 0, device 20, function 2).

  BAR0 (64-bit, 4 KB) holds the thermal registers, all plain storage
  (trip points at +0x40, throttling at +0x50..+0x62 and +0xC0..+0xE8, the
  locks firmware sets).  The command register's memory-space bit is
  writable.
**/
#ifndef EMU_DEVICES_PCH_THERMAL_H_
#define EMU_DEVICES_PCH_THERMAL_H_

#include <Machine/Machine.h>

#include <memory>

namespace emu {

class PchThermal : public Device {
public:
  static constexpr uint64_t kBarSize = 0x1000;

  PchThermal () : Device ("thermal"), mRegisters (kBarSize) {}
  void Attach (Machine &M) override;

  PciFunction   *Function () const { return mFunction.get (); }
  RegisterBlock &Registers () { return mRegisters; }

private:
  RegisterBlock                 mRegisters;
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
