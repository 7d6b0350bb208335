/** @file
  ClearRecoveryFlashRanges: in recovery boot mode, the five flash
  protected ranges of CHIPSET_SETTINGS_HOB lose their protection enables,
  base and limit, so the post-memory silicon module locks none of them.
**/
#include <Library/PlatformPolicyLib.h>

#include <Guid/ChipsetSettingsHob.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>

EFI_STATUS
EFIAPI
ClearRecoveryFlashRanges (
  VOID
  )
{
  EFI_BOOT_MODE  Mode = BOOT_WITH_FULL_CONFIGURATION;

  if (EFI_ERROR (PeiServicesGetBootMode (&Mode)) || (Mode != BOOT_IN_RECOVERY_MODE)) {
    return EFI_SUCCESS;
  }

  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gChipsetSettingsHobGuid);
  if ((Hob == nullptr) ||
      (Hob->Header.HobLength < sizeof (EFI_HOB_GUID_TYPE) + CHIPSET_SETTINGS_FLASH_RANGES +
                               CHIPSET_SETTINGS_FLASH_RANGE_COUNT * sizeof (FLASH_PROTECTED_RANGE)))
  {
    return EFI_SUCCESS;
  }

  FLASH_PROTECTED_RANGE  *Range = (FLASH_PROTECTED_RANGE *)((UINT8 *)(Hob + 1) + CHIPSET_SETTINGS_FLASH_RANGES);
  for (UINT32 Index = 0; Index < CHIPSET_SETTINGS_FLASH_RANGE_COUNT; Index++) {
    Range[Index].Flags &= ~(UINT32)FLASH_RANGE_PROTECTION_ENABLES;
    Range[Index].Base   = 0;
    Range[Index].Limit  = 0;
  }

  return EFI_SUCCESS;
}
