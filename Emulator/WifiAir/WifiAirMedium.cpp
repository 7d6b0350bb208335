/*
 * Carries frames between the access points and the station's one listener, logging each frame
 * before passing it on. Delivery is a direct call, so a reply sent through FromAir during OnFrame
 * is logged after its cause.
 */
#include "WifiAirMedium.h"

#include <algorithm>

namespace fwair {

WifiAirMedium::WifiAirMedium ()
{
  Clock = [] { return uint64_t (0); };
}

AirAccessPoint &
WifiAirMedium::AddAccessPoint (const AirApConfig &Config)
{
  // Held by pointer so that the returned reference stays valid when the vector grows.
  AccessPoints.push_back (std::make_unique<AirAccessPoint>(*this, Config));
  return *AccessPoints.back ();
}

void
WifiAirMedium::Record (const Bytes &Frame)
{
  Log.push_back (Frame);
  Pcap.Write (Clock (), Frame);
}

void
WifiAirMedium::FromAir (const Bytes &Frame, uint16_t Frequency, int8_t Signal)
{
  Record (Frame);
  if (ToStation) {
    ToStation (Frame, Frequency, Signal);
  }
}

void
WifiAirMedium::StationTransmit (const Bytes &Frame, uint8_t Band)
{
  Record (Frame);
  if (Frame.size () < 24) {
    return;
  }
  for (auto &Ap : AccessPoints) {
    // Bytes 4 to 9 are the first address, the receiver; access points sharing a BSSID are told
    // apart by band.
    if ((Ap->Config.Band == Band) && std::equal (Ap->Config.Bssid.begin (), Ap->Config.Bssid.end (), Frame.begin () + 4)) {
      Ap->OnFrame (Frame);
    }
  }
}

void
WifiAirMedium::Scan (const std::vector<uint16_t> &Frequencies, const std::string *Ssid, const MacAddress &Station)
{
  for (auto &Ap : AccessPoints) {
    if (std::find (Frequencies.begin (), Frequencies.end (), Ap->Frequency ()) == Frequencies.end ()) {
      continue;
    }
    // One frame at most per access point and scan: without a matching, answered probe it falls
    // back to its beacon.
    if ((Ssid != nullptr) && Ap->Script.AnswerProbes && (*Ssid == Ap->Config.Ssid)) {
      FromAir (Ap->ProbeResponseFrame (Station), Ap->Frequency (), Ap->Config.Signal);
    } else if (Ap->Script.Beaconing) {
      FromAir (Ap->BeaconFrame (), Ap->Frequency (), Ap->Config.Signal);
    }
  }
}

void
WifiAirMedium::BeaconAll (uint16_t Frequency)
{
  for (auto &Ap : AccessPoints) {
    if (Ap->Script.Beaconing && ((Frequency == 0) || (Frequency == Ap->Frequency ()))) {
      FromAir (Ap->BeaconFrame (), Ap->Frequency (), Ap->Config.Signal);
    }
  }
}

}  // namespace fwair
