/** @file
  The LP PCH's storage and SD controllers.
**/
#include <Devices/PchStorageControllers.h>

namespace emu {

// Puts three PCI functions at 0:30.4 to 0:30.6. They differ only in name, device ID and the
// register block that backs their 64-bit BAR 0.
void
PchStorageControllers::Attach (Machine &M)
{
  Device::Attach (M);
  static const char      *Names[] = { "emmc", "sdio", "sd-card" };
  static const uint16_t  Ids[]    = { 0x9D2B, 0x9D2C, 0x9D2D };
  for (unsigned Index = 0; Index < 3; Index++) {
    auto  F = std::make_shared<PciFunction> (Names[Index], 0x8086, Ids[Index], 0x080501, 0x21);
    // Opens bits 1 and 2 of the command register, memory space and bus master enable.
    F->SetRwMask (0x04, 2, 0x0006);
    F->SetRwMask (0x84, 4, 0x3);
    F->SetRwMask (0xA0, 4, 0xFFFF0000);
    F->DefineBar (0, BarKind::Mem64, kBarSize, &mRegisters[Index]);
    mFunctions[Index] = F;
    M.AddPciFunction (0, 30, (uint8_t)(4 + Index), F);
  }
}

}  // namespace emu
