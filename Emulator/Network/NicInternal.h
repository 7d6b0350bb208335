// Private records of the emulated network stack's protocol instances.  Each
// record starts with the protocol table so that This leads back to it.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "EmuNet/Network.h"

namespace EmuNet {

struct Ip4Child {
  EFI_IP4_PROTOCOL Proto;  // first
  Nic *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  enum class State { Unconfigured, WaitingForAddress, Configured } Current = State::Unconfigured;
  EFI_IP4_CONFIG_DATA Config{};
  Ipv4 Station{}, Mask{};
  std::deque<EFI_IP4_COMPLETION_TOKEN *> RxTokens;
  std::vector<EFI_IP4_COMPLETION_TOKEN *> TxPending;
  std::vector<EFI_IP4_ROUTE_TABLE> ModeRoutes;
};

struct MnpChild {
  EFI_MANAGED_NETWORK_PROTOCOL Proto;  // first
  Nic *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
};

struct Dhcp4Child {
  EFI_DHCP4_PROTOCOL Proto;  // first
  Nic *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  std::vector<std::pair<uint8_t, Bytes>> Options;
  DhcpExchange Exchange;
  std::vector<uint64_t> ReplyPacket;  // an EFI_DHCP4_PACKET, 8-byte aligned
  EFI_DHCP4_PACKET *Reply() { return ReplyPacket.empty() ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET *>(ReplyPacket.data()); }
};

// A received IPv4 packet handed to a child: the receive data, the header
// and the payload in one block, released by the recycle event.
struct RxBlock {
  EFI_IP4_RECEIVE_DATA Data;
  EFI_IP4_HEADER Header;
  Bytes Payload;
  EFI_BOOT_SERVICES *Bs;
};

struct SbInstance {
  ServiceBindingTable Table;  // first
  Nic *Owner;
};

struct Config2Instance {
  EFI_IP4_CONFIG2_PROTOCOL Proto;  // first
  Nic *Owner;
};

struct OlderConfigInstance {
  EFI_IP4_CONFIG_PROTOCOL Proto;  // first
  Nic *Owner;
};

struct Nic::Tables {
  SbInstance Mnp{}, Ip4{}, Dhcp4{};
  Config2Instance Config2{};
  OlderConfigInstance Older{};
};

}  // namespace EmuNet
