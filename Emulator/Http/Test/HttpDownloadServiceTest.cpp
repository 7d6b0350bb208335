/** @file
  The download service over HTTPS against the loopback recovery service:
  status mapping, virtual time charged per attempt, files written on the
  disk a "N:" path names, the signature header, RunDownload and SetIpConfig.
**/
#include <DxeTest.h>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <HttpDownloadService.h>
#include <RamDiskStorage.h>
#include <RecoveryWebService.h>

namespace {

// NowUs counts in microseconds, so one virtual second is 1000000 and a charge of 10 * kSecond is
// 10000000.
constexpr uint64_t kSecond = 1000000;
const char kHost[] = "recovery-service.example";

// One PKI serves the whole run. It is set before the first test's SetUp, which dereferences it,
// and lives until the last test has finished.
Emulator::TestPki *gPki;

// googletest owns the registered environment object and deletes it; the environment in turn owns
// gPki.
class PkiEnvironment : public ::testing::Environment {
public:
  void SetUp () override { gPki = new Emulator::TestPki (kHost); }
  void TearDown () override { delete gPki; }
};

// SetUp fills Config but builds no download service, so a test can still change Config before it
// calls Start.
class HttpDownloadServiceTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    // The base class goes first because BS () is used right below for the disks and the service's
    // configuration.
    fw::DxeTest::SetUp ();
    Storage = std::make_unique<fw::storage::RamDiskStorage> (BS ());
    Fixtures = gPki->Dir () + "/files";
    Emulator::RunCommand ("mkdir -p '" + Fixtures + "'");
    // 3 MB, which is 12 chunks of 256 KB: it fits the 8 MB disk 7 but not the 1 MB disk 8 that
    // some tests add.
    Emulator::WriteFileText (Fixtures + "/a.bin", std::string (3 << 20, 'a'));
    Emulator::WriteFileText (Fixtures + "/probe.bin", "probe");
    Emulator::WriteFileText (gPki->Dir () + "/reply.json", "{\"status\":\"200\"}");
    Emulator::WebServiceOptions Options;
    Options.Reply    = gPki->Dir () + "/reply.json";
    Options.Fixtures = Fixtures;
    Service = std::make_unique<Emulator::RecoveryWebService> (*gPki, Options);

    Config.CaBundle       = gPki->CaCert ();
    // URLs keep the host name kHost while the connection goes to the loopback address the service
    // listens on.
    Config.HostMap[kHost] = Service->Address ();
    Config.BootServices   = BS ();
    Config.ProbeUrl       = Url ("/files/probe.bin");
    // The lambda reads the fixture's LinkUp at each call, so a test can swap that member while the
    // service is running. The same holds for Cancelled below.
    Config.LinkUp         = [this] { return LinkUp (); };
    Config.CancelRequested = [this] { return Cancelled; };
    // Media id 7 is the "7:" of the target paths. The handle is kept for the storage record that
    // RunDownload looks up.
    Disk = Storage->AddFileSystem ({}, "ZELKDLDDISK", 8 << 20, 7);
  }

  void TearDown () override
  {
    // The client goes before the disks and boot services it was given, and the base class comes
    // last.
    Http.reset ();
    Service.reset ();
    Storage.reset ();
    fw::DxeTest::TearDown ();
  }

  uint64_t NowUs () const { return fw::Dxe ().NowNs () / 1000; }

  // Returns false and leaves Data as it was when the file can't be read.
  bool ReadDiskFile (uint8_t MediaId, const std::string &Path, std::string *Data) const
  {
    std::vector<uint8_t> Bytes;
    if (EFI_ERROR (Storage->ReadFile (MediaId, Path, &Bytes))) {
      return false;
    }
    Data->assign (Bytes.begin (), Bytes.end ());
    return true;
  }

  // The service keeps its own copy of Config, so later changes to Config take effect only after
  // another Start. A failed ASSERT in here leaves Start but does not stop the calling test.
  void Start ()
  {
    Http = std::make_unique<Emulator::HttpDownloadService> (Config);
    ASSERT_EQ (Http->Install (), EFI_SUCCESS);
    IP_CONFIG_RECORD Ip {};
    // One non-zero octet is enough for the address to be accepted; without an accepted address
    // every download here would end in EFI_NOT_READY.
    Ip.StationAddress.v4.Addr[0] = 192;
    ASSERT_EQ (Http->Protocol ()->SetIpConfig (&Ip), EFI_SUCCESS);
  }

  static std::string Url (const std::string &Path) { return std::string ("https://") + kHost + Path; }

  EFI_STATUS ToFile (const std::string &Path, const std::string &Target = "7://a.bin")
  {
    return Http->Protocol ()->DownloadToFile (Url (Path).c_str (), Target.c_str (), 0);
  }

  std::unique_ptr<fw::storage::RamDiskStorage> Storage;
  std::string Fixtures;
  std::unique_ptr<Emulator::RecoveryWebService> Service;
  Emulator::HttpDownloadConfig Config;
  std::unique_ptr<Emulator::HttpDownloadService> Http;
  EFI_HANDLE Disk = nullptr;
  std::function<bool ()> LinkUp = [] { return true; };
  bool Cancelled = false;
};

TEST_F (HttpDownloadServiceTest, FileLandsOnTheDiskOfTheMediaId)
{
  Start ();
  ASSERT_EQ (ToFile ("/files/a.bin"), EFI_SUCCESS);
  std::string Data;
  ASSERT_TRUE (ReadDiskFile (7, "a.bin", &Data));
  EXPECT_EQ (Data, std::string (3 << 20, 'a'));
  // Directories on the way are created; an existing file is replaced.
  ASSERT_EQ (ToFile ("/files/probe.bin", "7:\\drivers\\1\\a.bin"), EFI_SUCCESS);
  ASSERT_TRUE (ReadDiskFile (7, "drivers\\1\\a.bin", &Data));
  EXPECT_EQ (Data, "probe");
  ASSERT_EQ (ToFile ("/files/probe.bin"), EFI_SUCCESS);
  // The old a.bin held 3 MB and the new one holds 5 bytes, so the exact comparison also shows that
  // no tail of the old file remains.
  ASSERT_TRUE (ReadDiskFile (7, "a.bin", &Data));
  EXPECT_EQ (Data, "probe");
  // Three successful downloads have run by now, and success charges no virtual time.
  EXPECT_EQ (NowUs (), 0u);
}

TEST_F (HttpDownloadServiceTest, StatusTable)
{
  Start ();
  struct Case {
    const char  *Name;
    std::string Control;
    std::string Path;
    std::string Target;
    EFI_STATUS  Status;
    // Microseconds. Error answers and the dropped body cost FailedAnswerSeconds (10 by default);
    // the cases that fail over the target cost nothing.
    uint64_t    Charged;
  } Cases[] = {
    { "404", "{\"not_found\": true}", "/files/a.bin", "7://a.bin", EFI_NOT_FOUND, 10 * kSecond },
    { "missing file", "{}", "/files/none.bin", "7://a.bin", EFI_NOT_FOUND, 10 * kSecond },
    { "503", "{\"fail_first\": 1}", "/files/a.bin", "7://a.bin", EFI_DEVICE_ERROR, 10 * kSecond },
    { "500", "{\"fail_first\": 1, \"fail_status\": 500}", "/files/a.bin", "7://a.bin", EFI_DEVICE_ERROR, 10 * kSecond },
    { "dropped body", "{\"drop_first\": 1}", "/files/a.bin", "7://a.bin", EFI_DEVICE_ERROR, 10 * kSecond },
    { "full disk", "{}", "/files/a.bin", "8://a.bin", EFI_VOLUME_FULL, 0 },
    { "unknown media id", "{}", "/files/a.bin", "9://a.bin", EFI_NOT_FOUND, 0 },
    { "path outside the disk", "{}", "/files/a.bin", "7://../a.bin", EFI_INVALID_PARAMETER, 0 },
  };
  // 1 MB against a 3 MB body gives the "full disk" case.
  Storage->AddFileSystem ({}, "", 1 << 20, 8);
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    Service->SetControl (C.Control);
    // The clock runs on from case to case, so only the difference belongs to this one.
    uint64_t Before = NowUs ();
    EXPECT_EQ (ToFile (C.Path, C.Target), C.Status);
    EXPECT_EQ (NowUs () - Before, C.Charged);
  }
}

TEST_F (HttpDownloadServiceTest, FailedTransferLeavesNoPartialFile)
{
  Start ();
  Storage->AddFileSystem ({}, "", 1 << 20, 8);
  ASSERT_EQ (ToFile ("/files/probe.bin"), EFI_SUCCESS);
  // An error answer leaves an existing file alone.
  Service->SetControl ("{\"fail_first\": 1}");
  // The failing answer arrives before the target is opened, so the 5 bytes of "probe" must
  // survive.
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_DEVICE_ERROR);
  std::string Data;
  ASSERT_TRUE (ReadDiskFile (7, "a.bin", &Data));
  EXPECT_EQ (Data, "probe");

  // A body that stops, a disk that fills up, a link lost or a cancel while
  // the body arrives (after its first megabyte is on the disk): whatever was
  // written is gone.
  auto MidBody = [this] { return Storage->UsedBytes (7) > (1u << 20); };
  // An empty Link means the link stays up, and an empty Cancel leaves the service without a cancel
  // callback.
  const struct {
    const char             *Name;
    std::string            Control;
    std::string            Target;
    std::function<bool ()> Link;
    std::function<bool ()> Cancel;
    EFI_STATUS             Status;
  } Cases[] = {
    { "dropped body", "{\"drop_first\": 1}", "7://a.bin", nullptr, nullptr, EFI_DEVICE_ERROR },
    { "full disk", "{}", "8://d\\a.bin", nullptr, nullptr, EFI_VOLUME_FULL },
    { "link lost", "{}", "7://b.bin", [MidBody] { return !MidBody (); }, nullptr, EFI_NO_MEDIA },
    { "cancel", "{}", "7://b.bin", nullptr, MidBody, EFI_ABORTED },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    // Gives the dropped-body case an existing a.bin to replace: once the target has been opened, a
    // failure removes the file altogether and the old content does not come back. This runs before
    // the case's control is set, so that the scripted failure is spent on the download under test.
    ASSERT_EQ (ToFile ("/files/probe.bin"), EFI_SUCCESS);
    Service->SetControl (C.Control);
    LinkUp = C.Link ? C.Link : [] { return true; };
    Config.CancelRequested = C.Cancel;
    // A new service is needed to pick up the changed CancelRequested. The old one is destroyed
    // first, since Start would otherwise build the new one while the old still exists.
    Http.reset ();
    Start ();
    EXPECT_EQ (ToFile ("/files/a.bin", C.Target), C.Status);
    Config.CancelRequested = nullptr;
    LinkUp = [] { return true; };
    EXPECT_EQ (Storage->Exists (C.Target[0] - '0', C.Target.substr (3)), false);
    EXPECT_EQ (Storage->UsedBytes (8), 0u);
  }
}

TEST_F (HttpDownloadServiceTest, RefusedConnectionCostsOneSecond)
{
  Start ();
  Service->Stop ();
  // With the listener gone the connection is refused, which costs RefusedSeconds, 1 by default.
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_NO_RESPONSE);
  EXPECT_EQ (NowUs (), 1 * kSecond);
}

TEST_F (HttpDownloadServiceTest, TimeOutCostsItsFullLength)
{
  // A peer that takes the connection and never answers.
  int Listener = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address {};
  Address.sin_family      = AF_INET;
  Address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back for the host map.
  ASSERT_EQ (bind (Listener, (sockaddr *)&Address, sizeof (Address)), 0);
  // The kernel completes TCP connections for a listening socket without accept, so the client
  // connects and then waits for an answer that never comes.
  ASSERT_EQ (listen (Listener, 4), 0);
  socklen_t Length = sizeof (Address);
  getsockname (Listener, (sockaddr *)&Address, &Length);
  Config.HostMap[kHost] = "127.0.0.1:" + std::to_string (ntohs (Address.sin_port));
  // The test really waits about 300 ms, while the virtual clock is charged the full 30 seconds.
  Config.RealTimeoutMs  = 300;
  Config.TimeoutSeconds = 30;
  Start ();
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_TIMEOUT);
  EXPECT_EQ (NowUs (), 30 * kSecond);
  close (Listener);
}

// The real-time limit is on waiting, not on the whole transfer: a body that
// keeps coming may take longer than the limit (a large image on a busy
// machine).
TEST_F (HttpDownloadServiceTest, SlowButMovingTransferIsNotCutShort)
{
  Emulator::WriteFileText (Fixtures + "/slow.bin", std::string (8 * 65536, 's'));
  Service->SetControl ("{\"pause_ms\": 60}");   // 8 pieces: about 420 ms
  // 250 ms lies between one 60 ms pause and the 420 ms total, so a limit on the whole transfer
  // would fail here while a limit on each wait passes.
  Config.RealTimeoutMs = 250;
  Start ();
  ASSERT_EQ (ToFile ("/files/slow.bin"), EFI_SUCCESS);
  std::string Data;
  ASSERT_TRUE (ReadDiskFile (7, "a.bin", &Data));
  EXPECT_EQ (Data, std::string (8 * 65536, 's'));
  EXPECT_EQ (NowUs (), 0u);
}

TEST_F (HttpDownloadServiceTest, UntrustedServerIsRefused)
{
  // A second PKI for the same host name, so the CA is what fails to match.
  Emulator::TestPki Other (kHost);
  Config.CaBundle = Other.CaCert ();
  Start ();
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_SECURITY_VIOLATION);
  // The handshake fails before a request is sent, so the service has seen none.
  EXPECT_TRUE (Service->Requests ().empty ());
}

TEST_F (HttpDownloadServiceTest, NothingLeavesLoopback)
{
  Start ();
  // The host is not in HostMap and LoopbackOnly is on by default. The second URL names a mapped
  // host but is refused for its http scheme.
  EXPECT_EQ (Http->Protocol ()->DownloadToFile ("https://elsewhere.example/x.bin", "7://x.bin", 0), EFI_NOT_FOUND);
  EXPECT_EQ (Http->Protocol ()->DownloadToFile ((std::string ("http://") + kHost + "/files/a.bin").c_str (), "7://x.bin", 0),
             EFI_INVALID_PARAMETER);
  EXPECT_TRUE (Service->Requests ().empty ());
}

TEST_F (HttpDownloadServiceTest, LinkAndCancel)
{
  Start ();
  LinkUp = [] { return false; };
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_NO_MEDIA);
  EXPECT_TRUE (Service->Requests ().empty ());

  // The link goes away while the body is on its way.
  int Calls = 0;
  // True for the first two calls and false from the third on, so the link is up at the start and
  // lost later.
  LinkUp = [&Calls] { return ++Calls < 3; };
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_NO_MEDIA);

  // The link is restored first, so that EFI_ABORTED can come only from the cancel.
  LinkUp    = [] { return true; };
  Cancelled = true;
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_ABORTED);
}

TEST_F (HttpDownloadServiceTest, MemoryDownloadCarriesTheSignatureHeader)
{
  Start ();
  DOWNLOAD_RESULT Result {};
  std::string Address = Url ("/v2/osri/fmoinfo/TAG?apikey=12345678-aaaa&x=1");
  ASSERT_EQ (Http->Protocol ()->DownloadToMemory (Address.c_str (), &Result), EFI_SUCCESS);
  EXPECT_EQ (std::string (Result.Body, Result.BodyLength), "{\"status\":\"200\"}");
  ASSERT_NE (Result.Signature, nullptr);
  std::string Signature (Result.Signature, Result.SignatureLength);
  EXPECT_EQ (Signature.substr (0, 4), "{v1}");
  std::string Expected = gPki->SignBase64 (gPki->ReplyKey (), "{\"status\":\"200\"}");
  // Comparing for equality relies on SignBase64 giving the same text for the same key and body.
  EXPECT_EQ (Signature.substr (4), Expected);
  // The API key is in no trace, here or at the service.
  EXPECT_EQ (Http->Requests ().back (), Url ("/v2/osri/fmoinfo/TAG?apikey=REDACTED&x=1"));
  // Only the key's value is replaced; the parameter after it, x=1, stays.
  EXPECT_EQ (Service->Requests ().back (), "GET /v2/osri/fmoinfo/TAG?apikey=REDACTED&x=1 200");
}

TEST_F (HttpDownloadServiceTest, SignatureMadeAheadCountsOnlyForItsKeyAndBody)
{
  // Signatures made ahead with another key, and for another body: the
  // service signs this body with its own key all the same.
  std::string Body = "{\"status\":\"200\"}";
  Service->Presign (gPki->OtherKey (), Body);
  // One extra space makes it a different body, so this signature must not be used for the reply.
  Service->Presign (gPki->ReplyKey (), Body + " ");
  Start ();
  DOWNLOAD_RESULT Result {};
  std::string Address = Url ("/v2/osri/fmoinfo/TAG");
  ASSERT_EQ (Http->Protocol ()->DownloadToMemory (Address.c_str (), &Result), EFI_SUCCESS);
  ASSERT_NE (Result.Signature, nullptr);
  EXPECT_EQ (std::string (Result.Signature, Result.SignatureLength), "{v1}" + gPki->SignBase64 (gPki->ReplyKey (), Body));
}

TEST_F (HttpDownloadServiceTest, SetIpConfigRefusesNoAddress)
{
  // Start is bypassed because it would set a valid address.
  Http = std::make_unique<Emulator::HttpDownloadService> (Config);
  IP_CONFIG_RECORD Ip {};
  EXPECT_EQ (Http->Protocol ()->SetIpConfig (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Http->Protocol ()->SetIpConfig (&Ip), EFI_INVALID_PARAMETER);
  EXPECT_FALSE (Http->HasIpConfig ());
  EXPECT_EQ (ToFile ("/files/a.bin"), EFI_NOT_READY);
  EXPECT_TRUE (Service->Requests ().empty ());
}

TEST_F (HttpDownloadServiceTest, RunDownloadFetchesTheProbeOntoThePublishedDisk)
{
  Start ();
  // Laid out like RECOVERY_STORAGE_RECORD; the assertion below compares sizes, not the order of
  // fields.
  struct {
    EFI_HANDLE StorageHandle;
    VOID       *Reserved;
    EFI_HANDLE VolumeHandle;
    EFI_GUID   *VolumeSignature;
  } Record {};
  static_assert (sizeof (Record) == sizeof (RECOVERY_STORAGE_RECORD));
  EFI_HANDLE RecordHandle = nullptr;
  ASSERT_EQ (BS ()->InstallProtocolInterface (&RecordHandle, &gRecoveryStorageRecordGuid, EFI_NATIVE_INTERFACE, &Record),
             EFI_SUCCESS);
  // The record is published but its StorageHandle is still null, so there is no disk to write to.
  EXPECT_EQ (Http->Protocol ()->RunDownload (), EFI_NOT_FOUND);

  // The handle database holds a pointer to Record, so this change is seen without installing it
  // again.
  Record.StorageHandle = Disk;
  ASSERT_EQ (Http->Protocol ()->RunDownload (), EFI_SUCCESS);
  std::string Data;
  ASSERT_TRUE (ReadDiskFile (7, "probe.bin", &Data));
  EXPECT_EQ (Data, "probe");

  Service->SetControl ("{\"fail_first\": 1}");
  // RunDownload passes on the status of the failed download.
  EXPECT_EQ (Http->Protocol ()->RunDownload (), EFI_DEVICE_ERROR);
}

}  // namespace

int main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new PkiEnvironment);
  // Runs PkiEnvironment's SetUp before the first test, and returns non-zero if a test failed.
  return RUN_ALL_TESTS ();
}
