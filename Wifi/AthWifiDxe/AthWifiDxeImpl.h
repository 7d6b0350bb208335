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
#define ATH10K_ENOENT     2     ///< service without both pipes
#define ATH10K_EIO        5     ///< bad completion, nothing completed, zero address from the target
#define ATH10K_ENOMEM     12    ///< no memory
#define ATH10K_EBUSY      16    ///< diagnostic time-out
#define ATH10K_ENODEV     19    ///< device gone
#define ATH10K_ENOBUFS    55    ///< scatter-gather without room
#define ATH10K_ETIMEDOUT  60    ///< target not initialised
#define ATH10K_EBADMSG    74    ///< send on a full ring
#define ATH10K_ERESTART   85    ///< target reported a crash

/// A negative error number widened to a 64-bit status (top bit set).
#define ATH10K_STATUS(Error)  ((EFI_STATUS)(INT64)(Error))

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
// The adapter record
// ===========================================================================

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
  UINT32                 EventWord;
  UINT16                 VdevId;            ///< the station virtual device
  UINT16                 TxSequence;        ///< 802.11 sequence counter (in sequence-control units)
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
INT32 Ath10kCoreProbeFirmware (ATH10K_ADAPTER_RECORD *Adapter);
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
// Adapter (AthAdapter.cpp)
// ===========================================================================

/// Undoes, in reverse, whatever the start got to; used by the failed start
/// and by the stop.  The memory services stay.
INT32 Ath10kAdapterRelease (ATH10K_ADAPTER_RECORD *Adapter);
VOID  WifiEmptyFunction (VOID);

#endif
