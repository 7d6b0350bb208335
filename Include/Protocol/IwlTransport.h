/** @file
  IWL_TRANSPORT_PROTOCOL: the Intel chip's PCIe transport, installed by
  IntelWifiFirmwareDxe on its image handle, and the records that cross
  between the Intel adapter driver and the transport.

  The adapter owns every record that describes one device and passes the
  link record in; the transport keeps only a private record per device,
  whose pointer `Initialize` stores in the link record.  Integer results are
  0 for success and a negative errno value otherwise.
**/
#ifndef PROTOCOL_IWL_TRANSPORT_H_
#define PROTOCOL_IWL_TRANSPORT_H_

#include <Uefi.h>
#include <Protocol/IwlOpMode.h>
#include <Protocol/PciIo.h>

#define IWL_TRANSPORT_PROTOCOL_GUID \
  { 0x9461704E, 0x464F, 0x459D, { 0xB2, 0xA3, 0x1E, 0x8E, 0x8B, 0x07, 0xBC, 0xDE } }
inline EFI_GUID gIwlTransportProtocolGuid = IWL_TRANSPORT_PROTOCOL_GUID;

typedef struct _IWL_TRANSPORT_PROTOCOL  IWL_TRANSPORT_PROTOCOL;

//
// Error numbers of the transport (returned negated).
//
#define IWL_EIO           5
#define IWL_ENOMEM        12
#define IWL_EBUSY         16
#define IWL_EINVAL        22
#define IWL_ENOSPC        28
#define IWL_ETIME         60   // periphery poll time-out, card not ready
#define IWL_ERFKILL       134
#define IWL_ENOSECTION    136  // a firmware section of length 0
#define IWL_ETIMEDOUT     137  // a synchronous host command never answered

/// Transmit queues of the transport.
#define IWL_TX_QUEUE_COUNT  20

/// The caller's response buffer and the transport's copy of an answer.
#define IWL_HOST_COMMAND_RESPONSE_SIZE  4096

//
// Link status bits.
//
#define IWL_STATUS_SYNC_COMMAND_ACTIVE  BIT0
#define IWL_STATUS_DEVICE_ENABLED       BIT1
#define IWL_STATUS_INTERRUPTS_ENABLED   BIT3
#define IWL_STATUS_RADIO_KILLED         BIT4
#define IWL_STATUS_FIRMWARE_ERROR       BIT5

typedef struct {
  UINT32  NvmSize;         ///< bytes (0x4000, 0x8000 for 0x24F3 and 0x24F4)
  UINT32  TxQueueCount;    ///< set to 20 by the transport
} IWL_BASE_PARAMS;

typedef struct {
  UINT8  Greenfield;
  UINT8  Stbc;
  UINT8  Reserved;
  UINT8  Ht40BandMask;
} IWL_HT_PARAMS;

/// Filled by the adapter; the transport reads it.
struct _IWL_DEVICE_CONFIG {
  UINT32           MaxApi;
  UINT32           AcceptableApi;
  UINT32           MinApi;
  UINT32           DeviceFamily;     ///< 15 or 16
  UINT32           PciDeviceId;
  UINT16           NvmVersion;
  IWL_BASE_PARAMS  *BaseParams;
  IWL_HT_PARAMS    *HtParams;
  UINT8            NvmHwSection;
};

#define IWL_DEVICE_FAMILY_15  15
#define IWL_DEVICE_FAMILY_16  16

/// Allocated by the adapter's probe; the transport's way to the device.
typedef struct {
  VOID                 *Pcie;      ///< the transport's private record
  EFI_PCI_IO_PROTOCOL  *PciIo;
  IWL_DEVICE_CONFIG    *Config;
  UINT32               Status;     ///< IWL_STATUS_*
} IWL_TRANS_LINK_RECORD;

/// Owned by the adapter; the transport never sees it.
struct _IWL_TRANS_RECORD {
  IWL_TRANSPORT_PROTOCOL  *Ops;
  IWL_OP_MODE_RECORD      *OpMode;
  UINT32                  State;          ///< 1 once a firmware is alive
  VOID                    *HostMemory;
  IWL_TRANS_LINK_RECORD   *Link;
};

/// Argument of `Configure`.
typedef struct {
  IWL_OP_MODE_RECORD  *OpMode;
  UINT8               CommandQueue;      ///< 9
  UINT8               CommandFifo;       ///< 7
  CONST UINT8         *NoReclaimCommands;
  UINTN               NoReclaimCount;
  UINT8               ByteCountInDwords;
  CONST CHAR8         **CommandNames;
} IWL_TRANS_CONFIG_RECORD;

/// The no-reclaim list is kept only up to this length.
#define IWL_MAX_NO_RECLAIM_COMMANDS  6

//
// Host command flags and chunk flags.
//
#define IWL_COMMAND_ASYNC          BIT0
#define IWL_COMMAND_WANT_RESPONSE  BIT1
#define IWL_COMMAND_SEND_IN_RFKILL BIT2
#define IWL_CHUNK_NO_COPY          BIT0
#define IWL_CHUNK_DUPLICATE        BIT1

/// Argument of `SendCommand`.
typedef struct {
  CONST VOID  *Data[2];
  VOID        *Response;       ///< IWL_HOST_COMMAND_RESPONSE_SIZE bytes, or NULL
  INT32       HandlerStatus;
  UINT32      Flags;
  UINT16      Length[2];
  UINT8       DataFlags[2];
  UINT8       Id;
} IWL_HOST_COMMAND_RECORD;

/// Header in front of every host command in the command queue.
typedef struct {
  UINT8   Command;
  UINT8   Flags;
  UINT16  Sequence;   ///< bits 8-12 queue, bits 0-7 index
} IWL_COMMAND_HEADER;

/// One firmware section; an image is 16 of them and two flags.
typedef struct {
  CONST VOID  *Data;
  UINT32      Length;
  UINT32      Offset;       ///< device load offset, or a separator
} IWL_FW_SECTION;

#define IWL_FW_SECTIONS_PER_IMAGE   16
#define IWL_CPU1_CPU2_SEPARATOR     0xFFFFCCCCu
#define IWL_PAGING_SEPARATOR        0xAAAABBBBu

typedef struct {
  IWL_FW_SECTION  Sections[IWL_FW_SECTIONS_PER_IMAGE];
  UINT8           IsSecure;
  UINT8           IsDualCpus;
} IWL_FW_IMAGE;

/// A frame for `Transmit`.
typedef struct {
  UINT8   *Header;          ///< the 802.11 frame, header first
  UINT32  Length;
  UINT8   TxInfo[48];
} IWL_TX_FRAME_RECORD;

/// What `Reclaim` hands back per freed entry.
#define IWL_TX_FRAME_INFO_SIZE  72

//
// The transport's slots.
//
typedef EFI_STATUS (EFIAPI *IWL_TRANS_INITIALIZE)(IN IWL_TRANS_LINK_RECORD *Link);
typedef VOID       (EFIAPI *IWL_TRANS_VOID)(IN IWL_TRANS_LINK_RECORD *Link);
typedef INT32      (EFIAPI *IWL_TRANS_START_HARDWARE)(IN IWL_TRANS_LINK_RECORD *Link);
typedef INT32      (EFIAPI *IWL_TRANS_START_FIRMWARE)(IN IWL_TRANS_LINK_RECORD *Link, IN CONST IWL_FW_SECTION *Sections, IN BOOLEAN RunInRfKill);
typedef VOID       (EFIAPI *IWL_TRANS_FIRMWARE_ALIVE)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 SchedulerAddress);
typedef INT32      (EFIAPI *IWL_TRANS_SEND_COMMAND)(IN IWL_TRANS_LINK_RECORD *Link, IN IWL_HOST_COMMAND_RECORD *Command);
typedef INT32      (EFIAPI *IWL_TRANS_TRANSMIT)(IN IWL_TRANS_LINK_RECORD *Link, IN IWL_TX_FRAME_RECORD *Frame, IN VOID *DeviceCommand, IN UINTN Queue);
typedef VOID       (EFIAPI *IWL_TRANS_RECLAIM)(IN IWL_TRANS_LINK_RECORD *Link, IN INT32 Queue, IN INT32 Sequence, OUT VOID *FrameInfo);
typedef VOID       (EFIAPI *IWL_TRANS_WRITE8)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT8 Value);
typedef VOID       (EFIAPI *IWL_TRANS_ENABLE_TX_QUEUE)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Queue, IN UINT32 Fifo, IN INT64 StationId, IN UINT32 Tid, IN UINT32 FrameLimit, IN UINT16 Sequence);
typedef VOID       (EFIAPI *IWL_TRANS_DISABLE_TX_QUEUE)(IN IWL_TRANS_LINK_RECORD *Link, IN INT32 Queue);
typedef VOID       (EFIAPI *IWL_TRANS_WRITE32)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Value);
typedef UINT32     (EFIAPI *IWL_TRANS_READ32)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset);
typedef INT32      (EFIAPI *IWL_TRANS_MEMORY)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 DeviceAddress, IN OUT UINT32 *Buffer, IN UINTN DwordCount);
typedef VOID       (EFIAPI *IWL_TRANS_CONFIGURE)(IN IWL_TRANS_LINK_RECORD *Link, IN IWL_TRANS_CONFIG_RECORD *Config);
typedef BOOLEAN    (EFIAPI *IWL_TRANS_GRAB_NIC_ACCESS)(IN IWL_TRANS_LINK_RECORD *Link, IN BOOLEAN Silent);
typedef VOID       (EFIAPI *IWL_TRANS_SET_BITS_MASK)(IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Mask, IN UINT32 Value);
typedef INT32      (EFIAPI *IWL_TRANS_MAP_DMA)(IN IWL_TRANS_LINK_RECORD *Link, IN VOID *HostAddress, IN UINT32 ByteCount, IN UINT32 Kind, OUT UINT64 *DeviceAddress, OUT VOID **Mapping);
typedef INT32      (EFIAPI *IWL_TRANS_UNMAP_DMA)(IN IWL_TRANS_LINK_RECORD *Link, IN VOID *Mapping);
typedef VOID       (EFIAPI *IWL_RATE_SCALE_INIT_STATION)(IN VOID *Context, IN VOID *Station, IN UINT32 Band, IN BOOLEAN Initial);
typedef VOID      *(EFIAPI *IWL_RATE_SCALE_GET_STATION_AREA)(IN VOID *Station);
typedef VOID       (EFIAPI *IWL_RATE_SCALE_TX_STATUS)(IN VOID *Context, IN VOID *TidInfo, IN VOID *StationArea, IN VOID *TxReport);
typedef VOID       (EFIAPI *IWL_TRANS_REFERENCE)(IN IWL_TRANS_LINK_RECORD *Link);

//
// Rate scaling.  The station record is the station layer's WIFI_STA_RECORD;
// the adapter keeps the firmware station id as the UINT32 at the start of
// its private area, and the rate-scaling area lies in that private area at
// IWL_RS_STATION_AREA_OFFSET (RateScaleGetStationArea gives its address).
//
#define IWL_RS_STATION_ID_OFFSET    0
#define IWL_RS_STATION_AREA_OFFSET  128
#define IWL_RS_STATION_NONE         16

/// The context of RateScaleInitStation and RateScaleTxStatus.
typedef struct {
  UINT8   ValidTxAntennas;
  UINT8   ValidRxAntennas;
  UINT8   Reserved[6];
  VOID    *Hw;                  ///< the adapter's WIFI_HW_RECORD (bands and their rates)
} IWL_RATE_SCALE_CONTEXT;

/// One transmit report for RateScaleTxStatus.
typedef struct {
  UINT32  RateWord;             ///< the rate the frame finally went at
  UINT8   Frames;               ///< frames the report covers
  UINT8   Acknowledged;         ///< of those, acknowledged
  UINT8   Retries;              ///< tries beyond the first
  UINT8   Reserved;
} IWL_RATE_SCALE_TX_REPORT;

/// DMA kinds of `MapDma`.
#define IWL_DMA_COMMON_BUFFER  0
#define IWL_DMA_FROM_DEVICE    1   // the device writes host memory
#define IWL_DMA_TO_DEVICE      2   // the device reads host memory

struct _IWL_TRANSPORT_PROTOCOL {
  IWL_TRANS_INITIALIZE             Initialize;          //  0
  IWL_TRANS_VOID                   Free;                //  1
  IWL_TRANS_START_HARDWARE         StartHardware;       //  2
  IWL_TRANS_START_FIRMWARE         StartFirmware;       //  3
  IWL_TRANS_FIRMWARE_ALIVE         FirmwareAlive;       //  4
  IWL_TRANS_SEND_COMMAND           SendCommand;         //  5
  IWL_TRANS_TRANSMIT               Transmit;            //  6
  IWL_TRANS_RECLAIM                Reclaim;             //  7
  IWL_TRANS_VOID                   StopDevice;          //  8
  IWL_TRANS_WRITE8                 Write8;              //  9
  IWL_TRANS_ENABLE_TX_QUEUE        EnableTxQueue;       // 10
  IWL_TRANS_DISABLE_TX_QUEUE       DisableTxQueue;      // 11
  IWL_TRANS_WRITE32                Write32;             // 12
  IWL_TRANS_READ32                 Read32;              // 13
  IWL_TRANS_READ32                 ReadPeriphery;       // 14
  IWL_TRANS_WRITE32                WritePeriphery;      // 15
  IWL_TRANS_MEMORY                 ReadMemory;          // 16
  IWL_TRANS_MEMORY                 WriteMemory;         // 17
  IWL_TRANS_CONFIGURE              Configure;           // 18
  IWL_TRANS_GRAB_NIC_ACCESS        GrabNicAccess;       // 19
  IWL_TRANS_VOID                   ReleaseNicAccess;    // 20
  IWL_TRANS_SET_BITS_MASK          SetBitsMask;         // 21
  IWL_TRANS_MAP_DMA                MapDma;              // 22
  IWL_TRANS_UNMAP_DMA              UnmapDma;            // 23
  IWL_TRANS_VOID                   ServiceInterrupts;   // 24
  IWL_RATE_SCALE_INIT_STATION      RateScaleInitStation;     // 25
  IWL_RATE_SCALE_GET_STATION_AREA  RateScaleGetStationArea;  // 26
  IWL_RATE_SCALE_TX_STATUS         RateScaleTxStatus;        // 27
  IWL_TRANS_REFERENCE              TakeReference;       // 28, NULL
  VOID                             *Reserved;           // 29, NULL
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (IWL_TRANSPORT_PROTOCOL) == 30 * 8, "IWL_TRANSPORT_PROTOCOL has 30 slots");
STATIC_ASSERT (OFFSET_OF (IWL_TRANSPORT_PROTOCOL, StopDevice) == 8 * 8, "slot 8");
STATIC_ASSERT (OFFSET_OF (IWL_TRANSPORT_PROTOCOL, Configure) == 18 * 8, "slot 18");
STATIC_ASSERT (OFFSET_OF (IWL_TRANSPORT_PROTOCOL, ServiceInterrupts) == 24 * 8, "slot 24");
STATIC_ASSERT (OFFSET_OF (IWL_TRANSPORT_PROTOCOL, RateScaleTxStatus) == 27 * 8, "slot 27");
STATIC_ASSERT (OFFSET_OF (IWL_TRANSPORT_PROTOCOL, TakeReference) == 28 * 8, "slot 28");
STATIC_ASSERT (sizeof (IWL_TRANS_LINK_RECORD) == 32, "link record");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_LINK_RECORD, PciIo) == 8, "link PCI I/O");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_LINK_RECORD, Config) == 16, "link configuration");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_LINK_RECORD, Status) == 24, "link status");
STATIC_ASSERT (sizeof (IWL_RATE_SCALE_CONTEXT) == 16, "rate-scaling context");
STATIC_ASSERT (sizeof (IWL_RATE_SCALE_TX_REPORT) == 8, "transmit report");
STATIC_ASSERT (sizeof (IWL_TRANS_RECORD) == 40, "transport record");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_RECORD, State) == 16, "transport state");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_RECORD, Link) == 32, "transport link");
STATIC_ASSERT (OFFSET_OF (IWL_DEVICE_CONFIG, DeviceFamily) == 12, "device family");
STATIC_ASSERT (OFFSET_OF (IWL_DEVICE_CONFIG, NvmVersion) == 20, "NVM version");
STATIC_ASSERT (OFFSET_OF (IWL_DEVICE_CONFIG, BaseParams) == 24, "base parameters");
STATIC_ASSERT (OFFSET_OF (IWL_DEVICE_CONFIG, HtParams) == 32, "HT parameters");
STATIC_ASSERT (OFFSET_OF (IWL_DEVICE_CONFIG, NvmHwSection) == 40, "NVM section");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_CONFIG_RECORD, CommandQueue) == 8, "command queue");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_CONFIG_RECORD, CommandFifo) == 9, "command FIFO");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_CONFIG_RECORD, NoReclaimCommands) == 16, "no-reclaim list");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_CONFIG_RECORD, NoReclaimCount) == 24, "no-reclaim length");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_CONFIG_RECORD, ByteCountInDwords) == 32, "byte count in dwords");
STATIC_ASSERT (OFFSET_OF (IWL_TRANS_CONFIG_RECORD, CommandNames) == 40, "command names");
STATIC_ASSERT (OFFSET_OF (IWL_HOST_COMMAND_RECORD, Response) == 16, "response buffer");
STATIC_ASSERT (OFFSET_OF (IWL_HOST_COMMAND_RECORD, HandlerStatus) == 24, "handler status");
STATIC_ASSERT (OFFSET_OF (IWL_HOST_COMMAND_RECORD, Flags) == 28, "command flags");
STATIC_ASSERT (OFFSET_OF (IWL_HOST_COMMAND_RECORD, Length) == 32, "chunk lengths");
STATIC_ASSERT (OFFSET_OF (IWL_HOST_COMMAND_RECORD, DataFlags) == 36, "chunk flags");
STATIC_ASSERT (OFFSET_OF (IWL_HOST_COMMAND_RECORD, Id) == 38, "command id");
STATIC_ASSERT (sizeof (IWL_FW_SECTION) == 16, "firmware section");
STATIC_ASSERT (OFFSET_OF (IWL_FW_IMAGE, IsSecure) == 256, "secure flag after the 16 sections");
STATIC_ASSERT (OFFSET_OF (IWL_TX_FRAME_RECORD, Length) == 8, "frame length");
STATIC_ASSERT (OFFSET_OF (IWL_TX_FRAME_RECORD, TxInfo) == 12, "frame transmit information");
#endif
STATIC_ASSERT (sizeof (IWL_COMMAND_HEADER) == 4, "command header");
STATIC_ASSERT (sizeof (IWL_BASE_PARAMS) == 8, "base parameters");
STATIC_ASSERT (sizeof (IWL_HT_PARAMS) == 4, "HT parameters");

#endif
