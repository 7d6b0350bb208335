/** @file
  Steps of the post-memory sequence whose areas are not built yet: the CPU
  and its power management and trusted execution.  Each does nothing here,
  so the sequence runs in its final order while the areas are added one by
  one.
**/
#include "SiliconInitPostMemPeiImpl.h"

VOID EFIAPI RunTxtEndOfPei (VOID) {}
