/** @file
  A PCI Express root-port controller (four ports) behind its sideband port:
  the function-swap register at offset 0 (four 4-bit fields, one per port,
  low 3 bits the port's PCI function) and each port's configuration space,
  reached by sideband configuration read/write messages (opcodes 4 and 5)
  whose function id is (device << 3) | port-in-controller.
**/
#pragma once

#include "PchDeviceModel.h"

#include <array>

namespace EmuDevices {

class PchPcieControllerModel : public RegisterFilePortModel {
public:
  PchPcieControllerModel (uint8_t Port, uint8_t Device) : RegisterFilePortModel (Port), mDevice (Device)
  {
    SetReg (0, 0x3210);   // port n -> function n
  }

  uint8_t Message (uint8_t Opcode, uint32_t Offset, uint16_t RoutingId, uint32_t &Data) override
  {
    uint8_t  Fid = static_cast<uint8_t>(RoutingId & 0xFF);
    if (((Fid >> 3) != mDevice) || ((Opcode != 4) && (Opcode != 5)) || (Offset >= 0x1000)) {
      return RegisterFilePortModel::Message (Opcode, Offset, RoutingId, Data);
    }

    auto  &Config = PortConfig[Fid & 3];
    if (Opcode == 4) {
      Data = Config[Offset / 4];
    } else {
      Config[Offset / 4] = Data;
    }

    return 0;
  }

  std::array<std::array<uint32_t, 0x400>, 4>  PortConfig{};

private:
  uint8_t  mDevice;
};

}  // namespace EmuDevices
