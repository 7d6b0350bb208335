/** @file
  Steps of the post-memory sequence whose areas are not built yet: the CPU
  and its power management and trusted execution.  Each does nothing here,
  so the sequence runs in its final order while the areas are added one by
  one.
**/
#include "SiliconInitPostMemPeiImpl.h"

VOID EFIAPI RunCpuPostMemInit (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *PolicyTable) {}
VOID EFIAPI RunCpuS3Step (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *PolicyTable) {}
VOID EFIAPI RunCpuPowerManagement (IN CONST EFI_PEI_SERVICES **PeiServices) {}
VOID EFIAPI RunTxtEndOfPei (VOID) {}
