// Peers on the emulated segment: a DHCP server and a default gateway.  Both
// answer real frames: ARP for their own address, DHCP DISCOVER/REQUEST, ICMP
// echo requests; what they receive is checked as a real host would (header
// and ICMP checksums), and a frame that fails a check is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "EmuNet/Packet.h"
#include "EmuNet/Segment.h"

namespace EmuNet {

// A host with one address on the segment.
class PeerHost : public Port {
 public:
  PeerHost(Segment &Seg, Mac Address, Ipv4 Ip);
  ~PeerHost() override;
  Mac Address() const override { return Mac_; }
  Ipv4 Ip() const { return Ip_; }
  void ReceiveFrame(const Bytes &Frame) override;

  // Answer ARP requests for our address after this delay (0: at once).
  uint64_t ArpDelayNs = 0;
  bool AnswerArp = true;

 protected:
  virtual void ReceiveIpv4(const EthernetFrame &Frame, const Ipv4Packet &Packet) = 0;
  void SendIpv4(const Mac &To, const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol, const Bytes &Payload);

  Segment &Seg_;
  Mac Mac_;
  Ipv4 Ip_;
};

struct DhcpServerConfig {
  Ipv4 PoolStart = {192, 168, 1, 100};
  Ipv4 SubnetMask = {255, 255, 255, 0};
  std::optional<Ipv4> Router = Ipv4{192, 168, 1, 1};
  std::vector<Ipv4> DnsServers = {Ipv4{192, 168, 1, 53}, Ipv4{192, 168, 1, 54}};
  // When set, option 6 carries exactly these bytes (for malformed lengths).
  std::optional<Bytes> RawDnsOption;
  uint32_t LeaseSeconds = 86400;
  // Virtual delay before each answer; Silent answers nothing at all.
  uint64_t DelayNs = 0;
  bool Silent = false;
};

class DhcpServer : public PeerHost {
 public:
  DhcpServer(Segment &Seg, Mac Address, Ipv4 Ip, DhcpServerConfig Config = {});
  DhcpServerConfig Config;

  unsigned Discovers() const { return Discovers_; }
  unsigned Requests() const { return Requests_; }
  unsigned Acks() const { return Acks_; }
  // The address leased to a client, if any.
  std::optional<Ipv4> LeaseOf(const Mac &Client) const;

 protected:
  void ReceiveIpv4(const EthernetFrame &Frame, const Ipv4Packet &Packet) override;

 private:
  Ipv4 AddressFor(const Mac &Client);
  void Reply(const DhcpMessage &Request, uint8_t Type, const Ipv4 &Address);

  std::map<Mac, Ipv4> Leases_;
  unsigned Discovers_ = 0, Requests_ = 0, Acks_ = 0;
};

enum class GatewayMode {
  Answer,                 // answers every echo request
  Silent,                 // answers ARP but no echo request
  StrayFirst,             // first a packet from another host, then the reply
  WrongSequenceFirst,     // first a reply with another sequence number, then the reply
  ChangedTimestampFirst,  // first a reply whose echoed data was changed, then the reply
  WrongTypeFirst,         // first the echoed data under another ICMP type, then the reply
};

struct EchoRecord {
  uint64_t TimeNs;
  uint16_t Identifier;
  uint16_t Sequence;  // as the sender wrote it in the packet's byte order
  Bytes Data;
};

class Gateway : public PeerHost {
 public:
  Gateway(Segment &Seg, Mac Address, Ipv4 Ip, GatewayMode Mode = GatewayMode::Answer);
  GatewayMode Mode;
  uint64_t EchoDelayNs = 0;
  // Source of the stray packet of GatewayMode::StrayFirst.
  Ipv4 StrayFrom = {192, 168, 1, 77};
  // The odd packet of the *First modes for every echo request, and never the
  // reply itself.
  bool OddOnly = false;

  const std::vector<EchoRecord> &EchoRequests() const { return Echoes_; }
  unsigned Replies() const { return Replies_; }
  unsigned BadChecksums() const { return BadChecksums_; }

 protected:
  void ReceiveIpv4(const EthernetFrame &Frame, const Ipv4Packet &Packet) override;

 private:
  std::vector<EchoRecord> Echoes_;
  unsigned Replies_ = 0;
  unsigned BadChecksums_ = 0;
  bool FirstDone_ = false;
};

}  // namespace EmuNet
