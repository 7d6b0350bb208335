/** @file
  FillFlashProtectedRanges: the five flash protected ranges of
  PCH_FLASH_PROTECTION_BLOCK from the board's range descriptors, placed
  through FLASH_ACCESS_PPI's region map (GetFlashProtectedRangePages of the
  shared policy library), and the end-of-PEI removal of the ranges in a
  recovery boot.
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

// Kind 2 places these offsets in flash region 1. The second range ends at 0xE10000, just where the
// first begins; the third ends at 0xD40000. The two empty entries keep the table as long as the
// block's array, so the loop clears those slots too.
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

// Must outlive FillFlashProtectedRanges, because the PEI core keeps a pointer to the descriptor
// until the notification fires.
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

  // In these cases the block is not touched and no end-of-PEI callback is registered.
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

    // The entry is cleared before any check, so each continue below leaves it with both protection
    // bits off and no stale base or limit.
    ModifyBlock32 (Block, Entry, BIT0 | BIT1, 0);
    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Limit), 0);
    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Base), 0);
    // Offset and length must be whole 4 KB pages, because base and limit are stored as page
    // numbers.
    if (((Range.WriteProtect == 0) && (Range.ReadProtect == 0)) || (Range.Length == 0) ||
        ((Range.Offset % kPage) != 0) || ((Range.Length % kPage) != 0))
    {
      continue;
    }

    UINT16  BasePage  = 0;
    UINT16  LimitPage = 0;
    if (EFI_ERROR (GetFlashProtectedRangePages (Flash, Range.Kind, Range.Offset, Range.Length, &BasePage, &LimitPage))) {
      continue;
    }

    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Base), BasePage);
    SetBlock16 (Block, Entry + OFFSET_OF (PCH_PROTECTED_RANGE, Limit), LimitPage);
    // The protection bits go in last, after both page numbers are in place. The three filled
    // ranges ask for write protection alone, which gives BIT0.
    ModifyBlock32 (Block, Entry, 0, ((Range.WriteProtect != 0) ? BIT0 : 0) | ((Range.ReadProtect != 0) ? BIT1 : 0));
  }

  // Registered once the loop is done; a range that could not be placed does not prevent it. The
  // returned status is that of the registration.
  return PeiServicesNotifyPpi (&mClearRecoveryRangesNotify);
}
