/** @file
  Display detection by the PCI walk, the module's routines called directly
  on PCI topology fixtures behind the PCH root ports and the PEG ports:
  display kind, MMIO totals, the legacy-ROM verdict and the PEG bridge-
  control bits, and after every walk no bridge keeps a bus number.
**/
#include "SaTestBed.h"

#include <gtest/gtest.h>

#include <array>

namespace PreMemTest {
namespace {

using emu::BarKind;
using emu::RomImage;

// Both routines get this 1 GiB range as their memory window. The largest fixtures need 272 MiB of
// memory BARs, so no row depends on the window running out.
constexpr uint32_t  kWindowBase  = 0x80000000;
constexpr uint32_t  kWindowLimit = 0xC0000000;
// Class codes are base class, subclass and interface in one 24-bit value. Base class 03 is what
// makes an endpoint count as a display, while 02 is sized without changing the display kind.
constexpr uint32_t  kVga         = 0x030000;
constexpr uint32_t  kNic         = 0x020000;
// Bit 4 stands for the IGD and bits 1 to 3 for the PEG ports. The rows below clear some of them:
// 0x0F removes the IGD, and 0x19 removes two PEG ports by clearing bits 1 and 2.
constexpr uint32_t  kDevenAll    = 0x1F;       // host, PEG 0:1.0-0:1.2, IGD

// Kind ends as 0 for no display taken, 1 for one behind PEG and 2 for one behind the PCH. The two
// MMIO totals count every display or other endpoint that was sized, whether or not it was taken.
struct Outcome {
  UINT32                   Kind = 0;
  UINT32                   PchMmio = 0;
  UINT32                   PegMmio = 0;
  UINT8                    Legacy = 0;
  std::array<uint16_t, 3>  BridgeControl{};
};

// Runs the PCH routine and then the PEG routine on the same Kind, so the PEG pass sees what the
// PCH pass decided. The rows with a display on both sides depend on this order.
Outcome Detect (SaBed &S, UINT8 Primary, bool CheckRom, UINT32 Kind = 0)
{
  Outcome  O;
  UINT8    PchLegacy = 0, PegLegacy = 0;
  O.Kind = Kind;
  EXPECT_FALSE (S.Run ([&] {
    DetectPchAttachedDisplay (&O.PchMmio, &O.Kind, kWindowBase, kWindowLimit, CheckRom, &PchLegacy);
    DetectPegAttachedDisplay (&O.Kind, Primary, &O.PegMmio, kWindowBase, kWindowLimit, CheckRom, &PegLegacy);
  }).Escaped);
  // Each routine reports its own legacy flag, and either one is enough to set the combined
  // verdict.
  O.Legacy = (PchLegacy != 0 || PegLegacy != 0) ? 1 : 0;
  for (unsigned F = 0; F < 3; F++) {
    O.BridgeControl[F] = S.Peg.BridgeControl (F);
  }
  return O;
}

/// No bridge of the fixture, no PCH root port and no PEG port keeps a bus
/// number or a memory window.
void ExpectNoBusNumbersLeft (SaBed &S, const char *Name)
{
  // The topology answers for the bridges added by a fixture. Root ports and PEG ports are read
  // separately below, because they are the fixed parents of those bridges.
  EXPECT_TRUE (S.Topology.BridgesKeepingBusNumbers ().empty ()) << Name;
  for (unsigned Port = 0; Port < 12; Port++) {
    // The whole dword must be zero, so a leftover primary, secondary or subordinate number on a
    // root port fails the test. Offset 0x20 holds the memory base and limit.
    EXPECT_EQ (S.RootPorts.Config (Port, 0x18), 0u) << Name << ", root port " << Port;
    EXPECT_EQ (S.RootPorts.Config (Port, 0x20), 0u) << Name << ", root port " << Port;
  }
  for (unsigned F = 0; F < 3; F++) {
    // The mask keeps the secondary and subordinate bus bytes and ignores the primary bus and
    // latency timer bytes of the PEG port.
    EXPECT_EQ (S.Peg.Port (F)->Get32 (0x18) & 0x00FFFF00u, 0u) << Name << ", PEG " << F;
  }
}

// One row: Build prepares a fresh bed before the walk, and the fields from Kind to BridgeControl
// are the expected results. Deven comes last so that rows with everything enabled can leave it
// out.
struct Case {
  const char                          *Name;
  bool                                Desktop;
  UINT8                               Primary;
  std::function<void (SaBed &)>       Build;
  UINT32                              Kind;
  UINT32                              PchMmio;
  UINT32                              PegMmio;
  // The port leading to a taken PEG display expects 0x18, VGA enable plus VGA 16-bit decode, and
  // the other two expect 0x04, ISA enable. All three stay 0 when no PEG display is taken.
  std::array<uint16_t, 3>             BridgeControl;
  uint32_t                            Deven = kDevenAll;
};

TEST (DisplayDetection, KindTotalsAndBridgeControlOverTopologies)
{
  const Case  Cases[] = {
    { "no root port answers", false, 3,
      [] (SaBed &S) {
        // Stale bus numbers, primary 1 and secondary and subordinate 2, are planted before each
        // port is hidden. The check after the walk wants them to read 0 even though no port
        // answers.
        for (unsigned Port = 0; Port < 12; Port++) {
          S.RootPort (Port).ConfigWrite (0x18, 4, 0x00020201);
          S.RootPort (Port).SetHidden (true);
        }
        // This display sits behind a hidden port, so the expected total of 0 shows that nothing
        // behind such a port is sized.
        S.Topology.AddEndpoint (S.RootPort (0), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
      },
      0, 0, 0, { 0, 0, 0 } },
    { "display behind a PCH port: 64-bit, 32-bit and I/O BARs", false, 3,
      [] (SaBed &S) {
        // 256 MiB plus 16 MiB gives 0x11000000. The I/O BAR adds nothing, because the totals cover
        // memory BARs alone.
        S.Topology.AddEndpoint (S.RootPort (3), 0, 0, kVga,
                                { { BarKind::Mem64, 256u << 20 }, { BarKind::Mem32, 16u << 20 }, { BarKind::Io, 256 } });
      },
      2, 0x11000000, 0, { 0, 0, 0 } },
    { "switch behind a PCH port, multi-function endpoints", false, 3,
      [] (SaBed &S) {
        auto  &Up = S.Topology.AddBridge (S.RootPort (2), 0);
        auto  &D1 = S.Topology.AddBridge (Up, 1);
        auto  &D2 = S.Topology.AddBridge (Up, 2);
        // The two functions of this device give 1 MiB each and the 64-bit BAR below gives 4 MiB, 6
        // MiB in all. Missing function 1 or the second downstream bridge would show as a smaller
        // total.
        S.Topology.AddEndpoint (D1, 0, 0, kNic, { { BarKind::Mem32, 1u << 20 } });
        S.Topology.AddEndpoint (D1, 0, 1, kNic, { { BarKind::Mem32, 1u << 20 } });
        S.Topology.AddEndpoint (D2, 0, 0, kNic, { { BarKind::Io, 64 }, { BarKind::Mem64, 4u << 20 } });
      },
      0, 6u << 20, 0, { 0, 0, 0 } },
    { "two displays behind PCH ports: both sized, the first taken", false, 3,
      [] (SaBed &S) {
        // The totals add up to 48 MiB, so the walk must go on past the first display it takes.
        S.Topology.AddEndpoint (S.RootPort (0), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
        S.Topology.AddEndpoint (S.RootPort (4), 0, 0, kVga, { { BarKind::Mem32, 32u << 20 } });
      },
      2, 48u << 20, 0, { 0, 0, 0 } },
    { "PEG display, IGD present, primary display IGD: sized, not taken", true, 0,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (0, true);
        // The 256 MiB are still counted, but Kind and all bridge control values stay 0 because the
        // display is not taken.
        S.Topology.AddEndpoint (*S.Peg.Port (0), 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
      },
      0, 0, 256u << 20, { 0, 0, 0 } },
    { "PEG display, primary display 3: taken", true, 3,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (0, true);
        S.Topology.AddEndpoint (*S.Peg.Port (0), 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
      },
      1, 0, 256u << 20, { 0x18, 0x04, 0x04 } },
    { "PEG display of the pre-class era, primary display 3: taken", true, 3,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (0, true);
        // 0x000100 is the VGA-compatible code from before base class 03 existed, so a test for
        // base class 03 alone would miss this card.
        S.Topology.AddEndpoint (*S.Peg.Port (0), 0, 0, 0x000100, { { BarKind::Mem32, 16u << 20 } });
      },
      1, 0, 16u << 20, { 0x18, 0x04, 0x04 } },
    { "PEG display without an IGD, primary display IGD: taken", true, 0,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (0, true);
        // The same fixture as the IGD row above, but with DEVEN 0x0F the IGD bit is clear and the
        // PEG display wins although Primary is still 0.
        S.Topology.AddEndpoint (*S.Peg.Port (0), 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
      },
      1, 0, 256u << 20, { 0x18, 0x04, 0x04 }, 0x0F },
    { "PEG display behind a switch, primary display IGD: taken", true, 0,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (0, true);
        auto  &Up   = S.Topology.AddBridge (*S.Peg.Port (0), 0);
        auto  &Down = S.Topology.AddBridge (Up, 0);
        // The IGD is enabled and Primary is 0, as in the row that leaves a directly attached
        // display alone. The switch is the one difference, and it changes the result to taken.
        S.Topology.AddEndpoint (Down, 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
      },
      1, 0, 256u << 20, { 0x18, 0x04, 0x04 } },
    { "empty first PEG slot, display in the second: bus 1 used again", true, 3,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (0, true);
        S.Peg.SetSlotPresent (1, true);
        // The VGA bits follow the port that holds the display, so 0x18 moves to the second entry
        // and the empty first port gets 0x04.
        S.Topology.AddEndpoint (*S.Peg.Port (1), 0, 0, kVga, { { BarKind::Mem32, 64u << 20 } });
      },
      1, 0, 64u << 20, { 0x04, 0x18, 0x04 } },
    { "PEG port disabled in DEVEN: not examined", true, 3,
      [] (SaBed &S) {
        S.Peg.SetSlotPresent (1, true);
        // DEVEN 0x19 clears the bit of this port, so its 64 MiB must not appear in the PEG total
        // although the slot is occupied.
        S.Topology.AddEndpoint (*S.Peg.Port (1), 0, 0, kVga, { { BarKind::Mem32, 64u << 20 } });
      },
      0, 0, 0, { 0, 0, 0 }, 0x19 },
    { "PCH display first: a PEG display is sized, not taken", true, 3,
      [] (SaBed &S) {
        S.Topology.AddEndpoint (S.RootPort (0), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
        S.Peg.SetSlotPresent (0, true);
        // Kind is already 2 when the PEG pass starts, and Primary 3 does not override it for a
        // directly attached display.
        S.Topology.AddEndpoint (*S.Peg.Port (0), 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
      },
      2, 16u << 20, 256u << 20, { 0, 0, 0 } },
    { "PCH display first: a PEG display behind a switch is taken", true, 3,
      [] (SaBed &S) {
        S.Topology.AddEndpoint (S.RootPort (0), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
        S.Peg.SetSlotPresent (0, true);
        auto  &Up   = S.Topology.AddBridge (*S.Peg.Port (0), 0);
        auto  &Down = S.Topology.AddBridge (Up, 3);
        // Behind a switch the PEG display replaces the PCH result, so Kind goes from 2 to 1 while
        // the 16 MiB sized behind the PCH remain in their total.
        S.Topology.AddEndpoint (Down, 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
      },
      1, 16u << 20, 256u << 20, { 0x18, 0x04, 0x04 } },
  };
  for (const auto &C : Cases) {
    // Each row gets its own bed, so no bus number, BAR or bridge control value carries over from
    // the row before.
    SaBed  S ({ C.Desktop, 0, C.Deven });
    C.Build (S);
    Outcome  O = Detect (S, C.Primary, false);
    EXPECT_EQ (O.Kind, C.Kind) << C.Name;
    EXPECT_EQ (O.PchMmio, C.PchMmio) << C.Name;
    EXPECT_EQ (O.PegMmio, C.PegMmio) << C.Name;
    EXPECT_EQ (O.BridgeControl, C.BridgeControl) << C.Name;
    EXPECT_EQ (O.Legacy, 0) << C.Name;
    ExpectNoBusNumbersLeft (S, C.Name);
  }
}

// The verdict is 1 when a legacy image is found and no x64 or EBC EFI image is reached after it.
// An IA-32 EFI image does not cancel a legacy one. Each row puts its ROM on a display behind root
// port 1.
TEST (DisplayDetection, OptionRomVerdicts)
{
  struct RomCase {
    const char             *Name;
    // The images are laid out in this order. A walk that stops early, at a last-image bit, a bad
    // data pointer or a zero length, keeps the verdict reached so far and does not see later
    // images.
    std::vector<RomImage>  Images;      // empty: no ROM
    UINT8                  Legacy;
    bool                   CheckRom = true;
  } Cases[] = {
    { "legacy image only", { { RomImage::PcAt, 0, 8, true } }, 1 },
    { "legacy, then x64 EFI", { { RomImage::PcAt, 0, 8 }, { RomImage::Efi, 0x8664, 8, true } }, 0 },
    { "legacy, then IA-32 EFI", { { RomImage::PcAt, 0, 8 }, { RomImage::Efi, 0x014C, 8, true } }, 1 },
    { "legacy, then EBC", { { RomImage::PcAt, 0, 8 }, { RomImage::Efi, 0x0EBC, 8, true } }, 0 },
    { "x64 EFI only", { { RomImage::Efi, 0x8664, 8, true } }, 0 },
    { "last-image bit ends the walk", { { RomImage::PcAt, 0, 8, true }, { RomImage::Efi, 0x8664, 8, true } }, 1 },
    { "bad signature", { { RomImage::PcAt, 0, 8, true, true } }, 0 },
    { "bad PCI data pointer first", { { RomImage::PcAt, 0, 8, true, false, true } }, 0 },
    { "bad PCI data pointer after a legacy image",
      { { RomImage::PcAt, 0, 8 }, { RomImage::PcAt, 0, 8, false, false, true }, { RomImage::Efi, 0x8664, 8, true } }, 1 },
    { "legacy image of length 0 ends the walk", { { RomImage::PcAt, 0, 0 }, { RomImage::Efi, 0x8664, 8, true } }, 1 },
    { "no ROM", {}, 0 },
    { "ROM check off", { { RomImage::PcAt, 0, 8, true } }, 0, false },
  };
  for (const auto &C : Cases) {
    SaBed  S;
    auto   &Vga = S.Topology.AddEndpoint (S.RootPort (1), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
    if (!C.Images.empty ()) {
      S.Topology.AttachRom (Vga, emu::BuildOptionRom (C.Images));
    }
    Outcome  O = Detect (S, 3, C.CheckRom);
    // The ROM contents decide only the legacy verdict; the display is taken in every row.
    EXPECT_EQ (O.Kind, 2u) << C.Name;
    EXPECT_EQ (O.Legacy, C.Legacy) << C.Name;
    // Reading the ROM needs its BAR, memory decoding on the display and decoding on the root port.
    // All three must be off again afterwards, or the device would keep answering at a temporary
    // address.
    EXPECT_EQ (Vga.Get32 (0x30), 0u) << C.Name;
    EXPECT_EQ (Vga.Get16 (0x04) & 0x2, 0) << C.Name;
    EXPECT_EQ (S.RootPorts.Config (1, 0x04) & 0x2, 0u) << C.Name;
    ExpectNoBusNumbersLeft (S, C.Name);
  }
}

TEST (DisplayDetection, OptionRomReachedThroughBridgesAndPegPorts)
{
  const std::vector<RomImage>  LegacyOnly = { { RomImage::PcAt, 0, 8, true } };
  {
    // Only the first display behind the PCH has its ROM examined.
    SaBed  S;
    // The two displays carry opposite ROMs, so a verdict taken from the second one would be 0
    // instead of 1.
    auto   &First  = S.Topology.AddEndpoint (S.RootPort (0), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
    auto   &Second = S.Topology.AddEndpoint (S.RootPort (5), 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
    S.Topology.AttachRom (First, emu::BuildOptionRom (LegacyOnly));
    S.Topology.AttachRom (Second, emu::BuildOptionRom ({ { RomImage::Efi, 0x8664, 8, true } }));
    EXPECT_EQ (Detect (S, 3, true).Legacy, 1);
    ExpectNoBusNumbersLeft (S, "two displays");
  }
  {
    // Behind two bridges under a PCH port: each bridge opens its window.
    SaBed  S;
    auto   &Up   = S.Topology.AddBridge (S.RootPort (0), 0);
    auto   &Down = S.Topology.AddBridge (Up, 4);
    auto   &Vga  = S.Topology.AddEndpoint (Down, 0, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
    S.Topology.AttachRom (Vga, emu::BuildOptionRom (LegacyOnly));
    EXPECT_EQ (Detect (S, 3, true).Legacy, 1);
    // The bridge windows are read here because the common check asks the fixture's bridges about
    // bus numbers.
    EXPECT_EQ (Up.Get32 (0x20), 0u);
    EXPECT_EQ (Down.Get32 (0x20), 0u);
    ExpectNoBusNumbersLeft (S, "behind bridges");
  }
  for (bool Switch : { false, true }) {
    // On the desktop through the PEG port, directly and behind a switch.
    SaBed  S ({ true, 0, kDevenAll });
    S.Peg.SetSlotPresent (0, true);
    emu::PciFunction  *Parent = S.Peg.Port (0);
    if (Switch) {
      // The inner call adds a bridge at device 0 below the PEG port and the outer one a bridge at
      // device 2 below that, so the display sits two bridges deep.
      Parent = &S.Topology.AddBridge (S.Topology.AddBridge (*Parent, 0), 2);
    }
    auto  &Vga = S.Topology.AddEndpoint (*Parent, 0, 0, kVga, { { BarKind::Mem64, 256u << 20 } });
    S.Topology.AttachRom (Vga, emu::BuildOptionRom (LegacyOnly));
    Outcome  O = Detect (S, 3, true);
    EXPECT_EQ (O.Kind, 1u) << Switch;
    EXPECT_EQ (O.Legacy, 1) << Switch;
    // The common check reads the bus bytes of a PEG port but not its memory window, so the window
    // is checked here.
    EXPECT_EQ (S.Peg.Port (0)->Get32 (0x20), 0u) << Switch;
    ExpectNoBusNumbersLeft (S, Switch ? "PEG switch" : "PEG");
  }
}

TEST (DisplayDetection, MoreBridgesThanBusNumbersEndsWithoutWrapping)
{
  SaBed  S;
  // A chain of 300 bridges behind port 0 (bus numbers 2-255 for 254 of
  // them), and a display beside the chain on bus 1.
  S.Topology.AddBridgeChain (S.RootPort (0), 300);
  S.Topology.AddEndpoint (S.RootPort (0), 1, 0, kVga, { { BarKind::Mem32, 16u << 20 } });
  S.Topology.AddEndpoint (S.RootPort (6), 0, 0, kNic, { { BarKind::Mem32, 1u << 20 } });
  // If the numbering wrapped from 255 to 0, configuration writes meant for a bridge could land on
  // bus 0 and change this register of the host bridge.
  uint32_t  HostBefore = S.HostBridge ()->Get32 (0x18);
  Outcome   O = Detect (S, 3, false);
  EXPECT_EQ (O.Kind, 2u);
  // Only the 16 MiB display on bus 1 is counted. The 1 MiB endpoint behind port 6 would make it 17
  // MiB if that port were still walked.
  EXPECT_EQ (O.PchMmio, 16u << 20);        // the port after the exhausted one got no bus numbers
  EXPECT_EQ (S.HostBridge ()->Get32 (0x18), HostBefore);
  ExpectNoBusNumbersLeft (S, "chain");
}

}  // namespace
}  // namespace PreMemTest
