/** @file
  Training steps through whole cold boots on the pre-memory stack, with
  the controller's test engine reading its errors from hidden data eyes.
  A first boot without the eyes shows where the untrained settings put
  every lane (receive window, write timing and reference); the eyes are
  then hidden around those points and the platform
  boots again, cold, with only the training enables a case needs.
**/
#include "MemoryInitExpect.h"

#include <Devices/EyeModel.h>
#include <Ppi/MemoryInit.h>

#include <memory>

namespace MemoryInitTest {
namespace {

/// A bed whose test engine can be given hidden eyes.
struct EyeBed {
  explicit EyeBed (Fixture F = Fixture::Laptop)
    : B (F)
  {
    Eye = std::make_unique<emu::EyeModel> (B.Mc, B.Engine);
    Eye->SetDram (&B.Dram);
    B.Engine.SetEye (nullptr);                 // the first boot sees no eyes
  }

  /// Boots once without eyes and remembers every lane's receive window;
  /// returns false when that boot did not complete.
  bool Survey (uint32_t Enables)
  {
    B.Set32 (gMemoryBlockGuid, 0x3C, Enables);
    if (!AllRan (B.Boot ()) || !B.Ppi (gMemoryInstalledPpiGuid)) {
      return false;
    }

    const auto  *D = B.At (0x42);
    if (D == nullptr) {
      return false;
    }

    for (unsigned c = 0; c < 2; c++) {
      Ranks[c] = D->Outputs.Controller.Channel[c].RankMask & 0xF;
      for (unsigned r = 0; r < 4; r++) {
        for (unsigned b = 0; b < emu::EyeModel::kLanes; b++) {
          Open[c][r][b] = Eye->WindowOpen (c, r, b);
        }
      }
    }

    return true;
  }

  /// Hides a write eye on every present rank and byte around the point
  /// the settings give now, and receive windows the untrained ones meet.
  void HideAroundThePresentPoint (double HalfTiming, unsigned ShortChannel, double ShortHalfTiming)
  {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        if ((Ranks[c] & (1u << r)) == 0) {
          continue;
        }

        for (unsigned b = 0; b < Eye->Lanes; b++) {
          Eye->SetArrival (c, r, b, Open[c][r][b] - 32);
          emu::DataEye  W;
          W.Enabled    = true;
          W.Timing     = Eye->WriteTiming (c, r, b, 0);
          W.Vref       = Eye->WriteReference (c, r, b);
          W.HalfTiming = (c == ShortChannel) ? ShortHalfTiming : HalfTiming;
          W.HalfVref   = 40;
          Eye->SetWriteEye (c, r, b, W);
        }
      }
    }
  }

  /// A cold reset and a boot with the eyes in place.
  bool BootWithEyes ()
  {
    B.Reset (emu::ResetKind::Cold);
    B.Engine.SetEye (Eye.get ());
    return AllRan (B.Boot ());
  }

  MemoryInitBed                    B;
  std::unique_ptr<emu::EyeModel>   Eye;
  uint8_t                          Ranks[2] = {};
  int                              Open[2][4][emu::EyeModel::kLanes] = {};
};

// ---------------------------------------------------------------------------
// The final margin check.
// ---------------------------------------------------------------------------

TEST (MemoryInitFinalCheck, ShortMarginsRestartTheTableOnceAndTheBootCompletes)
{
  EyeBed  E;
  ASSERT_TRUE (E.Survey (1u << 30));            // the final check alone
  struct Case {
    const char  *Name;
    double      ShortHalfTiming;      ///< channel 0's write eyes (steps; the check's limit is 9)
    unsigned    Runs;                 ///< runs of the table
  } Cases[] = {
    { "wide margins", 20, 1 },
    { "short write margins on channel 0", 6, 2 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    E.HideAroundThePresentPoint (20, 0, C.ShortHalfTiming);
    ASSERT_TRUE (E.BootWithEyes ());

    // The check runs once; a restart runs the whole cold table again (it
    // starts with the mailbox sync) and skips the check the second time.
    auto  Codes = TableCodes (E.B);
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), 0xDD58), 1);
    EXPECT_EQ ((unsigned)std::count (Codes.begin (), Codes.end (), 0xDD1E), C.Runs);
    EXPECT_EQ ((unsigned)std::count (Codes.begin (), Codes.end (), 0xDD26), C.Runs);
    EXPECT_TRUE (E.B.Ppi (gMemoryTrainedPpiGuid));
    EXPECT_TRUE (E.B.Ppi (gMemoryInstalledPpiGuid));
    for (const auto &V : E.B.Engine.Violations ()) {
      ADD_FAILURE () << V;
    }
  }
}

}  // namespace
}  // namespace MemoryInitTest
