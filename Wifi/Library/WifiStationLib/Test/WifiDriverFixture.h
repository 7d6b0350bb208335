// A Wi-Fi UNDI driver built from the station layer and the fake chip
// adapter, run on the boot-service emulator: the driver's entry installs
// Driver Binding on an image handle of the test, an emulated PCI controller
// waits to be bound, and the Supplicant service binding is present.
#ifndef WIFI_STATION_TEST_WIFI_DRIVER_FIXTURE_H_
#define WIFI_STATION_TEST_WIFI_DRIVER_FIXTURE_H_

#include <DxeTest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "FakePciController.h"
#include "FakeSupplicant.h"
#include "FakeWifiAdapter.h"
#include "FakeWifiDriver.h"
#include "UndiCaller.h"
#include "UndiNetworkStack.h"
#include "ChipDriverFixture.h"
#include "StationTestImage.h"
#include "WifiStationImpl.h"

namespace wifitest {

// The address has bit 0 of its first octet clear, so frames sent to it are unicast, and it differs
// from the access point's and the host's addresses in the tests.
inline const std::array<uint8_t, 6>  kChipMac = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

/// What the emulator holds, to compare before and after.
struct DxeSnapshot {
  // Pool and Pages are totals, not lists of blocks: two snapshots compare equal when the counts
  // match, whichever blocks make them up.
  size_t                                          Pool;
  uint64_t                                        Pages;
  // The names stand in the order the emulator lists them, and the vectors compare in that order.
  std::map<EFI_HANDLE, std::vector<std::string>>  Protocols;

  bool operator== (const DxeSnapshot &Other) const
  {
    return (Pool == Other.Pool) && (Pages == Other.Pages) && (Protocols == Other.Protocols);
  }
};

// GoogleTest finds this operator when it prints a failed comparison of two snapshots, so the
// message names the handles and protocols instead of raw bytes.
inline std::ostream &
operator<< (std::ostream &Out, const DxeSnapshot &S)
{
  Out << "pool " << S.Pool << " pages " << S.Pages << " handles " << S.Protocols.size () << ":";
  for (const auto &[Handle, Guids] : S.Protocols) {
    Out << " [" << fw::Dxe ().HandleName (Handle);
    for (const auto &G : Guids) {
      Out << " " << G;
    }
    Out << "]";
  }
  return Out;
}

// SetUp stops with the driver loaded and the controller installed but not bound, so a test can
// take a Snapshot first and call Bind itself. The fixture owns the chip, the controller and the
// Supplicant; the fake driver control keeps only a raw pointer to the chip, which is why the order
// in TearDown matters.
class WifiDriverTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    // The station layer keeps its state in globals that outlast a fixture, so they are reset with
    // this test's tables before the driver's entry runs.
    wifitest::ResetStationGlobals (BS (), ST (), RT ());

    ASSERT_EQ (wifitest::InstallTestImage (&Image, &LoadedImage, 0x1000), EFI_SUCCESS);
    ASSERT_EQ (UndiDriverEntryPoint (Image, ST ()), EFI_SUCCESS);
    // The entry point puts its unload handler into the loaded image protocol, so that protocol has
    // to be on the image handle beforehand.
    EXPECT_EQ (LoadedImage.Unload, UndiDriverUnload);

    ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
    Chip                      = std::make_unique<fwemu::FakeWifiAdapter>(kChipMac);
    // The whole control record is replaced by a default one first; setting Chip before this
    // assignment would lose the pointer.
    fwemu::FakeWifiDriver ()  = fwemu::FakeWifiDriverControl ();
    fwemu::FakeWifiDriver ().Chip = Chip.get ();
    Pci = std::make_unique<fwemu::FakePciController>(WIFI_PCI_VENDOR_ATHEROS, 0x0042);
    ASSERT_EQ (Pci->Install (BS ()), EFI_SUCCESS);
  }

  void TearDown () override
  {
    // The driver is disconnected while the controller and the chip still exist, since stopping it
    // may use both.
    if (Bound ()) {
      BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr);
    }
    FreeAllMemPagePools ();
    // Clears the raw chip pointer before Chip is destroyed, so the control never points at a freed
    // adapter.
    fwemu::FakeWifiDriver () = fwemu::FakeWifiDriverControl ();
    Pci.reset ();
    Chip.reset ();
    fw::DxeTest::TearDown ();
    // The table pointers go last; until here teardown code can still reach boot services through
    // them.
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
  }

  bool Bound () const { return gUndi.Current != nullptr; }

  // With no driver image named, boot services pick the driver through the Driver Binding that the
  // entry point installed.
  EFI_STATUS Bind () { return BS ()->ConnectController (Pci->Handle (), nullptr, nullptr, TRUE); }
  EFI_STATUS Unbind () { return BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr); }

  EFI_HANDLE Child () const { return Bound () ? gUndi.Current->ChildHandle : nullptr; }

  // Gives nullptr for a null handle or a missing protocol, so Nii and Wmc return nullptr while the
  // driver is unbound. T is not checked against Guid; the caller must pair them correctly.
  template <typename T>
  T *ProtocolOn (EFI_HANDLE Handle, EFI_GUID &Guid)
  {
    VOID  *Interface = nullptr;
    if ((Handle == nullptr) || EFI_ERROR (BS ()->HandleProtocol (Handle, &Guid, &Interface))) {
      return nullptr;
    }
    return static_cast<T *>(Interface);
  }

  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii ()
  {
    return ProtocolOn<EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL>(Child (), gEfiNetworkInterfaceIdentifierProtocolGuid_31);
  }

  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *Wmc ()
  {
    return ProtocolOn<EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL>(Child (), gEfiWiFi2ProtocolGuid);
  }

  static DxeSnapshot Snapshot ()
  {
    DxeSnapshot  S;
    S.Pool  = fw::Dxe ().PoolBlocksInUse ();
    S.Pages = fw::Dxe ().PagesInUse ();
    for (EFI_HANDLE Handle : fw::Dxe ().Handles ()) {
      std::vector<std::string>  Names;
      for (const EFI_GUID &Guid : fw::Dxe ().ProtocolsOn (Handle)) {
        Names.push_back (fw::Dxe ().GuidName (Guid));
      }
      S.Protocols[Handle] = Names;
    }
    return S;
  }

  /// Opens of the controller's PCI I/O (by any agent, any attribute).
  size_t PciIoOpens () { return PciIoOpensOf (Pci->Handle ()); }

  /// Timer activity during Ns of virtual time: chip-timer notifications
  /// and the station timer's re-arming (each tick cancels and re-arms it).
  size_t TimerFiringsOver (uint64_t Ns)
  {
    // Total counts all entries made, while size is what the trace holds. The difference in Total
    // gives how many entries belong to this span.
    uint64_t  Before = fw::Dxe ().Trace ().Total ();
    uint64_t  Ticks  = fwemu::FakeWifiDriver ().ChipTicks;
    fw::Dxe ().AdvanceTime (Ns);
    size_t  Fired = size_t (fwemu::FakeWifiDriver ().ChipTicks - Ticks);
    const auto  &Trace = fw::Dxe ().Trace ();
    size_t      Made  = size_t (Trace.Total () - Before);
    // Starts at the first entry made during the span. With 30 entries held and 5 made, Index
    // starts at 25; with 50 made, min limits it to 30 and Index starts at 0 instead of wrapping
    // below zero.
    for (size_t Index = Trace.size () - std::min (Made, Trace.size ()); Index < Trace.size (); Index++) {
      Fired += ((Trace[Index].Action == "TimerFired") || (Trace[Index].Action == "SetTimer")) ? 1 : 0;
    }
    return Fired;
  }

  EFI_HANDLE                               Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                LoadedImage;
  fwemu::FakeSupplicant                    Supplicant;
  std::unique_ptr<fwemu::FakeWifiAdapter>  Chip;
  std::unique_ptr<fwemu::FakePciController> Pci;
};

}  // namespace wifitest

#endif
