/** @file
  The flash store walker through the module: copies and headers, width
  codes, reserved flags, states, records past the end, namespaces, and a
  seeded random mutation run.
**/
#include "SettingsStoreTestBed.h"

#include <random>

namespace SettingsTest {
namespace {

StoreRecord WithWidths (StoreRecord Record, std::array<int, 4> Widths)
{
  Record.Widths = Widths;
  return Record;
}

TEST (SettingsFlashStoreTest, EveryWidthCodeDecodes)
{
  SettingsBed               S;
  std::vector<StoreRecord>  Records;
  for (int Code = 0; Code < 3; Code++) {
    for (int Field = 0; Field < 4; Field++) {
      std::array<int, 4>  Widths{ -1, -1, -1, -1 };
      Widths[Field] = Code;
      auto  Record  = WithWidths (MainRecord (0x80 + Code * 4 + Field, { (uint8_t)(Code * 4 + Field) }), Widths);
      Record.Attributes = 0x5A;
      Records.push_back (Record);
    }
  }
  S.WriteStore (Records);
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  for (uint8_t Index = 0; Index < 12; Index++) {
    EXPECT_EQ (S.Get (0x80 + Index).Value, Bytes{ Index }) << "record " << (int)Index;
  }
}

TEST (SettingsFlashStoreTest, InvalidRecordsEndTheWalk)
{
  struct Row {
    const char   *Name;
    StoreRecord  Bad;
  };
  auto  Flagged = [] (uint8_t Flag) {
    auto  Record = MainRecord (0x900, { 1 });
    Record.Flags |= Flag;
    return Record;
  };
  auto  Stated = [] (uint8_t State) { return MainRecord (0x900, { 1 }, State); };
  std::vector<Row>  Rows = {
    { "width code 3 (attributes)", WithWidths (MainRecord (0x900, { 1 }), { 3, -1, -1, -1 }) },
    { "width code 3 (namespace)",  WithWidths (MainRecord (0x900, { 1 }), { -1, 3, -1, -1 }) },
    { "width code 3 (id)",         WithWidths (MainRecord (0x900, { 1 }), { -1, -1, 3, -1 }) },
    { "width code 3 (size)",       WithWidths (MainRecord (0x900, { 1 }), { -1, -1, -1, 3 }) },
    { "reserved flag bit 3",       Flagged (BIT3) },
    { "reserved flag bit 5",       Flagged (BIT5) },
    { "reserved flag bit 6",       Flagged (BIT6) },
    { "reserved flag bit 7",       Flagged (BIT7) },
    { "unknown state",             Stated (0x33) },
    { "namespace number 0",        [] { auto R = MainRecord (0x900, { 1 }); R.Namespace = 0; return R; } () },
    { "id 0",                      MainRecord (0, { 1 }) },
    { "value size 0",              [] { auto R = MainRecord (0x900, { 1 }); R.ValueSize = 0; return R; } () },
  };
  for (auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SettingsBed  S;
    S.WriteStore ({ MainRecord (0x901, { 0x42 }), R.Bad, MainRecord (0x902, { 0x43 }) });
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x901).Value, Bytes{ 0x42 });
    EXPECT_EQ (S.Get (0x902).Status, EFI_NOT_FOUND);   // never seen
  }
}

TEST (SettingsFlashStoreTest, RecordsPastTheEndAreNotSeen)
{
  {
    // The header's end offset stops the walk before the second record.
    SettingsBed  S;
    StoreCopy    Copy;
    Copy.Records = { NamespaceAnchor (), MainRecord (0x901, { 1 }), MainRecord (0x902, { 2 }) };
    uint32_t     End   = 9 + (uint32_t)NamespaceAnchor ().Encode ().size () + (uint32_t)MainRecord (0x901, { 1 }).Encode ().size ();
    Copy.EndOffset     = End + 3;   // part of the next record only
    S.Flash.WritePrimary (Copy.Build ());
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x901).Value, Bytes{ 1 });
    EXPECT_EQ (S.Get (0x902).Status, EFI_NOT_FOUND);
  }
  {
    // A corrupted end offset beyond the copy: the walk ends at the copy's
    // size, so a record reaching into the companion area is not read.
    SettingsBed  S;
    StoreCopy    Copy;
    auto         Filler = MainRecord (0x903, Bytes (0x7000 - 9 - 40 - 40, 0x5C));
    Filler.Widths       = { -1, -1, -1, 2 };
    Copy.Records        = { NamespaceAnchor (), Filler };
    Copy.EndOffset      = 0xFFFFFFF0;
    Bytes  Image        = Copy.Build ();
    size_t Used         = 9 + NamespaceAnchor ().Encode ().size () + Filler.Encode ().size ();
    Bytes  Straddling   = MainRecord (0x904, Bytes (48, 0x11)).Encode ();
    ASSERT_LT (Used, Image.size ());
    ASSERT_GT (Used + Straddling.size (), Image.size ());
    Bytes  Both = Image;
    Both.resize (Used);
    Both.insert (Both.end (), Straddling.begin (), Straddling.end ());
    S.Flash.WritePrimary (Both);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x903, kMain, 0x7000).Value.size (), Filler.Value.size ());
    EXPECT_EQ (S.Get (0x904).Status, EFI_NOT_FOUND);
  }
}

TEST (SettingsFlashStoreTest, CopiesHeadersStatesAndNamespaces)
{
  {
    // Primary of kind 'x': the backup copy is read.
    SettingsBed  S;
    StoreCopy    Primary;
    Primary.Kind    = SETTINGS_STORE_KIND_OLD;
    Primary.Records = { NamespaceAnchor (), MainRecord (0x901, { 1 }) };
    S.Flash.WritePrimary (Primary.Build ());
    S.WriteStore ({ MainRecord (0x901, { 2 }) }, true);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x901).Value, Bytes{ 2 });
  }
  {
    // Volume with an extended header: the store starts behind both.
    SettingsBed                   S;
    emu::settings::SettingsFlash  Flash (S.Machine, 0x48, 0x1000);
    ASSERT_EQ (Flash.Start (), 0xFF112000u);
    StoreCopy  Copy;
    Copy.Records = { NamespaceAnchor (), MainRecord (0x901, { 3 }) };
    Flash.WritePrimary (Copy.Build ());
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x901).Value, Bytes{ 3 });
  }
  {
    // 21 then 5: the current one; 21 twice: the last.
    SettingsBed  S;
    S.WriteStore ({ MainRecord (0x901, { 1 }, SETTINGS_RECORD_REPLACING), MainRecord (0x901, { 2 }),
                    MainRecord (0x901, { 3 }),
                    MainRecord (0x902, { 4 }, SETTINGS_RECORD_REPLACING), MainRecord (0x902, { 5 }, SETTINGS_RECORD_REPLACING) });
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x901).Value, Bytes{ 2 });
    EXPECT_EQ (S.Get (0x902).Value, Bytes{ 5 });
  }
  {
    // Another namespace's records under another number; records of the
    // main namespace before its GUID appears do not match.
    SettingsBed  S;
    StoreCopy    Copy;
    Copy.Records = {
      MainRecord (0x901, { 9 }),   // number 1 before the GUID is known
      StoreRecord::ById (2, kOther, 0x901, { 7 }),
      NamespaceAnchor (),
      StoreRecord::ById (2, std::nullopt, 0x902, { 8 }),
      MainRecord (0x903, { 6 }),
    };
    S.Flash.WritePrimary (Copy.Build ());
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x901).Status, EFI_NOT_FOUND);
    EXPECT_EQ (S.Get (0x903).Value, Bytes{ 6 });
    EXPECT_EQ (S.Get (0x901, kOther).Value, Bytes{ 7 });
    EXPECT_EQ (S.Get (0x902, kOther).Value, Bytes{ 8 });
    EXPECT_EQ (S.Get (0x902).Status, EFI_NOT_FOUND);
  }
}

// Random byte changes of a store (header included): every lookup either
// answers within the buffer it was given or fails cleanly.  The sanitizer
// build checks the module's memory accesses.
TEST (SettingsFlashStoreTest, SeededMutationsNeverCrashOrOverrun)
{
  std::mt19937  Random (0x5E771265);
  StoreCopy     Base;
  Base.Records = { NamespaceAnchor () };
  for (uint32_t Index = 0; Index < 24; Index++) {
    auto  Record = MainRecord (0xA00 + Index, Bytes (1 + Index % 9, (uint8_t)Index), (Index % 5 == 0) ? SETTINGS_RECORD_REPLACING : SETTINGS_RECORD_CURRENT);
    Record.Widths = { (int)(Index % 3), (int)((Index / 3) % 3), (int)((Index / 9) % 3), (int)(Index % 2) };
    Base.Records.push_back (Record);
  }
  Bytes     Clean = Base.Build ();
  size_t    Used  = 9;
  for (auto &Record : Base.Records) {
    Used += Record.Encode ().size ();
  }

  for (int Boot = 0; Boot < 40; Boot++) {
    SettingsBed  S;
    Bytes        Image = Clean;
    // Header mutations in some boots, record mutations in all.
    if (Boot % 4 == 0) {
      Image[4 + Random () % 5] = (uint8_t)Random ();
    }
    S.Flash.WritePrimary (Image);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    for (int Round = 0; Round < 60; Round++) {
      unsigned  Flips = 1 + Random () % 4;
      for (unsigned Flip = 0; Flip < Flips; Flip++) {
        Image[9 + Random () % (Used + 16 - 9)] = (uint8_t)Random ();
      }
      S.Flash.WritePrimary (Image);
      for (uint32_t Token : { 0xA00u, 0xA07u, 0xA11u, 0xA17u, 0xA1Fu }) {
        size_t  Room = Random () % 12;
        auto    Got  = S.Get (Token, kMain, Room);
        EXPECT_TRUE (Got.Status == EFI_SUCCESS || Got.Status == EFI_NOT_FOUND || Got.Status == EFI_BUFFER_TOO_SMALL);
        if (Got.Status == EFI_SUCCESS) {
          EXPECT_LE (Got.Value.size (), Room);
        }
      }
      // A delete probes the store with size 0.
      S.Set (0xA00 + Random () % 24, {});
    }
  }
}

}  // namespace
}  // namespace SettingsTest
