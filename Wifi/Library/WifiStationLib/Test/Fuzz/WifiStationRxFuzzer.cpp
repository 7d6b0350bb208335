// libFuzzer target over everything a station receives from the air once it
// has associated: the data path's receive dispatch (protected, unprotected,
// fragments, foreign addresses) for every cipher, and EAPOL key frames
// through the station into the PSK supplicant.  An access point with the
// real authenticator takes the station through its handshakes first, with
// the fake chip adapter and its chip model in between, as in the data-path
// tests.
//
// The promises checked after every input:
//   - no key reaches the chip from a frame the fuzzer made: after the
//     handshakes every key the chip was given is the access point's own
//     pairwise or group key, and none of them twice (a replayed or
//     retransmitted message 3 or group message 1 installs nothing again);
//   - on TKIP and CCMP networks UNDI RECEIVE hands up only frames the access
//     point sent, each at most as often as it was sent (no forged, damaged
//     or replayed frame passes).
//
// Input: byte 0 picks the network (low three bits) and whether the
// fuzzer's frames arrive before the handshakes end (bit 3: only messages 1
// and 2 have crossed).  The rest is records: a kind byte, a 16-bit length,
// that many bytes.  Kinds: 0 a frame on the air as it is; 1 a replay of
// the access point's frame number data[0]; 2 data the access point sends
// (its Ethernet frame); 3 the same but with byte data[0] of the protected
// frame flipped on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChipCrypto.h"
#include "FakeBootServices.h"
#include "FakeWifiAdapter.h"
#include "RequestElement.h"
#include "SentFrame.h"
#include "WifiAuthenticator/WpaAuthenticator.h"
#include "WifiSupplicant/PskSupplicant.h"

#include "WifiDataPathImpl.h"

#include <FuzzPromise.h>

namespace {

using Bytes = std::vector<uint8_t>;
using fwemu::WpaAuthenticator;
using Security = WpaAuthenticator::Security;

const WpaAuthenticator::Mac  kBssid   = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x01 };
const WpaAuthenticator::Mac  kStation = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const std::string            kSsid    = "lab";
const std::string            kPass    = "correct horse battery";

struct Network {
  Security  Mode;
  uint8_t   Pairwise;        ///< 0 open, 1 WEP, 2 TKIP, 4 CCMP
  uint8_t   Group;
  uint8_t   KeyFlags;        ///< what the chip leaves to the station (0x02 IV, 0x04 MIC)
  bool      KeysInChip;
  Bytes     WepKey;
};

const Network  kNetworks[8] = {
  { Security::Open, 0, 0, 0, true, {} },
  { Security::Wep, 1, 1, 0, true, { 0x30, 0x31, 0x32, 0x33, 0x34 } },
  { Security::Rsn, 4, 4, 0x00, true, {} },
  { Security::Rsn, 4, 4, 0x02, true, {} },
  { Security::Rsn, 4, 2, 0x06, true, {} },
  { Security::Rsn, 2, 2, 0x06, true, {} },
  { Security::Wpa, 2, 2, 0x06, true, {} },
  { Security::Rsn, 4, 4, 0x02, false, {} },
};

class Station {
public:
  static inline Station  *Self = nullptr;

  static EFI_STATUS EFIAPI CaptureTransmit (WIFI_NIC_HANDLE, WIFI_STA_RECORD *, WIFI_TX_REQUEST_RECORD *Request)
  {
    Self->Air.push_back (wifitest::RecordTransmit (Request));
    return EFI_SUCCESS;
  }

  Station ()
  {
    Self = this;
    std::memset (&gWifiPagePool, 0, sizeof (gWifiPagePool));
    std::memset (&gWifiStation, 0, sizeof (gWifiStation));
    std::memset (&gWifiConnection, 0, sizeof (gWifiConnection));
    Adapter.Nic ()->NicData.HostMemoryLength = WIFI_MIN_HOST_MEMORY;
    Adapter.Ops ()->Transmit = CaptureTransmit;
    gWifiStation.Ops         = Adapter.Ops ();
    gWifiStation.Nic         = Adapter.Nic ();
    gWifiStation.Supplicant  = Supp.Protocol ();
    Require (WEP_ARC4_init () == EFI_SUCCESS);
  }

  ~Station ()
  {
    Data_Frame_Queue_Reset (Adapter.Nic (), 1);
    Eapol_Frame_Queue_Reset (Adapter.Nic (), 1);
    WEP_ARC4_deinit ();
    FreeAllMemPagePools ();
    std::memset (&gWifiStation, 0, sizeof (gWifiStation));
    std::memset (&gWifiConnection, 0, sizeof (gWifiConnection));
    Self = nullptr;
  }

  void Join (const Network &Net)
  {
    Current               = Net;
    Adapter.KeyFlagsToAdd = Net.KeyFlags;
    Callbacks.ReceiveDataFrame   = FilterAndProcessNicRawDataPacket;
    Callbacks.KeyInstalled       = Net.KeysInChip ? NotifyKeyInstalled : nullptr;
    Callbacks.GetTkipRxIv32      = WifiGetTkipRxIv32;
    Callbacks.GetTkipRxPhase1Key = WifiGetTkipRxPhase1Key;
    Callbacks.GetTkipTxPhase2Key = WifiGetTkipTxPhase2Key;
    Require (Adapter.Ops ()->SetCallbacks (Adapter.Nic (), &Callbacks) == EFI_SUCCESS);

    bool  Psk = (Net.Mode == Security::Rsn) || (Net.Mode == Security::Wpa);
    std::memcpy (Node.Bssid, kBssid.data (), 6);
    Node.PairwiseCipher = Net.Pairwise;
    Node.GroupCipher    = Net.Group;
    Node.AkmType        = Psk ? 2 : (Net.Pairwise == 1 ? 1 : 0);
    Node.Rsn            = Net.Mode == Security::Rsn;
    gWifiConnection.Bss   = &Node;
    gWifiConnection.Flags = WIFI_FLAG_AUTHENTICATED | WIFI_FLAG_ASSOCIATED;
    std::memcpy (gWifiConnection.ApStation.Address, kBssid.data (), 6);
    std::memcpy (gWifiConnection.Vif.Address, kStation.data (), 6);
    gWifiStation.Vif       = &gWifiConnection.Vif;
    gWifiStation.ApStation = &gWifiConnection.ApStation;

    EFI_SUPPLICANT_PROTOCOL  *P = Supp.Protocol ();
    uint8_t  Akm[6]      = { 1, 0, 0x00, 0x0F, 0xAC, 2 };
    uint8_t  Group[6]    = { 1, 0, 0x00, 0x0F, 0xAC, Net.Group };
    uint8_t  Pairwise[6] = { 1, 0, 0x00, 0x0F, 0xAC, Net.Pairwise };
    EFI_80211_SSID  Ssid {};
    Ssid.SSIdLen = uint8_t (kSsid.size ());
    std::memcpy (Ssid.SSId, kSsid.data (), kSsid.size ());
    P->SetData (P, EfiSupplicant80211GroupDataCipherSuite, Group, 6);
    P->SetData (P, EfiSupplicant80211PairwiseCipherSuite, Pairwise, 6);
    P->SetData (P, EfiSupplicant80211StationMac, (VOID *)kStation.data (), 6);
    P->SetData (P, EfiSupplicant80211TargetSSIDMac, (VOID *)kBssid.data (), 6);
    P->SetData (P, EfiSupplicant80211TargetSSIDName, &Ssid, sizeof (Ssid));
    P->SetData (P, EfiSupplicant80211AKMSuite, Akm, 6);
    P->SetData (P, EfiSupplicant80211PskPassword, (VOID *)kPass.c_str (), kPass.size () + 1);
    Supp.SetWepKey (Net.WepKey);
    uint8_t  Link = Ieee80211PendingRSNAuthentication;
    P->SetData (P, EfiSupplicant80211LinkState, &Link, 1);

    WpaAuthenticator::Config  Cfg;
    Cfg.Mode       = Net.Mode;
    Cfg.Ssid       = Bytes (kSsid.begin (), kSsid.end ());
    Cfg.Passphrase = kPass;
    Cfg.Pairwise   = Net.Pairwise;
    Cfg.Group      = Net.Group;
    Cfg.WepKey     = Net.WepKey;
    Cfg.Bssid      = kBssid;
    Ap = std::make_unique<WpaAuthenticator> (Cfg);

    PostAssociationSetup ();
    Pump (Ap->Associated (kStation, Psk ? fwemu::RequestElement (Node.Rsn, Net.Group, Net.Pairwise) : Bytes ()));
  }

  const WIFI_KEY_RECORD *ChipKey (const Bytes &Mpdu)
  {
    const WIFI_KEY_RECORD  *Found = nullptr;
    if (Mpdu.size () < 28) {
      return nullptr;
    }
    bool     Group = (Mpdu[4] & 1) != 0;
    uint8_t  KeyId = uint8_t (Mpdu[24 + 3] >> 6);
    for (auto &Call : Adapter.KeyCalls) {
      if (Call.Command != WIFI_SET_KEY) {
        continue;
      }
      bool  Wep = (Call.Key.Cipher == WIFI_CIPHER_SUITE_WEP40) || (Call.Key.Cipher == WIFI_CIPHER_SUITE_WEP104);
      if (Wep || (!Group && ((Call.Key.Flags & WIFI_KEY_FLAG_PAIRWISE) != 0)) || (Group && (Call.Key.KeyIndex == KeyId + 1))) {
        Found = &Call.Key;
      }
    }
    return Found;
  }

  static uint8_t CipherOf (const WIFI_KEY_RECORD &Key)
  {
    return (Key.Cipher == WIFI_CIPHER_SUITE_CCMP) ? fwemu::chip::kCcmp
           : (Key.Cipher == WIFI_CIPHER_SUITE_TKIP) ? fwemu::chip::kTkip : fwemu::chip::kWep;
  }

  /// A frame through the air and the chip (which decrypts with the keys it
  /// holds and drops what does not decrypt).
  void ToStation (Bytes Mpdu)
  {
    if ((Mpdu.size () >= 2) && ((Mpdu[1] & 0x40) != 0) && Current.KeysInChip) {
      const WIFI_KEY_RECORD  *Key = ChipKey (Mpdu);
      if ((Key == nullptr) || !fwemu::chip::Decrypt (CipherOf (*Key), Bytes (Key->Key, Key->Key + Key->KeyLength), Mpdu)) {
        return;
      }
    }
    Adapter.Receive (Mpdu);
  }

  void StationEapol ()
  {
    WIFI_RX_FRAME_RECORD  Frame;
    for (;;) {
      std::memset (&Frame, 0, sizeof (Frame));
      if (EFI_ERROR (Adapter.Ops ()->DequeueFrame (Adapter.Nic (), &Frame, WIFI_RX_QUEUE_EAPOL))) {
        break;
      }
      UINT32  Length = Ieee80211_To_Ethernet (Frame.Data, Frame.Length);
      if (Length != 0) {
        ProcessEapolPacket (Frame.Data, Length);
      }
    }
  }

  std::vector<Bytes> FlushToAp ()
  {
    std::vector<Bytes>               Replies;
    std::vector<wifitest::SentFrame> Frames;
    Frames.swap (Air);
    for (wifitest::SentFrame &S : Frames) {
      Bytes  Frame = S.Frame;
      if (S.HasKey) {
        uint8_t  Cipher  = CipherOf (S.Key);
        bool     FromSta = (Cipher == fwemu::chip::kTkip) || ((Cipher == fwemu::chip::kCcmp) && ((S.Key.Flags & WIFI_KEY_FLAG_GENERATE_IV) != 0));
        Frame = fwemu::chip::Encrypt (Cipher, Bytes (S.Key.Key, S.Key.Key + S.Key.KeyLength), 0, Frame, FromSta, ChipPn, S.Phase2);
      }
      for (Bytes &Reply : Ap->FromStation (Frame)) {
        Replies.push_back (Reply);
      }
    }
    return Replies;
  }

  void Pump (std::vector<Bytes> FromAp)
  {
    for (int Round = 0; (Round < MaxRounds) && !FromAp.empty (); Round++) {
      for (Bytes &Mpdu : FromAp) {
        Genuine.push_back (Mpdu);
        ToStation (Mpdu);
      }
      StationEapol ();
      FromAp = FlushToAp ();
    }
    for (Bytes &Mpdu : FromAp) {
      Genuine.push_back (Mpdu);    // not delivered: the fuzzer may replay it
    }
  }

  /// UNDI RECEIVE's work until nothing is left: the Ethernet frames.
  std::vector<Bytes> ReceiveAll ()
  {
    std::vector<Bytes>  Out;
    for (int Guard = 0; Guard < 64; Guard++) {
      PXE_CDB          Cdb {};
      PXE_CPB_RECEIVE  Cpb {};
      PXE_DB_RECEIVE   Db {};
      uint8_t          Buffer[1600];
      Cpb.BufferAddr = (UINT64)(uintptr_t)Buffer;
      Cpb.BufferLen  = sizeof (Buffer);
      Cdb.OpCode     = PXE_OPCODE_RECEIVE;
      Cdb.CPBsize    = sizeof (Cpb);
      Cdb.CPBaddr    = (UINT64)(uintptr_t)&Cpb;
      Cdb.DBsize     = sizeof (Db);
      Cdb.DBaddr     = (UINT64)(uintptr_t)&Db;
      Cdb.StatCode   = PXE_STATCODE_NO_DATA;
      Softmac_Receive (&Cdb, Adapter.Nic ());
      if (Cdb.StatCode != PXE_STATCODE_SUCCESS) {
        break;
      }
      Require (Db.FrameLen <= sizeof (Buffer));
      Out.push_back (Bytes (Buffer, Buffer + Db.FrameLen));
    }
    return Out;
  }

  wifitest::FakeBootServices         Bs;
  fwemu::FakeWifiAdapter             Adapter { kStation };
  fwemu::PskSupplicant               Supp;
  std::unique_ptr<WpaAuthenticator>  Ap;
  WIFI_NIC_CALLBACKS                 Callbacks = {};
  WIFI_BSS_NODE                      Node      = {};
  Network                            Current {};
  std::vector<wifitest::SentFrame>   Air;
  uint64_t                           ChipPn    = 0;
  int                                MaxRounds = 10;
  std::vector<Bytes>                 Genuine;      ///< every frame the access point sent
};

bool
Contains (const std::vector<Bytes> &List, const Bytes &Item)
{
  for (const Bytes &B : List) {
    if (B == Item) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 1) {
    return 0;
  }
  const Network  &Net     = kNetworks[Data[0] & 7];
  bool           Early    = (Data[0] & 8) != 0;
  bool           Psk      = (Net.Mode == Security::Rsn) || (Net.Mode == Security::Wpa);
  bool           Replays  = (Net.Pairwise == 2) || (Net.Pairwise == 4);

  Station  S;
  if (Early) {
    S.MaxRounds = 1;              // message 1 in, message 2 out
  }
  S.Join (Net);
  size_t  InstallsAtJoin = S.Adapter.KeyCalls.size ();

  std::vector<Bytes>  Sent;        // Ethernet frames the access point sent after the join
  std::vector<Bytes>  Received;    // what UNDI RECEIVE handed up
  size_t              At = 1;
  while (At + 3 <= Size) {
    uint8_t  Kind   = Data[At];
    size_t   Length = Data[At + 1] | (size_t (Data[At + 2]) << 8);
    At += 3;
    if (Length > Size - At) {
      Length = Size - At;
    }
    Bytes  Payload (Data + At, Data + At + Length);
    At += Length;
    switch (Kind & 3) {
      case 0:
        S.ToStation (Payload);
        break;
      case 1:
        if (!Payload.empty () && !S.Genuine.empty ()) {
          S.ToStation (S.Genuine[Payload[0] % S.Genuine.size ()]);
        }
        break;
      default: {
        if (Payload.size () < 14 || Payload.size () > 1514 || (S.Ap->PortOpen () == false && Psk)) {
          break;
        }
        std::memcpy (Payload.data (), kStation.data (), 6);
        Bytes  Mpdu = S.Ap->ToStation (Payload);
        if (Mpdu.empty ()) {
          break;
        }
        S.Genuine.push_back (Mpdu);
        // A damaged frame may still arrive when the damage hit a header
        // field no integrity check covers; its data then is the sent one.
        Sent.push_back (Payload);
        if ((Kind & 3) == 3) {
          Mpdu[Payload[6] % Mpdu.size ()] ^= uint8_t (Payload[7] | 1);
        }
        S.ToStation (Mpdu);
        break;
      }
    }
    S.StationEapol ();
    for (Bytes &Frame : S.ReceiveAll ()) {
      Received.push_back (Frame);
    }
    // Answers of the station go to the access point, which may answer too.
    S.Pump (S.FlushToAp ());
  }

  if (fw::fuzz::BreakModule ()) {
    // The fault shown by the promise test: a replayed handshake message installs its key again.
    for (size_t I = 0; I < S.Adapter.KeyCalls.size (); I++) {
      if (S.Adapter.KeyCalls[I].Command == WIFI_SET_KEY) {
        S.Adapter.KeyCalls.push_back (S.Adapter.KeyCalls[I]);
        break;
      }
    }
  }

  // Keys: only the access point's own, each once.
  if (Psk) {
    Bytes  Tk = S.Ap->Ptk ().size () > 32 ? Bytes (S.Ap->Ptk ().begin () + 32, S.Ap->Ptk ().end ()) : Bytes ();
    std::vector<Bytes>  Seen;
    for (size_t I = 0; I < S.Adapter.KeyCalls.size (); I++) {
      const auto  &Call = S.Adapter.KeyCalls[I];
      if (Call.Command != WIFI_SET_KEY) {
        continue;
      }
      Bytes  Key (Call.Key.Key, Call.Key.Key + Call.Key.KeyLength);
      Require ((Key == Tk) || (Key == S.Ap->Gtk ()));
      Require (!Contains (Seen, Key));
      Seen.push_back (Key);
    }
  } else {
    Require (S.Adapter.KeyCalls.size () == InstallsAtJoin);
  }

  // Frames handed up: on TKIP and CCMP networks only what the access point
  // sent, each once.
  if (Replays && !Early) {
    std::vector<Bytes>  Left = Sent;
    for (const Bytes &Frame : Received) {
      bool  Found = false;
      for (auto It = Left.begin (); It != Left.end (); ++It) {
        if (*It == Frame) {
          Left.erase (It);
          Found = true;
          break;
        }
      }
      if (!Found) {
        std::fprintf (stderr, "handed up but not sent (%zu bytes):", Frame.size ());
        for (uint8_t B : Frame) {
          std::fprintf (stderr, " %02x", B);
        }
        std::fprintf (stderr, "\n");
      }
      Require (Found);
    }
  }
  return 0;
}
