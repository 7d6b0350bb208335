/** @file
  The steps the state machine runs for scanning, joining, the key handshakes
  and the data paths, in their present basic form: a small scan cache of
  the access points heard during a scan, open-system authentication and
  leaving.
**/
#include "WifiStationImpl.h"
#include "WifiDataPathImpl.h"

#define WIFI_CACHE_ENTRIES  16

typedef struct {
  BOOLEAN        Used;
  BOOLEAN        Tried;
  WIFI_BSS_NODE  Node;
} WIFI_CACHE_SLOT;

STATIC WIFI_CACHE_SLOT  mCache[WIFI_CACHE_ENTRIES];
STATIC WIFI_BSS_NODE    mJoined;
STATIC UINT8            mScanRetries;
STATIC UINT64           mScanStart;
STATIC UINT16           mSequence;

// ---------------------------------------------------------------------------
// Scan cache
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
SsidMatches (
  IN CONST WIFI_BSS_NODE  *Node,
  IN CONST UINT8          *Ssid,
  IN UINT8                Length
  )
{
  return (BOOLEAN) ((Node->SsidLength == Length) && (CompareMem (Node->Ssid, Ssid, Length) == 0));
}

EFI_STATUS
DeleteScanCacheEntry (
  IN CONST UINT8  *Ssid,
  IN UINT8        SsidLength
  )
{
  UINTN  Index;

  for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
    if (mCache[Index].Used && SsidMatches (&mCache[Index].Node, Ssid, SsidLength)) {
      mCache[Index].Used = FALSE;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
ScanCacheFlushAll (
  VOID
  )
{
  ZeroMem (mCache, sizeof (mCache));
  return EFI_SUCCESS;
}

EFI_STATUS
ScanCacheFlushRetainAp (
  VOID
  )
{
  UINTN  Index;

  for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
    if ((gWifiConnection.Bss == NULL) || (CompareMem (mCache[Index].Node.Bssid, gWifiConnection.Bss->Bssid, 6) != 0)) {
      mCache[Index].Used = FALSE;
    }
  }

  return EFI_SUCCESS;
}

VOID
ScanCacheClearTriedMarks (
  VOID
  )
{
  UINTN  Index;

  for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
    mCache[Index].Tried = FALSE;
  }
}

/**
  Keeps (BSSID, SSID, frequency) of a beacon or probe response.
**/
STATIC
VOID
CacheBeacon (
  IN CONST WIFI_RX_FRAME_RECORD  *Frame
  )
{
  CONST UINT8  *Ie;
  UINT32       Offset;
  UINTN        Index;
  UINTN        Free;

  if (Frame->Length < 36 + 2) {
    return;
  }

  Ie     = Frame->Data;
  Offset = 36;
  if ((Ie[Offset] != 0) || (Ie[Offset + 1] > 32) || (Offset + 2u + Ie[Offset + 1] > Frame->Length)) {
    return;
  }

  Free = WIFI_CACHE_ENTRIES;
  for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
    if (mCache[Index].Used && (CompareMem (mCache[Index].Node.Bssid, Frame->Data + 16, 6) == 0)) {
      Free = Index;
      break;
    }

    if (!mCache[Index].Used && (Free == WIFI_CACHE_ENTRIES)) {
      Free = Index;
    }
  }

  if (Free == WIFI_CACHE_ENTRIES) {
    return;
  }

  ZeroMem (&mCache[Free], sizeof (mCache[Free]));
  mCache[Free].Used = TRUE;
  CopyMem (mCache[Free].Node.Bssid, Frame->Data + 16, 6);
  mCache[Free].Node.SsidLength = Ie[Offset + 1];
  CopyMem (mCache[Free].Node.Ssid, Ie + Offset + 2, Ie[Offset + 1]);
  mCache[Free].Node.Frequency  = Frame->Status.Frequency;
  mCache[Free].Node.Capability = WifiGet16 (Frame->Data + 34);
}

EFI_STATUS
PerformScan (
  IN UINT32  Band
  )
{
  WIFI_SCAN_REQUEST_RECORD  Request;
  WIFI_BAND_RECORD          *Record;
  EFI_STATUS                Status;

  if (gWifiSm.ScanState != WIFI_SCAN_RUNNING) {
    mScanStart = gWifiSm.Ticks;
  }

  ZeroMem (&Request, sizeof (Request));
  Record               = (Band < WIFI_NUM_BANDS) ? gWifiSm.Bands[Band] : NULL;
  Request.Band         = Band;
  Request.Ssid         = (gWifiSm.ScanMode == 1) ? gWifiSm.ScanSsid : NULL;
  Request.Directed     = (BOOLEAN) (gWifiSm.ScanMode == 1);
  Request.Channels     = (Record != NULL) ? Record->Channels : NULL;
  Request.ChannelCount = ((Record != NULL) && (Record->ChannelCount > 0)) ? (UINT32) Record->ChannelCount : 0;

  gWifiSm.ScanState      = WIFI_SCAN_RUNNING;
  gWifiSm.LastActionTime = gWifiSm.Ticks;
  if (Request.ChannelCount == 0) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
    return EFI_SUCCESS;
  }

  Status = gWifiStation.Ops->StartScan (gWifiStation.Nic, &Request);
  if (EFI_ERROR (Status)) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
  }

  return Status;
}

EFI_STATUS
PerformUnifiedScan (
  VOID
  )
{
  return PerformScan (WIFI_BAND_2GHZ);
}

EFI_STATUS
ProcessScanResponse (
  VOID
  )
{
  STATIC WIFI_RX_FRAME_RECORD  Frame;
  UINTN                        Index;

  for ( ; ;) {
    ZeroMem (&Frame, sizeof (Frame));
    if (EFI_ERROR (gWifiStation.Ops->DequeueFrame (gWifiStation.Nic, &Frame, WIFI_RX_QUEUE_MGMT))) {
      break;
    }

    ProcessManagementFrame (&Frame);
  }

  if ((gWifiSm.ScanMode == 1) && (gWifiSm.ScanSsid != NULL)) {
    for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
      if (mCache[Index].Used && SsidMatches (&mCache[Index].Node, gWifiSm.ScanSsid + 2, gWifiSm.ScanSsid[1])) {
        return EFI_SUCCESS;
      }
    }

    return EFI_NOT_READY;
  }

  return EFI_SUCCESS;
}

BOOLEAN
ReInitiateScanIfRetryIsAllowed (
  VOID
  )
{
  if ((mScanRetries < WIFI_MAX_RETRIES) && (gWifiSm.Ticks - mScanStart < 4 * WIFI_TICKS_PER_SECOND)) {
    mScanRetries++;
    gWifiSm.ScanState = WIFI_SCAN_RETRIES_USED;
    return TRUE;
  }

  gWifiSm.ScanState = WIFI_SCAN_GAVE_UP;
  return FALSE;
}

/**
  Completes the pending GetNetworks: the networks in the cache (one per
  SSID) go to a pool result the caller frees.
**/
VOID
SendGetNetworksResponse (
  IN EFI_STATUS  Status
  )
{
  EFI_80211_GET_NETWORKS_TOKEN   *Token;
  EFI_80211_GET_NETWORKS_RESULT  *Result;
  UINTN                          Count;
  UINTN                          Index;
  UINTN                          Size;

  mScanRetries = 0;
  Token        = gWifiSm.GetNetworksToken;
  gWifiSm.PendingOperation = WIFI_OP_NONE;
  gWifiSm.GetNetworksToken = NULL;
  if (Token == NULL) {
    return;
  }

  if (!EFI_ERROR (Status)) {
    Count = 0;
    for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
      Count += mCache[Index].Used ? 1 : 0;
    }

    Size   = sizeof (EFI_80211_GET_NETWORKS_RESULT) + ((Count > 0) ? Count - 1 : 0) * sizeof (EFI_80211_NETWORK_DESCRIPTION);
    Result = NULL;
    if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, Size, (VOID **) &Result))) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      ZeroMem (Result, Size);
      for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
        if (mCache[Index].Used) {
          EFI_80211_NETWORK_DESCRIPTION  *Desc = &Result->NetworkDesc[Result->NumOfNetworkDesc++];
          Desc->Network.BSSType       = IeeeInfrastructureBSS;
          Desc->Network.SSId.SSIdLen  = mCache[Index].Node.SsidLength;
          CopyMem (Desc->Network.SSId.SSId, mCache[Index].Node.Ssid, mCache[Index].Node.SsidLength);
          Desc->NetworkQuality = 100;
        }
      }

      Token->Result = Result;
    }
  }

  Token->Status = Status;
  if (Token->Event != NULL) {
    gBS->SignalEvent (Token->Event);
  }
}

INT8
EFIAPI
NoteBeaconOrProbeResponse (
  IN WIFI_NIC_HANDLE  Nic,
  IN UINT8            *Frame
  )
{
  if ((Frame != NULL) && (gWifiConnection.Bss != NULL) && (CompareMem (Frame + 16, gWifiConnection.Bss->Bssid, 6) == 0)) {
    gWifiConnection.BeaconSeen = TRUE;
  }

  return ((gWifiSm.MachineState >= WifiSmScan24) && (gWifiSm.MachineState <= WifiSmUnifiedScanWait)) ? 0 : -1;
}

VOID
EFIAPI
NotifyScanCompleted (
  VOID
  )
{
  gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
}

VOID
EFIAPI
NotifyKeyInstalled (
  VOID
  )
{
  gWifiConnection.KeysInHardware       = TRUE;
  gWifiStation.Security.KeysInHardware = TRUE;
}

// ---------------------------------------------------------------------------
// Authentication, association, leaving
// ---------------------------------------------------------------------------

/**
  Sends a management frame to the access point being joined.
**/
STATIC
EFI_STATUS
SendManagementFrame (
  IN UINT16  Subtype,
  IN UINT8   *Body,
  IN UINT32  BodyLength
  )
{
  UINT8                   Frame[24 + 64];
  WIFI_TX_REQUEST_RECORD  Request;
  UINT8                   Own[6];

  if ((gWifiConnection.Bss == NULL) || (BodyLength > 64) || !WifiGetOwnAddress (Own)) {
    return EFI_NOT_READY;
  }

  ZeroMem (Frame, sizeof (Frame));
  WifiPut16 (Frame, Subtype);
  CopyMem (Frame + 4, gWifiConnection.Bss->Bssid, 6);
  CopyMem (Frame + 10, Own, 6);
  CopyMem (Frame + 16, gWifiConnection.Bss->Bssid, 6);
  WifiPut16 (Frame + 22, (UINT16) (mSequence++ << 4));
  CopyMem (Frame + 24, Body, BodyLength);

  ZeroMem (&Request, sizeof (Request));
  Request.Frame  = Frame;
  Request.Length = 24 + BodyLength;
  Request.Band   = gWifiConnection.Bss->Band;
  if (gWifiStation.Ops->Transmit (gWifiStation.Nic, &gWifiConnection.ApStation, &Request) != 0) {
    return EFI_DEVICE_ERROR;
  }

  gWifiSm.LastActionTime = gWifiSm.Ticks;
  return EFI_SUCCESS;
}

EFI_STATUS
SendAuthenticationFrame (
  VOID
  )
{
  UINT8  Body[6] = { 0, 0, 1, 0, 0, 0 };   // open system, transaction 1

  if ((gWifiStation.Ops->PrepareAuthentication != NULL) &&
      (gWifiStation.Ops->PrepareAuthentication (gWifiStation.Nic, &gWifiConnection.Vif) != 0))
  {
    return EFI_DEVICE_ERROR;
  }

  return SendManagementFrame (0x00B0, Body, sizeof (Body));
}

/**
  Picks the CandidateIndex-th access point of the requested SSID and sends
  the first authentication frame.
**/
EFI_STATUS
InitiateAuthentication (
  VOID
  )
{
  EFI_80211_NETWORK  *Network;
  UINTN              Index;
  UINT32             Seen;

  if ((gWifiSm.ConnectToken == NULL) || (gWifiSm.ConnectToken->Data == NULL) || (gWifiSm.ConnectToken->Data->Network == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Network = gWifiSm.ConnectToken->Data->Network;
  if (Network->SSId.SSIdLen > EFI_MAX_SSID_LEN) {
    return EFI_INVALID_PARAMETER;
  }

  gWifiSm.CandidateCount = 0;
  gWifiConnection.Bss    = NULL;
  Seen                   = 0;
  for (Index = 0; Index < WIFI_CACHE_ENTRIES; Index++) {
    if (mCache[Index].Used && SsidMatches (&mCache[Index].Node, Network->SSId.SSId, Network->SSId.SSIdLen)) {
      gWifiSm.CandidateCount++;
      if ((++Seen == gWifiSm.CandidateIndex) && (gWifiConnection.Bss == NULL)) {
        mJoined                = mCache[Index].Node;
        mCache[Index].Tried    = TRUE;
        gWifiConnection.Bss    = &mJoined;
      }
    }
  }

  if (gWifiConnection.Bss == NULL) {
    return EFI_NOT_FOUND;
  }

  ZeroMem (&gWifiConnection.Vif, sizeof (gWifiConnection.Vif));
  ZeroMem (&gWifiConnection.ApStation, sizeof (gWifiConnection.ApStation));
  gWifiConnection.Vif.Type = WIFI_IFTYPE_STATION;
  WifiGetOwnAddress (gWifiConnection.Vif.Address);
  CopyMem (gWifiConnection.ApStation.Address, mJoined.Bssid, 6);
  gWifiStation.Vif       = &gWifiConnection.Vif;
  gWifiStation.ApStation = &gWifiConnection.ApStation;

  gWifiStation.Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NOTEXIST, WIFI_STA_NONE);
  gWifiConnection.ConnectionState = WIFI_CONNECTION_JOINING;
  gWifiSm.AuthState  = WIFI_AUTH_AUTHENTICATING;
  gWifiSm.AssocState = WIFI_ASSOC_NONE;
  gWifiSm.RetryCount = 0;
  return SendAuthenticationFrame ();
}

VOID
process_auth_timeout (
  VOID
  )
{
  if (gWifiConnection.Bss != NULL) {
    gWifiStation.Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NONE, WIFI_STA_NOTEXIST);
  }

  gWifiSm.AuthState               = WIFI_AUTH_NONE;
  gWifiConnection.Flags           = 0;
  gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
  gWifiConnection.Bss             = NULL;
}

EFI_STATUS
SendAssociationRequest (
  VOID
  )
{
  UINT8  Body[4 + 2 + 32];
  UINT8  Length;

  if (gWifiSm.AuthState == WIFI_AUTH_DEAUTHENTICATED) {
    return EFI_UNSUPPORTED;
  }

  if (gWifiConnection.Bss == NULL) {
    return EFI_NOT_READY;
  }

  Length = gWifiConnection.Bss->SsidLength;
  WifiPut16 (Body, gWifiConnection.Bss->Capability);
  WifiPut16 (Body + 2, 10);
  Body[4] = 0;
  Body[5] = Length;
  CopyMem (Body + 6, gWifiConnection.Bss->Ssid, Length);
  gWifiSm.AssocState = WIFI_ASSOC_REQUESTED;
  return SendManagementFrame (0x0000, Body, 6u + Length);
}

VOID
PostAssociationSetup (
  VOID
  )
{
  gWifiConnection.Flags           |= WIFI_FLAG_ASSOCIATED;
  gWifiConnection.AssociationReady = TRUE;
  gWifiConnection.ConnectionState  = WIFI_CONNECTION_CONNECTED;
  WifiSecurityReset ();
  if ((gWifiConnection.Bss != NULL) && (gWifiConnection.Bss->PairwiseCipher == WIFI_CIPHER_MODE_WEP) &&
      (gWifiConnection.Bss->GroupCipher == WIFI_CIPHER_MODE_WEP))
  {
    if (EFI_ERROR (WifiInstallWepKeys ())) {
      ProcessDeAuth ();
      return;
    }

    gWifiConnection.PortOpen = TRUE;
  }

  if ((gWifiConnection.Bss != NULL) && (gWifiConnection.Bss->AkmType == 0) && (gWifiConnection.Bss->PairwiseCipher == 0)) {
    gWifiConnection.PortOpen = TRUE;
  }
}

EFI_STATUS
SendDeauthentication (
  VOID
  )
{
  UINT8  Body[2] = { 3, 0 };   // leaving

  if (((gWifiConnection.Flags & WIFI_FLAG_AUTHENTICATED) == 0) || (gWifiConnection.Bss == NULL)) {
    return EFI_NOT_READY;
  }

  return SendManagementFrame (0x00C0, Body, sizeof (Body));
}

/**
  Leaves the network: the adapter forgets the access point, the station
  reports no media.
**/
VOID
ProcessDeAuth (
  VOID
  )
{
  if (gWifiConnection.Bss != NULL) {
    gWifiStation.Ops->StationStateChange (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_STA_NONE, WIFI_STA_NOTEXIST);
  }

  gWifiConnection.Flags            = 0;
  gWifiConnection.PortOpen         = FALSE;
  gWifiConnection.AssociationReady = FALSE;
  gWifiConnection.ConnectionState  = WIFI_CONNECTION_IDLE;
  gWifiConnection.BeaconSeen       = FALSE;
  gWifiConnection.MissCount        = 0;
  gWifiConnection.LinkTicks        = 0;
  gWifiConnection.Bss              = NULL;
  gWifiSm.AssocState               = WIFI_ASSOC_NONE;
  if (gWifiSm.AuthState != WIFI_AUTH_HANDLED) {
    gWifiSm.AuthState = WIFI_AUTH_NONE;
  }
}

VOID
ProcessAssocTimeout (
  VOID
  )
{
  ProcessDeAuth ();
}

EFI_STATUS
ConnectToNextCandidate (
  VOID
  )
{
  gWifiSm.CandidateIndex++;
  return (gWifiSm.CandidateIndex <= gWifiSm.CandidateCount) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

/**
  Management frames: beacons and probe responses feed the scan cache; an
  authentication reply, association response or deauthentication counts
  only when it comes from the access point being joined and is addressed
  to this station.
**/
VOID
ProcessManagementFrame (
  IN WIFI_RX_FRAME_RECORD  *Frame
  )
{
  UINT16  Subtype;
  UINT8   Own[6];
  BOOLEAN FromAp;

  if ((Frame == NULL) || (Frame->Length < 24) || (Frame->Length > WIFI_MAX_FRAME_SIZE)) {
    return;
  }

  Subtype = WifiGet16 (Frame->Data) & (IEEE80211_FCTL_FTYPE | IEEE80211_FCTL_STYPE);
  if ((Subtype == 0x0080) || (Subtype == 0x0050)) {
    CacheBeacon (Frame);
    return;
  }

  FromAp = (BOOLEAN) ((gWifiConnection.Bss != NULL) && WifiGetOwnAddress (Own) &&
                      (CompareMem (Frame->Data + 4, Own, 6) == 0) &&
                      (CompareMem (Frame->Data + 10, gWifiConnection.Bss->Bssid, 6) == 0));
  if (!FromAp) {
    return;
  }

  switch (Subtype) {
    case 0x00B0:   // authentication: transaction 2, status 0
      if ((Frame->Length >= 30) && (gWifiSm.AuthState == WIFI_AUTH_AUTHENTICATING) &&
          (WifiGet16 (Frame->Data + 26) == 2) && (WifiGet16 (Frame->Data + 28) == 0))
      {
        gWifiSm.AuthState      = WIFI_AUTH_AUTHENTICATED;
        gWifiConnection.Flags |= WIFI_FLAG_AUTHENTICATED;
      }

      break;

    case 0x0010:   // association response: status 0
      if ((Frame->Length >= 30) && (gWifiSm.AssocState == WIFI_ASSOC_REQUESTED) && (WifiGet16 (Frame->Data + 26) == 0)) {
        gWifiSm.AssocState = WIFI_ASSOC_DONE;
      }

      break;

    case 0x00C0:   // deauthentication
    case 0x00A0:   // disassociation: the association ends at once
      if ((gWifiConnection.ConnectionState != WIFI_CONNECTION_IDLE) &&
          ((gWifiConnection.Flags & (WIFI_FLAG_AUTHENTICATED | WIFI_FLAG_ASSOCIATED)) != 0))
      {
        ProcessDeAuth ();
      }

      gWifiSm.AuthState = WIFI_AUTH_DEAUTHENTICATED;
      break;

    default:
      break;
  }
}
