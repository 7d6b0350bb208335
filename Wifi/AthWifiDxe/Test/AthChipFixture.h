// The Atheros adapter linked with the station layer's UNDI frame, run on
// the boot-service emulator against the chip model behind the PCI
// controller stand-in.
#ifndef ATH_WIFI_TEST_ATH_CHIP_FIXTURE_H_
#define ATH_WIFI_TEST_ATH_CHIP_FIXTURE_H_

#include <cstring>
#include <memory>

#include "AthChip.h"
#include "AthWifiDxeImpl.h"
#include "ChipDriverFixture.h"

namespace athtest {

class AthChipTest : public wifitest::ChipDriverTest {
protected:
  void SetUp () override
  {
    wifitest::ChipDriverTest::SetUp ();
    gAth10kAdapter = nullptr;
    gAth10kDevice  = nullptr;
    gAth10kPci     = nullptr;
    gAth10kCeTimer = nullptr;
    InstallDriver ();
    MakeController (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
  }

  void TearDown () override
  {
    wifitest::ChipDriverTest::TearDown ();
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

  size_t PciIoOpens () { return wifitest::PciIoOpensOf (Pci->Handle ()); }

  bool HasMemoryProtocol () { return HasOnController (gWifiMemoryProtocolGuid); }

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

  std::unique_ptr<fwemu::AthChip>  Chip;
};

}  // namespace athtest

#endif
