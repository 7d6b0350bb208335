/** @file
  Memory initialisation's whole-rank steps and the memory clock on the
  whole pre-memory stack: the memory test and the scrub through cold and
  fast boots (what the DRAMs' cells hold afterwards), and the frequency
  switch on a memory clock fused below the requested ratio.
**/
#include "MemoryInitExpect.h"

#include <Ppi/MemoryInit.h>

#include <algorithm>

namespace MemoryInitTest {
namespace {

void ExpectNoEngineViolations (const MemoryInitBed &B)
{
  for (const auto &V : B.Engine.Violations ()) {
    ADD_FAILURE () << V;
  }
}

/// The ranks of the desktop below: channel 0 a single-rank DIMM and a
/// dual-rank one, channel 1 one single-rank DIMM.
struct RankAt {
  unsigned  Channel, Rank;
};
constexpr RankAt  kDesktopRanks[] = { { 0, 0 }, { 0, 2 }, { 0, 3 }, { 1, 0 } };

/// Cells spread over a 4 Gb x8 rank (16 banks, 32768 rows, 1024 columns),
/// the last one included; none in bank 1, the bank the memory test sweeps.
struct Cell {
  unsigned  Bank, Row, Col;
};
constexpr Cell  kSampleCells[] = { { 0, 0, 0 }, { 5, 12345, 512 }, { 9, 30000, 8 }, { 15, 32767, 1023 } };

unsigned ZeroCells (const MemoryInitBed &B)
{
  unsigned  Zero = 0;
  for (const auto &R : kDesktopRanks) {
    for (const auto &C : kSampleCells) {
      Zero += B.Dram.IsZero (R.Channel, R.Rank, C.Bank, C.Row, C.Col) ? 1 : 0;
    }
  }
  return Zero;
}

constexpr unsigned  kSampledCells = sizeof (kDesktopRanks) / sizeof (kDesktopRanks[0]) *
                                    (sizeof (kSampleCells) / sizeof (kSampleCells[0]));

MemoryInitBed &AddDualRankDimm (MemoryInitBed &B)
{
  B.AttachDimm (1, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (2)));
  return B;
}

// ---------------------------------------------------------------------------
// The memory test and the scrub.
// ---------------------------------------------------------------------------

TEST (MemoryInitLateSteps, CleanMemoryZeroesEveryRankOnColdAndFastBoots)
{
  // Clean memory is asked on every boot.  Channel 1 has no rank 2 or 3, so
  // the memory test and the scrub of those ranks run on channel 0 alone.
  MemoryInitBed  B (Fixture::Desktop);
  AddDualRankDimm (B);
  // The memory test without training steps (they touch no cell checked here).
  TrainNothing (B, 1u << 28);
  B.Set32 (gMemoryPlatformBlockGuid, 0x118, 1);
  EXPECT_EQ (ZeroCells (B), 0u) << "the power-on fill";

  // Cold boots until the saved data fit (the policy reads differently once
  // there are some), then a fast one after a power cycle.
  const MEMORY_INIT_DATA  *D = nullptr;
  for (int Boot = 0; Boot < 3; Boot++) {
    ASSERT_TRUE (AllRan (B.Boot ())) << Boot;
    D = B.At (0x42);
    ASSERT_NE (D, nullptr) << Boot;
    EXPECT_EQ (ZeroCells (B), kSampledCells) << Boot;
    ExpectNoEngineViolations (B);
    if (D->Inputs.BootType == 3) {
      break;
    }

    // Cold: the memory test ran and passed.
    EXPECT_EQ (+D->Inputs.BootType, 0u) << Boot;
    EXPECT_EQ (+D->Outputs.MemoryTestFailed, 0u) << Boot;
    auto  Codes = B.MemoryCheckpoints ();
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), 0xDD5B), 1) << Boot;
    B.SavedData = B.SavedRecord ();
    ASSERT_FALSE (B.SavedData.empty ());
    B.Reset (emu::ResetKind::Cold);
    EXPECT_EQ (ZeroCells (B), 0u) << "a power cycle brings the power-on fill back";
  }
  EXPECT_EQ (+D->Inputs.BootType, 3u) << "the last boot is fast";
}

TEST (MemoryInitLateSteps, AStuckBitSetsTheMemoryTestFailureFlagAndTheBootGoesOn)
{
  MemoryInitBed  B (Fixture::Desktop);
  AddDualRankDimm (B);
  // The memory test without training steps.
  TrainNothing (B, 1u << 28);
  // A bit of rank 2 stuck at 1 where the memory test sweeps (bank 1, a line
  // every 256 columns of every 1024th row; the test covers the first rank
  // of each DIMM), in a row above the training tests' range (rows up to
  // 0x3FFF), so training would pass and the test finds it.
  B.PopulateDram ();
  B.Dram.StickBit (0, 2, 1, 0x5400, 0x200, 5, 2, 1);
  ASSERT_TRUE (AllRan (B.Boot ()));
  const auto  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  EXPECT_EQ (+D->Outputs.MemoryTestFailed, 1u);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  ExpectNoEngineViolations (B);
}

// ---------------------------------------------------------------------------
// A memory clock fused below the requested ratio.
// ---------------------------------------------------------------------------

TEST (MemoryInitLateSteps, TheOnePassDesktopRetriesColdAtTheRunningRatio)
{
  MemoryInitBed  B (Fixture::Desktop);
  B.Clock.Ceiling = 8;                                   // 2133 MT/s
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  // One request for 2400; the retry takes the clock as it runs.
  EXPECT_EQ (B.Clock.Requests (), (std::vector<unsigned>{ 9 }));
  const auto  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  EXPECT_EQ (+D->Inputs.Config.PassMode, 0u);
  EXPECT_EQ (+D->Outputs.DataRate, 2133u);
  EXPECT_EQ (+D->Outputs.ClockRatio, 8u);
}

TEST (MemoryInitLateSteps, TheTwoPassLaptopEndsAfterOneRetryWithADeviceError)
{
  MemoryInitBed  B;
  B.Set8 (gMemoryBlockGuid, 0xC5, 3);                   // two passes
  B.Clock.Ceiling = 4;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
  // The failure is marked on the progress port (bit 7 of the last byte written).
  const emu::PostCode  *Last = nullptr;
  for (const auto &Code : B.P.Machine.PostCodes ()) {
    Last = (Code.Width == 1) ? &Code : Last;
  }
  ASSERT_NE (Last, nullptr);
  EXPECT_NE (Last->Value & 0x80, 0u);
  // Pass 1 asks for the wanted ratio once per attempt: the first and one retry.
  ASSERT_FALSE (B.Clock.Requests ().empty ());
  unsigned  Wanted = B.Clock.Requests ().back ();
  EXPECT_GT (Wanted, 4u);
  EXPECT_EQ (std::count (B.Clock.Requests ().begin (), B.Clock.Requests ().end (), Wanted), 2);
}

}  // namespace
}  // namespace MemoryInitTest
