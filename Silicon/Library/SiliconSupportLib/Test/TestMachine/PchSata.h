/** @file
  The SATA controller (bus 0, device 23, function 0).
**/
#pragma once

#include "PchDeviceModel.h"

namespace EmuDevices {

class PchSataModel : public PciFunctionModel {
public:
  /// Device id 0x9D03 on PCH-LP, 0xA102 on PCH-H.
  explicit PchSataModel (bool Lp) : PciFunctionModel (23, 0, 0x8086, Lp ? 0x9D03 : 0xA102, 0x21) {}
};

}  // namespace EmuDevices
