/** @file
  Formatted printing to the console output.
**/
#include <Uefi.h>
#include <Library/UefiLib.h>
#include <Library/PrintLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

//
// Longest line printed in one call, in characters; longer output is cut.
//
#define MAX_PRINT_CHARACTERS  1024

namespace {

// Formats text into a temporary pool buffer and writes it to the console. Print and AsciiPrint
// differ only in the format string's character width; both produce CHAR16 text for this helper. It
// returns 0 if output fails, but the formatted count if there is no console.
UINTN
WriteConsole (CHAR16 *Buffer, UINTN Count)
{
  if ((gST == NULL) || (gST->ConOut == NULL) || (Count == 0)) {
    return Count;
  }
  if (EFI_ERROR (gST->ConOut->OutputString (gST->ConOut, Buffer))) {
    return 0;
  }
  return Count;
}

}  // namespace

UINTN
EFIAPI
Print (IN CONST CHAR16 *Format, ...)
{
  VA_LIST  Marker;
  CHAR16   *Buffer;
  UINTN    Count;

  if (Format == NULL) {
    return 0;
  }
  Buffer = (CHAR16 *)AllocatePool ((MAX_PRINT_CHARACTERS + 1) * sizeof (CHAR16));
  if (Buffer == NULL) {
    return 0;
  }
  VA_START (Marker, Format);
  // The size is given in bytes and includes the terminator: 1025 characters of 2 bytes make 2050.
  Count = UnicodeVSPrint (Buffer, (MAX_PRINT_CHARACTERS + 1) * sizeof (CHAR16), Format, Marker);
  VA_END (Marker);
  Count = WriteConsole (Buffer, Count);
  FreePool (Buffer);
  return Count;
}

UINTN
EFIAPI
AsciiPrint (IN CONST CHAR8 *Format, ...)
{
  VA_LIST  Marker;
  CHAR16   *Buffer;
  UINTN    Count;

  if (Format == NULL) {
    return 0;
  }
  Buffer = (CHAR16 *)AllocatePool ((MAX_PRINT_CHARACTERS + 1) * sizeof (CHAR16));
  if (Buffer == NULL) {
    return 0;
  }
  VA_START (Marker, Format);
  // Only the format is ASCII; the output stays CHAR16 because OutputString takes nothing else.
  Count = UnicodeVSPrintAsciiFormat (Buffer, (MAX_PRINT_CHARACTERS + 1) * sizeof (CHAR16), Format, Marker);
  VA_END (Marker);
  Count = WriteConsole (Buffer, Count);
  FreePool (Buffer);
  return Count;
}
