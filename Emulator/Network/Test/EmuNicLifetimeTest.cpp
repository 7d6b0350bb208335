// Emulated NICs and the firmware-service stand-ins around them in the
// boot-service emulator: when one goes away, every protocol it installed
// (a NIC's children, service bindings, configuration tables, the stack
// driver's binding, the HII, CPU, wireless manager and presence tables) has
// left the handle database, so no later lookup can reach a freed table.
#include <DxeTest.h>

#include <memory>

#include <Protocol/DriverBinding.h>

#include <EmuNet/FirmwareServices.h>
#include <EmuNet/Guids.h>
#include <EmuNet/Network.h>

namespace EmuNet {
namespace {

class NicLifetimeTest : public fw::DxeTest {
 protected:
  UINTN HandlesWith(EFI_GUID *Guid) {
    UINTN Size = 0;
    EFI_STATUS Status = BS()->LocateHandle(ByProtocol, Guid, nullptr, &Size, nullptr);
    return Status == EFI_BUFFER_TOO_SMALL ? Size / sizeof(EFI_HANDLE) : 0;
  }
};

TEST_F(NicLifetimeTest, DestroyedNicsAndServicesLeaveNoProtocolBehind) {
  struct {
    const char *Name;
    EFI_GUID *Guid;
    UINTN Before = 0;
  } Protocols[] = {
      {"NII 3.1", &kNii31Guid},
      {"device path", &gEfiDevicePathProtocolGuid},
      {"MNP service binding", &gEfiManagedNetworkServiceBindingProtocolGuid},
      {"IPv4 service binding", &gEfiIp4ServiceBindingProtocolGuid},
      {"DHCPv4 service binding", &gEfiDhcp4ServiceBindingProtocolGuid},
      {"IPv4 Config2", &gEfiIp4Config2ProtocolGuid},
      {"IPv4 Config", &gEfiIp4ConfigProtocolGuid},
      {"MNP child", &gEfiManagedNetworkProtocolGuid},
      {"IPv4 child", &gEfiIp4ProtocolGuid},
      {"DHCPv4 child", &gEfiDhcp4ProtocolGuid},
      {"driver binding", &gEfiDriverBindingProtocolGuid},
      {"HII config routing", &gEfiHiiConfigRoutingProtocolGuid},
      {"HII config access", &gEfiHiiConfigAccessProtocolGuid},
      {"CPU architectural", &gEfiCpuArchProtocolGuid},
      {"wireless connection manager", &gWlanConnectManagerProtocolGuid},
      {"presence", &kWirelessMacConnection2Guid},
  };
  for (auto &P : Protocols) P.Before = HandlesWith(P.Guid);

  auto Net = std::make_unique<Network>(ST(), [] { return fw::Dxe().NowNs(); });
  Segment &Seg = Net->AddSegment();
  Nic &First = Net->AddNic(Seg, {});
  NicConfig Older;
  Older.Address[5] = 2;
  Older.Config2 = false;
  Older.OlderConfig = true;
  Net->AddNic(Seg, Older);
  NicConfig Late;
  Late.Address[5] = 3;
  Late.StackOnConnect = true;
  Nic &Connected = Net->AddNic(Seg, Late);
  ASSERT_EQ(BS()->ConnectController(Connected.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_TRUE(Connected.ServicesInstalled());

  // A child of each kind on the first NIC, one IPv4 child configured.
  for (EFI_GUID *Guid : {&gEfiManagedNetworkServiceBindingProtocolGuid, &gEfiIp4ServiceBindingProtocolGuid,
                         &gEfiDhcp4ServiceBindingProtocolGuid}) {
    ServiceBindingTable *Sb = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(First.Handle(), Guid, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  }
  auto Hii = std::make_unique<NicIp4ConfigHii>(*Net);
  auto Cpu = std::make_unique<CpuArch>(BS(), [] { return fw::Dxe().NowNs(); });
  auto Wlan = std::make_unique<WlanConnectManager>(BS(), nullptr);
  auto Presence = std::make_unique<PresenceProtocol>(BS(), kWirelessMacConnection2Guid);
  for (auto &P : Protocols) {
    EXPECT_GT(HandlesWith(P.Guid), P.Before) << P.Name;
  }

  Presence.reset();
  Wlan.reset();
  Cpu.reset();
  Hii.reset();
  Net.reset();
  for (auto &P : Protocols) {
    EXPECT_EQ(HandlesWith(P.Guid), P.Before) << P.Name;
  }
}

}  // namespace
}  // namespace EmuNet
