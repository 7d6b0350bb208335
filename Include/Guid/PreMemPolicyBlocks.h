/** @file
  The 23 blocks of the pre-memory policy table (PRE_MEMORY_POLICY_PPI) and
  the ME_LATE_BLOCK that sits beside their lists without being added.

  Every block starts with the 28-byte POLICY_BLOCK_HEADER; all offsets in
  the comments count from the block's start.  Fields whose defaults the
  policy module loads carry names; the others are the consumers' and are
  kept as Reserved bytes here until a consumer names them (the layout does
  not change, the static_asserts below hold it).  Address fields are
  UINT32: the pre-memory phase is 32-bit and the layout must not depend on
  the compiler's pointer size.
**/
#ifndef PRE_MEM_POLICY_BLOCKS_GUID_H_
#define PRE_MEM_POLICY_BLOCKS_GUID_H_

#include <Library/PolicyBlockLib.h>

//
// GUIDs, in table order (PCH list, ME list, SA list, CPU list).
//
inline EFI_GUID gPchGeneralEarlyBlockGuid           = { 0xC65F62FA, 0x52B9, 0x4837, { 0x86, 0xEB, 0x1A, 0xFB, 0xD4, 0xAD, 0xBB, 0x3E } };
// These are C++17 inline variables, so several source files can include this header and still
// share one object per GUID. Plain definitions would collide as duplicate symbols at link time.
inline EFI_GUID gPchPmEarlyBlockGuid                = { 0xAB4AF366, 0x2250, 0x40C3, { 0x92, 0xDB, 0x36, 0x61, 0xC6, 0x71, 0x3C, 0x5A } };
inline EFI_GUID gPchWdtEarlyBlockGuid               = { 0xFBCE08CC, 0x60F2, 0x4BDF, { 0xB7, 0x88, 0x09, 0xBB, 0x81, 0x65, 0x52, 0x2B } };
inline EFI_GUID gPchTraceHubEarlyBlockGuid          = { 0xC26AC3F6, 0xDAD0, 0x4E91, { 0xB6, 0xD6, 0xD8, 0x51, 0x6F, 0x8F, 0x9B, 0x7B } };
inline EFI_GUID gPchHpetEarlyBlockGuid              = { 0x7C75C0F1, 0xA20F, 0x42EB, { 0x83, 0xDE, 0xE8, 0x58, 0xAB, 0x81, 0xC5, 0xDC } };
inline EFI_GUID gPchSmbusEarlyBlockGuid             = { 0x77A6E62C, 0x716B, 0x4386, { 0x9E, 0x9C, 0x23, 0xA0, 0x2E, 0x13, 0x7B, 0x3A } };
inline EFI_GUID gPchLpcEarlyBlockGuid               = { 0xA6E6032F, 0x1E58, 0x407E, { 0x9A, 0xB8, 0xC6, 0x30, 0xC6, 0xC4, 0x11, 0x8E } };
inline EFI_GUID gPchHsioPcieEarlyBlockGuid          = { 0xE8FB0C12, 0x0DA1, 0x4A20, { 0xB3, 0x36, 0xFB, 0x75, 0x93, 0x8C, 0xE0, 0x14 } };
inline EFI_GUID gPchHsioLaneEarlyBlockGuid          = { 0x732260D0, 0xA5C1, 0x4119, { 0xAA, 0x0C, 0x93, 0xDC, 0xAC, 0x67, 0x0A, 0x31 } };
inline EFI_GUID gPchHsioEarlyBlockGuid              = { 0xBC9E5787, 0x3DDB, 0x4916, { 0x8C, 0xCC, 0x82, 0xB8, 0x09, 0x43, 0xE2, 0xF0 } };
inline EFI_GUID gPchPcieRpEarlyBlockGuid            = { 0x8377AB38, 0xF8B0, 0x476A, { 0x9C, 0xA1, 0x68, 0xEA, 0x78, 0x57, 0xD8, 0x2A } };
// The ME list consists of this single block; gMeLateBlockGuid, further down, is not part of it.
inline EFI_GUID gMeEarlyBlockGuid                   = { 0x67ED113B, 0xD4AB, 0x43F5, { 0x9C, 0x3C, 0x35, 0x44, 0x15, 0xAA, 0x47, 0x5C } };
// The SA list starts here and runs for seven blocks, up to gSaOverclockingEarlyBlockGuid. The two
// memory blocks belong to it and sit between the graphics and overclocking blocks.
inline EFI_GUID gSaMiscEarlyBlockGuid               = { 0x4A525577, 0x3469, 0x4F11, { 0x99, 0xCF, 0xFB, 0xCD, 0x5E, 0xF1, 0x84, 0xE4 } };
inline EFI_GUID gPciePegEarlyBlockGuid              = { 0x81BAF3C9, 0xF295, 0x4572, { 0x8B, 0x21, 0x79, 0x3F, 0xA3, 0x1B, 0xA5, 0xDB } };
inline EFI_GUID gGraphicsEarlyBlockGuid             = { 0x0319C56B, 0xC43A, 0x42F1, { 0x80, 0xBE, 0xCA, 0x5B, 0xD1, 0xD5, 0xC9, 0x28 } };
inline EFI_GUID gSwitchableGraphicsEarlyBlockGuid   = { 0xC7956998, 0xC065, 0x46C4, { 0x8E, 0x2F, 0x58, 0x2B, 0x67, 0xEB, 0xBE, 0x2F } };
inline EFI_GUID gMemoryBlockGuid                    = { 0x26CF084C, 0xC9DB, 0x41BB, { 0x92, 0xC6, 0xD1, 0x97, 0xB8, 0xA1, 0xE4, 0xBF } };
inline EFI_GUID gMemoryPlatformBlockGuid            = { 0xC56C73D0, 0x1CDB, 0x4C0C, { 0xA9, 0x57, 0xEA, 0x62, 0xA9, 0xE6, 0xF5, 0x0C } };
inline EFI_GUID gSaOverclockingEarlyBlockGuid       = { 0x09ECC29D, 0xDBBE, 0x49FB, { 0xA6, 0x49, 0x4B, 0xF6, 0x40, 0xE2, 0xEB, 0xD6 } };
// The CPU list, four blocks, closes the table: 11 PCH + 1 ME + 7 SA + 4 CPU = 23.
inline EFI_GUID gCpuEarlyBlockGuid                  = { 0x371D96B3, 0x4B33, 0x4E6D, { 0xAC, 0x1E, 0xF2, 0xBF, 0x65, 0x84, 0xF1, 0xFE } };
inline EFI_GUID gCpuTxtEarlyBlockGuid               = { 0x4DEBE24D, 0x53C9, 0x4777, { 0xAF, 0x28, 0x0F, 0x21, 0xD9, 0x28, 0x35, 0xE5 } };
inline EFI_GUID gCpuPowerMgmtEarlyBlockGuid         = { 0xA6FBF224, 0x1BF6, 0x4B24, { 0x83, 0x79, 0xCC, 0x4E, 0x40, 0x6F, 0x22, 0x46 } };
inline EFI_GUID gCpuOverclockingEarlyBlockGuid      = { 0xB8F29B80, 0x6DE3, 0x42FF, { 0xAE, 0xCD, 0x59, 0xD9, 0x98, 0x0C, 0x09, 0x7B } };
/// Sized and versioned beside the lists but never added to the pre-memory table.
inline EFI_GUID gMeLateBlockGuid                    = { 0x9BAD5628, 0x657B, 0x48E3, { 0xB1, 0x11, 0xC3, 0xB9, 0xEB, 0xEA, 0xEE, 0x17 } };

//
// Sizes (header included) and revisions.
//
#define PCH_GENERAL_EARLY_BLOCK_SIZE          0x24
#define PCH_GENERAL_EARLY_BLOCK_REVISION      1
// 0x20 is the 0x1C-byte header plus one UINT32. Several other blocks have the same length, so a
// block can be identified by its GUID but not by its size.
#define PCH_PM_EARLY_BLOCK_SIZE               0x20
// Each block has its own revision, independent of its size and of the table's revision: this one
// is 2 although its neighbours of equal size are at 1.
#define PCH_PM_EARLY_BLOCK_REVISION           2
#define PCH_WDT_EARLY_BLOCK_SIZE              0x20
#define PCH_WDT_EARLY_BLOCK_REVISION          1
#define PCH_TRACE_HUB_EARLY_BLOCK_SIZE        0x28
#define PCH_TRACE_HUB_EARLY_BLOCK_REVISION    1
#define PCH_HPET_EARLY_BLOCK_SIZE             0x24
#define PCH_HPET_EARLY_BLOCK_REVISION         1
// 0x1C header + 8 bytes of fixed fields + 128 address bytes = 0xA4. Raising
// PCH_SMBUS_RESERVED_ADDRESS_MAX means raising this and PRE_MEMORY_POLICY_TABLE_SIZE by the same
// amount.
#define PCH_SMBUS_EARLY_BLOCK_SIZE            0xA4
#define PCH_SMBUS_EARLY_BLOCK_REVISION        1
#define PCH_LPC_EARLY_BLOCK_SIZE              0x20
#define PCH_LPC_EARLY_BLOCK_REVISION          1
#define PCH_HSIO_PCIE_EARLY_BLOCK_SIZE        0xE0
#define PCH_HSIO_PCIE_EARLY_BLOCK_REVISION    1
#define PCH_HSIO_LANE_EARLY_BLOCK_SIZE        0x7C
#define PCH_HSIO_LANE_EARLY_BLOCK_REVISION    1
#define PCH_HSIO_EARLY_BLOCK_SIZE             0x20
#define PCH_HSIO_EARLY_BLOCK_REVISION         1
#define PCH_PCIE_RP_EARLY_BLOCK_SIZE          0x20
#define PCH_PCIE_RP_EARLY_BLOCK_REVISION      1
#define ME_EARLY_BLOCK_SIZE                   0x2C
#define ME_EARLY_BLOCK_REVISION               1
// Not a term of the table-size sum at the end of the file, so changing it leaves
// PRE_MEMORY_POLICY_TABLE_SIZE alone.
#define ME_LATE_BLOCK_SIZE                    0x20
#define ME_LATE_BLOCK_REVISION                3
#define SA_MISC_EARLY_BLOCK_SIZE              0x74
#define SA_MISC_EARLY_BLOCK_REVISION          1
#define PCIE_PEG_EARLY_BLOCK_SIZE             0x90
#define PCIE_PEG_EARLY_BLOCK_REVISION         1
#define GRAPHICS_EARLY_BLOCK_SIZE             0x2C
#define GRAPHICS_EARLY_BLOCK_REVISION         1
#define SWITCHABLE_GRAPHICS_EARLY_BLOCK_SIZE  0x6C
#define SWITCHABLE_GRAPHICS_EARLY_BLOCK_REVISION 2
#define MEMORY_BLOCK_SIZE                     0xF4
#define MEMORY_BLOCK_REVISION                 4
// Enters the table-size sum directly as a byte count, so a change here must be matched in
// PRE_MEMORY_POLICY_TABLE_SIZE or the last assertion stops the build.
#define MEMORY_PLATFORM_BLOCK_SIZE            0x120
#define MEMORY_PLATFORM_BLOCK_REVISION        4
#define SA_OVERCLOCKING_EARLY_BLOCK_SIZE      0x34
#define SA_OVERCLOCKING_EARLY_BLOCK_REVISION  4
#define CPU_EARLY_BLOCK_SIZE                  0x28
#define CPU_EARLY_BLOCK_REVISION              2
#define CPU_TXT_EARLY_BLOCK_SIZE              0x58
#define CPU_TXT_EARLY_BLOCK_REVISION          1
#define CPU_POWER_MGMT_EARLY_BLOCK_SIZE       0x24
#define CPU_POWER_MGMT_EARLY_BLOCK_REVISION   2
#define CPU_OVERCLOCKING_EARLY_BLOCK_SIZE     0x30
#define CPU_OVERCLOCKING_EARLY_BLOCK_REVISION 5

/// The table: its header plus the 23 blocks.
#define PRE_MEMORY_POLICY_TABLE_SIZE          0x818
// Leaves out the ME late block. The assertion on the table size adds up bytes and does not look at
// this count, so adding or removing a block means updating both by hand.
#define PRE_MEMORY_POLICY_BLOCK_COUNT         23
#define PRE_MEMORY_POLICY_TABLE_REVISION      1

#pragma pack(push, 1)

// Under pack(1) the compiler inserts no padding, so every offset is the plain sum of the members
// before it and gaps must be spelled out as Reserved bytes. Here 0x1C + 2 + 6 = 0x24.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT16               AcpiIoBase;          ///< +0x1C, 0x1800
  UINT8                Reserved1E[6];
} PCH_GENERAL_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // Bits count from 0, so bit 1 is mask 0x2.
  UINT32               Options;             ///< +0x1C, bit 1 set by default
} PCH_PM_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C bit 0: stop a running watchdog under policy
} PCH_WDT_EARLY_BLOCK;

// The 12 payload bytes are kept as one array: 0x1C + 0x0C = 0x28. Splitting it into named fields
// later is harmless as long as they still add up to 12 bytes.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0x0C];        ///< +0x1C
} PCH_TRACE_HUB_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C bit 0: HPET enabled
  // A 32-bit physical address, held as UINT32 rather than as a pointer so that 64-bit code sees
  // the same layout.
  UINT32               Base;                ///< +0x20, 0xFED00000
} PCH_HPET_EARLY_BLOCK;

// Capacity of the address array, not the number of entries in use; that number is
// ReservedAddressCount.
#define PCH_SMBUS_RESERVED_ADDRESS_MAX  128

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C bits 0 and 3 (bit 3: SPD write disable)
  UINT16               IoBase;              ///< +0x20, 0x580
  // Fills the odd byte after IoBase; without it the count would move to +0x22 and the array to
  // +0x23.
  UINT8                Reserved22;
  // Tells how many leading entries of ReservedAddresses are meaningful. A UINT8 can express up to
  // 255 but the array holds 128, so whoever fills the block must keep this at or below
  // PCH_SMBUS_RESERVED_ADDRESS_MAX.
  UINT8                ReservedAddressCount;  ///< +0x23
  UINT8                ReservedAddresses[PCH_SMBUS_RESERVED_ADDRESS_MAX];  ///< +0x24
} PCH_SMBUS_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C bit 0
} PCH_LPC_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0xC0];        ///< +0x1C
  // Because "none" is 0xFF and not 0, a block that is merely zero-filled does not say "no table";
  // the value has to be stored explicitly.
  UINT8                TableSelector;       ///< +0xDC, 0xFF: none
  UINT8                ReservedDD[3];
} PCH_HSIO_PCIE_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0x60];        ///< +0x1C
} PCH_HSIO_LANE_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // The two bits have opposite defaults, so the low two bits together read 0x1.
  UINT32               Options;             ///< +0x1C bit 0 set, bit 1 clear
} PCH_HSIO_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // Ports are numbered from 0: a value of 0x5 enables root ports 0 and 2, and 0 enables none. The
  // field has room for 32 ports.
  UINT32               EnabledPorts;        ///< +0x1C bit i: root port i enabled
} PCH_PCIE_RP_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // 0x18401 has bits 0, 10, 15 and 16 set.
  UINT32               Options;             ///< +0x1C, 0x18401
  // The three default windows are 0x1000 (4 KB) apart and follow directly on
  // SA_MISC_EARLY_BLOCK.EpBar at 0xFED19000. Moving or enlarging one of them has to take its
  // neighbours into account.
  UINT32               Heci1Bar;            ///< +0x20, 0xFED1A000
  UINT32               Heci2Bar;            ///< +0x24, 0xFED1B000
  UINT32               Heci3Bar;            ///< +0x28, 0xFED1C000
} ME_EARLY_BLOCK;

// Has the common header like the table's blocks, but its 0x20 bytes are not counted in the
// pre-memory table.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C
} ME_LATE_BLOCK;

// The most varied block: register window addresses, values passed on to HOBs, memory-map sizing
// and the S3 resume range. Units differ between fields, with addresses in bytes but MmioSize in
// MB.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C
  // A 32-bit address where 0 means there is no saved data, so a reader has to test it before
  // following it.
  UINT32               TrainingData;        ///< +0x20 saved memory-training data (0: none)
  // By default this window has 0x8000 bytes before DmiBar begins, and DmiBar has 0x1000 before
  // EpBar. The defaults are laid out so closely that a larger window would run into the next one.
  UINT32               MchBar;              ///< +0x24 host-bridge register window, 0xFED10000
  UINT32               DmiBar;              ///< +0x28, 0xFED18000
  UINT32               EpBar;               ///< +0x2C, 0xFED19000
  // The default equals PCH_SMBUS_EARLY_BLOCK.IoBase. The two fields are stored separately, and
  // nothing in this header keeps them equal if one is changed.
  UINT32               SmbusBase;           ///< +0x30, 0x580
  UINT32               GdxcBar;             ///< +0x34, 0xFED84000
  UINT32               Reserved38;          ///< +0x38, 0x1000000
  UINT32               EdramBar;            ///< +0x3C, 0xFED80000
  UINT32               HostBridgeSetting;   ///< +0x40, copied into the host-bridge settings HOB
  UINT8                Reserved44;          ///< +0x44
  UINT8                DisplayMode;         ///< +0x45, copied into the host-bridge data HOB
  // OR-ing can only set bits: a register holding 0x1 combined with 0x2 becomes 0x3, not 0x2. The
  // result equals this value only where the register had no other bits set.
  UINT16               IgdSubsystemId;      ///< +0x46, OR-ed into the IGD's subsystem register when not 0
  UINT16               Reserved48;          ///< +0x48, 300
  UINT16               Reserved4A;          ///< +0x4A, 100
  UINT32               Reserved4C;          ///< +0x4C (bit 0: no display detection, bit 2: memory init waits
                                            ///<        for trusted execution, bit 3: check the display's option ROM)
  UINT8                Reserved50;          ///< +0x50, 1
  UINT8                Reserved51[3];
  // Since 0 means "choose for me", a size of zero cannot be requested. The unit is MB, so 0x400
  // stands for 1 GB.
  UINT16               MmioSize;            ///< +0x54 MB below 4 GB; 0: the system-agent step chooses it
  UINT16               MmioSizeAdjustment;  ///< +0x56 added to a chosen size
  // Packing matters for this UINT64: with natural 8-byte alignment the struct would be padded from
  // 0x74 to 0x78 bytes and no longer match SA_MISC_EARLY_BLOCK_SIZE. The base is 64 bits wide
  // while its size at +0x68 is 32.
  UINT64               S3PeiMemoryBase;     ///< +0x58 permanent PEI memory on S3 resume
  UINT8                Reserved60[8];
  UINT32               S3PeiMemorySize;     ///< +0x68
  // Base and limit are byte addresses, unlike MmioSize. The defaults span 0xC0000000 - 0x80000000
  // = 0x40000000 bytes, which is 1024 MB.
  UINT32               MmioBase;            ///< +0x6C, 0x80000000
  UINT32               MmioLimit;           ///< +0x70, 0xC0000000
} SA_MISC_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0x74];        ///< +0x1C
} PCIE_PEG_EARLY_BLOCK;

// Options 0x6033 has bits 0, 1, 4, 5, 13 and 14 set. Both addresses are 32-bit, so they can only
// describe windows below 4 GB.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;             ///< +0x1C, 0x6033
  UINT32               GttMmAddress;        ///< +0x20, 0xDF000000
  UINT16               Reserved24;          ///< +0x24, 3
  UINT16               Reserved26;
  // The default is the same address as SA_MISC_EARLY_BLOCK.MmioLimit, so check the two against
  // each other when changing either.
  UINT32               GmAddress;           ///< +0x28, 0xC0000000
} GRAPHICS_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0x50];        ///< +0x1C
} SWITCHABLE_GRAPHICS_EARLY_BLOCK;

// Named fields are set between byte arrays that hold them at fixed offsets: 0x1C + 0x24 = 0x40 for
// Options40, and 0x4C + 8 = 0x54 for Reserved54. To name a byte inside an array, shorten that
// array by the same amount.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0x24];        ///< +0x1C
  UINT32               Options40;           ///< +0x40
  UINT32               Options44;           ///< +0x44
  // In Hz, so the default is 100 MHz; a value in MHz or kHz would be wrong by orders of magnitude.
  UINT32               RefClockHz;          ///< +0x48, 100,000,000
  UINT8                Config4C[0x08];      ///< +0x4C
  UINT16               Reserved54;          ///< +0x54
  // Runs to the end of the block: 0x56 + 0x9E = 0xF4.
  UINT8                Config56[0x9E];      ///< +0x56
} MEMORY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT8                Config[0x18];        ///< +0x1C
} SA_OVERCLOCKING_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               PrmrrSize;           ///< +0x1C, 0x100000
  UINT16               Reserved20;          ///< +0x20, 0x1C00
  // Brings Options to +0x24; dropping it would move that field to +0x22.
  UINT16               Reserved22;
  UINT32               Options;             ///< +0x24, 0x9 (bits 0 and 3)
} CPU_EARLY_BLOCK;

// The two named values depend on SMX support, the processor feature that trusted execution is
// built on. The remaining 0x34 bytes complete the block: 0x24 + 0x34 = 0x58.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Reserved1C;          ///< +0x1C, 0x50000 with SMX
  UINT32               Reserved20;          ///< +0x20, 0xE0000 with SMX
  UINT8                Config24[0x34];      ///< +0x24
} CPU_TXT_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // 0x805 is bits 0, 2 and 11; 0x885 is the same value with bit 7 (0x80) added.
  UINT32               Options;             ///< +0x1C, 0x805 (0x885 on desktop / H without EDRAM)
  // Extracted as (MSR >> 8) & 0xFF. If the MSR's low 16 bits are 0x2200, for example, the ratio is
  // 0x22 = 34.
  UINT8                MaxNonTurboRatio;    ///< +0x20, MSR 0xCE bits 8-15
  UINT8                Reserved21[3];
} CPU_POWER_MGMT_EARLY_BLOCK;

typedef struct {
  POLICY_BLOCK_HEADER  Header;
  // 0x100002 has bits 1 and 20 set.
  UINT32               Options;             ///< +0x1C, 0x100002
  UINT8                Config[0x10];        ///< +0x20
} CPU_OVERCLOCKING_EARLY_BLOCK;

#pragma pack(pop)

// Each struct and its size macro are written separately, and these assertions tie them together:
// changing only one of the two stops the build instead of shifting the blocks that follow in the
// table.
STATIC_ASSERT (sizeof (PCH_GENERAL_EARLY_BLOCK) == PCH_GENERAL_EARLY_BLOCK_SIZE, "PCH_GENERAL_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_PM_EARLY_BLOCK) == PCH_PM_EARLY_BLOCK_SIZE, "PCH_PM_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_WDT_EARLY_BLOCK) == PCH_WDT_EARLY_BLOCK_SIZE, "PCH_WDT_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_TRACE_HUB_EARLY_BLOCK) == PCH_TRACE_HUB_EARLY_BLOCK_SIZE, "PCH_TRACE_HUB_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_HPET_EARLY_BLOCK) == PCH_HPET_EARLY_BLOCK_SIZE, "PCH_HPET_EARLY_BLOCK size");
// A size check alone would still pass if two fields swapped places or a gap moved, so fields that
// must stay at a fixed place also get an offset check.
STATIC_ASSERT (OFFSET_OF (PCH_HPET_EARLY_BLOCK, Base) == 0x20, "PCH_HPET_EARLY_BLOCK.Base");
STATIC_ASSERT (sizeof (PCH_SMBUS_EARLY_BLOCK) == PCH_SMBUS_EARLY_BLOCK_SIZE, "PCH_SMBUS_EARLY_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_SMBUS_EARLY_BLOCK, IoBase) == 0x20, "PCH_SMBUS_EARLY_BLOCK.IoBase");
STATIC_ASSERT (OFFSET_OF (PCH_SMBUS_EARLY_BLOCK, ReservedAddressCount) == 0x23, "PCH_SMBUS_EARLY_BLOCK.ReservedAddressCount");
// Together with the size check this fixes the array at 0xA4 - 0x24 = 0x80 bytes, which is 128
// entries.
STATIC_ASSERT (OFFSET_OF (PCH_SMBUS_EARLY_BLOCK, ReservedAddresses) == 0x24, "PCH_SMBUS_EARLY_BLOCK.ReservedAddresses");
STATIC_ASSERT (sizeof (PCH_LPC_EARLY_BLOCK) == PCH_LPC_EARLY_BLOCK_SIZE, "PCH_LPC_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_HSIO_PCIE_EARLY_BLOCK) == PCH_HSIO_PCIE_EARLY_BLOCK_SIZE, "PCH_HSIO_PCIE_EARLY_BLOCK size");
// Holds the preceding Config array to 0xC0 bytes: 0x1C + 0xC0 = 0xDC.
STATIC_ASSERT (OFFSET_OF (PCH_HSIO_PCIE_EARLY_BLOCK, TableSelector) == 0xDC, "PCH_HSIO_PCIE_EARLY_BLOCK.TableSelector");
STATIC_ASSERT (sizeof (PCH_HSIO_LANE_EARLY_BLOCK) == PCH_HSIO_LANE_EARLY_BLOCK_SIZE, "PCH_HSIO_LANE_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_HSIO_EARLY_BLOCK) == PCH_HSIO_EARLY_BLOCK_SIZE, "PCH_HSIO_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (PCH_PCIE_RP_EARLY_BLOCK) == PCH_PCIE_RP_EARLY_BLOCK_SIZE, "PCH_PCIE_RP_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (ME_EARLY_BLOCK) == ME_EARLY_BLOCK_SIZE, "ME_EARLY_BLOCK size");
// Checking the last field is enough to notice a change in the total width of the fields before it.
STATIC_ASSERT (OFFSET_OF (ME_EARLY_BLOCK, Heci3Bar) == 0x28, "ME_EARLY_BLOCK.Heci3Bar");
STATIC_ASSERT (sizeof (ME_LATE_BLOCK) == ME_LATE_BLOCK_SIZE, "ME_LATE_BLOCK size");
STATIC_ASSERT (sizeof (SA_MISC_EARLY_BLOCK) == SA_MISC_EARLY_BLOCK_SIZE, "SA_MISC_EARLY_BLOCK size");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, TrainingData) == 0x20, "SA_MISC_EARLY_BLOCK.TrainingData");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, MchBar) == 0x24, "SA_MISC_EARLY_BLOCK.MchBar");
// Covers the run of UINT32 fields from MchBar at +0x24: six fields of 4 bytes lead to +0x3C.
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, EdramBar) == 0x3C, "SA_MISC_EARLY_BLOCK.EdramBar");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, HostBridgeSetting) == 0x40, "SA_MISC_EARLY_BLOCK.HostBridgeSetting");
// From here the fields are one and two bytes wide, where a small slip easily shifts the rest, so
// nearly each one is checked on its own.
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, DisplayMode) == 0x45, "SA_MISC_EARLY_BLOCK.DisplayMode");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, IgdSubsystemId) == 0x46, "SA_MISC_EARLY_BLOCK.IgdSubsystemId");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, Reserved48) == 0x48, "SA_MISC_EARLY_BLOCK +0x48");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, MmioSize) == 0x54, "SA_MISC_EARLY_BLOCK.MmioSize");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, MmioSizeAdjustment) == 0x56, "SA_MISC_EARLY_BLOCK.MmioSizeAdjustment");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, Reserved4C) == 0x4C, "SA_MISC_EARLY_BLOCK +0x4C");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, Reserved50) == 0x50, "SA_MISC_EARLY_BLOCK +0x50");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, MmioBase) == 0x6C, "SA_MISC_EARLY_BLOCK.MmioBase");
// Depends on the 8 bytes from +0x50 to +0x57: one byte, three reserved bytes and the two UINT16
// MMIO sizes.
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, S3PeiMemoryBase) == 0x58, "SA_MISC_EARLY_BLOCK.S3PeiMemoryBase");
STATIC_ASSERT (OFFSET_OF (SA_MISC_EARLY_BLOCK, S3PeiMemorySize) == 0x68, "SA_MISC_EARLY_BLOCK.S3PeiMemorySize");
STATIC_ASSERT (sizeof (PCIE_PEG_EARLY_BLOCK) == PCIE_PEG_EARLY_BLOCK_SIZE, "PCIE_PEG_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (GRAPHICS_EARLY_BLOCK) == GRAPHICS_EARLY_BLOCK_SIZE, "GRAPHICS_EARLY_BLOCK size");
STATIC_ASSERT (OFFSET_OF (GRAPHICS_EARLY_BLOCK, GmAddress) == 0x28, "GRAPHICS_EARLY_BLOCK.GmAddress");
STATIC_ASSERT (sizeof (SWITCHABLE_GRAPHICS_EARLY_BLOCK) == SWITCHABLE_GRAPHICS_EARLY_BLOCK_SIZE, "SWITCHABLE_GRAPHICS_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (MEMORY_BLOCK) == MEMORY_BLOCK_SIZE, "MEMORY_BLOCK size");
STATIC_ASSERT (OFFSET_OF (MEMORY_BLOCK, Options40) == 0x40, "MEMORY_BLOCK +0x40");
STATIC_ASSERT (OFFSET_OF (MEMORY_BLOCK, RefClockHz) == 0x48, "MEMORY_BLOCK.RefClockHz");
// Confirms that Config4C is 8 bytes long; the size check then covers Config56 behind it.
STATIC_ASSERT (OFFSET_OF (MEMORY_BLOCK, Reserved54) == 0x54, "MEMORY_BLOCK +0x54");
STATIC_ASSERT (sizeof (SA_OVERCLOCKING_EARLY_BLOCK) == SA_OVERCLOCKING_EARLY_BLOCK_SIZE, "SA_OVERCLOCKING_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (CPU_EARLY_BLOCK) == CPU_EARLY_BLOCK_SIZE, "CPU_EARLY_BLOCK size");
STATIC_ASSERT (OFFSET_OF (CPU_EARLY_BLOCK, Options) == 0x24, "CPU_EARLY_BLOCK.Options");
STATIC_ASSERT (sizeof (CPU_TXT_EARLY_BLOCK) == CPU_TXT_EARLY_BLOCK_SIZE, "CPU_TXT_EARLY_BLOCK size");
STATIC_ASSERT (sizeof (CPU_POWER_MGMT_EARLY_BLOCK) == CPU_POWER_MGMT_EARLY_BLOCK_SIZE, "CPU_POWER_MGMT_EARLY_BLOCK size");
// The ratio is a single byte, so the three reserved bytes after it are what bring the block to
// 0x24.
STATIC_ASSERT (OFFSET_OF (CPU_POWER_MGMT_EARLY_BLOCK, MaxNonTurboRatio) == 0x20, "CPU_POWER_MGMT_EARLY_BLOCK.MaxNonTurboRatio");
STATIC_ASSERT (sizeof (CPU_OVERCLOCKING_EARLY_BLOCK) == CPU_OVERCLOCKING_EARLY_BLOCK_SIZE, "CPU_OVERCLOCKING_EARLY_BLOCK size");
// Adds the table header and the 23 block sizes, leaving out ME_LATE_BLOCK_SIZE. The blocks come to
// 0x7F4 bytes, so the total of 0x818 holds only with a 0x24-byte table header. A new or resized
// block must be reflected both in this sum and in PRE_MEMORY_POLICY_TABLE_SIZE.
STATIC_ASSERT (POLICY_BLOCK_TABLE_HEADER_SIZE + PCH_GENERAL_EARLY_BLOCK_SIZE + PCH_PM_EARLY_BLOCK_SIZE + PCH_WDT_EARLY_BLOCK_SIZE +
               PCH_TRACE_HUB_EARLY_BLOCK_SIZE + PCH_HPET_EARLY_BLOCK_SIZE + PCH_SMBUS_EARLY_BLOCK_SIZE + PCH_LPC_EARLY_BLOCK_SIZE +
               PCH_HSIO_PCIE_EARLY_BLOCK_SIZE + PCH_HSIO_LANE_EARLY_BLOCK_SIZE + PCH_HSIO_EARLY_BLOCK_SIZE +
               PCH_PCIE_RP_EARLY_BLOCK_SIZE + ME_EARLY_BLOCK_SIZE + SA_MISC_EARLY_BLOCK_SIZE + PCIE_PEG_EARLY_BLOCK_SIZE +
               GRAPHICS_EARLY_BLOCK_SIZE + SWITCHABLE_GRAPHICS_EARLY_BLOCK_SIZE + MEMORY_BLOCK_SIZE +
               MEMORY_PLATFORM_BLOCK_SIZE + SA_OVERCLOCKING_EARLY_BLOCK_SIZE + CPU_EARLY_BLOCK_SIZE +
               CPU_TXT_EARLY_BLOCK_SIZE + CPU_POWER_MGMT_EARLY_BLOCK_SIZE + CPU_OVERCLOCKING_EARLY_BLOCK_SIZE ==
               PRE_MEMORY_POLICY_TABLE_SIZE, "pre-memory policy table size");

#endif
