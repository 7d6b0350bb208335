/** @file
  FillFlashProtectedRanges: the five flash protected ranges of
  PCH_FLASH_PROTECTION_BLOCK from the board's range descriptors, placed
  through FLASH_ACCESS_PPI's region map, and the end-of-PEI removal of the
  ranges in a recovery boot.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Library/PeiServicesLib.h>
#include <Library/PlatformPolicyLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/FlashAccess.h>

namespace {

constexpr UINTN   kSnapshotProtectRanges = 0x719;
constexpr UINT32  kPage = 0x1000;

struct RANGE_DESCRIPTOR {
  UINT8   Kind;           ///< 0 absolute flash offsets, 1-5 flash region Kind - 1
  UINT8   WriteProtect;
  UINT8   ReadProtect;
  UINT32  Offset;
  UINT32  Length;
};

constexpr RANGE_DESCRIPTOR  kRanges[PCH_PROTECTED_RANGES] = {
  { 2, 1, 0, 0xE10000, 0x1A0000 },
  { 2, 1, 0, 0xD90000, 0x80000 },
  { 2, 1, 0, 0x121000, 0xC1F000 },
  { 0, 0, 0, 0, 0 },
  { 0, 0, 0, 0, 0 },
};

EFI_STATUS EFIAPI
OnEndOfPeiClearRecoveryRanges (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  return ClearRecoveryFlashRanges ();
}

EFI_PEI_NOTIFY_DESCRIPTOR  mClearRecoveryRangesNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  OnEndOfPeiClearRecoveryRanges
};

}  // namespace

EFI_STATUS
EFIAPI
FillFlashProtectedRanges (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST UINT8         *Snapshot
  )
{
  EFI_BOOT_MODE  Mode = CurrentBootMode ();

  if ((Snapshot[kSnapshotProtectRanges] == 0) || (Mode == BOOT_ON_FLASH_UPDATE_MODE) || (Mode == BOOT_IN_RECOVERY)) {
    return EFI_SUCCESS;
  }

  PCH_FLASH_PROTECTION_BLOCK  *Block = nullptr;
  FLASH_ACCESS_PPI            *Flash = nullptr;
  if (EFI_ERROR (FindPolicyBlock (Table, &gPchFlashProtectionBlockGuid, (VOID **)&Block))) {
    return EFI_NOT_FOUND;
  }

  (VOID)PeiServicesLocatePpi (&gFlashAccessPpiGuid, 0, nullptr, (VOID **)&Flash);
  for (UINT32 K = 0; K < PCH_PROTECTED_RANGES; K++) {
    CONST RANGE_DESCRIPTOR  &Range = kRanges[K];
    UINTN                   Entry  = OFFSET_OF (PCH_FLASH_PROTECTION_BLOCK, Range) + K * sizeof (PCH_PROTECTED_RANGE);

    ModifyBlock32 (Block, Entry, BIT0 | BIT1, 0);
    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Limit), 0);
    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Base), 0);
    if (((Range.WriteProtect == 0) && (Range.ReadProtect == 0)) || (Range.Length == 0) ||
        ((Range.Offset % kPage) != 0) || ((Range.Length % kPage) != 0))
    {
      continue;
    }

    UINT32  First;
    UINT32  Last;
    if (Range.Kind == 0) {
      First = Range.Offset;
      Last  = Range.Offset + Range.Length - 1;
    } else {
      UINT32  RegionBase = 0;
      UINT32  RegionSize = 0;
      if ((Flash == nullptr) || (Range.Kind > 5) ||
          EFI_ERROR (Flash->GetFlashRegion (Flash, (UINT32)Range.Kind - 1, &RegionBase, &RegionSize)))
      {
        continue;
      }

      if (Range.Kind == 2) {
        First = RegionBase + Range.Offset;
        Last  = RegionBase + Range.Offset + Range.Length - 1;
      } else {
        //
        // The whole region, up to and including its last page.
        //
        if (RegionSize == 0) {
          continue;
        }

        First = RegionBase;
        Last  = RegionBase + RegionSize - 1;
      }
    }

    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Base), (UINT16)(First >> 12));
    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Limit), (UINT16)(Last >> 12));
    ModifyBlock32 (Block, Entry, 0, ((Range.WriteProtect != 0) ? BIT0 : 0) | ((Range.ReadProtect != 0) ? BIT1 : 0));
  }

  return PeiServicesNotifyPpi (&mClearRecoveryRangesNotify);
}
