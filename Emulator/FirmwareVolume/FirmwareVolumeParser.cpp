/** @file
  Reader of PI firmware volumes.
**/
#include <FirmwareVolumeParser.h>
#include <FirmwareVolumeBuilder.h>

#include <cstring>

namespace fw::fv {

namespace {

// Does no range check of its own, so the caller must know that Width bytes are readable.
uint64_t Le (const uint8_t *Bytes, size_t Width)
{
  uint64_t Value = 0;
  for (size_t Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }

  return Value;
}

GUID ReadGuid (const uint8_t *Bytes)
{
  GUID Guid;
  Guid.Data1 = static_cast<uint32_t> (Le (Bytes, 4));
  Guid.Data2 = static_cast<uint16_t> (Le (Bytes + 4, 2));
  Guid.Data3 = static_cast<uint16_t> (Le (Bytes + 6, 2));
  std::memcpy (Guid.Data4, Bytes + 8, 8);
  return Guid;
}

// Returns false so that a caller can record the reason and leave in one statement; Error may be
// null.
bool Fail (std::string *Error, const char *Reason)
{
  if (Error != nullptr) {
    *Error = Reason;
  }

  return false;
}

}  // namespace

bool SameGuid (const GUID &A, const GUID &B)
{
  return std::memcmp (&A, &B, sizeof (GUID)) == 0;
}

// Checks the header before it touches Volume, then walks the files. Entries hold offsets from
// Data, not copies, so they are useful only together with the same bytes. A failure in the walk
// can leave the files found so far in the list.
bool ParseVolume (const uint8_t *Data, size_t Size, ParsedVolume *Volume, std::string *Error)
{
  if (Data == nullptr || Size < 0x48) {
    return Fail (Error, "volume smaller than its header");
  }

  if (Le (Data + 0x28, 4) != 0x4856465F) {
    return Fail (Error, "no _FVH signature");
  }

  uint64_t Length       = Le (Data + 0x20, 8);
  size_t   HeaderLength = Le (Data + 0x30, 2);
  size_t   ExtOffset    = Le (Data + 0x34, 2);
  // The buffer may be longer than the volume, but not shorter. The header length must be even
  // because the checksum loop reads whole words up to it.
  if (Length > Size || Length < 0x48 || HeaderLength < 0x48 || HeaderLength > Length || (HeaderLength & 1) != 0) {
    return Fail (Error, "volume length or header length out of range");
  }

  uint16_t Sum = 0;
  for (size_t Index = 0; Index < HeaderLength; Index += 2) {
    Sum = static_cast<uint16_t> (Sum + Le (Data + Index, 2));
  }

  if (Sum != 0) {
    return Fail (Error, "volume header checksum");
  }

  Volume->FileSystem = ReadGuid (Data + 16);
  Volume->Length     = Length;
  Volume->Attributes = static_cast<uint32_t> (Le (Data + 0x2C, 4));
  Volume->Files.clear ();

  bool   Erased = (Volume->Attributes & 0x800) != 0;
  size_t Offset = HeaderLength;
  if (ExtOffset != 0) {
    if (ExtOffset + 20 > Length) {
      return Fail (Error, "extended header outside the volume");
    }

    uint64_t ExtSize = Le (Data + ExtOffset + 16, 4);
    if (ExtSize < 20 || ExtOffset + ExtSize > Length) {
      return Fail (Error, "extended header size out of range");
    }

    // Files are looked for after the extended header, which also steps over a pad file that wraps
    // it. One at 0x60 with 20 bytes ends at 0x74, so the first file is read at 0x78.
    Offset = ExtOffset + ExtSize;
  }

  for (Offset = (Offset + 7) & ~size_t (7); Offset + 24 <= Length; ) {
    const uint8_t *Header = Data + Offset;
    bool           Free   = true;
    for (size_t Index = 0; Index < 24; Index++) {
      Free = Free && Header[Index] == (Erased ? 0xFF : 0x00);
    }

    if (Free) {
      break;
    }

    uint8_t  Attributes = Header[19];
    bool     Large      = (Attributes & 0x01) != 0;
    size_t   HeaderSize = Large ? 32 : 24;
    // A large header cut off by the end of the volume gives a size of 0, which the next check
    // rejects.
    uint64_t FileSize   = Large ? (Offset + 32 <= Length ? Le (Header + 24, 8) : 0) : Le (Header + 20, 3);
    // The lower bound also guarantees that each pass moves Offset forward. Subtracting on the
    // right avoids an overflow with a huge FileSize.
    if (FileSize < HeaderSize || FileSize > Length - Offset) {
      return Fail (Error, "file size out of range");
    }

    // Undoes the inversion for erase polarity one, so 0xF8 reads as 0x07. A file counts when its
    // data-valid bit is set and neither the deleted nor the header-invalid bit is; other files and
    // pad files are stepped over.
    uint8_t State = Erased ? static_cast<uint8_t> (~Header[23]) : Header[23];
    bool    Valid = (State & 0x04) != 0 && (State & 0x30) == 0;
    if (Valid && Header[18] != 0xF0) {
      Volume->Files.push_back (ParsedFile { ReadGuid (Header), Header[18], Attributes, Offset, Offset + HeaderSize,
                                            static_cast<size_t> (FileSize) - HeaderSize });
    }

    Offset = (Offset + static_cast<size_t> (FileSize) + 7) & ~size_t (7);
  }

  return true;
}

// Lists the top-level sections with offsets from Data and does not look inside them. Fewer than
// four trailing bytes are ignored. On false, the sections read before the bad one remain in the
// list.
bool ParseSections (const uint8_t *Data, size_t Size, std::vector<ParsedSection> *Sections)
{
  Sections->clear ();
  for (size_t Offset = 0; Offset + 4 <= Size; ) {
    uint64_t SectionSize = Le (Data + Offset, 3);
    size_t   HeaderSize  = 4;
    if (SectionSize == 0xFFFFFF) {
      if (Offset + 8 > Size) {
        return false;
      }

      SectionSize = Le (Data + Offset + 4, 4);
      HeaderSize  = 8;
    }

    // A size below the header, such as 0, would otherwise keep the loop from advancing properly.
    if (SectionSize < HeaderSize || SectionSize > Size - Offset) {
      return false;
    }

    Sections->push_back (ParsedSection { Data[Offset + 3], Offset + HeaderSize, static_cast<size_t> (SectionSize) - HeaderSize,
                                         HeaderSize });
    Offset = (Offset + static_cast<size_t> (SectionSize) + 3) & ~size_t (3);
  }

  return true;
}

}  // namespace fw::fv
