/** @file
  Processor power management through the module's entry: the capability
  word, the P-state table on hand-worked numbers, the package power limits
  (the 57 W rule, PL3's allowed windows, PL4), C-states, HWP and thermal on
  every thread, the locks, configurable TDP, and CPU_PM_DATA.  The LP laptop: maximum
  non-turbo 25, maximum efficiency 8, one-core turbo 0x27, 15 W in 1/8 W.
**/
#include "CpuTestBed.h"

namespace SiliconTest {
namespace {

const uint32_t  kAllCstates = BIT0 | BIT1 | BIT3 | BIT9 | BIT10 | BIT12 | BIT20;

/// C1 with two sub-states, C3 and C6 with two each (CPUID leaf 5), and the
/// monitor/mwait extensions.
void GiveCstates (CpuBed &B, uint32_t Edx = 0x00022220)
{
  for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
    B.M.Cpu (Cpu).SetCpuid (5, { 0x40, 0x40, 1, Edx });
  }
}

uint32_t U32 (const std::vector<uint8_t> &B, size_t At)
{
  uint32_t  V = 0;
  std::memcpy (&V, &B[At], 4);
  return V;
}

uint16_t U16 (const std::vector<uint8_t> &B, size_t At)
{
  uint16_t  V = 0;
  std::memcpy (&V, &B[At], 2);
  return V;
}

TEST (CpuPowerManagement, CapabilityWordIsWhatIsDetectedAndAllowed)
{
  struct Case {
    const char  *Name;
    uint32_t    Cstate, Power, OcEarly;
    uint32_t    Expected;
  };
  const Case  Cases[] = {
    { "everything allowed", kAllCstates, BIT21 | (1u << 3), BIT0, 0xC33FBF },
    { "nothing allowed", 0, 0, 0, 0x800A00 },
    { "C-states off", kAllCstates & ~BIT10, BIT21 | (1u << 3), BIT0, 0xC03F81 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    CpuBed  B (true);
    GiveCstates (B);
    Put<uint32_t> (B.Post[gCpuCstateBlockGuid], 0x1C, C.Cstate);
    Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, C.Power);
    Put<uint32_t> (B.Pre[gCpuOverclockingEarlyBlockGuid], 0x1C, C.OcEarly);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    auto  Pm = B.PmData ();
    ASSERT_EQ (Pm.size (), 0x6Cu);
    EXPECT_EQ (Pm[0], 2);
    EXPECT_EQ (U32 (Pm, 0x01), C.Expected);
    EXPECT_EQ (U32 (Pm, 0x09), 0x806E9u);
  }
}

TEST (CpuPowerManagement, PStateTableOnHandWorkedNumbers)
{
  CpuBed  B (true);
  Put<uint32_t> (B.Post[gCpuCstateBlockGuid], 0x1C, BIT0);
  Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, BIT21);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  auto  Config = B.Hob (gCpuPmConfigHobGuid);
  ASSERT_EQ (Config.size (), 0x30u);
  auto  *Table = reinterpret_cast<const uint8_t *> ((uintptr_t)U32 (Config, 0x20));
  std::vector<uint8_t>  T (Table, Table + 0x18 + 24 * 19);
  EXPECT_EQ (U32 (T, 0), 0x806E9u);
  EXPECT_EQ (U16 (T, 4), 0x27);                // one-core turbo: turbo is on
  EXPECT_EQ (U16 (T, 6), 19);                  // 25 - 8 + 1 ratios and the turbo entry
  auto  Entry = [&] (unsigned Index, unsigned List) {
    size_t  At = 0x18 + 24 * Index + 12 * List;
    return std::vector<uint32_t>{ U32 (T, At), U16 (T, At + 4), U32 (T, At + 8) };
  };
  EXPECT_EQ (Entry (0, 0), (std::vector<uint32_t>{ 0, 0x27, 15000 }));
  EXPECT_EQ (Entry (1, 0), (std::vector<uint32_t>{ 1, 25, 15000 }));
  // 25 - (17 + 8) / 17 = 24; 15 W x 96 x 9943^2 / 10^7 = 14236 mW.
  EXPECT_EQ (Entry (2, 0), (std::vector<uint32_t>{ 2, 24, 14236 }));
  // The last: ratio 8, 15 x 32 x 9034^2 / 10^7 = 3917 mW.
  EXPECT_EQ (Entry (18, 0), (std::vector<uint32_t>{ 18, 8, 3917 }));
  // The 16-state list: 25 - (17 x 14 + 7) / 14 = 8 at entry 15.
  EXPECT_EQ (Entry (1, 1), (std::vector<uint32_t>{ 1, 25, 15000 }));
  EXPECT_EQ (Entry (2, 1), (std::vector<uint32_t>{ 2, 24, 14236 }));
  EXPECT_EQ (Entry (15, 1), (std::vector<uint32_t>{ 15, 8, 3917 }));
  // EIST on every thread.
  for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
    EXPECT_NE (B.Msr (Cpu, 0x1A0) & (1u << 16), 0u);
  }
}

TEST (CpuPowerManagement, ImpossibleRatiosGiveTheTwoEntryTableWithoutTurbo)
{
  CpuBed  B (true);
  Put<uint32_t> (B.Post[gCpuCstateBlockGuid], 0x1C, BIT0);
  Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, BIT21);
  B.M.PokeMsr (0, 0xCE, (B.Msr (0, 0xCE) & ~(0xFFULL << 40)) | (30ULL << 40));   // efficiency 30 > 25
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  auto  Config = B.Hob (gCpuPmConfigHobGuid);
  auto  *Table = reinterpret_cast<const uint8_t *> ((uintptr_t)U32 (Config, 0x20));
  std::vector<uint8_t>  T (Table, Table + 0x18 + 48);
  EXPECT_EQ (U16 (T, 6), 2);
  EXPECT_EQ (U16 (T, 0x18 + 4), 25);
  EXPECT_EQ (U16 (T, 0x18 + 24 + 4), 30);
  EXPECT_EQ (U32 (B.PmData (), 0x01) & BIT8, 0u);
}

TEST (CpuPowerManagement, PackagePowerLimits)
{
  struct Case {
    const char  *Name;
    uint32_t    Tdp;                     // MSR 0x614 bits 0-14 (1/8 W)
    uint16_t    Pl1, Pl2;                // policy
    uint32_t    Window;
    uint8_t     Unit;                    // CPU_CSTATE_BLOCK +0x48
    uint32_t    ExpectedPl1, ExpectedPl2, ExpectedWindow;
    uint16_t    HostBridge = 0;          // device id (0: the laptop's)
    uint32_t    MinPower = 0;            // MSR 0x614 bits 16-30
  };
  const Case  Cases[] = {
    { "defaults", 0x78, 0, 0, 0, 0, 0x78, 0x96, 110 },               // TDP, x1.25, 28 s
    { "policy in watts", 0x78, 20, 25, 10, 0, 0xA0, 0xC8, 45 },
    { "policy in 1/8 W", 0x78, 160, 200, 10, 1, 0xA0, 0xC8, 45 },
    { "57 W part", 57 * 8, 20, 25, 10, 0, 67 * 8, 8375 * 8 / 100, 45 },
    // The desktop host bridges' PL2 rows, one per TDP; a policy PL2 still wins.
    { "desktop 35 W", 35 * 8, 0, 0, 0, 0, 35 * 8, 79 * 8, 110, 0x3EC2 },
    { "desktop 65 W", 65 * 8, 0, 0, 0, 0, 65 * 8, 122 * 8, 110, 0x3E1F },
    { "desktop 80 W", 80 * 8, 0, 0, 0, 0, 80 * 8, 112 * 8, 110, 0x3EC2 },
    { "desktop 95 W", 95 * 8, 0, 0, 0, 0, 95 * 8, 131 * 8, 110, 0x3E1F },
    { "desktop TDP without a row", 71 * 8, 0, 0, 0, 0, 71 * 8, 710, 110, 0x3EC2 },
    { "desktop with a policy PL2", 65 * 8, 0, 100, 0, 0, 65 * 8, 100 * 8, 110, 0x3EC2 },
    { "65 W on another host bridge", 65 * 8, 0, 0, 0, 0, 65 * 8, 650, 110, 0x5910 },
    { "x1.25 leaving exactly half a unit rounds up", 122, 0, 0, 0, 0, 122, 153, 110 },
    { "x1.25 leaving a quarter rounds down", 121, 0, 0, 0, 0, 121, 151, 110 },
    { "a policy PL2 below the minimum package power is raised to it", 0x78, 0, 5, 0, 0, 0x78, 0x64, 110, 0, 0x64 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    CpuBed  B (true);
    if (C.HostBridge != 0) {
      auto  *HostBridge = B.M.FindPciFunction (0, 0, 0);
      ASSERT_NE (HostBridge, nullptr);
      HostBridge->Set16 (2, C.HostBridge);
    }
    auto    &Power = B.Post[gCpuPowerLimitBlockGuid];
    Put<uint32_t> (Power, 0x1C, BIT7);
    Put<uint16_t> (Power, 0x28, C.Pl1);
    Put<uint16_t> (Power, 0x2A, C.Pl2);
    Put<uint32_t> (Power, 0x30, C.Window);
    B.Post[gCpuCstateBlockGuid][0x48] = C.Unit;
    B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | (1ULL << 29));
    B.M.PokeMsr (0, 0x614, C.Tdp | ((uint64_t)C.MinPower << 16));
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    uint64_t  Limit = B.Msr (0, 0x610);
    EXPECT_EQ (Limit & 0x7FFF, C.ExpectedPl1);
    EXPECT_EQ ((Limit >> 32) & 0x7FFF, C.ExpectedPl2);
    EXPECT_EQ ((Limit >> 17) & 0x7F, C.ExpectedWindow);
    EXPECT_EQ (Limit & ((1ULL << 15) | (1ULL << 16) | (1ULL << 47)), (1ULL << 15) | (1ULL << 16) | (1ULL << 47));
    EXPECT_EQ (B.Msr (0, 0x610) >> 63, 0u);                     // not locked by policy
    if (C.Window == 0) {
      uint32_t  Written;
      std::memcpy (&Written, B.Installed (gCpuPowerLimitBlockGuid) + 0x30, 4);
      EXPECT_EQ (Written, 28u);
    }
    auto  Pm = B.PmData ();
    EXPECT_EQ (U16 (Pm, 0x10), C.ExpectedPl1);
    EXPECT_EQ (Pm[0x0E], 1);
  }
}

TEST (CpuPowerManagement, PlatformPowerLimitAndItsSecondLimit)
{
  // 15 W TDP in 1/8 W; policy values in watts.  The second limit is held
  // between the minimum and the maximum package power.
  struct Case {
    const char  *Name;
    uint32_t    Options;                 // CPU_PLATFORM_POWER_BLOCK +0x1C
    uint16_t    Limit, Second;           // +0x20, +0x22
    uint32_t    MinPower, MaxPower;      // MSR 0x614 bits 16-30, 32-46
    uint32_t    Low, High;               // MSR 0x65C
  };
  const uint32_t  On = BIT0 | (10u << 1) | BIT9;            // enabled, 10 s, second limit on
  const Case  Cases[] = {
    { "limits from the policy", On, 20, 25, 0, 0, 0xA0 | 0x18000 | (45u << 17), 0xC8 | 0x8000 },
    { "no second limit: 1.25 x TDP", On, 20, 0, 0, 0, 0xA0 | 0x18000 | (45u << 17), 0x96 | 0x8000 },
    { "a second limit below the minimum package power is raised to it", On, 20, 5, 0x64, 0,
      0xA0 | 0x18000 | (45u << 17), 0x64 | 0x8000 },
    { "a second limit above the maximum is cut to it", On, 20, 60, 0, 0x190, 0xA0 | 0x18000 | (45u << 17), 0x190 | 0x8000 },
    { "off: only the clamp bit, 28 s", 0, 20, 25, 0, 0, 0x10000 | (110u << 17), 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    CpuBed  B (true);
    auto    &Platform = B.PostBlock (gCpuPlatformPowerBlockGuid, CPU_PLATFORM_POWER_BLOCK_SIZE);
    Put<uint32_t> (Platform, 0x1C, C.Options);
    Put<uint16_t> (Platform, 0x20, C.Limit);
    Put<uint16_t> (Platform, 0x22, C.Second);
    B.M.PokeMsr (0, 0x614, 0x78 | ((uint64_t)C.MinPower << 16) | ((uint64_t)C.MaxPower << 32));
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    uint64_t  Value = B.Msr (0, 0x65C);
    EXPECT_EQ ((uint32_t)Value, C.Low);
    EXPECT_EQ ((uint32_t)(Value >> 32), C.High);
  }
}

TEST (CpuPowerManagement, Pl3TakesOnlyTheAllowedWindowsAndPl4ItsPolicy)
{
  struct Case {
    uint32_t  WindowMs;
    bool      Written;
    uint64_t  Expected;
  };
  const Case  Cases[] = {
    { 8, true, 0xF0u | 0x8000u | (3u << 17) | (5u << 24) },      // 30 W, 8 ms = 3, duty 5
    { 9, false, 0 },                                              // 9 ms: MSR 0x615 untouched
    { 0, true, 0xF0u | 0x8000u | (5u << 24) },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.WindowMs);
    CpuBed  B (true);
    auto    &Power = B.Post[gCpuPowerLimitBlockGuid];
    Put<uint32_t> (Power, 0x1C, 5u << 9);
    Put<uint16_t> (Power, 0x2C, 30);
    Put<uint32_t> (Power, 0x34, C.WindowMs);
    Put<uint16_t> (Power, 0x2E, 50);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    EXPECT_EQ (B.Msr (0, 0x615), C.Written ? C.Expected : 0u);
    EXPECT_EQ (B.Msr (0, 0x601), 0x190u);                      // 50 W in 1/8 W
  }
}

TEST (CpuPowerManagement, CstatesHwpThermalAndLocksOnEveryThread)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    CpuBed  B (Lp);
    GiveCstates (B, 0x00122220);           // and the deepest package state behind bit 19
    auto  &Cstate = B.Post[gCpuCstateBlockGuid];
    Put<uint32_t> (Cstate, 0x1C, kAllCstates | BIT11 | BIT15 | BIT22);
    Cstate[0x2C] = 0xFF;
    const uint16_t  Latency[6] = { 0x4E, 0x76, 0x94, 0xFA, 0x14C, 0x3F };
    const uint32_t  Unit[6] = { 2, 2, 2, 2, 2, 3 };
    std::memcpy (&Cstate[0x20], Latency, sizeof (Latency));
    std::memcpy (&Cstate[0x30], Unit, sizeof (Unit));
    Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, (1u << 3) | BIT8);
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu += 2) {
      B.M.PokeMsr (Cpu, 0xE2, 0x1E000008);   // unlocked at reset
    }
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      SCOPED_TRACE ("cpu " + std::to_string (Cpu));
      EXPECT_EQ (B.Msr (Cpu, 0xE2) & 0xF, 6u);                    // deepest: bit 19
      EXPECT_NE (B.Msr (Cpu, 0xE2) & (1u << 15), 0u);             // locked
      EXPECT_NE (B.Msr (Cpu, 0xE2) & (1u << 25), 0u);
      EXPECT_EQ (B.Msr (Cpu, 0xE4), 0x1814u | (3u << 16));        // LVL2 at ACPI base + 0x14
      EXPECT_EQ (B.Msr (Cpu, 0x773), 1u);                          // HWP
      EXPECT_NE (B.Msr (Cpu, 0x19B) & (1u << 4), 0u);
      EXPECT_NE (B.Msr (Cpu, 0x1A0) & (1u << 3), 0u);
    }
    EXPECT_EQ (B.Msr (0, 0x1AA) & ((1u << 6) | (1u << 22)), (1u << 6) | (1u << 22));
    EXPECT_EQ (B.Msr (0, 0x60A), 0x8000u | (2u << 10) | 0x4E);
    EXPECT_EQ (B.Msr (0, 0x635), 0x8000u | (3u << 10) | 0x3F);
    EXPECT_NE (B.Msr (0, 0x1FC) & (1u << 23), 0u);                // POWER_CTL locked
    EXPECT_NE (B.Msr (0, 0x610) >> 63, 0u);
    EXPECT_NE (B.Msr (0, 0x618) >> 63, 0u);
    auto  Pm = B.PmData ();
    ASSERT_EQ (Pm.size (), 0x6Cu);
    // Microseconds: 1024 x latency / 1000 (unit 2), 32768 x 0x3F / 1000.
    EXPECT_EQ (std::vector<uint8_t> (Pm.begin () + 0x28, Pm.begin () + 0x2C), (std::vector<uint8_t>{ 0x10, 0x21, 0x31, 0x40 }));
    EXPECT_EQ (U16 (Pm, 0x2C), 0x4E * 1024 / 1000);
    EXPECT_EQ (U16 (Pm, 0x2E), 0x94 * 1024 / 1000);
    EXPECT_EQ (U16 (Pm, 0x30), 0x94 * 1024 / 1000);
    EXPECT_EQ (U16 (Pm, 0x32), 0xFA * 1024 / 1000);
    EXPECT_EQ (U16 (Pm, 0x34), 0x1817);
    EXPECT_EQ (U16 (Pm, 0x36), 200);
  }
}

TEST (CpuPowerManagement, AHiddenPmcLeavesTheIoBasedMsrsAlone)
{
  CpuBed  B (true);
  GiveCstates (B);
  Put<uint32_t> (B.Post[gCpuCstateBlockGuid], 0x1C, kAllCstates);
  for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu += 2) {
    B.M.PokeMsr (Cpu, 0xE2, 0x1E000008);
  }
  B.M.RemovePciFunction (31, 2);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
    EXPECT_EQ (B.Msr (Cpu, 0x121), 0u);        // timer emulation would point at port 8
    EXPECT_EQ (B.Msr (Cpu, 0xE4), 0u);         // LVL2 would be port 0x14
  }
}

// ----- Configurable TDP -----

/// Three levels on the LP laptop (8 power units a watt, 15 W): nominal
/// ratio 25, level 1 ratio 20 at 10 W, level 2 ratio 23 at 13 W.
void GiveCtdpLevels (CpuBed &B)
{
  Put<uint32_t> (B.Post[gCpuCstateBlockGuid], 0x1C, BIT0);
  Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, BIT21);
  B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | (2ULL << 33));
  B.M.PokeMsr (0, 0x648, 25);
  B.M.PokeMsr (0, 0x649, (20u << 16) | 80);
  B.M.PokeMsr (0, 0x64A, (23u << 16) | 104);
}

struct LevelRecord {
  uint16_t  Pl1, Pl2;
  uint8_t   Window, Number, Ratio, TurboActivation;
  bool operator== (const LevelRecord &) const = default;
};

std::vector<LevelRecord> Levels (const std::vector<uint8_t> &Pm)
{
  std::vector<LevelRecord>  Out;
  for (size_t Level = 0; Level < 3; Level++) {
    size_t  At = 0x10 + 8 * Level;
    Out.push_back ({ U16 (Pm, At), U16 (Pm, At + 2), Pm[At + 4], Pm[At + 5], Pm[At + 6], Pm[At + 7] });
  }
  return Out;
}

TEST (CpuPowerManagement, ConfigurableTdpLevelsWithAnOverrideAndTheBootLevelSelected)
{
  CpuBed  B (true);
  GiveCtdpLevels (B);
  B.Post[gCpuCstateBlockGuid][0x1F] = 1;
  auto  &Ctdp = B.PostBlock (gCpuCtdpBlockGuid, CPU_CTDP_BLOCK_SIZE);
  Put<uint16_t> (Ctdp, 0x74 + 8 + 4, 12);      // level 1 PL1: 12 W
  Ctdp[0x8C] = BIT0;                           // lock the level
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;

  auto  Pm = B.PmData ();
  ASSERT_EQ (Pm.size (), 0x6Cu);
  EXPECT_EQ (Pm[0x0E], 3);
  EXPECT_EQ (Pm[0x0F], 1);
  // PL2 = round (PL1 x 1.25); the turbo activation index is where ratio
  // + 1 stands in the last list the ratios were aligned in (the 16-state
  // list, where level 2's 22 and 23 displace 24).
  EXPECT_EQ (Levels (Pm), (std::vector<LevelRecord>{ { 120, 150, 28, 1, 24, 1 },
                                                      { 96, 100, 28, 2, 19, 5 },
                                                      { 104, 130, 28, 3, 22, 2 } }));
  EXPECT_EQ (Pm[0x0D], 5);
  auto  *Installed = B.Installed (gCpuCtdpBlockGuid);
  ASSERT_NE (Installed, nullptr);
  EXPECT_EQ (Installed[0x74 + 8 + 4], 96);     // the override in power units, written back

  // The 16-state list with level 2's ratios put in.
  auto  Config = B.Hob (gCpuPmConfigHobGuid);
  auto  *Table = reinterpret_cast<const uint8_t *> ((uintptr_t)U32 (Config, 0x20));
  std::vector<uint16_t>  Second;
  for (size_t Index = 0; Index < 16; Index++) {
    uint16_t  Ratio;
    std::memcpy (&Ratio, Table + 0x18 + 24 * Index + 12 + 4, 2);
    Second.push_back (Ratio);
  }
  EXPECT_EQ (Second, (std::vector<uint16_t>{ 0x27, 25, 23, 22, 21, 20, 19, 18, 16, 15, 14, 13, 12, 10, 9, 8 }));

  // The largest level limits, the 28 s window in the MSR's encoding (110,
  // as the package path writes it), the boot level locked in, and its
  // limits mirrored for the system agent.
  EXPECT_EQ (B.Msr (0, 0x610), 0x0000809600DD8078ULL);
  EXPECT_EQ (B.Msr (0, 0x64B), 0x80000001u);
  EXPECT_EQ (B.Msr (0, 0x64C), 0x80000013u);
  EXPECT_EQ (B.Windows.MchBar ().Get32 (0x59A0), 0x00DD8060u);
  EXPECT_EQ (B.Windows.MchBar ().Get32 (0x59A4), 0x00008064u);
}

TEST (CpuPowerManagement, ConfigurableTdpLevelPl2RoundsHalfAUnitUp)
{
  // Level PL1s of 122, 82 and 106 units: x1.25 leaves exactly half a unit
  // each time, which rounds up.
  CpuBed  B (true);
  GiveCtdpLevels (B);
  B.M.PokeMsr (0, 0x614, 122);
  B.M.PokeMsr (0, 0x649, (20u << 16) | 82);
  B.M.PokeMsr (0, 0x64A, (23u << 16) | 106);
  auto  &Ctdp = B.PostBlock (gCpuCtdpBlockGuid, CPU_CTDP_BLOCK_SIZE);
  Put<uint16_t> (Ctdp, 0x74 + 8 + 4, 12);      // an override keeps the levels' own limits
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  auto  L = Levels (B.PmData ());
  ASSERT_EQ (L.size (), 3u);
  EXPECT_EQ (L[0].Pl1, 122);
  EXPECT_EQ (L[0].Pl2, 153);
  EXPECT_EQ (L[1].Pl2, 103);
  EXPECT_EQ (L[2].Pl1, 106);
  EXPECT_EQ (L[2].Pl2, 133);
}

TEST (CpuPowerManagement, ConfigurableTdpWithoutOverridesTakesThePowerOverrideRow)
{
  // A later-stepping 15 W part of variant 1 (table B): PL1 17 W, PL2 29 W
  // and 29 W as every level's PL2.
  CpuBed  B (true);
  GiveCtdpLevels (B);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  auto  Pm = B.PmData ();
  ASSERT_EQ (Pm.size (), 0x6Cu);
  auto  L = Levels (Pm);
  EXPECT_EQ (L[0].Pl1, 120);
  EXPECT_EQ (L[1].Pl1, 80);
  EXPECT_EQ (L[2].Pl1, 104);
  for (const auto &Level : L) {
    EXPECT_EQ (Level.Pl2, 232);
  }
  EXPECT_EQ (B.Msr (0, 0x610) & 0x7FFF, 136u);
  EXPECT_EQ ((B.Msr (0, 0x610) >> 17) & 0x7F, 110u);          // 28 s, encoded
  EXPECT_EQ ((B.Msr (0, 0x610) >> 32) & 0x7FFF, 232u);
  EXPECT_EQ (B.Msr (0, 0x64B), 0u);            // boot level 0, unlocked
  EXPECT_EQ (B.Msr (0, 0x64C), 24u);
}

}  // namespace
}  // namespace SiliconTest
