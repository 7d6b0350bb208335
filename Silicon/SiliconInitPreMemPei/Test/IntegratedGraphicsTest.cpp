/** @file
  The integrated graphics step, the module's routine called directly on
  the IGD model: enable or disable by internal-graphics setting, primary
  display and the display kind the walk found, judged on GGC, DEVEN, the
  policy's stolen-memory and GTT sizes, the IGD's registers and the MMIO
  it reports; the panel VDD override; the PCH strap on Y-class parts.
**/
#include "SaTestBed.h"

#include <gtest/gtest.h>

namespace PreMemTest {
namespace {

constexpr uint32_t  kStolenCode   = 0x05;
constexpr uint32_t  kApertureCode = 0x03;
constexpr uint16_t  kGgcBefore    = 0x0131;

uint32_t GraphicsOptions (uint32_t Primary, uint32_t Internal, bool Vdd = true)
{
  return Primary | (Internal << 3) | (kStolenCode << 5) | (Vdd ? (1u << 13) : 0) | (kApertureCode << 14);
}

UINT32 RunIgd (SaBed &S, GRAPHICS_EARLY_BLOCK &Graphics, UINT32 Kind)
{
  UINT32  Mmio = 0xDEAD;
  EXPECT_FALSE (S.Run ([&] { InitializeIntegratedGraphics (&Graphics, &Kind, &Mmio); }).Escaped);
  return Mmio;
}

TEST (IntegratedGraphics, EnableOrDisableBySettingPrimaryDisplayAndDisplayKind)
{
  struct Case { uint32_t Internal, Primary, Kind; bool Enabled; bool VgaDisable; } Cases[] = {
    { 0, 3, 0, false, true },     // off, no add-in display
    { 2, 3, 1, false, true },     // automatic, PEG display, primary display 3
    { 2, 3, 2, false, true },     // automatic, PCH display, primary display 3
    { 2, 0, 1, true, false },     // automatic, add-in display, primary display IGD: keeps legacy VGA
    { 1, 3, 2, true, true },      // on, add-in display primary: enabled without legacy VGA
    { 2, 3, 0, true, false },     // automatic, no add-in display
    { 3, 0, 0, true, false },
  };
  for (const auto &C : Cases) {
    SaBed  S;
    S.HostBridge ()->Set16 (0x50, kGgcBefore);
    S.Gfx.Function ()->Set8 (0x62, 0xE7);
    S.Gfx.SetMmio (0x12482C, 0xFFFF00FF);
    S.Gfx.SetMmio (0x1300B4, 0xFFFF0002);
    GRAPHICS_EARLY_BLOCK  Graphics = S.Graphics;
    Graphics.Options = GraphicsOptions (C.Primary, C.Internal);
    UINT32  Mmio = RunIgd (S, Graphics, C.Kind);

    std::string  Name = "internal " + std::to_string (C.Internal) + ", primary " + std::to_string (C.Primary) +
                        ", kind " + std::to_string (C.Kind);
    uint16_t  Ggc = S.HostBridge ()->Get16 (0x50);
    if (C.Enabled) {
      EXPECT_EQ (Ggc, C.VgaDisable ? 0x05F3 : 0x05F1) << Name;     // stolen code, GTT size 3
      EXPECT_NE (S.HostBridge ()->Get32 (0x54) & 0x10, 0u) << Name;
      EXPECT_EQ (Graphics.Options, GraphicsOptions (C.Primary, C.Internal)) << Name;
      EXPECT_EQ (Graphics.Reserved24, 3) << Name;
      EXPECT_EQ (Mmio, (uint32_t)(emu::Igd::kGttMmioSize + emu::Igd::kApertureSize)) << Name;
      EXPECT_EQ (S.Gfx.Function ()->Get8 (0x62), 0xE0 | kApertureCode) << Name;
      EXPECT_EQ (S.Gfx.Mmio (0x12482C), 0x00B401FFu) << Name;
      EXPECT_EQ (S.Gfx.Mmio (0x1300B4), 0x00B40003u) << Name;
    } else {
      EXPECT_EQ (Ggc, 0x0033) << Name;                               // no stolen memory, no GTT, VGA off
      EXPECT_EQ (S.HostBridge ()->Get32 (0x54) & 0x10, 0u) << Name;
      EXPECT_EQ (S.B.Machine.PciRead (0, 2, 0, 0, 2), 0xFFFFu) << Name;   // gone from configuration space
      EXPECT_EQ ((Graphics.Options >> 5) & 0xFF, 0u) << Name;
      EXPECT_EQ (Graphics.Options & ~0x1FE0u, GraphicsOptions (C.Primary, C.Internal) & ~0x1FE0u) << Name;
      EXPECT_EQ (Graphics.Reserved24, 0) << Name;
      EXPECT_EQ (Mmio, 0u) << Name;
      EXPECT_EQ (S.Gfx.Mmio (0x12482C), 0xFFFF00FFu) << Name;
    }
    // The temporary BARs and decoding are gone again either way.
    EXPECT_EQ (S.Gfx.Function ()->Get32 (0x10), 0x4u) << Name;
    EXPECT_EQ (S.Gfx.Function ()->Get32 (0x18), 0xCu) << Name;
    EXPECT_EQ (S.Gfx.Function ()->Get16 (0x04) & 0x6, 0) << Name;
  }
}

TEST (IntegratedGraphics, VddOverrideOnlyWithThePanelOffAndNotOnS3)
{
  struct Case { bool Vdd; bool PanelOn; bool S3; bool Override; } Cases[] = {
    { true, false, false, true },
    { true, true, false, false },
    { true, false, true, false },
    { false, false, false, false },
  };
  for (const auto &C : Cases) {
    SaBed  S;
    S.Gfx.SetPanelPowered (C.PanelOn);
    if (C.S3) {
      S.B.Bed.Core.SetBootMode (BOOT_ON_S3_RESUME);
    }
    GRAPHICS_EARLY_BLOCK  Graphics = S.Graphics;
    Graphics.Options = GraphicsOptions (3, 2, C.Vdd);
    RunIgd (S, Graphics, 0);
    EXPECT_EQ ((S.Gfx.Mmio (emu::Igd::kPanelPowerControl) & emu::Igd::kVddOverride) != 0, C.Override)
      << C.Vdd << C.PanelOn << C.S3;
  }
}

TEST (IntegratedGraphics, YClassTakesThePchStrapThroughFlashAccess)
{
  std::vector<uint8_t>  Straps (0xC8, 0);
  Straps[0xC4] = 0x04;                               // bits 2:1 = 2
  for (uint16_t HostBridge : { kYClassLaptop, kUClassLaptop }) {
    SaBed  S ({ false, HostBridge, 0, Straps });
    S.Gfx.SetMmio (0x4F074, 0xF1);
    GRAPHICS_EARLY_BLOCK  Graphics = S.Graphics;
    RunIgd (S, Graphics, 0);
    EXPECT_EQ (S.Gfx.Mmio (0x4F074), HostBridge == kYClassLaptop ? 0xF2u : 0xF1u) << std::hex << HostBridge;
  }
}

TEST (IntegratedGraphics, NoGttBaseTouchesNothingAndAMissingIgdIsDisabledInThePolicy)
{
  {
    SaBed  S;
    S.HostBridge ()->Set16 (0x50, kGgcBefore);
    GRAPHICS_EARLY_BLOCK  Graphics = S.Graphics;
    Graphics.GttMmAddress = 0;
    S.Run ([] {});
    S.B.Machine.ClearLog ();
    EXPECT_EQ (RunIgd (S, Graphics, 0), 0u);
    EXPECT_EQ (S.HostBridge ()->Get16 (0x50), kGgcBefore);
    EXPECT_EQ (S.Gfx.Function ()->Get16 (0x04), 0);
    for (const auto &A : S.B.Machine.Log ()) {
      EXPECT_FALSE (A.IsWrite && A.Kind == emu::Space::Mmio) << std::hex << A.Address;
    }
    EXPECT_EQ (Graphics.Options, S.Graphics.Options);
  }
  {
    SaBed  S ({ false, 0, 0x01 });                  // DEVEN without the IGD
    S.HostBridge ()->Set16 (0x50, kGgcBefore);
    GRAPHICS_EARLY_BLOCK  Graphics = S.Graphics;
    EXPECT_EQ (RunIgd (S, Graphics, 0), 0u);
    EXPECT_EQ (S.HostBridge ()->Get16 (0x50), 0x0033);
    EXPECT_EQ ((Graphics.Options >> 5) & 0xFF, 0u);
    EXPECT_EQ (Graphics.Reserved24, 0);
  }
}

}  // namespace
}  // namespace PreMemTest
