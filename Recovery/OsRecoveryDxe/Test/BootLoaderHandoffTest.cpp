/** @file
  Boot-loader hand-off on emulated disks with the project's test boot loader
  and the emulator's PE/COFF loader: the launcher on the image RAM disk
  (paths up to 128 characters), the first boot loader named by
  "NetvBootLoaderInfoList", the search of the EFI System Partitions for the
  service-OS loader, and the RAM-disk sizes of a plan.
**/
#include "RecoveryFixture.h"

#include <GptDisk.h>
#include <PeLoader.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../DownloadSequence.h"

namespace RecoveryTest {
namespace {

// Drives LoadFromImageDisk against an emulated GPT disk and checks what it leaves behind:
// mLoadedImage, the status lines, the console text and the loader variable. The base fixture
// offers one labelled image partition with a launcher, so a call counts down and loads from there.
// The derived fixture adds a data partition, two system partitions and the variable, and the same
// call then runs a first loader and searches the system partitions. Loading and starting are told
// apart by counting the line that the test loader prints when it runs. The driver's globals and
// the emulator's console outlast a single call, so tests that call more than once reset the
// globals or compare counts. The last test needs no disk and passes hand-built lists to
// SizeRamDisks.
const EFI_GUID kLoaderInfoGuid = { 0x0DB022DD, 0x9CE0, 0x45CC, { 0xB9, 0x2D, 0x39, 0xDA, 0x64, 0xE4, 0xB4, 0xAE } };
const EFI_GUID kDataPartition  = { 0x1F0B3C57, 0x5A61, 0x4E0C, { 0x9D, 0x2E, 0x61, 0x0A, 0x77, 0x3C, 0x21, 0x05 } };
const EFI_GUID kEsp1           = { 0x2A4C6E81, 0x1B3D, 0x4F5A, { 0x8C, 0x9E, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x51 } };
// Also used for the wrongly labelled partition in ImageDiskMustBeLabelledZelkRamDisk. That test
// runs on the base fixture, which adds no system partitions, so the GUID still occurs once on its
// disk.
const EFI_GUID kEsp2           = { 0x2A4C6E81, 0x1B3D, 0x4F5A, { 0x8C, 0x9E, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x52 } };
const EFI_GUID kImageDisk      = { 0x3B5D7F92, 0x2C4E, 0x4A6B, { 0x9D, 0xAF, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60 } };

// Printed by the test loader when it runs. A count that stays the same after a load means that the
// image was loaded but not started.
const char kLine[]          = "Test boot loader running:";
const char kServiceOsPath[] = "EFI/Zelk/FMO/bootx64.efi";

// A file that cannot be opened gives an empty vector and no error, which is why SetUp asserts that
// the result is not empty. Binary mode keeps the image bytes unchanged.
std::vector<uint8_t> LoaderBytes ()
{
  std::ifstream       In (FW_TEST_BOOT_LOADER, std::ios::binary);
  std::ostringstream  Out;
  Out << In.rdbuf ();
  std::string  S = Out.str ();
  return std::vector<uint8_t> (S.begin (), S.end ());
}

// The search resumes one character after each hit, so overlapping hits would count too. kLine
// cannot overlap itself, so for it the result is the number of times a loader ran.
size_t Count (const std::string &Text, const std::string &What)
{
  size_t  N = 0;
  for (size_t At = Text.find (What); At != std::string::npos; At = Text.find (What, At + 1)) {
    N++;
  }
  return N;
}

class BootLoaderHandoffTest : public RecoveryFixture {
protected:
  void SetUp () override
  {
    // The base set-up has to run first, because the lines below already use its storage and boot
    // services.
    RecoveryFixture::SetUp ();
    fw::pe::InstallPeLoader ();
    Loader = LoaderBytes ();
    ASSERT_FALSE (Loader.empty ());
    Disk = std::make_unique<fw::disk::GptDisk> (BS (), *Storage, 0);
    // The size is 64 MB, and the final 20 is the media id by which WriteFile and Context.ImageDisk
    // address this partition. The partition must exist before the launcher is written to it.
    Image = Disk->AddPartition (fw::disk::kBasicDataTypeGuid, kImageDisk, "ZELKRAMDISK", 64 << 20, 20).Handle;
    ASSERT_EQ (LocateRecoveryUi (), EFI_SUCCESS);
    ZeroMem (&Context, sizeof (Context));
    Context.Ui              = mRecoveryUi;
    Context.StorageRecord   = &StorageRecord;
    Context.ImageDisk.Handle  = Image;
    Context.ImageDisk.MediaId = 20;
    // The default path and the file written on the next line must name the same file, as tests
    // that leave BootPath alone expect the load to succeed.
    AsciiStrCpyS (Context.BootPath, sizeof (Context.BootPath), DEFAULT_BOOT_PATH);
    ASSERT_EQ (Storage->WriteFile (20, "EFI/Boot/bootx64.efi", Loader), EFI_SUCCESS);
    // These globals belong to the driver and live as long as the test process, so a value from an
    // earlier test could otherwise satisfy a check in a later one.
    ZeroMem (mBootPathCopy, sizeof (mBootPathCopy));
    mServiceOsVolume = nullptr;
  }

  // Puts the variable straight into the emulator's store. Its data is the characters of the path
  // without a terminator, so the code under test has to take the length from the variable's size.
  void SetLoaderVariable (const std::string &Path,
                          UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                              EFI_VARIABLE_RUNTIME_ACCESS)
  {
    fw::DxeVariable  V;
    V.Name       = u"NetvBootLoaderInfoList";
    V.Guid       = kLoaderInfoGuid;
    V.Attributes = Attributes;
    V.Data.assign (Path.begin (), Path.end ());
    fw::Dxe ().PutVariable (V);
  }

  bool LoaderVariableExists () const
  {
    return fw::Dxe ().FindVariable (u"NetvBootLoaderInfoList", kLoaderInfoGuid, nullptr);
  }

  // The device the image held for action 1 was read from.
  EFI_HANDLE LoadedFrom () const
  {
    // Matches the held image handle against the emulator's records of loaded images. The null test
    // keeps a record without a handle from matching when nothing is loaded.
    for (auto &F : fw::Dxe ().ForeignImages ()) {
      if ((F.Handle == mLoadedImage) && (mLoadedImage != nullptr)) {
        return F.Device;
      }
    }
    return nullptr;
  }

  // The same bytes serve as launcher, first loader and service-OS loader. Tests therefore tell
  // them apart by the device they came from and by the number of printed lines, not by content.
  std::vector<uint8_t>              Loader;
  std::unique_ptr<fw::disk::GptDisk> Disk;
  EFI_HANDLE                        Image = nullptr;
  RECOVERY_CONTEXT                  Context;
};

TEST_F (BootLoaderHandoffTest, LauncherPathsOnTheImageRamDisk)
{
  // The fixed parts "/EFI/" and ".efi" take 5 + 4 = 9 characters, so 119 letters make a path of
  // 128 characters and 120 letters one of 129.
  std::string  Long128 = "/EFI/" + std::string (128 - 9, 'L') + ".efi";
  std::string  Long129 = "/EFI/" + std::string (129 - 9, 'L') + ".efi";
  ASSERT_EQ (Long128.size (), 128u);
  ASSERT_EQ (Storage->WriteFile (20, "EFI/x/start.efi", Loader), EFI_SUCCESS);
  ASSERT_EQ (Storage->WriteFile (20, Long128.substr (1), Loader), EFI_SUCCESS);
  // The longer file really is on the disk, so its EFI_NOT_FOUND comes from the length of the path
  // and not from a missing file.
  ASSERT_EQ (Storage->WriteFile (20, Long129.substr (1), Loader), EFI_SUCCESS);

  struct {
    std::string Path;
    EFI_STATUS  Expected;
  } Cases[] = {
    { "/EFI/x/start.efi", EFI_SUCCESS },
    { DEFAULT_BOOT_PATH, EFI_SUCCESS },
    { Long128, EFI_SUCCESS },
    { Long129, EFI_NOT_FOUND },          // longer than 128: a missing loader, never the default one
    { "/EFI/x/absent.efi", EFI_NOT_FOUND },
  };
  for (auto &C : Cases) {
    // UnloadImage gets the handle by value and cannot clear this global. Without the reset a
    // failing case would still see the handle of the case before it.
    mLoadedImage = nullptr;
    // Status lines of the previous case would otherwise satisfy HasStatus in this one.
    Ui->ClearTranscript ();
    AsciiStrCpyS (Context.BootPath, sizeof (Context.BootPath), C.Path.c_str ());
    EXPECT_EQ (LoadFromImageDisk (&Context), C.Expected) << C.Path;
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_NE (mLoadedImage, nullptr) << C.Path;
      EXPECT_EQ (LoadedFrom (), Image) << C.Path;
      std::string  Backslashed = C.Path;
      // The image is expected under a path with backslashes: "/EFI/x/start.efi" is recorded as
      // "\EFI\x\start.efi".
      std::replace (Backslashed.begin (), Backslashed.end (), '/', '\\');
      EXPECT_EQ (fw::Dxe ().ForeignImages ().back ().FilePath, Backslashed);
      EXPECT_TRUE (HasStatus ("System is booting to Fixmora OS Recovery image in: 1 seconds"));
      BS ()->UnloadImage (mLoadedImage);
    } else {
      EXPECT_EQ (mLoadedImage, nullptr) << C.Path;
      EXPECT_TRUE (HasStatus ("Boot file not found. System is going to rest!!!")) << C.Path;
    }
  }
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 0u);   // loaded, never started
}

TEST_F (BootLoaderHandoffTest, CountdownOfFiveSecondsBeforeTheLoad)
{
  uint64_t  Start = NowUs ();
  ASSERT_EQ (LoadFromImageDisk (&Context), EFI_SUCCESS);
  // Only a lower bound is checked, since the load itself may add time to the countdown.
  EXPECT_GE (NowUs () - Start, 5 * kSecond);
  std::vector<size_t>  At;
  const auto           &Lines = Ui->Transcript ();
  // Takes the position of the first line for each of 5, 4, 3, 2 and 1. The positions come out
  // sorted only if the countdown was shown in falling order, and the assertion stops the test
  // before a missing line could be recorded.
  for (int N = 5; N >= 1; N--) {
    std::string  Text = "System is booting to Fixmora OS Recovery image in: " + std::to_string (N) + " seconds";
    auto         Found = std::find_if (Lines.begin (), Lines.end (),
                                       [&] (const std::string &L) { return L.find (Text) != std::string::npos; });
    ASSERT_NE (Found, Lines.end ()) << N;
    At.push_back (size_t (Found - Lines.begin ()));
  }
  EXPECT_TRUE (std::is_sorted (At.begin (), At.end ()));
}

// The label used here lacks just the letter I. The first eight letters, "ZELKRAMD", are the same,
// so a comparison of only those would wrongly accept the volume.
TEST_F (BootLoaderHandoffTest, ImageDiskMustBeLabelledZelkRamDisk)
{
  // The same files on a volume with another label are not the image.
  EFI_HANDLE  Other = Disk->AddPartition (fw::disk::kBasicDataTypeGuid, kEsp2, "ZELKRAMDSK", 16 << 20, 21).Handle;
  ASSERT_EQ (Storage->WriteFile (21, "EFI/Boot/bootx64.efi", Loader), EFI_SUCCESS);
  // Handle and media id must change together, because SetUp pointed both at the proper image
  // partition.
  Context.ImageDisk.Handle  = Other;
  Context.ImageDisk.MediaId = 21;
  EXPECT_EQ (LoadFromImageDisk (&Context), EFI_NOT_FOUND);
  EXPECT_EQ (mLoadedImage, nullptr);
  EXPECT_TRUE (HasStatus ("Boot file not found. System is going to rest!!!"));
}

TEST_F (BootLoaderHandoffTest, ActionOneStartsTheLoadedLauncher)
{
  ASSERT_EQ (LoadFromImageDisk (&Context), EFI_SUCCESS);
  // The callback reads driver state, so the status is set here and does not depend on what ran
  // before this test.
  mKeptStatus = EFI_SUCCESS;
  EXPECT_EQ (RecoveryActionCallback (1), EFI_SUCCESS);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 1u) << fw::Dxe ().ConsoleText ();
}

TEST_F (BootLoaderHandoffTest, DamagedLauncherIsNotLoaded)
{
  // The bytes at 0x3C hold the PE header offset in little-endian order, so F0 FF makes its low
  // half 0xFFF0, or 65520. The file is still found and read, hence EFI_LOAD_ERROR and not
  // EFI_NOT_FOUND.
  std::vector<uint8_t>  Damaged = Loader;
  Damaged[0x3C] = 0xF0;   // PE header offset past the end
  Damaged[0x3D] = 0xFF;
  ASSERT_EQ (Storage->WriteFile (20, "EFI/Boot/bootx64.efi", Damaged), EFI_SUCCESS);
  EXPECT_EQ (LoadFromImageDisk (&Context), EFI_LOAD_ERROR);
  EXPECT_EQ (mLoadedImage, nullptr);
}

//
// With "NetvBootLoaderInfoList": the first boot loader runs at once, then
// the service-OS loader on a system partition is loaded for action 1.
//
class FirstBootLoaderTest : public BootLoaderHandoffTest {
protected:
  void SetUp () override
  {
    // Creates Disk and the image partition, which the AddPartition calls below depend on.
    BootLoaderHandoffTest::SetUp ();
    Data = Disk->AddPartition (fw::disk::kBasicDataTypeGuid, kDataPartition, "DATA", 16 << 20, 21).Handle;
    Esp1 = Disk->AddPartition (fw::disk::kEspTypeGuid, kEsp1, "ESP1", 16 << 20, 22).Handle;
    Esp2 = Disk->AddPartition (fw::disk::kEspTypeGuid, kEsp2, "ESP2", 16 << 20, 23).Handle;
    ASSERT_EQ (Storage->WriteFile (21, "EFI/first/first.efi", Loader), EFI_SUCCESS);
    // The first loader is written to the data partition only, so it is found only when the lookup
    // uses this handle.
    StorageRecord.StorageHandle = Data;
    // With the variable present the launcher on the image partition is passed over, although it is
    // still there.
    SetLoaderVariable ("\\EFI\\first\\first.efi");
  }

  EFI_HANDLE Data = nullptr;
  EFI_HANDLE Esp1 = nullptr;
  EFI_HANDLE Esp2 = nullptr;
};

TEST_F (FirstBootLoaderTest, ServiceOsLoaderOnAnySystemPartition)
{
  struct {
    const char *What;
    bool       OnFirst;
    bool       OnSecond;
    EFI_STATUS Expected;
  } Cases[] = {
    { "only the first partition holds it", true, false, EFI_SUCCESS },
    { "only the second partition holds it", false, true, EFI_SUCCESS },
    { "both hold it", true, true, EFI_SUCCESS },
    { "none holds it", false, false, EFI_NOT_FOUND },
  };
  for (auto &C : Cases) {
    // The disk is shared by all rows, so files of the previous row have to go first. In the first
    // row there is nothing to remove.
    Storage->Remove (22, kServiceOsPath);
    Storage->Remove (23, kServiceOsPath);
    if (C.OnFirst) {
      ASSERT_EQ (Storage->WriteFile (22, kServiceOsPath, Loader), EFI_SUCCESS);
    }
    if (C.OnSecond) {
      ASSERT_EQ (Storage->WriteFile (23, kServiceOsPath, Loader), EFI_SUCCESS);
    }
    // Each call deletes the variable, so every row has to set it again.
    SetLoaderVariable ("\\EFI\\first\\first.efi");
    // The console text keeps growing over the rows, so runs are measured as a difference and not
    // as a total.
    size_t  Before = Count (fw::Dxe ().ConsoleText (), kLine);
    mLoadedImage   = nullptr;
    Ui->ClearTranscript ();

    EXPECT_EQ (LoadFromImageDisk (&Context), C.Expected) << C.What;
    // One more line, not two, also proves that the service-OS loader was only loaded, since it
    // would print the same text. The row without that loader gets its line as well, because the
    // first loader runs before the search.
    EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), Before + 1) << C.What << ": the first loader ran once";
    EXPECT_FALSE (LoaderVariableExists ()) << C.What;
    EXPECT_TRUE (HasStatus ("Hand off to Zelk first boot loader.")) << C.What;
    if (C.Expected == EFI_SUCCESS) {
      // When both partitions hold the file the second one is expected to win, so the third row
      // checks for Esp2.
      EXPECT_EQ (LoadedFrom (), C.OnSecond ? Esp2 : Esp1) << C.What;
      EXPECT_EQ (mServiceOsVolume, C.OnSecond ? Esp2 : Esp1) << C.What;
      BS ()->UnloadImage (mLoadedImage);
    } else {
      EXPECT_EQ (mLoadedImage, nullptr) << C.What;
    }
  }
}

TEST_F (FirstBootLoaderTest, TheFirstLoaderRunsOnceWhateverItsVariablesAttributes)
{
  // The earlier stage chose the variable's attributes; the delete names
  // them, so the variable is gone and a later recovery boots as usual.
  ASSERT_EQ (Storage->WriteFile (22, kServiceOsPath, Loader), EFI_SUCCESS);
  // The sets are the usual three attributes, the same without non-volatile, and the same without
  // runtime access. A delete with one fixed set of attributes would pass for only one of them.
  for (UINT32 Attributes : { (UINT32)(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
                             (UINT32)(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
                             (UINT32)(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS) }) {
    SCOPED_TRACE (Attributes);
    SetLoaderVariable ("\\EFI\\first\\first.efi", Attributes);
    size_t  Before = Count (fw::Dxe ().ConsoleText (), kLine);
    mLoadedImage   = nullptr;
    EXPECT_EQ (LoadFromImageDisk (&Context), EFI_SUCCESS);
    EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), Before + 1);
    EXPECT_FALSE (LoaderVariableExists ());
    BS ()->UnloadImage (mLoadedImage);

    // The second call runs without setting the variable again and must take the ordinary route
    // through the image disk.
    mLoadedImage = nullptr;
    Ui->ClearTranscript ();
    EXPECT_EQ (LoadFromImageDisk (&Context), EFI_SUCCESS);
    EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), Before + 1) << "the first loader did not run again";
    EXPECT_EQ (LoadedFrom (), Image) << "the launcher of the image RAM disk";
    EXPECT_TRUE (HasStatus ("System is booting to Fixmora OS Recovery image in: 1 seconds"));
    BS ()->UnloadImage (mLoadedImage);
  }

  // A variable that cannot be deleted does not start its loader: it would
  // start it again at every recovery.
  fw::Dxe ().LockVariable (u"NetvBootLoaderInfoList", kLoaderInfoGuid);
  // The variable was locked just before, and the test relies on PutVariable still storing it, so
  // that only the delete by the code under test is refused.
  SetLoaderVariable ("\\EFI\\first\\first.efi");
  size_t  Before = Count (fw::Dxe ().ConsoleText (), kLine);
  mLoadedImage   = nullptr;
  // The delete error is returned before the loader starts, so the count stays the same. There is
  // no fallback to the image launcher either, although that file is present.
  EXPECT_EQ (LoadFromImageDisk (&Context), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), Before);
  EXPECT_EQ (mLoadedImage, nullptr);
}

TEST_F (FirstBootLoaderTest, FirstLoaderThatFailsToLoadEndsTheHandOff)
{
  std::vector<uint8_t>  Damaged = Loader;
  Damaged.resize (Damaged.size () / 3);
  ASSERT_EQ (Storage->WriteFile (21, "EFI/first/first.efi", Damaged), EFI_SUCCESS);
  // The service-OS loader is in place, so its absence cannot be what ends the hand-off.
  ASSERT_EQ (Storage->WriteFile (22, kServiceOsPath, Loader), EFI_SUCCESS);
  EXPECT_EQ (LoadFromImageDisk (&Context), EFI_LOAD_ERROR);
  // The variable goes even when its loader is damaged, so a later recovery does not try the same
  // file again.
  EXPECT_FALSE (LoaderVariableExists ());
  EXPECT_EQ (mLoadedImage, nullptr);
  EXPECT_FALSE (HasStatus ("Hand off to Zelk service OS boot loader."));
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 0u);
}

TEST_F (FirstBootLoaderTest, VolumeChosenByPartitionSignature)
{
  // The record names the data partition by its GPT signature while the
  // current storage is another disk.
  StorageRecord.StorageHandle   = Esp2;
  // The file first.efi is not on Esp2, the current storage, so the single run counted below is
  // possible only if the signature selects the data partition.
  EFI_GUID  Signature           = kDataPartition;
  StorageRecord.VolumeSignature = &Signature;
  StorageRecord.VolumeHandle    = nullptr;
  ASSERT_EQ (Storage->WriteFile (22, kServiceOsPath, Loader), EFI_SUCCESS);

  EXPECT_EQ (LoadFromImageDisk (&Context), EFI_SUCCESS);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 1u);
  EXPECT_EQ (StorageRecord.VolumeHandle, nullptr);   // the selection is restored
  EXPECT_EQ (LoadedFrom (), Esp1);
}

TEST_F (FirstBootLoaderTest, SingleSystemPartitionBySignature)
{
  EFI_GUID  Esp = fw::disk::kEspTypeGuid;
  StorageRecord.StorageHandle = Data;
  // With two system partitions the one-handle locate fails and the current
  // selection (the storage disk) stays.
  EXPECT_EQ (SelectVolumeBySignature (&Esp), nullptr);
  EXPECT_EQ (StorageRecord.VolumeHandle, Data);
  ASSERT_NE (StorageRecord.VolumeSignature, nullptr);
  EXPECT_TRUE (CompareGuid (StorageRecord.VolumeSignature, &Esp) == FALSE);   // the storage disk's own signature
  // Passing back the null that the select call returned clears the selection again.
  EXPECT_EQ (RestoreSelectedVolume (nullptr), EFI_SUCCESS);
  EXPECT_EQ (StorageRecord.VolumeHandle, nullptr);
}

//
// RAM-disk sizes of a plan: the image disk holds every file with 200 MB to
// spare (1024 MB at least), the download disk the largest with 200 MB to
// spare (750 MB at least).
//
TEST (RamDiskSizes, Boundaries)
{
  const uint64_t  MB = 1ull << 20;
  // The image disk gets its spare 200 MB only from a total of 1025 whole megabytes: one byte less
  // gives 1024, while 1025 gives 1225. For the download disk, 786432000 bytes are 750 MB. Adding
  // 1048526, which is 50 short of a megabyte, already counts as 751 and gives 951, while one byte
  // less stays at 750.
  struct {
    std::vector<uint64_t> Sizes;
    UINT32                ImageMb;
    UINT32                DownloadMb;
  } Cases[] = {
    { { 1025 * MB - 1 }, 1024, 1025 + 200 },
    { { 1025 * MB }, 1025 + 200, 1025 + 200 },
    { { 512 * MB, 513 * MB - 1 }, 1024, 750 },
    { { 512 * MB, 513 * MB }, 1025 + 200, 750 },
    { { 786432000ull }, 1024, 750 },
    { { 786432000ull + 1048526ull }, 1024, 951 },
    { { 786432000ull + 1048525ull }, 1024, 750 },
    { { 10, 20, 30 }, 1024, 750 },
    // Sizes the reply declares: the sum saturates instead of wrapping to a
    // small disk, and a disk too large to ask for is asked for at the
    // largest size (which the storage service refuses).
    { { 1ull << 63, 1ull << 63 }, MAX_UINT32, MAX_UINT32 },
    { { ~0ull - 10, 100 }, MAX_UINT32, MAX_UINT32 },
    { { ~0ull - 10 }, MAX_UINT32, MAX_UINT32 },
    { { 5000000ull * 1024 * MB }, MAX_UINT32, MAX_UINT32 },
  };
  for (auto &C : Cases) {
    // Both vectors get their full size at once, because the nodes point into them and a later
    // growth would move the elements.
    std::vector<DOWNLOAD_ITEM>  Items (C.Sizes.size ());
    std::vector<PLAN_NODE>      Nodes (C.Sizes.size ());
    for (size_t I = 0; I < C.Sizes.size (); I++) {
      std::memset (&Items[I], 0, sizeof (Items[I]));
      Items[I].Size = C.Sizes[I];
      Nodes[I].Item = &Items[I];
      // The last node gets a null link, which ends the list.
      Nodes[I].Next = (I + 1 < Nodes.size ()) ? &Nodes[I + 1] : nullptr;
    }
    UINT32  ImageMb    = 0;
    UINT32  DownloadMb = 0;
    // Without saturation 2^63 + 2^63 would wrap to 0, and the row with 100 would wrap to 89, so
    // both would end at the 1024 MB minimum. The last row fits in 64 bits, but its 5120000000 MB
    // do not fit in a UINT32.
    SizeRamDisks (&Nodes[0], &ImageMb, &DownloadMb);
    EXPECT_EQ (ImageMb, C.ImageMb) << C.Sizes[0];
    EXPECT_EQ (DownloadMb, C.DownloadMb) << C.Sizes[0];
  }
}

}  // namespace
}  // namespace RecoveryTest
