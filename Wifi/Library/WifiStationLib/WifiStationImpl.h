/** @file
  Private definitions of the Wi-Fi station layer.
**/
#ifndef WIFI_STATION_IMPL_H_
#define WIFI_STATION_IMPL_H_

#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>
#include <Protocol/ComponentName.h>

// SIGNATURE_32 puts the first character in the lowest byte, so the value is 0x30646870 and a
// little-endian memory dump shows the letters in reading order.
#define POOL_HEAD_SIGNATURE  SIGNATURE_32 ('p', 'h', 'd', '0')
#define POOL_TAIL_SIGNATURE  SIGNATURE_32 ('p', 't', 'a', 'l')
// The total size takes bytes 16 to 23. With the 16-byte tail, one head and one tail add 40 bytes.
// 24 is a multiple of 8 but not of 16, so data placed behind a head that starts on a 16-byte
// boundary is aligned to 8 bytes only.
#define POOL_HEAD_SIZE       24    ///< head: signature ... total size (last 8 bytes)
#define POOL_TAIL_SIZE       16    ///< tail: signature, reserved, total size

#define WIFI_PAGE_SIZE       0x1000

//
// Little-endian field access on frames.
//
static inline UINT16 WifiGet16 (CONST UINT8 *P) { return (UINT16) (P[0] | (P[1] << 8)); }
// Reads byte by byte, so P needs no alignment; TkipReceive relies on this for the IV32 behind a
// header of varying length. P is not checked, and the caller must have made sure that 4 bytes are
// there. The bytes 78 56 34 12 give 0x12345678.
static inline UINT32 WifiGet32 (CONST UINT8 *P)
{
  // Each byte is widened before the shift. Without the cast P[3] would be promoted to a signed
  // int, and a value of 0x80 or more shifted by 24 would run into the sign bit.
  return (UINT32) P[0] | ((UINT32) P[1] << 8) | ((UINT32) P[2] << 16) | ((UINT32) P[3] << 24);
}
// Stores the low byte first, so 0x1234 becomes 34 12, which WifiGet16 reads back unchanged.
static inline VOID WifiPut16 (UINT8 *P, UINT16 V) { P[0] = (UINT8) V; P[1] = (UINT8) (V >> 8); }
// The inverse of WifiGet32, again without an alignment need. The TKIP code writes IV32 and both
// halves of the Michael MIC with it, so a change of byte order here would break the extended IV
// and the MIC together.
static inline VOID WifiPut32 (UINT8 *P, UINT32 V)
{
  P[0] = (UINT8) V; P[1] = (UINT8) (V >> 8); P[2] = (UINT8) (V >> 16); P[3] = (UINT8) (V >> 24);
}

/// Reads the station's own address through the adapter; FALSE without one.
BOOLEAN WifiGetOwnAddress (OUT UINT8 Mac[6]);

//
// RC4 of the WEP context.  These few calls are the only place that uses the
// OpenSSL RC4 routines; they are compiled as hosted code.
//
EXTERN_C UINTN WepArc4StateSize (VOID);
// WepSetKey keys the first half of the WEP context and then copies those bytes to the second half.
// The state must therefore survive a plain memory copy, and WepArc4StateSize must return the same
// value on every call, because it sets both the allocation and the start of the second half.
EXTERN_C VOID  WepArc4SetKey (VOID *State, CONST UINT8 *Key, UINTN Length);
// RC4 XORs a key stream onto the data, so the same call encrypts and decrypts. It also advances
// State, which is why WepCrypt restores the working state from the keyed copy before each run;
// otherwise a second run would continue in the middle of the key stream.
EXTERN_C VOID  WepArc4Run (VOID *State, CONST UINT8 *In, UINT8 *Out, UINTN Length);

// ===========================================================================
// Station core: connection context and state machine
// ===========================================================================

#include <Protocol/WiFi2.h>
#include <Protocol/ServiceBinding.h>

#define WIFI_TICKS_PER_SECOND       100      ///< the station timer runs every 10 ms
// Tied to WIFI_TICKS_PER_SECOND: 100000 x 100 ns is 10 ms, and 100 such ticks make one second.
// Changing one without the other skews every time counted in ticks.
#define WIFI_TIMER_PERIOD           100000   ///< 10 ms in 100 ns units
#define WIFI_LINK_CHECK_TICKS       500      ///< a beacon is expected every 5 s
#define WIFI_LINK_MAX_MISSES        2
#define WIFI_MAX_RATES              15
// One zero byte, one length byte and up to 32 SSID bytes.
#define WIFI_SSID_BUFFER_SIZE       34
#define WIFI_MAX_RETRIES            3

// MachineState values
enum {
  WifiSmIdle = 0,
  WifiSmScan24,
  WifiSmScan24Wait,
  WifiSmScan5,
  WifiSmScan5Wait,
  WifiSmUnifiedScan,
  WifiSmUnifiedScanWait,
  WifiSmAuthenticate,
  WifiSmAuthenticateWait,
  WifiSmAssociate,
  WifiSmAssociateWait,
  WifiSmLeave,
  WifiSmLeaveWait,
  WifiSmPortWait
};

// PendingOperation values
#define WIFI_OP_NONE        0
#define WIFI_OP_GET_NETWORKS 1
#define WIFI_OP_CONNECT     2
#define WIFI_OP_DISCONNECT  3

// ScanState values
#define WIFI_SCAN_RUNNING    1
#define WIFI_SCAN_RETRIES_USED 2
#define WIFI_SCAN_GAVE_UP    3
#define WIFI_SCAN_COMPLETED  4

// AuthState values
#define WIFI_AUTH_NONE            0
#define WIFI_AUTH_AUTHENTICATING  1
#define WIFI_AUTH_AUTHENTICATED   2
// The values jump from 2 to 6, so AuthState is no dense index.
#define WIFI_AUTH_DEAUTHENTICATED 6
#define WIFI_AUTH_HANDLED         7

// AssocState values
#define WIFI_ASSOC_NONE      0
#define WIFI_ASSOC_REQUESTED 1
#define WIFI_ASSOC_DONE      2

// LeaveReason values
#define WIFI_LEAVE_REJOIN          0
// Zero already means rejoin, so LeaveReason by itself cannot show that no leave is under way.
#define WIFI_LEAVE_DISCONNECT      1
#define WIFI_LEAVE_NEXT_CANDIDATE  2

// Connection flags
#define WIFI_FLAG_AUTHENTICATED  0x01
// Flags are separate bits: 0x03 means authenticated and associated, so set and clear them with
// masks.
#define WIFI_FLAG_ASSOCIATED     0x02

// Declared ahead so that WIFI_BSS_NODE can hold a pointer to an entry before the structure itself
// is defined.
typedef struct _WIFI_SCAN_CACHE_ENTRY WIFI_SCAN_CACHE_ENTRY;

/// The network being joined.
typedef struct {
  WIFI_SCAN_CACHE_ENTRY  *Entry;          ///< private copy of the chosen cache entry
  UINT32  JoinFlags;                      ///< HT/40/VHT/80+80/160 disabled bits
  UINT16  Sequence;                       ///< management sequence counter
  UINT8   BasicRateIndex;
  UINT8   HtPrimaryChannel;
  UINT8   HtSecondaryOffset;
  UINT8   HtProtection;
  UINT8   Bssid[6];
  UINT8   SsidLength;
  // Not a string: a 32-byte SSID leaves no room for a terminator, so SsidLength must go with every
  // use.
  UINT8   Ssid[32];
  UINT16  Frequency;
  UINT8   Channel;
  UINT8   Band;
  UINT16  Capability;
  UINT32  AkmType;
  UINT32  GroupCipher;
  UINT32  PairwiseCipher;
  BOOLEAN Rsn;               ///< the access point advertised an RSN element (else WPA, when secured)
  UINT8   Rates[WIFI_MAX_RATES];
  UINT8   RateCount;
} WIFI_BSS_NODE;

typedef struct {
  WIFI_BSS_NODE         *Bss;
  WIFI_VIF_RECORD       Vif;
  WIFI_STA_RECORD       ApStation;
  WIFI_CHANCTX_RECORD   Chanctx;
  WIFI_BSS_CONF_RECORD  BssConf;
  BOOLEAN               ChanctxAdded;
  BOOLEAN               VifAdded;
  BOOLEAN               ChanctxAssigned;
  UINT8                 Flags;
  BOOLEAN               PortOpen;
  UINT8                 ConnectionState;
  BOOLEAN               BeaconSeen;
  UINT32                LinkTicks;
  UINT32                MissCount;
  BOOLEAN               AssociationReady;
  // NotifyKeyInstalled sets this together with gWifiStation.Security.KeysInHardware. Code that
  // clears one must clear the other, or readers of the two flags will disagree.
  BOOLEAN               KeysInHardware;
} WIFI_CONNECTION_CONTEXT;

/// The station globals of the state machine.
typedef struct {
  UINT8                               MachineState;
  UINT8                               PendingOperation;
  EFI_80211_GET_NETWORKS_TOKEN        *GetNetworksToken;
  EFI_80211_CONNECT_NETWORK_TOKEN     *ConnectToken;
  EFI_80211_DISCONNECT_NETWORK_TOKEN  *DisconnectToken;
  UINT8                               ScanState;
  UINT8                               ScanMode;
  UINT8                               AuthState;
  UINT8                               AssocState;
  UINT8                               LeaveReason;
  UINT8                               RetryCount;
  BOOLEAN                             UnifiedScanRequested;
  // At 100 ticks a second a 32-bit counter would wrap after about 497 days; 64 bits rule that out
  // in practice.
  UINT64                              Ticks;              ///< 10 ms ticks since the station started
  // Uses the same unit as Ticks, so the difference is the elapsed time: 300 ticks are 3 seconds.
  UINT64                              LastActionTime;     ///< tick of the last frame sent or step begun
  UINT32                              CandidateCount;
  UINT32                              CandidateIndex;
  UINT32                              ResultCount;
  UINT8                               *ScanSsid;          ///< 34 bytes: 0, length, SSID
  UINT32                              *ResultsCounter;
  WIFI_HW_RECORD                      *Hw;
  WIFI_PHY_RECORD                     *Phy;
  WIFI_BAND_RECORD                    *Bands[WIFI_NUM_BANDS];
  UINT8                               Rates[WIFI_MAX_RATES];
  UINT8                               RateCount;
  EFI_EVENT                           Timer;
  EFI_HANDLE                          Handle;             ///< carries Wireless MAC Connection II
  EFI_HANDLE                          SupplicantSbHandle;
  EFI_SERVICE_BINDING_PROTOCOL        *SupplicantSb;
  BOOLEAN                             SupplicantChild;
  EFI_HANDLE                          ImageHandle;
} WIFI_STATION_STATE;

extern WIFI_CONNECTION_CONTEXT                  gWifiConnection;
extern WIFI_STATION_STATE                       gWifiSm;
extern EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  gWifiMacConnection2;
extern WIFI_NIC_CALLBACKS                       gWifiNicCallbacks;

EFI_STATUS Ieee80211_Init (VOID);
// Has the signature of EFI_EVENT_NOTIFY, so it can serve as the notification function of a timer
// event.
VOID EFIAPI Ieee80211_Periodic_Timer (IN EFI_EVENT Event, IN VOID *Context);
VOID       Ieee80211_RunStateMachine (VOID);
VOID       WifiCompleteConnect (IN EFI_80211_CONNECT_NETWORK_RESULT_CODE Result, IN EFI_STATUS Status);
VOID       WifiFinishDisconnect (IN EFI_STATUS Status);
VOID       WifiSetSupplicantLinkState (IN UINT8 LinkState);
UINT64     WifiSecondsNow (VOID);

// The protocol is asynchronous: a request that was accepted ends when the token's Event is
// signalled, so the caller must keep the token valid until then.
EFI_STATUS EFIAPI WifiGetNetworks (IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *This, IN EFI_80211_GET_NETWORKS_TOKEN *Token);
EFI_STATUS EFIAPI WifiConnectNetwork (IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *This, IN EFI_80211_CONNECT_NETWORK_TOKEN *Token);
EFI_STATUS EFIAPI WifiDisconnectNetwork (IN EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *This, IN EFI_80211_DISCONNECT_NETWORK_TOKEN *Token);

// ---------------------------------------------------------------------------
// Steps of the state machine that scanning, joining, the key handshakes and
// the data paths provide (WifiStationSteps.cpp holds their present forms).
// ---------------------------------------------------------------------------

// Scanning and the scan cache
EFI_STATUS PerformScan (IN UINT32 Band);
EFI_STATUS PerformUnifiedScan (VOID);
EFI_STATUS ProcessScanResponse (VOID);
BOOLEAN    ReInitiateScanIfRetryIsAllowed (VOID);
VOID       WifiScanCheckDeadline (VOID);
VOID       SendGetNetworksResponse (IN EFI_STATUS Status);
EFI_STATUS DeleteScanCacheEntry (IN CONST UINT8 *Ssid, IN UINT8 SsidLength);
EFI_STATUS ScanCacheFlushRetainAp (VOID);
EFI_STATUS ScanCacheFlushAll (VOID);
VOID       ScanCacheClearTriedMarks (VOID);
INT8 EFIAPI NoteBeaconOrProbeResponse (IN WIFI_NIC_HANDLE Nic, IN UINT8 *Frame);
VOID EFIAPI NotifyScanCompleted (VOID);
// Takes no argument, so it cannot tell which key was installed: any call sets both KeysInHardware
// flags, and a repeated call changes nothing.
VOID EFIAPI NotifyKeyInstalled (VOID);

// Authentication and association
EFI_STATUS InitiateAuthentication (VOID);
EFI_STATUS SendAuthenticationFrame (VOID);
VOID       process_auth_timeout (VOID);
EFI_STATUS SendAssociationRequest (VOID);
VOID       PostAssociationSetup (VOID);
EFI_STATUS SendDeauthentication (VOID);
VOID       ProcessDeAuth (VOID);
VOID       ProcessAssocTimeout (VOID);
EFI_STATUS ConnectToNextCandidate (VOID);
VOID       ProcessManagementFrame (IN WIFI_RX_FRAME_RECORD *Frame);

// EAPOL and the data paths
UINT32     Ieee80211_To_Ethernet (IN OUT UINT8 *Frame, IN UINT32 Length);
VOID       ProcessEapolPacket (IN UINT8 *Packet, IN UINT32 Length);
UINT32 EFIAPI FilterAndProcessNicRawDataPacket (IN WIFI_NIC_HANDLE Nic, IN UINT8 *Frame, IN UINT32 Length, IN WIFI_RX_STATUS_RECORD *Status);
VOID       Softmac_Transmit (IN OUT PXE_CDB *Cdb, IN UNDI_DEVICE_RECORD *Record);
VOID       Softmac_Receive (IN OUT PXE_CDB *Cdb, IN UNDI_DEVICE_RECORD *Record);

// ===========================================================================
// UNDI frame and command dispatch
// ===========================================================================

/// Transmit-completion ring of the driver.
typedef struct {
  // When Read equals Write the ring may be empty or full, and Count tells the two apart. Both
  // indexes must stay within 0 to 31.
  UINT8   Count;
  UINT8   Read;
  UINT8   Write;
  UINT64  Buffer[32];
} UNDI_TX_COMPLETION_RING;

typedef struct {
  PXE_SW_UNDI               *Pxe;            ///< !PXE inside PxeAllocation
  // Pxe points into this block, so the block must be freed through this address and Pxe is dead
  // afterwards.
  VOID                      *PxeAllocation;
  UINT16                    InterfaceCount;
  UNDI_DEVICE_RECORD        *Interfaces[UNDI_MAX_INTERFACES];
  UNDI_DEVICE_RECORD        *Current;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
  EFI_HANDLE                Controller;
  UNDI_TX_COMPLETION_RING   TxDone;
} UNDI_DRIVER_STATE;

extern UNDI_DRIVER_STATE                 gUndi;
extern EFI_DRIVER_BINDING_PROTOCOL       gUndiDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL       gUndiComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL      gUndiComponentName2;
extern EFI_GUID                          gUndiAdapterInfoMediaStateGuid;
extern EFI_GUID                          gUndiExitBootServicesGuid;

// The bytes of the !PXE structure must add up to 0 modulo 256, so any changed field calls for a
// new checksum. If the other bytes add up to 0xF0, the checksum byte is 0x10.
VOID       UndiPxeUpdateChecksum (IN PXE_SW_UNDI *Pxe);
EFI_STATUS AppendMac2DevPath (OUT EFI_DEVICE_PATH_PROTOCOL **NewPath, IN EFI_DEVICE_PATH_PROTOCOL *ControllerPath, IN UNDI_DEVICE_RECORD *Record);
// Runs as an ExitBootServices notification, where memory allocation services must not be used,
// since that could change the memory map the loader has just read.
VOID EFIAPI UndiNotifyExitBs (IN EFI_EVENT Event, IN VOID *Context);

// By the protocol's contract the information block is allocated for the caller, who frees it with
// FreePool.
EFI_STATUS EFIAPI UndiAIPGetInfo (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, IN EFI_GUID *InformationType, OUT VOID **InformationBlock, OUT UINTN *InformationBlockSize);
EFI_STATUS EFIAPI UndiAIPSetInfo (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, IN EFI_GUID *InformationType, IN VOID *InformationBlock, IN UINTN InformationBlockSize);
// The count is in GUIDs, not bytes; the caller frees the buffer here too.
EFI_STATUS EFIAPI UndiAIPGetSupportedTypes (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, OUT EFI_GUID **InfoTypesBuffer, OUT UINTN *InfoTypesBufferCount);

#endif
