/** @file
  The Super-I/O chip: byte registers in its windows, reached only through
  the LPC bridge's decodes and their DMI mirror.
**/
#include <Devices/SuperIo.h>

namespace emu {

namespace {

constexpr uint8_t   kDmiPort          = 0xEF;
constexpr uint32_t  kDmiDecode        = 0x2770;
constexpr uint32_t  kDmiEnables       = 0x2774;
constexpr uint32_t  kDmiGeneric0      = 0x2730;
constexpr uint32_t  kLpcDecode        = 0x80;
constexpr uint32_t  kLpcEnables       = 0x82;
constexpr uint32_t  kLpcGeneric0      = 0x84;

constexpr uint16_t  kComBases[8]      = { 0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8 };
constexpr uint16_t  kLptBases[3]      = { 0x378, 0x278, 0x3BC };
constexpr uint16_t  kFddBases[2]      = { 0x3F0, 0x370 };

// The sum is computed as int, so a range reaching 0xFFFF does not wrap.
bool Inside (uint16_t Port, uint16_t Base, uint16_t Length)
{
  return Port >= Base && Port < Base + Length;
}

/// Fixed ranges opened by single enable bits: (bit, first port, length).
struct FixedRange {
  unsigned  Bit;
  uint16_t  Base, Length;
};

// Bits 10 and 11 appear twice because one enable opens two separate single ports, such as 0x60 and
// 0x64.
constexpr FixedRange  kFixed[] = {
  { 8, 0x200, 8 }, { 9, 0x208, 8 }, { 10, 0x60, 1 }, { 10, 0x64, 1 }, { 11, 0x62, 1 }, { 11, 0x66, 1 },
  { 12, 0x2E, 2 }, { 13, 0x4E, 2 },
};

}  // namespace

SuperIo::SuperIo (std::vector<Window> Windows) : Device ("super-io"), mWindows (std::move (Windows))
{
}

// Windows are mapped once, whatever the decodes say; Access checks those for every byte, so later
// register changes take effect without remapping.
void
SuperIo::Attach (Machine &M)
{
  Device::Attach (M);
  for (const Window &W : mWindows) {
    uint16_t  Base = W.Base;
    M.MapIo (Base, W.Length, "super-io/" + W.Name,
      [this, Base] (uint64_t Offset, unsigned Width) -> uint64_t {
        return Access ((uint16_t)(Base + Offset), Width, false, 0);
      },
      [this, Base] (uint64_t Offset, unsigned Width, uint64_t Value) {
        (void)Access ((uint16_t)(Base + Offset), Width, true, Value);
      });
  }
}

bool
SuperIo::Decodes (const Decoder &D, uint16_t Port)
{
  if (((D.Enables & 0x1) != 0) && Inside (Port, kComBases[D.Decode & 7], 8)) {
    return true;
  }
  if (((D.Enables & 0x2) != 0) && Inside (Port, kComBases[(D.Decode >> 4) & 7], 8)) {
    return true;
  }
  // Selector 3 has no entry in kLptBases, so it is ruled out before the table is indexed.
  if (((D.Enables & 0x4) != 0) && (((D.Decode >> 8) & 3) < 3) && Inside (Port, kLptBases[(D.Decode >> 8) & 3], 8)) {
    return true;
  }
  if (((D.Enables & 0x8) != 0) && Inside (Port, kFddBases[(D.Decode >> 12) & 1], 8)) {
    return true;
  }
  for (const FixedRange &F : kFixed) {
    if (((D.Enables >> F.Bit) & 1) != 0 && Inside (Port, F.Base, F.Length)) {
      return true;
    }
  }
  for (uint32_t Range : D.Generic) {
    // Bits 18 to 23 of the range name address bits 2 to 7 to ignore, and the low two are ignored
    // regardless. For example, 0x000C0A01 gives Ignore 0x0F and matches ports 0xA00 to 0xA0F.
    uint16_t  Ignore = (uint16_t)(((Range >> 16) & 0xFC) | 0x3);
    if (((Range & 1) != 0) && ((Port & ~Ignore) == (Range & 0xFFFC & ~Ignore))) {
      return true;
    }
  }
  return false;
}

SuperIo::Decoder
SuperIo::LpcDecoder () const
{
  Decoder      D;
  PciFunction  *Lpc = GetMachine ()->FindPciFunction (0, 31, 0);
  if (Lpc == nullptr) {
    return D;
  }
  D.Decode  = Lpc->Get16 (kLpcDecode);
  D.Enables = Lpc->Get16 (kLpcEnables);
  for (unsigned N = 0; N < 4; N++) {
    D.Generic[N] = Lpc->Get32 (kLpcGeneric0 + 4 * N);
  }
  return D;
}

SuperIo::Decoder
SuperIo::DmiDecoder () const
{
  Decoder         D;
  SidebandTarget  &Dmi = GetMachine ()->SidebandPort (kDmiPort);
  D.Decode  = (uint16_t)Dmi.Read (kDmiDecode, 2);
  D.Enables = (uint16_t)Dmi.Read (kDmiEnables, 2);
  for (unsigned N = 0; N < 4; N++) {
    D.Generic[N] = Dmi.Read (kDmiGeneric0 + 4 * N, 4);
  }
  return D;
}

// Both copies must open the port: a range set only in the bridge or only in its mirror forwards
// nothing.
bool
SuperIo::Forwarded (uint16_t Port) const
{
  return Decodes (LpcDecoder (), Port) && Decodes (DmiDecoder (), Port);
}

// A register never written reads 0, unlike an undecoded port, which Access answers with 0xFF. No
// decode is checked here.
uint8_t
SuperIo::Peek (uint16_t Port) const
{
  auto  It = mBytes.find (Port);
  return It != mBytes.end () ? It->second : 0;
}

// Each byte is decoded separately, so an access can be partly lost. A two-byte read at 0x2F with
// only 0x2E and 0x2F open returns the stored byte low and 0xFF high; a write there keeps just its
// low byte.
uint64_t
SuperIo::Access (uint16_t Port, unsigned Width, bool IsWrite, uint64_t Value)
{
  uint64_t  Result = 0;
  bool      Lost   = false;
  for (unsigned I = 0; I < Width; I++) {
    uint16_t  At = (uint16_t)(Port + I);
    if (!Forwarded (At)) {
      Lost    = true;
      Result |= 0xFFull << (8 * I);
      continue;
    }
    if (IsWrite) {
      mBytes[At] = (uint8_t)(Value >> (8 * I));
    } else {
      Result |= (uint64_t)Peek (At) << (8 * I);
    }
  }
  // Counts accesses, not bytes: however many bytes went missing, the total rises by one.
  mLost += Lost ? 1 : 0;
  return Result;
}

}  // namespace emu
