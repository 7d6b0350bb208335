/** @file
  Firmware volume layout (PI volume 3): the volume header, its block map,
  the extended header and its entries, and the firmware-volume attributes.
**/
#ifndef PI_FIRMWARE_VOLUME_H_
#define PI_FIRMWARE_VOLUME_H_

#include <Uefi/UefiBaseType.h>

// Describes how a firmware volume begins: a fixed header, a block map of variable length and an
// optional extended header with typed entries. A reader checks Signature and the checksum over
// HeaderLength bytes, then uses FileSystemGuid to learn which file headers may occur. Files start
// after the header, or after the extended header if there is one, at the next 8-byte boundary. No
// packing is set here, so the layout depends on natural alignment, which the asserts confirm.
typedef UINT32  EFI_FVB_ATTRIBUTES_2;

//
// Attributes of a firmware volume (EFI_FVB_ATTRIBUTES_2).
//
#define EFI_FVB2_READ_DISABLED_CAP   0x00000001
#define EFI_FVB2_READ_ENABLED_CAP    0x00000002
// A STATUS bit tells the current setting, while the CAP bits tell which settings the volume
// supports.
#define EFI_FVB2_READ_STATUS         0x00000004
#define EFI_FVB2_WRITE_DISABLED_CAP  0x00000008
#define EFI_FVB2_WRITE_ENABLED_CAP   0x00000010
#define EFI_FVB2_WRITE_STATUS        0x00000020
#define EFI_FVB2_LOCK_CAP            0x00000040
#define EFI_FVB2_LOCK_STATUS         0x00000080
#define EFI_FVB2_STICKY_WRITE        0x00000200
#define EFI_FVB2_MEMORY_MAPPED       0x00000400
// Set when erased bits read as 1, so free space is filled with 0xFF and the State byte of each
// file is stored inverted.
#define EFI_FVB2_ERASE_POLARITY      0x00000800
#define EFI_FVB2_READ_LOCK_CAP       0x00001000
#define EFI_FVB2_READ_LOCK_STATUS    0x00002000
#define EFI_FVB2_WRITE_LOCK_CAP      0x00004000
#define EFI_FVB2_WRITE_LOCK_STATUS   0x00008000
// A five-bit field that holds the base-2 logarithm of the alignment: 0x000C0000 >> 16 is 12, and 1
// << 12 is 4 KiB. The top value is 31, for 2 GiB, so do the shift in an unsigned type.
#define EFI_FVB2_ALIGNMENT           0x001F0000
#define EFI_FVB2_WEAK_ALIGNMENT      0x80000000
#define EFI_FVB2_ALIGNMENT_1         0x00000000
#define EFI_FVB2_ALIGNMENT_2         0x00010000
#define EFI_FVB2_ALIGNMENT_4         0x00020000
#define EFI_FVB2_ALIGNMENT_8         0x00030000
#define EFI_FVB2_ALIGNMENT_16        0x00040000
#define EFI_FVB2_ALIGNMENT_32        0x00050000
#define EFI_FVB2_ALIGNMENT_64        0x00060000
#define EFI_FVB2_ALIGNMENT_128       0x00070000
#define EFI_FVB2_ALIGNMENT_256       0x00080000
#define EFI_FVB2_ALIGNMENT_512       0x00090000
#define EFI_FVB2_ALIGNMENT_1K        0x000A0000
#define EFI_FVB2_ALIGNMENT_2K        0x000B0000
#define EFI_FVB2_ALIGNMENT_4K        0x000C0000
#define EFI_FVB2_ALIGNMENT_8K        0x000D0000
#define EFI_FVB2_ALIGNMENT_16K       0x000E0000
#define EFI_FVB2_ALIGNMENT_32K       0x000F0000
#define EFI_FVB2_ALIGNMENT_64K       0x00100000
#define EFI_FVB2_ALIGNMENT_128K      0x00110000
#define EFI_FVB2_ALIGNMENT_256K      0x00120000
#define EFI_FVB2_ALIGNMENT_512K      0x00130000
#define EFI_FVB2_ALIGNMENT_1M        0x00140000
#define EFI_FVB2_ALIGNMENT_2M        0x00150000
#define EFI_FVB2_ALIGNMENT_4M        0x00160000
#define EFI_FVB2_ALIGNMENT_8M        0x00170000
#define EFI_FVB2_ALIGNMENT_16M       0x00180000
#define EFI_FVB2_ALIGNMENT_32M       0x00190000
#define EFI_FVB2_ALIGNMENT_64M       0x001A0000
#define EFI_FVB2_ALIGNMENT_128M      0x001B0000
#define EFI_FVB2_ALIGNMENT_256M      0x001C0000
#define EFI_FVB2_ALIGNMENT_512M      0x001D0000
#define EFI_FVB2_ALIGNMENT_1G        0x001E0000
#define EFI_FVB2_ALIGNMENT_2G        0x001F0000

// One run of equal blocks: NumBlocks 16 with Length 0x1000 covers 64 KiB. A volume with mixed
// block sizes needs one entry for each run.
typedef struct {
  UINT32  NumBlocks;
  UINT32  Length;
} EFI_FV_BLOCK_MAP_ENTRY;
STATIC_ASSERT (sizeof (EFI_FV_BLOCK_MAP_ENTRY) == 8, "EFI_FV_BLOCK_MAP_ENTRY is 8 bytes");

//
// The volume header.  The block map is a run of entries ended by one whose
// NumBlocks and Length are both zero; HeaderLength covers the header and the
// whole block map including that terminator.  Checksum makes the 16-bit sum
// of the HeaderLength bytes zero.
//
typedef struct {
  UINT8                   ZeroVector[16];
  EFI_GUID                FileSystemGuid;
  // Length of the whole volume in bytes, header included.
  UINT64                  FvLength;
  UINT32                  Signature;
  EFI_FVB_ATTRIBUTES_2    Attributes;
  UINT16                  HeaderLength;
  // If the other 16-bit words add up to 0x1234, this field holds 0xEDCC, so that the sum wraps to
  // zero. Changing any header field means computing it again.
  UINT16                  Checksum;
  // Zero means that the volume has no extended header, so test it before adding it to the volume's
  // address.
  UINT16                  ExtHeaderOffset;
  UINT8                   Reserved[1];
  UINT8                   Revision;
  // Only the first entry is declared, so sizeof gives 64 and misses the terminator. One run plus
  // the terminator makes HeaderLength 0x38 + 2 * 8 = 0x48; use HeaderLength to get past the map.
  EFI_FV_BLOCK_MAP_ENTRY  BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;

STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37, "FV header layout");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38, "FV header layout");
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 0x40, "EFI_FIRMWARE_VOLUME_HEADER is 64 bytes");

#define EFI_FVH_SIGNATURE  SIGNATURE_32 ('_', 'F', 'V', 'H')
#define EFI_FVH_REVISION   0x02

//
// The extended header, found at ExtHeaderOffset from the start of the
// volume; entries follow it up to ExtHeaderSize.
//
typedef struct {
  EFI_GUID  FvName;
  UINT32    ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "EFI_FIRMWARE_VOLUME_EXT_HEADER is 20 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16, "FV ext header layout");

typedef struct {
  // Counts the whole entry with this header, and adding it leads to the next entry. A walk must
  // stop on a size below 4, since zero would keep it in the same place.
  UINT16  ExtEntrySize;
  UINT16  ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4, "EFI_FIRMWARE_VOLUME_EXT_ENTRY is 4 bytes");

#define EFI_FV_EXT_TYPE_OEM_TYPE        0x01
#define EFI_FV_EXT_TYPE_GUID_TYPE       0x02
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE  0x03

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY  Hdr;
  // Bit n stands for file type 0xC0 + n, which covers the 32 OEM types. The GUIDs are stored
  // without gaps: mask 0x5 has two of them, for 0xC0 and 0xC2, and the entry takes 8 + 2 * 16 = 40
  // bytes.
  UINT32                         TypeMask;
  // EFI_GUID Types[];  (one for each bit set in TypeMask)
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE;
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE) == 8, "OEM type entry is 8 bytes");

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY  Hdr;
  EFI_GUID                       FormatType;
  // UINT8 Data[];
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE;
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE) == 20, "GUID type entry is 20 bytes");

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY  Hdr;
  // Bytes of the volume in use; the rest is free space.
  UINT32                         UsedSize;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE;
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8, "used-size entry is 8 bytes");

//
// The file systems a volume can carry: FFS2 (files up to 16 MiB) and FFS3
// (adds large files with EFI_FFS_FILE_HEADER2).
//
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  { 0x8c8ce578, 0x8a3d, 0x4f1c, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xc3, 0x2d, 0xd3 } }
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  { 0x5473c07a, 0x3dcb, 0x4dca, { 0xbd, 0x6f, 0x1e, 0x96, 0x89, 0xe7, 0x34, 0x9a } }

inline EFI_GUID gEfiFirmwareFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
// Only a volume with this GUID may hold files that have FFS_ATTRIB_LARGE_FILE set.
inline EFI_GUID gEfiFirmwareFileSystem3Guid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

#endif
