/** @file
  Small PCH PCI functions with the ids the silicon code checks: SATA
  (23:0), xHCI (20:0) and the SPI flash controller (31:5), whose BAR0 holds
  the flash-region register of region 3 (GbE) at +0x60 (0x7FFF when the
  descriptor has no GbE region).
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

class PchSpi : public Device, public RegionHandler {
public:
  static constexpr uint32_t kGbeRegionAbsent = 0x7FFF;

  explicit PchSpi (bool Lp) : Device ("spi"), mLp (Lp) {}
  void Attach (Machine &M) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override {}

  PciFunction *Function () const { return mFunction.get (); }
  uint32_t     GbeRegion = kGbeRegionAbsent;

private:
  bool                          mLp;
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
