/** @file
  The chip's firmware file: fetched from IWL_FIRMWARE_PROTOCOL, split into
  images and sections (TLV format, or the legacy header format), the
  capability values kept, the sections copied, and the operation mode
  started with the result.
**/
#include "IntelWifiDxeImpl.h"

// Holds the parsed result between calls. Its section pointers are pool copies owned by this
// record, and iwl_free_fw_desc releases them before the next parse.
IWL_FW_IMAGE_RECORD  gIwlFw;

#define IWL_TLV_MAGIC             0x0A4C5749u   // "IWL\n"
#define IWL_TLV_HEADER_SIZE       88
#define IWL_TLV_VERSION_OFFSET    72
#define IWL_LEGACY_HEADER_V1      24
#define IWL_LEGACY_HEADER_V3      28
#define IWL_MAX_INSTRUCTION_SIZE  0x40000
#define IWL_MAX_DATA_SIZE         81920
// Load offset given to data pieces that carry no offset of their own; instruction pieces of that
// kind get 0. Section TLVs bring their offset in their first four bytes.
#define IWL_DATA_LOAD_OFFSET      0x800000

#define IWL_SECTION_INSTRUCTIONS  1
#define IWL_SECTION_DATA          0

// Reads a little-endian word byte by byte, so Bytes needs no alignment: 49 57 4C 0A gives
// 0x0A4C5749. The caller must have checked that four bytes are there.
STATIC
UINT32
IwlGet32 (
  IN CONST UINT8  *Bytes
  )
{
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// Records where a piece lies without copying it, so the file buffer must outlive Pieces.
// SectionCount is left alone, and a second call for the same slot replaces the first.
STATIC
VOID
IwlSetPiece (
  IN OUT IWL_FW_PIECES  *Pieces,
  IN     UINT32         Image,
  IN     UINT32         Section,
  IN     CONST UINT8    *Data,
  IN     UINT64         Size,
  IN     UINT32         Offset
  )
{
  Pieces->Sections[Image][Section].Data   = Data;
  Pieces->Sections[Image][Section].Size   = Size;
  Pieces->Sections[Image][Section].Offset = Offset;
}

/**
  A section TLV (types 19-21, 24-26, 34): the load offset, then the bytes.
  A TLV too short for its offset, or one section more than an image holds,
  is refused.
**/
STATIC
INT32
IwlAddSectionTlv (
  IN OUT IWL_FW_PIECES  *Pieces,
  IN     UINT32         Image,
  IN     CONST UINT8    *Data,
  IN     UINT32         Length
  )
{
  UINT32  Index;

  // Without this check the subtraction Length - 4 below would wrap to a huge size.
  if (Length < 4) {
    return -IWL_EINVAL;
  }

  Index = Pieces->SectionCount[Image];
  if (Index >= IWL_FW_SECTIONS_PER_IMAGE) {
    return -IWL_EINVAL;
  }

  IwlSetPiece (Pieces, Image, Index, Data + 4, Length - 4, IwlGet32 (Data));
  Pieces->SectionCount[Image] = Index + 1;
  return 0;
}

// Walks the records after the fixed header, each an 8-byte type and length followed by its data.
// On an error Fw and Pieces stay partly filled, so the caller must go by the result.
STATIC
INT32
IwlParseTlv (
  IN     CONST UINT8          *File,
  IN     UINTN                Size,
  IN OUT IWL_FW_IMAGE_RECORD  *Fw,
  IN OUT IWL_FW_PIECES        *Pieces
  )
{
  CONST UINT8  *Data;
  UINTN        Offset;
  UINTN        Left;
  UINT32       Type;
  UINT32       Length;
  UINT32       Value;
  UINT32       Bits;
  UINT32       Image;
  UINTN        Padded;
  INT32        Result;

  // The size test comes first because the magic at offset 4 and the version at offset 72 are read
  // without further checks.
  if ((Size < IWL_TLV_HEADER_SIZE) || (IwlGet32 (File + 4) != IWL_TLV_MAGIC)) {
    return -IWL_EINVAL;
  }

  Fw->Version = IwlGet32 (File + IWL_TLV_VERSION_OFFSET);
  Offset      = IWL_TLV_HEADER_SIZE;
  for ( ; ;) {
    // Offset never exceeds Size: it starts at 88 in a file of at least 88 bytes, and the step at
    // the end of the loop is capped at Size. The subtraction therefore cannot wrap.
    Left = Size - Offset;
    if (Left == 0) {
      return 0;
    }

    if (Left < 8) {
      return -IWL_EINVAL;
    }

    Type   = IwlGet32 (File + Offset);
    Length = IwlGet32 (File + Offset + 4);
    Data   = File + Offset + 8;
    // Length is compared with the bytes left instead of being added to an offset, so a huge Length
    // cannot wrap past the test. With 20 bytes left, a Length of 12 passes and 13 is refused.
    if ((UINT64)Length > Left - 8) {
      return -IWL_EINVAL;
    }

    // The first data word, or 0 if the data is too short to hold one. Several cases store it
    // before their length check takes effect; the test of Result after the switch then ends the
    // parse.
    Value  = (Length >= 4) ? IwlGet32 (Data) : 0;
    Result = 0;
    switch (Type) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 16:
      case 17:
        Image = (Type <= 2) ? IWL_IMAGE_RUNTIME : ((Type <= 4) ? IWL_IMAGE_INIT : IWL_IMAGE_WOWLAN);
        if ((Type & 1) != 0) {
          IwlSetPiece (Pieces, Image, IWL_SECTION_INSTRUCTIONS, Data, Length, 0);
        } else {
          IwlSetPiece (Pieces, Image, IWL_SECTION_DATA, Data, Length, IWL_DATA_LOAD_OFFSET);
        }

        break;

      case 6:
        Result = (Length == 4) ? 0 : -IWL_EINVAL;
        Fw->Capabilities.MaxProbeLength = Value;
        break;

      case 7:
        Result = (Length == 0) ? 0 : -IWL_EINVAL;
        Fw->Capabilities.Flags |= BIT0;
        break;

      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 13:
      case 32:
        // These types are checked for length only; their value is not kept.
        Result = (Length == 4) ? 0 : -IWL_EINVAL;
        break;

      case 14:
        Result = (Length == 0) ? 0 : -IWL_EINVAL;
        Fw->EnhancedSensitivity = 1;
        break;

      case 15:
        Result = (Length == 4) ? 0 : -IWL_EINVAL;
        Fw->Capabilities.StandardPhyCalibrationSize = Value;
        break;

      case 18:
        Result = ((Length >= 4) && ((Length % 4) == 0)) ? 0 : -IWL_EINVAL;
        // Replaces the whole word, including BIT0 from an earlier type 7 record, so record order
        // matters. Words after the first are accepted but not read.
        Fw->Capabilities.Flags = Value;
        break;

      case 19:
      case 20:
      case 21:
        // The type selects the image index directly: 19 gives 0, 20 gives 1 and 21 gives 2.
        // SectionTlv also switches off the size limits in IwlParseFirmwareFile.
        Result          = IwlAddSectionTlv (Pieces, Type - 19, Data, Length);
        Fw->SectionTlv  = 1;
        break;

      case 24:
      case 25:
      case 26:
        Result                         = IwlAddSectionTlv (Pieces, Type - 24, Data, Length);
        Fw->Images[Type - 24].IsSecure = 1;
        Fw->SectionTlv                 = 1;
        break;

      case 34:
        Result = IwlAddSectionTlv (Pieces, IWL_IMAGE_SNIFFER, Data, Length);
        break;

      case 22:
        // Value indexes DefaultCalibration, so it must be in range before the two triggers that
        // follow it are stored.
        if ((Length != 12) || (Value >= IWL_IMAGE_COUNT)) {
          Result = -IWL_EINVAL;
          break;
        }

        Fw->DefaultCalibration[Value].FlowTrigger  = IwlGet32 (Data + 4);
        Fw->DefaultCalibration[Value].EventTrigger = IwlGet32 (Data + 8);
        break;

      case 23:
        Result               = (Length == 4) ? 0 : -IWL_EINVAL;
        Fw->PhyConfig        = Value;
        // Bits 16-19 are the transmit antenna mask and bits 20-23 the receive mask. A Value of
        // 0x00210000 gives transmit 1 and receive 2.
        Fw->ValidTxAntennas  = (UINT8)((Value >> 16) & 0xF);
        Fw->ValidRxAntennas  = (UINT8)((Value >> 20) & 0xF);
        break;

      case 27:
        if ((Length != 4) || ((Value != 1) && (Value != 2))) {
          Result = -IWL_EINVAL;
          break;
        }

        if (Value == 2) {
          Fw->Images[IWL_IMAGE_RUNTIME].IsDualCpus = 1;
          Fw->Images[IWL_IMAGE_INIT].IsDualCpus    = 1;
          Fw->Images[IWL_IMAGE_WOWLAN].IsDualCpus  = 1;
        }

        break;

      case 29:
      case 30:
        // Value picks a 32-bit word of the bit set: only word 0 for type 29, words 0 to 2 for type
        // 30. Bits are ORed in, so several records add up. Type 30 with Value 1 and bits 0x4 sets
        // bit 2 of the second word.
        if ((Length != 8) || (Value >= ((Type == 29) ? 1u : 3u))) {
          Result = -IWL_EINVAL;
          break;
        }

        Bits = IwlGet32 (Data + 4);
        if (Type == 29) {
          Fw->Capabilities.ApiFlags |= Bits;
        } else {
          Fw->Capabilities.Capabilities[Value] |= Bits;
        }

        break;

      case 31:
        Result                        = (Length == 4) ? 0 : -IWL_EINVAL;
        Fw->Capabilities.ScanChannels = Value;
        break;

      case 36:
        Result = (Length == 12) ? 0 : -IWL_EINVAL;
        break;

      // Unknown types are skipped by their length, so a file with additional record types still
      // parses.
      default:
        break;
    }

    if (Result != 0) {
      return Result;
    }

    //
    // The next TLV starts after the padding; a file that ends inside the
    // padding ends there.
    //
    Padded = ((UINTN)Length + 3) & ~(UINTN)3;
    // A Length of 5 is padded to 8, so Offset moves by 16. If only 6 bytes follow the record
    // header, Offset becomes Size and the next pass returns 0.
    Offset = (Padded > Left - 8) ? Size : Offset + 8 + Padded;
  }
}

STATIC
INT32
IwlParseLegacy (
  IN     CONST UINT8          *File,
  IN     UINTN                Size,
  IN OUT IWL_FW_IMAGE_RECORD  *Fw,
  IN OUT IWL_FW_PIECES        *Pieces
  )
{
  UINT32       Api;
  UINTN        Header;
  UINT32       Sizes[4];
  UINT64       Total;
  CONST UINT8  *Data;
  UINTN        Index;

  Fw->Version = IwlGet32 (File);
  // The API number is bits 8-15 of the version and decides the header size. Version 0x0300 gives 3
  // and so the 28-byte header.
  Api         = (Fw->Version >> 8) & 0xFF;
  Header      = (Api <= 2) ? IWL_LEGACY_HEADER_V1 : IWL_LEGACY_HEADER_V3;
  // The caller guarantees only four bytes, enough for the version but not for the rest of the
  // header.
  if (Size < Header) {
    return -IWL_EINVAL;
  }

  Total = Header;
  for (Index = 0; Index < 4; Index++) {
    Sizes[Index] = IwlGet32 (File + Header - 16 + 4 * Index);
    Total       += Sizes[Index];
  }

  // Total is 64 bits wide, so four 32-bit sizes cannot wrap it. Requiring an exact match keeps the
  // four consecutive pieces inside the file.
  if (Total != Size) {
    return -IWL_EINVAL;
  }

  Data = File + Header;
  IwlSetPiece (Pieces, IWL_IMAGE_RUNTIME, IWL_SECTION_INSTRUCTIONS, Data, Sizes[0], 0);
  Data += Sizes[0];
  IwlSetPiece (Pieces, IWL_IMAGE_RUNTIME, IWL_SECTION_DATA, Data, Sizes[1], IWL_DATA_LOAD_OFFSET);
  Data += Sizes[1];
  IwlSetPiece (Pieces, IWL_IMAGE_INIT, IWL_SECTION_INSTRUCTIONS, Data, Sizes[2], 0);
  Data += Sizes[2];
  IwlSetPiece (Pieces, IWL_IMAGE_INIT, IWL_SECTION_DATA, Data, Sizes[3], IWL_DATA_LOAD_OFFSET);
  return 0;
}

/**
  Parses a firmware file into Fw (capabilities, triggers, antennas) and the
  section list Pieces (pointers into the file).  Fw and Pieces are reset
  first and take the defaults.  The size limits of files without section
  TLVs are checked here too.

  @return 0, or -22 for a short, malformed or oversized file.
**/
INT32
IwlParseFirmwareFile (
  IN  CONST UINT8          *Data,
  IN  UINTN                Size,
  OUT IWL_FW_IMAGE_RECORD  *Fw,
  OUT IWL_FW_PIECES        *Pieces
  )
{
  INT32  Result;

  // This drops section pointers without freeing them, so a record that was used before must go
  // through iwl_free_fw_desc first.
  ZeroMem (Fw, sizeof (*Fw));
  ZeroMem (Pieces, sizeof (*Pieces));
  Fw->Capabilities.MaxProbeLength             = 200;
  Fw->Capabilities.StandardPhyCalibrationSize = 18;
  if ((Data == NULL) || (Size <= 3)) {
    return -IWL_EINVAL;
  }

  // A zero first word marks the TLV format; in a legacy file that word is the version.
  Result = (IwlGet32 (Data) == 0) ? IwlParseTlv (Data, Size, Fw, Pieces) : IwlParseLegacy (Data, Size, Fw, Pieces);
  if (Result != 0) {
    return Result;
  }

  // A piece exactly at its limit passes: 262144 bytes for instructions, 81920 for data.
  if ((Fw->SectionTlv == 0) &&
      ((Pieces->Sections[IWL_IMAGE_RUNTIME][IWL_SECTION_INSTRUCTIONS].Size > IWL_MAX_INSTRUCTION_SIZE) ||
       (Pieces->Sections[IWL_IMAGE_INIT][IWL_SECTION_INSTRUCTIONS].Size > IWL_MAX_INSTRUCTION_SIZE) ||
       (Pieces->Sections[IWL_IMAGE_RUNTIME][IWL_SECTION_DATA].Size > IWL_MAX_DATA_SIZE) ||
       (Pieces->Sections[IWL_IMAGE_INIT][IWL_SECTION_DATA].Size > IWL_MAX_DATA_SIZE)))
  {
    return -IWL_EINVAL;
  }

  // 253 is kept, while 254 and above become 19.
  if (Fw->Capabilities.StandardPhyCalibrationSize >= 254) {
    Fw->Capabilities.StandardPhyCalibrationSize = 19;
  }

  return 0;
}

// Gives the record its own copies of one image's sections, since Pieces points into a file buffer
// that is freed later. On failure the copies already made stay in Fw for the caller to release.
INT32
iwl_alloc_fw_desc (
  IN OUT IWL_FW_IMAGE_RECORD  *Fw,
  IN     CONST IWL_FW_PIECES  *Pieces,
  IN     UINT32               Image
  )
{
  CONST IWL_FW_PIECE  *Piece;
  VOID                *Copy;
  UINTN               Index;

  for (Index = 0; Index < IWL_FW_SECTIONS_PER_IMAGE; Index++) {
    Piece = &Pieces->Sections[Image][Index];
    // The first empty slot ends the image; later slots are not looked at.
    if (Piece->Size == 0) {
      break;
    }

    Copy = AllocateTaggedPool ((UINTN)Piece->Size, "iwl_alloc_fw_desc");
    if (Copy == NULL) {
      return -IWL_ENOMEM;
    }

    CopyMem (Copy, Piece->Data, (UINTN)Piece->Size);
    Fw->Images[Image].Sections[Index].Data   = Copy;
    // The narrowing loses nothing, because the parsers take each size from a 32-bit field.
    Fw->Images[Image].Sections[Index].Length = (UINT32)Piece->Size;
    Fw->Images[Image].Sections[Index].Offset = Piece->Offset;
  }

  return 0;
}

// Clearing each pointer after the free makes repeated calls harmless, and a zeroed record is valid
// input.
VOID
iwl_free_fw_desc (
  IN OUT IWL_FW_IMAGE_RECORD  *Fw
  )
{
  UINTN  Image;
  UINTN  Index;

  for (Image = 0; Image < IWL_IMAGE_COUNT; Image++) {
    for (Index = 0; Index < IWL_FW_SECTIONS_PER_IMAGE; Index++) {
      if (Fw->Images[Image].Sections[Index].Data != NULL) {
        FreeTaggedPool ((VOID *)Fw->Images[Image].Sections[Index].Data, "iwl_free_fw_desc", __LINE__);
      }

      Fw->Images[Image].Sections[Index].Data   = NULL;
      Fw->Images[Image].Sections[Index].Length = 0;
    }
  }
}

/**
  Fills the device configuration from the device table, fetches and parses
  the firmware file, copies its sections and starts the operation mode.
  Ends silently on any failure (the start then finds no operation mode).
  The file buffer is freed on every path.
**/
VOID
iwl_ucode_firmware_parsing (
  IN IWL_TRANS_RECORD  *Trans
  )
{
  CONST IWL_DEVICE_ENTRY  *Entry;
  IWL_DEVICE_CONFIG       *Config;
  IWL_FIRMWARE_PROTOCOL   *Firmware;
  IWL_FW_PIECES           *Pieces;
  UINT8                   *File;
  UINT32                  Size;
  UINT32                  Image;

  Config = gIwlConfig;
  if ((Trans == NULL) || (Config == NULL)) {
    return;
  }

  Entry = IwlFindDevice (Config->PciDeviceId);
  if (Entry != NULL) {
    Config->MaxApi        = Entry->MaxApi;
    // An acceptable API of 0 in the table means the maximum is used.
    Config->AcceptableApi = (Entry->AcceptableApi == 0) ? Entry->MaxApi : Entry->AcceptableApi;
    Config->MinApi        = Entry->MinApi;
    Config->DeviceFamily  = Entry->Family;
    Config->NvmVersion    = Entry->NvmVersion;
    Config->NvmHwSection  = Entry->NvmHwSection;
  }

  if (EFI_ERROR (gBS->LocateProtocol (&gIwlFirmwareProtocolGuid, NULL, (VOID **)&Firmware))) {
    return;
  }

  Size = Firmware->GetSize ();
  File = (UINT8 *)AllocateTaggedPool ((UINTN)Size + 1, "iwl_ucode_firmware_parsing");
  if (File == NULL) {
    return;
  }

  Firmware->GetImage (File);
  Pieces = (IWL_FW_PIECES *)AllocateTaggedPool (sizeof (IWL_FW_PIECES), "iwl_ucode_firmware_parsing");
  if (Pieces == NULL) {
    FreeTaggedPool (File, "iwl_ucode_firmware_parsing", __LINE__);
    return;
  }

  // Must run before the parse, which zeroes the record and would lose the old copies.
  iwl_free_fw_desc (&gIwlFw);
  if (IwlParseFirmwareFile (File, Size, &gIwlFw, Pieces) == 0) {
    for (Image = 0; Image < IWL_IMAGE_COUNT; Image++) {
      if (iwl_alloc_fw_desc (&gIwlFw, Pieces, Image) != 0) {
        iwl_free_fw_desc (&gIwlFw);
        break;
      }
    }

    // Image reaches the count only if every image was copied; the break above leaves it lower, and
    // nothing is started.
    if (Image == IWL_IMAGE_COUNT) {
      gIwlOpModeProtocol.Start (Trans, Config, &gIwlFw);
    }
  }

  // The record holds copies, so the file and the piece list can go even after a successful start.
  FreeTaggedPool (Pieces, "iwl_ucode_firmware_parsing", __LINE__);
  FreeTaggedPool (File, "iwl_ucode_firmware_parsing", __LINE__);
}
