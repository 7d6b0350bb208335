/** @file
  What the setup-driven policy updaters share: byte-offset access to the
  block fields they write (offsets count from the block start, header
  included, as the consumers of the blocks count them), the offsets
  themselves, and reading a setup variable into a zeroed buffer.

  The blocks are packed and several fields sit at odd offsets, so every
  access goes through the unaligned helpers.
**/
#ifndef POLICY_UPDATER_H_
#define POLICY_UPDATER_H_

#include "PlatformPolicyPreMemPeiImpl.h"

#include <Guid/MemoryPlatformBlock.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/SetupSnapshotLib.h>

//
// PCH blocks.
//
#define PCH_WDT_OPTIONS                 0x1C      ///< bit 0: stop the watchdog under policy
#define PCH_WDT_STOP                    BIT0
#define PCH_SMBUS_OPTIONS               0x1C
#define PCH_SMBUS_SPD_WRITE_DISABLE     BIT3
#define PCH_HSIO_LANE_ENTRIES           0x1C      ///< 12 bytes per SATA port
#define PCH_HSIO_LANE_ENTRY_SIZE        12
#define PCH_HSIO_PCIE_ENTRIES           0x1C      ///< 8 bytes per root port
#define PCH_HSIO_PCIE_ENTRY_SIZE        8
#define ME_OPTIONS                      0x1C

//
// System-agent blocks.
//
#define SA_MISC_SPD_SLOT_MODES          0x1C      ///< four bytes
#define SA_MISC_TRAINING_DATA           0x20
#define SA_MISC_MCHBAR                  0x24
#define SA_MISC_DMIBAR                  0x28
#define SA_MISC_EPBAR                   0x2C
#define SA_MISC_EDRAMBAR                0x3C
#define SA_MISC_OPTION40                0x40
#define SA_MISC_BOARD_OPTION44          0x44
#define SA_MISC_OPTION45                0x45
#define SA_MISC_OPTION46                0x46      ///< UINT16
#define SA_MISC_OPTION48                0x48      ///< UINT16
#define SA_MISC_OPTION4A                0x4A      ///< UINT16
#define SA_MISC_OPTIONS4C               0x4C
#define SA_MISC_OPTION50                0x50
#define SA_MISC_MMIO_SIZE               0x54      ///< UINT16, MB
#define SA_MISC_OPTION56                0x56      ///< UINT16
#define PEG_OPTIONS1C                   0x1C
#define PEG_OPTIONS20                   0x20
#define PEG_OPTIONS24                   0x24
#define PEG_LANE_OPTIONS                0x28      ///< per-lane bytes
#define PEG_OPTION6E                    0x6E      ///< UINT16
#define PEG_SAVED_DATA                  0x70
#define PEG_OPTION74                    0x74
#define PEG_OPTION76                    0x76
#define PEG_OPTION78                    0x78
#define PEG_OPTION7D                    0x7D
#define PEG_BOARD_OPTION80              0x80
#define PEG_BOARD_OPTION88              0x88
#define PEG_OPTION8C                    0x8C
#define GRAPHICS_OPTIONS                0x1C
#define GRAPHICS_GTT_MM_ADDRESS         0x20
#define GRAPHICS_OPTION24               0x24      ///< UINT16
#define GRAPHICS_GM_ADDRESS             0x28
#define SG_ROOT_PORT_DEVICE             0x64
#define SG_ROOT_PORT_FUNCTION           0x65
#define MEMORY_OPTION1C                 0x1C
#define MEMORY_CUSTOM_TIMINGS           0x1D
#define MEMORY_OPTIONS40                0x40
#define MEMORY_REF_CLOCK_HZ             0x48
#define MEMORY_OPTION4C                 0x4C      ///< UINT16
#define MEMORY_OPTION8D                 0x8D
#define MEMORY_OPTION8E                 0x8E
#define MEMORY_OPTIONB5                 0xB5
#define SA_OC_OPTIONS                   0x1C

//
// CPU blocks.
//
#define CPU_EARLY_PRMRR_SIZE            0x1C
#define CPU_EARLY_OPTION20              0x20      ///< UINT16
#define CPU_EARLY_OPTIONS               0x24
#define CPU_EARLY_SGX                   BIT1      ///< in CPU_EARLY_OPTIONS
#define CPU_EARLY_TXT                   BIT2
#define CPU_EARLY_FLASH_GUARD           BIT3
#define CPU_TXT_OPTION24                0x24
#define CPU_TXT_SINIT_ADDRESS           0x40
#define CPU_TXT_BIOS_ACM_ADDRESS        0x48      ///< UINT64
#define CPU_POWER_OPTIONS               0x1C
#define CPU_POWER_OPTION20              0x20
#define CPU_OC_OPTIONS                  0x1C
#define CPU_OC_OPTION20                 0x20      ///< UINT16
#define CPU_OC_VOLTAGE_OVERRIDE         0x22      ///< UINT16
#define CPU_OC_ADAPTIVE_VOLTAGE         0x24      ///< UINT16
#define CPU_OC_VOLTAGE_OFFSET           0x26      ///< UINT16
#define CPU_OC_OPTION28                 0x28
#define CPU_OC_OPTION29                 0x29
#define CPU_OC_OPTIONS2C                0x2C

#define BOOT_ON_FLASH_UPDATE            0x12

inline UINT8 *
BlockBytes (
  IN VOID  *Block
  )
{
  return (UINT8 *)Block;
}

inline UINT8  GetBlock8 (IN VOID *Block, IN UINTN Offset) { return BlockBytes (Block)[Offset]; }
inline VOID   SetBlock8 (IN VOID *Block, IN UINTN Offset, IN UINT8 Value) { BlockBytes (Block)[Offset] = Value; }
inline UINT16 GetBlock16 (IN VOID *Block, IN UINTN Offset) { return ReadUnaligned16 ((UINT16 *)(BlockBytes (Block) + Offset)); }
inline VOID   SetBlock16 (IN VOID *Block, IN UINTN Offset, IN UINT16 Value) { WriteUnaligned16 ((UINT16 *)(BlockBytes (Block) + Offset), Value); }
inline UINT32 GetBlock32 (IN VOID *Block, IN UINTN Offset) { return ReadUnaligned32 ((UINT32 *)(BlockBytes (Block) + Offset)); }
inline VOID   SetBlock32 (IN VOID *Block, IN UINTN Offset, IN UINT32 Value) { WriteUnaligned32 ((UINT32 *)(BlockBytes (Block) + Offset), Value); }

/// Bits Low..Low+Width-1 of the dword at Offset := the low Width bits of Value.
inline VOID
SetBlockBits32 (
  IN VOID    *Block,
  IN UINTN   Offset,
  IN UINT32  Low,
  IN UINT32  Width,
  IN UINT32  Value
  )
{
  UINT32  Mask = ((Width >= 32) ? 0xFFFFFFFFU : ((1U << Width) - 1)) << Low;
  SetBlock32 (Block, Offset, (GetBlock32 (Block, Offset) & ~Mask) | ((Value << Low) & Mask));
}

/// Bit Bit of the dword at Offset := bit 0 of Value.
inline VOID
SetBlockBit32 (
  IN VOID    *Block,
  IN UINTN   Offset,
  IN UINT32  Bit,
  IN UINT32  Value
  )
{
  SetBlockBits32 (Block, Offset, Bit, 1, Value);
}

/// One move of a byte field into a block: Width bits from bit 0 of Source.
typedef struct {
  UINT16  Source;       ///< byte offset in the source record
  UINT8   Offset;       ///< dword offset in the block
  UINT8   Low;          ///< first bit
  UINT8   Width;        ///< bits
} POLICY_BIT_MOVE;

/// Applies every move of the list: block bits := the low bits of the source byte.
inline VOID
ApplyBitMoves (
  IN VOID                   *Block,
  IN CONST UINT8            *Source,
  IN CONST POLICY_BIT_MOVE  *Moves,
  IN UINTN                  Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    SetBlockBits32 (Block, Moves[Index].Offset, Moves[Index].Low, Moves[Index].Width, Source[Moves[Index].Source]);
  }
}

EXTERN_C_BEGIN

/// The variable in a zeroed 0x1568-byte pool buffer, or NULL when it cannot be read.
UINT8 *ReadSetupCopy (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid);

/// The current boot mode (full configuration when it cannot be read).
EFI_BOOT_MODE CurrentBootMode (VOID);

/// The block with Guid in Table, or NULL.
VOID *FindBlock (IN POLICY_BLOCK_TABLE *Table, IN CONST EFI_GUID *Guid);

//
// Updater internals with their own tests of edge values.
//
VOID   EFIAPI ApplyHsioTuning (IN CONST PCH_SETUP_SNAPSHOT *Snapshot, IN VOID *HsioLane, IN VOID *HsioPcie, IN VOID *BoardBlock);
VOID   EFIAPI ApplySgxChoice (IN POLICY_BLOCK_TABLE *Table, IN OUT UINT8 *CpuSetup, IN EFI_BOOT_MODE BootMode);
UINT32 EFIAPI SelectPrmrrSize (IN UINT32 Requested);
VOID   EFIAPI ApplyCpuSecurityChoices (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST UINT8 *Setup OPTIONAL, IN POLICY_BLOCK_TABLE *Table);
VOID   EFIAPI ApplyPrmrrSizeChoice (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST UINT8 *Setup OPTIONAL, IN POLICY_BLOCK_TABLE *Table);
VOID   EFIAPI ArmSaPolicyNotifies (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST UINT8 *Setup OPTIONAL, IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI OnPreMemPolicyForMmio (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
EFI_STATUS EFIAPI OnPostMemPolicyForSa (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);

EXTERN_C_END

#endif
