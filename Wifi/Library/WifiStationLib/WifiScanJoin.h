/** @file
  Scanning, the scan cache and joining: the records and routines the state
  machine's scan and join steps share.
**/
#ifndef WIFI_SCAN_JOIN_H_
#define WIFI_SCAN_JOIN_H_

#include "WifiStationImpl.h"

#define WIFI_MAX_RESULTS            255
#define WIFI_MAX_SSID_LENGTH        32
#define WIFI_BEACON_FIXED_LENGTH    36     ///< header 24, timestamp 8, interval 2, capability 2
#define WIFI_ASSOC_RESP_FIXED       30     ///< header 24, capability 2, status 2, AID 2
#define WIFI_SCAN_DEADLINE_TICKS    (10 * WIFI_TICKS_PER_SECOND)
#define WIFI_SCAN_RETRY_WINDOW      (4 * WIFI_TICKS_PER_SECOND)

/// The selectors a result record holds: one AKM, three ciphers.
#define WIFI_RESULT_AKM_SELECTORS     1
#define WIFI_RESULT_CIPHER_SELECTORS  3
#define WIFI_SUITE_RECORD_SIZE        14   ///< UINT16 count and three selectors

// Element ids
#define WIFI_EID_SSID            0
#define WIFI_EID_RATES           1
#define WIFI_EID_DS_PARAMS       3
#define WIFI_EID_TIM             5
#define WIFI_EID_COUNTRY         7
#define WIFI_EID_ERP             42
#define WIFI_EID_HT_CAP          45
#define WIFI_EID_RSN             48
#define WIFI_EID_EXT_RATES       50
#define WIFI_EID_TIMEOUT         56
#define WIFI_EID_HT_OPER         61
#define WIFI_EID_VHT_CAP         191
#define WIFI_EID_VHT_OPER        192
#define WIFI_EID_OPMODE_NOTIF    199
#define WIFI_EID_VENDOR          221

// Security modes of a network (AKM, group, pairwise, security)
#define WIFI_MODE_NONE           0
#define WIFI_MODE_WEP            1
#define WIFI_MODE_TKIP           2     ///< also the PSK AKM mode
#define WIFI_MODE_8021X          3
#define WIFI_MODE_CCMP           4
#define WIFI_MODE_OTHER          6

// Capability flags of a join
#define WIFI_JOIN_HT_DISABLED        0x0010
#define WIFI_JOIN_40MHZ_DISABLED     0x0400
#define WIFI_JOIN_VHT_DISABLED       0x0800
#define WIFI_JOIN_80P80_DISABLED     0x1000
#define WIFI_JOIN_160MHZ_DISABLED    0x2000

// Channel widths of WIFI_CHANNEL_DEF
#define WIFI_WIDTH_20_NOHT  0
#define WIFI_WIDTH_20       1
#define WIFI_WIDTH_40       2
#define WIFI_WIDTH_80       3
#define WIFI_WIDTH_80P80    4
#define WIFI_WIDTH_160      5

/// A count and one selector (OUI 00-0F-AC and a type).
typedef struct {
  UINT16  Count;
  UINT8   Oui[3];
  UINT8   Type;
} WIFI_SUITE_FIELD;

/// One access point heard during a scan.
struct _WIFI_SCAN_CACHE_ENTRY {
  UINT8                  Bssid[6];
  CHAR8                  Ssid[WIFI_MAX_SSID_LENGTH + 1];
  BOOLEAN                Tried;
  UINT8                  SsidLength;
  UINT16                 BeaconInterval;
  UINT8                  DtimPeriod;
  UINT8                  DtimCount;
  UINT64                 Timestamp;
  UINT16                 Capability;
  UINT8                  Rates[8];
  UINT8                  RateCount;
  UINT8                  ExtRates[8];
  UINT8                  ExtRateCount;
  UINT8                  Country[6];
  UINT8                  CountryLength;
  UINT8                  Erp;
  BOOLEAN                ErpPresent;
  UINT8                  Channel;
  UINT8                  Band;
  WIFI_RX_STATUS_RECORD  RxStatus;        ///< the frame's receive status (a copy)
  UINT8                  *HtCap;          ///< length byte and contents, or NULL
  UINT8                  *HtOper;
  UINT8                  *VhtCap;
  UINT8                  *VhtOper;
  BOOLEAN                RsnPresent;
  BOOLEAN                WpaPresent;
  WIFI_SUITE_FIELD       Group;
  WIFI_SUITE_FIELD       Pairwise;
  WIFI_SUITE_FIELD       Akm;
  UINT8                  AkmMode;
  UINT8                  GroupMode;
  UINT8                  PairwiseMode;
  UINT8                  SecurityMode;
  EFI_80211_NETWORK_DESCRIPTION  *Description;   ///< its line of the results list
};

typedef struct _WIFI_CACHE_NODE WIFI_CACHE_NODE;
struct _WIFI_CACHE_NODE {
  WIFI_SCAN_CACHE_ENTRY  *Entry;
  WIFI_CACHE_NODE        *Next;
};

/// What an association response carries (copies: length byte and contents).
typedef struct {
  UINT16  Capability;
  UINT16  StatusCode;
  UINT16  Aid;
  UINT8   Rates[8];
  UINT8   RateCount;
  UINT8   ExtRates[8];
  UINT8   ExtRateCount;
  UINT8   *HtCap;          ///< at most 26 bytes
  UINT8   *HtOper;         ///< at most 22
  UINT8   *VhtCap;         ///< at most 12
  UINT8   *VhtOper;        ///< at most 6
  UINT8   *Timeout;        ///< at most 8
  UINT8   *OpModeNotif;    ///< at most 1
} WIFI_ASSOC_RESPONSE;

// ---------------------------------------------------------------------------
// Parsing (WifiScanParse.cpp)
// ---------------------------------------------------------------------------

INTN       WifiAsciiStrCmp (IN CONST CHAR8 *A, IN CONST CHAR8 *B);
UINT8      WifiChannelFromFrequency (IN UINT32 Frequency);
EFI_STATUS ParseBeacon (IN UINT32 Length, IN CONST UINT8 *Frame, IN OUT WIFI_SCAN_CACHE_ENTRY *Entry, IN CONST WIFI_RX_STATUS_RECORD *Status OPTIONAL);
VOID       FreeScanCacheEntry (IN WIFI_SCAN_CACHE_ENTRY *Entry, IN CONST CHAR8 *Tag);
VOID       FreeNetworkDescription (IN EFI_80211_NETWORK_DESCRIPTION *Description, IN CONST CHAR8 *Tag);
EFI_STATUS ParseAssociationResponse (IN CONST UINT8 *Frame, IN UINT32 Length, OUT WIFI_ASSOC_RESPONSE *Response);
VOID       FreeAssociationResponseElements (IN OUT WIFI_ASSOC_RESPONSE *Response);
/// The channel's record in a band's list, or NULL.
WIFI_CHANNEL_RECORD *WifiFindChannel (IN CONST WIFI_BAND_RECORD *Band, IN UINT32 Frequency, IN UINT32 Count);

// ---------------------------------------------------------------------------
// Scan cache and results (WifiScanCache.cpp)
// ---------------------------------------------------------------------------

extern WIFI_CACHE_NODE                *gWifiCacheHead;
extern EFI_80211_NETWORK_DESCRIPTION  *gWifiResults[WIFI_MAX_RESULTS];
extern UINT32                         gWifiResultCount;
extern BOOLEAN                        gWifiScanFound;

EFI_STATUS AddScanCacheEntry (IN WIFI_SCAN_CACHE_ENTRY *Entry);
VOID       Remove_Entry_From_Cache (IN WIFI_SCAN_CACHE_ENTRY *Entry);
VOID       Remove_Entry_From_BSSList (IN UINT32 Index);
EFI_STATUS HandleScanResponseFrame (IN UINT32 Length, IN CONST UINT8 *Frame, IN UINT16 Subtype, IN CONST WIFI_RX_STATUS_RECORD *Status OPTIONAL);
UINT32     WifiCacheEntryCount (VOID);

// ---------------------------------------------------------------------------
// Scanning (WifiScan.cpp)
// ---------------------------------------------------------------------------

UINT32     BuildProbeElements (IN CONST WIFI_BAND_RECORD *Band, OUT UINT8 *Buffer, IN UINT32 Length, IN UINT32 RateMask);
/// A scan pass that has run past its deadline counts as completed with what
/// was heard; the wait states call this every tick.
VOID       WifiScanCheckDeadline (VOID);

// ---------------------------------------------------------------------------
// Channel width and HT/VHT negotiation (WifiJoinWidth.cpp)
// ---------------------------------------------------------------------------

/// Derives the channel definition of a join from the band, the primary
/// channel and the access point's HT and VHT Operation elements (copies,
/// length byte first, or NULL).  Returns the flags to add to the join.
UINT32 WifiDetermineChannelWidth (
  IN  WIFI_BAND_RECORD *CONST  Bands[WIFI_NUM_BANDS],
  IN  UINT32                   BandIndex,
  IN  WIFI_CHANNEL_RECORD      *Primary,
  IN  CONST UINT8              *HtOper OPTIONAL,
  IN  CONST UINT8              *VhtOper OPTIONAL,
  IN  BOOLEAN                  VhtAllowed,
  OUT WIFI_CHANNEL_DEF         *Def
  );

/// HT capabilities of the access point's element (copy) intersected with
/// the band's; FALSE when the element is too short.
BOOLEAN WifiIntersectHtCap (IN CONST WIFI_HT_CAP_RECORD *BandCap, IN CONST UINT8 *HtCapElement, OUT WIFI_HT_CAP_RECORD *Result);
BOOLEAN WifiIntersectVhtCap (IN CONST WIFI_VHT_CAP_RECORD *BandCap, IN CONST UINT8 *VhtCapElement, OUT WIFI_VHT_CAP_RECORD *Result);
/// Receive streams of an HT MCS set / VHT MCS map.
UINT8   WifiHtRxStreams (IN CONST WIFI_HT_CAP_RECORD *Cap);
UINT8   WifiVhtRxStreams (IN CONST WIFI_VHT_CAP_RECORD *Cap);

#endif
