/** @file
  The PCH part of the post-memory silicon module through the module's
  entry on the PEI core, on the LP laptop and the H desktop, against the
  PMC's windows, the ACPI I/O block with its APM port, the fabric, the
  SMBus host, the I/O APIC and the SATA and xHCI functions: the order of
  the PCH steps, SMM control, the small PCH steps, the HOBs for later
  phases, the power-management registers, SATA and the end-of-PEI steps.
**/
#include "PchDeviceBed.h"

#include <Devices/PchAcpiIo.h>
#include <Devices/PchFabric.h>
#include <Devices/PchFunctions.h>
#include <Devices/PchIoApic.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchSmbus.h>
#include <Guid/ChipsetSettingsHob.h>
#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Machine/Machine.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/MmControl.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using PchDeviceTest::Block;
using PchDeviceTest::Blocks;
using PchDeviceTest::Get32;
using PchDeviceTest::kModuleFile;
using PchDeviceTest::Put32;
using PchDeviceTest::Table;

/// The PCH blocks of the post-memory policy: every byte filled, then the
/// option words the steps here read set to plain values.
struct PchPolicy {
  // Keyed by short names that live only in this test. Cases edit a block through its name or erase
  // it before the boot, because the table handed to the module is built from this map at that
  // moment.
  Blocks  Post;
  Blocks  Pre;
  // The root-port block stores this buffer's address, not its contents. The policy object
  // therefore has to outlive the boot, and nothing may grow the vector once the constructor has
  // finished.
  std::vector<uint8_t>  DeviceTable;      // 37 entries and the terminator

  // Goes in three rounds whose order matters: fill all blocks with a pattern, overwrite the option
  // words on top of the pattern, then build the device table and store its address last.
  PchPolicy ()
  {
    // Each block gets a seed of its own, so a field copied from the wrong block is likely to show
    // up when the settings HOB is compared byte for byte.
    auto  Add = [this] (const char *Name, const EFI_GUID &Guid, size_t Size, uint8_t Seed) {
      Post[Name] = { Guid, Block (Size, Seed) };
    };
    Add ("silicon", gSiliconBlockGuid, SILICON_BLOCK_SIZE, 0x10);
    Add ("ssid", gPchSsidBlockGuid, PCH_SSID_BLOCK_SIZE, 0x11);
    Add ("rp", gPchPcieRpBlockGuid, PCH_PCIE_RP_BLOCK_SIZE, 0x12);
    Add ("sata", gPchSataBlockGuid, PCH_SATA_BLOCK_SIZE, 0x13);
    Add ("ioapic", gPchIoApicBlockGuid, PCH_IOAPIC_BLOCK_SIZE, 0x14);
    Add ("camera", gPchCameraIoBlockGuid, PCH_CAMERA_IO_BLOCK_SIZE, 0x15);
    Add ("general", gPchGeneralBlockGuid, PCH_GENERAL_BLOCK_SIZE, 0x16);
    Add ("flash", gPchFlashProtectionBlockGuid, PCH_FLASH_PROTECTION_BLOCK_SIZE, 0x17);
    Add ("hda", gPchHdAudioBlockGuid, PCH_HDAUDIO_BLOCK_SIZE, 0x18);
    Add ("interrupt", gPchInterruptBlockGuid, PCH_INTERRUPT_BLOCK_SIZE, 0x19);
    Add ("ish", gPchIshBlockGuid, PCH_ISH_BLOCK_SIZE, 0x1A);
    Add ("lan", gPchLanBlockGuid, PCH_LAN_BLOCK_SIZE, 0x1B);
    Add ("lockdown", gPchLockDownBlockGuid, PCH_LOCK_DOWN_BLOCK_SIZE, 0x1C);
    Add ("p2sb", gPchP2sbBlockGuid, PCH_P2SB_BLOCK_SIZE, 0x1D);
    Add ("pm", gPchPmBlockGuid, PCH_PM_BLOCK_SIZE, 0x1E);
    Add ("misc", gPchMiscBlockGuid, PCH_MISC_BLOCK_SIZE, 0x1F);
    Add ("storage", gPchStorageBlockGuid, PCH_STORAGE_BLOCK_SIZE, 0x20);
    Add ("serialio", gPchSerialIoBlockGuid, PCH_SERIAL_IO_BLOCK_SIZE, 0x21);
    Add ("sirq", gPchSerialIrqBlockGuid, PCH_SERIAL_IRQ_BLOCK_SIZE, 0x22);
    Add ("bios", gPchBiosControlBlockGuid, PCH_BIOS_CONTROL_BLOCK_SIZE, 0x23);
    Add ("thermal", gPchThermalBlockGuid, PCH_THERMAL_BLOCK_SIZE, 0x24);
    Add ("usb", gPchUsbBlockGuid, PCH_USB_BLOCK_SIZE, 0x25);
    // The only block of the pre-memory policy. B() looks in the post-memory map alone, so tests
    // reach this one as Pre["smbus"].second.
    Pre["smbus"] = { gPchSmbusEarlyBlockGuid, Block (PCH_SMBUS_EARLY_BLOCK_SIZE, 0x26) };

    // Option words the sequence and the power-management step act on.
    Put32 (B ("silicon"), 0x20, 0xFE600000);
    Put32 (B ("rp"), 0x4BC, 0);
    // The port entries are 44 bytes apart, so port 23 has its word at 0x1C + 1012 = 0x410. All 24
    // are cleared first, since the fill pattern could otherwise leave bit 11 set and claim clocks
    // the tests do not expect.
    for (unsigned Port = 0; Port < 24; Port++) {
      Put32 (B ("rp"), 0x1C + 44 * Port, 0);
    }
    // Bit 11 says the port uses a CLKREQ and the bits from 12 up give its number. Port 0 asks for
    // 3 here, and that 3 is expected in the lowest nibble of the map at 0xCF + 0x100.
    Put32 (B ("rp"), 0x1C + 44 * 0, BIT11 | (3u << 12));
    Put32 (B ("rp"), 0x1C + 44 * 5, 7u << 12);                  // no CLKREQ without bit 11
    Put32 (B ("rp"), 0x1C + 44 * 9, BIT11 | (0xAu << 12));
    Put32 (B ("rp"), 0x1C + 44 * 23, BIT11 | (5u << 12));       // slot 24 on a 24-port part
    // The LAN's clock number sits in bits 8-11 of its word, so 0xC00 asks for 0xC. It is expected
    // later as the top nibble of the map's third dword.
    Put32 (B ("lan"), 0x1C, 0xC00);
    Put32 (B ("ssid"), 0x1C, 0x12345678);                       // vendor 0x5678, id 0x1234
    Put32 (B ("general"), 0x1C, 0);
    Put32 (B ("ioapic"), 0x1C, 0);
    B ("ioapic")[0x1F] = 0;
    B ("ioapic")[0x20] = 2;
    B ("ioapic")[0x21] = 0;
    Put32 (B ("ish"), 0x1C, 0);
    Put32 (B ("pm"), 0x1C, 0);
    Put32 (B ("pm"), 0x20, 0);
    Put32 (B ("pm"), 0x24, 0);
    B ("pm")[0x28] = 0;
    Put32 (B ("sirq"), 0x1C, BIT0 | BIT1 | (1u << 3));
    Put32 (B ("bios"), 0x1C, 0);
    Put32 (B ("p2sb"), 0x1C, 0);
    Put32 (Pre["smbus"].second, 0x1C, 0);
    Put32 (B ("sata"), 0x1C, BIT0);                           // SATA on, AHCI, highest speed
    Put32 (B ("sata"), 0x20, 0);
    Put32 (B ("sata"), 0x24, 0);
    // Bit 0 of each 12-byte entry turns remapping on. It is cleared in all three so that a plain
    // policy means no remap; the AHCI test sets it again in entry 1.
    for (unsigned Entry = 0; Entry < 3; Entry++) {
      B ("sata")[0x4C + 12 * Entry] &= 0xFE;
    }
    // USB: the override on, USB2 ports 1 and 3 and USB3 port 2 disabled.
    Put32 (B ("usb"), 0x1C, BIT1);
    // Bit 0 set means the port stays enabled. It is forced on for every entry because the fill
    // pattern may have it clear, and then cleared only for the ports meant to be disabled.
    for (unsigned Port = 0; Port < 16; Port++) {
      B ("usb")[0x20 + 16 * Port] |= 1;
    }
    for (unsigned Port = 0; Port < 10; Port++) {
      B ("usb")[0x120 + 16 * Port] |= 1;
    }
    B ("usb")[0x20 + 16 * 1] &= 0xFE;
    B ("usb")[0x20 + 16 * 3] &= 0xFE;
    B ("usb")[0x120 + 16 * 2] &= 0xFE;

    // Entries differ both in their fill byte and in their device id, which runs from 0x1501 for
    // entry 0 to 0x1525 for entry 36. A dropped, repeated or reordered entry therefore changes the
    // HOB.
    for (unsigned Entry = 0; Entry < 37; Entry++) {
      std::vector<uint8_t>  E (24, (uint8_t)(0x30 + Entry));
      E[0] = 0x86; E[1] = 0x80; E[2] = (uint8_t)(Entry + 1); E[3] = 0x15;
      DeviceTable.insert (DeviceTable.end (), E.begin (), E.end ());
    }
    // Appends one zeroed 24-byte entry. The next line puts 0x86 in its vendor field and leaves the
    // device id 0, so a reader has to stop on the device id and not on an all-zero entry.
    DeviceTable.resize (DeviceTable.size () + 24, 0);
    DeviceTable[DeviceTable.size () - 24] = 0x86;                 // a vendor but no device id: the end
    // Taken only after the last resize, because growing the vector may move its storage and leave
    // the block pointing at freed memory. The field holds 32 bits of the address.
    Put32 (B ("rp"), 0x4C4, (uint32_t)(uintptr_t)DeviceTable.data ());
  }

  // Uses at(), so a mistyped name or a block that a test has erased throws instead of quietly
  // adding an empty block to the policy.
  std::vector<uint8_t> &B (const char *Name) { return Post.at (Name).second; }
};

class PchBed {
public:
  // Builds the LP laptop or the H desktop and adds the device models to it. The models of the
  // fabric, SATA and xHCI take the series too, since their layout differs between the two. The
  // defaults give an LP machine on a normal boot.
  explicit PchBed (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION)
    : Bed (Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop (), Config (BootMode)),
      Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
      Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
      Fabric (Bed.Machine.Add<emu::PchFabric> (Lp)),
      Smbus (Bed.Machine.Add<emu::PchSmbus> ()),
      IoApic (Bed.Machine.Add<emu::PchIoApic> ()),
      Sata (Bed.Machine.Add<emu::PchSata> (Lp)),
      Xhci (Bed.Machine.Add<emu::PchXhci> (Lp))
  {
    // Subsystem-id registers take one write from firmware.
    for (auto *F : { Fn (31, 0), Fn (31, 1), Fn (31, 2), Fn (31, 4), Fn (23, 0), Fn (20, 0) }) {
      // Opens all 32 bits of config offset 0x2C to writes on these six functions, so that the ids
      // the module programs can be read back.
      F->SetRwMask (0x2C, 4, 0xFFFFFFFF);
    }
    // The I/O base in this BAR is 0xEFA0; bit 0 is the PCI marker for an I/O BAR.
    Smbus.Function ()->Set32 (0x20, 0xEFA1);
    // This board has no GbE: fused off.
    Pmc.Pwrm ().Set32 (0x644, 1);
  }

  static emu::PeiCoreConfig Config (EFI_BOOT_MODE BootMode)
  {
    // Static because it is called in the constructor's initialiser list, before the bed exists.
    emu::PeiCoreConfig  C;
    C.BootMode = BootMode;
    return C;
  }

  emu::PciFunction *Fn (uint8_t Dev, uint8_t Func) { return Bed.Machine.FindPciFunction (0, Dev, Func); }

  /// The pre-memory policy (unless left out), the module's entry, then the
  /// post-memory policy.
  void Boot (const PchPolicy &P, bool PreMem = true)
  {
    // The installed PPIs point straight into these two buffers, so they are members and not
    // locals: the module can still read the policies at the end of PEI, long after this method has
    // returned. For the same reason a bed is booted once; a second call would replace the buffers
    // beneath PPIs already installed.
    mPost = Table (P.Post);
    mPre  = Table (P.Pre);
    // Without this PPI the module still starts, but its end-of-PEI work stops after the first
    // code, which the last test relies on.
    if (PreMem) {
      mPreDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid, mPre.data () };
      Bed.Core.InstallPpi (&mPreDescriptor);
    }
    // The module's entry runs before the post-memory policy exists. Installing that policy
    // afterwards runs more of the module, so there are two outcomes to check: this one and
    // LastHostRun. A failed ASSERT leaves only this method, and the calling test carries on with a
    // bed that is half booted.
    auto  R = Bed.Core.RunModule ({ emu::ModuleImagePath ("SiliconInitPostMemPei"), kModuleFile, {} });
    ASSERT_FALSE (R.Escaped) << R.Reason;
    mPostDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid, mPost.data () };
    Bed.Core.InstallPpi (&mPostDescriptor);
    ASSERT_FALSE (Bed.Core.LastHostRun.Escaped) << Bed.Core.LastHostRun.Reason;
  }

  /// The PCH steps' POST codes.  The system agent's are left out: its
  /// steps from the 0x00 after the PCH's 0x7F to its late steps' 0x6F, and
  /// its S3 end-of-PEI pair 0x70, 0x7F.
  std::vector<uint32_t> Codes () const
  {
    // Five flags follow the stream, since the same values mean different things at different
    // points. For example 0x0E, 0x7F, 0x00, 0x01, 0x6F, 0x40 comes out as 0x0E, 0x7F, 0x40: the
    // first 0x7F ends the PCH steps, the 0x00 after it opens the system agent's stretch and 0x6F
    // closes it.
    std::vector<uint32_t>  Out;
    bool                   PchDone = false, InSa = false, SaSeen = false, SaEnd = false, CpuPm = false;
    for (const auto &C : Bed.Machine.PostCodes ()) {
      // The processor's power-management codes (0x6A, 0x71, then its 0x7F).
      if (SaSeen && (C.Value == 0x6A || C.Value == 0x71 || (CpuPm && C.Value == 0x7F))) {
        // Tested before the system agent's stretch, so these codes are dropped inside or outside
        // it without opening or closing it. Only 0x71 arms the flag, which then swallows the next
        // 0x7F; 0x6A and that 0x7F disarm it.
        CpuPm = C.Value == 0x71;
        continue;
      }
      if (InSa) {
        // The closing 0x6F belongs to the system agent as well, so it ends the stretch and is
        // still dropped.
        InSa = C.Value != 0x6F;
        continue;
      }
      if (PchDone && !SaSeen && C.Value == 0x00) {
        // SaSeen stays set from here on, so only the first 0x00 after the PCH's 0x7F opens a
        // stretch. The PCH's own opening 0x00 is kept because PchDone is still false when it
        // arrives.
        InSa = SaSeen = true;
        continue;
      }
      if (SaSeen && (C.Value == 0x70 || (SaEnd && C.Value == 0x7F))) {
        // The 0x70 arms the flag and the 0x7F that follows disarms it, so the pair disappears
        // while an 0x7F without a 0x70 before it is kept.
        SaEnd = C.Value == 0x70;
        continue;
      }
      Out.push_back (C.Value);
      // Set after the push, so the 0x7F that ends the PCH steps is itself part of the result.
      PchDone = PchDone || C.Value == 0x7F;
    }
    return Out;
  }

  std::vector<std::vector<uint8_t>> Hobs (const EFI_GUID &Guid) const { return emu::GuidHobImages (Bed.Core, Guid); }

  uint32_t Pwrm (uint32_t Offset) { return Pmc.Pwrm ().Get32 (Offset); }
  uint32_t Pcr (uint8_t Port, uint32_t Offset)
  {
    // The four ports 0xBA to 0xBD are held by the fabric model, which also tracks function
    // disables. The registers of the other ports are in the machine's own sideband files.
    if (Port >= 0xBA && Port <= 0xBD) {
      return Fabric.Port (Port).Get32 (Offset);
    }
    return Bed.Machine.SidebandFile (Port)->Get32 (Offset);
  }

  EFI_PEI_MM_CONTROL_PPI *SmmControl () const
  {
    return (EFI_PEI_MM_CONTROL_PPI *)Bed.Core.LocatePpi (gEfiPeiMmControlPpiGuid);
  }

  // Declared first because members are initialised in this order: the references below are bound
  // to devices that are added to this bed's machine.
  emu::PeiTestBed      Bed;
  emu::PchPmcWindows   &Pmc;
  emu::PchAcpiIo       &Acpi;
  emu::PchFabric       &Fabric;
  emu::PchSmbus        &Smbus;
  emu::PchIoApic       &IoApic;
  emu::PchSata         &Sata;
  emu::PchXhci         &Xhci;

private:
  // Storage behind the two policy PPIs, kept for the life of the bed.
  std::vector<uint8_t>    mPost, mPre;
  EFI_PEI_PPI_DESCRIPTOR  mPostDescriptor{}, mPreDescriptor{};
};

/// CHIPSET_SETTINGS_HOB's data as the field table describes it, built
/// from the policy blocks on a zeroed image.
std::vector<uint8_t> ExpectedChipsetSettings (PchPolicy &P, unsigned Usb2Ports, unsigned Usb3Ports)
{
  // Starts from zero, so a byte or bit that no line below fills has to be 0 in the module's HOB
  // too. This catches leftovers of the fill pattern that were copied by mistake.
  std::vector<uint8_t>  D (CHIPSET_SETTINGS_HOB_DATA_SIZE, 0);
  auto  Bytes = [&] (size_t To, const std::vector<uint8_t> &From, size_t At, size_t Length) {
    std::memcpy (&D[To], &From[At], Length);
  };
  // Moves a bit field and keeps its neighbours in the target dword, so several fields can be
  // gathered in one place. With From 19, ToBit 5 and Width 3 the mask is 0xE0: source bits 19-21
  // land in bits 5-7, and bits 0-4 from an earlier call survive. Width has to stay below 32 for
  // the shift to be defined.
  auto  Bits = [&] (size_t To, uint32_t Source, unsigned From, unsigned ToBit, unsigned Width) {
    uint32_t  Mask = ((1u << Width) - 1) << ToBit;
    Put32 (D, To, (Get32 (D, To) & ~Mask) | (((Source >> From) << ToBit) & Mask));
  };
  // The default offset 0x1C is where the first option word sits in these blocks; the blocks with a
  // second word pass its offset.
  auto  Opt = [&] (const char *Name, size_t At = 0x1C) { return Get32 (P.B (Name), At); };

  Bits (0x018, Opt ("ssid", 0x20), 0, 0, 1);
  Bytes (0x01C, P.B ("interrupt"), 0x1C, 1);
  Bytes (0x01D, P.B ("interrupt"), 0x128, 1);
  Bytes (0x020, P.B ("interrupt"), 0x20, 0x100);
  Bytes (0x120, P.B ("serialio"), 0x1C, 11);
  Bytes (0x12B, P.B ("serialio"), 0x27, 1);
  Bits (0x12C, Opt ("serialio", 0x34), 0, 0, 3);
  // Copies all 24 port entries whole: 24 * 44 = 1056 = 0x420 bytes, whichever series is tested and
  // however many ports it has.
  Bytes (0x130, P.B ("rp"), 0x1C, 0x420);
  Bits (0x550, Opt ("rp", 0x4BC), 8, 0, 1);
  Bits (0x554, Opt ("thermal"), 0, 0, 2);
  Bits (0x558, Opt ("storage"), 0, 0, 5);
  Bits (0x558, Opt ("storage"), 19, 5, 3);
  Bits (0x55C, Opt ("camera"), 0, 0, 2);
  Bits (0x560, Opt ("lockdown"), 0, 0, 5);
  Bits (0x564, Opt ("p2sb"), 0, 0, 1);
  // Bit 2 keeps its position, and bit 1 between the two copied bits stays 0 whatever the policy
  // holds there.
  Bits (0x564, Opt ("p2sb"), 2, 2, 1);
  Bits (0x568, Opt ("hda"), 2, 0, 1);
  Bits (0x568, Opt ("hda", 0x20), 0, 1, 4);
  Bytes (0x56C, P.B ("hda"), 0x24, 4);
  Bits (0x570, Opt ("sata"), 0, 0, 2);
  Bytes (0x574, P.B ("sata"), 0x28, 0x20);
  Bytes (0x594, P.B ("sata"), 0x4C, 0x24);
  Bytes (0x5B8, P.B ("flash"), 0x1C, 0x28);
  Bits (0x5E0, Opt ("misc"), 0, 0, 1);
  // These two fields come from the pre-memory policy, so the HOB can only be complete when both
  // policies were installed.
  Bytes (0x5E7, P.Pre["smbus"].second, 0x23, 1);
  Bytes (0x5E8, P.Pre["smbus"].second, 0x24, 0x80);
  Bits (0x668, Opt ("usb"), 1, 0, 1);
  Bits (0x66C, Opt ("bios"), 1, 0, 1);
  // The port disables count only while the override bit is set. Otherwise the dword stays 0, even
  // if the policy marks ports as disabled.
  if (Get32 (D, 0x668) & 1) {
    uint32_t  V = 1;
    // USB2 port n goes to bit 1 + n and USB3 port n to bit 17 + n, with bit 0 as the override
    // itself. USB2 ports 1 and 3 and USB3 port 2 give bits 2, 4 and 19, which makes 0x80015 in
    // all. The policy has more entries than some parts have ports; those past the given counts are
    // left out.
    for (unsigned Port = 0; Port < Usb2Ports; Port++) {
      V |= ((P.B ("usb")[0x20 + 16 * Port] & 1) == 0) ? 1u << (1 + Port) : 0;
    }
    for (unsigned Port = 0; Port < Usb3Ports; Port++) {
      V |= ((P.B ("usb")[0x120 + 16 * Port] & 1) == 0) ? 1u << (17 + Port) : 0;
    }
    Put32 (D, 0x668, V);
  }
  return D;
}

// ---------------------------------------------------------------------------
// The sequence
// ---------------------------------------------------------------------------

TEST (PchSequence, StepsInOrderWithTheirHobsOnLpAndH)
{
  // Both series get a machine and a policy of their own, so nothing programmed for LP can make an
  // H check pass.
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PchBed     B (Lp);
    PchPolicy  P;
    B.Boot (P);

    // This is the order in which the steps run and not a numeric one: 0x07 comes after 0x0D. The
    // codes 0x13 and 0x16 are expected on LP only.
    std::vector<uint32_t>  Expected = { 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x07, 0x0E };
    if (Lp) {
      Expected.push_back (0x13);
    }
    Expected.insert (Expected.end (), { 0x14, 0x15 });
    if (Lp) {
      Expected.push_back (0x16);
    }
    Expected.push_back (0x7F);
    EXPECT_EQ (B.Codes (), Expected);

    // H sets PWRM + 0x31C bit 12 itself; on LP the imaging step does, as
    // this machine has no camera function.
    EXPECT_EQ ((B.Pwrm (0x31C) >> 12) & 1, 1u);
    EXPECT_NE (B.SmmControl (), nullptr);

    // CLKREQ map: ports 0 and 9 (5 has no bit 11), the LAN in slot 23, and
    // on the 24-port H part port 23 in slot 24 (a fourth dword).
    EXPECT_EQ (B.Pcr (0xCF, 0x100), 0x3u);
    // Each slot is one nibble, eight to a dword. Port 9 is nibble 1 of the second dword, so its
    // 0xA reads as 0xA0. The LAN's 0xC fills slot 23, nibble 7 of the third dword. That moves port
    // 23 up to slot 24, nibble 0 of the fourth dword, on H; on LP that dword stays 0.
    EXPECT_EQ (B.Pcr (0xCF, 0x104), 0xA0u);
    EXPECT_EQ (B.Pcr (0xCF, 0x108), 0xC0000000u);
    EXPECT_EQ (B.Pcr (0xCF, 0x10C), Lp ? 0u : 0x5u);
    EXPECT_EQ (B.Pcr (0xCF, 0), 0x80038000u);

    // Subsystem ids on the present Intel functions.
    for (auto Df : std::vector<std::pair<int, int>> { { 31, 0 }, { 31, 2 }, { 31, 4 }, { 23, 0 }, { 20, 0 } }) {
      EXPECT_EQ (B.Fn (Df.first, Df.second)->Get32 (0x2C), 0x12345678u) << Df.first << ":" << Df.second;
    }

    // I/O APIC: id 2, 24 entries, its window described.
    EXPECT_EQ (B.IoApic.Id (), 2);
    EXPECT_EQ (B.IoApic.Entries (), 24u);
    EXPECT_EQ (B.Fn (31, 1)->Get16 (0x64) & 0x1FF, 0x100);
    // Both start false, so a missing HOB fails the test just as one with wrong contents does.
    bool  Resource = false, Allocation = false;
    for (auto *H : B.Bed.Core.Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
      auto  *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *> (H);
      if (R->PhysicalStart == 0xFEC00000) {
        // 0x403 is present, initialized and uncacheable in the PI resource attributes, the usual
        // description of a device window.
        Resource = (R->ResourceType == EFI_RESOURCE_MEMORY_MAPPED_IO) && (R->ResourceAttribute == 0x403) &&
                   (R->ResourceLength == 0x1000);
      }
    }
    for (auto *H : B.Bed.Core.Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
      auto  *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (H);
      if (A->AllocDescriptor.MemoryBaseAddress == 0xFEC00000) {
        Allocation = (A->AllocDescriptor.MemoryLength == 0x1000) && (A->AllocDescriptor.MemoryType == EfiMemoryMappedIO);
      }
    }
    EXPECT_TRUE (Resource);
    EXPECT_TRUE (Allocation);
    // This is the value with I/O APIC option bit 0 clear. The next test sets that bit among others
    // and expects 0x1F.
    EXPECT_EQ (B.Pcr (0xC4, 0x3300), 0x1Bu);
    EXPECT_EQ (B.Pcr (0xC4, 0x31FC) & 0x200, 0x200u);

    // P2SB, serial IRQ (frame code 1, continuous mode kept), BIOS control.
    EXPECT_EQ (B.Fn (31, 1)->Get8 (0xE2) & 1, 1);
    EXPECT_EQ (B.Fn (31, 1)->Get8 (0xE4) & 0x27, 0x20);
    // 0xC1 is made of 0x80, 0x40 for continuous mode and frame code 1 in the low bits. The
    // quiet-mode test with frame code 2 expects 0x82, where 0x40 is missing.
    EXPECT_EQ (B.Fn (31, 0)->Get8 (0x64), 0xC1);
    EXPECT_EQ (B.Pcr (0x89, 0x1D00) & 3, 3u);

    // SMBus host, its fabric bits, the GPIO communities and the fences.
    EXPECT_EQ (B.Smbus.Function ()->Get32 (0x80) & 0x40020, 0x40020u);
    EXPECT_EQ (B.Pcr (0xC6, 0x10) & 7, 0u);
    EXPECT_EQ (B.Pcr (0xC6, 0x10) & 0x20, 0x20u);
    EXPECT_EQ (B.Pcr (0xC6, 0xC) & 1, 1u);
    EXPECT_EQ (B.Pcr (0xBC, 0x538) & 1, 1u);
    EXPECT_EQ (B.Pcr (0xBC, 0x51C) & 0x100, 0x100u);
    for (uint8_t Port : { 0xAF, 0xAE, 0xAD, 0xAC }) {
      EXPECT_EQ (B.Pcr (Port, 0x10) & 3, 3u) << std::hex << (int)Port;
    }
    EXPECT_EQ (B.Pcr (0xC3, 0x3F04), 0x30000u);
    // The sensor hub is off: hidden in the fabric and in the PMC.
    EXPECT_EQ (B.Pcr (0xBC, 0x81C) & 0x100, 0x100u);
    EXPECT_EQ (B.Pwrm (0x620) & 0x20, 0x20u);

    // The HOBs later phases read.
    auto  Devices = B.Hobs (gPcieDeviceTableHobGuid);
    ASSERT_EQ (Devices.size (), 1u);
    // That is 888 bytes: the terminating entry marks the end for the module and is not copied into
    // the HOB.
    EXPECT_EQ (Devices[0].size (), 37u * 24);
    EXPECT_EQ (Devices[0], std::vector<uint8_t> (P.DeviceTable.begin (), P.DeviceTable.begin () + 37 * 24));

    auto  Settings = B.Hobs (gChipsetSettingsHobGuid);
    ASSERT_EQ (Settings.size (), 1u);
    // The counts are those of USB2 and USB3 ports on each series. They limit which policy entries
    // may reach the disable bits, and ports are counted from 0.
    auto  Image = ExpectedChipsetSettings (P, Lp ? 10 : 14, Lp ? 6 : 10);
    EXPECT_EQ (Settings[0], Image);
    // The override with USB2 ports 1 and 3 and USB3 port 2 off.
    EXPECT_EQ (Get32 (Settings[0], 0x668), 1u | (1u << 2) | (1u << 4) | (1u << 19));
  }
}

TEST (PchSequence, BlockOptionsChangeTheSmallSteps)
{
  // Without the USB override the disable bits stay as they were (zero);
  // with both subsystem ids 0 nothing is written; the ITSS value follows
  // the I/O APIC option; 120 entries; an id of 16 is not written; the
  // I/O APIC's own bus/device/function goes to P2SB 0x6C.
  PchBed     B;
  PchPolicy  P;
  // Only the override is dropped. The three ports are still marked as disabled in the policy, so a
  // 0 in the HOB shows that the override decides.
  Put32 (P.B ("usb"), 0x1C, 0);
  Put32 (P.B ("ssid"), 0x1C, 0);
  // This dword and the two byte writes after it overlap: 0x1D is its bits 8-15 and 0x1F its bits
  // 24-31. The word ends up as 0x03BEF001, that is bus 0xF0, device 30, function 5, with bits 0,
  // 24 and 25 set. Swapping the order would wipe the bytes.
  Put32 (P.B ("ioapic"), 0x1C, BIT0 | BIT25 | (30u << 16) | (5u << 21));
  P.B ("ioapic")[0x1D] = 0xF0;
  P.B ("ioapic")[0x1F] = 3;                              // flags bit 0; option bit 25
  // An I/O APIC id has four bits, so 16 is the first value out of range. The id register is
  // expected to keep its 0.
  P.B ("ioapic")[0x20] = 16;
  Put32 (P.B ("sirq"), 0x1C, BIT0 | (2u << 3));
  Put32 (P.B ("bios"), 0x1C, 0);
  Put32 (P.Pre["smbus"].second, 0x1C, BIT0 | BIT2);
  B.Fn (20, 0)->SetHidden (true);
  B.Boot (P);

  auto  Settings = B.Hobs (gChipsetSettingsHobGuid);
  ASSERT_EQ (Settings.size (), 1u);
  EXPECT_EQ (Get32 (Settings[0], 0x668), 0u);
  EXPECT_EQ (Settings[0], ExpectedChipsetSettings (P, 10, 6));

  EXPECT_EQ (B.Fn (31, 0)->Get32 (0x2C), 0u);
  EXPECT_EQ (B.Pcr (0xC4, 0x3300), 0x1Fu);
  EXPECT_EQ (B.IoApic.Entries (), 120u);
  EXPECT_EQ (B.IoApic.Id (), 0);
  EXPECT_EQ (B.Pcr (0xC4, 0x31FC) & 0x200, 0u);
  // Bus, device and function in the usual packing: 0xF000 + (30 << 3 = 0xF0) + 5 = 0xF0F5.
  EXPECT_EQ (B.Fn (31, 1)->Get16 (0x6C), (0xF0 << 8) | (30 << 3) | 5);
  // Serial IRQ frame code 2 and quiet mode (bits 1-2 clear).
  EXPECT_EQ (B.Fn (31, 0)->Get8 (0x64), 0x82);
  // SMBus: bit 2 gives 0x20 alone; bit 0 keeps the fabric bits off.
  EXPECT_EQ (B.Smbus.Function ()->Get32 (0x80) & 0x40020, 0x20u);
  EXPECT_EQ (B.Pcr (0xC6, 0xC) & 1, 0u);
}

TEST (PchSequence, SubsystemIdsOnlyForPresentFunctions)
{
  PchBed     B;
  PchPolicy  P;
  // Together with the test before it this fixes the rule: the write is skipped only when both
  // halves are 0, not when just one of them is.
  Put32 (P.B ("ssid"), 0x1C, 0xABCD0000);                 // vendor 0, id 0xABCD: still written
  B.Fn (20, 0)->SetHidden (true);
  B.Boot (P);
  EXPECT_EQ (B.Fn (31, 0)->Get32 (0x2C), 0xABCD0000u);
  EXPECT_EQ (B.Fn (23, 0)->Get32 (0x2C), 0xABCD0000u);
  EXPECT_EQ (B.Fn (20, 0)->Get32 (0x2C), 0u);
}

// ---------------------------------------------------------------------------
// SMM control
// ---------------------------------------------------------------------------

TEST (PchSmmControl, TriggerAndClear)
{
  PchBed     B;
  PchPolicy  P;
  B.Boot (P);
  auto  *Smm = B.SmmControl ();
  ASSERT_NE (Smm, nullptr);
  auto  *Services = (EFI_PEI_SERVICES **)B.Bed.Core.Services ();

  struct Row {
    // SizeGiven tells a null size pointer from a size that is passed, and Buffer does the same for
    // the command pointer. The rows can thus cover a buffer without a size, which is refused.
    const char  *Name;
    bool        Buffer;
    UINTN       Size;
    bool        SizeGiven;
    BOOLEAN     Periodic;
    EFI_STATUS  Status;
    // An int, because 0xFF is a real command value here and the "no SMI" mark has to lie outside
    // the range of a byte.
    int         Command;       // -1: no SMI
  } const  Rows[] = {
    { "no buffer: 0xFF", false, 0, false, FALSE, EFI_SUCCESS, 0xFF },
    { "one byte", true, 1, true, FALSE, EFI_SUCCESS, 0x42 },
    { "size 2", true, 2, true, FALSE, EFI_INVALID_PARAMETER, -1 },
    { "buffer without a size", true, 0, false, FALSE, EFI_INVALID_PARAMETER, -1 },
    { "periodic", false, 0, false, TRUE, EFI_INVALID_PARAMETER, -1 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    // The rows share one booted machine, so the SMI log and the enable register are reset each
    // time. The power-button override status is raised so that a row can show whether the call
    // cleared it.
    B.Acpi.Smis.clear ();
    B.Acpi.SetSmiEnable (0);
    B.Acpi.RaisePm1Status (emu::PchAcpiIo::kPowerButtonOverride);
    INT8        Command = 0x42;
    UINTN       Size    = R.Size;
    // Starts as an error, so a success can only have come from the call.
    EFI_STATUS  Status  = EFI_DEVICE_ERROR;
    B.Bed.Core.RunHost ([&] {
      Status = Smm->Trigger (Services, Smm, R.Buffer ? &Command : nullptr, R.SizeGiven ? &Size : nullptr, R.Periodic, 0);
    });
    EXPECT_EQ (Status, R.Status);
    if (R.Command < 0) {
      // A refused call must leave no trace: no SMI, no enable bits, and the raised status still
      // pending.
      EXPECT_TRUE (B.Acpi.Smis.empty ());
      EXPECT_EQ (B.Acpi.SmiEnable (), 0u);
      EXPECT_NE (B.Acpi.Pm1Status () & emu::PchAcpiIo::kPowerButtonOverride, 0);
    } else {
      EXPECT_EQ (B.Acpi.Smis, std::vector<uint8_t> { (uint8_t)R.Command });
      // 0x21 is bit 0, the global SMI enable, and bit 5, the APM enable; without both the write to
      // the APM port would raise no SMI.
      EXPECT_EQ (B.Acpi.SmiEnable () & 0x21, 0x21u);
      EXPECT_EQ (B.Acpi.Pm1Status () & emu::PchAcpiIo::kPowerButtonOverride, 0);
    }
  }

  // Clear: APM status cleared and end-of-SMI set, so the next SMI gets through.
  B.Acpi.RaiseSmiStatus (0x20);
  // Runs on the machine as the last row left it. Clear refuses the periodic form just as Trigger
  // does.
  EFI_STATUS  Status = EFI_DEVICE_ERROR;
  B.Bed.Core.RunHost ([&] { Status = Smm->Clear (Services, Smm, FALSE); });
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (B.Acpi.SmiStatus () & 0x20, 0u);
  EXPECT_EQ (B.Acpi.SmiEnable () & 2, 2u);
  B.Bed.Core.RunHost ([&] { Status = Smm->Clear (Services, Smm, TRUE); });
  EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
}

TEST (PchSmmControl, HiddenPmcGivesAnErrorAndNoAccess)
{
  PchBed     B;
  PchPolicy  P;
  B.Boot (P);
  // The PPI is fetched and the machine booted while the PMC is still visible. It is hidden only
  // afterwards, so the failure under test is that of the calls and not of the boot.
  auto  *Smm      = B.SmmControl ();
  auto  *Services = (EFI_PEI_SERVICES **)B.Bed.Core.Services ();
  ASSERT_NE (Smm, nullptr);

  // Enables and both status bits are set beforehand, so that a stray write to the ACPI block could
  // be seen as a lost bit. The two results start as success for the same reason: the errors must
  // come from the calls.
  B.Acpi.SetSmiEnable (0x23);
  B.Acpi.RaiseSmiStatus (0x20);
  B.Acpi.RaisePm1Status (emu::PchAcpiIo::kPowerButtonOverride);
  B.Fn (31, 2)->SetHidden (true);
  EFI_STATUS  Trigger = EFI_SUCCESS, Clear = EFI_SUCCESS;
  B.Bed.Core.RunHost ([&] {
    Trigger = Smm->Trigger (Services, Smm, nullptr, nullptr, FALSE, 0);
    Clear   = Smm->Clear (Services, Smm, FALSE);
  });
  EXPECT_TRUE (EFI_ERROR (Trigger));
  EXPECT_TRUE (EFI_ERROR (Clear));
  EXPECT_TRUE (B.Acpi.Smis.empty ());
  EXPECT_EQ (B.Acpi.SmiStatus () & 0x20, 0x20u);
  EXPECT_NE (B.Acpi.Pm1Status () & emu::PchAcpiIo::kPowerButtonOverride, 0);
}

// ---------------------------------------------------------------------------
// Power management
// ---------------------------------------------------------------------------

TEST (PchPowerManagement, RegistersWithPlainPolicy)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PchBed     B (Lp);
    PchPolicy  P;
    if (Lp) {
      // Lanes 0, 2 and 5 belong to USB3.
      B.Bed.Machine.SidebandFile (0xCF)->Set32 (0x250, 0x00100101);
    }
    B.Boot (P);

    // LP: generation 1 stepping 0x26; H: generation 2.
    const std::map<uint32_t, uint32_t>  Pwrm = {
      { 0x10, 0 }, { 0x14, 0x01052FFF }, { 0x18, 0x21000004 }, { 0x28, 0 }, { 0x2C, 0 }, { 0x30, 0 },
      { 0x34, 0 }, { 0x3C, 0x00C00000 },
      { 0x48, 0x1E2DD701 }, { 0x4C, 1 }, { 0x50, 0x1E2DD701 }, { 0x54, 1 }, { 0x58, 0x1C000 },
      { 0x68, 0x04043400 }, { 0x80, 0xBF8FF701 }, { 0x84, 0x0201C7E1 }, { 0x88, 0x3F8FF701 },
      { 0x8C, 0x0201C7E1 }, { 0x98, 0x1C000 }, { 0xA8, 0x181300 }, { 0xAC, 0x02006001 },
      { 0xB0, 0x181300 }, { 0xB4, 0x02006001 }, { 0xC0, 0x60A00 }, { 0xD0, 0x200840 },
      { 0xD4, 0x7000F4E6 }, { 0xE0, 0x01040001 }, { 0xE4, 0x16BF0003 }, { 0xF4, 0x7000F4C0 },
      { 0x200, Lp ? 0xFFFF0000u & ~0x25u : 0u }, { 0x204, 0 },
      { 0xE8, 0x40000018 }, { 0x324, 0x40000006 }, { 0x340, 0x40000008 }, { 0x3A8, 0x40000029 },
      { 0x314, 0x1E0A4616 }, { 0x31C, Lp ? 0x2B801003u : 0x2BC05003u }, { 0x320, 0x5DB01 },
      { 0x34C, Lp ? 0xC0080000u : 0xC0200000u }, { 0x100, 8 }, { 0x3E8, 0x200001 },
      { 0x3EC, Lp ? 0x02020000u : 0u }, { 0x600, 0xE0000080 }, { 0x604, 0x80 },
      { 0x3D0, 0x800A0000 }, { 0x3E0, 0x60000069 },
    };
    // Uses EXPECT, so one wrong register does not hide the others, and names the offset because
    // the two values alone would not tell which register failed.
    for (const auto &[Offset, Value] : Pwrm) {
      EXPECT_EQ (B.Pwrm (Offset), Value) << "PWRM + 0x" << std::hex << Offset;
    }
    EXPECT_EQ (B.Fn (31, 2)->Get32 (0xA0), 0x200030E0u);
    // LP: 0xA6 bit 0 tells the PMC its restore list is there (the USB step).
    EXPECT_EQ (B.Fn (31, 2)->Get32 (0xA4), Lp ? 0x11000u : 0x1000u);
    EXPECT_EQ (B.Fn (31, 2)->Get32 (0xA8), 0x4600u);
    EXPECT_EQ (B.Pcr (0xEE, 0xC004), 0x2000073Fu);
    EXPECT_EQ (B.Pcr (0xC7, 0x341C), 0x200Fu);
    // The plain policy has O2 bit 0 clear, which leaves this bit 0; a row of the next test sets it
    // and expects 1.
    EXPECT_EQ (B.Fn (31, 0)->Get16 (0xE0) & 1, 0);
  }
}

TEST (PchPowerManagement, PolicyOptionRows)
{
  struct Row {
    const char  *Name;
    // These go into the power-management block as the dwords at 0x1C, 0x20 and 0x24, and B as the
    // byte at 0x28. A row sets only what it tests and leaves the rest 0.
    uint32_t    O1, C, O2;
    uint8_t     B;
    bool        Lp;
    // A further mark, 0x20000, selects the config space of the LPC function, so 0x200E0 is its
    // offset 0xE0.
    uint32_t    Offset;        // PWRM offset, or 0xA0/0xA4 | 0x10000 for PMC config
    // Only the bits under Mask are compared, so Value may not have bits outside it.
    uint32_t    Mask, Value;
  } const  Rows[] = {
    { "C bits 4-7 = 2 gives 0x800", 0, 0x20, 0, 0, true, 0x100A4, 0xC00, 0x800 },
    { "C bits 4-7 = 3 gives 0xC00", 0, 0x30, 0, 0, true, 0x100A4, 0xC00, 0xC00 },
    { "C bits 8-11 = 2 gives 0x28", 0, 0x200, 0, 0, true, 0x100A4, 0x38, 0x28 },
    { "O1 bit 1 sets 0x2000 and A bits 27-28", BIT1, 0, 0, 0, true, 0x100A4, 0x2000, 0x2000 },
    { "O1 bit 1: A", BIT1, 0, 0, 0, true, 0x100A0, 0x78000000, 0x18000000 },
    { "O2 bit 2 sets A bit 30", 0, 0, BIT2, 0, true, 0x100A0, BIT30, BIT30 },
    { "O2 bit 1 clears 0x1000", 0, 0, BIT1, 0, true, 0x100A4, 0x1000, 0 },
    { "B = 4 leaves 0x18 bits 8-9", 0, 0, 0, 4, true, 0x18, 0x300, 0 },
    { "B = 1", 0, 0, 0, 1, true, 0x18, 0x300, 0x300 },
    { "C 12-15 = 2, 16-19 = 5", 0, 0x52000, 0, 0, true, 0x18, 0xF0000, 0xB0000 },
    { "O2 bit 6 skips bits 2 and 24", 0, 0, BIT6, 0, true, 0x18, 0x01000004, 0 },
    { "C bits 0-3 = 4: 0x2C", 0, 4, 0, 0, true, 0x2C, ~0u, 3 },
    { "C bits 0-3 = 4: 0x30", 0, 4, 0, 0, true, 0x30, ~0u, 0xC000 },
    { "C bits 0-3 = 6: 0x28", 0, 6, 0, 0, true, 0x28, ~0u, 3 },
    { "C bits 0-3 = 7: 0x28", 0, 7, 0, 0, true, 0x28, ~0u, 0 },
    { "C bits 0-3 = 7: 0x2C", 0, 7, 0, 0, true, 0x2C, ~0u, 0 },
    { "C bits 0-3 = 7: 0x30", 0, 7, 0, 0, true, 0x30, ~0u, 0 },
    { "C bits 0-3 = 9: nothing", 0, 9, 0, 0, true, 0x30, ~0u, 0 },
    { "O2 bits 3-5 and 10 in 0x3C", 0, 0, (5u << 3) | BIT10, 0, true, 0x3C, 0xF0000000, 0xB0000000 },
    { "O2 bits 11 and 15 on LP", 0, 0, BIT11 | BIT15, 0, true, 0x31C, 0xA000, 0xA000 },
    { "O2 bit 15 is LP only", 0, 0, BIT11 | BIT15, 0, false, 0x31C, 0xA000, 0x8000 },
    { "O1 bits 3 and 4", BIT3 | BIT4, 0, 0, 0, true, 0xE0, 0x30000, 0x30000 },
    { "O1 bits 5 and 2, O2 bit 7", BIT5 | BIT2, 0, BIT7, 0, true, 0x34, 7, 7 },
    { "O2 bits 12 and 13", 0, 0, BIT12 | BIT13, 0, true, 0x10, 0x21, 0x21 },
    { "O2 bit 0 to LPC 0xE0", 0, 0, BIT0, 0, true, 0x200E0, 1, 1 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    // A new machine for every row, as the registers would otherwise carry bits over from the row
    // before.
    PchBed     B (R.Lp);
    PchPolicy  P;
    Put32 (P.B ("pm"), 0x1C, R.O1);
    Put32 (P.B ("pm"), 0x20, R.C);
    Put32 (P.B ("pm"), 0x24, R.O2);
    P.B ("pm")[0x28] = R.B;
    B.Boot (P);
    // The marks are tested from the highest down and then cut off with 0xFFFF. 0x200E0 reads 16
    // bits from 31:0, 0x100A4 reads a dword from 31:2 at 0xA4, and 0x18 has no mark and goes to
    // the PWRM window.
    uint32_t  Value = (R.Offset & 0x20000) ? B.Fn (31, 0)->Get16 (R.Offset & 0xFFFF)
                    : (R.Offset & 0x10000) ? B.Fn (31, 2)->Get32 (R.Offset & 0xFFFF)
                                           : B.Pwrm (R.Offset);
    EXPECT_EQ (Value & R.Mask, R.Value);
  }
}

// The lane bits of PWRM 0x200 as an earlier stage left them: on LP each of
// the six lanes that USB3 owns (here 0, 2 and 5) is cleared, the others kept.
TEST (PchPowerManagement, Usb3LanesAreClearedInPwrm200)
{
  PchBed     B (true);
  PchPolicy  P;
  // Each lane has one nibble in this register and the value 1 gives it to USB3, so 0x00100101
  // names lanes 0, 2 and 5.
  B.Bed.Machine.SidebandFile (0xCF)->Set32 (0x250, 0x00100101);
  // Preset to all six lane bits, because from the reset value of 0 the clearing could not be seen.
  B.Pmc.Pwrm ().Set32 (0x200, 0x3F);
  B.Boot (P);
  // 0x3F without bits 0, 2 and 5 (0x25) leaves 0x1A, and the upper half is set to 0xFFFF as in the
  // plain case.
  EXPECT_EQ (B.Pwrm (0x200), 0xFFFF001Au);
}

TEST (PchPowerManagement, EspiSetsBit3OfPwrmE0)
{
  PchBed     B (true);
  PchPolicy  P;
  B.Bed.Machine.SidebandFile (0xEE)->Set32 (0xC00C, 1);       // eSPI enabled
  B.Boot (P);
  // The plain value 0x01040001 with bit 3 added.
  EXPECT_EQ (B.Pwrm (0xE0), 0x01040009u);
}

TEST (PchPowerManagement, MissingBlockOrUnreadablePwrmSkipsTheStep)
{
  {
    SCOPED_TRACE ("no PCH_PM_BLOCK");
    PchBed     B;
    PchPolicy  P;
    // Removes the block from the table itself, so the module finds no power-management policy at
    // all rather than one full of zeros.
    P.Post.erase ("pm");
    B.Boot (P);
    // With the block present this register reads 0x1E0A4616 and config 0xA8 reads 0x4600, so 0 in
    // both shows that the step was skipped. The closing 0x7F shows that the steps after it still
    // ran.
    EXPECT_EQ (B.Pwrm (0x314), 0u);
    EXPECT_EQ (B.Fn (31, 2)->Get32 (0xA8), 0u);
    EXPECT_EQ (B.Codes ().back (), 0x7Fu);
  }
  {
    SCOPED_TRACE ("PWRM base 0");
    PchBed     B;
    PchPolicy  P;
    // Config offset 0x48 of the PMC holds the PWRM base. With it 0 the step has no window to write
    // to and must also leave the PMC's config registers alone.
    B.Fn (31, 2)->Set32 (0x48, 0);
    B.Boot (P);
    EXPECT_EQ (B.Fn (31, 2)->Get32 (0xA8), 0u);
    EXPECT_EQ (B.Codes ().back (), 0x7Fu);
  }
}

// ---------------------------------------------------------------------------
// SATA
// ---------------------------------------------------------------------------

TEST (PchSata, EnableCheck)
{
  struct Row {
    const char  *Name;
    bool        Lp;
    uint32_t    Options, Mode;
    // SataLanes says whether the lane-owner registers keep their SATA lanes, and On whether the
    // controller should survive the check.
    bool        SataLanes, On;
  } const  Rows[] = {
    { "LP on, SATA lanes", true, BIT0, 1, true, true },
    { "LP off in policy", true, 0, 0, true, false },
    { "LP mode 1 without a SATA lane", true, BIT0, 1, false, false },
    { "LP mode 2 without a SATA lane", true, BIT0, 2, false, true },
    { "H on, main set-up", false, BIT0 | BIT3, 1, true, true },
    { "H mode 1 without a SATA lane", false, BIT0, 1, false, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchBed  B (R.Lp);
    // Tells the fabric model which register acts as the disable switch of 23:0; its offset depends
    // on the series. Disabled (23, 0) reports the state of that switch after the boot.
    B.Fabric.AddSwitch (0xBA, R.Lp ? 0x101C : 0x0C1C, 23, 0);
    if (!R.SataLanes) {
      // Four dwords of lane owners. With all of them 0 no lane belongs to SATA, which turns the
      // controller off in mode 1 but not in mode 2.
      for (uint32_t Offset = 0x250; Offset <= 0x25C; Offset += 4) {
        B.Bed.Machine.SidebandFile (0xCF)->Set32 (Offset, 0);
      }
    }
    PchPolicy  P;
    Put32 (P.B ("sata"), 0x1C, R.Options);
    Put32 (P.B ("sata"), 0x20, R.Mode);
    B.Boot (P);

    auto  *F = B.Sata.Function ();
    // One decision has to show in three places: the fabric switch, the PMC's bit at 0x628 and bit
    // 10 of the function's own config 0x9C.
    EXPECT_EQ (B.Fabric.Disabled (23, 0), !R.On);
    EXPECT_EQ ((B.Pwrm (0x628) & 0x400000) != 0, !R.On);
    EXPECT_EQ ((F->Get32 (0x9C) & 0x400) != 0, !R.On);
    // The AHCI set-up needs a memory window for its writes. Afterwards both the base and the
    // memory-enable bit in the command register have to be 0 again, whether the controller was
    // kept or not.
    EXPECT_EQ (F->Get32 (0x24), 0u);                         // no ABAR left behind
    EXPECT_EQ (F->Get16 (0x04) & 2, 0);
    // LP has three port enables at 0x92 and H eight at 0x94, hence 7 and 0xFF when everything is
    // on.
    uint32_t  Enables = R.Lp ? (F->Get16 (0x92) & 7) : (F->Get16 (0x94) & 0xFF);
    EXPECT_EQ (Enables, R.On ? (R.Lp ? 7u : 0xFFu) : 0u);
    // The AHCI set-up follows a kept enable on both series: port 0's
    // command register.
    EXPECT_EQ ((B.Sata.Abar ().Get32 (0x118) & 0x4000000u) != 0, R.On);
    if (R.Lp) {
      EXPECT_EQ (B.Sata.Sir (0x5C), R.On ? 0x70000u : 0x30000u);
      EXPECT_EQ (B.Sata.Sir (0x6C), R.On ? 0x2C1E1108u : 0u);
    } else {
      EXPECT_EQ (B.Sata.Sir (0xA8), R.On ? 0x70000u : 0x30000u);
      EXPECT_EQ (B.Sata.Sir (0xCC), R.On ? 0x883C9001u : 0u);  // option bit 3's set-up
      EXPECT_EQ (B.Sata.Sir (0x9C), R.On ? 0x209C0224u | 0x400000u : 0x20800000u);
    }
  }
}

TEST (PchSata, AhciRegistersFromThePortWords)
{
  // Port 0: hot-plug with a presence switch; port 1: hot-plug and external
  // (the external bit wins); port 2: DEVSLP with the default timing.
  struct Row {
    const char  *Name;
    bool        Remap;
    uint32_t    Speed;
    // Expected bits 20-23 of the capability register. Speed 0, the highest, gives the same field
    // as speed 3, and a value outside 0 to 3 leaves it 0.
    uint32_t    SpeedField;
  } const  Rows[] = {
    { "no remap, highest speed", false, 0, 0x300000 },
    { "remap, speed 1", true, 1, 0x100000 },
    { "speed 2", false, 2, 0x200000 },
    { "speed 3", false, 3, 0x300000 },
    { "speed 4 leaves the field 0", false, 4, 0 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchBed     B;
    PchPolicy  P;
    Put32 (P.B ("sata"), 0x1C, BIT0);
    Put32 (P.B ("sata"), 0x20, 0);
    Put32 (P.B ("sata"), 0x24, R.Speed);
    // In these port words bit 1 is hot-plug, bit 2 the presence switch, bit 3 external and bit 6
    // DEVSLP; bit 0 is set for all three ports.
    Put32 (P.B ("sata"), 0x28, BIT0 | BIT1 | BIT2);
    Put32 (P.B ("sata"), 0x2C, BIT0 | BIT1 | BIT3);
    Put32 (P.B ("sata"), 0x30, BIT0 | BIT6);
    Put32 (P.B ("sata"), 0x48, BIT9 | BIT13);                // 0x40; bit 13 only in RAID mode
    if (R.Remap) {
      // Entry 1 and not entry 0, so a check that looks only at the first of the three entries
      // would miss the remap.
      P.B ("sata")[0x4C + 12] |= 1;
    }
    B.Boot (P);

    auto      &A   = B.Sata.Abar ();
    // Worked out from the model's reset value the way the module has to do it: clear some bits,
    // set others, then replace bits 20-23 with the speed field. Remap additionally drops bit 6.
    uint32_t  Cap  = (emu::PchSata::kCapReset & 0xE3FD9FDFu) | 0x10000000u | 0x08000000u | 0x20u | 0x6000u;
    Cap = (Cap & 0xFF0FFFFFu) | 0x1008000u | R.SpeedField;
    if (R.Remap) {
      Cap &= ~0x40u;
    }
    EXPECT_EQ (A.Get32 (0x00), Cap);
    EXPECT_EQ (A.Get32 (0x0C), 7u);
    EXPECT_EQ (A.Get32 (0x24) & 0x3C, 0x3Cu);
    // All three ports share 0x04000002. Port 0 adds bits 18 and 19 for hot-plug and the presence
    // switch. Port 1 adds only bit 21 for external: its hot-plug bit 18 stays clear although the
    // policy asks for both.
    EXPECT_EQ (A.Get32 (0x100 + 0x18), 0x040C0002u);
    EXPECT_EQ (A.Get32 (0x180 + 0x18), 0x04200002u);
    EXPECT_EQ (A.Get32 (0x200 + 0x18), 0x04000002u);
    EXPECT_EQ (A.Get32 (0x100 + 0x44), 0u);
    EXPECT_EQ (A.Get32 (0x200 + 0x44), 0x1F388002u);
    // Policy bit 9 arrives here as bit 6. Bit 13 is set as well but leaves nothing, because the
    // controller is not in RAID mode.
    EXPECT_EQ (A.Get32 (0xC8) & 0xFFFF, 0x40u);
    // Remap gives the class bits 0x26 and skips the ABAR + 0xA4 write.
    EXPECT_EQ (B.Sata.Function ()->Get8 (0x9C), R.Remap ? 0x26 : 0x30);
    EXPECT_EQ (A.Get32 (0xA4), R.Remap ? 0u : 0xF0000u);
  }
}

TEST (PchSata, LaneTuningOnTheSataLanes)
{
  PchBed     B;
  PchPolicy  P;
  Put32 (P.B ("sata"), 0x1C, BIT0 | BIT1);
  auto  *Phy = B.Bed.Machine.SidebandFile (0xA9);
  // LP SATA ports 0-2 on lanes 10, 11 and 15 of the PHY at 0xA9 (lane 10 first).
  for (uint32_t Base : { 0x000u, 0x200u, 0xA00u }) {
    // Presets that make the touched bits visible. All ones show which bits are cleared at 0x20,
    // and the 0x123456 at 0x150 shows that only the top byte is replaced, 0x05 by 0x08.
    Phy->Set32 (Base + 0x20, 0xFFFFFFFF);
    Phy->Set32 (Base + 0x150, 0x05123456);
  }
  // The lanes are 0x200 apart counted from lane 10, so lane 12 is at 0x400. It starts with the
  // same top byte as the others and has to keep it.
  Phy->Set32 (0x400 + 0x150, 0x05000000);                  // lane 12: not SATA
  B.Boot (P);
  for (uint32_t Base : { 0x000u, 0x200u, 0xA00u }) {
    EXPECT_EQ (Phy->Get32 (Base + 0x20), 0xF0EAFFFFu) << Base;
    EXPECT_EQ (Phy->Get32 (Base + 0x150), 0x08123456u) << Base;
  }
  EXPECT_EQ (Phy->Get32 (0x400 + 0x150), 0x05000000u);
}

// ---------------------------------------------------------------------------
// End of PEI
// ---------------------------------------------------------------------------

TEST (PchEndOfPei, NormalAndS3Boots)
{
  struct Row {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    uint32_t       P2sbOptions;
    uint32_t       PmOptions2;
    // E3 and S3Programmed are the P2SB results at config 0xE3 and 0xCC, and PwrmFc tells whether
    // PWRM + 0xFC gets its 2. On S3, policy bit 0 holds back the first and bit 2 the second, each
    // without affecting the other.
    bool           E3, S3Programmed, PwrmFc;
  } const  Rows[] = {
    { "normal boot", BOOT_WITH_FULL_CONFIGURATION, 0, 0, false, false, true },
    { "S3, P2SB bits 0 and 2 clear", BOOT_ON_S3_RESUME, 0, 0, true, true, true },
    { "S3, P2SB bit 0 set", BOOT_ON_S3_RESUME, BIT0, 0, false, true, true },
    { "S3, P2SB bit 2 set", BOOT_ON_S3_RESUME, BIT2, 0, true, false, true },
    { "PM bit 14 keeps 0xFC", BOOT_WITH_FULL_CONFIGURATION, 0, BIT14, false, false, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchBed     B (true, R.Mode);
    PchPolicy  P;
    Put32 (P.B ("p2sb"), 0x1C, R.P2sbOptions);
    Put32 (P.B ("pm"), 0x24, R.PmOptions2);
    if (R.Mode == BOOT_ON_S3_RESUME) {
      // The USB port disables the normal boot left (S3 programs them again).
      B.Xhci.Registers ().Set32 (emu::PchXhci::kUsb2Disables, (1u << 1) | (1u << 3));
      B.Xhci.Registers ().Set32 (emu::PchXhci::kUsb3Disables, 1u << 2);
    }
    B.Boot (P);
    // Set after the boot and before the end of PEI, so that what is checked below is the work of
    // the end-of-PEI steps alone.
    B.Acpi.SetPowerFailure (true);
    B.Pmc.SetWatchdog (0x0000E000u | 29);             // left running by an earlier stage
    // Codes () returns the whole history on every call, so the count taken here is what separates
    // the end-of-PEI codes from those of the boot.
    size_t  Before = B.Codes ().size ();

    B.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);

    auto  Codes = B.Codes ();
    EXPECT_EQ (std::vector<uint32_t> (Codes.begin () + Before, Codes.end ()),
               (std::vector<uint32_t> { 0x40, 0x41, 0x42, 0x4D, 0x47 }));
    // The power-failure status (write 1 to clear) is left for the OS.
    EXPECT_EQ (B.Fn (31, 2)->Get8 (0xA4) & 0x02, 0x02);
    EXPECT_EQ (B.Fn (31, 2)->Get32 (0xAC) & 0x01000000, 0x01000000u);
    EXPECT_EQ (B.Pwrm (0xFC), R.PwrmFc ? 2u : 0u);
    // The P2SB function has to end up hidden. The model's registers can still be read after that,
    // which the next two checks depend on.
    EXPECT_TRUE (B.Fn (31, 1)->Hidden ());
    EXPECT_EQ ((B.Fn (31, 1)->Get8 (0xE3) & 0x80) != 0, R.E3);
    EXPECT_EQ ((B.Fn (31, 1)->Get32 (0xCC) & 0x60) != 0, R.S3Programmed);
    // On S3 the watchdog is stopped.
    EXPECT_EQ ((B.Pmc.Watchdog () & 0xC000) == 0, R.Mode == BOOT_ON_S3_RESUME);
  }
}

TEST (PchEndOfPei, WithoutThePreMemoryPolicyOnlyTheFirstCode)
{
  PchBed     B;
  PchPolicy  P;
  // Leaves out the pre-memory policy. The end-of-PEI work then posts 0x40 and goes no further, so
  // the P2SB function also stays visible.
  B.Boot (P, false);
  size_t  Before = B.Codes ().size ();
  B.Bed.Core.EndOfPei ();
  auto  Codes = B.Codes ();
  EXPECT_EQ (std::vector<uint32_t> (Codes.begin () + Before, Codes.end ()), std::vector<uint32_t> { 0x40 });
  EXPECT_FALSE (B.Fn (31, 1)->Hidden ());
}

}  // namespace
