/** @file
  EFI_SEC_PLATFORM_INFORMATION_PPI: what the SEC phase learnt, here the
  boot processor's built-in self-test result.
**/
#ifndef PPI_SEC_PLATFORM_INFORMATION_H_
#define PPI_SEC_PLATFORM_INFORMATION_H_

#include <PiPei.h>

/* Holds the processor self-test result as one 32-bit word that can be read whole through Uint32 or
   by flag through Bits. The record wraps it under an IA32 and an X64 name, and PlatformInformation
   fills that record for a caller that found the table by GUID. */
typedef union {
  struct {
    UINT32  Status                   : 2;
    UINT32  Tested                   : 1;
    /* Thirteen reserved bits after the first three place VirtualMemoryUnavailable at bit 16, mask
       0x10000; the widths add up to 32. */
    UINT32  Reserved1                : 13;
    UINT32  VirtualMemoryUnavailable : 1;
    UINT32  Ia32ExecutionUnavailable : 1;
    UINT32  FloatingPointUnavailable : 1;
    UINT32  MiscFeaturesUnavailable  : 1;
    UINT32  Reserved2                : 12;
  } Bits;
  UINT32  Uint32;
} EFI_HEALTH_FLAGS;

typedef EFI_HEALTH_FLAGS  IA32_HANDOFF_STATUS;
typedef EFI_HEALTH_FLAGS  X64_HANDOFF_STATUS;

/* Both members have the same type and share the same four bytes, so either name reads the same
   flags. */
typedef union {
  IA32_HANDOFF_STATUS  IA32HealthFlags;
  X64_HANDOFF_STATUS   x64HealthFlags;
} EFI_SEC_PLATFORM_INFORMATION_RECORD;
STATIC_ASSERT (sizeof (EFI_SEC_PLATFORM_INFORMATION_RECORD) == 4, "SEC platform information record is 4 bytes");

typedef EFI_STATUS (EFIAPI *EFI_SEC_PLATFORM_INFORMATION)(IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT UINT64 *StructureSize, OUT EFI_SEC_PLATFORM_INFORMATION_RECORD *PlatformInformationRecord);

typedef struct {
  EFI_SEC_PLATFORM_INFORMATION  PlatformInformation;
} EFI_SEC_PLATFORM_INFORMATION_PPI;

inline EFI_GUID gEfiSecPlatformInformationPpiGuid =
  { 0x6f8c2b35, 0xfef4, 0x448d, { 0x82, 0x56, 0xe1, 0x1b, 0x19, 0xd6, 0x10, 0x77 } };

#endif
