/** @file
  Managed Network protocol and its service binding.
**/
#ifndef PROTOCOL_MANAGED_NETWORK_H_
#define PROTOCOL_MANAGED_NETWORK_H_

#include <Uefi.h>
#include <Protocol/SimpleNetwork.h>

#define EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID \
  { 0xf36ff770, 0xa7e1, 0x42cf, { 0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c } }
#define EFI_MANAGED_NETWORK_PROTOCOL_GUID \
  { 0x7ab33a91, 0xace5, 0x4326, { 0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16 } }
/* Children are created through the service binding protocol, and each child carries its own
   instance and settings under the second GUID. */
inline EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiManagedNetworkProtocolGuid = EFI_MANAGED_NETWORK_PROTOCOL_GUID;

typedef struct _EFI_MANAGED_NETWORK_PROTOCOL EFI_MANAGED_NETWORK_PROTOCOL;

typedef struct {
  /* Both timeouts are in units of 100 ns, and 0 means no timeout; one second is 10000000. */
  UINT32   ReceivedQueueTimeoutValue;
  UINT32   TransmitQueueTimeoutValue;
  /* An Ethernet type such as 0x0800 limits reception to that protocol; 0 accepts them all. */
  UINT16   ProtocolTypeFilter;
  BOOLEAN  EnableUnicastReceive;
  BOOLEAN  EnableMulticastReceive;
  BOOLEAN  EnableBroadcastReceive;
  BOOLEAN  EnablePromiscuousReceive;
  BOOLEAN  FlushQueuesOnReset;
  BOOLEAN  EnableReceiveTimestamps;
  /* When TRUE, the driver does no timer polling for this instance, so the user must call Poll to
     move packets along. */
  BOOLEAN  DisableBackgroundPolling;
} EFI_MANAGED_NETWORK_CONFIG_DATA;

/* The pointers lead into the driver's own receive buffer, which stays valid until the user signals
   RecycleEvent. */
typedef struct {
  EFI_TIME         Timestamp;
  EFI_EVENT        RecycleEvent;
  /* HeaderLength plus DataLength: a 14-byte Ethernet header with 46 bytes of data gives 60. */
  UINT32           PacketLength;
  UINT32           HeaderLength;
  UINT32           AddressLength;
  UINT32           DataLength;
  BOOLEAN          BroadcastFlag;
  BOOLEAN          MulticastFlag;
  BOOLEAN          PromiscuousFlag;
  UINT16           ProtocolType;
  VOID             *DestinationAddress;
  VOID             *SourceAddress;
  VOID             *MediaHeader;
  VOID             *PacketData;
} EFI_MANAGED_NETWORK_RECEIVE_DATA;

typedef struct {
  UINT32  FragmentLength;
  VOID    *FragmentBuffer;
} EFI_MANAGED_NETWORK_FRAGMENT_DATA;

/* A null DestinationAddress means the fragments already begin with a complete media header, and
   HeaderLength must then be its length. Otherwise the driver builds the header and HeaderLength is
   0. */
typedef struct {
  EFI_MAC_ADDRESS                    *DestinationAddress;
  EFI_MAC_ADDRESS                    *SourceAddress;
  UINT16                             ProtocolType;
  UINT32                             DataLength;
  UINT16                             HeaderLength;
  UINT16                             FragmentCount;
  /* Allocate room for FragmentCount entries; the declared size holds one. */
  EFI_MANAGED_NETWORK_FRAGMENT_DATA  FragmentTable[1];
} EFI_MANAGED_NETWORK_TRANSMIT_DATA;

/* The same shape as the IPv4 token: the call used decides which union member is read, and the
   token must outlive the operation. */
typedef struct {
  EFI_EVENT   Event;
  EFI_STATUS  Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA   *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA  *TxData;
  } Packet;
} EFI_MANAGED_NETWORK_COMPLETION_TOKEN;

typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL, OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
/* A null MnpConfigData stops the instance and resets it. */
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL);
/* Ipv6Flag tells which member of the IpAddress union is valid, since the union itself does not
   say. */
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN Ipv6Flag, IN EFI_IP_ADDRESS *IpAddress, OUT EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN JoinFlag, IN EFI_MAC_ADDRESS *MacAddress OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
/* With a null Token, all pending operations of this instance are aborted. */
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_MANAGED_NETWORK_POLL)(IN EFI_MANAGED_NETWORK_PROTOCOL *This);

struct _EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA    GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE        Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC  McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS           Groups;
  EFI_MANAGED_NETWORK_TRANSMIT         Transmit;
  EFI_MANAGED_NETWORK_RECEIVE          Receive;
  EFI_MANAGED_NETWORK_CANCEL           Cancel;
  EFI_MANAGED_NETWORK_POLL             Poll;
};

/* Two 4-byte timeouts, a 2-byte filter and seven flags make 17 bytes, rounded up to 20 for
   alignment. */
STATIC_ASSERT (sizeof (EFI_MANAGED_NETWORK_CONFIG_DATA) == 20, "");
#if defined (MDE_CPU_X64)
/* Event and Status take 8 bytes each on X64, so the union starts at 16. */
STATIC_ASSERT (OFFSET_OF (EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Packet) == 16, "");
STATIC_ASSERT (OFFSET_OF (EFI_MANAGED_NETWORK_PROTOCOL, Poll) == 0x38, "");
#endif

#endif
