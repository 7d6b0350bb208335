/** @file
  The version-record chunks at their size boundary: an entry of 1,020 bytes
  or more gets a chunk of exactly its own size, a smaller one a chunk of
  1,024 bytes, and no entry ever runs past the chunk that holds it.
**/
#include "SettingsStoreTestBed.h"
#include "SettingsStorePeiImpl.h"

#include <Library/PeiServicesTablePointerLib.h>

#include <cstring>
#include <vector>

namespace SettingsTest {
namespace {

struct Chunk {
  uint32_t  DataSize;
  uint32_t  Used;
};

std::vector<Chunk> Chunks (emu::PeiTestBed &Bed)
{
  std::vector<Chunk>  List;
  for (auto &[Data, Size] : Bed.Core.GuidHobs (gVersionRecordsHobGuid)) {
    uint32_t  Used;
    std::memcpy (&Used, Data, sizeof (Used));
    List.push_back ({ (uint32_t)Size, Used });
  }

  return List;
}

TEST (PeiVersionRecordsTest, ChunkSizesAroundTheBoundary)
{
  const struct {
    const char             *Name;
    std::vector<uint32_t>  Sizes;        // record sizes, added in order
    std::vector<uint32_t>  Used;         // used bytes of each chunk afterwards
  } kCases[] = {
    { "1,020-byte entry fills the first chunk",     { 1011 },      { 1024 } },
    { "1,021-byte entry: a chunk of its own size",  { 1012 },      { 4, 1025 } },
    { "1,020 bytes after a partly used chunk",      { 100, 1011 }, { 113, 1024 } },
    { "1,019 bytes after a partly used chunk",      { 100, 1010 }, { 113, 1023 } },
    { "1,023 bytes after a partly used chunk",      { 100, 1014 }, { 113, 1027 } },
    { "a small entry after a large one",            { 1014, 8 },   { 4, 1027, 21 } },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Name);
    emu::PeiTestBed  Bed;
    SetPeiServicesTablePointer (Bed.Core.Services ());
    uint8_t  Fill = 0x10;
    for (uint32_t Size : Case.Sizes) {
      std::vector<uint8_t>  Record (Size, Fill++);
      AddPeiVersionRecord ((EFI_PEI_FILE_HANDLE)(UINTN)0x1234, Record.data (), Size);
    }

    auto  List = Chunks (Bed);
    ASSERT_EQ (List.size (), Case.Used.size ());
    for (size_t Index = 0; Index < List.size (); Index++) {
      EXPECT_EQ (List[Index].Used, Case.Used[Index]) << "chunk " << Index;
      EXPECT_LE (List[Index].Used, List[Index].DataSize) << "chunk " << Index;
      // A new chunk is 1,024 bytes, or the entry's size + 4 when larger (HOB
      // lengths round up to 8).
      uint32_t  Expected = (List[Index].Used > 1024) ? ((List[Index].Used + 24 + 7) & ~7u) - 24 : 1024;
      EXPECT_EQ (List[Index].DataSize, Expected) << "chunk " << Index;
    }

    // The last entry is intact: kind, handle, size and its bytes.
    auto           Hobs  = Bed.Core.GuidHobs (gVersionRecordsHobGuid);
    const uint8_t  *Last = (const uint8_t *)Hobs.back ().first;
    uint32_t       Size  = Case.Sizes.back ();
    const uint8_t  *Entry = Last + Case.Used.back () - Size - 9;
    EXPECT_EQ (Entry[0], 1);
    uint32_t  Handle, Stored;
    std::memcpy (&Handle, Entry + 1, 4);
    std::memcpy (&Stored, Entry + 5, 4);
    EXPECT_EQ (Handle, 0x1234u);
    EXPECT_EQ (Stored, Size);
    EXPECT_EQ (Entry[9], (uint8_t)(0x10 + Case.Sizes.size () - 1));
    EXPECT_EQ (Entry[9 + Size - 1], (uint8_t)(0x10 + Case.Sizes.size () - 1));
  }
}

}  // namespace
}  // namespace SettingsTest
