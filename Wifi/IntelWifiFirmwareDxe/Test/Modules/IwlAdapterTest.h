/** @file
  The test image that plays the Intel adapter for the transport's tests:
  its protocol (on the test image's handle) and the record of what the
  transport handed upward.  Shared by the image and the host tests.
**/
#ifndef IWL_ADAPTER_TEST_H_
#define IWL_ADAPTER_TEST_H_

#include <Uefi.h>
#include <Protocol/IwlTransport.h>

#define IWL_ADAPTER_TEST_PROTOCOL_GUID \
  { 0x6a1f2c0e, 0x4d7b, 0x4b61, { 0x8e, 0x35, 0x2f, 0x90, 0x1c, 0x7a, 0x55, 0x03 } }

#define IWL_TEST_MAX_PACKETS  2048
#define IWL_TEST_PACKET_BYTES 64

/// One packet the operation mode's Rx saw.
typedef struct {
  UINT8    Command;
  UINT8    PageTakenSoFar;
  UINT16   Sequence;
  UINT32   Length;             ///< bytes after the first dword
  UINT32   Offset;             ///< in its page
  UINT64   Page;
  BOOLEAN  HadDeviceCommand;
  UINT8    Bytes[IWL_TEST_PACKET_BYTES];   ///< the packet from its header on
} IWL_TEST_PACKET;

typedef struct {
  //
  // What the operation mode was told.
  //
  UINT32           PacketCount;
  IWL_TEST_PACKET  Packets[IWL_TEST_MAX_PACKETS];
  UINT32           NicErrors;
  UINT32           CommandQueueFull;
  UINT32           NicConfigs;
  UINT32           RfKillReports;
  BOOLEAN          LastRfKill;
  UINT32           Events;           ///< order of calls: 1 NicError, 2 HwRfKill, in 4-bit steps (newest low)
  //
  // How it answers.
  //
  BOOLEAN          StopOnRfKill;     ///< HwRfKill's answer when killed
  UINT8            TakePageOf;       ///< Rx keeps the page of packets with this command id (0: none)
  INT32            RxResult;
  UINT32           TakenPageCount;
  UINT64           TakenPages[64];
  //
  // The adapter's records.
  //
  IWL_TRANSPORT_PROTOCOL  *Transport;
  IWL_TRANS_LINK_RECORD   *Link;
  IWL_DEVICE_CONFIG       Config;
  IWL_BASE_PARAMS         BaseParams;
  IWL_HT_PARAMS           HtParams;
  UINT32                  TimerTicks;
} IWL_ADAPTER_TEST_STATE;

typedef struct {
  /// Opens the controller's PCI I/O, starts the memory services there,
  /// installs the operation mode on it, makes the link record (family
  /// Family), and runs the transport's Initialize and Configure.
  EFI_STATUS (EFIAPI *Bind)(IN EFI_HANDLE Controller, IN UINT32 Family, IN UINT32 DeviceId);
  /// Creates (TRUE) or closes (FALSE) the 10 ms TPL_NOTIFY timer that runs
  /// ServiceInterrupts.
  EFI_STATUS (EFIAPI *RunTimer)(IN BOOLEAN On);
  /// StopDevice, Free, the private record and the link record go; the
  /// page pool is given back.
  VOID       (EFIAPI *Unbind)(VOID);
  /// Returns a page the operation mode kept to the pool.
  VOID       (EFIAPI *ReturnTakenPages)(VOID);
  /// Pool pages handed out and not given back.
  UINT64     (EFIAPI *PagesOut)(VOID);
  /// Blocks of the page pool (each has one pool allocation for its record).
  UINTN      (EFIAPI *PagePoolBlocks)(VOID);
  IWL_ADAPTER_TEST_STATE  *State;
} IWL_ADAPTER_TEST_PROTOCOL;

#endif
