/** @file
  The hand-off file between the two phases of `make run`: the pre-EFI
  runner (i686 tree) ends by writing the HOB list it leaves, as the DXE IPL
  would pass it on; the boot-service runner (x86-64 tree) starts from it.

  Layout: "FWHOBS01" (8 bytes), UINT32 version (1), UINT32 length of the
  HOB list, then the HOB list (hand-off HOB first, end-of-list HOB last).
  The file is outside input.  The reader checks every HOB's length against
  the file's bounds and against its type's structure before reading it;
  every resource and allocation range must be whole 4 KiB pages inside the
  processor's address space (the CPU HOB's width, else 52 bits), every
  allocation must lie in a range a resource descriptor describes, and
  system memory must not overlap another resource range.
**/
#ifndef RUNNER_HAND_OFF_FILE_H_
#define RUNNER_HAND_OFF_FILE_H_

#include <PiPei.h>

#include <cstdint>
#include <string>
#include <vector>

namespace runner {

struct HandOffRange {
  uint64_t  Base;
  uint64_t  Length;
  uint32_t  Kind;          // resource type, or memory type for allocations
  uint32_t  Attributes;    // resource attributes
};

struct HandOffList {
  std::vector<uint8_t>       Bytes;            // the HOB list as written
  EFI_BOOT_MODE              BootMode = 0;
  uint64_t                   MemoryBottom = 0; // the hand-off HOB's memory (permanent memory)
  uint64_t                   MemoryTop = 0;
  uint64_t                   FreeMemoryBottom = 0;  // the HOB list ends below it
  std::vector<HandOffRange>  Resources;        // resource descriptor HOBs
  std::vector<HandOffRange>  Allocations;      // memory allocation HOBs
  std::vector<EFI_GUID>      GuidHobs;         // GUID extension HOBs, in order
  unsigned                   HobCount = 0;
  // True when the hand-off HOB describes memory that a system-memory
  // resource descriptor covers: the pre-EFI phase installed permanent memory.
  bool                       PermanentMemory = false;
};

// Writes the HOB list (Bytes, hand-off HOB first) to Path; false with a
// reason when the list is not well formed or the file cannot be written.
bool WriteHandOffFile (const std::string &Path, const std::vector<uint8_t> &HobList, std::string *Error);
// Checks a HOB list and decodes what the next phase needs from it.
bool ParseHobList (const std::vector<uint8_t> &Bytes, HandOffList *List, std::string *Error);
bool ReadHandOffFile (const std::string &Path, HandOffList *List, std::string *Error);
// The same for the file's bytes (Error without the path).
bool ParseHandOffFile (const std::vector<uint8_t> &FileBytes, HandOffList *List, std::string *Error);

// The HOB list in the usual decoded form, one line a HOB.
std::string DescribeHobList (const HandOffList &List);
// Names of the HOB GUIDs the platform produces ("" when unknown).
std::string HobGuidName (const EFI_GUID &Guid);
std::string ResourceTypeName (uint32_t Type);
std::string MemoryTypeName (uint32_t Type);
std::string BootModeName (EFI_BOOT_MODE Mode);
// A boot after which the boot-service phase runs as usual (not a resume
// from S2 or S3, a flash update or a recovery boot).
bool        IsNormalBoot (EFI_BOOT_MODE Mode);

}  // namespace runner

#endif
