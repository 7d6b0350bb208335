/** @file
  Gateway reachability check: up to ten ICMP echo requests, one a second,
  each valid for five seconds, over an IPv4 child of our own; the first
  matching reply ends the check with success.
**/
#include "NetworkConnectImpl.h"
#include <Protocol/Cpu.h>
#include <Protocol/Ip4Config.h>
#include <Protocol/Ip4Config2.h>

#define PING_CONTEXT_SIGNATURE        SIGNATURE_32 ('P', 'i', 'n', 'g')
#define PING_ECHO_COUNT               10
#define PING_PACKET_SIZE              16
#define PING_ECHO_TIMEOUT_MS          5000
// Ten million units of 100 ns make one second.
#define PING_TIMER_PERIOD_100NS       10000000ULL
#define PING_TIME_TO_LIVE             128
#define PING_DEFAULT_TIMER_PERIOD_FS  358049ULL
// One millisecond in femtoseconds, the unit in which GetTimerValue reports its period. PingAddress
// divides this by the period to get ticks per millisecond.
#define PING_FEMTOSECONDS_PER_MS      1000000000000ULL
#define PING_CLOCK_FALLBACK_STEP      1000000ULL

#define ICMP_TYPE_ECHO_REPLY    0
#define ICMP_TYPE_ECHO_REQUEST  8

#pragma pack(1)
// Wire layout: the eight-byte ICMP header, then an eight-byte time stamp as payload. A responder
// returns the payload unchanged, so MatchEchoReply can tell a reply to this echo from another one
// that carries the same sequence number.
typedef struct {
  UINT8   Type;
  UINT8   Code;
  UINT16  Checksum;
  UINT16  Identifier;
  UINT16  SequenceNum;
  UINT64  TimeStamp;
} ICMP_ECHO_PACKET;
#pragma pack()

STATIC_ASSERT (sizeof (ICMP_ECHO_PACKET) == PING_PACKET_SIZE, "echo packet is 16 bytes");

//
// One echo request in flight.
//
typedef struct {
  LIST_ENTRY                Link;
  UINT16                    SequenceNum;
  UINT64                    TimeStamp;
  // Token, TxData and Packet live inside the entry because the IPv4 driver works on them until the
  // transmit completes. The entry may therefore be freed only once the token has completed or been
  // cancelled.
  EFI_IP4_COMPLETION_TOKEN  Token;
  EFI_IP4_TRANSMIT_DATA     TxData;
  ICMP_ECHO_PACKET          Packet;
} ECHO_ENTRY;

#define ECHO_ENTRY_FROM_LINK(a)  BASE_CR (a, ECHO_ENTRY, Link)

//
// One run of the echo engine.
//
typedef struct {
  UINT32                    Signature;
  // EFI_NOT_READY while the run goes on. MatchEchoReply changes it to EFI_SUCCESS and OnPingTimer
  // to EFI_TIMEOUT; either change ends the polling loop in RunPing.
  EFI_STATUS                Status;
  LIST_ENTRY                Pending;
  UINT16                    RxCount;
  // Counts the echoes that Transmit accepted, and so supplies the next sequence number; TxAttempts
  // also counts the sends that failed.
  UINT16                    TxCount;
  UINT32                    TxAttempts;
  UINT64                    RttSum;
  UINT64                    RttMin;
  UINT64                    RttMax;
  UINT32                    EchoCount;
  UINT32                    PacketSize;
  BOOLEAN                   UseDefaultSource;
  EFI_IPv4_ADDRESS          Source;
  EFI_IPv4_ADDRESS          Destination;
  EFI_IP4_COMPLETION_TOKEN  RxToken;
  EFI_HANDLE                ServiceHandle;
  EFI_HANDLE                ChildHandle;
  // Stays NULL unless OpenPingInterface succeeded. ClosePing relies on this, since the Cancel
  // pointer below is filled in only together with it.
  EFI_IP4_PROTOCOL          *Ip4;
  EFI_IP4_TRANSMIT          Transmit;
  EFI_IP4_RECEIVE           Receive;
  EFI_IP4_CANCEL            Cancel;
  EFI_IP4_POLL              Poll;
  EFI_EVENT                 Timer;
} PING_CONTEXT;

STATIC EFI_CPU_ARCH_PROTOCOL  *mCpu;
// Must not become zero, because ElapsedMs divides by it.
STATIC UINT64                 mTicksPerMs = 1;
STATIC UINT64                 mLastClock;

/**
  The CPU timer's value; a failed read counts as 1,000,000 ticks later than
  the previous value.
**/
STATIC
UINT64
ReadClock (
  VOID
  )
{
  UINT64  Value;

  if ((mCpu == NULL) || EFI_ERROR (mCpu->GetTimerValue (mCpu, 0, &Value, NULL))) {
    // The clock has to move on even when it cannot be read, or pending echoes would not expire. At
    // the default tick period this step is about 0.36 ms per read.
    Value = mLastClock + PING_CLOCK_FALLBACK_STEP;
  }

  mLastClock = Value;
  return Value;
}

// Whole milliseconds between two clock values, rounded down: at 2,792,913 ticks per millisecond a
// difference of 14,000,000 ticks gives 5.
STATIC
UINT64
ElapsedMs (
  IN UINT64  Since,
  IN UINT64  Now
  )
{
  // A clock that stood still or went back counts as no time; the unsigned subtraction would
  // otherwise wrap to a huge value and expire the echo at once.
  if (Now <= Since) {
    return 0;
  }

  return DivU64x64Remainder (Now - Since, mTicksPerMs, NULL);
}

/**
  RFC 1071 Internet checksum over Length bytes, as the two bytes to store
  (in network order) in Result.
**/
STATIC
VOID
InternetChecksum (
  IN  CONST UINT8  *Data,
  IN  UINTN        Length,
  OUT UINT8        *Result
  )
{
  UINT32  Sum = 0;
  UINTN   Index;

  // Bytes are paired high byte first whatever the CPU's byte order, which is why the result is
  // also stored as two single bytes.
  for (Index = 0; Index + 1 < Length; Index += 2) {
    Sum += ((UINT32)Data[Index] << 8) | Data[Index + 1];
  }

  // An odd last byte counts as the high half of a word padded with zero.
  if ((Length & 1) != 0) {
    Sum += (UINT32)Data[Length - 1] << 8;
  }

  // One fold may carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 0x0001.
  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }

  // For an echo request with sequence bytes 01 00 and a zero time stamp the words 0x0800 and
  // 0x0100 add up to 0x0900, so the stored bytes are F6 FF.
  Sum       = ~Sum & 0xFFFF;
  Result[0] = (UINT8)(Sum >> 8);
  Result[1] = (UINT8)Sum;
}

// The transmit token needs an event, but its completion calls for no work: the entry stays pending
// until its reply or its expiry.
STATIC
VOID
EFIAPI
EchoSentNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
}

// Unlinks and releases one pending echo. The caller must not use the entry or its link afterwards,
// so a loop over Pending has to fetch the next node first or stop.
STATIC
VOID
FreeEchoEntry (
  IN PING_CONTEXT  *Context,
  IN ECHO_ENTRY    *Entry
  )
{
  // SendEchoRequest presets the token status to EFI_ABORTED, so an error here means that the
  // transmit has not completed with success. The cancel makes the driver let go of the token
  // before its memory is freed.
  if (EFI_ERROR (Entry->Token.Status)) {
    Context->Cancel (Context->Ip4, &Entry->Token);
  }

  RemoveEntryList (&Entry->Link);
  gBS->CloseEvent (Entry->Token.Event);
  FreePool (Entry);
}

// Builds one echo in a single allocation, links it into Pending and hands it to Transmit. On
// failure nothing stays linked or allocated; on success the entry belongs to the Pending list.
STATIC
EFI_STATUS
SendEchoRequest (
  IN PING_CONTEXT  *Context
  )
{
  ECHO_ENTRY  *Entry;
  EFI_STATUS  Status;

  Entry = (ECHO_ENTRY *)AllocateZeroPool (sizeof (*Entry));
  if (Entry == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Entry->TimeStamp   = ReadClock ();
  Entry->SequenceNum = (UINT16)(Context->TxCount + 1);

  Entry->Packet.Type        = ICMP_TYPE_ECHO_REQUEST;
  Entry->Packet.Code        = 0;
  Entry->Packet.Identifier  = 0;
  // Stored in the CPU's own byte order; the responder copies the field back and MatchEchoReply
  // compares it in the same order, so no swap is needed.
  Entry->Packet.SequenceNum = Entry->SequenceNum;
  Entry->Packet.TimeStamp   = Entry->TimeStamp;
  // The checksum field takes part in the sum and must be zero at this point, which the zeroed
  // allocation ensures. Every other packet field has to be set before this call.
  InternetChecksum ((UINT8 *)&Entry->Packet, sizeof (Entry->Packet), (UINT8 *)&Entry->Packet.Checksum);

  CopyMem (&Entry->TxData.DestinationAddress, &Context->Destination, sizeof (EFI_IPv4_ADDRESS));
  Entry->TxData.OverrideData                  = NULL;
  Entry->TxData.OptionsLength                 = 0;
  Entry->TxData.OptionsBuffer                 = NULL;
  Entry->TxData.TotalDataLength               = Context->PacketSize;
  Entry->TxData.FragmentCount                 = 1;
  Entry->TxData.FragmentTable[0].FragmentLength = Context->PacketSize;
  Entry->TxData.FragmentTable[0].FragmentBuffer = &Entry->Packet;

  // Marks the token as not yet completed for FreeEchoEntry.
  Entry->Token.Status         = EFI_ABORTED;
  Entry->Token.Packet.TxData  = &Entry->TxData;
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EchoSentNotify, NULL, &Entry->Token.Event);
  if (EFI_ERROR (Status)) {
    FreePool (Entry);
    return Status;
  }

  //
  // The echo is pending before it leaves: a reply may be delivered (and its
  // notification run) before Transmit returns.
  //
  InsertTailList (&Context->Pending, &Entry->Link);
  Context->TxCount++;
  Status = Context->Transmit (Context->Ip4, &Entry->Token);
  // Taking the count back gives the sequence number to the next echo: if the third send fails,
  // TxCount goes from 3 back to 2 and the next send is number 3 again. After a successful Transmit
  // the entry must not be touched, as a reply may already have freed it.
  if (EFI_ERROR (Status)) {
    RemoveEntryList (&Entry->Link);
    Context->TxCount--;
    gBS->CloseEvent (Entry->Token.Event);
    FreePool (Entry);
    return Status;
  }

  return EFI_SUCCESS;
}

STATIC
BOOLEAN
IsMulticast (
  IN CONST EFI_IPv4_ADDRESS  *Address
  )
{
  return (Address->Addr[0] >= 224) && (Address->Addr[0] <= 239);
}

/**
  Takes the awaited reply: the pending echo with the reply's sequence number
  and time stamp.  TRUE when the reply matched one.
**/
STATIC
BOOLEAN
MatchEchoReply (
  IN PING_CONTEXT          *Context,
  IN EFI_IP4_RECEIVE_DATA  *RxData
  )
{
  ICMP_ECHO_PACKET  Reply;
  UINT8             *Bytes;
  UINTN             Copied;
  UINTN             Piece;
  UINT32            Index;
  LIST_ENTRY        *Node;
  ECHO_ENTRY        *Entry;
  UINT64            Rtt;

  // The length must be exactly the 16 bytes that were sent.
  if ((RxData->Header == NULL) || (RxData->DataLength != Context->PacketSize)) {
    return FALSE;
  }

  // Replies to a multicast echo come from the members' own addresses, so the source can be
  // compared only for a unicast destination.
  if (!IsMulticast (&Context->Destination) &&
      (CompareMem (&RxData->Header->SourceAddress, &Context->Destination, sizeof (EFI_IPv4_ADDRESS)) != 0))
  {
    return FALSE;
  }

  //
  // Gather the reply from its fragments; never read past what they hold.
  //
  ZeroMem (&Reply, sizeof (Reply));
  Bytes  = (UINT8 *)&Reply;
  Copied = 0;
  for (Index = 0; (Index < RxData->FragmentCount) && (Copied < sizeof (Reply)); Index++) {
    if (RxData->FragmentTable[Index].FragmentBuffer == NULL) {
      break;
    }

    // Limits each piece to the room left in Reply: fragments of 10 and 20 bytes are copied as 10
    // and 6.
    Piece = MIN ((UINTN)RxData->FragmentTable[Index].FragmentLength, sizeof (Reply) - Copied);
    CopyMem (Bytes + Copied, RxData->FragmentTable[Index].FragmentBuffer, Piece);
    Copied += Piece;
  }

  if ((Copied != sizeof (Reply)) || (Reply.Type != ICMP_TYPE_ECHO_REPLY) || (Reply.Code != 0)) {
    return FALSE;
  }

  for (Node = GetFirstNode (&Context->Pending); !IsNull (&Context->Pending, Node); Node = GetNextNode (&Context->Pending, Node)) {
    Entry = ECHO_ENTRY_FROM_LINK (Node);
    // Both values must agree, since a sequence number alone can be reused after a failed send.
    if ((Entry->SequenceNum == ReadUnaligned16 (&Reply.SequenceNum)) &&
        (Entry->TimeStamp == ReadUnaligned64 (&Reply.TimeStamp)))
    {
      // The round-trip time has to be taken before the entry that holds the time stamp is freed.
      // Returning right after the match also keeps the loop from following the freed node.
      Rtt = ElapsedMs (Entry->TimeStamp, ReadClock ());
      FreeEchoEntry (Context, Entry);
      Context->RxCount++;
      Context->RttSum += Rtt;
      Context->RttMin  = MIN (Context->RttMin, Rtt);
      Context->RttMax  = MAX (Context->RttMax, Rtt);
      Context->Status  = EFI_SUCCESS;
      return TRUE;
    }
  }

  return FALSE;
}

// Completion of the receive token: checks the packet, gives its buffer back to the IPv4 driver
// and, while the run is undecided, posts the same token again.
STATIC
VOID
EFIAPI
OnEchoReply (
  IN EFI_EVENT  Event,
  IN VOID       *Ctx
  )
{
  PING_CONTEXT          *Context = (PING_CONTEXT *)Ctx;
  EFI_IP4_RECEIVE_DATA  *RxData;

  if ((Context == NULL) || (Context->Signature != PING_CONTEXT_SIGNATURE)) {
    return;
  }

  if (Context->RxToken.Status == EFI_ABORTED) {
    return;
  }

  RxData = Context->RxToken.Packet.RxData;
  if (RxData != NULL) {
    MatchEchoReply (Context, RxData);
    // The recycle signal returns the packet buffer to the driver, so it must come after
    // MatchEchoReply has copied the data out.
    if (RxData->RecycleSignal != NULL) {
      gBS->SignalEvent (RxData->RecycleSignal);
    }
  }

  //
  // A packet that was not the awaited reply (a stray packet, a reply with
  // another sequence number or time stamp) must not end the listening:
  // receive again while the run goes on.
  //
  if (Context->Status == EFI_NOT_READY) {
    Context->RxToken.Status         = EFI_NOT_READY;
    Context->RxToken.Packet.RxData  = NULL;
    Context->Receive (Context->Ip4, &Context->RxToken);
  }
}

// Runs once a second: sends the next echo while attempts remain, then drops those that have
// expired. RunPing makes attempt 1 and ticks 1 to 9 make attempts 2 to 10, so with a working clock
// an unanswered run ends about 14 to 15 seconds after its start.
STATIC
VOID
EFIAPI
OnPingTimer (
  IN EFI_EVENT  Event,
  IN VOID       *Ctx
  )
{
  PING_CONTEXT  *Context = (PING_CONTEXT *)Ctx;
  LIST_ENTRY    *Node;
  LIST_ENTRY    *Next;
  ECHO_ENTRY    *Entry;
  UINT64        Now;

  if ((Context == NULL) || (Context->Signature != PING_CONTEXT_SIGNATURE)) {
    return;
  }

  if (Context->TxAttempts < Context->EchoCount) {
    Context->TxAttempts++;
    SendEchoRequest (Context);
  }

  Now = ReadClock ();
  for (Node = GetFirstNode (&Context->Pending); !IsNull (&Context->Pending, Node); Node = Next) {
    // Taken before the entry can be freed, because the link lies inside it.
    Next  = GetNextNode (&Context->Pending, Node);
    Entry = ECHO_ENTRY_FROM_LINK (Node);
    if (ElapsedMs (Entry->TimeStamp, Now) > PING_ECHO_TIMEOUT_MS) {
      FreeEchoEntry (Context, Entry);
    }
  }

  //
  // Every echo was tried (a send that failed counts as tried, so a failing
  // transmit cannot keep the run going for ever) and every one expired.
  //
  if (IsListEmpty (&Context->Pending) && (Context->TxAttempts >= Context->EchoCount) &&
      (Context->Status == EFI_NOT_READY))
  {
    Context->Status = EFI_TIMEOUT;
  }
}

STATIC
BOOLEAN
IsLinkLocal (
  IN CONST EFI_IPv4_ADDRESS  *Address
  )
{
  return (Address->Addr[0] == 169) && (Address->Addr[1] == 254) && (Address->Addr[2] != 0) &&
         (Address->Addr[2] != 255);
}

/**
  Reads the station address of an IPv4 service-binding handle from IPv4
  Config2, or from the older IPv4 Config protocol when Config2 is absent.
**/
STATIC
EFI_STATUS
ReadStationAddress (
  IN  EFI_HANDLE        Handle,
  OUT EFI_IPv4_ADDRESS  *Station
  )
{
  EFI_IP4_CONFIG2_PROTOCOL        *Config2;
  EFI_IP4_CONFIG_PROTOCOL         *Config;
  EFI_IP4_CONFIG2_INTERFACE_INFO  *Info;
  EFI_IP4_IPCONFIG_DATA           *Data;
  UINTN                           Size;
  EFI_STATUS                      Status;

  Status = gBS->HandleProtocol (Handle, &gEfiIp4Config2ProtocolGuid, (VOID **)&Config2);
  if (!EFI_ERROR (Status)) {
    Size   = 0;
    Status = Config2->GetData (Config2, Ip4Config2DataTypeInterfaceInfo, &Size, NULL);
    // A query with no buffer should report the needed size. An unexpected success becomes
    // EFI_DEVICE_ERROR, so that the caller does not take an unwritten Station for a valid address.
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
    }

    if (Size < sizeof (*Info)) {
      return EFI_DEVICE_ERROR;
    }

    Info = (EFI_IP4_CONFIG2_INTERFACE_INFO *)AllocatePool (Size);
    if (Info == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Status = Config2->GetData (Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
    if (!EFI_ERROR (Status)) {
      CopyMem (Station, &Info->StationAddress, sizeof (*Station));
    }

    FreePool (Info);
    return Status;
  }

  Status = gBS->HandleProtocol (Handle, &gEfiIp4ConfigProtocolGuid, (VOID **)&Config);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = 0;
  Status = Config->GetData (Config, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }

  if (Size < sizeof (*Data)) {
    return EFI_DEVICE_ERROR;
  }

  Data = (EFI_IP4_IPCONFIG_DATA *)AllocatePool (Size);
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = Config->GetData (Config, &Size, Data);
  if (!EFI_ERROR (Status)) {
    CopyMem (Station, &Data->StationAddress, sizeof (*Station));
  }

  FreePool (Data);
  return Status;
}

// Picks the IPv4 service handle for the run, creates a child on it and configures the child for
// ICMP. On failure no child is left behind and Ip4 is NULL, which is the state ClosePing expects.
STATIC
EFI_STATUS
OpenPingInterface (
  IN PING_CONTEXT  *Context
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *Ip4Sb;
  EFI_IP4_CONFIG_DATA           Config;
  EFI_IPv4_ADDRESS              Station;
  EFI_HANDLE                    *Handles;
  EFI_HANDLE                    Chosen;
  UINTN                         Count;
  UINTN                         Index;
  EFI_STATUS                    Status;

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status) || (Count == 0)) {
    return EFI_ABORTED;
  }

  Chosen = NULL;
  // A link-local destination may lie behind any of several interfaces, so without a source address
  // the choice would be ambiguous. A first source byte of 0 stands for no source, and otherwise
  // selects the first handle.
  if (IsLinkLocal (&Context->Destination) && (Context->Source.Addr[0] == 0) && (Count > 1)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Context->Source.Addr[0] == 0) {
    Chosen = Handles[0];
  } else {
    Status = EFI_NOT_FOUND;
    for (Index = 0; Index < Count; Index++) {
      Status = ReadStationAddress (Handles[Index], &Station);
      // An interface that has not been configured yet is passed over; other read errors end the
      // search.
      if (Status == EFI_NOT_STARTED) {
        Status = EFI_NOT_FOUND;
        continue;
      }

      if (EFI_ERROR (Status)) {
        break;
      }

      if (CompareMem (&Station, &Context->Source, sizeof (Station)) == 0) {
        Chosen = Handles[Index];
        break;
      }

      // Resets the success of the address read. Otherwise a search without a match would leave
      // Chosen NULL and still return success.
      Status = EFI_NOT_FOUND;
    }
  }

  FreePool (Handles);
  if (Chosen == NULL) {
    return Status;
  }

  Status = gBS->HandleProtocol (Chosen, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Ip4Sb);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Context->ServiceHandle = Chosen;
  Context->ChildHandle   = NULL;
  Status                 = Ip4Sb->CreateChild (Ip4Sb, &Context->ChildHandle);
  if (EFI_ERROR (Status)) {
    Context->ChildHandle = NULL;
    return Status;
  }

  Status = gBS->OpenProtocol (Context->ChildHandle, &gEfiIp4ProtocolGuid, (VOID **)&Context->Ip4, gImageHandle,
                              Chosen, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR (Status)) {
    ZeroMem (&Config, sizeof (Config));
    Config.DefaultProtocol   = EFI_IP_PROTO_ICMP;
    Config.AcceptIcmpErrors  = TRUE;
    // The child takes the interface's own address, so Configure fails while the interface has
    // none.
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive        = PING_TIME_TO_LIVE;
    Status                   = Context->Ip4->Configure (Context->Ip4, &Config);
  }

  if (EFI_ERROR (Status)) {
    Ip4Sb->DestroyChild (Ip4Sb, Context->ChildHandle);
    Context->ChildHandle = NULL;
    Context->Ip4         = NULL;
    return Status;
  }

  Context->Transmit = Context->Ip4->Transmit;
  Context->Receive  = Context->Ip4->Receive;
  Context->Cancel   = Context->Ip4->Cancel;
  Context->Poll     = Context->Ip4->Poll;
  return EFI_SUCCESS;
}

// Undoes whatever part of the setup was reached and frees the context, so it serves both the
// failed setup and the finished run. The timer goes first, so that no tick sends a new echo while
// the list is being emptied; the child goes last, after its tokens have been cancelled.
STATIC
VOID
ClosePing (
  IN PING_CONTEXT  *Context
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *Ip4Sb;

  if (Context->Timer != NULL) {
    gBS->SetTimer (Context->Timer, TimerCancel, 0);
    gBS->CloseEvent (Context->Timer);
    Context->Timer = NULL;
  }

  if (Context->Ip4 != NULL) {
    while (!IsListEmpty (&Context->Pending)) {
      FreeEchoEntry (Context, ECHO_ENTRY_FROM_LINK (GetFirstNode (&Context->Pending)));
    }
  }

  if (Context->RxToken.Event != NULL) {
    //
    // The cancel completes the token with EFI_ABORTED; its notification
    // then does nothing.
    //
    if (Context->Ip4 != NULL) {
      Context->Cancel (Context->Ip4, &Context->RxToken);
    }

    gBS->CloseEvent (Context->RxToken.Event);
    Context->RxToken.Event = NULL;
  }

  if (Context->ChildHandle != NULL) {
    gBS->CloseProtocol (Context->ChildHandle, &gEfiIp4ProtocolGuid, gImageHandle, Context->ServiceHandle);
    if (!EFI_ERROR (gBS->HandleProtocol (Context->ServiceHandle, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Ip4Sb))) {
      Ip4Sb->DestroyChild (Ip4Sb, Context->ChildHandle);
    }

    Context->ChildHandle = NULL;
  }

  Context->Signature = 0;
  FreePool (Context);
}

// Runs the whole check and returns EFI_SUCCESS or EFI_TIMEOUT, or EFI_ACCESS_DENIED for a failed
// setup after the context was allocated. The caller must run below TPL_CALLBACK: the notifications
// that change Status run at that level, and the polling loop would not end without them.
STATIC
EFI_STATUS
RunPing (
  IN EFI_IPv4_ADDRESS  *Source,
  IN EFI_IPv4_ADDRESS  *Destination
  )
{
  PING_CONTEXT  *Context;
  EFI_STATUS    Status;

  Context = (PING_CONTEXT *)AllocateZeroPool (sizeof (*Context));
  if (Context == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Context->Signature        = PING_CONTEXT_SIGNATURE;
  Context->Status           = EFI_NOT_READY;
  InitializeListHead (&Context->Pending);
  Context->RttMin           = MAX_UINT64;
  Context->EchoCount        = PING_ECHO_COUNT;
  Context->PacketSize       = PING_PACKET_SIZE;
  Context->UseDefaultSource = TRUE;
  CopyMem (&Context->Source, Source, sizeof (EFI_IPv4_ADDRESS));
  CopyMem (&Context->Destination, Destination, sizeof (EFI_IPv4_ADDRESS));

  Status = OpenPingInterface (Context);
  if (EFI_ERROR (Status)) {
    goto SetupFailed;
  }

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEchoReply, Context, &Context->RxToken.Event);
  if (EFI_ERROR (Status)) {
    Context->RxToken.Event = NULL;
    goto SetupFailed;
  }

  Context->RxToken.Status = EFI_NOT_READY;
  // Listening starts before the first echo leaves, so that a fast reply finds a posted token.
  Status                  = Context->Receive (Context->Ip4, &Context->RxToken);
  if (EFI_ERROR (Status)) {
    goto SetupFailed;
  }

  Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPingTimer, Context, &Context->Timer);
  if (EFI_ERROR (Status)) {
    Context->Timer = NULL;
    goto SetupFailed;
  }

  // The first echo goes out here instead of waiting a second for the first tick, and counts as an
  // attempt like those of the timer.
  Context->TxAttempts++;
  Status = SendEchoRequest (Context);
  // EFI_NOT_READY is tolerated because later ticks try again; other errors end the run.
  if (EFI_ERROR (Status) && (Status != EFI_NOT_READY)) {
    goto SetupFailed;
  }

  Status = gBS->SetTimer (Context->Timer, TimerPeriodic, PING_TIMER_PERIOD_100NS);
  if (EFI_ERROR (Status)) {
    goto SetupFailed;
  }

  while (Context->Status == EFI_NOT_READY) {
    Context->Poll (Context->Ip4);
  }

  gBS->SetTimer (Context->Timer, TimerCancel, 0);
  // Read before ClosePing, which frees the context.
  Status = Context->Status;
  ClosePing (Context);
  return Status;

SetupFailed:
  ClosePing (Context);
  return EFI_ACCESS_DENIED;
}

// Prepares the clock scale and pings Destination from the recorded station address. ConfigureIp
// must have created the IpConfig record first.
EFI_STATUS
PingAddress (
  IN EFI_IPv4_ADDRESS  *Destination
  )
{
  UINT64      Value;
  UINT64      PeriodFs;
  EFI_STATUS  Status;

  if ((gNetConnect.IpConfig == NULL) || (Destination == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gBS->LocateProtocol (&gEfiCpuArchProtocolGuid, NULL, (VOID **)&mCpu);
  if (EFI_ERROR (Status)) {
    mCpu = NULL;
    return Status;
  }

  PeriodFs = 0;
  if (EFI_ERROR (mCpu->GetTimerValue (mCpu, 0, &Value, &PeriodFs)) || (PeriodFs == 0)) {
    PeriodFs = PING_DEFAULT_TIMER_PERIOD_FS;
  }

  // A 1 GHz timer has a period of 1,000,000 fs and gives 1,000,000 ticks per millisecond. A period
  // above one millisecond would give 0, which the next check raises to 1.
  mTicksPerMs = DivU64x64Remainder (PING_FEMTOSECONDS_PER_MS, PeriodFs, NULL);
  if (mTicksPerMs == 0) {
    mTicksPerMs = 1;
  }

  return RunPing (&gNetConnect.IpConfig->StationAddress.v4, Destination);
}
