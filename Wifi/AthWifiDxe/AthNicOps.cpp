/** @file
  The adapter's WIFI_NIC_OPS: argument checks, the widening of the chip
  code's error numbers, the hardware description, Transmit, and the frame
  buffers the adapter moves frames in.
**/
#include "AthWifiDxeImpl.h"

// Carries the station's requests to the chip code. A typical operation tests its pointers, calls
// an Ath10kMac function on the global gAth10kAdapter and has Ath10kWiden turn the integer result
// into an EFI_STATUS. The Nic handle does not select an adapter, so the global must be set first.
// Transmit does more: it rewrites the 802.11 header in place, picks a mode and hands the record to
// ath10k_htt_tx. A frame buffer is a record plus one page, in which Data and Length mark a window
// that push and pull change. Push borrows this single static area, so two pushes must not overlap
// in time.
STATIC UINT8  mAth10kPushScratch[ATH10K_PUSH_SCRATCH_SIZE];

// ===========================================================================
// Frame buffers
// ===========================================================================

ATH10K_BUFFER_RECORD *
dev_alloc_skb_buffer (
  IN CONST CHAR8  *Tag
  )
{
  // The caller owns the result and gives it back through Ath10kFreeBuffer. Either both the record
  // and its page exist or NULL comes back, because a failed page allocation frees the record
  // again. A new buffer has Length 0 and Data equal to Head.
  ATH10K_BUFFER_RECORD  *Buffer;
  UINT64                Page;

  Buffer = (ATH10K_BUFFER_RECORD *)AllocateTaggedPool (sizeof (ATH10K_BUFFER_RECORD), Tag);
  if (Buffer == NULL) {
    return NULL;
  }

  ZeroMem (Buffer, sizeof (*Buffer));
  if (EFI_ERROR (AllocateMemPoolPages (&Page, 1))) {
    FreeTaggedPool (Buffer, Tag, __LINE__);
    return NULL;
  }

  ZeroMem ((VOID *)(UINTN)Page, ATH10K_PAGE_SIZE);
  Buffer->Head = (UINT8 *)(UINTN)Page;
  Buffer->Data = Buffer->Head;
  return Buffer;
}

VOID
Ath10kFreeBuffer (
  IN ATH10K_BUFFER_RECORD  *Buffer,
  IN CONST CHAR8           *Tag
  )
{
  // The page is found through Head, since Data may have been moved by a pull and no longer be the
  // page address. A record without a page is accepted, a NULL record is not.
  if (Buffer->Head != NULL) {
    FreeMemPoolPages ((UINT64)(UINTN)Buffer->Head, 1);
  }

  FreeTaggedPool (Buffer, Tag, __LINE__);
}

/**
  Makes room for an n-byte header in front of the data: the data moves n
  bytes towards the end of the page, the data pointer stays, the length
  grows by n.  Data that would not fit the page is left as it is.
**/
VOID
Ath10kBufferPush (
  IN ATH10K_BUFFER_RECORD  *Buffer,
  IN UINT32                Bytes
  )
{
  // Offset counts the bytes already pulled off the front. They still take up page space, because a
  // push does not move Data back. Pulling 8 from 100 bytes leaves 92 at Head + 8; pushing 8 then
  // puts these 92 at Head + 16 with Length 100.
  UINTN  Offset = (UINTN)(Buffer->Data - Buffer->Head);

  if ((Buffer->Length > ATH10K_PUSH_SCRATCH_SIZE) || (Offset + Buffer->Length + Bytes > ATH10K_PAGE_SIZE)) {
    return;
  }

  // The data goes through the scratch area because the next step zeroes its old place together
  // with the new header room. The header bytes therefore read as zero until the caller fills them.
  CopyMem (mAth10kPushScratch, Buffer->Data, Buffer->Length);
  ZeroMem (Buffer->Data, Buffer->Length + Bytes);
  CopyMem (Buffer->Data + Bytes, mAth10kPushScratch, Buffer->Length);
  Buffer->Length += Bytes;
}

VOID
Ath10kBufferPull (
  IN ATH10K_BUFFER_RECORD  *Buffer,
  IN UINT32                Bytes
  )
{
  // Asking for more than the buffer holds changes nothing and is not reported, so a caller that
  // must know compares Length itself. Pulling exactly Length bytes is allowed and leaves an empty
  // buffer.
  if (Bytes > Buffer->Length) {
    return;
  }

  Buffer->Data   += Bytes;
  Buffer->Length -= Bytes;
}

// ===========================================================================
// Operations
// ===========================================================================

STATIC
EFI_STATUS
Ath10kWiden (
  IN INT32  Result
  )
{
  return (Result == 0) ? EFI_SUCCESS : ATH10K_STATUS (Result);
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicStartScan (
  IN WIFI_NIC_HANDLE           Nic,
  IN WIFI_SCAN_REQUEST_RECORD  *Request
  )
{
  if (Request == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return Ath10kWiden (Ath10kMacStartScan (gAth10kAdapter, Request));
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicGetMacAddress (
  IN  WIFI_NIC_HANDLE  Nic,
  OUT UINT8            Mac[6]
  )
{
  if (Mac == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // A caller may pass the adapter's own address field; there is then nothing to copy.
  if (Mac != gAth10kAdapter->MacAddress) {
    CopyMem (Mac, gAth10kAdapter->MacAddress, 6);
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicAddInterface (
  IN WIFI_NIC_HANDLE  Nic,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  if (Vif == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return Ath10kWiden (Ath10kMacAddInterface (gAth10kAdapter, Vif));
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicBssInfoChanged (
  IN WIFI_NIC_HANDLE       Nic,
  IN WIFI_VIF_RECORD       *Vif,
  IN WIFI_BSS_CONF_RECORD  *BssConf,
  IN UINT32                ChangeMask
  )
{
  if ((Nic == NULL) || (Vif == NULL) || (BssConf == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Association is the one change handled here. Any other bits in the mask are accepted without
  // effect, so a call that carries none of interest still succeeds.
  if ((ChangeMask & WIFI_BSS_CHANGED_ASSOC) == 0) {
    return EFI_SUCCESS;
  }

  //
  // A failed association is reported, so the station abandons the join;
  // leaving always succeeds.
  //
  if (BssConf->Assoc) {
    return Ath10kWiden (Ath10kMacBssAssoc (gAth10kAdapter, Vif, BssConf));
  }

  Ath10kMacBssDisassoc (gAth10kAdapter, Vif);
  return EFI_SUCCESS;
}

/**
  Sends one frame that the station built.  The request has the layout of
  the adapter's buffer records; its control area receives the TID, the
  virtual device, the transmit mode and the protected flag.
**/
STATIC
EFI_STATUS
EFIAPI
Ath10kNicTransmit (
  IN WIFI_NIC_HANDLE         Nic,
  IN WIFI_STA_RECORD         *Station,
  IN WIFI_TX_REQUEST_RECORD  *Request
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = gAth10kAdapter;
  ATH10K_BUFFER_RECORD   *Buffer;
  UINT8                  *Frame;
  UINT16                 FrameControl;
  UINT16                 SequenceControl;
  BOOLEAN                Management;
  BOOLEAN                QosData;
  BOOLEAN                NullData;
  CONST UINT8            *Destination;
  UINT32                 Mode;
  UINT32                 QosOffset;

  if ((Station == NULL) || (Request == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The request is used in place as a buffer record, so the two layouts must stay in step, and
  // changes to Length and to the header bytes are visible to the caller. Both off-channel fields
  // are reset because a record may be sent more than once.
  Buffer                      = (ATH10K_BUFFER_RECORD *)Request;
  Buffer->OffChannelFrequency = 0;
  Buffer->NoEncryption        = 0;
  Frame                       = Buffer->Data;
  // 24 bytes is the header with three addresses and the sequence control. The fixed offsets used
  // below, up to Frame[23], rely on this check.
  if ((Frame == NULL) || (Buffer->Length < 24)) {
    return EFI_INVALID_PARAMETER;
  }

  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));
  Management   = (FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_MGMT;
  // The mask tests the data type together with the QoS subtype bit, so 0x88 (QoS data) and 0xC8
  // (QoS null) both match, while 0x48 (plain null) gives 0x08 and does not.
  QosData      = (FrameControl & 0x8C) == 0x88;
  NullData     = ((FrameControl & 0xFC) == 0x48) || ((FrameControl & 0xFC) == 0xC8);

  //
  // TID: 17 for management, the QoS control's for QoS data to a unicast
  // destination, 16 otherwise.
  //
  Buffer->Tid = 16;
  if (Management) {
    Buffer->Tid = 17;
  } else if (QosData) {
    // With the to-DS bit set, address 1 names the access point and the final destination is
    // address 3 at offset 16. Otherwise address 1 at offset 4 is the destination.
    Destination = ((FrameControl & IEEE80211_FCTL_TODS) != 0) ? Frame + 16 : Frame + 4;
    if (Destination[0] != 0x01) {
      // A frame with both DS bits set carries a fourth address of 6 bytes, which moves the QoS
      // control from offset 24 to 30. The length test keeps the read inside the frame; a frame
      // that ends earlier stays at TID 16.
      QosOffset = ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ? 30 : 24;
      if (Buffer->Length > QosOffset) {
        Buffer->Tid = Frame[QosOffset] & 0x0F;
      }
    }
  }

  Buffer->VdevId = (Request->Vif != NULL) ? (UINT8)Adapter->VdevId : 0;

  // The order of these tests matters: management frames are taken out first, then null frames for
  // an HTT below 3 without feature bit 2. Ethernet mode needs a data frame whose 0x40 (no data)
  // bit is clear and a TDLS station; what is left goes as native Wi-Fi.
  if (Management || (NullData && (Adapter->HttMajor < 3) && ((Adapter->FeatureBits & BIT2) == 0))) {
    Mode = ATH10K_TX_MODE_MGMT;
  } else if (((FrameControl & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_DATA) && ((FrameControl & 0x40) == 0) && Station->Tdls) {
    Mode = ATH10K_TX_MODE_ETHERNET;
  } else {
    Mode = ATH10K_TX_MODE_NATIVE_WIFI;
  }

  Buffer->TxMode      = Mode;
  Buffer->IsProtected = (UINT8)((FrameControl & IEEE80211_FCTL_PROTECTED) != 0);

  if (Mode == ATH10K_TX_MODE_ETHERNET) {
    Ath10kWifiToEthernet (Adapter, Buffer);
  } else {
    // QosData still describes the frame as it arrived. A QoS null frame loses the TID taken from
    // its QoS control and goes back to 16.
    if (QosData) {
      if ((FrameControl & 0xFC) == 0xC8) {
        Buffer->Tid = 16;
      }

      //
      // Native Wi-Fi and management frames go without QoS: the subtype bit
      // and the QoS control field behind the addresses both leave, so the
      // frame stays well-formed.
      //
      FrameControl &= 0xFF7F;
      Frame[0]      = (UINT8)FrameControl;
      Frame[1]      = (UINT8)(FrameControl >> 8);
      QosOffset     = ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ? 30 : 24;
      // A frame of 100 bytes with three addresses has bytes 26 to 99 moved down to 24 and becomes
      // 98 long. The regions overlap, which CopyMem allows. At exactly 26 bytes nothing is moved
      // and only the length shrinks.
      if (Buffer->Length >= QosOffset + 2) {
        CopyMem (Frame + QosOffset, Frame + QosOffset + 2, Buffer->Length - QosOffset - 2);
        Buffer->Length -= 2;
      }
    }

    // The low 4 bits of the sequence control are the fragment number and stay the frame's own; the
    // upper 12 are the sequence number, hence the step of 0x10. From a counter of 0, a frame with
    // both flags gets 0x1010, and a later one without the next flag repeats 0x1010. Ethernet mode
    // skips this, as its 802.11 header has been converted.
    if ((Buffer->TxFlags & ATH10K_TX_FLAG_ASSIGN_SEQ) != 0) {
      if (Adapter->TxSequence == 0) {
        Adapter->TxSequence = 0x1000;
      }

      if ((Buffer->TxFlags & ATH10K_TX_FLAG_NEXT_SEQ) != 0) {
        Adapter->TxSequence = (UINT16)(Adapter->TxSequence + 0x10);
      }

      SequenceControl = (UINT16)((Frame[22] | (Frame[23] << 8)) & 0x000F);
      SequenceControl = (UINT16)(SequenceControl | Adapter->TxSequence);
      Frame[22]       = (UINT8)SequenceControl;
      Frame[23]       = (UINT8)(SequenceControl >> 8);
    }
  }

  if ((Buffer->TxFlags & ATH10K_TX_FLAG_OFF_CHANNEL) != 0) {
    Buffer->OffChannelFrequency = 0;
    Buffer->VdevId              = 0;
    if ((Adapter->HttMajor < 3) || (Adapter->HttMinor < 4)) {
      Buffer->NoEncryption = 1;
      return EFI_UNSUPPORTED;
    }
  }

  //
  // A firmware whose HTT is too old for the frame cannot carry it: the
  // caller learns that it was not sent.
  //
  if ((Mode == ATH10K_TX_MODE_MGMT) && (Adapter->HttMajor < 3)) {
    return EFI_UNSUPPORTED;
  }

  // Unlike the other operations this one does not widen the error number: whatever ath10k_htt_tx
  // reports becomes EFI_OUT_OF_RESOURCES.
  return (ath10k_htt_tx (Adapter, Mode, Buffer) == 0) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

/**
  Copies the adapter's hardware description into the caller's records,
  keeping the caller's own PHY and band pointers.
**/
STATIC
EFI_STATUS
EFIAPI
Ath10kNicGetHardwareInfo (
  IN WIFI_NIC_HANDLE  Nic,
  IN WIFI_HW_RECORD   *Hw
  )
{
  WIFI_HW_RECORD   *Own = gAth10kAdapter->Hw;
  WIFI_PHY_RECORD  *Phy;
  WIFI_BAND_RECORD *Bands[WIFI_NUM_BANDS];
  UINTN            Band;

  if ((Hw == NULL) || (Hw->Phy == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Both structure copies overwrite pointers that belong to the caller, so these are saved before
  // each copy and put back after it. Without that the caller would end up holding the adapter's
  // own PHY and bands.
  Phy = Hw->Phy;
  CopyMem (Hw, Own, sizeof (*Hw));
  Hw->Phy = Phy;
  CopyMem (Bands, Phy->Bands, sizeof (Bands));
  CopyMem (Phy, Own->Phy, sizeof (*Phy));
  CopyMem (Phy->Bands, Bands, sizeof (Bands));
  // The caller has to supply a record for each band, since the contents are copied into its
  // memory.
  for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    if (Bands[Band] == NULL) {
      return EFI_INVALID_PARAMETER;
    }

    CopyMem (Bands[Band], Own->Phy->Bands[Band], sizeof (WIFI_BAND_RECORD));
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicAssignChannelContext (
  IN WIFI_NIC_HANDLE      Nic,
  IN WIFI_VIF_RECORD      *Vif,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  if ((Vif == NULL) || (Context == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  return Ath10kWiden (Ath10kMacAssignChannel (gAth10kAdapter, Vif, Context));
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicStationStateChange (
  IN WIFI_NIC_HANDLE  Nic,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           OldState,
  IN UINT32           NewState
  )
{
  if ((Vif == NULL) || (Station == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Each state change blocks for 100 ms before the chip code is called; the argument checks come
  // first, so a refused call does not wait.
  gBS->Stall (100000);
  return Ath10kWiden (Ath10kMacStationState (gAth10kAdapter, Vif, Station, OldState, NewState));
}

//
// Operations the firmware needs no work for.
//
STATIC EFI_STATUS EFIAPI Ath10kNicAddChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Context) { return EFI_SUCCESS; }
STATIC EFI_STATUS EFIAPI Ath10kNicPrepareAuthentication (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif) { return EFI_SUCCESS; }
STATIC EFI_STATUS EFIAPI Ath10kNicRemoveChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Context) { return EFI_SUCCESS; }
STATIC EFI_STATUS EFIAPI Ath10kNicChangeChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Context, UINT32 ChangeMask) { return EFI_SUCCESS; }

STATIC
EFI_STATUS
EFIAPI
Ath10kNicUpdateTkipKey (
  IN  WIFI_NIC_HANDLE  Nic,
  IN  WIFI_VIF_RECORD  *Vif,
  IN  WIFI_KEY_RECORD  *Key,
  IN  WIFI_STA_RECORD  *Station,
  IN  UINT32           Iv32,
  OUT UINT16           *Phase1Key
  )
{
  WifiEmptyFunction ();
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicSetKey (
  IN WIFI_NIC_HANDLE  Nic,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           Command,
  IN WIFI_KEY_RECORD  *Key
  )
{
  // A station is required for every key, group keys included.
  if ((Vif == NULL) || (Station == NULL) || (Key == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  return Ath10kWiden (Ath10kMacSetKey (gAth10kAdapter, Vif, Station, Command, Key));
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicUnassignChannelContext (
  IN WIFI_NIC_HANDLE      Nic,
  IN WIFI_VIF_RECORD      *Vif,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  // The channel context is neither checked nor passed on: the chip code releases the channel by
  // interface alone, so a NULL context is accepted.
  if (Vif == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return Ath10kWiden (Ath10kMacUnassignChannel (gAth10kAdapter, Vif));
}

STATIC
EFI_STATUS
EFIAPI
Ath10kNicRemoveInterface (
  IN WIFI_NIC_HANDLE  Nic,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  if (Vif == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return Ath10kWiden (Ath10kMacRemoveInterface (gAth10kAdapter, Vif));
}

STATIC
UINT32
EFIAPI
Ath10kNicGetChannelCount (
  IN WIFI_NIC_HANDLE  Nic
  )
{
  // Both bands must be present in the adapter's PHY record, because their pointers are followed
  // without a test.
  WIFI_PHY_RECORD  *Phy = gAth10kAdapter->Hw->Phy;

  return (UINT32)(Phy->Bands[WIFI_BAND_2GHZ]->ChannelCount + Phy->Bands[WIFI_BAND_5GHZ]->ChannelCount);
}

// The entries are matched by position, so their order must follow the members of WIFI_NIC_OPS; two
// neighbours with the same signature could be swapped without a compile error.
WIFI_NIC_OPS  gAth10kNicOps = {
  Ath10kNicStartScan,
  Ath10kNicGetMacAddress,
  Ath10kNicAddInterface,
  Ath10kNicBssInfoChanged,
  Ath10kNicTransmit,
  Ath10kNicGetHardwareInfo,
  Ath10kNicAssignChannelContext,
  Ath10kNicStationStateChange,
  Ath10kNicAddChannelContext,
  Ath10kNicPrepareAuthentication,
  Ath10kNicSetKey,
  Ath10kNicUpdateTkipKey,
  Ath10kNicUnassignChannelContext,
  Ath10kNicRemoveInterface,
  Ath10kNicRemoveChannelContext,
  Ath10kNicChangeChannelContext,
  WifiNicSetCallbacks,
  Mgmt_Frame_Dequeue,
  Ath10kNicGetChannelCount,
};
