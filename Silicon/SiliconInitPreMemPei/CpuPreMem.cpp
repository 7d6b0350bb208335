/** @file
  The processor step of the policy notification: processor soft straps
  (hyper-threading, active cores, flex ratio and three further bits), the
  PMC's processor field, package commands, overclocking, and the two
  notifications that record the self-test result and run the TXT checks.

  Most of these settings take effect only after a reset: the step collects
  the reset kind every change needs (warm 1, cold 3, combined by OR) and
  requests one reset at the end.  On the next boot the straps already
  match and no reset is requested.
**/
#include "CpuPreMem.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/TpmInitialized.h>

// SPI controller strap override registers (offsets from its memory BAR).
#define SPI_STRAP_LOCK              0xF0
// Bit 0 tells whether the strap word comes from SPI_STRAP_OVERRIDE or from flash.
#define SPI_STRAP_OVERRIDE_ENABLE   0xF4
#define SPI_STRAP_OVERRIDE          0xF8

// The processor strap word.
#define STRAP_HT_DISABLED           BIT0
// A 3-bit field that starts at bit 1, so a policy value has to be shifted left by one before it is
// compared.
#define STRAP_ACTIVE_CORES_MASK     (BIT1 | BIT2 | BIT3)
#define STRAP_BIT5                  BIT5
#define STRAP_FLEX_RATIO_SHIFT      6
#define STRAP_FLEX_RATIO_MASK       (0x3FU << STRAP_FLEX_RATIO_SHIFT)
#define STRAP_BIT12                 BIT12
#define STRAP_BIT13                 BIT13

// CPU_POWER_MGMT_EARLY_BLOCK +0x1C.
#define PM_HT_ENABLED               BIT0
#define PM_FLEX_RATIO_ENABLED       BIT1
#define PM_BITS_2_3                 (BIT2 | BIT3)
#define PM_ACTIVE_CORES_SHIFT       4
#define PM_PMC_FIELD_SHIFT          7
#define PM_BIT9                     BIT9
#define PM_BIT10                    BIT10
#define PM_VMX                      BIT11
#define PM_PACKAGE_COMMAND_36       BIT12
#define PM_PACKAGE_COMMAND_24       BIT13

#define MSR_FLEX_RATIO              0x194
#define FLEX_RATIO_ENABLE           BIT16
#define MSR_FEATURE_CONTROL         0x3A
#define FEATURE_CONTROL_LOCK        BIT0
#define FEATURE_CONTROL_VMX         BIT2
#define CPUID_VMX                   BIT5      ///< leaf 1 ECX

#define PWRM_CPU_FIELD              0xEC

#define STRAP_OP_READ               0
#define STRAP_OP_WRITE              1
#define STRAP_OP_LOCK               2
#define PMC_FIELD_OP_READ           0
#define PMC_FIELD_OP_WRITE          1

#define SPI_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, Register)

STATIC CONST EFI_GUID  mBistCallerId = {
  0xA8499E65, 0xA6F6, 0x48B0, { 0x96, 0xDB, 0x45, 0xC2, 0x66, 0x03, 0x0D, 0x83 }
};

// Each notify list has a single entry, which therefore also carries the terminate flag.
STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mMasterBootModeNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMasterBootModePpiGuid,
  OnMasterBootModeCpu
};

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mTpmInitDoneNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPeiTpmInitializationDonePpiGuid,
  OnTpmInitDoneTxt
};

STATIC
UINTN
SpiBar (
  VOID
  )
{
  // The low bits of a memory BAR hold attributes, not address bits. Masking 12 of them leaves a 4
  // KB aligned base to which the register offsets are added.
  return PciExpressRead32 (SPI_CONFIG (PCI_BAR0_REGISTER)) & ~(UINT32)0xFFF;
}

// Reads, writes or locks the processor strap word. Strap must be valid for a read or a write, and
// may be NULL for a lock, which does not use it. The only failure is EFI_UNSUPPORTED, when a read
// needs the flash interface and it is absent or reports an error.
EFI_STATUS
EFIAPI
AccessCpuStrap (
  IN     UINT32  Op,
  IN OUT UINT16  *Strap
  )
{
  UINTN  Bar = SpiBar ();
  switch (Op) {
    case STRAP_OP_READ:
      // While the override is off, the word in effect is the one in flash. Once a write has
      // enabled it, reads return the override, so a later comparison sees the value written
      // earlier.
      if ((MmioRead32 (Bar + SPI_STRAP_OVERRIDE_ENABLE) & BIT0) == 0) {
        FLASH_ACCESS_PPI  *Flash   = NULL;
        UINT8             Bytes[2] = { 0, 0 };
        if (EFI_ERROR (PeiServicesLocatePpi (&gFlashAccessPpiGuid, 0, NULL, (VOID **)&Flash)) ||
            EFI_ERROR (Flash->ReadCpuStrap (Flash, 0, sizeof (Bytes), Bytes)))
        {
          return EFI_UNSUPPORTED;
        }

        *Strap = (UINT16)(Bytes[0] + Bytes[1] * 0x100);
      } else {
        *Strap = MmioRead16 (Bar + SPI_STRAP_OVERRIDE);
      }

      break;

    case STRAP_OP_WRITE:
      // The value goes in before the enable bit, so the override never becomes active with an old
      // word, and the lock bit is set last.
      MmioWrite32 (Bar + SPI_STRAP_OVERRIDE, *Strap);
      MmioOr32 (Bar + SPI_STRAP_OVERRIDE_ENABLE, BIT0);
      MmioOr32 (Bar + SPI_STRAP_LOCK, BIT0);
      break;

    // Any Op other than read or write locks.
    default:
      MmioOr32 (Bar + SPI_STRAP_LOCK, BIT0);
      break;
  }

  return EFI_SUCCESS;
}

// Reads or replaces the low two bits of the PMC's processor field. *Value is set only by a
// successful read.
EFI_STATUS
EFIAPI
AccessPmcCpuField (
  IN     UINT32  Op,
  IN OUT UINT32  *Value
  )
{
  // A hidden PMC leaves the PWRM base unknown: nothing to read or write.
  UINT32  PwrmBase = 0;
  if (EFI_ERROR (ReadPwrmBase (&PwrmBase)) || (PwrmBase == 0)) {
    return EFI_UNSUPPORTED;
  }

  UINT32  Register = MmioRead32 (PwrmBase + PWRM_CPU_FIELD);
  if (Op == PMC_FIELD_OP_READ) {
    // All ones is what a read returns when nothing answers at the address, so it is not taken as a
    // field value of 3.
    if (Register == MAX_UINT32) {
      return EFI_UNSUPPORTED;
    }

    *Value = Register & 3;
  } else {
    // The upper 30 bits are written back as they were read.
    MmioWrite32 (PwrmBase + PWRM_CPU_FIELD, (Register & ~3U) | (*Value & 3));
  }

  return EFI_SUCCESS;
}

// Accepts exactly the warm and cold kinds; CPU_RESET_NONE gives EFI_UNSUPPORTED. A reset that
// succeeds does not return, so the EFI_SUCCESS values matter only if the service comes back.
EFI_STATUS
EFIAPI
RequestCpuReset (
  IN UINT32  Kind
  )
{
  switch (Kind) {
    case CPU_RESET_WARM:
      PeiServicesResetSystem2 (EfiResetWarm, EFI_SUCCESS, 0, NULL);
      return EFI_SUCCESS;
    case CPU_RESET_COLD:
      PeiServicesResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, NULL);
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

/// Compares the strap word with the policy; returns the reset kind the
/// changes need (the word is updated in place, the policy's hyper-threading
/// bit cleared on a processor without it).
STATIC
UINT32
CompareStraps (
  IN OUT UINT16                      *Strap,
  IN OUT CPU_POWER_MGMT_EARLY_BLOCK  *Pm
  )
{
  UINT32  F       = Pm->Options;
  UINT32  Changes = CPU_RESET_NONE;
  UINT16  S       = *Strap;

  UINT32  Ebx = 0;
  // Leaf 0xB, subleaf 0 reports in EBX bits 0-15 the number of logical processors at the thread
  // level. One or fewer means no hyper-threading.
  AsmCpuidEx (0xB, 0, NULL, &Ebx, NULL, NULL);
  if ((Ebx & 0xFFFF) <= 1) {
    // No reset kind is added here: the bit reaches the strap register only if another setting
    // changes too.
    S           |= STRAP_HT_DISABLED;
    Pm->Options &= ~(UINT32)PM_HT_ENABLED;
    F            = Pm->Options;
  } else if (((S & STRAP_HT_DISABLED) != 0) == ((F & PM_HT_ENABLED) != 0)) {
    // The strap bit means disabled and the policy bit means enabled, so the two disagree exactly
    // when both are set or both are clear. With both set, the strap bit is cleared.
    S       = (UINT16)((S & ~STRAP_HT_DISABLED) | (((F & PM_HT_ENABLED) == 0) ? STRAP_HT_DISABLED : 0));
    Changes |= CPU_RESET_WARM;
  }

  // Moves policy bits 4-6 to strap bits 1-3: Options 0x20 holds the value 2 and gives 4 here.
  UINT16  Cores = (UINT16)(((F >> PM_ACTIVE_CORES_SHIFT) & 7) << 1);
  if ((S & STRAP_ACTIVE_CORES_MASK) != Cores) {
    S        = (UINT16)((S & ~STRAP_ACTIVE_CORES_MASK) | Cores);
    // A cold reset absorbs a warm one already collected, since 1 | 3 = 3.
    Changes |= CPU_RESET_COLD;
  }

  UINT16  Bit5 = ((F & PM_BIT10) != 0) ? STRAP_BIT5 : 0;
  if ((S & STRAP_BIT5) != Bit5) {
    S        = (UINT16)((S & ~STRAP_BIT5) | Bit5);
    Changes |= CPU_RESET_WARM;
  }

  // The ratio is considered only when the processor has the flex ratio enabled; otherwise the
  // strap field stays as it is.
  if ((AsmReadMsr64 (MSR_FLEX_RATIO) & FLEX_RATIO_ENABLE) != 0) {
    // With the policy off, 0 is requested, which clears a ratio left in the strap by an earlier
    // setting.
    UINT32  Requested = ((F & PM_FLEX_RATIO_ENABLED) != 0) ? Pm->MaxNonTurboRatio : 0;
    if (((S & STRAP_FLEX_RATIO_MASK) >> STRAP_FLEX_RATIO_SHIFT) != (Requested & 0x3F)) {
      UINT64  Flex = AsmReadMsr64 (MSR_FLEX_RATIO);
      // The ratio goes to bits 8-15 of the register and to bits 6-11 of the strap: 35 (0x23)
      // becomes 0x2300 and 0x8C0. The mask also clears the register's upper 32 bits.
      AsmWriteMsr64 (MSR_FLEX_RATIO, (Flex & 0xFFFF00FFULL) | LShiftU64 (Requested, 8) | FLEX_RATIO_ENABLE);
      S        = (UINT16)((S & ~STRAP_FLEX_RATIO_MASK) | ((Requested & 0x3F) << STRAP_FLEX_RATIO_SHIFT));
      Changes |= CPU_RESET_WARM;
    }
  }

  // Either of the two policy bits is enough to set strap bit 12, and it is cleared when both are
  // off.
  if (((S & STRAP_BIT12) == 0) && ((F & PM_BITS_2_3) != 0)) {
    S       |= STRAP_BIT12;
    Changes |= CPU_RESET_WARM;
  } else if (((S & STRAP_BIT12) != 0) && ((F & PM_BITS_2_3) == 0)) {
    S       &= (UINT16) ~STRAP_BIT12;
    Changes |= CPU_RESET_WARM;
  }

  UINT16  Bit13 = ((F & PM_BIT9) != 0) ? STRAP_BIT13 : 0;
  if ((S & STRAP_BIT13) != Bit13) {
    S        = (UINT16)((S & ~STRAP_BIT13) | Bit13);
    Changes |= CPU_RESET_WARM;
  }

  *Strap = S;
  return Changes;
}

// Brings the straps, the PMC field and the VMX setting in line with the policy and resets when
// something changed. A strap or PMC field that cannot be read is passed over, and the function
// still returns EFI_SUCCESS.
EFI_STATUS
EFIAPI
ProgramCpuStraps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  IoWrite8 (POST_CODE_PORT, 0x0A);
  CPU_POWER_MGMT_EARLY_BLOCK  *Pm = NULL;
  if ((PolicyTable == NULL) || EFI_ERROR (FindPolicyBlock (PolicyTable, &gCpuPowerMgmtEarlyBlockGuid, (VOID **)&Pm))) {
    return EFI_NOT_FOUND;
  }

  EFI_BOOT_MODE  BootMode;
  if (!EFI_ERROR (PeiServicesGetBootMode (&BootMode)) &&
      ((BootMode == BOOT_ON_S3_RESUME) || (BootMode == BOOT_IN_RECOVERY_MODE)))
  {
    // On S3 resume and in recovery the straps are locked without being compared, so this step
    // requests no reset on those boots.
    AccessCpuStrap (STRAP_OP_LOCK, NULL);
    return EFI_SUCCESS;
  }

  UINT32  Changes = CPU_RESET_NONE;
  UINT16  Strap   = 0;
  if (!EFI_ERROR (AccessCpuStrap (STRAP_OP_READ, &Strap))) {
    // May clear the hyper-threading bit in the policy block itself, so later readers of
    // Pm->Options see the corrected value.
    Changes = CompareStraps (&Strap, Pm);
    if (Changes != CPU_RESET_NONE) {
      (VOID)AccessCpuStrap (STRAP_OP_WRITE, &Strap);
    }
  }

  UINT32  Wanted = (Pm->Options >> PM_PMC_FIELD_SHIFT) & 3;
  UINT8   Class  = ClassifyCpuSku ();
  // On U and Y class processors a wanted value of 1 is not applied.
  if (!(((Class == CPU_SKU_CLASS_U) || (Class == CPU_SKU_CLASS_Y)) && (Wanted == 1))) {
    UINT32  Current = 0;
    if (!EFI_ERROR (AccessPmcCpuField (PMC_FIELD_OP_READ, &Current)) && (Current != Wanted) &&
        !EFI_ERROR (AccessPmcCpuField (PMC_FIELD_OP_WRITE, &Wanted)))
    {
      // A plain assignment loses nothing, because the cold kind already contains the warm bit.
      Changes = CPU_RESET_COLD;
    }
  }

  UINT32  Ecx = 0;
  AsmCpuid (1, NULL, NULL, &Ecx, NULL);
  UINT64  FeatureControl = AsmReadMsr64 (MSR_FEATURE_CONTROL);
  // Once the lock bit is set, the register cannot be changed until a reset, so a VMX setting that
  // differs from the policy needs one. While it is unlocked, no reset is requested for it.
  if (((Ecx & CPUID_VMX) != 0) && ((FeatureControl & FEATURE_CONTROL_LOCK) != 0) &&
      (((FeatureControl & FEATURE_CONTROL_VMX) != 0) != ((Pm->Options & PM_VMX) != 0)))
  {
    Changes |= CPU_RESET_COLD;
  }

  if (Changes != CPU_RESET_NONE) {
    IoWrite8 (POST_CODE_PORT, 0x13);
    // Changes is 1 or 3 here, the two kinds RequestCpuReset accepts. The new strap word was
    // written earlier, so it is in place before the reset.
    RequestCpuReset (Changes);
  }

  AccessCpuStrap (STRAP_OP_LOCK, NULL);
  IoWrite8 (POST_CODE_PORT, 0x14);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ReportBistFailure (
  VOID
  )
{
  EFI_STATUS  Status = PeiServicesReportStatusCode (EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00011004, 0,
                                                    (EFI_GUID *)&mBistCallerId, NULL);
  // EFI_NOT_AVAILABLE_YET means that no status code service is installed so early, which is not
  // treated as an error.
  return (Status == EFI_NOT_AVAILABLE_YET) ? EFI_SUCCESS : Status;
}

// Runs when the boot mode is settled. It reads the self-test result from the SEC platform
// information and publishes it with the APIC id in a HOB. S3 resume and a missing SEC interface
// end it with EFI_SUCCESS and no HOB.
EFI_STATUS
EFIAPI
OnMasterBootModeCpu (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EFI_BOOT_MODE  BootMode;
  if (!EFI_ERROR (PeiServicesGetBootMode (&BootMode)) && (BootMode == BOOT_ON_S3_RESUME)) {
    return EFI_SUCCESS;
  }

  EFI_SEC_PLATFORM_INFORMATION_PPI  *SecInfo = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiSecPlatformInformationPpiGuid, 0, NULL, (VOID **)&SecInfo))) {
    return EFI_SUCCESS;
  }

  CPU_BSP_HOB_DATA  *Data = (CPU_BSP_HOB_DATA *)AllocateZeroPool (sizeof (CPU_BSP_HOB_DATA));
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Size offers room for the 4-byte result alone. If the SEC interface returns an error, no HOB is
  // built and its status is passed on.
  UINT64      Size   = sizeof (Data->BistResult);
  EFI_STATUS  Status = SecInfo->PlatformInformation ((CONST EFI_PEI_SERVICES **)PeiServices, &Size,
                                                     (EFI_SEC_PLATFORM_INFORMATION_RECORD *)&Data->BistResult);
  if (!EFI_ERROR (Status)) {
    // A failed self-test is reported but does not stop the boot, and the HOB carries the nonzero
    // result.
    if (Data->BistResult != 0) {
      ReportBistFailure ();
    }

    Data->ApicId = GetInitialApicId ();
    // The HOB receives its own copy of Data, so the pool buffer is just a work area.
    BuildGuidDataHob (&gCpuBspHobGuid, Data, sizeof (*Data));
  }

  return Status;
}

// Runs the processor part of the policy notification in a fixed order, with a progress code
// between the stages. Both policy blocks must be present, or nothing beyond the first progress
// code happens.
VOID
EFIAPI
RunCpuEarlySteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  IoWrite8 (POST_CODE_PORT, 0x20);
  CPU_EARLY_BLOCK             *Cpu = NULL;
  CPU_POWER_MGMT_EARLY_BLOCK  *Pm  = NULL;
  if ((PolicyTable == NULL) || EFI_ERROR (FindPolicyBlock (PolicyTable, &gCpuEarlyBlockGuid, (VOID **)&Cpu)) ||
      EFI_ERROR (FindPolicyBlock (PolicyTable, &gCpuPowerMgmtEarlyBlockGuid, (VOID **)&Pm)))
  {
    return;
  }

  // If the PPI is already installed, the callback runs during this call; otherwise it runs when
  // the PPI appears.
  PeiServicesNotifyPpi (&mMasterBootModeNotify);
  IoWrite8 (POST_CODE_PORT, 0x2F);
  EnableSse ();
  IoWrite8 (POST_CODE_PORT, 0x3F);
  PeiServicesNotifyPpi (&mTpmInitDoneNotify);
  // The acknowledgement is skipped when bit 5 of the processor options is set.
  if ((Cpu->Options & BIT5) == 0) {
    (VOID)BootIntegrityStatusAck ();
  }

  IoWrite8 (POST_CODE_PORT, 0x4F);
  UINT32  Completion = 0;
  // The two package commands are independent of each other, and their results are not evaluated.
  if ((Pm->Options & PM_PACKAGE_COMMAND_36) != 0) {
    CpuMailboxWrite (CPU_MAILBOX_PACKAGE, 0x36, 0, &Completion);
  }

  if ((Pm->Options & PM_PACKAGE_COMMAND_24) != 0) {
    CpuMailboxWrite (CPU_MAILBOX_PACKAGE, 0x24, 1, &Completion);
  }

  IoWrite8 (POST_CODE_PORT, 0x5F);
  // The straps come before overclocking, so a reset they need happens before any overclocking
  // setting is sent.
  ProgramCpuStraps (PolicyTable);
  IoWrite8 (POST_CODE_PORT, 0x6F);
  RunCpuOverclockingStep (PolicyTable);
  IoWrite8 (POST_CODE_PORT, 0x7F);
}
