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

#include <cmath>

namespace MemoryInitTest {
namespace {

/// A bed whose own eye model is given hidden data eyes after a first boot
/// (data eyes off) has shown where the untrained settings put every lane.
struct EyeBed {
  explicit EyeBed (Fixture F = Fixture::Laptop)
    : B (F), Eye (&B.Eye)
  {
    Eye->DataEyes = false;                     // the first boot sees no data eyes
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
    Eye->DataEyes = true;
    return AllRan (B.Boot ());
  }

  MemoryInitBed                    B;
  emu::EyeModel                    *Eye;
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

// ---------------------------------------------------------------------------
// Write-side convergence.
// ---------------------------------------------------------------------------

TEST (MemoryInitTrainingBoot, Lpddr3WriteDelaysReferenceAndDeskewConvergeOnTheHiddenCentres)
{
  // Write data timing centring, the weighted write reference and the write
  // per-bit deskew: the write side alone.
  constexpr uint32_t  kWriteSide = (1u << 8) | (1u << 18) | (1u << 20);
  constexpr int       kSkew[8]   = { 0, 2, -1, 3, -2, 1, -3, 0 };
  constexpr double    kWriteSeed = 0x60;      // the write data delay the training starts from

  EyeBed  E;
  ASSERT_TRUE (E.Survey (0));
  // Every byte's eye a few steps later than the untrained point, each bit
  // skewed; each channel's reference window off the generator's start.
  const double  Reference[2] = { 5, -4 };
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 4; r++) {
      if ((E.Ranks[c] & (1u << r)) == 0) {
        continue;
      }

      for (unsigned b = 0; b < E.Eye->Lanes; b++) {
        E.Eye->SetArrival (c, r, b, E.Open[c][r][b] - 32);
        emu::DataEye  W;
        W.Enabled    = true;
        W.Timing     = kWriteSeed + 4 + (b + r + c) % 5;
        W.Vref       = E.Eye->WriteReference (c, r, b) + Reference[c];
        W.HalfTiming = 14;
        W.HalfVref   = 20;
        for (unsigned Bit = 0; Bit < 8; Bit++) {
          W.Skew[Bit] = kSkew[(Bit + b) % 8];
        }
        E.Eye->SetWriteEye (c, r, b, W);
      }
    }
  }

  E.B.Set32 (gMemoryBlockGuid, 0x3C, kWriteSide);
  ASSERT_TRUE (E.BootWithEyes ());
  EXPECT_TRUE (E.B.Ppi (gMemoryInstalledPpiGuid));
  auto  Codes = TableCodes (E.B);
  for (uint16_t Code : { 0xDD2E, 0xDD3B, 0xDD38 }) {
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), Code), 1) << std::hex << Code;
  }

  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 4; r++) {
      if ((E.Ranks[c] & (1u << r)) == 0) {
        continue;
      }

      for (unsigned b = 0; b < E.Eye->Lanes; b++) {
        const emu::DataEye  &W = E.Eye->WriteEye (c, r, b);
        EXPECT_LE (std::fabs (E.Eye->WriteReference (c, r, b) - W.Vref), 1.0) << c << "/" << r << "/" << b;
        for (unsigned Bit = 0; Bit < 8; Bit++) {
          EXPECT_LE (std::fabs (E.Eye->WriteTiming (c, r, b, Bit) - (W.Timing + W.Skew[Bit])), 1.0)
            << c << "/" << r << "/" << b << " bit " << Bit << ": " << E.Eye->WriteTiming (c, r, b, Bit) << " vs " << W.Timing + W.Skew[Bit];
        }
      }
    }
  }
}

}  // namespace
}  // namespace MemoryInitTest
