// The IntelWifiDxe image as the dispatcher loads it, beside the transport
// module: which controllers it takes, and a bind that runs the INIT image
// and ends at the runtime bring-up, which this image does not have yet,
// undoing itself completely.
#include <DxeTest.h>

#include <memory>

#include <FakePciController.h>
#include <IntelWifi/IwlChip.h>
#include <IntelWifi/IwlFirmwareProvider.h>
#include <Protocol/DriverBinding.h>

#include "FakeSupplicant.h"
#include <Protocol/IwlOpMode.h>
#include <Protocol/WifiMemory.h>

namespace {

// Loads driver modules by name and drives them through the driver binding protocol against an
// emulated chip on a fake PCI controller. DMA by the chip goes through the port to whichever
// controller the fixture built last, so the controller's own mapping and violation records cover
// it. The fixture must build a controller before a test asks for its handle. One test probes
// Supported with varied ids and chip names; the other follows a single bind through start, stop
// and unload, comparing the resources held.
struct ChipPort : fwemu::IwlDmaPort {
  fwemu::FakePciController  *Controller = nullptr;
  bool DmaRead (uint64_t Bus, void *Buffer, size_t Size) override { return Controller->DmaRead (Bus, Buffer, Size); }
  bool DmaWrite (uint64_t Bus, const void *Buffer, size_t Size) override { return Controller->DmaWrite (Bus, Buffer, Size); }
};

class IntelWifiImageTest : public fw::DxeTest {
protected:
  void Controller (uint16_t Vendor, uint16_t Device, uint8_t Class = 0x02)
  {
    // The chip goes first because it still refers to the old controller through the port.
    // Resetting both lets a test call this repeatedly, as the Supported table does once per row.
    Chip.reset ();
    Pci.reset ();
    Pci  = std::make_unique<fwemu::FakePciController> (Vendor, Device, Class, 0x1C, 0x78);
    Chip = std::make_unique<fwemu::IwlChip> ();
    Pci->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);
    Pci->RequireAllocatedCommonBuffers = true;
    Pci->AttachBar (0, Chip.get (), 0x2000);
    // The port outlives each controller, so its pointer must be renewed here before the new chip
    // can do DMA.
    Port.Controller = Pci.get ();
    Chip->AttachDma (&Port);
    ASSERT_EQ (Pci->Install (BS ()), EFI_SUCCESS);
  }

  EFI_DRIVER_BINDING_PROTOCOL *Binding (EFI_HANDLE Image)
  {
    VOID  *Interface = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Image, &gEfiDriverBindingProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
  }

  // Needs a controller built beforehand; any error from HandleProtocol counts as the protocol
  // being absent.
  bool OnController (EFI_GUID &Guid)
  {
    VOID  *Interface = nullptr;
    return !EFI_ERROR (BS ()->HandleProtocol (Pci->Handle (), &Guid, &Interface));
  }

  // Members are destroyed in reverse order, so the chip goes before the controller it is attached
  // to, as in the resets above.
  std::unique_ptr<fwemu::FakePciController>  Pci;
  std::unique_ptr<fwemu::IwlChip>            Chip;
  ChipPort                                   Port;
  fwemu::FakeSupplicant                      Supplicant;
};

TEST_F (IntelWifiImageTest, SupportedNeedsTheTransportAndItsChipName)
{
  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (StartModule ("IntelWifiDxe", &Image), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL  *B = Binding (Image);

  // The device id selects the chip name that must be served: 0x095A is refused with "8265" but
  // taken with "7265". The first row must run before any transport is installed.
  struct {
    const char  *What;
    const char  *Provider;     // chip name served, or nullptr for none
    uint16_t    Vendor;
    uint16_t    Device;
    uint8_t     Class;
    EFI_STATUS  Expected;
  } const  Cases[] = {
    { "no transport module", nullptr, 0x8086, 0x24FD, 2, EFI_UNSUPPORTED },
    { "8265 served", "8265", 0x8086, 0x24FD, 2, EFI_SUCCESS },
    { "another chip served", "8260", 0x8086, 0x24FD, 2, EFI_UNSUPPORTED },
    { "7265 device, 8265 served", "8265", 0x8086, 0x095A, 2, EFI_UNSUPPORTED },
    { "7265 device and name", "7265", 0x8086, 0x095A, 2, EFI_SUCCESS },
    { "Atheros vendor with the 8265's id", "8265", 0x168C, 0x24FD, 2, EFI_UNSUPPORTED },
    { "not a network controller", "8265", 0x8086, 0x24FD, 0x0D, EFI_UNSUPPORTED },
    { "a device id outside the table", "8265", 0x8086, 0x1234, 2, EFI_UNSUPPORTED },
  };
  for (const auto &Case : Cases) {
    std::unique_ptr<fwemu::IwlFirmwareProvider>  Provider;
    if (Case.Provider != nullptr) {
      // The image is just 100 zero bytes, yet matching rows expect success: Supported decides
      // without a bootable image.
      Provider = std::make_unique<fwemu::IwlFirmwareProvider> (Case.Provider, std::vector<uint8_t> (100, 0));
      ASSERT_EQ (Provider->Install (BS ()), EFI_SUCCESS);
    }
    Controller (Case.Vendor, Case.Device, Case.Class);
    EXPECT_EQ (B->Supported (B, Pci->Handle (), nullptr), Case.Expected) << Case.What;
    // Uninstalling succeeds only if Supported closed PCI I/O again, on its refusing paths as well.
    EXPECT_EQ (Pci->Uninstall (), EFI_SUCCESS) << Case.What << ": PCI I/O left open";
  }

  // With the transport module loaded: the emulated 8265 is taken.
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe"), EFI_SUCCESS);
  Controller (0x8086, 0x24FD);
  EXPECT_EQ (B->Supported (B, Pci->Handle (), nullptr), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);
}

TEST_F (IntelWifiImageTest, ABindBringsTheRuntimeImageUpAndTheStopUndoesIt)
{
  Controller (0x8086, 0x24FD);
  // A latency timer of 8 is below the driver's minimum, so the start has to raise it to 32.
  Pci->Config ()[0x0D] = 8;
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe"), EFI_SUCCESS);
  size_t      Handles = fw::Dxe ().Handles ().size ();
  EFI_HANDLE  Image   = nullptr;
  ASSERT_EQ (StartModule ("IntelWifiDxe", &Image), EFI_SUCCESS);
  ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
  // Taken after both modules and the service binding are in place, so the final comparison covers
  // only what the bind adds.
  size_t    Pool  = fw::Dxe ().PoolBlocksInUse ();
  uint64_t  Pages = fw::Dxe ().PagesInUse ();

  EFI_DRIVER_BINDING_PROTOCOL  *B = Binding (Image);
  ASSERT_EQ (B->Supported (B, Pci->Handle (), nullptr), EFI_SUCCESS);
  ASSERT_EQ (B->Start (B, Pci->Handle (), nullptr), EFI_SUCCESS);

  // INIT ran and handed out the NVM and its calibration; the runtime image
  // got all of it back and runs with its auxiliary station and three PHY
  // contexts on channel 11.
  EXPECT_EQ (Chip->Loader.Booted, "runtime");
  EXPECT_EQ (Chip->Loader.BootAttempts, 2u);
  // Thirteen sections take one read each, and sections 3 and 10 a second one: 13 + 2 = 15.
  EXPECT_EQ (Chip->Firmware.NvmRequests.size (), 15u);
  EXPECT_EQ (Chip->Firmware.CalibrationsSent, 18u);
  EXPECT_TRUE (Chip->Firmware.PhyDbComplete ());
  // One configuration per booted image, INIT and then runtime.
  EXPECT_EQ (Chip->Firmware.PhyConfigurations.size (), 2u);
  EXPECT_EQ (Chip->Firmware.StationCommands.size (), 1u);
  // Asserted rather than expected, because the next check indexes the third context.
  ASSERT_EQ (Chip->Firmware.PhyContexts.size (), 3u);
  EXPECT_EQ (Chip->Firmware.PhyContexts[2].Channel, 11);
  EXPECT_TRUE (OnController (gIwlOpModeProtocolGuid));
  fw::Dxe ().AdvanceTime (1000 * fw::kNsPerMs);

  // The stop leaves the memory services only.
  ASSERT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  // The stop restores the attributes but leaves the raised latency timer in place.
  EXPECT_EQ (Pci->Config ()[0x0D], 32);
  EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes);
  EXPECT_TRUE (Pci->Mappings ().empty ());
  EXPECT_TRUE (Pci->Buffers ().empty ());
  EXPECT_TRUE (OnController (gWifiMemoryProtocolGuid));
  EXPECT_FALSE (OnController (gIwlOpModeProtocolGuid));
  EXPECT_TRUE (Chip->Idle ());
  // A restart after a fatal error waits about a second, so 2,000 ms of quiet would expose one left
  // pending, as well as late DMA.
  uint64_t  Dma   = Pci->DmaAccesses;
  uint64_t  Boots = Chip->Loader.BootAttempts;
  fw::Dxe ().AdvanceTime (2000 * fw::kNsPerMs);
  EXPECT_EQ (Pci->DmaAccesses, Dma);
  EXPECT_EQ (Chip->Loader.BootAttempts, Boots) << "no restart";
  EXPECT_TRUE (Pci->Violations ().empty ());
  EXPECT_TRUE (Chip->Violations ().empty ());

  EXPECT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);
  EXPECT_FALSE (OnController (gWifiMemoryProtocolGuid)) << "unload removes the memory services";
  // Compared only after the unload, since the memory services outlive the stop.
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Pool);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), Pages);
  EXPECT_EQ (Pci->Uninstall (), EFI_SUCCESS) << "nothing holds the controller";
  (void)Handles;
}

}  // namespace
