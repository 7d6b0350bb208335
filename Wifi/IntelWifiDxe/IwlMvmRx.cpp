/** @file
  The receive side of the runtime image: received MPDUs become entries of
  the station layer's receive rings (or callbacks), with a receive status
  built from the kept receive-PHY information; statistics and the scan
  notifications.

  Every handler reads only inside its packet: an MPDU whose length does
  not fit, or that is shorter than its header, is dropped and its page
  recycled by the transport.
**/
#include "IntelWifiDxeImpl.h"

// Turns receive notifications into entries of the station layer's rings and into callbacks. A PHY
// notification is kept in Mvm->RxPhy, and the MPDUs that follow take their time, channel, signal
// and rate from it, so it has to be handled before them. Each MPDU is bounds-checked, given a
// status record and sorted by frame type into the management, data or EAPOL ring. Success from the
// sorting step means that the ring entry now owns the page; on an error the page stays with the
// transport, or a private copy is freed.
#define IWL_RX_FLAG_DECRYPTED       0x2
#define IWL_RX_FLAG_BAD_FCS         0x20
#define IWL_RX_FLAG_SHORT_PREAMBLE  0x100
#define IWL_RX_FLAG_HT              0x200
#define IWL_RX_FLAG_40MHZ           0x400
#define IWL_RX_FLAG_SHORT_GUARD     0x800
#define IWL_RX_FLAG_GREENFIELD      0x2000
#define IWL_RX_FLAG_AMPDU           0x4000
#define IWL_RX_FLAG_VHT             0x400000
#define IWL_RX_FLAG_LDPC            0x800000
#define IWL_RX_FLAG_VHT_STBC        0x4000000
// The two STBC bits of an HT rate go to bits 26 and 27. The VHT flag 0x4000000 is the value 1 in
// that same field.
#define IWL_RX_STBC_FLAG_SHIFT      26
#define IWL_RX_VHT_80MHZ            0x1     ///< EncodingFlags of VHT frames
#define IWL_RX_VHT_160MHZ           0x2
#define IWL_RX_UNKNOWN_RATE         0xFF
#define IWL_RX_NO_ENERGY            (-256)
#define IWL_RX_EAPOL_ROOM           8       ///< LLC/SNAP and ethertype after the header

#define IWL_WIDTH_40   1
#define IWL_WIDTH_80   2
#define IWL_WIDTH_160  3

// ===========================================================================
// Receive rings
// ===========================================================================

/**
  Management ring: the status copy is made first, so a failed copy leaves
  the ring as it was.
**/
EFI_STATUS
Mgmt_Frame_Enqueue (
  IN UNDI_DEVICE_RECORD           *Device,
  IN UINT32                       Length,
  IN UINT64                       Page,
  IN UINT8                        *Frame,
  IN CONST WIFI_RX_STATUS_RECORD  *Status OPTIONAL
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;
  WIFI_MGMT_QUEUE_ENTRY  *Entry;
  WIFI_RX_STATUS_RECORD  *Copy;
  UINT16                 Tail;

  Queues = Device->RxQueues;
  // The ring is full when the slot after the tail is the head, either across the wrap or directly,
  // as with head 5 and tail 4. Emptiness has its own marker in MgmtHead, so every slot can be
  // used. Head equal to tail means one entry, and whoever takes the last entry must put the marker
  // back.
  if (((Queues->MgmtHead == 0) && (Queues->MgmtTail == WIFI_RX_MGMT_QUEUE_SIZE - 1)) ||
      ((UINT32)Queues->MgmtHead == (UINT32)Queues->MgmtTail + 1))
  {
    return EFI_BAD_BUFFER_SIZE;
  }

  Copy = NULL;
  // The caller's status is a local variable that is gone by the time the entry is read, so the
  // entry gets its own pool copy, which belongs to the entry from then on. Without a status the
  // entry holds NULL, which readers have to expect.
  if (Status != NULL) {
    Copy = (WIFI_RX_STATUS_RECORD *)AllocateTaggedPool (sizeof (*Copy), "Mgmt_Frame_Enqueue");
    if (Copy == NULL) {
      return EFI_BAD_BUFFER_SIZE;
    }

    CopyMem (Copy, Status, sizeof (*Copy));
  }

  if (Queues->MgmtHead == WIFI_RX_MGMT_QUEUE_EMPTY) {
    Tail = 0;
    Queues->MgmtHead = 0;
  } else {
    Tail = (UINT16)((Queues->MgmtTail + 1) % WIFI_RX_MGMT_QUEUE_SIZE);
  }

  Entry         = &Queues->Mgmt[Tail];
  Entry->Frame  = Frame;
  // Only the recorded length is capped; the frame itself is not moved or cut.
  Entry->Length = MIN (Length, (UINT32)WIFI_MAX_FRAME_SIZE);
  Entry->Page   = Page;
  Entry->Status = Copy;
  Queues->MgmtTail = Tail;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
IwlDataFrameEnqueue (
  IN WIFI_RX_QUEUES_RECORD  *Queues,
  IN UINT8                  *Frame,
  IN UINT32                 Length,
  IN UINT64                 Page
  )
{
  WIFI_RX_QUEUE_ENTRY  *Entry;
  UINT16               Write;

  // DataCount alone tells full from empty, so a reader must lower it whenever it advances
  // DataRead. With DataRead 5 and two frames waiting, the next frame goes to slot 7, modulo the
  // ring size.
  if (Queues->DataCount >= WIFI_RX_DATA_QUEUE_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }

  //
  // The write index names the entry stored last; the next entry is the one
  // after the reader's unread ones, so the first frame after any reset goes
  // where the reader starts, whichever reset (the adapter's, which leaves
  // the index before entry 0, or the station layer's, which leaves it at
  // entry 0) emptied the ring.
  //
  Write = (UINT16)((Queues->DataRead + Queues->DataCount) % WIFI_RX_DATA_QUEUE_SIZE);

  Entry         = &Queues->Data[Write];
  Entry->Frame  = Frame;
  Entry->Length = MIN (Length, (UINT32)WIFI_MAX_FRAME_SIZE);
  Entry->Page   = Page;
  Queues->DataWrite = Write;
  Queues->DataCount++;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
IwlEapolFrameEnqueue (
  IN WIFI_RX_QUEUES_RECORD  *Queues,
  IN UINT8                  *Frame,
  IN UINT32                 Length,
  IN UINT64                 Page
  )
{
  WIFI_RX_QUEUE_ENTRY  *Entry;

  if (Queues->EapolCount >= WIFI_RX_EAPOL_QUEUE_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }

  // EapolWrite names the next free slot, unlike DataWrite, which names the last one filled. It is
  // brought into range before use, so a value left past the end can't index outside the ring.
  if (Queues->EapolWrite >= WIFI_RX_EAPOL_QUEUE_SIZE) {
    Queues->EapolWrite = 0;
  }

  Entry         = &Queues->Eapol[Queues->EapolWrite];
  Entry->Frame  = Frame;
  Entry->Length = MIN (Length, (UINT32)WIFI_MAX_FRAME_SIZE);
  Entry->Page   = Page;
  Queues->EapolWrite++;
  if (Queues->EapolWrite >= WIFI_RX_EAPOL_QUEUE_SIZE) {
    Queues->EapolWrite = 0;
  }

  Queues->EapolCount++;
  return EFI_SUCCESS;
}

/**
  Header length of a data frame: 24, 26 with QoS, 30 with QoS and the
  order bit, 6 more with both DS bits.
**/
STATIC
UINT32
IwlDataHeaderLength (
  IN UINT16  FrameControl
  )
{
  UINT32  Length;

  // A QoS frame with one DS bit has 26 bytes, or 30 with the order bit. With both DS bits a fourth
  // address of 6 bytes is present, so the longest result is 36.
  Length = 24;
  if ((FrameControl & IEEE80211_STYPE_QOS_DATA) != 0) {
    Length = ((FrameControl & IEEE80211_FCTL_ORDER) != 0) ? 30 : 26;
  }

  if ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) {
    Length += 6;
  }

  return Length;
}

/**
  Sorts one received frame into the receive rings by its type.  Frame
  holds Length bytes inside its page.
**/
STATIC
EFI_STATUS
IwlSortFrame (
  IN UNDI_DEVICE_RECORD     *Device,
  IN UINT8                  *Frame,
  IN UINT32                 Length,
  IN UINT64                 Page,
  IN WIFI_RX_STATUS_RECORD  *Status
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;
  WIFI_NIC_CALLBACKS     *Callbacks;
  WIFI_BEACON_RECEIVED   Note;
  UINT16                 FrameControl;
  UINT32                 HeaderLength;
  UINT32                 Keep;
  UINT8                  Subtype;

  Queues       = Device->RxQueues;
  Callbacks    = Queues->Callbacks;
  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));
  Subtype      = (UINT8)(Frame[0] & 0xF0);
  switch (FrameControl & IEEE80211_FCTL_FTYPE) {
    case IEEE80211_FTYPE_DATA:
      HeaderLength = IwlDataHeaderLength (FrameControl);
      // The ethertype test below reads up to HeaderLength + 7, so a frame too short for that is
      // refused here. Data frames are also refused while no receive callback is registered.
      if ((Length < HeaderLength + IWL_RX_EAPOL_ROOM) || (Callbacks == NULL) || (Callbacks->ReceiveDataFrame == NULL)) {
        return EFI_INVALID_PARAMETER;
      }

      // The callback decides how many bytes are kept, and 0 drops the frame. Its answer is limited
      // to Length so that an entry can't claim more than was received.
      Keep = Callbacks->ReceiveDataFrame (Device, Frame, Length, Status);
      if (Keep == 0) {
        return EFI_BAD_BUFFER_SIZE;
      }

      Keep = MIN (Keep, Length);
      // The ethertype follows six bytes of LLC/SNAP, and 0x888E is EAPOL. For a 26-byte header it
      // sits at bytes 32 and 33. It is read after the callback, at the offset computed before it,
      // so the callback must leave the header and LLC/SNAP in place.
      if ((Keep >= HeaderLength + IWL_RX_EAPOL_ROOM) && (Frame[HeaderLength + 6] == 0x88) && (Frame[HeaderLength + 7] == 0x8E)) {
        return IwlEapolFrameEnqueue (Queues, Frame, Keep, Page);
      }

      return IwlDataFrameEnqueue (Queues, Frame, Keep, Page);

    case IEEE80211_FTYPE_MGMT:
      //
      // (Re)association responses, disassociation, authentication,
      // deauthentication and action frames: queued without status.
      //
      if ((Subtype == 0x10) || (Subtype == 0x30) || ((Subtype >= 0xA0) && (Subtype <= 0xE0))) {
        return Mgmt_Frame_Enqueue (Device, Length, Page, Frame, NULL);
      }

      if ((Subtype == 0x50) || (Subtype == 0x80)) {
        Note = NULL;
        if (Callbacks != NULL) {
          Note = (Subtype == 0x80) ? Callbacks->BeaconReceived : Callbacks->ProbeResponseReceived;
        }

        // A negative answer from the beacon or probe response callback drops the frame. Without a
        // callback the frame is queued all the same, here with its status.
        if ((Note != NULL) && (Note (Device, Frame) < 0)) {
          return EFI_INVALID_PARAMETER;
        }

        return Mgmt_Frame_Enqueue (Device, Length, Page, Frame, Status);
      }

      return EFI_INVALID_PARAMETER;

    default:
      return EFI_INVALID_PARAMETER;
  }
}

// ===========================================================================
// Receive status
// ===========================================================================

STATIC
INT32
IwlEnergy (
  IN UINT8  Value
  )
{
  // The chip reports energy as a positive magnitude, so 45 becomes -45. Zero means no reading and
  // becomes -256, below any real value, so the maximum of two chains ignores a silent one.
  return (Value == 0) ? IWL_RX_NO_ENERGY : -(INT32)Value;
}

STATIC
INT8
IwlSignal8 (
  IN INT32  Value
  )
{
  // Clamping matters for the -256 of a silent chain: a plain cast to INT8 would turn it into 0,
  // the strongest signal, where the clamp gives -128.
  return (INT8)((Value < -128) ? -128 : ((Value > 127) ? 127 : Value));
}

STATIC
VOID
IwlRxSignal (
  IN  IWL_MVM_RECORD         *Mvm,
  OUT WIFI_RX_STATUS_RECORD  *Status
  )
{
  CONST IWL_RX_PHY_INFO  *Phy;
  INT32                  ChainA;
  INT32                  ChainB;
  INT32                  ChainC;

  Phy = &Mvm->RxPhy;
  if ((Mvm->Fw->Capabilities.Flags & BIT8) != 0) {
    ChainA = IwlEnergy ((UINT8)Phy->EnergyWord);
    ChainB = IwlEnergy ((UINT8)(Phy->EnergyWord >> 8));
    ChainC = IwlEnergy ((UINT8)(Phy->EnergyWord >> 16));
    Status->ChainSignal[2] = IwlSignal8 (ChainC);
  } else {
    // Without direct energies the level is RSSI minus gain minus 50, so an RSSI of 40 with a gain
    // of 30 gives -40. Chain B has its RSSI in bits 16 to 23 and its gain in bits 7 to 13.
    // ChainSignal[2] is not written on this path and keeps the caller's zero.
    ChainA = (INT32)(Phy->RssiWord & 0xFF) - (INT32)(Phy->AgcWord & 0x7F) - 50;
    ChainB = (INT32)((Phy->RssiWord >> 16) & 0xFF) - (INT32)((Phy->AgcWord >> 7) & 0x7F) - 50;
  }

  Status->ChainSignal[0] = IwlSignal8 (ChainA);
  Status->ChainSignal[1] = IwlSignal8 (ChainB);
  Status->Signal         = IwlSignal8 (MAX (ChainA, ChainB));
}

STATIC
VOID
IwlRxRate (
  IN  UINT32                 Rate,
  IN  UINT32                 Band,
  OUT WIFI_RX_STATUS_RECORD  *Status
  )
{
  UINT32  Width;
  UINT32  Index;
  UINT32  First;

  // Flags are only added here, so the caller must pass a zeroed status. The 40 MHz width is a flag
  // for all formats, while 80 and 160 MHz are recorded in EncodingFlags for VHT frames.
  Width = (Rate >> IWL_RATE_WIDTH_SHIFT) & 0x3;
  if (Width == IWL_WIDTH_40) {
    Status->Flags |= IWL_RX_FLAG_40MHZ;
  }

  if ((Rate & IWL_RATE_SHORT_GUARD) != 0) {
    Status->Flags |= IWL_RX_FLAG_SHORT_GUARD;
  }

  if ((Rate & IWL_RATE_GREENFIELD) != 0) {
    Status->Flags |= IWL_RX_FLAG_GREENFIELD;
  }

  if ((Rate & IWL_RATE_LDPC) != 0) {
    Status->Flags |= IWL_RX_FLAG_LDPC;
  }

  if ((Rate & IWL_RATE_HT) != 0) {
    Status->RateIndex = (UINT8)(Rate & 0x3F);
    Status->Flags    |= IWL_RX_FLAG_HT | (((Rate >> IWL_RATE_STBC_SHIFT) & 0x3) << IWL_RX_STBC_FLAG_SHIFT);
    return;
  }

  if ((Rate & IWL_RATE_VHT) != 0) {
    // Bits 4 and 5 hold the stream count minus one and the low four bits the rate index. A low
    // byte of 0x19 means two streams at index 9.
    Status->SpatialStreams = (UINT8)(((Rate >> 4) & 0x3) + 1);
    Status->RateIndex      = (UINT8)(Rate & 0xF);
    Status->Flags         |= IWL_RX_FLAG_VHT;
    if ((Rate & BIT17) != 0) {
      Status->Flags |= IWL_RX_FLAG_VHT_STBC;
    }

    if (Width == IWL_WIDTH_80) {
      Status->EncodingFlags = IWL_RX_VHT_80MHZ;
    } else if (Width == IWL_WIDTH_160) {
      Status->EncodingFlags = IWL_RX_VHT_160MHZ;
    }

    return;
  }

  // The table begins with four CCK rates, which do not exist at 5 GHz. There the search starts at
  // entry 4 and the index counts from it, so table entry 4 is index 4 at 2.4 GHz and index 0 at 5
  // GHz. A code that is not found leaves IWL_RX_UNKNOWN_RATE.
  First             = (Band == WIFI_BAND_2GHZ) ? 0 : 4;
  Status->RateIndex = IWL_RX_UNKNOWN_RATE;
  for (Index = First; Index < ARRAY_SIZE (gIwlPlcpRates); Index++) {
    if (gIwlPlcpRates[Index] == (INT32)(Rate & 0xFF)) {
      Status->RateIndex = (UINT8)(Index - First);
      break;
    }
  }
}

/**
  The decryption checks of a protected frame by the cipher the chip
  reports.  FALSE drops the frame; Decrypted tells that a check passed.
**/
STATIC
BOOLEAN
IwlRxDecryptionOk (
  IN  UINT32   RxStatus,
  OUT BOOLEAN  *Decrypted
  )
{
  *Decrypted = FALSE;
  switch ((RxStatus >> IWL_RX_STATUS_CIPHER_SHIFT) & IWL_RX_STATUS_CIPHER_MASK) {
    case IWL_RX_CIPHER_CCM:
    case IWL_RX_CIPHER_EXT:
      *Decrypted = (BOOLEAN)((RxStatus & IWL_RX_STATUS_MIC_OK) != 0);
      return *Decrypted;
    case IWL_RX_CIPHER_WEP:
      *Decrypted = (BOOLEAN)((RxStatus & IWL_RX_STATUS_ICV_OK) != 0);
      return *Decrypted;
    case IWL_RX_CIPHER_TKIP:
      // Without a valid TTAK the chip has not decrypted the frame. It is kept but not marked as
      // decrypted, as happens with ciphers that have no case here. A failed MIC or ICV check, in
      // contrast, drops the frame.
      if ((RxStatus & IWL_RX_STATUS_TTAK_OK) == 0) {
        return TRUE;
      }

      *Decrypted = (BOOLEAN)((RxStatus & IWL_RX_STATUS_ICV_OK) != 0);
      return *Decrypted;
    default:
      return TRUE;
  }
}

// ===========================================================================
// Receive handlers
// ===========================================================================

/**
  A received MPDU.  The first frame a receiver keeps takes the receive page
  with it; a later frame of the same page (the chip packs several into one
  page under load) is copied into a page of its own, so every queue entry
  owns the page it returns.
**/
STATIC
INT32
IwlRxMpduFrame (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN BOOLEAN               PageShared
  )
{
  IWL_RX_PACKET_HEADER   *Header;
  WIFI_RX_STATUS_RECORD  Status;
  CONST IWL_RX_PHY_INFO  *Phy;
  UINT8                  *Data;
  UINT8                  *Frame;
  UINT32                 Available;
  UINT32                 Length;
  UINT32                 RxStatus;
  UINT16                 FrameControl;
  BOOLEAN                Decrypted;
  UINT64                 Copy;

  Header = IwlPacketHeader (Packet);
  if ((Header == NULL) || (gIwlDevice == NULL) || (gIwlDevice->RxQueues == NULL)) {
    return 0;
  }

  //
  // The MPDU, its status word behind it and the 802.11 header must lie
  // inside the packet.
  //
  Available = IwlPacketPayloadLength (Packet);
  Data      = (UINT8 *)(Header + 1);
  if (Available < IWL_RX_MPDU_FRAME_OFFSET) {
    return 0;
  }

  Length = ReadUnaligned16 ((UINT16 *)Data);
  // The sum is made in 64 bits and includes the status word behind the frame, so a length of 100
  // needs the frame offset plus 104 bytes. The minimum of 24 covers the basic 802.11 header.
  if ((Length < 24) || ((UINT64)IWL_RX_MPDU_FRAME_OFFSET + Length + sizeof (UINT32) > Available)) {
    return 0;
  }

  Frame        = Data + IWL_RX_MPDU_FRAME_OFFSET;
  RxStatus     = ReadUnaligned32 ((UINT32 *)(Frame + Length));
  FrameControl = (UINT16)(Frame[0] | (Frame[1] << 8));

  ZeroMem (&Status, sizeof (Status));
  if ((FrameControl & IEEE80211_FCTL_PROTECTED) != 0) {
    if (!IwlRxDecryptionOk (RxStatus, &Decrypted)) {
      return 0;
    }

    if (Decrypted) {
      Status.Flags |= IWL_RX_FLAG_DECRYPTED;
    }
  }

  // A CRC error or an overrun does not drop the frame here. It is flagged, and the receiver of the
  // status decides.
  if (((RxStatus & IWL_RX_STATUS_CRC_OK) == 0) || ((RxStatus & IWL_RX_STATUS_NO_OVERRUN) == 0)) {
    Status.Flags |= IWL_RX_FLAG_BAD_FCS;
  }

  Phy                    = &Mvm->RxPhy;
  Status.MacTimestamp    = Phy->Timestamp;
  Status.DeviceTimestamp = Phy->SystemTimestamp;
  Status.Band            = (UINT8)(((Phy->PhyFlags & IWL_RX_PHY_FLAG_BAND_24) != 0) ? WIFI_BAND_2GHZ : WIFI_BAND_5GHZ);
  Status.Frequency       = (UINT16)Ieee80211_Channel_To_Frequency (Phy->Channel, Status.Band);
  Status.ChainMask       = (UINT8)((Phy->PhyFlags & IWL_RX_PHY_FLAG_ANTENNA_MASK) >> IWL_RX_PHY_FLAG_ANTENNA_SHIFT);
  IwlRxSignal (Mvm, &Status);
  if ((Phy->PhyFlags & IWL_RX_PHY_FLAG_SHORT_PREAMBLE) != 0) {
    Status.Flags |= IWL_RX_FLAG_SHORT_PREAMBLE;
  }

  if ((Phy->PhyFlags & IWL_RX_PHY_FLAG_AMPDU) != 0) {
    Status.Flags         |= IWL_RX_FLAG_AMPDU;
    // RxPhyCount rises with each PHY notification, so frames of one aggregate that share a
    // notification carry the same reference.
    Status.AmpduReference = Mvm->RxPhyCount;
  }

  IwlRxRate (Phy->RateWord, Status.Band, &Status);

  if (!PageShared) {
    // PageTaken tells the transport that the page now belongs to a ring entry. It is set only when
    // the frame was queued; otherwise the page stays with the transport.
    if (!EFI_ERROR (IwlSortFrame (gIwlDevice, Frame, Length, (UINT64)(UINTN)Packet->Page, &Status))) {
      Packet->PageTaken = 1;
    }

    return 0;
  }

  if (EFI_ERROR (AllocateMemPoolPages (&Copy, 1))) {
    return 0;
  }

  CopyMem ((VOID *)(UINTN)Copy, Frame, Length);
  // The copy starts at the beginning of its page, so the frame and page addresses are the same. If
  // no ring took it, nobody else knows the page and it must be freed here.
  if (EFI_ERROR (IwlSortFrame (gIwlDevice, (UINT8 *)(UINTN)Copy, Length, Copy, &Status))) {
    FreeMemPoolPages (Copy, 1);
  }

  return 0;
}

INT32
IwlRxMpdu (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  return IwlRxMpduFrame (Mvm, Packet, FALSE);
}

// For packets whose page an earlier frame has already taken. Using IwlRxMpdu there would let two
// ring entries return the same page.
INT32
IwlRxMpduInTakenPage (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet
  )
{
  return IwlRxMpduFrame (Mvm, Packet, TRUE);
}

INT32
IwlRxPhyInfo (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  IWL_RX_PACKET_HEADER  *Header;

  Header = IwlPacketHeader (Packet);
  if ((Header == NULL) || (IwlPacketPayloadLength (Packet) < sizeof (IWL_RX_PHY_INFO))) {
    return 0;
  }

  // The record replaces the previous one and applies to all MPDUs up to the next notification. A
  // packet too short for the whole record leaves the old one, and the count, unchanged.
  CopyMem (&Mvm->RxPhy, Header + 1, sizeof (IWL_RX_PHY_INFO));
  Mvm->RxPhyCount++;
  return 0;
}

INT32
IwlRxStatistics (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  IWL_RX_PACKET_HEADER  *Header;
  UINT8                 *Data;
  UINT32                Word;

  Header = IwlPacketHeader (Packet);
  if ((Header == NULL) || (IwlPacketPayloadLength (Packet) < IWL_STATISTICS_WORD_OFFSET + sizeof (UINT32))) {
    return 0;
  }

  Data = (UINT8 *)(Header + 1);
  Word = ReadUnaligned32 ((UINT32 *)(Data + IWL_STATISTICS_WORD_OFFSET));
  if (Word != Mvm->StatisticsWord) {
    Mvm->StatisticsWord = Word;
  }

  CopyMem (Mvm->Statistics, Data + IWL_STATISTICS_BLOCK_OFFSET, IWL_STATISTICS_BLOCK_SIZE);
  return 0;
}

STATIC
VOID
IwlScanCompleted (
  VOID
  )
{
  // Any link of this chain may be absent, for instance before the station layer has registered its
  // callbacks. The completion is then dropped without an error.
  if ((gIwlDevice != NULL) && (gIwlDevice->RxQueues != NULL) && (gIwlDevice->RxQueues->Callbacks != NULL) &&
      (gIwlDevice->RxQueues->Callbacks->ScanCompleted != NULL))
  {
    gIwlDevice->RxQueues->Callbacks->ScanCompleted ();
  }
}

INT32
IwlRxScanComplete (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  // The callback runs while ScanState is still 1. The state goes back to 0 afterwards, and only
  // from 1, so any other value is left as it is.
  IwlScanCompleted ();
  if (Mvm->ScanState == 1) {
    Mvm->ScanState = 0;
  }

  return 0;
}

INT32
IwlRxScanOffloadComplete (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  // The same callback reports the end of an offloaded scan, but ScanState is not changed here.
  IwlScanCompleted ();
  return 0;
}
