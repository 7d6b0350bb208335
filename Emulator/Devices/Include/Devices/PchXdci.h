/** @file
  The USB device controller xDCI (bus 0, device 20, function 1).

  Configuration: command (memory space, bus master), BAR0 (64-bit, 2 MB),
  0xA2 (16-bit) and the power state at 0x84 bits 0-1 are read-write.
  BAR0 registers are plain storage except the power-gate handshake: a
  write that sets bits 0-1 of +0x10F818 (16-bit) reports the controller
  gated in +0x10F810 bits 8-11 from the SettlePolls-th read on.
**/
#ifndef EMU_DEVICES_PCH_XDCI_H_
#define EMU_DEVICES_PCH_XDCI_H_

#include <Machine/Machine.h>

#include <map>
#include <memory>

namespace emu {

class PchXdci : public Device, public RegionHandler {
public:
  static constexpr uint64_t kBarSize = 2ULL << 20;

  explicit PchXdci (bool Lp) : Device ("xdci"), mLp (Lp) {}
  void Attach (Machine &M) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  PciFunction *Function () const { return mFunction.get (); }
  /// A BAR0 dword as stored.
  uint32_t Reg (uint32_t Offset) const;
  bool     Gated () const { return mGateRequested; }

  unsigned  SettlePolls = 3;

private:
  bool                          mLp;
  std::shared_ptr<PciFunction>  mFunction;
  std::map<uint32_t, uint32_t>  mRegs;
  bool                          mGateRequested = false;
  unsigned                      mGateReads = 0;
};

}  // namespace emu

#endif
