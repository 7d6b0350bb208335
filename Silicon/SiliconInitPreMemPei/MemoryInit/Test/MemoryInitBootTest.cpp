/** @file
  Memory initialisation through the dispatcher: settings store, policy,
  the test probe and the silicon module on the laptop and desktop
  fixtures, judged on the PPIs, progress codes, status codes, the
  controller, PMC, TPM and ME models and the probe's snapshots.
**/
#include "MemoryInitTestBed.h"

#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/SiliconPreMemMarkers.h>

#include <gtest/gtest.h>

namespace MemoryInitTest {
namespace {

TEST (MemoryInitRun, ColdBootRunsOnceUpToItsThreePpis)
{
  MemoryInitBed  B;
  auto  Results = B.Boot ();
  for (const auto &R : Results) {
    ASSERT_FALSE (R.Escaped) << R.Reason;
  }
  EXPECT_TRUE (B.Ppi (gMemoryInitStartedPpiGuid));
  EXPECT_TRUE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  auto  Codes = B.MemoryCheckpoints ();
  ASSERT_FALSE (Codes.empty ());
  EXPECT_EQ (Codes.front (), 0xDD00);
  EXPECT_EQ (Codes.back (), 0x55);
}

}  // namespace
}  // namespace MemoryInitTest
