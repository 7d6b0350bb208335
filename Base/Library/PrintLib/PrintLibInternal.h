/** @file
  The formatting engine behind every PrintLib entry point.
**/
#ifndef PRINT_LIB_INTERNAL_H_
#define PRINT_LIB_INTERNAL_H_

#include <Uefi.h>
#include <Library/PrintLib.h>

//
// Formats into Buffer, which holds BufferChars characters including the
// terminator, and returns the characters written without the terminator.
// The format is ASCII (CHAR8) or Unicode (CHAR16), as is the output.
//
UINTN
PrintLibFormat (
  IN VOID        *Buffer,
  IN BOOLEAN     UnicodeOutput,
  IN UINTN       BufferChars,
  IN CONST VOID  *Format,
  IN BOOLEAN     UnicodeFormat,
  IN VA_LIST     *Marker
  );

#endif
