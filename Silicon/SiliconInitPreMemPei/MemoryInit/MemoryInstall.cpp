/** @file
  After a successful run: the system memory map from the memory-map
  outputs, permanent PEI memory on DRAM, the resource, SMRAM and S3 HOBs
  that describe all memory, capsules coalesced on a flash update, and the
  GUID HOBs that carry the saved training data, the memory configuration,
  the memory-init summary and the DIMM information.
**/
#include "MemoryInit.h"

#include <Guid/HostBridgeHobs.h>
#include <Guid/MemoryInitHobs.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/SmramMemoryReserve.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PolicyBlockLib.h>
#include <Ppi/Capsule.h>
#include <Ppi/PreMemoryPolicy.h>

// BuildSystemMemoryMap appends twelve ranges at the most, so the array has room to spare. The map
// builder checks its caller's array against this same constant, and the two must stay equal.
#define MEMORY_RANGE_CAPACITY      16

// The kind decides how a range is handed on. Only a usable range can hold PEI memory or capsules,
// TSEG and legacy SMRAM can also get an SMRAM descriptor, and the cacheable reserved kind is
// reported with the attributes of system memory instead of none.
#define RANGE_USABLE               0
#define RANGE_TSEG                 1
#define RANGE_LEGACY_SMRAM         2
#define RANGE_RESERVED             5
#define RANGE_RESERVED_CACHEABLE   6

// The legacy segment always lies at 0xA0000 in memory. The high value is a second CPU address for
// it, stored in a range's Address while its Base stays 0xA0000.
#define LEGACY_SEGMENT_BASE        0xA0000ULL
#define LEGACY_SEGMENT_HIGH        0xFEDA0000ULL
#define ONE_MB                     0x100000ULL
#define FOUR_GB                    0x100000000ULL
// Keeps bits 20 to 38, so a register value loses its low flag bits and becomes a whole number of
// megabytes.
#define ADDRESS_MASK_MB            0x7FFFF00000ULL

#define HB_SMRAM_CONTROL           0x88
#define HB_SMRAM_GLOBAL_ENABLE     BIT3
#define HB_TOM                     0xA0
#define HB_TOUUD                   0xA8

#define TXT_DPR_STATUS             0xFED30800U
// All three bits must be set before the map reserves the page at the top of DPR.
#define TXT_DPR_PROTECTED          (BIT16 | BIT17 | BIT18)

#define MEMORY_ATTRIBUTES          0x3C03
// Kept apart from MEMORY_ATTRIBUTES so that it can be withdrawn from a single range, or from all
// of them, when a test fails.
#define MEMORY_TESTED              0x4
#define MEMORY_TEST_PROGRESS       0x00051006
#define MEMORY_TEST_ERROR          0x00051003     // uncorrectable memory error
#define MEMORY_TEST_PATTERN        0x5A5A5A5AU

#define SMRAM_CLOSED_CACHEABLE     (EFI_MMRAM_CLOSED | EFI_CACHEABLE)
#define S3_SMRAM_SLICE             0x1000

#pragma pack(push, 1)
// One entry of the memory map, in bytes. Base is the physical address and Address the one the CPU
// uses; they differ only for the legacy segment at its high address. Flag starts at 0 and becomes
// 1 when a PEI memory candidate inside the range fails its test, which bars the range from being
// chosen again.
typedef struct {
  UINT8   Flag;
  UINT64  Base;
  UINT64  Address;
  UINT64  Length;
  UINT32  Kind;
} MEMORY_RANGE;
#pragma pack(pop)

// One flag byte, three 8-byte values and a 4-byte kind give 1 + 24 + 4 = 29, which holds only
// while the structure is packed.
STATIC_ASSERT (sizeof (MEMORY_RANGE) == 29, "MEMORY_RANGE size");

// Adds one entry at the end and advances the count. The map is not sorted or merged here, so
// callers choose the order, and the SMRAM steps rely on the legacy segment coming before TSEG.
STATIC
VOID
AppendRange (
  IN OUT MEMORY_RANGE  *Ranges,
  IN OUT UINT8         *Count,
  IN     UINT64        Base,
  IN     UINT64        Address,
  IN     UINT64        Length,
  IN     UINT32        Kind
  )
{
  // A range beyond the capacity is dropped without an error, so a map that grows past 16 entries
  // would lose its last ones.
  if (*Count >= MEMORY_RANGE_CAPACITY) {
    return;
  }

  MEMORY_RANGE  *R = &Ranges[(*Count)++];
  R->Flag    = 0;
  R->Base    = Base;
  R->Address = Address;
  R->Length  = Length;
  R->Kind    = Kind;
}

/// Rewrites the bases of the host bridge's reserved regions below TSEG.
STATIC
VOID
SetHostBridgeRegionBases (
  IN UINT64  Base,
  IN UINT32  SizeMb
  )
{
  // Without the host bridge's HOB there is nothing to update, and the map itself is unaffected.
  HOST_BRIDGE_DATA_HOB  *Hob = (HOST_BRIDGE_DATA_HOB *)GetFirstGuidHob (&gHostBridgeDataHobGuid);
  if (Hob == NULL) {
    return;
  }

  for (UINT32 i = 0; i < HOST_BRIDGE_RESERVED_REGION_COUNT; i++) {
    HOST_BRIDGE_RESERVED_REGION  *Entry = &Hob->Reserved[i];
    if (Entry->Kind == HOST_BRIDGE_RESERVED_TXT) {
      // The TXT region sits at the top of the reserved block and the PRMRR region at its bottom.
      // With a block of 16 MB at 0x8A000000 and a TXT region of 4 MB, the base is 0x8A000000 +
      // 0x1000000 - 0x400000 = 0x8AC00000.
      Entry->Base = (UINT32)Base + (SizeMb << 20) - ((UINT32)Entry->SizeMb << 20);
    } else if (Entry->Kind == HOST_BRIDGE_RESERVED_PRMRR) {
      Entry->Base = (UINT32)Base;
    }
  }
}

// Turns the memory-map outputs into a list of ranges. Count is the array's capacity on entry and
// the number of ranges on return. It also has two side effects: it rewrites the host bridge's
// region bases and sets the SMRAM enable bit.
STATIC
EFI_STATUS
BuildSystemMemoryMap (
  IN     MEMORY_INIT_DATA  *Data,
  OUT    MEMORY_RANGE      *Ranges,
  IN OUT UINT8             *Count
  )
{
  // InstallPeiMemoryAndHobs ignores this status, so it must keep passing the full capacity;
  // otherwise it would walk entries that were never filled in.
  if (*Count < MEMORY_RANGE_CAPACITY) {
    return EFI_BUFFER_TOO_SMALL;
  }

  MEMORY_INIT_INPUTS   *Inputs  = &Data->Inputs;
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_MAP_OUTPUT    *Map     = &Outputs->MemoryMap;
  // Value 0 means no legacy SMRAM, and 0xA0000 to 0xFFFFF is reserved as a whole. Otherwise the
  // 128 KB at 0xA0000 is SMRAM, seen by the CPU at 0xA0000 if bit 0 is set (values 1 and 3) or at
  // the high address for value 2.
  UINT8                Segment  = Inputs->Config.LegacySegment & 3;
  UINT8                N        = 0;

  AppendRange (Ranges, &N, 0, 0, LEGACY_SEGMENT_BASE, RANGE_USABLE);
  if (Segment == 0) {
    AppendRange (Ranges, &N, LEGACY_SEGMENT_BASE, LEGACY_SEGMENT_BASE, 0x60000, RANGE_RESERVED);
  } else {
    AppendRange (Ranges, &N, LEGACY_SEGMENT_BASE, ((Segment & 1) != 0) ? LEGACY_SEGMENT_BASE : LEGACY_SEGMENT_HIGH,
                 0x20000, RANGE_LEGACY_SMRAM);
  }

  // Low memory starts at 1 MB, so that much is taken off the top address to get a length: a top of
  // 0x88000000 gives 0x87F00000 bytes.
  AppendRange (Ranges, &N, ONE_MB, ONE_MB, (UINT64)Map->LowMemoryTopBytes - ONE_MB, RANGE_USABLE);

  if ((MRC_CALLS (Data)->Platform.MmioRead32 (TXT_DPR_STATUS) & TXT_DPR_PROTECTED) == TXT_DPR_PROTECTED) {
    AppendRange (Ranges, &N, Map->DprTopBytes, Map->DprTopBytes, 0x1000, RANGE_RESERVED_CACHEABLE);
  }

  if (Outputs->TraceEnable != 0) {
    // Trace bases are in megabytes, so 4096 is the 4 GB line. A buffer at or above it gets no
    // range.
    if (Map->Trace2Base < 4096) {
      UINT64  Base = (UINT64)Map->Trace2Base << 20;
      AppendRange (Ranges, &N, Base, Base, (UINT64)Map->Trace2Size << 20, RANGE_RESERVED);
    }

    if (Map->Trace1Base < 4096) {
      UINT64  Base = (UINT64)Map->Trace1Base << 20;
      AppendRange (Ranges, &N, Base, Base, (UINT64)Map->Trace1Size << 20, RANGE_RESERVED);
    }
  }

  // A PRMRR size of zero means there is none; its base is then not used for a range or for the gap
  // below.
  BOOLEAN  HavePrmrr = (BOOLEAN)(Inputs->PrmrrSizeMb != 0);
  UINT64   PrmrrBase = (UINT64)Map->PrmrrBase << 20;
  UINT64   PrmrrEnd  = PrmrrBase + ((UINT64)Inputs->PrmrrSizeMb << 20);
  if (HavePrmrr) {
    AppendRange (Ranges, &N, PrmrrBase, PrmrrBase, PrmrrEnd - PrmrrBase, RANGE_RESERVED_CACHEABLE);
  }

  UINT64  TsegBase = (UINT64)Map->TsegBase << 20;
  // The reserved block ends where TSEG begins, so its base is found by going down from TSEG. With
  // TSEG at 0x8B000000 and 16 MB reserved, it starts at 0x8A000000.
  if (Inputs->HostBridgeReservedMb != 0) {
    UINT64  Size = (UINT64)Inputs->HostBridgeReservedMb << 20;
    UINT64  Base = TsegBase - Size;
    AppendRange (Ranges, &N, Base, Base, Size, RANGE_RESERVED);
    SetHostBridgeRegionBases (Base, Inputs->HostBridgeReservedMb);
    // Memory between the end of PRMRR and the reserved block would otherwise be lost to the
    // system. If PRMRR ends at 0x89000000 and the block starts at 0x8A000000, those 16 MB become a
    // usable range, which may even hold PEI memory since it lies above low memory.
    if (HavePrmrr && (PrmrrEnd != Base) && (PrmrrEnd < Base)) {
      AppendRange (Ranges, &N, PrmrrEnd, PrmrrEnd, Base - PrmrrEnd, RANGE_USABLE);
    }
  }

  if (Inputs->TsegSizeMb != 0) {
    AppendRange (Ranges, &N, TsegBase, TsegBase, (UINT64)Inputs->TsegSizeMb << 20, RANGE_TSEG);
    MEMORY_PLATFORM_CALLBACKS  *Calls   = &MRC_CALLS (Data)->Platform;
    // The register is reached through the PCI Express window of bus 0, device 0, function 0. It is
    // read first so that its other bits keep their values.
    UINT32                     Control = Inputs->PciExpressBase + Calls->GetPciExpressOffset (0, 0, 0, HB_SMRAM_CONTROL);
    Calls->MmioWrite8 (Control, (UINT8)(Calls->MmioRead8 (Control) | HB_SMRAM_GLOBAL_ENABLE));
  }

  if (Outputs->GttSizeMb != 0) {
    UINT64  Base = (UINT64)Map->GttStolenBase << 20;
    AppendRange (Ranges, &N, Base, Base, (UINT64)Outputs->GttSizeMb << 20, RANGE_RESERVED);
  }

  if (Outputs->StolenSizeMb != 0) {
    UINT64  Base = (UINT64)Map->GraphicsStolenBase << 20;
    AppendRange (Ranges, &N, Base, Base, (UINT64)Outputs->StolenSizeMb << 20, RANGE_RESERVED);
  }

  *Count = N;
  return EFI_SUCCESS;
}

/// Writes a pattern at each step of a range, then reads it all back.
STATIC
EFI_STATUS
TestMemoryRange (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT64            Base,
  IN  UINT64            Length,
  IN  UINT32            Level,
  OUT UINT64            *FailingAddress
  )
{
  // Level 0 passes without touching memory, which matters because the test overwrites what it
  // checks. A range reaching past 4 GB also passes untested, because the platform callbacks are
  // given 32-bit addresses.
  if ((Level == 0) || (Length == 0) || (Base + Length > FOUR_GB)) {
    return EFI_SUCCESS;
  }

  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  // Level 3 checks each 4-byte word; other levels check one word in every 256 KB. For 64 MB that
  // is 16,777,216 words against 256.
  UINT64                     Step  = (Level == 3) ? 4 : 0x40000;
  for (UINT64 Address = Base; Address < Base + Length; Address += Step) {
    Calls->MmioWrite32 ((UINT32)Address, MEMORY_TEST_PATTERN);
  }

  for (UINT64 Address = Base; Address < Base + Length; Address += Step) {
    if (Calls->MmioRead32 ((UINT32)Address) != MEMORY_TEST_PATTERN) {
      *FailingAddress = Address;
      return EFI_DEVICE_ERROR;
    }
  }

  return EFI_SUCCESS;
}

/// The memory the next phase wants for its memory types, in bytes (0: none).
STATIC
UINT64
ReadMemoryTypeInfoNeed (
  VOID
  )
{
  // The HOB holds an array of page counts per memory type. A missing HOB counts as no need at all.
  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gEfiMemoryTypeInformationGuid);
  if (Hob == NULL) {
    return 0;
  }

  CONST EFI_MEMORY_TYPE_INFORMATION  *Entry = (CONST EFI_MEMORY_TYPE_INFORMATION *)(Hob + 1);
  // The HOB's length bounds the array, so the loop ends even if the EfiMaxMemoryType terminator is
  // absent. A length of 72 with the 24-byte header and 8-byte entries gives 6 entries.
  UINT32                             Count = (Hob->Header.HobLength - sizeof (*Hob)) / sizeof (*Entry);
  UINT64                             Pages = 0;
  for (UINT32 i = 0; (i < Count) && (Entry[i].Type != EfiMaxMemoryType); i++) {
    Pages += Entry[i].NumberOfPages;
  }

  // Sixteen pages are added as a margin, but not to an empty need. A total of 0x1000 pages becomes
  // 0x1010 pages, or 0x1010000 bytes.
  return (Pages == 0) ? 0 : (Pages + 16) << 12;
}

// Splits the first page off the last SMRAM region for S3 resume. A HOB cannot grow in place, so a
// new one with room for an extra region is built and the old one is disabled. It needs the SMRAM
// HOB from step 9 of InstallPeiMemoryAndHobs to exist already.
STATIC
EFI_STATUS
ReserveS3SmramPage (
  VOID
  )
{
  EFI_HOB_GUID_TYPE  *Old = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gEfiSmmPeiSmramMemoryReserveGuid);
  if (Old == NULL) {
    return EFI_NOT_FOUND;
  }

  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK  *From  = (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)(Old + 1);
  UINT32                          Count = From->NumberOfSmmReservedRegions;
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }

  // The block structure already contains one descriptor, so adding Count more leaves room for
  // Count + 1, the extra one being the remainder of the split region.
  UINTN                           Size = sizeof (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) + Count * sizeof (EFI_SMRAM_DESCRIPTOR);
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK  *To  = (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)BuildGuidHob (&gEfiSmmPeiSmramMemoryReserveGuid,
                                                                                       Size);
  if (To == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (To->Descriptor, From->Descriptor, Count * sizeof (EFI_SMRAM_DESCRIPTOR));

  // The last region gives its first page to S3 resume.
  EFI_SMRAM_DESCRIPTOR  *Slice = &To->Descriptor[Count - 1];
  EFI_SMRAM_DESCRIPTOR  *Rest  = &To->Descriptor[Count];
  *Rest = *Slice;
  // For a last region at 0x8B000000 of 0x800000 bytes, the slice is 0x8B000000 with 0x1000 bytes
  // and the rest starts at 0x8B001000 with 0x7FF000 bytes. Marking the slice allocated tells later
  // phases not to hand it out.
  Slice->PhysicalSize = S3_SMRAM_SLICE;
  Slice->RegionState |= EFI_ALLOCATED;
  Rest->PhysicalStart += S3_SMRAM_SLICE;
  Rest->CpuStart      += S3_SMRAM_SLICE;
  // A region of one page or less leaves an empty remainder instead of a size that wraps below
  // zero.
  Rest->PhysicalSize   = (Rest->PhysicalSize > S3_SMRAM_SLICE) ? Rest->PhysicalSize - S3_SMRAM_SLICE : 0;

  // Regions below 1 MB are not SMRAM the later phases manage.
  UINT32  Kept = 0;
  // The bound includes Count because the split added one entry. Kept never passes i, so entries
  // can be moved down in the same array without overwriting one still to be read.
  for (UINT32 i = 0; i <= Count; i++) {
    EFI_SMRAM_DESCRIPTOR  *D = &To->Descriptor[i];
    // Empty entries are kept whatever their address. If there is no TSEG, the split region is the
    // legacy segment itself; both of its parts fall below 1 MB and the list ends up empty.
    if ((D->PhysicalSize != 0) && (D->PhysicalStart < ONE_MB)) {
      continue;
    }

    To->Descriptor[Kept++] = *D;
  }

  To->NumberOfSmmReservedRegions = Kept;
  // Clearing the old HOB's GUID hides it from searches, so later lookups find the new list. This
  // comes after its descriptors have been copied.
  ZeroMem (&Old->Name, sizeof (EFI_GUID));

  // The slice and its remainder are the last two entries, so the slice is at Kept - 2. With fewer
  // than two entries left there is no slice to publish.
  if (Kept > 1) {
    (VOID)BuildGuidDataHob (&gEfiAcpiVariableGuid, &To->Descriptor[Kept - 2], sizeof (EFI_SMRAM_DESCRIPTOR));
  }

  return EFI_SUCCESS;
}

/// The saved data (and the record published for the next boot) keep
/// where PEI memory lies, for an S3 resume from this boot.
STATIC
VOID
KeepS3PeiMemory (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Base
  )
{
  // The HOB holds its own copy of the saved data, so both copies need the new base. If the HOB is
  // built after this call, it simply copies the record updated here.
  SAVED_TRAINING_DATA  *Records[2] = { &Data->Saved, NULL };
  EFI_HOB_GUID_TYPE    *Hob        = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gSavedTrainingDataHobGuid);
  // A HOB too short for a whole record is left alone, since writing to its fields could run past
  // its end.
  if ((Hob != NULL) && (Hob->Header.HobLength >= sizeof (*Hob) + sizeof (SAVED_TRAINING_DATA))) {
    Records[1] = (SAVED_TRAINING_DATA *)(Hob + 1);
  }

  for (UINT32 i = 0; i < 2; i++) {
    SAVED_TRAINING_DATA  *Record = Records[i];
    if ((Record == NULL) || (Record->Size != SAVED_TRAINING_DATA_SIZE)) {
      continue;
    }

    // The base must be stored before the checksum is computed, so that the checksum matches the
    // record as it will be read on the next boot.
    Record->S3PeiMemoryBase = Base;
    Record->Crc             = ComputeCrc32 ((CONST UINT8 *)Record + SAVED_TRAINING_DATA_CRC_OFFSET,
                                            SAVED_TRAINING_DATA_CRC_LENGTH);
  }
}

// Joins two 32-bit reads, the low half at Register and the high half 4 bytes on; for TOUUD these
// are 0xA8 and 0xAC.
STATIC
UINT64
ReadHostBridge64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Register
  )
{
  return ReadHostBridge32 (Data, Register) | ((UINT64)ReadHostBridge32 (Data, Register + 4) << 32);
}

/// Memory above 4 GB in descriptors of at most 4 GB.
STATIC
VOID
DescribeUpperMemory (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT64   Touud = ReadHostBridge64 (Data, HB_TOUUD) & ADDRESS_MASK_MB;
  UINT64   Tom   = ReadHostBridge64 (Data, HB_TOM) & ADDRESS_MASK_MB;
  BOOLEAN  Half  = (BOOLEAN)((Data->Inputs.Config.Flags & MEMORY_FLAG_HALF_MEMORY) != 0);

  // Nothing is described when TOUUD is at or below 4 GB. A TOUUD of 10 GB gives two descriptors, 4
  // to 8 GB and 8 to 10 GB.
  for (UINT64 Base = FOUR_GB; Base < Touud;) {
    BOOLEAN  Last   = (BOOLEAN)(Touud - Base <= FOUR_GB);
    UINT64   Length = Last ? Touud - Base : FOUR_GB;
    // With half memory asked for, a piece is reserved if it is the last one or ends above half of
    // TOM. With TOM at 16 GB and TOUUD at 18 GB, 4 to 8 GB stays system memory, while 8 to 12, 12
    // to 16 and 16 to 18 GB are reserved.
    if (Half && (Last || (Base + Length > (Tom >> 1)))) {
      BuildResourceDescriptorHob (EFI_RESOURCE_MEMORY_RESERVED, 0, Base, Length);
    } else {
      BuildResourceDescriptorHob (EFI_RESOURCE_SYSTEM_MEMORY, MEMORY_ATTRIBUTES, Base, Length);
    }

    Base += Length;
  }
}

// Runs the numbered steps below in order, since each builds on the ranges and choices of earlier
// ones. An error return can leave resource HOBs already built, so a caller cannot treat a failure
// as having changed nothing.
EFI_STATUS
EFIAPI
InstallPeiMemoryAndHobs (
  IN MEMORY_INIT_DATA        *Data,
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT32                  BootMode,
  IN SA_MISC_EARLY_BLOCK     *SaMisc
  )
{
  MEMORY_RANGE  Ranges[MEMORY_RANGE_CAPACITY];
  UINT8         Count = MEMORY_RANGE_CAPACITY;
  BOOLEAN       S3    = (BOOLEAN)(BootMode == BOOT_ON_S3_RESUME);

  // 1-2. The map; what PEI memory should hold.
  BuildSystemMemoryMap (Data, Ranges, &Count);

  UINT64                 PeiSize  = 0;
  POLICY_BLOCK_TABLE     *Policy  = NULL;
  MEMORY_PLATFORM_BLOCK  *Platform = NULL;
  if (!EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Policy)) &&
      !EFI_ERROR (FindPolicyBlock (Policy, &gMemoryPlatformBlockGuid, (VOID **)&Platform)))
  {
    PeiSize = Platform->PeiMemorySize;
  }

  UINT64  Need = ReadMemoryTypeInfoNeed ();

  // 3-5. The highest usable range below 4 GB that holds it, tested
  // first.  A range whose test fails is marked (its flag) and never holds
  // PEI memory: the next range that fits is taken instead.
  UINT32  Level = (BootMode == BOOT_WITH_FULL_CONFIGURATION) ? 1
                  : (BootMode == BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS) ? 3 : 0;
  // On S3 resume the tested bit is never added and the level is 0, so the memory the OS left is
  // not overwritten by a test. The level is also 0 on a flash update, which preserves the
  // capsules.
  UINT32  Attributes = MEMORY_ATTRIBUTES;
  if (!S3) {
    Attributes |= MEMORY_TESTED;
    PeiServicesReportStatusCode (EFI_PROGRESS_CODE, MEMORY_TEST_PROGRESS, 0, NULL, NULL);
  }

  // A rank the controller's own test found bad may hold any of this
  // memory (the channels and DIMMs interleave): none of it is handed on
  // as tested, for a later phase to test again.
  if (Data->Outputs.MemoryTestFailed != 0) {
    Attributes &= ~MEMORY_TESTED;
    PeiServicesReportStatusCode (EFI_ERROR_CODE, MEMORY_TEST_ERROR, 0, NULL, NULL);
  }

  UINT64  Candidate = 0;
  INT32   Chosen    = -1;
  UINT64  Failing   = 0;
  for (;;) {
    Candidate = 0;
    Chosen    = -1;
    // PEI memory goes at the top of the highest range that fits. Take usable ranges of 1 MB to
    // 0x88000000 and 0x89000000 to 0x8A000000. A size of 64 MB fits only the first and gives
    // 0x84000000; 8 MB first gives 0x87800000, then the second range lies higher and gives
    // 0x89800000.
    for (UINT8 i = 0; i < Count; i++) {
      UINT64  End = Ranges[i].Base + Ranges[i].Length;
      if ((Ranges[i].Kind == RANGE_USABLE) && (Ranges[i].Flag == 0) && (End <= FOUR_GB) && (End != 0xFFFFFFFFULL) &&
          (Ranges[i].Base >= Candidate) && (Ranges[i].Length >= PeiSize))
      {
        Candidate = End - PeiSize;
        Chosen    = i;
      }
    }

    // With nothing chosen the test is skipped. Each failure flags one more range, so the loop ends
    // after at most Count failures.
    if ((Chosen < 0) || !EFI_ERROR (TestMemoryRange (Data, Candidate, PeiSize, Level, &Failing))) {
      break;
    }

    Ranges[Chosen].Flag = 1;
  }

  // No usable range fits (or none passed its test): installing anyway
  // would hand the core memory that is not good DRAM.
  if (!S3 && (Chosen < 0)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // 6. A flash update coalesces the capsules it left in memory.
  PEI_CAPSULE_PPI  *Capsule = NULL;
  // From here a non-null Capsule means there are capsules to handle. If the PPI is missing, the
  // boot goes on without them.
  if (BootMode == BOOT_ON_FLASH_UPDATE) {
    if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiCapsulePpiGuid, 0, NULL, (VOID **)&Capsule))) {
      Capsule = NULL;
    }
  }

  // 7. What PEI memory is.  A memory-type need not below the size is not
  // taken from it (the size would wrap).  On S3 resume PEI memory is the
  // range the board gives, or else the one the boot before installed (its
  // base kept in the saved data, its length from the same size and need;
  // the later phases keep it for the resume, and what lies above it, the
  // memory-type bins, is the OS's); it must be usable DRAM of this map.
  UINT64  PeiBase;
  UINT64  PeiLength;
  if (S3) {
    PeiBase   = SaMisc->S3PeiMemoryBase;
    PeiLength = SaMisc->S3PeiMemorySize;
    if (PeiLength == 0) {
      PeiBase   = Data->Saved.S3PeiMemoryBase;
      // This must match the length worked out on the normal path below, or the resume would claim
      // a different range from the one that boot installed. With a size of 64 MB and a need of 16
      // MB, both give 48 MB.
      PeiLength = (Need < PeiSize) ? PeiSize - Need : PeiSize;
    }

    BOOLEAN  Usable = FALSE;
    for (UINT8 i = 0; i < Count; i++) {
      // The check subtracts instead of adding base and length, so a huge value cannot wrap round
      // and pass; the earlier conditions keep both differences from going negative. For a range at
      // 0x100000 of 0x87F00000 bytes, base 0x84000000 and length 0x3000000 compare 0x83F00000 with
      // 0x84F00000 and fit.
      if ((Ranges[i].Kind == RANGE_USABLE) && (PeiLength != 0) && (PeiBase >= Ranges[i].Base) &&
          (PeiLength <= Ranges[i].Length) && (PeiBase - Ranges[i].Base <= Ranges[i].Length - PeiLength))
      {
        Usable = TRUE;
      }
    }

    if (!Usable) {
      return EFI_NOT_FOUND;
    }
  } else {
    PeiBase   = Candidate;
    PeiLength = (Need < PeiSize) ? PeiSize - Need : PeiSize;
    // The descriptor covers the full size, including the top part left out of PEI memory for the
    // memory types. The chosen range is shortened by the same amount in step 8, so no memory is
    // described twice.
    BuildResourceDescriptorHob (EFI_RESOURCE_SYSTEM_MEMORY, Attributes, Candidate, PeiSize);
    // The base fits in 32 bits because candidates come from ranges that end at or below 4 GB.
    KeepS3PeiMemory (Data, (UINT32)Candidate);
  }

  // 8. Every range of the map.
  EFI_SMRAM_DESCRIPTOR  Smram[MEMORY_RANGE_CAPACITY];
  UINT32                SmramCount   = 0;
  UINT64                CapsuleBase  = 0;
  UINT64                CapsuleSize  = 0;
  for (UINT8 i = 0; i < Count; i++) {
    MEMORY_RANGE  *R = &Ranges[i];
    if (R->Kind == RANGE_USABLE) {
      UINT64  Length = R->Length;
      // PEI memory was taken from the top of the range, so shortening the length is enough and the
      // base stays. On S3 resume nothing was carved out and the range is reported whole.
      if (!S3 && (i == Chosen)) {
        Length -= PeiSize;
      }

      // A range that fails its test (or held a PEI candidate that failed)
      // is handed on as untested memory, for a later phase to test.
      UINT32  RangeAttributes = Attributes;
      if ((R->Flag != 0) || EFI_ERROR (TestMemoryRange (Data, R->Base, Length, Level, &Failing))) {
        RangeAttributes &= ~MEMORY_TESTED;
      }

      BuildResourceDescriptorHob (EFI_RESOURCE_SYSTEM_MEMORY, RangeAttributes, R->Base, Length);
      // Capsules get the largest usable range below 4 GB, measured after PEI memory is taken out,
      // so the two cannot overlap. On equal sizes the range that holds PEI memory wins.
      if ((Capsule != NULL) && (R->Base + Length <= FOUR_GB) &&
          ((Length > CapsuleSize) || ((Length == CapsuleSize) && (i == Chosen))))
      {
        CapsuleBase = R->Base;
        CapsuleSize = Length;
      }

      continue;
    }

    BuildResourceDescriptorHob (EFI_RESOURCE_MEMORY_RESERVED,
                                (R->Kind == RANGE_RESERVED_CACHEABLE) ? Attributes : 0, R->Base, R->Length);
    // The legacy segment is listed as SMRAM only when the CPU sees it at the high address. At its
    // ordinary address it is reported as reserved memory and nothing more.
    if (((R->Kind == RANGE_TSEG) || (R->Kind == RANGE_LEGACY_SMRAM)) && (R->Address != LEGACY_SEGMENT_BASE)) {
      EFI_SMRAM_DESCRIPTOR  *D = &Smram[SmramCount++];
      UINT32                TsegMb = Data->Inputs.TsegSizeMb;
      UINT32                DprMb  = Data->Inputs.DprSizeMb;
      D->PhysicalStart = R->Base;
      D->CpuStart      = R->Address;
      // DPR is taken off the size of TSEG: 8 MB of TSEG with 4 MB of DPR leaves 4 MB, and a DPR as
      // large as TSEG leaves 0. The legacy segment keeps its own length.
      D->PhysicalSize  = (R->Base < ONE_MB) ? R->Length : (UINT64)((TsegMb > DprMb) ? TsegMb - DprMb : 0) << 20;
      D->RegionState   = (R->Kind == RANGE_TSEG) ? SMRAM_CLOSED_CACHEABLE : EFI_MMRAM_CLOSED;
    }
  }

  // 9. SMRAM for the later phases.
  UINTN                           BlockSize = sizeof (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) +
                                              ((SmramCount > 1) ? SmramCount - 1 : 0) * sizeof (EFI_SMRAM_DESCRIPTOR);
  // The HOB is built even with no SMRAM regions, with a count of 0 that makes ReserveS3SmramPage
  // stop early. The structure already holds one descriptor, so room is added only from the second
  // on.
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK  *Block    = (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)BuildGuidHob (
                                                                                  &gEfiSmmPeiSmramMemoryReserveGuid,
                                                                                  BlockSize);
  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  ZeroMem (Block, BlockSize);
  Block->NumberOfSmmReservedRegions = SmramCount;
  CopyMem (Block->Descriptor, Smram, SmramCount * sizeof (EFI_SMRAM_DESCRIPTOR));

  // 10. Memory above 4 GB.
  DescribeUpperMemory (Data);

  // 11-13. Capsules, PEI memory, the capsules' new home.
  if ((Capsule != NULL) && !S3 && (CapsuleSize != 0)) {
    VOID   *Base = (VOID *)(UINTN)CapsuleBase;
    UINTN  Size  = (UINTN)CapsuleSize;
    // If the capsules cannot be coalesced, clearing the pointer also skips CreateState below, and
    // the boot continues without them.
    if (EFI_ERROR (Capsule->Coalesce ((EFI_PEI_SERVICES **)PeiServices, &Base, &Size))) {
      Capsule = NULL;
    }
  }

  EFI_STATUS  Status = PeiServicesInstallPeiMemory (PeiBase, PeiLength);
  // A failure here leaves before the SMRAM split, so the SMRAM HOB keeps its undivided regions.
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Capsule != NULL) && !S3) {
    Capsule->CreateState ((EFI_PEI_SERVICES **)PeiServices, (VOID *)(UINTN)CapsuleBase, (UINTN)CapsuleSize);
  }

  // 14. The S3 slice of SMRAM.
  (VOID)ReserveS3SmramPage ();
  // The result of the SMRAM split is dropped, so a system without SMRAM still counts as installed.
  return EFI_SUCCESS;
}

// Publishes a copy of the saved training data for a later phase to store. KeepS3PeiMemory finds
// this HOB by its GUID and updates it if it is already there.
VOID
EFIAPI
BuildSavedDataHob (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Size = Data->Saved.Size;
  // An unset or oversized length falls back to the full record, so the copy never reads beyond the
  // saved data.
  if ((Size == 0) || (Size > SAVED_TRAINING_DATA_SIZE)) {
    Size = SAVED_TRAINING_DATA_SIZE;
  }

  (VOID)BuildGuidDataHob (&gSavedTrainingDataHobGuid, &Data->Saved, Size);
}

// Fills one DIMM slot of the memory map HOB from the saved training data, taking the part number
// from the SPD bytes in the inputs.
STATIC
VOID
FillDimmEntry (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Channel,
  IN  UINT8             Dimm,
  OUT MEMORY_MAP_DIMM_ENTRY *Entry
  )
{
  CONST SAVED_CHANNEL      *Saved    = &Data->Saved.Channel[Channel];
  CONST DIMM_OUTPUT        *Out      = &Saved->Dimm[Dimm];
  CONST DIMM_SPD_IDENTITY  *Identity = &Saved->Identity[Dimm];

  Entry->Status = (UINT8)Out->Status;
  Entry->Index  = Dimm;
  Entry->SizeMb = Out->SizeMb;
  // An empty slot keeps just its status, index and size. The remaining fields stay zero because
  // BuildMemoryInfoHob clears the whole HOB first.
  if ((Out->Status != DIMM_STATUS_PRESENT) || (Out->SizeMb == 0)) {
    return;
  }

  CONST UINT8  *Spd = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
  // The first identity byte is the low one: 0x12 followed by 0x34 gives 0x3412.
  Entry->Manufacturer = (UINT16)(Identity->Identity[0] | (Identity->Identity[1] << 8));
  if (Out->DramType == DRAM_TYPE_DDR3) {
    // A DDR3 part number is 18 bytes (SPD 128-145, the end of the identity
    // the saved data keeps); the revision code after it is not read on
    // fast and warm boots, so the field's last two bytes stay zero on
    // every boot.
    ZeroMem (Entry->PartNumber, sizeof (Entry->PartNumber));
    CopyMem (Entry->PartNumber, &Spd[SPD_DDR3_PART_NUMBER_OFFSET], SPD_DDR3_PART_NUMBER_LENGTH);
  } else {
    // The part number starts at SPD byte 329 on DDR4 and at byte 128 on the other types that reach
    // this branch, and it fills the whole field.
    CopyMem (Entry->PartNumber, &Spd[(Out->DramType == DRAM_TYPE_DDR4) ? 329 : 128], sizeof (Entry->PartNumber));
  }
  Entry->RankCount  = Out->RankCount;
  Entry->MemoryType = Identity->MemoryType;
  Entry->ModuleType = Identity->ModuleType;
  Entry->BusWidth   = Identity->BusWidth;
  CopyMem (Entry->Identity, Identity->Identity, sizeof (Entry->Identity));
}

// Gathers results from the outputs, the inputs and the saved data into one HOB. If the HOB cannot
// be built, the function returns without reporting it, so readers must cope with its absence.
VOID
EFIAPI
BuildMemoryInfoHob (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_MAP_INFO  *Info = (MEMORY_MAP_INFO *)BuildGuidHob (&gMemoryMapInfoHobGuid, sizeof (MEMORY_MAP_INFO));
  if (Info == NULL) {
    return;
  }

  SAVED_TRAINING_DATA  *Saved   = &Data->Saved;
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  // HOB memory is not cleared when it is allocated, and FillDimmEntry relies on zeros for empty
  // slots.
  ZeroMem (Info, sizeof (*Info));
  Info->Revision        = 1;
  Info->DramType        = (UINT8)Outputs->DramType;
  Info->DataRateCeiling = (UINT16)Outputs->DataRateCeiling;
  Info->DataRate        = (UINT16)Outputs->DataRate;
  Info->EccType         = (Outputs->EccEnabled != 0) ? 5 : 3;
  CopyMem (Info->Version, Outputs->Version, sizeof (Info->Version));
  Info->EccEnabled      = Outputs->EccEnabled;
  Info->Profile         = Data->Inputs.Config.MemoryProfile;
  Info->TotalMb         = Outputs->MemoryMap.Tom;
  Info->XmpTck[0]       = Outputs->XmpTck[0];
  Info->XmpTck[1]       = Outputs->XmpTck[1];
  Info->XmpProfileBits  = Saved->XmpProfileBits;
  Info->ClockRatio      = Saved->ClockRatio;
  Info->RefClockSelector = (UINT8)Saved->RefClockSelector;
  for (UINT32 p = 0; p < MAX_PROFILE; p++) {
    Info->Vdd[p] = Outputs->Vdd[p];
  }

  Info->ControllerStatus = (UINT8)Saved->ControllerStatus;
  Info->DeviceId         = Outputs->Controller.DeviceId;
  Info->RevisionId       = Outputs->Controller.Revision;
  Info->ChannelCount     = Saved->ChannelCount;
  // Absent channels and DIMMs are written too, so an entry's position always equals its channel
  // and slot number.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    MEMORY_MAP_CHANNEL_ENTRY  *Entry = &Info->Channel[Channel];
    SAVED_CHANNEL             *Ch    = &Saved->Channel[Channel];
    Entry->Status    = (UINT8)Ch->Status;
    Entry->Index     = Channel;
    Entry->DimmCount = (UINT8)Ch->DimmCount;
    CopyMem (Entry->Timing, Ch->Timing, sizeof (Entry->Timing));
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      FillDimmEntry (Data, Channel, Dimm, &Entry->Dimm[Dimm]);
      if ((Ch->Dimm[Dimm].Status == DIMM_STATUS_PRESENT) && (Ch->Dimm[Dimm].SizeMb != 0)) {
        // The low three bits of the bus width are a power of two above 8 bits: 0x0B masks to 3 and
        // gives 8 << 3 = 64. If DIMMs differ, the last populated one sets the value.
        Info->DataWidth = (UINT16)(8U << (Ch->Identity[Dimm].BusWidth & 7));
      }
    }
  }

  CopyMem (Info->TurnaroundMax, Outputs->TurnaroundMax, sizeof (Info->TurnaroundMax));
}

// Fills a HOB the caller has already built. The caller must pass a GUID HOB with room for a whole
// MEMORY_INIT_INFO, as neither the pointer nor the length is checked, and fields not set here keep
// what they held.
VOID
EFIAPI
FillMemoryInitInfoHob (
  IN MEMORY_INIT_DATA  *Data,
  IN VOID              *Hob
  )
{
  // The data starts straight after the GUID HOB header, which the + 1 steps over.
  MEMORY_INIT_INFO  *Info = (MEMORY_INIT_INFO *)((EFI_HOB_GUID_TYPE *)Hob + 1);
  MEMORY_MAP_OUTPUT *Map  = &Data->Outputs.MemoryMap;

  Info->Revision      = 2;
  Info->BootType      = Data->Inputs.BootType;
  Info->TsegSizeMb    = Data->Inputs.TsegSizeMb;
  // The bases copied here are in megabytes, the unit BuildSystemMemoryMap shifts left by 20 to get
  // bytes.
  Info->TsegBaseMb    = Map->TsegBase;
  Info->PrmrrSizeMb   = Data->Inputs.PrmrrSizeMb;
  Info->PrmrrBaseMb   = Map->PrmrrBase;
  Info->GttBaseMb     = Map->GttStolenBase;
  Info->MmioSizeMb    = Data->Inputs.MmioSizeMb;
  Info->PciExpressBase = Data->Inputs.PciExpressBase;
}

VOID
EFIAPI
BuildDimmInfoHob (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The length constant counts the HOB header, which BuildGuidHob adds by itself, so it is taken
  // off here.
  UINT8  *Bytes = (UINT8 *)BuildGuidHob (&gDimmInfoHobGuid, DIMM_INFO_HOB_LENGTH - sizeof (EFI_HOB_GUID_TYPE));
  if (Bytes == NULL) {
    return;
  }

  // Writes two bytes per slot, channel by channel, at offset 2 * (Channel * MAX_DIMM + Dimm).
  // Empty slots are written as well, so readers can find a DIMM by position alone; the data length
  // must cover 2 * MAX_CHANNEL * MAX_DIMM bytes.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      CONST DIMM_SPD_IDENTITY  *Identity = &Data->Saved.Channel[Channel].Identity[Dimm];
      *Bytes++ = Identity->MinimumTck;
      *Bytes++ = Identity->Voltage;
    }
  }
}
