/** @file
  HTC: services multiplexed over the copy-engine pipes, one endpoint per
  service, an 8-byte header in front of every message, and transmit credits
  that the target grants and returns in message trailers.
**/
#include "AthWifiDxeImpl.h"

// The ready wait is bounded at 300 polls of 10,000 microseconds, about 3 seconds, and each connect
// answer at 100 polls of 1,000 microseconds, about 100 milliseconds.
#define ATH10K_HTC_READY_POLLS     300
#define ATH10K_HTC_READY_PAUSE_US  10000
#define ATH10K_HTC_CONNECT_POLLS   100
#define ATH10K_HTC_CONNECT_PAUSE_US 1000
#define ATH10K_HTC_CONNECT_AREA    264
#define ATH10K_RADIO_STATE_WEDGED  4

/// The control service's handlers: nothing to do.
STATIC VOID Ath10kHtcIgnoreTx (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) {}
STATIC VOID Ath10kHtcIgnoreRx (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) {}

// Rounds up, because a partly filled credit still costs a whole one. The caller passes the length
// with the header included: if CreditSize were 512, a 504-byte body would cost 1 credit and a
// 505-byte body 2. CreditSize must not be zero here; Ath10kHtcSend checks that first.
STATIC
UINT32
Ath10kHtcCreditsFor (
  IN ATH10K_HTC_ENDPOINT  *Endpoint,
  IN UINT32               Length
  )
{
  return Length / Endpoint->CreditSize + (((Length % Endpoint->CreditSize) != 0) ? 1 : 0);
}

STATIC
VOID
Ath10kHtcReleaseBuffer (
  IN ATH10K_BUFFER_RECORD  *Buffer,
  IN CONST CHAR8           *Tag
  )
{
  //
  // A handler that took the page on cleared the data pointer.
  //
  if (Buffer->Data == NULL) {
    // Clearing Head keeps the page out of the release below, so only the buffer record is freed
    // and the page stays with whoever took it.
    Buffer->Head = NULL;
  }

  Ath10kFreeBuffer (Buffer, Tag);
}

// ===========================================================================
// Send
// ===========================================================================

INT32
Ath10kHtcSend (
  IN ATH10K_HTC_RECORD     *Htc,
  IN INT32                 Endpoint,
  IN ATH10K_BUFFER_RECORD  *Buffer
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Htc->Adapter;
  ATH10K_HTC_ENDPOINT    *Ep;
  ATH10K_HTC_HEADER      *Header;
  ATH10K_SG_ITEM         Item;
  VOID                   *Mapping;
  UINT64                 Bus;
  UINT32                 Credits = 0;
  INT32                  Result;

  // This test comes before the buffer is touched. On every error return the buffer still belongs
  // to the caller, while after a return of 0 it belongs to the transmit completion.
  if (Adapter->RadioState == ATH10K_RADIO_STATE_WEDGED) {
    return -ATH10K_ERESTART;
  }

  if ((Endpoint < 0) || (Endpoint >= ATH10K_HTC_ENDPOINTS)) {
    return -ATH10K_ENOENT;
  }

  //
  // An endpoint no service was connected to has no pipe and no credit size.
  //
  Ep = &Htc->Endpoints[Endpoint];
  if (Ep->ServiceId == 0) {
    return -ATH10K_ENOENT;
  }

  // Credits holds the body length for a moment, so that the push can be verified: it worked only
  // if the length grew by exactly the header size.
  Credits = Buffer->Length;
  Ath10kBufferPush (Buffer, ATH10K_HTC_HEADER_SIZE);
  if (Buffer->Length != Credits + ATH10K_HTC_HEADER_SIZE) {
    return -ATH10K_EINVAL;        // no room in the page for the header
  }

  Credits = 0;
  // Without enough credits the header is pulled off again and -ATH10K_EAGAIN returned, leaving the
  // buffer as the caller passed it, ready for another attempt. Credits are taken before the
  // message is handed over, so a credit report arriving early adds to a balance already reduced.
  if (Ep->CreditFlow) {
    if (Ep->CreditSize == 0) {
      Ath10kBufferPull (Buffer, ATH10K_HTC_HEADER_SIZE);
      return -ATH10K_EAGAIN;
    }

    Credits = Ath10kHtcCreditsFor (Ep, Buffer->Length);
    if (Ep->TxCredits < Credits) {
      Ath10kBufferPull (Buffer, ATH10K_HTC_HEADER_SIZE);
      return -ATH10K_EAGAIN;
    }

    Ep->TxCredits -= Credits;
  }

  Header                 = (ATH10K_HTC_HEADER *)Buffer->Data;
  Header->EndpointId     = (UINT8)Endpoint;
  Header->Flags          = ATH10K_HTC_FLAG_NEED_CREDIT;
  // The length field counts the body alone, so the header just pushed is subtracted: a 100-byte
  // body travels as 108 bytes with 100 written here.
  Header->PayloadLength  = (UINT16)(Buffer->Length - ATH10K_HTC_HEADER_SIZE);
  Header->TrailerLength  = 0;
  Header->SequenceNumber = Ep->SequenceNumber++;

  Result = Adapter->BusOps->DmaMap (Adapter, Buffer->Data, Buffer->Length, 1, &Bus, &Mapping);
  if (Result == 0) {
    Buffer->BusAddress = Bus;
    Buffer->Mapping    = (UINT64)(UINTN)Mapping;
    Buffer->EndpointId = (UINT8)Endpoint;
    Item.TransferId    = (UINT16)Endpoint;
    // The context is what lets the completion find this buffer again and free it.
    Item.Context       = Buffer;
    Item.Host          = Buffer->Data;
    Item.Bus           = Bus;
    Item.Length        = (UINT16)Buffer->Length;
    Result             = Adapter->BusOps->SgSend (Adapter, Ep->UlPipe, &Item, 1);
    if (Result == 0) {
      return 0;
    }

    // The message was mapped but not queued, so the mapping is undone here and its field cleared;
    // otherwise a later release could unmap it a second time.
    Adapter->BusOps->DmaUnmap (Adapter, Mapping);
    Buffer->Mapping = 0;
  } else {
    Result = -ATH10K_EPERM;
  }

  //
  // A message that never left takes no sequence number.
  //
  Ep->SequenceNumber--;

  // The credits go back before the callback runs, so a service that sends from inside it sees the
  // restored balance.
  if (Ep->CreditFlow) {
    Ep->TxCredits += Credits;
    if (Ep->CreditsAvailable != NULL) {
      Ep->CreditsAvailable (Adapter);
    }
  }

  Ath10kBufferPull (Buffer, ATH10K_HTC_HEADER_SIZE);
  return Result;
}

// Ends the life of every message that Ath10kHtcSend queued, whichever service sent it. A NULL
// buffer is refused with -ATH10K_EPERM; such a completion has no HTC message behind it.
INT32
Ath10kHtcTxCompletion (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN UINT32                 Bytes
  )
{
  if (Buffer == NULL) {
    return -ATH10K_EPERM;
  }

  //
  // The copy engine's completion already unmapped the message; a mapping
  // left is one the engine did not take back.
  //
  if (Buffer->Mapping != 0) {
    Adapter->PciIo->Unmap (Adapter->PciIo, (VOID *)(UINTN)Buffer->Mapping);
    Buffer->Mapping = 0;
  }

  Ath10kFreeBuffer (Buffer, "ath10k_htc_notify_tx_completion");
  return 0;
}

// ===========================================================================
// Receive
// ===========================================================================

/**
  Walks the trailer's records and credits what the target returned.
**/
STATIC
INT32
Ath10kHtcProcessTrailer (
  IN ATH10K_HTC_RECORD  *Htc,
  IN CONST UINT8        *Trailer,
  IN UINT32             Length
  )
{
  CONST ATH10K_HTC_RECORD_HEADER  *Record;
  CONST ATH10K_HTC_CREDIT_REPORT  *Report;
  ATH10K_HTC_ENDPOINT             *Ep;
  UINT32                          Entry;

  // Each pass consumes one record, header and body, until the trailer is used up exactly. Leftover
  // bytes too few for a record header make the trailer malformed, but credits from earlier records
  // remain applied.
  while (Length > 0) {
    if (Length < sizeof (ATH10K_HTC_RECORD_HEADER)) {
      return -ATH10K_EINVAL;
    }

    Record = (CONST ATH10K_HTC_RECORD_HEADER *)Trailer;
    // Length is at least one record header at this point, so the subtraction cannot wrap, and a
    // record claiming more than the remaining bytes is refused before its body is read.
    if (Record->Length > Length - sizeof (ATH10K_HTC_RECORD_HEADER)) {
      return -ATH10K_EINVAL;
    }

    if (Record->RecordId == ATH10K_HTC_RECORD_CREDITS) {
      if (Record->Length < sizeof (ATH10K_HTC_CREDIT_REPORT)) {
        return -ATH10K_EINVAL;
      }

      Report = (CONST ATH10K_HTC_CREDIT_REPORT *)(Record + 1);
      for (Entry = 0; Entry < Record->Length / sizeof (ATH10K_HTC_CREDIT_REPORT); Entry++) {
        // An endpoint number beyond the table ends this report only; the walk goes on with the
        // next record and the trailer still counts as good.
        if (Report[Entry].EndpointId >= ATH10K_HTC_ENDPOINTS) {
          break;
        }

        Ep             = &Htc->Endpoints[Report[Entry].EndpointId];
        Ep->TxCredits += Report[Entry].Credits;
        // The balance is raised first, so the service can send straight from this callback.
        if (Ep->CreditsAvailable != NULL) {
          Ep->CreditsAvailable (Htc->Adapter);
        }
      }
    }

    // Records of other kinds are skipped by their length, so they do not stop the walk.
    Trailer += sizeof (ATH10K_HTC_RECORD_HEADER) + Record->Length;
    Length  -= sizeof (ATH10K_HTC_RECORD_HEADER) + Record->Length;
  }

  return 0;
}

// Checks the header, settles the credits in the trailer, then gives the body to the control path
// or to the endpoint's receive handler. Every path ends at Done, where the buffer is released, so
// a handler that wants to keep the page must clear Buffer->Data before it returns.
INT32
Ath10kHtcRxCompletion (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  ATH10K_HTC_RECORD    *Htc = &Adapter->Htc;
  ATH10K_HTC_HEADER    Header;
  ATH10K_HTC_ENDPOINT  *Ep;
  UINT16               MessageId;
  INT32                Result = 0;

  if (Buffer->Length < ATH10K_HTC_HEADER_SIZE) {
    Result = -ATH10K_EINVAL;
    goto Done;
  }

  CopyMem (&Header, Buffer->Data, sizeof (Header));
  Ath10kBufferPull (Buffer, ATH10K_HTC_HEADER_SIZE);
  // The header has already been pulled, so the buffer length is compared with the payload alone. A
  // longer buffer is accepted, and the surplus is cut off by the assignment that follows.
  if ((Header.EndpointId >= ATH10K_HTC_ENDPOINTS) || (Header.PayloadLength > ATH10K_HTC_MAX_PAYLOAD) ||
      (Buffer->Length < Header.PayloadLength))
  {
    Result = -ATH10K_EINVAL;
    goto Done;
  }

  Buffer->Length = Header.PayloadLength;
  if ((Header.Flags & ATH10K_HTC_FLAG_TRAILER) != 0) {
    if ((Header.TrailerLength < sizeof (ATH10K_HTC_RECORD_HEADER)) || (Header.TrailerLength > Header.PayloadLength)) {
      Result = -ATH10K_EPROTO;
      goto Done;
    }

    // The trailer is the tail of the payload: with a payload of 20 and a trailer of 8 it starts at
    // Data + 12, and the first 12 bytes remain as the message body.
    Result = Ath10kHtcProcessTrailer (Htc, Buffer->Data + Buffer->Length - Header.TrailerLength, Header.TrailerLength);
    if (Result != 0) {
      goto Done;
    }

    Buffer->Length -= Header.TrailerLength;
  }

  // A message that carried only a trailer ends here with -ATH10K_EINVAL, although its credits have
  // been applied. The bus callback ignores the result.
  if (Buffer->Length == 0) {
    Result = -ATH10K_EINVAL;
    goto Done;
  }

  if (Header.EndpointId == 0) {
    MessageId = (Buffer->Length >= sizeof (UINT16)) ? (UINT16)(Buffer->Data[0] | (Buffer->Data[1] << 8)) : 0;
    if ((MessageId == ATH10K_HTC_MSG_READY) || (MessageId == ATH10K_HTC_MSG_CONNECT_RESP)) {
      // The answer is copied out because the buffer is released on return, and the event bit is
      // set last, so a waiter that sees the bit finds the answer complete. One answer is held at a
      // time. Control messages with other ids are dropped.
      Htc->ControlResponseLength = MIN (Buffer->Length, (UINT32)ATH10K_HTC_CONTROL_MAX);
      CopyMem (Htc->ControlResponse, Buffer->Data, Htc->ControlResponseLength);
      Adapter->EventWord |= ATH10K_EVENT_HTC_CONTROL;
    }

    goto Done;
  }

  //
  // A message for an endpoint without a service, or without a receive
  // handler, has nowhere to go.
  //
  Ep = &Htc->Endpoints[Header.EndpointId];
  if ((Ep->ServiceId != 0) && (Ep->Receive != NULL)) {
    Ep->Receive (Adapter, Buffer);
  }

Done:
  Ath10kHtcReleaseBuffer (Buffer, "ath10k_htc_rx_completion_handler");
  return Result;
}

/// The bus's receive callback: every buffer completed on a destination ring.
STATIC
VOID
Ath10kHtcBusRx (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN UINT8                  Pipe
  )
{
  Ath10kHtcRxCompletion (Adapter, Buffer);
}

STATIC
VOID
Ath10kHtcBusTx (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer,
  IN UINT32                 Bytes
  )
{
  Ath10kHtcTxCompletion (Adapter, Buffer, Bytes);
}

// ===========================================================================
// Start-up
// ===========================================================================

VOID
Ath10kHtcInit (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  STATIC CONST ATH10K_BUS_CALLBACKS  Callbacks = { Ath10kHtcBusTx, Ath10kHtcBusRx };
  ATH10K_HTC_RECORD                  *Htc      = &Adapter->Htc;
  UINT32                             Id;

  // Every endpoint starts without a service, which makes Ath10kHtcSend refuse it until
  // Ath10kHtcConnectService fills it in.
  for (Id = 0; Id < ATH10K_HTC_ENDPOINTS; Id++) {
    ZeroMem (&Htc->Endpoints[Id], sizeof (Htc->Endpoints[Id]));
    Htc->Endpoints[Id].Htc        = Htc;
    Htc->Endpoints[Id].EndpointId = Id;
    Htc->Endpoints[Id].CreditFlow = 1;
  }

  Htc->Adapter = Adapter;
  // The callbacks must be in place before the bus is started, since completions may arrive from
  // then on. The event bit is cleared here for the same reason: clearing it after the start could
  // lose the target's ready message.
  Adapter->BusOps->SetCallbacks (Adapter, &Callbacks);
  Adapter->BusOps->DefaultPipe (Adapter, &Htc->Endpoints[0].UlPipe, &Htc->Endpoints[0].DlPipe);
  Adapter->EventWord &= ~(UINT32)ATH10K_EVENT_HTC_CONTROL;
}

// Waits for the ready message, records the target's credits and opens endpoint 0. It has to
// succeed before any other service is connected, because connect messages travel over endpoint 0.
// The bit it polls is set by the receive path, which must be serviced while this loop stalls; the
// core start creates the service timer first.
INT32
Ath10kHtcWaitTarget (
  IN ATH10K_HTC_RECORD  *Htc
  )
{
  ATH10K_ADAPTER_RECORD        *Adapter = Htc->Adapter;
  ATH10K_HTC_READY_MSG         Ready;
  ATH10K_HTC_CONNECT_REQUEST   Request;
  ATH10K_HTC_CONNECT_RESPONSE  Response;
  UINTN                        Poll;

  for (Poll = 0; (Adapter->EventWord & ATH10K_EVENT_HTC_CONTROL) == 0; Poll++) {
    if (Poll == ATH10K_HTC_READY_POLLS) {
      return -ATH10K_ETIMEDOUT;
    }

    gBS->Stall (ATH10K_HTC_READY_PAUSE_US);
  }

  if (Htc->ControlResponseLength < 8) {
    return -ATH10K_ERESTART;
  }

  CopyMem (&Ready, Htc->ControlResponse, sizeof (Ready));
  // A zero credit size would later be a divisor, and with no credits nothing under flow control
  // could be sent, so either is refused.
  if ((Ready.MessageId != ATH10K_HTC_MSG_READY) || (Ready.CreditCount == 0) || (Ready.CreditSize == 0)) {
    return -ATH10K_ERESTART;
  }

  Htc->TargetCredits              = Ready.CreditCount;
  Htc->TargetCreditSize           = Ready.CreditSize;
  // The target's credits are set aside for the WMI control service; Ath10kHtcConnectService looks
  // them up in this table by service id.
  Htc->ServiceCredits[1].ServiceId = ATH10K_SVC_WMI_CONTROL;
  Htc->ServiceCredits[1].Credits   = (UINT8)Ready.CreditCount;

  ZeroMem (&Request, sizeof (Request));
  Request.ServiceId       = ATH10K_SVC_HTC_CONTROL;
  Request.TxComplete      = Ath10kHtcIgnoreTx;
  Request.Receive         = Ath10kHtcIgnoreRx;
  Request.MaxTxQueueDepth = 2;
  return Ath10kHtcConnectService (Htc, &Request, &Response);
}

// Binds a service to an endpoint. The control service takes endpoint 0 without any exchange, while
// other services ask the target, which chooses the endpoint. Response is filled only on success.
INT32
Ath10kHtcConnectService (
  IN  ATH10K_HTC_RECORD                 *Htc,
  IN  CONST ATH10K_HTC_CONNECT_REQUEST  *Request,
  OUT ATH10K_HTC_CONNECT_RESPONSE       *Response
  )
{
  ATH10K_ADAPTER_RECORD        *Adapter = Htc->Adapter;
  ATH10K_HTC_CONNECT_MSG       *Message;
  ATH10K_HTC_CONNECT_RESP_MSG  Answer;
  ATH10K_BUFFER_RECORD         *Buffer;
  ATH10K_HTC_ENDPOINT          *Ep;
  UINT32                       Endpoint;
  UINT32                       MaxMessage;
  UINT32                       Allotted = 0;
  BOOLEAN                      CreditFlow;
  INT32                        UlPolled;
  INT32                        DlPolled;
  UINTN                        Index;
  INT32                        Result;

  if (Request->ServiceId == ATH10K_SVC_HTC_CONTROL) {
    Endpoint   = 0;
    MaxMessage = 0;
    CreditFlow = FALSE;
  } else {
    for (Index = 0; Index < ATH10K_HTC_ENDPOINTS; Index++) {
      if (Htc->ServiceCredits[Index].ServiceId == Request->ServiceId) {
        Allotted = Htc->ServiceCredits[Index].Credits;
      }
    }

    Buffer = dev_alloc_skb_buffer ("Ath10kHtcConnectService");
    if (Buffer == NULL) {
      return -ATH10K_ENOMEM;
    }

    ZeroMem (Buffer->Data, ATH10K_HTC_CONNECT_AREA);
    Message                  = (ATH10K_HTC_CONNECT_MSG *)Buffer->Data;
    Message->MessageId       = ATH10K_HTC_MSG_CONNECT;
    Message->ServiceId       = Request->ServiceId;
    // The high byte carries the credits set aside for the service: an allotment of 2 gives 0x0200
    // for WMI control. Other services tell the target that they run without credit flow, matching
    // the CreditFlow value chosen below.
    Message->ConnectionFlags = (UINT16)((Allotted << 8) | ((Request->ServiceId != ATH10K_SVC_WMI_CONTROL) ? ATH10K_HTC_CONN_NO_CREDIT_FLOW : 0));
    Buffer->Length           = sizeof (ATH10K_HTC_CONNECT_MSG);

    // Cleared before the send, because clearing it afterwards could wipe out an answer that had
    // already arrived.
    Adapter->EventWord &= ~(UINT32)ATH10K_EVENT_HTC_CONTROL;
    Result = Ath10kHtcSend (Htc, 0, Buffer);
    if (Result != 0) {
      Ath10kFreeBuffer (Buffer, "Ath10kHtcConnectService");
      return Result;
    }

    for (Index = 0; (Adapter->EventWord & ATH10K_EVENT_HTC_CONTROL) == 0; Index++) {
      if (Index == ATH10K_HTC_CONNECT_POLLS) {
        // The buffer is not freed here: once sent, it belongs to the transmit completion.
        return -ATH10K_ETIMEDOUT;
      }

      gBS->Stall (ATH10K_HTC_CONNECT_PAUSE_US);
    }

    CopyMem (&Answer, Htc->ControlResponse, sizeof (Answer));
    if ((Htc->ControlResponseLength < sizeof (Answer)) || (Answer.MessageId != ATH10K_HTC_MSG_CONNECT_RESP) || (Answer.Status != 0) ||
        (Answer.EndpointId >= ATH10K_HTC_ENDPOINTS) || (Answer.MaxMessageSize == 0))
    {
      return -ATH10K_EPROTO;
    }

    Endpoint   = Answer.EndpointId;
    MaxMessage = Answer.MaxMessageSize;
    CreditFlow = (Request->ServiceId == ATH10K_SVC_WMI_CONTROL);
  }

  Ep = &Htc->Endpoints[Endpoint];
  // An endpoint that already has a service is not taken over, so a repeated connect of the same
  // service to it fails.
  if (Ep->ServiceId != 0) {
    return -ATH10K_EPROTO;
  }

  Ep->EndpointId       = Endpoint;
  Ep->ServiceId        = Request->ServiceId;
  Ep->MaxTxQueueDepth  = Request->MaxTxQueueDepth;
  Ep->MaxMessageLength = MaxMessage;
  Ep->TxCredits        = Allotted;
  Ep->CreditSize       = Htc->TargetCreditSize;
  Ep->CreditsPerMaxMessage = (Ep->CreditSize == 0) ? 0 : MaxMessage / Ep->CreditSize + (((MaxMessage % Ep->CreditSize) != 0) ? 1 : 0);
  Ep->TxComplete       = Request->TxComplete;
  Ep->Receive          = Request->Receive;
  Ep->CreditsAvailable = Request->CreditsAvailable;
  Result = Adapter->BusOps->MapServiceToPipe (Adapter, Request->ServiceId, &Ep->UlPipe, &Ep->DlPipe, &UlPolled, &DlPolled);
  if (Result != 0) {
    // Without a pipe the endpoint must not look connected, so the service id is taken back and
    // sends to it are refused again.
    Ep->ServiceId = 0;
    return Result;
  }

  Ep->UlPolled   = (UINT8)UlPolled;
  Ep->DlPolled   = (UINT8)DlPolled;
  Ep->CreditFlow = CreditFlow ? 1 : 0;

  Response->EndpointId       = Endpoint;
  Response->MaxMessageLength = MaxMessage;
  Response->Status           = 0;
  return 0;
}

INT32
Ath10kHtcSetupComplete (
  IN ATH10K_HTC_RECORD  *Htc
  )
{
  ATH10K_BUFFER_RECORD  *Buffer;
  INT32                 Result;

  Buffer = dev_alloc_skb_buffer ("Ath10kHtcStart");
  if (Buffer == NULL) {
    return -ATH10K_ENOMEM;
  }

  ZeroMem ((UINT8 *)Buffer + OFFSET_OF (ATH10K_BUFFER_RECORD, BusAddress), 41);
  ZeroMem (Buffer->Data, sizeof (ATH10K_HTC_SETUP_COMPLETE_MSG));
  ((ATH10K_HTC_SETUP_COMPLETE_MSG *)Buffer->Data)->MessageId = ATH10K_HTC_MSG_SETUP_COMPLETE;
  Buffer->Length = sizeof (ATH10K_HTC_SETUP_COMPLETE_MSG);
  Result         = Ath10kHtcSend (Htc, 0, Buffer);
  // Only a send that failed leaves the buffer here to be freed.
  if (Result != 0) {
    Ath10kFreeBuffer (Buffer, "Ath10kHtcStart");
  }

  return Result;
}
