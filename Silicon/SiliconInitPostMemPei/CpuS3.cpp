/** @file
  The processor on S3 resume: the resume data the previous boot left in
  SMRAM are copied back, every AP takes the boot processor's MTRRs, trace
  output is pointed at the previous boot's buffers again, and at the end of
  PEI the saved MSR list is written on every thread.
**/
#include "CpuPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MmAccess.h>

#define POST_CODE(Value)            IoWrite8 (0x80, (Value))

// The resume page in SMRAM.
#define RESUME_PAGE_SIZE            0x1000
// The page begins with its 16-byte GUID, so the first field follows at 0x10.
#define RESUME_PAGE_RECORD_POINTER  0x10
#define RESUME_PAGE_RECORD_IMAGE    0x18
// Six 8-byte slots end at 0x90, exactly where the sizes begin; only the low four bytes of each
// slot are read.
#define RESUME_PAGE_BLOB_OFFSETS    0x60     ///< six UINT32, 8 bytes apart
#define RESUME_PAGE_BLOB_SIZES      0x90     ///< six UINT32
#define RESUME_BLOBS                6
// The resume record.
#define RESUME_RECORD_RESUMING      0x01
#define RESUME_RECORD_STRUCTURES    0x10     ///< three pointers, 8 bytes apart
#define RESUME_MSR_LIST_POINTER     0x200    ///< in the third structure (the trace-buffer table)
#define MSR_LIST_ENTRY_SIZE         16
#define MSR_LIST_MAX_ENTRIES        512
// An entry with a lower index, zero included, ends the list.
#define MSR_LIST_FIRST              0x200

#define MSR_MTRRCAP                 0xFE
#define MSR_MTRR_PHYS_BASE0         0x200
#define MSR_MTRR_DEF_TYPE           0x2FF
#define MTRR_DEF_TYPE_ENABLE        BIT11
#define MTRR_VARIABLE_MAX           10
#define MTRR_FIXED_COUNT            11

STATIC CONST UINT32  mFixedMtrrs[MTRR_FIXED_COUNT] = {
  0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F
};

// Kept in a global because the end-of-PEI callback still needs it after RunCpuS3Step has returned.
STATIC EFI_PEI_MP_SERVICES_PPI  *mS3MpServices;
STATIC UINT64                   *mS3TraceTable;
STATIC UINT8                    *mS3FeatureBlock;

EFI_STATUS EFIAPI OnCpuS3EndOfPei (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                   IN VOID *Ppi);

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mCpuS3EndOfPeiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  OnCpuS3EndOfPei
};

// Runs the procedure on all APs at once and, with no wait event and a zero timeout, blocks until
// they finish, so arguments and globals stay valid meanwhile. Without MP services the work happens
// on the boot processor alone.
STATIC
VOID
S3RunOnAps (
  IN EFI_AP_PROCEDURE  Procedure,
  IN VOID              *Argument
  )
{
  if (mS3MpServices != NULL) {
    mS3MpServices->StartupAllAPs (GetPeiServicesTablePointer (), mS3MpServices, Procedure, FALSE, 0, Argument);
  }
}

// Closes regions by index until the first error, mirroring the open loop in RestoreCpuS3Data. Each
// return after that loop has to pass through here, or SMRAM stays open.
STATIC
VOID
CloseSmram (
  IN EFI_PEI_MM_ACCESS_PPI  *Access
  )
{
  EFI_PEI_SERVICES  **Services = (EFI_PEI_SERVICES **)GetPeiServicesTablePointer ();
  for (UINTN Index = 0; !EFI_ERROR (Access->Close (Services, Access, Index)); Index++) {
  }
}

/// Reads Length bytes of SMRAM at Address (open for the boot processor)
/// into Buffer.
STATIC
VOID
ReadSmram (
  IN  UINT64  Address,
  OUT VOID    *Buffer,
  IN  UINT32  Length
  )
{
  UINT8  *To = (UINT8 *)Buffer;
  for (UINT32 Done = 0; Done < Length;) {
    // Aligned dwords are used where possible and single bytes at the edges: 7 bytes from an
    // address ending in 2 are read as two bytes, one dword and one byte. CopyMem is used because
    // the buffer side may be unaligned.
    if (((Address + Done) % 4 == 0) && (Length - Done >= 4)) {
      UINT32  Dword = MmioRead32 ((UINTN)(Address + Done));
      CopyMem (To + Done, &Dword, sizeof (Dword));
      Done += 4;
    } else {
      To[Done] = MmioRead8 ((UINTN)(Address + Done));
      Done++;
    }
  }
}

/// Copies Size bytes at Offset of the SMRAM region to Destination, when
/// they lie inside the region and there is a destination.
STATIC
VOID
CopyBlob (
  IN UINT64  RegionStart,
  IN UINT64  RegionSize,
  IN UINT64  Page,
  IN UINT32  Offset,
  IN UINT32  Size,
  IN UINT32  Destination
  )
{
  // The offset counts from the resume page, not from the region start. The limits are compared by
  // subtraction so that no sum can wrap: with 0x1000 bytes left in the region, a size of 0x2000 is
  // rejected.
  UINT64  Source = Page + Offset;
  if ((Destination == 0) || (Size == 0) || (Source < RegionStart) || (Source - RegionStart > RegionSize) ||
      (Size > RegionSize - (Source - RegionStart)))
  {
    return;
  }

  ReadSmram (Source, (VOID *)(UINTN)Destination, Size);
}

// Reads the low 32 bits of a pointer field. A zero base yields zero, so chained reads end in zero
// and CopyBlob then skips the copy. CopyMem is needed since the field can lie at an odd alignment
// such as +2.
STATIC
UINT32
ReadPointer (
  IN UINT32  Address,
  IN UINT32  Offset
  )
{
  UINT32  Value = 0;
  if (Address != 0) {
    CopyMem (&Value, (UINT8 *)(UINTN)Address + Offset, sizeof (Value));
  }

  return Value;
}

/// Finds the resume page in the last SMRAM region and copies the record and
/// its blobs back.  Returns the record (NULL with EFI_NOT_FOUND).
STATIC
EFI_STATUS
RestoreCpuS3Data (
  OUT UINT8  **Record
  )
{
  EFI_PEI_SERVICES       **Services = (EFI_PEI_SERVICES **)GetPeiServicesTablePointer ();
  EFI_PEI_MM_ACCESS_PPI  *Access    = NULL;
  *Record = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiMmAccessPpiGuid, 0, NULL, (VOID **)&Access))) {
    return EFI_NOT_FOUND;
  }

  for (UINTN Index = 0; !EFI_ERROR (Access->Open (Services, Access, Index)); Index++) {
  }

  // The first call, with no buffer, only reports the size needed; the second one fills the map.
  UINTN  MapSize = 0;
  Access->GetCapabilities (Services, Access, &MapSize, NULL);
  EFI_MMRAM_DESCRIPTOR  *Map = (MapSize >= sizeof (EFI_MMRAM_DESCRIPTOR)) ? (EFI_MMRAM_DESCRIPTOR *)AllocatePool (MapSize) : NULL;
  if ((Map == NULL) || EFI_ERROR (Access->GetCapabilities (Services, Access, &MapSize, Map))) {
    CloseSmram (Access);
    return EFI_NOT_FOUND;
  }

  // Scan the last region down from its top page for the resume page.
  EFI_MMRAM_DESCRIPTOR  *Last  = &Map[MapSize / sizeof (EFI_MMRAM_DESCRIPTOR) - 1];
  UINT64                Start = Last->CpuStart;
  UINT64                Size  = Last->PhysicalSize;
  UINT64                Page  = 0;
  // The scan starts at the region size rounded down to whole pages and steps back before reading,
  // so in a region of 0x800000 bytes the first page tried is at offset 0x7FF000. It stops after
  // the page at Start.
  for (UINT64 At = Start + (Size & ~(UINT64)(RESUME_PAGE_SIZE - 1)); (Size >= RESUME_PAGE_SIZE) && (At > Start);) {
    At -= RESUME_PAGE_SIZE;
    EFI_GUID  Guid;
    ReadSmram (At, &Guid, sizeof (Guid));
    if (CompareGuid (&Guid, &gCpuS3ResumePageGuid)) {
      Page = At;
      break;
    }
  }

  if (Page == 0) {
    // Nothing to restore; SMRAM is closed again all the same.
    CloseSmram (Access);
    return EFI_NOT_FOUND;
  }

  UINT32  RecordAddress;
  ReadSmram (Page + RESUME_PAGE_RECORD_POINTER, &RecordAddress, sizeof (RecordAddress));
  if (RecordAddress != 0) {
    // The record goes back to the address it had in the previous boot. It must be in place before
    // the loop below, which takes its destinations from the record.
    ReadSmram (Page + RESUME_PAGE_RECORD_IMAGE, (VOID *)(UINTN)RecordAddress, CPU_S3_DATA_HOB_DATA_SIZE);
    UINT32  Offsets[RESUME_BLOBS];
    UINT32  Sizes[RESUME_BLOBS];
    for (UINT32 Blob = 0; Blob < RESUME_BLOBS; Blob++) {
      ReadSmram (Page + RESUME_PAGE_BLOB_OFFSETS + 8 * Blob, &Offsets[Blob], sizeof (UINT32));
      ReadSmram (Page + RESUME_PAGE_BLOB_SIZES + 4 * Blob, &Sizes[Blob], sizeof (UINT32));
    }

    // Blobs 0, 2, 4 are the record's three structures; 1, 3, 5 go where
    // the structure just copied points (+2, +2 and +0x200).
    STATIC CONST UINT32  Follow[3] = { 2, 2, RESUME_MSR_LIST_POINTER };
    for (UINT32 Structure = 0; Structure < 3; Structure++) {
      // The structure has to be copied before its inner pointer is read. For structure 2 the
      // target comes from record offset 0x20, blob 4 goes there, and blob 5 goes where the pointer
      // at +0x200 of that copy leads.
      UINT32  Target = ReadPointer (RecordAddress, RESUME_RECORD_STRUCTURES + 8 * Structure);
      CopyBlob (Start, Size, Page, Offsets[2 * Structure], Sizes[2 * Structure], Target);
      CopyBlob (Start, Size, Page, Offsets[2 * Structure + 1], Sizes[2 * Structure + 1],
                ReadPointer (Target, Follow[Structure]));
    }

    *Record = (UINT8 *)(UINTN)RecordAddress;
  }

  // All further work uses the copies in normal memory, so SMRAM can be closed here. A page with a
  // zero record pointer also ends up here and reports EFI_NOT_FOUND.
  CloseSmram (Access);
  return (*Record != NULL) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

STATIC
UINT32
VariableMtrrCount (
  VOID
  )
{
  UINT32  Count = (UINT32)AsmReadMsr64 (MSR_MTRRCAP) & 0xFF;
  // The image size, SaveMtrrs and LoadMtrrs all use this capped count, which keeps them in step;
  // reading the register directly in one of them could run past the image.
  return Count > MTRR_VARIABLE_MAX ? MTRR_VARIABLE_MAX : Count;
}

STATIC
VOID
SaveMtrrs (
  OUT UINT64  *Image
  )
{
  // The image layout is shared with LoadMtrrs: entries 0 to 10 are the fixed MTRRs, 11 the default
  // type, and from 12 on come base and mask pairs.
  UINT32  Entry = 0;
  for (UINT32 Index = 0; Index < MTRR_FIXED_COUNT; Index++) {
    Image[Entry++] = AsmReadMsr64 (mFixedMtrrs[Index]);
  }

  Image[Entry++] = AsmReadMsr64 (MSR_MTRR_DEF_TYPE);
  for (UINT32 Index = 0; Index < 2 * VariableMtrrCount (); Index++) {
    Image[Entry++] = AsmReadMsr64 (MSR_MTRR_PHYS_BASE0 + Index);
  }
}

STATIC
VOID
EFIAPI
LoadMtrrs (
  IN VOID  *Argument
  )
{
  UINT64  *Image = (UINT64 *)Argument;
  EnableSse ();
  ProgramLocalApicLint (IsBsp ());

  UINT32  MaxExtended;
  // 36 address bits are assumed when the processor lacks the CPUID leaf that reports the width.
  UINT32  Width = 36;
  AsmCpuid (0x80000000, &MaxExtended, NULL, NULL, NULL);
  if (MaxExtended >= 0x80000008) {
    UINT32  Eax;
    AsmCpuid (0x80000008, &Eax, NULL, NULL, NULL);
    Width = Eax & 0xFF;
  }

  UINT64  AddressMask = LShiftU64 (1, Width) - 1;
  UINTN   Cr4         = DisableCacheForMtrrUpdate ();
  // MTRRs are switched off, with caching already disabled, while they are changed. The default
  // type with its original enable bit is written last, so no half-loaded set takes effect.
  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, Image[MTRR_FIXED_COUNT] & ~(UINT64)MTRR_DEF_TYPE_ENABLE);
  for (UINT32 Index = 0; Index < MTRR_FIXED_COUNT; Index++) {
    AsmWriteMsr64 (mFixedMtrrs[Index], Image[Index]);
  }

  for (UINT32 Index = 0; Index < 2 * VariableMtrrCount (); Index++) {
    UINT64  Value = Image[MTRR_FIXED_COUNT + 1 + Index];
    // Odd entries are the masks. Bits above this processor's address width are reserved and would
    // fault when written, so they are cut off; a width of 39 keeps bits 0 to 38.
    if ((Index & 1) != 0) {
      Value &= AddressMask;
    }

    AsmWriteMsr64 (MSR_MTRR_PHYS_BASE0 + Index, Value);
  }

  AsmWriteMsr64 (MSR_MTRR_DEF_TYPE, Image[MTRR_FIXED_COUNT]);
  RestoreCacheAfterMtrrUpdate (Cr4);
}

/// Points this thread's trace output at its buffer of the previous boot.
STATIC
VOID
EFIAPI
RestoreTraceBuffersS3 (
  IN VOID  *Argument
  )
{
  UINT32  ApicId = GetInitialApicId ();
  // The table is indexed by APIC ID, and a zero entry means the thread had no buffer.
  if ((mS3TraceTable == NULL) || (ApicId >= TRACE_TABLE_ENTRIES) || (mS3TraceTable[ApicId] == 0)) {
    return;
  }

  UINT32  Options;
  CopyMem (&Options, mS3FeatureBlock + POLICY_OPTIONS, sizeof (Options));
  // The size is 4 KB shifted by the option field, so 3 gives 32 KB. RunCpuS3Step admits only
  // values below 16, which limits the shift to 27.
  UINT32  Size    = 1U << (((Options >> 18) & 0xFF) + 12);
  BOOLEAN ToPa    = (BOOLEAN)((mS3FeatureBlock[0x1E] & BIT0) != 0);
  UINT64  Control = AsmReadMsr64 (MSR_RTIT_CTL);
  // The output registers must not be written while tracing is enabled, so it is stopped first.
  if ((Control & BIT0) != 0) {
    AsmWriteMsr64 (MSR_RTIT_CTL, Control & ~(UINT64)BIT0);
    AsmWriteMsr64 (MSR_RTIT_STATUS, 0);
  }

  UINT32  Leaf14Ecx;
  AsmCpuidEx (0x14, 0, NULL, NULL, &Leaf14Ecx, NULL);
  // CPUID leaf 0x14 reports single-range output in ECX bit 2 and ToPA output in bit 0. Bit 8 of
  // the control register selects between them and has to match the base written here.
  if (!ToPa && ((Leaf14Ecx & BIT2) != 0)) {
    AsmWriteMsr64 (MSR_RTIT_CTL, AsmReadMsr64 (MSR_RTIT_CTL) & ~(UINT64)BIT8);
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_BASE, mS3TraceTable[ApicId]);
    // For a single range the mask is the size minus one, 0x7FFF for 32 KB, with the write offset
    // in the upper half starting at zero.
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_MASK, Size - 1);
  } else if (ToPa && ((Leaf14Ecx & BIT0) != 0)) {
    // The ToPA table of the previous boot still describes its buffer.
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_BASE, mS3TraceTable[ApicId]);
    // The low seven bits read as ones in this mode; the rest being zero starts output at the first
    // table entry, offset 0.
    AsmWriteMsr64 (MSR_RTIT_OUTPUT_MASK, 0x7F);
    AsmWriteMsr64 (MSR_RTIT_CTL, AsmReadMsr64 (MSR_RTIT_CTL) | BIT8);
  } else {
    // If the policy's output scheme is not supported, the thread is left with tracing off.
    return;
  }

  // 0x200D sets trace enable, OS, user and branch tracing. With option bit 17 clear the enable bit
  // is taken out again, so the buffer is set up but tracing does not start.
  Control = AsmReadMsr64 (MSR_RTIT_CTL) | 0x200D;
  if ((Options & BIT17) == 0) {
    Control &= ~(UINT64)BIT0;
  }

  AsmWriteMsr64 (MSR_RTIT_CTL, Control);
}

// Restores the record first, since the trace table, the HOB and the end-of-PEI callback all depend
// on it. Without a record it returns before any of them, and the APs do not get the MTRRs either.
VOID
EFIAPI
RunCpuS3Step (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN POLICY_BLOCK_TABLE      *PolicyTable
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_ON_S3_RESUME;
  // The step is skipped only when a different boot mode was actually read; if the query fails, it
  // goes on as for a resume.
  if (!EFI_ERROR (PeiServicesGetBootMode (&BootMode)) && (BootMode != BOOT_ON_S3_RESUME)) {
    return;
  }

  POST_CODE (0x50);
  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiMpServicesPpiGuid, 0, NULL, (VOID **)&mS3MpServices))) {
    mS3MpServices = NULL;
  }

  UINT8  *Record = NULL;
  if (EFI_ERROR (RestoreCpuS3Data (&Record))) {
    return;
  }

  // Set before the HOB is built, so the HOB's copy of the record carries the mark too.
  Record[RESUME_RECORD_RESUMING] = 1;

  // 11 fixed entries, one default type and two per variable MTRR add up to 2 * (count + 6): ten
  // variable MTRRs need 32 entries.
  UINT32  Entries = 2 * (VariableMtrrCount () + 6);       // fixed, default type, variable pairs
  UINT64  *Image  = (UINT64 *)AllocateZeroPool (Entries * sizeof (UINT64));
  if (Image != NULL) {
    SaveMtrrs (Image);
    POST_CODE (0x55);
    S3RunOnAps (LoadMtrrs, Image);
  }

  mS3FeatureBlock = CpuPolicyBlock (PolicyTable, &gCpuFeatureBlockGuid);
  mS3TraceTable   = (UINT64 *)(UINTN)ReadPointer ((UINT32)(UINTN)Record, RESUME_RECORD_STRUCTURES + 0x10);
  UINT32  Ebx7;
  AsmCpuidEx (7, 0, NULL, &Ebx7, NULL, NULL);
  UINT32  Options = CpuBlockOptions (mS3FeatureBlock);
  // CPUID leaf 7 EBX bit 25 reports processor trace. The block check belongs here because
  // RestoreTraceBuffersS3 reads the feature block without testing it.
  if ((mS3FeatureBlock != NULL) && ((Ebx7 & BIT25) != 0) && (((Options >> 18) & 0xFF) < 16)) {
    RestoreTraceBuffersS3 (NULL);
    S3RunOnAps (RestoreTraceBuffersS3, NULL);
  }

  POST_CODE (0x56);
  // The callback finds the record again through this HOB, so it is built before the notification
  // is registered.
  BuildGuidDataHob (&gCpuS3DataHobGuid, Record, CPU_S3_DATA_HOB_DATA_SIZE);
  PeiServicesNotifyPpi (&mCpuS3EndOfPeiNotify);
  POST_CODE (0x69);
}

STATIC UINT8  *mMsrList;

// Writes the saved list on the calling thread. Indexes start at 0x200, the MTRR range, hence the
// same cache-disable bracket as in LoadMtrrs.
STATIC
VOID
EFIAPI
WriteMsrList (
  IN VOID  *Argument
  )
{
  BOOLEAN  Bsp = IsBsp ();
  if (!Bsp) {
    EnableSse ();
  }

  ProgramLocalApicLint (Bsp);
  UINTN  Cr4 = DisableCacheForMtrrUpdate ();
  for (UINT32 Entry = 0; Entry < MSR_LIST_MAX_ENTRIES; Entry++) {
    // Each 16-byte entry has a 16-bit MSR index at offset 0 and its 64-bit value at offset 8. The
    // walk ends at the first index below 0x200, or after 512 entries if there is no terminator.
    UINT8   *At = mMsrList + Entry * MSR_LIST_ENTRY_SIZE;
    UINT16  Index;
    UINT64  Value;
    CopyMem (&Index, At, sizeof (Index));
    if ((Index == 0) || (Index < MSR_LIST_FIRST)) {
      break;
    }

    CopyMem (&Value, At + 8, sizeof (Value));
    AsmWriteMsr64 (Index, Value);
  }

  RestoreCacheAfterMtrrUpdate (Cr4);
}

EFI_STATUS
EFIAPI
OnCpuS3EndOfPei (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gCpuS3DataHobGuid);
  if (Hob == NULL) {
    return EFI_UNSUPPORTED;
  }

  UINT32  Record = (UINT32)(UINTN)GET_GUID_HOB_DATA (Hob);
  // Follows the record's third pointer to the trace-buffer table and then the list pointer at
  // +0x200. A zero at either step gives NULL, which means there is nothing to write and still
  // counts as success.
  mMsrList = (UINT8 *)(UINTN)ReadPointer (ReadPointer (Record, RESUME_RECORD_STRUCTURES + 0x10), RESUME_MSR_LIST_POINTER);
  if (mMsrList == NULL) {
    return EFI_SUCCESS;
  }

  // The boot processor writes the list both before and after the APs. The AP call blocks, so the
  // passes never overlap, and mMsrList must be set before the first one.
  WriteMsrList (NULL);
  S3RunOnAps (WriteMsrList, NULL);
  WriteMsrList (NULL);
  MicroSecondDelay (1000);
  return EFI_SUCCESS;
}
