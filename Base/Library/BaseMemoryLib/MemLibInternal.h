/** @file
  Byte and word loops shared by the memory routines and the compiler's
  memcpy/memset symbols.  Kept in a header so both link units get inline
  copies and none of them calls another through a symbol the compiler may
  have replaced.
**/
#ifndef MEM_LIB_INTERNAL_H_
#define MEM_LIB_INTERNAL_H_

#include <Base.h>

namespace MemLibInternal {

inline VOID *
Move (VOID *Destination, CONST VOID *Source, UINTN Length)
{
  UINT8        *Dst = (UINT8 *)Destination;
  CONST UINT8  *Src = (CONST UINT8 *)Source;

  if ((Dst == Src) || (Length == 0)) {
    return Destination;
  }

  if (((UINTN)Dst < (UINTN)Src) || ((UINTN)Dst >= (UINTN)Src + Length)) {
    //
    // Forward copy; word at a time while both sides share an alignment.
    //
    if ((((UINTN)Dst ^ (UINTN)Src) & (sizeof (UINTN) - 1)) == 0) {
      while ((Length > 0) && (((UINTN)Dst & (sizeof (UINTN) - 1)) != 0)) {
        *Dst++ = *Src++;
        Length--;
      }
      //
      // Same alignment and distinct, so the pointers are at least a word
      // apart and a forward word copy never reads what it has written.
      //
      while (Length >= sizeof (UINTN)) {
        *(UINTN *)Dst = *(CONST UINTN *)Src;
        Dst    += sizeof (UINTN);
        Src    += sizeof (UINTN);
        Length -= sizeof (UINTN);
      }
    }
    while (Length > 0) {
      *Dst++ = *Src++;
      Length--;
    }
  } else {
    //
    // Destination overlaps the end of the source: copy backwards.
    //
    Dst += Length;
    Src += Length;
    while (Length > 0) {
      *--Dst = *--Src;
      Length--;
    }
  }

  return Destination;
}

inline VOID *
Fill (VOID *Buffer, UINTN Length, UINT8 Value)
{
  UINT8  *Ptr = (UINT8 *)Buffer;
  UINTN  Word;

  while ((Length > 0) && (((UINTN)Ptr & (sizeof (UINTN) - 1)) != 0)) {
    *Ptr++ = Value;
    Length--;
  }
  Word = (UINTN)Value * (MAX_UINTN / 0xFF);
  while (Length >= sizeof (UINTN)) {
    *(UINTN *)Ptr = Word;
    Ptr    += sizeof (UINTN);
    Length -= sizeof (UINTN);
  }
  while (Length > 0) {
    *Ptr++ = Value;
    Length--;
  }
  return Buffer;
}

inline INTN
Compare (CONST VOID *First, CONST VOID *Second, UINTN Length)
{
  CONST UINT8  *A = (CONST UINT8 *)First;
  CONST UINT8  *B = (CONST UINT8 *)Second;

  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

}  // namespace MemLibInternal

#endif
