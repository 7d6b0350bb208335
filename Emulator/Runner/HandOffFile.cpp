/** @file
  The hand-off file: writer, checked reader and the decoded listing.
**/
#include <HandOffFile.h>
#include <HostFile.h>

#include <Guid/BoardInfoHob.h>
#include <Guid/ChipsetSettingsHob.h>
#include <Guid/CpuPostMemHobs.h>
#include <Guid/HostBridgeHobs.h>
#include <Guid/HsioVersionHob.h>
#include <Guid/MemoryInitHobs.h>
#include <Guid/PostMemPolicyHobs.h>
#include <Guid/ProcessorInfoHobs.h>
#include <Guid/SettingsStoreHobs.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Guid/StorageRemapHob.h>
#include <Guid/TxtInfoHob.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace runner {

namespace {

// The file layout is this eight-byte mark, the version at offset 8, the list's length at offset 12
// and the HOB list from offset 16 on. The array has no terminating NUL, so it must be copied and
// compared by sizeof, not by string functions.
const char      kMagic[8]   = { 'F', 'W', 'H', 'O', 'B', 'S', '0', '1' };
constexpr uint32_t kVersion = 1;
// 16 MiB, or 16,777,216 bytes. The reading side applies it twice: to the file size before loading
// and to the length field afterwards.
constexpr size_t   kMaxList = 16u << 20;

// Shifting the value out byte by byte fixes the file's order as little-endian whatever the host's
// own order is: 1 becomes 01 00 00 00. GetU32 is the inverse, and the two must change together.
void PutU32 (std::string &Out, uint32_t Value)
{
  for (int i = 0; i < 4; i++) {
    Out.push_back ((char)(Value >> (8 * i)));
  }
}

uint32_t GetU32 (const uint8_t *At)
{
  // Each byte is widened before its shift. Left as a promoted signed int, a top byte of 0x80 or
  // more shifted by 24 would reach the sign bit. The caller must have made sure that four bytes
  // are there.
  return (uint32_t)At[0] | ((uint32_t)At[1] << 8) | ((uint32_t)At[2] << 16) | ((uint32_t)At[3] << 24);
}

std::string GuidText (const EFI_GUID &G)
{
  // The text form takes 36 characters and a NUL, so 40 bytes hold it.
  char  Text[40];
  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                 G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string Hex (uint64_t Value)
{
  char  Text[24];
  std::snprintf (Text, sizeof (Text), "%" PRIX64, Value);
  return Text;
}

// Copies a structure out of the raw bytes instead of casting the pointer, so neither alignment nor
// aliasing rules matter. It checks no bounds: callers must first know that sizeof (T) bytes are
// present, which the HobStructureSize comparisons establish. T has to be trivially copyable.
template <typename T>
T Read (const uint8_t *At)
{
  T  Value;
  std::memcpy (&Value, At, sizeof (T));
  return Value;
}

}  // namespace

// Searches the table from the start and gives an empty string for a GUID it does not hold, which
// DescribeHobList uses to print the bare GUID alone.
std::string HobGuidName (const EFI_GUID &Guid)
{
// Stringizing the identifier makes the printed name follow the variable, so a renamed or added
// GUID needs no separate text.
#define NAME(g) { &g, #g }
  static const struct {
    const EFI_GUID  *Guid;
    const char      *Name;
  } Names[] = {
    NAME (gBoardInfoHobGuid), NAME (gTcoTimeoutHobGuid), NAME (gChipsetSettingsHobGuid), NAME (gPcieDeviceTableHobGuid),
    NAME (gCpuInitInfoHobGuid), NAME (gCpuS3DataHobGuid), NAME (gCpuPmConfigHobGuid), NAME (gTxtInfoHobGuid),
    NAME (gHostBridgeSettingsHobGuid), NAME (gHostBridgeDataHobGuid), NAME (gPegLinkHobGuid), NAME (gHsioVersionHobGuid),
    NAME (gMemoryInitInfoHobGuid), NAME (gTrainingResultsHobGuid), NAME (gMemoryInitScratchHobGuid),
    NAME (gMemoryMapInfoHobGuid), NAME (gSavedTrainingDataHobGuid), NAME (gDimmInfoHobGuid),
    NAME (gMeReportFilterHobGuid), NAME (gPlatformPowerInfoHobGuid), NAME (gFlashProtectionDataHobGuid),
    NAME (gFlashProtectionMarkerHobGuid), NAME (gThunderboltInfoHobGuid), NAME (gCpuRatioOverrideHobGuid),
    NAME (gSgxLaunchHobGuid), NAME (gProcessorInfoHobGuid), NAME (gCacheInfoHobGuid), NAME (gSettingsCacheHobGuid),
    NAME (gSettingsCmosLayoutHobGuid), NAME (gSettingsCmosMapHobGuid), NAME (gSettingsFlashMapHobGuid),
    NAME (gSettingsFlashRegionsHobGuid), NAME (gSettingsDefaultsHobGuid), NAME (gSettingsAuxHobGuid),
    NAME (gKeyStoreInfoHobGuid), NAME (gSettingsContextHobGuid), NAME (gVersionRecordsHobGuid),
    NAME (gSettingsCmosStateHobGuid), NAME (gSettingsCmosExclusionHobGuid), NAME (gSiliconSettingsHobGuid),
    NAME (gMeFwStatusHobGuid), NAME (gMePayloadHobGuid), NAME (gMeEarlyBlockHobGuid), NAME (gMeLateBlockHobGuid),
    NAME (gMeBlockHobGuid), NAME (gMePendingReportHobGuid), NAME (gMeRefusedReportHobGuid), NAME (gStorageRemapHobGuid),
  };
#undef NAME
  for (const auto &N : Names) {
    if (std::memcmp (N.Guid, &Guid, sizeof (Guid)) == 0) {
      // Without the leading "g" and the trailing "Guid".
      std::string  Name = N.Name + 1;
      // For example, "gCpuS3DataHobGuid" comes out as "CpuS3DataHob". The cut is by position, so
      // each name in the table has to keep the one-letter prefix and the four-letter ending.
      return Name.substr (0, Name.size () - 4);
    }
  }
  return "";
}

std::string ResourceTypeName (uint32_t Type)
{
  // The position in the array is the resource type's number, so the order must stay as it is. A
  // number past the end is printed as itself: 7 gives "type 7".
  static const char  *Names[] = { "system memory", "memory-mapped I/O", "I/O", "firmware device", "memory-mapped I/O port",
                                  "reserved memory", "I/O reserved" };
  return Type < sizeof (Names) / sizeof (Names[0]) ? Names[Type] : "type " + std::to_string (Type);
}

std::string BootModeName (EFI_BOOT_MODE Mode)
{
  switch (Mode) {
    case BOOT_WITH_FULL_CONFIGURATION:                   return "full configuration";
    case BOOT_WITH_MINIMAL_CONFIGURATION:                return "minimal configuration";
    case BOOT_ASSUMING_NO_CONFIGURATION_CHANGES:         return "no configuration changes";
    case BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS:  return "full configuration with diagnostics";
    case BOOT_WITH_DEFAULT_SETTINGS:                     return "default settings";
    case BOOT_ON_S4_RESUME:                              return "S4 resume";
    case BOOT_ON_S5_RESUME:                              return "S5 resume";
    case BOOT_WITH_MFG_MODE_SETTINGS:                    return "manufacturing settings";
    case BOOT_ON_S2_RESUME:                              return "S2 resume";
    case BOOT_ON_S3_RESUME:                              return "S3 resume";
    case BOOT_ON_FLASH_UPDATE:                           return "flash update";
    case BOOT_IN_RECOVERY_MODE:                          return "recovery";
    default:                                             return "other";
  }
}

bool IsNormalBoot (EFI_BOOT_MODE Mode)
{
  // This compares the numbers of the boot modes, not a list of names. S4 and S5 resume (5 and 6)
  // lie below the manufacturing mode (7) and so count as normal, while S2 resume, S3 resume, flash
  // update and recovery have higher numbers and do not.
  return Mode <= BOOT_WITH_MFG_MODE_SETTINGS;
}

std::string MemoryTypeName (uint32_t Type)
{
  // Indexed by the UEFI memory type number, so new names may be added at the end but not in
  // between.
  static const char  *Names[] = { "reserved", "loader code", "loader data", "boot-services code", "boot-services data",
                                  "runtime-services code", "runtime-services data", "conventional", "unusable",
                                  "ACPI reclaim", "ACPI NVS", "MMIO", "MMIO port space", "PAL code", "persistent" };
  return Type < sizeof (Names) / sizeof (Names[0]) ? Names[Type] : "type " + std::to_string (Type);
}

namespace {

// The structure a HOB of a known type holds: its length must take it
// whole before any of it is read.
size_t HobStructureSize (uint16_t Type)
{
  switch (Type) {
    case EFI_HOB_TYPE_HANDOFF:              return sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:    return sizeof (EFI_HOB_MEMORY_ALLOCATION);
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:  return sizeof (EFI_HOB_RESOURCE_DESCRIPTOR);
    case EFI_HOB_TYPE_GUID_EXTENSION:       return sizeof (EFI_HOB_GUID_TYPE);
    case EFI_HOB_TYPE_FV:                   return sizeof (EFI_HOB_FIRMWARE_VOLUME);
    case EFI_HOB_TYPE_FV2:                  return sizeof (EFI_HOB_FIRMWARE_VOLUME2);
    case EFI_HOB_TYPE_CPU:                  return sizeof (EFI_HOB_CPU);
    // A type without its own case needs just the eight-byte generic header, which is enough to
    // step over it by its length.
    default:                                return sizeof (EFI_HOB_GENERIC_HEADER);
  }
}

std::string HobTypeName (uint16_t Type)
{
  switch (Type) {
    case EFI_HOB_TYPE_HANDOFF:              return "hand-off";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:    return "memory allocation";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:  return "resource descriptor";
    case EFI_HOB_TYPE_GUID_EXTENSION:       return "GUID";
    case EFI_HOB_TYPE_FV:
    case EFI_HOB_TYPE_FV2:                  return "firmware volume";
    case EFI_HOB_TYPE_CPU:                  return "CPU";
    default:                                return "type 0x" + Hex (Type);
  }
}

constexpr uint64_t  kPageMask = 0xFFF;
// The allocation HOB's fields: base and length, then the memory type.
constexpr size_t    kAllocationBase = offsetof (EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress);
// Header (8 bytes) and name GUID (16) put the base at 24, and base and length of 8 bytes each put
// the type at 40. The assertion below holds this, because the length is read as kAllocationBase +
// 8 without an offset of its own.
constexpr size_t    kAllocationType = offsetof (EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType);
static_assert ((kAllocationBase == 24) && (kAllocationType == 40), "the memory allocation HOB's layout");

uint32_t AllocationType (const uint8_t *Hob)
{
  return Read<uint32_t> (Hob + kAllocationType);
}
// Without a CPU HOB: the widest physical address an x86-64 processor has.
constexpr unsigned  kDefaultAddressBits = 52;

}  // namespace

// Works in two stages: a walk that checks each HOB's length and collects the ranges, then checks
// of the ranges against the address width and each other. Everything is gathered in a local list
// that is moved to *List at the very end, so a refused list leaves the caller's object untouched.
// Error may be null; List may not.
bool ParseHobList (const std::vector<uint8_t> &Bytes, HandOffList *List, std::string *Error)
{
  auto  Fail = [&] (const std::string &Why) {
    if (Error != nullptr) {
      *Error = Why;
    }
    return false;
  };
  HandOffList  Out;
  Out.Bytes = Bytes;
  size_t  At = 0;
  bool    Ended = false;
  unsigned              AddressBits = kDefaultAddressBits;
  // These run parallel to Out.Resources and Out.Allocations: entry i names the HOB that range i
  // came from. Each push to one must be matched by a push to the other, or the later messages name
  // the wrong HOB.
  std::vector<unsigned> ResourceHobs, AllocationHobs;   // the HOB number of each range
  while (At < Bytes.size ()) {
    if (Bytes.size () - At < sizeof (EFI_HOB_GENERIC_HEADER)) {
      return Fail ("a HOB header runs past the end of the list");
    }
    auto      Header = Read<EFI_HOB_GENERIC_HEADER> (&Bytes[At]);
    size_t    Length = Header.HobLength;
    // A length of zero would keep the walk at the same place for ever, and one beyond the
    // remaining bytes would take it out of the buffer. The remainder is found by subtraction,
    // which cannot wrap since At is below the size here.
    if (Length < sizeof (EFI_HOB_GENERIC_HEADER) || (Length % 8) != 0 || Length > Bytes.size () - At) {
      return Fail ("HOB " + std::to_string (Out.HobCount) + " has a bad length (" + std::to_string (Length) + ")");
    }
    const uint8_t  *Hob = &Bytes[At];
    // This is what allows the reads further down. An allocation HOB of 40 bytes passes the length
    // test above, yet its memory type would be at bytes 40 to 43, outside the HOB.
    if (Length < HobStructureSize (Header.HobType)) {
      return Fail ("HOB " + std::to_string (Out.HobCount) + " (" + HobTypeName (Header.HobType) + ") is " +
                   std::to_string (Length) + " bytes, shorter than its " + std::to_string (HobStructureSize (Header.HobType)) +
                   "-byte structure");
    }
    // Boot mode and memory bounds are taken from the first HOB alone; a hand-off HOB further on is
    // counted and stepped over.
    if (Out.HobCount == 0) {
      if (Header.HobType != EFI_HOB_TYPE_HANDOFF || Length < sizeof (EFI_HOB_HANDOFF_INFO_TABLE)) {
        return Fail ("the list does not start with the hand-off HOB");
      }
      auto  Phit = Read<EFI_HOB_HANDOFF_INFO_TABLE> (Hob);
      Out.BootMode     = Phit.BootMode;
      Out.MemoryBottom = Phit.EfiMemoryBottom;
      Out.MemoryTop    = Phit.EfiMemoryTop;
      Out.FreeMemoryBottom = Phit.EfiFreeMemoryBottom;
    }
    // Counted before the switch, so inside it the current HOB's number is HobCount - 1, while the
    // messages above use HobCount itself. Both number the first HOB 0.
    Out.HobCount++;
    switch (Header.HobType) {
      case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
        auto  R = Read<EFI_HOB_RESOURCE_DESCRIPTOR> (Hob);
        Out.Resources.push_back ({ R.PhysicalStart, R.ResourceLength, R.ResourceType, R.ResourceAttribute });
        ResourceHobs.push_back (Out.HobCount - 1);
        break;
      }
      case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
        // The memory type as the number the file holds: it is an enum only
        // once it is known to be one of its values.
        uint32_t  Type = AllocationType (Hob);
        if (Type >= EfiMaxMemoryType) {
          return Fail ("HOB " + std::to_string (Out.HobCount - 1) + " (memory allocation) has memory type " +
                       std::to_string (Type) + ", not one of the " + std::to_string ((unsigned)EfiMaxMemoryType) + " there are");
        }
        Out.Allocations.push_back ({ Read<uint64_t> (Hob + kAllocationBase), Read<uint64_t> (Hob + kAllocationBase + 8), Type, 0 });
        AllocationHobs.push_back (Out.HobCount - 1);
        break;
      }
      case EFI_HOB_TYPE_CPU: {
        auto  C = Read<EFI_HOB_CPU> (Hob);
        if ((C.SizeOfMemorySpace < 32) || (C.SizeOfMemorySpace > 64)) {
          return Fail ("HOB " + std::to_string (Out.HobCount - 1) + " (CPU) gives " + std::to_string (C.SizeOfMemorySpace) +
                       " address bits (32 to 64 are possible)");
        }
        // The width is applied after the walk, so it also governs ranges listed before the CPU
        // HOB. With several CPU HOBs the last one counts.
        AddressBits = C.SizeOfMemorySpace;
        break;
      }
      case EFI_HOB_TYPE_GUID_EXTENSION:
        Out.GuidHobs.push_back (Read<EFI_HOB_GUID_TYPE> (Hob).Name);
        break;
      default:
        break;
    }
    At += Length;
    // The end HOB is itself counted and kept. Leaving the loop here means that bytes behind it are
    // not examined.
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      Ended = true;
      break;
    }
  }
  // Reached when the bytes run out first, which includes an empty input.
  if (!Ended) {
    return Fail ("the list has no end-of-list HOB");
  }
  // Drops whatever followed the end HOB, so the kept bytes are exactly the list that was walked.
  Out.Bytes.resize (At);
  //
  // Every range is whole pages inside the processor's address space.
  //
  uint64_t  Limit = (AddressBits >= 64) ? UINT64_MAX : ((1ull << AddressBits) - 1);
  // Returns the reason a range is refused, or an empty string if it passes. The limit above is the
  // last valid address, 0xFFFFFFFFF for 36 bits; 64 bits has its own case because shifting a
  // 64-bit value by 64 is undefined.
  auto      Placed = [&] (const HandOffRange &R, const std::string &What) -> std::string {
    // This has to come first: once it passes, Base + Length cannot wrap, and the tests below and
    // the overlap check rely on that. A range ending exactly at 2^64 is refused too: base
    // 0xFFFFFFFFFFFFF000 leaves 0xFFF, less than a length of 0x1000.
    if (R.Length > UINT64_MAX - R.Base) {
      return What + " at 0x" + Hex (R.Base) + " runs past the top of the address space";
    }
    // Compares the last byte, not the end. With 36 bits, 0xFFFFFF000 +0x1000 ends at 0xFFFFFFFFF
    // and passes, while +0x2000 does not. An empty range has no last byte, so just its base is
    // tested.
    if ((R.Base > Limit) || ((R.Length != 0) && (R.Base + R.Length - 1 > Limit))) {
      return What + " 0x" + Hex (R.Base) + "-0x" + Hex (R.Base + R.Length - 1) + " lies beyond the processor's " +
             std::to_string (AddressBits) + "-bit address space";
    }
    // Or-ing the two tests both at once: base 0x1000 with length 0x1800 leaves 0x800 and is
    // refused.
    if (((R.Base | R.Length) & kPageMask) != 0) {
      return What + " 0x" + Hex (R.Base) + " +0x" + Hex (R.Length) + " is not whole 4 KiB pages";
    }
    return "";
  };
  for (size_t Index = 0; Index < Out.Resources.size (); Index++) {
    const HandOffRange  &R   = Out.Resources[Index];
    std::string         Why  = Placed (R, "the " + ResourceTypeName (R.Kind));
    if (!Why.empty ()) {
      return Fail ("HOB " + std::to_string (ResourceHobs[Index]) + " (resource descriptor): " + Why);
    }
  }
  // An allocation lies in memory a resource descriptor describes.
  for (size_t Index = 0; Index < Out.Allocations.size (); Index++) {
    const HandOffRange  &A    = Out.Allocations[Index];
    std::string         What  = "HOB " + std::to_string (AllocationHobs[Index]) + " (memory allocation): the allocation";
    // The name is left empty because What already ends in "the allocation", and the reason
    // continues that sentence.
    std::string         Why   = Placed (A, "");
    if (!Why.empty ()) {
      return Fail (What + Why);
    }
    bool  Inside = false;
    for (const HandOffRange &R : Out.Resources) {
      // The allocation must fit in one descriptor; one that spans two adjoining descriptors is
      // refused. The first two tests keep the subtractions from wrapping. In a range 0x100000
      // +0x100000, an allocation 0x1F0000 +0x10000 has offset 0xF0000 against a limit of 0xF0000
      // and fits; with length 0x20000 the limit falls to 0xE0000 and it does not.
      Inside = Inside || ((A.Base >= R.Base) && (A.Length <= R.Length) && (A.Base - R.Base <= R.Length - A.Length));
    }
    if (!Inside) {
      return Fail (What + " 0x" + Hex (A.Base) + " +0x" + Hex (A.Length) + " lies in no range a resource descriptor describes");
    }
  }
  //
  // System memory is memory of its own: a descriptor that reaches into
  // another range is refused, not taken as free memory.
  //
  for (const HandOffRange &R : Out.Resources) {
    // Two ranges that are both something other than system memory may overlap each other.
    if (R.Kind != EFI_RESOURCE_SYSTEM_MEMORY) {
      continue;
    }
    for (const HandOffRange &Other : Out.Resources) {
      // A range is told from itself by address, not by value, so two identical system memory
      // descriptors still collide. The ends are exclusive: memory up to 0xA0000 and a range
      // starting at 0xA0000 merely touch. Empty ranges overlap nothing.
      bool  Overlap = (&Other != &R) && (R.Length != 0) && (Other.Length != 0) && (Other.Base < R.Base + R.Length) &&
                      (R.Base < Other.Base + Other.Length);
      if (Overlap) {
        return Fail ("the system memory 0x" + Hex (R.Base) + "-0x" + Hex (R.Base + R.Length - 1) + " overlaps the " +
                     ResourceTypeName (Other.Kind) + " 0x" + Hex (Other.Base) + "-0x" + Hex (Other.Base + Other.Length - 1));
      }
    }
  }
  for (const HandOffRange &R : Out.Resources) {
    // The hand-off HOB's memory span must be non-empty and lie whole in one system memory
    // descriptor. The earlier conditions guarantee MemoryTop is above R.Base, so the subtraction
    // cannot wrap. A list where no descriptor fits is still accepted, just without this mark.
    if (R.Kind == EFI_RESOURCE_SYSTEM_MEMORY && Out.MemoryTop > Out.MemoryBottom && Out.MemoryBottom >= R.Base &&
        Out.MemoryTop - R.Base <= R.Length) {
      Out.PermanentMemory = true;
    }
  }
  *List = std::move (Out);
  return true;
}

// Runs the list through the reader's own parser first, so a malformed list is reported here and
// the file at Path is not replaced.
bool WriteHandOffFile (const std::string &Path, const std::vector<uint8_t> &HobList, std::string *Error)
{
  HandOffList  Checked;
  if (!ParseHobList (HobList, &Checked, Error)) {
    return false;
  }
  std::string  Out (kMagic, sizeof (kMagic));
  PutU32 (Out, kVersion);
  // Length and contents both come from the checked copy, which ends at the end HOB. HobList may be
  // longer, and the reader demands an exact match between this field and the bytes that follow.
  PutU32 (Out, (uint32_t)Checked.Bytes.size ());
  Out.append (reinterpret_cast<const char *> (Checked.Bytes.data ()), Checked.Bytes.size ());
  return fw::ReplaceFile (Path, Out, Error);
}

bool ReadHandOffFile (const std::string &Path, HandOffList *List, std::string *Error)
{
  // No larger than a HOB list can be: a huge file is refused unread.
  struct stat  Info;
  // The 16 is the header in front of the list. A failed stat is not reported here but left to the
  // read below, and the size test is kept to regular files, since st_size does not tell how much
  // another kind of file will deliver. ParseHandOffFile tests the length again on the bytes
  // actually read.
  if ((stat (Path.c_str (), &Info) == 0) && S_ISREG (Info.st_mode) && ((uint64_t)Info.st_size > kMaxList + 16)) {
    if (Error != nullptr) {
      *Error = Path + ": the HOB list's length does not match the file";
    }
    return false;
  }
  std::vector<uint8_t>  In;
  if (!fw::ReadWholeFile (Path, &In, Error)) {
    return false;
  }
  // Collected separately so that the path can be put in front of the parser's reason.
  std::string  Why;
  if (!ParseHandOffFile (In, List, &Why)) {
    if (Error != nullptr) {
      *Error = Path + ": " + Why;
    }
    return false;
  }
  return true;
}

bool ParseHandOffFile (const std::vector<uint8_t> &In, HandOffList *List, std::string *Error)
{
  auto  Fail = [&] (const std::string &Why) {
    if (Error != nullptr) {
      *Error = Why;
    }
    return false;
  };
  // The size test guards the header reads and the subtraction of 16 further down, so it must stay
  // in front of them.
  if (In.size () < 16 || std::memcmp (In.data (), kMagic, sizeof (kMagic)) != 0) {
    return Fail ("not a hand-off file");
  }
  if (GetU32 (&In[8]) != kVersion) {
    return Fail ("hand-off file version " + std::to_string (GetU32 (&In[8])) + " is not known");
  }
  uint32_t  Length = GetU32 (&In[12]);
  // The length has to match exactly, so both a cut-off file and one with extra bytes are refused.
  // A bare 16-byte header with length 0 passes here and is then refused by ParseHobList for having
  // no end HOB.
  if (Length > kMaxList || Length != In.size () - 16) {
    return Fail ("the HOB list's length does not match the file");
  }
  std::string  Why;
  if (!ParseHobList (std::vector<uint8_t> (In.begin () + 16, In.end ()), List, &Why)) {
    return Fail (Why);
  }
  return true;
}

// Walks the raw bytes again instead of using the collected ranges, so HOB types the parser does
// not collect are listed as well. It numbers HOBs from 0 as the parser's messages do, which lets
// an error be matched to a line.
std::string DescribeHobList (const HandOffList &List)
{
  std::string  Out;
  // One buffer is reused for each line; snprintf cuts a longer text off and still terminates it.
  char         Line[200];
  size_t       At = 0;
  unsigned     Index = 0;
  const auto  &Bytes = List.Bytes;
  while (At + sizeof (EFI_HOB_GENERIC_HEADER) <= Bytes.size ()) {
    auto           Header = Read<EFI_HOB_GENERIC_HEADER> (&Bytes[At]);
    const uint8_t  *Hob   = &Bytes[At];
    // A list built by other means can arrive here, so the length is tested again before the
    // structure is read. The bad HOB gets one line and ends the listing.
    if ((Header.HobLength < HobStructureSize (Header.HobType)) || (Header.HobLength > Bytes.size () - At)) {
      // Not a list the reader passed: nothing past this HOB is read.
      std::snprintf (Line, sizeof (Line), "%3u  %s HOB of a bad length (%u bytes)\n", Index,
                     HobTypeName (Header.HobType).c_str (), Header.HobLength);
      Out += Line;
      break;
    }
    switch (Header.HobType) {
      case EFI_HOB_TYPE_HANDOFF: {
        auto  P = Read<EFI_HOB_HANDOFF_INFO_TABLE> (Hob);
        std::snprintf (Line, sizeof (Line), "%3u  hand-off         %5u bytes  boot mode 0x%02X, memory 0x%" PRIX64 "-0x%" PRIX64 "\n",
                       Index, Header.HobLength, P.BootMode, (uint64_t)P.EfiMemoryBottom, (uint64_t)P.EfiMemoryTop);
        break;
      }
      case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
        std::snprintf (Line, sizeof (Line), "%3u  allocation       %5u bytes  0x%" PRIX64 " +0x%" PRIX64 " %s\n", Index,
                       Header.HobLength, Read<uint64_t> (Hob + kAllocationBase), Read<uint64_t> (Hob + kAllocationBase + 8),
                       MemoryTypeName (AllocationType (Hob)).c_str ());
        break;
      }
      case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
        auto  R = Read<EFI_HOB_RESOURCE_DESCRIPTOR> (Hob);
        std::snprintf (Line, sizeof (Line), "%3u  resource         %5u bytes  0x%" PRIX64 "-0x%" PRIX64 " %s, attributes 0x%X\n",
                       Index, Header.HobLength, (uint64_t)R.PhysicalStart,
                       (uint64_t)(R.PhysicalStart + R.ResourceLength - 1), ResourceTypeName (R.ResourceType).c_str (),
                       R.ResourceAttribute);
        break;
      }
      case EFI_HOB_TYPE_GUID_EXTENSION: {
        auto         G    = Read<EFI_HOB_GUID_TYPE> (Hob);
        std::string  Name = HobGuidName (G.Name);
        std::snprintf (Line, sizeof (Line), "%3u  GUID             %5u bytes  %s%s%s\n", Index, Header.HobLength,
                       GuidText (G.Name).c_str (), Name.empty () ? "" : " ", Name.c_str ());
        break;
      }
      case EFI_HOB_TYPE_MEMORY_POOL:
        std::snprintf (Line, sizeof (Line), "%3u  memory pool      %5u bytes\n", Index, Header.HobLength);
        break;
      case EFI_HOB_TYPE_FV:
      // Both volume HOBs begin with the same header, base and length, so the shorter structure
      // serves to read either.
      case EFI_HOB_TYPE_FV2: {
        auto  F = Read<EFI_HOB_FIRMWARE_VOLUME> (Hob);
        std::snprintf (Line, sizeof (Line), "%3u  firmware volume  %5u bytes  0x%" PRIX64 " +0x%" PRIX64 "\n", Index,
                       Header.HobLength, (uint64_t)F.BaseAddress, (uint64_t)F.Length);
        break;
      }
      case EFI_HOB_TYPE_CPU: {
        auto  C = Read<EFI_HOB_CPU> (Hob);
        std::snprintf (Line, sizeof (Line), "%3u  CPU              %5u bytes  %u address bits, %u I/O bits\n", Index,
                       Header.HobLength, C.SizeOfMemorySpace, C.SizeOfIoSpace);
        break;
      }
      case EFI_HOB_TYPE_END_OF_HOB_LIST:
        std::snprintf (Line, sizeof (Line), "%3u  end of list\n", Index);
        break;
      default:
        std::snprintf (Line, sizeof (Line), "%3u  type 0x%04X      %5u bytes\n", Index, Header.HobType, Header.HobLength);
        break;
    }
    // Each case, the default included, must have filled Line by now, otherwise the previous HOB's
    // text would be added again.
    Out += Line;
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength == 0) {
      break;
    }
    At += Header.HobLength;
    Index++;
  }
  return Out;
}

}  // namespace runner
