/** @file
  Module images: the glue's constructors and destructors, unloading a
  failed image, separate globals per image, Unload, and LoadImage from a
  buffer.
**/
#include <DxeTest.h>

#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

#include "DxeTestModules.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Starts small test modules and checks what the emulator keeps of them afterwards. A module
// reports back in two ways: variables it writes while its constructors and destructors run, read
// with HasVariable, and a protocol on its own image handle, fetched with GlobalsOf. The later
// tests go through LoadImage and StartImage instead of StartModule, first from a buffer and then
// from a device path. For the latter, MemoryFs serves files from memory, PeImage builds a bare
// boot loader header, and FileDevicePath builds a path that starts with the disk's own node, which
// is how LoadImage gets from path to file.
class DxeImageTest : public fw::DxeTest {
protected:
  static bool HasVariable (const char16_t *Name)
  {
    return fw::Dxe ().FindVariable (Name, gDxeTestVariableGuid, nullptr);
  }

  // A failed lookup is only recorded, not fatal, and then gives NULL, so a caller that needs a
  // clear stop asserts on the result before using it.
  static DXE_TEST_GLOBALS_PROTOCOL *GlobalsOf (EFI_HANDLE Image)
  {
    VOID  *Interface = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Image, &gDxeTestGlobalsProtocolGuid, &Interface), EFI_SUCCESS);
    return (DXE_TEST_GLOBALS_PROTOCOL *)Interface;
  }
};

TEST_F (DxeImageTest, FailedEntryRunsDestructorsAndIsUnloaded)
{
  EFI_STATUS  Result = EFI_DEVICE_ERROR;
  // The variable decides how the module's entry ends, so it has to exist before StartModule. Its
  // data is the raw bytes of an EFI_STATUS. Without it the same module starts successfully, as the
  // next test shows.
  fw::Dxe ().PutVariable ({ u"EntryResult", gDxeTestVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            std::vector<uint8_t> ((uint8_t *)&Result, (uint8_t *)&Result + sizeof (Result)) });

  // Starts as a non-null value so that the check for NULL below proves StartModule cleared the
  // handle.
  EFI_HANDLE  Image = (EFI_HANDLE)1;
  EXPECT_EQ (StartModule ("DxeTestFailing", &Image), EFI_DEVICE_ERROR);
  EXPECT_EQ (Image, nullptr);
  EXPECT_TRUE (HasVariable (u"RecordLibConstructor"));
  EXPECT_TRUE (HasVariable (u"RecordLibDestructor"));

  EXPECT_TRUE (fw::Dxe ().LoadedImages ().empty ());
  // RTLD_NOLOAD maps nothing: it returns a handle only if the object is still resident, so NULL
  // means that it is gone.
  EXPECT_EQ (dlopen (ModulePath ("DxeTestFailing").c_str (), RTLD_NOW | RTLD_NOLOAD), nullptr)
    << "the shared object is unmapped";
  VOID  *Interface;
  EXPECT_EQ (BS ()->LocateProtocol (&gDxeTestLeftoverProtocolGuid, nullptr, &Interface), EFI_NOT_FOUND)
    << "the interface it left behind went with it";
  UINTN  Count = 0;
  EFI_HANDLE  *Handles;
  ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ (Count, 1u) << "only the emulator's own image handle";
  BS ()->FreePool (Handles);
  fw::Dxe ().AdvanceTime (fw::kNsPerS);   // its timer is gone: nothing jumps into the unmapped image
}

TEST_F (DxeImageTest, SuccessfulEntrySkipsDestructorsAndHasLoadedImage)
{
  EFI_HANDLE  Image = nullptr;
  // No EntryResult variable is set here, so the entry succeeds. The destructors then must not run,
  // since the image stays resident.
  ASSERT_EQ (StartModule ("DxeTestFailing", &Image), EFI_SUCCESS);
  EXPECT_TRUE (HasVariable (u"RecordLibConstructor"));
  EXPECT_FALSE (HasVariable (u"RecordLibDestructor"));
  EXPECT_TRUE (fw::Dxe ().IsImageLoaded (Image));
  EXPECT_EQ (fw::Dxe ().ImageName (Image), "DxeTestFailing");

  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  ASSERT_EQ (BS ()->HandleProtocol (Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded), EFI_SUCCESS);
  EXPECT_EQ (Loaded->SystemTable, ST ());
  EXPECT_EQ (Loaded->ParentHandle, fw::Dxe ().CoreImageHandle ());
  EXPECT_NE (Loaded->ImageBase, nullptr);
  EXPECT_GT (Loaded->ImageSize, 0u);
  ASSERT_NE (Loaded->FilePath, nullptr);
  EXPECT_EQ (Loaded->FilePath->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ (Loaded->FilePath->SubType, MEDIA_FILEPATH_DP);
  // The name follows the node's 4-byte header: type, subtype and a 2-byte length.
  EXPECT_EQ (std::u16string ((const char16_t *)((UINT8 *)Loaded->FilePath + 4)), u"DxeTestFailing.so");
  VOID  *DevicePath;
  EXPECT_EQ (BS ()->HandleProtocol (Image, &gEfiLoadedImageDevicePathProtocolGuid, &DevicePath), EFI_SUCCESS);

  EXPECT_EQ (BS ()->UnloadImage (Image), EFI_UNSUPPORTED) << "the image has no Unload";
  EXPECT_EQ (BS ()->StartImage (Image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "started already";
}

TEST_F (DxeImageTest, TwoImagesLinkingOneLibraryKeepTheirGlobalsApart)
{
  EFI_HANDLE  A = nullptr, B = nullptr, A2 = nullptr;
  ASSERT_EQ (StartModule ("DxeTestGlobalsA", &A), EFI_SUCCESS);
  ASSERT_EQ (StartModule ("DxeTestGlobalsB", &B), EFI_SUCCESS);
  ASSERT_EQ (StartModule ("DxeTestGlobalsA", &A2), EFI_SUCCESS) << "a second instance of the same file";
  DXE_TEST_GLOBALS_PROTOCOL  *Ga  = GlobalsOf (A);
  DXE_TEST_GLOBALS_PROTOCOL  *Gb  = GlobalsOf (B);
  DXE_TEST_GLOBALS_PROTOCOL  *Ga2 = GlobalsOf (A2);
  ASSERT_TRUE (Ga != nullptr && Gb != nullptr && Ga2 != nullptr);

  // The constructor leaves the counter at 1, and two Bump calls take A to 3. Were the library's
  // data shared, B and A2 would show 3 as well.
  EXPECT_EQ (Ga->Value (), 1u) << "each image ran the library constructor on its own copy";
  EXPECT_EQ (Gb->Value (), 1u);
  Ga->Bump ();
  Ga->Bump ();
  EXPECT_EQ (Ga->Value (), 3u);
  EXPECT_EQ (Gb->Value (), 1u);
  EXPECT_EQ (Ga2->Value (), 1u);
  EXPECT_NE (Ga->CounterAddress (), Gb->CounterAddress ());
  EXPECT_NE (Ga->CounterAddress (), Ga2->CounterAddress ());
  EXPECT_EQ (Ga->ImageHandle (), A) << "gImageHandle is each image's own";
  EXPECT_EQ (Gb->ImageHandle (), B);
  EXPECT_EQ (Ga2->ImageHandle (), A2);
  EXPECT_EQ (Gb->BootServices (), BS ());

  //
  // The trace names the image that made a call.
  //
  bool  Seen = false;
  // Other images and other actions are in the trace too, so one matching entry is enough.
  for (const auto &Entry : fw::Dxe ().Trace ()) {
    Seen |= Entry.Caller == "DxeTestGlobalsB" && Entry.Action == "InstallProtocol";
  }
  EXPECT_TRUE (Seen);

  EXPECT_EQ (BS ()->UnloadImage (A), EFI_SUCCESS);
  EXPECT_FALSE (fw::Dxe ().IsImageLoaded (A));
  EXPECT_EQ (Gb->Value (), 1u) << "the other images carry on";
  EXPECT_EQ (Ga2->Bump (), 2u);
  VOID  *Interface;
  // The status tells two cases apart: EFI_INVALID_PARAMETER means the handle itself no longer
  // exists, while a live handle without the protocol gives EFI_UNSUPPORTED, as in the next test
  // before StartImage.
  EXPECT_EQ (BS ()->HandleProtocol (A, &gDxeTestGlobalsProtocolGuid, &Interface), EFI_INVALID_PARAMETER)
    << "Unload took the protocol and the handle went with the image";
}

TEST_F (DxeImageTest, LoadImageFromABufferAndBadImages)
{
  std::ifstream      In (ModulePath ("DxeTestGlobalsB"), std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char>  Bytes ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  ASSERT_FALSE (Bytes.empty ());

  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (BS ()->LoadImage (FALSE, fw::Dxe ().CoreImageHandle (), nullptr, Bytes.data (), Bytes.size (), &Image),
             EFI_SUCCESS);
  VOID  *Interface;
  EXPECT_EQ (BS ()->HandleProtocol (Image, &gDxeTestGlobalsProtocolGuid, &Interface), EFI_UNSUPPORTED)
    << "loaded, not started";
  ASSERT_EQ (BS ()->StartImage (Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (GlobalsOf (Image)->ImageHandle (), Image);

  // Begins with the MZ signature but has no PE header behind it, so the first two bytes alone must
  // not get it accepted.
  char  Text[] = "MZ this is no image at all, just text long enough for a header";
  EXPECT_EQ (BS ()->LoadImage (FALSE, fw::Dxe ().CoreImageHandle (), nullptr, Text, sizeof (Text), &Image),
             EFI_LOAD_ERROR);
  EXPECT_EQ (BS ()->LoadImage (FALSE, fw::Dxe ().CoreImageHandle (), nullptr, nullptr, 0, &Image), EFI_NOT_FOUND);
  EXPECT_EQ (fw::Dxe ().LoadImage ("/nonexistent/Module.so", &Image), EFI_NOT_FOUND);
  std::string  NotElf = ::testing::TempDir () + "not-an-image.so";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadImage opens it.
  std::ofstream (NotElf) << "not an image";
  EXPECT_EQ (fw::Dxe ().LoadImage (NotElf, &Image), EFI_LOAD_ERROR);
  std::remove (NotElf.c_str ());
}

//
// A file system with a few files in memory, enough for LoadImage.
//
struct MemoryFile {
  // Must stay the first member: the callbacks get a pointer to Proto and cast it back to
  // MemoryFile.
  EFI_FILE_PROTOCOL     Proto;
  struct MemoryFs       *Fs;
  // Borrowed from an entry of MemoryFs::Files. A map does not move its entries when others are
  // added, but removing this one would leave the pointer dangling.
  std::vector<uint8_t>  *Data;   // NULL: the root
  size_t                Position;
};

struct MemoryFs {
  // First member for the same reason as in MemoryFile: OpenVolume casts This back to MemoryFs.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL                    Proto;
  // Keyed by the full path with its leading backslash. The match is exact, including case.
  std::map<std::u16string, std::vector<uint8_t>>     Files;
  // Owns every file handed out. The unique_ptr keeps a file's address fixed while the vector
  // grows, as callers hold pointers to its Proto.
  std::vector<std::unique_ptr<MemoryFile>>           Open;

  MemoryFile *NewFile (std::vector<uint8_t> *Data)
  {
    auto  File = std::make_unique<MemoryFile> ();
    // Functions not set below stay NULL, so a loader that needs another one, such as GetInfo,
    // needs it added here.
    std::memset (&File->Proto, 0, sizeof (File->Proto));
    File->Proto.Revision = EFI_FILE_PROTOCOL_REVISION;
    File->Proto.Open     = FileOpen;
    File->Proto.Close    = FileClose;
    File->Proto.Read     = FileRead;
    File->Fs             = this;
    File->Data           = Data;
    File->Position       = 0;
    Open.push_back (std::move (File));
    return Open.back ().get ();
  }

  static EFI_STATUS EFIAPI OpenVolume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root)
  {
    *Root = &((MemoryFs *)This)->NewFile (nullptr)->Proto;
    return EFI_SUCCESS;
  }

  // Name is looked up as a full path whichever file This is, so nothing is resolved relative to a
  // directory. A mode other than plain read also gives EFI_NOT_FOUND.
  static EFI_STATUS EFIAPI FileOpen (EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode, UINT64)
  {
    MemoryFs  *Fs = ((MemoryFile *)This)->Fs;
    auto      It  = Fs->Files.find (Name);
    if ((It == Fs->Files.end ()) || (Mode != EFI_FILE_MODE_READ)) {
      return EFI_NOT_FOUND;
    }
    *New = &Fs->NewFile (&It->second)->Proto;
    return EFI_SUCCESS;
  }

  // Frees nothing: the file stays in Open until the MemoryFs is destroyed.
  static EFI_STATUS EFIAPI FileClose (EFI_FILE_PROTOCOL *This)
  {
    return EFI_SUCCESS;
  }

  // Size is the room in Buffer on entry and the bytes copied on return. With 0x200 bytes of data,
  // a read of 0x300 returns 0x200 and the next returns 0 with EFI_SUCCESS, which is how end of
  // file is reported. This must be a file with data, not the root.
  static EFI_STATUS EFIAPI FileRead (EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer)
  {
    auto    *File = (MemoryFile *)This;
    size_t  Left  = File->Data->size () - File->Position;
    *Size = std::min<size_t> (*Size, Left);
    std::memcpy (Buffer, File->Data->data () + File->Position, *Size);
    File->Position += *Size;
    return EFI_SUCCESS;
  }

  MemoryFs ()
  {
    Proto.Revision   = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    Proto.OpenVolume = OpenVolume;
  }
};

// Builds only the headers needed to recognise a PE file: the field at 0x3C points to the PE
// signature at 0x80, and the machine follows it, low byte first, so 0x8664 is stored as 64 86. The
// rest is zero, so there is no code to run.
std::vector<uint8_t> PeImage (uint16_t Machine)
{
  std::vector<uint8_t>  Image (0x200, 0);
  Image[0]    = 'M';
  Image[1]    = 'Z';
  Image[0x3C] = 0x80;
  std::memcpy (&Image[0x80], "PE\0\0", 4);
  Image[0x84] = (uint8_t)Machine;
  Image[0x85] = (uint8_t)(Machine >> 8);
  return Image;
}

// Device path: the disk's node, then one file-path node per part.
std::vector<uint8_t> FileDevicePath (std::initializer_list<std::u16string> Parts)
{
  // These six bytes must equal the first node of the disk's own path in the test below, or the
  // path no longer leads to that disk.
  std::vector<uint8_t>  Path = { HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x17 };
  for (const std::u16string &Part : Parts) {
    // Header, then two bytes per character and for the terminator: "bootx64.efi" has 11
    // characters, so 4 + 12 * 2 = 28.
    size_t  Length = 4 + (Part.size () + 1) * 2;
    Path.insert (Path.end (), { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (uint8_t)Length, (uint8_t)(Length >> 8) });
    for (char16_t Ch : Part) {
      Path.push_back ((uint8_t)Ch);
      Path.push_back ((uint8_t)(Ch >> 8));
    }
    Path.insert (Path.end (), { 0, 0 });
  }
  Path.insert (Path.end (), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
  return Path;
}

TEST_F (DxeImageTest, LoadImageReadsFilesAndHandsBootLoadersToTheStarter)
{
  MemoryFs  Fs;
  Fs.Files[u"\\EFI\\Boot\\bootx64.efi"] = PeImage (0x8664);
  Fs.Files[u"\\EFI\\ia32.efi"]          = PeImage (0x014C);
  std::ifstream  In (ModulePath ("DxeTestGlobalsA"), std::ios::binary);
  Fs.Files[u"\\EFI\\Module.so"].assign (std::istreambuf_iterator<char> (In), std::istreambuf_iterator<char> ());

  // The same node as in FileDevicePath, followed at once by the end node. What remains of a file's
  // path after this prefix names the file on the disk.
  std::vector<uint8_t>  DiskPath = { HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x17,
                                     END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 };
  EFI_HANDLE  Disk = nullptr;
  ASSERT_EQ (BS ()->InstallMultipleProtocolInterfaces (&Disk, &gEfiDevicePathProtocolGuid, DiskPath.data (),
                                                       &gEfiSimpleFileSystemProtocolGuid, &Fs.Proto, nullptr),
             EFI_SUCCESS);
  EFI_HANDLE  Parent = fw::Dxe ().CoreImageHandle ();

  // Split over two nodes on purpose: the parts must be joined with a single backslash to match the
  // key in Fs.Files, and the recorded FilePath below shows the result.
  auto        LoaderPath = FileDevicePath ({ u"\\EFI\\Boot", u"bootx64.efi" });
  EFI_HANDLE  Loader     = nullptr;
  ASSERT_EQ (BS ()->LoadImage (TRUE, Parent, (EFI_DEVICE_PATH_PROTOCOL *)LoaderPath.data (), nullptr, 0, &Loader),
             EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  ASSERT_EQ (BS ()->HandleProtocol (Loader, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded), EFI_SUCCESS);
  EXPECT_EQ (Loaded->DeviceHandle, Disk);
  EXPECT_EQ (Loaded->ImageSize, 0x200u);
  // Loading only records the boot loader. Nothing runs it until StartImage passes it to the
  // starter.
  ASSERT_EQ (fw::Dxe ().ForeignImages ().size (), 1u);
  EXPECT_EQ (fw::Dxe ().ForeignImages ()[0].FilePath, "\\EFI\\Boot\\bootx64.efi");
  EXPECT_FALSE (fw::Dxe ().ForeignImages ()[0].Started);

  std::vector<uint8_t>  Started;
  fw::Dxe ().SetForeignImageStarter ([&] (const fw::DxeForeignImage &Image) {
    // Copies the bytes so that they can be compared after StartImage has returned and the image is
    // unloaded.
    Started = Image.Bytes;
    return EFI_SUCCESS;
  });
  EXPECT_EQ (BS ()->StartImage (Loader, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Started, PeImage (0x8664));
  EXPECT_TRUE (fw::Dxe ().ForeignImages ()[0].Started);
  EXPECT_FALSE (fw::Dxe ().IsImageLoaded (Loader)) << "a boot loader that returns is unloaded";

  // A module's shared object from the same disk takes the other route: it is loaded as an image
  // and its own entry runs, which the protocol on its handle proves.
  auto  ModulePathOnDisk = FileDevicePath ({ u"\\EFI\\Module.so" });
  EFI_HANDLE  Module = nullptr;
  ASSERT_EQ (BS ()->LoadImage (TRUE, Parent, (EFI_DEVICE_PATH_PROTOCOL *)ModulePathOnDisk.data (), nullptr, 0, &Module),
             EFI_SUCCESS);
  ASSERT_EQ (BS ()->StartImage (Module, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (GlobalsOf (Module)->ImageHandle (), Module);

  auto  Missing = FileDevicePath ({ u"\\EFI\\Missing.efi" });
  auto  Ia32    = FileDevicePath ({ u"\\EFI\\ia32.efi" });
  EFI_HANDLE  Image;
  EXPECT_EQ (BS ()->LoadImage (TRUE, Parent, (EFI_DEVICE_PATH_PROTOCOL *)Missing.data (), nullptr, 0, &Image), EFI_NOT_FOUND);
  // Unlike the missing file, this one is found and read, and then refused for its IA32 machine
  // type, hence the different status.
  EXPECT_EQ (BS ()->LoadImage (TRUE, Parent, (EFI_DEVICE_PATH_PROTOCOL *)Ia32.data (), nullptr, 0, &Image), EFI_UNSUPPORTED);
}

}  // namespace
