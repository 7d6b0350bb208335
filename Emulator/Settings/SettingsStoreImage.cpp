/** @file
  Flash store fixtures: records with complemented header fields, whole
  store copies, and the volume at 0xFF110000 in the machine's flash.
**/
#include <Settings/SettingsFixtures.h>

#include <Machine/Machine.h>

#include <cstring>
#include <stdexcept>

namespace emu::settings {

namespace {

// Builds the flash store's bytes from the inside out. StoreRecord::Encode turns a record into a
// header of complemented fields with its name and value, StoreCopy::Build strings records into a
// fixed-size copy, and SettingsFlash writes a volume header, works out where the store starts and
// places copies in the machine's flash image. Many fields can be overridden so that tests can form
// inconsistent records; left alone, they are derived from the contents.
int SmallestCode (uint32_t Value)
{
  return (Value <= 0xFF) ? 0 : (Value <= 0xFFFF) ? 1 : 2;
}

void PutNot (Bytes &Out, uint32_t Value, int Code)
{
  // Codes 0, 1 and 2 mean 1, 2 and 4 bytes. The invalid code 3 still writes one byte, so a
  // malformed record can be made. Code 1 with 0x1234 gives CB ED.
  size_t  Width = (Code == 3) ? 1 : ((size_t)1 << Code);
  for (size_t Index = 0; Index < Width; Index++) {
    Out.push_back ((uint8_t)~(Value >> (8 * Index)));
  }
}

}  // namespace

StoreRecord StoreRecord::ById (uint32_t Namespace, std::optional<EFI_GUID> Guid, uint32_t Id, Bytes Value, uint8_t State)
{
  StoreRecord  Record;
  Record.State      = State;
  Record.Flags      = SETTINGS_RECORD_BY_ID | (Guid ? SETTINGS_RECORD_HAS_GUID : 0);
  Record.Namespace  = Namespace;
  Record.Guid       = Guid;
  Record.IdOrLength = Id;
  Record.Value      = std::move (Value);
  return Record;
}

StoreRecord StoreRecord::ByName (uint32_t Namespace, std::optional<EFI_GUID> Guid, const std::u16string &Name,
                                 Bytes Value, bool Narrow)
{
  StoreRecord  Record;
  Record.Flags     = (Narrow ? SETTINGS_RECORD_NAME_8BIT : 0) | (Guid ? SETTINGS_RECORD_HAS_GUID : 0);
  Record.Namespace = Namespace;
  Record.Guid      = Guid;
  // Units are split low byte first and no terminator is added. Narrow keeps just the low byte, so
  // it suits names whose units are at most 0xFF.
  for (char16_t Unit : Name) {
    Record.Name.push_back ((uint8_t)Unit);
    if (!Narrow) {
      Record.Name.push_back ((uint8_t)(Unit >> 8));
    }
  }
  Record.Value = std::move (Value);
  return Record;
}

Bytes StoreRecord::Encode () const
{
  bool      ById   = (Flags & SETTINGS_RECORD_BY_ID) != 0;
  // For a named record the key is the name's length in bytes, not characters; a nonzero IdOrLength
  // overrides it without changing the name written.
  uint32_t  Key    = (!ById && IdOrLength == 0) ? (uint32_t)Name.size () : IdOrLength;
  uint32_t  Size   = ValueSize.value_or ((uint32_t)Value.size ());
  int       Code[4] = {
    Widths[0] >= 0 ? Widths[0] : SmallestCode (Attributes),
    Widths[1] >= 0 ? Widths[1] : SmallestCode (Namespace),
    Widths[2] >= 0 ? Widths[2] : SmallestCode (Key),
    Widths[3] >= 0 ? Widths[3] : SmallestCode (Size),
  };
  Bytes  Out;
  Out.push_back ((uint8_t)~State);
  Out.push_back ((uint8_t)~Flags);
  // Two bits per code, attributes on top. Attributes 0, namespace 1, id 0x1234 and a one-byte
  // value give codes 0, 0, 1, 0, that is 0x04, stored as 0xFB.
  Out.push_back ((uint8_t)~((Code[0] << 6) | (Code[1] << 4) | (Code[2] << 2) | Code[3]));
  PutNot (Out, Attributes, Code[0]);
  PutNot (Out, Namespace, Code[1]);
  // The GUID's presence follows the Guid member, not the flag bit; ById and ByName keep the two in
  // step. GUID, name and value are stored as they are, not complemented.
  if (Guid) {
    const uint8_t  *Raw = reinterpret_cast<const uint8_t *> (&*Guid);
    Out.insert (Out.end (), Raw, Raw + sizeof (EFI_GUID));
  }
  PutNot (Out, Key, Code[2]);
  if (!ById) {
    Out.insert (Out.end (), Name.begin (), Name.end ());
  }
  PutNot (Out, Size, Code[3]);
  Out.insert (Out.end (), Value.begin (), Value.end ());
  return Out;
}

Bytes StoreCopy::Build (size_t Size) const
{
  Bytes  Body;
  for (const auto &Record : Records) {
    Bytes  Encoded = Record.Encode ();
    Body.insert (Body.end (), Encoded.begin (), Encoded.end ());
  }
  Body.insert (Body.end (), Tail.begin (), Tail.end ());
  if (SETTINGS_STORE_RECORDS + Body.size () > Size) {
    throw std::runtime_error ("settings store copy overflows");
  }
  // The end offset counts from the start of the copy. An override changes only this field, not the
  // records written, and is not checked against Size.
  uint32_t  End = EndOffset.value_or ((uint32_t)(SETTINGS_STORE_RECORDS + Body.size ()));
  // Unused space stays 0xFF, as in erased flash.
  Bytes     Out (Size, 0xFF);
  std::memcpy (&Out[0], &Signature, 4);
  uint32_t  Stored = ~End;
  std::memcpy (&Out[4], &Stored, 4);
  Out[8] = Kind;
  std::copy (Body.begin (), Body.end (), Out.begin () + SETTINGS_STORE_RECORDS);
  return Out;
}

SettingsFlash::SettingsFlash (Machine &M, uint16_t HeaderLength, uint32_t ExtSize, bool Signature)
  : mMachine (M)
{
  Bytes  Header (0x100, 0xFF);
  if (Signature) {
    std::memcpy (&Header[0x28], "_FVH", 4);
    std::memcpy (&Header[0x30], &HeaderLength, 2);
    uint16_t  ExtOffset = ExtSize ? HeaderLength : 0;
    std::memcpy (&Header[0x34], &ExtOffset, 2);
    // The extended header's size follows its 16-byte GUID name. It is written only if those 20
    // bytes fit in the 0x100-byte buffer, yet ExtSize counts towards the start either way.
    if (ExtSize != 0 && ExtOffset + 20u <= Header.size ()) {
      std::memcpy (&Header[ExtOffset + 16], &ExtSize, 4);
    }
    uint64_t  Start = SETTINGS_STORE_VOLUME_BASE + HeaderLength + ExtSize;
    // Rounds up to the next 4 KiB boundary: base 0xFF110000 with a 0x48-byte header and no
    // extension gives 0xFF111000.
    mStart          = (Start + 0xFFF) & ~0xFFFULL;
  } else {
    std::memcpy (&Header[0x28], "NONE", 4);
    // Without a signature the store starts at the volume base itself, so a primary copy overwrites
    // this header.
    mStart = SETTINGS_STORE_VOLUME_BASE;
  }
  Write (SETTINGS_STORE_VOLUME_BASE, Header);
}

uint8_t *SettingsFlash::At (uint64_t Address)
{
  auto  *Image = mMachine.RomImage ("flash");
  if (Image == nullptr) {
    throw std::runtime_error ("machine has no flash");
  }
  // The flash image ends at 4 GiB. A 16 MiB image starts at 0xFF000000, so address 0xFF110000 is
  // image offset 0x110000.
  uint64_t  Base = 0x100000000ULL - Image->size ();
  if (Address < Base || Address >= 0x100000000ULL) {
    throw std::runtime_error ("address outside the flash");
  }
  return Image->data () + (Address - Base);
}

void SettingsFlash::Write (uint64_t Address, const Bytes &Data)
{
  if (Data.empty ()) {
    return;
  }
  // Checks the last byte first, so a copy running past the flash throws before anything is
  // written. The empty case has returned already, as its last byte would be at Address - 1.
  At (Address + Data.size () - 1);
  std::memcpy (At (Address), Data.data (), Data.size ());
}

}  // namespace emu::settings
