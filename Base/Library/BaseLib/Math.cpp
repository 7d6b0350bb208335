/** @file
  64-bit arithmetic and bit operations.  Plain C++ operators; on IA32 the
  compiler turns 64-bit division into libgcc helpers, which every module
  image links.
**/
#include "BaseLibInternal.h"

// Provides shifts, rotates, multiplication, division, bit scans, byte swaps and bit-field access
// as small functions that keep no state. Inputs for which the C++ operator or compiler builtin has
// no defined result, such as a shift by the full width, a zero divisor or a scan of zero, are
// caught first and given a fixed result. The bit-field routines share one mask helper, whose empty
// mask marks a bad range.
UINT64 EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count) { return (Count >= 64) ? 0 : Operand << Count; }
UINT64 EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count) { return (Count >= 64) ? 0 : Operand >> Count; }

UINT64
EFIAPI
ARShiftU64 (IN UINT64 Operand, IN UINTN Count)
{
  // The signed type makes the right shift copy the sign bit: -8 shifted by 1 gives -4. From 64 on
  // only the sign is left, so the result is all ones or 0.
  INT64  Signed = (INT64)Operand;
  if (Count >= 64) {
    return (Signed < 0) ? MAX_UINT64 : 0;
  }
  return (UINT64)(Signed >> Count);
}

// A count of 0, or a multiple of 32, returns early because the opposite shift would then be by the
// full 32 bits, which is undefined. Rotating 0x80000001 left by 4 gives 0x10 | 0x8 = 0x18.
UINT32 EFIAPI LRotU32 (IN UINT32 Operand, IN UINTN Count) { Count &= 31; return (Count == 0) ? Operand : (Operand << Count) | (Operand >> (32 - Count)); }
UINT32 EFIAPI RRotU32 (IN UINT32 Operand, IN UINTN Count) { Count &= 31; return (Count == 0) ? Operand : (Operand >> Count) | (Operand << (32 - Count)); }
UINT64 EFIAPI LRotU64 (IN UINT64 Operand, IN UINTN Count) { Count &= 63; return (Count == 0) ? Operand : (Operand << Count) | (Operand >> (64 - Count)); }
UINT64 EFIAPI RRotU64 (IN UINT64 Operand, IN UINTN Count) { Count &= 63; return (Count == 0) ? Operand : (Operand >> Count) | (Operand << (64 - Count)); }

UINT64 EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier) { return Multiplicand * Multiplier; }
UINT64 EFIAPI MultU64x64 (IN UINT64 Multiplicand, IN UINT64 Multiplier) { return Multiplicand * Multiplier; }
// Multiplying as unsigned makes an overflowing product wrap modulo 2^64; signed overflow would be
// undefined.
INT64  EFIAPI MultS64x64 (IN INT64 Multiplicand, IN INT64 Multiplier) { return (INT64)((UINT64)Multiplicand * (UINT64)Multiplier); }

//
// Division by zero is a caller's error; rather than trap, the quotient and
// remainder come back as all ones and 0.
//
UINT64
EFIAPI
DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor)
{
  return (Divisor == 0) ? MAX_UINT64 : Dividend / Divisor;
}

UINT64
EFIAPI
DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL)
{
  if (Divisor == 0) {
    if (Remainder != NULL) {
      *Remainder = 0;
    }
    return MAX_UINT64;
  }
  // The remainder is below the 32-bit Divisor, so narrowing it loses nothing.
  if (Remainder != NULL) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

UINT64
EFIAPI
DivU64x64Remainder (IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL)
{
  if (Divisor == 0) {
    if (Remainder != NULL) {
      *Remainder = 0;
    }
    return MAX_UINT64;
  }
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

INT64
EFIAPI
DivS64x64Remainder (IN INT64 Dividend, IN INT64 Divisor, OUT INT64 *Remainder OPTIONAL)
{
  // The most negative value divided by -1 would be 2^63, which INT64 cannot hold, so that case
  // returns Dividend unchanged with remainder 0. A zero Divisor gives MAX_INT64 whatever the sign
  // of Dividend.
  if ((Divisor == 0) || ((Divisor == -1) && (Dividend == (-MAX_INT64 - 1)))) {
    if (Remainder != NULL) {
      *Remainder = 0;
    }
    return (Divisor == 0) ? MAX_INT64 : Dividend;
  }
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

UINT32
EFIAPI
ModU64x32 (IN UINT64 Dividend, IN UINT32 Divisor)
{
  return (Divisor == 0) ? 0 : (UINT32)(Dividend % Divisor);
}

// The builtin is undefined for 0, so -1 stands for "no bit set". The same holds for the three
// scans below.
INTN EFIAPI HighBitSet32 (IN UINT32 Operand) { return (Operand == 0) ? -1 : 31 - __builtin_clz (Operand); }
INTN EFIAPI HighBitSet64 (IN UINT64 Operand) { return (Operand == 0) ? -1 : 63 - __builtin_clzll (Operand); }
INTN EFIAPI LowBitSet32 (IN UINT32 Operand) { return (Operand == 0) ? -1 : __builtin_ctz (Operand); }
INTN EFIAPI LowBitSet64 (IN UINT64 Operand) { return (Operand == 0) ? -1 : __builtin_ctzll (Operand); }
// Rounds down to a power of two: for 0x50 the highest set bit is 6, giving 0x40.
UINT32 EFIAPI GetPowerOfTwo32 (IN UINT32 Operand) { return (Operand == 0) ? 0 : (1U << HighBitSet32 (Operand)); }
UINT64 EFIAPI GetPowerOfTwo64 (IN UINT64 Operand) { return (Operand == 0) ? 0 : (1ULL << HighBitSet64 (Operand)); }

UINT16 EFIAPI SwapBytes16 (IN UINT16 Value) { return __builtin_bswap16 (Value); }
UINT32 EFIAPI SwapBytes32 (IN UINT32 Value) { return __builtin_bswap32 (Value); }
UINT64 EFIAPI SwapBytes64 (IN UINT64 Value) { return __builtin_bswap64 (Value); }

namespace {

//
// Mask of bits StartBit..EndBit (inclusive); an empty mask for a range that
// is reversed or does not fit the width.
//
UINT64
FieldMask (UINTN StartBit, UINTN EndBit, UINTN Width)
{
  if ((StartBit > EndBit) || (EndBit >= Width)) {
    return 0;
  }
  // A 64-bit wide field needs its own case, since 1ULL << 64 is undefined. Bits 4..7 give (1 << 4)
  // - 1 = 0xF, shifted to 0xF0.
  UINT64  Ones = (EndBit - StartBit + 1 >= 64) ? MAX_UINT64 : ((1ULL << (EndBit - StartBit + 1)) - 1);
  return Ones << StartBit;
}

}  // namespace

UINT32
EFIAPI
BitFieldRead32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit)
{
  UINT32  Mask = (UINT32)FieldMask (StartBit, EndBit, 32);
  // A valid range has at least one mask bit, so 0 can only mean a rejected range. Testing it also
  // avoids shifting by a StartBit beyond the width.
  return (Mask == 0) ? 0 : (Operand & Mask) >> StartBit;
}

UINT32
EFIAPI
BitFieldWrite32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 Value)
{
  UINT32  Mask = (UINT32)FieldMask (StartBit, EndBit, 32);
  // Bits of Value that do not fit the field are masked off, and a rejected range returns Operand
  // unchanged. Writing 0x5 to bits 4..7 of 0xABCD gives 0xAB5D.
  return (Mask == 0) ? Operand : (Operand & ~Mask) | ((Value << StartBit) & Mask);
}

UINT32
EFIAPI
BitFieldOr32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 OrData)
{
  UINT32  Mask = (UINT32)FieldMask (StartBit, EndBit, 32);
  return (Mask == 0) ? Operand : Operand | ((OrData << StartBit) & Mask);
}

UINT32
EFIAPI
BitFieldAnd32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 AndData)
{
  UINT32  Mask = (UINT32)FieldMask (StartBit, EndBit, 32);
  // OR-ing in ~Mask puts ones outside the field, so the AND leaves those bits alone: 0xFF with
  // AndData 0x3 on bits 4..7 gives 0x3F.
  return (Mask == 0) ? Operand : Operand & (((AndData << StartBit) & Mask) | ~Mask);
}

UINT64
EFIAPI
BitFieldRead64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit)
{
  UINT64  Mask = FieldMask (StartBit, EndBit, 64);
  return (Mask == 0) ? 0 : (Operand & Mask) >> StartBit;
}

UINT64
EFIAPI
BitFieldWrite64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 Value)
{
  UINT64  Mask = FieldMask (StartBit, EndBit, 64);
  return (Mask == 0) ? Operand : (Operand & ~Mask) | ((Value << StartBit) & Mask);
}
