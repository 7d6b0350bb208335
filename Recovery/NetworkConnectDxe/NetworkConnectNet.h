/** @file
  Internal prototypes of the connect flow, the IPv4 configuration paths and
  the gateway check of the network connection manager.
**/
#ifndef NETWORK_CONNECT_NET_H_
#define NETWORK_CONNECT_NET_H_

#include <Protocol/ServiceBinding.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/Ip4.h>

//
// Network-stack policy variable and the group signalled once per Connect.
//
#define ADMIN_NETWORK_VARIABLE_GUID \
  { 0x5C33280D, 0x2651, 0x41E9, { 0x89, 0xA6, 0x29, 0xF2, 0xB8, 0x21, 0xAA, 0x46 } }
#define NETWORK_INIT_EVENT_GROUP_GUID \
  { 0x9EBFF099, 0x75D5, 0x4EBF, { 0xB0, 0x3A, 0xED, 0xA5, 0x36, 0x69, 0x0B, 0xA3 } }
inline EFI_GUID gAdminNetworkVariableGuid  = ADMIN_NETWORK_VARIABLE_GUID;
inline EFI_GUID gNetworkInitEventGroupGuid = NETWORK_INIT_EVENT_GROUP_GUID;

#define ADMIN_NETWORK_VARIABLE_NAME  u"ADMIN_NETWORK_VALUE"

//
// Size of the scratch disk that RunDownloadService publishes for the
// download service, in megabytes.
//
#define SCRATCH_DOWNLOAD_DISK_MB  100

/** Signals the network group, connects every NII 3.1 device and finds the
    IPv4 interface with link. **/
EFI_STATUS InitializeNetworkInterfaces (VOID);

/** Remembers the first IPv4 service-binding handle whose link is up. **/
EFI_STATUS FindIpv4ServiceWithLink (VOID);

/** Makes a managed-network child on Handle and opens its protocol; *MnpSb
    is NULL when no child was made, else the caller destroys the child. **/
EFI_STATUS OpenMnpChild (IN EFI_HANDLE Handle, OUT EFI_SERVICE_BINDING_PROTOCOL **MnpSb, OUT EFI_HANDLE *Child,
                         OUT EFI_MANAGED_NETWORK_PROTOCOL **Mnp);

/** EFI_SUCCESS when the interface of Handle reports a medium. **/
EFI_STATUS CheckMediaPresent (IN EFI_HANDLE Handle);

/** Waits (bounded) for the default IPv4 address of Interface. **/
EFI_STATUS WaitForIp4Address (IN EFI_HANDLE Interface);

/** IPv4 configuration through IPv4 Config2 (NetworkConnectIp4Config2.cpp). **/
EFI_STATUS ConfigureByConfig2 (VOID);

/** IPv4 configuration through the older NIC configuration block
    (NetworkConnectNicIp4Config.cpp). **/
EFI_STATUS ConfigureByNicIp4Config (VOID);

/** ICMP echo to Destination from the configured station address
    (NetworkConnectGatewayCheck.cpp). **/
EFI_STATUS PingAddress (IN EFI_IPv4_ADDRESS *Destination);

#endif
