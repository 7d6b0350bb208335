/** @file
  The processor step of the pre-memory silicon module: soft straps, package
  commands, overclocking, the self-test HOB and trusted execution (TXT),
  and the two routines memory initialisation calls through its call table
  (ProgramPrmrr, RunTxtAcmCheck).
**/
#ifndef CPU_PRE_MEM_H_
#define CPU_PRE_MEM_H_

#include "SiliconInitPreMemPeiImpl.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/TxtInfoHob.h>

// ---------------------------------------------------------------------------
// HOBs.
// ---------------------------------------------------------------------------
inline EFI_GUID gCpuBspHobGuid  = { 0xBE644001, 0xE7D4, 0x48B1, { 0xB0, 0x96, 0x8B, 0xA0, 0x47, 0xBC, 0x7A, 0xE7 } };

/// CPU_BSP_HOB data: the boot processor's initial APIC id and self-test result.
typedef struct {
  UINT32  ApicId;
  UINT32  BistResult;
} CPU_BSP_HOB_DATA;

STATIC_ASSERT (sizeof (CPU_BSP_HOB_DATA) == 8, "CPU_BSP_HOB_DATA size");


/// What the TXT checks work with (not stored anywhere).
typedef struct {
  UINT32        AcmBase;
  UINT32        AcmSize;              ///< bytes
  UINT32        SecondBase;
  UINT32        ApicBase;
  TXT_INFO_HOB  *Hob;
} TXT_CONTEXT;

// ---------------------------------------------------------------------------
// Overclocking mailbox records (sent through mailbox kind 2).
// ---------------------------------------------------------------------------
#define OC_CMD_READ_CAPABILITY  0x01
#define OC_CMD_READ_VF          0x10
#define OC_CMD_WRITE_VF         0x11
#define OC_CMD_WRITE_MISC_15    0x15
#define OC_CMD_READ_MISC_18     0x18
#define OC_CMD_WRITE_MISC_19    0x19
#define OC_CMD_READ_MISC_1A     0x1A
#define OC_CMD_WRITE_MISC_1B    0x1B
#define OC_WINDOW_WRITE_0A      0x0A    ///< kind 1
#define OC_WINDOW_READ_0B       0x0B    ///< kind 1

#define OC_DOMAIN_CORE          0
#define OC_DOMAIN_GT            1
#define OC_DOMAIN_RING          2
#define OC_DOMAIN_UNSLICE       3
#define OC_DOMAIN_SA            4

#define OC_CONVERT_TO_UNITS     0       ///< mV to 1/1024 V
#define OC_CONVERT_TO_MV        1
#define OC_VOLTAGE_MAX          0xFFF
#define OC_OFFSET_MAX_MV        500

/// One overclocking command: the data dword, then the command dword
/// (command, parameter 1 = domain, parameter 2, 0).
typedef struct {
  UINT32  Data;
  UINT8   Command;
  UINT8   Param1;
  UINT8   Param2;
  UINT8   Reserved;
} OC_COMMAND_RECORD;

typedef struct {
  UINT8  MaxRatio;
  UINT8  RatioOcSupported;
  UINT8  VoltageOverride;       ///< voltage override supported
  UINT8  VoltageOffset;         ///< voltage offset supported
  UINT8  Domain;
} OC_CAPABILITY_RECORD;

typedef struct {
  UINT8   MaxRatio;
  UINT8   VoltageMode;          ///< bit 0: 1 override, 0 adaptive
  UINT16  VoltageTarget;        ///< mV
  INT16   VoltageOffset;        ///< signed mV
  UINT8   Domain;
  UINT8   Reserved;
} VF_SETTINGS_RECORD;

STATIC_ASSERT (sizeof (OC_COMMAND_RECORD) == 8, "OC_COMMAND_RECORD size");
STATIC_ASSERT (OFFSET_OF (OC_COMMAND_RECORD, Command) == 4, "OC_COMMAND_RECORD.Command");
STATIC_ASSERT (sizeof (OC_CAPABILITY_RECORD) == 5, "OC_CAPABILITY_RECORD size");
STATIC_ASSERT (sizeof (VF_SETTINGS_RECORD) == 8, "VF_SETTINGS_RECORD size");
STATIC_ASSERT (OFFSET_OF (VF_SETTINGS_RECORD, VoltageTarget) == 2, "VF_SETTINGS_RECORD.VoltageTarget");
STATIC_ASSERT (OFFSET_OF (VF_SETTINGS_RECORD, Domain) == 6, "VF_SETTINGS_RECORD.Domain");

// Reset kinds of RequestCpuReset (they combine by OR: warm | cold = cold).
#define CPU_RESET_NONE  0
#define CPU_RESET_WARM  1
#define CPU_RESET_COLD  3

EXTERN_C_BEGIN

// ----- Called by memory initialisation through its call table -----
/// Programs the processor reserved range (MSRs 0x2F4/0x2F5) unless locked;
/// Size 0 only locks the range off.
VOID       EFIAPI ProgramPrmrr (IN UINT32 Base, IN UINT32 Size);
/// Launches the TXT ACM's check function when TXT is on and the platform
/// asks for it; does not return then.  EFI_UNSUPPORTED otherwise.
EFI_STATUS EFIAPI RunTxtAcmCheck (VOID);

// ----- CpuPreMem.cpp: the processor step -----
EFI_STATUS EFIAPI ProgramCpuStraps (IN POLICY_BLOCK_TABLE *PolicyTable);
EFI_STATUS EFIAPI AccessCpuStrap (IN UINT32 Op, IN OUT UINT16 *Strap);
EFI_STATUS EFIAPI AccessPmcCpuField (IN UINT32 Op, IN OUT UINT32 *Value);
EFI_STATUS EFIAPI RequestCpuReset (IN UINT32 Kind);
EFI_STATUS EFIAPI ReportBistFailure (VOID);
EFI_STATUS EFIAPI OnMasterBootModeCpu (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       IN VOID *Ppi);

// ----- CpuOverclocking.cpp: overclocking through the mailboxes -----
UINT32     EFIAPI ConvertVoltage (IN UINT32 Value, IN UINT32 Direction);
UINT32     EFIAPI ConvertVoltageOffset (IN UINT32 Value, IN UINT32 Direction);
VOID       EFIAPI BuildOcCommand (IN UINT8 Code, IN CONST VOID *Request, OUT OC_COMMAND_RECORD *Record);
EFI_STATUS EFIAPI ReadOcCapability (IN OUT OC_CAPABILITY_RECORD *Capability);
EFI_STATUS EFIAPI ReadVfSettings (IN OUT VF_SETTINGS_RECORD *Settings);
EFI_STATUS EFIAPI WriteVfSettings (IN CONST VF_SETTINGS_RECORD *Settings);
EFI_STATUS EFIAPI RunCpuOverclockingStep (IN POLICY_BLOCK_TABLE *PolicyTable);
/// The system-agent step's overclocking (SA_OVERCLOCKING_EARLY_BLOCK).
VOID       EFIAPI ApplySaOverclocking (IN SA_OVERCLOCKING_EARLY_BLOCK *Block);
VOID       EFIAPI ResetIfMeRequestsAfterOc (VOID);

// ----- CpuTxt.cpp: trusted execution -----
EFI_STATUS EFIAPI InitTxtContext (OUT TXT_CONTEXT *Context);
EFI_STATUS EFIAPI CheckTpmInitialized (IN TXT_CONTEXT *Context);
BOOLEAN    EFIAPI IsTpmEstablished (VOID);
EFI_STATUS EFIAPI HandleTxtFailure (IN TXT_CONTEXT *Context);
VOID       EFIAPI TxtGlobalReset (VOID);
EFI_STATUS EFIAPI LaunchTxtAcm (IN TXT_CONTEXT *Context, IN UINT32 Function);
EFI_STATUS EFIAPI OnTpmInitDoneTxt (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    IN VOID *Ppi);
EFI_STATUS EFIAPI OnEndOfPeiTxt (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                 IN VOID *Ppi);

EXTERN_C_END

#endif
