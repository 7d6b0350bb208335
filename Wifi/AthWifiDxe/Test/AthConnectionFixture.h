// The end-to-end fixture of the AthWifiDxe image: the image loaded on the
// boot-service emulator and bound to the chip model by ConnectController,
// the network-stack stand-in on its interface, an access point on the
// emulated air with the authenticator behind it and the PSK supplicant.
// Tests and the benchmark drive it through Wireless MAC Connection II and
// UNDI.
#ifndef ATH_WIFI_TEST_ATH_CONNECTION_FIXTURE_H_
#define ATH_WIFI_TEST_ATH_CONNECTION_FIXTURE_H_

#include <DxeTest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Protocol/WiFi2.h>

#include "AirPcap.h"
#include "AirSecuredAccessPoint.h"
#include "AthChip.h"
#include "FakePciController.h"
#include "UndiNetworkStack.h"
#include "WifiAirMedium.h"
#include "WifiSupplicant/PskSupplicant.h"
#include "WmcCaller.h"

namespace athtest {

using Bytes    = std::vector<uint8_t>;
using Security = fwemu::WpaAuthenticator::Security;
using Mac      = fwemu::AthChip::Mac;

inline const fwair::MacAddress  kBss  = { 0x0A, 0x47, 0xA7, 0x00, 0x00, 0x01 };
inline const Mac                kHost = { 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x47 };
inline const std::string        kSsid = "harbour";
inline const std::string        kPass = "correct horse battery";

struct Network {
  const char  *Name;
  Security    Mode;
  uint8_t     Pairwise;       ///< authenticator's suite numbers (2 TKIP, 4 CCMP)
  uint8_t     Group;
  Bytes       WepKey;
  uint32_t    ChipCipher;     ///< what the firmware holds (0 none)
  size_t      KeyBytes;
};

class AthConnectionTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    Pci  = std::make_unique<fwemu::FakePciController>(fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    Chip = std::make_unique<fwemu::AthChip>(*Pci);
    ASSERT_EQ (Pci->Install (BS ()), EFI_SUCCESS);
    ASSERT_EQ (Psk.InstallServiceBinding (BS ()), EFI_SUCCESS);
    ASSERT_EQ (Stack.Install (BS ()), EFI_SUCCESS);
    Air.Clock = [] { return fw::Dxe ().NowNs (); };
    Chip->AttachAir (&Air);
    std::memcpy (Station.data (), Chip->MacAddress.data (), 6);
  }

  void TearDown () override
  {
    Air.StopRecording ();
    fw::DxeTest::TearDown ();
  }

  /// An access point of the network on Channel (band 1: 5 GHz).
  void AddNetwork (const Network &Net, uint8_t Channel = 6, uint8_t Band = 0, fwair::AirApConfig Config = {})
  {
    Config.Bssid   = kBss;
    Config.Ssid    = kSsid;
    Config.Channel = Channel;
    Config.Band    = Band;
    fwemu::WpaAuthenticator::Config  Auth;
    Auth.Mode       = Net.Mode;
    Auth.Passphrase = kPass;
    Auth.Pairwise   = Net.Pairwise;
    Auth.Group      = Net.Group;
    Auth.WepKey     = Net.WepKey;
    Ap = std::make_unique<fwair::AirSecuredAccessPoint>(Air, Config, Auth);
    Psk.SetPassphrase (kPass);
    Psk.SetWepKey (Net.WepKey);
  }

  /// The image loaded and bound; the network stack runs on its interface.
  void Bind ()
  {
    ASSERT_EQ (StartModule ("AthWifiDxe", &Image), EFI_SUCCESS);
    ASSERT_EQ (BS ()->ConnectController (Pci->Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ (Stack.Interfaces ().size (), 1u);
    Child = Stack.Interfaces ().begin ()->first;
    Undi  = Stack.Interfaces ().begin ()->second.get ();
    ASSERT_EQ (BS ()->HandleProtocol (Child, &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc), EFI_SUCCESS);
    Caller.Init (BS (), kSsid);
  }

  void Advance (uint64_t Ms)
  {
    for (uint64_t Done = 0; Done < Ms; Done += 10) {
      fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
      if (Ap != nullptr) {
        Ap->Service ();
      }
    }
  }

  /// Time until the GetNetworks token is signalled (the firmware dwells on
  /// every channel of both bands), at most 10 s.
  void WaitForScan ()
  {
    int  Before = Caller.ScanSignals;
    for (int Step = 0; (Step < 1000) && (Caller.ScanSignals == Before); Step++) {
      Advance (10);
    }
  }

  /// GetNetworks, its result given back.
  void Scan ()
  {
    ASSERT_EQ (Wmc->GetNetworks (Wmc, &Caller.Scan), EFI_SUCCESS);
    WaitForScan ();
    if (Caller.Scan.Result != nullptr) {
      BS ()->FreePool (Caller.Scan.Result);
      Caller.Scan.Result = nullptr;
    }
  }

  /// ConnectNetwork, then time until its token is signalled.
  EFI_STATUS Join ()
  {
    int  Before = Caller.ConnectSignals;
    EFI_STATUS  Status = Wmc->ConnectNetwork (Wmc, &Caller.Connect);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    for (int Step = 0; (Step < 1500) && (Caller.ConnectSignals == Before); Step++) {
      Advance (10);
    }
    return (Caller.ConnectSignals == Before) ? EFI_TIMEOUT : Caller.Connect.Status;
  }

  /// DisconnectNetwork, then time until its token is signalled (the
  /// station's leave waits into the next second), at most 3 s.
  EFI_STATUS Leave ()
  {
    int         Before = Caller.DisconnectSignals;
    EFI_STATUS  Status = Wmc->DisconnectNetwork (Wmc, &Caller.Disconnect);
    for (int Step = 0; (Step < 300) && !EFI_ERROR (Status) && (Caller.DisconnectSignals == Before); Step++) {
      Advance (10);
    }
    Advance (20);
    return Status;
  }

  /// UNDI TRANSMIT of an Ethernet frame from the station to kHost.
  uint16_t Transmit (uint8_t Fill, size_t Length = 98)
  {
    Bytes  Frame (kHost.begin (), kHost.end ());
    Frame.insert (Frame.end (), Station.begin (), Station.end ());
    Frame.insert (Frame.end (), { 0x08, 0x00 });
    Frame.resize (Length, Fill);
    Sent = Frame;
    PXE_CPB_TRANSMIT  Cpb {};
    Cpb.FrameAddr = (UINT64)(uintptr_t)Sent.data ();
    Cpb.DataLen   = UINT32 (Sent.size ());
    PXE_CDB  Cdb  = Undi->Issue (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_WHOLE, &Cpb, sizeof (Cpb));
    Advance (20);
    return Cdb.StatCode;
  }

  /// UNDI RECEIVE: the Ethernet frame, empty when none.
  Bytes Receive ()
  {
    uint8_t          Buffer[1600];
    PXE_CPB_RECEIVE  Cpb {};
    PXE_DB_RECEIVE   Db {};
    Cpb.BufferAddr = (UINT64)(uintptr_t)Buffer;
    Cpb.BufferLen  = sizeof (Buffer);
    PXE_CDB  Cdb   = Undi->Issue (PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
    if (Cdb.StatCode != PXE_STATCODE_SUCCESS) {
      return {};
    }
    return Bytes (Buffer, Buffer + std::min<size_t> (Db.FrameLen, sizeof (Buffer)));
  }

  /// An Ethernet reply from the network side to the station.
  Bytes Reply (uint8_t Fill)
  {
    Bytes  Frame (Station.begin (), Station.end ());
    Frame.insert (Frame.end (), kHost.begin (), kHost.end ());
    Frame.insert (Frame.end (), { 0x08, 0x00 });
    Frame.resize (98, Fill);
    return Frame;
  }

  bool MediaPresent ()
  {
    PXE_CDB  Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_MEDIA_STATUS);
    return (Cdb.StatCode == PXE_STATCODE_SUCCESS) && ((Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA) == 0);
  }

  const fwemu::AthChip::Peer *ApPeer ()
  {
    Mac   Address;
    std::memcpy (Address.data (), kBss.data (), 6);
    auto  Found = Chip->Peers ().find (Address);
    return (Found == Chip->Peers ().end ()) ? nullptr : &Found->second;
  }

  size_t Count (const std::string &Entry)
  {
    return (size_t)std::count (Chip->ConnectionLog.begin (), Chip->ConnectionLog.end (), Entry);
  }

  std::unique_ptr<fwemu::FakePciController>       Pci;
  std::unique_ptr<fwemu::AthChip>                 Chip;
  fwemu::PskSupplicant                            Psk;
  fwemu::UndiNetworkStack                         Stack;
  fwair::WifiAirMedium                            Air;
  std::unique_ptr<fwair::AirSecuredAccessPoint>   Ap;
  fwemu::WmcCaller                                Caller;
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL         *Wmc   = nullptr;
  fwemu::UndiCaller                               *Undi  = nullptr;
  EFI_HANDLE                                      Image  = nullptr;
  EFI_HANDLE                                      Child  = nullptr;
  Mac                                             Station {};
  Bytes                                           Sent;
};

}  // namespace athtest

#endif
