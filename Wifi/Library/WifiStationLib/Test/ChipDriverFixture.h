// What the chip drivers' tests share on the boot-service emulator: the
// driver's image handle with Driver Binding, an emulated PCI controller to
// bind, the Supplicant service binding, and the measures of what a driver
// holds (pool, pages, protocols, opens of PCI I/O) before and after.
#ifndef WIFI_STATION_TEST_CHIP_DRIVER_FIXTURE_H_
#define WIFI_STATION_TEST_CHIP_DRIVER_FIXTURE_H_

#include <DxeTest.h>

#include <memory>

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>

#include "FakePciController.h"
#include "FakeSupplicant.h"
#include "StationTestImage.h"

namespace wifitest {

/// Opens of PCI I/O on Handle; with ByDriverOnly, only those a driver holds
/// (BY_DRIVER or EXCLUSIVE), leaving out GET_PROTOCOL opens of other modules.
inline size_t
PciIoOpensOf (EFI_HANDLE Handle, bool ByDriverOnly = false)
{
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
  UINTN                                Count    = 0;
  if (EFI_ERROR (gBS->OpenProtocolInformation (Handle, &gEfiPciIoProtocolGuid, &Entries, &Count))) {
    return 0;
  }
  size_t  Opens = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!ByDriverOnly || ((Entries[Index].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0)) {
      Opens++;
    }
  }
  gBS->FreePool (Entries);
  return Opens;
}

class ChipDriverTest : public fw::DxeTest {
protected:
  /// The station globals cleared and the table pointers aimed at the emulator.
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    ResetStationGlobals (BS (), ST (), RT ());
  }

  /// Unbinds a bound controller and frees the station's page pools; the
  /// fixture's own devices go after this, in the derived TearDown.
  void TearDown () override
  {
    if ((gUndi.Current != nullptr) && (Pci != nullptr)) {
      BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr);
    }
    FreeAllMemPagePools ();
  }

  /// The driver's entry point run on a test image handle, then the
  /// Supplicant service binding the station asks for.
  void InstallDriver ()
  {
    ASSERT_EQ (InstallTestImage (&Image, &LoadedImage, 0x1000), EFI_SUCCESS);
    ASSERT_EQ (UndiDriverEntryPoint (Image, ST ()), EFI_SUCCESS);
    ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
  }

  EFI_DRIVER_BINDING_PROTOCOL *Binding ()
  {
    VOID  *Interface = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Image, &gEfiDriverBindingProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
  }

  /// Supported, then Start, as ConnectController runs them; the status of the one that refused.
  EFI_STATUS Start ()
  {
    EFI_DRIVER_BINDING_PROTOCOL  *B      = Binding ();
    EFI_STATUS                   Status  = B->Supported (B, Pci->Handle (), nullptr);
    return EFI_ERROR (Status) ? Status : B->Start (B, Pci->Handle (), nullptr);
  }

  EFI_STATUS Unbind () { return BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr); }

  bool HasOnController (EFI_GUID &Guid)
  {
    VOID  *Interface = nullptr;
    return !EFI_ERROR (BS ()->HandleProtocol (Pci->Handle (), &Guid, &Interface));
  }

  struct Held {
    size_t    Pool;
    uint64_t  Pages;
    size_t    Protocols;
    bool operator== (const Held &O) const { return (Pool == O.Pool) && (Pages == O.Pages) && (Protocols == O.Protocols); }
  };

  static Held Holdings ()
  {
    Held  H { fw::Dxe ().PoolBlocksInUse (), fw::Dxe ().PagesInUse (), 0 };
    for (EFI_HANDLE Handle : fw::Dxe ().Handles ()) {
      H.Protocols += fw::Dxe ().ProtocolsOn (Handle).size ();
    }
    return H;
  }

  EFI_HANDLE                                 Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                  LoadedImage;
  fwemu::FakeSupplicant                      Supplicant;
  std::unique_ptr<fwemu::FakePciController>  Pci;
};

}  // namespace wifitest

#endif
