/** @file
  IPv4 protocol and its service binding.
**/
#ifndef PROTOCOL_IP4_H_
#define PROTOCOL_IP4_H_

#include <Uefi.h>
#include <Protocol/ManagedNetwork.h>

#define EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID \
  { 0xc51711e7, 0xb4bf, 0x404a, { 0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4 } }
#define EFI_IP4_PROTOCOL_GUID \
  { 0x41d94cd2, 0x35b6, 0x455a, { 0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd } }
// The service binding GUID finds the factory that creates IPv4 child instances; the second GUID
// finds the protocol on such a child.
inline EFI_GUID gEfiIp4ServiceBindingProtocolGuid = EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiIp4ProtocolGuid = EFI_IP4_PROTOCOL_GUID;

typedef struct _EFI_IP4_PROTOCOL EFI_IP4_PROTOCOL;

//
// IP protocol numbers used with DefaultProtocol.
//
#define EFI_IP_PROTO_ICMP  0x01
#define EFI_IP_PROTO_TCP   0x06
#define EFI_IP_PROTO_UDP   0x11

// The layout mixes alignments: six single bytes, two byte-aligned addresses at 6 and 10, four more
// bytes from 14 to 17, then two bytes of padding before ReceiveTimeout at 20.
typedef struct {
  UINT8             DefaultProtocol;
  BOOLEAN           AcceptAnyProtocol;
  BOOLEAN           AcceptIcmpErrors;
  BOOLEAN           AcceptBroadcast;
  BOOLEAN           AcceptPromiscuous;
  // When TRUE, the address comes from the interface's default configuration, and StationAddress
  // and SubnetMask are not used as input.
  BOOLEAN           UseDefaultAddress;
  EFI_IPv4_ADDRESS  StationAddress;
  EFI_IPv4_ADDRESS  SubnetMask;
  UINT8             TypeOfService;
  UINT8             TimeToLive;
  BOOLEAN           DoNotFragment;
  BOOLEAN           RawData;
  UINT32            ReceiveTimeout;
  UINT32            TransmitTimeout;
} EFI_IP4_CONFIG_DATA;

typedef struct {
  EFI_IPv4_ADDRESS  SubnetAddress;
  EFI_IPv4_ADDRESS  SubnetMask;
  EFI_IPv4_ADDRESS  GatewayAddress;
} EFI_IP4_ROUTE_TABLE;

typedef struct {
  UINT8  Type;
  UINT8  Code;
} EFI_IP4_ICMP_TYPE;

// A snapshot filled by GetModeData. Each count gives the entries in the table pointer after it;
// the callee allocates these tables and the caller frees them.
typedef struct {
  BOOLEAN              IsStarted;
  UINT32               MaxPacketSize;
  EFI_IP4_CONFIG_DATA  ConfigData;
  BOOLEAN              IsConfigured;
  UINT32               GroupCount;
  EFI_IPv4_ADDRESS     *GroupTable;
  UINT32               RouteCount;
  EFI_IP4_ROUTE_TABLE  *RouteTable;
  UINT32               IcmpTypeCount;
  EFI_IP4_ICMP_TYPE    *IcmpTypeList;
} EFI_IP4_MODE_DATA;

#pragma pack(1)
// Packed to match the header on the wire, so multi-byte fields are in network byte order and need
// swapping on a little-endian CPU.
typedef struct {
  // Counted in 32-bit words. The first bit-field takes the low half of the byte, so a leading byte
  // of 0x45 gives HeaderLength 5, that is 20 bytes, and Version 4.
  UINT8             HeaderLength : 4;
  UINT8             Version      : 4;
  UINT8             TypeOfService;
  UINT16            TotalLength;
  UINT16            Identification;
  // After a byte swap, the top three bits are flags and the low 13 bits are the fragment offset in
  // units of 8 bytes: 0x2001 means more fragments follow and offset 8.
  UINT16            Fragmentation;
  UINT8             TimeToLive;
  UINT8             Protocol;
  UINT16            Checksum;
  EFI_IPv4_ADDRESS  SourceAddress;
  EFI_IPv4_ADDRESS  DestinationAddress;
} EFI_IP4_HEADER;
#pragma pack()

typedef struct {
  UINT32  FragmentLength;
  VOID    *FragmentBuffer;
} EFI_IP4_FRAGMENT_DATA;

typedef struct {
  EFI_TIME               TimeStamp;
  // The receiver signals this event when it has finished with the packet. The header, options and
  // fragments belong to the driver and must not be touched afterwards.
  EFI_EVENT              RecycleSignal;
  UINT32                 HeaderLength;
  EFI_IP4_HEADER         *Header;
  UINT32                 OptionsLength;
  VOID                   *Options;
  UINT32                 DataLength;
  UINT32                 FragmentCount;
  // The array really has FragmentCount entries, so sizeof covers just the first. On X64, three
  // fragments need 64 + 3 * 16 = 112 bytes.
  EFI_IP4_FRAGMENT_DATA  FragmentTable[1];
} EFI_IP4_RECEIVE_DATA;

typedef struct {
  EFI_IPv4_ADDRESS  SourceAddress;
  EFI_IPv4_ADDRESS  GatewayAddress;
  UINT8             TypeOfService;
  UINT8             TimeToLive;
  BOOLEAN           DoNotFragment;
} EFI_IP4_OVERRIDE_DATA;

typedef struct {
  EFI_IPv4_ADDRESS       DestinationAddress;
  EFI_IP4_OVERRIDE_DATA  *OverrideData;
  UINT32                 OptionsLength;
  VOID                   *OptionsBuffer;
  // Must equal the sum of the FragmentLength values in the table; two fragments of 100 and 28
  // bytes make 128.
  UINT32                 TotalDataLength;
  UINT32                 FragmentCount;
  EFI_IP4_FRAGMENT_DATA  FragmentTable[1];
} EFI_IP4_TRANSMIT_DATA;

// Transmit uses TxData and Receive uses RxData, and nothing in the token records which applies.
// The operation finishes later, so the token must stay valid until Event is signalled; Status is
// meaningful from then on.
typedef struct {
  EFI_EVENT   Event;
  EFI_STATUS  Status;
  union {
    EFI_IP4_RECEIVE_DATA   *RxData;
    EFI_IP4_TRANSMIT_DATA  *TxData;
  } Packet;
} EFI_IP4_COMPLETION_TOKEN;

typedef EFI_STATUS (EFIAPI *EFI_IP4_GET_MODE_DATA)(IN CONST EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL, OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL, OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// A null IpConfigData resets the instance instead of configuring it.
typedef EFI_STATUS (EFIAPI *EFI_IP4_CONFIGURE)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_IP4_GROUPS)(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag, IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_IP4_ROUTES)(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress, IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS (EFIAPI *EFI_IP4_TRANSMIT)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS (EFIAPI *EFI_IP4_RECEIVE)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
// A null Token cancels every pending transmit and receive of this instance.
typedef EFI_STATUS (EFIAPI *EFI_IP4_CANCEL)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_IP4_POLL)(IN EFI_IP4_PROTOCOL *This);

struct _EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA  GetModeData;
  EFI_IP4_CONFIGURE      Configure;
  EFI_IP4_GROUPS         Groups;
  EFI_IP4_ROUTES         Routes;
  EFI_IP4_TRANSMIT       Transmit;
  EFI_IP4_RECEIVE        Receive;
  EFI_IP4_CANCEL         Cancel;
  EFI_IP4_POLL           Poll;
};

// The last field, TransmitTimeout, starts at 24 and ends the structure at 28.
STATIC_ASSERT (sizeof (EFI_IP4_CONFIG_DATA) == 28, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG_DATA, StationAddress) == 6, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG_DATA, TimeToLive) == 15, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20, "");
STATIC_ASSERT (sizeof (EFI_IP4_ROUTE_TABLE) == 12, "");
STATIC_ASSERT (sizeof (EFI_IP4_HEADER) == 20, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_MODE_DATA, ConfigData) == 8, "");
// ConfigData starts at 8 and takes 28 bytes, which gives 36; growing it would shift this and the
// later fields.
STATIC_ASSERT (OFFSET_OF (EFI_IP4_MODE_DATA, IsConfigured) == 36, "");
#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_IP4_MODE_DATA, RouteTable) == 64, "");
STATIC_ASSERT (sizeof (EFI_IP4_MODE_DATA) == 88, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_RECEIVE_DATA, HeaderLength) == 24, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_RECEIVE_DATA, DataLength) == 56, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_RECEIVE_DATA, FragmentTable) == 64, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_TRANSMIT_DATA, TotalDataLength) == 32, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40, "");
STATIC_ASSERT (OFFSET_OF (EFI_IP4_PROTOCOL, Poll) == 0x38, "");
#endif

#endif
