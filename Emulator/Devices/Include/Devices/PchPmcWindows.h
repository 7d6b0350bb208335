/** @file
  What the PMC (bus 0, device 31, function 2) decodes besides its
  configuration space, as far as the silicon helpers use it: the PWRM
  window (64 KB at PMC register 0x48 bits 16-31; GPIO GPE routing at +0x120,
  GbE disable at +0x644) and the TCO registers of the ACPI I/O block
  (ACPI I/O base + 0x40 .. +0x5F; watchdog control at +0x54).  Both follow
  the bases firmware programs.
**/
#ifndef EMU_DEVICES_PCH_PMC_WINDOWS_H_
#define EMU_DEVICES_PCH_PMC_WINDOWS_H_

#include <Machine/Machine.h>

namespace emu {

class PchPmcWindows : public Device {
public:
  static constexpr uint64_t kPwrmSize     = 0x10000;
  static constexpr uint32_t kTcoOffset    = 0x40;
  static constexpr uint32_t kTcoSize      = 0x20;

  PchPmcWindows () : Device ("pmc-windows"), mPwrm (kPwrmSize), mTco (kTcoSize) {}

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  RegisterBlock &Pwrm () { return mPwrm; }
  /// TCO registers; offsets from the ACPI I/O base (0x40 .. 0x5F).
  uint32_t Tco32 (uint32_t AcpiOffset) const { return mTco.Get32 (AcpiOffset - kTcoOffset); }
  void     SetTco32 (uint32_t AcpiOffset, uint32_t Value) { mTco.Set32 (AcpiOffset - kTcoOffset, Value); }

  PciFunction *Pmc () const { return mPmc; }

private:
  void Follow ();

  RegisterBlock  mPwrm;
  RegisterBlock  mTco;
  PciFunction   *mPmc = nullptr;
  int            mPwrmId = 0;
  int            mTcoId = 0;
  uint64_t       mPwrmBase = 0;
  uint32_t       mTcoBase = 0;
};

}  // namespace emu

#endif
