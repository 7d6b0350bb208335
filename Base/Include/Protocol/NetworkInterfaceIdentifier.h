/** @file
  Network Interface Identifier protocol (revision 3.1) and the Universal
  Network Driver Interface (UNDI) it describes: the !PXE structure, the
  command descriptor block, op codes, op flags, status codes, status flags
  and the parameter (CPB) and data (DB) blocks of every UNDI command.

  All UNDI structures are byte packed.
**/
#ifndef PROTOCOL_NETWORK_INTERFACE_IDENTIFIER_H_
#define PROTOCOL_NETWORK_INTERFACE_IDENTIFIER_H_

#include <Uefi.h>

//
// Network Interface Identifier protocol.
//
#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID \
  { 0xE18541CD, 0xF755, 0x4f73, { 0x92, 0x8D, 0x64, 0x3C, 0x8A, 0x79, 0xB2, 0x29 } }
#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31 \
  { 0x1ACED566, 0x76ED, 0x4218, { 0xBC, 0x81, 0x76, 0x7F, 0x1F, 0x97, 0x7A, 0x89 } }
// The two GUIDs mark the revision of the interface rather than a different layout: the structure
// behind both is the same, so code that finds either can share its reading code.
inline EFI_GUID gEfiNetworkInterfaceIdentifierProtocolGuid   = EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID;
inline EFI_GUID gEfiNetworkInterfaceIdentifierProtocolGuid_31 = EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31;

#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION  0x00020000

typedef enum {
  EfiNetworkInterfaceUndi = 1
} EFI_NETWORK_INTERFACE_TYPE;

// Natural alignment gives this layout without packing: three 8-byte fields, ImageSize at 24,
// StringId at 28 and single bytes from 32. IfNum ends at 38, and two bytes of padding bring the
// size to 40.
typedef struct {
  UINT64   Revision;
  UINT64   Id;             ///< address of the !PXE structure
  UINT64   ImageAddr;
  UINT32   ImageSize;
  // The four characters fill the array and leave no room for a terminator, so compare exactly four
  // bytes instead of using a string function.
  CHAR8    StringId[4];    ///< "UNDI"
  UINT8    Type;           ///< EFI_NETWORK_INTERFACE_TYPE
  UINT8    MajorVer;
  UINT8    MinorVer;
  BOOLEAN  Ipv6Supported;
  // Selects one interface of a UNDI that serves several; the same number goes into IFnum of each
  // command block.
  UINT16   IfNum;
} EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL;

typedef EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31;

STATIC_ASSERT (sizeof (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL) == 40, "NII size");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, Id) == 8, "NII Id");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, ImageAddr) == 16, "NII ImageAddr");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, ImageSize) == 24, "NII ImageSize");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, StringId) == 28, "NII StringId");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, Type) == 32, "NII Type");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, MajorVer) == 33, "NII MajorVer");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, MinorVer) == 34, "NII MinorVer");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, Ipv6Supported) == 35, "NII Ipv6Supported");
STATIC_ASSERT (OFFSET_OF (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, IfNum) == 36, "NII IfNum");

//
// UNDI basic types.
//
typedef UINT8   PXE_UINT8;
typedef UINT16  PXE_UINT16;
typedef UINT32  PXE_UINT32;
typedef UINTN   PXE_UINTN;
typedef UINT64  PXE_UINT64;
typedef VOID    PXE_VOID;
typedef PXE_UINT8  PXE_BOOL;
#define PXE_FALSE  0
// Evaluates to 1. A PXE_BOOL is a whole byte, so test it against PXE_FALSE instead of comparing
// with PXE_TRUE.
#define PXE_TRUE   (!PXE_FALSE)

typedef PXE_UINT16  PXE_OPCODE;
typedef PXE_UINT16  PXE_OPFLAGS;
typedef PXE_UINT16  PXE_STATFLAGS;
typedef PXE_UINT16  PXE_STATCODE;
typedef PXE_UINT16  PXE_IFNUM;
typedef PXE_UINT16  PXE_CONTROL;
typedef PXE_UINT8   PXE_FRAME_TYPE;
typedef PXE_UINT32  PXE_IPV4;
// An array type, so it cannot be assigned with = and turns into a pointer when passed to a
// function.
typedef PXE_UINT32  PXE_IPV6[4];
#define PXE_MAC_LENGTH  32
// Sized for the longest hardware address. Ethernet uses the first PXE_HWADDR_LEN_ETHER bytes, that
// is 6 of the 32.
typedef PXE_UINT8   PXE_MAC_ADDR[PXE_MAC_LENGTH];
typedef PXE_UINT8   PXE_IFTYPE;
typedef UINT16      PXE_MEDIA_PROTOCOL;

// The first character goes into the lowest byte, so the value reads in order in little-endian
// memory: 'P', 'C', 'I', 'R' gives 0x52494350. The 0xFF masks keep a negative char from spilling
// into the other bytes.
#define PXE_BUSTYPE(a, b, c, d) \
  ((((PXE_UINT32) (d) & 0xFF) << 24) | (((PXE_UINT32) (c) & 0xFF) << 16) | \
   (((PXE_UINT32) (b) & 0xFF) << 8) | ((PXE_UINT32) (a) & 0xFF))

#define PXE_BUSTYPE_PXE   PXE_BUSTYPE ('!', 'P', 'X', 'E')
#define PXE_BUSTYPE_PCI   PXE_BUSTYPE ('P', 'C', 'I', 'R')
#define PXE_BUSTYPE_PC_CARD  PXE_BUSTYPE ('P', 'C', 'C', 'R')
#define PXE_BUSTYPE_USB   PXE_BUSTYPE ('U', 'S', 'B', 'R')
#define PXE_BUSTYPE_1394  PXE_BUSTYPE ('1', '3', '9', '4')

// Swaps the two bytes, so 0x0800 becomes 0x0008. The argument is evaluated twice and must have no
// side effects.
#define PXE_SWAP_UINT16(n)  ((((PXE_UINT16) (n) & 0x00FF) << 8) | (((PXE_UINT16) (n) & 0xFF00) >> 8))

//
// Interface types (IFtype of GET_INIT_INFO), from the assigned ARP hardware types.
//
#define PXE_IFTYPE_ETHERNET       0x01
#define PXE_IFTYPE_TOKENRING      0x04
#define PXE_IFTYPE_FIBRE_CHANNEL  0x12

//
// Control field of the CDB.
//
#define PXE_CONTROL_QUEUE_IF_BUSY     0x0002
// Set when another command block follows directly after this one in memory.
#define PXE_CONTROL_LINK              0x0001
// Zero is the absence of the link bit, so the end of a list is found by masking with
// PXE_CONTROL_LINK. It can be combined with PXE_CONTROL_QUEUE_IF_BUSY.
#define PXE_CONTROL_LAST_CDB_IN_LIST  0x0000

//
// Frame types (DB of RECEIVE).
//
#define PXE_FRAME_TYPE_NONE                     0x00
// Frame types are plain numbers, not bits: 0x03 is filtered multicast, not unicast combined with
// broadcast.
#define PXE_FRAME_TYPE_UNICAST                  0x01
#define PXE_FRAME_TYPE_BROADCAST                0x02
#define PXE_FRAME_TYPE_FILTERED_MULTICAST       0x03
#define PXE_FRAME_TYPE_PROMISCUOUS              0x04
#define PXE_FRAME_TYPE_PROMISCUOUS_MULTICAST    0x05
#define PXE_FRAME_TYPE_MULTICAST                PXE_FRAME_TYPE_FILTERED_MULTICAST

//
// Op codes.
//
#define PXE_OPCODE_GET_STATE          0x0000
// The op codes follow the life of an interface: START leads from stopped to started, INITIALIZE to
// initialized, and SHUTDOWN and then STOP lead back. A command issued in the wrong state fails
// with a code such as PXE_STATCODE_NOT_STARTED.
#define PXE_OPCODE_START              0x0001
#define PXE_OPCODE_STOP               0x0002
// Comes after START and before INITIALIZE, because its answer supplies the memory size and limits
// that INITIALIZE needs.
#define PXE_OPCODE_GET_INIT_INFO      0x0003
#define PXE_OPCODE_GET_CONFIG_INFO    0x0004
#define PXE_OPCODE_INITIALIZE         0x0005
#define PXE_OPCODE_RESET              0x0006
#define PXE_OPCODE_SHUTDOWN           0x0007
#define PXE_OPCODE_INTERRUPT_ENABLES  0x0008
#define PXE_OPCODE_RECEIVE_FILTERS    0x0009
#define PXE_OPCODE_STATION_ADDRESS    0x000A
#define PXE_OPCODE_STATISTICS         0x000B
#define PXE_OPCODE_MCAST_IP_TO_MAC    0x000C
#define PXE_OPCODE_NVDATA             0x000D
#define PXE_OPCODE_GET_STATUS         0x000E
#define PXE_OPCODE_FILL_HEADER        0x000F
#define PXE_OPCODE_TRANSMIT           0x0010
#define PXE_OPCODE_RECEIVE            0x0011
#define PXE_OPCODE_LAST_VALID         0x0011
// Has the same value as PXE_OPCODE_LAST_VALID; an added op code means raising both.
#define PXE_OPCODE_VALID_MAX          0x0011

//
// Op flags.
//
#define PXE_OPFLAGS_NOT_USED  0x0000

// INITIALIZE
#define PXE_OPFLAGS_INITIALIZE_CABLE_DETECT_MASK     0x0001
// Zero requests cable detection, so a caller that leaves the flags clear gets it; skipping the
// check takes an explicit bit.
#define PXE_OPFLAGS_INITIALIZE_DETECT_CABLE          0x0000
#define PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE   0x0001

// RESET
#define PXE_OPFLAGS_RESET_DISABLE_INTERRUPTS  0x0001
// Independent of the interrupt bit, so 0x0003 disables both in one reset.
#define PXE_OPFLAGS_RESET_DISABLE_FILTERS     0x0002

// INTERRUPT_ENABLES
#define PXE_OPFLAGS_INTERRUPT_OPMASK    0xC000
// The top two bits hold the operation and the low bits the interrupts it applies to: 0x8003
// enables receive and transmit. Several enables may be combined in one command.
#define PXE_OPFLAGS_INTERRUPT_ENABLE    0x8000
#define PXE_OPFLAGS_INTERRUPT_DISABLE   0x4000
// Zero in the operation field, so a read is recognised by masking with
// PXE_OPFLAGS_INTERRUPT_OPMASK and comparing, not by testing a bit.
#define PXE_OPFLAGS_INTERRUPT_READ      0x0000
#define PXE_OPFLAGS_INTERRUPT_RECEIVE   0x0001
#define PXE_OPFLAGS_INTERRUPT_TRANSMIT  0x0002
#define PXE_OPFLAGS_INTERRUPT_COMMAND   0x0004
#define PXE_OPFLAGS_INTERRUPT_SOFTWARE  0x0008

// RECEIVE_FILTERS
#define PXE_OPFLAGS_RECEIVE_FILTER_OPMASK              0xC000
#define PXE_OPFLAGS_RECEIVE_FILTER_ENABLE              0x8000
#define PXE_OPFLAGS_RECEIVE_FILTER_DISABLE             0x4000
#define PXE_OPFLAGS_RECEIVE_FILTER_READ                0x0000
// Lies outside the operation mask 0xC000, so it can accompany a change of filters: 0x6000 is a
// disable that also resets the multicast list.
#define PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST    0x2000
#define PXE_OPFLAGS_RECEIVE_FILTER_UNICAST             0x0001
#define PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST           0x0002
// Relies on a list of addresses in the parameter block, unlike the all-multicast bit, which needs
// no list.
#define PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST  0x0004
#define PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS         0x0008
#define PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST       0x0010

// STATION_ADDRESS
#define PXE_OPFLAGS_STATION_ADDRESS_READ   0x0000
// Read and write share the value 0. What makes the command a write is the PXE_CPB_STATION_ADDRESS
// passed with it; a read passes no parameter block.
#define PXE_OPFLAGS_STATION_ADDRESS_WRITE  0x0000
#define PXE_OPFLAGS_STATION_ADDRESS_RESET  0x0001

// STATISTICS
#define PXE_OPFLAGS_STATISTICS_READ   0x0000
#define PXE_OPFLAGS_STATISTICS_RESET  0x0001

// MCAST_IP_TO_MAC
#define PXE_OPFLAGS_MCAST_IP_TO_MAC_OPMASK  0x0003
#define PXE_OPFLAGS_MCAST_IPV4_TO_MAC       0x0000
// Also says which member of PXE_IP_ADDR the parameter block holds, so the flag and the block must
// be set together.
#define PXE_OPFLAGS_MCAST_IPV6_TO_MAC       0x0001

// NVDATA
#define PXE_OPFLAGS_NVDATA_OPMASK  0x0001
#define PXE_OPFLAGS_NVDATA_READ    0x0000
#define PXE_OPFLAGS_NVDATA_WRITE   0x0001

// GET_STATUS
#define PXE_OPFLAGS_GET_INTERRUPT_STATUS       0x0001
// These three bits may be combined, and 0x0007 asks for everything at once. This one needs a data
// block with room for the buffer addresses.
#define PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS    0x0002
#define PXE_OPFLAGS_GET_MEDIA_STATUS           0x0004

// FILL_HEADER
#define PXE_OPFLAGS_FILL_HEADER_OPMASK      0x0001
// Switches the expected parameter block from PXE_CPB_FILL_HEADER to
// PXE_CPB_FILL_HEADER_FRAGMENTED. The two differ from offset 64 on, so a mismatch would be read as
// wrong addresses and lengths.
#define PXE_OPFLAGS_FILL_HEADER_FRAGMENTED  0x0001
#define PXE_OPFLAGS_FILL_HEADER_WHOLE       0x0000

// TRANSMIT
#define PXE_OPFLAGS_SWUNDI_TRANSMIT_OPMASK  0x0001
// Waits for the frame to be sent before the command returns, so the buffer can be reused at once.
// Without it, the buffer stays in use until GET_STATUS hands its address back.
#define PXE_OPFLAGS_TRANSMIT_BLOCK          0x0001
#define PXE_OPFLAGS_TRANSMIT_DONT_BLOCK     0x0000
#define PXE_OPFLAGS_TRANSMIT_OPMASK         0x0002
// Fragmentation is bit 1 here but bit 0 for FILL_HEADER, so the flags of one command cannot be
// reused for the other. A blocking, fragmented transmit is 0x0003.
#define PXE_OPFLAGS_TRANSMIT_FRAGMENTED     0x0002
#define PXE_OPFLAGS_TRANSMIT_WHOLE          0x0000

//
// Status flags.
//
#define PXE_STATFLAGS_INITIALIZE        0x0000
// The upper two bits tell how far the command got, and the lower bits carry results whose meaning
// depends on the op code. Mask before comparing: 0xC002 is a completed command with result bit
// 0x0002.
#define PXE_STATFLAGS_STATUS_MASK       0xC000
// Contains the bits of both the failed and the queued value, so testing for 0x8000 or 0x4000 alone
// would also match a completed command.
#define PXE_STATFLAGS_COMMAND_COMPLETE  0xC000
#define PXE_STATFLAGS_COMMAND_FAILED    0x8000
#define PXE_STATFLAGS_COMMAND_QUEUED    0x4000

// GET_STATE
#define PXE_STATFLAGS_GET_STATE_MASK         0x0003
// The state is a two-bit number with stopped as 0, so mask with PXE_STATFLAGS_GET_STATE_MASK and
// compare.
#define PXE_STATFLAGS_GET_STATE_INITIALIZED  0x0002
#define PXE_STATFLAGS_GET_STATE_STARTED      0x0001
#define PXE_STATFLAGS_GET_STATE_STOPPED      0x0000

// GET_INIT_INFO
#define PXE_STATFLAGS_CABLE_DETECT_MASK                  0x0001
#define PXE_STATFLAGS_CABLE_DETECT_NOT_SUPPORTED         0x0000
#define PXE_STATFLAGS_CABLE_DETECT_SUPPORTED             0x0001
#define PXE_STATFLAGS_GET_STATUS_NO_MEDIA_MASK           0x0002
#define PXE_STATFLAGS_GET_STATUS_NO_MEDIA_NOT_SUPPORTED  0x0000
// Reports that GET_STATUS can notice missing media. Without this, a clear
// PXE_STATFLAGS_GET_STATUS_NO_MEDIA bit says nothing about the cable.
#define PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED      0x0002

// INITIALIZE
#define PXE_STATFLAGS_INITIALIZED_NO_MEDIA  0x0001

// RESET
#define PXE_STATFLAGS_RESET_NO_MEDIA  0x0001

// INTERRUPT_ENABLES
#define PXE_STATFLAGS_INTERRUPT_RECEIVE   0x0001
// Matches the transmit bit of the op flags, so the enabled set can be compared with the requested
// one after masking.
#define PXE_STATFLAGS_INTERRUPT_TRANSMIT  0x0002
#define PXE_STATFLAGS_INTERRUPT_COMMAND   0x0004

// RECEIVE_FILTERS
#define PXE_STATFLAGS_RECEIVE_FILTER_UNICAST             0x0001
// The five filter bits have the same values as the op flags for RECEIVE_FILTERS, so the active
// filters can be checked directly against those requested.
#define PXE_STATFLAGS_RECEIVE_FILTER_BROADCAST           0x0002
#define PXE_STATFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST  0x0004
#define PXE_STATFLAGS_RECEIVE_FILTER_PROMISCUOUS         0x0008
#define PXE_STATFLAGS_RECEIVE_FILTER_ALL_MULTICAST       0x0010

// GET_STATUS
#define PXE_STATFLAGS_GET_STATUS_INTERRUPT_MASK     0x000F
// No interrupt is the value 0 under the mask 0x000F; the buffer and media bits above the mask may
// still be set.
#define PXE_STATFLAGS_GET_STATUS_NO_INTERRUPTS      0x0000
#define PXE_STATFLAGS_GET_STATUS_RECEIVE            0x0001
#define PXE_STATFLAGS_GET_STATUS_TRANSMIT           0x0002
#define PXE_STATFLAGS_GET_STATUS_COMMAND            0x0004
#define PXE_STATFLAGS_GET_STATUS_SOFTWARE           0x0008
#define PXE_STATFLAGS_GET_STATUS_TXBUF_QUEUE_EMPTY  0x0010
// Tells the caller that TxBuffer in the data block received no addresses, so its contents must not
// be taken as completed buffers.
#define PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN  0x0020
#define PXE_STATFLAGS_GET_STATUS_NO_MEDIA           0x0040

//
// Status codes.
//
#define PXE_STATCODE_INITIALIZE           0x0000
// Shares the value 0 with the initial code, so a zero StatCode alone does not prove success; the
// status bits of StatFlags must show a completed command as well.
#define PXE_STATCODE_SUCCESS              0x0000
#define PXE_STATCODE_INVALID_CDB          0x0001
#define PXE_STATCODE_INVALID_CPB          0x0002
#define PXE_STATCODE_BUSY                 0x0003
// Concerns commands sent with PXE_CONTROL_QUEUE_IF_BUSY, while PXE_STATCODE_BUSY answers those
// sent without it.
#define PXE_STATCODE_QUEUE_FULL           0x0004
#define PXE_STATCODE_ALREADY_STARTED      0x0005
#define PXE_STATCODE_NOT_STARTED          0x0006
// STOP fails with this while the interface is still initialized; SHUTDOWN has to come first.
#define PXE_STATCODE_NOT_SHUTDOWN         0x0007
#define PXE_STATCODE_ALREADY_INITIALIZED  0x0008
#define PXE_STATCODE_NOT_INITIALIZED      0x0009
#define PXE_STATCODE_DEVICE_FAILURE       0x000A
#define PXE_STATCODE_NVDATA_FAILURE       0x000B
#define PXE_STATCODE_UNSUPPORTED          0x000C
#define PXE_STATCODE_BUFFER_FULL          0x000D
#define PXE_STATCODE_INVALID_PARAMETER    0x000E
#define PXE_STATCODE_INVALID_UNDI         0x000F
#define PXE_STATCODE_IPV4_NOT_SUPPORTED   0x0010
#define PXE_STATCODE_IPV6_NOT_SUPPORTED   0x0011
#define PXE_STATCODE_NOT_ENOUGH_MEMORY    0x0012
// The normal answer to RECEIVE when no frame is waiting, so a polling caller should not treat it
// as a device error.
#define PXE_STATCODE_NO_DATA              0x0013

//
// Miscellaneous UNDI values.
//
#define PXE_CPBSIZE_NOT_USED  0
#define PXE_DBSIZE_NOT_USED   0
#define PXE_CPBADDR_NOT_USED  (PXE_UINT64) 0
#define PXE_DBADDR_NOT_USED   (PXE_UINT64) 0

#define PXE_IFNUM_START                   0x00
#define PXE_IFNUM_INVALID                 0x00

// Payload only. With the 14-byte media header a full Ethernet frame buffer is 1500 + 14 = 1514
// bytes.
#define PXE_MAX_TXRX_UNIT_ETHER    1500
#define PXE_HWADDR_LEN_ETHER       0x0006
#define PXE_MAC_HEADER_LEN_ETHER   0x000E

// A bit in SupportedDuplexModes. These numbers do not match the request values for INITIALIZE:
// enabling full duplex is 1 here but 0x02 in DuplexMode, and forcing it is 2 here but 0x01 there.
// Translate between them instead of copying.
#define PXE_DUPLEX_ENABLE_FULL_SUPPORTED  1
#define PXE_DUPLEX_FORCE_FULL_SUPPORTED   2

// Support is a bit mask, so 3 means both kinds, while LoopBackMode takes a single LOOPBACK_ value;
// 3 is not one of them.
#define PXE_LOOPBACK_INTERNAL_SUPPORTED   1
#define PXE_LOOPBACK_EXTERNAL_SUPPORTED   2

#define PXE_DUPLEX_DEFAULT       0x00
#define PXE_FORCE_FULL_DUPLEX    0x01
#define PXE_ENABLE_FULL_DUPLEX   0x02
#define PXE_FORCE_HALF_DUPLEX    0x04
#define PXE_DISABLE_FULL_DUPLEX  0x08

#define LOOPBACK_NORMAL    0
#define LOOPBACK_INTERNAL  1
#define LOOPBACK_EXTERNAL  2

#define PXE_PROTOCOL_ETHERNET_IP    0x0800
// The number as written in the protocol lists. On a little-endian CPU it needs PXE_SWAP_UINT16 to
// appear as the bytes 08 06 in a frame.
#define PXE_PROTOCOL_ETHERNET_ARP   0x0806

#define MAX_PCI_CONFIG_LEN      64
// Counts 32-bit words, so the NVDATA blocks built from it cover 128 * 4 = 512 bytes.
#define MAX_EEPROM_LEN          128
// Sizes TxBuffer in PXE_DB_GET_STATUS, and so limits how many completed buffers one GET_STATUS can
// return.
#define MAX_XMIT_BUFFERS        32
#define MAX_MCAST_ADDRESS_CNT   8
// Upper limit for FragCnt; a frame in more pieces has to be copied together first.
#define MAX_XMIT_FRAGMENTS      16

//
// Mem_IO, Map_Mem and Delay arguments of the START callbacks.
//
#define PXE_IO_READ    0x0000
// Bit 0 tells write from read and bit 1 memory from port access, so PXE_MEM_WRITE is 0x0003.
#define PXE_IO_WRITE   0x0001
#define PXE_MEM_READ   0x0002
#define PXE_MEM_WRITE  0x0003

// Directions for Map_Mem, UnMap_Mem and Sync_Mem, seen from memory towards the device. Zero means
// both ways, so these are numbers and must not be combined as bits.
#define TO_AND_FROM_DEVICE  0
#define TO_DEVICE           1
#define FROM_DEVICE         2

// In microseconds, the unit of the Delay callback.
#define PXE_DELAY_MILLISECOND  1000
#define PXE_DELAY_SECOND       1000000
#define PXE_IO_DELAY           10
#define PXE_MAX_DELAY          0xFFFF

// Each number is both an index into Data and a bit position in Supported. For received bytes,
// 0x09, test bit 0x200 and then read Data[9].
#define PXE_STATISTICS_RX_TOTAL_FRAMES      0x00
#define PXE_STATISTICS_RX_GOOD_FRAMES       0x01
#define PXE_STATISTICS_RX_UNDERSIZE_FRAMES  0x02
#define PXE_STATISTICS_RX_OVERSIZE_FRAMES   0x03
#define PXE_STATISTICS_RX_DROPPED_FRAMES    0x04
#define PXE_STATISTICS_RX_UNICAST_FRAMES    0x05
#define PXE_STATISTICS_RX_BROADCAST_FRAMES  0x06
#define PXE_STATISTICS_RX_MULTICAST_FRAMES  0x07
#define PXE_STATISTICS_RX_CRC_ERROR_FRAMES  0x08
#define PXE_STATISTICS_RX_TOTAL_BYTES       0x09
// The transmit counters repeat the order of the receive counters ten places higher: CRC errors are
// 0x08 for receive and 0x12 for transmit.
#define PXE_STATISTICS_TX_TOTAL_FRAMES      0x0A
#define PXE_STATISTICS_TX_GOOD_FRAMES       0x0B
#define PXE_STATISTICS_TX_UNDERSIZE_FRAMES  0x0C
#define PXE_STATISTICS_TX_OVERSIZE_FRAMES   0x0D
#define PXE_STATISTICS_TX_DROPPED_FRAMES    0x0E
#define PXE_STATISTICS_TX_UNICAST_FRAMES    0x0F
#define PXE_STATISTICS_TX_BROADCAST_FRAMES  0x10
#define PXE_STATISTICS_TX_MULTICAST_FRAMES  0x11
#define PXE_STATISTICS_TX_CRC_ERROR_FRAMES  0x12
#define PXE_STATISTICS_TX_TOTAL_BYTES       0x13
#define PXE_STATISTICS_COLLISIONS           0x14
#define PXE_STATISTICS_UNSUPPORTED          0x15
// One more than the last index, 22 in all. Data has 64 slots, so a loop up to this limit stays
// inside it.
#define PXE_STATISTICS_NUMBER_OF            0x16

//
// !PXE structure.
//
#define PXE_ROMID_SIGNATURE   PXE_BUSTYPE ('!', 'P', 'X', 'E')
#define PXE_ROMID_REV         0x02
#define PXE_ROMID_MAJORVER    0x03
#define PXE_ROMID_MINORVER    0x00
// The minor version sits in the upper half of the byte, so 3.1 is stored as 0x10. It decides
// whether START takes PXE_CPB_START_31 or the shorter PXE_CPB_START_30.
#define PXE_ROMID_MINORVER_31 0x10

// Set for a hardware UNDI, which has no EntryPoint. Test it before using the sw member of
// PXE_UNDI.
#define PXE_ROMID_IMP_HW_UNDI                             0x80000000
// Decides how EntryPoint is read: as an address when set, or as an offset to be added to the
// address of the !PXE structure when clear.
#define PXE_ROMID_IMP_SW_VIRT_ADDR                        0x40000000
#define PXE_ROMID_IMP_64BIT_DEVICE                        0x00010000
#define PXE_ROMID_IMP_FRAG_SUPPORTED                      0x00008000
#define PXE_ROMID_IMP_CMD_LINK_SUPPORTED                  0x00004000
#define PXE_ROMID_IMP_CMD_QUEUE_SUPPORTED                 0x00002000
#define PXE_ROMID_IMP_MULTI_FRAME_SUPPORTED               0x00001000
// A two-bit field, not two flags: bulk writable, 0xC00, contains the bits of both sparse writable
// and read only. Mask first and compare the whole value.
#define PXE_ROMID_IMP_NVDATA_SUPPORT_MASK                 0x00000C00
#define PXE_ROMID_IMP_NVDATA_BULK_WRITABLE                0x00000C00
#define PXE_ROMID_IMP_NVDATA_SPARSE_WRITABLE              0x00000800
#define PXE_ROMID_IMP_NVDATA_READ_ONLY                    0x00000400
#define PXE_ROMID_IMP_NVDATA_NOT_AVAILABLE                0x00000000
#define PXE_ROMID_IMP_STATISTICS_SUPPORTED                0x00000200
#define PXE_ROMID_IMP_STATION_ADDR_SETTABLE               0x00000100
#define PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED  0x00000080
#define PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED            0x00000040
#define PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED              0x00000020
#define PXE_ROMID_IMP_FILTERED_MULTICAST_RX_SUPPORTED     0x00000010
#define PXE_ROMID_IMP_SOFTWARE_INT_SUPPORTED              0x00000008
#define PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED           0x00000004
#define PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED             0x00000002
#define PXE_ROMID_IMP_CMD_COMPLETE_INT_SUPPORTED          0x00000001

#pragma pack(1)

typedef struct s_pxe_hw_undi {
  PXE_UINT32  Signature;       ///< PXE_ROMID_SIGNATURE
  PXE_UINT8   Len;             ///< sizeof (PXE_HW_UNDI)
  // Covers the Len bytes from Signature on. If the others add up to 0x1F3, the low byte is 0xF3
  // and Fudge must be 0x0D to reach 0x100. Changing any field means computing it again.
  PXE_UINT8   Fudge;           ///< makes the 8-bit byte sum zero
  PXE_UINT8   Rev;             ///< PXE_ROMID_REV
  PXE_UINT8   IFcnt;           ///< physical interfaces - 1, low byte
  PXE_UINT8   MajorVer;
  PXE_UINT8   MinorVer;
  // Together with IFcnt this forms a 16-bit number: 300 interfaces are stored as 299, or 0x012B,
  // with 0x01 here and 0x2B in IFcnt.
  PXE_UINT8   IFcntExt;        ///< physical interfaces - 1, high byte
  PXE_UINT8   reserved;
  PXE_UINT32  Implementation;  ///< PXE_ROMID_IMP_ bits
} PXE_HW_UNDI;

typedef struct s_pxe_sw_undi {
  PXE_UINT32  Signature;       ///< PXE_ROMID_SIGNATURE
  PXE_UINT8   Len;             ///< sizeof (PXE_SW_UNDI)
  PXE_UINT8   Fudge;           ///< makes the 8-bit byte sum zero
  PXE_UINT8   Rev;             ///< PXE_ROMID_REV
  PXE_UINT8   IFcnt;           ///< physical interfaces - 1, low byte
  PXE_UINT8   MajorVer;
  PXE_UINT8   MinorVer;
  PXE_UINT8   IFcntExt;        ///< physical interfaces - 1, high byte
  PXE_UINT8   reserved1;
  PXE_UINT32  Implementation;  ///< PXE_ROMID_IMP_ bits
  PXE_UINT64  EntryPoint;      ///< address of the UNDI entry (or offset from !PXE)
  PXE_UINT8   reserved2[3];
  PXE_UINT8   BusCnt;          ///< entries in BusType
  // Grows to BusCnt entries. One entry gives the declared 32 bytes; two need 28 + 2 * 4 = 36.
  PXE_UINT32  BusType[1];      ///< PXE_BUSTYPE_ values
} PXE_SW_UNDI;

// Implementation is at offset 12 in both members, so it can be read through either one before the
// kind of UNDI is known.
typedef union u_pxe_undi {
  PXE_HW_UNDI  hw;
  PXE_SW_UNDI  sw;
} PXE_UNDI;

//
// Command descriptor block.
//
typedef struct s_pxe_cdb {
  PXE_OPCODE     OpCode;
  // Meaningful only together with OpCode: 0x0001 means reset for STATISTICS but write for NVDATA.
  PXE_OPFLAGS    OpFlags;
  // Must fit the block that the op code and flags call for, or be PXE_CPBSIZE_NOT_USED when there
  // is none. A wrong size is answered with PXE_STATCODE_INVALID_CDB.
  PXE_UINT16     CPBsize;
  PXE_UINT16     DBsize;
  // A 64-bit integer instead of a pointer, so the block has the same layout on 32-bit and 64-bit
  // CPUs. A pointer is cast through UINTN before being stored.
  PXE_UINT64     CPBaddr;
  PXE_UINT64     DBaddr;
  // The caller sets this and StatFlags to their INITIALIZE values before the call, and the UNDI
  // overwrites them. For a queued command they change later, so the block must stay in memory
  // until then.
  PXE_STATCODE   StatCode;
  PXE_STATFLAGS  StatFlags;
  PXE_UINT16     IFnum;
  PXE_CONTROL    Control;
} PXE_CDB;

// The members overlap, so an IPv4 address occupies the first four of the 16 bytes and the rest
// should be cleared by the writer.
typedef union u_pxe_ip_addr {
  PXE_IPV6  IPv6;
  PXE_IPV4  IPv4;
} PXE_IP_ADDR;

typedef union pxe_device {
  struct {
    PXE_UINT32  BusType;
    PXE_UINT16  Bus;
    PXE_UINT8   Device;
    PXE_UINT8   Function;
  } PCI, PCC;
} PXE_DEVICE;

//
// START.  The callback addresses are of these forms (all with the UEFI
// calling convention):
//   Delay      (UINT64 UniqueId, UINTN Microseconds)
//   Block      (UINT64 UniqueId, UINT32 Enable)
//   Virt2Phys  (UINT64 UniqueId, UINT64 Virtual, UINT64 PhysicalPtr)
//   Mem_IO     (UINT64 UniqueId, UINT8 ReadWrite, UINT8 Len, UINT64 Port, UINT64 BufferPtr)
//   Map_Mem    (UINT64 UniqueId, UINT64 Virtual, UINT32 Size, UINT32 Direction, UINT64 MappedAddrPtr)
//   UnMap_Mem  (UINT64 UniqueId, UINT64 Virtual, UINT32 Size, UINT32 Direction, UINT64 MappedAddr)
//   Sync_Mem   (UINT64 UniqueId, UINT64 Virtual, UINT32 Size, UINT32 Direction, UINT64 MappedAddr)
//
typedef struct s_pxe_cpb_start_30 {
  // The callbacks are stored as integers, so the compiler does not check their signatures; a
  // function with other parameters or another calling convention fails only when the UNDI calls
  // it.
  UINT64  Delay;
  UINT64  Block;
  UINT64  Virt2Phys;
  UINT64  Mem_IO;
} PXE_CPB_START_30;

// Begins with the same four callbacks as the 3.0 block but adds Unique_ID, so the size in CPBsize
// must match the form used.
typedef struct s_pxe_cpb_start_31 {
  UINT64  Delay;
  UINT64  Block;
  UINT64  Virt2Phys;
  UINT64  Mem_IO;
  // Each successful mapping is undone through UnMap_Mem with the same size and direction and the
  // mapped address this callback returned.
  UINT64  Map_Mem;
  UINT64  UnMap_Mem;
  UINT64  Sync_Mem;
  // Handed back as the first argument of each callback. Storing the address of the caller's
  // context here lets one set of functions serve several interfaces.
  UINT64  Unique_ID;
} PXE_CPB_START_31;

//
// GET_INIT_INFO.
//
#define PXE_MAX_TXRX_UNIT_ETHER_DEFAULT  PXE_MAX_TXRX_UNIT_ETHER

typedef struct s_pxe_db_get_init_info {
  // The least memory INITIALIZE must be given through MemoryAddr and MemoryLength; 0 means the
  // UNDI needs none from the caller.
  PXE_UINT32  MemoryRequired;
  // Excludes the media header, so a frame buffer needs FrameDataLen + MediaHeaderLen bytes, for
  // example 1500 + 14.
  PXE_UINT32  FrameDataLen;
  // In megabits per second; unused slots are 0.
  PXE_UINT32  LinkSpeeds[4];
  // Counts items of NvWidth bytes, not bytes: 64 items of width 2 make 128 bytes.
  PXE_UINT32  NvCount;
  PXE_UINT16  NvWidth;
  PXE_UINT16  MediaHeaderLen;
  PXE_UINT16  HWaddrLen;
  // How many multicast addresses the hardware can filter; a longer list needs the all-multicast
  // filter, if supported.
  PXE_UINT16  MCastFilterCnt;
  PXE_UINT16  TxBufCnt;
  PXE_UINT16  TxBufSize;
  PXE_UINT16  RxBufCnt;
  PXE_UINT16  RxBufSize;
  PXE_UINT8   IFtype;
  PXE_UINT8   SupportedDuplexModes;
  PXE_UINT8   SupportedLoopBackModes;
} PXE_DB_GET_INIT_INFO;

//
// GET_CONFIG_INFO.
//
typedef struct s_pxe_pci_config_info {
  UINT32  BusType;
  UINT16  Bus;
  UINT8   Device;
  UINT8   Function;
  // Three views of the same 256 bytes: Byte[4], Word[2] and Dword[1] all start at offset 4 of the
  // configuration space.
  union {
    UINT8   Byte[256];
    UINT16  Word[128];
    UINT32  Dword[64];
  } Config;
} PXE_PCI_CONFIG_INFO;

typedef struct s_pxe_pcc_config_info {
  PXE_UINT32  BusType;
  PXE_UINT16  Bus;
  PXE_UINT8   Device;
  PXE_UINT8   Function;
  union {
    PXE_UINT8   Byte[256];
    PXE_UINT16  Word[128];
    PXE_UINT32  Dword[64];
  } Config;
} PXE_PCC_CONFIG_INFO;

// BusType is the first field of both members, so it can be read before choosing between pci and
// pcc.
typedef union u_pxe_db_get_config_info {
  PXE_PCI_CONFIG_INFO  pci;
  PXE_PCC_CONFIG_INFO  pcc;
} PXE_DB_GET_CONFIG_INFO;

//
// INITIALIZE.
//
typedef struct s_pxe_cpb_initialize {
  PXE_UINT64  MemoryAddr;
  // At least MemoryRequired from GET_INIT_INFO. The memory belongs to the UNDI from INITIALIZE
  // until SHUTDOWN and must not be freed in between.
  PXE_UINT32  MemoryLength;
  // One of the LinkSpeeds values, or 0 to leave the choice to the UNDI.
  PXE_UINT32  LinkSpeed;
  // Zero in these four buffer fields leaves the choice to the UNDI, which reports what it used in
  // PXE_DB_INITIALIZE.
  PXE_UINT16  TxBufCnt;
  PXE_UINT16  TxBufSize;
  PXE_UINT16  RxBufCnt;
  PXE_UINT16  RxBufSize;
  PXE_UINT8   DuplexMode;
  PXE_UINT8   LoopBackMode;
} PXE_CPB_INITIALIZE;

typedef struct s_pxe_db_initialize {
  // May be less than the memory offered.
  PXE_UINT32  MemoryUsed;
  PXE_UINT16  TxBufCnt;
  PXE_UINT16  TxBufSize;
  PXE_UINT16  RxBufCnt;
  PXE_UINT16  RxBufSize;
} PXE_DB_INITIALIZE;

//
// RECEIVE_FILTERS.
//
typedef struct s_pxe_cpb_receive_filters {
  // The number of addresses follows from CPBsize: three of them are 3 * 32 = 96 bytes, even though
  // an Ethernet address fills just six bytes of each entry.
  PXE_MAC_ADDR  MCastList[MAX_MCAST_ADDRESS_CNT];
} PXE_CPB_RECEIVE_FILTERS;

typedef struct s_pxe_db_receive_filters {
  PXE_MAC_ADDR  MCastList[MAX_MCAST_ADDRESS_CNT];
} PXE_DB_RECEIVE_FILTERS;

//
// STATION_ADDRESS.
//
typedef struct s_pxe_cpb_station_address {
  PXE_MAC_ADDR  StationAddr;
} PXE_CPB_STATION_ADDRESS;

typedef struct s_pxe_dpb_station_address {
  // The address in use now, which a station address write can change. PermanentAddr keeps the one
  // stored in the device, and a reset goes back to it.
  PXE_MAC_ADDR  StationAddr;
  PXE_MAC_ADDR  BroadcastAddr;
  PXE_MAC_ADDR  PermanentAddr;
} PXE_DB_STATION_ADDRESS;

//
// STATISTICS.
//
typedef struct s_pxe_db_statistics {
  PXE_UINT64  Supported;   ///< bit n set: Data[n] is supported
  PXE_UINT64  Data[64];
} PXE_DB_STATISTICS;

//
// MCAST_IP_TO_MAC.
//
typedef struct s_pxe_cpb_mcast_ip_to_mac {
  PXE_IP_ADDR  IP;
} PXE_CPB_MCAST_IP_TO_MAC;

typedef struct s_pxe_db_mcast_ip_to_mac {
  PXE_MAC_ADDR  MAC;
} PXE_DB_MCAST_IP_TO_MAC;

//
// NVDATA.
//
typedef struct s_pxe_cpb_nvdata_sparse {
  // Each item names its own address, so scattered words can be written in one command. NvWidth
  // tells which member of Data to fill; the union keeps every item at 8 bytes.
  struct {
    PXE_UINT32  Addr;
    union {
      PXE_UINT8   Byte;
      PXE_UINT16  Word;
      PXE_UINT32  Dword;
    } Data;
  } Item[MAX_EEPROM_LEN];
} PXE_CPB_NVDATA_SPARSE;

typedef union u_pxe_cpb_nvdata_bulk {
  // Shifting the count of 32-bit words gives 512 bytes and 256 words, so all three views cover the
  // same memory.
  PXE_UINT8   Byte[MAX_EEPROM_LEN << 2];
  PXE_UINT16  Word[MAX_EEPROM_LEN << 1];
  PXE_UINT32  Dword[MAX_EEPROM_LEN];
} PXE_CPB_NVDATA_BULK;

typedef struct s_pxe_db_nvdata {
  union {
    PXE_UINT8   Byte[MAX_EEPROM_LEN << 2];
    PXE_UINT16  Word[MAX_EEPROM_LEN << 1];
    PXE_UINT32  Dword[MAX_EEPROM_LEN];
  } Data;
} PXE_DB_NVDATA;

//
// GET_STATUS.
//
typedef struct s_pxe_db_get_status {
  PXE_UINT32  RxFrameLen;                  ///< length of the next receive frame, 0 when none
  PXE_UINT32  reserved;
  // Holds the addresses given in earlier TRANSMIT commands; matching them tells the caller which
  // buffers may be used again. The length of the list is limited by DBsize: room for two addresses
  // means 8 + 2 * 8 = 24 bytes.
  PXE_UINT64  TxBuffer[MAX_XMIT_BUFFERS];  ///< completed transmit buffers
} PXE_DB_GET_STATUS;

//
// FILL_HEADER.
//
typedef struct s_pxe_cpb_fill_header {
  PXE_MAC_ADDR  SrcAddr;
  PXE_MAC_ADDR  DestAddr;
  // Address where the UNDI writes the finished header, so at least MediaHeaderLen bytes must be
  // available there.
  PXE_UINT64    MediaHeader;
  PXE_UINT32    PacketLen;
  PXE_UINT16    Protocol;
  PXE_UINT16    MediaHeaderLen;
} PXE_CPB_FILL_HEADER;

// Has no MediaHeader address: the header goes into the first fragment, which must have room for
// it.
typedef struct s_pxe_cpb_fill_header_fragmented {
  PXE_MAC_ADDR        SrcAddr;
  PXE_MAC_ADDR        DestAddr;
  PXE_UINT32          PacketLen;
  PXE_MEDIA_PROTOCOL  Protocol;
  PXE_UINT16          MediaHeaderLen;
  PXE_UINT16          FragCnt;
  PXE_UINT16          reserved;
  // Starts at 76, which is not a multiple of 8; without packing, the 64-bit FragAddr would push
  // the array to 80.
  struct {
    PXE_UINT64  FragAddr;
    PXE_UINT32  FragLen;
    PXE_UINT32  reserved;
  } FragDesc[MAX_XMIT_FRAGMENTS];
} PXE_CPB_FILL_HEADER_FRAGMENTED;

//
// TRANSMIT.
//
typedef struct s_pxe_cpb_transmit {
  PXE_UINT64  FrameAddr;
  // Leaves out the media header: a 1514-byte Ethernet frame has DataLen 1500 and MediaheaderLen
  // 14.
  PXE_UINT32  DataLen;
  PXE_UINT32  MediaheaderLen;
} PXE_CPB_TRANSMIT;

typedef struct s_pxe_cpb_transmit_fragments {
  PXE_UINT32  FrameLen;
  PXE_UINT32  MediaheaderLen;
  // Entries in use in FragDesc, at most MAX_XMIT_FRAGMENTS.
  PXE_UINT32  FragCnt;
  PXE_UINT32  reserved;
  struct {
    PXE_UINT64  FragAddr;
    PXE_UINT32  FragLen;
    PXE_UINT32  reserved;
  } FragDesc[MAX_XMIT_FRAGMENTS];
} PXE_CPB_TRANSMIT_FRAGMENTS;

//
// RECEIVE.
//
typedef struct s_pxe_cpb_receive {
  PXE_UINT64  BufferAddr;
  // Capacity of the caller's buffer for the whole frame, media header included.
  PXE_UINT32  BufferLen;
  PXE_UINT32  reserved;
} PXE_CPB_RECEIVE;

// Filled by the UNDI with details taken from the frame, while the frame itself goes to BufferAddr
// of the parameter block.
typedef struct s_pxe_db_receive {
  PXE_MAC_ADDR        SrcAddr;
  PXE_MAC_ADDR        DestAddr;
  PXE_UINT32          FrameLen;
  PXE_MEDIA_PROTOCOL  Protocol;
  PXE_UINT16          MediaHeaderLen;
  PXE_FRAME_TYPE      Type;
  // Type ends at 73, and these seven bytes bring the block to 80, a multiple of 8.
  PXE_UINT8           reserved[7];
} PXE_DB_RECEIVE;

#pragma pack()

//
// The software UNDI entry point: called with the address of a PXE_CDB.
//
typedef VOID (EFIAPI *PXE_UNDI_ENTRY)(IN UINT64 Cdb);

// The checks from here on stop the build when a field moves. Both sides of the interface are
// compiled separately, so a shifted field would otherwise show up only as corrupt data at run
// time.
STATIC_ASSERT (sizeof (PXE_HW_UNDI) == 16, "PXE_HW_UNDI size");
STATIC_ASSERT (sizeof (PXE_SW_UNDI) == 32, "PXE_SW_UNDI size");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, Len) == 4, "!PXE Len");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, Fudge) == 5, "!PXE Fudge");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, Rev) == 6, "!PXE Rev");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, IFcnt) == 7, "!PXE IFcnt");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, MajorVer) == 8, "!PXE MajorVer");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, MinorVer) == 9, "!PXE MinorVer");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, IFcntExt) == 10, "!PXE IFcntExt");
// The same offset as in PXE_HW_UNDI, where three 4-byte groups come first; the test of the
// Implementation bits depends on it.
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, Implementation) == 12, "!PXE Implementation");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, EntryPoint) == 16, "!PXE EntryPoint");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, BusCnt) == 27, "!PXE BusCnt");
STATIC_ASSERT (OFFSET_OF (PXE_SW_UNDI, BusType) == 28, "!PXE BusType");
STATIC_ASSERT (sizeof (PXE_UNDI) == 32, "PXE_UNDI size");

// Four 16-bit fields, two 64-bit addresses and four more 16-bit fields: 8 + 16 + 8 = 32. Linked
// blocks follow each other at this distance.
STATIC_ASSERT (sizeof (PXE_CDB) == 32, "PXE_CDB size");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, OpFlags) == 2, "CDB OpFlags");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, CPBsize) == 4, "CDB CPBsize");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, DBsize) == 6, "CDB DBsize");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, CPBaddr) == 8, "CDB CPBaddr");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, DBaddr) == 16, "CDB DBaddr");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, StatCode) == 24, "CDB StatCode");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, StatFlags) == 26, "CDB StatFlags");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, IFnum) == 28, "CDB IFnum");
STATIC_ASSERT (OFFSET_OF (PXE_CDB, Control) == 30, "CDB Control");

STATIC_ASSERT (sizeof (PXE_IP_ADDR) == 16, "PXE_IP_ADDR size");
STATIC_ASSERT (sizeof (PXE_DEVICE) == 8, "PXE_DEVICE size");
STATIC_ASSERT (sizeof (PXE_CPB_START_30) == 32, "CPB START 3.0 size");
STATIC_ASSERT (sizeof (PXE_CPB_START_31) == 64, "CPB START 3.1 size");
// Four 8-byte callbacks come first, so the 3.1 additions begin exactly where the 3.0 block ends.
STATIC_ASSERT (OFFSET_OF (PXE_CPB_START_31, Map_Mem) == 32, "CPB START Map_Mem");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_START_31, Unique_ID) == 56, "CPB START Unique_ID");

// An odd size that exists only through packing; natural alignment would round it up to 48 and
// change the DBsize passed.
STATIC_ASSERT (sizeof (PXE_DB_GET_INIT_INFO) == 47, "DB GET_INIT_INFO size");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, FrameDataLen) == 4, "GET_INIT_INFO FrameDataLen");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, LinkSpeeds) == 8, "GET_INIT_INFO LinkSpeeds");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, NvCount) == 24, "GET_INIT_INFO NvCount");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, NvWidth) == 28, "GET_INIT_INFO NvWidth");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, MediaHeaderLen) == 30, "GET_INIT_INFO MediaHeaderLen");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, HWaddrLen) == 32, "GET_INIT_INFO HWaddrLen");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, MCastFilterCnt) == 34, "GET_INIT_INFO MCastFilterCnt");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, TxBufCnt) == 36, "GET_INIT_INFO TxBufCnt");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, RxBufSize) == 42, "GET_INIT_INFO RxBufSize");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, IFtype) == 44, "GET_INIT_INFO IFtype");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_INIT_INFO, SupportedLoopBackModes) == 46, "GET_INIT_INFO loopback");

STATIC_ASSERT (sizeof (PXE_PCI_CONFIG_INFO) == 264, "PCI config info size");
STATIC_ASSERT (OFFSET_OF (PXE_PCI_CONFIG_INFO, Bus) == 4, "PCI config info Bus");
STATIC_ASSERT (OFFSET_OF (PXE_PCI_CONFIG_INFO, Device) == 6, "PCI config info Device");
STATIC_ASSERT (OFFSET_OF (PXE_PCI_CONFIG_INFO, Function) == 7, "PCI config info Function");
STATIC_ASSERT (OFFSET_OF (PXE_PCI_CONFIG_INFO, Config) == 8, "PCI config info Config");
STATIC_ASSERT (sizeof (PXE_PCC_CONFIG_INFO) == 264, "PCC config info size");
STATIC_ASSERT (sizeof (PXE_DB_GET_CONFIG_INFO) == 264, "DB GET_CONFIG_INFO size");

// Packing matters here too: 8 + 4 + 4 + 8 + 2 = 26, where natural alignment would give 32.
STATIC_ASSERT (sizeof (PXE_CPB_INITIALIZE) == 26, "CPB INITIALIZE size");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_INITIALIZE, MemoryLength) == 8, "INITIALIZE MemoryLength");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_INITIALIZE, LinkSpeed) == 12, "INITIALIZE LinkSpeed");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_INITIALIZE, TxBufCnt) == 16, "INITIALIZE TxBufCnt");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_INITIALIZE, DuplexMode) == 24, "INITIALIZE DuplexMode");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_INITIALIZE, LoopBackMode) == 25, "INITIALIZE LoopBackMode");
STATIC_ASSERT (sizeof (PXE_DB_INITIALIZE) == 12, "DB INITIALIZE size");

STATIC_ASSERT (sizeof (PXE_CPB_RECEIVE_FILTERS) == 256, "CPB RECEIVE_FILTERS size");
STATIC_ASSERT (sizeof (PXE_DB_RECEIVE_FILTERS) == 256, "DB RECEIVE_FILTERS size");
STATIC_ASSERT (sizeof (PXE_CPB_STATION_ADDRESS) == 32, "CPB STATION_ADDRESS size");
STATIC_ASSERT (sizeof (PXE_DB_STATION_ADDRESS) == 96, "DB STATION_ADDRESS size");
STATIC_ASSERT (OFFSET_OF (PXE_DB_STATION_ADDRESS, BroadcastAddr) == 32, "STATION_ADDRESS BroadcastAddr");
STATIC_ASSERT (OFFSET_OF (PXE_DB_STATION_ADDRESS, PermanentAddr) == 64, "STATION_ADDRESS PermanentAddr");
// The 8-byte mask and 64 counters of 8 bytes: 8 + 512 = 520.
STATIC_ASSERT (sizeof (PXE_DB_STATISTICS) == 520, "DB STATISTICS size");
STATIC_ASSERT (sizeof (PXE_CPB_MCAST_IP_TO_MAC) == 16, "CPB MCAST_IP_TO_MAC size");
STATIC_ASSERT (sizeof (PXE_DB_MCAST_IP_TO_MAC) == 32, "DB MCAST_IP_TO_MAC size");
// 128 items of 8 bytes, twice the bulk form, because each value carries its address.
STATIC_ASSERT (sizeof (PXE_CPB_NVDATA_SPARSE) == 1024, "CPB NVDATA sparse size");
STATIC_ASSERT (sizeof (PXE_CPB_NVDATA_BULK) == 512, "CPB NVDATA bulk size");
STATIC_ASSERT (sizeof (PXE_DB_NVDATA) == 512, "DB NVDATA size");
STATIC_ASSERT (sizeof (PXE_DB_GET_STATUS) == 264, "DB GET_STATUS size");
STATIC_ASSERT (OFFSET_OF (PXE_DB_GET_STATUS, TxBuffer) == 8, "GET_STATUS TxBuffer");

STATIC_ASSERT (sizeof (PXE_CPB_FILL_HEADER) == 80, "CPB FILL_HEADER size");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER, DestAddr) == 32, "FILL_HEADER DestAddr");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER, MediaHeader) == 64, "FILL_HEADER MediaHeader");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER, PacketLen) == 72, "FILL_HEADER PacketLen");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER, Protocol) == 76, "FILL_HEADER Protocol");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER, MediaHeaderLen) == 78, "FILL_HEADER MediaHeaderLen");
// 76 bytes before the array and 16 fragments of 16 bytes: 76 + 256 = 332.
STATIC_ASSERT (sizeof (PXE_CPB_FILL_HEADER_FRAGMENTED) == 332, "CPB FILL_HEADER fragmented size");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER_FRAGMENTED, FragCnt) == 72, "FILL_HEADER FragCnt");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc) == 76, "FILL_HEADER FragDesc");

STATIC_ASSERT (sizeof (PXE_CPB_TRANSMIT) == 16, "CPB TRANSMIT size");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_TRANSMIT, DataLen) == 8, "TRANSMIT DataLen");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_TRANSMIT, MediaheaderLen) == 12, "TRANSMIT MediaheaderLen");
// Four 32-bit fields and 16 fragments: 16 + 256 = 272. The array is aligned here, unlike in the
// FILL_HEADER block, so the two cannot share one layout.
STATIC_ASSERT (sizeof (PXE_CPB_TRANSMIT_FRAGMENTS) == 272, "CPB TRANSMIT fragments size");
STATIC_ASSERT (sizeof (PXE_CPB_RECEIVE) == 16, "CPB RECEIVE size");
STATIC_ASSERT (OFFSET_OF (PXE_CPB_RECEIVE, BufferLen) == 8, "RECEIVE BufferLen");
STATIC_ASSERT (sizeof (PXE_DB_RECEIVE) == 80, "DB RECEIVE size");
STATIC_ASSERT (OFFSET_OF (PXE_DB_RECEIVE, DestAddr) == 32, "RECEIVE DestAddr");
STATIC_ASSERT (OFFSET_OF (PXE_DB_RECEIVE, FrameLen) == 64, "RECEIVE FrameLen");
STATIC_ASSERT (OFFSET_OF (PXE_DB_RECEIVE, Protocol) == 68, "RECEIVE Protocol");
STATIC_ASSERT (OFFSET_OF (PXE_DB_RECEIVE, MediaHeaderLen) == 70, "RECEIVE MediaHeaderLen");
STATIC_ASSERT (OFFSET_OF (PXE_DB_RECEIVE, Type) == 72, "RECEIVE Type");

#endif
