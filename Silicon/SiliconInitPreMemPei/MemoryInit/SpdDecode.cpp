/** @file
  SPD decoding: task 0xDD20 turns the SPD image of every DIMM slot into a
  decoded DIMM record, checks that the population can be used, and runs
  the per-profile timing derivation (SpdTimings.cpp).

  Three layouts are decoded by one set of table-driven decoders: DDR3
  (byte 2 = 0x0B), DDR4 (0x0C) and LPDDR3, either in the DDR4 byte
  positions (0x0F) or in the DDR3 ones (0xF1).  Below, "DDR3 layout"
  means 0x0B or 0xF1 and "DDR4 layout" 0x0C or 0x0F.
**/
#include "MemoryInit.h"

#include <Library/PeiServicesLib.h>

// Turns raw SPD bytes into DIMM records and then into one view of the whole population.
// ProcessSpdData visits the slots and calls DecodeDimmSpd, which runs the decoder table on one
// image until a decoder refuses it. The decoders pass results to each other through the DIMM
// record, so their order in the table matters. Afterwards the profile, data rate ceiling and
// timings are settled, and a second walk over the records builds rank masks, channel states, ECC
// and quirk flags. The identity range and CRC helpers also serve the fast boot check on saved
// training data.
#define SPD_BYTE_TYPE          2
#define SPD_BYTE_MODULE        3
#define SPD_BYTE_DENSITY       4
#define SPD_BYTE_ADDRESSING    5

#define MEMORY_FLAG_AUTO_SELF_REFRESH     BIT27
#define MEMORY_FLAG_DOUBLE_REFRESH        BIT28
#define MEMORY_FLAG_SINGLE_RANK           BIT31

#define XMP_HEADER             0x4A0C

#define MODULE_ID_QUIRK_A      0xAD80
#define MODULE_ID_QUIRK_B      0x2C80
#define QUIRK_A_DATE_LIMIT     0x1512

// A decoder returns FALSE to refuse the DIMM, which ends the decoding of that slot. Fields written
// before the refusal stay in the record.
typedef BOOLEAN (EFIAPI *SPD_DIMM_DECODER)(IN MEMORY_INIT_DATA *Data, IN CONST UINT8 *Spd, IN OUT DIMM_OUTPUT *Dimm);

/// Size in MB of one SDRAM device, by density code.
STATIC CONST UINT32  mSpdDensityTable[] = {
  32, 64, 128, 256, 512, 1024, 2048, 4096, 1536, 3072, 384, 768, 2304
};

// The density code has four bits but the table ends at code 12, so DecodeSpdDimmSize uses this
// count to refuse codes 13 to 15 before indexing.
#define SPD_DENSITY_CODES  (sizeof (mSpdDensityTable) / sizeof (mSpdDensityTable[0]))

// Layout and DRAM type are separate questions: an LPDDR3 image of type 0xF1 is read at the DDR3
// byte positions but still decodes as LPDDR3.
BOOLEAN
EFIAPI
IsDdr3SpdLayout (
  IN CONST UINT8  *Spd
  )
{
  return (BOOLEAN)((Spd[SPD_BYTE_TYPE] == SPD_TYPE_DDR3) || (Spd[SPD_BYTE_TYPE] == SPD_TYPE_LPDDR3_DDR3_LAYOUT));
}

STATIC
UINT16
SpdWord (
  IN CONST UINT8  *Spd,
  IN UINT32       Offset
  )
{
  // The lower offset is the low byte: 0x0C followed by 0x4A reads as 0x4A0C, the value of
  // XMP_HEADER.
  return (UINT16)(Spd[Offset] | (Spd[Offset + 1] << 8));
}

// Bitwise CRC-16 with polynomial 0x1021, start value 0, highest bit first and no final inversion.
// The single byte 0x01 gives 0x1021, and a length of 0 gives 0. The identity CRC kept in the saved
// training data comes from here, so a change to the algorithm would make fast boots reject
// unchanged DIMMs.
BOOLEAN
EFIAPI
ComputeCrc16 (
  IN  CONST UINT8  *Bytes,
  IN  UINT32       Length,
  OUT UINT16       *Crc
  )
{
  UINT16  Value = 0;
  for (UINT32 i = 0; i < Length; i++) {
    Value ^= (UINT16)(Bytes[i] << 8);
    for (UINT32 Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 0x8000) ? (UINT16)((Value << 1) ^ 0x1021) : (UINT16)(Value << 1);
    }
  }

  *Crc = Value;
  return TRUE;
}

// Returns a pointer into the input image itself, not a copy, and selects the range by the type
// byte alone. An unknown type yields NULL and length 0, so callers have to test the pointer.
// Controller has no influence on the result.
UINT8 *
EFIAPI
GetSpdIdentityRange (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT8             Controller,
  IN  UINT8             Channel,
  IN  UINT8             Dimm,
  OUT UINT32            *Length
  )
{
  UINT8  *Spd = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
  switch (Spd[SPD_BYTE_TYPE]) {
    case SPD_TYPE_DDR3:
    case SPD_TYPE_LPDDR3_DDR3_LAYOUT:
      *Length = SPD_DDR3_IDENTITY_LENGTH;
      return Spd + SPD_DDR3_IDENTITY_OFFSET;
    case SPD_TYPE_DDR4:
    case SPD_TYPE_LPDDR3:
      *Length = SPD_DDR4_IDENTITY_LENGTH;
      return Spd + SPD_DDR4_IDENTITY_OFFSET;
    default:
      *Length = 0;
      return NULL;
  }
}

// A first filter on type and module bytes that answers with a DIMM status rather than a boolean.
// ABSENT here means the slot is not decoded at all.
UINT32
EFIAPI
IsSpdValid (
  IN VOID         *Ignored,
  IN CONST UINT8  *Spd
  )
{
  UINT8  Type   = Spd[SPD_BYTE_TYPE];
  UINT8  Module = Spd[SPD_BYTE_MODULE] & 0x0F;

  if ((Type != SPD_TYPE_DDR3) && (Type != SPD_TYPE_LPDDR3_DDR3_LAYOUT) && (Type != SPD_TYPE_LPDDR3) && (Type != SPD_TYPE_DDR4)) {
    return DIMM_STATUS_ABSENT;
  }

  // Module types 8 and 9 pass with any DRAM type here; DecodeSpdDramType later narrows 8 to DDR3
  // and 9 to DDR4. A DDR4 image with module type 8 therefore ends as NOT_USED, not ABSENT.
  if ((Module == 2) || (Module == 3) || (Module == 8) || (Module == 9)) {
    return DIMM_STATUS_PRESENT;
  }

  if (((Module == 7) || (Module == 0x0E)) && (Type == SPD_TYPE_LPDDR3)) {
    return DIMM_STATUS_PRESENT;
  }

  return DIMM_STATUS_ABSENT;
}

// Answers for a single DIMM, whereas IsProfileAvailable answers for the population. An XmpProfiles
// value of 0x02 offers the second extended profile but not the first.
BOOLEAN
EFIAPI
IsDimmProfileAvailable (
  IN CONST DIMM_OUTPUT  *Dimm,
  IN UINT32             Profile
  )
{
  switch (Profile) {
    case MEMORY_PROFILE_SPD:
    case MEMORY_PROFILE_USER:
      return TRUE;
    case MEMORY_PROFILE_XMP1:
      return (BOOLEAN)((Dimm->XmpProfiles & BIT0) != 0);
    case MEMORY_PROFILE_XMP2:
      return (BOOLEAN)((Dimm->XmpProfiles & BIT1) != 0);
    default:
      return FALSE;
  }
}

// Relies on XmpProfileBits, which ProcessSpdData builds from the decoded DIMMs and a restore takes
// from the saved record. One of the two has to come first.
BOOLEAN
EFIAPI
IsProfileAvailable (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Profile
  )
{
  switch (Profile) {
    case MEMORY_PROFILE_SPD:
    case MEMORY_PROFILE_USER:
      return TRUE;
    case MEMORY_PROFILE_XMP1:
      return (BOOLEAN)((Data->Outputs.XmpProfileBits & BIT0) != 0);
    case MEMORY_PROFILE_XMP2:
      return (BOOLEAN)((Data->Outputs.XmpProfileBits & BIT1) != 0);
    default:
      return FALSE;
  }
}

// Rewrites the requested profile in Inputs.Config, so whatever reads it later sees the
// replacement. With XmpProfileBits at 0x01, a request for the second extended profile becomes the
// standard one, while a request for the first stays.
VOID
EFIAPI
FallBackToAvailableProfile (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_CONFIG  *Config = &Data->Inputs.Config;
  if (IsProfileAvailable (Data, Config->MemoryProfile)) {
    return;
  }

  // An extended profile the DIMMs do not all carry: run them at their
  // standard timings rather than configure nothing.
  Config->MemoryProfile = MEMORY_PROFILE_SPD;
  PeiServicesReportStatusCode (EFI_ERROR_CODE, MEMORY_STATUS_PROFILE_UNAVAILABLE, 0, NULL, NULL);
}

// ---------------------------------------------------------------------------
// The thirteen decoders.
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
EFIAPI
DecodeSpdDramType (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT8  Type   = Spd[SPD_BYTE_TYPE];
  UINT8  Module = Spd[SPD_BYTE_MODULE] & 0x0F;

  // Cleared before the first return, so a refused DIMM, or one without the XMP header, reports no
  // extended profiles.
  Dimm->XmpProfiles = 0;
  Dimm->XmpRevision = 0;
  switch (Type) {
    case SPD_TYPE_DDR3:
      Dimm->DramType = DRAM_TYPE_DDR3;
      break;
    case SPD_TYPE_DDR4:
      Dimm->DramType = DRAM_TYPE_DDR4;
      break;
    case SPD_TYPE_LPDDR3:
    case SPD_TYPE_LPDDR3_DDR3_LAYOUT:
      Dimm->DramType = DRAM_TYPE_LPDDR3;
      break;
    default:
      Dimm->DramType = DRAM_TYPE_NONE;
      return FALSE;
  }

  Dimm->ModuleType = Module;
  // Types 2 and 3 are accepted for every DRAM type; the other module types each belong to one DRAM
  // type.
  BOOLEAN  Accepted = (BOOLEAN)((Module == 2) || (Module == 3));
  Accepted |= (BOOLEAN)(((Module == 7) || (Module == 0x0E)) && (Dimm->DramType == DRAM_TYPE_LPDDR3));
  Accepted |= (BOOLEAN)((Module == 8) && (Dimm->DramType == DRAM_TYPE_DDR3));
  Accepted |= (BOOLEAN)((Module == 9) && (Dimm->DramType == DRAM_TYPE_DDR4));
  if (!Accepted) {
    return FALSE;
  }

  if (Type == SPD_TYPE_DDR3) {
    // The controller drives DDR3 at 1.35 V only.
    if ((Spd[6] & BIT1) == 0) {
      return FALSE;
    }

    if (SpdWord (Spd, SPD_DDR3_XMP_HEADER) == XMP_HEADER) {
      // The two bits kept are the ones the availability tests check as BIT0 and BIT1.
      Dimm->XmpProfiles = Spd[SPD_DDR3_XMP_HEADER + 2] & 0x03;
      // Masking the lowest bit accepts revisions 0x12 and 0x13. With another revision XmpRevision
      // stays 0, though the profile bits remain set.
      if ((Spd[SPD_DDR3_XMP_HEADER + 3] & 0xFE) == 0x12) {
        Dimm->XmpRevision = Spd[SPD_DDR3_XMP_HEADER + 3];
      }
    }
  } else if (Type == SPD_TYPE_DDR4) {
    if (SpdWord (Spd, SPD_DDR4_XMP_HEADER) == XMP_HEADER) {
      Dimm->XmpProfiles = Spd[SPD_DDR4_XMP_HEADER + 2] & 0x03;
      if (Spd[SPD_DDR4_XMP_HEADER + 3] == 0x20) {
        Dimm->XmpRevision = 0x20;
      }
    }
  }

  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdDeviceWidth (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  // The low three bits of this byte give the device width and the next three the ranks, which
  // DecodeSpdRanks reads.
  UINT8  Code = Spd[IsDdr3SpdLayout (Spd) ? 7 : 12] & 0x07;
  if (Code > 3) {
    return FALSE;
  }

  Dimm->DeviceWidthCode = Code;
  // Codes 0 to 3 mean 4, 8, 16 and 32 bits.
  Dimm->DeviceWidth     = (UINT8)(4 << Code);
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdBusWidth (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT8  Code = Spd[IsDdr3SpdLayout (Spd) ? 8 : 13] & 0x07;
  // Only a 64-bit primary bus is accepted. The ECC extension sits in bits 3 and 4 and does not
  // disturb the test: 0x0B is a 64-bit bus with ECC.
  if (Code != 3) {
    return FALSE;
  }

  Dimm->PrimaryBusWidth = 64;
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdRanks (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  // The field holds the rank count minus one: 0x09 means two ranks of 8-bit devices.
  UINT8  Ranks = (UINT8)(((Spd[IsDdr3SpdLayout (Spd) ? 7 : 12] >> 3) & 0x07) + 1);
  if (Ranks > 2) {
    return FALSE;
  }

  // Applied after the limit check, so the flag does not rescue a module with more than two ranks.
  // It comes before the size is computed, so a dual-rank DIMM then counts with half its capacity.
  if ((Data->Inputs.Config.Flags & MEMORY_FLAG_SINGLE_RANK) != 0) {
    Ranks = 1;
  }

  Dimm->RankCount = Ranks;
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdDensity (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT8  Byte = Spd[SPD_BYTE_DENSITY];

  Dimm->DensityCode = Byte & 0x0F;
  if (IsDdr3SpdLayout (Spd)) {
    if ((Byte & 0x70) != 0) {
      return FALSE;
    }

    Dimm->Banks      = 8;
    Dimm->BankGroups = 1;
    if (Spd[SPD_BYTE_TYPE] == SPD_TYPE_LPDDR3_DDR3_LAYOUT) {
      // Stored for the whole system, not per DIMM; each image of type 0xF1 overwrites it.
      // DecodeSpdDimmSize reads it two steps later in the table.
      Data->Outputs.Lpddr3DensityFlag = (UINT8)(Byte >> 7);
    }

    return TRUE;
  }

  // Example for DDR4: 0x85 has density code 5, bank code 0 for 4 banks, and group code 2 for 4
  // bank groups.
  UINT8  BankCode = (Byte >> 4) & 0x03;
  UINT8  Groups   = (Byte >> 6) & 0x03;
  if (BankCode > 1) {
    return FALSE;
  }

  // DDR4 must have bank groups. LPDDR3 in this layout may have code 0, which becomes a single
  // group.
  if ((Spd[SPD_BYTE_TYPE] == SPD_TYPE_DDR4) && (Groups == 0)) {
    return FALSE;
  }

  Dimm->Banks      = (BankCode == 0) ? 4 : 8;
  Dimm->BankGroups = (UINT8)(1 << Groups);
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdDimmSize (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  // Zeroed first so that a refused DIMM does not keep a size.
  Dimm->SizeMb = 0;
  if ((Dimm->DeviceWidth == 0) || (Dimm->DensityCode >= SPD_DENSITY_CODES)) {
    return FALSE;
  }

  // With the flag set, density code 5 is the only one accepted.
  if ((Data->Outputs.Lpddr3DensityFlag != 0) && (Dimm->DensityCode != 5)) {
    return FALSE;
  }

  // Bus width over device width is the number of devices in a rank. A 64-bit bus, 1024 MB devices
  // of 8 bits and two ranks give 64 * 1024 / 8 * 2 = 16384 MB. Totals below 1 GB or above 32 GB
  // are refused.
  UINT32  Size = Dimm->PrimaryBusWidth * mSpdDensityTable[Dimm->DensityCode] / Dimm->DeviceWidth * Dimm->RankCount;
  if ((Size < 1024) || (Size > 32768)) {
    return FALSE;
  }

  Dimm->SizeMb = Size;
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdRows (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT8  Code = (Spd[SPD_BYTE_ADDRESSING] >> 3) & 0x07;
  if (Code > 5) {
    return FALSE;
  }

  // Code 3 gives 15 row bits, or 32768 rows; the highest code accepted, 5, gives 131072.
  Dimm->RowCount = 1u << (12 + Code);
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdColumns (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT8    Code     = Spd[SPD_BYTE_ADDRESSING] & 0x07;
  UINT32   Family   = Data->Inputs.CpuFamily;
  BOOLEAN  LowPower = (BOOLEAN)((Family == 0x406E0) || (Family == 0x806E0));

  // Codes 1 and 2 mean 1024 and 2048 columns. Code 3, 4096 columns, is accepted on just the two
  // processor families tested above, and code 0 is refused.
  if ((Code == 0) || (Code > 3) || ((Code == 3) && !LowPower)) {
    return FALSE;
  }

  Dimm->ColumnCount = (UINT16)(512 << Code);
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdEcc (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  // Records the 8-bit bus extension without refusing anything; ProcessSpdData later combines the
  // flags of all DIMMs in use.
  Dimm->EccSupport = (UINT8)(((Spd[IsDdr3SpdLayout (Spd) ? 8 : 13] >> 3) & 0x03) == 1);
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdAddressMirror (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  if (IsDdr3SpdLayout (Spd)) {
    Dimm->AddressMirror = Spd[63] & BIT0;
  } else if (Spd[SPD_BYTE_TYPE] == SPD_TYPE_DDR4) {
    Dimm->AddressMirror = Spd[131] & BIT0;
  } else {
    Dimm->AddressMirror = 0;
  }

  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdThermalOptions (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT32  Flags = Data->Inputs.Config.Flags;

  Dimm->PartialArraySelfRefresh = 0;
  Dimm->OnDieThermalSensor      = 0;
  Dimm->AutoSelfRefresh         = 0;
  Dimm->ExtTempRefresh          = 0;
  Dimm->ExtTempRange            = 0;
  if (IsDdr3SpdLayout (Spd)) {
    UINT8  Byte = Spd[31];
    Dimm->PartialArraySelfRefresh = (UINT8)((Byte >> 7) & 1);
    Dimm->OnDieThermalSensor      = (UINT8)((Byte >> 3) & 1);
    // Needs both the DIMM's support bit and the policy flag.
    Dimm->AutoSelfRefresh         = (UINT8)(((Byte >> 2) & 1) && ((Flags & MEMORY_FLAG_AUTO_SELF_REFRESH) != 0));
    Dimm->ExtTempRefresh          = (UINT8)((Byte >> 1) & 1);
    Dimm->ExtTempRange            = (UINT8)(Byte & 1);
  } else if (Spd[SPD_BYTE_TYPE] == SPD_TYPE_LPDDR3) {
    Dimm->OnDieThermalSensor = (UINT8)((Spd[14] >> 7) & 1);
  }

  // Depends on AutoSelfRefresh as just decided: a DIMM that supports it still qualifies for double
  // refresh when the policy turned it off. Outside the DDR3 layout ExtTempRange is 0, so the
  // result is 0 too.
  Dimm->ExtTempDoubleRefresh = (UINT8)((Dimm->AutoSelfRefresh == 0) && (Dimm->ExtTempRange != 0) &&
                                       ((Flags & MEMORY_FLAG_DOUBLE_REFRESH) != 0));
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdActivateCount (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  // Maximum activate count code -> units of 100 000 (8 unlimited, 0 untested).
  STATIC CONST UINT8  Counts[] = { 0, 7, 6, 5, 4, 3, 2, 0xFF, 8 };
  UINT8  Code = Spd[IsDdr3SpdLayout (Spd) ? 41 : 7] & 0x0F;

  // The size test must come first, as codes 9 to 15 lie beyond the table. The 0xFF entry marks
  // code 7 as refused.
  if ((Code >= sizeof (Counts)) || (Counts[Code] == 0xFF)) {
    return FALSE;
  }

  Dimm->MaxActivateCount = Counts[Code];
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
DecodeSpdRawCard (
  IN     MEMORY_INIT_DATA  *Data,
  IN     CONST UINT8       *Spd,
  IN OUT DIMM_OUTPUT       *Dimm
  )
{
  UINT8  Byte = Spd[IsDdr3SpdLayout (Spd) ? 62 : 130];
  // The card number is split: bits 0 to 4 stay in place and bit 7 moves down to bit 5, so 0x81
  // becomes 0x21. Bits 5 and 6 hold the revision.
  Dimm->RawCard         = (UINT8)((Byte & 0x1F) | ((Byte >> 2) & BIT5));
  Dimm->RawCardRevision = (UINT8)((Byte >> 5) & 0x03);
  return TRUE;
}

// The order is part of the logic. The type decoder rejects foreign modules first, and the size
// decoder needs width, bus width, ranks and density from the entries before it. DecodeDimmSpd
// stops at the closing NULL.
STATIC CONST SPD_DIMM_DECODER  mSpdDimmDecoders[] = {
  DecodeSpdDramType,
  DecodeSpdDeviceWidth,
  DecodeSpdBusWidth,
  DecodeSpdRanks,
  DecodeSpdDensity,
  DecodeSpdDimmSize,
  DecodeSpdRows,
  DecodeSpdColumns,
  DecodeSpdEcc,
  DecodeSpdAddressMirror,
  DecodeSpdThermalOptions,
  DecodeSpdActivateCount,
  DecodeSpdRawCard,
  NULL
};

// ---------------------------------------------------------------------------
// One slot, the population and its checks.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
DecodeDimmSpd (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Controller,
  IN UINT8             Channel,
  IN UINT8             Dimm
  )
{
  DIMM_INPUT   *In  = &Data->Inputs.Channel[Channel].Dimm[Dimm];
  DIMM_OUTPUT  *Out = &Data->Outputs.Controller.Channel[Channel].Dimm[Dimm];

  Out->Status = DIMM_STATUS_ABSENT;
  if (IsSpdValid (NULL, In->Spd) != DIMM_STATUS_PRESENT) {
    // Module type 1, a registered DIMM, gets its own result because ProcessSpdData gives up the
    // whole population on it, while other unusable slots are merely skipped.
    return ((In->Spd[SPD_BYTE_MODULE] & 0x0F) == 1) ? MRC_DIMM_UNUSABLE : MRC_NO_USABLE_DIMM;
  }

  for (UINT32 i = 0; mSpdDimmDecoders[i] != NULL; i++) {
    if (!mSpdDimmDecoders[i](Data, In->Spd, Out)) {
      // NOT_USED rather than ABSENT: a module is there, but its record may be only partly filled.
      Out->Status = DIMM_STATUS_NOT_USED;
      return MRC_NO_USABLE_DIMM;
    }
  }

  Out->Status = DIMM_STATUS_PRESENT;
  UINT32  Length;
  UINT8   *Identity = GetSpdIdentityRange (Data, Controller, Channel, Dimm, &Length);
  // Starts at 0 just as the comparison in CheckFastBootAllowed does, so both sides agree when
  // there are no identity bytes.
  UINT16  Crc       = 0;
  if (Identity != NULL) {
    ComputeCrc16 (Identity, Length, &Crc);
  }

  Out->IdentityCrc = Crc;
  // A slot the policy leaves out is still fully decoded and reported as a success. It therefore
  // counts in DimmCount and in the mixed-type check, but adds no ranks.
  if (In->State == DIMM_INPUT_NOT_USED) {
    Out->Status = DIMM_STATUS_NOT_USED;
  }

  return MRC_SUCCESS;
}

// Checks the board's LPDDR3 wiring maps for each present channel and returns 2 if any is
// inconsistent. Channel presence has to be settled before the call.
UINT32
EFIAPI
CheckLpddr3ByteMaps (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  Result = MRC_SUCCESS;

  if (Data->Outputs.DramType != DRAM_TYPE_LPDDR3) {
    return MRC_SUCCESS;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CONST CHANNEL_INPUT  *In  = &Data->Inputs.Channel[Channel];
    CONST UINT8          *Map = In->DqByteMap;      // pair k: mask A at 2k, mask B at 2k + 1
    // The two masks of pairs 0 and 2 must together cover all eight bits, and two neighbouring
    // masks must repeat those of pair 2. For instance, entries 3 to 6 could be 0xF0, 0x0F, 0xF0,
    // 0x0F.
    BOOLEAN              Good = (BOOLEAN)(((Map[0] | Map[1]) == 0xFF) && ((Map[4] | Map[5]) == 0xFF) &&
                                          (Map[4] == Map[6]) && (Map[3] == Map[5]));
    UINT32               Lanes = 0;
    for (UINT32 i = 0; i < 8; i++) {
      if (In->DqsMap[i] >= 8) {
        Good = FALSE;
      } else {
        Lanes |= 1u << In->DqsMap[i];
      }
    }

    // Eight entries below 8 that set all eight bits must be a permutation. A map 0, 1, 2, 3, 4, 5,
    // 6, 6 leaves Lanes at 0x7F and fails.
    if (!Good || (Lanes != 0xFF)) {
      Result = 2;
    }
  }

  return Result;
}

UINT32
EFIAPI
CheckDramTypeRestriction (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if ((Data->Outputs.DramType != DRAM_TYPE_DDR4) && (Data->Inputs.Config.Ddr4Only != 0)) {
    return 2;
  }

  return MRC_SUCCESS;
}

/// Sets the vendor quirk flags for a DDR4 DIMM from its identity bytes.
STATIC
VOID
CheckDimmVendorQuirks (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST UINT8       *Spd
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  UINT16               DramId    = SpdWord (Spd, 350);
  UINT16               ModuleId  = SpdWord (Spd, 320);
  // The year forms the high byte and the week the low one, both in BCD, so a plain comparison
  // follows the calendar: 0x1452 is earlier than 0x1512.
  UINT16               Date      = (UINT16)((Spd[323] << 8) | Spd[324]);

  // The DRAM maker's or the module maker's ID is enough, but the date must lie before the limit. A
  // DIMM that misses this test can still match the second one.
  if (((DramId == MODULE_ID_QUIRK_A) || (ModuleId == MODULE_ID_QUIRK_A)) && (Date < QUIRK_A_DATE_LIMIT)) {
    Outputs->VendorQuirkA = 1;
  } else if (((DramId == MODULE_ID_QUIRK_B) || (ModuleId == MODULE_ID_QUIRK_B)) &&
             ((Spd[SPD_BYTE_DENSITY] & 0x0F) == 4) && ((Spd[12] & 0x07) == 1) && (Spd[344] == 0x41)) {
    Outputs->VendorQuirkB = 1;
  }
}

UINT32
EFIAPI
ProcessSpdData (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs    = &Data->Outputs;
  CONTROLLER_OUTPUT    *Controller = &Outputs->Controller;
  // The result returned as long as no channel is populated; it turns to success only in step 6.
  UINT32               Pending     = MRC_NO_USABLE_DIMM;
  UINT32               Decoded     = 0;

  // 1. Start values.
  Outputs->DramType       = DRAM_TYPE_NONE;
  // 8 is the largest count a decoder can store, so it is a neutral start for the minimum taken in
  // step 6.
  Outputs->MinMaxActivate = 8;
  Outputs->HalfRatio      = (UINT8)((Data->Inputs.Config.Flags & MEMORY_FLAG_HALF_RATIO) != 0);

  // 2. Decode every slot that is to be used or at least looked at.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *ChannelOut = &Controller->Channel[Channel];
    ChannelOut->DimmCount = 0;
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      UINT32  State = Data->Inputs.Channel[Channel].Dimm[Dimm].State;
      if ((State != DIMM_INPUT_USE) && (State != DIMM_INPUT_NOT_USED)) {
        continue;
      }

      UINT32  Result = DecodeDimmSpd (Data, 0, Channel, Dimm);
      if (Result == MRC_DIMM_UNUSABLE) {
        return MRC_DIMM_UNUSABLE;
      }

      if (Result != MRC_SUCCESS) {
        Pending = Result;
        continue;
      }

      DIMM_OUTPUT  *Out = &ChannelOut->Dimm[Dimm];
      ChannelOut->DimmCount++;
      // The first decoded DIMM sets the reference for those after it. Profile bits must match
      // exactly and are not intersected: 0x03 and 0x01 leave 0, and no later DIMM can bring a bit
      // back.
      if (Decoded++ == 0) {
        Outputs->XmpProfileBits = Out->XmpProfiles;
        Outputs->DramType       = Out->DramType;
      } else {
        if (Out->XmpProfiles != Outputs->XmpProfileBits) {
          Outputs->XmpProfileBits = 0;
        }

        if (Out->DramType != Outputs->DramType) {
          return MRC_MIXED_DRAM_TYPES;
        }
      }
    }
  }

  // A controller that drives one DIMM a channel leaves the others out
  // before anything is derived from them: they set neither the speed nor
  // any timing of the channel.
  LeaveOutDimmsBeyondOnePerChannel (Data);

  // 3. The profile asked for, when the DIMMs have it; what policy and silicon allow.
  if (Decoded != 0) {
    FallBackToAvailableProfile (Data);
  }

  SelectDataRateCeiling (Data);

  // 4. Nothing to configure.
  if (Decoded == 0) {
    return Pending;
  }

  // 5. The timings of every profile.
  Outputs->VendorQuirkA = 0;
  // Both flags are still 0 while the timing steps run; step 6 sets them afterwards.
  Outputs->VendorQuirkB = 0;
  if (!RunSpdTimingSteps (Data)) {
    return Pending;
  }

  // 6. The population.
  Outputs->EccEnabled = 1;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *ChannelOut = &Controller->Channel[Channel];
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      DIMM_OUTPUT  *Out = &ChannelOut->Dimm[Dimm];
      if ((Out->Status != DIMM_STATUS_PRESENT) && (Out->Status != DIMM_STATUS_NOT_USED)) {
        continue;
      }

      // The search ends at the first DIMM that sets either flag. DIMMs marked NOT_USED are
      // examined as well, since the status filter comes below.
      if ((Outputs->DramType == DRAM_TYPE_DDR4) && (Outputs->VendorQuirkA == 0) && (Outputs->VendorQuirkB == 0)) {
        CheckDimmVendorQuirks (Data, Data->Inputs.Channel[Channel].Dimm[Dimm].Spd);
      }

      if (Out->Status != DIMM_STATUS_PRESENT) {
        continue;
      }

      // Each DIMM has two bits, one per rank. A single-rank DIMM 0 with a dual-rank DIMM 1 gives
      // 0x01 | 0x0C = 0x0D.
      ChannelOut->RankMask |= (UINT8)(((Out->RankCount == 2) ? 3 : 1) << (2 * Dimm));
      // One DIMM in use without ECC clears the flag for the whole system.
      Outputs->EccEnabled  &= Out->EccSupport;
      if (Out->MaxActivateCount < Outputs->MinMaxActivate) {
        Outputs->MinMaxActivate = Out->MaxActivateCount;
      }
    }

    // DimmCount includes decoded DIMMs that are not used, so the rank mask is tested too; a
    // channel holding only such DIMMs adds no ranks.
    if ((ChannelOut->DimmCount != 0) && (ChannelOut->RankMask != 0)) {
      ChannelOut->Status = CHANNEL_STATUS_POPULATED;
      Controller->ChannelCount++;
    }
  }

  if (Controller->ChannelCount != 0) {
    Controller->Status = CONTROLLER_STATUS_POPULATED;
    Pending            = MRC_SUCCESS;
  }

  // 7. The LPDDR3 byte maps and the types the board allows.
  if (Pending != MRC_SUCCESS) {
    return Pending;
  }

  // Runs last because it skips channels that are not present, and their status was set just above.
  // The type restriction is consulted only if the maps pass.
  UINT32  Result = CheckLpddr3ByteMaps (Data);
  return (Result != MRC_SUCCESS) ? Result : CheckDramTypeRestriction (Data);
}
