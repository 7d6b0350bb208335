// A station on one air with an access point: the fake chip adapter (with a
// chip model that encrypts and decrypts with the keys the station
// installed), the PSK supplicant and the access point's authenticator.
// Join takes the station from association through the key handshakes;
// frames then go in through the chip and out through UNDI TRANSMIT and
// RECEIVE's work.  The data-path tests and the receive fuzz target share it.
#ifndef WIFI_STATION_TEST_STATION_ON_AIR_H_
#define WIFI_STATION_TEST_STATION_ON_AIR_H_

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

namespace wifitest {

using AirBytes    = std::vector<uint8_t>;
using AirSecurity = fwemu::WpaAuthenticator::Security;

inline const fwemu::WpaAuthenticator::Mac  kAirBssid   = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x01 };
inline const fwemu::WpaAuthenticator::Mac  kAirStation = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
inline const std::string                   kAirSsid    = "lab";
inline const std::string                   kAirPass    = "correct horse battery";

struct AirNetwork {
  const char   *Name;
  AirSecurity  Mode;
  uint8_t      Pairwise;        ///< 0 open, 1 WEP, 2 TKIP, 4 CCMP
  uint8_t      Group;
  uint8_t      KeyFlags;        ///< what the chip leaves to the station (0x02 IV, 0x04 MIC)
  bool         KeysInChip;      ///< the chip reports installed keys (else the Supplicant encrypts)
  AirBytes     WepKey;
};

class StationOnAir {
public:
  static inline StationOnAir  *Self = nullptr;

  static EFI_STATUS EFIAPI CaptureTransmit (WIFI_NIC_HANDLE, WIFI_STA_RECORD *, WIFI_TX_REQUEST_RECORD *Request)
  {
    Self->Air.push_back (RecordTransmit (Request));
    Self->Handed.push_back (Self->Air.back ());
    return Self->TransmitResult;
  }

  /// The station's globals aimed at the fake adapter and supplicant; the
  /// status of the RC4 set-up.
  EFI_STATUS Begin ()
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
    return WEP_ARC4_init ();
  }

  /// Queues emptied and everything the station allocated given back, so
  /// the fake boot services can tell what was left.
  void End ()
  {
    Data_Frame_Queue_Reset (Adapter.Nic (), 1);
    Eapol_Frame_Queue_Reset (Adapter.Nic (), 1);
    WEP_ARC4_deinit ();
    FreeAllMemPagePools ();
    std::memset (&gWifiStation, 0, sizeof (gWifiStation));
    std::memset (&gWifiConnection, 0, sizeof (gWifiConnection));
    Self = nullptr;
  }

  /// The station has associated with the access point of Net and run the
  /// handshakes for MaxRounds rounds; the status of the callbacks' set-up.
  EFI_STATUS Join (const AirNetwork &Net)
  {
    Current               = Net;
    Adapter.KeyFlagsToAdd = Net.KeyFlags;
    Callbacks.ReceiveDataFrame   = FilterAndProcessNicRawDataPacket;
    Callbacks.KeyInstalled       = Net.KeysInChip ? NotifyKeyInstalled : nullptr;
    Callbacks.GetTkipRxIv32      = WifiGetTkipRxIv32;
    Callbacks.GetTkipRxPhase1Key = WifiGetTkipRxPhase1Key;
    Callbacks.GetTkipTxPhase2Key = WifiGetTkipTxPhase2Key;
    EFI_STATUS  Status = Adapter.Ops ()->SetCallbacks (Adapter.Nic (), &Callbacks);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    bool  Psk = (Net.Mode == AirSecurity::Rsn) || (Net.Mode == AirSecurity::Wpa);
    std::memcpy (Node.Bssid, kAirBssid.data (), 6);
    Node.PairwiseCipher = Net.Pairwise;
    Node.GroupCipher    = Net.Group;
    Node.AkmType        = Psk ? 2 : (Net.Pairwise == 1 ? 1 : 0);
    Node.Rsn            = Net.Mode == AirSecurity::Rsn;
    gWifiConnection.Bss   = &Node;
    gWifiConnection.Flags = WIFI_FLAG_AUTHENTICATED | WIFI_FLAG_ASSOCIATED;
    std::memcpy (gWifiConnection.ApStation.Address, kAirBssid.data (), 6);
    std::memcpy (gWifiConnection.Vif.Address, kAirStation.data (), 6);
    gWifiStation.Vif       = &gWifiConnection.Vif;
    gWifiStation.ApStation = &gWifiConnection.ApStation;

    EFI_SUPPLICANT_PROTOCOL  *P = Supp.Protocol ();
    uint8_t  Akm[6]      = { 1, 0, 0x00, 0x0F, 0xAC, 2 };
    uint8_t  Group[6]    = { 1, 0, 0x00, 0x0F, 0xAC, Net.Group };
    uint8_t  Pairwise[6] = { 1, 0, 0x00, 0x0F, 0xAC, Net.Pairwise };
    EFI_80211_SSID  Ssid {};
    Ssid.SSIdLen = uint8_t (kAirSsid.size ());
    std::memcpy (Ssid.SSId, kAirSsid.data (), kAirSsid.size ());
    P->SetData (P, EfiSupplicant80211GroupDataCipherSuite, Group, 6);
    P->SetData (P, EfiSupplicant80211PairwiseCipherSuite, Pairwise, 6);
    P->SetData (P, EfiSupplicant80211StationMac, (VOID *)kAirStation.data (), 6);
    P->SetData (P, EfiSupplicant80211TargetSSIDMac, (VOID *)kAirBssid.data (), 6);
    P->SetData (P, EfiSupplicant80211TargetSSIDName, &Ssid, sizeof (Ssid));
    P->SetData (P, EfiSupplicant80211AKMSuite, Akm, 6);
    P->SetData (P, EfiSupplicant80211PskPassword, (VOID *)kAirPass.c_str (), kAirPass.size () + 1);
    Supp.SetWepKey (Net.WepKey);
    uint8_t  Link = Ieee80211PendingRSNAuthentication;
    P->SetData (P, EfiSupplicant80211LinkState, &Link, 1);

    fwemu::WpaAuthenticator::Config  Cfg;
    Cfg.Mode       = Net.Mode;
    Cfg.Ssid       = AirBytes (kAirSsid.begin (), kAirSsid.end ());
    Cfg.Passphrase = kAirPass;
    Cfg.Pairwise   = Net.Pairwise;
    Cfg.Group      = Net.Group;
    Cfg.WepKey     = Net.WepKey;
    Cfg.Bssid      = kAirBssid;
    Ap = std::make_unique<fwemu::WpaAuthenticator> (Cfg);

    // The station's set-up after the association response.
    PostAssociationSetup ();
    Pump (Ap->Associated (kAirStation, Psk ? fwemu::RequestElement (Node.Rsn, Net.Group, Net.Pairwise) : AirBytes ()));
    return EFI_SUCCESS;
  }

  /// The chip's key for a received frame: the pairwise key for frames to
  /// the station, the group key of the frame's key id otherwise.
  const WIFI_KEY_RECORD *ChipKey (const AirBytes &Mpdu)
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

  /// A frame from the access point through the air and the chip (which
  /// decrypts with the keys it holds and drops what does not decrypt).
  /// False when the chip or the station dropped it.
  bool ToStation (AirBytes Mpdu)
  {
    if ((Mpdu.size () >= 2) && ((Mpdu[1] & 0x40) != 0) && Current.KeysInChip) {
      const WIFI_KEY_RECORD  *Key = ChipKey (Mpdu);
      if ((Key == nullptr) || !fwemu::chip::Decrypt (CipherOf (*Key), AirBytes (Key->Key, Key->Key + Key->KeyLength), Mpdu)) {
        return false;
      }
    }
    return Adapter.Receive (Mpdu) == EFI_SUCCESS;
  }

  /// The station's 10 ms timer work on EAPOL frames.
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

  /// What the station sent goes through the chip to the access point; its answers.
  std::vector<AirBytes> FlushToAp ()
  {
    std::vector<AirBytes>   Replies;
    std::vector<SentFrame>  Frames;
    Frames.swap (Air);
    for (SentFrame &S : Frames) {
      AirBytes  Frame = S.Frame;
      if (S.HasKey) {
        uint8_t  Cipher  = CipherOf (S.Key);
        bool     FromSta = (Cipher == fwemu::chip::kTkip) || ((Cipher == fwemu::chip::kCcmp) && ((S.Key.Flags & WIFI_KEY_FLAG_GENERATE_IV) != 0));
        Frame = fwemu::chip::Encrypt (Cipher, AirBytes (S.Key.Key, S.Key.Key + S.Key.KeyLength), 0, Frame, FromSta, ChipPn, S.Phase2);
      }
      for (AirBytes &Reply : Ap->FromStation (Frame)) {
        Replies.push_back (Reply);
      }
    }
    return Replies;
  }

  /// Frames go back and forth until nobody answers or MaxRounds is used
  /// up; what the access point still has to send is kept in Pending.
  /// Every frame the access point sent is kept in Genuine.
  void Pump (std::vector<AirBytes> FromAp)
  {
    for (int Round = 0; (Round < MaxRounds) && !FromAp.empty (); Round++) {
      for (AirBytes &Mpdu : FromAp) {
        Genuine.push_back (Mpdu);
        ToStation (Mpdu);
      }
      StationEapol ();
      FromAp = FlushToAp ();
    }
    Genuine.insert (Genuine.end (), FromAp.begin (), FromAp.end ());
    Pending = FromAp;
  }

  /// UNDI RECEIVE's work: the Ethernet frame (empty when none; GotFrame
  /// tells an empty frame from none) and its DB.  A frame longer than the
  /// buffer sets Overlong and is cut at its end.
  AirBytes Receive (PXE_DB_RECEIVE *DbOut = nullptr)
  {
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
    GotFrame = Cdb.StatCode == PXE_STATCODE_SUCCESS;
    if (!GotFrame) {
      return {};
    }
    if (DbOut != nullptr) {
      *DbOut = Db;
    }
    if (Db.FrameLen > sizeof (Buffer)) {
      Overlong = true;
      return AirBytes (Buffer, Buffer + sizeof (Buffer));
    }
    return AirBytes (Buffer, Buffer + Db.FrameLen);
  }

  FakeBootServices                          Bs;
  fwemu::FakeWifiAdapter                    Adapter { kAirStation };
  fwemu::PskSupplicant                      Supp;
  std::unique_ptr<fwemu::WpaAuthenticator>  Ap;
  WIFI_NIC_CALLBACKS                        Callbacks = {};
  WIFI_BSS_NODE                             Node      = {};
  AirNetwork                                Current {};
  std::vector<SentFrame>                    Air;
  std::vector<SentFrame>                    Handed;        ///< every frame handed to the chip
  uint64_t                                  ChipPn         = 0;
  EFI_STATUS                                TransmitResult = EFI_SUCCESS;
  std::vector<AirBytes>                     Pending;
  std::vector<AirBytes>                     Genuine;       ///< every frame the access point sent
  int                                       MaxRounds      = 10;
  bool                                      GotFrame       = false;
  bool                                      Overlong       = false;
};

}  // namespace wifitest

#endif
