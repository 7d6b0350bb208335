// The Intel adapter linked with the station layer's UNDI frame, run on the
// boot-service emulator with the transport module loaded and the emulated
// chip behind the PCI controller stand-in.  IntelWifiBase runs the adapter
// with whatever runtime layers the test links; IntelWifiTest uses the
// stand-ins of IwlStandIns.h for them.
#ifndef INTEL_WIFI_TEST_INTEL_WIFI_FIXTURE_H_
#define INTEL_WIFI_TEST_INTEL_WIFI_FIXTURE_H_

#include <cstring>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include <IntelWifi/IwlChip.h>

#include "ChipDriverFixture.h"
#include "IntelWifiDxeImpl.h"

namespace iwltest {

using Sections = std::map<uint16_t, std::vector<uint8_t>>;

inline void Put16 (std::vector<uint8_t> &Bytes, size_t Offset, uint16_t Value)
{
  Bytes[Offset]     = (uint8_t)Value;
  Bytes[Offset + 1] = (uint8_t)(Value >> 8);
}

/// Family-15 sections: hardware (MAC at 42), software (channel flags at 64),
/// calibration (crystal words at 188).
inline Sections Family15 (uint16_t Sku)
{
  std::vector<uint8_t>  Hardware (48, 0);
  const uint8_t         Mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
  // Stored in the order 43, 42, 45, 44, 47, 46.
  Hardware[43] = Mac[0]; Hardware[42] = Mac[1]; Hardware[45] = Mac[2];
  Hardware[44] = Mac[3]; Hardware[47] = Mac[4]; Hardware[46] = Mac[5];
  std::vector<uint8_t>  Software (64 + 39 * 2, 0);
  Put16 (Software, 0, 0x0A1D);
  Put16 (Software, 2, 0x00E6);      // type 2, step 1, dash 2, product number 3
  Put16 (Software, 4, Sku);
  Put16 (Software, 6, 0x0021);
  for (size_t Index = 0; Index < 39; Index++) {
    Put16 (Software, 64 + 2 * Index, 0x000B);
  }
  std::vector<uint8_t>  Calibration (192, 0);
  Put16 (Calibration, 188, 0x1357);
  Put16 (Calibration, 190, 0x2468);
  return { { 0, Hardware }, { 1, Software }, { 4, Calibration } };
}

struct ChipPort : fwemu::IwlDmaPort {
  fwemu::FakePciController  *Controller = nullptr;
  bool DmaRead (uint64_t Bus, void *Buffer, size_t Size) override { return Controller->DmaRead (Bus, Buffer, Size); }
  bool DmaWrite (uint64_t Bus, const void *Buffer, size_t Size) override { return Controller->DmaWrite (Bus, Buffer, Size); }
};

class IntelWifiBase : public wifitest::ChipDriverTest {
protected:
  void SetUp () override
  {
    wifitest::ChipDriverTest::SetUp ();
    gIwlNic = nullptr;
    gIwlTrans = nullptr;
    gIwlConfig = nullptr;
    gIwlDevice = nullptr;
    gIwlTransportCalls = 0;
    std::memset (&gIwlFw, 0, sizeof (gIwlFw));
    MakeController (0x8086, 0x24FD);
    ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
    InstallDriver ();
  }

  void TearDown () override
  {
    wifitest::ChipDriverTest::TearDown ();
    if (Chip != nullptr) {
      for (const auto &What : Chip->Violations ()) {
        ADD_FAILURE () << "chip: " << What;
      }
    }
    Chip.reset ();
    Pci.reset ();
    fw::DxeTest::TearDown ();
  }

  void MakeController (uint16_t Vendor, uint16_t Device, uint8_t Class = 0x02)
  {
    Chip.reset ();
    Pci.reset ();
    Pci  = std::make_unique<fwemu::FakePciController> (Vendor, Device, Class, 0x1C, 0x78);
    Chip = std::make_unique<fwemu::IwlChip> ();
    Pci->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);
    Pci->RequireAllocatedCommonBuffers = true;
    Pci->AttachBar (0, Chip.get (), 0x2000);
    Port.Controller = Pci.get ();
    Chip->AttachDma (&Port);
    ASSERT_EQ (Pci->Install (BS ()), EFI_SUCCESS);
  }

  IWL_MVM_RECORD *Mvm () const { return (gIwlNic != nullptr) ? gIwlNic->Mvm : nullptr; }
  IWL_OP_MODE_RECORD *OpMode () const { return (gIwlTrans != nullptr) ? gIwlTrans->OpMode : nullptr; }

  /// Opens of PCI I/O by a driver (the transport module's GET_PROTOCOL open left out).
  size_t PciIoOpens () { return wifitest::PciIoOpensOf (Pci->Handle (), true); }

  /// Nothing of the adapter is left: no record, no mapping or buffer, PCI
  /// I/O closed, attributes as found, the operation mode uninstalled, and
  /// the chip does no DMA and gets no service afterwards.
  void ExpectAdapterGone (const std::string &What)
  {
    EXPECT_EQ (gUndi.Current, nullptr) << What;
    EXPECT_EQ (gIwlNic, nullptr) << What;
    EXPECT_EQ (gIwlTrans, nullptr) << What;
    EXPECT_TRUE (Pci->Mappings ().empty ()) << What;
    EXPECT_TRUE (Pci->Buffers ().empty ()) << What;
    EXPECT_EQ (PciIoOpens (), 0u) << What;
    EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes) << What;
    EXPECT_FALSE (HasOnController (gIwlOpModeProtocolGuid)) << What;
    EXPECT_EQ (gWifiPagePool.BlockCount, 0u) << What;
    uint64_t  Dma   = Pci->DmaAccesses;
    uint64_t  Reads = Chip->Control.CauseWrites.size ();
    Chip->InjectNotification (0x9D, std::vector<uint8_t> (32, 1));
    Chip->SetRadioSwitch (false);
    fw::Dxe ().AdvanceTime (100 * fw::kNsPerMs);
    Chip->SetRadioSwitch (true);
    Chip->Control.Cause = 0;
    EXPECT_EQ (Pci->DmaAccesses, Dma) << What << ": the chip reached memory afterwards";
    EXPECT_EQ (Chip->Control.CauseWrites.size (), Reads) << What << ": the chip was serviced afterwards";
    EXPECT_TRUE (Pci->Violations ().empty ()) << What;
  }

  EFI_HANDLE                       TransportImage = nullptr;
  std::unique_ptr<fwemu::IwlChip>  Chip;
  ChipPort                         Port;
};

}  // namespace iwltest

#include "IwlStandIns.h"

namespace iwltest {

class IntelWifiTest : public IntelWifiBase {
protected:
  void SetUp () override
  {
    Layers () = StandIns ();
    IntelWifiBase::SetUp ();
  }
};

}  // namespace iwltest

#endif
