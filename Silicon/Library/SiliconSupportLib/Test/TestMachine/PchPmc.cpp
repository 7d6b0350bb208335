/** @file
  PMC model.
**/
#include "PchPmc.h"

namespace EmuDevices {

// Backs PCI function 31:2, whose configuration registers gate two address windows: each base
// getter reports its base only while the matching enable bit in 0x44 is set, and 0 otherwise. The
// ACPI and PWRM accessors take offsets within their window and do not consult those enables.
// Contents live in sparse maps of dwords keyed by aligned offset, so a dword that was not written
// reads as zero.
PchPmcModel::PchPmcModel (bool Lp)
  : PciFunctionModel (31, 2, 0x8086, Lp ? 0x9D21 : 0xA121, 0x21)
{
  SetRaw (0x40, 4, 0x00000001);          // I/O space indicator
  SetWritable (0x40, 2, 0xFF80);
  SetWritable (0x44, 2, 0x0180);
  SetWritable (0x48, 4, 0xFFFF0000U);
  SetWritable (0xAC, 4, 0xFFFFFFFFU);
}

uint16_t
PchPmcModel::AcpiIoBase () const
{
  return ((Raw (0x44, 1) & 0x80) != 0) ? static_cast<uint16_t>(Raw (0x40, 2) & 0xFFFC) : 0;
}

uint32_t
PchPmcModel::PwrmBase () const
{
  return ((Raw (0x44, 2) & 0x100) != 0) ? (Raw (0x48) & 0xFFFF0000U) : 0;
}

uint32_t
PchPmcModel::AcpiIoRead (uint32_t Offset, uint32_t Width) const
{
  auto      It    = Acpi.find (Offset & ~3U);
  uint32_t  Value = ((It == Acpi.end ()) ? 0 : It->second) >> (8 * (Offset & 3));
  return (Width >= 4) ? Value : (Value & ((1U << (8 * Width)) - 1));
}

void
PchPmcModel::AcpiIoWrite (uint32_t Offset, uint32_t Width, uint32_t Value)
{
  uint32_t  Shift = 8 * (Offset & 3);
  uint32_t  Mask  = ((Width >= 4) ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1)) << Shift;
  uint32_t  Old   = AcpiIoRead (Offset & ~3U, 4);
  // Replaces only the addressed byte lanes: a one-byte write at offset 0x55 has shift 8 and mask
  // 0xFF00, so the other three bytes of dword 0x54 survive.
  Acpi[Offset & ~3U] = (Old & ~Mask) | ((Value << Shift) & Mask);
}

uint32_t
PchPmcModel::PwrmRead (uint32_t Offset) const
{
  auto  It = Pwrm.find (Offset & ~3U);
  return (It == Pwrm.end ()) ? 0 : It->second;
}

void
PchPmcModel::PwrmWrite (uint32_t Offset, uint32_t Value)
{
  Pwrm[Offset & ~3U] = Value;
}

}  // namespace EmuDevices
