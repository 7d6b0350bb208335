/** @file
  Test-only pre-EFI module: exercises the PEI services the way the
  platform modules do and logs what it sees as progress codes on port 0x80
  and values in a result HOB.
**/
#include "PeiCoreTestModule.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset2.h>

#define TEST_RECORD_SIGNATURE  SIGNATURE_32 ('P', 'C', 'T', 'M')

//
// The module's notification record: the descriptors live inside it, so a
// callback finds the record from the descriptor pointer it is handed.
//
typedef struct {
  UINT32                     Signature;
  // These must stay adjacent in one array, because a single NotifyPpi call walks all three and
  // stops at the entry that carries the terminate flag.
  EFI_PEI_NOTIFY_DESCRIPTOR  Notify[3];
  UINT32                     CallbackRuns;
} TEST_NOTIFY_RECORD;

// Points into the data of the result HOB. Each scenario gives the slots its own meaning, and a
// slot that still holds 0 may simply never have been written.
static UINT32                  *mResults;
static TEST_NOTIFY_RECORD       mRecord;
static UINT32                   mPpiA = 0xA;
// Kept static because the core holds on to the descriptor's address after the install, and
// RunNotify later compares that address.
static EFI_PEI_PPI_DESCRIPTOR   mPpiADescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiCoreTestPpiAGuid, &mPpiA
};

static VOID Post (UINT16 Code)
{
  // The codes need all 16 bits: a byte write would log PCT_CALLBACK_A (0x0110) as 0x10.
  IoWrite16 (0x80, Code);
}

// Serves all three notifications; the position of the descriptor in the record tells which one
// fired.
static EFI_STATUS EFIAPI OnTestPpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    IN VOID *Ppi)
{
  TEST_NOTIFY_RECORD  *Record = NULL;
  UINTN               Index;

  for (Index = 0; Index < 3; Index++) {
    if (NotifyDescriptor == &mRecord.Notify[Index]) {
      // BASE_CR subtracts the offset of Notify[0], so the pointer first steps back to that
      // element. For Index 2 it moves back two descriptors, then over the fields before the array,
      // and lands on mRecord.
      Record = BASE_CR (NotifyDescriptor - Index, TEST_NOTIFY_RECORD, Notify);
      break;
    }
  }
  // A descriptor outside the record leaves Record NULL. It is logged as a wrong descriptor, and
  // the core still gets success.
  if (Record == NULL || Record->Signature != TEST_RECORD_SIGNATURE) {
    Post (PCT_WRONG_DESCRIPTOR);
    return EFI_SUCCESS;
  }
  Record->CallbackRuns++;
  switch (Index) {
    case 0:
      Post (Ppi == &mPpiA ? PCT_CALLBACK_A : PCT_WRONG_DESCRIPTOR);
      break;
    case 1:
      Post (Ppi == &mPpiA ? PCT_DISPATCH_A : PCT_WRONG_DESCRIPTOR);
      break;
    // Index 2 waits for PPI B, which this module does not install itself. Its interface must point
    // to at least one readable UINT32, which goes to slot 0.
    default:
      Post (PCT_CALLBACK_B);
      mResults[0] = *(UINT32 *)Ppi;
      break;
  }
  return EFI_SUCCESS;
}

// Registers before installing, so the install itself triggers the notifications. Callback-level
// ones run inside InstallPpi, while dispatch-level ones wait until the module returns to the
// dispatcher. The expected log is therefore 0x0100, 0x0101, 0x0110, 0x0102, 0x0103, 0x0111.
static VOID RunNotify (VOID)
{
  mRecord.Signature        = TEST_RECORD_SIGNATURE;
  mRecord.Notify[0].Flags  = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
  mRecord.Notify[0].Guid   = &gPeiCoreTestPpiAGuid;
  mRecord.Notify[0].Notify = OnTestPpi;
  mRecord.Notify[1].Flags  = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  mRecord.Notify[1].Guid   = &gPeiCoreTestPpiAGuid;
  mRecord.Notify[1].Notify = OnTestPpi;
  mRecord.Notify[2].Flags  = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  mRecord.Notify[2].Guid   = &gPeiCoreTestPpiBGuid;
  mRecord.Notify[2].Notify = OnTestPpi;
  // The cast keeps the low 32 bits of a status, so a 64-bit build loses the top error bit:
  // EFI_NOT_FOUND becomes 0xE there, but 0x8000000E on a 32-bit build.
  mResults[1] = (UINT32)PeiServicesNotifyPpi (&mRecord.Notify[0]);
  Post (PCT_AFTER_NOTIFY);
  mResults[2] = (UINT32)PeiServicesInstallPpi (&mPpiADescriptor);
  Post (PCT_AFTER_INSTALL);

  //
  // The descriptor handed back by LocatePpi is the one installed.
  //
  EFI_PEI_PPI_DESCRIPTOR  *Descriptor = NULL;
  VOID                    *Ppi        = NULL;
  PeiServicesLocatePpi (&gPeiCoreTestPpiAGuid, 0, &Descriptor, &Ppi);
  mResults[3] = (Descriptor == &mPpiADescriptor && Ppi == &mPpiA) ? 1 : 0;
  // Instances count from 0, so with PPI A installed once this lookup should fail.
  mResults[4] = (UINT32)PeiServicesLocatePpi (&gPeiCoreTestPpiAGuid, 1, NULL, &Ppi);
}

static VOID RunHobs (VOID)
{
  EFI_HOB_GUID_TYPE  *Raw = NULL;
  UINT32             *Data;

  //
  // CreateHob leaves the data as it finds it.
  //
  PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, sizeof (EFI_HOB_GUID_TYPE) + 8, (VOID **)&Raw);
  // Raw + 1 is the first data byte after the 24-byte GUID HOB header. It has to be read before
  // anything is stored there.
  mResults[0] = ReadUnaligned32 ((UINT32 *)(Raw + 1));
  // CreateHob fills in only the generic header, so the name is set by hand. It differs from the
  // test GUID, which keeps this HOB out of the searches below.
  CopyGuid (&Raw->Name, &gEfiPeiMemoryDiscoveredPpiGuid);

  Data = (UINT32 *)BuildGuidHob (&gPeiCoreTestHobGuid, sizeof (UINT32));
  *Data = 0x1111;
  Data = (UINT32 *)BuildGuidHob (&gPeiCoreTestHobGuid, sizeof (UINT32));
  *Data = 0x2222;

  VOID  *Hob = GetFirstGuidHob (&gPeiCoreTestHobGuid);
  mResults[1] = Hob != NULL ? *(UINT32 *)GET_GUID_HOB_DATA (Hob) : 0;
  // The search includes the HOB it starts from, so it must start one past the last hit or it would
  // find the same one again. Slots 1 and 2 should then read 0x1111 and 0x2222, in creation order.
  Hob = GetNextGuidHob (&gPeiCoreTestHobGuid, GET_NEXT_HOB (Hob));
  mResults[2] = Hob != NULL ? *(UINT32 *)GET_GUID_HOB_DATA (Hob) : 0;
  Hob = GetNextGuidHob (&gPeiCoreTestHobGuid, GET_NEXT_HOB (Hob));
  mResults[3] = Hob == NULL ? 1 : 0;
  mResults[4] = GetFirstHob (EFI_HOB_TYPE_HANDOFF) == GetHobList () ? 1 : 0;

  // Covers 1 MB up to 2 GB: 0x100000 + 0x7FF00000 = 0x80000000.
  BuildResourceDescriptorHob (EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x100000, 0x7FF00000);
  BuildMemoryAllocationHob (0xFED00000, 0x1000, EfiMemoryMappedIO);
  BuildFvHob (0xFFA00000, 0x200000);
  mResults[5] = BuildGuidHob (&gPeiCoreTestHobGuid, 0x10000) == NULL ? 1 : 0;   // too long for one HOB
}

static VOID RunBootMode (VOID)
{
  // If GetBootMode fails to write Mode, this value shows up in slot 0.
  EFI_BOOT_MODE  Mode = 0xFF;

  PeiServicesGetBootMode (&Mode);
  mResults[0] = Mode;
  PeiServicesSetBootMode (BOOT_IN_RECOVERY_MODE);
  PeiServicesGetBootMode (&Mode);
  mResults[1] = Mode;
  // Reads the mode straight from the handoff HOB, so slots 1 and 2 show whether the service and
  // the HOB agree after the change.
  mResults[2] = GetBootModeHob ();
}

static VOID EFIAPI ResetThroughCf9 (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                                    IN VOID *ResetData OPTIONAL)
{
  // Every type other than cold, including shutdown, takes the 0x06 path.
  IoWrite8 (0xCF9, ResetType == EfiResetCold ? 0x0E : 0x06);
}

static EFI_PEI_RESET2_PPI      mReset2 = { ResetThroughCf9 };
static EFI_PEI_PPI_DESCRIPTOR  mReset2Descriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiReset2PpiGuid, &mReset2
};

static EFI_STATUS EFIAPI OnMemoryDiscovered (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                             IN VOID *Ppi)
{
  Post (PCT_MEMORY_CALLBACK);
  // Tries a page allocation from inside the notification, when the core has announced permanent
  // memory.
  mResults[2] = AllocatePages (4) != NULL ? 1 : 0;
  return EFI_SUCCESS;
}

static EFI_PEI_NOTIFY_DESCRIPTOR  mMemoryNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMemoryDiscoveredPpiGuid,
  OnMemoryDiscovered
};

// The pool allocation comes first, while no permanent memory is installed, and the notification is
// registered before any install so that it cannot be missed.
static VOID RunMemory (VOID)
{
  VOID  *Ppi;

  mResults[3] = AllocatePool (64) != NULL ? 1 : 0;
  PeiServicesNotifyPpi (&mMemoryNotify);
  // A core takes no empty range, and none that no system-memory resource
  // holds (this one runs past the end of the only one).
  BuildResourceDescriptorHob (EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x10000000, 0x8000000);
  mResults[5] = (UINT32)PeiServicesInstallPeiMemory (0x10000000, 0);
  // The resource ends at 0x18000000, but this range would end at 0x1B000000. The next call, ending
  // at 0x14000000, fits.
  mResults[6] = (UINT32)PeiServicesInstallPeiMemory (0x17000000, 0x4000000);
  mResults[4] = (UINT32)PeiServicesInstallPeiMemory (0x10000000, 0x4000000);
  // Shows whether the PPI can already be found before the module returns to the dispatcher.
  mResults[0] = (UINT32)PeiServicesLocatePpi (&gEfiPeiMemoryDiscoveredPpiGuid, 0, NULL, &Ppi);
}

static VOID RunVariables (VOID)
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = NULL;
  PCD_PPI                          *Pcd       = NULL;
  UINTN                            Size;
  UINT8                            *Buffer;
  UINT8                            Small[4];

  PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Variables);
  Buffer = (UINT8 *)AllocateZeroPool (0x1568);
  Size   = 0x1568;
  mResults[0] = (UINT32)Variables->GetVariable (Variables, u"Setup", &gPeiCoreTestGuid, NULL, &Size, Buffer);
  mResults[1] = (UINT32)Size;
  mResults[2] = Buffer[0x10];
  // Size is the buffer capacity going in and the variable's size coming out. A variable longer
  // than 4 bytes gives a buffer-too-small status, and slot 4 receives the size it needs.
  Size = sizeof (Small);
  mResults[3] = (UINT32)Variables->GetVariable (Variables, u"CpuSetup", &gPeiCoreTestGuid, NULL, &Size, Small);
  mResults[4] = (UINT32)Size;
  // Must be set again, since the previous call may have changed it.
  Size = 0x1568;
  mResults[5] = (UINT32)Variables->GetVariable (Variables, u"MeSetup", &gPeiCoreTestGuid, NULL, &Size, Buffer);

  PeiServicesLocatePpi (&gPcdPpiGuid, 0, NULL, (VOID **)&Pcd);
  mResults[6] = Pcd->Get8 (PCT_TOKEN_WATCHDOG);
  mResults[7] = Pcd->Get32 (PCT_TOKEN_MEMORY_FUNCTION);
  mResults[8] = Pcd->GetBool (PCT_TOKEN_CPU_PAD);
  UINT16  Word[4] = { 0x1234, 0x1234, 0, 0 };
  Size = sizeof (Word);
  mResults[9]  = (UINT32)Pcd->SetPtr (PCT_TOKEN_BOARD_WORD, &Size, Word);
  mResults[10] = (UINT32)Pcd->Set8 (PCT_TOKEN_MISSING, 1);
  // Runs after slot 6 was read, so that slot holds the value from before this change.
  mResults[11] = (UINT32)Pcd->Set8 (PCT_TOKEN_WATCHDOG, 30);
}

static VOID RunFvInfo (VOID)
{
  EFI_PEI_FV_HANDLE    Volume = NULL;
  EFI_PEI_FILE_HANDLE  File   = NULL;
  VOID                 *Data  = NULL;

  PeiServicesInstallFvInfo2Ppi (NULL, (VOID *)(UINTN)PCT_FLASH_VOLUME, 0, NULL, NULL, 0);
  // Index 0 asks for the first volume the core knows, and the next two calls each depend on the
  // handle found before them.
  mResults[0] = (UINT32)PeiServicesFfsFindNextVolume (0, &Volume);
  mResults[1] = (UINT32)PeiServicesFfsFindFileByName (&gPeiCoreTestFileGuid, Volume, &File);
  mResults[2] = (UINT32)PeiServicesFfsFindSectionData (EFI_SECTION_RAW, File, &Data);
  mResults[3] = Data != NULL ? *(UINT8 *)Data : 0;
}

extern "C" EFI_STATUS EFIAPI PeiCoreTestModuleEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables;
  UINT8                            Scenario = 0;
  UINTN                            Size     = sizeof (Scenario);

  Post (PCT_ENTRY);
  // Created before the scenario is read, so a failed lookup still leaves a result HOB, with all 16
  // slots zero.
  mResults = (UINT32 *)BuildGuidHob (&gPeiCoreTestResultGuid, PEI_CORE_TEST_RESULT_COUNT * sizeof (UINT32));
  if (mResults == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem (mResults, PEI_CORE_TEST_RESULT_COUNT * sizeof (UINT32));
  // The || keeps Variables from being used unless the PPI was located. Size is 1, so a longer
  // scenario variable also ends in EFI_NOT_FOUND.
  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Variables)) ||
      EFI_ERROR (Variables->GetVariable (Variables, u"PeiCoreTestScenario", &gPeiCoreTestGuid, NULL, &Size, &Scenario))) {
    return EFI_NOT_FOUND;
  }
  switch (Scenario) {
    case PeiCoreTestNotify:    RunNotify (); break;
    case PeiCoreTestHobs:      RunHobs (); break;
    case PeiCoreTestBootMode:  RunBootMode (); break;
    case PeiCoreTestReset:
      PeiServicesResetSystem2 (EfiResetWarm, EFI_SUCCESS, 0, NULL);
      // Reached only if the reset call returns.
      Post (PCT_AFTER_RESET);
      break;
    case PeiCoreTestResetPpi:
      // Must precede the reset call, which looks up this PPI to do the work. A cold reset then
      // writes 0x0E through ResetThroughCf9.
      PeiServicesInstallPpi (&mReset2Descriptor);
      PeiServicesResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, NULL);
      Post (PCT_AFTER_RESET);
      break;
    case PeiCoreTestMemory:    RunMemory (); break;
    case PeiCoreTestVariables: RunVariables (); break;
    case PeiCoreTestFvInfo:    RunFvInfo (); break;
    default:
      // An unknown scenario leaves without PCT_ENTRY_END, so the log shows that nothing ran.
      return EFI_UNSUPPORTED;
  }
  Post (PCT_ENTRY_END);
  return EFI_SUCCESS;
}
