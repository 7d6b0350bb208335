/** @file
  Signal PPI (EFI_PEI_END_OF_PEI_PHASE_PPI) installed when the pre-EFI phase ends (no interface).
**/
#ifndef PPI_END_OF_PEI_PHASE_H_
#define PPI_END_OF_PEI_PHASE_H_

#include <PiPei.h>

inline EFI_GUID gEfiEndOfPeiSignalPpiGuid = { 0x605ea650, 0xc65c, 0x42e1, { 0xba, 0x80, 0x91, 0xa5, 0x2a, 0xb6, 0x18, 0xc6 } };

#endif
