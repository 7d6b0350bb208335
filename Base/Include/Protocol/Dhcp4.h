/** @file
  DHCPv4 protocol and its service binding.
**/
#ifndef PROTOCOL_DHCP4_H_
#define PROTOCOL_DHCP4_H_

#include <Uefi.h>

/* Defines the DHCPv4 client interface and the wire structures it exchanges. The service binding
   protocol creates a child that carries its own EFI_DHCP4_PROTOCOL; the caller then runs
   Configure, Start and, once bound, GetModeData to read the address and lease. A callback from the
   configuration can watch or steer the exchange as it moves through the states. Build and Parse
   help with option lists, and TransmitReceive sends a caller's own packet. */
#define EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID \
  { 0x9d9a39d8, 0xbd42, 0x4a73, { 0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80 } }
#define EFI_DHCP4_PROTOCOL_GUID \
  { 0x8a219718, 0x4ef5, 0x4761, { 0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56 } }
inline EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDhcp4ProtocolGuid = EFI_DHCP4_PROTOCOL_GUID;

typedef struct _EFI_DHCP4_PROTOCOL EFI_DHCP4_PROTOCOL;

#pragma pack(1)
typedef struct {
  UINT8  OpCode;
  /* Counts Data only, so an entry spans Length + 2 bytes: a subnet mask has Length 4 and takes 6.
     The pad and end options are a lone OpCode byte with no Length. */
  UINT8  Length;
  UINT8  Data[1];
} EFI_DHCP4_PACKET_OPTION;

typedef struct {
  UINT8             OpCode;
  UINT8             HwType;
  UINT8             HwAddrLen;
  UINT8             Hops;
  UINT32            Xid;
  UINT16            Seconds;
  UINT16            Reserved;
  EFI_IPv4_ADDRESS  ClientAddr;
  EFI_IPv4_ADDRESS  YourAddr;
  EFI_IPv4_ADDRESS  ServerAddr;
  EFI_IPv4_ADDRESS  GatewayAddr;
  UINT8             ClientHwAddr[16];
  CHAR8             ServerName[64];
  CHAR8             BootFileName[128];
} EFI_DHCP4_HEADER;

typedef struct {
  /* Size is the capacity of the whole buffer, while Length counts the bytes in use from Header to
     the last option, leaving out these two fields. */
  UINT32  Size;
  UINT32  Length;
  struct {
    EFI_DHCP4_HEADER  Header;
    UINT32            Magik;
    /* First byte of a variable-length option area, which begins at 8 + 236 + 4 = 248; sizeof the
       packet covers only one byte of it. */
    UINT8             Option[1];
  } Dhcp4;
} EFI_DHCP4_PACKET;
#pragma pack()

typedef enum {
  Dhcp4Stopped    = 0x0,
  Dhcp4Init       = 0x1,
  Dhcp4Selecting  = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound      = 0x4,
  /* In this state and in Dhcp4Rebinding the client still holds a valid lease and may go on using
     its address. */
  Dhcp4Renewing   = 0x5,
  Dhcp4Rebinding  = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting  = 0x8
} EFI_DHCP4_STATE;

typedef enum {
  Dhcp4SendDiscover   = 0x01,
  Dhcp4RcvdOffer      = 0x02,
  Dhcp4SelectOffer    = 0x03,
  Dhcp4SendRequest    = 0x04,
  Dhcp4RcvdAck        = 0x05,
  Dhcp4RcvdNak        = 0x06,
  Dhcp4SendDecline    = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing  = 0x09,
  Dhcp4EnterRebinding = 0x0a,
  Dhcp4AddressLost    = 0x0b,
  Dhcp4Fail           = 0x0c
} EFI_DHCP4_EVENT;

/* The return value steers the client: EFI_SUCCESS continues, EFI_NOT_READY while selecting keeps
   waiting for more offers, and EFI_ABORTED ends the process. NewPacket lets the callback
   substitute a packet of its own. */
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_CALLBACK)(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context, IN EFI_DHCP4_STATE CurrentState, IN EFI_DHCP4_EVENT Dhcp4Event, IN EFI_DHCP4_PACKET *Packet OPTIONAL, OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL);

typedef struct {
  UINT32                   DiscoverTryCount;
  /* Array with one wait in seconds per try, so it needs DiscoverTryCount entries: 3 tries might
     use 4, 8, 16. RequestTimeout pairs with RequestTryCount in the same way. */
  UINT32                   *DiscoverTimeout;
  UINT32                   RequestTryCount;
  UINT32                   *RequestTimeout;
  EFI_IPv4_ADDRESS         ClientAddress;
  EFI_DHCP4_CALLBACK       Dhcp4Callback;
  VOID                     *CallbackContext;
  UINT32                   OptionCount;
  /* An array of pointers, since options differ in length and cannot be indexed as a plain array. */
  EFI_DHCP4_PACKET_OPTION  **OptionList;
} EFI_DHCP4_CONFIG_DATA;

typedef struct {
  EFI_DHCP4_STATE        State;
  EFI_DHCP4_CONFIG_DATA  ConfigData;
  /* The address obtained from the server, as opposed to the one requested in ConfigData. */
  EFI_IPv4_ADDRESS       ClientAddress;
  EFI_MAC_ADDRESS        ClientMacAddress;
  EFI_IPv4_ADDRESS       ServerAddress;
  EFI_IPv4_ADDRESS       RouterAddress;
  EFI_IPv4_ADDRESS       SubnetMask;
  UINT32                 LeaseTime;
  EFI_DHCP4_PACKET       *ReplyPacket;
} EFI_DHCP4_MODE_DATA;

typedef struct {
  EFI_IPv4_ADDRESS  ListenAddress;
  EFI_IPv4_ADDRESS  SubnetMask;
  UINT16            ListenPort;
} EFI_DHCP4_LISTEN_POINT;

typedef struct {
  EFI_STATUS              Status;
  /* With an event the call returns early, so the token and its buffers must stay valid until it is
     signalled, and Status is meaningful only then. With NULL the call blocks. */
  EFI_EVENT               CompletionEvent;
  EFI_IPv4_ADDRESS        RemoteAddress;
  UINT16                  RemotePort;
  EFI_IPv4_ADDRESS        GatewayAddress;
  UINT32                  ListenPointCount;
  EFI_DHCP4_LISTEN_POINT  *ListenPoints;
  UINT32                  TimeoutValue;
  EFI_DHCP4_PACKET        *Packet;
  UINT32                  ResponseCount;
  EFI_DHCP4_PACKET        *ResponseList;
} EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN;

typedef EFI_STATUS (EFIAPI *EFI_DHCP4_GET_MODE_DATA)(IN EFI_DHCP4_PROTOCOL *This, OUT EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
/* NULL configuration data resets the instance, so that another one can configure the client. */
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_CONFIGURE)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_START)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_RENEW_REBIND)(IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN RebindRequest, IN EFI_EVENT CompletionEvent OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_RELEASE)(IN EFI_DHCP4_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_STOP)(IN EFI_DHCP4_PROTOCOL *This);
/* Works on a copy of SeedPacket: DeleteList holds option codes to drop, AppendList the options to
   add. The caller frees NewPacket. */
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_BUILD)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *SeedPacket, IN UINT32 DeleteCount, IN UINT8 *DeleteList OPTIONAL, IN UINT32 AppendCount, IN EFI_DHCP4_PACKET_OPTION *AppendList[] OPTIONAL, OUT EFI_DHCP4_PACKET **NewPacket);
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_TRANSMIT_RECEIVE)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
/* OptionCount is the array capacity on entry and the number of options on return, so a first call
   with 0 yields the size to allocate. The entries point into Packet, which must outlive them. */
typedef EFI_STATUS (EFIAPI *EFI_DHCP4_PARSE)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet, IN OUT UINT32 *OptionCount, OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL);

struct _EFI_DHCP4_PROTOCOL {
  EFI_DHCP4_GET_MODE_DATA     GetModeData;
  EFI_DHCP4_CONFIGURE         Configure;
  EFI_DHCP4_START             Start;
  EFI_DHCP4_RENEW_REBIND      RenewRebind;
  EFI_DHCP4_RELEASE           Release;
  EFI_DHCP4_STOP              Stop;
  EFI_DHCP4_BUILD             Build;
  EFI_DHCP4_TRANSMIT_RECEIVE  TransmitReceive;
  EFI_DHCP4_PARSE             Parse;
};

#define DHCP4_OPTION_SUBNET_MASK     1
#define DHCP4_OPTION_ROUTER          3
#define DHCP4_OPTION_DNS_SERVER      6
#define DHCP4_OPTION_LEASE_TIME      51
#define DHCP4_OPTION_MESSAGE_TYPE    53
#define DHCP4_OPTION_SERVER_ID       54
#define DHCP4_OPTION_PARAMETER_LIST  55
#define DHCP4_OPTION_END             255
#define DHCP4_OPTION_PAD             0

STATIC_ASSERT (sizeof (EFI_DHCP4_HEADER) == 236, "");
STATIC_ASSERT (OFFSET_OF (EFI_DHCP4_PACKET, Dhcp4) == 8, "");
#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32, "");
/* ClientAddress ends at 36, padding aligns the two pointers at 40 and 48, and OptionCount follows
   at 56. */
STATIC_ASSERT (OFFSET_OF (EFI_DHCP4_CONFIG_DATA, OptionCount) == 56, "");
STATIC_ASSERT (sizeof (EFI_DHCP4_CONFIG_DATA) == 72, "");
/* State takes 4 bytes plus 4 of padding, then the 72-byte ConfigData ends at 80. */
STATIC_ASSERT (OFFSET_OF (EFI_DHCP4_MODE_DATA, ClientAddress) == 80, "");
STATIC_ASSERT (OFFSET_OF (EFI_DHCP4_MODE_DATA, ReplyPacket) == 136, "");
STATIC_ASSERT (sizeof (EFI_DHCP4_MODE_DATA) == 144, "");
STATIC_ASSERT (OFFSET_OF (EFI_DHCP4_PROTOCOL, Parse) == 0x40, "");
#endif

#endif
