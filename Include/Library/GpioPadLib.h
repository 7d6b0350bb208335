/** @file
  GPIO pads of the PCH: pad ids, the settings encoding, the per-series group
  tables, pad programming through the sideband windows of the GPIO
  communities, locks through the P2SB GPIO-lock message, GPE routing and the
  native-function pads of the silicon steps.
**/
#ifndef GPIO_PAD_LIB_H_
#define GPIO_PAD_LIB_H_

#include <Uefi.h>

///
/// Bits 0-15 pad number, bits 16-23 group index, bits 24-31 chipset id
/// (1 on PCH-H, 2 on PCH-LP).  The group id is bits 16-31.
///
typedef UINT32 GPIO_PAD_ID;

#define GPIO_PAD_ID_MAKE(Chipset, Group, Pad) \
  (((UINT32)(Chipset) << 24) | ((UINT32)(UINT8)(Group) << 16) | (UINT32)(UINT16)(Pad))
#define GPIO_PAD_NUMBER(PadId)   ((UINT32)(PadId) & 0xFFFF)
#define GPIO_PAD_GROUP_ID(PadId) ((UINT32)(PadId) >> 16)
#define GPIO_GROUP_INDEX(GroupId) ((UINT32)(GroupId) & 0xFF)

#define GPIO_CHIPSET_H   1
#define GPIO_CHIPSET_LP  2

#pragma pack(push, 1)

///
/// Settings of one pad.  Each field carries its own "specified" bit(s); a
/// field left 0 leaves the pad's register field as it is.
///
typedef struct {
  UINT32    Word0;
  UINT32    Word1;
} GPIO_PAD_SETTINGS;

///
/// One entry of a board pad table.
///
typedef struct {
  GPIO_PAD_ID          Pad;
  GPIO_PAD_SETTINGS    Settings;
} GPIO_PAD_TABLE_ENTRY;

///
/// One GPIO group: its community and register offsets (0xFFFFFFFF = no such
/// register) and pad count.
///
typedef struct {
  UINT32    Community;
  UINT32    PadOwnOffset;
  UINT32    HostSwOwnOffset;
  UINT32    GpiIsOffset;
  UINT32    GpiIeOffset;
  UINT32    GpiGpeStsOffset;
  UINT32    GpiGpeEnOffset;
  UINT32    SmiStsOffset;
  UINT32    SmiEnOffset;
  UINT32    NmiStsOffset;
  UINT32    NmiEnOffset;
  UINT32    PadCfgLockOffset;
  UINT32    PadCfgLockTxOffset;
  UINT32    PadCfgOffset;
  UINT32    PadCount;
} GPIO_GROUP_INFO;

#pragma pack(pop)

STATIC_ASSERT (sizeof (GPIO_PAD_ID) == 4, "GPIO_PAD_ID size");
STATIC_ASSERT (sizeof (GPIO_PAD_SETTINGS) == 8, "GPIO_PAD_SETTINGS size");
STATIC_ASSERT (OFFSET_OF (GPIO_PAD_SETTINGS, Word1) == 4, "GPIO_PAD_SETTINGS.Word1");
STATIC_ASSERT (sizeof (GPIO_PAD_TABLE_ENTRY) == 12, "GPIO_PAD_TABLE_ENTRY size");
STATIC_ASSERT (sizeof (GPIO_GROUP_INFO) == 60, "GPIO_GROUP_INFO size");
STATIC_ASSERT (OFFSET_OF (GPIO_GROUP_INFO, PadCfgOffset) == 52, "GPIO_GROUP_INFO.PadCfgOffset");

#define GPIO_NO_REGISTER  0xFFFFFFFFU

//
// Selectors of GpioModifyGroupRegister and GpioWriteLockDword.
//
#define GPIO_REG_HOSTSW_OWN    0
#define GPIO_REG_GPE_EN        1
#define GPIO_REG_GPE_STS       2
#define GPIO_REG_SMI_EN        3
#define GPIO_REG_SMI_STS       4
#define GPIO_REG_NMI_EN        5
#define GPIO_LOCK_PAD_CONFIG   6
#define GPIO_LOCK_TX_STATE     7

//
// PADCFG DW0 fields.
//
#define GPIO_DW0_TX_STATE        BIT0
#define GPIO_DW0_RX_STATE        BIT1
#define GPIO_DW0_TX_DISABLE      BIT8
#define GPIO_DW0_RX_DISABLE      BIT9
#define GPIO_DW0_PAD_MODE_MASK   0x00001C00U
#define GPIO_DW0_ROUTE_MASK      0x001E0000U
#define GPIO_DW0_RX_INVERT       BIT23
#define GPIO_DW0_RX_EVCFG_MASK   0x06000000U
#define GPIO_DW0_RX_RAW_OVERRIDE BIT28
#define GPIO_DW0_RESET_MASK      0xC0000000U
#define GPIO_DW1_TERM_MASK       0x00003C00U
#define GPIO_DW1_TOLERANCE       BIT25

EXTERN_C_BEGIN

// Group tables and ids.
CONST GPIO_GROUP_INFO *EFIAPI GpioGroupTable (OUT UINT32 *Count);
UINT32  EFIAPI GpioFirstGroupId (VOID);
UINT32  EFIAPI GpioLastGroupId (VOID);
UINT32  EFIAPI GpioGroupPadCount (IN UINT8 GroupIndex);
UINT16  EFIAPI GpioGroupIdByIndex (IN UINT8 GroupIndex);
BOOLEAN EFIAPI GpioPadIdIsValid (IN GPIO_PAD_ID Pad);
BOOLEAN EFIAPI GpioGroupDwordIsValid (IN UINT32 GroupId, IN UINT32 DwordIndex);

// Single pads.
EFI_STATUS EFIAPI GpioReadPadOwner (IN GPIO_PAD_ID Pad, OUT UINT32 *Owner);
BOOLEAN    EFIAPI GpioPadIsHostOwned (IN GPIO_PAD_ID Pad);
EFI_STATUS EFIAPI GpioReadPadDword0 (IN GPIO_PAD_ID Pad, OUT UINT32 *Value);
EFI_STATUS EFIAPI GpioModifyPadDword (IN GPIO_PAD_ID Pad, IN UINT32 Dword, IN UINT32 AndMask, IN UINT32 OrValue);
EFI_STATUS EFIAPI GpioWritePadMode (IN GPIO_PAD_ID Pad, IN UINT32 ModeCode);
EFI_STATUS EFIAPI GpioReadPadMode (IN GPIO_PAD_ID Pad, OUT UINT32 *ModeCode);
EFI_STATUS EFIAPI GpioWriteInputInversion (IN GPIO_PAD_ID Pad, IN UINT32 Value);
EFI_STATUS EFIAPI GpioReadPadInput (IN GPIO_PAD_ID Pad, OUT UINT32 *Value);
VOID       EFIAPI GpioWriteOutput (IN GPIO_PAD_ID Pad, IN UINT32 Value);
EFI_STATUS EFIAPI GpioSetOutputValue (IN GPIO_PAD_ID Pad, IN UINT32 Value);
EFI_STATUS EFIAPI GpioWritePadOutput (IN GPIO_PAD_ID Pad, IN UINT32 Value);
EFI_STATUS EFIAPI GpioResetFieldFromSettings (IN GPIO_PAD_ID Pad, IN CONST GPIO_PAD_SETTINGS *Settings, OUT UINT32 *ResetField);
EFI_STATUS EFIAPI GpioSettingsToMasks (IN GPIO_PAD_ID Pad, IN CONST GPIO_PAD_SETTINGS *Settings,
                                       OUT UINT32 ClearMask[2], OUT UINT32 SetMask[2]);
EFI_STATUS EFIAPI GpioSetPadConfig (IN GPIO_PAD_ID Pad, IN CONST GPIO_PAD_SETTINGS *Settings);

// Group registers and locks.
EFI_STATUS EFIAPI GpioModifyGroupRegister (IN UINT32 Selector, IN UINT32 GroupId, IN UINT32 Dword,
                                           IN UINT32 AndMask, IN UINT32 OrMask);
EFI_STATUS EFIAPI GpioReadLockDword (IN UINT32 GroupId, IN UINT32 DwordIndex, OUT UINT32 *Value);
EFI_STATUS EFIAPI GpioWriteLockDword (IN UINT32 Selector, IN UINT32 GroupId, IN UINT32 DwordIndex, IN UINT32 Bits);
EFI_STATUS EFIAPI GpioSetPadConfigLock (IN UINT32 GroupId, IN UINT32 DwordIndex, IN UINT32 Bits);
EFI_STATUS EFIAPI GpioSetPadOutputLock (IN UINT32 GroupId, IN UINT32 DwordIndex, IN UINT32 Bits);
VOID       EFIAPI LockGpioPad0200000C (VOID);

// Pad tables and event status.
EFI_STATUS EFIAPI GpioProgramPadTable (IN UINT32 Count, IN CONST GPIO_PAD_TABLE_ENTRY *Table);
EFI_STATUS EFIAPI GpioClearEventStatus (VOID);
EFI_STATUS EFIAPI GpioApplyPadTable (IN UINT32 Count, IN CONST GPIO_PAD_TABLE_ENTRY *Table);
EFI_STATUS EFIAPI GpioClearGpiStatusDword (IN UINT8 GroupIndex, IN UINT32 DwordIndex);
EFI_STATUS EFIAPI GpioClearAllGpiStatus (VOID);

// GPE routing.
EFI_STATUS EFIAPI GpioMapGroupsToGpe (IN UINT32 GroupDw0, IN UINT32 GroupDw1, IN UINT32 GroupDw2);
EFI_STATUS EFIAPI GpioGetGpeGroups (OUT UINT32 *GroupDw0, OUT UINT32 *GroupDw1, OUT UINT32 *GroupDw2);
EFI_STATUS EFIAPI GpioPadToGpeNumber (IN GPIO_PAD_ID Pad, OUT UINT32 *GpeNumber);

// Native-function pads.
EFI_STATUS EFIAPI EnableSerialIoI2c4Pads (VOID);
EFI_STATUS EFIAPI SetIshUartPads (VOID);
EFI_STATUS EFIAPI SetIshFourPadGroup (IN UINT32 Index);
EFI_STATUS EFIAPI SetIshTwoPadGroup (IN UINT32 Index);
EFI_STATUS EFIAPI SetIshSinglePad (IN UINT32 Index);
EFI_STATUS EFIAPI SetThrottleAlertPad (IN UINT32 Index);
BOOLEAN    EFIAPI PmcAlertPadIsNative (VOID);
VOID       EFIAPI ConfigureClkreqPad (IN UINT32 Number);
BOOLEAN    EFIAPI ClkreqPadIsHigh (IN UINT32 Number);

EXTERN_C_END

#endif
