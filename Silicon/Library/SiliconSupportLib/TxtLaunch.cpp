/** @file
  Entering the platform's TXT authenticated code module (ACM).

  On the real processor these routines run without a stack, keeping their
  return addresses in the low dwords of XMM4 (a call shifts XMM4 left by 4
  bytes and inserts the return address, a return takes the low dword and
  shifts right), because the cache-as-RAM that holds the stack is torn
  down on the way: caches off, no-eviction mode left, the variable MTRRs
  rebuilt to cover only the module with write-back.  Here they are written
  as plain code in the same order; nothing they use lives on a stack that
  the cache changes would lose (locals are registers).

  GETSEC[ENTERACCS] does not come back on a working platform: the
  processor runs the module, which ends in a reset.  Should the module
  exit back to this code anyway, the platform is reset globally.
**/
#include "SiliconSupportLibInternal.h"

#define POST_CODE_PORT              0x80
#define TXT_PUBLIC_BASE             0xFED30000U
#define TXT_ACM_BASE                0x27C
#define TXT_AP_STARTUP              0x290      ///< bits 12-19: start-up vector of the APs
#define TXT_JOINED_COUNT            0x294      ///< byte: processors that joined
#define ACM_HEADER_SIZE             0x18       ///< module size in dwords

#define CR0_NE                      BIT5
#define CR0_NW                      BIT29
#define CR0_CD                      BIT30
#define CR4_DE                      BIT3
#define CR4_OSFXSR                  BIT9
#define CR4_SMXE                    BIT14

#define MSR_IA32_APIC_BASE          0x1B
#define APIC_SVR                    0xF0
#define APIC_ICR_LOW                0x300
#define APIC_ICR_PENDING            BIT12
#define APIC_SVR_ENABLED            0x1FF
#define APIC_INIT_ALL_EXCLUDING_SELF    0x000C0500U
#define APIC_STARTUP_ALL_EXCLUDING_SELF 0x000C0600U
#define MSR_MTRRCAP                 0xFE
#define MSR_MTRR_PHYS_BASE0         0x200
#define MSR_MTRR_DEF_TYPE           0x2FF
#define MTRR_ENABLE_DEFAULT_UC      0x800
#define MTRR_TYPE_WRITE_BACK        6
#define MTRR_PHYS_MASK_VALID        BIT11
#define MTRR_PHYS_MASK_HIGH         0x7FULL
#define MSR_NEM_LOCK                0x1F5
#define MSR_NEM_LOCK_BIT            BIT10
#define MSR_NEM_CONTROL             0x2E0
#define MSR_MC0_STATUS              0x401
#define MACHINE_CHECK_BANKS_CLEARED 5

#define GETSEC_CAPABILITIES         0
#define GETSEC_ENTERACCS            2
#define GETSEC_PARAMETERS           6
#define GETSEC_HAS_PARAMETERS       BIT6

#define PM_TIMER_PORT               0x1808
#define PM_TIMER_MASK               0xFFFFFFU
#define PM_TIMER_TICKS_PER_STEP     4

#define ICR_IDLE_STEPS              200
#define INIT_SETTLE_STEPS           10000
#define STARTUP_SETTLE_STEPS        200
#define AP_JOIN_STEPS               100000

#define PMC_ETR3_CONFIG_ADDRESS     0x8000FAACU     ///< bus 0, device 31, function 2, register 0xAC
#define PMC_ETR3_GLOBAL_RESET       BIT20
#define RESET_CONTROL_PORT          0xCF9

namespace {

/// Covers [Base, Base + Size) with write-back variable MTRRs of
/// power-of-two sizes, each aligned to its own base.
VOID
CoverWithWriteBackMtrrs (
  IN UINT32  Base,
  IN UINT32  Size,
  IN UINT32  MtrrCount
  )
{
  UINT32  Address   = Base;
  UINT32  Remaining = Size;
  for (UINT32 Index = 0; (Index < MtrrCount) && (Remaining != 0); Index++) {
    UINT32  Chunk = GetPowerOfTwo32 (Remaining);
    // The chunk must be aligned to its base: shrink it to the base's
    // lowest set bit when that is smaller.
    if ((Address != 0) && ((Address & (0U - Address)) < Chunk)) {
      Chunk = Address & (0U - Address);
    }

    UINT64  Mask = LShiftU64 (MTRR_PHYS_MASK_HIGH, 32) | (UINT32)(~(Chunk - 1) & 0xFFFFF000U) | MTRR_PHYS_MASK_VALID;
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + 2 * Index, Address | MTRR_TYPE_WRITE_BACK);
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + 2 * Index + 1, Mask);
    Address   += Chunk;
    Remaining -= Chunk;
  }
}

UINT32
LocalApicBase (
  VOID
  )
{
  return (UINT32)AsmReadMsr64 (MSR_IA32_APIC_BASE) & 0xFFFFF000U;
}

BOOLEAN
EFIAPI
IcrIdle (
  IN VOID  *Context
  )
{
  return (MmioRead32 (*(CONST UINT32 *)Context + APIC_ICR_LOW) & APIC_ICR_PENDING) == 0;
}

BOOLEAN
EFIAPI
AllApsJoined (
  IN VOID  *Context
  )
{
  return MmioRead8 (TXT_PUBLIC_BASE + TXT_JOINED_COUNT) == *(CONST UINT32 *)Context;
}

/// Sends one IPI to every other processor once the command register is
/// idle (or the wait for it ran out).
VOID
SendIpiToOthers (
  IN UINT32  ApicBase,
  IN UINT32  Command
  )
{
  (VOID)WaitPmTimerSteps (ICR_IDLE_STEPS, IcrIdle, &ApicBase);
  MmioWrite32 (ApicBase + APIC_ICR_LOW, Command);
}

/// Lets the other processors run the module's start-up code once (they
/// check in through the joined count), then parks them again with INIT.
VOID
WakeApsForAcm (
  VOID
  )
{
  UINT32  Ebx = 0;
  AsmCpuid (1, NULL, &Ebx, NULL, NULL);
  UINT32  Processors = (Ebx >> 16) & 0xFF;
  if (Processors <= 1) {
    return;
  }

  UINT32  ApicBase = LocalApicBase ();
  UINT32  Vector   = (MmioRead32 (TXT_PUBLIC_BASE + TXT_AP_STARTUP) >> 12) & 0xFF;
  SendIpiToOthers (ApicBase, APIC_INIT_ALL_EXCLUDING_SELF);
  (VOID)WaitPmTimerSteps (INIT_SETTLE_STEPS, NULL, NULL);
  for (UINT32 Round = 0; Round < 2; Round++) {
    SendIpiToOthers (ApicBase, APIC_STARTUP_ALL_EXCLUDING_SELF | Vector);
    (VOID)WaitPmTimerSteps (STARTUP_SETTLE_STEPS, NULL, NULL);
  }

  UINT32  Others = Processors - 1;
  (VOID)WaitPmTimerSteps (AP_JOIN_STEPS, AllApsJoined, &Others);
  SendIpiToOthers (ApicBase, APIC_INIT_ALL_EXCLUDING_SELF);
  (VOID)WaitPmTimerSteps (INIT_SETTLE_STEPS, NULL, NULL);
}

/// The module came back: reset the whole platform and stop.
VOID
ResetAfterAcm (
  VOID
  )
{
  IoWrite32 (0xCF8, PMC_ETR3_CONFIG_ADDRESS);
  IoWrite32 (0xCFC, IoRead32 (0xCFC) | PMC_ETR3_GLOBAL_RESET);
  IoWrite8 (RESET_CONTROL_PORT, 0);
  IoWrite8 (RESET_CONTROL_PORT, 0x0E);
  DisableInterrupts ();
  CpuDeadLoop ();
}

}  // namespace

BOOLEAN
EFIAPI
WaitPmTimerSteps (
  IN UINT32              Count,
  IN TXT_WAIT_CONDITION  Condition OPTIONAL,
  IN VOID                *Context OPTIONAL
  )
{
  for (UINT32 Step = 0; Step < Count; Step++) {
    UINT32  Start = IoRead32 (PM_TIMER_PORT) & PM_TIMER_MASK;
    if ((Condition != NULL) && Condition (Context)) {
      return TRUE;
    }

    while (((IoRead32 (PM_TIMER_PORT) - Start) & PM_TIMER_MASK) < PM_TIMER_TICKS_PER_STEP) {
    }
  }

  return FALSE;
}

UINT32
EFIAPI
GetSecCapabilities (
  VOID
  )
{
  if (!HasSmx ()) {
    return 0;
  }

  UINTN   Cr4          = AsmReadCr4 ();
  UINT32  Ebx          = 0;
  AsmWriteCr4 (Cr4 | CR4_SMXE);
  UINT32  Capabilities = AsmGetSec (GETSEC_CAPABILITIES, &Ebx, NULL, NULL);
  AsmWriteCr4 (Cr4);
  return Capabilities;
}

VOID
EFIAPI
PrepareAcmCaching (
  IN UINT32   AcmBase,
  IN BOOLEAN  Flush
  )
{
  MmioWrite32 (LocalApicBase () + APIC_SVR, APIC_SVR_ENABLED);

  // Caches off, then the MTRRs.  Before memory the cache holds nothing
  // worth keeping; with memory it is written back first.
  AsmWriteCr0 ((AsmReadCr0 () | CR0_CD | CR0_NE) & ~(UINTN)CR0_NW);
  if (Flush) {
    AsmWbinvd ();
  } else {
    AsmInvd ();
  }

  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, 0);
  if ((AsmReadMsr64 (MSR_NEM_LOCK) & MSR_NEM_LOCK_BIT) == 0) {
    AsmWriteMsr64 (MSR_NEM_CONTROL, AsmReadMsr64 (MSR_NEM_CONTROL) & ~(UINT64)BIT1);
    AsmWriteMsr64 (MSR_NEM_CONTROL, AsmReadMsr64 (MSR_NEM_CONTROL) & ~(UINT64)BIT0);
    if (Flush) {
      AsmWbinvd ();
    } else {
      AsmInvd ();
    }
  }

  UINT32  MtrrCount = (UINT32)AsmReadMsr64 (MSR_MTRRCAP) & 0xFF;
  for (UINT32 Index = 0; Index < MtrrCount; Index++) {
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + 2 * Index, 0);
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + 2 * Index + 1, 0);
  }

  UINT32  AcmSize = MmioRead32 (AcmBase + ACM_HEADER_SIZE) * 4;
  CoverWithWriteBackMtrrs (AcmBase, (AcmSize + 0xFFF) & ~0xFFFU, MtrrCount);
  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, MTRR_ENABLE_DEFAULT_UC);
  AsmWriteCr0 (AsmReadCr0 () & ~(UINTN)CR0_CD);
}

VOID
EFIAPI
ClearMachineCheckBanks (
  VOID
  )
{
  UINT32  Ebx          = 0;
  UINT32  Capabilities = AsmGetSec (GETSEC_CAPABILITIES, &Ebx, NULL, NULL);
  if ((Ebx != 0) || ((Capabilities & GETSEC_HAS_PARAMETERS) == 0)) {
    return;
  }

  UINT32  Index = 0;
  (VOID)AsmGetSec (GETSEC_PARAMETERS, &Index, NULL, NULL);
  for (UINT32 Bank = 0; Bank < MACHINE_CHECK_BANKS_CLEARED; Bank++) {
    AsmWriteMsr64 (MSR_MC0_STATUS + 4 * Bank, 0);
  }
}

VOID
EFIAPI
EnterTxtAcm (
  IN UINT32  Function
  )
{
  UINT32  Checkpoint = (Function == 0) ? 0xA0U : 0xA7U;
  IoWrite32 (POST_CODE_PORT, 0x11110000U | (Checkpoint << 8) | (IoRead16 (POST_CODE_PORT) & 0xFF));
  AsmWriteCr4 (AsmReadCr4 () | CR4_DE | CR4_OSFXSR | CR4_SMXE);

  PrepareAcmCaching (MmioRead32 (TXT_PUBLIC_BASE + TXT_ACM_BASE), FALSE);
  ClearMachineCheckBanks ();
  if (Function == 7) {
    WakeApsForAcm ();
  }

  DisableInterrupts ();
  UINT32  AcmBase = MmioRead32 (TXT_PUBLIC_BASE + TXT_ACM_BASE);
  UINT32  AcmSize = MmioRead32 (AcmBase + ACM_HEADER_SIZE) * 4;
  (VOID)AsmGetSecWithSourceIndex (GETSEC_ENTERACCS, AcmBase, AcmSize, 0, Function, 0);

  ResetAfterAcm ();
}

VOID
EFIAPI
LaunchTxtAcmFunction0 (
  VOID
  )
{
  EnterTxtAcm (0);
}

VOID
EFIAPI
LaunchTxtAcmFunction7 (
  VOID
  )
{
  EnterTxtAcm (7);
}
