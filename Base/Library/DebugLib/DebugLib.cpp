/** @file
  Debug messages and assertions over the platform's debug output.
**/
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <FwHostInterface.h>

//
// Longest message written in one piece; longer ones are cut short.
//
#define MAX_DEBUG_MESSAGE_LENGTH  512

VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  CHAR8  Buffer[MAX_DEBUG_MESSAGE_LENGTH];

  if (Format == NULL) {
    return;
  }
  AsciiVSPrint (Buffer, sizeof (Buffer), Format, VaListMarker);
  FwHostDebugWrite ((UINT32)ErrorLevel, Buffer);
}

VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  FwHostAssertFailed (FileName, (UINT32)LineNumber, Description);
}
