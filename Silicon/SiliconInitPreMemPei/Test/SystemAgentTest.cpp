/** @file
  The system-agent step through the module's policy notification on the
  LP laptop and the H desktop: the windows it places, the HOBs it
  publishes (byte by byte, on HOB space the core fills with a pattern),
  its progress codes by processor class, the MMIO size it chooses from
  what the devices decode, and the IGD subsystem id.
**/
#include "SaTestBed.h"

#include <gtest/gtest.h>

namespace PreMemTest {
namespace {

constexpr uint64_t  kPlatformInfoEdram = 1ULL << 57;

TEST (SystemAgentStep, PlacesTheWindowsAtThePolicyBases)
{
  for (bool Edram : { false, true }) {
    SaBed  S;
    S.SaMisc.MchBar   = 0xFEB00000;
    S.SaMisc.DmiBar   = 0xFEB08000;
    S.SaMisc.EpBar    = 0xFEB09000;
    S.SaMisc.GdxcBar  = 0xFEB0A000;
    S.SaMisc.EdramBar = 0xFEB10000;
    uint64_t  Info = S.B.Machine.PeekMsr (0, 0xCE);
    S.B.Machine.PokeMsr (0, 0xCE, Edram ? (Info | kPlatformInfoEdram) : (Info & ~kPlatformInfoEdram));
    ASSERT_TRUE (S.Boot ());

    EXPECT_EQ (S.Host.MchBarBase (), 0xFEB00000u) << Edram;
    EXPECT_EQ (S.Host.DmiBarBase (), 0xFEB08000u) << Edram;
    EXPECT_EQ (S.Host.EpBarBase (), 0xFEB09000u) << Edram;
    EXPECT_EQ (S.Host.GdxcBarBase (), 0xFEB0A000u) << Edram;
    EXPECT_EQ (S.Host.EdramBarBase (), Edram ? 0xFEB10000u : 0u) << Edram;
    EXPECT_EQ (S.HostBridge ()->Get32 (0x4C), 0u);
    EXPECT_EQ (S.HostBridge ()->Get32 (0x6C), 0u);
    EXPECT_EQ (S.HostBridge ()->Get32 (0x44), 0u);

    // The DMI pre-settings went through the DMIBAR window just placed.
    EXPECT_EQ (S.Host.DmiBar ().Get32 (0xD64), 0x02070200u);
    EXPECT_EQ (S.Host.DmiBar ().Get32 (0xD68), 0x02070200u);
    EXPECT_EQ (S.Host.MchBar ().Get32 (0x6008) & 0x800000F8u, 0x800000F8u);
    EXPECT_EQ (S.Host.MchBar ().Get32 (0x701C) & 0x00400000u, 0x00400000u);
  }
}

TEST (SystemAgentStep, ProgressCodesByProcessorClass)
{
  const std::vector<uint32_t>  Desktop = { 0x00, 0x06, 0x08, 0x0A, 0x10, 0x1F, 0x20, 0x30, 0x40, 0x42, 0x44, 0x50, 0x52, 0x7F };
  const std::vector<uint32_t>  Mobile  = { 0x00, 0x06, 0x08, 0x0A, 0x1F, 0x20, 0x3F, 0x40, 0x42, 0x44, 0x50, 0x52, 0x7F };
  const std::vector<uint32_t>  Other   = { 0x00, 0x06, 0x08, 0x0A, 0x1F, 0x20, 0x40, 0x42, 0x44, 0x50, 0x52, 0x7F };
  struct Case { const char *Name; SaBedOptions Options; const std::vector<uint32_t> *Codes; } Cases[] = {
    { "desktop", { true }, &Desktop },
    { "U class", { false, kUClassLaptop }, &Mobile },
    { "Y class", { false, kYClassLaptop }, &Mobile },
    { "other class", { false, kOtherLaptop }, &Other },
  };
  for (const auto &C : Cases) {
    SaBed  S (C.Options);
    ASSERT_TRUE (S.Boot ()) << C.Name;
    EXPECT_EQ (S.SaPostCodes (), *C.Codes) << C.Name;
  }
}

TEST (SystemAgentStep, WithoutItsPolicyBlocksTouchesNoWindow)
{
  SaBed  S;
  ASSERT_FALSE (S.B.RunEntry ().Escaped);
  S.B.InstallPreMemPolicy ();        // a table with only SA_MISC_EARLY_BLOCK
  EXPECT_EQ (S.Host.DmiBarBase (), 0u);
  EXPECT_EQ (S.Hob<HOST_BRIDGE_DATA_HOB> (gHostBridgeDataHobGuid), nullptr);
}

//
// The HOBs byte by byte: the core fills new HOB data with 0xCC, so every
// byte the step forgot to clear shows.
//
TEST (SystemAgentHobs, SettingsDataAndPegLinkHobsFieldByField)
{
  SaBed  S;
  S.SaMisc.HostBridgeSetting = 0x00400000;
  S.SaMisc.DisplayMode       = 3;
  S.SaMisc.Reserved48        = 0x1234;
  S.SaMisc.Reserved4A        = 0x5678;
  S.Cpu.Options              = 0x1 | 0x4;          // PRMRR region, TXT
  S.Cpu.Reserved20           = 0x1C00;
  uint32_t  TxtSize          = 0x03000000;          // 48 MB
  std::memcpy (S.CpuTxt.Config24, &TxtSize, 4);

  // Switchable graphics: slot k's source record at 0x1C + 0x18 k holds
  // bytes 0x10 (k + 1) + i; kinds 0, 1, 2 for slots 0, 1, 2.
  auto  *Sg = reinterpret_cast<uint8_t *> (&S.Switchable);
  for (unsigned k = 0; k < 3; k++) {
    for (unsigned i = 0; i < 0x14; i++) {
      Sg[0x1C + 0x18 * k + i] = (uint8_t)(0x10 * (k + 1) + i);
    }
    Sg[0x1C + 0x18 * k + 0x14] = (uint8_t)k;
    Sg[0x66 + k]               = (uint8_t)(0xA0 + k);
  }
  Sg[0x64] = 0x5A;
  Sg[0x65] = 0xA5;
  ASSERT_TRUE (S.Boot ());

  auto  *Settings = S.Hob<HOST_BRIDGE_SETTINGS_HOB> (gHostBridgeSettingsHobGuid);
  auto  *Data     = S.Hob<HOST_BRIDGE_DATA_HOB> (gHostBridgeDataHobGuid);
  auto  *PegLink  = S.Hob<PEG_LINK_HOB> (gPegLinkHobGuid);
  ASSERT_NE (Settings, nullptr);
  ASSERT_NE (Data, nullptr);
  ASSERT_NE (PegLink, nullptr);

  EXPECT_EQ (Settings->Header.Header.HobLength, 0x20);
  EXPECT_EQ (Settings->MiscSetting, 0x00400000u);
  EXPECT_EQ (Settings->PegRecoveryRan, 0);
  EXPECT_EQ (Settings->LegacyOnlyDisplayRom, 0);
  EXPECT_EQ (Settings->Reserved[0], 0);
  EXPECT_EQ (Settings->Reserved[1], 0);

  // Expected data HOB bytes from +0x18.
  std::vector<uint8_t>  Want (0x7E - 0x18, 0);
  auto  Put8  = [&] (size_t At, uint8_t V) { Want[At - 0x18] = V; };
  auto  Put16 = [&] (size_t At, uint16_t V) { Put8 (At, (uint8_t)V); Put8 (At + 1, (uint8_t)(V >> 8)); };
  auto  Put32 = [&] (size_t At, uint32_t V) { Put16 (At, (uint16_t)V); Put16 (At + 2, (uint16_t)(V >> 16)); };
  Put8 (0x18, 1);
  Put8 (0x19, 0x30);
  Put8 (0x20, 2);
  Put8 (0x21, 8);
  Put32 (0x29, 3);
  Put8 (0x2D, 0x5A);
  Put8 (0x2E, 0xA5);
  for (unsigned k = 0; k < 3; k++) {
    size_t   G    = 0x2F + 17 * k;
    uint8_t  Base = (uint8_t)(0x10 * (k + 1));
    Put8 (G, (uint8_t)k);
    if (k != 0) {
      Put8 (G + 1, Base);
      Put8 (G + 6, Base + 1);
      Put8 (G + 7, Base + 8);
      Put8 (G + 0xC, Base + 9);
      Put8 (0x66 + k, (uint8_t)(0xA0 + k));
    }
    if (k == 1) {
      auto  Dword = [&] (unsigned i) {
        return (uint32_t)(Base + i) | ((uint32_t)(Base + i + 1) << 8) | ((uint32_t)(Base + i + 2) << 16) |
               ((uint32_t)(Base + i + 3) << 24);
      };
      Put32 (G + 2, Dword (4));
      Put32 (G + 8, Dword (0xC));
      Put32 (G + 0xD, Dword (0x10));
    }
  }
  Put16 (0x62, 0x1234);
  Put16 (0x64, 0x5678);
  EXPECT_EQ (Data->Header.Header.HobLength, 0x80);   // 0x7E rounded up by the core
  auto  *Bytes = reinterpret_cast<const uint8_t *> (Data);
  for (size_t At = 0x18; At < 0x7E; At++) {
    EXPECT_EQ (Bytes[At], Want[At - 0x18]) << "data HOB +0x" << std::hex << At;
  }

  auto  *PegBytes = reinterpret_cast<const uint8_t *> (PegLink);
  EXPECT_EQ (PegLink->Header.Header.HobLength, 0x38);
  for (size_t At = 0x18; At < 0x38; At++) {
    EXPECT_EQ (PegBytes[At], 0) << "PEG link HOB +0x" << std::hex << At;
  }

  // Created in this order, each next to the one before; the HOB after
  // the data HOB is whole.
  EXPECT_EQ (reinterpret_cast<uint8_t *> (Settings) + 0x20, reinterpret_cast<uint8_t *> (PegLink));
  EXPECT_EQ (reinterpret_cast<uint8_t *> (PegLink) + 0x38, reinterpret_cast<uint8_t *> (Data));
  auto  *After = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (reinterpret_cast<uint8_t *> (Data) + 0x80);
  EXPECT_NE (After->HobType, 0xCCCC);
  EXPECT_NE (After->HobLength, 0xCCCC);
}

TEST (SystemAgentHobs, AHobTheCoreCannotCreateIsLeftOutAndTheOthersAreFilled)
{
  // Where the settings HOB falls among the HOBs the notification creates.
  size_t  Before = 0, Settings = 0;
  {
    SaBed  S;
    S.BeforePolicy = [&] { Before = S.AllHobs ().size (); };
    ASSERT_TRUE (S.Boot ());
    auto  All = S.AllHobs ();
    auto  *H  = S.Hob<EFI_HOB_GENERIC_HEADER> (gHostBridgeSettingsHobGuid);
    for (size_t i = 0; i < All.size (); i++) {
      Settings = (All[i] == H) ? i : Settings;
    }
    ASSERT_GT (Settings, Before);
  }
  const EFI_GUID  *Order[] = { &gHostBridgeSettingsHobGuid, &gPegLinkHobGuid, &gHostBridgeDataHobGuid };
  for (unsigned Failed = 0; Failed < 3; Failed++) {
    SaBed  S;
    S.SaMisc.HostBridgeSetting = 0x00400000;
    S.SaMisc.DisplayMode       = 3;
    S.BeforePolicy = [&] { S.B.Bed.Core.FailNthCreateHob ((unsigned)(Settings - Before + 1 + Failed)); };
    ASSERT_TRUE (S.Boot ()) << Failed;
    EXPECT_EQ (S.SaPostCodes ().back (), 0x7Fu) << Failed;
    for (unsigned i = 0; i < 3; i++) {
      EXPECT_EQ (S.Hob<EFI_HOB_GENERIC_HEADER> (*Order[i]) != nullptr, i != Failed) << Failed << " " << i;
    }
    if (auto *Data = S.Hob<HOST_BRIDGE_DATA_HOB> (gHostBridgeDataHobGuid)) {
      EXPECT_EQ ((UINT32)Data->DisplayMode, 3u) << Failed;
    }
    if (auto *Set = S.Hob<HOST_BRIDGE_SETTINGS_HOB> (gHostBridgeSettingsHobGuid)) {
      EXPECT_EQ (Set->MiscSetting, 0x00400000u) << Failed;
    }
  }
}

TEST (SystemAgentHobs, ReservedRegionSizes)
{
  struct Case { uint32_t Options; uint16_t Code; uint32_t TxtSize; uint8_t Txt; uint8_t Prmrr; } Cases[] = {
    { 0x1, 0x1C00, 0x03000000, 0, 8 },        // the default code
    { 0x1, 0x1E00, 0, 0, 10 },                // 9 made even
    { 0x1, 0x1DFF, 0, 0, 8 },                 // below the half: one more MB
    { 0x9, 0x1C00, 0, 0, 0 },                 // bit 3: no region
    { 0x0, 0x1C00, 0, 0, 0 },
    { 0x4, 0x1C00, 0x00A00000, 10, 0 },       // TXT: the size in MB
  };
  for (const auto &C : Cases) {
    SaBed  S;
    S.Cpu.Options    = C.Options;
    S.Cpu.Reserved20 = C.Code;
    std::memcpy (S.CpuTxt.Config24, &C.TxtSize, 4);
    ASSERT_TRUE (S.Boot ());
    auto  *Data = S.Hob<HOST_BRIDGE_DATA_HOB> (gHostBridgeDataHobGuid);
    ASSERT_NE (Data, nullptr);
    EXPECT_EQ (Data->Reserved[0].Kind, 1);
    EXPECT_EQ (Data->Reserved[0].SizeMb, C.Txt) << std::hex << C.Options << " " << C.Code;
    EXPECT_EQ (Data->Reserved[1].Kind, 2);
    EXPECT_EQ (Data->Reserved[1].SizeMb, C.Prmrr) << std::hex << C.Options << " " << C.Code;
  }
}

TEST (SystemAgentStep, IgdSubsystemIdOnlyWhenThePolicyGivesOne)
{
  for (uint16_t Id : { (uint16_t)0, (uint16_t)0x2212 }) {
    SaBed  S;
    S.Gfx.Function ()->Set16 (0x2E, 0x0001);
    S.SaMisc.IgdSubsystemId = Id;
    ASSERT_TRUE (S.Boot ());
    EXPECT_EQ (S.Gfx.Function ()->Get16 (0x2E), (uint16_t)(0x0001 | Id));
  }
}

//
// The MMIO size below 4 GB, chosen from what the devices decode: the IGD
// turned off (internal graphics 0) so only the fixture's BARs count.
//
TEST (SystemAgentMmio, SizeChosenFromTheDecodedMmio)
{
  using emu::BarKind;
  struct Case {
    const char                                  *Name;
    std::vector<emu::PciTopology::BarSpec>       Bars;
    uint16_t                                    Policy, Adjustment, Chosen;
  } Cases[] = {
    { "nothing decoded", {}, 0, 0, 0x600 },
    { "exactly 256 MB", { { BarKind::Mem32, 256u << 20 } }, 0, 0, 0x700 },
    { "just below 256 MB", { { BarKind::Mem32, 128u << 20 }, { BarKind::Mem32, 64u << 20 }, { BarKind::Mem32, 32u << 20 },
                             { BarKind::Mem32, 16u << 20 }, { BarKind::Mem32, 8u << 20 }, { BarKind::Mem32, 4u << 20 } },
      0, 0, 0x600 },
    { "512 MB", { { BarKind::Mem64, 512u << 20 } }, 0, 0, 0x800 },
    { "768 MB", { { BarKind::Mem64, 512u << 20 }, { BarKind::Mem64, 256u << 20 } }, 0, 0, 0x900 },
    { "1 GB", { { BarKind::Mem64, 1u << 30 } }, 0, 0, 0xA00 },
    { "1 GB, adjustment 0x500 kept", { { BarKind::Mem64, 1u << 30 } }, 0, 0x500, 0xF00 },
    { "1 GB, adjustment 0x501 too large", { { BarKind::Mem64, 1u << 30 } }, 0, 0x501, 0x400 },
    { "adjustment wrapping to 0", {}, 0, 0xFA00, 0x400 },
    { "policy size kept", { { BarKind::Mem64, 1u << 30 } }, 0x300, 0x100, 0x300 },
    { "two 2 GB BARs", { { BarKind::Mem64, 2ULL << 30 }, { BarKind::Mem64, 2ULL << 30 } }, 0, 0, 0xA00 },
  };
  for (const auto &C : Cases) {
    SaBed  S;
    S.Graphics.Options        = 0x6033 & ~0x18u;     // internal graphics off
    S.SaMisc.MmioSize         = C.Policy;
    S.SaMisc.MmioSizeAdjustment = C.Adjustment;
    if (!C.Bars.empty ()) {
      S.Topology.AddEndpoint (S.RootPort (0), 0, 0, 0x020000, C.Bars);
    }
    ASSERT_TRUE (S.Boot ()) << C.Name;
    EXPECT_EQ (S.InstalledSaMisc ()->MmioSize, C.Chosen) << C.Name;
  }
}

TEST (SystemAgentMmio, DetectionDisabledCountsOnlyTheIgd)
{
  for (bool Disabled : { false, true }) {
    SaBed  S;
    S.SaMisc.Reserved4C = (Disabled ? 0x1u : 0u) | 0x8u;     // option ROM check on
    auto  &Vga = S.Topology.AddEndpoint (S.RootPort (0), 0, 0, 0x030000, { { emu::BarKind::Mem64, 1u << 30 } });
    S.Topology.AttachRom (Vga, emu::BuildOptionRom ({ { emu::RomImage::PcAt, 0, 4, true } }));
    ASSERT_TRUE (S.Boot ());
    // The IGD decodes 16 MB + 256 MB: 0x700 alone, 0xA00 with the 1 GB display.
    EXPECT_EQ (S.InstalledSaMisc ()->MmioSize, Disabled ? 0x700 : 0xA00) << Disabled;
    auto  *Settings = S.Hob<HOST_BRIDGE_SETTINGS_HOB> (gHostBridgeSettingsHobGuid);
    ASSERT_NE (Settings, nullptr);
    EXPECT_EQ (Settings->LegacyOnlyDisplayRom, Disabled ? 0 : 1) << Disabled;
    // A display behind the PCH with primary display 3: the IGD is disabled
    // only when detection saw it.
    EXPECT_EQ ((S.HostBridge ()->Get32 (0x54) & 0x10) != 0, Disabled) << Disabled;
  }
}

}  // namespace
}  // namespace PreMemTest
