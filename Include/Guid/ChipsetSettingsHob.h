/** @file
  CHIPSET_SETTINGS_HOB, built by the post-memory silicon module's chipset
  step.  Only its flash protected-range entries are defined here: five
  8-byte entries 0x5B8 bytes into the HOB's data (0x5D0 from the HOB's
  start), which the post-memory silicon module locks at the end of PEI.
**/
#ifndef CHIPSET_SETTINGS_HOB_GUID_H_
#define CHIPSET_SETTINGS_HOB_GUID_H_

#include <PiPei.h>

inline EFI_GUID gChipsetSettingsHobGuid = { 0x524ED3CA, 0xB250, 0x49F5, { 0x94, 0xD9, 0xA2, 0xBA, 0xFF, 0xC7, 0x0E, 0x14 } };

#define CHIPSET_SETTINGS_FLASH_RANGES         0x5B8     ///< offset in the HOB's data
#define CHIPSET_SETTINGS_FLASH_RANGE_COUNT    5
#define FLASH_RANGE_PROTECTION_ENABLES        (BIT0 | BIT1)

typedef struct {
  UINT32  Flags;          ///< bits 0-1: the range's protection enables
  UINT16  Base;
  UINT16  Limit;
} FLASH_PROTECTED_RANGE;

STATIC_ASSERT (sizeof (FLASH_PROTECTED_RANGE) == 8, "FLASH_PROTECTED_RANGE size");
STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) + CHIPSET_SETTINGS_FLASH_RANGES == 0x5D0, "flash ranges from the HOB's start");

#endif
