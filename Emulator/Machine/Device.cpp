/** @file
  Helpers of the device plug-in API.
**/
#include <Machine/Device.h>

#include <cstring>

namespace emu {

const char *ResetKindName (ResetKind Kind)
{
  switch (Kind) {
    case ResetKind::Cold:     return "cold";
    case ResetKind::Warm:     return "warm";
    case ResetKind::CpuOnly:  return "cpu";
    case ResetKind::Global:   return "global";
    case ResetKind::Shutdown: return "shutdown";
  }
  // A value cast from outside the enumerators lands here, so callers still get a printable string
  // rather than null.
  return "?";
}

static uint64_t WidthMask (unsigned Width)
{
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined; width 2 gives (1
  // << 16) - 1 = 0xFFFF.
  return Width >= 8 ? ~0ULL : ((1ULL << (Width * 8)) - 1);
}

uint64_t LambdaRegion::Read (uint64_t Offset, unsigned Width)
{
  return mRead ? mRead (Offset, Width) : WidthMask (Width);
}

void LambdaRegion::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (mWrite) {
    mWrite (Offset, Width, Value);
  }
}

RegisterBlock::RegisterBlock (size_t Size) : mBytes (Size, 0) {}

uint64_t RegisterBlock::Read (uint64_t Offset, unsigned Width)
{
  uint64_t  Value = 0;

  for (unsigned i = 0; i < Width; i++) {
    // The bound is checked per byte, so an access may straddle the end: with 6 bytes stored, a
    // 4-byte read at offset 4 takes two from storage and fills bits 16-31 with ones.
    if (Offset + i < mBytes.size ()) {
      Value |= (uint64_t)mBytes[Offset + i] << (8 * i);
    } else {
      Value |= 0xFFULL << (8 * i);
    }
  }
  return Value;
}

void RegisterBlock::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  for (unsigned i = 0; i < Width; i++) {
    if (Offset + i < mBytes.size ()) {
      mBytes[Offset + i] = (uint8_t)(Value >> (8 * i));
    }
  }
}

uint32_t RegisterBlock::Get32 (uint64_t Offset) const
{
  uint32_t  Value = 0;

  // No bounds check here, unlike Read: Offset + 4 must not exceed Size (). The copy works at
  // unaligned offsets.
  std::memcpy (&Value, mBytes.data () + Offset, 4);
  return Value;
}

void RegisterBlock::Set32 (uint64_t Offset, uint32_t Value)
{
  std::memcpy (mBytes.data () + Offset, &Value, 4);
}

}  // namespace emu
