/** @file
  Joining and leaving: choosing the access point of the requested SSID,
  preparing the Supplicant and the adapter, authentication, association,
  deauthentication and disassociation frames, the replies, and the clean-up
  of a leave or a time-out.
**/
#include "WifiScanJoin.h"
#include <Protocol/EapConfiguration.h>
#include "WifiDataPathImpl.h"

// The longest frame SendMgmtFrame builds is an association request: 28 fixed bytes, 34 for a
// 32-byte SSID, 10 and 9 for 15 rates, 28 for HT, 14 for VHT and 24 for the vendor element make
// 147. AppendElement and the other append helpers do not check for room, so a new element has to
// be counted against this size.
#define WIFI_MGMT_FRAME_BUFFER  256

// Set by PrepareJoin once the adapter has accepted the station, cleared by RemoveFromAdapter when
// the adapter lets it go and by WifiNicRestarted. It says whether there is a station to take out.
STATIC BOOLEAN                mStationExists;     ///< the adapter holds the access point as a station
// Points into the scan cache and owns nothing. InitiateAuthentication compares it with the entries
// it walks and does not dereference it, so an entry that has left the cache simply matches
// nothing.
STATIC WIFI_SCAN_CACHE_ENTRY  *mNextCandidate;    ///< chosen by ConnectToNextCandidate

// AppendSuites puts one of these prefixes before each suite type: mRsnOui inside an RSN element,
// mWpaOui inside the vendor element.
STATIC CONST UINT8  mRsnOui[3] = { 0x00, 0x0F, 0xAC };
STATIC CONST UINT8  mWpaOui[3] = { 0x00, 0x50, 0xF2 };

// ---------------------------------------------------------------------------
// The node of the network being joined
// ---------------------------------------------------------------------------

STATIC
UINT8 *
DuplicateElement (
  IN CONST UINT8  *Copy
  )
{
  // Elements are kept as a length byte followed by the body, without the element ID, so a 26-byte
  // body takes 27 bytes. NULL comes back both for an absent element and for a failed allocation;
  // CreateBssNode tells the two apart by looking at the source pointer.
  UINT8  *Result;

  if (Copy == NULL) {
    return NULL;
  }

  Result = (UINT8 *) AllocateTaggedPool ((UINTN) Copy[0] + 1, "CreateBssNode");
  if (Result != NULL) {
    CopyMem (Result, Copy, (UINTN) Copy[0] + 1);
  }

  return Result;
}

// Detaches the node from gWifiConnection before freeing it, so the global does not point at freed
// memory. Calling it without a node does nothing, which lets the leave and time-out paths run at
// whatever stage the join stopped.
STATIC
VOID
FreeBssNode (
  IN CONST CHAR8  *Tag
  )
{
  WIFI_BSS_NODE  *Node;

  Node = gWifiConnection.Bss;
  gWifiConnection.Bss = NULL;
  if (Node == NULL) {
    return;
  }

  if (Node->Entry != NULL) {
    FreeScanCacheEntry (Node->Entry, Tag);
  }

  FreeTaggedPool (Node, Tag, __LINE__);
}

/**
  A node with a private copy of the cache entry, its modes and its merged
  rates (supported rates, then as many extended rates as fit in 15).
**/
STATIC
EFI_STATUS
CreateBssNode (
  IN CONST WIFI_SCAN_CACHE_ENTRY  *Entry
  )
{
  WIFI_BSS_NODE          *Node;
  WIFI_SCAN_CACHE_ENTRY  *Copy;
  UINT8                  Index;

  Node = (WIFI_BSS_NODE *) AllocateTaggedPool (sizeof (*Node), "CreateBssNode");
  Copy = (WIFI_SCAN_CACHE_ENTRY *) AllocateTaggedPool (sizeof (*Copy), "CreateBssNode");
  // Both allocations are tried before either is checked; when one fails, the other is given back
  // here, because nothing is attached to gWifiConnection yet.
  if ((Node == NULL) || (Copy == NULL)) {
    if (Node != NULL) {
      FreeTaggedPool (Node, "CreateBssNode", __LINE__);
    }

    if (Copy != NULL) {
      FreeTaggedPool (Copy, "CreateBssNode", __LINE__);
    }

    return EFI_OUT_OF_RESOURCES;
  }

  // The structure copy also copies the pointers, which still belong to the scan cache. They are
  // replaced at once by duplicates or NULL; otherwise freeing this node would free the elements of
  // the cache entry.
  CopyMem (Copy, Entry, sizeof (*Copy));
  Copy->Description = NULL;
  Copy->HtCap       = DuplicateElement (Entry->HtCap);
  Copy->HtOper      = DuplicateElement (Entry->HtOper);
  Copy->VhtCap      = DuplicateElement (Entry->VhtCap);
  Copy->VhtOper     = DuplicateElement (Entry->VhtOper);
  // The node is attached before the duplicates are checked, so that FreeBssNode can release a
  // half-built one, including the elements that were copied.
  Node->Entry       = Copy;
  gWifiConnection.Bss = Node;
  // An element missing from the cache entry is no error. It counts as a failed allocation when the
  // source has the element and the copy does not.
  if (((Entry->HtCap != NULL) && (Copy->HtCap == NULL)) || ((Entry->HtOper != NULL) && (Copy->HtOper == NULL)) ||
      ((Entry->VhtCap != NULL) && (Copy->VhtCap == NULL)) || ((Entry->VhtOper != NULL) && (Copy->VhtOper == NULL)))
  {
    FreeBssNode ("CreateBssNode");
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (Node->Bssid, Entry->Bssid, 6);
  Node->SsidLength     = Entry->SsidLength;
  CopyMem (Node->Ssid, Entry->Ssid, Entry->SsidLength);
  Node->Channel        = Entry->Channel;
  Node->Band           = Entry->Band;
  Node->Frequency      = (UINT16) Ieee80211_Channel_To_Frequency (Entry->Channel, Entry->Band);
  Node->Capability     = Entry->Capability;
  Node->AkmType        = Entry->AkmMode;
  Node->GroupCipher    = Entry->GroupMode;
  Node->PairwiseCipher = Entry->PairwiseMode;
  Node->Rsn            = Entry->RsnPresent;
  // The order matters: SendMgmtFrame puts the first 8 merged rates into the rates element and the
  // rest into the extended one. With 8 supported and 10 extended rates, 7 extended ones are taken,
  // the count stops at 15 and the last 3 are dropped.
  Node->RateCount      = 0;
  for (Index = 0; Index < Entry->RateCount; Index++) {
    Node->Rates[Node->RateCount++] = Entry->Rates[Index];
  }

  for (Index = 0; (Index < Entry->ExtRateCount) && (Node->RateCount < WIFI_MAX_RATES); Index++) {
    Node->Rates[Node->RateCount++] = Entry->ExtRates[Index];
  }

  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Leaving
// ---------------------------------------------------------------------------

/**
  Takes the access point and the join's contexts out of the adapter.  The
  removals that apply always run, whether or not the station-state change
  succeeds or a station ever existed: each only when its mark is set, in
  order, stopping at the first failure.  A leave tells the adapter that the
  association ended (BssInfoChanged); a join that timed out never reported
  one, so its clean-up does not.
**/
STATIC
VOID
RemoveFromAdapter (
  IN BOOLEAN  ReportBssChange
  )
{
  WIFI_NIC_OPS  *Ops;

  Ops = gWifiStation.Ops;
  if (Ops == NULL) {
    return;
  }

  // A refusal here does not stop the clean-up: the mark stays set and the steps below still run.
  if (mStationExists &&
      !EFI_ERROR (Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NONE, WIFI_STA_NOTEXIST)))
  {
    mStationExists = FALSE;
  }

  // The adapter is handed the BSS configuration that ClearBssConfiguration has already emptied, so
  // it reads Assoc as FALSE. An interface that was not added has nothing to report.
  if (ReportBssChange && gWifiConnection.VifAdded && (Ops->BssInfoChanged != NULL)) {
    Ops->BssInfoChanged (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.Vif.BssConf, WIFI_BSS_CHANGED_ASSOC);
  }

  // An operation the adapter does not provide counts as done and its mark is cleared. A refused
  // unassignment ends the clean-up with the later marks still set, so the context is not removed
  // while it is still assigned to the interface.
  if (gWifiConnection.ChanctxAssigned) {
    if ((Ops->UnassignChannelContext != NULL) &&
        EFI_ERROR (Ops->UnassignChannelContext (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.Chanctx)))
    {
      return;
    }

    gWifiConnection.ChanctxAssigned = FALSE;
  }

  if (gWifiConnection.ChanctxAdded) {
    if ((Ops->RemoveChannelContext != NULL) && EFI_ERROR (Ops->RemoveChannelContext (gWifiStation.Nic, &gWifiConnection.Chanctx))) {
      return;
    }

    gWifiConnection.ChanctxAdded = FALSE;
  }

  if (gWifiConnection.VifAdded) {
    if ((Ops->RemoveInterface != NULL) && EFI_ERROR (Ops->RemoveInterface (gWifiStation.Nic, &gWifiConnection.Vif))) {
      return;
    }

    gWifiConnection.VifAdded = FALSE;
  }
}

// Clears the association in the interface's configuration and in the station's own copy of it.
// ProcessDeAuth calls it before RemoveFromAdapter, because BssInfoChanged passes the interface's
// configuration to the adapter.
STATIC
VOID
ClearBssConfiguration (
  VOID
  )
{
  ZeroMem (gWifiConnection.Vif.BssConf.Bssid, 6);
  gWifiConnection.Vif.BssConf.Assoc = FALSE;
  gWifiConnection.Vif.BssConf.Aid   = 0;
  ZeroMem (gWifiConnection.BssConf.Bssid, 6);
  gWifiConnection.BssConf.Assoc = FALSE;
}

/**
  Leaves the network.
**/
VOID
ProcessDeAuth (
  VOID
  )
{
  // Local clean-up only: no frame is sent, so SendDeauthentication has to come first if the access
  // point is to be told, while the node still exists. It also serves joins that failed halfway,
  // since RemoveFromAdapter goes by the marks. AuthState and AssocState are left to the caller.
  gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
  WifiSetSupplicantLinkState (0);
  ClearBssConfiguration ();
  RemoveFromAdapter (TRUE);
  gWifiConnection.Flags            = 0;
  gWifiConnection.PortOpen         = FALSE;
  gWifiConnection.AssociationReady = FALSE;
  gWifiConnection.BeaconSeen       = FALSE;
  gWifiConnection.MissCount        = 0;
  gWifiConnection.LinkTicks        = 0;
  FreeBssNode ("ProcessDeAuth");
  // Both pointed at records inside gWifiConnection, which the next PrepareJoin zeroes and fills
  // again. NULL shows that no interface or station is in use.
  gWifiStation.Vif       = NULL;
  gWifiStation.ApStation = NULL;
  // A leave can also come from the access point or from a failed join; the token gets a status
  // only when a disconnect was requested. Its event is not signalled here.
  if ((gWifiSm.PendingOperation == WIFI_OP_DISCONNECT) && (gWifiSm.DisconnectToken != NULL)) {
    gWifiSm.DisconnectToken->Status = EFI_SUCCESS;
  }
}

VOID
WifiNicRestarted (
  VOID
  )
{
  UINTN  Index;

  //
  // The restarted adapter built its hardware description anew (the band
  // records point at its channel and rate tables): the station takes it
  // again, or forgets the old tables when the restart failed.
  //
  if ((gWifiStation.Ops != NULL) && (gWifiSm.Hw != NULL) &&
      EFI_ERROR (gWifiStation.Ops->GetHardwareInfo (gWifiStation.Nic, gWifiSm.Hw)))
  {
    // Pointers and counts are cleared together, so that a loop over a band's channels or rates
    // finds it empty instead of reading the old tables.
    for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
      if (gWifiSm.Bands[Index] != NULL) {
        gWifiSm.Bands[Index]->Channels     = NULL;
        gWifiSm.Bands[Index]->ChannelCount = 0;
        gWifiSm.Bands[Index]->Bitrates     = NULL;
        gWifiSm.Bands[Index]->BitrateCount = 0;
      }
    }
  }

  // The marks have to be cleared before ProcessDeAuth runs. RemoveFromAdapter then finds nothing
  // to undo and makes no call for a station, interface or context that the restarted adapter does
  // not know.
  mStationExists                  = FALSE;
  gWifiConnection.VifAdded        = FALSE;
  gWifiConnection.ChanctxAdded    = FALSE;
  gWifiConnection.ChanctxAssigned = FALSE;
  gWifiConnection.KeysInHardware       = FALSE;
  gWifiStation.Security.KeysInHardware = FALSE;
  // A join that has not reached association is not torn down here; its node stays in
  // gWifiConnection.
  if ((gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED) != 0) {
    ProcessDeAuth ();
  }
}

// The part of the clean-up that both time-outs share. Unlike ProcessDeAuth it reports no BSS
// change and leaves the port, readiness and beacon fields alone; the caller resets what its own
// stage needs. The tag goes to FreeBssNode for the pool accounting.
STATIC
VOID
JoinTimeout (
  IN CONST CHAR8  *Tag
  )
{
  WifiSetSupplicantLinkState (0);
  ClearBssConfiguration ();
  RemoveFromAdapter (FALSE);
  gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
  gWifiConnection.Flags           = 0;
  FreeBssNode (Tag);
  gWifiStation.Vif       = NULL;
  gWifiStation.ApStation = NULL;
}

// For a join whose authentication was not answered. AuthState is set back last, when the node and
// the adapter's records are already gone.
VOID
process_auth_timeout (
  VOID
  )
{
  JoinTimeout ("process_auth_timeout");
  gWifiSm.AuthState = WIFI_AUTH_NONE;
}

// For a join that authenticated but got no association. It also closes the port and clears the
// readiness, which JoinTimeout does not touch; AuthState keeps its value.
VOID
ProcessAssocTimeout (
  VOID
  )
{
  JoinTimeout ("ProcessAssocTimeout");
  gWifiConnection.PortOpen         = FALSE;
  gWifiConnection.AssociationReady = FALSE;
  gWifiSm.AssocState               = WIFI_ASSOC_NONE;
}

// ---------------------------------------------------------------------------
// Management frames
// ---------------------------------------------------------------------------

STATIC
UINT32
AppendElement (
  OUT UINT8        *Frame,
  IN  UINT32       Offset,
  IN  UINT8        Id,
  IN  CONST UINT8  *Data,
  IN  UINT8        Length
  )
{
  // Returns the offset just past the element, which the caller passes on as the start of the next
  // one. A 5-byte SSID at offset 28 ends at 35. A length of 0 still writes the two header bytes.
  Frame[Offset]     = Id;
  Frame[Offset + 1] = Length;
  CopyMem (Frame + Offset + 2, Data, Length);
  return Offset + 2 + Length;
}

// Writes the 18 bytes that the RSN and WPA elements have in common: version, group suite, one
// pairwise suite and one key management suite, each list preceded by its count. The caller writes
// what surrounds them and the element length.
STATIC
UINT32
AppendSuites (
  OUT UINT8        *Frame,
  IN  UINT32       Offset,
  IN  CONST UINT8  *Oui,
  IN  CONST WIFI_BSS_NODE  *Node
  )
{
  WifiPut16 (Frame + Offset, 1);                                 // version
  CopyMem (Frame + Offset + 2, Oui, 3);
  // Suite type 2 stands for TKIP and 4 for CCMP, here and for the pairwise suite below.
  Frame[Offset + 5] = (Node->GroupCipher == WIFI_MODE_TKIP) ? 2 : 4;
  WifiPut16 (Frame + Offset + 6, 1);
  CopyMem (Frame + Offset + 8, Oui, 3);
  Frame[Offset + 11] = (Node->PairwiseCipher == WIFI_MODE_TKIP) ? 2 : 4;
  WifiPut16 (Frame + Offset + 12, 1);
  CopyMem (Frame + Offset + 14, Oui, 3);
  // Key management type 1 is 802.1X, 2 is the pre-shared key.
  Frame[Offset + 17] = (Node->AkmType == WIFI_MODE_8021X) ? 1 : 2;
  return Offset + 18;
}

/**
  The HT Capabilities element of the association request.
**/
STATIC
UINT32
AppendHtCapabilities (
  OUT UINT8   *Frame,
  IN  UINT32  Offset
  )
{
  WIFI_BSS_NODE        *Node;
  WIFI_BAND_RECORD     *Band;
  WIFI_CHANNEL_RECORD  *Channel;
  UINT16               Cap;
  BOOLEAN              No40;

  // Relies on PrepareJoin having run: it checked that the band record exists and filled the
  // channel context that the channel is taken from.
  Node    = gWifiConnection.Bss;
  Band    = gWifiSm.Bands[Node->Band];
  Channel = gWifiConnection.Chanctx.Def.Channel;
  Cap     = (UINT16) (Band->HtCap.Cap | 0x000C);                 // SM power save disabled
  // A secondary channel offset of 1 means above the primary channel and 3 below; other values mean
  // there is none. The 40 MHz width is also given up when the channel's own flags forbid the side
  // the access point uses. Without a channel record those flags are not consulted.
  No40    = (BOOLEAN) (((Node->JoinFlags & WIFI_JOIN_40MHZ_DISABLED) != 0) ||
                       ((Node->HtSecondaryOffset != 1) && (Node->HtSecondaryOffset != 3)) ||
                       ((Channel != NULL) && (Node->HtSecondaryOffset == 1) && ((Channel->Flags & WIFI_CHANNEL_FLAG_NO_HT40PLUS) != 0)) ||
                       ((Channel != NULL) && (Node->HtSecondaryOffset == 3) && ((Channel->Flags & WIFI_CHANNEL_FLAG_NO_HT40MINUS) != 0)));
  if (No40) {
    // Drops the 40 MHz width bit (0x0002) together with the short guard interval at 40 MHz
    // (0x0040), which would contradict a 20 MHz station. A value of 0x006E becomes 0x002C.
    Cap &= (UINT16) ~0x0042;
  }

  // The element is 2 header bytes and a 26-byte body. Capabilities, A-MPDU parameters and MCS set
  // fill 19 bytes of the body; the last 7, the extended, beamforming and antenna fields, stay zero
  // from this call.
  ZeroMem (Frame + Offset, 28);
  Frame[Offset]     = WIFI_EID_HT_CAP;
  Frame[Offset + 1] = 26;
  WifiPut16 (Frame + Offset + 2, Cap);
  // The A-MPDU length exponent takes the low two bits and the minimum spacing the three above
  // them: density 5 and factor 3 give 5 * 4 + 3 = 23.
  Frame[Offset + 4] = (UINT8) (Band->HtCap.AmpduDensity * 4 + Band->HtCap.AmpduFactor);
  CopyMem (Frame + Offset + 5, &Band->HtCap.Mcs, 16);
  return Offset + 28;
}

/**
  The VHT Capabilities element of the association request, limited by the
  join's width flags and by what the access point can do.
**/
STATIC
UINT32
AppendVhtCapabilities (
  OUT UINT8   *Frame,
  IN  UINT32  Offset
  )
{
  WIFI_BSS_NODE     *Node;
  WIFI_BAND_RECORD  *Band;
  UINT32            Cap;
  UINT32            ApCap;
  UINT32            WidthSet;
  UINT32            Sounding;

  Node  = gWifiConnection.Bss;
  Band  = gWifiSm.Bands[Node->Band];
  Cap   = Band->VhtCap.Cap;
  // Byte 0 of the stored element is its length, so the capabilities start at byte 1 and need a
  // length of at least 4. An absent or short element gives 0, which below removes the beamformee
  // capabilities as if the access point had no beamformer.
  ApCap = ((Node->Entry->VhtCap != NULL) && (Node->Entry->VhtCap[0] >= 4)) ? WifiGet32 (Node->Entry->VhtCap + 1) : 0;

  // Bits 2 and 3 hold the width set: 1 is 160 MHz, 2 is 160 MHz and 80+80 MHz. Losing 80+80 lowers
  // it to 1.
  WidthSet = (Cap >> 2) & 3;
  if (((Node->JoinFlags & WIFI_JOIN_80P80_DISABLED) != 0) && ((WidthSet == 1) || (WidthSet == 2))) {
    Cap = (Cap & ~0x0000000Cu) | (1u << 2);
  }

  // Comes after the 80+80 step so that it wins when both flags are set: a width set of 2 first
  // becomes 1 and then 0. The short guard interval for 160 MHz (0x40) goes with the width.
  if ((Node->JoinFlags & WIFI_JOIN_160MHZ_DISABLED) != 0) {
    Cap &= ~(0x0000000Cu | 0x00000040u);
  }

  // Being a beamformee is useful only with a beamformer at the other end. Without a single-user
  // beamformer the single-user (0x1000) and multi-user (0x100000) beamformee bits both go, as the
  // second depends on the first.
  if ((ApCap & 0x00000800u) == 0) {                              // no SU beamformer
    Cap &= ~(0x00001000u | 0x00100000u);
  }

  if ((ApCap & 0x00080000u) == 0) {                              // no MU beamformer
    Cap &= ~0x00100000u;
  }

  // Bits 16 to 18 of the access point's value are its sounding dimensions, bits 13 to 15 of the
  // station's the number of streams it can take in sounding. The station offers no more than the
  // access point can sound: 3 against 1 becomes 1.
  Sounding = (ApCap >> 16) & 7;
  if (((Cap >> 13) & 7) > Sounding) {
    Cap = (Cap & ~(7u << 13)) | (Sounding << 13);
  }

  Frame[Offset]     = WIFI_EID_VHT_CAP;
  Frame[Offset + 1] = 12;
  WifiPut32 (Frame + Offset + 2, Cap);
  CopyMem (Frame + Offset + 6, &Band->VhtCap.VhtMcs, 8);
  return Offset + 14;
}

/**
  Builds and sends a management frame to the access point being joined:
  0x00/0x20 association request, 0xA0 disassociation, 0xB0 authentication,
  0xC0 deauthentication.
**/
STATIC
EFI_STATUS
SendMgmtFrame (
  IN UINT8  Subtype
  )
{
  WIFI_BSS_NODE           *Node;
  UINT8                   *Frame;
  WIFI_TX_REQUEST_RECORD  *Request;
  UINT8                   Own[6];
  UINT32                  Length;
  UINT8                   Count;
  EFI_STATUS              Status;

  Node = gWifiConnection.Bss;
  // Without a node there is no address to send to. ProcessDeAuth and the time-outs free it, so a
  // send after either of them ends here.
  if ((Node == NULL) || (gWifiStation.Ops == NULL) || !WifiGetOwnAddress (Own)) {
    return EFI_DEVICE_ERROR;
  }

  // The adapter gets its chance to prepare before anything is allocated, so a refusal has nothing
  // to free.
  if ((Subtype == 0xB0) && (gWifiStation.Ops->PrepareAuthentication != NULL) &&
      (gWifiStation.Ops->PrepareAuthentication (gWifiStation.Nic, &gWifiConnection.Vif) != 0))
  {
    return EFI_DEVICE_ERROR;
  }

  Frame   = (UINT8 *) AllocateTaggedPool (WIFI_MGMT_FRAME_BUFFER, "TransmitMgmtFrame");
  Request = (WIFI_TX_REQUEST_RECORD *) AllocateTaggedPool (sizeof (*Request), "TransmitMgmtFrame");
  if ((Frame == NULL) || (Request == NULL)) {
    if (Frame != NULL) {
      FreeTaggedPool (Frame, "TransmitMgmtFrame", __LINE__);
    }

    if (Request != NULL) {
      FreeTaggedPool (Request, "TransmitMgmtFrame", __LINE__);
    }

    return EFI_DEVICE_ERROR;
  }

  // An authentication starts a new exchange and numbers its frames from 0; the later management
  // frames to this access point continue the count.
  if (Subtype == 0xB0) {
    Node->Sequence = 0;
  }

  ZeroMem (Frame, WIFI_MGMT_FRAME_BUFFER);
  Frame[0] = Subtype;
  WifiPut16 (Frame + 2, (UINT16) ((Subtype == 0xC0) ? 314 : 442));
  // Receiver, transmitter and BSSID. The access point is both receiver and BSSID, so its address
  // appears twice.
  CopyMem (Frame + 4, Node->Bssid, 6);
  CopyMem (Frame + 10, Own, 6);
  CopyMem (Frame + 16, Node->Bssid, 6);
  // The sequence number sits in the upper 12 bits and the fragment number, 0 here, in the low 4:
  // sequence 3 is written as 0x0030. The cast drops what exceeds 12 bits, so 4096 goes out as 0
  // again.
  WifiPut16 (Frame + 22, (UINT16) (Node->Sequence << 4));
  Node->Sequence++;

  switch (Subtype) {
    case 0xB0:                                        // open system, transaction 1, status 0
      WifiPut16 (Frame + 24, 0);
      WifiPut16 (Frame + 26, 1);
      WifiPut16 (Frame + 28, 0);
      Length = 30;
      break;

    case 0xC0:
    case 0xA0:
      // Reason code 1, unspecified. Both leave frames consist of the 24-byte header and this code.
      WifiPut16 (Frame + 24, 1);
      Length = 26;
      break;

    default:                                          // association request
      // The two capability values differ in 0x0010, the privacy bit, which is set for a network
      // with key management.
      WifiPut16 (Frame + 24, (UINT16) ((Node->AkmType != WIFI_MODE_NONE) ? 0x0411 : 0x0401));
      // The listen interval, counted in beacon intervals.
      WifiPut16 (Frame + 26, 70);
      Length = AppendElement (Frame, 28, WIFI_EID_SSID, (CONST UINT8 *) Node->Ssid, Node->SsidLength);
      // The rates element holds at most 8 rates. With 12 merged rates, 8 go here and the other 4
      // into the extended rates element.
      Count  = (Node->RateCount > 8) ? 8 : Node->RateCount;
      Length = AppendElement (Frame, Length, WIFI_EID_RATES, Node->Rates, Count);
      if ((Node->RateCount > 8) && (Node->Entry->ExtRateCount > 0)) {
        Length = AppendElement (Frame, Length, WIFI_EID_EXT_RATES, Node->Rates + 8, (UINT8) (Node->RateCount - 8));
      }

      if ((Node->JoinFlags & WIFI_JOIN_HT_DISABLED) == 0) {
        Length = AppendHtCapabilities (Frame, Length);
      }

      // PrepareJoin sets this flag when the access point's entry has no VHT element or the band
      // does not support VHT, so the element is sent only if both sides can use it.
      if ((Node->JoinFlags & WIFI_JOIN_VHT_DISABLED) == 0) {
        Length = AppendVhtCapabilities (Frame, Length);
      }

      if ((Node->AkmType == WIFI_MODE_TKIP) || (Node->AkmType == WIFI_MODE_8021X)) {
        // An entry with an RSN element is answered with RSN, others with the older vendor-specific
        // WPA element. One of the two is sent, not both.
        if (Node->Entry->RsnPresent) {
          Frame[Length]     = WIFI_EID_RSN;
          // 18 bytes of suites and 2 of RSN capabilities.
          Frame[Length + 1] = 20;
          Length            = AppendSuites (Frame, Length + 2, mRsnOui, Node);
          WifiPut16 (Frame + Length, 0);             // capabilities
          Length += 2;
        } else {
          Frame[Length]     = WIFI_EID_VENDOR;
          // 3 bytes of prefix, 1 byte of type and the 18 bytes of suites. This form has no
          // capabilities field at its end.
          Frame[Length + 1] = 22;
          CopyMem (Frame + Length + 2, mWpaOui, 3);
          Frame[Length + 5] = 1;
          Length            = AppendSuites (Frame, Length + 6, mWpaOui, Node);
        }
      }

      break;
  }

  ZeroMem (Request, sizeof (*Request));
  Request->Frame  = Frame;
  Request->Length = Length;
  Request->Band   = Node->Band;
  // Frame and Request are freed as soon as the call returns, so the adapter's Transmit has to be
  // finished with both by then.
  Status = gWifiStation.Ops->Transmit (gWifiStation.Nic, &gWifiConnection.ApStation, Request);
  FreeTaggedPool (Request, "TransmitMgmtFrame", __LINE__);
  FreeTaggedPool (Frame, "TransmitMgmtFrame", __LINE__);
  if (Status != 0) {
    return EFI_DEVICE_ERROR;
  }

  // Reached only when the adapter took the frame; a refused one leaves the time of the previous
  // action in place.
  gWifiSm.LastActionTime = gWifiSm.Ticks;
  return EFI_SUCCESS;
}

// Sends the frame without touching AuthState or the retry count, which stay with the caller. The
// sequence number starts again at 0.
EFI_STATUS
SendAuthenticationFrame (
  VOID
  )
{
  return SendMgmtFrame (0xB0);
}

// Only an access point that has accepted the authentication is told of a leave; otherwise
// EFI_NOT_READY is returned and nothing is sent. The frame alone changes no connection state, and
// ProcessDeAuth has to follow it, not precede it, because it frees the node.
EFI_STATUS
SendDeauthentication (
  VOID
  )
{
  if (((gWifiConnection.Flags & WIFI_FLAG_AUTHENTICATED) == 0) || (gWifiConnection.Bss == NULL)) {
    return EFI_NOT_READY;
  }

  return SendMgmtFrame (0xC0);
}

// ---------------------------------------------------------------------------
// Joining
// ---------------------------------------------------------------------------

STATIC
EFI_STATUS
SetUpSupplicant (
  IN WIFI_SCAN_CACHE_ENTRY  *Entry
  )
{
  EFI_SUPPLICANT_PROTOCOL  *Supplicant;
  EFI_80211_MAC_ADDRESS    Own;
  EFI_80211_MAC_ADDRESS    Bssid;
  EFI_80211_SSID           Ssid;
  EFI_STATUS               Status;

  Supplicant = gWifiStation.Supplicant;
  if ((Supplicant == NULL) || !WifiGetOwnAddress (Own.Addr)) {
    return EFI_DEVICE_ERROR;
  }

  CopyMem (Bssid.Addr, Entry->Bssid, 6);
  // Zeroed first, so the bytes behind a short SSID are zero rather than stack contents.
  ZeroMem (&Ssid, sizeof (Ssid));
  Ssid.SSIdLen = Entry->SsidLength;
  CopyMem (Ssid.SSId, Entry->Ssid, Entry->SsidLength);

  // Each setting is made only when those before it succeeded, so the returned status is that of
  // the first refusal. Values the Supplicant has already taken are not withdrawn.
  Status = Supplicant->SetData (Supplicant, EfiSupplicant80211GroupDataCipherSuite, &Entry->Group, sizeof (Entry->Group));
  if (!EFI_ERROR (Status)) {
    Status = Supplicant->SetData (Supplicant, EfiSupplicant80211PairwiseCipherSuite, &Entry->Pairwise, sizeof (Entry->Pairwise));
  }

  if (!EFI_ERROR (Status)) {
    Status = Supplicant->SetData (Supplicant, EfiSupplicant80211StationMac, &Own, sizeof (Own));
  }

  if (!EFI_ERROR (Status)) {
    Status = Supplicant->SetData (Supplicant, EfiSupplicant80211TargetSSIDMac, &Bssid, sizeof (Bssid));
  }

  if (!EFI_ERROR (Status)) {
    Status = Supplicant->SetData (Supplicant, EfiSupplicant80211TargetSSIDName, &Ssid, sizeof (Ssid));
  }

  if (!EFI_ERROR (Status)) {
    Status = Supplicant->SetData (Supplicant, EfiSupplicant80211AKMSuite, &Entry->Akm, sizeof (Entry->Akm));
  }

  return Status;
}

/**
  Prepares the station's records and the adapter for the chosen access
  point: channel context, rates, interface, station.
**/
STATIC
EFI_STATUS
PrepareJoin (
  VOID
  )
{
  WIFI_BSS_NODE          *Node;
  WIFI_SCAN_CACHE_ENTRY  *Entry;
  WIFI_BAND_RECORD       *Band;
  WIFI_CHANNEL_RECORD    *Channel;
  WIFI_NIC_OPS           *Ops;
  WIFI_CHANNEL_DEF       Def;
  UINT32                 ChannelCount;
  UINT32                 Supported;
  UINT32                 Basic;
  UINT32                 Lowest;
  UINT16                 LowestRate;
  UINT8                  Rate;
  UINT32                 Index;
  UINT32                 RateIndex;

  // Needs the node from CreateBssNode. A failure returns without undoing anything: the added and
  // assigned marks record how far the adapter got, and ProcessDeAuth, called by
  // InitiateAuthentication, removes just that.
  Node  = gWifiConnection.Bss;
  Entry = Node->Entry;
  Ops   = gWifiStation.Ops;
  Band  = gWifiSm.Bands[Entry->Band];
  if (Band == NULL) {
    return EFI_DEVICE_ERROR;
  }

  // Byte 0 is the length; the body starts with the primary channel. The low two bits of the next
  // byte are the secondary channel offset and those of the one after it the protection mode, so a
  // second body byte of 0x05 gives offset 1.
  if ((Entry->HtOper != NULL) && (Entry->HtOper[0] >= 5)) {
    Node->HtPrimaryChannel  = Entry->HtOper[1];
    Node->HtSecondaryOffset = (UINT8) (Entry->HtOper[2] & 3);
    Node->HtProtection      = (UINT8) (Entry->HtOper[3] & 3);
  }

  Node->BasicRateIndex = 0;

  // Clears what an earlier join left in the records. Has to come before they are filled below and
  // before the adapter is given pointers to them.
  ZeroMem (&gWifiConnection.Vif, sizeof (gWifiConnection.Vif));
  ZeroMem (&gWifiConnection.ApStation, sizeof (gWifiConnection.ApStation));
  ZeroMem (&gWifiConnection.Chanctx, sizeof (gWifiConnection.Chanctx));
  ZeroMem (&gWifiConnection.BssConf, sizeof (gWifiConnection.BssConf));

  ChannelCount = Ops->GetChannelCount (gWifiStation.Nic);
  // The channel has to be one the adapter lists for this band; otherwise the join ends before the
  // adapter has been changed.
  Channel      = WifiFindChannel (Band, Node->Frequency, ChannelCount);
  if (Channel == NULL) {
    return EFI_DEVICE_ERROR;
  }

  // The width flags are worked out anew for this join. The VHT flag has to be settled before
  // WifiDetermineChannelWidth, which takes it as an input and returns further flags to add.
  Node->JoinFlags &= ~(UINT32) (WIFI_JOIN_40MHZ_DISABLED | WIFI_JOIN_80P80_DISABLED | WIFI_JOIN_160MHZ_DISABLED);
  if ((Entry->VhtCap == NULL) || !Band->VhtCap.VhtSupported) {
    Node->JoinFlags |= WIFI_JOIN_VHT_DISABLED;
  }

  Node->JoinFlags |= WifiDetermineChannelWidth (
                       gWifiSm.Bands,
                       Entry->Band,
                       Channel,
                       Entry->HtOper,
                       Entry->VhtOper,
                       (BOOLEAN) ((Node->JoinFlags & WIFI_JOIN_VHT_DISABLED) == 0),
                       &Def
                       );
  // Filled before AddChannelContext, which receives this record. AppendHtCapabilities later takes
  // the channel from it.
  gWifiConnection.Chanctx.Def             = Def;
  gWifiConnection.Chanctx.MinDef          = Def;
  gWifiConnection.Chanctx.RxChainsStatic  = 1;
  gWifiConnection.Chanctx.RxChainsDynamic = 1;
  if (Ops->AddChannelContext != NULL) {
    if (EFI_ERROR (Ops->AddChannelContext (gWifiStation.Nic, &gWifiConnection.Chanctx))) {
      return EFI_DEVICE_ERROR;
    }

    gWifiConnection.ChanctxAdded = TRUE;
  }

  //
  // The access point's rates as bitmaps of the band's rate table.
  //
  Supported  = 0;
  // Supported and Basic have one bit for each index of the band's rate table, not for each
  // position in the access point's list.
  Basic      = 0;
  Lowest     = MAX_UINT32;
  LowestRate = MAX_UINT16;
  for (Index = 0; Index < Node->RateCount; Index++) {
    // The top bit of an 802.11 rate marks it as basic; the other seven give the rate in units of
    // 500 kb/s.
    Rate = (UINT8) (Node->Rates[Index] & 0x7F);
    // The bitmaps have 32 bits, so table entries beyond index 31 are not looked at. A band without
    // a rate table gives empty bitmaps.
    for (RateIndex = 0; (Band->Bitrates != NULL) && (RateIndex < (UINT32) Band->BitrateCount) && (RateIndex < 32); RateIndex++) {
      // The table counts in 100 kb/s, hence the division by 5, rounded up. A Bitrate of 55 gives
      // (55 + 4) / 5 = 11, which matches the rate byte 0x8B with its basic bit removed.
      if ((Band->Bitrates[RateIndex].Bitrate + 4) / 5 == Rate) {
        Supported |= 1u << RateIndex;
        if ((Node->Rates[Index] & 0x80) != 0) {
          Basic |= 1u << RateIndex;
        }

        if (Band->Bitrates[RateIndex].Bitrate < LowestRate) {
          LowestRate = Band->Bitrates[RateIndex].Bitrate;
          Lowest     = RateIndex;
        }
      }
    }
  }

  // An access point that marks no matching rate as basic gets the lowest matching one. If that is
  // index 0, Basic becomes 1. When no rate matches at all, both bitmaps stay 0.
  if ((Basic == 0) && (Lowest != MAX_UINT32)) {
    Basic = 1u << Lowest;
  }

  CopyMem (gWifiConnection.ApStation.Address, Node->Bssid, 6);
  gWifiConnection.ApStation.SupportedRates[Entry->Band] = Supported;

  if (EFI_ERROR (Ops->GetMacAddress (gWifiStation.Nic, gWifiConnection.Vif.Address))) {
    return EFI_DEVICE_ERROR;
  }

  gWifiConnection.Vif.Type                    = WIFI_IFTYPE_STATION;
  gWifiConnection.Vif.ChanctxConf             = &gWifiConnection.Chanctx;
  gWifiConnection.Vif.BssConf.ChanDef         = Def;
  gWifiConnection.Vif.BssConf.BasicRates      = Basic;
  gWifiConnection.Vif.BssConf.BeaconInterval  = 100;
  gWifiConnection.Vif.BssConf.HtOperationMode = ((Entry->HtOper != NULL) && (Entry->HtOper[0] >= 5)) ? WifiGet16 (Entry->HtOper + 3) : 0;
  CopyMem (gWifiConnection.Vif.BssConf.Bssid, Node->Bssid, 6);
  // Copied once the interface's configuration is complete, so that both hold the same values.
  gWifiConnection.BssConf = gWifiConnection.Vif.BssConf;
  gWifiStation.Vif        = &gWifiConnection.Vif;
  gWifiStation.ApStation  = &gWifiConnection.ApStation;

  // The interface has to be known to the adapter before a channel context can be assigned to it
  // and a station created on it.
  if (Ops->AddInterface != NULL) {
    if (EFI_ERROR (Ops->AddInterface (gWifiStation.Nic, &gWifiConnection.Vif))) {
      return EFI_DEVICE_ERROR;
    }

    gWifiConnection.VifAdded = TRUE;
  }

  if (EFI_ERROR (Ops->AssignChannelContext (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.Chanctx))) {
    return EFI_DEVICE_ERROR;
  }

  gWifiConnection.ChanctxAssigned = TRUE;
  if (EFI_ERROR (Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NOTEXIST, WIFI_STA_NONE))) {
    return EFI_DEVICE_ERROR;
  }

  // Set only after the adapter accepted the change, so that a failed join does not ask it to
  // remove a station it does not have.
  mStationExists = TRUE;
  return EFI_SUCCESS;
}

/**
  The requested SSID of the pending connect as a NUL-terminated text (its
  length honoured: a 32-byte SSID has no terminator in its field).
**/
STATIC
BOOLEAN
RequestedSsid (
  OUT CHAR8  Text[WIFI_MAX_SSID_LENGTH + 1]
  )
{
  EFI_80211_NETWORK  *Network;

  // The buffer has one byte more than the longest SSID. Zeroing all of it supplies the terminator,
  // also behind 32 characters.
  ZeroMem (Text, WIFI_MAX_SSID_LENGTH + 1);
  // A TRUE result also tells the caller that the token, its data and its network are present;
  // ConnectToNextCandidate follows those pointers without checking them again.
  if ((gWifiSm.ConnectToken == NULL) || (gWifiSm.ConnectToken->Data == NULL) || (gWifiSm.ConnectToken->Data->Network == NULL)) {
    return FALSE;
  }

  Network = gWifiSm.ConnectToken->Data->Network;
  if (Network->SSId.SSIdLen > WIFI_MAX_SSID_LENGTH) {
    return FALSE;
  }

  CopyMem (Text, Network->SSId.SSId, Network->SSId.SSIdLen);
  return TRUE;
}

/**
  Starts joining: picks the first untried access point of the requested
  SSID, builds the node, sets up the Supplicant and the adapter and sends
  the authentication frame.
**/
EFI_STATUS
InitiateAuthentication (
  VOID
  )
{
  CHAR8                  Ssid[WIFI_MAX_SSID_LENGTH + 1];
  WIFI_CACHE_NODE        *Walk;
  WIFI_SCAN_CACHE_ENTRY  *Chosen;
  EFI_STATUS             Status;

  // An existing network is left first: CreateBssNode overwrites the node pointer, and
  // ProcessDeAuth sets the connection to idle, which would undo the joining state set below.
  if (gWifiConnection.Bss != NULL) {
    ProcessDeAuth ();
  }

  gWifiConnection.ConnectionState = WIFI_CONNECTION_JOINING;
  gWifiSm.AuthState               = WIFI_AUTH_AUTHENTICATING;
  gWifiSm.AssocState              = WIFI_ASSOC_NONE;
  gWifiSm.RetryCount              = 0;

  Chosen                 = NULL;
  // Counts the entries with this SSID, tried ones included.
  gWifiSm.CandidateCount = 0;
  if (RequestedSsid (Ssid)) {
    for (Walk = gWifiCacheHead; Walk != NULL; Walk = Walk->Next) {
      if (WifiAsciiStrCmp (Walk->Entry->Ssid, Ssid) == 0) {
        gWifiSm.CandidateCount++;
        if ((Chosen == NULL) && !Walk->Entry->Tried) {
          Chosen = Walk->Entry;
        }

        // The choice of ConnectToNextCandidate takes precedence over the first untried entry. With
        // A tried, B and C untried and C chosen there, B is taken first and then replaced by C,
        // and the count is 3.
        if ((Walk->Entry == mNextCandidate) && !Walk->Entry->Tried) {
          Chosen = Walk->Entry;
        }
      }
    }
  }

  // The choice holds for one join; a later call without a new one goes back to the first untried
  // entry.
  mNextCandidate = NULL;
  // EFI_UNSUPPORTED means there was nothing to join, either because the SSID could not be read or
  // because its entries have been tried. A join that was started and failed returns
  // EFI_DEVICE_ERROR instead.
  if (Chosen == NULL) {
    gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
    gWifiSm.AuthState               = WIFI_AUTH_NONE;
    return EFI_UNSUPPORTED;
  }

  // Marked before the attempt, so an access point that fails in one of the steps below is not
  // picked again.
  Chosen->Tried = TRUE;
  Status        = CreateBssNode (Chosen);
  if (!EFI_ERROR (Status)) {
    Status = SetUpSupplicant (gWifiConnection.Bss->Entry);
  }

  if (!EFI_ERROR (Status)) {
    Status = PrepareJoin ();
  }

  if (!EFI_ERROR (Status)) {
    Status = SendMgmtFrame (0xB0);
  }

  // One exit for a failure in any step. ProcessDeAuth copes with a missing node and with an
  // adapter that is only partly set up, but does not reset AuthState.
  if (EFI_ERROR (Status)) {
    ProcessDeAuth ();
    gWifiSm.AuthState = WIFI_AUTH_NONE;
    return EFI_DEVICE_ERROR;
  }

  return EFI_SUCCESS;
}

/**
  The association step: station authenticated in the adapter, then the
  association request.
**/
EFI_STATUS
SendAssociationRequest (
  VOID
  )
{
  EFI_STATUS  Status;

  // The access point sent a deauthentication or disassociation after the authentication.
  // ProcessManagementFrame recorded it in AuthState, and the join is given up rather than
  // continued.
  if (gWifiSm.AuthState == WIFI_AUTH_DEAUTHENTICATED) {
    ProcessDeAuth ();
    return EFI_UNSUPPORTED;
  }

  if (gWifiConnection.Bss == NULL) {
    return EFI_DEVICE_ERROR;
  }

  // A new association starts without keys in the chip. The flag is kept in the connection and in
  // the security context, and both have to change together.
  gWifiConnection.KeysInHardware       = FALSE;
  gWifiStation.Security.KeysInHardware = FALSE;
  gWifiStation.Security.GroupKeyInstalled = FALSE;
  Status = gWifiStation.Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NONE, WIFI_STA_AUTH);
  if (!EFI_ERROR (Status)) {
    Status = SendMgmtFrame (0x00);
  }

  if (EFI_ERROR (Status)) {
    ProcessDeAuth ();
    return EFI_DEVICE_ERROR;
  }

  // Set only after the request has gone out; a failure above leaves AssocState as it was.
  gWifiSm.AssocState = WIFI_ASSOC_REQUESTED;
  return EFI_SUCCESS;
}

/**
  Reads the association response and negotiates HT and VHT with the
  access point (elements missing from the response are taken from its
  beacon).
**/
STATIC
EFI_STATUS
ProcessAssocRespFrame (
  IN CONST UINT8  *Frame,
  IN UINT32       Length
  )
{
  WIFI_ASSOC_RESPONSE  Response;
  WIFI_BSS_NODE        *Node;
  WIFI_BAND_RECORD     *Band;
  CONST UINT8          *HtCap;
  CONST UINT8          *HtOper;
  CONST UINT8          *VhtCap;
  CONST UINT8          *VhtOper;
  BOOLEAN              VhtOff;
  WIFI_STA_RECORD      *Sta;
  UINT8                Streams;
  EFI_STATUS           Status;

  Node = gWifiConnection.Bss;
  Status = ParseAssociationResponse (Frame, Length, &Response);
  if (EFI_ERROR (Status) || (Node == NULL)) {
    // The response's elements are released on the failure path as well, whether parsing failed or
    // the node is gone.
    FreeAssociationResponseElements (&Response);
    return EFI_DEVICE_ERROR;
  }

  Band    = gWifiSm.Bands[Node->Band];
  Sta     = &gWifiConnection.ApStation;
  HtCap   = (Response.HtCap != NULL) ? Response.HtCap : Node->Entry->HtCap;
  HtOper  = (Response.HtOper != NULL) ? Response.HtOper : Node->Entry->HtOper;
  VhtCap  = (Response.VhtCap != NULL) ? Response.VhtCap : Node->Entry->VhtCap;
  VhtOper = (Response.VhtOper != NULL) ? Response.VhtOper : Node->Entry->VhtOper;
  VhtOff  = (BOOLEAN) ((Node->JoinFlags & WIFI_JOIN_VHT_DISABLED) != 0);

  // The association ID is stored for the station and for the interface, since the adapter is given
  // both records.
  Sta->Aid = Response.Aid;
  gWifiConnection.Vif.BssConf.Aid = Response.Aid;
  // HT and VHT are taken together: with VHT in use, a missing VHT element leaves HT unnegotiated
  // too, and the station keeps the zeroed capabilities from PrepareJoin. The association itself
  // still counts as successful.
  if ((Band != NULL) && ((Node->JoinFlags & WIFI_JOIN_HT_DISABLED) == 0) && (HtCap != NULL) && (HtOper != NULL) &&
      (VhtOff || ((VhtCap != NULL) && (VhtOper != NULL))))
  {
    WifiIntersectHtCap (&Band->HtCap, HtCap, &Sta->HtCap);
    if (!VhtOff) {
      WifiIntersectVhtCap (&Band->VhtCap, VhtCap, &Sta->VhtCap);
    }

    if ((Response.OpModeNotif != NULL) && (Response.OpModeNotif[0] >= 1)) {
      // Bits 4 to 6 hold the number of receive streams minus one: 0x10 means 2 streams. This
      // notification overrides the number derived from the capabilities.
      Sta->RxNss = (UINT8) (((Response.OpModeNotif[1] >> 4) & 7) + 1);
    } else {
      // Takes the larger of the HT and VHT stream counts; VHT counts only when the intersection
      // left it supported.
      Streams    = WifiHtRxStreams (&Sta->HtCap);
      Sta->RxNss = (UINT8) ((Sta->VhtCap.VhtSupported && (WifiVhtRxStreams (&Sta->VhtCap) > Streams)) ? WifiVhtRxStreams (&Sta->VhtCap) : Streams);
    }

    // A rate cannot be chosen for zero streams, so one is the least.
    if (Sta->RxNss == 0) {
      Sta->RxNss = 1;
    }
  }

  // The element pointers above may point into the response, so it is freed after their last use.
  FreeAssociationResponseElements (&Response);
  return EFI_SUCCESS;
}

/**
  After association: the adapter learns the association; a WEP network gets
  its static key; open and WEP networks open the port.  A failure leaves.
**/
VOID
PostAssociationSetup (
  VOID
  )
{
  WIFI_NIC_OPS                   *Ops;
  WIFI_BSS_NODE                  *Node;
  EFI_STATUS                     Status;

  Ops  = gWifiStation.Ops;
  Node = gWifiConnection.Bss;
  if ((Node == NULL) || (Ops == NULL)) {
    return;
  }

  Status = Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_AUTH, WIFI_STA_ASSOC);
  // Set before BssInfoChanged, which passes this configuration to the adapter. If one of the steps
  // fails, ProcessDeAuth clears it again.
  gWifiConnection.Vif.BssConf.Assoc = TRUE;
  gWifiConnection.BssConf           = gWifiConnection.Vif.BssConf;
  if (!EFI_ERROR (Status) && gWifiConnection.VifAdded && (Ops->BssInfoChanged != NULL)) {
    Status = Ops->BssInfoChanged (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.Vif.BssConf, WIFI_BSS_CHANGED_ASSOC);
  }

  if (!EFI_ERROR (Status) && (Ops->ChangeChannelContext != NULL)) {
    Status = Ops->ChangeChannelContext (gWifiStation.Nic, &gWifiConnection.Chanctx, 0);
  }

  // Has to run before the WEP key is installed, not after it, so that the reset does not follow
  // the new key.
  WifiSecurityReset ();
  if (!EFI_ERROR (Status) && (Node->PairwiseCipher == WIFI_MODE_WEP) && (Node->GroupCipher == WIFI_MODE_WEP)) {
    Status = WifiInstallWepKeys ();
  }

  if (EFI_ERROR (Status)) {
    ProcessDeAuth ();
    return;
  }

  // With TKIP or CCMP the association is ready but the port stays closed. ProcessEapolPacket opens
  // it when the handshake's keys are in the chip.
  gWifiConnection.AssociationReady = TRUE;
  if ((Node->PairwiseCipher == WIFI_MODE_NONE) || (Node->PairwiseCipher == WIFI_MODE_WEP)) {
    gWifiConnection.PortOpen        = TRUE;
    gWifiConnection.ConnectionState = WIFI_CONNECTION_CONNECTED;
  }
}

// ---------------------------------------------------------------------------
// The next candidate
// ---------------------------------------------------------------------------

/**
  TRUE when a Supplicant list of suite selectors (count, selectors) holds
  the type.
**/
STATIC
BOOLEAN
SupplicantListHas (
  IN EFI_SUPPLICANT_DATA_TYPE  DataType,
  IN UINT8                     Type,
  IN CONST CHAR8               *Tag
  )
{
  EFI_SUPPLICANT_PROTOCOL  *Supplicant;
  UINT8                    *Buffer;
  UINTN                    Size;
  UINTN                    Count;
  UINTN                    Index;
  BOOLEAN                  Found;

  Supplicant = gWifiStation.Supplicant;
  if (Supplicant == NULL) {
    return FALSE;
  }

  Size = 0;
  // The first call has no buffer and asks only for the size. A result other than
  // EFI_BUFFER_TOO_SMALL means there is no list to read.
  if (Supplicant->GetData (Supplicant, DataType, NULL, &Size) != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }

  // Less than the two count bytes is no list, and more than 64 KiB is refused before it is
  // allocated.
  if ((Size < 2) || (Size > 0x10000)) {
    return FALSE;
  }

  Buffer = (UINT8 *) AllocateTaggedPool (Size, Tag);
  if (Buffer == NULL) {
    return FALSE;
  }

  Found = FALSE;
  if (!EFI_ERROR (Supplicant->GetData (Supplicant, DataType, Buffer, &Size)) && (Size >= 2)) {
    Count = WifiGet16 (Buffer);
    // The loop is bounded by the list's own count and by the bytes received. With a Size of 10,
    // two selectors fit (2 + 4 + 4 = 10), and a count of 5 does not lead past them.
    for (Index = 0; (Index < Count) && (2 + 4 * Index + 4 <= Size); Index++) {
      // A selector is three prefix bytes and the type; only the type is compared.
      if (Buffer[2 + 4 * Index + 3] == Type) {
        Found = TRUE;
        break;
      }
    }
  }

  FreeTaggedPool (Buffer, Tag, __LINE__);
  return Found;
}

/**
  Chooses the next untried access point of the SSID whose security fits the
  request and that the Supplicant supports.  EFI_SUCCESS: the state machine
  joins it from state 7.
**/
EFI_STATUS
ConnectToNextCandidate (
  VOID
  )
{
  CHAR8                            Ssid[WIFI_MAX_SSID_LENGTH + 1];
  EFI_80211_CIPHER_SUITE_SELECTOR  *Ciphers;
  WIFI_CACHE_NODE                  *Walk;
  WIFI_SCAN_CACHE_ENTRY            *Entry;
  UINT8                            Wanted;
  UINT16                           Index;
  VOID                             *Eap;

  gWifiSm.CandidateIndex++;
  mNextCandidate = NULL;
  if (!RequestedSsid (Ssid)) {
    return EFI_NOT_FOUND;
  }

  Ciphers = gWifiSm.ConnectToken->Data->Network->CipherSuite;
  // 0 stands for a request without a cipher. A single selector is taken as it is. Of several, the
  // first that equals the security mode of the cache's head entry is taken; when none does, 0
  // remains.
  Wanted  = 0;
  if ((Ciphers != NULL) && (Ciphers->CipherSuiteCount > 0)) {
    if ((Ciphers->CipherSuiteCount < 2) || (gWifiCacheHead == NULL)) {
      Wanted = Ciphers->CipherSuiteList[0].SuiteType;
    } else {
      //
      // The caller's list is read only as far as a record of three holds.
      //
      for (Index = 0; (Index < Ciphers->CipherSuiteCount) && (Index < WIFI_RESULT_CIPHER_SELECTORS); Index++) {
        if (Ciphers->CipherSuiteList[Index].SuiteType == gWifiCacheHead->Entry->SecurityMode) {
          Wanted = Ciphers->CipherSuiteList[Index].SuiteType;
          break;
        }
      }
    }
  }

  for (Walk = gWifiCacheHead; Walk != NULL; Walk = Walk->Next) {
    Entry = Walk->Entry;
    if (Entry->Tried || (WifiAsciiStrCmp (Entry->Ssid, Ssid) != 0)) {
      continue;
    }

    // Fits when the modes are equal or share bit 2 or bit 4. An entry with mode 6 therefore fits a
    // request for 2 as well as for 4, while mode 0 fits only a request for 0.
    if ((Entry->SecurityMode != Wanted) && ((Entry->SecurityMode & Wanted & 6) == 0)) {
      continue;
    }

    if (Entry->AkmMode == WIFI_MODE_8021X) {
      // An 802.1X network needs the EAP configuration protocol. Its absence ends the search.
      if (EFI_ERROR (gBS->LocateProtocol (&gEfiEapConfigurationProtocolGuid, NULL, &Eap))) {
        return EFI_NOT_FOUND;
      }
    }

    // A suite the entry does not name is not checked. The pairwise cipher has to be in both the
    // software and the hardware list. A mismatch ends the search; entries further down are not
    // considered.
    if (((Entry->Akm.Count > 0) && !SupplicantListHas (EfiSupplicant80211SupportedAKMSuites, Entry->Akm.Type, "ValidatingAKMSuite")) ||
        ((Entry->Pairwise.Count > 0) &&
         (!SupplicantListHas (EfiSupplicant80211SupportedSoftwareCipherSuites, Entry->Pairwise.Type, "ValidatingCipherSuite") ||
          !SupplicantListHas (EfiSupplicant80211SupportedHardwareCipherSuites, Entry->Pairwise.Type, "ValidatingCipherSuite"))))
    {
      return EFI_NOT_FOUND;
    }

    // The entry is not marked as tried here. InitiateAuthentication does that when it picks the
    // entry up, and would pass over one that was already marked.
    mNextCandidate = Entry;
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Management dispatch
// ---------------------------------------------------------------------------

/**
  Every management frame taken from the queue.  Beacons and probe responses
  feed the scan cache.  Authentication replies, association responses,
  deauthentications and disassociations count only when they come from the
  access point being joined (transmitter and BSSID) and are addressed to
  this station; an authentication reply only as transaction 2.
**/
VOID
ProcessManagementFrame (
  IN WIFI_RX_FRAME_RECORD  *Frame
  )
{
  WIFI_BSS_NODE  *Node;
  UINT16         Control;
  UINT8          Subtype;
  UINT8          Own[6];

  // 24 bytes is the length of the management header, which the address checks below read in full.
  if ((Frame == NULL) || (Frame->Length < 24) || (Frame->Length > WIFI_MAX_FRAME_SIZE)) {
    return;
  }

  Control = WifiGet16 (Frame->Data);
  if ((Control & IEEE80211_FCTL_FTYPE) != IEEE80211_FTYPE_MGMT) {
    return;
  }

  Subtype = (UINT8) (Control & IEEE80211_FCTL_STYPE);
  // Beacons (0x80) and probe responses (0x50) are handled before the node is looked at, so
  // scanning works while no network is being joined.
  if ((Subtype == 0x80) || (Subtype == 0x50)) {
    HandleScanResponseFrame (Frame->Length, Frame->Data, Subtype, &Frame->Status);
    return;
  }

  Node = gWifiConnection.Bss;
  if ((Node == NULL) || !WifiGetOwnAddress (Own) ||
      (CompareMem (Frame->Data + 4, Own, 6) != 0) ||
      (CompareMem (Frame->Data + 10, Node->Bssid, 6) != 0) ||
      (CompareMem (Frame->Data + 16, Node->Bssid, 6) != 0))
  {
    return;
  }

  switch (Subtype) {
    case 0x10:
    case 0x30:
      if (Frame->Length < WIFI_ASSOC_RESP_FIXED) {
        return;
      }

      // The status code follows the capability field. A refusal sets the connection to idle and
      // stops here; the node and the adapter's records are not released at this point.
      if (WifiGet16 (Frame->Data + 26) != 0) {
        gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
        return;
      }

      gWifiConnection.Flags |= WIFI_FLAG_ASSOCIATED;
      if ((Node->PairwiseCipher == WIFI_MODE_NONE) || (Node->PairwiseCipher == WIFI_MODE_WEP)) {
        gWifiConnection.ConnectionState = WIFI_CONNECTION_CONNECTED;
      }

      // The association step counts as done only when the response could be parsed.
      if (!EFI_ERROR (ProcessAssocRespFrame (Frame->Data, Frame->Length))) {
        gWifiSm.AssocState = WIFI_ASSOC_DONE;
      }

      break;

    case 0xB0:
      // A repeated reply to an authentication that has already succeeded is ignored, so the
      // station's state is not changed twice. 30 bytes cover the header, algorithm, transaction
      // and status read below.
      if (((gWifiConnection.Flags & WIFI_FLAG_AUTHENTICATED) != 0) || (Frame->Length < 30) ||
          (WifiGet16 (Frame->Data + 26) != 2))
      {
        return;
      }

      // Algorithm 0 is open system and status 0 is success. Other replies leave AuthState as it
      // is.
      if ((WifiGet16 (Frame->Data + 24) == 0) && (WifiGet16 (Frame->Data + 28) == 0)) {
        if (!EFI_ERROR (gWifiStation.Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NONE, WIFI_STA_AUTH))) {
          gWifiConnection.Flags |= WIFI_FLAG_AUTHENTICATED;
        }

        gWifiSm.AuthState = WIFI_AUTH_AUTHENTICATED;
      }

      break;

    case 0xC0:
    case 0xA0:
      // Counts only while something is left to give up; a second such frame finds the state idle
      // and is ignored.
      if ((gWifiConnection.ConnectionState != WIFI_CONNECTION_IDLE) &&
          ((gWifiConnection.Flags & (WIFI_FLAG_AUTHENTICATED | WIFI_FLAG_ASSOCIATED)) != 0))
      {
        gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
        ProcessDeAuth ();
        // Set after ProcessDeAuth, which does not touch AuthState. SendAssociationRequest reads
        // this value and ends the join. The node is freed by now and must not be used any more.
        gWifiSm.AuthState = WIFI_AUTH_DEAUTHENTICATED;
      }

      break;

    default:
      break;
  }
}
