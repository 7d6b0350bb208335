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

PLACEHOLDER_STEP (ApplyDdr4WriteTermination)
PLACEHOLDER_STEP (TrainSenseAmpOffsets)
PLACEHOLDER_STEP (CenterReadEye2DWithMpr)
PLACEHOLDER_STEP (TrainCommandClock)
PLACEHOLDER_STEP (TrainReadTimingWithMpr)
PLACEHOLDER_STEP (CenterWriteTimingVref2D)
PLACEHOLDER_STEP (OptimizeWriteEqAndDriveRelaxed)
PLACEHOLDER_STEP (CenterWriteTiming)
PLACEHOLDER_STEP (CenterWriteVref)
PLACEHOLDER_STEP (CenterReadEye2D)
PLACEHOLDER_STEP (CenterReadTiming)
PLACEHOLDER_STEP (CenterCommandVref)
PLACEHOLDER_STEP (ApplyCommandRate)
PLACEHOLDER_STEP (TrainLateCommandTiming)
PLACEHOLDER_STEP (OptimiseCommandDriveB)
PLACEHOLDER_STEP (OptimiseCommandDriveA)
PLACEHOLDER_STEP (NormaliseCommandTiming)
PLACEHOLDER_STEP (MeasureIoPowerSavings)
PLACEHOLDER_STEP (OptimizeDramDrive)
PLACEHOLDER_STEP (OptimizeDimmTerminations)
PLACEHOLDER_STEP (OptimizeWriteEqAndDriveQuick)
PLACEHOLDER_STEP (OptimizeWriteDriveUpDown)
PLACEHOLDER_STEP (OptimizeReadTermination)
PLACEHOLDER_STEP (OptimizeWriteSlew)
PLACEHOLDER_STEP (OptimizeReadEqualisation)
PLACEHOLDER_STEP (OptimizeReadLaneControls)
PLACEHOLDER_STEP (OptimiseRoundTripLatency)
PLACEHOLDER_STEP (TightenTurnarounds)
PLACEHOLDER_STEP (CenterWriteVrefWeighted)
PLACEHOLDER_STEP (CenterReadVref)
PLACEHOLDER_STEP (CenterWriteTimingPerBit)
PLACEHOLDER_STEP (CenterReadTimingPerBit)
PLACEHOLDER_STEP (CenterReceiveEnable)
PLACEHOLDER_STEP (CheckFinalMargins)
PLACEHOLDER_STEP (RecordRankMargins)
PLACEHOLDER_STEP (PublishTrainingResults)

UINT16
EFIAPI
GetDimmTermination (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Kind,
  IN BOOLEAN           UseCandidate,
  IN UINT8             Candidate
  )
{
  return 0;
}

UINT16
EFIAPI
GetLaneImpedance (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Byte,
  IN UINT8             Parameter,
  IN BOOLEAN           OffsetOverride,
  IN INT8              Offset,
  IN BOOLEAN           CompOverride,
  IN UINT8             Target,
  IN UINT8             Code
  )
{
  return 0;
}

/// The optimisation engine is not built: its setter sets nothing.
VOID
EFIAPI
SetOptParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Byte,
  IN UINT8             Parameter,
  IN INT16             Value,
  IN BOOLEAN           Keep
  )
{
}
