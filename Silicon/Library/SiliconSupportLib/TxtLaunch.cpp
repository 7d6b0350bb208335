/** @file
  Entering the platform's TXT authenticated code module (ACM).

  On the real processor this runs without a stack, keeping its return
  addresses in a vector register, because the cache-as-RAM that holds the
  stack is torn down on the way: caches off, no-eviction mode left, the
  variable MTRRs rebuilt to cover only the module with write-back.  Here it
  is written as plain code in the same order; nothing it uses lives on a
  stack that the cache changes would lose (locals are registers).

  GETSEC[ENTERACCS] does not come back: the processor runs the module,
  which ends in a reset.  Should it come back anyway, the platform is
  reset globally.
**/
#include "SiliconSupportLibInternal.h"

#define POST_CODE_PORT              0x80
#define TXT_PUBLIC_BASE             0xFED30000U
#define TXT_ACM_BASE                0x27C
#define ACM_HEADER_SIZE             0x18       ///< module size in dwords

#define CR0_NW                      BIT29
#define CR0_CD                      BIT30
#define CR4_DE                      BIT3
#define CR4_OSFXSR                  BIT9
#define CR4_SMXE                    BIT14

#define MSR_IA32_APIC_BASE          0x1B
#define APIC_SVR                    0xF0
#define APIC_ICR_LOW                0x300
#define APIC_SVR_ENABLED            0x1FF
#define APIC_INIT_ALL_EXCLUDING_SELF 0x000C4500U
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

}  // namespace

VOID
EFIAPI
EnterTxtAcm (
  IN UINT32  Function
  )
{
  IoWrite32 (POST_CODE_PORT, 0x11110000U | ((Function == 0 ? 0xA0U : 0xA7U) << 8) | IoRead8 (POST_CODE_PORT));
  AsmWriteCr4 (AsmReadCr4 () | CR4_DE | CR4_OSFXSR | CR4_SMXE);

  UINT32  ApicBase = (UINT32)AsmReadMsr64 (MSR_IA32_APIC_BASE) & 0xFFFFF000U;
  MmioWrite32 (ApicBase + APIC_SVR, APIC_SVR_ENABLED);

  // Caches off, then the MTRRs.
  AsmWriteCr0 ((AsmReadCr0 () | CR0_CD) & ~(UINTN)CR0_NW);
  AsmInvd ();
  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, 0);
  if ((AsmReadMsr64 (MSR_NEM_LOCK) & MSR_NEM_LOCK_BIT) == 0) {
    AsmWriteMsr64 (MSR_NEM_CONTROL, AsmReadMsr64 (MSR_NEM_CONTROL) & ~(UINT64)BIT1);
    AsmWriteMsr64 (MSR_NEM_CONTROL, AsmReadMsr64 (MSR_NEM_CONTROL) & ~(UINT64)BIT0);
    AsmInvd ();
  }

  UINT32  MtrrCount = (UINT32)AsmReadMsr64 (MSR_MTRRCAP) & 0xFF;
  for (UINT32 Index = 0; Index < MtrrCount; Index++) {
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + 2 * Index, 0);
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + 2 * Index + 1, 0);
  }

  UINT32  AcmBase = MmioRead32 (TXT_PUBLIC_BASE + TXT_ACM_BASE);
  UINT32  AcmSize = MmioRead32 (AcmBase + ACM_HEADER_SIZE) * 4;
  UINT32  Covered = (AcmSize + 0xFFF) & ~0xFFFU;
  CoverWithWriteBackMtrrs (AcmBase, Covered, MtrrCount);
  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, MTRR_ENABLE_DEFAULT_UC);
  AsmWriteCr0 (AsmReadCr0 () & ~(UINTN)(CR0_CD | CR0_NW));

  if ((AsmGetSec (GETSEC_CAPABILITIES, NULL, NULL, NULL) & GETSEC_HAS_PARAMETERS) != 0) {
    UINT32  Index = 0;
    (VOID)AsmGetSec (GETSEC_PARAMETERS, &Index, NULL, NULL);
  }

  for (UINT32 Bank = 0; Bank < MACHINE_CHECK_BANKS_CLEARED; Bank++) {
    AsmWriteMsr64 (MSR_MC0_STATUS + 4 * Bank, 0);
  }

  UINT32  Ebx = 0;
  AsmCpuid (1, NULL, &Ebx, NULL, NULL);
  if (((Ebx >> 16) & 0xFF) > 1) {
    // Every other processor to wait-for-SIPI: the module needs them parked.
    MmioWrite32 (ApicBase + APIC_ICR_LOW, APIC_INIT_ALL_EXCLUDING_SELF);
  }

  DisableInterrupts ();
  (VOID)AsmGetSecWithSourceIndex (GETSEC_ENTERACCS, AcmBase, AcmSize, 0, Function, 0);

  // The module came back: reset the whole platform.
  IoWrite32 (0xCF8, PMC_ETR3_CONFIG_ADDRESS);
  IoWrite32 (0xCFC, IoRead32 (0xCFC) | PMC_ETR3_GLOBAL_RESET);
  IoWrite8 (RESET_CONTROL_PORT, 0);
  IoWrite8 (RESET_CONTROL_PORT, 0x0E);
  CpuDeadLoop ();
}
