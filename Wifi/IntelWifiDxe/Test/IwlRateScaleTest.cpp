// The transport's rate scaling as the chip sees it: the link-quality table
// sent at association, frames stepping down that table under a link's rate
// ceiling, and the adaptive step fed with transmit reports, each change
// reaching the adapter's link-quality ring.
#include "IntelWifiFixture.h"

#include <algorithm>
#include <vector>

#include "WifiAirMedium.h"

namespace iwltest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t  kAntennaMask = 7u << IWL_RATE_ANTENNA_SHIFT;

class IwlRateScaleTest : public IntelWifiBase {
protected:
  void SetUp () override
  {
    IntelWifiBase::SetUp ();
    Air.Clock = [] { return fw::Dxe ().NowNs (); };
    Chip->Radio.Attach (&Air);
    ASSERT_EQ (Start (), EFI_SUCCESS);
    Device = gUndi.Current;
    ASSERT_NE (Device, nullptr);
    Channel  = { WIFI_BAND_2GHZ, 2437, 6 };
    Context  = {};
    Context.Def = { &Channel, 1, 2437, 0 };
    Vif      = {};
    Vif.Type = WIFI_IFTYPE_STATION;
    Vif.BssConf.BeaconInterval = 100;
    Vif.BssConf.ChanDef = Context.Def;
    std::copy (kAp.begin (), kAp.end (), Vif.BssConf.Bssid);
    std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Vif.Address);
    Station = {};
    std::copy (kAp.begin (), kAp.end (), Station.Address);
  }

  /// The access point's station through add and association: LQ_CMD goes out.
  void Associate ()
  {
    ASSERT_EQ (gIwlNicOps.AddChannelContext (Device, &Context), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.AddInterface (Device, &Vif), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.AssignChannelContext (Device, &Vif, &Context), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.StationStateChange (Device, &Vif, &Station, WIFI_STA_NOTEXIST, WIFI_STA_NONE), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.StationStateChange (Device, &Vif, &Station, WIFI_STA_NONE, WIFI_STA_AUTH), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.StationStateChange (Device, &Vif, &Station, WIFI_STA_AUTH, WIFI_STA_ASSOC), EFI_SUCCESS);
    Vif.BssConf.Assoc = TRUE;
    Vif.BssConf.Aid   = 1;
    ASSERT_EQ (gIwlNicOps.BssInfoChanged (Device, &Vif, &Vif.BssConf, WIFI_BSS_CHANGED_ASSOC), EFI_SUCCESS);
  }

  /// Every rate index of the 2.4 GHz band's table (1 to 54 Mbps).
  static UINT32 AllLegacy () { return 0xFFF; }

  /// The rate words of the model's table without their antennas.
  std::vector<uint32_t> TableRates () const
  {
    std::vector<uint32_t>  Rates;
    auto                   Lq = Chip->Mac.LinkQuality.find (2);
    if (Lq != Chip->Mac.LinkQuality.end ()) {
      for (uint32_t Rate : Lq->second.Rates) {
        Rates.push_back (Rate & ~kAntennaMask);
      }
    }
    return Rates;
  }

  size_t LqCommandsSent () const
  {
    return (size_t)std::count_if (Chip->Firmware.Commands.begin (), Chip->Firmware.Commands.end (),
                                  [](const auto &C) { return C.Id == IWL_CMD_LQ; });
  }

  /// The transport's rate-scaling context as the adapter hands it over.
  IWL_RATE_SCALE_CONTEXT RateContext ()
  {
    return Mvm ()->RateScale;
  }

  /// A transmit report for the adaptive step.
  void Report (uint32_t Rate, uint8_t Frames, uint8_t Acknowledged, uint8_t Retries = 0)
  {
    IWL_RATE_SCALE_TX_REPORT  TxReport = { Rate, Frames, Acknowledged, Retries, 0 };
    IWL_RATE_SCALE_CONTEXT    Rsc      = RateContext ();
    UINT8                     Tid      = 0;
    gIwlTrans->Ops->RateScaleTxStatus (&Rsc, &Tid, gIwlTrans->Ops->RateScaleGetStationArea (&Station), &TxReport);
  }

  /// The newest table the adaptive step handed to the adapter.
  const IWL_LQ_COMMAND *Queued () const
  {
    if (gIwlNic->LqCount == 0) {
      return nullptr;
    }
    return reinterpret_cast<const IWL_LQ_COMMAND *>(gIwlNic->LqRing[gIwlNic->LqWrite % IWL_LQ_RING_ENTRIES].Command);
  }

  /// The rate the newest table starts with: the ring's newest entry, or
  /// the table the chip holds while the ring has none since Since.
  uint32_t CurrentRate (uint16_t Since) const
  {
    return (gIwlNic->LqCount != Since) ? Queued ()->Rates[0] : Chip->Mac.LinkQuality.at (2).Rates[0];
  }

  /// Rate scaling of the associated station started again with its rates
  /// from Legacy and, when HtMask is not 0, HT single-stream rates from it
  /// (20 MHz, long guard), on the transmit antennas given.
  void Restart (uint32_t Legacy, uint8_t HtMask, uint8_t Antennas)
  {
    Station.SupportedRates[0]   = Legacy;
    Station.HtCap               = {};
    Station.HtCap.HtSupported   = (HtMask != 0);
    Station.HtCap.Mcs.RxMask[0] = HtMask;
    Station.RxNss               = 1;
    IWL_RATE_SCALE_CONTEXT  Rsc = RateContext ();
    Rsc.ValidTxAntennas = Antennas;
    gIwlTrans->Ops->RateScaleInitStation (&Rsc, &Station, WIFI_BAND_2GHZ, TRUE);
  }

  const fwair::MacAddress  kAp = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x42 };
  fwair::WifiAirMedium     Air;
  UNDI_DEVICE_RECORD       *Device = nullptr;
  WIFI_CHANNEL_RECORD      Channel;
  WIFI_CHANCTX_RECORD      Context;
  WIFI_VIF_RECORD          Vif;
  WIFI_STA_RECORD          Station;
};

constexpr uint32_t  kCck1   = IWL_RATE_CCK | 10;
constexpr uint32_t  kOfdm6  = 13;

TEST_F (IwlRateScaleTest, AStationOfOneMbpsGetsOneMbpsInAllSixteenEntries)
{
  Station.SupportedRates[0] = 0x1;
  Associate ();
  EXPECT_EQ (TableRates (), std::vector<uint32_t> (IWL_LQ_RATES, kCck1));
  const IWL_LQ_COMMAND  &Lq = Chip->Mac.LinkQuality.at (2);
  EXPECT_EQ (Lq.StationId, 2);
  EXPECT_EQ (Lq.SingleStreamAntenna, 1);
  EXPECT_EQ (Lq.TwoStreamAntennas, 3);
  EXPECT_EQ (Lq.AggTimeLimit, 4000);
  EXPECT_EQ (Lq.AggDisableThreshold, 3);
  EXPECT_EQ (Lq.AggFrameLimit, 63);
  EXPECT_EQ (Lq.Rates[0] >> IWL_RATE_ANTENNA_SHIFT, 1u) << "the antenna moves on per rate";
  EXPECT_EQ (Lq.Rates[2] >> IWL_RATE_ANTENNA_SHIFT, 2u);
}

TEST_F (IwlRateScaleTest, AnHtStationStartsAtItsLowestLegacyRate)
{
  Station.SupportedRates[0]   = AllLegacy () & ~0x3u;      // from 5.5 Mbps
  Station.HtCap.HtSupported   = TRUE;
  Station.HtCap.Mcs.RxMask[0] = 0xFF;
  Station.RxNss               = 1;
  Associate ();
  EXPECT_EQ (TableRates (), std::vector<uint32_t> (IWL_LQ_RATES, IWL_RATE_CCK | 55u));
}

TEST_F (IwlRateScaleTest, AFiveGigahertzStationStartsAtSixMbps)
{
  Station.SupportedRates[1] = 0xFF;
  Channel = { WIFI_BAND_5GHZ, 5180, 36 };
  Context.Def = { &Channel, 1, 5180, 0 };
  Vif.BssConf.ChanDef = Context.Def;
  Associate ();
  EXPECT_EQ (TableRates (), std::vector<uint32_t> (IWL_LQ_RATES, kOfdm6));
}

TEST_F (IwlRateScaleTest, NoTableForStationSixteen)
{
  WIFI_STA_RECORD  None = {};
  *(UINT32 *)&None.DrvPriv[0] = 16;
  None.SupportedRates[0] = 1;
  IWL_RATE_SCALE_CONTEXT  Rsc = RateContext ();
  Rsc.Hw = Mvm ()->Hw;
  size_t  Sent = LqCommandsSent ();
  gIwlTrans->Ops->RateScaleInitStation (&Rsc, &None, WIFI_BAND_2GHZ, TRUE);
  EXPECT_EQ (LqCommandsSent (), Sent);
}

TEST_F (IwlRateScaleTest, TheAdaptiveStepMovesTheTableThroughTheAdaptersRing)
{
  Station.SupportedRates[0] = AllLegacy ();
  Associate ();
  uint16_t  Ring = gIwlNic->LqCount;

  // 85 %: every frame at 1 Mbps acknowledged: up to 2 Mbps.
  Report (kCck1 | (1u << IWL_RATE_ANTENNA_SHIFT), 8, 8);
  ASSERT_EQ (gIwlNic->LqCount, Ring + 1);
  EXPECT_EQ (Queued ()->Rates[0] & ~kAntennaMask, IWL_RATE_CCK | 20u);
  EXPECT_EQ (Queued ()->StationId, 2);

  // Up again while the ratio stays at 85 % or more.
  Report (IWL_RATE_CCK | 20, 10, 9);
  ASSERT_EQ (gIwlNic->LqCount, Ring + 2);
  EXPECT_EQ (Queued ()->Rates[0] & ~kAntennaMask, IWL_RATE_CCK | 55u);

  // 15 %: most frames lost at 5.5 Mbps: back down to 2 Mbps.
  Report (IWL_RATE_CCK | 55, 10, 1);
  ASSERT_EQ (gIwlNic->LqCount, Ring + 3);
  EXPECT_EQ (Queued ()->Rates[0] & ~kAntennaMask, IWL_RATE_CCK | 20u);

  // Reports of another rate are ignored; the 16th hands the table again.
  uint16_t  Before = gIwlNic->LqCount;
  for (int Index = 0; Index < 15; Index++) {
    Report (kOfdm6, 4, 4);
  }
  EXPECT_EQ (gIwlNic->LqCount, Before);
  Report (kOfdm6, 4, 4);
  ASSERT_EQ (gIwlNic->LqCount, Before + 1);
  EXPECT_EQ (Queued ()->Rates[0] & ~kAntennaMask, IWL_RATE_CCK | 20u) << "the same table";
}

TEST_F (IwlRateScaleTest, FramesStepDownTheTableUnderTheRateCeiling)
{
  Station.SupportedRates[0] = AllLegacy ();
  Associate ();

  // Climb the table to 54 Mbps with clean reports, then hand the last
  // table to the chip as the adapter would.
  for (int Step = 0; Step < 12; Step++) {
    const IWL_LQ_COMMAND  *Lq = Queued ();
    uint32_t              Rate = (Lq != nullptr) ? Lq->Rates[0] : (kCck1 | (1u << IWL_RATE_ANTENNA_SHIFT));
    Report (Rate, 20, 20);
  }
  const IWL_LQ_COMMAND  *Top = Queued ();
  ASSERT_NE (Top, nullptr);
  EXPECT_EQ (Top->Rates[0] & 0xFF, 3u) << "54 Mbps";
  IWL_HOST_COMMAND_RECORD  Command = {};
  Command.Id        = IWL_CMD_LQ;
  Command.Data[0]   = Top;
  Command.Length[0] = sizeof (IWL_LQ_COMMAND);
  ASSERT_EQ (gIwlTrans->Ops->SendCommand (gIwlTrans->Link, &Command), 0);
  std::vector<uint32_t>  Table = TableRates ();

  // A 24 Mbps ceiling on the link: a data frame tries the table in order
  // and goes out at the first rate not above it.
  Chip->Radio.RateCeiling[{ kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5] }] = 240;
  Bytes  Frame (24, 0);
  Frame[0] = 0x08;
  Frame[1] = 0x01;
  std::copy (kAp.begin (), kAp.end (), Frame.begin () + 4);
  std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Frame.begin () + 10);
  std::copy (kAp.begin (), kAp.end (), Frame.begin () + 16);
  Bytes  Llc = { 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00 };
  Frame.insert (Frame.end (), Llc.begin (), Llc.end ());
  Frame.resize (Frame.size () + 64, 0x11);
  WIFI_TX_REQUEST_RECORD  Request = {};
  Request.Frame  = Frame.data ();
  Request.Length = (UINT32)Frame.size ();
  size_t  Failed = Chip->Radio.Failed.size ();
  ASSERT_EQ (gIwlNicOps.Transmit (Device, &Station, &Request), EFI_SUCCESS);
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  ASSERT_FALSE (Chip->Radio.Sent.empty ());
  const auto  &Sent = Chip->Radio.Sent.back ();
  ASSERT_NE (Sent.Command.Flags & IWL_TX_FLAG_STA_RATE, 0u) << "data frames use the station's table";
  size_t  First = 0;
  while ((First < Table.size ()) && (fwemu::IwlChipRadio::Bitrate (Table[First]) > 240)) {
    First++;
  }
  ASSERT_LT (First, Table.size ());
  EXPECT_EQ (Sent.Retries, First);
  EXPECT_EQ (Sent.RateWord & ~kAntennaMask, Table[First]);
  ASSERT_EQ (Chip->Radio.Failed.size (), Failed + First);
  for (size_t Try = 0; Try < First; Try++) {
    EXPECT_EQ (Chip->Radio.Failed[Failed + Try].RateWord & ~kAntennaMask, Table[Try]) << Try;
  }

  // The transmit response reports the rate used and the failed tries: fed
  // to the adaptive step as a report of the table's first rate, the
  // losses take the table down.
  uint16_t  Ring = gIwlNic->LqCount;
  Report (Table[0] | (1u << IWL_RATE_ANTENNA_SHIFT), 10, 0, (uint8_t)First);
  ASSERT_EQ (gIwlNic->LqCount, Ring + 1);
  EXPECT_LT (fwemu::IwlChipRadio::Bitrate (Queued ()->Rates[0]), fwemu::IwlChipRadio::Bitrate (Table[0]));
}

// A report whose acknowledged count exceeds its frames (the chip's word)
// counts its frames as acknowledged and none as failed: at the top of the
// table the station stays, with no step down and no new search.
TEST_F (IwlRateScaleTest, AnAcknowledgedCountAboveTheFramesIsNoLoss)
{
  Station.SupportedRates[0] = AllLegacy ();
  Associate ();
  for (int Step = 0; Step < 12; Step++) {
    const IWL_LQ_COMMAND  *Lq = Queued ();
    Report ((Lq != nullptr) ? Lq->Rates[0] : (kCck1 | (1u << IWL_RATE_ANTENNA_SHIFT)), 20, 20);
  }
  ASSERT_NE (Queued (), nullptr);
  ASSERT_EQ (Queued ()->Rates[0] & 0xFF, 3u) << "54 Mbps";
  const uint16_t  Ring = gIwlNic->LqCount;
  const uint32_t  Top  = Queued ()->Rates[0];
  for (int Step = 0; Step < 4; Step++) {
    Report (Top, 1, 5);
  }
  EXPECT_EQ (gIwlNic->LqCount, Ring) << "no new table";
  EXPECT_EQ (Queued ()->Rates[0], Top);
}

TEST_F (IwlRateScaleTest, AnHtStationsSearchTriesTheSingleStreamColumn)
{
  Station.SupportedRates[0] = AllLegacy ();
  Station.HtCap.HtSupported = TRUE;
  Station.HtCap.Mcs.RxMask[0] = 0xFF;
  Station.RxNss = 1;
  Associate ();

  // Climb the legacy column; once the top rate holds, the search moves to
  // a single-stream HT column, whose table carries HT rate words.
  bool  Ht = false;
  for (int Step = 0; (Step < 40) && !Ht; Step++) {
    const IWL_LQ_COMMAND  *Lq = Queued ();
    uint32_t              Rate = (Lq != nullptr) ? Lq->Rates[0] : (kCck1 | (1u << IWL_RATE_ANTENNA_SHIFT));
    Report (Rate, 20, 20);
    Ht = (Queued () != nullptr) && ((Queued ()->Rates[0] & IWL_RATE_HT) != 0);
  }
  ASSERT_TRUE (Ht) << "the search reached an HT column";
  const IWL_LQ_COMMAND  *Lq = Queued ();
  EXPECT_LE (Lq->TwoStreamBoundary, IWL_LQ_RATES);
  // Below the HT rates the table steps down to legacy rates.
  EXPECT_EQ (Lq->Rates[IWL_LQ_RATES - 1] & IWL_RATE_HT, 0u);
}

// Once the search has found nothing better, the table stays put until the
// failures or the acknowledged frames of the stay reach their limit (160
// and 480 in a legacy column, 400 and 4,500 in an HT one); then the search
// starts again and tries the other antenna's column.  Each column has a
// single rate, so the rate itself never moves.
TEST_F (IwlRateScaleTest, TheStayEndsAtItsLimitsWithANewSearch)
{
  struct {
    const char  *Name;
    uint8_t     HtMask;
    unsigned    Searches;      // reports (20 frames, 10 acknowledged) until the stay, a table each
    uint8_t     Acknowledged;  // of 20 frames per report in the stay
    unsigned    Limit;         // the report of the stay that starts the new search
  } const  Cases[] = {
    { "legacy, 160 failures", 0,    2, 10, 16 },
    { "legacy, 480 frames",   0,    2, 19, 26 },
    { "HT, 400 failures",     0x01, 4, 10, 40 },
    { "HT, 4,500 frames",     0x01, 4, 19, 237 },
  };
  Station.SupportedRates[0] = 0x1;
  Associate ();
  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    Restart (0x1, Case.HtMask, 3);
    uint16_t  Start = gIwlNic->LqCount;

    // The search: the other antenna's column and, for HT, both single-stream
    // columns, each table handed over; the last report ends in the stay.
    for (unsigned Index = 0; Index < Case.Searches; Index++) {
      Report (CurrentRate (Start), 20, 10);
      ASSERT_EQ (gIwlNic->LqCount, Start + Index + 1) << "search report " << Index;
    }
    uint32_t  Stay = CurrentRate (Start);
    EXPECT_EQ ((Stay & IWL_RATE_HT) != 0, Case.HtMask != 0) << "the column of the stay";

    uint16_t  Before = gIwlNic->LqCount;
    for (unsigned Index = 1; Index < Case.Limit; Index++) {
      Report (Stay, 20, Case.Acknowledged);
    }
    EXPECT_EQ (gIwlNic->LqCount, Before) << "still in the stay";
    Report (Stay, 20, Case.Acknowledged);
    ASSERT_EQ (gIwlNic->LqCount, Before + 1) << "the limit starts a search";
    EXPECT_EQ (Queued ()->Rates[0] & ~kAntennaMask, Stay & ~kAntennaMask) << "the same rate";
    EXPECT_NE (Queued ()->Rates[0] & kAntennaMask, Stay & kAntennaMask) << "on the other antenna";
  }
}

// Every 160 reports (1,500 in an HT column) the windows start empty: a
// clean report that a full window of mixed frames outweighs moves the rate
// up once it lands in a cleared window.  Antenna A alone, so no search
// changes the table meanwhile.
TEST_F (IwlRateScaleTest, WindowsAreClearedEveryPeriodOfReports)
{
  struct {
    const char  *Name;
    uint32_t    Legacy;
    uint8_t     HtMask;
    unsigned    Period;
  } const  Cases[] = {
    { "legacy 1 and 2 Mbps", 0x3, 0,    160 },
    { "HT MCS 0 and 1",      0x1, 0x03, 1500 },
  };
  Station.SupportedRates[0] = 0x1;
  Associate ();
  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    Restart (Case.Legacy, Case.HtMask, 1);
    uint16_t  Start = gIwlNic->LqCount;

    // Half the frames lost: neither threshold, and the higher rate unknown.
    for (unsigned Reports = 0; Reports < Case.Period - 2; Reports++) {
      Report (CurrentRate (Start), 2, 1);
    }
    uint32_t  Held   = CurrentRate (Start);
    uint16_t  Before = gIwlNic->LqCount;
    EXPECT_EQ ((Held & IWL_RATE_HT) != 0, Case.HtMask != 0) << "the column of the test";
    Report (Held, 8, 8);
    EXPECT_EQ (gIwlNic->LqCount, Before) << "report " << Case.Period - 1 << ": the window still holds the losses";
    Report (Held, 8, 8);
    ASSERT_EQ (gIwlNic->LqCount, Before + 1) << "report " << Case.Period << ": a cleared window";
    EXPECT_GT (fwemu::IwlChipRadio::Bitrate (Queued ()->Rates[0]), fwemu::IwlChipRadio::Bitrate (Held)) << "one rate up";
  }
}

// A station with two streams: from the single-stream column the search
// reaches the two-stream column, whose table has its two-stream rates (two
// tries each, both antennas) before the boundary, single-stream HT rates
// after it and legacy rates at the end; the chip sends a data frame at the
// table's first two-stream rate.
TEST_F (IwlRateScaleTest, TheSearchReachesTheTwoStreamColumn)
{
  Station.SupportedRates[0]   = AllLegacy ();
  Station.HtCap.HtSupported   = TRUE;
  Station.HtCap.Mcs.RxMask[0] = 0xFF;
  Station.HtCap.Mcs.RxMask[1] = 0xFF;
  Station.RxNss               = 2;
  Associate ();
  uint16_t  Start = gIwlNic->LqCount;

  bool  TwoStreams = false;
  for (int Step = 0; (Step < 60) && !TwoStreams; Step++) {
    Report (CurrentRate (Start), 20, 20);
    TwoStreams = (gIwlNic->LqCount != Start) && ((Queued ()->Rates[0] & IWL_RATE_HT) != 0) && ((Queued ()->Rates[0] & 0xFF) >= 8);
  }
  ASSERT_TRUE (TwoStreams) << "the search reached a two-stream column";
  const IWL_LQ_COMMAND  &Lq = *Queued ();
  ASSERT_EQ (Lq.TwoStreamBoundary, 6);
  for (unsigned Entry = 0; Entry < IWL_LQ_RATES; Entry++) {
    uint32_t  Rate = Lq.Rates[Entry];
    if (Entry < 6) {
      EXPECT_NE (Rate & IWL_RATE_HT, 0u) << Entry;
      EXPECT_GE (Rate & 0xFF, 8u) << Entry << ": two streams";
      EXPECT_EQ (Rate >> IWL_RATE_ANTENNA_SHIFT & 7, 3u) << Entry << ": both antennas";
      EXPECT_EQ (Rate, Lq.Rates[Entry & ~1u]) << Entry << ": two tries per rate";
    } else if (Entry < 9) {
      EXPECT_NE (Rate & IWL_RATE_HT, 0u) << Entry;
      EXPECT_LT (Rate & 0xFF, 8u) << Entry << ": one stream";
    } else {
      EXPECT_EQ (Rate & IWL_RATE_HT, 0u) << Entry << ": legacy";
    }
  }

  // Handed to the chip, the table sends a data frame at its first rate.
  IWL_HOST_COMMAND_RECORD  Command = {};
  Command.Id        = IWL_CMD_LQ;
  Command.Data[0]   = &Lq;
  Command.Length[0] = sizeof (IWL_LQ_COMMAND);
  ASSERT_EQ (gIwlTrans->Ops->SendCommand (gIwlTrans->Link, &Command), 0);
  Bytes  Frame (24, 0);
  Frame[0] = 0x08;
  Frame[1] = 0x01;
  std::copy (kAp.begin (), kAp.end (), Frame.begin () + 4);
  std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Frame.begin () + 10);
  std::copy (kAp.begin (), kAp.end (), Frame.begin () + 16);
  Bytes  Llc = { 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00 };
  Frame.insert (Frame.end (), Llc.begin (), Llc.end ());
  Frame.resize (Frame.size () + 64, 0x11);
  WIFI_TX_REQUEST_RECORD  Request = {};
  Request.Frame  = Frame.data ();
  Request.Length = (UINT32)Frame.size ();
  ASSERT_EQ (gIwlNicOps.Transmit (Device, &Station, &Request), EFI_SUCCESS);
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  ASSERT_FALSE (Chip->Radio.Sent.empty ());
  EXPECT_EQ (Chip->Radio.Sent.back ().RateWord, Lq.Rates[0]);
  EXPECT_EQ (Chip->Radio.Sent.back ().Retries, 0);
}

}  // namespace
}  // namespace iwltest
