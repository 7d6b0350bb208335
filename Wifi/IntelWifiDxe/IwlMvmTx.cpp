/** @file
  The transmit side of the runtime image: the transmit command built for
  each frame of the station layer, the frame handed to the transport, and
  the transmit responses that reclaim the sent frames.
**/
#include "IntelWifiDxeImpl.h"

#define IWL_TX_COMMAND_OFFSET   4       ///< behind the transport's command header
#define IWL_TX_HEADER_OFFSET    (IWL_TX_COMMAND_OFFSET + sizeof (IWL_TX_COMMAND))
#define IWL_TX_RTS_RETRIES      60
#define IWL_TX_DATA_RETRIES     15
#define IWL_TX_BAR_RETRIES      60
#define IWL_TX_PROBE_RETRIES    3
#define IWL_TX_LIFETIME         0xFFFFFFFF
#define IWL_TX_TID_NON_QOS      8
#define IWL_TX_MAX_RATE_INDEX   12
#define IWL_TX_CCK_RATES        4       ///< rate indexes 0-3
#define IWL_TX_RATE_CCK         0x200
#define IWL_TX_SEQUENCE_STEP    0x10    ///< one sequence number (bits 4-15): each MSDU of a TID takes the next
#define IWL_FCTL_MORE_FRAGMENTS 0x0400

/**
  The transmit antenna of the next frame sent at a fixed rate: the next
  valid one after the last, shared with the scan commands.
**/
STATIC
UINT32
IwlTxNextAntenna (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  UINT32  Valid;
  UINT32  Step;
  UINT32  Antenna;

  Valid = Mvm->Fw->ValidTxAntennas & 0xF;
  for (Step = 1; (Valid != 0) && (Step <= 4); Step++) {
    Antenna = (Mvm->LastMgmtTxAntenna + Step) % 4;
    if ((Valid & (1u << Antenna)) != 0) {
      Mvm->LastMgmtTxAntenna = Antenna;
      break;
    }
  }

  return Mvm->LastMgmtTxAntenna;
}

/// Offset of the QoS control field: behind the third or fourth address.
STATIC
UINT32
IwlQosControlOffset (
  IN UINT16  FrameControl
  )
{
  return ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ? 30 : 24;
}

STATIC
BOOLEAN
IwlIsBlockAckRequest (
  IN CONST UINT8  *Frame
  )
{
  return (BOOLEAN)((Frame[0] >= 0x84) && (Frame[0] <= 0x87));
}

/**
  Fills the transmit command for a frame: flags, power-management
  time-out, retry limits, rate and antenna, security, station and length.
  Buffer is the 4,100-byte command buffer (command id first).
**/
VOID
iwl_mvm_set_tx_params (
  IN IWL_MVM_RECORD          *Mvm,
  IN WIFI_TX_REQUEST_RECORD  *Request,
  IN WIFI_STA_RECORD         *Station OPTIONAL,
  IN UINT8                   StationId,
  IN UINT8                   *Buffer
  )
{
  IWL_TX_COMMAND      *Tx;
  WIFI_KEY_RECORD     *Key;
  WIFI_NIC_CALLBACKS  *Callbacks;
  CONST UINT8         *Frame;
  UINT16              FrameControl;
  UINT32              HeaderLength;
  UINT32              Index;
  UINT32              Basic;
  UINT32              KeyIndex;
  BOOLEAN             IsData;
  BOOLEAN             IsQosData;
  UINT8               Subtype;

  Tx           = (IWL_TX_COMMAND *)(Buffer + IWL_TX_COMMAND_OFFSET);
  Frame        = Request->Frame;
  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));
  Subtype      = (UINT8)(Frame[0] & 0xF0);
  IsData       = (BOOLEAN)((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_DATA);
  IsQosData    = (BOOLEAN)(IsData && ((FrameControl & IEEE80211_STYPE_QOS_DATA) != 0));
  HeaderLength = Ieee80211_Header_Length (FrameControl);

  //
  // Flags and TID.
  //
  if ((Request->TxFlags & IWL_TX_INFO_NO_ACK) == 0) {
    Tx->Flags |= IWL_TX_FLAG_ACK;
  }

  if (!IsData && ((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_MGMT) && (Subtype == 0x50)) {
    Tx->Flags |= IWL_TX_FLAG_TSF;
  }

  if (IwlIsBlockAckRequest (Frame)) {
    Tx->Flags |= IWL_TX_FLAG_ACK | IWL_TX_FLAG_BAR;
  }

  if ((FrameControl & IWL_FCTL_MORE_FRAGMENTS) != 0) {
    Tx->Flags |= IWL_TX_FLAG_MORE_FRAGMENTS;
  }

  if (IsQosData && (Request->Length >= HeaderLength)) {
    Tx->Tid    = (UINT8)(Frame[IwlQosControlOffset (FrameControl)] & 0xF);
    Tx->Flags &= ~(UINT32)IWL_TX_FLAG_SEQ_CONTROL;
  } else {
    Tx->Tid = IWL_TX_TID_NON_QOS;
    if ((Request->TxFlags & IWL_TX_INFO_ASSIGN_SEQUENCE) != 0) {
      Tx->Flags |= IWL_TX_FLAG_SEQ_CONTROL;
    }
  }

  if (IsData && (Request->Length + 4 > IWL_RTS_THRESHOLD) && ((Frame[4] & 0x01) == 0)) {
    Tx->Flags |= IWL_TX_FLAG_PROTECT_RTS;
  }

  //
  // Power-management time-out and retry limits.
  //
  if (IsData) {
    Tx->PmFrameTimeout = ((Request->Control[IWL_TX_CONTROL_BYTE] & IWL_TX_CONTROL_POWER_SAVE) != 0) ? 2 : 0;
  } else {
    Tx->PmFrameTimeout = (((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_MGMT) && ((Subtype == 0x00) || (Subtype == 0x20))) ? 3 : 2;
  }

  Tx->RtsRetryLimit  = IWL_TX_RTS_RETRIES;
  Tx->DataRetryLimit = IwlIsBlockAckRequest (Frame) ? IWL_TX_BAR_RETRIES : IWL_TX_DATA_RETRIES;
  if (!IsData && ((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_MGMT) && (Subtype == 0x50)) {
    Tx->RtsRetryLimit  = IWL_TX_PROBE_RETRIES;
    Tx->DataRetryLimit = IWL_TX_PROBE_RETRIES;
  }

  //
  // Rate: data frames to a station use its rate table; others a fixed
  // rate on the next antenna.
  //
  if (IsData && (Station != NULL)) {
    Tx->Flags           |= IWL_TX_FLAG_STA_RATE;
    Tx->InitialRateIndex = 0;
  } else {
    if (IwlIsBlockAckRequest (Frame)) {
      Tx->Flags |= IWL_TX_FLAG_ACK | IWL_TX_FLAG_BAR;
    }

    Index = Request->Control[IWL_TX_CONTROL_RATE_INDEX];
    if (Index > IWL_TX_MAX_RATE_INDEX) {
      Basic = (Request->Vif != NULL) ? Request->Vif->BssConf.BasicRates : 0;
      for (Index = 0; (Index < 32) && (Basic != 0) && ((Basic & (1u << Index)) == 0); Index++) {
      }

      if (Basic == 0) {
        Index = 0;
      }
    }

    if (Request->Band != WIFI_BAND_2GHZ) {
      Index += IWL_TX_CCK_RATES;
    }

    //
    // Index 12 (and above on 5 GHz) is past the rate table: the fastest
    // rate of the table stands in.
    //
    Index        = MIN (Index, (UINT32)(ARRAY_SIZE (gIwlPlcpRates) - 1));
    Tx->RateWord = ((1u << IwlTxNextAntenna (Mvm)) << IWL_RATE_ANTENNA_SHIFT) | (UINT32)gIwlPlcpRates[Index];
    if (Index < IWL_TX_CCK_RATES) {
      Tx->RateWord |= IWL_TX_RATE_CCK;
    }
  }

  //
  // Security from the frame's key.
  //
  Key = Request->Key;
  if (Key != NULL) {
    KeyIndex = (Key->KeyIndex > 0) ? (UINT32)(Key->KeyIndex - 1) & 0x3 : 0;
    switch (Key->Cipher) {
      case WIFI_CIPHER_SUITE_TKIP:
        Tx->SecurityControl = IWL_TX_SECURITY_TKIP;
        Callbacks           = (gIwlDevice != NULL) && (gIwlDevice->RxQueues != NULL) ? gIwlDevice->RxQueues->Callbacks : NULL;
        if ((Callbacks != NULL) && (Callbacks->GetTkipTxPhase2Key != NULL)) {
          Callbacks->GetTkipTxPhase2Key (Key, Tx->Key);
        }

        break;
      case WIFI_CIPHER_SUITE_CCMP:
        Tx->SecurityControl = IWL_TX_SECURITY_CCM;
        CopyMem (Tx->Key, Key->Key, (UINTN)MIN (Key->KeyLength, (UINT64)sizeof (Tx->Key)));
        if ((Key->Flags & WIFI_KEY_FLAG_GENERATE_IV) != 0) {
          Tx->Flags |= IWL_TX_FLAG_CCMP_HEADER;
        }

        break;
      case WIFI_CIPHER_SUITE_WEP104:
        Tx->SecurityControl = (UINT8)(IWL_TX_SECURITY_WEP104 | IWL_TX_SECURITY_WEP | (KeyIndex << IWL_TX_SECURITY_KEY_SHIFT));
        CopyMem (Tx->Key + 3, Key->Key, (UINTN)MIN (Key->KeyLength, (UINT64)(sizeof (Tx->Key) - 3)));
        break;
      case WIFI_CIPHER_SUITE_WEP40:
        Tx->SecurityControl = (UINT8)(IWL_TX_SECURITY_WEP | (KeyIndex << IWL_TX_SECURITY_KEY_SHIFT));
        CopyMem (Tx->Key + 3, Key->Key, (UINTN)MIN (Key->KeyLength, (UINT64)(sizeof (Tx->Key) - 3)));
        break;
      default:
        Tx->SecurityControl = IWL_TX_SECURITY_EXT;
        break;
    }
  }

  Tx->StationId = StationId;
  Tx->Lifetime  = IWL_TX_LIFETIME;
  Tx->Length    = (UINT16)Request->Length;
}

/**
  Sends one frame of the station layer: the transmit command, the header
  behind it, the frame to the transport's queue.  0 or -1.
**/
INT32
IwlMvmTransmit (
  IN IWL_MVM_RECORD          *Mvm,
  IN WIFI_STA_RECORD         *Station,
  IN WIFI_TX_REQUEST_RECORD  *Request
  )
{
  IWL_TRANS_RECORD     *Trans;
  IWL_MVM_STA          *Sta;
  IWL_TID_DATA         *TidData;
  IWL_TX_FRAME_RECORD  Record;
  UINT8                *Buffer;
  UINT8                *Frame;
  UINT16               FrameControl;
  UINT16               Sequence;
  UINT32               HeaderLength;
  UINT32               StationId;
  UINT32               Tid;
  UINTN                Queue;
  BOOLEAN              QosData;
  INT32                Result;

  if ((Mvm == NULL) || (Mvm->Trans == NULL) || (Mvm->Trans->Link == NULL) || (Request == NULL) ||
      (Request->Frame == NULL) || (Request->Length < 2) || (Request->Length > WIFI_MAX_FRAME_SIZE))
  {
    return -1;
  }

  Sta       = (Station != NULL) ? IWL_MVM_STA_FROM (Station) : NULL;
  StationId = (Sta != NULL) ? Sta->StationId : Mvm->AuxStationId;
  if (StationId >= IWL_MVM_STATIONS) {
    return -1;
  }

  Frame        = Request->Frame;
  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));
  HeaderLength = Ieee80211_Header_Length (FrameControl);
  if (Request->Length < HeaderLength) {
    return -1;
  }

  if (Mvm->TxCommand == NULL) {
    Mvm->TxCommand = (UINT8 *)AllocateTaggedPool (IWL_TX_COMMAND_BUFFER_SIZE, "iwl_mvm_set_tx_params");
    if (Mvm->TxCommand == NULL) {
      return -1;
    }
  }

  Buffer    = Mvm->TxCommand;
  Buffer[0] = IWL_CMD_TX;
  iwl_mvm_set_tx_params (Mvm, Request, Station, (UINT8)StationId, Buffer);

  Queue   = 0;
  TidData = NULL;
  Result  = -1;
  QosData = (BOOLEAN)(((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_DATA) &&
                      ((FrameControl & IEEE80211_STYPE_QOS_DATA) != 0) && ((FrameControl & 0x0040) == 0));
  if (QosData) {
    Tid = Frame[IwlQosControlOffset (FrameControl)] & 0xF;
    if (Tid >= IWL_MAX_TID) {
      goto Done;
    }

    if (Sta != NULL) {
      TidData  = &Sta->Tids[Tid];
      Sequence = (UINT16)((TidData->Sequence & 0xFFF0) | (ReadUnaligned16 ((UINT16 *)(Frame + 22)) & 0x000F));
      WriteUnaligned16 ((UINT16 *)(Frame + 22), Sequence);
      if ((Request->TxFlags & IWL_TX_INFO_AGGREGATED) != 0) {
        if (TidData->AggState != IWL_AGG_ON) {
          goto Done;
        }

        Queue = TidData->AggQueue;
      }
    } else if ((Request->TxFlags & IWL_TX_INFO_AGGREGATED) != 0) {
      goto Done;
    }
  }

  CopyMem (Buffer + IWL_TX_HEADER_OFFSET, Frame, HeaderLength);

  Trans = Mvm->Trans;
  if ((Trans->Link->Status & IWL_STATUS_FIRMWARE_ERROR) != 0) {
    goto Done;
  }

  ZeroMem (&Record, sizeof (Record));
  Record.Header = Frame;
  Record.Length = Request->Length;
  CopyMem (Record.TxInfo, &Request->TxFlags, sizeof (Record.TxInfo));
  gIwlTransportCalls++;
  Result = Trans->Ops->Transmit (Trans->Link, &Record, Buffer, Queue);
  gIwlTransportCalls--;
  if (Result != 0) {
    Result = -1;
    goto Done;
  }

  //
  // The next QoS data frame of this TID gets the next sequence number.
  //
  if ((TidData != NULL) && ((FrameControl & IWL_FCTL_MORE_FRAGMENTS) == 0)) {
    TidData->Sequence = (UINT16)((ReadUnaligned16 ((UINT16 *)(Frame + 22)) & 0xFFF0) + IWL_TX_SEQUENCE_STEP);
  }

Done:
  ZeroMem (Buffer, IWL_TX_COMMAND_BUFFER_SIZE);
  return Result;
}

/**
  Transmit response: a single-frame answer reclaims its queue up to the
  start sequence it reports.  Shorter packets and multi-frame answers are
  ignored.
**/
INT32
IwlRxTxResponse (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  IWL_RX_PACKET_HEADER  *Header;
  IWL_TRANS_RECORD      *Trans;
  UINT8                 *Data;
  UINT8                 Scratch[IWL_TX_FRAME_INFO_SIZE];
  UINT16                Status;
  UINT32                Queue;
  UINT32                Sequence;

  Header = IwlPacketHeader (Packet);
  if ((Header == NULL) || (IwlPacketPayloadLength (Packet) < IWL_TX_RESPONSE_SIZE)) {
    return 0;
  }

  Data = (UINT8 *)(Header + 1);
  if (Data[IWL_TX_RESPONSE_FRAME_COUNT] != 1) {
    return 0;
  }

  Status   = ReadUnaligned16 ((UINT16 *)(Data + IWL_TX_RESPONSE_STATUS));
  Queue    = (Header->Sequence >> 8) & 0x1F;
  Sequence = ReadUnaligned16 ((UINT16 *)(Data + IWL_TX_RESPONSE_SEQUENCE)) & 0xFFF;
  Trans    = Mvm->Trans;
  gIwlTransportCalls++;
  Trans->Ops->Reclaim (Trans->Link, (INT32)Queue, (INT32)Sequence, Scratch);
  gIwlTransportCalls--;
  Mvm->LastTxSuccess = (BOOLEAN)(((Status & 0xFF) == IWL_TX_STATUS_SUCCESS) || ((Status & 0xFF) == IWL_TX_STATUS_DIRECT_DONE));
  return 0;
}
