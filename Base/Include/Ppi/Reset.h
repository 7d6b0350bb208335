/** @file
  EFI_PEI_RESET_PPI: resets the whole system.  Installed by platform code;
  the PEI service ResetSystem calls it.
**/
#ifndef PPI_RESET_H_
#define PPI_RESET_H_

#include <PiPei.h>

typedef struct {
  EFI_PEI_RESET_SYSTEM  ResetSystem;
} EFI_PEI_RESET_PPI;

inline EFI_GUID gEfiPeiResetPpiGuid =
  { 0xef398d58, 0x9dfd, 0x4103, { 0xbf, 0x94, 0x78, 0xc6, 0xf4, 0xfe, 0x71, 0x2f } };

#endif
