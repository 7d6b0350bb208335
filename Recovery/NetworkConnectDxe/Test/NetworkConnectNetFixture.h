// Fixture for the connection manager's network operations: the module runs
// through its entry point in the boot-service emulator, on an emulated
// network with its DHCP server and gateway, with the recovery screen, the
// storage service, the firmware volumes and the settings service around it.
#pragma once

#include <DxeTest.h>
#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include <EmuNet/FirmwareServices.h>
#include <EmuNet/Network.h>
#include <FirmwareVolumeBuilder.h>
#include <FirmwareVolumeService.h>
#include <HttpDownloadDouble.h>
#include <PlatformServices.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>

#include <Protocol/NetworkConnect.h>

namespace NetConnectTest {

// Names of the emulated drivers inside the firmware files.
inline GUID kHttpDownloadDriver = {0x5a1e0c21, 0x7b44, 0x4f0e, {0x8b, 0x1d, 0x2e, 0x61, 0x90, 0x3a, 0x4c, 0x01}};
inline GUID kWlanDriver = {0x5a1e0c21, 0x7b44, 0x4f0e, {0x8b, 0x1d, 0x2e, 0x61, 0x90, 0x3a, 0x4c, 0x02}};
inline GUID kWlanFallbackDriver = {0x5a1e0c21, 0x7b44, 0x4f0e, {0x8b, 0x1d, 0x2e, 0x61, 0x90, 0x3a, 0x4c, 0x03}};
inline GUID kWlanConnectDriver = {0x5a1e0c21, 0x7b44, 0x4f0e, {0x8b, 0x1d, 0x2e, 0x61, 0x90, 0x3a, 0x4c, 0x04}};

struct Wired {
  EmuNet::Segment *Seg = nullptr;
  EmuNet::Nic *Nic = nullptr;
  EmuNet::DhcpServer *Dhcp = nullptr;
  EmuNet::Gateway *Gw = nullptr;
};

class NetConnectFixture : public fw::DxeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The policy variable; absent when not set.
  void SetPolicy(uint8_t Value);
  void SetWlanAllowed(bool Allowed);

  // A wired segment with one NIC, a DHCP server (192.168.1.2, leases from
  // 192.168.1.100, router 192.168.1.1, DNS 192.168.1.53 and .54) and the
  // gateway 192.168.1.1.
  Wired AddWired(EmuNet::NicConfig Nic = {}, EmuNet::DhcpServerConfig Dhcp = {},
                 EmuNet::GatewayMode Mode = EmuNet::GatewayMode::Answer);

  // Loads NetworkConnectDxe through its entry point and finds its protocol.
  void StartConnectionManager();

  std::vector<std::string> Lines(const std::string &Prefix) const { return Ui->Lines(Prefix); }
  unsigned Ran(const GUID &Driver) const;

  NETWORK_CONNECT_PROTOCOL *Nc = nullptr;
  EFI_HANDLE NcImage = nullptr;
  std::unique_ptr<fw::services::RecoveryUiStandIn> Ui;
  std::unique_ptr<fw::services::HttpDownloadDouble> Http;
  std::unique_ptr<fw::storage::RamDiskStorage> Storage;
  std::unique_ptr<fw::fv::FirmwareVolumeService> Fv;
  std::unique_ptr<Emulator::SettingsTokenService> Settings;
  std::unique_ptr<EmuNet::Network> Net;
  std::unique_ptr<EmuNet::CpuArch> Cpu;
  std::unique_ptr<EmuNet::NicIp4ConfigHii> Hii;
  std::unique_ptr<EmuNet::WlanConnectManager> Wlan;
  std::vector<std::unique_ptr<EmuNet::PresenceProtocol>> Presence;
};

}  // namespace NetConnectTest
