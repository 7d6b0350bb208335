/** @file
  Effective memory type of an address from a processor's MTRRs.
**/
#include <Machine/MemoryTypeOracle.h>

namespace emu {

namespace {

// Resolves the effective memory type of an address from one processor's MSRs. With bit 11 of the
// default-type MSR clear, everything is uncached; otherwise the fixed ranges decide below 1 MB
// when bit 10 is set, then the variable ranges, then the default type.
struct FixedRange {
  uint32_t  Msr;
  uint32_t  Base;
  uint32_t  Unit;
};

constexpr FixedRange  kFixed[] = {
  { 0x250, 0x00000, 0x10000 }, { 0x258, 0x80000, 0x4000 }, { 0x259, 0xA0000, 0x4000 },
  { 0x268, 0xC0000, 0x1000 }, { 0x269, 0xC8000, 0x1000 }, { 0x26A, 0xD0000, 0x1000 }, { 0x26B, 0xD8000, 0x1000 },
  { 0x26C, 0xE0000, 0x1000 }, { 0x26D, 0xE8000, 0x1000 }, { 0x26E, 0xF0000, 0x1000 }, { 0x26F, 0xF8000, 0x1000 },
};

}  // namespace

MemoryType EffectiveMemoryType (const Machine &M, uint64_t Address, unsigned Cpu)
{
  uint64_t  DefType = M.PeekMsr (Cpu, 0x2FF);

  if ((DefType & (1u << 11)) == 0) {
    return MemoryType::Uncached;
  }
  if (Address < 0x100000 && (DefType & (1u << 10)) != 0) {
    for (const auto &F : kFixed) {
      if (Address >= F.Base && Address < F.Base + 8ull * F.Unit) {
        unsigned  Unit = (unsigned)((Address - F.Base) / F.Unit);
        // An MSR packs eight types, one byte per unit. Address 0xC9000 falls in the row based at
        // 0xC8000, so Unit is 1 and the type is in bits 8-15 of MSR 0x269.
        return (MemoryType)((M.PeekMsr (Cpu, F.Msr) >> (8 * Unit)) & 0xFF);
      }
    }
  }

  unsigned  Count = (unsigned)(M.PeekMsr (Cpu, 0xFE) & 0xFF);
  bool      Any   = false;
  uint8_t   Type  = 0;
  for (unsigned n = 0; n < Count; n++) {
    uint64_t  Base = M.PeekMsr (Cpu, 0x200 + 2 * n);
    uint64_t  Mask = M.PeekMsr (Cpu, 0x201 + 2 * n);
    if ((Mask & (1u << 11)) == 0) {
      continue;
    }
    uint64_t  Bits = Mask & ~0xFFFull;
    // Address and base are compared just in the bits set in the mask, so clear mask bits are
    // "don't care" and set the size of the range.
    if ((Address & Bits) != (Base & Bits)) {
      continue;
    }
    uint8_t  This = (uint8_t)(Base & 0xFF);
    // Overlapping ranges combine: uncached (0) wins, and write-back (6) with write-through (4)
    // gives write-through.
    if (!Any) {
      Type = This;
    } else if (Type == 0 || This == 0) {
      Type = 0;
    } else if ((Type == 4 && This == 6) || (Type == 6 && This == 4)) {
      Type = 4;
    } else if (Type != This) {
      return MemoryType::Undefined;
    }
    Any = true;
  }
  return (MemoryType)(Any ? Type : (uint8_t)(DefType & 0xFF));
}

const char *MemoryTypeName (MemoryType Type)
{
  switch (Type) {
    case MemoryType::Uncached:       return "UC";
    case MemoryType::WriteCombining: return "WC";
    case MemoryType::WriteThrough:   return "WT";
    case MemoryType::WriteProtected: return "WP";
    case MemoryType::WriteBack:      return "WB";
    default:                         return "undefined";
  }
}

}  // namespace emu
