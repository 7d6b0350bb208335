/** @file
  SETTINGS_TOKEN_PPI: firmware settings by 32-bit token id and namespace
  GUID in the pre-EFI phase.  Slot 0 sets a value for this boot (kept in
  SETTINGS_CACHE_HOB entries for a later phase), slot 1 reads one.
**/
#ifndef PPI_SETTINGS_TOKEN_H_
#define PPI_SETTINGS_TOKEN_H_

#include <PiPei.h>

#define SETTINGS_TOKEN_PPI_GUID \
  { 0x24C4C504, 0xFD7E, 0x4918, { 0x81, 0x7F, 0x33, 0x92, 0x97, 0x62, 0xE5, 0x43 } }
inline EFI_GUID gSettingsTokenPpiGuid = SETTINGS_TOKEN_PPI_GUID;

#ifndef MAIN_SETTINGS_NAMESPACE_GUID
#define MAIN_SETTINGS_NAMESPACE_GUID \
  { 0x417ACEE0, 0x6FA9, 0x4A82, { 0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48 } }
#endif
inline EFI_GUID gMainSettingsNamespaceGuid = MAIN_SETTINGS_NAMESPACE_GUID;

// Namespace of the defaults-mode marker token.
#define SETTINGS_DEFAULTS_MODE_NAMESPACE_GUID \
  { 0x8B698ACF, 0x04EB, 0x43BF, { 0xB7, 0x97, 0x27, 0x0C, 0x58, 0x27, 0x8C, 0x27 } }
inline EFI_GUID gSettingsDefaultsModeNamespaceGuid = SETTINGS_DEFAULTS_MODE_NAMESPACE_GUID;

// Token classes by the token id's bits.
#define SETTINGS_TOKEN_READ_ONLY            0x2000U
#define SETTINGS_TOKEN_CLASS_MASK           0xF000U
#define SETTINGS_TOKEN_CLASS_ONE_BIT        0x1000U

// Tokens this module itself uses.
#define SETTINGS_TOKEN_CMOS_STATE           2        // CMOS flag byte: 0xA5 / 0x55 / 0x5A
#define SETTINGS_TOKEN_STATUS_WORD          80       // 2-byte status word
#define SETTINGS_TOKEN_CMOS_IMAGE           1438     // bytes for the mapped CMOS tokens, map order
#define SETTINGS_TOKEN_CMOS_PRESENT         1869
#define SETTINGS_TOKEN_DEFAULTS_MODE        0xD001
#define SETTINGS_TOKEN_READ_CACHED_A        0x9042
#define SETTINGS_TOKEN_READ_CACHED_B        0x501

// CMOS flag byte values of token 2.
#define SETTINGS_CMOS_FLAG_VALID            0xA5
#define SETTINGS_CMOS_FLAG_DEFAULTS_PENDING 0x55
#define SETTINGS_CMOS_FLAG_RESTORED         0x5A

typedef EFI_STATUS (EFIAPI *SETTINGS_SET_TOKEN)(
  IN EFI_PEI_SERVICES  **PeiServices,
  IN UINT32            Token,
  IN EFI_GUID          *Namespace,
  IN UINTN             Size,
  IN VOID              *Data
  );

typedef EFI_STATUS (EFIAPI *SETTINGS_GET_TOKEN)(
  IN EFI_PEI_SERVICES  **PeiServices,
  IN UINT32            Token,
  IN EFI_GUID          *Namespace,
  IN OUT UINTN         *Size,
  OUT VOID             *Buffer
  );

typedef struct {
  SETTINGS_SET_TOKEN  SettingsSetToken;   // slot 0
  SETTINGS_GET_TOKEN  SettingsGetToken;   // slot 1
} SETTINGS_TOKEN_PPI;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (SETTINGS_TOKEN_PPI) == 8, "SETTINGS_TOKEN_PPI size");
STATIC_ASSERT (OFFSET_OF (SETTINGS_TOKEN_PPI, SettingsGetToken) == 4, "SETTINGS_TOKEN_PPI.SettingsGetToken");
#endif

#endif
