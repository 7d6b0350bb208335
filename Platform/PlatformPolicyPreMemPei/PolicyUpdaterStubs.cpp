/** @file
  Policy steps this module calls whose setting-driven form lives with the
  setup updaters (PCH, CPU, ME, system agent and memory from the setup
  variables), the memory platform callbacks and the persistent watchdog
  setting.  Until those are in, the table keeps the catalogue defaults:
  the updaters change nothing, the memory platform block gets its data
  buffers but no callbacks, and the watchdog is left as the silicon module
  set it up.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/MemoryAllocationLib.h>

VOID
EFIAPI
LoadMemoryPlatformDefaults (
  IN VOID  *Block
  )
{
  MEMORY_PLATFORM_BLOCK  *Memory = (MEMORY_PLATFORM_BLOCK *)Block;

  Memory->SpdImages = (UINT8 *)AllocateZeroPool (MEMORY_SPD_AREA_SIZE);
  if (Memory->SpdImages == nullptr) {
    return;
  }

  Memory->DqByteMap = (UINT8 *)AllocateZeroPool (MEMORY_DQ_BYTE_MAP_SIZE);
  if (Memory->DqByteMap == nullptr) {
    return;
  }

  Memory->DqsMap = (UINT8 *)AllocateZeroPool (MEMORY_DQS_MAP_SIZE);
  if (Memory->DqsMap == nullptr) {
    return;
  }

  Memory->Compensation = (UINT8 *)AllocateZeroPool (MEMORY_COMPENSATION_SIZE);
  if (Memory->Compensation == nullptr) {
    return;
  }

  Memory->PeiMemorySize  = 0x20000000;
  Memory->MemoryDownMode = 3;
}

VOID EFIAPI FillMemoryPlatformCallbacks (IN POLICY_BLOCK_TABLE *Table) {}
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

EFI_STATUS
EFIAPI
ApplyPersistentWatchdogSetting (
  IN PLATFORM_WATCHDOG_PPI  *Watchdog
  )
{
  return EFI_SUCCESS;
}
