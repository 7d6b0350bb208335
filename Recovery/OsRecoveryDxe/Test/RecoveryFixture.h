/** @file
  Fixture of the tests that link the recovery application's code: the
  boot-service emulator with the recovery screen, storage and platform
  stand-ins, a connection manager whose link follows a schedule of virtual
  time, the real download service over HTTPS and the loopback recovery web
  service with keys made by the openssl tool.
**/
#ifndef RECOVERY_FIXTURE_H_
#define RECOVERY_FIXTURE_H_

#include <DxeTest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <HttpDownloadService.h>
#include <PlatformServices.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>
#include <RecoveryWebService.h>
#include <VirtualClock.h>

#include "../OsRecoveryDxeImpl.h"

namespace RecoveryTest {

constexpr uint64_t kSecond = 1000000;   // microseconds

std::string GuidKey (const EFI_GUID &Guid);

// The test PKI and the reply fixtures, made once per test program.
class SharedPki : public ::testing::Environment {
public:
  void SetUp () override;
  void TearDown () override;
  static Emulator::TestPki &Pki ();
  static const std::string &Dir ();   // folder for reply and file fixtures
};

class RecoveryFixture : public fw::DxeTest {
public:
  void SetUp () override;
  void TearDown () override;

  // Starts the web service with a reply body (written to a fixture file).
  void StartService (const std::string &ReplyBody);
  void SetControl (const std::string &Json) { Service->SetControl (Json); }
  std::vector<std::string> Requests () const { return Service->Requests (); }
  std::string ServiceUrl (const std::string &Path) const;

  // Virtual time in microseconds since the test started.
  uint64_t NowUs () const { return fw::Dxe ().NowNs () / 1000; }
  // Link down in virtual time [From, To) (microseconds).
  void LinkDownBetween (uint64_t FromUs, uint64_t ToUs) { LinkDown.push_back ({ FromUs, ToUs }); }
  bool LinkUpNow () const;

  // A disk that the firmware did not make, with a media id.
  void AddDisk (UINT8 MediaId, uint64_t Capacity, const std::string &Label = "");
  bool ReadDiskFile (UINT8 MediaId, const std::string &Path, std::string *Data) const;
  void WriteDiskFile (UINT8 MediaId, const std::string &Path, const std::string &Data);

  void PutVariable (const std::u16string &Name, const EFI_GUID &Guid, const std::string &Data,
                    UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                        EFI_VARIABLE_RUNTIME_ACCESS);
  bool HasVariable (const std::u16string &Name, const EFI_GUID &Guid) const;
  unsigned StartImageCalls () const;

  // The recovery screen's transcript.
  bool HasStatus (const std::string &Text) const;
  bool HasDialog (const std::string &Text) const;
  std::vector<std::string> Dialogs () const;
  std::string FirstStatus () const;

  std::unique_ptr<fw::services::RecoveryUiStandIn> Ui;
  std::unique_ptr<fw::storage::RamDiskStorage>     Storage;
  std::unique_ptr<Emulator::RecoveryWebService>    Service;
  std::unique_ptr<Emulator::HttpDownloadService>   Http;
  std::unique_ptr<Emulator::JsonParserService>     Json;
  std::unique_ptr<Emulator::SettingsTokenService>  Settings;
  std::unique_ptr<Emulator::PlatformInfoService>   PlatformInfo;
  std::unique_ptr<Emulator::RecoveryMenuService>   Menu;

  // Connection manager double.
  NETWORK_CONNECT_PROTOCOL NetworkConnect {};
  RECOVERY_STORAGE_RECORD  StorageRecord {};
  IP_CONFIG_RECORD         IpConfig {};
  bool                     HaveIpConfig = true;
  std::vector<std::pair<uint64_t, uint64_t>> LinkDown;
  std::vector<RAM_DISK_REQUEST> CreatedDisks;
  std::deque<std::string>       CreatedLabels;   // the texts CreatedDisks' labels point to
  std::string              ReplyKeyPem;
  std::string              UrlKeyPem;
  std::function<bool ()>   Cancel;
  std::vector<EFI_HANDLE>  OwnHandles;
  UINT8                    ArchiveExtract = 0;

  static RecoveryFixture *Active;
};

std::string Sha256SumOf (const std::string &HostPath);

}  // namespace RecoveryTest

#endif
