/** @file
  Processor and cache description records built at the end of PEI: one
  CACHE_INFO_HOB per cache and one PROCESSOR_INFO_HOB per package, from
  CPUID, the core/thread count MSR and the performance status MSR.
**/
#include "SiliconInitPostMemPeiImpl.h"

#include <Guid/ProcessorInfoHobs.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SiliconSupportLib.h>

#define MSR_IA32_PERF_STATUS        0x198
#define BRAND_STRING_BYTES          48
// Holds the 48 brand bytes, a terminator and spare room. Even if the brand is all spaces and the
// text pointer ends at offset 48, comparing the longest prefix (20 characters) stays inside the
// buffer.
#define BRAND_BUFFER_BYTES          80
// Used both when sizing and when copying strings, so the two passes of BuildRecordHob agree on
// each length.
#define RECORD_STRING_MAX           200
#define CACHE_LEAF                  4
#define CACHE_RECORDS_MAX           4

// CPUID leaf 4 cache types.
#define CPUID_CACHE_NULL            0
#define CPUID_CACHE_DATA            1
#define CPUID_CACHE_INSTRUCTION     2
#define CPUID_CACHE_UNIFIED         3

#define PROCESSOR_FAMILY_OTHER      1

// Prefix is compared without its terminator, so an entry matches every brand string that begins
// with it, and the first match wins.
typedef struct {
  CHAR8   Prefix[48];
  UINT16  Family;
} BRAND_FAMILY_ENTRY;

// Tried in order; the lower-case "m" parts come before "M" on purpose.
STATIC CONST BRAND_FAMILY_ENTRY  mBrandFamilies[] = {
  { "Intel(R) Core(TM) i7", 198 },
  { "Intel(R) Core(TM) i5", 205 },
  { "Intel(R) Core(TM) i3", 206 },
  { "Intel(R) Core(TM) m3", 45 },
  { "Intel(R) Core(TM) m5", 46 },
  { "Intel(R) Core(TM) m7", 47 },
  { "Intel(R) Core(TM) M", 44 },
  { "Intel(R) Pentium(R)", 11 },
  { "Intel(R) Celeron(R)", 15 },
  { "Intel(R) Atom(TM)", 43 },
  { "Intel(R) Xeon(R)", 179 },
};

// One cache as decoded from CPUID leaf 4. Type keeps the raw CPUID code, and SizeKb is the size of
// a single cache, before any multiplication by the number of cores.
typedef struct {
  UINT8   Level;
  UINT8   Type;
  UINT32  Ways;
  UINT32  SizeKb;
} CACHE_DESCRIPTION;

// Callers compare the result with the leaf they need, because a leaf above the maximum does not
// return meaningful data.
STATIC
UINT32
HighestExtendedLeaf (
  VOID
  )
{
  UINT32  Eax = 0;
  AsmCpuid (0x80000000, &Eax, NULL, NULL, NULL);
  return Eax;
}

/// Fills the 80-byte buffer *Brand points at with the brand string, moves
/// *Brand past its leading spaces and returns the family code.  Without the
/// brand leaves *Brand becomes NULL and the code is "other".
STATIC
UINT16
ReadBrandStringAndFamily (
  IN OUT CHAR8  **Brand
  )
{
  if (HighestExtendedLeaf () < 0x80000004) {
    *Brand = NULL;
    return PROCESSOR_FAMILY_OTHER;
  }

  CHAR8  *Text = *Brand;
  // Three leaves of four 4-byte registers give 3 x 16 = 48 bytes, stored in the order EAX, EBX,
  // ECX, EDX.
  for (UINT32 Leaf = 0; Leaf < 3; Leaf++) {
    UINT32  Regs[4];
    AsmCpuid (0x80000002 + Leaf, &Regs[0], &Regs[1], &Regs[2], &Regs[3]);
    CopyMem (Text + Leaf * sizeof (Regs), Regs, sizeof (Regs));
  }

  // The processor may fill all 48 bytes, so the terminator is placed behind them. It also stops
  // the space-skipping loop when the string is blank.
  Text[BRAND_STRING_BYTES] = '\0';
  while (*Text == ' ') {
    Text++;
  }

  *Brand = Text;

  for (CONST BRAND_FAMILY_ENTRY &Entry : mBrandFamilies) {
    UINTN  Length = AsciiStrLen (Entry.Prefix);
    if (CompareMem (Text, Entry.Prefix, Length) == 0) {
      return Entry.Family;
    }
  }

  return PROCESSOR_FAMILY_OTHER;
}

// Combines CPUID feature bits with the topology counts. The feature bits tell what the processor
// supports, not what firmware has enabled.
STATIC
UINT16
GetProcessorCharacteristics (
  VOID
  )
{
  UINT32  MaxExtended = HighestExtendedLeaf ();
  UINT32  ExtendedEdx = 0;
  // ExtendedEdx stays 0 when the leaf does not exist, so the bits drawn from it are left clear.
  if (MaxExtended >= 0x80000001) {
    AsmCpuid (0x80000001, NULL, NULL, NULL, &ExtendedEdx);
  }

  UINT32  Ecx1 = 0;
  AsmCpuid (1, NULL, NULL, &Ecx1, NULL);

  UINT16  ThreadsPerCore = 0;
  UINT16  Cores          = 0;
  ReadTopologyCounts (&ThreadsPerCore, &Cores);

  UINT16  Characteristics = 0;
  if ((MaxExtended >= 0x80000001) && ((ExtendedEdx & BIT29) != 0)) {
    Characteristics |= BIT2;              // 64-bit capable
  }

  if (Cores > 1) {
    Characteristics |= BIT3;              // multi-core
  }

  if (ThreadsPerCore > 1) {
    Characteristics |= BIT4;              // hardware threads
  }

  if ((MaxExtended > 0x80000001) && ((ExtendedEdx & BIT20) != 0)) {
    Characteristics |= BIT5;              // execute protection
  }

  if ((Ecx1 & BIT5) != 0) {
    Characteristics |= BIT6;              // virtualisation
  }

  if ((Ecx1 & BIT7) != 0) {
    Characteristics |= BIT7;              // power/performance control
  }

  return Characteristics;
}

/// Builds a HOB holding Record followed by the string set of Strings.
STATIC
VOID
BuildRecordHob (
  IN CONST VOID         *Record,
  IN UINTN              RecordSize,
  IN CONST CHAR8 *CONST *Strings,
  IN UINTN              StringCount,
  IN CONST EFI_GUID     *Guid
  )
{
  // The first pass sizes the buffer and the second fills it, so both must skip the same strings.
  // NULL and empty strings take no place in the set, which moves later strings up one number;
  // records refer to strings by that number, counted from 1.
  UINTN  Size  = RecordSize;
  UINTN  Added = 0;
  for (UINTN Index = 0; Index < StringCount; Index++) {
    if ((Strings[Index] != NULL) && (Strings[Index][0] != '\0')) {
      Size += AsciiStrnLenS (Strings[Index], RECORD_STRING_MAX) + 1;
      Added++;
    }
  }

  // The set ends with one extra NUL, or consists of two NULs when it has no strings. "L1 Cache"
  // alone therefore adds 8 + 1 + 1 = 10 bytes to the record.
  Size += (Added == 0) ? 2 : 1;

  // The zeroed memory supplies all the terminators, so the copy loop writes only characters. If
  // the allocation fails, the record is left out and the caller is not told.
  UINT8  *Buffer = (UINT8 *)AllocateZeroPool (Size);
  if (Buffer == NULL) {
    return;
  }

  CopyMem (Buffer, Record, RecordSize);
  UINTN  At = RecordSize;
  for (UINTN Index = 0; Index < StringCount; Index++) {
    if ((Strings[Index] == NULL) || (Strings[Index][0] == '\0')) {
      continue;
    }

    UINTN  Length = AsciiStrnLenS (Strings[Index], RECORD_STRING_MAX);
    if (Length + 1 > Size - At) {
      Length = Size - At - 1;
    }

    CopyMem (Buffer + At, Strings[Index], Length);
    At += Length + 1;                     // the NUL is already there
  }

  BuildGuidDataHob (Guid, Buffer, Size);
}

/// A size in KB in the record's encoding: 64 KB units with bit 15 set from
/// 0x8000 KB on.
STATIC
UINT16
EncodeCacheSize (
  IN UINT32  SizeKb
  )
{
  // 0x8000 KB (32 MB) becomes 0x200 units and is stored as 0x8200; 256 KB is stored as plain 256.
  // Large sizes are rounded down to a multiple of 64 KB.
  if (SizeKb >= 0x8000) {
    return (UINT16)((SizeKb >> 6) + 0x8000);
  }

  return (UINT16)SizeKb;
}

// The answer follows from the cache level alone; nothing is read from the processor.
STATIC
UINT8
CacheErrorCorrection (
  IN UINT8  Level
  )
{
  switch (Level) {
    case 1:  return 4;                    // parity
    case 2:  return 5;                    // single-bit ECC
    case 3:  return 6;                    // multi-bit ECC
    default: return 2;                    // unknown
  }
}

// The record's codes differ from CPUID's: data is 1 in CPUID and 4 here, instruction is 2 there
// and 3 here. The raw type must not be stored directly.
STATIC
UINT8
SystemCacheType (
  IN UINT8  CpuidType
  )
{
  switch (CpuidType) {
    case CPUID_CACHE_NULL:        return 2;
    case CPUID_CACHE_DATA:        return 4;
    case CPUID_CACHE_INSTRUCTION: return 3;
    case CPUID_CACHE_UNIFIED:     return 5;
    default:                      return 1;
  }
}

// The codes do not rise with the number of ways (12 gives 9, 16 gives 8), so they need a table.
// Counts without an entry, such as 20, give 1.
STATIC
UINT8
CacheAssociativity (
  IN UINT32  Ways
  )
{
  switch (Ways) {
    case 2:  return 4;
    case 4:  return 5;
    case 8:  return 7;
    case 12: return 9;
    case 16: return 8;
    case 24: return 0xA;
    case 32: return 0xB;
    case 48: return 0xC;
    case 64: return 0xD;
    default: return 1;
  }
}

STATIC CONST CHAR8 *
CacheName (
  IN UINT8  Level
  )
{
  switch (Level) {
    case 1:  return "L1 Cache";
    case 2:  return "L2 Cache";
    case 3:  return "L3 Cache";
    default: return "Unknown";
  }
}

// Gathers the caches first and builds the HOBs afterwards, because merging the first-level pair
// changes both the number of records and where they start.
STATIC
VOID
BuildCacheRecords (
  IN UINT16  PackageIndex
  )
{
  CACHE_DESCRIPTION  Caches[CACHE_RECORDS_MAX];
  UINTN              Count = 0;

  ZeroMem (Caches, sizeof (Caches));
  for (UINT32 SubLeaf = 0; ; SubLeaf++) {
    UINT32  Eax, Ebx, Ecx;
    AsmCpuidEx (CACHE_LEAF, SubLeaf, &Eax, &Ebx, &Ecx, NULL);
    UINT8  Type = (UINT8)(Eax & 0x1F);
    if (Type == CPUID_CACHE_NULL) {
      break;
    }

    if (Count < CACHE_RECORDS_MAX) {
      // CPUID reports each of these fields minus one. With 8 ways, 1 partition, 64-byte lines and
      // 64 sets the product is 32,768 bytes, or 32 KB. The 64-bit types keep large products from
      // wrapping at 4 GB before the division.
      UINT64  Ways       = ((Ebx >> 22) & 0x3FF) + 1;
      UINT64  Partitions = ((Ebx >> 12) & 0x3FF) + 1;
      UINT64  LineSize   = (Ebx & 0xFFF) + 1;
      UINT64  Sets       = (UINT64)Ecx + 1;
      Caches[Count].Level  = (UINT8)((Eax >> 5) & 7);
      Caches[Count].Type   = Type;
      Caches[Count].Ways   = (UINT32)Ways;
      Caches[Count].SizeKb = (UINT32)((Ways * Partitions * LineSize * Sets) / 1024);
    }

    // Count goes on to 5 when there is a fifth cache, although only four are stored. The test for
    // exactly 4 below then fails, and the record loop needs its own bounds check.
    Count++;
    if (Count > CACHE_RECORDS_MAX) {
      break;
    }
  }

  //
  // Separate first-level data and instruction caches of one shape are
  // described as one unified first-level cache.
  //
  UINTN  First = 0;
  if ((Count == 4) && (Caches[0].Level == 1) && (Caches[1].Level == 1) && (Caches[0].Ways == Caches[1].Ways) &&
      (Caches[0].SizeKb == Caches[1].SizeKb) &&
      (((Caches[0].Type == CPUID_CACHE_DATA) && (Caches[1].Type == CPUID_CACHE_INSTRUCTION)) ||
       ((Caches[0].Type == CPUID_CACHE_INSTRUCTION) && (Caches[1].Type == CPUID_CACHE_DATA))))
  {
    // The merged cache replaces slot 1 and First skips slot 0, so slots 1 to 3 are reported. Two
    // 32 KB caches become one of 64 KB, while the way count stays that of a single cache.
    Caches[1].Type    = CPUID_CACHE_UNIFIED;
    Caches[1].SizeKb += Caches[0].SizeKb;
    Count             = 3;
    First             = 1;
  }

  // The two counts come from different sources: the topology count gives the maximum cache size
  // and the enabled count the installed size.
  UINT16  TopologyCores = 0;
  UINT16  EnabledCores  = 0;
  ReadTopologyCounts (NULL, &TopologyCores);
  ReadCoreThreadCount (&EnabledCores, NULL, NULL);

  for (UINTN Record = 0; Record < Count; Record++) {
    UINTN  Index = Record + First;
    if ((Index >= CACHE_RECORDS_MAX) || (Caches[Index].Level == 0)) {
      break;
    }

    CONST CACHE_DESCRIPTION  &Cache = Caches[Index];
    UINT32                   Maximum   = Cache.SizeKb;
    UINT32                   Installed = Cache.SizeKb;
    // Levels 1 and 2 are counted once per core, higher levels once per package. A 256 KB
    // second-level cache with 4 topology cores and 2 enabled ones gives a maximum of 1,024 KB and
    // 512 KB installed.
    if (Cache.Level <= 2) {
      Maximum   = Cache.SizeKb * TopologyCores;
      Installed = Cache.SizeKb * EnabledCores;
    }

    CACHE_INFO_RECORD  Info;
    ZeroMem (&Info, sizeof (Info));
    Info.PackageIndex      = PackageIndex;
    Info.CacheCount        = (UINT16)Count;
    // A string number, not text: it points at the single string passed to BuildRecordHob below.
    Info.Name              = 1;
    // The low three bits hold the level counted from zero, so a third-level cache gives 0x182.
    // Level 0 has already ended the loop, so the subtraction cannot go below zero.
    Info.Configuration     = (UINT16)(((Cache.Level - 1) & 7) | 0x180);
    Info.MaximumSize       = EncodeCacheSize (Maximum);
    Info.InstalledSize     = EncodeCacheSize (Installed);
    Info.SupportedSramType = 0x20;
    Info.CurrentSramType   = 0x20;
    Info.Speed             = 0;
    Info.ErrorCorrection   = CacheErrorCorrection (Cache.Level);
    Info.SystemCacheType   = SystemCacheType (Cache.Type);
    Info.Associativity     = CacheAssociativity (Cache.Ways);

    CONST CHAR8  *Name = CacheName (Cache.Level);
    BuildRecordHob (&Info, sizeof (Info), &Name, 1, &gCacheInfoHobGuid);
  }
}

STATIC
UINT8
UpgradeCode (
  VOID
  )
{
  switch (ClassifyCpuSku ()) {
    case CPU_SKU_CLASS_U:       return 0x33;
    case CPU_SKU_CLASS_DESKTOP: return 0x32;
    case CPU_SKU_CLASS_Y:       return 0x35;
    case CPU_SKU_CLASS_H:       return 0x34;
    default:                    return 1;
  }
}

STATIC
VOID
BuildProcessorRecord (
  IN UINT16  PackageCount,
  IN UINT16  PackageIndex
  )
{
  CHAR8   BrandBuffer[BRAND_BUFFER_BYTES];
  // ReadBrandStringAndFamily moves this pointer within BrandBuffer or sets it to NULL. The buffer
  // must therefore stay alive until BuildRecordHob has copied the string.
  CHAR8   *Brand = BrandBuffer;
  ZeroMem (BrandBuffer, sizeof (BrandBuffer));
  UINT16  Family = ReadBrandStringAndFamily (&Brand);

  UINT32  Signature, FeatureFlags;
  AsmCpuid (1, &Signature, NULL, NULL, &FeatureFlags);

  UINT64  PerfStatus = AsmReadMsr64 (MSR_IA32_PERF_STATUS);
  UINT32  VoltageRaw = (UINT32)((PerfStatus >> 32) & 0xFFFF);

  UINT16  TopologyCores  = 0;
  UINT16  EnabledCores   = 0;
  UINT16  ThreadsPerCore = 0;
  ReadTopologyCounts (NULL, &TopologyCores);
  ReadCoreThreadCount (&EnabledCores, &ThreadsPerCore, NULL);

  PROCESSOR_INFO_RECORD  Info;
  ZeroMem (&Info, sizeof (Info));
  Info.PackageCount     = PackageCount;
  Info.PackageIndex     = PackageIndex;
  Info.ProcessorType    = 3;
  Info.ProcessorFamily  = Family;
  Info.Manufacturer     = 1;
  Info.Signature        = Signature;
  Info.FeatureFlags     = FeatureFlags;
  Info.Version          = 2;
  // The raw voltage is in units of 1/8192 V, so multiplying by 10 and shifting by 13 gives tenths
  // of a volt. 0x2000 (1.0 V) gives 10, stored as 0x8A. Even 0xFFFF gives only 79, so bit 7 stays
  // free for the flag.
  Info.Voltage          = (UINT8)(0x80 | ((VoltageRaw * 10) >> 13));
  Info.ExternalClockMhz = 100;
  // Bits 8 to 15 hold the current ratio to the 100 MHz clock: 0x22 (34) gives 3,400 MHz. The
  // largest ratio, 255, gives 25,500, which still fits 16 bits.
  Info.CurrentSpeedMhz  = (UINT16)(((PerfStatus >> 8) & 0xFF) * 100);
  Info.Status           = 0x41;           // populated, enabled
  Info.Upgrade          = UpgradeCode ();
  Info.CoreCount        = TopologyCores;
  Info.EnabledCoreCount = EnabledCores;
  // Counts the threads of the enabled cores only, so it can be lower than CoreCount would suggest.
  Info.ThreadCount      = (UINT16)(EnabledCores * ThreadsPerCore);
  Info.Characteristics  = GetProcessorCharacteristics ();

  // The order fixes the string numbers: Manufacturer is 1 and Version is 2. The fallback text
  // keeps string 2 present when the brand leaves are missing.
  CONST CHAR8  *Strings[2] = {
    "Intel(R) Corporation",
    (Brand != NULL) ? Brand : "CPU Brand String Not Supported"
  };
  BuildRecordHob (&Info, sizeof (Info), Strings, 2, &gProcessorInfoHobGuid);
}

VOID
EFIAPI
BuildProcessorInfoRecords (
  VOID
  )
{
  // Starts at 0, so no records are built if the count is not filled in. CPUID and the MSR are read
  // on the processor running this code in every pass, so the passes differ in the package index,
  // not in which package is measured.
  UINT16  Packages = 0;
  ReadCoreThreadCount (NULL, NULL, &Packages);
  for (UINT16 Index = 0; Index < Packages; Index++) {
    BuildCacheRecords (Index);
    BuildProcessorRecord (Packages, Index);
  }
}
