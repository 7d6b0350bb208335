// The access point's security side for the emulated 802.11 air: open, WEP
// (40 or 104 bits) and WPA/WPA2-PSK networks.  For PSK networks it runs the
// authenticator's half of the 4-way handshake (and, for WPA, the group-key
// handshake): it checks message 2's MIC and that its RSN or WPA element is
// the one of the association request, and message 4's and the group
// reply's MICs.  Data frames between the access point and the station are
// protected with CCMP, TKIP or WEP; frames from the station are checked
// (MIC, ICV, replay) and delivered as Ethernet frames with their packet
// number.  An access point model plugs it in: Associated() after a
// successful association, FromStation() for every data frame the station
// sends, ToStation() for every Ethernet frame the access point sends.
#ifndef EMULATOR_WIFI_WPA_AUTHENTICATOR_H_
#define EMULATOR_WIFI_WPA_AUTHENTICATOR_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fwemu {

class WpaAuthenticator {
public:
  using Bytes = std::vector<uint8_t>;
  using Mac   = std::array<uint8_t, 6>;

  enum class Security { Open, Wep, Wpa, Rsn };
  static constexpr uint8_t kTkip = 2;
  static constexpr uint8_t kCcmp = 4;

  struct Config {
    Security     Mode = Security::Open;
    Bytes        Ssid;
    std::string  Passphrase;
    uint8_t      Pairwise = kCcmp;     ///< 2 TKIP, 4 CCMP
    uint8_t      Group    = kCcmp;
    Bytes        WepKey;               ///< 5 or 13 octets
    uint8_t      GtkId    = 1;
    Mac          Bssid {};
  };

  explicit WpaAuthenticator (const Config &Settings);

  /// The station associated with this element in its request (empty for
  /// open and WEP networks).  Returns the frames to send (message 1).
  std::vector<Bytes> Associated (const Mac &Station, const Bytes &RequestElement);
  /// A data frame (802.11 MPDU) from the station.  Returns the frames to
  /// send back (handshake messages); data is appended to Delivered.
  std::vector<Bytes> FromStation (const Bytes &Mpdu);
  /// An Ethernet frame from the access point's side as an MPDU to the
  /// station, protected with the pairwise key (unicast) or the group key.
  Bytes ToStation (const Bytes &Ethernet, bool Protect = true);
  /// Message 3 once more (retransmission: same ANonce, next replay counter).
  Bytes Message3Again ();

  struct Delivery {
    Bytes     Ethernet;
    uint64_t  PacketNumber = 0;   ///< CCMP PN or TKIP TSC; WEP IV
    bool      Protected    = false;
    Mac       Transmitter {};
  };
  std::vector<Delivery>     Delivered;
  std::vector<std::string>  Refusals;          ///< why frames were refused

  bool PairwiseDone () const { return PtkInstalled; }
  bool GroupDone () const { return GroupAcked; }
  /// The port is open for data (open and WEP: at once).
  bool PortOpen () const;
  const Bytes &Ptk () const { return PtkBytes; }
  const Bytes &Gtk () const { return GtkBytes; }
  uint64_t LastStationPn () const { return RxPn; }

private:
  Config    Cfg;
  Bytes     Pmk;
  Mac       Sta {};
  Bytes     StaElement;
  Bytes     ANonce;
  Bytes     PtkBytes;
  Bytes     GtkBytes;
  uint64_t  Replay       = 0;
  uint64_t  Msg3Replay   = 0;
  bool      PtkInstalled = false;
  bool      GroupAcked   = false;
  bool      SentMsg1     = false;
  bool      SentMsg3     = false;
  bool      SentGroup    = false;
  bool      RxPnValid    = false;
  uint64_t  RxPn         = 0;
  uint64_t  TxPn         = 0;
  uint64_t  GroupTxPn    = 0;
  uint16_t  Sequence     = 0;
  uint32_t  WepIv        = 1;

  unsigned  Version () const { return (Cfg.Pairwise == kCcmp) ? 2 : 1; }
  bool      Rsn () const { return Cfg.Mode == Security::Rsn; }
  Bytes     Kck () const { return Bytes (PtkBytes.begin (), PtkBytes.begin () + 16); }
  Bytes     Kek () const { return Bytes (PtkBytes.begin () + 16, PtkBytes.begin () + 32); }
  Bytes     Tk () const { return Bytes (PtkBytes.begin () + 32, PtkBytes.end ()); }

  Bytes KeyFrame (uint16_t Info, const Bytes &Nonce, const Bytes &Iv, const Bytes &Data, uint16_t KeyLength, const Bytes &Kck);
  Bytes Message1 ();
  Bytes Message3 ();
  Bytes GroupMessage1 ();
  Bytes EncryptKeyData (const Bytes &Plain, Bytes &Iv) const;
  std::vector<Bytes> HandleEapol (const Bytes &Ethernet);
  Bytes Mpdu (const Bytes &Ethernet, bool Protect);
  bool  Unprotect (const Bytes &Mpdu, Bytes &Plain, uint64_t &Pn, std::string &Why);
};

}  // namespace fwemu

#endif
