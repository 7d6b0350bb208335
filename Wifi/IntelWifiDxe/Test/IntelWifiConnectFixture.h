// The end-to-end fixture of the Intel driver: the emulated 8265 behind the
// PCI controller stand-in, on an emulated air with a WPA access point (its
// authenticator) and the PSK supplicant; both images loaded through their
// entry points, UNDI through the network stack's caller and joins through
// Wireless MAC Connection II.  Shared by the connection tests and the
// load-to-connected benchmark.
#ifndef INTEL_WIFI_TEST_INTEL_WIFI_CONNECT_FIXTURE_H_
#define INTEL_WIFI_TEST_INTEL_WIFI_CONNECT_FIXTURE_H_

#include <DxeTest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <FakePciController.h>
#include <IntelWifi/IwlChip.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/IwlFirmware.h>
#include <Protocol/IwlOpMode.h>
#include <Protocol/IwlTransport.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/WiFi2.h>
#include <Protocol/WifiMemory.h>

#include "AirSecuredAccessPoint.h"
#include "ChipCrypto.h"
#include "UndiCaller.h"
#include "WifiAirMedium.h"
#include "WifiAuthenticator/WpaAuthenticator.h"
#include "WifiSupplicant/PskSupplicant.h"
#include "WmcCaller.h"

namespace iwlconnect {

using Bytes    = std::vector<uint8_t>;
using Security = fwemu::WpaAuthenticator::Security;

const fwair::MacAddress  kBss  = { 0x0A, 0x5E, 0xC0, 0x00, 0x00, 0x51 };
// Stands for a host behind the access point: the tests use it as the destination of sent frames
// and the source of replies.
const uint8_t            kHost[6] = { 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x03 };
const std::string        kSsid = "vault";
const std::string        kPass = "correct horse battery";

// One access point setup. Pairwise and Group are cipher suite numbers, 4 for CCMP and 2 for TKIP,
// and 0 on an open network. Name also becomes a gtest parameter name, so it must be alphanumeric
// and unique.
struct Network {
  const char  *Name;
  Security    Mode;
  uint8_t     Pairwise;
  uint8_t     Group;
};

struct ChipPort : fwemu::IwlDmaPort {
  fwemu::FakePciController  *Controller = nullptr;
  bool DmaRead (uint64_t Bus, void *Buffer, size_t Size) override { return Controller->DmaRead (Bus, Buffer, Size); }
  bool DmaWrite (uint64_t Bus, const void *Buffer, size_t Size) override { return Controller->DmaWrite (Bus, Buffer, Size); }
};

class IntelWifiConnectTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    Pci  = std::make_unique<fwemu::FakePciController> (0x8086, 0x24FD, 0x02, 0x1C, 0x78);
    Chip = std::make_unique<fwemu::IwlChip> ();
    Pci->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);
    Pci->RequireAllocatedCommonBuffers = true;
    Pci->AttachBar (0, Chip.get (), 0x2000);
    Port.Controller = Pci.get ();
    Chip->AttachDma (&Port);
    ASSERT_EQ (Pci->Install (BS ()), EFI_SUCCESS);
    // The air runs on the emulator's virtual time, the same time Advance moves, so no wall clock
    // enters a test.
    Air.Clock = [] { return fw::Dxe ().NowNs (); };
    Chip->Radio.Attach (&Air);
    ASSERT_EQ (Psk.InstallServiceBinding (BS ()), EFI_SUCCESS);
    // The size counts the terminating null: 21 characters give 22 bytes.
    Psk.Protocol ()->SetData (Psk.Protocol (), EfiSupplicant80211PskPassword, (VOID *)kPass.c_str (), kPass.size () + 1);
    std::copy (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end (), ChipMac.begin ());
  }

  // The order matters: the UNDI caller goes before the disconnect takes down the child it was
  // built on, and violations are read after the disconnect, so that those of the stop count too,
  // but before the chip is destroyed. A test may already have disconnected, so that result is not
  // checked.
  void TearDown () override
  {
    CloseCaller ();
    Undi.reset ();
    BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr);
    for (const auto &What : Chip->Violations ()) {
      ADD_FAILURE () << "chip: " << What;
    }
    Air.StopRecording ();
    Chip.reset ();
    Pci.reset ();
    fw::DxeTest::TearDown ();
  }

  // Moves virtual time in 10 ms steps and lets the access point work after each one, so
  // multi-message exchanges can progress within a single call. Time is rounded up to whole steps:
  // 15 runs two steps, 20 ms, and 0 runs none.
  void Advance (uint64_t Ms)
  {
    for (uint64_t Step = 0; Step < Ms; Step += 10) {
      fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
      if (Secured) {
        Secured->Service ();
      }
    }
  }

  // Puts the access point on the air, replacing an earlier one. Call it before Join, which reads
  // Secured without a null check.
  void AccessPoint (const Network &Net)
  {
    fwair::AirApConfig  Config;
    Config.Bssid   = kBss;
    Config.Ssid    = kSsid;
    // Channel 6 is 2437 MHz, the frequency at which the tests inject their own frames.
    Config.Channel = 6;
    fwemu::WpaAuthenticator::Config  Auth;
    Auth.Mode       = Net.Mode;
    Auth.Passphrase = kPass;
    Auth.Pairwise   = Net.Pairwise;
    Auth.Group      = Net.Group;
    Secured         = std::make_unique<fwair::AirSecuredAccessPoint>(Air, Config, Auth);
  }

  /// Loads the driver image and binds it to the controller; finds its child.
  void LoadAndBind ()
  {
    // The transport module must have been started first. A failed ASSERT leaves only this
    // function, so a caller that must stop as well has to check HasFatalFailure.
    ASSERT_EQ (StartModule ("IntelWifiDxe", &DriverImage), EFI_SUCCESS);
    VOID  *Interface = nullptr;
    ASSERT_EQ (BS ()->HandleProtocol (DriverImage, &gEfiDriverBindingProtocolGuid, &Interface), EFI_SUCCESS);
    auto  *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
    ASSERT_EQ (Binding->Supported (Binding, Pci->Handle (), nullptr), EFI_SUCCESS);
    ASSERT_EQ (Binding->Start (Binding, Pci->Handle (), nullptr), EFI_SUCCESS);
    UINTN       Count   = 0;
    EFI_HANDLE  *Handles = nullptr;
    ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gEfiWiFi2ProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
    ASSERT_EQ (Count, 1u);
    Child = Handles[0];
    // The handle buffer belongs to the caller; keeping it would upset the tests that compare pool
    // block counts.
    BS ()->FreePool (Handles);
    ASSERT_EQ (BS ()->HandleProtocol (Child, &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc), EFI_SUCCESS);
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii = nullptr;
    ASSERT_EQ (BS ()->HandleProtocol (Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii), EFI_SUCCESS);
    Undi = std::make_unique<fwemu::UndiCaller>(Nii);
    // UNDI wants this order: started, then initialized, and only then the receive filters.
    ASSERT_EQ (Undi->Start ().StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Undi->Initialize ().StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Undi->Issue (PXE_OPCODE_RECEIVE_FILTERS, 0x8003).StatCode, PXE_STATCODE_SUCCESS);
  }

  // Can be called repeatedly, since CallerOpen makes a second call do nothing. It must run before
  // Caller is overwritten, or the handles of the old events are lost.
  void CloseCaller ()
  {
    if (CallerOpen) {
      BS ()->CloseEvent (Caller.Scan.Event);
      BS ()->CloseEvent (Caller.Connect.Event);
      BS ()->CloseEvent (Caller.Disconnect.Event);
      CallerOpen = false;
    }
  }

  /// Scans and asks for the connection, as the wireless manager does; the
  /// connection's outcome is the caller's to wait for.
  void StartJoin ()
  {
    CloseCaller ();
    Caller = fwemu::WmcCaller ();
    Caller.Init (BS (), kSsid);
    CallerOpen = true;
    ASSERT_EQ (Wmc->GetNetworks (Wmc, &Caller.Scan), EFI_SUCCESS);
    // The scan gets a fixed 9 s, 900 steps, and must have signalled exactly once by then.
    Advance (9000);
    ASSERT_EQ (Caller.ScanSignals, 1);
    if (Caller.Scan.Result != nullptr) {
      BS ()->FreePool (Caller.Scan.Result);
      Caller.Scan.Result = nullptr;
    }
    ASSERT_EQ (Wmc->ConnectNetwork (Wmc, &Caller.Connect), EFI_SUCCESS);
  }

  // Waits up to 400 steps of 10 ms, 4 s, for the connect signal and requires success. StartJoin is
  // wrapped because its own ASSERTs would return only from StartJoin.
  void Join ()
  {
    ASSERT_NO_FATAL_FAILURE (StartJoin ());
    for (int Step = 0; (Step < 400) && (Caller.ConnectSignals == 0); Step++) {
      Advance (10);
    }
    ASSERT_EQ (Caller.ConnectSignals, 1) << "refusals " << Secured->Authenticator.Refusals.size () << " supplicant refused "
                                         << Psk.RefusedMessages;
    ASSERT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
    Advance (100);
  }

  // Builds a 60-byte frame, 6 + 6 + 2 + 46, the Ethernet minimum without its checksum. The payload
  // counts up from Fill, so 0xA0 gives 0xA0 to 0xCD, and different Fill values tell frames apart.
  Bytes Ethernet (const uint8_t *Destination, const uint8_t *Source, uint8_t Fill) const
  {
    Bytes  Frame (Destination, Destination + 6);
    Frame.insert (Frame.end (), Source, Source + 6);
    Frame.insert (Frame.end (), { 0x08, 0x06 });
    for (int Index = 0; Index < 46; Index++) {
      Frame.push_back (uint8_t (Fill + Index));
    }
    return Frame;
  }

  // The returned block holds the status of the command itself; whether the frame arrived shows in
  // the authenticator's Delivered list. Frame is passed by address and must stay alive during the
  // call.
  PXE_CDB Transmit (const Bytes &Frame)
  {
    PXE_CPB_TRANSMIT  Cpb {};
    Cpb.FrameAddr = (UINT64)(uintptr_t)Frame.data ();
    Cpb.DataLen   = UINT32 (Frame.size ());
    PXE_CDB  Cdb  = Undi->Issue (PXE_OPCODE_TRANSMIT, 0, &Cpb, sizeof (Cpb));
    Advance (50);
    return Cdb;
  }

  /// UNDI RECEIVE: the next Ethernet frame for the host, or nothing.
  Bytes Receive ()
  {
    uint8_t          Buffer[1600];
    PXE_CPB_RECEIVE  Cpb {};
    PXE_DB_RECEIVE   Db {};
    Cpb.BufferAddr = (UINT64)(uintptr_t)Buffer;
    Cpb.BufferLen  = sizeof (Buffer);
    PXE_CDB  Cdb   = Undi->Issue (PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
    // Any status but success counts as no frame. Time does not move here, so callers advance it
    // before they expect a reply.
    if (Cdb.StatCode != PXE_STATCODE_SUCCESS) {
      return {};
    }
    // The reported length is capped at the buffer size, so the copy cannot read past Buffer.
    return Bytes (Buffer, Buffer + std::min<size_t> (Db.FrameLen, sizeof (Buffer)));
  }

  // Tells whether a protocol is installed on the PCI handle, which the tests use to see that a
  // stop or unload withdrew it.
  bool OnController (EFI_GUID &Guid)
  {
    VOID  *Interface = nullptr;
    return !EFI_ERROR (BS ()->HandleProtocol (Pci->Handle (), &Guid, &Interface));
  }

  std::unique_ptr<fwemu::FakePciController>      Pci;
  std::unique_ptr<fwemu::IwlChip>                Chip;
  ChipPort                                       Port;
  fwair::WifiAirMedium                           Air;
  // Null until AccessPoint is called, which Advance allows for. Declared after Air, so it is
  // destroyed before the medium it was built on.
  std::unique_ptr<fwair::AirSecuredAccessPoint>  Secured;
  fwemu::PskSupplicant                           Psk;
  fwair::MacAddress                              ChipMac {};
  EFI_HANDLE                                     TransportImage = nullptr;
  EFI_HANDLE                                     DriverImage = nullptr;
  EFI_HANDLE                                     Child = nullptr;
  // Set anew by each LoadAndBind, and not to be used once the driver is disconnected.
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL        *Wmc = nullptr;
  std::unique_ptr<fwemu::UndiCaller>             Undi;
  fwemu::WmcCaller                               Caller;
  bool                                           CallerOpen = false;
};

}  // namespace iwlconnect

#endif
