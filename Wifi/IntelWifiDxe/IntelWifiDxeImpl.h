/** @file
  The Intel Wi-Fi adapter behind the station layer's UNDI frame: its
  records, module globals and internal prototypes.

  The adapter drives the chip's firmware (the operation mode); the PCIe
  side is the transport module's, reached through IWL_TRANSPORT_PROTOCOL.
  The transport reaches the operation mode through IWL_OP_MODE_PROTOCOL,
  which the adapter installs on its controller.  One adapter at a time.
**/
#ifndef INTEL_WIFI_DXE_IMPL_H_
#define INTEL_WIFI_DXE_IMPL_H_

#include <Uefi.h>
#include <IndustryStandard/IwlFirmwareApi.h>
#include <IndustryStandard/IwlPcie.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>
#include <Protocol/IwlFirmware.h>
#include <Protocol/IwlOpMode.h>
#include <Protocol/IwlTransport.h>

//
// Error numbers of the operation mode (returned negated), besides the
// transport's.
//
#define IWL_ENODATA     61
#define IWL_ECONNREFUSED 111
#define IWL_EOPNOTSUPP  95
#define IWL_EBADE       52
#define IWL_ENOSR       55
#define IWL_EL2NSYNC    45    ///< a MAC context command for an interface that is not a station

#define IWL_IMAGE_RUNTIME   0
#define IWL_IMAGE_INIT      1
#define IWL_IMAGE_WOWLAN    2
#define IWL_IMAGE_SNIFFER   3
#define IWL_IMAGE_COUNT     4

// ===========================================================================
// The parsed firmware file
// ===========================================================================

typedef struct {
  UINT32  MaxProbeLength;          ///< 200 by default
  UINT32  ScanChannels;            ///< scan-channel limit, 0 by default
  UINT32  StandardPhyCalibrationSize;
  UINT32  Flags;                   ///< IWL_UCODE_FLAG_*
  UINT32  ApiFlags;
  UINT32  Capabilities[3];
} IWL_UCODE_CAPABILITIES;

#define IWL_UCODE_FLAG_BYTE_COUNT_DWORDS   BIT4
#define IWL_UCODE_FLAG_TIME_EVENT_V2       BIT9
#define IWL_UCODE_FLAG_NO_BASIC_SSID       BIT12
#define IWL_UCODE_FLAG_EXTRA_HW_FLAGS      BIT17
/// Set: the 44-byte ADD_STA and keys in their own 64-byte ADD_STA_KEY;
/// clear: the older ADD_STA layout that carries the key itself.
#define IWL_UCODE_FLAG_SEPARATE_KEY_COMMAND  BIT19

typedef struct {
  UINT32  FlowTrigger;
  UINT32  EventTrigger;
} IWL_CALIB_TRIGGERS;

/// The parsed firmware: section copies per image and the capability values.
typedef struct {
  UINT32                  Version;
  IWL_FW_IMAGE            Images[IWL_IMAGE_COUNT];
  UINT8                   EnhancedSensitivity;
  IWL_UCODE_CAPABILITIES  Capabilities;
  IWL_CALIB_TRIGGERS      DefaultCalibration[IWL_IMAGE_COUNT];
  UINT32                  PhyConfig;
  UINT8                   ValidTxAntennas;
  UINT8                   ValidRxAntennas;
  UINT8                   SectionTlv;
} IWL_FW_IMAGE_RECORD;

/// A section as the parser finds it in the file.
typedef struct {
  CONST UINT8  *Data;
  UINT64       Size;
  UINT32       Offset;
} IWL_FW_PIECE;

/// The parser's working record (lives only during parsing).
typedef struct {
  IWL_FW_PIECE  Sections[IWL_IMAGE_COUNT][IWL_FW_SECTIONS_PER_IMAGE];
  UINT32        SectionCount[IWL_IMAGE_COUNT];
  UINT32        LogValues[6];
} IWL_FW_PIECES;

// ===========================================================================
// The operation mode
// ===========================================================================

#define IWL_PHY_DB_ENTRIES  18

typedef struct {
  UINT16  Size;
  UINT8   *Data;
} IWL_PHY_DB_ENTRY;

/// Calibration results of the INIT image: configuration, non-channel,
/// 7 groups of type 4 and 9 of type 5.
typedef struct {
  IWL_PHY_DB_ENTRY  Entries[IWL_PHY_DB_ENTRIES];
  IWL_TRANS_RECORD  *Trans;
} IWL_PHY_DB;

typedef struct {
  UINT8   *Data;
  UINT16  Length;
} IWL_NVM_SECTION_COPY;

#define IWL_NVM_CHANNELS_FAMILY15  39
#define IWL_NVM_CHANNELS_FAMILY16  51
#define IWL_NVM_2GHZ_CHANNELS      14

typedef struct {
  UINT16  Type;
  UINT8   Step;
  UINT8   Dash;
  UINT8   ProductNumber;
} IWL_RADIO_CONFIG;

/// What the NVM gave; the channel list follows the record.
typedef struct {
  INT32                MacAddressCount;
  UINT8                MacAddress[6];
  UINT8                CalibrationVersion;
  UINT16               CrystalCalibration[2];
  BOOLEAN              Sku2Ghz;
  BOOLEAN              Sku5Ghz;
  BOOLEAN              Sku11n;
  BOOLEAN              Sku11ac;
  IWL_RADIO_CONFIG     Radio;
  UINT16               NvmVersion;
  UINT8                LarEnabled;
  WIFI_BAND_RECORD     Bands[2];
  WIFI_VHT_CAP_RECORD  VhtCap;
  UINT32               ChannelCount;
  WIFI_CHANNEL_RECORD  Channels[1];
} IWL_NVM_DATA;

typedef struct {
  UINT16            Id;
  UINT16            Colour;
  WIFI_CHANNEL_DEF  *Channel;
  UINT32            Users;
} IWL_PHY_CONTEXT;

#define IWL_MVM_STATIONS           16
#define IWL_MVM_PHY_CONTEXTS       3
#define IWL_MVM_MAC_IDS            4
#define IWL_MVM_TSF_IDS            4
#define IWL_MVM_KEY_OFFSETS        16
#define IWL_SCAN_COMMAND_SIZE      1772
#define IWL_STATION_INFO_SIZE      1488

#define IWL_MVM_STATUS_RADIO_KILLED  BIT0
#define IWL_MVM_STATUS_BIT1          BIT1
#define IWL_MVM_STATUS_ROC_RUNNING   BIT2
#define IWL_MVM_STATUS_HW_RESTART    BIT3

/// The operation mode's private record.
typedef struct {
  IWL_TRANS_RECORD      *Trans;
  IWL_FW_IMAGE_RECORD   *Fw;
  IWL_DEVICE_CONFIG     *Config;
  IWL_PHY_DB            *PhyDb;
  WIFI_HW_RECORD        *Hw;
  UINT32                Status;
  UINT32                CurrentImage;
  UINT8                 ImageLoaded;
  UINT8                 InitImageRun;
  UINT8                 AliveSeen;        ///< the loading image sent its alive notification
  UINT16                AliveStatus;      ///< and this status (IWL_ALIVE_STATUS_OK)
  IWL_NVM_SECTION_COPY  NvmSections[IWL_NVM_SECTION_COUNT];
  IWL_NVM_DATA          *NvmData;
  VOID                  *Stations[IWL_MVM_STATIONS];
  IWL_PHY_CONTEXT       PhyContexts[IWL_MVM_PHY_CONTEXTS];
  LIST_ENTRY            TimeEvents;
  UINT32                ScanState;
  UINT8                 *ScanCommand;
  UINT8                 *StationInfo;
  UINT32                AuxStationId;
  UINT32                LastMgmtTxAntenna;
  UINT8                 AuxQueue;
  UINT8                 FirstAggQueue;
  UINT8                 LastAggQueue;
  //
  // Receive and transmit (runtime image).
  //
  IWL_RX_PHY_INFO       RxPhy;              ///< the last receive-PHY information
  UINT32                RxPhyCount;         ///< receive-PHY packets (the A-MPDU reference)
  UINT8                 Statistics[IWL_STATISTICS_BLOCK_SIZE];
  UINT32                StatisticsWord;
  UINT8                 *TxCommand;         ///< 4,100-byte transmit-command buffer, made on first use
  BOOLEAN               LastTxSuccess;      ///< the last transmit response reported the frame sent
  //
  // Interfaces, bindings and stations.
  //
  WIFI_VIF_RECORD       *Vifs[IWL_MVM_MAC_IDS];   ///< by MAC id
  UINT32                InterfaceCount;
  WIFI_VIF_RECORD       *BeaconFilterVif;
  UINT32                KeyOffsets;         ///< hardware key offsets in use
  UINT8                 KeyOffsetStation[IWL_MVM_KEY_OFFSETS];
  UINT16                KeyOffsetId[IWL_MVM_KEY_OFFSETS];    ///< key id and group bit of the key there
  IWL_RATE_SCALE_CONTEXT RateScale;          ///< what the transport's rate scaling reads
} IWL_MVM_RECORD;

/// One time event of an interface (on the operation mode's list while it runs).
typedef struct {
  LIST_ENTRY       Link;
  WIFI_VIF_RECORD  *Vif;
  UINT32           Id;                ///< IWL_TIME_EVENT_NONE: none
  UINT32           UniqueId;
  UINT32           Duration;
} IWL_TIME_EVENT_DATA;

/// The adapter's part of an interface (WIFI_VIF_RECORD's private area).
/// The PHY context comes first: the channel-context operations keep it there.
typedef struct {
  IWL_PHY_CONTEXT      *Phy;
  UINT32               MacId;
  UINT32               Colour;
  UINT32               TsfId;
  UINT8                Queues[4];         ///< one per access category, 0xFF: none
  UINT8                CabQueue;          ///< content after beacon, 0xFF: none
  BOOLEAN              Uploaded;
  BOOLEAN              BeaconFilter;
  BOOLEAN              Started;           ///< ad-hoc and access point interfaces
  BOOLEAN              MonitorActive;
  BOOLEAN              Added;             ///< holds its MAC id
  UINT8                Reserved[2];
  UINT32               ApStationId;       ///< IWL_MVM_STATIONS: none
  UINT32               BroadcastStationId;
  IWL_TIME_EVENT_DATA  TimeEvent;
} IWL_MVM_VIF;

#define IWL_MVM_VIF_FROM(Vif)  ((IWL_MVM_VIF *)&(Vif)->DrvPriv[0])
#define IWL_QUEUE_NONE         0xFF

//
// The adapter's part of a station (WIFI_STA_RECORD's private area).
//
#define IWL_MAX_TID          8
#define IWL_AGG_ON           2

typedef struct {
  UINT16  Sequence;           ///< next sequence control value (number in bits 4-15)
  UINT32  AggState;
  UINT32  AggQueue;
} IWL_TID_DATA;

typedef struct {
  UINT32        StationId;    ///< IWL_MVM_STATIONS: none (read by the transport's rate scaling)
  UINT32        MacIdAndColour;
  UINT32        TxQueueMask;
  VOID          *Vif;
  UINT32        MaxAggBuffer;
  BOOLEAN       Removing;
  IWL_TID_DATA  Tids[IWL_MAX_TID];
} IWL_MVM_STA;

STATIC_ASSERT (OFFSET_OF (IWL_MVM_STA, StationId) == IWL_RS_STATION_ID_OFFSET, "station id where rate scaling reads it");
STATIC_ASSERT (sizeof (IWL_MVM_STA) <= IWL_RS_STATION_AREA_OFFSET, "station part before the rate-scaling area");
STATIC_ASSERT (sizeof (IWL_MVM_VIF) <= WIFI_VIF_PRIVATE_SIZE, "interface part");

/// What the operation mode keeps of the associated station (its station-information record).
typedef struct {
  WIFI_STA_RECORD  *Station;
  UINT8            TidToQueue[16];
  UINT16           Reserved[16];      ///< 0xFFFF each
  VOID             *RateScaleArea;
} IWL_MVM_STATION_INFO;

#define IWL_MVM_STA_FROM(Station)  ((IWL_MVM_STA *)&(Station)->DrvPriv[0])

//
// What the adapter reads of WIFI_TX_REQUEST_RECORD's own fields: TxFlags
// holds the frame's transmit-information flags, Control[0] its control
// byte, Control[1] its rate index, Control[2] its hardware queue.
//
#define IWL_TX_INFO_ASSIGN_SEQUENCE  BIT1
#define IWL_TX_INFO_NO_ACK           BIT2
#define IWL_TX_INFO_AGGREGATED       BIT6
#define IWL_TX_CONTROL_BYTE          0
#define IWL_TX_CONTROL_RATE_INDEX    1
#define IWL_TX_CONTROL_HW_QUEUE      2
#define IWL_TX_CONTROL_POWER_SAVE    BIT0
#define IWL_TX_OFF_CHANNEL_QUEUE     8
#define IWL_TX_COMMAND_BUFFER_SIZE   4100
#define IWL_RTS_THRESHOLD            2353

// ===========================================================================
// The adapter
// ===========================================================================

#define IWL_LQ_COMMAND_SIZE  88
#define IWL_LQ_RING_ENTRIES  256

typedef struct {
  UINT8  Command[IWL_LQ_COMMAND_SIZE];
  VOID   *Station;
} IWL_LQ_RING_ENTRY;

/// The adapter record (UNDI_DEVICE_RECORD's Adapter).
typedef struct {
  UINT64             HostAreas[3];       ///< host memory cut by UNDI INITIALIZE
  IWL_MVM_RECORD     *Mvm;
  IWL_TRANS_RECORD   *Trans;
  IWL_DEVICE_CONFIG  *Config;
  IWL_LQ_RING_ENTRY  LqRing[IWL_LQ_RING_ENTRIES];
  UINT16             LqWrite;
  UINT16             LqCount;
  //
  // What the start got to, for the one teardown of the start and the stop.
  //
  EFI_EVENT          Timer;              ///< 10 ms interrupt-service timer
  EFI_HANDLE         Controller;
  EFI_HANDLE         Agent;
  UINT64             SavedAttributes;
  BOOLEAN            AttributesSaved;
  BOOLEAN            PciOpened;
  BOOLEAN            TransportInitialized;
} IWL_NIC_RECORD;

#define IWL_HOST_AREA_1  0xC280
#define IWL_HOST_AREA_2  0xE080

/// One row of the device table.
typedef struct {
  UINT16       DeviceIds[2];
  CONST CHAR8  *Name;
  UINT32       Family;
  UINT32       MaxApi;
  UINT32       AcceptableApi;
  UINT32       MinApi;
  UINT16       NvmVersion;
  UINT8        NvmHwSection;
} IWL_DEVICE_ENTRY;

//
// Module globals (one adapter at a time).
//
extern UINT16                       gIwlPciDeviceId;
extern UNDI_DEVICE_RECORD           *gIwlDevice;
extern EFI_DRIVER_BINDING_PROTOCOL  *gIwlBinding;
extern EFI_HANDLE                   gIwlController;
extern IWL_NIC_RECORD               *gIwlNic;
extern IWL_TRANS_RECORD             *gIwlTrans;
extern IWL_DEVICE_CONFIG            *gIwlConfig;
extern IWL_FW_IMAGE_RECORD          gIwlFw;
extern IWL_OP_MODE_PROTOCOL         gIwlOpModeProtocol;
extern WIFI_NIC_OPS                 gIwlNicOps;
extern CONST CHAR8                  *gIwlCommandNames[IWL_COMMAND_NAME_COUNT];

EXTERN_C_BEGIN

//
// Adapter (IwlAdapter.cpp).
//
CONST IWL_DEVICE_ENTRY *IwlFindDevice (IN UINT16 DeviceId);
EFI_STATUS Iwl_Nic_Check_Device (VOID);
EFI_STATUS Iwl_Pci_Probe (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UNDI_DEVICE_RECORD *Device, IN IWL_DEVICE_CONFIG *Config);
/// Brings the operation mode down and frees it; the transport's device too.
VOID IwlReleaseOperationMode (IN IWL_NIC_RECORD *Nic);
/// Restart requested by NicError (runs later, from its own event).
VOID IwlRequestRestart (VOID);
/// Empties the data ring as this adapter's writer needs it (write index one before entry 0).
UINT8 IwlDataQueueReset (IN UNDI_DEVICE_RECORD *Device, IN UINT64 FreePages);
#define IWL_DATA_QUEUE_WRITE_RESET  0xFFFF
/// Depth of the adapter's own calls into the transport (a restart waits for 0).
extern UINT32  gIwlTransportCalls;

//
// Firmware file (IwlFirmwareParse.cpp).
//
VOID  iwl_ucode_firmware_parsing (IN IWL_TRANS_RECORD *Trans);
INT32 IwlParseFirmwareFile (IN CONST UINT8 *Data, IN UINTN Size, OUT IWL_FW_IMAGE_RECORD *Fw, OUT IWL_FW_PIECES *Pieces);
INT32 iwl_alloc_fw_desc (IN OUT IWL_FW_IMAGE_RECORD *Fw, IN CONST IWL_FW_PIECES *Pieces, IN UINT32 Image);
VOID  iwl_free_fw_desc (IN OUT IWL_FW_IMAGE_RECORD *Fw);

//
// Operation mode (IwlOpMode.cpp, IwlMvmStart.cpp).
//
IWL_OP_MODE_RECORD *EFIAPI Iwl_Op_Mode_Mvm_Start (IN IWL_TRANS_RECORD *Trans, IN IWL_DEVICE_CONFIG *Config, IN VOID *FirmwareImages);
INT32   EFIAPI Iwl_Op_Mode_Rx (IN IWL_OP_MODE_RECORD *OpMode, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand, IN BOOLEAN PageTakenSoFar);
BOOLEAN EFIAPI Iwl_Op_Mode_Hw_Rf_Kill (IN IWL_OP_MODE_RECORD *OpMode, IN BOOLEAN Killed);
EFI_STATUS EFIAPI Iwl_Op_Mode_Nic_Error (IN IWL_OP_MODE_RECORD *OpMode);
VOID    EFIAPI Iwl_Op_Mode_Nic_Config (IN IWL_OP_MODE_RECORD *OpMode);
IWL_OP_MODE_RECORD *EFIAPI Iwl_Op_Mode_Get (VOID);
EFI_STATUS EFIAPI Iwl_Op_Mode_Queue_Lq_Command (IN VOID *LqCommand, IN VOID *StationArea);
/// The packet's header, NULL when the packet lies outside its page.
IWL_RX_PACKET_HEADER *IwlPacketHeader (IN IWL_RX_PACKET_RECORD *Packet);
/// Bytes after the 8-byte header that the packet carries.
UINT32 IwlPacketPayloadLength (IN IWL_RX_PACKET_RECORD *Packet);

INT32 IwlMvmLoadImage (IN IWL_MVM_RECORD *Mvm, IN UINT32 Image);
INT32 IwlMvmRunInitImage (IN IWL_MVM_RECORD *Mvm, IN BOOLEAN ReadNvm);
VOID  IwlMvmTimerClose (IN IWL_NIC_RECORD *Nic);
/// Frees every record of the operation mode (not the transport's device).
VOID  IwlMvmFree (IN IWL_OP_MODE_RECORD *OpMode);

INT32 IwlMvmSendCommand (IN IWL_MVM_RECORD *Mvm, IN IWL_HOST_COMMAND_RECORD *Command);
INT32 IwlMvmSendCommandSimple (IN IWL_MVM_RECORD *Mvm, IN UINT8 Id, IN UINT32 Flags, IN UINT16 Length, IN CONST VOID *Data);
//
// A command swallowed while the radio is killed comes back as sent (0)
// with the status untouched: its caller presets the status to a value the
// firmware's success is not, so that nothing counts as done that the chip
// never took.
//
#define IWL_ADD_STA_NO_ANSWER    0            ///< ADD_STA and key commands: 1 is success
#define IWL_BINDING_NO_ANSWER    MAX_UINT32   ///< binding: 0 is success
INT32 iwl_mvm_send_cmd_status (IN IWL_MVM_RECORD *Mvm, IN IWL_HOST_COMMAND_RECORD *Command, OUT UINT32 *Status);
INT32 IwlMvmSendCommandSimpleStatus (IN IWL_MVM_RECORD *Mvm, IN UINT8 Id, IN UINT16 Length, IN CONST VOID *Data, OUT UINT32 *Status);

//
// PHY database (IwlPhyDb.cpp).
//
IWL_PHY_DB *iwl_phy_db_init (IN IWL_TRANS_RECORD *Trans);
INT32 iwl_phy_db_set_section (IN IWL_PHY_DB *PhyDb, IN IWL_RX_PACKET_RECORD *Packet);
VOID  iwl_phy_db_free_section (IN IWL_PHY_DB *PhyDb, IN UINT32 Index);
VOID  iwl_phy_db_free (IN IWL_PHY_DB *PhyDb);
INT32 IwlPhyDbSendAll (IN IWL_MVM_RECORD *Mvm);
/// Index of the entry of {type, group} in the database, -1 when none.
INT32 IwlPhyDbIndex (IN UINT16 Type, IN UINT16 Group);
/// Receive row of calibration results.
INT32 IwlRxCalibrationResult (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);

//
// NVM (IwlNvm.cpp).
//
INT32 iwl_nvm_read_chunk (IN IWL_MVM_RECORD *Mvm, IN UINT16 Section, IN UINT8 *Buffer, IN UINT32 BufferOffset, IN UINT32 BufferSize);
INT32 iwl_nvm_init (IN IWL_MVM_RECORD *Mvm);
/// Parses the section copies of the record; NULL when required ones are missing.
IWL_NVM_DATA *iwl_parse_nvm_data (IN IWL_MVM_RECORD *Mvm);
VOID  IwlFreeNvm (IN IWL_MVM_RECORD *Mvm);
extern CONST INT32  gIwlPlcpRates[12];

//
// Runtime bring-up, receive, transmit, interfaces, stations and keys.  The
// operation mode calls them through this interface; the image links the
// layer that provides them.
//
INT32 IwlMvmRuntimeStart (IN IWL_MVM_RECORD *Mvm);
INT32 IwlRxMpdu (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
/// A received MPDU in a page an earlier packet already took: copied into a page of its own.
INT32 IwlRxMpduInTakenPage (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet);
INT32 IwlRxPhyInfo (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
INT32 IwlRxTimeEventAnswer (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
INT32 IwlRxTxResponse (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
INT32 IwlRxScanComplete (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
INT32 IwlRxStatistics (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
INT32 IwlRxScanOffloadComplete (IN IWL_MVM_RECORD *Mvm, IN IWL_RX_PACKET_RECORD *Packet, IN VOID *DeviceCommand);
INT32 IwlMvmRegisterHardware (IN IWL_MVM_RECORD *Mvm);
INT32 IwlMvmTransmit (IN IWL_MVM_RECORD *Mvm, IN WIFI_STA_RECORD *Station, IN WIFI_TX_REQUEST_RECORD *Request);
INT32 IwlMvmMacContextAdd (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif);
INT32 IwlMvmMacContextRemove (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif);
INT32 IwlMvmBssInfoChanged (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN WIFI_BSS_CONF_RECORD *BssConf, IN UINT32 ChangeMask);
INT32 IwlMvmBindingAdd (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN IWL_PHY_CONTEXT *Context);
INT32 IwlMvmBindingRemove (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN IWL_PHY_CONTEXT *Context);
INT32 IwlMvmStationState (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN WIFI_STA_RECORD *Station, IN UINT32 OldState, IN UINT32 NewState);
INT32 IwlMvmPhyContextSend (IN IWL_MVM_RECORD *Mvm, IN IWL_PHY_CONTEXT *Context, IN WIFI_CHANNEL_DEF *Channel, IN UINT32 Action);
INT32 IwlMvmStartAuthTimeEvent (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif);
INT32 IwlMvmSetStationKey (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN WIFI_STA_RECORD *Station, IN WIFI_KEY_RECORD *Key, IN UINT32 KeyFlags);
INT32 IwlMvmRemoveStationKey (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN WIFI_STA_RECORD *Station, IN WIFI_KEY_RECORD *Key);
INT32 IwlMvmUpdateTkipKey (IN IWL_MVM_RECORD *Mvm, IN WIFI_VIF_RECORD *Vif, IN WIFI_KEY_RECORD *Key, IN WIFI_STA_RECORD *Station, IN UINT32 Iv32, IN UINT16 *Phase1Key);
/// Adds the auxiliary station (scans and frames without a station use it).
INT32 IwlMvmAddAuxStation (IN IWL_MVM_RECORD *Mvm);
/// TIME_QUOTA_CMD for the interfaces that are active now.
INT32 IwlMvmUpdateQuotas (IN IWL_MVM_RECORD *Mvm);
/// TXPATH_FLUSH of the queues in Mask (nothing when the mask is empty).
INT32 IwlMvmFlushQueues (IN IWL_MVM_RECORD *Mvm, IN UINT32 Mask);
/// The transport's rate scaling builds the station's link-quality table.
VOID  IwlMvmRateScaleInit (IN IWL_MVM_RECORD *Mvm, IN WIFI_STA_RECORD *Station, IN UINT32 Band);
/// Stores a management frame in the management ring (status copied first).
EFI_STATUS Mgmt_Frame_Enqueue (IN UNDI_DEVICE_RECORD *Device, IN UINT32 Length, IN UINT64 Page, IN UINT8 *Frame, IN CONST WIFI_RX_STATUS_RECORD *Status OPTIONAL);

//
// NIC operations (IwlNicOps.cpp).
//
EFI_STATUS EFIAPI Mgmt_Frame_Dequeue (IN WIFI_NIC_HANDLE Nic, IN WIFI_RX_FRAME_RECORD *Frame, IN UINT32 Queue);

EXTERN_C_END

#endif
