/** @file
  Copy, fill, compare and scan.
**/
#include <Library/BaseMemoryLib.h>
#include "MemLibInternal.h"

// Public memory routines: byte copies, byte fills and comparisons go to the shared MemLibInternal
// loops, while the wider fills and the scans loop here byte by byte and so accept any alignment.
// Lengths count bytes, even for the 16-, 32- and 64-bit fills. CopyMem may be given overlapping
// buffers, because Move picks its direction from the addresses.
VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN  CONST VOID *SourceBuffer,
  IN  UINTN      Length
  )
{
  return MemLibInternal::Move (DestinationBuffer, SourceBuffer, Length);
}

VOID *
EFIAPI
SetMem (
  OUT VOID  *Buffer,
  IN  UINTN Length,
  IN  UINT8 Value
  )
{
  return MemLibInternal::Fill (Buffer, Length, Value);
}

VOID *
EFIAPI
SetMem16 (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT16 Value
  )
{
  UINT8  *Ptr = (UINT8 *)Buffer;

  // Stops before a partial element: with Length 5, bytes 0 to 3 are written and byte 4 keeps its
  // old value.
  for (UINTN Index = 0; Index + sizeof (UINT16) <= Length; Index += sizeof (UINT16)) {
    Ptr[Index]     = (UINT8)Value;
    Ptr[Index + 1] = (UINT8)(Value >> 8);
  }
  return Buffer;
}

VOID *
EFIAPI
SetMem32 (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT32 Value
  )
{
  UINT8  *Ptr = (UINT8 *)Buffer;

  for (UINTN Index = 0; Index + sizeof (UINT32) <= Length; Index += sizeof (UINT32)) {
    // Low byte first: 0x11223344 is stored as 44 33 22 11.
    for (UINTN Byte = 0; Byte < sizeof (UINT32); Byte++) {
      Ptr[Index + Byte] = (UINT8)(Value >> (8 * Byte));
    }
  }
  return Buffer;
}

VOID *
EFIAPI
SetMem64 (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT64 Value
  )
{
  UINT8  *Ptr = (UINT8 *)Buffer;

  for (UINTN Index = 0; Index + sizeof (UINT64) <= Length; Index += sizeof (UINT64)) {
    for (UINTN Byte = 0; Byte < sizeof (UINT64); Byte++) {
      Ptr[Index + Byte] = (UINT8)(Value >> (8 * Byte));
    }
  }
  return Buffer;
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN  UINTN Length
  )
{
  return MemLibInternal::Fill (Buffer, Length, 0);
}

INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  if ((Length == 0) || (DestinationBuffer == SourceBuffer)) {
    return 0;
  }
  // The sign comes from the first differing bytes, taken as unsigned: 0x80 against 0x7F gives 1.
  return MemLibInternal::Compare (DestinationBuffer, SourceBuffer, Length);
}

VOID *
EFIAPI
ScanMem8 (
  IN CONST VOID  *Buffer,
  IN UINTN       Length,
  IN UINT8       Value
  )
{
  CONST UINT8  *Ptr = (CONST UINT8 *)Buffer;

  // A NULL buffer counts as no match, whatever Length says.
  if (Buffer == NULL) {
    return NULL;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Ptr[Index] == Value) {
      return (VOID *)(Ptr + Index);
    }
  }
  return NULL;
}

BOOLEAN
EFIAPI
IsZeroBuffer (
  IN CONST VOID  *Buffer,
  IN UINTN       Length
  )
{
  CONST UINT8  *Ptr = (CONST UINT8 *)Buffer;

  // An empty buffer counts as zero: the loop body does not run and the result is TRUE.
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Ptr[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}
