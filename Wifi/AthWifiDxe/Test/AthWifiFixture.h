// The Atheros adapter linked with the station layer's UNDI frame, run on
// the boot-service emulator against the chip model behind the PCI
// controller stand-in.  The layers above the bus are the stand-ins of
// AthStandIns.h.
#ifndef ATH_WIFI_TEST_ATH_WIFI_FIXTURE_H_
#define ATH_WIFI_TEST_ATH_WIFI_FIXTURE_H_

#include <DxeTest.h>

#include <cstring>
#include <memory>

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>

#include "AthChip.h"
#include "AthStandIns.h"
#include "FakePciController.h"
#include "FakeSupplicant.h"
#include "StationTestImage.h"

namespace athtest {

class AthWifiTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    wifitest::ResetStationGlobals (BS (), ST (), RT ());
    gAth10kAdapter = nullptr;
    gAth10kDevice  = nullptr;
    gAth10kPci     = nullptr;
    gAth10kCeTimer = nullptr;
    Layers ()      = StandIns ();
    ASSERT_EQ (wifitest::InstallTestImage (&Image, &LoadedImage, 0x1000), EFI_SUCCESS);
    ASSERT_EQ (UndiDriverEntryPoint (Image, ST ()), EFI_SUCCESS);
    ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
    MakeController (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
  }

  void TearDown () override
  {
    if (gUndi.Current != nullptr) {
      BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr);
    }
    FreeAllMemPagePools ();
    Chip.reset ();
    Pci.reset ();
    fw::DxeTest::TearDown ();
  }

  void MakeController (uint16_t Vendor, uint16_t Device)
  {
    Chip.reset ();
    Pci.reset ();
    Pci  = std::make_unique<fwemu::FakePciController>(Vendor, Device);
    Chip = std::make_unique<fwemu::AthChip>(*Pci);
    ASSERT_EQ (Pci->Install (BS ()), EFI_SUCCESS);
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

  size_t PciIoOpens ()
  {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
    UINTN                                Count    = 0;
    if (EFI_ERROR (BS ()->OpenProtocolInformation (Pci->Handle (), &gEfiPciIoProtocolGuid, &Entries, &Count))) {
      return 0;
    }
    BS ()->FreePool (Entries);
    return Count;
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

  bool HasMemoryProtocol ()
  {
    VOID  *Interface = nullptr;
    return !EFI_ERROR (BS ()->HandleProtocol (Pci->Handle (), &gWifiMemoryProtocolGuid, &Interface));
  }

  /// Nothing of the adapter is left on the controller: no mapping, no
  /// buffer, PCI I/O closed, attributes as found, no timer, no DMA later.
  void ExpectControllerReleased (const char *What)
  {
    EXPECT_TRUE (Pci->Mappings ().empty ()) << What;
    EXPECT_TRUE (Pci->Buffers ().empty ()) << What;
    EXPECT_EQ (PciIoOpens (), 0u) << What;
    EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes) << What;
    EXPECT_EQ (gAth10kCeTimer, nullptr) << What;
    EXPECT_EQ (gAth10kAdapter, nullptr) << What;
    EXPECT_EQ (gAth10kPci, nullptr) << What;
    uint64_t  Dma = Pci->DmaAccesses;
    Chip->Deliver (2, std::vector<uint8_t>(64, 0xEE));
    fw::Dxe ().AdvanceTime (200 * fw::kNsPerMs);
    EXPECT_EQ (Pci->DmaAccesses, Dma) << What << ": the target reached memory afterwards";
    EXPECT_TRUE (Pci->Violations ().empty ()) << What;
    EXPECT_TRUE (Chip->Violations ().empty ()) << What;
  }

  EFI_HANDLE                                 Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL                  LoadedImage;
  fwemu::FakeSupplicant                      Supplicant;
  std::unique_ptr<fwemu::FakePciController>  Pci;
  std::unique_ptr<fwemu::AthChip>            Chip;
};

}  // namespace athtest

#endif
