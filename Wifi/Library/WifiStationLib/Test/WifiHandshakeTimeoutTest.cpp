// A WPA2 join whose key handshake never finishes, driven in virtual time
// through Wireless MAC Connection II: ten seconds without an open port end
// the join, and so does a deauthentication in the middle of the handshake.
#include "WifiDriverFixture.h"

namespace wifitest {
namespace {

// Drives a station through scan, authentication and association with hand-built access point
// frames, then checks how the join ends when no key handshake follows. Both tests begin with
// Associate, which leaves the connect token unsignalled and the port closed. From there only
// virtual time or an injected frame moves things on. The outcome is read from the connect token,
// the signal counters, the fake chip's list of transmitted frames and the global gWifiConnection.
const uint8_t  kRsnBssid[6] = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x07 };
const char     kRsnSsid[]   = "secure";

// Context points at one of the fixture's int counters, so a test can tell a token signalled twice
// from one signalled once.
VOID EFIAPI
Count (EFI_EVENT, VOID *Context)
{
  (*static_cast<int *>(Context))++;
}

std::vector<uint8_t>
FromAp (uint8_t Subtype, const uint8_t *Da, std::vector<uint8_t> Body)
{
  // The 24 bytes are a management header: receiver at offset 4, transmitter at 10, BSSID at 16.
  // The last two are both the access point; duration and sequence control stay zero.
  std::vector<uint8_t>  Frame (24, 0);
  Frame[0] = Subtype;
  std::memcpy (&Frame[4], Da, 6);
  std::memcpy (&Frame[10], kRsnBssid, 6);
  std::memcpy (&Frame[16], kRsnBssid, 6);
  Frame.insert (Frame.end (), Body.begin (), Body.end ());
  return Frame;
}

class HandshakeTimeoutTest : public WifiDriverTest {
protected:
  void SetUp () override
  {
    WifiDriverTest::SetUp ();
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    Mac = Wmc ();
    ASSERT_NE (Mac, nullptr);
    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ScanSignals, &Scan.Event);
    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ConnectSignals, &Connect.Event);
    // The tokens point into the fixture, so they stay valid while a scan or join is pending across
    // Advance calls.
    Scan.Data            = &ScanData;
    Connect.Data         = &ConnectData;
    ConnectData.Network  = &Network;
    Network.BSSType      = IeeeInfrastructureBSS;
    Network.SSId.SSIdLen = uint8_t (std::strlen (kRsnSsid));
    std::memcpy (Network.SSId.SSId, kRsnSsid, Network.SSId.SSIdLen);
  }

  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  // Compares the whole first frame control byte and counts from the start of the chip's list, so a
  // test interested in new frames must take a baseline first.
  size_t Sent (uint8_t Subtype)
  {
    size_t  N = 0;
    for (auto &Frame : Chip->Transmitted) {
      N += (Frame.size () >= 24) && (Frame[0] == Subtype) ? 1 : 0;
    }
    return N;
  }

  /// Scans, then associates with the WPA2 network; the handshake then waits.
  void Associate ()
  {
    const uint8_t         Everyone[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    // Eight zero bytes fill the beacon's timestamp. Interval and capabilities follow in
    // little-endian order, so 0x11, 0x00 reads as 0x0011.
    std::vector<uint8_t>  Body (8, 0);
    Body.insert (Body.end (), { 100, 0, 0x11, 0x00 });                // ESS, privacy
    Body.push_back (0);
    Body.push_back (uint8_t (std::strlen (kRsnSsid)));
    Body.insert (Body.end (), kRsnSsid, kRsnSsid + std::strlen (kRsnSsid));
    // Element 1 lists four rates; element 3 names channel 1, matching the 2412 MHz in the receive
    // status.
    Body.insert (Body.end (), { 1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, 1 });
    // RSN element, 20 bytes: version 1, group suite 4 (CCMP), one pairwise suite 4, one key
    // management suite 2 (PSK), capabilities 0.
    Body.insert (Body.end (), { 48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0 });

    ASSERT_EQ (Mac->GetNetworks (Mac, &Scan), EFI_SUCCESS);
    Advance (10);
    WIFI_RX_STATUS_RECORD  Status = {};
    Status.Frequency = 2412;
    Status.Signal    = -40;
    ASSERT_EQ (Chip->Receive (FromAp (0x80, Everyone, Body), &Status), EFI_SUCCESS);
    // The beacon has to be delivered before this call, which reports the end of the scan on the
    // chip's behalf.
    Chip->Queues ()->Callbacks->ScanCompleted ();
    Advance (100);
    ASSERT_EQ (ScanSignals, 1);
    if (Scan.Result != nullptr) {
      BS ()->FreePool (Scan.Result);
    }

    ASSERT_EQ (Mac->ConnectNetwork (Mac, &Connect), EFI_SUCCESS);
    Advance (10);
    ASSERT_EQ (Sent (0xB0), 1u);
    ASSERT_NE (gWifiConnection.Bss, nullptr);
    if (gWifiConnection.Bss->PairwiseCipher == 0) {
      // A scan cache that does not read RSN elements: the network's suites as the beacon gives them.
      gWifiConnection.Bss->AkmType        = 2;
      gWifiConnection.Bss->PairwiseCipher = 4;
      gWifiConnection.Bss->GroupCipher    = 4;
      gWifiConnection.Bss->Rsn            = TRUE;
    }
    // Open system authentication: algorithm 0, transaction 2, status 0.
    ASSERT_EQ (Chip->Receive (FromAp (0xB0, kChipMac.data (), { 0, 0, 2, 0, 0, 0 })), EFI_SUCCESS);
    Advance (30);
    ASSERT_EQ (Sent (0x00), 1u);
    // Association response: capabilities 0x0011, status 0, association ID 1 with its two top bits
    // set (0xC001), then the rates.
    ASSERT_EQ (Chip->Receive (FromAp (0x10, kChipMac.data (), { 0x11, 0, 0, 0, 1, 0xC0, 1, 4, 0x82, 0x84, 0x8B, 0x96 })), EFI_SUCCESS);
    Advance (50);
    ASSERT_EQ (ConnectSignals, 0);                 // waiting for the key handshake
    ASSERT_FALSE (gWifiConnection.PortOpen);
  }

  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Mac = nullptr;
  EFI_80211_GET_NETWORKS_TOKEN             Scan {};
  EFI_80211_GET_NETWORKS_DATA              ScanData {};
  EFI_80211_CONNECT_NETWORK_TOKEN          Connect {};
  EFI_80211_CONNECT_NETWORK_DATA           ConnectData {};
  EFI_80211_NETWORK                        Network {};
  int                                      ScanSignals    = 0;
  int                                      ConnectSignals = 0;
};

TEST_F (HandshakeTimeoutTest, TenSecondsWithoutTheHandshakeEndTheJoin)
{
  Associate ();
  // With the 50 ms at the end of Associate, about 9.05 s have passed since the association
  // response; the next step reaches 12.05 s, so the two checks bracket the ten-second limit.
  Advance (9000);
  EXPECT_EQ (ConnectSignals, 0);
  size_t  Deauths = Sent (0xC0);
  Advance (3000);
  ASSERT_EQ (ConnectSignals, 1);
  EXPECT_TRUE (EFI_ERROR (Connect.Status));
  EXPECT_NE (Connect.ResultCode, ConnectSuccess);
  EXPECT_EQ (Sent (0xC0), Deauths + 1);            // the station left the access point
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  EXPECT_EQ (gWifiConnection.Bss, nullptr);
  EXPECT_FALSE (gWifiConnection.PortOpen);
}

TEST_F (HandshakeTimeoutTest, ADeauthenticationMidHandshakeEndsTheJoin)
{
  Associate ();
  Advance (2000);
  // The body is reason code 2 in little-endian order.
  ASSERT_EQ (Chip->Receive (FromAp (0xC0, kChipMac.data (), { 2, 0 })), EFI_SUCCESS);
  Advance (100);
  ASSERT_EQ (ConnectSignals, 1);
  EXPECT_EQ (Connect.ResultCode, ConnectRefused);
  EXPECT_TRUE (EFI_ERROR (Connect.Status));
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  EXPECT_FALSE (gWifiConnection.PortOpen);
  // Nothing is left running: ten more seconds change nothing.
  Advance (10000);
  // By now 12.1 s have passed since Associate, so a handshake timer still running would have
  // signalled the token a second time.
  EXPECT_EQ (ConnectSignals, 1);
}

}  // namespace
}  // namespace wifitest
