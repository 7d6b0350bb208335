/** @file
  The PCH, processor and system-agent steps of the pre-memory sequence,
  and the early PCH set-up of the entry.  Of the PCH step only the SMBus
  host and its PPI are there; the others do nothing yet: the module's
  sequence, its PPIs and memory-init arming run around them.  The ME
  steps are in MePreMem.cpp.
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

