/** @file
  Builder of PI firmware volumes and FFS files for tests and the runner's
  flash contents: volume headers with block map, checksum and alignment
  attribute bits, an optional extended header, files with data alignment
  (pad files inserted as needed), and the common section kinds.

  Host code; builds in both trees.
**/
#ifndef FW_FIRMWARE_VOLUME_BUILDER_H_
#define FW_FIRMWARE_VOLUME_BUILDER_H_

#include <Base.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fw::fv {

using Bytes = std::vector<uint8_t>;

// FFS2 and FFS3 file-system GUIDs.
GUID Ffs2Guid ();
GUID Ffs3Guid ();

//
// Sections: a section header (extended form for 16 MB and more) followed by
// the data.
//
Bytes Section (uint8_t Type, const Bytes &Data);
Bytes RawSection (const Bytes &Data);
Bytes FvImageSection (const Bytes &Volume);
Bytes Pe32Section (const Bytes &Image);
Bytes UserInterfaceSection (const std::u16string &Name);
Bytes VersionSection (uint16_t Build, const std::u16string &Version);
Bytes FreeformSubtypeSection (const GUID &SubType, const Bytes &Data);
// A compression section (EFI_STANDARD_COMPRESSION) holding the given
// sections (see EfiCompression.h).
Bytes CompressionSection (const Bytes &Sections);

//
// Files.
//
struct FfsFile {
  GUID      Name;
  uint8_t   Type;                  // EFI_FV_FILETYPE_*
  Bytes     Data;                  // the file body (usually sections, back to back)
  uint32_t  DataAlignment = 1;     // 1, 16, 128, ... 16M (see FfsFileDataAlignment)
  bool      Fixed         = false;
  bool      Checksummed   = false; // FFS_ATTRIB_CHECKSUM with a real data checksum
  bool      Large         = false; // EFI_FFS_FILE_HEADER2 even when not needed
};

// Concatenates sections, each starting on a 4-byte boundary.
Bytes Sections (const std::vector<Bytes> &List);

// A free-form file (type 2) holding the given sections.
FfsFile FreeformFile (const GUID &Name, const std::vector<Bytes> &List);
// A driver file (type 7) with a PE32 section and a user-interface name.
FfsFile DriverFile (const GUID &Name, const std::u16string &UiName, const Bytes &Image = Bytes (16, 0));

//
// PEI dependency expressions: a postfix program of PUSH (a PPI GUID), AND,
// OR, NOT, TRUE and FALSE, closed by END.
//
class Depex {
public:
  Depex &Push (const GUID &Ppi);
  Depex &And ();
  Depex &Or ();
  Depex &Not ();
  Depex &True ();
  Depex &False ();
  // The expression with its END opcode.
  Bytes Build () const;
  // All of the PPIs (PUSH a, PUSH b, AND, ...); TRUE for none.
  static Depex AllOf (const std::vector<GUID> &Ppis);

private:
  Bytes  Code_;
};

Bytes PeiDepexSection (const Bytes &Expression);

// A PEIM file (type 6): its dependency expression (none: no depex section),
// the module image in a PE32 section and a user-interface name.
FfsFile PeimFile (const GUID &Name, const std::u16string &UiName, const Bytes &Image, const Bytes &DepexExpression);
// The same with the PE32 and user-interface sections inside a compression
// section (the dependency expression stays outside, for the dispatcher).
FfsFile CompressedPeimFile (const GUID &Name, const std::u16string &UiName, const Bytes &Image,
                            const Bytes &DepexExpression);

// Encodes one file (header, checksums, state) at an offset that is a
// multiple of 8 in a volume with the given erase polarity.
Bytes EncodeFile (const FfsFile &File, bool ErasePolarity);

//
// Volumes.
//
class VolumeBuilder {
public:
  VolumeBuilder ();

  VolumeBuilder &FileSystem (const GUID &Guid);
  // Alignment of the volume in bytes (a power of two from 1 to 2G), written
  // to attribute bits 16-20.
  VolumeBuilder &Alignment (uint64_t Bytes);
  // All attribute bits at once (replaces the alignment too).
  VolumeBuilder &Attributes (uint32_t Attributes);
  VolumeBuilder &BlockSize (uint32_t Size);
  // Total size; the space after the files is free space (erased bytes).
  // 0: the files rounded up to whole blocks.
  VolumeBuilder &Size (uint64_t Size);
  // An extended header naming the volume, kept in a pad file right after
  // the volume header, as the firmware's tools place it.
  VolumeBuilder &ExtendedHeader (const GUID &FvName, const Bytes &Entries = {});
  VolumeBuilder &AddFile (const FfsFile &File);

  Bytes Build () const;

private:
  GUID                  FileSystemGuid_;
  uint32_t              Attributes_;
  uint32_t              BlockSize_;
  uint64_t              Size_;
  bool                  HasExtHeader_;
  GUID                  FvName_;
  Bytes                 ExtEntries_;
  std::vector<FfsFile>  Files_;
};

// Little-endian field access for tests that damage volumes on purpose.
void     Put (Bytes &Where, size_t Offset, uint64_t Value, size_t Width);
uint64_t Get (const Bytes &Where, size_t Offset, size_t Width);
// Recomputes the 16-bit header checksum of the volume at Offset.
void     FixVolumeChecksum (Bytes &Volume, size_t Offset = 0);

}  // namespace fw::fv

#endif
