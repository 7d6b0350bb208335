/** @file
  Whole recoveries over Wi-Fi: the connection manager's wireless road loads
  the chip's driver images and the wireless connection manager from the
  flash, the driver binds the emulated chip (Atheros QCA9377 or Intel 8265),
  scans and joins a WPA2-PSK access point through the supplicant and the
  access point's authenticator, and the recovery's DHCP, ARP and gateway
  echo travel as CCMP-protected frames over the air to the access point,
  bridged to the wired network's DHCP server and gateway.  The download
  itself goes to the loopback recovery service while the station is
  associated.  Then the failures of the wireless road.
**/
#include <DxeTest.h>
#include <RecoveryScenario.h>
#include <WifiPlatform.h>

#include <AirSecuredAccessPoint.h>
#include <AthChip.h>
#include <EmuNet/Packet.h>
#include <IntelWifi/IwlChip.h>
#include <WifiAirMedium.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

const char  kPassphrase[] = "a pass phrase of the platform";

Emulator::TestPki *gPki;

class PkiEnvironment : public ::testing::Environment {
public:
  void SetUp () override { gPki = new Emulator::TestPki (Emulator::RecoveryScenario::DefaultHost ()); }
  void TearDown () override { delete gPki; }
};

const auto  *gPkiEnvironment = ::testing::AddGlobalTestEnvironment (new PkiEnvironment);

uint16_t EtherType (const Bytes &Frame) { return (uint16_t)((Frame[12] << 8) | Frame[13]); }
uint8_t  IpProtocol (const Bytes &Frame) { return (EtherType (Frame) == 0x0800) ? Frame[14 + 9] : 0; }
// UDP destination port of an IPv4 frame (0 for anything else).
uint16_t UdpPort (const Bytes &Frame)
{
  if (IpProtocol (Frame) != 17) {
    return 0;
  }
  size_t  Udp = 14 + (Frame[14] & 0x0F) * 4;
  return (uint16_t)((Frame[Udp + 2] << 8) | Frame[Udp + 3]);
}
// DHCP message type (option 53) of a frame to a DHCP port (0: none).
uint8_t DhcpType (const Bytes &Frame)
{
  size_t  Options = 14 + (Frame[14] & 0x0F) * 4 + 8 + 240;
  for (size_t At = Options; At + 2 < Frame.size () && Frame[At] != 255; At += (Frame[At] == 0) ? 1 : 2 + Frame[At + 1]) {
    if (Frame[At] == 53) {
      return Frame[At + 2];
    }
  }
  return 0;
}
uint8_t IcmpType (const Bytes &Frame) { return (IpProtocol (Frame) == 1) ? Frame[14 + (Frame[14] & 0x0F) * 4] : 0xFF; }

struct Chip {
  const char               *Name;
  Emulator::WifiChipKind   Kind;
  std::vector<const char*> Modules;
};

class WifiRecoveryTest : public fw::DxeTest, public ::testing::WithParamInterface<Chip> {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    fw::VirtualClock::Instance ().SetReadStepNs (10 * fw::kNsPerMs);
    Emulator::RecoveryScenarioOptions  Options;
    Options.NetworkConnectImage = ModulePath ("NetworkConnectDxe");
    Options.OsRecoveryImage     = ModulePath ("OsRecoveryDxe");
    Recovery = std::make_unique<Emulator::RecoveryScenario> (*gPki, Options);
    Wifi.Chip = GetParam ().Kind;
    for (const char *Module : GetParam ().Modules) {
      Wifi.DriverImages.push_back (ModulePath (Module));
    }
    Wifi.AccessPointPassphrase = kPassphrase;
    Wifi.Station.Ssid          = Wifi.Ssid;
    Wifi.Station.Passphrase    = kPassphrase;
  }

  void TearDown () override
  {
    if (HasFailure ()) {
      for (auto &Line : Recovery->Ui->Transcript ()) {
        std::printf ("screen: %s\n", Line.c_str ());
      }
      if (Platform != nullptr && Platform->Ap != nullptr) {
        for (auto &Why : Platform->Ap->Authenticator.Refusals) {
          std::printf ("authenticator refused: %s\n", Why.c_str ());
        }
      }
    }
    Platform.reset ();
    Recovery.reset ();
    fw::DxeTest::TearDown ();
  }

  void Start ()
  {
    Platform = std::make_unique<Emulator::WifiPlatform> (*Recovery, Wifi);
    Recovery->StartModules ();
  }

  bool Shown (const std::string &Text) const
  {
    for (auto &Line : Recovery->Ui->Transcript ()) {
      if (Line.find (Text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<Emulator::RecoveryScenario>  Recovery;
  Emulator::WifiPlatformOptions                Wifi;
  std::unique_ptr<Emulator::WifiPlatform>      Platform;
};

TEST_P (WifiRecoveryTest, WholeRecoveryOverTheAir)
{
  const std::string  Pcap = std::string (std::getenv ("FW_BINARY_DIR") ? std::getenv ("FW_BINARY_DIR") : ".") +
                            "/WifiRecovery-" + GetParam ().Name + ".pcap";
  Wifi.PcapPath = Pcap;
  Recovery->PublishImage (Emulator::RecoveryImageSpec::Default (FW_TEST_BOOT_LOADER));
  Start ();
  NETWORK_CONNECT_PROTOCOL  *Connect = Recovery->NetworkConnect;
  ASSERT_EQ (Connect->Connect (NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
  EXPECT_EQ (Platform->Manager->Calls, (std::vector<std::string> { "Initialize", "ConnectWireless" }));
  EXPECT_TRUE (Platform->LinkUp ());
  ASSERT_EQ (Connect->ConfigureIp (), EFI_SUCCESS);
  ASSERT_EQ (Connect->RunDownloadService (), EFI_SUCCESS);
  ASSERT_EQ (Recovery->Pick (0), EFI_SUCCESS);
  ASSERT_EQ (Recovery->Pick (1), EFI_SUCCESS);

  // The address came from the wired network's DHCP server through the air.
  const IP_CONFIG_RECORD  *Ip = Connect->GetIpConfig ();
  ASSERT_NE (Ip, nullptr);
  EXPECT_EQ (Bytes (Ip->StationAddress.v4.Addr, Ip->StationAddress.v4.Addr + 4), (Bytes { 192, 168, 1, 100 }));
  EXPECT_EQ (Bytes (Ip->Gateway.v4.Addr, Ip->Gateway.v4.Addr + 4), (Bytes { 192, 168, 1, 1 }));

  // What the access point took from the station, decrypted: the DHCP
  // exchange, the ARP for the gateway and the echo, all CCMP-protected with
  // packet numbers that only grow.
  auto    Station = Platform->StationAddress ();
  bool    Discover = false, Request = false, Arp = false, Echo = false;
  uint64_t  LastPn = 0;
  for (auto &Frame : Platform->FromStation) {
    EXPECT_TRUE (Frame.Protected);
    EXPECT_GT (Frame.PacketNumber, LastPn);
    LastPn = Frame.PacketNumber;
    EXPECT_TRUE (std::equal (Station.begin (), Station.end (), Frame.Ethernet.begin () + 6)) << "from the station";
    Discover = Discover || ((UdpPort (Frame.Ethernet) == 67) && (DhcpType (Frame.Ethernet) == 1));
    Request  = Request || ((UdpPort (Frame.Ethernet) == 67) && (DhcpType (Frame.Ethernet) == 3));
    Arp      = Arp || (EtherType (Frame.Ethernet) == 0x0806);
    Echo     = Echo || (IcmpType (Frame.Ethernet) == 8);
  }
  EXPECT_TRUE (Discover && Request && Arp && Echo) << Discover << Request << Arp << Echo;
  // ... and what it sent to the station: the offer and the ack, the echo reply.
  bool  Offer = false, Ack = false, Reply = false;
  for (auto &Frame : Platform->ToStation) {
    Offer = Offer || ((UdpPort (Frame) == 68) && (DhcpType (Frame) == 2));
    Ack   = Ack || ((UdpPort (Frame) == 68) && (DhcpType (Frame) == 5));
    Reply = Reply || (IcmpType (Frame) == 0);
  }
  EXPECT_TRUE (Offer && Ack && Reply) << Offer << Ack << Reply;

  // On the air every data frame but the handshake's is protected.
  size_t  Data = 0;
  for (auto &Frame : Platform->Air->Log) {
    bool  IsData = ((Frame[0] & 0x0C) == 0x08);
    bool  Eapol  = IsData && (Frame.size () > 32) && (Frame[30] == 0x88) && (Frame[31] == 0x8E) && !(Frame[1] & 0x40);
    if (IsData && !Eapol && (Frame[0] & 0xF0) != 0x40 && (Frame[0] & 0xF0) != 0xC0) {   // not (QoS) null frames
      EXPECT_TRUE (Frame[1] & 0x40) << "a data frame in the clear";
      Data++;
    }
  }
  EXPECT_GE (Data, Platform->FromStation.size () + Platform->ToStation.size ());

  // The service served the reply and every file, and the recovered image's
  // boot loader ran.
  auto  Requests = Recovery->Requests ();
  for (const char *File : { "baseos-x64.zip", "drivers-wlan.zip", "drivers-audio.zip", "config-package.zip" }) {
    EXPECT_EQ (std::count (Requests.begin (), Requests.end (), std::string ("GET /files/") + File + " 200"), 1) << File;
  }
  std::vector<uint8_t>  Loader;
  for (auto &Disk : Recovery->Storage->Disks ()) {
    if (Disk.Label == "ZELKRAMDISK") {
      EXPECT_EQ (Recovery->Storage->ReadFile (Disk.MediaId, "EFI\\Boot\\bootx64.efi", &Loader), EFI_SUCCESS);
    }
  }
  EXPECT_EQ (std::string (Loader.begin (), Loader.end ()), Emulator::ReadFileText (FW_TEST_BOOT_LOADER));
  ASSERT_EQ (fw::Dxe ().ForeignImages ().size (), 1u);
  EXPECT_TRUE (fw::Dxe ().ForeignImages ()[0].Started);

  // The recovery keeps the connection (option 9997) and finishes.
  EXPECT_EQ (Platform->Manager->Calls,
             (std::vector<std::string> { "Initialize", "ConnectWireless", "SetOption 9997=1", "Finish" }));
  EXPECT_TRUE (Platform->LinkUp ());

  // The pass phrase went to the supplicant only.
  for (const std::string &Text : { fw::Dxe ().ConsoleText (), fw::Dxe ().DebugText () }) {
    EXPECT_EQ (Text.find (kPassphrase), std::string::npos);
  }
  for (auto &Line : Recovery->Ui->Transcript ()) {
    EXPECT_EQ (Line.find (kPassphrase), std::string::npos);
  }

  // The drivers stop and unload without leaving anything behind.
  EXPECT_EQ (Platform->StopAndUnloadDrivers (), std::vector<std::string> ());
  EXPECT_FALSE (Platform->LinkUp ());
  EXPECT_EQ (Platform->ChipViolations (), std::vector<std::string> ());
}

TEST_P (WifiRecoveryTest, WirelessRoadFailures)
{
  struct Case {
    const char  *What;
    bool        AccessPoint;
    bool        Allowed;
    bool        WrongPassphrase;
    EFI_STATUS  Status;
    const char  *Message;
  };
  const Case  Cases[] = {
    { "wrong pass phrase", true, true, true, EFI_ACCESS_DENIED, "No Network Connectivity" },
    { "no access point", false, true, false, EFI_NOT_FOUND, "Please use a Wired Network / Internet Interface" },
    { "WLAN not allowed", true, false, false, EFI_NOT_FOUND, "Either Enable WLAN in BIOS Setup options" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.What);
    if (&C != &Cases[0]) {
      // A fresh platform for each case.
      TearDown ();
      SetUp ();
    }
    Wifi.AccessPoint = C.AccessPoint;
    Wifi.WlanAllowed = C.Allowed;
    if (C.WrongPassphrase) {
      Wifi.Station.Passphrase = "not the network's pass phrase";
    }
    Start ();
    EXPECT_EQ (Recovery->NetworkConnect->Connect (NETWORK_CONNECT_MODE_WIRED_FIRST), C.Status);
    EXPECT_TRUE (Shown (C.Message));
    EXPECT_FALSE (Platform->LinkUp ());
    if (C.WrongPassphrase) {
      EXPECT_FALSE (Platform->Ap->Authenticator.PairwiseDone ());
      EXPECT_FALSE (Platform->Ap->Authenticator.Refusals.empty ()) << "message 2's MIC fails";
      EXPECT_TRUE (Platform->FromStation.empty ());
    }
    if (!C.Allowed) {
      EXPECT_TRUE (Platform->DriverImages.empty ()) << "no wireless driver loaded";
    }
    EXPECT_EQ (Platform->StopAndUnloadDrivers (), std::vector<std::string> ());
    EXPECT_EQ (Platform->ChipViolations (), std::vector<std::string> ());
  }
}

// The open network and WPA with TKIP carry the IP set-up as WPA2 does:
// in the clear on the open one, protected on the other.
TEST_P (WifiRecoveryTest, OpenAndWpaTkipNetworksCarryTheIpSetUp)
{
  for (auto Security : { Emulator::WifiSecurity::Open, Emulator::WifiSecurity::WpaTkip }) {
    bool  Open = (Security == Emulator::WifiSecurity::Open);
    SCOPED_TRACE (Open ? "open" : "WPA-TKIP");
    if (!Open) {
      TearDown ();
      SetUp ();
    }
    Wifi.Security           = Security;
    Wifi.Station.Passphrase = Open ? "" : kPassphrase;
    Start ();
    ASSERT_EQ (Recovery->NetworkConnect->Connect (NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
    ASSERT_EQ (Recovery->NetworkConnect->ConfigureIp (), EFI_SUCCESS);
    bool  Discover = false, Echo = false;
    for (auto &Frame : Platform->FromStation) {
      EXPECT_EQ (Frame.Protected, !Open);
      Discover = Discover || ((UdpPort (Frame.Ethernet) == 67) && (DhcpType (Frame.Ethernet) == 1));
      Echo     = Echo || (IcmpType (Frame.Ethernet) == 8);
    }
    EXPECT_TRUE (Discover && Echo);
    EXPECT_EQ (Platform->StopAndUnloadDrivers (), std::vector<std::string> ());
  }
}

// A deauthentication from another transmitter leaves the link as it is;
// the access point's own takes it down, and the connection manager's link
// check sees no media.
TEST_P (WifiRecoveryTest, OnlyTheAccessPointsDeauthenticationTakesTheLink)
{
  Start ();
  NETWORK_CONNECT_PROTOCOL  *Connect = Recovery->NetworkConnect;
  ASSERT_EQ (Connect->Connect (NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
  ASSERT_EQ (Connect->ConfigureIp (), EFI_SUCCESS);

  auto   Station = Platform->StationAddress ();
  Bytes  Forged  = { 0xC0, 0x00, 0x00, 0x00 };
  Forged.insert (Forged.end (), Station.begin (), Station.end ());
  Forged.insert (Forged.end (), { 0x0A, 0xBA, 0xD0, 0x00, 0x00, 0x66 });            // transmitter: not the access point
  Forged.insert (Forged.end (), Platform->Ap->Ap.Config.Bssid.begin (), Platform->Ap->Ap.Config.Bssid.end ());
  Forged.insert (Forged.end (), { 0x00, 0x00, 0x07, 0x00 });                        // sequence, reason 7
  Platform->Air->FromAir (Forged, Platform->Ap->Ap.Frequency ());
  fw::Dxe ().AdvanceTime (200 * fw::kNsPerMs);
  EXPECT_TRUE (Platform->LinkUp ());
  EXPECT_EQ (Connect->CheckLink (), EFI_SUCCESS);

  fwair::MacAddress  To;
  std::copy (Station.begin (), Station.end (), To.begin ());
  Platform->Ap->Ap.Deauthenticate (To);
  fw::Dxe ().AdvanceTime (200 * fw::kNsPerMs);
  EXPECT_FALSE (Platform->LinkUp ());
  EXPECT_EQ (Connect->CheckLink (), EFI_NO_MEDIA);

  // The wireless manager finds the network again and rejoins it.
  for (int Second = 0; (Second < 30) && (Platform->Manager->Rejoins == 0); Second++) {
    fw::Dxe ().AdvanceTime (fw::kNsPerS);
  }
  EXPECT_TRUE (Platform->LinkUp ());
  EXPECT_EQ (Connect->CheckLink (), EFI_SUCCESS);
  EXPECT_EQ (Platform->Manager->LinkLosses, 1u);
  EXPECT_EQ (Platform->Manager->Rejoins, 1u);
  EXPECT_EQ (Platform->StopAndUnloadDrivers (), std::vector<std::string> ());
}

// The access point renews its keys while the base OS downloads, one
// renewal after the other: the group key (key id 2), the pairwise key,
// the group key again (key id 1 once more, a new key).  Each renewed key
// is the one the chip holds afterwards, and a broadcast ARP request under
// the group key in use gets the station's answer under the pairwise key in
// use; the recovery finishes.
TEST_P (WifiRecoveryTest, KeysRenewedDuringTheDownloadAreInstalled)
{
  Recovery->PublishImage (Emulator::RecoveryImageSpec::Default (FW_TEST_BOOT_LOADER));
  Start ();
  NETWORK_CONNECT_PROTOCOL  *Connect = Recovery->NetworkConnect;
  ASSERT_EQ (Connect->Connect (NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
  ASSERT_EQ (Connect->ConfigureIp (), EFI_SUCCESS);
  ASSERT_EQ (Connect->RunDownloadService (), EFI_SUCCESS);
  auto         &Authenticator = Platform->Ap->Authenticator;
  const Bytes  FirstGtk      = Authenticator.Gtk ();
  ASSERT_EQ (Authenticator.GroupKeyId (), 1);

  // The key the chip decrypts with: the pairwise key of the access point,
  // or its group key of KeyId (the first 16 bytes; empty: none).
  const fwair::MacAddress  Bssid = Platform->Ap->Ap.Config.Bssid;
  auto  ChipKey = [&] (bool Group, uint8_t KeyId) -> Bytes {
    const uint8_t  *Key = nullptr;
    if (Platform->AthChip != nullptr) {
      for (auto &[Slot, Item] : Platform->AthChip->Keys ()) {
        if ((std::get<0> (Slot) == Bssid) && (std::get<2> (Slot) == Group) && (!Group || (std::get<1> (Slot) == KeyId + 1u))) {
          Key = Item.Data.data ();
        }
      }
    } else if (auto *Station = Platform->IwlChip->Mac.StationOf (Bssid.data ())) {
      if (auto *Found = Platform->IwlChip->Mac.KeyFor (Station->Added.StationId, Group ? KeyId : 0, Group)) {
        Key = Found->Bytes.data ();
      }
    }
    return (Key == nullptr) ? Bytes () : Bytes (Key, Key + 16);
  };

  // A host of the wired network asks who has the station's address; true
  // when the station's answer reached the access point.
  const EmuNet::Mac   Asker   = { 0x0A, 0x52, 0x45, 0x43, 0x00, 0x77 };
  const EmuNet::Ipv4  AskerIp = { 192, 168, 1, 77 };
  auto  AnswersArp = [&] {
    size_t  Before = Platform->FromStation.size ();
    EmuNet::ArpPacket  Ask { 1, Asker, AskerIp, EmuNet::Mac {}, { 192, 168, 1, 100 } };
    Platform->Ap->SendToStation (EmuNet::BuildEthernet ({ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, Asker, 0x0806, EmuNet::BuildArp (Ask)));
    for (int Tick = 0; Tick < 50; Tick++) {
      fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
      for (size_t At = Before; At < Platform->FromStation.size (); At++) {
        const Bytes  &Frame = Platform->FromStation[At].Ethernet;
        if ((EtherType (Frame) == 0x0806) && std::equal (Asker.begin (), Asker.end (), Frame.begin ()) && (Frame[14 + 7] == 2)) {
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE (AnswersArp ()) << "before any renewal";

  // The renewals, from the transfer of the base OS.
  struct Renewal {
    const char  *What;
    bool        Group;
    bool        Started = false;
    bool        Done = false;         // its handshake ended within 2 s
    bool        Answered = false;     // the ARP request after it was answered
    Bytes       PairwiseInChip, GroupInChip, Tk, Gtk;
    uint8_t     KeyId = 0;
  };
  std::vector<Renewal>  Renewals = { { "group key", true }, { "pairwise key", false }, { "group key again", true } };
  Recovery->SetLinkCheck ([&] {
    auto  &Lines = Recovery->Ui->Transcript ();
    bool  BaseOs = !Lines.empty () && (Lines.back ().rfind ("ShowStatus(Downloading ", 0) == 0) &&
                   (Lines.back ().find ("baseos") != std::string::npos);
    for (Renewal &R : Renewals) {
      if (R.Started || !BaseOs || !Platform->LinkUp ()) {
        continue;
      }
      R.Started = R.Group ? Platform->Ap->RenewGroupKey () : Platform->Ap->RenewPairwiseKey ();
      for (int Tick = 0; R.Started && (Tick < 200) && Authenticator.Renewing (); Tick++) {
        fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
      }
      R.Done           = R.Started && !Authenticator.Renewing ();
      R.KeyId          = Authenticator.GroupKeyId ();
      R.Tk             = Bytes (Authenticator.Ptk ().begin () + 32, Authenticator.Ptk ().end ());
      R.Gtk            = Authenticator.Gtk ();
      R.PairwiseInChip = ChipKey (false, 0);
      R.GroupInChip    = ChipKey (true, R.KeyId);
      R.Answered       = AnswersArp ();
      break;                          // one renewal a call: the transfer goes on in between
    }
    return Platform->LinkUp ();
  });

  ASSERT_EQ (Recovery->Pick (0), EFI_SUCCESS);
  ASSERT_EQ (Recovery->Pick (1), EFI_SUCCESS);
  EXPECT_TRUE (fw::Dxe ().ForeignImages ()[0].Started);
  for (const Renewal &R : Renewals) {
    SCOPED_TRACE (R.What);
    ASSERT_TRUE (R.Started) << "the base OS's transfer ended first";
    EXPECT_TRUE (R.Done);
    EXPECT_EQ (R.PairwiseInChip, R.Tk);
    EXPECT_EQ (R.GroupInChip, R.Gtk);
    EXPECT_TRUE (R.Answered);
  }
  EXPECT_EQ (Renewals[0].KeyId, 2);
  EXPECT_EQ (Renewals[2].KeyId, 1);
  EXPECT_NE (Renewals[0].Tk, Renewals[1].Tk) << "the pairwise key is new";
  EXPECT_NE (Renewals[2].Gtk, FirstGtk) << "the group key of id 1 is new";
  EXPECT_EQ (Authenticator.PairwiseRenewals, 1u);
  EXPECT_EQ (Authenticator.GroupRenewals, 2u);
  EXPECT_TRUE (Authenticator.Refusals.empty ()) << Authenticator.Refusals.front ();
  EXPECT_EQ (Platform->StopAndUnloadDrivers (), std::vector<std::string> ());
  EXPECT_EQ (Platform->ChipViolations (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (Chips, WifiRecoveryTest,
                          ::testing::Values (Chip { "Atheros", Emulator::WifiChipKind::Atheros, { "AthWifiDxe" } },
                                             Chip { "Intel", Emulator::WifiChipKind::Intel,
                                                    { "IntelWifiFirmwareDxe", "IntelWifiDxe" } }),
                          [] (const ::testing::TestParamInfo<Chip> &Info) { return std::string (Info.param.Name); });

}  // namespace
