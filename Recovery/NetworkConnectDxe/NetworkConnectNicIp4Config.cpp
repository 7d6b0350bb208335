/** @file
  IPv4 configuration through the older IPv4 configuration driver: its
  per-interface configuration block ("EfiNicIp4ConfigVariable") is read and
  written through HII Config Routing, DHCP is requested by writing a block,
  and a DHCPv4 exchange of our own learns the DNS servers and the DHCP
  server.
**/
#include "NetworkConnectImpl.h"
#include <Protocol/Dhcp4.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>

//
// GUID of the older configuration driver's block and of the vendor node in
// the device path of the handle that owns it.
//
#define NIC_IP4_CONFIG_NVDATA_GUID \
  { 0xD8944553, 0xC4DD, 0x41F4, { 0x9B, 0x30, 0xE1, 0x39, 0x7C, 0xFB, 0x26, 0x7B } }
// Read in memory order wherever it is used: as the hex digits behind GUID= in the request, and as
// the 16 bytes compared with a vendor node.
STATIC EFI_GUID  mNicIp4ConfigNvDataGuid = NIC_IP4_CONFIG_NVDATA_GUID;

#define NIC_IP4_CONFIG_VARIABLE_NAME  u"EfiNicIp4ConfigVariable"

// Equal to the 32 bytes an EFI_MAC_ADDRESS holds. Changing it shifts every later field of the
// block and breaks the asserts below.
#define NIC_ADDRESS_MAX_MAC       32
// Size of the exchanged block in bytes, 0x108 = 264. The text form on the next line goes into the
// request as hex digits, so the two must change together.
#define NIC_IP4_BLOCK_SIZE        0x108
#define NIC_IP4_BLOCK_WIDTH_TEXT  u"108"
#define NIC_IP4_ROUTES_OFFSET     72
// (264 - 72) / 12 = 16 routes, since a route entry is three IPv4 addresses of four bytes each.
#define NIC_IP4_MAX_ROUTES        ((NIC_IP4_BLOCK_SIZE - NIC_IP4_ROUTES_OFFSET) / sizeof (EFI_IP4_ROUTE_TABLE))
#define NIC_IP4_SOURCE_DHCP       0

//
// Room for the request text after its header.
//
#define CONFIG_REQUEST_EXTRA_CHARS  628

//
// DHCP: ask for the DNS servers; wait 10 s (100 x 100 ms) while the service
// is busy, at most six more times.
//
#define DHCP4_BUSY_RETRIES       6
// One wait is 100 stalls of 100000 us, or 10 s. With six retries a service that stays busy costs
// up to 60 s before the exchange is given up.
#define DHCP4_BUSY_WAIT_STALLS   100
#define DHCP4_BUSY_WAIT_STALL_US 100000

#define NIC_ENTRY_SIGNATURE  SIGNATURE_32 ('N', 'i', 'c', 'E')

// 36 bytes without padding: 2 for the type, 1 for the length, 32 for the address and 1 reserved.
// Only the first Length bytes of MacAddress carry the address.
typedef struct {
  UINT16  IfType;
  UINT8   Length;
  UINT8   MacAddress[NIC_ADDRESS_MAX_MAC];
  UINT8   Reserved;
} NIC_ADDRESS;

// Byte image that travels through HII Config Routing, so offsets and size are a contract with the
// configuration driver. The fixed part takes 72 bytes and the routes follow it inline.
typedef struct {
  NIC_ADDRESS          NicAddress;
  UINT32               Source;
  BOOLEAN              Permanent;
  UINT8                Reserved[7];
  EFI_IPv4_ADDRESS     StationAddress;
  EFI_IPv4_ADDRESS     SubnetMask;
  UINT32               RouteTableSize;
  UINT32               Reserved2;
  // An address is meaningful only inside the copy that holds it. Every routine here that copies or
  // fills a block points this at the block's own Routes afterwards; otherwise it would still refer
  // to the source buffer.
  EFI_IP4_ROUTE_TABLE  *RouteTable;
  EFI_IP4_ROUTE_TABLE  Routes[NIC_IP4_MAX_ROUTES];
} NIC_IP4_CONFIG_BLOCK;

// These asserts pin the layout at build time. They also require 8-byte pointers: RouteTable at 64
// must end at 72, where Routes begins, and with 4-byte pointers Routes would land at 68.
STATIC_ASSERT (sizeof (NIC_ADDRESS) == 36, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, Source) == 36, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, Permanent) == 40, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, StationAddress) == 48, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, SubnetMask) == 52, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, RouteTableSize) == 56, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, RouteTable) == 64, "");
STATIC_ASSERT (OFFSET_OF (NIC_IP4_CONFIG_BLOCK, Routes) == NIC_IP4_ROUTES_OFFSET, "");
STATIC_ASSERT (sizeof (NIC_IP4_CONFIG_BLOCK) == NIC_IP4_BLOCK_SIZE, "");

//
// One interface with link, while the older path runs.
//
typedef struct {
  // Filled in by BuildNicList; the BASE_CR lookup below does not check it.
  UINT32                Signature;
  LIST_ENTRY            Link;
  EFI_HANDLE            Handle;
  NIC_ADDRESS           Address;
  // Owned by the entry and freed with it. NULL means that the last read found no readable block,
  // which is a normal state and not an error.
  NIC_IP4_CONFIG_BLOCK  *Block;
} NIC_ENTRY;

// Plain pointer arithmetic from the Link field back to its entry. The argument must be the link of
// a real entry, never the list head, so check for an empty list before using the result of
// GetFirstNode.
#define NIC_ENTRY_FROM_LINK(a)  BASE_CR (a, NIC_ENTRY, Link)

/**
  The number of routes of a block that the 264-byte exchange can hold: a
  larger count is clamped so that no copy runs past the block.
**/
STATIC
UINT32
FittingRouteCount (
  IN CONST NIC_IP4_CONFIG_BLOCK  *Block
  )
{
  // A block that claims 20 routes yields 16 here, and one that claims 3 yields 3.
  return MIN (Block->RouteTableSize, (UINT32)NIC_IP4_MAX_ROUTES);
}

// Bytes of a block worth copying: the 72-byte fixed part plus 12 per route that fits. No routes
// give 72, two give 96, and the maximum of 16 gives 264, exactly the block size.
STATIC
UINTN
MeaningfulLength (
  IN CONST NIC_IP4_CONFIG_BLOCK  *Block
  )
{
  return NIC_IP4_ROUTES_OFFSET + FittingRouteCount (Block) * sizeof (EFI_IP4_ROUTE_TABLE);
}

/**
  Appends the hex digits of Count bytes (lower case) to the request text.
**/
STATIC
VOID
AppendHexBytes (
  IN OUT CHAR16       *Text,
  IN OUT UINTN        *Length,
  IN     CONST UINT8  *Bytes,
  IN     UINTN        Count
  )
{
  // The high nibble goes first, so byte 0x4F becomes "4f". Bytes are taken in memory order: the
  // GUID's first field 0xD8944553 is stored little-endian and comes out as "534594d8".
  STATIC CONST CHAR16  Digits[] = u"0123456789abcdef";
  UINTN                Index;

  for (Index = 0; Index < Count; Index++) {
    Text[(*Length)++] = Digits[Bytes[Index] >> 4];
    Text[(*Length)++] = Digits[Bytes[Index] & 0x0F];
  }

  // Length counts characters without the terminator, so the next append overwrites this zero and
  // the text is terminated after each call.
  Text[*Length] = 0;
}

// Appends a terminated string at Length and moves Length past it. Like AppendHexBytes it has no
// bound of its own; BuildConfigRequest must allocate enough room for everything it appends.
STATIC
VOID
AppendText (
  IN OUT CHAR16        *Text,
  IN OUT UINTN         *Length,
  IN     CONST CHAR16  *Source
  )
{
  while (*Source != 0) {
    Text[(*Length)++] = *Source++;
  }

  Text[*Length] = 0;
}

/**
  Size in bytes of a device path, end node included; 0 when it is damaged.
**/
STATIC
UINTN
DevicePathBytes (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Path
  )
{
  CONST UINT8  *Node = (CONST UINT8 *)Path;
  UINTN        Total = 0;
  UINTN        NodeLength;

  for (;;) {
    // The node length is a little-endian 16-bit value in bytes 2 and 3, put together bytewise
    // because nodes need not be aligned. An end node with bytes 04 00 there is 4 long.
    NodeLength = Node[2] | ((UINTN)Node[3] << 8);
    // A length below the 4-byte node header cannot be valid, and a length of 0 would keep the walk
    // on the same node forever.
    if (NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }

    Total += NodeLength;
    // Only the end of the entire path stops the count. An end-of-instance node is added like any
    // other, so a multi-instance path is measured in full.
    if ((Node[0] == END_DEVICE_PATH_TYPE) && (Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      return Total;
    }

    Node += NodeLength;
  }
}

/**
  TRUE when the device path holds the older configuration driver's
  hardware vendor node.
**/
STATIC
BOOLEAN
HasConfigVendorNode (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Path
  )
{
  CONST UINT8  *Node = (CONST UINT8 *)Path;
  UINTN        NodeLength;

  for (;;) {
    NodeLength = Node[2] | ((UINTN)Node[3] << 8);
    // Any end node stops the search, including one that only ends an instance, so just the first
    // instance is examined. A damaged length counts as no match.
    if ((NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (Node[0] == END_DEVICE_PATH_TYPE)) {
      return FALSE;
    }

    // The length test comes before the GUID comparison: a vendor node needs 4 header bytes plus 16
    // GUID bytes, and a shorter one would let the comparison read into the next node.
    if ((Node[0] == HARDWARE_DEVICE_PATH) && (Node[1] == HW_VENDOR_DP) && (NodeLength >= sizeof (VENDOR_DEVICE_PATH)) &&
        CompareGuid ((CONST GUID *)(Node + sizeof (EFI_DEVICE_PATH_PROTOCOL)), &mNicIp4ConfigNvDataGuid))
    {
      return TRUE;
    }

    Node += NodeLength;
  }
}

/**
  The handle that owns an interface's configuration block: it carries HII
  Config Access, has the interface's Managed Network service binding open
  as a child controller, and its device path holds the driver's vendor
  node.  Without one the interface handle itself is the owner.
**/
STATIC
EFI_HANDLE
FindConfigOwner (
  IN EFI_HANDLE  Interface
  )
{
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Opens;
  EFI_DEVICE_PATH_PROTOCOL             *Path;
  EFI_HANDLE                           *Handles;
  EFI_HANDLE                           Owner;
  UINTN                                Count;
  UINTN                                OpenCount;
  UINTN                                Index;
  UINTN                                Open;
  BOOLEAN                              IsChild;

  // The fallback for every way out of this function that finds no matching handle, so the caller
  // gets a handle in any case and needs no error path.
  Owner = Interface;
  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiHiiConfigAccessProtocolGuid, NULL, &Count, &Handles))) {
    return Owner;
  }

  if (EFI_ERROR (gBS->OpenProtocolInformation (Interface, &gEfiManagedNetworkServiceBindingProtocolGuid, &Opens,
                                               &OpenCount)))
  {
    FreePool (Handles);
    return Owner;
  }

  for (Index = 0; Index < Count; Index++) {
    IsChild = FALSE;
    for (Open = 0; Open < OpenCount; Open++) {
      // For an open made on behalf of a child controller, ControllerHandle names that child. This
      // ties a Config Access handle to this one interface; the vendor node alone could not tell
      // two network ports apart.
      if ((Opens[Open].ControllerHandle == Handles[Index]) &&
          ((Opens[Open].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0))
      {
        IsChild = TRUE;
        break;
      }
    }

    if (!IsChild) {
      continue;
    }

    if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&Path)) &&
        HasConfigVendorNode (Path))
    {
      // The first match wins. Handles without a device path, or without the vendor node in it, are
      // passed over.
      Owner = Handles[Index];
      break;
    }
  }

  FreePool (Opens);
  FreePool (Handles);
  return Owner;
}

/**
  Builds the configuration request for an interface's block:
  GUID=..&NAME=..&PATH=..&OFFSET=0&WIDTH=108, all hex digits lower case.
  The caller frees the text.
**/
STATIC
EFI_STATUS
BuildConfigRequest (
  IN  NIC_ENTRY  *Entry,
  OUT CHAR16     **Request
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path;
  CONST CHAR16              *Name;
  CHAR16                    *Text;
  UINTN                     PathSize;
  UINTN                     HeaderChars;
  UINTN                     Length;
  UINT8                     Code;
  EFI_STATUS                Status;

  // The path is that of the configuration owner, not necessarily of the interface, because routing
  // uses PATH to find the driver that answers the request.
  Status = gBS->HandleProtocol (FindConfigOwner (Entry->Handle), &gEfiDevicePathProtocolGuid, (VOID **)&Path);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  PathSize = DevicePathBytes (Path);
  if (PathSize == 0) {
    return EFI_NOT_FOUND;
  }

  // Characters up to the end of the path digits: 5 for "GUID=", 32 GUID digits, 6 for "&NAME=", 4
  // x 23 = 92 name digits, 6 for "&PATH=" and two per path byte. A 64-byte path gives 141 + 128 =
  // 269. The "&OFFSET=0&WIDTH=108" tail adds 19 more and comes out of the extra room.
  HeaderChars = 5 + 2 * sizeof (EFI_GUID) + 6 + 4 * (sizeof (NIC_IP4_CONFIG_VARIABLE_NAME) / sizeof (CHAR16) - 1) +
                6 + 2 * PathSize;
  Text = (CHAR16 *)AllocateZeroPool ((HeaderChars + CONFIG_REQUEST_EXTRA_CHARS + 1) * sizeof (CHAR16));
  if (Text == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Length = 0;
  AppendText (Text, &Length, u"GUID=");
  AppendHexBytes (Text, &Length, (CONST UINT8 *)&mNicIp4ConfigNvDataGuid, sizeof (EFI_GUID));
  AppendText (Text, &Length, u"&NAME=");
  for (Name = NIC_IP4_CONFIG_VARIABLE_NAME; *Name != 0; Name++) {
    // Each name character is sent as four hex digits with the high byte written as 00, so 'E'
    // (0x45) becomes "0045". This holds because the name is plain ASCII.
    Code = (UINT8)*Name;
    AppendText (Text, &Length, u"00");
    AppendHexBytes (Text, &Length, &Code, 1);
  }

  AppendText (Text, &Length, u"&PATH=");
  AppendHexBytes (Text, &Length, (CONST UINT8 *)Path, PathSize);
  AppendText (Text, &Length, u"&OFFSET=0&WIDTH=" NIC_IP4_BLOCK_WIDTH_TEXT);

  *Request = Text;
  return EFI_SUCCESS;
}

// Refreshes Entry->Block from the configuration driver: the request text goes to ExtractConfig,
// and ConfigToBlock turns the answer into bytes. EFI_SUCCESS does not promise a block; when the
// driver gives no usable answer, Entry->Block is NULL. Errors are kept for a missing routing
// protocol, a request that cannot be built and lack of memory.
STATIC
EFI_STATUS
ReadNicIp4Config (
  IN NIC_ENTRY  *Entry
  )
{
  EFI_HII_CONFIG_ROUTING_PROTOCOL  *Routing;
  NIC_IP4_CONFIG_BLOCK             *Block;
  CHAR16                           *Request;
  EFI_STRING                       Progress;
  EFI_STRING                       Results;
  UINTN                            Size;
  EFI_STATUS                       Status;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, NULL, (VOID **)&Routing))) {
    return EFI_NOT_FOUND;
  }

  Status = BuildConfigRequest (Entry, &Request);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Decoding goes into a scratch block, so the entry's own block is replaced only after the whole
  // conversion has succeeded.
  Block = (NIC_IP4_CONFIG_BLOCK *)AllocateZeroPool (NIC_IP4_BLOCK_SIZE);
  if (Block == NULL) {
    FreePool (Request);
    return EFI_OUT_OF_RESOURCES;
  }

  // Results is tested after the call whether or not it succeeded, so it must start as NULL.
  Results = NULL;
  Status  = Routing->ExtractConfig (Routing, Request, &Progress, &Results);
  if (!EFI_ERROR (Status)) {
    Size   = NIC_IP4_BLOCK_SIZE;
    Status = Routing->ConfigToBlock (Routing, Results, (UINT8 *)Block, &Size, &Progress);
  }

  if (Results != NULL) {
    FreePool (Results);
  }

  FreePool (Request);

  if (EFI_ERROR (Status)) {
    //
    // No readable block: the interface joins without one.
    //
    if (Entry->Block != NULL) {
      FreePool (Entry->Block);
      Entry->Block = NULL;
    }

    FreePool (Block);
    return EFI_SUCCESS;
  }

  // A second read of the same entry reuses its buffer; only the first one allocates.
  if (Entry->Block == NULL) {
    Entry->Block = (NIC_IP4_CONFIG_BLOCK *)AllocatePool (NIC_IP4_BLOCK_SIZE);
    if (Entry->Block == NULL) {
      FreePool (Block);
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // Only the meaningful part is copied next, so clearing first removes routes left over from an
  // earlier, longer table.
  ZeroMem (Entry->Block, NIC_IP4_BLOCK_SIZE);
  CopyMem (Entry->Block, Block, MeaningfulLength (Block));
  // The clamped count is stored, so later loops over Routes stay within the 16 slots whatever the
  // driver reported.
  Entry->Block->RouteTableSize = FittingRouteCount (Block);
  Entry->Block->RouteTable     = Entry->Block->Routes;
  FreePool (Block);
  return EFI_SUCCESS;
}

// The reverse of ReadNicIp4Config: BlockToConfig encodes the block into text using the same
// request, and RouteConfig delivers it to the driver. The caller's block is left unchanged, and
// Entry serves only to build the request.
STATIC
EFI_STATUS
WriteNicIp4Config (
  IN NIC_ENTRY                   *Entry,
  IN CONST NIC_IP4_CONFIG_BLOCK  *Block
  )
{
  EFI_HII_CONFIG_ROUTING_PROTOCOL  *Routing;
  NIC_IP4_CONFIG_BLOCK             *Buffer;
  CHAR16                           *Request;
  EFI_STRING                       Config;
  EFI_STRING                       Progress;
  EFI_STATUS                       Status;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, NULL, (VOID **)&Routing))) {
    return EFI_NOT_FOUND;
  }

  Status = BuildConfigRequest (Entry, &Request);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Buffer = (NIC_IP4_CONFIG_BLOCK *)AllocateZeroPool (NIC_IP4_BLOCK_SIZE);
  if (Buffer == NULL) {
    FreePool (Request);
    return EFI_OUT_OF_RESOURCES;
  }

  // The caller's block is normalized in a zeroed copy: unused route slots go out as zeros, the
  // count is clamped and the table pointer refers to this buffer.
  CopyMem (Buffer, Block, MeaningfulLength (Block));
  Buffer->RouteTableSize = FittingRouteCount (Block);
  Buffer->RouteTable     = Buffer->Routes;

  Config = NULL;
  Status = Routing->BlockToConfig (Routing, Request, (CONST UINT8 *)Buffer, NIC_IP4_BLOCK_SIZE, &Config, &Progress);
  // A failed conversion is reported as EFI_NOT_FOUND whatever its cause, while a failure of
  // RouteConfig keeps its own status.
  if (EFI_ERROR (Status) || (Config == NULL)) {
    Status = EFI_NOT_FOUND;
  } else {
    Status = Routing->RouteConfig (Routing, Config, &Progress);
    // The driver's answer that the configuration is already under way counts as success, so the
    // caller goes on to wait for the address.
    if (Status == EFI_ALREADY_STARTED) {
      Status = EFI_SUCCESS;
    }
  }

  if (Config != NULL) {
    FreePool (Config);
  }

  FreePool (Buffer);
  FreePool (Request);
  return Status;
}

// Reads the hardware type and current MAC address of an interface through a temporary
// managed-network child. EFI_NOT_STARTED may come back with Address filled in, so a caller must
// not treat that status as a failure.
STATIC
EFI_STATUS
ReadNicAddress (
  IN  EFI_HANDLE   Handle,
  OUT NIC_ADDRESS  *Address
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *MnpSb;
  EFI_MANAGED_NETWORK_PROTOCOL  *Mnp;
  EFI_SIMPLE_NETWORK_MODE       SnpMode;
  EFI_HANDLE                    Child;
  EFI_STATUS                    Status;

  Status = OpenMnpChild (Handle, &MnpSb, &Child, &Mnp);
  // Without a child there is nothing to destroy. Past this point the child exists even if opening
  // its protocol failed, so every path runs through DestroyChild.
  if (MnpSb == NULL) {
    return Status;
  }

  if (!EFI_ERROR (Status)) {
    ZeroMem (&SnpMode, sizeof (SnpMode));
    Status = Mnp->GetModeData (Mnp, NULL, &SnpMode);
    // A new child has not been configured, and GetModeData then answers EFI_NOT_STARTED. The
    // network mode data is taken in that case as well.
    if (!EFI_ERROR (Status) || (Status == EFI_NOT_STARTED)) {
      ZeroMem (Address, sizeof (*Address));
      Address->IfType = SnpMode.IfType;
      // Clamped to the array, so the copy below cannot overrun it. An Ethernet address gives 6.
      Address->Length = (UINT8)MIN (SnpMode.HwAddressSize, (UINT32)NIC_ADDRESS_MAX_MAC);
      CopyMem (Address->MacAddress, SnpMode.CurrentAddress.Addr, Address->Length);
    }
  }

  MnpSb->DestroyChild (MnpSb, Child);
  return Status;
}

// Frees each entry with its block and leaves the list empty. The head must be initialized; an
// empty list is fine, which lets ConfigureByNicIp4Config call this after any failure of
// BuildNicList.
STATIC
VOID
FreeNicList (
  IN LIST_ENTRY  *List
  )
{
  while (!IsListEmpty (List)) {
    NIC_ENTRY  *Entry = NIC_ENTRY_FROM_LINK (GetFirstNode (List));

    RemoveEntryList (&Entry->Link);
    if (Entry->Block != NULL) {
      FreePool (Entry->Block);
    }

    FreePool (Entry);
  }
}

/**
  Collects the Managed Network interfaces with link, with their NIC
  addresses and configuration blocks.
**/
STATIC
EFI_STATUS
BuildNicList (
  OUT LIST_ENTRY  *List
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  UINTN       Index;
  NIC_ENTRY   *Entry;
  EFI_STATUS  Status;

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  Status = EFI_SUCCESS;
  for (Index = 0; Index < Count; Index++) {
    if (EFI_ERROR (CheckMediaPresent (Handles[Index]))) {
      continue;
    }

    gNetConnect.Ipv4Interface = Handles[Index];
    Entry                     = (NIC_ENTRY *)AllocateZeroPool (sizeof (*Entry));
    if (Entry == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }

    Entry->Signature = NIC_ENTRY_SIGNATURE;
    Entry->Handle    = Handles[Index];
    // The entry joins the list before anything is read into it. If a later step fails, the
    // caller's FreeNicList finds and frees it, so there is no separate cleanup here.
    InsertTailList (List, &Entry->Link);

    Status = ReadNicAddress (Entry->Handle, &Entry->Address);
    // EFI_NOT_STARTED still delivers an address, so only other errors stop the collection.
    if (EFI_ERROR (Status) && (Status != EFI_NOT_STARTED)) {
      break;
    }

    Status = ReadNicIp4Config (Entry);
    if (EFI_ERROR (Status)) {
      break;
    }
  }

  FreePool (Handles);
  // One failed interface fails the whole list, and so does finding none with link. Entries already
  // collected stay in List for the caller to free.
  if (EFI_ERROR (Status) || IsListEmpty (List)) {
    return EFI_NOT_FOUND;
  }

  return EFI_SUCCESS;
}

/**
  Switches an interface to DHCP by writing a block with source DHCP and no
  address, then waits for the address.
**/
STATIC
EFI_STATUS
RequestNicDhcp (
  IN NIC_ENTRY  *Entry
  )
{
  NIC_IP4_CONFIG_BLOCK  *Block;
  EFI_STATUS            Status;

  Block = (NIC_IP4_CONFIG_BLOCK *)AllocateZeroPool (NIC_IP4_BLOCK_SIZE);
  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The block names the interface by its hardware address. Station address and mask stay zero from
  // the allocation, since DHCP is to supply them.
  CopyMem (&Block->NicAddress, &Entry->Address, sizeof (NIC_ADDRESS));
  Block->Source         = NIC_IP4_SOURCE_DHCP;
  Block->Permanent      = FALSE;
  Block->RouteTableSize = 0;
  Block->RouteTable     = Block->Routes;

  Status = WriteNicIp4Config (Entry, Block);
  FreePool (Block);
  // Compared with EFI_SUCCESS instead of tested with EFI_ERROR, so a warning status also ends the
  // request before the wait.
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  if (EFI_ERROR (WaitForIp4Address (Entry->Handle))) {
    return EFI_ACCESS_DENIED;
  }

  return EFI_SUCCESS;
}

/**
  Reads the DNS servers (option 6) and the DHCP server (option 54) of the
  bound reply into the record, in packet order.
**/
STATIC
EFI_STATUS
ReadDhcpOptions (
  IN EFI_DHCP4_PROTOCOL  *Dhcp4
  )
{
  EFI_DHCP4_MODE_DATA      Mode;
  EFI_DHCP4_PACKET_OPTION  **Options;
  IP_CONFIG_RECORD         *Record;
  UINT32                   Count;
  UINT32                   Index;
  EFI_STATUS               Status;

  Record = gNetConnect.IpConfig;
  Status = Dhcp4->GetModeData (Dhcp4, &Mode);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The reply packet is used only in the bound state, so this function has to run after a
  // completed Start and before Stop.
  if ((Mode.State != Dhcp4Bound) || (Mode.ReplyPacket == NULL)) {
    return EFI_NO_MAPPING;
  }

  Count = 0;
  // The first call passes no array and only learns the number of options; EFI_BUFFER_TOO_SMALL is
  // the expected answer. Any other status, success included, means there is nothing to read.
  if (Dhcp4->Parse (Dhcp4, Mode.ReplyPacket, &Count, NULL) != EFI_BUFFER_TOO_SMALL) {
    return EFI_DEVICE_ERROR;
  }

  Options = (EFI_DHCP4_PACKET_OPTION **)AllocateZeroPool ((Count + 1) * sizeof (*Options));
  if (Options == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The second call fills the array with pointers into the reply packet. Only the array is freed
  // afterwards, never the options themselves.
  if (EFI_ERROR (Dhcp4->Parse (Dhcp4, Mode.ReplyPacket, &Count, Options))) {
    FreePool (Options);
    return EFI_DEVICE_ERROR;
  }

  Status = EFI_SUCCESS;
  for (Index = 0; Index < Count; Index++) {
    if (Options[Index] == NULL) {
      continue;
    }

    if (Options[Index]->OpCode == DHCP4_OPTION_DNS_SERVER) {
      // The option is a list of 4-byte addresses, so a length of 4, 8 or 12 is accepted, while 0
      // or 6 is rejected.
      if ((Options[Index]->Length == 0) || ((Options[Index]->Length % sizeof (EFI_IPv4_ADDRESS)) != 0)) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }

      CopyMem (&Record->DnsServer1.v4, Options[Index]->Data, sizeof (EFI_IPv4_ADDRESS));
      // After the multiple-of-four check, 5 or more means at least 8 bytes, so a second address is
      // present. With 4 bytes DnsServer2 keeps its former value; with 12 the third address is
      // ignored.
      if (Options[Index]->Length >= 5) {
        CopyMem (&Record->DnsServer2.v4, Options[Index]->Data + sizeof (EFI_IPv4_ADDRESS), sizeof (EFI_IPv4_ADDRESS));
      }
    } else if (Options[Index]->OpCode == DHCP4_OPTION_SERVER_ID) {
      if (Options[Index]->Length != sizeof (EFI_IPv4_ADDRESS)) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }

      CopyMem (&Record->DhcpServer.v4, Options[Index]->Data, sizeof (EFI_IPv4_ADDRESS));
    }
  }

  FreePool (Options);
  return Status;
}

/**
  Runs a DHCPv4 exchange of our own on the interface to learn the DNS
  servers and the DHCP server.
**/
STATIC
EFI_STATUS
RunDhcp4ForDns (
  IN NIC_ENTRY  *Entry
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *Dhcp4Sb;
  EFI_DHCP4_PROTOCOL            *Dhcp4;
  EFI_DHCP4_CONFIG_DATA         Config;
  EFI_DHCP4_PACKET_OPTION       *OptionList[1];
  UINT8                         RequestOption[3];
  EFI_HANDLE                    Child;
  UINTN                         Retry;
  UINTN                         Stall;
  EFI_STATUS                    Status;

  // The link is checked again because waiting for the address may have taken a while since the
  // list was built.
  if (EFI_ERROR (CheckMediaPresent (Entry->Handle))) {
    return EFI_NO_MEDIA;
  }

  Status = gBS->HandleProtocol (Entry->Handle, &gEfiDhcp4ServiceBindingProtocolGuid, (VOID **)&Dhcp4Sb);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Child  = NULL;
  Status = Dhcp4Sb->CreateChild (Dhcp4Sb, &Child);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Opened by driver with the interface as controller; the CloseProtocol call at the end must name
  // the same agent and controller.
  Status = gBS->OpenProtocol (Child, &gEfiDhcp4ProtocolGuid, (VOID **)&Dhcp4, gImageHandle, Entry->Handle,
                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    Dhcp4Sb->DestroyChild (Dhcp4Sb, Child);
    return Status;
  }

  //
  // Option 55 (parameter request list) asking for option 6.
  //
  RequestOption[0] = DHCP4_OPTION_PARAMETER_LIST;
  // The three bytes form one packed option: code, length 1, and the single requested code as data.
  // The array lives on the stack, which is enough because the instance is reset before this
  // function returns.
  RequestOption[1] = 1;
  RequestOption[2] = DHCP4_OPTION_DNS_SERVER;
  OptionList[0]    = (EFI_DHCP4_PACKET_OPTION *)RequestOption;
  ZeroMem (&Config, sizeof (Config));
  Config.OptionCount = 1;
  Config.OptionList  = OptionList;

  Status = Dhcp4->Configure (Dhcp4, &Config);
  // Only EFI_ACCESS_DENIED is retried. Any other result, good or bad, ends the loop at once, so
  // there are at most seven Configure calls in total.
  for (Retry = 0; (Status == EFI_ACCESS_DENIED) && (Retry < DHCP4_BUSY_RETRIES); Retry++) {
    for (Stall = 0; Stall < DHCP4_BUSY_WAIT_STALLS; Stall++) {
      gBS->Stall (DHCP4_BUSY_WAIT_STALL_US);
    }

    Status = Dhcp4->Configure (Dhcp4, &Config);
  }

  if (!EFI_ERROR (Status)) {
    // Without a completion event Start blocks until the exchange has finished, so the options can
    // be read directly afterwards.
    Status = Dhcp4->Start (Dhcp4, NULL);
    if (!EFI_ERROR (Status)) {
      Status = ReadDhcpOptions (Dhcp4);
    }

    // Ends the session and resets the instance even when Start or the parsing failed. Both results
    // are ignored, so Status still tells how the exchange itself went.
    Dhcp4->Stop (Dhcp4);
    Dhcp4->Configure (Dhcp4, NULL);
  }

  // The protocol is closed before the child is destroyed, so that our by-driver open does not
  // stand in the way of its removal.
  gBS->CloseProtocol (Child, &gEfiDhcp4ProtocolGuid, gImageHandle, Entry->Handle);
  Dhcp4Sb->DestroyChild (Dhcp4Sb, Child);
  return Status;
}

/**
  Reads the block back after DHCP and takes its address, mask and default
  gateway into the record.
**/
STATIC
EFI_STATUS
ReadBackNicIp4Config (
  IN NIC_ENTRY  *Entry
  )
{
  NETWORK_CONNECT_PROTOCOL  *Connect;
  IP_CONFIG_RECORD          *Record;
  EFI_IP4_ROUTE_TABLE       *Route;
  EFI_IPv4_ADDRESS          Gateway;
  UINT32                    Index;
  EFI_STATUS                Status;

  // Success here may still leave no block; that case is caught by the NULL check further down.
  if (EFI_ERROR (ReadNicIp4Config (Entry))) {
    return EFI_NOT_FOUND;
  }

  Status = gBS->LocateProtocol (&gNetworkConnectProtocolGuid, NULL, (VOID **)&Connect);
  // The link is checked through the published protocol, so a cable pulled during DHCP is reported
  // before the record is touched.
  if (!EFI_ERROR (Status)) {
    Status = Connect->CheckLink ();
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Entry->Block == NULL) {
    return EFI_NOT_FOUND;
  }

  Record = gNetConnect.IpConfig;
  CopyMem (&Record->StationAddress.v4, &Entry->Block->StationAddress, sizeof (EFI_IPv4_ADDRESS));
  CopyMem (&Record->SubnetMask, &Entry->Block->SubnetMask, sizeof (EFI_IPv4_ADDRESS));

  ZeroMem (&Gateway, sizeof (Gateway));
  for (Index = 0; Index < FittingRouteCount (Entry->Block); Index++) {
    Route = &Entry->Block->Routes[Index];
    if ((ReadUnaligned32 ((UINT32 *)Route->SubnetAddress.Addr) == 0) &&
        (ReadUnaligned32 ((UINT32 *)Route->SubnetMask.Addr) == 0))
    {
      CopyMem (&Gateway, &Route->GatewayAddress, sizeof (Gateway));
    }
  }

  // The whole field is cleared first because the copy below fills only its IPv4 part.
  ZeroMem (&Record->Gateway, sizeof (Record->Gateway));
  CopyMem (&Record->Gateway.v4, &Gateway, sizeof (Gateway));
  return EFI_SUCCESS;
}

// Runs the older path on the first interface with link; the others are collected but not tried.
// The order matters: the driver is switched to DHCP and gets an address, our own exchange then
// adds the DNS data, and the block is read back last, when it holds the final address. Every
// failure is reported as EFI_NOT_FOUND.
EFI_STATUS
ConfigureByNicIp4Config (
  VOID
  )
{
  LIST_ENTRY  Nics;
  NIC_ENTRY   *First;
  EFI_STATUS  Status;

  // Must come before BuildNicList, which can fail without touching the list; FreeNicList then
  // still needs a valid head.
  InitializeListHead (&Nics);
  Status = BuildNicList (&Nics);
  if (EFI_ERROR (Status)) {
    FreeNicList (&Nics);
    return EFI_NOT_FOUND;
  }

  First = NIC_ENTRY_FROM_LINK (GetFirstNode (&Nics));
  if (EFI_ERROR (RequestNicDhcp (First))) {
    FreeNicList (&Nics);
    return EFI_NOT_FOUND;
  }

  // The result is ignored on purpose: address, mask and gateway come from the block, so a failed
  // exchange costs only the DNS and DHCP server entries.
  RunDhcp4ForDns (First);

  Status = ReadBackNicIp4Config (First);
  FreeNicList (&Nics);
  return EFI_ERROR (Status) ? EFI_NOT_FOUND : Status;
}
