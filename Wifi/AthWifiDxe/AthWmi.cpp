/** @file
  WMI: the attach that picks the command maps and operation table for the
  firmware's interface version, the command send over HTC, the command
  wrappers the MAC layer calls, the TLV parse, and the events the firmware
  sends back (service ready, ready, scan, start response, key installed,
  management receive).
**/
#include "AthWifiDxeImpl.h"

// The command or event id sits in front of each WMI payload as one 32-bit word, of which the code
// uses the low 24 bits.
#define ATH10K_WMI_HEADER_SIZE     4
// Largest payload a message may carry. Both the WMI and the HTC header are taken off the scratch
// size so there is still room to put them in front of the payload.
#define ATH10K_WMI_ROOM            (ATH10K_PUSH_SCRATCH_SIZE - ATH10K_WMI_HEADER_SIZE - ATH10K_HTC_HEADER_SIZE)
// In microseconds, the unit of gBS->Stall, so 100 ms.
#define ATH10K_VDEV_DELETE_WAIT_US 100000

// Management receive status bits.
#define ATH10K_MGMT_RX_STATUS_DROP   (BIT0 | BIT3 | BIT5)
#define ATH10K_MGMT_RX_STATUS_FLAG1  BIT4
#define ATH10K_RX_FLAG_MIC_STRIPPED  0x01
#define ATH10K_RX_FLAG_DECRYPTED     0x02
// Two bits, set together on frames whose Protected bit the driver clears.
#define ATH10K_RX_FLAG_IV_STRIPPED   0x18
// Subtracted from the reported SNR to get a signal level in dBm.
#define ATH10K_SNR_TO_DBM            95
// The limits of an INT8, the type in which the signal is handed on.
#define ATH10K_SIGNAL_MIN            (-128)
#define ATH10K_SIGNAL_MAX            127

// ===========================================================================
// Attach, messages, send
// ===========================================================================

INT32
Ath10kWmiAttach (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  //
  // Only the TLV family (version 4) has command builders; the maps of the
  // other families are not carried, so their commands all report -45.
  //
  Adapter->CmdMap       = &gAth10kWmiNoCmdMap;
  // These defaults go in before the version check, so a refused attach still leaves a valid
  // CmdMap. The command wrappers read CmdMap without a NULL test and depend on that.
  Adapter->VdevParamMap = gAth10kWmiNoParamMap;
  Adapter->PdevParamMap = gAth10kWmiNoParamMap;
  Adapter->WmiOps       = NULL;
  // Versions 0 and 6 fail the attach. Other versions besides 4 attach with success but have no
  // operation table, so their commands fail one by one and their events are dropped.
  if ((Adapter->WmiVersion == 0) || (Adapter->WmiVersion == 6)) {
    return -ATH10K_EINVAL;
  }

  if (Adapter->WmiVersion == 4) {
    Adapter->CmdMap       = &gAth10kWmiTlvCmdMap;
    Adapter->VdevParamMap = gAth10kWmiTlvParamMap;
    Adapter->PdevParamMap = gAth10kWmiTlvParamMap;
    Adapter->WmiOps       = &gAth10kWmiTlvOps;
  }

  // Drops ready bits left from an earlier start, so they cannot be mistaken for events of the
  // firmware now being attached.
  Adapter->EventWord &= ~(UINT32)(ATH10K_EVENT_SERVICE_READY | ATH10K_EVENT_READY);
  return 0;
}

// Gets a buffer with Length already set to the payload size, rounded up to whole 32-bit words: 10
// becomes 12. Returns NULL both for a payload that is too long and when no buffer is available.
// The payload is not cleared here, so a builder must write all of it.
ATH10K_BUFFER_RECORD *
Ath10kWmiAllocMessage (
  IN UINT32  Length
  )
{
  ATH10K_BUFFER_RECORD  *Buffer;

  Length = ALIGN_VALUE (Length, 4);
  if (Length > ATH10K_WMI_ROOM) {
    return NULL;
  }

  Buffer = dev_alloc_skb_buffer ("ath10k_wmi_alloc_skb");
  if (Buffer != NULL) {
    Buffer->Length = Length;
  }

  return Buffer;
}

// Puts the WMI header in front of the payload and gives the message to HTC. The buffer is consumed
// in every case: each failure path frees it, and on success it belongs to HTC. A caller must not
// touch or free it afterwards. A return of 0 means only that HTC accepted the message, not that
// the firmware has carried it out.
INT32
Ath10kWmiCmdSend (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN UINT32                 CommandId
  )
{
  UINT32  Header;
  UINT32  Before = Buffer->Length;
  INT32   Result;

  // Id 0 marks a command the current map does not have. The message has been built by then, so it
  // has to be freed here.
  if (CommandId == 0) {
    Ath10kFreeBuffer (Buffer, "ath10k_wmi_cmd_send");
    return -ATH10K_EOPNOTSUPP_CMD;
  }

  Ath10kBufferPush (Buffer, ATH10K_WMI_HEADER_SIZE);
  // The push is judged by its effect: if Length did not grow by exactly the header size, there was
  // no headroom and nothing may be written in front of the payload.
  if (Buffer->Length != Before + ATH10K_WMI_HEADER_SIZE) {
    Ath10kFreeBuffer (Buffer, "ath10k_wmi_cmd_send");
    return -ATH10K_ENOMEM;
  }

  Header = CommandId & 0xFFFFFF;
  CopyMem (Buffer->Data, &Header, sizeof (Header));
  // Clears a run of the buffer record's own fields, not the payload. The 41 bytes are counted from
  // BusAddress, so adding, moving or resizing fields from there on changes what gets cleared.
  ZeroMem ((UINT8 *)Buffer + OFFSET_OF (ATH10K_BUFFER_RECORD, BusAddress), 41);
  Result = Ath10kHtcSend (&Adapter->Htc, (INT32)Adapter->WmiEndpoint, Buffer);
  // After a failed send the buffer is still ours; the WMI header is taken off again before it is
  // freed.
  if (Result != 0) {
    Ath10kBufferPull (Buffer, ATH10K_WMI_HEADER_SIZE);
    Ath10kFreeBuffer (Buffer, "ath10k_wmi_cmd_send");
  }

  return Result;
}

/// WMI commands are released by HTC's completion.
VOID
ath10k_wmi_htc_tx_complete (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
}

/**
  Sends what a builder made: a missing builder is -45, a refusal -12.
**/
STATIC
INT32
Ath10kWmiSendBuilt (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN BOOLEAN                HasBuilder,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN UINT32                 CommandId
  )
{
  // HasBuilder is passed separately because ATH10K_WMI_BUILD gives NULL both for an empty slot and
  // for a builder that failed. The flag keeps the two errors apart.
  if (!HasBuilder) {
    return -ATH10K_EOPNOTSUPP_CMD;
  }

  if (Buffer == NULL) {
    return -ATH10K_ENOMEM;
  }

  return Ath10kWmiCmdSend (Adapter, Buffer, CommandId);
}

// True when the attached table fills this slot. The NULL test on WmiOps comes first, since
// versions without builders leave the whole table NULL.
#define ATH10K_WMI_OP(Adapter, Slot)  (((Adapter)->WmiOps != NULL) && ((Adapter)->WmiOps->Slot != NULL))
// Runs the builder, or gives NULL if there is none. It needs at least one argument after Slot, so
// operations that take only the adapter call their slot directly. In the wrappers it is expanded
// as an argument, which means the message is built before Ath10kWmiSendBuilt is entered.
#define ATH10K_WMI_BUILD(Adapter, Slot, ...) \
  (ATH10K_WMI_OP (Adapter, Slot) ? (Adapter)->WmiOps->Slot (Adapter, __VA_ARGS__) : NULL)

// Translates the driver's parameter index into the firmware's id. A missing map or an index past
// its end gives 0, the same as an unsupported entry, so callers have one value to test.
STATIC
UINT32
Ath10kWmiParam (
  IN CONST UINT32  *Map,
  IN UINT32        Index
  )
{
  return ((Map == NULL) || (Index >= ATH10K_WMI_PARAM_MAP_SIZE)) ? 0 : Map[Index];
}

// The id is looked up before anything is built, so an unsupported parameter costs no buffer.
INT32
Ath10kWmiPdevSetParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 ParamIndex,
  IN UINT32                 Value
  )
{
  UINT32  ParamId = Ath10kWmiParam (Adapter->PdevParamMap, ParamIndex);

  if (ParamId == 0) {
    return -ATH10K_EOPNOTSUPP_CMD;
  }

  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, PdevSetParam), ATH10K_WMI_BUILD (Adapter, PdevSetParam, ParamId, Value),
                             Adapter->CmdMap->PdevSetParam);
}

// Calls the slot directly, as the builder takes no argument besides the adapter.
INT32
Ath10kWmiPdev4005 (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_BUFFER_RECORD  *Buffer = ATH10K_WMI_OP (Adapter, Pdev4005) ? Adapter->WmiOps->Pdev4005 (Adapter) : NULL;

  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, Pdev4005), Buffer, Adapter->CmdMap->Pdev4005);
}

// Only requests the scan. Its end is reported later by the scan event, which calls the
// ScanCompleted callback.
INT32
Ath10kWmiStartScan (
  IN ATH10K_ADAPTER_RECORD      *Adapter,
  IN CONST ATH10K_WMI_SCAN_ARG  *Arg
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, StartScan), ATH10K_WMI_BUILD (Adapter, StartScan, Arg), Adapter->CmdMap->StartScan);
}

INT32
Ath10kWmiScanChanList (
  IN ATH10K_ADAPTER_RECORD         *Adapter,
  IN UINT32                        Count,
  IN CONST ATH10K_WMI_CHANNEL_ARG  *Channels
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, ScanChanList), ATH10K_WMI_BUILD (Adapter, ScanChanList, Count, Channels),
                             Adapter->CmdMap->ScanChanList);
}

INT32
Ath10kWmiVdevCreate (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 Type,
  IN UINT32                 Subtype,
  IN CONST UINT8            *Mac
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevCreate), ATH10K_WMI_BUILD (Adapter, VdevCreate, VdevId, Type, Subtype, Mac),
                             Adapter->CmdMap->VdevCreate);
}

// Blocks for 100 ms after the send, even if the send failed. The event dispatcher has no case for
// a finished delete, so the fixed delay is the only wait, and the result covers just the send.
INT32
Ath10kWmiVdevDelete (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId
  )
{
  INT32  Result;

  Result = Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevDelete), ATH10K_WMI_BUILD (Adapter, VdevDelete, VdevId),
                               Adapter->CmdMap->VdevDelete);
  gBS->Stall (ATH10K_VDEV_DELETE_WAIT_US);
  return Result;
}

// The firmware's answer comes as the start response event, which sets ATH10K_EVENT_VDEV_START if
// the status is 0.
INT32
Ath10kWmiVdevStart (
  IN ATH10K_ADAPTER_RECORD            *Adapter,
  IN CONST ATH10K_WMI_VDEV_START_ARG  *Arg
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevStart), ATH10K_WMI_BUILD (Adapter, VdevStart, Arg), Adapter->CmdMap->VdevStart);
}

INT32
Ath10kWmiVdevUp (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 AssociationId,
  IN CONST UINT8            *Bssid
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevUp), ATH10K_WMI_BUILD (Adapter, VdevUp, VdevId, AssociationId, Bssid),
                             Adapter->CmdMap->VdevUp);
}

INT32
Ath10kWmiVdevDown (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevDown), ATH10K_WMI_BUILD (Adapter, VdevDown, VdevId), Adapter->CmdMap->VdevDown);
}

// The confirmation comes as the stopped event and sets ATH10K_EVENT_VDEV_START, the same bit a
// start uses.
INT32
Ath10kWmiVdevStop (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevStop), ATH10K_WMI_BUILD (Adapter, VdevStop, VdevId), Adapter->CmdMap->VdevStop);
}

// ParamIndex is an index into the attached map, not a firmware id. The peer and power-save setters
// below differ: they pass their ParamId on untranslated.
INT32
Ath10kWmiVdevSetParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 ParamIndex,
  IN UINT32                 Value
  )
{
  UINT32  ParamId = Ath10kWmiParam (Adapter->VdevParamMap, ParamIndex);

  if (ParamId == 0) {
    return -ATH10K_EOPNOTSUPP_CMD;
  }

  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, VdevSetParam), ATH10K_WMI_BUILD (Adapter, VdevSetParam, VdevId, ParamId, Value),
                             Adapter->CmdMap->VdevSetParam);
}

// The firmware reports completion with the key installed event, which calls the KeyInstalled
// callback.
INT32
Ath10kWmiInstallKey (
  IN ATH10K_ADAPTER_RECORD             *Adapter,
  IN CONST ATH10K_WMI_INSTALL_KEY_ARG  *Arg
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, InstallKey), ATH10K_WMI_BUILD (Adapter, InstallKey, Arg),
                             Adapter->CmdMap->VdevInstallKey);
}

INT32
Ath10kWmiPeerCreate (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN CONST UINT8            *Address,
  IN UINT32                 PeerType
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, PeerCreate), ATH10K_WMI_BUILD (Adapter, PeerCreate, VdevId, Address, PeerType),
                             Adapter->CmdMap->PeerCreate);
}

INT32
Ath10kWmiPeerDelete (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN CONST UINT8            *Address
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, PeerDelete), ATH10K_WMI_BUILD (Adapter, PeerDelete, VdevId, Address),
                             Adapter->CmdMap->PeerDelete);
}

// ParamId goes to the builder as given, so it must already be the firmware's own value.
INT32
Ath10kWmiPeerSetParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN CONST UINT8            *Address,
  IN UINT32                 ParamId,
  IN UINT32                 Value
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, PeerSetParam),
                             ATH10K_WMI_BUILD (Adapter, PeerSetParam, VdevId, Address, ParamId, Value), Adapter->CmdMap->PeerSetParam);
}

INT32
Ath10kWmiPeerAssoc (
  IN ATH10K_ADAPTER_RECORD            *Adapter,
  IN CONST ATH10K_WMI_PEER_ASSOC_ARG  *Arg
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, PeerAssoc), ATH10K_WMI_BUILD (Adapter, PeerAssoc, Arg), Adapter->CmdMap->PeerAssoc);
}

// As with the peer parameters, ParamId is not looked up in a map.
INT32
Ath10kWmiStaPsParam (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 VdevId,
  IN UINT32                 ParamId,
  IN UINT32                 Value
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, StaPsParam), ATH10K_WMI_BUILD (Adapter, StaPsParam, VdevId, ParamId, Value),
                             Adapter->CmdMap->StaPsParam);
}

INT32
Ath10kWmiVdev1C005 (
  IN ATH10K_ADAPTER_RECORD       *Adapter,
  IN CONST ATH10K_WMI_1C005_ARG  *Arg
  )
{
  return Ath10kWmiSendBuilt (Adapter, ATH10K_WMI_OP (Adapter, Vdev1C005), ATH10K_WMI_BUILD (Adapter, Vdev1C005, Arg), Adapter->CmdMap->Vdev1C005);
}

INT32
Ath10kWmiCmdInit (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_BUFFER_RECORD  *Buffer;

  if (!ATH10K_WMI_OP (Adapter, Init)) {
    return -ATH10K_EOPNOTSUPP_CMD;
  }

  Buffer = Adapter->WmiOps->Init (Adapter);
  // Unlike the other wrappers, a builder that returns NULL is reported here as -45, not -12.
  if (Buffer == NULL) {
    return -ATH10K_EOPNOTSUPP_CMD;
  }

  return Ath10kWmiCmdSend (Adapter, Buffer, Adapter->CmdMap->Init);
}

// Tests one bit of the map filled at service ready. Bit 37, for example, is bit 5 of word 1. The
// range check comes first and keeps a too large Bit from reading past the array; such a bit counts
// as not offered.
BOOLEAN
Ath10kWmiHostService (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Bit
  )
{
  return (Bit < 32 * ATH10K_HOST_SERVICE_WORDS) && ((Adapter->HostServiceMap[Bit / 32] & (1u << (Bit % 32))) != 0);
}

// ===========================================================================
// TLV parse
// ===========================================================================

ATH10K_WMI_TLV_ENTRY *
Ath10kWmiTlvParse (
  IN CONST UINT8  *Data,
  IN UINT32       Length
  )
{
  ATH10K_WMI_TLV_ENTRY   *Table;
  ATH10K_WMI_TLV_HEADER  Header;

  // One slot per possible tag, so a caller finds an element by indexing with its tag. The caller
  // owns the table and must free it under this same pool tag.
  Table = (ATH10K_WMI_TLV_ENTRY *)AllocateTaggedPool (ATH10K_WMI_TLV_TAGS * sizeof (ATH10K_WMI_TLV_ENTRY), "ath10k_wmi_tlv_parse_alloc");
  if (Table == NULL) {
    return NULL;
  }

  // A tag that does not occur keeps a NULL Value and a Length of 0.
  ZeroMem (Table, ATH10K_WMI_TLV_TAGS * sizeof (ATH10K_WMI_TLV_ENTRY));
  // Length counts the bytes still to be read. It reaches 0 only if the elements fill the data
  // exactly; each break below leaves it above 0, which marks the data as malformed.
  while (Length > 0) {
    if (Length < sizeof (Header)) {
      break;
    }

    CopyMem (&Header, Data, sizeof (Header));
    // The subtraction cannot wrap, because the test above has ensured a whole header is left. The
    // tag check keeps the write below inside the table.
    if ((Header.Length > Length - sizeof (Header)) || (Header.Tag >= ATH10K_WMI_TLV_TAGS)) {
      break;
    }

    // Value points into Data and nothing is copied, so the data must outlive the table. If a tag
    // occurs twice, the later element replaces the earlier one.
    Table[Header.Tag].Value  = Data + sizeof (Header);
    Table[Header.Tag].Length = Header.Length;
    Data                    += sizeof (Header) + Header.Length;
    Length                  -= sizeof (Header) + Header.Length;
  }

  // One bad element or trailing rest rejects the whole message. Empty input is not an error and
  // returns a table with no entries.
  if (Length != 0) {
    FreeTaggedPool (Table, "ath10k_wmi_tlv_parse_alloc", __LINE__);
    return NULL;
  }

  return Table;
}

// ===========================================================================
// Events
// ===========================================================================

STATIC
WIFI_NIC_CALLBACKS *
Ath10kWmiCallbacks (
  VOID
  )
{
  // Events can arrive while no device or receive queues are set up. The returned pointer may
  // itself be NULL, so callers test it as well.
  if ((gAth10kDevice == NULL) || (gAth10kDevice->RxQueues == NULL)) {
    return NULL;
  }

  return gAth10kDevice->RxQueues->Callbacks;
}

/**
  Takes the chunks the firmware asked for: pool pages, zeroed and mapped.
  Ends at the first request that gives nothing or cannot be served.
**/
STATIC
BOOLEAN
Ath10kWmiTakeHostMemory (
  IN ATH10K_ADAPTER_RECORD               *Adapter,
  IN CONST ATH10K_WMI_SERVICE_READY_ARG  *Arg
  )
{
  CONST ATH10K_WMI_HOST_MEM_REQ  *Request;
  ATH10K_HOST_MEM_CHUNK          *Chunk;
  UINT64                         Units;
  UINT64                         Bytes;
  UINT64                         Page;
  UINT64                         Bus;
  VOID                           *Mapping;
  UINT32                         Pages;
  UINT32                         Index;

  for (Index = 0; Index < Arg->MemReqCount; Index++) {
    Request = &Arg->MemReqs[Index];
    // BIT1 is tested first and wins if both bits are set. Either bit replaces the firmware's
    // UnitCount with a fixed number of units.
    if ((Request->UnitInfo & BIT1) != 0) {
      Units = 145;
    } else if ((Request->UnitInfo & BIT0) != 0) {
      Units = 17;
    } else {
      Units = Request->UnitCount;
    }

    // Multiplied in 64 bits so an oversized request shows up in the MAX_UINT32 test instead of
    // wrapping to a small size.
    Bytes = MultU64x32 (Units, Request->UnitSize);
    // HostMemChunkCount is not reset here, so chunks already held count toward the limit and the
    // index below stays within HostMemChunks.
    if ((Bytes == 0) || (Bytes > MAX_UINT32) || (Adapter->HostMemChunkCount >= ATH10K_WMI_MAX_MEM_REQS)) {
      return FALSE;
    }

    // Rounds up: one byte more than a full page takes a second page.
    Pages = (UINT32)((Bytes + ATH10K_PAGE_SIZE - 1) / ATH10K_PAGE_SIZE);
    if (EFI_ERROR (AllocateMemPoolPages (&Page, Pages))) {
      return FALSE;
    }

    ZeroMem ((VOID *)(UINTN)Page, (UINTN)Bytes);
    // If mapping fails, only this request's pages are returned here. Chunks from earlier requests
    // stay recorded for Ath10kWmiFreeHostMemory.
    if (Adapter->BusOps->DmaMap (Adapter, (VOID *)(UINTN)Page, (UINT32)Bytes, 0, &Bus, &Mapping) != 0) {
      FreeMemPoolPages (Page, Pages);
      return FALSE;
    }

    // A chunk is recorded only once it is both allocated and mapped, so the release can undo both
    // steps for each entry.
    Chunk            = &Adapter->HostMemChunks[Adapter->HostMemChunkCount++];
    Chunk->Host      = (VOID *)(UINTN)Page;
    Chunk->Bus       = Bus;
    Chunk->Length    = (UINT32)Bytes;
    Chunk->RequestId = Request->RequestId;
    Chunk->Mapping   = Mapping;
    Chunk->Pages     = Pages;
  }

  return TRUE;
}

// Releases the chunks from last to first. Each is unmapped before its pages go back, so no mapping
// is left on freed memory. The count ends at 0, and a second call does nothing.
VOID
Ath10kWmiFreeHostMemory (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_HOST_MEM_CHUNK  *Chunk;

  while (Adapter->HostMemChunkCount > 0) {
    Chunk = &Adapter->HostMemChunks[--Adapter->HostMemChunkCount];
    Adapter->BusOps->DmaUnmap (Adapter, Chunk->Mapping);
    FreeMemPoolPages ((UINT64)(UINTN)Chunk->Host, Chunk->Pages);
    ZeroMem (Chunk, sizeof (*Chunk));
  }
}

// Parses the event, stores the firmware's services and capabilities, and takes the host memory it
// requests. The service ready bit is set last, and only if all of this worked; on failure the only
// sign is that the bit stays clear.
STATIC
VOID
Ath10kWmiServiceReady (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  ATH10K_WMI_SERVICE_READY_ARG  *Arg;
  ATH10K_SERVICE_READY_VALUES   *Values = &Adapter->ServiceReady;
  CONST UINT32                  *Words;

  if (!ATH10K_WMI_OP (Adapter, ParseServiceReady)) {
    return;
  }

  Arg = (ATH10K_WMI_SERVICE_READY_ARG *)AllocateTaggedPool (sizeof (*Arg), "ath10k_wmi_event_service_ready");
  if (Arg == NULL) {
    return;
  }

  ZeroMem (Arg, sizeof (*Arg));
  if (Adapter->WmiOps->ParseServiceReady (Adapter, Buffer, Arg) != 0) {
    FreeTaggedPool (Arg, "ath10k_wmi_event_service_ready", __LINE__);
    return;
  }

  // Cleared first, so without a ServiceMap operation every service counts as not offered.
  ZeroMem (Adapter->HostServiceMap, sizeof (Adapter->HostServiceMap));
  if (Adapter->WmiOps->ServiceMap != NULL) {
    Adapter->WmiOps->ServiceMap (Arg->ServiceBitmap, Arg->ServiceBitmapLength, Adapter->HostServiceMap);
  }

  // The record is also read as plain 32-bit words to get at the version fields, which ties this
  // code to the record's layout.
  Words                        = (CONST UINT32 *)&Arg->Record;
  Values->MinTxPower           = Arg->Record.MinTxPower;
  Values->MaxTxPower           = Arg->Record.MaxTxPower;
  Values->HtCapability         = Arg->Record.HtCapability;
  Values->VhtCapability        = Arg->Record.VhtCapability;
  // The top 8 bits are the major and the low 24 the minor number: 0x0A000123 gives 10 and 0x123.
  // The build word is split 16/16, so 0x00020005 gives 2 and 5.
  Values->FirmwareVersionMajor = Words[1] >> 24;
  Values->FirmwareVersionMinor = Words[1] & 0xFFFFFF;
  Values->BuildMajor           = Words[2] >> 16;
  Values->BuildMinor           = Words[2] & 0xFFFF;
  Values->PhyCapability        = Arg->Record.PhyCapability;
  Values->NumRfChains          = MIN (Arg->Record.NumRfChains, 3U);
  // Masks already set are kept. Otherwise each chain gets one bit: 2 chains give 0x3, and the cap
  // of 3 above limits the mask to 0x7.
  if ((Values->TxChainMask == 0) && (Values->RxChainMask == 0)) {
    Values->TxChainMask = (1u << Values->NumRfChains) - 1;
    Values->RxChainMask = (1u << Values->NumRfChains) - 1;
  }

  // The bit is withheld if any request could not be met, since the firmware would then lack memory
  // it asked for.
  if (Ath10kWmiTakeHostMemory (Adapter, Arg)) {
    Adapter->EventWord |= ATH10K_EVENT_SERVICE_READY;
  }

  FreeTaggedPool (Arg, "ath10k_wmi_event_service_ready", __LINE__);
}

// Converts an SNR to dBm and clamps it before the cast, which would otherwise wrap. 40 gives -55,
// 300 gives 127, and -50 gives -145, clamped to -128.
INT8
Ath10kSignalFromSnr (
  IN INT64  Snr
  )
{
  INT64  Signal;

  Signal = Snr - ATH10K_SNR_TO_DBM;
  return (INT8)MAX (MIN (Signal, (INT64)ATH10K_SIGNAL_MAX), (INT64)ATH10K_SIGNAL_MIN);
}

STATIC
VOID
Ath10kWmiMgmtRx (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  ATH10K_WMI_MGMT_RX_ARG  Arg;
  WIFI_RX_STATUS_RECORD   Status;
  UINT8                   *Frame;
  UINT8                   Subtype;
  UINT32                  Band;

  // The code below takes Buffer->Data and Length as the 802.11 frame itself, so the parser must
  // leave the buffer positioned there.
  if (!ATH10K_WMI_OP (Adapter, ParseMgmtRx) || (Adapter->WmiOps->ParseMgmtRx (Adapter, Buffer, &Arg) != 0)) {
    return;
  }

  ZeroMem (&Status, sizeof (Status));
  // Two bytes are the minimum because both frame control bytes are read below.
  if (((Arg.Status & ATH10K_MGMT_RX_STATUS_DROP) != 0) || (Buffer->Length < 2)) {
    return;
  }

  if ((Arg.Status & ATH10K_MGMT_RX_STATUS_FLAG1) != 0) {
    Status.Flags |= ATH10K_RX_FLAG_MIC_STRIPPED;
  }

  // The band is derived from the channel number alone. Frames from channels outside both ranges,
  // such as 0 or 20, are dropped.
  if ((Arg.Channel >= 1) && (Arg.Channel <= 14)) {
    Band = WIFI_BAND_2GHZ;
  } else if ((Arg.Channel >= 36) && (Arg.Channel <= 165)) {
    Band = WIFI_BAND_5GHZ;
  } else {
    return;
  }

  Status.Band      = (UINT8)Band;
  Status.Frequency = (UINT16)Ieee80211_Channel_To_Frequency ((INT32)Arg.Channel, (INT32)Band);
  Status.Signal    = Ath10kSignalFromSnr (Arg.Snr);

  Frame   = Buffer->Data;
  // Keeps the subtype in the high four bits and masks off the type and version, so 0xB0 stands for
  // authentication.
  Subtype = Frame[0] & 0xF0;
  // BIT6 of the second byte is the Protected Frame flag. Authentication frames are excluded and
  // passed on just as they arrived.
  if (((Frame[1] & BIT6) != 0) && (Subtype != 0xB0)) {
    Status.Flags |= ATH10K_RX_FLAG_DECRYPTED;
    if ((Subtype != 0xD0) && (Subtype != 0xA0)) {
      Status.Flags |= ATH10K_RX_FLAG_IV_STRIPPED;
      // Cleared in the frame itself, so that later code does not take the already decrypted frame
      // for an encrypted one.
      Frame[1]     &= (UINT8)~BIT6;
    }
  }

  // Buffer->Head is passed along so the receiver can take over the page. If dispatch fails, Data
  // stays set and the page remains with the buffer.
  if (!EFI_ERROR (Ath10kRxDispatchFrame (Buffer->Length, Frame, Buffer->Head, &Status))) {
    Buffer->Data = NULL;        // the page belongs to the sorter now
  }
}

/**
  Operation 0 of the version-4 table: the event is dispatched by its id.
  The page goes back with the buffer afterwards (HTC), unless management
  receive handed it on.
**/
VOID
Ath10kWmiTlvEventRx (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  ATH10K_WMI_SCAN_EVENT_ARG         Scan;
  ATH10K_WMI_VDEV_START_RESP_EVENT  Start;
  ATH10K_WMI_READY_EVENT            Ready;
  WIFI_NIC_CALLBACKS                *Callbacks;
  UINT32                            Id;
  UINT32                            StoppedVdev;

  if (Buffer->Length < ATH10K_WMI_HEADER_SIZE) {
    return;
  }

  CopyMem (&Id, Buffer->Data, sizeof (Id));
  Id &= 0xFFFFFF;
  // The parsers expect the payload to begin at Buffer->Data, so the header is removed before
  // dispatch.
  Ath10kBufferPull (Buffer, ATH10K_WMI_HEADER_SIZE);
  Callbacks = Ath10kWmiCallbacks ();
  switch (Id) {
    case ATH10K_WMI_EVENT_SERVICE_READY:
      Ath10kWmiServiceReady (Adapter, Buffer);
      break;
    case ATH10K_WMI_EVENT_READY:
      if (ATH10K_WMI_OP (Adapter, ParseReady) && (Adapter->WmiOps->ParseReady (Adapter, Buffer, &Ready) == 0)) {
        // The address is stored before the ready bit is set, so whoever sees the bit finds a valid
        // MacAddress.
        CopyMem (Adapter->MacAddress, Ready.MacAddress, sizeof (Adapter->MacAddress));
        Adapter->EventWord |= ATH10K_EVENT_READY;
      }

      break;
    case ATH10K_WMI_EVENT_SCAN:
      // Scan events other than completion are ignored.
      if (ATH10K_WMI_OP (Adapter, ParseScan) && (Adapter->WmiOps->ParseScan (Adapter, Buffer, &Scan) == 0) &&
          (Scan.EventType == ATH10K_WMI_SCAN_EVENT_COMPLETED) && (Callbacks != NULL) && (Callbacks->ScanCompleted != NULL))
      {
        Callbacks->ScanCompleted ();
      }

      break;
    case ATH10K_WMI_EVENT_VDEV_START_RESP:
      // A start the firmware refuses sets no bit, so to a waiter it looks the same as no answer.
      if (ATH10K_WMI_OP (Adapter, ParseVdevStartResp) && (Adapter->WmiOps->ParseVdevStartResp (Adapter, Buffer, &Start) == 0) &&
          (Start.Status == 0))
      {
        Adapter->EventWord |= ATH10K_EVENT_VDEV_START;
      }

      break;
    case ATH10K_WMI_EVENT_VDEV_STOPPED:
      // The stop of the station's virtual device is confirmed.
      if ((Ath10kTlvParseVdevStopped (Buffer, &StoppedVdev) == 0) && (StoppedVdev == Adapter->VdevId)) {
        // Shares the bit with the start response, so it has to be cleared before each start or
        // stop, or an old confirmation would be taken for the new one. Stops of other virtual
        // devices are ignored.
        Adapter->EventWord |= ATH10K_EVENT_VDEV_START;
      }

      break;
    case ATH10K_WMI_EVENT_KEY_INSTALLED:
      // The event's payload is not read, so the callback learns neither which key was meant nor
      // whether it succeeded.
      if ((Callbacks != NULL) && (Callbacks->KeyInstalled != NULL)) {
        Callbacks->KeyInstalled ();
      }

      break;
    case ATH10K_WMI_EVENT_MGMT_RX:
      Ath10kWmiMgmtRx (Adapter, Buffer);
      break;
    default:
      break;
  }
}

// Entry point for received events. It goes through the operation table, which for version 4 leads
// to Ath10kWmiTlvEventRx; without a table the event is ignored.
VOID
Ath10kWmiEventReceive (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  if (ATH10K_WMI_OP (Adapter, EventReceive)) {
    Adapter->WmiOps->EventReceive (Adapter, Buffer);
  }
}
