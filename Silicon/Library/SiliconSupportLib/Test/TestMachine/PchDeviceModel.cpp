/** @file
  Shared bus-side parts of the PCH device models.
**/
#include "PchDeviceModel.h"

namespace EmuDevices {

// Provides the bus side of the device models: PCI configuration space with write masks, and
// sideband ports backed by a sparse register map. Bus accesses go through ConfigRead and
// ConfigWrite, which respect hiding and masks, while the Raw calls bypass both so that tests and
// models can set read-only fields. A byte is read-only to the bus until SetWritable opens it.
// Sideband messages for private registers end up in the same PcrRead and PcrWrite as window
// accesses, so both routes see one state.
PciFunctionModel::PciFunctionModel (uint8_t Device, uint8_t Function, uint16_t VendorId, uint16_t DeviceId, uint8_t Revision)
  : mDevice (Device), mFunction (Function)
{
  std::memset (mConfig, 0, sizeof (mConfig));
  std::memset (mWriteMask, 0, sizeof (mWriteMask));
  SetRaw (0x00, 2, VendorId);
  SetRaw (0x02, 2, DeviceId);
  SetRaw (0x08, 1, Revision);
  SetWritable (0x04, 2, 0x0407);   // command: I/O, memory, bus master, interrupt disable
}

uint32_t
PciFunctionModel::Raw (uint32_t Offset, uint32_t Width) const
{
  uint32_t  Value = 0;
  // Bytes beyond the end of the space are skipped and read as zero: a 4-byte read at 4094 returns
  // two real bytes.
  for (uint32_t Index = 0; Index < Width && Offset + Index < sizeof (mConfig); Index++) {
    Value |= static_cast<uint32_t>(mConfig[Offset + Index]) << (8 * Index);
  }

  return Value;
}

void
PciFunctionModel::SetRaw (uint32_t Offset, uint32_t Width, uint32_t Value)
{
  for (uint32_t Index = 0; Index < Width && Offset + Index < sizeof (mConfig); Index++) {
    mConfig[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

void
PciFunctionModel::SetWritable (uint32_t Offset, uint32_t Width, uint32_t Mask)
{
  for (uint32_t Index = 0; Index < Width && Offset + Index < sizeof (mWriteMask); Index++) {
    mWriteMask[Offset + Index] = static_cast<uint8_t>(Mask >> (8 * Index));
  }
}

uint32_t
PciFunctionModel::ConfigRead (uint32_t Offset, uint32_t Width)
{
  if (Hidden ()) {
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    return (Width >= 4) ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1);
  }

  return Raw (Offset, Width);
}

void
PciFunctionModel::ConfigWrite (uint32_t Offset, uint32_t Width, uint32_t Value)
{
  if (Hidden ()) {
    return;
  }

  for (uint32_t Index = 0; Index < Width && Offset + Index < sizeof (mConfig); Index++) {
    uint8_t  Mask = mWriteMask[Offset + Index];
    uint8_t  Byte = static_cast<uint8_t>(Value >> (8 * Index));
    // Merged byte by byte: writing 0xFFFF to the command register, mask 0x0407, sets just those
    // bits.
    mConfig[Offset + Index] = static_cast<uint8_t>((mConfig[Offset + Index] & ~Mask) | (Byte & Mask));
  }
}

// Data is the value to write for opcode 7 and receives the result for opcode 6.
uint8_t
SidebandPortModel::Message (uint8_t Opcode, uint32_t Offset, uint16_t RoutingId, uint32_t &Data)
{
  (void)RoutingId;
  switch (Opcode) {
    case 6:
      Data = PcrRead (Offset, 4);
      return 0;
    case 7:
      PcrWrite (Offset, 4, Data);
      return 0;
    default:
      return 1;
  }
}

uint32_t
RegisterFilePortModel::Reg (uint32_t Offset) const
{
  auto  It = mRegs.find (Offset & ~3U);
  return (It == mRegs.end ()) ? 0 : It->second;
}

uint32_t
RegisterFilePortModel::PcrRead (uint32_t Offset, uint32_t Width)
{
  // Only one dword is consulted, so a 2-byte read at offset 3 gets just its top byte.
  uint32_t  Value = Reg (Offset) >> (8 * (Offset & 3));
  return (Width >= 4) ? Value : (Value & ((1U << (8 * Width)) - 1));
}

void
RegisterFilePortModel::PcrWrite (uint32_t Offset, uint32_t Width, uint32_t Value)
{
  // Logged as received, before merging; SetReg adds no entry.
  Writes.push_back ({ Offset, Width, Value });
  uint32_t  Shift = 8 * (Offset & 3);
  // A 2-byte write at offset 2 gives shift 16 and mask 0xFFFF0000, so the lower half keeps its
  // value.
  uint32_t  Mask  = ((Width >= 4) ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1)) << Shift;
  uint32_t  Old   = Reg (Offset);
  mRegs[Offset & ~3U] = (Old & ~Mask) | ((Value << Shift) & Mask);
}

}  // namespace EmuDevices
