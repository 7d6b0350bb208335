/** @file
  GUID copy and compare.
**/
#include <Library/BaseMemoryLib.h>
#include "MemLibInternal.h"

// Copies, compares and zero-tests GUIDs as plain runs of sizeof (GUID) bytes, through the shared
// loops or a local one, so equality means that every byte matches and no field is interpreted.
GUID *
EFIAPI
CopyGuid (
  OUT GUID       *DestinationGuid,
  IN  CONST GUID *SourceGuid
  )
{
  MemLibInternal::Move (DestinationGuid, SourceGuid, sizeof (GUID));
  return DestinationGuid;
}

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  return (BOOLEAN)(MemLibInternal::Compare (Guid1, Guid2, sizeof (GUID)) == 0);
}

BOOLEAN
EFIAPI
IsZeroGuid (
  IN CONST GUID  *Guid
  )
{
  CONST UINT8  *Ptr = (CONST UINT8 *)Guid;

  for (UINTN Index = 0; Index < sizeof (GUID); Index++) {
    if (Ptr[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}
