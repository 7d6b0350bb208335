/** @file
  IPv4 configuration of the connection: ConfigureIp with the IPv4 Config2
  path, the shared wait for a DHCP address, the record and its texts.
**/
#include "NetworkConnectImpl.h"
#include <Library/PrintLib.h>
#include <Protocol/Ip4Config2.h>

//
// Address wait: 5 s for the address, then 12 s for a configuration that
// did not report itself.
//
#define ADDRESS_WAIT_TIMEOUT_100NS  50000000ULL
#define ADDRESS_SETTLE_STALL_US     12000000U

#define IP4_INTERFACE_SIGNATURE  SIGNATURE_32 ('I', 'p', '4', 'I')

//
// One IPv4 interface with link, while ConfigureIp runs.
//
typedef struct {
  // Entries are reached through Link alone, and BASE_CR does not check this value.
  UINT32                          Signature;
  LIST_ENTRY                      Link;
  EFI_HANDLE                      Handle;
  // Belongs to the IPv4 driver and is not freed with the entry, unlike Info and Dns, which are
  // pool buffers released by FreeInterfaceList.
  EFI_IP4_CONFIG2_PROTOCOL        *Config2;
  EFI_IP4_CONFIG2_INTERFACE_INFO  *Info;
  UINTN                           InfoSize;
  UINT32                          Policy;
  UINT32                          DnsCount;
  EFI_IPv4_ADDRESS                *Dns;
} IP4_INTERFACE_ENTRY;

#define IP4_INTERFACE_FROM_LINK(a)  BASE_CR (a, IP4_INTERFACE_ENTRY, Link)

// Sets the flag on the stack of WaitForIp4Address, which therefore has to close the timer event
// before it returns.
STATIC
VOID
EFIAPI
OnAddressWaitTimeout (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  *(volatile BOOLEAN *)Context = TRUE;
}

// Uses a temporary IPv4 child as a probe: configuring it with the default address reports
// EFI_NO_MAPPING while the interface has no address yet, and its mode data shows when one has
// arrived. The child sends nothing. The caller must run below TPL_NOTIFY, or the time-out cannot
// fire.
EFI_STATUS
WaitForIp4Address (
  IN EFI_HANDLE  Interface
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *Ip4Sb;
  EFI_IP4_PROTOCOL              *Ip4;
  NETWORK_CONNECT_PROTOCOL      *Connect;
  EFI_IP4_CONFIG_DATA           Config;
  EFI_IP4_MODE_DATA             Mode;
  EFI_HANDLE                    Child;
  EFI_EVENT                     Timer;
  // Volatile because the notification changes it behind the loop's back.
  volatile BOOLEAN              TimedOut;
  BOOLEAN                       Configured;
  EFI_TPL                       OldTpl;
  EFI_TPL                       WaitTpl;
  EFI_STATUS                    Status;
  EFI_STATUS                    Result;

  Status = gBS->HandleProtocol (Interface, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Ip4Sb);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Child  = NULL;
  Status = Ip4Sb->CreateChild (Ip4Sb, &Child);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Set before the first jump to Done, which tests Timer to see whether there is an event to
  // close.
  Timer      = NULL;
  TimedOut   = FALSE;
  Configured = FALSE;
  Result     = EFI_SUCCESS;

  Status = gBS->OpenProtocol (Child, &gEfiIp4ProtocolGuid, (VOID **)&Ip4, gImageHandle, Interface,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR (Status)) {
    goto Done;
  }

  ZeroMem (&Config, sizeof (Config));
  Config.DefaultProtocol   = EFI_IP_PROTO_ICMP;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive        = 1;
  Status                   = Ip4->Configure (Ip4, &Config);
  if (Status == EFI_NO_MAPPING) {
    Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnAddressWaitTimeout, (VOID *)&TimedOut,
                               &Timer);
    if (EFI_ERROR (Status)) {
      Timer  = NULL;
      Result = Status;
      goto Done;
    }

    Status = gBS->SetTimer (Timer, TimerRelative, ADDRESS_WAIT_TIMEOUT_100NS);
    if (EFI_ERROR (Status)) {
      Result = Status;
      goto Done;
    }

    //
    // Wait at TPL_CALLBACK: the time-out's TPL_NOTIFY notification (and the
    // network stack's own) must be able to run, or the wait never ends.
    //
    OldTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
    gBS->RestoreTPL (OldTpl);
    WaitTpl = (OldTpl < TPL_CALLBACK) ? TPL_CALLBACK : OldTpl;
    OldTpl  = gBS->RaiseTPL (WaitTpl);

    while (!TimedOut) {
      // The link is checked in each round, so that a pulled cable ends the wait with the status of
      // CheckLink instead of using up the time.
      Status = gBS->LocateProtocol (&gNetworkConnectProtocolGuid, NULL, (VOID **)&Connect);
      if (!EFI_ERROR (Status)) {
        Status = Connect->CheckLink ();
      }

      if (EFI_ERROR (Status)) {
        // The TPL must be restored on this way out as well, since Done does not do it.
        gBS->RestoreTPL (OldTpl);
        Result = Status;
        goto Done;
      }

      // Poll drives the stack by hand while the raised TPL holds back its callbacks. An error only
      // means another round, with the time-out as the limit.
      if (EFI_ERROR (Ip4->Poll (Ip4))) {
        continue;
      }

      if (EFI_ERROR (Ip4->GetModeData (Ip4, &Mode, NULL, NULL))) {
        continue;
      }

      if (Mode.IsConfigured) {
        Configured = TRUE;
        break;
      }
    }

    gBS->RestoreTPL (OldTpl);
  }

  // Only the polling loop sets Configured, so the stall follows a time-out and also a Configure
  // call that returned anything other than EFI_NO_MAPPING.
  if (!Configured) {
    gBS->Stall (ADDRESS_SETTLE_STALL_US);
  }

  Result = EFI_SUCCESS;

Done:
  if (Timer != NULL) {
    gBS->SetTimer (Timer, TimerCancel, 0);
    gBS->CloseEvent (Timer);
  }

  // A child that cannot be destroyed turns even a successful wait into an error.
  Status = Ip4Sb->DestroyChild (Ip4Sb, Child);
  if (EFI_ERROR (Status)) {
    Result = Status;
  }

  return Result;
}

// Frees the entries with the buffers they own. Info and Dns may still be NULL when the reading
// stopped early.
STATIC
VOID
FreeInterfaceList (
  IN LIST_ENTRY  *List
  )
{
  while (!IsListEmpty (List)) {
    IP4_INTERFACE_ENTRY  *Entry = IP4_INTERFACE_FROM_LINK (GetFirstNode (List));

    RemoveEntryList (&Entry->Link);
    if (Entry->Info != NULL) {
      FreePool (Entry->Info);
    }

    if (Entry->Dns != NULL) {
      FreePool (Entry->Dns);
    }

    FreePool (Entry);
  }
}

/**
  Reads one interface's address, route table and DNS servers and writes
  what it provides into the record.
**/
STATIC
EFI_STATUS
ReadInterfaceSettings (
  IN IP4_INTERFACE_ENTRY  *Entry,
  IN IP_CONFIG_RECORD     *Record
  )
{
  EFI_IP4_CONFIG2_PROTOCOL  *Config2;
  EFI_IP4_ROUTE_TABLE       *Route;
  EFI_IPv4_ADDRESS          Gateway;
  UINTN                     Size;
  UINTN                     Index;
  UINTN                     RouteCount;
  EFI_STATUS                Status;

  Config2 = Entry->Config2;

  Size   = 0;
  // The first call passes no buffer and learns the size, which EFI_BUFFER_TOO_SMALL reports; the
  // second call fetches the data.
  Status = Config2->GetData (Config2, Ip4Config2DataTypeInterfaceInfo, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  if (Entry->Info == NULL) {
    // The buffer belongs to the entry from here on, so the error returns below need not free it.
    Entry->Info = (EFI_IP4_CONFIG2_INTERFACE_INFO *)AllocatePool (Size);
    if (Entry->Info == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Entry->InfoSize = Size;
  }

  Status = Config2->GetData (Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Entry->Info);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = 0;
  Status = Config2->GetData (Config2, Ip4Config2DataTypeDnsServer, &Size, NULL);
  // EFI_NOT_FOUND means that no DNS server is set: Size stays 0 and DnsServer1 is left as it was.
  if ((Status != EFI_BUFFER_TOO_SMALL) && (Status != EFI_NOT_FOUND)) {
    return Status;
  }

  if (Size != 0) {
    // A size of 8 bytes gives two servers, of which only the first goes into the record.
    Entry->DnsCount = (UINT32)(Size / sizeof (EFI_IPv4_ADDRESS));
    Entry->Dns      = (EFI_IPv4_ADDRESS *)AllocatePool (Size);
    if (Entry->Dns == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Status = Config2->GetData (Config2, Ip4Config2DataTypeDnsServer, &Size, Entry->Dns);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  CopyMem (&Record->StationAddress.v4, &Entry->Info->StationAddress, sizeof (EFI_IPv4_ADDRESS));
  CopyMem (&Record->SubnetMask, &Entry->Info->SubnetMask, sizeof (EFI_IPv4_ADDRESS));

  //
  // The router of the default route; the last such route wins.
  //
  ZeroMem (&Gateway, sizeof (Gateway));
  RouteCount = (Entry->Info->RouteTable != NULL) ? Entry->Info->RouteTableSize : 0;
  for (Index = 0; Index < RouteCount; Index++) {
    Route = &Entry->Info->RouteTable[Index];
    if ((ReadUnaligned32 ((UINT32 *)Route->SubnetAddress.Addr) == 0) &&
        (ReadUnaligned32 ((UINT32 *)Route->SubnetMask.Addr) == 0))
    {
      CopyMem (&Gateway, &Route->GatewayAddress, sizeof (Gateway));
    }
  }

  ZeroMem (&Record->Gateway, sizeof (Record->Gateway));
  CopyMem (&Record->Gateway.v4, &Gateway, sizeof (Gateway));

  if ((Entry->Dns != NULL) && (Entry->DnsCount > 0)) {
    CopyMem (&Record->DnsServer1.v4, &Entry->Dns[0], sizeof (EFI_IPv4_ADDRESS));
  }

  return EFI_SUCCESS;
}

// Collects the interfaces with link, restarts DHCP on the first, waits for its address and then
// reads the settings into gNetConnect.IpConfig, which the caller must have allocated. An error
// while collecting skips the later steps, but the list is still freed.
EFI_STATUS
ConfigureByConfig2 (
  VOID
  )
{
  LIST_ENTRY                Interfaces;
  LIST_ENTRY                *Node;
  IP4_INTERFACE_ENTRY       *Entry;
  IP4_INTERFACE_ENTRY       *First;
  EFI_IP4_CONFIG2_PROTOCOL  *Config2;
  EFI_HANDLE                *Handles;
  UINTN                     Count;
  UINTN                     Index;
  UINTN                     Size;
  UINT32                    Policy;
  EFI_STATUS                Status;

  InitializeListHead (&Interfaces);
  Status  = EFI_SUCCESS;
  Handles = NULL;
  Count   = 0;
  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, NULL, &Count, &Handles))) {
    Handles = NULL;
    Count   = 0;
  }

  for (Index = 0; Index < Count; Index++) {
    if (EFI_ERROR (CheckMediaPresent (Handles[Index]))) {
      continue;
    }

    // Set before the protocol lookup, so it ends up as the last interface with link that was
    // examined, even if that one then failed.
    gNetConnect.Ipv4Interface = Handles[Index];
    Status                    = gBS->HandleProtocol (Handles[Index], &gEfiIp4Config2ProtocolGuid, (VOID **)&Config2);
    if (EFI_ERROR (Status)) {
      break;
    }

    Entry = (IP4_INTERFACE_ENTRY *)AllocateZeroPool (sizeof (*Entry));
    if (Entry == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }

    Entry->Signature = IP4_INTERFACE_SIGNATURE;
    Entry->Handle    = Handles[Index];
    Entry->Config2   = Config2;
    Size             = sizeof (Entry->Policy);
    Status           = Config2->GetData (Config2, Ip4Config2DataTypePolicy, &Size, &Entry->Policy);
    if (EFI_ERROR (Status)) {
      // Not linked yet, so FreeInterfaceList would not reach this entry.
      FreePool (Entry);
      break;
    }

    InsertTailList (&Interfaces, &Entry->Link);
  }

  if (Handles != NULL) {
    FreePool (Handles);
  }

  // Also covers a failure on the very first interface, whose own status is replaced here.
  if (IsListEmpty (&Interfaces)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!EFI_ERROR (Status)) {
    //
    // Restart DHCP on the first interface: static first, then DHCP.
    //
    First  = IP4_INTERFACE_FROM_LINK (GetFirstNode (&Interfaces));
    Policy = Ip4Config2PolicyStatic;
    // The result is not looked at; the switch to DHCP that follows decides whether the wait
    // starts.
    First->Config2->SetData (First->Config2, Ip4Config2DataTypePolicy, sizeof (Policy), &Policy);
    Policy = Ip4Config2PolicyDhcp;
    Status = First->Config2->SetData (First->Config2, Ip4Config2DataTypePolicy, sizeof (Policy), &Policy);
    if (!EFI_ERROR (Status)) {
      Status = WaitForIp4Address (First->Handle);
    }
  }

  if (!EFI_ERROR (Status)) {
    for (Node = GetFirstNode (&Interfaces); !IsNull (&Interfaces, Node); Node = GetNextNode (&Interfaces, Node)) {
      // All entries write to the same record in list order, so a later interface replaces the
      // address, mask and gateway of an earlier one.
      Status = ReadInterfaceSettings (IP4_INTERFACE_FROM_LINK (Node), gNetConnect.IpConfig);
      if (EFI_ERROR (Status)) {
        break;
      }
    }
  }

  FreeInterfaceList (&Interfaces);
  return Status;
}

// Fills the record through IPv4 Config2 where that protocol exists, or through
// ConfigureByNicIp4Config, and then pings the gateway. The user interface is located first because
// the DNS message below needs it.
EFI_STATUS
EFIAPI
ConfigureIp (
  VOID
  )
{
  IP_CONFIG_RECORD  *Record;
  VOID              *Config2;
  UINT32            Answer;
  EFI_STATUS        Status;

  Status = NetConnectLocateUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (gNetConnect.IpConfig == NULL) {
    gNetConnect.IpConfig = (IP_CONFIG_RECORD *)AllocateZeroPool (sizeof (IP_CONFIG_RECORD));
    if (gNetConnect.IpConfig == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    // The record is reused, so its address stays the same from call to call. It must be cleared,
    // because the DNS test below reads it even after a failed configuration and would otherwise
    // see old values.
    ZeroMem (gNetConnect.IpConfig, sizeof (IP_CONFIG_RECORD));
  }

  Record = gNetConnect.IpConfig;
  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiIp4Config2ProtocolGuid, NULL, &Config2))) {
    Status = ConfigureByConfig2 ();
  } else {
    Status = ConfigureByNicIp4Config ();
  }

  if (!EFI_ERROR (Status)) {
    Status = PingAddress (&Record->Gateway.v4);
    if (!EFI_ERROR (Status)) {
      return Status;
    }
  }

  //
  // An address without a DNS server: the gateway may still route; tell the
  // user and go on.
  //
  if ((Record->StationAddress.v4.Addr[0] != 0) && (Record->DnsServer1.v4.Addr[0] == 0)) {
    Answer = 0;
    gNetConnect.RecoveryUi->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, "DNS not available, Check the router configuration",
                                        &Answer);
    return EFI_SUCCESS;
  }

  return Status;
}

// Writes station address, subnet mask, gateway and DNS server, in this order, as dotted text into
// four slots of fixed size. Buffer must hold a whole IP_ADDRESS_STRINGS.
EFI_STATUS
EFIAPI
GetIpStrings (
  OUT CHAR8  *Buffer
  )
{
  CONST EFI_IPv4_ADDRESS  *Addresses[4];
  // Room for three digits and the terminator, enough for 255.
  CHAR8                   Number[4];
  CHAR8                   *Slot;
  UINTN                   Index;
  UINTN                   Byte;
  EFI_STATUS              Status;

  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Clearing comes before the record check, so the caller gets empty texts even with
  // EFI_NOT_FOUND. It also gives AsciiStrCatS the terminated string it needs to append to.
  ZeroMem (Buffer, sizeof (IP_ADDRESS_STRINGS));
  if (gNetConnect.IpConfig == NULL) {
    return EFI_NOT_FOUND;
  }

  Addresses[0] = &gNetConnect.IpConfig->StationAddress.v4;
  Addresses[1] = &gNetConnect.IpConfig->SubnetMask;
  Addresses[2] = &gNetConnect.IpConfig->Gateway.v4;
  Addresses[3] = &gNetConnect.IpConfig->DnsServer1.v4;

  Status = EFI_SUCCESS;
  for (Index = 0; Index < 4; Index++) {
    Slot = Buffer + Index * IP_ADDRESS_STRING_SIZE;
    for (Byte = 0; Byte < 4; Byte++) {
      AsciiSPrint (Number, sizeof (Number), "%d", (UINT32)Addresses[Index]->Addr[Byte]);
      Status = AsciiStrCatS (Slot, IP_ADDRESS_STRING_SIZE, Number);
      if (Byte < 3) {
        Status = AsciiStrCatS (Slot, IP_ADDRESS_STRING_SIZE, ".");
      }
    }
  }

  return Status;
}
