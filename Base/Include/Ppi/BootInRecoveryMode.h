/** @file
  Signal PPI (EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI) installed on a recovery boot (no interface).
**/
#ifndef PPI_BOOT_IN_RECOVERY_MODE_H_
#define PPI_BOOT_IN_RECOVERY_MODE_H_

#include <PiPei.h>

inline EFI_GUID gEfiPeiBootInRecoveryModePpiGuid = { 0x17ee496a, 0xd8e4, 0x4b9a, { 0x94, 0xd1, 0xce, 0x82, 0x72, 0x30, 0x08, 0x50 } };

#endif
