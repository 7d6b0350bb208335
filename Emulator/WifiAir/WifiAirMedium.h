// The emulated 802.11 medium: access points on channels, the station's
// radio (an adapter) that transmits into it and hears from it, and a pcap
// record of every frame that crosses it.
#ifndef EMULATOR_WIFI_AIR_WIFI_AIR_MEDIUM_H_
#define EMULATOR_WIFI_AIR_WIFI_AIR_MEDIUM_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AirAccessPoint.h"
#include "AirPcap.h"

namespace fwair {

class WifiAirMedium {
public:
  WifiAirMedium ();

  /// Every frame also goes to this pcap file.
  bool RecordTo (const std::string &PcapPath) { return Pcap.Open (PcapPath); }
  /// Ends the recording: the errno of the first failed write (0: none).
  int StopRecording () { return Pcap.Close (); }

  /// The virtual clock the records are stamped with (ns).
  std::function<uint64_t ()>  Clock;

  AirAccessPoint &AddAccessPoint (const AirApConfig &Config);
  std::vector<std::unique_ptr<AirAccessPoint>>  AccessPoints;

  /// The station's side: what it hears (frame, frequency in MHz, signal in dBm).
  std::function<void (const Bytes &, uint16_t, int8_t)>  ToStation;

  /// The station transmits on a band; the access points of the frame's
  /// BSSID (or, for probe requests, every one the station tunes to) act on it.
  void StationTransmit (const Bytes &Frame, uint8_t Band);

  /// The station listens on these frequencies: beaconing access points are
  /// heard, and with an SSID the ones of that SSID answer a probe.
  void Scan (const std::vector<uint16_t> &Frequencies, const std::string *Ssid, const MacAddress &Station);

  /// Every beaconing access point sends one beacon (the station hears those
  /// of the frequency it is on, or all when Frequency is 0).
  void BeaconAll (uint16_t Frequency = 0);

  /// A frame from an access point (or forged by a test) to the station.
  void FromAir (const Bytes &Frame, uint16_t Frequency, int8_t Signal = -50);

  /// Every frame that crossed the medium, in order.
  std::vector<Bytes>  Log;

private:
  AirPcap  Pcap;

  void Record (const Bytes &Frame);
};

}  // namespace fwair

#endif
