/** @file
  SA_SETUP_SNAPSHOT: the system-agent and memory choices of "Setup", the
  board's memory-down tables and the MMIO size code derived from them.
**/
#include "SetupSnapshotInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>

#define SA_SNAPSHOT_SETUP_BASE   0x600     ///< snapshot +k comes from "Setup" 0x600 + k
#define BOARD_SPD_PIECE_SIZE     0x80

namespace {

///
/// Straight copies: everything but the signature and the memory-down
/// tables, which the board sets.
///
CONST SETUP_COPY_RUN  mSaSetupRuns[] = {
  { 0x004, SA_SNAPSHOT_SETUP_BASE + 0x004, 0x03D },
  { 0x067, SA_SNAPSHOT_SETUP_BASE + 0x067, 0x240 },
};

/// Per-lane PEG choices before "Setup" is read: the PEG block's own defaults.
CONST UINT8  mPegLaneDefaults[12] = { 4, 4, 4, 4, 7, 7, 7, 7, 2, 2, 2, 2 };

//
// The board's memory-down tables.  The SPD pieces are the first bytes of
// the board's LPDDR3 image (memory type 0xF1), channel 0 then channel 1.
//
CONST UINT8  mBoardSpdPieceA[BOARD_SPD_PIECE_SIZE] = {
  0x91, 0x20, 0xF1, 0x03, 0x05, 0x19, 0x05, 0x08, 0x00, 0x00, 0x00, 0x03, 0x0B, 0x23, 0x00, 0x00,
  0x00, 0x00, 0x0A, 0xFF, 0x54, 0x00, 0x00, 0x00, 0x78, 0x00, 0x90, 0xA8, 0x90, 0x10, 0x04, 0xE0,
};
CONST UINT8  mBoardSpdPieceB[BOARD_SPD_PIECE_SIZE] = {
  0x92, 0x20, 0xF1, 0x03, 0x05, 0x19, 0x05, 0x08,
};
CONST UINT8  mBoardDqByteMap[0x18] = {
  0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0xFF, 0x00, 0xFF, 0x00,
  0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0xFF, 0x00, 0xFF, 0x00,
};
CONST UINT8  mBoardDqsMap[0x10] = {
  0x03, 0x02, 0x00, 0x01, 0x07, 0x06, 0x05, 0x04, 0x01, 0x02, 0x03, 0x00, 0x05, 0x07, 0x06, 0x04,
};

}  // namespace

VOID
EFIAPI
CopySetupToSaSnapshot (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT VOID                *Record,
  IN CONST UINT8             *Setup OPTIONAL,
  IN UINT8                   Mode
  )
{
  SA_SETUP_SNAPSHOT  *Snapshot = (SA_SETUP_SNAPSHOT *)Record;

  CopyMem (Snapshot->PegLaneOptions, mPegLaneDefaults, sizeof (mPegLaneDefaults));
  if (Setup != nullptr) {
    CopySetupRuns ((UINT8 *)Snapshot, Setup, mSaSetupRuns, ARRAY_SIZE (mSaSetupRuns));
  }
}

VOID
EFIAPI
SetSaSnapshotMemoryDownTables (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT VOID                *Record,
  IN CONST UINT8             *Setup OPTIONAL,
  IN UINT8                   Mode
  )
{
  SA_SETUP_SNAPSHOT  *Snapshot = (SA_SETUP_SNAPSHOT *)Record;

  Snapshot->SlotModesValid  = 0;
  Snapshot->MemoryDown      = 1;
  Snapshot->SpdPieceLength0 = BOARD_SPD_PIECE_SIZE;
  Snapshot->SpdPieceLength1 = BOARD_SPD_PIECE_SIZE;
  Snapshot->SpdPieceCount0  = 1;
  Snapshot->SpdPieceCount1  = 1;
  Snapshot->SpdPieces[0]    = (UINT32)(UINTN)mBoardSpdPieceA;
  Snapshot->SpdPieces[1]    = (UINT32)(UINTN)mBoardSpdPieceB;
  Snapshot->SpdPieces[2]    = (UINT32)(UINTN)mBoardSpdPieceA;
  Snapshot->SpdPieces[3]    = (UINT32)(UINTN)mBoardSpdPieceB;
  Snapshot->DqByteMap       = (UINT32)(UINTN)mBoardDqByteMap;
  Snapshot->DqsMap          = (UINT32)(UINTN)mBoardDqsMap;
}

VOID
EFIAPI
SetSaSnapshotDerivedFields (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT VOID                *Record,
  IN CONST UINT8             *Setup OPTIONAL,
  IN UINT8                   Mode
  )
{
  SA_SETUP_SNAPSHOT  *Snapshot = (SA_SETUP_SNAPSHOT *)Record;

  if (Setup == nullptr) {
    return;
  }

  if (Snapshot->Option25A == 1) {
    Snapshot->MmioSizeCode = (Snapshot->Option25D == 2) ? 2 : 5;
  } else {
    Snapshot->MmioSizeCode = 0xB;
  }
}

namespace {

CONST SETUP_SNAPSHOT_HOOK  mSaSnapshotHooks[] = {
  CopySetupToSaSnapshot,
  SetSaSnapshotMemoryDownTables,
  SetSaSnapshotDerivedFields,
};

}  // namespace

VOID
EFIAPI
BuildSaSetupSnapshot (
  OUT SA_SETUP_SNAPSHOT  *Snapshot
  )
{
  Snapshot->Signature = SA_SETUP_SNAPSHOT_SIGNATURE;
  CONST UINT8  *Setup = ReadSetupForSnapshot ();
  for (SETUP_SNAPSHOT_HOOK Hook : mSaSnapshotHooks) {
    Hook (GetPeiServicesTablePointer (), Snapshot, Setup, 1);
  }
}
