// ConfigureIp, GetIpConfig and GetIpStrings: the IPv4 Config2 path, the
// older NIC configuration block path, and the gateway check.
#include <cstring>

#include "NetworkConnectNetFixture.h"

namespace NetConnectTest {
namespace {

using ::testing::ElementsAre;

constexpr uint64_t kSecond = fw::kNsPerS;

// Builds the 84 bytes a test expects the record to hold. The station, gateway, DNS and DHCP server
// fields are 16-byte slots, of which an IPv4 address fills the first four; the mask at offset 16
// takes just four, so the gateway starts at 20. The gaps stay zero, so comparing whole records
// also checks that nothing stray was written beside an address. An omitted Dns2 or DhcpServer is
// expected as zeros.
std::vector<uint8_t> RecordBytes(EmuNet::Ipv4 Station, EmuNet::Ipv4 Mask, EmuNet::Ipv4 Gateway, EmuNet::Ipv4 Dns1,
                                 EmuNet::Ipv4 Dns2 = {}, EmuNet::Ipv4 DhcpServer = {}) {
  std::vector<uint8_t> R(84, 0);
  std::memcpy(&R[0], Station.data(), 4);
  std::memcpy(&R[16], Mask.data(), 4);
  std::memcpy(&R[20], Gateway.data(), 4);
  std::memcpy(&R[36], Dns1.data(), 4);
  std::memcpy(&R[52], Dns2.data(), 4);
  std::memcpy(&R[68], DhcpServer.data(), 4);
  return R;
}

std::vector<uint8_t> Bytes(const void *P, size_t N) {
  auto *B = static_cast<const uint8_t *>(P);
  return std::vector<uint8_t>(B, B + N);
}

class IpConfigTest : public NetConnectFixture {
 protected:
  // Starts the interfaces (Connect with a mode that only does that), then
  // configures; returns the status and the virtual time it took.
  EFI_STATUS Configure(uint64_t *TookNs = nullptr) {
    // The clock is read after Connect, so TookNs covers ConfigureIp alone and not the start of the
    // interfaces. The check on Connect is an EXPECT because a fatal ASSERT cannot be used in a
    // function that returns a value.
    StartConnectionManager();
    EXPECT_EQ(Nc->Connect(0), EFI_SUCCESS);
    uint64_t Start = fw::Dxe().NowNs();
    EFI_STATUS Status = Nc->ConfigureIp();
    if (TookNs != nullptr) *TookNs = fw::Dxe().NowNs() - Start;
    return Status;
  }
};

TEST_F(IpConfigTest, NoRecordBeforeTheFirstConfiguration) {
  AddWired();
  StartConnectionManager();
  EXPECT_EQ(Nc->GetIpConfig(), nullptr);
  CHAR8 Strings[64];
  // The 0xAA fill makes the clearing visible: GetIpStrings has to zero all 64 bytes even when it
  // returns EFI_NOT_FOUND.
  std::memset(Strings, 0xAA, sizeof(Strings));
  EXPECT_EQ(Nc->GetIpStrings(Strings), EFI_NOT_FOUND);
  EXPECT_EQ(Bytes(Strings, 64), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(Nc->GetIpStrings(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(IpConfigTest, DhcpAtOnceStillSettlesTwelveSecondsAndFillsRecordAndStrings) {
  AddWired();
  uint64_t Took = 0;
  ASSERT_EQ(Configure(&Took), EFI_SUCCESS);
  // The address is there almost at once, yet the 12 s settle stall still runs; the upper bound
  // leaves 2 s for all the rest.
  EXPECT_GE(Took, 12 * kSecond);
  EXPECT_LT(Took, 14 * kSecond);

  IP_CONFIG_RECORD *Record = Nc->GetIpConfig();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Bytes(Record, sizeof(*Record)),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 53}));

  CHAR8 Strings[64];
  ASSERT_EQ(Nc->GetIpStrings(Strings), EFI_SUCCESS);
  // Four text slots of 16 bytes each: station, mask, gateway, first DNS server. The longest dotted
  // address has 15 characters, so a terminator fits in each slot, and the comparison expects zeros
  // after the text.
  std::vector<uint8_t> Expected(64, 0);
  std::memcpy(&Expected[0], "192.168.1.100", 13);
  std::memcpy(&Expected[16], "255.255.255.0", 13);
  std::memcpy(&Expected[32], "192.168.1.1", 11);
  std::memcpy(&Expected[48], "192.168.1.53", 12);
  EXPECT_EQ(Bytes(Strings, 64), Expected);

  // The same record every time, zeroed and filled again.
  ASSERT_EQ(Nc->ConfigureIp(), EFI_SUCCESS);
  // The pointer itself must stay the same, so a caller that kept it from the first configuration
  // sees the refreshed contents.
  EXPECT_EQ(Nc->GetIpConfig(), Record);
}

TEST_F(IpConfigTest, LateDhcpEndsTheWaitWithoutTheSettleStall) {
  EmuNet::DhcpServerConfig Late;
  Late.DelayNs = 1500 * fw::kNsPerMs;  // each answer: the address comes after about 3 s
  Wired W = AddWired({}, Late);
  uint64_t Took = 0;
  ASSERT_EQ(Configure(&Took), EFI_SUCCESS);
  // Two delayed answers of 1.5 s make 3 s, inside the 5 s address wait. Ending below 5 s proves
  // the 12 s stall was skipped, since with it the total would be at least 15 s.
  EXPECT_GE(Took, 3 * kSecond);
  EXPECT_LT(Took, 5 * kSecond);
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 53}));
  EXPECT_EQ(W.Nic->DhcpStarts(), 1u);
}

TEST_F(IpConfigTest, DhcpLaterThanTheWaitIsPickedUpAfterTheSettleStall) {
  EmuNet::DhcpServerConfig VeryLate;
  VeryLate.DelayNs = 4 * kSecond;  // the address comes after about 8 s
  AddWired({}, VeryLate);
  uint64_t Took = 0;
  ASSERT_EQ(Configure(&Took), EFI_SUCCESS);
  // The 5 s wait runs out before the address arrives at about 8 s, then the 12 s stall follows: 5
  // + 12 = 17 s. The address comes during the stall, so the settings have to be read again after
  // it for the record to be complete.
  EXPECT_GE(Took, 17 * kSecond);
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 53}));
}

TEST_F(IpConfigTest, DhcpNeverAnsweringEndsInBoundedTime) {
  EmuNet::DhcpServerConfig Never;
  Never.Silent = true;
  Wired W = AddWired({}, Never);
  StartConnectionManager();
  uint64_t Start = fw::Dxe().NowNs();
  // This goes through Connect with the wired mode instead of ConfigureIp, because the stage
  // reports and the failure dialog checked below belong to the whole connection attempt.
  EXPECT_NE(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
  uint64_t Took = fw::Dxe().NowNs() - Start;
  // 5 s of waiting for the address, then the 12 s settle stall.
  EXPECT_GE(Took, 17 * kSecond);
  EXPECT_LT(Took, 20 * kSecond);
  EXPECT_GE(W.Dhcp->Discovers(), 1u);
  EXPECT_THAT(Lines("ReportStage"), ElementsAre("ReportStage(1, 3, FALSE)", "ReportStage(1, 4, FALSE)"));
  EXPECT_THAT(Lines("ShowDialog"), ElementsAre(::testing::StartsWith("ShowDialog(4, Failed to find IP address)")));
  // A failed attempt must also destroy the IPv4 children it created.
  EXPECT_EQ(W.Nic->Ip4ChildrenAlive(), 0u);
}

TEST_F(IpConfigTest, LinkLostDuringTheAddressWaitEndsItWithTheLinkStatus) {
  EmuNet::DhcpServerConfig Never;
  Never.Silent = true;
  Wired W = AddWired({}, Never);
  // The 2 s count from here, before the driver starts, so the link drops early in the address
  // wait. W is captured by reference and outlives the event, which fires inside Configure.
  Net->Sched().After(2 * kSecond, [&W] { W.Nic->SetMediaPresent(false); });
  uint64_t Took = 0;
  EXPECT_EQ(Configure(&Took), EFI_NO_MEDIA);
  // Without the link check the silent server would hold the call for the 5 s wait and the 12 s
  // stall.
  EXPECT_LT(Took, 3 * kSecond);
}

TEST_F(IpConfigTest, TwoInterfacesRestartDhcpOnTheFirstAndKeepTheSecondsSettings) {
  Wired First = AddWired();
  EmuNet::Segment &Other = Net->AddSegment();
  EmuNet::NicConfig SecondConfig;
  SecondConfig.Address = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x02};
  SecondConfig.PciDevice = 0x1c;
  EmuNet::Nic &Second = Net->AddNic(Other, SecondConfig);
  // The static settings are in place before the driver runs. They must survive, which is why the
  // second interface is expected to show no DHCP start at all.
  Second.SetAddress({10, 0, 0, 5}, {255, 255, 255, 0}, EmuNet::Ipv4{10, 0, 0, 1}, {{10, 0, 0, 53}});
  EmuNet::Gateway &SecondGw = Net->AddGateway(Other, {10, 0, 0, 1}, EmuNet::GatewayMode::Answer,
                                               {0x02, 0, 0, 0, 0, 0x11});

  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(First.Nic->DhcpStarts(), 1u);
  EXPECT_EQ(Second.DhcpStarts(), 0u);
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84), RecordBytes({10, 0, 0, 5}, {255, 255, 255, 0}, {10, 0, 0, 1}, {10, 0, 0, 53}));
  // The echo left from the interface that owns the record's address.
  EXPECT_EQ(SecondGw.EchoRequests().size(), 1u);
  EXPECT_TRUE(First.Gw->EchoRequests().empty());
}

TEST_F(IpConfigTest, InterfaceAlreadyOnDhcpGetsItsDhcpRestarted) {
  // Setting the policy an interface has changes nothing in IPv4 Config2: only
  // the switch to Static and back restarts DHCP on an interface that runs it.
  EmuNet::NicConfig OnDhcp;
  OnDhcp.DhcpAtStart = true;
  Wired W = AddWired(OnDhcp);
  // DhcpAtStart already accounts for one start, so the restart shows as a count of 2 further down.
  // Discovers is saved for the same reason: only messages beyond this baseline prove a new
  // exchange.
  ASSERT_EQ(W.Nic->DhcpStarts(), 1u);
  unsigned Discovers = W.Dhcp->Discovers();
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(W.Nic->DhcpStarts(), 2u);
  EXPECT_GT(W.Dhcp->Discovers(), Discovers);
  // The passing switch to Static must not be left behind.
  EXPECT_EQ(W.Nic->Policy(), static_cast<uint32_t>(Ip4Config2PolicyDhcp));
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 53}));
}

// A second interface with a static address: its settings are the record's.
class StaticSecondTest : public IpConfigTest {
 protected:
  // Puts the second interface on a segment of its own, away from the first one's DHCP server and
  // gateway, with a different hardware address and PCI device so that the two can be told apart.
  EmuNet::Nic &AddSecond() {
    EmuNet::Segment &Other = Net->AddSegment();
    EmuNet::NicConfig SecondConfig;
    SecondConfig.Address = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x02};
    SecondConfig.PciDevice = 0x1c;
    // Null until AddSecond has run, so a test must call it before it adds a gateway to *Segment.
    Segment = &Other;
    return Net->AddNic(Other, SecondConfig);
  }
  EmuNet::Segment *Segment = nullptr;
};

TEST_F(StaticSecondTest, LastOfSeveralDefaultRoutesIsTheGateway) {
  Wired First = AddWired();
  EmuNet::Nic &Second = AddSecond();
  Second.SetAddress({10, 0, 0, 5}, {255, 255, 255, 0}, EmuNet::Ipv4{10, 0, 0, 1}, {{10, 0, 0, 53}});
  Second.AddRoute({0, 0, 0, 0}, {0, 0, 0, 0}, {10, 0, 0, 254});
  Second.AddRoute({10, 1, 0, 0}, {255, 255, 0, 0}, {10, 0, 0, 9});  // not a default route
  EmuNet::Gateway &Early = Net->AddGateway(*Segment, {10, 0, 0, 1}, EmuNet::GatewayMode::Answer, {0x02, 0, 0, 0, 0, 0x11});
  EmuNet::Gateway &Last = Net->AddGateway(*Segment, {10, 0, 0, 254}, EmuNet::GatewayMode::Answer, {0x02, 0, 0, 0, 0, 0x12});

  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84), RecordBytes({10, 0, 0, 5}, {255, 255, 255, 0}, {10, 0, 0, 254}, {10, 0, 0, 53}));
  // Both gateways answer, so success alone would not show which one was asked; the echo counts do.
  EXPECT_EQ(Last.EchoRequests().size(), 1u);
  EXPECT_TRUE(Early.EchoRequests().empty());
  EXPECT_TRUE(First.Gw->EchoRequests().empty());
}

// A link-local gateway with no station address on a machine with two
// interfaces cannot tell which interface to ask: the echo engine refuses it
// at set-up, and like every set-up failure the check ends in
// EFI_ACCESS_DENIED with nothing sent.  169.254.0.x is not link-local: that
// echo leaves from the first interface and times out.
TEST_F(StaticSecondTest, LinkLocalGatewayWithoutAddressIsRefused) {
  struct {
    EmuNet::Ipv4 Gateway;
    EFI_STATUS Status;
  } Cases[] = {
      {{169, 254, 1, 1}, EFI_ACCESS_DENIED},
      {{169, 254, 0, 1}, EFI_TIMEOUT},
  };
  Wired First = AddWired();
  EmuNet::Nic &Second = AddSecond();
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  for (auto &C : Cases) {
    // The third octet, 1 or 0, names the failing case in the output.
    SCOPED_TRACE(unsigned(C.Gateway[2]));
    // Each round replaces the second interface's settings and runs ConfigureIp again on the same
    // driver, so children left over from the first round would show in the counts below.
    Second.SetAddress({0, 0, 0, 0}, {255, 255, 0, 0}, C.Gateway, {});
    uint64_t Start = fw::Dxe().NowNs();
    EXPECT_EQ(Nc->ConfigureIp(), C.Status);
    // The gateway is in the record even though the check failed: the record is filled before the
    // echo is tried, and a failure does not clear it.
    EXPECT_EQ(Bytes(&Nc->GetIpConfig()->Gateway, 4), std::vector<uint8_t>(C.Gateway.begin(), C.Gateway.end()));
    EXPECT_EQ(First.Nic->Ip4ChildrenAlive(), 0u);
    EXPECT_EQ(Second.Ip4ChildrenAlive(), 0u);
    // Ten unanswered echoes alone take at least 14 s on top of the address wait, so a run below 20
    // s shows that the refusal came at set-up. The EFI_TIMEOUT case does send its echoes and has
    // no such bound.
    if (C.Status == EFI_ACCESS_DENIED) {
      EXPECT_LT(fw::Dxe().NowNs() - Start, 20 * kSecond);  // the address wait, and no echoes
    }
  }
}

TEST_F(IpConfigTest, NoInterfaceWithLinkFailsToFindAnAddress) {
  EmuNet::NicConfig Down;
  Down.MediaPresent = false;
  AddWired(Down);
  // With no link from the start the result is EFI_INVALID_PARAMETER, unlike the EFI_NO_MEDIA of a
  // link lost during the wait. Connect(0) inside Configure still succeeds.
  EXPECT_EQ(Configure(), EFI_INVALID_PARAMETER);
}

//
// The older NIC configuration block path.
//
class NicBlockTest : public IpConfigTest {
 protected:
  Wired AddOlderWired(EmuNet::DhcpServerConfig Dhcp = {}, EmuNet::GatewayMode Mode = EmuNet::GatewayMode::Answer,
                      bool Decoys = false) {
    EmuNet::NicConfig Config;
    Config.Config2 = false;
    Config.OlderConfig = true;
    Wired W = AddWired(Config, Dhcp, Mode);
    Hii = std::make_unique<EmuNet::NicIp4ConfigHii>(*Net, Decoys);
    return W;
  }
};

TEST_F(NicBlockTest, RequestsDhcpThroughTheBlockAndLearnsDnsAndServerFromItsOwnExchange) {
  Wired W = AddOlderWired();
  ASSERT_EQ(Configure(), EFI_SUCCESS);

  // The request string, exactly.
  ASSERT_FALSE(Hii->ExtractRequests.empty());
  const std::u16string &Request = Hii->ExtractRequests.front();
  EXPECT_EQ(Request, Hii->RequestFor(*W.Nic));
  // rfind with position 0 tests for a prefix: it returns 0 only if the request begins with this
  // text.
  EXPECT_EQ(Request.rfind(u"GUID=534594d8ddc4f4419b30e1397cfb267b&NAME=00450066006900"
                          u"4e00690063004900700034004300"
                          u"6f006e00660069006700560061007200690061006200"
                          u"6c0065&PATH=0201",
                          0),
            0u);
  // WIDTH is hexadecimal: 0x108 is 264, the size of the whole block.
  EXPECT_NE(Request.find(u"01041400534594d8ddc4f4419b30e1397cfb267b7fff0400&OFFSET=0&WIDTH=108"),
            std::u16string::npos);
  // Every hex digit after a '=' is lower case.
  std::u16string Hex;
  // Gathers the text between each '=' and the next '&', or the end of the string for the last
  // value. The keys are left out because GUID, NAME, PATH and OFFSET contain capital letters from
  // A to F themselves.
  for (size_t At = Request.find(u'='); At != std::u16string::npos; At = Request.find(u'=', At + 1)) {
    size_t End = Request.find(u'&', At);
    Hex += Request.substr(At + 1, End == std::u16string::npos ? std::u16string::npos : End - At - 1);
  }
  EXPECT_EQ(Hex.find_first_of(u"ABCDEF"), std::u16string::npos);

  // DHCP was requested by a block with source 0, no address, and the NIC's
  // address.
  ASSERT_EQ(Hii->WrittenBlocks.size(), 1u);
  const auto &Block = Hii->WrittenBlocks[0];
  EXPECT_EQ(Block[0], 1);
  // Six is the length of the hardware address, which follows in bytes 3 to 8.
  EXPECT_EQ(Block[2], 6);
  EXPECT_EQ(std::vector<uint8_t>(Block.begin() + 3, Block.begin() + 9),
            (std::vector<uint8_t>{0x00, 0x1b, 0x21, 0x00, 0x00, 0x01}));
  EXPECT_EQ(std::vector<uint8_t>(Block.begin() + 36, Block.begin() + 60), std::vector<uint8_t>(24, 0));
  EXPECT_EQ(W.Nic->DhcpStarts(), 1u);

  // Unlike the Config2 records above, this one also has a second DNS server and the DHCP server's
  // address; both come from the driver's own DHCP exchange, whose child must be gone afterwards.
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 53},
                        {192, 168, 1, 54}, {192, 168, 1, 2}));
  EXPECT_EQ(W.Nic->Dhcp4ChildrenAlive(), 0u);
  EXPECT_EQ(W.Gw->EchoRequests().size(), 1u);
}

TEST_F(NicBlockTest, OwnerIsTheHandleWithTheDriversVendorNode) {
  // An earlier handle carries Config Access and has the service binding open
  // as a child, but its vendor node names another GUID: not the owner.
  Wired W = AddOlderWired({}, EmuNet::GatewayMode::Answer, true);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_FALSE(Hii->ExtractRequests.empty());
  // RefersTo the real NIC: a request built for the decoy would differ from RequestFor(*W.Nic).
  EXPECT_EQ(Hii->ExtractRequests.front(), Hii->RequestFor(*W.Nic));
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 4), (std::vector<uint8_t>{192, 168, 1, 100}));
}

TEST_F(NicBlockTest, OneDnsServerFillsOnlyTheFirst) {
  EmuNet::DhcpServerConfig One;
  One.DnsServers = {{192, 168, 1, 53}};
  AddOlderWired(One);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 53}, {},
                        {192, 168, 1, 2}));
}

TEST_F(NicBlockTest, MalformedDnsOptionKeepsWhatWasReadBeforeIt) {
  EmuNet::DhcpServerConfig Bad;
  Bad.RawDnsOption = EmuNet::Bytes{192, 168, 1, 53, 8, 8};  // length 6
  AddOlderWired(Bad);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  // Option 54 comes before option 6 in the reply; the DNS fields stay zero.
  EXPECT_EQ(Bytes(Nc->GetIpConfig(), 84),
            RecordBytes({192, 168, 1, 100}, {255, 255, 255, 0}, {192, 168, 1, 1}, {}, {}, {192, 168, 1, 2}));
}

TEST_F(NicBlockTest, BusyDhcpServiceIsRetriedTenSecondsApart) {
  Wired W = AddOlderWired();
  // The first two Configure calls on the DHCP child are refused and the third goes through, which
  // gives at least three recorded times with 10 s between them.
  W.Nic->Dhcp4AccessDenied = 2;
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  const auto &Times = W.Nic->Dhcp4ConfigureTimesNs;
  ASSERT_GE(Times.size(), 3u);
  EXPECT_GE(Times[1] - Times[0], 10 * kSecond);
  EXPECT_LT(Times[1] - Times[0], 11 * kSecond);
  EXPECT_GE(Times[2] - Times[1], 10 * kSecond);
  // The second DNS server is known only from the exchange, so 54 here proves that the retried
  // exchange ran to its end.
  EXPECT_EQ(Nc->GetIpConfig()->DnsServer2.v4.Addr[3], 54);
}

TEST_F(NicBlockTest, RouteCountBeyondTheBlockIsClamped) {
  AddOlderWired();
  // The block has room for (264 - 72) / 12 = 16 routes.
  Hii->ForcedRouteCount = 40;  // 72 + 40 x 12 bytes would run past the 264-byte block
  // The status is ignored on purpose: what matters is that the call returns and that the address
  // and mask, which lie before the routes, are still read correctly.
  Configure();
  IP_CONFIG_RECORD *Record = Nc->GetIpConfig();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Bytes(&Record->StationAddress, 4), (std::vector<uint8_t>{192, 168, 1, 100}));
  EXPECT_EQ(Bytes(&Record->SubnetMask, 4), (std::vector<uint8_t>{255, 255, 255, 0}));
}

TEST_F(NicBlockTest, UnreadableBlockFailsAtTheReadBack) {
  AddOlderWired();
  Hii->FailExtract = true;
  EXPECT_EQ(Configure(), EFI_NOT_FOUND);
}

//
// The gateway check.
//
class GatewayTest : public IpConfigTest, public ::testing::WithParamInterface<EmuNet::GatewayMode> {};

TEST_F(GatewayTest, AnsweringGatewayNeedsOneEcho) {
  Wired W = AddWired();
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(W.Gw->EchoRequests().size(), 1u);
  EXPECT_EQ(W.Gw->EchoRequests()[0].Data.size(), 8u);  // 16-byte echo: 8 bytes of header, the time stamp
  EXPECT_EQ(W.Gw->BadChecksums(), 0u);
  EXPECT_EQ(W.Nic->Ip4ChildrenAlive(), 0u);
}

TEST_F(GatewayTest, SilentGatewayGetsTenEchoesASecondApartThenTimeOut) {
  Wired W = AddWired({}, {}, EmuNet::GatewayMode::Silent);
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  EXPECT_EQ(Nc->ConfigureIp(), EFI_TIMEOUT);
  uint64_t End = fw::Dxe().NowNs();
  const auto &Echoes = W.Gw->EchoRequests();
  ASSERT_EQ(Echoes.size(), 10u);
  for (size_t I = 1; I < Echoes.size(); I++) {
    uint64_t Gap = Echoes[I].TimeNs - Echoes[I - 1].TimeNs;
    EXPECT_GE(Gap, 990 * fw::kNsPerMs);
    EXPECT_LE(Gap, 1010 * fw::kNsPerMs);
  }
  // The tenth echo leaves about 9 s after the first, and the check then listens for roughly 5 s
  // more, hence 14 to 15.5 s in total.
  EXPECT_GE(End - Echoes[0].TimeNs, 14 * kSecond);
  EXPECT_LE(End - Echoes[0].TimeNs, 15500 * fw::kNsPerMs);
  EXPECT_EQ(W.Gw->BadChecksums(), 0u);
  EXPECT_EQ(W.Nic->Ip4ChildrenAlive(), 0u);
}

TEST_P(GatewayTest, OddPacketFirstThenTheReplySucceeds) {
  Wired W = AddWired({}, {}, GetParam());
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  // One echo means that the odd packet did not trigger another send. It does not show which packet
  // was accepted; OnlyOddPacketsEndInTimeout settles that, because there the odd packets come
  // alone and must not count.
  EXPECT_EQ(W.Gw->EchoRequests().size(), 1u);
}

TEST_P(GatewayTest, OnlyOddPacketsEndInTimeout) {
  // Every echo draws only a packet that is not its reply: the check keeps
  // listening, takes none of them, and times out after the tenth echo.
  Wired W = AddWired({}, {}, GetParam());
  W.Gw->OddOnly = true;
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  EXPECT_EQ(Nc->ConfigureIp(), EFI_TIMEOUT);
  EXPECT_EQ(W.Gw->EchoRequests().size(), 10u);
  // Confirms that the gateway really sent no proper reply, so the time-out is due to rejected
  // packets.
  EXPECT_EQ(W.Gw->Replies(), 0u);
  EXPECT_EQ(W.Nic->Ip4ChildrenAlive(), 0u);
}

// Four modes for each of the two TEST_P bodies, eight tests in all.
INSTANTIATE_TEST_SUITE_P(Modes, GatewayTest,
                         ::testing::Values(EmuNet::GatewayMode::StrayFirst, EmuNet::GatewayMode::WrongSequenceFirst,
                                           EmuNet::GatewayMode::ChangedTimestampFirst,
                                           EmuNet::GatewayMode::WrongTypeFirst));

TEST_F(GatewayTest, NoDefaultRouteSendsTheEchoToNobody) {
  EmuNet::DhcpServerConfig NoRouter;
  // The lease then carries no router. The address is still found, the gateway field stays zero in
  // all 16 bytes, and the check runs into its time-out although a working gateway is on the
  // segment.
  NoRouter.Router.reset();
  Wired W = AddWired({}, NoRouter);
  EXPECT_EQ(Configure(), EFI_TIMEOUT);
  EXPECT_EQ(Bytes(&Nc->GetIpConfig()->Gateway, 16), std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(W.Gw->EchoRequests().empty());
}

TEST_F(GatewayTest, SilentGatewayWithoutDnsIsReportedAndAccepted) {
  EmuNet::DhcpServerConfig NoDns;
  NoDns.DnsServers.clear();
  AddWired({}, NoDns, EmuNet::GatewayMode::Silent);
  // The same silent gateway gives EFI_TIMEOUT when the lease names a DNS server. With none, the
  // dialog is shown and the configuration counts as successful.
  EXPECT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_THAT(Lines("ShowDialog"),
              ElementsAre(::testing::StartsWith("ShowDialog(4, DNS not available, Check the router configuration)")));
}

TEST_F(GatewayTest, UnreadableTimerPeriodFallsBackToTheDefault) {
  Cpu->PeriodFs = 358049;
  // The period set above cannot be read, so the echo timing rests on the driver's default. The
  // window below is the one from the silent gateway test: a default far from the real rate would
  // miss it.
  Cpu->FailPeriod = true;
  Wired W = AddWired({}, {}, EmuNet::GatewayMode::Silent);
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  EXPECT_EQ(Nc->ConfigureIp(), EFI_TIMEOUT);
  uint64_t End = fw::Dxe().NowNs();
  ASSERT_EQ(W.Gw->EchoRequests().size(), 10u);
  EXPECT_GE(End - W.Gw->EchoRequests()[0].TimeNs, 14 * kSecond);
  EXPECT_LE(End - W.Gw->EchoRequests()[0].TimeNs, 15500 * fw::kNsPerMs);
}

}  // namespace
}  // namespace NetConnectTest
