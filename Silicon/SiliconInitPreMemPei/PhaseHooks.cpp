/** @file
  Parts of the pre-memory steps that do nothing yet: the DMI and PEG parts
  of the system-agent step.  The ME steps are in MePreMem.cpp, the PCH
  step in PchPreMem.cpp with its HSIO lanes in PchHsio.cpp, the processor
  step in CpuPreMem.cpp, the system-agent step in SystemAgent.cpp.
**/
#include "SiliconInitPreMemPeiImpl.h"
#include "PchPreMem.h"
#include "SystemAgent.h"

#include <Library/IoLib.h>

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

