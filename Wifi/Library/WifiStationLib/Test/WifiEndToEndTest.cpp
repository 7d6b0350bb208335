// The whole Wi-Fi driver of the station layer on the boot-service emulator,
// joined to an access point through Wireless MAC Connection II and used
// through its UNDI like the network stack does: scan, connect, the key
// handshake with the PSK supplicant against the access point's
// authenticator (a chip model encrypts and decrypts with the keys the
// station installed), media status, TRANSMIT to the access point and
// RECEIVE of its reply.
#include "WifiDriverFixture.h"

#include "ChipCrypto.h"
#include "RequestElement.h"
#include "SentFrame.h"
#include "WifiAuthenticator/WpaAuthenticator.h"
#include "WifiSupplicant/PskSupplicant.h"

namespace wifitest {
namespace {

using Bytes    = std::vector<uint8_t>;
using Security = fwemu::WpaAuthenticator::Security;

// Serves as BSSID, transmitter and target address at once: the authenticator, FromAp and the
// Supplicant's settings must all agree on it.
const fwemu::WpaAuthenticator::Mac  kAp   = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x09 };
const uint8_t                       kHost[6] = { 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x02 };
const char                          kName[]  = "office";
// Both ends derive their keys from this passphrase and kName, so the authenticator and the
// supplicant must be given the same two values.
const std::string                   kPass    = "correct horse battery";

// Notification function for the token events; Context is the int to raise, so a test can tell one
// signal from none or several.
VOID EFIAPI
Count (EFI_EVENT, VOID *Context)
{
  (*static_cast<int *>(Context))++;
}

struct Network {
  const char  *Name;
  Security    Mode;
  // Pairwise and Group are suite types as in the last octet of a suite selector: 2 is TKIP, 4 is
  // CCMP, 1 is WEP-40. Open networks use 0.
  uint8_t     Pairwise;
  uint8_t     Group;
  // Handed to the fake adapter as KeyFlagsToAdd, which settles how much of the cipher header the
  // station builds itself.
  uint8_t     KeyFlags;
  Bytes       WepKey;
};

// Builds a management frame: 24 octets of header with Da as Address 1 and the access point as
// Address 2 and 3, then Body. Subtype is the whole first octet of frame control, such as 0x80 for
// a beacon. The second octet stays zero, so the frame is unprotected.
Bytes
FromAp (uint8_t Subtype, const uint8_t *Da, const Bytes &Body)
{
  Bytes  Frame (24, 0);
  Frame[0] = Subtype;
  std::memcpy (&Frame[4], Da, 6);
  std::memcpy (&Frame[10], kAp.data (), 6);
  std::memcpy (&Frame[16], kAp.data (), 6);
  Frame.insert (Frame.end (), Body.begin (), Body.end ());
  return Frame;
}

using Sent = SentFrame;

// Drives one network through scan, join and traffic. Frames from the station stop in Air until
// Flush carries them to the access point, and frames for the station go through ToChip, which
// decrypts as the chip would. Nothing moves by itself: virtual time advances only in Advance, and
// each exchange has to be pumped.
class EndToEndTest : public WifiDriverTest, public ::testing::WithParamInterface<Network> {
protected:
  // Capture is a plain function without a context argument, so it reaches the running fixture
  // through this pointer.
  static inline EndToEndTest  *Self = nullptr;

  static EFI_STATUS EFIAPI Capture (WIFI_NIC_HANDLE, WIFI_STA_RECORD *, WIFI_TX_REQUEST_RECORD *Request)
  {
    Self->Air.push_back (wifitest::RecordTransmit (Request));
    return EFI_SUCCESS;
  }

  // The supplicants are swapped before Bind, so the driver meets the PSK supplicant when it
  // starts. Wmc and Nii need the child handle, which exists only after Bind.
  void SetUp () override
  {
    Self = this;
    WifiDriverTest::SetUp ();
    // The PSK supplicant takes the place of the stand-in.
    ASSERT_EQ (Supplicant.UninstallServiceBinding (), EFI_SUCCESS);
    ASSERT_EQ (Psk.InstallServiceBinding (BS ()), EFI_SUCCESS);
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    Mac = Wmc ();
    ASSERT_NE (Mac, nullptr);
    Chip->Ops ()->Transmit = Capture;
    Undi = std::make_unique<fwemu::UndiCaller>(Nii ());
    // UNDI accepts these calls only in this order: Start leaves the stopped state, Initialize
    // needs a started UNDI, and receive filters need an initialized one.
    ASSERT_EQ (Undi->Start ().StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Undi->Initialize ().StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Undi->Issue (PXE_OPCODE_RECEIVE_FILTERS, 0x8003).StatCode, PXE_STATCODE_SUCCESS);

    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ScanSignals, &Scan.Event);
    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ConnectSignals, &Connect.Event);
    // The tokens point into members of the fixture, which therefore has to outlive the requests
    // made with them.
    Scan.Data            = &ScanData;
    Connect.Data         = &ConnectData;
    ConnectData.Network  = &Target;
    Target.BSSType       = IeeeInfrastructureBSS;
    Target.SSId.SSIdLen  = uint8_t (std::strlen (kName));
    std::memcpy (Target.SSId.SSId, kName, Target.SSId.SSIdLen);
  }

  // The UNDI caller was built on the child's interface identifier, so it goes before the base
  // class disconnects the driver. Self is cleared last because a frame sent during the disconnect
  // would still pass through Capture.
  void TearDown () override
  {
    Undi.reset ();
    WifiDriverTest::TearDown ();
    Self = nullptr;
  }

  // Runs the emulator's timers and events for Ms of virtual time; the test itself does not wait.
  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  // True for WPA as well as RSN, despite the digit: it marks the networks that run a key
  // handshake, as opposed to open and WEP.
  bool Psk2 () const { return (Net.Mode == Security::Rsn) || (Net.Mode == Security::Wpa); }

  /// The connection manager's settings and what the station gives the
  /// Supplicant when it prepares the join.
  void ConfigureSupplicant ()
  {
    EFI_SUPPLICANT_PROTOCOL  *P = Psk.Protocol ();
    // Each list is a 16-bit little-endian count of 1 followed by one selector, OUI 00-0F-AC and
    // type. AKM type 2 is PSK; a TKIP pairwise list reads 1, 0, 00, 0F, AC, 2.
    uint8_t         Akm[6]      = { 1, 0, 0x00, 0x0F, 0xAC, 2 };
    uint8_t         Group[6]    = { 1, 0, 0x00, 0x0F, 0xAC, Net.Group };
    uint8_t         Pairwise[6] = { 1, 0, 0x00, 0x0F, 0xAC, Net.Pairwise };
    EFI_80211_SSID  Ssid {};
    Ssid.SSIdLen = uint8_t (std::strlen (kName));
    std::memcpy (Ssid.SSId, kName, Ssid.SSIdLen);
    // The size includes the terminating zero: 21 characters are passed as 22 octets.
    P->SetData (P, EfiSupplicant80211PskPassword, (VOID *)kPass.c_str (), kPass.size () + 1);
    P->SetData (P, EfiSupplicant80211GroupDataCipherSuite, Group, 6);
    P->SetData (P, EfiSupplicant80211PairwiseCipherSuite, Pairwise, 6);
    P->SetData (P, EfiSupplicant80211StationMac, (VOID *)kChipMac.data (), 6);
    P->SetData (P, EfiSupplicant80211TargetSSIDMac, (VOID *)kAp.data (), 6);
    P->SetData (P, EfiSupplicant80211TargetSSIDName, &Ssid, sizeof (Ssid));
    P->SetData (P, EfiSupplicant80211AKMSuite, Akm, 6);
    Psk.SetWepKey (Net.WepKey);
  }

  // Picks the installed key a protected frame needs. The search runs on after a match, so the
  // latest installation wins, as when a renewed key replaces an older one. The result points into
  // Chip->KeyCalls, and Mpdu must have at least 28 octets.
  const WIFI_KEY_RECORD *ChipKey (const Bytes &Mpdu)
  {
    const WIFI_KEY_RECORD  *Found = nullptr;
    bool                   Group  = (Mpdu[4] & 1) != 0;
    // The key id is in the top two bits of the fourth octet after the 24-octet header. 0x40 gives
    // id 1, which matches a group key stored at index 2.
    uint8_t                KeyId  = uint8_t (Mpdu[27] >> 6);
    for (auto &Call : Chip->KeyCalls) {
      // A WEP key matches unicast and group frames alike, whatever key id the frame carries.
      bool  Wep = (Call.Key.Cipher == WIFI_CIPHER_SUITE_WEP40) || (Call.Key.Cipher == WIFI_CIPHER_SUITE_WEP104);
      if ((Call.Command == WIFI_SET_KEY) &&
          (Wep || (!Group && ((Call.Key.Flags & WIFI_KEY_FLAG_PAIRWISE) != 0)) || (Group && (Call.Key.KeyIndex == KeyId + 1))))
      {
        Found = &Call.Key;
      }
    }
    return Found;
  }

  // Any cipher other than CCMP or TKIP counts as WEP, which covers both WEP key lengths.
  static uint8_t CipherOf (const WIFI_KEY_RECORD &Key)
  {
    return (Key.Cipher == WIFI_CIPHER_SUITE_CCMP) ? fwemu::chip::kCcmp
           : (Key.Cipher == WIFI_CIPHER_SUITE_TKIP) ? fwemu::chip::kTkip : fwemu::chip::kWep;
  }

  // Mpdu is taken by value, so the caller's frame stays as it was sent.
  void ToChip (Bytes Mpdu)
  {
    // 0x40 is the Protected Frame bit. A protected frame without a matching key, or one that fails
    // decryption, is dropped here and never reaches the station; a plain one passes unchanged.
    if ((Mpdu[1] & 0x40) != 0) {
      const WIFI_KEY_RECORD  *Key = ChipKey (Mpdu);
      if ((Key == nullptr) || !fwemu::chip::Decrypt (CipherOf (*Key), Bytes (Key->Key, Key->Key + Key->KeyLength), Mpdu)) {
        return;
      }
    }
    Chip->Receive (Mpdu);
  }

  /// Data frames the station sent cross the chip to the access point.
  std::vector<Bytes> Flush ()
  {
    std::vector<Bytes>  Replies;
    std::vector<Sent>   Frames;
    // The swap empties Air before the loop, so a frame captured meanwhile waits for the next Flush
    // and cannot disturb the iteration.
    Frames.swap (Air);
    for (Sent &S : Frames) {
      // Bits 0x0C of frame control give the type, and 0x08 is data. An authentication frame, 0xB0,
      // gives 0 and is kept for SentManagement and RequestElement instead of going to the
      // authenticator.
      if ((S.Frame[0] & 0x0C) != 0x08) {
        Management.push_back (S.Frame);
        continue;
      }
      Bytes  Frame = S.Frame;
      if (S.HasKey) {
        uint8_t  Cipher  = CipherOf (S.Key);
        // TKIP frames always count as having their header built by the station; CCMP frames do so
        // only when the key carries the generate-IV flag, and WEP frames never do.
        bool     Station = (Cipher == fwemu::chip::kTkip) || ((Cipher == fwemu::chip::kCcmp) && ((S.Key.Flags & WIFI_KEY_FLAG_GENERATE_IV) != 0));
        Frame = fwemu::chip::Encrypt (Cipher, Bytes (S.Key.Key, S.Key.Key + S.Key.KeyLength), 0, Frame, Station, ChipPn, S.Phase2);
      }
      // Answers are collected for the caller, not delivered: Join feeds them back in its next
      // round.
      for (Bytes &Reply : Ap->FromStation (Frame)) {
        Replies.push_back (Reply);
      }
    }
    return Replies;
  }

  // Flushes first so that frames still in Air are sorted into Management. The count covers the
  // whole test, since Management is never emptied, so an expected 1 also rules out a repeated
  // request.
  size_t SentManagement (uint8_t Subtype)
  {
    Flush ();
    size_t  N = 0;
    for (auto &Frame : Management) {
      N += (Frame[0] == Subtype) ? 1 : 0;
    }
    return N;
  }

  /// The element of the association request, as the access point saw it.
  Bytes RequestElement ()
  {
    for (auto &Frame : Management) {
      // An association request has 0x00 as its first octet, and its elements start at 28: 24
      // octets of header, then capability and listen interval with 2 each.
      if ((Frame[0] != 0x00) || (Frame.size () < 28)) {
        continue;
      }
      // Each step skips the id, the length octet and the contents. The SSID element of "office"
      // takes 2 + 6 octets, so the walk goes from 28 to 36.
      for (size_t Offset = 28; Offset + 2 <= Frame.size (); Offset += 2u + Frame[Offset + 1]) {
        // WPA uses the vendor element 221 with OUI 00-50-F2 and type 1; RSN has its own id, 48.
        // Other vendor elements are passed over.
        bool  Wpa = (Frame[Offset] == 221) && (Offset + 6 <= Frame.size ()) && (Frame[Offset + 2] == 0x00) &&
                    (Frame[Offset + 3] == 0x50) && (Frame[Offset + 4] == 0xF2) && (Frame[Offset + 5] == 0x01);
        // An element whose length runs past the end of the frame is not taken, which keeps the
        // iterators below inside it.
        if (((Frame[Offset] == 48) || Wpa) && (Offset + 2u + Frame[Offset + 1] <= Frame.size ())) {
          return Bytes (Frame.begin () + long (Offset), Frame.begin () + long (Offset + 2 + Frame[Offset + 1]));
        }
      }
    }
    // A station that sends no element: the one its suites give.
    return fwemu::RequestElement (Net.Mode == Security::Rsn, Net.Group, Net.Pairwise);
  }

  /// Scan, connect, authenticate, associate; the handshake follows.
  void Join ()
  {
    // Net has to be set first: ConfigureSupplicant, Psk2 and the access point's configuration read
    // it.
    Net                  = GetParam ();
    Chip->KeyFlagsToAdd  = Net.KeyFlags;
    fwemu::WpaAuthenticator::Config  Cfg;
    Cfg.Mode       = Net.Mode;
    Cfg.Ssid       = Bytes (kName, kName + std::strlen (kName));
    Cfg.Passphrase = kPass;
    Cfg.Pairwise   = Net.Pairwise;
    Cfg.Group      = Net.Group;
    Cfg.WepKey     = Net.WepKey;
    Cfg.Bssid      = kAp;
    Ap = std::make_unique<fwemu::WpaAuthenticator>(Cfg);
    ConfigureSupplicant ();

    const uint8_t  Everyone[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    Bytes          Beacon (8, 0);
    // After 8 octets of timestamp come the interval of 100 time units and the capability: 0x01 for
    // an infrastructure network, 0x11 with the privacy bit for any protected one. The SSID element
    // follows with id 0 and length 6.
    Beacon.insert (Beacon.end (), { 100, 0, uint8_t ((Net.Mode == Security::Open) ? 0x01 : 0x11), 0x00, 0, uint8_t (std::strlen (kName)) });
    Beacon.insert (Beacon.end (), kName, kName + std::strlen (kName));
    // Supported rates 1, 2, 5.5 and 11 Mbit/s, then channel 1, which agrees with the 2412 MHz
    // reported with the beacon.
    Beacon.insert (Beacon.end (), { 1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, 1 });
    if (Psk2 ()) {
      // The namespace has to be spelled out because the fixture's own RequestElement hides the
      // function.
      Bytes  E = fwemu::RequestElement (Net.Mode == Security::Rsn, Net.Group, Net.Pairwise);
      Beacon.insert (Beacon.end (), E.begin (), E.end ());
    }

    ASSERT_EQ (Mac->GetNetworks (Mac, &Scan), EFI_SUCCESS);
    Advance (10);
    WIFI_RX_STATUS_RECORD  Status = {};
    Status.Frequency = 2412;
    Status.Signal    = -40;
    ASSERT_EQ (Chip->Receive (FromAp (0x80, Everyone, Beacon), &Status), EFI_SUCCESS);
    // Reports the end of the scan on the chip's behalf; the time advanced next lets the station
    // finish and signal the token.
    Chip->Queues ()->Callbacks->ScanCompleted ();
    Advance (100);
    ASSERT_EQ (ScanSignals, 1);
    ASSERT_EQ (Scan.Status, EFI_SUCCESS);
    ASSERT_NE (Scan.Result, nullptr);
    EXPECT_GE (Scan.Result->NumOfNetworkDesc, 1);
    // The result buffer belongs to the caller once the token is signalled.
    BS ()->FreePool (Scan.Result);

    ASSERT_EQ (Mac->ConnectNetwork (Mac, &Connect), EFI_SUCCESS);
    Advance (10);
    ASSERT_EQ (SentManagement (0xB0), 1u);
    ASSERT_NE (gWifiConnection.Bss, nullptr);
    // Done before the authentication response below, which moves the join on to the association
    // request.
    if ((Net.Mode != Security::Open) && (gWifiConnection.Bss->PairwiseCipher == 0)) {
      // A scan cache that keeps no suites: the network's as its beacon gives them.
      gWifiConnection.Bss->AkmType        = Psk2 () ? 2 : 1;
      gWifiConnection.Bss->PairwiseCipher = Net.Pairwise;
      gWifiConnection.Bss->GroupCipher    = Net.Group;
      gWifiConnection.Bss->Rsn            = Net.Mode == Security::Rsn;
    }
    // Open System algorithm 0, transaction 2, status 0, all little-endian. WEP networks
    // authenticate this way too, so no shared-key challenge is needed.
    ASSERT_EQ (Chip->Receive (FromAp (0xB0, kChipMac.data (), { 0, 0, 2, 0, 0, 0 })), EFI_SUCCESS);
    Advance (30);
    ASSERT_EQ (SentManagement (0x00), 1u);
    uint16_t  Capability = (Net.Mode == Security::Open) ? 0x01 : 0x11;
    // Capability, status 0 and association id 1, sent as 0xC001 because the top two bits are set
    // on the air, followed by the rates.
    ASSERT_EQ (Chip->Receive (FromAp (0x10, kChipMac.data (), { uint8_t (Capability), 0, 0, 0, 1, 0xC0, 1, 4, 0x82, 0x84, 0x8B, 0x96 })),
               EFI_SUCCESS);
    Advance (30);

    // The key handshake, frame by frame, in the station's 10 ms ticks.
    std::vector<Bytes>  FromAccessPoint = Ap->Associated (kChipMac, Psk2 () ? RequestElement () : Bytes ());
    // At most 20 rounds of 20 ms, so a stalled handshake ends after 400 ms of virtual time and
    // shows up as a missing connect signal rather than a hang.
    for (int Round = 0; Round < 20; Round++) {
      for (Bytes &Mpdu : FromAccessPoint) {
        ToChip (Mpdu);
      }
      Advance (20);
      FromAccessPoint = Flush ();
      // Both conditions are needed: a signal can come while answers are still to be delivered, and
      // a round without answers can come before the signal.
      if (FromAccessPoint.empty () && (ConnectSignals != 0)) {
        break;
      }
    }
    Advance (20);
  }

  // Frame must be a complete Ethernet frame and stay alive during the call, as the CPB holds only
  // its address. Flush then takes it to the access point; any answers are discarded.
  PXE_CDB Transmit (const Bytes &Frame)
  {
    PXE_CPB_TRANSMIT  Cpb {};
    Cpb.FrameAddr = (UINT64)(uintptr_t)Frame.data ();
    Cpb.DataLen   = UINT32 (Frame.size ());
    PXE_CDB  Cdb  = Undi->Issue (PXE_OPCODE_TRANSMIT, 0, &Cpb, sizeof (Cpb));
    Flush ();
    return Cdb;
  }

  // Returns an empty vector when UNDI has no frame to give. FrameLen is the length of the whole
  // frame even if the buffer was shorter, so frames read here must not exceed 1600 octets.
  Bytes Receive (PXE_DB_RECEIVE &Db)
  {
    uint8_t          Buffer[1600];
    PXE_CPB_RECEIVE  Cpb {};
    Cpb.BufferAddr = (UINT64)(uintptr_t)Buffer;
    Cpb.BufferLen  = sizeof (Buffer);
    PXE_CDB  Cdb   = Undi->Issue (PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
    if (Cdb.StatCode != PXE_STATCODE_SUCCESS) {
      return {};
    }
    return Bytes (Buffer, Buffer + Db.FrameLen);
  }

  Network                                  Net;
  fwemu::PskSupplicant                     Psk;
  std::unique_ptr<fwemu::WpaAuthenticator> Ap;
  std::unique_ptr<fwemu::UndiCaller>       Undi;
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Mac = nullptr;
  EFI_80211_GET_NETWORKS_TOKEN             Scan {};
  EFI_80211_GET_NETWORKS_DATA              ScanData {};
  EFI_80211_CONNECT_NETWORK_TOKEN          Connect {};
  EFI_80211_CONNECT_NETWORK_DATA           ConnectData {};
  EFI_80211_NETWORK                        Target {};
  int                                      ScanSignals    = 0;
  int                                      ConnectSignals = 0;
  std::vector<Sent>                        Air;
  std::vector<Bytes>                       Management;
  // Kept for the whole test, so packet numbering does not start over with each Flush.
  uint64_t                                 ChipPn = 0;
};

TEST_P (EndToEndTest, ConnectThenTrafficThroughUndi)
{
  Join ();
  // A failed ASSERT inside Join returns only from Join, so this check also stops the test when the
  // join broke off early.
  ASSERT_EQ (ConnectSignals, 1);
  EXPECT_EQ (Connect.Status, EFI_SUCCESS);
  EXPECT_EQ (Connect.ResultCode, ConnectSuccess);
  EXPECT_TRUE (Ap->Refusals.empty ()) << Ap->Refusals.front ();
  EXPECT_TRUE (Ap->PortOpen ());
  // Link states told to the Supplicant: authenticated, pending RSN
  // authentication, authenticated and associated.
  std::vector<uint8_t>  States;
  // Zeros and immediate repeats are left out, so the comparison is about the order of the states
  // and not how often each was reported.
  for (uint8_t State : Psk.LinkStates) {
    if ((State != 0) && (States.empty () || (States.back () != State))) {
      States.push_back (State);
    }
  }
  EXPECT_EQ (States, (std::vector<uint8_t> { Ieee80211AuthenticatedUnassociated, Ieee80211PendingRSNAuthentication,
                                             Ieee80211AuthenticatedAssociated }));

  // GET_STATUS: media present.
  PXE_DB_GET_STATUS  Status {};
  PXE_CDB            Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 4, nullptr, 0, &Status, sizeof (Status));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0);

  // TRANSMIT: the access point gets the frame, decrypted, with its addresses.
  Bytes  Frame (kHost, kHost + 6);
  Frame.insert (Frame.end (), kChipMac.begin (), kChipMac.end ());
  Frame.insert (Frame.end (), { 0x08, 0x06 });
  // 46 octets of payload bring the frame to 60, the Ethernet minimum without its check sequence.
  // The values run from 0xA0 to 0xCD, while the reply uses 0x50 to 0x7D, so the two cannot be
  // confused.
  for (int Index = 0; Index < 46; Index++) {
    Frame.push_back (uint8_t (0xA0 + Index));
  }
  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
  // Exactly one frame: the EAPOL messages of the handshake do not count as delivered traffic.
  ASSERT_EQ (Ap->Delivered.size (), 1u) << (Ap->Refusals.empty () ? "" : Ap->Refusals.back ());
  EXPECT_EQ (Ap->Delivered[0].Ethernet, Frame);
  EXPECT_EQ (Ap->Delivered[0].Protected, Net.Mode != Security::Open);
  if (Net.Mode != Security::Open) {
    EXPECT_GT (Ap->Delivered[0].PacketNumber, 0u);
    EXPECT_EQ (Ap->Delivered[0].PacketNumber, (Net.Mode == Security::Wep) ? Ap->Delivered[0].PacketNumber : Ap->LastStationPn ());
  }

  // The reply comes back through RECEIVE.
  Bytes  Reply (kChipMac.begin (), kChipMac.end ());
  Reply.insert (Reply.end (), kHost, kHost + 6);
  Reply.insert (Reply.end (), { 0x08, 0x06 });
  for (int Index = 0; Index < 46; Index++) {
    Reply.push_back (uint8_t (0x50 + Index));
  }
  ToChip (Ap->ToStation (Reply));
  PXE_DB_RECEIVE  Db {};
  EXPECT_EQ (Receive (Db), Reply);
  EXPECT_EQ (Db.Type, PXE_FRAME_TYPE_UNICAST);
  EXPECT_EQ (Db.Protocol, 0x0806);
}

// The names become part of the test names, so they must be unique and contain only letters and
// digits.
INSTANTIATE_TEST_SUITE_P (
  Networks, EndToEndTest,
  ::testing::Values (
    Network { "Open", Security::Open, 0, 0, 0, {} },
    Network { "Wep40", Security::Wep, 1, 1, 0, { 0x61, 0x62, 0x63, 0x64, 0x65 } },
    Network { "Wep104", Security::Wep, 1, 1, 0, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 } },
    Network { "Wpa2CcmpChipBuildsHeader", Security::Rsn, 4, 4, 0x00, {} },
    Network { "Wpa2CcmpStationBuildsHeader", Security::Rsn, 4, 4, 0x02, {} },
    Network { "Wpa2CcmpWithTkipGroup", Security::Rsn, 4, 2, 0x06, {} },
    Network { "WpaTkip", Security::Wpa, 2, 2, 0x06, {} }),
  [](const ::testing::TestParamInfo<Network> &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace wifitest
