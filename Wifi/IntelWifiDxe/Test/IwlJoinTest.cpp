// Joins through Wireless MAC Connection II on the emulated chip and air,
// read from the chip model: MAC context and queues, PHY context, binding,
// quota, the time event, the access point's station with its association
// and link-quality table, BSS changes with both filters; leave and rejoin.
// Then the interface, channel-context, station and key operations of
// WIFI_NIC_OPS at their edges.
#include "IntelWifiFixture.h"

#include <Protocol/WiFi2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WifiAirMedium.h"
#include "WmcCaller.h"

namespace iwltest {
namespace {

using Bytes = std::vector<uint8_t>;

const fwair::MacAddress  kAp = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x06 };

// The generator's constant and the air model use different array types, so the bytes are copied
// over.
fwair::MacAddress ChipMac ()
{
  fwair::MacAddress  Mac;
  std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Mac.begin ());
  return Mac;
}

// Puts the emulated chip on an emulated air with one open access point on channel 6. A test calls
// Bind first, then Join, then Leave; time moves only through Advance, and the results are read
// from the chip model rather than from the driver.
class IwlJoinTest : public IntelWifiBase {
protected:
  void SetUp () override
  {
    IntelWifiBase::SetUp ();
    // The air asks for the time at each use and gets the emulated clock, so its frames and the
    // driver's timers run on one time line.
    Air.Clock = [] { return fw::Dxe ().NowNs (); };
    Chip->Radio.Attach (&Air);
    fwair::AirApConfig  Open;
    Open.Bssid   = kAp;
    Open.Ssid    = "open";
    Open.Channel = 6;
    // The access point belongs to Air; Ap is only a view of it for asking about the peer's state.
    Ap           = &Air.AddAccessPoint (Open);
  }

  void TearDown () override
  {
    // The events are closed before the base fixture is torn down, while the boot services they
    // came from are still there.
    CloseCaller ();
    IntelWifiBase::TearDown ();
  }

  // Starts the driver and takes the connection protocol from the child handle it made. An ASSERT
  // here returns from Bind alone, so the test body goes on after a failure.
  void Bind ()
  {
    ASSERT_EQ (Start (), EFI_SUCCESS);
    Device = gUndi.Current;
    ASSERT_NE (Device, nullptr);
    ASSERT_EQ (BS ()->HandleProtocol (Device->ChildHandle, &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc), EFI_SUCCESS);
  }

  // Moves the emulated clock by milliseconds. Nothing really waits; timers and chip events that
  // fall due in the span run inside the call.
  void Advance (uint64_t Ms) { fw::Dxe ().AdvanceTime (Ms * fw::kNsPerMs); }

  void CloseCaller ()
  {
    // The flag makes a second call harmless: Join and TearDown both call this whether or not a
    // caller is open.
    if (CallerOpen) {
      BS ()->CloseEvent (Caller.Scan.Event);
      BS ()->CloseEvent (Caller.Connect.Event);
      BS ()->CloseEvent (Caller.Disconnect.Event);
      CallerOpen = false;
    }
  }

  /// GetNetworks, then ConnectNetwork to Ssid; the connect token's result.
  EFI_80211_CONNECT_NETWORK_RESULT_CODE Join (const std::string &Ssid = "open")
  {
    // The old events must be closed before the assignment below overwrites their handles, or they
    // could no longer be closed.
    CloseCaller ();
    Caller = fwemu::WmcCaller ();
    Caller.Init (BS (), Ssid);
    CallerOpen = true;
    EXPECT_EQ (Wmc->GetNetworks (Wmc, &Caller.Scan), EFI_SUCCESS);
    Advance (9000);
    // The network list is a pool block that passes to the caller, so it is freed here. A scan
    // without a result leaves the pointer null.
    if (Caller.Scan.Result != nullptr) {
      BS ()->FreePool (Caller.Scan.Result);
      Caller.Scan.Result = nullptr;
    }
    EXPECT_EQ (Wmc->ConnectNetwork (Wmc, &Caller.Connect), EFI_SUCCESS);
    Advance (3000);
    // The caller was made afresh above, so a count of 1 means this connect signalled exactly once.
    // The expectation does not stop the join; the result code is returned either way.
    EXPECT_EQ (Caller.ConnectSignals, 1);
    return Caller.Connect.ResultCode;
  }

  // Uses the caller opened by the last Join, so a Join has to come first. The count of 1 holds for
  // one leave per join.
  void Leave ()
  {
    ASSERT_EQ (Wmc->DisconnectNetwork (Wmc, &Caller.Disconnect), EFI_SUCCESS);
    Advance (2000);
    EXPECT_EQ (Caller.DisconnectSignals, 1);
  }

  /// The access point's station in the model (station id 2: the auxiliary station holds 1).
  const fwemu::IwlChipMac::Station *ApStation () const
  {
    // A lookup with find, so a missing station gives null and adds no entry to the model.
    auto  Entry = Chip->Mac.Stations.find (2);
    return (Entry != Chip->Mac.Stations.end ()) ? &Entry->second : nullptr;
  }

  /// What the model holds of the join, checked as a whole.
  void ExpectJoined (const std::string &What)
  {
    // Sizes and counts are asserted before the entries are read, as at() throws for a missing id
    // and back() on an empty list is undefined. What names the pass, since one test calls this
    // twice.
    const auto  &Mac = Chip->Mac;
    ASSERT_EQ (Mac.MacContexts.size (), 1u) << What;
    ASSERT_EQ (Mac.MacContexts.count (0), 1u) << What << ": MAC id 0";
    const IWL_MAC_CONTEXT_COMMAND  &Context = Mac.MacContexts.at (0);
    EXPECT_EQ (Context.MacType, (uint32_t)IWL_MAC_TYPE_BSS_STA) << What;
    EXPECT_EQ (Context.TsfId, 0u) << What;
    EXPECT_TRUE (std::equal (kAp.begin (), kAp.end (), Context.BssidAddress)) << What;
    EXPECT_TRUE (std::equal (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Context.NodeAddress)) << What;
    EXPECT_EQ (Context.CckRates, 0xFu) << What << ": basic 1, 2, 5.5 and 11 Mbps";
    EXPECT_EQ (Context.OfdmRates, 0x1u) << What;
    EXPECT_EQ (Context.FilterFlags, 0x44u) << What << ": no DTIM period known";
    EXPECT_EQ (Context.AssociationId, 1u) << What;
    EXPECT_EQ (Context.BeaconInterval, 100u) << What;
    // An integer division: 4294967295 / 100 is 42949672, the remainder dropped.
    EXPECT_EQ (Context.BeaconReciprocal, 0xFFFFFFFFu / 100) << What;
    EXPECT_EQ (Context.ListenInterval, 10u) << What;
    for (unsigned Ac = 0; Ac < 4; Ac++) {
      EXPECT_EQ (Context.Edca[Ac].CwMin, 15) << What;
      EXPECT_EQ (Context.Edca[Ac].CwMax, 1023) << What;
      EXPECT_EQ (Context.Edca[Ac].Aifsn, 2) << What;
      // FIFOs run opposite to the queue numbers: queue 0 feeds FIFO 3 with mask 8, queue 3 feeds
      // FIFO 0 with mask 1. The command and the scheduler are checked apart, since both must
      // agree.
      EXPECT_EQ (Context.Edca[Ac].FifosMask, 1u << (3 - Ac)) << What;
      EXPECT_EQ (Chip->Scheduler.QueueFifo (Ac), (int)(3 - Ac)) << What << ": queue " << Ac;
    }
    const auto  &Phy = Chip->Firmware.PhyContexts.at (0);
    EXPECT_EQ (Phy.Channel, 6) << What;
    EXPECT_EQ (Phy.Band, 1) << What;
    EXPECT_EQ (Phy.Width, 0) << What;
    EXPECT_EQ (Phy.TxChains, 3u) << What;
    // The sum is 6 + 0x400 + 0x1000 = 0x1406; the 3 is the same two-chain mask as on the transmit
    // side.
    EXPECT_EQ (Phy.RxChains, (3u << 1) | (1u << 10) | (1u << 12)) << What;
    // Binding 0 must hold MAC id 0 and nothing else; comparing the whole map also catches a
    // binding left from before.
    EXPECT_EQ (Mac.Bindings, (std::map<uint32_t, std::vector<uint32_t>> { { 0, { 0 } } })) << What;
    ASSERT_FALSE (Mac.Quotas.empty ()) << What;
    // Quota commands are sent more than once during a join, so the last one is the state that
    // counts.
    const IWL_TIME_QUOTA_COMMAND  &Quota = Mac.Quotas.back ();
    EXPECT_EQ (Quota.Quotas[0].IdAndColour, 0u) << What;
    EXPECT_EQ (Quota.Quotas[0].Quota, 128u) << What << ": one associated interface";
    EXPECT_EQ (Quota.Quotas[0].MaxDuration, 128u) << What;
    // The entries without a binding must say so explicitly, because 0 is a valid id, as the first
    // entry shows.
    for (unsigned Entry = 1; Entry < 4; Entry++) {
      EXPECT_EQ (Quota.Quotas[Entry].IdAndColour, IWL_BINDING_NONE) << What;
    }
    ASSERT_FALSE (Mac.TimeEvents.empty ()) << What;
    const auto  &Event = Mac.TimeEvents.back ();
    // The size of the command received tells which layout the driver chose.
    EXPECT_EQ (Event.Size, sizeof (IWL_TIME_EVENT_COMMAND)) << What << ": version 2 (firmware flag bit 9)";
    EXPECT_EQ (Event.MacId, 0u) << What;
    EXPECT_EQ (Event.Command.Action, 1u) << What;
    EXPECT_EQ (Event.Command.Id, 0u) << What;
    EXPECT_EQ (Event.Command.MaxDelay, 500u) << What;
    EXPECT_EQ (Event.Command.Interval, 1u) << What;
    // In time units of 1024 microseconds, so 2000 is 2.048 seconds.
    EXPECT_EQ (Event.Command.Duration, 2000u) << What;
    EXPECT_EQ (Event.Command.Repeat, 1) << What;
    EXPECT_EQ (Event.Command.MaxFragments, 3) << What;
    EXPECT_EQ (Event.Command.Policy, 0x0803) << What;
    ASSERT_NE (Mvm ()->Vifs[0], nullptr) << What;
    EXPECT_EQ (IWL_MVM_VIF_FROM (Mvm ()->Vifs[0])->TimeEvent.UniqueId, Event.UniqueId) << What << ": the answer's unique id kept";
    EXPECT_TRUE (Chip->Radio.Held.empty ()) << What << ": authentication went inside the time event";

    ASSERT_EQ (Mac.Stations.size (), 2u) << What << ": the auxiliary station and the access point's";
    const auto  *Station = ApStation ();
    ASSERT_NE (Station, nullptr) << What;
    EXPECT_TRUE (std::equal (kAp.begin (), kAp.end (), Station->Added.Address)) << What;
    EXPECT_EQ (Station->Added.MacIdAndColour, 0u) << What;
    EXPECT_EQ (Station->Added.TxQueueMask, 0xFu) << What << ": queues 0-3";
    EXPECT_EQ (Station->FlagsMask, IWL_STA_FLAG_MASK_ALWAYS) << What << ": no HT";
    EXPECT_EQ (Station->Flags, 0u) << What;
    EXPECT_EQ (Station->Size, (size_t)IWL_ADD_STA_SIZE_OLD) << What;
    // The station is added before authentication and changed once when the association is
    // complete. A second change would show as 2.
    EXPECT_EQ (Station->Modifies, 1u) << What << ": the association";

    ASSERT_FALSE (Mac.MulticastFilters.empty ()) << What;
    EXPECT_EQ (Mac.MulticastFilters.back ().PassAll, 1) << What;
    EXPECT_TRUE (std::equal (kAp.begin (), kAp.end (), Mac.MulticastFilters.back ().Bssid)) << What;
    ASSERT_FALSE (Mac.BeaconFilters.empty ()) << What;
    const uint32_t  Filter[11] = { 5, 1, 72, 112, 1, 5, 1, 0, 50, 6, 0 };
    EXPECT_TRUE (std::equal (Filter, Filter + 11, Mac.BeaconFilters.back ().Values)) << What;
  }

  // A member, not a local of SetUp, since the chip's radio stays attached to it for the whole
  // test.
  fwair::WifiAirMedium                     Air;
  fwair::AirAccessPoint                    *Ap = nullptr;
  UNDI_DEVICE_RECORD                       *Device = nullptr;
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Wmc = nullptr;
  // Its tokens are handed to calls that complete later, so it must stay in place until they have
  // signalled.
  fwemu::WmcCaller                         Caller;
  // True while the three events in Caller exist.
  bool                                     CallerOpen = false;
};

TEST_F (IwlJoinTest, JoinLeaveAndRejoinAsTheChipHoldsThem)
{
  Bind ();
  ASSERT_EQ (Join (), ConnectSuccess);
  EXPECT_EQ (Ap->StateOf (ChipMac ()), fwair::AirAccessPoint::PeerState::Associated);
  ExpectJoined ("first join");

  // The association's link-quality table: the station's lowest rate,
  // 1 Mbps, in all 16 entries, the antennas taking turns per rate.
  ASSERT_EQ (Chip->Mac.LinkQuality.count (2), 1u);
  const IWL_LQ_COMMAND  &Lq = Chip->Mac.LinkQuality.at (2);
  for (unsigned Entry = 0; Entry < IWL_LQ_RATES; Entry++) {
    // The mask cuts off the antenna bits above the rate. The rate number counts 100 kbps, so 10
    // stands for 1 Mbps.
    EXPECT_EQ (Lq.Rates[Entry] & 0x3FFF, IWL_RATE_CCK | 10u) << Entry;
  }
  // What is left after the shift is one antenna bit: 1 for the first antenna in entry 0, 2 for the
  // second in entry 2.
  EXPECT_EQ (Lq.Rates[0] >> IWL_RATE_ANTENNA_SHIFT, 1u);
  EXPECT_EQ (Lq.Rates[2] >> IWL_RATE_ANTENNA_SHIFT, 2u);
  EXPECT_EQ (Lq.AggTimeLimit, 4000);
  EXPECT_EQ (Lq.AggDisableThreshold, 3);
  EXPECT_EQ (Lq.AggFrameLimit, 63);
  EXPECT_EQ (Lq.SingleStreamAntenna, 1);

  // Leave: station, binding and MAC context go, in that order.
  size_t  From = Chip->Mac.Log.size ();
  Leave ();
  EXPECT_EQ (Ap->StateOf (ChipMac ()), fwair::AirAccessPoint::PeerState::None);
  EXPECT_TRUE (Chip->Mac.MacContexts.empty ());
  EXPECT_TRUE (Chip->Mac.Bindings.empty ());
  EXPECT_EQ (Chip->Mac.Stations.size (), 1u) << "only the auxiliary station";
  EXPECT_EQ (Chip->Mac.Quotas.back ().Quotas[0].IdAndColour, IWL_BINDING_NONE) << "no active interface";
  // Keeps three command ids and folds repeats in a row into one, so quota commands in between or a
  // command sent twice do not matter. Only the entries logged since the leave began are read.
  Bytes  Order;
  for (size_t Index = From; Index < Chip->Mac.Log.size (); Index++) {
    uint8_t  Id = Chip->Mac.Log[Index];
    if (((Id == IWL_CMD_REMOVE_STA) || (Id == IWL_CMD_BINDING_CONTEXT) || (Id == IWL_CMD_MAC_CONTEXT)) &&
        (Order.empty () || (Order.back () != Id)))
    {
      Order.push_back (Id);
    }
  }
  // The MAC context appears twice because it is first modified for the lost association and
  // removed only after its binding is gone.
  EXPECT_EQ (Order, (Bytes { IWL_CMD_REMOVE_STA, IWL_CMD_MAC_CONTEXT, IWL_CMD_BINDING_CONTEXT, IWL_CMD_MAC_CONTEXT }))
    << "station, the MAC context's BSS change, binding, MAC context";
  for (int Queue = 0; Queue < 4; Queue++) {
    // The model reports -1 for a queue that feeds no FIFO, so all four of the interface's queues
    // were switched off.
    EXPECT_EQ (Chip->Scheduler.QueueFifo (Queue), -1) << Queue;
  }

  // Rejoin: the same ids again.
  ASSERT_EQ (Join (), ConnectSuccess);
  // The same expectations hold again only if MAC id 0, station id 2, queues 0 to 3 and the PHY
  // context were given back by the leave.
  ExpectJoined ("rejoin");
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (IwlJoinTest, FramesToTheAccessPointWaitForTheTimeEvent)
{
  Bind ();
  ASSERT_EQ (Join (), ConnectSuccess);
  // The leave takes the station's own interface away. From here the test calls the NIC operations
  // itself with its own records.
  Leave ();

  // A station interface without time event or association: an
  // authentication frame to the access point stays in the chip.
  WIFI_VIF_RECORD      Vif = {};
  WIFI_CHANCTX_RECORD  Context = {};
  WIFI_CHANNEL_RECORD  Channel = { WIFI_BAND_2GHZ, 2437, 6 };
  // The context points at Channel, so both locals have to live until the context is removed at the
  // end.
  Context.Def = { &Channel, 1, 2437, 0 };
  Vif.Type = WIFI_IFTYPE_STATION;
  Vif.BssConf.BeaconInterval = 100;
  std::copy (kAp.begin (), kAp.end (), Vif.BssConf.Bssid);
  std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Vif.Address);
  ASSERT_EQ (gIwlNicOps.AddChannelContext (Device, &Context), EFI_SUCCESS);
  ASSERT_EQ (gIwlNicOps.AddInterface (Device, &Vif), EFI_SUCCESS);
  // A 24-byte management header and the 6-byte body of an authentication frame. 0xB0 is the
  // authentication subtype; receiver, transmitter and BSSID start at bytes 4, 10 and 16. In the
  // body the algorithm stays 0 for open system, and byte 26 makes it transaction 1.
  Bytes  Auth (30, 0);
  Auth[0] = 0xB0;
  std::copy (kAp.begin (), kAp.end (), Auth.begin () + 4);
  std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), Auth.begin () + 10);
  std::copy (kAp.begin (), kAp.end (), Auth.begin () + 16);
  Auth[26] = 1;
  WIFI_TX_REQUEST_RECORD  Request = {};
  Request.Frame  = Auth.data ();
  Request.Length = (UINT32)Auth.size ();
  // The counts are taken as differences, so frames from the earlier join do not matter.
  size_t  Held = Chip->Radio.Held.size ();
  ASSERT_EQ (gIwlNicOps.Transmit (Device, nullptr, &Request), EFI_SUCCESS);
  Advance (10);
  EXPECT_EQ (Chip->Radio.Held.size (), Held + 1) << "no time event: not sent";

  // Inside the time event it goes out; after its 2000 TU it is held again.
  ASSERT_EQ (gIwlNicOps.PrepareAuthentication (Device, &Vif), EFI_SUCCESS);
  size_t  Sent = Chip->Radio.Sent.size ();
  ASSERT_EQ (gIwlNicOps.Transmit (Device, nullptr, &Request), EFI_SUCCESS);
  Advance (10);
  // Only the new frame goes out. The one held before stays held, which is why the next hold makes
  // two.
  EXPECT_EQ (Chip->Radio.Sent.size (), Sent + 1);
  // 2000 time units are 2048 ms, so with the 10 ms already passed the event is certainly over.
  Advance (2100);
  ASSERT_EQ (gIwlNicOps.Transmit (Device, nullptr, &Request), EFI_SUCCESS);
  Advance (10);
  EXPECT_EQ (Chip->Radio.Held.size (), Held + 2);

  // The interface's removal flushes its queues: the two frames still held
  // there are dropped, never sent.
  uint32_t  Queue = Chip->Radio.Held.back ().Queue;
  // The counts are noted before the removal, because the removal itself moves the frames from held
  // to flushed.
  size_t    Flushed = Chip->Radio.Flushed.size ();
  Sent = Chip->Radio.Sent.size ();
  EXPECT_EQ (gIwlNicOps.RemoveInterface (Device, &Vif), EFI_SUCCESS);
  ASSERT_FALSE (Chip->Mac.Flushes.empty ());
  // The flush command carries one bit per queue; the bit of the queue that held the frames must be
  // among them.
  EXPECT_NE (Chip->Mac.Flushes.back () & (1u << Queue), 0u);
  EXPECT_EQ (Chip->Radio.Held.size (), Held);
  ASSERT_EQ (Chip->Radio.Flushed.size (), Flushed + 2);
  EXPECT_EQ (Chip->Radio.Flushed.back ().Frame, Auth);
  // Leaves more time than a whole time event lasts, so a frame that survived the flush would have
  // had its chance to go out.
  Advance (3000);
  EXPECT_EQ (Chip->Radio.Sent.size (), Sent);
  // The context goes last, after the interface that was added while it existed.
  EXPECT_EQ (gIwlNicOps.RemoveChannelContext (Device, &Context), EFI_SUCCESS);
}

//
// The operations at their edges, on the model without the station's join.
//
class IwlOpsTest : public IwlJoinTest {
protected:
  // Binds the driver and prepares four independent sets of records without handing any to the
  // driver. Each test adds the ones it needs.
  void SetUp () override
  {
    IwlJoinTest::SetUp ();
    Bind ();
    for (unsigned Index = 0; Index < 4; Index++) {
      // Channels 1 to 4 in steps of 5 MHz: 2412, 2417, 2422 and 2427.
      Channels[Index]    = { WIFI_BAND_2GHZ, (UINT16)(2412 + 5 * Index), (UINT16)(1 + Index) };
      Contexts[Index]    = {};
      // Points into the Channels array, which is a member and so stays valid for the whole test.
      Contexts[Index].Def = { &Channels[Index], 1, Channels[Index].CenterFrequency, 0 };
      Vifs[Index]        = {};
      Vifs[Index].Type   = WIFI_IFTYPE_STATION;
      Vifs[Index].BssConf.BeaconInterval = 100;
      // The interface's own address ends in Index and its BSSID in 0x10 + Index, so no two records
      // share an address.
      Vifs[Index].Address[5] = (UINT8)Index;
      Vifs[Index].BssConf.Bssid[0] = 0x0A;
      Vifs[Index].BssConf.Bssid[5] = (UINT8)(0x10 + Index);
      Stations[Index]    = {};
      // The station of each interface is its access point, so it carries the BSSID as address.
      std::copy (Vifs[Index].BssConf.Bssid, Vifs[Index].BssConf.Bssid + 6, Stations[Index].Address);
    }
  }

  /// An interface on a channel context, with its access point's station.
  void Joined (unsigned Index)
  {
    // The order matters: a station is refused with -22 while its interface has no channel context,
    // so the assignment comes before the station.
    ASSERT_EQ (gIwlNicOps.AddChannelContext (Device, &Contexts[Index]), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.AddInterface (Device, &Vifs[Index]), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.AssignChannelContext (Device, &Vifs[Index], &Contexts[Index]), EFI_SUCCESS);
    ASSERT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[Index], &Stations[Index], WIFI_STA_NOTEXIST, WIFI_STA_NONE), EFI_SUCCESS);
  }

  // The driver reaches its own data through the address of an interface or station record, so the
  // records stay in these arrays and are not copied once added.
  WIFI_CHANNEL_RECORD  Channels[4];
  WIFI_CHANCTX_RECORD  Contexts[4];
  WIFI_VIF_RECORD      Vifs[4];
  WIFI_STA_RECORD      Stations[4];
};

TEST_F (IwlOpsTest, ChannelContextsInterfacesAndStationsAtTheirLimits)
{
  // Three PHY contexts: the fourth add is refused.
  for (unsigned Index = 0; Index < 3; Index++) {
    ASSERT_EQ (gIwlNicOps.AddChannelContext (Device, &Contexts[Index]), EFI_SUCCESS) << Index;
    // Ids are given from 0 upwards, so each context can be found in the chip under its index.
    EXPECT_EQ (Contexts[Index].ContextId, Index);
    EXPECT_EQ (Chip->Firmware.PhyContexts.at (Index).Channel, 1 + Index) << "re-programmed";
  }
  // The driver's negative error numbers are widened through the signed type first. This sets the
  // top bit of the status, so EFI_ERROR counts them as errors too.
  EXPECT_EQ (gIwlNicOps.AddChannelContext (Device, &Contexts[3]), (EFI_STATUS)(INTN)-28);

  // An access point interface: no MAC id 0, its queues and a
  // content-after-beacon queue on FIFO 5; the firmware gets no MAC context.
  ASSERT_EQ (gIwlNicOps.AddInterface (Device, &Vifs[0]), EFI_SUCCESS);
  WIFI_VIF_RECORD  Ap = {};
  Ap.Type = 3;
  EXPECT_EQ (gIwlNicOps.AddInterface (Device, &Ap), (EFI_STATUS)(INTN)-45);
  // The refused add still leaves the interface with a MAC id and its queues, so it has to be
  // removed like one that was accepted.
  EXPECT_EQ (IWL_MVM_VIF_FROM (&Ap)->MacId, 1u) << "MAC id 0 is for station interfaces";
  EXPECT_EQ (IWL_MVM_VIF_FROM (&Ap)->CabQueue, 10) << "8, 9 and the auxiliary queue 11 are taken";
  EXPECT_EQ (Chip->Scheduler.QueueFifo (10), 5);
  EXPECT_EQ (gIwlNicOps.RemoveInterface (Device, &Ap), (EFI_STATUS)(INTN)-45);
  // The removal reports the same error, yet the queue is switched off. The id and the queues
  // become free again.
  EXPECT_EQ (Chip->Scheduler.QueueFifo (10), -1);
  EXPECT_EQ (Chip->Mac.MacContexts.size (), 1u);

  // A second interface gets MAC id 1 and the next four queues.
  ASSERT_EQ (gIwlNicOps.AddInterface (Device, &Vifs[1]), EFI_SUCCESS);
  EXPECT_EQ (IWL_MVM_VIF_FROM (&Vifs[0])->MacId, 0u);
  // MAC id 1 and queues 4 to 7 are what the refused access point interface had held, so this also
  // shows that they came back.
  EXPECT_EQ (IWL_MVM_VIF_FROM (&Vifs[1])->MacId, 1u);
  EXPECT_EQ (IWL_MVM_VIF_FROM (&Vifs[1])->TsfId, 1u);
  for (unsigned Ac = 0; Ac < 4; Ac++) {
    EXPECT_EQ (IWL_MVM_VIF_FROM (&Vifs[1])->Queues[Ac], 4 + Ac);
    EXPECT_EQ (Chip->Scheduler.QueueFifo (4 + Ac), (int)(3 - Ac)) << Ac;
  }
  EXPECT_EQ (Chip->Mac.MacContexts.size (), 2u);

  // A beacon interval of 15 is refused at the station add.
  ASSERT_EQ (gIwlNicOps.AssignChannelContext (Device, &Vifs[1], &Contexts[1]), EFI_SUCCESS);
  Vifs[1].BssConf.BeaconInterval = 15;
  EXPECT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[1], &Stations[1], WIFI_STA_NOTEXIST, WIFI_STA_NONE),
            (EFI_STATUS)(INTN)-22);
  // Only the auxiliary station is left after the refusal. The retry with a valid interval
  // therefore gets station id 2.
  EXPECT_EQ (Chip->Mac.Stations.size (), 1u);
  Vifs[1].BssConf.BeaconInterval = 100;
  ASSERT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[1], &Stations[1], WIFI_STA_NOTEXIST, WIFI_STA_NONE), EFI_SUCCESS);
  EXPECT_EQ (Chip->Mac.Stations.at (2).Added.MacIdAndColour, 1u);
  // Bits 4 to 7, one for each queue of this interface.
  EXPECT_EQ (Chip->Mac.Stations.at (2).Added.TxQueueMask, 0xF0u);

  // An interface without channel context has no station; unknown state steps fail.
  EXPECT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[0], &Stations[0], WIFI_STA_NOTEXIST, WIFI_STA_NONE),
            (EFI_STATUS)(INTN)-22);
  // The states have to be taken one at a time. The skipped step is refused and leaves the station
  // as it was, so the regular step from the same state still works.
  EXPECT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[1], &Stations[1], WIFI_STA_NONE, WIFI_STA_ASSOC),
            (EFI_STATUS)(INTN)-5);
  EXPECT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[1], &Stations[1], WIFI_STA_NONE, WIFI_STA_AUTH), EFI_SUCCESS);

  EXPECT_TRUE (Chip->Violations ().empty ());
}

// Builds a key whose bytes count up from Fill, so a shifted or foreign key shows at its first
// byte. Length has to fit the record's key array. The hardware index starts at 0, which is a valid
// offset, so a test that needs "not installed" sets 0xFF itself.
WIFI_KEY_RECORD MakeKey (UINT32 Cipher, UINT8 KeyIndex, bool Pairwise, UINT64 Length, UINT8 Fill)
{
  WIFI_KEY_RECORD  Key = {};
  Key.Cipher    = Cipher;
  Key.KeyIndex  = KeyIndex;
  Key.Flags     = Pairwise ? WIFI_KEY_FLAG_PAIRWISE : 0;
  Key.KeyLength = Length;
  for (unsigned Byte = 0; Byte < Length; Byte++) {
    Key.Key[Byte] = (UINT8)(Fill + Byte);
  }
  return Key;
}

// The callback takes no argument, so it can only count in a global. Each test that reads it sets
// it to 0 first.
unsigned  gKeyInstalled;
VOID EFIAPI CountKeyInstalled (VOID) { gKeyInstalled++; }
VOID EFIAPI TkipIv32 (WIFI_KEY_RECORD *, UINT8, UINT32 *Iv32) { *Iv32 = 0x12345678; }
// A stand-alone formula in place of the real key mixing: the last address byte, the low byte of
// Iv32 and the word number. For an address ending in 0x10 and 0x12345678 the first word is 0x10 +
// 0x78 = 0x88.
VOID EFIAPI TkipPhase1 (WIFI_KEY_RECORD *, CONST UINT8 *Ta, UINT32 Iv32, UINT16 P1[5])
{
  for (unsigned Word = 0; Word < 5; Word++) {
    P1[Word] = (UINT16)(Ta[5] + Word + (Iv32 & 0xFF));
  }
}

TEST_F (IwlOpsTest, KeysInTheChipsTable)
{
  Joined (0);
  // Starts from the callbacks in use and replaces three, so the rest of the receive path keeps
  // working.
  WIFI_NIC_CALLBACKS  Callbacks = *Device->RxQueues->Callbacks;
  Callbacks.KeyInstalled       = CountKeyInstalled;
  Callbacks.GetTkipRxIv32      = TkipIv32;
  Callbacks.GetTkipRxPhase1Key = TkipPhase1;
  ASSERT_EQ (gIwlNicOps.SetCallbacks (Device, &Callbacks), EFI_SUCCESS);
  gKeyInstalled = 0;

  struct Case {
    const char       *Name;
    WIFI_KEY_RECORD  Key;
    // As the cases show, 0x4000 is set for group keys, the key id starts at bit 8, and 0x1000
    // comes with the 13-byte WEP key. A group key's id is its KeyIndex minus 1: index 3 gives id
    // 2, so the TKIP key has 0x4000 + 0x200 + 0x0B = 0x420B.
    uint16_t         Flags;
    // Where the key starts in the command's key field: WEP keys follow three other bytes, the
    // other ciphers start at 0.
    size_t           ByteOffset;
  };
  Case  Cases[] = {
    { "CCMP pairwise",         MakeKey (WIFI_CIPHER_SUITE_CCMP, 0, true, 16, 0x10),   0x000A, 0 },
    { "CCMP group, key id 1",  MakeKey (WIFI_CIPHER_SUITE_CCMP, 2, false, 16, 0x20),  0x410A, 0 },
    { "TKIP group, key id 2",  MakeKey (WIFI_CIPHER_SUITE_TKIP, 3, false, 32, 0x30),  0x420B, 0 },
    { "WEP-104 group, key id 0", MakeKey (WIFI_CIPHER_SUITE_WEP104, 1, false, 13, 0x40), 0x5009, 3 },
    { "WEP-40 pairwise",       MakeKey (WIFI_CIPHER_SUITE_WEP40, 0, true, 5, 0x50),   0x0009, 3 },
  };
  for (size_t Index = 0; Index < ARRAY_SIZE (Cases); Index++) {
    auto  &C = Cases[Index];
    ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &C.Key), EFI_SUCCESS) << C.Name;
    // This holds for the last case as well: the new pairwise key goes to offset 4 while the old
    // one still occupies 0, and the old one is removed afterwards.
    EXPECT_EQ (C.Key.HwKeyIndex, Index) << C.Name << ": the lowest free offset";
    ASSERT_EQ (Chip->Mac.Keys.count ((uint8_t)Index), 1u) << C.Name;
    const auto  &Key = Chip->Mac.Keys.at ((uint8_t)Index);
    EXPECT_EQ (Key.StationId, 2) << C.Name;
    EXPECT_EQ (Key.Flags, C.Flags) << C.Name;
    EXPECT_EQ (Key.Command, IWL_CMD_ADD_STA) << C.Name << ": inside the older ADD_STA (no flag bit 19)";
    EXPECT_TRUE (std::equal (C.Key.Key, C.Key.Key + C.Key.KeyLength, Key.Bytes.begin () + C.ByteOffset)) << C.Name;
  }
  // One announcement for each key set. The removal of the replaced key does not add to the count.
  EXPECT_EQ (gKeyInstalled, ARRAY_SIZE (Cases));
  // The WEP-40 pairwise key took the place of the CCMP one (the same key id
  // and kind): the firmware holds one pairwise key, and offset 0 is free.
  EXPECT_EQ (Chip->Mac.Keys.count (0), 0u) << "the replaced pairwise key";
  EXPECT_EQ (Chip->Mac.Keys.size (), ARRAY_SIZE (Cases) - 1);
  const auto  &Tkip = Chip->Mac.Keys.at (2);
  EXPECT_EQ (Tkip.TkipIv32, 0x12345678u);
  EXPECT_EQ (Tkip.TkipPhase1[0], (uint16_t)(Stations[0].Address[5] + 0x78)) << "phase-1 words for the access point's address";

  // TKIP update: asynchronous, same offset.
  UINT16  Phase1[5] = { 1, 2, 3, 4, 5 };
  ASSERT_EQ (gIwlNicOps.UpdateTkipKey (Device, &Vifs[0], &Cases[2].Key, nullptr, 0x22, Phase1), EFI_SUCCESS);
  // The update returns before the chip has answered, so time has to pass before the table is read.
  Advance (5);
  EXPECT_EQ (Chip->Mac.Keys.at (2).TkipIv32, 0x22u);
  EXPECT_EQ (Chip->Mac.Keys.at (2).TkipPhase1[4], 5);
  EXPECT_EQ (gKeyInstalled, ARRAY_SIZE (Cases) + 1);

  // Removal: the offset is free again and no KeyInstalled follows.
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_DISABLE_KEY, &Cases[1].Key), EFI_SUCCESS);
  EXPECT_EQ (Chip->Mac.Keys.count (1), 0u);
  EXPECT_EQ (gKeyInstalled, ARRAY_SIZE (Cases) + 1);
  WIFI_KEY_RECORD  Again = MakeKey (WIFI_CIPHER_SUITE_CCMP, 2, false, 16, 0x60);
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &Again), EFI_SUCCESS);
  // Offsets 1 to 4 were used by the cases and 1 has just been freed, so both 0 and 1 are open and
  // the lower one is taken.
  EXPECT_EQ (Again.HwKeyIndex, 0) << "the offset the replaced key left";
  WIFI_KEY_RECORD  Third = MakeKey (WIFI_CIPHER_SUITE_CCMP, 4, false, 16, 0x64);
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &Third), EFI_SUCCESS);
  EXPECT_EQ (Third.HwKeyIndex, 1) << "the offset the removed key left";

  // A key with hardware index 0xFF is not in the chip: nothing is sent.
  size_t           Commands = Chip->Mac.Log.size ();
  WIFI_KEY_RECORD  Missing  = MakeKey (WIFI_CIPHER_SUITE_CCMP, 0, true, 16, 0);
  Missing.HwKeyIndex = 0xFF;
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_DISABLE_KEY, &Missing), EFI_SUCCESS);
  EXPECT_EQ (Chip->Mac.Log.size (), Commands);
  // 2 is neither the set nor the disable command, so it is refused before the missing key matters.
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, 2, &Missing), (EFI_STATUS)(INTN)-22);

  // A station of another interface: refused; management group keys only for ids 4 and 5.
  Joined (1);
  WIFI_KEY_RECORD  Other = MakeKey (WIFI_CIPHER_SUITE_CCMP, 0, true, 16, 0x70);
  // Taken before the refused calls, so that the later comparison covers both of them.
  size_t           Installed = gKeyInstalled;
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], &Stations[1], WIFI_SET_KEY, &Other), (EFI_STATUS)(INTN)-22);
  EXPECT_EQ (Other.HwKeyIndex, 0xFF) << "refused: the NIC operation marks it not installed";

  // A key the firmware refuses (its key table is full): reported, marked
  // not installed, and the station is not told it is installed.
  Chip->Mac.KeySlots = Chip->Mac.Keys.size ();
  // Index 3 is key id 2 again, the place of the TKIP group key, so this would have been a renewal.
  WIFI_KEY_RECORD  Full = MakeKey (WIFI_CIPHER_SUITE_CCMP, 3, false, 16, 0x74);
  EXPECT_TRUE (EFI_ERROR (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &Full)));
  EXPECT_EQ (Full.HwKeyIndex, 0xFF);
  EXPECT_EQ (Chip->Mac.KeysRefused, 1u);
  // It survives because a replaced key is removed only after the chip has accepted the new one.
  // Removing it first would leave the station without a group key here.
  ASSERT_EQ (Chip->Mac.Keys.count (2), 1u) << "the key it would have renewed (TKIP group, key id 2) stays in use";
  EXPECT_EQ (Chip->Mac.Keys.at (2).Flags, 0x420B);
  EXPECT_EQ (gKeyInstalled, Installed) << "no KeyInstalled for refused keys";
  // Room for new keys again, which the renewals below need.
  Chip->Mac.KeySlots = 16;

  // The second interface's station renews its own pairwise key, not the
  // first station's.  A removal the firmware refuses leaves the replaced
  // key in its table and its offset taken; the next renewal removes it too.
  auto  PairwiseKeysOf = [&] (const WIFI_STA_RECORD &Station) {
    std::vector<uint8_t>  Offsets;
    for (const auto &[Offset, Key] : Chip->Mac.Keys) {
      // A pairwise key is one of the station with neither the group bit nor a key id set. The list
      // comes out in ascending offsets, as the map is ordered.
      if ((Key.StationId == IWL_MVM_STA_FROM (&Station)->StationId) && ((Key.Flags & (IWL_KEY_ID_MASK | IWL_KEY_MULTICAST)) == 0)) {
        Offsets.push_back (Offset);
      }
    }
    return Offsets;
  };
  // The first station's list is noted before the second station gets keys and compared again after
  // each successful change.
  const auto       FirstStation = PairwiseKeysOf (Stations[0]);
  WIFI_KEY_RECORD  Second       = MakeKey (WIFI_CIPHER_SUITE_CCMP, 0, true, 16, 0x78);
  WIFI_KEY_RECORD  Renewed      = MakeKey (WIFI_CIPHER_SUITE_CCMP, 0, true, 16, 0x7C);
  WIFI_KEY_RECORD  Last         = MakeKey (WIFI_CIPHER_SUITE_CCMP, 0, true, 16, 0x84);
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[1], &Stations[1], WIFI_SET_KEY, &Second), EFI_SUCCESS);
  EXPECT_EQ (PairwiseKeysOf (Stations[0]), FirstStation);
  Chip->Mac.RefuseKeyRemovals = true;
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[1], &Stations[1], WIFI_SET_KEY, &Renewed), EFI_SUCCESS);
  // The renewal succeeds even though the old key could not be removed. The old offset must stay
  // reserved, or a later key could be written over an entry the chip still holds. Second has the
  // lower offset, so it comes first.
  EXPECT_EQ (PairwiseKeysOf (Stations[1]), (std::vector<uint8_t> { Second.HwKeyIndex, Renewed.HwKeyIndex }));
  Chip->Mac.RefuseKeyRemovals = false;
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[1], &Stations[1], WIFI_SET_KEY, &Last), EFI_SUCCESS);
  // One more renewal clears both older keys, the one left behind and the one just replaced.
  EXPECT_EQ (PairwiseKeysOf (Stations[1]), std::vector<uint8_t> { Last.HwKeyIndex });
  EXPECT_EQ (Chip->Mac.Keys.at (Last.HwKeyIndex).Bytes[0], 0x84);
  EXPECT_EQ (PairwiseKeysOf (Stations[0]), FirstStation);

  WIFI_KEY_RECORD  Cmac = MakeKey (0x000FAC06, 3, false, 16, 0);
  // Any value but 0xFF will do: with 0xFF the removal would end early with success and the key
  // index would never be looked at.
  Cmac.HwKeyIndex = 7;
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_DISABLE_KEY, &Cmac), (EFI_STATUS)(INTN)-22);
  Cmac.KeyIndex = 4;
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_DISABLE_KEY, &Cmac), EFI_SUCCESS);
  ASSERT_EQ (Chip->Mac.ManagementKeyRemovals.size (), 1u);
  EXPECT_EQ (Chip->Mac.ManagementKeyRemovals[0].Control, 0x800u);
  EXPECT_EQ (Chip->Mac.ManagementKeyRemovals[0].KeyId, 4u);
  EXPECT_EQ (Chip->Mac.ManagementKeyRemovals[0].StationId, 2u);

  // With firmware flag bit 19 keys go as ADD_STA_KEY.
  Mvm ()->Fw->Capabilities.Flags |= IWL_UCODE_FLAG_SEPARATE_KEY_COMMAND;
  WIFI_KEY_RECORD  New = MakeKey (WIFI_CIPHER_SUITE_CCMP, 4, false, 16, 0x80);
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &New), EFI_SUCCESS);
  EXPECT_EQ (Chip->Mac.Keys.at (New.HwKeyIndex).Command, IWL_CMD_ADD_STA_KEY);
  // Index 4 gives key id 3, so the flags are 0x4000 + 0x300 + 0x0A. The flags do not depend on
  // which command carries the key.
  EXPECT_EQ (Chip->Mac.Keys.at (New.HwKeyIndex).Flags, 0x430A);
  Mvm ()->Fw->Capabilities.Flags &= ~IWL_UCODE_FLAG_SEPARATE_KEY_COMMAND;

  // The station's removal takes its keys with it.
  ASSERT_EQ (gIwlNicOps.StationStateChange (Device, &Vifs[0], &Stations[0], WIFI_STA_NONE, WIFI_STA_NOTEXIST), EFI_SUCCESS);
  // Keys of the second interface's station may still be in the table, so it is not expected to be
  // empty.
  for (const auto &Entry : Chip->Mac.Keys) {
    EXPECT_NE (Entry.second.StationId, 2) << "offset " << (int)Entry.first;
  }
  EXPECT_TRUE (Chip->Violations ().empty ());
}

// With the radio switch off the host's commands are swallowed before they
// reach the chip: every operation that waits for the firmware's status
// fails (binding, a station, the auxiliary station, a key, a TKIP update)
// and no key is announced to the station.
TEST_F (IwlOpsTest, WithTheRadioSwitchOffNothingCountsAsDone)
{
  // Everything the later calls build on is set up while the radio is on. Otherwise they could fail
  // for a missing station or key and not for the radio.
  Joined (0);
  WIFI_NIC_CALLBACKS  Callbacks = *Device->RxQueues->Callbacks;
  Callbacks.KeyInstalled        = CountKeyInstalled;
  ASSERT_EQ (gIwlNicOps.SetCallbacks (Device, &Callbacks), EFI_SUCCESS);
  gKeyInstalled = 0;
  WIFI_KEY_RECORD  Tkip = MakeKey (WIFI_CIPHER_SUITE_TKIP, 0, true, 32, 0x30);
  // Gives the later TKIP update a key that is really in the chip.
  ASSERT_EQ (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &Tkip), EFI_SUCCESS);
  ASSERT_EQ (gIwlNicOps.AddChannelContext (Device, &Contexts[1]), EFI_SUCCESS);
  // This interface gets no channel context yet, so its assignment below is the first one and needs
  // a binding command.
  ASSERT_EQ (gIwlNicOps.AddInterface (Device, &Vifs[1]), EFI_SUCCESS);
  ASSERT_EQ (gKeyInstalled, 1u);

  Chip->SetRadioSwitch (false);
  Advance (20);
  // The switch reaches the driver through the chip, hence the 20 ms. If the driver had not
  // noticed, the failures below would show something else.
  ASSERT_NE (Mvm ()->Status & IWL_MVM_STATUS_RADIO_KILLED, 0u);
  // Counted in the emulated firmware, behind the point where the driver drops commands.
  size_t           Commands = Chip->Firmware.Commands.size ();
  WIFI_KEY_RECORD  Ccmp     = MakeKey (WIFI_CIPHER_SUITE_CCMP, 2, false, 16, 0x40);
  UINT16           Phase1[5] = { 1, 2, 3, 4, 5 };
  EXPECT_TRUE (EFI_ERROR (gIwlNicOps.AssignChannelContext (Device, &Vifs[1], &Contexts[1]))) << "binding";
  // The second station is put on the first interface, which has its binding, so a missing channel
  // context cannot be the reason for the refusal.
  EXPECT_TRUE (EFI_ERROR (gIwlNicOps.StationStateChange (Device, &Vifs[0], &Stations[1], WIFI_STA_NOTEXIST, WIFI_STA_NONE)))
    << "station";
  EXPECT_NE (IwlMvmAddAuxStation (Mvm ()), 0) << "auxiliary station";
  EXPECT_TRUE (EFI_ERROR (gIwlNicOps.SetKey (Device, &Vifs[0], nullptr, WIFI_SET_KEY, &Ccmp))) << "key";
  // The failed key must not keep an offset, or a later removal would name a key the chip does not
  // hold.
  EXPECT_EQ (Ccmp.HwKeyIndex, 0xFF);
  EXPECT_TRUE (EFI_ERROR (gIwlNicOps.UpdateTkipKey (Device, &Vifs[0], &Tkip, nullptr, 0x22, Phase1))) << "TKIP update";
  EXPECT_EQ (gKeyInstalled, 1u) << "a key announced that the chip never got";
  EXPECT_EQ (Chip->Firmware.Commands.size (), Commands) << "nothing reached the chip";
}

}  // namespace
}  // namespace iwltest
