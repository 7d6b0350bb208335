/*
 * Simulates the machines that a client meets on a network segment: a DHCP server and a gateway
 * that answers pings. PeerHost attaches itself to the segment, answers ARP for its own address and
 * passes IPv4 packets with a good header checksum to ReceiveIpv4 of the derived class. That class
 * checks the packet, records or counts it and builds a reply, which goes out through the segment's
 * scheduler after a set delay. Pending replies hold a pointer to the host, so it must outlive
 * them, and the segment must outlive the host.
 */
#include "EmuNet/Peers.h"

namespace EmuNet {

PeerHost::PeerHost(Segment &Seg, Mac Address, Ipv4 Ip) : Seg_(Seg), Mac_(Address), Ip_(Ip) { Seg_.Attach(this); }

PeerHost::~PeerHost() { Seg_.Detach(this); }

void PeerHost::ReceiveFrame(const Bytes &Data) {
  auto Frame = ParseEthernet(Data);
  if (!Frame) return;
  if (Frame->EtherType == kEtherTypeArp) {
    auto Arp = ParseArp(Frame->Payload);
    // Operation 1 is a request and 2, set below, a reply. Requests for other addresses get no
    // answer.
    if (!Arp || Arp->Operation != 1 || Arp->TargetIp != Ip_ || !AnswerArp) return;
    ArpPacket Answer;
    Answer.Operation = 2;
    Answer.SenderMac = Mac_;
    Answer.SenderIp = Ip_;
    Answer.TargetMac = Arp->SenderMac;
    Answer.TargetIp = Arp->SenderIp;
    Bytes Out = BuildEthernet(Arp->SenderMac, Mac_, kEtherTypeArp, BuildArp(Answer));
    // The frame is captured by value because Out is gone when a delayed callback runs. With a zero
    // delay the send happens inside this call.
    Seg_.Sched().After(ArpDelayNs, [this, Out] { Seg_.Send(this, Out); });
    return;
  }
  if (Frame->EtherType != kEtherTypeIpv4) return;
  auto Ip = ParseIpv4(Frame->Payload);
  if (!Ip || !Ip->HeaderChecksumOk) return;
  ReceiveIpv4(*Frame, *Ip);
}

void PeerHost::SendIpv4(const Mac &To, const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol,
                        const Bytes &Payload) {
  Seg_.Send(this, BuildEthernet(To, Mac_, kEtherTypeIpv4, BuildIpv4(Source, Destination, Protocol, Payload)));
}

DhcpServer::DhcpServer(Segment &Seg, Mac Address, Ipv4 Ip, DhcpServerConfig Cfg)
    : PeerHost(Seg, Address, Ip), Config(std::move(Cfg)) {}

std::optional<Ipv4> DhcpServer::LeaseOf(const Mac &Client) const {
  auto It = Leases_.find(Client);
  if (It == Leases_.end()) return std::nullopt;
  return It->second;
}

Ipv4 DhcpServer::AddressFor(const Mac &Client) {
  auto It = Leases_.find(Client);
  if (It != Leases_.end()) return It->second;
  Ipv4 Address = FromHostOrder(ToHostOrder(Config.PoolStart) + static_cast<uint32_t>(Leases_.size()));
  Leases_[Client] = Address;
  return Address;
}

void DhcpServer::ReceiveIpv4(const EthernetFrame &Frame, const Ipv4Packet &Packet) {
  if (Packet.Protocol != kIpProtoUdp) return;
  auto Udp = ParseUdp(Packet.Source, Packet.Destination, Packet.Payload);
  if (!Udp || !Udp->ChecksumOk || Udp->DestinationPort != kDhcpServerPort) return;
  auto Message = DecodeDhcp(Udp->Payload);
  // Accepts client messages (Op 1) whose hardware address matches the sender of the frame.
  if (!Message || Message->Op != 1 || Message->ClientMac != Frame.Source) return;
  switch (Message->MessageType()) {
    case kDhcpDiscover:
      // Counted before the Silent check, so a test can see that a silent server was asked.
      Discovers_++;
      if (!Config.Silent) Reply(*Message, kDhcpOffer, AddressFor(Message->ClientMac));
      break;
    case kDhcpRequest: {
      Requests_++;
      auto ServerId = Message->AddressOption(54);
      // A request without option 54 is answered as well. One that names another server has already
      // been counted in Requests_.
      if (ServerId && *ServerId != Ip_) return;  // the client chose another server
      if (!Config.Silent) {
        Acks_++;
        Reply(*Message, kDhcpAck, AddressFor(Message->ClientMac));
      }
      break;
    }
    default:
      break;
  }
}

// Builds an offer or an ack. Xid and Flags are copied from the request so that the client can
// match the answer to it. The frame is broadcast at both the IP and the Ethernet level, whatever
// Flags says, since the client may have no address yet.
void DhcpServer::Reply(const DhcpMessage &Request, uint8_t Type, const Ipv4 &Address) {
  DhcpMessage Answer;
  Answer.Op = 2;
  Answer.Xid = Request.Xid;
  Answer.Flags = Request.Flags;
  Answer.YourAddress = Address;
  Answer.ServerAddress = Ip_;
  Answer.ClientMac = Request.ClientMac;
  auto Put = [&Answer](uint8_t Code, const Bytes &Value) { Answer.Options.emplace_back(Code, Value); };
  auto Addr = [](const Ipv4 &A) { return Bytes(A.begin(), A.end()); };
  Put(53, {Type});
  Put(54, Addr(Ip_));
  uint32_t Lease = Config.LeaseSeconds;
  // Lease time in seconds, high byte first: 3600 is sent as 00 00 0E 10.
  Put(51, {static_cast<uint8_t>(Lease >> 24), static_cast<uint8_t>(Lease >> 16), static_cast<uint8_t>(Lease >> 8),
           static_cast<uint8_t>(Lease)});
  Put(1, Addr(Config.SubnetMask));
  if (Config.Router) Put(3, Addr(*Config.Router));
  // The raw bytes take the place of the DnsServers list and go out unchanged, so option 6 can be
  // given a length that is no multiple of 4.
  if (Config.RawDnsOption) {
    Put(6, *Config.RawDnsOption);
  } else if (!Config.DnsServers.empty()) {
    Bytes Dns;
    for (const auto &D : Config.DnsServers) Dns.insert(Dns.end(), D.begin(), D.end());
    Put(6, Dns);
  }
  Bytes Udp = BuildUdp(Ip_, kBroadcastIp, kDhcpServerPort, kDhcpClientPort, EncodeDhcp(Answer));
  Bytes Frame = BuildEthernet(kBroadcastMac, Mac_, kEtherTypeIpv4, BuildIpv4(Ip_, kBroadcastIp, kIpProtoUdp, Udp));
  Seg_.Sched().After(Config.DelayNs, [this, Frame] { Seg_.Send(this, Frame); });
}

Gateway::Gateway(Segment &Seg, Mac Address, Ipv4 Ip, GatewayMode M) : PeerHost(Seg, Address, Ip), Mode(M) {}

void Gateway::ReceiveIpv4(const EthernetFrame &Frame, const Ipv4Packet &Packet) {
  if (Packet.Protocol != kIpProtoIcmp || Packet.Destination != Ip_) return;
  auto Icmp = ParseIcmp(Packet.Payload);
  if (!Icmp) return;
  if (!Icmp->ChecksumOk) {
    BadChecksums_++;  // lost, as on a real network
    return;
  }
  // Type 8 with code 0 is an echo request. Its body must hold the identifier and the sequence
  // number, two bytes each, which are read below.
  if (Icmp->Type != 8 || Icmp->Code != 0 || Icmp->Body.size() < 4) return;
  const Bytes &Body = Icmp->Body;
  // Recorded before the Silent check, so unanswered echoes show up too.
  Echoes_.push_back({Seg_.Sched().Now(), static_cast<uint16_t>((Body[0] << 8) | Body[1]),
                     static_cast<uint16_t>((Body[2] << 8) | Body[3]), Bytes(Body.begin() + 4, Body.end())});
  if (Mode == GatewayMode::Silent) return;

  Mac To = Frame.Source;
  Ipv4 Peer = Packet.Source;
  std::vector<Bytes> Frames;
  // Only collects frames; they are scheduled together at the end, in the order of these calls.
  auto Reply = [&](const Ipv4 &From, const Bytes &ReplyBody, uint8_t Type = 0) {
    Frames.push_back(
        BuildEthernet(To, Mac_, kEtherTypeIpv4, BuildIpv4(From, Peer, kIpProtoIcmp, BuildIcmp(Type, 0, ReplyBody))));
  };
  // The odd packet is sent for the first echo only, or for each echo when OddOnly is set.
  if (!FirstDone_ || OddOnly) {
    FirstDone_ = true;
    Bytes Changed = Body;
    switch (Mode) {
      case GatewayMode::StrayFirst:
        Reply(StrayFrom, Body);
        break;
      case GatewayMode::WrongSequenceFirst:
        // Flips one bit in the low byte of the sequence number: 0x0500 becomes 0x0540. BuildIcmp
        // computes a fresh checksum, so the packet is wrong in its sequence alone.
        Changed[3] ^= 0x40;
        Reply(Ip_, Changed);
        break;
      case GatewayMode::ChangedTimestampFirst:
        // Byte 4 is the first one after the sequence number; an echo without data goes back
        // unchanged.
        if (Changed.size() > 4) Changed[4] ^= 0x01;
        Reply(Ip_, Changed);
        break;
      case GatewayMode::WrongTypeFirst:
        Reply(Ip_, Body, 13);  // a time-stamp request carrying the echo's data
        break;
      default:
        break;
    }
  }
  if (!OddOnly) {
    Reply(Ip_, Body);
    Replies_++;
  }
  // With EchoDelayNs at 0 the first frame leaves at once, while a second one still waits for its
  // timer.
  uint64_t Delay = EchoDelayNs;
  for (auto &F : Frames) {
    Seg_.Sched().After(Delay, [this, F] { Seg_.Send(this, F); });
    Delay += 1000000;  // the right reply follows the odd one by 1 ms
  }
}

}  // namespace EmuNet
