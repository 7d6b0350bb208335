/** @file
  The watchdog PPI and the watchdog check at entry against the PMC's
  watchdog model; the reset PPIs against 0xCF9, the ACPI I/O block and the
  PMC.
**/
#include "PreMemTestBed.h"

#include <Ppi/Reset2.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace PreMemTest {
namespace {

// Drives the module's entry and its watchdog and reset PPIs on an emulated machine, then checks
// the register values, sleep requests and resets that result. A test seeds the models with the
// state the entry should find, runs the entry, and only then looks up the PPIs, because they
// belong to that boot. Calls that end in a reset run inside RunEntry or RunHost, which report the
// reset as a reason. The reset tests share gCalls and gMachine with two notification callbacks, so
// that the order of callbacks and resets can be compared as text.
constexpr uint32_t kWdt = 0x1800 + 0x54;

// The timeout field holds the seconds minus one in ten bits, so 1 to 1023 is the accepted range:
// 1023 is stored as 1022 and 5 as 4. The values just outside it, 0 and 1024, must be refused.
TEST (PlatformWatchdog, ArmChecksTheTimeoutAndExpectResetKeepsBit22Clear)
{
  PreMemBed  B;
  ASSERT_FALSE (B.RunEntry ().Escaped);
  auto  *Wdt = B.Ppi<PLATFORM_WATCHDOG_PPI> (gPlatformWatchdogPpiGuid);
  ASSERT_NE (Wdt, nullptr);

  // Arm checks its argument before it touches the port, so a refused timeout has to leave the
  // register as the entry left it.
  uint32_t  Before = B.Pmc.Watchdog ();
  EXPECT_EQ (Wdt->Arm (0), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Wdt->Arm (1024), EFI_INVALID_PARAMETER);
  EXPECT_EQ (B.Pmc.Watchdog (), Before);

  EXPECT_EQ (Wdt->Arm (1023), EFI_SUCCESS);
  EXPECT_EQ (B.Pmc.Watchdog () & 0x3FF, 1022u);
  EXPECT_EQ (B.Pmc.Watchdog () & 0xE000, 0xE000u);
  EXPECT_NE (B.Pmc.Watchdog () & (1u << 22), 0u);
  EXPECT_TRUE (Wdt->IsRunning ());
  EXPECT_EQ (B.Pmc.WatchdogDueNs (), fw::VirtualClock::Instance ().NowNs () + 1023ULL * fw::kNsPerS);

  // ExpectReset clears bits 22 and 15 and sets a flag that outlasts the call. The Arm (5) that
  // follows starts the timer again but must not bring bit 22 back.
  Wdt->ExpectReset ();
  EXPECT_EQ (B.Pmc.Watchdog () & ((1u << 22) | (1u << 15)), 0u);
  EXPECT_EQ (Wdt->Arm (5), EFI_SUCCESS);
  EXPECT_EQ (B.Pmc.Watchdog () & (1u << 22), 0u);
  EXPECT_EQ (B.Pmc.Watchdog () & 0x3FF, 4u);

  Wdt->Disable ();
  EXPECT_FALSE (Wdt->IsRunning ());
  // With the timer off no expiry is pending, which the model reports as UINT64_MAX.
  EXPECT_EQ (B.Pmc.WatchdogDueNs (), UINT64_MAX);
  // Bit 18 is planted in the model directly. It has to count as a request but not as an expiry, so
  // the two queries must not share a mask.
  B.Pmc.SetWatchdog (1u << 18);
  EXPECT_TRUE (Wdt->IsRequested ());
  EXPECT_FALSE (Wdt->ReadExpiry ());
}

// Bit 22 without the entry bits and without a wake status makes the entry arm one second and spin.
// The spin ends when virtual time reaches the expiry, so the run escapes with a reset.
TEST (WatchdogAtEntry, AnUnexpectedStopOnAColdBootEndsInTheWatchdogResetOneSecondLater)
{
  PreMemBed  B;
  B.Pmc.SetWatchdog (1u << 22);
  uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
  auto      Result = B.RunEntry ();
  EXPECT_TRUE (Result.Escaped);
  EXPECT_EQ (Result.Reason, "reset");
  ASSERT_FALSE (B.Machine.Resets ().empty ());
  EXPECT_EQ (B.Machine.Resets ().back ().Source, "watchdog");
  EXPECT_EQ (B.Pmc.WatchdogExpiries (), 1u);
  uint64_t  Elapsed = fw::VirtualClock::Instance ().NowNs () - Start;
  EXPECT_GE (Elapsed, 1 * fw::kNsPerS);
  // The 100 ms of slack cover the time the entry itself may use around the one-second timeout.
  EXPECT_LT (Elapsed, 1 * fw::kNsPerS + 100 * fw::kNsPerMs);
  EXPECT_NE (B.Pmc.Watchdog () & (1u << 23), 0u);
}

// With the wake status and an S3 or S4 sleep type, bit 22 no longer stops the boot. The entry
// keeps it, drops bit 23 and adds bits 24 and 25: 0xC00000 becomes 0x3400000.
TEST (WatchdogAtEntry, OnAnS3OrS4ResumeTheRegisterIsRewritten)
{
  for (uint32_t SleepType : { emu::PchAcpiIo::kSleepS3, emu::PchAcpiIo::kSleepS4 }) {
    SCOPED_TRACE (SleepType);
    PreMemBed  B;
    B.Pmc.SetWatchdog ((1u << 22) | (1u << 23));
    B.Acpi.RaisePm1Status (emu::PchAcpiIo::kWake);
    B.Acpi.SetSleepType (SleepType);
    auto  Result = B.RunEntry ();
    EXPECT_FALSE (Result.Escaped);
    EXPECT_EQ (B.Pmc.Watchdog (), (1u << 22) | 0x3000000u);
    EXPECT_EQ (B.Pmc.WatchdogExpiries (), 0u);
  }
}

TEST (WatchdogAtEntry, AnExpiryIsVisibleToTheNextBoot)
{
  PreMemBed  B;
  ASSERT_FALSE (B.RunEntry ().Escaped);
  auto  *Wdt = B.Ppi<PLATFORM_WATCHDOG_PPI> (gPlatformWatchdogPpiGuid);
  Wdt->ExpectReset ();
  ASSERT_EQ (Wdt->Arm (3), EFI_SUCCESS);
  // The boot hangs: the watchdog resets the platform.
  auto  Hang = B.Bed.Core.RunHost ([&] { B.Machine.DeadLoop (); });
  EXPECT_EQ (Hang.Reason, "reset");
  EXPECT_EQ (B.Pmc.WatchdogExpiries (), 1u);

  // The first entry left bits 24 and 25 set. Finding them again, the second entry takes the branch
  // that sets bit 23, and it goes on without another reset.
  auto  Next = B.RebootAndRunEntry ();
  EXPECT_FALSE (Next.Escaped);
  // The PPI is looked up again because the earlier pointer belongs to the boot that has ended.
  auto  *Wdt2 = B.Ppi<PLATFORM_WATCHDOG_PPI> (gPlatformWatchdogPpiGuid);
  EXPECT_TRUE (Wdt2->ReadExpiry ());
  EXPECT_EQ (B.Pmc.Watchdog () & 0x3800000u, 0x3800000u);
}

// Bit 22 would stop a cold boot, but with the ACPI base unreadable the entry check returns before
// it reads the register. The PPI calls below must stay off the ports in the same way.
TEST (WatchdogAtEntry, WithThePmcHiddenNoAccessReachesAnUnreadBase)
{
  PreMemBed  B;
  B.Pmc.SetWatchdog (1u << 22);
  B.HidePmc (true);
  // Cleared after the setup, so that the access count at the end covers the entry and the PPI
  // calls alone.
  B.Machine.ClearLog ();
  auto  Result = B.RunEntry ();
  EXPECT_FALSE (Result.Escaped);
  auto  *Wdt = B.Ppi<PLATFORM_WATCHDOG_PPI> (gPlatformWatchdogPpiGuid);
  ASSERT_NE (Wdt, nullptr);
  EXPECT_EQ (Wdt->Arm (10), EFI_UNSUPPORTED);
  EXPECT_FALSE (Wdt->IsRunning ());
  Wdt->ExpectReset ();
  Wdt->Disable ();
  auto  *Pch = B.Ppi<PCH_RESET_PPI> (gPchResetPpiGuid);
  Pch->Reset (nullptr, 2);        // power-off: no ACPI block to sleep through
  EXPECT_EQ (B.IoAccessesAt (0x1800), 0u);
  EXPECT_EQ (B.Pmc.Watchdog (), 1u << 22);
}

// ----- Resets -----

std::vector<std::string>  gCalls;
// The callbacks receive nothing but the reset type, so they reach the reset count through this
// pointer. SetUp must set it before a reset can run them.
emu::Machine             *gMachine;

// Returns an error on purpose: the second callback and the reset itself must still follow.
EFI_STATUS EFIAPI FirstCallback (UINT32 Type)
{
  gCalls.push_back ("first " + std::to_string (Type) + " resets " + std::to_string (gMachine->Resets ().size ()));
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SecondCallback (UINT32 Type)
{
  gCalls.push_back ("second " + std::to_string (Type) + " resets " + std::to_string (gMachine->Resets ().size ()));
  return EFI_SUCCESS;
}

RESET_NOTIFY_PPI        gFirst  = { FirstCallback };
RESET_NOTIFY_PPI        gSecond = { SecondCallback };
EFI_PEI_PPI_DESCRIPTOR  gNotifyDescriptors[] = {
  { EFI_PEI_PPI_DESCRIPTOR_PPI, &gResetNotifyPpiGuid, &gFirst },
  { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gResetNotifyPpiGuid, &gSecond },
};

// Installs the two callbacks after the entry has run, so the module's own notification instance
// comes before them.
class ResetOnMachine : public ::testing::Test {
protected:
  void SetUp () override
  {
    gCalls.clear ();
    gMachine = &B.Machine;
    ASSERT_FALSE (B.RunEntry ().Escaped);
    B.Bed.Core.InstallPpi (gNotifyDescriptors);
    Reset2 = B.Ppi<EFI_PEI_RESET2_PPI> (gEfiPeiReset2PpiGuid);
    Pch    = B.Ppi<PCH_RESET_PPI> (gPchResetPpiGuid);
    ASSERT_NE (Reset2, nullptr);
    ASSERT_NE (Pch, nullptr);
    Wdt = B.Ppi<PLATFORM_WATCHDOG_PPI> (gPlatformWatchdogPpiGuid);
    Wdt->Arm (100);
  }

  PreMemBed              B;
  EFI_PEI_RESET2_PPI     *Reset2 = nullptr;
  PCH_RESET_PPI          *Pch = nullptr;
  PLATFORM_WATCHDOG_PPI  *Wdt = nullptr;
};

TEST_F (ResetOnMachine, EveryResetRunsTheNotificationsInOrderFirst)
{
  // Pch is -1 for a case that goes through Reset2 with Type; otherwise it is the number given to
  // the PCH PPI, and Type is unused. Notify is the number the callbacks should receive. Cold and
  // global both expect 0x0E, so the GlobalReset flag has to tell them apart.
  struct Case { const char *Name; int Pch; EFI_RESET_TYPE Type; emu::ResetKind Kind; uint32_t Cf9; uint32_t Notify; } Cases[] = {
    { "cold", -1, EfiResetCold, emu::ResetKind::Cold, 0x0E, 0 },
    { "warm", -1, EfiResetWarm, emu::ResetKind::Warm, 0x06, 1 },
    { "shutdown", -1, EfiResetShutdown, emu::ResetKind::Shutdown, 0, 2 },
    { "PCH cold", 0, EfiResetCold, emu::ResetKind::Cold, 0x0E, 0 },
    { "PCH warm", 1, EfiResetCold, emu::ResetKind::Warm, 0x06, 1 },
    { "PCH shutdown", 2, EfiResetCold, emu::ResetKind::Shutdown, 0, 2 },
    { "PCH global", 4, EfiResetCold, emu::ResetKind::Global, 0x0E, 4 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    gCalls.clear ();
    // Both are set afresh so that an earlier case cannot decide this one. The raised power-button
    // status also gives a shutdown something to clear.
    B.Machine.FindPciFunction (0, 31, 2)->Set32 (0xAC, 0);
    B.Acpi.RaisePm1Status (emu::PchAcpiIo::kPowerButton);
    Wdt->Arm (100);
    size_t  Before = B.Machine.Resets ().size ();
    auto    Run = B.Bed.Core.RunHost ([&] {
      if (C.Pch < 0) {
        Reset2->ResetSystem (C.Type, EFI_SUCCESS, 0, nullptr);
      } else {
        Pch->Reset (nullptr, (UINT32)C.Pch);
      }
    });
    EXPECT_EQ (Run.Reason, "reset");
    // Fatal on failure, because back () below needs an entry and must return the reset of this
    // case.
    ASSERT_EQ (B.Machine.Resets ().size (), Before + 1);
    const auto  &R = B.Machine.Resets ().back ();
    EXPECT_EQ (R.Kind, C.Kind);
    if (C.Kind == emu::ResetKind::Shutdown) {
      EXPECT_EQ (R.Source, "sleep");
      EXPECT_EQ (B.Acpi.SleepRequests.back (), 7u);
      EXPECT_EQ (B.Acpi.Pm1Status () & emu::PchAcpiIo::kPowerButton, 0);
      EXPECT_EQ (B.Acpi.Gpe0Enable (3), 0u);
    } else {
      EXPECT_EQ (R.Value, C.Cf9);
    }
    EXPECT_EQ (R.GlobalReset, C.Kind == emu::ResetKind::Global);
    // The count in the text must still be Before, which shows that the callbacks ran ahead of the
    // reset. A warm reset after one earlier reset gives "first 1 resets 1" and "second 1 resets
    // 1".
    std::string  N = std::to_string (C.Notify) + " resets " + std::to_string (Before);
    // This module's own instance ran first (the watchdog knows a reset is
    // coming), then the two others in instance order.
    EXPECT_EQ (gCalls, (std::vector<std::string>{ "first " + N, "second " + N }));
    EXPECT_EQ (B.Pmc.Watchdog () & (1u << 22), 0u);
  }
}

TEST_F (ResetOnMachine, PlatformSpecificResetsNeedTheRequestGuidAtTheEnd)
{
  // The GUID is expected in the last 16 bytes of the data. The text takes 10 * 2 = 20 bytes, so
  // the GUID starts at offset 20 of 36. Wrong differs from Good in the GUID alone.
  struct Request {
    char16_t  Text[10];
    EFI_GUID  Guid;
  } Good = { u"PCH_RESET", gResetRequestDataGuid }, Wrong = { u"PCH_RESET", gPchResetPpiGuid };
  // These are the first fifteen bytes of the right GUID, so only the length can get this case
  // refused.
  uint8_t  Short[15];
  std::memcpy (Short, &gResetRequestDataGuid, sizeof (Short));

  struct Case { const char *Name; UINTN Size; void *Data; } Cases[] = {
    { "wrong GUID", sizeof (Wrong), &Wrong },
    { "no data size", 0, &Good },
    { "one byte", 1, &Good },
    { "fifteen bytes", 15, Short },
    { "NULL data", sizeof (Good), nullptr },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    size_t  Before = B.Machine.Resets ().size ();
    auto    Run = B.Bed.Core.RunHost ([&] { Reset2->ResetSystem (EfiResetPlatformSpecific, EFI_SUCCESS, C.Size, C.Data); });
    EXPECT_FALSE (Run.Escaped);
    EXPECT_EQ (B.Machine.Resets ().size (), Before);
    EXPECT_TRUE (gCalls.empty ());
  }

  auto  Run = B.Bed.Core.RunHost ([&] { Reset2->ResetSystem (EfiResetPlatformSpecific, EFI_SUCCESS, sizeof (Good), &Good); });
  EXPECT_EQ (Run.Reason, "reset");
  EXPECT_EQ (B.Machine.Resets ().back ().Kind, emu::ResetKind::Global);
  // The refused requests above added no calls, so both entries come from the accepted one.
  EXPECT_EQ (gCalls.size (), 2u);

  EXPECT_EQ (Pch->Reset (nullptr, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pch->Reset (nullptr, 5), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace PreMemTest
