/** @file
  The chip's NVM, read through the INIT image (NVM_ACCESS_CMD) section by
  section, and parsed into the MAC address, SKU, radio configuration,
  channel list and the band capabilities the station registers.

  Every value is read only from a section long enough to hold it: a section
  shorter than what is read from it counts as missing.
**/
#include "IntelWifiDxeImpl.h"

// Each read needs the answer kept, because the section bytes arrive inside the response itself.
#define IWL_NVM_ACCESS_FLAGS  (IWL_COMMAND_WANT_RESPONSE | IWL_COMMAND_SEND_IN_RFKILL)
// Scratch space shared by all sections of one chip: 0x4000 is 16,384 bytes, or eight pieces of
// 2,048. The sections are packed into it end to end, so this limits their sum, not a single
// section.
#define IWL_NVM_SIZE          0x4000
#define IWL_NVM_SIZE_8260     0x8000

// Same order as mIwlRates below, so one index gives the same rate in both; index 4 is code 13 here
// and 60 (6 Mbit/s) there.
CONST INT32  gIwlPlcpRates[12] = { 10, 20, 55, 110, 13, 15, 5, 7, 9, 11, 1, 3 };

/// Bit rates (units of 100 kbit/s) with their PLCP codes; the 5 GHz band
/// uses the last eight (OFDM).
STATIC WIFI_RATE_RECORD  mIwlRates[12] = {
  { 0, 10,  10,  0, 0 }, { 0, 20,  20, 0, 0 }, { 0, 55, 55, 0, 0 }, { 0, 110, 110, 0, 0 },
  { 0, 60,  13,  0, 0 }, { 0, 90,  15, 0, 0 }, { 0, 120, 5, 0, 0 }, { 0, 180, 7, 0, 0 },
  { 0, 240, 9,   0, 0 }, { 0, 360, 11, 0, 0 }, { 0, 480, 1, 0, 0 }, { 0, 540, 3, 0, 0 },
};

// The position in this table matters as much as the number. Entry n belongs to the n-th 16-bit
// flag word in the NVM, the 2.4 GHz channels must come first, and the 5 GHz ones must stay in
// pairs for the 40 MHz rule in IwlChannelFlags.
STATIC CONST UINT8  mIwlChannelsFamily15[IWL_NVM_CHANNELS_FAMILY15] = {
  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
  36, 40, 44, 48, 52, 56, 60, 64,
  100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144,
  149, 153, 157, 161, 165
};

// Same rules of order as the table above. The extra channels 68 to 96 shift everything behind
// them, so an index from one table must not be used with the other.
STATIC CONST UINT8  mIwlChannelsFamily16[IWL_NVM_CHANNELS_FAMILY16] = {
  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
  36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96,
  100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144,
  149, 153, 157, 161, 165, 169, 173, 177, 181
};

// ===========================================================================
// Reading
// ===========================================================================

/**
  Reads one section in pieces of 2,048 bytes into Buffer at BufferOffset.
  The response buffer holds a whole answer; only the data bytes the answer
  carries are copied, never more than asked.

  @return The section's length, -5 for a failed answer, -22 for a refused
          one (no such section, a wrong offset), -55 when the buffer ends.
**/
INT32
iwl_nvm_read_chunk (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT16          Section,
  IN UINT8           *Buffer,
  IN UINT32          BufferOffset,
  IN UINT32          BufferSize
  )
{
  IWL_NVM_ACCESS_COMMAND   Request;
  IWL_NVM_ACCESS_RESPONSE  Answer;
  IWL_HOST_COMMAND_RECORD  Command;
  IWL_RX_PACKET_HEADER     *Header;
  UINT8                    *Response;
  UINT32                   Total;
  UINT32                   Carried;
  UINT32                   Bytes;
  INT32                    Result;

  Total = 0;
  // A whole piece must still fit, even if the section's last piece turns out shorter. The 64-bit
  // sum keeps a large offset from wrapping past the test.
  while ((UINT64)BufferOffset + Total + IWL_NVM_ACCESS_CHUNK_SIZE <= BufferSize) {
    Request.Operation = IWL_NVM_ACCESS_READ;
    Request.Target    = IWL_NVM_ACCESS_TARGET;
    Request.Section   = Section;
    // With the two buffer sizes iwl_nvm_init uses, Total stays below 0x8000 here, so the cast to
    // 16 bits loses nothing.
    Request.Offset    = (UINT16)Total;
    Request.Length    = IWL_NVM_ACCESS_CHUNK_SIZE;

    // Allocated anew for each piece; every way out of the loop body below has to free it.
    Response = (UINT8 *)AllocateTaggedPool (IWL_HOST_COMMAND_RESPONSE_SIZE, "iwl_nvm_read_chunk");
    if (Response == NULL) {
      return -IWL_ENOMEM;
    }

    ZeroMem (&Command, sizeof (Command));
    Command.Id        = IWL_CMD_NVM_ACCESS;
    Command.Flags     = IWL_NVM_ACCESS_FLAGS;
    Command.Data[0]   = &Request;
    Command.Length[0] = sizeof (Request);
    Command.Response  = Response;
    Result            = IwlMvmSendCommand (Mvm, &Command);
    if (Result < 0) {
      FreeTaggedPool (Response, "iwl_nvm_read_chunk", __LINE__);
      return Result;
    }

    Header  = (IWL_RX_PACKET_HEADER *)Response;
    // The length does not count the first 4 bytes of the packet, but does count 4 more header
    // bytes ahead of the answer. That is why 4 is taken off the buffer size here and again off the
    // data length further down.
    Carried = Header->LengthAndFlags & IWL_RX_PACKET_LENGTH_MASK;
    Carried = MIN (Carried, (UINT32)(IWL_HOST_COMMAND_RESPONSE_SIZE - 4));
    // Besides catching a failed command, the minimum length keeps the unsigned subtraction for
    // Bytes from wrapping below zero.
    if (((Header->Flags & IWL_RX_PACKET_FLAG_FAILED) != 0) || (Carried < 4 + sizeof (Answer))) {
      FreeTaggedPool (Response, "iwl_nvm_read_chunk", __LINE__);
      return -IWL_EIO;
    }

    CopyMem (&Answer, Response + sizeof (IWL_RX_PACKET_HEADER), sizeof (Answer));
    // The answer must name the offset that was asked for; otherwise its bytes would land at the
    // wrong place in the section.
    if ((Answer.Status != 0) || (Answer.Offset != Request.Offset)) {
      FreeTaggedPool (Response, "iwl_nvm_read_chunk", __LINE__);
      return -IWL_EINVAL;
    }

    // The length the answer claims is held against what really arrived. If it claims 2,048 but
    // only 100 data bytes came, 100 are copied and the section is taken to end there.
    Bytes = MIN ((UINT32)Answer.Length, Carried - 4 - (UINT32)sizeof (Answer));
    Bytes = MIN (Bytes, (UINT32)IWL_NVM_ACCESS_CHUNK_SIZE);
    CopyMem (Buffer + BufferOffset + Total, Response + sizeof (IWL_RX_PACKET_HEADER) + sizeof (Answer), Bytes);
    FreeTaggedPool (Response, "iwl_nvm_read_chunk", __LINE__);
    Total += Bytes;
    // Only a short piece marks the end. A section of 5,000 bytes comes as 2,048, 2,048 and 904 and
    // returns 5,000; one of exactly 2,048 needs a second read that carries nothing.
    if (Bytes < IWL_NVM_ACCESS_CHUNK_SIZE) {
      return (INT32)Total;
    }
  }

  return -IWL_ENOSR;
}

// Drops the parsed data and the section copies. The pointers are cleared, so a second call finds
// nothing to free. The band records point at channels inside NvmData, so they end with it.
VOID
IwlFreeNvm (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  UINTN  Index;

  if (Mvm->NvmData != NULL) {
    FreeTaggedPool (Mvm->NvmData, "iwl_free_nvm_data", __LINE__);
    Mvm->NvmData = NULL;
  }

  for (Index = 0; Index < IWL_NVM_SECTION_COUNT; Index++) {
    if (Mvm->NvmSections[Index].Data != NULL) {
      FreeTaggedPool (Mvm->NvmSections[Index].Data, "Wifi_Nic_Driver_Stop", __LINE__);
    }

    Mvm->NvmSections[Index].Data   = NULL;
    Mvm->NvmSections[Index].Length = 0;
  }
}

// Reads the sections into one scratch buffer, keeps a copy of exact size for each, then has
// iwl_parse_nvm_data build the result. The old data is released only after the configuration check
// and the buffer allocation, so those two failures leave it in place.
INT32
iwl_nvm_init (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  IWL_DEVICE_CONFIG  *Config;
  UINT8              *Buffer;
  UINT8              *Copy;
  UINT32             Size;
  UINT32             Offset;
  UINT16             Section;
  INT32              Result;

  Config = Mvm->Config;
  if (Config->NvmHwSection > 12) {
    return -IWL_EINVAL;
  }

  Size = ((Config->PciDeviceId == 0x24F3) || (Config->PciDeviceId == 0x24F4)) ? IWL_NVM_SIZE_8260 : IWL_NVM_SIZE;
  if (Config->BaseParams != NULL) {
    Config->BaseParams->NvmSize = Size;
  }

  Buffer = (UINT8 *)AllocateTaggedPool (Size, "iwl_nvm_init");
  if (Buffer == NULL) {
    return -IWL_ENOMEM;
  }

  IwlFreeNvm (Mvm);
  Offset = 0;
  for (Section = 0; Section < IWL_NVM_SECTION_COUNT; Section++) {
    Result = iwl_nvm_read_chunk (Mvm, Section, Buffer, Offset, Size);
    // A section that is refused, fails or is empty is skipped and Offset stays put, so the next
    // one overwrites any partial bytes. Whether the gap matters is decided by the parser, which
    // knows what each family needs.
    if (Result <= 0) {
      continue;
    }

    Copy = (UINT8 *)AllocateTaggedPool ((UINTN)Result, "kmemdup");
    if (Copy == NULL) {
      // Out of memory ends the reading but not the function: the buffer is still freed, and the
      // parser judges the sections kept so far.
      break;
    }

    CopyMem (Copy, Buffer + Offset, (UINTN)Result);
    Mvm->NvmSections[Section].Data   = Copy;
    Mvm->NvmSections[Section].Length = (UINT16)Result;
    Offset                          += (UINT32)Result;
  }

  FreeTaggedPool (Buffer, "iwl_nvm_init", __LINE__);
  Mvm->NvmData = iwl_parse_nvm_data (Mvm);
  return (Mvm->NvmData == NULL) ? -IWL_ECONNREFUSED : 0;
}

// ===========================================================================
// Parsing
// ===========================================================================

/// The section's bytes when it holds at least Needed bytes, else NULL.
STATIC
CONST UINT8 *
IwlNvmSection (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT32          Section,
  IN UINT32          Needed
  )
{
  if ((Section >= IWL_NVM_SECTION_COUNT) || (Mvm->NvmSections[Section].Data == NULL) ||
      (Mvm->NvmSections[Section].Length < Needed) || (Mvm->NvmSections[Section].Length == 0))
  {
    return NULL;
  }

  return Mvm->NvmSections[Section].Data;
}

// Reads a little-endian 16-bit value byte by byte, so Offset may be odd: bytes 34 12 give 0x1234.
// There is no bounds check here; the caller must have asked IwlNvmSection for at least Offset + 2
// bytes.
STATIC
UINT16
IwlWord (
  IN CONST UINT8  *Bytes,
  IN UINT32       Offset
  )
{
  return (UINT16)(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

// Each round clears the lowest set bit, so the loop runs once per antenna: 5 becomes 4, then 0,
// giving 2. Zero gives 0.
STATIC
UINT32
IwlCountBits (
  IN UINT32  Value
  )
{
  UINT32  Count;

  for (Count = 0; Value != 0; Value &= Value - 1) {
    Count++;
  }

  return Count;
}

// Turns the NVM word of one channel into station flags. Many NVM bits grant something while the
// station flags forbid it, so a missing bit becomes a restriction. Index is the place in the
// channel table, Channel the number found there.
STATIC
UINT32
IwlChannelFlags (
  IN UINT16   NvmFlags,
  IN UINT32   Index,
  IN UINT8    Channel,
  IN BOOLEAN  Family16
  )
{
  UINT32  Flags;

  // Starts with 40 MHz forbidden both ways. The branches below assign rather than add, so this
  // part has to come before the other flags are collected.
  Flags = WIFI_CHANNEL_FLAG_NO_HT40PLUS | WIFI_CHANNEL_FLAG_NO_HT40MINUS;
  if ((NvmFlags & IWL_NVM_CHANNEL_40MHZ) != 0) {
    if (Index < IWL_NVM_2GHZ_CHANNELS) {
      // The second half of a 40 MHz channel lies four numbers away. Channels 1 to 4 have no room
      // below, those from 10 up none above, and 5 to 9 can go either way.
      if (Channel <= 4) {
        Flags = WIFI_CHANNEL_FLAG_NO_HT40MINUS;
      } else if (Channel <= 9) {
        Flags = 0;
      } else {
        Flags = WIFI_CHANNEL_FLAG_NO_HT40PLUS;
      }
    } else if (Channel <= (Family16 ? 181 : 165)) {
      // 5 GHz channels pair up by table position: 36 is at index 14, an even distance, and may
      // only extend upwards; 40 at index 15 may only extend downwards.
      Flags = (((Index - IWL_NVM_2GHZ_CHANNELS) & 1) != 0) ? WIFI_CHANNEL_FLAG_NO_HT40PLUS : WIFI_CHANNEL_FLAG_NO_HT40MINUS;
    }
  }

  if ((NvmFlags & IWL_NVM_CHANNEL_80MHZ) == 0) {
    Flags |= WIFI_CHANNEL_FLAG_NO_80MHZ;
  }

  if ((NvmFlags & IWL_NVM_CHANNEL_160MHZ) == 0) {
    Flags |= WIFI_CHANNEL_FLAG_NO_160MHZ;
  }

  if (((NvmFlags & IWL_NVM_CHANNEL_IBSS) == 0) || ((NvmFlags & IWL_NVM_CHANNEL_ACTIVE) == 0)) {
    Flags |= WIFI_CHANNEL_FLAG_NO_IR;
  }

  if ((NvmFlags & IWL_NVM_CHANNEL_RADAR) != 0) {
    Flags |= WIFI_CHANNEL_FLAG_RADAR;
  }

  if ((NvmFlags & IWL_NVM_CHANNEL_INDOOR) != 0) {
    Flags |= 0x200;
  }

  // Tests the NO_IR flag, so it must stay behind the step that sets it.
  if (((NvmFlags & IWL_NVM_CHANNEL_GO_CONCURRENT) != 0) && ((Flags & WIFI_CHANNEL_FLAG_NO_IR) != 0)) {
    Flags |= 0x400;
  }

  return Flags;
}

STATIC
VOID
IwlSetHtCapabilities (
  IN  IWL_MVM_RECORD    *Mvm,
  IN  UINT32            Band,
  OUT WIFI_HT_CAP_RECORD *Ht
  )
{
  IWL_HT_PARAMS  *Params;
  UINT32         Tx;
  UINT32         Rx;
  UINT32         Rate;
  UINT32         Index;

  Params = Mvm->Config->HtParams;
  Tx     = IwlCountBits (Mvm->Fw->ValidTxAntennas);
  Rx     = IwlCountBits (Mvm->Fw->ValidRxAntennas);
  Ht->HtSupported  = TRUE;
  Ht->Cap          = 0x1000;
  if (Params->Stbc != 0) {
    Ht->Cap |= 0x100;
    // Receiving STBC works with one antenna, but sending it takes at least two.
    if (Tx > 1) {
      Ht->Cap |= 0x80;
    }
  }

  if (Params->Greenfield != 0) {
    Ht->Cap |= 0x10;
  }

  Ht->Cap          |= 0x20;
  Ht->AmpduFactor   = 3;
  Ht->AmpduDensity  = 5;
  Rate              = 72;
  if ((Params->Ht40BandMask & (1u << Band)) != 0) {
    Ht->Cap |= 0x42;
    Rate     = 150;
  }

  // One mask byte stands for the eight MCS rates of one stream: two receive antennas give MCS 0 to
  // 15. More than three antennas still fill three bytes.
  for (Index = 0; Index < MIN (Rx, 3u); Index++) {
    Ht->Mcs.RxMask[Index] = 0xFF;
  }

  // Highest rate in Mbit/s, as rate per stream times streams: two antennas give 300 with 40 MHz
  // and 144 without.
  Ht->Mcs.RxHighest = (UINT16)(Rate * Rx);
  // Equal antenna counts need only bit 0. Otherwise bit 1 says they differ and bits 2 and 3 hold
  // the transmit streams less one: Tx 1 with Rx 2 gives 3, Tx 2 with Rx 1 gives 7.
  Ht->Mcs.TxParams  = (Tx != Rx) ? (UINT8)(((Tx - 1) << 2) | 3) : 1;
}

/**
  Parses the kept section copies.  NULL when a section the family needs is
  missing or too short for what is read from it.
**/
IWL_NVM_DATA *
iwl_parse_nvm_data (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  IWL_DEVICE_CONFIG      *Config;
  IWL_TRANS_RECORD       *Trans;
  IWL_NVM_DATA           *Data;
  CONST UINT8            *Software;
  CONST UINT8            *Hardware;
  CONST UINT8            *Calibration;
  CONST UINT8            *Regulatory;
  CONST UINT8            *PhySku;
  CONST UINT8            *MacOverride;
  CONST UINT8            *ChannelFlags;
  CONST UINT8            *Table;
  BOOLEAN                Family16;
  UINT32                 Count;
  UINT32                 Index;
  UINT32                 LarOffset;
  UINT32                 MacLow;
  UINT32                 MacHigh;
  UINT16                 Word;
  UINT16                 Sku;
  UINT32                 Band;
  UINT32                 Tx;
  UINT32                 Rx;
  WIFI_CHANNEL_RECORD    *Channel;

  Config = Mvm->Config;
  Trans  = Mvm->Trans;
  if ((Config == NULL) || (Trans == NULL) || (Trans->Link == NULL) || (Mvm->Fw == NULL)) {
    return NULL;
  }

  Family16     = (BOOLEAN)(Config->DeviceFamily == IWL_DEVICE_FAMILY_16);
  Count        = Family16 ? IWL_NVM_CHANNELS_FAMILY16 : IWL_NVM_CHANNELS_FAMILY15;
  Table        = Family16 ? mIwlChannelsFamily16 : mIwlChannelsFamily15;
  Calibration  = NULL;
  Regulatory   = NULL;
  PhySku       = NULL;
  MacOverride  = NULL;
  if (Family16) {
    Software    = IwlNvmSection (Mvm, IWL_NVM_SECTION_SW, 8);
    // Asked for only one byte because its content is not read in this family: its presence selects
    // the address from the chip's registers. Either this section or the override must therefore
    // exist.
    Hardware    = IwlNvmSection (Mvm, Config->NvmHwSection, 1);
    PhySku      = IwlNvmSection (Mvm, IWL_NVM_SECTION_PHY_SKU, 6);
    MacOverride = IwlNvmSection (Mvm, IWL_NVM_SECTION_MAC_OVERRIDE, IWL_NVM_MAC_OVERRIDE_OFFSET + 6);
    if ((Software == NULL) || (PhySku == NULL) || ((Hardware == NULL) && (MacOverride == NULL))) {
      return NULL;
    }

    // The version word decides where the LAR word lies, so it must be read before the needed
    // length of the regulatory section is known.
    LarOffset  = (IwlWord (Software, 0) < IWL_NVM_LAR_VERSION) ? IWL_NVM_LAR_OFFSET_OLD : IWL_NVM_LAR_OFFSET;
    // This section holds both the channel flags, two bytes per channel from its start, and the LAR
    // word; the larger of the two ends sets the minimum length.
    Regulatory = IwlNvmSection (Mvm, IWL_NVM_SECTION_REGULATORY, MAX (LarOffset + 2, Count * 2));
    if (Regulatory == NULL) {
      return NULL;
    }

    ChannelFlags = Regulatory;
  } else {
    // In this family the channel flags sit in the software section, so its length must cover them
    // as well as the words read from its start.
    Software    = IwlNvmSection (Mvm, IWL_NVM_SECTION_SW, IWL_NVM_SW_CHANNELS_OFFSET + Count * 2);
    Hardware    = IwlNvmSection (Mvm, Config->NvmHwSection, IWL_NVM_HW_MAC_OFFSET + 6);
    Calibration = IwlNvmSection (Mvm, IWL_NVM_SECTION_CALIBRATION, IWL_NVM_CALIBRATION_XTAL_OFFSET + 4);
    if ((Software == NULL) || (Hardware == NULL) || (Calibration == NULL)) {
      return NULL;
    }

    LarOffset    = 0;
    ChannelFlags = Software + IWL_NVM_SW_CHANNELS_OFFSET;
  }

  //
  // The chip's own address words are periphery registers: read under the
  // MAC access request, without which the chip does not answer.
  //
  MacLow  = 0;
  MacHigh = 0;
  // The counter brackets the direct calls into the transport and is lowered whether or not access
  // was granted. When it is refused, both address words stay 0.
  gIwlTransportCalls++;
  if (Trans->Ops->GrabNicAccess (Trans->Link, FALSE)) {
    MacLow  = Trans->Ops->ReadPeriphery (Trans->Link, IWL_PRPH_MAC_ADDRESS_LOW);
    MacHigh = Trans->Ops->ReadPeriphery (Trans->Link, IWL_PRPH_MAC_ADDRESS_HIGH);
    Trans->Ops->ReleaseNicAccess (Trans->Link);
  }

  gIwlTransportCalls--;

  // The record already contains one channel, hence Count - 1 more. There is room for every table
  // entry, even if many are dropped below, and a single free releases it all.
  Data = (IWL_NVM_DATA *)AllocateTaggedPool (sizeof (IWL_NVM_DATA) + (Count - 1) * sizeof (WIFI_CHANNEL_RECORD), "iwl_parse_nvm_data");
  if (Data == NULL) {
    return NULL;
  }

  Data->NvmVersion         = IwlWord (Software, 0);
  Data->CalibrationVersion = 0xFF;
  if (Family16) {
    // Four fields of four bits, highest first: 0x1234 gives type 1, step 2, dash 3 and product
    // number 4.
    Word                       = IwlWord (PhySku, 0);
    Data->Radio.Type           = (UINT16)((Word >> 12) & 0xF);
    Data->Radio.Step           = (UINT8)((Word >> 8) & 0xF);
    Data->Radio.Dash           = (UINT8)((Word >> 4) & 0xF);
    Data->Radio.ProductNumber  = (UINT8)(Word & 0xF);
    Sku                        = IwlWord (PhySku, 4);
    Data->MacAddressCount      = IwlWord (Software, 6) & 0xF;
  } else {
    // Four fields of two bits in another order: 0xE4 gives product number 3, type 2, step 1 and
    // dash 0.
    Word                       = IwlWord (Software, 2);
    Data->Radio.Type           = (UINT16)((Word >> 4) & 0x3);
    Data->Radio.Step           = (UINT8)((Word >> 2) & 0x3);
    Data->Radio.Dash           = (UINT8)(Word & 0x3);
    Data->Radio.ProductNumber  = (UINT8)((Word >> 6) & 0x3);
    Sku                        = IwlWord (Software, 4);
    Data->MacAddressCount      = IwlWord (Software, 6);
  }

  Data->Sku2Ghz = (BOOLEAN)((Sku & BIT0) != 0);
  Data->Sku5Ghz = (BOOLEAN)((Sku & BIT1) != 0);
  Data->Sku11n  = (BOOLEAN)((Sku & BIT2) != 0);
  Data->Sku11ac = (BOOLEAN)((Sku & BIT3) != 0);

  if (Family16) {
    Data->LarEnabled = (UINT8)(IwlWord (Regulatory, LarOffset) & 0x7);
    if (MacOverride != NULL) {
      // The bytes are swapped within each 16-bit word: 22 11 44 33 66 55 in the section becomes
      // 11:22:33:44:55:66.
      Data->MacAddress[0] = MacOverride[3];
      Data->MacAddress[1] = MacOverride[2];
      Data->MacAddress[2] = MacOverride[5];
      Data->MacAddress[3] = MacOverride[4];
      Data->MacAddress[4] = MacOverride[7];
      Data->MacAddress[5] = MacOverride[6];
    }

    if (Hardware != NULL) {
      // The registers hold the address highest byte first: 0x11223344 and 0x5566 give
      // 11:22:33:44:55:66.
      Data->MacAddress[0] = (UINT8)(MacLow >> 24);
      Data->MacAddress[1] = (UINT8)(MacLow >> 16);
      Data->MacAddress[2] = (UINT8)(MacLow >> 8);
      Data->MacAddress[3] = (UINT8)MacLow;
      Data->MacAddress[4] = (UINT8)(MacHigh >> 8);
      Data->MacAddress[5] = (UINT8)MacHigh;
    }
  } else {
    Data->CrystalCalibration[0] = IwlWord (Calibration, IWL_NVM_CALIBRATION_XTAL_OFFSET);
    Data->CrystalCalibration[1] = IwlWord (Calibration, IWL_NVM_CALIBRATION_XTAL_OFFSET + 2);
    Data->MacAddress[0]         = Hardware[IWL_NVM_HW_MAC_OFFSET + 1];
    Data->MacAddress[1]         = Hardware[IWL_NVM_HW_MAC_OFFSET];
    Data->MacAddress[2]         = Hardware[IWL_NVM_HW_MAC_OFFSET + 3];
    Data->MacAddress[3]         = Hardware[IWL_NVM_HW_MAC_OFFSET + 2];
    Data->MacAddress[4]         = Hardware[IWL_NVM_HW_MAC_OFFSET + 5];
    Data->MacAddress[5]         = Hardware[IWL_NVM_HW_MAC_OFFSET + 4];
  }

  //
  // Channels, in table order (the 2.4 GHz ones first).
  //
  Data->ChannelCount = 0;
  for (Index = 0; Index < Count; Index++) {
    Word = IwlWord (ChannelFlags, Index * 2);
    if ((Index >= IWL_NVM_2GHZ_CHANNELS) && !Data->Sku5Ghz) {
      continue;
    }

    // With LAR on, a family 16 channel is kept even if not marked valid. A word of 0 then yields a
    // channel without 40, 80 or 160 MHz and with NO_IR set.
    if (((Word & IWL_NVM_CHANNEL_VALID) == 0) && !(Family16 && (Data->LarEnabled != 0))) {
      continue;
    }

    // Kept channels are packed without gaps, so from here on their index no longer matches the
    // table.
    Channel                   = &Data->Channels[Data->ChannelCount++];
    Channel->Band             = (Index < IWL_NVM_2GHZ_CHANNELS) ? WIFI_BAND_2GHZ : WIFI_BAND_5GHZ;
    Channel->Channel          = Table[Index];
    Channel->CenterFrequency  = (UINT16)Ieee80211_Channel_To_Frequency (Table[Index], (INT32)Channel->Band);
    Channel->Flags            = IwlChannelFlags (Word, Index, Table[Index], Family16);
    Channel->OriginalFlags    = Channel->Flags;
    Channel->MaxPower         = 16;
    Channel->MaxRegPower      = 0x7FFFFFFF;
    Channel->OriginalMaxPower = 16;
  }

  //
  // Bands: the run of channels of each band, their bit rates and HT.
  //
  for (Band = 0; Band < 2; Band++) {
    Data->Bands[Band].Band         = Band;
    // 5 GHz skips the first four rates (1, 2, 5.5 and 11 Mbit/s), which leaves 8 of the 12.
    Data->Bands[Band].Bitrates     = (Band == WIFI_BAND_2GHZ) ? &mIwlRates[0] : &mIwlRates[4];
    Data->Bands[Band].BitrateCount = (Band == WIFI_BAND_2GHZ) ? 12 : 8;
    for (Index = 0; Index < Data->ChannelCount; Index++) {
      if (Data->Channels[Index].Band == Band) {
        // A band is described by its first channel and a count. This holds only because the loop
        // above stores all channels of one band next to each other.
        if (Data->Bands[Band].ChannelCount == 0) {
          Data->Bands[Band].Channels = &Data->Channels[Index];
        }

        Data->Bands[Band].ChannelCount++;
      }
    }

    if (Data->Sku11n && (Config->HtParams != NULL)) {
      IwlSetHtCapabilities (Mvm, Band, &Data->Bands[Band].HtCap);
    }
  }

  if (Data->Sku11ac) {
    Tx = IwlCountBits (Mvm->Fw->ValidTxAntennas);
    Rx = IwlCountBits (Mvm->Fw->ValidRxAntennas);
    Data->VhtCap.VhtSupported = TRUE;
    Data->VhtCap.Cap          = 0x3807120 | ((Tx < 2) ? 0x20000000u : 0x80u);
    // Two bits per stream, where 2 means MCS 0 to 9 and 3 means unsupported: 0xFFFA offers two
    // streams. A single receive antenna narrows both directions to one stream, 0xFFFE.
    Data->VhtCap.VhtMcs.RxMcsMap = 0xFFFA;
    Data->VhtCap.VhtMcs.TxMcsMap = 0xFFFA;
    if (Rx == 1) {
      Data->VhtCap.VhtMcs.RxMcsMap = 0xFFFE;
      Data->VhtCap.VhtMcs.TxMcsMap = 0xFFFE;
      Data->VhtCap.Cap            |= 0x10000000;
    }
  }

  // The caller owns the record; iwl_nvm_init stores it in NvmData, from where IwlFreeNvm releases
  // it.
  return Data;
}
