/** @file
  SETTINGS_TOKEN_PPI: SettingsSetToken and SettingsGetToken.  Precedence,
  highest first: CMOS mapping; a value set (or deleted) in this boot; in
  defaults mode the defaults database; the flash store; the defaults
  database.  Values set here live in SETTINGS_CACHE_HOB entries.
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

// Serves reads and writes of settings by token number and namespace. Both services try the CMOS
// map first, then look for a cache entry of this boot, and only then ask the flash store; reads
// can also end in the defaults database. Writes outside CMOS go to HOB entries and not to flash. A
// HOB cannot be freed or enlarged, so a value that outgrows its entry gets a new one, and the old
// entry loses its current flag. Both services rely on there being one current entry per token and
// namespace.
SETTINGS_TOKEN_PPI  gSettingsTokenPpi = { SettingsSetToken, SettingsGetToken };

namespace {

// The value follows the entry header in the same HOB and has room for Capacity bytes, of which
// Size are in use.
UINT8 *EntryValue (SETTINGS_CACHE_ENTRY *Entry)
{
  return (UINT8 *)(Entry + 1);
}

// Skips entries that a larger one has replaced, since they remain in the HOB list. The result
// points into the HOB itself, so callers change the stored entry in place.
SETTINGS_CACHE_ENTRY *FindCacheEntry (UINT32 Token, CONST EFI_GUID *Namespace)
{
  for (VOID *Hob = GetFirstGuidHob (&gSettingsCacheHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gSettingsCacheHobGuid, GET_NEXT_HOB (Hob))) {
    SETTINGS_CACHE_ENTRY  *Entry = (SETTINGS_CACHE_ENTRY *)GET_GUID_HOB_DATA (Hob);
    if ((Entry->Flags & SETTINGS_CACHE_CURRENT) != 0 && Entry->Token == Token &&
        CompareGuid (&Entry->Namespace, Namespace)) {
      return Entry;
    }
  }
  return NULL;
}

// Returns an entry with Size 0 that is already marked current; the caller copies the value, sets
// Size and retires an older entry if there is one. A Capacity of 0 is valid and is used for
// deletion markers.
SETTINGS_CACHE_ENTRY *NewCacheEntry (UINT32 Token, CONST EFI_GUID *Namespace, UINTN Capacity, UINT16 Flags)
{
  // The HOB length field has 16 bits, so header, entry and value together must stay within 0xFFFF.
  if (Capacity > 0xFFFF - sizeof (EFI_HOB_GUID_TYPE) - sizeof (SETTINGS_CACHE_ENTRY)) {
    return NULL;
  }
  SETTINGS_CACHE_ENTRY  *Entry = (SETTINGS_CACHE_ENTRY *)BuildGuidHob (&gSettingsCacheHobGuid,
                                                                       sizeof (SETTINGS_CACHE_ENTRY) + Capacity);
  if (Entry == NULL) {
    return NULL;
  }
  ZeroMem (Entry, sizeof (SETTINGS_CACHE_ENTRY) + Capacity);
  Entry->Flags    = (UINT16)(Flags | SETTINGS_CACHE_CURRENT);
  Entry->Capacity = (UINT32)Capacity;
  CopyGuid (&Entry->Namespace, Namespace);
  Entry->Token = Token;
  return Entry;
}

BOOLEAN IsReadOnly (UINT32 Token)
{
  return (Token & SETTINGS_TOKEN_READ_ONLY) != 0;
}

// Compares the whole class field, because testing single bits could also match another class that
// shares them.
BOOLEAN IsOneBit (UINT32 Token)
{
  return (Token & SETTINGS_TOKEN_CLASS_MASK) == SETTINGS_TOKEN_CLASS_ONE_BIT;
}

BOOLEAN IsReadCached (UINT32 Token)
{
  return Token == SETTINGS_TOKEN_READ_CACHED_A || Token == SETTINGS_TOKEN_READ_CACHED_B;
}

EFI_STATUS FlashById (SETTINGS_CONTEXT *Context, UINT32 Token, CONST EFI_GUID *Namespace, UINTN *Size, VOID *Buffer)
{
  SETTINGS_STORE_KEY  Key = { Namespace, TRUE, Token, NULL, 0 };
  return SettingsStoreLookup (Context, &Key, Size, Buffer, NULL, NULL);
}

// A one-bit setting: its flash value is a 4-byte cell word.
EFI_STATUS ReadOneBit (SETTINGS_CONTEXT *Context, UINT32 Token, CONST EFI_GUID *Namespace, UINTN *Size, VOID *Buffer)
{
  UINT32      Word     = 0;
  UINTN       WordSize = sizeof (Word);
  EFI_STATUS  Status   = FlashById (Context, Token, Namespace, &WordSize, &Word);

  // A record that is not exactly four bytes long cannot be a cell word. It is treated as absent,
  // so SettingsGetToken moves on to the defaults database.
  if (Status == EFI_BUFFER_TOO_SMALL || (Status == EFI_SUCCESS && WordSize != sizeof (Word))) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  BOOLEAN  Written;
  UINT8    Value = SettingsDecodeOneBitWord (Word, &Written);
  if (!Written) {
    // Nothing was ever written to the word: the defaults database answers.
    return EFI_NOT_FOUND;
  }
  // Callers see a one-byte value, never the four-byte word. The size query comes after decoding,
  // so an unwritten word reports EFI_NOT_FOUND even to a caller that only asks for the size.
  if (*Size == 0) {
    *Size = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  *(UINT8 *)Buffer = Value;
  *Size            = 1;
  return EFI_SUCCESS;
}

}  // namespace

// Reads sixteen two-bit cells from the low end: a clear bit 0 marks a cell as used, bit 1 is its
// value, and the last used cell wins. 0xFFFFFFFF has no used cell, so Written stays FALSE.
// 0xFFFFFFF8 has cells 0 and 2 followed by 3, so the value goes from 0 to 1 and the loop stops. A
// change only clears bits, which flash allows without an erase.
UINT8
SettingsDecodeOneBitWord (UINT32 Word, BOOLEAN *Written)
{
  UINT8  Value = 0;
  *Written = FALSE;
  for (UINTN Cell = 0; Cell < 16; Cell++) {
    UINT32  Bits = (Word >> (2 * Cell)) & 3;
    if ((Bits & 1) != 0) {
      break;                // first unused cell
    }
    Value    = (UINT8)(Bits >> 1);
    *Written = TRUE;
  }
  return Value;
}

// A Size of 0 asks for deletion. The value is kept in a cache entry that SettingsGetToken finds
// before it looks at flash or defaults.
EFI_STATUS
EFIAPI
SettingsSetToken (
  IN EFI_PEI_SERVICES  **PeiServices,
  IN UINT32            Token,
  IN EFI_GUID          *Namespace,
  IN UINTN             Size,
  IN VOID              *Data
  )
{
  if (Namespace == NULL || (Data == NULL && Size > 0)) {
    return EFI_INVALID_PARAMETER;
  }

  CONST SETTINGS_CMOS_MAP_ENTRY  *Cmos = SettingsCmosFindToken (Token, Namespace);
  if (Cmos != NULL) {
    // A CMOS token is exactly one byte, so this also refuses to delete one.
    if (Size != 1) {
      return EFI_INVALID_PARAMETER;
    }
    if (SettingsCmosBank (Cmos->Bank) == NULL) {
      return EFI_ACCESS_DENIED;
    }
    SettingsCmosWriteToken (Cmos, *(CONST UINT8 *)Data);
    return EFI_SUCCESS;
  }

  SETTINGS_CACHE_ENTRY  *Entry = FindCacheEntry (Token, Namespace);
  if (Entry != NULL) {
    // Once a read-only token has an entry, it can be neither changed nor deleted for the rest of
    // this boot.
    if (IsReadOnly (Token)) {
      return EFI_ACCESS_DENIED;
    }
    if (Size == 0) {
      if ((Entry->Flags & SETTINGS_CACHE_DELETED) != 0) {
        return EFI_NOT_FOUND;
      }
      Entry->Size   = 0;
      // The entry stays as a marker; without it, a read would fall through to the flash record or
      // the default.
      Entry->Flags |= SETTINGS_CACHE_DELETED;
      return EFI_SUCCESS;
    }
    // Capacity never shrinks: an entry created with 4 bytes is replaced when 8 are set, and a
    // later 2-byte value reuses the 8-byte entry.
    if (Size > Entry->Capacity) {
      SETTINGS_CACHE_ENTRY  *Larger = NewCacheEntry (Token, Namespace, Size, Entry->Flags & SETTINGS_CACHE_IN_FLASH);
      if (Larger == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }
      // The old entry is retired only after the new one exists, so running out of memory leaves
      // the previous value readable.
      Entry->Flags &= (UINT16)~SETTINGS_CACHE_CURRENT;
      Entry         = Larger;
    }
    // The value now comes from a caller, so the marks of an earlier read or deletion must go, or
    // SettingsGetToken could still report it as not found.
    Entry->Flags &= (UINT16)~(SETTINGS_CACHE_READ | SETTINGS_CACHE_READ_EMPTY | SETTINGS_CACHE_DELETED);
    CopyMem (EntryValue (Entry), Data, Size);
    Entry->Size = (UINT32)Size;
    return EFI_SUCCESS;
  }

  // No value of this boot yet: is there a flash record?
  UINTN       Probe  = 0;
  UINT8       Unused = 0;
  EFI_STATUS  Lookup = FlashById (SettingsGetContext (), Token, Namespace, &Probe, &Unused);
  // A read-only token may be given a value only while flash holds none, and it can never be
  // deleted.
  if (IsReadOnly (Token) && (Size == 0 || Lookup == EFI_BUFFER_TOO_SMALL)) {
    return EFI_ACCESS_DENIED;
  }
  if (Size == 0 && Lookup == EFI_NOT_FOUND) {
    return EFI_NOT_FOUND;
  }
  // Any answer except EFI_NOT_FOUND, including a lookup error, counts as a record in flash.
  Entry = NewCacheEntry (Token, Namespace, Size, (Lookup != EFI_NOT_FOUND) ? SETTINGS_CACHE_IN_FLASH : 0);
  if (Entry == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size > 0) {
    CopyMem (EntryValue (Entry), Data, Size);
    Entry->Size = (UINT32)Size;
  } else {
    Entry->Flags |= SETTINGS_CACHE_DELETED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SettingsGetToken (
  IN EFI_PEI_SERVICES  **PeiServices,
  IN UINT32            Token,
  IN EFI_GUID          *Namespace,
  IN OUT UINTN         *Size,
  OUT VOID             *Buffer
  )
{
  if (Namespace == NULL || Size == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  CONST SETTINGS_CMOS_MAP_ENTRY  *Cmos = SettingsCmosFindToken (Token, Namespace);
  if (Cmos != NULL) {
    // The size query is answered before the bank check, so it succeeds in reporting 1 even for a
    // bank missing from the layout.
    if (*Size == 0) {
      *Size = 1;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (SettingsCmosBank (Cmos->Bank) == NULL) {
      return EFI_ACCESS_DENIED;
    }
    *Size            = 1;
    *(UINT8 *)Buffer = SettingsCmosReadToken (Cmos);
    return EFI_SUCCESS;
  }

  SETTINGS_CACHE_ENTRY  *Entry = FindCacheEntry (Token, Namespace);
  if (Entry != NULL) {
    // Both read flags together record that an earlier read found nothing, which spares another
    // search.
    if ((Entry->Flags & SETTINGS_CACHE_DELETED) != 0 ||
        (Entry->Flags & (SETTINGS_CACHE_READ | SETTINGS_CACHE_READ_EMPTY)) == (SETTINGS_CACHE_READ | SETTINGS_CACHE_READ_EMPTY)) {
      return EFI_NOT_FOUND;
    }
    if (Entry->Size > *Size) {
      *Size = Entry->Size;
      return EFI_BUFFER_TOO_SMALL;
    }
    CopyMem (Buffer, EntryValue (Entry), Entry->Size);
    *Size = Entry->Size;
    return EFI_SUCCESS;
  }

  SETTINGS_CONTEXT  *Context = SettingsGetContext ();
  EFI_STATUS        Status   = EFI_NOT_FOUND;
  if (Context != NULL && Context->DefaultsMode) {
    Status = SettingsDbLookupToken (&Context->Db, Namespace, Token, Size, Buffer);
  }
  // Only EFI_NOT_FOUND leads to the next source. EFI_BUFFER_TOO_SMALL is returned as it is, so the
  // caller retries with a larger buffer instead of getting a value of lower precedence.
  if (Status == EFI_NOT_FOUND) {
    Status = IsOneBit (Token) ? ReadOneBit (Context, Token, Namespace, Size, Buffer)
                              : FlashById (Context, Token, Namespace, Size, Buffer);
    if (Status == EFI_NOT_FOUND && Context != NULL) {
      Status = SettingsDbLookupToken (&Context->Db, Namespace, Token, Size, Buffer);
    }
  }

  // Other results are not cached; after EFI_BUFFER_TOO_SMALL, for instance, the buffer holds no
  // value to keep.
  if (IsReadCached (Token) && (Status == EFI_SUCCESS || Status == EFI_NOT_FOUND)) {
    UINT16  Flags = (Status == EFI_SUCCESS) ? (SETTINGS_CACHE_READ | SETTINGS_CACHE_IN_FLASH)
                                            : (SETTINGS_CACHE_READ | SETTINGS_CACHE_READ_EMPTY);
    Entry = NewCacheEntry (Token, Namespace, *Size, Flags);
    if (Entry != NULL) {
      CopyMem (EntryValue (Entry), Buffer, *Size);
      Entry->Size = (UINT32)*Size;
    }
  }
  return Status;
}
