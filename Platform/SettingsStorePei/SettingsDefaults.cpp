/** @file
  The built-in defaults database: a view over its sections, binary search
  of the namespace ranges and their token defaults, and of the variables by
  name and GUID.
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>

namespace {

// Index counts elements, not bytes: index 2 of a GUID section is 32 bytes past Base.
template <typename T>
CONST T *At (UINT32 Base, UINTN Index)
{
  return (CONST T *)(UINTN)Base + Index;
}

// Bytewise GUID order.
INTN CompareGuidBytes (CONST EFI_GUID *A, CONST EFI_GUID *B)
{
  // Compares the bytes as they lie in memory, so the low byte of the first GUID field counts
  // first. The database has to be sorted by this same order, or the binary searches miss entries.
  CONST UINT8  *X = (CONST UINT8 *)A;
  CONST UINT8  *Y = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return (INTN)X[Index] - (INTN)Y[Index];
    }
  }
  return 0;
}

// NULL for an index beyond the GUID section; both searches then give up instead of reading outside
// it.
CONST EFI_GUID *DbGuid (CONST SETTINGS_DB_VIEW *View, UINT16 Index)
{
  if (Index >= View->Count[SettingsDbGuids]) {
    return NULL;
  }
  return At<EFI_GUID> (View->Guids, Index);
}

}  // namespace

// On FALSE the view is left zeroed, and a zeroed view is harmless to search: the lookups simply
// find nothing.
BOOLEAN
SettingsDbOpen (CONST VOID *Database, UINTN Size, SETTINGS_DB_VIEW *View)
{
  // One size per section, in the order of the count enumerators. The two orders have to change
  // together, since every section's start is computed from this table.
  static CONST UINT32  EntrySize[SettingsDbCountMax] = {
    sizeof (SETTINGS_DEFAULTS_VARIABLE), sizeof (SETTINGS_DEFAULTS_TOKEN_IN_VARIABLE),
    sizeof (SETTINGS_DEFAULTS_RANGE), sizeof (SETTINGS_DEFAULTS_TOKEN), sizeof (SETTINGS_DEFAULTS_FURTHER),
    sizeof (EFI_GUID), sizeof (CHAR16), 1
  };
  CONST SETTINGS_DEFAULTS_HEADER  *Header = (CONST SETTINGS_DEFAULTS_HEADER *)Database;
  UINT32                          Offset  = sizeof (SETTINGS_DEFAULTS_HEADER);
  UINT32                          Start[SettingsDbCountMax + 1];

  ZeroMem (View, sizeof (*View));
  if (Database == NULL || Size < sizeof (SETTINGS_DEFAULTS_HEADER)) {
    return FALSE;
  }
  // Sections in order; the token-in-variable order (one UINT16 per
  // token-in-variable entry) sits between the GUIDs and the names.
  for (UINTN Section = 0; Section < SettingsDbCountMax; Section++) {
    Start[Section] = Offset;
    Offset        += Header->Count[Section] * EntrySize[Section];
    // With 3 GUIDs and 5 token-in-variable entries, the GUIDs take 48 bytes and the order list 10,
    // so the names start 58 bytes after the first GUID.
    if (Section == SettingsDbGuids) {
      Offset += Header->Count[SettingsDbTokenInVariable] * sizeof (UINT16);
    }
  }
  if (Offset > Size) {
    return FALSE;
  }
  UINT32  Base = (UINT32)(UINTN)Database;
  View->Database        = Base;
  View->Variables       = Base + Start[SettingsDbVariables];
  View->TokenInVariable = Base + Start[SettingsDbTokenInVariable];
  View->Ranges          = Base + Start[SettingsDbRanges];
  View->TokenDefaults   = Base + Start[SettingsDbTokenDefaults];
  View->Guids           = Base + Start[SettingsDbGuids];
  View->Names           = Base + Start[SettingsDbNames];
  View->Values          = Base + Start[SettingsDbValueBytes];
  CopyMem (View->Count, Header->Count, sizeof (View->Count));
  return TRUE;
}

// Two binary searches in a row: the namespace picks a slice of the token defaults, then the token
// is sought inside that slice. Ranges have to be sorted by GUID bytes and each slice by ascending
// token.
EFI_STATUS
SettingsDbLookupToken (CONST SETTINGS_DB_VIEW *View, CONST EFI_GUID *Namespace, UINT32 Token, UINTN *Size,
                       VOID *Buffer)
{
  if (View->Database == 0 || View->Count[SettingsDbRanges] == 0) {
    return EFI_NOT_FOUND;
  }

  // Namespace ranges by GUID.
  CONST SETTINGS_DEFAULTS_RANGE  *Range = NULL;
  UINTN                          Low    = 0;
  UINTN                          High   = View->Count[SettingsDbRanges];
  // High is exclusive. With 5 ranges the first probe is 2; a smaller GUID leaves 0 to 1, a larger
  // one 3 to 4.
  while (Low < High) {
    UINTN                          Mid   = Low + (High - Low) / 2;
    CONST SETTINGS_DEFAULTS_RANGE  *Test = At<SETTINGS_DEFAULTS_RANGE> (View->Ranges, Mid);
    CONST EFI_GUID                 *Guid = DbGuid (View, Test->GuidIndex);
    if (Guid == NULL) {
      return EFI_NOT_FOUND;
    }
    INTN  Order = CompareGuidBytes (Namespace, Guid);
    if (Order == 0) {
      Range = Test;
      break;
    }
    if (Order < 0) {
      High = Mid;
    } else {
      Low = Mid + 1;
    }
  }
  if (Range == NULL) {
    return EFI_NOT_FOUND;
  }

  // The range's token defaults by id.
  UINTN  First = Range->FirstTokenDefault;
  UINTN  Count = Range->TokenDefaultCount;
  // The slice has to lie inside the token section: First 10 with Count 5 needs at least 15
  // entries.
  if (First + Count > View->Count[SettingsDbTokenDefaults]) {
    return EFI_NOT_FOUND;
  }
  Low  = 0;
  High = Count;
  while (Low < High) {
    UINTN                          Mid   = Low + (High - Low) / 2;
    // Low, High and Mid count within the slice, so First is added to reach the entry.
    CONST SETTINGS_DEFAULTS_TOKEN  *Test = At<SETTINGS_DEFAULTS_TOKEN> (View->TokenDefaults, First + Mid);
    if (Test->Token == Token) {
      if ((UINT32)Test->ValueOffset + Test->Size > View->Count[SettingsDbValueBytes]) {
        return EFI_NOT_FOUND;
      }
      // The caller learns the size it needs and its buffer stays untouched. On success too, Size
      // becomes the default's own size, even if the buffer is larger.
      if (Test->Size > *Size) {
        *Size = Test->Size;
        return EFI_BUFFER_TOO_SMALL;
      }
      CopyMem (Buffer, (CONST UINT8 *)(UINTN)View->Values + Test->ValueOffset, Test->Size);
      *Size = Test->Size;
      return EFI_SUCCESS;
    }
    if (Token < Test->Token) {
      High = Mid;
    } else {
      Low = Mid + 1;
    }
  }
  return EFI_NOT_FOUND;
}

// Variables are sorted by name and, for equal names, by GUID. Returns the index of the match, or
// -1 when there is none or the database is damaged.
INTN
SettingsDbFindVariable (CONST SETTINGS_DB_VIEW *View, CONST CHAR16 *Name, CONST EFI_GUID *Guid)
{
  UINTN  Low   = 0;
  UINTN  High  = View->Count[SettingsDbVariables];
  UINTN  Units = View->Count[SettingsDbNames];

  while (Low < High) {
    UINTN                             Mid      = Low + (High - Low) / 2;
    CONST SETTINGS_DEFAULTS_VARIABLE  *Test    = At<SETTINGS_DEFAULTS_VARIABLE> (View->Variables, Mid);
    CONST CHAR16                      *Names   = (CONST CHAR16 *)(UINTN)View->Names;
    INTN                              Order    = 0;
    UINTN                             Index    = 0;

    if (Test->NameOffset >= Units) {
      return -1;
    }
    // Code unit by code unit, the terminator included; a name running
    // off the names block ends the search.
    for (;;) {
      if (Test->NameOffset + Index >= Units) {
        return -1;
      }
      CHAR16  Own = Names[Test->NameOffset + Index];
      // The terminator takes part in the order, so a shorter name sorts before a longer one that
      // begins with it: for "Ab" against "Abc" the comparison is 0 minus 'c', which is negative.
      if (Name[Index] != Own) {
        Order = (INTN)Name[Index] - (INTN)Own;
        break;
      }
      // Both names ended at the same place, so Order stays 0 and the GUID decides.
      if (Own == 0) {
        break;
      }
      Index++;
    }
    if (Order == 0) {
      CONST EFI_GUID  *OwnGuid = DbGuid (View, Test->GuidIndex);
      if (OwnGuid == NULL) {
        return -1;
      }
      Order = CompareGuidBytes (Guid, OwnGuid);
      if (Order == 0) {
        return (INTN)Mid;
      }
    }
    if (Order < 0) {
      High = Mid;
    } else {
      Low = Mid + 1;
    }
  }
  return -1;
}
