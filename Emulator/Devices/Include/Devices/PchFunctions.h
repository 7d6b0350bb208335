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
/// Configuration 0x90-0x9F (the port-enable register: 0x92 bits 0-2 on
/// LP, 0x94 bits 0-7 on H) and 0x354 are read-write; the indexed registers
/// (index byte 0xA0, data dword 0xA4) are a plain store; the AHCI registers
/// (ABAR, configuration 0x24, 2 KB, decoded with memory space on) hold CAP
/// (+0x00, its reset value below), PI (+0x0C) and the rest, ports at
/// +0x100 + 0x80 n, all read-write.
class PchSata : public Device {
public:
  static constexpr uint32_t kCapReset = 0xC734FF47;

  explicit PchSata (bool Lp) : Device ("sata"), mLp (Lp), mAbar (0x800) {}
  void Attach (Machine &M) override;
  PciFunction *Function () const { return mFunction.get (); }
  RegisterBlock &Abar () { return mAbar; }
  uint32_t Sir (uint8_t Index) const;
  /// Indices of the indexed registers written so far.
  bool SirWritten (uint8_t Index) const;

  std::vector<uint8_t>  LatchedPorts{ 0, 1, 2 };

  class Function_;

private:
  bool                          mLp;
  RegisterBlock                 mAbar;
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
