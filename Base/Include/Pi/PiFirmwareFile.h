/** @file
  Firmware file system layout (PI volume 3): FFS file headers (including the
  large-file EFI_FFS_FILE_HEADER2), file types, attributes and states, the
  data-alignment encoding, and the section headers (including the extended
  EFI_COMMON_SECTION_HEADER2 forms).

  Files in a volume start on 8-byte boundaries; sections in a file start on
  4-byte boundaries.  All multi-byte fields are little endian.
**/
#ifndef PI_FIRMWARE_FILE_H_
#define PI_FIRMWARE_FILE_H_

#include <Uefi/UefiBaseType.h>

#pragma pack(push, 1)

// Describes the bytes of a firmware file and of the sections inside it, packed so that the structs
// can be laid directly over a volume image. A reader tests a file header with IS_FFS_FILE2, takes
// the size with the matching macro and rounds it up to 8 to reach the next file. Inside a file it
// does the same for sections with IS_SECTION2 and a rounding to 4. The test must come before the
// size, because short and long headers share their first bytes and differ in where the size and
// the data lie.
typedef union {
  struct {
    UINT8  Header;     // makes the 8-bit sum of the header zero (State and File count as 0)
    UINT8  File;       // sum of the data, or FFS_FIXED_CHECKSUM without FFS_ATTRIB_CHECKSUM
  } Checksum;
  // Views both checksum bytes as one value. In little-endian order Header is the low byte: Header
  // 0x12 with File 0xAA reads as 0xAA12.
  UINT16  Checksum16;
} EFI_FFS_INTEGRITY_CHECK;

#define FFS_FIXED_CHECKSUM  0xAA

typedef UINT8  EFI_FV_FILETYPE;
typedef UINT8  EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8  EFI_FFS_FILE_STATE;

//
// File types.
//
#define EFI_FV_FILETYPE_ALL                    0x00
#define EFI_FV_FILETYPE_RAW                    0x01
#define EFI_FV_FILETYPE_FREEFORM               0x02
#define EFI_FV_FILETYPE_SECURITY_CORE          0x03
#define EFI_FV_FILETYPE_PEI_CORE               0x04
#define EFI_FV_FILETYPE_DXE_CORE               0x05
#define EFI_FV_FILETYPE_PEIM                   0x06
#define EFI_FV_FILETYPE_DRIVER                 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER   0x08
#define EFI_FV_FILETYPE_APPLICATION            0x09
#define EFI_FV_FILETYPE_MM                     0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE  0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE        0x0C
#define EFI_FV_FILETYPE_MM_CORE                0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE          0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE     0x0F
#define EFI_FV_FILETYPE_OEM_MIN                0xC0
#define EFI_FV_FILETYPE_OEM_MAX                0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN              0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX              0xEF
#define EFI_FV_FILETYPE_FFS_MIN                0xF0
#define EFI_FV_FILETYPE_FFS_MAX                0xFF
// Same value as EFI_FV_FILETYPE_FFS_MIN. Pad files only fill space, for instance to bring the data
// of the next file to its alignment, so a search for content skips them.
#define EFI_FV_FILETYPE_FFS_PAD                0xF0

//
// File attributes.
//
#define FFS_ATTRIB_LARGE_FILE         0x01   // header is EFI_FFS_FILE_HEADER2
// Chooses the table and not an alignment by itself: with index 0 it means 128 KiB, and without it
// the same index means 1 byte.
#define FFS_ATTRIB_DATA_ALIGNMENT_2   0x02   // selects the upper alignment table
#define FFS_ATTRIB_FIXED              0x04
#define FFS_ATTRIB_DATA_ALIGNMENT     0x38   // bits 3..5: alignment index
#define FFS_ATTRIB_CHECKSUM           0x40

//
// File states.  With erase polarity 1 the bits are stored inverted.
//
#define EFI_FILE_HEADER_CONSTRUCTION  0x01
#define EFI_FILE_HEADER_VALID         0x02
#define EFI_FILE_DATA_VALID           0x04
#define EFI_FILE_MARKED_FOR_UPDATE    0x08
#define EFI_FILE_DELETED              0x10
#define EFI_FILE_HEADER_INVALID       0x20
// Equals 0x3F. The top two bits of the byte carry no state, so mask them off before comparing a
// whole state byte.
#define EFI_FILE_ALL_STATE_BITS       (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | \
                                       EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE | \
                                       EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)

typedef struct {
  EFI_GUID                 Name;
  EFI_FFS_INTEGRITY_CHECK  IntegrityCheck;
  EFI_FV_FILETYPE          Type;
  EFI_FFS_FILE_ATTRIBUTES  Attributes;
  UINT8                    Size[3];       // whole file including this header
  EFI_FFS_FILE_STATE       State;
} EFI_FFS_FILE_HEADER;

// Repeats the 24 bytes of EFI_FFS_FILE_HEADER in the same order, so Attributes can be read through
// either type before the form is known. File data then starts at byte 32 instead of 24.
typedef struct {
  EFI_GUID                 Name;
  EFI_FFS_INTEGRITY_CHECK  IntegrityCheck;
  EFI_FV_FILETYPE          Type;
  EFI_FFS_FILE_ATTRIBUTES  Attributes;
  UINT8                    Size[3];       // zero for a large file
  EFI_FFS_FILE_STATE       State;
  UINT64                   ExtendedSize;  // whole file including this header
} EFI_FFS_FILE_HEADER2;

// These checks fix the stored layout at build time: a changed field or type stops the build
// instead of shifting each later field of an existing image.
STATIC_ASSERT (sizeof (EFI_FFS_INTEGRITY_CHECK) == 2, "EFI_FFS_INTEGRITY_CHECK is 2 bytes");
STATIC_ASSERT (sizeof (EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER is 24 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "FFS header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, Type) == 18, "FFS header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, Attributes) == 19, "FFS header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, Size) == 20, "FFS header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, State) == 23, "FFS header layout");
STATIC_ASSERT (sizeof (EFI_FFS_FILE_HEADER2) == 32, "EFI_FFS_FILE_HEADER2 is 32 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "FFS header2 layout");

// Decides by the attribute bit and not by a zero Size. Reading through the short header works for
// both forms, as Attributes is at byte 19 in each.
#define IS_FFS_FILE2(FfsFileHeaderPtr) \
  ((((EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Attributes & FFS_ATTRIB_LARGE_FILE) == FFS_ATTRIB_LARGE_FILE)
// Joins three little-endian bytes: 0x34, 0x12, 0x01 give 0x011234. The argument is evaluated three
// times, so it must have no side effects.
#define FFS_FILE_SIZE(FfsFileHeaderPtr) \
  ((UINT32)((EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size[0] | \
   ((UINT32)((EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size[1] << 8) | \
   ((UINT32)((EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size[2] << 16))
// Use only when IS_FFS_FILE2 holds; after a short header these eight bytes are already file data.
// The result is 64 bits wide, so storing it in a UINT32 can cut it off.
#define FFS_FILE2_SIZE(FfsFileHeaderPtr) \
  (((EFI_FFS_FILE_HEADER2 *)(FfsFileHeaderPtr))->ExtendedSize)

//
// Data alignment of a file, from FFS_ATTRIB_DATA_ALIGNMENT and
// FFS_ATTRIB_DATA_ALIGNMENT_2: returns the alignment in bytes.
//
inline UINT32 FfsFileDataAlignment (EFI_FFS_FILE_ATTRIBUTES Attributes)
{
  // The steps are uneven (16 is followed by 128, then 512), so a shift by the index cannot replace
  // the table.
  static constexpr UINT32  Table[8]  = { 1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024 };
  // Goes on above the 64 KiB that ends the first table, doubling at each index.
  static constexpr UINT32  Table2[8] = { 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024,
                                         2 * 1024 * 1024, 4 * 1024 * 1024, 8 * 1024 * 1024,
                                         16 * 1024 * 1024 };
  // The mask and shift leave 0 to 7, so no attribute value can index past the eight entries.
  // Attributes 0x18 give index 3 and 512 bytes; 0x1A has the same index but selects Table2, giving
  // 1 MiB.
  UINT32  Index = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;

  return (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? Table2[Index] : Table[Index];
}

//
// Sections.
//
typedef UINT8  EFI_SECTION_TYPE;

// Zero is a wildcard for searches and not the type of a stored section. Types 0x01 to 0x03 wrap
// further sections, while those from 0x10 on are leaves.
#define EFI_SECTION_ALL                    0x00
#define EFI_SECTION_COMPRESSION            0x01
#define EFI_SECTION_GUID_DEFINED           0x02
#define EFI_SECTION_DISPOSABLE             0x03
#define EFI_SECTION_PE32                   0x10
#define EFI_SECTION_PIC                    0x11
#define EFI_SECTION_TE                     0x12
#define EFI_SECTION_DXE_DEPEX              0x13
#define EFI_SECTION_VERSION                0x14
#define EFI_SECTION_USER_INTERFACE         0x15
#define EFI_SECTION_COMPATIBILITY16        0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE  0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID  0x18
#define EFI_SECTION_RAW                    0x19
#define EFI_SECTION_PEI_DEPEX              0x1B
#define EFI_SECTION_MM_DEPEX               0x1C

// Size leaves out the padding that follows: a section of 0x15 bytes at offset 0 is followed by one
// at 0x18.
typedef struct {
  UINT8             Size[3];   // whole section including this header
  EFI_SECTION_TYPE  Type;
} EFI_COMMON_SECTION_HEADER;

// Since 0xFFFFFF is a marker, a section of exactly that many bytes needs this form too. The extra
// field moves whatever follows the common header from byte 4 to byte 8.
typedef struct {
  UINT8             Size[3];   // 0xFFFFFF: size is in ExtendedSize
  EFI_SECTION_TYPE  Type;
  UINT32            ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

STATIC_ASSERT (sizeof (EFI_COMMON_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER is 4 bytes");
STATIC_ASSERT (sizeof (EFI_COMMON_SECTION_HEADER2) == 8, "EFI_COMMON_SECTION_HEADER2 is 8 bytes");

// The section types aliased here add no fields of their own, so their payload starts right after
// the common header.
typedef EFI_COMMON_SECTION_HEADER   EFI_PE32_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_PE32_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_PIC_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_PIC_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_TE_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_TE_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_RAW_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_RAW_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_DXE_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_DXE_DEPEX_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_PEI_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_PEI_DEPEX_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_MM_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_MM_DEPEX_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_COMPATIBILITY16_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_COMPATIBILITY16_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_FIRMWARE_VOLUME_IMAGE_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_FIRMWARE_VOLUME_IMAGE_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_DISPOSABLE_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_DISPOSABLE_SECTION2;

#define EFI_NOT_COMPRESSED        0x00
#define EFI_STANDARD_COMPRESSION  0x01

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  UINT32                     UncompressedLength;
  // With EFI_NOT_COMPRESSED the payload is stored as it is, so its length equals
  // UncompressedLength.
  UINT8                      CompressionType;
} EFI_COMPRESSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2  CommonHeader;
  UINT32                      UncompressedLength;
  UINT8                       CompressionType;
} EFI_COMPRESSION_SECTION2;

// Packing matters here: unpacked, the sizes would normally be padded to 12 and 16, and a payload
// located by sizeof would be read 3 bytes too late.
STATIC_ASSERT (sizeof (EFI_COMPRESSION_SECTION) == 9, "EFI_COMPRESSION_SECTION is 9 bytes");
STATIC_ASSERT (sizeof (EFI_COMPRESSION_SECTION2) == 13, "EFI_COMPRESSION_SECTION2 is 13 bytes");

// When set, the contents cannot be used until the handler for SectionDefinitionGuid has processed
// them; when clear, they can be read directly at DataOffset.
#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED  0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID    0x02

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  EFI_GUID                   SectionDefinitionGuid;
  // Find the data through this field and not through sizeof, because fields specific to the GUID
  // may lie between. A value of 24 means there are none; 28 leaves room for 4 bytes.
  UINT16                     DataOffset;      // from the start of the section
  UINT16                     Attributes;
} EFI_GUID_DEFINED_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2  CommonHeader;
  EFI_GUID                    SectionDefinitionGuid;
  // Also counts from the start of the section, so with no extra fields it is 28, not 24.
  UINT16                      DataOffset;
  UINT16                      Attributes;
} EFI_GUID_DEFINED_SECTION2;

STATIC_ASSERT (sizeof (EFI_GUID_DEFINED_SECTION) == 24, "EFI_GUID_DEFINED_SECTION is 24 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_GUID_DEFINED_SECTION, DataOffset) == 20, "GUID-defined section layout");
STATIC_ASSERT (sizeof (EFI_GUID_DEFINED_SECTION2) == 28, "EFI_GUID_DEFINED_SECTION2 is 28 bytes");

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  EFI_GUID                   SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2  CommonHeader;
  EFI_GUID                    SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION2;

STATIC_ASSERT (sizeof (EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20, "freeform subtype section is 20 bytes");
STATIC_ASSERT (sizeof (EFI_FREEFORM_SUBTYPE_GUID_SECTION2) == 24, "freeform subtype section2 is 24 bytes");

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  // One element stands for a string of any length, bounded by the section size: a 14-byte section
  // holds 10 bytes of text, four characters and the NUL. sizeof already includes one character and
  // gives 6, so it is not the offset of the text.
  CHAR16                     FileNameString[1];   // NUL-terminated
} EFI_USER_INTERFACE_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2  CommonHeader;
  CHAR16                      FileNameString[1];
} EFI_USER_INTERFACE_SECTION2;

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  UINT16                     BuildNumber;
  CHAR16                     VersionString[1];    // NUL-terminated
} EFI_VERSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2  CommonHeader;
  UINT16                      BuildNumber;
  CHAR16                      VersionString[1];
} EFI_VERSION_SECTION2;

// Offsets are checked here instead of sizes, because the trailing string makes sizeof meaningless
// for these sections.
STATIC_ASSERT (OFFSET_OF (EFI_USER_INTERFACE_SECTION, FileNameString) == 4, "UI section layout");
STATIC_ASSERT (OFFSET_OF (EFI_VERSION_SECTION, VersionString) == 6, "version section layout");

#define SECTION_SIZE(SectionHeaderPtr) \
  ((UINT32)((EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size[0] | \
   ((UINT32)((EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size[1] << 8) | \
   ((UINT32)((EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size[2] << 16))
#define IS_SECTION2(SectionHeaderPtr) \
  (SECTION_SIZE (SectionHeaderPtr) == 0x00FFFFFF)
// Use only when IS_SECTION2 holds; in a short section these four bytes follow the header and
// belong to its contents.
#define SECTION2_SIZE(SectionHeaderPtr) \
  (((EFI_COMMON_SECTION_HEADER2 *)(SectionHeaderPtr))->ExtendedSize)

#pragma pack(pop)

#endif
