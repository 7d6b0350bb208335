/** @file
  The LPC/eSPI bridge (bus 0, device 31, function 0): it identifies the PCH
  by its device and revision ids.
**/
#pragma once

#include "PchDeviceModel.h"

namespace EmuDevices {

class PchLpcModel : public PciFunctionModel {
public:
  PchLpcModel (uint16_t DeviceId, uint8_t Revision) : PciFunctionModel (31, 0, 0x8086, DeviceId, Revision) {}

  /// Re-strap the part (tests of the identification caches).
  void SetIds (uint16_t DeviceId, uint8_t Revision)
  {
    SetRaw (0x02, 2, DeviceId);
    SetRaw (0x08, 1, Revision);
  }
};

}  // namespace EmuDevices
