/** @file
  Bounded string copy, concatenation and conversion.

  Every routine checks its arguments before touching the destination and
  leaves the destination unmodified when it returns an error:
    RETURN_INVALID_PARAMETER  a NULL pointer, DestMax of 0 or above the
                              string length limit, or (conversion to ASCII)
                              a character that does not fit in a byte
    RETURN_BAD_BUFFER_SIZE    (concatenation) Destination has no terminator
                              within DestMax characters
    RETURN_BUFFER_TOO_SMALL   the result and its terminator do not fit
    RETURN_ACCESS_DENIED      source and destination overlap
**/
#include "BaseLibInternal.h"

using namespace BaseLibInternal;

namespace {

// Shared body of the copy and conversion routines. At most Length characters are taken from
// Source, and callers without a limit pass MAX_UINTN. All checks come before the first store, so a
// new check must also go above the copy loop.
template <typename DstT, typename SrcT>
RETURN_STATUS
CopyN (DstT *Destination, UINTN DestMax, CONST SrcT *Source, UINTN Length)
{
  UINTN  SourceLen;

  if ((Destination == NULL) || (Source == NULL) || (DestMax == 0) ||
      (DestMax > BASE_LIB_MAX_STRING_LENGTH + 1))
  {
    return RETURN_INVALID_PARAMETER;
  }
  // The scan stops at DestMax even if Source is longer, which is enough to know that it does not
  // fit. With DestMax 4, "abc" gives 3 and fits with its terminator, while "abcd" gives 4 and is
  // refused.
  SourceLen = BoundedLength (Source, MIN (DestMax, Length));
  if ((Length >= DestMax) && (SourceLen >= DestMax)) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // The whole destination buffer counts, not just the part to be written, so a Source anywhere
  // inside it is refused.
  if (RangesOverlap (Source, (SourceLen + 1) * sizeof (SrcT), Destination, DestMax * sizeof (DstT))) {
    return RETURN_ACCESS_DENIED;
  }
  // Only CHAR16 to CHAR8 narrows. It takes a pass of its own because a bad character found during
  // the copy would leave Destination half written. Values 0x80 to 0xFF pass and keep their byte
  // value.
  if (sizeof (SrcT) > sizeof (DstT)) {
    for (UINTN Index = 0; Index < SourceLen; Index++) {
      if ((UINTN)Source[Index] > 0xFF) {
        return RETURN_INVALID_PARAMETER;
      }
    }
  }
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    Destination[Index] = (DstT)Source[Index];
  }
  Destination[SourceLen] = 0;
  return RETURN_SUCCESS;
}

// Appends at most Length characters of Source, with the same order of checks before stores as
// CopyN.
template <typename CharT>
RETURN_STATUS
CatN (CharT *Destination, UINTN DestMax, CONST CharT *Source, UINTN Length)
{
  UINTN  DestLen;
  UINTN  CopyLen;
  UINTN  SourceLen;

  if ((Destination == NULL) || (Source == NULL) || (DestMax == 0) ||
      (DestMax > BASE_LIB_MAX_STRING_LENGTH + 1))
  {
    return RETURN_INVALID_PARAMETER;
  }
  // Without a terminator in range, DestLen equals DestMax and CopyLen becomes 0. Otherwise CopyLen
  // is the room left including the terminator: DestMax 8 holding "abc" gives 5, so up to 4
  // characters can be added.
  DestLen = BoundedLength (Destination, DestMax);
  CopyLen = DestMax - DestLen;
  if (CopyLen == 0) {
    return RETURN_BAD_BUFFER_SIZE;
  }
  SourceLen = BoundedLength (Source, MIN (CopyLen, Length));
  if ((Length >= CopyLen) && (SourceLen >= CopyLen)) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // Appending a string to itself ends here. The copy would otherwise overwrite the terminator of
  // the text it is reading.
  if (RangesOverlap (Source, (SourceLen + 1) * sizeof (CharT), Destination, DestMax * sizeof (CharT))) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    Destination[DestLen + Index] = Source[Index];
  }
  Destination[DestLen + SourceLen] = 0;
  return RETURN_SUCCESS;
}

}  // namespace

RETURN_STATUS EFIAPI StrCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) { return CopyN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI StrnCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) { return CopyN (Destination, DestMax, Source, Length); }
RETURN_STATUS EFIAPI StrCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) { return CatN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI StrnCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) { return CatN (Destination, DestMax, Source, Length); }
RETURN_STATUS EFIAPI AsciiStrCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) { return CopyN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI AsciiStrnCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length) { return CopyN (Destination, DestMax, Source, Length); }
RETURN_STATUS EFIAPI AsciiStrCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) { return CatN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI AsciiStrnCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length) { return CatN (Destination, DestMax, Source, Length); }

RETURN_STATUS
EFIAPI
UnicodeStrToAsciiStrS (IN CONST CHAR16 *Source, OUT CHAR8 *Destination, IN UINTN DestMax)
{
  return CopyN (Destination, DestMax, Source, MAX_UINTN);
}

RETURN_STATUS
EFIAPI
UnicodeStrnToAsciiStrS (IN CONST CHAR16 *Source, IN UINTN Length, OUT CHAR8 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength)
{
  RETURN_STATUS  Status;

  // Checked before CopyN runs, so that this error also leaves Destination untouched. When CopyN
  // fails, *DestinationLength keeps its old value.
  if (DestinationLength == NULL) {
    return RETURN_INVALID_PARAMETER;
  }
  Status = CopyN (Destination, DestMax, Source, Length);
  if (!RETURN_ERROR (Status)) {
    *DestinationLength = AsciiStrLen (Destination);
  }
  return Status;
}

RETURN_STATUS
EFIAPI
AsciiStrToUnicodeStrS (IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax)
{
  // Reading the source as UINT8 zero-extends each byte. Where CHAR8 is signed, a byte such as 0xE9
  // would otherwise widen to 0xFFE9 instead of 0x00E9.
  return CopyN (Destination, DestMax, (CONST UINT8 *)Source, MAX_UINTN);
}

RETURN_STATUS
EFIAPI
AsciiStrnToUnicodeStrS (IN CONST CHAR8 *Source, IN UINTN Length, OUT CHAR16 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength)
{
  RETURN_STATUS  Status;

  if (DestinationLength == NULL) {
    return RETURN_INVALID_PARAMETER;
  }
  Status = CopyN (Destination, DestMax, (CONST UINT8 *)Source, Length);
  if (!RETURN_ERROR (Status)) {
    *DestinationLength = StrLen (Destination);
  }
  return Status;
}
