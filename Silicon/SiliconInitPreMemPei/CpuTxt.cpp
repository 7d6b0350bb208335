/** @file
  Trusted execution (TXT) before memory, and the processor reserved range.

  TXT_INFO_HOB carries the TXT policy to memory initialisation and the
  later phases; a failed check clears its "TXT enabled" flag so that they
  all see TXT as off.  Launching the authenticated code module (ACM) never
  returns: the processor runs the module and the platform resets.
**/
#include "CpuPreMem.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Guid/HostBridgeHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SiliconPreMemMarkers.h>
#include <Ppi/TpmInitialized.h>

// TXT public space.
#define TXT_PUBLIC_BASE          0xFED30000U
#define TXT_STATUS               0x008
#define TXT_STATUS_RESET_NEEDED  BIT0
#define TXT_STATUS_SECRETS       BIT6
#define TXT_CHIPSET_STATE        0x030
#define TXT_CHIPSET_STATE_MASK   0xFE007FF0U
#define TXT_CHIPSET_STATE_CHECK  0xC00040B0U
#define TXT_PRODUCTION_FUSE      0x200
#define TXT_ACM_BASE             0x27C
#define TXT_SECOND_BASE_HIGH     0x294
#define TXT_SECOND_BASE          0x290
#define TXT_TPM_INTERFACE        0x800
#define TXT_TPM_TYPE_MASK        (BIT16 | BIT17 | BIT18)

// The ACM header fields read here.
#define ACM_HEADER_FLAGS         0x0C      ///< bit 31: debug-signed module
#define ACM_HEADER_SIZE          0x18      ///< in dwords

#define TPM_ACCESS_REGISTER      0xFED40000U
#define TPM_ACCESS_VALID         BIT7
#define TPM_ACCESS_ESTABLISHED_N BIT0      ///< clear: a TXT environment was established
// Each poll waits 1000 microseconds, so an access register that stays invalid holds the boot for
// about 750 ms.
#define TPM_ACCESS_POLLS         750
#define TPM_ACCESS_POLL_US       1000

#define MSR_IA32_APIC_BASE       0x1B
#define APIC_BASE_X2APIC_MODE    (BIT10 | BIT11)
#define MSR_X2APIC_SVR           0x80F
#define APIC_SVR                 0xF0
// Bit 8 is the APIC software enable and the low byte is spurious vector 0xFF.
#define APIC_SVR_ENABLED         0x1FF
#define MSR_LT_CONTROL           0x2E6
#define MSR_PRMRR_BASE           0x2F4
#define MSR_PRMRR_MASK           0x2F5
#define PRMRR_MASK_LOCK          BIT10
#define PRMRR_MASK_VALID_LOCKED  0xC00U

#define CPUID_SMX                BIT6     ///< leaf 1 ECX
#define CR4_SMXE                 BIT14
#define GETSEC_CHIPSET_PRESENT   BIT0

#define ACM_FUNCTION_SCLEAN      0
#define ACM_FUNCTION_CHECK       7

#define PM1_SLEEP_TYPE_BITS      (BIT10 | BIT11 | BIT12)

// Offsets of CPU_TXT_EARLY_BLOCK copied into the HOB.
#define TXT_BLOCK_UINT32(Block, Offset)  (*(CONST UINT32 *)((CONST UINT8 *)(Block) + (Offset)))
// The halves are read as two UINT32s, so a UINT64 field needs only 4-byte alignment inside the
// block.
#define TXT_BLOCK_UINT64(Block, Offset) \
  (TXT_BLOCK_UINT32 (Block, Offset) | LShiftU64 (TXT_BLOCK_UINT32 (Block, (Offset) + 4), 32))

/// Reset data of a global-reset request: "PCH_RESET" then the request GUID.
typedef struct {
  // Nine characters and the terminator take 20 bytes; with the 16-byte GUID that gives the 0x24
  // asserted below. The GUID must follow the terminator directly, because platform-specific reset
  // data is a string followed by its subtype GUID.
  CHAR16    Text[10];
  EFI_GUID  Guid;
} TXT_RESET_REQUEST;

STATIC_ASSERT (sizeof (TXT_RESET_REQUEST) == 0x24, "TXT_RESET_REQUEST size");

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mTxtInitStartPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gTxtInitStartPpiGuid,
  NULL
};

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mTxtInitDonePpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gTxtInitDonePpiGuid,
  NULL
};

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mEndOfPeiTxtNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  OnEndOfPeiTxt
};

// The host-bridge data HOB of the system-agent step: two reserved-region
// entries {UINT8 kind, UINT8 size in MB, UINT32 base, UINT16} from +0x18.
#define HOST_BRIDGE_RESERVED_REGIONS  0x18
#define RESERVED_REGION_ENTRY_SIZE    8
#define RESERVED_REGION_KIND_TXT      1

STATIC
UINT32
TxtRead32 (
  IN UINT32  Offset
  )
{
  return MmioRead32 (TXT_PUBLIC_BASE + Offset);
}

STATIC
VOID
TxtWrite32 (
  IN UINT32  Offset,
  IN UINT32  Value
  )
{
  MmioWrite32 (TXT_PUBLIC_BASE + Offset, Value);
}

STATIC
BOOLEAN
GetSecAndSmxPresent (
  IN CONST TXT_INFO_HOB  *Hob
  )
{
  return ((Hob->Flags & TXT_INFO_GETSEC_CHIPSET) != 0) && ((Hob->Flags & TXT_INFO_SMX) != 0);
}


STATIC
UINT32
CpuEarlyOptions (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  CPU_EARLY_BLOCK  *Block = NULL;
  if ((Table == NULL) || EFI_ERROR (FindPolicyBlock (Table, &gCpuEarlyBlockGuid, (VOID **)&Block))) {
    return 0;
  }

  return Block->Options;
}

/// Builds TXT_INFO_HOB from the policy the first time; later calls find it.
STATIC
EFI_STATUS
GetTxtInfoHob (
  OUT TXT_INFO_HOB  **HobOut
  )
{
  // Because the HOB is found again and not rebuilt, a TXT_INFO_TXT_ENABLED flag cleared by one
  // caller stays cleared for the next, whatever the policy says.
  TXT_INFO_HOB  *Hob = (TXT_INFO_HOB *)GetFirstGuidHob (&gTxtInfoHobGuid);
  if (Hob != NULL) {
    *HobOut = Hob;
    return EFI_SUCCESS;
  }

  POLICY_BLOCK_TABLE  *Table = NULL;
  EFI_STATUS          Status = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, sizeof (TXT_INFO_HOB), (VOID **)&Hob);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // HOB creation fills in only the generic header. Without the name, GetFirstGuidHob would not
  // find this HOB and the next call would build another one.
  CopyGuid (&Hob->Header.Name, &gTxtInfoHobGuid);
  ZeroMem ((UINT8 *)Hob + sizeof (EFI_HOB_GUID_TYPE), sizeof (TXT_INFO_HOB) - sizeof (EFI_HOB_GUID_TYPE));

  // Every source field of the block is a UINT32 or a pair of them: single
  // UINT32s are widened with a zero high half.
  CPU_TXT_EARLY_BLOCK  *Txt = NULL;
  // A missing block is not an error here: AcmBase stays zero, and InitTxtContext then reports TXT
  // as unsupported.
  if (!EFI_ERROR (FindPolicyBlock (Table, &gCpuTxtEarlyBlockGuid, (VOID **)&Txt))) {
    Hob->Config18   = TXT_BLOCK_UINT32 (Txt, 0x1C);
    Hob->Config20   = TXT_BLOCK_UINT32 (Txt, 0x20);
    Hob->Config28   = TXT_BLOCK_UINT64 (Txt, 0x28);
    Hob->Config30   = TXT_BLOCK_UINT32 (Txt, 0x24);
    Hob->AcmBase    = TXT_BLOCK_UINT64 (Txt, 0x48);
    Hob->AcmSize    = TXT_BLOCK_UINT32 (Txt, 0x50);
    Hob->Config58   = TXT_BLOCK_UINT32 (Txt, 0x54);
    Hob->Config60   = TXT_BLOCK_UINT64 (Txt, 0x38);
    Hob->Config68   = TXT_BLOCK_UINT64 (Txt, 0x30);
    Hob->SecondBase = TXT_BLOCK_UINT64 (Txt, 0x40);
  }

  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase))) {
    AcpiBase = 0;
  }

  // The ACPI I/O base travels in the masked bits of Flags, and LaunchTxtAcm takes it back out with
  // the same mask.
  UINT32  Flags = AcpiBase & TXT_INFO_ACPI_BASE_MASK;
  UINT32  Ecx   = 0;
  AsmCpuid (1, NULL, NULL, &Ecx, NULL);
  if ((Ecx & CPUID_SMX) != 0) {
    Flags |= TXT_INFO_SMX;
    // GETSEC raises an invalid-opcode fault while CR4.SMXE is clear, and setting that bit on a
    // processor without SMX faults as well. Hence the order: CPUID test, CR4 write, GETSEC leaf 0.
    // SMXE stays set afterwards.
    AsmWriteCr4 (AsmReadCr4 () | CR4_SMXE);
    if ((AsmGetSec (0, NULL, NULL, NULL) & GETSEC_CHIPSET_PRESENT) != 0) {
      Flags |= TXT_INFO_GETSEC_CHIPSET;
    }
  }

  UINT32  Options = CpuEarlyOptions (Table);
  if ((Options & BIT2) != 0) {
    Flags |= TXT_INFO_TXT_ENABLED;
  }

  if ((Options & BIT7) != 0) {
    Flags |= TXT_INFO_POLICY_BIT7;
  }

  if ((Options & BIT8) != 0) {
    Flags |= TXT_INFO_POLICY_BIT8;
  }

  Hob->Flags = Flags;
  *HobOut    = Hob;
  return EFI_SUCCESS;
}

// Fills Context from the HOB and checks the ACM it names. Once the HOB exists, success needs an
// aligned ACM base, a matching debug bit and a second base; any other outcome reaches the bottom,
// where the enabled flag is cleared. Context can be partly filled on failure, and HandleTxtFailure
// still uses what is there.
EFI_STATUS
EFIAPI
InitTxtContext (
  OUT TXT_CONTEXT  *Context
  )
{
  // Zeroing comes first so that a failed GetTxtInfoHob leaves Context->Hob NULL, which
  // CheckTpmInitialized and OnTpmInitDoneTxt test for.
  ZeroMem (Context, sizeof (*Context));
  EFI_STATUS  Status = GetTxtInfoHob (&Context->Hob);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  TXT_INFO_HOB  *Hob = Context->Hob;
  // The base must be 4 KB aligned: 0xFFE01800 has 0x800 in its low 12 bits, so it is not taken and
  // Context->AcmBase stays zero.
  if ((Hob->AcmBase != 0) && ((Hob->AcmBase & 0xFFF) == 0)) {
    Context->AcmBase = (UINT32)Hob->AcmBase;
  }

  if (Context->AcmBase != 0) {
    // A production module on a production platform, or a debug module on a
    // debug one: fuse bit 31 must be the opposite of the header's debug bit.
    UINT32  Fused     = TxtRead32 (TXT_PRODUCTION_FUSE) >> 31;
    UINT32  DebugSign = MmioRead32 (Context->AcmBase + ACM_HEADER_FLAGS) >> 31;
    // With fuse bit 1 and debug bit 0, 1 equals 0 ^ 1 and the module is accepted; with both bits
    // 1, 1 is compared with 0 and it is refused.
    if (Fused == (DebugSign ^ 1)) {
      // The header counts dwords, so 0x8000 there means 0x20000 bytes. This size replaces the
      // policy's value in the HOB below.
      Context->AcmSize = MmioRead32 (Context->AcmBase + ACM_HEADER_SIZE) * 4;
      if (Hob->SecondBase != 0) {
        Context->SecondBase = (UINT32)Hob->SecondBase;
      }

      UINT64  ApicBase = AsmReadMsr64 (MSR_IA32_APIC_BASE);
      Context->ApicBase = (UINT32)ApicBase & 0xFFFFF000U;
      // In x2APIC mode the APIC registers are no longer reached through memory, so the
      // spurious-vector register has to be written as an MSR.
      if ((ApicBase & APIC_BASE_X2APIC_MODE) == APIC_BASE_X2APIC_MODE) {
        AsmWriteMsr64 (MSR_X2APIC_SVR, APIC_SVR_ENABLED);
      } else {
        MmioWrite32 (Context->ApicBase + APIC_SVR, APIC_SVR_ENABLED);
      }

      Hob->AcmBase = Context->AcmBase;
      Hob->AcmSize = Context->AcmSize;
      if (Context->SecondBase != 0) {
        return EFI_SUCCESS;
      }
    }
  }

  Hob->Flags &= ~TXT_INFO_TXT_ENABLED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
CheckTpmInitialized (
  IN TXT_CONTEXT  *Context
  )
{
  VOID        *Ppi   = NULL;
  EFI_STATUS  Status = PeiServicesLocatePpi (&gPeiTpmInitializedPpiGuid, 0, NULL, &Ppi);
  if (EFI_ERROR (Status) && (Context->Hob != NULL)) {
    Context->Hob->TpmState |= TXT_INFO_TPM_NOT_INITIALISED;
  }

  return Status;
}

BOOLEAN
EFIAPI
IsTpmEstablished (
  VOID
  )
{
  if ((TxtRead32 (TXT_TPM_INTERFACE) & TXT_TPM_TYPE_MASK) == TXT_TPM_TYPE_MASK) {
    (VOID)MmioRead8 (TPM_ACCESS_REGISTER);
    return FALSE;
  }

  for (UINT32 Poll = 0; Poll < TPM_ACCESS_POLLS; Poll++) {
    UINT8  Access = MmioRead8 (TPM_ACCESS_REGISTER);
    if (Access == 0xFF) {
      return FALSE;
    }

    if ((Access & TPM_ACCESS_VALID) != 0) {
      // The bit is active low: 0x80 means established, 0x81 means not established.
      return (Access & TPM_ACCESS_ESTABLISHED_N) == 0;
    }

    MicroSecondDelay (TPM_ACCESS_POLL_US);
  }

  // The access register never became valid: nothing says a TXT environment
  // was established, so the boot must not act as if it were.
  return FALSE;
}

VOID
EFIAPI
TxtGlobalReset (
  VOID
  )
{
  TXT_RESET_REQUEST  Request;
  ZeroMem (&Request, sizeof (Request));
  StrCpyS (Request.Text, ARRAY_SIZE (Request.Text), u"PCH_RESET");
  CopyGuid (&Request.Guid, &gResetRequestDataGuid);
  PeiServicesResetSystem2 (EfiResetPlatformSpecific, EFI_SUCCESS, sizeof (Request), &Request);
}

EFI_STATUS
EFIAPI
LaunchTxtAcm (
  IN TXT_CONTEXT  *Context,
  IN UINT32       Function
  )
{
  POLICY_BLOCK_TABLE  *Table  = NULL;
  // The table serves only the BIT5 test below, but a missing policy ends the call here, before any
  // register has been changed.
  EFI_STATUS          Status  = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // No sleep type may be pending while the module runs.
  UINT16  AcpiBase = (UINT16)(Context->Hob->Flags & TXT_INFO_ACPI_BASE_MASK);
  // The read-modify-write keeps the other PM1 control bits: 0x1C01 becomes 0x0001.
  IoWrite32 (AcpiBase + ACPI_PM1_CONTROL, IoRead32 (AcpiBase + ACPI_PM1_CONTROL) & ~(UINT32)PM1_SLEEP_TYPE_BITS);

  TxtWrite32 (TXT_ACM_BASE, Context->AcmBase);
  TxtWrite32 (TXT_SECOND_BASE_HIGH, 0);
  TxtWrite32 (TXT_SECOND_BASE, Context->SecondBase);
  // CpuEarlyOptions returns 0 when its block is missing, so the acknowledgement is made in that
  // case too.
  if ((CpuEarlyOptions (Table) & BIT5) == 0) {
    (VOID)BootIntegrityStatusAck ();
  }

  if ((Function == ACM_FUNCTION_SCLEAN) || (Function == ACM_FUNCTION_CHECK)) {
    EnterTxtAcm (Function);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HandleTxtFailure (
  IN TXT_CONTEXT  *Context
  )
{
  // With no established environment the status register is not consulted, and MSR_LT_CONTROL gets
  // the same zero that OnTpmInitDoneTxt writes when there are no secrets.
  if (!IsTpmEstablished ()) {
    AsmWriteMsr64 (MSR_LT_CONTROL, 0);
    return EFI_SUCCESS;
  }

  if ((TxtRead32 (TXT_STATUS) & TXT_STATUS_SECRETS) != 0) {
    if ((TxtRead32 (TXT_STATUS) & TXT_STATUS_RESET_NEEDED) != 0) {
      TxtGlobalReset ();
    }

    // InitTxtContext may have failed with either base still zero, and the launch programs both
    // into the TXT registers.
    if ((Context->AcmBase != 0) && (Context->SecondBase != 0)) {
      LaunchTxtAcm (Context, ACM_FUNCTION_SCLEAN);
    }
  }

  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
OnTpmInitDoneTxt (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  // The start PPI goes in before any work, and the done PPI follows at the end whether the checks
  // passed or failed, so a module waiting for it is released even when TXT is off.
  PeiServicesInstallPpi (&mTxtInitStartPpi);

  TXT_CONTEXT  Context;
  BOOLEAN      Failed = EFI_ERROR (InitTxtContext (&Context));
  // This runs even after InitTxtContext has failed, so that a missing TPM is still recorded in the
  // HOB if there is one.
  if (EFI_ERROR (CheckTpmInitialized (&Context))) {
    Failed = TRUE;
  }

  if ((Context.Hob != NULL) && GetSecAndSmxPresent (Context.Hob)) {
    if (Failed) {
      HandleTxtFailure (&Context);
      // InitTxtContext clears the flag only for its own failures; this line covers the case where
      // the TPM check alone failed.
      Context.Hob->Flags &= ~TXT_INFO_TXT_ENABLED;
    } else {
      if (IsTpmEstablished () && ((TxtRead32 (TXT_STATUS) & TXT_STATUS_SECRETS) != 0)) {
        if ((TxtRead32 (TXT_STATUS) & TXT_STATUS_RESET_NEEDED) != 0) {
          TxtGlobalReset ();
        }

        LaunchTxtAcm (&Context, ACM_FUNCTION_SCLEAN);
      } else {
        AsmWriteMsr64 (MSR_LT_CONTROL, 0);
      }

      PeiServicesNotifyPpi (&mEndOfPeiTxtNotify);
    }
  }

  PeiServicesInstallPpi (&mTxtInitDonePpi);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OnEndOfPeiTxt (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  TXT_INFO_HOB  *Hob = (TXT_INFO_HOB *)GetFirstGuidHob (&gTxtInfoHobGuid);
  if (Hob == NULL) {
    return EFI_NOT_FOUND;
  }

  // Only the low half is replaced: 0x180000000 with a region base of 0x7A000000 becomes
  // 0x17A000000. It is cleared before the lookup, so it stays zero when no region matches.
  Hob->Config28 &= ~(UINT64)MAX_UINT32;
  CONST UINT8  *HostBridge = (CONST UINT8 *)GetFirstGuidHob (&gHostBridgeDataHobGuid);
  if (HostBridge == NULL) {
    return EFI_NOT_FOUND;
  }

  for (UINT32 Entry = 0; Entry < 2; Entry++) {
    CONST UINT8  *Region = HostBridge + HOST_BRIDGE_RESERVED_REGIONS + Entry * RESERVED_REGION_ENTRY_SIZE;
    if (Region[0] == RESERVED_REGION_KIND_TXT) {
      // The base follows the kind and size bytes at offset 2 of the entry, so it is not 4-byte
      // aligned.
      Hob->Config28 |= ReadUnaligned32 ((CONST UINT32 *)(Region + 2));
      break;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
RunTxtAcmCheck (
  VOID
  )
{
  TXT_CONTEXT  Context;
  EFI_STATUS   Status = InitTxtContext (&Context);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  TXT_INFO_HOB  *Hob = Context.Hob;
  // BIT8 of the policy can stand in for the chipset state match, but not for the enabled flag, the
  // TPM or the SMX tests.
  if (((Hob->Flags & TXT_INFO_TXT_ENABLED) != 0) && !EFI_ERROR (CheckTpmInitialized (&Context)) &&
      GetSecAndSmxPresent (Hob) &&
      (((TxtRead32 (TXT_CHIPSET_STATE) & TXT_CHIPSET_STATE_MASK) == TXT_CHIPSET_STATE_CHECK) ||
       ((Hob->Flags & TXT_INFO_POLICY_BIT8) != 0)))
  {
    LaunchTxtAcm (&Context, ACM_FUNCTION_CHECK);
    // Control comes back here when, for example, LaunchTxtAcm finds no policy PPI; the loop then
    // stops the boot.
    CpuDeadLoop ();
  }

  return EFI_UNSUPPORTED;
}

// The range is matched by mask, so Size must be zero or a power of two and Base a multiple of
// Size.
VOID
EFIAPI
ProgramPrmrr (
  IN UINT32  Base,
  IN UINT32  Size
  )
{
  if (!HasPrmrr ()) {
    return;
  }

  BOOLEAN  Locked = (AsmReadMsr64 (MSR_PRMRR_MASK) & PRMRR_MASK_LOCK) != 0;
  if (Size == 0) {
    if (!Locked) {
      // The lock is set without the valid bit, which leaves the range switched off and closed to
      // later changes.
      AsmWriteMsr64 (MSR_PRMRR_MASK, PRMRR_MASK_LOCK);
    }

    return;
  }

  UINT32  Width  = 36;
  UINT32  MaxExt = 0;
  AsmCpuid (0x80000000, &MaxExt, NULL, NULL, NULL);
  if (MaxExt >= 0x80000008) {
    UINT32  Eax = 0;
    AsmCpuid (0x80000008, &Eax, NULL, NULL, NULL);
    Width = Eax & 0xFF;
  }

  // The mask covers the address bits that must match. With 39 address bits and a Size of 0x200000,
  // 0x7FFFFFFFFF loses its low 21 bits and becomes 0x7FFFE00000.
  UINT64  Mask = (LShiftU64 (1, Width) - 1) & ~(UINT64)0xFFF & ~((UINT64)Size - 1);
  if (!Locked) {
    // The base must be written first, because the mask write also sets the lock.
    AsmWriteMsr64 (MSR_PRMRR_BASE, Base);
    AsmWriteMsr64 (MSR_PRMRR_MASK, Mask | PRMRR_MASK_VALID_LOCKED);
  }
}
