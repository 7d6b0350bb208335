/** @file
  The PCH's PCI Express root ports as PCI functions on bus 0: device 28
  functions 0-7 (ports 0-7), device 29 (ports 8-15), device 27 (ports
  16-23), as many as the PCH has.  A port's configuration space is the one
  its controller keeps (PchPcieControllers, four ports a controller), so
  configuration cycles and sideband configuration messages see the same
  registers.  Bits 14-15 of register 0xFC of a controller's first port give
  the controller's lane configuration (0: four x1, 1: x2 x1 x1, 2: two x2,
  3: one x4).  A port is a PCI-to-PCI bridge: configuration cycles and
  memory reach what sits behind it by the bus numbers and windows the
  controller holds.
**/
#ifndef EMU_DEVICES_PCH_ROOT_PORT_H_
#define EMU_DEVICES_PCH_ROOT_PORT_H_

#include <Devices/PchPcieControllers.h>
#include <Machine/PciFunction.h>

#include <vector>

namespace emu {

class PchRootPorts : public Device {
public:
  PchRootPorts (PchPcieControllers &Controllers, unsigned Count, uint16_t FirstDeviceId);
  void Attach (Machine &M) override;

  /// Lane configuration of the controller whose first port is FirstPort.
  void SetLaneConfig (unsigned FirstPort, unsigned Config);
  /// A configuration dword of a port, as the controller holds it.
  uint32_t Config (unsigned Port, uint32_t Offset);
  /// The port's function on bus 0 (for attaching devices behind it).
  PciFunction *Function (unsigned Port) const { return Port < mFunctions.size () ? mFunctions[Port] : nullptr; }

private:
  PchPcieControllers  &mControllers;
  unsigned            mCount;
  uint16_t            mFirstDeviceId;
  std::vector<PciFunction *>  mFunctions;
};

}  // namespace emu

#endif
