/** @file
  IntelWifiFirmwareDxe: the Intel chip's PCIe transport and firmware file.
  The module's private record (one per device, from the Wi-Fi driver's
  tagged allocator), its module globals and every internal prototype.
**/
#ifndef INTEL_WIFI_FIRMWARE_DXE_IMPL_H_
#define INTEL_WIFI_FIRMWARE_DXE_IMPL_H_

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/IwlFirmware.h>
#include <Protocol/IwlOpMode.h>
#include <Protocol/IwlTransport.h>
#include <Protocol/WifiMemory.h>

// Marks a record as this module's own; IwlInitialize writes it and IWL_PCIE_FROM_LINK tests it.
#define IWL_PCIE_SIGNATURE  SIGNATURE_32 ('i', 'w', 'l', 'p')

#define IWL_PAGE_SIZE            4096
// Must stay a power of two, as entries are found by masking the ring index with the count minus
// one.
#define IWL_COMMAND_QUEUE_SLOTS  32       ///< entries of the command queue
// Four bytes more than IWL_PAGE_SIZE, so such a buffer does not fit in one pool page.
#define IWL_COMMAND_BUFFER_SIZE  4100     ///< header and copied part of one host command
// With all 256 slots filled, 64 buffers remain for the free and used lists. Change it together
// with IWL_RX_RING_SIZE.
#define IWL_RX_BUFFER_COUNT      320      ///< 256 ring slots and 64 spare
#define IWL_RX_RING_SIZE         256
#define IWL_SCRATCH_SIZE         16
// 8 pages of 4096 bytes are 32768 bytes, room for 256 descriptors of 128 bytes.
#define IWL_TFD_RING_PAGES       8

//
// Transmit command as the firmware reads it (offsets in the device command,
// behind its 4-byte header).
//
#define IWL_TX_CMD_LENGTH          4
// The offsets count from the start of the device command, header included, which is why the
// length, the first field behind the header, is at 4.
#define IWL_TX_CMD_STATION         20
#define IWL_TX_CMD_SECURITY        21
// A 64-bit device address does not fit a 32-bit field, so it is split between offsets 48 and 52.
#define IWL_TX_CMD_SCRATCH_LOW     48
#define IWL_TX_CMD_SCRATCH_HIGH    52
// The header's length varies, so what follows has no fixed offset: a 24-byte header ends at 60 +
// 24 = 84.
#define IWL_TX_CMD_HEADER          60     ///< the frame's 802.11 header, behind the fixed part

/// One transfer buffer of an entry: a pool page and its mapping.
typedef struct {
  // Page is the address the processor uses, held as a number; Device is the one the chip uses. The
  // two need not be equal.
  UINT64  Page;
  UINT64  Device;
  // The token IwlMapDma hands out and IwlUnmapDma needs. Unmap before giving the page back, or the
  // device could still reach memory with a new owner.
  VOID    *Mapping;
} IWL_TX_BUFFER;

// The driver's own notes on one descriptor, which the hardware never reads. The same type serves
// frames and host commands.
typedef struct {
  UINT8                    *DeviceCommand;
  // Stored in the entry itself, so it does not depend on the lifetime of the caller's frame
  // record.
  UINT8                    FrameInfo[IWL_TX_FRAME_INFO_SIZE];
  VOID                     *Duplicate;
  IWL_HOST_COMMAND_RECORD  *Command;
  UINT32                   Flags;
  // How many elements of Buffers are in use, at most IWL_TFD_MAX_TBS.
  UINT32                   BufferCount;
  IWL_TX_BUFFER            Buffers[IWL_TFD_MAX_TBS];
} IWL_TX_ENTRY;

// One transmit ring: descriptors shared with the device, and beside them the entries that only the
// driver sees. The two can differ in length.
typedef struct {
  UINT32        RingSize;
  // Write and Read are ring indexes; they must be masked before they select an entry.
  UINT32        Write;
  UINT32        Read;
  IWL_TFD       *Tfds;
  UINT64        TfdDevice;
  VOID          *TfdMapping;
  UINT32        Window;
  UINT32        Id;
  UINT32        LowMark;
  UINT32        HighMark;
  UINT8         *Scratch;
  UINT64        ScratchDevice;
  VOID          *ScratchMapping;
  // With 32 entries, ring index 37 uses entry 37 AND 31 = 5, the same as ring index 5. So no more
  // than EntryCount descriptors may be outstanding, or two would share an entry.
  IWL_TX_ENTRY  *Entries;
  UINT32        EntryCount;          ///< 32 or 256: entries are indexed by ring index AND (count - 1)
  BOOLEAN       KickPending;
  BOOLEAN       Active;
  BOOLEAN       Aggregation;
} IWL_TX_QUEUE;

// One receive buffer. The record stays in place for the life of the device while the page behind
// it can be replaced.
typedef struct {
  UINT64      Page;            ///< 0: the buffer has no page
  UINT64      Device;
  VOID        *Mapping;
  // There is a single link, so a buffer can be in RxFree or in RxUsed but not in both; take it out
  // of one before inserting it into the other.
  LIST_ENTRY  Link;
} IWL_RX_BUFFER;

// All state of one device. IwlInitialize creates it and makes Link and Link->Pcie refer to each
// other. It must not be moved or copied, since its list heads and embedded buffers are linked by
// address.
typedef struct {
  UINT32                 Signature;
  IWL_TRANS_LINK_RECORD  *Link;

  //
  // From Configure.
  //
  UINT8                  CommandQueue;
  UINT8                  CommandFifo;
  // Only the first NoReclaimCount values are valid; the rest may be left from an earlier
  // configuration.
  UINT8                  NoReclaim[IWL_MAX_NO_RECLAIM_COMMANDS];
  UINT32                 NoReclaimCount;
  BOOLEAN                ByteCountInDwords;
  // IwlConfigure sets this to 0 whatever the configuration says.
  UINT32                 RxBufferOrder;

  //
  // Transmit.
  //
  IWL_TX_QUEUE           *Queues;
  UINT32                 QueueCount;
  // Queue n is bit n, so queue 9 is 0x200, and 32 bits limit the queue numbers to 0 through 31.
  UINT32                 QueuesUsed;        ///< bitmap of queues EnableTxQueue set up
  IWL_BC_TABLE           *ByteCounts;
  UINT64                 ByteCountsDevice;
  VOID                   *ByteCountsMapping;
  // UEFI needs the page count again when pages are freed, so it is kept with the address.
  UINTN                  ByteCountsPages;
  VOID                   *KeepWarm;
  UINT64                 KeepWarmDevice;
  VOID                   *KeepWarmMapping;
  UINT32                 SchedulerBase;
  BOOLEAN                HeldAwake;         ///< command-queue entries outstanding
  BOOLEAN                ChunkWritten;

  //
  // Receive.
  //
  BOOLEAN                RxAllocated;
  UINT64                 RxRingPage;
  UINT64                 RxRingDevice;
  VOID                   *RxRingMapping;
  UINT64                 RxStatusPage;
  UINT64                 RxStatusDevice;
  VOID                   *RxStatusMapping;
  UINT32                 RxRead;
  UINT32                 RxWrite;
  UINT32                 RxWriteTold;
  // An EDK2 list stores no length, so the count is kept beside RxFree and must change with each
  // insertion and removal.
  UINT32                 RxFreeCount;
  LIST_ENTRY             RxFree;            ///< buffers with a fresh page
  LIST_ENTRY             RxUsed;            ///< buffers without a page
  // Points at elements of RxBuffers and owns nothing itself.
  IWL_RX_BUFFER          *RxSlots[IWL_RX_RING_SIZE];
  BOOLEAN                RxKickPending;
  // Part of the record, so the buffer descriptions need no allocation of their own; only their
  // pages come and go.
  IWL_RX_BUFFER          RxBuffers[IWL_RX_BUFFER_COUNT];

  //
  // Interrupts.
  //
  UINT32                 InterruptMask;
  // One counter for each bit of a 32-bit interrupt cause.
  UINT64                 InterruptCounts[32];
  UINT64                 UnhandledInterrupts;
} IWL_PCIE;

// Gives NULL for a NULL link, a link without a record or a record with another signature, so
// callers need just one test. The argument is evaluated up to four times and must have no side
// effects.
#define IWL_PCIE_FROM_LINK(Link) \
  ((((Link) != NULL) && ((Link)->Pcie != NULL) && (((IWL_PCIE *)(Link)->Pcie)->Signature == IWL_PCIE_SIGNATURE)) \
   ? (IWL_PCIE *)(Link)->Pcie : (IWL_PCIE *)NULL)

//
// Module globals.
//
extern EFI_HANDLE              gIwlImageHandle;
extern EFI_SYSTEM_TABLE        *gIwlSystemTable;
// IwlInitialize has IwlFindMemory look this up before its first allocation.
extern WIFI_MEMORY_PROTOCOL    *gIwlMemory;
// Shared by the whole module, not kept per link; IwlFreeDevice clears it.
extern IWL_OP_MODE_RECORD      *gIwlOpMode;
extern IWL_TRANS_LINK_RECORD   *gIwlLastLink;
extern IWL_TRANSPORT_PROTOCOL  gIwlTransportProtocol;
extern IWL_FIRMWARE_PROTOCOL   gIwlFirmwareProtocol;
// The length is part of the declaration because IwlFirmwareGetSize and IwlFirmwareGetImage apply
// sizeof to it. It must equal the length of the definition.
extern CONST UINT8             gIwl8265FirmwareFile[1208096];

//
// Memory and the way to the operation mode (IwlMemory.cpp).
//
EFI_STATUS IwlFindMemory (IN IWL_TRANS_LINK_RECORD *Link);
// Pages are handled as 64-bit numbers, not pointers, so a caller casts before touching the memory.
EFI_STATUS IwlAllocatePage (OUT UINT64 *Address);
VOID       IwlFreePage (IN UINT64 Address);
VOID      *IwlAllocate (IN UINTN Size, IN CONST CHAR8 *Caller);
VOID       IwlFree (IN VOID *Buffer, IN CONST CHAR8 *Caller, IN UINTN Line);
IWL_OP_MODE_RECORD *IwlGetOpMode (VOID);
EFI_STATUS IwlQueueLqCommand (IN VOID *LqCommand, IN VOID *StationArea);

//
// Register access, NIC access and DMA (IwlTransport.cpp, IwlDeviceStart.cpp).
//
VOID    EFIAPI IwlWrite8 (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT8 Value);
VOID    EFIAPI IwlWrite32 (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Value);
UINT32  EFIAPI IwlRead32 (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset);
UINT32  EFIAPI IwlReadPeriphery (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address);
VOID    EFIAPI IwlWritePeriphery (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address, IN UINT32 Value);
// The length is in 32-bit units, not bytes: 3 means a buffer of 12 bytes.
INT32   EFIAPI IwlReadMemory (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address, IN OUT UINT32 *Buffer, IN UINTN Dwords);
INT32   EFIAPI IwlWriteMemory (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address, IN OUT UINT32 *Buffer, IN UINTN Dwords);
VOID    EFIAPI IwlSetBitsMask (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Mask, IN UINT32 Value);
INT32   EFIAPI IwlMapDma (IN IWL_TRANS_LINK_RECORD *Link, IN VOID *Host, IN UINT32 Bytes, IN UINT32 Kind, OUT UINT64 *Device, OUT VOID **Mapping);
INT32   EFIAPI IwlUnmapDma (IN IWL_TRANS_LINK_RECORD *Link, IN VOID *Mapping);
// The result tells whether access was obtained; each successful grab needs its
// IwlReleaseNicAccess.
BOOLEAN EFIAPI IwlGrabNicAccess (IN IWL_TRANS_LINK_RECORD *Link, IN BOOLEAN Silent);
VOID    EFIAPI IwlReleaseNicAccess (IN IWL_TRANS_LINK_RECORD *Link);
// Helpers without EFIAPI are called inside the module only. Whatever goes into
// gIwlTransportProtocol needs EFIAPI, since other drivers call it with the UEFI convention.
VOID    IwlSetBit (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Bits);
VOID    IwlClearBit (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Bits);
VOID    IwlWriteLocked (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Value);
UINT32  IwlReadLocked (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset);
UINT32  IwlReadPeripheryLocked (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address);
VOID    IwlWritePeripheryLocked (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address, IN UINT32 Value);
VOID    IwlSetPeripheryBits (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Address, IN UINT32 Bits);
INT32   IwlPoll (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Offset, IN UINT32 Value, IN UINT32 Mask, IN UINT32 TimeoutUs);
VOID    IwlForceFirmwareInterrupt (IN IWL_TRANS_LINK_RECORD *Link);

//
// Device and firmware start (IwlDeviceStart.cpp).
//
INT32 EFIAPI IwlStartHardware (IN IWL_TRANS_LINK_RECORD *Link);
INT32 EFIAPI IwlStartFirmware (IN IWL_TRANS_LINK_RECORD *Link, IN CONST IWL_FW_SECTION *Sections, IN BOOLEAN RunInRfKill);
VOID  EFIAPI IwlFirmwareAlive (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 SchedulerAddress);
VOID  EFIAPI IwlStopDevice (IN IWL_TRANS_LINK_RECORD *Link);
VOID  IwlReportRadio (IN IWL_TRANS_LINK_RECORD *Link, IN BOOLEAN Killed);

//
// Transmit queues and host commands (IwlTxQueue.cpp).
//
INT32 IwlTxInit (IN IWL_TRANS_LINK_RECORD *Link);
VOID  IwlTxStart (IN IWL_TRANS_LINK_RECORD *Link);
VOID  IwlTxStop (IN IWL_TRANS_LINK_RECORD *Link);
// IwlFreeDevice calls this before IwlRxFree, and only for a link with a valid record.
VOID  IwlTxFree (IN IWL_TRANS_LINK_RECORD *Link);
VOID  EFIAPI IwlEnableTxQueue (IN IWL_TRANS_LINK_RECORD *Link, IN UINT32 Queue, IN UINT32 Fifo, IN INT64 StationId, IN UINT32 Tid, IN UINT32 FrameLimit, IN UINT16 Sequence);
VOID  EFIAPI IwlDisableTxQueue (IN IWL_TRANS_LINK_RECORD *Link, IN INT32 Queue);
INT32 EFIAPI IwlTransmit (IN IWL_TRANS_LINK_RECORD *Link, IN IWL_TX_FRAME_RECORD *Frame, IN VOID *DeviceCommand, IN UINTN Queue);
VOID  EFIAPI IwlReclaim (IN IWL_TRANS_LINK_RECORD *Link, IN INT32 Queue, IN INT32 Sequence, OUT VOID *FrameInfo);
INT32 EFIAPI IwlSendCommand (IN IWL_TRANS_LINK_RECORD *Link, IN IWL_HOST_COMMAND_RECORD *Command);
VOID  IwlCommandComplete (IN IWL_TRANS_LINK_RECORD *Link, IN CONST IWL_RX_PACKET_HEADER *Packet, IN UINT32 PacketBytes, IN INT32 Status);
IWL_TX_ENTRY *IwlCommandEntry (IN IWL_PCIE *Pcie, IN UINT32 RingIndex);

//
// Receive ring and interrupt service (IwlRx.cpp).
//
INT32 IwlRxAllocate (IN IWL_TRANS_LINK_RECORD *Link);
INT32 IwlRxInit (IN IWL_TRANS_LINK_RECORD *Link);
VOID  IwlRxFree (IN IWL_TRANS_LINK_RECORD *Link);
VOID  IwlRxHandle (IN IWL_TRANS_LINK_RECORD *Link);
VOID  IwlEnableInterrupts (IN IWL_TRANS_LINK_RECORD *Link);
VOID  EFIAPI IwlServiceInterrupts (IN IWL_TRANS_LINK_RECORD *Link);

//
// Rate scaling slots (IwlRateScale.cpp).
//
VOID  EFIAPI IwlRateScaleInitStation (IN VOID *Context, IN VOID *Station, IN UINT32 Band, IN BOOLEAN Initial);
VOID *EFIAPI IwlRateScaleGetStationArea (IN VOID *Station);
// The parameters are untyped, so the compiler does not notice swapped arguments; keep their order
// in step with the callers.
VOID  EFIAPI IwlRateScaleTxStatus (IN VOID *Context, IN VOID *TidInfo, IN VOID *StationArea, IN VOID *TxReport);

#endif
