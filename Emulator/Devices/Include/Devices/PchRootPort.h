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

  The partner's link: presence detect (0x5A bit 6) while a partner is
  there; a retrain (0x50 bit 5, which reads back 0) or the end of a hold
  (link disable, or 0x338 bit 26 that keeps the port in detect) trains the
  link to the target speed of 0x70 bits 0-3, limited by the port's link
  capability (0x4C bits 0-3) and the partner's.  The link-status register
  (0x52) reports the negotiated speed (bits 0-3) and width (bits 4-9) once
  the link is up, training (bit 11) while it trains, the slot clock (bit
  12) and data-link-active (bit 13); the LTSSM state in 0x328 bits 24-31
  is 0x5E while disabled, 0x01 (a port starting a link on a lane the FIA
  gives to PCI Express, sideband 0xCF 0x250 up) or 0x0E (any other port)
  while held or without a partner, 0x0D while training or failed, 0x33 in
  L0.  The LTSSM state is computed also without the link details.  A
  partner that cannot train at 8 GT/s (not Gen3-capable in truth, or not
  until it was reset through its reset line) leaves the link down after a
  training at 8 GT/s; a Gen3 gate (the lane PHYs' eyes) that refuses
  8 GT/s makes the link fall back to 2.5 GT/s.

  Clock mode: a link runs on a common reference clock only from a training
  that happens while the port's link control has common-clock
  configuration (0x50 bit 6) set and the partner's function (when one is
  known, SetPartnerFunction) has it set in its own link control too.
  Setting the bit on both ends changes nothing until the link retrains
  (0x50 bit 5) or comes back from link disable; CommonClockInUse tells
  the mode the link trained with.
**/
#ifndef EMU_DEVICES_PCH_ROOT_PORT_H_
#define EMU_DEVICES_PCH_ROOT_PORT_H_

#include <Devices/PchPcieControllers.h>
#include <Machine/PciFunction.h>

#include <functional>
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
  /// The partner's link (up at once at 2.5 GT/s): its top speed (1-3),
  /// width, whether it trains at 8 GT/s, and whether it does so only after
  /// a reset (ResetPartner).
  struct PartnerLink {
    unsigned  Speed = 3;
    unsigned  Width = 1;
    bool      Gen3Trains = true;
    bool      Gen3NeedsReset = false;
    bool      SlotClock = true;
  };
  void SetPartnerLink (unsigned Port, const PartnerLink &Partner);
  /// The partner's PCI function (the other end of the link), whose link
  /// control the clock mode of a training also depends on.
  void SetPartnerFunction (unsigned Port, PciFunction *Partner) { mLinks.at (Port).PartnerFunction = Partner; }
  /// The link trained with common-clock configuration on both ends.
  bool CommonClockInUse (unsigned Port) const { return Port < mLinks.size () && mLinks[Port].CommonClock; }
  /// The partner went through its reset line.
  void ResetPartner (unsigned Port);
  unsigned PartnerResets (unsigned Port) const { return Port < mLinks.size () ? mLinks[Port].Resets : 0; }
  /// Whether 8 GT/s has an open eye on every lane of the port (the lane PHYs).
  void SetGen3Gate (std::function<bool (unsigned Port)> Gate) { mGen3Gate = std::move (Gate); }
  /// A model that computes further registers of a port (the margining counters).
  void SetRegisterHook (std::function<uint32_t (unsigned Port, uint32_t Offset, uint32_t Stored)> Read,
                        std::function<void (unsigned Port, uint32_t Offset, uint32_t Before)> Written)
  {
    mReadHook    = std::move (Read);
    mWrittenHook = std::move (Written);
  }
  /// Computes presence, the link-status fields and the LTSSM state for
  /// every port (else only data-link-active, as earlier tests expect).
  void ModelLinkDetails (bool On) { mDetailed = On; }
  /// Negotiated speed (0 while down) and the LTSSM state now.
  unsigned Speed (unsigned Port);
  uint8_t  Ltssm (unsigned Port);
  /// How often the link trained at 8 GT/s and came up there.
  unsigned Gen3Trainings (unsigned Port) const { return Port < mLinks.size () ? mLinks[Port].Gen3Ups : 0; }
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
  /// The dword as stored, without what the link or another model computes.
  uint32_t StoredConfig (unsigned Port, uint32_t Offset) { return Stored (Port, Offset); }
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
    PartnerLink  Caps;
    bool      Detailed = false;      ///< SetPartnerLink was called
    bool      Failed = false;        ///< the last training did not come up
    bool      WasReset = false;
    unsigned  Resets = 0;
    unsigned  Speed = 1;
    unsigned  Gen3Ups = 0;
    PciFunction  *PartnerFunction = nullptr;
    bool      CommonClock = false;   ///< the clock mode of the last training
  };
  class LinkObserver;
  friend class LinkObserver;

  uint32_t ReadPortDword (unsigned Port, uint32_t Offset, uint32_t Stored);
  void     PortWritten (unsigned Port, uint32_t Offset, uint32_t Before);
  uint32_t StoredLinkControl (unsigned Port);
  uint32_t Stored (unsigned Port, uint32_t Offset);
  void     Train (unsigned Port);
  void     TakeClockMode (unsigned Port);
  bool     Held (unsigned Port);
  bool     LinkStart (unsigned Port);
  bool     FirstLaneIsPcie (unsigned Port);

  PchPcieControllers  &mControllers;
  unsigned            mCount;
  uint16_t            mFirstDeviceId;
  std::vector<PciFunction *>  mFunctions;
  std::vector<Link>           mLinks;
  std::vector<std::unique_ptr<LinkObserver>>  mObservers;
  std::function<bool (unsigned Port)>         mGen3Gate;
  bool                                        mDetailed = false;
  std::function<uint32_t (unsigned, uint32_t, uint32_t)>  mReadHook;
  std::function<void (unsigned, uint32_t, uint32_t)>      mWrittenHook;
};

}  // namespace emu

#endif
