/** @file
  PlatformPolicyPreMemPei: the module's records, constants and internal
  prototypes.

  The entry point does the early chipset work and registers two
  notifications; everything else runs in notification callbacks:
    read-only variable   board info, board policy, boot mode, the
                         pre-memory policy table, board pads, ready and
                         reset PPIs (PlatformPolicyPreMemPei.cpp);
    watchdog             the persistent watchdog setting;
    SMBus2               the voltage-regulator settings (RegulatorSettings.cpp);
    own policy PPI       flash-update marker, I2C device setting
                         (PolicyFollowUp.cpp);
    permanent memory     caching, CPU HOB and the post-memory volume
                         (PostMemoryCaching.cpp).
**/
#ifndef PLATFORM_POLICY_PRE_MEM_PEI_IMPL_H_
#define PLATFORM_POLICY_PRE_MEM_PEI_IMPL_H_

#include <PiPei.h>

#include <Guid/BoardInfoHob.h>
#include <Guid/MemoryPlatformBlock.h>
#include <Guid/SetupVariables.h>
#include <Library/GpioPadLib.h>
#include <Library/PlatformPolicyLib.h>
#include <Library/PolicyBlockLib.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/Pcd.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/ReadOnlyVariable2.h>

//
// Fixed platform addresses and ports.
//
#define PLATFORM_ACPI_IO_BASE        0x1800
#define PLATFORM_TCO_BASE            0x400
#define TCO1_CNT                     (PLATFORM_TCO_BASE + 0x08)
#define TCO2_STS                     (PLATFORM_TCO_BASE + 0x06)
#define TCO1_CNT_TMR_HALT            BIT11
#define TCO2_STS_INTRD_DET           BIT0
#define TCO2_STS_SECOND_TO           BIT1
#define NMI_STATUS_PORT              0x61
#define PIT_CONTROL_PORT             0x43
#define PIT_COUNTER1_PORT            0x41
#define ACPI_PM1_STS                 0x00
#define ACPI_PM1_EN                  0x02
#define ACPI_PM1_CNT                 0x04
#define ACPI_GPE0_STS_127_96         0x8C
#define ACPI_GPE0_EN_127_96          0x9C
#define PM1_STS_PWRBTN               BIT8
#define PM1_STS_RTC                  BIT10
#define PM1_STS_PWRBTNOR             BIT11
#define PM1_STS_WAK                  BIT15
#define PM1_CNT_SLP_TYP_MASK         0x1C00U
#define PM1_CNT_SLP_TYP_S3           0x1400U
#define PM1_CNT_SLP_TYP_S4           0x1800U
#define PMC_GEN_PMCON_B              0xA4
#define PMC_PWR_FLR                  BIT1
#define SMBUS_DEVICE                 31
#define SMBUS_FUNCTION               4
#define SMBUS_BASE_REGISTER          0x20
#define SMBUS_HOST_CONFIG            0x40
#define SMBUS_REGULATOR_IO_BASE      0xEFA0
#define POST_MEMORY_VOLUME_BASE      0xFFE60000U
#define PCD_BOARD_ID_PAIR            5
#define PCD_BOARD_MEMORY_FUNCTION    6
#define PCD_SERIAL_IO_I2C4           0x98
#define BOOT_FLASH_UPDATE_MARKER     0x5D10      ///< MCHBAR offset written in a flash-update boot

//
// Setup-variable offsets this module reads itself.
//
#define SETUP_POLICY_FLAG            0x34
#define SETUP_I2C_DEVICE_ENABLE      0x434
#define SETUP_BOOT_DELAY             0x4B5
#define SETUP_BOOT_DELAY_DISABLE     0xF72
#define PCH_SETUP_PMC_A4_OPTION      0x8FD
#define CPU_SETUP_REGULATORS_ENABLE  0x696

/// The policy flag when "Setup" cannot be read: run every updater.
#define POLICY_FLAG_NO_SETUP         2

typedef BOOLEAN (EFIAPI *RECOVERY_DETECTOR)(IN CONST EFI_PEI_SERVICES **PeiServices);

EXTERN_C_BEGIN

extern UINT16  mSmbusIoBase;

//
// Module flow (PlatformPolicyPreMemPei.cpp).
//
EFI_STATUS EFIAPI PlatformPolicyPreMemEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
VOID       EFIAPI InitEarlyChipset (VOID);
EFI_STATUS EFIAPI OnReadOnlyVariableReady (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
EFI_STATUS EFIAPI OnWatchdogPpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
VOID      *AllocatePpiDescriptor (IN UINTN Flags, IN CONST EFI_GUID *Guid, IN VOID *Interface);
PCD_PPI   *LocatePcdPpi (VOID);

//
// Reset (PlatformReset.cpp).
//
EFI_STATUS EFIAPI PchResetSystem (IN CONST EFI_PEI_SERVICES **PeiServices);

//
// Post-memory caching (PostMemoryCaching.cpp).
//
EFI_STATUS EFIAPI OnPermanentMemoryInstalled (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
VOID       EFIAPI ProgramPostMemoryCaching (IN EFI_BOOT_MODE BootMode);

//
// Regulators over SMBus (RegulatorSettings.cpp).
//
EFI_STATUS EFIAPI OnSmbus2Ppi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);

//
// Follow-up on the installed policy (PolicyFollowUp.cpp).
//
EFI_STATUS EFIAPI OnPreMemPolicyInstalled (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
VOID       EFIAPI SetI2cDeviceBit (IN UINT32 Controller);
VOID       EFIAPI I2cWriteBytes (IN UINT32 Base, IN UINT8 Register, IN UINT8 Value);

//
// Boot mode (BootMode.cpp).
//
EFI_STATUS EFIAPI DetermineBootMode (IN CONST EFI_PEI_SERVICES **PeiServices);
BOOLEAN    EFIAPI IsRecoveryRequested (IN CONST EFI_PEI_SERVICES **PeiServices);
VOID       EFIAPI MarkRtcPowerLoss (IN CONST EFI_PEI_SERVICES **PeiServices);
BOOLEAN    EFIAPI ConsumeDefaultsRequest (IN CONST EFI_PEI_SERVICES **PeiServices);
VOID       EFIAPI EnableKeyboardDecode (VOID);

//
// The pre-memory policy table (PreMemPolicyTable.cpp).
//
EFI_STATUS EFIAPI CreatePreMemPolicyTable (OUT POLICY_BLOCK_TABLE **Table);
VOID       EFIAPI BuildPreMemPolicy (IN UINT8 Flag);

//
// Board data and board policy (BoardInitData.cpp, BoardMemoryBlock.cpp).
//
EFI_STATUS EFIAPI InstallBoardInitDataPpi (IN CONST EFI_PEI_SERVICES **PeiServices);
VOID       EFIAPI BuildSsidTable (IN BOARD_INIT_DATA_PPI *Ppi);
EFI_STATUS EFIAPI SetBoardGpeGroups (VOID);
VOID       EFIAPI ConfigureBoardGpioTable (IN CONST GPIO_PAD_TABLE_ENTRY *List, IN UINT32 Size);
EFI_STATUS EFIAPI OnBoardInitDataPpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, IN VOID *Ppi);
EFI_STATUS EFIAPI BuildBoardMemoryBlock (IN VOID *Block);
EFI_STATUS EFIAPI InstallBoardPolicyPpi (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI FindBoardMemoryBlock (OUT VOID **Block);
extern CONST GPIO_PAD_TABLE_ENTRY  mBoardPadList[];
extern CONST UINT32                mBoardPadListSize;

//
// The memory platform block and its callbacks (MemoryPlatformCallbacks.cpp),
// the SMBus host transactions (SmbusHost.cpp) and the SPD read (SpdRead.cpp).
// SMBus address words: bits 1-7 device, 8-15 command, 22 PEC; Status may be NULL.
//
VOID       EFIAPI LoadMemoryPlatformDefaults (IN VOID *Block);
VOID       EFIAPI FillMemoryPlatformCallbacks (IN POLICY_BLOCK_TABLE *Table);
UINT8      EFIAPI SmbusReadByte (IN UINT32 Address, OUT EFI_STATUS *Status OPTIONAL);
UINT16     EFIAPI SmbusReadWord (IN UINT32 Address, OUT EFI_STATUS *Status OPTIONAL);
UINT8      EFIAPI SmbusWriteByte (IN UINT32 Address, IN UINT8 Value, OUT EFI_STATUS *Status OPTIONAL);
UINT16     EFIAPI SmbusWriteWord (IN UINT32 Address, IN UINT16 Value, OUT EFI_STATUS *Status OPTIONAL);
BOOLEAN    EFIAPI ReadSpd (IN UINT32 BootIndex, IN UINT8 SmbusAddress, OUT UINT8 *Spd,
                           IN CONST VOID *Ddr3Ranges, IN UINT32 Ddr3Length, IN CONST VOID *Ddr4Ranges,
                           IN UINT32 Ddr4Length, IN CONST VOID *Lpddr3Ranges, IN UINT32 Lpddr3Length);

//
// The persistent watchdog setting (PersistentWatchdog.cpp).
//
EFI_STATUS EFIAPI ApplyPersistentWatchdogSetting (IN PLATFORM_WATCHDOG_PPI *Watchdog);

//
// Setup-driven updaters, in the order BuildPreMemPolicy runs them
// (BoardMemoryData.cpp, PchPolicyUpdate.cpp, SaPolicyUpdate.cpp,
// MePolicyUpdate.cpp, CpuPolicyUpdate.cpp, MemoryDownData.cpp,
// CpuSetupHooks.cpp).
//
VOID       EFIAPI ApplyBoardMemoryData (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI ApplyTxtModuleAddress (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI UpdatePchPolicy (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI UpdateSaPolicy (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI UpdateMePolicy (IN POLICY_BLOCK_TABLE *Table);
EFI_STATUS EFIAPI UpdateCpuPolicy (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI UpdatePchSmbusFromSetup (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI UpdateSaPolicyFromSaSetup (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI ApplyMemoryDownData (IN POLICY_BLOCK_TABLE *Table);
VOID       EFIAPI RunCpuSetupHooks (IN POLICY_BLOCK_TABLE *Table);

EXTERN_C_END

#endif
