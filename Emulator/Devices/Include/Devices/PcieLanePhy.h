/** @file
  Gen3 margining on the HSIO lane PHYs of the PCH root ports.

  Each lane of an attached root port has a hidden eye: for each
  coefficient pair (c0, c1) and each preset the largest margin step that
  still passes (-1: no eye at all).  What the lane uses is what its port's
  registers hold: its preset in 0x22C + 2 x lane bits 8-11 while 0x450
  bits 17-18 are set (a preset search), else its pair in 0x454/0x458 while
  0x454 bit 31 is set, else the preset in the 6-bit field of 0x454 at
  bit 6 x lane.  A port whose
  lanes do not all have an eye cannot train at 8 GT/s (the root-port model
  falls back to 2.5 GT/s).

  Margining through the lane's PHY registers (sideband, the lane's block):
  0x1F0 bits 0-7 the margin step; 0x15C bit 4 margin mode; 0x1E4 bit 29
  error counting, whose counter restarts at a rising edge of 0x1E0 bit 16.
  While counting is on at a step beyond the eye, errors accumulate at
  (step - eye) x the lane's error rate (1 unless set) per 100 us (50 per
  100 us without an eye); the count stops
  when counting goes off.  The port reads the lane's count in bits 8-31 of
  0x480 after writing the lane number there, and the sum of its lanes'
  counts (at most 255) in 0x450 bits 24-31.
**/
#ifndef EMU_DEVICES_PCIE_LANE_PHY_H_
#define EMU_DEVICES_PCIE_LANE_PHY_H_

#include <Devices/PchHsio.h>
#include <Devices/PchRootPort.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace emu {

class PcieLanePhy : public Device {
public:
  PcieLanePhy (PchHsio &Hsio, PchRootPorts &Ports);
  ~PcieLanePhy () override;
  void Attach (Machine &M) override;

  /// Port's lanes 0.. are these HSIO lanes.
  void AttachPort (unsigned Port, std::vector<unsigned> HsioLanes);
  /// The hidden eye of an HSIO lane: per pair and per preset; Otherwise
  /// for what the tables do not name.
  void SetPairEye (unsigned Lane, unsigned C0, unsigned C1, int Eye) { mLanes[Lane].Pairs[{ C0, C1 }] = Eye; }
  void SetPresetEye (unsigned Lane, unsigned Preset, int Eye) { mLanes[Lane].Presets[Preset] = Eye; }
  void SetOtherwiseEye (unsigned Lane, int Eye) { mLanes[Lane].Otherwise = Eye; }
  /// Errors per 100 us for each step beyond the eye: a steep lane floods
  /// the port's error count at its first failing step.
  void SetErrorRate (unsigned Lane, unsigned PerStep) { mLanes[Lane].ErrorRate = PerStep; }

  /// The eye lane Index of Port uses now.
  int CurrentEye (unsigned Port, unsigned Index);
  /// Margin steps measured on an HSIO lane (each start of counting).
  const std::vector<unsigned> &Steps (unsigned Lane) { return mLanes[Lane].Steps; }

private:
  class Tap;
  struct LaneState {
    std::map<std::pair<unsigned, unsigned>, int>  Pairs;
    std::map<unsigned, int>  Presets;
    int       Otherwise = -1;
    unsigned  ErrorRate = 1;
    bool      Counting = false;
    uint64_t  SinceNs = 0;
    uint64_t  Frozen = 0;
    std::vector<unsigned>  Steps;
    int       Port = -1;
    unsigned  Index = 0;
  };

  void     PhyWritten (uint8_t PhyPort, uint32_t Offset, uint32_t Before, uint32_t After);
  uint64_t Count (unsigned Lane);
  uint32_t PortRead (unsigned Port, uint32_t Offset, uint32_t Stored);
  bool     Gen3Open (unsigned Port);

  PchHsio       &mHsio;
  PchRootPorts  &mPorts;
  std::map<unsigned, LaneState>               mLanes;
  std::map<unsigned, std::vector<unsigned>>   mPortLanes;
  std::vector<std::unique_ptr<Tap>>           mTaps;
};

}  // namespace emu

#endif
