/** @file
  The flash settings store: header check, the record walker and the lookup
  by namespace and id or name.  The store is read through the physical
  memory accessors, one field at a time, and never past the end of the
  records (which is itself bounded by the size of the copy).
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>

namespace {

VOID ReadStore (UINT64 Copy, UINT64 Offset, VOID *Buffer, UINTN Length)
{
  PhysicalMemoryRead (Copy + Offset, Buffer, Length);
}

// A complemented little-endian number of Width bytes at *Position;
// FALSE when it does not end within End.
BOOLEAN ReadNumber (UINT64 Copy, UINT64 End, UINT64 *Position, UINTN Width, UINT32 *Value)
{
  // Four bytes are the widest number a record can hold, because SettingsStoreDecode rejects the
  // width code above that.
  UINT8  Bytes[4];
  if (*Position + Width > End) {
    return FALSE;
  }
  ReadStore (Copy, *Position, Bytes, Width);
  *Value = 0;
  // Stored bytes CB ED with Width 2 invert to 34 12 and give 0x1234.
  for (UINTN Index = 0; Index < Width; Index++) {
    *Value |= (UINT32)(UINT8)~Bytes[Index] << (8 * Index);
  }
  *Position += Width;
  return TRUE;
}

BOOLEAN NamesEqual (UINT64 Copy, CONST SETTINGS_STORE_RECORD *Record, CONST SETTINGS_STORE_KEY *Key)
{
  BOOLEAN  Narrow = (Record->Flags & SETTINGS_RECORD_NAME_8BIT) != 0;
  UINT32   Length = Record->IdOrLength;
  UINT8    Chunk[32];

  // UTF-16 names: same byte length, bytewise equal; 8-bit names: one byte
  // per character, against the low byte of the sought character.
  if (Narrow ? (Length != Key->NameChars) : (Length != Key->NameChars * 2)) {
    return FALSE;
  }
  CONST UINT8  *Sought = (CONST UINT8 *)Key->Name;
  // Reading in pieces lets a name of any length pass through a small stack buffer; 70 bytes are
  // read as 32, 32 and 6. Unlike the numbers, names are stored without inversion.
  for (UINT32 Done = 0; Done < Length; ) {
    UINT32  Take = (Length - Done < sizeof (Chunk)) ? Length - Done : (UINT32)sizeof (Chunk);
    ReadStore (Copy, Record->NameOffset + Done, Chunk, Take);
    for (UINT32 Index = 0; Index < Take; Index++) {
      UINT8  Want = Narrow ? (UINT8)Key->Name[Done + Index] : Sought[Done + Index];
      if (Chunk[Index] != Want) {
        return FALSE;
      }
    }
    Done += Take;
  }
  return TRUE;
}

// Keeps the offsets of the latest records that carry a GUID, newest first. Each lookup walks the
// store again from the same place, so offsets up to the highest one noted are skipped to avoid
// duplicates.
VOID NoteRecent (SETTINGS_STORE_CURSOR *Cursor, UINT32 Offset)
{
  if (Cursor->RecentCount != 0 && Offset <= Cursor->RecentHighest) {
    return;
  }
  // Once the list is full, the shift below drops the oldest entry to make room at index 0.
  UINT32  Keep = (Cursor->RecentCount < SETTINGS_RECENT_RECORDS) ? Cursor->RecentCount : SETTINGS_RECENT_RECORDS - 1;
  for (UINT32 Index = Keep; Index > 0; Index--) {
    Cursor->Recent[Index] = Cursor->Recent[Index - 1];
  }
  Cursor->Recent[0]     = Offset;
  Cursor->RecentCount   = Keep + 1;
  Cursor->RecentHighest = Offset;
}

}  // namespace

// Accepts only the current kind, whereas SettingsStoreEndOffset also takes the old kind.
BOOLEAN
SettingsStoreHeaderValid (UINT64 Copy)
{
  SETTINGS_STORE_HEADER  Header;
  ReadStore (Copy, 0, &Header, sizeof (Header));
  return Header.Signature == SETTINGS_STORE_SIGNATURE && Header.Kind == SETTINGS_STORE_KIND_CURRENT;
}

UINT32
SettingsStoreEndOffset (UINT64 Copy, UINT32 CopySize)
{
  SETTINGS_STORE_HEADER  Header;
  ReadStore (Copy, 0, &Header, sizeof (Header));
  if (Header.Signature == SETTINGS_STORE_SIGNATURE &&
      (Header.Kind == SETTINGS_STORE_KIND_CURRENT || Header.Kind == SETTINGS_STORE_KIND_OLD)) {
    // The offset is stored inverted. A field still in its erased state, FFFFFFFF, gives 0, and the
    // walker then finds no records.
    UINT32  End = ~Header.EndOffsetNot;
    // A corrupted header must not send the walker past the copy.
    return (End < CopySize) ? End : CopySize;
  }
  // With an unknown header the whole copy is the limit, and the walk ends at the first record that
  // does not decode.
  return CopySize;
}

// Decodes one record: state, flags and widths, then attributes, namespace number, optional GUID,
// id or name length, name, value size and value. FALSE means both the end of the records and a
// malformed one, so nothing behind a damaged record is reached. Name and value are only located
// here, not read.
BOOLEAN
SettingsStoreDecode (UINT64 Copy, UINT32 EndOffset, UINT32 Offset, SETTINGS_STORE_RECORD *Record)
{
  UINT64  End      = EndOffset;
  UINT64  Position = Offset;
  UINT8   Fixed[3];

  if (Position + sizeof (Fixed) > End) {
    return FALSE;
  }
  ReadStore (Copy, Position, Fixed, sizeof (Fixed));
  Position += sizeof (Fixed);

  ZeroMem (Record, sizeof (*Record));
  Record->Offset = Offset;
  Record->State  = (UINT8)~Fixed[0];
  Record->Flags  = (UINT8)~Fixed[1];
  UINT8  Widths  = (UINT8)~Fixed[2];
  if (Record->State != SETTINGS_RECORD_CURRENT && Record->State != SETTINGS_RECORD_REPLACING &&
      Record->State != SETTINGS_RECORD_REPLACED) {
    return FALSE;
  }
  if ((Record->Flags & SETTINGS_RECORD_FLAGS_RESERVED) != 0) {
    return FALSE;
  }
  // Four 2-bit codes, each the power of two of a field's width. Widths 0x19 gives codes 0, 1, 2,
  // 1: one byte of attributes, two for the namespace, four for the id or length, two for the value
  // size.
  UINT8  Code[4] = { (UINT8)((Widths >> 6) & 3), (UINT8)((Widths >> 4) & 3), (UINT8)((Widths >> 2) & 3),
                     (UINT8)(Widths & 3) };
  for (UINTN Index = 0; Index < 4; Index++) {
    // Code 3 would mean 8 bytes, more than ReadNumber can hold.
    if (Code[Index] == 3) {
      return FALSE;
    }
  }

  if (!ReadNumber (Copy, End, &Position, (UINTN)1 << Code[0], &Record->Attributes) ||
      !ReadNumber (Copy, End, &Position, (UINTN)1 << Code[1], &Record->Namespace) ||
      Record->Namespace == 0) {
    return FALSE;
  }
  if ((Record->Flags & SETTINGS_RECORD_HAS_GUID) != 0) {
    if (Position + sizeof (EFI_GUID) > End) {
      return FALSE;
    }
    // The GUID is stored as it is, without the inversion used for the numbers.
    ReadStore (Copy, Position, &Record->Guid, sizeof (EFI_GUID));
    Record->HasGuid = TRUE;
    Position       += sizeof (EFI_GUID);
  }
  if (!ReadNumber (Copy, End, &Position, (UINTN)1 << Code[2], &Record->IdOrLength) || Record->IdOrLength == 0) {
    return FALSE;
  }
  // IdOrLength is the id itself in a record by id; otherwise it is the byte length of the name
  // that follows.
  if ((Record->Flags & SETTINGS_RECORD_BY_ID) == 0) {
    if (Position + Record->IdOrLength > End) {
      return FALSE;
    }
    Record->NameOffset = (UINT32)Position;
    Position          += Record->IdOrLength;
  }
  if (!ReadNumber (Copy, End, &Position, (UINTN)1 << Code[3], &Record->ValueSize) || Record->ValueSize == 0) {
    return FALSE;
  }
  if (Position + Record->ValueSize > End) {
    return FALSE;
  }
  Record->ValueOffset = (UINT32)Position;
  // Counted from the start of the record, so adding it to Offset gives the next record. It
  // includes the three fixed bytes and is never 0, which keeps the walk moving.
  Record->Size        = (UINT32)(Position + Record->ValueSize - Offset);
  return TRUE;
}

// Records refer to their namespace by a short number, and only some also carry the GUID. The walk
// learns the number from the first record whose GUID matches the key, so that record has to
// precede, or itself be, the one sought.
EFI_STATUS
SettingsStoreLookup (SETTINGS_CONTEXT *Context, CONST SETTINGS_STORE_KEY *Key, UINTN *Size, VOID *Buffer,
                     UINT32 *Attributes, BOOLEAN *Property)
{
  SETTINGS_STORE_RECORD  Record;
  SETTINGS_STORE_RECORD  Result;
  BOOLEAN                Found     = FALSE;
  UINT32                 Namespace = 0;
  UINT32                 Offset;

  if (Context == NULL || !Context->StoreValid || Context->Store == 0) {
    return EFI_NOT_FOUND;
  }
  SETTINGS_STORE_CURSOR  *Cursor = &Context->Cursor;
  // Each lookup starts at Cursor->Offset, which the walk does not move. The loop condition also
  // fills Record for the body.
  for (Offset = Cursor->Offset; SettingsStoreDecode (Context->Store, Cursor->EndOffset, Offset, &Record);
       Offset += Record.Size) {
    if (Record.Namespace > Cursor->MaxNamespace) {
      Cursor->MaxNamespace = Record.Namespace;
    }
    if (Record.HasGuid) {
      NoteRecent (Cursor, Record.Offset);
      // There is no continue here: the record that introduces the namespace may itself hold the
      // value.
      if (Namespace == 0 && CompareMem (&Record.Guid, Key->Namespace, sizeof (EFI_GUID)) == 0) {
        Namespace = Record.Namespace;
      }
    }
    if (Namespace == 0 || Record.Namespace != Namespace || Record.State == SETTINGS_RECORD_REPLACED) {
      continue;
    }
    BOOLEAN  ById = (Record.Flags & SETTINGS_RECORD_BY_ID) != 0;
    if (ById != Key->ById) {
      continue;
    }
    if (ById ? (Record.IdOrLength != Key->Id) : !NamesEqual (Context->Store, &Record, Key)) {
      continue;
    }
    // A current record ends the search. One being replaced is only remembered, and answers if no
    // current one follows it.
    if (Record.State == SETTINGS_RECORD_CURRENT) {
      Result = Record;
      Found  = TRUE;
      break;
    }
    Result = Record;     // the last record being replaced
    Found  = TRUE;
  }
  if (!Found) {
    return EFI_NOT_FOUND;
  }

  EFI_STATUS  Status = EFI_SUCCESS;
  // When the buffer is too small nothing is copied, yet the size, attributes and property are
  // still delivered, so a caller can ask for the size first.
  if (*Size >= Result.ValueSize) {
    ReadStore (Context->Store, Result.ValueOffset, Buffer, Result.ValueSize);
  } else {
    Status = EFI_BUFFER_TOO_SMALL;
  }
  *Size = Result.ValueSize;
  if (Attributes != NULL) {
    *Attributes = Result.Attributes;
  }
  if (Property != NULL) {
    *Property = (Result.Flags & SETTINGS_RECORD_PROPERTY) != 0;
  }
  return Status;
}
