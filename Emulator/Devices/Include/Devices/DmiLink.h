/** @file
  The DMI link between the host bridge and the PCH, seen from both ends.

  Host side: the DMIBAR window of HostBridgeWindows (its register block
  stays the storage; this model decodes the window and adds the rules).
  PCH side: sideband port 0xEF (private configuration registers).

  Registers with rules (DMIBAR offsets / PCH port 0xEF offsets):
    - link capabilities 0x84 bits 3:0 / 0x21A4 bits 3:0: the highest speed
      of each side (fixture: HostMaxSpeed, PchMaxSpeed; 1-3 = Gen1-Gen3);
    - target speed: link control 2 0x98 bits 3:0 / 0x21B0 bits 3:0
      (power-on: Gen1 on the host end, the capability on the PCH end);
    - link control 0x88 bit 5 (retrain, reads 0): the link trains for
      kTrainNs of virtual time, with link status 0x8A bit 11 (training) set
      and the link state (0x214 bits 19:16) out of L0 (7); it then runs at
      the lowest of both targets and both capabilities, in 0x8A bits 3:0
      and PCH 0x21AA bits 3:0.  A link that reaches Gen3 equalises on the
      way: link status 2 0x9A bit 1 (equalisation complete) is set, and
      cleared by the next retrain.  Reads of the training status, the
      link state and link status 2 are time sources while training runs,
      so polling loops without a delay end.
    - virtual channels VC0, VC1, VCm: resource control 0x14/0x20/0x38
      (bits 26:24 id, bit 31 enable) / 0x2014/0x2020/0x2040 (bits 27:24
      id, bit 31 enable), status 0x1A/0x26/0x3E / 0x201A/0x2026/0x2046
      bit 1 (negotiation pending): a channel enabled on either side stays
      pending on both until both sides enable it with the same id (low
      three bits);
    - lane coefficients 0x384: a write of (lane << 19) OR 0x02840000 asks
      for the full swing, which the next read returns in bits 11:6
      (fixture: FullSwing); any other write with bit 18 set is a
      coefficient write, recorded with its lane, cursor (bits 17:12), pre-
      (11:6) and post-cursor (5:0);
    - lane reversal: 0xD0C bit 20 (fixture: Reversed).
  The PHY registers of the window (bundle 0x904-0x91C, lane 0x70C, 0x808,
  0xA00, 0xA04, 0xC04, 0xC08, 0x22C, 0x25C, 0xC28, 0xDD8) power on
  with a non-zero pattern, so that bits firmware must keep stay visible;
  0xA8 powers on with bits 7:6 set and bit 5 clear (kA8PowerOn), so the
  write that clears the one and sets the other changes it.
  Every other register of either side is plain storage.
**/
#ifndef EMU_DEVICES_DMI_LINK_H_
#define EMU_DEVICES_DMI_LINK_H_

#include <Devices/HostBridgeWindows.h>
#include <Machine/Machine.h>

#include <vector>

namespace emu {

class DmiLink : public Device, public RegionHandler {
public:
  static constexpr uint8_t   kPchPort       = 0xEF;
  static constexpr uint64_t  kTrainNs       = 50 * 1000;
  static constexpr uint32_t  kPhyPattern    = 0x12341234;
  static constexpr uint32_t  kA8PowerOn     = 0x123412C4;

  struct CoefficientWrite {
    uint8_t  Lane, Pre, Cursor, Post;
    bool operator== (const CoefficientWrite &) const = default;
  };

  explicit DmiLink (HostBridgeWindows &Windows);
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  // Fixture: set before the firmware runs.
  uint8_t  HostMaxSpeed = 3;
  uint8_t  PchMaxSpeed  = 3;
  uint8_t  FullSwing    = 60;
  bool     Reversed     = false;
  /// Applies the fixture to the registers (call after changing it).
  void PowerOn ();

  // What a test may assert on.
  uint8_t  HostSpeed () const;                 ///< DMIBAR 0x8A bits 3:0
  uint8_t  PchSpeed () const;                  ///< PCH 0x21AA bits 3:0
  bool     Training () const;
  bool     EqualizationComplete () const;
  bool     VcPending (unsigned Channel) const; ///< 0 VC0, 1 VC1, 2 VCm
  unsigned Retrains () const { return mRetrains; }
  const std::vector<CoefficientWrite> &CoefficientWrites () const { return mCoefficients; }
  void     ClearCoefficientWrites () { mCoefficients.clear (); }
  RegisterBlock        &Host () { return mWindows.DmiBar (); }
  SidebandRegisterFile &Pch () { return mPch; }

  // DMIBAR window.
  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

private:
  /// Sideband port 0xEF: the PCH's end of the link.
  class PchEnd : public SidebandTarget {
  public:
    explicit PchEnd (DmiLink &Link) : mLink (Link) {}
    uint32_t Read (uint32_t Offset, unsigned Width) override;
    void     Write (uint32_t Offset, unsigned Width, uint32_t Value) override;

  private:
    DmiLink  &mLink;
  };

  void Update ();
  void StartTraining ();
  void UpdateVirtualChannels ();
  bool InTrainingRead (uint64_t Offset, unsigned Width) const;

  HostBridgeWindows     &mWindows;
  SidebandRegisterFile   mPch;
  PchEnd                 mPchEnd{ *this };
  bool                   mTraining = false;
  uint64_t               mTrainDoneNs = 0;
  uint32_t               mLastCoefficientCommand = 0;
  unsigned               mRetrains = 0;
  std::vector<CoefficientWrite>  mCoefficients;
};

}  // namespace emu

#endif
