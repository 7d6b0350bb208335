// A corpus of hand-built beacons through the scan-cache entry point, the
// cache entries they leave and the GetNetworks result they pack, read back
// by an independent reader of EFI_80211_GET_NETWORKS_RESULT.
#include "ScanJoinFixture.h"

namespace scanjoin {
namespace {

// Feeds hand-built frames to the scan cache and the association response parser and checks what
// they leave behind. A corpus row pairs a beacon with the entry it should give; accepted rows are
// kept in arrival order, which both the cache list and the packed network result must follow. The
// other tests cover repeats, deletion, flushing, the limit of 255 networks and malformed
// association responses. The cache, the result array and their counters are globals shared by the
// calls under test, and pool block counts taken before and after show whether memory was released.
struct CorpusCase {
  const char            *Name;
  Bytes                 Frame;
  uint16_t              Frequency;
  // Whether the frame adds a network. When false, the fields after it are unused and left at zero
  // or empty.
  bool                  Listed;
  std::string           Ssid;
  // At most one entry comes back however many suites the beacon lists: AKM suites 1, 2 and 6 read
  // back as the single type 3, and suite 2 alone as 2.
  std::vector<uint8_t>  AkmTypes;
  // One entry per pairwise suite present in the frame, not per suite claimed: a count of 0xFFFF
  // with one suite gives one entry. Later entries may be zero: { 4, 2 } under group cipher 4 reads
  // back as { 4, 0 }.
  std::vector<uint8_t>  CipherTypes;
  // The HT Operation primary wins over the DS channel, as in the row with 36 and 40. With neither
  // element the channel follows from the receive frequency: 4910 MHz gives (4910 - 4000) / 5 =
  // 182.
  uint8_t               Channel;
  uint8_t               Band;
  // 0 is open and 1 is WEP, meaning privacy set without a usable RSN or WPA element. An RSN
  // element without pairwise suites gives 6. PairwiseMode has the same value in every row.
  uint8_t               SecurityMode;
  uint8_t               PairwiseMode;
};

MacAddress
Bssid (uint8_t N)
{
  // 0x0A has the locally administered bit set and the group bit clear, so this is a valid unicast
  // address.
  return MacAddress { 0x0A, 0x00, 0x00, 0x00, 0x00, N };
}

// Capability 0x0001 is ESS alone, 0x0011 adds privacy. The privacy bit separates a WEP network
// from an open one when no security element is found.
BeaconBuilder
Ap (uint8_t N, uint16_t Capability = 0x0001)
{
  BeaconBuilder  B;
  B.Bssid      = Bssid (N);
  B.Capability = Capability;
  return B;
}

std::vector<CorpusCase>
Corpus ()
{
  // The WPA element is a vendor element: OUI 00-50-F2 and type 1 come first, then a body laid out
  // like RSN whose suites carry that same OUI.
  Bytes  Wpa = { 0x00, 0x50, 0xF2, 0x01 };
  Bytes  WpaSuites = RsnBody (2, { 2 }, { 2 }, -1, -1, { 0x00, 0x50, 0xF2 });
  Wpa.insert (Wpa.end (), WpaSuites.begin (), WpaSuites.end ());

  // Has no length byte, unlike the copies in the width test, since it goes into the frame through
  // Element.
  Bytes  HtOper (22, 0);
  HtOper[0] = 40;                                            // primary channel 40
  // 0x04 is the any-width bit and the low two bits are 3, the offset the width test uses for a
  // secondary below the primary.
  HtOper[1] = 0x07;                                          // above, any width

  Bytes  Tail = { 48, 40, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0 }; // RSN claiming 40 bytes, 8 there
  // 255 bytes is the longest body a one-byte length can describe.
  Bytes  Big (255, 0xDD);

  // A last element claiming one or two bytes more than the frame holds is
  // left out: this privacy network is then taken for a WEP one.
  auto   Overrun = [] (size_t Extra) {
    Bytes  Body    = RsnBody (4, { 4 }, { 2 });
    // The length byte is written by hand and the result added with Raw, because it has to disagree
    // with the bytes that follow.
    Bytes  Element = { 48, uint8_t (Body.size () + Extra) };
    Element.insert (Element.end (), Body.begin (), Body.end ());
    return Element;
  };

  // Order matters: the repeated open-net must come after the first one to be dropped as a
  // duplicate, although its BSSID and channel differ. The last row cuts the frame at 30 bytes, 24
  // of header and 6 of the 12 bytes of fixed fields, so no element can be reached.
  return {
    { "open", Ap (1).Ssid ("open-net").Channel (1).Build (), 2412, true, "open-net", {}, {}, 1, 0, 0, 0 },
    { "wep", Ap (2, 0x0011).Ssid ("wep-net").Channel (6).Build (), 2437, true, "wep-net", {}, { 1 }, 6, 0, 1, 1 },
    { "rsn-ccmp-psk", Ap (3, 0x0011).Ssid ("rsn-net").Channel (11).Element (48, RsnBody (4, { 4 }, { 2 })).Build (), 2462,
      true, "rsn-net", { 2 }, { 4 }, 11, 0, 4, 4 },
    { "wpa-tkip-psk", Ap (4, 0x0011).Ssid ("wpa-net").Channel (1).Element (221, Wpa).Build (), 2412,
      true, "wpa-net", { 2 }, { 2 }, 1, 0, 2, 2 },
    { "two-pairwise-tkip-group", Ap (5, 0x0011).Ssid ("mixed").Channel (36).Element (48, RsnBody (2, { 2, 4 }, { 1 })).Build (), 5180,
      true, "mixed", { 3 }, { 2, 4 }, 36, 1, 4, 4 },
    { "two-pairwise-ccmp-group", Ap (6, 0x0011).Ssid ("mixed2").Channel (36).Element (48, RsnBody (4, { 4, 2 }, { 2 })).Build (), 5180,
      true, "mixed2", { 2 }, { 4, 0 }, 36, 1, 4, 4 },
    { "hidden-empty", Ap (7).Ssid ("").Channel (1).Build (), 2412, false, "", {}, {}, 0, 0, 0, 0 },
    { "hidden-zeros", Ap (8).Element (0, { 0, 0, 0, 0 }).Channel (1).Build (), 2412, false, "", {}, {}, 0, 0, 0, 0 },
    { "one-character", Ap (9).Ssid ("x").Channel (1).Build (), 2412, false, "", {}, {}, 0, 0, 0, 0 },
    { "no-ssid-element", Ap (10).Channel (1).Build (), 2412, false, "", {}, {}, 0, 0, 0, 0 },
    { "bad-channel", Ap (11).Ssid ("nowhere").Channel (15).Build (), 2412, false, "", {}, {}, 0, 0, 0, 0 },
    { "ssid-33", Ap (12).Ssid (std::string (33, 'a')).Channel (1).Build (), 2412, false, "", {}, {}, 0, 0, 0, 0 },
    { "truncated-rsn", Ap (13).Ssid ("trunc").Channel (1).Raw (Tail).Build (), 2412, true, "trunc", {}, {}, 1, 0, 0, 0 },
    { "truncated-element-header", Ap (14).Ssid ("half").Channel (2).Raw ({ 221 }).Build (), 2417, true, "half", {}, {}, 2, 0, 0, 0 },
    { "rsn-one-past-the-frame", Ap (27, 0x0011).Ssid ("over1").Channel (1).Raw (Overrun (1)).Build (), 2412, true, "over1", {}, { 1 }, 1, 0, 1, 1 },
    { "rsn-two-past-the-frame", Ap (28, 0x0011).Ssid ("over2").Channel (1).Raw (Overrun (2)).Build (), 2412, true, "over2", {}, { 1 }, 1, 0, 1, 1 },
    { "oversized-vendor", Ap (15).Ssid ("big").Channel (3).Element (221, Big).Build (), 2422, true, "big", {}, {}, 3, 0, 0, 0 },
    { "counts-0", Ap (16, 0x0011).Ssid ("zero").Channel (1).Element (48, RsnBody (4, {}, {})).Build (), 2412,
      true, "zero", {}, {}, 1, 0, 6, 6 },
    { "counts-3", Ap (17, 0x0011).Ssid ("three").Channel (1).Element (48, RsnBody (4, { 2, 4, 4 }, { 1, 2, 6 })).Build (), 2412,
      true, "three", { 3 }, { 4, 0, 0 }, 1, 0, 2, 2 },
    { "pairwise-count-ffff", Ap (18, 0x0011).Ssid ("pffff").Channel (1).Element (48, RsnBody (4, { 4 }, {}, 0xFFFF, 0)).Build (), 2412,
      true, "pffff", {}, { 4 }, 1, 0, 4, 4 },
    { "akm-count-ffff", Ap (19, 0x0011).Ssid ("affff").Channel (1).Element (48, RsnBody (4, { 4 }, { 2 }, -1, 0xFFFF)).Build (), 2412,
      true, "affff", { 2 }, { 4 }, 1, 0, 4, 4 },
    { "rsn-version-only", Ap (20, 0x0011).Ssid ("short-rsn").Channel (1).Element (48, { 1, 0 }).Build (), 2412,
      true, "short-rsn", {}, {}, 1, 0, 6, 6 },
    { "frequency-5180", Ap (21).Ssid ("no-ds").Build (), 5180, true, "no-ds", {}, {}, 36, 1, 0, 0 },
    { "frequency-4910", Ap (24).Ssid ("ds-4910").Build (), 4910, true, "ds-4910", {}, {}, 182, 1, 0, 0 },
    { "frequency-4980", Ap (25).Ssid ("ds-4980").Build (), 4980, true, "ds-4980", {}, {}, 196, 1, 0, 0 },
    { "frequency-4905", Ap (26).Ssid ("ds-4905").Build (), 4905, false, "", {}, {}, 0, 0, 0, 0 },
    { "ht-primary", Ap (22).Ssid ("ht").Channel (36).Element (61, HtOper).Build (), 5180, true, "ht", {}, {}, 40, 1, 0, 0 },
    { "duplicate-ssid", Ap (23).Ssid ("open-net").Channel (6).Build (), 2437, false, "", {}, {}, 0, 0, 0, 0 },
    { "fixed-fields-only", [] { Bytes B = BeaconBuilder ().Build (); B.resize (30); return B; }(), 2412, false, "", {}, {}, 0, 0, 0, 0 },
  };
}

class ScanCorpusTest : public BandsTest {};

TEST_F (ScanCorpusTest, BeaconsGiveTheEntriesAndPackedResultsExpected)
{
  // The radio also offers the 4.9 GHz channels 182 and 196, and channel
  // 181, which a frequency of 4905 MHz must not be taken for.
  fwair::AirRadio  Radio = fwair::AirRadio::DualBand ();
  for (uint16_t Channel : { 181, 182, 196 }) {
    WIFI_CHANNEL_RECORD  Record {};
    Record.Band            = WIFI_BAND_5GHZ;
    Record.Channel         = Channel;
    Record.CenterFrequency = uint16_t (Ieee80211_Channel_To_Frequency (Channel, WIFI_BAND_5GHZ));
    Record.MaxPower        = 20;
    Radio.Channels[WIFI_BAND_5GHZ].push_back (Record);
  }

  // The extra channels have to be in the radio before this call, which hands it to the fixture.
  UseRadio (Radio);
  std::vector<CorpusCase>  Cases = Corpus ();
  // Holds pointers into Cases, which must not grow or be reordered from here on.
  std::vector<const CorpusCase *>  Listed;
  for (const CorpusCase &C : Cases) {
    SCOPED_TRACE (C.Name);
    WIFI_RX_STATUS_RECORD  Status {};
    Status.Frequency = C.Frequency;
    Status.Signal    = -40;
    UINT32  Before   = gWifiResultCount;
    HandleScanResponseFrame (UINT32 (C.Frame.size ()), C.Frame.data (), C.Frame[0], &Status);
    // Compares with the count before this frame, so one wrong row does not make all later rows
    // fail too.
    EXPECT_EQ (gWifiResultCount, Before + (C.Listed ? 1 : 0));
    if (C.Listed) {
      Listed.push_back (&C);
    }
  }

  // The cache entries, in order.
  ASSERT_EQ (WifiCacheEntryCount (), Listed.size ());
  size_t  Index = 0;
  for (WIFI_CACHE_NODE *Node = gWifiCacheHead; Node != nullptr; Node = Node->Next, Index++) {
    const CorpusCase  &C = *Listed[Index];
    SCOPED_TRACE (C.Name);
    // Reads up to the terminating zero, so the entry must keep its SSID as a terminated string.
    EXPECT_EQ (std::string (Node->Entry->Ssid), C.Ssid);
    EXPECT_EQ (Node->Entry->Channel, C.Channel);
    EXPECT_EQ (Node->Entry->Band, C.Band);
    EXPECT_EQ (Node->Entry->SecurityMode, C.SecurityMode);
    EXPECT_EQ (Node->Entry->PairwiseMode, C.PairwiseMode);
    // The entry holds one suite at most, even for beacons listing three; the longer cipher lists
    // are checked in the packed result.
    EXPECT_LE (Node->Entry->Pairwise.Count, 1);
    EXPECT_LE (Node->Entry->Akm.Count, 1);
    // Holds for open, WEP and WPA rows as well, although the WPA beacon carries suites with
    // 00-50-F2.
    EXPECT_EQ (Node->Entry->Pairwise.Oui[2], 0xAC);
  }
  EXPECT_EQ (Counter, Listed.size ());

  // The packed result.
  EFI_80211_GET_NETWORKS_TOKEN  Token {};
  gWifiSm.GetNetworksToken = &Token;
  // Marks the request as outstanding; the response has to set this back to WIFI_OP_NONE.
  gWifiSm.PendingOperation = WIFI_OP_GET_NETWORKS;
  SendGetNetworksResponse (EFI_SUCCESS);
  ASSERT_EQ (Token.Status, EFI_SUCCESS);
  ASSERT_NE (Token.Result, nullptr);
  EXPECT_EQ (gWifiSm.PendingOperation, WIFI_OP_NONE);

  bool  Ok;
  // The size of the pool block is the reader's limit, so a count or length leading outside the
  // allocation shows up in Ok.
  std::vector<ParsedNetwork>  Networks = ReadNetworksResult (Token.Result, PoolDataSize (Token.Result), &Ok);
  ASSERT_TRUE (Ok);
  ASSERT_EQ (Networks.size (), Listed.size ());
  // 8 bytes for the result as a whole and 64 for each network; the suite lists are added in the
  // loop.
  size_t  Expected = 8 + 64 * Networks.size ();
  for (size_t I = 0; I < Networks.size (); I++) {
    const CorpusCase  &C = *Listed[I];
    SCOPED_TRACE (C.Name);
    EXPECT_EQ (Networks[I].BssType, 0u);
    EXPECT_EQ (Networks[I].Ssid, C.Ssid);
    // Every frame was received with a signal of -40, so one quality value fits all rows.
    EXPECT_EQ (Networks[I].Quality, 60);
    EXPECT_EQ (Networks[I].AkmTypes, C.AkmTypes);
    EXPECT_EQ (Networks[I].CipherTypes, C.CipherTypes);
    // An empty list takes as much room as a list of one, 6 bytes, and each further suite adds 4:
    // three ciphers take 6 + 8 = 14.
    Expected += 6 + 4 * (C.AkmTypes.size () > 1 ? C.AkmTypes.size () - 1 : 0);
    Expected += 6 + 4 * (C.CipherTypes.size () > 1 ? C.CipherTypes.size () - 1 : 0);
  }
  // Rounds up to a multiple of 8. One network without suites needs 8 + 64 + 6 + 6 = 84 bytes,
  // which becomes 88.
  EXPECT_EQ (PoolDataSize (Token.Result), (Expected + 7) & ~size_t (7));
  // The packed result belongs to the requester, here the test, which has to free it.
  BS ()->FreePool (Token.Result);
}

TEST_F (ScanCorpusTest, CacheMaintenance)
{
  WIFI_RX_STATUS_RECORD  Status {};
  Status.Frequency = 2412;
  // Taken before the first entry is cached, so that the comparison at the end covers all that the
  // calls allocated.
  size_t  Blocks = fw::Dxe ().PoolBlocksInUse ();
  for (uint8_t N = 1; N <= 3; N++) {
    Bytes  F = Ap (N).Ssid ("net-" + std::to_string (N)).Channel (1).Build ();
    ASSERT_EQ (HandleScanResponseFrame (UINT32 (F.size ()), F.data (), 0x80, &Status), EFI_SUCCESS);
  }
  // An IBSS (no ESS bit) is a repeat only by BSSID.
  Bytes  Ibss = Ap (1, 0x0002).Ssid ("net-9").Channel (1).Build ();
  // Has the BSSID of net-1 but a new SSID. A repeat also returns EFI_SUCCESS, so only the
  // unchanged count of 3 shows that nothing was added.
  ASSERT_EQ (HandleScanResponseFrame (UINT32 (Ibss.size ()), Ibss.data (), 0x80, &Status), EFI_SUCCESS);
  EXPECT_EQ (gWifiResultCount, 3u);

  EXPECT_EQ (DeleteScanCacheEntry (reinterpret_cast<const UINT8 *>("net-2"), 5), EFI_SUCCESS);
  // The entry is already gone; a name without a match returns 1 instead of EFI_SUCCESS.
  EXPECT_EQ (DeleteScanCacheEntry (reinterpret_cast<const UINT8 *>("net-2"), 5), EFI_STATUS (1));
  ASSERT_EQ (gWifiResultCount, 2u);
  // Deleting closes the gap in the result array: net-3 moves from index 2 to index 1.
  EXPECT_EQ (gWifiResults[1]->Network.SSId.SSIdLen, 5);
  EXPECT_EQ (std::memcmp (gWifiResults[1]->Network.SSId.SSId, "net-3", 5), 0);

  WIFI_BSS_NODE  Node {};
  std::memcpy (Node.Bssid, Bssid (3).data (), 6);
  // Makes net-3 the current AP, matched by its BSSID. Node lives on the stack, so the global
  // pointer is cleared right after the flush.
  gWifiConnection.Bss = &Node;
  EXPECT_EQ (ScanCacheFlushRetainAp (), EFI_SUCCESS);
  gWifiConnection.Bss = nullptr;
  ASSERT_EQ (WifiCacheEntryCount (), 1u);
  EXPECT_EQ (std::string (gWifiCacheHead->Entry->Ssid), "net-3");
  EXPECT_EQ (Counter, 1u);

  // New entries go behind the kept one.
  Bytes  F = Ap (4).Ssid ("net-4").Channel (1).Build ();
  ASSERT_EQ (HandleScanResponseFrame (UINT32 (F.size ()), F.data (), 0x80, &Status), EFI_SUCCESS);
  EXPECT_EQ (WifiCacheEntryCount (), 2u);

  EXPECT_EQ (ScanCacheFlushAll (), EFI_SUCCESS);
  // With the cache empty and no current BSS there is nothing to retain, and the call reports that
  // as an invalid parameter.
  EXPECT_EQ (ScanCacheFlushRetainAp (), EFI_INVALID_PARAMETER);
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Blocks);
}

TEST_F (ScanCorpusTest, AtMost255NetworksAreListed)
{
  WIFI_RX_STATUS_RECORD  Status {};
  Status.Frequency = 2412;
  for (int N = 0; N < 260; N++) {
    // The n prefix keeps even the first SSID at two characters; the corpus shows that a name of
    // one character is not listed.
    BeaconBuilder  B = Ap (uint8_t (N)).Ssid ("n" + std::to_string (N)).Channel (1);
    // The cast to uint8_t wraps at 256, so the high byte goes into the fifth address byte. Without
    // it 256 would reuse the BSSID of 0.
    B.Bssid[4] = uint8_t (N >> 8);
    Bytes  F = B.Build ();
    EFI_STATUS  Result = HandleScanResponseFrame (UINT32 (F.size ()), F.data (), 0x80, &Status);
    // Networks 0 to 254 fill the 255 places; number 255 is the first to be turned away.
    EXPECT_EQ (Result, (N < 255) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES) << N;
  }
  EXPECT_EQ (gWifiResultCount, 255u);

  EFI_80211_GET_NETWORKS_TOKEN  Token {};
  gWifiSm.GetNetworksToken = &Token;
  SendGetNetworksResponse (EFI_SUCCESS);
  ASSERT_EQ (Token.Status, EFI_SUCCESS);
  bool  Ok;
  EXPECT_EQ (ReadNetworksResult (Token.Result, PoolDataSize (Token.Result), &Ok).size (), 255u);
  EXPECT_TRUE (Ok);
  BS ()->FreePool (Token.Result);
}

TEST_F (ScanCorpusTest, AssociationResponsesAreBoundedByFrameAndRecord)
{
  struct Case {
    const char  *Name;
    // Starts with capability, status and AID, two bytes each, low byte first. An element that is
    // too long for its record, or for the frame, fails the whole response and is not cut to fit.
    Bytes       Body;          // behind the 24-byte header
    EFI_STATUS  Result;
  } Cases[] = {
    { "fixed fields only", { 0x01, 0, 0, 0, 0x01, 0xC0 }, EFI_SUCCESS },
    { "too short", { 0x01, 0, 0, 0 }, EFI_DEVICE_ERROR },
    { "HT capabilities of 26", [] { Bytes B = { 1, 0, 0, 0, 1, 0xC0, 45, 26 }; B.resize (B.size () + 26, 0); return B; }(), EFI_SUCCESS },
    { "HT capabilities of 27", [] { Bytes B = { 1, 0, 0, 0, 1, 0xC0, 45, 27 }; B.resize (B.size () + 27, 0); return B; }(), EFI_DEVICE_ERROR },
    { "VHT operation of 7", [] { Bytes B = { 1, 0, 0, 0, 1, 0xC0, 192, 7 }; B.resize (B.size () + 7, 0); return B; }(), EFI_DEVICE_ERROR },
    { "element past the frame", { 1, 0, 0, 0, 1, 0xC0, 1, 8, 0x82, 0x84 }, EFI_DEVICE_ERROR },
    { "timeout of 5", { 1, 0, 0, 0, 1, 0xC0, 56, 5, 2, 0, 0, 0, 0 }, EFI_SUCCESS },
  };
  size_t  Blocks = fw::Dxe ().PoolBlocksInUse ();
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Bytes  Frame (24, 0);
    // Frame control of an association response; the rest of the header stays zero.
    Frame[0] = 0x10;
    Frame.insert (Frame.end (), C.Body.begin (), C.Body.end ());
    WIFI_ASSOC_RESPONSE  Response;
    EXPECT_EQ (ParseAssociationResponse (Frame.data (), UINT32 (Frame.size ()), &Response), C.Result);
    if (C.Result == EFI_SUCCESS) {
      // The AID goes over the air as 0xC001; the two top bits have to be masked off to leave 1.
      EXPECT_EQ (Response.Aid, 1);
    }
    // Runs after failed parses too, and Response was never initialised here, so the parser has to
    // leave it fit to free on every path.
    FreeAssociationResponseElements (&Response);
    EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Blocks);
  }
}

}  // namespace
}  // namespace scanjoin
