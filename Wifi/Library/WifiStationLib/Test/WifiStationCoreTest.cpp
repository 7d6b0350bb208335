// The station core through Wireless MAC Connection II, driven in virtual
// time against the fake chip adapter: the refusal matrix, the time-outs and
// the link check.
#include "WifiDriverFixture.h"
#include "WmcCaller.h"

namespace wifitest {
namespace {

const uint8_t  kApBssid[6] = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x01 };
const char     kSsid[]     = "lab";

// Builds a 24-byte management header followed by Body. Da goes to address 1 at offset 4 and Sa to
// address 2 at offset 10; Sa is repeated as the BSSID at offset 16, so a frame made here comes
// from the access point itself. Duration and sequence control stay zero. The body starts at offset
// 24, which the fixed offsets in the tests rely on.
std::vector<uint8_t>
ManagementFrame (uint8_t Subtype, const uint8_t *Da, const uint8_t *Sa, std::vector<uint8_t> Body)
{
  std::vector<uint8_t>  Frame (24, 0);
  // This is the whole first frame-control byte, not a bare subtype number: the type bits are zero
  // for management and the subtype sits in the high nibble, so subtype 11, authentication, is
  // 0xB0.
  Frame[0] = Subtype;
  std::memcpy (&Frame[4], Da, 6);
  std::memcpy (&Frame[10], Sa, 6);
  std::memcpy (&Frame[16], Sa, 6);
  Frame.insert (Frame.end (), Body.begin (), Body.end ());
  return Frame;
}

std::vector<uint8_t>
Beacon (const uint8_t *Bssid = kApBssid, const char *Ssid = kSsid)
{
  const uint8_t         Broadcast[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  std::vector<uint8_t>  Body (8, 0);                  // timestamp
  Body.insert (Body.end (), { 100, 0, 0x01, 0x00 });  // interval, ESS
  Body.push_back (0);
  // The length leaves out the terminator: the default name gives the element 0, 3, 'l', 'a', 'b'.
  Body.push_back (uint8_t (std::strlen (Ssid)));
  Body.insert (Body.end (), Ssid, Ssid + std::strlen (Ssid));
  // Channel 1 agrees with the 2412 MHz that Scan puts in the receive status.
  Body.insert (Body.end (), { 3, 1, 1 });              // DS parameter set: channel 1
  return ManagementFrame (0x80, Broadcast, Bssid, Body);
}

using fwemu::WmcCaller;

// Binds the driver and keeps one set of tokens and signal counters in Caller for the length of a
// test. The counters add up, so a second completion of the same kind is expected as 2.
class StationTest : public WifiDriverTest {
protected:
  void SetUp () override
  {
    WifiDriverTest::SetUp ();
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    Mac = Wmc ();
    ASSERT_NE (Mac, nullptr);
    Caller.Init (BS (), kSsid);
  }

  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  // Counts over everything sent since the test began; no test here clears Transmitted, so expected
  // values are running totals. The bytes asked for are 0xB0 authentication, 0x00 association
  // request and 0xC0 deauthentication.
  size_t Sent (uint8_t Subtype) const
  {
    size_t  Count = 0;
    for (const auto &Frame : Chip->Transmitted) {
      Count += (!Frame.empty () && (Frame[0] == Subtype)) ? 1 : 0;
    }
    return Count;
  }

  /// GetNetworks for all networks while the access point beacons.
  void Scan ()
  {
    ASSERT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_SUCCESS);
    // GetNetworks only queues the scan; the chip is asked to scan once time moves on, so the
    // beacon must wait until after this step.
    Advance (10);
    ASSERT_FALSE (Chip->ScannedBands.empty ());
    WIFI_RX_STATUS_RECORD  Status = {};
    Status.Frequency = 2412;
    Status.Signal    = -40;
    // The beacon has to arrive between the start of the scan and ScanCompleted. Outside that
    // window the adapter refuses it with EFI_ABORTED, and the later connect would know no access
    // point.
    ASSERT_EQ (Chip->Receive (Beacon (), &Status), EFI_SUCCESS);
    Chip->Queues ()->Callbacks->ScanCompleted ();
    Advance (100);
    // The exact count of 1 means this helper can run only once in a test, and not after another
    // completed scan.
    ASSERT_EQ (Caller.ScanSignals, 1);
    ASSERT_EQ (Caller.Scan.Status, EFI_SUCCESS);
    ASSERT_NE (Caller.Scan.Result, nullptr);
    // The result list belongs to the caller once the token is signalled, so it is freed here;
    // clearing the pointer keeps a stale address out of the reused token.
    BS ()->FreePool (Caller.Scan.Result);
    Caller.Scan.Result = nullptr;
  }

  /// Scan and join the open network, answering authentication and
  /// association.
  void Join ()
  {
    Scan ();
    ASSERT_EQ (Mac->ConnectNetwork (Mac, &Caller.Connect), EFI_SUCCESS);
    Advance (10);
    ASSERT_EQ (Sent (0xB0), 1u);
    // The body is three little-endian fields: algorithm 0 (open system), transaction 2 (the reply
    // to the station's 1) and status 0 (success).
    ASSERT_EQ (Chip->Receive (ManagementFrame (0xB0, kChipMac.data (), kApBssid, { 0, 0, 2, 0, 0, 0 })), EFI_SUCCESS);
    Advance (30);
    ASSERT_EQ (Sent (0x00), 1u);
    // Capability 0x0001 (ESS), status 0, then association ID 1 with its two top bits set, as the
    // standard sends it: 0xC001, low byte first.
    ASSERT_EQ (Chip->Receive (ManagementFrame (0x10, kChipMac.data (), kApBssid, { 0x01, 0, 0, 0, 1, 0xC0 })), EFI_SUCCESS);
    Advance (50);
    ASSERT_EQ (Caller.ConnectSignals, 1);
    ASSERT_EQ (Caller.Connect.Status, EFI_SUCCESS);
    ASSERT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
    ASSERT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);
  }

  // Asks the child handle's adapter information protocol for the media state. The protocol
  // allocates Block, so the state is copied out before the block is freed.
  EFI_STATUS MediaState ()
  {
    EFI_ADAPTER_INFORMATION_PROTOCOL  *Aip = ProtocolOn<EFI_ADAPTER_INFORMATION_PROTOCOL>(Child (), gEfiAdapterInformationProtocolGuid);
    VOID                              *Block = nullptr;
    UINTN                             Size   = 0;
    EXPECT_EQ (Aip->GetInformation (Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &Size), EFI_SUCCESS);
    EFI_STATUS  State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
    BS ()->FreePool (Block);
    return State;
  }

  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Mac = nullptr;
  WmcCaller                                Caller;
};

// Starts one operation, then issues a second call with other tokens and checks that it is refused
// without disturbing the first. The loop never advances time, so the first operation stays
// pending. A refused GetNetworks gives EFI_ACCESS_DENIED, whereas a refused connect or disconnect
// gives EFI_DEVICE_ERROR when something is pending.
TEST_F (StationTest, OneOperationAtATime)
{
  enum Pending { kNone, kScan, kConnect, kDisconnect };
  struct Case {
    Pending     Before;
    int         Call;          // 0 GetNetworks, 1 ConnectNetwork, 2 DisconnectNetwork
    EFI_STATUS  Result;
  } Cases[] = {
    { kScan,       0, EFI_ACCESS_DENIED }, { kScan,       1, EFI_DEVICE_ERROR }, { kScan,       2, EFI_DEVICE_ERROR },
    { kConnect,    0, EFI_ACCESS_DENIED }, { kConnect,    1, EFI_DEVICE_ERROR }, { kConnect,    2, EFI_DEVICE_ERROR },
    { kDisconnect, 0, EFI_ACCESS_DENIED }, { kDisconnect, 1, EFI_DEVICE_ERROR }, { kDisconnect, 2, EFI_DEVICE_ERROR },
    { kNone,       2, EFI_ACCESS_DENIED },   // nothing to leave
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << "pending " << C.Before << " call " << C.Call);
    // The previous case left its operation pending in these globals. Without the reset the next
    // First call would itself be refused. First and Second also die with each pass, so no pending
    // operation may outlive them into a step that completes tokens.
    gWifiSm.PendingOperation = WIFI_OP_NONE;
    gWifiSm.MachineState     = WifiSmIdle;
    gWifiConnection.Flags    = 0;
    WmcCaller  First, Second;
    First.Init (BS (), kSsid);
    Second.Init (BS (), kSsid);
    switch (C.Before) {
      case kScan:
        ASSERT_EQ (Mac->GetNetworks (Mac, &First.Scan), EFI_SUCCESS);
        break;
      case kConnect:
        ASSERT_EQ (Mac->ConnectNetwork (Mac, &First.Connect), EFI_SUCCESS);
        EXPECT_EQ (First.Connect.Status, EFI_NOT_READY);
        break;
      case kDisconnect:
        // The authenticated flag alone is enough for a disconnect to be accepted; the last case,
        // with no flags set, is refused.
        gWifiConnection.Flags = WIFI_FLAG_AUTHENTICATED;
        ASSERT_EQ (Mac->DisconnectNetwork (Mac, &First.Disconnect), EFI_SUCCESS);
        EXPECT_EQ (First.Disconnect.Status, EFI_NOT_READY);
        break;
      default:
        break;
    }
    // Taken after the first call and compared after the second, so the check holds whatever state
    // the first call chose.
    UINT8  Pending = gWifiSm.PendingOperation;
    UINT8  State   = gWifiSm.MachineState;

    EFI_STATUS  Status;
    EFI_STATUS  TokenStatus;
    if (C.Call == 0) {
      Status      = Mac->GetNetworks (Mac, &Second.Scan);
      TokenStatus = Second.Scan.Status;
    } else if (C.Call == 1) {
      Status      = Mac->ConnectNetwork (Mac, &Second.Connect);
      TokenStatus = Second.Connect.Status;
      EXPECT_EQ (Second.Connect.ResultCode, ConnectFailedReasonUnspecified);
    } else {
      Status      = Mac->DisconnectNetwork (Mac, &Second.Disconnect);
      TokenStatus = Second.Disconnect.Status;
    }
    EXPECT_EQ (Status, C.Result);
    EXPECT_EQ (TokenStatus, C.Result);
    EXPECT_EQ (gWifiSm.PendingOperation, Pending);
    EXPECT_EQ (gWifiSm.MachineState, State);
    // A refusal is reported through the return value and the token status only; the event is not
    // signalled, so a caller must not wait for it.
    EXPECT_EQ (Second.ScanSignals + Second.ConnectSignals + Second.DisconnectSignals, 0);
  }
  gWifiSm.PendingOperation = WIFI_OP_NONE;
  gWifiSm.MachineState     = WifiSmIdle;
  gWifiConnection.Flags    = 0;
}

TEST_F (StationTest, BadTokensLeaveThePendingOperationAlone)
{
  ASSERT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_SUCCESS);
  EFI_80211_GET_NETWORKS_TOKEN  NoData = {};
  // With a scan pending, a good token would get EFI_ACCESS_DENIED here. EFI_DEVICE_ERROR shows
  // that the token is checked before the pending operation; the EFI_INVALID_PARAMETER results
  // below show the same for the other two calls.
  EXPECT_EQ (Mac->GetNetworks (Mac, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ (Mac->GetNetworks (Mac, &NoData), EFI_DEVICE_ERROR);
  EXPECT_EQ (Mac->ConnectNetwork (Mac, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Mac->DisconnectNetwork (Mac, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Mac->DisconnectNetwork (nullptr, &Caller.Disconnect), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_GET_NETWORKS);
  EXPECT_EQ (gWifiSm.GetNetworksToken, &Caller.Scan);

  // The scan still completes into its token.
  Advance (10);
  Chip->Queues ()->Callbacks->ScanCompleted ();
  Advance (100);
  EXPECT_EQ (Caller.ScanSignals, 1);
  EXPECT_EQ (Caller.Scan.Status, EFI_SUCCESS);
  ASSERT_NE (Caller.Scan.Result, nullptr);
  // No beacon was delivered, yet the scan succeeds: an empty result is still an allocated list
  // with a count of 0, and the caller still has to free it.
  EXPECT_EQ (Caller.Scan.Result->NumOfNetworkDesc, 0);
  BS ()->FreePool (Caller.Scan.Result);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);

  // A connect pending survives a NULL connect token too.
  ASSERT_EQ (Mac->ConnectNetwork (Mac, &Caller.Connect), EFI_SUCCESS);
  EXPECT_EQ (Mac->ConnectNetwork (Mac, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gWifiSm.ConnectToken, &Caller.Connect);
  Advance (10);   // no access point known: the connect fails at once
  EXPECT_EQ (Caller.ConnectSignals, 1);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectFailed);
  EXPECT_EQ (Caller.Connect.Status, EFI_DEVICE_ERROR);

  // An SSID of 33 bytes.
  Caller.ScanData.NumOfSSID           = 1;
  // An SSID has at most 32 bytes, so 33 is the first bad length. The call is refused before
  // anything becomes pending.
  Caller.ScanData.SSIDList[0].SSIdLen = 33;
  EXPECT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_DEVICE_ERROR);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);
}

TEST_F (StationTest, ScanFindsTheAccessPoint)
{
  ASSERT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_SUCCESS);
  Advance (10);
  ASSERT_EQ (Chip->ScannedBands.size (), 1u);
  EXPECT_EQ (Chip->ScannedBands[0], (uint32_t)WIFI_BAND_2GHZ);
  // A beacon outside a scan is dropped by the adapter; during the scan it is kept.
  ASSERT_EQ (Chip->Receive (Beacon ()), EFI_SUCCESS);
  Chip->Queues ()->Callbacks->ScanCompleted ();
  Advance (100);
  ASSERT_EQ (Caller.ScanSignals, 1);
  ASSERT_NE (Caller.Scan.Result, nullptr);
  ASSERT_EQ (Caller.Scan.Result->NumOfNetworkDesc, 1);
  // The SSID is compared by its length field, since the array need not hold a terminator.
  EXPECT_EQ (std::string ((char *)Caller.Scan.Result->NetworkDesc[0].Network.SSId.SSId,
                          Caller.Scan.Result->NetworkDesc[0].Network.SSId.SSIdLen), kSsid);
  BS ()->FreePool (Caller.Scan.Result);
  EXPECT_EQ (Chip->Receive (Beacon ()), EFI_ABORTED);

  // A failing StartScan completes the token with the error.
  Chip->FailOperation (fwemu::FakeWifiAdapter::kStartScan, EFI_DEVICE_ERROR, 1);
  // The call itself still succeeds because the chip is asked later; the failure reaches the caller
  // only through the token.
  ASSERT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_SUCCESS);
  Advance (10);
  EXPECT_EQ (Caller.ScanSignals, 2);
  EXPECT_EQ (Caller.Scan.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);
}

TEST_F (StationTest, AuthenticationTimesOutAfterFourFramesOneSecondApart)
{
  // Wall clock at a month's end: the station's time does not come from it.
  EFI_TIME  Time = {};
  Time.Year = 2025; Time.Month = 1; Time.Day = 31; Time.Hour = 23; Time.Minute = 59; Time.Second = 59;
  fw::Dxe ().SetWallClock (Time);

  Scan ();
  ASSERT_EQ (Mac->ConnectNetwork (Mac, &Caller.Connect), EFI_SUCCESS);
  Advance (10);
  EXPECT_EQ (Sent (0xB0), 1u);
  const auto  &First = Chip->Transmitted.back ();
  EXPECT_EQ (std::memcmp (&First[4], kApBssid, 6), 0);
  EXPECT_EQ (std::memcmp (&First[10], kChipMac.data (), 6), 0);
  // Body offset 2, after the 24-byte header and the two algorithm bytes, holds the low byte of the
  // transaction number.
  EXPECT_EQ (First[26], 1);   // transaction 1

  // An authentication reply from another BSS is not taken.
  const uint8_t  Other[6] = { 0x0A, 0x99, 0x99, 0x99, 0x99, 0x99 };
  // The adapter accepts the frame, but the station must ignore it. Had it been taken, the join
  // would go on to association and the second authentication frame below would never be sent.
  ASSERT_EQ (Chip->Receive (ManagementFrame (0xB0, kChipMac.data (), Other, { 0, 0, 2, 0, 0, 0 })), EFI_SUCCESS);

  // One tick before each second is up nothing goes out; on the second the
  // next frame does.
  for (size_t Frames = 2; Frames <= 4; Frames++) {
    Advance (990);
    EXPECT_EQ (Sent (0xB0), Frames - 1);
    Advance (10);
    EXPECT_EQ (Sent (0xB0), Frames);
    EXPECT_EQ (Caller.ConnectSignals, 0);
  }
  // The fourth frame gets its full second too. When it ends, the connect completes instead of a
  // fifth frame going out, about four seconds after the first.
  Advance (990);
  EXPECT_EQ (Caller.ConnectSignals, 0);
  Advance (10);
  EXPECT_EQ (Sent (0xB0), 4u);
  EXPECT_EQ (Caller.ConnectSignals, 1);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectFailureTimeout);
  EXPECT_EQ (Caller.Connect.Status, EFI_TIMEOUT);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);
  ASSERT_FALSE (Chip->StationStates.empty ());
  EXPECT_EQ (Chip->StationStates.back (), std::make_pair (uint32_t (WIFI_STA_NONE), uint32_t (WIFI_STA_NOTEXIST)));
  ASSERT_FALSE (Supplicant.LinkStates.empty ());
  EXPECT_EQ (Supplicant.LinkStates.back (), 0);
  // The time-out takes the join's contexts back without an association
  // change: there never was one.
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kBssInfoChanged], 0u);
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kRemoveInterface], 1u);
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kRemoveChannelContext], 1u);
  Advance (3000);
  EXPECT_EQ (Sent (0xB0), 4u);
}

TEST_F (StationTest, AssociationTimesOutAfterFourRequestsTwoSecondsApart)
{
  Scan ();
  ASSERT_EQ (Mac->ConnectNetwork (Mac, &Caller.Connect), EFI_SUCCESS);
  Advance (10);
  ASSERT_EQ (Chip->Receive (ManagementFrame (0xB0, kChipMac.data (), kApBssid, { 0, 0, 2, 0, 0, 0 })), EFI_SUCCESS);
  Advance (30);
  ASSERT_EQ (Sent (0x00), 1u);
  // The same scheme as for authentication with a period of 2000 ms, and the connect token stays at
  // EFI_NOT_READY throughout.
  for (size_t Requests = 2; Requests <= 4; Requests++) {
    Advance (1990);
    EXPECT_EQ (Sent (0x00), Requests - 1);
    Advance (10);
    EXPECT_EQ (Sent (0x00), Requests);
    EXPECT_EQ (Caller.Connect.Status, EFI_NOT_READY);
  }
  // Then the station leaves (one deauthentication) and the connect times out.
  Advance (2010);
  EXPECT_EQ (Sent (0xC0), 1u);
  Advance (1000);
  EXPECT_EQ (Caller.ConnectSignals, 1);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectFailureTimeout);
  EXPECT_EQ (Caller.Connect.Status, EFI_TIMEOUT);
  EXPECT_EQ (Sent (0x00), 4u);
  EXPECT_EQ (Supplicant.LinkStates.back (), 0);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kBssInfoChanged], 0u);
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kRemoveInterface], 1u);
}

TEST_F (StationTest, JoinThenLoseTheLinkWhenBeaconsStop)
{
  Join ();
  EXPECT_EQ (Supplicant.LinkStates, (std::vector<uint8_t>{ 2, 3, 4 }));
  EXPECT_EQ (MediaState (), EFI_SUCCESS);

  // Beacons every second keep the link.
  for (int Second = 0; Second < 20; Second++) {
    Chip->Receive (Beacon ());
    Advance (1000);
  }
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);

  // The link is checked every 5 s.  A last beacon, taken by a check; then
  // silence: the third check without a beacon, 15 s on, ends the link.
  Chip->Receive (Beacon ());
  // Steps until LinkTicks is back at 0, which means a check has just run. Tick == 0 forces at
  // least one step in case the counter is already 0, and the limit of 600 steps (6 s) outlasts one
  // 5 s period. The timing below starts from this point.
  for (int Tick = 0; (Tick < 600) && (gWifiConnection.LinkTicks != 0 || Tick == 0); Tick++) {
    Advance (10);
  }
  ASSERT_EQ (gWifiConnection.LinkTicks, 0u);
  ASSERT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);
  Advance (14990);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);
  Advance (10);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  EXPECT_EQ (MediaState (), EFI_NO_MEDIA);
  EXPECT_EQ (Supplicant.LinkStates.back (), 0);
  EXPECT_EQ (Chip->StationStates.back (), std::make_pair (uint32_t (WIFI_STA_NONE), uint32_t (WIFI_STA_NOTEXIST)));
}

TEST_F (StationTest, DisconnectLeavesTheNetwork)
{
  Join ();
  ASSERT_EQ (Mac->DisconnectNetwork (Mac, &Caller.Disconnect), EFI_SUCCESS);
  EXPECT_EQ (Caller.Disconnect.Status, EFI_NOT_READY);
  // The deauthentication goes out at once, but the token is completed only after a further wait of
  // about a second.
  Advance (10);
  EXPECT_EQ (Sent (0xC0), 1u);
  Advance (1100);
  EXPECT_EQ (Caller.DisconnectSignals, 1);
  EXPECT_EQ (Caller.Disconnect.Status, EFI_SUCCESS);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  EXPECT_EQ (MediaState (), EFI_NO_MEDIA);

  // Not joined any more: a second disconnect is refused.
  EXPECT_EQ (Mac->DisconnectNetwork (Mac, &Caller.Disconnect), EFI_ACCESS_DENIED);
  EXPECT_EQ (Caller.Disconnect.Status, EFI_ACCESS_DENIED);
}

TEST_F (StationTest, StopWhileJoinedLeavesTheNetworkBeforeTheAdapterStops)
{
  Join ();
  // The cleared list and the saved count separate what the unbind does from what the join already
  // did.
  Chip->StationStates.clear ();
  uint64_t  BssChanges = Chip->Calls[fwemu::FakeWifiAdapter::kBssInfoChanged];

  // The chip fails the test on any operation after its stop; the adapter
  // must still hear the station leave.
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_TRUE (Chip->Stopped ());
  EXPECT_EQ (Chip->CallsAfterStop, std::vector<std::string>{});
  EXPECT_EQ (Chip->StationStates, (std::vector<std::pair<uint32_t, uint32_t>>{ { WIFI_STA_NONE, WIFI_STA_NOTEXIST } }));
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kBssInfoChanged], BssChanges + 1);
  EXPECT_EQ (Chip->Calls[fwemu::FakeWifiAdapter::kRemoveInterface], 1u);
  EXPECT_EQ (gWifiStation.Ops, nullptr);
  EXPECT_EQ (Supplicant.LinkStates.back (), 0);
}

}  // namespace
}  // namespace wifitest
