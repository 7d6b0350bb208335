/** @file
  The older IPv4 Config protocol (one address per interface, learnt by the
  older configuration driver).
**/
#ifndef PROTOCOL_IP4_CONFIG_H_
#define PROTOCOL_IP4_CONFIG_H_

#include <Uefi.h>
#include <Protocol/Ip4.h>

#define EFI_IP4_CONFIG_PROTOCOL_GUID \
  { 0x3b95aa31, 0x3793, 0x434b, { 0x86, 0x67, 0xc8, 0x07, 0x08, 0x92, 0xe0, 0x5e } }
inline EFI_GUID gEfiIp4ConfigProtocolGuid = EFI_IP4_CONFIG_PROTOCOL_GUID;

typedef struct _EFI_IP4_CONFIG_PROTOCOL EFI_IP4_CONFIG_PROTOCOL;

/* RouteTableSize counts routes, not bytes, so the table it describes takes RouteTableSize * 12
   bytes. */
typedef struct {
  EFI_IPv4_ADDRESS     StationAddress;
  EFI_IPv4_ADDRESS     SubnetMask;
  UINT32               RouteTableSize;
  EFI_IP4_ROUTE_TABLE  *RouteTable;
} EFI_IP4_IPCONFIG_DATA;

/* Configuration runs in the background: DoneEvent reports the end of this attempt, while
   ReconfigEvent reports a later change of the settings. */
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG_START)(IN EFI_IP4_CONFIG_PROTOCOL *This, IN EFI_EVENT DoneEvent, IN EFI_EVENT ReconfigEvent);
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG_STOP)(IN EFI_IP4_CONFIG_PROTOCOL *This);
/* IpConfigData may be null to learn the needed size first; the caller then allocates
   *IpConfigDataSize bytes and calls again. */
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIG_GET_DATA)(IN EFI_IP4_CONFIG_PROTOCOL *This, IN OUT UINTN *IpConfigDataSize, OUT EFI_IP4_IPCONFIG_DATA *IpConfigData OPTIONAL);

struct _EFI_IP4_CONFIG_PROTOCOL {
  EFI_IP4_CONFIG_START     Start;
  EFI_IP4_CONFIG_STOP      Stop;
  EFI_IP4_CONFIG_GET_DATA  GetData;
};

STATIC_ASSERT (OFFSET_OF (EFI_IP4_IPCONFIG_DATA, RouteTableSize) == 8, "");
#if defined (MDE_CPU_X64)
/* RouteTableSize ends at 12, and the 8-byte alignment of the pointer moves RouteTable to 16. */
STATIC_ASSERT (OFFSET_OF (EFI_IP4_IPCONFIG_DATA, RouteTable) == 16, "");
STATIC_ASSERT (sizeof (EFI_IP4_IPCONFIG_DATA) == 24, "");
#endif

#endif
