/** @file
  The firmware's wireless connection manager, as the connection manager uses
  it: initialise, connect to a wireless network (asking the user through the
  recovery UI), set an option, finish.
**/
#ifndef PROTOCOL_WLAN_CONNECT_MANAGER_H_
#define PROTOCOL_WLAN_CONNECT_MANAGER_H_

#include <Uefi.h>

#define WLAN_CONNECT_MANAGER_PROTOCOL_GUID \
  { 0xd61252a2, 0xab65, 0x46b7, { 0x87, 0x8e, 0xce, 0x14, 0x96, 0x59, 0x00, 0x96 } }
inline EFI_GUID gWlanConnectManagerProtocolGuid = WLAN_CONNECT_MANAGER_PROTOCOL_GUID;

typedef struct _WLAN_CONNECT_MANAGER_PROTOCOL WLAN_CONNECT_MANAGER_PROTOCOL;

//
// Option that tells the wireless manager whether to keep the connection
// when it finishes; its value is a BOOLEAN.
//
#define WLAN_CONNECT_OPTION_KEEP_CONNECTION  9997

typedef EFI_STATUS (EFIAPI *WLAN_CONNECT_INITIALIZE)(IN WLAN_CONNECT_MANAGER_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *WLAN_CONNECT_WIRELESS)(IN WLAN_CONNECT_MANAGER_PROTOCOL *This, IN VOID *RecoveryUi, IN UINTN Arg1, IN UINTN Arg2, IN UINTN Arg3);
typedef EFI_STATUS (EFIAPI *WLAN_CONNECT_FINISH)(IN WLAN_CONNECT_MANAGER_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *WLAN_CONNECT_SET_OPTION)(IN WLAN_CONNECT_MANAGER_PROTOCOL *This, IN UINT32 Option, IN VOID *Value);

struct _WLAN_CONNECT_MANAGER_PROTOCOL {
  WLAN_CONNECT_INITIALIZE  Initialize;
  WLAN_CONNECT_WIRELESS    ConnectWireless;
  WLAN_CONNECT_FINISH      Finish;
  VOID                     *Reserved18;
  VOID                     *Reserved20;
  VOID                     *Reserved28;
  WLAN_CONNECT_SET_OPTION  SetOption;
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (WLAN_CONNECT_MANAGER_PROTOCOL, ConnectWireless) == 0x08, "");
STATIC_ASSERT (OFFSET_OF (WLAN_CONNECT_MANAGER_PROTOCOL, Finish) == 0x10, "");
STATIC_ASSERT (OFFSET_OF (WLAN_CONNECT_MANAGER_PROTOCOL, SetOption) == 0x30, "");
#endif

#endif
