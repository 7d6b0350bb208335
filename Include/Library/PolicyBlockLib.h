/** @file
  Policy block tables: a fixed-size pool buffer that starts with a table
  header and holds GUID-identified policy blocks back to back.  The policy
  modules create and fill the tables and install them as PPI interfaces; the
  silicon modules find their blocks by GUID.
**/
#ifndef POLICY_BLOCK_LIB_H_
#define POLICY_BLOCK_LIB_H_

#include <Uefi.h>

#pragma pack(push, 1)

///
/// Begins the table and every block.  Length is the whole table's size in the
/// table header, the block's size (header included, a multiple of 4) in a block.
///
typedef struct {
  UINT16      Type;
  UINT16      Length;
  UINT32      Reserved;
  EFI_GUID    Guid;
  UINT8       Revision;
  UINT8       Attributes;
  UINT8       Reserved2[2];
} POLICY_BLOCK_HEADER;

typedef struct {
  POLICY_BLOCK_HEADER    Header;
  UINT8                  Reserved[2];
  UINT16                 BlockCount;
  UINT32                 FreeBytes;
  // Blocks follow.
} POLICY_BLOCK_TABLE;

typedef VOID (EFIAPI *POLICY_BLOCK_DEFAULT_LOADER)(IN VOID *Block);

///
/// One block a module adds: its GUID, size (header included), revision (the
/// low byte goes to the header) and the loader that fills its defaults.
///
typedef struct {
  EFI_GUID                       *Guid;
  UINT16                         Size;
  UINT16                         Revision;
  POLICY_BLOCK_DEFAULT_LOADER    LoadDefaults;
} POLICY_BLOCK_DEFAULTS_ENTRY;

#pragma pack(pop)

#define POLICY_BLOCK_HEADER_SIZE        28
#define POLICY_BLOCK_TABLE_HEADER_SIZE  36
#define POLICY_BLOCK_TABLE_MIN_SIZE     0x41

STATIC_ASSERT (sizeof (POLICY_BLOCK_HEADER) == POLICY_BLOCK_HEADER_SIZE, "POLICY_BLOCK_HEADER size");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_HEADER, Length) == 2, "POLICY_BLOCK_HEADER.Length");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_HEADER, Guid) == 8, "POLICY_BLOCK_HEADER.Guid");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_HEADER, Revision) == 24, "POLICY_BLOCK_HEADER.Revision");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_HEADER, Attributes) == 25, "POLICY_BLOCK_HEADER.Attributes");
STATIC_ASSERT (sizeof (POLICY_BLOCK_TABLE) == POLICY_BLOCK_TABLE_HEADER_SIZE, "POLICY_BLOCK_TABLE size");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_TABLE, BlockCount) == 30, "POLICY_BLOCK_TABLE.BlockCount");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_TABLE, FreeBytes) == 32, "POLICY_BLOCK_TABLE.FreeBytes");
#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (POLICY_BLOCK_DEFAULTS_ENTRY) == 12, "POLICY_BLOCK_DEFAULTS_ENTRY size");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_DEFAULTS_ENTRY, Size) == 4, "POLICY_BLOCK_DEFAULTS_ENTRY.Size");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_DEFAULTS_ENTRY, Revision) == 6, "POLICY_BLOCK_DEFAULTS_ENTRY.Revision");
STATIC_ASSERT (OFFSET_OF (POLICY_BLOCK_DEFAULTS_ENTRY, LoadDefaults) == 8, "POLICY_BLOCK_DEFAULTS_ENTRY.LoadDefaults");
#endif

EXTERN_C_BEGIN

/**
  Allocates a zeroed table of TotalSize bytes (at least 0x41).
  @retval EFI_INVALID_PARAMETER  TotalSize below 0x41 or Table NULL.
  @retval EFI_OUT_OF_RESOURCES   The pool is exhausted.
**/
EFI_STATUS EFIAPI CreatePolicyBlockTable (IN UINT16 TotalSize, OUT VOID **Table);

/**
  Appends a block.  On entry *Block points to a 28-byte header template whose
  Length gives the block size; on return it points to the new block.
  @retval EFI_INVALID_PARAMETER  Length below the header size or not a multiple of 4.
  @retval EFI_OUT_OF_RESOURCES   Length above the free bytes.
**/
EFI_STATUS EFIAPI AddPolicyBlock (IN POLICY_BLOCK_TABLE *Table, IN OUT VOID **Block);

/**
  Finds the first block with the GUID; *Block is left unchanged when none.
  @retval EFI_NOT_FOUND  No such block.
**/
EFI_STATUS EFIAPI FindPolicyBlock (IN POLICY_BLOCK_TABLE *Table, IN CONST EFI_GUID *Guid, OUT VOID **Block);

/**
  Adds one block per entry and runs the entry's loader on each block added.
  Returns the status of the last addition (EFI_SUCCESS for an empty list).
**/
EFI_STATUS EFIAPI AddPolicyBlockList (IN POLICY_BLOCK_TABLE *Table, IN CONST POLICY_BLOCK_DEFAULTS_ENTRY *List, IN UINT16 Count);

/// Sum of the entries' block sizes.
UINT32 EFIAPI PolicyBlockListSize (IN CONST POLICY_BLOCK_DEFAULTS_ENTRY *List, IN UINT16 Count);

/**
  Installs Table as the interface of the PPI PpiGuid (which must stay valid)
  with a zeroed 12-byte descriptor from pool, flags 0x80000010.
  @retval EFI_OUT_OF_RESOURCES  No descriptor could be allocated; nothing installed.
  @return The status of the installation otherwise.
**/
EFI_STATUS EFIAPI InstallPolicyBlockTablePpi (IN CONST EFI_GUID *PpiGuid, IN POLICY_BLOCK_TABLE *Table);

EXTERN_C_END

#endif
