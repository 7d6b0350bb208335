/** @file
  The ACPI I/O block, the TCO status registers, port 0x61, the 8254, the
  PMC's power-failure register, the RTC index read-back and the MCHBAR
  window, driven through the machine's access paths.  The policy-table
  headers are compiled here too, so their layout checks run in both trees.
**/
#include <gtest/gtest.h>

#include <Devices/HostBridgeWindows.h>
#include <Devices/PchAcpiIo.h>
#include <Guid/BoardInfoHob.h>
#include <Guid/SetupVariables.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/ResetNotify.h>
#include <VirtualClock.h>

namespace {

class PchAcpiIoTest : public ::testing::Test {
protected:
  PchAcpiIoTest ()
  {
    fw::VirtualClock::Instance ().Reset ();
    M      = emu::BuildMachine ();
    Acpi   = &M->Add<emu::PchAcpiIo> ();
    Host   = &M->Add<emu::HostBridgeWindows> ();
  }

  std::unique_ptr<emu::Machine>  M;
  emu::PchAcpiIo                 *Acpi;
  emu::HostBridgeWindows         *Host;
};

TEST_F (PchAcpiIoTest, Pm1AndGpe0FollowTheirRegisterRules)
{
  Acpi->RaisePm1Status (emu::PchAcpiIo::kWake | emu::PchAcpiIo::kPowerButton);
  EXPECT_EQ (M->IoRead (0x1800, 2), 0x8100u);
  M->IoWrite (0x1800, 2, 0x0100);                       // write 1 clears the power-button status only
  EXPECT_EQ (M->IoRead (0x1800, 2), 0x8000u);
  M->IoWrite (0x1802, 2, 0x0120);
  EXPECT_EQ (Acpi->Pm1Enable (), 0x0120u);
  EXPECT_EQ (Acpi->Pm1Status (), 0x8000u);              // the enable write left the status alone

  M->IoWrite (0x1804, 4, 0x1400 | (1u << 13));          // S3 with sleep enable
  EXPECT_EQ (Acpi->SleepRequests, std::vector<uint32_t> { 5 });
  EXPECT_EQ (M->IoRead (0x1804, 4), 0x1400u);           // sleep enable reads 0

  Acpi->RaiseGpe0Status (3, 0x900);
  EXPECT_EQ (M->IoRead (0x188C, 4), 0x900u);
  M->IoWrite (0x188C, 4, 0x800);
  EXPECT_EQ (Acpi->Gpe0Status (3), 0x100u);
  M->IoWrite (0x189C, 4, 0x55);
  EXPECT_EQ (Acpi->Gpe0Enable (3), 0x55u);
}

TEST_F (PchAcpiIoTest, ResumeWellSurvivesAWarmResetButNotAPowerCycle)
{
  Acpi->SetSleepType (emu::PchAcpiIo::kSleepS3);
  Acpi->RaisePm1Status (emu::PchAcpiIo::kWake);
  Acpi->RaiseTcoStatus (6, 0x2);
  M->IoWrite (0x1802, 2, 0x100);
  Acpi->Reset (emu::ResetKind::Warm);
  EXPECT_EQ (Acpi->SleepType (), emu::PchAcpiIo::kSleepS3);
  EXPECT_EQ (Acpi->Pm1Status (), emu::PchAcpiIo::kWake);
  EXPECT_EQ (Acpi->Tco16 (6), 0x2u);
  EXPECT_EQ (Acpi->Pm1Enable (), 0u);
  Acpi->Reset (emu::ResetKind::Cold);
  EXPECT_EQ (Acpi->SleepType (), 0u);
  EXPECT_EQ (Acpi->Pm1Status (), 0u);
  EXPECT_EQ (Acpi->Tco16 (6), 0u);
}

TEST_F (PchAcpiIoTest, TcoStatusClearsByWritingOnesAndTheTimerHalts)
{
  Acpi->RaiseTcoStatus (6, 0x3);
  M->IoWrite (0x406, 1, 0x02);
  EXPECT_EQ (M->IoRead (0x406, 2), 0x1u);
  M->IoWrite (0x408, 2, M->IoRead (0x408, 2) | 0x800);
  EXPECT_EQ (Acpi->Tco16 (8), 0x800u);
}

TEST_F (PchAcpiIoTest, LegacyTimerPortsAndPowerFailureBit)
{
  M->IoWrite (0x43, 1, 0x54);
  M->IoWrite (0x41, 1, 0x12);
  EXPECT_EQ (Acpi->Pit (1).Control, 0x54);
  EXPECT_EQ (Acpi->Pit (1).Reload, 0x12);
  M->IoWrite (0x61, 1, M->IoRead (0x61, 1) | 0x0C);
  EXPECT_EQ (Acpi->Port61 (), 0x0C);
  EXPECT_NE (M->IoRead (0x61, 1) & 0x10, M->IoRead (0x61, 1) & 0x10);   // refresh toggles

  auto  *Pmc = M->FindPciFunction (0, 31, 2);
  Acpi->SetPowerFailure (true);
  Pmc->Set8 (0xA5, 0x40);                               // bit 14 set as well
  M->PciWrite (0, 31, 2, 0xA4, 1, 0x01);                // bit 0 is read-write, bit 1 stays
  EXPECT_EQ (Pmc->Get16 (0xA4), 0x4003u);
  M->PciWrite (0, 31, 2, 0xA4, 2, 0x4002);              // writing 1 clears bits 1 and 14
  EXPECT_EQ (Pmc->Get16 (0xA4), 0x0000u);
}

TEST_F (PchAcpiIoTest, RtcIndexReadsBackOnlyInAlternateAccessMode)
{
  M->IoWrite (0x70, 1, 0x8E);
  EXPECT_EQ (M->IoRead (0x70, 1), 0xFFu);
  M->SidebandFile (0xC4)->Set32 (0x31FC, 1u << 17);
  EXPECT_EQ (M->IoRead (0x70, 1), 0x8Eu);
}

TEST_F (PchAcpiIoTest, MchBarStartsAtItsPresetAndFollowsTheHostBridge)
{
  EXPECT_EQ (Host->MchBarBase (), 0xFED10000u);
  M->MmioWrite (0xFED15D10, 1, 1);
  EXPECT_EQ (Host->MchBar ().Bytes ()[0x5D10], 1);
  M->PciWrite (0, 0, 0, 0x48, 4, 0xFEC00001);
  EXPECT_EQ (Host->MchBarBase (), 0xFEC00000u);
  M->PciWrite (0, 0, 0, 0x48, 4, 0xFEC00000);           // disabled: no window
  EXPECT_EQ (Host->MchBarBase (), 0u);

  uint32_t  Pwrm = M->FindPciFunction (0, 31, 2)->Get32 (0x48);
  EXPECT_EQ (Pwrm & 0xFFFF0000u, 0xFE000000u);
}

}  // namespace
