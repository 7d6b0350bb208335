/** @file
  Scanning through the chip adapter: per band or all bands at once, the
  probe-request elements of a scan for one SSID, the end of a scan and its
  retries.
**/
#include "WifiScanJoin.h"

STATIC WIFI_SCAN_REQUEST_RECORD  mScanRequest;
STATIC UINT8                     *mProbeIe;
STATIC UINT64                    mPassStart;       ///< tick the running scan pass started
STATIC UINT16                    mLastSequence;    ///< sequence control of the last beacon heard

STATIC
VOID
FreeProbeElements (
  VOID
  )
{
  if (mProbeIe != NULL) {
    FreeTaggedPool (mProbeIe, "PerformScan", __LINE__);
    mProbeIe = NULL;
  }

  mScanRequest.Ie       = NULL;
  mScanRequest.IeLength = 0;
}

STATIC
VOID
FreeScanSsid (
  VOID
  )
{
  if (gWifiSm.ScanSsid != NULL) {
    FreeTaggedPool (gWifiSm.ScanSsid, "ReInitiateScanIfRetryIsAllowed", __LINE__);
    gWifiSm.ScanSsid = NULL;
  }
}

/**
  Probe-request elements for a band: Supported Rates (the first 8 rates the
  mask selects), Extended Supported Rates (the rest, when they fit), HT
  Capabilities and, on 5 GHz, VHT Capabilities.  Returns the bytes written.
**/
UINT32
BuildProbeElements (
  IN  CONST WIFI_BAND_RECORD  *Band,
  OUT UINT8                   *Buffer,
  IN  UINT32                  Length,
  IN  UINT32                  RateMask
  )
{
  UINT8   Rates[32];
  UINT32  RateCount;
  UINT32  Index;
  UINT32  Used;
  UINT32  First;

  if ((Band == NULL) || (Buffer == NULL)) {
    return 0;
  }

  RateCount = 0;
  for (Index = 0; (Band->Bitrates != NULL) && (Index < (UINT32) Band->BitrateCount) && (Index < 32); Index++) {
    if ((RateMask & (1u << Index)) != 0) {
      Rates[RateCount++] = (UINT8) ((Band->Bitrates[Index].Bitrate + 4) / 5);
    }
  }

  Used  = 0;
  First = (RateCount > 8) ? 8 : RateCount;
  if (Length < 2 + First) {
    return 0;
  }

  Buffer[Used++] = WIFI_EID_RATES;
  Buffer[Used++] = (UINT8) First;
  // gcc 12 without the sanitizers takes the pointer CopyMem reads through as
  // a read of the whole array (-Wmaybe-uninitialized); it copies the First
  // rates only, each written above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  CopyMem (Buffer + Used, Rates, First);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Used += First;
  if ((RateCount > 8) && (Length - Used >= 2 + (RateCount - 8))) {
    Buffer[Used++] = WIFI_EID_EXT_RATES;
    Buffer[Used++] = (UINT8) (RateCount - 8);
    CopyMem (Buffer + Used, Rates + 8, RateCount - 8);
    Used += RateCount - 8;
  }

  if (Band->HtCap.HtSupported && (Length - Used >= 28)) {
    ZeroMem (Buffer + Used, 28);
    Buffer[Used]     = WIFI_EID_HT_CAP;
    Buffer[Used + 1] = 26;
    WifiPut16 (Buffer + Used + 2, Band->HtCap.Cap);
    Buffer[Used + 4] = (UINT8) (Band->HtCap.AmpduDensity * 4 + Band->HtCap.AmpduFactor);
    CopyMem (Buffer + Used + 5, &Band->HtCap.Mcs, 16);
    Used += 28;
  }

  if ((Band->Band == WIFI_BAND_5GHZ) && Band->VhtCap.VhtSupported && (Length - Used > 13)) {
    Buffer[Used]     = WIFI_EID_VHT_CAP;
    Buffer[Used + 1] = 12;
    WifiPut32 (Buffer + Used + 2, Band->VhtCap.Cap);
    CopyMem (Buffer + Used + 6, &Band->VhtCap.VhtMcs, 8);
    Used += 14;
  }

  return Used;
}

/**
  Scans one band (0 2.4 GHz, 1 5 GHz).  A band without channels counts as
  scanned at once.
**/
EFI_STATUS
PerformScan (
  IN UINT32  Band
  )
{
  WIFI_BAND_RECORD  *Record;
  EFI_STATUS        Status;
  UINT32            Size;

  gWifiSm.ScanState = WIFI_SCAN_RUNNING;
  mPassStart        = gWifiSm.Ticks;
  Record            = (Band < WIFI_NUM_BANDS) ? gWifiSm.Bands[Band] : NULL;
  if ((gWifiSm.ScanMode == 1) && (Band == WIFI_BAND_5GHZ)) {
    //
    // The retry window of a scan for one SSID runs from the 5 GHz pass,
    // also when that band has no channels (else a 2.4 GHz-only adapter
    // would measure it from a stale time and never retry).
    //
    gWifiSm.LastActionTime = gWifiSm.Ticks;
  }

  if ((Record == NULL) || (Record->Channels == NULL) || (Record->ChannelCount <= 0)) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
    return EFI_SUCCESS;
  }

  ZeroMem (&mScanRequest, sizeof (mScanRequest));
  FreeProbeElements ();
  mScanRequest.Band         = Band;
  mScanRequest.ChannelCount = (UINT32) Record->ChannelCount;
  mScanRequest.Channels     = Record->Channels;
  if (gWifiSm.ScanMode == 1) {
    Size     = (UINT32) ((Record->BitrateCount > 0) ? Record->BitrateCount : 0) + 63;
    mProbeIe = (UINT8 *) AllocateTaggedPool (Size, "PerformScan");
    if (mProbeIe == NULL) {
      gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
      return EFI_ACCESS_DENIED;
    }

    mScanRequest.Ie       = mProbeIe;
    mScanRequest.IeLength = BuildProbeElements (Record, mProbeIe, Size, (Band == WIFI_BAND_2GHZ) ? 0xFFF : 0xFF);
    mScanRequest.Ssid     = gWifiSm.ScanSsid;
    mScanRequest.Directed = TRUE;
  }

  Status = gWifiStation.Ops->StartScan (gWifiStation.Nic, &mScanRequest);
  if (EFI_ERROR (Status)) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
    return Status;
  }

  if (gWifiSm.GetNetworksToken != NULL) {
    gWifiSm.GetNetworksToken->Status = EFI_NOT_READY;
  }

  return EFI_SUCCESS;
}

/**
  Scans every band with one StartScan: the channel records of all bands in
  one array and, for a scan of one SSID, each band's probe elements in one
  buffer.  The result of StartScan is the result of the step.
**/
EFI_STATUS
PerformUnifiedScan (
  VOID
  )
{
  STATIC CONST UINT32  RateMasks[WIFI_NUM_BANDS] = { 0xFFF, 0xFF, 0 };
  WIFI_CHANNEL_RECORD  *Channels;
  UINT32               ChannelCount;
  UINT32               Largest;
  UINT32               Size;
  UINT32               Used;
  UINT32               Index;
  WIFI_BAND_RECORD     *Record;
  EFI_STATUS           Status;

  gWifiSm.ScanState = WIFI_SCAN_RUNNING;
  mPassStart        = gWifiSm.Ticks;
  ZeroMem (&mScanRequest, sizeof (mScanRequest));
  FreeProbeElements ();

  ChannelCount = 0;
  Largest      = 0;
  Size         = 0;
  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    Record = gWifiSm.Bands[Index];
    if ((Record == NULL) || (Record->Channels == NULL) || (Record->ChannelCount <= 0)) {
      continue;
    }

    ChannelCount += (UINT32) Record->ChannelCount;
    if ((UINT32) ((Record->BitrateCount > 0) ? Record->BitrateCount : 0) > Largest) {
      Largest = (UINT32) Record->BitrateCount;
    }

    Size += Largest + 49;
  }

  if (ChannelCount == 0) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
    return EFI_SUCCESS;
  }

  Channels = (WIFI_CHANNEL_RECORD *) AllocateTaggedPool (sizeof (WIFI_CHANNEL_RECORD) * ChannelCount, "PerformUnifiedScan");
  if (Channels == NULL) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
    return EFI_OUT_OF_RESOURCES;
  }

  if (gWifiSm.ScanMode == 1) {
    mProbeIe = (UINT8 *) AllocateTaggedPool (Size, "PerformUnifiedScan");
    if (mProbeIe == NULL) {
      FreeTaggedPool (Channels, "PerformUnifiedScan", __LINE__);
      gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
      return EFI_OUT_OF_RESOURCES;
    }
  }

  ChannelCount = 0;
  Used         = 0;
  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    Record = gWifiSm.Bands[Index];
    if ((Record == NULL) || (Record->Channels == NULL) || (Record->ChannelCount <= 0)) {
      continue;
    }

    CopyMem (Channels + ChannelCount, Record->Channels, sizeof (WIFI_CHANNEL_RECORD) * (UINTN) Record->ChannelCount);
    ChannelCount += (UINT32) Record->ChannelCount;
    if ((mProbeIe != NULL) && (RateMasks[Index] != 0)) {
      mScanRequest.BandIeStart[Index]  = Used;
      mScanRequest.BandIeLength[Index] = BuildProbeElements (Record, mProbeIe + Used, Size - Used, RateMasks[Index]);
      Used                            += mScanRequest.BandIeLength[Index];
    }
  }

  mScanRequest.Band         = WIFI_BAND_2GHZ;         // all bands: the channel records carry theirs
  mScanRequest.Channels     = Channels;
  mScanRequest.ChannelCount = ChannelCount;
  if (gWifiSm.ScanMode == 1) {
    mScanRequest.Ie       = mProbeIe;
    mScanRequest.IeLength = Used;
    mScanRequest.Ssid     = gWifiSm.ScanSsid;
    mScanRequest.Directed = TRUE;
    gWifiSm.LastActionTime = gWifiSm.Ticks;
  }

  Status = gWifiStation.Ops->StartScan (gWifiStation.Nic, &mScanRequest);

  FreeTaggedPool (Channels, "PerformUnifiedScan", __LINE__);
  FreeProbeElements ();
  if (EFI_ERROR (Status)) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
  }

  return Status;
}

VOID
WifiScanCheckDeadline (
  VOID
  )
{
  if ((gWifiSm.ScanState == WIFI_SCAN_RUNNING) && (gWifiSm.Ticks - mPassStart >= WIFI_SCAN_DEADLINE_TICKS)) {
    gWifiSm.ScanState = WIFI_SCAN_COMPLETED;
  }
}

/**
  After a pass that did not hear the wanted SSID: TRUE when another pass
  may run.  More than 4 s after the last pass started, or after three
  retries, the scan gives up.
**/
BOOLEAN
ReInitiateScanIfRetryIsAllowed (
  VOID
  )
{
  BOOLEAN  Retry;

  Retry = FALSE;
  if (gWifiSm.Ticks - gWifiSm.LastActionTime > WIFI_SCAN_RETRY_WINDOW) {
    gWifiSm.ScanState = WIFI_SCAN_GAVE_UP;
  } else if (gWifiSm.RetryCount > 2) {
    gWifiSm.ScanState  = WIFI_SCAN_RETRIES_USED;
    gWifiSm.RetryCount = 0;
    FreeScanSsid ();
  } else {
    gWifiSm.RetryCount++;
    Retry = TRUE;
  }

  FreeProbeElements ();
  if (!Retry) {
    gWifiSm.RetryCount = 0;
  }

  return Retry;
}

/**
  Takes every queued management frame; for a scan of one SSID that was not
  heard, EFI_NOT_READY.
**/
EFI_STATUS
ProcessScanResponse (
  VOID
  )
{
  STATIC WIFI_RX_FRAME_RECORD  Frame;
  UINTN                        Limit;

  for (Limit = 0; Limit < WIFI_RX_MGMT_QUEUE_SIZE; Limit++) {
    ZeroMem (&Frame, sizeof (Frame));
    if (gWifiStation.Ops->DequeueFrame (gWifiStation.Nic, &Frame, WIFI_RX_QUEUE_MGMT) != EFI_SUCCESS) {
      break;
    }

    ProcessManagementFrame (&Frame);
  }

  if ((gWifiSm.ScanMode == 1) && !gWifiScanFound) {
    return EFI_NOT_READY;
  }

  FreeProbeElements ();
  FreeScanSsid ();
  gWifiScanFound     = FALSE;
  gWifiSm.RetryCount = 0;
  return EFI_SUCCESS;
}

/**
  Beacon and probe-response callback of the adapter: keeps the sequence
  control, marks the access point alive, and lets the frame through only
  while a scan runs.
**/
INT8
EFIAPI
NoteBeaconOrProbeResponse (
  IN WIFI_NIC_HANDLE  Nic,
  IN UINT8            *Frame
  )
{
  if (Frame == NULL) {
    return -1;
  }

  mLastSequence = WifiGet16 (Frame + 22);
  if ((gWifiConnection.Bss != NULL) && (CompareMem (Frame + 16, gWifiConnection.Bss->Bssid, 6) == 0)) {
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
