/** @file
  The integrated graphics device: its BARs, the configuration registers the
  firmware sets before memory and a sparse MMIO register file.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/Igd.h>

namespace emu {

// Models a graphics device as a PCI function whose register BAR and aperture BAR are each backed
// by a sparse map of dwords, so untouched locations read 0. A register write stores its bytes
// first, and a full aligned dword then goes to AfterWrite, which turns known request bits into
// acknowledge bits through Schedule. Those changes wait in mPending and are applied by BeforeRead,
// so firmware polling a status register is what moves time forward.
Igd::Igd (uint16_t DeviceId)
  : Device ("igd"), mFunction (std::make_shared<PciFunction> ("igd", 0x8086, DeviceId, 0x030000, 0x02)),
    mRegisters (*this), mAperture (*this)
{
  mFunction->DefineBar (0, BarKind::Mem64, kGttMmioSize, &mRegisters);
  mFunction->DefineBar (2, BarKind::Mem64, kApertureSize, &mAperture, true);
  mFunction->DefineBar (4, BarKind::Io, 64, nullptr);
  mFunction->SetRwMask (0x2C, 4, 0xFFFFFFFF);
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
  // Goes straight to the register map, because Registers::Write drops bus writes to this dword.
  SetMmio (kPanelPowerStatus, On ? 0x38000000u : 0);
}

uint32_t
Igd::Aperture32 (uint64_t Offset) const
{
  auto  It = mApertureRam.find (Offset & ~3ULL);
  return It == mApertureRam.end () ? 0 : It->second;
}

uint64_t
Igd::Aperture::Read (uint64_t Offset, unsigned Width)
{
  uint64_t  Value = 0;
  // Works byte by byte so that unaligned reads can cross dwords: a 4-byte read at offset 2 takes
  // bits 16-31 of dword 0, then bits 0-15 of dword 4.
  for (unsigned i = 0; i < Width; i++) {
    uint32_t  Dword = mOwner.Aperture32 (Offset + i);
    Value |= (uint64_t)((Dword >> (8 * ((Offset + i) & 3))) & 0xFF) << (8 * i);
  }
  return Value;
}

void
Igd::Aperture::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  for (unsigned i = 0; i < Width; i++) {
    uint64_t  At    = Offset + i;
    uint32_t  Shift = 8 * (At & 3);
    uint32_t  Dword = mOwner.Aperture32 (At);
    // Merges one byte and keeps its neighbours: writing 0xAB at offset 5 gives Shift 8 and changes
    // only bits 8-15 of dword 4.
    mOwner.mApertureRam[At & ~3ULL] = (Dword & ~(0xFFu << Shift)) | ((uint32_t)((Value >> (8 * i)) & 0xFF) << Shift);
  }
}

void
Igd::Schedule (uint32_t Offset, uint32_t Bits, bool Set)
{
  // With no polls configured the change is visible at once; otherwise it shows on read number
  // mAckPolls of that dword.
  if (mAckPolls == 0) {
    SetMmio (Offset, Set ? (Mmio (Offset) | Bits) : (Mmio (Offset) & ~Bits));
    return;
  }
  mPending.push_back ({ Offset, Bits, Set, mAckPolls });
}

void
Igd::BeforeRead (uint32_t Offset)
{
  for (auto It = mPending.begin (); It != mPending.end ();) {
    // The count drops only for reads starting in the entry's own dword. It reaches zero before the
    // value is fetched, so that same read already returns the new bits.
    if (It->Offset == (Offset & ~3u) && --It->Reads == 0) {
      SetMmio (It->Offset, It->Set ? (Mmio (It->Offset) | It->Bits) : (Mmio (It->Offset) & ~It->Bits));
      It = mPending.erase (It);
    } else {
      ++It;
    }
  }
}

void
Igd::AfterWrite (uint32_t Offset, uint32_t Value)
{
  struct Handshake {
    uint32_t  Request, Status;
  };
  static const Handshake  kHandshakes[] = { { 0xA188, 0x130044 }, { 0xA270, 0xD88 }, { 0xA278, 0xD84 } };
  for (const auto &H : kHandshakes) {
    // Bit 16 acts as the write enable for bit 0: 0x10001 schedules status bit 0 to set, 0x10000
    // schedules it to clear, and a plain 1 is ignored.
    if (Offset == H.Request && (Value & 0x10000) != 0) {
      mHandshakes++;
      Schedule (H.Status, 1, (Value & 1) != 0);
    }
  }

  switch (Offset) {
    case 0x138124:
      if ((Value & 0x80000000u) != 0) {
        if ((Value & 0xFF) == 7) {
          // Stored immediately, while bit 31 of the command register clears through Schedule, so
          // the answer is in place before the command reads as finished.
          SetMmio (0x138128, mCdClockReady ? 1 : 0);     // the answer replaces the data
        }
        Schedule (0x138124, 0x80000000u, false);
      }
      break;
    case 0x46408:
      if ((Value & 0x10) != 0) Schedule (0x42000, 1u << 27, true);
      break;
    case 0x45400:
      // Each request bit is acknowledged one bit lower in the same register and also in 0x42000;
      // the two entries count down separately, by reads of their own register.
      if ((Value & (1u << 29)) != 0) { Schedule (0x45400, 1u << 28, true); Schedule (0x42000, 1u << 26, true); }
      if ((Value & (1u << 31)) != 0) { Schedule (0x45400, 1u << 30, true); Schedule (0x42000, 1u << 25, true); }
      if ((Value & (1u << 1)) != 0) Schedule (0x45400, 1u << 0, true);
      break;
    case 0x46010:
    case 0x45008:
      if ((Value & 0x80000000u) != 0) Schedule (Offset, 1u << 30, true);
      break;
    default:
      break;
  }
}

uint64_t
Igd::Registers::Read (uint64_t Offset, unsigned Width)
{
  mOwner.BeforeRead ((uint32_t)Offset);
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
    // Tested per byte, so a wider write that overlaps this dword still stores its remaining bytes.
    if ((At & ~3u) == kPanelPowerStatus) {
      continue;                 // status: read-only
    }
    uint32_t  Shift = 8 * (At & 3);
    uint32_t  Dword = mOwner.Mmio (At);
    Dword = (Dword & ~(0xFFu << Shift)) | ((uint32_t)((Value >> (8 * i)) & 0xFF) << Shift);
    mOwner.SetMmio (At, Dword);
  }
  // Runs after the store because an immediate acknowledge edits the stored dword, and storing
  // afterwards would overwrite it. Narrower, wider or unaligned writes only store.
  if (Width == 4 && (Offset & 3) == 0) {
    mOwner.AfterWrite ((uint32_t)Offset, (uint32_t)Value);
  }
}

}  // namespace emu
