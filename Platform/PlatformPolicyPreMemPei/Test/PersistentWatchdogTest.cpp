/** @file
  The persistent watchdog setting, applied when PLATFORM_WATCHDOG_PPI
  appears (before or after the policy module ran), judged on the PCH
  watchdog register of the PMC model: re-armed with the PCD 0x109
  time-out when requested, running or asked for by "WdtPersistentData",
  disarmed otherwise, and left alone when the time-out is 0.
**/
#include "PolicyTestBed.h"

namespace PolicyTest {
namespace {

constexpr uint32_t  kArmBits = 0xE000;

TEST (PersistentWatchdog, ArmedOrDisarmedByRequestRunningAndVariable)
{
  enum class Expect { Armed, Disarmed, Untouched };
  struct Case {
    const char  *Name;
    uint32_t    Register;        // as the previous boot left it
    int         Variable;        // -1: missing
    uint8_t     Timeout;         // PCD 0x109
    bool        PpiFirst;        // the watchdog PPI is there before the policy module runs
    Expect      Result;
  };
  const Case  Cases[] = {
    { "requested",                          0x00010000, -1, 30, false, Expect::Armed },
    { "running after a reset it caused",    0x0080C3FF, 0,  30, false, Expect::Armed },
    { "asked for by the variable",          0x00000000, 1,  60, false, Expect::Armed },
    { "asked for, PPI first",               0x00000000, 1,  60, true,  Expect::Armed },
    { "nothing: disarmed although off",     0x00402000, -1, 30, false, Expect::Disarmed },
    { "nothing, PPI first",                 0x00402000, 0,  30, true,  Expect::Disarmed },
    { "variable other than 1",              0x00400000, 2,  30, false, Expect::Disarmed },
    { "requested, time-out 0",              0x00200000, -1, 0,  false, Expect::Untouched },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    P.Pmc.SetWatchdog (C.Register);
    P.Core.SetPcd<uint8_t> (0x109, C.Timeout);
    if (C.Variable >= 0) {
      P.Core.SetVariable (u"WdtPersistentData", gWdtPersistentDataGuid, { (uint8_t)C.Variable });
    }

    emu::WatchdogStandIn  Watchdog;
    if (C.PpiFirst) {
      Watchdog.Install (P.Core);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    if (!C.PpiFirst) {
      EXPECT_EQ (P.Pmc.Watchdog (), C.Register);     // nothing before the PPI appears
      Watchdog.Install (P.Core);
      ASSERT_FALSE (P.Core.LastHostRun.Escaped);
    }

    uint32_t  Now = P.Pmc.Watchdog ();
    switch (C.Result) {
      case Expect::Armed:
        EXPECT_EQ (Now & kArmBits, kArmBits);
        EXPECT_EQ (Now & 0x3FF, C.Timeout - 1u);
        EXPECT_NE (Now & (1u << 22), 0u);
        EXPECT_NE (P.Pmc.WatchdogDueNs (), UINT64_MAX);
        break;
      case Expect::Disarmed:
        EXPECT_EQ (Now, C.Register & 0xFFBF3FFFu);
        EXPECT_EQ (P.Pmc.WatchdogDueNs (), UINT64_MAX);
        break;
      case Expect::Untouched:
        EXPECT_EQ (Now, C.Register);
        break;
    }
  }
}

}  // namespace
}  // namespace PolicyTest
