// The station on the emulated air with a secured access point: the air's
// access point hands its data and EAPOL frames to the authenticator, a chip
// model in front of the air adapter encrypts and decrypts with the keys the
// station installed, and the PSK supplicant serves the station.  The whole
// exchange, handshake and protected data, is recorded in a pcap file.
#include <DxeTest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "AirSecuredAccessPoint.h"
#include "AirWifiAdapter.h"
#include "ChipCrypto.h"
#include "WifiAirMedium.h"
#include "WifiAuthenticator/WpaAuthenticator.h"
#include "WifiDataPathImpl.h"
#include "StationTestImage.h"
#include "WifiSupplicant/PskSupplicant.h"

namespace {

using Bytes    = std::vector<uint8_t>;
using Security = fwemu::WpaAuthenticator::Security;

// The low bit of the first byte is clear in kStation, kBss and kHost, so frames to them are
// unicast. The receive hook in SetUp tests that bit of the receiver address to choose between the
// pairwise and the group key.
const fwair::MacAddress  kStation = { 0x02, 0x5A, 0x5A, 0x00, 0x00, 0x01 };
const fwair::MacAddress  kBss     = { 0x0A, 0x5E, 0xC0, 0x00, 0x00, 0x01 };
const uint8_t            kHost[6] = { 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x03 };
const std::string        kSsid    = "vault";
const std::string        kPass    = "correct horse battery";

// Context is the int to raise, so a test can tell from it both that a token's event was signalled
// and how often.
VOID EFIAPI
Count (EFI_EVENT, VOID *Context)
{
  (*static_cast<int *>(Context))++;
}

// Ways a key of the handshake fails to reach the chip.
enum class KeyFault {
  None,
  NoPairwiseKey,          // the Supplicant gives no pairwise key
  ShortPairwiseKey,       // ... one shorter than its cipher's key
  ChipRefusesPairwise,    // the chip refuses the pairwise key
  NoGroupKey,             // the Supplicant gives no group key
  BadGroupKeyLength,      // ... one of a length no cipher has
  ChipRefusesGroup,       // the chip refuses the group key
};

// One network, and for the second suite the fault to inject. Pairwise and Group go unchanged into
// the authenticator's Config, 4 for CCMP and 2 for TKIP. Name is a borrowed pointer that must
// outlive the tests; it ends up in the pcap file name and the gtest parameter name, so it must be
// unique and made of letters, digits or underscores.
struct Case {
  const char  *Name;
  Security    Mode;
  uint8_t     Pairwise;
  uint8_t     Group;
  KeyFault    Fault = KeyFault::None;
};

// Puts the chip model between the station and the air adapter. SetUp replaces the adapter's
// Transmit and SetKey and wraps the air's ToStation before the station starts, so keys and frames
// pass through the model in both directions. The tests then drive scan and connect through Mac and
// move emulated time forward themselves.
class AirSecurityTest : public fw::DxeTest, public ::testing::WithParamInterface<Case> {
protected:
  // The replaced adapter operations are plain function pointers without a context argument, so
  // they find the running fixture here. This allows one fixture at a time.
  static inline AirSecurityTest   *Self = nullptr;
  // The adapter's own operations, saved by SetUp before it replaces them; the hooks pass their
  // work on to these.
  static inline WIFI_NIC_TRANSMIT  AirTransmit = nullptr;
  static inline WIFI_NIC_SET_KEY   AirSetKey   = nullptr;

  /// The chip's transmit side: frames handed over with a key are finished
  /// and encrypted before they go on the air.
  static EFI_STATUS EFIAPI ChipTransmit (WIFI_NIC_HANDLE Nic, WIFI_STA_RECORD *Sta, WIFI_TX_REQUEST_RECORD *Request)
  {
    // Without a key there is nothing to encrypt, so the frame goes on the air as the station built
    // it.
    if ((Request == nullptr) || (Request->Key == nullptr)) {
      return AirTransmit (Nic, Sta, Request);
    }
    Bytes    Frame (Request->Frame, Request->Frame + Request->Length);
    // The cases use only CCMP and TKIP, so whatever is not CCMP is taken as TKIP. A case with
    // another cipher would need a branch here.
    uint8_t  Cipher  = (Request->Key->Cipher == WIFI_CIPHER_SUITE_CCMP) ? fwemu::chip::kCcmp : fwemu::chip::kTkip;
    Bytes    Phase2;
    // For TKIP the station computes the 16-byte per-packet key from its key record; for CCMP
    // Phase2 stays empty.
    if (Cipher == fwemu::chip::kTkip) {
      uint8_t  Key[16];
      WifiGetTkipTxPhase2Key (Request->Key, Key);
      Phase2.assign (Key, Key + 16);
    }
    // Tells the chip model that the station already made room for and filled in the IV. That holds
    // for TKIP, because ChipSetKey asks for it, and for CCMP only when the key carries the flag.
    bool  StationBuilt = (Cipher == fwemu::chip::kTkip) || ((Request->Key->Flags & WIFI_KEY_FLAG_GENERATE_IV) != 0);
    Bytes Sealed = fwemu::chip::Encrypt (Cipher, Bytes (Request->Key->Key, Request->Key->Key + Request->Key->KeyLength), 0, Frame,
                                         StationBuilt, Self->ChipPn, Phase2);
    // The station's request stays untouched. The copy points at the sealed bytes and drops the
    // key, since the encryption is already done. Sealed lives only until this function returns, so
    // the frame pointer is good just for the call below.
    WIFI_TX_REQUEST_RECORD  Copy = *Request;
    Copy.Frame  = Sealed.data ();
    Copy.Length = UINT32 (Sealed.size ());
    Copy.Key    = nullptr;
    return AirTransmit (Nic, Sta, &Copy);
  }

  /// The chip holds the key and says so; TKIP leaves IV and MIC to the host.
  static EFI_STATUS EFIAPI ChipSetKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Sta, UINT32 Command, WIFI_KEY_RECORD *Key)
  {
    // A refusal returns before the adapter's own SetKey runs and before NotifyKeyInstalled, so the
    // key reaches neither the adapter nor the station's idea of what is installed. Other commands,
    // such as removing a key, are not refused.
    if ((Key != nullptr) && (Command == WIFI_SET_KEY)) {
      bool  Pairwise = (Key->Flags & WIFI_KEY_FLAG_PAIRWISE) != 0;
      if ((Pairwise && Self->RefusePairwise) || (!Pairwise && Self->RefuseGroup)) {
        Self->KeysRefused++;
        return EFI_DEVICE_ERROR;
      }
    }
    // Key points at the caller's record, so the flags set here are what the station sees
    // afterwards. They are set before the call below so that the adapter gets them too.
    if ((Key != nullptr) && (Command == WIFI_SET_KEY) && (Key->Cipher == WIFI_CIPHER_SUITE_TKIP)) {
      Key->Flags |= WIFI_KEY_FLAG_GENERATE_IV | WIFI_KEY_FLAG_GENERATE_MMIC;
    }
    EFI_STATUS  Status = AirSetKey (Nic, Vif, Sta, Command, Key);
    // The station hears of an installed key only after the adapter accepted it; the key fault
    // tests depend on this.
    if (!EFI_ERROR (Status) && (Command == WIFI_SET_KEY)) {
      NotifyKeyInstalled ();
    }
    return Status;
  }

  void SetUp () override
  {
    Self = this;
    fw::DxeTest::SetUp ();
    // The base class has to be set up first, as it provides the tables. InstallTestImage in turn
    // uses the gBS and gST that this call sets.
    wifitest::ResetStationGlobals (BS (), ST (), RT ());
    ASSERT_EQ (wifitest::InstallTestImage (&Image, &LoadedImage), EFI_SUCCESS);
    std::memset (&Binding, 0, sizeof (Binding));
    Binding.ImageHandle         = Image;
    Binding.DriverBindingHandle = Image;
    ASSERT_EQ (Psk.InstallServiceBinding (BS ()), EFI_SUCCESS);
    // The length counts the terminating null: 21 characters give 22 bytes.
    Psk.Protocol ()->SetData (Psk.Protocol (), EfiSupplicant80211PskPassword, (VOID *)kPass.c_str (), kPass.size () + 1);

    const Case  &C = GetParam ();
    // Time on the air follows the emulator's clock, which moves when a test calls Advance.
    Air.Clock = [] { return fw::Dxe ().NowNs (); };
    const char  *Dir = std::getenv ("FW_BINARY_DIR");
    // Each case records to its own file, for example WifiAirSecurity-Wpa2Ccmp.pcap, in the current
    // directory when FW_BINARY_DIR is not set.
    ASSERT_TRUE (Air.RecordTo (std::string ((Dir != nullptr) ? Dir : ".") + "/WifiAirSecurity-" + C.Name + ".pcap"));

    fwair::AirApConfig  Config;
    Config.Bssid   = kBss;
    Config.Ssid    = kSsid;
    Config.Channel = 6;
    fwemu::WpaAuthenticator::Config  Auth;
    Auth.Mode       = C.Mode;
    // The same passphrase the supplicant was given above; the handshake can succeed only if both
    // sides hold it.
    Auth.Passphrase = kPass;
    Auth.Pairwise   = C.Pairwise;
    Auth.Group      = C.Group;
    SecuredAp       = std::make_unique<fwair::AirSecuredAccessPoint>(Air, Config, Auth);

    Adapter     = std::make_unique<fwair::AirWifiAdapter>(Air, kStation);
    // The originals must be saved before the next two lines overwrite them, or the hooks would
    // call themselves.
    AirTransmit = Adapter->Ops ()->Transmit;
    AirSetKey   = Adapter->Ops ()->SetKey;
    Adapter->Ops ()->Transmit = ChipTransmit;
    Adapter->Ops ()->SetKey   = ChipSetKey;
    // The chip's receive side: protected frames are decrypted with the key it holds.
    auto  Hear = Air.ToStation;
    // Hear is the receiver that was in place before. It gets each frame that needs no decryption
    // or that decrypts; the rest are dropped here.
    Air.ToStation = [this, Hear](const Bytes &Frame, uint16_t Frequency, int8_t Signal) {
      Bytes  F = Frame;
      // Selects data frames (type bits 0x08) with the protected bit 0x40 set. The length check
      // covers the 24-byte header and the first four IV bytes, so F[27] can be read.
      if ((F.size () > 28) && ((F[0] & 0x0C) == 0x08) && ((F[1] & 0x40) != 0)) {
        const WIFI_KEY_RECORD  *Key   = nullptr;
        bool                   Group  = (F[4] & 1) != 0;
        // The loop runs to the end, so the last matching key wins and a newer key replaces an
        // older one. The top two bits of F[27] are the key id and KeyIndex is one higher: 0x60
        // gives id 1, which matches KeyIndex 2.
        for (const WIFI_KEY_RECORD &K : Adapter->Keys) {
          if ((!Group && ((K.Flags & WIFI_KEY_FLAG_PAIRWISE) != 0)) || (Group && (K.KeyIndex == (F[27] >> 6) + 1))) {
            Key = &K;
          }
        }
        uint8_t  Cipher = (Key != nullptr) && (Key->Cipher == WIFI_CIPHER_SUITE_CCMP) ? fwemu::chip::kCcmp : fwemu::chip::kTkip;
        // With no key, or one that does not decrypt the frame, the station never hears it. The
        // null test comes first, so the cipher picked above for a null key is not used.
        if ((Key == nullptr) || !fwemu::chip::Decrypt (Cipher, Bytes (Key->Key, Key->Key + Key->KeyLength), F)) {
          return;
        }
      }
      Hear (F, Frequency, Signal);
    };

    // The station starts only now, with the hooks in place, so even its first use of the adapter
    // goes through them.
    ASSERT_EQ (Ieee80211_Start (&Binding, Adapter->Ops (), Adapter->Nic ()), EFI_SUCCESS);
    // TearDown also runs when an assertion ends SetUp early, so it must know whether there is a
    // station to stop.
    Started = true;
    ASSERT_EQ (BS ()->HandleProtocol (Ieee80211_Handle (), &gEfiWiFi2ProtocolGuid, (VOID **)&Mac), EFI_SUCCESS);
  }

  void TearDown () override
  {
    // The station stops first, while the adapter, the air and Self still exist for it. The air's
    // receive hook goes before the adapter because it reads Adapter->Keys, and the page pools are
    // freed before the base class takes the boot services down.
    if (Started) {
      EXPECT_EQ (Ieee80211_Stop (), EFI_SUCCESS);
    }
    Air.ToStation = nullptr;
    Adapter.reset ();
    FreeAllMemPagePools ();
    Air.StopRecording ();
    fw::DxeTest::TearDown ();
    Self = nullptr;
  }

  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  fwemu::PskSupplicant                      Psk;
  // Declared before SecuredAp and Adapter, which are built on it; members are destroyed in reverse
  // order, so the air outlives both.
  fwair::WifiAirMedium                      Air;
  std::unique_ptr<fwair::AirSecuredAccessPoint>  SecuredAp;
  std::unique_ptr<fwair::AirWifiAdapter>    Adapter;
  EFI_HANDLE                                Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                 LoadedImage;
  EFI_DRIVER_BINDING_PROTOCOL               Binding;
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL   *Mac = nullptr;
  bool                                      Started = false;
  // Kept in the fixture, not in ChipTransmit, so it lasts from one frame to the next.
  uint64_t                                  ChipPn  = 0;
  bool                                      RefusePairwise = false;   // the chip refuses keys of that kind
  bool                                      RefuseGroup    = false;
  int                                       KeysRefused    = 0;
};

TEST_P (AirSecurityTest, JoinHandshakeAndProtectedData)
{
  EFI_80211_GET_NETWORKS_TOKEN     Scan {};
  EFI_80211_GET_NETWORKS_DATA      ScanData {};
  EFI_80211_CONNECT_NETWORK_TOKEN  Connect {};
  EFI_80211_CONNECT_NETWORK_DATA   ConnectData {};
  EFI_80211_NETWORK                Network {};
  int                              ScanSignals = 0, ConnectSignals = 0;
  BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ScanSignals, &Scan.Event);
  BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ConnectSignals, &Connect.Event);
  Scan.Data              = &ScanData;
  Connect.Data           = &ConnectData;
  ConnectData.Network    = &Network;
  Network.BSSType        = IeeeInfrastructureBSS;
  Network.SSId.SSIdLen   = uint8_t (kSsid.size ());
  std::memcpy (Network.SSId.SSId, kSsid.data (), kSsid.size ());

  ASSERT_EQ (Mac->GetNetworks (Mac, &Scan), EFI_SUCCESS);
  Advance (200);
  ASSERT_EQ (ScanSignals, 1);
  ASSERT_EQ (Scan.Status, EFI_SUCCESS);
  ASSERT_NE (Scan.Result, nullptr);
  EXPECT_EQ (Scan.Result->NumOfNetworkDesc, 1);
  // The scan result is a pool allocation that the caller must free.
  BS ()->FreePool (Scan.Result);

  ASSERT_EQ (Mac->ConnectNetwork (Mac, &Connect), EFI_SUCCESS);
  // Waits at most 200 steps of 10 ms, two emulated seconds, and gives the access point its turn
  // after each step so the handshake can move on.
  for (int Step = 0; (Step < 200) && (ConnectSignals == 0); Step++) {
    Advance (10);
    SecuredAp->Service ();
  }
  fwemu::WpaAuthenticator  &Authenticator = SecuredAp->Authenticator;
  ASSERT_EQ (ConnectSignals, 1) << "associations " << SecuredAp->Ap.AssocStatuses.size () << " refusals " << Authenticator.Refusals.size ()
                                << " supplicant refused " << Psk.RefusedMessages << " state " << int (gWifiSm.MachineState)
                                << (Authenticator.Refusals.empty () ? "" : Authenticator.Refusals.back ());
  EXPECT_EQ (Connect.Status, EFI_SUCCESS);
  EXPECT_EQ (Connect.ResultCode, ConnectSuccess);
  // The streamed text is evaluated only when the expectation fails, so front is not called on an
  // empty list.
  EXPECT_TRUE (Authenticator.Refusals.empty ()) << Authenticator.Refusals.front ();
  EXPECT_TRUE (Authenticator.PortOpen ());
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);

  // Data out through TRANSMIT's work, back through RECEIVE's.
  Bytes  Frame (kHost, kHost + 6);
  Frame.insert (Frame.end (), kStation.begin (), kStation.end ());
  Frame.insert (Frame.end (), { 0x08, 0x00 });
  // A 14-byte Ethernet header followed by 84 bytes of 0x5C, a pattern that the search at the end
  // of the test can recognise.
  Frame.resize (98, 0x5C);
  PXE_CDB           Cdb {};
  PXE_CPB_TRANSMIT  Tx {};
  Tx.FrameAddr = (UINT64)(uintptr_t)Frame.data ();
  Tx.DataLen   = UINT32 (Frame.size ());
  Cdb.CPBsize  = sizeof (Tx);
  Cdb.CPBaddr  = (UINT64)(uintptr_t)&Tx;
  Softmac_Transmit (&Cdb, Adapter->Nic ());
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // No time is advanced after the transmit, so the frame must get through the station, the chip
  // model and the access point within that call.
  ASSERT_EQ (Authenticator.Delivered.size (), 1u) << (Authenticator.Refusals.empty () ? "" : Authenticator.Refusals.back ());
  EXPECT_EQ (Authenticator.Delivered[0].Ethernet, Frame);
  EXPECT_TRUE (Authenticator.Delivered[0].Protected);

  Bytes  Reply (kStation.begin (), kStation.end ());
  Reply.insert (Reply.end (), kHost, kHost + 6);
  Reply.insert (Reply.end (), { 0x08, 0x00 });
  // Addresses swapped and a different filler, so the reply cannot be mistaken for the frame sent
  // earlier.
  Reply.resize (98, 0xC5);
  SecuredAp->SendToStation (Reply);
  uint8_t          Buffer[1600];
  PXE_CPB_RECEIVE  Rx {};
  PXE_DB_RECEIVE   Db {};
  Rx.BufferAddr = (UINT64)(uintptr_t)Buffer;
  Rx.BufferLen  = sizeof (Buffer);
  PXE_CDB  RxCdb {};
  RxCdb.CPBaddr  = (UINT64)(uintptr_t)&Rx;
  RxCdb.DBaddr   = (UINT64)(uintptr_t)&Db;
  // Preset to no data, so the success checked below has to come from Softmac_Receive.
  RxCdb.StatCode = PXE_STATCODE_NO_DATA;
  Softmac_Receive (&RxCdb, Adapter->Nic ());
  ASSERT_EQ (RxCdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Bytes (Buffer, Buffer + Db.FrameLen), Reply);

  // Nothing on the air carried the data in clear.
  for (const Bytes &OnAir : Air.Log) {
    // Looks only at data frames long enough to hold the sent frame, and searches them for its 84
    // payload bytes, skipping the 14-byte header that is rewritten for the air.
    if ((OnAir.size () > 32) && ((OnAir[0] & 0x0C) == 0x08) && (OnAir.size () >= Frame.size ())) {
      EXPECT_EQ (std::search (OnAir.begin (), OnAir.end (), Frame.begin () + 14, Frame.end ()), OnAir.end ());
    }
  }
}

// The third network mixes ciphers, CCMP for pairwise and TKIP for group, so the key choice and
// cipher are exercised separately for each kind.
INSTANTIATE_TEST_SUITE_P (Networks, AirSecurityTest,
                          ::testing::Values (Case { "Wpa2Ccmp", Security::Rsn, 4, 4 }, Case { "WpaTkip", Security::Wpa, 2, 2 },
                                             Case { "Wpa2CcmpWithTkipGroup", Security::Rsn, 4, 2 }),
                          [](const ::testing::TestParamInfo<Case> &Info) { return std::string (Info.param.Name); });

// A handshake whose keys do not all reach the chip opens no port: the
// connect fails at the handshake's time limit, the station never reports
// itself connected or authenticated to the Supplicant, and no data frame
// reaches the access point.  On a WPA network (vendor element) the group
// message is what opens the port, after a message 3 that installed only
// the pairwise key.
class AirKeyFaultTest : public AirSecurityTest {};

TEST_P (AirKeyFaultTest, AKeyNotInTheChipOpensNoPort)
{
  const Case  &C = GetParam ();
  // The fault is set before the connect, so it is in place when the handshake asks for keys. A
  // pairwise key of 8 bytes is shorter than the 16 of CCMP or the 32 of TKIP, and 24 bytes fits
  // none of the group ciphers.
  switch (C.Fault) {
    case KeyFault::NoPairwiseKey:       Psk.PtkStatus = EFI_NOT_READY; break;
    case KeyFault::ShortPairwiseKey:    Psk.PtkLength = 8; break;
    case KeyFault::ChipRefusesPairwise: RefusePairwise = true; break;
    case KeyFault::NoGroupKey:          Psk.GtkStatus = EFI_NOT_READY; break;
    case KeyFault::BadGroupKeyLength:   Psk.GtkLength = 24; break;
    case KeyFault::ChipRefusesGroup:    RefuseGroup = true; break;
    case KeyFault::None:                break;
  }

  EFI_80211_GET_NETWORKS_TOKEN     Scan {};
  EFI_80211_GET_NETWORKS_DATA      ScanData {};
  EFI_80211_CONNECT_NETWORK_TOKEN  Connect {};
  EFI_80211_CONNECT_NETWORK_DATA   ConnectData {};
  EFI_80211_NETWORK                Network {};
  int                              ScanSignals = 0, ConnectSignals = 0;
  BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ScanSignals, &Scan.Event);
  BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ConnectSignals, &Connect.Event);
  Scan.Data = &ScanData;
  ASSERT_EQ (Mac->GetNetworks (Mac, &Scan), EFI_SUCCESS);
  Advance (200);
  ASSERT_EQ (ScanSignals, 1);
  ASSERT_EQ (Scan.Status, EFI_SUCCESS);
  BS ()->FreePool (Scan.Result);

  Connect.Data           = &ConnectData;
  ConnectData.Network    = &Network;
  Network.BSSType        = IeeeInfrastructureBSS;
  Network.SSId.SSIdLen   = uint8_t (kSsid.size ());
  std::memcpy (Network.SSId.SSId, kSsid.data (), kSsid.size ());
  ASSERT_EQ (Mac->ConnectNetwork (Mac, &Connect), EFI_SUCCESS);

  fwemu::WpaAuthenticator  &Authenticator = SecuredAp->Authenticator;
  bool                     Opened         = false;
  bool                     HandshakeDone  = false;
  // Up to 3000 steps of 10 ms, 30 emulated seconds, because the connect has to run into the
  // handshake's time limit before it signals.
  for (int Step = 0; (Step < 3000) && (ConnectSignals == 0); Step++) {
    Advance (10);
    SecuredAp->Service ();
    // Both flags latch: a port that opened for a single step still counts, and so does a handshake
    // the access point later gives up.
    Opened        = Opened || gWifiConnection.PortOpen || (Ieee80211_ConnectionState () == WIFI_CONNECTION_CONNECTED);
    HandshakeDone = HandshakeDone || Authenticator.PortOpen ();
    // Tried again on each step until a frame is delivered, which must not happen. The transmit
    // status is not checked, since only what reaches the access point matters.
    if (Authenticator.PortOpen () && Authenticator.Delivered.empty ()) {
      // A frame the host sends while the access point holds its keys.
      Bytes  Frame (kHost, kHost + 6);
      Frame.insert (Frame.end (), kStation.begin (), kStation.end ());
      Frame.insert (Frame.end (), { 0x08, 0x00 });
      Frame.resize (98, 0x5C);
      PXE_CDB           Cdb {};
      PXE_CPB_TRANSMIT  Tx {};
      Tx.FrameAddr = (UINT64)(uintptr_t)Frame.data ();
      Tx.DataLen   = UINT32 (Frame.size ());
      Cdb.CPBsize  = sizeof (Tx);
      Cdb.CPBaddr  = (UINT64)(uintptr_t)&Tx;
      Softmac_Transmit (&Cdb, Adapter->Nic ());
    }
  }
  // Shows that the failure lies in the station's keys: the access point itself got through the
  // handshake.
  EXPECT_TRUE (HandshakeDone) << "the access point finished its side of the handshake";
  // Makes sure the refusal really took place, so the test cannot pass without its fault.
  if ((C.Fault == KeyFault::ChipRefusesPairwise) || (C.Fault == KeyFault::ChipRefusesGroup)) {
    EXPECT_GT (KeysRefused, 0) << "the chip refused a key";
  }
  EXPECT_FALSE (Opened) << "the port opened with a key missing from the chip";
  EXPECT_TRUE (Authenticator.Delivered.empty ());
  for (uint8_t State : Psk.LinkStates) {
    EXPECT_NE (State, Ieee80211AuthenticatedAssociated);
  }
  ASSERT_EQ (ConnectSignals, 1);
  EXPECT_NE (Connect.ResultCode, ConnectSuccess);
}

// Pairs three networks with six faults and leaves out the three pairwise faults on WPA, which
// gives 15 cases.
std::vector<Case> KeyFaultCases ()
{
  const struct {
    const char  *Name;
    KeyFault    Fault;
  } Faults[] = {
    { "NoPairwiseKey", KeyFault::NoPairwiseKey },   { "ShortPairwiseKey", KeyFault::ShortPairwiseKey },
    { "ChipRefusesPairwise", KeyFault::ChipRefusesPairwise }, { "NoGroupKey", KeyFault::NoGroupKey },
    { "BadGroupKeyLength", KeyFault::BadGroupKeyLength },   { "ChipRefusesGroup", KeyFault::ChipRefusesGroup },
  };
  // Case keeps only a pointer to its name, so the strings must outlive this function. The reserve
  // keeps push_back from moving them, which would leave earlier c_str pointers dangling; more than
  // 64 names would need a larger number.
  static std::vector<std::string>  Names;
  std::vector<Case>                Cases;
  Names.reserve (64);
  for (const Case &N : { Case { "Wpa2Ccmp", Security::Rsn, 4, 4 }, Case { "WpaTkip", Security::Wpa, 2, 2 },
                         Case { "Wpa2CcmpWithTkipGroup", Security::Rsn, 4, 2 } })
  {
    for (auto &F : Faults) {
      // A WPA access point protects its group message with the pairwise
      // key: without that key in the chip the message never arrives.
      bool  PairwiseFault = (F.Fault == KeyFault::NoPairwiseKey) || (F.Fault == KeyFault::ShortPairwiseKey) ||
                            (F.Fault == KeyFault::ChipRefusesPairwise);
      if (PairwiseFault && (N.Mode == Security::Wpa)) {
        continue;
      }
      Names.push_back (std::string (N.Name) + F.Name);
      Case  C  = N;
      C.Name   = Names.back ().c_str ();
      C.Fault  = F.Fault;
      Cases.push_back (C);
    }
  }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P (KeyFaults, AirKeyFaultTest, ::testing::ValuesIn (KeyFaultCases ()),
                          [](const ::testing::TestParamInfo<Case> &Info) { return std::string (Info.param.Name); });

}  // namespace
