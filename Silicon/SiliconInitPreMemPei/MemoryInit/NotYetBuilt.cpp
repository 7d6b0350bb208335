/** @file
  Steps and services of memory initialisation that are not built yet, with
  their final signatures.  Each does nothing and answers as for an empty
  configuration: a step succeeds, no DIMM is decoded, no HOB is built,
  permanent memory is not installed, and the exported services answer 0.
  Each goes when the code that does the work arrives.
**/
#include "MemoryInit.h"

#include <Library/BaseMemoryLib.h>

#define PLACEHOLDER_STEP(Name)            \
  UINT32 EFIAPI Name (IN MEMORY_INIT_DATA *Data) \
  {                                       \
    return MRC_SUCCESS;                   \
  }

PLACEHOLDER_STEP (OptimiseCommandDriveB)
PLACEHOLDER_STEP (OptimiseCommandDriveA)
