/** @file
  The wireless side of a recovery scenario: a Wi-Fi chip model (the
  Atheros QCA9377 or the Intel 8265) behind an emulated PCI controller, the
  emulated air with a WPA/WPA2-PSK (or open) access point and the
  authenticator behind it, the access point's distribution side bridged to
  the scenario's Ethernet segment (where the DHCP server and the gateway
  are), and the firmware pieces of the wireless road:

  - the firmware file of the Wi-Fi drivers (a volume whose driver files load
    the chip's driver images) and the file of the connection drivers (the
    wireless connection manager), which the connection manager loads;
  - the firmware's network stack over the driver's UNDI and its PSK
    supplicant, there from the start.

  The wired NIC of the scenario has no cable, so the connection manager
  takes the wireless road.  The download service's transfers follow the
  Wi-Fi link: they fail while the station is not associated with its keys
  in place (as with a pulled cable).

  Every frame on the air goes to a pcap file when one is given.  The pass
  phrase is a setting of the platform given to the supplicant only: it is
  never printed or logged.

  Usage, after the RecoveryScenario is made and before StartModules:

    Emulator::WifiPlatform Wifi (Recovery, Options);
**/
#ifndef EMULATOR_WIFI_PLATFORM_H_
#define EMULATOR_WIFI_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Uefi.h>

#include <EmuNet/UndiStack.h>
#include <EmuNet/WirelessManager.h>

#include "RecoveryScenario.h"

namespace fwair {
class AirSecuredAccessPoint;
class WifiAirMedium;
}
namespace fwemu {
class FakePciController;
class PskSupplicant;
class AthChip;
class IwlChip;
}

namespace Emulator {

enum class WifiChipKind { Atheros, Intel };

enum class WifiSecurity { Open, WpaTkip, Wpa2Ccmp };

struct WifiPlatformOptions {
  WifiChipKind              Chip = WifiChipKind::Atheros;
  // The chip's driver images, in load order (Intel: the transport module,
  // then the adapter driver).
  std::vector<std::string>  DriverImages;
  // The access point's network.
  std::string               Ssid = "recovery-net";
  std::string               AccessPointPassphrase;
  WifiSecurity              Security = WifiSecurity::Wpa2Ccmp;
  uint8_t                   Channel = 6;
  bool                      AccessPoint = true;     // false: nothing on the air
  // The platform's wireless setting: the network the station joins.
  EmuNet::WirelessNetworkSetting  Station;
  // "WLAN allowed" (settings token 1570).
  bool                      WlanAllowed = true;
  std::string               PcapPath;               // every frame on the air (empty: none)
};

class WifiPlatform {
public:
  WifiPlatform (RecoveryScenario &Recovery, WifiPlatformOptions Options);
  ~WifiPlatform ();
  WifiPlatform (const WifiPlatform &) = delete;
  WifiPlatform &operator= (const WifiPlatform &) = delete;

  // The station is associated with its keys in place and hears the access
  // point (what the download service's transfers need).
  bool LinkUp () const;

  // The access point goes off the air (no beacons, no answers, nothing
  // forwarded) or comes back.
  void SetAccessPointOnAir (bool OnAir);
  // The access point deauthenticates the station and goes off the air;
  // it comes back after ReturnAfterNs of virtual time (0: never).
  void AccessPointLeaves (uint64_t ReturnAfterNs);
  bool AccessPointOnAir () const { return OnAir_; }

  // Stops the driver (DisconnectController on the chip's controller) and
  // unloads its images; returns what was left behind (empty: nothing):
  // PCI mappings and buffers, handles of the drivers' protocols.
  std::vector<std::string> StopAndUnloadDrivers ();

  // Rules of the PCI controller and the chip that the driver broke.
  std::vector<std::string> ChipViolations () const;

  // The station's MAC address (the chip's).
  std::array<uint8_t, 6> StationAddress () const;

  // Ethernet frames the access point took from the station (decrypted,
  // with their packet numbers) and sent to it, in order.
  struct Forwarded {
    std::vector<uint8_t>  Ethernet;
    uint64_t              PacketNumber;
    bool                  Protected;
  };
  std::vector<Forwarded>              FromStation;
  std::vector<std::vector<uint8_t>>   ToStation;

  std::unique_ptr<fwair::WifiAirMedium>          Air;
  std::unique_ptr<fwair::AirSecuredAccessPoint>  Ap;
  std::unique_ptr<fwemu::FakePciController>      Pci;
  std::unique_ptr<fwemu::AthChip>                AthChip;
  std::unique_ptr<fwemu::IwlChip>                IwlChip;
  std::unique_ptr<fwemu::PskSupplicant>          Supplicant;
  std::unique_ptr<EmuNet::UndiStack>             Stack;
  std::unique_ptr<EmuNet::WirelessManager>       Manager;
  std::vector<EFI_HANDLE>                        DriverImages;   // loaded images, in load order

  struct Bridge;
  void Tick ();

private:
  static VOID EFIAPI OnReturn (EFI_EVENT Event, VOID *Context);

  RecoveryScenario          &Recovery_;
  WifiPlatformOptions       Options_;
  std::unique_ptr<Bridge>   Bridge_;
  std::shared_ptr<void>     DmaPort_;
  EFI_EVENT                 TickEvent_ = nullptr;
  EFI_EVENT                 ReturnEvent_ = nullptr;
  uint64_t                  Ticks_ = 0;
  size_t                    Delivered_ = 0;
  bool                      OnAir_ = true;
  bool                      Stopped_ = false;
};

}  // namespace Emulator

#endif
