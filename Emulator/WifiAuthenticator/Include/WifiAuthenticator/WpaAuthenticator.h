// The access point's security side for the emulated 802.11 air: open, WEP
// (40 or 104 bits) and WPA/WPA2-PSK networks.  For PSK networks it runs the
// authenticator's half of the 4-way handshake (and, for WPA, the group-key
// handshake): it checks message 2's MIC and that its RSN or WPA element is
// the one of the association request, and message 4's and the group
// reply's MICs.  Once the port is open it can renew the keys as an access
// point does during an association: a new 4-way handshake for the
// pairwise key, a group-key handshake for a new group key under the other
// key id (1 and 2 in turn), each message protected with the pairwise key
// in use; a renewed key is used from the station's last reply on, the old
// one until then.  Data frames between the access point and the station are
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
  /// A new 4-way handshake on the open port (message 1, protected with
  /// the pairwise key in use); the new pairwise key is used once message 4
  /// arrives.  Empty when the port is not open or a renewal is under way.
  std::vector<Bytes> RenewPairwiseKey ();
  /// A group-key handshake with a fresh group key under the other key id
  /// (1 and 2 alternate); the new key protects group frames once the
  /// station's reply arrives.  Empty as for RenewPairwiseKey.
  std::vector<Bytes> RenewGroupKey ();
  /// A renewal's handshake is under way.
  bool Renewing () const { return PairwiseRenewal || GroupRenewal; }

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
  uint8_t GroupKeyId () const { return uint8_t (Cfg.GtkId & 3); }
  uint64_t LastStationPn () const { return RxPn; }
  /// Pairwise and group keys put in use after the first ones.
  unsigned PairwiseRenewals = 0;
  unsigned GroupRenewals    = 0;

private:
  Config    Cfg;
  Bytes     Pmk;
  Mac       Sta {};
  Bytes     StaElement;
  Bytes     ANonce;
  Bytes     PtkBytes;            ///< in use
  Bytes     NewPtk;              ///< from message 2, in use after message 4
  Bytes     GtkBytes;            ///< in use
  Bytes     NewGtk;              ///< sent in a renewal, in use after the reply
  uint8_t   NewGtkId     = 0;
  uint64_t  Replay       = 0;
  uint64_t  Msg3Replay   = 0;
  bool      PtkInstalled = false;
  bool      GroupAcked   = false;
  bool      SentMsg1     = false;
  bool      SentMsg3     = false;
  bool      SentGroup    = false;
  bool      PairwiseRenewal = false;
  bool      GroupRenewal    = false;
  bool      RxPnValid    = false;
  uint64_t  RxPn         = 0;
  uint64_t  TxPn         = 0;
  uint64_t  GroupTxPn    = 0;
  uint16_t  Sequence     = 0;
  uint32_t  WepIv        = 1;

  unsigned  Version () const { return (Cfg.Pairwise == kCcmp) ? 2 : 1; }
  bool      Rsn () const { return Cfg.Mode == Security::Rsn; }
  Bytes     Kck () const { return Bytes (PtkBytes.begin (), PtkBytes.begin () + 16); }
  Bytes     NewKck () const { return Bytes (NewPtk.begin (), NewPtk.begin () + 16); }
  Bytes     Kek () const { return Bytes (PtkBytes.begin () + 16, PtkBytes.begin () + 32); }
  Bytes     Tk () const { return Bytes (PtkBytes.begin () + 32, PtkBytes.end ()); }

  Bytes KeyFrame (uint16_t Info, const Bytes &Nonce, const Bytes &Iv, const Bytes &Data, uint16_t KeyLength, const Bytes &Kck);
  Bytes Message1 ();
  Bytes Message3 ();
  Bytes GroupMessage1 (const Bytes &Key, uint8_t KeyId);
  Bytes EncryptKeyData (const Bytes &Plain, Bytes &Iv, const Bytes &KekKey) const;
  std::vector<Bytes> HandleEapol (const Bytes &Ethernet);
  Bytes Mpdu (const Bytes &Ethernet, bool Protect);
  bool  Unprotect (const Bytes &Mpdu, Bytes &Plain, uint64_t &Pn, std::string &Why);
};

}  // namespace fwemu

#endif
