/** @file
  The PCH trace hub.
**/
#include <Devices/PchTraceHub.h>

namespace emu {

// Exposes a PCI function at 0:31.7 with two BARs, plus a fixed MMIO range mapped apart from them.
// Tool presence is a single bit in the BAR 0 registers.
void
PchTraceHub::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("trace-hub", 0x8086, 0x9D26, 0x130000, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  mFunction->DefineBar (0, BarKind::Mem64, kBarSize, &mControl);
  // A 64-bit BAR fills two slots, so the next one starts at index 2.
  mFunction->DefineBar (2, BarKind::Mem64, kBarSize, &mWindow);
  mFunction->SetRwMask (0x70, 4, 0xFFFFFFFF);
  mFunction->SetRwMask (0x74, 4, 0xFFFFFFFF);
  M.AddPciFunction (0, 31, 7, mFunction);
  M.MapMmio (kFixedBase, kFixedSize, &mFixed, "trace-hub-fixed");
}

void
PchTraceHub::SetToolAttached (bool Attached)
{
  uint32_t  Value = mControl.Get32 (0xE0);
  mControl.Set32 (0xE0, Attached ? (Value | (1u << 24)) : (Value & ~(1u << 24)));
}

}  // namespace emu
