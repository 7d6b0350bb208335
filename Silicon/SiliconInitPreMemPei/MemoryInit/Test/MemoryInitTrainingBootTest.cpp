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
#include <functional>
#include <memory>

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
          Open[c][r][b]  = Eye->WindowOpen (c, r, b);
          Seed[c][r][b]  = D->Outputs.Controller.Channel[c].Training.WriteDataDelay[r][b];
          Start[c][r][b] = Eye->WriteReference (c, r, b);
        }
        StartMr6[c][r] = ModeRegister (*D, c, r, 6);
      }
    }

    return true;
  }

  /// Calls Fn (channel, rank, byte) for every present rank's byte lanes.
  template <class Fn>
  void ForEachLane (Fn F) const
  {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        if ((Ranks[c] & (1u << r)) != 0) {
          for (unsigned b = 0; b < Eye->Lanes; b++) {
            F (c, r, b);
          }
        }
      }
    }
  }

  /// A stored mode register of a rank (DDR4 slots 8-16: the DRAMs' VrefDQ).
  static uint16_t ModeRegister (const MEMORY_INIT_DATA &D, unsigned Channel, unsigned Rank, unsigned Slot)
  {
    const UINT8  *Slots = D.Outputs.Controller.Channel[Channel].Dimm[Rank / 2].ModeRegisters[Rank % 2];
    return (uint16_t)(Slots[2 * Slot] | (Slots[2 * Slot + 1] << 8));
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

  /// A cold reset and a boot with the eyes in place.  ReceiveAnywhere: the
  /// receive windows are hidden again, before every step, where the lanes
  /// hold them (the boot trains no receive enable; the steps before the
  /// write side leave the round trip where they like), so that every read
  /// is received.
  bool BootWithEyes (bool ReceiveAnywhere = false)
  {
    B.Reset (emu::ResetKind::Cold);
    Eye->DataEyes = true;
    B.BeforeStep  = nullptr;
    if (ReceiveAnywhere) {
      B.BeforeStep = [this] (uint32_t) {
        ForEachLane ([&] (unsigned c, unsigned r, unsigned b) { Eye->SetArrival (c, r, b, Eye->WindowOpen (c, r, b) - 32); });
      };
    }

    return AllRan (B.Boot ());
  }

  MemoryInitBed                    B;
  emu::EyeModel                    *Eye;
  uint8_t                          Ranks[2] = {};
  int                              Open[2][4][emu::EyeModel::kLanes] = {};
  double                           Seed[2][4][emu::EyeModel::kLanes] = {};    ///< the write data delays training starts from
  double                           Start[2][4][emu::EyeModel::kLanes] = {};   ///< the write references it starts from
  uint16_t                         StartMr6[2][4] = {};
};

/// A DDR4 VrefDQ code as a level on one scale (range 2 sits 23 levels lower).
double VrefLevel (unsigned Code)
{
  return ((Code & 0x40) != 0) ? (double)(Code & 0x3F) - 23 : (double)(Code & 0x3F);
}

constexpr int  kSkew[8] = { 0, 2, -1, 3, -2, 1, -3, 0 };

/// A write eye a few steps after the lane's starting delay, its bits skewed.
emu::DataEye WriteEyeAfterTheSeed (const EyeBed &E, unsigned c, unsigned r, unsigned b, double Vref, double HalfTiming, double HalfVref)
{
  emu::DataEye  W;
  W.Enabled    = true;
  W.Timing     = E.Seed[c][r][b] + 4 + (b + r + c) % 5;
  W.Vref       = Vref;
  W.HalfTiming = HalfTiming;
  W.HalfVref   = HalfVref;
  for (unsigned Bit = 0; Bit < 8; Bit++) {
    W.Skew[Bit] = kSkew[(Bit + b) % 8];
  }
  return W;
}

/// Every bit's write timing (data delay, byte offset and per-bit code) within
/// one step of its hidden centre.
void ExpectWriteTimingOnTheCentres (const EyeBed &E)
{
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    const emu::DataEye  &W = E.Eye->WriteEye (c, r, b);
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      EXPECT_LE (std::fabs (E.Eye->WriteTiming (c, r, b, Bit) - (W.Timing + W.Skew[Bit])), 1.0)
        << c << "/" << r << "/" << b << " bit " << Bit << ": " << E.Eye->WriteTiming (c, r, b, Bit) << " vs " << W.Timing + W.Skew[Bit];
    }
  });
}

/// The record's margins of a rank on a channel (the byte-0 entries) against
/// the model's distances from the programmed point to the nearest edges of
/// every bit: write timing (slot 3) and write reference (slot 2) within two
/// tenths; the per-rank copies in whole steps, the reference's exchanged.
void ExpectRecordedWriteMargins (const EyeBed &E, const MEMORY_INIT_DATA &D, unsigned c, unsigned r)
{
  double  Nearest[4] = { 1e9, 1e9, 1e9, 1e9 };
  for (unsigned b = 0; b < E.Eye->Lanes; b++) {
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      double  Out[4];
      E.Eye->WriteDistances (c, r, b, Bit, Out);
      for (unsigned i = 0; i < 4; i++) {
        Nearest[i] = std::min (Nearest[i], Out[i]);
      }
    }
  }

  const auto  *Results = reinterpret_cast<const MARGIN_RESULTS *> (D.Outputs.MarginResults);
  const auto  &Timing  = Results->Entry[3][MARGIN_INDEX (r, c, 0)];
  const auto  &Vref    = Results->Entry[2][MARGIN_INDEX (r, c, 0)];
  SCOPED_TRACE (testing::Message () << "channel " << c << " rank " << r);
  EXPECT_NEAR (Timing.Low, 10 * Nearest[0], 2.0);
  EXPECT_NEAR (Timing.High, 10 * Nearest[1], 2.0);
  EXPECT_NEAR (Vref.Low, 10 * Nearest[2], 2.0);
  EXPECT_NEAR (Vref.High, 10 * Nearest[3], 2.0);
  const CHANNEL_TRAINING  &T = D.Outputs.Controller.Channel[c].Training;
  for (unsigned b = 0; b < E.Eye->Lanes; b++) {
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      EXPECT_EQ (T.WriteDeskew[r][b][Bit].LowMargin, Timing.Low / 10) << b << "/" << Bit;
      EXPECT_EQ (T.WriteDeskew[r][b][Bit].HighMargin, Timing.High / 10) << b << "/" << Bit;
      EXPECT_EQ (T.WriteVrefBits[r][b][Bit].LowMargin, Vref.High / 10) << b << "/" << Bit;
      EXPECT_EQ (T.WriteVrefBits[r][b][Bit].HighMargin, Vref.Low / 10) << b << "/" << Bit;
    }
  }
}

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

  EyeBed  E;
  ASSERT_TRUE (E.Survey (0));
  // Every byte's eye a few steps later than the untrained point, each bit
  // skewed; each channel's reference window off the generator's start.
  const double  Reference[2] = { 5, -4 };
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    E.Eye->SetWriteEye (c, r, b, WriteEyeAfterTheSeed (E, c, r, b, E.Start[c][r][b] + Reference[c], 14, 20));
  });

  E.B.Set32 (gMemoryBlockGuid, 0x3C, kWriteSide);
  ASSERT_TRUE (E.BootWithEyes (true));
  EXPECT_TRUE (E.B.Ppi (gMemoryInstalledPpiGuid));
  auto  Codes = TableCodes (E.B);
  for (uint16_t Code : { 0xDD2E, 0xDD3B, 0xDD38 }) {
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), Code), 1) << std::hex << Code;
  }

  ExpectWriteTimingOnTheCentres (E);
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    EXPECT_LE (std::fabs (E.Eye->WriteReference (c, r, b) - E.Eye->WriteEye (c, r, b).Vref), 1.0) << c << "/" << r << "/" << b;
  });
}

TEST (MemoryInitTrainingBoot, Ddr3WriteDelaysDeskewAndEachChannelsReferenceConverge)
{
  // DDR3L SO-DIMMs, one a channel; the write side alone.  Deskew stays:
  // the eyes are narrower than the write-timing margin targets.
  constexpr uint32_t  kWriteSide     = (1u << 8) | (1u << 18) | (1u << 20);
  constexpr int       kByteSpread[8] = { 1, -1, 0, 1, -1, 0, 0, 1 };

  EyeBed  E;
  E.B.ClearDimms ();
  E.B.AttachDimm (0, emu::BuildSpdImage (emu::SpdCatalogue::Ddr3l_1600 ()));
  E.B.AttachDimm (2, emu::BuildSpdImage (emu::SpdCatalogue::Ddr3l_1600 ()));
  ASSERT_TRUE (E.Survey (0));
  // The bytes' reference windows spread one step around each channel's
  // reference, so that the common window of a channel's bytes centres on it.
  const double  Reference[2] = { -6, 4 };
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    E.Eye->SetWriteEye (c, r, b, WriteEyeAfterTheSeed (E, c, r, b, E.Start[c][r][b] + Reference[c] + kByteSpread[b % 8], 12, 20));
  });

  E.B.Set32 (gMemoryBlockGuid, 0x3C, kWriteSide);
  ASSERT_TRUE (E.BootWithEyes (true));
  EXPECT_TRUE (E.B.Ppi (gMemoryInstalledPpiGuid));
  ASSERT_NE (E.B.At (0x42), nullptr);
  EXPECT_EQ (+E.B.At (0x42)->Outputs.DramType, 1u);
  auto  Codes = TableCodes (E.B);
  for (uint16_t Code : { 0xDD2E, 0xDD3B, 0xDD38 }) {
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), Code), 1) << std::hex << Code;
  }

  ExpectWriteTimingOnTheCentres (E);
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    EXPECT_LE (std::fabs (E.Eye->WriteReference (c, r, b) - (E.Start[c][r][b] + Reference[c])), 1.0) << c << "/" << r << "/" << b;
  });
}

TEST (MemoryInitTrainingBoot, Ddr4WriteSideConvergesPerDramRecordsItsMarginsAndTheTwoDimensionalSweepTakesTheWidestRow)
{
  // The two-dimensional write sweep, write timing, the write reference and
  // its weighted per-DRAM centring, write deskew and the margin record;
  // one single-rank DIMM a channel.
  constexpr uint32_t  kEnables       = (1u << 6) | (1u << 8) | (1u << 9) | (1u << 18) | (1u << 20) | (1u << 26);
  constexpr int       kDramSpread[8] = { 0, 2, -2, 1, -1, 3, -3, 0 };

  EyeBed  E (Fixture::Desktop);
  ASSERT_TRUE (E.Survey (0));
  // Channel 0: diamonds, each DRAM's centre 6 levels above its start plus
  // a spread of +-3, so that the widest worst-case timing row lies at +6.
  // Channel 1: kites centred 9 levels up whose widest row lies 6 below the
  // centre, at +3.  The sweep steps the rank's VrefDQ by 3 levels.
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    emu::DataEye  W = WriteEyeAfterTheSeed (E, c, r, b, E.Start[c][r][b] + ((c == 0) ? 6 + kDramSpread[b % 8] : 9), 12, 20);
    if (c == 1) {
      W.Shape     = emu::EyeShape::Kite;
      W.WidestRow = -6;
    }
    E.Eye->SetWriteEye (c, r, b, W);
  });

  E.B.SnapshotSteps.insert (0x13);            // the record once the sweep has run
  E.B.Set32 (gMemoryBlockGuid, 0x3C, kEnables);
  ASSERT_TRUE (E.BootWithEyes (true));
  EXPECT_TRUE (E.B.Ppi (gMemoryInstalledPpiGuid));
  auto  Codes = TableCodes (E.B);
  for (uint16_t Code : { 0xDD31, 0xDD2E, 0xDD4B, 0xDD3B, 0xDD38, 0xDD44 }) {
    EXPECT_EQ (std::count (Codes.begin (), Codes.end (), Code), 1) << std::hex << Code;
  }

  const MEMORY_INIT_DATA  *After2D = E.B.At (0x13);
  const MEMORY_INIT_DATA  *D       = E.B.At (0x42);
  ASSERT_NE (After2D, nullptr);
  ASSERT_NE (D, nullptr);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned r = 0; r < 4; r++) {
      if ((E.Ranks[c] & (1u << r)) == 0) {
        continue;
      }

      // The sweep's choice: the rank's VrefDQ moved to the widest row.
      EXPECT_EQ (VrefLevel (E.ModeRegister (*After2D, c, r, 6) & 0x7F) - VrefLevel (E.StartMr6[c][r] & 0x7F), (c == 0) ? 6 : 3)
        << "channel " << c << " rank " << r;
      if (c == 0) {
        // Each DRAM's VrefDQ on its centre, the record holding what the
        // DRAMs hold, and the rank's MR6 at their average.
        double  Sum = 0;
        for (unsigned b = 0; b < E.Eye->Lanes; b++) {
          uint16_t  Stored = E.ModeRegister (*D, c, r, 8 + b) & 0x7F;
          EXPECT_LE (std::fabs (E.Eye->WriteReference (c, r, b) - E.Eye->WriteEye (c, r, b).Vref), 1.0) << "DRAM " << b;
          EXPECT_EQ (VrefLevel (Stored), E.Eye->WriteReference (c, r, b)) << "DRAM " << b;
          Sum += VrefLevel (Stored);
        }
        EXPECT_LE (std::fabs (VrefLevel (E.ModeRegister (*D, c, r, 6) & 0x7F) - Sum / E.Eye->Lanes), 1.0);
      }

      ExpectRecordedWriteMargins (E, *D, c, r);
    }
  }

  ExpectWriteTimingOnTheCentres (E);
}

// ---------------------------------------------------------------------------
// The whole training table against hidden eyes.
// ---------------------------------------------------------------------------

/// The memory of a whole-boot fixture.
enum class Population {
  SolderedLpddr3,   ///< the laptop's default
  Ddr3lSoDimms,     ///< the laptop, a DDR3L-1600 SO-DIMM a channel
  Ddr4SoDimms,      ///< the laptop, a DDR4-2400 SO-DIMM a channel
  DesktopDdr4,      ///< the desktop: x8 DIMMs of one and two ranks in channel 0, one of one rank in channel 1
};

struct FullTableCase {
  const char  *Name;
  Population  Memory;
  unsigned    Rate;       ///< the data rate the parts run at (their speed grade eye)
  uint32_t    Enables;    ///< the training enables
  bool        Limits;     ///< hidden turnaround limits (bit 25 on: the tightening runs)
};

/// The platforms' default training enables.
constexpr uint32_t  kDefaultEnables = 0x73FFDFFEu;

/// A bed with the configuration's memory and command eyes wide enough for
/// every code's power-on value (the desktop keeps its own, off those
/// values), so that the data eyes move with the clocks.
void Populate (EyeBed &E, Population P)
{
  MemoryInitBed  &B = E.B;
  if (P == Population::DesktopDdr4) {
    auto  Two = emu::SpdCatalogue::Ddr4_2400_x8 (2);
    Two.Serial += 7;
    B.AttachDimm (1, emu::BuildSpdImage (Two));
    return;
  }

  if (P != Population::SolderedLpddr3) {
    B.ClearDimms ();
    auto  Part = (P == Population::Ddr3lSoDimms) ? emu::SpdCatalogue::Ddr3l_1600 () : emu::SpdCatalogue::Ddr4_2400_x8 (1);
    B.AttachDimm (0, emu::BuildSpdImage (Part));
    Part.Serial += 1;
    B.AttachDimm (2, emu::BuildSpdImage (Part));
  }

  for (unsigned c = 0; c < 2; c++) {
    emu::CommandEyes  &C = B.CommandEyes[c];
    C.Enabled = true;
    for (double &h : C.GroupHalf) h = 24;
    for (double &h : C.ControlHalf) h = 24;
    if (P == Population::SolderedLpddr3) {
      // Commands power on at 0x60, control codes and clock pairs at 0x40.
      for (double &g : C.Group) g = 0x60;
      for (double &r : C.Control) r = 0x40;
    }
  }
}

/// One cold boot of a configuration with the table its enables give: the
/// strobes arrive inside the first receive-enable sweep (round trip 31 +
/// 2 x tCL clocks past the I/O latency), each byte a little later; as
/// write levelling starts, the write and read eyes of the configuration's
/// speed grade are hidden a few steps off the points the steps before it
/// leave (the read eyes off those of the pattern-register read training).
/// The command rate switch brings the reads back earlier by the clocks its
/// round-trip change takes off.  Returns false when the boot did not end.
bool BootTheTable (EyeBed &E, const FullTableCase &C, const std::function<void (uint32_t)> &Also = nullptr)
{
  Populate (E, C.Memory);
  E.B.SnapshotSteps.insert (0x09);
  bool  Arrived = false, ReadPlaced = false, WritePlaced = false;
  E.B.BeforeStep = [&] (uint32_t Step) {
    if (Also) {
      Also (Step);
    }

    const MEMORY_INIT_DATA  *D = E.B.At (0x09);
    if (!Arrived && (D != nullptr)) {
      Arrived = true;
      const UINT8  Profile = D->Inputs.Config.MemoryProfile;
      for (unsigned c = 0; c < 2; c++) {
        E.Ranks[c] = D->Outputs.Controller.Channel[c].RankMask & 0xF;
        const unsigned  Tcl = D->Outputs.Controller.Channel[c].Timing[(Profile < MAX_PROFILE) ? Profile : 0].tCL;
        E.ForEachLane ([&] (unsigned Ch, unsigned r, unsigned b) {
          if (Ch == c) {
            E.Eye->SetArrival (c, r, b, (int)(64 * (31 + 2 * Tcl) + 0x50 + 3 * b + 5 * c + 2 * r));
          }
        });
      }
    }

    if ((Step == 0x0E) && !ReadPlaced) {
      ReadPlaced = true;
      E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
        emu::DataEye  R = emu::SpeedGradeEye (C.Rate);
        R.Enabled = true;
        R.Timing  = E.Eye->ReadTiming (c, r, b, 0, 0) + 3 - (b + 2 * c) % 4;
        R.Vref    = E.Eye->ReadReference (c, r, b, 0) + 2;
        E.Eye->SetReadEye (c, r, b, R);
      });
    }

    if ((Step == 0x11) && !WritePlaced) {
      WritePlaced = true;
      E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
        emu::DataEye  W = emu::SpeedGradeEye (C.Rate);
        W.Enabled = true;
        W.Timing  = E.Eye->WriteTiming (c, r, b, 0) - E.Eye->ClockMove (c, r, b) + 2 + (b + c) % 4;
        W.Vref    = E.Eye->WriteReference (c, r, b) + 2;
        E.Eye->SetWriteEye (c, r, b, W);
      });
    }
  };

  E.B.Set32 (gMemoryBlockGuid, 0x3C, C.Enables);
  E.B.Reset (emu::ResetKind::Cold);
  E.Eye->DataEyes              = true;
  E.Eye->CommandRateMovesReads = true;
  const bool  Ran = AllRan (E.B.Boot ());
  E.B.BeforeStep = nullptr;
  EXPECT_TRUE (ReadPlaced);
  EXPECT_TRUE (WritePlaced);
  return Ran;
}

/// Every receive window opens on its strobe's preamble (where the LPDDR3
/// receive-enable centring runs, in the middle of the preamble's 64 codes
/// within one of its steps of 4); every bit's read timing and reference and
/// its write timing (as the eye has moved with the clock) sit within one step
/// of their centres, and so does each lane's write reference.
void ExpectEveryEyeCentred (const EyeBed &E, bool CentredInThePreamble)
{
  E.ForEachLane ([&] (unsigned c, unsigned r, unsigned b) {
    SCOPED_TRACE (testing::Message () << "channel " << c << " rank " << r << " byte " << b);
    if (CentredInThePreamble) {
      EXPECT_LE (std::fabs (E.Eye->ReceiveOffset (c, r, b) - 31.5), 4.5);
    } else {
      EXPECT_LE (std::abs (E.Eye->ReceiveOffset (c, r, b)), 1);
    }
    const emu::DataEye  R = E.Eye->ReadEye (c, r, b);
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      EXPECT_LE (std::fabs (E.Eye->ReadTiming (c, r, b, Bit, 0) - R.Timing), 1.0) << "bit " << Bit;
      EXPECT_LE (std::fabs (E.Eye->ReadReference (c, r, b, Bit) - R.Vref), 1.0) << "bit " << Bit;
      double  Out[4];
      E.Eye->WriteDistances (c, r, b, Bit, Out);
      EXPECT_LE (std::fabs (Out[1] - Out[0]) / 2, 1.0) << "bit " << Bit;
      EXPECT_LE (std::fabs (Out[3] - Out[2]) / 2, 1.0) << "bit " << Bit;
    }
  });
}

/// Hidden turnaround limits, each where the tightening can reach it.  The
/// same-rank timings the tightening sweeps from one above to one below the
/// largest present value m of the channels (DDR4: 0x4014 bits 0-6 and 8-13,
/// 0x4010 bits 0-5 and 8-13): channel 0's limits m - 1, m, m - 1, m, channel
/// 1's the other way round, set as the tightening starts.  A lane's receive
/// controls (+0x6C bits 14-17, the higher tighter, and 18-20, the lower
/// tighter) the tightening steps from where its receive-enable update puts
/// them, by 0..3 and -2..0: their limits lie 1 or 2 above and 2 or 1 below
/// that value, lane by lane, set as the update writes it.
struct TurnaroundLimits : emu::McExtension {
  static constexpr unsigned  kKinds[4] = { 0x0E, 0x0F, 0x10, 0x11 };

  TurnaroundLimits (EyeBed &Bed) : E (Bed) { E.B.Mc.AddExtension (this); }

  void BeforeStep (uint32_t Step)
  {
    if (Step != 0x30) {
      return;
    }

    for (unsigned k = 0; k < 4; k++) {
      int  m = std::max (E.Eye->TurnaroundValue (0, kKinds[k]), E.Eye->TurnaroundValue (1, kKinds[k]));
      for (unsigned c = 0; c < 2; c++) {
        Limit[c][k] = m - (int)(((k + c) & 1) == 0);
        E.Eye->SetTurnaroundLimit (c, kKinds[k], Limit[c][k]);
      }
    }
  }

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override
  {
    const auto  &Codes = E.B.Mc.Checkpoints ();
    if ((Width != 4) || ((Offset & 0xFF) != 0x6C) || (Offset >= 0x1200) || Codes.empty () || (Codes.back () != 0xDD40)) {
      return;
    }

    unsigned  c = (Offset >> 8) & 1, b = Offset >> 9;
    if (!Seen[c][b]) {
      Seen[c][b]    = true;
      Receive[c][b] = (int)(((Value >> 14) & 0xF) ^ 8) - 8 + 1 + (int)((b + c) & 1);
      Release[c][b] = (int)((Value >> 18) & 7) - 1 - (int)((b + c + 1) & 1);
      E.Eye->SetLaneTurnaroundLimit (c, b, 0xA, Receive[c][b]);
      E.Eye->SetLaneTurnaroundLimit (c, b, 0xB, Release[c][b]);
    }
  }

  EyeBed  &E;
  int     Limit[2][4] = {};
  bool    Seen[2][emu::EyeModel::kLanes] = {};
  int     Receive[2][emu::EyeModel::kLanes] = {}, Release[2][emu::EyeModel::kLanes] = {};
};

/// Every tightened turnaround ends on its hidden limit; a lane's receive
/// controls one step short of theirs (the sweep's guard of 1), both copies.
void ExpectTurnaroundsOnTheirLimits (EyeBed &E, const TurnaroundLimits &L)
{
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned k = 0; k < 4; k++) {
      EXPECT_EQ (E.Eye->TurnaroundValue (c, L.kKinds[k]), L.Limit[c][k]) << "channel " << c << " kind " << std::hex << L.kKinds[k];
    }

    for (unsigned b = 0; b < E.Eye->Lanes; b++) {
      SCOPED_TRACE (testing::Message () << "channel " << c << " byte " << b);
      ASSERT_TRUE (L.Seen[c][b]);
      uint32_t  Controls = E.B.Mc.Get32 (0x100 * (c + 2 * b) + 0x6C);
      EXPECT_EQ ((int)(((Controls >> 14) & 0xF) ^ 8) - 8, L.Receive[c][b] - 1);
      EXPECT_EQ ((int)((Controls >> 18) & 7), L.Release[c][b] + 1);
      EXPECT_EQ ((Controls >> 21) & 0xF, (Controls >> 14) & 0xF);
      EXPECT_EQ ((Controls >> 25) & 7, (Controls >> 18) & 7);
    }
  }
}

class MemoryInitFullTable : public testing::TestWithParam<FullTableCase> {};

TEST_P (MemoryInitFullTable, ColdBootTrainsOntoTheHiddenEyes)
{
  const FullTableCase  &C = GetParam ();
  EyeBed  E (C.Memory == Population::DesktopDdr4 ? Fixture::Desktop : Fixture::Laptop);
  std::unique_ptr<TurnaroundLimits>  Limits;
  if (C.Limits) {
    Limits = std::make_unique<TurnaroundLimits> (E);
  }

  ASSERT_TRUE (BootTheTable (E, C, [&] (uint32_t Step) { if (Limits) Limits->BeforeStep (Step); }));
  EXPECT_TRUE (E.B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_TRUE (E.B.Ppi (gMemoryInstalledPpiGuid));
  const MEMORY_INIT_DATA  *D = E.B.At (0x42);
  ASSERT_NE (D, nullptr);
  EXPECT_EQ (+D->Outputs.DataRate, C.Rate);

  // Every row the table gives ran once (the final check without a restart).
  auto  Codes = TableCodes (E.B);
  EXPECT_EQ (Codes, ExpectedCodes (0, InputsOf (*D)));
  ExpectEveryEyeCentred (E, (D->Outputs.DramType == DRAM_TYPE_LPDDR3) && ((C.Enables & (1u << 29)) != 0));
  if (Limits) {
    ExpectTurnaroundsOnTheirLimits (E, *Limits);
  }
  for (const auto &V : E.B.Engine.Violations ()) {
    ADD_FAILURE () << V;
  }
}

const FullTableCase  kFullTables[] = {
  // The turnaround tightening (bit 25, some 5,000 test runs) runs on the DDR4
  // laptop, against hidden limits; LPDDR3 has none.  The desktop leaves out
  // the DIMM termination search (bit 11): with two DIMMs in a channel it
  // compares all of its 90 candidates (no candidate of these eyes meets the
  // desktop's closing targets), some 27,000 test runs, two thirds of the boot.
  { "Ddr4SoDimms",    Population::Ddr4SoDimms,    2400, kDefaultEnables, true },
  { "SolderedLpddr3", Population::SolderedLpddr3, 1867, kDefaultEnables, false },
  { "Ddr3lSoDimms",   Population::Ddr3lSoDimms,   1600, kDefaultEnables & ~(1u << 25), false },
  { "DesktopDdr4",    Population::DesktopDdr4,    2400, kDefaultEnables & ~(1u << 25) & ~(1u << 11), false },
};

INSTANTIATE_TEST_SUITE_P (Fixtures, MemoryInitFullTable, testing::ValuesIn (kFullTables),
                          [] (const testing::TestParamInfo<FullTableCase> &I) { return std::string (I.param.Name); });

}  // namespace
}  // namespace MemoryInitTest
