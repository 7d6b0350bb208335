/** @file
  Small PCH PCI functions with the ids the silicon code checks: SATA
  (23:0) and xHCI (20:0).  The SPI flash controller is PchSpiFlash.h.
**/
#ifndef EMU_DEVICES_PCH_FUNCTIONS_H_
#define EMU_DEVICES_PCH_FUNCTIONS_H_

#include <Machine/Machine.h>

#include <memory>

namespace emu {

class PchSata : public Device {
public:
  explicit PchSata (bool Lp) : Device ("sata"), mLp (Lp) {}
  void Attach (Machine &M) override;
  PciFunction *Function () const { return mFunction.get (); }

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
