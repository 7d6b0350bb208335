/** @file
  Adapter Information protocol and the information blocks it carries.
**/
#ifndef PROTOCOL_ADAPTER_INFORMATION_H_
#define PROTOCOL_ADAPTER_INFORMATION_H_

#include <Uefi.h>

// Lets a caller query or set properties of a network adapter through one generic interface. An
// information type GUID selects the block, which travels as an untyped pointer with its size, so
// the GUID is the only thing that tells which of the structures below to cast it to.
// GetSupportedTypes lists the GUIDs an adapter accepts, and a caller would normally consult it
// before GetInformation or SetInformation.
#define EFI_ADAPTER_INFORMATION_PROTOCOL_GUID \
  { 0xE5DD1403, 0xD622, 0xC24E, { 0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02 } }
inline EFI_GUID gEfiAdapterInformationProtocolGuid = EFI_ADAPTER_INFORMATION_PROTOCOL_GUID;

//
// Information types.
//
#define EFI_ADAPTER_INFO_MEDIA_STATE_GUID \
  { 0xD7C74207, 0xA831, 0x4A26, { 0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6 } }
#define EFI_ADAPTER_INFO_NETWORK_BOOT_GUID \
  { 0x1FBD2960, 0x4130, 0x41E5, { 0x94, 0xAC, 0xD2, 0xCF, 0x03, 0x7F, 0xB3, 0x7C } }
#define EFI_ADAPTER_INFO_SAN_MAC_ADDRESS_GUID \
  { 0x114DA5EF, 0x2CF1, 0x4E12, { 0x9B, 0xBB, 0xC4, 0x70, 0xB5, 0x52, 0x05, 0xD9 } }
#define EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID \
  { 0x4BD56BE3, 0x4975, 0x4D8A, { 0xA0, 0xAD, 0xC4, 0x91, 0x20, 0x4B, 0x5D, 0x4D } }
#define EFI_ADAPTER_INFO_MEDIA_TYPE_GUID \
  { 0x8484472F, 0x71EC, 0x411A, { 0xB3, 0x9C, 0x62, 0xCD, 0x94, 0xD9, 0x91, 0x6E } }

// These variables exist because the functions take a pointer to a GUID, and the macros are brace
// initialisers that have no address.
inline EFI_GUID gEfiAdapterInfoMediaStateGuid       = EFI_ADAPTER_INFO_MEDIA_STATE_GUID;
inline EFI_GUID gEfiAdapterInfoNetworkBootGuid      = EFI_ADAPTER_INFO_NETWORK_BOOT_GUID;
inline EFI_GUID gEfiAdapterInfoSanMacAddressGuid    = EFI_ADAPTER_INFO_SAN_MAC_ADDRESS_GUID;
inline EFI_GUID gEfiAdapterInfoUndiIpv6SupportGuid  = EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID;
inline EFI_GUID gEfiAdapterInfoMediaTypeGuid        = EFI_ADAPTER_INFO_MEDIA_TYPE_GUID;

/// EFI_ADAPTER_INFO_MEDIA_STATE_GUID: EFI_SUCCESS when media is present,
/// EFI_NO_MEDIA when not, EFI_NOT_READY while it is being detected.
typedef struct {
  // This status is data, separate from the return value of GetInformation: the call can return
  // EFI_SUCCESS while MediaState is EFI_NO_MEDIA, so a caller checks both.
  EFI_STATUS  MediaState;
} EFI_ADAPTER_INFO_MEDIA_STATE;

// The first five flags say what the adapter is able to do; the last three say which kind of
// network boot is in use. A TRUE capability therefore does not imply that the matching boot flag
// is TRUE.
typedef struct {
  BOOLEAN  iScsiIpv4BootCapablity;
  BOOLEAN  iScsiIpv6BootCapablity;
  BOOLEAN  FCoeBootCapablity;
  BOOLEAN  OffloadCapability;
  BOOLEAN  iScsiMpioCapability;
  BOOLEAN  iScsiIpv4Boot;
  BOOLEAN  iScsiIpv6Boot;
  BOOLEAN  FCoeBoot;
} EFI_ADAPTER_INFO_NETWORK_BOOT;

typedef struct {
  // EFI_MAC_ADDRESS is a fixed 32-byte buffer and the block carries no length; an Ethernet address
  // occupies just the first 6 bytes.
  EFI_MAC_ADDRESS  SanMacAddress;
} EFI_ADAPTER_INFO_SAN_MAC_ADDRESS;

typedef struct {
  BOOLEAN  Ipv6Support;
} EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT;

typedef struct {
  UINT8  MediaType;
} EFI_ADAPTER_INFO_MEDIA_TYPE;

typedef struct _EFI_ADAPTER_INFORMATION_PROTOCOL EFI_ADAPTER_INFORMATION_PROTOCOL;

/// Returns a pool copy of the information block of the given type; the
/// caller frees it.
typedef EFI_STATUS (EFIAPI *EFI_ADAPTER_INFO_GET_INFO)(
  IN  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  IN  EFI_GUID                          *InformationType,
  OUT VOID                              **InformationBlock,
  OUT UINTN                             *InformationBlockSize
  );

// Unlike GetInformation, the block is passed by single pointer with its size by value, because
// data only flows in.
typedef EFI_STATUS (EFIAPI *EFI_ADAPTER_INFO_SET_INFO)(
  IN EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  IN EFI_GUID                          *InformationType,
  IN VOID                              *InformationBlock,
  IN UINTN                             InformationBlockSize
  );

/// Returns a pool array of the supported information type GUIDs; the
/// caller frees it.
typedef EFI_STATUS (EFIAPI *EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES)(
  IN  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  OUT EFI_GUID                          **InfoTypesBuffer,
  OUT UINTN                             *InfoTypesBufferCount
  );

struct _EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_ADAPTER_INFO_GET_INFO             GetInformation;
  EFI_ADAPTER_INFO_SET_INFO             SetInformation;
  EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES  GetSupportedTypes;
};

// These blocks cross the interface as raw bytes with a size, so their layout must match on both
// sides: eight one-byte flags give 8.
STATIC_ASSERT (sizeof (EFI_ADAPTER_INFO_NETWORK_BOOT) == 8, "network boot block size");
STATIC_ASSERT (sizeof (EFI_ADAPTER_INFO_SAN_MAC_ADDRESS) == 32, "SAN MAC block size");
STATIC_ASSERT (sizeof (EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT) == 1, "IPv6 support block size");
#if defined (MDE_CPU_X64)
// EFI_STATUS has the native word width, hence 8 bytes here and the restriction to X64.
STATIC_ASSERT (sizeof (EFI_ADAPTER_INFO_MEDIA_STATE) == 8, "media state block size");
STATIC_ASSERT (sizeof (EFI_ADAPTER_INFORMATION_PROTOCOL) == 24, "AIP size");
STATIC_ASSERT (OFFSET_OF (EFI_ADAPTER_INFORMATION_PROTOCOL, SetInformation) == 8, "AIP SetInformation");
STATIC_ASSERT (OFFSET_OF (EFI_ADAPTER_INFORMATION_PROTOCOL, GetSupportedTypes) == 16, "AIP GetSupportedTypes");
#endif

#endif
