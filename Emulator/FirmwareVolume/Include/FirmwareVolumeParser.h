/** @file
  Reader of PI firmware volumes: checks a volume's header and walks its FFS
  files and their sections, never reading outside the bytes it was given.

  Host code; builds in both trees.
**/
#ifndef FW_FIRMWARE_VOLUME_PARSER_H_
#define FW_FIRMWARE_VOLUME_PARSER_H_

#include <Base.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fw::fv {

struct ParsedSection {
  uint8_t  Type;
  size_t   DataOffset;   // from the start of the file data
  size_t   DataSize;
  size_t   HeaderSize;   // 4, or 8 for the extended header (the section starts HeaderSize before its data)
};

struct ParsedFile {
  GUID     Name;
  uint8_t  Type;
  uint8_t  Attributes;
  size_t   Offset;       // of the header, from the start of the volume
  size_t   DataOffset;   // of the data, from the start of the volume
  size_t   DataSize;
};

struct ParsedVolume {
  GUID                     FileSystem;
  uint64_t                 Length;
  uint32_t                 Attributes;
  std::vector<ParsedFile>  Files;   // valid, non-pad files in volume order
};

// Parses the volume at Data.  False (with a reason) for a damaged volume.
bool ParseVolume (const uint8_t *Data, size_t Size, ParsedVolume *Volume, std::string *Error);

// The sections of a file body, in order (only leaf sections; encapsulation
// sections are listed as they are, not opened).  False for a damaged body.
bool ParseSections (const uint8_t *Data, size_t Size, std::vector<ParsedSection> *Sections);

bool SameGuid (const GUID &A, const GUID &B);

}  // namespace fw::fv

#endif
