/** @file
  EFI_PEI_RESET2_PPI: resets the system with a reset type and optional
  reset data.  Installed by platform code; the PEI service ResetSystem2
  calls it.
**/
#ifndef PPI_RESET2_H_
#define PPI_RESET2_H_

#include <PiPei.h>

typedef struct {
  EFI_PEI_RESET2_SYSTEM  ResetSystem;
} EFI_PEI_RESET2_PPI;

inline EFI_GUID gEfiPeiReset2PpiGuid =
  { 0x6cc45765, 0xcce4, 0x42fd, { 0xbc, 0x56, 0x01, 0x1a, 0xaa, 0xc6, 0xc9, 0xa8 } };

#endif
