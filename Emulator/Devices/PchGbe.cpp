/** @file
  The PCH's GbE function.
**/
#include <Devices/PchGbe.h>

namespace emu {

// Puts a GbE function at 0:31.6 with command bits 1 and 2 and dwords 0x80 to 0xAC writable, and a
// 32-bit memory BAR over mRegisters.
void
PchGbe::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("gbe", 0x8086, 0x15D8, 0x020000, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  for (uint32_t Offset = 0x80; Offset < 0xB0; Offset += 4) {
    mFunction->SetRwMask (Offset, 4, 0xFFFFFFFF);
  }
  mFunction->DefineBar (0, BarKind::Mem32, kBarSize, &mRegisters);
  M.AddPciFunction (0, 31, 6, mFunction);
}

}  // namespace emu
