// Fixture of the transport's tests: the emulated Intel chip behind the PCI
// controller stand-in (bus addresses between 60 and 64 GiB, so address bits
// 32-35 are used; common buffers only from AllocateBuffer), the transport
// module, and the test image that plays the adapter with a recording
// operation mode and the 10 ms interrupt-service timer.
#ifndef IWL_TRANSPORT_FIXTURE_H_
#define IWL_TRANSPORT_FIXTURE_H_

#include <DxeTest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <FakePciController.h>
#include <IntelWifi/IwlChip.h>
#include <IntelWifi/IwlFirmwareGenerator.h>
#include <Protocol/IwlTransport.h>

#include "Modules/IwlAdapterTest.h"

namespace iwltest {

inline EFI_GUID  kAdapterTestGuid = IWL_ADAPTER_TEST_PROTOCOL_GUID;

// The chip's DMA goes through the controller's bus-master port.
struct ControllerPort : fwemu::IwlDmaPort {
  fwemu::FakePciController  *Controller = nullptr;
  bool DmaRead (uint64_t Bus, void *Buffer, size_t Size) override { return Controller->DmaRead (Bus, Buffer, Size); }
  bool DmaWrite (uint64_t Bus, const void *Buffer, size_t Size) override { return Controller->DmaWrite (Bus, Buffer, Size); }
};

// One firmware image as the adapter hands it to StartFirmware.
struct Image {
  IWL_FW_IMAGE                       Record {};
  std::vector<std::vector<uint8_t>>  Copies;

  explicit Image (const fwemu::IwlFirmwareImage &From)
  {
    Copies.reserve (From.Sections.size ());
    for (size_t Index = 0; Index < From.Sections.size (); Index++) {
      Copies.push_back (From.Sections[Index].Bytes);
      Record.Sections[Index] = { Copies.back ().data (), static_cast<UINT32>(Copies.back ().size ()), From.Sections[Index].Offset };
    }
    Record.IsSecure   = From.Secure ? 1 : 0;
    Record.IsDualCpus = From.DualCpus ? 1 : 0;
  }
};

class IwlTransportTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    Generated  = fwemu::BuildIwl8265Firmware ();
    Chip       = std::make_unique<fwemu::IwlChip> ();
    Controller = std::make_unique<fwemu::FakePciController> (0x8086, 0x24FD, 0x02, 0x1C, 0x78);
    Controller->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);
    Controller->RequireAllocatedCommonBuffers = true;
    Controller->AttachBar (0, Chip.get (), 0x2000);
    Port.Controller = Controller.get ();
    Chip->AttachDma (&Port);
    ASSERT_EQ (Controller->Install (BS ()), EFI_SUCCESS);
    ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe"), EFI_SUCCESS);
    EFI_HANDLE  TestImage = nullptr;
    ASSERT_EQ (StartModule ("IwlAdapterTestDxe", &TestImage), EFI_SUCCESS);
    ASSERT_EQ (BS ()->HandleProtocol (TestImage, &kAdapterTestGuid, reinterpret_cast<VOID **>(&Test)), EFI_SUCCESS);
    State = Test->State;
  }

  void TearDown () override
  {
    if ((Test != nullptr) && (State->Link != nullptr)) {
      Test->Unbind ();
    }
    for (const auto &What : Chip->Violations ()) {
      ADD_FAILURE () << "chip: " << What;
    }
    Controller.reset ();
    Chip.reset ();
    fw::DxeTest::TearDown ();
  }

  // The adapter's start up to the transport's Configure; the baseline of
  // what the transport holds is taken here.
  void Bind (uint32_t Family = 16, uint32_t DeviceId = 0x24FD)
  {
    Chip->Family = Family;
    ASSERT_EQ (Test->Bind (Controller->Handle (), Family, DeviceId), EFI_SUCCESS);
    Link       = State->Link;
    T          = State->Transport;
    PoolAtBind = TransportPoolBlocks ();
    PagesAtBind = Test->PagesOut ();
  }

  // StartHardware, the timer, one image until it is alive, FirmwareAlive.
  void BootInit ()
  {
    ASSERT_EQ (T->StartHardware (Link), 0);
    ASSERT_EQ (Test->RunTimer (TRUE), EFI_SUCCESS);
    Image  Init (Generated.Images[1]);
    ASSERT_EQ (T->StartFirmware (Link, Init.Record.Sections, TRUE), 0);
    fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
    ASSERT_EQ (Chip->Loader.Booted, "INIT");
    ASSERT_TRUE (SawPacket (0x01));
    T->FirmwareAlive (Link, 0);
  }

  bool SawPacket (uint8_t Command) const
  {
    for (uint32_t Index = 0; Index < std::min<uint32_t> (State->PacketCount, IWL_TEST_MAX_PACKETS); Index++) {
      if (State->Packets[Index].Command == Command) {
        return true;
      }
    }
    return false;
  }

  // After StopDevice and Free nothing of the transport's is left.
  void ExpectNothingHeld ()
  {
    EXPECT_TRUE (Controller->Mappings ().empty ()) << Controller->Mappings ().size () << " mappings left";
    EXPECT_TRUE (Controller->Buffers ().empty ()) << Controller->Buffers ().size () << " buffers left";
    EXPECT_EQ (Test->PagesOut (), PagesAtBind);
    EXPECT_EQ (TransportPoolBlocks (), PoolAtBind);
  }

  // Pool blocks in use but the page pool's own records.
  size_t TransportPoolBlocks () const
  {
    return fw::Dxe ().PoolBlocksInUse () - Test->PagePoolBlocks ();
  }

  fwemu::IwlFirmwareFile                    Generated;
  std::unique_ptr<fwemu::IwlChip>           Chip;
  std::unique_ptr<fwemu::FakePciController> Controller;
  ControllerPort                            Port;
  IWL_ADAPTER_TEST_PROTOCOL                 *Test  = nullptr;
  IWL_ADAPTER_TEST_STATE                    *State = nullptr;
  IWL_TRANS_LINK_RECORD                     *Link  = nullptr;
  IWL_TRANSPORT_PROTOCOL                    *T     = nullptr;
  size_t                                    PoolAtBind  = 0;
  uint64_t                                  PagesAtBind = 0;
};

}  // namespace iwltest

#endif
