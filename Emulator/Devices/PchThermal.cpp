/** @file
  The PCH thermal function.
**/
#include <Devices/PchThermal.h>

namespace emu {

// Puts one PCI function at 0:20.2 and backs its 64-bit BAR 0 with a register block the device
// itself holds.
void
PchThermal::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("thermal", 0x8086, 0x9D31, 0x118000, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  mFunction->DefineBar (0, BarKind::Mem64, kBarSize, &mRegisters);
  M.AddPciFunction (0, 20, 2, mFunction);
}

}  // namespace emu
