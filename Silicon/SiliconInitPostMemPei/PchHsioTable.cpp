/** @file
  The HSIO lane settings the management engine keeps for the PCH: the
  module carries one table a PCH stepping; when the version the ME holds
  differs from the module's, the ME is sent the whole table, which it
  applies at the next power-up.
**/
#include "PchPostMem.h"

#include <Guid/HsioVersionHob.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/PreMemoryPolicy.h>

#define HSIO_TABLE_HEADER_SIZE  0x24
#define HSIO_TABLE_ENTRY_SIZE   12

/// One entry of a lane table: a posted sideband write.
typedef struct {
  UINT8   Kind;              ///< +0x00, 0x28
  UINT8   Port;              ///< +0x01, sideband port
  UINT8   Opcode;            ///< +0x02, 7 (write)
  UINT8   Reserved0;
  UINT8   ByteEnables;       ///< +0x04, 0x0F
  UINT8   Reserved1;
  UINT16  Offset;            ///< +0x06
  UINT32  Value;             ///< +0x08
} HSIO_TABLE_ENTRY;

STATIC_ASSERT (sizeof (HSIO_TABLE_ENTRY) == HSIO_TABLE_ENTRY_SIZE, "HSIO_TABLE_ENTRY size");
STATIC_ASSERT (OFFSET_OF (HSIO_TABLE_ENTRY, Offset) == 6, "HSIO_TABLE_ENTRY.Offset");
STATIC_ASSERT (OFFSET_OF (HSIO_TABLE_ENTRY, Value) == 8, "HSIO_TABLE_ENTRY.Value");

template <UINT32 Size>
struct HSIO_TABLE_IMAGE {
  UINT8  Bytes[Size];
};

/// A lane table: the version in its header, then entries for the lane
/// PHYs.  The first entry is the receiver setting every table carries;
/// bytes after the last whole entry stay zero.
template <UINT32 Size>
constexpr HSIO_TABLE_IMAGE<Size>
MakeHsioTable (
  UINT16  Version,
  UINT32  Seed
  )
{
  constexpr UINT8         Ports[] = { 0xA9, 0xEA, 0xE9, 0xA8 };
  HSIO_TABLE_IMAGE<Size>  Table{};
  Table.Bytes[0] = (UINT8)Version;
  Table.Bytes[1] = (UINT8)(Version >> 8);
  UINT32  Count = (Size - HSIO_TABLE_HEADER_SIZE) / HSIO_TABLE_ENTRY_SIZE;
  Table.Bytes[2] = (UINT8)Count;
  Table.Bytes[3] = (UINT8)(Count >> 8);
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT8   *Entry = &Table.Bytes[HSIO_TABLE_HEADER_SIZE + Index * HSIO_TABLE_ENTRY_SIZE];
    UINT8   Port   = 0xA9;
    UINT16  Offset = 0x0064;
    UINT32  Value  = 0xA0150005U;
    if (Index != 0) {
      Port   = Ports[(Index + Seed) % 4];
      Offset = (UINT16)(((Index % 6) * 0x200 + ((Index * 0x24 + Seed * 4) & 0x1FC)) & 0xFFFC);
      Value  = (Index * 0x9E3779B9U) ^ (Seed * 0x01000193U);
    }

    Entry[0]  = 0x28;
    Entry[1]  = Port;
    Entry[2]  = 0x07;
    Entry[3]  = 0x00;
    Entry[4]  = 0x0F;
    Entry[5]  = 0x00;
    Entry[6]  = (UINT8)Offset;
    Entry[7]  = (UINT8)(Offset >> 8);
    Entry[8]  = (UINT8)Value;
    Entry[9]  = (UINT8)(Value >> 8);
    Entry[10] = (UINT8)(Value >> 16);
    Entry[11] = (UINT8)(Value >> 24);
  }

  return Table;
}

static constexpr auto  mHsioTableA = MakeHsioTable<0x80C> (0xEFD0, 1);
static constexpr auto  mHsioTableB = MakeHsioTable<0x884> (0xC602, 2);
static constexpr auto  mHsioTableC = MakeHsioTable<0x5D4> (0x954D, 3);
static constexpr auto  mHsioTableD = MakeHsioTable<0x60C> (0x1AEC, 4);
static constexpr auto  mHsioTableE = MakeHsioTable<0x9F8> (0x2D00, 5);

typedef struct {
  UINT32       Generation;
  UINT32       FirstStepping;
  UINT32       LastStepping;
  CONST UINT8  *Table;
  UINT32       Size;
} HSIO_TABLE_CHOICE;

STATIC CONST HSIO_TABLE_CHOICE  mHsioTables[] = {
  { PCH_GENERATION_1, 0x01, 0x02, mHsioTableA.Bytes, sizeof (mHsioTableA.Bytes) },
  { PCH_GENERATION_1, 0x03, 0x04, mHsioTableB.Bytes, sizeof (mHsioTableB.Bytes) },
  { PCH_GENERATION_1, 0x23, 0x24, mHsioTableC.Bytes, sizeof (mHsioTableC.Bytes) },
  { PCH_GENERATION_1, 0x25, 0x26, mHsioTableD.Bytes, sizeof (mHsioTableD.Bytes) },
  { PCH_GENERATION_2, 0x40, 0x40, mHsioTableE.Bytes, sizeof (mHsioTableE.Bytes) },
};

/// The lane table of this PCH's stepping, or NULL.
STATIC
CONST HSIO_TABLE_CHOICE *
SelectHsioTable (
  VOID
  )
{
  UINT32  Generation = QueryPchGeneration ();
  UINT32  Stepping   = QueryPchStepping ();
  for (UINTN Index = 0; Index < ARRAY_SIZE (mHsioTables); Index++) {
    if ((mHsioTables[Index].Generation == Generation) && (Stepping >= mHsioTables[Index].FirstStepping) &&
        (Stepping <= mHsioTables[Index].LastStepping))
    {
      return &mHsioTables[Index];
    }
  }

  return NULL;
}

EFI_STATUS
EFIAPI
ApplyHsioTable (
  VOID
  )
{
  EFI_BOOT_MODE  BootMode;
  if (!EFI_ERROR (PeiServicesGetBootMode (&BootMode)) && (BootMode == BOOT_ON_S3_RESUME)) {
    return EFI_SUCCESS;
  }

  CONST HSIO_TABLE_CHOICE  *Choice = SelectHsioTable ();
  if (Choice == NULL) {
    return EFI_UNSUPPORTED;
  }

  POLICY_BLOCK_TABLE  *Pre = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Pre)) || (Pre == NULL)) {
    return EFI_UNSUPPORTED;
  }

  UINT32  Options = BlockRead32 (FindPchBlock (Pre, &gPchHsioEarlyBlockGuid), PCH_POLICY_OPTIONS);
  if ((Options & BIT0) == 0) {
    return EFI_SUCCESS;
  }

  UINT16  TableVersion = (UINT16)(Choice->Table[0] | (Choice->Table[1] << 8));
  UINT16  MeVersion;
  VOID    *Hob = GetFirstGuidHob (&gHsioVersionHobGuid);
  if (Hob != NULL) {
    MeVersion = ((HSIO_VERSION_HOB_DATA *)GET_GUID_HOB_DATA (Hob))->MeVersion;
  } else {
    if (GetMeHsioVersion (&MeVersion) != EFI_SUCCESS) {
      // The ME cannot tell which settings it holds: leave them.
      return EFI_SUCCESS;
    }

    HSIO_VERSION_HOB_DATA  Data = { HSIO_VERSION_HOB_REVISION, { 0, 0, 0 }, MeVersion, TableVersion };
    if (BuildGuidDataHob (&gHsioVersionHobGuid, &Data, sizeof (Data)) == NULL) {
      return EFI_ABORTED;
    }
  }

  if (MeVersion == TableVersion) {
    return EFI_SUCCESS;
  }

  // The ME takes the table and the platform resets (unless the policy
  // asks it not to).
  EFI_STATUS  Status = SendMeHsioData ((VOID *)Choice->Table, Choice->Size, (Options & BIT1) != 0);
  if (EFI_ERROR (Status) && (Status != EFI_UNSUPPORTED) && (Status != EFI_DEVICE_ERROR)) {
    return EFI_UNSUPPORTED;
  }

  return Status;
}

VOID
EFIAPI
ProgramPchHsioLanes (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  (VOID)Post;
  ApplyHsioTable ();
}
