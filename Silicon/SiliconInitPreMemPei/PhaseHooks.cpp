/** @file
  Parts of the pre-memory steps that do nothing yet: the HSIO lane
  programming of the PCH step, and the DMI and PEG parts of the
  system-agent step.  The ME steps are in MePreMem.cpp, the PCH step in
  PchPreMem.cpp, the processor step in CpuPreMem.cpp, the system-agent
  step in SystemAgent.cpp.
**/
#include "SiliconInitPreMemPeiImpl.h"
#include "PchPreMem.h"
#include "SystemAgent.h"

#include <Library/IoLib.h>

VOID
EFIAPI
RunHsioSteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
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

