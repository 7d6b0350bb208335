/** @file
  EFI Wireless MAC Connection II of the station: list networks, join one,
  leave it.  Each call only records the request; the 10 ms state machine
  does the work and completes the token.
**/
#include "WifiStationImpl.h"

EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  gWifiMacConnection2 = {
  WifiGetNetworks,
  WifiConnectNetwork,
  WifiDisconnectNetwork
};

/**
  Starts a scan for all networks or for the first SSID of the token's data.

  A NULL token or data pointer is refused without touching the operation
  that may be pending.
**/
EFI_STATUS
EFIAPI
WifiGetNetworks (
  IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *This,
  IN EFI_80211_GET_NETWORKS_TOKEN             *Token
  )
{
  EFI_80211_GET_NETWORKS_DATA  *Data;
  EFI_STATUS                   Status;

  if ((Token == NULL) || (Token->Data == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  if (gWifiSm.PendingOperation != WIFI_OP_NONE) {
    Token->Status = EFI_ACCESS_DENIED;
    return EFI_ACCESS_DENIED;
  }

  Data = Token->Data;
  if ((Data->NumOfSSID != 0) && (Data->SSIDList[0].SSIdLen > EFI_MAX_SSID_LEN)) {
    return EFI_DEVICE_ERROR;
  }

  gWifiSm.UnifiedScanRequested = FALSE;
  gWifiSm.GetNetworksToken     = Token;

  if (Data->NumOfSSID != 0) {
    if (gWifiSm.ScanSsid == NULL) {
      gWifiSm.ScanSsid = (UINT8 *) AllocateTaggedPool (WIFI_SSID_BUFFER_SIZE, "GetNetworks");
      if (gWifiSm.ScanSsid == NULL) {
        gWifiSm.GetNetworksToken = NULL;
        return EFI_OUT_OF_RESOURCES;
      }
    }

    ZeroMem (gWifiSm.ScanSsid, WIFI_SSID_BUFFER_SIZE);
    gWifiSm.ScanSsid[1] = Data->SSIDList[0].SSIdLen;
    CopyMem (gWifiSm.ScanSsid + 2, Data->SSIDList[0].SSId, Data->SSIDList[0].SSIdLen);
    gWifiSm.ScanMode = 1;
    DeleteScanCacheEntry (Data->SSIDList[0].SSId, Data->SSIDList[0].SSIdLen);
  } else {
    if (gWifiConnection.ConnectionState == WIFI_CONNECTION_CONNECTED) {
      Status              = ScanCacheFlushRetainAp ();
      gWifiSm.ResultCount = 1;
    } else {
      Status              = ScanCacheFlushAll ();
      gWifiSm.ResultCount = 0;
    }

    if (EFI_ERROR (Status)) {
      gWifiSm.GetNetworksToken = NULL;
      return Status;
    }

    gWifiSm.ScanMode = 0;
  }

  gWifiSm.PendingOperation = WIFI_OP_GET_NETWORKS;
  gWifiSm.MachineState     = ((gWifiSm.Hw != NULL) && (gWifiSm.Hw->UnifiedScan != 0)) ? WifiSmUnifiedScan : WifiSmScan24;
  return EFI_SUCCESS;
}

/**
  Joins the network of the token (leaving the current one first).
**/
EFI_STATUS
EFIAPI
WifiConnectNetwork (
  IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *This,
  IN EFI_80211_CONNECT_NETWORK_TOKEN          *Token
  )
{
  if ((Token == NULL) || (Token->Data == NULL) || (Token->Data->Network == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (gWifiSm.PendingOperation != WIFI_OP_NONE) {
    Token->ResultCode = ConnectFailedReasonUnspecified;
    Token->Status     = EFI_DEVICE_ERROR;
    return EFI_DEVICE_ERROR;
  }

  gWifiSm.CandidateIndex = 1;
  gWifiSm.ConnectToken   = Token;
  if ((gWifiConnection.Flags != 0) && (gWifiConnection.ConnectionState != WIFI_CONNECTION_IDLE)) {
    gWifiSm.LeaveReason  = WIFI_LEAVE_REJOIN;
    gWifiSm.MachineState = WifiSmLeave;
  } else {
    gWifiSm.MachineState = WifiSmAuthenticate;
  }

  gWifiSm.PendingOperation = WIFI_OP_CONNECT;
  Token->Status            = EFI_NOT_READY;
  return EFI_SUCCESS;
}

/**
  Leaves the current network.
**/
EFI_STATUS
EFIAPI
WifiDisconnectNetwork (
  IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *This,
  IN EFI_80211_DISCONNECT_NETWORK_TOKEN       *Token
  )
{
  if ((Token == NULL) || (This == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (gWifiSm.PendingOperation != WIFI_OP_NONE) {
    Token->Status = EFI_DEVICE_ERROR;
    return EFI_DEVICE_ERROR;
  }

  if ((gWifiConnection.Flags & WIFI_FLAG_AUTHENTICATED) == 0) {
    Token->Status = EFI_ACCESS_DENIED;
    return EFI_ACCESS_DENIED;
  }

  gWifiSm.DisconnectToken  = Token;
  gWifiSm.PendingOperation = WIFI_OP_DISCONNECT;
  gWifiSm.LeaveReason      = WIFI_LEAVE_DISCONNECT;
  gWifiSm.MachineState     = WifiSmLeave;
  Token->Status            = EFI_NOT_READY;
  return EFI_SUCCESS;
}
