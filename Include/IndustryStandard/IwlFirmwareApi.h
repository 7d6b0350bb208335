/** @file
  Host commands and notifications of the Intel Wi-Fi firmware as the
  adapter's operation mode and the emulator's chip model both read them:
  command ids, the INIT image's commands (NVM access, antennas, PHY
  configuration, PHY database) and their answers, the alive notification,
  and the NVM section numbers.

  Every command travels behind the transport's 4-byte command header; every
  answer or notification starts with the 8-byte packet header of
  Protocol/IwlOpMode.h (IWL_RX_PACKET_HEADER), followed by the layouts here.
**/
#ifndef INDUSTRY_STANDARD_IWL_FIRMWARE_API_H_
#define INDUSTRY_STANDARD_IWL_FIRMWARE_API_H_

#include <Base.h>

//
// Command and notification ids.
//
#define IWL_CMD_ALIVE                    0x01
#define IWL_CMD_PHY_CONTEXT              0x08
#define IWL_CMD_ADD_STA                  0x18
#define IWL_CMD_TX                       0x1C
#define IWL_CMD_TIME_EVENT               0x29
#define IWL_NOTIF_TIME_EVENT             0x2A
#define IWL_CMD_SCAN_OFFLOAD_REQUEST     0x51
#define IWL_CMD_PHY_CONFIGURATION        0x6A
#define IWL_NOTIF_CALIB_RESULT_PHY_DB    0x6B
#define IWL_CMD_PHY_DB                   0x6C
#define IWL_NOTIF_SCAN_OFFLOAD_COMPLETE  0x6D
#define IWL_CMD_SCAN_REQUEST             0x80
#define IWL_NOTIF_SCAN_COMPLETE          0x84
#define IWL_CMD_NVM_ACCESS               0x88
#define IWL_CMD_TX_ANT_CONFIGURATION     0x98
#define IWL_NOTIF_STATISTICS             0x9D
#define IWL_NOTIF_RX_PHY                 0xC0
#define IWL_NOTIF_RX_MPDU                0xC1
#define IWL_CMD_ADD_STA_KEY              0x17
#define IWL_CMD_REMOVE_STA               0x19
#define IWL_CMD_TXPATH_FLUSH             0x1E
#define IWL_CMD_MGMT_MCAST_KEY           0x1F
#define IWL_CMD_MAC_CONTEXT              0x28
#define IWL_CMD_BINDING_CONTEXT          0x2B
#define IWL_CMD_TIME_QUOTA               0x2C
#define IWL_CMD_LQ                       0x4E
#define IWL_CMD_MCAST_FILTER             0xD0
#define IWL_CMD_BEACON_FILTERING         0xD2

/// Entries of the command-name table the operation mode hands the transport.
#define IWL_COMMAND_NAME_COUNT  77

//
// Alive notification (id 0x01, not an answer): the image that booted.
//
typedef struct {
  UINT16  Status;           ///< IWL_ALIVE_STATUS_OK
  UINT8   ImageType;        ///< 0 runtime, 1 INIT
  UINT8   Reserved;
  UINT32  ErrorLogAddress;
  UINT32  LogEventAddress;
  UINT32  SchedulerAddress;
} IWL_ALIVE_NOTIFICATION;

#define IWL_ALIVE_STATUS_OK  0xFECA

//
// NVM_ACCESS_CMD (0x88): read a piece of one NVM section.
//
#define IWL_NVM_ACCESS_READ        0
#define IWL_NVM_ACCESS_TARGET      0
#define IWL_NVM_ACCESS_CHUNK_SIZE  2048

typedef struct {
  UINT8   Operation;        ///< 0 read
  UINT8   Target;           ///< 0
  UINT16  Section;
  UINT16  Offset;           ///< bytes into the section
  UINT16  Length;           ///< bytes asked
} IWL_NVM_ACCESS_COMMAND;

/// The answer's payload; Length data bytes follow it.
typedef struct {
  UINT16  Offset;
  UINT16  Length;           ///< data bytes the answer carries
  UINT16  Section;
  UINT16  Status;           ///< 0 ok; non-zero: no such section
} IWL_NVM_ACCESS_RESPONSE;

//
// NVM sections.
//
#define IWL_NVM_SECTION_HW           0    ///< family 15 hardware section
#define IWL_NVM_SECTION_SW           1
#define IWL_NVM_SECTION_REGULATORY   3
#define IWL_NVM_SECTION_CALIBRATION  4
#define IWL_NVM_SECTION_HW_FAMILY16  10
#define IWL_NVM_SECTION_MAC_OVERRIDE 11
#define IWL_NVM_SECTION_PHY_SKU      12
#define IWL_NVM_SECTION_COUNT        13

/// Byte offsets inside the sections the parser reads.
#define IWL_NVM_HW_MAC_OFFSET             42    ///< family 15 hardware section, 6 bytes
#define IWL_NVM_CALIBRATION_XTAL_OFFSET   188   ///< two UINT16
#define IWL_NVM_SW_CHANNELS_OFFSET        64    ///< family 15 channel flags
#define IWL_NVM_MAC_OVERRIDE_OFFSET       2     ///< family 16 MAC override, 6 bytes
#define IWL_NVM_LAR_OFFSET_OLD            0x98E ///< NVM version below 0xE39
#define IWL_NVM_LAR_OFFSET                0xA0E
#define IWL_NVM_LAR_VERSION               0xE39

/// The chip's own MAC address (periphery registers).
#define IWL_PRPH_MAC_ADDRESS_LOW   0xA03080
#define IWL_PRPH_MAC_ADDRESS_HIGH  0xA03084

//
// NVM channel flags, one UINT16 per channel of the family's table.
//
#define IWL_NVM_CHANNEL_VALID     BIT0
#define IWL_NVM_CHANNEL_IBSS      BIT1
#define IWL_NVM_CHANNEL_ACTIVE    BIT3
#define IWL_NVM_CHANNEL_RADAR     BIT4
#define IWL_NVM_CHANNEL_INDOOR    BIT5
#define IWL_NVM_CHANNEL_GO_CONCURRENT BIT6
#define IWL_NVM_CHANNEL_40MHZ     BIT9
#define IWL_NVM_CHANNEL_80MHZ     BIT10
#define IWL_NVM_CHANNEL_160MHZ    BIT11

//
// TX_ANT_CONFIGURATION_CMD (0x98).
//
typedef struct {
  UINT32  ValidAntennas;
} IWL_TX_ANT_CONFIGURATION_COMMAND;

//
// PHY_CONFIGURATION_CMD (0x6A).
//
typedef struct {
  UINT32  PhyConfig;
  UINT32  FlowTrigger;
  UINT32  EventTrigger;
} IWL_PHY_CONFIGURATION_COMMAND;

//
// Calibration result for the PHY database (notification 0x6B) and the
// PHY_DB_CMD (0x6C) that gives an entry back: {type, length, data}.  Types
// 4 and 5 carry their channel group in the data's first UINT16.
//
typedef struct {
  UINT16  Type;
  UINT16  Length;
} IWL_PHY_DB_ENTRY_HEADER;

#define IWL_PHY_DB_CONFIGURATION     1
#define IWL_PHY_DB_NON_CHANNEL       2
#define IWL_PHY_DB_CHANNEL_GROUP_PAPD 4
#define IWL_PHY_DB_CHANNEL_GROUP_TXP  5
#define IWL_PHY_DB_PAPD_GROUPS       7
#define IWL_PHY_DB_TXP_GROUPS        9

//
// Answer of a command sent with status: the UINT32 status after the header.
//
typedef struct {
  UINT32  Status;
} IWL_COMMAND_STATUS_RESPONSE;

//
// PHY_CONTEXT_CMD (0x08): add (1) or modify (2) one PHY context.
//
#define IWL_PHY_CONTEXT_ADD     1
#define IWL_PHY_CONTEXT_MODIFY  2

typedef struct {
  UINT32  IdAndColour;      ///< id OR colour shl 8
  UINT32  Action;
  UINT32  ApplyTime;
  UINT32  TxParamColour;
  UINT8   Band;             ///< 1 for 2.4 GHz, 0 otherwise
  UINT8   Channel;
  UINT8   Width;            ///< 0 20 MHz, 1 40, 2 80, 3 160
  UINT8   ControlPosition;
  UINT32  TxChains;
  UINT32  RxChains;         ///< valid antennas shl 1, static chains shl 10, dynamic shl 12
  UINT32  Reserved[2];
} IWL_PHY_CONTEXT_COMMAND;

//
// ADD_STA (0x18), sent with status (1 = success).  Firmware without the
// current station layout gets the same fields in a 104-byte command.
//
#define IWL_ADD_STA_ADD          0
#define IWL_ADD_STA_MODIFY       1
#define IWL_ADD_STA_SIZE         44
#define IWL_ADD_STA_SIZE_OLD     104
#define IWL_ADD_STA_SUCCESS      1
#define IWL_MAC_INDEX_AUX        4      ///< MAC id of the auxiliary station (no interface)

typedef struct {
  UINT8   AddModify;
  UINT8   Reserved[3];
  UINT32  MacIdAndColour;
  UINT8   Address[6];
  UINT8   Reserved2[2];
  UINT8   StationId;
  UINT8   Reserved3[3];
  UINT32  StationFlags;
  UINT32  StationFlagsMask;
  UINT8   Reserved4[12];
  UINT32  TxQueueMask;
} IWL_ADD_STA_COMMAND;

//
// Receive PHY information (notification 0xC0), 68 bytes, kept for the
// MPDU that follows.
//
#pragma pack(1)
typedef struct {
  UINT8   NonConfigPhyCount;
  UINT8   ConfigPhyCount;
  UINT8   StatisticsId;
  UINT8   Reserved;
  UINT32  SystemTimestamp;  ///< device time (us)
  UINT64  Timestamp;        ///< TSF of the frame
  UINT32  BeaconTimestamp;
  UINT16  PhyFlags;         ///< IWL_RX_PHY_FLAG_*
  UINT16  Channel;
  UINT32  EnergyWord;       ///< bytes a, b, c: per-chain energy (minus dBm)
  UINT32  AgcWord;          ///< bits 0-6 chain A, bits 7-13 chain B
  UINT32  RssiWord;         ///< bits 0-7 chain A, bits 16-23 chain B
  UINT32  NonConfigPhy[5];
  UINT32  RateWord;         ///< IWL_RATE_*
  UINT32  ByteCount;
  UINT8   MacActiveMask;
  UINT8   MacContext;
  UINT16  FrameTime;
} IWL_RX_PHY_INFO;
#pragma pack()

#define IWL_RX_PHY_FLAG_BAND_24         BIT0
#define IWL_RX_PHY_FLAG_SHORT_PREAMBLE  BIT2
#define IWL_RX_PHY_FLAG_ANTENNA_SHIFT   4      ///< bits 4-6: chains the frame came in on
#define IWL_RX_PHY_FLAG_ANTENNA_MASK    0x70
#define IWL_RX_PHY_FLAG_AMPDU           BIT7

//
// Rate word of the receive PHY information and the transmit command.
//
#define IWL_RATE_HT              BIT8
#define IWL_RATE_CCK             BIT9
#define IWL_RATE_GREENFIELD      BIT10
#define IWL_RATE_WIDTH_SHIFT     11     ///< bits 11-12: 0 20 MHz, 1 40, 2 80, 3 160
#define IWL_RATE_SHORT_GUARD     BIT13
#define IWL_RATE_ANTENNA_SHIFT   14
#define IWL_RATE_STBC_SHIFT      17     ///< bits 17-18
#define IWL_RATE_VHT             BIT26
#define IWL_RATE_LDPC            BIT27

//
// Received MPDU (notification 0xC1): UINT16 length, 2 reserved bytes, the
// frame, then the UINT32 receive status.
//
#define IWL_RX_MPDU_FRAME_OFFSET     4
#define IWL_RX_STATUS_CRC_OK         BIT0
#define IWL_RX_STATUS_NO_OVERRUN     BIT1
#define IWL_RX_STATUS_ICV_OK         BIT5
#define IWL_RX_STATUS_MIC_OK         BIT6
#define IWL_RX_STATUS_TTAK_OK        BIT7
#define IWL_RX_STATUS_CIPHER_SHIFT   8      ///< bits 8-10
#define IWL_RX_STATUS_CIPHER_MASK    0x7
#define IWL_RX_CIPHER_NONE           0
#define IWL_RX_CIPHER_WEP            1
#define IWL_RX_CIPHER_CCM            2
#define IWL_RX_CIPHER_TKIP           3
#define IWL_RX_CIPHER_EXT            4

//
// TX_CMD (0x1C): the fixed part, then the 802.11 header.
//
typedef struct {
  UINT16  Length;
  UINT16  NextFrameLength;
  UINT32  Flags;            ///< IWL_TX_FLAG_*
  UINT32  Scratch;
  UINT32  RateWord;
  UINT8   StationId;
  UINT8   SecurityControl;
  UINT8   InitialRateIndex;
  UINT8   Reserved;
  UINT8   Key[16];
  UINT32  Reserved2;
  UINT32  Lifetime;
  UINT32  DramLow;
  UINT8   DramHigh;
  UINT8   RtsRetryLimit;
  UINT8   DataRetryLimit;
  UINT8   Tid;
  UINT16  PmFrameTimeout;
  UINT16  Reserved3;
} IWL_TX_COMMAND;

#define IWL_TX_FLAG_PROTECT_RTS     BIT0
#define IWL_TX_FLAG_ACK             BIT3
#define IWL_TX_FLAG_STA_RATE        BIT4
#define IWL_TX_FLAG_BAR             BIT6
#define IWL_TX_FLAG_SEQ_CONTROL     BIT13
#define IWL_TX_FLAG_MORE_FRAGMENTS  BIT14
#define IWL_TX_FLAG_TSF             BIT16
#define IWL_TX_FLAG_CCMP_HEADER     BIT22

#define IWL_TX_SECURITY_CCM         2
#define IWL_TX_SECURITY_TKIP        3
#define IWL_TX_SECURITY_EXT         4
#define IWL_TX_SECURITY_WEP         1
#define IWL_TX_SECURITY_WEP104      8
#define IWL_TX_SECURITY_KEY_SHIFT   6

//
// Transmit response (0x1C): frame count at byte 0, status at 36, start
// sequence at 40.
//
#define IWL_TX_RESPONSE_FRAME_COUNT  0
#define IWL_TX_RESPONSE_RETRIES      1     ///< failed tries before the last
#define IWL_TX_RESPONSE_RATE         8     ///< UINT32 rate word the frame went at
#define IWL_TX_RESPONSE_STATUS       36
#define IWL_TX_RESPONSE_SEQUENCE     40
#define IWL_TX_RESPONSE_SIZE         42
#define IWL_TX_STATUS_SUCCESS        1
#define IWL_TX_STATUS_DIRECT_DONE    2
#define IWL_TX_STATUS_RETRY_LIMIT    0x83  ///< no try was acknowledged

//
// Statistics (0x9D): the block from byte 4 and a word at byte 496.
//
#define IWL_STATISTICS_BLOCK_OFFSET  4
#define IWL_STATISTICS_BLOCK_SIZE    296
#define IWL_STATISTICS_WORD_OFFSET   496

// ===========================================================================
// Interfaces, bindings, stations and keys of the runtime image
// ===========================================================================

//
// MAC_CONTEXT_CMD (0x28), 148 bytes: one interface's MAC context.
//
#define IWL_CONTEXT_ACTION_ADD     1
#define IWL_CONTEXT_ACTION_MODIFY  2
#define IWL_CONTEXT_ACTION_REMOVE  3

#define IWL_MAC_TYPE_MONITOR       2
#define IWL_MAC_TYPE_IBSS          4
#define IWL_MAC_TYPE_BSS_STA       5
#define IWL_MAC_TYPE_P2P_DEVICE    6
#define IWL_MAC_TYPE_P2P_STA       7
#define IWL_MAC_TYPE_GO            8

#define IWL_MAC_PROTECTION_TGG         0x00000008u
#define IWL_MAC_PROTECTION_TGG_NEW     0x40000008u
#define IWL_MAC_PROTECTION_HT          0x01800000u
#define IWL_MAC_SHORT_PREAMBLE         0x20
#define IWL_MAC_SHORT_SLOT             0x10
#define IWL_MAC_FILTER_BEACON          0x04
#define IWL_MAC_FILTER_IN_BEACON       0x40
#define IWL_MAC_QOS_UPDATE_EDCA        0x01
#define IWL_MAC_QOS_TGN                0x02

#pragma pack(1)
typedef struct {
  UINT16  CwMin;
  UINT16  CwMax;
  UINT8   Aifsn;
  UINT8   FifosMask;
  UINT16  TxopLimit;
} IWL_MAC_EDCA;

typedef struct {
  UINT32        IdAndColour;      ///< MAC id OR colour shl 8
  UINT32        Action;
  UINT32        MacType;
  UINT32        TsfId;
  UINT8         NodeAddress[6];
  UINT16        Reserved;
  UINT8         BssidAddress[6];
  UINT16        Reserved2;
  UINT32        CckRates;
  UINT32        OfdmRates;
  UINT32        ProtectionFlags;
  UINT32        ShortPreamble;
  UINT32        ShortSlot;
  UINT32        FilterFlags;
  UINT32        QosFlags;
  IWL_MAC_EDCA  Edca[4];
  //
  // The station part.
  //
  UINT32        IsAssociated;
  UINT32        DtimTime;
  UINT64        DtimTsf;
  UINT32        BeaconInterval;
  UINT32        BeaconReciprocal;
  UINT32        DtimInterval;
  UINT32        DtimReciprocal;
  UINT32        ListenInterval;
  UINT32        AssociationId;
  UINT32        Reserved3[4];
} IWL_MAC_CONTEXT_COMMAND;
#pragma pack()

//
// BINDING_CONTEXT_CMD (0x2B), 24 bytes; sent with status (0 = success).
//
#define IWL_BINDING_MACS  3
#define IWL_BINDING_NONE  0xFFFFFFFFu

typedef struct {
  UINT32  IdAndColour;       ///< the PHY context's id OR colour shl 8
  UINT32  Action;            ///< IWL_CONTEXT_ACTION_ADD or _REMOVE
  UINT32  Macs[IWL_BINDING_MACS];
  UINT32  Phy;               ///< the PHY context's word again
} IWL_BINDING_COMMAND;

//
// TIME_QUOTA_CMD (0x2C), 48 bytes: the share of air time per binding.
//
#define IWL_QUOTA_BINDINGS     4
#define IWL_QUOTA_TOTAL        128
#define IWL_QUOTA_MAX_DURATION 128

typedef struct {
  UINT32  IdAndColour;       ///< binding (PHY context) id OR colour shl 8; IWL_BINDING_NONE: unused
  UINT32  Quota;
  UINT32  MaxDuration;
} IWL_QUOTA_ENTRY;

typedef struct {
  IWL_QUOTA_ENTRY  Quotas[IWL_QUOTA_BINDINGS];
} IWL_TIME_QUOTA_COMMAND;

//
// TIME_EVENT_CMD (0x29): version 2 (36 bytes) with firmware flag bit 9, the
// older 56-byte layout without it.  The answer carries the status, the
// event id and the firmware's unique id.
//
#define IWL_TIME_EVENT_NONE            15
#define IWL_TIME_EVENT_AUTH_DURATION   2000
#define IWL_TIME_EVENT_AUTH_MAX_DELAY  500
#define IWL_TIME_EVENT_AUTH_POLICY     0x0803
#define IWL_TIME_EVENT_APPLY_TIME_REG  0xA0206C
#define IWL_TIME_EVENT_NO_ACCESS_TIME  0x5A5A5A5A

#pragma pack(1)
typedef struct {
  UINT32  IdAndColour;
  UINT32  Action;
  UINT32  Id;
  UINT32  ApplyTime;
  UINT32  MaxDelay;
  UINT32  DependsOn;
  UINT32  Interval;
  UINT32  Duration;
  UINT8   Repeat;
  UINT8   MaxFragments;
  UINT16  Policy;
} IWL_TIME_EVENT_COMMAND;

typedef struct {
  UINT32  IdAndColour;
  UINT32  Action;
  UINT32  Id;
  UINT32  ApplyTime;
  UINT32  MaxDelay;
  UINT32  DependsOn;
  UINT32  Interval;
  UINT32  Duration;
  UINT32  Repeat;
  UINT32  MaxFragments;
  UINT32  Policy;
  UINT32  Reserved[3];
} IWL_TIME_EVENT_COMMAND_OLD;
#pragma pack()

typedef struct {
  UINT32  Status;
  UINT32  Id;
  UINT32  UniqueId;
  UINT32  IdAndColour;
} IWL_TIME_EVENT_RESPONSE;

#define IWL_TIME_EVENT_RESPONSE_ID      4    ///< data bytes of the event id
#define IWL_TIME_EVENT_RESPONSE_UNIQUE  8    ///< data bytes of the unique id
#define IWL_TIME_EVENT_RESPONSE_SIZE    12   ///< data bytes an answer needs

//
// ADD_STA (0x18) station flags (bytes 20 and 24).
//
#define IWL_STA_FLAG_MASK_ALWAYS    0x3C000000u
#define IWL_STA_FLAG_MASK_HT        0x3FB80000u
#define IWL_STA_FLAG_FAT_40MHZ      0x04000000u
#define IWL_STA_FLAG_FAT_80MHZ      0x0C000000u
#define IWL_STA_FLAG_MIMO_2         0x10000000u
#define IWL_STA_FLAG_MIMO_3         0x20000000u
#define IWL_STA_FLAG_MIMO_MASK      0x30000000u
#define IWL_STA_FLAG_DYNAMIC_PS     0x00020000u
#define IWL_STA_FLAG_AGG_SIZE_SHIFT 19
#define IWL_STA_FLAG_DENSITY_SHIFT  23

//
// Keys: the key-flag word of ADD_STA_KEY and of the older ADD_STA.
//
#define IWL_KEY_CIPHER_WEP40       9
#define IWL_KEY_CIPHER_CCM         10
#define IWL_KEY_CIPHER_TKIP        11
#define IWL_KEY_CIPHER_OTHER       12
#define IWL_KEY_CIPHER_WEP104      0x1009
#define IWL_KEY_CIPHER_MASK        0x0F
#define IWL_KEY_INVALID            0x0800
#define IWL_KEY_REMOVE             0x0808
#define IWL_KEY_ID_SHIFT           8
#define IWL_KEY_ID_MASK            0x0300
#define IWL_KEY_MULTICAST          0x4000
#define IWL_KEY_WEP_OFFSET         3        ///< WEP keys start at key byte 3
#define IWL_KEY_BYTES              32

//
// ADD_STA_KEY (0x17), 64 bytes, with firmware flag bit 19; sent with status
// (1 = success).
//
#pragma pack(1)
typedef struct {
  UINT8   StationId;
  UINT8   KeyOffset;         ///< the key's hardware index
  UINT16  KeyFlags;
  UINT8   Key[IWL_KEY_BYTES];
  UINT32  TkipRxIv32;
  UINT16  TkipRxPhase1[5];
  UINT8   Reserved[14];
} IWL_ADD_STA_KEY_COMMAND;

//
// The older ADD_STA (104 bytes): the current command's fields at the same
// places, then the key part.  ModifyMask bit 0 says the command installs
// or removes the key part.
//
#define IWL_ADD_STA_MODIFY_KEY  BIT0

typedef struct {
  UINT8   AddModify;
  UINT8   ModifyMask;
  UINT8   Reserved[2];
  UINT32  MacIdAndColour;
  UINT8   Address[6];
  UINT8   Reserved2[2];
  UINT8   StationId;
  UINT8   Reserved3[3];
  UINT32  StationFlags;
  UINT32  StationFlagsMask;
  UINT8   Reserved4[12];
  UINT32  TxQueueMask;
  UINT16  KeyFlags;
  UINT8   KeyOffset;
  UINT8   Reserved5;
  UINT8   Key[IWL_KEY_BYTES];
  UINT32  TkipRxIv32;
  UINT16  TkipRxPhase1[5];
  UINT8   Reserved6[10];
} IWL_ADD_STA_COMMAND_OLD;
#pragma pack()

//
// MGMT_MCAST_KEY (0x1F), 68 bytes: management-frame group keys (key ids 4, 5).
//
#define IWL_MGMT_MCAST_KEY_REMOVE  0x800

#pragma pack(1)
typedef struct {
  UINT32  Control;
  UINT8   Key[IWL_KEY_BYTES];
  UINT64  ReceivePn;
  UINT8   Reserved[16];
  UINT32  KeyId;
  UINT32  StationId;
} IWL_MGMT_MCAST_KEY_COMMAND;
#pragma pack()

//
// REMOVE_STA (0x19).
//
typedef struct {
  UINT8  StationId;
  UINT8  Reserved[3];
} IWL_REMOVE_STA_COMMAND;

//
// TXPATH_FLUSH (0x1E): the queues in the mask are emptied.
//
#define IWL_FLUSH_FLAGS  2

typedef struct {
  UINT32  QueueMask;
  UINT16  Flags;
  UINT16  Reserved;
} IWL_TXPATH_FLUSH_COMMAND;

//
// MCAST_FILTER_CMD (0xD0), 12 bytes, and REPLY_BEACON_FILTERING_CMD (0xD2),
// 44 bytes of UINT32 values.
//
typedef struct {
  UINT8   FilterOwn;
  UINT8   Port;
  UINT8   Count;
  UINT8   PassAll;
  UINT8   Bssid[6];
  UINT16  Reserved;
} IWL_MCAST_FILTER_COMMAND;

#define IWL_BEACON_FILTER_WORDS  11

typedef struct {
  UINT32  Values[IWL_BEACON_FILTER_WORDS];
} IWL_BEACON_FILTER_COMMAND;

//
// LQ_CMD (0x4E), 88 bytes: the station's retry-rate table.
//
#define IWL_LQ_RATES  16

#pragma pack(1)
typedef struct {
  UINT8   StationId;
  UINT8   ReducedPower;
  UINT16  Control;
  UINT8   Flags;
  UINT8   TwoStreamBoundary;     ///< index of the first two-stream entry
  UINT8   SingleStreamAntenna;
  UINT8   TwoStreamAntennas;
  UINT8   InitialRateIndex[4];
  UINT16  AggTimeLimit;
  UINT8   AggDisableThreshold;
  UINT8   AggFrameLimit;
  UINT32  Reserved;
  UINT32  Rates[IWL_LQ_RATES];   ///< rate words
  UINT32  Parameters;
} IWL_LQ_COMMAND;
#pragma pack()

STATIC_ASSERT (sizeof (IWL_MAC_EDCA) == 8, "EDCA entry");
STATIC_ASSERT (sizeof (IWL_MAC_CONTEXT_COMMAND) == 148, "MAC context command");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, NodeAddress) == 16, "MAC context address");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, BssidAddress) == 24, "MAC context BSSID");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, CckRates) == 32, "MAC context rates");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, FilterFlags) == 52, "MAC context filter");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, Edca) == 60, "MAC context EDCA");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, IsAssociated) == 92, "MAC context station part");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, DtimTsf) == 100, "MAC context DTIM TSF");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, BeaconInterval) == 108, "MAC context beacon interval");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, ListenInterval) == 124, "MAC context listen interval");
STATIC_ASSERT (OFFSET_OF (IWL_MAC_CONTEXT_COMMAND, AssociationId) == 128, "MAC context AID");
STATIC_ASSERT (sizeof (IWL_BINDING_COMMAND) == 24, "binding command");
STATIC_ASSERT (OFFSET_OF (IWL_BINDING_COMMAND, Phy) == 20, "binding PHY word");
STATIC_ASSERT (sizeof (IWL_TIME_QUOTA_COMMAND) == 48, "time quota command");
STATIC_ASSERT (sizeof (IWL_TIME_EVENT_COMMAND) == 36, "time event command, version 2");
STATIC_ASSERT (OFFSET_OF (IWL_TIME_EVENT_COMMAND, Repeat) == 32, "time event repeat");
STATIC_ASSERT (OFFSET_OF (IWL_TIME_EVENT_COMMAND, Policy) == 34, "time event policy");
STATIC_ASSERT (sizeof (IWL_TIME_EVENT_COMMAND_OLD) == 56, "time event command, older layout");
STATIC_ASSERT (sizeof (IWL_TIME_EVENT_RESPONSE) == 16, "time event answer");
STATIC_ASSERT (OFFSET_OF (IWL_TIME_EVENT_RESPONSE, Id) == IWL_TIME_EVENT_RESPONSE_ID, "time event answer id");
STATIC_ASSERT (OFFSET_OF (IWL_TIME_EVENT_RESPONSE, UniqueId) == IWL_TIME_EVENT_RESPONSE_UNIQUE, "time event unique id");
STATIC_ASSERT (sizeof (IWL_ADD_STA_KEY_COMMAND) == 64, "ADD_STA_KEY command");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_KEY_COMMAND, Key) == 4, "ADD_STA_KEY key");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_KEY_COMMAND, TkipRxIv32) == 36, "ADD_STA_KEY TKIP IV32");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_KEY_COMMAND, TkipRxPhase1) == 40, "ADD_STA_KEY phase-1 key");
STATIC_ASSERT (sizeof (IWL_ADD_STA_COMMAND_OLD) == IWL_ADD_STA_SIZE_OLD, "older ADD_STA command");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND_OLD, StationId) == 16, "older ADD_STA station id");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND_OLD, TxQueueMask) == 40, "older ADD_STA queue mask");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND_OLD, KeyFlags) == 44, "older ADD_STA key flags");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND_OLD, Key) == 48, "older ADD_STA key");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND_OLD, TkipRxIv32) == 80, "older ADD_STA TKIP IV32");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND_OLD, TkipRxPhase1) == 84, "older ADD_STA phase-1 key");
STATIC_ASSERT (sizeof (IWL_MGMT_MCAST_KEY_COMMAND) == 68, "MGMT_MCAST_KEY command");
STATIC_ASSERT (OFFSET_OF (IWL_MGMT_MCAST_KEY_COMMAND, KeyId) == 60, "MGMT_MCAST_KEY key id");
STATIC_ASSERT (OFFSET_OF (IWL_MGMT_MCAST_KEY_COMMAND, StationId) == 64, "MGMT_MCAST_KEY station");
STATIC_ASSERT (sizeof (IWL_REMOVE_STA_COMMAND) == 4, "REMOVE_STA command");
STATIC_ASSERT (sizeof (IWL_TXPATH_FLUSH_COMMAND) == 8, "TXPATH_FLUSH command");
STATIC_ASSERT (sizeof (IWL_MCAST_FILTER_COMMAND) == 12, "MCAST_FILTER command");
STATIC_ASSERT (OFFSET_OF (IWL_MCAST_FILTER_COMMAND, Bssid) == 4, "MCAST_FILTER BSSID");
STATIC_ASSERT (sizeof (IWL_BEACON_FILTER_COMMAND) == 44, "beacon filter command");
STATIC_ASSERT (sizeof (IWL_LQ_COMMAND) == 88, "link-quality command");
STATIC_ASSERT (OFFSET_OF (IWL_LQ_COMMAND, InitialRateIndex) == 8, "link-quality initial rates");
STATIC_ASSERT (OFFSET_OF (IWL_LQ_COMMAND, AggTimeLimit) == 12, "link-quality aggregation limit");
STATIC_ASSERT (OFFSET_OF (IWL_LQ_COMMAND, Rates) == 20, "link-quality rates");
STATIC_ASSERT (OFFSET_OF (IWL_LQ_COMMAND, Parameters) == 84, "link-quality parameters");
STATIC_ASSERT (sizeof (IWL_PHY_CONTEXT_COMMAND) == 36, "PHY context command");
STATIC_ASSERT (OFFSET_OF (IWL_PHY_CONTEXT_COMMAND, Band) == 16, "PHY context channel");
STATIC_ASSERT (OFFSET_OF (IWL_PHY_CONTEXT_COMMAND, TxChains) == 20, "PHY context chains");
STATIC_ASSERT (sizeof (IWL_ADD_STA_COMMAND) == IWL_ADD_STA_SIZE, "ADD_STA command");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND, MacIdAndColour) == 4, "ADD_STA MAC word");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND, Address) == 8, "ADD_STA address");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND, StationId) == 16, "ADD_STA station id");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND, StationFlags) == 20, "ADD_STA flags");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND, StationFlagsMask) == 24, "ADD_STA flags mask");
STATIC_ASSERT (OFFSET_OF (IWL_ADD_STA_COMMAND, TxQueueMask) == 40, "ADD_STA queue mask");
STATIC_ASSERT (sizeof (IWL_RX_PHY_INFO) == 68, "receive PHY information");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PHY_INFO, Timestamp) == 8, "receive PHY timestamp");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PHY_INFO, PhyFlags) == 20, "receive PHY flags");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PHY_INFO, EnergyWord) == 24, "receive PHY energy");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PHY_INFO, RateWord) == 56, "receive PHY rate");
STATIC_ASSERT (sizeof (IWL_TX_COMMAND) == 56, "transmit command");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, Flags) == 4, "transmit flags");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, RateWord) == 12, "transmit rate");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, StationId) == 16, "transmit station");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, Key) == 20, "transmit key");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, Lifetime) == 40, "transmit lifetime");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, DramLow) == 44, "transmit scratch address");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, RtsRetryLimit) == 49, "transmit retry limits");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, Tid) == 51, "transmit TID");
STATIC_ASSERT (OFFSET_OF (IWL_TX_COMMAND, PmFrameTimeout) == 52, "transmit power-management time-out");
STATIC_ASSERT (sizeof (IWL_ALIVE_NOTIFICATION) == 16, "alive notification");
STATIC_ASSERT (sizeof (IWL_NVM_ACCESS_COMMAND) == 8, "NVM access command");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_COMMAND, Section) == 2, "NVM access section");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_COMMAND, Offset) == 4, "NVM access offset");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_COMMAND, Length) == 6, "NVM access length");
STATIC_ASSERT (sizeof (IWL_NVM_ACCESS_RESPONSE) == 8, "NVM access answer");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_RESPONSE, Length) == 2, "NVM answer length");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_RESPONSE, Section) == 4, "NVM answer section");
STATIC_ASSERT (OFFSET_OF (IWL_NVM_ACCESS_RESPONSE, Status) == 6, "NVM answer status");
STATIC_ASSERT (sizeof (IWL_PHY_CONFIGURATION_COMMAND) == 12, "PHY configuration command");
STATIC_ASSERT (OFFSET_OF (IWL_PHY_CONFIGURATION_COMMAND, EventTrigger) == 8, "event trigger");
STATIC_ASSERT (sizeof (IWL_PHY_DB_ENTRY_HEADER) == 4, "PHY database entry header");

#endif
