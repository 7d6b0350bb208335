/** @file
  The TLV form of WMI (interface version 4): command builders, event
  parsers, the service-map translation, and the command-id and parameter
  maps.  Builders return a message without its WMI header, or NULL when
  they refuse their argument.
**/
#include "AthWifiDxeImpl.h"

// Declared here so that the operation table at the end can take its address.
VOID Ath10kWmiTlvEventRx (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);

// Size of a TLV header alone. Each builder's allocation adds one of these for every header it
// writes, nested ones included, so the size sum and the sequence of Ath10kTlvPut calls must change
// together.
#define TLV_SIZE  sizeof (ATH10K_WMI_TLV_HEADER)

// ===========================================================================
// Maps
// ===========================================================================

CONST ATH10K_WMI_CMD_MAP  gAth10kWmiTlvCmdMap = {
  0x0001,   // init
  0x3001,   // start scan
  0x3003,   // scan channel list
  0x4003,   // radio parameter
  0x4005,
  0x5001,   // virtual-device create
  0x5002,   // delete
  0x5003,   // start
  0x5005,   // up
  0x5006,   // stop
  0x5007,   // down
  0x5008,   // parameter
  0x5009,   // install key
  0x6001,   // peer create
  0x6002,   // peer delete
  0x6004,   // peer parameter
  0x6005,   // peer association
  0x9002,   // station power-save parameter
  0x1C005,
};

CONST ATH10K_WMI_CMD_MAP  gAth10kWmiNoCmdMap = { 0 };

/// Host parameter index i is firmware parameter i + 1.
STATIC constexpr struct ParamMap {
  UINT32  Ids[ATH10K_WMI_PARAM_MAP_SIZE];
  // The empty initializer for Ids is needed because a constexpr constructor, before C++20, must
  // initialize every member. The loop then overwrites the zeros at compile time.
  constexpr ParamMap () : Ids ()
  {
    for (UINT32 Index = 0; Index < ATH10K_WMI_PARAM_MAP_SIZE; Index++) {
      Ids[Index] = Index + 1;
    }
  }
} mParamMap;

// P8 spells out eight consecutive entries, since an array cannot be initialized from another
// array. Sixteen uses give 128 values: a smaller ATH10K_WMI_PARAM_MAP_SIZE would not compile, and
// a larger one would leave zeros at the end unless more P8 lines are added. Entry 5, for example,
// holds 6.
CONST UINT32  gAth10kWmiTlvParamMap[ATH10K_WMI_PARAM_MAP_SIZE] = {
#define P8(n)  mParamMap.Ids[n], mParamMap.Ids[n + 1], mParamMap.Ids[n + 2], mParamMap.Ids[n + 3], \
               mParamMap.Ids[n + 4], mParamMap.Ids[n + 5], mParamMap.Ids[n + 6], mParamMap.Ids[n + 7]
  P8 (0), P8 (8), P8 (16), P8 (24), P8 (32), P8 (40), P8 (48), P8 (56),
  P8 (64), P8 (72), P8 (80), P8 (88), P8 (96), P8 (104), P8 (112), P8 (120),
#undef P8
};

CONST UINT32  gAth10kWmiNoParamMap[ATH10K_WMI_PARAM_MAP_SIZE] = { 0 };

// ===========================================================================
// Building messages
// ===========================================================================

/// Writes a TLV header at *At and returns where its value goes.
STATIC
UINT8 *
Ath10kTlvPut (
  IN OUT UINT8   **At,
  IN     UINT16  Tag,
  IN     UINT32  Length
  )
{
  ATH10K_WMI_TLV_HEADER  Header;
  UINT8                  *Value;

  // The header takes only the low 16 bits of Length, while the cursor below moves by all of it, so
  // a value has to stay under 65536 bytes.
  Header.Length = (UINT16)Length;
  Header.Tag    = Tag;
  // Copying from a local header means that *At needs no particular alignment.
  CopyMem (*At, &Header, sizeof (Header));
  // The cursor moves past the value before the caller has filled it in, so the caller must write
  // through the returned pointer. Nothing is padded or checked here: Length must already be
  // rounded where the layout needs it, and the buffer must have room. With Length 0 the cursor
  // ends right behind the header.
  Value = *At + sizeof (Header);
  *At   = Value + Length;
  return Value;
}

// Turns a bare six-byte address into the message form. Clearing the whole record first keeps stack
// contents out of any bytes beyond the six, and makes a NULL Mac come out as the all-zero address.
STATIC
VOID
Ath10kCopyMac (
  OUT ATH10K_WMI_MAC_ADDR  *To,
  IN  CONST UINT8          *Mac
  )
{
  ZeroMem (To, sizeof (*To));
  if (Mac != NULL) {
    CopyMem (To->Address, Mac, 6);
  }
}

// Writes only the channel record, not its header; callers pass the pointer that Ath10kTlvPut
// returned for a channel TLV. The record is built in a local and copied, so Value may be
// unaligned.
STATIC
VOID
Ath10kPutChannel (
  OUT UINT8                         *Value,
  IN  CONST ATH10K_WMI_CHANNEL_ARG  *Arg
  )
{
  ATH10K_WMI_CHANNEL  Channel;

  ZeroMem (&Channel, sizeof (Channel));
  Channel.Frequency   = Arg->Frequency;
  Channel.BandCenter1 = Arg->BandCenter1;
  // The low six bits hold the PHY mode and single flags sit above them, with bit 9 left clear.
  // PhyMode 5 with HtAllowed and VhtAllowed gives 0x05 | 0x800 | 0x1000 = 0x1805. The mask keeps a
  // larger mode from spilling into the flags.
  Channel.Info        = (Arg->PhyMode & 0x3F) | (Arg->Ht40Plus ? BIT6 : 0) | (Arg->Passive ? BIT7 : 0) | (Arg->AdhocAllowed ? BIT8 : 0) |
                        (Arg->Radar ? BIT10 : 0) | (Arg->HtAllowed ? BIT11 : 0) | (Arg->VhtAllowed ? BIT12 : 0);
  // The power and gain values are cut to their low eight bits, so they must fit in a byte.
  Channel.MinPower    = (UINT8)Arg->MinPower;
  Channel.MaxPower    = (UINT8)Arg->MaxPower;
  Channel.RegPower    = (UINT8)Arg->MaxRegPower;
  Channel.AntennaMax  = (UINT8)Arg->MaxAntennaGain;
  CopyMem (Value, &Channel, sizeof (Channel));
}

/// A message of one fixed TLV.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvSingle (
  IN UINT16      Tag,
  IN CONST VOID  *Value,
  IN UINT32      Length
  )
{
  // Value goes out byte for byte, so the caller's structure is the wire layout and every byte of
  // it must have been set. Length is not rounded up. A failed allocation is passed on as NULL.
  ATH10K_BUFFER_RECORD  *Buffer = Ath10kWmiAllocMessage (TLV_SIZE + Length);
  UINT8                 *At;

  if (Buffer != NULL) {
    At = Buffer->Data;
    CopyMem (Ath10kTlvPut (&At, Tag, Length), Value, Length);
  }

  return Buffer;
}

// ===========================================================================
// Builders
// ===========================================================================

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvPdevSetParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 ParamId,
  IN UINT32                 Value
  )
{
  // The first word is always zero. ParamId is sent unchanged, so the caller must already have
  // translated a host parameter index into the firmware's number. Adapter is unused here, but the
  // operation table's signature has it.
  ATH10K_WMI_PDEV_SET_PARAM_CMD  Cmd = { 0, ParamId, Value };

  return Ath10kTlvSingle (ATH10K_WMI_TAG_PDEV_SET_PARAM, &Cmd, sizeof (Cmd));
}

// Builds the init message from three top-level TLVs: the command, the resource configuration, and
// an array with one nested TLV per host memory chunk. The chunks must be recorded in the adapter
// before this runs, because both the array and the count in the command come from there.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvInit (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  // The meaning of a word depends on its position, so nothing may be inserted or dropped. The
  // assertion below checks the size of the array (39 * 4 = 156 bytes), not the number of
  // initializers: a list that is too short would compile and end in zeros.
  UINT32                     Resource[ATH10K_WMI_RESOURCE_WORDS] = {
    4, 35, 0, 0, 2, 70, 16, 7, 7, 100, 100, 100, 40, 1, 4, 4, 4, 8, 0, 0, 0, 1024, 32, 0, 0, 0, 0, 2, 1056, 2, 1, 32, 2, 5, 22, 6, 0, 1, 1
  };
  ATH10K_WMI_INIT_CMD        Init;
  ATH10K_WMI_HOST_MEM_CHUNK  Chunk;
  ATH10K_BUFFER_RECORD       *Buffer;
  UINT32                     Count = Adapter->HostMemChunkCount;
  UINT32                     Index;
  UINT8                      *At;
  UINT8                      *Array;

  STATIC_ASSERT (sizeof (Resource) == 156, "resource configuration is 39 words");
  // Services are asked for by host number, as written by Ath10kTlvServiceMap, so the service map
  // must be filled before this call. In this form of WMI, host service 37 is firmware service 65
  // (65 - 28). When it is present, words 2 and 3 change from 0 to 4.
  if (Ath10kWmiHostService (Adapter, 37)) {
    Resource[2] = 4;
    Resource[3] = 4;
  }

  Buffer = Ath10kWmiAllocMessage (TLV_SIZE + sizeof (Init) + TLV_SIZE + sizeof (Resource) + TLV_SIZE + Count * (TLV_SIZE + sizeof (Chunk)));
  if (Buffer == NULL) {
    return NULL;
  }

  ZeroMem (&Init, sizeof (Init));
  Init.AbiVersion      = ATH10K_WMI_ABI_VERSION;
  Init.AbiMinor        = ATH10K_WMI_ABI_MINOR;
  Init.AbiNamespace[0] = ATH10K_WMI_ABI_NS0;
  Init.AbiNamespace[1] = ATH10K_WMI_ABI_NS1;
  Init.HostMemChunks   = Count;
  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_INIT_CMD, sizeof (Init)), &Init, sizeof (Init));
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_RESOURCE_CONFIG, sizeof (Resource)), Resource, sizeof (Resource));
  // One call reserves the whole array and moves At past it. Array then acts as a second cursor
  // inside the reserved space, where each chunk gets a header of its own. With no chunks the array
  // TLV is still written, with length 0.
  Array = Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_STRUCT, Count * (TLV_SIZE + sizeof (Chunk)));
  for (Index = 0; Index < Count; Index++) {
    Chunk.RequestId  = Adapter->HostMemChunks[Index].RequestId;
    // Only 32 bits of the bus address are sent, so the chunks have to be allocated below 4 GiB.
    Chunk.BusAddress = (UINT32)Adapter->HostMemChunks[Index].Bus;
    Chunk.Length     = Adapter->HostMemChunks[Index].Length;
    CopyMem (Ath10kTlvPut (&Array, ATH10K_WMI_TAG_HOST_MEM_CHUNK, sizeof (Chunk)), &Chunk, sizeof (Chunk));
  }

  return Buffer;
}

// Builds a scan request from five TLVs in fixed order: command, channels, SSIDs, BSSIDs and
// information elements. An empty list still gets its header, so the sequence never changes.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvStartScan (
  IN ATH10K_ADAPTER_RECORD      *Adapter,
  IN CONST ATH10K_WMI_SCAN_ARG  *Arg
  )
{
  ATH10K_WMI_START_SCAN_CMD  Cmd;
  ATH10K_WMI_MAC_ADDR        Bssid;
  ATH10K_BUFFER_RECORD       *Buffer;
  UINT32                     IeSpace;
  UINT32                     Index;
  UINT8                      *At;
  UINT8                      *Value;

  // The limits are checked before the counts enter the size sum and the copies below. A NULL Ie is
  // accepted only together with a zero IeLength.
  if ((Arg == NULL) || (Arg->IeLength > ATH10K_WMI_SCAN_MAX_IE) || (Arg->ChannelCount > ATH10K_WMI_SCAN_MAX_CHANNELS) ||
      (Arg->SsidCount > ATH10K_WMI_SCAN_MAX_SSIDS) || (Arg->BssidCount > ATH10K_WMI_SCAN_MAX_BSSIDS) || ((Arg->IeLength != 0) && (Arg->Ie == NULL)))
  {
    return NULL;
  }

  // The byte array is padded to whole words while Cmd.IeLength keeps the exact count: 5 bytes of
  // elements occupy 8 in the array, and the command says 5.
  IeSpace = ALIGN_VALUE (Arg->IeLength, 4);
  Buffer  = Ath10kWmiAllocMessage (TLV_SIZE + sizeof (Cmd) + TLV_SIZE + Arg->ChannelCount * 4 + TLV_SIZE + Arg->SsidCount * sizeof (ATH10K_WMI_SSID) +
                                   TLV_SIZE + Arg->BssidCount * sizeof (Bssid) + TLV_SIZE + IeSpace);
  if (Buffer == NULL) {
    return NULL;
  }

  ZeroMem (&Cmd, sizeof (Cmd));
  // Bits 13 and 15 are forced on in both ids, so scan id 1 goes out as 0xA001. Ids that differ
  // only in those two bits would become the same.
  Cmd.ScanId          = Arg->ScanId | 0xA000;
  Cmd.RequestId       = Arg->RequestId | 0xA000;
  Cmd.VdevId          = Arg->VdevId;
  Cmd.Priority        = Arg->Priority;
  Cmd.NotifyFlags     = Arg->NotifyFlags;
  Cmd.ActiveDwell     = Arg->ActiveDwell;
  Cmd.PassiveDwell    = Arg->PassiveDwell;
  Cmd.MinRest         = Arg->MinRest;
  Cmd.MaxRest         = Arg->MaxRest;
  Cmd.RepeatProbeTime = Arg->RepeatProbeTime;
  Cmd.ProbeSpacing    = Arg->ProbeSpacing;
  Cmd.IdleTime        = Arg->IdleTime;
  Cmd.MaxScanTime     = Arg->MaxScanTime;
  Cmd.ProbeDelay      = Arg->ProbeDelay;
  // Bit 5 is inverted on its way out: a caller passing 0x20 sends 0, and a caller passing 0 sends
  // 0x20. The other flags pass through unchanged.
  Cmd.ControlFlags    = Arg->ControlFlags ^ BIT5;
  Cmd.ChannelCount    = Arg->ChannelCount;
  Cmd.BssidCount      = Arg->BssidCount;
  Cmd.SsidCount       = Arg->SsidCount;
  Cmd.IeLength        = Arg->IeLength;
  Cmd.Three           = 3;
  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_START_SCAN, sizeof (Cmd)), &Cmd, sizeof (Cmd));
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_UINT32, Arg->ChannelCount * 4), Arg->Channels, Arg->ChannelCount * 4);
  // The SSID and BSSID arrays carry the same tag, so only their order tells them apart. Their
  // elements are fixed records without headers of their own, unlike the elements of an
  // ATH10K_WMI_TAG_ARRAY_STRUCT.
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_FIXED_STRUCT, Arg->SsidCount * sizeof (ATH10K_WMI_SSID)), Arg->Ssids,
           Arg->SsidCount * sizeof (ATH10K_WMI_SSID));
  Value = Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_FIXED_STRUCT, Arg->BssidCount * sizeof (Bssid));
  for (Index = 0; Index < Arg->BssidCount; Index++) {
    // Addresses are converted one at a time, because the message uses the ATH10K_WMI_MAC_ADDR form
    // rather than the bare one.
    Ath10kCopyMac (&Bssid, Arg->Bssids[Index]);
    CopyMem (Value + Index * sizeof (Bssid), &Bssid, sizeof (Bssid));
  }

  Value = Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_BYTE, IeSpace);
  if (Arg->IeLength != 0) {
    CopyMem (Value, Arg->Ie, Arg->IeLength);
  }

  return Buffer;
}

// Sends the channel count as a one-word command, followed by an array holding one nested channel
// TLV per entry. A Count of 0 is valid, even with NULL Channels, and gives an empty array.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvScanChanList (
  IN ATH10K_ADAPTER_RECORD         *Adapter,
  IN UINT32                        Count,
  IN CONST ATH10K_WMI_CHANNEL_ARG  *Channels
  )
{
  ATH10K_BUFFER_RECORD  *Buffer;
  UINT32                Index;
  UINT8                 *At;
  UINT8                 *Array;

  if ((Count != 0) && (Channels == NULL)) {
    return NULL;
  }

  Buffer = Ath10kWmiAllocMessage (TLV_SIZE + 4 + TLV_SIZE + Count * (TLV_SIZE + sizeof (ATH10K_WMI_CHANNEL)));
  if (Buffer == NULL) {
    return NULL;
  }

  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_SCAN_CHAN_LIST, 4), &Count, 4);
  // The reserved length covers every element's header as well as its record, matching what the
  // loop writes through the separate Array cursor.
  Array = Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_STRUCT, Count * (TLV_SIZE + sizeof (ATH10K_WMI_CHANNEL)));
  for (Index = 0; Index < Count; Index++) {
    Ath10kPutChannel (Ath10kTlvPut (&Array, ATH10K_WMI_TAG_CHANNEL, sizeof (ATH10K_WMI_CHANNEL)), &Channels[Index]);
  }

  return Buffer;
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvPdev4005 (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  // The whole command is a single zero word.
  UINT32  Zero = 0;

  return Ath10kTlvSingle (ATH10K_WMI_TAG_4005, &Zero, sizeof (Zero));
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvVdevCreate (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 Type,
  IN UINT32                 Subtype,
  IN CONST UINT8            *Mac
  )
{
  // Cmd is not cleared first, so every field has to be assigned here; one added to the structure
  // later would otherwise send stack contents. A NULL Mac is sent as the zero address.
  ATH10K_WMI_VDEV_CREATE_CMD  Cmd;

  Cmd.VdevId  = VdevId;
  Cmd.Type    = Type;
  Cmd.Subtype = Subtype;
  Ath10kCopyMac (&Cmd.Address, Mac);
  return Ath10kTlvSingle (ATH10K_WMI_TAG_VDEV_CREATE, &Cmd, sizeof (Cmd));
}

// For these three commands the message value is just the 32-bit id. Taking the address of the
// parameter is fine because Ath10kTlvSingle copies it before returning.
STATIC ATH10K_BUFFER_RECORD *Ath10kTlvVdevDelete (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId) { return Ath10kTlvSingle (ATH10K_WMI_TAG_VDEV_DELETE, &VdevId, 4); }
STATIC ATH10K_BUFFER_RECORD *Ath10kTlvVdevStop (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId) { return Ath10kTlvSingle (ATH10K_WMI_TAG_VDEV_STOP, &VdevId, 4); }
STATIC ATH10K_BUFFER_RECORD *Ath10kTlvVdevDown (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId) { return Ath10kTlvSingle (ATH10K_WMI_TAG_VDEV_DOWN, &VdevId, 4); }

// Builds the start command, then its channel, then an empty array. The SSID travels inside the
// fixed command record, so its length is limited by that field and not by the allocation.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvVdevStart (
  IN ATH10K_ADAPTER_RECORD            *Adapter,
  IN CONST ATH10K_WMI_VDEV_START_ARG  *Arg
  )
{
  ATH10K_WMI_VDEV_START_CMD  Cmd;
  ATH10K_BUFFER_RECORD       *Buffer;
  UINT8                      *At;

  // Besides an SSID that is too long or has no data, this refuses the hidden-SSID flag when no
  // SSID is given. An empty SSID without that flag is accepted.
  if ((Arg == NULL) || (Arg->SsidLength > sizeof (Cmd.Ssid)) || ((Arg->SsidLength != 0) && (Arg->Ssid == NULL)) ||
      (((Arg->Flags & ATH10K_WMI_VDEV_START_HIDDEN_SSID) != 0) && (Arg->SsidLength == 0)))
  {
    return NULL;
  }

  Buffer = Ath10kWmiAllocMessage (TLV_SIZE + sizeof (Cmd) + TLV_SIZE + sizeof (ATH10K_WMI_CHANNEL) + TLV_SIZE);
  if (Buffer == NULL) {
    return NULL;
  }

  ZeroMem (&Cmd, sizeof (Cmd));
  Cmd.VdevId         = Arg->VdevId;
  Cmd.BeaconInterval = Arg->BeaconInterval;
  Cmd.DtimPeriod     = Arg->DtimPeriod;
  Cmd.Flags          = Arg->Flags;
  Cmd.SsidLength     = Arg->SsidLength;
  if (Arg->SsidLength != 0) {
    CopyMem (Cmd.Ssid, Arg->Ssid, Arg->SsidLength);
  }

  Cmd.BeaconRate  = Arg->BeaconRate;
  Cmd.BeaconPower = Arg->BeaconPower;
  Cmd.DisableAck  = Arg->DisableAck;
  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_VDEV_START, sizeof (Cmd)), &Cmd, sizeof (Cmd));
  Ath10kPutChannel (Ath10kTlvPut (&At, ATH10K_WMI_TAG_CHANNEL, sizeof (ATH10K_WMI_CHANNEL)), &Arg->Channel);
  // An array with no elements: only its header is written, which is what the last TLV_SIZE in the
  // allocation pays for.
  Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_STRUCT, 0);
  return Buffer;
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvVdevUp (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 AssociationId,
  IN CONST UINT8            *Bssid
  )
{
  // As in Ath10kTlvVdevCreate, every field must be set by hand, and a NULL Bssid is sent as zeros.
  ATH10K_WMI_VDEV_UP_CMD  Cmd;

  Cmd.VdevId        = VdevId;
  Cmd.AssociationId = AssociationId;
  Ath10kCopyMac (&Cmd.Bssid, Bssid);
  return Ath10kTlvSingle (ATH10K_WMI_TAG_VDEV_UP, &Cmd, sizeof (Cmd));
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvVdevSetParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 ParamId,
  IN UINT32                 Value
  )
{
  // The initializer relies on the field order id, parameter, value. Ath10kTlvStaPsParam sends the
  // same structure, and only the tag tells the two commands apart.
  ATH10K_WMI_ID_PARAM_CMD  Cmd = { VdevId, ParamId, Value };

  return Ath10kTlvSingle (ATH10K_WMI_TAG_VDEV_SET_PARAM, &Cmd, sizeof (Cmd));
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvStaPsParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 ParamId,
  IN UINT32                 Value
  )
{
  ATH10K_WMI_ID_PARAM_CMD  Cmd = { VdevId, ParamId, Value };

  return Ath10kTlvSingle (ATH10K_WMI_TAG_STA_PS_PARAM, &Cmd, sizeof (Cmd));
}

// Builds the key command followed by the key bytes in a padded byte array. The array TLV is
// present even when there is no key, with length 0.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvInstallKey (
  IN ATH10K_ADAPTER_RECORD             *Adapter,
  IN CONST ATH10K_WMI_INSTALL_KEY_ARG  *Arg
  )
{
  ATH10K_WMI_INSTALL_KEY_CMD  Cmd;
  ATH10K_BUFFER_RECORD        *Buffer;
  UINT32                      KeyBytes;
  UINT8                       *At;
  UINT8                       *Value;

  if (Arg == NULL) {
    return NULL;
  }

  // A NULL Key counts as no key bytes, whatever KeyLength says.
  KeyBytes = (Arg->Key != NULL) ? Arg->KeyLength : 0;
  // Cipher 0 and an empty key must go together. Cipher 0 with 16 key bytes is refused, and so is
  // any other cipher with a NULL key; cipher 0 without bytes passes.
  if (((Arg->Cipher == 0) && (KeyBytes != 0)) || ((Arg->Cipher != 0) && (KeyBytes == 0))) {
    return NULL;
  }

  Buffer = Ath10kWmiAllocMessage (TLV_SIZE + sizeof (Cmd) + TLV_SIZE + ALIGN_VALUE (KeyBytes, 4));
  if (Buffer == NULL) {
    return NULL;
  }

  ZeroMem (&Cmd, sizeof (Cmd));
  Cmd.VdevId = Arg->VdevId;
  Ath10kCopyMac (&Cmd.Peer, Arg->Peer);
  Cmd.KeyIndex    = Arg->KeyIndex;
  Cmd.KeyFlags    = Arg->KeyFlags;
  Cmd.Cipher      = Arg->Cipher;
  // This is the caller's exact length, not the padded one: a 5-byte key fills an 8-byte array, and
  // this field says 5.
  Cmd.KeyLength   = Arg->KeyLength;
  Cmd.TxMicLength = Arg->TxMicLength;
  Cmd.RxMicLength = Arg->RxMicLength;
  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_INSTALL_KEY, sizeof (Cmd)), &Cmd, sizeof (Cmd));
  Value = Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_BYTE, ALIGN_VALUE (KeyBytes, 4));
  if (KeyBytes != 0) {
    CopyMem (Value, Arg->Key, KeyBytes);
  }

  return Buffer;
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvPeerCreate (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN CONST UINT8            *Address,
  IN UINT32                 PeerType
  )
{
  ATH10K_WMI_PEER_CREATE_CMD  Cmd;

  Cmd.VdevId = VdevId;
  Ath10kCopyMac (&Cmd.Address, Address);
  Cmd.PeerType = PeerType;
  return Ath10kTlvSingle (ATH10K_WMI_TAG_PEER_CREATE, &Cmd, sizeof (Cmd));
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvPeerDelete (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN CONST UINT8            *Address
  )
{
  ATH10K_WMI_PEER_DELETE_CMD  Cmd;

  Cmd.VdevId = VdevId;
  Ath10kCopyMac (&Cmd.Address, Address);
  return Ath10kTlvSingle (ATH10K_WMI_TAG_PEER_DELETE, &Cmd, sizeof (Cmd));
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvPeerSetParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN CONST UINT8            *Address,
  IN UINT32                 ParamId,
  IN UINT32                 Value
  )
{
  // All four fields are assigned because the record is not cleared first; ParamId and Value are
  // passed on as given.
  ATH10K_WMI_PEER_SET_PARAM_CMD  Cmd;

  Cmd.VdevId = VdevId;
  Ath10kCopyMac (&Cmd.Address, Address);
  Cmd.ParamId = ParamId;
  Cmd.Value   = Value;
  return Ath10kTlvSingle (ATH10K_WMI_TAG_PEER_SET_PARAM, &Cmd, sizeof (Cmd));
}

// Builds the association command followed by legacy rates, HT rates and the VHT rate set. All four
// TLVs are always written, even when a rate list is empty.
STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvPeerAssoc (
  IN ATH10K_ADAPTER_RECORD            *Adapter,
  IN CONST ATH10K_WMI_PEER_ASSOC_ARG  *Arg
  )
{
  ATH10K_WMI_PEER_ASSOC_CMD  Cmd;
  ATH10K_BUFFER_RECORD       *Buffer;
  UINT32                     Legacy;
  UINT32                     Ht;
  UINT8                      *At;

  // The rate counts are limited before they size the buffer and drive the copies out of Arg. An
  // MpduDensity of 16 is still accepted; 17 is not.
  if ((Arg == NULL) || (Arg->MpduDensity > 16) || (Arg->LegacyRateCount > ATH10K_WMI_MAX_RATES) || (Arg->HtRateCount > ATH10K_WMI_MAX_RATES)) {
    return NULL;
  }

  // Rates are one byte each and the arrays are padded to whole words, so 9 legacy rates take 12
  // bytes. The command's count fields keep the exact number, which lets the receiver ignore the
  // padding.
  Legacy = ALIGN_VALUE (Arg->LegacyRateCount, 4);
  Ht     = ALIGN_VALUE (Arg->HtRateCount, 4);
  Buffer = Ath10kWmiAllocMessage (TLV_SIZE + sizeof (Cmd) + TLV_SIZE + Legacy + TLV_SIZE + Ht + TLV_SIZE + sizeof (ATH10K_WMI_VHT_RATE_SET));
  if (Buffer == NULL) {
    return NULL;
  }

  ZeroMem (&Cmd, sizeof (Cmd));
  Ath10kCopyMac (&Cmd.Address, Arg->Address);
  Cmd.VdevId          = Arg->VdevId;
  // The message field has the opposite sense to the argument: a reassociation sends 0, a first
  // association sends 1.
  Cmd.NewAssociation  = Arg->Reassociation ? 0 : 1;
  Cmd.AssociationId   = Arg->AssociationId;
  Cmd.PeerFlags       = Arg->PeerFlags;
  Cmd.Capability      = Arg->Capability;
  Cmd.ListenInterval  = Arg->ListenInterval;
  Cmd.HtCapability    = Arg->HtCapability;
  Cmd.MaxMpdu         = Arg->MaxMpdu;
  Cmd.MpduDensity     = Arg->MpduDensity;
  Cmd.RateCapability  = Arg->RateCapability;
  Cmd.SpatialStreams  = Arg->SpatialStreams;
  Cmd.VhtCapability   = Arg->VhtCapability;
  Cmd.PhyMode         = Arg->PhyMode;
  Cmd.LegacyRateCount = Arg->LegacyRateCount;
  Cmd.HtRateCount     = Arg->HtRateCount;
  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_PEER_ASSOC, sizeof (Cmd)), &Cmd, sizeof (Cmd));
  // Both rate arrays use the same byte-array tag, so the legacy rates have to come before the HT
  // rates.
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_BYTE, Legacy), Arg->LegacyRates, Arg->LegacyRateCount);
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_ARRAY_BYTE, Ht), Arg->HtRates, Arg->HtRateCount);
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_VHT_RATE_SET, sizeof (Arg->Vht)), &Arg->Vht, sizeof (Arg->Vht));
  return Buffer;
}

STATIC
ATH10K_BUFFER_RECORD *
Ath10kTlvVdev1C005 (
  IN ATH10K_ADAPTER_RECORD       *Adapter,
  IN CONST ATH10K_WMI_1C005_ARG  *Arg
  )
{
  ATH10K_WMI_1C005_WORDS    Words;
  ATH10K_WMI_1C005_ADDRESS  Address;
  ATH10K_BUFFER_RECORD      *Buffer;
  UINT8                     *At;

  if (Arg == NULL) {
    return NULL;
  }

  Buffer = Ath10kWmiAllocMessage (TLV_SIZE + sizeof (Words) + TLV_SIZE + sizeof (Address));
  if (Buffer == NULL) {
    return NULL;
  }

  // The id comes first, then the three values in order. Neither record is cleared beforehand, so
  // each word has to be assigned.
  Words.Words[0]          = Arg->VdevId;
  Words.Words[1]          = Arg->Values[0];
  Words.Words[2]          = Arg->Values[1];
  Words.Words[3]          = Arg->Values[2];
  Address.AddressWords[0] = Arg->AddressWords[0];
  Address.AddressWords[1] = Arg->AddressWords[1];
  Ath10kCopyMac (&Address.Address, Arg->Address);
  At = Buffer->Data;
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_1C005_WORDS, sizeof (Words)), &Words, sizeof (Words));
  CopyMem (Ath10kTlvPut (&At, ATH10K_WMI_TAG_1C005_ADDRESS, sizeof (Address)), &Address, sizeof (Address));
  return Buffer;
}

// ===========================================================================
// Parsers
// ===========================================================================

/**
  The value of a TLV of at least MinLength bytes, or NULL: a shorter one
  counts as missing.
**/
STATIC
CONST UINT8 *
Ath10kTlvGet (
  IN CONST ATH10K_WMI_TLV_ENTRY  *Table,
  IN UINT16                      Tag,
  IN UINT32                      MinLength
  )
{
  // The table is indexed directly by tag, so Tag must be one the table covers. It has one entry
  // per tag and cannot tell apart several TLVs with the same tag. The pointer returned refers to
  // the event's own bytes, not to the table, so it stays usable after the table is freed.
  return ((Table[Tag].Value != NULL) && (Table[Tag].Length >= MinLength)) ? Table[Tag].Value : NULL;
}

// Allocates the table, and on failure returns from the enclosing function. It expands to several
// statements, so it must stand on its own in a function that returns INT32, never as the body of
// an unbraced if.
#define ATH10K_TLV_PARSE(Buffer, Table)                                     \
  Table = Ath10kWmiTlvParse ((Buffer)->Data, (Buffer)->Length);             \
  if (Table == NULL) {                                                      \
    return -ATH10K_EINVAL;                                                  \
  }

// Every exit after ATH10K_TLV_PARSE has to go through this, or the table leaks. Result is
// evaluated after the table is freed, so it must not read from Table. The two statements need
// braces when used under an if.
#define ATH10K_TLV_DONE(Table, Result)                                      \
  FreeTaggedPool (Table, "ath10k_wmi_tlv_parse_alloc", __LINE__);           \
  return (Result)

// Shared by the events that consist of one fixed record. It returns -ATH10K_EINVAL when the event
// cannot be parsed and -ATH10K_EPROTO when the record is missing or too short; Out is untouched in
// both cases. A longer record is accepted and its extra bytes are ignored.
STATIC
INT32
Ath10kTlvParseFixed (
  IN  ATH10K_BUFFER_RECORD  *Buffer,
  IN  UINT16                Tag,
  OUT VOID                  *Out,
  IN  UINT32                Length
  )
{
  ATH10K_WMI_TLV_ENTRY  *Table;
  CONST UINT8           *Value;

  ATH10K_TLV_PARSE (Buffer, Table);
  Value = Ath10kTlvGet (Table, Tag, Length);
  if (Value == NULL) {
    ATH10K_TLV_DONE (Table, -ATH10K_EPROTO);
  }

  CopyMem (Out, Value, Length);
  ATH10K_TLV_DONE (Table, 0);
}

// The size passed is that of the event, not of the argument; the assertion below keeps the two
// equal so that the copy fills the argument exactly.
STATIC INT32 Ath10kTlvParseScan (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_SCAN_EVENT_ARG *Arg) { return Ath10kTlvParseFixed (Buffer, ATH10K_WMI_TAG_SCAN_EVENT, Arg, sizeof (ATH10K_WMI_SCAN_EVENT)); }
STATIC INT32 Ath10kTlvParseVdevStartResp (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_VDEV_START_RESP_EVENT *Arg) { return Ath10kTlvParseFixed (Buffer, ATH10K_WMI_TAG_VDEV_START_RESP, Arg, sizeof (*Arg)); }
// This one is not in the operation table: it is called by name, and so has external linkage and no
// Adapter parameter.
INT32 Ath10kTlvParseVdevStopped (ATH10K_BUFFER_RECORD *Buffer, UINT32 *VdevId) { return Ath10kTlvParseFixed (Buffer, ATH10K_WMI_TAG_VDEV_STOPPED, VdevId, sizeof (*VdevId)); }
STATIC INT32 Ath10kTlvParseReady (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_READY_EVENT *Arg) { return Ath10kTlvParseFixed (Buffer, ATH10K_WMI_TAG_READY, Arg, sizeof (*Arg)); }

STATIC_ASSERT (sizeof (ATH10K_WMI_SCAN_EVENT_ARG) == sizeof (ATH10K_WMI_SCAN_EVENT), "scan event argument is the event's layout");
STATIC_ASSERT (sizeof (ATH10K_WMI_MGMT_RX_ARG) == sizeof (ATH10K_WMI_MGMT_RX_HDR), "management receive argument is the header's layout");

/**
  Management receive: the header and the frame, which must lie within the
  event; the buffer then describes the frame.
**/
STATIC
INT32
Ath10kTlvParseMgmtRx (
  IN  ATH10K_ADAPTER_RECORD   *Adapter,
  IN  ATH10K_BUFFER_RECORD    *Buffer,
  OUT ATH10K_WMI_MGMT_RX_ARG  *Arg
  )
{
  ATH10K_WMI_TLV_ENTRY  *Table;
  CONST UINT8           *Header;
  CONST UINT8           *Frame;

  ATH10K_TLV_PARSE (Buffer, Table);
  Header = Ath10kTlvGet (Table, ATH10K_WMI_TAG_MGMT_RX_HDR, sizeof (ATH10K_WMI_MGMT_RX_HDR));
  if (Header == NULL) {
    ATH10K_TLV_DONE (Table, -ATH10K_EPROTO);
  }

  // The copy is sized by the argument while the check above used the header's size; the assertion
  // before this function makes them the same.
  CopyMem (Arg, Header, sizeof (*Arg));
  // BufferLength is the event's own claim, so it is used as the minimum length of the byte array.
  // A claim of 98 passes with a 100-byte array, whose padding is then dropped, and fails with a
  // 96-byte one.
  Frame = Ath10kTlvGet (Table, ATH10K_WMI_TAG_ARRAY_BYTE, Arg->BufferLength);
  if (Frame == NULL) {
    ATH10K_TLV_DONE (Table, -ATH10K_EPROTO);
  }

  // Nothing is copied: Data moves forward to the frame inside the same event. The buffer changes
  // only on success, although Arg is already filled when the frame check fails. Once this is done
  // the event can no longer be parsed from Buffer.
  Buffer->Data   = (UINT8 *)Frame;
  Buffer->Length = Arg->BufferLength;
  ATH10K_TLV_DONE (Table, 0);
}

STATIC
INT32
Ath10kTlvParseServiceReady (
  IN  ATH10K_ADAPTER_RECORD         *Adapter,
  IN  ATH10K_BUFFER_RECORD          *Buffer,
  OUT ATH10K_WMI_SERVICE_READY_ARG  *Arg
  )
{
  ATH10K_WMI_TLV_ENTRY   *Table;
  CONST UINT8            *Record;
  CONST UINT8            *Requests;
  ATH10K_WMI_TLV_HEADER  Element;
  UINT32                 Left;
  INT32                  Result = 0;

  ATH10K_TLV_PARSE (Buffer, Table);
  Record   = Ath10kTlvGet (Table, ATH10K_WMI_TAG_SERVICE_READY, sizeof (ATH10K_WMI_SERVICE_READY_EVENT));
  // Read straight from the table because an empty request array is valid. The regulatory
  // capabilities are required too, but only their presence is checked.
  Requests = Table[ATH10K_WMI_TAG_ARRAY_STRUCT].Value;
  if ((Record == NULL) || (Table[ATH10K_WMI_TAG_REG_CAPABILITIES].Value == NULL) || (Table[ATH10K_WMI_TAG_ARRAY_UINT32].Value == NULL) ||
      (Requests == NULL))
  {
    ATH10K_TLV_DONE (Table, -ATH10K_EPROTO);
  }

  CopyMem (&Arg->Record, Record, sizeof (Arg->Record));
  // The version and the namespace words must match what Ath10kTlvInit sends, with the last two
  // namespace words zero. Abi[1] is not compared, so a different value there is accepted.
  if ((Arg->Record.Abi[0] != ATH10K_WMI_ABI_VERSION) || (Arg->Record.Abi[2] != ATH10K_WMI_ABI_NS0) || (Arg->Record.Abi[3] != ATH10K_WMI_ABI_NS1) ||
      (Arg->Record.Abi[4] != 0) || (Arg->Record.Abi[5] != 0))
  {
    ATH10K_TLV_DONE (Table, -ATH10K_ENOTSUPP);
  }

  // The bitmap is not copied, so Arg->ServiceBitmap is valid only as long as the event buffer is.
  Arg->ServiceBitmap       = Table[ATH10K_WMI_TAG_ARRAY_UINT32].Value;
  Arg->ServiceBitmapLength = Table[ATH10K_WMI_TAG_ARRAY_UINT32].Length;
  Left                     = Table[ATH10K_WMI_TAG_ARRAY_STRUCT].Length;
  // Walks the nested memory requests, with Left counting the bytes not yet consumed. An error ends
  // the walk, but requests already stored remain in Arg, so a caller must not use them after a
  // failure.
  while ((Left > 0) && (Result == 0)) {
    if (Left < sizeof (Element)) {
      Result = -ATH10K_EPROTO;
      break;
    }

    CopyMem (&Element, Requests, sizeof (Element));
    // Left is known to be at least one header here, so the subtraction cannot wrap. The element
    // must be of the expected kind, hold a full request, and end inside the array.
    if ((Element.Tag != ATH10K_WMI_TAG_HOST_MEM_REQ) || (Element.Length < sizeof (ATH10K_WMI_HOST_MEM_REQ)) ||
        (Element.Length > Left - sizeof (Element)))
    {
      Result = -ATH10K_EPROTO;
    } else if (Arg->MemReqCount == ATH10K_WMI_MAX_MEM_REQS) {
      Result = -ATH10K_ENOMEM;
    } else {
      // MemReqCount is never reset in this function, so the caller must pass it in as 0. Only the
      // known part of a request is copied, but the walk advances by the element's stated length,
      // so longer elements are stepped over correctly.
      CopyMem (&Arg->MemReqs[Arg->MemReqCount++], Requests + sizeof (Element), sizeof (ATH10K_WMI_HOST_MEM_REQ));
      Requests += sizeof (Element) + Element.Length;
      Left     -= sizeof (Element) + Element.Length;
    }
  }

  ATH10K_TLV_DONE (Table, Result);
}

/**
  Firmware service i is bit (i mod 4) of the 32-bit word i / 4 of the bit
  map, looked at only while i is below the map's length in bytes.
**/
STATIC
VOID
Ath10kTlvServiceMap (
  IN  CONST UINT8  *Bitmap,
  IN  UINT32       Length,
  OUT UINT32       *HostMap
  )
{
  UINT32  Service;
  UINT32  Word;
  INT32   Host;

  for (Service = 0; (Service < Length) && (Service < 70); Service++) {
    // The whole word must lie inside the map, not just the byte count that the loop compares. With
    // Length 66, service 64 passes the loop test but needs bytes 64 to 67, so the scan stops.
    // Later services lie no earlier in the map, hence break and not continue.
    if ((Service / 4) * 4 + 4 > Length) {
      break;
    }

    CopyMem (&Word, Bitmap + (Service / 4) * 4, sizeof (Word));
    if ((Word & (1u << (Service % 4))) == 0) {
      continue;
    }

    // Translates firmware numbers to host numbers: 0, 1 and 3 to 12 stay the same, 13 to 30 become
    // 14 to 31, and 60 to 69 become 32 to 41. Services 2 and 31 to 59 have no host number here and
    // are skipped.
    if ((Service <= 1) || ((Service >= 3) && (Service <= 12))) {
      Host = (INT32)Service;
    } else if ((Service >= 13) && (Service <= 30)) {
      Host = (INT32)Service + 1;
    } else if (Service >= 60) {
      Host = (INT32)Service - 28;
    } else {
      continue;
    }

    // Bits are only ever added, so the caller must clear HostMap first, and it needs at least two
    // words because the highest host number is 41. Firmware service 65 is bit 1 of map word 16; it
    // becomes host service 37, which is bit 5 of HostMap[1].
    HostMap[Host / 32] |= 1u << (Host % 32);
  }
}

// ===========================================================================
// The operation table
// ===========================================================================

CONST ATH10K_WMI_OPS  gAth10kWmiTlvOps = {
  Ath10kWmiTlvEventRx,
  Ath10kTlvServiceMap,
  Ath10kTlvParseScan,
  Ath10kTlvParseMgmtRx,
  Ath10kTlvParseVdevStartResp,
  Ath10kTlvParseServiceReady,
  Ath10kTlvParseReady,
  Ath10kTlvPdevSetParam,
  Ath10kTlvInit,
  Ath10kTlvStartScan,
  Ath10kTlvVdevCreate,
  Ath10kTlvVdevDelete,
  Ath10kTlvVdevStop,
  Ath10kTlvVdevUp,
  Ath10kTlvVdevDown,
  Ath10kTlvVdevSetParam,
  Ath10kTlvInstallKey,
  NULL,                     // tag 199: not called, layout not carried
  Ath10kTlvPeerDelete,
  Ath10kTlvPeerSetParam,
  Ath10kTlvPeerAssoc,
  Ath10kTlvStaPsParam,
  Ath10kTlvScanChanList,
  Ath10kTlvPdev4005,
  NULL,                     // tags 121/122: not called
  Ath10kTlvVdev1C005,
  NULL,                     // tag 207: not called
  Ath10kTlvVdevStart,
  Ath10kTlvPeerCreate,
};
