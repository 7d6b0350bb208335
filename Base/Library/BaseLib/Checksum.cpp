/** @file
  Byte and word sums, checksums and the IEEE 802.3 CRC-32.
**/
#include "BaseLibInternal.h"

namespace {

struct Crc32Table {
  UINT32  Entry[256];

  constexpr Crc32Table () : Entry ()
  {
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32  Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320U : (Value >> 1);
      }
      Entry[Index] = Value;
    }
  }
};

constexpr Crc32Table  mCrc32Table;

}  // namespace

UINT8
EFIAPI
CalculateSum8 (IN CONST UINT8 *Buffer, IN UINTN Length)
{
  UINT8  Sum = 0;

  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = (UINT8)(Sum + Buffer[Index]);
  }
  return Sum;
}

UINT8
EFIAPI
CalculateCheckSum8 (IN CONST UINT8 *Buffer, IN UINTN Length)
{
  return (UINT8)(0x100 - CalculateSum8 (Buffer, Length));
}

/** Sum of the 16-bit words of Buffer; Length is in bytes (a trailing odd byte is ignored). **/
UINT16
EFIAPI
CalculateSum16 (IN CONST UINT16 *Buffer, IN UINTN Length)
{
  UINT16  Sum = 0;

  for (UINTN Index = 0; Index < Length / sizeof (UINT16); Index++) {
    Sum = (UINT16)(Sum + ReadUnaligned16 (Buffer + Index));
  }
  return Sum;
}

UINT16
EFIAPI
CalculateCheckSum16 (IN CONST UINT16 *Buffer, IN UINTN Length)
{
  return (UINT16)(0x10000 - CalculateSum16 (Buffer, Length));
}

/** Sum of the 32-bit words of Buffer; Length is in bytes. **/
UINT32
EFIAPI
CalculateSum32 (IN CONST UINT32 *Buffer, IN UINTN Length)
{
  UINT32  Sum = 0;

  for (UINTN Index = 0; Index < Length / sizeof (UINT32); Index++) {
    Sum += ReadUnaligned32 (Buffer + Index);
  }
  return Sum;
}

UINT32
EFIAPI
CalculateCheckSum32 (IN CONST UINT32 *Buffer, IN UINTN Length)
{
  return 0U - CalculateSum32 (Buffer, Length);
}

/**
  Continues a CRC-32 (reflected polynomial 0xEDB88320) over Buffer.  Start
  from 0 for a fresh CRC: the initial and final inversions are applied here,
  so Crc32Update (Crc32Update (0, A), B) equals the CRC of A followed by B.
**/
UINT32
EFIAPI
CalculateCrc32Update (IN UINT32 Crc, IN CONST VOID *Buffer, IN UINTN Length)
{
  CONST UINT8  *Ptr = (CONST UINT8 *)Buffer;
  UINT32       Value = ~Crc;

  for (UINTN Index = 0; Index < Length; Index++) {
    Value = mCrc32Table.Entry[(Value ^ Ptr[Index]) & 0xFF] ^ (Value >> 8);
  }
  return ~Value;
}

UINT32
EFIAPI
CalculateCrc32 (IN VOID *Buffer, IN UINTN Length)
{
  return CalculateCrc32Update (0, Buffer, Length);
}
