/** @file
  The setup-driven PCH, ME and CPU updaters through the module's entry
  point: which updaters the policy flag runs, the PCH setup snapshot with
  the board's overrides, HSIO tuning from the board's tables over PCH
  generation, stepping and the root ports' lane configurations, the ME
  bits, and the CPU blocks with the SGX and PRMRR decision and the CPU
  setup hooks.
**/
#include "PolicyTestBed.h"

#include <FirmwareVolumeBuilder.h>
#include <Guid/MemoryPlatformBlock.h>
#include <Ppi/PostMemoryPolicy.h>

#include <algorithm>

namespace PolicyTest {
namespace {

const EFI_GUID  kEpcswGuid      = { 0xD69A279B, 0x58EB, 0x45D1, { 0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51 } };
const EFI_GUID  kBiosAcmFile    = { 0x2D27C618, 0x7DCD, 0x41F5, { 0xBB, 0x10, 0x21, 0x16, 0x6B, 0xE7, 0xE1, 0x43 } };
const EFI_GUID  kSinitFile      = { 0xD1E59F50, 0xE8C3, 0x4545, { 0xBF, 0x61, 0x11, 0xF0, 0x02, 0x23, 0x3C, 0x97 } };
// Identifies the block looked for in the post-memory table of the last test.
const EFI_GUID  kSaMiscBlock    = { 0x01DEF8E6, 0xE998, 0x4E27, { 0x89, 0x98, 0x9C, 0xFA, 0xB2, 0x92, 0xBC, 0x50 } };

// Every byte other than 0x34 stays zero, so a test that needs another option has to set it itself.
SetupWriter Flag (uint8_t Value)
{
  SetupWriter  Setup;
  Setup.Set (0x34, Value);
  return Setup;
}

// Writes the low half first: 0x02000000 gives 00 00 at Offset and 00 02 at Offset + 2.
void Store32 (SetupWriter &W, size_t Offset, uint32_t Value)
{
  W.Set16 (Offset, (uint16_t)Value).Set16 (Offset + 2, (uint16_t)(Value >> 16));
}

// Judges the last recorded reset only, and gives false when there was none.
bool ResetCold (PolicyBed &P)
{
  const auto  &Resets = P.Core.Resets ();
  return !Resets.empty () && Resets.back ().Service == "ResetSystem2" && Resets.back ().Type == EfiResetCold;
}

// Each variable holds a setting whose result differs from what the field shows when its updater is
// skipped, so the four columns reveal who ran. Without "Setup" all four take effect. Flag 1
// applies "MeSetup" and "CpuSetup" but leaves the "PchSetup" and "SaSetup" bits at 1, and flag 0
// applies none of them.
TEST (SetupPolicy, PolicyFlagDecidesWhichUpdatersRun)
{
  struct Case {
    const char  *Name;
    int         SetupFlag;       // -1: no "Setup"
    uint32_t    Smbus1C, GraphicsBit13, Me1C, Cpu24;
  };
  const Case  Cases[] = {
    // "MeSetup" 0x6E1 = 0xDA gives bits 1-8 = 0x1B4 (its top bit is bit 8).
    { "Setup missing: every updater (flag 2)", -1, 0x1, 0, 0xBB4,   0x20 },
    { "flag 0: defaults and the fixed steps",  0,  0x9, 1, 0x18401, 0x9 },
    { "flag 1: all but the flag-2 updaters",   1,  0x9, 1, 0xBB4,   0x20 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    if (C.SetupFlag >= 0) {
      P.StoreSetup (u"Setup", gSetupVariableGuid, Flag ((uint8_t)C.SetupFlag));
    }
    P.StoreSetup (u"PchSetup", gPchSetupVariableGuid, SetupWriter ().Set (0xEF4, 0));        // SPD writes allowed
    P.StoreSetup (u"SaSetup", gSaSetupVariableGuid, SetupWriter ().Set (0x74C, 0));
    P.StoreSetup (u"MeSetup", gMeSetupVariableGuid,
                  SetupWriter ().Set (0x6E0, 0).Set (0x6E1, 0xDA).Set (0x6E2, 1).Set (0x6E4, 1).Set (0x6E9, 2));
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupWriter ().Set (0x5F8, 1));
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Field (gPchSmbusEarlyBlockGuid, 0x1C), C.Smbus1C);
    EXPECT_EQ ((P.Field (gGraphicsEarlyBlockGuid, 0x1C) >> 13) & 1, C.GraphicsBit13);   // "SaSetup" 0x74C
    EXPECT_EQ (P.Field (gMeEarlyBlockGuid, 0x1C), C.Me1C);
    EXPECT_EQ (P.Field (gCpuEarlyBlockGuid, 0x24), C.Cpu24);
    EXPECT_EQ (P.Field (gGraphicsEarlyBlockGuid, 0x20), 0xFC000000u);     // board data, whatever the flag
  }
}

// Port bits start from all ones. Byte 0x9A3 + 5 clears port 5, and ports 0 and 2 are cleared
// although their own bytes are 1, through the zeros at 0x1213 and 0x1132. That gives 0xFDA on LP.
// Port 8 follows 0x12AB unless 0x926 is 0xFF, which clears it too and leaves 0xEDA. On H, bits
// 12-23 are added unchanged, giving 0xFFFEDA.
TEST (SetupPolicy, PchSnapshotDefaultsAndBoardOverrides)
{
  struct Case {
    const char  *Name;
    bool        Lp;
    bool        WithSetup;
    uint8_t     Option926;
    uint32_t    RootPorts;
    uint32_t    Wdt;
    uint8_t     HsioSelector;
  };
  const Case  Cases[] = {
    { "LP, Setup missing: every port, watchdog kept", true,  false, 0,    0xFFF,    0, 0xFF },
    { "H, Setup missing",                             false, false, 0,    0xFFFFFF, 0, 0xFF },
    { "LP, port 8 off while 0x926 is 0xFF",           true,  true,  0xFF, 0xEDA,    1, 3 },
    { "LP, port 8 from 0x12AB",                       true,  true,  0,    0xFDA,    1, 3 },
    { "H, ports 12-23 straight from Setup",           false, true,  0xFF, 0xFFFEDA, 1, 3 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P (C.Lp);
    if (C.WithSetup) {
      SetupWriter  Setup = Flag (1);
      // All 24 bytes are written on both boards; the LP result still has only 12 port bits.
      for (unsigned Port = 0; Port < 24; Port++) {
        Setup.Set (0x9A3 + Port, 1);
      }
      Setup.Set (0x9A3 + 5, 0).Set (0x1213, 0).Set (0x1132, 0).Set (0x12AB, 1).Set (0x926, C.Option926);
      // The 3 at 0x902 is the selector expected at 0xDC, which reads 0xFF when "Setup" is missing.
      Setup.Set (0x903, 0).Set (0x902, 3);
      P.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Field (gPchPcieRpEarlyBlockGuid, 0x1C), C.RootPorts);
    EXPECT_EQ (P.Field (gPchWdtEarlyBlockGuid, 0x1C), C.Wdt);
    EXPECT_EQ (P.Field (gPchHsioPcieEarlyBlockGuid, 0xDC, 1), C.HsioSelector);
    EXPECT_EQ (P.Field (gMeEarlyBlockGuid, 0x1C), 0x18401u);            // no "MeSetup": defaults
  }
}

HsioEntry Entry (uint8_t Lane, uint8_t Kind, uint16_t Register, uint32_t Value, uint32_t Mask, uint16_t Selector)
{
  return { Lane, Kind, Register, Value, Mask, Selector, { 0, 0 } };
}

// The LPC device ID and revision decide which of the four primary tables is used. All four hold an
// entry for the same lane and register, so the value that arrives names the table. With an unknown
// stepping even a matching entry must leave the field 0.
TEST (SetupPolicy, HsioTuningTableSetByGenerationAndStepping)
{
  struct Case {
    const char  *Name;
    bool        Lp;
    uint16_t    LpcId;
    uint8_t     Revision;
    int         Set;             // the set the PCH selects (-1: none)
  };
  const Case  Cases[] = {
    { "LP stepping 0x26: set D",          true,  0x9D58, 0x21, 3 },
    { "LP stepping 0x23: set C",          true,  0x9D58, 0x10, 2 },
    { "LP unknown stepping: no tables",   true,  0x9D58, 0x30, -1 },
    { "H generation 1 stepping 1: set A", false, 0xA2C0, 0x10, 0 },
    { "H generation 2 (0x40): set B",     false, 0xA2C5, 0x00, 1 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    auto  D = C.Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ();
    // The IDs have to be in the description before the bed is built, because the constructor makes
    // the machine from it.
    D.LpcDeviceId = C.LpcId;
    D.LpcRevision = C.Revision;
    PolicyBed  P (C.Lp, &D);
    // The lane that carries SATA port 0, which differs between LP and H.
    uint8_t    SataLane = C.Lp ? 10 : 18;
    // Filled after the bed is built, since its constructor resets the tables, and before the run,
    // when BoardMemoryData takes their addresses.
    for (int Set = 0; Set < 4; Set++) {
      // The selected set's value 0x2A, a decoy 0x3F in the others.
      BoardHsioTables ().Primary[Set] = { Entry (SataLane, 2, 0x150, Set == C.Set ? 0x2A000000 : 0x3F000000, 0, 0) };
    }
    P.StoreSetup (u"Setup", gSetupVariableGuid, Flag (1));
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    // Bit 14 marks the field as set and the value starts at bit 15: 0x2A gives 0x150000 + 0x4000 =
    // 0x154000.
    EXPECT_EQ (P.Field (gPchHsioLaneEarlyBlockGuid, 0x1C), C.Set >= 0 ? (0x4000u | (0x2Au << 15)) : 0u);
  }
}

// The same entries are expected to give the same fields from either table, since the secondary one
// is used when no primary entry matches. A lane entry applies only if its selector equals the one
// chosen in "Setup", and bits set in its mask are left out.
TEST (SetupPolicy, HsioTuningEncodingsLaneConfigurationsAndSecondaryTable)
{
  for (bool PrimaryMatches : { true, false }) {
    SCOPED_TRACE (PrimaryMatches ? "primary table" : "secondary table (no primary entry matches)");
    PolicyBed  P;                                        // LP, stepping 0x26: set D
    // In the first entry, 0x6A000000 without mask bit 30 is 0x2A000000, so bits 24-29 give 0x2A.
    // In the second, bits 8-13 of 0x00331500 give 0x15, while the masked bits 16-21 leave the
    // field at 0x2C zero.
    std::vector<HsioEntry>  Table = {
      Entry (10, 2, 0x150, 0x6A000000, 0x40000000, 0),  // SATA port 0: bits 24-29 of value AND NOT mask
      Entry (11, 2, 0xA0, 0x00331500, 0x003F0000, 2),   // SATA port 1: bits 8-13 only (16-21 masked)
      Entry (11, 2, 0xA0, 0x00770900, 0, 1),            // selector 1: not port 1's
      Entry (4, 0, 0x164, 0x2Bu << 15, 0, 5),           // root port 0
      Entry (5, 0, 0x164, 0x11u << 15, 0, 5),           // port 1 takes port 0's selector (x4 link)
      Entry (8, 0, 0x164, 0x22u << 15, 0, 7),           // port 4, own selector
      Entry (9, 0, 0x164, 0x33u << 15, 0, 7),           // port 5 keeps its own (four x1 links)
      Entry (12, 0, 0x164, 0x0Fu << 15, 0x100000, 0),   // port 8: mask bit 20 set, counted but not applied
    };
    // With a primary match, the secondary entry for lane 10 is a decoy whose 0x3F must not show
    // up. In the other run the primary table keeps the bed's placeholder, whose lane matches
    // nothing.
    if (PrimaryMatches) {
      BoardHsioTables ().Primary[3]   = Table;
      BoardHsioTables ().Secondary[3] = { Entry (10, 2, 0x150, 0x3F000000, 0, 0) };
    } else {
      BoardHsioTables ().Secondary[3] = Table;
    }
    SetupWriter  Setup = Flag (1);
    // Selects 2 for SATA port 1, and 5, 9 and 7 for root ports 0, 1 and 4. Port 5 is left at 0, so
    // the entry with selector 7 passes it by.
    Setup.Set (0x957 + 1, 2).Set (0xBCB + 0, 5).Set (0xBCB + 1, 9).Set (0xBCB + 4, 7);
    P.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
    // Lane configuration 3 joins ports 0-3 into one link, so port 1's own choice of 9 gives way to
    // port 0's 5. Configuration 0 keeps ports 4-7 separate.
    P.RootPorts.SetLaneConfig (0, 3);
    P.RootPorts.SetLaneConfig (4, 0);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Field (gPchHsioLaneEarlyBlockGuid, 0x1C), 0x4000u | (0x2Au << 15));
    EXPECT_EQ (P.Field (gPchHsioLaneEarlyBlockGuid, 0x28), (1u << 21) | (0x15u << 22));
    EXPECT_EQ (P.Field (gPchHsioLaneEarlyBlockGuid, 0x2C), 0u);
    // Root ports are 8 bytes apart, with bit 0 as the enable and the value from bit 1: 0x2B gives
    // 0x57.
    EXPECT_EQ (P.Field (gPchHsioPcieEarlyBlockGuid, 0x1C + 8 * 0), 1u | (0x2Bu << 1));
    EXPECT_EQ (P.Field (gPchHsioPcieEarlyBlockGuid, 0x1C + 8 * 1), 1u | (0x11u << 1));
    EXPECT_EQ (P.Field (gPchHsioPcieEarlyBlockGuid, 0x1C + 8 * 4), 1u | (0x22u << 1));
    EXPECT_EQ (P.Field (gPchHsioPcieEarlyBlockGuid, 0x1C + 8 * 5), 0u);
    EXPECT_EQ (P.Field (gPchHsioPcieEarlyBlockGuid, 0x1C + 8 * 8), 0u);
  }
}

// The setup bytes are identical in all cases. The expected values differ only in bit 3, 0xA9
// against 0xA1, which is set for a full configuration and clear in recovery and flash update.
TEST (CpuPolicy, OptionsFromCpuSetupAndFlashGuardByBootMode)
{
  struct Case {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    uint32_t       Cpu24;
  };
  const Case  Cases[] = {
    { "full configuration", BOOT_WITH_FULL_CONFIGURATION, 0xA9 },
    { "recovery",           BOOT_IN_RECOVERY_MODE,        0xA1 },
    { "flash update",       0x12,                         0xA1 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed                P;
    emu::FlashUpdateStandIn  FlashUpdate;
    if (C.Mode == BOOT_IN_RECOVERY_MODE) {
      P.Core.SetBootMode (BOOT_IN_RECOVERY_MODE);
    } else if (C.Mode == 0x12) {
      FlashUpdate.Install (P.Core);
    }
    SetupWriter  Cpu;
    Cpu.Set (0x5DA, 1).Set (0x101C, 1).Set (0x5C2, 1).Set (0x5F8, 1);
    Cpu.Set (0x4F0, 1).Set (0x4F7, 2).Set (0x4F1, 3).Set (0x5F9, 1).Set (0x4F3, 1).Set (0x5B8, 1).Set (0x4EE, 1);
    Cpu.Set (0x6BD, 1).Set (0x4EC, 0x1F);
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, Cpu);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.BootMode (), C.Mode);
    EXPECT_EQ (P.Field (gCpuEarlyBlockGuid, 0x24), C.Cpu24);
    // The 3 stored at 0x4F1 sits in bits 4-6 of this value.
    EXPECT_EQ (P.Field (gCpuPowerMgmtEarlyBlockGuid, 0x1C), 0x1ABBu);
    EXPECT_EQ (P.Field (gCpuPowerMgmtEarlyBlockGuid, 0x20, 1), 0x1Fu);
  }
}

// The first case sets the override but not the enable, so the voltage fields must stay 0. When
// enabled, the override byte picks one voltage: 0x1234 goes to 0x22 or 0x456 goes to 0x24, and the
// other field stays 0. Bit 2 at 0x1C records the choice, which is the difference between 0x106B51
// and 0x106B55.
TEST (CpuPolicy, OverclockingFields)
{
  struct Case {
    const char  *Name;
    uint8_t     Enable, Override;
    uint32_t    Oc1C;
    uint16_t    Oc20, Oc22, Oc24, Oc26;
    uint32_t    Oc28, Oc2C;
  };
  const Case  Cases[] = {
    { "off: voltage fields keep their defaults", 0, 1, 0x100000, 0,    0,      0,     0,      0,      0 },
    { "on, adaptive voltage, negative offset",   1, 0, 0x106B51, 0x33, 0,      0x456, 0xFFE0, 0x0807, 0x103081 },
    { "on, voltage override",                    1, 1, 0x106B55, 0x33, 0x1234, 0,     0xFFE0, 0x0807, 0x103081 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed    P;
    SetupWriter  Cpu;
    Cpu.Set (0x696, C.Enable).Set (0x699, C.Override).Set16 (0x69A, 0x1234).Set16 (0x69F, 0x456);
    // Byte 0x69E makes the offset negative, so 0x20 is expected as 0x10000 - 0x20 = 0xFFE0.
    Cpu.Set16 (0x69C, 0x20).Set (0x69E, 1).Set (0x698, 0x33).Set (0x6CA, 0x2A);
    // The 7 and 8 at the end of this line become the low and high byte of 0x0807.
    Cpu.Set (0x6CB, 1).Set (0x6CC, 2).Set (0x6CD, 3).Set (0x6CE, 4).Set (0x6A2, 7).Set (0x6B0, 8);
    Cpu.Set (0x6C8, 1).Set (0x6A1, 0x15).Set (0x6BA, 1);
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, Cpu);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x1C), C.Oc1C);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x20, 2), C.Oc20);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x22, 2), C.Oc22);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x24, 2), C.Oc24);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x26, 2), C.Oc26);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x28, 2), C.Oc28);
    EXPECT_EQ (P.Field (gCpuOverclockingEarlyBlockGuid, 0x2C), C.Oc2C);
  }
}

// Bit 0 of MSR 0x3A locks it and bit 18 enables SGX, so 0x40001 is locked with SGX on and 1 is
// locked with SGX off. A locked register can't be rewritten before a reset, so a setting that
// contradicts it ends in a cold reset. In software mode the size comes from "EPCSW", raised to a
// supported one (48 MB becomes 64 MB); without that variable the choice in "CpuSetup" is used. In
// mode 1 an unsupported 16 MB becomes 128 MB.
TEST (CpuPolicy, SgxAndPrmrrChoices)
{
  constexpr uint32_t  MB = 1u << 20;
  struct Case {
    const char  *Name;
    uint8_t     Mode;            // "CpuSetup" 0x5DC
    uint64_t    FeatureControl;  // MSR 0x3A
    // 64 bits wide, so that -1 stays distinct from a request such as 0x90000000.
    int64_t     Epcsw;           // -1: no variable
    uint32_t    Choice;          // "CpuSetup" 0x5DF
    bool        S3;
    bool        Reset;
    uint32_t    Prmrr;
    bool        Sgx;
  };
  const Case  Cases[] = {
    { "software, 48 MB asked: 64 MB",                   2, 0,       48 * MB,    0,       false, false, 64 * MB, true },
    { "software, above 2 GB asked: nothing supported",  2, 0,       0x90000000, 0,       false, false, 0,       false },
    { "software, 48 MB but S3 resume: not taken",       2, 0,       48 * MB,    0,       true,  false, 0,       false },
    { "software, no request: the choice stands",        2, 1,       -1,         32 * MB, false, false, 32 * MB, true },
    { "software, 48 MB, locked with too small an EPC",  2, 0x40001, 48 * MB,    32 * MB, false, true,  0,       false },
    { "on while locked with SGX off",                   1, 1,       -1,         32 * MB, false, true,  0,       false },
    { "off while locked with SGX on",                   0, 0x40001, -1,         0,       false, true,  0,       false },
    { "on, locked with SGX on",                         1, 0x40001, -1,         32 * MB, false, false, 32 * MB, true },
    { "on, a size the processor does not support",      1, 0,       -1,         16 * MB, false, false, 128 * MB, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    auto  D = emu::MachineDescription::KabyLakeULaptop ();
    D.FeatureControl = C.FeatureControl;
    PolicyBed  P (true, &D);
    if (C.S3) {
      P.Acpi.SetSleepType (emu::PchAcpiIo::kSleepS3);
      P.Acpi.RaisePm1Status (emu::PchAcpiIo::kWake);
    }
    SetupWriter  Cpu;
    Cpu.Set (0x5DC, C.Mode);
    Store32 (Cpu, 0x5DF, C.Choice);
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, Cpu);
    if (C.Epcsw >= 0) {
      uint32_t  Size = (uint32_t)C.Epcsw;
      P.Core.SetVariable (u"EPCSW", kEpcswGuid, std::vector<uint8_t> ((uint8_t *)&Size, (uint8_t *)&Size + 4));
    }
    emu::RunResult  R = P.RunPolicy ();
    // A reset leaves the module without a return, so the test checks Escaped here in place of the
    // returned status.
    EXPECT_EQ (R.Escaped, C.Reset);
    EXPECT_EQ (ResetCold (P), C.Reset);
    if (C.Reset) {
      EXPECT_EQ (P.Policy (), nullptr);          // nothing after the reset
      continue;
    }
    EXPECT_EQ (P.Field (gCpuEarlyBlockGuid, 0x1C), C.Prmrr);
    EXPECT_EQ ((P.Field (gCpuEarlyBlockGuid, 0x24) >> 1) & 1, C.Sgx ? 1u : 0u);
  }
}

/// A firmware volume of Files at Address in the machine's flash; returns the data address of File.
uint32_t PlaceVolume (PolicyBed &P, uint32_t Address, const std::vector<EFI_GUID> &Files, const EFI_GUID &Wanted)
{
  fw::fv::VolumeBuilder  Builder;
  for (const auto &Name : Files) {
    Builder.AddFile (fw::fv::FreeformFile (Name, { fw::fv::RawSection (std::vector<uint8_t> (0x41, 0x5A)) }));
  }
  std::vector<uint8_t>  Image = Builder.Build ();
  std::vector<uint8_t>  &Flash = *P.Machine.RomImage ("flash");
  // The flash image ends at 4 GB, so its first byte sits at 4 GB minus its size. For a 16 MB image
  // that is 0xFF000000, and a volume at 0xFFD90000 goes to offset 0xD90000. The volume has to fit
  // in what is left of the image.
  std::copy (Image.begin (), Image.end (), Flash.begin () + (Address - (uint32_t)(0x100000000ULL - Flash.size ())));
  // A file header begins with the file's name GUID, so finding those 16 bytes finds the header.
  auto  At = std::search (Image.begin (), Image.end (), (const uint8_t *)&Wanted, (const uint8_t *)&Wanted + 16);
  // Skips the 0x18-byte file header to reach the data; a GUID that isn't in the volume gives 0.
  return At == Image.end () ? 0 : Address + (uint32_t)(At - Image.begin ()) + 0x18;
}

TEST (CpuSetupHooks, TrustedExecutionModulesAndChoices)
{
  // Placed ahead of the wanted file in the first volume, so taking the first file found would give
  // the wrong address.
  const EFI_GUID  Other = { 0x11111111, 0x2222, 0x3333, { 4, 4, 4, 4, 4, 4, 4, 4 } };
  for (bool Volumes : { true, false }) {
    SCOPED_TRACE (Volumes ? "both modules in flash" : "no volumes");
    PolicyBed  P;
    uint32_t   Acm   = Volumes ? PlaceVolume (P, 0xFFD90000, { Other, kBiosAcmFile }, kBiosAcmFile) : 0;
    uint32_t   Sinit = Volumes ? PlaceVolume (P, 0xFFE60000, { kSinitFile }, kSinitFile) : 0;
    SetupWriter  Setup = Flag (1);
    Setup.Set (0x5C0, 1).Set (0xF7F, 1).Set (0x6D9, 0).Set (0x5DC, 1).Set (0x131F, 1);
    P.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
    // This variable exists but is all zero, so the options checked below have to come from the
    // bytes written to "Setup".
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupWriter ());
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    // A failed placement would return 0, the same value expected without volumes, so the addresses
    // are checked before they are compared.
    if (Volumes) {
      ASSERT_NE (Acm, 0u);
      ASSERT_NE (Sinit, 0u);
    }
    // Joins the two halves of the 64-bit address; the high half has to be 0, since the module lies
    // below 4 GB.
    uint64_t  AcmAddress = (uint64_t)P.Field (gCpuTxtEarlyBlockGuid, 0x48) | ((uint64_t)P.Field (gCpuTxtEarlyBlockGuid, 0x4C) << 32);
    EXPECT_EQ (AcmAddress, Acm);
    EXPECT_EQ (P.Field (gCpuTxtEarlyBlockGuid, 0x40), Sinit);
    EXPECT_EQ (P.Field (gCpuEarlyBlockGuid, 0x20, 2), Volumes ? 0x4000u : 0x1C00u);
    EXPECT_EQ (P.Field (gCpuTxtEarlyBlockGuid, 0x24), 0x400000u);
    EXPECT_EQ (P.Field (gCpuEarlyBlockGuid, 0x24) & 0x4, 0x4u);
    EXPECT_EQ (P.Field (gCpuPowerMgmtEarlyBlockGuid, 0x1C) & (1u << 11), 1u << 11);
    EXPECT_EQ (P.Field (gCpuEarlyBlockGuid, 0x1C), 0x4000000u);       // PRMRR choice 1 from "Setup"
  }
}

// A core count is taken only when the topology leaf confirms that the package has that many.
// Asking for 6 of four cores, or having no leaf to check against, gives 0.
TEST (CpuSetupHooks, ActiveCoresWithinThePackage)
{
  struct Case {
    const char  *Name;
    uint8_t     Active;
    bool        TopologyLeaf;
    uint32_t    Field;
  };
  const Case  Cases[] = {
    { "3 of 4 cores", 3, true, 3 },
    { "6 on four cores", 6, true, 0 },
    { "no topology leaf", 3, false, 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    auto  D = emu::MachineDescription::KabyLakeHDesktop ();
    D.TopologyLeaf = C.TopologyLeaf;
    PolicyBed  P (false, &D);
    P.StoreSetup (u"Setup", gSetupVariableGuid, Flag (1).Set (0x4F1, C.Active));
    // Holds a different count at the same offset, so a field of 1 would mean that "Setup" had not
    // won.
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupWriter ().Set (0x4F1, 1));
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    // The count occupies three bits, 4 to 6.
    EXPECT_EQ ((P.Field (gCpuPowerMgmtEarlyBlockGuid, 0x1C) >> 4) & 7, C.Field);
  }
}

// Builds a table with one 0x20-byte block directly behind the header. The free-byte count stays 0,
// so the used part runs to the end of the image.
std::vector<uint8_t> PostMemoryTable (bool WithSaMisc)
{
  std::vector<uint8_t>  Image (POLICY_BLOCK_TABLE_HEADER_SIZE + 0x20, 0);
  auto  *Table = reinterpret_cast<POLICY_BLOCK_TABLE *> (Image.data ());
  Table->Header.Length = (UINT16)Image.size ();
  Table->BlockCount    = 1;
  auto  *Block = reinterpret_cast<POLICY_BLOCK_HEADER *> (Image.data () + POLICY_BLOCK_TABLE_HEADER_SIZE);
  Block->Length = 0x20;
  Block->Guid   = WithSaMisc ? kSaMiscBlock : EFI_GUID{ 0x12345678, 0, 0, { 0 } };
  // Bit 0 is set beforehand to show that the update adds its bit and keeps what was there.
  Image[POLICY_BLOCK_TABLE_HEADER_SIZE + 0x1C] = 0x01;
  return Image;
}

// Covers work done when other events arrive. With no "Setup" the MMIO size is 0, and a normal boot
// then replaces the board's 0x2233 with 0xFE00, while recovery keeps it. Installing the
// post-memory table has to set bit 3 in the matching block, turning 0x01 into 0x09, and leave a
// block with another GUID alone.
TEST (SaPolicyNotifies, MmioFallbackAndPostMemoryBit)
{
  struct Case {
    const char  *Name;
    bool        Recovery;
    bool        SaMisc;
  };
  const Case  Cases[] = {
    { "normal boot, SA_MISC_BLOCK present", false, true },
    { "recovery, no SA_MISC_BLOCK",         true,  false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    if (C.Recovery) {
      P.Core.SetBootMode (BOOT_IN_RECOVERY_MODE);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);        // "Setup" missing: MMIO size 0
    EXPECT_EQ (P.Field (gSaMiscEarlyBlockGuid, 0x54, 2), 0u);
    EXPECT_EQ (P.Field (gSaMiscEarlyBlockGuid, 0x56, 2), C.Recovery ? 0x2233u : 0xFE00u);

    // The descriptor points into this vector, so it has to stay alive and keep its size until the
    // check below.
    std::vector<uint8_t>    Table = PostMemoryTable (C.SaMisc);
    EFI_PEI_PPI_DESCRIPTOR  Descriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gPostMemoryPolicyPpiGuid, Table.data () };
    // Comes after RunPolicy, because the module has to be listening before the table is installed.
    // The byte is checked straight afterwards, so the update must happen within this call.
    ASSERT_EQ (P.Core.InstallPpi (&Descriptor), EFI_SUCCESS);
    EXPECT_EQ (Table[POLICY_BLOCK_TABLE_HEADER_SIZE + 0x1C], C.SaMisc ? 0x09 : 0x01);
  }
}

}  // namespace
}  // namespace PolicyTest
