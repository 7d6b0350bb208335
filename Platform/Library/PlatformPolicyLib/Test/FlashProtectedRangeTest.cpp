/** @file
  GetFlashProtectedRangePages over FLASH_ACCESS_PPI answering from a fixture
  flash descriptor: absolute ranges, ranges inside the BIOS region, whole
  regions ending on their own last page, unused regions, unknown kinds and
  a failing flash service.
**/
#include <gtest/gtest.h>

#include <Devices/SpiFlashImageGenerator.h>
#include <Library/PlatformPolicyLib.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>

namespace {

/// A 1 MB part: descriptor 0-0xFFF, ME 0x1000-0x3FFFF, GbE 0x40000-0x41FFF,
/// platform data 0x42000-0x7FFFF, BIOS 0x80000-0xFFFFF, region 5 unused.
std::vector<uint8_t> FixtureFlash ()
{
  emu::FlashLayout  Layout = emu::FlashLayout::Small ();
  Layout.Regions[0] = emu::FlashRegionRange{ 0, 0x1000 };
  Layout.Regions[1] = emu::FlashRegionRange{ 0x80000, 0x80000 };
  Layout.Regions[2] = emu::FlashRegionRange{ 0x1000, 0x3F000 };
  Layout.Regions[3] = emu::FlashRegionRange{ 0x40000, 0x2000 };
  Layout.Regions[4] = emu::FlashRegionRange{ 0x42000, 0x3E000 };
  return emu::BuildFlashImage (Layout);
}

TEST (FlashProtectedRange, PagesOfEachDescriptorKind)
{
  emu::PeiTestBed          Bed;
  emu::FlashAccessStandIn  Flash;
  Flash.Image = FixtureFlash ();
  Flash.Install (Bed.Core);

  const struct {
    const char  *Name;
    UINT8       Kind;
    UINT32      Offset, Length;
    EFI_STATUS  Status;
    UINT16      Base, Limit;
  } Cases[] = {
    { "absolute", 0, 0x3000, 0x2000, EFI_SUCCESS, 0x3, 0x4 },
    { "inside the BIOS region", 2, 0x10000, 0x20000, EFI_SUCCESS, 0x90, 0xAF },
    // Whole regions end on their own last page, not on the next region's first.
    { "whole descriptor region", 1, 0x5000, 0x1000, EFI_SUCCESS, 0x0, 0x0 },
    { "whole ME region", 3, 0, 0, EFI_SUCCESS, 0x1, 0x3F },
    { "whole GbE region", 4, 0, 0, EFI_SUCCESS, 0x40, 0x41 },
    { "whole platform-data region", 5, 0, 0, EFI_SUCCESS, 0x42, 0x7F },
    { "unknown kind", 6, 0, 0x1000, EFI_INVALID_PARAMETER, 0xEEEE, 0xEEEE },
    { "empty absolute range", 0, 0x3000, 0, EFI_INVALID_PARAMETER, 0xEEEE, 0xEEEE },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    UINT16  Base = 0xEEEE, Limit = 0xEEEE;
    EXPECT_EQ (GetFlashProtectedRangePages (&Flash.Ppi, C.Kind, C.Offset, C.Length, &Base, &Limit), C.Status);
    EXPECT_EQ (Base, C.Base);
    EXPECT_EQ (Limit, C.Limit);
  }
}

TEST (FlashProtectedRange, RegionsTheFlashCannotNameGiveNoRange)
{
  emu::PeiTestBed          Bed;
  emu::FlashAccessStandIn  Flash;
  emu::FlashLayout         Layout = emu::FlashLayout::Small ();   // region 3 (GbE) unused
  Flash.Image = emu::BuildFlashImage (Layout);
  Flash.Install (Bed.Core);

  UINT16  Base = 0xEEEE, Limit = 0xEEEE;
  EXPECT_EQ (GetFlashProtectedRangePages (&Flash.Ppi, 4, 0, 0, &Base, &Limit), EFI_NOT_FOUND);
  EXPECT_EQ (GetFlashProtectedRangePages (nullptr, 3, 0, 0, &Base, &Limit), EFI_NOT_FOUND);
  Flash.Fails = true;
  EXPECT_EQ (GetFlashProtectedRangePages (&Flash.Ppi, 2, 0, 0x1000, &Base, &Limit), EFI_DEVICE_ERROR);
  EXPECT_EQ (Base, 0xEEEE);
  EXPECT_EQ (Limit, 0xEEEE);
  // Absolute ranges need no flash service.
  EXPECT_EQ (GetFlashProtectedRangePages (nullptr, 0, 0x10000, 0x1000, &Base, &Limit), EFI_SUCCESS);
  EXPECT_EQ (Base, 0x10);
  EXPECT_EQ (Limit, 0x10);
}

}  // namespace
