// The AthWifiDxe image as the dispatcher loads it: a bind starts the chip
// completely (firmware, HTC, WMI, the HTT ring, the radio), and the unbind
// and unload leave the controller as the bind found it.
#include <DxeTest.h>

#include "AthChip.h"
#include "FakePciController.h"
#include "FakeSupplicant.h"

namespace {

class AthWifiImageTest : public fw::DxeTest {};

TEST_F (AthWifiImageTest, ABindStartsTheChipAndTheUnbindTakesItBack)
{
  fwemu::FakeSupplicant  Supplicant;
  ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
  {
    fwemu::FakePciController  Pci (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    fwemu::AthChip            Chip (Pci);
    ASSERT_EQ (Pci.Install (BS ()), EFI_SUCCESS);
    EFI_HANDLE  Image = nullptr;
    ASSERT_EQ (StartModule ("AthWifiDxe", &Image), EFI_SUCCESS);

    ASSERT_EQ (BS ()->ConnectController (Pci.Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
    EXPECT_EQ (Chip.ColdResets, 1u);
    EXPECT_TRUE (Chip.FirmwareRunning ());
    EXPECT_TRUE (Chip.HtcSetupComplete);
    EXPECT_TRUE (Chip.HttConfigured);
    EXPECT_EQ (Chip.HttPostedBuffers (), 1023u);

    EXPECT_EQ (BS ()->DisconnectController (Pci.Handle (), nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE (Pci.Mappings ().empty ());
    EXPECT_TRUE (Pci.Buffers ().empty ());
    EXPECT_EQ (Pci.Attributes, Pci.InitialAttributes);
    EXPECT_TRUE (Pci.Violations ().empty ());
    EXPECT_TRUE (Chip.Violations ().empty ());
    EXPECT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);
    EXPECT_EQ (Pci.Uninstall (), EFI_SUCCESS) << "nothing holds the controller";
  }
}

}  // namespace
