/** @file
  PlatformPolicyPostMemPei: the module's constants and internal prototypes.

  The entry runs once after permanent memory is installed and does all its
  work at once (PlatformPolicyPostMemPei.cpp):
    board table        POST_MEMORY_BOARD_POLICY_PPI, subsystem ids (BoardPolicy.cpp);
    boot-time PCDs     (BootTimePcds.cpp);
    policy table       the 41 blocks and their defaults (PostMemPolicyTable.cpp,
                       PchPolicyDefaults.cpp), the PCH updaters
                       (PchPolicyUpdate.cpp, PchBoardPolicy.cpp, LpcDecode.cpp,
                       InterruptRouting.cpp, HdaVerbTables.cpp,
                       FlashProtectedRanges.cpp, RootPortProbe.cpp), the
                       CPU, system-agent and ME updaters (CpuPolicyUpdate.cpp,
                       SaMePolicyUpdate.cpp) and the hooks run last
                       (PostMemPolicyHooks.cpp);
    flash protection   the platform data HOB, CPU_FLASH_GUARD_BLOCK and the
                       embedded controller (FlashProtection.cpp);
    status clearing, the CPU-setup pad and the end-of-PEI registration.
  At the end of PEI (EndOfPei.cpp): the MTRRs, the Thunderbolt host router
  (Thunderbolt.cpp) and the board's I2C script (I2cScript.cpp).
**/
#ifndef PLATFORM_POLICY_POST_MEM_PEI_IMPL_H_
#define PLATFORM_POLICY_POST_MEM_PEI_IMPL_H_

#include <PiPei.h>

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/SetupVariables.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PlatformPolicyLib.h>
#include <Library/PolicyBlockLib.h>
#include <Library/PlatformPolicyLib.h>
#include <Ppi/Pcd.h>

//
// Policy-update modes (Setup byte 0x34).
//
#define POLICY_MODE_DEFAULTS     0
#define POLICY_MODE_SETUP        1
#define POLICY_MODE_SETUP_AND_SA 2

#define SETUP_POLICY_MODE            0x34
#define CPU_SETUP_PAD_OUTPUT         0x6C6
#define CPU_EARLY_OPTIONS            0x24
#define CPU_EARLY_FLASH_PROTECTION   BIT0

#define BOOT_ON_S3_RESUME_MODE       0x11
#define BOOT_ON_FLASH_UPDATE_MODE    0x12
#define BOOT_IN_RECOVERY             0x20

//
// Dynamic PCD tokens.
//
#define PCD_BOARD_POST_MEMORY_HOOK   0x04
#define PCD_SERIAL_IO_I2C4           0x98
#define PCD_CPU_SETUP_PAD            0x9E
#define PCD_USB2_PORT_DISABLE        0xBB
#define PCD_PCH_ROOT_PORT_POLICY     0x101
#define PCD_SETUP_BYTE7              0x104
#define PCD_BOOT_TIME                0x105
#define PCD_PCH_SERIES_VALUE         0x106
#define PCD_CPU_SETUP_BYTE696        0x107
#define PCD_ROOT_PORT_MASK           0x108
#define PCD_CPU_FEATURE              0xFD

/// The pad the CPU-setup choice drives high.
#define CPU_SETUP_OUTPUT_PAD         0x01050017U

/// A board hook: called with the data of BOARD_INFO_HOB.
typedef EFI_STATUS (EFIAPI *BOARD_POST_MEMORY_HOOK)(IN VOID *BoardInfo);

EXTERN_C_BEGIN

//
// Module flow (PlatformPolicyPostMemPei.cpp).
//
EFI_STATUS EFIAPI PlatformPolicyPostMemEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI PlatformPolicyPostMemMain (IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI ClearWakeAndSmiStatus (VOID);
EFI_STATUS EFIAPI ApplyCpuSetupPadOutput (VOID);
PCD_PPI   *GetPcdPpiPointer (VOID);
EFI_BOOT_MODE CurrentBootMode (VOID);

//
// Board table and subsystem ids (BoardPolicy.cpp).
//
VOID       EFIAPI BuildPostMemBoardPolicy (VOID);
EFI_STATUS EFIAPI GetBoardPolicyBlock (IN CONST EFI_GUID *Guid, OUT VOID **Block);
EFI_STATUS EFIAPI FindBoardInfoHob (OUT VOID **Data);
EFI_STATUS EFIAPI LoadBoardBlockFromPcds (IN BOARD_POST_MEMORY_BLOCK *Block);
EFI_STATUS EFIAPI LoadBoardThunderboltFromPcds (IN BOARD_POST_MEMORY_BLOCK *Block);
VOID       EFIAPI ProgramSubsystemIds (IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI LookupSsidRegister (IN UINT32 Address, IN UINT32 Selector, OUT UINT32 *Register);
CHAR8      EFIAPI HexDigit (IN UINT8 Value);

//
// Boot-time PCDs (BootTimePcds.cpp).
//
EFI_STATUS EFIAPI SetBootTimePcds (VOID);

//
// The policy table (PostMemPolicyTable.cpp, PchPolicyDefaults.cpp).
//
VOID       EFIAPI BuildPostMemPolicy (IN UINT8 Mode);
EFI_STATUS EFIAPI CreatePostMemPolicyTable (OUT POLICY_BLOCK_TABLE **Table);
VOID       EFIAPI AddSiliconBlock (IN POLICY_BLOCK_TABLE *Table);
extern CONST POLICY_BLOCK_DEFAULTS_ENTRY  mPchBlockList[];
extern CONST UINT16                       mPchBlockCount;

//
// PCH updaters (PchPolicyUpdate.cpp, PchBoardPolicy.cpp and the files of
// their supporting operations).
//
EFI_STATUS EFIAPI ApplyBoardPchData (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdatePchPolicyFromSetup (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdatePchRootPortPolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdatePchBoardPolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI ConfigureSuperIoDecodes (VOID);
EFI_STATUS EFIAPI SetLpcIoDecode (IN UINT16 Address, IN UINT8 Index, IN UINT32 Type);
EFI_STATUS EFIAPI SetLpcGenericIoRange (IN UINT16 Base, IN UINT16 Length);
EFI_STATUS EFIAPI UpdateInterruptRouting (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI BuildHdaVerbTables (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI FillFlashProtectedRanges (IN POLICY_BLOCK_TABLE *Table, IN CONST UINT8 *Snapshot);
extern CONST PCIE_DEVICE_TABLE_ENTRY  mPcieDeviceTable[];
VOID       EFIAPI DetectRootPortDevice (IN POLICY_BLOCK_TABLE *Table, IN CONST UINT8 *Snapshot, IN UINT32 Port);

//
// CPU, system-agent and ME updaters (CpuPolicyUpdate.cpp, SaMePolicyUpdate.cpp)
// and the hooks run last (PostMemPolicyHooks.cpp).
//
EFI_STATUS EFIAPI UpdateSaPolicyFromSetup (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateCpuPolicyFromCpuSetup (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateCpuPowerPolicyFromCpuSetup (IN POLICY_BLOCK_TABLE *Table, IN CONST UINT8 *CpuSetup);
EFI_STATUS EFIAPI UpdateMePolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateMeLatePolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateSaPolicyFromSaSetup (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateCpuFeatureAndCstatePolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateVtdPolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI FindFirmwareSectionData (IN CONST EFI_GUID *FileName, OUT UINT32 *Address, OUT UINT32 *Size);
EFI_STATUS ReadVariableBytes (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINTN Size, OUT VOID *Buffer);
UINT64     EFIAPI ParseHex64 (IN CONST CHAR8 *Text);

//
// Flash-write protection data and the embedded controller (FlashProtection.cpp).
//
EFI_STATUS EFIAPI UpdateFlashGuardAndSgx (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI BuildFlashProtectionHob (IN EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI FindFlashProtectionModule (OUT UINT64 *Address, OUT UINT32 *Size);
VOID       EFIAPI BuildFlashProtectionMarkerHob (VOID);
EFI_STATUS EFIAPI EcSendCommand (IN UINT8 Command);
EFI_STATUS EFIAPI EcWriteData (IN UINT8 Data);
EFI_STATUS EFIAPI EcReadData (OUT UINT8 *Data);
EFI_STATUS EFIAPI FlashGuardEcCommand (IN UINT32 Operation, IN UINT8 Command, IN UINT8 Data, OUT UINT8 *Result);

//
// End of PEI (EndOfPei.cpp): MTRRs, the Thunderbolt host router
// (Thunderbolt.cpp), the board's I2C script and the I2C GPIO expander
// (I2cScript.cpp).
//
EFI_STATUS EFIAPI OnPostMemEndOfPei (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
EFI_STATUS EFIAPI ProgramEndOfPeiMtrrs (VOID);
EFI_STATUS EFIAPI RunThunderboltEndOfPei (VOID);
EFI_STATUS EFIAPI BuildThunderboltInfoHob (VOID);
EFI_STATUS EFIAPI GetRootPortDevFun (IN UINT32 Index, OUT UINT32 *Device, OUT UINT32 *Function);
BOOLEAN    EFIAPI SendPcie2TbtCommand (IN UINT8 Command);
VOID       EFIAPI WaitForThunderboltDevice (VOID);
VOID       EFIAPI SetThunderboltForcePower (IN UINT8 Type, IN UINT8 Expander, IN UINT32 Pad, IN UINT8 Level);
BOOLEAN    EFIAPI ReadHostRouterStatus (IN CONST UINT8 *Status);
EFI_STATUS EFIAPI I2cTransfer (IN UINT32 Bar, IN UINT8 Address, IN CONST UINT8 *WriteBuffer, IN UINT8 WriteCount,
                               IN UINT8 ReadCount, OUT UINT8 *ReadBuffer);
EFI_STATUS EFIAPI RunI2cScript (IN UINT32 Controller);
EFI_STATUS EFIAPI RunI2cScriptBytes (IN UINT32 Controller, IN CONST UINT8 *Script, IN UINT32 Size);
EFI_STATUS EFIAPI ExpanderWriteRegister (IN UINT32 Bar, IN UINT8 Expander, IN UINT8 Register, IN UINT8 Value);
BOOLEAN    EFIAPI ExpanderSetPin (IN UINT8 Controller, IN UINT8 Expander, IN UINT8 Pin, IN UINT8 Value);
VOID       EFIAPI ExpanderSetPinDefault (IN UINT8 Expander, IN UINT8 Pin, IN UINT8 Value);

EXTERN_C_END

/// The hooks RunPostMemPolicyHooks runs last (PostMemPolicyHooks.cpp).
extern CONST POST_MEMORY_POLICY_HOOK  mPostMemPolicyHooks[];

//
// Byte-offset access to block fields (offsets from the block start); the
// blocks are packed and many fields are unaligned.
//
inline UINT8  *BlockAt (IN VOID *Block, IN UINTN Offset) { return (UINT8 *)Block + Offset; }
inline UINT8  GetBlock8 (IN VOID *Block, IN UINTN Offset) { return *BlockAt (Block, Offset); }
inline VOID   SetBlock8 (IN VOID *Block, IN UINTN Offset, IN UINT8 Value) { *BlockAt (Block, Offset) = Value; }
inline UINT16 GetBlock16 (IN VOID *Block, IN UINTN Offset) { return ReadUnaligned16 ((UINT16 *)BlockAt (Block, Offset)); }
inline VOID   SetBlock16 (IN VOID *Block, IN UINTN Offset, IN UINT16 Value) { WriteUnaligned16 ((UINT16 *)BlockAt (Block, Offset), Value); }
inline UINT32 GetBlock32 (IN VOID *Block, IN UINTN Offset) { return ReadUnaligned32 ((UINT32 *)BlockAt (Block, Offset)); }
inline VOID   SetBlock32 (IN VOID *Block, IN UINTN Offset, IN UINT32 Value) { WriteUnaligned32 ((UINT32 *)BlockAt (Block, Offset), Value); }

/// Dword at Offset: the bits of Clear cleared, then the bits of Set set.
inline VOID
ModifyBlock32 (
  IN VOID    *Block,
  IN UINTN   Offset,
  IN UINT32  Clear,
  IN UINT32  Set
  )
{
  SetBlock32 (Block, Offset, (GetBlock32 (Block, Offset) & ~Clear) | Set);
}

/// Bits Low..High of the dword at Offset take the low bits of Value.
inline VOID
SetBlockBits (
  IN VOID    *Block,
  IN UINTN   Offset,
  IN UINT32  Low,
  IN UINT32  High,
  IN UINT32  Value
  )
{
  UINT32  Mask = (UINT32)((((UINT64)1 << (High - Low + 1)) - 1) << Low);
  ModifyBlock32 (Block, Offset, Mask, ((UINT32)Value << Low) & Mask);
}

/// Bit N of the dword at Offset takes bit 0 of Value.
inline VOID
SetBlockBit (
  IN VOID    *Block,
  IN UINTN   Offset,
  IN UINT32  Bit,
  IN UINT32  Value
  )
{
  SetBlockBits (Block, Offset, Bit, Bit, Value);
}

#endif
