/** @file
  EFI Wireless MAC Connection II protocol and the IEEE 802.11 records it
  shares with the Supplicant protocol.
**/
#ifndef PROTOCOL_WIFI2_H_
#define PROTOCOL_WIFI2_H_

#include <Uefi.h>

// Declares asynchronous scanning, connecting and disconnecting for a Wi-Fi interface. Each of the
// three calls takes a token: the caller creates the Event and fills in the input, the call starts
// the work, and the driver sets Status and signals Event on completion. The token and the data it
// points to must therefore stay valid until the signal. A network found in a scan result is
// described by the same structure that a connect request points to.
#define EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL_GUID \
  { 0x1B0FB9BF, 0x699D, 0x4FDD, { 0xA7, 0xC3, 0x25, 0x46, 0x68, 0x1B, 0xF6, 0x3B } }
inline EFI_GUID gEfiWiFi2ProtocolGuid = EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL_GUID;

typedef struct _EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL;

#define EFI_MAX_SSID_LEN  32

typedef enum {
  IeeeInfrastructureBSS,
  IeeeIndependentBSS,
  IeeeMeshBSS,
  IeeeAnyBss
} EFI_80211_BSS_TYPE;

// ConnectSuccess is 0, so a zero-filled token already reads as success; ResultCode means something
// after the token's event has been signaled.
typedef enum {
  ConnectSuccess,
  ConnectRefused,
  ConnectFailed,
  ConnectFailureTimeout,
  ConnectFailedReasonUnspecified
} EFI_80211_CONNECT_NETWORK_RESULT_CODE;

typedef struct {
  UINT8  Addr[6];
} EFI_80211_MAC_ADDRESS;

// The name is counted, not null-terminated: a 32-byte name fills the array and leaves no room for
// a terminator. Use SSIdLen rather than a string function to find its end.
typedef struct {
  UINT8  SSIdLen;
  UINT8  SSId[EFI_MAX_SSID_LEN];
} EFI_80211_SSID;

/// An RSN suite selector: organisation identifier and suite type
/// (00-0F-AC-4 is CCMP, 00-0F-AC-2 is PSK, ...).
typedef struct {
  UINT8  Oui[3];
  UINT8  SuiteType;
} EFI_80211_SUITE_SELECTOR;

// AKMSuiteList is declared with one entry but holds AKMSuiteCount of them; 2 suites take 2 + 2 * 4
// = 10 bytes.
typedef struct {
  UINT16                    AKMSuiteCount;
  EFI_80211_SUITE_SELECTOR  AKMSuiteList[1];
} EFI_80211_AKM_SUITE_SELECTOR;

typedef struct {
  UINT16                    CipherSuiteCount;
  EFI_80211_SUITE_SELECTOR  CipherSuiteList[1];
} EFI_80211_CIPHER_SUITE_SELECTOR;

// The suite lists are held by pointer, so copying this structure shares them instead of
// duplicating them, and they must outlive every copy in use.
typedef struct {
  EFI_80211_BSS_TYPE               BSSType;
  EFI_80211_SSID                   SSId;
  EFI_80211_AKM_SUITE_SELECTOR     *AKMSuite;
  EFI_80211_CIPHER_SUITE_SELECTOR  *CipherSuite;
} EFI_80211_NETWORK;

typedef struct {
  EFI_80211_NETWORK  Network;
  UINT8              NetworkQuality;   ///< 0 to 100
} EFI_80211_NETWORK_DESCRIPTION;

// All members are bytes, so entries follow the count without padding: two names take 1 + 2 * 33 =
// 67 bytes.
typedef struct {
  UINT8           NumOfSSID;
  EFI_80211_SSID  SSIDList[1];
} EFI_80211_GET_NETWORKS_DATA;

// On X64 the entries begin at 8, so 3 networks take 8 + 3 * 64 = 200 bytes. Each entry also points
// to suite lists that this size does not include.
typedef struct {
  UINT8                          NumOfNetworkDesc;
  EFI_80211_NETWORK_DESCRIPTION  NetworkDesc[1];
} EFI_80211_GET_NETWORKS_RESULT;

typedef struct {
  EFI_EVENT                      Event;
  EFI_STATUS                     Status;
  EFI_80211_GET_NETWORKS_DATA    *Data;
  EFI_80211_GET_NETWORKS_RESULT  *Result;
} EFI_80211_GET_NETWORKS_TOKEN;

typedef struct {
  EFI_80211_NETWORK  *Network;
  UINT32             FailureTimeout;   ///< seconds, 0 for no time-out
} EFI_80211_CONNECT_NETWORK_DATA;

typedef struct {
  EFI_EVENT                              Event;
  EFI_STATUS                             Status;
  EFI_80211_CONNECT_NETWORK_DATA         *Data;
  EFI_80211_CONNECT_NETWORK_RESULT_CODE  ResultCode;
} EFI_80211_CONNECT_NETWORK_TOKEN;

typedef struct {
  EFI_EVENT   Event;
  EFI_STATUS  Status;
} EFI_80211_DISCONNECT_NETWORK_TOKEN;

typedef EFI_STATUS (EFIAPI *EFI_WIRELESS_MAC_CONNECTION_II_GET_NETWORKS)(
  IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *This,
  IN EFI_80211_GET_NETWORKS_TOKEN             *Token
  );

typedef EFI_STATUS (EFIAPI *EFI_WIRELESS_MAC_CONNECTION_II_CONNECT_NETWORK)(
  IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *This,
  IN EFI_80211_CONNECT_NETWORK_TOKEN          *Token
  );

typedef EFI_STATUS (EFIAPI *EFI_WIRELESS_MAC_CONNECTION_II_DISCONNECT_NETWORK)(
  IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *This,
  IN EFI_80211_DISCONNECT_NETWORK_TOKEN       *Token
  );

struct _EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL {
  EFI_WIRELESS_MAC_CONNECTION_II_GET_NETWORKS        GetNetworks;
  EFI_WIRELESS_MAC_CONNECTION_II_CONNECT_NETWORK     ConnectNetwork;
  EFI_WIRELESS_MAC_CONNECTION_II_DISCONNECT_NETWORK  DisconnectNetwork;
};

STATIC_ASSERT (sizeof (EFI_80211_MAC_ADDRESS) == 6, "802.11 MAC size");
STATIC_ASSERT (sizeof (EFI_80211_SSID) == 33, "SSID size");
STATIC_ASSERT (sizeof (EFI_80211_SUITE_SELECTOR) == 4, "suite selector size");
STATIC_ASSERT (sizeof (EFI_80211_AKM_SUITE_SELECTOR) == 6, "AKM selector size");
STATIC_ASSERT (OFFSET_OF (EFI_80211_AKM_SUITE_SELECTOR, AKMSuiteList) == 2, "AKM list offset");
STATIC_ASSERT (sizeof (EFI_80211_CIPHER_SUITE_SELECTOR) == 6, "cipher selector size");
STATIC_ASSERT (sizeof (EFI_80211_GET_NETWORKS_DATA) == 34, "get networks data size");
#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_80211_NETWORK, SSId) == 4, "network SSId");
// SSId covers bytes 4 to 36, and 3 padding bytes align the pointer to 40.
STATIC_ASSERT (OFFSET_OF (EFI_80211_NETWORK, AKMSuite) == 40, "network AKMSuite");
STATIC_ASSERT (OFFSET_OF (EFI_80211_NETWORK, CipherSuite) == 48, "network CipherSuite");
STATIC_ASSERT (sizeof (EFI_80211_NETWORK) == 56, "network size");
STATIC_ASSERT (OFFSET_OF (EFI_80211_NETWORK_DESCRIPTION, NetworkQuality) == 56, "description quality");
STATIC_ASSERT (sizeof (EFI_80211_NETWORK_DESCRIPTION) == 64, "description size");
STATIC_ASSERT (OFFSET_OF (EFI_80211_GET_NETWORKS_RESULT, NetworkDesc) == 8, "result list offset");
STATIC_ASSERT (sizeof (EFI_80211_GET_NETWORKS_RESULT) == 72, "result size");
STATIC_ASSERT (sizeof (EFI_80211_GET_NETWORKS_TOKEN) == 32, "get networks token size");
STATIC_ASSERT (OFFSET_OF (EFI_80211_GET_NETWORKS_TOKEN, Data) == 16, "get networks token Data");
STATIC_ASSERT (OFFSET_OF (EFI_80211_GET_NETWORKS_TOKEN, Result) == 24, "get networks token Result");
STATIC_ASSERT (sizeof (EFI_80211_CONNECT_NETWORK_DATA) == 16, "connect data size");
STATIC_ASSERT (sizeof (EFI_80211_CONNECT_NETWORK_TOKEN) == 32, "connect token size");
// ResultCode takes 4 bytes at 24, and tail padding rounds the token up to 32.
STATIC_ASSERT (OFFSET_OF (EFI_80211_CONNECT_NETWORK_TOKEN, ResultCode) == 24, "connect token ResultCode");
STATIC_ASSERT (sizeof (EFI_80211_DISCONNECT_NETWORK_TOKEN) == 16, "disconnect token size");
STATIC_ASSERT (sizeof (EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL) == 24, "WiFi2 size");
#endif

#endif
