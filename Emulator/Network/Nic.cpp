// The emulated NIC and the host side of its network stack: ARP, IPv4
// routing, the DHCP client, delivery to IPv4 children.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <Protocol/DriverBinding.h>

#include "NicInternal.h"

namespace EmuNet {

namespace {

// Runs when the receiver signals RecycleSignal. The header and payload that HandleIpv4 handed out
// live inside the RxBlock, so they stay valid until that signal and are gone after it.
VOID EFIAPI RecycleRxBlock(EFI_EVENT Event, VOID *Context) {
  auto *B = static_cast<RxBlock *>(Context);
  B->Bs->CloseEvent(Event);
  delete B;
}

bool IsGroup(const Ipv4 &Ip) { return Ip == kBroadcastIp || (Ip[0] >= 224 && Ip[0] <= 239); }

void AppendNode(Bytes &Path, uint8_t Type, uint8_t SubType, const Bytes &Body) {
  // The length counts the node's own 4-byte header and is stored low byte first: the 33-byte MAC
  // body gives 37, written as 0x25 0x00.
  uint16_t Length = static_cast<uint16_t>(4 + Body.size());
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(static_cast<uint8_t>(Length));
  Path.push_back(static_cast<uint8_t>(Length >> 8));
  Path.insert(Path.end(), Body.begin(), Body.end());
}

}  // namespace

Nic::Nic(Network &Net, Segment &Seg, NicConfig Config)
    : Net_(Net), Seg_(Seg), Config_(Config), Link_(Config.MediaPresent) {
  // Spreads the starting transaction ids by address, so that NICs on one segment do not begin with
  // the same one. With last bytes 04 and 05 the first id is 0x1000 + 0x50000 + 4 = 0x51004.
  NextXid_ = 0x1000u + (static_cast<uint32_t>(Config_.Address[5]) << 16) + Config_.Address[4];
  // Device path: PciRoot(0)/Pci(dev,fn)/MAC(address, Ethernet)/End.
  AppendNode(DevicePath_, ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  AppendNode(DevicePath_, HARDWARE_DEVICE_PATH, HW_PCI_DP, {Config_.PciFunction, Config_.PciDevice});
  // The address field of a MAC node is 32 bytes wide, with unused bytes zero, and the interface
  // type follows it as byte 32.
  Bytes MacNode(33, 0);
  std::copy(Config_.Address.begin(), Config_.Address.end(), MacNode.begin());
  MacNode[32] = 1;
  AppendNode(DevicePath_, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode);
  AppendNode(DevicePath_, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  // The port must be attached before StartDhcp sends, because a server without a delay may answer
  // before that call returns.
  Seg_.Attach(this);
  InstallProtocols();
  if (Config_.DhcpAtStart) {
    Policy_ = Ip4Config2PolicyDhcp;
    StartDhcp();
  }
}

EFI_BOOT_SERVICES *Nic::Bs() { return Net_.Bs(); }

// Fills a snapshot: MediaPresent shows the link at the time of the call, so a caller has to fill
// the structure again to see a change.
void Nic::FillSnpMode(EFI_SIMPLE_NETWORK_MODE *Mode) const {
  std::memset(Mode, 0, sizeof(*Mode));
  Mode->State = EfiSimpleNetworkInitialized;
  Mode->HwAddressSize = 6;
  Mode->MediaHeaderSize = 14;
  Mode->MaxPacketSize = 1500;
  // Multicast is left out of the mask, in line with ReceiveFrame, which takes only the NIC's own
  // address and broadcast.
  Mode->ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
  Mode->ReceiveFilterSetting = Mode->ReceiveFilterMask;
  Mode->MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(Mode->CurrentAddress.Addr, Config_.Address.data(), 6);
  std::memcpy(Mode->PermanentAddress.Addr, Config_.Address.data(), 6);
  std::memset(Mode->BroadcastAddress.Addr, 0xFF, 6);
  Mode->IfType = NET_IFTYPE_ETHERNET;
  Mode->MediaPresentSupported = TRUE;
  Mode->MediaPresent = Link_ ? TRUE : FALSE;
}

// Replaces the whole configuration. Routes added earlier with AddRoute are dropped too and must be
// added again afterwards.
void Nic::SetAddress(const Ipv4 &Ip, const Ipv4 &Mask, std::optional<Ipv4> Gateway, std::vector<Ipv4> Dns) {
  Ip_ = Ip;
  Mask_ = Mask;
  Routes_.clear();
  EFI_IP4_ROUTE_TABLE Subnet{};
  Ipv4 Net = Masked(Ip, Mask);
  std::memcpy(Subnet.SubnetAddress.Addr, Net.data(), 4);
  std::memcpy(Subnet.SubnetMask.Addr, Mask.data(), 4);
  // The gateway stays zero, which SendIpv4 reads as "deliver directly to the destination".
  Routes_.push_back(Subnet);
  if (Gateway) {
    // A zero subnet with a zero mask matches every destination with 0 prefix bits, so any more
    // specific route wins over it.
    EFI_IP4_ROUTE_TABLE Default{};
    std::memcpy(Default.GatewayAddress.Addr, Gateway->data(), 4);
    Routes_.push_back(Default);
  }
  Dns_ = std::move(Dns);
  HasAddress_ = true;
  // Comes last because waiting children copy Ip_ and Mask_ and are only released once HasAddress_
  // is set.
  ChildConfigured();
}

void Nic::AddRoute(const Ipv4 &Subnet, const Ipv4 &Mask, const Ipv4 &Gateway) {
  EFI_IP4_ROUTE_TABLE Route{};
  std::memcpy(Route.SubnetAddress.Addr, Subnet.data(), 4);
  std::memcpy(Route.SubnetMask.Addr, Mask.data(), 4);
  std::memcpy(Route.GatewayAddress.Addr, Gateway.data(), 4);
  Routes_.push_back(Route);
}

// Afterwards SendIpv4 refuses with EFI_NO_MAPPING. Children that are already configured keep their
// station address, and packets waiting for ARP stay queued.
void Nic::ClearAddress() {
  HasAddress_ = false;
  Ip_ = Mask_ = kZeroIp;
  Routes_.clear();
  Dns_.clear();
}

void Nic::StartDhcp() {
  DhcpStarts_++;
  ClearAddress();
  // Option 55 lists what the server is asked for: subnet mask (1), router (3) and DNS servers (6),
  // the options that ApplyLease reads.
  StackDhcp_.RequestOptions = {{55, {1, 3, 6}}};
  // Set before the exchange starts, since offer, request and ACK may all pass before StartExchange
  // returns.
  StackDhcp_.OnBound = [this] {
    if (StackDhcp_.AckMessage) ApplyLease(*StackDhcp_.AckMessage);
  };
  StartExchange(StackDhcp_);
}

// Without a mask option the lease counts as a /24; without a router option no default route is
// made.
void Nic::ApplyLease(const DhcpMessage &Ack) {
  Ipv4 Mask = Ack.AddressOption(1).value_or(Ipv4{255, 255, 255, 0});
  std::vector<Ipv4> Dns;
  if (const Bytes *D = Ack.Option(6)) {
    // Takes whole addresses only: 8 bytes give two servers, 6 bytes give one and the last 2 are
    // ignored.
    for (size_t I = 0; I + 4 <= D->size(); I += 4) Dns.push_back({(*D)[I], (*D)[I + 1], (*D)[I + 2], (*D)[I + 3]});
  }
  SetAddress(Ack.YourAddress, Mask, Ack.AddressOption(3), Dns);
}

// Keeps a pointer and does not own the exchange, so ForgetExchange must be called before the
// object goes away. A restart takes a new Xid, and late answers to the earlier attempt no longer
// match.
void Nic::StartExchange(DhcpExchange &Exchange) {
  if (std::find(Exchanges_.begin(), Exchanges_.end(), &Exchange) == Exchanges_.end()) Exchanges_.push_back(&Exchange);
  Exchange.Xid = NextXid_++;
  Exchange.Ack.clear();
  Exchange.AckMessage.reset();
  // The state must be set before the send, or an offer that arrives during it would be ignored.
  Exchange.Current = DhcpExchange::State::Selecting;
  SendDhcp(Exchange, kDhcpDiscover);
}

void Nic::ForgetExchange(DhcpExchange *Exchange) {
  Exchanges_.erase(std::remove(Exchanges_.begin(), Exchanges_.end(), Exchange), Exchanges_.end());
}

void Nic::SendDhcp(DhcpExchange &Exchange, uint8_t Type) {
  DhcpMessage M;
  M.Op = 1;
  M.Xid = Exchange.Xid;
  M.Flags = 0x8000;  // answer by broadcast: no address yet
  M.ClientMac = Config_.Address;
  M.Options.emplace_back(53, Bytes{Type});
  // A request names the offered address (option 50) and the chosen server (option 54), so that
  // other servers can tell their offer was not taken.
  if (Type == kDhcpRequest) {
    M.Options.emplace_back(50, Bytes(Exchange.Offered.begin(), Exchange.Offered.end()));
    M.Options.emplace_back(54, Bytes(Exchange.ServerId.begin(), Exchange.ServerId.end()));
  }
  for (const auto &O : Exchange.RequestOptions) M.Options.push_back(O);
  Bytes Udp = BuildUdp(kZeroIp, kBroadcastIp, kDhcpClientPort, kDhcpServerPort, EncodeDhcp(M));
  // Without a link the message is dropped silently and the exchange keeps its state.
  if (!Link_) return;
  // Built here and not through SendIpv4, which refuses to send while the NIC has no address.
  Seg_.Send(this, BuildEthernet(kBroadcastMac, Config_.Address, kEtherTypeIpv4,
                                BuildIpv4(kZeroIp, kBroadcastIp, kIpProtoUdp, Udp, 64, NextIpId_++)));
}

void Nic::ReceiveFrame(const Bytes &Data) {
  if (!Link_) return;
  auto Frame = ParseEthernet(Data);
  if (!Frame) return;
  // The segment also delivers multicast frames and they are dropped here.
  if (Frame->Destination != Config_.Address && Frame->Destination != kBroadcastMac) return;
  if (Frame->EtherType == kEtherTypeArp) {
    if (auto Arp = ParseArp(Frame->Payload)) HandleArp(*Arp);
  } else if (Frame->EtherType == kEtherTypeIpv4) {
    auto Ip = ParseIpv4(Frame->Payload);
    // ParseIpv4 only flags a wrong header checksum; the packet is dropped here.
    if (Ip && Ip->HeaderChecksumOk) {
      // Learn the sender's address as a real stack would from ARP.
      HandleIpv4(*Ip);
    }
  }
}

void Nic::HandleArp(const ArpPacket &Arp) {
  if (Arp.SenderIp != kZeroIp) ArpCache_[Arp.SenderIp] = Arp.SenderMac;
  if (Arp.Operation == 1 && HasAddress_ && Arp.TargetIp == Ip_) {
    ArpPacket Answer{2, Config_.Address, Ip_, Arp.SenderMac, Arp.SenderIp};
    Seg_.Send(this, BuildEthernet(Arp.SenderMac, Config_.Address, kEtherTypeArp, BuildArp(Answer)));
  }
  // Send what waited for this address.
  for (auto It = PendingTx_.begin(); It != PendingTx_.end();) {
    auto Found = ArpCache_.find(It->NextHop);
    if (Found == ArpCache_.end()) {
      ++It;
      continue;
    }
    // The entry leaves the queue before its frame goes out and Done runs, so a CancelPending made
    // from there cannot report the same send as dropped.
    PendingTx Tx = std::move(*It);
    It = PendingTx_.erase(It);
    Seg_.Send(this, BuildEthernet(Found->second, Config_.Address, kEtherTypeIpv4, Tx.Packet));
    if (Tx.Done) Tx.Done(EFI_SUCCESS);
  }
}

void Nic::HandleIpv4(const Ipv4Packet &Packet) {
  bool ForUs = (HasAddress_ && Packet.Destination == Ip_) || IsGroup(Packet.Destination) ||
               (HasAddress_ && Packet.Destination == Masked(Ip_, Mask_));
  // Handled before the ForUs test because a DHCP answer can arrive while the NIC has no address. A
  // valid datagram to port 68 ends here, and IPv4 children do not see it.
  if (Packet.Protocol == kIpProtoUdp) {
    auto Udp = ParseUdp(Packet.Source, Packet.Destination, Packet.Payload);
    if (Udp && Udp->ChecksumOk && Udp->DestinationPort == kDhcpClientPort) {
      if (auto M = DecodeDhcp(Udp->Payload)) HandleDhcp(*M);
      return;
    }
  }
  if (!ForUs) return;
  if (Packet.Protocol == kIpProtoIcmp && HasAddress_ && Packet.Destination == Ip_) {
    // The stack answers echo requests itself.
    auto Icmp = ParseIcmp(Packet.Payload);
    // Echoes the body unchanged, which carries identifier, sequence and data. Other ICMP types,
    // such as the echo reply a child waits for, go on to the children.
    if (Icmp && Icmp->ChecksumOk && Icmp->Type == 8) {
      SendIpv4(Ip_, Packet.Source, kIpProtoIcmp, BuildIcmp(0, 0, Icmp->Body), 64, 0, nullptr, nullptr, nullptr);
      return;
    }
  }
  // Hand the packet to the first waiting receive of every child that takes it.
  std::vector<Ip4Child *> Targets;
  for (auto &C : Ip4Children) {
    if (C->Current != Ip4Child::State::Configured) continue;
    if (!C->Config.AcceptAnyProtocol && C->Config.DefaultProtocol != Packet.Protocol) continue;
    if (IsGroup(Packet.Destination) && !C->Config.AcceptBroadcast && Packet.Destination == kBroadcastIp) continue;
    Targets.push_back(C.get());
  }
  for (Ip4Child *C : Targets) {
    if (C->RxTokens.empty()) continue;  // nobody listens: dropped
    EFI_IP4_COMPLETION_TOKEN *Token = C->RxTokens.front();
    C->RxTokens.pop_front();
    // Each child gets its own copy, because each one recycles its data at a time of its own.
    auto *Block = new RxBlock{};
    Block->Bs = Bs();
    Block->Payload = Packet.Payload;
    // Only the fixed header is copied, and HeaderLength says so even if the received header
    // carried options.
    std::memcpy(&Block->Header, Packet.Header.data(), sizeof(Block->Header));
    EFI_IP4_RECEIVE_DATA &D = Block->Data;
    D.HeaderLength = sizeof(EFI_IP4_HEADER);
    D.Header = &Block->Header;
    D.DataLength = static_cast<UINT32>(Block->Payload.size());
    D.FragmentCount = 1;
    D.FragmentTable[0].FragmentLength = D.DataLength;
    D.FragmentTable[0].FragmentBuffer = Block->Payload.data();
    EFI_STATUS Status = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleRxBlock, Block, &D.RecycleSignal);
    if (EFI_ERROR(Status)) {
      delete Block;
      // Back to the front, so the child's receives still complete in the order they were queued;
      // this packet is lost to that child.
      C->RxTokens.push_front(Token);
      continue;
    }
    // Status and data must be in place before the signal, as the event's notification may run at
    // once and read them.
    Token->Status = EFI_SUCCESS;
    Token->Packet.RxData = &D;
    Bs()->SignalEvent(Token->Event);
  }
}

void Nic::HandleDhcp(const DhcpMessage &M) {
  if (M.Op != 2 || M.ClientMac != Config_.Address) return;
  // Works on a copy because OnBound may start or forget exchanges. The lookup in the loop then
  // skips those forgotten meanwhile, whose pointers may be stale.
  std::vector<DhcpExchange *> Current = Exchanges_;
  for (DhcpExchange *E : Current) {
    if (std::find(Exchanges_.begin(), Exchanges_.end(), E) == Exchanges_.end() || E->Xid != M.Xid) continue;
    uint8_t Type = M.MessageType();
    if (E->Current == DhcpExchange::State::Selecting && Type == kDhcpOffer) {
      auto Server = M.AddressOption(54);
      // The request has to name the server, so an offer without option 54 is passed over and the
      // exchange waits for another.
      if (!Server) continue;
      E->Offered = M.YourAddress;
      E->ServerId = *Server;
      // Set before the request goes out, so that an immediate ACK finds the right state and a
      // second server's offer is ignored.
      E->Current = DhcpExchange::State::Requesting;
      SendDhcp(*E, kDhcpRequest);
    } else if (E->Current == DhcpExchange::State::Requesting && Type == kDhcpAck) {
      E->Current = DhcpExchange::State::Bound;
      E->Ack = EncodeDhcp(M);
      // Stored before OnBound, which reads the lease from it.
      E->AckMessage = M;
      if (E->OnBound) E->OnBound();
    } else if (E->Current == DhcpExchange::State::Requesting && Type == kDhcpNak) {
      // A refusal starts over with a new discover under the same Xid.
      E->Current = DhcpExchange::State::Selecting;
      SendDhcp(*E, kDhcpDiscover);
    }
  }
}

// EFI_SUCCESS means the packet was accepted. Done reports the completion, either before the return
// or later, when HandleArp learns the next hop.
EFI_STATUS Nic::SendIpv4(const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol, const Bytes &Payload,
                         uint8_t Ttl, uint8_t Tos, std::function<void(EFI_STATUS)> Done, const void *Owner,
                         const void *Tag) {
  if (!HasAddress_) return EFI_NO_MAPPING;
  Bytes Packet = BuildIpv4(Source, Destination, Protocol, Payload, Ttl == 0 ? 64 : Ttl, NextIpId_++, Tos);
  if (!Link_) {
    // No carrier: the frame is lost.
    if (Done) Done(EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  if (Destination == kBroadcastIp || Destination == (Ipv4{static_cast<uint8_t>(Ip_[0] | ~Mask_[0]),
                                                          static_cast<uint8_t>(Ip_[1] | ~Mask_[1]),
                                                          static_cast<uint8_t>(Ip_[2] | ~Mask_[2]),
                                                          static_cast<uint8_t>(Ip_[3] | ~Mask_[3])})) {
    Seg_.Send(this, BuildEthernet(kBroadcastMac, Config_.Address, kEtherTypeIpv4, Packet));
    if (Done) Done(EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  // Longest-prefix route; a direct route has gateway 0.0.0.0.
  Ipv4 NextHop = Destination;
  // Starts below zero so that a default route, with 0 prefix bits, can still be chosen.
  int Best = -1;
  for (const auto &R : Routes_) {
    Ipv4 Net, Mask, Gw;
    std::memcpy(Net.data(), R.SubnetAddress.Addr, 4);
    std::memcpy(Mask.data(), R.SubnetMask.Addr, 4);
    std::memcpy(Gw.data(), R.GatewayAddress.Addr, 4);
    if (Masked(Destination, Mask) != Net) continue;
    int Bits = __builtin_popcount(ToHostOrder(Mask));
    if (Bits > Best) {
      Best = Bits;
      NextHop = (Gw == kZeroIp) ? Destination : Gw;
    }
  }
  auto Known = ArpCache_.find(NextHop);
  if (Known != ArpCache_.end()) {
    Seg_.Send(this, BuildEthernet(Known->second, Config_.Address, kEtherTypeIpv4, Packet));
    if (Done) Done(EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  // Queued before the ARP request is sent, since the reply may arrive during that send and
  // HandleArp must find the packet waiting.
  PendingTx_.push_back({NextHop, std::move(Packet), std::move(Done), Owner, Tag});
  ArpPacket Ask{1, Config_.Address, Ip_, Mac{}, NextHop};
  Seg_.Send(this, BuildEthernet(kBroadcastMac, Config_.Address, kEtherTypeArp, BuildArp(Ask)));
  return EFI_SUCCESS;
}

// A null Tag drops everything of the Owner. Done is not called for dropped packets; the returned
// tags tell the caller which sends they were.
std::vector<const void *> Nic::CancelPending(const void *Owner, const void *Tag) {
  std::vector<const void *> Dropped;
  for (auto It = PendingTx_.begin(); It != PendingTx_.end();) {
    if (It->Owner == Owner && (Tag == nullptr || It->Tag == Tag)) {
      Dropped.push_back(It->Tag);
      It = PendingTx_.erase(It);
    } else {
      ++It;
    }
  }
  return Dropped;
}

// Moves only waiting children. One that is already configured keeps its address when the NIC's own
// changes.
void Nic::ChildConfigured() {
  for (auto &C : Ip4Children) {
    if (C->Current == Ip4Child::State::WaitingForAddress && HasAddress_) {
      C->Station = Ip_;
      C->Mask = Mask_;
      C->Current = Ip4Child::State::Configured;
    }
  }
}

unsigned Nic::MnpChildrenAlive() const { return static_cast<unsigned>(MnpChildren.size()); }
unsigned Nic::Ip4ChildrenAlive() const { return static_cast<unsigned>(Ip4Children.size()); }
unsigned Nic::Dhcp4ChildrenAlive() const { return static_cast<unsigned>(Dhcp4Children.size()); }

Network::Network(EFI_SYSTEM_TABLE *SystemTable, Scheduler::Clock NowNs)
    : St_(SystemTable), Sched_(SystemTable->BootServices, std::move(NowNs)) {}

Network::~Network() {
  // NICs and peers hold references to their segments, so they are destroyed here, while the
  // segments still exist.
  Nics_.clear();
  Peers_.clear();
  // The stack driver's binding leaves the handle database before its table
  // is freed (kept allocated should the database refuse).
  if (StackDriver_ && Bs()->UninstallProtocolInterface(StackDriverHandle_, &gEfiDriverBindingProtocolGuid,
                                                        StackDriver_.get()) == EFI_ACCESS_DENIED) {
    (void)new std::shared_ptr<void>(StackDriver_);
  }
}

// Segments are held by pointer, so the returned reference stays valid when more are added.
Segment &Network::AddSegment() {
  Segments_.push_back(std::make_unique<Segment>(Sched_));
  return *Segments_.back();
}

Nic &Network::AddNic(Segment &Seg, NicConfig Config) {
  if (Config.StackOnConnect) InstallStackDriver();
  Nics_.push_back(std::make_unique<Nic>(*this, Seg, Config));
  return *Nics_.back();
}

// Destroys the NIC, after which the pointer is invalid; a pointer that is not in the list changes
// nothing.
void Network::RemoveNic(Nic *Interface) {
  Nics_.erase(std::remove_if(Nics_.begin(), Nics_.end(), [Interface](const auto &N) { return N.get() == Interface; }),
              Nics_.end());
}

DhcpServer &Network::AddDhcpServer(Segment &Seg, Ipv4 Ip, DhcpServerConfig Config, Mac Address) {
  auto Server = std::make_unique<DhcpServer>(Seg, Address, Ip, std::move(Config));
  // Taken before the move, which leaves Server empty; the network owns the peer from then on.
  DhcpServer &Ref = *Server;
  Peers_.push_back(std::move(Server));
  return Ref;
}

Gateway &Network::AddGateway(Segment &Seg, Ipv4 Ip, GatewayMode Mode, Mac Address) {
  auto G = std::make_unique<Gateway>(Seg, Address, Ip, Mode);
  Gateway &Ref = *G;
  Peers_.push_back(std::move(G));
  return Ref;
}

// False when there is no NIC at all.
bool Network::AnyLinkUp() const {
  return std::any_of(Nics_.begin(), Nics_.end(), [](const auto &N) { return N->MediaPresent(); });
}

}  // namespace EmuNet
