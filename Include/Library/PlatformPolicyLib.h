/** @file
  The library both platform policy modules link.

  ClearRecoveryFlashRanges: an end-of-PEI routine (the post-memory policy
  module registers it) that, in a recovery boot, removes the flash
  protected ranges from CHIPSET_SETTINGS_HOB so that they are not locked
  and recovery can rewrite the flash.
**/
#ifndef PLATFORM_POLICY_LIB_H_
#define PLATFORM_POLICY_LIB_H_

#include <PiPei.h>

EXTERN_C_BEGIN

EFI_STATUS EFIAPI ClearRecoveryFlashRanges (VOID);

EXTERN_C_END

#endif
