/** @file
  The storage lookups of the module's code on their own: the flash store
  by name (UTF-16 and 8-bit names), the attributes and property it returns,
  the list of recent namespace records, and the binary searches of a
  builder-made defaults database with several namespaces and variables.
**/
#include "SettingsStoreTestBed.h"
#include "SettingsStorePeiImpl.h"

#include <Library/PeiServicesTablePointerLib.h>

#include <algorithm>
#include <cstring>

namespace SettingsTest {
namespace {

using emu::settings::DbVariable;
using emu::settings::DefaultsDatabaseBuilder;

// Builds by hand the part of the context that a flash lookup uses, so the module's functions can
// be called directly without running the module.
struct LookupBed {
  emu::PeiTestBed               Bed;
  emu::settings::SettingsFlash  Flash{ Bed.Machine };
  SETTINGS_CONTEXT              Context{};

  explicit LookupBed (const StoreCopy &Copy)
  {
    // The library code under test obtains the PEI services through this pointer, so it is set
    // before anything else.
    SetPeiServicesTablePointer (Bed.Core.Services ());
    Flash.WritePrimary (Copy.Build ());
    Context.Store            = Flash.Start ();
    Context.StoreSize        = SETTINGS_STORE_COPY_SIZE;
    Context.StoreValid       = TRUE;
    Context.Cursor.Offset    = SETTINGS_STORE_RECORDS;
    // Computed from the store in flash, so the copy must already be written and Store and
    // StoreSize already set.
    Context.Cursor.EndOffset = SettingsStoreEndOffset (Context.Store, Context.StoreSize);
  }

  EFI_STATUS ByName (const std::u16string &Name, Bytes &Value, UINT32 *Attributes = nullptr, BOOLEAN *Property = nullptr,
                     const EFI_GUID &Space = kMain)
  {
    // The length passed in the key excludes the terminator.
    SETTINGS_STORE_KEY  Key = { &Space, FALSE, 0, (const CHAR16 *)Name.c_str (), (UINT32)Name.size () };
    UINTN               Size = Value.size ();
    EFI_STATUS          Status = SettingsStoreLookup (&Context, &Key, &Size, Value.data (), Attributes, Property);
    // Value is both input and output: its size on entry is the room offered, and afterwards it
    // takes the size the lookup reports. Callers therefore reset it before each call.
    Value.resize (Size);
    return Status;
  }
};

TEST (SettingsStorageLookupTest, FlashRecordsByName)
{
  StoreCopy  Copy;
  auto       Wide = StoreRecord::ByName (1, kMain, u"Setup", { 1, 2, 3 });
  Wide.Attributes = 0x07;
  Wide.Flags     |= SETTINGS_RECORD_PROPERTY;
  // This record has no GUID, only namespace number 1, which the preceding Wide record ties to
  // kMain. The last argument stores the name in 8-bit characters.
  auto       Narrow = StoreRecord::ByName (1, std::nullopt, u"Boot", { 4 }, true);
  Copy.Records = { MainRecord (0x53, { 9 }), Wide, Narrow, StoreRecord::ByName (1, std::nullopt, u"SetupX", { 5 }) };
  LookupBed  L (Copy);

  Bytes    Value (8);
  UINT32   Attributes = 0;
  BOOLEAN  Property   = FALSE;
  EXPECT_EQ (L.ByName (u"Setup", Value, &Attributes, &Property), EFI_SUCCESS);
  EXPECT_EQ (Value, (Bytes{ 1, 2, 3 }));
  EXPECT_EQ (Attributes, 0x07u);
  EXPECT_TRUE (Property);

  Value.assign (8, 0);
  EXPECT_EQ (L.ByName (u"Boot", Value), EFI_SUCCESS);          // 8-bit name against UTF-16
  EXPECT_EQ (Value, Bytes{ 4 });
  Value.assign (8, 0);
  EXPECT_EQ (L.ByName (u"SetupX", Value), EFI_SUCCESS);
  EXPECT_EQ (Value, Bytes{ 5 });
  Value.assign (8, 0);
  // "Setu" is a prefix of two stored names, so this fails only if lengths are compared as well as
  // characters.
  EXPECT_EQ (L.ByName (u"Setu", Value), EFI_NOT_FOUND);
  Value.assign (8, 0);
  // The low byte of U+0153 is 0x53, the id of the first record, so a comparison that mixed ids
  // with names could match here.
  EXPECT_EQ (L.ByName (u"\u0153", Value), EFI_NOT_FOUND);        // an id-keyed record never matches by name
  Value.assign (8, 0);
  EXPECT_EQ (L.ByName (u"Setup", Value, nullptr, nullptr, kOther), EFI_NOT_FOUND);
  // One byte of room for a three-byte value: the lookup fails, but reports the size needed.
  Value.assign (1, 0);
  EXPECT_EQ (L.ByName (u"Setup", Value), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Value.size (), 3u);
}

TEST (SettingsStorageLookupTest, RecentNamespaceRecordsKeepTheNewest32)
{
  // Fewer than 32, exactly 32, one beyond, an even and an odd number beyond.
  for (uint32_t Spaces : { 7u, 32u, 33u, 40u, 41u }) {
    SCOPED_TRACE (Spaces);
    StoreCopy              Copy;
    std::vector<uint32_t>  GuidOffsets;
    uint32_t               Offset = SETTINGS_STORE_RECORDS;
    for (uint32_t Space = 1; Space <= Spaces; Space++) {
      EFI_GUID  Guid = kOther;
      // Gives each namespace a distinct GUID by varying one field.
      Guid.Data1     = Space;
      auto      Record = StoreRecord::ById (Space, Guid, 0x10, { (uint8_t)Space });
      // Noted before Offset advances, so it is the start of the record that carries the GUID. The
      // plain record after it must not appear in the list.
      GuidOffsets.push_back (Offset);
      Offset += (uint32_t)Record.Encode ().size ();
      Copy.Records.push_back (Record);
      auto  Plain = StoreRecord::ById (Space, std::nullopt, 0x11, { 0 });
      Offset     += (uint32_t)Plain.Encode ().size ();
      Copy.Records.push_back (Plain);
    }
    LookupBed  L (Copy);
    Bytes      Value (4);
    // A name that does not exist forces the walk through every record, which fills the list.
    EXPECT_EQ (L.ByName (u"Nothing", Value), EFI_NOT_FOUND);

    auto      &Cursor = L.Context.Cursor;
    uint32_t  Kept    = std::min (Spaces, 32u);
    EXPECT_EQ (Cursor.MaxNamespace, Spaces);
    ASSERT_EQ (Cursor.RecentCount, Kept);
    EXPECT_EQ (Cursor.RecentHighest, GuidOffsets[Spaces - 1]);
    for (uint32_t Index = 0; Index < Kept; Index++) {
      // The list is read newest first. With 41 namespaces, Recent[0] is entry 40 and Recent[31] is
      // entry 9, so the oldest nine have dropped out.
      EXPECT_EQ (Cursor.Recent[Index], GuidOffsets[Spaces - 1 - Index]) << Index;
    }
    // A second walk enters nothing again.
    Value.resize (4);
    L.ByName (u"Nothing", Value);
    EXPECT_EQ (Cursor.RecentCount, Kept);
    EXPECT_EQ (Cursor.Recent[0], GuidOffsets[Spaces - 1]);
    EXPECT_EQ (Cursor.Recent[Kept - 1], GuidOffsets[Spaces - Kept]);
  }
}

TEST (SettingsStorageLookupTest, DefaultsDatabaseSearches)
{
  const EFI_GUID  A = { 0x00000001, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } };
  const EFI_GUID  B = { 0x00000002, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } };
  // In memory Data1 is little-endian, so C starts with 00 00 00 01 and A with 01 00 00 00. C sorts
  // before A bytewise although its number is larger, which tells a byte comparison from a numeric
  // one.
  const EFI_GUID  C = { 0x01000000, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } };   // bytewise first
  DefaultsDatabaseBuilder  Builder;
  // Added out of order: the builder sorts.
  for (uint32_t Token : { 900u, 5u, 0xFFFFFFF0u, 70u, 300u }) {
    // The value holds the token's low byte, so a hit on the wrong entry shows: 900 is 0x384 and
    // gives 0x84, 0x0B.
    Builder.AddTokenDefault (B, Token, { (uint8_t)Token, 0xB });
  }
  Builder.AddTokenDefault (A, 5, { 0xA5 });
  // Token 5 exists in all three namespaces with different values and sizes, so the search must
  // pick the namespace first.
  Builder.AddTokenDefault (C, 5, { 0xC5, 0xC5, 0xC5 });
  Builder.AddVariable ({ u"Setup", B, 10, {} });
  Builder.AddVariable ({ u"Boot", A, 3, {} });
  Builder.AddVariable ({ u"Setup", A, 20, {} });
  Builder.AddVariable ({ u"SetupX", A, 30, {} });
  Builder.AddName (u"Zzz");
  Bytes  Db = Builder.Build ();

  SETTINGS_DB_VIEW  View;
  ASSERT_TRUE (SettingsDbOpen (Db.data (), Db.size (), &View));
  // One byte short of the full size must be refused. The view is opened again afterwards, so the
  // lookups do not depend on what the failed call left in it.
  EXPECT_FALSE (SettingsDbOpen (Db.data (), Db.size () - 1, &View));
  ASSERT_TRUE (SettingsDbOpen (Db.data (), Db.size (), &View));
  EXPECT_EQ (View.Count[SettingsDbRanges], 3u);

  auto  Lookup = [&] (const EFI_GUID &Space, uint32_t Token, size_t Room, EFI_STATUS Expect, Bytes Value) {
    // The 0xEE fill shows whether a lookup that reports too little room has written to the buffer
    // anyway.
    Bytes  Buffer (Room, 0xEE);
    UINTN  Size = Room;
    EXPECT_EQ (SettingsDbLookupToken (&View, &Space, Token, &Size, Buffer.data ()), Expect) << Token;
    if (Expect == EFI_SUCCESS) {
      Buffer.resize (Size);
      EXPECT_EQ (Buffer, Value);
    } else if (Expect == EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ (Size, Value.size ());
      EXPECT_EQ (Buffer, Bytes (Room, 0xEE));
    }
  };
  for (uint32_t Token : { 5u, 70u, 300u, 900u, 0xFFFFFFF0u }) {
    Lookup (B, Token, 4, EFI_SUCCESS, { (uint8_t)Token, 0xB });
  }
  // Token 6 falls in the gap between 5 and 70, and 0xFFFFFFFF lies beyond the last entry, so the
  // search misses both inside and at the end.
  Lookup (B, 6, 4, EFI_NOT_FOUND, {});
  Lookup (B, 0xFFFFFFFF, 4, EFI_NOT_FOUND, {});
  Lookup (A, 5, 4, EFI_SUCCESS, { 0xA5 });
  Lookup (C, 5, 4, EFI_SUCCESS, { 0xC5, 0xC5, 0xC5 });
  Lookup (C, 5, 2, EFI_BUFFER_TOO_SMALL, { 0xC5, 0xC5, 0xC5 });
  Lookup (kOther, 5, 4, EFI_NOT_FOUND, {});

  // The four variables have distinct default sizes, so the size tells which one was found; -1
  // stands for none.
  auto  Size = [&] (const char16_t *Name, const EFI_GUID &Guid) -> int {
    INTN  Index = SettingsDbFindVariable (&View, (const CHAR16 *)Name, &Guid);
    return Index < 0 ? -1 : ((const SETTINGS_DEFAULTS_VARIABLE *)(uintptr_t)View.Variables)[Index].DefaultSize;
  };
  EXPECT_EQ (Size (u"Setup", A), 20);
  EXPECT_EQ (Size (u"Setup", B), 10);
  EXPECT_EQ (Size (u"SetupX", A), 30);
  EXPECT_EQ (Size (u"Boot", A), 3);
  EXPECT_EQ (Size (u"Boot", B), -1);
  EXPECT_EQ (Size (u"Set", A), -1);
  EXPECT_EQ (Size (u"Zzz", A), -1);   // a name without a variable
}

}  // namespace
}  // namespace SettingsTest
