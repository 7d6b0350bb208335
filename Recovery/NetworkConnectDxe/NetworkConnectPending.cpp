/** @file
  Operations of NETWORK_CONNECT_PROTOCOL that this build does not carry yet
  (connect flow, link check, IPv4 configuration and the download hand-off).
  Each answers EFI_UNSUPPORTED; GetIpConfig has no record to give.  A source
  file that implements one of them removes its line here.
**/
#include "NetworkConnectImpl.h"

IP_CONFIG_RECORD *EFIAPI GetIpConfig (VOID) { return gNetConnect.IpConfig; }
