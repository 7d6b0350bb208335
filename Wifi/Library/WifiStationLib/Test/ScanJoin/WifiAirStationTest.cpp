// The station started on the emulated air and driven through Wireless MAC
// Connection II in virtual time: GetNetworks per band and unified, joining
// and leaving, the failure scripts, and what the adapter is left holding.
#include "ScanJoinFixture.h"
#include "../StationTestImage.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

namespace scanjoin {
namespace {

// The BSSIDs of the access points in these tests. kQuiet also serves as a wrong destination in
// forged frames, and kRogue is not given to an access point here: it appears as the transmitter or
// BSSID of frames the station must ignore.
const MacAddress  kOffice = { 0x0A, 0x0F, 0x0F, 0x00, 0x00, 0x06 };
const MacAddress  kLab    = { 0x0A, 0x1A, 0xB0, 0x00, 0x00, 0x24 };
const MacAddress  kQuiet  = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x0B };
const MacAddress  kRogue  = { 0x0A, 0xBA, 0xD0, 0x00, 0x00, 0x01 };

// Notify function shared by the three token events. Context is the address of an int counter in
// the fixture, so the fixture must outlive the events' last signal.
VOID EFIAPI
CountSignal (EFI_EVENT, VOID *Context)
{
  (*static_cast<int *>(Context))++;
}

// HT Capabilities body of 26 bytes: capability word 0x016E in little-endian order, A-MPDU byte
// 0x1B (27 = 6 x 4 + 3), then an MCS set whose first two bytes are 0xFF, meaning MCS 0 to 15 and
// so two spatial streams. The rest stays zero.
Bytes
HtCapElement ()
{
  Bytes  E = { 0x6E, 0x01, 0x1B, 0xFF, 0xFF };
  E.resize (26, 0);
  return E;
}

// HT Operation body of 22 bytes. The low two bits of byte 1 give the secondary channel's place (1
// is above the primary) and 0x04 permits widths over 20 MHz. With primary 6 and offset 1, the 40
// MHz channel is centred 10 MHz above 2437, at 2447 MHz, which the join test expects.
Bytes
HtOperElement (uint8_t Primary, uint8_t Offset)
{
  Bytes  E (22, 0);
  E[0] = Primary;
  E[1] = uint8_t (Offset | 0x04);
  return E;
}

// An open 2.4 GHz network with HT: no RSN body is set. The signal of -45 is what the scan test
// reads back as quality 55.
fwair::AirApConfig
OfficeAp ()
{
  fwair::AirApConfig  C;
  C.Bssid   = kOffice;
  C.Ssid    = "office";
  C.Channel = 6;
  C.HtCap   = HtCapElement ();
  C.HtOper  = HtOperElement (6, 1);
  C.Signal  = -45;
  return C;
}

// A 5 GHz network with CCMP (4) and a pre-shared key (AKM 2). Capability 0x0011 is ESS plus
// privacy. In the rates the top bit marks a basic rate, so 0x8C is 12 x 500 kb/s = 6 Mb/s, basic.
// VHT Operation gives width 1 and centre channel 42, which is 80 MHz around 5210 MHz; the MCS map
// 0xFFFA allows two streams.
fwair::AirApConfig
LabAp ()
{
  fwair::AirApConfig  C;
  C.Bssid      = kLab;
  C.Ssid       = "lab5";
  C.Channel    = 36;
  C.Band       = 1;
  C.Capability = 0x0011;
  C.Rates      = { 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C };
  C.Rsn        = RsnBody (4, { 4 }, { 2 });
  C.Rsn.insert (C.Rsn.end (), { 0, 0 });               // RSN capabilities
  C.HtCap      = HtCapElement ();
  C.HtOper     = HtOperElement (36, 1);
  C.VhtCap     = { 0xB2, 0x01, 0x80, 0x0F, 0xFA, 0xFF, 0, 0, 0xFA, 0xFF, 0, 0 };
  C.VhtOper    = { 1, 42, 0, 0xFC, 0xFF };
  C.Signal     = -70;
  return C;
}

// A test scripts the access points, calls Start, then scans and connects through Mac, moving
// virtual time forward so that timers and replies can run. Results come back in the Caller tokens
// and the signal counters, while Adapter and the access points record what the station did. Start
// must come before any use of Mac or Adapter. A test that stops the station itself must clear
// Started.
class AirStationTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    // The station keeps its state in globals, so they are reset before anything is installed;
    // otherwise one test would start with the state of the test before it.
    wifitest::ResetStationGlobals (BS (), ST (), RT ());

    ASSERT_EQ (wifitest::InstallTestImage (&Image, &LoadedImage), EFI_SUCCESS);
    std::memset (&Binding, 0, sizeof (Binding));
    Binding.ImageHandle         = Image;
    Binding.DriverBindingHandle = Image;
    ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);

    // The medium takes its time from the virtual clock, so recorded frame times move with Advance
    // and not with the wall clock.
    Air.Clock = [] { return fw::Dxe ().NowNs (); };
    const char  *Dir = std::getenv ("FW_BINARY_DIR");
    // One capture per test, named after the test, in FW_BINARY_DIR or in the current directory
    // when that variable is not set.
    PcapPath = std::string ((Dir != nullptr) ? Dir : ".") + "/" +
               ::testing::UnitTest::GetInstance ()->current_test_info ()->name () + ".pcap";
    ASSERT_TRUE (Air.RecordTo (PcapPath));
    Office = &Air.AddAccessPoint (OfficeAp ());
    Lab    = &Air.AddAccessPoint (LabAp ());
    // A third access point that sends no beacons. It is on the air but is not expected in a list,
    // which is why the plain scans below count two networks.
    fwair::AirApConfig  Quiet = OfficeAp ();
    Quiet.Bssid   = kQuiet;
    Quiet.Ssid    = "quiet";
    Quiet.Channel = 11;
    Air.AddAccessPoint (Quiet).Script.Beaconing = false;

    Caller.ScanData = {};
    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &ScanSignals, &Caller.Scan.Event);
    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &ConnectSignals, &Caller.Connect.Event);
    BS ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &DisconnectSignals, &Caller.Disconnect.Event);
    Caller.Scan.Data           = &Caller.ScanData;
    Caller.Connect.Data        = &Caller.ConnectData;
    // ConnectData points at Caller.Network, so Target can change the wanted network in place and
    // the connect token needs no further setup.
    Caller.ConnectData.Network = &Caller.Network;
    Target ("office");
  }

  // The order matters. The station is stopped while its adapter still exists, and the pool is
  // compared before the adapter goes, because PoolBefore was counted with the adapter already
  // built. A test that stopped the station and cleared Started skips both steps.
  void TearDown () override
  {
    if (Started) {
      EXPECT_EQ (Ieee80211_Stop (), EFI_SUCCESS);
      EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), PoolBefore) << "the station left pool blocks behind";
    }
    Adapter.reset ();
    FreeAllMemPagePools ();
    Air.StopRecording ();
    fw::DxeTest::TearDown ();
  }

  // Builds the radio, then the adapter, then starts the station on it. Adjust runs last on the
  // radio, so it can override the other arguments. The ASSERTs return from Start alone: a failure
  // is recorded, but the calling test runs on.
  void Start (UINT32 UnifiedScan = 0, bool Only24 = false, const std::function<void (fwair::AirRadio &)> &Adjust = {})
  {
    fwair::AirRadio  Radio = fwair::AirRadio::DualBand ();
    Radio.UnifiedScan = UnifiedScan;
    if (Only24) {
      Radio.Channels[WIFI_BAND_5GHZ].clear ();
    }

    if (Adjust) {
      Adjust (Radio);
    }
    // Without this reset the assignment below would build the new adapter while the old one was
    // still on the air, as make_unique runs before the old object is released.
    Adapter.reset ();
    Adapter    = std::make_unique<fwair::AirWifiAdapter>(Air, kStationMac, Radio);
    // Counted after the adapter is built and before the station starts, so that the difference at
    // teardown is the station's own.
    PoolBefore = fw::Dxe ().PoolBlocksInUse ();
    ASSERT_EQ (Ieee80211_Start (&Binding, Adapter->Ops (), Adapter->Nic ()), EFI_SUCCESS);
    Started = true;
    ASSERT_EQ (BS ()->HandleProtocol (Ieee80211_Handle (), &gEfiWiFi2ProtocolGuid, (VOID **)&Mac), EFI_SUCCESS);
  }

  // Chooses the network for the next Connect. The record is cleared first, so going from "office"
  // to "lab5" leaves no "ce" behind the shorter name. The name must fit the SSId array, since its
  // length is not checked here.
  void Target (const std::string &Ssid)
  {
    Caller.Network         = {};
    Caller.Network.BSSType = IeeeInfrastructureBSS;
    Caller.Network.SSId.SSIdLen = uint8_t (Ssid.size ());
    std::memcpy (Caller.Network.SSId.SSId, Ssid.data (), Ssid.size ());
  }

  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  /// GetNetworks; the networks listed (empty when it failed).
  std::vector<ParsedNetwork> GetNetworks (EFI_STATUS Expected = EFI_SUCCESS, uint64_t Ms = 200)
  {
    // Signals are compared as a difference, so the helper can run many times in a test. It demands
    // exactly one completion within Ms.
    int  Signals = ScanSignals;
    Caller.Scan.Result = nullptr;
    // The call itself must succeed even when Expected is an error: a failed scan is reported
    // later, through the token's Status and event.
    EXPECT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_SUCCESS);
    Advance (Ms);
    EXPECT_EQ (ScanSignals, Signals + 1);
    EXPECT_EQ (Caller.Scan.Status, Expected);
    std::vector<ParsedNetwork>  List;
    if (Caller.Scan.Result != nullptr) {
      bool  Ok;
      List = ReadNetworksResult (Caller.Scan.Result, PoolDataSize (Caller.Scan.Result), &Ok);
      EXPECT_TRUE (Ok);
      // The result buffer belongs to the caller. Left unfreed, it would count as a block leaked by
      // the station in TearDown.
      BS ()->FreePool (Caller.Scan.Result);
      Caller.Scan.Result = nullptr;
    }
    return List;
  }

  // Asserts only that the request was accepted; the outcome is left to the test. A short Ms stops
  // the clock in the middle of a join, so that the state in between can be examined.
  void Connect (uint64_t Ms = 200)
  {
    ASSERT_EQ (Mac->ConnectNetwork (Mac, &Caller.Connect), EFI_SUCCESS);
    Advance (Ms);
  }

  // Counts logged frames by their first frame control byte and by the transmitter address at
  // offset 10. The values used here are 0x00 association request, 0x50 probe response, 0xB0
  // authentication and 0xC0 deauthentication. Frames shorter than the 24-byte header are passed
  // over before the address is read.
  size_t OnAir (uint8_t Subtype, const MacAddress &From) const
  {
    size_t  Count = 0;
    for (const Bytes &F : Air.Log) {
      Count += ((F.size () >= 24) && (F[0] == Subtype) && std::equal (From.begin (), From.end (), F.begin () + 10)) ? 1 : 0;
    }
    return Count;
  }

  // Searches from the newest frame back and returns null when none matches. The pointer leads into
  // Air.Log, so use it before the log is cleared or more frames are sent.
  const Bytes *LastOnAir (uint8_t Subtype, const MacAddress &From) const
  {
    for (auto It = Air.Log.rbegin (); It != Air.Log.rend (); ++It) {
      if ((It->size () >= 24) && ((*It)[0] == Subtype) && std::equal (From.begin (), From.end (), It->begin () + 10)) {
        return &*It;
      }
    }
    return nullptr;
  }

  /// A management frame forged on the air: Transmitter and BSSID, to Destination.
  void Forge (uint8_t Subtype, const MacAddress &Destination, const MacAddress &Transmitter, const MacAddress &Bss, const Bytes &Body,
              uint16_t Frequency = 2437)
  {
    // The header holds the destination at offset 4, the transmitter at 10 and the BSSID at 16.
    // Passing the last two separately lets a test make them disagree. The default frequency, 2437
    // MHz, is channel 6, where "office" is.
    Bytes  F (24, 0);
    F[0] = Subtype;
    std::memcpy (&F[4], Destination.data (), 6);
    std::memcpy (&F[10], Transmitter.data (), 6);
    std::memcpy (&F[16], Bss.data (), 6);
    F.insert (F.end (), Body.begin (), Body.end ());
    Air.FromAir (F, Frequency);
  }

  // Covers contexts, interfaces and their assignments. LiveStation is not part of it; tests that
  // expect the station entry to be gone check that themselves.
  void ExpectAdapterHoldsNothing ()
  {
    EXPECT_EQ (Adapter->LiveChannelContexts, 0);
    EXPECT_EQ (Adapter->LiveInterfaces, 0);
    EXPECT_EQ (Adapter->LiveAssignments, 0);
  }

  // Joins the network chosen by Target, "office" unless changed. It expects ConnectSignals to
  // reach exactly 1, so it suits the first connect of a test and not a later one.
  void Join ()
  {
    ASSERT_EQ (GetNetworks ().size (), 2u);
    Connect ();
    ASSERT_EQ (ConnectSignals, 1);
    ASSERT_EQ (Caller.Connect.Status, EFI_SUCCESS);
    ASSERT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
    ASSERT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);
  }

  // The tokens live in the fixture because the station writes Status, ResultCode and Result into
  // them after the request has returned.
  struct {
    EFI_80211_GET_NETWORKS_TOKEN        Scan {};
    EFI_80211_GET_NETWORKS_DATA         ScanData {};
    EFI_80211_CONNECT_NETWORK_TOKEN     Connect {};
    EFI_80211_CONNECT_NETWORK_DATA      ConnectData {};
    EFI_80211_NETWORK                   Network {};
    EFI_80211_DISCONNECT_NETWORK_TOKEN  Disconnect {};
  } Caller;
  int  ScanSignals = 0, ConnectSignals = 0, DisconnectSignals = 0;

  EFI_HANDLE                               Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                LoadedImage;
  EFI_DRIVER_BINDING_PROTOCOL              Binding;
  fwemu::FakeSupplicant                    Supplicant;
  // Declared before Adapter, which is built on it, so that the adapter is destroyed first.
  fwair::WifiAirMedium                     Air;
  // Addresses of the access points that Air returned in SetUp. Tests change their Script and
  // Config through these, also while the station runs.
  fwair::AirAccessPoint                    *Office = nullptr;
  fwair::AirAccessPoint                    *Lab    = nullptr;
  std::unique_ptr<fwair::AirWifiAdapter>   Adapter;
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Mac = nullptr;
  std::string                              PcapPath;
  size_t                                   PoolBefore = 0;
  // True from a successful start until the station is stopped. If it stayed true after a test's
  // own stop, TearDown would stop the station again.
  bool                                     Started    = false;
};

TEST_F (AirStationTest, GetNetworksPerBand)
{
  Start (0);
  std::vector<ParsedNetwork>  List = GetNetworks ();
  ASSERT_EQ (List.size (), 2u);
  EXPECT_EQ (List[0].Ssid, "office");
  // Quality is the signal plus 100: -45 gives 55 here, and -70 gives 30 for "lab5".
  EXPECT_EQ (List[0].Quality, 55);
  EXPECT_TRUE (List[0].AkmTypes.empty ());
  EXPECT_TRUE (List[0].CipherTypes.empty ());
  EXPECT_EQ (List[1].Ssid, "lab5");
  EXPECT_EQ (List[1].Quality, 30);
  EXPECT_EQ (List[1].AkmTypes, std::vector<uint8_t> ({ 2 }));
  EXPECT_EQ (List[1].CipherTypes, std::vector<uint8_t> ({ 4 }));

  // Without unified scanning one request becomes two adapter scans, 2.4 GHz first and 5 GHz
  // second, with 13 and 24 channels.
  ASSERT_EQ (Adapter->Scans.size (), 2u);
  EXPECT_EQ (Adapter->Scans[0].Band, (uint32_t)WIFI_BAND_2GHZ);
  EXPECT_EQ (Adapter->Scans[0].Frequencies.size (), 13u);
  EXPECT_EQ (Adapter->Scans[1].Band, (uint32_t)WIFI_BAND_5GHZ);
  EXPECT_EQ (Adapter->Scans[1].Frequencies.size (), 24u);
  EXPECT_FALSE (Adapter->Scans[0].Directed);

  // A second scan flushes the cache: the network that stopped beaconing is gone.
  Lab->Script.Beaconing = false;
  List = GetNetworks ();
  ASSERT_EQ (List.size (), 1u);
  EXPECT_EQ (List[0].Ssid, "office");
}

TEST_F (AirStationTest, GetNetworksUnified)
{
  Start (1);
  std::vector<ParsedNetwork>  List = GetNetworks ();
  ASSERT_EQ (List.size (), 2u);
  EXPECT_EQ (List[0].Ssid, "office");
  EXPECT_EQ (List[1].Ssid, "lab5");
  ASSERT_EQ (Adapter->Scans.size (), 1u);
  EXPECT_EQ (Adapter->Scans[0].Frequencies.size (), 13u + 24u);

  // A unified scan whose start fails completes with the error, and the
  // next request is served.
  Adapter->Fail (fwair::AirWifiAdapter::kStartScan, EFI_DEVICE_ERROR, 1);
  EXPECT_TRUE (GetNetworks (EFI_DEVICE_ERROR).empty ());
  // The failed start must leave no operation pending. The failure was armed for one call, so the
  // next scan goes through.
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);
  EXPECT_EQ (GetNetworks ().size (), 2u);
}

// The adapter withholds the scan completion, so the station's own timer has to end the request.
// Nothing may complete in the first 5 s. The unified request has to end by 11 s and the per-band
// one by 21 s, as it waits for two scans in turn. Networks heard meanwhile are still listed.
TEST_F (AirStationTest, ALostScanEndsAtItsDeadline)
{
  for (UINT32 Unified : { 0u, 1u }) {
    SCOPED_TRACE (Unified);
    Start (Unified);
    Adapter->LoseScanCompletion = true;
    ASSERT_EQ (Mac->GetNetworks (Mac, &Caller.Scan), EFI_SUCCESS);
    Advance (5000);
    EXPECT_EQ (Caller.Scan.Status, EFI_NOT_READY);
    Advance (Unified ? 6000 : 16000);
    ASSERT_EQ (Caller.Scan.Status, EFI_SUCCESS);
    bool  Ok;
    EXPECT_EQ (ReadNetworksResult (Caller.Scan.Result, PoolDataSize (Caller.Scan.Result), &Ok).size (), 2u);
    BS ()->FreePool (Caller.Scan.Result);
    Adapter->LoseScanCompletion = false;
    EXPECT_EQ (GetNetworks ().size (), 2u);
    EXPECT_EQ (Ieee80211_Stop (), EFI_SUCCESS);
    Started = false;
    ScanSignals = 0;
  }
}

TEST_F (AirStationTest, DirectedScans)
{
  for (UINT32 Unified : { 0u, 1u }) {
    SCOPED_TRACE (Unified);
    Start (Unified);
    // An absent SSID: the first pass and three retries, then EFI_NOT_FOUND.
    Caller.ScanData.NumOfSSID           = 1;
    Caller.ScanData.SSIDList[0].SSIdLen = 5;
    std::memcpy (Caller.ScanData.SSIDList[0].SSId, "ghost", 5);
    GetNetworks (EFI_NOT_FOUND, 1000);
    // Four passes in total: four scans when unified, and eight when each pass takes the two bands
    // one after the other.
    ASSERT_EQ (Adapter->Scans.size (), Unified ? 4u : 8u);
    for (const auto &Scan : Adapter->Scans) {
      EXPECT_TRUE (Scan.Directed);
      EXPECT_EQ (Scan.Ssid, "ghost");
      ASSERT_GE (Scan.Ie.size (), 2u);
      EXPECT_EQ (Scan.Ie[0], 1);                     // supported rates first
    }

    // A present one answers the probe.
    Adapter->Scans.clear ();
    Caller.ScanData.SSIDList[0].SSIdLen = 4;
    std::memcpy (Caller.ScanData.SSIDList[0].SSId, "lab5", 4);
    std::vector<ParsedNetwork>  List = GetNetworks ();
    EXPECT_EQ (Adapter->Scans.size (), Unified ? 1u : 2u);
    ASSERT_FALSE (List.empty ());
    // The log still holds the "ghost" passes of this round, so a count of one also shows that
    // "lab5" did not answer a probe for another name.
    EXPECT_EQ (OnAir (0x50, kLab), Unified ? 1u : 1u);
    bool  Found = false;
    // The list may also hold networks heard by their beacons, so the wanted name is searched for
    // and the size is not fixed.
    for (const auto &N : List) {
      Found |= (N.Ssid == "lab5");
    }
    EXPECT_TRUE (Found);
    EXPECT_EQ (Ieee80211_Stop (), EFI_SUCCESS);
    Started = false;
    ScanSignals = 0;
    Air.Log.clear ();
    Caller.ScanData = {};
  }
}

// With no 5 GHz channels the retries must still run: one first pass and three retries on a single
// band make four scans.
TEST_F (AirStationTest, DirectedScanRetriesOnA24GHzOnlyRadio)
{
  Start (0, true);
  Caller.ScanData.NumOfSSID           = 1;
  Caller.ScanData.SSIDList[0].SSIdLen = 5;
  std::memcpy (Caller.ScanData.SSIDList[0].SSId, "ghost", 5);
  Advance (6000);                                  // an old last action
  GetNetworks (EFI_NOT_FOUND, 1000);
  EXPECT_EQ (Adapter->Scans.size (), 4u);
  for (const auto &Scan : Adapter->Scans) {
    EXPECT_EQ (Scan.Band, (uint32_t)WIFI_BAND_2GHZ);
  }
}

TEST_F (AirStationTest, JoinAnOpenNetworkAndLeaveIt)
{
  Start ();
  Join ();
  EXPECT_EQ (Office->StateOf (kStationMac), fwair::AirAccessPoint::PeerState::Associated);
  EXPECT_EQ (Adapter->LiveChannelContexts, 1);
  EXPECT_EQ (Adapter->LiveInterfaces, 1);
  EXPECT_EQ (Adapter->LiveAssignments, 1);
  EXPECT_EQ (Adapter->LiveStation, 1);
  using State = std::pair<uint32_t, uint32_t>;
  // The state changes the adapter recorded, in order, with the step from 1 to 2 expected twice.
  // The whole list is compared, so a missing, extra or reordered change fails.
  EXPECT_EQ (Adapter->StationStates, (std::vector<State> { { 0, 1 }, { 1, 2 }, { 1, 2 }, { 2, 3 } }));
  ASSERT_EQ (Adapter->ChannelContexts.size (), 1u);
  EXPECT_EQ (Adapter->ChannelContexts[0].Def.Width, (UINT32)WIFI_WIDTH_40);
  EXPECT_EQ (Adapter->ChannelContexts[0].Def.CenterFrequency1, 2447u);
  ASSERT_FALSE (Adapter->BssChanges.empty ());
  EXPECT_TRUE (Adapter->BssChanges.back ().Assoc);
  EXPECT_EQ (Adapter->BssChanges.back ().Aid, 1);

  // The request: open capability, SSID, the merged rates, HT, nothing of security.
  const Bytes  *Request = LastOnAir (0x00, kStationMac);
  ASSERT_NE (Request, nullptr);
  // 0x0401 is ESS (0x0001) plus short slot time (0x0400). The privacy bit 0x0010 is absent because
  // the network is open.
  EXPECT_EQ ((*Request)[24] | ((*Request)[25] << 8), 0x0401);
  EXPECT_EQ ((*Request)[26], 70);
  EXPECT_EQ (Bytes (Request->begin () + 28, Request->begin () + 36), (Bytes { 0, 6, 'o', 'f', 'f', 'i', 'c', 'e' }));
  EXPECT_EQ ((*Request)[36], 1);
  EXPECT_EQ ((*Request)[37], 8);
  EXPECT_EQ ((*Request)[46], 45);
  // Elements start at byte 28. The SSID takes 2 + 6 bytes to 36, the rates 2 + 8 to 46, and HT
  // Capabilities 2 + 26 to 74. The exact size shows that nothing, such as an RSN element, follows.
  EXPECT_EQ (Request->size (), 46u + 28u);
  EXPECT_EQ (Office->AssocStatuses, std::vector<uint16_t> ({ 0 }));
  EXPECT_EQ (gWifiConnection.ApStation.Aid, 1);
  EXPECT_TRUE (gWifiConnection.ApStation.HtCap.HtSupported);

  ASSERT_EQ (Mac->DisconnectNetwork (Mac, &Caller.Disconnect), EFI_SUCCESS);
  Advance (2000);
  EXPECT_EQ (DisconnectSignals, 1);
  EXPECT_EQ (Caller.Disconnect.Status, EFI_SUCCESS);
  EXPECT_EQ (Office->LeaveFrames.size (), 1u);
  EXPECT_EQ (Office->StateOf (kStationMac), fwair::AirAccessPoint::PeerState::None);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  EXPECT_EQ (gWifiConnection.Bss, nullptr);
  ExpectAdapterHoldsNothing ();
  EXPECT_EQ (Adapter->LiveStation, 0);

  // The record of the air opens as 802.11 and holds every frame.
  Air.StopRecording ();
  // Recording was stopped just above, so the capture is complete before it is read back. Link type
  // 105 is plain 802.11 with no radio header.
  bool      Ok;
  uint32_t  LinkType = 0;
  auto      Records  = fwair::AirPcap::Read (PcapPath, &Ok, &LinkType);
  ASSERT_TRUE (Ok);
  EXPECT_EQ (LinkType, 105u);
  ASSERT_EQ (Records.size (), Air.Log.size ());
  for (size_t I = 0; I < Records.size (); I++) {
    EXPECT_EQ (Records[I].Frame, Air.Log[I]);
    if (I > 0) {
      EXPECT_GE (Records[I].TimeNs, Records[I - 1].TimeNs);
    }
  }

  // Where tshark is installed, it dissects every frame without complaint.
  if (std::system ("tshark -v > /dev/null 2>&1") == 0) {
    std::string  Command = "tshark -r '" + PcapPath + "' -V 2>/dev/null";
    std::FILE    *Out    = popen (Command.c_str (), "r");
    ASSERT_NE (Out, nullptr);
    std::string  Text;
    char         Line[512];
    while (std::fgets (Line, sizeof (Line), Out) != nullptr) {
      Text += Line;
    }
    EXPECT_EQ (pclose (Out), 0);
    EXPECT_EQ (Text.find ("Malformed"), std::string::npos) << Text;
    size_t  Frames = 0;
    // The search needs a line break before "Frame ", so it misses a heading at the very start of
    // the text; the check below adds that one.
    for (size_t At = Text.find ("\nFrame "); At != std::string::npos; At = Text.find ("\nFrame ", At + 1)) {
      Frames++;
    }
    EXPECT_EQ (Frames + (Text.rfind ("Frame ", 0) == 0 ? 1 : 0), Records.size ());
    EXPECT_NE (Text.find ("Association Response"), std::string::npos);
  }
}

// The elements a management frame carries, from its body's first element.
std::map<uint8_t, Bytes>
ElementsOf (const Bytes &Frame, size_t First)
{
  std::map<uint8_t, Bytes>  Elements;
  // Each step moves past the id, the length and the body: "office" at 28 has length 6, so the next
  // element is at 36. An element that would run past the end stops the walk. When an id occurs
  // twice, the later body replaces the earlier one.
  for (size_t At = First; At + 2 <= Frame.size () && At + 2 + Frame[At + 1] <= Frame.size (); At += 2 + Frame[At + 1]) {
    Elements[Frame[At]] = Bytes (Frame.begin () + At + 2, Frame.begin () + At + 2 + Frame[At + 1]);
  }

  return Elements;
}

// Reads a little-endian word. The caller must make sure that four bytes exist from At.
uint32_t
Word32 (const Bytes &B, size_t At)
{
  return uint32_t (B[At]) | (uint32_t (B[At + 1]) << 8) | (uint32_t (B[At + 2]) << 16) | (uint32_t (B[At + 3]) << 24);
}

TEST_F (AirStationTest, ManagementFramesCarryTheirFixedFields)
{
  Start ();
  Join ();

  // Authentication: duration 442, the sequence number restarted at 0,
  // open system, transaction 1, status 0; 30 bytes.
  Bytes  Auth = { 0xB0, 0x00, 0xBA, 0x01 };
  Auth.insert (Auth.end (), kOffice.begin (), kOffice.end ());
  Auth.insert (Auth.end (), kStationMac.begin (), kStationMac.end ());
  Auth.insert (Auth.end (), kOffice.begin (), kOffice.end ());
  Auth.insert (Auth.end (), { 0x00, 0x00, 0, 0, 1, 0, 0, 0 });
  ASSERT_NE (LastOnAir (0xB0, kStationMac), nullptr);
  EXPECT_EQ (*LastOnAir (0xB0, kStationMac), Auth);

  // Association request: duration 442, the next sequence number; its HT
  // Capabilities are the band's with SM power save disabled (3), the
  // A-MPDU byte density x 4 + factor and the band's MCS set.
  const Bytes  *Request = LastOnAir (0x00, kStationMac);
  ASSERT_NE (Request, nullptr);
  EXPECT_EQ (Bytes (Request->begin () + 2, Request->begin () + 4), (Bytes { 0xBA, 0x01 }));
  // The sequence number sits above a 4-bit fragment number, so 0x0010 is number 1. Authentication
  // used 0, and the deauthentication below carries 0x0020, number 2.
  EXPECT_EQ (Bytes (Request->begin () + 22, Request->begin () + 24), (Bytes { 0x10, 0x00 }));
  auto  Elements = ElementsOf (*Request, 28);
  ASSERT_EQ (Elements.count (45), 1u);
  const Bytes  &Ht = Elements[45];
  ASSERT_EQ (Ht.size (), 26u);
  EXPECT_EQ (Ht[0] | (Ht[1] << 8), 0x01E2 | 0x000C);
  EXPECT_EQ (Ht[2], 6 * 4 + 3);
  EXPECT_EQ (Bytes (Ht.begin () + 3, Ht.begin () + 6), (Bytes { 0xFF, 0xFF, 0x00 }));
  EXPECT_EQ (Ht[3 + 12], 0x01);                                    // the MCS set's transmit parameters
  EXPECT_EQ (Elements.count (191), 0u);                            // no VHT on 2.4 GHz

  // Deauthentication on leaving: duration 314, reason 1; 26 bytes.
  ASSERT_EQ (Mac->DisconnectNetwork (Mac, &Caller.Disconnect), EFI_SUCCESS);
  Advance (2000);
  Bytes  Deauth = { 0xC0, 0x00, 0x3A, 0x01 };
  Deauth.insert (Deauth.end (), kOffice.begin (), kOffice.end ());
  Deauth.insert (Deauth.end (), kStationMac.begin (), kStationMac.end ());
  Deauth.insert (Deauth.end (), kOffice.begin (), kOffice.end ());
  Deauth.insert (Deauth.end (), { 0x20, 0x00, 1, 0 });
  ASSERT_NE (LastOnAir (0xC0, kStationMac), nullptr);
  EXPECT_EQ (*LastOnAir (0xC0, kStationMac), Deauth);
}

TEST_F (AirStationTest, VhtBeamformeeBitsFollowTheAccessPoint)
{
  // The band: SU and MU beamformee (bits 12 and 20) and a beamformee STS
  // count of 3 (bits 13-15).
  const struct {
    const char  *Name;
    uint32_t    ApCap;         // the access point's VHT capability word
    bool        SuBeamformee, MuBeamformee;
    uint32_t    Sts;
    uint8_t     Akm;           // the AKM suite type the access point offers
  } kCases[] = {
    { "no beamformer",                   0x0F8001B2,              false, false, 0, 2 },
    { "SU beamformer, sounding field 1", 0x0F8109B2,              true,  false, 1, 2 },
    { "SU and MU beamformer, 802.1X",    0x0F8E09B2 | (1U << 19), true,  true,  3, 1 },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Name);
    // The word is stored low byte first: 0x0F8109B2 becomes B2 09 81 0F. It is set before the
    // scan, so that the station hears the changed beacon.
    Lab->Config.VhtCap[0] = uint8_t (Case.ApCap);
    Lab->Config.VhtCap[1] = uint8_t (Case.ApCap >> 8);
    Lab->Config.VhtCap[2] = uint8_t (Case.ApCap >> 16);
    Lab->Config.VhtCap[3] = uint8_t (Case.ApCap >> 24);
    Lab->Config.Rsn       = RsnBody (4, { 4 }, { Case.Akm });
    Lab->Config.Rsn.insert (Lab->Config.Rsn.end (), { 0, 0 });
    Start ();
    ASSERT_EQ (GetNetworks ().size (), 2u);
    Target ("lab5");
    // Long enough for the association exchange. The key handshake is not awaited, as the request
    // frame is what is examined.
    Connect (100);
    const Bytes  *Request = LastOnAir (0x00, kStationMac);
    ASSERT_NE (Request, nullptr);
    auto  Elements = ElementsOf (*Request, 28);
    ASSERT_EQ (Elements.count (191), 1u);
    ASSERT_EQ (Elements[191].size (), 12u);
    uint32_t  Word = Word32 (Elements[191], 0);
    EXPECT_EQ ((Word >> 12) & 1, Case.SuBeamformee ? 1u : 0u);
    EXPECT_EQ ((Word >> 20) & 1, Case.MuBeamformee ? 1u : 0u);
    EXPECT_EQ ((Word >> 13) & 7, Case.Sts);
    // The RSN element names the access point's AKM suite: 00-0F-AC-2 for
    // a pre-shared key, 00-0F-AC-1 for 802.1X.
    ASSERT_EQ (Elements.count (48), 1u);
    // The AKM selector starts at byte 14 of the body: version 2, group 4, pairwise count 2, one
    // pairwise suite 4 and AKM count 2.
    EXPECT_EQ (Bytes (Elements[48].begin () + 14, Elements[48].begin () + 18), (Bytes { 0x00, 0x0F, 0xAC, Case.Akm }));
    EXPECT_EQ (Lab->AssocStatuses.back (), 0);

    EXPECT_EQ (Ieee80211_Stop (), EFI_SUCCESS);
    Started = false;
    ScanSignals = ConnectSignals = 0;
    Air.Log.clear ();
  }
}

TEST_F (AirStationTest, ProbeElementsEncodeTheBandRates)
{
  // Rates in 100 kb/s that are no multiple of 5 show the rounding
  // ((rate + 4) / 5); the 2.4 GHz band offers twelve, the 5 GHz band ten of
  // which the mask keeps eight.
  Start (0, false, [] (fwair::AirRadio &Radio) {
           const uint16_t  Rates24[] = { 10, 20, 55, 110, 61, 90, 120, 180, 240, 360, 480, 543 };
           const uint16_t  Rates5[]  = { 60, 91, 120, 180, 240, 360, 480, 540, 600, 650 };
           Radio.Rates[WIFI_BAND_2GHZ].clear ();
           Radio.Rates[WIFI_BAND_5GHZ].clear ();
           for (uint16_t Index = 0; Index < 12; Index++) {
             Radio.Rates[WIFI_BAND_2GHZ].push_back (WIFI_RATE_RECORD { 0, Rates24[Index], Index, 0, 0 });
           }

           for (uint16_t Index = 0; Index < 10; Index++) {
             Radio.Rates[WIFI_BAND_5GHZ].push_back (WIFI_RATE_RECORD { 0, Rates5[Index], Index, 0, 0 });
           }
         });
  Caller.ScanData.NumOfSSID           = 1;
  Caller.ScanData.SSIDList[0].SSIdLen = 4;
  std::memcpy (Caller.ScanData.SSIDList[0].SSId, "lab5", 4);
  GetNetworks ();
  ASSERT_EQ (Adapter->Scans.size (), 2u);

  auto  Band24 = ElementsOf (Adapter->Scans[0].Ie, 0);
  // Worked values: 55 gives 59 / 5 = 11, 61 gives 65 / 5 = 13 and 543 gives 547 / 5 = 109. One
  // rates element holds eight, so the other four go into element 50.
  EXPECT_EQ (Band24[1], (Bytes { 2, 4, 11, 22, 13, 18, 24, 36 }));
  EXPECT_EQ (Band24[50], (Bytes { 48, 72, 96, 109 }));
  ASSERT_EQ (Band24[45].size (), 26u);
  EXPECT_EQ (Band24[45][0] | (Band24[45][1] << 8), 0x01E2);       // the band's word as it is
  EXPECT_EQ (Band24[45][2], 6 * 4 + 3);
  EXPECT_EQ (Band24.count (191), 0u);

  auto  Band5 = ElementsOf (Adapter->Scans[1].Ie, 0);
  EXPECT_EQ (Band5[1], (Bytes { 12, 19, 24, 36, 48, 72, 96, 108 }));
  // The rates 600 and 650 are dropped. The eight that remain fit the first element, so there is no
  // element 50.
  EXPECT_EQ (Band5.count (50), 0u);
  ASSERT_EQ (Band5[191].size (), 12u);
  // The band's own word: beamformee bits 12 and 20 and the STS count of 3 are still present. In an
  // association request they are cut down to what the access point supports.
  EXPECT_EQ (Word32 (Band5[191], 0), 0x339B79B6u);
}

TEST_F (AirStationTest, NoAuthenticationReplyTimesOut)
{
  Office->Script.AnswerAuth = false;
  Start ();
  ASSERT_EQ (GetNetworks ().size (), 2u);
  Connect (500);
  // Replies the station must not act on: another BSS, another station,
  // another transaction, a refusal.
  Forge (0xB0, kStationMac, kRogue, kRogue, { 0, 0, 2, 0, 0, 0 });
  Forge (0xB0, kQuiet, kOffice, kOffice, { 0, 0, 2, 0, 0, 0 });
  Forge (0xB0, kStationMac, kOffice, kOffice, { 0, 0, 4, 0, 0, 0 });
  Forge (0xB0, kStationMac, kOffice, kOffice, { 0, 0, 2, 0, 13, 0 });
  // Transmitter and destination are right and the BSSID alone is wrong, so a check of the sender's
  // address would not be enough.
  Forge (0xB0, kStationMac, kOffice, kRogue, { 0, 0, 2, 0, 0, 0 });
  Advance (5000);
  EXPECT_EQ (ConnectSignals, 1);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectFailureTimeout);
  EXPECT_EQ (Caller.Connect.Status, EFI_TIMEOUT);
  // The first authentication request and three repeats. The absence of an association request
  // shows that none of the forged replies was taken as an acceptance.
  EXPECT_EQ (OnAir (0xB0, kStationMac), 4u);
  EXPECT_EQ (OnAir (0x00, kStationMac), 0u);
  ExpectAdapterHoldsNothing ();
  EXPECT_EQ (Adapter->LiveStation, 0);
}

TEST_F (AirStationTest, AssociationRefused)
{
  Office->Script.AssocStatus = 17;
  Start ();
  ASSERT_EQ (GetNetworks ().size (), 2u);
  Connect (100);
  EXPECT_EQ (Office->AssocStatuses, std::vector<uint16_t> ({ 17 }));
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  // The first refusal does not end the attempt: the association still counts as requested and is
  // repeated until the access point has refused four times.
  EXPECT_EQ (gWifiSm.AssocState, WIFI_ASSOC_REQUESTED);
  Advance (12000);
  EXPECT_EQ (ConnectSignals, 1);
  EXPECT_NE (Caller.Connect.ResultCode, ConnectSuccess);
  EXPECT_TRUE (EFI_ERROR (Caller.Connect.Status));
  EXPECT_EQ (Office->AssocStatuses.size (), 4u);
  // The station had authenticated before it was refused, so giving up includes one leave frame to
  // the access point.
  EXPECT_EQ (Office->LeaveFrames.size (), 1u);
  ExpectAdapterHoldsNothing ();
  EXPECT_EQ (Adapter->LiveStation, 0);
}

TEST_F (AirStationTest, RsnAssociationRequestCarriesTheChosenSuites)
{
  Start ();
  ASSERT_EQ (GetNetworks ().size (), 2u);
  Target ("lab5");
  Connect (100);
  // The access point checked capability, rates and the RSN element.
  EXPECT_EQ (Lab->AssocStatuses, std::vector<uint16_t> ({ 0 }));
  const Bytes  *Request = LastOnAir (0x00, kStationMac);
  ASSERT_NE (Request, nullptr);
  // 0x0411 is ESS, privacy (0x0010) and short slot time (0x0400).
  EXPECT_EQ ((*Request)[24] | ((*Request)[25] << 8), 0x0411);
  Bytes  Rsn = { 48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0 };
  EXPECT_TRUE (std::search (Request->begin (), Request->end (), Rsn.begin (), Rsn.end ()) != Request->end ());
  EXPECT_EQ (Supplicant.Written[EfiSupplicant80211TargetSSIDMac], Bytes (kLab.begin (), kLab.end ()));
  // VHT 80 MHz on channel 36; the port waits for the key handshake.
  ASSERT_EQ (Adapter->ChannelContexts.size (), 1u);
  EXPECT_EQ (Adapter->ChannelContexts[0].Def.Width, (UINT32)WIFI_WIDTH_80);
  // Channel 42 is the centre of the 80 MHz block: 5000 + 5 x 42 = 5210 MHz.
  EXPECT_EQ (Adapter->ChannelContexts[0].Def.CenterFrequency1, 5210u);
  EXPECT_TRUE (gWifiConnection.ApStation.VhtCap.VhtSupported);
  EXPECT_EQ (gWifiConnection.ApStation.RxNss, 2);
  // Association alone does not complete the caller's request on a protected network. The connect
  // event has to wait while the port is shut.
  EXPECT_EQ (ConnectSignals, 0);
  EXPECT_FALSE (gWifiConnection.PortOpen);

  // Without a key handshake the port stays shut and the join is given up.
  Advance (12000);
  EXPECT_EQ (ConnectSignals, 1);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectFailed);
  ExpectAdapterHoldsNothing ();

  // An access point that now wants 802.1X refuses the PSK suite it heard of.
  Lab->Config.Rsn = RsnBody (4, { 4 }, { 1 });
  Lab->Config.Rsn.insert (Lab->Config.Rsn.end (), { 0, 0 });
  // The test asks for no new scan after the change, so the station still goes by the earlier
  // beacon. Status 43 is the refusal of an invalid AKM suite.
  Connect (100);
  EXPECT_EQ (Lab->AssocStatuses, std::vector<uint16_t> ({ 0, 43 }));
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
}

TEST_F (AirStationTest, AssociationResponsesOnlyFromTheJoinedBss)
{
  Office->Script.AnswerAssoc = false;
  Start ();
  ASSERT_EQ (GetNetworks ().size (), 2u);
  Connect (100);
  ASSERT_EQ (gWifiSm.AssocState, WIFI_ASSOC_REQUESTED);
  // Capability 0x0001, status 0, AID 1 with its two top bits set (0xC001), and a rates element
  // with one basic rate.
  const Bytes  Accept = { 0x01, 0x00, 0x00, 0x00, 0x01, 0xC0, 1, 1, 0x82 };
  Forge (0x10, kStationMac, kRogue, kRogue, Accept);
  Forge (0x10, kQuiet, kOffice, kOffice, Accept);
  Forge (0x10, kStationMac, kOffice, kRogue, Accept);
  Advance (100);
  EXPECT_EQ (gWifiSm.AssocState, WIFI_ASSOC_REQUESTED);
  EXPECT_EQ (gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED, 0);
  EXPECT_EQ (ConnectSignals, 0);

  // The same body with the right addresses is accepted, which shows that the three frames above
  // were dropped for their addresses and not for their content.
  Forge (0x10, kStationMac, kOffice, kOffice, Accept);
  Advance (100);
  EXPECT_EQ (ConnectSignals, 1);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
}

TEST_F (AirStationTest, DeauthenticationOnlyFromTheJoinedBss)
{
  Start ();
  Join ();
  // Reason 7 from a foreign BSS, as deauthentication (0xC0) and as disassociation (0xA0), then to
  // another station, and last from the right transmitter with the wrong BSSID.
  Forge (0xC0, kStationMac, kRogue, kRogue, { 7, 0 });
  Forge (0xA0, kStationMac, kRogue, kRogue, { 7, 0 });
  Forge (0xC0, kQuiet, kOffice, kOffice, { 7, 0 });
  Forge (0xC0, kStationMac, kOffice, kRogue, { 7, 0 });
  Advance (100);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_CONNECTED);
  EXPECT_EQ (Adapter->LiveChannelContexts, 1);

  Office->Disassociate (kStationMac);
  Advance (100);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  // A disassociation by the access point ends the authentication too, so the station holds nothing
  // and a later join starts from the beginning.
  EXPECT_EQ (gWifiSm.AuthState, WIFI_AUTH_DEAUTHENTICATED);
  ExpectAdapterHoldsNothing ();
}

TEST_F (AirStationTest, RemovalsRunEvenWhenTheStationCannotBeRemoved)
{
  Start ();
  Join ();
  // Station state changes now fail, so taking the station down reports an error. The interface,
  // context and assignment must be released all the same. LiveStation is not checked, because its
  // removal is what fails.
  Adapter->Fail (fwair::AirWifiAdapter::kStationStateChange, EFI_DEVICE_ERROR);
  Office->Deauthenticate (kStationMac);
  Advance (100);
  EXPECT_EQ (Ieee80211_ConnectionState (), WIFI_CONNECTION_IDLE);
  ExpectAdapterHoldsNothing ();
}

TEST_F (AirStationTest, AJoinThatFailsBeforeAStationExistsLeavesNoContexts)
{
  // Adapter operations that a join needs, made to fail one at a time. Each failure is armed for a
  // single call, must signal the caller exactly once with the adapter's own error, and must leave
  // nothing behind for the next round.
  struct Case {
    unsigned  Operation;
  } Cases[] = {
    { fwair::AirWifiAdapter::kAssignChannelContext },
    { fwair::AirWifiAdapter::kStationStateChange },
    { fwair::AirWifiAdapter::kAddInterface },
    { fwair::AirWifiAdapter::kTransmit },
    { fwair::AirWifiAdapter::kPrepareAuthentication },
  };
  Start ();
  ASSERT_EQ (GetNetworks ().size (), 2u);
  int  Signals = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Operation);
    Adapter->Fail (C.Operation, EFI_DEVICE_ERROR, 1);
    Connect (50);
    EXPECT_EQ (ConnectSignals, ++Signals);
    EXPECT_EQ (Caller.Connect.ResultCode, ConnectFailed);
    EXPECT_EQ (Caller.Connect.Status, EFI_DEVICE_ERROR);
    ExpectAdapterHoldsNothing ();
    EXPECT_EQ (gWifiConnection.Bss, nullptr);
  }
  // Afterwards the join works.
  Connect (200);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
}

TEST_F (AirStationTest, WepNetworkGetsItsStaticKey)
{
  fwair::AirApConfig  Wep = OfficeAp ();
  Wep.Bssid      = kQuiet;
  Wep.Ssid       = "legacy";
  Wep.Channel    = 1;
  // Privacy is set but there is no RSN body, which marks the network as WEP. With the HT elements
  // cleared, the channel is expected as 20 MHz without HT.
  Wep.Capability = 0x0011;
  Wep.HtCap.clear ();
  Wep.HtOper.clear ();
  Air.AddAccessPoint (Wep);
  // Thirteen bytes are 104 bits, hence the WEP104 cipher below. The key must be with the
  // supplicant before the join asks for it.
  Supplicant.SetPairwiseKey (Bytes (13, 0x5A));
  Start ();
  ASSERT_EQ (GetNetworks ().size (), 3u);
  Target ("legacy");
  Connect (200);
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
  // The static key is installed twice: first as the pairwise key, then with no flags.
  ASSERT_EQ (Adapter->Keys.size (), 2u);
  EXPECT_EQ (Adapter->Keys[0].Cipher, (UINT32)WIFI_CIPHER_SUITE_WEP104);
  EXPECT_EQ (Adapter->Keys[0].Flags, WIFI_KEY_FLAG_PAIRWISE);
  EXPECT_EQ (Adapter->Keys[0].KeyLength, 13u);
  EXPECT_EQ (Adapter->Keys[1].Flags, 0);
  EXPECT_EQ (Adapter->ChannelContexts.back ().Def.Width, (UINT32)WIFI_WIDTH_20_NOHT);
}

}  // namespace
}  // namespace scanjoin
