// The station's data paths and key handshakes on one air with an access
// point: the fake chip adapter (with a chip model that encrypts and decrypts
// with the keys the station installed), the PSK supplicant and the access
// point's authenticator.  Frames go in through UNDI TRANSMIT's work and come
// out through UNDI RECEIVE's; the access point checks what arrives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StationOnAir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fwemu::WpaAuthenticator;
using Security = WpaAuthenticator::Security;
using Network  = wifitest::AirNetwork;

const auto     &kBssid   = wifitest::kAirBssid;
const auto     &kStation = wifitest::kAirStation;
const uint8_t  kHost[6]  = { 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x01 };

using fwemu::RequestElement;

/// An Ethernet II frame of 60 octets.
Bytes
EthernetFrame (const uint8_t *Dest, const uint8_t *Source, uint8_t Tag)
{
  Bytes  Frame (Dest, Dest + 6);
  Frame.insert (Frame.end (), Source, Source + 6);
  Frame.insert (Frame.end (), { 0x08, 0x00 });
  for (int Index = 0; Index < 46; Index++) {
    Frame.push_back (uint8_t (Tag + Index));
  }
  return Frame;
}

using Sent = wifitest::SentFrame;

class DataPathTest : public ::testing::Test, public wifitest::StationOnAir {
protected:
  void SetUp () override { ASSERT_EQ (Begin (), EFI_SUCCESS); }

  void TearDown () override
  {
    End ();
    EXPECT_TRUE (Bs.Pool.empty ()) << Bs.Pool.size () << " pool buffers left";   // frames, requests, fragments
    EXPECT_TRUE (Bs.Pages.empty ());
    EXPECT_FALSE (Overlong);
  }

  void Join (const Network &Net) { ASSERT_EQ (StationOnAir::Join (Net), EFI_SUCCESS); }

  /// UNDI TRANSMIT's work for one Ethernet frame; the frame then crosses the air.
  PXE_STATCODE Transmit (const Bytes &Ethernet, UINT32 DataLen = 0)
  {
    PXE_CDB           Cdb {};
    PXE_CPB_TRANSMIT  Cpb {};
    Cpb.FrameAddr = (UINT64)(uintptr_t)Ethernet.data ();
    Cpb.DataLen   = DataLen ? DataLen : UINT32 (Ethernet.size ());
    Cdb.OpCode    = PXE_OPCODE_TRANSMIT;
    Cdb.CPBsize   = sizeof (Cpb);
    Cdb.CPBaddr   = (UINT64)(uintptr_t)&Cpb;
    Softmac_Transmit (&Cdb, Adapter.Nic ());
    Pump (FlushToAp ());
    return Cdb.StatCode;
  }

  /// The access point sends Ethernet to the station; what UNDI RECEIVE gives.
  Bytes RoundTripFromAp (const Bytes &Ethernet, PXE_DB_RECEIVE *Db = nullptr)
  {
    Bytes  Mpdu = Ap->ToStation (Ethernet);
    LastFromAp  = Mpdu;
    ToStation (Mpdu);
    return Receive (Db);
  }

  size_t InstallCount () const
  {
    size_t  Count = 0;
    for (auto &Call : Adapter.KeyCalls) {
      Count += (Call.Command == WIFI_SET_KEY) ? 1 : 0;
    }
    return Count;
  }

  Bytes  LastFromAp;
};

// --- every kind of network, end to end --------------------------------------

class NetworkTest : public DataPathTest, public ::testing::WithParamInterface<Network> {};

TEST_P (NetworkTest, PortOpensAndFramesCrossBothWays)
{
  const Network  &Net = GetParam ();
  Join (Net);
  ASSERT_TRUE (gWifiConnection.PortOpen);
  EXPECT_EQ (gWifiConnection.ConnectionState, WIFI_CONNECTION_CONNECTED);
  EXPECT_TRUE (Ap->PortOpen ());
  EXPECT_TRUE (Ap->Refusals.empty ()) << Ap->Refusals.front ();

  // The keys the chip holds: the pairwise key at index 0 and the group key
  // at its key id + 1, with the ciphers of the network.
  if ((Net.Mode == Security::Rsn) || (Net.Mode == Security::Wpa)) {
    ASSERT_EQ (InstallCount (), 2u);
    const WIFI_KEY_RECORD  &Pairwise = Adapter.KeyCalls[0].Key;
    const WIFI_KEY_RECORD  &Group    = Adapter.KeyCalls[1].Key;
    EXPECT_EQ (Pairwise.KeyIndex, 0);
    EXPECT_EQ (Pairwise.Cipher, (Net.Pairwise == 4) ? WIFI_CIPHER_SUITE_CCMP : WIFI_CIPHER_SUITE_TKIP);
    EXPECT_EQ (Bytes (Pairwise.Key, Pairwise.Key + Pairwise.KeyLength), Bytes (Ap->Ptk ().begin () + 32, Ap->Ptk ().end ()));
    EXPECT_EQ (Group.KeyIndex, 2);
    EXPECT_EQ (Group.Cipher, (Net.Group == 4) ? WIFI_CIPHER_SUITE_CCMP : WIFI_CIPHER_SUITE_TKIP);
    EXPECT_EQ (Bytes (Group.Key, Group.Key + Group.KeyLength), Ap->Gtk ());
  } else if (Net.Mode == Security::Wep) {
    ASSERT_EQ (InstallCount (), 2u);
    EXPECT_EQ (Adapter.KeyCalls[0].Key.Cipher, (Net.WepKey.size () == 5) ? WIFI_CIPHER_SUITE_WEP40 : WIFI_CIPHER_SUITE_WEP104);
    EXPECT_EQ (Adapter.KeyCalls[0].Key.KeyLength, Net.WepKey.size ());
    EXPECT_EQ (Bytes (Adapter.KeyCalls[0].Key.Key, Adapter.KeyCalls[0].Key.Key + Net.WepKey.size ()), Net.WepKey);
  }

  // Out through TRANSMIT: the access point gets the Ethernet frame back,
  // decrypted, with rising packet numbers.
  Bytes  First  = EthernetFrame (kHost, kStation.data (), 0x10);
  Bytes  Second = EthernetFrame (kHost, kStation.data (), 0x20);
  ASSERT_EQ (Transmit (First), PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Transmit (Second), PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Ap->Delivered.size (), 2u) << (Ap->Refusals.empty () ? "" : Ap->Refusals.back ());
  EXPECT_EQ (Ap->Delivered[0].Ethernet, First);
  EXPECT_EQ (Ap->Delivered[1].Ethernet, Second);
  EXPECT_EQ (Ap->Delivered[0].Protected, Net.Mode != Security::Open);
  EXPECT_EQ (Ap->Delivered[0].Transmitter, kStation);
  if (Net.Mode != Security::Open) {
    EXPECT_LT (Ap->Delivered[0].PacketNumber, Ap->Delivered[1].PacketNumber);
  }

  // Back through RECEIVE: a unicast reply and a broadcast (group key).
  PXE_DB_RECEIVE  Db;
  Bytes           Reply = EthernetFrame (kStation.data (), kHost, 0x30);
  EXPECT_EQ (RoundTripFromAp (Reply, &Db), Reply);
  EXPECT_EQ (Db.Type, PXE_FRAME_TYPE_UNICAST);
  EXPECT_EQ (Db.Protocol, 0x0800);
  EXPECT_EQ (Db.MediaHeaderLen, 14);
  EXPECT_EQ (std::memcmp (Db.SrcAddr, kHost, 6), 0);
  const uint8_t  Everyone[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  Bytes          Broadcast   = EthernetFrame (Everyone, kHost, 0x40);
  EXPECT_EQ (RoundTripFromAp (Broadcast, &Db), Broadcast);
  EXPECT_EQ (Db.Type, PXE_FRAME_TYPE_BROADCAST);
  EXPECT_TRUE (Receive ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
  Networks, NetworkTest,
  ::testing::Values (
    Network { "Open", Security::Open, 0, 0, 0, true, {} },
    Network { "Wep40", Security::Wep, 1, 1, 0, true, { 0x30, 0x31, 0x32, 0x33, 0x34 } },
    Network { "Wep104", Security::Wep, 1, 1, 0, true, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 } },
    Network { "Wpa2CcmpChipBuildsHeader", Security::Rsn, 4, 4, 0x00, true, {} },
    Network { "Wpa2CcmpStationBuildsHeader", Security::Rsn, 4, 4, 0x02, true, {} },
    Network { "Wpa2CcmpWithTkipGroup", Security::Rsn, 4, 2, 0x06, true, {} },
    Network { "Wpa2Tkip", Security::Rsn, 2, 2, 0x06, true, {} },
    Network { "WpaTkip", Security::Wpa, 2, 2, 0x06, true, {} }),
  [](const ::testing::TestParamInfo<Network> &Info) { return std::string (Info.param.Name); });

// --- the individual behaviours ------------------------------------------------

const Network  kWpa2Ccmp   { "Wpa2Ccmp", Security::Rsn, 4, 4, 0x00, true, {} };
const Network  kWpaTkip    { "WpaTkip", Security::Wpa, 2, 2, 0x06, true, {} };
const Network  kOpen       { "Open", Security::Open, 0, 0, 0, true, {} };

TEST_F (DataPathTest, WpaOpensThePortOnlyWithTheGroupHandshake)
{
  MaxRounds = 2;                         // up to message 4
  Join (kWpaTkip);
  EXPECT_TRUE (Ap->PairwiseDone ());
  EXPECT_FALSE (gWifiConnection.PortOpen);
  EXPECT_EQ (InstallCount (), 1u);       // the pairwise key only
  ASSERT_EQ (Pending.size (), 1u);       // group message 1
  MaxRounds = 10;
  Pump (Pending);
  EXPECT_TRUE (gWifiConnection.PortOpen);
  EXPECT_EQ (gWifiConnection.ConnectionState, WIFI_CONNECTION_CONNECTED);
  EXPECT_EQ (InstallCount (), 2u);
  EXPECT_TRUE (Ap->GroupDone ());
  EXPECT_TRUE (Ap->Refusals.empty ());
}

// Group message 2 is the one protected EAPOL frame.  With keys in the chip
// it carries room for the IV or CCMP header exactly when the pairwise key
// asks the station for it, and then 8 bytes of MIC room behind the packet;
// the access point takes it in every case.
TEST_F (DataPathTest, GroupMessage2LayoutFollowsThePairwiseKey)
{
  struct Case {
    Network   Net;
    uint32_t  Header;
    uint32_t  Trailer;
  };
  const Case  Cases[] = {
    { { "WpaCcmpChipBuildsHeader", Security::Wpa, 4, 4, 0x00, true, {} }, 24, 0 },
    { { "WpaCcmpStationBuildsHeader", Security::Wpa, 4, 4, 0x02, true, {} }, 32, 8 },
    { { "WpaTkipStationBuildsHeader", Security::Wpa, 2, 2, 0x02, true, {} }, 32, 8 },
    { { "WpaTkipStationBuildsAll", Security::Wpa, 2, 2, 0x06, true, {} }, 32, 8 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Net.Name);
    Handed.clear ();
    Join (C.Net);
    ASSERT_TRUE (Ap->GroupDone ());
    EXPECT_TRUE (Ap->Refusals.empty ()) << Ap->Refusals.front ();
    EXPECT_TRUE (gWifiConnection.PortOpen);

    const Sent  *Message2 = nullptr;
    for (const Sent &S : Handed) {
      Message2 = ((S.Frame[1] & 0x40) != 0) ? &S : Message2;
    }
    ASSERT_NE (Message2, nullptr);
    const Bytes  &Frame = Message2->Frame;
    ASSERT_GE (Frame.size (), C.Header + 12);
    EXPECT_EQ (Frame[C.Header + 6], 0x88);
    EXPECT_EQ (Frame[C.Header + 7], 0x8E);
    uint32_t  Packet = 4 + ((Frame[C.Header + 10] << 8) | Frame[C.Header + 11]);
    EXPECT_EQ (Frame.size (), C.Header + 8 + Packet + C.Trailer);
    TearDown ();
    SetUp ();
  }
}

TEST_F (DataPathTest, ARetransmittedMessage3KeepsTheReceiveCounters)
{
  for (const Network &Net : { kWpa2Ccmp, kWpaTkip }) {
    SCOPED_TRACE (Net.Name);
    Join (Net);
    ASSERT_TRUE (gWifiConnection.PortOpen);
    size_t  Installs = InstallCount ();

    Bytes  Reply = EthernetFrame (kStation.data (), kHost, 0x50);
    ASSERT_EQ (RoundTripFromAp (Reply), Reply);
    Bytes  Captured = LastFromAp;
    ASSERT_EQ (RoundTripFromAp (EthernetFrame (kStation.data (), kHost, 0x60)).size (), 60u);

    // The access point sends message 3 again; the station answers with
    // message 4 but installs nothing.
    Pump ({ Ap->Message3Again () });
    EXPECT_EQ (InstallCount (), Installs);
    EXPECT_TRUE (gWifiConnection.PortOpen);
    EXPECT_TRUE (Ap->Refusals.empty ()) << Ap->Refusals.front ();

    // The earlier frame replayed is refused; new traffic still flows.
    ToStation (Captured);
    EXPECT_TRUE (Receive ().empty ());
    Bytes  Next = EthernetFrame (kStation.data (), kHost, 0x70);
    EXPECT_EQ (RoundTripFromAp (Next), Next);
    TearDown ();
    SetUp ();
  }
}

// Keys renewed during the association as an access point renews them: the
// group key twice (key id 2, then id 1 again with a new key) and the
// pairwise key once, every message protected with the pairwise key in use.
// Each renewed key goes into the chip, and group and unicast frames from the
// access point and frames from the station cross under the keys in use.
TEST_F (DataPathTest, RenewedKeysAreInstalled)
{
  const uint8_t  Everyone[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  for (const Network &Net : { kWpa2Ccmp, kWpaTkip }) {
    SCOPED_TRACE (Net.Name);
    Join (Net);
    ASSERT_TRUE (gWifiConnection.PortOpen);
    const Bytes  FirstGtk = Ap->Gtk ();
    uint8_t      Tag      = 0x10;
    for (bool Group : { true, false, true }) {
      SCOPED_TRACE (Group ? "group key" : "pairwise key");
      size_t  Installs = InstallCount ();
      Pump (Group ? Ap->RenewGroupKey () : Ap->RenewPairwiseKey ());
      ASSERT_FALSE (Ap->Renewing ());
      ASSERT_EQ (InstallCount (), Installs + 1);
      const WIFI_KEY_RECORD  &Key = Adapter.KeyCalls.back ().Key;
      EXPECT_EQ (Key.KeyIndex, Group ? Ap->GroupKeyId () + 1 : 0);
      EXPECT_EQ (Bytes (Key.Key, Key.Key + Key.KeyLength), Group ? Ap->Gtk () : Bytes (Ap->Ptk ().begin () + 32, Ap->Ptk ().end ()));
      EXPECT_TRUE (gWifiConnection.PortOpen);

      for (const uint8_t *To : { Everyone, kStation.data () }) {
        Bytes  Frame = EthernetFrame (To, kHost, Tag++);
        EXPECT_EQ (RoundTripFromAp (Frame), Frame);
      }
      size_t  Delivered = Ap->Delivered.size ();
      Bytes   Out       = EthernetFrame (kHost, kStation.data (), Tag++);
      EXPECT_EQ (Transmit (Out), PXE_STATCODE_SUCCESS);
      ASSERT_EQ (Ap->Delivered.size (), Delivered + 1);
      EXPECT_EQ (Ap->Delivered.back ().Ethernet, Out);
    }
    EXPECT_EQ (Ap->GroupKeyId (), 1);
    EXPECT_NE (Ap->Gtk (), FirstGtk);
    EXPECT_EQ (Ap->PairwiseRenewals, 1u);
    EXPECT_EQ (Ap->GroupRenewals, 2u);
    EXPECT_TRUE (Ap->Refusals.empty ()) << Ap->Refusals.front ();
    TearDown ();
    SetUp ();
  }
}

TEST_F (DataPathTest, PlaintextAndForeignTransmittersAreDropped)
{
  Join (kWpa2Ccmp);
  ASSERT_TRUE (gWifiConnection.PortOpen);
  // Plain data from the access point's own address on a protected network.
  ToStation (Ap->ToStation (EthernetFrame (kStation.data (), kHost, 0x11), false));
  EXPECT_TRUE (Receive ().empty ());

  TearDown ();
  SetUp ();
  Join (kOpen);
  const uint8_t  Everyone[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  Bytes          Mpdu        = Ap->ToStation (EthernetFrame (Everyone, kHost, 0x22));
  Bytes          Foreign     = Mpdu;
  Foreign[10] ^= 0x02;                                   // another transmitter
  ToStation (Foreign);
  EXPECT_TRUE (Receive ().empty ());
  Bytes  Unicast = Ap->ToStation (EthernetFrame (kStation.data (), kHost, 0x33));
  Unicast[10] ^= 0x02;
  ToStation (Unicast);
  EXPECT_TRUE (Receive ().empty ());
  // The same group frame from the access point is delivered.
  ToStation (Mpdu);
  EXPECT_EQ (Receive ().size (), 60u);
  // Null data and four-address frames never reach the queue.
  Bytes  Null (Mpdu.begin (), Mpdu.begin () + 24);
  Null[0] = 0x48;
  EXPECT_NE (Adapter.Receive (Null), EFI_SUCCESS);
  // Also with a body, whatever the protocol-version bits.
  for (uint8_t Low : { 0x48, 0x49, 0x4A, 0x4B }) {
    Bytes  NullWithBody = Mpdu;
    NullWithBody[0] = Low;
    EXPECT_NE (Adapter.Receive (NullWithBody), EFI_SUCCESS) << std::hex << unsigned (Low);
    EXPECT_TRUE (Receive ().empty ());
  }
  Bytes  FourAddress = Mpdu;
  FourAddress[1] |= 0x03;
  EXPECT_NE (Adapter.Receive (FourAddress), EFI_SUCCESS);
}

TEST_F (DataPathTest, ReceiveTypesFollowTheGroupBitOfTheDestination)
{
  Join (kOpen);
  const struct {
    uint8_t  Destination[6];
    UINT8    Type;
  } kCases[] = {
    { { 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 }, PXE_FRAME_TYPE_MULTICAST },
    { { 0x01, 0x00, 0x5E, 0x7F, 0x01, 0x02 }, PXE_FRAME_TYPE_MULTICAST },
    { { 0x03, 0x00, 0x00, 0x00, 0x00, 0x01 }, PXE_FRAME_TYPE_MULTICAST },     // any group address
    { { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, PXE_FRAME_TYPE_BROADCAST },
    { { 0x02, 0x99, 0x88, 0x77, 0x66, 0x55 }, PXE_FRAME_TYPE_PROMISCUOUS },   // another station's
    { { kStation[0], kStation[1], kStation[2], kStation[3], kStation[4], kStation[5] }, PXE_FRAME_TYPE_UNICAST },
  };
  uint8_t  Tag = 0x50;
  for (const auto &Case : kCases) {
    SCOPED_TRACE (unsigned (Tag));
    Bytes           Frame = EthernetFrame (Case.Destination, kHost, Tag++);
    PXE_DB_RECEIVE  Db {};
    EXPECT_EQ (RoundTripFromAp (Frame, &Db), Frame);
    EXPECT_EQ (Db.Type, Case.Type);
  }
}

TEST_F (DataPathTest, OnlyFramesFromTheDistributionSystemAreHandedUp)
{
  // A TKIP frame of the access point whose To DS / From DS bits were
  // changed on the air: its Michael MIC still covers Address 1 and 3, but
  // the Ethernet addresses would come from other fields.  The chip keeps
  // the MIC for the station to check.
  const Network  Tkip { "Wpa2TkipMicOnHost", Security::Rsn, 2, 2, 0x06, true, {} };
  Join (Tkip);
  ASSERT_TRUE (gWifiConnection.PortOpen);
  struct Case {
    const char  *Name;
    uint8_t     DsBits;
    bool        HandedUp;
  } Cases[] = {
    { "from DS", 0x02, true },
    { "to DS", 0x01, false },
    { "neither", 0x00, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Bytes  Sent = EthernetFrame (kStation.data (), kHost, 0x44);
    Bytes  Mpdu = Ap->ToStation (Sent);
    Mpdu[1]     = uint8_t ((Mpdu[1] & ~0x03) | C.DsBits);
    ToStation (Mpdu);
    Bytes  Got = Receive ();
    EXPECT_EQ (Got.empty (), !C.HandedUp);
    if (C.HandedUp) {
      EXPECT_EQ (Got, Sent);
    }
  }
}

TEST_F (DataPathTest, SoftwareKeyModeEncryptsThroughTheSupplicant)
{
  // WPA2 only: the WPA group message arrives protected, which a station
  // without keys in its chip cannot read.
  const Network  Wpa2Tkip { "Wpa2Tkip", Security::Rsn, 2, 2, 0x06, true, {} };
  for (Network Net : { kWpa2Ccmp, Wpa2Tkip }) {
    SCOPED_TRACE (Net.Name);
    Net.KeysInChip = false;
    Join (Net);
    ASSERT_TRUE (gWifiConnection.PortOpen);
    EXPECT_FALSE (gWifiConnection.KeysInHardware);
    EXPECT_TRUE (Ap->Refusals.empty ()) << Ap->Refusals.front ();
    Bytes  Frame = EthernetFrame (kHost, kStation.data (), 0x10);
    ASSERT_EQ (Transmit (Frame), PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Ap->Delivered.size (), 1u) << (Ap->Refusals.empty () ? "" : Ap->Refusals.back ());
    EXPECT_EQ (Ap->Delivered[0].Ethernet, Frame);
    EXPECT_EQ (Ap->Delivered[0].PacketNumber, Ap->LastStationPn ());
    TearDown ();
    SetUp ();
  }
}

TEST_F (DataPathTest, TransmitFrameForms)
{
  Join (kOpen);
  Bytes  Frame = EthernetFrame (kHost, kStation.data (), 0);
  // Captured without crossing the air: 24 + 8 + 46 octets, to the DS.
  PXE_CDB           Cdb {};
  PXE_CPB_TRANSMIT  Cpb {};
  Cpb.FrameAddr = (UINT64)(uintptr_t)Frame.data ();
  Cpb.DataLen   = 60;
  Cdb.CPBsize   = sizeof (Cpb);
  Cdb.CPBaddr   = (UINT64)(uintptr_t)&Cpb;
  Softmac_Transmit (&Cdb, Adapter.Nic ());
  ASSERT_EQ (Air.size (), 1u);
  const Bytes  &Sent = Air[0].Frame;
  ASSERT_EQ (Sent.size (), 78u);
  EXPECT_EQ (Sent[0], 0x08);
  EXPECT_EQ (Sent[1], 0x01);
  EXPECT_EQ (Sent[2] | (Sent[3] << 8), 314);
  EXPECT_EQ (Bytes (Sent.begin () + 24, Sent.begin () + 32), Bytes ({ 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00 }));
  uint16_t  Sequence = uint16_t (Sent[22] | (Sent[23] << 8));
  Air.clear ();
  Softmac_Transmit (&Cdb, Adapter.Nic ());
  ASSERT_EQ (Air.size (), 1u);
  EXPECT_EQ (uint16_t (Air[0].Frame[22] | (Air[0].Frame[23] << 8)), uint16_t (Sequence + 16));
  Air.clear ();

  // The adapter refusing the frame: QUEUE_FULL.
  TransmitResult = EFI_DEVICE_ERROR;
  Softmac_Transmit (&Cdb, Adapter.Nic ());
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_QUEUE_FULL);
  TransmitResult = EFI_SUCCESS;
  Air.clear ();

  // A closed port sends nothing and reports success.
  gWifiConnection.PortOpen = FALSE;
  Softmac_Transmit (&Cdb, Adapter.Nic ());
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_TRUE (Air.empty ());

  // A receive buffer shorter than the frame gets what fits; FrameLen tells the rest.
  gWifiConnection.PortOpen = TRUE;
  ToStation (Ap->ToStation (EthernetFrame (kStation.data (), kHost, 0x44)));
  PXE_CDB          RxCdb {};
  PXE_CPB_RECEIVE  RxCpb {};
  PXE_DB_RECEIVE   Db {};
  uint8_t          Small[20];
  std::memset (Small, 0xEE, sizeof (Small));
  RxCpb.BufferAddr = (UINT64)(uintptr_t)Small;
  RxCpb.BufferLen  = 16;
  RxCdb.CPBaddr    = (UINT64)(uintptr_t)&RxCpb;
  RxCdb.DBaddr     = (UINT64)(uintptr_t)&Db;
  RxCdb.StatCode   = PXE_STATCODE_NO_DATA;
  Softmac_Receive (&RxCdb, Adapter.Nic ());
  EXPECT_EQ (RxCdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Db.FrameLen, 60u);
  EXPECT_EQ (Small[16], 0xEE);
  EXPECT_EQ (std::memcmp (Small, kStation.data (), 6), 0);
}

TEST_F (DataPathTest, WepFramesAreDecryptedInSoftwareWithoutChipKeys)
{
  Network  Net { "Wep40Software", Security::Wep, 1, 1, 0, false, { 0x30, 0x31, 0x32, 0x33, 0x34 } };
  Join (Net);
  ASSERT_TRUE (gWifiConnection.PortOpen);
  Bytes  Reply = EthernetFrame (kStation.data (), kHost, 0x55);
  EXPECT_EQ (RoundTripFromAp (Reply), Reply);
  // A damaged ICV is dropped.
  Bytes  Mpdu = Ap->ToStation (Reply);
  Mpdu.back () ^= 1;
  ToStation (Mpdu);
  EXPECT_TRUE (Receive ().empty ());
}

TEST_F (DataPathTest, EapolStartAndFailedSupplicantSendNothing)
{
  Join (kWpa2Ccmp);
  Air.clear ();
  size_t  Installs = InstallCount ();
  // EAPOL-Start (type 1).
  Bytes  Start (kStation.begin (), kStation.end ());
  Start.insert (Start.end (), kBssid.begin (), kBssid.end ());
  Start.insert (Start.end (), { 0x88, 0x8E, 2, 1, 0, 0 });
  ProcessEapolPacket (Start.data (), UINT32 (Start.size ()));
  // A key message the supplicant refuses (bad MIC): no answer, no key.
  Bytes  Message = Ap->Message3Again ();
  Message[Message.size () - 20] ^= 1;
  ToStation (Message);
  StationEapol ();
  EXPECT_TRUE (Air.empty ());
  EXPECT_EQ (InstallCount (), Installs);
  // Short and foreign frames are ignored.
  ProcessEapolPacket (Start.data (), 10);
  Start[12] = 0x08;
  ProcessEapolPacket (Start.data (), UINT32 (Start.size ()));
  EXPECT_TRUE (Air.empty ());
}

}  // namespace
