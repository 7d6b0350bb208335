/** @file
  The xHCI USB controller (bus 0, device 20, function 0).
**/
#pragma once

#include "PchDeviceModel.h"

namespace EmuDevices {

class PchXhciModel : public PciFunctionModel {
public:
  /// Device id 0x9D2F on PCH-LP, 0xA12F on PCH-H.
  explicit PchXhciModel (bool Lp) : PciFunctionModel (20, 0, 0x8086, Lp ? 0x9D2F : 0xA12F, 0x21)
  {
    SetWritable (0x10, 4, 0xFFFF0000U);
  }
};

}  // namespace EmuDevices
