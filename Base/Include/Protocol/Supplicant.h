/** @file
  EFI Supplicant protocol and its service binding: the 802.1X/WPA
  supplicant of the firmware's network stack, with the data items and key
  records it exchanges with a Wi-Fi driver.
**/
#ifndef PROTOCOL_SUPPLICANT_H_
#define PROTOCOL_SUPPLICANT_H_

#include <Uefi.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/WiFi2.h>

// Declares the interface through which a Wi-Fi driver hands the 802.11 key handshake to the
// firmware. A caller creates a child through the service binding and opens the Supplicant protocol
// on it. It then describes the connection with SetData (suites, password, SSID, station addresses,
// link state), passes received EAPOL packets to BuildResponsePacket and sends back what that
// returns. Once the handshake has produced keys, GetData reads them as key descriptors, and
// ProcessPacket can apply them to frames. The state behind these calls belongs to the child, so
// the target must be described before packets are exchanged.
#define EFI_SUPPLICANT_SERVICE_BINDING_PROTOCOL_GUID \
  { 0x45BCD98E, 0x59AD, 0x4174, { 0x95, 0x46, 0x34, 0x4A, 0x07, 0x48, 0x58, 0x98 } }
#define EFI_SUPPLICANT_PROTOCOL_GUID \
  { 0x54FCC43E, 0xAA89, 0x4333, { 0x9A, 0x85, 0xCD, 0xEA, 0x24, 0x05, 0x1E, 0x9E } }
inline EFI_GUID gEfiSupplicantServiceBindingProtocolGuid = EFI_SUPPLICANT_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiSupplicantProtocolGuid               = EFI_SUPPLICANT_PROTOCOL_GUID;

typedef struct _EFI_SUPPLICANT_PROTOCOL EFI_SUPPLICANT_PROTOCOL;

// The value tells SetData and GetData how to interpret an untyped buffer, so it must match the
// structure passed. Items are numbered 0 to 16 by position; inserting one in the middle would
// renumber all that follow.
typedef enum {
  EfiSupplicant80211AKMSuite,                      ///< EFI_80211_AKM_SUITE_SELECTOR
  EfiSupplicant80211GroupDataCipherSuite,          ///< EFI_80211_CIPHER_SUITE_SELECTOR
  EfiSupplicant80211PairwiseCipherSuite,           ///< EFI_80211_CIPHER_SUITE_SELECTOR
  EfiSupplicant80211PskPassword,                   ///< CHAR8 string
  EfiSupplicant80211TargetSSIDName,                ///< EFI_80211_SSID
  EfiSupplicant80211StationMac,                    ///< EFI_80211_MAC_ADDRESS
  EfiSupplicant80211TargetSSIDMac,                 ///< EFI_80211_MAC_ADDRESS
  EfiSupplicant80211PTK,                           ///< EFI_SUPPLICANT_KEY_DESCRIPTOR
  EfiSupplicant80211GTK,                           ///< EFI_SUPPLICANT_GTK_LIST
  EfiSupplicantState,                              ///< EFI_EAPOL_SUPPLICANT_PAE_STATE
  EfiSupplicant80211LinkState,                     ///< EFI_80211_LINK_STATE
  EfiSupplicantKeyRefresh,                         ///< EFI_SUPPLICANT_KEY_REFRESH
  EfiSupplicant80211SupportedAKMSuites,            ///< EFI_80211_AKM_SUITE_SELECTOR
  EfiSupplicant80211SupportedSoftwareCipherSuites, ///< EFI_80211_CIPHER_SUITE_SELECTOR
  EfiSupplicant80211SupportedHardwareCipherSuites, ///< EFI_80211_CIPHER_SUITE_SELECTOR
  EfiSupplicant80211IGTK,                          ///< EFI_SUPPLICANT_GTK_LIST
  EfiSupplicant80211PMK,                           ///< UINT8 array
  EfiSupplicantDataTypeMaximum
} EFI_SUPPLICANT_DATA_TYPE;

// Numbering starts at 1, so a zero-filled buffer names no link state.
typedef enum {
  Ieee80211UnauthenticatedUnassociated = 1,
  Ieee80211AuthenticatedUnassociated,
  Ieee80211PendingRSNAuthentication,
  Ieee80211AuthenticatedAssociated
} EFI_80211_LINK_STATE;

// Real states run from 1 to 7, and MaxSupplicantPaeState is 8, an exclusive bound. The enumerators
// are unscoped, so short names such as Held are visible to every file that includes this header.
typedef enum {
  Logoff = 1,
  Disconnected,
  Connecting,
  Acquired,
  Authenticating,
  Held,
  Authenticated,
  MaxSupplicantPaeState
} EFI_EAPOL_SUPPLICANT_PAE_STATE;

typedef enum {
  Group,
  Pairwise,
  PeerKey,
  IGTK
} EFI_SUPPLICANT_KEY_TYPE;

// Both is 3, which equals Receive (1) | Transmit (2), so the values can also be tested as bits.
typedef enum {
  None,
  Receive,
  Transmit,
  Both
} EFI_SUPPLICANT_KEY_DIRECTION;

typedef struct {
  BOOLEAN  GTKRefresh;
} EFI_SUPPLICANT_KEY_REFRESH;

#define EFI_MAX_KEY_LEN  64

// KeyLen and RscLen give the used bytes of their fixed arrays, and bytes past those lengths are
// not part of the value. A 16-byte CCMP key, for example, fills Key[0] to Key[15] with KeyLen set
// to 16.
typedef struct {
  UINT8                         Key[EFI_MAX_KEY_LEN];
  UINT8                         KeyLen;
  UINT8                         KeyId;
  EFI_SUPPLICANT_KEY_TYPE       KeyType;
  EFI_80211_MAC_ADDRESS         Addr;
  UINT8                         Rsc[8];
  UINT8                         RscLen;
  BOOLEAN                       IsAuthenticator;
  EFI_80211_SUITE_SELECTOR      CipherSuite;
  EFI_SUPPLICANT_KEY_DIRECTION  Direction;
} EFI_SUPPLICANT_KEY_DESCRIPTOR;

// GTKList is declared with one entry but holds GTKCount of them. Two keys take 4 + 2 * 96 = 196
// bytes, so sizeof, which covers a single key, is too small for a longer list.
typedef struct {
  UINT8                          GTKCount;
  EFI_SUPPLICANT_KEY_DESCRIPTOR  GTKList[1];
} EFI_SUPPLICANT_GTK_LIST;

typedef enum {
  EfiSupplicantEncrypt,
  EfiSupplicantDecrypt
} EFI_SUPPLICANT_CRYPT_MODE;

typedef struct {
  UINT32  FragmentLength;
  VOID    *FragmentBuffer;
} EFI_SUPPLICANT_FRAGMENT_DATA;

/// Builds the response to an EAPOL packet (or the first EAPOL-Start when
/// RequestBuffer is NULL).  *BufferSize is 0 on return when there is
/// nothing to send.
typedef EFI_STATUS (EFIAPI *EFI_SUPPLICANT_BUILD_RESPONSE_PACKET)(
  IN     EFI_SUPPLICANT_PROTOCOL  *This,
  IN     UINT8                    *RequestBuffer OPTIONAL,
  IN     UINTN                    RequestBufferSize OPTIONAL,
  OUT    UINT8                    *Buffer,
  IN OUT UINTN                    *BufferSize
  );

/// Encrypts or decrypts an 802.11 frame in place with the current keys.
typedef EFI_STATUS (EFIAPI *EFI_SUPPLICANT_PROCESS_PACKET)(
  IN     EFI_SUPPLICANT_PROTOCOL       *This,
  IN OUT EFI_SUPPLICANT_FRAGMENT_DATA  **FragmentTable,
  IN     UINT32                        *FragmentCount,
  IN     EFI_SUPPLICANT_CRYPT_MODE     CryptMode
  );

// DataSize is in bytes and covers the whole item, trailing list included: a cipher selector with 3
// suites is 2 + 3 * 4 = 14 bytes.
typedef EFI_STATUS (EFIAPI *EFI_SUPPLICANT_SET_DATA)(
  IN EFI_SUPPLICANT_PROTOCOL   *This,
  IN EFI_SUPPLICANT_DATA_TYPE  DataType,
  IN VOID                      *Data,
  IN UINTN                     DataSize
  );

/// Reads a data item.  With Data NULL or *DataSize too small the call
/// returns EFI_BUFFER_TOO_SMALL and the needed size in *DataSize.
typedef EFI_STATUS (EFIAPI *EFI_SUPPLICANT_GET_DATA)(
  IN     EFI_SUPPLICANT_PROTOCOL   *This,
  IN     EFI_SUPPLICANT_DATA_TYPE  DataType,
  OUT    UINT8                     *Data OPTIONAL,
  IN OUT UINTN                     *DataSize
  );

// Callers reach these functions by slot position, so the order of the members is part of the
// interface.
struct _EFI_SUPPLICANT_PROTOCOL {
  EFI_SUPPLICANT_BUILD_RESPONSE_PACKET  BuildResponsePacket;
  EFI_SUPPLICANT_PROCESS_PACKET         ProcessPacket;
  EFI_SUPPLICANT_SET_DATA               SetData;
  EFI_SUPPLICANT_GET_DATA               GetData;
};

// The driver and the firmware may be built separately, so a changed enum value or field offset
// must stop the build here rather than corrupt data at run time.
STATIC_ASSERT (sizeof (EFI_SUPPLICANT_DATA_TYPE) == 4, "data type is an enum of 4 bytes");
STATIC_ASSERT (EfiSupplicant80211PTK == 7, "PTK data type");
STATIC_ASSERT (EfiSupplicant80211GTK == 8, "GTK data type");
STATIC_ASSERT (EfiSupplicant80211LinkState == 10, "link state data type");
STATIC_ASSERT (EfiSupplicant80211SupportedHardwareCipherSuites == 14, "hardware cipher suites data type");
STATIC_ASSERT (sizeof (EFI_SUPPLICANT_KEY_DESCRIPTOR) == 96, "key descriptor size");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, KeyLen) == 64, "key KeyLen");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, KeyId) == 65, "key KeyId");
// KeyId occupies byte 65, and the 4-byte enum needs an aligned offset, so 2 padding bytes come
// before KeyType.
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, KeyType) == 68, "key KeyType");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, Addr) == 72, "key Addr");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, Rsc) == 78, "key Rsc");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, RscLen) == 86, "key RscLen");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, IsAuthenticator) == 87, "key IsAuthenticator");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, CipherSuite) == 88, "key CipherSuite");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, Direction) == 92, "key Direction");
STATIC_ASSERT (sizeof (EFI_SUPPLICANT_GTK_LIST) == 100, "GTK list size");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_GTK_LIST, GTKList) == 4, "GTK list offset");
#if defined (MDE_CPU_X64)
// Four padding bytes follow the 4-byte length so that the pointer lands on 8. With 4-byte pointers
// these sizes would differ, which is why the checks depend on the processor.
STATIC_ASSERT (sizeof (EFI_SUPPLICANT_FRAGMENT_DATA) == 16, "fragment size");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_FRAGMENT_DATA, FragmentBuffer) == 8, "fragment buffer");
STATIC_ASSERT (sizeof (EFI_SUPPLICANT_PROTOCOL) == 32, "Supplicant size");
STATIC_ASSERT (OFFSET_OF (EFI_SUPPLICANT_PROTOCOL, GetData) == 24, "Supplicant GetData");
#endif

#endif
