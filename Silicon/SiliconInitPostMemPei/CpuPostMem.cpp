/** @file
  CPU initialisation after memory: feature control and its lock, AES,
  the debug interface, MISC_ENABLE bits, machine-check banks, LINT wiring,
  prefetchers, Processor Trace buffers, PRMRR mirroring, the ACPI-timer
  emulation MSR, microcode, and the power steps, on every thread.
**/
#include "CpuPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PreMemoryPolicy.h>

// Brings the processor to its configured state once memory is up. RunCpuPostMemInit finds the
// policy blocks, stores them in module globals, and builds the enabled and supported feature masks
// in one page of shared state. It then sends per-thread procedures through RunOnAllThreads. The
// boot processor finishes each procedure before the APs start it, so what it captures or allocates
// there is ready for them. The order matters: masks come before feature programming, and SGX
// enabling and microcode come before feature control is locked. A policy skip bit leaves only the
// flex-ratio write and the power steps, and the results are published in HOBs.
#define POST_CODE(Value)            IoWrite8 (0x80, (Value))

// Bit 34 lies in the upper half of the MSR, so the constant has to be 64 bits wide for the mask
// and its complement to work.
#define MISC_ENABLE_XD_DISABLE      (1ULL << 34)
#define MISC_ENABLE_MWAIT           BIT18
#define FEATURE_CONTROL_LOCK        BIT0
#define FEATURE_CONTROL_SMX_VMX     BIT1
#define FEATURE_CONTROL_VMX         BIT2
#define FEATURE_CONTROL_SENTER      0xFF00U
// Bits that survive a rewrite of feature control: 0 to 2, 8 to 15 and 18. Everything else is
// written back as zero, so a new enable bit must be added here or LockFeatureControl will drop it
// just before locking.
#define FEATURE_CONTROL_KEEP        0x4FF07U
#define DEBUG_INTERFACE_LOCK        BIT30
#define MAILBOX_PRMRR_QUERY         0x1D
#define PM_TIMER_EMULATION_HIGH     0x262E8B51ULL
#define PM_TIMER_EMULATION_LOW      0x01310000U
// Eight-bit field from bits 18 to 25 of the feature options. The buffer size is 2^(field + 12)
// bytes, so 0 gives 4 KB and 3 gives 32 KB.
#define TRACE_SIZE_FIELD(Options)   (((Options) >> 18) & 0xFF)
#define TRACE_TOPA_MODE             BIT0      ///< CPU_FEATURE_BLOCK +0x1E
#define RTIT_CTL_TRACE_EN           BIT0
#define RTIT_CTL_TOPA               BIT8
// Sets bits 0, 2, 3 and 13: trace enable, OS and user tracing, and branch packets. Bit 0 is taken
// out again when policy leaves tracing off.
#define RTIT_CTL_DEFAULTS           0x200DU
#define MICROCODE_DATA_OFFSET       0x30

// Module globals: set on the boot processor before any AP runs.
STATIC CPU_INIT_DATA            *mCpuInitData;
STATIC UINT8                    *mCpuBlock;
STATIC UINT8                    *mFeatureBlock;
STATIC UINT8                    *mPowerLimitBlock;
STATIC UINT8                    *mCtdpBlock;
STATIC UINT8                    *mPowerMgmtEarlyBlock;
// Stays NULL when the skip bit is set or the PPI is not found; RunOnAps then does nothing and only
// the boot processor is programmed.
STATIC EFI_PEI_MP_SERVICES_PPI  *mMpServices;
STATIC UINT64                   mTraceHubBar;
STATIC BOOLEAN                  mTraceHubBarKept;
STATIC BOOLEAN                  mPmTimerEmulation;
STATIC UINT16                   mAcpiIoBase;
STATIC BOOLEAN                  mPrmrrMailboxFlag;
STATIC BOOLEAN                  mPrmrrSaved;
STATIC UINT64                   mPrmrrBase;
STATIC UINT64                   mPrmrrMask;
STATIC UINT64                   *mTraceBuffers;       ///< one per enabled thread
STATIC UINT64                   *mTopaTables;         ///< one 4 KB table per thread (ToPA mode)
STATIC UINT32                   mTraceBufferCount;
// Next free index into the trace tables. Threads advance it atomically, and it may run past
// mTraceBufferCount, so each index has to be checked before use.
STATIC UINT32                   mTraceNext;

UINT8 *
EFIAPI
CpuPolicyBlock (
  IN VOID            *Table,
  IN CONST EFI_GUID  *Guid
  )
{
  VOID  *Block = NULL;
  // A NULL table counts as a missing block, so an absent pre-memory policy needs no separate
  // check: its blocks come back as NULL and their options read as 0.
  if ((Table == NULL) || EFI_ERROR (FindPolicyBlock ((POLICY_BLOCK_TABLE *)Table, Guid, &Block))) {
    return NULL;
  }

  return (UINT8 *)Block;
}

UINT32
EFIAPI
CpuBlockOptions (
  IN CONST UINT8  *Block
  )
{
  return BlockRead32 (Block, POLICY_OPTIONS);
}

VOID *
EFIAPI
LocatePreMemPolicy (
  VOID
  )
{
  VOID  *Table = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, &Table))) {
    return NULL;
  }

  return Table;
}

VOID
EFIAPI
RunOnAllThreads (
  IN EFI_AP_PROCEDURE  Procedure,
  IN VOID              *BspArgument,
  IN VOID              *ApArgument
  )
{
  // Has to return before the APs start, because procedures such as ProgramThreadFeatures use this
  // first pass to allocate buffers and capture values that the APs then read.
  Procedure (BspArgument);
  RunOnAps (Procedure, ApArgument);
}

VOID
EFIAPI
RunOnAps (
  IN EFI_AP_PROCEDURE  Procedure,
  IN VOID              *Argument
  )
{
  if (mMpServices != NULL) {
    // FALSE lets the APs run at the same time, so a procedure must not write shared state without
    // care. A timeout of 0 waits without limit until they finish, which keeps the steps in
    // RunCpuPostMemInit strictly in order. The returned status is dropped.
    mMpServices->StartupAllAPs (GetPeiServicesTablePointer (), mMpServices, Procedure, FALSE, 0, Argument);
  }
}

STATIC
UINT32
FeatureOptions (
  VOID
  )
{
  return CpuBlockOptions (mFeatureBlock);
}

// A feature counts as on only if policy enables it and the processor reports it.
// InitFeatureEnables and DetectFeatureSupport must both have run, since the page starts zeroed and
// either empty mask turns everything off.
STATIC
BOOLEAN
FeatureOn (
  IN UINT32  Feature
  )
{
  return (mCpuInitData->FeatureEnabled & mCpuInitData->FeatureSupported & Feature) != 0;
}

/// The enable mask from policy: every feature on unless its option says off.
STATIC
VOID
InitFeatureEnables (
  VOID
  )
{
  UINT32  Cpu      = CpuBlockOptions (mCpuBlock);
  UINT32  Feature  = FeatureOptions ();
  UINT32  PmEarly  = CpuBlockOptions (mPowerMgmtEarlyBlock);
  // Ten bits, one per CPU_FEATURE flag. XD, DCA and X2APIC have no option below and stay enabled,
  // so for them detection alone decides. A missing block reads as options 0 and therefore turns
  // off the features it controls.
  UINT32  Enabled  = 0x3FF;

  if ((Cpu & BIT15) == 0) {
    Enabled &= ~CPU_FEATURE_SMX;
  }
  if ((PmEarly & BIT11) == 0) {
    Enabled &= ~CPU_FEATURE_VMX;
  }
  if ((Cpu & BIT0) == 0) {
    Enabled &= ~CPU_FEATURE_AES;
  }
  if ((PmEarly & BIT0) == 0) {
    Enabled &= ~CPU_FEATURE_HT;
  }
  if ((Feature & BIT6) == 0) {
    Enabled &= ~CPU_FEATURE_DEBUG;
  }
  if ((Feature & BIT7) == 0) {
    Enabled &= ~CPU_FEATURE_DEBUG_LOCK;
  }
  if ((Feature & BIT17) == 0) {
    Enabled &= ~CPU_FEATURE_TRACE;
  }

  mCpuInitData->FeatureEnabled = Enabled;
}

STATIC
VOID
DetectFeatureSupport (
  VOID
  )
{
  UINT32  Ecx;
  UINT32  Edx;
  UINT32  Supported = 0;

  AsmCpuid (1, NULL, NULL, &Ecx, NULL);
  Supported |= ((Ecx & BIT6) != 0) ? CPU_FEATURE_SMX : 0;
  Supported |= ((Ecx & BIT5) != 0) ? CPU_FEATURE_VMX : 0;
  Supported |= ((Ecx & BIT18) != 0) ? CPU_FEATURE_DCA : 0;
  Supported |= ((Ecx & BIT21) != 0) ? CPU_FEATURE_X2APIC : 0;
  Supported |= ((Ecx & BIT25) != 0) ? CPU_FEATURE_AES : 0;
  Supported |= ((Ecx & BIT11) != 0) ? (CPU_FEATURE_DEBUG | CPU_FEATURE_DEBUG_LOCK) : 0;

  UINT32  MaxExtended;
  AsmCpuid (0x80000000, &MaxExtended, NULL, NULL, NULL);
  // The highest extended leaf is checked first because a leaf beyond the maximum does not return
  // meaningful feature bits.
  if (MaxExtended >= 0x80000001) {
    AsmCpuid (0x80000001, NULL, NULL, NULL, &Edx);
    Supported |= ((Edx & BIT20) != 0) ? CPU_FEATURE_XD : 0;
  }

  UINT32  Ebx;
  // Subleaf 0 of leaf 0xB describes the SMT level, and its EBX count is the number of logical
  // processors per core: 2 reports HT, 1 does not.
  AsmCpuidEx (0xB, 0, NULL, &Ebx, NULL, NULL);
  Supported |= ((Ebx & 0xFF) > 1) ? CPU_FEATURE_HT : 0;

  AsmCpuidEx (7, 0, NULL, &Ebx, NULL, NULL);
  Supported |= ((Ebx & BIT25) != 0) ? CPU_FEATURE_TRACE : 0;

  mCpuInitData->FeatureSupported = Supported;
}

// Sets the VMX and SMX enables but leaves the lock bit alone. The register must stay writable for
// the SGX step, and LockFeatureControl closes it at the end.
STATIC
VOID
ProgramFeatureControl (
  VOID
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_IA32_FEATURE_CONTROL);
  // Writing this MSR once it is locked raises a general-protection fault, so a locked register is
  // left as it is.
  if ((Value & FEATURE_CONTROL_LOCK) != 0) {
    return;
  }

  UINT32  Supported = mCpuInitData->FeatureSupported;
  Value &= FEATURE_CONTROL_KEEP;
  if ((Supported & CPU_FEATURE_VMX) != 0) {
    if (FeatureOn (CPU_FEATURE_VMX)) {
      Value |= FEATURE_CONTROL_VMX;
    } else {
      Value &= ~(UINT64)FEATURE_CONTROL_VMX;
    }
  }

  if ((Supported & CPU_FEATURE_SMX) != 0) {
    if (FeatureOn (CPU_FEATURE_SMX)) {
      Value |= FEATURE_CONTROL_SENTER;
      // VMX inside SMX is allowed only if the processor has both. The test looks at support, not
      // at the VMX policy, so bit 1 can be set while bit 2 is clear.
      if ((Supported & CPU_FEATURE_VMX) != 0) {
        Value |= FEATURE_CONTROL_SMX_VMX;
      }
    } else {
      Value &= ~(UINT64)(FEATURE_CONTROL_SENTER | FEATURE_CONTROL_SMX_VMX);
    }
  }

  AsmWriteMsr64 (MSR_IA32_FEATURE_CONTROL, Value);
}

STATIC
VOID
ProgramAes (
  VOID
  )
{
  // The setting is made once per core, by its primary thread; the secondary thread leaves without
  // touching the MSR.
  if (((mCpuInitData->FeatureSupported & CPU_FEATURE_AES) == 0) || IsSecondaryThread ()) {
    return;
  }

  UINT64  Value = AsmReadMsr64 (MSR_AES_CONTROL);
  if ((Value & BIT0) != 0) {
    return;
  }

  // Lock and choice go out in a single write, since bit 0 freezes the register. Bit 1 is a disable
  // bit: the low two bits end as 01 with AES on and as 11 with AES off.
  Value |= BIT0;
  if (FeatureOn (CPU_FEATURE_AES)) {
    Value &= ~(UINT64)BIT1;
  } else {
    Value |= BIT1;
  }

  AsmWriteMsr64 (MSR_AES_CONTROL, Value);
}

STATIC
VOID
ProgramDebugInterface (
  VOID
  )
{
  if (((mCpuInitData->FeatureSupported & CPU_FEATURE_DEBUG) == 0) || !IsBsp ()) {
    return;
  }

  UINT32  Ecx;
  AsmCpuid (1, NULL, NULL, &Ecx, NULL);
  if ((Ecx & BIT11) == 0) {
    return;
  }

  UINT64  Value = AsmReadMsr64 (0xC80);
  if ((Value & DEBUG_INTERFACE_LOCK) != 0) {
    return;
  }

  // The enable bit is rebuilt from policy, and the lock joins the same write, so no later write is
  // needed once the register is locked.
  Value = (Value & ~(UINT64)BIT0) | (FeatureOn (CPU_FEATURE_DEBUG) ? BIT0 : 0);
  if (FeatureOn (CPU_FEATURE_DEBUG_LOCK)) {
    Value |= DEBUG_INTERFACE_LOCK;
  }

  AsmWriteMsr64 (0xC80, Value);
}

/// Allocates Count buffers of Size bytes aligned to Size (at least a page);
/// stops at the first failure.  Returns how many it got.
STATIC
UINT32
AllocateAlignedBuffers (
  IN  UINT32  Count,
  IN  UINT32  Size,
  OUT UINT64  *Table
  )
{
  UINT32  Got = 0;
  for (; Got < Count; Got++) {
    UINTN  Pages = EFI_SIZE_TO_PAGES (Size);
    // Aligning each buffer to its own size is what lets single-range output use Size - 1 as an
    // offset mask. This needs a power of two, which both callers pass.
    VOID   *Buffer = AllocateAlignedPages (Pages, Size < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : Size);
    if (Buffer == NULL) {
      break;
    }

    Table[Got] = (UINTN)Buffer;
  }

  return Got;
}

/// Points this thread's trace output at Buffer (and ToPA table Topa in
/// ToPA mode) and records it at the thread's initial APIC id.
STATIC
VOID
ProgramTraceOutput (
  IN UINT64  Buffer,
  IN UINT64  Topa
  )
{
  UINT32  Options = FeatureOptions ();
  // The shift stays within 32 bits because TraceWanted has already limited the field to 15, which
  // gives 128 MB.
  UINT32  Size    = 1U << (TRACE_SIZE_FIELD (Options) + 12);
  BOOLEAN ToPa    = (mFeatureBlock != NULL) && ((mFeatureBlock[0x1E] & TRACE_TOPA_MODE) != 0);
  UINT32  Leaf14Ecx;
  AsmCpuidEx (0x14, 0, NULL, NULL, &Leaf14Ecx, NULL);

  UINT64  Recorded = 0;
  if (!ToPa && ((Leaf14Ecx & BIT2) != 0)) {
    // CPUID leaf 14h reports single-range output in ECX bit 2 and ToPA in bit 0. The thread uses
    // only the scheme policy picked; if that one is not supported it returns with tracing stopped
    // instead of trying the other.
    AsmWriteMsr64 (MSR_RTIT_CTL, AsmReadMsr64 (MSR_RTIT_CTL) & ~(UINT64)RTIT_CTL_TOPA);
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_BASE, Buffer);
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_MASK, Size - 1);
    Recorded = Buffer;
  } else if (ToPa && ((Leaf14Ecx & BIT0) != 0) && (Topa != 0)) {
    UINT32  *Entry = (UINT32 *)(UINTN)Topa;
    // The table holds two 8-byte entries: the buffer, then an END entry that links back to the
    // table, so output wraps around. The shift by 12 moves the size field from bit 18 to bit 6, so
    // a field of 3 becomes 0xC0. The upper dwords are zero, so buffer and table must lie below 4
    // GB.
    Entry[0] = ((UINT32)Buffer & ~1U) | ((Options >> 12) & 0x3FC0);
    Entry[1] = 0;
    Entry[2] = (UINT32)Topa | 1;      // END: points back at the table
    Entry[3] = 0;
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_BASE, Topa);
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_MASK, 0x7F);
    AsmWriteMsr64 (MSR_RTIT_CTL, AsmReadMsr64 (MSR_RTIT_CTL) | RTIT_CTL_TOPA);
    Recorded = Topa;
  } else {
    return;
  }

  UINT32  ApicId = GetInitialApicId ();
  // A thread whose APIC id is 64 or higher still gets its output programmed; only its entry in the
  // published table is left out.
  if (ApicId < TRACE_TABLE_ENTRIES) {
    mCpuInitData->TraceBuffers[ApicId] = Recorded;
  }

  // Written last because the output registers may not change while trace enable is set. With
  // option bit 17 clear, the buffer stays configured and recorded but tracing does not start.
  UINT64  Control = AsmReadMsr64 (MSR_RTIT_CTL) | RTIT_CTL_DEFAULTS;
  if ((Options & BIT17) == 0) {
    Control &= ~(UINT64)RTIT_CTL_TRACE_EN;
  }

  AsmWriteMsr64 (MSR_RTIT_CTL, Control);
}

STATIC
BOOLEAN
TraceWanted (
  VOID
  )
{
  // Size fields of 16 and above mean no trace setup at all. The trace enable option is not tested
  // here, so buffers can be prepared with tracing off.
  return ((mCpuInitData->FeatureSupported & CPU_FEATURE_TRACE) != 0) && (TRACE_SIZE_FIELD (FeatureOptions ()) < 16);
}

/// Stops tracing so the output MSRs can be written.
STATIC
VOID
StopTrace (
  VOID
  )
{
  UINT64  Control = AsmReadMsr64 (MSR_RTIT_CTL);
  if ((Control & RTIT_CTL_TRACE_EN) != 0) {
    AsmWriteMsr64 (MSR_RTIT_CTL, Control & ~(UINT64)RTIT_CTL_TRACE_EN);
    AsmWriteMsr64 (MSR_RTIT_STATUS, 0);
  }
}

STATIC
VOID
SetupProcessorTrace (
  VOID
  )
{
  if (IsS3Resume () || !TraceWanted ()) {
    return;
  }

  UINT32  Size = 1U << (TRACE_SIZE_FIELD (FeatureOptions ()) + 12);
  BOOLEAN ToPa = (mFeatureBlock != NULL) && ((mFeatureBlock[0x1E] & TRACE_TOPA_MODE) != 0);
  StopTrace ();

  // Allocation belongs to the boot processor, as PEI services must not be called from an AP. The
  // APs start only after this pass, so they find the tables and the count complete.
  if (IsBsp ()) {
    UINT32  Threads = mCpuInitData->EnabledThreads;
    mTraceBuffers = (UINT64 *)AllocateZeroPool (Threads * sizeof (UINT64));
    mTopaTables   = ToPa ? (UINT64 *)AllocateZeroPool (Threads * sizeof (UINT64)) : NULL;
    mTraceBufferCount = 0;
    mTraceNext        = 0;
    if ((mTraceBuffers != NULL) && (!ToPa || (mTopaTables != NULL))) {
      mTraceBufferCount = AllocateAlignedBuffers (Threads, Size, mTraceBuffers);
      if (ToPa) {
        // The count shrinks to the number of tables obtained, so every index below it has both a
        // buffer and a table. With 8 buffers but 6 tables, 6 threads can trace.
        mTraceBufferCount = AllocateAlignedBuffers (mTraceBufferCount, EFI_PAGE_SIZE, mTopaTables);
      }
    }
  }

  if (mTraceBufferCount == 0) {
    return;       // no buffer at all: trace stays off
  }

  // Each thread takes the next buffer; the APs may run at the same time.
  UINT32  Index = __atomic_fetch_add (&mTraceNext, 1U, __ATOMIC_SEQ_CST);
  // Threads beyond the supply go without: with 8 threads and 5 buffers, those that draw 5, 6 and 7
  // return here with their trace already stopped.
  if (Index >= mTraceBufferCount) {
    return;
  }

  ProgramTraceOutput (mTraceBuffers[Index], ToPa ? mTopaTables[Index] : 0);
}

STATIC
VOID
ProgramMiscPwrMgmt (
  VOID
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_MISC_PWR_MGMT);
  mCpuInitData->MiscPwrBit10 = (BOOLEAN)((Value & BIT10) != 0);
  // Only the boot processor clears bit 10, and only when bits 5 and 6 of the power-limit options
  // are both 0, which is also the case when that block is missing.
  if (IsBsp () && ((Value & BIT10) != 0) && (((CpuBlockOptions (mPowerLimitBlock) >> 5) & 3) == 0)) {
    AsmWriteMsr64 (MSR_MISC_PWR_MGMT, Value & ~(UINT64)BIT10);
  }
}

STATIC
VOID
EnableMachineCheck (
  VOID
  )
{
  UINT32  Edx;
  AsmCpuid (1, NULL, NULL, NULL, &Edx);
  if (((Edx & BIT7) == 0) || ((Edx & BIT14) == 0)) {
    return;
  }

  // The low byte of MCG_CAP is the bank count. Each bank has four consecutive MSRs, so the control
  // register of bank 2 is 0x408. All error sources are enabled before CR4 turns on machine-check
  // exceptions.
  UINT32  Banks = (UINT32)AsmReadMsr64 (MSR_IA32_MCG_CAP) & 0xFF;
  for (UINT32 Bank = 0; Bank < Banks; Bank++) {
    AsmWriteMsr64 (MSR_IA32_MC0_CTL + 4 * Bank, MAX_UINT64);
  }

  AsmWriteCr4 (AsmReadCr4 () | BIT6);
}

STATIC
VOID
ProgramMiscFeatures (
  VOID
  )
{
  AsmWriteMsr64 (MSR_MISC_FEATURE_2E, AsmReadMsr64 (MSR_MISC_FEATURE_2E) & ~(UINT64)BIT10);
  // The option can only set bit 11; when it is clear the register keeps its value.
  if ((FeatureOptions () & BIT26) != 0) {
    AsmWriteMsr64 (MSR_PREFETCH_CONTROL, AsmReadMsr64 (MSR_PREFETCH_CONTROL) | BIT11);
  }

  if ((AsmReadMsr64 (MSR_PLATFORM_INFO) & BIT16) != 0) {
    AsmWriteMsr64 (MSR_MISC_FEATURE_3E, AsmReadMsr64 (MSR_MISC_FEATURE_3E) | BIT0);
  }
}

/// The system agent tells whether PRMRR must be mirrored even without the
/// policy asking.
STATIC
BOOLEAN
QueryPrmrrMailbox (
  VOID
  )
{
  // Both statuses start out as failures, so a mailbox call that leaves them unwritten is not
  // mistaken for success. A transport error or a nonzero status gives FALSE, and the decision
  // falls back to policy.
  UINT32  WriteStatus = MAX_UINT32;
  UINT32  ReadStatus  = MAX_UINT32;
  UINT32  Data        = 0;
  if (EFI_ERROR (CpuMailboxWrite (CPU_MAILBOX_WINDOW, MAILBOX_PRMRR_QUERY, 0, &WriteStatus)) ||
      EFI_ERROR (CpuMailboxRead (CPU_MAILBOX_WINDOW, MAILBOX_PRMRR_QUERY, &Data, &ReadStatus)) ||
      (WriteStatus != 0) || (ReadStatus != 0))
  {
    return FALSE;
  }

  return (BOOLEAN)((Data & 0xFF) != 0);
}

STATIC
VOID
SyncPrmrr (
  VOID
  )
{
  if (!HasPrmrr () || IsSecondaryThread ()) {
    return;
  }

  // The first thread to get here captures the uncore pair. The boot processor runs alone first, so
  // the APs normally find the values saved and do not race to store them.
  if (!mPrmrrSaved) {
    mPrmrrBase  = AsmReadMsr64 (MSR_UNCORE_PRMRR_BASE);
    mPrmrrMask  = AsmReadMsr64 (MSR_UNCORE_PRMRR_MASK) & ~(UINT64)PRMRR_MASK_VALID;
    mPrmrrSaved = TRUE;
  }

  if (((AsmReadMsr64 (MSR_PRMRR_MASK) & PRMRR_MASK_LOCK) == 0) && (mPrmrrBase != 0)) {
    // The base goes first because the mask write carries the lock bit. The valid bit was stripped
    // from the saved mask, so this step alone does not make the range valid; LockFeatureControl
    // tests that bit later.
    AsmWriteMsr64 (MSR_PRMRR_BASE, mPrmrrBase | 6);
    AsmWriteMsr64 (MSR_PRMRR_MASK, mPrmrrMask | PRMRR_MASK_LOCK);
  }
}

/// Every thread's feature programming (argument: the pre-memory table).
STATIC
VOID
EFIAPI
ProgramThreadFeatures (
  IN VOID  *PreMemTable
  )
{
  BOOLEAN  Bsp = IsBsp ();

  // The boot processor samples the trace hub base and the APs copy it, so all threads agree. A
  // base of zero is not copied.
  if (Bsp) {
    mTraceHubBar     = AsmReadMsr64 (MSR_TRACE_HUB_BAR);
    mTraceHubBarKept = (BOOLEAN)(mTraceHubBar != 0);
  } else if (mTraceHubBarKept) {
    AsmWriteMsr64 (MSR_TRACE_HUB_BAR, mTraceHubBar);
  }

  UINT64  Misc = AsmReadMsr64 (MSR_IA32_MISC_ENABLE);
  Misc = FeatureOn (CPU_FEATURE_XD) ? (Misc & ~MISC_ENABLE_XD_DISABLE) : (Misc | MISC_ENABLE_XD_DISABLE);
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc);

  ProgramFeatureControl ();
  ProgramAes ();
  ProgramDebugInterface ();
  SetupProcessorTrace ();
  ProgramMiscPwrMgmt ();
  ProgramLocalApicLint (Bsp);

  // Read afresh instead of reusing the earlier value, so that changes made to the register by the
  // steps in between are kept.
  Misc = AsmReadMsr64 (MSR_IA32_MISC_ENABLE);
  Misc = ((FeatureOptions () & BIT4) != 0) ? (Misc | MISC_ENABLE_MWAIT) : (Misc & ~(UINT64)MISC_ENABLE_MWAIT);
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc);

  if ((FeatureOptions () & BIT5) != 0) {
    EnableMachineCheck ();
  }

  ProgramMiscFeatures ();

  // Asked once, before the APs run; they reuse the stored answer rather than competing for the
  // mailbox.
  if (Bsp) {
    mPrmrrMailboxFlag = QueryPrmrrMailbox ();
  }

  UINT8  *EarlyBlock = CpuPolicyBlock (PreMemTable, &gCpuEarlyBlockGuid);
  UINT32 EarlyOptions = 0;
  if (EarlyBlock != NULL) {
    CopyMem (&EarlyOptions, EarlyBlock + CPU_EARLY_OPTIONS, sizeof (EarlyOptions));
  }

  if (((EarlyOptions & BIT1) != 0) || mPrmrrMailboxFlag) {
    SyncPrmrr ();
  }

  // The ACPI I/O base was read on the boot processor; without it the
  // emulation MSR would point the timer at port 8, so it stays unwritten.
  if (mPmTimerEmulation && (mAcpiIoBase != 0)) {
    AsmWriteMsr64 (MSR_ACPI_TIMER_EMULATION,
                   LShiftU64 (PM_TIMER_EMULATION_HIGH, 32) | ((UINT32)(mAcpiIoBase + 8) | PM_TIMER_EMULATION_LOW));
  }
}

STATIC
VOID
EFIAPI
EnableSgxProcedure (
  IN VOID  *Flag
  )
{
  EnableSgxOnThread (Flag);
}

/// Loads the microcode update whose header is at Header on this thread.
STATIC
EFI_STATUS
LoadMicrocodePatch (
  IN  CONST UINT8  *Header,
  OUT UINT32       *Revision
  )
{
  UINT32  Signature;
  AsmCpuid (1, &Signature, NULL, NULL, NULL);
  UINT32  Current = ReadMicrocodeRevision ();
  // A patch that does not fit this processor is refused before the trigger, and Revision is then
  // left untouched.
  if (!MicrocodePatchFits (Header, Signature, &Current)) {
    return EFI_NOT_FOUND;
  }

  // The trigger MSR takes the address of the update data, which follows the 0x30-byte header, not
  // the address of the header itself. The write returns no status, so a changed revision is the
  // only sign that the load worked.
  AsmWriteMsr64 (MSR_BIOS_UPDATE_TRIGGER, (UINTN)(Header + MICROCODE_DATA_OFFSET));
  if (ReadMicrocodeRevision () == Current) {
    return EFI_LOAD_ERROR;
  }

  CopyMem (Revision, Header + 4, sizeof (*Revision));
  return EFI_SUCCESS;
}

STATIC
VOID
EFIAPI
LoadMicrocodeOnThread (
  IN VOID  *Argument
  )
{
  BOOLEAN  Bsp = IsBsp ();
  EnableSse ();
  ProgramLocalApicLint (Bsp);

  UINT32  Address = 0;
  if (mCpuBlock != NULL) {
    CopyMem (&Address, mCpuBlock + CPU_BLOCK_MICROCODE, sizeof (Address));
  }

  UINT32  Revision = 0;
  (VOID)LoadMicrocodePatch ((CONST UINT8 *)(UINTN)Address, &Revision);

  // The boot processor sets its own prefetchers in RunCpuPowerSteps, so only the APs do it here,
  // from the same option bits 2 and 3.
  if (!Bsp) {
    UINT32  Options = FeatureOptions ();
    ConfigurePrefetchers ((BOOLEAN)((Options & BIT2) != 0), (BOOLEAN)((Options & BIT3) != 0));
  }
}

STATIC
VOID
EFIAPI
LockFeatureControl (
  IN VOID  *Argument
  )
{
  // Activation is triggered before the lock is written, and only where this thread's PRMRR mask is
  // marked valid.
  if (IsSgxUsable () && ((AsmReadMsr64 (MSR_PRMRR_MASK) & PRMRR_MASK_VALID) != 0)) {
    TriggerSgxActivation ();
  }

  UINT64  Value = AsmReadMsr64 (MSR_IA32_FEATURE_CONTROL);
  if ((Value & FEATURE_CONTROL_LOCK) == 0) {
    AsmWriteMsr64 (MSR_IA32_FEATURE_CONTROL, (Value & FEATURE_CONTROL_KEEP) | FEATURE_CONTROL_LOCK);
  }
}

STATIC
VOID
RunCpuPowerSteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable,
  IN VOID                *PreMemTable
  )
{
  POST_CODE (0x20);
  POST_CODE (0x21);
  UINT32  Options = FeatureOptions ();
  ConfigurePrefetchers ((BOOLEAN)((Options & BIT2) != 0), (BOOLEAN)((Options & BIT3) != 0));
  POST_CODE (0x22);
  ProgramTemperatureTarget (PolicyTable);
  POST_CODE (0x23);
  ProgramVrSettings (PolicyTable);
  POST_CODE (0x24);
  ApplyOverclockingRequests (PolicyTable);

  UINT32  Ecx;
  AsmCpuid (1, NULL, NULL, &Ecx, NULL);
  // The boot ratio is set only if CPUID reports Enhanced SpeedStep (ECX bit 7) and the skip bit is
  // clear. A missing CPU block counts as not skipping.
  if (((mCpuBlock == NULL) || ((mCpuBlock[CPU_BLOCK_OPTIONS_OFFSET] & CPU_BLOCK_SKIP_S3_AND_PM) == 0)) && ((Ecx & BIT7) != 0)) {
    POST_CODE (0x25);
    ProgramBootRatio (PolicyTable, PreMemTable);
  }

  InitBiosGuard (PolicyTable);
  POST_CODE (0x3F);
}

STATIC
VOID
BuildPmConfigHob (
  VOID
  )
{
  POST_CODE (0x43);
  UINT32  Feature = FeatureOptions ();
  UINT32  Cpu     = CpuBlockOptions (mCpuBlock);
  UINT32  Power   = CpuBlockOptions (mPowerLimitBlock);
  // Packs five two-bit fields into bits 0 to 9, with bit 10 for the configurable-TDP option.
  // Feature options of 0x500 alone give 1 from bits 10 and 11 and 1 << 2 from bits 8 and 9, so
  // Flags is 5.
  UINT32  Flags   = ((Feature >> 10) & 3) | (((Feature >> 8) & 3) << 2) | (((Cpu >> 4) & 3) << 4) |
                    (((Power >> 5) & 3) << 6) | (((Power >> 3) & 3) << 8);
  if ((mCtdpBlock != NULL) && ((mCtdpBlock[0x8C] & BIT1) != 0)) {
    Flags |= BIT10;
  }

  mCpuInitData->PmFlags = Flags;
  mCpuInitData->PmByte  = (UINT8)(Cpu >> 6);

  UINT8  Data[CPU_PM_CONFIG_HOB_DATA_SIZE];
  ZeroMem (Data, sizeof (Data));
  // The HOB carries 32-bit addresses into the shared page, not copies, so the page must stay in
  // place and later updates to it are visible to the reader. The byte for MISC_PWR_MGMT bit 10 is
  // the exception: it is a snapshot.
  UINT32  Address = (UINT32)(UINTN)&mCpuInitData->PmFlags;
  CopyMem (Data + CPU_PM_CONFIG_FLAGS, &Address, sizeof (Address));
  Address = (UINT32)(UINTN)&mCpuInitData->Marker;
  CopyMem (Data + CPU_PM_CONFIG_MARKER, &Address, sizeof (Address));
  Address = (UINT32)(UINTN)mCpuInitData->PStateArea;
  CopyMem (Data + CPU_PM_CONFIG_PSTATES, &Address, sizeof (Address));
  Data[CPU_PM_CONFIG_MISC] = mCpuInitData->MiscPwrBit10 ? 1 : 0;
  BuildGuidDataHob (&gCpuPmConfigHobGuid, Data, sizeof (Data));
  POST_CODE (0x44);
}

VOID
EFIAPI
RunCpuPostMemInit (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN POLICY_BLOCK_TABLE      *PolicyTable
  )
{
  POST_CODE (0x15);
  mCpuInitData = (CPU_INIT_DATA *)AllocatePages (1);
  // Every later step writes through this page, so without it the whole CPU initialisation is given
  // up.
  if (mCpuInitData == NULL) {
    return;
  }

  ZeroMem (mCpuInitData, sizeof (CPU_INIT_DATA));
  mCpuInitData->Marker     = 1;
  mCpuInitData->TraceTable = (UINT32)(UINTN)mCpuInitData->TraceBuffers;
  // Points just past TraceReserved, at offset 0x248 of the page, where PStateArea begins.
  mCpuInitData->TraceTail  = (UINT32)(UINTN)(&mCpuInitData->TraceReserved + 1);

  VOID  *PreMemTable = LocatePreMemPolicy ();
  mCpuBlock            = CpuPolicyBlock (PolicyTable, &gCpuBlockGuid);
  mFeatureBlock        = CpuPolicyBlock (PolicyTable, &gCpuFeatureBlockGuid);
  mPowerLimitBlock     = CpuPolicyBlock (PolicyTable, &gCpuPowerLimitBlockGuid);
  mCtdpBlock           = CpuPolicyBlock (PolicyTable, &gCpuCtdpBlockGuid);
  mPowerMgmtEarlyBlock = CpuPolicyBlock (PreMemTable, &gCpuPowerMgmtEarlyBlockGuid);
  UINT8  *FlashGuard   = CpuPolicyBlock (PolicyTable, &gCpuFlashGuardBlockGuid);
  UINT8  *EarlyBlock   = CpuPolicyBlock (PreMemTable, &gCpuEarlyBlockGuid);
  UINT8  *OcEarly      = CpuPolicyBlock (PreMemTable, &gCpuOverclockingEarlyBlockGuid);
  mMpServices          = NULL;
  mPrmrrSaved          = FALSE;
  mTraceHubBarKept     = FALSE;
  mTraceBufferCount    = 0;

  // With this bit set the MP services are not even located, so no AP is started, no feature is
  // programmed and no HOB is built. The flex-ratio and power steps below still run on the boot
  // processor.
  BOOLEAN  Skip = (mCpuBlock != NULL) && ((mCpuBlock[CPU_BLOCK_OPTIONS_OFFSET] & CPU_BLOCK_SKIP_S3_AND_PM) != 0);
  if (!Skip) {
    if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiMpServicesPpiGuid, 0, NULL, (VOID **)&mMpServices))) {
      mMpServices = NULL;
    }

    UINTN  Total   = 1;
    UINTN  Enabled = 1;
    if (mMpServices != NULL) {
      mMpServices->GetNumberOfProcessors (PeiServices, mMpServices, &Total, &Enabled);
    }

    mCpuInitData->EnabledThreads     = (UINT32)Enabled;
    mCpuInitData->EnabledThreadsCopy = (UINT32)Enabled;
    mCpuInitData->MiscPwrBit10       = (BOOLEAN)((AsmReadMsr64 (MSR_MISC_PWR_MGMT) & BIT10) != 0);

    // A debug-enabled flash-protection record forces the debug interface on.
    UINT32  EarlyOptions = 0;
    if (EarlyBlock != NULL) {
      CopyMem (&EarlyOptions, EarlyBlock + CPU_EARLY_OPTIONS, sizeof (EarlyOptions));
    }

    UINT32  Record = 0;
    if (FlashGuard != NULL) {
      CopyMem (&Record, FlashGuard + FLASH_GUARD_RECORD, sizeof (Record));
    }

    if (((AsmReadMsr64 (MSR_PLATFORM_INFO) & (1ULL << 35)) != 0) && ((EarlyOptions & CPU_EARLY_BIOS_GUARD) != 0) &&
        (Record != 0) && (mFeatureBlock != NULL))
    {
      UINT16  RecordFlags;
      CopyMem (&RecordFlags, (UINT8 *)(UINTN)Record + 0x8E, sizeof (RecordFlags));
      if ((RecordFlags & BIT15) != 0) {
        // Changes the policy block itself, so it has to come before InitFeatureEnables, which
        // turns this bit into CPU_FEATURE_DEBUG.
        mFeatureBlock[POLICY_OPTIONS] |= BIT6;
      }
    }

    InitFeatureEnables ();
    POST_CODE (0x16);
    PrepareSgx (PreMemTable, PolicyTable);
    POST_CODE (0x17);
    DetectFeatureSupport ();
    POST_CODE (0x18);
    // The decision and the I/O base are settled here, before any AP runs. Emulation is wanted when
    // PCH option bit 14 is clear; if the base cannot be read it stays 0 and no thread writes the
    // MSR.
    mPmTimerEmulation = (BOOLEAN)!ReadPchPmOptionBit14 ();
    mAcpiIoBase       = 0;
    if (mPmTimerEmulation && EFI_ERROR (ReadAcpiIoBase (&mAcpiIoBase))) {
      mAcpiIoBase = 0;
    }

    RunOnAllThreads (ProgramThreadFeatures, PreMemTable, PreMemTable);
    POST_CODE (0x19);
    // Only the boot processor receives a pointer to this flag. The APs are started with NULL, so
    // the thread routine has to accept both.
    UINT8  BspFlag = 1;
    RunOnAllThreads (EnableSgxProcedure, &BspFlag, NULL);
  }

  UINT64  Flex = AsmReadMsr64 (MSR_FLEX_RATIO);
  UINT64  Want = ((CpuBlockOptions (OcEarly) & BIT1) != 0) ? (Flex | BIT20) : (Flex & ~(UINT64)BIT20);
  // Bit 20 can only go from 0 to 1 here: once it is set the register is left alone, and with the
  // option clear Want equals Flex and nothing is written.
  if (((Flex & BIT20) == 0) && (Want != Flex)) {
    AsmWriteMsr64 (MSR_FLEX_RATIO, Want);
  }

  RunCpuPowerSteps (PolicyTable, PreMemTable);

  if (!Skip) {
    AsmWriteMsr64 (MSR_BIOS_DONE, AsmReadMsr64 (MSR_BIOS_DONE) | BIT0);
    POST_CODE (0x40);
    RunOnAllThreads (LoadMicrocodeOnThread, NULL, NULL);
    POST_CODE (0x41);
    POST_CODE (0x42);
    RunOnAllThreads (LockFeatureControl, NULL, NULL);
    BuildPmConfigHob ();
    if (!IsS3Resume ()) {
      // Copies the 64-entry trace table and its two trailing dwords, 0x208 bytes, after the
      // threads have filled it in. On S3 resume trace setup is skipped, and so is this HOB.
      BuildGuidDataHob (&gCpuInitInfoHobGuid, mCpuInitData->TraceBuffers, CPU_INIT_INFO_HOB_DATA_SIZE);
    }
  }

  POST_CODE (0x4F);
}
