/** @file
  PCH_SETUP_SNAPSHOT: defaults, the straight copies from "Setup" and the
  board's overrides.
**/
#include "SetupSnapshotInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>

//
// "Setup" offsets the board overrides read.
//
#define SETUP_PCH_USB3_PORT_ENABLE   0x917
#define SETUP_PCH_LP_OPTION          0x926      ///< 0xFF: option absent
#define SETUP_PCH_ROOT_PORT_ENABLE   0x9A3
#define SETUP_BOARD_ROOT_PORT2       0x1132
#define SETUP_BOARD_OPTION_11F6      0x11F6
#define SETUP_BOARD_ROOT_PORT0       0x1213
#define SETUP_BOARD_USB3_PORT0       0x1280
#define SETUP_BOARD_OPTIONS_12A3     0x12A3
#define SETUP_BOARD_ROOT_PORT8       0x12AB
#define SETUP_BOARD_OPTION_12BF      0x12BF

#define BOARD_ROOT_PORTS             12
#define BOARD_OPTIONS_12A3_COUNT     6

namespace {

///
/// The snapshot's straight copies of "Setup".  The root-port arrays keep
/// their port index in both records (snapshot +0xC8 + 24k + i from Setup
/// 0x9A3 + 24k + i), the SATA arrays likewise in steps of 8.
///
CONST SETUP_COPY_RUN  mPchSetupRuns[] = {
  { 0x000, 0x8E0, 0x047 },      // general choices, HSIO selector (+0x22), watchdog (+0x23), USB3 ports (+0x37)
  { 0x048, 0x927, 0x038 },      // SATA arrays up to the tuning selectors at +0x78
  { 0x080, 0x031, 0x048 },
  { 0x0C8, 0x9A3, 0x228 },      // root-port arrays from the enables at +0xC8
  { 0x308, 0xBCB, 0x451 },      // root-port tuning selectors and the rest, up to Setup 0x101B
};

}  // namespace

VOID
EFIAPI
CopySetupToPchSnapshot (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT VOID                *Record,
  IN CONST UINT8             *Setup OPTIONAL,
  IN UINT8                   Mode
  )
{
  PCH_SETUP_SNAPSHOT  *Snapshot = (PCH_SETUP_SNAPSHOT *)Record;

  Snapshot->HsioPcieTableSelector = 0xFF;
  Snapshot->WatchdogKeepRunning   = 1;
  UINT8  RootPorts = CountPchRootPorts ();
  for (UINT8 Port = 0; (Port < RootPorts) && (Port < PCH_SNAPSHOT_MAX_ROOT_PORTS); Port++) {
    Snapshot->RootPortEnable[Port] = 1;
  }

  if (Setup != nullptr) {
    CopySetupRuns ((UINT8 *)Snapshot, Setup, mPchSetupRuns, ARRAY_SIZE (mPchSetupRuns));
  }
}

VOID
EFIAPI
CopyPchSetupToPchSnapshot (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT VOID                *Record,
  IN CONST UINT8             *Setup OPTIONAL,
  IN UINT8                   Mode
  )
{
  PCH_SETUP_SNAPSHOT  *Snapshot = (PCH_SETUP_SNAPSHOT *)Record;

  if (Setup == nullptr) {
    return;
  }

  UINT8  Option11F6 = Setup[SETUP_BOARD_OPTION_11F6];
  UINT8  Option12BF = Setup[SETUP_BOARD_OPTION_12BF];
  Snapshot->BoardOption0C = (Option12BF != 0);
  Snapshot->BoardOption0F = ((Option11F6 == 4) || (Option11F6 == 5)) && ((Option12BF == 1) || (Option12BF == 2));
  Snapshot->BoardOption12 = (Option11F6 == 4) || (Option11F6 == 6);

  UINT8  LpOption = Setup[SETUP_PCH_LP_OPTION];
  if (QueryPchSeries () == PCH_SERIES_LP) {
    Snapshot->BoardOption47 = LpOption;
  }

  //
  // Root ports wired on the board: port 0, 2 and 8 follow their own
  // switches (port 8 is off while the option at 0x926 is absent).
  //
  for (UINT32 Port = 0; Port < BOARD_ROOT_PORTS; Port++) {
    Snapshot->RootPortEnable[Port] = Setup[SETUP_PCH_ROOT_PORT_ENABLE + Port];
  }

  Snapshot->RootPortEnable[0] = (Setup[SETUP_BOARD_ROOT_PORT0] != 0);
  Snapshot->RootPortEnable[2] = Setup[SETUP_BOARD_ROOT_PORT2];
  Snapshot->RootPortEnable[8] = (LpOption == 0xFF) ? 0 : Setup[SETUP_BOARD_ROOT_PORT8];

  UINT8  Usb3Ports = CountPchUsb3Ports ();
  for (UINT8 Port = 0; (Port < Usb3Ports) && (Port < PCH_SNAPSHOT_MAX_USB3_PORTS); Port++) {
    Snapshot->Usb3PortEnable[Port] = Setup[SETUP_PCH_USB3_PORT_ENABLE + Port];
  }

  if (Usb3Ports != 0) {
    Snapshot->Usb3PortEnable[0] = (Setup[SETUP_BOARD_USB3_PORT0] == 1);
  }

  Snapshot->BoardOption46 = (LpOption != 0xFF);
  CopyMem (&Snapshot->SataPortOptions[0], &Setup[SETUP_BOARD_OPTIONS_12A3], BOARD_OPTIONS_12A3_COUNT);
}

namespace {

CONST SETUP_SNAPSHOT_HOOK  mPchSnapshotHooks[] = {
  CopySetupToPchSnapshot,
  CopyPchSetupToPchSnapshot,
};

}  // namespace

VOID
EFIAPI
BuildPchSetupSnapshot (
  OUT PCH_SETUP_SNAPSHOT  *Snapshot
  )
{
  ZeroMem (Snapshot, sizeof (*Snapshot));
  CONST UINT8  *Setup = ReadSetupForSnapshot ();
  for (SETUP_SNAPSHOT_HOOK Hook : mPchSnapshotHooks) {
    Hook (GetPeiServicesTablePointer (), Snapshot, Setup, 1);
  }
}
