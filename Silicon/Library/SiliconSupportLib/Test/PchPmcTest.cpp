/** @file
  PMC-derived bases, their set-up, the TCO watchdog, HPET, GbE and the ME
  queries; with a hidden PMC nothing is done at an unread base.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Library/SiliconSupportLib.h>

using namespace SiliconTest;

TEST (PchPmc, BasesAndHiddenPmc)
{
  SiliconTestMachine  Machine (0x9D4E);
  UINT16              Acpi = 0;
  UINT32              Pwrm = 0;
  ASSERT_EQ (ReadAcpiIoBase (&Acpi), EFI_SUCCESS);
  ASSERT_EQ (ReadPwrmBase (&Pwrm), EFI_SUCCESS);
  EXPECT_EQ (Acpi, 0x1800);
  EXPECT_EQ (Pwrm, 0xFE000000u);
  // The port is the ACPI I/O base plus 0x54, so 0x1800 gives 0x1854.
  EXPECT_EQ (GetWatchdogControlPort (), 0x1854);
  EXPECT_EQ (ReadAcpiIoBase (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ReadPwrmBase (nullptr), EFI_INVALID_PARAMETER);

  Machine.Pmc->SetHidden (true);
  // The marker 0x77 shows that a refused read leaves the caller's variable as it was, so callers
  // have to look at the status and not at the value.
  Acpi = 0x77;
  Pwrm = 0x77;
  EXPECT_EQ (ReadAcpiIoBase (&Acpi), EFI_UNSUPPORTED);
  EXPECT_EQ (ReadPwrmBase (&Pwrm), EFI_UNSUPPORTED);
  EXPECT_EQ (Acpi, 0x77);
  EXPECT_EQ (Pwrm, 0x77u);
}

TEST (PchPmc, WatchdogDisableTouchesNoPortWithAHiddenPmc)
{
  SiliconTestMachine  Machine (0x9D4E);
  // With all bits set beforehand, the result shows exactly which ones the call clears: 0xFFFFFFFF
  // without 0x0040C000, that is bits 22, 15 and 14, is 0xFFBF3FFF.
  Machine.Pmc->AcpiIoWrite (0x54, 0xFFFFFFFFU);
  DisableWatchdog ();
  EXPECT_EQ (Machine.Pmc->AcpiIoRead (0x54), 0xFFBF3FFFu);

  // The same three bits are set again, so a disable that still reached the register would show as
  // a changed value.
  Machine.Pmc->AcpiIoWrite (0x54, 0x0040C000U);
  Machine.Pmc->SetHidden (true);
  // Drops the accesses of the first half; otherwise the empty-log check below could not hold.
  Machine.ClearLogs ();
  DisableWatchdog ();
  EXPECT_EQ (GetWatchdogControlPort (), 0);
  EXPECT_TRUE (Machine.IoAccesses ().empty ());
  EXPECT_EQ (Machine.Pmc->AcpiIoRead (0x54), 0x0040C000u);
}

TEST (PchPmc, SetBasesProgramsPmcAndDmiUnlessLockedOrHidden)
{
  for (uint16_t Id : { 0x9D4E, 0xA2C5 }) {
    SiliconTestMachine  Machine (Id);
    // Bit 0 is set in advance and both base registers are zeroed, so the bases checked below come
    // from the two set-up calls, and 0x1801 shows that bit 0 ends up set beside the new base.
    Machine.Pmc->SetRaw (0x40, 2, 0x0001);
    Machine.Pmc->SetRaw (0x44, 2, 0);
    Machine.Pmc->SetRaw (0x48, 4, 0);
    auto  *Dmi = Machine.RegisterPort (0xEF);

    ASSERT_EQ (SetAcpiIoBase (), EFI_SUCCESS);
    ASSERT_EQ (SetPwrmBase (), EFI_SUCCESS);
    EXPECT_EQ (Machine.Pmc->AcpiIoBase (), 0x1800);
    EXPECT_EQ (Machine.Pmc->Raw (0x40, 2), 0x1801u);
    EXPECT_EQ (Machine.Pmc->PwrmBase (), 0xFE000000u);
    EXPECT_EQ (Dmi->Reg (0x27B4), 0x00FC1801u);
    EXPECT_EQ (Dmi->Reg (0x27B8), Id == 0x9D4E ? 0x23A0u : 0x23A8u);
    // Both halves hold the upper 16 bits of the base: 0xFE000000 >> 16 is 0xFE00.
    EXPECT_EQ (Dmi->Reg (0x27AC), 0xFE00FE00u);
    EXPECT_EQ (Dmi->Reg (0x27B0), Id == 0x9D4E ? 0x800023A0u : 0x800023A8u);
  }

  SiliconTestMachine  Machine (0x9D4E);
  // Bit 31 of DMI register 0x2234 is the lock. With it set both calls must refuse before writing,
  // in the PMC as well as in DMI.
  Machine.RegisterPort (0xEF)->SetReg (0x2234, 0x80000000U);
  Machine.Pmc->SetRaw (0x44, 2, 0);
  EXPECT_EQ (SetAcpiIoBase (), EFI_UNSUPPORTED);
  EXPECT_EQ (SetPwrmBase (), EFI_UNSUPPORTED);
  EXPECT_EQ (Machine.Pmc->Raw (0x44, 2), 0u);
  EXPECT_EQ (Machine.RegisterPort (0xEF)->Reg (0x27B4), 0u);
}

TEST (PchPmc, HpetBaseFromTheP2sbSelector)
{
  for (uint32_t Select = 0; Select < 4; Select++) {
    SiliconTestMachine  Machine (0x9D4E);
    // The low two bits select the base in steps of 0x1000, so 3 gives 0xFED03000. Bit 7 is set in
    // each round.
    Machine.P2sb->SetRaw (0x60, 1, 0x80 | Select);
    // The P2SB starts hidden, so the lookup has to reach the selector in spite of that and leave
    // the device hidden again.
    Machine.P2sb->SetHidden (true);
    UINT32  Base = 0;
    ASSERT_EQ (GetHpetBase (&Base), EFI_SUCCESS);
    EXPECT_EQ (Base, 0xFED00000u + 0x1000u * Select);
    EXPECT_TRUE (Machine.P2sb->Hidden ());
    EXPECT_EQ (GetHpetBase (nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST (PchPmc, GbeEnabledNeedsStrapRegionAndNoDisable)
{
  const struct {
    uint16_t  Id;
    uint32_t  Strap;
    uint32_t  Region;
    uint32_t  Disable;
    uint32_t  Lane;
    bool      Enabled;
  } kCases[] = {
    { 0x9D4E, 0x80000000U | (3U << 28), 0x00010001, 0, 9, true },
    { 0x9D4E, 0x80000000U | (5U << 28), 0x00010001, 0, 0, false },   // n = 5 on LP: no lane
    { 0x9D4E, 0x00000000U, 0x00010001, 0, 0, false },                 // strap off
    { 0x9D4E, 0x80000000U, 0x7FFF, 0, 3, false },                      // no GbE region
    { 0x9D4E, 0x80000000U, 0x00010001, 1, 3, false },                  // PMC disabled it
    { 0xA2C5, 0x80000000U | (4U << 28), 0x00010001, 0, 13, true },
  };
  for (const auto &Case : kCases) {
    SiliconTestMachine  Machine (Case.Id);
    Machine.RegisterPort (0xCF)->SetReg (0x200, Case.Strap);
    Machine.Spi->SetRegion (3, Case.Region);
    Machine.Pmc->PwrmWrite (0x644, Case.Disable);
    // Strap bit 31 enables the lane and the field from bit 28 selects it: on LP 0 gives lane 3 and
    // 3 gives lane 9, on H 4 gives lane 13. Lane 0 stands for no lane. The lane does not depend on
    // the region or the disable bit, as the fourth and fifth rows show.
    EXPECT_EQ (ReadGbeLaneStrap (), Case.Lane);
    EXPECT_EQ (GbeIsEnabled (), Case.Enabled);
  }

  SiliconTestMachine  Machine (0x9D4E);
  Machine.RegisterPort (0xCF)->SetReg (0x200, 0x80000000U);
  Machine.Spi->SetRegion (3, 1);
  Machine.Pmc->SetHidden (true);
  EXPECT_FALSE (GbeIsEnabled ());
}

TEST (PchPmc, MeFirmwareTypeAndHeciWake)
{
  SiliconTestMachine  Machine (0x9D4E);
  EXPECT_EQ (ReadMeFirmwareType (), 0u);   // no HECI function
  auto                *Heci = Machine.AddFunction (22, 0, 0x9D3A);
  emu::RegisterBlock  HeciMmio (0x1000);
  Heci->DefineBar (0, emu::BarKind::Mem64, 0x1000, &HeciMmio);
  // The two values differ only in bits 16 to 19: 0xF there reads as type 2, and 2 reads as type 1.
  Heci->Set32 (0x40, 0x000F0245);
  EXPECT_EQ (ReadMeFirmwareType (), 2u);
  Heci->Set32 (0x40, 0x00020245);
  EXPECT_EQ (ReadMeFirmwareType (), 1u);

  // The low bits of a BAR hold its type, not address bits; 4 marks a 64-bit memory BAR.
  Heci->Set32 (0x10, 0xFED1A004U);
  WakeHeciFunction (0);
  EXPECT_EQ (HeciMmio.Get32 (0x800), 4u);
  // Memory decoding must not stay on after the call.
  EXPECT_FALSE (Heci->MemoryDecode ());

  // Clears the 4 left by the first wake, so a second write would be noticed.
  HeciMmio.Set32 (0x800, 0);
  Heci->Set32 (0xA0, 1);   // already awake
  WakeHeciFunction (0);
  EXPECT_EQ (HeciMmio.Get32 (0x800), 0u);
}
