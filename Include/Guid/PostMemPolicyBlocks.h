/** @file
  The 41 blocks of the post-memory policy table (POST_MEMORY_POLICY_PPI)
  and the block of the post-memory board table
  (POST_MEMORY_BOARD_POLICY_PPI).

  Every block starts with the 28-byte POLICY_BLOCK_HEADER; all offsets in
  the comments count from the block's start.  The blocks whose layout the
  platform code walks (root-port entries, interrupt entries, USB ports,
  protected ranges, the board block) have structures here; the others are
  option dwords that the code reaches by offset.  Address fields are UINT32:
  the pre-EFI phase is 32-bit and the layout must not depend on the
  compiler's pointer size.
**/
#ifndef POST_MEM_POLICY_BLOCKS_GUID_H_
#define POST_MEM_POLICY_BLOCKS_GUID_H_

#include <Library/PolicyBlockLib.h>

//
// GUIDs.  SILICON_BLOCK, the 22 PCH blocks, the two ME blocks, the six
// system-agent blocks, the ten CPU blocks (table order).
//
inline EFI_GUID gSiliconBlockGuid             = { 0x4ED6D282, 0x22F3, 0x4FE1, { 0xA6, 0x61, 0x06, 0x1A, 0x97, 0x38, 0x59, 0xD8 } };
// The inline keyword lets several C++ source files include this header and still share one GUID
// object, without duplicate-definition errors at link time. The definitions follow the order of
// the blocks in the table.
inline EFI_GUID gPchSsidBlockGuid             = { 0x6ED94C8C, 0x25F7, 0x4686, { 0xB2, 0x46, 0xCA, 0x4D, 0xE2, 0x95, 0x4B, 0x5D } };
inline EFI_GUID gPchPcieRpBlockGuid           = { 0x0A53B507, 0x988B, 0x475C, { 0xBF, 0x76, 0x33, 0xDE, 0x10, 0x6D, 0x94, 0x84 } };
inline EFI_GUID gPchSataBlockGuid             = { 0xF5F87B4F, 0xCC3C, 0x408D, { 0x89, 0xE3, 0x61, 0xC5, 0x9C, 0x54, 0x07, 0xC4 } };
inline EFI_GUID gPchIoApicBlockGuid           = { 0x2873D0F1, 0x00F6, 0x40AB, { 0xAC, 0x36, 0x9A, 0x68, 0xBA, 0x87, 0x3E, 0x6C } };
inline EFI_GUID gPchCameraIoBlockGuid         = { 0xFBC4C192, 0x789D, 0x4038, { 0x90, 0xE1, 0x5E, 0x6D, 0xFD, 0x52, 0xAF, 0x8A } };
// PCH_GENERAL_BLOCK: gPchGeneralBlockGuid (Guid/PchPolicyBlocks.h).
inline EFI_GUID gPchFlashProtectionBlockGuid  = { 0xD0F71512, 0x9E32, 0x4CC9, { 0xA5, 0xA3, 0xAD, 0x67, 0x9A, 0x06, 0x67, 0xB8 } };
inline EFI_GUID gPchHdAudioBlockGuid          = { 0x7EB3CE7E, 0x82E0, 0x4CD7, { 0xBD, 0xE5, 0xB2, 0xBF, 0x4E, 0x91, 0xC3, 0x4C } };
inline EFI_GUID gPchInterruptBlockGuid        = { 0x09A2B815, 0xBE29, 0x45EF, { 0xBF, 0xBF, 0x58, 0xEA, 0xAC, 0x5E, 0x29, 0x78 } };
inline EFI_GUID gPchIshBlockGuid              = { 0x433AE2AA, 0xC5A6, 0x46ED, { 0x94, 0x19, 0x1E, 0x5D, 0xB8, 0x1C, 0x57, 0x40 } };
inline EFI_GUID gPchLanBlockGuid              = { 0x4B2DE99E, 0x7517, 0x4D04, { 0x8C, 0x02, 0xF1, 0x1A, 0x59, 0x2B, 0x14, 0x2F } };
inline EFI_GUID gPchLockDownBlockGuid         = { 0x8A838E0A, 0xA639, 0x46F0, { 0xA9, 0xCE, 0x70, 0xC4, 0x85, 0xFB, 0xA8, 0x0D } };
inline EFI_GUID gPchP2sbBlockGuid             = { 0x2474DCB8, 0x4BB4, 0x49DA, { 0x87, 0x83, 0x7C, 0xD3, 0xD3, 0x85, 0xFF, 0x07 } };
// PCH_PM_BLOCK: gPchPmBlockGuid (Guid/PchPolicyBlocks.h).
inline EFI_GUID gPchMiscBlockGuid             = { 0x59913475, 0x1960, 0x4099, { 0x80, 0xEC, 0xAF, 0xC7, 0xCF, 0x5F, 0x9F, 0xAC } };
inline EFI_GUID gPchStorageBlockGuid          = { 0xF4DE6D52, 0xB5C9, 0x48C0, { 0xA0, 0x4A, 0x68, 0x54, 0x20, 0x94, 0x05, 0xD0 } };
inline EFI_GUID gPchSerialIoBlockGuid         = { 0x6CC06EBF, 0x0D34, 0x4340, { 0xBC, 0x16, 0xDA, 0x09, 0xE5, 0x78, 0x3A, 0xDB } };
inline EFI_GUID gPchSerialIrqBlockGuid        = { 0x251701E7, 0xE266, 0x4623, { 0x99, 0x68, 0x73, 0x8C, 0xD2, 0x23, 0x10, 0x96 } };
inline EFI_GUID gPchBiosControlBlockGuid      = { 0x150360EF, 0x99BE, 0x4E43, { 0x94, 0xBB, 0xBD, 0x40, 0x26, 0xCA, 0x34, 0x57 } };
inline EFI_GUID gPchThermalBlockGuid          = { 0x4416506D, 0x1197, 0x4722, { 0xA5, 0xB4, 0x46, 0x11, 0xF9, 0x23, 0x9E, 0xAE } };
inline EFI_GUID gPchUsbBlockGuid              = { 0xB2DA9CCD, 0x6A8C, 0x4BB6, { 0xB3, 0xE6, 0xCD, 0xFB, 0xB7, 0x66, 0x8B, 0xDE } };
inline EFI_GUID gPchEspiBlockGuid             = { 0x398D5D32, 0x2285, 0x4207, { 0x80, 0xA2, 0xD4, 0x49, 0xBD, 0x9C, 0x79, 0x93 } };
// The first of the two ME blocks. With SILICON_BLOCK and the 22 PCH blocks before it, this is
// block 24 of the table.
inline EFI_GUID gMeBlockGuid                  = { 0x7254546A, 0xACE3, 0x4A32, { 0x9A, 0xC2, 0xF0, 0xCC, 0x28, 0x4E, 0x1E, 0x4D } };
// ME_LATE_BLOCK: gMeLateBlockGuid (Guid/PreMemPolicyBlocks.h).
inline EFI_GUID gSaMiscBlockGuid              = { 0x01DEF8E6, 0xE998, 0x4E27, { 0x89, 0x98, 0x9C, 0xFA, 0xB2, 0x92, 0xBC, 0x50 } };
inline EFI_GUID gPciePegBlockGuid             = { 0xDAA929A9, 0x5EC9, 0x486A, { 0xB0, 0xF7, 0x82, 0x3A, 0x55, 0xC7, 0xB5, 0xB3 } };
inline EFI_GUID gGraphicsBlockGuid            = { 0x04249AC0, 0x0088, 0x439F, { 0xA7, 0x4E, 0xA7, 0x04, 0x2A, 0x06, 0x2F, 0x5D } };
inline EFI_GUID gSaImagingBlockGuid           = { 0x67EEEFD0, 0x9E42, 0x48C8, { 0xBD, 0xAB, 0xFD, 0x0D, 0x23, 0x69, 0x88, 0x0B } };
inline EFI_GUID gSaDevice8BlockGuid           = { 0x53E0EF18, 0xB8A8, 0x4795, { 0xA6, 0x6D, 0xE4, 0x77, 0x2C, 0xC3, 0xAE, 0x82 } };
inline EFI_GUID gSaVtdBlockGuid               = { 0x03E5CF63, 0xBEBB, 0x4041, { 0xB7, 0xE7, 0xBF, 0x54, 0x61, 0x20, 0xF1, 0xC5 } };
// The ten CPU blocks start here and close the table.
inline EFI_GUID gCpuBlockGuid                 = { 0xAAB70E04, 0x4358, 0x46BE, { 0xBA, 0x2C, 0xBF, 0x2F, 0x54, 0x7B, 0xD9, 0xC4 } };
inline EFI_GUID gCpuFlashGuardBlockGuid       = { 0xAAE1A623, 0xDE54, 0x4A03, { 0xAB, 0x10, 0x9F, 0x80, 0x8D, 0x9C, 0x40, 0xA1 } };
inline EFI_GUID gCpuSgxBlockGuid              = { 0xC4EA0516, 0x3F6F, 0x4136, { 0x93, 0x64, 0xF3, 0x36, 0xF2, 0xB1, 0xA6, 0xE9 } };
inline EFI_GUID gCpuPowerLimitBlockGuid       = { 0xBD674F09, 0x0434, 0x4E46, { 0xBD, 0xF9, 0x22, 0x4D, 0x07, 0xBB, 0x3F, 0x06 } };
inline EFI_GUID gCpuVrBlockGuid               = { 0x75F14A61, 0x0E01, 0x4402, { 0x93, 0x05, 0x0F, 0x74, 0xA9, 0x60, 0x7D, 0x87 } };
inline EFI_GUID gCpuCtdpBlockGuid             = { 0x33A6F481, 0x00FD, 0x47ED, { 0x99, 0xE6, 0x1B, 0x9F, 0x57, 0x27, 0xB5, 0x36 } };
inline EFI_GUID gCpuPlatformPowerBlockGuid    = { 0x0CEA87A5, 0xE257, 0x4CA9, { 0xAE, 0xC4, 0x69, 0x56, 0xF3, 0x09, 0x99, 0x56 } };
inline EFI_GUID gCpuFeatureBlockGuid          = { 0x6BCD6887, 0x2FA6, 0x4E28, { 0xBA, 0x40, 0x69, 0x3E, 0xED, 0x31, 0x94, 0x79 } };
inline EFI_GUID gCpuOverclockingBlockGuid     = { 0xA15C988F, 0xBB10, 0x4F55, { 0x82, 0x84, 0xEA, 0xE3, 0x2B, 0x8E, 0xEB, 0x40 } };
inline EFI_GUID gCpuCstateBlockGuid           = { 0x8A0FCB5F, 0x3890, 0x40B8, { 0x82, 0x0D, 0xBB, 0x03, 0xD7, 0x13, 0xF2, 0x32 } };

/// BOARD_POST_MEMORY_BLOCK, the one block of the post-memory board table.
inline EFI_GUID gBoardPostMemoryBlockGuid     = { 0x16EED7EB, 0x4B99, 0x4337, { 0xE6, 0xA0, 0x21, 0x53, 0x56, 0x17, 0xCC, 0xE2 } };

//
// Sizes (header included) and revisions.
//
#define SILICON_BLOCK_SIZE                0x30
// Each revision is a number of its own: this one belongs to the block, while
// POST_MEMORY_POLICY_TABLE_REVISION below belongs to the table that holds it.
#define SILICON_BLOCK_REVISION            1
// As the 0x1C-byte header is counted, the payload is the size less 0x1C: 8 bytes for this block,
// and a single dword for each block of size 0x20.
#define PCH_SSID_BLOCK_SIZE               0x24
#define PCH_PCIE_RP_BLOCK_SIZE            0x4C8
#define PCH_SATA_BLOCK_SIZE               0x70
#define PCH_IOAPIC_BLOCK_SIZE             0x24
#define PCH_CAMERA_IO_BLOCK_SIZE          0x30
#define PCH_GENERAL_BLOCK_SIZE            0x20
#define PCH_FLASH_PROTECTION_BLOCK_SIZE   0x44
#define PCH_HDAUDIO_BLOCK_SIZE            0x34
#define PCH_INTERRUPT_BLOCK_SIZE          0x12C
#define PCH_ISH_BLOCK_SIZE                0x20
#define PCH_LAN_BLOCK_SIZE                0x20
#define PCH_LOCK_DOWN_BLOCK_SIZE          0x20
#define PCH_P2SB_BLOCK_SIZE               0x20
#define PCH_PM_BLOCK_SIZE                 0x2C
#define PCH_MISC_BLOCK_SIZE               0x20
#define PCH_STORAGE_BLOCK_SIZE            0x24
#define PCH_SERIAL_IO_BLOCK_SIZE          0x38
#define PCH_SERIAL_IRQ_BLOCK_SIZE         0x20
#define PCH_BIOS_CONTROL_BLOCK_SIZE       0x20
#define PCH_THERMAL_BLOCK_SIZE            0x44
#define PCH_USB_BLOCK_SIZE                0x1CC
#define PCH_ESPI_BLOCK_SIZE               0x20
#define ME_BLOCK_SIZE                     0x24
#define SA_MISC_BLOCK_SIZE                0x24
#define PCIE_PEG_BLOCK_SIZE               0x34
#define GRAPHICS_BLOCK_SIZE               0x30
#define SA_IMAGING_BLOCK_SIZE             0x20
#define SA_DEVICE8_BLOCK_SIZE             0x20
#define SA_VTD_BLOCK_SIZE                 0x28
#define CPU_BLOCK_SIZE                    0x28
#define CPU_FLASH_GUARD_BLOCK_SIZE        0x54
#define CPU_SGX_BLOCK_SIZE                0x30
#define CPU_POWER_LIMIT_BLOCK_SIZE        0x40
#define CPU_VR_BLOCK_SIZE                 0x88
#define CPU_CTDP_BLOCK_SIZE               0x90
#define CPU_PLATFORM_POWER_BLOCK_SIZE     0x28
#define CPU_FEATURE_BLOCK_SIZE            0x24
#define CPU_OVERCLOCKING_BLOCK_SIZE       0x84
#define CPU_CSTATE_BLOCK_SIZE             0x54
#define BOARD_POST_MEMORY_BLOCK_SIZE      0xB0
#define BOARD_POST_MEMORY_BLOCK_REVISION  1

/// The table: its header, SILICON_BLOCK and the 40 listed blocks.
#define POST_MEMORY_POLICY_TABLE_SIZE       0xFBC
// One SILICON_BLOCK, 22 PCH, 2 ME, 6 system-agent and 10 CPU blocks. The table size above is a
// plain number: the block sizes defined here add up to 0xF78, and the other 0x44 bytes are the
// table header and ME_LATE_BLOCK. Resizing or adding a block therefore means correcting the size
// and this count by hand.
#define POST_MEMORY_POLICY_BLOCK_COUNT      41
#define POST_MEMORY_POLICY_TABLE_REVISION   1
// Computed from its parts, unlike the size of the policy table, so it follows a change of the
// board block's size by itself.
#define POST_MEMORY_BOARD_TABLE_SIZE        (POLICY_BLOCK_TABLE_HEADER_SIZE + BOARD_POST_MEMORY_BLOCK_SIZE)
#define POST_MEMORY_BOARD_TABLE_REVISION    1

// These limits are array lengths inside packed blocks, so changing one moves every later field of
// its block. For example 24 ports of 0x2C bytes take 0x420, which puts PortOption at 0x1C + 0x420
// = 0x43C.
#define PCH_MAX_ROOT_PORTS        24
#define PCH_MAX_USB2_PORTS        16
#define PCH_MAX_USB3_PORTS        10
#define PCH_MAX_INTERRUPT_ENTRIES 64
#define PCH_PROTECTED_RANGES      5

#pragma pack(push, 1)

typedef struct {
  // The header's 0x1C bytes come first, so the block's own fields start at +0x1C, as in the other
  // blocks here.
  POLICY_BLOCK_HEADER  Header;
  UINT8                Setting0;            ///< +0x1C, 2
  UINT8                Setting1;            ///< +0x1D, 0x0A
  UINT8                Reserved1E[2];
  // A temporary memory window: with the values noted, 2 MB from 0xFE600000 reach up to 0xFE7FFFFF.
  // Base and size belong together, so change them as a pair and keep the range clear of other
  // fixed addresses.
  UINT32               TempMmioBase;        ///< +0x20, 0xFE600000
  UINT32               TempMmioSize;        ///< +0x24, 2 MB
  // The I/O counterpart of the memory window: 0x10 ports from 0xD000 end at 0xD00F. Both fields
  // are 16 bits, which matches the x86 I/O port range.
  UINT16               TempIoBase;          ///< +0x28, 0xD000
  UINT16               TempIoSize;          ///< +0x2A, 0x10
  UINT32               Flags;               ///< +0x2C
} SILICON_BLOCK;

/// One root port of PCH_PCIE_RP_BLOCK (0x2C bytes).
typedef struct {
  // Entries lie 0x2C bytes apart from +0x1C of the block, so the entry with array index 1 starts
  // at 0x48. Fields named with a number carry their hexadecimal offset within the entry.
  UINT32  Options;                          ///< +0x00
  // Records progress rather than a setting: it changes once the port's device has been looked for.
  // Clearing or copying an entry therefore also changes what is known about the port.
  UINT8   DeviceProbed;                     ///< +0x04, 1 once the port's device was looked for
  UINT8   Option05;                         ///< +0x05
  UINT8   PortIndex;                        ///< +0x06
  UINT8   Reserved07;
  UINT32  BoardValue;                       ///< +0x08
  UINT8   Reserved0C[4];
  UINT8   Option10;                         ///< +0x10
  UINT8   Option11;                         ///< +0x11
  UINT8   Option12;                         ///< +0x12
  UINT8   Option13;                         ///< +0x13
  // Two separate 16-bit values, one after the other; they are not the halves of one dword.
  UINT16  Latency14;                        ///< +0x14
  UINT16  Latency16;                        ///< +0x16
  UINT8   Option18;                         ///< +0x18
  UINT8   Option19;                         ///< +0x19
  UINT16  Option1A;                         ///< +0x1A
  UINT8   Option1C;                         ///< +0x1C
  UINT8   Option1D;                         ///< +0x1D
  UINT16  Option1E;                         ///< +0x1E
  UINT32  Options20;                        ///< +0x20
  UINT16  Option24;                         ///< +0x24
  // Fills the entry to 0x2C bytes. Since the entries form an array, a new field has to be taken
  // from this space, or every later port and block field would move.
  UINT8   Reserved26[6];
} PCH_PCIE_ROOT_PORT_ENTRY;

typedef struct {
  POLICY_BLOCK_HEADER       Header;
  PCH_PCIE_ROOT_PORT_ENTRY  Port[PCH_MAX_ROOT_PORTS];          ///< +0x1C
  // Runs parallel to Port: the same index selects a port's entry and its four extra bytes here.
  // Index 2 is at 0x43C + 2 * 4 = 0x444.
  UINT8                     PortOption[PCH_MAX_ROOT_PORTS][4]; ///< +0x43C
  // Indexed by group, not by port, with four bytes for each of five groups. The 0x14 bytes end at
  // 0x4B0.
  UINT8                     GroupOption[5][4];                 ///< +0x49C
  UINT8                     Reserved4B0[0x0C];
  UINT32                    Options;                           ///< +0x4BC
  UINT32                    Reserved4C0;
  // The device table lies outside the block, so copying the block copies just this address. It is
  // kept as a 32-bit integer to hold the layout on any compiler, and has to be converted to a
  // pointer before use. No field here is named as its entry count, so a reader must know by other
  // means where the table ends.
  UINT32                    DeviceTable;                       ///< +0x4C4, address of PCIE_DEVICE_TABLE_ENTRY[]
} PCH_PCIE_RP_BLOCK;

/// One entry of the PCI Express device table (24 bytes).
typedef struct {
  // The first two fields identify a PCI device by its vendor and device IDs, and the rest are the
  // options for it. Option8, OptionA and OptionC are named by their offsets 8, 0x0A and 0x0C.
  UINT16  VendorId;
  UINT16  DeviceId;
  UINT8   Option[4];
  UINT16  Option8;
  UINT16  OptionA;
  UINT16  OptionC;
  // Brings the entry to 24 bytes, the step from one table entry to the next; 14 bytes are in use
  // before it.
  UINT8   Reserved[10];
} PCIE_DEVICE_TABLE_ENTRY;

typedef struct {
  UINT8  Device;
  UINT8  Function;
  // The coding is that of the PCI Interrupt Pin register, where 0 means that the function uses no
  // interrupt pin. It starts at 1, so subtract 1 before using it as an array index.
  UINT8  Pin;                               ///< 1 = INTA .. 4 = INTD
  UINT8  Irq;
} PCH_DEVICE_INTERRUPT;

typedef struct {
  POLICY_BLOCK_HEADER   Header;
  // Must not exceed PCH_MAX_INTERRUPT_ENTRIES. A loop running to a larger count would leave Entry
  // at +0x120 and read the PIRQ routing bytes as if they were a device entry.
  UINT8                 Count;              ///< +0x1C
  UINT8                 Reserved1D[3];
  PCH_DEVICE_INTERRUPT  Entry[PCH_MAX_INTERRUPT_ENTRIES];   ///< +0x20
  // One byte for each of eight PIRQ lines. It starts right after the 64 four-byte entries: 0x20 +
  // 0x100 = 0x120.
  UINT8                 PirqRouting[8];     ///< +0x120
  // The number in the name is the hexadecimal offset +0x128, not an interrupt number; the same
  // holds for the next two fields.
  UINT8                 Irq128;             ///< +0x128
  UINT8                 Irq129;             ///< +0x129
  UINT8                 Irq12A;             ///< +0x12A
  UINT8                 Reserved12B;
} PCH_INTERRUPT_BLOCK;

typedef struct {
  // USB2 and USB3 ports share this 16-byte entry, so code can step through either array in the
  // same way.
  UINT32  Flags;                            ///< bit 0 enabled
  UINT8   OverCurrentPin;
  UINT8   Reserved5[3];
  // Present in USB3 entries too, where it carries no setting; the shared layout keeps its place.
  UINT8   Tuning[4];                        ///< +8..+0xB (USB2 only)
  UINT8   ReservedC[4];
} PCH_USB_PORT_ENTRY;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C
  // Ports are found by array index: USB2 index 3 is at 0x20 + 3 * 0x10 = 0x50. The 16 entries end
  // at 0x120, where the USB3 array begins.
  PCH_USB_PORT_ENTRY   Usb2[PCH_MAX_USB2_PORTS];   ///< +0x20
  // Counted from 0 again, apart from the USB2 ports. Its ten entries end at 0x1C0, the offset that
  // names the next field.
  PCH_USB_PORT_ENTRY   Usb3[PCH_MAX_USB3_PORTS];   ///< +0x120
  UINT32               Option1C0;
  UINT32               Option1C4;
  UINT32               Option1C8;
} PCH_USB_BLOCK;

typedef struct {
  UINT32  Flags;                            ///< bit 0 write-protect, bit 1 read-protect
  // Limit comes before Base, so a positional initialiser must give the upper end first. Both count
  // in 4 KB units: shift an address right by 12 to store it, so 0x200000 becomes 0x200. Sixteen
  // bits of such units span 256 MB.
  UINT16  Limit;                            ///< 4 KB units
  UINT16  Base;                             ///< 4 KB units
} PCH_PROTECTED_RANGE;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // Each range has its own flags, so write and read protection are chosen range by range. Five
  // entries of 8 bytes fill the block from 0x1C to its end at 0x44.
  PCH_PROTECTED_RANGE  Range[PCH_PROTECTED_RANGES];   ///< +0x1C
} PCH_FLASH_PROTECTION_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // One byte for each of 11 controllers, so index 10 is at +0x26. An index of 11 would reach
  // Option27.
  UINT8                ControllerMode[11];  ///< +0x1C..+0x26
  UINT8                Option27;            ///< +0x27
  UINT8                Option28[6];         ///< +0x28..+0x2D
  UINT8                Option2E;
  UINT8                Option2F;
  // Three bytes and the reserved one after them fill a dword, which puts Flags on the 4-byte
  // boundary at +0x34.
  UINT8                Option30[3];         ///< +0x30..+0x32
  UINT8                Reserved33;
  // The UART number counts only together with bit 2: a value of 0x06 means debug UART 2, enabled.
  // UART 0 enabled is 0x04, so a value of zero stands for no debug UART and not for UART 0.
  UINT32               Flags;               ///< +0x34: bits 0-1 debug UART number, bit 2 debug UART enabled
} PCH_SERIAL_IO_BLOCK;

/// The HD Audio verb table header; the verb dwords follow.
typedef struct {
  // The verb data start 8 bytes after the start of this header with no pointer between them, so
  // header and verbs have to stay together in memory.
  UINT16  VendorId;
  UINT16  DeviceId;
  // 0xFF is a wildcard here and in SdiNumber, so matching code must test for it before comparing
  // with the codec's real value.
  UINT8   Revision;                         ///< 0xFF: any
  UINT8   SdiNumber;                        ///< 0xFF: any
  UINT16  VerbCount;
} HDA_VERB_TABLE_HEADER;

typedef struct {
  // Many 32-bit fields of this block sit at offsets that are not multiples of 4, so the packing is
  // essential: without it Pcd26 would move from 0x26 to 0x28 and shift the fields after it. Reach
  // the fields through this structure rather than through separately aligned pointers.
  POLICY_BLOCK_HEADER  Header;
  // Seven booleans share this dword, one in each of bits 0 to 6. Changing one means a
  // read-modify-write that keeps the others.
  UINT32  Flags;                            ///< +0x1C: bits 0-6 the PCD booleans
  // From here to Pcd36 a 32-bit and a 16-bit field alternate, giving four pairs 6 bytes apart:
  // 0x20, 0x26, 0x2C and 0x32. The number in a field's name is its offset and not the PCD number,
  // which is given in the comment beside it.
  UINT32  Pcd20;                            ///< +0x20 PCD 0xA3
  UINT16  Pcd24;                            ///< +0x24 PCD 0xA4
  UINT32  Pcd26;                            ///< +0x26 PCD 0xA5
  UINT16  Pcd2A;                            ///< +0x2A PCD 0xA6
  UINT32  Pcd2C;                            ///< +0x2C PCD 0xA9
  UINT16  Pcd30;                            ///< +0x30 PCD 0xAA
  UINT32  Pcd32;                            ///< +0x32 PCD 0xAB
  UINT16  Pcd36;                            ///< +0x36 PCD 0xAC
  // The PCD numbers do not follow the field order: this field takes 0xA7, although the pairs
  // before it already reach 0xAC. Use the number noted beside each field instead of counting on.
  UINT32  Pcd38;                            ///< +0x38 PCD 0xA7
  UINT32  Pcd3C;                            ///< +0x3C PCD 0xA8
  // A bit mask, while the next field is a plain port number. The two must not be compared or
  // assigned to each other without conversion.
  UINT32  TbtRootPortMask;                  ///< +0x40
  UINT8   TbtDefaultRootPort;               ///< +0x44, 5
  // With type 1 the force-power signal is a GPIO; its pad is in TbtForcePowerPad and its level in
  // TbtForcePowerLevel.
  UINT8   TbtForcePowerType;                ///< +0x45, 1 (GPIO)
  UINT8   TbtForcePowerExpander;            ///< +0x46 PCD 0xC2
  // Starts at the odd offset 0x47, because three single bytes come before it from 0x44.
  UINT32  TbtForcePowerPad;                 ///< +0x47
  UINT8   Pcd4B;                            ///< +0x4B PCD 0xC4
  UINT8   TbtForcePowerLevel;               ///< +0x4C, 1
  UINT32  Pcd4D;                            ///< +0x4D PCD 0xC6
  UINT16  Pcd51;                            ///< +0x51 PCD 0xC7
  UINT8   Pcd53;                            ///< +0x53 PCD 0xC8
  UINT32  Pcd54;                            ///< +0x54 PCD 0xC9
  UINT8   Pcd58;                            ///< +0x58 PCD 0xCA
  // Fields whose names begin with Const or Zero get a fixed value, whereas the Pcd fields around
  // them are filled from platform configuration.
  UINT8   Const59;                          ///< +0x59, 1
  UINT8   Pcd5A;                            ///< +0x5A PCD 0xCC
  UINT32  TbtWakePad;                       ///< +0x5B
  UINT8   Const5F;                          ///< +0x5F, 0
  UINT8   Pcd60;                            ///< +0x60 PCD 0xCF
  // Four characters with no room for a terminating zero: the next byte already belongs to
  // GpeStatusPort, so copy or compare exactly four. In ACPI, _Exx names the handler of an
  // edge-triggered event, with xx its number as two hexadecimal digits; event 0x27 would be _E27.
  CHAR8   GpeMethod[4];                     ///< +0x61 "_Exx" or "XTBT"
  // Together with GpeStatusBit this locates the event's status: the I/O port first, then the bit
  // within it. The two have to describe the same event as GpeNumber and GpeMethod.
  UINT16  GpeStatusPort;                    ///< +0x65
  UINT8   GpeStatusBit;                     ///< +0x67
  UINT32  GpeNumber;                        ///< +0x68
  UINT8   Const6C;                          ///< +0x6C, 1
  UINT32  Pcd6D;                            ///< +0x6D PCD 0xB8
  UINT32  Pcd71;                            ///< +0x71 PCD 0xB5
  UINT32  Pcd75;                            ///< +0x75 PCD 0xB6
  UINT32  Pcd79;                            ///< +0x79 PCD 0xB7
  UINT32  Pcd7D;                            ///< +0x7D PCD 0xAD
  UINT32  Pcd81;                            ///< +0x81 PCD 0xAE
  // Written as zero, like the two dwords at +0x8D and +0x91; a configured field sits between them.
  UINT32  Zero85;                           ///< +0x85
  UINT32  Pcd89;                            ///< +0x89 PCD 0xB4
  UINT32  Zero8D;
  UINT32  Zero91;
  // Three single bytes from here bring the next dword to +0x98, a multiple of 4 again.
  UINT8   Pcd95;                            ///< +0x95 PCD 0xF7 (boolean)
  UINT8   Pcd96;                            ///< +0x96 PCD 0xF8
  UINT8   Pcd97;                            ///< +0x97 PCD 0xF9
  UINT32  Pcd98;                            ///< +0x98 PCD 0xD9
  UINT32  Pcd9C;                            ///< +0x9C PCD 0xDB
  UINT16  PcdA0;                            ///< +0xA0 PCD 0xDC
  UINT32  PcdA2;                            ///< +0xA2 PCD 0xDD
  UINT32  PcdA6;                            ///< +0xA6 PCD 0xDF
  UINT16  PcdAA;                            ///< +0xAA PCD 0xE0
  // Takes PCD 0xDA, a number between those of Pcd98 and Pcd9C, yet stands after them, as PcdAE
  // with 0xDE does. These two words close the block, which ends at 0xB0.
  UINT16  PcdAC;                            ///< +0xAC PCD 0xDA
  UINT16  PcdAE;                            ///< +0xAE PCD 0xDE
} BOARD_POST_MEMORY_BLOCK;

#pragma pack(pop)

// Ties the structure to the size constant, so that a changed field stops the build before the
// constant and the layout can drift apart.
STATIC_ASSERT (sizeof (SILICON_BLOCK) == SILICON_BLOCK_SIZE, "SILICON_BLOCK size");
STATIC_ASSERT (OFFSET_OF (SILICON_BLOCK, TempMmioBase) == 0x20, "SILICON_BLOCK.TempMmioBase");
STATIC_ASSERT (OFFSET_OF (SILICON_BLOCK, TempIoBase) == 0x28, "SILICON_BLOCK.TempIoBase");
STATIC_ASSERT (OFFSET_OF (SILICON_BLOCK, Flags) == 0x2C, "SILICON_BLOCK.Flags");
STATIC_ASSERT (sizeof (PCH_PCIE_ROOT_PORT_ENTRY) == 0x2C, "PCH_PCIE_ROOT_PORT_ENTRY size");
// The field checks matter beside the size check: two fields that trade places, or a reserved gap
// that moves, can leave the total size unchanged.
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_ROOT_PORT_ENTRY, BoardValue) == 0x08, "PCH_PCIE_ROOT_PORT_ENTRY.BoardValue");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_ROOT_PORT_ENTRY, Option10) == 0x10, "PCH_PCIE_ROOT_PORT_ENTRY.Option10");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_ROOT_PORT_ENTRY, Latency14) == 0x14, "PCH_PCIE_ROOT_PORT_ENTRY.Latency14");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_ROOT_PORT_ENTRY, Option1E) == 0x1E, "PCH_PCIE_ROOT_PORT_ENTRY.Option1E");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_ROOT_PORT_ENTRY, Options20) == 0x20, "PCH_PCIE_ROOT_PORT_ENTRY.Options20");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_ROOT_PORT_ENTRY, Option24) == 0x24, "PCH_PCIE_ROOT_PORT_ENTRY.Option24");
// The block checks need no 32-bit condition, as the address field is a UINT32 and not a pointer;
// the layout is the same in every build.
STATIC_ASSERT (sizeof (PCH_PCIE_RP_BLOCK) == PCH_PCIE_RP_BLOCK_SIZE, "PCH_PCIE_RP_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_RP_BLOCK, PortOption) == 0x43C, "PCH_PCIE_RP_BLOCK.PortOption");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_RP_BLOCK, GroupOption) == 0x49C, "PCH_PCIE_RP_BLOCK.GroupOption");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_RP_BLOCK, Options) == 0x4BC, "PCH_PCIE_RP_BLOCK.Options");
STATIC_ASSERT (OFFSET_OF (PCH_PCIE_RP_BLOCK, DeviceTable) == 0x4C4, "PCH_PCIE_RP_BLOCK.DeviceTable");
STATIC_ASSERT (sizeof (PCIE_DEVICE_TABLE_ENTRY) == 24, "PCIE_DEVICE_TABLE_ENTRY size");
STATIC_ASSERT (OFFSET_OF (PCIE_DEVICE_TABLE_ENTRY, OptionC) == 12, "PCIE_DEVICE_TABLE_ENTRY.OptionC");
STATIC_ASSERT (sizeof (PCH_INTERRUPT_BLOCK) == PCH_INTERRUPT_BLOCK_SIZE, "PCH_INTERRUPT_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_INTERRUPT_BLOCK, Entry) == 0x20, "PCH_INTERRUPT_BLOCK.Entry");
// Fails if the entry count or the entry size changes, since either would move the routing bytes.
STATIC_ASSERT (OFFSET_OF (PCH_INTERRUPT_BLOCK, PirqRouting) == 0x120, "PCH_INTERRUPT_BLOCK.PirqRouting");
STATIC_ASSERT (OFFSET_OF (PCH_INTERRUPT_BLOCK, Irq128) == 0x128, "PCH_INTERRUPT_BLOCK.Irq128");
STATIC_ASSERT (sizeof (PCH_USB_PORT_ENTRY) == 16, "PCH_USB_PORT_ENTRY size");
STATIC_ASSERT (sizeof (PCH_USB_BLOCK) == PCH_USB_BLOCK_SIZE, "PCH_USB_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_USB_BLOCK, Usb2) == 0x20, "PCH_USB_BLOCK.Usb2");
STATIC_ASSERT (OFFSET_OF (PCH_USB_BLOCK, Usb3) == 0x120, "PCH_USB_BLOCK.Usb3");
// Confirms the length of both USB arrays at once: 0x20 + 16 * 16 + 10 * 16 = 0x1C0.
STATIC_ASSERT (OFFSET_OF (PCH_USB_BLOCK, Option1C0) == 0x1C0, "PCH_USB_BLOCK.Option1C0");
// The size alone is enough here, because a single array follows the header: (0x44 - 0x1C) / 8
// gives the five ranges.
STATIC_ASSERT (sizeof (PCH_FLASH_PROTECTION_BLOCK) == PCH_FLASH_PROTECTION_BLOCK_SIZE, "PCH_FLASH_PROTECTION_BLOCK size");
STATIC_ASSERT (sizeof (PCH_SERIAL_IO_BLOCK) == PCH_SERIAL_IO_BLOCK_SIZE, "PCH_SERIAL_IO_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_SERIAL_IO_BLOCK, Option27) == 0x27, "PCH_SERIAL_IO_BLOCK.Option27");
STATIC_ASSERT (OFFSET_OF (PCH_SERIAL_IO_BLOCK, Option30) == 0x30, "PCH_SERIAL_IO_BLOCK.Option30");
STATIC_ASSERT (OFFSET_OF (PCH_SERIAL_IO_BLOCK, Flags) == 0x34, "PCH_SERIAL_IO_BLOCK.Flags");
STATIC_ASSERT (sizeof (HDA_VERB_TABLE_HEADER) == 8, "HDA_VERB_TABLE_HEADER size");
STATIC_ASSERT (sizeof (BOARD_POST_MEMORY_BLOCK) == BOARD_POST_MEMORY_BLOCK_SIZE, "BOARD_POST_MEMORY_BLOCK size");
// The first field at an offset that is not a multiple of 4, so this check is the first of the
// group to fail if the packing is lost.
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd26) == 0x26, "BOARD_POST_MEMORY_BLOCK.Pcd26");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd3C) == 0x3C, "BOARD_POST_MEMORY_BLOCK.Pcd3C");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, TbtForcePowerPad) == 0x47, "BOARD_POST_MEMORY_BLOCK.TbtForcePowerPad");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd4D) == 0x4D, "BOARD_POST_MEMORY_BLOCK.Pcd4D");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, TbtWakePad) == 0x5B, "BOARD_POST_MEMORY_BLOCK.TbtWakePad");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, GpeMethod) == 0x61, "BOARD_POST_MEMORY_BLOCK.GpeMethod");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, GpeStatusPort) == 0x65, "BOARD_POST_MEMORY_BLOCK.GpeStatusPort");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, GpeNumber) == 0x68, "BOARD_POST_MEMORY_BLOCK.GpeNumber");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd6D) == 0x6D, "BOARD_POST_MEMORY_BLOCK.Pcd6D");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd89) == 0x89, "BOARD_POST_MEMORY_BLOCK.Pcd89");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd95) == 0x95, "BOARD_POST_MEMORY_BLOCK.Pcd95");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, Pcd98) == 0x98, "BOARD_POST_MEMORY_BLOCK.Pcd98");
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, PcdA2) == 0xA2, "BOARD_POST_MEMORY_BLOCK.PcdA2");
// The last field: 0xAE plus its two bytes gives the block size of 0xB0, so nothing follows it.
STATIC_ASSERT (OFFSET_OF (BOARD_POST_MEMORY_BLOCK, PcdAE) == 0xAE, "BOARD_POST_MEMORY_BLOCK.PcdAE");

#endif
