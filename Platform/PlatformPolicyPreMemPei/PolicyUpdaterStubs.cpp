/** @file
  Policy steps this module calls whose setting-driven form lives with the
  setup updaters (PCH, CPU, ME, system agent and memory from the setup
  variables).  Until those are in, the table keeps the catalogue defaults:
  the updaters change nothing.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

VOID EFIAPI ApplyBoardMemoryData (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI ApplyTxtModuleAddress (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI UpdatePchPolicy (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI UpdateSaPolicy (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI UpdateMePolicy (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI UpdateCpuPolicy (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI UpdatePchSmbusFromSetup (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI UpdateSaPolicyFromSaSetup (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI ApplyMemoryDownData (IN POLICY_BLOCK_TABLE *Table) {}
VOID EFIAPI RunCpuSetupHooks (IN POLICY_BLOCK_TABLE *Table) {}
