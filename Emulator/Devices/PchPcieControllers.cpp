/** @file
  Root-port controllers behind the sideband.
**/
#include <Devices/PchPcieControllers.h>

namespace emu {

// Serves the configuration space of root ports, four to a controller, over sideband messages.
// Message accepts configuration reads and writes below 0x1000 for its own device and passes the
// rest to the base class. ReadPort and WritePort work on whole dwords and let an observer alter
// what is read or react to what was written.
uint8_t
PcieController::Message (SidebandMessage &Msg)
{
  if (((Msg.Opcode != kSbCfgRead) && (Msg.Opcode != kSbCfgWrite)) || ((Msg.FunctionId >> 3) != mDevice) ||
      (Msg.Offset >= 0x1000))
  {
    return SidebandTarget::Message (Msg);
  }

  if (Msg.Opcode == kSbCfgRead) {
    // The low two bits of the function pick the port: FunctionId 0xE5 is device 0x1C, function 5,
    // hence port 1.
    Msg.Data = ReadPort (Msg.FunctionId & 3, Msg.Offset);
  } else {
    WritePort (Msg.FunctionId & 3, Msg.Offset, Msg.Data);
  }

  return 0;
}

uint32_t
PcieController::ReadPort (unsigned Index, uint32_t Offset)
{
  uint32_t  Stored = PortConfig (Index, Offset & ~3U);
  // The observer changes only the value returned, not the stored dword.
  return (mObserver != nullptr) ? mObserver->Read (Index, Offset & ~3U, Stored) : Stored;
}

void
PcieController::WritePort (unsigned Index, uint32_t Offset, uint32_t Value)
{
  uint32_t  &Dword = PortConfig (Index, Offset & ~3U);
  uint32_t  Before = Dword;
  Dword = Value;
  if (mObserver != nullptr) {
    // Called after the store, so the observer finds the new value in PortConfig and can compare it
    // with Before.
    mObserver->Written (Index, Offset & ~3U, Before);
  }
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
