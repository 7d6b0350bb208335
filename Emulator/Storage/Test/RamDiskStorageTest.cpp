// The storage service's disks and their FAT-like file systems, through the
// protocols firmware uses.
#include <DxeTest.h>
#include <RamDiskStorage.h>

#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

using namespace fw;

namespace {

// Finds the resident set in the kernel's status text. The kernel gives the figure in kB, hence the
// factor of 1024. The result is 0 when the file cannot be read or has no such line.
uint64_t ResidentBytes ()
{
  std::ifstream Status ("/proc/self/status");
  std::string   Line;
  while (std::getline (Status, Line)) {
    if (Line.rfind ("VmRSS:", 0) == 0) {
      // Dropping the six characters of "VmRSS:" leaves blanks, the number and " kB"; stoull skips
      // the blanks and stops at the unit.
      return std::stoull (Line.substr (6)) * 1024;
    }
  }

  return 0;
}

class RamDiskStorageTest : public DxeTest {
protected:
  // The base set-up comes first because the storage is built on BS (). The lookup comes last and
  // is an ASSERT, since NewDisk calls through Service without a null check.
  void SetUp () override
  {
    DxeTest::SetUp ();
    Storage = std::make_unique<storage::RamDiskStorage> (BS ());
    ASSERT_EQ (BS ()->LocateProtocol (&gStorageServiceProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Service)), EFI_SUCCESS);
  }

  void TearDown () override
  {
    // Reverse order of SetUp: the storage was built on the base class's boot services, so it goes
    // while they still exist.
    Storage.reset ();
    DxeTest::TearDown ();
  }

  // A RAM disk and its root directory.
  EFI_FILE_PROTOCOL *NewDisk (uint32_t SizeMb, RAM_DISK_REQUEST *Request = nullptr, const char *Label = nullptr)
  {
    // Stands in when the caller has no use for the request. Tests that need the media id or the
    // handle, or that release the disk, pass their own and read it afterwards.
    RAM_DISK_REQUEST Local = {};
    RAM_DISK_REQUEST &R    = Request != nullptr ? *Request : Local;
    EFI_HANDLE       Handle;
    R.Size  = SizeMb;
    R.Label = const_cast<CHAR8 *> (Label);
    // The checks here are EXPECTs because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ (Service->CreateDisk (&R, nullptr, nullptr, &Handle), EFI_SUCCESS);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs;
    EXPECT_EQ (BS ()->HandleProtocol (Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **> (&Fs)), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_EQ (Fs->OpenVolume (Fs, &Root), EFI_SUCCESS);
    return Root;
  }

  // Puts the directory and name first and casts away the const that the protocol's signature
  // lacks. The status is passed on unchanged, so the tests can expect failures as well.
  static EFI_STATUS Open (EFI_FILE_PROTOCOL *Dir, const char16_t *Name, UINT64 Mode, UINT64 Attributes, EFI_FILE_PROTOCOL **File)
  {
    return Dir->Open (Dir, File, const_cast<CHAR16 *> (Name), Mode, Attributes);
  }

  // Creating needs all three bits; NamesArePathsWithFatRules checks that create without write is
  // refused.
  static constexpr UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

  // Owned by the fixture. Tests also call it directly, for UsedBytes, AppendFile, WriteFile and
  // SaveTree.
  std::unique_ptr<storage::RamDiskStorage> Storage;
  STORAGE_SERVICE_PROTOCOL                 *Service = nullptr;
};

// Builds the tree Efi\Boot.efi once and then opens it under many spellings, so each table row
// tests one rule of path parsing against the same two entries.
TEST_F (RamDiskStorageTest, NamesArePathsWithFatRules)
{
  EFI_FILE_PROTOCOL *Root = NewDisk (4), *File, *Dir;
  ASSERT_EQ (Open (Root, u"Efi", kCreate, EFI_FILE_DIRECTORY, &Dir), EFI_SUCCESS);
  ASSERT_EQ (Open (Dir, u"Boot.efi", kCreate, 0, &File), EFI_SUCCESS);
  File->Close (File);

  // The successes cover letter case, both separators, "." and ".." parts and a leading backslash.
  // The failures cover a missing name at either level, a file used as a directory, ".." above the
  // root, and a wildcard character, which is a bad parameter and not merely a missing file.
  struct Case { const char16_t *Path; EFI_STATUS Status; } Cases[] = {
    { u"EFI\\BOOT.EFI", EFI_SUCCESS },
    { u"efi/boot.efi", EFI_SUCCESS },
    { u".\\efi\\.\\boot.efi", EFI_SUCCESS },
    { u"efi\\..\\efi\\boot.efi", EFI_SUCCESS },
    { u"\\efi\\boot.efi", EFI_SUCCESS },
    { u"efi\\missing", EFI_NOT_FOUND },
    { u"missing\\boot.efi", EFI_NOT_FOUND },
    { u"efi\\boot.efi\\x", EFI_NOT_FOUND },
    { u"..", EFI_NOT_FOUND },
    { u"efi\\bo?t.efi", EFI_INVALID_PARAMETER },
  };
  for (const Case &C : Cases) {
    // The message narrows the path one unit at a time, which is enough because the table's paths
    // are plain ASCII.
    EXPECT_EQ (Open (Root, C.Path, EFI_FILE_MODE_READ, 0, &File), C.Status) << std::string (C.Path, C.Path + std::char_traits<char16_t>::length (C.Path));
    // Only a successful open hands out a handle; after a failure File must not be used.
    if (C.Status == EFI_SUCCESS) {
      File->Close (File);
    }
  }

  // Relative to a subdirectory, and invalid modes.
  EXPECT_EQ (Open (Dir, u"..\\efi\\boot.efi", EFI_FILE_MODE_READ, 0, &File), EFI_SUCCESS);
  File->Close (File);
  // No file named x exists, so getting EFI_INVALID_PARAMETER instead of EFI_NOT_FOUND shows that
  // the arguments are judged before the name is looked up. The three calls try write without read,
  // create without write, and an attribute bit that is refused.
  EXPECT_EQ (Open (Root, u"x", EFI_FILE_MODE_WRITE, 0, &File), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Open (Root, u"x", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0, &File), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Open (Root, u"x", kCreate, 0x100, &File), EFI_INVALID_PARAMETER);
  Dir->Close (Dir);
  Root->Close (Root);
}

TEST_F (RamDiskStorageTest, InformationWithTheSizeNeeded)
{
  EFI_FILE_PROTOCOL *Root = NewDisk (8, nullptr, "ZELKRAMDISK"), *File;
  ASSERT_EQ (Open (Root, u"data.bin", kCreate, 0, &File), EFI_SUCCESS);
  UINTN Size = 5000;
  std::vector<uint8_t> Data (Size, 0x42);
  ASSERT_EQ (File->Write (File, &Size, Data.data ()), EFI_SUCCESS);

  // A size of 0 with no buffer is the usual first call: it fails, but leaves the size needed in
  // Needed for the second call.
  UINTN Needed = 0;
  EXPECT_EQ (File->GetInfo (File, &gEfiFileInfoGuid, &Needed, nullptr), EFI_BUFFER_TOO_SMALL);
  // sizeof counts the terminator: 9 units of 2 bytes, so 18 bytes follow the fixed part of the
  // structure.
  EXPECT_EQ (Needed, SIZE_OF_EFI_FILE_INFO + sizeof (u"data.bin"));
  std::vector<uint8_t> Buffer (Needed);
  ASSERT_EQ (File->GetInfo (File, &gEfiFileInfoGuid, &Needed, Buffer.data ()), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_FILE_INFO *> (Buffer.data ());
  EXPECT_EQ (Info->Size, Needed);
  EXPECT_EQ (Info->FileSize, 5000u);
  EXPECT_EQ (Info->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ (std::u16string (Info->FileName), u"data.bin");

  // This time the buffer is real but the stated size is too small; the answer must depend on the
  // size passed, not on the pointer being null.
  Needed = 10;
  EXPECT_EQ (Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &Needed, Buffer.data ()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Needed, SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof (u"ZELKRAMDISK"));
  // Resizing may move the bytes, so the Info pointer taken above is not used from here on.
  Buffer.resize (Needed);
  ASSERT_EQ (Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &Needed, Buffer.data ()), EFI_SUCCESS);
  auto *Fs = reinterpret_cast<EFI_FILE_SYSTEM_INFO *> (Buffer.data ());
  EXPECT_EQ (Fs->VolumeSize, 8u << 20);
  // Space is counted in bytes, not in clusters: 8388608 - 5000 = 8383608 remain free.
  EXPECT_EQ (Fs->FreeSpace, (8u << 20) - 5000);
  EXPECT_EQ (std::u16string (Fs->VolumeLabel), u"ZELKRAMDISK");

  Needed = 0;
  EXPECT_EQ (Root->GetInfo (Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Needed, nullptr), EFI_BUFFER_TOO_SMALL);
  // The label information is the bare string without a header: 12 units with the terminator, 24
  // bytes.
  EXPECT_EQ (Needed, sizeof (u"ZELKRAMDISK"));

  // Shrinking through SetInfo gives the space back.
  Buffer.resize (SIZE_OF_EFI_FILE_INFO + sizeof (u"data.bin"));
  // The buffer held volume information until now. Reading the file's own information again means
  // that SetInfo is given a change of FileSize and nothing else.
  Needed = Buffer.size ();
  ASSERT_EQ (File->GetInfo (File, &gEfiFileInfoGuid, &Needed, Buffer.data ()), EFI_SUCCESS);
  reinterpret_cast<EFI_FILE_INFO *> (Buffer.data ())->FileSize = 100;
  EXPECT_EQ (File->SetInfo (File, &gEfiFileInfoGuid, Buffer.size (), Buffer.data ()), EFI_SUCCESS);
  // This test makes a single disk, so it is the first in the list. Its one file went from 5000 to
  // 100 bytes.
  EXPECT_EQ (Storage->UsedBytes (Storage->Disks ()[0].MediaId), 100u);
  File->Close (File);
  Root->Close (Root);
}

TEST_F (RamDiskStorageTest, FileBytesAreChargedAgainstTheDisk)
{
  EFI_FILE_PROTOCOL *Root = NewDisk (1), *File;
  ASSERT_EQ (Open (Root, u"big", kCreate, 0, &File), EFI_SUCCESS);
  // Leaves exactly 10 bytes free on the 1 MiB disk: the file takes 1048566 of 1048576.
  std::vector<uint8_t> Data ((1 << 20) - 10, 1);
  UINTN                Size = Data.size ();
  ASSERT_EQ (File->Write (File, &Size, Data.data ()), EFI_SUCCESS);
  // One byte more than is left. The write is refused as a whole, with Size set to 0. The 10-byte
  // write that follows fits only if the refused one neither used space nor moved the position.
  Size = 11;
  EXPECT_EQ (File->Write (File, &Size, Data.data ()), EFI_VOLUME_FULL);
  EXPECT_EQ (Size, 0u);
  Size = 10;
  EXPECT_EQ (File->Write (File, &Size, Data.data ()), EFI_SUCCESS);

  // Overwriting inside the file costs nothing; deleting gives it all back.
  EXPECT_EQ (File->SetPosition (File, 0), EFI_SUCCESS);
  Size = 1000;
  EXPECT_EQ (File->Write (File, &Size, Data.data ()), EFI_SUCCESS);
  // Delete also closes the handle, which is why File is reused below without a Close.
  EXPECT_EQ (File->Delete (File), EFI_SUCCESS);
  ASSERT_EQ (Open (Root, u"again", kCreate, 0, &File), EFI_SUCCESS);
  // Writing 1048566 bytes again fits only if the deleted file's space was returned.
  Size = Data.size ();
  EXPECT_EQ (File->Write (File, &Size, Data.data ()), EFI_SUCCESS);
  File->Close (File);
  Root->Close (Root);
}

TEST_F (RamDiskStorageTest, PositionsAndDirectoryReads)
{
  EFI_FILE_PROTOCOL *Root = NewDisk (1), *File, *Dir;
  ASSERT_EQ (Open (Root, u"f", kCreate, 0, &File), EFI_SUCCESS);
  UINTN Size = 4;
  ASSERT_EQ (File->Write (File, &Size, const_cast<char *> ("abcd")), EFI_SUCCESS);
  UINT64 Position = 0;
  EXPECT_EQ (File->SetPosition (File, MAX_UINT64), EFI_SUCCESS);   // end of file
  EXPECT_EQ (File->GetPosition (File, &Position), EFI_SUCCESS);
  EXPECT_EQ (Position, 4u);
  char Buffer[16];
  Size = sizeof (Buffer);
  // Reading exactly at the end is a success with 0 bytes; only a position beyond the end, tried
  // next, is a device error.
  EXPECT_EQ (File->Read (File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ (Size, 0u);
  EXPECT_EQ (File->SetPosition (File, 6), EFI_SUCCESS);
  Size = sizeof (Buffer);
  EXPECT_EQ (File->Read (File, &Size, Buffer), EFI_DEVICE_ERROR);   // past the end
  // The file has 4 bytes and the position is 6, so this write makes it 7 long, with bytes 4 and 5
  // zero.
  Size = 1;
  EXPECT_EQ (File->Write (File, &Size, const_cast<char *> ("z")), EFI_SUCCESS);   // grows, gap of zeros
  EXPECT_EQ (File->SetPosition (File, 0), EFI_SUCCESS);
  Size = sizeof (Buffer);
  ASSERT_EQ (File->Read (File, &Size, Buffer), EFI_SUCCESS);
  // The explicit length of 7 keeps the expected string from ending at its first zero byte.
  EXPECT_EQ (std::string (Buffer, Size), std::string ("abcd\0\0z", 7));
  File->Close (File);

  ASSERT_EQ (Open (Root, u"d", kCreate, EFI_FILE_DIRECTORY, &Dir), EFI_SUCCESS);
  EXPECT_EQ (Dir->SetPosition (Dir, 1), EFI_UNSUPPORTED);
  EXPECT_EQ (Dir->GetPosition (Dir, &Position), EFI_UNSUPPORTED);
  Size = 4;
  EXPECT_EQ (Dir->Write (Dir, &Size, Buffer), EFI_UNSUPPORTED);
  // Too small for an entry. The call reports the size needed and does not use up the entry: the
  // next read still returns ".".
  Size = 10;
  std::vector<uint8_t> Entry (200);
  EXPECT_EQ (Dir->Read (Dir, &Size, Entry.data ()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, SIZE_OF_EFI_FILE_INFO + sizeof (u"."));
  Size = Entry.size ();
  ASSERT_EQ (Dir->Read (Dir, &Size, Entry.data ()), EFI_SUCCESS);
  EXPECT_EQ (std::u16string (reinterpret_cast<EFI_FILE_INFO *> (Entry.data ())->FileName), u".");

  // A directory with an entry is not deleted; the handle is closed anyway.
  EFI_FILE_PROTOCOL *Inner;
  ASSERT_EQ (Open (Dir, u"inner", kCreate, 0, &Inner), EFI_SUCCESS);
  Inner->Close (Inner);
  EXPECT_EQ (Dir->Delete (Dir), EFI_WARN_DELETE_FAILURE);
  // Opened through Root because Delete has closed Dir. Finding the file shows that the refused
  // deletion left both the directory and its entry in place.
  ASSERT_EQ (Open (Root, u"d\\inner", EFI_FILE_MODE_READ, 0, &Inner), EFI_SUCCESS);
  EXPECT_EQ (Inner->Delete (Inner), EFI_WARN_DELETE_FAILURE);   // read-only handle
  EXPECT_EQ (Root->Delete (Root), EFI_WARN_DELETE_FAILURE);     // never the root
}

TEST_F (RamDiskStorageTest, DisksHaveUniqueMediaIdsAndLazyPages)
{
  // Both baselines are taken before the first disk exists, so the checks below measure only what
  // the disks add.
  uint64_t         Resident = ResidentBytes ();
  uint64_t         Pages    = Dxe ().PagesInUse ();
  RAM_DISK_REQUEST Big      = {};
  EFI_FILE_PROTOCOL *Root   = NewDisk (1024, &Big);
  Root->Close (Root);
  // A page is 4 KiB, so 1 MiB is 256 pages and this disk accounts for 262144 of them.
  EXPECT_EQ (Dxe ().PagesInUse (), Pages + 1024 * 256);
  // The 64 MiB of slack allows for unrelated growth of the process, yet is far below the 1024 MiB
  // that touching every page would add.
  EXPECT_LT (ResidentBytes (), Resident + (64u << 20));   // reserved, not committed

  RAM_DISK_REQUEST Small = {};
  Root = NewDisk (2, &Small);
  Root->Close (Root);
  EXPECT_NE (Big.MediaId, 0);
  EXPECT_NE (Small.MediaId, 0);
  EXPECT_NE (Big.MediaId, Small.MediaId);

  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  ASSERT_EQ (BS ()->HandleProtocol (Small.Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **> (&BlockIo)), EFI_SUCCESS);
  EXPECT_EQ (BlockIo->Media->MediaId, Small.MediaId);
  // 2 MiB in blocks of 512 bytes makes 4096 blocks, numbered 0 to 4095. Block 4096, read further
  // down, is therefore the first one out of range.
  EXPECT_EQ (BlockIo->Media->LastBlock, (2u << 20) / 512 - 1);
  std::vector<uint8_t> Block (512, 0x5A), Back (512);
  EXPECT_EQ (BlockIo->WriteBlocks (BlockIo, Small.MediaId, 3, 512, Block.data ()), EFI_SUCCESS);
  EXPECT_EQ (BlockIo->ReadBlocks (BlockIo, Small.MediaId, 3, 512, Back.data ()), EFI_SUCCESS);
  EXPECT_EQ (Back, Block);
  // Block 3 is valid, so only the wrong media id can cause this failure.
  EXPECT_EQ (BlockIo->ReadBlocks (BlockIo, Small.MediaId + 1, 3, 512, Back.data ()), EFI_MEDIA_CHANGED);
  EXPECT_EQ (BlockIo->ReadBlocks (BlockIo, Small.MediaId, 4096, 512, Back.data ()), EFI_INVALID_PARAMETER);

  ASSERT_EQ (Service->ReleaseDisk (&Big), EFI_SUCCESS);
  EXPECT_EQ (Service->ReleaseDisk (&Big), EFI_NOT_FOUND);
  // The big disk's pages are back and the second release took nothing more: just the 512 pages of
  // the 2 MiB disk remain above the baseline.
  EXPECT_EQ (Dxe ().PagesInUse (), Pages + 2 * 256);
}

TEST_F (RamDiskStorageTest, LargeFilesAndSavingATree)
{
  RAM_DISK_REQUEST  Request = {};
  EFI_FILE_PROTOCOL *Root   = NewDisk (64, &Request), *File;
  std::vector<uint8_t> Chunk (1 << 20);
  // Each 1 MiB chunk is filled with its own index, so the byte at any offset tells which chunk it
  // came from.
  for (int Index = 0; Index < 20; Index++) {   // past the in-memory limit
    std::fill (Chunk.begin (), Chunk.end (), uint8_t (Index));
    // Neither the folder nor the file exists at the first call, so appending has to create both.
    ASSERT_EQ (Storage->AppendFile (Request.MediaId, "img\\big.bin", Chunk.data (), Chunk.size ()), EFI_SUCCESS);
  }

  ASSERT_EQ (Open (Root, u"IMG\\BIG.BIN", EFI_FILE_MODE_READ, 0, &File), EFI_SUCCESS);
  // 5 bytes into chunk 17, so the byte read must be 17.
  ASSERT_EQ (File->SetPosition (File, (17u << 20) + 5), EFI_SUCCESS);
  uint8_t Byte  = 0;
  UINTN   Size  = 1;
  ASSERT_EQ (File->Read (File, &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ (Byte, 17);
  File->Close (File);

  // A write past the end of a large file leaves a gap of zeros; a shorter
  // size cuts it.
  ASSERT_EQ (Open (Root, u"img\\big.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0, &File), EFI_SUCCESS);
  ASSERT_EQ (File->SetPosition (File, (20u << 20) + 3), EFI_SUCCESS);
  Size = 1;
  ASSERT_EQ (File->Write (File, &Size, const_cast<char *> ("z")), EFI_SUCCESS);
  char Tail[8];
  // Starts at the last byte of chunk 19, which is 0x13. Three zeros and the "z" follow, so 5 of
  // the 8 bytes asked for are returned.
  ASSERT_EQ (File->SetPosition (File, (20u << 20) - 1), EFI_SUCCESS);
  Size = sizeof (Tail);
  ASSERT_EQ (File->Read (File, &Size, Tail), EFI_SUCCESS);
  EXPECT_EQ (std::string (Tail, Size), std::string ("\x13\0\0\0z", 5));
  EXPECT_EQ (Storage->UsedBytes (Request.MediaId), (20u << 20) + 4);
  File->Close (File);
  ASSERT_EQ (Open (Root, u"img\\big.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0, &File), EFI_SUCCESS);
  std::vector<uint8_t> Info (SIZE_OF_EFI_FILE_INFO + 64);
  Size = Info.size ();
  ASSERT_EQ (File->GetInfo (File, &gEfiFileInfoGuid, &Size, Info.data ()), EFI_SUCCESS);
  // Cuts the file one byte into chunk 2. A read at 2 MiB then gives that single byte, 0x02.
  reinterpret_cast<EFI_FILE_INFO *> (Info.data ())->FileSize = (2u << 20) + 1;
  ASSERT_EQ (File->SetInfo (File, &gEfiFileInfoGuid, Size, Info.data ()), EFI_SUCCESS);
  ASSERT_EQ (File->SetPosition (File, 2u << 20), EFI_SUCCESS);
  Size = sizeof (Tail);
  ASSERT_EQ (File->Read (File, &Size, Tail), EFI_SUCCESS);
  EXPECT_EQ (std::string (Tail, Size), std::string ("\x02", 1));
  File->Close (File);
  Root->Close (Root);

  Storage->WriteFile (Request.MediaId, "EFI\\Boot\\bootx64.efi", { 'M', 'Z' });
  // The process id keeps test runs at the same time out of each other's folders.
  auto        Folder = std::filesystem::temp_directory_path () / ("ramdisk-tree-" + std::to_string (::getpid ()));
  std::string Error;
  ASSERT_TRUE (Storage->SaveTree (Request.MediaId, Folder.string (), &Error)) << Error;
  EXPECT_EQ (std::filesystem::file_size (Folder / "img" / "big.bin"), (2u << 20) + 1);
  std::ifstream Boot (Folder / "EFI" / "Boot" / "bootx64.efi", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string   Text ((std::istreambuf_iterator<char> (Boot)), std::istreambuf_iterator<char> ());
  EXPECT_EQ (Text, "MZ");
  std::filesystem::remove_all (Folder);
}

}  // namespace
