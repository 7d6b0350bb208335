/** @file
  The processor's PCI Express graphics (PEG) root ports, PCI 0:1.0, 0:1.1
  and 0:1.2: PCI-to-PCI bridges (type-1 header, class 0x0604) with
  read-write bus numbers, memory windows and bridge control (0x3E, bit 2
  ISA enable, bits 3-4 VGA enable and VGA 16-bit decode), and the slot
  status byte 0xBA whose bit 6 reports a card in the slot (SetSlotPresent).
  A port exists while its DEVEN bit is set (bits 3, 2, 1;
  HostBridgeWindows).  Devices behind a port are added with
  Machine::AddPciFunction (..., Port (n)), a PciTopology, or Plug.

  The links (configuration offsets of each port):
    - the 16 PEG lanes are shared by bifurcation (0:1.0 0x504 bits 17:16,
      fixture Bifurcation): 0 gives x8 x4 x4, 2 gives x8 x8, 3 one x16;
      lane reversal (0:1.0 0xD0C bit 20, fixture Reversed) numbers the
      lanes from 15 down;
    - PCI Express capability at 0xA0: link capabilities 0xAC (speed bits
      3:0, width 9:4; firmware may rewrite them), link control 0xB0 (bit 4
      disable, bit 5 retrain, reads 0), link status 0xB2 (speed, width,
      bit 11 training), slot status 0xBA, link control 2 0xD0 (target
      speed), link status 2 0xD2 (bit 1 equalisation complete);
    - 0x11A bit 1 set while the data link is not active, 0x214 bits 19:16
      the link state (7 = L0), 0x224 bits 4:0 the width limit (1, 3, 7,
      0xF, 0x1F for x1, x2, x4, x8, x16);
    - after a retrain, after link disable is cleared and after Plug, a link
      with an endpoint (Plug) trains within kTrainNs to the lowest of its
      target, its capability and the endpoint's speed, over the lanes that
      are powered (bundle = lane / 2 powered down by 0:1.0 0x91C + 0x20 x
      bundle bit 31), up to the width limit and the endpoint's width; it
      equalises on the way to Gen3.  Powering down a bundle the running
      link uses narrows it to the lanes before that bundle, or drops it;
    - 0:1.0 0x464: six bits per function (bits 8f+5:8f), 0 while the
      port's link is disabled (unless the fixture says the port never gets
      there), 3 while the link is up, 1 otherwise;
    - 0:1.0 0x384: lane coefficient access as on the DMI link (full swing
      query (lane << 19) OR 0x02840000, coefficient writes recorded).
  The PHY registers of 0:1.0 (bundle 0x904-0x91C without bit 31 of 0x91C,
  lane 0x70C, 0x808, 0xA00, 0xA04) and 0xDD8 of each port power on with a
  non-zero pattern.

  MSR 0x791, the processor's PHY register port, is recorded here
  (PhyMsrWrites).
**/
#ifndef EMU_DEVICES_PEG_PORTS_H_
#define EMU_DEVICES_PEG_PORTS_H_

#include <Machine/Machine.h>

#include <array>
#include <memory>
#include <vector>

namespace emu {

class PegPorts : public Device {
public:
  static constexpr unsigned  kPortCount      = 3;
  static constexpr uint32_t  kSlotStatus     = 0xBA;
  static constexpr uint8_t   kPresenceDetect = 1u << 6;
  static constexpr uint64_t  kTrainNs        = 200 * 1000;
  static constexpr uint32_t  kPhyPattern     = 0x12341234;

  /// A card in a PEG slot.
  struct Endpoint {
    uint16_t  VendorId = 0x10DE;
    uint16_t  DeviceId = 0x1B80;
    uint8_t   MaxSpeed = 3;
    uint8_t   MaxWidth = 16;
    bool      Trains = true;            ///< false: present, but the link never comes up
    bool      FirstTrainingFails = false; ///< the power-on training fails; a disable and retrain brings it up
  };

  struct CoefficientWrite {
    uint8_t  Lane, Pre, Cursor, Post;
    bool operator== (const CoefficientWrite &) const = default;
  };

  PegPorts ();
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  PciFunction *Port (unsigned Function) const;
  void SetSlotPresent (unsigned Function, bool Present);
  uint16_t BridgeControl (unsigned Function) const { return Port (Function)->Get16 (0x3E); }

  // Fixture (call PowerOn after changing it).
  uint8_t  Bifurcation = 3;
  bool     Reversed    = false;
  uint8_t  FullSwing   = 60;
  std::array<bool, kPortCount>  NeverDisables{};
  std::array<bool, kPortCount>  BrokenLinkStatus{};     ///< link status reads all ones
  void PowerOn ();
  /// Puts a card in slot Function (presence set, endpoint 1:0.0 behind the
  /// port) and trains its link.
  PciFunction &Plug (unsigned Function, const Endpoint &Card);

  // What a test may assert on.
  bool     LinkUp (unsigned Function) const;
  uint8_t  LinkSpeed (unsigned Function) const;
  uint8_t  LinkWidth (unsigned Function) const;
  bool     BundlePoweredDown (unsigned Bundle) const;
  unsigned Trainings (unsigned Function) const;
  const std::vector<CoefficientWrite> &CoefficientWrites () const { return mCoefficients; }

  /// Writes to MSR 0x791, the processor's PHY register port (DMI and PEG
  /// alike): register offset in the high dword, value in the low.
  struct PhyMsrWrite {
    uint32_t  Offset, Value;
    bool operator== (const PhyMsrWrite &) const = default;
  };
  const std::vector<PhyMsrWrite> &PhyMsrWrites () const { return mPhyMsrWrites; }

private:
  class PegPort;
  friend class PegPort;

  struct LinkState {
    bool      Up = false;
    bool      Training = false;
    uint64_t  DoneNs = 0;
    uint8_t   Speed = 1;
    uint8_t   Width = 0;
    unsigned  Trainings = 0;
    bool      Plugged = false;
    Endpoint  Card;
    bool      FailedOnce = false;
    std::shared_ptr<PciFunction>  EndpointFunction;
  };

  unsigned PortLanes (unsigned Function) const;
  unsigned FirstLane (unsigned Function, unsigned Position) const;   // physical lane of port lane Position
  void     StartTraining (unsigned Function);
  void     Update (unsigned Function);
  void     UpdateAll ();
  unsigned PoweredWidth (unsigned Function) const;
  void     Publish (unsigned Function);
  void     OnBundlePower ();

  std::array<std::shared_ptr<PegPort>, kPortCount>  mPorts;
  std::array<LinkState, kPortCount>                 mLinks;
  std::vector<PhyMsrWrite>                          mPhyMsrWrites;
  std::vector<CoefficientWrite>                     mCoefficients;
};

}  // namespace emu

#endif
