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

  The link of each port: the PCI Express capability sits at 0x40, so the
  link-control register is 0x50 and the link-status register 0x52.  A
  port with a partner on its link (SetLinkPartner) reports data-link-active
  (0x52 bit 13) while the link is up.  Setting link disable (0x50 bit 4)
  takes the link down at once; clearing it retrains the link, which
  reports data-link-active again RetrainNs of virtual time later (5 ms
  unless set), or never when the partner does not come back.  Both
  configuration cycles and sideband configuration messages see the same
  link.
**/
#ifndef EMU_DEVICES_PCH_ROOT_PORT_H_
#define EMU_DEVICES_PCH_ROOT_PORT_H_

#include <Devices/PchPcieControllers.h>
#include <Machine/PciFunction.h>

#include <memory>
#include <vector>

namespace emu {

class PchRootPorts : public Device {
public:
  static constexpr uint32_t kLinkControl        = 0x50;
  static constexpr uint32_t kLinkDisable        = 1u << 4;
  static constexpr uint32_t kDataLinkActive     = 1u << 13;   ///< in the link-status register
  static constexpr uint64_t kDefaultRetrainNs   = 5000000;

  PchRootPorts (PchPcieControllers &Controllers, unsigned Count, uint16_t FirstDeviceId);
  ~PchRootPorts () override;
  void Attach (Machine &M) override;

  /// A device on the port's link (it trains at once when added).
  void SetLinkPartner (unsigned Port, bool Present);
  /// Time from clearing link disable to data-link-active.
  void SetRetrainTime (unsigned Port, uint64_t Nanoseconds);
  /// Fault: once disabled, the partner never brings the link back.
  void SetNeverRetrains (unsigned Port, bool Never);
  bool LinkActive (unsigned Port);
  bool LinkDisabled (unsigned Port);
  /// How often link disable took the link down.
  unsigned LinkDisableCount (unsigned Port) const { return Port < mLinks.size () ? mLinks[Port].DisableCount : 0; }

  /// Lane configuration of the controller whose first port is FirstPort.
  void SetLaneConfig (unsigned FirstPort, unsigned Config);
  /// A configuration dword of a port, as the controller holds it.
  uint32_t Config (unsigned Port, uint32_t Offset);
  /// The port's function on bus 0 (for attaching devices behind it).
  PciFunction *Function (unsigned Port) const { return Port < mFunctions.size () ? mFunctions[Port] : nullptr; }

private:
  struct Link {
    bool      Partner = false;
    bool      NeverRetrains = false;
    bool      Retrained = true;      ///< false once the link went down and must come back
    uint64_t  RetrainNs = kDefaultRetrainNs;
    uint64_t  UpAtNs = 0;
    unsigned  DisableCount = 0;
  };
  class LinkObserver;
  friend class LinkObserver;

  uint32_t ReadPortDword (unsigned Port, uint32_t Offset, uint32_t Stored);
  void     PortWritten (unsigned Port, uint32_t Offset, uint32_t Before);
  uint32_t StoredLinkControl (unsigned Port);

  PchPcieControllers  &mControllers;
  unsigned            mCount;
  uint16_t            mFirstDeviceId;
  std::vector<PciFunction *>  mFunctions;
  std::vector<Link>           mLinks;
  std::vector<std::unique_ptr<LinkObserver>>  mObservers;
};

}  // namespace emu

#endif
