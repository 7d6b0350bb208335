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

PLACEHOLDER_STEP (TrainCommandClock)
PLACEHOLDER_STEP (CenterCommandVref)
PLACEHOLDER_STEP (ApplyCommandRate)
PLACEHOLDER_STEP (TrainLateCommandTiming)
PLACEHOLDER_STEP (OptimiseCommandDriveB)
PLACEHOLDER_STEP (OptimiseCommandDriveA)
PLACEHOLDER_STEP (NormaliseCommandTiming)

/// Command-group centring is not built: nothing moves.
UINT32
EFIAPI
CenterCommandTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask,
  IN UINT8             LoopExponent,
  IN BOOLEAN           SetUp,
  IN BOOLEAN           Update
  )
{
  return MRC_SUCCESS;
}

/// The clock sweep is not built: it measures nothing.
UINT32
EFIAPI
SweepClockGroup (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Group,
  IN UINT8             ChannelMask,
  IN UINT8             RankMask,
  IN UINT8             SubGroup,
  IN CONST INT8        *LowBounds,
  IN CONST UINT8       *HighBounds,
  IN UINT8             Step,
  IN UINT8             Wrap,
  IN CONST VOID        *Corners,
  IN UINT8             NoCorners,
  IN UINT8             Apply
  )
{
  return MRC_SUCCESS;
}

