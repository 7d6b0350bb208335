// The emulated network of the boot-service emulator: segments, emulated
// NICs with the firmware's network stack on top of them (Managed Network,
// IPv4, IPv4 Config2, the older IPv4 Config, DHCPv4), and the peers.
//
// Every interface is installed through the boot-service table that the
// Network is given, so module images find it in the handle database as
// they would on a machine.  Virtual time comes from the emulator's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/ManagedNetwork.h>

#include "EmuNet/Packet.h"
#include "EmuNet/Peers.h"
#include "EmuNet/Segment.h"

namespace EmuNet {

class Network;
class Nic;
struct Ip4Child;
struct MnpChild;
struct Dhcp4Child;

// Layout of EFI_SERVICE_BINDING_PROTOCOL.
struct ServiceBindingTable {
  EFI_STATUS(EFIAPI *CreateChild)(ServiceBindingTable *This, EFI_HANDLE *ChildHandle);
  EFI_STATUS(EFIAPI *DestroyChild)(ServiceBindingTable *This, EFI_HANDLE ChildHandle);
};

// A DHCP client exchange (DISCOVER, OFFER, REQUEST, ACK) over a NIC.
struct DhcpExchange {
  enum class State { Idle, Selecting, Requesting, Bound };
  State Current = State::Idle;
  uint32_t Xid = 0;
  std::vector<std::pair<uint8_t, Bytes>> RequestOptions;  // sent in DISCOVER and REQUEST
  Ipv4 Offered{};
  Ipv4 ServerId{};
  Bytes Ack;  // the DHCP payload of the ACK
  std::optional<DhcpMessage> AckMessage;
  std::function<void()> OnBound;
};

struct NicConfig {
  Mac Address = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01};
  uint8_t PciDevice = 0x1f;
  uint8_t PciFunction = 6;
  bool MediaPresent = true;
  // Which configuration services the firmware offers on this interface.
  bool Config2 = true;
  bool OlderConfig = false;
  // Start DHCP as soon as the interface exists (an interface that the
  // firmware configured earlier).
  bool DhcpAtStart = false;
  // The handle carries a device path (with the MAC address node).
  bool DevicePath = true;
  // The network stack's services appear only when the NII handle is
  // connected (ConnectController), as the firmware's network drivers bind
  // it; otherwise they are there from the start.  Not with OlderConfig.
  bool StackOnConnect = false;
};

class Nic : public Port {
 public:
  Nic(Network &Net, Segment &Seg, NicConfig Config);
  ~Nic() override;

  // Port
  Mac Address() const override { return Config_.Address; }
  void ReceiveFrame(const Bytes &Frame) override;

  EFI_HANDLE Handle() const { return Handle_; }
  const Bytes &DevicePathBytes() const { return DevicePath_; }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath_.data()); }

  // Link state; may change at any moment.  The HTTP download stand-in
  // consults it too.
  bool MediaPresent() const { return Link_; }
  void SetMediaPresent(bool Present) { Link_ = Present; }

  // Address state of the interface's stack.
  bool HasAddress() const { return HasAddress_; }
  Ipv4 StationAddress() const { return Ip_; }
  Ipv4 SubnetMask() const { return Mask_; }
  const std::vector<EFI_IP4_ROUTE_TABLE> &Routes() const { return Routes_; }
  const std::vector<Ipv4> &DnsServers() const { return Dns_; }
  // Sets an address as if it had been configured earlier.
  void SetAddress(const Ipv4 &Ip, const Ipv4 &Mask, std::optional<Ipv4> Gateway, std::vector<Ipv4> Dns);
  void ClearAddress();
  // Appends an entry to the route table of the address set last.
  void AddRoute(const Ipv4 &Subnet, const Ipv4 &Mask, const Ipv4 &Gateway);
  // Starts the interface's own DHCP client (IPv4 Config2 policy DHCP, or a
  // DHCP request through the older configuration block).
  void StartDhcp();
  unsigned DhcpStarts() const { return DhcpStarts_; }
  bool HasOlderConfig() const { return Config_.OlderConfig; }
  uint32_t Policy() const { return Policy_; }

  // Fault injection.
  // DHCPv4 Configure answers EFI_ACCESS_DENIED this many more times.
  unsigned Dhcp4AccessDenied = 0;
  std::vector<uint64_t> Dhcp4ConfigureTimesNs;
  // When set, Managed Network GetModeData returns this status.
  std::optional<EFI_STATUS> MnpModeStatus;
  // Virtual time that one IPv4 or Managed Network Poll takes.
  uint64_t PollCostNs = 1000000;

  // Observations.
  unsigned MnpChildrenAlive() const;
  unsigned Ip4ChildrenAlive() const;
  unsigned Dhcp4ChildrenAlive() const;
  unsigned PollCount = 0;

  // Internal, used by the protocol implementations.
  Network &Net() { return Net_; }
  EFI_BOOT_SERVICES *Bs();
  void FillSnpMode(EFI_SIMPLE_NETWORK_MODE *Mode) const;
  // Sends an IPv4 packet from the stack; Done gets the transmit status.
  EFI_STATUS SendIpv4(const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol, const Bytes &Payload,
                      uint8_t Ttl, uint8_t Tos, std::function<void(EFI_STATUS)> Done, const void *Owner,
                      const void *Tag);
  // Drops frames still waiting for ARP; Tag NULL drops all of Owner's.
  // Returns the tags dropped.
  std::vector<const void *> CancelPending(const void *Owner, const void *Tag);
  void StartExchange(DhcpExchange &Exchange);
  void ForgetExchange(DhcpExchange *Exchange);
  void ChildConfigured();
  void SetPolicyFromConfig2(uint32_t Policy);
  EFI_STATUS InstallServices();
  bool ServicesInstalled() const { return ServicesInstalled_; }
  std::vector<std::unique_ptr<Ip4Child>> Ip4Children;
  std::vector<std::unique_ptr<MnpChild>> MnpChildren;
  std::vector<std::unique_ptr<Dhcp4Child>> Dhcp4Children;

 private:
  struct PendingTx {
    Ipv4 NextHop;
    Bytes Packet;  // the IPv4 packet
    std::function<void(EFI_STATUS)> Done;
    const void *Owner;
    const void *Tag;
  };
  void HandleArp(const ArpPacket &Arp);
  void HandleIpv4(const Ipv4Packet &Packet);
  void HandleDhcp(const DhcpMessage &Message);
  void SendDhcp(DhcpExchange &Exchange, uint8_t Type);
  void ApplyLease(const DhcpMessage &Ack);
  void InstallProtocols();
  bool ServicesInstalled_ = false;

  Network &Net_;
  Segment &Seg_;
  NicConfig Config_;
  bool Link_;
  EFI_HANDLE Handle_ = nullptr;
  Bytes DevicePath_;
  std::vector<uint8_t> NiiBlock_;

  bool HasAddress_ = false;
  Ipv4 Ip_{}, Mask_{};
  std::vector<EFI_IP4_ROUTE_TABLE> Routes_;
  std::vector<Ipv4> Dns_;
  uint32_t Policy_ = Ip4Config2PolicyStatic;
  unsigned DhcpStarts_ = 0;
  DhcpExchange StackDhcp_;
  std::vector<DhcpExchange *> Exchanges_;
  std::map<Ipv4, Mac> ArpCache_;
  std::list<PendingTx> PendingTx_;
  uint16_t NextIpId_ = 1;
  uint32_t NextXid_;

  struct Tables;
  std::unique_ptr<Tables> Tables_;
};

// A whole emulated network, bound to one boot-service emulator.
class Network {
 public:
  Network(EFI_SYSTEM_TABLE *SystemTable, Scheduler::Clock NowNs);
  ~Network();
  Network(const Network &) = delete;
  Network &operator=(const Network &) = delete;

  Segment &AddSegment();
  Nic &AddNic(Segment &Seg, NicConfig Config);
  // Takes an interface away with its services (its driver stopped).
  void RemoveNic(Nic *Interface);
  DhcpServer &AddDhcpServer(Segment &Seg, Ipv4 Ip = {192, 168, 1, 2}, DhcpServerConfig Config = {},
                            Mac Address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02});
  Gateway &AddGateway(Segment &Seg, Ipv4 Ip = {192, 168, 1, 1}, GatewayMode Mode = GatewayMode::Answer,
                      Mac Address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01});

  EFI_SYSTEM_TABLE *SystemTable() const { return St_; }
  EFI_BOOT_SERVICES *Bs() const { return St_->BootServices; }
  Scheduler &Sched() { return Sched_; }
  const std::vector<std::unique_ptr<Nic>> &Nics() const { return Nics_; }
  // TRUE when any emulated interface has its link (for the download stand-in).
  bool AnyLinkUp() const;

 private:
  EFI_SYSTEM_TABLE *St_;
  Scheduler Sched_;
  std::vector<std::unique_ptr<Segment>> Segments_;
  std::vector<std::unique_ptr<PeerHost>> Peers_;
  std::vector<std::unique_ptr<Nic>> Nics_;
  std::shared_ptr<void> StackDriver_;
  EFI_HANDLE StackDriverHandle_ = nullptr;

 public:
  // Installs the network stack's driver binding (once), for NICs with
  // NicConfig::StackOnConnect.
  void InstallStackDriver();
};

}  // namespace EmuNet
