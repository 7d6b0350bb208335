/** @file
  Fixture of the tests that link the recovery application's code.
**/
#include "RecoveryFixture.h"

#include <algorithm>
#include <cstring>

namespace RecoveryTest {

namespace {

// Set only between SharedPki::SetUp and TearDown, so Pki () may be called from tests and fixtures
// but not from static initialisers.
Emulator::TestPki *gPki = nullptr;
std::string       gDir;

// The protocol's functions carry no context argument, so this one and those below find the running
// test through RecoveryFixture::Active. They may be called only between the fixture's SetUp and
// TearDown.
EFI_STATUS EFIAPI NcCheckLink ()
{
  return RecoveryFixture::Active->LinkUpNow () ? EFI_SUCCESS : EFI_NO_MEDIA;
}

// Hands out the fixture's own record, not a pool copy, so the caller must not free it. A test
// clears HaveIpConfig to act as a machine without a connection.
IP_CONFIG_RECORD *EFIAPI NcGetIpConfig ()
{
  auto *F = RecoveryFixture::Active;
  return F->HaveIpConfig ? &F->IpConfig : nullptr;
}

// Chooses the PEM text by the file's GUID when it is called, so a test can change a key after
// SetUp. An unknown GUID and an emptied key both give EFI_NOT_FOUND. The buffer comes from pool,
// belongs to the caller and has no terminating zero.
EFI_STATUS EFIAPI NcReadRawSection (EFI_GUID *File, VOID **Buffer, UINTN *Size)
{
  auto *F = RecoveryFixture::Active;
  const std::string *Pem = nullptr;
  if (GuidKey (*File) == GuidKey (gServiceReplyKeyFileGuid)) {
    Pem = &F->ReplyKeyPem;
  } else if (GuidKey (*File) == GuidKey (gRecoverySigningKeyFileGuid)) {
    Pem = &F->UrlKeyPem;
  }
  if ((Pem == nullptr) || Pem->empty ()) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = gBS->AllocatePool (EfiBootServicesData, Pem->size (), Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  std::memcpy (*Buffer, Pem->data (), Pem->size ());
  *Size = Pem->size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NcCreateRamDisk (RAM_DISK_REQUEST *Request)
{
  auto *F = RecoveryFixture::Active;
  // Numbers the disks from 10 in the order of creation: the first gets 10, the second 11. Tests
  // use the number to find a disk's files.
  Request->MediaId = (UINT8)(10 + F->CreatedDisks.size ());
  // Size counts MiB: 32 becomes 33554432 bytes. The cast makes the shift 64 bits wide. A null
  // label is passed on as an empty string, because a std::string cannot be built from null.
  Request->Handle  = F->Storage->AddFileSystem ({}, (Request->Label != nullptr) ? Request->Label : "",
                                                (uint64_t)Request->Size << 20, Request->MediaId);
  // The label is the caller's pool copy, given back with the disk: the
  // record keeps its own copy of the text.
  RAM_DISK_REQUEST  Kept = *Request;
  if (Request->Label != nullptr) {
    F->CreatedLabels.emplace_back (Request->Label);
    Kept.Label = F->CreatedLabels.back ().data ();
  }
  F->CreatedDisks.push_back (Kept);
  return EFI_SUCCESS;
}

// Leaves the disk in place, so a test can still read its files after the application has released
// it.
EFI_STATUS EFIAPI NcReleaseRamDisk (RAM_DISK_REQUEST *)
{
  return EFI_SUCCESS;
}

// Compares whole lines, so a message that merely contains the text does not count.
bool Has (const std::vector<std::string> &Lines, const std::string &Text)
{
  return std::find (Lines.begin (), Lines.end (), Text) != Lines.end ();
}

}  // namespace

// The 16 raw bytes of the GUID as a string, to be compared with ==. The length is given because
// the bytes can include zeros; the result is not printable text.
std::string GuidKey (const EFI_GUID &Guid)
{
  return std::string (reinterpret_cast<const char *> (&Guid), sizeof (Guid));
}

// One fixture is active at a time: SetUp sets the pointer and TearDown clears it.
RecoveryFixture *RecoveryFixture::Active = nullptr;

void SharedPki::SetUp ()
{
  gPki = new Emulator::TestPki (RECOVERY_TEST_SERVICE_HOST);
  gDir = gPki->Dir () + "/fixtures";
  Emulator::RunCommand ("mkdir -p '" + gDir + "'");
}

void SharedPki::TearDown ()
{
  delete gPki;
  gPki = nullptr;
}

Emulator::TestPki &SharedPki::Pki ()
{
  return *gPki;
}

const std::string &SharedPki::Dir ()
{
  return gDir;
}

void RecoveryFixture::SetUp ()
{
  fw::DxeTest::SetUp ();
  Active = this;
  // The module's code is linked into this program: its table pointers are
  // the emulator's.
  gBS          = BS ();
  gRT          = RT ();
  gST          = ST ();
  gImageHandle = fw::Dxe ().CoreImageHandle ();
  // These globals belong to the application's code, which is linked in and not loaded afresh for
  // each test. Without the reset, a status or record kept by one test would carry over into the
  // next.
  mRecoveryUi    = nullptr;
  mStorageRecord = nullptr;
  mKeptStatus    = EFI_SUCCESS;
  mLoadedImage   = nullptr;

  // Polling loops read the clock without pause; a read step of 1 ms keeps a
  // five-minute wait to a few hundred thousand polls.
  fw::VirtualClock::Instance ().SetReadStepNs (fw::kNsPerMs);
  EFI_TIME Wall {};
  Wall.Year  = 2026;
  Wall.Month = 6;
  Wall.Day   = 1;
  Wall.Hour  = 12;
  // A fixed wall clock keeps anything that depends on the date the same from run to run.
  fw::Dxe ().SetWallClock (Wall);

  Ui = std::make_unique<fw::services::RecoveryUiStandIn> (BS ());
  ASSERT_EQ (Ui->Install (), EFI_SUCCESS);
  Storage = std::make_unique<fw::storage::RamDiskStorage> (BS ());

  // The table is filled before the loop below installs it, so whoever locates the protocol finds
  // its functions in place.
  NetworkConnect.CheckLink      = NcCheckLink;
  NetworkConnect.GetIpConfig    = NcGetIpConfig;
  NetworkConnect.ReadRawSection = NcReadRawSection;
  NetworkConnect.CreateRamDisk  = NcCreateRamDisk;
  NetworkConnect.ReleaseRamDisk = NcReleaseRamDisk;
  struct {
    EFI_GUID *Guid;
    VOID     *Interface;
  } Own[] = {
    { &gRecoveryStorageRecordGuid, &StorageRecord },
    { &gNetworkConnectProtocolGuid, &NetworkConnect },
    { &gRecoveryArchiveExtractProtocolGuid, &ArchiveExtract },
  };
  for (auto &O : Own) {
    // A null handle asks for a new one, so each of the three interfaces gets a handle of its own.
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ (BS ()->InstallProtocolInterface (&Handle, O.Guid, EFI_NATIVE_INTERFACE, O.Interface), EFI_SUCCESS);
  }
  IpConfig.StationAddress.v4.Addr[0] = 10;
  IpConfig.StationAddress.v4.Addr[3] = 15;

  // By default the keys match those the service and the tests sign with. A test that wants a
  // failed check replaces one of them.
  ReplyKeyPem = SharedPki::Pki ().ReplyPublicPem ();
  UrlKeyPem   = SharedPki::Pki ().UrlPublicPem ();

  Json = std::make_unique<Emulator::JsonParserService> (BS ());
  ASSERT_EQ (Json->Install (), EFI_SUCCESS);
  Settings = std::make_unique<Emulator::SettingsTokenService> (BS ());
  ASSERT_EQ (Settings->Install (), EFI_SUCCESS);
  PlatformInfo = std::make_unique<Emulator::PlatformInfoService> (BS (), 0x0A1B);
  ASSERT_EQ (PlatformInfo->Install (), EFI_SUCCESS);
  Menu = std::make_unique<Emulator::RecoveryMenuService> (BS ());
  ASSERT_EQ (Menu->Install (), EFI_SUCCESS);
}

void RecoveryFixture::TearDown ()
{
  Http.reset ();
  Service.reset ();
  Json.reset ();
  Menu.reset ();
  PlatformInfo.reset ();
  Settings.reset ();
  Storage.reset ();
  Ui.reset ();
  // Cleared after the services are gone, since the protocol functions above dereference it.
  Active = nullptr;
  fw::DxeTest::TearDown ();
}

void RecoveryFixture::StartService (const std::string &ReplyBody)
{
  // The counter gives each call a new reply file, so a later service does not overwrite the text
  // of an earlier one.
  static int Counter = 0;
  std::string Reply = SharedPki::Dir () + "/reply-" + std::to_string (++Counter) + ".json";
  Emulator::WriteFileText (Reply, ReplyBody);

  Emulator::WebServiceOptions Options;
  Options.Reply    = Reply;
  // The private half of the default ReplyKeyPem, so replies verify unless a test changes that key.
  Options.SignKey  = SharedPki::Pki ().ReplyKey ();
  Options.Fixtures = SharedPki::Dir ();
  Service = std::make_unique<Emulator::RecoveryWebService> (SharedPki::Pki (), Options);

  Emulator::HttpDownloadConfig Config;
  Config.CaBundle        = SharedPki::Pki ().CaCert ();
  Config.HostMap[RECOVERY_TEST_SERVICE_HOST] = Service->Address ();
  Config.BootServices    = BS ();
  Config.LinkUp          = [this] { return LinkUpNow (); };
  // An unset Cancel counts as no request to cancel; calling an empty std::function would throw.
  Config.CancelRequested = [this] { return Cancel && Cancel (); };
  Http = std::make_unique<Emulator::HttpDownloadService> (Config);
  ASSERT_EQ (Http->Install (), EFI_SUCCESS);
  // No connection manager runs in these tests, so the fixture itself hands over the address.
  ASSERT_EQ (Http->SetIpConfig (&IpConfig), EFI_SUCCESS);
}

std::string RecoveryFixture::ServiceUrl (const std::string &Path) const
{
  // gcc 12, inlining std::string's operator+ and move constructor, warns
  // of a copy past the short-string buffer (-Warray-bounds) that never runs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  // Path has to begin with a slash, as nothing is put between it and the host name.
  return std::string ("https://") + RECOVERY_TEST_SERVICE_HOST + Path;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

// Each pair in LinkDown is a span in microseconds that includes its start but not its end: with {
// 5000000, 125000000 } the link is down at 5 s and up again at exactly 125 s. With no pairs it
// stays up. CheckLink and the download service both ask here, so they agree.
bool RecoveryFixture::LinkUpNow () const
{
  uint64_t Now = NowUs ();
  for (auto &D : LinkDown) {
    if ((Now >= D.first) && (Now < D.second)) {
      return false;
    }
  }
  return true;
}

void RecoveryFixture::AddDisk (UINT8 MediaId, uint64_t Capacity, const std::string &Label)
{
  ASSERT_NE (Storage->AddFileSystem ({}, Label, Capacity, MediaId), nullptr);
}

// On failure the result is false and *Data keeps its old content.
bool RecoveryFixture::ReadDiskFile (UINT8 MediaId, const std::string &Path, std::string *Data) const
{
  std::vector<uint8_t> Bytes;
  if (EFI_ERROR (Storage->ReadFile (MediaId, Path, &Bytes))) {
    return false;
  }
  Data->assign (Bytes.begin (), Bytes.end ());
  return true;
}

void RecoveryFixture::WriteDiskFile (UINT8 MediaId, const std::string &Path, const std::string &Data)
{
  ASSERT_EQ (Storage->WriteFile (MediaId, Path, std::vector<uint8_t> (Data.begin (), Data.end ())), EFI_SUCCESS);
}

void RecoveryFixture::PutVariable (const std::u16string &Name, const EFI_GUID &Guid, const std::string &Data,
                                   UINT32 Attributes)
{
  fw::DxeVariable V;
  V.Name       = Name;
  V.Guid       = Guid;
  V.Attributes = Attributes;
  V.Data.assign (Data.begin (), Data.end ());
  fw::Dxe ().PutVariable (V);
}

bool RecoveryFixture::HasVariable (const std::u16string &Name, const EFI_GUID &Guid) const
{
  return fw::Dxe ().FindVariable (Name, Guid, nullptr);
}

unsigned RecoveryFixture::StartImageCalls () const
{
  unsigned N = 0;
  for (auto &E : fw::Dxe ().Trace ()) {
    N += (E.Action == "StartImage");
  }
  return N;
}

bool RecoveryFixture::HasStatus (const std::string &Text) const
{
  return Has (Ui->Transcript (), "ShowStatus(" + Text + ")");
}

bool RecoveryFixture::HasDialog (const std::string &Text) const
{
  for (auto &D : Dialogs ()) {
    if (D == Text) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> RecoveryFixture::Dialogs () const
{
  std::vector<std::string> Out;
  for (auto &L : Ui->Lines ("ShowDialog(4, ")) {
    // "ShowDialog(4, " has 14 characters. In "ShowDialog(4, No media) -> 0" the end mark is at 22,
    // so 8 characters are kept: "No media". Searching from the back lets the text itself contain
    // brackets.
    size_t End = L.rfind (") -> ");
    Out.push_back (L.substr (14, End - 14));
  }
  return Out;
}

std::string RecoveryFixture::FirstStatus () const
{
  auto Lines = Ui->Lines ("ShowStatus(");
  // Cuts the 11 characters of "ShowStatus(" and the closing bracket, 12 in all: "ShowStatus(Wait)"
  // has 16, which leaves the 4 of "Wait". With no status shown the result is empty.
  return Lines.empty () ? "" : Lines.front ().substr (11, Lines.front ().size () - 12);
}

std::string Sha256SumOf (const std::string &HostPath)
{
  std::string Out = Emulator::RunCommand ("sha256sum '" + HostPath + "'");
  // sha256sum prints the 64 hex digits first and the file name after them.
  return Out.substr (0, 64);
}

}  // namespace RecoveryTest

int main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new RecoveryTest::SharedPki);
  return RUN_ALL_TESTS ();
}
