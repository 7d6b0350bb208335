/** @file
  The memory-init main: builds MEMORY_INIT_DATA in its frame, connects the
  platform callbacks, decides cold, warm, fast or S3, fills the inputs,
  runs the task table with its retry rules, tests the first 4 KB, tells
  the ME that DRAM is ready, publishes the result HOBs, installs permanent
  memory and signals progress with three PPIs.
**/
#include "MemoryInit.h"
#include "../CpuPreMem.h"
#include "../Heci.h"

#include <Guid/HostBridgeHobs.h>
#include <Guid/MemoryInitHobs.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/PreMemoryPolicy.h>

// Status codes (EFI_ERROR_CODE, memory computing unit).
#define MEMORY_STATUS_TYPE           0x00000002U
#define MEMORY_STATUS_NON_SPECIFIC   0x00050000U
#define MEMORY_STATUS_NONE_DETECTED  0x00051009U
#define MEMORY_STATUS_SPD_FAILURE    0x00051004U

#define MSR_LT_MEMORY_LOCK           0x2E6
#define MSR_LT_LOCK_STATUS           0x2E7
#define CR4_SMXE                     BIT14
#define CPUID_SMX                    BIT6
#define TPM_ACCESS_LOCALITY0         0xFED40000U
#define TPM_ACCESS_VALID             BIT7
#define TPM_ACCESS_ESTABLISHMENT     BIT0
#define TPM_VALID_WAIT_MS            750

#define LOW_MEMORY_TEST_SIZE         0x1000
#define LOW_MEMORY_READ_PASSES       20
#define LOW_MEMORY_REREADS           10

#define ME_STATUS_SUCCESS            0
#define ME_STATUS_NO_MEMORY          1
#define ME_STATUS_CONTENTS_LOST      3
#define ME_UMA_REPORT_LIMIT_MB       0x40
#define HECI_BAR_REGISTER            0x10
#define PROGRESS_PORT                0x80
#define PROGRESS_FAILURE_BIT         0x80
#define PORT_84                      0x84

#define MEMORY_INFO_EXTRA_BYTE       (MEMORY_INIT_INFO_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE) - 1)

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMemoryInitStartedPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryInitStartedPpiGuid, NULL
};
STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMemoryTrainedPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryTrainedPpiGuid, NULL
};
STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMemoryInstalledPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryInstalledPpiGuid, NULL
};

// ---------------------------------------------------------------------------
// Services both ways, trusted-execution lock and the DRAM-init flag.
// ---------------------------------------------------------------------------

VOID
EFIAPI
SetupMemoryInitServices (
  IN MEMORY_INIT_DATA       *Data,
  IN MEMORY_CONFIG          *MemoryBlock,
  IN MEMORY_PLATFORM_BLOCK  *PlatformBlock
  )
{
  // 1. The address services memory initialisation offers later phases.
  ExportMemoryServices (Data, (UINT32 *)PlatformBlock->Services);

  // 2. The configuration ports, so that PCI access works before the fill.
  Data->Inputs.Config.ConfigAddressPort = MemoryBlock->ConfigAddressPort;
  Data->Inputs.Config.ConfigDataPort    = MemoryBlock->ConfigDataPort;

  // 3. The processor.
  UINT32  Eax = 0;
  AsmCpuid (1, &Eax, NULL, NULL, NULL);
  Data->Inputs.CpuSignature = Eax & 0x0FFF0FF0U;
  Data->Inputs.CpuStepping  = (UINT8)(Eax & 0xF);

  // 4. The call table: the platform's callbacks, copied with its own copy
  //    routine, then the two routines of this module.
  MEMORY_INIT_CALL_TABLE  *Calls = MRC_CALLS (Data);
  PlatformBlock->Callbacks.CopyMemory (&Calls->Platform, &PlatformBlock->Callbacks, sizeof (MEMORY_PLATFORM_CALLBACKS));
  Calls->ProgramPrmrr = ProgramPrmrr;
  Calls->TxtCheck     = RunTxtAcmCheck;
}

/// TRUE when a TPM is there and its established bit reads 0 (the locality-0
/// access register; 0xFF means no TPM).
STATIC
BOOLEAN
IsTpmEstablishedForMemoryLock (
  VOID
  )
{
  UINT8  Access = MmioRead8 (TPM_ACCESS_LOCALITY0);
  if (Access == 0xFF) {
    return FALSE;
  }

  for (UINT32 Wait = 0; (Access & TPM_ACCESS_VALID) == 0 && Wait < TPM_VALID_WAIT_MS; Wait++) {
    MicroSecondDelay (1000);
    Access = MmioRead8 (TPM_ACCESS_LOCALITY0);
  }

  return (BOOLEAN)((Access & TPM_ACCESS_VALID) != 0 && (Access & TPM_ACCESS_ESTABLISHMENT) == 0);
}

VOID
EFIAPI
ReleaseTxtMemoryLock (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Ecx = 0;
  AsmCpuid (1, NULL, NULL, &Ecx, NULL);
  if ((Ecx & CPUID_SMX) == 0) {
    return;
  }

  UINTN  Cr4 = AsmReadCr4 ();
  AsmWriteCr4 (Cr4 | CR4_SMXE);
  UINT32  Capabilities = AsmGetSec (0, NULL, NULL, NULL);
  AsmWriteCr4 (Cr4);
  if ((Capabilities & BIT0) == 0) {
    return;
  }

  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  if ((Calls->MsrRead (MSR_LT_LOCK_STATUS) & (BIT1 | BIT2)) == 0) {
    return;
  }

  if (!IsTpmEstablishedForMemoryLock ()) {
    Calls->MsrWrite (MSR_LT_MEMORY_LOCK, 0, 0);
  }
}

/// The 0xCF8 address of PMC (0:31.2) register Register.
STATIC
UINT32
PmcConfigAddress (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Register
  )
{
  return MRC_CALLS (Data)->Platform.GetPciCf8Address (0, 0x1F, 2, Register);
}

BOOLEAN
EFIAPI
IsWarmReset (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  Calls->IoWrite32 (Data->Inputs.Config.ConfigAddressPort, PmcConfigAddress (Data, PMC_GEN_PMCON_A));
  UINT32  Value = Calls->IoRead32 (Data->Inputs.Config.ConfigDataPort);
  return (BOOLEAN)((Value & (PMC_WARM_RESET_STATUS | PMC_DRAM_INIT_DONE)) == (PMC_WARM_RESET_STATUS | PMC_DRAM_INIT_DONE));
}

/// Writes the byte at PMC 0xA2 (bits 16-23 of register 0xA0).
STATIC
VOID
WriteDramInitByte (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Value
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  Calls->IoWrite32 (Data->Inputs.Config.ConfigAddressPort, PmcConfigAddress (Data, PMC_GEN_PMCON_A));
  Calls->IoWrite8 ((UINT16)(Data->Inputs.Config.ConfigDataPort + 2), Value);
}

VOID
EFIAPI
SetDramInitFlag (
  IN MEMORY_INIT_DATA  *Data
  )
{
  WriteDramInitByte (Data, 0x80);
}

VOID
EFIAPI
ClearDramInitFlag (
  IN MEMORY_INIT_DATA  *Data
  )
{
  WriteDramInitByte (Data, 0);
}

// ---------------------------------------------------------------------------
// The first 4 KB of memory.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
TestLowMemory (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  for (UINT32 Address = 0; Address < LOW_MEMORY_TEST_SIZE; Address++) {
    Calls->MmioWrite8 (Address, (UINT8)Address);
  }

  for (UINT32 Pass = 0; Pass < LOW_MEMORY_READ_PASSES; Pass++) {
    for (UINT32 Address = 0; Address < LOW_MEMORY_TEST_SIZE; Address++) {
      if (Calls->MmioRead8 (Address) != (UINT8)Address) {
        return 1;
      }
    }
  }

  return 0;
}

UINT32
EFIAPI
TestLowMemoryNonDestructive (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  for (UINT32 Address = 0; Address < LOW_MEMORY_TEST_SIZE; Address++) {
    UINT8  Old = Calls->MmioRead8 (Address);
    Calls->MmioWrite8 (Address, (UINT8)Address);
    BOOLEAN  Bad = FALSE;
    for (UINT32 i = 0; i < LOW_MEMORY_REREADS; i++) {
      Bad |= (BOOLEAN)(Calls->MmioRead8 (Address) != (UINT8)Address);
    }

    // The old contents go back before any verdict: a warm boot keeps memory.
    Calls->MmioWrite8 (Address, Old);
    for (UINT32 i = 0; i < LOW_MEMORY_REREADS; i++) {
      Bad |= (BOOLEAN)(Calls->MmioRead8 (Address) != Old);
    }

    if (Bad) {
      return 1;
    }
  }

  return 0;
}

VOID
EFIAPI
ReadHostBridgeReservedSize (
  OUT UINT8  *SizeMb
  )
{
  *SizeMb = 0;
  HOST_BRIDGE_DATA_HOB  *Hob = (HOST_BRIDGE_DATA_HOB *)GetFirstGuidHob (&gHostBridgeDataHobGuid);
  if (Hob == NULL) {
    return;
  }

  *SizeMb = (UINT8)(Hob->Reserved[0].SizeMb + Hob->Reserved[1].SizeMb);
}

BOOLEAN
EFIAPI
TakeSavedTrainingData (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST UINT8       *Image,
  IN UINT32            Length
  )
{
  CONST SAVED_TRAINING_DATA  *Saved = (CONST SAVED_TRAINING_DATA *)Image;
  if ((Image == NULL) || (Length < SAVED_TRAINING_DATA_SIZE) || (Saved->Size != SAVED_TRAINING_DATA_SIZE) ||
      (ComputeCrc32 (Image + SAVED_TRAINING_DATA_CRC_OFFSET, SAVED_TRAINING_DATA_CRC_LENGTH) != Saved->Crc))
  {
    return FALSE;
  }

  MRC_CALLS (Data)->Platform.CopyMemory (&Data->Saved, Image, SAVED_TRAINING_DATA_SIZE);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The main.
// ---------------------------------------------------------------------------

STATIC
VOID
ReportMemoryError (
  IN UINT32  Value
  )
{
  PeiServicesReportStatusCode (MEMORY_STATUS_TYPE, Value, 0, NULL, NULL);
}

/// Sets bit 7 of the progress port: the platform sees a memory failure.
STATIC
VOID
MarkProgressFailure (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  Calls->IoWrite8 (PROGRESS_PORT, (UINT8)(Calls->IoRead8 (PROGRESS_PORT) | PROGRESS_FAILURE_BIT));
}

/// Clears the user-timing fields of the policy's memory block (before a
/// cold retry of a fast boot that ran a memory profile).
STATIC
VOID
ClearPolicyUserTimings (
  IN MEMORY_CONFIG  *MemoryBlock
  )
{
  MemoryBlock->MemoryProfile = 0;
  ZeroMem (&MemoryBlock->tCL, 11 * sizeof (UINT16));
  MemoryBlock->UserTiming34     = 0;
  MemoryBlock->CommandRate      = 0;
  MemoryBlock->RefClockSelector = 0;
  MemoryBlock->UserRatio        = 0;
  MemoryBlock->Flags           &= ~MEMORY_FLAG_HALF_RATIO;
}

/// The ratio the controller runs at now.
STATIC
UINT32
CurrentRatio (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Value = McRead32 (Data, MC_CURRENT_RATIO);
  UINT32  Ratio = Value & 0xF;
  if (Data->Outputs.UnlimitedRate != 0) {
    Ratio |= ((Value >> 5) & 1) << 4;
  }

  return Ratio;
}

EFI_STATUS
EFIAPI
MemoryInitMain (
  IN UINT32                     Context,
  IN CONST EFI_PEI_SERVICES     **PeiServices,
  IN MEMORY_INIT_NOTIFY_RECORD  *Record
  )
{
  MEMORY_INIT_DATA        Data;
  MEMORY_INIT_STATUS      Status;
  MEMORY_INIT_CALL_TABLE  Calls;

  // 1. The record, empty and sized.
  ZeroMem (&Data, sizeof (Data));
  ZeroMem (&Status, sizeof (Status));
  ZeroMem (&Calls, sizeof (Calls));
  Data.Signature                   = MEMORY_INIT_DATA_SIGNATURE;
  Data.Size                        = MEMORY_INIT_DATA_SIZE;
  Data.Saved.Size                  = SAVED_TRAINING_DATA_SIZE;
  Data.Inputs.Config.Header.Length = MEMORY_INIT_INPUTS_SIZE;
  Data.Outputs.Size                = MEMORY_INIT_OUTPUTS_SIZE;
  Status.Size                      = MEMORY_INIT_STATUS_SIZE;
  Status.PeiServices               = (UINT32)(UINTN)PeiServices;
  Data.Status                      = (UINT32)(UINTN)&Status;
  Data.Inputs.CallTable            = (UINT32)(UINTN)&Calls;

  // 2. Started.
  PeiServicesInstallPpi (&mMemoryInitStartedPpi);

  // 3. The policy and its four blocks; nothing is touched without them.
  POLICY_BLOCK_TABLE     *Policy        = NULL;
  MEMORY_CONFIG          *MemoryBlock   = NULL;
  SA_MISC_EARLY_BLOCK    *SaMisc        = NULL;
  MEMORY_PLATFORM_BLOCK  *PlatformBlock = NULL;
  GRAPHICS_EARLY_BLOCK   *Graphics      = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Policy)) ||
      EFI_ERROR (FindPolicyBlock (Policy, &gMemoryBlockGuid, (VOID **)&MemoryBlock)) ||
      EFI_ERROR (FindPolicyBlock (Policy, &gSaMiscEarlyBlockGuid, (VOID **)&SaMisc)) ||
      EFI_ERROR (FindPolicyBlock (Policy, &gMemoryPlatformBlockGuid, (VOID **)&PlatformBlock)) ||
      EFI_ERROR (FindPolicyBlock (Policy, &gGraphicsEarlyBlockGuid, (VOID **)&Graphics)))
  {
    return EFI_INVALID_PARAMETER;
  }

  // 4. Services both ways; the boot mode.  The controller base is known
  //    from here on, so that the register reads of the boot-type decision
  //    reach the controller.
  SetupMemoryInitServices (&Data, MemoryBlock, PlatformBlock);
  Data.Inputs.MchBar = SaMisc->MchBar;
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);

  // 5. The HOBs of the run (none on S3 resume).
  UINT8  *InfoData = NULL;
  if (BootMode != BOOT_ON_S3_RESUME) {
    UINT32  InfoLength = MEMORY_INIT_INFO_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE);
    InfoData = (UINT8 *)BuildGuidHob (&gMemoryInitInfoHobGuid, InfoLength);
    if (InfoData != NULL) {
      ZeroMem (InfoData, InfoLength);
      InitMemoryInitHeap (&Data, InfoData, InfoLength);
    }

    UINT32  ResultsLength = TRAINING_RESULTS_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE);
    VOID    *Results      = BuildGuidHob (&gTrainingResultsHobGuid, ResultsLength);
    if (Results != NULL) {
      ZeroMem (Results, ResultsLength);
    }

    Data.Outputs.HobData[0] = (UINT32)(UINTN)Results;

    VOID  *Scratch = GetFirstGuidHob (&gMemoryInitScratchHobGuid);
    if (Scratch == NULL) {
      UINT32  ScratchLength = MEMORY_INIT_SCRATCH_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE);
      VOID    *ScratchData  = BuildGuidHob (&gMemoryInitScratchHobGuid, ScratchLength);
      if (ScratchData != NULL) {
        ZeroMem (ScratchData, ScratchLength);
        Scratch = (UINT8 *)ScratchData - sizeof (EFI_HOB_GUID_TYPE);
      }
    }

    Data.Outputs.ScratchHob = (UINT32)(UINTN)Scratch;
  }

  // 6. Debug level, services table, the context argument.
  Data.Inputs.DebugLevel  = ((MemoryBlock->Flags & MEMORY_FLAG_DEBUG_LEVEL_8) != 0) ? 8 : PlatformBlock->MemoryDownMode;
  Data.Inputs.PeiServices = (UINT32)(UINTN)PeiServices;
  Data.Inputs.Context     = (UINT32)(UINTN)&Context;

  // 7. Start; the trusted-execution memory lock.
  MrcCheckpoint (&Data, MEMORY_CHECKPOINT_START);
  ReleaseTxtMemoryLock (&Data);

  // 8. The boot type the platform says.
  UINT32  BootType = (BootMode == BOOT_ON_S3_RESUME) ? MEMORY_BOOT_S3
                     : (IsWarmReset (&Data) ? MEMORY_BOOT_WARM : MEMORY_BOOT_COLD);

  // 9. The processor.
  InitCpuInformation (&Data, Data.Inputs.CpuSignature, Data.Inputs.CpuStepping);

  // 10. Saved data of the last boot, when whole and intact.
  BOOLEAN  Restored = FALSE;
  CONST UINT8  *SavedImage = (CONST UINT8 *)(UINTN)SaMisc->TrainingData;
  if ((SavedImage != NULL) && (BootMode != BOOT_WITH_DEFAULT_SETTINGS)) {
    Restored = TakeSavedTrainingData (&Data, SavedImage, SAVED_TRAINING_DATA_SIZE);
  }

  // 11. S3 resume needs them.
  if ((BootType == MEMORY_BOOT_S3) && !Restored) {
    return EFI_NOT_FOUND;
  }

  // 12. The boot type of this run.
  UINT32   InitialBootType = BootType;
  BOOLEAN  CleanMemory     = (BOOLEAN)((PlatformBlock->Flags & MEMORY_PLATFORM_CLEAN_MEMORY) != 0);
  BOOLEAN  FastAllowed     = (BOOLEAN)((MemoryBlock->Flags & MEMORY_FLAG_FAST_BOOT) != 0);
  if (BootType == MEMORY_BOOT_COLD) {
    BOOLEAN  Replaced = FALSE;
    CheckProcessorReplaced (PeiServices, &Replaced);
    if (Replaced) {
      Restored = FALSE;
    }

    if (Restored && FastAllowed && (McRead64 (&Data, MC_SCRUB_STATE) == 0) &&
        !IsMemoryConfigChanged (&Data, MemoryBlock, MEMORY_BOOT_COLD))
    {
      BootType = MEMORY_BOOT_FAST;
    }
  } else if (!Restored || IsMemoryConfigChanged (&Data, MemoryBlock, BootType)) {
    BootType = MEMORY_BOOT_COLD;
  } else if ((BootType == MEMORY_BOOT_WARM) && CleanMemory) {
    BootType = MEMORY_BOOT_FAST;
  } else if ((BootMode == BOOT_ON_FLASH_UPDATE) || (BootType == MEMORY_BOOT_S3)) {
    // Kept.
  } else if ((BootType == MEMORY_BOOT_WARM) && (McRead64 (&Data, MC_SCRUB_STATE) != 0)) {
    // Kept.
  } else {
    BootType = FastAllowed ? MEMORY_BOOT_FAST : MEMORY_BOOT_COLD;
  }

  if (BootType == MEMORY_BOOT_COLD) {
    ZeroMem (&Data.Saved, SAVED_TRAINING_DATA_SIZE);
  }

  // 13. The region the host bridge reserves.
  UINT8  ReservedMb = 0;
  ReadHostBridgeReservedSize (&ReservedMb);
  if (ReservedMb != 0) {
    Data.Inputs.HostBridgeReservedMb = ReservedMb;
  }

  // 14. The inputs.
  FillMemoryInitInputs (BootMode, BootType, &Data, SaMisc, Graphics, MemoryBlock, PlatformBlock, Policy,
                        Data.Inputs.CpuSignature);

  // 15. The ME's share of memory.
  UINT32  MeUmaMb = ReadMeMemorySize (PeiServices);
  Data.Inputs.MeUmaSizeMb = MeUmaMb;

  // 16. The task table, with its retries.
  BOOLEAN  RetriedBelowRatio = FALSE;
  for (;;) {
    if (Data.Inputs.BootType == MEMORY_BOOT_COLD) {
      ClearDramInitFlag (&Data);
    }

    UINT32  Result = RunMemoryInitTasks (&Data);
    if (Result == MRC_SUCCESS) {
      break;
    }

    if (Result == MRC_TRAINING_FAILED) {
      // A failure below the wanted ratio is retried once; at the wanted
      // ratio, or a second time, it is final.
      if ((CurrentRatio (&Data) >= Data.Outputs.ClockRatio) || RetriedBelowRatio) {
        MarkProgressFailure (&Data);
        return EFI_DEVICE_ERROR;
      }

      RetriedBelowRatio = TRUE;
      Result            = MRC_RESTART_COLD;
    }

    if (Result == MRC_NO_USABLE_DIMM) {
      ReportMemoryReadyToMe (PeiServices, ME_STATUS_NO_MEMORY, Data.Outputs.MemoryMap.DprTopBytes, MeUmaMb);
      MrcCheckpoint (&Data, MEMORY_CHECKPOINT_NO_DIMM);
      ReportMemoryError (MEMORY_STATUS_NONE_DETECTED);
    }

    if (Result != MRC_RESTART_COLD) {
      MarkProgressFailure (&Data);
      ReportMemoryError (MEMORY_STATUS_SPD_FAILURE);
      return EFI_DEVICE_ERROR;
    }

    if (Data.Inputs.BootType == MEMORY_BOOT_FAST) {
      if (Data.Inputs.Config.MemoryProfile != 0) {
        ClearPolicyUserTimings (MemoryBlock);
      }

      FillMemoryInitInputs (BootMode, MEMORY_BOOT_COLD, &Data, SaMisc, Graphics, MemoryBlock, PlatformBlock, Policy,
                            Data.Inputs.CpuSignature);
      BootType = MEMORY_BOOT_COLD;
    } else {
      Data.Inputs.BootType = MEMORY_BOOT_COLD;
    }
  }

  // 17. Port 0x84 is read once.
  (VOID)Calls.Platform.IoRead8 (PORT_84);

  // 18. The first 4 KB.
  if ((BootType == MEMORY_BOOT_COLD) || (BootType == MEMORY_BOOT_FAST)) {
    if (TestLowMemory (&Data) != 0) {
      ReportMemoryError (MEMORY_STATUS_NON_SPECIFIC);
      MrcCheckpoint (&Data, MEMORY_CHECKPOINT_LOW_MEMORY);
      return EFI_DEVICE_ERROR;
    }
  } else if (BootType == MEMORY_BOOT_WARM) {
    if (TestLowMemoryNonDestructive (&Data) != 0) {
      MrcCheckpoint (&Data, MEMORY_CHECKPOINT_LOW_MEMORY);
      return EFI_DEVICE_ERROR;
    }
  }

  // 19-20. DRAM ready, for an ME that is there and does not hold much memory.
  UINT32  MeStatus = ((InitialBootType == MEMORY_BOOT_WARM) && ((BootType == MEMORY_BOOT_COLD) || CleanMemory))
                     ? ME_STATUS_CONTENTS_LOST : ME_STATUS_SUCCESS;
  if ((MeUmaMb <= ME_UMA_REPORT_LIMIT_MB) &&
      (Calls.Platform.MmioRead32 (PciExpressFunctionBase (0, 22, 0) + HECI_BAR_REGISTER) != 0xFFFFFFFFU))
  {
    ReportMemoryReadyToMe (PeiServices, (UINT8)MeStatus, Data.Outputs.MemoryMap.DprTopBytes, MeUmaMb);
  }

  // 21. A flash update that trained memory continues as a full configuration.
  if (((BootType == MEMORY_BOOT_COLD) || (BootType == MEMORY_BOOT_FAST)) && (BootMode == BOOT_ON_FLASH_UPDATE)) {
    PeiServicesSetBootMode (BOOT_WITH_FULL_CONFIGURATION);
  }

  // 22. Trained.
  PeiServicesInstallPpi (&mMemoryTrainedPpi);
  PeiServicesGetBootMode (&BootMode);

  // 23. The result HOBs, or the DRAM-init flag on S3 resume.
  if (BootMode == BOOT_ON_S3_RESUME) {
    SetDramInitFlag (&Data);
  } else {
    BuildSavedDataHob (&Data);
    BuildMemoryInfoHob (&Data);
    if (InfoData != NULL) {
      FillMemoryInitInfoHob (&Data, InfoData - sizeof (EFI_HOB_GUID_TYPE));
      InfoData[MEMORY_INFO_EXTRA_BYTE] = 0;
    }

    BuildDimmInfoHob (&Data);
  }

  // 24. Permanent memory; without it there is nothing to announce.
  EFI_STATUS  Installed = InstallPeiMemoryAndHobs (&Data, PeiServices, BootMode, SaMisc);
  if (EFI_ERROR (Installed)) {
    return Installed;
  }

  // 25. Done.
  MrcCheckpoint (&Data, MEMORY_CHECKPOINT_DONE);
  (VOID)Record;
  return PeiServicesInstallPpi (&mMemoryInstalledPpi);
}
