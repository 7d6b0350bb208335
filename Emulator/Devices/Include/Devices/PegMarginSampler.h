/** @file
  The host bridge's PEG error sampler, PCI 0:7.0: present while DEVEN bit
  14 is set; a 64-bit memory BAR at 0x10 (4 KB) decoded while the command
  register's memory enable (bit 1) is set.

  At the BAR, four counter blocks of 16 bytes (+0x00, +0x10, +0x20, +0x30):
    - +0x0 control: a write with bit 18 set clears the block's count and
      stops it; bit 17 set counts (other values stop counting);
    - +0x4 selection: 0xA100 + k selects the errors of PEG function k;
    - +0x8 mask: plain storage;
    - +0xC count: the errors counted (a write sets it).
  A counting block adds, in virtual time, the errors the selected port's
  lanes make (PegPorts::ErrorRate) while 0:1.0 routes them here (0x444
  bit 13); the counts settle before every write to the PEG ports, so a
  change of a lane's offset counts from the moment it is written.
**/
#ifndef EMU_DEVICES_PEG_MARGIN_SAMPLER_H_
#define EMU_DEVICES_PEG_MARGIN_SAMPLER_H_

#include <Devices/PegPorts.h>
#include <Machine/Machine.h>

#include <array>
#include <memory>

namespace emu {

class PegMarginSampler : public Device, public RegionHandler {
public:
  static constexpr uint64_t  kBarSize = 0x1000;
  static constexpr unsigned  kBlocks  = 4;

  explicit PegMarginSampler (PegPorts &Ports);
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  PciFunction *Function () const { return mFunction.get (); }
  /// Times counting was started on any block (0: the sampler never ran).
  unsigned Starts () const { return mStarts; }

private:
  struct Block {
    uint32_t  Control = 0;
    uint32_t  Selection = 0;
    uint32_t  Mask = 0;
    uint64_t  Count = 0;
    uint64_t  Partial = 0;          // errors x ns not yet a whole error, in ns per ms
  };

  void Settle ();

  PegPorts                      &mPorts;
  std::shared_ptr<PciFunction>  mFunction;
  std::array<Block, kBlocks>    mBlocks{};
  uint64_t                      mLastNs = 0;
  unsigned                      mStarts = 0;
};

}  // namespace emu

#endif
