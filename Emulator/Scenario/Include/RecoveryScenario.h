/** @file
  A whole network recovery in the boot-service emulator, for tests and the
  runner: the recovery screen, storage service, flash with the pre-boot
  drivers and the two public keys, menu, settings, platform information,
  JSON and archive services, an emulated wired network with DHCP and a
  gateway, the real download service talking HTTPS to the loopback recovery
  web service, the PE/COFF loader for boot loaders, and the connection
  manager and recovery application as module images.

  Fixtures: PublishImage writes a recovery image (a base-OS zip holding the
  test boot loader as "EFI/Boot/bootx64.efi", driver-package zips, optional
  plain files, and the configuration package with "sys_config.xml", the
  settings file signed by xmlsec1 with the PKI's URL key and the CA bundle)
  into the service's folder, and the reply that lists them with their sizes
  and SHA-256 digests (the service signs it with the PKI's reply key).  The
  test boot loader is built by Emulator/BootLoader (CMake variable
  FW_TEST_BOOT_LOADER holds its path).

  Usage (a fw::DxeTest, after its Reset):

    Emulator::TestPki Pki (Emulator::RecoveryScenario::DefaultHost ());   // once per program
    Emulator::RecoveryScenario Recovery (Pki, Options);
    Recovery.PublishImage (Emulator::RecoveryImageSpec::Default (BootLoaderImagePath));
    Recovery.StartModules ();
    Recovery.Connect ();
    EXPECT_EQ (Recovery.Pick (0), EFI_SUCCESS);   // download and load
    EXPECT_EQ (Recovery.Pick (1), EFI_SUCCESS);   // start the boot loader
**/
#ifndef EMULATOR_RECOVERY_SCENARIO_H_
#define EMULATOR_RECOVERY_SCENARIO_H_

#include <Uefi.h>
#include <Protocol/NetworkConnect.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <EmuNet/FirmwareServices.h>
#include <EmuNet/Network.h>
#include <FirmwareVolumeService.h>
#include <HttpDownloadService.h>
#include <PlatformServices.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>
#include <RecoveryWebService.h>

namespace Emulator {

// One downloadable file of a recovery image.
struct RecoveryFileSpec {
  std::string Name;                                 // file name on the server ("drivers-wlan.zip")
  std::map<std::string, std::string> ZipEntries;    // entries of a ".zip" (name -> content)
  std::string Content;                              // content of a file that is no zip
  std::string Title;                                // base OS: "title"; driver package: "subSystem"
  std::string ReleaseDate = "2026-01-15T10:00:00";
  std::string Size;                                 // "size" in the reply when set (else the file's)
};

struct RecoveryImageSpec {
  std::vector<RecoveryFileSpec> BaseOs;             // "baseos" entries
  std::vector<RecoveryFileSpec> Parts;              // "parts" entries (one file each)
  bool        Streamable = true;
  // The configuration package (the first "config" entry): "sys_config.xml",
  // the settings file signed with the PKI's URL key by xmlsec1, and the CA
  // bundle (the PKI's CA certificate) at "certstore/cacert.pem".
  bool        ConfigPackage = true;
  std::string Launcher = "/EFI/Boot/bootx64.efi";   // the "fmo.launcher" setting
  std::string MinVersion = "1.12.0";                // "netvane.minversion"
  std::string MaxVersion = "1.99.0";                // "netvane.maxversion"
  // A base OS with the test boot loader and a README, and two driver packages.
  static RecoveryImageSpec Default (const std::string &BootLoaderImage);
};

struct RecoveryScenarioOptions {
  std::string NetworkConnectImage;                  // module image paths (fw_test MODULES)
  std::string OsRecoveryImage;
  uint16_t    SystemId  = 0x0A1B;
  std::string SerialTag = "7QX2B43";
};

class RecoveryScenario {
public:
  // The service host the build's recovery application asks.
  static std::string DefaultHost ();

  RecoveryScenario (const TestPki &Pki, const RecoveryScenarioOptions &Options);
  ~RecoveryScenario ();
  RecoveryScenario (const RecoveryScenario &) = delete;
  RecoveryScenario &operator= (const RecoveryScenario &) = delete;

  // Writes the image's files and the signed reply; returns the reply text.
  std::string PublishImage (const RecoveryImageSpec &Spec);
  // Replaces one published file's bytes (the reply keeps the old digest).
  void TamperFile (const std::string &Name, const std::string &Content);
  // The reply body served as it is (signed by the service).
  void SetReplyBody (const std::string &Body);

  void        StartModules ();
  void        Connect ();
  EFI_STATUS  Pick (UINT8 Action, size_t Entry = 0);

  // The folder served under /files/.
  std::string FilesDir () const;
  std::string FileUrl (const std::string &Name) const;
  // What the download service's transfers consult for the link (default:
  // the wired NIC's link); nullptr restores the default.
  void SetLinkCheck (std::function<bool ()> LinkUp) { LinkCheck_ = std::move (LinkUp); }
  bool LinkUp () const { return LinkCheck_ ? LinkCheck_ () : Nic->MediaPresent (); }

  // Request lines the service received ("GET <path> <status>").
  std::vector<std::string> Requests () const { return Service->Requests (); }

  std::unique_ptr<fw::services::RecoveryUiStandIn> Ui;
  std::unique_ptr<fw::storage::RamDiskStorage>     Storage;
  std::unique_ptr<fw::fv::FirmwareVolumeService>   Fv;
  std::unique_ptr<RecoveryMenuService>             Menu;
  std::unique_ptr<SettingsTokenService>            Settings;
  std::unique_ptr<PlatformInfoService>             Platform;
  std::unique_ptr<JsonParserService>               Json;
  std::shared_ptr<void>                            Archive;   // the archive service (or a stand-in)
  std::shared_ptr<void>                            Xml;       // the XML service (when the build has one)
  std::unique_ptr<EmuNet::Network>                 Net;
  std::unique_ptr<EmuNet::CpuArch>                 Cpu;
  std::unique_ptr<RecoveryWebService>              Service;
  std::unique_ptr<HttpDownloadService>             Http;
  EmuNet::Nic                                      *Nic = nullptr;
  EmuNet::Segment                                  *Wire = nullptr;   // the wired network's segment
  NETWORK_CONNECT_PROTOCOL                         *NetworkConnect = nullptr;

private:
  std::string Sha256OfText (const std::string &Text) const;
  std::string SignedSettings (const RecoveryImageSpec &Spec) const;
  void        WriteReply (const std::string &Body);

  const TestPki           &Pki_;
  RecoveryScenarioOptions Options_;
  std::string             Dir_;
  std::string             ReplyPath_;
  std::function<bool ()>  LinkCheck_;
};

}  // namespace Emulator

#endif
