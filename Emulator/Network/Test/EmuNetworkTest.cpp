// The emulated segment's peers on real frames, with the scheduler's own
// clock: checksums, the DHCP server's answers and the gateway's checks.
#include <gtest/gtest.h>

#include <EmuNet/Packet.h>
#include <EmuNet/Peers.h>
#include <EmuNet/Segment.h>

namespace EmuNet {
namespace {

// The first byte is even, so this is a unicast address and the segment delivers by exact match.
constexpr Mac kClientMac = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01};
// Also the first address the DHCP server gives out under its default configuration, which the
// lease checks rely on.
constexpr Ipv4 kClientIp = {192, 168, 1, 100};
constexpr Ipv4 kGatewayIp = {192, 168, 1, 1};
constexpr Mac kGatewayMac = {0x02, 0, 0, 0, 0, 1};

// A host under test: records what reaches it.
class Listener : public Port {
 public:
  // Attaches itself and detaches when destroyed, so a Listener must be declared after its Segment.
  explicit Listener(Segment &S) : Seg(S) { Seg.Attach(this); }
  ~Listener() override { Seg.Detach(this); }
  Mac Address() const override { return kClientMac; }
  void ReceiveFrame(const Bytes &Frame) override { Frames.push_back(Frame); }
  void Send(const Bytes &Frame) { Seg.Send(this, Frame); }
  Segment &Seg;
  std::vector<Bytes> Frames;
};

TEST(PacketTest, InternetChecksumFollowsRfc1071) {
  const uint8_t Data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2DDF0; folding the carry gives 0xDDF2, and its complement is 0x220D.
  EXPECT_EQ(InternetChecksum(Data, sizeof(Data)), 0x220d);
  const uint8_t Odd[] = {0x01};
  EXPECT_EQ(InternetChecksum(Odd, 1), static_cast<uint16_t>(~0x0100));
  Bytes Header = BuildIpv4(kClientIp, kGatewayIp, kIpProtoIcmp, {});
  // A finished header includes its own checksum, so it has to sum to 0.
  EXPECT_EQ(InternetChecksum(Header.data(), 20), 0);
}

TEST(PacketTest, DhcpRoundTripsAndMalformedOptionsAreRefused) {
  DhcpMessage M;
  M.Xid = 0x12345678;
  M.ClientMac = kClientMac;
  M.Options = {{53, {kDhcpDiscover}}, {55, {1, 3, 6}}};
  auto Back = DecodeDhcp(EncodeDhcp(M));
  ASSERT_TRUE(Back);
  EXPECT_EQ(Back->Xid, M.Xid);
  EXPECT_EQ(Back->ClientMac, kClientMac);
  EXPECT_EQ(Back->MessageType(), kDhcpDiscover);
  Bytes Broken = EncodeDhcp(M);
  // Options start at 240, so 241 is the length byte of the first one. Its value would run from 242
  // to 442, past the end at 260.
  Broken[241] = 200;  // option 53 claims 200 bytes
  Broken.resize(260);
  EXPECT_FALSE(DecodeDhcp(Broken));
}

Bytes DhcpFrame(uint8_t Type, uint32_t Xid, std::vector<std::pair<uint8_t, Bytes>> Extra = {}) {
  DhcpMessage M;
  M.Xid = Xid;
  M.ClientMac = kClientMac;
  M.Options = {{53, {Type}}};
  for (auto &E : Extra) M.Options.push_back(E);
  Bytes Udp = BuildUdp(kZeroIp, kBroadcastIp, kDhcpClientPort, kDhcpServerPort, EncodeDhcp(M));
  return BuildEthernet(kBroadcastMac, kClientMac, kEtherTypeIpv4, BuildIpv4(kZeroIp, kBroadcastIp, kIpProtoUdp, Udp));
}

// Unwraps a server's answer layer by layer. A bad IP or UDP checksum also gives nullopt, so a
// result proves that both were right.
std::optional<DhcpMessage> DhcpOf(const Bytes &Frame) {
  auto E = ParseEthernet(Frame);
  if (!E) return std::nullopt;
  auto Ip = ParseIpv4(E->Payload);
  if (!Ip || !Ip->HeaderChecksumOk) return std::nullopt;
  auto Udp = ParseUdp(Ip->Source, Ip->Destination, Ip->Payload);
  if (!Udp || !Udp->ChecksumOk) return std::nullopt;
  return DecodeDhcp(Udp->Payload);
}

TEST(DhcpServerTest, OffersAndAcksAfterItsDelayWithTheOptionsClientsRead) {
  Scheduler Clock;
  Segment Seg(Clock);
  Listener Client(Seg);
  DhcpServerConfig Config;
  Config.DelayNs = 2000000000;
  DhcpServer Server(Seg, {0x02, 0, 0, 0, 0, 2}, {192, 168, 1, 2}, Config);

  Client.Send(DhcpFrame(kDhcpDiscover, 7));
  // Stops 1 ns before the 2 s delay is over; the next nanosecond must release the offer.
  Clock.RunFor(1999999999);
  EXPECT_TRUE(Client.Frames.empty());
  Clock.RunFor(1);
  ASSERT_EQ(Client.Frames.size(), 1u);
  auto Offer = DhcpOf(Client.Frames[0]);
  ASSERT_TRUE(Offer);
  EXPECT_EQ(Offer->MessageType(), kDhcpOffer);
  EXPECT_EQ(Offer->Xid, 7u);
  // Only DelayNs was set above, so the address, mask, router and DNS servers checked here are the
  // defaults of DhcpServerConfig.
  EXPECT_EQ(Offer->YourAddress, kClientIp);
  EXPECT_EQ(Offer->AddressOption(1), (Ipv4{255, 255, 255, 0}));
  EXPECT_EQ(Offer->AddressOption(3), kGatewayIp);
  EXPECT_EQ(*Offer->Option(6), (Bytes{192, 168, 1, 53, 192, 168, 1, 54}));
  EXPECT_EQ(Offer->AddressOption(54), (Ipv4{192, 168, 1, 2}));

  // Option 54 names this server, so the request passes its check and is acknowledged with the
  // address already leased.
  Client.Send(DhcpFrame(kDhcpRequest, 7, {{50, {192, 168, 1, 100}}, {54, {192, 168, 1, 2}}}));
  Clock.RunFor(2000000000);
  ASSERT_EQ(Client.Frames.size(), 2u);
  EXPECT_EQ(DhcpOf(Client.Frames[1])->MessageType(), kDhcpAck);
  EXPECT_EQ(Server.LeaseOf(kClientMac), kClientIp);
}

TEST(DhcpServerTest, SilentServerAndRequestsForAnotherServerGetNoAnswer) {
  Scheduler Clock;
  Segment Seg(Clock);
  Listener Client(Seg);
  DhcpServer Server(Seg, {0x02, 0, 0, 0, 0, 2}, {192, 168, 1, 2});
  // Sent while the server still answers, so only the foreign server address in option 54 can
  // explain the missing reply. Silent is switched on afterwards for the second case.
  Client.Send(DhcpFrame(kDhcpRequest, 9, {{54, {192, 168, 1, 99}}}));
  Server.Config.Silent = true;
  Client.Send(DhcpFrame(kDhcpDiscover, 9));
  Clock.RunFor(60000000000ULL);
  EXPECT_TRUE(Client.Frames.empty());
  // The silent server still counts the discover.
  EXPECT_EQ(Server.Discovers(), 1u);
}

// Builds an echo request with identifier 0, a sequence number and 8 data bytes. The sequence is
// written low byte first, so 5 goes out as 05 00 and the gateway records it as 0x0500. The Break
// flags flip a checksum byte after it was computed, which leaves the rest of the packet intact.
Bytes EchoFrame(uint16_t Sequence, bool BreakIcmp = false, bool BreakIp = false) {
  Bytes Body = {0, 0, static_cast<uint8_t>(Sequence), static_cast<uint8_t>(Sequence >> 8), 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes Icmp = BuildIcmp(8, 0, Body);
  if (BreakIcmp) Icmp[2] ^= 0xFF;
  Bytes Ip = BuildIpv4(kClientIp, kGatewayIp, kIpProtoIcmp, Icmp);
  if (BreakIp) Ip[10] ^= 0xFF;
  return BuildEthernet(kGatewayMac, kClientMac, kEtherTypeIpv4, Ip);
}

// Doesn't look at either checksum result; the tests check ChecksumOk where it matters. From
// receives the IP source, which tells a stray reply from the gateway's.
std::optional<IcmpMessage> IcmpOf(const Bytes &Frame, Ipv4 *From = nullptr) {
  auto E = ParseEthernet(Frame);
  if (!E || E->EtherType != kEtherTypeIpv4) return std::nullopt;
  auto Ip = ParseIpv4(E->Payload);
  if (!Ip) return std::nullopt;
  if (From != nullptr) *From = Ip->Source;
  return ParseIcmp(Ip->Payload);
}

TEST(GatewayTest, AnswersArpAndEchoAndDropsWhatFailsItsChecksums) {
  Scheduler Clock;
  Segment Seg(Clock);
  Listener Client(Seg);
  Gateway Gw(Seg, kGatewayMac, kGatewayIp);

  ArpPacket Ask{1, kClientMac, kClientIp, Mac{}, kGatewayIp};
  Client.Send(BuildEthernet(kBroadcastMac, kClientMac, kEtherTypeArp, BuildArp(Ask)));
  // The answer is there without running the clock, since the default ARP delay is zero and the
  // scheduler then calls back at once.
  ASSERT_EQ(Client.Frames.size(), 1u);
  auto Arp = ParseArp(ParseEthernet(Client.Frames[0])->Payload);
  ASSERT_TRUE(Arp);
  EXPECT_EQ(Arp->Operation, 2);
  EXPECT_EQ(Arp->SenderMac, kGatewayMac);

  Client.Send(EchoFrame(1, /*BreakIcmp=*/true));
  Client.Send(EchoFrame(2, false, /*BreakIp=*/true));
  EXPECT_EQ(Client.Frames.size(), 1u);
  // Only the damaged ICMP message is counted. The one with the broken IP header is dropped in
  // PeerHost and doesn't reach the gateway's code.
  EXPECT_EQ(Gw.BadChecksums(), 1u);

  Client.Send(EchoFrame(3));
  ASSERT_EQ(Client.Frames.size(), 2u);
  auto Reply = IcmpOf(Client.Frames[1]);
  ASSERT_TRUE(Reply);
  EXPECT_TRUE(Reply->ChecksumOk);
  EXPECT_EQ(Reply->Type, 0);
  // Body[2] is the low byte of the sequence, as EchoFrame writes it.
  EXPECT_EQ(Reply->Body[2], 3);
}

TEST(GatewayTest, OddPacketComesFirstThenTheRightReply) {
  for (GatewayMode Mode : {GatewayMode::StrayFirst, GatewayMode::WrongSequenceFirst, GatewayMode::ChangedTimestampFirst}) {
    Scheduler Clock;
    Segment Seg(Clock);
    Listener Client(Seg);
    Gateway Gw(Seg, kGatewayMac, kGatewayIp, Mode);
    Client.Send(EchoFrame(5));
    // One second is ample for the second frame, which is due 1 ms after the first.
    Clock.RunFor(1000000000);
    ASSERT_EQ(Client.Frames.size(), 2u);
    Ipv4 FirstFrom, SecondFrom;
    auto First = IcmpOf(Client.Frames[0], &FirstFrom);
    auto Second = IcmpOf(Client.Frames[1], &SecondFrom);
    ASSERT_TRUE(First && Second);
    Bytes Sent = {0, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Second->Body, Sent);
    EXPECT_EQ(SecondFrom, kGatewayIp);
    // A stray reply has the right body but another sender; the other two modes have the right
    // sender but a changed body. The checksum must be valid in each case, so that a client can't
    // reject the packet on that ground.
    EXPECT_TRUE(First->Body != Sent || FirstFrom != kGatewayIp);
    EXPECT_TRUE(First->ChecksumOk);
  }
}

TEST(GatewayTest, SilentGatewayRecordsEchoesButAnswersNone) {
  Scheduler Clock;
  Segment Seg(Clock);
  Listener Client(Seg);
  Gateway Gw(Seg, kGatewayMac, kGatewayIp, GatewayMode::Silent);
  Client.Send(EchoFrame(1));
  Clock.RunFor(1000000000);
  Client.Send(EchoFrame(2));
  EXPECT_TRUE(Client.Frames.empty());
  ASSERT_EQ(Gw.EchoRequests().size(), 2u);
  // The manual clock moves only in RunFor, so the recorded times differ by exactly the second that
  // was run.
  EXPECT_EQ(Gw.EchoRequests()[1].TimeNs - Gw.EchoRequests()[0].TimeNs, 1000000000u);
}

}  // namespace
}  // namespace EmuNet
