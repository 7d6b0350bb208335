// The AthWifiDxe image as the dispatcher loads it.  Without firmware the
// core probe ends after power-up, so a bind undoes itself and leaves the
// controller as it found it.
#include <DxeTest.h>

#include "AthChip.h"
#include "FakePciController.h"
#include "FakeSupplicant.h"

namespace {

class AthWifiImageTest : public fw::DxeTest {};

TEST_F (AthWifiImageTest, ABindPowersTheTargetUpAndUndoesItself)
{
  fwemu::FakeSupplicant  Supplicant;
  ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
  {
    fwemu::FakePciController  Pci (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    fwemu::AthChip            Chip (Pci);
    ASSERT_EQ (Pci.Install (BS ()), EFI_SUCCESS);
    EFI_HANDLE  Image = nullptr;
    ASSERT_EQ (StartModule ("AthWifiDxe", &Image), EFI_SUCCESS);

    EXPECT_TRUE (EFI_ERROR (BS ()->ConnectController (Pci.Handle (), nullptr, nullptr, TRUE)));
    EXPECT_EQ (Chip.ColdResets, 1u);
    EXPECT_EQ (Chip.WarmResets, 2u) << "the warm reset of power-up, then the power-down of the undo";
    EXPECT_EQ (Chip.TargetWord (0x400900), 0x6D8A0002u) << "the pipe layout was written before the probe ended";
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
