/** @file
  Small PCH PCI functions with the ids the silicon code checks: SATA
  (23:0) and xHCI (20:0); the trace hub (31:7) is PchTraceHub.h.  The SPI flash controller is PchSpiFlash.h.
**/
#ifndef EMU_DEVICES_PCH_FUNCTIONS_H_
#define EMU_DEVICES_PCH_FUNCTIONS_H_

#include <Machine/Machine.h>

#include <vector>

#include <memory>

namespace emu {

/// SATA (23:0).  Its port latch: byte 0xFC0 selects a port index;
/// register 0x300 bit 0 keeps a 1 written to it only for the indices
/// listed in LatchedPorts (a port the silicon has), else reads 0.
class PchSata : public Device {
public:
  explicit PchSata (bool Lp) : Device ("sata"), mLp (Lp) {}
  void Attach (Machine &M) override;
  PciFunction *Function () const { return mFunction.get (); }

  std::vector<uint8_t>  LatchedPorts{ 0, 1, 2 };

private:
  bool                          mLp;
  std::shared_ptr<PciFunction>  mFunction;
};

class PchXhci : public Device {
public:
  explicit PchXhci (bool Lp) : Device ("xhci"), mLp (Lp) {}
  void Attach (Machine &M) override;
  PciFunction *Function () const { return mFunction.get (); }

private:
  bool                          mLp;
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
