/** @file
  ReadSpd, the SPD-read callback of memory initialisation: reads a DIMM's
  SPD over the SMBus host by the caller's range tables, chosen by the
  memory type in SPD byte 2, switching the bus-wide SPD page (0x6C page 0,
  0x6E page 1) as the offsets cross 0x100, and on a cold boot drops an
  extended-profile header that is not valid.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>

#define SPD_SIZE                 0x200
#define SPD_PAGE_SIZE            0x100
#define SPD_PAGE_UNKNOWN         0xFF
#define SPD_PAGE0_SELECT         0x6C
#define SPD_PAGE1_SELECT         0x6E
#define SPD_MEMORY_TYPE          2
#define SPD_TYPE_DDR3            0x0B
#define SPD_TYPE_DDR4            0x0C
#define SPD_TYPE_LPDDR3          0x0F
#define SPD_TYPE_MEMORY_DOWN     0xF1
#define SPD_DDR3_PROFILE_HEADER  0xB0
#define SPD_DDR4_PROFILE_HEADER  0x180
#define SPD_PROFILE_HEADER_SIZE  4
#define BOOT_INDEX_COLD          0

namespace {

/// Reads Count SPD bytes from Offset; a byte that cannot be read is stored
/// as 0 and ends the read (which still succeeds).  EFI_DEVICE_ERROR for a
/// missing buffer or a range outside the 512-byte SPD.
EFI_STATUS
ReadSpdBytes (
  IN     UINT8   SmbusAddress,
  OUT    UINT8   *Buffer,
  IN     UINT16  Offset,
  IN     UINT16  Count,
  IN OUT UINT8   *Page
  )
{
  if ((Buffer == nullptr) || (Offset >= SPD_SIZE) || ((UINT32)Offset + Count > SPD_SIZE)) {
    return EFI_DEVICE_ERROR;
  }

  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT16  At       = (UINT16)(Offset + Index);
    UINT8   WantPage = (UINT8)(At / SPD_PAGE_SIZE);
    if (WantPage != *Page) {
      *Page = WantPage;
      (VOID)SmbusWriteByte ((WantPage != 0) ? SPD_PAGE1_SELECT : SPD_PAGE0_SELECT, 0, nullptr);
    }

    EFI_STATUS  Status = EFI_SUCCESS;
    UINT8       Byte   = SmbusReadByte (((UINT32)(At % SPD_PAGE_SIZE) << 8) | SmbusAddress, &Status);
    if (EFI_ERROR (Status)) {
      Buffer[At] = 0;
      break;
    }

    Buffer[At] = Byte;
  }

  return EFI_SUCCESS;
}

/// FALSE, with the header's four bytes zeroed, when the extended-profile
/// header read at First is not valid; FALSE also for an unknown memory type.
BOOLEAN
CheckXmpHeader (
  IN UINT16  First,
  IN UINT8   *Spd
  )
{
  BOOLEAN  Valid;

  switch (Spd[SPD_MEMORY_TYPE]) {
    case SPD_TYPE_DDR3:
      if (First != SPD_DDR3_PROFILE_HEADER) {
        return TRUE;
      }

      Valid = (Spd[SPD_DDR3_PROFILE_HEADER + 3] & 0xFE) == 0x12;
      break;
    case SPD_TYPE_DDR4:
      if (First != SPD_DDR4_PROFILE_HEADER) {
        return TRUE;
      }

      Valid = Spd[SPD_DDR4_PROFILE_HEADER + 3] == 0x20;
      break;
    case SPD_TYPE_LPDDR3:
    case SPD_TYPE_MEMORY_DOWN:
      return TRUE;
    default:
      return FALSE;
  }

  if (!Valid) {
    ZeroMem (Spd + First, SPD_PROFILE_HEADER_SIZE);
  }

  return Valid;
}

}  // namespace

BOOLEAN
EFIAPI
ReadSpd (
  IN  UINT32      BootIndex,
  IN  UINT8       SmbusAddress,
  OUT UINT8       *Spd,
  IN  CONST VOID  *Ddr3Ranges,
  IN  UINT32      Ddr3Length,
  IN  CONST VOID  *Ddr4Ranges,
  IN  UINT32      Ddr4Length,
  IN  CONST VOID  *Lpddr3Ranges,
  IN  UINT32      Lpddr3Length
  )
{
  UINT8  Page = SPD_PAGE_UNKNOWN;

  if (EFI_ERROR (ReadSpdBytes (SmbusAddress, Spd, SPD_MEMORY_TYPE, 1, &Page))) {
    return FALSE;
  }

  CONST SPD_READ_RANGE  *Ranges = (CONST SPD_READ_RANGE *)Ddr3Ranges;
  UINT32                Length  = Ddr3Length;
  if (Spd[SPD_MEMORY_TYPE] == SPD_TYPE_DDR4) {
    Ranges = (CONST SPD_READ_RANGE *)Ddr4Ranges;
    Length = Ddr4Length;
  } else if (Spd[SPD_MEMORY_TYPE] == SPD_TYPE_LPDDR3) {
    Ranges = (CONST SPD_READ_RANGE *)Lpddr3Ranges;
    Length = Lpddr3Length;
  }

  if (Ranges == nullptr) {
    Length = 0;
  }

  for (UINT32 Entry = 0; Entry < Length / sizeof (SPD_READ_RANGE); Entry++) {
    CONST SPD_READ_RANGE  *Range = &Ranges[Entry];
    if ((BootIndex >= 8) || ((Range->BootMask >> BootIndex) & 1) == 0) {
      continue;
    }

    if ((Range->Last < Range->First) ||
        EFI_ERROR (ReadSpdBytes (SmbusAddress, Spd, Range->First, (UINT16)(Range->Last - Range->First + 1), &Page)))
    {
      return FALSE;
    }

    if ((BootIndex == BOOT_INDEX_COLD) && !CheckXmpHeader (Range->First, Spd)) {
      return TRUE;
    }
  }

  return TRUE;
}
