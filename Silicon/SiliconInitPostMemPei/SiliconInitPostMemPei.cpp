/** @file
  Entry point and post-memory sequence of the silicon module.  The entry
  registers for POST_MEMORY_POLICY_PPI; once the policy exists the sequence
  runs every area's post-memory steps in a fixed order, publishes the
  silicon settings HOB and signals the end with SILICON_INIT_DONE_PPI.
**/
#include "SiliconInitPostMemPeiImpl.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/SiliconPostMem.h>

// Drives the post-memory silicon bring-up from two notifications. The entry point only registers
// the first; its handler receives the policy table as the PPI pointer and hands it to the PCH and
// CPU steps, while the system agent and ME steps take no table. Statuses of the steps are not
// collected, so one that fails does not stop those after it. The end-of-PEI handler is registered
// last, so it cannot run before the sequence is over.
STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mPostMemPolicyNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPostMemoryPolicyPpiGuid,
  OnPostMemPolicyReady
};

// A callback notification runs inside the call that installs the PPI, whereas the dispatch type
// used for the policy waits until the PEI dispatcher has control again.
STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mEndOfPeiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  OnSiliconEndOfPei
};

// The interface pointer is NULL: the presence of the GUID is the whole message, so a consumer must
// not dereference it.
STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mSiliconInitDonePpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gSiliconInitDonePpiGuid,
  NULL
};

STATIC CONST ME_STATUS_REPORT_PPI  mMeStatusReport = { ReportMeStatus };

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMeStatusReportPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gMeStatusReportPpiGuid,
  (VOID *)&mMeStatusReport
};

EFI_STATUS
EFIAPI
SiliconInitPostMemEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  return PeiServicesNotifyPpi (&mPostMemPolicyNotify);
}

/// Option byte Offset of the block Guid in Table; a missing block reads as
/// all options clear.
STATIC
UINT32
BlockOption32 (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid,
  IN UINTN               Offset
  )
{
  UINT8  *Block = NULL;
  if ((Table == NULL) || EFI_ERROR (FindPolicyBlock (Table, Guid, (VOID **)&Block)) || (Block == NULL)) {
    return 0;
  }

  return BlockRead32 (Block, Offset);
}

UINT16
EFIAPI
BlockRead16 (
  IN CONST UINT8  *Block OPTIONAL,
  IN UINTN        Offset
  )
{
  UINT16  Value = 0;
  if (Block != NULL) {
    // Copied bytewise because a block field need not be aligned. Offset is not checked against the
    // block size, so the caller must keep the whole value inside the block.
    CopyMem (&Value, Block + Offset, sizeof (Value));
  }

  return Value;
}

UINT32
EFIAPI
BlockRead32 (
  IN CONST UINT8  *Block OPTIONAL,
  IN UINTN        Offset
  )
{
  UINT32  Value = 0;
  if (Block != NULL) {
    // The CPU options at 0x1E show the need: 0x1E is not a multiple of four, so a direct UINT32
    // load would be misaligned.
    CopyMem (&Value, Block + Offset, sizeof (Value));
  }

  return Value;
}

/// Builds SILICON_SETTINGS_HOB as a copy of SILICON_BLOCK; without the
/// block there is nothing to copy and no HOB.
STATIC
VOID
BuildSiliconSettingsHob (
  IN VOID  *SiliconBlock
  )
{
  if (SiliconBlock == NULL) {
    return;
  }

  // The HOB is optional to this sequence: when it cannot be built the copy is skipped and bring-up
  // goes on.
  VOID  *Data = BuildGuidHob (&gSiliconSettingsHobGuid, SILICON_SETTINGS_HOB_DATA_SIZE);
  if (Data != NULL) {
    CopyMem (Data, SiliconBlock, SILICON_SETTINGS_HOB_DATA_SIZE);
  }
}

/// TRUE when the ME payload HOB says the ME runs the reporting firmware.
STATIC
BOOLEAN
MeTakesStatusReports (
  VOID
  )
{
  UINT8  *Hob = (UINT8 *)GetFirstGuidHob (&gMePayloadHobGuid);
  if (Hob == NULL) {
    return FALSE;
  }

  UINT32  Mode;
  CopyMem (&Mode, Hob + ME_PAYLOAD_HOB_MODE_OFFSET, sizeof (Mode));
  // Only bits 8-11 count: a mode word of 0x412 masks to 0x400 and gives TRUE, 0x512 masks to 0x500
  // and gives FALSE.
  return (Mode & ME_PAYLOAD_MODE_MASK) == ME_PAYLOAD_MODE_REPORTING;
}

EFI_STATUS
EFIAPI
OnPostMemPolicyReady (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *PolicyTable
  )
{
  CONST EFI_PEI_SERVICES  **Services = (CONST EFI_PEI_SERVICES **)PeiServices;
  POLICY_BLOCK_TABLE      *Table     = (POLICY_BLOCK_TABLE *)PolicyTable;

  VOID  *SiliconBlock = NULL;
  if ((Table == NULL) || EFI_ERROR (FindPolicyBlock (Table, &gSiliconBlockGuid, &SiliconBlock))) {
    SiliconBlock = NULL;
  }

  // Read once so that the S3 step and power management are run or skipped together, although
  // system agent work lies between them.
  BOOLEAN  SkipCpuS3AndPm = (BlockOption32 (Table, &gCpuBlockGuid, CPU_BLOCK_OPTIONS_OFFSET) & CPU_BLOCK_SKIP_S3_AND_PM) != 0;

  BuildSiliconSettingsHob (SiliconBlock);

  RunPchPostMemSteps (Table);
  RunSaPostMemSteps ();
  // Must stay behind RunSaPostMemSteps: a setup write moved below the lock table could meet a
  // register that is already locked.
  ProgramSaLockTable ();
  RunCpuPostMemInit (Services, Table);
  if (!SkipCpuS3AndPm) {
    RunCpuS3Step (Services, Table);
  }

  RunSaLateSteps ();
  if (!SkipCpuS3AndPm) {
    RunCpuPowerManagement (Services);
  }

  RunMePostMemSteps ();

  if (MeTakesStatusReports ()) {
    UINT32  MeOptions = BlockOption32 (Table, &gMeBlockGuid, ME_BLOCK_OPTIONS_OFFSET);
    // Both bits are needed to publish the reporting PPI, but the replay and the closing messages
    // below go out either way.
    if (((MeOptions & ME_BLOCK_STATUS_REPORTS) != 0) && ((MeOptions & ME_BLOCK_ASF_MESSAGES) != 0)) {
      PeiServicesInstallPpi (&mMeStatusReportPpi);
    }

    ReplayPendingMeReports ();
    SendMeEndOfSiliconMessages ();
  }

  // Registered before the done signal, so a module reacting to that signal finds the end-of-PEI
  // handler already in place.
  PeiServicesNotifyPpi (&mEndOfPeiNotify);
  PeiServicesInstallPpi (&mSiliconInitDonePpi);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OnSiliconEndOfPei (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);

  RunPchEndOfPeiSteps ();
  RunMeEndOfPei ();
  RunSaEndOfPei ();
  (VOID)RunTxtEndOfPei ();
  // An S3 resume does not enter DXE, so the records are built on the other boot paths only.
  if (BootMode != BOOT_ON_S3_RESUME) {
    BuildProcessorInfoRecords ();
  }

  return EFI_SUCCESS;
}
