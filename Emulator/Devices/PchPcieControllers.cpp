/** @file
  Root-port controllers behind the sideband.
**/
#include <Devices/PchPcieControllers.h>

namespace emu {

uint8_t
PcieController::Message (SidebandMessage &Msg)
{
  if (((Msg.Opcode != kSbCfgRead) && (Msg.Opcode != kSbCfgWrite)) || ((Msg.FunctionId >> 3) != mDevice) ||
      (Msg.Offset >= 0x1000))
  {
    return SidebandTarget::Message (Msg);
  }

  uint32_t  &Dword = PortConfig (Msg.FunctionId & 3, Msg.Offset & ~3U);
  if (Msg.Opcode == kSbCfgRead) {
    Msg.Data = Dword;
  } else {
    Dword = Msg.Data;
  }

  return 0;
}

PchPcieControllers::PchPcieControllers () : Device ("pcie-controllers")
{
  static const struct { uint8_t Port, Device, FirstFunction; }  kControllers[] = {
    { 0xE0, 0x1C, 0 }, { 0xE1, 0x1C, 4 }, { 0xE2, 0x1D, 0 }, { 0xE3, 0x1D, 4 }, { 0xE4, 0x1B, 0 }, { 0xC9, 0x1B, 4 },
  };
  for (const auto &C : kControllers) {
    mControllers.push_back (std::make_unique<PcieController> (C.Port, C.Device, C.FirstFunction));
  }
}

void
PchPcieControllers::Attach (Machine &M)
{
  Device::Attach (M);
  for (auto &C : mControllers) {
    M.AttachSidebandPort (C->Port (), C.get ());
  }
}

PcieController *
PchPcieControllers::Controller (uint8_t Port)
{
  for (auto &C : mControllers) {
    if (C->Port () == Port) {
      return C.get ();
    }
  }

  return nullptr;
}

}  // namespace emu
