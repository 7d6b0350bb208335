/** @file
  The host-bridge (system agent) step before memory: places the register
  windows, publishes the host-bridge HOBs for memory initialisation and the
  post-memory module, writes the DMI pre-settings and the switchable-
  graphics data, runs the DMI and PEG set-up on desktop and halo parts,
  detects the display, sets up the integrated graphics, hands over the
  overclocking block and chooses the MMIO size below 4 GB.
**/
#include "CpuPreMem.h"
#include "SystemAgent.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PreMemoryPolicy.h>

// PCI Express library addresses for function 0 of a bus 0 device. They go to the PciExpress
// accessors. The registers inside the MCHBAR and DMIBAR windows are plain memory addresses and
// need the Mmio accessors instead.
#define HOST_BRIDGE_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, Register)
#define IGD_CONFIG(Register)          PCI_EXPRESS_LIB_ADDRESS (0, IGD_DEVICE, 0, Register)

// Switchable-graphics block: one 0x18-byte source record per slot.
#define SG_SLOT_SOURCE(Slot)          (0x1C + 0x18 * (Slot))
// The offsets up to SG_SOURCE_KIND count from the start of a slot's record, while SG_MODE and
// those after it count from the start of the block. Records start at 0x1C, 0x34 and 0x4C, so a
// fourth would begin at 0x64, on top of SG_MODE.
#define SG_SOURCE_POWER_EXPANDER      0x00
#define SG_SOURCE_POWER_LEVEL         0x01
#define SG_SOURCE_POWER_PAD           0x04
#define SG_SOURCE_RESET_EXPANDER      0x08
#define SG_SOURCE_RESET_LEVEL         0x09
#define SG_SOURCE_RESET_PAD           0x0C
#define SG_SOURCE_OPTION              0x10
#define SG_SOURCE_KIND                0x14
#define SG_MODE                       0x64
#define SG_OPTION                     0x65
#define SG_SLOT_SETTING               0x66
#define SG_KIND_PADS_DIRECT           1       // pads given by number, not only through an expander

// CPU_EARLY_BLOCK +0x24 and CPU_TXT_EARLY_BLOCK +0x24.
#define CPU_OPTION_PRMRR              BIT0
#define CPU_OPTION_TXT                BIT2
// Overrides CPU_OPTION_PRMRR: with both bits set, as in an option value of 0x9, no region size is
// published.
#define CPU_OPTION_NO_PRMRR_REGION    BIT3
#define CPU_TXT_MEMORY_SIZE           0x24

// MMIO sizes below 4 GB, in MB.
#define MMIO_SIZE_FALLBACK            0x400
// 0xF00 MB is 3840 MB, which leaves 256 MB below 4 GB outside the MMIO range.
#define MMIO_SIZE_MAX                 0xF00

// Opens one register window: the low half takes the base with its enable bit, the high half takes
// zero, so a window always lies below 4 GB. Config tells what LowAddress is: a PCI Express library
// address when TRUE, a memory address when FALSE. A wrong flag would send the write elsewhere.
STATIC
VOID
WriteWindow (
  IN UINTN   LowAddress,
  IN UINT32  Base,
  IN BOOLEAN Config
  )
{
  if (Config) {
    PciExpressWrite32 (LowAddress, Base | HOST_BRIDGE_BAR_ENABLE);
    PciExpressWrite32 (LowAddress + 4, 0);
  } else {
    MmioWrite32 (LowAddress, Base | HOST_BRIDGE_BAR_ENABLE);
    MmioWrite32 (LowAddress + 4, 0);
  }
}

// MCHBAR has to come first, because the GDXC and EDRAM base registers are themselves located in
// the window it opens. RunSaEarlySteps calls this ahead of its accesses through DmiBar and MchBar.
VOID
EFIAPI
ProgramHostBridgeBars (
  IN SA_MISC_EARLY_BLOCK  *SaMisc
  )
{
  WriteWindow (HOST_BRIDGE_CONFIG (HOST_BRIDGE_MCHBAR), SaMisc->MchBar, TRUE);
  WriteWindow (HOST_BRIDGE_CONFIG (HOST_BRIDGE_DMIBAR), SaMisc->DmiBar, TRUE);
  WriteWindow (HOST_BRIDGE_CONFIG (HOST_BRIDGE_EPBAR), SaMisc->EpBar, TRUE);
  WriteWindow (SaMisc->MchBar + MCHBAR_GDXCBAR, SaMisc->GdxcBar, FALSE);
  // The EDRAM window is opened only on processors that report the feature in bit 57 of the MSR; on
  // others its register is left alone.
  if ((AsmReadMsr64 (MSR_PLATFORM_INFO) & PLATFORM_INFO_EDRAM) != 0) {
    WriteWindow (SaMisc->MchBar + MCHBAR_EDRAMBAR, SaMisc->EdramBar, FALSE);
  }
}

/**
  Creates a GUID HOB of Length bytes (header included) with its data zeroed.
**/
STATIC
VOID *
CreateZeroedGuidHob (
  IN CONST EFI_GUID  *Guid,
  IN UINT16          Length
  )
{
  // Starts as NULL so that the check after the call also catches a service that reports success
  // without giving a HOB.
  EFI_HOB_GUID_TYPE  *Hob = NULL;

  if (EFI_ERROR (PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, Length, (VOID **)&Hob)) || (Hob == NULL)) {
    return NULL;
  }

  CopyGuid (&Hob->Name, Guid);
  // The HOB service fills in only the generic header, so the data must be cleared here. Later code
  // counts on it: fields that are skipped read as zero. Length must be at least the size of the
  // GUID HOB header, or the subtraction would wrap.
  ZeroMem (Hob + 1, Length - sizeof (EFI_HOB_GUID_TYPE));
  // The pointer is to the HOB header, not to the data behind it, so the structures cast from it
  // must begin with that header.
  return Hob;
}

/**
  Size in MB of the processor-reserved region: the policy's size code
  rounded up to whole MB and to an even count.
**/
STATIC
UINT8
PrmrrRegionSize (
  IN UINT16  Code
  )
{
  // The upper six bits count whole units and the remainder adds one, or two from 0x200 up; the
  // step below then makes the sum even. Code 0x400 gives 1 + 1 = 2, and 0x600 gives 1 + 2 = 3,
  // hence 4. The largest code, 0xFFFF, gives 63 + 2 = 65, hence 66, which fits the 8-bit result.
  UINT32  Size = (UINT32)(Code >> 10) + (((Code & 0x3FF) < 0x200) ? 1 : 2);

  if ((Size & 1) != 0) {
    Size++;
  }

  return (UINT8)Size;
}

// Success is returned even if a HOB could not be created, so a caller has to test each returned
// pointer for NULL before using it. The sizes of the two reserved regions come from the CPU and
// TXT policy blocks; without those blocks they stay zero.
EFI_STATUS
EFIAPI
BuildSaEarlyHobs (
  IN  SA_MISC_EARLY_BLOCK       *SaMisc,
  OUT HOST_BRIDGE_SETTINGS_HOB  **SettingsHob,
  OUT HOST_BRIDGE_DATA_HOB      **DataHob,
  OUT PEG_LINK_HOB              **PegLinkHob
  )
{
  HOST_BRIDGE_SETTINGS_HOB  *Settings;
  HOST_BRIDGE_DATA_HOB      *Data;
  PEG_LINK_HOB              *PegLink;
  // The pointers start as NULL because the status of the searches is not looked at: a pointer that
  // is still NULL afterwards stands for a missing block.
  POLICY_BLOCK_TABLE        *Table   = NULL;
  CPU_EARLY_BLOCK           *Cpu     = NULL;
  CPU_TXT_EARLY_BLOCK       *CpuTxt  = NULL;

  Settings = (HOST_BRIDGE_SETTINGS_HOB *)CreateZeroedGuidHob (&gHostBridgeSettingsHobGuid, sizeof (HOST_BRIDGE_SETTINGS_HOB));
  PegLink  = (PEG_LINK_HOB *)CreateZeroedGuidHob (&gPegLinkHobGuid, sizeof (PEG_LINK_HOB));
  Data     = (HOST_BRIDGE_DATA_HOB *)CreateZeroedGuidHob (&gHostBridgeDataHobGuid, sizeof (HOST_BRIDGE_DATA_HOB));

  if (Settings != NULL) {
    Settings->MiscSetting = SaMisc->HostBridgeSetting;
  }

  if (!EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table)) && (Table != NULL)) {
    FindPolicyBlock (Table, &gCpuEarlyBlockGuid, (VOID **)&Cpu);
    FindPolicyBlock (Table, &gCpuTxtEarlyBlockGuid, (VOID **)&CpuTxt);
  }

  if (Data != NULL) {
    // Both entries get their kind even if their size stays zero, so a reader that searches by kind
    // finds the entry and sees an empty region.
    Data->Reserved[0].Kind = HOST_BRIDGE_RESERVED_TXT;
    Data->Reserved[1].Kind = HOST_BRIDGE_RESERVED_PRMRR;
    if (Cpu != NULL) {
      if (((Cpu->Options & CPU_OPTION_TXT) != 0) && (CpuTxt != NULL)) {
        // Bytes become whole MB: 0x00800000 gives 8, and anything under 1 MB gives 0. The field
        // has 8 bits, so it can hold up to 255 MB. The source is addressed by byte offset, hence
        // the unaligned read.
        Data->Reserved[0].SizeMb = (UINT8)(ReadUnaligned32 ((UINT32 *)((UINT8 *)CpuTxt + CPU_TXT_MEMORY_SIZE)) >> 20);
      }

      if (((Cpu->Options & CPU_OPTION_PRMRR) != 0) && ((Cpu->Options & CPU_OPTION_NO_PRMRR_REGION) == 0)) {
        Data->Reserved[1].SizeMb = PrmrrRegionSize (Cpu->Reserved20);
      }
    }
  }

  *SettingsHob = Settings;
  *DataHob     = Data;
  *PegLinkHob  = PegLink;
  return EFI_SUCCESS;
}

// Relies on BuildSaEarlyHobs having published the data HOB, which it looks up in the HOB list.
// Without that HOB the copy is skipped, but the subsystem ID is still programmed.
VOID
EFIAPI
CopySwitchableGraphicsData (
  IN SA_MISC_EARLY_BLOCK              *SaMisc,
  IN SWITCHABLE_GRAPHICS_EARLY_BLOCK  *SwitchableGraphics
  )
{
  HOST_BRIDGE_DATA_HOB  *Data;
  CONST UINT8           *Sg = (CONST UINT8 *)SwitchableGraphics;

  Data = (HOST_BRIDGE_DATA_HOB *)GetFirstGuidHob (&gHostBridgeDataHobGuid);
  if (Data != NULL) {
    Data->DisplayMode           = SaMisc->DisplayMode;
    Data->DelayAfterPowerEnable = SaMisc->Reserved48;
    Data->DelayAfterHoldReset   = SaMisc->Reserved4A;
    Data->SwitchableMode        = Sg[SG_MODE];
    Data->SwitchableOption      = Sg[SG_OPTION];
    // The kinds are copied for all slots first, since the next loop reads the copied kind to
    // decide what else a slot needs.
    for (UINT32 Slot = 0; Slot < HOST_BRIDGE_SWITCHABLE_SLOT_COUNT; Slot++) {
      Data->Slot[Slot].Kind = Sg[SG_SLOT_SOURCE (Slot) + SG_SOURCE_KIND];
    }

    for (UINT32 Slot = 0; Slot < HOST_BRIDGE_SWITCHABLE_SLOT_COUNT; Slot++) {
      SWITCHABLE_GRAPHICS_SLOT  *Target = &Data->Slot[Slot];
      CONST UINT8               *Source = Sg + SG_SLOT_SOURCE (Slot);

      // Kind 0 marks an unused slot. Its pads, option and slot setting keep the zeros from the
      // creation of the HOB.
      if (Target->Kind == 0) {
        continue;
      }

      Target->PowerPad.Expander    = Source[SG_SOURCE_POWER_EXPANDER];
      Target->PowerPad.ActiveLevel = Source[SG_SOURCE_POWER_LEVEL];
      Target->ResetPad.Expander    = Source[SG_SOURCE_RESET_EXPANDER];
      Target->ResetPad.ActiveLevel = Source[SG_SOURCE_RESET_LEVEL];
      Data->SlotSetting[Slot]      = Sg[SG_SLOT_SETTING + Slot];
      // Other non-zero kinds keep pad numbers and option at zero, though their expander and active
      // level have been copied above.
      if (Target->Kind == SG_KIND_PADS_DIRECT) {
        Target->PowerPad.Pad = ReadUnaligned32 ((CONST UINT32 *)(Source + SG_SOURCE_POWER_PAD));
        Target->ResetPad.Pad = ReadUnaligned32 ((CONST UINT32 *)(Source + SG_SOURCE_RESET_PAD));
        Target->Option       = ReadUnaligned32 ((CONST UINT32 *)(Source + SG_SOURCE_OPTION));
      }
    }
  }

  // Zero means that the policy gives no ID, and the register is left as it is. Otherwise the ID is
  // ORed in, so bits already set there remain set.
  if (SaMisc->IgdSubsystemId != 0) {
    PciExpressOr16 (IGD_CONFIG (IGD_SUBSYSTEM), SaMisc->IgdSubsystemId);
  }
}

// Turns the decoded MMIO total, in bytes, into a window size in MB, then applies the policy's
// adjustment. For example 0x12000000 (288 MB) falls in the step from 0x10000000 and gives 0x700,
// that is 1792 MB.
UINT16
EFIAPI
ChooseMmioSize (
  IN UINT64  DecodedMmio,
  IN UINT16  Adjustment
  )
{
  UINT16  Size;

  // The limits are tested from the largest down, so the first match is the right step; each step
  // of 256 MB adds another 256 MB to the window.
  if (DecodedMmio >= 0x40000000) {
    Size = 0xA00;
  } else if (DecodedMmio >= 0x30000000) {
    Size = 0x900;
  } else if (DecodedMmio >= 0x20000000) {
    Size = 0x800;
  } else if (DecodedMmio >= 0x10000000) {
    Size = 0x700;
  } else {
    Size = 0x600;
  }

  // The sum is cut to 16 bits, so a two's-complement adjustment can shrink the window: 0x700 +
  // 0xFF00 gives 0x600.
  Size = (UINT16)(Size + Adjustment);
  // A result of zero or above the maximum is replaced, not clamped: 0xA00 + 0x600 = 0x1000 ends as
  // 0x400, not as 0xF00.
  if ((Size == 0) || (Size > MMIO_SIZE_MAX)) {
    Size = MMIO_SIZE_FALLBACK;
  }

  return Size;
}

// Runs the whole step in a fixed order, with a POST code before most stages to show where a boot
// stopped. Policy lookups come first, so a missing table or required block returns EFI_NOT_FOUND
// before a host-bridge register is touched.
EFI_STATUS
EFIAPI
RunSaEarlySteps (
  VOID
  )
{
  POLICY_BLOCK_TABLE               *Table = NULL;
  SA_MISC_EARLY_BLOCK              *SaMisc = NULL;
  GRAPHICS_EARLY_BLOCK             *Graphics = NULL;
  VOID                             *Memory = NULL;
  PCIE_PEG_EARLY_BLOCK             *PciePeg = NULL;
  SWITCHABLE_GRAPHICS_EARLY_BLOCK  *Switchable = NULL;
  VOID                             *MemoryPlatform = NULL;
  SA_OVERCLOCKING_EARLY_BLOCK      *Overclocking = NULL;
  HOST_BRIDGE_SETTINGS_HOB         *SettingsHob;
  HOST_BRIDGE_DATA_HOB             *DataHob;
  PEG_LINK_HOB                     *PegLinkHob;
  // The totals and the display kind must start at zero and DISPLAY_NONE: the detection calls take
  // them as input as well as output and may be skipped altogether.
  UINT32                           PchMmio     = 0;
  UINT32                           PegMmio     = 0;
  UINT32                           IgdMmio     = 0;
  UINT32                           DisplayKind = DISPLAY_NONE;
  UINT8                            PchLegacyRom = 0;
  UINT8                            PegLegacyRom = 0;
  UINT32                           Signature;
  UINT8                            SkuClass;
  BOOLEAN                          DesktopOrHalo;

  IoWrite8 (POST_CODE_PORT, 0x00);
  Signature     = ReadCpuSignature ();
  SkuClass      = ClassifyCpuSku ();
  DesktopOrHalo = IsDesktopOrHaloCpu (Signature);

  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table)) || (Table == NULL)) {
    return EFI_NOT_FOUND;
  }

  //
  // The policy module always provides these blocks; a table without one of
  // the blocks this step reads is not one to program the host bridge from.
  //
  FindPolicyBlock (Table, &gSaMiscEarlyBlockGuid, (VOID **)&SaMisc);
  FindPolicyBlock (Table, &gGraphicsEarlyBlockGuid, (VOID **)&Graphics);
  FindPolicyBlock (Table, &gMemoryBlockGuid, &Memory);
  FindPolicyBlock (Table, &gPciePegEarlyBlockGuid, (VOID **)&PciePeg);
  FindPolicyBlock (Table, &gSwitchableGraphicsEarlyBlockGuid, (VOID **)&Switchable);
  FindPolicyBlock (Table, &gMemoryPlatformBlockGuid, &MemoryPlatform);
  FindPolicyBlock (Table, &gSaOverclockingEarlyBlockGuid, (VOID **)&Overclocking);
  if ((SaMisc == NULL) || (Graphics == NULL) || (PciePeg == NULL) || (Switchable == NULL) || (Overclocking == NULL)) {
    return EFI_NOT_FOUND;
  }

  IoWrite8 (POST_CODE_PORT, 0x06);
  ProgramHostBridgeBars (SaMisc);

  IoWrite8 (POST_CODE_PORT, 0x08);
  // The HOBs must exist before the switchable-graphics copy, which finds the data HOB by its GUID,
  // and before the option ROM result is stored.
  BuildSaEarlyHobs (SaMisc, &SettingsHob, &DataHob, &PegLinkHob);

  IoWrite8 (POST_CODE_PORT, 0x0A);
  // These writes go through the DMI window opened by ProgramHostBridgeBars and are done before the
  // link set-up on desktop and halo parts.
  MmioWrite32 (SaMisc->DmiBar + DMIBAR_D64, DMIBAR_PRESET_VALUE);
  MmioWrite32 (SaMisc->DmiBar + DMIBAR_D68, DMIBAR_PRESET_VALUE);

  if (DesktopOrHalo) {
    IoWrite8 (POST_CODE_PORT, 0x10);
    InitializeDmiLink (PciePeg);
  }

  IoWrite8 (POST_CODE_PORT, 0x1F);
  ProgramDmiRegisterA8 (PciePeg);

  PciExpressOr16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC), GGC_IGD_VGA_DISABLE);

  IoWrite8 (POST_CODE_PORT, 0x20);
  CopySwitchableGraphicsData (SaMisc, Switchable);

  if (DesktopOrHalo) {
    IoWrite8 (POST_CODE_PORT, 0x30);
    InitializePegPorts (PciePeg, SaMisc);
  } else if ((SkuClass == CPU_SKU_U_CLASS) || (SkuClass == CPU_SKU_Y_CLASS)) {
    IoWrite8 (POST_CODE_PORT, 0x3F);
  }

  IoWrite8 (POST_CODE_PORT, 0x40);
  ConfigureDmiVirtualChannels (PciePeg);

  // When detection is skipped, the kind stays DISPLAY_NONE, both totals stay zero and the ROM flag
  // in the settings HOB keeps its zero.
  if ((SaMisc->Reserved4C & SA_MISC_SKIP_DISPLAY_DETECTION) == 0) {
    BOOLEAN  CheckRom = (SaMisc->Reserved4C & SA_MISC_CHECK_DISPLAY_ROM) != 0;

    IoWrite8 (POST_CODE_PORT, 0x42);
    // The PCH side is searched first. The same kind variable then goes to the PEG search and on to
    // the integrated graphics, so each later step sees what was found before it; swapping the
    // calls changes that input.
    DetectPchAttachedDisplay (&PchMmio, &DisplayKind, SaMisc->MmioBase, SaMisc->MmioLimit, CheckRom, &PchLegacyRom);
    IoWrite8 (POST_CODE_PORT, 0x44);
    DetectPegAttachedDisplay (&DisplayKind, (UINT8)GRAPHICS_PRIMARY_DISPLAY (Graphics->Options), &PegMmio,
                              SaMisc->MmioBase, SaMisc->MmioLimit, CheckRom, &PegLegacyRom);
    if (SettingsHob != NULL) {
      SettingsHob->LegacyOnlyDisplayRom = ((PchLegacyRom != 0) || (PegLegacyRom != 0)) ? 1 : 0;
    }
  }

  IoWrite8 (POST_CODE_PORT, 0x50);
  InitializeIntegratedGraphics (Graphics, &DisplayKind, &IgdMmio);

  IoWrite8 (POST_CODE_PORT, 0x52);
  ApplySaOverclocking (Overclocking);

  //
  // The totals are added in 64 bits: decoded MMIO of 4 GB or more must pick
  // the largest window, not wrap to a small sum.
  //
  if (SaMisc->MmioSize == 0) {
    // A size set by the policy is kept. Otherwise the result is stored in the policy block itself,
    // where later readers of the block find it. Totals of 0x11000000 for PEG and as much for the
    // integrated graphics add up to 0x22000000 and choose 0x800.
    SaMisc->MmioSize = ChooseMmioSize ((UINT64)PegMmio + IgdMmio + PchMmio, SaMisc->MmioSizeAdjustment);
  }

  // The register holds the enable bit along with the base, so the bit is masked off before the
  // value serves as an address. Reading the low half is enough, as the high half was written as
  // zero.
  UINT32  MchBar = PciExpressRead32 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_MCHBAR)) & ~(UINT32)HOST_BRIDGE_BAR_ENABLE;
  MmioOr32 (MchBar + MCHBAR_6008, MCHBAR_6008_SET);
  MmioOr32 (MchBar + MCHBAR_701C, MCHBAR_701C_SET);

  IoWrite8 (POST_CODE_PORT, 0x7F);
  return EFI_SUCCESS;
}
