/** @file
  Processor programming after memory: the per-thread feature steps, the
  power steps that CPU initialisation runs, SGX and BIOS Guard.  The
  per-thread procedures run on the boot processor first and then on every
  application processor through the MP services; they read the module
  globals the boot processor set before and write their own thread's MSRs.
**/
#ifndef CPU_POST_MEM_H_
#define CPU_POST_MEM_H_

#include "SiliconInitPostMemPeiImpl.h"

#include <Guid/CpuPostMemHobs.h>
#include <Ppi/MpServices.h>

// MSRs.
#define MSR_PLATFORM_ID             0x17
#define MSR_IA32_APIC_BASE          0x1B
#define MSR_MISC_FEATURE_2E         0x2E
#define MSR_IA32_FEATURE_CONTROL    0x3A
#define MSR_MISC_FEATURE_3E         0x3E
#define MSR_SGX_ACTIVATION          0x7A
#define MSR_TRACE_HUB_BAR           0x80
#define MSR_BIOS_UPDATE_TRIGGER     0x79
#define MSR_PLATFORM_INFO           0xCE
#define MSR_PMG_CST_CONFIG          0xE2
#define MSR_BIOS_GUARD_CONTROL      0x110
#define MSR_BIOS_GUARD_DIGEST0      0x111
#define MSR_BIOS_GUARD_EC_VALUE     0x117
#define MSR_BIOS_GUARD_S3           0x11F
#define MSR_ACPI_TIMER_EMULATION    0x121
#define MSR_AES_CONTROL             0x13C
#define MSR_IA32_MCG_CAP            0x179
#define MSR_FLEX_RATIO              0x194
#define MSR_IA32_PERF_CTL           0x199
#define MSR_IA32_MISC_ENABLE        0x1A0
#define MSR_TEMPERATURE_TARGET      0x1A2
#define MSR_PREFETCH_CONTROL        0x1A4
#define MSR_MISC_PWR_MGMT           0x1AA
#define MSR_TURBO_RATIO_LIMIT       0x1AD
#define MSR_PRMRR_BASE              0x1F4
#define MSR_PRMRR_MASK              0x1F5
#define MSR_UNCORE_PRMRR_BASE       0x2F4
#define MSR_UNCORE_PRMRR_MASK       0x2F5
#define MSR_BIOS_DONE               0x2E7
#define MSR_SGX_OWNER_EPOCH0        0x300
#define MSR_SGX_OWNER_EPOCH1        0x301
#define MSR_SGX_SVN_STATUS          0x302
#define MSR_IA32_MC0_CTL            0x400
#define MSR_RTIT_OUTPUT_BASE        0x560
#define MSR_RTIT_OUTPUT_MASK        0x561
#define MSR_RTIT_CTL                0x570
#define MSR_RTIT_STATUS             0x571
#define MSR_CONFIG_TDP_NOMINAL      0x648
#define MSR_CONFIG_TDP_LEVEL1       0x649
#define MSR_CONFIG_TDP_LEVEL2       0x64A

#define PRMRR_MASK_LOCK             BIT10
#define PRMRR_MASK_VALID            BIT11

// Feature bits (the same bit in the supported and the enabled mask).
#define CPU_FEATURE_SMX             BIT0
#define CPU_FEATURE_VMX             BIT1
#define CPU_FEATURE_XD              BIT2
#define CPU_FEATURE_DCA             BIT3
#define CPU_FEATURE_X2APIC          BIT4
#define CPU_FEATURE_AES             BIT5
#define CPU_FEATURE_HT              BIT6
#define CPU_FEATURE_DEBUG           BIT7
#define CPU_FEATURE_DEBUG_LOCK      BIT8
#define CPU_FEATURE_TRACE           BIT9

// Policy option dwords and their bits.
#define POLICY_OPTIONS              0x1C
#define CPU_BLOCK_MICROCODE         0x20
#define FLASH_GUARD_RECORD          0x40
#define CPU_EARLY_OPTIONS           0x24
#define CPU_EARLY_BIOS_GUARD        BIT0
#define CPU_EARLY_SGX               BIT1
#define CPU_EARLY_BIOS_GUARD_S3     BIT3

#define TRACE_TABLE_ENTRIES         64

#pragma pack(push, 1)
///
/// CPU_INIT_DATA: the page CPU initialisation keeps its state in.  The
/// trace-buffer table and its two trailing dwords become CPU_INIT_INFO_HOB;
/// CPU_PM_CONFIG_HOB points at the flag word, the one-byte marker and the
/// P-state area.
///
typedef struct {
  UINT32   EnabledThreads;
  UINT32   EnabledThreadsCopy;
  BOOLEAN  MiscPwrBit10;
  UINT8    Marker;                      ///< set to 1
  UINT16   Reserved0;
  UINT32   FeatureSupported;
  UINT32   FeatureEnabled;
  UINT32   TraceTable;                  ///< address of TraceBuffers
  UINT32   PmFlags;
  UINT8    PmByte;
  UINT8    Reserved1[0x3F - 0x1D + 1];
  UINT64   TraceBuffers[TRACE_TABLE_ENTRIES];
  UINT32   TraceTail;                   ///< address of the 8 bytes after the table
  UINT32   TraceReserved;
  UINT8    PStateArea[0x18 + 40 * 24];  ///< filled by power management
  UINT8    Reserved2[0x848 - 0x620];
} CPU_INIT_DATA;
#pragma pack(pop)

STATIC_ASSERT (sizeof (CPU_INIT_DATA) == 0x848, "CPU_INIT_DATA size");
STATIC_ASSERT (OFFSET_OF (CPU_INIT_DATA, FeatureSupported) == 0x0C, "CPU_INIT_DATA.FeatureSupported");
STATIC_ASSERT (OFFSET_OF (CPU_INIT_DATA, PmFlags) == 0x18, "CPU_INIT_DATA.PmFlags");
STATIC_ASSERT (OFFSET_OF (CPU_INIT_DATA, TraceBuffers) == 0x40, "CPU_INIT_DATA.TraceBuffers");
STATIC_ASSERT (OFFSET_OF (CPU_INIT_DATA, PStateArea) - OFFSET_OF (CPU_INIT_DATA, TraceBuffers) == CPU_INIT_INFO_HOB_DATA_SIZE,
               "CPU_INIT_INFO_HOB image");
STATIC_ASSERT (OFFSET_OF (CPU_INIT_DATA, PStateArea) == 0x248, "CPU_INIT_DATA.PStateArea");

EXTERN_C_BEGIN

/// Block Guid of a policy table (NULL when missing).
UINT8 *    EFIAPI CpuPolicyBlock (IN VOID *Table, IN CONST EFI_GUID *Guid);
/// The option dword at +0x1C of a block (0 when missing).
UINT32     EFIAPI CpuBlockOptions (IN CONST UINT8 *Block);
/// The pre-memory policy table (NULL when not installed).
VOID *     EFIAPI LocatePreMemPolicy (VOID);
/// Runs Procedure on the boot processor, then on every AP.
VOID       EFIAPI RunOnAllThreads (IN EFI_AP_PROCEDURE Procedure, IN VOID *BspArgument, IN VOID *ApArgument);
/// Runs Procedure on every AP (nothing without the MP services).
VOID       EFIAPI RunOnAps (IN EFI_AP_PROCEDURE Procedure, IN VOID *Argument);

// ----- SGX and BIOS Guard (CpuSecurity.cpp) -----
VOID       EFIAPI PrepareSgx (IN VOID *PreMemTable, IN VOID *PostMemTable);
BOOLEAN    EFIAPI IsSgxUsable (VOID);
BOOLEAN    EFIAPI IsSgxActive (VOID);
VOID       EFIAPI EnableSgxInFeatureControl (VOID);
VOID       EFIAPI WriteSgxOwnerEpoch (VOID);
VOID       EFIAPI EnableSgxOnThread (IN VOID *Flag);
VOID       EFIAPI TriggerSgxActivation (VOID);
VOID       EFIAPI ProgramSeSvn (VOID);
VOID       EFIAPI InitBiosGuard (IN VOID *PostMemTable);
VOID       EFIAPI WriteBiosGuardEcValue (IN UINT32 Value);

// ----- Power steps run by CPU initialisation (CpuPowerSteps.cpp) -----
VOID       EFIAPI ProgramTemperatureTarget (IN VOID *PostMemTable);
VOID       EFIAPI ProgramVrSettings (IN VOID *PostMemTable);
VOID       EFIAPI ApplyOverclockingRequests (IN VOID *PostMemTable);
VOID       EFIAPI ProgramBootRatio (IN VOID *PostMemTable, IN VOID *PreMemTable);

EXTERN_C_END

#endif
