/** @file
  The archive service on the storage service's disks: entries larger than
  the service's read and write pieces come out whole, and an archive whose
  data is damaged behind intact headers, or whose entries declare more than
  the disk holds, fails with nothing written.
**/
#include <DxeTest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include <ArchiveExtractService.h>
#include <RamDiskStorage.h>

namespace {

constexpr uint8_t kMediaId = 7;

// A zip made with libarchive: (name, data) entries, deflated or stored.
std::vector<uint8_t> MakeZip (const std::vector<std::pair<std::string, std::string>> &Entries, bool Deflate)
{
  std::vector<uint8_t> Out (64 << 20);
  size_t Used = 0;
  struct archive *A = archive_write_new ();
  archive_write_set_format_zip (A);
  archive_write_set_options (A, Deflate ? "zip:compression=deflate" : "zip:compression=store");
  archive_write_set_bytes_in_last_block (A, 1);
  EXPECT_EQ (archive_write_open_memory (A, Out.data (), Out.size (), &Used), ARCHIVE_OK);
  for (auto &[Name, Data] : Entries) {
    struct archive_entry *E = archive_entry_new ();
    archive_entry_set_pathname (E, Name.c_str ());
    archive_entry_set_filetype (E, AE_IFREG);
    archive_entry_set_perm (E, 0644);
    archive_entry_set_size (E, (la_int64_t)Data.size ());
    EXPECT_EQ (archive_write_header (A, E), ARCHIVE_OK);
    EXPECT_EQ (archive_write_data (A, Data.data (), Data.size ()), (la_ssize_t)Data.size ());
    archive_entry_free (E);
  }
  EXPECT_EQ (archive_write_close (A), ARCHIVE_OK);
  archive_write_free (A);
  Out.resize (Used);
  return Out;
}

std::string RandomBytes (size_t Size, unsigned Seed)
{
  std::mt19937 Gen (Seed);
  std::string  Data (Size, '\0');
  for (auto &C : Data) {
    C = (char)(Gen () & 0xFF);
  }
  return Data;
}

class ArchiveExtractServiceTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    Storage = std::make_unique<fw::storage::RamDiskStorage> (BS ());
    Storage->AddFileSystem ({}, "SCRATCH", 64 << 20, kMediaId);
    Archive = std::make_unique<Emulator::ArchiveExtractService> (BS ());
    ASSERT_EQ (Archive->Install (), EFI_SUCCESS);
  }

  void TearDown () override
  {
    Archive.reset ();
    Storage.reset ();
    fw::DxeTest::TearDown ();
  }

  EFI_STATUS Extract (const std::string &Destination, const std::string &Zip)
  {
    return Archive->Protocol ()->Extract (Archive->Protocol (), Destination.c_str (), Zip.c_str ());
  }

  std::string DiskFile (const std::string &Path)
  {
    std::vector<uint8_t> Bytes;
    EXPECT_EQ (Storage->ReadFile (kMediaId, Path, &Bytes), EFI_SUCCESS) << Path;
    return std::string (Bytes.begin (), Bytes.end ());
  }

  std::unique_ptr<fw::storage::RamDiskStorage>  Storage;
  std::unique_ptr<Emulator::ArchiveExtractService> Archive;
};

TEST_F (ArchiveExtractServiceTest, LargeEntriesComeOutWhole)
{
  // Entries of several read pieces, past the size at which the disk keeps
  // a file in a host file, both stored and deflated.
  std::string Big   = RandomBytes ((17 << 20) + 12345, 1);
  // gcc 12, inlining std::string's operator+ and move constructor, takes
  // the heap string for one in the short-string buffer and warns of a copy
  // past that buffer (-Warray-bounds, -Wstringop-overflow): no such copy runs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  std::string Text  = std::string (3 << 20, 'x') + "end";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  for (bool Deflate : { false, true }) {
    SCOPED_TRACE (Deflate ? "deflated" : "stored");
    ASSERT_EQ (Storage->WriteFile (kMediaId, "pkg.zip",
                                   MakeZip ({ { "EFI/Boot/payload.bin", Big }, { "readme.txt", Text } }, Deflate)),
               EFI_SUCCESS);
    std::string Out = Deflate ? "deflated" : "stored";
    ASSERT_EQ (Extract ("7:\\\\" + Out + "\\", "7://pkg.zip"), EFI_SUCCESS);
    EXPECT_TRUE (DiskFile (Out + "\\EFI\\Boot\\payload.bin") == Big);
    EXPECT_TRUE (DiskFile (Out + "\\readme.txt") == Text);
  }
}

TEST_F (ArchiveExtractServiceTest, DamagedDataBehindIntactHeadersWritesNothing)
{
  // The second entry's data is damaged; the first one is sound.
  std::string First  = RandomBytes (2 << 20, 2);
  std::string Second = RandomBytes (3 << 20, 3);
  std::vector<uint8_t> Zip = MakeZip ({ { "first.bin", First }, { "second.bin", Second } }, false);
  std::string Bytes (Zip.begin (), Zip.end ());
  size_t At = Bytes.find (Second.substr (0, 64));
  ASSERT_NE (At, std::string::npos);
  Zip[At + (1 << 20)] ^= 0x55;
  ASSERT_EQ (Storage->WriteFile (kMediaId, "pkg.zip", Zip), EFI_SUCCESS);
  uint64_t Before = Storage->UsedBytes (kMediaId);
  EXPECT_EQ (Extract ("7:\\\\out\\", "7://pkg.zip"), EFI_VOLUME_CORRUPTED);
  EXPECT_FALSE (Storage->Exists (kMediaId, "out"));
  EXPECT_EQ (Storage->UsedBytes (kMediaId), Before);
}

TEST_F (ArchiveExtractServiceTest, ArchiveLargerThanTheDiskWritesNothing)
{
  // A small archive whose entries unpack to more than the 64 MB disk has
  // free: refused from the sizes its headers declare.
  std::string Zeros (40 << 20, '\0');
  std::vector<uint8_t> Zip = MakeZip ({ { "a.bin", Zeros }, { "b.bin", Zeros } }, true);
  ASSERT_LT (Zip.size (), 1u << 20);
  ASSERT_EQ (Storage->WriteFile (kMediaId, "pkg.zip", Zip), EFI_SUCCESS);
  uint64_t Before = Storage->UsedBytes (kMediaId);
  EXPECT_EQ (Extract ("7:\\\\out\\", "7://pkg.zip"), EFI_VOLUME_FULL);
  EXPECT_FALSE (Storage->Exists (kMediaId, "out"));
  EXPECT_EQ (Storage->UsedBytes (kMediaId), Before);

  // One of them fits.
  ASSERT_EQ (Storage->WriteFile (kMediaId, "one.zip", MakeZip ({ { "a.bin", Zeros } }, true)), EFI_SUCCESS);
  EXPECT_EQ (Extract ("7:\\\\out\\", "7://one.zip"), EFI_SUCCESS);
  EXPECT_TRUE (DiskFile ("out\\a.bin") == Zeros);
}

}  // namespace
