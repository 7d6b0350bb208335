/** @file
  The Atheros QCA9377 chip adapter: its records and every internal routine.

  The adapter fills the station layer's contract (Wifi_Nic_Driver_Start and
  _Stop, the quiesce of ExitBootServices, the supported-device rule, UNDI
  INITIALIZE and WIFI_NIC_OPS).  Below it lie the PCI bus layer (register
  access to BAR 0, DMA mapping, the diagnostic window into target memory,
  resets and power-up), published to the rest of the adapter as the 12-slot
  bus-operation table, and the eight copy engines whose descriptor rings
  carry every byte between host and target.

  The chip code returns 0 or negative error numbers; they leave the adapter
  only widened to 64 bits, never converted to named status codes.
**/
#ifndef ATH_WIFI_DXE_IMPL_H_
#define ATH_WIFI_DXE_IMPL_H_

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>
#include <Protocol/PciIo.h>

// ===========================================================================
// Error numbers of the chip code
// ===========================================================================

#define ATH10K_EPERM      1     ///< probe or DMA failure
#define ATH10K_ENOENT     2     ///< service without both pipes, bad endpoint
#define ATH10K_EIO        5     ///< bad completion, nothing completed, zero address from the target, short response
#define ATH10K_EAGAIN     11    ///< not enough transmit credits
#define ATH10K_ENOMEM     12    ///< no memory
#define ATH10K_EBUSY      16    ///< diagnostic time-out, boot loader already told to start
#define ATH10K_ENODEV     19    ///< device gone
#define ATH10K_EINVAL     22    ///< bad arguments, chip or container, malformed message
#define ATH10K_EOPNOTSUPP_CMD 45  ///< operation or command not available
#define ATH10K_ENOBUFS    55    ///< scatter-gather without room
#define ATH10K_ETIMEDOUT  60    ///< no answer in time, target not initialised
#define ATH10K_EBADMSG    74    ///< send on a full ring
#define ATH10K_ERESTART   85    ///< target reported a crash, bad ready message
#define ATH10K_EPROTO     86    ///< required TLV missing, bad trailer, refused connection
#define ATH10K_ECANCELED  125   ///< container without firmware image
#define ATH10K_ENOTSUPP   524   ///< firmware ABI mismatch

/// A negative error number widened to a 64-bit status (top bit set).
#define ATH10K_STATUS(Error)  ((EFI_STATUS)(INT64)(Error))

/// Result of the core probe and start: 0, a negative error number, or the
/// EFI_STATUS of a failed boot service (its top bit set, so also negative),
/// kept whole on its way to the adapter start.
typedef INT64 ATH10K_START_RESULT;

// ===========================================================================
// Device and registers
// ===========================================================================

#define ATH10K_PCI_VENDOR           0x168C
#define ATH10K_DEVICE_QCA9377       0x0042
#define ATH10K_DEVICE_QCA988X       0x003E
#define ATH10K_CHIP_NAME            "9377"
#define ATH10K_GENERIC_CHIP_NAME    "ATH10KGENERIC"

#define ATH10K_BAR                  0
#define ATH10K_REG_WAKE             0x80004
#define ATH10K_REG_COLD_RESET       0x80008
#define ATH10K_REG_RESET_CONTROL    0x00800
#define ATH10K_REG_RESET_CLEAR      0x00850
#define ATH10K_REG_CHIP_ID          0x008F0
#define ATH10K_REG_CORE_CONTROL     0x3A000
#define ATH10K_REG_INTR_ENABLE      0x3A008
#define ATH10K_REG_INTR_CAUSE       0x3A00C
#define ATH10K_REG_INTR_CLEAR       0x3A014
#define ATH10K_REG_FW_INDICATOR     0x3A028
#define ATH10K_REG_CE_WRAPPER       0x34000

#define ATH10K_COLD_RESET_BIT       BIT0
#define ATH10K_RESET_CONTROL_WARM   BIT0
#define ATH10K_RESET_CONTROL_CORE   BIT6
#define ATH10K_RESET_CLEAR_BIT      BIT2
#define ATH10K_CORE_CONTROL_INTR    BIT11
#define ATH10K_CORE_CONTROL_READY   BIT13
#define ATH10K_INTR_CE_ALL          0x7FC00
#define ATH10K_FW_IND_EVENT_PENDING BIT0
#define ATH10K_FW_IND_INITIALIZED   BIT1

#define ATH10K_WAIT_PASSES          300
#define ATH10K_DIAG_POLLS           12

// Target memory words reached through the diagnostic window.
#define ATH10K_TARGET_HOST_INTEREST 0x400800
#define ATH10K_TARGET_PCIE_STATE    0x4008F8
#define ATH10K_TARGET_EARLY_ALLOC   0x400900
#define ATH10K_TARGET_OPTION_FLAGS2 0x4008CC
#define ATH10K_PCIE_STATE_PIPE_CFG  0
#define ATH10K_PCIE_STATE_SVC_MAP   4
#define ATH10K_PCIE_STATE_FLAGS     32
#define ATH10K_EARLY_ALLOC_MAGIC    0x6D8A0000
#define ATH10K_OPTION_FLAGS2_BIT    BIT4

// ===========================================================================
// Copy engines
// ===========================================================================

#define ATH10K_CE_COUNT             8
#define ATH10K_CE_DIAG              7
#define ATH10K_CE_BASE              0x34400
#define ATH10K_CE_STRIDE            0x400

#define ATH10K_CE_SR_BASE           0x00
#define ATH10K_CE_SR_SIZE           0x04
#define ATH10K_CE_DR_BASE           0x08
#define ATH10K_CE_DR_SIZE           0x0C
#define ATH10K_CE_CTRL              0x10
#define ATH10K_CE_HOST_IE           0x2C
#define ATH10K_CE_HOST_IS           0x30
#define ATH10K_CE_SR_WRITE_INDEX    0x3C
#define ATH10K_CE_DR_WRITE_INDEX    0x40
#define ATH10K_CE_SR_READ_INDEX     0x44
#define ATH10K_CE_DR_READ_INDEX     0x48
#define ATH10K_CE_SR_WATERMARK      0x4C
#define ATH10K_CE_DR_WATERMARK      0x50

#define ATH10K_CE_CTRL_MAX_LENGTH   0xFFFF
#define ATH10K_CE_CTRL_SRC_SWAP     BIT16
#define ATH10K_CE_CTRL_DST_SWAP     BIT17
#define ATH10K_CE_FLAG_NO_INTERRUPT BIT3

#define ATH10K_CE_SEND_BYTE_SWAP    BIT0
#define ATH10K_CE_SEND_GATHER       BIT16
#define ATH10K_CE_DESC_GATHER       BIT0
#define ATH10K_CE_DESC_BYTE_SWAP    BIT1

#define ATH10K_PAGE_SIZE            4096
#define ATH10K_BUFFER_RECORD_TAG    "Ath10kPciRxPostBuf"

/// One ring descriptor in DMA memory (little-endian).
#pragma pack(1)
typedef struct {
  UINT32  Address;
  UINT16  Bytes;
  UINT16  Flags;      ///< bit 0 gather, bit 1 byte swap, bits 2-15 transfer id
} ATH10K_CE_DESC;
#pragma pack()
STATIC_ASSERT (sizeof (ATH10K_CE_DESC) == 8, "copy-engine descriptor is 8 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_CE_DESC, Bytes) == 4, "descriptor byte count");
STATIC_ASSERT (OFFSET_OF (ATH10K_CE_DESC, Flags) == 6, "descriptor flags");

typedef struct _ATH10K_ADAPTER_RECORD  ATH10K_ADAPTER_RECORD;
typedef struct _ATH10K_CE_STATE        ATH10K_CE_STATE;

typedef VOID (*ATH10K_CE_HANDLER)(ATH10K_CE_STATE *Ce);

/// One host copy-engine configuration entry.
typedef struct {
  UINT32             Flags;
  UINT32             SourceEntries;
  UINT32             SourceMaxBytes;
  UINT32             DestEntries;
  ATH10K_CE_HANDLER  SendDone;
  ATH10K_CE_HANDLER  Receive;
} ATH10K_CE_CONFIG;

typedef struct {
  UINT32  EntryCount;         ///< power of two
  UINT32  IndexMask;
  UINT32  SoftwareIndex;
  UINT32  WriteIndex;
  UINT32  HardwareIndex;      ///< source rings
  UINT32  Reserved;
  VOID    *BaseHost;          ///< descriptor memory as allocated
  UINT64  BaseBus;
  VOID    *Host;              ///< the same raised to a multiple of 8
  UINT64  Bus;
  VOID    *ShadowAllocated;   ///< source rings
  ATH10K_CE_DESC  *Shadow;
  VOID    *Mapping;           ///< DMA mapping of the descriptor memory
  UINT32  Pages;              ///< pool pages of the descriptor memory
  UINT32  Reserved2;
  VOID    *Context[1];        ///< EntryCount slots
} ATH10K_CE_RING;

struct _ATH10K_CE_STATE {
  ATH10K_ADAPTER_RECORD  *Adapter;
  UINT32                 Id;
  UINT32                 Flags;
  UINT32                 ControlBase;
  UINT32                 Reserved;
  ATH10K_CE_HANDLER      SendDone;
  ATH10K_CE_HANDLER      Receive;
  UINT32                 SourceMaxBytes;
  UINT32                 Reserved2;
  ATH10K_CE_RING         *Source;
  ATH10K_CE_RING         *Dest;
};

typedef struct {
  ATH10K_CE_STATE        *Ce;
  UINT8                  Pipe;
  ATH10K_ADAPTER_RECORD  *Adapter;
  UINT32                 RxBufferSize;
} ATH10K_PIPE_RECORD;

/// The frame buffer used throughout the adapter (96 bytes, packed; the
/// layout of the station's WIFI_TX_REQUEST_RECORD).
#pragma pack(1)
typedef struct {
  UINT8   Unused[16];
  UINT8   *Head;
  UINT8   *Data;
  UINT64  Mapping;
  UINT32  Length;
  UINT32  TxFlags;
  UINT8   Unused2[4];
  // Control area (41 bytes), cleared before the buffer goes to HTC.
  UINT64  BusAddress;
  UINT8   EndpointId;
  UINT8   VdevId;
  UINT32  TxMode;
  UINT8   IsProtected;
  UINT64  DescriptorMapping;
  UINT8   Tid;
  UINT16  OffChannelFrequency;
  UINT8   NoEncryption;
  UINT64  DescriptorPage;
  UINT32  DescriptorBus;
  UINT8   Unused3[5];
} ATH10K_BUFFER_RECORD;
#pragma pack()
STATIC_ASSERT (sizeof (ATH10K_BUFFER_RECORD) == 96, "buffer record is 96 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, Head) == 16, "buffer head");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, Data) == 24, "buffer data");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, Mapping) == 32, "buffer mapping");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, Length) == 40, "buffer length");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, TxFlags) == 44, "buffer transmit flags");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, BusAddress) == 52, "buffer control area");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, EndpointId) == 60, "control endpoint");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, TxMode) == 62, "control transmit mode");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, IsProtected) == 66, "control protected flag");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, Tid) == 75, "control TID");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, OffChannelFrequency) == 76, "control off-channel frequency");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, NoEncryption) == 78, "control no-encryption flag");
STATIC_ASSERT (OFFSET_OF (ATH10K_BUFFER_RECORD, DescriptorBus) == 87, "control descriptor bus address");
STATIC_ASSERT (sizeof (ATH10K_BUFFER_RECORD) == sizeof (WIFI_TX_REQUEST_RECORD), "a transmit request is a buffer record");

#define ATH10K_TX_FLAG_ASSIGN_SEQ   BIT1
#define ATH10K_TX_FLAG_NEXT_SEQ     BIT4
#define ATH10K_TX_FLAG_OFF_CHANNEL  BIT25

#define ATH10K_TX_MODE_NATIVE_WIFI  1
#define ATH10K_TX_MODE_ETHERNET     2
#define ATH10K_TX_MODE_MGMT         3

#define ATH10K_PUSH_SCRATCH_SIZE    2352

/// One scatter-gather item of the bus send.
typedef struct {
  UINT16  TransferId;
  VOID    *Context;
  VOID    *Host;
  UINT64  Bus;
  UINT16  Length;
} ATH10K_SG_ITEM;

// ===========================================================================
// Target-side pipe layout
// ===========================================================================

typedef struct {
  UINT32  Pipe;
  UINT32  Direction;      ///< 1 target to host, 2 host to target, 3 both
  UINT32  Entries;
  UINT32  MaxBytes;
  UINT32  Flags;
  UINT32  Reserved;
} ATH10K_TARGET_CE_CONFIG;
STATIC_ASSERT (sizeof (ATH10K_TARGET_CE_CONFIG) == 24, "target pipe entry is six words");

typedef struct {
  UINT32  ServiceId;
  UINT32  Direction;
  UINT32  Pipe;
} ATH10K_SERVICE_MAP_ENTRY;
STATIC_ASSERT (sizeof (ATH10K_SERVICE_MAP_ENTRY) == 12, "service map entry is three words");

#define ATH10K_TARGET_CE_CONFIG_COUNT  7
#define ATH10K_SERVICE_MAP_COUNT       17
#define ATH10K_PIPE_DIR_IN             1
#define ATH10K_PIPE_DIR_OUT            2
#define ATH10K_PIPE_DIR_INOUT          3

extern CONST ATH10K_TARGET_CE_CONFIG   gAth10kTargetCeConfig[ATH10K_TARGET_CE_CONFIG_COUNT];
extern CONST ATH10K_SERVICE_MAP_ENTRY  gAth10kServiceMap[ATH10K_SERVICE_MAP_COUNT];
extern CONST ATH10K_CE_CONFIG          gAth10kHostCeConfig[ATH10K_CE_COUNT];

// ===========================================================================
// Bus layer
// ===========================================================================

typedef VOID (*ATH10K_HTC_TX_DONE)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, UINT32 Bytes);
typedef VOID (*ATH10K_HTC_RX_DONE)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, UINT8 Pipe);

typedef struct {
  ATH10K_HTC_TX_DONE  TxCompletion;
  ATH10K_HTC_RX_DONE  RxCompletion;
} ATH10K_BUS_CALLBACKS;

/// The 12-slot bus-operation table.
typedef struct {
  INT32  (*SgSend)(ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe, ATH10K_SG_ITEM *Items, INT32 Count);
  INT32  (*BmiExchange)(ATH10K_ADAPTER_RECORD *Adapter, VOID *Request, UINT32 RequestLength, VOID *Response, UINT32 *ResponseLength);
  INT32  (*Start)(ATH10K_ADAPTER_RECORD *Adapter);
  INT32  (*MapServiceToPipe)(ATH10K_ADAPTER_RECORD *Adapter, UINT16 Service, UINT8 *UlPipe, UINT8 *DlPipe, INT32 *UlPolled, INT32 *DlPolled);
  VOID   (*DefaultPipe)(ATH10K_ADAPTER_RECORD *Adapter, UINT8 *UlPipe, UINT8 *DlPipe);
  VOID   (*SendCompleteCheck)(ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe, BOOLEAN Force);
  VOID   (*SetCallbacks)(ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_BUS_CALLBACKS *Callbacks);
  UINT32 (*FreeEntries)(ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe);
  INT32  (*PowerUp)(ATH10K_ADAPTER_RECORD *Adapter);
  INT32  (*PowerDown)(ATH10K_ADAPTER_RECORD *Adapter);
  INT32  (*DmaMap)(ATH10K_ADAPTER_RECORD *Adapter, VOID *Host, UINT32 Length, UINT32 Direction, UINT64 *Bus, VOID **Mapping);
  INT32  (*DmaUnmap)(ATH10K_ADAPTER_RECORD *Adapter, VOID *Mapping);
} ATH10K_BUS_OPS;

typedef struct {
  UINT64                 NicDataWord;
  ATH10K_ADAPTER_RECORD  *Adapter;
  UINT64                 Unused;
  ATH10K_PIPE_RECORD     Pipes[ATH10K_CE_COUNT];
  ATH10K_BUS_CALLBACKS   Callbacks;
  ATH10K_CE_STATE        *DiagCe;
  ATH10K_CE_STATE        Ce[ATH10K_CE_COUNT];
} ATH10K_PCI_RECORD;

// ===========================================================================
// Boot loader, firmware container and chip parameters
// ===========================================================================

#define ATH10K_BMI_DONE               1
#define ATH10K_BMI_READ_MEMORY        2
#define ATH10K_BMI_WRITE_MEMORY       3
#define ATH10K_BMI_EXECUTE            4
#define ATH10K_BMI_GET_TARGET_INFO    8
#define ATH10K_BMI_STREAM_START       13
#define ATH10K_BMI_COMPRESSED_DATA    14
#define ATH10K_BMI_READ_MAX           256
#define ATH10K_BMI_WRITE_MAX          244
#define ATH10K_BMI_STREAM_MAX         248
#define ATH10K_BMI_PIPE_REQUEST       0
#define ATH10K_BMI_PIPE_RESPONSE      1
#define ATH10K_BMI_WAIT_US            2000

// Host-interest words (offsets from ATH10K_TARGET_HOST_INTEREST).
#define ATH10K_HI_INTEREST_WORD0      0x00
#define ATH10K_HI_OPTION_FLAGS        0x10
#define ATH10K_HI_FEATURE9_WORD       0x20
#define ATH10K_HI_WORD44              0x44
#define ATH10K_HI_BOARD_DATA          0x54
#define ATH10K_HI_BOARD_DATA_READY    0x58
#define ATH10K_HI_EXT_BOARD_DATA      0xAC
#define ATH10K_HI_EXT_BOARD_CONFIG    0xB0
#define ATH10K_HI_DEVICE_ID           0xBC
#define ATH10K_HI_WORD104             0x104

#define ATH10K_FW_MAGIC               "QCA-ATH10K"
#define ATH10K_FW_MAGIC_AREA          12
#define ATH10K_FW_IE_VERSION_TEXT     0
#define ATH10K_FW_IE_TIMESTAMP        1
#define ATH10K_FW_IE_FEATURES         2
#define ATH10K_FW_IE_FIRMWARE         3
#define ATH10K_FW_IE_OTP              4
#define ATH10K_FW_IE_WMI_VERSION      5
#define ATH10K_FW_IE_HTT_VERSION      6
#define ATH10K_FW_FEATURE_BITS        10

#define ATH10K_FEATURE_EXT_WMI        BIT1    ///< the feature-1 command family
#define ATH10K_FEATURE_NO_NWIFI_MGMT  BIT2
#define ATH10K_FEATURE_NO_HT_CAP      BIT3
#define ATH10K_FEATURE_WMI_10_2       BIT4
#define ATH10K_FEATURE_HI_WORD_20     BIT9

/// The firmware files the driver carries (the build generates them); tests
/// may point the driver at other files.
typedef struct {
  CONST UINT8  *Container;
  UINTN        ContainerSize;
  CONST UINT8  *BoardData;
  UINTN        BoardDataSize;
} ATH10K_FIRMWARE_FILES;

extern ATH10K_FIRMWARE_FILES  gAth10kFirmwareFiles;

/// One chip of the parameter table.
typedef struct {
  UINT32       TargetVersion;
  CONST CHAR8  *Name;
  UINT32       LoadAddress;        ///< OTP and firmware
  UINT32       UartPin;
  UINT64       BoardDataSize;
  UINT64       ExtBoardDataSize;
  CONST CHAR8  *Directory;         ///< not used by this driver
  CONST CHAR8  *FirmwareFile;
  CONST CHAR8  *OtpFile;
  CONST CHAR8  *BoardFile;
} ATH10K_HW_PARAMS;

// ===========================================================================
// HTC
// ===========================================================================

#define ATH10K_HTC_ENDPOINTS          9
#define ATH10K_HTC_HEADER_SIZE        8
#define ATH10K_HTC_MAX_PAYLOAD        4088
#define ATH10K_HTC_CONTROL_MAX        256
#define ATH10K_HTC_FLAG_NEED_CREDIT   BIT0    ///< set on every transmitted message
#define ATH10K_HTC_FLAG_TRAILER       BIT1
#define ATH10K_HTC_MSG_READY          1
#define ATH10K_HTC_MSG_CONNECT        2
#define ATH10K_HTC_MSG_CONNECT_RESP   3
#define ATH10K_HTC_MSG_SETUP_COMPLETE 5
#define ATH10K_HTC_RECORD_CREDITS     1
#define ATH10K_HTC_CONN_NO_CREDIT_FLOW 0x0008

#define ATH10K_SVC_HTC_CONTROL        0x001
#define ATH10K_SVC_WMI_CONTROL        0x100
#define ATH10K_SVC_HTT_DATA           0x300

/// Bits of the adapter's event word.
#define ATH10K_EVENT_HTC_CONTROL      BIT0
#define ATH10K_EVENT_SERVICE_READY    BIT1
#define ATH10K_EVENT_READY            BIT2
#define ATH10K_EVENT_HTT_VERSION      BIT6
#define ATH10K_EVENT_VDEV_START       BIT7

#pragma pack(1)
typedef struct {
  UINT8   EndpointId;
  UINT8   Flags;
  UINT16  PayloadLength;
  UINT8   TrailerLength;
  UINT8   SequenceNumber;
  UINT8   Reserved[2];
} ATH10K_HTC_HEADER;

typedef struct {
  UINT16  MessageId;
  UINT16  CreditCount;
  UINT16  CreditSize;
} ATH10K_HTC_READY_MSG;

typedef struct {
  UINT16  MessageId;
  UINT16  ServiceId;
  UINT16  ConnectionFlags;
  UINT16  Reserved;
} ATH10K_HTC_CONNECT_MSG;

typedef struct {
  UINT16  MessageId;
  UINT16  ServiceId;
  UINT8   Status;
  UINT8   EndpointId;
  UINT16  MaxMessageSize;
} ATH10K_HTC_CONNECT_RESP_MSG;

typedef struct {
  UINT16  MessageId;
  UINT8   Reserved[10];
} ATH10K_HTC_SETUP_COMPLETE_MSG;

typedef struct {
  UINT8   RecordId;
  UINT8   Length;
  UINT8   Reserved[2];
} ATH10K_HTC_RECORD_HEADER;

typedef struct {
  UINT8   EndpointId;
  UINT8   Credits;
  UINT8   Reserved[2];
} ATH10K_HTC_CREDIT_REPORT;
#pragma pack()
STATIC_ASSERT (sizeof (ATH10K_HTC_HEADER) == 8, "HTC header is 8 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTC_HEADER, PayloadLength) == 2, "HTC payload length");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTC_HEADER, TrailerLength) == 4, "HTC trailer length");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTC_HEADER, SequenceNumber) == 5, "HTC sequence number");
STATIC_ASSERT (sizeof (ATH10K_HTC_READY_MSG) == 6, "ready: id, credit count, credit size");
STATIC_ASSERT (sizeof (ATH10K_HTC_CONNECT_MSG) == 8, "connect service is 8 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTC_CONNECT_MSG, ConnectionFlags) == 4, "connection flags");
STATIC_ASSERT (sizeof (ATH10K_HTC_CONNECT_RESP_MSG) == 8, "connect response is 8 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTC_CONNECT_RESP_MSG, Status) == 4, "connect response status");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTC_CONNECT_RESP_MSG, MaxMessageSize) == 6, "connect response message size");
STATIC_ASSERT (sizeof (ATH10K_HTC_SETUP_COMPLETE_MSG) == 12, "setup complete is 12 bytes");
STATIC_ASSERT (sizeof (ATH10K_HTC_RECORD_HEADER) == 4, "trailer record header");
STATIC_ASSERT (sizeof (ATH10K_HTC_CREDIT_REPORT) == 4, "credit report entry");

typedef struct _ATH10K_HTC_RECORD  ATH10K_HTC_RECORD;

typedef VOID (*ATH10K_HTC_EP_TX_COMPLETE)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
typedef VOID (*ATH10K_HTC_EP_RX)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
typedef VOID (*ATH10K_HTC_EP_CREDITS)(ATH10K_ADAPTER_RECORD *Adapter);

typedef struct {
  ATH10K_HTC_RECORD          *Htc;
  UINT32                     EndpointId;
  UINT32                     ServiceId;          ///< 0: free endpoint
  ATH10K_HTC_EP_TX_COMPLETE  TxComplete;
  ATH10K_HTC_EP_RX           Receive;
  ATH10K_HTC_EP_CREDITS      CreditsAvailable;
  UINT32                     MaxTxQueueDepth;
  UINT32                     MaxMessageLength;
  UINT8                      UlPipe;
  UINT8                      DlPipe;
  UINT8                      UlPolled;
  UINT8                      DlPolled;
  UINT32                     TxCredits;
  UINT32                     CreditSize;
  UINT32                     CreditsPerMaxMessage;
  UINT8                      CreditFlow;
  UINT8                      SequenceNumber;
} ATH10K_HTC_ENDPOINT;

typedef struct {
  UINT16  ServiceId;
  UINT8   Credits;
} ATH10K_HTC_SERVICE_CREDITS;

struct _ATH10K_HTC_RECORD {
  ATH10K_ADAPTER_RECORD       *Adapter;
  ATH10K_HTC_ENDPOINT         Endpoints[ATH10K_HTC_ENDPOINTS];
  UINT8                       ControlResponse[ATH10K_HTC_CONTROL_MAX];
  UINT32                      ControlResponseLength;
  UINT32                      TargetCredits;
  UINT32                      TargetCreditSize;
  ATH10K_HTC_SERVICE_CREDITS  ServiceCredits[ATH10K_HTC_ENDPOINTS];
  VOID                        *SuspendComplete;   ///< never filled
};

typedef struct {
  UINT16                     ServiceId;
  ATH10K_HTC_EP_TX_COMPLETE  TxComplete;
  ATH10K_HTC_EP_RX           Receive;
  ATH10K_HTC_EP_CREDITS      CreditsAvailable;
  UINT32                     MaxTxQueueDepth;
} ATH10K_HTC_CONNECT_REQUEST;

typedef struct {
  UINT32  EndpointId;
  UINT32  MaxMessageLength;
  UINT32  Status;
} ATH10K_HTC_CONNECT_RESPONSE;

// ===========================================================================
// WMI-TLV
// ===========================================================================

#include "AthWmi.h"

// ===========================================================================
// HTT (the data path)
// ===========================================================================

#define ATH10K_HTT_RX_RING_SIZE       2048
#define ATH10K_HTT_RX_RING_MASK       2047
#define ATH10K_HTT_RX_FILL_LEVEL      1023
#define ATH10K_HTT_RX_BUFFER_SIZE     1920
#define ATH10K_HTT_RX_DESC_SIZE       252
#define ATH10K_HTT_RX_MSDU_MAX        1668     ///< the receive buffer less its descriptor
#define ATH10K_HTT_RX_REFILL_BATCH    16
#define ATH10K_HTT_RX_RING_PAGES      4        ///< 2048 x 8 / 4096
#define ATH10K_HTT_TX_PENDING_MAX     1056
#define ATH10K_HTT_TX_ID_WORDS        33
#define ATH10K_HTT_TX_PREFETCH        50
#define ATH10K_HTT_TX_DESC_SIZE       40
#define ATH10K_HTT_SLOT_INITIAL       ((INT32)-1)

// Host-to-target and target-to-host message types.
#define ATH10K_HTT_H2T_VERSION_REQ    0
#define ATH10K_HTT_H2T_TX_FRAME       1
#define ATH10K_HTT_H2T_RX_RING_CFG    2
#define ATH10K_HTT_T2H_VERSION_CONF   0
#define ATH10K_HTT_T2H_RX_IND         1
#define ATH10K_HTT_T2H_RX_FLUSH       5
#define ATH10K_HTT_T2H_TX_COMPL       7
#define ATH10K_HTT_T2H_TX_COMPL_ONE   14
#define ATH10K_HTT_T2H_RX_IN_ORD      18

// Receive descriptor (byte offsets into the buffer page).
#define ATH10K_RX_DESC_ATTENTION      4
#define ATH10K_RX_DESC_CONTINUATION   10
#define ATH10K_RX_DESC_ENCRYPTION     12
#define ATH10K_RX_DESC_MSDU_LENGTH    24
#define ATH10K_RX_DESC_DECAP          32
#define ATH10K_RX_DESC_MSDU_END       52
#define ATH10K_RX_DESC_RSSI           76
#define ATH10K_RX_DESC_TIMESTAMP      164
#define ATH10K_RX_DESC_HEADER         188

#define ATH10K_RX_ATTN_FIRST_MPDU     BIT0
#define ATH10K_RX_ATTN_LAST_MPDU      BIT1
#define ATH10K_RX_ATTN_PEER_INVALID   BIT3
#define ATH10K_RX_ATTN_MGMT           BIT8
#define ATH10K_RX_ATTN_LENGTH_ERR1    BIT17
#define ATH10K_RX_ATTN_LENGTH_ERR2    BIT27
#define ATH10K_RX_ATTN_TKIP_MIC_ERR   BIT28
#define ATH10K_RX_ATTN_DECRYPT_ERR    BIT29
#define ATH10K_RX_ATTN_FCS_ERR        BIT30
#define ATH10K_RX_ATTN_MSDU_DONE      BIT31
#define ATH10K_RX_MSDU_END_FIRST      BIT14
#define ATH10K_RX_MSDU_END_LAST       BIT15

#define ATH10K_RX_DECAP_RAW           0
#define ATH10K_RX_DECAP_NATIVE_WIFI   1
#define ATH10K_RX_DECAP_ETHERNET      2
#define ATH10K_RX_DECAP_8023          3
#define ATH10K_RX_ENC_NONE            7

/// The receive ring configuration message (40 bytes).
#pragma pack(1)
typedef struct {
  UINT8   MessageType;
  UINT8   RingCount;
  UINT16  Reserved;
  UINT32  IndexWordBus;
  UINT32  RingBus;
  UINT16  RingLength;
  UINT16  BufferSize;
  UINT16  Flags;
  UINT16  InitialIndex;
  UINT16  Offsets[10];   ///< in 4-byte units: header, payload, PPDU start/end, MPDU start/end, MSDU start/end, attention, fragment info
} ATH10K_HTT_RX_RING_CFG_MSG;

/// The transmit descriptor page (fragment list, HTC header, descriptor).
typedef struct {
  UINT32  FragmentBus;
  UINT32  FragmentLength;
  UINT32  FragmentEnd[2];
  UINT8   HtcEndpoint;
  UINT8   HtcFlags;
  UINT16  HtcPayloadLength;
  UINT8   HtcReserved[4];
  UINT8   MessageType;
  UINT8   Flags;
  UINT16  VdevTid;
  UINT16  FrameLength;
  UINT16  MsduId;
  UINT32  FrameBus;
  UINT16  PeerId;
  UINT16  OffChannelFrequency;
} ATH10K_HTT_TX_DESC_PAGE;

/// One posted receive buffer in the address table.
typedef struct {
  UINT64                BusAddress;
  ATH10K_BUFFER_RECORD  *Buffer;
  VOID                  *Mapping;
} ATH10K_HTT_PADDR_ENTRY;
#pragma pack()
STATIC_ASSERT (sizeof (ATH10K_HTT_RX_RING_CFG_MSG) == 40, "ring configuration is 40 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_RX_RING_CFG_MSG, IndexWordBus) == 4, "index word address");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_RX_RING_CFG_MSG, RingLength) == 12, "ring length");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_RX_RING_CFG_MSG, InitialIndex) == 18, "initial index");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_RX_RING_CFG_MSG, Offsets) == 20, "descriptor offsets");
STATIC_ASSERT (sizeof (ATH10K_HTT_TX_DESC_PAGE) == 40, "descriptor page head is 40 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_TX_DESC_PAGE, HtcEndpoint) == 16, "HTC header");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_TX_DESC_PAGE, MessageType) == 24, "transmit descriptor");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_TX_DESC_PAGE, VdevTid) == 26, "virtual device and TID");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_TX_DESC_PAGE, MsduId) == 30, "MSDU id");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_TX_DESC_PAGE, FrameBus) == 32, "fragment address");
STATIC_ASSERT (OFFSET_OF (ATH10K_HTT_TX_DESC_PAGE, OffChannelFrequency) == 38, "off-channel frequency");
STATIC_ASSERT (sizeof (ATH10K_HTT_PADDR_ENTRY) == 24, "address-table entry");

typedef struct {
  ATH10K_ADAPTER_RECORD   *Adapter;
  UINT32                  EndpointId;
  UINT8                   VersionMajor;
  UINT8                   VersionMinor;
  UINT16                  Reserved;
  UINT32                  InterfaceVersion;
  //
  // Receive.
  //
  ATH10K_BUFFER_RECORD    **RxBuffers;       ///< 2048, indexed by ring position
  UINT8                   InOrder;
  UINT8                   Confused;          ///< set: receive indications are ignored until the next start
  UINT16                  PaddrNext;
  ATH10K_HTT_PADDR_ENTRY  PaddrTable[ATH10K_HTT_RX_RING_SIZE];   ///< slot = the buffer's ring position
  UINT32                  *Ring;
  UINT64                  RingBus;
  VOID                    *RingMapping;
  UINT32                  RingSize;
  UINT32                  RingMask;
  UINT32                  FillLevel;
  UINT32                  FillCount;
  UINT32                  *IndexWord;
  UINT64                  IndexWordBus;
  VOID                    *IndexWordMapping;
  UINT32                  ReadIndex;
  //
  // Transmit.
  //
  VOID                    *LastDescriptorMapping;
  UINT32                  PrefetchLength;
  UINT32                  MaxPending;
  UINT32                  Pending;
  ATH10K_BUFFER_RECORD    **PendingTable;    ///< 1056
  UINT32                  *IdMap;            ///< 33 words
} ATH10K_HTT_RECORD;

// ===========================================================================
// The adapter record
// ===========================================================================

#define ATH10K_WEP_KEYS    4
#define ATH10K_MASK_BANDS  2     ///< rate masks of the 2.4 and 5 GHz bands

struct _ATH10K_ADAPTER_RECORD {
  WIFI_HW_RECORD         *Hw;
  WIFI_NIC_DATA          *NicData;
  EFI_PCI_IO_PROTOCOL    *PciIo;
  UINT8                  MacAddress[6];
  UINT8                  Reserved[2];
  UINT32                 TargetVersion;
  UINT32                 Reserved2;
  UINT64                 FeatureBits;
  CONST ATH10K_BUS_OPS   *BusOps;
  BOOLEAN                BmiDone;
  UINT8                  Reserved3[7];
  UINT32                 HttMajor;          ///< HTT interface version the target reported
  UINT32                 HttMinor;
  UINT32                 EventWord;         ///< ATH10K_EVENT_*
  //
  // Firmware interface (boot loader, container, versions and limits).
  //
  UINT32                 TargetType;
  UINT32                 WmiVersion;
  UINT32                 HttVersion;        ///< HTT interface version of the firmware's family
  UINT32                 PeerLimit;
  UINT32                 StationLimit;
  ATH10K_HW_PARAMS       HwParams;
  CONST UINT8            *OtpImage;
  UINT32                 OtpLength;
  UINT32                 FirmwareLength;
  CONST UINT8            *FirmwareImage;
  //
  // HTC and WMI.
  //
  ATH10K_HTC_RECORD      Htc;
  UINT32                 RadioState;
  UINT32                 WmiEndpoint;
  UINT32                 HostServiceMap[ATH10K_HOST_SERVICE_WORDS];
  CONST ATH10K_WMI_CMD_MAP  *CmdMap;
  CONST UINT32           *VdevParamMap;
  CONST UINT32           *PdevParamMap;
  CONST ATH10K_WMI_OPS   *WmiOps;
  ATH10K_SERVICE_READY_VALUES  ServiceReady;
  ATH10K_HOST_MEM_CHUNK  HostMemChunks[ATH10K_WMI_MAX_MEM_REQS];
  UINT32                 HostMemChunkCount;
  UINT16                 VdevId;            ///< the station virtual device
  UINT32                 FreeVdevMap;       ///< bit n: virtual-device id n free
  BOOLEAN                VdevCreated;
  UINT32                 StartedVdevCount;
  ATH10K_HTT_RECORD      Htt;
  WIFI_RX_STATUS_RECORD  RxStatus;          ///< reused for every received buffer
  UINT16                 TxSequence;        ///< 802.11 sequence counter (in sequence-control units)
  //
  // The station virtual device, its access point and its keys (MAC layer).
  //
  WIFI_VIF_RECORD        *Vif;
  UINT32                 VdevType;
  UINT32                 VdevSubtype;
  BOOLEAN                VdevStarted;
  BOOLEAN                VdevUp;
  UINT16                 Aid;
  UINT8                  Bssid[6];
  INT8                   DefaultKeyIndex;   ///< -1: none
  BOOLEAN                WepKeyPresent[ATH10K_WEP_KEYS];
  WIFI_KEY_RECORD        WepKeys[ATH10K_WEP_KEYS];   ///< copies: the caller's records may not outlive the call
  UINT32                 LegacyRateMask[ATH10K_MASK_BANDS];
  UINT8                  HtMcsMask[ATH10K_MASK_BANDS][10];
  UINT16                 VhtMcsMask[ATH10K_MASK_BANDS][8];
  UINT8                  GuardInterval[ATH10K_MASK_BANDS];
  INT32                  ProtectionCount;
  UINT32                 PeerCount;
  UINT32                 StationCount;
  WIFI_STA_RECORD        *ApStation;        ///< the peer of the access point
  //
  // What the start got to, so that one path undoes it (in reverse).
  //
  EFI_HANDLE             Controller;
  EFI_HANDLE             Agent;             ///< the driver-binding handle that opened PCI I/O
  UINT64                 SavedAttributes;
  BOOLEAN                PciOpened;
  BOOLEAN                AttributesSaved;
  BOOLEAN                PipesAllocated;
  BOOLEAN                TargetPowered;
  BOOLEAN                CoreStarted;
  BOOLEAN                MacRegistered;
  UINT16                 DeviceId;
};

// ===========================================================================
// Driver-wide values
// ===========================================================================

extern ATH10K_ADAPTER_RECORD  *gAth10kAdapter;
extern UNDI_DEVICE_RECORD     *gAth10kDevice;
extern ATH10K_PCI_RECORD      *gAth10kPci;
extern EFI_EVENT              gAth10kCeTimer;
extern WIFI_NIC_OPS           gAth10kNicOps;
extern CONST ATH10K_BUS_OPS   gAth10kBusOps;

// ===========================================================================
// Bus layer (AthPci.cpp)
// ===========================================================================

EFI_STATUS Ath10kRegWrite (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Offset, UINT32 Value);
UINT32     Ath10kRegRead (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Offset);
INT32      Ath10kPciDmaMap (ATH10K_ADAPTER_RECORD *Adapter, VOID *Host, UINT32 Length, UINT32 Direction, UINT64 *Bus, VOID **Mapping);
INT32      Ath10kPciDmaUnmap (ATH10K_ADAPTER_RECORD *Adapter, VOID *Mapping);
INT32      Ath10kPciDiagReadWord (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Address, UINT32 *Value);
INT32      Ath10kPciDiagWrite (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Address, CONST VOID *Data, UINT32 Length);
INT32      Ath10kPciMapServiceToPipe (ATH10K_ADAPTER_RECORD *Adapter, UINT16 Service, UINT8 *UlPipe, UINT8 *DlPipe, INT32 *UlPolled, INT32 *DlPolled);
INT32      Ath10kPciProbe (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UNDI_DEVICE_RECORD *Device);
INT32      Ath10kPciWaitForTarget (ATH10K_ADAPTER_RECORD *Adapter);
INT32      Ath10kPciWarmReset (ATH10K_ADAPTER_RECORD *Adapter);
INT32      Ath10kPciPowerUp (ATH10K_ADAPTER_RECORD *Adapter);
INT32      Ath10kPciPowerDown (ATH10K_ADAPTER_RECORD *Adapter);
INT32      Ath10kPciConfigureTarget (ATH10K_ADAPTER_RECORD *Adapter);
INT32      Ath10kPciStart (ATH10K_ADAPTER_RECORD *Adapter);
/// Stops the target's DMA: bus mastering off, then the target reset (the
/// power-down sequence), so nothing the rings still carry is written again.
VOID       Ath10kPciQuiesceTarget (ATH10K_ADAPTER_RECORD *Adapter);

// ===========================================================================
// Copy engines (AthCopyEngine.cpp)
// ===========================================================================

INT32  Ath10kCeAllocPipes (ATH10K_ADAPTER_RECORD *Adapter);
VOID   Ath10kCeFreePipe (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Pipe);
VOID   Ath10kCeInitPipes (ATH10K_ADAPTER_RECORD *Adapter);
INT32  Ath10kCeSend (ATH10K_CE_STATE *Ce, VOID *Context, UINT32 Bus, UINT32 Bytes, UINT32 TransferId, UINT32 Flags);
INT32  Ath10kCePostRxBuffer (ATH10K_CE_STATE *Ce, VOID *Context, UINT32 Bus);
INT32  Ath10kCeCompletedRecv (ATH10K_CE_STATE *Ce, VOID **Context, UINT32 *Bus, UINT32 *Bytes, UINT32 *ByteSwap);
INT32  Ath10kCeCompletedSend (ATH10K_CE_STATE *Ce, VOID **Context, UINT32 *Bus, UINT32 *Bytes);
VOID   Ath10kCePerEngineService (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Id);
INT32  Ath10kPciSgSend (ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe, ATH10K_SG_ITEM *Items, INT32 Count);
UINT32 Ath10kPciFreeEntries (ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe);
VOID   Ath10kPciSendCompleteCheck (ATH10K_ADAPTER_RECORD *Adapter, UINT8 Pipe, BOOLEAN Force);
VOID   Ath10kPciRxPostBuf (ATH10K_PIPE_RECORD *Pipe);
/// The copy-engine service timer (10 ms, TPL_NOTIFY): created once the
/// core runs, cancelled and closed by the stop and the failed start.
EFI_STATUS Ath10kCeTimerCreate (VOID);
VOID       Ath10kCeTimerClose (VOID);
VOID EFIAPI Ath10kCeTimerNotify (EFI_EVENT Event, VOID *Context);

// ===========================================================================
// Frame buffers (AthNicOps.cpp)
// ===========================================================================

ATH10K_BUFFER_RECORD *dev_alloc_skb_buffer (CONST CHAR8 *Tag);
VOID                 Ath10kFreeBuffer (ATH10K_BUFFER_RECORD *Buffer, CONST CHAR8 *Tag);
VOID                 Ath10kBufferPush (ATH10K_BUFFER_RECORD *Buffer, UINT32 Bytes);
VOID                 Ath10kBufferPull (ATH10K_BUFFER_RECORD *Buffer, UINT32 Bytes);

// ===========================================================================
// The adapter's layers above the bus, built with the core, MAC and data
// path.  Each returns 0 or a negative error number.
// ===========================================================================

/// The rest of the core probe after power-up: firmware download and core
/// start (the copy-engine timer runs once it succeeds).
ATH10K_START_RESULT Ath10kCoreProbeFirmware (ATH10K_ADAPTER_RECORD *Adapter);
/// Releases what the core start built (HTT tables and ring).
VOID  Ath10kCoreStop (ATH10K_ADAPTER_RECORD *Adapter);
INT32 ath10k_mac_register (ATH10K_ADAPTER_RECORD *Adapter);
INT32 ath10k_mac_unregister (ATH10K_ADAPTER_RECORD *Adapter);
INT32 Ath10kRadioStart (ATH10K_ADAPTER_RECORD *Adapter);
INT32 ath10k_htt_tx (ATH10K_ADAPTER_RECORD *Adapter, UINT32 TxMode, ATH10K_BUFFER_RECORD *Buffer);
/// Turns a native 802.11 data frame into an Ethernet frame in place.
VOID  Ath10kWifiToEthernet (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);

// MAC-layer work behind the NIC operations.
INT32 Ath10kMacStartScan (ATH10K_ADAPTER_RECORD *Adapter, WIFI_SCAN_REQUEST_RECORD *Request);
INT32 Ath10kMacAddInterface (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif);
INT32 Ath10kMacBssAssoc (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_BSS_CONF_RECORD *BssConf);
INT32 Ath10kMacBssDisassoc (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif);
INT32 Ath10kMacAssignChannel (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Context);
INT32 Ath10kMacStationState (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 OldState, UINT32 NewState);
INT32 Ath10kMacSetKey (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 Command, WIFI_KEY_RECORD *Key);
INT32 Ath10kMacUnassignChannel (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif);
INT32 Ath10kMacRemoveInterface (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif);
EFI_STATUS EFIAPI Mgmt_Frame_Dequeue (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Frame, UINT32 Queue);

// ===========================================================================
// Boot loader and firmware download (AthBmi.cpp)
// ===========================================================================

INT32 Ath10kPciBmiExchange (ATH10K_ADAPTER_RECORD *Adapter, VOID *Request, UINT32 RequestLength, VOID *Response, UINT32 *ResponseLength);
INT32 Ath10kBmiReadMemory (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Address, VOID *Buffer, UINT32 Length);
INT32 Ath10kBmiWriteMemory (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Address, CONST VOID *Data, UINT32 Length);
INT32 Ath10kBmiReadHostInterest (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Offset, UINT32 *Value);
INT32 Ath10kBmiWriteHostInterest (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Offset, UINT32 Value);
INT32 Ath10kBmiFastDownload (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Address, CONST VOID *Data, UINT32 Length);
INT32 Ath10kBmiExecute (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Address, UINT32 Parameter, UINT32 *Result);
INT32 Ath10kBmiGetTargetInfo (ATH10K_ADAPTER_RECORD *Adapter, UINT32 *Version, UINT32 *Type);
/// Tells the boot loader to start the firmware (sets the done flag first).
INT32 Ath10kBmiDone (ATH10K_ADAPTER_RECORD *Adapter);
INT32 Ath10kInitHwParams (ATH10K_ADAPTER_RECORD *Adapter);
INT32 Ath10kParseFirmwareContainer (ATH10K_ADAPTER_RECORD *Adapter);
INT32 Ath10kInitInterfaceVersions (ATH10K_ADAPTER_RECORD *Adapter);
INT32 Ath10kDownloadBoardAndOtp (ATH10K_ADAPTER_RECORD *Adapter);
/// Fast download of the firmware image to the chip's load address.
INT32 Ath10kDownloadFirmware (ATH10K_ADAPTER_RECORD *Adapter);
/// The core start after the firmware container is read (its result is the
/// probe's).
ATH10K_START_RESULT Ath10kCoreStart (ATH10K_ADAPTER_RECORD *Adapter);

// ===========================================================================
// HTC (AthHtc.cpp)
// ===========================================================================

INT32 Ath10kHtcSend (ATH10K_HTC_RECORD *Htc, INT32 Endpoint, ATH10K_BUFFER_RECORD *Buffer);
INT32 Ath10kHtcRxCompletion (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
INT32 Ath10kHtcTxCompletion (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, UINT32 Bytes);
INT32 Ath10kHtcWaitTarget (ATH10K_HTC_RECORD *Htc);
INT32 Ath10kHtcConnectService (ATH10K_HTC_RECORD *Htc, CONST ATH10K_HTC_CONNECT_REQUEST *Request, ATH10K_HTC_CONNECT_RESPONSE *Response);
/// Resets the nine endpoints, links the HTC record, hands the bus the HTC
/// completion callbacks and gives endpoint 0 the default pipes.
VOID  Ath10kHtcInit (ATH10K_ADAPTER_RECORD *Adapter);
/// Sends setup complete on endpoint 0.
INT32 Ath10kHtcSetupComplete (ATH10K_HTC_RECORD *Htc);

// ===========================================================================
// HTT (AthHtt.cpp), core start and stop (AthCore.cpp), radio (AthMac.cpp)
// ===========================================================================

/// Transmit completion of one MSDU id: both mappings undone, both pages
/// and the frame copy returned.
VOID  ath10k_txrx_tx_unref (ATH10K_HTT_RECORD *Htt, UINT32 MsduId);
INT32 ath10k_htt_rx_alloc (ATH10K_HTT_RECORD *Htt);
INT32 __ath10k_htt_rx_ring_fill_n (ATH10K_HTT_RECORD *Htt, UINT32 Count, INT32 SlotMode);
VOID  Ath10kHttRxRefill (ATH10K_HTT_RECORD *Htt);
INT32 ath10k_htt_h2t_ver_req_msg (ATH10K_HTT_RECORD *Htt);
/// The HTT data service's receive handler (HTC returns the message page).
VOID  ath10k_htt_t2h_msg_handler (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
VOID  ath10k_htt_htc_tx_complete (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
VOID  ath10k_wmi_htc_tx_complete (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
/// Releases the pending frames, the pending table, the receive buffers,
/// the ring and the index word (whatever of them exists).
VOID  Ath10kHttFree (ATH10K_HTT_RECORD *Htt);
/// Updates the band records' HT and VHT capabilities from the firmware's words.
VOID  Ath10kMacSetBandCaps (ATH10K_ADAPTER_RECORD *Adapter);
INT32 ath10k_update_channel_list (ATH10K_ADAPTER_RECORD *Adapter);

// ===========================================================================
// Receive sorting and queues (AthRx.cpp)
// ===========================================================================

/// The receive sorter (every received 802.11 frame ends there).
EFI_STATUS Ath10kRxDispatchFrame (UINT32 Length, UINT8 *Frame, VOID *Page, WIFI_RX_STATUS_RECORD *Status);
VOID       Mgmt_Frame_Enqueue (UINT32 Length, UINT8 *Frame, VOID *Page, WIFI_RX_STATUS_RECORD *Status);
EFI_STATUS Data_Frame_Enqueue (UINT32 Length, UINT8 *Frame, VOID *Page, UINT8 Queue);
/// Length of an 802.11 header by its frame control (data frames with
/// four addresses and QoS control included).
UINT32     Ath10kHeaderLength (UINT16 FrameControl);

// ===========================================================================
// Adapter (AthAdapter.cpp)
// ===========================================================================

/// Undoes, in reverse, whatever the start got to; used by the failed start
/// and by the stop.  The memory services stay.
INT32 Ath10kAdapterRelease (ATH10K_ADAPTER_RECORD *Adapter);
VOID  WifiEmptyFunction (VOID);

#endif
