/** @file
  Signal PPI (EFI_PEI_MASTER_BOOT_MODE_PPI) installed once the boot mode is final (no interface).
**/
#ifndef PPI_MASTER_BOOT_MODE_H_
#define PPI_MASTER_BOOT_MODE_H_

#include <PiPei.h>

inline EFI_GUID gEfiPeiMasterBootModePpiGuid = { 0x7408d748, 0xfc8c, 0x4ee6, { 0x92, 0x88, 0xc4, 0xbe, 0xc0, 0x92, 0xa4, 0x10 } };

#endif
