/** @file
  Parts of the pre-memory steps that do nothing yet: the PEG part of the
  system-agent step.  The ME steps are in MePreMem.cpp, the PCH step in
  PchPreMem.cpp with its HSIO lanes in PchHsio.cpp, the processor step in
  CpuPreMem.cpp, the system-agent step in SystemAgent.cpp, its DMI part in
  DmiInit.cpp.
**/
#include "SiliconInitPreMemPeiImpl.h"
#include "PchPreMem.h"
#include "SystemAgent.h"

#include <Library/IoLib.h>

//
// The system-agent step's PEG set-up.
//
VOID
EFIAPI
InitializePegPorts (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
}
