/** @file
  CPU setup hooks, run after the other updaters with "Setup" (or NULL when
  it cannot be read): security choices with the trusted-execution modules'
  addresses, the PRMRR size choice, and the two system-agent notifications.

  These hooks read their choices from "Setup" at offsets that are
  "CpuSetup" offsets in the CPU updater (0x5C2, 0x4F1, 0x5DC); that is how
  the board's setup data is laid out and is kept.
**/
#include "PolicyUpdater.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PostMemoryPolicy.h>

#define SETUP_ACTIVE_CORES          0x4F1
#define SETUP_TXT_OPTION_5C0        0x5C0
#define SETUP_CPU_OPTION_5C2        0x5C2
#define SETUP_PRMRR_MODE            0x5DC     ///< 1: size from 0x131F
#define SETUP_TXT_OPTION_6D9        0x6D9
#define SETUP_TXT_OPTION_F7F        0xF7F
#define SETUP_SA_OPTION_105F        0x105F
#define SETUP_PRMRR_SIZE            0x131F    ///< 0: 32 MB, 1: 64 MB, else 128 MB

#define MSR_PRMRR_VALID_CONFIG      0x1FB
#define PRMRR_32MB                  0x2000000U
#define PRMRR_64MB                  0x4000000U
#define PRMRR_128MB                 0x8000000U
#define PRMRR_DEFAULT_1MB           0x100000U
#define TXT_HEAP_SIZE_4MB           0x400000U

//
// The firmware volume holding the trusted-execution BIOS module, walked
// through physical memory (it is not one the PEI core knows).
//
#define BIOS_ACM_VOLUME             0xFFD90000U
#define FV_SIGNATURE_OFFSET         0x28
#define FV_LENGTH_OFFSET            0x20
#define FV_HEADER_LENGTH_OFFSET     0x30
#define FFS_SIZE_OFFSET             0x14
#define FFS_HEADER_SIZE             0x18

inline EFI_GUID gBiosAcmFileGuid = { 0x2D27C618, 0x7DCD, 0x41F5, { 0xBB, 0x10, 0x21, 0x16, 0x6B, 0xE7, 0xE1, 0x43 } };

namespace {

/// The data address of the BIOS module's file in its volume, 0 when absent.
UINT64
FindBiosAcmAddress (
  VOID
  )
{
  UINT32  Signature = 0;
  UINT32  Length    = 0;
  UINT16  Header    = 0;

  PhysicalMemoryRead (BIOS_ACM_VOLUME + FV_SIGNATURE_OFFSET, &Signature, sizeof (Signature));
  if (Signature != SIGNATURE_32 ('_', 'F', 'V', 'H')) {
    return 0;
  }

  PhysicalMemoryRead (BIOS_ACM_VOLUME + FV_LENGTH_OFFSET, &Length, sizeof (Length));
  PhysicalMemoryRead (BIOS_ACM_VOLUME + FV_HEADER_LENGTH_OFFSET, &Header, sizeof (Header));
  UINT64  Offset = Header;
  while (Offset + FFS_HEADER_SIZE <= Length) {
    EFI_GUID  Name;
    UINT32    Size = 0;
    PhysicalMemoryRead (BIOS_ACM_VOLUME + Offset, &Name, sizeof (Name));
    PhysicalMemoryRead (BIOS_ACM_VOLUME + Offset + FFS_SIZE_OFFSET, &Size, 3);
    if (Size == 0) {
      break;
    }

    if (CompareGuid (&Name, &gBiosAcmFileGuid)) {
      return BIOS_ACM_VOLUME + Offset + FFS_HEADER_SIZE;
    }

    Offset = (Offset + Size + 7) & ~7ULL;
  }

  return 0;
}

EFI_PEI_NOTIFY_DESCRIPTOR  mPreMemPolicyMmioNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPreMemoryPolicyPpiGuid,
  OnPreMemPolicyForMmio
};

EFI_PEI_NOTIFY_DESCRIPTOR  mPostMemPolicySaNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPostMemoryPolicyPpiGuid,
  OnPostMemPolicyForSa
};

}  // namespace

VOID
EFIAPI
ApplyCpuSecurityChoices (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST UINT8             *Setup OPTIONAL,
  IN POLICY_BLOCK_TABLE      *Table
  )
{
  VOID  *Cpu   = FindBlock (Table, &gCpuEarlyBlockGuid);
  VOID  *Txt   = FindBlock (Table, &gCpuTxtEarlyBlockGuid);
  VOID  *Power = FindBlock (Table, &gCpuPowerMgmtEarlyBlockGuid);

  if (Cpu == nullptr) {
    return;
  }

  if (Setup != nullptr) {
    SetBlockBits32 (Cpu, CPU_EARLY_OPTIONS, 7, 2, Setup[SETUP_CPU_OPTION_5C2] & 1);
    if (Txt != nullptr) {
      UINT64  Acm = FindBiosAcmAddress ();
      WriteUnaligned64 ((UINT64 *)(BlockBytes (Txt) + CPU_TXT_BIOS_ACM_ADDRESS), Acm);
    }

    if ((Setup[SETUP_TXT_OPTION_5C0] != 0) && (Setup[SETUP_TXT_OPTION_F7F] != 0) && (Setup[SETUP_TXT_OPTION_6D9] == 0)) {
      SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 2, 1);
      if (Txt != nullptr) {
        SetBlock32 (Txt, CPU_TXT_OPTION24, TXT_HEAP_SIZE_4MB);
      }
    }

    //
    // Active cores: no more than the package has.  Without the topology
    // leaf (a thread count of 0) the count is unknown and all stay on.
    //
    UINT32  ThreadsPerCore = 0;
    UINT32  Threads        = 0;
    AsmCpuidEx (0xB, 0, nullptr, &ThreadsPerCore, nullptr, nullptr);
    AsmCpuidEx (0xB, 1, nullptr, &Threads, nullptr, nullptr);
    ThreadsPerCore &= 0xFF;
    UINT32  Cores  = (ThreadsPerCore == 0) ? 0 : (Threads & 0xFF) / ThreadsPerCore;
    UINT8   Active = Setup[SETUP_ACTIVE_CORES];
    if (Power != nullptr) {
      SetBlockBits32 (Power, CPU_POWER_OPTIONS, 4, 3, ((Active != 0) && (Active <= Cores)) ? Active : 0);
      if ((GetBlock32 (Cpu, CPU_EARLY_OPTIONS) & CPU_EARLY_TXT) != 0) {
        SetBlockBit32 (Power, CPU_POWER_OPTIONS, 11, 1);
      }
    }
  }

  if (HasSgx ()) {
    UINT32  Options = GetBlock32 (Cpu, CPU_EARLY_OPTIONS);
    UINT32  Prmrr   = GetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE);
    if ((((Options & CPU_EARLY_SGX) != 0) && (Prmrr == 0)) ||
        (((Options & (CPU_EARLY_SGX | BIT6)) == (CPU_EARLY_SGX | BIT6)) && (Prmrr == PRMRR_DEFAULT_1MB)))
    {
      UINT32  Sizes = (UINT32)LShiftU64 (AsmReadMsr64 (MSR_PRMRR_VALID_CONFIG), 20) & 0x0E000000U;
      SetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE, (Sizes == 0x06000000U) ? PRMRR_64MB :
                                              (Sizes == 0x0E000000U) ? PRMRR_128MB : PRMRR_32MB);
    }
  }
}

VOID
EFIAPI
ApplyPrmrrSizeChoice (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST UINT8             *Setup OPTIONAL,
  IN POLICY_BLOCK_TABLE      *Table
  )
{
  VOID  *Cpu = FindBlock (Table, &gCpuEarlyBlockGuid);

  if ((Setup == nullptr) || (Cpu == nullptr) || (Setup[SETUP_PRMRR_MODE] != 1)) {
    return;
  }

  UINT8  Choice = Setup[SETUP_PRMRR_SIZE];
  SetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE, (Choice == 0) ? PRMRR_32MB : (Choice == 1) ? PRMRR_64MB : PRMRR_128MB);
}

VOID
EFIAPI
ArmSaPolicyNotifies (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST UINT8             *Setup OPTIONAL,
  IN POLICY_BLOCK_TABLE      *Table
  )
{
  VOID  *Cpu = FindBlock (Table, &gCpuEarlyBlockGuid);

  if ((Setup != nullptr) && (Cpu != nullptr) && (Setup[SETUP_SA_OPTION_105F] == 1)) {
    SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 7, 1);
  }

  (VOID)PeiServicesNotifyPpi (&mPreMemPolicyMmioNotify);
  (VOID)PeiServicesNotifyPpi (&mPostMemPolicySaNotify);
}

namespace {

typedef VOID (EFIAPI *CPU_SETUP_HOOK)(IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST UINT8 *Setup OPTIONAL,
                                      IN POLICY_BLOCK_TABLE *Table);

CONST CPU_SETUP_HOOK  mCpuSetupHooks[] = {
  ApplyCpuSecurityChoices,
  ApplyPrmrrSizeChoice,
  ArmSaPolicyNotifies,
};

}  // namespace

VOID
EFIAPI
RunCpuSetupHooks (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  CONST UINT8  *Setup = ReadSetupCopy (u"Setup", &gSetupVariableGuid);

  for (CPU_SETUP_HOOK Hook : mCpuSetupHooks) {
    Hook (GetPeiServicesTablePointer (), Setup, Table);
  }
}
