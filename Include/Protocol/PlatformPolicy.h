/** @file
  PLATFORM_POLICY_PROTOCOL: platform switches read by policy id.  Called
  without a This pointer.
**/
#ifndef PLATFORM_POLICY_PROTOCOL_H_
#define PLATFORM_POLICY_PROTOCOL_H_

#include <Uefi.h>

#define PLATFORM_POLICY_PROTOCOL_GUID \
  { 0xF2FEFF56, 0xA85B, 0x4489, { 0x90, 0x99, 0x2D, 0x54, 0x41, 0x1D, 0xFC, 0x6D } }

// Policy 10: value 1 skips the check of the recovery-information reply's signature.
#define PLATFORM_POLICY_SKIP_REPLY_SIGNATURE  10

typedef EFI_STATUS (EFIAPI *PLATFORM_POLICY_GET_VALUE)(
  OUT UINT32  *Value,
  IN  UINTN   PolicyId
  );

typedef struct {
  UINT64                     Revision;         // 0x00, not read by callers
  PLATFORM_POLICY_GET_VALUE  GetPolicyValue;   // 0x08
} PLATFORM_POLICY_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (PLATFORM_POLICY_PROTOCOL, GetPolicyValue) == 0x08, "");
STATIC_ASSERT (sizeof (PLATFORM_POLICY_PROTOCOL) == 0x10, "");
#endif

inline EFI_GUID gPlatformPolicyProtocolGuid = PLATFORM_POLICY_PROTOCOL_GUID;

#endif
