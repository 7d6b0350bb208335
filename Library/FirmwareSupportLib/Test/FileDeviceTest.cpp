// The file-device layer and the module C library against the storage
// service's volumes in the boot-service emulator.
#include <DxeTest.h>
#include <RamDiskStorage.h>

#include <Library/FirmwareSupportLib.h>
#include <Protocol/DevicePath.h>
#include <StdLib/stdio.h>

#include <cstring>
#include <memory>

// Drives the path-based file calls and the StdLib stream functions against emulated storage
// volumes, then checks number parsing and character classes on plain strings. Each fixture test
// starts with no current volume and a fresh storage service, adds volumes or RAM disks, and opens
// files through the layer. Contents are often written or read back directly through Storage, so an
// error in the layer cannot hide behind a matching error on the other side. The current volume is
// state shared across calls: a path without a prefix depends on it, so it is cleared before and
// after each test.
extern "C" EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

using namespace fw;

namespace {

// Copies the characters without a terminating null, so "x" becomes a file of exactly one byte.
std::vector<uint8_t> Bytes (const std::string &Text)
{
  return std::vector<uint8_t> (Text.begin (), Text.end ());
}

// A device path: one messaging node of the given subtype, then the end.
std::vector<uint8_t> MessagingPath (uint8_t SubType)
{
  // The length field is little-endian and counts the 4-byte header: 8, 0 means the header plus the
  // four payload bytes 1 to 4.
  std::vector<uint8_t> Path = { MESSAGING_DEVICE_PATH, SubType, 8, 0, 1, 2, 3, 4 };
  Path.insert (Path.end (), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
  return Path;
}

class FileDeviceTest : public DxeTest {
protected:
  void SetUp () override
  {
    // The base set-up comes first because the lines below use its system table and boot services.
    DxeTest::SetUp ();
    UefiBootServicesTableLibConstructor (Dxe ().CoreImageHandle (), ST ());
    SetCurrentVolume (nullptr, nullptr);
    Storage = std::make_unique<storage::RamDiskStorage> (BS ());
  }

  void TearDown () override
  {
    // Tear-down runs in the reverse order of SetUp: the current volume is dropped while its
    // storage still exists, and the storage goes before the boot services it was built on.
    SetCurrentVolume (nullptr, nullptr);
    Storage.reset ();
    DxeTest::TearDown ();
  }

  // Returns the media id that the service wrote into the request; tests use it both as the path
  // prefix and as the key for direct Storage access.
  uint8_t NewRamDisk (uint32_t SizeMb = 16)
  {
    RAM_DISK_REQUEST   Request = {};
    EFI_HANDLE         Handle;
    STORAGE_SERVICE_PROTOCOL *Service;
    Request.Size = SizeMb;
    EXPECT_EQ (BS ()->LocateProtocol (&gStorageServiceProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Service)), EFI_SUCCESS);
    EXPECT_EQ (Service->CreateDisk (&Request, nullptr, nullptr, &Handle), EFI_SUCCESS);
    return Request.MediaId;
  }

  // Reads a whole (small) file through the layer; the status of the open.
  EFI_STATUS ReadThrough (const char16_t *Path, std::string *Text)
  {
    EFI_FILE_PROTOCOL *File = nullptr;
    EFI_STATUS        Status = ShellOpenFileByName (Path, &File, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR (Status)) {
      // A failed open leaves Text as it was, so callers that pass an empty string can compare it
      // with "".
      return Status;
    }

    char  Buffer[256];
    // Size goes in as the buffer's capacity and comes back as the number of bytes read. The data
    // has no terminator, so the assign below relies on that count.
    UINTN Size = sizeof (Buffer);
    EXPECT_EQ (ShellReadFile (File, &Size, Buffer), EFI_SUCCESS);
    Text->assign (Buffer, Size);
    EXPECT_EQ (ShellCloseFile (&File), EFI_SUCCESS);
    // Closing takes the address of the handle and clears it, so a closed file cannot be reused by
    // accident.
    EXPECT_EQ (File, nullptr);
    return EFI_SUCCESS;
  }

  std::unique_ptr<storage::RamDiskStorage> Storage;
};

TEST_F (FileDeviceTest, MediaIdPrefixSelectsTheVolume)
{
  // Volume 0 is added last on purpose for the cases below: a prefix without digits must reach id
  // 0, not simply the first volume.
  for (int Id : { 12, 44, 0 }) {
    Storage->AddFileSystem ({}, "V" + std::to_string (Id), 1 << 20, Id);
    ASSERT_EQ (Storage->WriteFile (static_cast<uint8_t> (Id), "a.txt", Bytes ("volume " + std::to_string (Id))), EFI_SUCCESS);
  }

  // A prefix that names no volume gives EFI_ABORTED, while a missing file on an existing volume
  // gives EFI_NOT_FOUND.
  struct Case { const char16_t *Path; EFI_STATUS Status; const char *Text; } Cases[] = {
    { u"12:\\a.txt",  EFI_SUCCESS, "volume 12" },
    { u"12://a.txt",  EFI_SUCCESS, "volume 12" },
    { u"300:\\a.txt", EFI_SUCCESS, "volume 44" },   // 300 mod 256
    { u"abc:\\a.txt", EFI_SUCCESS, "volume 0" },    // no digits
    { u":\\a.txt",    EFI_SUCCESS, "volume 0" },
    { u"77:\\a.txt",  EFI_ABORTED, "" },           // no such media id
    { u"12:\\b.txt",  EFI_NOT_FOUND, "" },
  };
  for (const Case &C : Cases) {
    std::string Text;
    EXPECT_EQ (ReadThrough (C.Path, &Text), C.Status) << C.Text;
    EXPECT_EQ (Text, C.Text);
  }

  // The length leaves out the colon. The parser then reads just those three digits, and 300 - 256
  // gives 44.
  EXPECT_EQ (GetVolumePrefixLength (u"300:\\x"), 3u);
  EXPECT_EQ (ParseVolumeMediaId (u"300:\\x", 3), 44);
}

TEST_F (FileDeviceTest, DefaultVolumeIsTheFirstWithAVendorMessagingNode)
{
  std::string Text;
  // The failed lookup is not remembered: the same path opens further down once volumes exist, with
  // no reset in between.
  EXPECT_EQ (ReadThrough (u"a.txt", &Text), EFI_UNSUPPORTED);   // no volume at all

  // All three volumes hold a.txt with different text, so the text read shows which one was chosen.
  // The USB volume comes first but is passed over, and the RAM disk wins over the later vendor
  // volume.
  Storage->AddFileSystem (MessagingPath (0x05), "STICK", 1 << 20, 100);   // USB
  Storage->WriteFile (100, "a.txt", Bytes ("usb"));
  uint8_t Ram = NewRamDisk ();
  Storage->WriteFile (Ram, "a.txt", Bytes ("ram"));
  Storage->AddFileSystem (MessagingPath (MSG_VENDOR_DP), "LATER", 1 << 20, 101);
  Storage->WriteFile (101, "a.txt", Bytes ("later"));

  ASSERT_EQ (ReadThrough (u"a.txt", &Text), EFI_SUCCESS);
  EXPECT_EQ (Text, "ram");
  ASSERT_EQ (ReadThrough (u"\\a.txt", &Text), EFI_SUCCESS);
  EXPECT_EQ (Text, "ram");
}

TEST_F (FileDeviceTest, AFileSystemWithoutDevicePathIsNotFiltered)
{
  // Unlike the USB volume in the previous test, a volume with no device path at all is accepted,
  // so being first is enough to win over the RAM disk.
  Storage->AddFileSystem ({}, "BARE", 1 << 20, 100);
  Storage->WriteFile (100, "a.txt", Bytes ("bare"));
  uint8_t Ram = NewRamDisk ();
  Storage->WriteFile (Ram, "a.txt", Bytes ("ram"));
  std::string Text;
  ASSERT_EQ (ReadThrough (u"a.txt", &Text), EFI_SUCCESS);
  EXPECT_EQ (Text, "bare");
}

TEST_F (FileDeviceTest, IsFileFindFirstAndFindNext)
{
  uint8_t Id = NewRamDisk ();
  Storage->WriteFile (Id, "dir\\x.bin", Bytes ("x"));
  Storage->WriteFile (Id, "dir\\y.bin", Bytes ("yy"));

  // The prefix is built as a single character, which is a valid digit only while Id is 0 to 9.
  EXPECT_EQ (ShellIsFile ((u"" + std::u16string (1, u'0' + Id) + u":\\dir\\x.bin").c_str ()), EFI_SUCCESS);
  // A directory gives the same status as a name that does not exist.
  EXPECT_EQ (ShellIsFile ((u"" + std::u16string (1, u'0' + Id) + u":\\dir").c_str ()), EFI_NOT_FOUND);
  EXPECT_EQ (ShellIsFile ((u"" + std::u16string (1, u'0' + Id) + u":\\nothing").c_str ()), EFI_NOT_FOUND);

  EFI_FILE_PROTOCOL *Dir = nullptr;
  // The directory was created as "dir"; opening it as "DIR" also shows that names match without
  // regard to case.
  ASSERT_EQ (ShellOpenFileByName ((u"" + std::u16string (1, u'0' + Id) + u":\\DIR").c_str (), &Dir, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EFI_FILE_INFO *Entry = nullptr;
  ASSERT_EQ (ShellFindFirstFile (Dir, &Entry), EFI_SUCCESS);
  std::vector<std::u16string> Names;
  BOOLEAN                     NoFile = FALSE;
  // The end of the listing is reported through NoFile with EFI_SUCCESS, not through an error
  // status, so the entry is recorded before each advance and the flag alone ends the loop.
  while (!NoFile) {
    Names.push_back (Entry->FileName);
    ASSERT_EQ (ShellFindNextFile (Dir, Entry, &NoFile), EFI_SUCCESS);
  }

  EXPECT_EQ (Names, (std::vector<std::u16string> { u".", u"..", u"x.bin", u"y.bin" }));
  ShellCloseFile (&Dir);

  // A regular file is not searched, and nothing is allocated for it.
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ (ShellOpenFileByName ((u"" + std::u16string (1, u'0' + Id) + u":\\dir\\y.bin").c_str (), &File, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  size_t Blocks = Dxe ().PoolBlocksInUse ();
  // A non-null marker, so the null check below proves that the call itself cleared the output.
  Entry         = reinterpret_cast<EFI_FILE_INFO *> (1);
  EXPECT_EQ (ShellFindFirstFile (File, &Entry), EFI_NOT_FOUND);
  EXPECT_EQ (Entry, nullptr);
  EXPECT_EQ (Dxe ().PoolBlocksInUse (), Blocks);
  ShellCloseFile (&File);

  // An empty root has no entries.
  uint8_t Empty = NewRamDisk ();
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ (ShellOpenFileByName ((u"" + std::u16string (1, u'0' + Empty) + u":\\").c_str (), &Root, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // A subdirectory lists "." and ".." even when it holds nothing else, but the root has neither,
  // so here the first search already fails.
  EXPECT_EQ (ShellFindFirstFile (Root, &Entry), EFI_NOT_FOUND);
  ShellCloseFile (&Root);
}

TEST_F (FileDeviceTest, CreateDirectoryMakesMissingIntermediateDirectories)
{
  uint8_t            Id   = NewRamDisk ();
  EFI_FILE_PROTOCOL  *Dir = nullptr;
  // The trailing backslash is accepted and adds no further directory level.
  std::u16string     Path = std::u16string (1, u'0' + Id) + u":\\drivers\\1\\";
  ASSERT_EQ (ShellCreateDirectory (Path.c_str (), &Dir), EFI_SUCCESS);
  EXPECT_EQ (FileHandleIsDirectory (Dir), EFI_SUCCESS);
  ShellCloseFile (&Dir);
  EXPECT_TRUE (Storage->IsDirectory (Id, "drivers"));
  EXPECT_TRUE (Storage->IsDirectory (Id, "drivers\\1"));

  // Without a prefix: on the current (default) volume.
  ASSERT_EQ (ShellCreateDirectory (u"a\\b", &Dir), EFI_SUCCESS);
  ShellCloseFile (&Dir);
  // The RAM disk is the only volume, so it becomes the default and receives the unprefixed path.
  EXPECT_TRUE (Storage->IsDirectory (Id, "a\\b"));
  EXPECT_EQ (ShellCreateDirectory (nullptr, &Dir), EFI_INVALID_PARAMETER);
}

TEST_F (FileDeviceTest, OpenByDevicePathCreatesTheDirectoriesOnTheWay)
{
  uint8_t                  Id     = NewRamDisk ();
  EFI_HANDLE               Device = Storage->Disks ()[0].Handle;
  EFI_DEVICE_PATH_PROTOCOL *DiskPath;
  ASSERT_EQ (BS ()->HandleProtocol (Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **> (&DiskPath)), EFI_SUCCESS);

  // Disk path without its end node, then "x", "y", "z.txt", then an end.
  std::vector<uint8_t> Path;
  // Bytes 2 and 3 of a node hold its length, low byte first. Each step copies one whole node and
  // moves on by that length, stopping before the end node so that file nodes can be appended.
  for (const uint8_t *Node = reinterpret_cast<const uint8_t *> (DiskPath); Node[0] != END_DEVICE_PATH_TYPE; Node += Node[2] | (Node[3] << 8)) {
    Path.insert (Path.end (), Node, Node + (Node[2] | (Node[3] << 8)));
  }

  for (std::u16string Name : { u"x", u"y", u"z.txt" }) {
    // Header plus UTF-16 name with its null: "z.txt" gives 4 + 6 * 2 = 16. The high length byte is
    // written as 0, so a node must stay below 256 bytes.
    size_t Length = 4 + (Name.size () + 1) * 2;
    Path.insert (Path.end (), { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t (Length), 0 });
    for (char16_t C : Name + u'\0') {
      Path.push_back (uint8_t (C));
      Path.push_back (uint8_t (C >> 8));
    }
  }

  Path.insert (Path.end (), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
  EFI_FILE_PROTOCOL *File = nullptr;
  auto              *Dp   = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (Path.data ());
  // This open must come before the creating one: it shows that without the create flag the missing
  // path is reported and no handle is returned.
  EXPECT_EQ (OpenFileByDevicePath (Device, Dp, &File, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  EXPECT_EQ (File, nullptr);
  // Attributes of 0 make the last node a regular file, although the nodes before it become
  // directories.
  ASSERT_EQ (OpenFileByDevicePath (Device, Dp, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0), EFI_SUCCESS);
  UINTN Size = 5;
  EXPECT_EQ (ShellWriteFile (File, &Size, const_cast<char *> ("hello")), EFI_SUCCESS);
  ShellCloseFile (&File);

  EXPECT_TRUE (Storage->IsDirectory (Id, "x\\y"));
  std::vector<uint8_t> Data;
  ASSERT_EQ (Storage->ReadFile (Id, "X\\Y\\Z.TXT", &Data), EFI_SUCCESS);
  EXPECT_EQ (Data, Bytes ("hello"));
}

TEST_F (FileDeviceTest, StdioReadsAndWritesFilesOnRamDisks)
{
  uint8_t     Id   = NewRamDisk ();
  std::string Path = std::to_string (Id) + ":/dir/data.bin";
  Storage->MakeDirectory (Id, "dir");
  std::vector<uint8_t> Data (5000);
  for (size_t Index = 0; Index < Data.size (); Index++) {
    Data[Index] = uint8_t (Index * 13);
  }

  StdLib::FILE *Out = StdLib::fopen (Path.c_str (), "wb");
  ASSERT_NE (Out, nullptr);
  // The result counts items, not bytes: 50 items of 100 bytes cover all 5000.
  EXPECT_EQ (StdLib::fwrite (Data.data (), 100, 50, Out), 50u);
  EXPECT_EQ (StdLib::fclose (Out), 0);

  StdLib::FILE *In = StdLib::fopen (Path.c_str (), "rb");
  ASSERT_NE (In, nullptr);
  std::vector<uint8_t> Back (6000);
  // Asking for 6000 bytes of a 5000-byte file gives a short count and sets the end-of-file flag,
  // which the successful seek below clears again.
  EXPECT_EQ (StdLib::fread (Back.data (), 1, Back.size (), In), 5000u);
  EXPECT_TRUE (StdLib::feof (In));
  Back.resize (5000);
  EXPECT_EQ (Back, Data);
  EXPECT_EQ (StdLib::fseek (In, -10, StdLib::SeekEnd), 0);
  EXPECT_EQ (StdLib::ftell (In), 4990);
  EXPECT_FALSE (StdLib::feof (In));
  uint8_t Tail[10];
  EXPECT_EQ (StdLib::fread (Tail, 1, 10, In), 10u);
  EXPECT_EQ (std::vector<uint8_t> (Tail, Tail + 10), std::vector<uint8_t> (Data.end () - 10, Data.end ()));
  // A target before the start of the file is refused.
  EXPECT_EQ (StdLib::fseek (In, -1, StdLib::SeekSet), -1);
  EXPECT_EQ (StdLib::fwrite (Tail, 1, 1, In), 0u);   // read-only stream
  StdLib::fclose (In);

  // "w" truncates; missing files and other modes do not open.
  Out = StdLib::fopen (Path.c_str (), "w");
  ASSERT_NE (Out, nullptr);
  StdLib::fwrite ("abc", 1, 3, Out);
  StdLib::fclose (Out);
  std::vector<uint8_t> Now;
  ASSERT_EQ (Storage->ReadFile (Id, "dir\\data.bin", &Now), EFI_SUCCESS);
  EXPECT_EQ (Now, Bytes ("abc"));
  EXPECT_EQ (StdLib::fopen ((std::to_string (Id) + ":/dir/none.bin").c_str (), "r"), nullptr);
  EXPECT_EQ (StdLib::fopen (Path.c_str (), "a"), nullptr);
  EXPECT_EQ (StdLib::fopen ((std::to_string (Id) + ":/dir").c_str (), "r"), nullptr);
}

TEST_F (FileDeviceTest, StdioSmallReadsSeeksAndLargeReadsAgreeWithTheFile)
{
  uint8_t              Id = NewRamDisk ();
  std::string          Path = std::to_string (Id) + ":/big.bin";
  std::vector<uint8_t> Data (200000);
  for (size_t Index = 0; Index < Data.size (); Index++) {
    // Index * 7 alone repeats every 256 bytes. Mixing in Index >> 9 changes the pattern every 512
    // bytes, so byte 0 is 0 but byte 512 is 1, and data from a wrong block shows up.
    Data[Index] = uint8_t ((Index * 7) ^ (Index >> 9));
  }
  ASSERT_EQ (Storage->WriteFile (Id, "big.bin", Data), EFI_SUCCESS);
  auto Slice = [&Data] (size_t From, size_t Count) {
    return std::vector<uint8_t> (Data.begin () + From, Data.begin () + From + Count);
  };

  // Kilobyte reads to the end, the way a digest check reads a file.
  StdLib::FILE *In = StdLib::fopen (Path.c_str (), "rb");
  ASSERT_NE (In, nullptr);
  std::vector<uint8_t> Back, Piece (1024);
  size_t               Got;
  // 200000 is 195 * 1024 + 320, so the 196th read returns 320 bytes and the next one returns 0,
  // which ends the loop.
  while ((Got = StdLib::fread (Piece.data (), 1, Piece.size (), In)) != 0) {
    Back.insert (Back.end (), Piece.begin (), Piece.begin () + Got);
  }
  EXPECT_TRUE (StdLib::feof (In));
  EXPECT_FALSE (StdLib::ferror (In));
  EXPECT_EQ (Back, Data);
  EXPECT_EQ (StdLib::ftell (In), 200000);

  // Positions count what the caller has read, not what the stream read
  // ahead; a relative seek starts from there.
  ASSERT_EQ (StdLib::fseek (In, 65000, StdLib::SeekSet), 0);
  // The read covers 65000 to 66000 and so crosses 65536: 536 bytes lie before the boundary and 464
  // after it.
  ASSERT_EQ (StdLib::fread (Piece.data (), 1, 1000, In), 1000u);   // across the first 64 KB
  EXPECT_EQ (std::vector<uint8_t> (Piece.begin (), Piece.begin () + 1000), Slice (65000, 1000));
  EXPECT_EQ (StdLib::ftell (In), 66000);
  ASSERT_EQ (StdLib::fseek (In, -5000, StdLib::SeekCur), 0);
  EXPECT_EQ (StdLib::ftell (In), 61000);
  ASSERT_EQ (StdLib::fread (Piece.data (), 1, 10, In), 10u);
  EXPECT_EQ (std::vector<uint8_t> (Piece.begin (), Piece.begin () + 10), Slice (61000, 10));

  // A read larger than the read-ahead takes the rest of it, then the file.
  std::vector<uint8_t> Large (100000);
  ASSERT_EQ (StdLib::fread (Large.data (), 1, Large.size (), In), Large.size ());
  EXPECT_EQ (Large, Slice (61010, 100000));
  EXPECT_EQ (StdLib::ftell (In), 161010);
  // 200000 - 161010 leaves 38990 bytes, which is 38 whole items of 1000; the partial 990 bytes are
  // not counted, but the end of the file is still reached.
  EXPECT_EQ (StdLib::fread (Large.data (), 1000, 100, In), 38u);   // whole items only
  EXPECT_TRUE (StdLib::feof (In));
  StdLib::fclose (In);
}

}  // namespace

#include <StdLib/ctype.h>
#include <StdLib/stdlib.h>

namespace {

// Uses plain TEST without the fixture, as these functions need no volumes or boot services set up.
TEST (StdLibConversion, DecimalConversionAndCharacterClasses)
{
  // Leading white space and one sign are accepted, and parsing stops at the first character that
  // is not a digit; with no digits the value is 0.
  struct Case { const char *Text; long Value; } Cases[] = {
    { "12", 12 }, { "  -7x", -7 }, { "+300:", 300 }, { "abc", 0 }, { "", 0 }, { "\t\n42", 42 },
  };
  for (const Case &C : Cases) {
    EXPECT_EQ (StdLib::atoi (C.Text), C.Value) << C.Text;
  }

  char *End = nullptr;
  EXPECT_EQ (StdLib::strtoul ("0x1Fz", &End, 16), 31u);
  EXPECT_EQ (*End, 'z');
  // Base 0 takes the base from the text: the leading 0 selects octal, giving 493 in decimal.
  EXPECT_EQ (StdLib::strtoul ("0755", &End, 0), 0755u);
  // The largest 64-bit value, 2^64 - 1, must convert without being treated as an overflow.
  EXPECT_EQ (StdLib::strtoull ("18446744073709551615", nullptr, 10), 18446744073709551615ull);
  const char *None = "  q";
  EXPECT_EQ (StdLib::strtol (None, &End, 10), 0);
  // End goes back to the very start of the text, before the skipped spaces, which lets a caller
  // tell "no number" from a real 0.
  EXPECT_EQ (End, None);   // no digits: nothing consumed

  for (int C = 0; C < 256; C++) {
    // The class functions may return any non-zero value for a match, so the result is reduced to
    // true or false before comparing.
    EXPECT_EQ (StdLib::isspace (C) != 0, C == ' ' || (C >= 9 && C <= 13)) << C;
    EXPECT_EQ (StdLib::isalnum (C) != 0, (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z')) << C;
    EXPECT_EQ (StdLib::isxdigit (C) != 0, (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F')) << C;
  }

  EXPECT_EQ (StdLib::toupper ('q'), 'Q');
  EXPECT_EQ (StdLib::tolower ('Q'), 'q');
}

}  // namespace
