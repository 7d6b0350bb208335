/** @file
  The SPI flash controller function (bus 0, device 31, function 5): BAR0 and
  the flash-region register of region 3 (GbE) at BAR0 + 0x60, which reads
  0x7FFF when the descriptor has no GbE region.
**/
#pragma once

#include "PchDeviceModel.h"

namespace EmuDevices {

class PchSpiModel : public PciFunctionModel {
public:
  static constexpr uint32_t kGbeRegionAbsent = 0x7FFF;

  explicit PchSpiModel (bool Lp, uint32_t Bar0 = 0xFE010000U)
    : PciFunctionModel (31, 5, 0x8086, Lp ? 0x9D24 : 0xA124, 0x21)
  {
    SetRaw (0x10, 4, Bar0);
    SetWritable (0x10, 4, 0xFFFFF000U);
  }

  uint32_t Bar0 () const { return Raw (0x10) & 0xFFFFF000U; }

  /// MMIO inside BAR0.
  uint32_t MmioRead (uint32_t Offset) const { return (Offset == 0x60) ? GbeRegion : 0; }

  uint32_t  GbeRegion = kGbeRegionAbsent;
};

}  // namespace EmuDevices
