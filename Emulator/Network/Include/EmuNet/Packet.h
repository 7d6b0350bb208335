// Frames and packets of the emulated Ethernet segment: Ethernet II, ARP,
// IPv4, ICMP, UDP and DHCP, built and parsed byte by byte with the RFC 1071
// Internet checksum where the protocols carry one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace EmuNet {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Ipv4 kZeroIp = {0, 0, 0, 0};
inline constexpr Ipv4 kBroadcastIp = {255, 255, 255, 255};

inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint8_t kIpProtoIcmp = 1;
inline constexpr uint8_t kIpProtoUdp = 17;
inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr uint16_t kDhcpClientPort = 68;

std::string ToString(const Ipv4 &Ip);
std::string ToString(const Mac &Address);
uint32_t ToHostOrder(const Ipv4 &Ip);
Ipv4 FromHostOrder(uint32_t Value);
Ipv4 Masked(const Ipv4 &Ip, const Ipv4 &Mask);

// RFC 1071: the one's complement of the one's complement sum of the 16-bit
// big-endian words (an odd last byte is padded with zero).  Returned in host
// order; store it big-endian.
uint16_t InternetChecksum(const uint8_t *Data, size_t Length, uint32_t Seed = 0);
// Sum of the data as 16-bit big-endian words without the final complement,
// for pseudo headers.
uint32_t ChecksumPartial(const uint8_t *Data, size_t Length, uint32_t Seed = 0);

struct EthernetFrame {
  Mac Destination{};
  Mac Source{};
  uint16_t EtherType = 0;
  Bytes Payload;
};
Bytes BuildEthernet(const Mac &Destination, const Mac &Source, uint16_t EtherType, const Bytes &Payload);
std::optional<EthernetFrame> ParseEthernet(const Bytes &Frame);

struct ArpPacket {
  uint16_t Operation = 0;  // 1 request, 2 reply
  Mac SenderMac{};
  Ipv4 SenderIp{};
  Mac TargetMac{};
  Ipv4 TargetIp{};
};
Bytes BuildArp(const ArpPacket &Arp);
std::optional<ArpPacket> ParseArp(const Bytes &Payload);

struct Ipv4Packet {
  Ipv4 Source{};
  Ipv4 Destination{};
  uint8_t Protocol = 0;
  uint8_t TimeToLive = 64;
  uint8_t TypeOfService = 0;
  uint16_t Identification = 0;
  bool HeaderChecksumOk = true;
  Bytes Header;   // as received (20 bytes or more)
  Bytes Payload;
};
// Builds a 20-byte header with a correct checksum followed by Payload.
Bytes BuildIpv4(const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol, const Bytes &Payload,
                uint8_t TimeToLive = 64, uint16_t Identification = 0, uint8_t TypeOfService = 0);
// Parses and checks the header; a wrong header checksum is reported in
// HeaderChecksumOk, not refused.
std::optional<Ipv4Packet> ParseIpv4(const Bytes &Payload);

struct IcmpMessage {
  uint8_t Type = 0;
  uint8_t Code = 0;
  bool ChecksumOk = true;
  Bytes Body;  // everything after type, code and checksum
};
Bytes BuildIcmp(uint8_t Type, uint8_t Code, const Bytes &Body);
std::optional<IcmpMessage> ParseIcmp(const Bytes &Payload);

struct UdpDatagram {
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  bool ChecksumOk = true;
  Bytes Payload;
};
Bytes BuildUdp(const Ipv4 &Source, const Ipv4 &Destination, uint16_t SourcePort, uint16_t DestinationPort,
               const Bytes &Payload);
std::optional<UdpDatagram> ParseUdp(const Ipv4 &Source, const Ipv4 &Destination, const Bytes &Payload);

// DHCP (RFC 2131/2132).
enum DhcpMessageType : uint8_t {
  kDhcpDiscover = 1, kDhcpOffer = 2, kDhcpRequest = 3, kDhcpDecline = 4,
  kDhcpAck = 5, kDhcpNak = 6, kDhcpRelease = 7, kDhcpInform = 8,
};
struct DhcpMessage {
  uint8_t Op = 1;  // 1 request, 2 reply
  uint32_t Xid = 0;
  uint16_t Flags = 0;
  Ipv4 ClientAddress{};
  Ipv4 YourAddress{};
  Ipv4 ServerAddress{};
  Ipv4 GatewayAddress{};
  Mac ClientMac{};
  std::vector<std::pair<uint8_t, Bytes>> Options;  // in packet order, without pad and end

  const Bytes *Option(uint8_t Code) const;
  std::optional<Ipv4> AddressOption(uint8_t Code) const;
  uint8_t MessageType() const;
};
Bytes EncodeDhcp(const DhcpMessage &Message);  // BOOTP fixed part, magic cookie, options, end
std::optional<DhcpMessage> DecodeDhcp(const Bytes &Payload);

}  // namespace EmuNet
