/** @file
  The Gen3 preset search of the PEG step, through the system-agent step on
  the H desktop: a card whose lanes have an eye per preset (PegPorts), the
  error sampler 0:7.0 the margin walks count with, and what the search
  leaves in PEG_LINK_HOB, HOST_BRIDGE_SETTINGS_HOB and on the link.
**/
#include "SaTestBed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace PreMemTest {
namespace {

constexpr uint32_t  kAllPegPorts        = 0x1F;
constexpr uint32_t  kDefaultPortOptions = 0x4802AE00;
constexpr uint32_t  kSearchPort0        = 2u << 18;        // phase-3 method 2 on 0:1.0
constexpr uint32_t  kNinePresets        = 1u << 29;        // bits 31:29 = 1
constexpr uint32_t  kAlwaysSearch       = 1u << 28;
constexpr uint32_t  kCardId             = 0x1B8010DE;
constexpr unsigned  kLanes              = 4;

using SavedData = std::array<uint8_t, 32>;

//
// An x4 card in the x16 slot whose port searches; every lane has a
// narrow eye (6 steps, 250 of voltage) at every preset unless the test
// opens one.
//
struct SearchBed {
  explicit SearchBed (uint32_t Options = kDefaultPortOptions | kSearchPort0) : S ({ true, 0, kAllPegPorts })
  {
    S.Peg.Bifurcation = 3;
    S.Peg.PowerOn ();
    for (auto &Lane : S.Peg.Eye) {
      for (auto &Eye : Lane) {
        Eye.Timing = 600;
      }
    }
    S.SetPegField<uint32_t> (0x20, Options);
  }

  void Plug (uint16_t DeviceId = 0x1B80)
  {
    emu::PegPorts::Endpoint  Card;
    Card.MaxWidth = kLanes;
    Card.DeviceId = DeviceId;
    Card.LosesLaneOnDrop = LosesLane;
    S.Peg.Plug (0, Card);
  }

  /// Boots with the saved link data of an earlier boot (when given).
  bool Boot (const SavedData *Saved = nullptr)
  {
    if (Saved != nullptr) {
      mSaved = *Saved;
      S.SetPegField<uint32_t> (0x70, (uint32_t)(uintptr_t)mSaved.data ());
    }
    Plug (DeviceId);
    return S.Boot () && LinkHob () != nullptr;
  }

  void Open (unsigned Lane, unsigned Preset, int16_t Timing, uint16_t Voltage = 250)
  {
    S.Peg.Eye[Lane][Preset] = { Timing, Voltage };
  }
  void SetEndpointPresets (uint8_t Preset)
  {
    for (unsigned Lane = 0; Lane < 16; Lane++) {
      S.SetPegField<uint8_t> (0x46 + Lane, Preset);
    }
  }

  PEG_LINK_HOB *LinkHob () { return S.Hob<PEG_LINK_HOB> (gPegLinkHobGuid); }
  SavedData Saved ()
  {
    SavedData  Data;
    std::memcpy (Data.data (), reinterpret_cast<uint8_t *> (LinkHob ()) + 0x18, Data.size ());
    return Data;
  }
  uint32_t SavedId (unsigned Function)
  {
    uint32_t  Id;
    std::memcpy (&Id, reinterpret_cast<uint8_t *> (LinkHob ()) + 0x18 + 4 * Function, 4);
    return Id;
  }
  uint8_t RecoveryFlag () { return S.Hob<HOST_BRIDGE_SETTINGS_HOB> (gHostBridgeSettingsHobGuid)->PegRecoveryRan; }

  SaBed      S;
  uint16_t   DeviceId = 0x1B80;
  uint8_t    LosesLane = 0xFF;

private:
  SavedData  mSaved{};
};

//
// The lanes end with the preset their eye makes best, the endpoint
// transmits with it, and PEG_LINK_HOB keeps it with the endpoint.
//
TEST (PegPresetSearch, EachLaneGetsThePresetItsEyeMakesBest)
{
  struct Case {
    const char  *Name;
    uint32_t    Options;
    uint8_t     Best[kLanes];
    uint8_t     Tried[9];
    unsigned    TriedCount;
  } Cases[] = {
    { "four presets", kDefaultPortOptions | kSearchPort0, { 8, 3, 5, 7 }, { 7, 8, 3, 5 }, 4 },
    { "nine presets", (kDefaultPortOptions & 0x1FFFFFFF) | kNinePresets | kSearchPort0, { 9, 0, 6, 2 },
      { 7, 8, 3, 5, 0, 1, 2, 6, 9 }, 9 },
  };

  for (const auto &C : Cases) {
    SearchBed  T (C.Options);
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      T.Open (Lane, C.Best[Lane], 1400);
    }
    ASSERT_TRUE (T.Boot ()) << C.Name;

    PEG_LINK_HOB  *Hob = T.LinkHob ();
    ASSERT_NE (Hob, nullptr);
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      EXPECT_EQ (Hob->LanePreset[Lane], C.Best[Lane]) << C.Name << " lane " << Lane;
      EXPECT_EQ (T.S.Peg.LanePreset (Lane), C.Best[Lane]) << C.Name << " lane " << Lane;
      // Each preset tried was margined out past its eye's edge (step 7 or
      // 15); the others were never on the lane.
      for (unsigned Preset = 0; Preset < 10; Preset++) {
        bool      Tried    = std::find (C.Tried, C.Tried + C.TriedCount, Preset) != C.Tried + C.TriedCount;
        unsigned  Edge     = (Preset == C.Best[Lane]) ? 15 : 7;
        unsigned  Deepest  = T.S.Peg.DeepestTimingStep (Lane, Preset);
        if (Tried) {
          EXPECT_GE (Deepest, Edge) << C.Name << " lane " << Lane << " P" << Preset;
        } else {
          EXPECT_EQ (Deepest, 0u) << C.Name << " lane " << Lane << " P" << Preset;
        }
      }
      EXPECT_EQ (T.S.Peg.DeepestTimingStep (Lane, C.Best[Lane]), 15u) << C.Name << " lane " << Lane;
      // The voltage check moved the receiver offset both ways.
      EXPECT_GE (T.S.Peg.RxOffsetReached (Lane, true), 170) << C.Name << " lane " << Lane;
      EXPECT_LE (T.S.Peg.RxOffsetReached (Lane, false), -170) << C.Name << " lane " << Lane;
    }
    for (unsigned Lane = kLanes; Lane < 16; Lane++) {
      EXPECT_EQ (Hob->LanePreset[Lane], 7) << C.Name << " lane outside the link " << Lane;
    }
    EXPECT_EQ (T.SavedId (0), kCardId) << C.Name;
    EXPECT_EQ (Hob->PresetSearchUsed, 1) << C.Name;
    EXPECT_EQ (T.RecoveryFlag (), 0) << C.Name;
    EXPECT_TRUE (T.S.Peg.LinkUp (0)) << C.Name;
    EXPECT_EQ (T.S.Peg.LinkSpeed (0), 3) << C.Name;
    EXPECT_EQ (T.S.Peg.LinkWidth (0), kLanes) << C.Name;
    EXPECT_EQ (T.S.HostBridge ()->Get32 (0x54) & (1u << 14), 0u) << C.Name << ": the sampler is closed again";
  }
}

TEST (PegPresetSearch, P9AtFullSwing60ReachesTheEndpointAsPre10Cursor50Post0)
{
  SearchBed  T ((kDefaultPortOptions & 0x1FFFFFFF) | kNinePresets | kSearchPort0);
  T.Open (0, 9, 1400);
  ASSERT_TRUE (T.Boot ());

  const auto  &Writes = T.S.Peg.CoefficientWrites ();
  EXPECT_NE (std::find (Writes.begin (), Writes.end (), emu::PegPorts::CoefficientWrite{ 0, 10, 50, 0 }), Writes.end ());
  EXPECT_EQ (T.S.Peg.LanePreset (0), 9);
}

//
// The scoring: ties keep the earlier preset, only a timing score above 399
// earns the voltage bonus (3000), and a lane still clean at step 24 scores
// 2500.
//
TEST (PegPresetSearch, ScoresDecideAsTheRulesSay)
{
  SearchBed  T;
  // Lane 0: the same eye at every preset.
  for (unsigned Preset = 0; Preset < 10; Preset++) {
    T.Open (0, Preset, 800);
  }
  // Lane 1: P7 350 with a clean voltage check, P8 450 without one.
  T.Open (1, 7, 350);
  T.Open (1, 8, 450, 100);
  T.Open (1, 3, 200, 100);
  T.Open (1, 5, 200, 100);
  // Lane 2: P3 clean beyond the last step, P5 wide but not as wide.
  T.Open (2, 3, 3000);
  T.Open (2, 5, 2300);
  // Lane 3: P5 500 with the voltage bonus beats P8 1200 without it.
  T.Open (3, 7, 300);
  T.Open (3, 3, 300);
  T.Open (3, 5, 500);
  T.Open (3, 8, 1200, 100);
  ASSERT_TRUE (T.Boot ());

  PEG_LINK_HOB  *Hob = T.LinkHob ();
  EXPECT_EQ (Hob->LanePreset[0], 7) << "a tie keeps the first preset tried";
  EXPECT_EQ (Hob->LanePreset[1], 8) << "350 earns no voltage bonus";
  EXPECT_EQ (Hob->LanePreset[2], 3);
  EXPECT_EQ (T.S.Peg.DeepestTimingStep (2, 3), 24u) << "walked to the last step";
  EXPECT_EQ (Hob->LanePreset[3], 5) << "500 with the voltage bonus";
}

//
// Search, reuse, reuse: the presets found on the first boot stay, even
// when the eye would now favour others; the sampler never runs again.
//
TEST (PegPresetSearch, LaterBootsReuseTheSearchedPresets)
{
  const uint8_t  Best[kLanes]  = { 8, 3, 5, 8 };
  SavedData      Saved;
  {
    SearchBed  T;
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      T.Open (Lane, Best[Lane], 1400);
    }
    ASSERT_TRUE (T.Boot ());
    EXPECT_GT (T.S.Sampler.Starts (), 0u);
    Saved = T.Saved ();
  }

  for (unsigned Boot = 2; Boot <= 3; Boot++) {
    SearchBed  T;
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      T.Open (Lane, 7, 2000);               // the eye alone would now pick P7
    }
    ASSERT_TRUE (T.Boot (&Saved)) << Boot;

    EXPECT_EQ (T.S.Sampler.Starts (), 0u) << "boot " << Boot << " searched";
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      EXPECT_EQ (T.LinkHob ()->LanePreset[Lane], Best[Lane]) << "boot " << Boot << " lane " << Lane;
      EXPECT_EQ (T.S.Peg.LanePreset (Lane), Best[Lane]) << "boot " << Boot << " lane " << Lane;
    }
    EXPECT_EQ (T.SavedId (0), kCardId) << Boot;
    Saved = T.Saved ();
  }
}

//
// Saved presets no longer apply to another card or another processor (as
// the ME reports it), and not at all when the policy always searches.
//
TEST (PegPresetSearch, AnotherEndpointOrAlwaysSearchSearchesAgain)
{
  SavedData  Saved{};
  const uint32_t  Ids[3] = { kCardId, 0xFFFFFFFF, 0xFFFFFFFF };
  std::memcpy (Saved.data (), Ids, sizeof (Ids));
  std::memset (Saved.data () + 0x0C, 8, 16);
  Saved[0x1C] = 1;

  struct Case {
    const char  *Name;
    uint16_t    DeviceId;
    uint32_t    Options;
    bool        Searches;
    uint32_t    MeStatus2 = 0;
  } Cases[] = {
    { "same card", 0x1B80, kDefaultPortOptions | kSearchPort0, false },
    { "another card", 0x1C03, kDefaultPortOptions | kSearchPort0, true },
    { "always search", 0x1B80, kDefaultPortOptions | kSearchPort0 | kAlwaysSearch, true },
    { "processor replaced", 0x1B80, kDefaultPortOptions | kSearchPort0, true, 0x110 },
  };
  for (const auto &C : Cases) {
    SearchBed  T (C.Options);
    T.DeviceId = C.DeviceId;
    if (C.MeStatus2 != 0) {
      // The ME's firmware status: processor check done, processor replaced.
      auto  Heci = std::make_shared<emu::PciFunction> ("heci1", 0x8086, 0xA2BA, 0x078000);
      Heci->Set32 (0x40, 0x5);
      Heci->Set32 (0x48, C.MeStatus2);
      T.S.B.Machine.AddPciFunction (0, 22, 0, Heci);
    }
    T.Open (0, 3, 1400);
    ASSERT_TRUE (T.Boot (&Saved)) << C.Name;

    EXPECT_EQ (T.S.Sampler.Starts () > 0, C.Searches) << C.Name;
    EXPECT_EQ (T.LinkHob ()->LanePreset[0], C.Searches ? 3 : 8) << C.Name;
    EXPECT_EQ (T.LinkHob ()->LanePreset[1], C.Searches ? 7 : 8) << C.Name;
    EXPECT_EQ (T.SavedId (0), ((uint32_t)C.DeviceId << 16) | 0x10DE) << C.Name;
  }
}

//
// A saved preset that is no preset (the variable is outside data) is not
// programmed: the lane takes the policy's endpoint preset.
//
TEST (PegPresetSearch, ASavedPresetAboveNineFallsBackToTheEndpointPreset)
{
  SavedData  Saved{};
  const uint32_t  Ids[3] = { kCardId, 0xFFFFFFFF, 0xFFFFFFFF };
  std::memcpy (Saved.data (), Ids, sizeof (Ids));
  std::memset (Saved.data () + 0x0C, 8, 16);
  Saved[0x0C + 0] = 12;
  Saved[0x0C + 1] = 0xFF;
  Saved[0x1C] = 1;

  SearchBed  T;
  T.SetEndpointPresets (5);
  ASSERT_TRUE (T.Boot (&Saved));

  EXPECT_EQ (T.S.Sampler.Starts (), 0u);
  const uint8_t  Expected[kLanes] = { 5, 5, 8, 8 };
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    EXPECT_EQ (T.S.Peg.LanePreset (Lane), Expected[Lane]) << Lane;
    EXPECT_EQ (T.LinkHob ()->LanePreset[Lane], Expected[Lane]) << Lane;
  }
  // Endpoint preset fields of 0xDA0 (bits 11:8, 27:24) hold presets only.
  EXPECT_EQ (T.S.Peg.Port (0)->Get32 (0xDA0) & 0x0F000F00u, 0x05000500u);
}

//
// Beside a searched x8 card, a second x8 card whose port does not search
// transmits with the policy's endpoint presets on its first boot (the
// zeroed link HOB holds no presets to reuse), and keeps them after.
//
TEST (PegPresetSearch, APortNotSearchedTakesTheEndpointPresetsOnItsFirstBoot)
{
  SavedData  Saved{};
  for (unsigned Boot = 1; Boot <= 2; Boot++) {
    SCOPED_TRACE (Boot);
    SearchBed  T;
    T.S.Peg.Bifurcation = 2;                   // x8 x8
    T.S.Peg.PowerOn ();
    T.SetEndpointPresets (5);
    for (unsigned Lane = 0; Lane < 8; Lane++) {
      T.Open (Lane, 8, 1400);
    }
    emu::PegPorts::Endpoint  Second;
    Second.MaxWidth = 8;
    Second.DeviceId = 0x1C03;
    T.S.Peg.Plug (1, Second);
    ASSERT_TRUE (T.Boot (Boot == 1 ? nullptr : &Saved));

    EXPECT_EQ (T.S.Sampler.Starts () > 0, Boot == 1);
    for (unsigned Lane = 0; Lane < 16; Lane++) {
      uint8_t  Want = (Lane < kLanes) ? 8 : (Lane >= 8) ? 5 : 7;
      EXPECT_EQ (T.LinkHob ()->LanePreset[Lane], Want) << "lane " << Lane;
      if (Lane < kLanes || Lane >= 8) {
        EXPECT_EQ (T.S.Peg.LanePreset (Lane), Want) << "lane " << Lane;
      }
    }
    EXPECT_EQ (T.SavedId (1), 0x1C0310DEu);
    EXPECT_TRUE (T.S.Peg.LinkUp (1));
    EXPECT_EQ (T.S.Peg.LinkSpeed (1), 3);
    Saved = T.Saved ();
  }
}

//
// When no preset leaves a lane clean at the centre the link never counts
// as stable, and every lane falls back to the policy's endpoint preset.
//
TEST (PegPresetSearch, ALaneWithNoCleanPresetKeepsTheEndpointPresets)
{
  SearchBed  T;
  T.SetEndpointPresets (4);
  T.Open (0, 8, 1400);
  for (unsigned Preset = 0; Preset < 10; Preset++) {
    T.Open (2, Preset, -100);
  }
  ASSERT_TRUE (T.Boot ());

  EXPECT_GT (T.S.Sampler.Starts (), 0u);
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    EXPECT_EQ (T.LinkHob ()->LanePreset[Lane], 4) << Lane;
    EXPECT_EQ (T.S.Peg.LanePreset (Lane), 4) << Lane;
  }
  EXPECT_EQ (T.S.Peg.LinkWidth (0), kLanes);
}

//
// A link that drops while a lane is margined and comes back narrower ends
// the search: the endpoint presets stay and the recovery is reported.
//
TEST (PegPresetSearch, ALaneLostWhileMarginingAbortsToTheEndpointPresets)
{
  SearchBed  T;
  T.SetEndpointPresets (4);
  T.LosesLane = 2;
  T.S.Peg.DropBeyond[2] = 0;
  ASSERT_TRUE (T.Boot ());

  EXPECT_GE (T.S.Peg.Drops (0), 1u);
  EXPECT_EQ (T.S.Peg.LinkWidth (0), 2);
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    EXPECT_EQ (T.LinkHob ()->LanePreset[Lane], 4) << Lane;
  }
  EXPECT_EQ (T.S.Peg.LanePreset (0), 4);
  EXPECT_EQ (T.RecoveryFlag (), 1);
}

//
// A link that drops past a lane's edge but trains back at its width is
// recovered, and the search still finds each lane's best preset.
//
TEST (PegPresetSearch, ALinkThatDropsAndRecoversIsStillSearched)
{
  SearchBed  T;
  T.S.Peg.DropBeyond[1] = 0;
  T.Open (1, 5, 1400);
  ASSERT_TRUE (T.Boot ());

  EXPECT_GE (T.S.Peg.Drops (0), 1u);
  EXPECT_EQ (T.LinkHob ()->LanePreset[1], 5);
  EXPECT_EQ (T.S.Peg.LinkWidth (0), kLanes);
}

}  // namespace
}  // namespace PreMemTest
