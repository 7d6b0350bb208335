// An access point of the emulated air with the authenticator behind it:
// it advertises the network's security (privacy bit; RSN or WPA element
// with PSK key management for WPA and WPA2), starts the 4-way handshake
// when a station associates, hands the station's data and EAPOL frames to
// the authenticator and sends its answers a moment later (when the test
// calls Service from its time steps), never inside the station's transmit.
#ifndef EMULATOR_WIFI_AIR_AIR_SECURED_ACCESS_POINT_H_
#define EMULATOR_WIFI_AIR_AIR_SECURED_ACCESS_POINT_H_

#include <memory>
#include <vector>

#include "AirAccessPoint.h"
#include "WifiAuthenticator/WpaAuthenticator.h"

namespace fwair {

class WifiAirMedium;

class AirSecuredAccessPoint {
public:
  using Security = fwemu::WpaAuthenticator::Security;

  /// Adds an access point with Config to the air, secured as Settings says
  /// (its BSSID and SSID are taken from Config).
  AirSecuredAccessPoint (WifiAirMedium &Air, AirApConfig Config, fwemu::WpaAuthenticator::Config Settings);

  /// The body of the RSN element (or of the WPA element behind its OUI and
  /// type) with one group and one pairwise suite and PSK key management.
  static Bytes SuitesBody (Security Mode, uint8_t Group, uint8_t Pairwise);

  /// Sends what the security side has queued since the last call
  /// (handshake messages, answers); the number of frames sent.
  size_t Service ();

  /// An Ethernet frame from the network to the station, protected with
  /// the pairwise or group key (WEP key) unless Protect is false.
  void SendToStation (const Bytes &Ethernet, bool Protect = true);

  /// The authenticator renews the pairwise key, or the group key under the
  /// other key id; its first message goes out at the next Service.  False
  /// when it cannot now (port not open, a renewal under way).
  bool RenewPairwiseKey ();
  bool RenewGroupKey ();

  AirAccessPoint           &Ap;
  fwemu::WpaAuthenticator  Authenticator;

private:
  WifiAirMedium       &Air;
  std::vector<Bytes>  Queued;

  void Queue (std::vector<Bytes> Frames);
};

}  // namespace fwair

#endif
