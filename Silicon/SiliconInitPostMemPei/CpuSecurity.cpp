/** @file
  SGX and BIOS Guard after memory.  SGX: the enclave security versions,
  the owner epoch, the enable bit of feature control on every thread and
  the activation once PRMRR is valid.  BIOS Guard: a fresh random value
  shared with the embedded controller and the processor, the platform
  data digest, and the control MSR's lock; a state that only a reset can
  change ends in a cold reset.
**/
#include "CpuPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/TxtInfoHob.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

#define FEATURE_CONTROL_LOCK        BIT0
#define FEATURE_CONTROL_SGX         BIT18
#define BIOS_GUARD_LOCK             BIT0
#define BIOS_GUARD_ENABLE           BIT1
#define FLASH_GUARD_FLAGS           0x1C
#define FLASH_GUARD_DIGEST          0x20
#define FLASH_GUARD_EC_ROUTINE      0x48
#define FLASH_GUARD_EC_FIRST        0x50
#define FLASH_GUARD_EC_SECOND       0x51
#define EC_OPERATION_COMMAND        1
#define EC_OPERATION_WRITE          2
#define EC_OPERATION_READ           3
#define RDRAND_TRIES                10
#define ACM_HEADER_SVN              0x1E
#define PM1_STATUS_WAKE             0x8000U
#define PM1_CONTROL_KEEP            0xC3FFU

/// The embedded-controller routine the platform policy module publishes.
typedef EFI_STATUS (EFIAPI *FLASH_GUARD_EC_COMMAND)(IN UINT32 Operation, IN UINT8 Command, IN UINT8 Data, OUT UINT8 *Result);

STATIC UINT8  *mSgxBlock;
STATIC UINT8  *mCpuEarlyBlock;

STATIC
UINT32
EarlyOptions (
  VOID
  )
{
  UINT32  Value = 0;
  if (mCpuEarlyBlock != NULL) {
    CopyMem (&Value, mCpuEarlyBlock + CPU_EARLY_OPTIONS, sizeof (Value));
  }

  return Value;
}

BOOLEAN
EFIAPI
IsSgxUsable (
  VOID
  )
{
  return (BOOLEAN)(((EarlyOptions () & CPU_EARLY_SGX) != 0) && HasSgx () && (AsmReadMsr64 (MSR_PRMRR_BASE) != 0) &&
                   ((AsmReadMsr64 (MSR_PRMRR_MASK) & PRMRR_MASK_LOCK) != 0));
}

BOOLEAN
EFIAPI
IsSgxActive (
  VOID
  )
{
  UINT32  Eax;
  AsmCpuidEx (0x12, 0, &Eax, NULL, NULL, NULL);
  return (BOOLEAN)(Eax != 0);
}

VOID
EFIAPI
EnableSgxInFeatureControl (
  VOID
  )
{
  if (!IsSgxUsable ()) {
    return;
  }

  UINT64  Value = AsmReadMsr64 (MSR_IA32_FEATURE_CONTROL);
  if ((Value & FEATURE_CONTROL_LOCK) == 0) {
    AsmWriteMsr64 (MSR_IA32_FEATURE_CONTROL, Value | FEATURE_CONTROL_SGX);
  }
}

VOID
EFIAPI
WriteSgxOwnerEpoch (
  VOID
  )
{
  if (IsSgxActive () || (mSgxBlock == NULL)) {
    return;
  }

  UINT64  Epoch0;
  UINT64  Epoch1;
  CopyMem (&Epoch0, mSgxBlock + 0x20, sizeof (Epoch0));
  CopyMem (&Epoch1, mSgxBlock + 0x28, sizeof (Epoch1));
  AsmWriteMsr64 (MSR_SGX_OWNER_EPOCH0, Epoch0);
  AsmWriteMsr64 (MSR_SGX_OWNER_EPOCH1, Epoch1);
}

VOID
EFIAPI
EnableSgxOnThread (
  IN VOID  *Flag
  )
{
  if (!HasSgx ()) {
    return;
  }

  EnableSgxInFeatureControl ();
  if ((Flag != NULL) && (*(UINT8 *)Flag != 0) && IsSgxUsable ()) {
    WriteSgxOwnerEpoch ();
  }
}

VOID
EFIAPI
TriggerSgxActivation (
  VOID
  )
{
  if ((AsmReadMsr64 (MSR_SGX_ACTIVATION) & BIT0) != 0) {
    AsmWriteMsr64 (MSR_SGX_ACTIVATION, 1);
  }
}

VOID
EFIAPI
ProgramSeSvn (
  VOID
  )
{
  CONST TXT_INFO_HOB  *Hob = (CONST TXT_INFO_HOB *)GetFirstGuidHob (&gTxtInfoHobGuid);
  if ((Hob == NULL) || !HasSgx ()) {
    return;
  }

  UINT64  AcmBase = Hob->AcmBase;
  if ((AcmBase == 0) || ((Hob->Flags & TXT_INFO_GETSEC_CHIPSET) == 0) || ((Hob->Flags & TXT_INFO_SMX) == 0)) {
    return;
  }

  UINT8  Svn = 2;
  if (mSgxBlock != NULL) {
    Svn = (mSgxBlock[0x1D] != 0) ? mSgxBlock[0x1D] : ((mSgxBlock[0x1C] != 0) ? mSgxBlock[0x1C] : 2);
  }

  UINT8   AcmSvn = MmioRead8 ((UINTN)AcmBase + ACM_HEADER_SVN);
  UINT64  Value  = AsmReadMsr64 (MSR_SGX_SVN_STATUS);
  Value = (Value & ~0xFFFF0000ULL) | LShiftU64 (Svn, 16) | LShiftU64 (AcmSvn, 24);
  AsmWriteMsr64 (MSR_SGX_SVN_STATUS, Value);
}

VOID
EFIAPI
PrepareSgx (
  IN VOID  *PreMemTable,
  IN VOID  *PostMemTable
  )
{
  mSgxBlock      = CpuPolicyBlock (PostMemTable, &gCpuSgxBlockGuid);
  mCpuEarlyBlock = CpuPolicyBlock (PreMemTable, &gCpuEarlyBlockGuid);
  ProgramSeSvn ();
}

VOID
EFIAPI
WriteBiosGuardEcValue (
  IN UINT32  Value
  )
{
  AsmWriteMsr64 (MSR_BIOS_GUARD_EC_VALUE, Value);
}

/// Reads the EC's status byte; a failed read leaves *Status as it was.
STATIC
VOID
ReadEcStatus (
  IN     FLASH_GUARD_EC_COMMAND  Ec,
  IN OUT UINT8                   *Status
  )
{
  UINT8  Byte = 0;
  if (!EFI_ERROR (Ec (EC_OPERATION_READ, 0, 0, &Byte))) {
    *Status = Byte;
  }
}

/// Hands a fresh random value to the embedded controller and the
/// processor; TRUE when the EC's status asks for a reset.
STATIC
BOOLEAN
ShareBiosGuardValue (
  IN UINT8  *FlashGuard
  )
{
  UINT32  Flags;
  UINT32  Routine;
  CopyMem (&Flags, FlashGuard + FLASH_GUARD_FLAGS, sizeof (Flags));
  CopyMem (&Routine, FlashGuard + FLASH_GUARD_EC_ROUTINE, sizeof (Routine));
  if (((Flags & (BIT1 | BIT2)) != (BIT1 | BIT2)) || (Routine == 0)) {
    return FALSE;
  }

  FLASH_GUARD_EC_COMMAND  Ec = (FLASH_GUARD_EC_COMMAND)(UINTN)Routine;
  UINT8   Unused = 0;

  // The value is drawn before the EC hears anything, so a processor
  // without a working random source tells the EC nothing.
  UINT32   Value = 0;
  BOOLEAN  Drawn = FALSE;
  for (UINT32 Try = 0; (Try < RDRAND_TRIES) && !Drawn; Try++) {
    Drawn = AsmRdRand32 (&Value);
  }

  if (!Drawn || EFI_ERROR (Ec (EC_OPERATION_COMMAND, FlashGuard[FLASH_GUARD_EC_FIRST], 0, &Unused))) {
    return FALSE;
  }

  BOOLEAN  ResetNeeded = FALSE;
  for (UINT32 Byte = 0; Byte < 4; Byte++) {
    Ec (EC_OPERATION_WRITE, 0, (UINT8)(Value >> (8 * Byte)), &Unused);
  }

  UINT8  Status = 0;
  ReadEcStatus (Ec, &Status);
  ResetNeeded = ResetNeeded || (Status != 0);
  WriteBiosGuardEcValue (Value);
  Value = 0;

  Ec (EC_OPERATION_COMMAND, FlashGuard[FLASH_GUARD_EC_SECOND], 0, &Unused);
  Status = 0;
  ReadEcStatus (Ec, &Status);
  ResetNeeded = ResetNeeded || (Status != 0);
  return ResetNeeded;
}

VOID
EFIAPI
InitBiosGuard (
  IN VOID  *PostMemTable
  )
{
  IoWrite8 (0x80, 0x28);
  UINT8  *Early      = CpuPolicyBlock (LocatePreMemPolicy (), &gCpuEarlyBlockGuid);
  UINT8  *FlashGuard = CpuPolicyBlock (PostMemTable, &gCpuFlashGuardBlockGuid);
  if ((Early == NULL) || (FlashGuard == NULL)) {
    return;
  }

  if ((AsmReadMsr64 (MSR_PLATFORM_INFO) & (1ULL << 35)) == 0) {
    return;
  }

  if (HasSgx ()) {
    UINT64  Svn = AsmReadMsr64 (MSR_SGX_SVN_STATUS);
    Svn = (Svn & ~0x0000FF0000000000ULL) | LShiftU64 (IsHostBridgeFamily3E () ? 0x80 : 0x02, 40);
    AsmWriteMsr64 (MSR_SGX_SVN_STATUS, Svn);
  }

  UINT32  Options;
  CopyMem (&Options, Early + CPU_EARLY_OPTIONS, sizeof (Options));
  BOOLEAN ResetNeeded = FALSE;
  UINT64  Control     = AsmReadMsr64 (MSR_BIOS_GUARD_CONTROL);

  if ((Options & CPU_EARLY_BIOS_GUARD) == 0) {
    if ((Control & BIOS_GUARD_LOCK) != 0) {
      if ((Control & BIOS_GUARD_ENABLE) == 0) {
        return;
      }

      ResetNeeded = TRUE;
    } else {
      AsmWriteMsr64 (MSR_BIOS_GUARD_CONTROL, (Control & ~(UINT64)BIOS_GUARD_ENABLE) | BIOS_GUARD_LOCK);
    }
  } else {
    if ((Control & BIOS_GUARD_LOCK) != 0) {
      ResetNeeded = (BOOLEAN)((Control & BIOS_GUARD_ENABLE) == 0);
    } else {
      ResetNeeded = ShareBiosGuardValue (FlashGuard);
      for (UINT32 Index = 0; Index < 4; Index++) {
        UINT64  Digest;
        CopyMem (&Digest, FlashGuard + FLASH_GUARD_DIGEST + 8 * Index, sizeof (Digest));
        AsmWriteMsr64 (MSR_BIOS_GUARD_DIGEST0 + Index, Digest);
      }

      AsmWriteMsr64 (MSR_BIOS_GUARD_CONTROL, Control | BIOS_GUARD_LOCK | BIOS_GUARD_ENABLE);
    }

    if (IsS3Resume () && ((Options & CPU_EARLY_BIOS_GUARD_S3) != 0)) {
      AsmWriteMsr64 (MSR_BIOS_GUARD_S3, AsmReadMsr64 (MSR_BIOS_GUARD_S3) | BIT0);
    }
  }

  if (!ResetNeeded) {
    return;
  }

  // Without the ACPI I/O base the PM1 registers cannot be found: the reset
  // still happens, without touching port 0 and 4.
  UINT16  AcpiBase = 0;
  if (!EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) && (AcpiBase != 0)) {
    IoWrite16 (AcpiBase, (UINT16)(IoRead16 (AcpiBase) | PM1_STATUS_WAKE));
    IoWrite16 (AcpiBase + 4, (UINT16)(IoRead16 (AcpiBase + 4) & PM1_CONTROL_KEEP));
  }

  IoWrite8 (0x80, 0x29);
  PeiServicesResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, NULL);
}
