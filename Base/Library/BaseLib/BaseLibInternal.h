/** @file
  Helpers shared by the CHAR16 and ASCII string routines, written once as
  templates over the character type.
**/
#ifndef BASE_LIB_INTERNAL_H_
#define BASE_LIB_INTERNAL_H_

#include <Library/BaseLib.h>

//
// Longest string (in characters, without the terminator) the string
// routines accept; a longer limit is treated as a caller's error.
//
#define BASE_LIB_MAX_STRING_LENGTH  1000000U

namespace BaseLibInternal {

template <typename CharT>
inline UINTN
Length (CONST CharT *String)
{
  UINTN  Len = 0;

  while (String[Len] != 0) {
    Len++;
  }
  return Len;
}

template <typename CharT>
inline UINTN
BoundedLength (CONST CharT *String, UINTN MaxSize)
{
  UINTN  Len = 0;

  if ((String == NULL) || (MaxSize == 0)) {
    return 0;
  }
  while ((Len < MaxSize) && (String[Len] != 0)) {
    Len++;
  }
  return Len;
}

template <typename CharT>
inline CharT
ToUpper (CharT Char)
{
  return ((Char >= 'a') && (Char <= 'z')) ? (CharT)(Char - ('a' - 'A')) : Char;
}

template <typename CharT>
inline BOOLEAN
IsSpace (CharT Char)
{
  return (BOOLEAN)((Char == ' ') || (Char == '\t'));
}

inline BOOLEAN
RangesOverlap (CONST VOID *First, UINTN FirstSize, CONST VOID *Second, UINTN SecondSize)
{
  UINTN  A = (UINTN)First;
  UINTN  B = (UINTN)Second;

  return (BOOLEAN)(((A >= B) && (A < B + SecondSize)) || ((B >= A) && (B < A + FirstSize)));
}

}  // namespace BaseLibInternal

#endif
