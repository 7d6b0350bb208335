/** @file
  Private definitions of the network connection manager: module state,
  firmware file names and the prototypes shared by its source files.

  One source file per group of operations: the driver file (entry point,
  protocol table, module state), driver volumes and raw sections, storage
  devices, and the connect, IPv4 and gateway operations.
**/
#ifndef NETWORK_CONNECT_IMPL_H_
#define NETWORK_CONNECT_IMPL_H_

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/FirmwareSupportLib.h>
#include <Protocol/NetworkConnect.h>
#include <Protocol/RecoveryUi.h>
#include <Protocol/StorageService.h>

//
// Firmware files of network drivers stored as embedded firmware volumes.
//
#define PREBOOT_NETWORK_DRIVERS_FILE_GUID \
  { 0x33303CDD, 0xAE0B, 0x4C0E, { 0xA3, 0xF5, 0x1D, 0x54, 0xF1, 0x1B, 0xDA, 0xB9 } }
#define WLAN_DRIVERS_FILE_GUID \
  { 0x14D552D1, 0xA15E, 0x4F91, { 0x9D, 0x1A, 0xE6, 0x5E, 0x53, 0x19, 0x6E, 0x98 } }
#define WLAN_FALLBACK_DRIVERS_FILE_GUID \
  { 0x23FE349D, 0x487E, 0x46F2, { 0xAA, 0xC7, 0x02, 0xDC, 0x37, 0x21, 0x5B, 0xB8 } }
#define WLAN_CONNECT_DRIVERS_FILE_GUID \
  { 0x16F4EEC6, 0x0BC3, 0x42AF, { 0x8F, 0x0A, 0x0D, 0xFF, 0xA7, 0x7F, 0x1C, 0xA7 } }

inline EFI_GUID gPrebootNetworkDriversFileGuid = PREBOOT_NETWORK_DRIVERS_FILE_GUID;
inline EFI_GUID gWlanDriversFileGuid           = WLAN_DRIVERS_FILE_GUID;
inline EFI_GUID gWlanFallbackDriversFileGuid   = WLAN_FALLBACK_DRIVERS_FILE_GUID;
inline EFI_GUID gWlanConnectDriversFileGuid    = WLAN_CONNECT_DRIVERS_FILE_GUID;

#define NETWORK_CONNECT_STATE_SIGNATURE  SIGNATURE_32 ('N', 'C', 'O', 'N')

//
// The module's one instance of state.  Operations take no This pointer, so
// they reach it as gNetConnect.
//
typedef struct {
  UINT32                    Signature;
  RECOVERY_UI_PROTOCOL      *RecoveryUi;             // located at entry, again when unset
  UINT8                     ConnectionType;          // NETWORK_CONNECTION_*
  EFI_HANDLE                Ipv4Interface;           // IPv4 service binding with link
  IP_CONFIG_RECORD          *IpConfig;               // NULL before the first ConfigureIp
  UINT8                     PreBootDriversPending;   // 1 until the pre-boot drivers ran
  EFI_HANDLE                IsoDiskHandle;           // the named block device
  STORAGE_DISK_RECORD       *IsoDiskRecord;
  NETWORK_CONNECT_PROTOCOL  Protocol;
  RECOVERY_STORAGE_RECORD   StorageRecord;
} NETWORK_CONNECT_STATE;

extern NETWORK_CONNECT_STATE  gNetConnect;

/** Locates RECOVERY_UI_PROTOCOL when it is not yet known. */
EFI_STATUS NetConnectLocateUi (VOID);

//
// Slots of NETWORK_CONNECT_PROTOCOL.
//
EFI_STATUS        EFIAPI Connect (IN UINTN Mode);
EFI_STATUS        EFIAPI FinishWlan (IN UINT8 Flag);
EFI_STATUS        EFIAPI LoadPreBootDrivers (VOID);
EFI_STATUS        EFIAPI CheckLink (VOID);
EFI_STATUS        EFIAPI ConfigureIp (VOID);
EFI_STATUS        EFIAPI GetIpStrings (OUT CHAR8 *Buffer);
IP_CONFIG_RECORD *EFIAPI GetIpConfig (VOID);
EFI_STATUS        EFIAPI RunDownloadService (VOID);
EFI_STATUS        EFIAPI ReadRawSection (IN EFI_GUID *FileName, IN OUT VOID **Buffer, IN OUT UINTN *Size);
EFI_STATUS        EFIAPI CreateRamDisk (IN OUT RAM_DISK_REQUEST *Request);
EFI_STATUS        EFIAPI ReleaseRamDisk (IN RAM_DISK_REQUEST *Request);
EFI_STATUS        EFIAPI CreateIsoDisk (IN OUT RAM_DISK_REQUEST *Request);
EFI_STATUS        EFIAPI RemoveIsoDisk (VOID);

//
// Driver volumes (NetworkConnectVolumes.cpp).
//

/**
  Finds File in the firmware volumes, hands its embedded volume (the first
  one, or all when AllVolumes) to the DXE dispatcher and connects the new
  drivers.
**/
EFI_STATUS LoadFirmwareFileDrivers (IN EFI_GUID *File, IN BOOLEAN AllVolumes);

/**
  Registers the firmware volumes that lie back to back in a section with the
  DXE dispatcher, dispatches their drivers and connects every handle.  Every
  step is checked against the bytes left in the section.
**/
EFI_STATUS ProcessEmbeddedVolumes (IN VOID *Section, IN UINTN SectionSize, IN BOOLEAN AllVolumes);

//
// Connect flow, IPv4 configuration and gateway check: their internal
// prototypes follow here.
//
#include "NetworkConnectNet.h"

#endif
