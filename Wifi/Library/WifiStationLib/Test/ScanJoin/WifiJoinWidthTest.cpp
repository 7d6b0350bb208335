// Channel-width determination and the HT/VHT capability intersection as
// tables, on the band records of an emulated dual-band radio.
#include "ScanJoinFixture.h"

namespace scanjoin {
namespace {

// Runs the join-time width choice and the HT and VHT capability intersections over tables of
// inputs, each row naming the result it expects. The helpers build element copies that start with
// their length byte, the form the functions under test take. The width test works on the band
// records that UseRadio sets up, so channel flags have to be set after that call. The two
// intersection tests fill a capability record of their own and use neither the radio nor its
// channels.
class JoinWidthTest : public BandsTest {};

/// HT Operation copy (length byte first): primary channel and offset.
Bytes
HtOper (uint8_t Primary, uint8_t Offset)
{
  // 23 bytes are the length byte and the 22 bytes it counts; what the cases don't set stays zero.
  Bytes  E (23, 0);
  E[0] = 22;
  E[1] = Primary;
  // The low two bits place the secondary channel: 1 above, 3 below, 0 none. 0x04 is the any-width
  // bit, so offset 1 gives 0x05.
  E[2] = uint8_t (Offset | 0x04);
  return E;
}

Bytes
VhtOper (uint8_t Width, uint8_t Seg0, uint8_t Seg1)
{
  // Seg0 and Seg1 are channel numbers of segment centres, not frequencies: 42 stands for 5000 + 5
  // * 42 = 5210 MHz. The last two bytes are the basic MCS map 0xFFFC, low byte first.
  return Bytes { 5, Width, Seg0, Seg1, 0xFC, 0xFF };
}

TEST_F (JoinWidthTest, WidthDetermination)
{
  struct Case {
    const char  *Name;
    uint8_t     Band;
    uint16_t    Channel;
    Bytes       Ht;                   // empty: no HT Operation
    Bytes       Vht;                  // empty: no VHT Operation
    // Restrictions put on single channels, as frequency and flags. The width falls back only as
    // far as the blocked channel requires: 5300 lies in the upper half of the 160 MHz around 5250,
    // so the lower 80 around 5210, which holds the primary 5180, remains.
    std::vector<std::pair<uint16_t, uint32_t>>  ChannelFlags;
    uint32_t    Width;
    // Centre in MHz of the segment holding the primary. HT 40 moves it 10 MHz towards the
    // secondary: channel 6 is 2437, giving 2447 above and 2427 below. In the row with primary 40
    // the HT centre is 5210, the middle of the 80 MHz block and not one of its 40 MHz halves at
    // 5190 and 5230, so the VHT width is refused.
    uint32_t    Center1;
    // Non-zero only while 80+80 is in use; narrowing to 80 has to clear it again.
    uint32_t    Center2;
    // The function's return value, compared exactly. Flags add up over the narrowing steps, but
    // 0xC00 already contains 0x800, so 0xC00 | 0x800 is still 0xC00, and the disabled primary ends
    // at 0xC10.
    uint32_t    Flags;
  } Cases[] = {
    { "no HT operation", 0, 6, {}, {}, {}, WIFI_WIDTH_20_NOHT, 2437, 0, 0x810 },
    { "HT 40 above", 0, 6, HtOper (6, 1), {}, {}, WIFI_WIDTH_40, 2447, 0, 0x800 },
    { "HT 40 below", 0, 6, HtOper (6, 3), {}, {}, WIFI_WIDTH_40, 2427, 0, 0x800 },
    { "HT no secondary", 0, 6, HtOper (6, 0), {}, {}, WIFI_WIDTH_20, 2437, 0, 0xC00 },
    { "HT primary elsewhere", 0, 6, HtOper (11, 1), {}, {}, WIFI_WIDTH_20_NOHT, 2437, 0, 0x810 },
    { "HT 40 beyond the band's last channel", 0, 13, HtOper (13, 1), {}, {}, WIFI_WIDTH_20, 2472, 0, 0xC00 | 0x800 },
    { "VHT 80", 1, 36, HtOper (36, 1), VhtOper (1, 42, 0), {}, WIFI_WIDTH_80, 5210, 0, 0 },
    { "VHT 160", 1, 36, HtOper (36, 1), VhtOper (2, 50, 0), {}, WIFI_WIDTH_160, 5250, 0, 0 },
    { "VHT 80+80", 1, 36, HtOper (36, 1), VhtOper (3, 42, 155), {}, WIFI_WIDTH_80P80, 5210, 5775, 0 },
    { "VHT width 0 keeps HT", 1, 36, HtOper (36, 1), VhtOper (0, 0, 0), {}, WIFI_WIDTH_40, 5190, 0, 0x800 },
    { "VHT 80 with a bad centre", 1, 36, HtOper (36, 1), VhtOper (1, 46, 0), {}, WIFI_WIDTH_40, 5190, 0, 0x800 },
    { "VHT 80 not holding the HT 40", 1, 40, HtOper (40, 1), VhtOper (1, 42, 0), {}, WIFI_WIDTH_40, 5210, 0, 0x800 },
    { "VHT 80+80 without second segment", 1, 36, HtOper (36, 1), VhtOper (3, 42, 0), {}, WIFI_WIDTH_40, 5190, 0, 0x800 },
    { "VHT 80+80 segments adjacent", 1, 36, HtOper (36, 1), VhtOper (3, 42, 58), {}, WIFI_WIDTH_40, 5190, 0, 0x800 },
    { "160 narrowed to 80", 1, 36, HtOper (36, 1), VhtOper (2, 50, 0), { { 5300, 0x100 } }, WIFI_WIDTH_80, 5210, 0, 0x3000 },
    { "80 narrowed to 40", 1, 36, HtOper (36, 1), VhtOper (1, 42, 0), { { 5240, 0x80 } }, WIFI_WIDTH_40, 5190, 0, 0x800 },
    { "80+80 narrowed to 80", 1, 36, HtOper (36, 1), VhtOper (3, 42, 155), { { 5785, 0x80 } }, WIFI_WIDTH_80, 5210, 0, 0x3000 },
    { "40 narrowed to 20", 1, 36, HtOper (36, 1), {}, { { 5200, 0x40 } }, WIFI_WIDTH_20, 5180, 0, 0xC00 | 0x800 },
    { "primary disabled", 1, 36, HtOper (36, 1), {}, { { 5180, 0x01 } }, WIFI_WIDTH_20_NOHT, 5180, 0, 0xC00 | 0x800 | 0x810 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    // A new radio for each case, or the channel flags of one narrowing row would still restrict
    // the rows after it.
    UseRadio (fwair::AirRadio::DualBand ());
    for (const auto &[Frequency, Flags] : C.ChannelFlags) {
      Radio.SetChannelFlags (Frequency, Flags);
    }
    UINT32               Frequency = UINT32 (Ieee80211_Channel_To_Frequency (C.Channel, C.Band));
    WIFI_CHANNEL_RECORD  *Primary  = WifiFindChannel (&Bands[C.Band], Frequency, MAX_UINT32);
    ASSERT_NE (Primary, nullptr);
    WIFI_CHANNEL_DEF  Def;
    // An absent element has to arrive as a null pointer; data () of an empty vector is not
    // guaranteed to be one.
    UINT32  Flags = WifiDetermineChannelWidth (gWifiSm.Bands, C.Band, Primary, C.Ht.empty () ? nullptr : C.Ht.data (),
                                               C.Vht.empty () ? nullptr : C.Vht.data (), TRUE, &Def);
    EXPECT_EQ (Def.Width, C.Width);
    EXPECT_EQ (Def.CenterFrequency1, C.Center1);
    EXPECT_EQ (Def.CenterFrequency2, C.Center2);
    EXPECT_EQ (Flags, C.Flags);
    // Compares pointers: however far the width is narrowed, the definition must keep pointing to
    // the primary's own band record.
    EXPECT_EQ (Def.Channel, Primary);
  }

  // A band without HT, and VHT not allowed for the join.
  UseRadio (fwair::AirRadio::DualBand ());
  // With HT switched off in the band, an element asking for 40 MHz gives the same 0x810 as no HT
  // Operation at all.
  Bands[0].HtCap.HtSupported = FALSE;
  WIFI_CHANNEL_DEF  Def;
  Bytes             Ht = HtOper (6, 1);
  EXPECT_EQ (WifiDetermineChannelWidth (gWifiSm.Bands, 0, WifiFindChannel (&Bands[0], 2437, 99), Ht.data (), nullptr, TRUE, &Def), 0x810u);
  Bytes  Ht36 = HtOper (36, 1), Vht = VhtOper (1, 42, 0);
  // The same elements give 80 MHz in the table. With FALSE for VHT the result stays at the HT 40
  // and its flag 0x800.
  EXPECT_EQ (WifiDetermineChannelWidth (gWifiSm.Bands, 1, WifiFindChannel (&Bands[1], 5180, 99), Ht36.data (), Vht.data (), FALSE, &Def), 0x800u);
  EXPECT_EQ (Def.Width, WIFI_WIDTH_40);
}

/// HT Capabilities copy: capability word, A-MPDU byte, 16-byte MCS set.
Bytes
HtCap (uint16_t Cap, uint8_t Ampdu, std::vector<uint8_t> Mcs)
{
  Bytes  E = { 26, uint8_t (Cap), uint8_t (Cap >> 8), Ampdu };
  // Pads the set to its fixed 16 bytes, so that a case need only list the leading ones. Mcs is
  // passed by value and the case's own vector stays as it is.
  Mcs.resize (16, 0);
  E.insert (E.end (), Mcs.begin (), Mcs.end ());
  // 4 + 16 bytes are filled so far; the remaining 7 are zero and bring the element to the 26 bytes
  // its length byte claims.
  E.resize (27, 0);
  return E;
}

TEST_F (JoinWidthTest, HtIntersection)
{
  struct Case {
    const char            *Name;
    uint16_t              BandCap;
    // Bit 0 says that a transmit MCS set is defined; without it no MCS survives. With bit 1 also
    // set, bits 2 and 3 hold the transmit streams less one: 0x03 | (1 << 2) means two streams, so
    // the third MCS byte is cleared.
    uint8_t               BandTxParams;
    std::vector<uint8_t>  BandMcs;
    uint16_t              ApCap;
    std::vector<uint8_t>  ApMcs;
    // Mostly the AND of both words, except that the SM power save bits 0x000C come from the AP
    // unchanged: 0x107F & 0x01E2 is 0x0062, and with 0x000C it becomes 0x006E.
    uint16_t              Cap;
    std::vector<uint8_t>  Mcs;           // first 5 receive MCS bytes of the result
    // Counts the non-zero bytes among the first four. MCS 32 is bit 0 of the fifth byte and adds
    // no stream.
    uint8_t               Streams;
  } Cases[] = {
    { "LDPC only if the band has it", 0x01E2, 0x01, { 0xFF, 0xFF }, 0x0001, { 0xFF }, 0x0000, { 0xFF, 0, 0, 0, 0 }, 1 },
    { "band-limited bits, SM power save as sent", 0x01E2, 0x01, { 0xFF, 0xFF }, 0x107F, { 0xFF, 0xFF }, 0x006E, { 0xFF, 0xFF, 0, 0, 0 }, 2 },
    { "RX STBC dropped without TX STBC", 0x0062, 0x01, { 0xFF }, 0x0300, { 0xFF }, 0x0000, { 0xFF, 0, 0, 0, 0 }, 1 },
    { "TX STBC dropped without RX STBC", 0x0062, 0x01, { 0xFF }, 0x0080, { 0xFF }, 0x0000, { 0xFF, 0, 0, 0, 0 }, 1 },
    { "STBC kept both ways", 0x01E2, 0x01, { 0xFF }, 0x0180, { 0xFF }, 0x0180, { 0xFF, 0, 0, 0, 0 }, 1 },
    { "MCS ANDed over four streams", 0x0000, 0x01, { 0x0F, 0xFF, 0xFF, 0xFF }, 0, { 0xFF, 0x0F, 0xFF, 0x00 }, 0, { 0x0F, 0x0F, 0xFF, 0, 0 }, 3 },
    { "MCS limited to the band's streams", 0x0000, 0x03 | (1 << 2), { 0xFF, 0xFF, 0xFF }, 0, { 0xFF, 0xFF, 0xFF }, 0, { 0xFF, 0xFF, 0, 0, 0 }, 2 },
    { "MCS 32 when both have it", 0x0000, 0x01, { 0xFF, 0, 0, 0, 0x01 }, 0, { 0xFF, 0, 0, 0, 0x01 }, 0, { 0xFF, 0, 0, 0, 0x01 }, 1 },
    { "no transmit MCS set in the band", 0x0000, 0x00, { 0xFF }, 0, { 0xFF }, 0, { 0, 0, 0, 0, 0 }, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    WIFI_HT_CAP_RECORD  Band {};
    Band.HtSupported     = TRUE;
    Band.Cap             = C.BandCap;
    Band.Mcs.TxParams    = C.BandTxParams;
    for (size_t I = 0; I < C.BandMcs.size (); I++) {
      Band.Mcs.RxMask[I] = C.BandMcs[I];
    }
    // 0x1B is binary 110 11: the low two bits give the A-MPDU factor 3, the next three the density
    // 6. The band record has zeros there, so the results checked below must come from the element.
    Bytes               Element = HtCap (C.ApCap, 0x1B, C.ApMcs);
    WIFI_HT_CAP_RECORD  Result;
    ASSERT_TRUE (WifiIntersectHtCap (&Band, Element.data (), &Result));
    EXPECT_EQ (Result.Cap, C.Cap);
    EXPECT_EQ (Result.AmpduFactor, 3);
    EXPECT_EQ (Result.AmpduDensity, 6);
    EXPECT_EQ (std::vector<uint8_t> (Result.Mcs.RxMask, Result.Mcs.RxMask + 5), C.Mcs);
    EXPECT_EQ (WifiHtRxStreams (&Result), C.Streams);
  }

  WIFI_HT_CAP_RECORD  Band {}, Result;
  Band.HtSupported = TRUE;
  // The length byte claims 10 where 26 are needed, and only two bytes follow it, so the refusal
  // has to come from the length before any field is read.
  Bytes  Short = { 10, 0, 0 };
  EXPECT_FALSE (WifiIntersectHtCap (&Band, Short.data (), &Result));
}

TEST_F (JoinWidthTest, VhtIntersection)
{
  struct Case {
    const char  *Name;
    uint32_t    BandCap;
    uint16_t    BandMap;
    uint32_t    ApCap;
    // Two bits per stream, stream 1 lowest: 0, 1 and 2 are rising MCS ranges, 3 is not supported.
    // The lower value wins except that 3 beats everything: 0xFFFA with 0xFFFE leaves stream 1 at 2
    // and stream 2 at 3, one stream in all.
    uint16_t    ApMap;
    uint32_t    Cap;
    uint16_t    Map;
    uint8_t     Streams;
  } Cases[] = {
    { "capabilities limited to the band's", 0x339B79B6, 0xFFFA, 0x0F8001B2, 0xFFFA, 0x038001B2, 0xFFFA, 2 },
    { "lower MCS per stream", 0, 0xFFFA, 0, 0xFFF4, 0, 0xFFF4, 2 },
    { "not supported wins", 0, 0xFFFA, 0, 0xFFFE, 0, 0xFFFE, 1 },
    { "more streams than the band", 0, 0xFFFE, 0, 0xFFAA, 0, 0xFFFE, 1 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    WIFI_VHT_CAP_RECORD  Band {};
    Band.VhtSupported    = TRUE;
    Band.Cap             = C.BandCap;
    Band.VhtMcs.RxMcsMap = C.BandMap;
    Band.VhtMcs.TxMcsMap = C.BandMap;
    // Twelve bytes behind the length: the capability word, then receive map, receive rate,
    // transmit map and transmit rate, all low byte first. Both directions carry the same map, so
    // one expected value serves for both.
    Bytes  Element = { 12, uint8_t (C.ApCap), uint8_t (C.ApCap >> 8), uint8_t (C.ApCap >> 16), uint8_t (C.ApCap >> 24),
                       uint8_t (C.ApMap), uint8_t (C.ApMap >> 8), 0, 0, uint8_t (C.ApMap), uint8_t (C.ApMap >> 8), 0, 0 };
    WIFI_VHT_CAP_RECORD  Result;
    ASSERT_TRUE (WifiIntersectVhtCap (&Band, Element.data (), &Result));
    EXPECT_EQ (Result.Cap, C.Cap);
    EXPECT_EQ (Result.VhtMcs.RxMcsMap, C.Map);
    EXPECT_EQ (Result.VhtMcs.TxMcsMap, C.Map);
    EXPECT_EQ (WifiVhtRxStreams (&Result), C.Streams);
  }
}

}  // namespace
}  // namespace scanjoin
