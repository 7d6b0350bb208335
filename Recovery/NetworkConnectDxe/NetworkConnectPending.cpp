/** @file
  Operations of NETWORK_CONNECT_PROTOCOL that this build does not carry yet
  (connect flow, link check, IPv4 configuration and the download hand-off).
  Each answers EFI_UNSUPPORTED; GetIpConfig has no record to give.  A source
  file that implements one of them removes its line here.
**/
#include "NetworkConnectImpl.h"

EFI_STATUS EFIAPI Connect (IN UINTN Mode) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FinishWlan (IN UINT8 Flag) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CheckLink (VOID) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConfigureIp (VOID) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetIpStrings (OUT CHAR8 *Buffer) { return EFI_UNSUPPORTED; }
IP_CONFIG_RECORD *EFIAPI GetIpConfig (VOID) { return gNetConnect.IpConfig; }
EFI_STATUS EFIAPI RunDownloadService (VOID) { return EFI_UNSUPPORTED; }
