/** @file
  The integrated graphics device: its BARs, the configuration registers the
  firmware sets before memory and a sparse MMIO register file.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/Igd.h>

namespace emu {

Igd::Igd (uint16_t DeviceId)
  : Device ("igd"), mFunction (std::make_shared<PciFunction> ("igd", 0x8086, DeviceId, 0x030000, 0x02)),
    mRegisters (*this)
{
  mFunction->DefineBar (0, BarKind::Mem64, kGttMmioSize, &mRegisters);
  mFunction->DefineBar (2, BarKind::Mem64, kApertureSize, nullptr, true);
  mFunction->DefineBar (4, BarKind::Io, 64, nullptr);
  mFunction->SetRwMask (0x2E, 2, 0xFFFF);
  mFunction->SetRwMask (0x62, 1, 0xFF);
}

void
Igd::Attach (Machine &M)
{
  Device::Attach (M);
  M.AddPciFunction (0, 2, 0, mFunction);
  ApplyDevenPresence (M);
}

uint32_t
Igd::Mmio (uint32_t Offset) const
{
  auto  It = mMmio.find (Offset & ~3u);
  return It == mMmio.end () ? 0 : It->second;
}

void
Igd::SetMmio (uint32_t Offset, uint32_t Value)
{
  mMmio[Offset & ~3u] = Value;
}

void
Igd::SetPanelPowered (bool On)
{
  SetMmio (kPanelPowerStatus, On ? 0x38000000u : 0);
}

uint64_t
Igd::Registers::Read (uint64_t Offset, unsigned Width)
{
  uint64_t  Value = 0;
  for (unsigned i = 0; i < Width; i++) {
    uint32_t  Dword = mOwner.Mmio ((uint32_t)(Offset + i));
    Value |= (uint64_t)((Dword >> (8 * ((Offset + i) & 3))) & 0xFF) << (8 * i);
  }
  return Value;
}

void
Igd::Registers::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  for (unsigned i = 0; i < Width; i++) {
    uint32_t  At = (uint32_t)(Offset + i);
    if ((At & ~3u) == kPanelPowerStatus) {
      continue;                 // status: read-only
    }
    uint32_t  Shift = 8 * (At & 3);
    uint32_t  Dword = mOwner.Mmio (At);
    Dword = (Dword & ~(0xFFu << Shift)) | ((uint32_t)((Value >> (8 * i)) & 0xFF) << Shift);
    mOwner.SetMmio (At, Dword);
  }
}

}  // namespace emu
