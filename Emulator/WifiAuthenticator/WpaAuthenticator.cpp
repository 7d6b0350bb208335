/*
 * Carries Ethernet frames to and from a station as 802.11 MPDUs and runs the key handshakes over
 * the same two paths. FromStation filters and unprotects a frame, then passes EAPOL to HandleEapol
 * and puts accepted data in Delivered. Handshake messages are built by KeyFrame and leave through
 * Mpdu. Replay and the Sent and renewal flags record how far a handshake has come, so PSK traffic
 * needs Associated first, then message 2, message 4 and, for WPA, the group reply. New keys wait
 * in NewPtk and NewGtk until a reply with a valid MIC puts them in use.
 */
#include "WifiAuthenticator/WpaAuthenticator.h"
#include "WifiAuthenticator/AuthenticatorCrypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {

using Bytes = WpaAuthenticator::Bytes;

// Key Information bits. The low three bits are left for the descriptor version, so Version () can
// be ORed in: an RSN message 3 with CCMP has 0x13CA, which is all six flags plus version 2.
constexpr uint16_t  kPairwise  = 0x0008;
constexpr uint16_t  kInstall   = 0x0040;
constexpr uint16_t  kAck       = 0x0080;
constexpr uint16_t  kMic       = 0x0100;
constexpr uint16_t  kSecure    = 0x0200;
constexpr uint16_t  kEncrypted = 0x1000;
// LLC/SNAP prefix that Mpdu puts before the EtherType and FromStation demands and strips again.
const uint8_t       kLlc[6]    = { 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00 };

Bytes
Fresh (size_t Length)
{
  Bytes  Out (Length);
  RAND_bytes (Out.data (), int (Length));
  return Out;
}

uint16_t Get16Be (const uint8_t *P) { return uint16_t ((P[0] << 8) | P[1]); }

uint64_t
Get64Be (const uint8_t *P)
{
  uint64_t  V = 0;
  for (int I = 0; I < 8; I++) {
    V = (V << 8) | P[I];
  }
  return V;
}

// MIC over a whole EAPOL packet whose own MIC field must be zero. HMAC-SHA1 gives 20 octets and is
// cut to the 16 the field holds; HMAC-MD5 already has 16.
Bytes
EapolMic (unsigned Version, const Bytes &Kck, const Bytes &Packet)
{
  Bytes  Mac = ap::Hmac ((Version == 1) ? "MD5" : "SHA1", Kck, Packet);
  Mac.resize (16);
  return Mac;
}

void
PutLe32 (Bytes &Out, uint32_t V)
{
  for (int I = 0; I < 4; I++) {
    Out.push_back (uint8_t (V >> (8 * I)));
  }
}

}  // namespace

// For PSK networks the pairwise master key comes from passphrase and SSID once, here. The group
// key is also made here, not per association; TKIP needs 32 octets because two 8-octet Michael
// keys follow the 16-octet cipher key.
WpaAuthenticator::WpaAuthenticator (const Config &Settings)
  : Cfg (Settings)
{
  if ((Cfg.Mode == Security::Wpa) || (Cfg.Mode == Security::Rsn)) {
    Pmk      = ap::Pbkdf2 (Bytes (Cfg.Passphrase.begin (), Cfg.Passphrase.end ()), Cfg.Ssid, 4096, 32);
    GtkBytes = Fresh ((Cfg.Group == kTkip) ? 32 : 16);
  }
}

bool
WpaAuthenticator::PortOpen () const
{
  if ((Cfg.Mode == Security::Open) || (Cfg.Mode == Security::Wep)) {
    return true;
  }
  // In RSN, message 4 sets both flags, since message 3 already carried the group key. In WPA the
  // port stays closed until the group handshake is answered too.
  return PtkInstalled && GroupAcked;
}

// Builds an EAPOL-Key packet and returns it as an Ethernet frame to the station, ready for Mpdu.
// It writes the current Replay value, so callers must step the counter first. An empty KckKey
// leaves the MIC field zero, as message 1 needs.
Bytes
WpaAuthenticator::KeyFrame (uint16_t Info, const Bytes &Nonce, const Bytes &Iv, const Bytes &Data, uint16_t KeyLength, const Bytes &KckKey)
{
  Bytes  Packet = { uint8_t (Rsn () ? 2 : 1), 3, 0, 0, uint8_t (Rsn () ? 2 : 254), uint8_t (Info >> 8), uint8_t (Info),
                    uint8_t (KeyLength >> 8), uint8_t (KeyLength) };
  for (int Shift = 56; Shift >= 0; Shift -= 8) {
    Packet.push_back (uint8_t (Replay >> Shift));
  }
  // An empty nonce or IV becomes zeros of the full field width, which keeps the later fields at
  // their fixed offsets.
  Bytes  N (Nonce);
  N.resize (32, 0);
  Bytes  V (Iv);
  V.resize (16, 0);
  Packet.insert (Packet.end (), N.begin (), N.end ());
  Packet.insert (Packet.end (), V.begin (), V.end ());
  Packet.insert (Packet.end (), 8 + 8 + 16, 0);
  Packet.push_back (uint8_t (Data.size () >> 8));
  Packet.push_back (uint8_t (Data.size ()));
  Packet.insert (Packet.end (), Data.begin (), Data.end ());
  // The length must be final before the MIC is computed, because the MIC covers it. It leaves out
  // the 4-octet EAPOL header.
  Packet[2] = uint8_t ((Packet.size () - 4) >> 8);
  Packet[3] = uint8_t (Packet.size () - 4);
  if (!KckKey.empty ()) {
    Bytes  Mic = EapolMic (Version (), KckKey, Packet);
    // The MIC sits 77 octets into the key descriptor: 1 type, 2 information, 2 key length, 8
    // replay counter, 32 nonce, 16 IV and 16 reserved octets come before it.
    std::copy (Mic.begin (), Mic.end (), Packet.begin () + 4 + 77);
  }
  Bytes  Ethernet (Sta.begin (), Sta.end ());
  Ethernet.insert (Ethernet.end (), Cfg.Bssid.begin (), Cfg.Bssid.end ());
  Ethernet.insert (Ethernet.end (), { 0x88, 0x8E });
  Ethernet.insert (Ethernet.end (), Packet.begin (), Packet.end ());
  return Ethernet;
}

Bytes
WpaAuthenticator::EncryptKeyData (const Bytes &Plain, Bytes &Iv, const Bytes &KekKey) const
{
  if (Version () == 2) {
    Bytes  Padded (Plain);
    // Key wrap takes whole 8-octet blocks, at least two. A 22-octet RSN element plus a 24-octet
    // key entry makes 46, so 0xDD and one zero bring it to 48; a lone 24-octet entry needs no
    // padding.
    if ((Padded.size () % 8 != 0) || (Padded.size () < 16)) {
      Padded.push_back (0xDD);
      while ((Padded.size () % 8 != 0) || (Padded.size () < 16)) {
        Padded.push_back (0);
      }
    }
    Iv.clear ();
    return ap::KeyWrap (KekKey, Padded);
  }
  // Version 1 uses RC4 keyed with IV followed by KEK. The fresh IV is handed back through Iv
  // because the station needs it from the frame to build the same key.
  Iv         = Fresh (16);
  Bytes  Key (Iv);
  Key.insert (Key.end (), KekKey.begin (), KekKey.end ());
  return ap::Arc4 (Key, Plain, 256);
}

Bytes
WpaAuthenticator::Message1 ()
{
  // Each new message takes the next counter value, and HandleEapol accepts only a reply that
  // echoes the latest one.
  Replay++;
  SentMsg1 = true;
  return KeyFrame (uint16_t (Version () | kPairwise | kAck), ANonce, {}, {}, (Cfg.Pairwise == kTkip) ? 32 : 16, {});
}

Bytes
WpaAuthenticator::Message3 ()
{
  Replay++;
  Msg3Replay = Replay;
  SentMsg3   = true;
  uint16_t  Info = uint16_t (Version () | kPairwise | kInstall | kAck | kMic);
  Bytes     Iv;
  Bytes     Data (StaElement);
  if (Rsn ()) {
    // The key entry's length octet counts OUI, type, key id and a reserved octet plus the key: 6 +
    // 16 = 22 for a CCMP group key.
    Data.insert (Data.end (), { 0xDD, uint8_t (6 + GtkBytes.size ()), 0x00, 0x0F, 0xAC, 0x01, uint8_t (Cfg.GtkId & 3), 0 });
    Data.insert (Data.end (), GtkBytes.begin (), GtkBytes.end ());
    // KEK and KCK come from NewPtk, not PtkBytes, which still holds the old key, or none, until
    // message 4.
    Data  = EncryptKeyData (Data, Iv, Bytes (NewPtk.begin () + 16, NewPtk.begin () + 32));
    Info |= kSecure | kEncrypted;
  }
  return KeyFrame (Info, ANonce, Iv, Data, (Cfg.Pairwise == kTkip) ? 32 : 16, NewKck ());
}

// Group message 1 under the pairwise key in use: WPA carries the key
// itself and its id in Key Information, WPA2 a GTK KDE.
Bytes
WpaAuthenticator::GroupMessage1 (const Bytes &Key, uint8_t KeyId)
{
  Replay++;
  SentGroup = true;
  Bytes     Iv;
  Bytes     Data (Key);
  uint16_t  Info = uint16_t (Version () | kAck | kMic | kSecure);
  if (Rsn ()) {
    Data = { 0xDD, uint8_t (6 + Key.size ()), 0x00, 0x0F, 0xAC, 0x01, uint8_t (KeyId & 3), 0 };
    Data.insert (Data.end (), Key.begin (), Key.end ());
    Info |= kEncrypted;
  } else {
    // WPA carries the key id in bits 4 and 5, so id 2 adds 0x20.
    Info |= uint16_t ((KeyId & 3) << 4);
  }
  Data = EncryptKeyData (Data, Iv, Kek ());
  return KeyFrame (Info, Fresh (32), Iv, Data, uint16_t (Rsn () ? 0 : Key.size ()), Kck ());
}

Bytes
WpaAuthenticator::Message3Again ()
{
  // Needs an accepted message 2 beforehand, because Message3 cuts its keys out of NewPtk. As
  // Replay moves on, a message 4 that answers the earlier copy is then refused.
  return Mpdu (Message3 (), false);
}

std::vector<Bytes>
WpaAuthenticator::RenewPairwiseKey ()
{
  if (((Cfg.Mode != Security::Wpa) && (Cfg.Mode != Security::Rsn)) || !PortOpen () || Renewing ()) {
    return {};
  }
  ANonce          = Fresh (32);
  // Clearing this makes HandleEapol take the next pairwise frame as message 2 again. PtkInstalled
  // and GroupAcked stay set, so the port remains open and data keeps flowing under the old key.
  SentMsg3        = false;
  PairwiseRenewal = true;
  return { Mpdu (Message1 (), true) };
}

std::vector<Bytes>
WpaAuthenticator::RenewGroupKey ()
{
  if (((Cfg.Mode != Security::Wpa) && (Cfg.Mode != Security::Rsn)) || !PortOpen () || Renewing ()) {
    return {};
  }
  // The new key only waits in NewGtk; until the reply arrives Mpdu goes on using GtkBytes and the
  // old key id.
  NewGtk       = Fresh (GtkBytes.size ());
  NewGtkId     = (GroupKeyId () == 1) ? 2 : 1;
  GroupRenewal = true;
  return { Mpdu (GroupMessage1 (NewGtk, NewGtkId), true) };
}

std::vector<Bytes>
WpaAuthenticator::Associated (const Mac &Station, const Bytes &RequestElement)
{
  Sta          = Station;
  StaElement   = RequestElement;
  // Pairwise state starts over, but the group key and GroupTxPn are kept together: restarting the
  // count under an unchanged key would repeat packet numbers.
  PtkInstalled = false;
  GroupAcked   = false;
  RxPnValid    = false;
  RxPn         = 0;
  Replay       = 0;
  SentMsg1 = SentMsg3 = SentGroup = false;
  PairwiseRenewal = GroupRenewal = false;
  if ((Cfg.Mode != Security::Wpa) && (Cfg.Mode != Security::Rsn)) {
    return {};
  }
  ANonce = Fresh (32);
  return { Mpdu (Message1 (), false) };
}

std::vector<Bytes>
WpaAuthenticator::HandleEapol (const Bytes &Ethernet)
{
  // 14 octets of Ethernet header, 4 of EAPOL header and the 95 fixed octets of the key descriptor;
  // EAPOL type 3 is a key frame.
  if ((Ethernet.size () < 14 + 4 + 95) || (Ethernet[15] != 3)) {
    Refusals.push_back ("not an EAPOL-Key frame");
    return {};
  }
  size_t  Body = Get16Be (&Ethernet[16]);
  if ((Body < 95) || (18 + Body > Ethernet.size ())) {
    Refusals.push_back ("EAPOL length");
    return {};
  }
  // From here offsets count from the descriptor: information at 1, replay counter at 5, nonce at
  // 13, MIC at 77, data length at 93 and data at 95.
  const uint8_t  *K        = &Ethernet[18];
  uint16_t       Info      = Get16Be (K + 1);
  uint64_t       Counter   = Get64Be (K + 5);
  size_t         DataLen   = Get16Be (K + 93);
  // A station's reply must have a MIC and no Ack bit, which marks messages from the access point.
  if ((95 + DataLen > Body) || ((Info & kMic) == 0) || ((Info & kAck) != 0) || ((Info & 7) != Version ()) ||
      (K[0] != (Rsn () ? 2 : 254)))
  {
    Refusals.push_back ("EAPOL-Key fields");
    return {};
  }
  // In a first handshake message 1 carries 1 and message 3 carries 2, so message 2 must echo 1 and
  // message 4 must echo 2.
  if (Counter != Replay) {
    Refusals.push_back ("replay counter");
    return {};
  }
  // The copy ends at the EAPOL length, so trailing padding in the frame stays out of the MIC. The
  // received MIC is saved before its field is zeroed, as the sender computed it over zeros.
  Bytes  Packet (Ethernet.begin () + 14, Ethernet.begin () + long (18 + Body));
  Bytes  Mic (Packet.begin () + 4 + 77, Packet.begin () + 4 + 93);
  std::fill (Packet.begin () + 4 + 77, Packet.begin () + 4 + 93, 0);
  Bytes  Data (K + 95, K + 95 + DataLen);

  if ((Info & kPairwise) != 0) {
    if (SentMsg1 && !SentMsg3) {
      // Message 2: derive the PTK from its SNonce and check it.
      Bytes  SNonce (K + 13, K + 45);
      Bytes  Data2;
      // Addresses and nonces go in smaller first, so both sides feed the same octets to the PRF
      // whatever their roles.
      bool   ApLow = std::lexicographical_compare (Cfg.Bssid.begin (), Cfg.Bssid.end (), Sta.begin (), Sta.end ());
      const Mac  &Lo = ApLow ? Cfg.Bssid : Sta;
      const Mac  &Hi = ApLow ? Sta : Cfg.Bssid;
      Data2.insert (Data2.end (), Lo.begin (), Lo.end ());
      Data2.insert (Data2.end (), Hi.begin (), Hi.end ());
      bool   NLow = ANonce < SNonce;
      Data2.insert (Data2.end (), (NLow ? ANonce : SNonce).begin (), (NLow ? ANonce : SNonce).end ());
      Data2.insert (Data2.end (), (NLow ? SNonce : ANonce).begin (), (NLow ? SNonce : ANonce).end ());
      // 16 octets of KCK, 16 of KEK, then the temporal key: 32 for TKIP, 16 for CCMP. A wrong
      // passphrase shows up here as a MIC mismatch.
      Bytes  Candidate = ap::Prf (Pmk, "Pairwise key expansion", Data2, (Cfg.Pairwise == kTkip) ? 64 : 48);
      if (EapolMic (Version (), Bytes (Candidate.begin (), Candidate.begin () + 16), Packet) != Mic) {
        Refusals.push_back ("message 2 MIC");
        return {};
      }
      // The MIC vouches for this copy of the element, so a difference reveals that the unprotected
      // association request was changed on its way.
      if (Data != StaElement) {
        Refusals.push_back ("message 2 element differs from the association request's");
        return {};
      }
      NewPtk = Candidate;
      // In a renewal message 3 goes out under the old pairwise key, which is still in PtkBytes; in
      // a first handshake it goes in the clear.
      return { Mpdu (Message3 (), PairwiseRenewal) };
    }
    if (SentMsg3) {
      // Message 4: the new pairwise key is in use from here on, its packet
      // numbers from the start.
      if (EapolMic (Version (), NewKck (), Packet) != Mic) {
        Refusals.push_back ("message 4 MIC");
        return {};
      }
      // A repeated message 4 must not install the key again, since resetting TxPn under the same
      // key would reuse packet numbers.
      if (!PtkInstalled || PairwiseRenewal) {
        PtkBytes     = NewPtk;
        PtkInstalled = true;
        RxPnValid    = false;
        RxPn         = 0;
        TxPn         = 0;
      }
      if (PairwiseRenewal) {
        PairwiseRenewal = false;
        PairwiseRenewals++;
        return {};
      }
      if (Rsn ()) {
        GroupAcked = true;
        return {};
      }
      if (!SentGroup) {
        return { Mpdu (GroupMessage1 (GtkBytes, GroupKeyId ()), true) };
      }
      return {};
    }
    Refusals.push_back ("unexpected pairwise message");
    return {};
  }

  if (!SentGroup || !PtkInstalled || (EapolMic (Version (), Kck (), Packet) != Mic)) {
    Refusals.push_back ("group message 2");
    return {};
  }
  // For WPA's first handshake this is the step that opens the port; in a renewal it is already
  // true.
  GroupAcked = true;
  if (GroupRenewal) {
    // The station holds the new group key: group frames go out under it.
    GtkBytes     = NewGtk;
    Cfg.GtkId    = NewGtkId;
    // Counting restarts only together with the new key, so no packet number repeats under one key.
    GroupTxPn    = 0;
    GroupRenewal = false;
    GroupRenewals++;
  }
  return {};
}

// Wraps an Ethernet frame in a from-DS data MPDU: address 1 is the destination, address 2 the
// BSSID, address 3 the source. It reads the first 12 octets unchecked, so callers must pass a full
// Ethernet header.
Bytes
WpaAuthenticator::Mpdu (const Bytes &Ethernet, bool Protect)
{
  Bytes  Frame = { 0x08, 0x02, 0, 0 };
  Frame.insert (Frame.end (), Ethernet.begin (), Ethernet.begin () + 6);
  Frame.insert (Frame.end (), Cfg.Bssid.begin (), Cfg.Bssid.end ());
  Frame.insert (Frame.end (), Ethernet.begin () + 6, Ethernet.begin () + 12);
  // The 12-bit sequence number sits above a 4-bit fragment number: 0x123 is sent as 0x30, 0x12.
  Frame.push_back (uint8_t (Sequence << 4));
  Frame.push_back (uint8_t (Sequence >> 4));
  Sequence = uint16_t ((Sequence + 1) & 0x0FFF);
  Bytes  Body (kLlc, kLlc + 6);
  Body.insert (Body.end (), Ethernet.begin () + 12, Ethernet.end ());

  bool  Group = (Ethernet[0] & 1) != 0;
  if (!Protect || (Cfg.Mode == Security::Open)) {
    Frame.insert (Frame.end (), Body.begin (), Body.end ());
    return Frame;
  }
  // Set before the cipher runs, because CCMP's AAD covers this bit of the header.
  Frame[1] |= 0x40;
  if (Cfg.Mode == Security::Wep) {
    uint32_t  Iv = WepIv++;
    Bytes     Key = { uint8_t (Iv), uint8_t (Iv >> 8), uint8_t (Iv >> 16) };
    Frame.insert (Frame.end (), { Key[0], Key[1], Key[2], 0 });
    Key.insert (Key.end (), Cfg.WepKey.begin (), Cfg.WepKey.end ());
    PutLe32 (Body, ap::Crc32 (Body.data (), Body.size ()));
    Bytes  Sealed = ap::Arc4 (Key, Body);
    Frame.insert (Frame.end (), Sealed.begin (), Sealed.end ());
    return Frame;
  }
  uint8_t   Cipher = Group ? Cfg.Group : Cfg.Pairwise;
  Bytes     Key    = Group ? GtkBytes : Tk ();
  uint8_t   KeyId  = Group ? uint8_t (Cfg.GtkId & 3) : 0;
  // Incremented before use, so the first frame under a new key has number 1. Pairwise and group
  // keys count separately.
  uint64_t  Pn     = Group ? ++GroupTxPn : ++TxPn;
  if (Cipher == kCcmp) {
    Bytes  Aad;
    Bytes  Nonce;
    // Frame holds just the 24-octet header at this point; the CCMP header may be appended only
    // after this call.
    ap::CcmpAadNonce (Frame, Pn, Aad, Nonce);
    Frame.insert (Frame.end (), { uint8_t (Pn), uint8_t (Pn >> 8), 0, uint8_t (0x20 | (KeyId << 6)),
                                  uint8_t (Pn >> 16), uint8_t (Pn >> 24), uint8_t (Pn >> 32), uint8_t (Pn >> 40) });
    Bytes  Sealed = ap::CcmSeal (Bytes (Key.begin (), Key.begin () + 16), Nonce, Aad, Body);
    Frame.insert (Frame.end (), Sealed.begin (), Sealed.end ());
    return Frame;
  }
  // TKIP: Michael over DA, SA, priority and the body, then RC4 with the per-packet key.
  Bytes  MicInput (Ethernet.begin (), Ethernet.begin () + 12);
  MicInput.insert (MicInput.end (), { 0, 0, 0, 0 });
  MicInput.insert (MicInput.end (), Body.begin (), Body.end ());
  // Octets 16 to 23 are the Michael key for frames from the access point; Unprotect uses 24 to 31
  // for the other direction.
  Bytes  MicValue = ap::Michael (Bytes (Key.begin () + 16, Key.begin () + 24), MicInput);
  Body.insert (Body.end (), MicValue.begin (), MicValue.end ());
  PutLe32 (Body, ap::Crc32 (Body.data (), Body.size ()));
  // The packet number splits into a low 16-bit and a high 32-bit part: 0x12345 gives Iv16 0x2345
  // and Iv32 1.
  uint16_t  Iv16 = uint16_t (Pn);
  uint32_t  Iv32 = uint32_t (Pn >> 16);
  Bytes     Tk16 (Key.begin (), Key.begin () + 16);
  Bytes     PacketKey = ap::TkipPhase2 (ap::TkipPhase1 (Tk16, Cfg.Bssid.data (), Iv32), Tk16, Iv16);
  Frame.insert (Frame.end (), { PacketKey[0], PacketKey[1], PacketKey[2], uint8_t (0x20 | (KeyId << 6)),
                                uint8_t (Iv32), uint8_t (Iv32 >> 8), uint8_t (Iv32 >> 16), uint8_t (Iv32 >> 24) });
  Bytes  Sealed = ap::Arc4 (PacketKey, Body);
  Frame.insert (Frame.end (), Sealed.begin (), Sealed.end ());
  return Frame;
}

Bytes
WpaAuthenticator::ToStation (const Bytes &Ethernet, bool Protect)
{
  if (Ethernet.size () < 14) {
    return {};
  }
  return Mpdu (Ethernet, Protect && PortOpen ());
}

// Checks and decrypts one MPDU, taking the header as 24 octets. On failure it returns false with
// the reason in Why, and the replay state is unchanged.
bool
WpaAuthenticator::Unprotect (const Bytes &Frame, Bytes &Plain, uint64_t &Pn, std::string &Why)
{
  const size_t  Hdr = 24;
  if (Cfg.Mode == Security::Wep) {
    if (Frame.size () < Hdr + 4 + 4) {
      Why = "WEP length";
      return false;
    }
    Bytes  Key (Frame.begin () + Hdr, Frame.begin () + Hdr + 3);
    Key.insert (Key.end (), Cfg.WepKey.begin (), Cfg.WepKey.end ());
    Bytes  Out = ap::Arc4 (Key, Bytes (Frame.begin () + Hdr + 4, Frame.end ()));
    uint32_t  Icv = uint32_t (Out[Out.size () - 4] | (Out[Out.size () - 3] << 8) | (Out[Out.size () - 2] << 16) | (uint32_t (Out[Out.size () - 1]) << 24));
    Out.resize (Out.size () - 4);
    if (ap::Crc32 (Out.data (), Out.size ()) != Icv) {
      Why = "WEP ICV";
      return false;
    }
    Pn    = uint64_t (Frame[Hdr] | (Frame[Hdr + 1] << 8) | (Frame[Hdr + 2] << 16));
    Plain = Out;
    return true;
  }
  if (!PtkInstalled || (Frame.size () < Hdr + 8 + 8)) {
    Why = "no pairwise key";
    return false;
  }
  const uint8_t  *Iv = &Frame[Hdr];
  if ((Iv[3] & 0x20) == 0) {
    Why = "no extended IV";
    return false;
  }
  Bytes  Header (Frame.begin (), Frame.begin () + Hdr);
  Bytes  Key = Tk ();
  if (Cfg.Pairwise == kCcmp) {
    Pn = uint64_t (Iv[0]) | (uint64_t (Iv[1]) << 8) | (uint64_t (Iv[4]) << 16) | (uint64_t (Iv[5]) << 24) |
         (uint64_t (Iv[6]) << 32) | (uint64_t (Iv[7]) << 40);
    Bytes  Aad;
    Bytes  Nonce;
    ap::CcmpAadNonce (Header, Pn, Aad, Nonce);
    if (!ap::CcmOpen (Key, Nonce, Aad, Bytes (Frame.begin () + Hdr + 8, Frame.end ()), Plain)) {
      Why = "CCMP MIC";
      return false;
    }
  } else {
    // TKIP sends the high octet of Iv16 first and the low one third; the octet between them is not
    // part of the packet number.
    uint16_t  Iv16 = uint16_t ((Iv[0] << 8) | Iv[2]);
    uint32_t  Iv32 = uint32_t (Iv[4] | (Iv[5] << 8) | (Iv[6] << 16) | (uint32_t (Iv[7]) << 24));
    Pn = (uint64_t (Iv32) << 16) | Iv16;
    Bytes  Tk16 (Key.begin (), Key.begin () + 16);
    Bytes  PacketKey = ap::TkipPhase2 (ap::TkipPhase1 (Tk16, &Frame[10], Iv32), Tk16, Iv16);
    Bytes  Out = ap::Arc4 (PacketKey, Bytes (Frame.begin () + Hdr + 8, Frame.end ()));
    // At least the 8-octet Michael MIC and the 4-octet ICV must be there before both are cut off.
    if (Out.size () < 12) {
      Why = "TKIP length";
      return false;
    }
    uint32_t  Icv = uint32_t (Out[Out.size () - 4] | (Out[Out.size () - 3] << 8) | (Out[Out.size () - 2] << 16) | (uint32_t (Out[Out.size () - 1]) << 24));
    Out.resize (Out.size () - 4);
    if (ap::Crc32 (Out.data (), Out.size ()) != Icv) {
      Why = "TKIP ICV";
      return false;
    }
    Bytes  Mic (Out.end () - 8, Out.end ());
    Out.resize (Out.size () - 8);
    Bytes  MicInput (Frame.begin () + 16, Frame.begin () + 22);           // DA (address 3)
    MicInput.insert (MicInput.end (), Frame.begin () + 10, Frame.begin () + 16);   // SA (address 2)
    MicInput.insert (MicInput.end (), { 0, 0, 0, 0 });
    MicInput.insert (MicInput.end (), Out.begin (), Out.end ());
    if (ap::Michael (Bytes (Key.begin () + 24, Key.begin () + 32), MicInput) != Mic) {
      Why = "TKIP Michael MIC";
      return false;
    }
    Plain = Out;
  }
  // Checked after the MIC, so a frame that fails it cannot push RxPn forward. The first frame
  // under a new key may have any number; after 5, both 5 and 4 are refused.
  if (RxPnValid && (Pn <= RxPn)) {
    Why = "replayed packet number";
    return false;
  }
  RxPnValid = true;
  RxPn      = Pn;
  return true;
}

std::vector<Bytes>
WpaAuthenticator::FromStation (const Bytes &Frame)
{
  // Type must be data and the direction to-DS only, with the BSSID as address 1.
  if ((Frame.size () < 24) || ((Frame[0] & 0x0C) != 0x08) || ((Frame[1] & 0x03) != 0x01) ||
      !std::equal (Cfg.Bssid.begin (), Cfg.Bssid.end (), Frame.begin () + 4))
  {
    Refusals.push_back ("not a data frame to this access point");
    return {};
  }
  // A PSK network holds pairwise keys for one station; open and WEP modes accept other
  // transmitters, and Delivery records which one sent the frame.
  if (((Cfg.Mode == Security::Wpa) || (Cfg.Mode == Security::Rsn)) && !std::equal (Sta.begin (), Sta.end (), Frame.begin () + 10)) {
    Refusals.push_back ("transmitter is not the associated station");
    return {};
  }
  bool      Protected = (Frame[1] & 0x40) != 0;
  Bytes     Body;
  uint64_t  Pn = 0;
  if (Protected) {
    std::string  Why;
    if (!Unprotect (Frame, Body, Pn, Why)) {
      Refusals.push_back (Why);
      return {};
    }
  } else {
    Body.assign (Frame.begin () + 24, Frame.end ());
  }
  if ((Body.size () < 8) || !std::equal (kLlc, kLlc + 6, Body.begin ())) {
    Refusals.push_back ("no LLC/SNAP header");
    return {};
  }
  Bytes  Ethernet (Frame.begin () + 16, Frame.begin () + 22);           // DA = address 3
  Ethernet.insert (Ethernet.end (), Frame.begin () + 10, Frame.begin () + 16);
  Ethernet.insert (Ethernet.end (), Body.begin () + 6, Body.end ());
  bool  Eapol = (Ethernet[12] == 0x88) && (Ethernet[13] == 0x8E);
  // EAPOL branches off before the plaintext and port checks, because the first handshake runs
  // unprotected while the port is still closed.
  if (Eapol) {
    return HandleEapol (Ethernet);
  }
  if (!Protected && (Cfg.Mode != Security::Open)) {
    Refusals.push_back ("plaintext data on a protected network");
    return {};
  }
  if (!PortOpen ()) {
    Refusals.push_back ("port not open");
    return {};
  }
  Delivery  D;
  D.Ethernet     = Ethernet;
  D.PacketNumber = Pn;
  D.Protected    = Protected;
  std::copy (Frame.begin () + 10, Frame.begin () + 16, D.Transmitter.begin ());
  Delivered.push_back (D);
  return {};
}

}  // namespace fwemu
