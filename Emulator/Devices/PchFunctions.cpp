/** @file
  SATA and xHCI functions of the PCH.
**/
#include <Devices/PchFunctions.h>

namespace emu {

void
PchSata::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("sata", 0x8086, mLp ? 0x9D03 : 0xA102, 0x010601, 0x21);
  M.AddPciFunction (0, 23, 0, mFunction);
}

void
PchXhci::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("xhci", 0x8086, mLp ? 0x9D2F : 0xA12F, 0x0C0330, 0x21);
  mFunction->DefineBar (0, BarKind::Mem64, 0x10000, nullptr);
  M.AddPciFunction (0, 20, 0, mFunction);
}

}  // namespace emu
