/** @file
  SATA and xHCI functions of the PCH.
**/
#include <Devices/PchFunctions.h>

#include <algorithm>

namespace emu {

void
PchSata::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("sata", 0x8086, mLp ? 0x9D03 : 0xA102, 0x010601, 0x21);
  mFunction->SetRwMask (0x300, 4, 0xFFFFFFFF);
  mFunction->SetRwMask (0x304, 4, 0xFFFFFFFF);
  mFunction->SetRwMask (0xFC0, 4, 0xFFFFFFFF);
  mFunction->OnConfigWrite = [this] (uint32_t Offset, unsigned Width, uint32_t) {
    if (Offset <= 0x300 && Offset + Width > 0x300 && (mFunction->Get8 (0x300) & 1) != 0) {
      uint8_t  Index = mFunction->Get8 (0xFC0);
      if (std::find (LatchedPorts.begin (), LatchedPorts.end (), Index) == LatchedPorts.end ()) {
        mFunction->Set8 (0x300, (uint8_t)(mFunction->Get8 (0x300) & 0xFE));
      }
    }
  };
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
