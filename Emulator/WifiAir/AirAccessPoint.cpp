/*
 * Plays the access point's side of joining a network. OnFrame takes a frame sent to this BSSID and
 * sorts it by type and subtype: authentication and association requests are answered through Air,
 * leave frames drop the station, and the rest goes to Unhandled and its hook. Peers holds how far
 * a station has come, and an association request from a station without an entry is refused unless
 * the script forces a status. Frames are built by Management, which advances the shared sequence
 * counter, and their bodies are little-endian fields followed by id-length-value elements.
 */
#include "AirAccessPoint.h"

#include <algorithm>
#include <cstring>

#include "WifiAirMedium.h"

namespace fwair {

namespace {

uint16_t
Get16 (const Bytes &F, size_t Offset)
{
  // Little-endian: bytes 34 12 give 0x1234. A field that reaches past the end reads as 0 instead
  // of failing, so callers that must tell the two apart check the length first.
  return (Offset + 2 <= F.size ()) ? uint16_t (F[Offset] | (F[Offset + 1] << 8)) : 0;
}

void
Put16 (Bytes &F, uint16_t V)
{
  F.push_back (uint8_t (V));
  F.push_back (uint8_t (V >> 8));
}

void
Element (Bytes &Body, uint8_t Id, const Bytes &Data)
{
  Body.push_back (Id);
  // The length field is a single byte, so Data must not exceed 255 bytes.
  Body.push_back (uint8_t (Data.size ()));
  Body.insert (Body.end (), Data.begin (), Data.end ());
}

MacAddress
Address (const Bytes &F, size_t Offset)
{
  MacAddress  A {};
  // There is no length check here; OnFrame makes sure of the 24-byte header before it reads
  // addresses at 4 and 10.
  std::copy (F.begin () + long (Offset), F.begin () + long (Offset + 6), A.begin ());
  return A;
}

/// Elements of a frame from Offset on; a truncated element ends the list.
std::vector<std::pair<uint8_t, Bytes>>
Elements (const Bytes &F, size_t Offset)
{
  std::vector<std::pair<uint8_t, Bytes>>  List;
  while (Offset + 2 <= F.size ()) {
    size_t  Length = F[Offset + 1];
    if (Offset + 2 + Length > F.size ()) {
      break;
    }
    List.emplace_back (F[Offset], Bytes (F.begin () + long (Offset + 2), F.begin () + long (Offset + 2 + Length)));
    Offset += 2 + Length;
  }
  return List;
}

/// Suites of an RSN body (or WPA body behind its OUI and type): group,
/// pairwise list, AKM list, each as 4-byte selectors.
struct Suites {
  bool                                Valid = false;
  uint32_t                            Group = 0;
  std::vector<uint32_t>               Pairwise;
  std::vector<uint32_t>               Akm;
};

uint32_t
Selector (const Bytes &B, size_t Offset)
{
  return (uint32_t (B[Offset]) << 24) | (uint32_t (B[Offset + 1]) << 16) | (uint32_t (B[Offset + 2]) << 8) | B[Offset + 3];
}

Suites
ParseSuites (const Bytes &Body)
{
  Suites  S;
  // The selectors start behind the two-byte version, whose value is not checked.
  size_t  Offset = 2;
  if (Body.size () < Offset + 4) {
    return S;
  }
  S.Group = Selector (Body, Offset);
  Offset += 4;
  // The first round reads the pairwise list, the second the AKM list. With one suite in each, the
  // body needs 2 + 4 + 2 + 4 + 2 + 4 = 18 bytes; what follows, such as RSN capabilities, is
  // ignored.
  for (int List = 0; List < 2; List++) {
    if (Body.size () < Offset + 2) {
      return S;
    }
    size_t  Count = Get16 (Body, Offset);
    Offset += 2;
    // The whole list is checked before its first entry is read, because Selector does not check
    // bounds. Valid stays false on this early return, though Group and Pairwise may already be
    // filled.
    if (Body.size () < Offset + 4 * Count) {
      return S;
    }
    for (size_t Index = 0; Index < Count; Index++) {
      (List == 0 ? S.Pairwise : S.Akm).push_back (Selector (Body, Offset));
      Offset += 4;
    }
  }
  S.Valid = true;
  return S;
}

}  // namespace

AirAccessPoint::AirAccessPoint (WifiAirMedium &Medium, const AirApConfig &C)
  : Config (C), Air (Medium)
{
}

uint16_t
AirAccessPoint::Frequency () const
{
  if (Config.Band == 1) {
    // Channel 36 gives 5180 MHz.
    return uint16_t (5000 + 5 * Config.Channel);
  }
  // Channel 6 gives 2437 MHz. Channel 14 lies off the 5 MHz grid, where the formula would give
  // 2477.
  return (Config.Channel == 14) ? 2484 : uint16_t (2407 + 5 * Config.Channel);
}

Bytes
AirAccessPoint::Management (uint8_t Subtype, const MacAddress &Destination, const Bytes &Body) const
{
  // Flags, duration and the fragment number stay zero. The access point is both transmitter
  // (offset 10) and BSSID (offset 16).
  Bytes  Frame (24, 0);
  Frame[0] = Subtype;
  std::copy (Destination.begin (), Destination.end (), Frame.begin () + 4);
  std::copy (Config.Bssid.begin (), Config.Bssid.end (), Frame.begin () + 10);
  std::copy (Config.Bssid.begin (), Config.Bssid.end (), Frame.begin () + 16);
  // The 12-bit number sits above the 4-bit fragment number: 0x123 is sent as bytes 30 12. It wraps
  // from 4095 to 0, and merely building a frame uses up a number, even from the const builders.
  Frame[22] = uint8_t (Sequence << 4);
  Frame[23] = uint8_t (Sequence >> 4);
  Sequence  = uint16_t ((Sequence + 1) & 0x0FFF);
  Frame.insert (Frame.end (), Body.begin (), Body.end ());
  return Frame;
}

void
AirAccessPoint::AppendCommonElements (Bytes &Body) const
{
  // Elements are added in ascending id order; keep that order when adding one.
  Element (Body, 1, Config.Rates);
  if (Config.DsElement) {
    Element (Body, 3, { Config.Channel });
  }
  if (!Config.HtCap.empty ()) {
    Element (Body, 45, Config.HtCap);
  }
  if (!Config.Rsn.empty ()) {
    Element (Body, 48, Config.Rsn);
  }
  if (!Config.ExtRates.empty ()) {
    Element (Body, 50, Config.ExtRates);
  }
  if (!Config.HtOper.empty ()) {
    Element (Body, 61, Config.HtOper);
  }
  if (!Config.VhtCap.empty ()) {
    Element (Body, 191, Config.VhtCap);
  }
  if (!Config.VhtOper.empty ()) {
    Element (Body, 192, Config.VhtOper);
  }
  if (!Config.Wpa.empty ()) {
    // Config.Wpa leaves out the OUI and type, so they are put back here.
    Bytes  Vendor = { 0x00, 0x50, 0xF2, 0x01 };
    Vendor.insert (Vendor.end (), Config.Wpa.begin (), Config.Wpa.end ());
    Element (Body, 221, Vendor);
  }
}

Bytes
AirAccessPoint::BeaconFrame () const
{
  Bytes  Body (8, 0);                                  // timestamp
  Put16 (Body, Config.BeaconInterval);
  Put16 (Body, Config.Capability);
  // A hidden network still sends the SSID element, with length 0; ProbeResponseFrame gives the
  // real name.
  Element (Body, 0, Config.HiddenSsid ? Bytes () : Bytes (Config.Ssid.begin (), Config.Ssid.end ()));
  AppendCommonElements (Body);
  return Management (0x80, MacAddress { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, Body);
}

Bytes
AirAccessPoint::ProbeResponseFrame (const MacAddress &Station) const
{
  Bytes  Body (8, 0);
  Put16 (Body, Config.BeaconInterval);
  Put16 (Body, Config.Capability);
  Element (Body, 0, Bytes (Config.Ssid.begin (), Config.Ssid.end ()));
  AppendCommonElements (Body);
  return Management (0x50, Station, Body);
}

AirAccessPoint::PeerState
AirAccessPoint::StateOf (const MacAddress &Station) const
{
  auto  It = Peers.find (Station);
  return (It == Peers.end ()) ? PeerState::None : It->second;
}

void
AirAccessPoint::OnFrame (const Bytes &Frame)
{
  if (Frame.size () < 24) {
    return;
  }
  MacAddress  Destination = Address (Frame, 4);
  MacAddress  Station     = Address (Frame, 10);
  // Only an exact BSSID match passes, so broadcast frames stop here.
  if (Destination != Config.Bssid) {
    return;
  }
  uint16_t  Control = Get16 (Frame, 0);
  // Bits 2 and 3 hold the frame type, 0 being management; bits 4 to 7 hold the subtype.
  if ((Control & 0x000C) == 0) {
    switch (Control & 0x00F0) {
      case 0xB0: OnAuthentication (Station, Frame); return;
      case 0x00: OnAssociation (Station, Frame, false); return;
      case 0x20: OnAssociation (Station, Frame, true); return;
      case 0xC0:
      case 0xA0:
        LeaveFrames.push_back (Frame);
        // Either kind of leave frame forgets the station completely, so it has to authenticate
        // again before it can associate.
        Peers.erase (Station);
        return;
      default:
        break;
    }
  }
  Unhandled.push_back (Frame);
  if (OnUnhandled) {
    OnUnhandled (Frame);
  }
}

void
AirAccessPoint::OnAuthentication (const MacAddress &Station, const Bytes &Frame)
{
  // 30 bytes are the header plus algorithm, transaction and status. Only transaction 1, the
  // station's opening message, is answered.
  if (!Script.AnswerAuth || (Frame.size () < 30) || (Get16 (Frame, 26) != 1)) {
    return;
  }
  uint16_t  Algorithm = Get16 (Frame, 24);
  // Anything but open system is refused with 13, whatever status the script holds.
  uint16_t  Status    = (Algorithm != 0) ? 13 : Script.AuthStatus;
  Bytes     Body;
  Put16 (Body, Algorithm);
  Put16 (Body, 2);
  Put16 (Body, Status);
  if (Status == 0) {
    Peers[Station] = PeerState::Authenticated;
  }
  Air.FromAir (Management (0xB0, Station, Body), Frequency (), Config.Signal);
}

/// Status code of an association request: capability, SSID, basic rates and
/// the security element checked against what this access point offers.
uint16_t
AirAccessPoint::CheckAssociation (const Bytes &Frame, size_t BodyOffset) const
{
  uint16_t  Capability = Get16 (Frame, BodyOffset - 4);
  if (((Capability & 0x0001) == 0) || ((Capability & 0x0010) != (Config.Capability & 0x0010))) {
    return 10;                                         // capabilities not supported
  }

  std::optional<Bytes>  Ssid;
  Bytes                 Rates;
  std::optional<Bytes>  Rsn;
  std::optional<Bytes>  Wpa;
  for (const auto &[Id, Data] : Elements (Frame, BodyOffset)) {
    if (Id == 0) {
      Ssid = Data;
    } else if ((Id == 1) || (Id == 50)) {
      // Both rate elements are pooled, since a station may split its rates between them.
      Rates.insert (Rates.end (), Data.begin (), Data.end ());
    } else if (Id == 48) {
      Rsn = Data;
    } else if ((Id == 221) && (Data.size () >= 4) && (Data[0] == 0x00) && (Data[1] == 0x50) && (Data[2] == 0xF2) && (Data[3] == 1)) {
      Wpa = Bytes (Data.begin () + 4, Data.end ());
    }
  }

  if (!Ssid || (*Ssid != Bytes (Config.Ssid.begin (), Config.Ssid.end ()))) {
    return 1;
  }

  Bytes  Offered = Config.Rates;
  Offered.insert (Offered.end (), Config.ExtRates.begin (), Config.ExtRates.end ());
  for (uint8_t Rate : Offered) {
    // The top bit marks a basic rate, which the station must support. It is masked off on both
    // sides, so an offered 0x82 is matched by 0x02 as well.
    if ((Rate & 0x80) != 0) {
      bool  Found = std::any_of (Rates.begin (), Rates.end (), [Rate](uint8_t R) { return (R & 0x7F) == (Rate & 0x7F); });
      if (!Found) {
        return 18;                                     // basic rates not supported
      }
    }
  }

  // When both are configured, RSN decides and the request's WPA element is not considered.
  const Bytes  &Own   = !Config.Rsn.empty () ? Config.Rsn : Config.Wpa;
  const auto   &Asked = !Config.Rsn.empty () ? Rsn : Wpa;
  if (Own.empty ()) {
    return (Rsn || Wpa) ? 40 : 0;                      // no security element expected
  }
  if (!Asked) {
    return 40;
  }

  Suites  Mine = ParseSuites (Own);
  Suites  Req  = ParseSuites (*Asked);
  // The access point may offer several suites, but a request has to settle on exactly one pairwise
  // and one AKM suite.
  if (!Req.Valid || (Req.Pairwise.size () != 1) || (Req.Akm.size () != 1)) {
    return 40;
  }
  if (Req.Group != Mine.Group) {
    return 41;
  }
  // Whole selectors are compared, OUI included: 00-0F-AC-04 is 0x000FAC04.
  if (std::find (Mine.Pairwise.begin (), Mine.Pairwise.end (), Req.Pairwise[0]) == Mine.Pairwise.end ()) {
    return 42;
  }
  if (std::find (Mine.Akm.begin (), Mine.Akm.end (), Req.Akm[0]) == Mine.Akm.end ()) {
    return 43;
  }
  return 0;
}

void
AirAccessPoint::OnAssociation (const MacAddress &Station, const Bytes &Frame, bool Reassociation)
{
  // The elements follow the header, capability and listen interval (24 + 2 + 2); a reassociation
  // request also has the six-byte address of the current access point.
  size_t  BodyOffset = Reassociation ? 34 : 28;
  if (!Script.AnswerAssoc || (Frame.size () < BodyOffset)) {
    return;
  }
  uint16_t  Status = (StateOf (Station) == PeerState::None) ? 6 : CheckAssociation (Frame, BodyOffset);
  // A scripted status overrides both results above, so a forced 0 associates even a station that
  // never authenticated.
  if (Script.AssocStatus) {
    Status = *Script.AssocStatus;
  }

  Bytes  Body;
  Put16 (Body, Config.Capability);
  Put16 (Body, Status);
  // The two top bits of the AID field are set on air: AID 1 goes out as 0xC001.
  Put16 (Body, uint16_t (Script.Aid | 0xC000));
  Element (Body, 1, Config.Rates);
  if (!Config.ExtRates.empty ()) {
    Element (Body, 50, Config.ExtRates);
  }
  // An unset override falls back to the beacon's element, while one set to an empty body leaves
  // the element out.
  const Bytes  HtCap   = Script.AssocHtCap.value_or (Config.HtCap);
  const Bytes  HtOper  = Script.AssocHtOper.value_or (Config.HtOper);
  const Bytes  VhtCap  = Script.AssocVhtCap.value_or (Config.VhtCap);
  const Bytes  VhtOper = Script.AssocVhtOper.value_or (Config.VhtOper);
  if (!HtCap.empty ()) {
    Element (Body, 45, HtCap);
  }
  if (!HtOper.empty ()) {
    Element (Body, 61, HtOper);
  }
  if (!VhtCap.empty ()) {
    Element (Body, 191, VhtCap);
  }
  if (!VhtOper.empty ()) {
    Element (Body, 192, VhtOper);
  }

  AssocStatuses.push_back (Status);
  if (Status == 0) {
    Peers[Station] = PeerState::Associated;
  }
  // The response goes out before OnAssociated runs, so whatever the hook sends comes after it.
  Air.FromAir (Management (Reassociation ? 0x30 : 0x10, Station, Body), Frequency (), Config.Signal);
  if ((Status == 0) && OnAssociated) {
    Bytes  Security;
    for (const auto &[Id, Data] : Elements (Frame, BodyOffset)) {
      bool  Wpa = (Id == 221) && (Data.size () >= 4) && (Data[0] == 0x00) && (Data[1] == 0x50) && (Data[2] == 0xF2) && (Data[3] == 1);
      if ((Id == 48) || Wpa) {
        // Elements strips id and length, so both are put back to hand over the whole element.
        Security = { Id, uint8_t (Data.size ()) };
        Security.insert (Security.end (), Data.begin (), Data.end ());
        break;
      }
    }
    OnAssociated (Station, Security);
  }
}

void
AirAccessPoint::Deauthenticate (const MacAddress &Station, uint16_t Reason)
{
  Bytes  Body;
  Put16 (Body, Reason);
  Peers.erase (Station);
  Air.FromAir (Management (0xC0, Station, Body), Frequency (), Config.Signal);
}

void
AirAccessPoint::Disassociate (const MacAddress &Station, uint16_t Reason)
{
  Bytes  Body;
  Put16 (Body, Reason);
  // This steps back one stage only, so the station can associate again without authenticating;
  // Deauthenticate erases the entry. The frame is sent even to an unknown station.
  if (StateOf (Station) == PeerState::Associated) {
    Peers[Station] = PeerState::Authenticated;
  }
  Air.FromAir (Management (0xA0, Station, Body), Frequency (), Config.Signal);
}

}  // namespace fwair
