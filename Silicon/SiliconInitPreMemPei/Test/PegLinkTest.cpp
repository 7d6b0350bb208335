/** @file
  The PEG step through the system-agent step on the H desktop, judged on
  the PEG port model (links, bundle power, presets), DEVEN, MCHBAR and
  the HOBs.
**/
#include "SaTestBed.h"

#include <gtest/gtest.h>

#include <array>

namespace PreMemTest {
namespace {

constexpr uint32_t  kAllPegPorts = 0x1F;      // host bridge, IGD, 0:1.0-0:1.2
constexpr uint32_t  kSlowTrainUs = 60000;     // well within a 100 ms link wait

struct PegBed {
  explicit PegBed (uint8_t Bifurcation, bool Reversed = false) : S ({ true, 0, kAllPegPorts })
  {
    S.Peg.Bifurcation = Bifurcation;
    S.Peg.Reversed    = Reversed;
    S.Peg.PowerOn ();
  }
  uint32_t Deven () { return S.HostBridge ()->Get32 (0x54); }
  uint32_t Mch (uint32_t Offset) { return S.Host.MchBar ().Get32 (Offset); }
  PEG_LINK_HOB *LinkHob () { return S.Hob<PEG_LINK_HOB> (gPegLinkHobGuid); }

  SaBed  S;
};

emu::PegPorts::Endpoint Card (uint8_t Width, uint8_t Speed = 3)
{
  emu::PegPorts::Endpoint  E;
  E.MaxWidth = Width;
  E.MaxSpeed = Speed;
  return E;
}

TEST (PegPorts, AnX16Gen3CardTrainsAtFullSpeedAndWidth)
{
  PegBed  T (3);
  T.S.Peg.Plug (0, Card (16));
  ASSERT_TRUE (T.S.Boot ());

  EXPECT_TRUE (T.S.Peg.LinkUp (0));
  EXPECT_EQ (T.S.Peg.LinkSpeed (0), 3);
  EXPECT_EQ (T.S.Peg.LinkWidth (0), 16);
  EXPECT_EQ (T.Deven () & 0xE, 0x8u) << "one port of 16 lanes: 0:1.1 and 0:1.2 off";
  EXPECT_EQ (T.Mch (0x5DA8) & 8, 0u);
  ASSERT_NE (T.LinkHob (), nullptr);
  EXPECT_EQ (T.LinkHob ()->PortWithoutLink, 0xFE);
  for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
    EXPECT_FALSE (T.S.Peg.BundlePoweredDown (Bundle)) << Bundle;
  }
  auto  *Data = T.S.Hob<HOST_BRIDGE_DATA_HOB> (gHostBridgeDataHobGuid);
  ASSERT_NE (Data, nullptr);
  for (unsigned k = 0; k < 3; k++) {
    EXPECT_EQ (Data->PegLanePowerDown[k], 0xFF) << k;
  }
  // Static presets of the policy (7, 7, hint 2) in every lane pair.
  for (unsigned Pair = 0; Pair < 8; Pair++) {
    EXPECT_EQ (T.S.Peg.Port (0)->Get32 (0xDA0 + 4 * Pair), 0x27072707u) << Pair;
  }
}

TEST (PegPorts, OnlyThePopulatedPortStaysEnabled)
{
  PegBed  T (0);                    // x8 x4 x4
  T.S.Peg.Plug (0, Card (8));
  ASSERT_TRUE (T.S.Boot ());

  EXPECT_TRUE (T.S.Peg.LinkUp (0));
  EXPECT_EQ (T.S.Peg.LinkWidth (0), 8);
  EXPECT_EQ (T.Deven () & 0xE, 0x8u) << "Disable 0x06: DEVEN bits 2 and 1 cleared, bit 3 kept";
  EXPECT_EQ (T.LinkHob ()->PortWithoutLink, 0xFE);
  EXPECT_EQ (T.Mch (0x7400), 0u) << "functions 1 and 2 disabled: no power settings";
  EXPECT_EQ (T.Mch (0x5DA8) & 8, 0u);
  // Bundles of 0:1.1 (lanes 8-11) and 0:1.2 (lanes 12-15) powered down.
  for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
    EXPECT_EQ (T.S.Peg.BundlePoweredDown (Bundle), Bundle >= 4) << Bundle;
  }
}

TEST (PegPorts, TwoCardsOfEightLanes)
{
  PegBed  T (2);                    // x8 x8
  T.S.Peg.Plug (0, Card (8));
  T.S.Peg.Plug (1, Card (8));
  ASSERT_TRUE (T.S.Boot ());

  for (unsigned f = 0; f < 2; f++) {
    EXPECT_TRUE (T.S.Peg.LinkUp (f)) << f;
    EXPECT_EQ (T.S.Peg.LinkSpeed (f), 3) << f;
    EXPECT_EQ (T.S.Peg.LinkWidth (f), 8) << f;
  }
  EXPECT_EQ (T.Deven () & 0xC, 0xCu);
  EXPECT_EQ (T.LinkHob ()->PortWithoutLink, 0xFC);
  EXPECT_EQ (T.Mch (0x7400), 0x08241051u) << "function 2 disabled, function 1 not";
  EXPECT_EQ (T.Mch (0x7458), 0x0400E388u);
  EXPECT_EQ (T.Mch (0x746C), 0x48Au);
}

TEST (PegPorts, APolicyDisabledCardIsMarkedAbsentAndItsPortDisabled)
{
  PegBed  T (2);
  T.S.Peg.Plug (0, Card (8));
  T.S.Peg.Plug (1, Card (8));
  T.S.SetPegField<uint32_t> (0x1C, 0xAA22 & ~(3u << 12));      // 0:1.1 disabled
  ASSERT_TRUE (T.S.Boot ());

  EXPECT_TRUE (T.S.Peg.LinkUp (0));
  EXPECT_FALSE (T.S.Peg.LinkUp (1));
  EXPECT_EQ (T.Deven () & 0xC, 0x8u) << "0:1.1 gone from DEVEN";
}

TEST (PegPorts, PresenceWithoutALinkDisablesThePort)
{
  PegBed                   T (3);
  emu::PegPorts::Endpoint  Dead = Card (16);
  Dead.Trains = false;
  T.S.Peg.Plug (0, Dead);
  ASSERT_TRUE (T.S.Boot ());

  EXPECT_FALSE (T.S.Peg.LinkUp (0));
  EXPECT_EQ (T.Deven () & 0xE, 0u) << "Disable 0x07: every PEG DEVEN bit cleared";
  EXPECT_EQ (T.Mch (0x5DA8) & 8, 8u);
  EXPECT_EQ (T.LinkHob ()->PortWithoutLink, 0xFF);
}

TEST (PegPorts, ALinkThatFailsItsFirstTrainingComesUpByDisableAndRetrain)
{
  PegBed                   T (3);
  emu::PegPorts::Endpoint  Slow = Card (16);
  Slow.FirstTrainingFails = true;
  T.S.Peg.Plug (0, Slow);
  ASSERT_TRUE (T.S.Boot ());

  EXPECT_TRUE (T.S.Peg.LinkUp (0));
  EXPECT_EQ (T.S.Peg.LinkWidth (0), 16);
  EXPECT_EQ (T.Deven () & 0x8, 0x8u);
  EXPECT_EQ (T.S.Peg.Port (0)->Get32 (0x25C) & (1u << 9), 1u << 9) << "the retry set control bit 9";
}

//
// Unused lanes power down after the link width is known: lanes from the
// link's width (rounded up to a bundle) to the port's last lane, and the
// link keeps running at its width.
//
TEST (PegPorts, UnusedLanesPowerDownWithTheLinkStillUp)
{
  struct Case {
    uint8_t  Width;
    unsigned FirstDown;           // first bundle powered down (all after it too)
    bool     Reversed;
  } Cases[] = {
    { 1, 1, false }, { 4, 2, false }, { 8, 4, false }, { 12, 6, false }, { 4, 2, true },
  };

  for (const auto &C : Cases) {
    PegBed  T (3, C.Reversed);
    T.S.Peg.Plug (0, Card (C.Width));
    ASSERT_TRUE (T.S.Boot ()) << +C.Width;

    EXPECT_TRUE (T.S.Peg.LinkUp (0)) << +C.Width;
    EXPECT_EQ (T.S.Peg.LinkWidth (0), C.Width) << +C.Width;
    for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
      unsigned  Position = C.Reversed ? 7 - Bundle : Bundle;     // bundle order along the port's lanes
      EXPECT_EQ (T.S.Peg.BundlePoweredDown (Bundle), Position >= C.FirstDown)
        << "x" << +C.Width << (C.Reversed ? " reversed" : "") << " bundle " << Bundle;
    }
  }
}

TEST (PegPorts, PowerDownOffKeepsEveryLane)
{
  PegBed  T (3);
  T.S.Peg.Plug (0, Card (4));
  T.S.SetPegField<uint32_t> (0x20, 0x4802AE00 & ~(7u << 9));
  ASSERT_TRUE (T.S.Boot ());

  EXPECT_EQ (T.S.Peg.LinkWidth (0), 4);
  for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
    EXPECT_FALSE (T.S.Peg.BundlePoweredDown (Bundle)) << Bundle;
  }
  auto  *Data = T.S.Hob<HOST_BRIDGE_DATA_HOB> (gHostBridgeDataHobGuid);
  EXPECT_EQ (Data->PegLanePowerDown[0], 0);
}

TEST (PegPorts, ALinkStatusReadingAllOnesKeepsTheLaneArraysInBounds)
{
  PegBed  T (3);
  T.S.Peg.Plug (0, Card (16));
  T.S.Peg.BrokenLinkStatus[0] = true;
  ASSERT_TRUE (T.S.Boot ());

  // The step ran to its end with the port kept.
  EXPECT_EQ (T.LinkHob ()->PortWithoutLink, 0xFE);
  EXPECT_EQ (T.Deven () & 0xE, 0x8u);
}

//
// "SaPegData" of the last boot reaches PEG_LINK_HOB; ids and presets are
// dropped when that boot searched and this one does not.
//
TEST (PegPorts, SavedLinkDataIsKeptUnlessTheSearchWasDroppedSince)
{
  for (uint8_t SavedSearch : { 0, 1 }) {
    PegBed                 T (3);
    std::array<uint8_t, 32> Saved{};
    const uint32_t         Ids[3] = { 0x1B8010DE, 0xFFFFFFFF, 0xFFFFFFFF };
    std::memcpy (Saved.data (), Ids, sizeof (Ids));
    std::memset (Saved.data () + 0x0C, 5, 16);
    Saved[0x1C] = SavedSearch;
    T.S.Peg.Plug (0, Card (16));
    T.S.SetPegField<uint32_t> (0x70, (uint32_t)(uintptr_t)Saved.data ());
    ASSERT_TRUE (T.S.Boot ()) << +SavedSearch;

    PEG_LINK_HOB  *Hob = T.LinkHob ();
    ASSERT_NE (Hob, nullptr);
    uint32_t  Id0;
    std::memcpy (&Id0, reinterpret_cast<uint8_t *> (Hob) + 0x18, 4);
    EXPECT_EQ (Id0, SavedSearch ? 0u : Ids[0]) << +SavedSearch;
    for (unsigned Lane = 0; Lane < 16; Lane++) {
      EXPECT_EQ (Hob->LanePreset[Lane], SavedSearch ? 0 : 5) << +SavedSearch << " lane " << Lane;
    }
    EXPECT_EQ (Hob->PresetSearchUsed, 0);
    EXPECT_EQ (Hob->PortWithoutLink, 0xFE);
  }
}

//
// After S3 or a warm reset only the ports that had a link last boot (HOB
// +0x35 from the saved link data) are waited for.  The card in 0:1.1 is
// slow but comes up within the wait: when its port is not waited for it is
// still training when the retry by disable looks, and gets it (0x25C bit 9).
//
TEST (PegPorts, OnResumeOnlyThePortsThatHadALinkAreWaitedFor)
{
  struct Case {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    bool           WarmReset;         // PMC 0xA0 bit 21
    uint8_t        SavedWithoutLink;  // saved HOB +0x35
    unsigned       Retried;           // functions given the retry
  } Cases[] = {
    { "cold boot",                 BOOT_WITH_FULL_CONFIGURATION, false, 0x02, 0 },
    { "S3 resume",                 BOOT_ON_S3_RESUME,            false, 0x02, 1u << 1 },
    { "after a warm reset",        BOOT_WITH_FULL_CONFIGURATION, true,  0x02, 1u << 1 },
    { "S3 resume, no saved mask",  BOOT_ON_S3_RESUME,            false, 0x00, 0 },
  };

  for (const auto &C : Cases) {
    PegBed                  T (0);                    // x8 x4 x4
    std::array<uint8_t, 32> Saved{};
    std::memset (Saved.data (), 0xFF, 12);
    Saved[0x1D] = C.SavedWithoutLink;
    T.S.SetPegField<uint32_t> (0x70, (uint32_t)(uintptr_t)Saved.data ());
    T.S.B.Bed.Core.SetBootMode (C.Mode);
    if (C.WarmReset) {
      auto  *Pmc = T.S.B.Machine.FindPciFunction (0, 31, 2);
      Pmc->Set32 (0xA0, Pmc->Get32 (0xA0) | (1u << 21));
    }
    // The cards come out of reset as the policy arrives.
    T.S.BeforePolicy = [&T] {
      emu::PegPorts::Endpoint  Slow = Card (4);
      Slow.TrainUs = kSlowTrainUs;
      T.S.Peg.Plug (0, Card (8));
      T.S.Peg.Plug (1, Slow);
      T.S.Peg.Plug (2, Card (4));
    };
    ASSERT_TRUE (T.S.Boot ()) << C.Name;

    for (unsigned f = 0; f < 3; f++) {
      EXPECT_TRUE (T.S.Peg.LinkUp (f)) << C.Name << " function " << f;
      EXPECT_EQ ((T.S.Peg.Port (f)->Get32 (0x25C) & (1u << 9)) != 0, (C.Retried & (1u << f)) != 0)
        << C.Name << " function " << f;
    }
    EXPECT_EQ (T.LinkHob ()->PortWithoutLink, 0xF8) << C.Name;
  }
}

TEST (PegPorts, ThePhyOfThePegLanes)
{
  PegBed  T (3);
  T.S.Peg.Plug (0, Card (16));
  ASSERT_TRUE (T.S.Boot ());

  auto  &P0 = *T.S.Peg.Port (0);
  for (unsigned Bundle = 0; Bundle < 8; Bundle++) {
    uint32_t  Step910 = (((emu::PegPorts::kPhyPattern & 0xFFFFCBFF) | 0x800) & 0x01FFFC3F) | 0x60000000;
    EXPECT_EQ (P0.Get32 (0x910 + 0x20 * Bundle), Step910) << "peaking 0 in bits 9:6, bundle " << Bundle;
  }
  for (unsigned f = 0; f < 3; f++) {
    EXPECT_EQ (T.S.Peg.Port (f)->Get32 (0xDD8) & 0xFFF00001u, 0xF9400001u) << f;
  }
  // PEG PHY through MSR 0x791 after the DMI ones: bundle 0 of PEG.
  std::vector<emu::PegPorts::PhyMsrWrite>  Peg;
  for (const auto &W : T.S.Peg.PhyMsrWrites ()) {
    if (W.Offset < 0x800) {
      Peg.push_back (W);
    }
  }
  ASSERT_EQ (Peg.size (), 24u);
  EXPECT_EQ (Peg[0], (emu::PegPorts::PhyMsrWrite{ 0x200, 0x02048000 }));
  EXPECT_EQ (Peg[1], (emu::PegPorts::PhyMsrWrite{ 0x210, 0x01805576 }));
  EXPECT_EQ (Peg[2], (emu::PegPorts::PhyMsrWrite{ 0x204, 0x0004000A })) << "PHY option clear";
}

}  // namespace
}  // namespace PreMemTest
