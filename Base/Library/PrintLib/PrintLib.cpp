/** @file
  Formatted printing into CHAR16 and ASCII buffers.

  Buffer sizes are in bytes.  Output that does not fit is cut short and
  always terminated (unless the buffer has no room at all); the routines
  return the number of characters written, terminator excluded.
**/
#include "PrintLibInternal.h"

// Eight thin entry points cover each pairing of CHAR16 or ASCII output with CHAR16 or ASCII
// format, once with a VA_LIST and once with variable arguments. Each turns the byte size into a
// character count, prepares an argument list and leaves the formatting, truncation and termination
// to PrintLibFormat. The two BOOLEAN arguments tell it the width of the output and of the format,
// so they must match the pointer types in the signature.
UINTN
EFIAPI
UnicodeVSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker)
{
  VA_LIST  Copy;
  UINTN    Count;

  // The engine takes a pointer to a VA_LIST. Where VA_LIST is an array type, a parameter of that
  // type has decayed to a pointer and its address would have the wrong type; a local copy has the
  // right one.
  VA_COPY (Copy, Marker);
  Count = PrintLibFormat (StartOfBuffer, TRUE, BufferSize / sizeof (CHAR16), FormatString, TRUE, &Copy);
  VA_END (Copy);
  return Count;
}

UINTN
EFIAPI
UnicodeSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...)
{
  VA_LIST  Marker;
  UINTN    Count;

  VA_START (Marker, FormatString);
  // The division rounds down, so an odd trailing byte is unused: 9 bytes give 4 characters, which
  // is three of text and the terminator.
  Count = PrintLibFormat (StartOfBuffer, TRUE, BufferSize / sizeof (CHAR16), FormatString, TRUE, &Marker);
  VA_END (Marker);
  return Count;
}

UINTN
EFIAPI
UnicodeVSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker)
{
  VA_LIST  Copy;
  UINTN    Count;

  VA_COPY (Copy, Marker);
  Count = PrintLibFormat (StartOfBuffer, TRUE, BufferSize / sizeof (CHAR16), FormatString, FALSE, &Copy);
  VA_END (Copy);
  return Count;
}

UINTN
EFIAPI
UnicodeSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...)
{
  VA_LIST  Marker;
  UINTN    Count;

  VA_START (Marker, FormatString);
  Count = PrintLibFormat (StartOfBuffer, TRUE, BufferSize / sizeof (CHAR16), FormatString, FALSE, &Marker);
  VA_END (Marker);
  return Count;
}

UINTN
EFIAPI
AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker)
{
  VA_LIST  Copy;
  UINTN    Count;

  VA_COPY (Copy, Marker);
  // One ASCII character is one byte, so BufferSize already is the character count.
  Count = PrintLibFormat (StartOfBuffer, FALSE, BufferSize, FormatString, FALSE, &Copy);
  VA_END (Copy);
  return Count;
}

UINTN
EFIAPI
AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...)
{
  VA_LIST  Marker;
  UINTN    Count;

  VA_START (Marker, FormatString);
  Count = PrintLibFormat (StartOfBuffer, FALSE, BufferSize, FormatString, FALSE, &Marker);
  VA_END (Marker);
  return Count;
}

UINTN
EFIAPI
AsciiVSPrintUnicodeFormat (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker)
{
  VA_LIST  Copy;
  UINTN    Count;

  VA_COPY (Copy, Marker);
  Count = PrintLibFormat (StartOfBuffer, FALSE, BufferSize, FormatString, TRUE, &Copy);
  VA_END (Copy);
  return Count;
}

UINTN
EFIAPI
AsciiSPrintUnicodeFormat (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...)
{
  VA_LIST  Marker;
  UINTN    Count;

  VA_START (Marker, FormatString);
  // FALSE is for the ASCII output and TRUE for the CHAR16 format; swapping them would misread the
  // format and overrun the buffer.
  Count = PrintLibFormat (StartOfBuffer, FALSE, BufferSize, FormatString, TRUE, &Marker);
  VA_END (Marker);
  return Count;
}
