/** @file
  NETWORK_CONNECT_PROTOCOL: the connection manager's interface, and the
  records it shares with the recovery application: RECOVERY_STORAGE_RECORD,
  IP_CONFIG_RECORD, IP_ADDRESS_STRINGS and RAM_DISK_REQUEST.

  None of the operations takes a This pointer.
**/
#ifndef PROTOCOL_NETWORK_CONNECT_H_
#define PROTOCOL_NETWORK_CONNECT_H_

#include <Uefi.h>

#define NETWORK_CONNECT_PROTOCOL_GUID \
  { 0x2701E712, 0xFD69, 0x475B, { 0xBD, 0x78, 0x37, 0xB9, 0x0D, 0x27, 0x2C, 0x20 } }
#define RECOVERY_STORAGE_RECORD_GUID \
  { 0xE0D26CC8, 0xB160, 0x484C, { 0xBE, 0x91, 0x11, 0x82, 0x6E, 0x6D, 0x65, 0x39 } }

inline EFI_GUID gNetworkConnectProtocolGuid = NETWORK_CONNECT_PROTOCOL_GUID;
inline EFI_GUID gRecoveryStorageRecordGuid  = RECOVERY_STORAGE_RECORD_GUID;

//
// Connection types (first argument of every ReportStage of the connection
// manager).
//
#define NETWORK_CONNECTION_NONE      0
#define NETWORK_CONNECTION_WIRED     1
#define NETWORK_CONNECTION_WIRELESS  2

//
// Connect modes.
//
#define NETWORK_CONNECT_MODE_WIRED        1
#define NETWORK_CONNECT_MODE_WIRELESS     2
#define NETWORK_CONNECT_MODE_WIRED_FIRST  3

//
// The IPv4 configuration of the connection (84 bytes).  Addresses are in
// network byte order in the first 4 bytes of each 16-byte field; the other
// 12 bytes stay zero.
//
typedef struct {
  EFI_IP_ADDRESS    StationAddress;
  EFI_IPv4_ADDRESS  SubnetMask;
  EFI_IP_ADDRESS    Gateway;
  EFI_IP_ADDRESS    DnsServer1;
  EFI_IP_ADDRESS    DnsServer2;
  EFI_IP_ADDRESS    DhcpServer;
} IP_CONFIG_RECORD;

STATIC_ASSERT (sizeof (IP_CONFIG_RECORD) == 84, "IP_CONFIG_RECORD is 84 bytes");
STATIC_ASSERT (OFFSET_OF (IP_CONFIG_RECORD, SubnetMask) == 16, "");
STATIC_ASSERT (OFFSET_OF (IP_CONFIG_RECORD, Gateway) == 20, "");
STATIC_ASSERT (OFFSET_OF (IP_CONFIG_RECORD, DnsServer1) == 36, "");
STATIC_ASSERT (OFFSET_OF (IP_CONFIG_RECORD, DnsServer2) == 52, "");
STATIC_ASSERT (OFFSET_OF (IP_CONFIG_RECORD, DhcpServer) == 68, "");

//
// Dotted-decimal texts of the configuration (64 bytes), each NUL-terminated
// in its own 16-byte slot.
//
#define IP_ADDRESS_STRING_SIZE  16
typedef struct {
  CHAR8  StationAddress[IP_ADDRESS_STRING_SIZE];
  CHAR8  SubnetMask[IP_ADDRESS_STRING_SIZE];
  CHAR8  Gateway[IP_ADDRESS_STRING_SIZE];
  CHAR8  DnsServer1[IP_ADDRESS_STRING_SIZE];
} IP_ADDRESS_STRINGS;

STATIC_ASSERT (sizeof (IP_ADDRESS_STRINGS) == 64, "IP_ADDRESS_STRINGS is 64 bytes");
STATIC_ASSERT (OFFSET_OF (IP_ADDRESS_STRINGS, Gateway) == 32, "");
STATIC_ASSERT (OFFSET_OF (IP_ADDRESS_STRINGS, DnsServer1) == 48, "");

//
// A request for a RAM disk (64 bytes), passed unchanged to the storage
// service, which fills Base, Handle and MediaId.
//
#define RAM_DISK_KIND_DOWNLOAD_DISK  0
#define RAM_DISK_KIND_RAM_DISK       1

typedef struct {
  UINT32      Size;            // megabytes
  UINT32      Reserved0;
  UINT64      Base;            // physical base of the disk
  UINT32      Kind;            // RAM_DISK_KIND_*
  UINT32      Reserved1;
  EFI_HANDLE  Handle;          // block device of the disk
  UINT64      Reserved2;
  UINT8       MediaId;         // the N of "N:" paths
  UINT8       Reserved3[15];
  CHAR8       *Label;          // volume label, NULL for none
} RAM_DISK_REQUEST;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (RAM_DISK_REQUEST) == 64, "RAM_DISK_REQUEST is 64 bytes");
STATIC_ASSERT (OFFSET_OF (RAM_DISK_REQUEST, Base) == 8, "");
STATIC_ASSERT (OFFSET_OF (RAM_DISK_REQUEST, Kind) == 16, "");
STATIC_ASSERT (OFFSET_OF (RAM_DISK_REQUEST, Handle) == 24, "");
STATIC_ASSERT (OFFSET_OF (RAM_DISK_REQUEST, MediaId) == 40, "");
STATIC_ASSERT (OFFSET_OF (RAM_DISK_REQUEST, Label) == 56, "");
#endif

//
// The 32-byte record shared by the connection manager and the recovery
// application, installed as the interface of RECOVERY_STORAGE_RECORD_GUID.
//
typedef struct {
  EFI_HANDLE  StorageHandle;     // storage disk in use
  VOID        *Reserved;
  EFI_HANDLE  VolumeHandle;      // volume selected for file access
  EFI_GUID    *VolumeSignature;  // 16-byte signature of that volume
} RECOVERY_STORAGE_RECORD;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (RECOVERY_STORAGE_RECORD) == 32, "RECOVERY_STORAGE_RECORD is 32 bytes");
STATIC_ASSERT (OFFSET_OF (RECOVERY_STORAGE_RECORD, VolumeHandle) == 16, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_STORAGE_RECORD, VolumeSignature) == 24, "");
#endif

typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_CONNECT)(IN UINTN Mode);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_FINISH_WLAN)(IN UINT8 Flag);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_LOAD_PRE_BOOT_DRIVERS)(VOID);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_CHECK_LINK)(VOID);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_CONFIGURE_IP)(VOID);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_GET_IP_STRINGS)(OUT CHAR8 *Buffer);
typedef IP_CONFIG_RECORD *(EFIAPI *NETWORK_CONNECT_GET_IP_CONFIG)(VOID);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_RUN_DOWNLOAD_SERVICE)(VOID);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_READ_RAW_SECTION)(IN EFI_GUID *FileName, IN OUT VOID **Buffer, IN OUT UINTN *Size);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_CREATE_RAM_DISK)(IN OUT RAM_DISK_REQUEST *Request);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_RELEASE_RAM_DISK)(IN RAM_DISK_REQUEST *Request);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_CREATE_ISO_DISK)(IN OUT RAM_DISK_REQUEST *Request);
typedef EFI_STATUS        (EFIAPI *NETWORK_CONNECT_REMOVE_ISO_DISK)(VOID);

typedef struct {
  NETWORK_CONNECT_CONNECT                Connect;             // 0
  NETWORK_CONNECT_FINISH_WLAN            FinishWlan;          // 1
  NETWORK_CONNECT_LOAD_PRE_BOOT_DRIVERS  LoadPreBootDrivers;  // 2
  NETWORK_CONNECT_CHECK_LINK             CheckLink;           // 3
  NETWORK_CONNECT_CONFIGURE_IP           ConfigureIp;         // 4
  NETWORK_CONNECT_GET_IP_STRINGS         GetIpStrings;        // 5
  NETWORK_CONNECT_GET_IP_CONFIG          GetIpConfig;         // 6
  NETWORK_CONNECT_RUN_DOWNLOAD_SERVICE   RunDownloadService;  // 7
  NETWORK_CONNECT_READ_RAW_SECTION       ReadRawSection;      // 8
  NETWORK_CONNECT_CREATE_RAM_DISK        CreateRamDisk;       // 9
  NETWORK_CONNECT_RELEASE_RAM_DISK       ReleaseRamDisk;      // 10
  NETWORK_CONNECT_CREATE_ISO_DISK        CreateIsoDisk;       // 11
  NETWORK_CONNECT_REMOVE_ISO_DISK        RemoveIsoDisk;       // 12
} NETWORK_CONNECT_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (NETWORK_CONNECT_PROTOCOL) == 13 * 8, "NETWORK_CONNECT_PROTOCOL has 13 slots");
STATIC_ASSERT (OFFSET_OF (NETWORK_CONNECT_PROTOCOL, ReadRawSection) == 8 * 8, "");
STATIC_ASSERT (OFFSET_OF (NETWORK_CONNECT_PROTOCOL, RemoveIsoDisk) == 12 * 8, "");
#endif

#endif
