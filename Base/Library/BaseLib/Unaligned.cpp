/** @file
  Little-endian reads and writes at any alignment.
**/
#include "BaseLibInternal.h"

namespace {

// Builds little-endian 16-, 32- and 64-bit accesses out of single-byte loads and stores, so
// neither pointer alignment nor host byte order matters. The exported functions only pick the
// width for the two templates.
template <typename T>
T
ReadLe (CONST VOID *Buffer)
{
  CONST UINT8  *Ptr = (CONST UINT8 *)Buffer;
  T            Value = 0;

  // Starts at the top byte so that each shift makes room for the next lower one: bytes 34 12 give
  // 0x12, then 0x1234.
  for (UINTN Index = sizeof (T); Index > 0; Index--) {
    Value = (T)((Value << 8) | Ptr[Index - 1]);
  }
  return Value;
}

template <typename T>
T
WriteLe (VOID *Buffer, T Value)
{
  UINT8  *Ptr = (UINT8 *)Buffer;

  for (UINTN Index = 0; Index < sizeof (T); Index++) {
    Ptr[Index] = (UINT8)(Value >> (8 * Index));
  }
  return Value;
}

}  // namespace

UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer) { return ReadLe<UINT16> (Buffer); }
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value) { return WriteLe<UINT16> (Buffer, Value); }
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer) { return ReadLe<UINT32> (Buffer); }
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value) { return WriteLe<UINT32> (Buffer, Value); }
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer) { return ReadLe<unsigned long long> (Buffer); }
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value) { return WriteLe<unsigned long long> (Buffer, Value); }
