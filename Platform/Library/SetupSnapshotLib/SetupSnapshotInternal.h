/** @file
  SetupSnapshotLib internals: reading "Setup" and the straight byte copies
  from it.
**/
#ifndef SETUP_SNAPSHOT_INTERNAL_H_
#define SETUP_SNAPSHOT_INTERNAL_H_

#include <Library/SetupSnapshotLib.h>

///
/// A run of snapshot bytes copied from "Setup": Count bytes from Setup
/// offset Source to snapshot offset Target.
///
typedef struct {
  UINT16  Target;
  UINT16  Source;
  UINT16  Count;
} SETUP_COPY_RUN;

/// "Setup" in a zeroed pool buffer of 0x1568 bytes, or NULL when it cannot be read.
CONST UINT8 *ReadSetupForSnapshot (VOID);

/// Copies every run of the list from Setup into Snapshot.
VOID CopySetupRuns (OUT UINT8 *Snapshot, IN CONST UINT8 *Setup, IN CONST SETUP_COPY_RUN *Runs, IN UINTN Count);

#endif
