// An access point with the authenticator behind it (see AirSecuredAccessPoint.h).
#include "AirSecuredAccessPoint.h"

#include "WifiAirMedium.h"

namespace fwair {

namespace {

fwemu::WpaAuthenticator::Config
Secured (fwemu::WpaAuthenticator::Config Settings, const AirApConfig &Config)
{
  Settings.Bssid = Config.Bssid;
  Settings.Ssid  = Bytes (Config.Ssid.begin (), Config.Ssid.end ());
  return Settings;
}

AirApConfig
Advertised (AirApConfig Config, const fwemu::WpaAuthenticator::Config &Settings)
{
  using Security = fwemu::WpaAuthenticator::Security;
  if (Settings.Mode == Security::Open) {
    // The privacy bit is cleared even if the caller's Config had it set, since CheckAssociation
    // compares it.
    Config.Capability = uint16_t (Config.Capability & ~0x0010);
    return Config;
  }
  // Modes other than Rsn and Wpa get the privacy bit alone, without a security element.
  Config.Capability |= 0x0010;
  if (Settings.Mode == Security::Rsn) {
    Config.Rsn = AirSecuredAccessPoint::SuitesBody (Settings.Mode, Settings.Group, Settings.Pairwise);
  } else if (Settings.Mode == Security::Wpa) {
    Config.Wpa = AirSecuredAccessPoint::SuitesBody (Settings.Mode, Settings.Group, Settings.Pairwise);
  }
  return Config;
}

}  // namespace

AirSecuredAccessPoint::AirSecuredAccessPoint (WifiAirMedium &Air, AirApConfig Config, fwemu::WpaAuthenticator::Config Settings)
  : Ap (Air.AddAccessPoint (Advertised (Config, Settings))),
    Authenticator (Secured (Settings, Config)),
    Air (Air)
{
  // Both hooks run inside OnFrame, so they only queue the authenticator's frames; Service sends
  // them later.
  Ap.OnAssociated = [this](const MacAddress &Station, const Bytes &Element) {
    Queue (Authenticator.Associated (Station, Element));
  };
  Ap.OnUnhandled = [this](const Bytes &Frame) {
    Queue (Authenticator.FromStation (Frame));
  };
}

Bytes
AirSecuredAccessPoint::SuitesBody (Security Mode, uint8_t Group, uint8_t Pairwise)
{
  uint8_t  O1    = (Mode == Security::Rsn) ? 0x0F : 0x50;
  uint8_t  O2    = (Mode == Security::Rsn) ? 0xAC : 0xF2;
  // Version 1, the group selector, one pairwise selector and one AKM selector of type 2 (PSK),
  // with little-endian counts. These 18 bytes are just what ParseSuites needs.
  Bytes    Body  = { 1, 0, 0x00, O1, O2, Group, 1, 0, 0x00, O1, O2, Pairwise, 1, 0, 0x00, O1, O2, 2 };
  if (Mode == Security::Rsn) {
    // RSN ends with two bytes of capabilities, here zero, which makes 20 bytes.
    Body.insert (Body.end (), { 0, 0 });
  }
  return Body;
}

void
AirSecuredAccessPoint::Queue (std::vector<Bytes> Frames)
{
  Queued.insert (Queued.end (), Frames.begin (), Frames.end ());
}

size_t
AirSecuredAccessPoint::Service ()
{
  std::vector<Bytes>  Due;
  // The queue is emptied before sending, so frames queued while FromAir runs wait for the next
  // call and do not disturb the loop.
  Due.swap (Queued);
  for (const Bytes &Frame : Due) {
    Air.FromAir (Frame, Ap.Frequency (), Ap.Config.Signal);
  }
  return Due.size ();
}

void
AirSecuredAccessPoint::SendToStation (const Bytes &Ethernet, bool Protect)
{
  // This goes out at once, ahead of anything still waiting in Queued.
  Air.FromAir (Authenticator.ToStation (Ethernet, Protect), Ap.Frequency (), Ap.Config.Signal);
}

bool
AirSecuredAccessPoint::RenewPairwiseKey ()
{
  std::vector<Bytes>  Frames = Authenticator.RenewPairwiseKey ();
  Queue (Frames);
  // An empty list from the authenticator means that no renewal was started.
  return !Frames.empty ();
}

bool
AirSecuredAccessPoint::RenewGroupKey ()
{
  std::vector<Bytes>  Frames = Authenticator.RenewGroupKey ();
  Queue (Frames);
  return !Frames.empty ();
}

}  // namespace fwair
