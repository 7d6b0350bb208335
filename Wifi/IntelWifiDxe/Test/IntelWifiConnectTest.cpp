// Both Intel images loaded through their entry points bind the emulated
// 8265 and join networks of the emulated air through Wireless MAC
// Connection II: the PSK supplicant against the access point's
// authenticator, keys in the chip's table, data both ways through UNDI, the
// whole exchange in the air's pcap record.  Then the stop, unbind and
// unload while connected, and a second load that joins again.
#include "IntelWifiConnectFixture.h"

namespace {

using namespace iwlconnect;

// Pool blocks of one load's version list: the head and three entries.
constexpr size_t  kVersionListBlocks = 4;

class IntelWifiNetworkTest : public IntelWifiConnectTest, public ::testing::WithParamInterface<Network> {};

TEST_P (IntelWifiNetworkTest, JoinThroughTheChipAndCarryDataThroughUndi)
{
  const Network  &Net = GetParam ();
  const char     *Dir = std::getenv ("FW_BINARY_DIR");
  std::string    Pcap = std::string ((Dir != nullptr) ? Dir : ".") + "/IntelWifiConnect-" + Net.Name + ".pcap";
  ASSERT_TRUE (Air.RecordTo (Pcap));
  AccessPoint (Net);
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  LoadAndBind ();
  Join ();
  fwemu::WpaAuthenticator  &Authenticator = Secured->Authenticator;
  EXPECT_TRUE (Authenticator.Refusals.empty ()) << Authenticator.Refusals.front ();
  EXPECT_TRUE (Authenticator.PortOpen ());

  // Keys in the chip's table: the pairwise key at offset 0, the group key
  // (key id 1) at offset 1, both of the access point's station.
  const auto  &Keys = Chip->Mac.Keys;
  if (Net.Mode == Security::Open) {
    EXPECT_TRUE (Keys.empty ());
  } else {
    ASSERT_EQ (Keys.size (), 2u);
    const auto  &Pairwise = Keys.at (0);
    const auto  &Group    = Keys.at (1);
    EXPECT_EQ (Pairwise.StationId, 2);
    EXPECT_EQ (Pairwise.Flags, (Net.Pairwise == 4) ? 0x000A : 0x000B);
    Bytes  Tk (Authenticator.Ptk ().begin () + 32, Authenticator.Ptk ().begin () + 48);
    EXPECT_TRUE (std::equal (Tk.begin (), Tk.end (), Pairwise.Bytes.begin ()));
    EXPECT_EQ (Group.StationId, 2);
    EXPECT_EQ (Group.Flags, (Net.Group == 4) ? 0x410A : 0x410B) << "key id 1, group";
    EXPECT_TRUE (std::equal (Authenticator.Gtk ().begin (), Authenticator.Gtk ().begin () + 16, Group.Bytes.begin ()));
  }

  // Link states and GET_STATUS: media present.
  std::vector<uint8_t>  States;
  for (uint8_t State : Psk.LinkStates) {
    if ((State != 0) && (States.empty () || (States.back () != State))) {
      States.push_back (State);
    }
  }
  ASSERT_FALSE (States.empty ());
  EXPECT_EQ (States.back (), Ieee80211AuthenticatedAssociated);
  PXE_DB_GET_STATUS  Status {};
  PXE_CDB            Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 4, nullptr, 0, &Status, sizeof (Status));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0);

  // TRANSMIT: the frame arrives decrypted with its addresses, LLC and a packet number.
  Bytes  Frame = Ethernet (kHost, ChipMac.data (), 0xA0);
  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Authenticator.Delivered.size (), 1u) << (Authenticator.Refusals.empty () ? "" : Authenticator.Refusals.back ());
  EXPECT_EQ (Authenticator.Delivered[0].Ethernet, Frame);
  EXPECT_EQ (Authenticator.Delivered[0].Protected, Net.Mode != Security::Open);
  EXPECT_TRUE (std::equal (ChipMac.begin (), ChipMac.end (), Authenticator.Delivered[0].Transmitter.begin ()));
  if (Net.Mode != Security::Open) {
    EXPECT_EQ (Authenticator.Delivered[0].PacketNumber, Authenticator.LastStationPn ());
    EXPECT_GT (Authenticator.Delivered[0].PacketNumber, 0u);
  }
  const auto  &Last = Chip->Radio.Sent.back ();
  EXPECT_EQ (Bytes (Last.Frame.begin () + 4, Last.Frame.begin () + 10), Bytes (kBss.begin (), kBss.end ())) << "to the BSS";
  EXPECT_EQ (Bytes (Last.Frame.begin () + 16, Last.Frame.begin () + 22), Bytes (kHost, kHost + 6)) << "for the host";
  EXPECT_EQ ((Last.Frame[1] & 0x40) != 0, Net.Mode != Security::Open);

  // The reply reaches the chip, which opens it with the pairwise key, and
  // comes out of UNDI RECEIVE as the access point's Ethernet frame.
  uint64_t  Heard = Chip->Radio.Heard;
  Bytes     Reply = Ethernet (ChipMac.data (), kHost, 0x50);
  Secured->SendToStation (Reply);
  Advance (50);
  EXPECT_EQ (Chip->Radio.Heard, Heard + 1);
  EXPECT_EQ (Chip->Radio.Undecryptable, 0u);
  EXPECT_EQ (Receive (), Reply);
  EXPECT_TRUE (Receive ().empty ()) << "one reply, delivered once";

  if (Net.Mode != Security::Open) {
    // A frame under a wrong key and a plaintext frame are dropped.
    Bytes  Plain = Authenticator.ToStation (Ethernet (ChipMac.data (), kHost, 0x30), false);
    Bytes  Forged;
    uint64_t  Pn = 1000;
    Bytes  Wrong (32, 0x77);
    if (Net.Pairwise == 4) {
      Forged = fwemu::chip::Encrypt (fwemu::chip::kCcmp, Wrong, 0, Plain, false, Pn);
    } else {
      Bytes  Phase2 (16, 0x77);
      Bytes  WithIv (Plain.begin (), Plain.begin () + 24);
      WithIv.insert (WithIv.end (), { 0, 0x20, 5, 0x20, 9, 0, 0, 0 });
      WithIv.insert (WithIv.end (), Plain.begin () + 24, Plain.end ());
      WithIv.resize (WithIv.size () + 8, 0);
      Forged = fwemu::chip::Encrypt (fwemu::chip::kTkip, {}, 0, WithIv, true, Pn, Phase2);
    }
    uint64_t  Undecryptable = Chip->Radio.Undecryptable;
    Air.FromAir (Forged, 2437);
    Air.FromAir (Plain, 2437);
    Advance (50);
    EXPECT_EQ (Chip->Radio.Undecryptable, Undecryptable + 1) << "the chip cannot open the forged frame";
    EXPECT_TRUE (Receive ().empty ()) << "neither the forged nor the plaintext frame reaches the host";
  }

  // The air's pcap record holds the whole exchange.
  Air.StopRecording ();
  bool      Ok       = false;
  uint32_t  LinkType = 0;
  auto      Records  = fwair::AirPcap::Read (Pcap, &Ok, &LinkType);
  ASSERT_TRUE (Ok);
  EXPECT_EQ (LinkType, 105u);
  EXPECT_EQ (Records.size (), Air.Log.size ());
  size_t  Eapol = 0;
  for (const auto &Record : Air.Log) {
    Eapol += ((Record.size () > 32) && ((Record[0] & 0x0C) == 0x08) && ((Record[1] & 0x40) == 0) && (Record[30] == 0x88) &&
              (Record[31] == 0x8E)) ? 1 : 0;
  }
  EXPECT_EQ (Eapol, (Net.Mode == Security::Open) ? 0u : 4u) << "the 4-way handshake";
  EXPECT_TRUE (Chip->Radio.Held.empty ());
}

INSTANTIATE_TEST_SUITE_P (Networks, IntelWifiNetworkTest,
                          ::testing::Values (Network { "Open", Security::Open, 0, 0 },
                                             Network { "Wpa2Ccmp", Security::Rsn, 4, 4 },
                                             Network { "Wpa2CcmpWithTkipGroup", Security::Rsn, 4, 2 }),
                          [](const ::testing::TestParamInfo<Network> &Info) { return std::string (Info.param.Name); });

TEST_F (IntelWifiConnectTest, StopUnbindAndUnloadWhileConnectedThenLoadAgain)
{
  AccessPoint (Network { "Wpa2Ccmp", Security::Rsn, 4, 4 });
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  size_t    Handles = fw::Dxe ().Handles ().size ();
  size_t    Pool    = fw::Dxe ().PoolBlocksInUse ();
  uint64_t  Pages   = fw::Dxe ().PagesInUse ();
  LoadAndBind ();
  Join ();

  // The stop: the station's leave reaches the chip before the chip stops.
  size_t  From = Chip->Mac.Log.size ();
  Undi.reset ();
  CloseCaller ();
  ASSERT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  Bytes  Leave;
  for (size_t Index = From; Index < Chip->Mac.Log.size (); Index++) {
    uint8_t  Id = Chip->Mac.Log[Index];
    if ((Id == IWL_CMD_REMOVE_STA) || (Id == IWL_CMD_BINDING_CONTEXT) || (Id == IWL_CMD_MAC_CONTEXT)) {
      Leave.push_back (Id);
    }
  }
  ASSERT_GE (Leave.size (), 3u);
  EXPECT_EQ (Leave.front (), IWL_CMD_REMOVE_STA);
  EXPECT_EQ (Leave.back (), IWL_CMD_MAC_CONTEXT);
  EXPECT_NE (std::find (Leave.begin (), Leave.end (), IWL_CMD_BINDING_CONTEXT), Leave.end ());
  EXPECT_TRUE (Chip->Mac.MacContexts.empty ()) << "left before the stop";
  EXPECT_TRUE (Chip->Mac.Bindings.empty ());
  EXPECT_EQ (Chip->Mac.Stations.size (), 1u) << "only the auxiliary station";
  EXPECT_TRUE (Chip->Idle ());
  EXPECT_FALSE (OnController (gIwlOpModeProtocolGuid));
  uint64_t  Dma = Pci->DmaAccesses;
  Advance (2000);
  EXPECT_EQ (Pci->DmaAccesses, Dma) << "no timer, no service";

  // Unload: nothing left but the image's version list (its head and the
  // entries of the driver's own record, "p4" and "p21"), which the support
  // library withdraws at unload and keeps allocated.
  ASSERT_EQ (fw::Dxe ().UnloadImage (DriverImage), EFI_SUCCESS);
  EXPECT_FALSE (OnController (gWifiMemoryProtocolGuid));
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Pool + kVersionListBlocks) << "the join, the keys and the leave left pool behind";
  EXPECT_EQ (fw::Dxe ().PagesInUse (), Pages);
  EXPECT_EQ (fw::Dxe ().Handles ().size (), Handles);
  EXPECT_TRUE (Pci->Mappings ().empty ());
  EXPECT_TRUE (Pci->Buffers ().empty ());
  VOID  *Interface = nullptr;
  EXPECT_EQ (BS ()->HandleProtocol (TransportImage, &gIwlTransportProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ (BS ()->HandleProtocol (TransportImage, &gIwlFirmwareProtocolGuid, &Interface), EFI_SUCCESS);

  // Loaded again, the driver binds and joins again.
  LoadAndBind ();
  Join ();
  EXPECT_EQ (Chip->Mac.MacContexts.size (), 1u);
  EXPECT_EQ (Chip->Mac.Keys.size (), 2u);
  Undi.reset ();
  CloseCaller ();
  ASSERT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ (fw::Dxe ().UnloadImage (DriverImage), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Pool + 2 * kVersionListBlocks);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), Pages);
}

// A key the chip refuses (the firmware's failure status, or a key table
// with no free slot), or one sent as the user throws the radio switch off
// during the handshake, is reported to the station, which keeps the port
// closed: no connection, no media, no data frame to the access point.
struct KeyRefusal {
  const char  *Name;
  bool        FailureStatus;     // the firmware answers every key command with a failure
  size_t      KeySlots;          // keys the firmware's table holds
  bool        RadioSwitchOff;    // the radio switch goes off as the first key command arrives
  bool        Unanswered;        // and the firmware never answers that key
};

class IntelWifiKeyRefusalTest : public IntelWifiConnectTest, public ::testing::WithParamInterface<KeyRefusal> {};

TEST_P (IntelWifiKeyRefusalTest, ARefusedKeyOpensNoPort)
{
  const KeyRefusal  &Case = GetParam ();
  AccessPoint (Network { "Wpa2Ccmp", Security::Rsn, 4, 4 });
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  LoadAndBind ();
  Chip->Mac.KeySlots = Case.KeySlots;
  if (Case.FailureStatus) {
    Chip->Mac.KeyStatus = 2;
  }
  Chip->Mac.RadioSwitchOffAtKey   = Case.RadioSwitchOff;
  Chip->Mac.KeyUnansweredAtSwitch = Case.Unanswered;
  const uint64_t  Alive  = Chip->AliveCount ();
  const uint64_t  Forced = Chip->ForcedInterrupts ();

  ASSERT_NO_FATAL_FAILURE (StartJoin ());
  Advance (3000);
  // The radio-kill interrupt ends the key's wait at once, answered or not:
  // no stuck-command time-out (it forces a firmware interrupt) and no
  // restart of the firmware.
  EXPECT_EQ (Chip->ForcedInterrupts (), Forced) << "a synchronous command timed out";
  EXPECT_EQ (Chip->AliveCount (), Alive) << "the firmware was restarted";
  EXPECT_TRUE (Secured->Authenticator.PortOpen ()) << "the handshake itself completed";
  EXPECT_TRUE (Case.FailureStatus || Case.RadioSwitchOff || (Chip->Mac.KeysRefused > 0)) << "the chip refused a key";
  EXPECT_EQ (Chip->Control.RadioOn, !Case.RadioSwitchOff);

  // No connection while the chip cannot decrypt: no media, and a frame
  // the host sends does not reach the access point.
  EXPECT_TRUE ((Caller.ConnectSignals == 0) || (Caller.Connect.ResultCode != ConnectSuccess));
  PXE_DB_GET_STATUS  Status {};
  PXE_CDB            Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 4, nullptr, 0, &Status, sizeof (Status));
  EXPECT_NE (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0) << "media while the key is refused";
  Transmit (Ethernet (kHost, ChipMac.data (), 0x40));
  EXPECT_TRUE (Secured->Authenticator.Delivered.empty ());
  for (uint8_t State : Psk.LinkStates) {
    EXPECT_NE (State, Ieee80211AuthenticatedAssociated);
  }

  // The handshake's time runs out: the connect ends as a failure.
  for (int Step = 0; (Step < 1500) && (Caller.ConnectSignals == 0); Step++) {
    Advance (10);
  }
  ASSERT_EQ (Caller.ConnectSignals, 1);
  EXPECT_NE (Caller.Connect.ResultCode, ConnectSuccess);
}

INSTANTIATE_TEST_SUITE_P (Refusals, IntelWifiKeyRefusalTest,
                          ::testing::Values (KeyRefusal { "FailureStatus", true, 16, false, false },
                                             KeyRefusal { "NoFreeSlotForTheGroupKey", false, 1, false, false },
                                             KeyRefusal { "RadioSwitchOffAtTheKey", false, 16, true, false },
                                             KeyRefusal { "RadioSwitchOffAtAnUnansweredKey", false, 16, true, true }),
                          [](const ::testing::TestParamInfo<KeyRefusal> &Info) { return std::string (Info.param.Name); });

// The radio switch goes off during the handshake (the device is stopped)
// and comes back on: the switch itself restarts nothing; the first command
// to the stopped device goes unanswered, times out and restarts the adapter
// (INIT and runtime images again), after which the station joins again.
TEST_F (IntelWifiConnectTest, TheRadioSwitchBackOnAfterAStopForRadioKill)
{
  AccessPoint (Network { "Wpa2Ccmp", Security::Rsn, 4, 4 });
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  LoadAndBind ();
  Chip->Mac.RadioSwitchOffAtKey = true;
  ASSERT_NO_FATAL_FAILURE (StartJoin ());
  for (int Step = 0; (Step < 1500) && (Caller.ConnectSignals == 0); Step++) {
    Advance (10);
  }
  ASSERT_EQ (Caller.ConnectSignals, 1);
  EXPECT_NE (Caller.Connect.ResultCode, ConnectSuccess);
  EXPECT_TRUE (Chip->Loader.Booted.empty ()) << "stopped for radio kill";
  const uint64_t  Alive  = Chip->AliveCount ();
  const uint64_t  Forced = Chip->ForcedInterrupts ();

  Chip->SetRadioSwitch (true);
  Advance (100);
  EXPECT_EQ (Chip->AliveCount (), Alive) << "the switch alone starts nothing";
  EXPECT_TRUE (Chip->Loader.Booted.empty ());

  bool  Joined = false;
  for (int Attempt = 0; (Attempt < 2) && !Joined; Attempt++) {
    ASSERT_NO_FATAL_FAILURE (StartJoin ());
    for (int Step = 0; (Step < 1500) && (Caller.ConnectSignals == 0); Step++) {
      Advance (10);
    }
    Joined = (Caller.ConnectSignals == 1) && (Caller.Connect.ResultCode == ConnectSuccess);
  }
  EXPECT_TRUE (Joined);
  EXPECT_EQ (Chip->Loader.Booted, "runtime");
  EXPECT_EQ (Chip->AliveCount (), Alive + 2) << "one restart: the INIT and the runtime image";
  EXPECT_EQ (Chip->ForcedInterrupts (), Forced + 1) << "one unanswered command";
  EXPECT_TRUE (Secured->Authenticator.PortOpen ());
}

// Joins and leaves on one started adapter, more than the key table's 16
// offsets hold pairs of keys: each leave frees its station's offsets, so
// each join takes offsets 0 and 1 again and carries data.
TEST_F (IntelWifiConnectTest, TwelveJoinsAndLeavesOnOneStartedAdapter)
{
  AccessPoint (Network { "Wpa2Ccmp", Security::Rsn, 4, 4 });
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  LoadAndBind ();
  for (int Cycle = 0; Cycle < 12; Cycle++) {
    SCOPED_TRACE ("cycle " + std::to_string (Cycle));
    ASSERT_NO_FATAL_FAILURE (Join ());
    std::vector<uint8_t>  Offsets;
    for (const auto &[Offset, Key] : Chip->Mac.Keys) {
      Offsets.push_back (Offset);
    }
    EXPECT_EQ (Offsets, (std::vector<uint8_t>{ 0, 1 }));
    size_t  Delivered = Secured->Authenticator.Delivered.size ();
    Bytes   Frame     = Ethernet (kHost, ChipMac.data (), (uint8_t)(0x60 + Cycle));
    ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Secured->Authenticator.Delivered.size (), Delivered + 1);
    EXPECT_EQ (Secured->Authenticator.Delivered.back ().Ethernet, Frame);

    ASSERT_EQ (Wmc->DisconnectNetwork (Wmc, &Caller.Disconnect), EFI_SUCCESS);
    Advance (2000);
    ASSERT_EQ (Caller.DisconnectSignals, 1);
    EXPECT_TRUE (Chip->Mac.Keys.empty ()) << "the station's keys went with it";
  }
  CloseCaller ();
}

// An association that stays up through many more key renewals than the
// firmware's key table has offsets (20 of the group key, its key id
// alternating, and every fifth one of the pairwise key as well): each
// renewed key takes the place of the one it renews, so the chip holds one
// key per key id and kind (the pairwise key and the group keys of ids 1
// and 2), never refuses one, and the newest key is the one it decrypts
// with; frames cross both ways under the keys in use after each renewal.
class IntelWifiRenewalTest : public IntelWifiConnectTest, public ::testing::WithParamInterface<Network> {};

TEST_P (IntelWifiRenewalTest, RenewedKeysReplaceTheKeysTheyRenewInTheChip)
{
  const uint8_t  Everyone[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  AccessPoint (GetParam ());
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  LoadAndBind ();
  Join ();
  fwemu::WpaAuthenticator  &Authenticator = Secured->Authenticator;
  const auto               *Station       = Chip->Mac.StationOf (kBss.data ());
  ASSERT_NE (Station, nullptr);
  const uint8_t  Id = Station->Added.StationId;

  // The keys the chip holds for the access point under KeyId and kind.
  auto  Held = [&] (uint32_t KeyId, bool Group) {
    std::vector<Bytes>  Found;
    for (const auto &[Offset, Key] : Chip->Mac.Keys) {
      if ((Key.StationId == Id) && (((Key.Flags & IWL_KEY_ID_MASK) >> IWL_KEY_ID_SHIFT) == KeyId) &&
          (((Key.Flags & IWL_KEY_MULTICAST) != 0) == Group))
      {
        Found.emplace_back (Key.Bytes.begin (), Key.Bytes.begin () + 16);
      }
    }
    return Found;
  };

  uint8_t  Tag = 0x10;
  for (unsigned Renewal = 1; Renewal <= 24; Renewal++) {
    bool  Group = (Renewal % 6) != 0;
    SCOPED_TRACE ((Group ? "group renewal " : "pairwise renewal ") + std::to_string (Renewal));
    ASSERT_TRUE (Group ? Secured->RenewGroupKey () : Secured->RenewPairwiseKey ());
    for (int Step = 0; (Step < 200) && Authenticator.Renewing (); Step++) {
      Advance (10);
    }
    ASSERT_FALSE (Authenticator.Renewing ());
    Advance (50);

    EXPECT_EQ (Chip->Mac.KeysRefused, 0u);
    EXPECT_EQ (Chip->Mac.Keys.size (), 3u) << "the pairwise key and the group keys of ids 1 and 2";
    const Bytes  Tk (Authenticator.Ptk ().begin () + 32, Authenticator.Ptk ().begin () + 48);
    const Bytes  Gtk (Authenticator.Gtk ().begin (), Authenticator.Gtk ().begin () + 16);
    EXPECT_TRUE (Held (0, false) == std::vector<Bytes> { Tk }) << "the newest pairwise key, alone";
    EXPECT_TRUE (Held (Authenticator.GroupKeyId (), true) == std::vector<Bytes> { Gtk }) << "the newest group key, alone";

    for (const uint8_t *To : { Everyone, (const uint8_t *)ChipMac.data () }) {
      Bytes  Frame = Ethernet (To, kHost, Tag++);
      Secured->SendToStation (Frame);
      Advance (50);
      EXPECT_TRUE (Receive () == Frame) << ((To == Everyone) ? "under the group key" : "under the pairwise key");
    }
    size_t  Delivered = Authenticator.Delivered.size ();
    Bytes   Out       = Ethernet (kHost, ChipMac.data (), Tag++);
    ASSERT_EQ (Transmit (Out).StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Authenticator.Delivered.size (), Delivered + 1);
    EXPECT_TRUE (Authenticator.Delivered.back ().Ethernet == Out);
    if (HasFailure ()) {
      break;                          // the first renewal that went wrong tells it
    }
  }
  EXPECT_EQ (Authenticator.GroupRenewals, 20u);
  EXPECT_EQ (Authenticator.PairwiseRenewals, 4u);
  EXPECT_EQ (Chip->Radio.Undecryptable, 0u);
  EXPECT_TRUE (Authenticator.Refusals.empty ()) << Authenticator.Refusals.front ();
}

INSTANTIATE_TEST_SUITE_P (Networks, IntelWifiRenewalTest,
                          ::testing::Values (Network { "Wpa2Ccmp", Security::Rsn, 4, 4 },
                                             Network { "Wpa2CcmpWithTkipGroup", Security::Rsn, 4, 2 }),
                          [](const ::testing::TestParamInfo<Network> &Info) { return std::string (Info.param.Name); });

// A fatal firmware error while associated: the adapter restarts the chip,
// which then holds none of the station's interface, station or keys.  The
// station sees a lost link (no media, link state 0), and a new join, as
// the wireless manager makes it, carries data again.
TEST_F (IntelWifiConnectTest, AFirmwareErrorWhileAssociatedEndsTheLinkAndARejoinCarriesData)
{
  AccessPoint (Network { "Wpa2Ccmp", Security::Rsn, 4, 4 });
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  LoadAndBind ();
  Join ();
  ASSERT_EQ (Transmit (Ethernet (kHost, ChipMac.data (), 0x40)).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Secured->Authenticator.Delivered.size (), 1u);

  uint64_t  Alive = Chip->AliveCount ();
  size_t    States = Psk.LinkStates.size ();
  Chip->RaiseHardwareError ();
  Advance (1500);
  EXPECT_GT (Chip->AliveCount (), Alive) << "the chip was restarted";
  EXPECT_TRUE (Chip->Mac.MacContexts.empty ()) << "the restarted chip knows no interface";
  PXE_DB_GET_STATUS  Status {};
  PXE_CDB            Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, 4, nullptr, 0, &Status, sizeof (Status));
  EXPECT_NE (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0) << "the station still counts itself associated";
  ASSERT_GT (Psk.LinkStates.size (), States);
  EXPECT_EQ (Psk.LinkStates.back (), 0) << "the supplicant learns of the lost link";

  // The wireless manager's rejoin: interface, station and keys again.
  Join ();
  EXPECT_EQ (Chip->Mac.MacContexts.size (), 1u);
  EXPECT_EQ (Chip->Mac.Keys.size (), 2u);
  ASSERT_EQ (Transmit (Ethernet (kHost, ChipMac.data (), 0x41)).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Secured->Authenticator.Delivered.size (), 2u);
  Bytes  Reply = Ethernet (ChipMac.data (), kHost, 0x61);
  Secured->SendToStation (Reply);
  Advance (50);
  EXPECT_EQ (Receive (), Reply);
}

// Another Wi-Fi driver's memory services, published before the Intel
// driver's: every call is counted and refused.
struct ForeignMemory {
  static inline int  Calls = 0;
  static EFI_STATUS EFIAPI AllocatePages (UINT64 *Address, UINT32 Pages) { Calls++; return EFI_OUT_OF_RESOURCES; }
  static EFI_STATUS EFIAPI FreePages (UINT64 Address, UINT32 Pages) { Calls++; return EFI_INVALID_PARAMETER; }
  static VOID *EFIAPI Allocate (UINTN Size, CONST CHAR8 *Caller) { Calls++; return nullptr; }
  static EFI_STATUS EFIAPI Free (VOID *Buffer, CONST CHAR8 *Caller, UINTN Line) { Calls++; return EFI_INVALID_PARAMETER; }
  WIFI_MEMORY_PROTOCOL  Protocol { AllocatePages, FreePages, Allocate, Free };
};

TEST_F (IntelWifiConnectTest, TheTransportTakesNoMemoryFromAnotherDriverInstalledFirst)
{
  ForeignMemory  Foreign;
  ForeignMemory::Calls = 0;
  EFI_HANDLE     Other = nullptr;
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Other, &gWifiMemoryProtocolGuid, EFI_NATIVE_INTERFACE, &Foreign.Protocol), EFI_SUCCESS);
  VOID  *First = nullptr;
  ASSERT_EQ (BS ()->LocateProtocol (&gWifiMemoryProtocolGuid, nullptr, &First), EFI_SUCCESS);
  ASSERT_EQ (First, &Foreign.Protocol);

  // Bring-up, join and a frame each way, stop and unload: every page and
  // record of the transport comes from, and goes back to, the Intel
  // driver's pool.
  AccessPoint (Network { "Open", Security::Open, 0, 0 });
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  uint64_t  Pages = fw::Dxe ().PagesInUse ();
  LoadAndBind ();
  Join ();
  ASSERT_EQ (Transmit (Ethernet (kHost, ChipMac.data (), 0x40)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Secured->Authenticator.Delivered.size (), 1u);
  Bytes  Reply = Ethernet (ChipMac.data (), kHost, 0x60);
  Secured->SendToStation (Reply);
  Advance (50);
  EXPECT_EQ (Receive (), Reply);
  Undi.reset ();
  CloseCaller ();
  ASSERT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ (fw::Dxe ().UnloadImage (DriverImage), EFI_SUCCESS);
  EXPECT_EQ (ForeignMemory::Calls, 0);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), Pages);
  EXPECT_TRUE (Pci->Buffers ().empty ());
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Other, &gWifiMemoryProtocolGuid, &Foreign.Protocol), EFI_SUCCESS);
}

}  // namespace
