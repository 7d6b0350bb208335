/** @file
  The bed of the PCH device-step tests: the LP laptop or the H desktop
  with the PMC's windows, the ACPI I/O block, the fabric, the SMBus host,
  the I/O APIC, SATA, xHCI and its USB2 PHY, the thermal, storage, sensor-hub and GbE
  functions, the eSPI controller, the root ports, and the ME behind the
  ME message PPI; the platform's reset PPI, so a reset ends the boot and
  the next boot runs on what the machine kept.  The policy: every PCH
  block, filled, with plain option words.
**/
#ifndef PCH_DEVICE_BED_H_
#define PCH_DEVICE_BED_H_

#include <Devices/HeciFunctions.h>
#include <Devices/MePeer.h>
#include <Devices/PchAcpiIo.h>
#include <Devices/PchEspi.h>
#include <Devices/PchFabric.h>
#include <Devices/PchFunctions.h>
#include <Devices/PchGbe.h>
#include <Devices/PchIoApic.h>
#include <Devices/PchIsh.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchRootPort.h>
#include <Devices/PchSmbus.h>
#include <Devices/PchStorageControllers.h>
#include <Devices/PchThermal.h>
#include <Devices/PchUsb2Phy.h>
#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Machine/Machine.h>
#include <PeiMeMessageStandIn.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PchDeviceTest {

inline const EFI_GUID  kModuleFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };

inline uint32_t Get32 (const std::vector<uint8_t> &B, size_t At)
{
  uint32_t  V;
  std::memcpy (&V, &B[At], 4);
  return V;
}

inline void Put32 (std::vector<uint8_t> &B, size_t At, uint32_t V) { std::memcpy (&B[At], &V, 4); }

/// A block of Size bytes whose bytes after the header count up from Seed.
inline std::vector<uint8_t> Block (size_t Size, uint8_t Seed)
{
  std::vector<uint8_t>  B (Size, 0);
  for (size_t i = sizeof (POLICY_BLOCK_HEADER); i < Size; i++) {
    B[i] = (uint8_t)(Seed + i * 7);
  }
  return B;
}

using Blocks = std::map<std::string, std::pair<EFI_GUID, std::vector<uint8_t>>>;

/// A POLICY_BLOCK_TABLE image of the listed blocks, in name order.
inline std::vector<uint8_t> Table (const Blocks &List)
{
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>  Ordered;
  for (const auto &[Name, Entry] : List) {
    Ordered.push_back (Entry);
  }
  return emu::BuildPolicyTable (Ordered);
}

/// Every PCH block with its bytes filled, then plain option words: the
/// devices of these tests off or at rest unless a test says otherwise.
struct PchPolicy {
  Blocks  Post;
  Blocks  Pre;

  PchPolicy ()
  {
    auto  Add = [this] (const char *Name, const EFI_GUID &Guid, size_t Size, uint8_t Seed) {
      Post[Name] = { Guid, Block (Size, Seed) };
    };
    Add ("silicon", gSiliconBlockGuid, SILICON_BLOCK_SIZE, 0x10);
    Add ("ssid", gPchSsidBlockGuid, PCH_SSID_BLOCK_SIZE, 0x11);
    Add ("rp", gPchPcieRpBlockGuid, PCH_PCIE_RP_BLOCK_SIZE, 0x12);
    Add ("sata", gPchSataBlockGuid, PCH_SATA_BLOCK_SIZE, 0x13);
    Add ("ioapic", gPchIoApicBlockGuid, PCH_IOAPIC_BLOCK_SIZE, 0x14);
    Add ("general", gPchGeneralBlockGuid, PCH_GENERAL_BLOCK_SIZE, 0x16);
    Add ("ish", gPchIshBlockGuid, PCH_ISH_BLOCK_SIZE, 0x1A);
    Add ("lan", gPchLanBlockGuid, PCH_LAN_BLOCK_SIZE, 0x1B);
    Add ("p2sb", gPchP2sbBlockGuid, PCH_P2SB_BLOCK_SIZE, 0x1D);
    Add ("pm", gPchPmBlockGuid, PCH_PM_BLOCK_SIZE, 0x1E);
    Add ("storage", gPchStorageBlockGuid, PCH_STORAGE_BLOCK_SIZE, 0x20);
    Add ("thermal", gPchThermalBlockGuid, PCH_THERMAL_BLOCK_SIZE, 0x24);
    Add ("usb", gPchUsbBlockGuid, PCH_USB_BLOCK_SIZE, 0x25);
    Add ("espi", gPchEspiBlockGuid, PCH_ESPI_BLOCK_SIZE, 0x27);
    Pre["smbus"] = { gPchSmbusEarlyBlockGuid, Block (PCH_SMBUS_EARLY_BLOCK_SIZE, 0x26) };
    Pre["hsio"]  = { gPchHsioEarlyBlockGuid, Block (PCH_HSIO_EARLY_BLOCK_SIZE, 0x28) };

    Put32 (B ("silicon"), 0x20, 0xFE600000);
    B ("silicon")[0x1C] = 0x40;                                  // bus for probing behind root ports
    Put32 (B ("rp"), 0x4BC, 0);
    Put32 (B ("rp"), 0x4C4, 0);
    for (unsigned Port = 0; Port < 24; Port++) {
      Put32 (B ("rp"), 0x1C + 44 * Port, 0);
      B ("rp")[0x1C + 44 * Port + 0x24] = 1;                     // a 1 ms device-detection wait
      B ("rp")[0x1C + 44 * Port + 0x25] = 0;
    }
    Put32 (B ("sata"), 0x1C, 0);                                 // SATA off: its step is not under test here
    for (unsigned Entry = 0; Entry < 3; Entry++) {
      B ("sata")[0x4C + 12 * Entry] &= 0xFE;
    }
    Put32 (B ("general"), 0x1C, 0);
    Put32 (B ("ioapic"), 0x1C, 0);
    B ("ioapic")[0x1F] = 0;
    B ("ioapic")[0x20] = 2;
    B ("ioapic")[0x21] = 0;
    Put32 (B ("ish"), 0x1C, 0);
    Put32 (B ("lan"), 0x1C, BIT0);                               // GbE wanted (and there)
    Put32 (B ("p2sb"), 0x1C, 0);
    Put32 (B ("pm"), 0x1C, 0);
    Put32 (B ("pm"), 0x20, 0);
    Put32 (B ("pm"), 0x24, 0);
    B ("pm")[0x28] = 0;
    Put32 (B ("storage"), 0x1C, 0);
    Put32 (B ("thermal"), 0x1C, 0);
    Put32 (B ("thermal"), 0x30, 0);
    Put32 (B ("espi"), 0x1C, 0);
    Put32 (Pre["smbus"].second, 0x1C, 0);
    Put32 (Pre["hsio"].second, 0x1C, 0);                         // no HSIO check
    // USB: every port on, no override.
    Put32 (B ("usb"), 0x1C, 0);
    for (unsigned Port = 0; Port < 16; Port++) {
      B ("usb")[0x20 + 16 * Port] |= 1;
      B ("usb")[0x20 + 16 * Port + 4] = 8;
    }
    for (unsigned Port = 0; Port < 10; Port++) {
      B ("usb")[0x120 + 16 * Port] |= 1;
      B ("usb")[0x120 + 16 * Port + 4] = 8;
      Put32 (B ("usb"), 0x120 + 16 * Port + 8, 0);
    }
    Put32 (B ("usb"), 0x1C4, 0);
    Put32 (B ("usb"), 0x1C8, 0);
  }

  std::vector<uint8_t> &B (const char *Name) { return Post.at (Name).second; }
};

class PchDeviceBed {
public:
  explicit PchDeviceBed (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION)
    : Lp (Lp),
      Bed (Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop (), Config (BootMode)),
      Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
      Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
      Fabric (Bed.Machine.Add<emu::PchFabric> (Lp)),
      Smbus (Bed.Machine.Add<emu::PchSmbus> ()),
      IoApic (Bed.Machine.Add<emu::PchIoApic> ()),
      Sata (Bed.Machine.Add<emu::PchSata> (Lp)),
      Xhci (Bed.Machine.Add<emu::PchXhci> (Lp)),
      Thermal (Bed.Machine.Add<emu::PchThermal> ()),
      Ish (Bed.Machine.Add<emu::PchIsh> ()),
      Gbe (Bed.Machine.Add<emu::PchGbe> ()),
      Espi (Bed.Machine.Add<emu::PchEspi> (!Lp)),
      UsbPhy (Bed.Machine.Add<emu::PchUsb2Phy> ()),
      Pcie (Bed.Machine.Add<emu::PchPcieControllers> ()),
      RootPorts (Bed.Machine.Add<emu::PchRootPorts> (Pcie, Lp ? 12 : 24, Lp ? 0x9D10 : 0xA290)),
      Me (Bed.Machine.Add<emu::HeciFunctions> (Lp)),
      Peer (Me),
      MeMessage (Me, Peer)
  {
    if (Lp) {
      Storage = &Bed.Machine.Add<emu::PchStorageControllers> ();
      for (unsigned Controller = 0; Controller < 3; Controller++) {
        Fabric.AddSwitch (0xBB, emu::PchStorageControllers::FabricOffset (Controller), 30, (uint8_t)(4 + Controller));
      }
    }
    Smbus.Function ()->Set32 (0x20, 0xEFA1);
    // GbE's lane strap: the function has a lane.
    Bed.Machine.SidebandFile (0xCF)->Set32 (0x200, 0x80000000u);
  }

  static emu::PeiCoreConfig Config (EFI_BOOT_MODE BootMode)
  {
    emu::PeiCoreConfig  C;
    C.BootMode = BootMode;
    return C;
  }

  emu::PciFunction *Fn (uint8_t Dev, uint8_t Func) { return Bed.Machine.FindPciFunction (0, Dev, Func); }
  bool Visible (uint8_t Dev, uint8_t Func) { return Bed.Machine.PciRead (0, Dev, Func, 0, 2) != 0xFFFF; }

  /// The pre-memory policy, the platform's reset and ME message PPIs, the
  /// module's entry, then the post-memory policy.  False when the boot
  /// ended in a reset.
  bool Boot (const PchPolicy &P)
  {
    mPost = Table (P.Post);
    mPre  = Table (P.Pre);
    mPreDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid, mPre.data () };
    Bed.Core.InstallPpi (&mPreDescriptor);
    Reset2.Install (Bed.Core);
    MeMessage.Install (Bed.Core);
    auto  R = Bed.Core.RunModule ({ emu::ModuleImagePath ("SiliconInitPostMemPei"), kModuleFile, {} });
    EXPECT_FALSE (R.Escaped) << R.Reason;
    mPostDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid, mPost.data () };
    Bed.Core.InstallPpi (&mPostDescriptor);
    return !Bed.Core.LastHostRun.Escaped;
  }

  /// The next boot on what the machine kept.
  void Reboot (EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION) { Bed.Reboot (Config (BootMode)); }

  /// The resets the machine went through, by kind.
  std::vector<emu::ResetKind> Resets () const
  {
    std::vector<emu::ResetKind>  Out;
    for (const auto &R : Bed.Machine.Resets ()) {
      Out.push_back (R.Kind);
    }
    return Out;
  }

  std::vector<std::vector<uint8_t>> Hobs (const EFI_GUID &Guid) const { return emu::GuidHobImages (Bed.Core, Guid); }

  uint32_t Pwrm (uint32_t Offset) { return Pmc.Pwrm ().Get32 (Offset); }
  uint32_t Pcr (uint8_t Port, uint32_t Offset)
  {
    if (Port >= 0xBA && Port <= 0xBD) {
      return Fabric.Port (Port).Get32 (Offset);
    }
    if (Port == emu::PchEspi::kPort) {
      return Espi.Get32 (Offset);
    }
    return Bed.Machine.SidebandFile (Port)->Get32 (Offset);
  }

  bool                         Lp;
  emu::PeiTestBed              Bed;
  emu::PchPmcWindows           &Pmc;
  emu::PchAcpiIo               &Acpi;
  emu::PchFabric               &Fabric;
  emu::PchSmbus                &Smbus;
  emu::PchIoApic               &IoApic;
  emu::PchSata                 &Sata;
  emu::PchXhci                 &Xhci;
  emu::PchThermal              &Thermal;
  emu::PchIsh                  &Ish;
  emu::PchGbe                  &Gbe;
  emu::PchEspi                 &Espi;
  emu::PchUsb2Phy              &UsbPhy;
  emu::PchPcieControllers      &Pcie;
  emu::PchRootPorts            &RootPorts;
  emu::PchStorageControllers   *Storage = nullptr;
  emu::HeciFunctions           &Me;
  emu::MePeer                  Peer;
  emu::MeMessageStandIn        MeMessage;
  emu::Reset2StandIn           Reset2;

private:
  std::vector<uint8_t>    mPost, mPre;
  EFI_PEI_PPI_DESCRIPTOR  mPostDescriptor{}, mPreDescriptor{};
};

}  // namespace PchDeviceTest

#endif
