// An emulated access point: it beacons, answers probe requests,
// open-system authentication (transaction 2 with a scripted status) and
// association requests (checking capability, rates and the security
// element; scripted status, AID and HT/VHT elements), and can
// deauthenticate or disassociate a station.  Frames addressed to it that it
// does not handle itself are kept for an authenticator to take over.
#ifndef EMULATOR_WIFI_AIR_AIR_ACCESS_POINT_H_
#define EMULATOR_WIFI_AIR_AIR_ACCESS_POINT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fwair {

using MacAddress = std::array<uint8_t, 6>;
using Bytes      = std::vector<uint8_t>;

/// What an access point is and advertises.
// gcc 12 with AddressSanitizer, inlining the implicit constructor, takes the
// constant array behind the Rates list for memory that may be uninitialized
// (-Wmaybe-uninitialized); the array is a constant, the copy is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct AirApConfig {
  MacAddress  Bssid {};
  std::string Ssid;
  bool        HiddenSsid     = false;   ///< beacons carry an empty SSID
  uint8_t     Channel        = 1;
  uint8_t     Band           = 0;       ///< 0 2.4 GHz, 1 5 GHz
  uint16_t    Capability     = 0x0001;  ///< ESS; add 0x0010 for privacy
  uint16_t    BeaconInterval = 100;
  Bytes       Rates          = { 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24 };
  Bytes       ExtRates;                 ///< extended supported rates, when any
  Bytes       Rsn;                      ///< RSN element body (empty: none)
  Bytes       Wpa;                      ///< WPA vendor element body behind 00-50-F2-01 (empty: none)
  Bytes       HtCap;                    ///< element bodies (empty: none)
  Bytes       HtOper;
  Bytes       VhtCap;
  Bytes       VhtOper;
  bool        DsElement      = true;
  int8_t      Signal         = -50;     ///< dBm the station hears
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// How it answers.
struct AirApScript {
  bool                    Beaconing        = true;
  bool                    AnswerProbes     = true;
  bool                    AnswerAuth       = true;
  uint16_t                AuthStatus       = 0;
  bool                    AnswerAssoc      = true;
  std::optional<uint16_t> AssocStatus;    ///< forced status; otherwise the checks decide
  uint16_t                Aid              = 1;
  std::optional<Bytes>    AssocHtCap;     ///< elements of the response (default: the beacon's)
  std::optional<Bytes>    AssocHtOper;
  std::optional<Bytes>    AssocVhtCap;
  std::optional<Bytes>    AssocVhtOper;
};

class WifiAirMedium;

class AirAccessPoint {
public:
  AirAccessPoint (WifiAirMedium &Air, const AirApConfig &Config);

  AirApConfig  Config;
  AirApScript  Script;

  uint16_t Frequency () const;

  Bytes BeaconFrame () const;
  Bytes ProbeResponseFrame (const MacAddress &Station) const;

  /// A frame the station sent on this access point's channel.
  void OnFrame (const Bytes &Frame);

  void Deauthenticate (const MacAddress &Station, uint16_t Reason = 3);
  void Disassociate (const MacAddress &Station, uint16_t Reason = 8);

  enum class PeerState { None, Authenticated, Associated };
  PeerState StateOf (const MacAddress &Station) const;

  /// Status codes of the association responses sent, in order.
  std::vector<uint16_t>  AssocStatuses;
  /// Frames addressed to this access point that it did not handle (data,
  /// EAPOL): a hook for an authenticator and a data path.
  std::vector<Bytes>     Unhandled;
  std::function<void (const Bytes &)>  OnUnhandled;
  /// A station associated (status 0): its station address and the RSN or
  /// WPA element of its request (the whole element; empty when it had
  /// none), for an authenticator to start its handshake from.
  std::function<void (const MacAddress &, const Bytes &)>  OnAssociated;
  /// Deauthentications and disassociations received from stations.
  std::vector<Bytes>     LeaveFrames;

  /// Builds a management frame from this access point (sequence counted).
  Bytes Management (uint8_t Subtype, const MacAddress &Destination, const Bytes &Body) const;

private:
  WifiAirMedium                    &Air;
  std::map<MacAddress, PeerState>  Peers;
  mutable uint16_t                 Sequence = 0;

  void     OnAuthentication (const MacAddress &Station, const Bytes &Frame);
  void     OnAssociation (const MacAddress &Station, const Bytes &Frame, bool Reassociation);
  uint16_t CheckAssociation (const Bytes &Frame, size_t BodyOffset) const;
  void     AppendCommonElements (Bytes &Body) const;
};

}  // namespace fwair

#endif
