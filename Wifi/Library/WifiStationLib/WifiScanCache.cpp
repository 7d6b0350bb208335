/** @file
  The scan cache (one entry per access point heard) and the results list
  that GetNetworks answers with.
**/
#include "WifiScanJoin.h"

WIFI_CACHE_NODE                *gWifiCacheHead;
STATIC WIFI_CACHE_NODE         *mCacheTail;
EFI_80211_NETWORK_DESCRIPTION  *gWifiResults[WIFI_MAX_RESULTS];
UINT32                         gWifiResultCount;
BOOLEAN                        gWifiScanFound;

STATIC
VOID
SetResultsCounter (
  VOID
  )
{
  if (gWifiSm.ResultsCounter != NULL) {
    *gWifiSm.ResultsCounter = gWifiResultCount;
  }
}

UINT32
WifiCacheEntryCount (
  VOID
  )
{
  UINT32           Count;
  WIFI_CACHE_NODE  *Node;

  Count = 0;
  for (Node = gWifiCacheHead; Node != NULL; Node = Node->Next) {
    Count++;
  }

  return Count;
}

/**
  Removes one description from the results list; the later ones move up.
**/
VOID
Remove_Entry_From_BSSList (
  IN UINT32  Index
  )
{
  if (Index >= gWifiResultCount) {
    return;
  }

  FreeNetworkDescription (gWifiResults[Index], "Remove_Entry_From_BSSList");
  for ( ; Index + 1 < gWifiResultCount; Index++) {
    gWifiResults[Index] = gWifiResults[Index + 1];
  }

  gWifiResults[--gWifiResultCount] = NULL;
  SetResultsCounter ();
}

/**
  Frees an entry that is no longer in the list, with its description when
  that is listed.
**/
STATIC
VOID
DropEntry (
  IN WIFI_SCAN_CACHE_ENTRY  *Entry
  )
{
  UINT32  Index;

  for (Index = 0; Index < gWifiResultCount; Index++) {
    if (gWifiResults[Index] == Entry->Description) {
      Remove_Entry_From_BSSList (Index);
      Entry->Description = NULL;
      break;
    }
  }

  Remove_Entry_From_Cache (Entry);
}

VOID
Remove_Entry_From_Cache (
  IN WIFI_SCAN_CACHE_ENTRY  *Entry
  )
{
  FreeScanCacheEntry (Entry, "Remove_Entry_From_Cache");
}

/**
  Appends an entry, unless it repeats one already kept: for an access point
  of an infrastructure network an entry with the same SSID, else one with
  the same BSSID.  A repeat is freed and the call succeeds.
**/
EFI_STATUS
AddScanCacheEntry (
  IN WIFI_SCAN_CACHE_ENTRY  *Entry
  )
{
  WIFI_CACHE_NODE  *Node;
  WIFI_CACHE_NODE  *Walk;
  BOOLEAN          Duplicate;

  if (gWifiResultCount >= WIFI_MAX_RESULTS) {
    FreeScanCacheEntry (Entry, "AddScanCacheEntry");
    return EFI_OUT_OF_RESOURCES;
  }

  Node = (WIFI_CACHE_NODE *) AllocateTaggedPool (sizeof (*Node), "AddScanCacheEntry");
  if (Node == NULL) {
    FreeScanCacheEntry (Entry, "AddScanCacheEntry");
    return EFI_OUT_OF_RESOURCES;
  }

  Duplicate = FALSE;
  for (Walk = gWifiCacheHead; (Walk != NULL) && !Duplicate; Walk = Walk->Next) {
    if ((Entry->Capability & 0x0001) != 0) {
      Duplicate = (BOOLEAN) (WifiAsciiStrCmp (Walk->Entry->Ssid, Entry->Ssid) == 0);
    } else {
      Duplicate = (BOOLEAN) (CompareMem (Walk->Entry->Bssid, Entry->Bssid, 6) == 0);
    }
  }

  if (Duplicate) {
    FreeScanCacheEntry (Entry, "AddScanCacheEntry");
    FreeTaggedPool (Node, "AddScanCacheEntry", __LINE__);
    return EFI_SUCCESS;
  }

  Node->Entry = Entry;
  Node->Next  = NULL;
  if (mCacheTail == NULL) {
    gWifiCacheHead = Node;
  } else {
    mCacheTail->Next = Node;
  }

  mCacheTail                        = Node;
  gWifiResults[gWifiResultCount++]  = Entry->Description;
  SetResultsCounter ();
  return EFI_SUCCESS;
}

/**
  Removes every node for which Keep is FALSE.
**/
STATIC
VOID
FilterCache (
  IN CONST UINT8  *KeepBssid OPTIONAL
  )
{
  WIFI_CACHE_NODE  *Node;
  WIFI_CACHE_NODE  *Next;
  WIFI_CACHE_NODE  *Previous;

  Previous = NULL;
  for (Node = gWifiCacheHead; Node != NULL; Node = Next) {
    Next = Node->Next;
    if ((KeepBssid != NULL) && (CompareMem (Node->Entry->Bssid, KeepBssid, 6) == 0)) {
      Previous = Node;
      continue;
    }

    if (Previous == NULL) {
      gWifiCacheHead = Next;
    } else {
      Previous->Next = Next;
    }

    DropEntry (Node->Entry);
    FreeTaggedPool (Node, "ScanCacheFlush", __LINE__);
  }

  mCacheTail = Previous;
}

EFI_STATUS
ScanCacheFlushAll (
  VOID
  )
{
  UINT32  Index;

  FilterCache (NULL);
  //
  // Descriptions without an entry cannot exist, but leave nothing behind.
  //
  for (Index = gWifiResultCount; Index > 0; Index--) {
    Remove_Entry_From_BSSList (Index - 1);
  }

  gWifiCacheHead   = NULL;
  mCacheTail       = NULL;
  gWifiResultCount = 0;
  SetResultsCounter ();
  return EFI_SUCCESS;
}

/**
  Keeps only the entry of the associated access point.
**/
EFI_STATUS
ScanCacheFlushRetainAp (
  VOID
  )
{
  if (gWifiCacheHead == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (gWifiConnection.Bss == NULL) {
    return ScanCacheFlushAll ();
  }

  FilterCache (gWifiConnection.Bss->Bssid);
  return EFI_SUCCESS;
}

/**
  Removes the first entry of an SSID.  Returns 1 when there was none.
**/
EFI_STATUS
DeleteScanCacheEntry (
  IN CONST UINT8  *Ssid,
  IN UINT8        SsidLength
  )
{
  CHAR8            Text[WIFI_MAX_SSID_LENGTH + 1];
  WIFI_CACHE_NODE  *Node;
  WIFI_CACHE_NODE  *Previous;

  if ((Ssid == NULL) || (SsidLength > WIFI_MAX_SSID_LENGTH)) {
    return 1;
  }

  ZeroMem (Text, sizeof (Text));
  CopyMem (Text, Ssid, SsidLength);
  Previous = NULL;
  for (Node = gWifiCacheHead; Node != NULL; Previous = Node, Node = Node->Next) {
    if (WifiAsciiStrCmp (Node->Entry->Ssid, Text) == 0) {
      if (Previous == NULL) {
        gWifiCacheHead = Node->Next;
      } else {
        Previous->Next = Node->Next;
      }

      if (mCacheTail == Node) {
        mCacheTail = Previous;
      }

      DropEntry (Node->Entry);
      FreeTaggedPool (Node, "DeleteScanCacheEntry", __LINE__);
      return EFI_SUCCESS;
    }
  }

  return 1;
}

VOID
ScanCacheClearTriedMarks (
  VOID
  )
{
  WIFI_CACHE_NODE  *Node;

  for (Node = gWifiCacheHead; Node != NULL; Node = Node->Next) {
    Node->Entry->Tried = FALSE;
  }
}

/**
  A beacon or probe response heard: a new cache entry (unless 255 networks
  are listed already).  For a scan of one SSID, notes whether it was heard.
**/
EFI_STATUS
HandleScanResponseFrame (
  IN UINT32                       Length,
  IN CONST UINT8                  *Frame,
  IN UINT16                       Subtype,
  IN CONST WIFI_RX_STATUS_RECORD  *Status OPTIONAL
  )
{
  WIFI_SCAN_CACHE_ENTRY  *Entry;
  EFI_STATUS             Result;
  CHAR8                  Wanted[WIFI_MAX_SSID_LENGTH + 1];

  if (gWifiResultCount >= WIFI_MAX_RESULTS) {
    return EFI_OUT_OF_RESOURCES;
  }

  Entry = (WIFI_SCAN_CACHE_ENTRY *) AllocateTaggedPool (sizeof (*Entry), "HandleScanResponseFrame");
  if (Entry == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Result = ParseBeacon (Length, Frame, Entry, Status);
  if (EFI_ERROR (Result)) {
    FreeScanCacheEntry (Entry, "HandleScanResponseFrame");
    return Result;
  }

  if (gWifiSm.ScanMode == 1) {
    if ((gWifiSm.ScanSsid != NULL) && (gWifiSm.ScanSsid[1] <= WIFI_MAX_SSID_LENGTH)) {
      ZeroMem (Wanted, sizeof (Wanted));
      CopyMem (Wanted, gWifiSm.ScanSsid + 2, gWifiSm.ScanSsid[1]);
      if (WifiAsciiStrCmp (Entry->Ssid, Wanted) == 0) {
        gWifiScanFound = TRUE;
      }
    }
  } else {
    gWifiScanFound = FALSE;
  }

  return AddScanCacheEntry (Entry);
}

/**
  Completes the pending GetNetworks.  On success the result is one pool
  buffer: the count, the descriptions, then each description's AKM and
  cipher records (a record of n selectors takes 6 + 4 (n - 1) bytes, 6 for
  none), the descriptions pointing at those copies.  The caller frees it.
**/
VOID
SendGetNetworksResponse (
  IN EFI_STATUS  Result
  )
{
  EFI_80211_GET_NETWORKS_TOKEN   *Token;
  EFI_80211_GET_NETWORKS_RESULT  *Answer;
  UINT8                          *Records;
  UINTN                          Size;
  UINTN                          RecordSize;
  UINT32                         Count;
  UINT32                         Index;
  UINT16                         Selectors;

  Token                    = gWifiSm.GetNetworksToken;
  gWifiSm.PendingOperation = WIFI_OP_NONE;
  gWifiSm.GetNetworksToken = NULL;
  if (Token == NULL) {
    return;
  }

  Count = gWifiResultCount;
  if (EFI_ERROR (Result) || (gWifiSm.ResultsCounter == NULL)) {
    Token->Status = EFI_ERROR (Result) ? Result : EFI_DEVICE_ERROR;
  } else {
    Size = OFFSET_OF (EFI_80211_GET_NETWORKS_RESULT, NetworkDesc) + sizeof (EFI_80211_NETWORK_DESCRIPTION) * Count;
    for (Index = 0; Index < Count; Index++) {
      Selectors = gWifiResults[Index]->Network.AKMSuite->AKMSuiteCount;
      Size     += 6 + 4 * ((Selectors > 1) ? Selectors - 1 : 0);
      Selectors = gWifiResults[Index]->Network.CipherSuite->CipherSuiteCount;
      Size     += 6 + 4 * ((Selectors > 1) ? Selectors - 1 : 0);
    }

    Answer = (EFI_80211_GET_NETWORKS_RESULT *) AllocateTaggedPool (Size, "SendGetNetworksResponse");
    if (Answer == NULL) {
      Token->Status = EFI_DEVICE_ERROR;
    } else {
      Answer->NumOfNetworkDesc = (UINT8) Count;
      Records = (UINT8 *) &Answer->NetworkDesc[Count];
      for (Index = 0; Index < Count; Index++) {
        CopyMem (&Answer->NetworkDesc[Index], gWifiResults[Index], sizeof (EFI_80211_NETWORK_DESCRIPTION));

        Selectors  = gWifiResults[Index]->Network.AKMSuite->AKMSuiteCount;
        RecordSize = 6 + 4 * ((Selectors > 1) ? Selectors - 1 : 0);
        CopyMem (Records, gWifiResults[Index]->Network.AKMSuite, RecordSize);
        Answer->NetworkDesc[Index].Network.AKMSuite = (EFI_80211_AKM_SUITE_SELECTOR *) Records;
        Records += RecordSize;

        Selectors  = gWifiResults[Index]->Network.CipherSuite->CipherSuiteCount;
        RecordSize = 6 + 4 * ((Selectors > 1) ? Selectors - 1 : 0);
        CopyMem (Records, gWifiResults[Index]->Network.CipherSuite, RecordSize);
        Answer->NetworkDesc[Index].Network.CipherSuite = (EFI_80211_CIPHER_SUITE_SELECTOR *) Records;
        Records += RecordSize;
      }

      Token->Result = Answer;
      Token->Status = EFI_SUCCESS;
    }
  }

  if (Token->Event != NULL) {
    gBS->SignalEvent (Token->Event);
  }
}
