/** @file
  Trusted execution on S3 resume.  At the end of PEI, with TXT enabled, the
  platform's BIOS authenticated code module (ACM) runs once more through
  GETSEC[ENTERACCS] before the operating system is resumed: the TXT
  information HOB is found (or built), the module is checked against the
  platform's production/debug state, the MTRRs and the interrupt and SMI
  state are saved, the application processors are parked with INIT, the
  boot processor enters the module with caches set up for it, and then the
  application processors are restarted through a real-mode trampoline at
  physical 0x1000 that reloads their MTRRs; finally everything is restored.

  On the processor the launch and the AP entry run without a stack (the
  launch keeps its return addresses in XMM4, the AP entry uses registers
  only).  Here they are plain code in the same order.
**/
#include "CpuPostMem.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/TxtInfoHob.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PreMemoryPolicy.h>

#define TXT_PUBLIC_BASE             0xFED30000U
#define TXT_STATUS                  0x008
#define TXT_STATUS_SENTER_DONE      BIT0
#define TXT_PRODUCTION_FUSE         0x200
#define ACM_HEADER_FLAGS            0x0C     ///< bit 31: debug-signed
#define ACM_HEADER_SIZE             0x18     ///< module size in dwords

#define MSR_MTRRCAP                 0xFE
#define MSR_MTRR_PHYS_BASE0         0x200
#define MSR_MTRR_DEF_TYPE           0x2FF
#define MSR_NEM_CONTROL             0x2E0
#define MSR_THERM_INTERRUPT         0x19B
#define MSR_X2APIC_SVR              0x80F
#define MSR_X2APIC_ICR              0x830
#define APIC_BASE_X2APIC_MODE       (BIT10 | BIT11)
#define APIC_SVR                    0xF0
#define APIC_ICR_LOW                0x300
#define APIC_ICR_PENDING            BIT12
#define APIC_SVR_ENABLED            0x1FF
#define APIC_INIT_ALL_EXCLUDING_SELF    0x000C0500U
#define APIC_STARTUP_PAGE1_EXCLUDING_SELF 0x000C0601U

#define CR0_NE                      BIT5
#define CR0_NW                      BIT29
#define CR0_CD                      BIT30
#define CR4_ACM_LAUNCH              0x4208U  ///< DE, OSFXSR, SMXE
#define CR4_AP_ENTRY                0x208U   ///< DE, OSFXSR

#define SMI_EN_OFFSET               0x30
#define THERM_INTERRUPT_KEEP        0xFF7F7FE8U

#define GETSEC_ENTERACCS            2
#define ACM_ENTRY_EDI               2
#define ACM_ENTRY_ESI               4
#define POST_CODE_ACM_LAUNCH        0xA4

#define AP_TRAMPOLINE_BASE          0x1000U
#define AP_TRAMPOLINE_SIZE          48
#define AP_TRAMPOLINE_CODE_BYTES    0x17
#define AP_CHECK_IN_COUNTER         (AP_TRAMPOLINE_BASE + 0x2C)

#define PARK_ICR_IDLE_STEPS         15
#define PARK_SETTLE_STEPS           667
#define ICR_IDLE_STEPS              200
#define INIT_SETTLE_STEPS           10000
#define STARTUP_SETTLE_STEPS        200
#define AP_CHECK_IN_STEPS           100000

#pragma pack(push, 1)
///
/// The real-mode trampoline the application processors start at: cli,
/// lgdt from +0x22, CR0.PE set, a far jump to the AP entry.
///
typedef struct {
  UINT8   Code[AP_TRAMPOLINE_CODE_BYTES];
  UINT32  JumpOffset;                  ///< +0x17: the AP entry
  UINT16  CodeSelector;                ///< +0x1B
  UINT8   Zero[3];
  UINT16  DataSelector;                ///< +0x20
  UINT16  GdtLimit;                    ///< +0x22
  UINT32  GdtBase;
  UINT32  SaveArea;                    ///< +0x28: the MTRR save area
  UINT32  CheckInCounter;              ///< +0x2C
} AP_TRAMPOLINE;

///
/// The tail of the MTRR save area, after the 2 x VCNT variable MTRRs.
///
typedef struct {
  UINT64  DefType;
  UINT16  IdtLimit;
  UINT32  IdtBase;
  UINT16  IdtPad;
  UINT64  MiscEnable;
} MTRR_SAVE_TAIL;

typedef struct {
  UINT64  ThermInterrupt;
  UINT32  SmiEnable;
} INTERRUPT_SAVE;
#pragma pack(pop)

STATIC_ASSERT (sizeof (AP_TRAMPOLINE) == AP_TRAMPOLINE_SIZE, "AP_TRAMPOLINE size");
STATIC_ASSERT (OFFSET_OF (AP_TRAMPOLINE, JumpOffset) == 0x17, "AP_TRAMPOLINE.JumpOffset");
STATIC_ASSERT (OFFSET_OF (AP_TRAMPOLINE, CodeSelector) == 0x1B, "AP_TRAMPOLINE.CodeSelector");
STATIC_ASSERT (OFFSET_OF (AP_TRAMPOLINE, DataSelector) == 0x20, "AP_TRAMPOLINE.DataSelector");
STATIC_ASSERT (OFFSET_OF (AP_TRAMPOLINE, GdtLimit) == 0x22, "AP_TRAMPOLINE.GdtLimit");
STATIC_ASSERT (OFFSET_OF (AP_TRAMPOLINE, SaveArea) == 0x28, "AP_TRAMPOLINE.SaveArea");
STATIC_ASSERT (OFFSET_OF (AP_TRAMPOLINE, CheckInCounter) == 0x2C, "AP_TRAMPOLINE.CheckInCounter");
STATIC_ASSERT (sizeof (MTRR_SAVE_TAIL) == 24, "MTRR_SAVE_TAIL size");
STATIC_ASSERT (OFFSET_OF (MTRR_SAVE_TAIL, IdtLimit) == 8, "MTRR_SAVE_TAIL.IdtLimit");
STATIC_ASSERT (sizeof (INTERRUPT_SAVE) == 12, "INTERRUPT_SAVE size");

STATIC CONST UINT8  mApTrampolineCode[AP_TRAMPOLINE_CODE_BYTES] = {
  0xFA,                                     // cli
  0x66, 0xBB, 0x22, 0x00, 0x00, 0x00,       // mov ebx, 0x22
  0x66, 0x67, 0x2E, 0x0F, 0x01, 0x13,       // lgdt cs:[ebx]
  0x0F, 0x20, 0xC0,                         // mov eax, cr0
  0x0C, 0x01,                               // or al, 1
  0x0F, 0x22, 0xC0,                         // mov cr0, eax
  0x66, 0xEA                                // jmp far dword (offset, selector follow)
};

/// The end-of-PEI step's view of the launch.
typedef struct {
  UINT32        AcmBase;
  UINT32        AcmSize;                ///< bytes
  UINT32        SecondBase;             ///< low dword of TXT_INFO_HOB +0x78
  UINT32        ApicBase;               ///< 0 in x2APIC mode
  TXT_INFO_HOB  *Hob;
} TXT_LAUNCH_CONTEXT;

/// Where CPU_TXT_EARLY_BLOCK's fields go in TXT_INFO_HOB.
typedef struct {
  UINT8  HobOffset;
  UINT8  BlockOffset;
  UINT8  Dwords;                        ///< 1: UINT32 widened, 2: UINT64
} TXT_HOB_FIELD;

STATIC CONST TXT_HOB_FIELD  mTxtHobFields[] = {
  { 0x18, 0x1C, 1 }, { 0x20, 0x20, 1 }, { 0x28, 0x28, 2 }, { 0x30, 0x24, 1 }, { 0x38, 0x48, 2 },
  { 0x40, 0x50, 1 }, { 0x58, 0x54, 1 }, { 0x60, 0x38, 2 }, { 0x68, 0x30, 2 }, { 0x78, 0x40, 2 },
};

STATIC
UINT32
LogicalProcessorCount (
  VOID
  )
{
  UINT32  Ebx = 0;
  AsmCpuid (1, NULL, &Ebx, NULL, NULL);
  return (Ebx >> 16) & 0xFF;
}

STATIC
UINT32
VariableMtrrCount (
  VOID
  )
{
  return (UINT32)AsmReadMsr64 (MSR_MTRRCAP) & 0xFF;
}

// ---------------------------------------------------------------------------
// The local APIC's command register (xAPIC page, or MSR 0x830 in x2APIC
// mode, where delivery is never shown pending).
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
EFIAPI
IcrIdle (
  IN VOID  *Context
  )
{
  UINT32  ApicBase = ((CONST TXT_LAUNCH_CONTEXT *)Context)->ApicBase;
  return (ApicBase == 0) || ((MmioRead32 (ApicBase + APIC_ICR_LOW) & APIC_ICR_PENDING) == 0);
}

STATIC
VOID
SendIpi (
  IN TXT_LAUNCH_CONTEXT  *Context,
  IN UINT32              IdleSteps,
  IN UINT32              Command
  )
{
  (VOID)WaitPmTimerSteps (IdleSteps, IcrIdle, Context);
  if (Context->ApicBase == 0) {
    AsmWriteMsr64 (MSR_X2APIC_ICR, Command);
  } else {
    MmioWrite32 (Context->ApicBase + APIC_ICR_LOW, Command);
  }
}

// ---------------------------------------------------------------------------
// The MTRR save area: 2 x VCNT variable MTRRs from the last mask MSR down to
// the first base MSR, MTRR_DEF_TYPE, the IDTR in 8 bytes, MISC_ENABLE.
// ---------------------------------------------------------------------------

STATIC
MTRR_SAVE_TAIL *
SaveAreaTail (
  IN UINT64  *Area
  )
{
  return (MTRR_SAVE_TAIL *)(Area + 2 * VariableMtrrCount ());
}

STATIC
VOID
SaveAcmMtrrState (
  OUT UINT64  *Area
  )
{
  UINT32  Msrs = 2 * VariableMtrrCount ();
  for (UINT32 Index = 0; Index < Msrs; Index++) {
    Area[Index] = AsmReadMsr64 (MSR_MTRR_PHYS_BASE0 + Msrs - 1 - Index);
  }

  MTRR_SAVE_TAIL   *Tail = SaveAreaTail (Area);
  IA32_DESCRIPTOR  Idtr;
  AsmReadIdtr (&Idtr);
  Tail->DefType    = AsmReadMsr64 (MSR_MTRR_DEF_TYPE);
  Tail->IdtLimit   = Idtr.Limit;
  Tail->IdtBase    = (UINT32)Idtr.Base;
  Tail->IdtPad     = 0;
  Tail->MiscEnable = AsmReadMsr64 (MSR_IA32_MISC_ENABLE);
}

STATIC
VOID
RestoreAcmMtrrState (
  IN CONST UINT64  *Area
  )
{
  AsmWriteCr0 ((AsmReadCr0 () | CR0_CD | CR0_NE) & ~(UINTN)CR0_NW);
  AsmWbinvd ();
  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, 0xC00);
  UINT32  Msrs = 2 * VariableMtrrCount ();
  for (UINT32 Index = 0; Index < Msrs; Index++) {
    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + Msrs - 1 - Index, Area[Index]);
  }

  CONST MTRR_SAVE_TAIL  *Tail = SaveAreaTail ((UINT64 *)Area);
  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, Tail->DefType);
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Tail->MiscEnable);
  AsmWriteCr0 (AsmReadCr0 () & ~(UINTN)CR0_CD);
}

// ---------------------------------------------------------------------------
// Interrupts and SMIs around the launch.  Without the ACPI I/O base SMI_EN
// cannot be found and is left alone.
// ---------------------------------------------------------------------------

STATIC
VOID
SaveInterruptState (
  OUT INTERRUPT_SAVE  *Save,
  IN  UINT16          AcpiBase
  )
{
  Save->ThermInterrupt = AsmReadMsr64 (MSR_THERM_INTERRUPT);
  AsmWriteMsr64 (MSR_THERM_INTERRUPT, Save->ThermInterrupt & THERM_INTERRUPT_KEEP);
  Save->SmiEnable = 0;
  if (AcpiBase != 0) {
    Save->SmiEnable = IoRead32 (AcpiBase + SMI_EN_OFFSET);
    IoWrite32 (AcpiBase + SMI_EN_OFFSET, Save->SmiEnable & BIT0);
  }
}

STATIC
VOID
RestoreInterruptState (
  IN CONST INTERRUPT_SAVE  *Save,
  IN UINT16                AcpiBase
  )
{
  if (AcpiBase != 0) {
    IoWrite32 (AcpiBase + SMI_EN_OFFSET, Save->SmiEnable);
  }

  AsmWriteMsr64 (MSR_THERM_INTERRUPT, Save->ThermInterrupt);
}

// ---------------------------------------------------------------------------
// The application processors.
// ---------------------------------------------------------------------------

/// Where each AP lands from the trampoline, in 32-bit protected mode with
/// the boot processor's GDT: its data segments, MTRRs and IDT as the boot
/// processor had them, a check-in, then halt for good.
STATIC
VOID
EFIAPI
TxtApEntry (
  VOID
  )
{
  AP_TRAMPOLINE  Trampoline;
  AsmWriteCr4 (AsmReadCr4 () | CR4_AP_ENTRY);
  PhysicalMemoryRead (AP_TRAMPOLINE_BASE, &Trampoline, sizeof (Trampoline));
  AsmLoadDataSegments (Trampoline.DataSelector);

  CONST UINT64  *Area = (CONST UINT64 *)(UINTN)Trampoline.SaveArea;
  RestoreAcmMtrrState (Area);
  CONST MTRR_SAVE_TAIL  *Tail = SaveAreaTail ((UINT64 *)Area);
  IA32_DESCRIPTOR       Idtr;
  Idtr.Limit = Tail->IdtLimit;
  Idtr.Base  = Tail->IdtBase;
  AsmWriteIdtr (&Idtr);

  // A locked increment on the processor: every AP checks in once.
  UINT32  Counter;
  PhysicalMemoryRead (AP_CHECK_IN_COUNTER, &Counter, sizeof (Counter));
  Counter++;
  PhysicalMemoryWrite (AP_CHECK_IN_COUNTER, &Counter, sizeof (Counter));

  DisableInterrupts ();
  CpuDeadLoop ();
}

STATIC
VOID
ParkAps (
  IN TXT_LAUNCH_CONTEXT  *Context
  )
{
  if (LogicalProcessorCount () <= 1) {
    return;
  }

  SendIpi (Context, PARK_ICR_IDLE_STEPS, APIC_INIT_ALL_EXCLUDING_SELF);
  (VOID)WaitPmTimerSteps (PARK_SETTLE_STEPS, NULL, NULL);
}

STATIC
BOOLEAN
EFIAPI
AllApsCheckedIn (
  IN VOID  *Context
  )
{
  UINT32  Counter;
  PhysicalMemoryRead (AP_CHECK_IN_COUNTER, &Counter, sizeof (Counter));
  return Counter == *(CONST UINT32 *)Context;
}

STATIC
VOID
StartAps (
  IN TXT_LAUNCH_CONTEXT  *Context,
  IN UINT64              *Area
  )
{
  UINT32  Processors = LogicalProcessorCount ();
  if (Processors <= 1) {
    return;
  }

  UINT8  Saved[AP_TRAMPOLINE_SIZE];
  PhysicalMemoryRead (AP_TRAMPOLINE_BASE, Saved, sizeof (Saved));

  AP_TRAMPOLINE    Trampoline;
  IA32_DESCRIPTOR  Gdtr;
  AsmReadGdtr (&Gdtr);
  ZeroMem (&Trampoline, sizeof (Trampoline));
  CopyMem (Trampoline.Code, mApTrampolineCode, sizeof (mApTrampolineCode));
  Trampoline.JumpOffset     = (UINT32)(UINTN)TxtApEntry;
  Trampoline.CodeSelector   = AsmReadCs ();
  Trampoline.DataSelector   = AsmReadDs ();
  Trampoline.GdtLimit       = Gdtr.Limit;
  Trampoline.GdtBase        = (UINT32)Gdtr.Base;
  Trampoline.SaveArea       = (UINT32)(UINTN)Area;
  Trampoline.CheckInCounter = 0;
  PhysicalMemoryWrite (AP_TRAMPOLINE_BASE, &Trampoline, sizeof (Trampoline));

  SendIpi (Context, ICR_IDLE_STEPS, APIC_INIT_ALL_EXCLUDING_SELF);
  (VOID)WaitPmTimerSteps (INIT_SETTLE_STEPS, NULL, NULL);
  SendIpi (Context, ICR_IDLE_STEPS, APIC_STARTUP_PAGE1_EXCLUDING_SELF);
  (VOID)WaitPmTimerSteps (STARTUP_SETTLE_STEPS, NULL, NULL);
  SendIpi (Context, ICR_IDLE_STEPS, APIC_STARTUP_PAGE1_EXCLUDING_SELF);

  UINT32  Others = Processors - 1;
  (VOID)WaitPmTimerSteps (AP_CHECK_IN_STEPS, AllApsCheckedIn, &Others);
  PhysicalMemoryWrite (AP_TRAMPOLINE_BASE, Saved, sizeof (Saved));
}

// ---------------------------------------------------------------------------
// The launch.
// ---------------------------------------------------------------------------

/// Enters the module with function 4 and restores the boot processor's
/// state when it comes back (caches stay off until the MTRRs are back).
/// On the processor a far return also reloads CS and EMMS ends the MMX
/// state the module may have used.
STATIC
VOID
LaunchBiosAcm (
  IN CONST TXT_LAUNCH_CONTEXT  *Context
  )
{
  IoWrite16 (0x80, (UINT16)((IoRead16 (0x80) & 0xFF) | (POST_CODE_ACM_LAUNCH << 8)));

  BOOLEAN          Interrupts = SaveAndDisableInterrupts ();
  UINTN            Cr4        = AsmReadCr4 ();
  UINTN            Cr0        = AsmReadCr0 ();
  UINTN            Cr3        = AsmReadCr3 ();
  UINT16           Ds         = AsmReadDs ();
  IA32_DESCRIPTOR  Gdtr;
  AsmReadGdtr (&Gdtr);

  AsmWriteCr4 (Cr4 | CR4_ACM_LAUNCH);
  PrepareAcmCaching (Context->AcmBase, TRUE);
  ClearMachineCheckBanks ();
  (VOID)AsmGetSecWithSourceIndex (GETSEC_ENTERACCS, Context->AcmBase,
                                  MmioRead32 (Context->AcmBase + ACM_HEADER_SIZE) * 4, 0, ACM_ENTRY_ESI,
                                  ACM_ENTRY_EDI);

  AsmWriteGdtr (&Gdtr);
  AsmLoadDataSegments (Ds);
  AsmWriteCr3 (Cr3);
  AsmWbinvd ();
  AsmWriteCr0 ((Cr0 | CR0_CD) & ~(UINTN)CR0_NW);
  AsmWriteCr4 (Cr4);
  SetInterruptState (Interrupts);
}

STATIC
EFI_STATUS
LaunchAcmOnS3 (
  IN TXT_LAUNCH_CONTEXT  *Context
  )
{
  // Sized from the processor's count of variable MTRRs.
  UINT64  *Area = (UINT64 *)AllocateZeroPool (2 * VariableMtrrCount () * sizeof (UINT64) + sizeof (MTRR_SAVE_TAIL));
  if (Area == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase))) {
    AcpiBase = 0;
  }

  INTERRUPT_SAVE  Interrupts;
  SaveAcmMtrrState (Area);
  SaveInterruptState (&Interrupts, AcpiBase);
  ParkAps (Context);
  LaunchBiosAcm (Context);
  StartAps (Context, Area);
  RestoreInterruptState (&Interrupts, AcpiBase);
  RestoreAcmMtrrState (Area);
  FreePool (Area);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The TXT information HOB and the checks.
// ---------------------------------------------------------------------------

STATIC
EFI_STATUS
GetTxtInfoHob (
  IN OUT TXT_LAUNCH_CONTEXT  *Context
  )
{
  Context->Hob = (TXT_INFO_HOB *)GetFirstGuidHob (&gTxtInfoHobGuid);
  if (Context->Hob != NULL) {
    return EFI_SUCCESS;
  }

  VOID        *Table  = NULL;
  EFI_STATUS  Status  = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, &Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CONST UINT8   *Early = CpuPolicyBlock (Table, &gCpuEarlyBlockGuid);
  CONST UINT8   *Txt   = CpuPolicyBlock (Table, &gCpuTxtEarlyBlockGuid);
  TXT_INFO_HOB  *Hob   = NULL;
  Status = PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, sizeof (TXT_INFO_HOB), (VOID **)&Hob);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CopyGuid (&Hob->Header.Name, &gTxtInfoHobGuid);
  ZeroMem ((UINT8 *)Hob + sizeof (EFI_HOB_GUID_TYPE), sizeof (TXT_INFO_HOB) - sizeof (EFI_HOB_GUID_TYPE));
  for (UINT32 Index = 0; (Txt != NULL) && (Index < ARRAY_SIZE (mTxtHobFields)); Index++) {
    CopyMem ((UINT8 *)Hob + mTxtHobFields[Index].HobOffset, Txt + mTxtHobFields[Index].BlockOffset,
             4 * mTxtHobFields[Index].Dwords);
  }

  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase))) {
    AcpiBase = 0;
  }

  UINT32  Options = 0;
  if (Early != NULL) {
    CopyMem (&Options, Early + CPU_EARLY_OPTIONS, sizeof (Options));
  }

  Hob->Flags = AcpiBase;
  Hob->Flags |= ((GetSecCapabilities () & BIT0) != 0) ? TXT_INFO_GETSEC_CHIPSET : 0;
  Hob->Flags |= ((Options & BIT2) != 0) ? TXT_INFO_TXT_ENABLED : 0;
  Hob->Flags |= ((Options & BIT7) != 0) ? TXT_INFO_POLICY_BIT7 : 0;
  Hob->Flags |= ((Options & BIT8) != 0) ? TXT_INFO_POLICY_BIT8 : 0;
  Hob->Flags |= HasSmx () ? TXT_INFO_SMX : 0;
  Context->Hob = Hob;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
PrepareTxtContext (
  OUT TXT_LAUNCH_CONTEXT  *Context
  )
{
  ZeroMem (Context, sizeof (*Context));
  EFI_STATUS  Status = GetTxtInfoHob (Context);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A production module only on a production platform, a debug-signed one
  // only on a debug platform: the header's bit 31 must differ from the fuse.
  TXT_INFO_HOB  *Hob  = Context->Hob;
  UINT64        Base  = Hob->AcmBase;
  if ((Base != 0) && (Base <= MAX_UINT32) && ((Base & 0xFFF) == 0)) {
    UINT32  Debug = MmioRead32 ((UINT32)Base + ACM_HEADER_FLAGS) >> 31;
    UINT32  Fused = MmioRead32 (TXT_PUBLIC_BASE + TXT_PRODUCTION_FUSE) >> 31;
    if (Debug != Fused) {
      Context->AcmBase = (UINT32)Base;
      Context->AcmSize = MmioRead32 (Context->AcmBase + ACM_HEADER_SIZE) * 4;
    }
  }

  Context->SecondBase = (UINT32)Hob->SecondBase;

  UINT64  ApicBase = AsmReadMsr64 (MSR_IA32_APIC_BASE);
  if ((ApicBase & APIC_BASE_X2APIC_MODE) == APIC_BASE_X2APIC_MODE) {
    AsmWriteMsr64 (MSR_X2APIC_SVR, APIC_SVR_ENABLED);
  } else {
    Context->ApicBase = (UINT32)ApicBase & 0xFFFFF000U;
    MmioWrite32 (Context->ApicBase + APIC_SVR, APIC_SVR_ENABLED);
  }

  if ((Context->AcmBase == 0) || (Context->SecondBase == 0)) {
    Hob->Flags &= ~TXT_INFO_TXT_ENABLED;
    return EFI_UNSUPPORTED;
  }

  Hob->AcmBase = Context->AcmBase;
  Hob->AcmSize = Context->AcmSize;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
RunTxtEndOfPei (
  VOID
  )
{
  EFI_BOOT_MODE  BootMode;
  if (EFI_ERROR (PeiServicesGetBootMode (&BootMode)) || (BootMode != BOOT_ON_S3_RESUME)) {
    return EFI_SUCCESS;
  }

  TXT_LAUNCH_CONTEXT  Context;
  if (EFI_ERROR (PrepareTxtContext (&Context))) {
    return EFI_UNSUPPORTED;
  }

  if ((Context.Hob->Flags & TXT_INFO_TXT_ENABLED) == 0) {
    return EFI_SUCCESS;
  }

  // A measured launch already done, or cache-as-RAM still on: no launch.
  if (((MmioRead32 (TXT_PUBLIC_BASE + TXT_STATUS) & TXT_STATUS_SENTER_DONE) != 0) ||
      ((AsmReadMsr64 (MSR_NEM_CONTROL) & (BIT0 | BIT1)) != 0))
  {
    return EFI_UNSUPPORTED;
  }

  return LaunchAcmOnS3 (&Context);
}
