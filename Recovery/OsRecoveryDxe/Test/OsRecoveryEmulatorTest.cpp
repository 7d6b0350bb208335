/** @file
  The recovery application as an image in the boot-service emulator: its
  entry point registers the menu entries, and the menu's action 0 runs on a
  connection that the connection manager (also an image) made on the
  emulated network, with the real download service talking HTTPS to the
  loopback recovery service and the public keys read from raw sections of
  firmware files.
**/
#include <DxeTest.h>

#include <memory>
#include <string>

#include <EmuNet/FirmwareServices.h>
#include <EmuNet/Network.h>
#include <FirmwareVolumeBuilder.h>
#include <FirmwareVolumeService.h>
#include <HttpDownloadService.h>
#include <PlatformServices.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>
#include <RecoveryWebService.h>
#include <VirtualClock.h>

#include <Protocol/HttpDownload.h>
#include <Protocol/NetworkConnect.h>

namespace {

// The one host name ties three things together: TestPki is made with it, Config.HostMap sends it
// to the loopback service, and the test URLs are built from it. They have to agree, or the HTTPS
// download no longer reaches the service.
const char kHost[] = RECOVERY_TEST_SERVICE_HOST;

GUID kPrebootFile       = { 0x33303CDD, 0xAE0B, 0x4C0E, { 0xA3, 0xF5, 0x1D, 0x54, 0xF1, 0x1B, 0xDA, 0xB9 } };
// InstallFlash puts a driver file with this GUID into the inner volume and SetUp registers a
// callback under the same GUID. The match is what makes starting that file run Http->Install.
GUID kDownloadDriver    = { 0x6c0f3b1e, 0x2f57, 0x4d7a, { 0x9a, 0x61, 0x3e, 0x55, 0x10, 0x2b, 0x7c, 0x01 } };
GUID kReplyKeyFile      = { 0x2FFE1DDC, 0xBD4A, 0x4700, { 0xAB, 0xDB, 0xDF, 0x88, 0x29, 0xAA, 0x5E, 0xA3 } };
GUID kSigningKeyFile    = { 0x3988CBA2, 0x7CE3, 0x4ACD, { 0xA3, 0x96, 0x75, 0x8E, 0x8B, 0x98, 0xE2, 0x64 } };
EFI_GUID kArchiveExtract = { 0x0AD355E1, 0x7AC6, 0x4F28, { 0xBA, 0x68, 0x81, 0x3C, 0x13, 0xC5, 0x97, 0x95 } };
EFI_GUID kAdminNetwork   = { 0x5C33280D, 0x2651, 0x41E9, { 0x89, 0xA6, 0x29, 0xF2, 0xB8, 0x21, 0xAA, 0x46 } };

// Made once by PkiEnvironment before the first test and deleted after the last, so all tests share
// the same keys and directory.
Emulator::TestPki *gPki;

class PkiEnvironment : public ::testing::Environment {
public:
  void SetUp () override { gPki = new Emulator::TestPki (kHost); }
  void TearDown () override { delete gPki; }
};

// Puts the emulated NIC's link down and up again at given virtual times.
class LinkSchedule : public fw::ClockListener {
public:
  // Both times are absolute virtual times, not delays, so callers add Start. The object registers
  // itself with the clock and unregisters in its destructor. Declare it as a local of the test, so
  // that it is gone before TearDown destroys the NIC.
  LinkSchedule (EmuNet::Nic *Nic, uint64_t DownNs, uint64_t UpNs) : Nic_ (Nic), DownNs_ (DownNs), UpNs_ (UpNs)
  {
    fw::VirtualClock::Instance ().AddListener (this);
  }
  ~LinkSchedule () override { fw::VirtualClock::Instance ().RemoveListener (this); }
  // Reports the next change still to be made: first the down time, then the up time, then
  // UINT64_MAX when nothing is left.
  uint64_t NextDueNs () override
  {
    return !Down_ ? DownNs_ : !Up_ ? UpNs_ : UINT64_MAX;
  }
  // The flags let each change happen once. The two checks are separate, so one late call can make
  // both in order: with down at 5 s and up at 125 s, a first call at 130 s takes the link down and
  // straight back up.
  void RunDue (uint64_t NowNs) override
  {
    if (!Down_ && (NowNs >= DownNs_)) {
      Down_ = true;
      Nic_->SetMediaPresent (false);
    }
    if (Down_ && !Up_ && (NowNs >= UpNs_)) {
      Up_ = true;
      Nic_->SetMediaPresent (true);
    }
  }

private:
  EmuNet::Nic *Nic_;
  uint64_t    DownNs_;
  uint64_t    UpNs_;
  bool        Down_ = false;
  bool        Up_   = false;
};

// Matches a part of a line, so a test can look for a message without knowing how the transcript
// formats the call around it.
bool Contains (const std::vector<std::string> &Lines, const std::string &Text)
{
  for (auto &L : Lines) {
    if (L.find (Text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Copies the characters without a terminating zero, so the raw section is exactly as long as the
// PEM text.
fw::fv::Bytes Text (const std::string &S)
{
  return fw::fv::Bytes (S.begin (), S.end ());
}

class OsRecoveryEmulatorTest : public fw::DxeTest {
protected:
  // Builds everything the two modules need but starts neither of them. A test then calls
  // InstallFlash, StartModules and, where it needs a network, Connect, in that order. Values a
  // module should see from its start, such as the serial tag, are set before StartModules.
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    Ui = std::make_unique<fw::services::RecoveryUiStandIn> (BS ());
    ASSERT_EQ (Ui->Install (), EFI_SUCCESS);
    Storage  = std::make_unique<fw::storage::RamDiskStorage> (BS ());
    Fv       = std::make_unique<fw::fv::FirmwareVolumeService> (ST ());
    Menu     = std::make_unique<Emulator::RecoveryMenuService> (BS ());
    Settings = std::make_unique<Emulator::SettingsTokenService> (BS ());
    Platform = std::make_unique<Emulator::PlatformInfoService> (BS (), 0x0A1B);
    Json     = std::make_unique<Emulator::JsonParserService> (BS ());
    ASSERT_EQ (Menu->Install (), EFI_SUCCESS);
    ASSERT_EQ (Settings->Install (), EFI_SUCCESS);
    ASSERT_EQ (Platform->Install (), EFI_SUCCESS);
    ASSERT_EQ (Json->Install (), EFI_SUCCESS);
    Archive = std::make_unique<EmuNet::PresenceProtocol> (BS (), kArchiveExtract);

    Net = std::make_unique<EmuNet::Network> (ST (), [] { return fw::Dxe ().NowNs (); });
    Cpu = std::make_unique<EmuNet::CpuArch> (BS (), [] { return fw::VirtualClock::Instance ().Read (); });
    auto &Seg = Net->AddSegment ();
    // Borrowed from Net and valid until TearDown resets it. The download service's LinkUp callback
    // and LinkSchedule both work on this NIC.
    Nic = &Net->AddNic (Seg, {});
    // The addresses put the segment in 192.168.1.x, which is why a test can later expect 192 as
    // the first byte of the station address.
    Net->AddDhcpServer (Seg, { 192, 168, 1, 2 }, {});
    Net->AddGateway (Seg, { 192, 168, 1, 1 }, EmuNet::GatewayMode::Answer);

    fw::DxeVariable Policy;
    Policy.Name       = u"ADMIN_NETWORK_VALUE";
    Policy.Guid       = kAdminNetwork;
    Policy.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    Policy.Data       = { 0 };
    fw::Dxe ().PutVariable (Policy);

    // The connection's hand-off fetches this file through ProbeUrl, so it has to exist in the
    // directory given as Options.Fixtures before Connect is called.
    Emulator::WriteFileText (gPki->Dir () + "/probe.bin", "probe");
    // A well-formed reply that offers nothing to stream. A run that accepts it stops with
    // EFI_NOT_FOUND and the dialog "OS image type not supported", so the tests cover download and
    // signature check without needing an image.
    Emulator::WriteFileText (gPki->Dir () + "/reply.json",
                             "{\"status\":\"200\",\"netvaneInfo\":[{\"isStreamable\":false,\"baseos\":[],"
                             "\"parts\":[],\"config\":[]}]}");
    Emulator::WebServiceOptions Options;
    Options.Reply    = gPki->Dir () + "/reply.json";
    Options.Fixtures = gPki->Dir ();
    Service = std::make_unique<Emulator::RecoveryWebService> (*gPki, Options);

    Emulator::HttpDownloadConfig Config;
    Config.CaBundle       = gPki->CaCert ();
    // Reads the address of the running service, so Service has to be created before this
    // configuration.
    Config.HostMap[kHost] = Service->Address ();
    Config.BootServices   = BS ();
    Config.ProbeUrl       = std::string ("https://") + kHost + "/files/probe.bin";
    // Asks the NIC at each call, so a link change made by LinkSchedule in the middle of a run is
    // seen by the download service too.
    Config.LinkUp         = [this] { return Nic->MediaPresent (); };
    Http = std::make_unique<Emulator::HttpDownloadService> (Config);
    // Nothing is installed yet. Install runs when the firmware volume service starts the driver
    // file from the flash, so the download protocol appears only at that point.
    Fv->RegisterDriver (kDownloadDriver, [this] { return Http->Install (); });
  }

  // Http goes first because its callback uses the NIC and its configuration points at Service. The
  // base class comes last because the services were built on its boot services and system table.
  // After a SetUp that stopped early, the pointers not yet filled are null and reset does nothing.
  void TearDown () override
  {
    Http.reset ();
    Service.reset ();
    Archive.reset ();
    Net.reset ();
    Cpu.reset ();
    Json.reset ();
    Platform.reset ();
    Settings.reset ();
    Menu.reset ();
    Fv.reset ();
    Storage.reset ();
    Ui.reset ();
    fw::DxeTest::TearDown ();
  }

  // The platform's flash: the pre-boot drivers (with the download service's
  // driver) and the two public keys as raw sections.
  void InstallFlash (const std::string &ReplyKeyPem, const std::string &UrlKeyPem)
  {
    // The driver sits one level down: this inner volume becomes an image section of kPrebootFile
    // in the outer volume, while the two key files lie directly in the outer one.
    fw::fv::Bytes Inner = fw::fv::VolumeBuilder ().AddFile (fw::fv::DriverFile (kDownloadDriver, u"HttpDownloadDxe")).Build ();
    // The keys are parameters so that a test can store one that does not match the service's
    // signature, as ReplySignedWithAnotherKeyEndsTheRun does.
    fw::fv::Bytes Flash = fw::fv::VolumeBuilder ()
                            .AddFile (fw::fv::FreeformFile (kPrebootFile, { fw::fv::FvImageSection (Inner) }))
                            .AddFile (fw::fv::FreeformFile (kReplyKeyFile, { fw::fv::RawSection (Text (ReplyKeyPem)) }))
                            .AddFile (fw::fv::FreeformFile (kSigningKeyFile, { fw::fv::RawSection (Text (UrlKeyPem)) }))
                            .Build ();
    ASSERT_EQ (Fv->InstallVolume (Flash), EFI_SUCCESS);
  }

  // The connection manager is started first and its protocol located at once, which fills Nc for
  // Connect. The recovery application follows, so that protocol is already there when its entry
  // point runs.
  void StartModules ()
  {
    ASSERT_EQ (StartModule ("NetworkConnectDxe"), EFI_SUCCESS);
    ASSERT_EQ (BS ()->LocateProtocol (&gNetworkConnectProtocolGuid, nullptr, (VOID **)&Nc), EFI_SUCCESS);
    ASSERT_EQ (StartModule ("OsRecoveryDxe"), EFI_SUCCESS);
  }

  // A wired connection, as the firmware's recovery front end makes it.
  void Connect ()
  {
    // Needs Nc, so StartModules has to come first. The address check below makes a test stop here,
    // rather than in a later step, when no lease was obtained.
    ASSERT_EQ (Nc->Connect (3), EFI_SUCCESS);
    ASSERT_NE (Nc->GetIpConfig (), nullptr);
  }

  // These are released by hand in TearDown. Left to the destructors of the members, they would go
  // only after the base class's TearDown had run.
  std::unique_ptr<fw::services::RecoveryUiStandIn> Ui;
  std::unique_ptr<fw::storage::RamDiskStorage>     Storage;
  std::unique_ptr<fw::fv::FirmwareVolumeService>   Fv;
  std::unique_ptr<Emulator::RecoveryMenuService>   Menu;
  std::unique_ptr<Emulator::SettingsTokenService>  Settings;
  std::unique_ptr<Emulator::PlatformInfoService>   Platform;
  std::unique_ptr<Emulator::JsonParserService>     Json;
  std::unique_ptr<EmuNet::PresenceProtocol>        Archive;
  std::unique_ptr<EmuNet::Network>                 Net;
  std::unique_ptr<EmuNet::CpuArch>                 Cpu;
  std::unique_ptr<Emulator::RecoveryWebService>    Service;
  std::unique_ptr<Emulator::HttpDownloadService>   Http;
  EmuNet::Nic                                      *Nic = nullptr;
  // Null until StartModules has located the protocol.
  NETWORK_CONNECT_PROTOCOL                         *Nc = nullptr;
};

TEST_F (OsRecoveryEmulatorTest, EntryPointRegistersBothEntries)
{
  InstallFlash (gPki->ReplyPublicPem (), gPki->UrlPublicPem ());
  StartModules ();
  ASSERT_EQ (Menu->Entries ().size (), 2u);
  const EFI_GUID First  = { 0xBE8B95B7, 0x14EF, 0x4319, { 0xBE, 0x8C, 0x5F, 0x80, 0xDD, 0xB7, 0xC2, 0x3B } };
  const EFI_GUID Second = { 0xF17D9917, 0xB62D, 0x4CF2, { 0xA4, 0x0F, 0xF6, 0x69, 0x15, 0x2A, 0x39, 0xE6 } };
  EXPECT_TRUE (fw::GuidEqual (Menu->Entries ()[0].EntryId, First));
  EXPECT_TRUE (fw::GuidEqual (Menu->Entries ()[1].EntryId, Second));
  for (auto &E : Menu->Entries ()) {
    EXPECT_EQ (E.Title, u"Download Fixmora OS Recovery Image");
    EXPECT_EQ (E.Button, u"Start Recovery");
    EXPECT_EQ (E.Callback, Menu->Entries ()[0].Callback);
  }
  // Action 1 before any action 0 starts nothing.
  size_t Images = fw::Dxe ().LoadedImages ().size ();
  // The arguments are the entry's index and the action. The image count from before the call is
  // compared afterwards, because the returned EFI_SUCCESS alone would not show that nothing was
  // loaded.
  EXPECT_EQ (Menu->Pick (0, 1), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().LoadedImages ().size (), Images);
}

TEST_F (OsRecoveryEmulatorTest, WithoutAConnectionTheRunEndsBeforeAnyDisk)
{
  InstallFlash (gPki->ReplyPublicPem (), gPki->UrlPublicPem ());
  StartModules ();
  // Replaces the callback registered in SetUp by one that does nothing, and the test installs the
  // service itself. The download protocol is then present although Connect was never called, so
  // the run ends for want of a connection and not of the service.
  Fv->RegisterDriver (kDownloadDriver, [] { return EFI_SUCCESS; });
  ASSERT_EQ (Http->Install (), EFI_SUCCESS);
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  // EFI_NOT_FOUND is also the result of a reply without a streamable image. No disk created and no
  // request logged show that the run ended earlier than that.
  EXPECT_EQ (Storage->CreateCalls (), 0u);
  EXPECT_TRUE (Service->Requests ().empty ());
}

TEST_F (OsRecoveryEmulatorTest, RunReachesTheServiceWithTheWholeSerialTag)
{
  const std::string Tag = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  // The tag has 32 different characters, so one that is cut short or reordered on its way shows up
  // in the logged request path below.
  Settings->SetText (TOKEN_SERIAL_TAG, Tag);
  InstallFlash (gPki->ReplyPublicPem (), gPki->UrlPublicPem ());
  StartModules ();
  Connect ();
  // The connection's download hand-off fetched the probe file.
  auto Before = Service->Requests ();
  ASSERT_FALSE (Before.empty ());
  EXPECT_EQ (Before.front (), "GET /files/probe.bin 200");

  // The reply verified with the key from the flash and was read: it offers
  // no streamable image.
  EXPECT_EQ (Menu->Pick (1, 0), EFI_NOT_FOUND);
  auto After = Service->Requests ();
  // Exactly one more request than after Connect: the reply was fetched once, with no retry and no
  // second probe.
  ASSERT_EQ (After.size (), Before.size () + 1);
  EXPECT_EQ (After.back (), "GET /v2/osri/fmoinfo/" + Tag +
                            "?idtype=vorlid&oscode=wt64a&languagecode=en&rev=production&apikey=REDACTED 200");
  // The address leased by the emulated DHCP server has reached the download service through the
  // connection manager.
  ASSERT_TRUE (Http->HasIpConfig ());
  EXPECT_EQ (Http->IpConfig ().StationAddress.v4.Addr[0], 192);
}

TEST_F (OsRecoveryEmulatorTest, ReplySignedWithAnotherKeyEndsTheRun)
{
  Settings->SetText (TOKEN_SERIAL_TAG, "7QX2B43");
  // The service goes on signing with its usual key while the flash holds the public half of
  // another one. The reply arrives intact and fails only at the signature check, hence
  // EFI_INVALID_PARAMETER instead of EFI_NOT_FOUND.
  std::string OtherPublic = Emulator::RunCommand ("openssl pkey -in '" + gPki->OtherKey () + "' -pubout");
  InstallFlash (OtherPublic, gPki->UrlPublicPem ());
  StartModules ();
  Connect ();
  EXPECT_EQ (Menu->Pick (0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Menu->Pick (0, 1), EFI_INVALID_PARAMETER);   // the kept status; nothing starts
}

TEST_F (OsRecoveryEmulatorTest, SignedOverrideUrlIsUsedAndDeleted)
{
  Settings->SetText (TOKEN_SERIAL_TAG, "7QX2B43");
  InstallFlash (gPki->ReplyPublicPem (), gPki->UrlPublicPem ());
  StartModules ();
  Connect ();
  // Stays on kHost so that the host map still applies. Only the path differs from the normal one,
  // which makes the override visible in the request log.
  std::string Url = std::string ("https://") + kHost + "/v2/osri/fmoinfo/OVERRIDE";
  fw::DxeVariable V;
  V.Name       = u"cfmobaseurl";
  V.Guid       = { 0x65CBD9D9, 0xAB77, 0x4A61, { 0xB2, 0x88, 0x27, 0x63, 0x40, 0x5D, 0x58, 0x8A } };
  V.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // The variable holds the base64 signature, a bar and the URL. The signature covers the URL alone
  // and is made with the key whose public half InstallFlash stored under kSigningKeyFile.
  std::string Text = gPki->SignBase64 (gPki->UrlKey (), Url) + "|" + Url;
  V.Data.assign (Text.begin (), Text.end ());
  fw::Dxe ().PutVariable (V);

  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  // The logged path has neither serial tag nor query, so the override was requested as it stands.
  EXPECT_EQ (Service->Requests ().back (), "GET /v2/osri/fmoinfo/OVERRIDE 200");
  // The variable is gone after the run, so a later run does not find the override again.
  EXPECT_FALSE (fw::Dxe ().FindVariable (V.Name, V.Guid, nullptr));
}

//
// Retries of the reply's download in virtual time: the service's fault
// switches, the emulated NIC's link, the connection manager's CheckLink.
//
class OsRecoveryRetryTest : public OsRecoveryEmulatorTest {
protected:
  void SetUp () override
  {
    OsRecoveryEmulatorTest::SetUp ();
    // Polling loops read the clock without pause; a coarser read step keeps
    // a five-minute wait to a few ten thousand polls.
    fw::VirtualClock::Instance ().SetReadStepNs (10 * fw::kNsPerMs);
    Settings->SetText (TOKEN_SERIAL_TAG, "7QX2B43");
    InstallFlash (gPki->ReplyPublicPem (), gPki->UrlPublicPem ());
    StartModules ();
    Connect ();
    // Drops what start-up and connecting have shown, so the dialog counts in the tests cover the
    // picked run alone. Start is taken last for the same reason: Elapsed leaves out the time spent
    // connecting.
    Ui->ClearTranscript ();
    Start = fw::Dxe ().NowNs ();
  }

  // Seconds of virtual time since SetUp ended. The real duration of the test plays no part in it.
  double Elapsed () const { return (double)(fw::Dxe ().NowNs () - Start) / fw::kNsPerS; }
  size_t ReplyRequests () const
  {
    size_t N = 0;
    for (auto &R : Service->Requests ()) {
      // Adds 1 for a request of the reply and 0 for others, such as the probe file fetched by
      // Connect.
      N += R.find ("/v2/osri/fmoinfo/") != std::string::npos;
    }
    return N;
  }

  uint64_t Start = 0;
};

TEST_F (OsRecoveryRetryTest, ServerErrorsThenAnswer)
{
  Service->SetControl ("{\"fail_first\": 4}");
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);   // past the checked reply
  // Four failed requests and the fifth that is answered.
  EXPECT_EQ (ReplyRequests (), 5u);
  EXPECT_TRUE (Contains (Ui->Transcript (), "Trying download again"));
  // The reply was read (not streamable); no download failure was shown.
  EXPECT_EQ (Ui->Lines ("ShowDialog").size (), 1u);
  EXPECT_TRUE (Contains (Ui->Lines ("ShowDialog"), "OS image type not supported"));
}

TEST_F (OsRecoveryRetryTest, ServerThatNeverAnswers)
{
  // The count is far above the number of requests a run makes, so the service fails for the whole
  // run.
  Service->SetControl ("{\"fail_first\": 1000000, \"fail_status\": 502}");
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  EXPECT_TRUE (Contains (Ui->Lines ("ShowDialog"), "Server not responding"));
  // The run gives up after about five minutes. Fewer than 60 requests in that time means more than
  // 5 s between them on average, so the retries are spaced out and not sent in a tight loop.
  EXPECT_GT (Elapsed (), 299.0);
  EXPECT_LT (Elapsed (), 340.0);
  EXPECT_LT (ReplyRequests (), 60u);
}

TEST_F (OsRecoveryRetryTest, LinkLostAndBack)
{
  // The first answer is an error and the cable is out for two minutes.
  Service->SetControl ("{\"fail_first\": 1}");
  // The failed first answer keeps the run going past 5 s, when the link drops. The reply can then
  // come only after 125 s, which the Elapsed check confirms.
  LinkSchedule Link (Nic, Start + 5 * fw::kNsPerS, Start + 125 * fw::kNsPerS);
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  EXPECT_TRUE (Contains (Ui->Transcript (), "Lost connection with media. Trying again."));
  EXPECT_GT (Elapsed (), 125.0);
  // The reply was read (not streamable); no download failure was shown.
  EXPECT_EQ (Ui->Lines ("ShowDialog").size (), 1u);
  EXPECT_TRUE (Contains (Ui->Lines ("ShowDialog"), "OS image type not supported"));
}

TEST_F (OsRecoveryRetryTest, LinkGoneForGood)
{
  Service->SetControl ("{\"fail_first\": 1}");
  // An up time the clock does not reach, yet different from UINT64_MAX, which NextDueNs uses for
  // nothing left to do.
  LinkSchedule Link (Nic, Start + 5 * fw::kNsPerS, UINT64_MAX - 1);
  // A lost link has its own status, unlike a silent server, which ends in EFI_NOT_FOUND.
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NO_MEDIA);
  EXPECT_TRUE (Contains (Ui->Transcript (), "No media. Connectivity timed out."));
  EXPECT_TRUE (Contains (Ui->Lines ("ShowDialog"), "No media connectivity."));
  EXPECT_GT (Elapsed (), 300.0);
  EXPECT_LT (Elapsed (), 340.0);
}

}  // namespace

int main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new PkiEnvironment);
  // The environment added above belongs to GoogleTest, which runs its SetUp before the first test
  // and deletes it at the end.
  return RUN_ALL_TESTS ();
}
