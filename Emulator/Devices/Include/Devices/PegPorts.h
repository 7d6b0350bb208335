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
      with an endpoint (Plug) trains within kTrainNs (a slow card: its
      TrainUs) to the lowest of its target, its capability and the
      endpoint's speed, over the lanes that are powered (bundle = lane / 2
      powered down by 0:1.0 0x91C + 0x20 x bundle bit 31), up to the width
      limit and the endpoint's width; it equalises on the way to Gen3.
      Powering down a bundle the running link uses narrows it to the
      lanes before that bundle, or drops it;
    - 0:1.0 0x464: six bits per function (bits 8f+5:8f), 0 while the
      port's link is disabled (unless the fixture says the port never gets
      there), 3 while the link is up, 1 otherwise;
    - 0:1.0 0x384: lane coefficient access as on the DMI link (full swing
      query (lane << 19) OR 0x02840000, coefficient writes recorded).
  The PHY registers of 0:1.0 (bundle 0x904-0x91C without bit 31 of 0x91C,
  lane 0x70C, 0x808, 0xA00, 0xA04) and 0xDD8 of each port power on with a
  non-zero pattern.

  The eye (Gen3, per physical lane and transmitter preset, fixture Eye):
    - the endpoint transmits on each lane with the preset whose
      coefficients were last written for that lane through 0x384 (lane
      index L is physical lane L, or 15 - L with lane reversal); the preset
      is taken over when the link next trains to Gen3; before any write the
      lane uses P7;
    - the sampling point of a lane moves in time by 0:1.0 0xA00 + 0x10 x
      lane bit 10 with the bundle's step code (0x900 + 0x20 x bundle bits
      17:10 and 28, 0x90C + 0x20 x bundle bits 16:11; the 24 codes of the
      timing-offset table); a lane samples cleanly up to its eye's timing
      margin (hundredths of a step) and errs more the further past it the
      point moves; past it by DropBeyond the link drops and cannot train
      again until the point is back;
    - the receiver offset of a lane: two 12-bit codes (selects 0x31, 0x32)
      behind 0:1.0 0x914 + 0x20 x bundle.  A write with bit 28 set stores
      code bits 12:1 for the lane of bit 19 (even) or 20 (odd) and the
      select of bits 26:21; a write with bit 28 clear and bit 27 set asks
      for a code, which then reads back in bits 12:1.  Code weight = (B +
      2C) x 40 + 15A (A bits 3:0, B 6:4, C 10:7), negative unless bit 11 is
      set; a lane errs while either code is further from its trained code
      than the eye's voltage margin;
    - ErrorRate gives the errors per millisecond the lanes of a port make
      (lanes outside the trained link err only while their timing offset
      is applied; a port whose link is down errs all the time).  The error
      sampler (PegMarginSampler) counts them.
  An endpoint may lose a lane whenever its link drops (LosesLaneOnDrop):
  from then on it trains no wider than the lanes before it.

  MSR 0x791, the processor's PHY register port, is recorded here
  (PhyMsrWrites).
**/
#ifndef EMU_DEVICES_PEG_PORTS_H_
#define EMU_DEVICES_PEG_PORTS_H_

#include <Machine/Machine.h>

#include <array>
#include <functional>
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
    uint8_t   LosesLaneOnDrop = 0xFF;     ///< port lane that stops working once the link dropped (0xFF none)
    uint32_t  TrainUs = 0;              ///< how long its link takes to train (0: kTrainNs)
  };

  static constexpr unsigned  kLanes   = 16;
  static constexpr unsigned  kPresets = 10;

  /// The eye of one lane with the endpoint transmitting one preset.
  struct LaneEye {
    int16_t   Timing  = 1000;   ///< hundredths of a timing-offset step before errors start (<= 0: errors at the centre)
    uint16_t  Voltage = 250;    ///< receiver offset weight the lane still samples cleanly at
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
  std::array<std::array<LaneEye, kPresets>, kLanes>  Eye{};      ///< by physical lane, then preset
  std::array<uint16_t, kLanes>  DropBeyond = MakeFilled<uint16_t> (300); ///< hundredths past the timing edge where the link drops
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
  /// The preset the endpoint transmits with on physical lane Lane.
  uint8_t  LanePreset (unsigned Lane) const { return mLanePreset.at (Lane); }
  /// The furthest timing-offset step applied to Lane while it ran Preset.
  unsigned DeepestTimingStep (unsigned Lane, unsigned Preset) const { return mDeepest.at (Lane).at (Preset); }
  /// The furthest receiver offset (weight from the trained code) applied to Lane, each way.
  int      RxOffsetReached (unsigned Lane, bool Positive) const { return mRxReach.at (Lane)[Positive ? 1 : 0]; }
  /// Times the link of a port dropped because a sampling point went too far.
  unsigned Drops (unsigned Function) const { return mLinks.at (Function).Drops; }

  /// Errors per millisecond the lanes of port Function make now.
  uint32_t ErrorRate (unsigned Function);
  /// Whether 0:1.0 routes the lanes' errors to the error sampler (0x444 bit 13).
  bool     RoutedToSampler () const;
  /// Called before any write to a port's registers (the sampler settles its counts).
  std::function<void ()>  BeforeWrite;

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
    bool      Dropped = false;
    unsigned  Drops = 0;
    std::shared_ptr<PciFunction>  EndpointFunction;
  };

  template <typename T>
  static std::array<T, kLanes> MakeFilled (T Value)
  {
    std::array<T, kLanes>  A;
    A.fill (Value);
    return A;
  }

  unsigned PortLanes (unsigned Function) const;
  unsigned FirstLane (unsigned Function, unsigned Position) const;   // physical lane of port lane Position
  void     StartTraining (unsigned Function);
  void     Update (unsigned Function);
  void     UpdateAll ();
  unsigned PoweredWidth (unsigned Function) const;
  void     Publish (unsigned Function);
  void     OnBundlePower ();
  unsigned TimingStep (unsigned Lane) const;          // the lane's timing-offset step (0 none)
  int      RxOffset (unsigned Lane) const;            // the larger distance of its two codes from the trained ones
  int      TimingExcess (unsigned Lane) const;        // hundredths its sampling point is past the eye's edge
  bool     OffsetsBeyondDrop (unsigned Function) const;
  void     OnLaneOffsets ();
  void     OnRxOffset (uint32_t Value, unsigned Bundle);
  void     LatchPresets (unsigned Function);
  uint8_t  PresetOf (uint8_t Pre, uint8_t Cursor, uint8_t Post) const;

  std::array<std::shared_ptr<PegPort>, kPortCount>  mPorts;
  std::array<LinkState, kPortCount>                 mLinks;
  std::vector<PhyMsrWrite>                          mPhyMsrWrites;
  std::vector<CoefficientWrite>                     mCoefficients;
  std::array<uint8_t, kLanes>                       mRequested{};     // by coefficient lane index
  std::array<uint8_t, kLanes>                       mLanePreset{};    // by physical lane
  std::array<std::array<uint16_t, 2>, kLanes>       mRxCode{};
  std::array<std::array<unsigned, kPresets>, kLanes> mDeepest{};
  std::array<std::array<int, 2>, kLanes>            mRxReach{};
};

}  // namespace emu

#endif
