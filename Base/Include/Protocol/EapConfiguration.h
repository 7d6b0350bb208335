/** @file
  EFI EAP Configuration protocol: the configuration store of the EAP
  methods of the firmware's network stack.
**/
#ifndef PROTOCOL_EAP_CONFIGURATION_H_
#define PROTOCOL_EAP_CONFIGURATION_H_

#include <Uefi.h>

#define EFI_EAP_CONFIGURATION_PROTOCOL_GUID \
  { 0xE5B58DBB, 0x7688, 0x44B4, { 0x97, 0xBF, 0x5F, 0x1D, 0x4B, 0x7C, 0xC8, 0xDB } }
// An inline variable lets every source file that includes this header share one object, so no
// separate definition is needed. It is not const because UEFI calls take a plain EFI_GUID pointer.
inline EFI_GUID gEfiEapConfigurationProtocolGuid = EFI_EAP_CONFIGURATION_PROTOCOL_GUID;

// Declared ahead of the body because the function types below take a This pointer to the structure
// that holds them.
typedef struct _EFI_EAP_CONFIGURATION_PROTOCOL EFI_EAP_CONFIGURATION_PROTOCOL;

//
// EAP method types.
//
typedef UINT8 EFI_EAP_TYPE;
#define EFI_EAP_TYPE_ATTRIBUTE        0
#define EFI_EAP_TYPE_IDENTITY         1
#define EFI_EAP_TYPE_NOTIFICATION     2
#define EFI_EAP_TYPE_NAK              3
#define EFI_EAP_TYPE_MD5CHALLENGE     4
#define EFI_EAP_TYPE_OTP              5
#define EFI_EAP_TYPE_GTC              6
#define EFI_EAP_TYPE_EAPTLS           13
#define EFI_EAP_TYPE_EAPSIM           18
#define EFI_EAP_TYPE_TTLS             21
#define EFI_EAP_TYPE_PEAP             25
#define EFI_EAP_TYPE_MSCHAPV2         26
#define EFI_EAP_TYPE_EAP_EXTENSION    33

// The values count up from 0 and cross a binary interface, so inserting or reordering an entry
// renumbers those after it: EfiEapConfigEap2ndAuthMethod is 10 and the EfiEapConfigDataTypeMax
// bound is 11.
typedef enum {
  EfiEapConfigEapAuthMethod,
  EfiEapConfigEapSupportedAuthMethod,
  EfiEapConfigIdentityString,
  EfiEapConfigEapTlsCACert,
  EfiEapConfigEapTlsClientCert,
  EfiEapConfigEapTlsClientPrivateKeyFile,
  EfiEapConfigEapTlsClientPrivateKeyFilePassword,
  EfiEapConfigEapTlsCipherSuite,
  EfiEapConfigEapTlsSupportedCipherSuite,
  EfiEapConfigEapMSChapV2Password,
  EfiEapConfigEap2ndAuthMethod,
  EfiEapConfigDataTypeMax
} EFI_EAP_CONFIG_DATA_TYPE;

// Data is untyped: DataType decides how the bytes are read, and DataSize, passed by value, gives
// their length.
typedef EFI_STATUS (EFIAPI *EFI_EAP_CONFIGURATION_SET_DATA)(
  IN EFI_EAP_CONFIGURATION_PROTOCOL  *This,
  IN EFI_EAP_TYPE                    EapType,
  IN EFI_EAP_CONFIG_DATA_TYPE        DataType,
  IN VOID                            *Data,
  IN UINTN                           DataSize
  );

// Unlike SetData, DataSize is a pointer here: it carries the buffer's capacity in and the data's
// size out.
typedef EFI_STATUS (EFIAPI *EFI_EAP_CONFIGURATION_GET_DATA)(
  IN     EFI_EAP_CONFIGURATION_PROTOCOL  *This,
  IN     EFI_EAP_TYPE                    EapType,
  IN     EFI_EAP_CONFIG_DATA_TYPE        DataType,
  IN OUT VOID                            *Data,
  IN OUT UINTN                           *DataSize
  );

struct _EFI_EAP_CONFIGURATION_PROTOCOL {
  EFI_EAP_CONFIGURATION_SET_DATA  SetData;
  EFI_EAP_CONFIGURATION_GET_DATA  GetData;
};

#if defined (MDE_CPU_X64)
// Two 8-byte function pointers make 16 bytes; swapping them would compile in callers yet call the
// wrong service.
STATIC_ASSERT (sizeof (EFI_EAP_CONFIGURATION_PROTOCOL) == 16, "EAP configuration size");
STATIC_ASSERT (OFFSET_OF (EFI_EAP_CONFIGURATION_PROTOCOL, GetData) == 8, "EAP configuration GetData");
#endif

#endif
