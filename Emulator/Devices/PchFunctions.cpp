/** @file
  SATA, xHCI and SPI functions of the PCH.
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

void
PchSpi::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("spi", 0x8086, mLp ? 0x9D24 : 0xA124, 0x0C8000, 0x21);
  mFunction->DefineBar (0, BarKind::Mem32, 0x1000, this);
  mFunction->Set32 (0x10, 0xFE010000U);
  mFunction->Set16 (0x04, 0x0002);
  M.AddPciFunction (0, 31, 5, mFunction);
}

uint64_t
PchSpi::Read (uint64_t Offset, unsigned Width)
{
  return (Offset == 0x60) ? GbeRegion : 0;
}

}  // namespace emu
