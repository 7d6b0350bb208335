/** @file
  UpdatePchBoardPolicy: the board's share of the PCH policy (board hooks,
  Super-I/O decodes, HD Audio verbs, interrupt routing, flash protected
  ranges, root-port probes and the board's fixed values), and the PCI
  Express device table the root-port block points to.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/BoardInfoHob.h>
#include <Guid/PchPolicyBlocks.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PlatformPolicyLib.h>
#include <Library/SetupSnapshotLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/Stall.h>

// Fixes the first field at 0x8086 and zeroes the tail, so entries made with it differ only in
// device ID, the four bytes and the three words.
#define PCIE_DEVICE(Id, B4, B5, B6, B7, W8, WA, WC)  { 0x8086, Id, { B4, B5, B6, B7 }, W8, WA, WC, { 0 } }
#define PCIE_FIRST(Id)   PCIE_DEVICE (Id, 0xFF, 0xFF, 0xFF, 0x02, 1, 0, 0)
#define PCIE_SECOND(Id)  PCIE_DEVICE (Id, 0xFF, 0x02, 0x80, 0x02, 1, 0, 0)
// Takes the same four bytes as PCIE_SECOND and differs from it only in the last three values.
#define PCIE_THIRD(Id)   PCIE_DEVICE (Id, 0xFF, 0x02, 0x80, 0x02, 3, 0x0158, 0x000F)

/// Devices whose link settings the silicon module adjusts; ends with a zero entry.
CONST PCIE_DEVICE_TABLE_ENTRY  mPcieDeviceTable[] = {
  PCIE_FIRST (0x422B),  PCIE_FIRST (0x422C),  PCIE_FIRST (0x4238),  PCIE_FIRST (0x4239),  PCIE_FIRST (0x0082),
  PCIE_FIRST (0x0085),  PCIE_FIRST (0x0083),  PCIE_FIRST (0x0084),  PCIE_FIRST (0x0086),  PCIE_FIRST (0x0087),
  PCIE_FIRST (0x0088),  PCIE_FIRST (0x0089),  PCIE_FIRST (0x008F),  PCIE_FIRST (0x0090),
  PCIE_SECOND (0x08AE), PCIE_SECOND (0x08AF), PCIE_SECOND (0x0896), PCIE_SECOND (0x0897), PCIE_SECOND (0x0885),
  PCIE_SECOND (0x0886), PCIE_SECOND (0x0894), PCIE_SECOND (0x0895), PCIE_SECOND (0x0892), PCIE_SECOND (0x0893),
  PCIE_SECOND (0x0890), PCIE_SECOND (0x0891), PCIE_SECOND (0x0887), PCIE_SECOND (0x0888), PCIE_SECOND (0x088E),
  PCIE_SECOND (0x088F), PCIE_SECOND (0x08B5), PCIE_SECOND (0x08B6),
  PCIE_THIRD (0x08B3),  PCIE_THIRD (0x08B4),  PCIE_THIRD (0x08B1),  PCIE_THIRD (0x08B2),
  PCIE_SECOND (0x08B0),
  { 0, 0, { 0, 0, 0, 0 }, 0, 0, 0, { 0 } }
};

namespace {

EFI_STATUS EFIAPI
NoBoardHook (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN POLICY_BLOCK_TABLE      *Table,
  IN UINT16                  BoardId
  )
{
  return EFI_SUCCESS;
}

// The hooks run in this order on the same table and their results are dropped, so a later hook
// sees the earlier one's changes and still runs after a failure.
CONST POST_MEMORY_BOARD_HOOK  mBoardHooks[] = { NoBoardHook, ApplyBoardClockRequests };

constexpr UINTN  kSnapshotHdAudio     = 0x556;
constexpr UINTN  kSnapshotProbePort   = 0x278;
constexpr UINTN  kSnapshotProbeSlot   = 0xC8;
// Indexes T, the "Setup" variable, not the snapshot S; at the same offset S holds per-port values
// that UpdatePchRootPortPolicy reads.
constexpr UINTN  kSetupRootPortPolicy = 0x4AC;

// Reduces the lookup to a pointer: Found starts as nullptr and the status is dropped, so callers
// test the pointer before they write.
VOID *
Block (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      &Guid
  )
{
  VOID  *Found = nullptr;

  (VOID)FindPolicyBlock (Table, &Guid, &Found);
  return Found;
}

}  // namespace

// Runs the hooks first and writes the fixed values afterwards, so a value set below replaces what
// a hook put in the same place. A failed allocation is the one error it returns.
EFI_STATUS
EFIAPI
UpdatePchBoardPolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *S = (UINT8 *)AllocateZeroPool (PCH_SETUP_SNAPSHOT_SIZE);
  UINT8  *T = AllocateSetupBuffer ();

  if ((S == nullptr) || (T == nullptr)) {
    return EFI_OUT_OF_RESOURCES;
  }

  BuildPchSetupSnapshot ((PCH_SETUP_SNAPSHOT *)S);
  if (EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, T))) {
    ZeroMem (T, SETUP_VARIABLE_BUFFER_SIZE);
  }

  // Stays 0 when there is no board info HOB; the hooks are still called, with ID 0.
  UINT16  BoardId   = 0;
  VOID    *BoardInfo = nullptr;
  if (!EFI_ERROR (FindBoardInfoHob (&BoardInfo))) {
    BoardId = (UINT16)((BOARD_INFO_HOB_DATA *)BoardInfo)->BoardId;
  }

  for (POST_MEMORY_BOARD_HOOK Hook : mBoardHooks) {
    (VOID)Hook (GetPeiServicesTablePointer (), Table, BoardId);
  }

  (VOID)ConfigureSuperIoDecodes ();
  if (S[kSnapshotHdAudio] != 0) {
    (VOID)BuildHdaVerbTables (Table);
  }

  VOID  *B;
  if ((B = Block (Table, gPchUsbBlockGuid)) != nullptr) {
    ModifyBlock32 (B, 0x1C, 0, BIT1);
  }

  (VOID)UpdateInterruptRouting (Table);
  (VOID)FillFlashProtectedRanges (Table, S);

  PCH_PCIE_RP_BLOCK  *Rp    = (PCH_PCIE_RP_BLOCK *)Block (Table, gPchPcieRpBlockGuid);
  UINT32             Ports  = CountPchRootPorts ();
  for (UINT32 Port = 0; (Rp != nullptr) && (Port < Ports) && (Port < PCH_MAX_ROOT_PORTS); Port++) {
    Rp->Port[Port].PortIndex = (UINT8)(Port + 4);
    // Both offsets start arrays with one byte per port: port 3 is probed when S[0x27B] is 1 and
    // S[0xCB] is not zero.
    if ((S[kSnapshotProbePort + Port] == 1) && (S[kSnapshotProbeSlot + Port] != 0)) {
      DetectRootPortDevice (Table, S, Port);
    }
  }

  PCH_INTERRUPT_BLOCK  *Irq = (PCH_INTERRUPT_BLOCK *)Block (Table, gPchInterruptBlockGuid);
  if (Irq != nullptr) {
    constexpr UINT8  kPirqRouting[8] = { 11, 10, 11, 11, 11, 11, 11, 11 };
    // These are the bytes LoadPchInterruptDefaults also loads; writing them after
    // UpdateInterruptRouting makes them final for this function.
    CopyMem (Irq->PirqRouting, kPirqRouting, sizeof (kPirqRouting));
  }

  if ((B = Block (Table, gPchLockDownBlockGuid)) != nullptr) {
    // UpdatePchPolicyFromSetup writes this bit too, so whichever function runs last decides it;
    // here setup is not consulted.
    ModifyBlock32 (B, 0x1C, 0, BIT4);
  }

  if ((B = Block (Table, gPchSsidBlockGuid)) != nullptr) {
    // Replaces the 0x8086 and 0x7270 that the default loader and the setup updater store.
    SetBlock16 (B, 0x1C, 0);
    SetBlock16 (B, 0x1E, 0);
  }

  if ((B = Block (Table, gPchPmBlockGuid)) != nullptr) {
    // Keeps bits 0-3, 5, 10 and 20-31, clears the rest and sets bits 5 and 10, so the default
    // 0x33420 becomes 0x420 while the setup choice in bits 0-3 survives.
    ModifyBlock32 (B, 0x20, ~0xFFF0042FU, 0x420);
    SetBlock8 (B, 0x28, 0);
    ModifyBlock32 (B, 0x24, BIT1, 0);
  }

  PCD_PPI  *Pcd = GetPcdPpiPointer ();
  if (Pcd != nullptr) {
    (VOID)Pcd->SetBool (PCD_PCH_ROOT_PORT_POLICY, T[kSetupRootPortPolicy] != 0);
  }

  FreePool (S);
  FreePool (T);
  return EFI_SUCCESS;
}
