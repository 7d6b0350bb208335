/** @file
  The data paths between the network stack's Ethernet frames and 802.11
  data frames: UNDI TRANSMIT builds a data frame to the access point,
  received data frames are filtered (and decrypted where needed) before the
  adapter queues them, UNDI RECEIVE turns queued frames back into Ethernet
  frames.
**/
#include "WifiDataPathImpl.h"

STATIC UINT16       mDataSequence;
STATIC CONST UINT8  mLlcSnap[WIFI_LLC_SNAP_LENGTH] = { 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00 };
STATIC CONST UINT8  mBroadcast[6]                  = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

VOID
Ieee80211_Data_Header (
  OUT UINT8        *Header,
  IN  CONST UINT8  *Ethernet
  )
{
  UINT16  FrameControl;

  FrameControl = IEEE80211_FTYPE_DATA | IEEE80211_FCTL_TODS;
  if (WifiJoinedPairwiseMode () != WIFI_CIPHER_MODE_NONE) {
    FrameControl |= IEEE80211_FCTL_PROTECTED;
  }

  ZeroMem (Header, WIFI_DATA_HEADER_LENGTH);
  WifiPut16 (Header, FrameControl);
  WifiPut16 (Header + 2, WIFI_DATA_DURATION);
  if (gWifiConnection.Bss != NULL) {
    CopyMem (Header + 4, gWifiConnection.Bss->Bssid, 6);
  }

  CopyMem (Header + 10, Ethernet + 6, 6);
  CopyMem (Header + 16, Ethernet, 6);
  WifiPut16 (Header + 22, mDataSequence);
  mDataSequence = (UINT16) (mDataSequence + 16);
}

/**
  Header length and trailer room of a protected frame for the pairwise
  cipher and the key mode.  In software mode the Supplicant needs room for
  the IV and its trailer.  With keys in the chip, a data frame makes room
  for what the key leaves to the station (the TKIP IV and MIC, or the CCMP
  header); an EAPOL frame makes room for the IV or CCMP header whenever
  the key asks the station for it, and then for 8 bytes of MIC behind the
  payload, whatever the cipher.
**/
STATIC
VOID
ProtectedLayout (
  IN  UINT8   PairwiseMode,
  IN  BOOLEAN KeysInHardware,
  IN  UINT8   Kind,
  OUT UINT32  *HeaderLength,
  OUT UINT32  *Trailer
  )
{
  UINT8  KeyFlags;

  KeyFlags      = gWifiStation.Security.PairwiseKey.Flags;
  *HeaderLength = WIFI_DATA_HEADER_LENGTH;
  *Trailer      = 0;
  if (KeysInHardware && (Kind == WIFI_TX_EAPOL)) {
    if (((PairwiseMode == WIFI_CIPHER_MODE_TKIP) || (PairwiseMode == WIFI_CIPHER_MODE_CCMP)) &&
        ((KeyFlags & WIFI_KEY_FLAG_GENERATE_IV) != 0))
    {
      *HeaderLength = WIFI_PROTECTED_HEADER_LENGTH;
      *Trailer      = WIFI_MIC_TRAILER;
    }
  } else if (KeysInHardware) {
    if (((PairwiseMode == WIFI_CIPHER_MODE_TKIP) && ((KeyFlags & WIFI_KEY_FLAG_GENERATE_MMIC) != 0)) ||
        ((PairwiseMode == WIFI_CIPHER_MODE_CCMP) && ((KeyFlags & WIFI_KEY_FLAG_GENERATE_IV) != 0)))
    {
      *HeaderLength = WIFI_PROTECTED_HEADER_LENGTH;
    }

    if ((PairwiseMode == WIFI_CIPHER_MODE_TKIP) && ((KeyFlags & WIFI_KEY_FLAG_GENERATE_MMIC) != 0)) {
      *Trailer = WIFI_MIC_TRAILER;
    }
  } else if (PairwiseMode == WIFI_CIPHER_MODE_TKIP) {
    *HeaderLength = WIFI_PROTECTED_HEADER_LENGTH;
    *Trailer      = WIFI_TKIP_SOFTWARE_TRAILER;
  } else if (PairwiseMode == WIFI_CIPHER_MODE_CCMP) {
    *HeaderLength = WIFI_PROTECTED_HEADER_LENGTH;
    *Trailer      = WIFI_MIC_TRAILER;
  }
}

/**
  Encrypts a frame in place through the Supplicant (one fragment).
**/
STATIC
EFI_STATUS
SupplicantEncrypt (
  IN OUT UINT8   *Frame,
  IN OUT UINT32  *Length,
  IN CONST CHAR8 *Caller
  )
{
  EFI_SUPPLICANT_FRAGMENT_DATA  *Fragment;
  UINT32                        Count;
  EFI_STATUS                    Status;

  if (gWifiStation.Supplicant == NULL) {
    return EFI_NOT_READY;
  }

  Fragment = (EFI_SUPPLICANT_FRAGMENT_DATA *) AllocateTaggedPool (sizeof (*Fragment), Caller);
  if (Fragment == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Fragment->FragmentLength = *Length;
  Fragment->FragmentBuffer = Frame;
  Count                    = 1;
  Status = gWifiStation.Supplicant->ProcessPacket (gWifiStation.Supplicant, &Fragment, &Count, EfiSupplicantEncrypt);
  if (!EFI_ERROR (Status)) {
    if ((Count != 1) || (Fragment->FragmentBuffer != Frame) || (Fragment->FragmentLength > WIFI_MAX_FRAME_SIZE)) {
      Status = EFI_DEVICE_ERROR;          // the frame must stay in our buffer
    } else {
      *Length = Fragment->FragmentLength;
    }
  }

  FreeTaggedPool (Fragment, Caller, __LINE__);
  return Status;
}

EFI_STATUS
WifiTransmitEthernetFrame (
  IN CONST UINT8   *Ethernet,
  IN UINT32        Length,
  IN BOOLEAN       Unprotected,
  IN UINT8         Kind,
  IN CONST CHAR8   *Caller
  )
{
  WIFI_TX_REQUEST_RECORD  *Request;
  UINT8                   *Frame;
  UINT32                  HeaderLength;
  UINT32                  Trailer;
  UINT32                  FrameLength;
  UINT8                   PairwiseMode;
  BOOLEAN                 InHardware;
  EFI_STATUS              Status;

  if ((Ethernet == NULL) || (Length < WIFI_ETHER_MIN_LENGTH) || (Length > WIFI_ETHER_MAX_LENGTH) ||
      (gWifiConnection.Bss == NULL))
  {
    return EFI_INVALID_PARAMETER;
  }

  Request = (WIFI_TX_REQUEST_RECORD *) AllocateTaggedPool (sizeof (*Request), Caller);
  Frame   = (UINT8 *) AllocateTaggedPool (WIFI_MAX_FRAME_SIZE, Caller);
  if ((Request == NULL) || (Frame == NULL)) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Done;
  }

  PairwiseMode = WifiJoinedPairwiseMode ();
  InHardware   = gWifiConnection.KeysInHardware;
  Ieee80211_Data_Header (Frame, Ethernet);
  HeaderLength = WIFI_DATA_HEADER_LENGTH;
  Trailer      = 0;
  if (Unprotected) {
    Frame[1] &= (UINT8) ~(IEEE80211_FCTL_PROTECTED >> 8);
  } else if (PairwiseMode != WIFI_CIPHER_MODE_NONE) {
    ProtectedLayout (PairwiseMode, InHardware, Kind, &HeaderLength, &Trailer);
  }

  //
  // Header, LLC/SNAP, the ethertype and the payload; the trailer room is
  // part of the length and filled by whoever protects the frame.
  //
  CopyMem (Frame + HeaderLength, mLlcSnap, WIFI_LLC_SNAP_LENGTH);
  CopyMem (Frame + HeaderLength + WIFI_LLC_SNAP_LENGTH, Ethernet + 12, 2);
  CopyMem (Frame + HeaderLength + WIFI_LLC_LENGTH, Ethernet + WIFI_ETHER_HEADER_LENGTH, Length - WIFI_ETHER_HEADER_LENGTH);
  FrameLength = HeaderLength + Length - 6 + Trailer;

  ZeroMem (Request, sizeof (*Request));
  if (!Unprotected && ((PairwiseMode == WIFI_CIPHER_MODE_TKIP) || (PairwiseMode == WIFI_CIPHER_MODE_CCMP))) {
    if (!InHardware) {
      Status = SupplicantEncrypt (Frame, &FrameLength, Caller);
      if (EFI_ERROR (Status)) {
        goto Done;
      }
    } else {
      if ((PairwiseMode == WIFI_CIPHER_MODE_CCMP) && (HeaderLength == WIFI_PROTECTED_HEADER_LENGTH) &&
          !CcmpTransmitHeader (Frame, FrameLength))
      {
        Status = EFI_DEVICE_ERROR;
        goto Done;
      }

      if ((PairwiseMode == WIFI_CIPHER_MODE_TKIP) && (HeaderLength == WIFI_PROTECTED_HEADER_LENGTH) && (Trailer != 0) &&
          !TkipTransmitHeader (Frame, FrameLength))
      {
        Status = EFI_DEVICE_ERROR;
        goto Done;
      }

      Request->Key = &gWifiStation.Security.PairwiseKey;
      Request->Vif = &gWifiConnection.Vif;
    }
  } else if (!Unprotected && (PairwiseMode == WIFI_CIPHER_MODE_WEP) && InHardware) {
    Request->Key = &gWifiWepKey;
    Request->Vif = &gWifiConnection.Vif;
  }

  Request->Frame     = Frame;
  Request->FrameHead = Frame;
  Request->Length    = FrameLength;
  Request->Band      = gWifiConnection.Bss->Band;
  Status             = (gWifiStation.Ops->Transmit (gWifiStation.Nic, &gWifiConnection.ApStation, Request) == 0)
                       ? EFI_SUCCESS : EFI_DEVICE_ERROR;

Done:
  if (Frame != NULL) {
    ZeroMem (Frame, WIFI_MAX_FRAME_SIZE);
    FreeTaggedPool (Frame, Caller, __LINE__);
  }

  if (Request != NULL) {
    FreeTaggedPool (Request, Caller, __LINE__);
  }

  return Status;
}

/**
  UNDI TRANSMIT: the Ethernet frame of the CPB (DataLen counts its 14-byte
  header) goes to the access point.  Lengths outside 14 to 1514 and
  fragmented blocks are refused with INVALID_CPB; while the port is closed
  nothing is sent and the command succeeds.
**/
VOID
Softmac_Transmit (
  IN OUT PXE_CDB             *Cdb,
  IN     UNDI_DEVICE_RECORD  *Record
  )
{
  PXE_CPB_TRANSMIT  *Cpb;
  EFI_STATUS        Status;

  Cpb = (PXE_CPB_TRANSMIT *) (UINTN) Cdb->CPBaddr;
  if (((Cdb->OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) != 0) || (Cdb->CPBsize < sizeof (PXE_CPB_TRANSMIT)) ||
      (Cpb == NULL) || (Cpb->FrameAddr == 0) ||
      (Cpb->DataLen < WIFI_ETHER_MIN_LENGTH) || (Cpb->DataLen > WIFI_ETHER_MAX_LENGTH))
  {
    Cdb->StatCode = PXE_STATCODE_INVALID_CPB;
    return;
  }

  if (!gWifiConnection.PortOpen || ((gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED) == 0) ||
      (gWifiConnection.Bss == NULL) || (gWifiStation.Ops == NULL))
  {
    Cdb->StatCode = PXE_STATCODE_SUCCESS;
    return;
  }

  Status = WifiTransmitEthernetFrame ((CONST UINT8 *) (UINTN) Cpb->FrameAddr, Cpb->DataLen, FALSE, WIFI_TX_DATA, "Softmac_Transmit");
  if (Status == EFI_OUT_OF_RESOURCES) {
    Cdb->StatCode = PXE_STATCODE_INVALID_CPB;
  } else if (EFI_ERROR (Status)) {
    Cdb->StatCode = PXE_STATCODE_QUEUE_FULL;
  } else {
    Cdb->StatCode = PXE_STATCODE_SUCCESS;
  }
}

UINT32
Ieee80211_To_Ethernet (
  IN OUT UINT8  *Frame,
  IN UINT32     Length
  )
{
  UINT16  FrameControl;
  UINT32  HeaderLength;
  UINT32  PayloadLength;
  UINT8   Ether[WIFI_ETHER_HEADER_LENGTH];

  if ((Frame == NULL) || (Length < WIFI_DATA_HEADER_LENGTH) || (Length > WIFI_MAX_FRAME_SIZE)) {
    return 0;
  }

  FrameControl = WifiGet16 (Frame);
  HeaderLength = Ieee80211_Header_Length (FrameControl);
  if (Length <= HeaderLength + WIFI_LLC_LENGTH) {
    return 0;
  }

  CopyMem (Ether, ((FrameControl & IEEE80211_FCTL_TODS) != 0) ? Frame + 16 : Frame + 4, 6);
  CopyMem (Ether + 6, ((FrameControl & IEEE80211_FCTL_FROMDS) != 0) ? Frame + 16 : Frame + 10, 6);
  CopyMem (Ether + 12, Frame + HeaderLength + WIFI_LLC_SNAP_LENGTH, 2);
  PayloadLength = Length - HeaderLength - WIFI_LLC_LENGTH;
  CopyMem (Frame + WIFI_ETHER_HEADER_LENGTH, Frame + HeaderLength + WIFI_LLC_LENGTH, PayloadLength);
  CopyMem (Frame, Ether, WIFI_ETHER_HEADER_LENGTH);
  return PayloadLength + WIFI_ETHER_HEADER_LENGTH;
}

/**
  UNDI RECEIVE: the oldest queued data frame as an Ethernet frame.  A frame
  longer than the caller's buffer is cut at the buffer's end; FrameLen
  reports its whole length.
**/
VOID
Softmac_Receive (
  IN OUT PXE_CDB             *Cdb,
  IN     UNDI_DEVICE_RECORD  *Record
  )
{
  STATIC WIFI_RX_FRAME_RECORD  Frame;
  PXE_CPB_RECEIVE              *Cpb;
  PXE_DB_RECEIVE               *Db;
  UINT32                       Length;
  UINT8                        Own[6];

  if (((gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED) == 0) || (gWifiConnection.Bss == NULL) ||
      !gWifiConnection.AssociationReady || (gWifiStation.Ops == NULL))
  {
    return;
  }

  Cpb = (PXE_CPB_RECEIVE *) (UINTN) Cdb->CPBaddr;
  Db  = (PXE_DB_RECEIVE *) (UINTN) Cdb->DBaddr;
  if ((Cpb == NULL) || (Db == NULL) || (Cpb->BufferAddr == 0)) {
    return;
  }

  ZeroMem (&Frame, sizeof (Frame));
  if (gWifiStation.Ops->DequeueFrame (gWifiStation.Nic, &Frame, WIFI_RX_QUEUE_DATA) != EFI_SUCCESS) {
    return;
  }

  Length = Ieee80211_To_Ethernet (Frame.Data, Frame.Length);
  if (Length == 0) {
    return;
  }

  CopyMem ((VOID *) (UINTN) Cpb->BufferAddr, Frame.Data, (Length < Cpb->BufferLen) ? Length : Cpb->BufferLen);
  ZeroMem (Db, sizeof (*Db));
  CopyMem (Db->DestAddr, Frame.Data, 6);
  CopyMem (Db->SrcAddr, Frame.Data + 6, 6);
  Db->FrameLen       = Length;
  Db->Protocol       = (UINT16) ((Frame.Data[12] << 8) | Frame.Data[13]);
  Db->MediaHeaderLen = WIFI_ETHER_HEADER_LENGTH;
  if (WifiGetOwnAddress (Own) && (CompareMem (Frame.Data, Own, 6) == 0)) {
    Db->Type = PXE_FRAME_TYPE_UNICAST;
  } else if (CompareMem (Frame.Data, mBroadcast, 6) == 0) {
    Db->Type = PXE_FRAME_TYPE_BROADCAST;
  } else if ((Frame.Data[0] & 0x01) != 0) {
    Db->Type = PXE_FRAME_TYPE_MULTICAST;
  } else {
    Db->Type = PXE_FRAME_TYPE_PROMISCUOUS;
  }

  ZeroMem (&Frame, sizeof (Frame));
  Cdb->StatCode = PXE_STATCODE_SUCCESS;
}

/**
  The adapter's ReceiveDataFrame callback.  Drops frames that are not for
  this link (both DS bits, null data, header only, a transmitter other than
  the access point, unprotected traffic other than EAPOL on a network with
  a pairwise cipher), then decrypts or checks protected frames in place.

  @return The length to queue, 0 to drop the frame.
**/
UINT32
EFIAPI
FilterAndProcessNicRawDataPacket (
  IN WIFI_NIC_HANDLE        Nic,
  IN UINT8                  *Frame,
  IN UINT32                 Length,
  IN WIFI_RX_STATUS_RECORD  *Status
  )
{
  UINT16  FrameControl;
  UINT32  HeaderLength;
  BOOLEAN Protected;
  BOOLEAN Decrypted;
  UINT8   PairwiseMode;
  UINT8   Mode;
  UINT8   Own[6];

  if ((Frame == NULL) || (Length < WIFI_DATA_HEADER_LENGTH) || (Length > WIFI_MAX_FRAME_SIZE)) {
    return 0;
  }

  FrameControl = WifiGet16 (Frame);
  HeaderLength = Ieee80211_Header_Length (FrameControl);
  if (((FrameControl & IEEE80211_FCTL_FTYPE) != IEEE80211_FTYPE_DATA) || (Length <= HeaderLength)) {
    return 0;
  }

  if (((FrameControl & 0xFF) >= 0x48) && ((FrameControl & 0xFF) <= 0x4B)) {
    return 0;                                           // null data
  }

  //
  // In a BSS a station's data comes from the distribution system: From DS
  // set, To DS clear.  Any other pair moves the Ethernet addresses to other
  // address fields than the ones the TKIP Michael MIC covers.
  //
  if ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) != IEEE80211_FCTL_FROMDS) {
    return 0;
  }

  //
  // Every frame, unicast or group-addressed, must be sent by the access
  // point of the joined network.
  //
  if ((gWifiConnection.Bss == NULL) || (CompareMem (Frame + 10, gWifiConnection.Bss->Bssid, 6) != 0)) {
    return 0;
  }

  //
  // A chip that decrypts hands the frame over with the protected bit
  // cleared and says so in the receive status; only a frame that came in
  // the clear counts as plaintext.
  //
  Protected    = (BOOLEAN) ((FrameControl & IEEE80211_FCTL_PROTECTED) != 0);
  PairwiseMode = WifiJoinedPairwiseMode ();
  Decrypted    = (BOOLEAN) (!Protected && (Status != NULL) && ((Status->Flags & WIFI_RX_FLAG_DECRYPTED) != 0));
  if (!Protected && !Decrypted && (PairwiseMode != WIFI_CIPHER_MODE_NONE)) {
    if ((Length < HeaderLength + WIFI_LLC_LENGTH) ||
        (Frame[HeaderLength + WIFI_LLC_SNAP_LENGTH] != (UINT8) (WIFI_ETHERTYPE_EAPOL >> 8)) ||
        (Frame[HeaderLength + WIFI_LLC_SNAP_LENGTH + 1] != (UINT8) WIFI_ETHERTYPE_EAPOL))
    {
      return 0;                                         // plaintext on a protected network
    }
  }

  if (Protected) {
    if ((gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED) == 0) {
      return 0;
    }

    Mode   = WifiGetOwnAddress (Own) && (CompareMem (Frame + 4, Own, 6) == 0) ? PairwiseMode : WifiJoinedGroupMode ();
    Length = WifiReceiveProtectedFrame (Frame, Length, PairwiseMode, WifiJoinedGroupMode (), gWifiConnection.KeysInHardware, Status);
    if ((Length == 0) || ((WifiGet16 (Frame) & IEEE80211_FCTL_PROTECTED) != 0)) {
      return 0;                                         // failed, or nothing we could decrypt
    }

    //
    // A checked TKIP frame keeps its Michael MIC behind the payload unless
    // the chip stripped it; it is no part of the data.
    //
    if ((Mode == WIFI_CIPHER_MODE_TKIP) && ((Status == NULL) || ((Status->Flags & WIFI_RX_FLAG_MMIC_STRIPPED) == 0))) {
      if (Length < WIFI_MIC_TRAILER) {
        return 0;
      }

      Length -= WIFI_MIC_TRAILER;
    }

    HeaderLength = Ieee80211_Header_Length (WifiGet16 (Frame));
    if (Length <= HeaderLength) {
      return 0;
    }
  }

  return Length;
}
