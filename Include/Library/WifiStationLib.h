/** @file
  The Wi-Fi station layer shared by both Wi-Fi UNDI drivers, and the
  contract between it and a chip adapter:

  - the driver's memory services (page pool and tagged allocator);
  - UNDI_DEVICE_RECORD, the per-controller record every adapter operation
    receives first;
  - WIFI_NIC_OPS (the adapter's 19 operations) and WIFI_NIC_CALLBACKS (the
    station's 8 callbacks);
  - WIFI_RX_QUEUES_RECORD, the three receive rings the adapter fills;
  - the records passed through the operations;
  - the 802.11 helpers both sides use and the station's frame protection
    (TKIP, CCMP, WEP).
**/
#ifndef WIFI_STATION_LIB_H_
#define WIFI_STATION_LIB_H_

#include <Uefi.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/PciIo.h>
#include <Protocol/Supplicant.h>
#include <Protocol/WifiMemory.h>
#include <Protocol/DriverBinding.h>

// ===========================================================================
// Sizes and constants
// ===========================================================================

#define WIFI_MAX_FRAME_SIZE          2352   ///< largest 802.11 frame the station handles
#define WIFI_RX_DATA_QUEUE_SIZE      2048
#define WIFI_RX_MGMT_QUEUE_SIZE      512
#define WIFI_RX_EAPOL_QUEUE_SIZE     10
#define WIFI_RX_MGMT_QUEUE_EMPTY     513    ///< MgmtHead and MgmtTail of an empty ring
#define WIFI_MIN_HOST_MEMORY         0x20000

#define WIFI_POOL_BLOCK_PAGES        1024   ///< pages per page-pool block (4 MiB)
#define WIFI_POOL_BLOCK_SIZE         0x400000

#define WIFI_RX_QUEUE_DATA           0      ///< DequeueFrame queue numbers
#define WIFI_RX_QUEUE_MGMT           1
#define WIFI_RX_QUEUE_EAPOL          2

#define WIFI_QUEUE_RESET_OK          0
#define WIFI_QUEUE_RESET_FAILED      0xFF

#define WIFI_ETHERTYPE_EAPOL         0x888E

// 802.11 frame control
#define IEEE80211_FCTL_FTYPE         0x000C
#define IEEE80211_FCTL_STYPE         0x00F0
#define IEEE80211_FCTL_TODS          0x0100
#define IEEE80211_FCTL_FROMDS        0x0200
#define IEEE80211_FCTL_PROTECTED     0x4000
#define IEEE80211_FCTL_ORDER         0x8000
#define IEEE80211_FTYPE_MGMT         0x0000
#define IEEE80211_FTYPE_CTL          0x0004
#define IEEE80211_FTYPE_DATA         0x0008
#define IEEE80211_STYPE_QOS_DATA     0x0080
#define IEEE80211_STYPE_CTS          0x00C0
#define IEEE80211_STYPE_ACK          0x00D0

// Band numbers
#define WIFI_BAND_2GHZ               0
#define WIFI_BAND_5GHZ               1
#define WIFI_BAND_60GHZ              2
#define WIFI_NUM_BANDS               3

// Cipher suites (00-0F-AC-n as 0x000FACnn)
#define WIFI_CIPHER_SUITE_WEP40      0x000FAC01
#define WIFI_CIPHER_SUITE_TKIP       0x000FAC02
#define WIFI_CIPHER_SUITE_CCMP       0x000FAC04
#define WIFI_CIPHER_SUITE_WEP104     0x000FAC05

// WIFI_KEY_RECORD flags
#define WIFI_KEY_FLAG_GENERATE_IV    0x02   ///< the station builds the IV / CCMP header
#define WIFI_KEY_FLAG_GENERATE_MMIC  0x04   ///< the station builds the TKIP Michael MIC
#define WIFI_KEY_FLAG_PAIRWISE       0x08

#define WIFI_KEY_MAX_LENGTH          32     ///< the Key field of WIFI_KEY_RECORD
#define WIFI_GROUP_KEY_IDS           4      ///< key ids 0 to 3 of the frame's key-id bits

// SetKey commands
#define WIFI_SET_KEY                 0
#define WIFI_DISABLE_KEY             1

// StationStateChange states
#define WIFI_STA_NOTEXIST            0
#define WIFI_STA_NONE                1
#define WIFI_STA_AUTH                2
#define WIFI_STA_ASSOC               3

// WIFI_RX_STATUS_RECORD flags
#define WIFI_RX_FLAG_MMIC_ERROR      0x00000001
#define WIFI_RX_FLAG_DECRYPTED       0x00000002
#define WIFI_RX_FLAG_MMIC_STRIPPED   0x00000008
#define WIFI_RX_FLAG_IV_STRIPPED     0x00000010

#define UNDI_DEVICE_SIGNATURE        0x69646E75ULL   ///< "undi"

// ===========================================================================
// Records passed between the station and the adapter
// ===========================================================================

/// Receive status the adapter attaches to a frame (40 bytes).
typedef struct {
  UINT64  MacTimestamp;
  UINT32  DeviceTimestamp;
  UINT32  AmpduReference;
  UINT32  Flags;            ///< WIFI_RX_FLAG_*
  UINT16  Frequency;        ///< MHz
  UINT8   EncodingFlags;
  UINT8   RateIndex;
  UINT8   SpatialStreams;
  UINT8   Band;
  INT8    Signal;           ///< dBm
  UINT8   ChainMask;        ///< antennas the frame came in on
  INT8    ChainSignal[4];
  UINT8   Reserved[8];
} WIFI_RX_STATUS_RECORD;

/// What DequeueFrame fills; callers zero the whole record first.
typedef struct {
  UINT8                  Data[WIFI_MAX_FRAME_SIZE];
  UINT32                 Length;
  WIFI_RX_STATUS_RECORD  Status;
} WIFI_RX_FRAME_RECORD;

typedef struct {
  UINT8   *Frame;
  UINT32  Length;
  UINT64  Page;             ///< pool page that holds the frame
} WIFI_RX_QUEUE_ENTRY;

typedef struct {
  UINT8                  *Frame;
  UINT32                 Length;   ///< at most WIFI_MAX_FRAME_SIZE
  WIFI_RX_STATUS_RECORD  *Status;  ///< tagged copy, or NULL
  UINT64                 Page;
} WIFI_MGMT_QUEUE_ENTRY;

typedef struct {
  UINT32  Cipher;           ///< WIFI_CIPHER_SUITE_*
  UINT8   IcvLength;
  UINT8   IvLength;
  UINT8   HwKeyIndex;       ///< set by the adapter
  UINT8   Flags;            ///< WIFI_KEY_FLAG_*
  UINT8   KeyIndex;         ///< 0 pairwise, 1 to 4 group (key id + 1)
  UINT64  KeyLength;
  UINT8   Key[WIFI_KEY_MAX_LENGTH];
} WIFI_KEY_RECORD;

/// A channel the adapter supports.
typedef struct {
  UINT32  Band;
  UINT16  CenterFrequency;  ///< MHz
  UINT16  Channel;
  UINT32  Flags;            ///< WIFI_CHANNEL_FLAG_*
  INT32   MaxAntennaGain;
  INT32   MaxPower;
  INT32   MaxRegPower;
  UINT32  OriginalFlags;
  INT32   OriginalMaxAntennaGain;
  INT32   OriginalMaxPower;
  UINT32  Reserved;
} WIFI_CHANNEL_RECORD;

#define WIFI_CHANNEL_FLAG_DISABLED    0x0001
#define WIFI_CHANNEL_FLAG_NO_IR       0x0002
#define WIFI_CHANNEL_FLAG_RADAR       0x0008
#define WIFI_CHANNEL_FLAG_NO_HT40PLUS  0x0010
#define WIFI_CHANNEL_FLAG_NO_HT40MINUS 0x0020
#define WIFI_CHANNEL_FLAG_NO_OFDM     0x0040
#define WIFI_CHANNEL_FLAG_NO_80MHZ    0x0080
#define WIFI_CHANNEL_FLAG_NO_160MHZ   0x0100

typedef struct {
  UINT32  Flags;
  UINT16  Bitrate;          ///< units of 100 kbit/s
  UINT16  HwValue;
  UINT16  HwValueShort;
  UINT16  Reserved;
} WIFI_RATE_RECORD;

typedef struct {
  UINT8   RxMask[10];
  UINT16  RxHighest;
  UINT8   TxParams;
  UINT8   Reserved[3];
} WIFI_MCS_INFO;

typedef struct {
  UINT16         Cap;
  BOOLEAN        HtSupported;
  UINT8          AmpduFactor;
  UINT8          AmpduDensity;
  UINT8          Reserved;
  WIFI_MCS_INFO  Mcs;
} WIFI_HT_CAP_RECORD;

typedef struct {
  UINT16  RxMcsMap;
  UINT16  RxHighest;
  UINT16  TxMcsMap;
  UINT16  TxHighest;
} WIFI_VHT_MCS_INFO;

typedef struct {
  BOOLEAN            VhtSupported;
  UINT8              Reserved[3];
  UINT32             Cap;
  WIFI_VHT_MCS_INFO  VhtMcs;
} WIFI_VHT_CAP_RECORD;

typedef struct {
  WIFI_CHANNEL_RECORD  *Channels;
  WIFI_RATE_RECORD     *Bitrates;
  UINT32               Band;
  INT32                ChannelCount;
  INT32                BitrateCount;
  UINT32               Reserved;
  WIFI_HT_CAP_RECORD   HtCap;
  WIFI_VHT_CAP_RECORD  VhtCap;
} WIFI_BAND_RECORD;

typedef struct {
  UINT8             PermanentAddress[6];
  UINT16            MaxScanSsids;
  UINT16            MaxScanIeLength;
  UINT16            Reserved;
  UINT32            InterfaceModes;
  UINT32            Flags;
  UINT32            MaxRemainOnChannelDuration;
  UINT32            RtsThreshold;
  UINT32            AvailableAntennasTx;
  UINT32            AvailableAntennasRx;
  WIFI_BAND_RECORD  *Bands[WIFI_NUM_BANDS];
} WIFI_PHY_RECORD;

typedef struct {
  WIFI_PHY_RECORD  *Phy;
  UINT64           Flags;
  UINT32           ExtraTxHeadroom;
  UINT16           Queues;
  UINT16           MaxListenInterval;
  UINT16           VifDataSize;
  UINT16           StaDataSize;
  UINT16           ChanctxDataSize;
  UINT8            MaxRates;
  INT8             MaxSignal;
  UINT32           UnifiedScan;     ///< non-zero: one StartScan covers every band
} WIFI_HW_RECORD;

typedef struct {
  WIFI_CHANNEL_RECORD  *Channel;
  UINT32               Width;       ///< 0 20 MHz no HT, 1 20, 2 40, 3 80, 4 80+80, 5 160
  UINT32               CenterFrequency1;
  UINT32               CenterFrequency2;
  UINT32               Reserved;
} WIFI_CHANNEL_DEF;

#define WIFI_CHANCTX_PRIVATE_SIZE  64

typedef struct {
  WIFI_CHANNEL_DEF  Def;
  WIFI_CHANNEL_DEF  MinDef;
  UINT8             RxChainsStatic;
  UINT8             RxChainsDynamic;
  UINT8             RadarEnabled;
  UINT8             Reserved;
  UINT32            ContextId;      ///< the adapter's id of the context
  UINT8             DrvPriv[WIFI_CHANCTX_PRIVATE_SIZE];
} WIFI_CHANCTX_RECORD;

typedef struct {
  BOOLEAN           Assoc;
  UINT8             DtimPeriod;
  UINT16            Aid;
  UINT8             Bssid[6];
  UINT16            BeaconInterval;
  UINT16            AssocCapability;
  BOOLEAN           UseCtsProtection;
  BOOLEAN           UseShortPreamble;
  BOOLEAN           UseShortSlot;
  BOOLEAN           QosEnabled;
  UINT16            HtOperationMode;
  UINT32            BasicRates;
  UINT64            SyncTsf;
  WIFI_CHANNEL_DEF  ChanDef;
} WIFI_BSS_CONF_RECORD;

#define WIFI_BSS_CHANGED_ASSOC  0x00000001

#define WIFI_IFTYPE_STATION     2
#define WIFI_VIF_PRIVATE_SIZE   256

typedef struct {
  UINT32                Type;           ///< WIFI_IFTYPE_*
  UINT32                Reserved;
  WIFI_BSS_CONF_RECORD  BssConf;
  UINT8                 Address[6];
  UINT8                 Reserved2[2];
  WIFI_CHANCTX_RECORD   *ChanctxConf;
  UINT64                DrvPriv[WIFI_VIF_PRIVATE_SIZE / 8];
} WIFI_VIF_RECORD;

#define WIFI_STA_PRIVATE_SIZE   1184

typedef struct {
  UINT8                Address[6];
  UINT16               Aid;
  UINT32               SupportedRates[WIFI_NUM_BANDS];   ///< bitmaps per band
  WIFI_HT_CAP_RECORD   HtCap;
  WIFI_VHT_CAP_RECORD  VhtCap;
  UINT8                RxNss;
  UINT8                Bandwidth;
  UINT8                SmpsMode;
  BOOLEAN              Wme;
  BOOLEAN              Tdls;          ///< direct-link peer
  UINT8                MaxSpLength;
  UINT8                UapsdQueues;
  UINT8                Reserved;
  UINT64               DrvPriv[WIFI_STA_PRIVATE_SIZE / 8];
} WIFI_STA_RECORD;

#define WIFI_SCAN_SSID_BUFFER_SIZE  34
#define WIFI_SCAN_IE_BANDS          3

typedef struct {
  UINT8                *Ssid;          ///< 34-byte buffer: 0, length, up to 32 bytes; NULL scans all
  BOOLEAN              Directed;
  UINT8                Reserved[3];
  UINT32               Band;
  UINT32               ChannelCount;
  UINT32               IeLength;
  WIFI_CHANNEL_RECORD  *Channels;      ///< ChannelCount records
  UINT8                *Ie;            ///< probe-request information elements
  UINT32               BandIeStart[WIFI_SCAN_IE_BANDS];
  UINT32               BandIeLength[WIFI_SCAN_IE_BANDS];
  UINT8                MacAddress[6];  ///< written by the adapter
  UINT8                Reserved2[2];
} WIFI_SCAN_REQUEST_RECORD;

/// A frame handed to Transmit (96 bytes, the layout of the adapters' own
/// buffer records, which copy it whole).  The caller zeroes it and fills
/// Vif, Key, FrameHead, Frame, Length and Band; the rest is the adapter's.
#pragma pack(1)
typedef struct {
  WIFI_VIF_RECORD  *Vif;       ///< hardware-encrypted frames: the interface
  WIFI_KEY_RECORD  *Key;       ///< hardware-encrypted frames: the key
  UINT8            *FrameHead;
  UINT8            *Frame;
  UINT64           DmaMapping;
  UINT32           Length;
  UINT32           TxFlags;
  UINT8            Band;       ///< 0 2.4 GHz, 1 5 GHz
  UINT8            Reserved[3];
  UINT8            Control[41];
  UINT8            Reserved2[3];
} WIFI_TX_REQUEST_RECORD;
#pragma pack()

// ===========================================================================
// UNDI device record
// ===========================================================================

#define WIFI_NIC_ADAPTER_WORDS   47
#define WIFI_MAX_MCAST_ADDRESSES 8

/// The UNDI state of one interface and the adapter's NIC data (1272 bytes).
typedef struct {
  UINT16  State;                  ///< 0 stopped, 1 started, 2 initialised
  UINT16  Bus;
  UINT8   Device;
  UINT8   Function;
  UINT16  VendorId;
  UINT16  DeviceId;
  UINT16  RevisionId;
  UINT16  SubsystemVendorId;
  UINT16  SubsystemId;
  UINT8   PermanentAddress[PXE_MAC_LENGTH];
  UINT8   StationAddress[PXE_MAC_LENGTH];
  UINT8   BroadcastAddress[PXE_MAC_LENGTH];
  UINT8   PciConfig[256];
  UINT8   NvData[256];
  UINT64  AdapterWords[WIFI_NIC_ADAPTER_WORDS];   ///< the adapter's own host-memory bookkeeping
  UINT64  HostMemoryAddress;
  UINT32  HostMemoryLength;
  UINT8   ReceiveEnabled;
  UINT8   Filters;
  UINT16  MulticastCount;
  UINT8   MulticastList[WIFI_MAX_MCAST_ADDRESSES][PXE_MAC_LENGTH];
} WIFI_NIC_DATA;

typedef struct _WIFI_NIC_OPS           WIFI_NIC_OPS;
typedef struct _WIFI_NIC_CALLBACKS     WIFI_NIC_CALLBACKS;
typedef struct _WIFI_RX_QUEUES_RECORD  WIFI_RX_QUEUES_RECORD;

typedef struct {
  UINT64                                     Signature;   ///< UNDI_DEVICE_SIGNATURE
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  Nii;
  EFI_ADAPTER_INFORMATION_PROTOCOL           Aip;
  EFI_HANDLE                                 ChildHandle;
  EFI_DEVICE_PATH_PROTOCOL                   *ControllerDevicePath;
  EFI_DEVICE_PATH_PROTOCOL                   *DevicePath;
  WIFI_NIC_DATA                              NicData;
  UINT64                                     MemIo;
  UINT64                                     UniqueId;
  VOID                                       *Adapter;
  EFI_PCI_IO_PROTOCOL                        *PciIo;
  EFI_EVENT                                  ExitBootServicesEvent;
  WIFI_NIC_OPS                               *Ops;
  WIFI_RX_QUEUES_RECORD                      *RxQueues;
} UNDI_DEVICE_RECORD;

#define UNDI_DEVICE_FROM_NII(a)  BASE_CR (a, UNDI_DEVICE_RECORD, Nii)
#define UNDI_DEVICE_FROM_AIP(a)  BASE_CR (a, UNDI_DEVICE_RECORD, Aip)

// ===========================================================================
// The adapter's operations
// ===========================================================================

typedef UNDI_DEVICE_RECORD  *WIFI_NIC_HANDLE;

typedef EFI_STATUS (EFIAPI *WIFI_NIC_START_SCAN)(WIFI_NIC_HANDLE Nic, WIFI_SCAN_REQUEST_RECORD *Request);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_GET_MAC_ADDRESS)(WIFI_NIC_HANDLE Nic, UINT8 Mac[6]);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_ADD_INTERFACE)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_BSS_INFO_CHANGED)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_BSS_CONF_RECORD *BssConf, UINT32 ChangeMask);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_TRANSMIT)(WIFI_NIC_HANDLE Nic, WIFI_STA_RECORD *Station, WIFI_TX_REQUEST_RECORD *Request);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_GET_HARDWARE_INFO)(WIFI_NIC_HANDLE Nic, WIFI_HW_RECORD *Hw);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_ASSIGN_CHANNEL_CONTEXT)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Context);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_STATION_STATE_CHANGE)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 OldState, UINT32 NewState);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_ADD_CHANNEL_CONTEXT)(WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Context);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_PREPARE_AUTHENTICATION)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_SET_KEY)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 Command, WIFI_KEY_RECORD *Key);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_UPDATE_TKIP_KEY)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Station, UINT32 Iv32, UINT16 *Phase1Key);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_UNASSIGN_CHANNEL_CONTEXT)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Context);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_REMOVE_INTERFACE)(WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_REMOVE_CHANNEL_CONTEXT)(WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Context);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_CHANGE_CHANNEL_CONTEXT)(WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Context, UINT32 ChangeMask);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_SET_CALLBACKS)(WIFI_NIC_HANDLE Nic, WIFI_NIC_CALLBACKS *Callbacks);
typedef EFI_STATUS (EFIAPI *WIFI_NIC_DEQUEUE_FRAME)(WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Frame, UINT32 Queue);
typedef UINT32     (EFIAPI *WIFI_NIC_GET_CHANNEL_COUNT)(WIFI_NIC_HANDLE Nic);

/// The adapter's operation table (19 slots).  Slots marked optional may be
/// NULL; the station then skips the call and treats it as done.
struct _WIFI_NIC_OPS {
  WIFI_NIC_START_SCAN                StartScan;                // 0
  WIFI_NIC_GET_MAC_ADDRESS           GetMacAddress;            // 1
  WIFI_NIC_ADD_INTERFACE             AddInterface;             // 2 optional
  WIFI_NIC_BSS_INFO_CHANGED          BssInfoChanged;           // 3 optional
  WIFI_NIC_TRANSMIT                  Transmit;                 // 4
  WIFI_NIC_GET_HARDWARE_INFO         GetHardwareInfo;          // 5
  WIFI_NIC_ASSIGN_CHANNEL_CONTEXT    AssignChannelContext;     // 6
  WIFI_NIC_STATION_STATE_CHANGE      StationStateChange;       // 7
  WIFI_NIC_ADD_CHANNEL_CONTEXT       AddChannelContext;        // 8 optional
  WIFI_NIC_PREPARE_AUTHENTICATION    PrepareAuthentication;    // 9 optional
  WIFI_NIC_SET_KEY                   SetKey;                   // 10
  WIFI_NIC_UPDATE_TKIP_KEY           UpdateTkipKey;            // 11
  WIFI_NIC_UNASSIGN_CHANNEL_CONTEXT  UnassignChannelContext;   // 12 optional
  WIFI_NIC_REMOVE_INTERFACE          RemoveInterface;          // 13 optional
  WIFI_NIC_REMOVE_CHANNEL_CONTEXT    RemoveChannelContext;     // 14 optional
  WIFI_NIC_CHANGE_CHANNEL_CONTEXT    ChangeChannelContext;     // 15 optional
  WIFI_NIC_SET_CALLBACKS             SetCallbacks;             // 16
  WIFI_NIC_DEQUEUE_FRAME             DequeueFrame;             // 17
  WIFI_NIC_GET_CHANNEL_COUNT         GetChannelCount;          // 18
};

// ===========================================================================
// The station's callbacks
// ===========================================================================

typedef UINT32 (EFIAPI *WIFI_RECEIVE_DATA_FRAME)(WIFI_NIC_HANDLE Nic, UINT8 *Frame, UINT32 Length, WIFI_RX_STATUS_RECORD *Status);
typedef INT8   (EFIAPI *WIFI_BEACON_RECEIVED)(WIFI_NIC_HANDLE Nic, UINT8 *Frame);
typedef VOID   (EFIAPI *WIFI_SCAN_COMPLETED)(VOID);
typedef VOID   (EFIAPI *WIFI_KEY_INSTALLED)(VOID);
typedef VOID   (EFIAPI *WIFI_GET_TKIP_RX_IV32)(WIFI_KEY_RECORD *Key, UINT8 Tid, UINT32 *Iv32);
typedef VOID   (EFIAPI *WIFI_GET_TKIP_RX_PHASE1_KEY)(WIFI_KEY_RECORD *Key, CONST UINT8 TransmitterAddress[6], UINT32 Iv32, UINT16 Phase1Key[5]);
typedef VOID   (EFIAPI *WIFI_GET_TKIP_TX_PHASE2_KEY)(WIFI_KEY_RECORD *Key, UINT8 Phase2Key[16]);

struct _WIFI_NIC_CALLBACKS {
  WIFI_RECEIVE_DATA_FRAME      ReceiveDataFrame;         // 0
  WIFI_BEACON_RECEIVED         BeaconReceived;           // 1
  WIFI_BEACON_RECEIVED         ProbeResponseReceived;    // 2
  WIFI_SCAN_COMPLETED          ScanCompleted;            // 3
  WIFI_KEY_INSTALLED           KeyInstalled;             // 4
  WIFI_GET_TKIP_RX_IV32        GetTkipRxIv32;            // 5
  WIFI_GET_TKIP_RX_PHASE1_KEY  GetTkipRxPhase1Key;       // 6
  WIFI_GET_TKIP_TX_PHASE2_KEY  GetTkipTxPhase2Key;       // 7
};

// ===========================================================================
// Receive rings
// ===========================================================================

/// The three receive rings of a driver (one static instance).  The adapter
/// writes, the station reads; each ring has one writer and one reader.
struct _WIFI_RX_QUEUES_RECORD {
  WIFI_RX_QUEUE_ENTRY    Data[WIFI_RX_DATA_QUEUE_SIZE];
  UINT16                 DataRead;
  UINT16                 DataWrite;
  UINT16                 DataCount;
  WIFI_MGMT_QUEUE_ENTRY  Mgmt[WIFI_RX_MGMT_QUEUE_SIZE];
  UINT16                 MgmtHead;
  UINT16                 MgmtTail;
  WIFI_RX_QUEUE_ENTRY    Eapol[WIFI_RX_EAPOL_QUEUE_SIZE];
  UINT16                 EapolRead;
  UINT16                 EapolWrite;
  UINT16                 EapolCount;
  WIFI_NIC_CALLBACKS     *Callbacks;
};

// ===========================================================================
// Layout checks
// ===========================================================================

STATIC_ASSERT (sizeof (WIFI_RX_STATUS_RECORD) == 40, "receive status is 40 bytes");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_STATUS_RECORD, Flags) == 16, "rx status flags");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_STATUS_RECORD, Frequency) == 20, "rx status frequency");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_STATUS_RECORD, RateIndex) == 23, "rx status rate");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_STATUS_RECORD, Signal) == 26, "rx status signal");
STATIC_ASSERT (sizeof (WIFI_NIC_DATA) == 1272, "NIC data area is 1272 bytes");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_DATA, PermanentAddress) == 16, "NIC data addresses");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_DATA, PciConfig) == 112, "NIC data PCI config");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_DATA, NvData) == 368, "NIC data NV data");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_DATA, HostMemoryAddress) == 1000, "NIC data host memory");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_DATA, MulticastList) == 1016, "NIC data multicast list");
STATIC_ASSERT (sizeof (WIFI_KEY_RECORD) == 56, "key record");
STATIC_ASSERT (OFFSET_OF (WIFI_KEY_RECORD, KeyIndex) == 8, "key index");
STATIC_ASSERT (OFFSET_OF (WIFI_KEY_RECORD, KeyLength) == 16, "key length");
STATIC_ASSERT (OFFSET_OF (WIFI_KEY_RECORD, Key) == 24, "key bytes");
#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (WIFI_RX_FRAME_RECORD) == 2400, "frame record");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_FRAME_RECORD, Length) == 2352, "frame record length");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_FRAME_RECORD, Status) == 2360, "frame record status");
STATIC_ASSERT (sizeof (WIFI_RX_QUEUE_ENTRY) == 24, "queue entry");
STATIC_ASSERT (sizeof (WIFI_MGMT_QUEUE_ENTRY) == 32, "management queue entry");
STATIC_ASSERT (sizeof (WIFI_TX_REQUEST_RECORD) == 96, "transmit request is 96 bytes");
STATIC_ASSERT (OFFSET_OF (WIFI_TX_REQUEST_RECORD, FrameHead) == 16, "transmit request head");
STATIC_ASSERT (OFFSET_OF (WIFI_TX_REQUEST_RECORD, Frame) == 24, "transmit request data");
STATIC_ASSERT (OFFSET_OF (WIFI_TX_REQUEST_RECORD, Length) == 40, "transmit request length");
STATIC_ASSERT (OFFSET_OF (WIFI_TX_REQUEST_RECORD, Control) == 52, "transmit request control area");
STATIC_ASSERT (sizeof (WIFI_NIC_OPS) == 19 * 8, "19 adapter operations");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_OPS, SetKey) == 10 * 8, "SetKey slot");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_OPS, DequeueFrame) == 17 * 8, "DequeueFrame slot");
STATIC_ASSERT (sizeof (WIFI_NIC_CALLBACKS) == 8 * 8, "8 station callbacks");
STATIC_ASSERT (OFFSET_OF (WIFI_NIC_CALLBACKS, GetTkipTxPhase2Key) == 7 * 8, "callback 7");
STATIC_ASSERT (OFFSET_OF (UNDI_DEVICE_RECORD, Nii) == 8, "record NII");
STATIC_ASSERT (OFFSET_OF (UNDI_DEVICE_RECORD, Aip) == 48, "record AIP");
STATIC_ASSERT (OFFSET_OF (UNDI_DEVICE_RECORD, ChildHandle) == 72, "record child");
STATIC_ASSERT (OFFSET_OF (UNDI_DEVICE_RECORD, NicData) == 96, "record NIC data");
STATIC_ASSERT (OFFSET_OF (UNDI_DEVICE_RECORD, MemIo) == 96 + 1272, "record Mem_IO");
STATIC_ASSERT (OFFSET_OF (UNDI_DEVICE_RECORD, RxQueues) == 96 + 1272 + 48, "record queues");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_QUEUES_RECORD, DataRead) == 2048 * 24, "data indices");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_QUEUES_RECORD, Mgmt) == 2048 * 24 + 8, "management ring");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_QUEUES_RECORD, MgmtHead) == 2048 * 24 + 8 + 512 * 32, "management indices");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_QUEUES_RECORD, Eapol) == 2048 * 24 + 8 + 512 * 32 + 8, "EAPOL ring");
STATIC_ASSERT (OFFSET_OF (WIFI_RX_QUEUES_RECORD, Callbacks) == 2048 * 24 + 8 + 512 * 32 + 8 + 240 + 8, "callbacks");
#endif

EXTERN_C_BEGIN

// ===========================================================================
// Memory services (one page pool and one tagged allocator per driver)
// ===========================================================================

/// One 4 MiB block of the page pool.
typedef struct _MEM_PAGE_POOL_BLOCK MEM_PAGE_POOL_BLOCK;
struct _MEM_PAGE_POOL_BLOCK {
  UINT64               Base;         ///< first page (below 4 GiB)
  UINT64               Last;         ///< Base + 0x3FFFFF
  UINT64               NextFree;     ///< next page to hand out
  UINT64               FreePages;    ///< pages not yet handed out
  UINT64               ReturnedPages;
  UINT8                Returned[WIFI_POOL_BLOCK_PAGES];
  MEM_PAGE_POOL_BLOCK  *Next;
};

/// The driver's pool state.
typedef struct {
  MEM_PAGE_POOL_BLOCK  *Head;        ///< oldest block
  MEM_PAGE_POOL_BLOCK  *Tail;        ///< block pages are handed out from
  UINTN                BlockCount;
  BOOLEAN              PoolCreated;  ///< tested by the adapter's start
} MEM_PAGE_POOL_STATE;

extern MEM_PAGE_POOL_STATE   gWifiPagePool;
extern WIFI_MEMORY_PROTOCOL  gWifiMemoryProtocol;

EFI_STATUS EFIAPI AllocateMemPoolPages (OUT UINT64 *Address, IN UINT32 Pages);
EFI_STATUS EFIAPI FreeMemPoolPages (IN UINT64 Address, IN UINT32 Pages);
VOID      *EFIAPI AllocateTaggedPool (IN UINTN Size, IN CONST CHAR8 *CallerName);
EFI_STATUS EFIAPI FreeTaggedPool (IN VOID *Buffer, IN CONST CHAR8 *CallerName, IN UINTN Line);
MEM_PAGE_POOL_BLOCK *AllocateMemPagePool (VOID);
VOID FreeAllMemPagePools (VOID);

/// Creates the first pool block when the pool is not created yet and
/// installs WIFI_MEMORY_PROTOCOL on Controller when it does not carry it.
EFI_STATUS WifiMemoryServicesStart (IN EFI_HANDLE Controller);

// ===========================================================================
// Adapter interface helpers
// ===========================================================================

EFI_STATUS EFIAPI WifiNicSetCallbacks (IN WIFI_NIC_HANDLE Nic, IN WIFI_NIC_CALLBACKS *Callbacks);

/// The adapter restarted its chip (after a fatal firmware error): the chip
/// holds no interface, channel context, station or key of the station any
/// more.  An association ends as a lost link does, so the wireless manager
/// joins again; nothing is removed from the restarted chip.
VOID WifiNicRestarted (VOID);

/// Empty a receive ring.  With FreePages 1 each entry's page goes back to
/// the pool first.  0 on success, 0xFF on failure.
UINT8 Data_Frame_Queue_Reset (IN WIFI_NIC_HANDLE Nic, IN UINT64 FreePages);
UINT8 Eapol_Frame_Queue_Reset (IN WIFI_NIC_HANDLE Nic, IN UINT64 FreePages);
UINT8 Mgmt_Frame_Queue_Reset (IN WIFI_NIC_HANDLE Nic, IN UINT64 FreePages);

UINT16 Ieee80211_Header_Length (IN UINT16 FrameControl);
INT32  Ieee80211_Channel_To_Frequency (IN INT32 Channel, IN INT32 Band);

// ===========================================================================
// Frame protection: TKIP, CCMP, WEP
// ===========================================================================

/// TKIP state of one direction (transmit, pairwise receive, or one group key).
typedef struct {
  UINT32   Iv32;
  UINT16   Iv16;
  UINT8    TransmitterAddress[6];
  BOOLEAN  Valid;                   ///< Phase1 matches Iv32 and TransmitterAddress
  BOOLEAN  Recomputed;              ///< phase 1 was computed by the last TkipPhase1
  BOOLEAN  Used;                    ///< a frame was accepted with this state
  UINT16   Phase1[5];
  UINT8    TemporalKey[16];         ///< key bytes 0..15
  UINT8    MichaelKey[8];           ///< receive: key bytes 16..23; transmit: 24..31
} WIFI_TKIP_STATE;

/// The station's per-frame security state.
typedef struct {
  WIFI_TKIP_STATE  TkipTx;
  WIFI_TKIP_STATE  TkipPairwiseRx;
  BOOLEAN          TkipPairwiseInstalled;
  BOOLEAN          CcmpPairwiseInstalled;
  WIFI_TKIP_STATE  TkipGroupRx[WIFI_GROUP_KEY_IDS];   ///< by key id
  BOOLEAN          TkipGroupInstalled[WIFI_GROUP_KEY_IDS];
  UINT8            TkipTxPhase2Key[16];
  UINT64           CcmpTxPn;
  UINT64           CcmpPairwiseRxPn;
  UINT64           CcmpGroupRxPn[WIFI_GROUP_KEY_IDS];
  BOOLEAN          CcmpGroupInstalled[WIFI_GROUP_KEY_IDS];
  BOOLEAN          KeysInHardware;
  BOOLEAN          GroupKeyInstalled;
  WIFI_KEY_RECORD  PairwiseKey;
  WIFI_KEY_RECORD  GroupKey[WIFI_GROUP_KEY_IDS];      ///< by key id
  VOID             *WepContext;                        ///< RC4 states, or NULL
} WIFI_SECURITY_CONTEXT;

/// The station globals this layer works with.  The station's start fills
/// the operation table and the NIC handle; the join fills Vif, ApStation
/// and Supplicant.
typedef struct {
  WIFI_NIC_OPS             *Ops;
  WIFI_NIC_HANDLE          Nic;
  WIFI_VIF_RECORD          *Vif;
  WIFI_STA_RECORD          *ApStation;
  EFI_SUPPLICANT_PROTOCOL  *Supplicant;
  WIFI_SECURITY_CONTEXT    Security;
} WIFI_STATION_GLOBALS;

extern WIFI_STATION_GLOBALS  gWifiStation;

/// The callbacks of this layer (entries 5 to 7 of WIFI_NIC_CALLBACKS).
VOID EFIAPI WifiGetTkipRxIv32 (IN WIFI_KEY_RECORD *Key, IN UINT8 Tid, OUT UINT32 *Iv32);
VOID EFIAPI WifiGetTkipRxPhase1Key (IN WIFI_KEY_RECORD *Key, IN CONST UINT8 TransmitterAddress[6], IN UINT32 Iv32, OUT UINT16 Phase1Key[5]);
VOID EFIAPI WifiGetTkipTxPhase2Key (IN WIFI_KEY_RECORD *Key, OUT UINT8 Phase2Key[16]);

VOID TkipPhase1 (IN OUT WIFI_TKIP_STATE *State, IN CONST UINT8 TemporalKey[16], IN CONST UINT8 TransmitterAddress[6]);
VOID TkipPhase2 (IN CONST WIFI_TKIP_STATE *State, IN CONST UINT8 TemporalKey[16], IN UINT16 Iv16, OUT UINT8 Key[16]);
VOID MichaelMic (IN CONST UINT8 Key[8], IN CONST UINT8 *Da, IN CONST UINT8 *Sa, IN CONST UINT8 *Data, IN UINTN Length, OUT UINT8 Mic[8]);

/// Michael over a plain message (no DA/SA header).
VOID MichaelMicData (IN CONST UINT8 Key[8], IN CONST UINT8 *Data, IN UINTN Length, OUT UINT8 Mic[8]);

/// Transmit side.  Frame holds a 24-byte header, 8 bytes of room for the
/// IV or CCMP header, then the payload; for TKIP Length also counts the
/// 8 bytes at the end that receive the Michael MIC.  FALSE when the frame
/// cannot be protected (too short, no key).
BOOLEAN TkipTransmitHeader (IN OUT UINT8 *Frame, IN UINT32 Length);
BOOLEAN CcmpTransmitHeader (IN OUT UINT8 *Frame, IN UINT32 Length);

/// Receive side, keys in hardware.  A TKIP frame arrives decrypted as
/// header | IV (8) | payload | MIC (8, absent when the receive status says
/// MIC stripped) | ICV (4) and leaves as header | payload [| MIC], 12 bytes
/// shorter.  A CCMP frame arrives as header | CCMP header (8) | payload |
/// MIC (8) and leaves as header | payload, 16 bytes shorter.  Out may be
/// Frame.  FALSE drops the frame; a dropped frame changes no counter.
BOOLEAN TkipReceive (IN CONST UINT8 *Frame, IN UINT32 Length, OUT UINT8 *Out, OUT UINT32 *OutLength, IN CONST WIFI_RX_STATUS_RECORD *Status OPTIONAL);
BOOLEAN CcmpReceive (IN CONST UINT8 *Frame, IN UINT32 Length, OUT UINT8 *Out, OUT UINT32 *OutLength);

/// Cipher modes of a joined network (pairwise and group).
#define WIFI_CIPHER_MODE_NONE  0
#define WIFI_CIPHER_MODE_WEP   1
#define WIFI_CIPHER_MODE_TKIP  2
#define WIFI_CIPHER_MODE_CCMP  4

/// Receive dispatch of a protected data frame by the cipher of the frame
/// (the pairwise mode for frames to the station's own address, else the
/// group mode).  The frame is replaced in place; returns its new length, or
/// 0 to drop it.  A body shorter than 5 bytes is returned unprocessed.
UINT32 WifiReceiveProtectedFrame (IN OUT UINT8 *Frame, IN UINT32 Length, IN UINT8 PairwiseMode, IN UINT8 GroupMode, IN BOOLEAN KeysInHardware, IN CONST WIFI_RX_STATUS_RECORD *Status OPTIONAL);

/// Key stores.  The key id and length are checked: FALSE stores nothing.
BOOLEAN WifiSecurityStorePairwiseKey (IN BOOLEAN Ccmp, IN CONST UINT8 *Key, IN UINTN KeyLength, OUT WIFI_KEY_RECORD *Record);
BOOLEAN WifiSecurityStoreGroupKey (IN CONST EFI_SUPPLICANT_GTK_LIST *List, OUT WIFI_KEY_RECORD *Record);
VOID    WifiSecurityReset (VOID);

/// CRC-32 of IEEE 802.3 (reflected, complemented).
UINT32 WifiCrc32 (IN CONST VOID *Data, IN UINTN Length);

#define WEP_DECRYPT_BUFFER_SIZE  2000
#define WEP_DEFAULT_KEY_LENGTH   13

/// WEP context: created and primed from the default key setting
/// ("WEP_ARC4_init"), freed ("WEP_ARC4_deinit").
EFI_STATUS WEP_ARC4_init (VOID);
VOID       WEP_ARC4_deinit (VOID);
BOOLEAN    WepSetKey (IN CONST UINT8 *Key, IN UINTN Length);
/// Runs the keyed RC4 state over Length bytes (a copy: the keyed state is kept).
BOOLEAN    WepCrypt (IN CONST UINT8 *In, OUT UINT8 *Out, IN UINTN Length);
/// Decrypts a WEP body (IV field, data, ICV).  0 and Length - 8 plaintext
/// bytes in Plaintext (at least WEP_DECRYPT_BUFFER_SIZE bytes), or -1.
INTN       WepDecrypt (IN CONST UINT8 *Body, IN UINTN Length, OUT UINT8 *Plaintext);

/// Reads a Supplicant data item: first asks for its size, then reads it
/// into Buffer when it fits.  DataSize receives the size read.
EFI_STATUS WifiSupplicantGetData (IN EFI_SUPPLICANT_DATA_TYPE DataType, OUT VOID *Buffer, IN UINTN BufferSize, OUT UINTN *DataSize);

// ===========================================================================
// The UNDI driver frame, the station's life and the adapter's share of both
// ===========================================================================

#define WIFI_PCI_VENDOR_ATHEROS  0x168C
#define WIFI_PCI_VENDOR_INTEL    0x8086

/// The software UNDI's !PXE structure as allocated (96 bytes: the structure
/// starts 16-byte aligned inside it).
#define UNDI_PXE_ALLOCATION_SIZE  96
#define UNDI_PXE_IMPLEMENTATION   0x4000C5FA
#define UNDI_MAX_INTERFACES       16

/// Calls a chip adapter provides to the frame (each driver links exactly one
/// adapter).  The adapter's start opens the controller's PCI I/O BY_DRIVER,
/// fills the record's Adapter, PciIo, Ops and RxQueues, and undoes itself
/// when it fails; its stop undoes a successful start completely (receive
/// rings emptied with their pages returned, PCI I/O restored and closed).
///
/// Stop order: the frame stops the station first (it leaves the network
/// through the operation table and then drops the table), and only then
/// calls Wifi_Nic_Driver_Stop.  No operation of WIFI_NIC_OPS is called after
/// the adapter's stop, so the stop may free everything the operations use.
EFI_STATUS Wifi_Nic_Driver_Start (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UNDI_DEVICE_RECORD *Record);
EFI_STATUS Wifi_Nic_Driver_Stop (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UNDI_DEVICE_RECORD *Record);
/// ExitBootServices: the chip stops its DMA and its timer; nothing is freed.
VOID       Wifi_Nic_Driver_Quiesce (IN UNDI_DEVICE_RECORD *Record);
/// TRUE when the adapter drives this (vendor, device) pair; called after the
/// frame's own class and id-pair checks.
BOOLEAN    Wifi_Nic_Supported_Device (IN UINT16 VendorId, IN UINT16 DeviceId);
/// Registers the driver's component version records: the driver calls
/// RegisterModuleVersionRecord with its own record (the records of its
/// linked libraries were added by their constructors).  UndiDriverEntryPoint
/// calls it once, after setting Unload and before it installs Driver
/// Binding, so the list is published (or waits for the registry) before
/// the driver binds anything.
VOID       Wifi_Nic_Register_Version_Records (VOID);
/// The adapter's share of UNDI INITIALIZE: stores the host memory, fills the
/// addresses and PCI ids, sets the filters, resets the receive rings.  A
/// failure is reported in the CDB's StatCode.
VOID       Wifi_Nic_Undi_Initialize (IN OUT PXE_CDB *Cdb, IN UNDI_DEVICE_RECORD *Record);

/// Module entry of a Wi-Fi UNDI driver (the driver's ENTRY names it).
EFI_STATUS EFIAPI UndiDriverEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UndiDriverUnload (IN EFI_HANDLE ImageHandle);

/// The software UNDI entry point named in !PXE (argument: the CDB address).
VOID EFIAPI UndiApiEntry (IN UINT64 Cdb);

/// The station's start and stop (the frame calls them).
EFI_STATUS Ieee80211_Start (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN WIFI_NIC_OPS *Ops, IN WIFI_NIC_HANDLE NicHandle);
EFI_STATUS Ieee80211_Stop (VOID);
/// The handle that carries Wireless MAC Connection II (NULL when stopped).
EFI_HANDLE Ieee80211_Handle (VOID);
/// The station's connection state: 0 idle, 1 joining, 2 connected.
UINT8      Ieee80211_ConnectionState (VOID);

#define WIFI_CONNECTION_IDLE       0
#define WIFI_CONNECTION_JOINING    1
#define WIFI_CONNECTION_CONNECTED  2

EXTERN_C_END

#endif
