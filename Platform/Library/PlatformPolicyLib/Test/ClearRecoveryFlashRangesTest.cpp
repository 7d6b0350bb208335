/** @file
  ClearRecoveryFlashRanges on a PEI core: the five protected ranges of
  CHIPSET_SETTINGS_HOB in a recovery boot, nothing around them, and no
  change in other boot modes, without the HOB or with a HOB too short to
  hold the ranges.
**/
#include <gtest/gtest.h>

#include <Guid/ChipsetSettingsHob.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PlatformPolicyLib.h>
#include <PeiTestBed.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t   kDataSize = 0x600;
constexpr uint8_t  kSentinel = 0xA5;

/// A CHIPSET_SETTINGS_HOB of DataSize bytes: sentinels everywhere, the
/// five ranges with both enables and a base and limit each.
uint8_t *
BuildChipsetSettingsHob (emu::PeiCore &Core, size_t DataSize)
{
  EFI_HOB_GUID_TYPE  *Hob = nullptr;
  EXPECT_EQ ((*Core.Services ())->CreateHob (Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                             (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + DataSize), (VOID **)&Hob),
             EFI_SUCCESS);
  Hob->Name = gChipsetSettingsHobGuid;
  auto  *Data = reinterpret_cast<uint8_t *> (Hob + 1);
  std::memset (Data, kSentinel, DataSize);
  for (unsigned Index = 0; Index < CHIPSET_SETTINGS_FLASH_RANGE_COUNT && DataSize >= 0x5E0; Index++) {
    FLASH_PROTECTED_RANGE  Range = { 0x80000003u | (Index << 8), (UINT16)(0x100 + Index), (UINT16)(0x200 + Index) };
    std::memcpy (Data + CHIPSET_SETTINGS_FLASH_RANGES + 8 * Index, &Range, sizeof (Range));
  }
  return Data;
}

TEST (ClearRecoveryFlashRanges, OnlyARecoveryBootClearsTheFiveRanges)
{
  const struct {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    size_t         DataSize;      // 0: no HOB
    bool           Cleared;
  } Cases[] = {
    { "recovery",               BOOT_IN_RECOVERY_MODE,        kDataSize, true },
    { "full configuration",     BOOT_WITH_FULL_CONFIGURATION, kDataSize, false },
    { "flash update",           BOOT_ON_FLASH_UPDATE,         kDataSize, false },
    { "recovery, no HOB",       BOOT_IN_RECOVERY_MODE,        0,         false },
    { "recovery, short HOB",    BOOT_IN_RECOVERY_MODE,        0x5D8,     false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    emu::PeiTestBed  Bed;
    Bed.Core.SetBootMode (C.Mode);
    SetPeiServicesTablePointer (Bed.Core.Services ());
    uint8_t               *Data = C.DataSize != 0 ? BuildChipsetSettingsHob (Bed.Core, C.DataSize) : nullptr;
    std::vector<uint8_t>  Before = Data != nullptr ? std::vector<uint8_t> (Data, Data + C.DataSize) : std::vector<uint8_t> ();

    EFI_STATUS  Status = EFI_NOT_READY;
    ASSERT_FALSE (Bed.Core.RunHost ([&] { Status = ClearRecoveryFlashRanges (); }).Escaped);
    EXPECT_EQ (Status, EFI_SUCCESS);
    if (Data == nullptr) {
      continue;
    }

    std::vector<uint8_t>  Want = Before;
    if (C.Cleared) {
      for (unsigned Index = 0; Index < CHIPSET_SETTINGS_FLASH_RANGE_COUNT; Index++) {
        FLASH_PROTECTED_RANGE  Range = { 0x80000000u | (Index << 8), 0, 0 };
        std::memcpy (&Want[CHIPSET_SETTINGS_FLASH_RANGES + 8 * Index], &Range, sizeof (Range));
      }
    }
    EXPECT_EQ (std::vector<uint8_t> (Data, Data + C.DataSize), Want);
  }
}

}  // namespace
