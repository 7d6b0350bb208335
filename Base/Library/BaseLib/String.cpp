/** @file
  Length, comparison, search and number parsing for CHAR16 and ASCII
  strings.
**/
#include "BaseLibInternal.h"

using namespace BaseLibInternal;

namespace {

// Compares up to Length characters and returns the difference of the first pair that differs,
// after case folding if asked. Both strings must be readable up to that point; a Length of 0
// returns 0 without reading either.
template <typename CharT>
INTN
Compare (CONST CharT *First, CONST CharT *Second, UINTN Length, BOOLEAN IgnoreCase)
{
  UINTN  Index;
  CharT  A;
  CharT  B;

  for (Index = 0; Index < Length; Index++) {
    A = First[Index];
    B = Second[Index];
    if (IgnoreCase) {
      A = ToUpper (A);
      B = ToUpper (B);
    }
    // Equal characters that are both 0 end the comparison with a difference of 0, which is what
    // lets callers pass MAX_UINTN as "no limit".
    if ((A != B) || (A == 0)) {
      return (INTN)A - (INTN)B;
    }
  }
  return 0;
}

// Tries a match at each position of String in turn. An empty SearchString matches at the start,
// even when String is empty too.
template <typename CharT>
CharT *
Search (CONST CharT *String, CONST CharT *SearchString)
{
  UINTN  SearchLen;

  if ((String == NULL) || (SearchString == NULL)) {
    return NULL;
  }
  SearchLen = Length (SearchString);
  if (SearchLen == 0) {
    return (CharT *)String;
  }
  for ( ; *String != 0; String++) {
    // Near the end of String, its terminator differs from the SearchString character it meets, so
    // Compare stops there and does not read beyond it.
    if (Compare (String, SearchString, SearchLen, FALSE) == 0) {
      return (CharT *)String;
    }
  }
  return NULL;
}

// Skips leading blanks and tabs, then reads digits up to the first other character. NULL or text
// without digits gives 0, and a value above Max gives Max.
template <typename CharT>
UINT64
ParseDecimal (CONST CharT *String, UINT64 Max)
{
  UINT64  Result = 0;

  if (String == NULL) {
    return 0;
  }
  while (IsSpace (*String)) {
    String++;
  }
  for ( ; (*String >= '0') && (*String <= '9'); String++) {
    UINT64  Digit = (UINT64)(*String - '0');
    // Tests Result * 10 + Digit > Max without computing a sum that could wrap. With Max 255 and
    // Result 25, digit 5 compares 25 with 250 / 10 = 25 and is accepted; digit 6 compares it with
    // 249 / 10 = 24 and returns Max.
    if (Result > (Max - Digit) / 10) {
      return Max;
    }
    Result = Result * 10 + Digit;
  }
  return Result;
}

template <typename CharT>
INTN
HexDigit (CharT Char)
{
  if ((Char >= '0') && (Char <= '9')) {
    return Char - '0';
  }
  Char = ToUpper (Char);
  if ((Char >= 'A') && (Char <= 'F')) {
    return Char - 'A' + 10;
  }
  return -1;
}

// Follows the rules of ParseDecimal for blanks, NULL and overflow, with an optional prefix. Max
// must be all ones over whole hex digits, as MAX_UINTN and MAX_UINT64 are, for the overflow test
// to be exact.
template <typename CharT>
UINT64
ParseHex (CONST CharT *String, UINT64 Max)
{
  UINT64  Result = 0;
  INTN    Digit;

  if (String == NULL) {
    return 0;
  }
  while (IsSpace (*String)) {
    String++;
  }
  BOOLEAN  LeadingZero = FALSE;
  while (*String == '0') {
    LeadingZero = TRUE;
    String++;
  }
  // An X counts as a prefix only after at least one zero: "0x1F" gives 0x1F, but "x1F" stops at
  // the x and gives 0.
  if (LeadingZero && (ToUpper (*String) == 'X')) {
    String++;
  }
  for ( ; (Digit = HexDigit (*String)) >= 0; String++) {
    // A larger Result would lose its top digit, or exceed Max, when shifted by 4.
    if (Result > (Max >> 4)) {
      return Max;
    }
    Result = (Result << 4) | (UINT64)Digit;
  }
  return Result;
}

}  // namespace

//
// CHAR16
//
UINTN EFIAPI StrLen (IN CONST CHAR16 *String) { return (String == NULL) ? 0 : Length (String); }
// NULL has length 0, so its size is one terminator, 2 bytes.
UINTN EFIAPI StrSize (IN CONST CHAR16 *String) { return (StrLen (String) + 1) * sizeof (CHAR16); }
UINTN EFIAPI StrnLenS (IN CONST CHAR16 *String, IN UINTN MaxSize) { return BoundedLength (String, MaxSize); }

UINTN
EFIAPI
StrnSizeS (IN CONST CHAR16 *String, IN UINTN MaxSize)
{
  if ((String == NULL) || (MaxSize == 0)) {
    return 0;
  }
  UINTN  Len = BoundedLength (String, MaxSize);
  // With no terminator within MaxSize, the result is one character more than MaxSize. For MaxSize
  // 4, "ab" gives 6 bytes and "abcd" gives 10.
  return (Len < MaxSize) ? (Len + 1) * sizeof (CHAR16) : (MaxSize + 1) * sizeof (CHAR16);
}

INTN EFIAPI StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString) { return Compare (FirstString, SecondString, MAX_UINTN, FALSE); }
INTN EFIAPI StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length) { return Compare (FirstString, SecondString, Length, FALSE); }
INTN EFIAPI StriCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString) { return Compare (FirstString, SecondString, MAX_UINTN, TRUE); }
CHAR16 *EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString) { return Search (String, SearchString); }
// Passing MAX_UINTN as the limit makes the parser saturate there, so the cast never drops bits.
UINTN EFIAPI StrDecimalToUintn (IN CONST CHAR16 *String) { return (UINTN)ParseDecimal (String, MAX_UINTN); }
UINT64 EFIAPI StrDecimalToUint64 (IN CONST CHAR16 *String) { return ParseDecimal (String, MAX_UINT64); }
UINTN EFIAPI StrHexToUintn (IN CONST CHAR16 *String) { return (UINTN)ParseHex (String, MAX_UINTN); }
UINT64 EFIAPI StrHexToUint64 (IN CONST CHAR16 *String) { return ParseHex (String, MAX_UINT64); }
CHAR16 EFIAPI CharToUpper (IN CHAR16 Char) { return ToUpper (Char); }

//
// ASCII
//
UINTN EFIAPI AsciiStrLen (IN CONST CHAR8 *String) { return (String == NULL) ? 0 : Length (String); }
UINTN EFIAPI AsciiStrSize (IN CONST CHAR8 *String) { return AsciiStrLen (String) + 1; }
UINTN EFIAPI AsciiStrnLenS (IN CONST CHAR8 *String, IN UINTN MaxSize) { return BoundedLength (String, MaxSize); }

UINTN
EFIAPI
AsciiStrnSizeS (IN CONST CHAR8 *String, IN UINTN MaxSize)
{
  if ((String == NULL) || (MaxSize == 0)) {
    return 0;
  }
  UINTN  Len = BoundedLength (String, MaxSize);
  return (Len < MaxSize) ? Len + 1 : MaxSize + 1;
}

// The UINT8 casts make bytes from 0x80 up sort above ASCII even where CHAR8 is signed.
INTN EFIAPI AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) { return Compare<UINT8> ((CONST UINT8 *)FirstString, (CONST UINT8 *)SecondString, MAX_UINTN, FALSE); }
INTN EFIAPI AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length) { return Compare<UINT8> ((CONST UINT8 *)FirstString, (CONST UINT8 *)SecondString, Length, FALSE); }
INTN EFIAPI AsciiStriCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) { return Compare<UINT8> ((CONST UINT8 *)FirstString, (CONST UINT8 *)SecondString, MAX_UINTN, TRUE); }
INTN EFIAPI AsciiStrniCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length) { return Compare<UINT8> ((CONST UINT8 *)FirstString, (CONST UINT8 *)SecondString, Length, TRUE); }
// Needs no UINT8 cast, because the search only asks whether characters are equal, not which is
// greater.
CHAR8 *EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString) { return Search (String, SearchString); }
UINTN EFIAPI AsciiStrDecimalToUintn (IN CONST CHAR8 *String) { return (UINTN)ParseDecimal (String, MAX_UINTN); }
UINT64 EFIAPI AsciiStrDecimalToUint64 (IN CONST CHAR8 *String) { return ParseDecimal (String, MAX_UINT64); }
UINTN EFIAPI AsciiStrHexToUintn (IN CONST CHAR8 *String) { return (UINTN)ParseHex (String, MAX_UINTN); }
UINT64 EFIAPI AsciiStrHexToUint64 (IN CONST CHAR8 *String) { return ParseHex (String, MAX_UINT64); }
CHAR8 EFIAPI AsciiCharToUpper (IN CHAR8 Chr) { return ToUpper (Chr); }
