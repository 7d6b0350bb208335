/*
 * Converts between packet structs and wire bytes for Ethernet, ARP, IPv4, ICMP, UDP and DHCP.
 * Building goes from the inside out: the bytes from EncodeDhcp become the payload of BuildUdp,
 * then of BuildIpv4, then of BuildEthernet, and parsing peels the layers in reverse. A parser
 * returns nullopt when the input is too short or a length or format field doesn't fit, but a wrong
 * checksum is only flagged in the result, so the caller decides what to do with it. No state is
 * kept between calls.
 */
#include "EmuNet/Packet.h"

#include <cstdio>

namespace EmuNet {

namespace {

// Network byte order, high byte first: 0x0800 is appended as 08 00.
void Put16(Bytes &B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}
void Put32(Bytes &B, uint32_t V) {
  Put16(B, static_cast<uint16_t>(V >> 16));
  Put16(B, static_cast<uint16_t>(V));
}
template <size_t N>
void PutArray(Bytes &B, const std::array<uint8_t, N> &A) {
  B.insert(B.end(), A.begin(), A.end());
}
// Reads two bytes without a bounds check, so each parser must test the size before it calls this,
// Get32 or GetArray.
uint16_t Get16(const uint8_t *P) { return static_cast<uint16_t>((P[0] << 8) | P[1]); }
uint32_t Get32(const uint8_t *P) { return (static_cast<uint32_t>(Get16(P)) << 16) | Get16(P + 2); }
template <size_t N>
std::array<uint8_t, N> GetArray(const uint8_t *P) {
  std::array<uint8_t, N> A{};
  for (size_t I = 0; I < N; I++) A[I] = P[I];
  return A;
}

// Sits between the fixed DHCP fields and the options, at offset 236; DecodeDhcp refuses a message
// without it.
constexpr uint32_t kDhcpMagic = 0x63825363;

}  // namespace

std::string ToString(const Ipv4 &Ip) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Ip[0], Ip[1], Ip[2], Ip[3]);
  return Text;
}

std::string ToString(const Mac &Address) {
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", Address[0], Address[1], Address[2],
                Address[3], Address[4], Address[5]);
  return Text;
}

uint32_t ToHostOrder(const Ipv4 &Ip) { return Get32(Ip.data()); }

Ipv4 FromHostOrder(uint32_t V) {
  return {static_cast<uint8_t>(V >> 24), static_cast<uint8_t>(V >> 16), static_cast<uint8_t>(V >> 8),
          static_cast<uint8_t>(V)};
}

Ipv4 Masked(const Ipv4 &Ip, const Ipv4 &Mask) {
  return {static_cast<uint8_t>(Ip[0] & Mask[0]), static_cast<uint8_t>(Ip[1] & Mask[1]),
          static_cast<uint8_t>(Ip[2] & Mask[2]), static_cast<uint8_t>(Ip[3] & Mask[3])};
}

// Adds big-endian 16-bit words to Sum and folds the carries back in, so the result fits 16 bits.
// It isn't complemented, which lets it serve as the seed for another block. A block that is
// followed by another must have even length, or the next words would be misaligned.
uint32_t ChecksumPartial(const uint8_t *Data, size_t Length, uint32_t Sum) {
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += Get16(Data + I);
  // An odd last byte counts as the high half of a word padded with zero: a lone 0x01 adds 0x0100.
  if (Length & 1) Sum += static_cast<uint32_t>(Data[Length - 1]) << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return Sum;
}

// Data that already contains its correct checksum sums to 0xFFFF, so the complement is 0. The
// parsers verify by testing for that 0.
uint16_t InternetChecksum(const uint8_t *Data, size_t Length, uint32_t Seed) {
  return static_cast<uint16_t>(~ChecksumPartial(Data, Length, Seed) & 0xFFFF);
}

Bytes BuildEthernet(const Mac &Destination, const Mac &Source, uint16_t EtherType, const Bytes &Payload) {
  Bytes B;
  B.reserve(14 + Payload.size());
  PutArray(B, Destination);
  PutArray(B, Source);
  Put16(B, EtherType);
  B.insert(B.end(), Payload.begin(), Payload.end());
  // Ethernet pads short frames to 60 bytes (without the FCS).
  if (B.size() < 60) B.resize(60, 0);
  return B;
}

// The payload keeps any padding: a 28-byte ARP packet comes back as 46 bytes. The parsers above
// must therefore accept trailing bytes or cut by their own length field.
std::optional<EthernetFrame> ParseEthernet(const Bytes &Frame) {
  if (Frame.size() < 14) return std::nullopt;
  EthernetFrame F;
  F.Destination = GetArray<6>(Frame.data());
  F.Source = GetArray<6>(Frame.data() + 6);
  F.EtherType = Get16(Frame.data() + 12);
  F.Payload.assign(Frame.begin() + 14, Frame.end());
  return F;
}

Bytes BuildArp(const ArpPacket &Arp) {
  Bytes B;
  Put16(B, 1);       // Ethernet
  Put16(B, 0x0800);  // IPv4
  B.push_back(6);
  B.push_back(4);
  Put16(B, Arp.Operation);
  PutArray(B, Arp.SenderMac);
  PutArray(B, Arp.SenderIp);
  PutArray(B, Arp.TargetMac);
  PutArray(B, Arp.TargetIp);
  return B;
}

std::optional<ArpPacket> ParseArp(const Bytes &P) {
  // The size test has to come first, because the reads after it rely on the short circuit. 28
  // bytes are 8 of header plus two pairs of a 6-byte and a 4-byte address.
  if (P.size() < 28 || Get16(P.data()) != 1 || Get16(P.data() + 2) != 0x0800 || P[4] != 6 || P[5] != 4) {
    return std::nullopt;
  }
  ArpPacket A;
  A.Operation = Get16(P.data() + 6);
  A.SenderMac = GetArray<6>(P.data() + 8);
  A.SenderIp = GetArray<4>(P.data() + 14);
  A.TargetMac = GetArray<6>(P.data() + 18);
  A.TargetIp = GetArray<4>(P.data() + 24);
  return A;
}

Bytes BuildIpv4(const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol, const Bytes &Payload,
                uint8_t TimeToLive, uint16_t Identification, uint8_t TypeOfService) {
  Bytes B;
  B.reserve(20 + Payload.size());
  // Version 4 and a header of 5 words of 4 bytes, which is 20 bytes without options.
  B.push_back(0x45);
  B.push_back(TypeOfService);
  // Covers header and payload in 16 bits, so the payload may be at most 65515 bytes.
  Put16(B, static_cast<uint16_t>(20 + Payload.size()));
  Put16(B, Identification);
  Put16(B, 0x4000);  // don't fragment
  B.push_back(TimeToLive);
  B.push_back(Protocol);
  // The checksum field must be zero while the sum is taken; bytes 10 and 11 are filled in
  // afterwards. The sum covers the 20 header bytes and not the payload.
  Put16(B, 0);
  PutArray(B, Source);
  PutArray(B, Destination);
  uint16_t Sum = InternetChecksum(B.data(), 20);
  B[10] = static_cast<uint8_t>(Sum >> 8);
  B[11] = static_cast<uint8_t>(Sum);
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

std::optional<Ipv4Packet> ParseIpv4(const Bytes &P) {
  if (P.size() < 20 || (P[0] >> 4) != 4) return std::nullopt;
  // The low half of the first byte counts 4-byte words, so 5 means 20 bytes and 15 the maximum of
  // 60.
  size_t HeaderLength = (P[0] & 0x0F) * 4u;
  size_t TotalLength = Get16(P.data() + 2);
  // Guarantees header <= total <= input size, which the range copies below depend on.
  if (HeaderLength < 20 || TotalLength < HeaderLength || TotalLength > P.size()) return std::nullopt;
  Ipv4Packet Ip;
  Ip.TypeOfService = P[1];
  Ip.Identification = Get16(P.data() + 4);
  Ip.TimeToLive = P[8];
  Ip.Protocol = P[9];
  Ip.Source = GetArray<4>(P.data() + 12);
  Ip.Destination = GetArray<4>(P.data() + 16);
  Ip.HeaderChecksumOk = InternetChecksum(P.data(), HeaderLength) == 0;
  Ip.Header.assign(P.begin(), P.begin() + static_cast<long>(HeaderLength));
  // Ends at the total length, which drops Ethernet padding: a 28-byte packet in a 46-byte frame
  // payload loses the 18 bytes after it.
  Ip.Payload.assign(P.begin() + static_cast<long>(HeaderLength), P.begin() + static_cast<long>(TotalLength));
  return Ip;
}

Bytes BuildIcmp(uint8_t Type, uint8_t Code, const Bytes &Body) {
  // Starts with a zero checksum so that the sum over the whole message, body included, can be
  // written into bytes 2 and 3.
  Bytes B = {Type, Code, 0, 0};
  B.insert(B.end(), Body.begin(), Body.end());
  uint16_t Sum = InternetChecksum(B.data(), B.size());
  B[2] = static_cast<uint8_t>(Sum >> 8);
  B[3] = static_cast<uint8_t>(Sum);
  return B;
}

std::optional<IcmpMessage> ParseIcmp(const Bytes &P) {
  if (P.size() < 4) return std::nullopt;
  IcmpMessage M;
  M.Type = P[0];
  M.Code = P[1];
  // Sums all the input, so P must end where the message ends; the payload from ParseIpv4 does.
  M.ChecksumOk = InternetChecksum(P.data(), P.size()) == 0;
  M.Body.assign(P.begin() + 4, P.end());
  return M;
}

namespace {
// Sums the 12 bytes of addresses, protocol and length that UDP covers but doesn't carry itself.
// The result seeds InternetChecksum, so a datagram checked against other addresses than it was
// built with normally fails.
uint32_t PseudoHeaderSum(const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol, size_t Length) {
  Bytes Pseudo;
  PutArray(Pseudo, Source);
  PutArray(Pseudo, Destination);
  Pseudo.push_back(0);
  Pseudo.push_back(Protocol);
  Put16(Pseudo, static_cast<uint16_t>(Length));
  return ChecksumPartial(Pseudo.data(), Pseudo.size());
}
}  // namespace

Bytes BuildUdp(const Ipv4 &Source, const Ipv4 &Destination, uint16_t SourcePort, uint16_t DestinationPort,
               const Bytes &Payload) {
  Bytes B;
  Put16(B, SourcePort);
  Put16(B, DestinationPort);
  Put16(B, static_cast<uint16_t>(8 + Payload.size()));
  Put16(B, 0);
  B.insert(B.end(), Payload.begin(), Payload.end());
  uint16_t Sum = InternetChecksum(B.data(), B.size(), PseudoHeaderSum(Source, Destination, kIpProtoUdp, B.size()));
  // A zero field means "no checksum" in UDP, so a computed 0 is sent as 0xFFFF, its equal in ones'
  // complement arithmetic.
  if (Sum == 0) Sum = 0xFFFF;
  B[6] = static_cast<uint8_t>(Sum >> 8);
  B[7] = static_cast<uint8_t>(Sum);
  return B;
}

std::optional<UdpDatagram> ParseUdp(const Ipv4 &Source, const Ipv4 &Destination, const Bytes &P) {
  if (P.size() < 8) return std::nullopt;
  size_t Length = Get16(P.data() + 4);
  if (Length < 8 || Length > P.size()) return std::nullopt;
  UdpDatagram U;
  U.SourcePort = Get16(P.data());
  U.DestinationPort = Get16(P.data() + 2);
  // With a zero field there is nothing to verify, and ChecksumOk stays as the struct was
  // constructed.
  if (Get16(P.data() + 6) != 0) {
    U.ChecksumOk = InternetChecksum(P.data(), Length, PseudoHeaderSum(Source, Destination, kIpProtoUdp, Length)) == 0;
  }
  U.Payload.assign(P.begin() + 8, P.begin() + static_cast<long>(Length));
  return U;
}

// Returns the first option with this code. The pointer leads into Options, so it is valid only
// until that vector changes.
const Bytes *DhcpMessage::Option(uint8_t Code) const {
  for (const auto &O : Options) {
    if (O.first == Code) return &O.second;
  }
  return nullptr;
}

std::optional<Ipv4> DhcpMessage::AddressOption(uint8_t Code) const {
  const Bytes *O = Option(Code);
  // Longer values are accepted and give their first address, as with a list of routers.
  if (O == nullptr || O->size() < 4) return std::nullopt;
  return Ipv4{(*O)[0], (*O)[1], (*O)[2], (*O)[3]};
}

// Returns 0 when option 53 is absent or isn't exactly one byte long.
uint8_t DhcpMessage::MessageType() const {
  const Bytes *O = Option(53);
  return (O != nullptr && O->size() == 1) ? (*O)[0] : 0;
}

Bytes EncodeDhcp(const DhcpMessage &M) {
  Bytes B;
  B.push_back(M.Op);
  B.push_back(1);  // Ethernet
  B.push_back(6);
  B.push_back(0);
  Put32(B, M.Xid);
  Put16(B, 0);
  Put16(B, M.Flags);
  PutArray(B, M.ClientAddress);
  PutArray(B, M.YourAddress);
  PutArray(B, M.ServerAddress);
  PutArray(B, M.GatewayAddress);
  PutArray(B, M.ClientMac);
  // Brings the fixed part to 236 bytes: 34 written so far plus 202 zeros.
  B.resize(B.size() + 10 + 64 + 128, 0);  // rest of chaddr, sname, file
  Put32(B, kDhcpMagic);
  for (const auto &O : M.Options) {
    B.push_back(O.first);
    // The length is a single byte, so an option value may hold at most 255 bytes.
    B.push_back(static_cast<uint8_t>(O.second.size()));
    B.insert(B.end(), O.second.begin(), O.second.end());
  }
  B.push_back(255);
  if (B.size() < 300) B.resize(300, 0);  // BOOTP minimum
  return B;
}

std::optional<DhcpMessage> DecodeDhcp(const Bytes &P) {
  // 240 bytes are the fixed part plus the magic, so a message with no options at all still passes.
  if (P.size() < 240 || Get32(P.data() + 236) != kDhcpMagic || P[1] != 1 || P[2] != 6) return std::nullopt;
  DhcpMessage M;
  M.Op = P[0];
  M.Xid = Get32(P.data() + 4);
  M.Flags = Get16(P.data() + 10);
  M.ClientAddress = GetArray<4>(P.data() + 12);
  M.YourAddress = GetArray<4>(P.data() + 16);
  M.ServerAddress = GetArray<4>(P.data() + 20);
  M.GatewayAddress = GetArray<4>(P.data() + 24);
  M.ClientMac = GetArray<6>(P.data() + 28);
  size_t I = 240;
  while (I < P.size()) {
    uint8_t Code = P[I++];
    // Code 0 is padding and 255 the end mark; neither has a length byte, so both must be handled
    // before one is read. Input that ends without a 255 is accepted too.
    if (Code == 0) continue;
    if (Code == 255) break;
    if (I >= P.size()) return std::nullopt;
    size_t Length = P[I++];
    // An option that runs past the end discards the whole message, not just that option.
    if (I + Length > P.size()) return std::nullopt;
    M.Options.emplace_back(Code, Bytes(P.begin() + static_cast<long>(I), P.begin() + static_cast<long>(I + Length)));
    I += Length;
  }
  return M;
}

}  // namespace EmuNet
