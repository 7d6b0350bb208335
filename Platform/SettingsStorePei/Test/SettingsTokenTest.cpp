/** @file
  SETTINGS_TOKEN_PPI through the module image: the order of precedence,
  the cache of values set in this boot, the read cache and one-bit cells.
**/
#include "SettingsStoreTestBed.h"

namespace SettingsTest {
namespace {

enum class Cache { None, Set, Deleted };

struct PrecedenceRow {
  const char              *Name;
  bool                    DefaultsMode;   // CMOS flag 0x5A: the check enters defaults mode
  uint32_t                Token;
  std::optional<uint8_t>  RecordState;    // a flash record with value 0x77
  Cache                   Cached;         // a Set (0xC5) or delete before the read
  EFI_STATUS              Status;
  uint8_t                 Value;
};

// Tokens: 1195 is CMOS-mapped (offset 0x69, default 1); 0x613 has the
// default 1; 0x700 has no default.
const PrecedenceRow  kPrecedence[] = {
  { "cmos beats record and cache",       false, 1195,  SETTINGS_RECORD_CURRENT,   Cache::Set,     EFI_SUCCESS,   0xC5 },
  { "cmos read",                         false, 1195,  SETTINGS_RECORD_CURRENT,   Cache::None,    EFI_SUCCESS,   0x3C },
  { "cache beats record and default",    false, 0x613, SETTINGS_RECORD_CURRENT,   Cache::Set,     EFI_SUCCESS,   0xC5 },
  { "cache beats defaults mode",         true,  0x613, std::nullopt,              Cache::Set,     EFI_SUCCESS,   0xC5 },
  { "deleted hides record and default",  false, 0x613, SETTINGS_RECORD_CURRENT,   Cache::Deleted, EFI_NOT_FOUND, 0 },
  { "defaults mode: default first",      true,  0x613, SETTINGS_RECORD_CURRENT,   Cache::None,    EFI_SUCCESS,   1 },
  { "defaults mode: record w/o default", true,  0x700, SETTINGS_RECORD_CURRENT,   Cache::None,    EFI_SUCCESS,   0x77 },
  { "record (5) beats default",          false, 0x613, SETTINGS_RECORD_CURRENT,   Cache::None,    EFI_SUCCESS,   0x77 },
  { "record being replaced (21)",        false, 0x613, SETTINGS_RECORD_REPLACING, Cache::None,    EFI_SUCCESS,   0x77 },
  { "replaced record (85) is skipped",   false, 0x613, SETTINGS_RECORD_REPLACED,  Cache::None,    EFI_SUCCESS,   1 },
  { "default without record",            false, 0x613, std::nullopt,              Cache::None,    EFI_SUCCESS,   1 },
  { "nothing anywhere",                  false, 0x700, std::nullopt,              Cache::None,    EFI_NOT_FOUND, 0 },
  { "delete of nothing stays not found", false, 0x700, std::nullopt,              Cache::Deleted, EFI_NOT_FOUND, 0 },
};

TEST (SettingsTokenTest, OrderOfPrecedence)
{
  for (const auto &Row : kPrecedence) {
    SCOPED_TRACE (Row.Name);
    SettingsBed  S;
    if (Row.RecordState) {
      S.WriteStore ({ MainRecord (Row.Token, { 0x77 }, *Row.RecordState) });
    }
    S.Machine.SetCmosByte (0x69, 0x3C);
    S.ValidCmos (Row.DefaultsMode ? SETTINGS_CMOS_FLAG_RESTORED : SETTINGS_CMOS_FLAG_VALID);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    ASSERT_EQ (S.DefaultsMode (), Row.DefaultsMode);
    if (Row.Cached == Cache::Set) {
      ASSERT_EQ (S.Set (Row.Token, { 0xC5 }), EFI_SUCCESS);
    } else if (Row.Cached == Cache::Deleted) {
      S.Set (Row.Token, {});
    }
    auto  Got = S.Get (Row.Token);
    EXPECT_EQ (Got.Status, Row.Status);
    if (Row.Status == EFI_SUCCESS) {
      EXPECT_EQ (Got.Value, Bytes{ Row.Value });
    }
  }
}

TEST (SettingsTokenTest, ArgumentsAndCmosTokenSizes)
{
  SettingsBed  S;
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto      *Ppi = S.Ppi ();
  auto      **Pei = (EFI_PEI_SERVICES **)S.Core.Services ();
  EFI_GUID  Main = kMain;
  UINTN     Size = 1;
  UINT8     Byte = 0;

  EXPECT_EQ (Ppi->SettingsGetToken (Pei, 0x613, nullptr, &Size, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Ppi->SettingsGetToken (Pei, 0x613, &Main, nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Ppi->SettingsGetToken (Pei, 0x613, &Main, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Ppi->SettingsSetToken (Pei, 0x613, nullptr, 1, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Ppi->SettingsSetToken (Pei, 0x613, &Main, 1, nullptr), EFI_INVALID_PARAMETER);

  // CMOS-mapped: *Size 0 asks for the size; a write must be one byte.
  Size = 0;
  EXPECT_EQ (Ppi->SettingsGetToken (Pei, 2, &Main, &Size, &Byte), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 1u);
  EXPECT_EQ (S.Set (2, { 1, 2 }), EFI_INVALID_PARAMETER);

  // Too small a buffer for a flash/default value: the size comes back and
  // the buffer is left as it was.
  Size = 4;
  uint8_t  Small[4] = { 9, 9, 9, 9 };
  EXPECT_EQ (Ppi->SettingsGetToken (Pei, 0x4000, &Main, &Size, Small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 31u);
  EXPECT_EQ (Small[0], 9);

  // A token of the database under another namespace is not found.
  EXPECT_EQ (S.Get (0x613, kOther).Status, EFI_NOT_FOUND);
}

TEST (SettingsTokenTest, ReadOnlyTokensAndGrowingValues)
{
  {
    SettingsBed  S;
    S.WriteStore ({ MainRecord (0x2001, { 1 }) });
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Set (0x2001, { 2 }), EFI_ACCESS_DENIED);
    EXPECT_EQ (S.Get (0x2001).Value, Bytes{ 1 });
  }
  {
    // Deleting a read-only token that has no record is refused as well,
    // where another token without a record is simply not found.
    SettingsBed  S;
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Set (0x2001, {}), EFI_ACCESS_DENIED);
    EXPECT_EQ (S.Set (0x700, {}), EFI_NOT_FOUND);
    EXPECT_EQ (S.Set (0x2001, { 2 }), EFI_SUCCESS);            // the refused delete left no entry
    EXPECT_EQ (S.Get (0x2001).Value, Bytes{ 2 });
  }
  {
    SettingsBed  S;
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (S.Set (0x2001, { 2 }), EFI_SUCCESS);
    EXPECT_EQ (S.Set (0x2001, { 3 }), EFI_ACCESS_DENIED);
    EXPECT_EQ (S.Set (0x2001, {}), EFI_ACCESS_DENIED);
    EXPECT_EQ (S.Get (0x2001).Value, Bytes{ 2 });
  }
  {
    // A larger value: a second entry takes over, the first loses its
    // current flag; the flash-record flag is carried over.
    SettingsBed  S;
    S.WriteStore ({ MainRecord (0x700, { 7 }) });
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    ASSERT_EQ (S.Set (0x700, { 1 }), EFI_SUCCESS);
    ASSERT_EQ (S.Set (0x700, { 1, 2, 3 }), EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x700).Value, (Bytes{ 1, 2, 3 }));
    std::vector<SETTINGS_CACHE_ENTRY *>  Entries;
    for (auto *Entry : S.Hobs<SETTINGS_CACHE_ENTRY> (gSettingsCacheHobGuid)) {
      if (Entry->Token == 0x700) {
        Entries.push_back (Entry);
      }
    }
    ASSERT_EQ (Entries.size (), 2u);
    EXPECT_EQ (Entries[0]->Flags & SETTINGS_CACHE_CURRENT, 0);
    EXPECT_EQ (Entries[1]->Flags, SETTINGS_CACHE_CURRENT | SETTINGS_CACHE_IN_FLASH);
    EXPECT_EQ (Entries[1]->Capacity, 3u);
    EXPECT_EQ (Entries[1]->Size, 3u);
    // Delete, then a second delete of the same entry.
    EXPECT_EQ (S.Set (0x700, {}), EFI_SUCCESS);
    EXPECT_EQ (S.Set (0x700, {}), EFI_NOT_FOUND);
    EXPECT_EQ (S.Get (0x700).Status, EFI_NOT_FOUND);
    // A value that fits the deleted entry brings the token back in it.
    ASSERT_EQ (S.Set (0x700, { 9, 8 }), EFI_SUCCESS);
    auto  Again = S.Get (0x700);
    EXPECT_EQ (Again.Status, EFI_SUCCESS);
    EXPECT_EQ (Again.Value, (Bytes{ 9, 8 }));
    size_t  Current = 0;
    for (auto *Entry : S.Hobs<SETTINGS_CACHE_ENTRY> (gSettingsCacheHobGuid)) {
      Current += (Entry->Token == 0x700) && ((Entry->Flags & SETTINGS_CACHE_CURRENT) != 0);
    }
    EXPECT_EQ (Current, 1u);
    // ... and so does one that fills it.
    ASSERT_EQ (S.Set (0x700, {}), EFI_SUCCESS);
    ASSERT_EQ (S.Set (0x700, { 4, 5, 6 }), EFI_SUCCESS);
    EXPECT_EQ (S.Get (0x700).Value, (Bytes{ 4, 5, 6 }));
  }
}

TEST (SettingsTokenTest, ReadCacheAnswersRepeatedReads)
{
  SettingsBed  S;
  S.WriteStore ({ MainRecord (0x9042, { 0xAA, 0xBB }) });
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);

  auto  First = S.Get (0x9042);
  EXPECT_EQ (First.Value, (Bytes{ 0xAA, 0xBB }));
  auto  Missing = S.Get (0x501);
  EXPECT_EQ (Missing.Status, EFI_NOT_FOUND);

  // Flash changes after the first reads: the remembered answers stay.
  S.WriteStore ({ MainRecord (0x9042, { 0x11, 0x22 }), MainRecord (0x501, { 5 }) });
  EXPECT_EQ (S.Get (0x9042).Value, (Bytes{ 0xAA, 0xBB }));
  EXPECT_EQ (S.Get (0x501).Status, EFI_NOT_FOUND);

  unsigned  Found = 0, Empty = 0;
  for (auto *Entry : S.Hobs<SETTINGS_CACHE_ENTRY> (gSettingsCacheHobGuid)) {
    if (Entry->Token == 0x9042) {
      Found++;
      EXPECT_EQ (Entry->Flags, SETTINGS_CACHE_CURRENT | SETTINGS_CACHE_READ | SETTINGS_CACHE_IN_FLASH);
    } else if (Entry->Token == 0x501) {
      Empty++;
      EXPECT_EQ (Entry->Flags, SETTINGS_CACHE_CURRENT | SETTINGS_CACHE_READ | SETTINGS_CACHE_READ_EMPTY);
    }
  }
  EXPECT_EQ (Found, 1u);
  EXPECT_EQ (Empty, 1u);
}

TEST (SettingsTokenTest, OneBitCells)
{
  struct Row {
    const char              *Name;
    uint32_t                Token;
    std::optional<Bytes>    Record;
    EFI_STATUS              Status;
    uint8_t                 Value;
  };
  const Row  Rows[] = {
    { "word 0 reads 0",            0x1006, Bytes{ 0, 0, 0, 0 },             EFI_SUCCESS,   0 },
    { "first cell set",            0x1006, Bytes{ 0xFE, 0xFF, 0xFF, 0xFF }, EFI_SUCCESS,   1 },
    { "first cell clear",          0x1006, Bytes{ 0xFC, 0xFF, 0xFF, 0xFF }, EFI_SUCCESS,   0 },
    { "second cell set",           0x1006, Bytes{ 0xF8, 0xFF, 0xFF, 0xFF }, EFI_SUCCESS,   1 },
    { "third cell clear",          0x1006, Bytes{ 0xC8, 0xFF, 0xFF, 0xFF }, EFI_SUCCESS,   0 },
    { "sixteen used cells",        0x1006, Bytes{ 0, 0, 0, 0x80 },          EFI_SUCCESS,   1 },
    { "erased word: default",      0x1005, Bytes{ 0xFF, 0xFF, 0xFF, 0xFF }, EFI_SUCCESS,   1 },
    { "erased word, no default",   0x1006, Bytes{ 0xFF, 0xFF, 0xFF, 0xFF }, EFI_NOT_FOUND, 0 },
    { "not 4 bytes: default",      0x1005, Bytes{ 0, 0 },                   EFI_SUCCESS,   1 },
    { "not 4 bytes, no default",   0x1006, Bytes{ 0, 0, 0, 0, 0 },          EFI_NOT_FOUND, 0 },
    { "no record: default",        0x1005, std::nullopt,                    EFI_SUCCESS,   1 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SettingsBed  S;
    if (R.Record) {
      S.WriteStore ({ MainRecord (R.Token, *R.Record) });
    }
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    auto  Got = S.Get (R.Token);
    EXPECT_EQ (Got.Status, R.Status);
    if (R.Status == EFI_SUCCESS) {
      EXPECT_EQ (Got.Value, Bytes{ R.Value });
    }
  }

  SettingsBed  S;
  S.WriteStore ({ MainRecord (0x1006, { 0xFE, 0xFF, 0xFF, 0xFF }) });
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  Probe = S.Get (0x1006, kMain, 0);
  EXPECT_EQ (Probe.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Probe.Value.size (), 1u);
}

}  // namespace
}  // namespace SettingsTest
