/** @file
  The DMI link and the link PHY: InitializeSaPhy on the DMIBAR window and
  on 0:1.0, the DMI link speed through the system-agent step on the H
  desktop (judged on what both ends of the DMI link model hold), register
  A8 and the virtual channels of both ends.
**/
#include "../SaPcieLink.h"
#include "SaTestBed.h"

#include <gtest/gtest.h>

namespace PreMemTest {
namespace {

constexpr uint32_t  kDmiBar  = 0xFED18000;
// The PHY registers start from this pattern rather than zero, so a write that disturbs bits
// outside its mask shows up in the comparison.
constexpr uint32_t  kPattern = emu::DmiLink::kPhyPattern;

// And holds ones for the bits to keep, and Or is applied after it, so Or may also set bits that
// And kept.
uint32_t Rmw (uint32_t Value, uint32_t And, uint32_t Or) { return (Value & And) | Or; }

// Needed by the tests that call a module routine directly. Bit 0 enables the window; the tests
// that go through Boot do not call this.
void PlaceDmiBar (SaBed &S)
{
  S.B.Machine.PciWrite (0, 0, 0, 0x68, 4, kDmiBar | 1);
}

/// Coefficient writes after the PHY's own use of the coefficient register.
std::vector<emu::DmiLink::CoefficientWrite> EqualizationWrites (const emu::DmiLink &Dmi)
{
  std::vector<emu::DmiLink::CoefficientWrite>  Out;
  for (const auto &W : Dmi.CoefficientWrites ()) {
    // This triple adds up to 32, while the static coefficients expected below add up to the full
    // swing of 60, so the filter cannot drop one of those by mistake.
    if (!(W.Pre == 3 && W.Cursor == 0x16 && W.Post == 7)) {
      Out.push_back (W);
    }
  }
  return Out;
}

TEST (SaPhy, DmiValuesKeepTheBitsOutsideTheirMasks)
{
  struct Expect {
    // Entry i is the register at Offset + Stride * i, so { 0x904, 2, 0x20 } covers 0x904 and
    // 0x924. Stride has no effect when Count is 1.
    uint32_t  Offset, Count, Stride, Value;
  };
  // Register 0x910 is changed in two steps, and the second works on the result of the first. The
  // peaking value then goes into bits 9:6 on top of this.
  const uint32_t  Step910 = Rmw (Rmw (kPattern, 0xFFFFCBFF, 0x800), 0x01FFFFFF, 0x80000000);
  const Expect    Table[] = {
    { 0x904, 2, 0x20, Rmw (kPattern, 0xE000F3FF, 0x060A0C00) },
    { 0x908, 2, 0x20, Rmw (kPattern, 0x3F400001, 0x40810228) },
    { 0x90C, 2, 0x20, Rmw (kPattern, 0xC21FF81F, 0x10600140) },
    { 0x910, 1, 0x20, (Step910 & ~0x3C0u) | (3u << 6) },      // peaking 3
    { 0x930, 1, 0x20, Step910 },                               // peaking 16 ends the list
    { 0xC04, 1, 0, Rmw (kPattern, 0xBFFF3FFF, 0x20010000) },
    { 0xC08, 1, 0, Rmw (kPattern, 0xFFFBFC4F, 0x000B8040) },
    { 0xA00, 4, 0x10, Rmw (kPattern, 0xFFFFFFEA, 0xA) },
    { 0xA04, 4, 0x10, Rmw (kPattern, 0xFFFFF60F, 0x8C0) },
    { 0x70C, 4, 0x10, Rmw (kPattern, 0xFF8000FF, 0x508800) },
    { 0x808, 4, 0x10, Rmw (kPattern, 0xFFFF883F, 0x280) },
    { 0x91C, 2, 0x20, Rmw (kPattern, 0x8478193F, 0x19808000) },
    { 0x25C, 1, 0, Rmw (kPattern, 0xFFFFA7FF, 0x2000) },
    { 0xDD8, 1, 0, Rmw (kPattern, 0xFFFFFFFE, 1) | 2 },
  };

  for (bool Desktop : { true, false }) {
    SaBed  S ({ Desktop });
    PlaceDmiBar (S);
    // 3 fits the four-bit field and becomes 0xC0 in register 0x910. 16 does not fit, so the list
    // ends there and 0x930 keeps the value without a peaking setting.
    const uint8_t  Peaking[] = { 3, 16 };
    ASSERT_FALSE (S.Run ([&] { InitializeSaPhy (kDmiBar, 0, 0xFED10000, Peaking, 2, FALSE, TRUE); }).Escaped);

    for (const auto &E : Table) {
      for (uint32_t i = 0; i < E.Count; i++) {
        EXPECT_EQ (S.Dmi.Host ().Get32 (E.Offset + E.Stride * i), E.Value)
          << std::hex << "0x" << E.Offset << " #" << i << (Desktop ? " desktop" : " laptop");
      }
    }

    // The list stays empty for the laptop, so the comparison below also proves that no such MSR
    // write happened there.
    std::vector<emu::PegPorts::PhyMsrWrite>  Msr;
    if (Desktop) {
      // The comparison is ordered: for each bundle 0xA00, 0xA10 and then 0xA04, with 0x20 added
      // for the second bundle, which gives 0xA20, 0xA30 and 0xA24.
      for (uint32_t Bundle = 0; Bundle < 2; Bundle++) {
        Msr.push_back ({ 0xA00 + 0x20 * Bundle, 0x02010000 });
        Msr.push_back ({ 0xA10 + 0x20 * Bundle, 0x01805576 });
        Msr.push_back ({ 0xA04 + 0x20 * Bundle, 0x00040002 });
      }
    }
    EXPECT_EQ (S.Peg.PhyMsrWrites (), Msr) << "MSR 0x791 only on desktop and H-class parts";
  }
}

//
// The DMI link speed through the system-agent step on the H desktop: the
// speed both ends of the model run at, and what each end was given.
//
struct SpeedCase {
  // The first fields set up the model and the policy, and the rest are what must be found after a
  // full boot. The two targets are kept apart because the PCH can hold a higher target than the
  // speed the link reaches.
  const char  *Name;
  uint8_t     PchMaxSpeed;
  uint32_t    Options;            // PCIE_PEG_EARLY_BLOCK +0x1C
  bool        Reversed;
  uint8_t     LinkSpeed;          // where the model's link ends up
  uint8_t     PchTarget;          // PCH 0x21B0 bits 3:0
  uint8_t     HostTarget;         // DMIBAR 0x98 bits 3:0
  bool        StaticPresets;      // 0xDA0/0xDA4 written
  bool        Coefficients;       // lane coefficients written
  // The method is read back from the installed block, so a row can show that the module replaced
  // the requested method with another one.
  uint32_t    StoredMethod;       // +0x1C bits 8:6 afterwards
  uint32_t    Dd8Bits;            // DMIBAR 0xDD8 bits 1, 14, 15 afterwards
};

TEST (DmiLinkSpeed, SpeedCasesEndAtTheModelsLinkSpeed)
{
  const uint32_t  Dd8Phy = 0x2;      // the PHY sets bit 1
  // 0xAA22 has zeros in bits 3:2, the speed policy, and in bits 8:6, the equalisation method. Rows
  // can therefore OR in a speed directly, while the method rows first clear their field; 0x1F0
  // also clears the phase-2 bits 5:4.
  const SpeedCase  Cases[] = {
    { "PCH capability 1", 1, 0xAA22, false, 1, 1, 1, false, false, 0, Dd8Phy },
    { "policy Gen2, Gen3 PCH", 3, 0xAA22 | (2u << 2), false, 2, 2, 2, false, false, 0, Dd8Phy },
    { "default: Gen3, hardware equalisation", 3, 0xAA22, false, 3, 3, 3, true, false, 0, Dd8Phy },
    { "method 2 becomes static", 3, (0xAA22 & ~0x1C0u) | (2u << 6), false, 3, 3, 3, true, true, 3, Dd8Phy },
    { "phase-2 0, method 1 becomes 4", 3, (0xAA22 & ~0x1F0u) | (1u << 6), false, 3, 3, 3, true, false, 4,
      Dd8Phy | 0x4000 | 0x8000 },
    { "policy Gen1", 3, 0xAA22 | (1u << 2), false, 1, 3, 1, false, false, 0, Dd8Phy },
  };

  for (const auto &C : Cases) {
    SaBed  S ({ true });
    // The capability is set before PowerOn and the policy before Boot, so both are in place when
    // the link speed is decided.
    S.Dmi.PchMaxSpeed = C.PchMaxSpeed;
    S.Dmi.PowerOn ();
    S.SetPegField<uint32_t> (0x1C, C.Options);
    ASSERT_TRUE (S.Boot ()) << C.Name;

    EXPECT_EQ (S.Dmi.HostSpeed (), C.LinkSpeed) << C.Name;
    EXPECT_EQ (S.Dmi.PchSpeed (), C.LinkSpeed) << C.Name;
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x21B0) & 0xF, C.PchTarget) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0x98) & 0xF, C.HostTarget) << C.Name;
    EXPECT_EQ (S.Dmi.EqualizationComplete (), C.LinkSpeed == 3) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0xDA0), C.StaticPresets ? 0x27042704u : 0u) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0xDA4), C.StaticPresets ? 0x27042704u : 0u) << C.Name;
    // Four writes means one for each lane. Static presets alone, as in the default row, produce
    // none.
    EXPECT_EQ (EqualizationWrites (S.Dmi).size (), C.Coefficients ? 4u : 0u) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0xD98) & 1, C.Coefficients ? 1u : 0u) << C.Name;
    EXPECT_EQ ((S.PegFieldOfInstalled (0x1C) >> 6) & 7, C.StoredMethod) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0xDD8) & 0xC002, C.Dd8Bits) << C.Name;

    // Bits 31:26 are replaced according to the final speed and the lower 26 bits keep the pattern.
    // The field is 4 for Gen1, 8 for Gen2 and 16 for Gen3.
    const uint32_t  C28Field = C.LinkSpeed >= 3 ? 0x40000000u : (C.LinkSpeed == 2 ? 0x20000000u : 0x10000000u);
    EXPECT_EQ (S.Dmi.Host ().Get32 (0xC28), (kPattern & 0x03FFFFFF) | C28Field) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0x22C), Rmw (kPattern, 0xFFFF2020, 0x2020)) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0x98) & 0x40, 0x40u) << C.Name << ": +0x7D into bit 6";

    // The link speed matters here as well as the PCH target: in the policy Gen1 row the PCH keeps
    // target 3, but the link ends at 1 and these registers stay 0.
    const bool  PchGen3 = C.PchTarget == 3 && C.PchMaxSpeed == 3 && C.LinkSpeed == 3;
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x21BC), PchGen3 ? 0x07000700u : 0u) << C.Name;
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x2450), PchGen3 ? 0x10000u : 0u) << C.Name;
    // Zero is expected in two rows, the PCH limited to speed 1 and the policy of Gen1. The Gen2
    // and Gen3 rows expect 0x200.
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x2338), C.PchTarget == 1 || (C.Options & 0xC) == 4 ? 0u : 0x200u) << C.Name;
  }
}

TEST (DmiLinkSpeed, StaticCoefficientsFollowTheEndpointPresetsAndLaneReversal)
{
  for (bool Reversed : { false, true }) {
    SaBed  S ({ true });
    S.Dmi.Reversed = Reversed;
    S.Dmi.PowerOn ();
    // Method 3 asks for static coefficients directly, unlike the row above that reaches 3 from
    // method 2.
    S.SetPegField<uint32_t> (0x1C, (0xAA22 & ~0x1C0u) | (3u << 6));
    const uint8_t  Presets[4] = { 9, 1, 7, 4 };
    std::memcpy (reinterpret_cast<uint8_t *> (&S.PciePeg) + 0x2C, Presets, 4);
    ASSERT_TRUE (S.Boot ());

    // Full swing 60: P9 (10, 50, 0), P1 (0, 50, 10), P7 (6, 42, 12), P4 (0, 60, 0).
    const emu::DmiLink::CoefficientWrite  P9{ 0, 10, 50, 0 }, P1{ 0, 0, 50, 10 }, P7{ 0, 6, 42, 12 }, P4{ 0, 0, 60, 0 };
    // With reversal the preset of the last lane goes to lane 0, so lane 0 gets (0, 60, 0) from P4
    // instead of (10, 50, 0) from P9.
    std::vector<emu::DmiLink::CoefficientWrite>  Expected = Reversed ? std::vector{ P4, P7, P1, P9 }
                                                                     : std::vector{ P9, P1, P7, P4 };
    for (uint8_t Lane = 0; Lane < 4; Lane++) {
      // The constants all carry lane 0, so the lane is filled in once the order is settled. The
      // writes must still arrive in the order of lanes 0 to 3.
      Expected[Lane].Lane = Lane;
    }
    EXPECT_EQ (EqualizationWrites (S.Dmi), Expected) << (Reversed ? "reversed" : "straight");
    EXPECT_EQ (S.Dmi.HostSpeed (), 3);
  }
}

TEST (DmiLinkSpeed, APchThatIsNotPchHGetsNoPchSideSpeed)
{
  SaBed  S;                            // PCH-LP
  PlaceDmiBar (S);
  // Clearing the host target first means that the 3 found afterwards was written by the call and
  // is not a leftover.
  S.Dmi.Host ().Set32 (0x98, 0);
  ASSERT_FALSE (S.Run ([&] { ConfigureDmiLinkSpeed (&S.PciePeg, kDmiBar); }).Escaped);

  EXPECT_EQ (S.Dmi.Pch ().Get32 (0x21B0), 3u) << "the PCH keeps its power-on target";
  EXPECT_EQ (S.Dmi.Pch ().Get32 (0x2338), 0u);
  EXPECT_EQ (S.Dmi.Pch ().Get32 (0x21BC), 0u);
  EXPECT_EQ (S.Dmi.Host ().Get32 (0x98) & 0xF, 3u);
  // Speed 3 is still reached, because the PCH already holds target 3 from power-on and only the
  // host end needs to be set.
  EXPECT_EQ (S.Dmi.HostSpeed (), 3);
}

TEST (DmiRegisterA8, SetOnlyWhenA4ReportsOne)
{
  // 0x5: bits 0-1 as for 1, but bit 2 set.
  for (uint32_t A4 : { 0x1u, 0x9u, 0x2u, 0x0u, 0x5u }) {
    // Only the low three bits of A4 count, so 0x9 matches like 0x1, while 0x5 does not. Both
    // platforms must behave alike.
    for (bool Desktop : { false, true }) {
      SaBed  S ({ Desktop });
      S.Dmi.Host ().Set32 (0xA4, A4);
      ASSERT_TRUE (S.Boot ());
      constexpr uint32_t  kA8 = emu::DmiLink::kA8PowerOn;
      EXPECT_EQ (S.Dmi.Host ().Get32 (0xA8), (A4 & 7) == 1 ? 0x12341224u : kA8)
        << A4 << (Desktop ? " desktop" : " laptop");
      EXPECT_EQ (S.Dmi.Host ().Get32 (0xA4), A4);
    }
  }
}

TEST (DmiVirtualChannels, BothEndsMapTheirTrafficClasses)
{
  struct Case {
    const char  *Name;
    bool        Desktop;
    // Bit 0 turns on VC1 and bit 1 turns on VCm, so 2 is VCm alone and 3 is both.
    uint32_t    Vc;               // +0x1C bits 1:0
    // Bit 31 enables a channel, bits 26:24 hold its ID and the low byte maps traffic classes.
    // Classes of a disabled channel fall back to VC0: with both off, the host VC0 map grows from
    // 0x03 to 0x07 and the PCH one from 0x03 to 0x83.
    uint32_t    HostVc0, HostVc1, HostVcm, PchVc0, PchVc1, PchVcm;
  } Cases[] = {
    // VCm takes table position 2 on the host end and traffic class 7 on the PCH end.
    { "VCm only (default)", true, 2, 0x80000003, 0, 0x87000004, 0x80000003, 0, 0x87000080 },
    { "VC1 and VCm", false, 3, 0x80000001, 0x81000002, 0x87000004, 0x80000001, 0x81000002, 0x87000080 },
    { "VC1 off, VCm off", true, 0, 0x80000007, 0, 0, 0x80000083, 0, 0 },
  };

  for (const auto &C : Cases) {
    SaBed  S ({ C.Desktop });
    S.SetPegField<uint32_t> (0x1C, (0xAA22 & ~3u) | C.Vc);
    ASSERT_TRUE (S.Boot ()) << C.Name;

    EXPECT_EQ (S.Dmi.Host ().Get32 (0x14), C.HostVc0) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0x20), C.HostVc1) << C.Name;
    EXPECT_EQ (S.Dmi.Host ().Get32 (0x38), C.HostVcm) << C.Name;
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x2014), C.PchVc0) << C.Name;
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x2020), C.PchVc1) << C.Name;
    EXPECT_EQ (S.Dmi.Pch ().Get32 (0x2040), C.PchVcm) << C.Name;
    // Channels that are switched off are checked too, so none may be left with negotiation
    // pending.
    for (unsigned Channel = 0; Channel < 3; Channel++) {
      EXPECT_FALSE (S.Dmi.VcPending (Channel)) << C.Name << " channel " << Channel;
    }
    // Bit 1 of this byte is expected on the laptop parts and must stay clear on the desktop,
    // whatever channels are enabled.
    EXPECT_EQ (S.Dmi.Host ().Read (0xA78, 1) & 2, C.Desktop ? 0u : 2u) << C.Name;
  }
}

}  // namespace
}  // namespace PreMemTest
