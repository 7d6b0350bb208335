/** @file
  The PCH and system-agent steps of the pre-memory sequence, and the
  early PCH set-up of the entry.  Of the PCH step only the SMBus host and
  its PPI are there; the others do nothing yet: the module's sequence,
  its PPIs and memory-init arming run around them.  The ME steps are in
  MePreMem.cpp, the processor step in CpuPreMem.cpp, the system-agent
  step in SystemAgent.cpp (its DMI and PEG parts are hooks here; its
  overclocking is in CpuOverclocking.cpp).
**/
#include "SiliconInitPreMemPeiImpl.h"
#include "Smbus.h"
#include "SystemAgent.h"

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

//
// The system-agent step's DMI link, DMI register A8, PEG and virtual-channel
// set-up.
//
VOID
EFIAPI
InitializeDmiLink (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
}

VOID
EFIAPI
ProgramDmiRegisterA8 (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
}

VOID
EFIAPI
InitializePegPorts (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
}

VOID
EFIAPI
ConfigureDmiVirtualChannels (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
}

