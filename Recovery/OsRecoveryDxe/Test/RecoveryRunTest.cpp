/** @file
  Whole recovery runs through the menu callback: the connection manager and
  the recovery application as module images on the emulated network, the
  real download service over HTTPS to the loopback recovery service, the
  storage service's RAM disks, the archive service, and the project's test
  boot loader run by the emulator's PE/COFF loader.
**/
#include <DxeTest.h>
#include <GptDisk.h>
#include <RecoveryScenario.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cstring>
#include <memory>
#include <optional>


namespace {

const EFI_GUID kRamDiskVendor = { 0x7E843A7D, 0x77E1, 0x4851, { 0xB8, 0x15, 0x7A, 0xD6, 0x53, 0x49, 0x1C, 0x9E } };
const char     kLine[]        = "Test boot loader running:";

Emulator::TestPki *gPki;

class PkiEnvironment : public ::testing::Environment {
public:
  void SetUp () override { gPki = new Emulator::TestPki (Emulator::RecoveryScenario::DefaultHost ()); }
  void TearDown () override { delete gPki; }
};

size_t Count (const std::string &Text, const std::string &What)
{
  size_t  N = 0;
  for (size_t At = Text.find (What); At != std::string::npos; At = Text.find (What, At + 1)) {
    N++;
  }
  return N;
}

class RecoveryRunTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    fw::VirtualClock::Instance ().SetReadStepNs (10 * fw::kNsPerMs);
    Emulator::RecoveryScenarioOptions  Options;
    Options.NetworkConnectImage = ModulePath ("NetworkConnectDxe");
    Options.OsRecoveryImage     = ModulePath ("OsRecoveryDxe");
    Recovery = std::make_unique<Emulator::RecoveryScenario> (*gPki, Options);
    Spec     = Emulator::RecoveryImageSpec::Default (FW_TEST_BOOT_LOADER);
  }

  void TearDown () override
  {
    if (HasFailure ()) {
      std::printf ("---- recovery screen ----\n");
      for (auto &Line : Recovery->Ui->Transcript ()) {
        std::printf ("%s\n", Line.c_str ());
      }
      std::printf ("---- disks ----\n");
      for (auto &D : Recovery->Storage->Disks ()) {
        std::printf ("media %u %s %u MB kind %u\n", D.MediaId, D.Label.c_str (), D.SizeMb, D.Kind);
      }
      std::printf ("---- service requests ----\n");
      for (auto &Line : Recovery->Requests ()) {
        std::printf ("%s\n", Line.c_str ());
      }
    }
    Recovery.reset ();
    fw::DxeTest::TearDown ();
  }

  void Start ()
  {
    Recovery->PublishImage (Spec);
    Recovery->StartModules ();
    Recovery->Connect ();
  }

  std::optional<fw::storage::DiskInfo> DiskLabelled (const std::string &Label) const
  {
    std::optional<fw::storage::DiskInfo>  Found;
    for (auto &D : Recovery->Storage->Disks ()) {
      if (D.Label == Label) {
        Found = D;
      }
    }
    return Found;
  }

  // Any line of the recovery screen's transcript that holds Text.
  bool Shown (const std::string &Text) const
  {
    for (auto &Line : Recovery->Ui->Transcript ()) {
      if (Line.find (Text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  size_t FileRequests (const std::string &Name) const
  {
    size_t  N = 0;
    for (auto &R : Recovery->Requests ()) {
      N += (R.find ("/files/" + Name + " ") != std::string::npos);
    }
    return N;
  }

  std::unique_ptr<Emulator::RecoveryScenario> Recovery;
  Emulator::RecoveryImageSpec                 Spec;
};

TEST_F (RecoveryRunTest, EmptyReplyBodyEndsTheRunWithoutALoad)
{
  Start ();
  Recovery->SetReplyBody ("");
  EXPECT_EQ (Recovery->Pick (0), EFI_NOT_FOUND);
  EXPECT_FALSE (DiskLabelled ("ZELKRAMDISK").has_value ());
  EXPECT_TRUE (fw::Dxe ().ForeignImages ().empty ());
  EXPECT_FALSE (Shown ("Loader file not found"));
  EXPECT_EQ (Recovery->Pick (1), EFI_NOT_FOUND);   // nothing to start
}

TEST_F (RecoveryRunTest, DownloadUnpackPublishAndStart)
{
  Start ();
  ASSERT_EQ (Recovery->Pick (0), EFI_SUCCESS);

  auto  Image    = DiskLabelled ("ZELKRAMDISK");
  auto  Download = DiskLabelled ("ZELKDLDDISK");
  ASSERT_TRUE (Image.has_value ());
  ASSERT_TRUE (Download.has_value ());
  EXPECT_EQ (Image->SizeMb, 1024u);
  EXPECT_EQ (Download->SizeMb, 750u);
  EXPECT_FALSE (DiskLabelled ("CALSIZERAM").has_value ());   // released

  // Smallest first: the WLAN package, the audio package, then the base OS
  // into the root.
  auto  &Storage = *Recovery->Storage;
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "drivers\\1\\wlan\\wlan.inf"));
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "drivers\\2\\audio\\audio.sys"));
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "EFI\\Boot\\bootx64.efi"));
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "sources\\README.txt"));
  EXPECT_FALSE (Storage.Exists (Download->MediaId, "baseos-x64.zip"));   // unpacked archives are deleted
  // The CA bundle of the configuration package.
  std::vector<uint8_t>  Bundle;
  ASSERT_EQ (Storage.ReadFile (Image->MediaId, "Efi\\StdLib\\etc\\cacert.pem", &Bundle), EFI_SUCCESS);
  EXPECT_EQ (std::string (Bundle.begin (), Bundle.end ()), Emulator::ReadFileText (gPki->CaCert ()));

  fw::DxeVariable  Size;
  fw::DxeVariable  Base;
  ASSERT_TRUE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKSIZE", kRamDiskVendor, &Size));
  ASSERT_TRUE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKPHYADDR", kRamDiskVendor, &Base));
  EXPECT_EQ (Size.Attributes, (UINT32)(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  EXPECT_EQ (Base.Attributes, (UINT32)(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  ASSERT_EQ (Size.Data.size (), 4u);
  ASSERT_EQ (Base.Data.size (), 8u);
  UINT32  SizeValue;
  UINT64  BaseValue;
  std::memcpy (&SizeValue, Size.Data.data (), 4);
  std::memcpy (&BaseValue, Base.Data.data (), 8);
  EXPECT_EQ (SizeValue, 1024u << 20);
  EXPECT_EQ (BaseValue, Image->Base);

  // Action 1: the boot loader from the image RAM disk runs.
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 0u);
  EXPECT_EQ (Recovery->Pick (1), EFI_SUCCESS);
  char  Expected[128];
  std::snprintf (Expected, sizeof (Expected), "%s UEFIRAMDSIKSIZE=0x40000000 UEFIRAMDSIKPHYADDR=0x%llX", kLine,
                 (unsigned long long)Image->Base);
  EXPECT_NE (fw::Dxe ().ConsoleText ().find (Expected), std::string::npos) << fw::Dxe ().ConsoleText ();

  // A second action 0 starts from a fresh context: new disks, the same files.
  unsigned  Creates = Recovery->Storage->CreateCalls ();
  EXPECT_EQ (Recovery->Pick (0), EFI_SUCCESS);
  EXPECT_EQ (Recovery->Storage->CreateCalls (), Creates + 3);
  EXPECT_EQ (FileRequests ("baseos-x64.zip"), 2u);
  EXPECT_EQ (Recovery->Pick (1), EFI_SUCCESS);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 2u);
}

// What the application had done when it told the connection manager to
// finish the wireless connection.
struct FinishCall {
  UINT8       Flag;
  bool        Published;   // both RAM-disk variables with attributes 6
};
std::vector<FinishCall>  gFinishCalls;
NETWORK_CONNECT_FINISH_WLAN      gFinishWlan;

bool PublishedWithBootServiceAttributes ()
{
  fw::DxeVariable  V;
  for (const char16_t *Name : { u"UEFIRAMDSIKSIZE", u"UEFIRAMDSIKPHYADDR" }) {
    if (!fw::Dxe ().FindVariable (Name, kRamDiskVendor, &V) ||
        (V.Attributes != (UINT32)(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))) {
      return false;
    }
  }
  return true;
}

EFI_STATUS EFIAPI RecordFinishWlan (UINT8 Flag)
{
  gFinishCalls.push_back ({ Flag, PublishedWithBootServiceAttributes () });
  return gFinishWlan (Flag);
}

TEST_F (RecoveryRunTest, AFileThatIsNoArchiveStillTakesADriversFolderNumber)
{
  // The smallest item is a plain file: it stays on the download disk, and
  // the archives after it unpack into drivers\2 and drivers\3.
  Emulator::RecoveryFileSpec  Tool;
  Tool.Name    = "tool.efi";
  Tool.Title   = "Tool";
  Tool.Content = "tool";
  Spec.Parts.insert (Spec.Parts.begin (), Tool);
  Start ();
  ASSERT_EQ (Recovery->Pick (0), EFI_SUCCESS);
  auto  Image    = DiskLabelled ("ZELKRAMDISK");
  auto  Download = DiskLabelled ("ZELKDLDDISK");
  ASSERT_TRUE (Image.has_value () && Download.has_value ());
  auto  &Storage = *Recovery->Storage;
  EXPECT_TRUE (Storage.Exists (Download->MediaId, "tool.efi"));
  EXPECT_FALSE (Storage.Exists (Image->MediaId, "drivers\\1"));
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "drivers\\2\\wlan\\wlan.inf"));
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "drivers\\3\\audio\\audio.sys"));
  EXPECT_TRUE (Storage.Exists (Image->MediaId, "EFI\\Boot\\bootx64.efi"));
}

TEST_F (RecoveryRunTest, AnImageLargerThanThePlatformsMemoryEndsTheRunAtItsDisk)
{
  // The platform's memory is 8 GiB less the first MiB.  The disks of an
  // image that does not fit cannot be created: the storage service's
  // allocation fails, the connection manager reports it as Unsupported,
  // and the run ends there with nothing downloaded or published.  A disk
  // already created stays.
  const uint64_t  MB = 1ull << 20;
  ASSERT_EQ (fw::Dxe ().SystemMemoryBytes (), 8192 * MB - MB);
  const struct {
    const char  *What;
    uint64_t    BaseOsSize;
    bool        ImageDisk;   // the image RAM disk could be made
  } Cases[] = {
    { "the image RAM disk does not fit", 9000 * MB, false },
    { "the image RAM disk fits, the download disk does not", 4000 * MB, true },
  };
  Recovery->StartModules ();
  Recovery->Connect ();
  for (auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Spec.BaseOs[0].Size = std::to_string (C.BaseOsSize);
    Recovery->PublishImage (Spec);
    size_t  Requests = Recovery->Requests ().size ();
    EXPECT_EQ (Recovery->Pick (0), EFI_UNSUPPORTED);
    EXPECT_EQ (DiskLabelled ("ZELKRAMDISK").has_value (), C.ImageDisk);
    EXPECT_FALSE (DiskLabelled ("ZELKDLDDISK").has_value ());
    EXPECT_FALSE (DiskLabelled ("CALSIZERAM").has_value ());
    EXPECT_EQ (Recovery->Requests ().size (), Requests + 2) << "the reply and the configuration package only";
    EXPECT_FALSE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKSIZE", kRamDiskVendor, nullptr));
    EXPECT_TRUE (fw::Dxe ().ForeignImages ().empty ());
    EXPECT_EQ (Recovery->Pick (1), EFI_UNSUPPORTED) << "nothing to start";
  }
}

TEST_F (RecoveryRunTest, FailedRunsGiveTheirDisksBackAndALaterRunRecovers)
{
  // Each failed run from the menu gives back the disks it made: the 1 GB
  // scratch disk at once, the image RAM disk and the download disk when the
  // next run starts.  On the 8 GB board seven kept scratch disks, or four
  // kept pairs of image and download disks, leave no room for the run that
  // would have recovered.
  Recovery->StartModules ();
  Recovery->Connect ();
  RECOVERY_STORAGE_RECORD  *Record = nullptr;
  ASSERT_EQ (BS ()->LocateProtocol (&gRecoveryStorageRecordGuid, nullptr, (VOID **)&Record), EFI_SUCCESS);
  EFI_HANDLE  Before = Record->StorageHandle;   // what the record named before any run

  const struct {
    const char  *What;
    const char  *Control;          // the service's fault switches
    const char  *Reply;            // the reply body, when not the image's
    const char  *Tampered;         // a file served with other bytes
    EFI_STATUS  Status;
    bool        KeepsImageDisks;   // the failure comes after the image disks
    bool        NoScratchDisk = false;   // the storage service cannot make it
  } Cases[] = {
    { "the scratch disk cannot be made", "{}", nullptr, nullptr, EFI_UNSUPPORTED, false, true },
    { "the service does not answer", "{\"not_found\": true}", nullptr, nullptr, EFI_NOT_FOUND, false },
    { "an empty reply", "{}", "", nullptr, EFI_NOT_FOUND, false },
    { "a reply with a bad signature", "{\"signature\": \"{v1}AAAA\"}", nullptr, nullptr, EFI_INVALID_PARAMETER, false },
    { "a reply whose status is not 200", "{}", "{\"status\":\"404\"}", nullptr, EFI_NOT_FOUND, false },
    { "a file whose digest does not match", "{}", nullptr, "drivers-wlan.zip", EFI_NOT_FOUND, true },
  };
  size_t  PoolBlocks = 0;
  for (int Round = 0; Round < 3; Round++) {
    for (auto &C : Cases) {
      SCOPED_TRACE (std::string (C.What) + ", round " + std::to_string (Round));
      Recovery->PublishImage (Spec);
      Recovery->Service->SetControl (C.Control);
      if (C.Reply != nullptr) {
        Recovery->SetReplyBody (C.Reply);
      }
      if (C.Tampered != nullptr) {
        Recovery->TamperFile (C.Tampered, "not the archive the reply names");
      }
      if (C.NoScratchDisk) {
        Recovery->Storage->FailNextCreate (EFI_OUT_OF_RESOURCES);
      }
      EXPECT_EQ (Recovery->Pick (0), C.Status);
      EXPECT_FALSE (DiskLabelled ("CALSIZERAM").has_value ());
      EXPECT_EQ (DiskLabelled ("ZELKRAMDISK").has_value (), C.KeepsImageDisks);
      EXPECT_EQ (DiskLabelled ("ZELKDLDDISK").has_value (), C.KeepsImageDisks);
      if (C.KeepsImageDisks) {
        EXPECT_EQ (Record->StorageHandle, DiskLabelled ("ZELKDLDDISK")->Handle);
      } else {
        // The disks of the run before are gone, and the record names what
        // it named before them, not a disk that no longer exists.
        EXPECT_EQ (Record->StorageHandle, Before);
      }
      size_t  Disks = Recovery->Storage->Disks ().size ();
      EXPECT_EQ (Disks, C.KeepsImageDisks ? 2u : 0u);
    }
    // The label copies of the disks are given back with them.
    if (Round == 1) {
      PoolBlocks = fw::Dxe ().PoolBlocksInUse ();
    } else if (Round == 2) {
      EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), PoolBlocks);
    }
  }

  Recovery->PublishImage (Spec);
  Recovery->Service->SetControl ("{}");
  ASSERT_EQ (Recovery->Pick (0), EFI_SUCCESS);
  EXPECT_EQ (Recovery->Storage->Disks ().size (), 2u) << "the run's two";
  EXPECT_EQ (Recovery->Pick (1), EFI_SUCCESS);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 1u);
}

TEST_F (RecoveryRunTest, ADiskThatCannotBeGivenBackIsGivenBackByALaterRun)
{
  // While an application holds the left image disk's Block I/O, the
  // storage service cannot release it: the disk stays known, and a later
  // run gives it back once it is free, even after runs that made no disks.
  Recovery->PublishImage (Spec);
  Recovery->TamperFile ("drivers-wlan.zip", "not the archive the reply names");
  Recovery->StartModules ();
  Recovery->Connect ();
  ASSERT_EQ (Recovery->Pick (0), EFI_NOT_FOUND);
  auto  Image = DiskLabelled ("ZELKRAMDISK");
  ASSERT_TRUE (Image.has_value ());
  VOID  *BlockIo = nullptr;
  EFI_HANDLE  Agent = Recovery->Storage->ServiceHandle ();
  ASSERT_EQ (BS ()->OpenProtocol (Image->Handle, &gEfiBlockIoProtocolGuid, &BlockIo, Agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
             EFI_SUCCESS);

  Recovery->SetReplyBody ("");
  for (int Run = 0; Run < 2; Run++) {
    EXPECT_EQ (Recovery->Pick (0), EFI_NOT_FOUND);
    EXPECT_TRUE (DiskLabelled ("ZELKRAMDISK").has_value ()) << "held, so not released";
    EXPECT_FALSE (DiskLabelled ("ZELKDLDDISK").has_value ());
  }
  ASSERT_EQ (BS ()->CloseProtocol (Image->Handle, &gEfiBlockIoProtocolGuid, Agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Recovery->Pick (0), EFI_NOT_FOUND);
  EXPECT_TRUE (Recovery->Storage->Disks ().empty ());
}

TEST_F (RecoveryRunTest, EndOfTheRunOverAnEarlierStagesVariables)
{
  // An earlier stage left both variables non-volatile: the variable service
  // does not change a variable's attributes, so they are deleted and
  // written again.
  for (const char16_t *Name : { u"UEFIRAMDSIKSIZE", u"UEFIRAMDSIKPHYADDR" }) {
    fw::DxeVariable  Old;
    Old.Name       = Name;
    Old.Guid       = kRamDiskVendor;
    Old.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    Old.Data.assign (8, 0xEE);
    fw::Dxe ().PutVariable (Old);
  }
  Start ();
  gFinishCalls.clear ();
  gFinishWlan = Recovery->NetworkConnect->FinishWlan;
  Recovery->NetworkConnect->FinishWlan = RecordFinishWlan;
  EFI_STATUS  Status = Recovery->Pick (0);
  Recovery->NetworkConnect->FinishWlan = gFinishWlan;
  ASSERT_EQ (Status, EFI_SUCCESS);

  // The connection manager is told to finish, with TRUE, once the variables
  // are out.
  ASSERT_EQ (gFinishCalls.size (), 1u);
  EXPECT_EQ (gFinishCalls[0].Flag, TRUE);
  EXPECT_TRUE (gFinishCalls[0].Published);

  auto  Image = DiskLabelled ("ZELKRAMDISK");
  ASSERT_TRUE (Image.has_value ());
  fw::DxeVariable  Size;
  fw::DxeVariable  Base;
  ASSERT_TRUE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKSIZE", kRamDiskVendor, &Size));
  ASSERT_TRUE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKPHYADDR", kRamDiskVendor, &Base));
  EXPECT_EQ (Size.Data, std::vector<uint8_t> ({ 0, 0, 0, 0x40 }));
  UINT64  BaseValue = 0;
  ASSERT_EQ (Base.Data.size (), 8u);
  std::memcpy (&BaseValue, Base.Data.data (), 8);
  EXPECT_EQ (BaseValue, Image->Base);

  // The storage record names the download disk, the last disk made.
  auto  Download = DiskLabelled ("ZELKDLDDISK");
  ASSERT_TRUE (Download.has_value ());
  RECOVERY_STORAGE_RECORD  *Record = nullptr;
  ASSERT_EQ (BS ()->LocateProtocol (&gRecoveryStorageRecordGuid, nullptr, (VOID **)&Record), EFI_SUCCESS);
  EXPECT_EQ (Record->StorageHandle, Download->Handle);
}

// A board with 16 GiB of memory: room for the disks of a 5 GB image.
class RecoveryRunOnABigBoardTest : public RecoveryRunTest {
protected:
  void SetUp () override
  {
    fw::Dxe ().SetSystemMemory ({ { SIZE_1MB, 2 * (uint64_t)SIZE_1GB - SIZE_1MB, EfiConventionalMemory },
                                  { SIZE_4GB, 14 * (uint64_t)SIZE_1GB, EfiConventionalMemory } });
    RecoveryRunTest::SetUp ();
  }

  void TearDown () override
  {
    RecoveryRunTest::TearDown ();
    fw::Dxe ().SetSystemMemory ({});
    fw::Dxe ().Reset ();
  }
};

TEST_F (RecoveryRunOnABigBoardTest, RamDiskSizesFromTheReply)
{
  // The reply's sizes (not the files') size the disks; the base OS is the
  // largest and comes last.  "UEFIRAMDSIKSIZE" tells the image RAM disk's
  // size in bytes: a UINT32 below 4 GB, a UINT64 from there on.
  // "UEFIRAMDSIKPHYADDR" is the disk's whole base, also for a disk that
  // only the memory above 4 GiB holds.
  const uint64_t  MB = 1ull << 20;
  struct {
    uint64_t BaseOsSize;
    UINT32   ImageMb;
    UINT32   DownloadMb;
    size_t   VariableSize;
  } Cases[] = {
    { 1025 * MB - 1 - 12000, 1024, 1224, 4 },        // total just under 1025 MB
    { 1025 * MB, 1225, 1225, 4 },
    { 786432000ull, 1024, 750, 4 },
    { 786432000ull + 1048526ull, 1024, 951, 4 },
    { 3895 * MB, 4095, 4095, 4 },                    // the largest disk a UINT32 tells
    { 3896 * MB, 4096, 4096, 8 },
    { 5000000000ull, 4968, 4968, 8 },             // above 4 GiB: the low 2 GB cannot hold it
  };
  Recovery->StartModules ();
  Recovery->Connect ();
  for (auto &C : Cases) {
    Spec.BaseOs[0].Size = std::to_string (C.BaseOsSize);
    Spec.Parts[0].Size  = "4000";
    Spec.Parts[1].Size  = "8000";
    Recovery->PublishImage (Spec);
    EXPECT_EQ (Recovery->Pick (0), EFI_SUCCESS) << C.BaseOsSize;
    auto  Image = DiskLabelled ("ZELKRAMDISK");
    auto  Download = DiskLabelled ("ZELKDLDDISK");
    ASSERT_TRUE (Image.has_value () && Download.has_value ());
    EXPECT_EQ (Download->SizeMb, C.DownloadMb) << C.BaseOsSize;
    EXPECT_EQ (Image->SizeMb, C.ImageMb) << C.BaseOsSize;

    fw::DxeVariable  Size;
    ASSERT_TRUE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKSIZE", kRamDiskVendor, &Size));
    ASSERT_EQ (Size.Data.size (), C.VariableSize) << C.BaseOsSize;
    uint64_t  Bytes = 0;
    std::memcpy (&Bytes, Size.Data.data (), Size.Data.size ());
    EXPECT_EQ (Bytes, uint64_t (C.ImageMb) * MB) << C.BaseOsSize;
    fw::DxeVariable  Base;
    ASSERT_TRUE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKPHYADDR", kRamDiskVendor, &Base));
    ASSERT_EQ (Base.Data.size (), 8u);
    uint64_t  BaseValue = 0;
    std::memcpy (&BaseValue, Base.Data.data (), 8);
    EXPECT_EQ (BaseValue, Image->Base) << C.BaseOsSize;
    if (C.ImageMb > 2048) {
      EXPECT_GE (Image->Base, SIZE_4GB) << C.BaseOsSize;
    }
    // The next run gets the memory back.
    for (auto &D : Recovery->Storage->Disks ()) {
      RAM_DISK_REQUEST  Request = {};
      Request.Handle = D.Handle;
      EXPECT_EQ (Recovery->NetworkConnect->ReleaseRamDisk (&Request), EFI_SUCCESS) << D.Label;
    }
  }
}

TEST_F (RecoveryRunTest, TamperedFileStopsTheRun)
{
  Recovery->PublishImage (Spec);
  Recovery->TamperFile ("drivers-wlan.zip", "not the archive the reply names");
  Recovery->StartModules ();
  Recovery->Connect ();
  EXPECT_EQ (Recovery->Pick (0), EFI_NOT_FOUND);
  EXPECT_TRUE (Shown ("Failed to verify file."));
  EXPECT_EQ (FileRequests ("drivers-wlan.zip"), 1u);
  EXPECT_EQ (FileRequests ("drivers-audio.zip"), 0u);
  EXPECT_EQ (FileRequests ("baseos-x64.zip"), 0u);
  EXPECT_FALSE (fw::Dxe ().FindVariable (u"UEFIRAMDSIKSIZE", kRamDiskVendor, nullptr));
  EXPECT_EQ (Recovery->Pick (1), EFI_NOT_FOUND);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 0u);
}

TEST_F (RecoveryRunTest, MissingFileEndsTheRunAtOnce)
{
  Recovery->PublishImage (Spec);
  std::remove ((Recovery->FilesDir () + "/drivers-audio.zip").c_str ());
  Recovery->StartModules ();
  Recovery->Connect ();
  uint64_t  Start = fw::Dxe ().NowNs ();
  EXPECT_EQ (Recovery->Pick (0), EFI_NOT_FOUND);
  EXPECT_EQ (FileRequests ("drivers-audio.zip"), 1u);
  EXPECT_EQ (FileRequests ("baseos-x64.zip"), 0u);
  EXPECT_FALSE (Shown ("Server not responding"));
  EXPECT_LT (fw::Dxe ().NowNs () - Start, 60 * fw::kNsPerS);
}

TEST_F (RecoveryRunTest, FirstBootLoaderThenServiceOsLoader)
{
  const EFI_GUID  DataGuid = { 0x1F0B3C57, 0x5A61, 0x4E0C, { 0x9D, 0x2E, 0x61, 0x0A, 0x77, 0x3C, 0x21, 0x05 } };
  const EFI_GUID  Esp1Guid = { 0x2A4C6E81, 0x1B3D, 0x4F5A, { 0x8C, 0x9E, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x51 } };
  const EFI_GUID  Esp2Guid = { 0x2A4C6E81, 0x1B3D, 0x4F5A, { 0x8C, 0x9E, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x52 } };
  const EFI_GUID  InfoGuid = { 0x0DB022DD, 0x9CE0, 0x45CC, { 0xB9, 0x2D, 0x39, 0xDA, 0x64, 0xE4, 0xB4, 0xAE } };
  Start ();

  std::ifstream       In (FW_TEST_BOOT_LOADER, std::ios::binary);
  std::ostringstream  Bytes;
  Bytes << In.rdbuf ();
  std::string           Text = Bytes.str ();
  std::vector<uint8_t>  Loader (Text.begin (), Text.end ());

  // A hard disk: a data partition with the first boot loader, and two
  // system partitions of which only the first holds the service-OS loader.
  fw::disk::GptDisk  Disk (BS (), *Recovery->Storage, 0);
  Disk.AddPartition (fw::disk::kBasicDataTypeGuid, DataGuid, "DATA", 16 << 20, 40);
  EFI_HANDLE  Esp1 = Disk.AddPartition (fw::disk::kEspTypeGuid, Esp1Guid, "ESP1", 16 << 20, 41).Handle;
  Disk.AddPartition (fw::disk::kEspTypeGuid, Esp2Guid, "ESP2", 16 << 20, 42);
  ASSERT_EQ (Recovery->Storage->WriteFile (40, "EFI/Zelk/first.efi", Loader), EFI_SUCCESS);
  ASSERT_EQ (Recovery->Storage->WriteFile (41, "EFI/Zelk/FMO/bootx64.efi", Loader), EFI_SUCCESS);

  // The earlier stage names the first boot loader and its partition.
  RECOVERY_STORAGE_RECORD  *Record = nullptr;
  ASSERT_EQ (BS ()->LocateProtocol (&gRecoveryStorageRecordGuid, nullptr, (VOID **)&Record), EFI_SUCCESS);
  EFI_GUID  Signature     = DataGuid;
  Record->VolumeSignature = &Signature;
  fw::DxeVariable  V;
  V.Name       = u"NetvBootLoaderInfoList";
  V.Guid       = InfoGuid;
  V.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::string  Path = "\\EFI\\Zelk\\first.efi";
  V.Data.assign (Path.begin (), Path.end ());
  fw::Dxe ().PutVariable (V);

  EXPECT_EQ (Recovery->Pick (0), EFI_SUCCESS);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 1u);   // the first boot loader ran
  EXPECT_FALSE (fw::Dxe ().FindVariable (V.Name, V.Guid, nullptr));
  EXPECT_TRUE (Shown ("Hand off to Zelk service OS boot loader."));

  EXPECT_EQ (Recovery->Pick (1), EFI_SUCCESS);
  EXPECT_EQ (Count (fw::Dxe ().ConsoleText (), kLine), 2u);   // the service-OS loader ran
  auto  Images = fw::Dxe ().ForeignImages ();
  ASSERT_EQ (Images.size (), 2u);
  EXPECT_EQ (Images[0].FilePath, "\\EFI\\Zelk\\first.efi");
  EXPECT_EQ (Images[1].FilePath, "\\EFI\\Zelk\\FMO\\bootx64.efi");
  EXPECT_EQ (Images[1].Device, Esp1);
  Record->VolumeSignature = nullptr;
}

}  // namespace

int main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new PkiEnvironment);
  return RUN_ALL_TESTS ();
}
