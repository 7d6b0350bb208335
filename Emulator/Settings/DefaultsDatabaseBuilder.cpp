/** @file
  The defaults database builder and the module's built-in inventory.
**/
#include <Settings/SettingsFixtures.h>
#include <Ppi/SettingsToken.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace emu::settings {

// Serializes a settings defaults database into one byte vector and fills it with the built-in
// inventory. DefaultSettingsDatabase queues variables, token defaults, bare names, GUIDs and
// further entries on a builder; nothing is checked or ordered until Build. Build first makes the
// rows in side buffers, replacing GUIDs and names by 16-bit indexes and offsets, then writes a
// header of eight counts and appends the blocks in a fixed order. A reader finds a block by adding
// up the counts before it, so block order and row widths are part of the format.
const EFI_GUID  kSetupVariableGuid   = { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } };
const EFI_GUID  kZelkPasswordGuid    = { 0x3A5E1C07, 0x6B2D, 0x4E91, { 0x8C, 0x44, 0x12, 0x9F, 0xD0, 0x7B, 0x55, 0x2E } };
const EFI_GUID  kNetworkStackGuid    = { 0xD1405D16, 0x7AFC, 0x4695, { 0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2 } };
const EFI_GUID  kSecureBootSetupGuid = { 0x7B59104A, 0xC00D, 0x4158, { 0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15 } };

namespace {

bool GuidLess (const EFI_GUID &A, const EFI_GUID &B)
{
  // This is memory order, not numeric order: with little-endian fields a Data1 of 0x00000100
  // (bytes 00 01 00 00) sorts before 0x00000001 (bytes 01 00 00 00). A binary search over the
  // sorted rows has to compare the same way.
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) < 0;
}

bool GuidEqual (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

template <typename T>
void Put (Bytes &Out, T Value)
{
  // Low byte first whatever the host, so 0x1234 as uint16_t gives 34 12. Callers name T explicitly
  // because it sets the field width; a deduced type would turn a literal 0 into four bytes.
  for (size_t Index = 0; Index < sizeof (T); Index++) {
    Out.push_back ((uint8_t)((uint64_t)Value >> (8 * Index)));
  }
}

void PutGuid (Bytes &Out, const EFI_GUID &Guid)
{
  const uint8_t  *Raw = reinterpret_cast<const uint8_t *> (&Guid);
  Out.insert (Out.end (), Raw, Raw + sizeof (EFI_GUID));
}

uint16_t Narrow16 (size_t Value, const char *What)
{
  // Counts, offsets and indexes are stored in 16 bits. Throwing here stops an oversized inventory
  // from being written with wrapped offsets that point at other rows.
  if (Value > 0xFFFF) {
    throw std::runtime_error (std::string ("defaults database: too large: ") + What);
  }
  return (uint16_t)Value;
}

}  // namespace

void DefaultsDatabaseBuilder::AddTokenDefault (const EFI_GUID &Namespace, uint32_t Token, Bytes Value)
{
  mDefaults.push_back ({ Namespace, Token, std::move (Value) });
}

Bytes DefaultsDatabaseBuilder::Build () const
{
  // GUID table: explicit GUIDs first, then every GUID the entries name.
  std::vector<EFI_GUID>  Guids;
  // Looks a GUID up and appends it when it is new, so equal GUIDs share one slot and an index
  // stays valid once handed out. The search is linear, which is enough for a table of a few dozen.
  auto  GuidIndex = [&] (const EFI_GUID &Guid) -> uint16_t {
    for (size_t Index = 0; Index < Guids.size (); Index++) {
      if (GuidEqual (Guids[Index], Guid)) {
        return (uint16_t)Index;
      }
    }
    Guids.push_back (Guid);
    return Narrow16 (Guids.size () - 1, "GUIDs");
  };
  // Registering the explicit GUIDs first fixes their indexes in the order they were added; GUIDs
  // met later, in variables, tokens and ranges, follow behind them.
  for (const auto &Guid : mGuids) {
    GuidIndex (Guid);
  }

  // Names block: every name once, sorted by code units.
  std::vector<std::u16string>  Names = mNames;
  for (const auto &Variable : mVariables) {
    Names.push_back (Variable.Name);
  }
  std::sort (Names.begin (), Names.end ());
  // unique drops only neighbouring duplicates, so it depends on the sort above. A name given both
  // by AddName and by a variable is stored once.
  Names.erase (std::unique (Names.begin (), Names.end ()), Names.end ());
  std::map<std::u16string, uint16_t>  NameOffset;
  std::u16string                      NameBlock;
  for (const auto &Name : Names) {
    // Offsets count UTF-16 units, not bytes, and include the terminators. In the built-in database
    // AuxVariable00 is at 0 and takes 13 + 1 units, so AuxVariable01 is at 14.
    NameOffset[Name] = Narrow16 (NameBlock.size (), "names");
    NameBlock += Name;
    NameBlock.push_back (u'\0');
  }

  // Variables by name, then GUID bytewise.
  std::vector<DbVariable>  Variables = mVariables;
  // Sorting a copy keeps Build const and repeatable. It must happen before the rows are made,
  // since the token entries are numbered in this order.
  std::sort (Variables.begin (), Variables.end (), [] (const DbVariable &A, const DbVariable &B) {
    if (A.Name != B.Name) {
      return A.Name < B.Name;
    }
    return GuidLess (A.Guid, B.Guid);
  });

  Bytes  VariableBytes, TivBytes;
  std::vector<std::pair<uint32_t, uint16_t>>  TivKeys;   // (token, index) for the order section
  size_t  TivCount = 0;
  for (const auto &Variable : Variables) {
    Put<uint16_t> (VariableBytes, NameOffset[Variable.Name]);
    Put<uint16_t> (VariableBytes, GuidIndex (Variable.Guid));
    Put<uint16_t> (VariableBytes, Variable.DefaultSize);
    // First index and count of the variable's slice of the token entries. Built-in rows in name
    // order get NetworkStackVar 0/3, OXACallback 3/1, SecureBootSetup 4/4, Setup 8/200 and
    // ZelkPassword 208/48, 256 in total.
    Put<uint16_t> (VariableBytes, Narrow16 (TivCount, "token-in-variable"));
    Put<uint16_t> (VariableBytes, Narrow16 (Variable.Tokens.size (), "token-in-variable"));
    // Zero padding brings the five 16-bit fields up to a 16-byte row.
    VariableBytes.insert (VariableBytes.end (), 6, 0);
    for (const auto &Token : Variable.Tokens) {
      Put<uint32_t> (TivBytes, Token.Token);
      Put<uint16_t> (TivBytes, GuidIndex (Token.Guid));
      Put<uint16_t> (TivBytes, Token.Offset);
      Put<uint16_t> (TivBytes, Token.Size);
      Put<uint16_t> (TivBytes, Token.Flags);
      // The entries themselves stay grouped by variable, so the token and its position are
      // remembered for a second index sorted by token.
      TivKeys.push_back ({ Token.Token, Narrow16 (TivCount, "token-in-variable") });
      TivCount++;
    }
  }
  // A stable sort keeps entries with the same token in index order, so the output does not vary
  // when several variables carry one token.
  std::stable_sort (TivKeys.begin (), TivKeys.end (), [] (auto &A, auto &B) { return A.first < B.first; });

  // Namespace ranges by GUID, their token defaults by id.
  std::vector<EFI_GUID>  Spaces;
  for (const auto &Default : mDefaults) {
    if (std::none_of (Spaces.begin (), Spaces.end (), [&] (auto &G) { return GuidEqual (G, Default.Namespace); })) {
      Spaces.push_back (Default.Namespace);
    }
  }
  std::sort (Spaces.begin (), Spaces.end (), GuidLess);
  Bytes   RangeBytes, DefaultBytes, Values;
  size_t  DefaultCount = 0;
  // A range row names a namespace and its slice of the default rows: GUID index, first row, row
  // count and a zero field. The rows of a namespace must therefore stay contiguous.
  for (const auto &Space : Spaces) {
    std::vector<const TokenDefault *>  InSpace;
    for (const auto &Default : mDefaults) {
      if (GuidEqual (Default.Namespace, Space)) {
        InSpace.push_back (&Default);
      }
    }
    // Sorted by id within the namespace. Duplicate ids are not merged; each added default keeps a
    // row.
    std::sort (InSpace.begin (), InSpace.end (), [] (auto *A, auto *B) { return A->Token < B->Token; });
    Put<uint16_t> (RangeBytes, GuidIndex (Space));
    Put<uint16_t> (RangeBytes, Narrow16 (DefaultCount, "token defaults"));
    Put<uint16_t> (RangeBytes, Narrow16 (InSpace.size (), "token defaults"));
    Put<uint16_t> (RangeBytes, 0);
    for (auto *Default : InSpace) {
      Put<uint32_t> (DefaultBytes, Default->Token);
      // The offset is taken before the value is appended, so it is where this value starts.
      // Built-in ids 2, 0x40, 81 and 120 with sizes 1, 1, 2 and 1 get offsets 0, 1, 2 and 4.
      Put<uint16_t> (DefaultBytes, Narrow16 (Values.size (), "value bytes"));
      Put<uint16_t> (DefaultBytes, Narrow16 (Default->Value.size (), "value size"));
      Values.insert (Values.end (), Default->Value.begin (), Default->Value.end ());
      DefaultCount++;
    }
  }

  Bytes  Out;
  // The header comes last in the code although it is first in the output, because the GUID count
  // is final only after the variable, token and range rows have been made. For the built-in
  // inventory the token entries start at 16 + 5 * 16 = 96, the token order at 5336, the names at
  // 5848 and the values at 7070.
  Put<uint16_t> (Out, Narrow16 (Variables.size (), "variables"));
  Put<uint16_t> (Out, Narrow16 (TivCount, "token-in-variable"));
  Put<uint16_t> (Out, Narrow16 (Spaces.size (), "ranges"));
  Put<uint16_t> (Out, Narrow16 (DefaultCount, "token defaults"));
  Put<uint16_t> (Out, Narrow16 (mFurther.size (), "further"));
  Put<uint16_t> (Out, Narrow16 (Guids.size (), "GUIDs"));
  Put<uint16_t> (Out, Narrow16 (NameBlock.size (), "names"));
  Put<uint16_t> (Out, Narrow16 (Values.size (), "value bytes"));
  Out.insert (Out.end (), VariableBytes.begin (), VariableBytes.end ());
  Out.insert (Out.end (), TivBytes.begin (), TivBytes.end ());
  Out.insert (Out.end (), RangeBytes.begin (), RangeBytes.end ());
  Out.insert (Out.end (), DefaultBytes.begin (), DefaultBytes.end ());
  for (const auto &Entry : mFurther) {
    Out.insert (Out.end (), Entry.begin (), Entry.end ());
  }
  for (const auto &Guid : Guids) {
    PutGuid (Out, Guid);
  }
  // Only the entry index is written; the token is read back from the entry it points to.
  for (const auto &Key : TivKeys) {
    Put<uint16_t> (Out, Key.second);
  }
  for (char16_t Unit : NameBlock) {
    Put<uint16_t> (Out, (uint16_t)Unit);
  }
  Out.insert (Out.end (), Values.begin (), Values.end ());
  return Out;
}

std::vector<std::pair<uint32_t, Bytes>> DefaultMainTokenDefaults ()
{
  std::vector<std::pair<uint32_t, Bytes>>  Defaults = {
    // CMOS-mapped tokens.
    { 2, { 0xA5 } }, { 1195, { 0x01 } }, { 1197, { 0x02 } }, { 1199, { 0x03 } }, { 120, { 1 } },
    { 9434, { 0x10 } }, { 9435, { 0x20 } }, { 9436, { 0x30 } }, { 9437, { 0x40 } }, { 9438, { 0x50 } },
    { 9439, { 0x60 } }, { 121, { 0x3 } }, { 377, { 0x5 } },
    // The CMOS image in map order.
    { 1438, { 0xA5, 0x11, 0x12, 0x13, 1, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x7, 0x9 } },
    { 81, { 0, 0 } },
    { 0xE31, { 1 } }, { 0xE34, { 0 } },
    { 0x613, { 1 } }, { 0x673, { 1 } }, { 0x40, { 0 } },
    { 0x9042, { 0x42, 0x90, 0x00, 0x01 } },
    { 0x1005, { 1 } },
    { 1570, { 1 } },
  };
  // Further settings of the platform: 191 defaults, 6,053 value bytes.
  for (uint32_t Index = 0; Index < 191; Index++) {
    // The last value is longer to make the total come out: 190 * 31 + 163 = 6,053.
    size_t  Size = (Index == 190) ? 163 : 31;
    Bytes   Value (Size);
    for (size_t Byte = 0; Byte < Size; Byte++) {
      // A pattern that differs between neighbouring values and wraps at 256: value 190 begins with
      // 1330 mod 256 = 0x32.
      Value[Byte] = (uint8_t)(Index * 7 + Byte);
    }
    // Ids run from 0x4000 to 0x4532 in steps of 7, clear of the ids listed above and of the
    // variable tokens from 0x5000 up.
    Defaults.push_back ({ 0x4000 + 7 * Index, Value });
  }
  return Defaults;
}

Bytes DefaultSettingsDatabase ()
{
  DefaultsDatabaseBuilder  Builder;
  const EFI_GUID           Main = MAIN_SETTINGS_NAMESPACE_GUID;

  // Added first so that the main namespace has GUID index 0.
  Builder.AddGuid (Main);
  for (const auto &Default : DefaultMainTokenDefaults ()) {
    Builder.AddTokenDefault (Main, Default.first, Default.second);
  }

  // Five variables with 256 token-in-variable entries between them.
  auto  Tokens = [&] (uint32_t First, size_t Count, uint16_t Stride, uint16_t Size) {
    std::vector<DbTokenInVariable>  List;
    for (size_t Index = 0; Index < Count; Index++) {
      List.push_back ({ First + (uint32_t)Index, Main, (uint16_t)(Index * Stride), Size, 0 });
    }
    return List;
  };
  Builder.AddVariable ({ u"OXACallback", gSettingsItemVariableGuidValue, 2, Tokens (0x5000, 1, 2, 2) });
  // The password variable's defaults are zeros: no secret in the image.
  Builder.AddVariable ({ u"ZelkPassword", kZelkPasswordGuid, 3328, Tokens (0x5100, 48, 64, 64) });
  Builder.AddVariable ({ u"NetworkStackVar", kNetworkStackGuid, 6, Tokens (0x5200, 3, 2, 2) });
  Builder.AddVariable ({ u"SecureBootSetup", kSecureBootSetupGuid, 7, Tokens (0x5300, 4, 1, 1) });
  Builder.AddVariable ({ u"Setup", kSetupVariableGuid, 5480, Tokens (0x5400, 200, 27, 1) });

  // 38 further variable names (43 in all, 611 UTF-16 units).
  for (int Index = 0; Index < 37; Index++) {
    std::u16string  Name = u"AuxVariable";
    Name.push_back ((char16_t)(u'0' + Index / 10));
    Name.push_back ((char16_t)(u'0' + Index % 10));
    Builder.AddName (Name);
  }
  Builder.AddName (u"AuxVariableWithALongerName000");

  // 26 GUIDs in all.
  for (uint8_t Index = 0; Index < 20; Index++) {
    // Index goes into the first and the last field, so the GUIDs stay distinct and are not merged
    // by the builder.
    Builder.AddGuid ({ 0x9C1E0000u + Index, 0x51A2, 0x4B3C, { 0x8D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, Index } });
  }
  for (uint8_t Index = 0; Index < 4; Index++) {
    // Further entries are opaque 8-byte rows, written in the order added, without sorting or
    // merging.
    Builder.AddFurther ({ Index, 0, 0, 0, 0, 0, 0, 0 });
  }
  return Builder.Build ();
}

}  // namespace emu::settings
