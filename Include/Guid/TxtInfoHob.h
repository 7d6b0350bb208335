/** @file
  TXT_INFO_HOB: what the pre-memory silicon module learnt about trusted
  execution (the TXT policy, the authenticated code module, the platform's
  capabilities).  The post-memory module reuses it, or builds the same
  layout itself when it is missing.
**/
#ifndef TXT_INFO_HOB_GUID_H_
#define TXT_INFO_HOB_GUID_H_

#include <PiPei.h>

inline EFI_GUID gTxtInfoHobGuid = { 0x2986883F, 0x88E0, 0x48D0, { 0x4B, 0x82, 0x20, 0xC2, 0x69, 0x48, 0xDD, 0xAC } };

// TXT_INFO_HOB flags (+0xA0).
#define TXT_INFO_ACPI_BASE_MASK     0xFFFFU
#define TXT_INFO_GETSEC_CHIPSET     BIT16     ///< GETSEC capabilities bit 0
#define TXT_INFO_TXT_ENABLED        BIT17     ///< cleared when a TXT check fails
#define TXT_INFO_POLICY_BIT7        BIT18
#define TXT_INFO_POLICY_BIT8        BIT19     ///< launch the ACM check even without a matching TXT 0x030
#define TXT_INFO_SMX                BIT20
// TXT_INFO_HOB +0x70.
#define TXT_INFO_TPM_NOT_INITIALISED  BIT2

#pragma pack(push, 1)
/// TXT_INFO_HOB: 0xA4 bytes, the GUID-extension header included.
typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT64             Config18;        ///< 0x18: CPU_TXT_EARLY_BLOCK +0x1C
  UINT64             Config20;        ///< 0x20: +0x20
  UINT64             Config28;        ///< 0x28: +0x28/+0x2C; at end of PEI the low dword is the reserved-region base
  UINT64             Config30;        ///< 0x30: +0x24
  UINT64             AcmBase;         ///< 0x38: +0x48/+0x4C, then the validated base
  UINT64             AcmSize;         ///< 0x40: +0x50, then the module's size in bytes
  UINT8              Reserved48[0x10];
  UINT64             Config58;        ///< 0x58: +0x54
  UINT64             Config60;        ///< 0x60: +0x38/+0x3C
  UINT64             Config68;        ///< 0x68: +0x30/+0x34
  UINT32             TpmState;        ///< 0x70: bit 2 TPM not initialised
  UINT32             Reserved74;
  UINT64             SecondBase;      ///< 0x78: +0x40/+0x44 (its low dword must be non-zero to launch)
  UINT8              Reserved80[0x20];
  UINT32             Flags;           ///< 0xA0
} TXT_INFO_HOB;
#pragma pack(pop)

STATIC_ASSERT (sizeof (TXT_INFO_HOB) == 0xA4, "TXT_INFO_HOB size");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, Config18) == 0x18, "TXT_INFO_HOB +0x18");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, Config28) == 0x28, "TXT_INFO_HOB +0x28");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, AcmBase) == 0x38, "TXT_INFO_HOB.AcmBase");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, AcmSize) == 0x40, "TXT_INFO_HOB.AcmSize");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, Config58) == 0x58, "TXT_INFO_HOB +0x58");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, Config68) == 0x68, "TXT_INFO_HOB +0x68");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, TpmState) == 0x70, "TXT_INFO_HOB.TpmState");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, SecondBase) == 0x78, "TXT_INFO_HOB.SecondBase");
STATIC_ASSERT (OFFSET_OF (TXT_INFO_HOB, Flags) == 0xA0, "TXT_INFO_HOB.Flags");

#endif
