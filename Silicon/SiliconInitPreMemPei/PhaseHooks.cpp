/** @file
  The management-engine, PCH, processor and system-agent steps of the
  pre-memory sequence, and the early PCH set-up of the entry.  Of the PCH
  step only the SMBus host and its PPI are there; the others do nothing
  yet: the module's sequence, its PPIs and memory-init arming run around
  them.
**/
#include "SiliconInitPreMemPeiImpl.h"
#include "Smbus.h"

#include <Library/IoLib.h>

VOID
EFIAPI
EarlyPchSetUpAtEntry (
  IN UINT32  PwrmBase
  )
{
}

EFI_STATUS
EFIAPI
RunMeEarlySteps (
  VOID
  )
{
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
InstallMeMessagePpi (
  VOID
  )
{
  return EFI_SUCCESS;
}

VOID
EFIAPI
RunPchEarlySteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  IoWrite8 (POST_CODE_PORT, 0x15);
  InstallSmbus2Ppi (PolicyTable);
}

VOID
EFIAPI
RunCpuEarlySteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
}

VOID
EFIAPI
RunSaEarlySteps (
  VOID
  )
{
}

EFI_STATUS
EFIAPI
MeRequestGlobalReset (
  VOID
  )
{
  return EFI_SUCCESS;
}
