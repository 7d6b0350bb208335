/** @file
  IPv4 Config2 protocol: the policy, the interface information with its
  route table, manual addresses, gateways and DNS servers of one interface.
**/
#ifndef PROTOCOL_IP4_CONFIG2_H_
#define PROTOCOL_IP4_CONFIG2_H_

#include <Uefi.h>
#include <Protocol/Ip4.h>

#define EFI_IP4_CONFIG2_PROTOCOL_GUID \
  { 0x5b446ed1, 0xe30b, 0x4faa, { 0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80 } }
inline EFI_GUID gEfiIp4Config2ProtocolGuid = EFI_IP4_CONFIG2_PROTOCOL_GUID;

typedef struct _EFI_IP4_CONFIG2_PROTOCOL EFI_IP4_CONFIG2_PROTOCOL;

/* The type selects both the setting and the layout behind the untyped Data pointer, for example
   EFI_IP4_CONFIG2_POLICY for Ip4Config2DataTypePolicy. */
typedef enum {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
} EFI_IP4_CONFIG2_DATA_TYPE;

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE  32

/* Read-only status, valid for GetData but not for SetData. The name takes 32 * 2 = 64 bytes, which
   puts IfType at 64. */
typedef struct {
  CHAR16               Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8                IfType;
  /* The number of meaningful bytes in HwAddress. The field itself keeps a fixed 32 bytes, from 72
     to 104, of which Ethernet uses six. */
  UINT32               HwAddressSize;
  EFI_MAC_ADDRESS      HwAddress;
  EFI_IPv4_ADDRESS     StationAddress;
  EFI_IPv4_ADDRESS     SubnetMask;
  UINT32               RouteTableSize;
  EFI_IP4_ROUTE_TABLE  *RouteTable;
} EFI_IP4_CONFIG2_INTERFACE_INFO;

/* Manual addresses, gateways and DNS servers can be set under the static policy only, so the
   policy has to be changed first. */
typedef enum {
  Ip4Config2PolicyStatic,
  Ip4Config2PolicyDhcp,
  Ip4Config2PolicyMax
} EFI_IP4_CONFIG2_POLICY;

/* Data may hold several of these in a row, so the count is DataSize / 8: 24 bytes mean three
   addresses. */
typedef struct {
  EFI_IPv4_ADDRESS  Address;
  EFI_IPv4_ADDRESS  SubnetMask;
} EFI_IP4_CONFIG2_MANUAL_ADDRESS;

/* DataSize comes before Data here, the reverse of the EAP configuration call. Setting an address
   can finish in the background, in which case the status is EFI_NOT_READY and a registered event
   tells when to look again. */
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN UINTN DataSize, IN VOID *Data);
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN OUT UINTN *DataSize, IN VOID *Data OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG2_REGISTER_NOTIFY)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event);
/* Takes the same DataType and Event pair as the registration; do this before closing the event. */
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event);

struct _EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA           SetData;
  EFI_IP4_CONFIG2_GET_DATA           GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY    RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY  UnregisterDataNotify;
};

STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112, "");
#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120, "");
STATIC_ASSERT (sizeof (EFI_IP4_CONFIG2_INTERFACE_INFO) == 128, "");
#endif

#endif
