/** @file
  The host-bridge (system agent) step before memory: its register windows,
  the HOBs it publishes, the display detection by a walk of the PCI
  hierarchy behind the PCH and PEG root ports, and the integrated graphics
  device with its stolen memory.
**/
#ifndef SILICON_INIT_PRE_MEM_SYSTEM_AGENT_H_
#define SILICON_INIT_PRE_MEM_SYSTEM_AGENT_H_

#include "SiliconInitPreMemPeiImpl.h"

#include <Guid/HostBridgeHobs.h>
#include <Guid/PreMemPolicyBlocks.h>

// ---------------------------------------------------------------------------
// Host bridge (0:0.0) configuration registers.
// ---------------------------------------------------------------------------
#define HOST_BRIDGE_EPBAR             0x40
// The window registers are 64 bits wide: the base and its enable bit are in the dword at this
// offset, the upper address half is in the dword 4 bytes further on.
#define HOST_BRIDGE_MCHBAR            0x48
#define HOST_BRIDGE_GGC               0x50
#define HOST_BRIDGE_DEVEN             0x54
#define HOST_BRIDGE_DMIBAR            0x68
// Shares the register with the base address, so it is ORed in on a write and must be masked off
// when the base is read back.
#define HOST_BRIDGE_BAR_ENABLE        BIT0

#define GGC_IGD_VGA_DISABLE           BIT1
#define GGC_GTT_SIZE_MASK             0x00C0
// The masked field is moved down by this count: 0x00C0 >> 6 gives 3, the largest code the two bits
// can hold.
#define GGC_GTT_SIZE_SHIFT            6
// An 8-bit stolen-memory code moved up by 8 fills bits 8 to 15, the upper byte of the 16-bit
// register.
#define GGC_STOLEN_SHIFT              8
// Leaves out bit 1, the VGA disable, and both size fields, so a mask with this value drops exactly
// those.
#define GGC_KEEP_ON_DISABLE           0x003D      // bits 0 and 2-5
#define DEVEN_PEG_FUNCTIONS           0x0E        // bits 1-3: 0:1.2, 0:1.1, 0:1.0
#define DEVEN_IGD                     BIT4

// Registers in the MCHBAR window.
#define MCHBAR_GDXCBAR                0x5420
#define MCHBAR_EDRAMBAR               0x5408
#define MCHBAR_6008                   0x6008
// Bits 31 and 3 to 7. This and the 701C value are ORed into their registers, so the other bits
// keep what they held.
#define MCHBAR_6008_SET               0x800000F8U
#define MCHBAR_701C                   0x701C
#define MCHBAR_701C_SET               0x00400000U

// DMI pre-settings (DMIBAR window).
#define DMIBAR_D64                    0xD64
#define DMIBAR_D68                    0xD68
// Written as a whole dword to both D64 and D68, replacing their former contents.
#define DMIBAR_PRESET_VALUE           0x02070200U

#define MSR_PLATFORM_INFO             0xCE
// The constant has to be 64 bits wide, because bit 57 lies outside a 32-bit integer.
#define PLATFORM_INFO_EDRAM           (1ULL << 57)

// SKU classes of ClassifyCpuSku.
#define CPU_SKU_U_CLASS               0
// RunSaEarlySteps does not choose the DMI and PEG set-up by this class but by IsDesktopOrHaloCpu;
// it uses the U and Y classes only to pick a POST code.
#define CPU_SKU_DESKTOP               1
#define CPU_SKU_Y_CLASS               2

// ---------------------------------------------------------------------------
// PCI configuration space of the walk.
// ---------------------------------------------------------------------------
#define PCI_VENDOR_ID                 0x00
// A configuration read from an absent function returns all ones, so this vendor ID means that
// nothing answers there.
#define PCI_NO_DEVICE                 0xFFFF
// A 16-bit read here takes the sub-class from 0x0A and the base class from 0x0B, which is why a
// PCI bridge compares as 0x0604 and a VGA controller as 0x0300.
#define PCI_CLASS_CODE                0x0A        // 16 bits: base class high, sub-class low
#define PCI_BASE_CLASS                0x0B
#define PCI_HEADER_TYPE               0x0E
// If the bit is clear in function 0, the device has no further functions to look for.
#define PCI_MULTI_FUNCTION            BIT7
#define PCI_FIRST_BAR                 0x10
// The last of six BARs in an ordinary device header. A bridge header has only two, at 0x10 and
// 0x14; from 0x18 on it holds its bus numbers.
#define PCI_LAST_BAR                  0x24
#define PCI_BAR_IO                    BIT0
#define PCI_BAR_TYPE_MASK             0x6
// A BAR of this type uses the following dword as its upper half, so a walk over the BARs has to
// step 8 bytes past it instead of 4.
#define PCI_BAR_TYPE_64               0x4
// The flag bits of a memory BAR must be removed before its size is worked out. A read-back of
// 0xF000000C becomes 0xF0000000, and its two's complement is 0x10000000, or 256 MB.
#define PCI_BAR_FLAGS                 0xF
#define PCI_BUS_NUMBERS               0x18        // primary, secondary, subordinate
#define PCI_SECONDARY_BUS             0x19
#define PCI_SUBORDINATE_BUS           0x1A
// One dword with the base in the low half and the limit in the high half, each giving address bits
// 31 to 20 in its bits 15 to 4. A window from 0xD0000000 to 0xD01FFFFF is 0xD010D000.
#define PCI_MEMORY_WINDOW             0x20        // bridge memory base and limit
#define PCI_EXPANSION_ROM             0x30
#define PCI_EXPANSION_ROM_ENABLE      BIT0
// Option ROM addresses have a granularity of 2 KB; the bits below, with the enable bit among them,
// are not part of the address.
#define PCI_EXPANSION_ROM_MASK        0xFFFFF800U
#define PCI_BRIDGE_CONTROL            0x3E
#define BRIDGE_CONTROL_ISA            0x0004
#define BRIDGE_CONTROL_VGA            0x0018      // VGA enable and VGA 16-bit decode

#define PCI_CLASS_BRIDGE              0x06
#define PCI_CLASS_PCI_BRIDGE          0x0604
#define PCI_CLASS_VGA                 0x0300
// The class of VGA devices that predate the class codes, so a search for 0x0300 alone would miss
// them.
#define PCI_CLASS_OLD_VGA             0x0001

#define PEG_DEVICE                    1
#define PEG_FUNCTION_COUNT            3
#define PEG_SLOT_STATUS               0xBA
#define PEG_PRESENCE_DETECT           BIT6

#define IGD_DEVICE                    2
#define IGD_GTTMMADR                  0x10
#define IGD_GMADR                     0x18
#define IGD_SUBSYSTEM                 0x2E
#define IGD_APERTURE_SIZE             0x62
#define IGD_COMMAND_DECODE            0x0006      // memory space and bus master

// Graphics options (GRAPHICS_EARLY_BLOCK +0x1C).
#define GRAPHICS_PRIMARY_DISPLAY(o)   ((o) & 0x7)
// The options are packed without gaps: primary display in bits 0 to 2, internal graphics in 3 and
// 4, stolen memory in 5 to 12, panel VDD in 13, aperture in 14 to 20. The value 0x404B reads as
// primary display 3, internal graphics 1, stolen code 2 and aperture code 1.
#define GRAPHICS_INTERNAL(o)          (((o) >> 3) & 0x3)
#define GRAPHICS_STOLEN_CODE(o)       (((o) >> 5) & 0xFF)
#define GRAPHICS_PANEL_VDD_ON         BIT13
#define GRAPHICS_APERTURE_CODE(o)     (((o) >> 14) & 0x7F)
// Clears bits 5 to 12, the field read by GRAPHICS_STOLEN_CODE, so that a new code can be ORed in.
// If that field moves, this mask must move with it.
#define GRAPHICS_STOLEN_CODE_CLEAR    0xFFFFE01FU
#define INTERNAL_GRAPHICS_ON          1

// GTT MMIO registers (from the programmed GTT MMIO base).
#define GTT_PANEL_POWER_STATUS        0xC7200
// Bits 27 to 29 of the status register.
#define PANEL_POWER_ON_BITS           0x38000000U
#define GTT_PANEL_POWER_CONTROL       0xC7204
#define PANEL_VDD_OVERRIDE            BIT3
#define GTT_12482C                    0x12482C
#define GTT_1300B4                    0x1300B4
#define GTT_4F074                     0x4F074
#define PCH_STRAP_GRAPHICS            0xC4

// Display kinds.
#define DISPLAY_NONE                  0
#define DISPLAY_PEG                   1
#define DISPLAY_PCH                   2

// SA_MISC_EARLY_BLOCK +0x4C.
#define SA_MISC_SKIP_DISPLAY_DETECTION  BIT0
#define SA_MISC_CHECK_DISPLAY_ROM       BIT3

EXTERN_C_BEGIN

// ----- SystemAgent.cpp -----
VOID       EFIAPI ProgramHostBridgeBars (IN SA_MISC_EARLY_BLOCK *SaMisc);
EFI_STATUS EFIAPI BuildSaEarlyHobs (IN SA_MISC_EARLY_BLOCK *SaMisc, OUT HOST_BRIDGE_SETTINGS_HOB **SettingsHob,
                                    OUT HOST_BRIDGE_DATA_HOB **DataHob, OUT PEG_LINK_HOB **PegLinkHob);
VOID       EFIAPI CopySwitchableGraphicsData (IN SA_MISC_EARLY_BLOCK *SaMisc,
                                              IN SWITCHABLE_GRAPHICS_EARLY_BLOCK *SwitchableGraphics);
// DecodedMmio is in bytes, while Adjustment and the result are in MB.
UINT16     EFIAPI ChooseMmioSize (IN UINT64 DecodedMmio, IN UINT16 Adjustment);

// ----- DisplayDetect.cpp -----
UINT8      EFIAPI AssignBusNumbersBelow (IN UINT8 Bus);
VOID       EFIAPI SizeFunctionMemoryBars (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, OUT UINT32 *Size);
BOOLEAN    EFIAPI IsLegacyOnlyOptionRom (IN UINT32 RomSize, IN UINT32 RomAddress);
BOOLEAN    EFIAPI ProbeOptionRomBehindBridge (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT32 WindowBase,
                                              IN UINT32 WindowLimit, IN UINT8 SecondaryBus, IN UINT8 SubordinateBus,
                                              IN UINT8 TargetBus, IN UINT8 TargetDevice, IN UINT8 TargetFunction,
                                              OUT UINT8 *Found);
BOOLEAN    EFIAPI CheckDisplayOptionRom (IN UINT32 WindowBase, IN UINT32 WindowLimit, IN UINT8 TargetBus,
                                         IN UINT8 TargetDevice, IN UINT8 TargetFunction);
// The caller must initialise Mmio and DisplayKind, as both are read as well as written.
VOID       EFIAPI DetectPchAttachedDisplay (IN OUT UINT32 *Mmio, IN OUT UINT32 *DisplayKind, IN UINT32 WindowBase,
                                            IN UINT32 WindowLimit, IN BOOLEAN CheckRom, OUT UINT8 *LegacyRom);
// Takes DisplayKind first and Mmio third, the reverse of the PCH function. Both are UINT32
// pointers, so swapped arguments would compile without a warning.
VOID       EFIAPI DetectPegAttachedDisplay (IN OUT UINT32 *DisplayKind, IN UINT8 PrimaryDisplay, IN OUT UINT32 *Mmio,
                                            IN UINT32 WindowBase, IN UINT32 WindowLimit, IN BOOLEAN CheckRom,
                                            OUT UINT8 *LegacyRom);
BOOLEAN    EFIAPI ScanBehindPegSwitch (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN OUT UINT32 *Mmio,
                                       IN UINT32 WindowBase, IN UINT32 WindowLimit, IN BOOLEAN CheckRom,
                                       OUT UINT8 *LegacyRom);
VOID       EFIAPI AddMmioSize (IN OUT UINT32 *Total, IN UINT64 Size);

// ----- IntegratedGraphics.cpp -----
VOID       EFIAPI InitializeIntegratedGraphics (IN GRAPHICS_EARLY_BLOCK *GraphicsEarly, IN OUT UINT32 *DisplayKind,
                                                OUT UINT32 *IgdMmio);
VOID       EFIAPI DisableIntegratedGraphics (IN GRAPHICS_EARLY_BLOCK *GraphicsEarly);

// ----- DmiInit.cpp and PegInit.cpp: the DMI and PEG steps -----
VOID       EFIAPI InitializeDmiLink (IN PCIE_PEG_EARLY_BLOCK *PciePeg);
// Called for all processor classes, as is ConfigureDmiVirtualChannels, whereas InitializeDmiLink
// and InitializePegPorts run only on desktop and halo parts.
VOID       EFIAPI ProgramDmiRegisterA8 (IN PCIE_PEG_EARLY_BLOCK *PciePeg);
VOID       EFIAPI InitializePegPorts (IN PCIE_PEG_EARLY_BLOCK *PciePeg, IN SA_MISC_EARLY_BLOCK *SaMisc);
VOID       EFIAPI ConfigureDmiVirtualChannels (IN PCIE_PEG_EARLY_BLOCK *PciePeg);

EXTERN_C_END

#endif
