/** @file
  Fixture of the recovery application's tests: the test environment, a
  recording recovery UI, a connection manager whose link follows a schedule
  of virtual time, the real download service over HTTPS and the loopback
  recovery web service with keys made by the openssl tool.
**/
#ifndef RECOVERY_FIXTURE_H_
#define RECOVERY_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecoveryTestEnv.h"

#include <HttpDownloadService.h>
#include <PlatformServices.h>
#include <RecoveryWebService.h>

#include "../OsRecoveryDxeImpl.h"

namespace RecoveryTest {

constexpr uint64_t kSecond = 1000000;

// The test PKI and the reply fixtures, made once per test program.
class SharedPki : public ::testing::Environment {
public:
  void SetUp () override;
  void TearDown () override;
  static Emulator::TestPki &Pki ();
  static const std::string &Dir ();   // folder for reply and file fixtures
};

class RecoveryFixture : public ::testing::Test {
public:
  void SetUp () override;
  void TearDown () override;

  // Starts the web service with a reply body (written to a fixture file).
  void StartService (const std::string &ReplyBody);
  void SetControl (const std::string &Json) { Service->SetControl (Json); }
  std::vector<std::string> Requests () const { return Service->Requests (); }
  std::string ServiceUrl (const std::string &Path) const;

  // Link down in virtual time [From, To) (microseconds).
  void LinkDownBetween (uint64_t FromUs, uint64_t ToUs) { LinkDown.push_back ({ FromUs, ToUs }); }
  bool LinkUpNow () const;

  // Transcript of the recovery UI.
  std::vector<std::string> Statuses;
  std::vector<std::string> Dialogs;
  std::vector<std::string> Titles;
  bool HasStatus (const std::string &Text) const;
  bool HasDialog (const std::string &Text) const;

  TestEnv Env;
  std::unique_ptr<Emulator::RecoveryWebService>   Service;
  std::unique_ptr<Emulator::HttpDownloadService>  Http;
  std::unique_ptr<Emulator::JsonParserService>    Json;
  std::unique_ptr<Emulator::SettingsTokenService> Settings;
  std::unique_ptr<Emulator::PlatformInfoService>  PlatformInfo;
  std::unique_ptr<Emulator::RecoveryMenuService>  Menu;

  // Connection manager double.
  NETWORK_CONNECT_PROTOCOL NetworkConnect {};
  RECOVERY_STORAGE_RECORD  StorageRecord {};
  IP_CONFIG_RECORD         IpConfig {};
  bool                     HaveIpConfig = true;
  std::vector<std::pair<uint64_t, uint64_t>> LinkDown;
  std::vector<RAM_DISK_REQUEST> CreatedDisks;
  std::string              ReplyKeyPem;
  std::string              UrlKeyPem;
  std::function<bool ()>   Cancel;

  RECOVERY_UI_PROTOCOL     Ui {};
  UINT8                    ArchiveExtract = 0;

  static RecoveryFixture *Active;
};

std::string Sha256SumOf (const std::string &HostPath);

}  // namespace RecoveryTest

#endif
