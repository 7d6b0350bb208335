/** @file
  Simple Network protocol: the mode record that the network stack reports
  for an interface (the Managed Network and IPv4 GetModeData calls hand it
  out as well).
**/
#ifndef PROTOCOL_SIMPLE_NETWORK_H_
#define PROTOCOL_SIMPLE_NETWORK_H_

#include <Uefi.h>

// Declares the status record of one network interface, together with the GUID and constants needed
// to interpret it. State tells how far the interface has been brought up, the filter fields tell
// what it receives, and the address fields tell who it is. The record crosses module boundaries in
// binary form, so the assertions at the end tie its layout down.
#define EFI_SIMPLE_NETWORK_PROTOCOL_GUID \
  { 0xa19832b9, 0xac25, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }
inline EFI_GUID gEfiSimpleNetworkProtocolGuid = EFI_SIMPLE_NETWORK_PROTOCOL_GUID;

typedef enum {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
  EfiSimpleNetworkMaxState
} EFI_SIMPLE_NETWORK_STATE;

// ReceiveFilterMask holds the bits an interface supports and ReceiveFilterSetting those now
// enabled; unicast plus broadcast is 0x01 | 0x04 = 0x05.
#define EFI_SIMPLE_NETWORK_RECEIVE_UNICAST                0x01
#define EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST              0x02
#define EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST              0x04
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS            0x08
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST  0x10

#define MAX_MCAST_FILTER_CNT  16

typedef struct {
  UINT32           State;
  UINT32           HwAddressSize;
  UINT32           MediaHeaderSize;
  UINT32           MaxPacketSize;
  UINT32           NvRamSize;
  UINT32           NvRamAccessSize;
  UINT32           ReceiveFilterMask;
  UINT32           ReceiveFilterSetting;
  UINT32           MaxMCastFilterCount;
  UINT32           MCastFilterCount;
  // MCastFilterCount tells how many leading entries are in use; the array keeps its full 16
  // entries regardless.
  EFI_MAC_ADDRESS  MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS  CurrentAddress;
  EFI_MAC_ADDRESS  BroadcastAddress;
  EFI_MAC_ADDRESS  PermanentAddress;
  UINT8            IfType;
  BOOLEAN          MacAddressChangeable;
  BOOLEAN          MultipleTxSupported;
  BOOLEAN          MediaPresentSupported;
  BOOLEAN          MediaPresent;
} EFI_SIMPLE_NETWORK_MODE;

//
// Interface types (RFC 3232 ARP hardware types).
//
#define NET_IFTYPE_ETHERNET  0x01

STATIC_ASSERT (OFFSET_OF (EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40, "");
STATIC_ASSERT (OFFSET_OF (EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552, "");
// Ten UINT32 fields take 40 bytes and 16 + 3 addresses of 32 bytes take 608, which puts IfType at
// 648.
STATIC_ASSERT (OFFSET_OF (EFI_SIMPLE_NETWORK_MODE, IfType) == 648, "");
STATIC_ASSERT (OFFSET_OF (EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652, "");
STATIC_ASSERT (sizeof (EFI_SIMPLE_NETWORK_MODE) == 656, "");

#endif
