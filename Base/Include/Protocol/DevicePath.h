/** @file
  Device Path protocol and the device-path nodes used by this firmware.
**/
#ifndef PROTOCOL_DEVICE_PATH_H_
#define PROTOCOL_DEVICE_PATH_H_

#include <Uefi/UefiBaseType.h>

// Describes where a device or file is as a chain of variable-length nodes laid end to end in
// memory. A reader takes the header, uses Type and SubType to choose the node structure, and adds
// Length to the address to reach the next node, until the end node. Packing to one byte keeps the
// structures identical to the stored bytes, which also means that nodes and their wider fields may
// be unaligned.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
inline EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

#pragma pack(1)

typedef struct {
  UINT8  Type;
  UINT8  SubType;
  // Little-endian size of the whole node including this header, so it is at least 4; a PCI node
  // holds 6, 0. A smaller value would break the walk, and zero would never advance it.
  UINT8  Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

// SubType values repeat between types: 0x01 is a PCI node, an ACPI node or a hard drive node
// depending on Type, so compare Type first.
#define HARDWARE_DEVICE_PATH   0x01
#define ACPI_DEVICE_PATH       0x02
#define MESSAGING_DEVICE_PATH  0x03
#define MEDIA_DEVICE_PATH      0x04
#define BBS_DEVICE_PATH        0x05
#define END_DEVICE_PATH_TYPE   0x7F

#define END_ENTIRE_DEVICE_PATH_SUBTYPE    0xFF
// Ends one instance of a multi-instance path, with another following; only the 0xFF subtype ends
// the whole path.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE  0x01
#define END_DEVICE_PATH_LENGTH            (sizeof (EFI_DEVICE_PATH_PROTOCOL))

// Hardware nodes.
#define HW_PCI_DP     0x01
#define HW_MEMMAP_DP  0x03
#define HW_VENDOR_DP  0x04
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  // Function comes before Device, the reverse of the usual notation: device 0x1F function 2 is
  // stored as 2, 0x1F.
  UINT8                     Function;
  UINT8                     Device;
} PCI_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    MemoryType;
  EFI_PHYSICAL_ADDRESS      StartingAddress;
  EFI_PHYSICAL_ADDRESS      EndingAddress;
} MEMMAP_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  Guid;
} VENDOR_DEVICE_PATH;

// ACPI nodes.
#define ACPI_DP  0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    HID;
  UINT32                    UID;
} ACPI_HID_DEVICE_PATH;
#define PNP_EISA_ID_CONST  0x41d0
// The product number goes in the upper half and the vendor code in the lower: 0x0A03 gives
// 0x0A0341D0.
#define EISA_PNP_ID(_PNPId)  ((UINT32)(((_PNPId) << 16) | PNP_EISA_ID_CONST))

// Messaging nodes.
#define MSG_MAC_ADDR_DP  0x0b
#define MSG_IPv4_DP      0x0c
#define MSG_VENDOR_DP    0x0a
#define MSG_SATA_DP      0x12
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP       0x18
#define MSG_WIFI_DP      0x1C
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_MAC_ADDRESS           MacAddress;
  UINT8                     IfType;
} MAC_ADDR_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_IPv4_ADDRESS          LocalIpAddress;
  EFI_IPv4_ADDRESS          RemoteIpAddress;
  UINT16                    LocalPort;
  UINT16                    RemotePort;
  UINT16                    Protocol;
  BOOLEAN                   StaticIpAddress;
  EFI_IPv4_ADDRESS          GatewayIpAddress;
  EFI_IPv4_ADDRESS          SubnetMask;
} IPv4_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT8                     SSId[32];
} WIFI_DEVICE_PATH;

// Media nodes.
#define MEDIA_HARDDRIVE_DP  0x01
#define MEDIA_VENDOR_DP     0x03
#define MEDIA_FILEPATH_DP   0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP  0x07
#define MEDIA_RAM_DISK_DP   0x09

#define MBR_TYPE_PCAT                      0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define SIGNATURE_TYPE_MBR                 0x01
#define SIGNATURE_TYPE_GUID                0x02
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    PartitionNumber;
  UINT64                    PartitionStart;
  UINT64                    PartitionSize;
  // SignatureType selects the meaning: a GUID fills all 16 bytes, while an MBR signature uses the
  // first 4.
  UINT8                     Signature[16];
  UINT8                     MBRType;
  UINT8                     SignatureType;
} HARDDRIVE_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  // Placeholder for a null-terminated string of any length. Size a node from
  // SIZE_OF_FILEPATH_DEVICE_PATH, which is 4, as sizeof already counts one character: a
  // two-character name needs 4 + 3 * 2 = 10 bytes.
  CHAR16                    PathName[1];
} FILEPATH_DEVICE_PATH;
#define SIZE_OF_FILEPATH_DEVICE_PATH  OFFSET_OF (FILEPATH_DEVICE_PATH, PathName)

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  FvName;
} MEDIA_FW_VOL_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    StartingAddr[2];
  UINT32                    EndingAddr[2];
  EFI_GUID                  TypeGuid;
  UINT16                    Instance;
} MEDIA_RAM_DISK_DEVICE_PATH;

#pragma pack()

STATIC_ASSERT (sizeof (EFI_DEVICE_PATH_PROTOCOL) == 4, "");
STATIC_ASSERT (sizeof (PCI_DEVICE_PATH) == 6, "");
STATIC_ASSERT (sizeof (MAC_ADDR_DEVICE_PATH) == 37, "");
// Packed sum: 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42; natural alignment would add tail padding.
STATIC_ASSERT (sizeof (HARDDRIVE_DEVICE_PATH) == 42, "");
STATIC_ASSERT (sizeof (MEMMAP_DEVICE_PATH) == 24, "");
STATIC_ASSERT (sizeof (IPv4_DEVICE_PATH) == 27, "");
STATIC_ASSERT (sizeof (MEDIA_RAM_DISK_DEVICE_PATH) == 38, "");

#endif
