/** @file
  The USB2 PHY behind sideband port 0xCA.
**/
#include <Devices/PchUsb2Phy.h>

namespace emu {

// Answers sideband traffic on one port from a sparse map of registers. Direct accesses and
// messages share that map, and a register that was never written reads as 0.
void
PchUsb2Phy::Attach (Machine &M)
{
  Device::Attach (M);
  M.AttachSidebandPort (kPort, this);
}

uint32_t
PchUsb2Phy::Register (uint32_t Offset) const
{
  auto  It = mRegisters.find (Offset);
  return It == mRegisters.end () ? 0 : It->second;
}

uint32_t
PchUsb2Phy::Read (uint32_t Offset, unsigned Width)
{
  uint32_t  Value = Register (Offset);
  return Width >= 4 ? Value : (Value & ((1u << (Width * 8)) - 1));
}

void
PchUsb2Phy::Write (uint32_t Offset, unsigned Width, uint32_t Value)
{
  // A narrow write replaces only the low bytes: with Width 1, writing 0x12 over 0xAABBCCDD stores
  // 0xAABBCC12.
  uint32_t  Mask = Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1);
  mRegisters[Offset] = (Register (Offset) & ~Mask) | (Value & Mask);
}

uint8_t
PchUsb2Phy::Message (SidebandMessage &Msg)
{
  if (Msg.Opcode == kSbPrivRead) {
    Msg.Data = Register (Msg.Offset & 0xFFFF);
    return 0;
  }
  if (Msg.Opcode == kSbPrivWrite) {
    mRegisters[Msg.Offset & 0xFFFF] = Msg.Data;
    return 0;
  }
  return 1;
}

}  // namespace emu
