// The connection manager through its real entry point in the boot-service
// emulator: version records, the protocol and the shared storage record,
// driver volumes of firmware files, raw sections and storage devices.
#include <DxeTest.h>
#include <FirmwareVolumeBuilder.h>
#include <FirmwareVolumeService.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>
#include <VersionRegistryStandIn.h>

#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/NetworkConnect.h>
#include <Protocol/StorageService.h>

#include "TestRecords.h"

#include <cstring>
#include <memory>

using namespace fw;
using namespace fw::fv;

namespace {

const GUID kPrebootDriversFile = { 0x33303CDD, 0xAE0B, 0x4C0E, { 0xA3, 0xF5, 0x1D, 0x54, 0xF1, 0x1B, 0xDA, 0xB9 } };
const GUID kNetDriver          = { 0x6D1F2A3B, 0x1111, 0x4222, { 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };
const GUID kOtherDriver        = { 0x6D1F2A3B, 0x2222, 0x4222, { 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x67 } };
const GUID kDataFile           = { 0x0DA7A000, 0x1234, 0x4321, { 0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07 } };
const GUID kKeyFile            = { 0x3988CBA2, 0x7CE3, 0x4ACD, { 0xA3, 0x96, 0x75, 0x8E, 0x8B, 0x98, 0xE2, 0x64 } };

class NetworkConnectTest : public DxeTest {
protected:
  void SetUp () override
  {
    DxeTest::SetUp ();
    Ui       = std::make_unique<services::RecoveryUiStandIn> (BS ());
    Registry = std::make_unique<services::VersionRegistryStandIn> (BS ());
    Storage  = std::make_unique<storage::RamDiskStorage> (BS ());
    Volumes  = std::make_unique<FirmwareVolumeService> (ST ());
  }

  void TearDown () override
  {
    Volumes.reset ();
    Storage.reset ();
    Registry.reset ();
    Ui.reset ();
    DxeTest::TearDown ();
  }

  // Starts the module with the UI service present; returns its protocol.
  NETWORK_CONNECT_PROTOCOL *Start ()
  {
    // The UI service has to be installed before the module starts, because without it the entry
    // point returns EFI_NOT_FOUND and the image is unloaded. EXPECT is used here since the ASSERT
    // macros can't be used in a function that returns a value.
    EXPECT_EQ (Ui->Install (), EFI_SUCCESS);
    EXPECT_EQ (StartModule ("NetworkConnectDxe", &Image), EFI_SUCCESS);
    VOID *Interface = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Image, &gNetworkConnectProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<NETWORK_CONNECT_PROTOCOL *> (Interface);
  }

  // A flash volume holding the pre-boot drivers file with one section.
  void InstallPrebootFile (const Bytes &Section)
  {
    Bytes Flash = VolumeBuilder ().AddFile (FfsFile { kPrebootDriversFile, 0x02, Section }).Build ();
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ (Volumes->InstallVolume (Flash), EFI_SUCCESS);
  }

  // Held by pointer so that a test can take a service away or replace it while the module keeps
  // running.
  std::unique_ptr<services::RecoveryUiStandIn>       Ui;
  std::unique_ptr<services::VersionRegistryStandIn>  Registry;
  std::unique_ptr<storage::RamDiskStorage>           Storage;
  std::unique_ptr<FirmwareVolumeService>             Volumes;
  // Filled in by Start, or by a test that loads the image itself. Null until then.
  EFI_HANDLE                                         Image = nullptr;
};

// The records in the order in which the module has to register them. The libc record is meant to
// appear twice, at indexes 2 and 5, so the list has six entries and must not be reduced to
// distinct ones.
std::vector<std::vector<uint8_t>> ExpectedList ()
{
  return {
    test::VersionRecord ("71C914AC-EC48-43D5-A9BA-64BFC69C73DA", 16, 4, 1706, "local"),
    test::SupportRecordP4 (), test::LibcRecordP13 (), test::NetRecordP2 (), test::CryptoRecordP21 (), test::LibcRecordP13 ()
  };
}

void ExpectRegisteredList (const services::RegistryCall &Call, EFI_HANDLE Image)
{
  auto Expected = ExpectedList ();
  // The sizes must agree before the loop, which indexes Call.Entries by the length of the expected
  // list.
  ASSERT_EQ (Call.Entries.size (), Expected.size ());
  for (size_t Index = 0; Index < Expected.size (); Index++) {
    const auto &Entry = Call.Entries[Index];
    // The first entry, the module's own record, has kind 2; the five that follow have kind 1.
    EXPECT_EQ (Entry.Kind, Index == 0 ? 2 : 1) << "entry " << Index;
    EXPECT_EQ (Entry.ImageHandle, Image) << "entry " << Index;
    EXPECT_EQ (Entry.RecordSize, Expected[Index].size ()) << "entry " << Index;
    EXPECT_EQ (Entry.Record, Expected[Index]) << "entry " << Index;
  }

  // These literal sizes do not depend on the record helpers, so a change that alters a helper and
  // the module in the same way still fails here.
  EXPECT_EQ (Call.Entries[0].RecordSize, 89u);
  EXPECT_EQ (Call.Entries[1].RecordSize, 83u);
  EXPECT_EQ (Call.Entries[2].RecordSize, 85u);
}

//
// Version records.
//
TEST_F (NetworkConnectTest, RegistersItsVersionListOnceInOrder)
{
  ASSERT_EQ (Registry->Install (), EFI_SUCCESS);
  Start ();
  // All six records arrive in a single call, as one list, not in one call per record.
  ASSERT_EQ (Registry->Calls ().size (), 1u);
  EXPECT_TRUE (Registry->Calls ()[0].Register);
  ExpectRegisteredList (Registry->Calls ()[0], Image);
}

TEST_F (NetworkConnectTest, LateRegistryGetsTheListExactlyOnce)
{
  Start ();
  // The module starts without a registry, and its list waits until one is installed.
  EXPECT_TRUE (Registry->Calls ().empty ());

  ASSERT_EQ (Registry->Install (), EFI_SUCCESS);
  ASSERT_EQ (Registry->Calls ().size (), 1u);
  ExpectRegisteredList (Registry->Calls ()[0], Image);

  // The notification was closed: a registry that comes again is not told.
  ASSERT_EQ (Registry->Uninstall (), EFI_SUCCESS);
  ASSERT_EQ (Registry->Install (), EFI_SUCCESS);
  EXPECT_EQ (Registry->Calls ().size (), 1u);
}

TEST_F (NetworkConnectTest, WithoutTheUiServiceTheImageUnloadsAndWithdrawsItsList)
{
  ASSERT_EQ (Registry->Install (), EFI_SUCCESS);
  // Start is not used here because it would install the UI. Loading and starting separately also
  // keeps the image handle, which the checks after the failed start need.
  ASSERT_EQ (Dxe ().LoadImage (ModulePath ("NetworkConnectDxe"), &Image), EFI_SUCCESS);
  EXPECT_EQ (Dxe ().StartImage (Image), EFI_NOT_FOUND);
  EXPECT_FALSE (Dxe ().IsImageLoaded (Image));

  VOID *Interface;
  // Neither interface may stay in the handle database, since both would point into an image that
  // is no longer loaded.
  EXPECT_EQ (BS ()->LocateProtocol (&gNetworkConnectProtocolGuid, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ (BS ()->LocateProtocol (&gRecoveryStorageRecordGuid, nullptr, &Interface), EFI_NOT_FOUND);

  ASSERT_EQ (Registry->Calls ().size (), 2u);
  EXPECT_TRUE (Registry->Calls ()[0].Register);
  ExpectRegisteredList (Registry->Calls ()[0], Image);
  EXPECT_FALSE (Registry->Calls ()[1].Register);
  // The withdrawal passes the same list head as the registration, so it takes back that very list
  // and the registry ends up empty.
  EXPECT_EQ (Registry->Calls ()[1].ListHead, Registry->Calls ()[0].ListHead);
  EXPECT_TRUE (Registry->Current ().empty ());
}

TEST_F (NetworkConnectTest, FailedStartLeavesNoNotificationBehind)
{
  // Neither the UI nor the registry: the entry arms the registry
  // notification, then fails.  A registry arriving after the unload must
  // not call into the unloaded image.
  ASSERT_EQ (Dxe ().LoadImage (ModulePath ("NetworkConnectDxe"), &Image), EFI_SUCCESS);
  EXPECT_EQ (Dxe ().StartImage (Image), EFI_NOT_FOUND);
  EXPECT_FALSE (Dxe ().IsImageLoaded (Image));
  // Checking the trace is needed because the emulator would close a forgotten event itself, and
  // the registry check further down could then pass although the module had left its notification
  // armed.
  for (const DxeTraceEntry &Entry : Dxe ().Trace ()) {
    // The emulator closes what an unloaded image left armed, and says so.
    EXPECT_EQ (Entry.Detail.find ("left event"), std::string::npos) << DxeEmulator::FormatTraceEntry (Entry);
  }

  ASSERT_EQ (Registry->Install (), EFI_SUCCESS);
  EXPECT_TRUE (Registry->Calls ().empty ());
}

//
// Protocol and shared record.
//
TEST_F (NetworkConnectTest, InstallsTheProtocolAndAZeroedStorageRecord)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  ASSERT_NE (Connect, nullptr);
  // Views the protocol as an array of pointers, with sizeof divided by the pointer size as the
  // slot count. This holds as long as the structure has nothing but pointer-sized members; a slot
  // added without an implementation shows up as null.
  for (size_t Slot = 0; Slot < sizeof (*Connect) / sizeof (VOID *); Slot++) {
    EXPECT_NE (reinterpret_cast<VOID **> (Connect)[Slot], nullptr) << "slot " << Slot;
  }

  VOID *Record = nullptr;
  ASSERT_EQ (BS ()->HandleProtocol (Image, &gRecoveryStorageRecordGuid, &Record), EFI_SUCCESS);
  // Compares the first 32 bytes of the record as raw memory, so padding and fields not named here
  // must be zero too.
  EXPECT_EQ (std::vector<uint8_t> (static_cast<uint8_t *> (Record), static_cast<uint8_t *> (Record) + 32),
             std::vector<uint8_t> (32, 0));
  // No connection has been made, so there is no address record to hand out yet.
  EXPECT_EQ (Connect->GetIpConfig (), nullptr);
}

//
// Storage devices.
//
TEST_F (NetworkConnectTest, RamDisksAreCreatedAndReleasedThroughTheStorageService)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  RAM_DISK_REQUEST          Request = {};
  char                      Label[] = "CALSIZERAM";
  // The size is in megabytes: the service sees the same 1024 as SizeMb.
  Request.Size  = 1024;
  Request.Kind  = RAM_DISK_KIND_RAM_DISK;
  Request.Label = Label;

  ASSERT_EQ (Connect->CreateRamDisk (&Request), EFI_SUCCESS);
  // The request carries results as well as input. On success the module fills in Handle, MediaId
  // and Base, and the same structure is later passed to ReleaseRamDisk.
  ASSERT_NE (Request.Handle, nullptr);
  EXPECT_NE (Request.MediaId, 0);
  EXPECT_NE (Request.Base, 0u);
  auto Disks = Storage->Disks ();
  ASSERT_EQ (Disks.size (), 1u);
  EXPECT_EQ (Disks[0].Handle, Request.Handle);
  EXPECT_EQ (Disks[0].SizeMb, 1024u);
  EXPECT_EQ (Disks[0].Label, "CALSIZERAM");

  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  ASSERT_EQ (BS ()->HandleProtocol (Request.Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **> (&BlockIo)), EFI_SUCCESS);
  // Block I/O calls have to name the current media ID, so the one returned in the request must
  // match the one the device publishes.
  EXPECT_EQ (BlockIo->Media->MediaId, Request.MediaId);

  ASSERT_EQ (Connect->ReleaseRamDisk (&Request), EFI_SUCCESS);
  EXPECT_TRUE (Storage->Disks ().empty ());

  // A failing service (or none) is reported as the slot says.
  RAM_DISK_REQUEST Again = {};
  Again.Size = 16;
  // The service's own status is not passed on: EFI_OUT_OF_RESOURCES here comes back to the caller
  // as EFI_UNSUPPORTED, and the handle stays null.
  Storage->FailNextCreate (EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Connect->CreateRamDisk (&Again), EFI_UNSUPPORTED);
  EXPECT_EQ (Again.Handle, nullptr);
  // Success with no handle is no disk either.
  Storage->LoseNextCreate ();
  EXPECT_EQ (Connect->CreateRamDisk (&Again), EFI_UNSUPPORTED);
  EXPECT_EQ (Again.Handle, nullptr);
  // The same lost creation through the ISO slot must not be remembered as a device. If it were,
  // the removal that follows would have something to act on, and the next creation would be taken
  // for a repeat and make no disk.
  Storage->LoseNextCreate ();
  EXPECT_EQ (Connect->CreateIsoDisk (&Again), EFI_UNSUPPORTED);
  EXPECT_EQ (Connect->RemoveIsoDisk (), EFI_SUCCESS) << "no device was remembered";
  ASSERT_EQ (Connect->CreateIsoDisk (&Again), EFI_SUCCESS);
  EXPECT_EQ (Storage->Disks ().size (), 1u);
  ASSERT_EQ (Connect->RemoveIsoDisk (), EFI_SUCCESS);
  Storage.reset ();
  EXPECT_EQ (Connect->CreateRamDisk (&Again), EFI_NOT_FOUND);
  EXPECT_EQ (Connect->ReleaseRamDisk (&Again), EFI_NOT_FOUND);
}

TEST_F (NetworkConnectTest, IsoDiskIsCreatedOnceAndRemovedWithItsPages)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  // Taken after the module has started, so its own allocations are part of the baseline and the
  // differences below belong to the disk.
  uint64_t                  PagesBefore = Dxe ().PagesInUse ();
  RAM_DISK_REQUEST          Request     = {};
  Request.Size = 64;

  EXPECT_EQ (Connect->RemoveIsoDisk (), EFI_SUCCESS);   // nothing to remove
  ASSERT_EQ (Connect->CreateIsoDisk (&Request), EFI_SUCCESS);
  ASSERT_EQ (Connect->CreateIsoDisk (&Request), EFI_SUCCESS);
  // The second request succeeds without reaching the service: one ISO disk exists at a time, and
  // asking again is answered by the existing one.
  EXPECT_EQ (Storage->CreateCalls (), 1u);
  auto Disks = Storage->Disks ();
  ASSERT_EQ (Disks.size (), 1u);
  EXPECT_TRUE (Disks[0].Named);
  // A megabyte is 256 pages of 4 KB, so the 64 MB disk accounts for 64 * 256 = 16384 pages.
  EXPECT_EQ (Dxe ().PagesInUse (), PagesBefore + 64 * 256);

  EFI_HANDLE Device = Disks[0].Handle;
  ASSERT_EQ (Connect->RemoveIsoDisk (), EFI_SUCCESS);
  EXPECT_TRUE (Storage->Disks ().empty ());
  EXPECT_EQ (Dxe ().PagesInUse (), PagesBefore);
  VOID *Interface;
  // Once its last protocol is gone the handle itself is no longer valid, so the test accepts any
  // failure and does not insist on one status.
  EXPECT_NE (BS ()->HandleProtocol (Device, &gEfiBlockIoProtocolGuid, &Interface), EFI_SUCCESS);
}

TEST_F (NetworkConnectTest, IsoDiskThatCannotBeRemovedStaysUntilItCan)
{
  // A removal that fails keeps the device, its pages and its record, and
  // says so; a later removal, once the cause is gone, gives everything
  // back.  Meanwhile a new request creates no second device.
  const struct {
    const char  *What;
    bool        HeldExclusively;   // an application holds its Block I/O exclusively
    bool        PathTakenAway;     // someone else uninstalled its device path
  } Cases[] = {
    { "Block I/O held exclusively", true, false },
    { "device path taken away", false, true },
  };
  NETWORK_CONNECT_PROTOCOL *Connect     = Start ();
  uint64_t                  PagesBefore = Dxe ().PagesInUse ();
  // Both cases share one running module and one page baseline, so each has to put back what it
  // disturbed and finish with the disk removed.
  for (auto &C : Cases) {
    SCOPED_TRACE (C.What);
    RAM_DISK_REQUEST  Request = {};
    Request.Size = 8;
    ASSERT_EQ (Connect->CreateIsoDisk (&Request), EFI_SUCCESS);
    // Counted after this case's own creation. The counter keeps growing across the cases, so the
    // later check compares with this value and not with 1.
    unsigned                  Creates = Storage->CreateCalls ();
    EFI_HANDLE                Device  = Storage->Disks ()[0].Handle;
    // An exclusive open needs a valid agent handle, and the same agent must be named again when
    // the protocol is closed. The storage service's handle serves for this.
    EFI_HANDLE                Agent   = Storage->ServiceHandle ();
    EFI_DEVICE_PATH_PROTOCOL  *Path   = nullptr;
    VOID                      *BlockIo = nullptr;
    ASSERT_EQ (BS ()->HandleProtocol (Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **> (&Path)), EFI_SUCCESS);
    if (C.HeldExclusively) {
      ASSERT_EQ (BS ()->OpenProtocol (Device, &gEfiBlockIoProtocolGuid, &BlockIo, Agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
                 EFI_SUCCESS);
    }
    if (C.PathTakenAway) {
      // Path still holds the interface pointer after the uninstall, which lets the test put the
      // same device path back later.
      ASSERT_EQ (BS ()->UninstallProtocolInterface (Device, &gEfiDevicePathProtocolGuid, Path), EFI_SUCCESS);
    }

    // Two attempts show that a failed removal does not forget the device. Had the first one
    // dropped the record, the second would find nothing to remove and return success.
    for (int Try = 0; Try < 2; Try++) {
      EXPECT_TRUE (EFI_ERROR (Connect->RemoveIsoDisk ()));
      // The 8 MB disk still holds its 8 * 256 = 2048 pages. Freeing them while Block I/O is still
      // installed would leave a device working on memory it no longer owns.
      EXPECT_EQ (Dxe ().PagesInUse (), PagesBefore + 8 * 256);
      EXPECT_EQ (BS ()->HandleProtocol (Device, &gEfiBlockIoProtocolGuid, &BlockIo), EFI_SUCCESS) << "the device is still there";
    }
    ASSERT_EQ (Connect->CreateIsoDisk (&Request), EFI_SUCCESS);
    EXPECT_EQ (Storage->CreateCalls (), Creates) << "no second device";

    if (C.HeldExclusively) {
      ASSERT_EQ (BS ()->CloseProtocol (Device, &gEfiBlockIoProtocolGuid, Agent, nullptr), EFI_SUCCESS);
    }
    if (C.PathTakenAway) {
      // Device is not null, so the path goes back onto the existing handle and no new handle is
      // created.
      ASSERT_EQ (BS ()->InstallProtocolInterface (&Device, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path), EFI_SUCCESS);
    }
    EXPECT_EQ (Connect->RemoveIsoDisk (), EFI_SUCCESS);
    EXPECT_EQ (Dxe ().PagesInUse (), PagesBefore);
    EXPECT_NE (BS ()->HandleProtocol (Device, &gEfiBlockIoProtocolGuid, &BlockIo), EFI_SUCCESS);
    EXPECT_EQ (Connect->RemoveIsoDisk (), EFI_SUCCESS) << "nothing left to remove";
  }
}

//
// Driver volumes.
//
TEST_F (NetworkConnectTest, PrebootDriversAreDispatchedFromTheFirstEmbeddedVolume)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  int                       RanA = 0, RanB = 0;
  Volumes->RegisterDriver (kNetDriver, [&] { RanA++; return EFI_SUCCESS; });
  Volumes->RegisterDriver (kOtherDriver, [&] { RanB++; return EFI_SUCCESS; });
  // The extended header moves the first file further into the volume, so the driver is found only
  // if the walk begins behind that header.
  Bytes First  = VolumeBuilder ().ExtendedHeader (kDataFile).AddFile (DriverFile (kNetDriver, u"Net")).Build ();
  Bytes Second = VolumeBuilder ().AddFile (DriverFile (kOtherDriver, u"Other")).Build ();
  Bytes Both   = First;
  Both.insert (Both.end (), Second.begin (), Second.end ());
  InstallPrebootFile (FvImageSection (Both));

  ASSERT_EQ (Connect->LoadPreBootDrivers (), EFI_SUCCESS);
  EXPECT_EQ (RanA, 1);
  EXPECT_EQ (RanB, 0);
  ASSERT_EQ (Volumes->Processed ().size (), 1u);
  // The length handed on is that of the first volume alone, not of the whole section. The second
  // volume's driver therefore stays unknown to the dispatcher and RanB remains 0.
  EXPECT_EQ (Volumes->Processed ()[0].Length, First.size ());
  EXPECT_EQ (Ui->Lines ("ShowStatus"), std::vector<std::string> { "ShowStatus(Preparing system for network download)" });
}

TEST_F (NetworkConnectTest, VolumesComeFromARawSectionAndFromAnAlignedCopy)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  int                       Ran     = 0;
  Volumes->RegisterDriver (kNetDriver, [&] { Ran++; return EFI_SUCCESS; });
  // An alignment of 0x10000 is far above what a section's position inside a file gives, so using
  // the volume in place would not do.
  Bytes Volume = VolumeBuilder ().Alignment (0x10000).AddFile (DriverFile (kNetDriver, u"Net")).Build ();
  // No volume-image section: the first raw section holds the volume, which
  // must be copied to meet its 64 KB alignment.
  InstallPrebootFile (RawSection (Volume));

  ASSERT_EQ (Connect->LoadPreBootDrivers (), EFI_SUCCESS);
  EXPECT_EQ (Ran, 1);
  ASSERT_EQ (Volumes->Processed ().size (), 1u);
  EXPECT_EQ (Volumes->Processed ()[0].Address % 0x10000, 0u);
}

// Registering the volume is enough for success here. With only free-form files in it there is
// nothing to run, and the dispatcher must not be called at all.
TEST_F (NetworkConnectTest, FreeformOnlyVolumeIsRegisteredButNotDispatched)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  Bytes Volume = VolumeBuilder ().AddFile (FreeformFile (kDataFile, { RawSection ({ 1, 2, 3 }) }))
                   .AddFile (FreeformFile (kKeyFile, { RawSection ({ 4 }) })).Build ();
  InstallPrebootFile (FvImageSection (Volume));

  ASSERT_EQ (Connect->LoadPreBootDrivers (), EFI_SUCCESS);
  EXPECT_EQ (Volumes->Processed ().size (), 1u);
  EXPECT_EQ (Volumes->DispatchCalls (), 0u);
}

// Damaged embedded volumes: every step is checked against the bytes left in
// the section; nothing reaches the dispatcher and nothing loops.
TEST_F (NetworkConnectTest, DamagedEmbeddedVolumesAreRefused)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  // The free-form file stands in front of the driver, so the walk has to step over it by its size
  // field. That is how the damaged sizes below come to be read.
  Bytes Good = VolumeBuilder ().AddFile (FreeformFile (kDataFile, { RawSection ({ 1 }) }))
                 .AddFile (DriverFile (kNetDriver, u"Net")).Build ();
  // Each call patches a fresh copy of the good volume, so a case carries exactly one fault.
  auto With = [&](size_t Offset, uint64_t Value, size_t Width) {
    Bytes Bad = Good;
    Put (Bad, Offset, Value, Width);
    return Bad;
  };
  Bytes Other = Good;
  Put (Other, 16, 0x5473c07a, 4);   // FFS3, not FFS2

  // Offsets 0x20 and 0x30 are FvLength and HeaderLength in the volume header. The first file
  // header starts at 0x48, and its 3-byte size is 20 bytes in. From there Good.size () - 0x48
  // bytes are left, so adding 8 puts the file's end just 8 bytes outside the volume.
  struct Case { const char *What; Bytes Section; EFI_STATUS Expected; } Cases[] = {
    { "zero FvLength",           With (0x20, 0, 8),                 EFI_VOLUME_CORRUPTED },
    { "FvLength past section",   With (0x20, Good.size () + 8, 8),  EFI_VOLUME_CORRUPTED },
    { "FvLength below a header", With (0x20, 16, 8),                EFI_VOLUME_CORRUPTED },
    { "free-form file size 0",   With (0x48 + 20, 0, 3),            EFI_VOLUME_CORRUPTED },
    { "file past the volume",    With (0x48 + 20, 0xFFFF00, 3),     EFI_VOLUME_CORRUPTED },
    { "file just past the end",  With (0x48 + 20, Good.size () - 0x48 + 8, 3), EFI_VOLUME_CORRUPTED },
    { "header length past end",  With (0x30, 0xFFF8, 2),            EFI_VOLUME_CORRUPTED },
    { "truncated volume",        Bytes (Good.begin (), Good.begin () + Good.size () / 2), EFI_VOLUME_CORRUPTED },
    { "zero-length volume",      Bytes (),                          EFI_VOLUME_CORRUPTED },
    { "not an FFS2 volume",      Other,                             EFI_NOT_FOUND },
  };

  for (const Case &C : Cases) {
    // A new service for each case removes the previous case's flash volume, which would otherwise
    // still offer its drivers file. The explicit reset ends the old service before the new one is
    // built; assignment alone would do it the other way round.
    Volumes.reset ();
    Volumes = std::make_unique<FirmwareVolumeService> (ST ());
    InstallPrebootFile (FvImageSection (C.Section));
    // The module keeps running across the cases, so the transcript is cleared to let the check see
    // just this case's error line.
    Ui->ClearTranscript ();
    EXPECT_EQ (Connect->LoadPreBootDrivers (), C.Expected) << C.What;
    EXPECT_TRUE (Volumes->Processed ().empty ()) << C.What;
    EXPECT_EQ (Ui->Lines ("ShowError"), std::vector<std::string> { "ShowError(0, Failed to initialize pre-boot drivers)" }) << C.What;
  }
}

TEST_F (NetworkConnectTest, MissingFileAndDispatcherFailuresAreReturned)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  // A volume is present but has no pre-boot drivers file, so the lookup itself fails.
  Volumes->InstallVolume (VolumeBuilder ().AddFile (FreeformFile (kDataFile, { RawSection ({ 1 }) })).Build ());
  EXPECT_EQ (Connect->LoadPreBootDrivers (), EFI_NOT_FOUND);

  InstallPrebootFile (FvImageSection (VolumeBuilder ().AddFile (DriverFile (kNetDriver, u"Net")).Build ()));
  // Affects a single call: the dispatcher's status comes back unchanged, and the next load gets
  // past this point again.
  Volumes->FailNextProcess (EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Connect->LoadPreBootDrivers (), EFI_OUT_OF_RESOURCES);
  // No driver is known for the file: the dispatcher finds nothing to run.
  EXPECT_EQ (Connect->LoadPreBootDrivers (), EFI_NOT_FOUND);
}

//
// Raw sections.
//
TEST_F (NetworkConnectTest, RawSectionsFollowTheBufferRules)
{
  NETWORK_CONNECT_PROTOCOL *Connect = Start ();
  Bytes Key (300);
  for (size_t Index = 0; Index < Key.size (); Index++) {
    // The cast keeps the low byte, so index 37 gives 259 - 256 = 3. As 7 is odd, the pattern
    // repeats only after 256 bytes, and a copy from a shifted position would not match.
    Key[Index] = static_cast<uint8_t> (Index * 7);
  }

  Volumes->InstallVolume (VolumeBuilder ().AddFile (FreeformFile (kDataFile, { RawSection ({ 9 }) })).Build ());
  // The raw section comes after a user interface section and before a second raw one, so it has to
  // be found by type and the first match taken. The volume installed before this one makes the
  // search go past a volume without the file.
  Volumes->InstallVolume (VolumeBuilder ().AddFile (FreeformFile (kKeyFile, { UserInterfaceSection (u"Key"), RawSection (Key),
                                                                               RawSection ({ 1 }) })).Build ());
  GUID  Name   = kKeyFile;
  // A null buffer asks the module to allocate one, and Size then returns the full length.
  VOID  *Buffer = nullptr;
  UINTN Size    = 0;
  ASSERT_EQ (Connect->ReadRawSection (&Name, &Buffer, &Size), EFI_SUCCESS);
  ASSERT_EQ (Size, Key.size ());
  EXPECT_EQ (Bytes (static_cast<uint8_t *> (Buffer), static_cast<uint8_t *> (Buffer) + Size), Key);
  EXPECT_EQ (BS ()->FreePool (Buffer), EFI_SUCCESS);   // the caller's pool

  uint8_t Small[10] = {};
  Buffer = Small;
  Size   = sizeof (Small);
  // With the caller's own buffer, 10 of the 300 bytes are copied and the rest is cut off. The
  // status is a warning, which EFI_ERROR does not count as an error, so a caller has to compare
  // for it to notice the short copy.
  EXPECT_EQ (Connect->ReadRawSection (&Name, &Buffer, &Size), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ (Bytes (Small, Small + 10), Bytes (Key.begin (), Key.begin () + 10));

  GUID Missing = kNetDriver;
  Buffer = nullptr;
  EXPECT_EQ (Connect->ReadRawSection (&Missing, &Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (Connect->ReadRawSection (nullptr, &Buffer, &Size), EFI_INVALID_PARAMETER);
}

}  // namespace
