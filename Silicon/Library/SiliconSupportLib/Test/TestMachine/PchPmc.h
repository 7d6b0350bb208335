/** @file
  The PMC (bus 0, device 31, function 2): the ACPI I/O base (0x40) and its
  enable (0x44 bit 7), the PWRM base (0x48) and its enable (0x44 bit 8), the
  ACPI I/O block it decodes (TCO watchdog control at +0x54) and the PWRM
  window (GPIO GPE routing at +0x120, GbE disable at +0x644).  A hidden PMC
  answers all ones.
**/
#pragma once

#include "PchDeviceModel.h"

namespace EmuDevices {

class PchPmcModel : public PciFunctionModel {
public:
  static constexpr uint32_t kAcpiBlockSize = 0x100;
  static constexpr uint32_t kPwrmSize      = 0x10000;

  explicit PchPmcModel (bool Lp);

  bool Hidden () const override { return IsHidden; }

  /// Decoded bases (0 when the decode is off).
  uint16_t AcpiIoBase () const;
  uint32_t PwrmBase () const;

  // I/O in the ACPI block and MMIO in the PWRM window, offsets within them.
  uint32_t AcpiIoRead (uint32_t Offset, uint32_t Width) const;
  void     AcpiIoWrite (uint32_t Offset, uint32_t Width, uint32_t Value);
  uint32_t PwrmRead (uint32_t Offset) const;
  void     PwrmWrite (uint32_t Offset, uint32_t Value);

  bool                          IsHidden = false;
  std::map<uint32_t, uint32_t>  Acpi;   ///< ACPI block dwords by offset
  std::map<uint32_t, uint32_t>  Pwrm;   ///< PWRM dwords by offset
};

}  // namespace EmuDevices
