#include "NetworkConnectNetFixture.h"

#include <algorithm>
#include <cstring>

namespace NetConnectTest {

namespace {

EFI_GUID kAdminNetworkGuid = {0x5C33280D, 0x2651, 0x41E9, {0x89, 0xA6, 0x29, 0xF2, 0xB8, 0x21, 0xAA, 0x46}};
GUID kPrebootFile = {0x33303CDD, 0xAE0B, 0x4C0E, {0xA3, 0xF5, 0x1D, 0x54, 0xF1, 0x1B, 0xDA, 0xB9}};
GUID kWlanFile = {0x14D552D1, 0xA15E, 0x4F91, {0x9D, 0x1A, 0xE6, 0x5E, 0x53, 0x19, 0x6E, 0x98}};
GUID kWlanFallbackFile = {0x23FE349D, 0x487E, 0x46F2, {0xAA, 0xC7, 0x02, 0xDC, 0x37, 0x21, 0x5B, 0xB8}};
GUID kWlanConnectFile = {0x16F4EEC6, 0x0BC3, 0x42AF, {0x8F, 0x0A, 0x0D, 0xFF, 0xA7, 0x7F, 0x1C, 0xA7}};

// A firmware file whose section holds one volume with one driver.
fw::fv::FfsFile DriverVolumeFile(const GUID &FileName, const GUID &Driver, const std::u16string &UiName) {
  // The driver sits in a volume nested inside the file's section, so the file name and the
  // driver's GUID are separate things.
  fw::fv::Bytes Inner = fw::fv::VolumeBuilder().AddFile(fw::fv::DriverFile(Driver, UiName)).Build();
  return fw::fv::FreeformFile(FileName, {fw::fv::FvImageSection(Inner)});
}

}  // namespace

void NetConnectFixture::SetUp() {
  fw::DxeTest::SetUp();
  Ui = std::make_unique<fw::services::RecoveryUiStandIn>(BS());
  ASSERT_EQ(Ui->Install(), EFI_SUCCESS);
  Storage = std::make_unique<fw::storage::RamDiskStorage>(BS());
  Fv = std::make_unique<fw::fv::FirmwareVolumeService>(ST());
  Http = std::make_unique<fw::services::HttpDownloadDouble>(BS());
  Settings = std::make_unique<Emulator::SettingsTokenService>(BS());
  ASSERT_EQ(Settings->Install(), EFI_SUCCESS);
  Net = std::make_unique<EmuNet::Network>(ST(), [] { return fw::Dxe().NowNs(); });
  Cpu = std::make_unique<EmuNet::CpuArch>(BS(), [] { return fw::VirtualClock::Instance().Read(); });

  // The platform's flash: the pre-boot drivers (the download service's
  // driver) and the three wireless files.
  fw::fv::Bytes Flash = fw::fv::VolumeBuilder()
                            .AddFile(DriverVolumeFile(kPrebootFile, kHttpDownloadDriver, u"HttpDownloadDxe"))
                            .AddFile(DriverVolumeFile(kWlanFile, kWlanDriver, u"WlanDriversDxe"))
                            .AddFile(DriverVolumeFile(kWlanFallbackFile, kWlanFallbackDriver, u"WlanFallbackDxe"))
                            .AddFile(DriverVolumeFile(kWlanConnectFile, kWlanConnectDriver, u"WlanConnectDxe"))
                            .Build();
  ASSERT_EQ(Fv->InstallVolume(Flash), EFI_SUCCESS);
  // Running the driver is what installs the download service, so it is absent until the driver has
  // been dispatched. The wireless drivers merely succeed, and Ran tells whether they were run.
  Fv->RegisterDriver(kHttpDownloadDriver, [this] { return Http->Install(); });
  Fv->RegisterDriver(kWlanDriver, [] { return EFI_SUCCESS; });
  Fv->RegisterDriver(kWlanFallbackDriver, [] { return EFI_SUCCESS; });
  Fv->RegisterDriver(kWlanConnectDriver, [] { return EFI_SUCCESS; });
  SetPolicy(0);
  SetWlanAllowed(true);
}

void NetConnectFixture::TearDown() {
  Presence.clear();
  Wlan.reset();
  Hii.reset();
  Net.reset();
  Cpu.reset();
  Settings.reset();
  Http.reset();
  Fv.reset();
  Storage.reset();
  Ui.reset();
  fw::DxeTest::TearDown();
}

void NetConnectFixture::SetPolicy(uint8_t Value) {
  fw::DxeVariable V;
  V.Name = u"ADMIN_NETWORK_VALUE";
  V.Guid = kAdminNetworkGuid;
  V.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  V.Data = {Value};
  fw::Dxe().PutVariable(V);
}

void NetConnectFixture::SetWlanAllowed(bool Allowed) {
  // The explicit length of 1 keeps the zero byte as data; a plain "\x00" literal would become an
  // empty string.
  Settings->Set(TOKEN_WLAN_ALLOWED, gMainSettingsNamespaceGuid, std::string(1, Allowed ? '\x01' : '\x00'));
}

Wired NetConnectFixture::AddWired(EmuNet::NicConfig Nic, EmuNet::DhcpServerConfig Dhcp, EmuNet::GatewayMode Mode) {
  Wired W;
  W.Seg = &Net->AddSegment();
  W.Nic = &Net->AddNic(*W.Seg, Nic);
  W.Dhcp = &Net->AddDhcpServer(*W.Seg, {192, 168, 1, 2}, Dhcp);
  W.Gw = &Net->AddGateway(*W.Seg, {192, 168, 1, 1}, Mode);
  return W;
}

void NetConnectFixture::StartConnectionManager() {
  ASSERT_EQ(StartModule("NetworkConnectDxe", &NcImage), EFI_SUCCESS);
  ASSERT_EQ(BS()->LocateProtocol(&gNetworkConnectProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Nc)), EFI_SUCCESS);
}

unsigned NetConnectFixture::Ran(const GUID &Driver) const {
  unsigned Count = 0;
  for (const auto &D : Fv->Dispatched()) {
    // A dispatch counts if the driver was known and returned no error; running it twice counts as
    // two.
    if (std::memcmp(&D.Name, &Driver, sizeof(GUID)) == 0 && D.Known && !EFI_ERROR(D.Status)) Count++;
  }
  return Count;
}

}  // namespace NetConnectTest
