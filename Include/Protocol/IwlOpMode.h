/** @file
  IWL_OP_MODE_PROTOCOL: the Intel adapter's operation mode, as the Intel
  transport module calls it.  Everything the transport hands upward (a
  firmware packet, a radio-kill change, a fatal error, the moment to program
  the hardware interface configuration, a new rate table) goes through this
  table.  The adapter installs it on its PCI controller handle.

  Also here: the receive-packet record the transport fills for each packet
  and the firmware packet header both sides read.
**/
#ifndef PROTOCOL_IWL_OP_MODE_H_
#define PROTOCOL_IWL_OP_MODE_H_

#include <Uefi.h>

#define IWL_OP_MODE_PROTOCOL_GUID \
  { 0x78AD7A04, 0xEDE3, 0x4CA2, { 0xB7, 0x44, 0x8F, 0xEC, 0x9E, 0x49, 0x58, 0x44 } }
inline EFI_GUID gIwlOpModeProtocolGuid = IWL_OP_MODE_PROTOCOL_GUID;

typedef struct _IWL_OP_MODE_PROTOCOL  IWL_OP_MODE_PROTOCOL;
typedef struct _IWL_TRANS_RECORD      IWL_TRANS_RECORD;
typedef struct _IWL_DEVICE_CONFIG     IWL_DEVICE_CONFIG;

/// The operation mode of one adapter: the table the transport calls
/// through, and the operation mode's private record.
typedef struct {
  IWL_OP_MODE_PROTOCOL  *Ops;
  VOID                  *Mvm;
} IWL_OP_MODE_RECORD;

/// One firmware packet in a receive page, filled by the transport.
typedef struct {
  VOID    *Page;        ///< start of the 4 KiB receive page
  UINT32  Offset;       ///< byte offset of the packet in the page
  UINT8   PageTaken;    ///< set by a receiver that keeps the page
  UINT8   Reserved[3];
  UINT32  SizeOrder;    ///< receive-buffer size order (0 = 4 KiB)
  UINT32  PageSize;     ///< receive-buffer size in bytes
} IWL_RX_PACKET_RECORD;

/// Header of a firmware packet in a receive page.
typedef struct {
  UINT32  LengthAndFlags;  ///< bits 0-13: bytes after this dword
  UINT8   Command;
  UINT8   Flags;           ///< bit 6: command failed
  UINT16  Sequence;        ///< bit 15: not an answer; bits 8-12 queue; bits 0-7 index
} IWL_RX_PACKET_HEADER;

#define IWL_RX_PACKET_LENGTH_MASK       0x3FFF
#define IWL_RX_PACKET_NOT_AN_ANSWER     BIT15
#define IWL_RX_PACKET_NOT_AN_ANSWER_BIT 0x8000
#define IWL_RX_PACKET_END_OF_PAGE       0x55550000u
#define IWL_RX_PACKET_FLAG_FAILED       BIT6

typedef IWL_OP_MODE_RECORD *(EFIAPI *IWL_OP_MODE_START)(
  IN IWL_TRANS_RECORD   *Trans,
  IN IWL_DEVICE_CONFIG  *Config,
  IN VOID               *FirmwareImages
  );

/// Slots without effect (stop, queue full and not full, command queue full).
typedef VOID (EFIAPI *IWL_OP_MODE_NOP)(
  IN IWL_OP_MODE_RECORD  *OpMode
  );

typedef INT32 (EFIAPI *IWL_OP_MODE_RX)(
  IN IWL_OP_MODE_RECORD    *OpMode,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand,
  IN BOOLEAN               PageTakenSoFar
  );

/// TRUE tells the transport to stop the device.
typedef BOOLEAN (EFIAPI *IWL_OP_MODE_HW_RF_KILL)(
  IN IWL_OP_MODE_RECORD  *OpMode,
  IN BOOLEAN             Killed
  );

typedef EFI_STATUS (EFIAPI *IWL_OP_MODE_NIC_ERROR)(
  IN IWL_OP_MODE_RECORD  *OpMode
  );

typedef VOID (EFIAPI *IWL_OP_MODE_NIC_CONFIG)(
  IN IWL_OP_MODE_RECORD  *OpMode
  );

typedef IWL_OP_MODE_RECORD *(EFIAPI *IWL_OP_MODE_GET)(
  VOID
  );

typedef EFI_STATUS (EFIAPI *IWL_OP_MODE_QUEUE_LQ_COMMAND)(
  IN VOID  *LqCommand,
  IN VOID  *StationArea
  );

struct _IWL_OP_MODE_PROTOCOL {
  IWL_OP_MODE_START             Start;
  IWL_OP_MODE_NOP               Stop;
  IWL_OP_MODE_RX                Rx;
  IWL_OP_MODE_NOP               QueueFull;
  IWL_OP_MODE_NOP               QueueNotFull;
  IWL_OP_MODE_HW_RF_KILL        HwRfKill;
  IWL_OP_MODE_NIC_ERROR         NicError;
  IWL_OP_MODE_NOP               CommandQueueFull;
  IWL_OP_MODE_NIC_CONFIG        NicConfig;
  IWL_OP_MODE_GET               GetOpMode;
  IWL_OP_MODE_QUEUE_LQ_COMMAND  QueueLqCommand;
};

STATIC_ASSERT (sizeof (IWL_RX_PACKET_HEADER) == 8, "firmware packet header");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PACKET_HEADER, Command) == 4, "packet command id");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PACKET_HEADER, Sequence) == 6, "packet sequence");

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (IWL_OP_MODE_PROTOCOL) == 11 * 8, "IWL_OP_MODE_PROTOCOL has 11 slots");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, Rx) == 2 * 8, "slot 2");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, HwRfKill) == 5 * 8, "slot 5");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, NicError) == 6 * 8, "slot 6");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, CommandQueueFull) == 7 * 8, "slot 7");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, NicConfig) == 8 * 8, "slot 8");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, GetOpMode) == 9 * 8, "slot 9");
STATIC_ASSERT (OFFSET_OF (IWL_OP_MODE_PROTOCOL, QueueLqCommand) == 10 * 8, "slot 10");
STATIC_ASSERT (sizeof (IWL_OP_MODE_RECORD) == 16, "operation-mode record");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PACKET_RECORD, Offset) == 8, "packet offset");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PACKET_RECORD, PageTaken) == 12, "page-taken flag");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PACKET_RECORD, SizeOrder) == 16, "size order");
STATIC_ASSERT (OFFSET_OF (IWL_RX_PACKET_RECORD, PageSize) == 20, "page size");
STATIC_ASSERT (sizeof (IWL_RX_PACKET_RECORD) == 24, "receive-packet record");
#endif

#endif
