/** @file
  Steps of the post-memory sequence whose areas are not built yet: the
  system agent and graphics hand-off, the CPU and its power management,
  trusted execution and the processor records.  Each does nothing here, so
  the sequence runs in its final order while the areas are added one by one.
**/
#include "SiliconInitPostMemPeiImpl.h"

VOID EFIAPI RunSaPostMemSteps (VOID) {}
VOID EFIAPI ProgramSaLockTable (VOID) {}
VOID EFIAPI RunCpuPostMemInit (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *PolicyTable) {}
VOID EFIAPI RunCpuS3Step (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *PolicyTable) {}
VOID EFIAPI RunSaLateSteps (VOID) {}
VOID EFIAPI RunCpuPowerManagement (IN CONST EFI_PEI_SERVICES **PeiServices) {}
VOID EFIAPI RunSaEndOfPei (VOID) {}
VOID EFIAPI RunTxtEndOfPei (VOID) {}
