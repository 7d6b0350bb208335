/** @file
  The software UNDI: the entry point named in !PXE checks each command
  descriptor block against the command table and runs its handler.
**/
#include "WifiStationImpl.h"

// Wildcard for the size and flag columns of the command table: UndiDispatch skips the comparison,
// and the handler must then check the value itself.
#define UNDI_ANY        0xFFFF
#define UNDI_STATE_ANY  0xFF

// These numbers are also the wire values: UndiGetState ORs the stored state straight into
// StatFlags, so they cannot be renumbered freely.
#define UNDI_STATE_STOPPED      0
#define UNDI_STATE_STARTED      1
#define UNDI_STATE_INITIALIZED  2

// A multicast list is a packed array of PXE_MAC_LENGTH (32) byte entries, although an Ethernet
// address fills only the first 6. A CPB of 64 bytes therefore holds two addresses.
#define UNDI_MCAST_ENTRY_SIZE   PXE_MAC_LENGTH

// Block sizes a CDB must give (the structures' used bytes, without tail padding)
#define UNDI_DB_GET_INIT_INFO_SIZE     0x2F
#define UNDI_DB_GET_CONFIG_INFO_SIZE   0x108
#define UNDI_CPB_INITIALIZE_SIZE       0x1A
#define UNDI_CPB_MCAST_IP_TO_MAC_SIZE  0x10
#define UNDI_DB_MCAST_IP_TO_MAC_SIZE   0x20
#define UNDI_CPB_RECEIVE_SIZE          0x10
#define UNDI_DB_RECEIVE_SIZE           0x50
// Mask of the five filter bits in the operation flags: unicast 0x01, broadcast 0x02, filtered
// multicast 0x04, promiscuous 0x08 and all multicast 0x10.
#define UNDI_FILTER_BITS        0x001F

// Handlers return nothing: the outcome travels in the CDB's StatCode and StatFlags, which
// UndiDispatch presets to success before the call.
typedef VOID (*UNDI_HANDLER)(PXE_CDB *Cdb, UNDI_DEVICE_RECORD *Record);

// One row of requirements a CDB must meet before its handler runs. The sizes are exact matches,
// not minimums, unless they are UNDI_ANY.
typedef struct {
  UINT16        CpbSize;
  UINT16        DbSize;
  UINT16        OpFlags;
  UINT8         State;       ///< UNDI_STATE_ANY, STARTED (1 or 2) or INITIALIZED
  UNDI_HANDLER  Handler;
} UNDI_COMMAND_ROW;

// Flags are assigned, not ORed. COMMAND_COMPLETE (0xC000) contains the COMMAND_FAILED bit
// (0x8000), so ORing would still read as complete. Any result bits gathered earlier are dropped
// too.
STATIC
VOID
Fail (
  IN OUT PXE_CDB  *Cdb,
  IN     UINT16   StatCode
  )
{
  Cdb->StatCode  = StatCode;
  Cdb->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
}

// The state is merged into the completion flags already set by the dispatcher; an initialized
// interface gives 0xC000 | 2 = 0xC002.
STATIC
VOID
UndiGetState (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  Cdb->StatFlags = (UINT16) (Cdb->StatFlags | (Record->NicData.State & PXE_STATFLAGS_GET_STATE_MASK));
}

STATIC
VOID
UndiStart (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (Record->NicData.State != UNDI_STATE_STOPPED) {
    Fail (Cdb, PXE_STATCODE_ALREADY_STARTED);
    return;
  }

  // The UNDI 3.0 and 3.1 blocks differ in size, so the table leaves CPBsize open and the size
  // picks the layout here. Mem_IO has the same offset in both, which is why the 3.0 type can read
  // it from either.
  if ((Cdb->CPBsize == sizeof (PXE_CPB_START_30)) || (Cdb->CPBsize == sizeof (PXE_CPB_START_31))) {
    Record->MemIo    = ((PXE_CPB_START_30 *) (UINTN) Cdb->CPBaddr)->Mem_IO;
    // Only the 3.1 block carries Unique_ID; a 3.0 caller gets 0.
    Record->UniqueId = (Cdb->CPBsize == sizeof (PXE_CPB_START_31)) ? ((PXE_CPB_START_31 *) (UINTN) Cdb->CPBaddr)->Unique_ID : 0;
    Record->NicData.State = UNDI_STATE_STARTED;
    return;
  }

  Fail (Cdb, PXE_STATCODE_INVALID_CDB);
}

STATIC
VOID
UndiStop (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  // The table lets states 1 and 2 through, so an initialized interface has to be turned away here:
  // the caller must issue SHUTDOWN before STOP.
  if (Record->NicData.State == UNDI_STATE_INITIALIZED) {
    Fail (Cdb, PXE_STATCODE_NOT_SHUTDOWN);
    return;
  }

  // The caller's I/O callback is forgotten together with the started state; the next START has to
  // supply it again.
  Record->MemIo         = 0;
  Record->NicData.State = UNDI_STATE_STOPPED;
}

STATIC
VOID
UndiGetInitInfo (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  PXE_DB_GET_INIT_INFO  *Db;

  Db = (PXE_DB_GET_INIT_INFO *) (UINTN) Cdb->DBaddr;
  ZeroMem (Db, sizeof (*Db));
  // The same constant is the lower limit UndiInitialize enforces on MemoryLength, so a caller that
  // allocates what is reported here passes that check.
  Db->MemoryRequired         = WIFI_MIN_HOST_MEMORY;
  Db->FrameDataLen           = 1500;
  Db->LinkSpeeds[0]          = 10;
  Db->LinkSpeeds[1]          = 100;
  Db->NvCount                = 128;
  Db->NvWidth                = 4;
  // An Ethernet header is 6 + 6 + 2 = 14 bytes, the layout UndiFillHeader writes.
  Db->MediaHeaderLen         = 14;
  Db->HWaddrLen              = 6;
  // UndiReceiveFilters keeps at most this many addresses from a list.
  Db->MCastFilterCnt         = WIFI_MAX_MCAST_ADDRESSES;
  Db->TxBufCnt               = 32;
  Db->TxBufSize              = 240;
  Db->RxBufCnt               = 32;
  Db->RxBufSize              = 1556;
  Db->IFtype                 = 1;
  Db->SupportedDuplexModes   = 3;
  Db->SupportedLoopBackModes = 3;
  Cdb->StatFlags = (UINT16) (Cdb->StatFlags | PXE_STATFLAGS_CABLE_DETECT_SUPPORTED | PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED);
}

STATIC
VOID
UndiGetConfigInfo (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  PXE_PCI_CONFIG_INFO  *Db;

  Db           = (PXE_PCI_CONFIG_INFO *) (UINTN) Cdb->DBaddr;
  Db->BusType  = PXE_BUSTYPE_PCI;
  Db->Bus      = Record->NicData.Bus;
  Db->Device   = Record->NicData.Device;
  Db->Function = Record->NicData.Function;
  // The configuration space comes from the copy held in the NIC data, not from a fresh PCI read.
  // The length is that of the destination, so PciConfig must be at least as long as Config.Byte.
  CopyMem (Db->Config.Byte, Record->NicData.PciConfig, sizeof (Db->Config.Byte));
}

STATIC
VOID
UndiInitialize (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  PXE_CPB_INITIALIZE  *Cpb;

  // The table does not restrict the flags. The two accepted values are 0 (detect cable) and 1 (do
  // not detect cable).
  if (Cdb->OpFlags > PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  if (Record->NicData.State == UNDI_STATE_INITIALIZED) {
    Fail (Cdb, PXE_STATCODE_ALREADY_INITIALIZED);
    return;
  }

  // The pointer can be used without a null test: the table demands an exact non-zero CPB size, and
  // the dispatcher refuses a non-zero size with a zero address.
  Cpb = (PXE_CPB_INITIALIZE *) (UINTN) Cdb->CPBaddr;
  if (Cpb->MemoryLength < WIFI_MIN_HOST_MEMORY) {
    Fail (Cdb, PXE_STATCODE_INVALID_CPB);
    return;
  }

  // The adapter reports its result through StatCode, which the dispatcher preset to success. Only
  // that code is examined afterwards, so an adapter failure must change it.
  Wifi_Nic_Undi_Initialize (Cdb, Record);
  if (Cdb->StatCode != PXE_STATCODE_SUCCESS) {
    Cdb->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
    return;
  }

  // Completions left from an earlier session are discarded, so GET_STATUS cannot hand back old
  // buffer addresses. The state moves on only after the adapter has succeeded; a failed attempt
  // stays in STARTED and may be repeated.
  ZeroMem (&gUndi.TxDone, sizeof (gUndi.TxDone));
  Record->NicData.State = UNDI_STATE_INITIALIZED;
}

STATIC
VOID
UndiReset (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (Cdb->OpFlags > (PXE_OPFLAGS_RESET_DISABLE_FILTERS)) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
  }
}

// Goes back to STARTED, not STOPPED, so the caller may either INITIALIZE again or STOP.
STATIC
VOID
UndiShutdown (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (Cdb->StatCode == PXE_STATCODE_SUCCESS) {
    Record->NicData.State = UNDI_STATE_STARTED;
  }
}

// For a command that is accepted but needs no work. The success status written by UndiDispatch is
// left as the answer.
STATIC
VOID
UndiNothing (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
}

// Accepts the two ranges used for IP multicast: 01:00:5E with the top bit of the fourth byte clear
// (IPv4) and 33:33 (IPv6). 01:00:5E:7F:FF:FA passes, while 01:00:5E:80:00:01 and other group
// addresses such as 01:80:C2:00:00:00 do not.
STATIC
BOOLEAN
IsMulticastMac (
  IN CONST UINT8  *Mac
  )
{
  if ((Mac[0] == 0x01) && (Mac[1] == 0x00) && (Mac[2] == 0x5E) && ((Mac[3] & 0x80) == 0)) {
    return TRUE;
  }

  return (BOOLEAN) ((Mac[0] == 0x33) && (Mac[1] == 0x33));
}

// Validates the whole request first, computes the wanted set in NewSet, then updates the stored
// filters and list, and finally reports them. Refusals happen before the first write to the NIC
// data, so a rejected request leaves the filters as they were.
STATIC
VOID
UndiReceiveFilters (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  WIFI_NIC_DATA  *Nic;
  UINT16         OpFlags;
  UINT16         Operation;
  UINT8          Requested;
  UINT8          NewSet;
  UINT8          Old;
  UINTN          Count;
  UINTN          Index;
  UINT8          *Cpb;
  BOOLEAN        ListGiven;

  Nic       = &Record->NicData;
  OpFlags   = Cdb->OpFlags;
  Operation = OpFlags & PXE_OPFLAGS_RECEIVE_FILTER_OPMASK;
  Requested = (UINT8) (OpFlags & UNDI_FILTER_BITS);
  Cpb       = (UINT8 *) (UINTN) Cdb->CPBaddr;
  ListGiven = (BOOLEAN) (Cdb->CPBsize != 0);
  NewSet    = 0;

  switch (Operation) {
    case PXE_OPFLAGS_RECEIVE_FILTER_READ:
      // READ must not carry anything that looks like a change. It then skips all updates and goes
      // straight to the report.
      if ((Requested != 0) || ListGiven) {
        Fail (Cdb, PXE_STATCODE_INVALID_CDB);
        return;
      }

      goto Report;

    case PXE_OPFLAGS_RECEIVE_FILTER_ENABLE:
      if (Requested == 0) {
        Fail (Cdb, PXE_STATCODE_INVALID_CDB);
        return;
      }

      if (ListGiven) {
        // A list makes sense only with filtered multicast, cannot be combined with all multicast,
        // and must consist of whole entries: 64 bytes is two, 40 bytes is refused.
        if (((Requested & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST) == 0) ||
            ((Requested & PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST) != 0) ||
            ((Cdb->CPBsize % UNDI_MCAST_ENTRY_SIZE) != 0))
        {
          Fail (Cdb, PXE_STATCODE_INVALID_CDB);
          return;
        }

        for (Index = 0; Index < Cdb->CPBsize / UNDI_MCAST_ENTRY_SIZE; Index++) {
          if (!IsMulticastMac (Cpb + Index * UNDI_MCAST_ENTRY_SIZE)) {
            Fail (Cdb, PXE_STATCODE_INVALID_CPB);
            return;
          }
        }
      }

      // Filtered multicast needs a list to filter by, either from this CPB or kept from an earlier
      // call. Resetting the list in the same request would contradict that, and so would all
      // multicast.
      if (((Requested & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST) != 0) &&
          (((OpFlags & PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST) != 0) ||
           ((Requested & PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST) != 0) ||
           (!ListGiven && (Nic->MulticastCount == 0))))
      {
        Fail (Cdb, PXE_STATCODE_INVALID_CDB);
        return;
      }

      // ENABLE adds to the current set and implies unicast: with Filters 0x01 and Requested 0x02,
      // NewSet is 0x03.
      NewSet = (UINT8) (Requested | Nic->Filters | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST);
      break;

    case PXE_OPFLAGS_RECEIVE_FILTER_DISABLE:
      if (ListGiven) {
        Fail (Cdb, PXE_STATCODE_INVALID_CDB);
        return;
      }

      // DISABLE removes only the named bits: with Filters 0x07 and Requested 0x04, NewSet is 0x03.
      NewSet = (UINT8) (Nic->Filters & ~Requested);
      break;

    default:
      Fail (Cdb, PXE_STATCODE_INVALID_CDB);
      return;
  }

  // An empty list cannot serve filtered multicast, so its bit goes as well. A reset never meets a
  // new list here: ENABLE refuses the pair above, and DISABLE refuses any list.
  if ((OpFlags & PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST) != 0) {
    Nic->MulticastCount = 0;
    ZeroMem (Nic->MulticastList, sizeof (Nic->MulticastList));
    NewSet &= (UINT8) ~PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST;
  }

  Old = Nic->Filters;
  // The final step only ORs bits into Filters, so this assignment is what takes a promiscuous or
  // all-multicast bit away. Example: with Filters 0x0B and promiscuous (0x08) disabled, NewSet is
  // 0x03 and Filters becomes 0x03. Reception is off until the final step turns it on again.
  if (((NewSet ^ Old) & (PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS | PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST)) != 0) {
    Nic->Filters        = (UINT8) (NewSet | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
    Nic->ReceiveEnabled = 0;
  }

  if ((((NewSet ^ Old) & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST) != 0) || ListGiven) {
    if (ListGiven) {
      Count = Cdb->CPBsize / UNDI_MCAST_ENTRY_SIZE;
      // Surplus entries are dropped without an error; the first WIFI_MAX_MCAST_ADDRESSES are kept.
      // The cap also keeps the copy below within the number of entries advertised by
      // GET_INIT_INFO.
      if (Count > WIFI_MAX_MCAST_ADDRESSES) {
        Count = WIFI_MAX_MCAST_ADDRESSES;
      }

      // A new list replaces the old one. Clearing first leaves no stale addresses behind a shorter
      // list.
      ZeroMem (Nic->MulticastList, sizeof (Nic->MulticastList));
      CopyMem (Nic->MulticastList, Cpb, Count * UNDI_MCAST_ENTRY_SIZE);
      Nic->MulticastCount = (UINT16) Count;
    }

    // Only the filtered-multicast bit is replaced. Disabling it without a reset keeps the stored
    // list, so a later ENABLE may omit the CPB.
    Nic->Filters = (UINT8) ((Nic->Filters & ~PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST) |
                            (NewSet & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST));
  }

  // ReceiveEnabled follows from whether any filter is wanted, and UndiReceive refuses to run while
  // it is 0.
  if (NewSet != 0) {
    Nic->Filters        = (UINT8) (Nic->Filters | NewSet | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST);
    Nic->ReceiveEnabled = 1;
  } else {
    Nic->Filters        = (UINT8) (Nic->Filters & ~PXE_OPFLAGS_RECEIVE_FILTER_UNICAST);
    Nic->ReceiveEnabled = 0;
  }

Report:
  // Reached by READ and by successful changes alike, so the caller sees the list after the update.
  // A short DB gets a cut copy: 32 bytes receive just the first of two entries.
  if ((Cdb->DBsize != 0) && (Nic->MulticastCount != 0)) {
    Count = (UINTN) Nic->MulticastCount * UNDI_MCAST_ENTRY_SIZE;
    if (Count > Cdb->DBsize) {
      Count = Cdb->DBsize;
    }

    CopyMem ((VOID *) (UINTN) Cdb->DBaddr, Nic->MulticastList, Count);
  }

  // The filter bits have the same positions in StatFlags as in OpFlags, so they are merged without
  // translation. With reception off, no filter is reported.
  if (Nic->ReceiveEnabled != 0) {
    Cdb->StatFlags = (UINT16) (Cdb->StatFlags | Nic->Filters);
  }
}

/**
  Copies Length bytes of Source into the DB, never past the DB's size.
**/
STATIC
VOID
FillDb (
  IN PXE_CDB     *Cdb,
  IN UINTN       Offset,
  IN CONST VOID  *Source,
  IN UINTN       Length
  )
{
  // Must come before the subtraction below, which would otherwise wrap for an offset beyond the
  // DB. It also makes an absent DB (size 0) a no-op.
  if (Offset >= Cdb->DBsize) {
    return;
  }

  if (Length > Cdb->DBsize - Offset) {
    Length = Cdb->DBsize - Offset;
  }

  CopyMem ((UINT8 *) (UINTN) Cdb->DBaddr + Offset, Source, Length);
}

// The table accepts any DB size, so FillDb limits each field. With a 48-byte DB the station
// address fits whole (offset 0), the broadcast address gets 16 bytes (offset 32) and the permanent
// address (offset 64) is skipped.
STATIC
VOID
UndiStationAddress (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  FillDb (Cdb, OFFSET_OF (PXE_DB_STATION_ADDRESS, StationAddr), Record->NicData.StationAddress, PXE_MAC_LENGTH);
  FillDb (Cdb, OFFSET_OF (PXE_DB_STATION_ADDRESS, BroadcastAddr), Record->NicData.BroadcastAddress, PXE_MAC_LENGTH);
  FillDb (Cdb, OFFSET_OF (PXE_DB_STATION_ADDRESS, PermanentAddr), Record->NicData.PermanentAddress, PXE_MAC_LENGTH);
}

STATIC
VOID
UndiStatistics (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (Cdb->OpFlags > PXE_OPFLAGS_STATISTICS_RESET) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
  }
}

STATIC
VOID
UndiMcastIpToMac (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  CONST UINT8  *Ip;
  UINT8        *Mac;

  if ((Cdb->OpFlags & PXE_OPFLAGS_MCAST_IPV6_TO_MAC) != 0) {
    Fail (Cdb, PXE_STATCODE_UNSUPPORTED);
    return;
  }

  Ip = (CONST UINT8 *) (UINTN) Cdb->CPBaddr;
  if ((Ip[0] & 0xF0) != 0xE0) {
    Fail (Cdb, PXE_STATCODE_INVALID_CPB);
    return;
  }

  Mac = (UINT8 *) (UINTN) Cdb->DBaddr;
  // Clears the full 32-byte field, as only the first 6 bytes are filled below.
  ZeroMem (Mac, PXE_MAC_LENGTH);
  Mac[0] = 0x01;
  Mac[1] = 0x00;
  Mac[2] = 0x5E;
  Mac[3] = (UINT8) (Ip[1] & 0x7F);
  Mac[4] = Ip[2];
  Mac[5] = Ip[3];
}

STATIC
VOID
UndiNvData (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (Cdb->OpFlags != PXE_OPFLAGS_NVDATA_READ) {
    Fail (Cdb, PXE_STATCODE_UNSUPPORTED);
    return;
  }

  // The table puts no limit on the DB, so a read without a destination is refused here instead of
  // completing with nothing copied.
  if ((Cdb->DBsize == 0) || (Cdb->DBaddr == 0)) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  FillDb (Cdb, 0, Record->NicData.NvData, sizeof (Record->NicData.NvData));
}

STATIC
VOID
UndiGetStatus (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  PXE_DB_GET_STATUS        *Db;
  UNDI_TX_COMPLETION_RING  *Ring;
  UINTN                    Index;
  UINTN                    Slots;

  if (Cdb->OpFlags == PXE_OPFLAGS_GET_INTERRUPT_STATUS) {
    Cdb->StatCode = PXE_STATCODE_UNSUPPORTED;
    return;
  }

  // Uses the same connection test as UndiAIPGetInfo, so both interfaces agree on whether media is
  // present.
  if ((Cdb->OpFlags & PXE_OPFLAGS_GET_MEDIA_STATUS) != 0) {
    if (Ieee80211_ConnectionState () == WIFI_CONNECTION_CONNECTED) {
      Cdb->StatFlags = (UINT16) (Cdb->StatFlags & ~PXE_STATFLAGS_GET_STATUS_NO_MEDIA);
    } else {
      Cdb->StatFlags = (UINT16) (Cdb->StatFlags | PXE_STATFLAGS_GET_STATUS_NO_MEDIA);
    }
  }

  if ((Cdb->OpFlags & PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS) != 0) {
    Ring = &gUndi.TxDone;
    Db   = (PXE_DB_GET_STATUS *) (UINTN) Cdb->DBaddr;
    // With nothing to report the DB is not touched, so it may be absent; it is checked only when
    // there are addresses to write.
    if (Ring->Count == 0) {
      Cdb->StatFlags = (UINT16) (Cdb->StatFlags | PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN);
    } else if ((Db == NULL) || (Cdb->DBsize < OFFSET_OF (PXE_DB_GET_STATUS, TxBuffer))) {
      Fail (Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    } else {
      //
      // Only as many slots as the DB holds are written; the rest stay in
      // the ring for the next call.
      //
      Slots = (Cdb->DBsize - OFFSET_OF (PXE_DB_GET_STATUS, TxBuffer)) / sizeof (UINT64);
      // DBsize minus the 8 bytes before TxBuffer, divided by 8, gives the slots: a 24-byte DB has
      // 2. The cap keeps a larger DB from being written past the TxBuffer array.
      if (Slots > MAX_XMIT_BUFFERS) {
        Slots = MAX_XMIT_BUFFERS;
      }

      // Slots beyond the reported addresses read as 0.
      ZeroMem (Db->TxBuffer, Slots * sizeof (UINT64));
      // Addresses leave oldest first, and each one removed frees a ring place for UndiTransmit.
      // The read index wraps from 31 to 0.
      for (Index = 0; (Index < Slots) && (Ring->Count > 0); Index++) {
        Db->TxBuffer[Index]     = Ring->Buffer[Ring->Read];
        Ring->Buffer[Ring->Read] = 0;
        Ring->Read               = (UINT8) ((Ring->Read + 1) % 32);
        Ring->Count--;
      }
    }
  }

  Cdb->StatCode = PXE_STATCODE_SUCCESS;
}

STATIC
VOID
UndiFillHeader (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  UINT8  *Header;

  if (Cdb->CPBsize == 0) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  // The flag selects between two CPB layouts; both end in the same 14-byte header of destination,
  // source and protocol.
  if ((Cdb->OpFlags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) != 0) {
    PXE_CPB_FILL_HEADER_FRAGMENTED  *Cpb = (PXE_CPB_FILL_HEADER_FRAGMENTED *) (UINTN) Cdb->CPBaddr;
    // The size test comes first so that the fields are read only from a block reaching to the end
    // of the first descriptor. The header is written in one piece, so the first fragment alone
    // must hold all 14 bytes.
    if ((Cdb->CPBsize < OFFSET_OF (PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc[1])) ||
        (Cpb->FragCnt == 0) || (Cpb->FragDesc[0].FragLen < 14) || (Cpb->FragDesc[0].FragAddr == 0))
    {
      Fail (Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }

    Header = (UINT8 *) (UINTN) Cpb->FragDesc[0].FragAddr;
    CopyMem (Header, Cpb->DestAddr, 6);
    CopyMem (Header + 6, Cpb->SrcAddr, 6);
    // Protocol is copied as stored, with no byte swap, so the caller must supply it in wire order.
    CopyMem (Header + 12, &Cpb->Protocol, 2);
    return;
  }

  PXE_CPB_FILL_HEADER  *Cpb = (PXE_CPB_FILL_HEADER *) (UINTN) Cdb->CPBaddr;
  if ((Cdb->CPBsize < sizeof (PXE_CPB_FILL_HEADER)) || (Cpb->MediaHeader == 0)) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  Header = (UINT8 *) (UINTN) Cpb->MediaHeader;
  CopyMem (Header, Cpb->DestAddr, 6);
  CopyMem (Header + 6, Cpb->SrcAddr, 6);
  CopyMem (Header + 12, &Cpb->Protocol, 2);
}

STATIC
VOID
UndiTransmit (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  UNDI_TX_COMPLETION_RING  *Ring;

  //
  // Both transmit blocks (whole and fragmented) are at least 16 bytes; the
  // frame address recorded for GET_STATUS is the block's first field.
  //
  if (Cdb->CPBsize < sizeof (PXE_CPB_TRANSMIT)) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  Ring = &gUndi.TxDone;
  // Checked before sending, so each accepted frame is certain to have a place for its address.
  // After 32 frames without a GET_STATUS that collects them, transmission is refused.
  if (Ring->Count >= 32) {
    Fail (Cdb, PXE_STATCODE_BUFFER_FULL);
    return;
  }

  Softmac_Transmit (Cdb, Record);
  // A frame that was not accepted is not recorded, so GET_STATUS never returns its address.
  if (Cdb->StatCode != PXE_STATCODE_SUCCESS) {
    Cdb->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
    return;
  }

  // The address is queued as soon as Softmac_Transmit reports success; UndiGetStatus later returns
  // it as a transmitted buffer.
  Ring->Buffer[Ring->Write] = ((PXE_CPB_TRANSMIT *) (UINTN) Cdb->CPBaddr)->FrameAddr;
  Ring->Write               = (UINT8) ((Ring->Write + 1) % 32);
  Ring->Count++;
}

STATIC
VOID
UndiReceive (
  PXE_CDB             *Cdb,
  UNDI_DEVICE_RECORD  *Record
  )
{
  if (Record->NicData.ReceiveEnabled == 0) {
    Fail (Cdb, PXE_STATCODE_NOT_INITIALIZED);
    return;
  }

  // Replaces the dispatcher's success preset: unless Softmac_Receive sets success itself, the
  // caller is told that no frame was available.
  Cdb->StatCode = PXE_STATCODE_NO_DATA;
  Softmac_Receive (Cdb, Record);
  if (Cdb->StatCode != PXE_STATCODE_SUCCESS) {
    Cdb->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
  }
}

#define STARTED      UNDI_STATE_STARTED
#define INITIALIZED  UNDI_STATE_INITIALIZED
#define ANY          UNDI_ANY

// Indexed directly by OpCode, so the row order must follow the opcode numbers and no row may be
// left out. The columns are CPB size, DB size, flags, required state and handler. START takes any
// state because its handler tests for STOPPED itself.
STATIC CONST UNDI_COMMAND_ROW  mUndiCommands[PXE_OPCODE_VALID_MAX + 1] = {
  { 0,                               0,                             0,   UNDI_STATE_ANY, UndiGetState       },
  { ANY,                             0,                             0,   UNDI_STATE_ANY, UndiStart          },
  { 0,                               0,                             0,   STARTED,        UndiStop           },
  { 0,                               UNDI_DB_GET_INIT_INFO_SIZE,    0,   STARTED,        UndiGetInitInfo    },
  { 0,                               UNDI_DB_GET_CONFIG_INFO_SIZE,  0,   STARTED,        UndiGetConfigInfo  },
  { UNDI_CPB_INITIALIZE_SIZE,       ANY,                           ANY, STARTED,        UndiInitialize     },
  { 0,                               0,                             ANY, INITIALIZED,    UndiReset          },
  { 0,                               0,                             0,   INITIALIZED,    UndiShutdown       },
  { 0,                               0,                             ANY, INITIALIZED,    UndiNothing        },
  { ANY,                             ANY,                           ANY, INITIALIZED,    UndiReceiveFilters },
  { ANY,                             ANY,                           ANY, INITIALIZED,    UndiStationAddress },
  { 0,                               ANY,                           ANY, INITIALIZED,    UndiStatistics     },
  { UNDI_CPB_MCAST_IP_TO_MAC_SIZE,  UNDI_DB_MCAST_IP_TO_MAC_SIZE,  ANY, INITIALIZED, UndiMcastIpToMac   },
  { ANY,                             ANY,                           ANY, INITIALIZED,    UndiNvData         },
  { 0,                               ANY,                           ANY, INITIALIZED,    UndiGetStatus      },
  { ANY,                             0,                             ANY, INITIALIZED,    UndiFillHeader     },
  { ANY,                             0,                             ANY, INITIALIZED,    UndiTransmit       },
  { UNDI_CPB_RECEIVE_SIZE,          UNDI_DB_RECEIVE_SIZE,          0,   INITIALIZED,    UndiReceive        },
};

// Ties the literal sizes to the structures: the offset of the last one-byte field plus 1 gives the
// used length, independent of tail padding.
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, SupportedLoopBackModes) + 1 == UNDI_DB_GET_INIT_INFO_SIZE, "GET_INIT_INFO block");
STATIC_ASSERT (sizeof (PXE_PCI_CONFIG_INFO) == UNDI_DB_GET_CONFIG_INFO_SIZE, "GET_CONFIG_INFO block");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_INITIALIZE, LoopBackMode) + 1 == UNDI_CPB_INITIALIZE_SIZE, "INITIALIZE block");
STATIC_ASSERT (sizeof (PXE_CPB_RECEIVE) == UNDI_CPB_RECEIVE_SIZE, "RECEIVE CPB");
STATIC_ASSERT (sizeof (PXE_DB_RECEIVE) == UNDI_DB_RECEIVE_SIZE, "RECEIVE DB");

/**
  Checks a CDB against the command table and runs its handler.
**/
STATIC
VOID
UndiDispatch (
  IN OUT PXE_CDB             *Cdb,
  IN     UNDI_DEVICE_RECORD  *Record
  )
{
  CONST UNDI_COMMAND_ROW  *Row;
  UINT16                  State;

  // The caller must hand in cleared status fields. Size and address must be both zero or both
  // non-zero, which lets handlers treat a non-zero size as proof of a non-null pointer. The opcode
  // bound protects the table lookup.
  if ((Cdb->OpCode > PXE_OPCODE_VALID_MAX) || (Cdb->StatCode != 0) || (Cdb->StatFlags != 0) ||
      ((Cdb->CPBsize != 0) != (Cdb->CPBaddr != 0)) || ((Cdb->DBsize != 0) != (Cdb->DBaddr != 0)))
  {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  Row = &mUndiCommands[Cdb->OpCode];
  if (((Row->CpbSize != UNDI_ANY) && (Row->CpbSize != Cdb->CPBsize)) ||
      ((Row->DbSize != UNDI_ANY) && (Row->DbSize != Cdb->DBsize)) ||
      ((Row->OpFlags != UNDI_ANY) && (Row->OpFlags != Cdb->OpFlags)))
  {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  // A missing record counts as stopped, so every row that names a state is refused below before
  // its handler could see a null record.
  State = (Record != NULL) ? Record->NicData.State : UNDI_STATE_STOPPED;
  if (Row->State != UNDI_STATE_ANY) {
    if (State == UNDI_STATE_STOPPED) {
      Fail (Cdb, PXE_STATCODE_NOT_STARTED);
      return;
    }

    // A STARTED row is satisfied by states 1 and 2, an INITIALIZED row by state 2 alone.
    if ((Row->State == UNDI_STATE_INITIALIZED) && (State != UNDI_STATE_INITIALIZED)) {
      Fail (Cdb, PXE_STATCODE_NOT_INITIALIZED);
      return;
    }
  }

  // Must precede the handler: several handlers only OR result bits into these flags or test
  // StatCode after calling the adapter.
  Cdb->StatCode  = PXE_STATCODE_SUCCESS;
  Cdb->StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE;

  //
  // An interface whose record is gone is a stopped interface that cannot
  // change state.
  //
  if (Record == NULL) {
    if (Cdb->OpCode == PXE_OPCODE_GET_STATE) {
      Cdb->StatFlags |= PXE_STATFLAGS_GET_STATE_STARTED;
    } else {
      Fail (Cdb, PXE_STATCODE_ALREADY_STARTED);
    }

    return;
  }

  Row->Handler (Cdb, Record);
}

// UndiPxeBuild publishes this address as the !PXE entry point. The CDB address arrives as a 64-bit
// integer, and without a CDB there is nowhere to report an error, so null just returns.
VOID
EFIAPI
UndiApiEntry (
  IN UINT64  CdbAddress
  )
{
  PXE_CDB  *Cdb;

  Cdb = (PXE_CDB *) (UINTN) CdbAddress;
  if (Cdb == NULL) {
    return;
  }

  // IFnum is the caller's index into the interface table, the value published as Nii.IfNum. With
  // no interface registered, every command is refused here.
  if (Cdb->IFnum >= gUndi.InterfaceCount) {
    Fail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  UndiDispatch (Cdb, gUndi.Interfaces[Cdb->IFnum]);
}
