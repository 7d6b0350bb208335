/** @file
  The DRAM command path, JEDEC initialisation, the test engine and the
  whole-rank test and scrub from the module's code, on a host call table
  whose MCHBAR window is the controller model with its DRAM devices, test
  engine and memory clock.  Assertions read what the DRAMs hold (mode
  registers per rank, decoded as JEDEC defines them), what the JEDEC
  checker found, and what the engine wrote and compared.
**/
#include "../MemoryInit.h"
#include "ControllerWindow.h"

#include <Devices/Dram.h>
#include <Devices/McTestEngine.h>
#include <Devices/MemoryClock.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Host;
Host  *gHost;

struct Host {
  emu::HostBridgeWindows  Bridge;
  emu::McRegisters        Mc{ Bridge, emu::HostBridgeCapabilities::Desktop () };
  emu::Dram               Dram{ Mc };
  emu::McTestEngine       Engine{ Mc, Dram };
  emu::MemoryClock        Clock{ Mc };
  std::vector<uint32_t>   VoltageRequests;
  std::vector<uint16_t>   Checkpoints;
  unsigned                TxtChecks = 0;
  uint32_t                PresentVoltage = 1200;
  bool                    ResetStuckLow = false;      ///< the board's DRAM-reset line never releases
};

UINT32 EFIAPI HostVoltageQuery (UINT32, UINT32 Default) { return gHost->PresentVoltage; }
UINT32 EFIAPI HostVoltageRequest (UINT32, UINT32, UINT32 Mv) { gHost->VoltageRequests.push_back (Mv); return Mv; }
VOID   EFIAPI HostCheckpoint (VOID *, UINT16 Code) { gHost->Checkpoints.push_back (Code); }
VOID   EFIAPI HostDramReset (UINT32, UINT32 Level) { gHost->Dram.SetResetLevel (gHost->ResetStuckLow ? 0 : Level); }
EFI_STATUS EFIAPI HostTxtCheck () { gHost->TxtChecks++; return EFI_UNSUPPORTED; }

/// One rank population of a channel: ranks of DIMM 0 and DIMM 1 (0 = empty).
struct Population {
  unsigned  Ranks[2];
};

class DramRig : public ::testing::Test {
protected:
  void SetUp () override
  {
    fw::VirtualClock::Instance ().Reset ();
    H     = std::make_unique<Host> ();
    gHost = H.get ();
    Record = std::make_unique<MEMORY_INIT_DATA> ();
    Data   = Record.get ();
    memtest::InitHostRecord (Data, &Status, &Calls, memtest::kMchBar);
    Data->Inputs.HpetBase  = 0xFED00000;
    Data->Inputs.CpuFamily = 0x906E0;
    Data->Inputs.Ddr3IoOption = Data->Inputs.Ddr4IoOption = 1;
    Data->Inputs.Ddr3RttNomEnable = 1;
    Data->Inputs.Config.RefClockHz = 100000000;
    auto  &P = Calls.Platform;
    memtest::ReachController (&Calls, H->Mc);
    P.ReportCheckpoint = HostCheckpoint;
    P.ReturnSecond = HostVoltageQuery; P.ReturnThird = HostVoltageRequest;
    P.SetDramReset = HostDramReset;
    Calls.TxtCheck = HostTxtCheck;
    H->Mc.Set32 (0x5084, 1u << 16);                  // DDR I/O ready
  }

  /// Both channels (or only channel 0) populated alike; timings of profile 0.
  void Configure (emu::DramType Type, Population Pop, unsigned Board, unsigned Width = 8, bool Mirrored = false,
                  unsigned Channels = 2)
  {
    Data->Outputs.DramType  = (Type == emu::DramType::Ddr4) ? DRAM_TYPE_DDR4 : ((Type == emu::DramType::Ddr3) ? DRAM_TYPE_DDR3 : DRAM_TYPE_LPDDR3);
    Data->Outputs.LaneCount = 8;
    Data->Outputs.DataRate  = (Type == emu::DramType::Ddr4) ? 2400 : 1600;
    Data->Outputs.Vdd[0]    = (Type == emu::DramType::Ddr3) ? 1350 : 1200;
    Data->Inputs.SaOption   = Board;
    Data->Outputs.RankMask  = 0;
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[Channel];
      if (Channel >= Channels) {
        Ch.Status = CHANNEL_STATUS_DISABLED;
        continue;
      }

      Ch.Status   = CHANNEL_STATUS_POPULATED;
      Ch.RankMask = 0;
      TIMING_RECORD  &T = Ch.Timing[0];
      // DDR4-2400, DDR3-1600, LPDDR3-1600 (RL 12, WL 6: the controller's CWL is WL + 1).
      T.tCL  = (Type == emu::DramType::Ddr4) ? 17 : ((Type == emu::DramType::Lpddr3) ? 12 : 11);
      T.tCWL = (Type == emu::DramType::Ddr4) ? 16 : ((Type == emu::DramType::Lpddr3) ? 7 : 8);
      T.tWR  = (Type == emu::DramType::Ddr4) ? 18 : 12;
      T.tRTP = (Type == emu::DramType::Ddr4) ? 9 : 6;
      for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_OUTPUT  &D = Ch.Dimm[Dimm];
        if (Pop.Ranks[Dimm] == 0) {
          D.Status = DIMM_STATUS_ABSENT;
          continue;
        }

        D.Status        = DIMM_STATUS_PRESENT;
        D.RankCount     = (UINT8)Pop.Ranks[Dimm];
        D.DeviceWidth   = (UINT8)Width;
        D.AddressMirror = Mirrored ? 1 : 0;
        D.RowCount      = 65536;
        D.ColumnCount   = 1024;
        D.Banks         = 4;
        D.BankGroups    = (Type == emu::DramType::Ddr4) ? 4 : 2;
        D.DensityCode   = (Type == emu::DramType::Ddr4) ? 5 : 4;
        Ch.DimmCount++;
        for (unsigned Rank = 0; Rank < Pop.Ranks[Dimm]; Rank++) {
          unsigned  Index = 2 * Dimm + Rank;
          Ch.RankMask |= (UINT8)(1u << Index);
          emu::DramRankSpec  S;
          S.Type           = Type;
          S.DeviceWidth    = Width;
          S.Devices        = 64 / Width;
          S.MirroredWiring = Mirrored && (Rank == 1);
          S.MakerId        = 0x06;
          H->Dram.Populate (Channel, Index, S);
          H->Engine.SetGeometry (Channel, Index, { 16, 65536, 1024 });
        }
      }

      Ch.Lpddr3ChipSelectMap = Ch.RankMask;
      Data->Outputs.RankMask |= Ch.RankMask;
    }
  }

  /// The kept mode-register slot of a rank.
  uint16_t Slot (unsigned Channel, unsigned Rank, unsigned Mr) { return GetModeRegisterSlot (Data, (UINT8)Channel, (UINT8)Rank, (UINT8)Mr); }

  size_t Commands () const
  {
    size_t  n = 0;
    for (const auto &E : H->Dram.Events ()) {
      n += (E.What == emu::DramEvent::ModeRegisterSet || E.What == emu::DramEvent::ModeRegisterWrite) ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<Host>              H;
  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
};

void ExpectNoViolations (const emu::Dram &Dram)
{
  for (const auto &V : Dram.Violations ()) {
    ADD_FAILURE () << V;
  }
}

// ---------------------------------------------------------------------------
// JEDEC initialisation and the mode registers the DRAMs hold.
// ---------------------------------------------------------------------------

TEST_F (DramRig, AModeRegisterSetTheDramsRefuseFailsTheInitialisation)
{
  // The DRAM-reset line stays low: a command to DRAMs in reset breaks their
  // rules, the sequencer says so (0x4804 error bit), and the initialisation
  // stops at the first such command, before the second channel.
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1);
  H->ResetStuckLow = true;
  EXPECT_NE (JedecInit (Data), 0u);
  EXPECT_NE (H->Mc.Get32 (0x4804) & 1u, 0u);
  EXPECT_EQ (H->Mc.Get32 (0x4804) & 2u, 0u);
  unsigned  Sets[2] = { 0, 0 };
  for (const auto &E : H->Dram.Events ()) {
    Sets[E.Channel & 1] += (E.What == emu::DramEvent::ModeRegisterSet) ? 1 : 0;
  }
  EXPECT_EQ (Sets[0], 1u);
  EXPECT_EQ (Sets[1], 0u);

  // With the line working the same sequence goes through.
  SetUp ();
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1);
  EXPECT_EQ (JedecInit (Data), 0u);
  EXPECT_EQ (H->Mc.Get32 (0x4804) & 3u, 0u);
  ExpectNoViolations (H->Dram);
}

TEST_F (DramRig, TheDdr3PrechargePowerDownExitAgreesWithTheControllersPowerDownMode)
{
  // Every option value on both kinds of processor: MR0 bit 12 as the DRAMs
  // hold it, then the controller's power-down mode from the same option;
  // the DRAM model checks the two against each other.
  struct Case {
    uint8_t   Option;
    uint32_t  Family;
    bool      FastExit;
  } Cases[] = {
    { 0, 0x906E0, true },  { 1, 0x906E0, true },  { 2, 0x906E0, true },  { 6, 0x906E0, false }, { 0xFF, 0x906E0, true },
    { 0, 0x806E0, true },  { 1, 0x806E0, true },  { 2, 0x806E0, false }, { 6, 0x806E0, false }, { 0xFF, 0x806E0, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << "option " << +C.Option << " on " << std::hex << C.Family);
    SetUp ();
    Configure (emu::DramType::Ddr3, { { 1, 0 } }, 1);
    Data->Inputs.CpuFamily                 = C.Family;
    Data->Inputs.Config.Ddr3Mr0PrechargePd = C.Option;
    ASSERT_EQ (JedecInit (Data), 0u);
    EXPECT_EQ ((H->Dram.ModeRegister (0, 0, 0) & (1u << 12)) != 0, C.FastExit);
    ProgramControllerOption4C40 (Data);
    ExpectNoViolations (H->Dram);
  }

  // A controller taking the DLL down in power-down while the DRAMs expect it on.
  SetUp ();
  Configure (emu::DramType::Ddr3, { { 1, 0 } }, 1);
  Data->Inputs.Config.Ddr3Mr0PrechargePd = 1;
  ASSERT_EQ (JedecInit (Data), 0u);
  H->Mc.Write (0x4C40, 4, 0x6080);
  ASSERT_EQ (H->Dram.Violations ().size (), 2u);       // one per channel
  EXPECT_NE (H->Dram.Violations ()[0].find ("MR0 bit 12"), std::string::npos);
}

TEST_F (DramRig, Ddr4DualRankOnBoardType1)
{
  Configure (emu::DramType::Ddr4, { { 2, 0 } }, 1);
  Data->Inputs.Ddr4IoOption = 0;

  ASSERT_EQ (JedecInit (Data), 0u);
  ExpectNoViolations (H->Dram);
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    for (unsigned Rank = 0; Rank < 2; Rank++) {
      emu::DecodedModeRegisters  D = H->Dram.Decode (Channel, Rank);
      EXPECT_EQ (D.CasLatency, 17u);
      EXPECT_EQ (D.CasWriteLatency, 16u);
      EXPECT_EQ (D.WriteRecovery, 18u);
      EXPECT_EQ (D.AdditiveLatency, 0u);
      EXPECT_TRUE (D.DllEnabled);
      EXPECT_TRUE (D.DllReset);
      EXPECT_EQ (D.RttWr, 80u);
      EXPECT_EQ (D.RttNom, 0u);
      EXPECT_EQ (D.RttPark, 240u);
      EXPECT_EQ (D.TccdL, 6u);
      EXPECT_EQ (D.WriteCommandLatency, 5u);
      EXPECT_TRUE (D.RefreshMode);
      EXPECT_EQ (H->Dram.ZqCalibrations (Channel, Rank), 1u);
      for (unsigned Mr = 0; Mr < 7; Mr++) {
        EXPECT_EQ (Slot (Channel, Rank, Mr), H->Dram.ModeRegister (Channel, Rank, Mr)) << "MR" << Mr;
      }
    }
    EXPECT_EQ (H->Mc.Get32 (0x1C20 + 0x100 * Channel) & 0x30, 0x30u);
    EXPECT_EQ (H->Mc.Get32 (0x424C + 0x400 * Channel), (uint32_t)H->Dram.ModeRegister (Channel, 0, 2)) << "the MR2 shadow";
  }
  EXPECT_EQ (H->Dram.ModeRegister (0, 0, 0) & 0xE74, (0x4u << 9) | (6u << 4) | (1u << 2));  // CAS index 13, WR code 4
  EXPECT_EQ (H->Mc.Get32 (0x4D94), 0u);
  EXPECT_EQ (H->Dram.ClockEnabled (0), 3u);
  EXPECT_EQ (H->VoltageRequests.size (), 0u);       // the supply already stood at 1200 mV
  EXPECT_EQ (+Data->Outputs.DramVoltageRequested, 1);

  // Task 0xDD48 writes the values the DRAMs hold into the shadows.
  ProgramModeRegisterShadows (Data);
  EXPECT_EQ (H->Mc.Get32 (0x43A0), (uint32_t)H->Dram.ModeRegister (0, 0, 0) | ((uint32_t)H->Dram.ModeRegister (0, 0, 1) << 16));
  EXPECT_EQ (H->Mc.Get32 (0x43A4), (uint32_t)H->Dram.ModeRegister (0, 0, 2) | ((uint32_t)H->Dram.ModeRegister (0, 0, 3) << 16));

  // A second initialisation: reset held 1 us, no voltage request, 0x1C20 left alone.
  H->Mc.Set32 (0x1C20, 0);
  H->PresentVoltage = 1100;
  size_t  Before = H->Dram.Events ().size ();
  ASSERT_EQ (JedecInit (Data), 0u);
  ExpectNoViolations (H->Dram);
  uint64_t  Low = 0, Held = 0;
  for (size_t i = Before; i < H->Dram.Events ().size (); i++) {
    const auto  &E = H->Dram.Events ()[i];
    if ((E.What == emu::DramEvent::ResetLow) && (E.Channel == 0) && (E.Rank == 0)) {
      Low = E.TimeNs;
    } else if ((E.What == emu::DramEvent::ResetHigh) && (E.Channel == 0) && (E.Rank == 0)) {
      Held = E.TimeNs - Low;
    }
  }
  EXPECT_GE (Held, 1000u);
  EXPECT_LT (Held, 20000u);
  EXPECT_TRUE (H->VoltageRequests.empty ());
  EXPECT_EQ (H->Mc.Get32 (0x1C20), 0u);
  EXPECT_EQ (H->Dram.Decode (1, 1).CasLatency, 17u);
}

TEST (JedecCheckerRules, ModeRegisterSetsKeepTmrdAndTmod)
{
  // DDR4 at 2400 MT/s (tCK 833 ps): tMRD 8 clocks = 6.7 ns, tMOD 24 clocks = 20 ns.
  struct Case { const char *What; emu::DramEvent::Kind Next; unsigned Mr; uint64_t GapNs; const char *Rule; } Cases[] = {
    { "MR6 7 ns after MR3",         emu::DramEvent::ModeRegisterSet, 6, 7,  nullptr },
    { "MR6 6 ns after MR3",         emu::DramEvent::ModeRegisterSet, 6, 6,  "within tMRD" },
    { "a ZQ short 20 ns after MR3", emu::DramEvent::Zq,              0, 20, nullptr },
    { "a ZQ short 19 ns after MR3", emu::DramEvent::Zq,              0, 19, "within tMOD" },
    { "a command 19 ns after MR3",  emu::DramEvent::Other,           0, 19, "within tMOD" },
  };
  for (const auto &C : Cases) {
    emu::JedecChecker  Checker (emu::DramType::Ddr4);
    Checker.SetClockPeriodPs (833);
    uint64_t  T = 0;
    auto  At = [&] (uint64_t Ns, emu::DramEvent::Kind What, unsigned Mr = 0) {
      emu::DramEvent  E;
      T += Ns;  E.TimeNs = T;  E.What = What;  E.Mr = Mr;
      Checker.Observe (E);
    };
    At (0, emu::DramEvent::ResetLow);
    At (200000, emu::DramEvent::ResetHigh);
    At (500000, emu::DramEvent::CkeOn);
    At (1000, emu::DramEvent::ModeRegisterSet, 3);
    At (C.GapNs, C.Next, C.Mr);
    if (C.Rule == nullptr) {
      EXPECT_TRUE (Checker.Violations ().empty ()) << C.What << ": " << (Checker.Violations ().empty () ? "" : Checker.Violations ()[0]);
    } else {
      ASSERT_EQ (Checker.Violations ().size (), 1u) << C.What;
      EXPECT_NE (Checker.Violations ()[0].find (C.Rule), std::string::npos) << C.What << ": " << Checker.Violations ()[0];
    }
  }
}

TEST (JedecCheckerRules, ClockEnableWaitsHalfAMillisecondAfterTheResetRelease)
{
  struct Case { uint64_t GapNs; bool Broken; } Cases[] = { { 500000, false }, { 499999, true }, { 400000, true } };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.GapNs);
    for (emu::DramType Type : { emu::DramType::Ddr4, emu::DramType::Ddr3 }) {
      emu::JedecChecker  Checker (Type);
      emu::DramEvent     E;
      E.TimeNs = 0;       E.What = emu::DramEvent::ResetLow;   Checker.Observe (E);
      E.TimeNs = 200000;  E.What = emu::DramEvent::ResetHigh;  Checker.Observe (E);
      E.TimeNs += C.GapNs; E.What = emu::DramEvent::CkeOn;     Checker.Observe (E);
      ASSERT_EQ (Checker.Violations ().size (), C.Broken ? 1u : 0u);
      if (C.Broken) {
        EXPECT_NE (Checker.Violations ()[0].find ("500 us"), std::string::npos) << Checker.Violations ()[0];
      }
    }
  }
}

TEST_F (DramRig, TheFirstInitialisationIsCheckedAgainstTheControllersTimings)
{
  // DDR4-2400 (833 ps): CL 17, CWL 16, WR 18; the part's tRCD 13.75 ns, tRP
  // 13 ns, tRAS 32 ns, tFAW 21 ns, tRRD_L 4.9 ns and tRRD_S 3.3 ns, tRFC
  // 350 ns and tREFI 7.8 us.  0x4070 holds CL in bits 16-20 and CWL - 1 in
  // bits 21-25, 0x4000 tRCD/tRP in bits 0-5, tRAS in bits 8-14 and CWL + 4
  // + WR in bits 24-30, 0x4004 tFAW in bits 0-5, tRRD_L in bits 8-11 and
  // tRRD_S in bits 12-15, 0x423C tREFI in bits 0-15 and tRFC in bits 16-25.
  constexpr uint32_t  Cl17 = (17u << 16) | (15u << 21), Core = (38u << 24) | (39u << 8) | 16;
  constexpr uint32_t  Activate = 26 | (6u << 8) | (4u << 12) | (1u << 17), Refresh = 9360u | (420u << 16);
  struct Case { const char *What; uint32_t Latency, Core, Activate, Refresh; const char *Named; } Cases[] = {
    { "as the controller runs",  Cl17, Core, Activate, Refresh, nullptr },
    { "CL 16 in the controller", (16u << 16) | (15u << 21), Core, Activate, Refresh, "CAS latency 17 where the controller has 16" },
    { "CWL 14 in the controller", (17u << 16) | (13u << 21), Core, Activate, Refresh, "CAS write latency 16 where the controller has 14" },
    { "WR 20 in the controller", Cl17, (Core & ~(0x7Fu << 24)) | (40u << 24), Activate, Refresh, "write recovery 18 where the controller has 20" },
    { "tRCD 15 clocks",          Cl17, (Core & ~0x3Fu) | 15, Activate, Refresh, "activate to read or write of 15 clocks" },
    { "tRAS 37 clocks",          Cl17, (Core & ~(0x7Fu << 8)) | (37u << 8), Activate, Refresh, "activate to precharge of 37" },
    { "tFAW 24 clocks",          Cl17, Core, (Activate & ~0x3Fu) | 24, Refresh, "four-activate window of 24" },
    { "tRRD_L as tRRD_S",        Cl17, Core, (Activate & ~(0xFu << 8)) | (4u << 8), Refresh, "same bank group of 4" },
    { "tRRD_S 2 clocks",         Cl17, Core, (Activate & ~(0xFu << 12)) | (2u << 12), Refresh, "another bank group of 2" },
    { "tRFC 300 ns",             Cl17, Core, Activate, 9360u | (360u << 16), "shorter than the part's tRFC" },
    { "tREFI 8 us",              Cl17, Core, Activate, 9600u | (420u << 16), "longer than the part's tREFI" },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
    emu::DramRankSpec  S = *H->Dram.Spec (0, 0);
    S.TrfcPs  = 350000;
    S.TrefiPs = 7800000;
    S.TrcdPs = 13750, S.TrpPs = 13000, S.TrasPs = 32000, S.TfawPs = 21000, S.TrrdLPs = 4900, S.TrrdSPs = 3300;
    H->Dram.Populate (0, 0, S);
    H->Mc.Set32 (0x5E04, 9);                       // 2400 MT/s on the 133 MHz reference
    H->Mc.Set32 (0x4070, C.Latency);
    H->Mc.Set32 (0x4000, C.Core);
    H->Mc.Set32 (0x4004, C.Activate);
    H->Mc.Set32 (0x423C, C.Refresh);
    ASSERT_EQ (JedecInit (Data), 0u) << C.What;
    const auto  &V = H->Dram.Violations ();
    if (C.Named == nullptr) {
      ExpectNoViolations (H->Dram);
      continue;
    }
    ASSERT_EQ (V.size (), 1u) << C.What;
    EXPECT_NE (V[0].find (C.Named), std::string::npos) << C.What << ": " << V[0];
    EXPECT_NE (V[0].find ("channel 0 rank 0"), std::string::npos) << V[0];
    // Only the first initialisation after power-up is compared.
    ASSERT_EQ (JedecInit (Data), 0u) << C.What;
    EXPECT_EQ (V.size (), 1u) << C.What;
  }
}

TEST_F (DramRig, Lpddr3RanksAreCheckedAgainstTheControllerAtTheirModeRegisters)
{
  // LPDDR3-1600 (1250 ps): RL 12, WL 6 (MR2 0x1A), the controller's CL 12 and
  // CWL 7 (field 5); the part's tRCD and tRP 18 ns, tRPab 21 ns and JEDEC's
  // tRAS 42 ns, tFAW 50 ns and tRRD 10 ns.
  struct Case { const char *What; uint32_t Field, Value; const char *Named; } Cases[] = {
    { "as the controller runs", 0, 0, nullptr },
    { "CL 11 in the controller", 0x4070, (11u << 16) | (5u << 21), "read latency 12 where the controller has 11" },
    { "CWL 8 in the controller", 0x4070, (12u << 16) | (6u << 21), "write latency 6 where the controller has 7" },
    { "tRAS 32 clocks", 0x4000, (32u << 8) | 15 | (2u << 6), "activate to precharge of 32" },
    { "tRPab as tRP", 0x4000, (34u << 8) | 15, "all-bank precharge of 15" },
    { "tRRD 6 clocks", 0x4004, 40 | (6u << 8) | (8u << 12), "activate to activate, same bank group of 6" },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (emu::DramType::Lpddr3, { { 2, 0 } }, 0, 32, false, 1);
    for (unsigned Rank = 0; Rank < 2; Rank++) {
      emu::DramRankSpec  S = *H->Dram.Spec (0, Rank);
      S.TrcdPs = S.TrpPs = 18000, S.TrpabPs = 21000, S.TrasPs = 42000, S.TfawPs = 50000, S.TrrdSPs = 10000;
      H->Dram.Populate (0, Rank, S);
    }
    TIMING_RECORD  &T = Data->Outputs.Controller.Channel[0].Timing[0];
    T.tRCDtRP = 15, T.tRPab = 17, T.tRAS = 34, T.tFAW = 40, T.tRRD = 8;
    Data->Outputs.UnitIntervalPs = 625;
    H->Mc.Set32 (0x5E04, 6);                       // 1600 MT/s on the 133 MHz reference
    ProgramChannelTimings (Data);
    ASSERT_EQ (RequestRegisterUpdate (Data), 0u);
    if (C.Field != 0) {
      H->Mc.Set32 (C.Field, C.Value);
    }
    ASSERT_EQ (JedecInit (Data), 0u);
    ASSERT_EQ (ProgramLpddrModeRegisters (Data), 0u);
    ASSERT_EQ (H->Dram.ModeRegister (0, 0, 2), 0x1Au);
    const auto  &V = H->Dram.Violations ();
    if (C.Named == nullptr) {
      ExpectNoViolations (H->Dram);
      continue;
    }
    ASSERT_EQ (V.size (), 2u);                       // both ranks
    EXPECT_NE (V[0].find (C.Named), std::string::npos) << V[0];
  }
}

TEST_F (DramRig, FirstInitialisationAsksForTheProfilesVoltage)
{
  Configure (emu::DramType::Ddr3, { { 1, 0 } }, 1);
  H->PresentVoltage = 1500;
  ASSERT_EQ (JedecInit (Data), 0u);
  ASSERT_EQ (H->VoltageRequests.size (), 1u);
  EXPECT_EQ (H->VoltageRequests[0], 1350u);
  ExpectNoViolations (H->Dram);
}

TEST_F (DramRig, Ddr3TwoSingleRankDimmsOnBoardType3)
{
  Configure (emu::DramType::Ddr3, { { 1, 1 } }, 3);
  // DIMM 1 of channel 1 needs twice the refresh rate when hot.
  Data->Outputs.Controller.Channel[1].Dimm[1].ExtTempDoubleRefresh = 1;
  ASSERT_EQ (JedecInit (Data), 0u);
  ExpectNoViolations (H->Dram);
  for (unsigned Rank : { 0u, 2u }) {
    emu::DecodedModeRegisters  D = H->Dram.Decode (1, Rank);
    EXPECT_EQ (D.RttWr, 60u) << Rank;
    EXPECT_EQ (D.RttNom, 40u) << Rank;
    EXPECT_EQ (D.CasLatency, 11u) << Rank;
    EXPECT_EQ (D.CasWriteLatency, 8u) << Rank;
    EXPECT_EQ (D.WriteRecovery, 12u) << Rank;
    EXPECT_TRUE (D.DllEnabled);
  }
  EXPECT_EQ (H->Dram.ModeRegister (0, 0, 1) & 0x244, 0x44u);    // Rtt_Nom 40: bits 2 and 6
  EXPECT_EQ ((H->Dram.ModeRegister (0, 0, 2) >> 9) & 3, 1u);   // Rtt_WR 60
  // The MR2 shadow holds the last DIMM's MR2 (self-refresh temperature set
  // on channel 1) and, on channel 1, DIMM 1's two-times-refresh bit.
  EXPECT_EQ (H->Mc.Get32 (0x424C), (uint32_t)H->Dram.ModeRegister (0, 2, 2));
  EXPECT_EQ (H->Mc.Get32 (0x424C + 0x400), (1u << 15) | H->Dram.ModeRegister (1, 2, 2));
  EXPECT_NE (H->Dram.ModeRegister (1, 2, 2) & (1u << 7), 0u);
}

TEST_F (DramRig, Ddr3WriteRecoveryAndSelfRefreshOptionsReachMr0AndMr2)
{
  for (UINT16 Twr : { 5, 6, 7, 8, 10, 12, 14, 16 }) {
    SCOPED_TRACE (Twr);
    SetUp ();
    Configure (emu::DramType::Ddr3, { { 1, 0 } }, 3);
    for (auto &Ch : Data->Outputs.Controller.Channel) {
      Ch.Timing[0].tWR = Twr;
    }
    ASSERT_EQ (JedecInit (Data), 0u);
    EXPECT_EQ (H->Dram.Decode (0, 0).WriteRecovery, Twr);
    EXPECT_EQ (H->Dram.Decode (1, 0).WriteRecovery, Twr);
  }

  // Auto self-refresh (MR2 bit 6) wins over the extended temperature
  // range's double refresh (MR2 bit 7, and the shadow's bit for the DIMM).
  struct Case { UINT8 Asr, Double; bool Bit6, Bit7; } Cases[] = {
    { 0, 0, false, false }, { 0, 1, false, true }, { 1, 0, true, false }, { 1, 1, true, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << "ASR " << +C.Asr << ", 2x " << +C.Double);
    SetUp ();
    Configure (emu::DramType::Ddr3, { { 1, 0 } }, 3);
    for (auto &Ch : Data->Outputs.Controller.Channel) {
      Ch.Dimm[0].AutoSelfRefresh      = C.Asr;
      Ch.Dimm[0].ExtTempDoubleRefresh = C.Double;
    }
    ASSERT_EQ (JedecInit (Data), 0u);
    for (unsigned Ch = 0; Ch < 2; Ch++) {
      const uint16_t  Mr2 = H->Dram.ModeRegister (Ch, 0, 2);
      EXPECT_EQ ((Mr2 & (1u << 6)) != 0, C.Bit6) << Ch;
      EXPECT_EQ ((Mr2 & (1u << 7)) != 0, C.Bit7) << Ch;
      EXPECT_EQ (H->Mc.Get32 (0x424C + 0x400 * Ch), (C.Bit7 ? (1u << 14) : 0u) | Mr2) << Ch;
    }
  }
}

TEST_F (DramRig, Lpddr3ZqCalibrationsByKind)
{
  // MR10: 0xFF reset, 0xAB initialisation (long), 0x56 short.
  struct Case { UINT8 Kind; uint32_t Long; } Cases[] = { { 1, 1 }, { 2, 0 } };
  for (const auto &C : Cases) {
    SCOPED_TRACE (+C.Kind);
    SetUp ();
    Configure (emu::DramType::Lpddr3, { { 2, 0 } }, 1, 32);
    ASSERT_EQ (JedecInit (Data), 0u);
    const size_t  Before = H->Dram.Events ().size ();
    ASSERT_EQ (IssueZqCalibration (Data, 3, C.Kind), 0u);
    unsigned  Zq = 0;
    for (size_t i = Before; i < H->Dram.Events ().size (); i++) {
      const auto  &E = H->Dram.Events ()[i];
      if (E.What == emu::DramEvent::Zq) {
        EXPECT_EQ (E.Value, C.Long) << E.Channel << " " << E.Rank;
        Zq++;
      }
    }
    EXPECT_EQ (Zq, 4u) << "every rank of both channels";
  }
}

TEST_F (DramRig, MirroredOddRanksDecodeLikeTheEvenOnes)
{
  struct Case { const char *What; emu::DramType Type; } Cases[] = {
    { "DDR3 x8", emu::DramType::Ddr3 }, { "DDR4 x8", emu::DramType::Ddr4 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (C.Type, { { 2, 0 } }, 1, 8, true, 1);
    ASSERT_EQ (JedecInit (Data), 0u) << C.What;
    ExpectNoViolations (H->Dram);
    for (unsigned Mr : { 0u, 1u, 4u }) {
      EXPECT_EQ (H->Dram.ModeRegister (0, 1, Mr), H->Dram.ModeRegister (0, 0, Mr)) << C.What << " MR" << Mr;
    }
    EXPECT_EQ (H->Dram.Decode (0, 1).CasLatency, C.Type == emu::DramType::Ddr4 ? 17u : 11u) << C.What;
  }

  // Pins of the odd rank: MR0 0x0128 becomes 0x00D0 with bank 0, MR1 bank 2;
  // on DDR4 x8 MR4 becomes bank 8 and address bit 11 moves to bit 13.
  DIMM_OUTPUT  Dimm{};
  Dimm.DeviceWidth      = 8;
  Data->Outputs.DramType = DRAM_TYPE_DDR3;
  EXPECT_EQ (MirrorAddress (Data, &Dimm, 0, 0x0128), 0x000000D0u);
  EXPECT_EQ (MirrorAddress (Data, &Dimm, 1, 0) >> 24, 2u);
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  EXPECT_EQ (MirrorAddress (Data, &Dimm, 4, 0x0800), 0x08002000u);
  EXPECT_EQ (MirrorAddress (Data, &Dimm, 1, 0) >> 24, 2u);
}

TEST_F (DramRig, ANotMirroredRecordForAMirroredDimmReachesTheOddRankWrong)
{
  Configure (emu::DramType::Ddr4, { { 2, 0 } }, 1, 8, true, 1);
  Data->Outputs.Controller.Channel[0].Dimm[0].AddressMirror = 0;
  JedecInit (Data);
  EXPECT_NE (H->Dram.ModeRegister (0, 1, 0), H->Dram.ModeRegister (0, 0, 0));
  EXPECT_FALSE (H->Dram.Violations ().empty ());    // MR4 lands as MR8's bank, MR5 as MR6 ...
}

TEST_F (DramRig, CompositionErrorsSendNothing)
{
  struct Case { const char *What; emu::DramType Type; unsigned Board; uint16_t Wr, Rtp, Cl; UINT32 (*Send) (MEMORY_INIT_DATA *); UINT32 Status; } Cases[] = {
    { "DDR4 board 4: no ODT entry", emu::DramType::Ddr4, 4, 18, 9, 17, [] (MEMORY_INIT_DATA *D) { return SendDdr4Mr1 (D, 1, 0, 0, 0, 0); }, 1 },
    { "DDR4 board 4: MR2",          emu::DramType::Ddr4, 4, 18, 9, 17, [] (MEMORY_INIT_DATA *D) { return SendDdr4Mr2 (D, 0); }, 1 },
    { "DDR4 tWR 16, tRTP 9",        emu::DramType::Ddr4, 1, 16, 9, 17, [] (MEMORY_INIT_DATA *D) { return SendDdr4Mr0 (D, 0, 0, 0, 1); }, 0x1D },
    { "DDR4 tWR 17",                emu::DramType::Ddr4, 1, 17, 9, 17, [] (MEMORY_INIT_DATA *D) { return SendDdr4Mr0 (D, 0, 0, 0, 1); }, 0x0D },
    { "DDR4 tCL 23",                emu::DramType::Ddr4, 1, 18, 9, 23, [] (MEMORY_INIT_DATA *D) { return SendDdr4Mr0 (D, 0, 0, 0, 1); }, 3 },
    { "DDR3 tWR 9",                 emu::DramType::Ddr3, 1, 9, 5, 11, [] (MEMORY_INIT_DATA *D) { return SendDdr3Mr0 (D, 0, 0, 0, 1); }, 0x0D },
    { "DDR3 board 4",               emu::DramType::Ddr3, 4, 12, 6, 11, [] (MEMORY_INIT_DATA *D) { return SendDdr3Mr1 (D, 0, 0, 0, 0, 0, 0); }, 1 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (C.Type, { { 1, 0 } }, C.Board);
    for (auto &Ch : Data->Outputs.Controller.Channel) {
      Ch.Timing[0].tWR = C.Wr;  Ch.Timing[0].tRTP = C.Rtp;  Ch.Timing[0].tCL = C.Cl;
    }
    EXPECT_EQ (C.Send (Data), C.Status) << C.What;
    EXPECT_EQ (Commands (), 0u) << C.What;
  }
}

TEST_F (DramRig, Ddr4LatencyCodesFollowTheDataRate)
{
  struct Case { uint32_t Rate; unsigned Wcl, Tccdl; } Cases[] = {
    { 1333, 4, 4 }, { 1600, 4, 5 }, { 2400, 5, 6 }, { 2401, 6, 7 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
    Data->Outputs.DataRate = C.Rate;
    ASSERT_EQ (JedecInit (Data), 0u) << C.Rate;
    emu::DecodedModeRegisters  D = H->Dram.Decode (0, 0);
    EXPECT_EQ (D.WriteCommandLatency, C.Wcl) << C.Rate;
    EXPECT_EQ (D.TccdL, C.Tccdl) << C.Rate;
  }
}

TEST_F (DramRig, Lpddr3ResetThenModeRegistersByDataRate)
{
  struct Case { uint32_t Rate; uint32_t Status; uint8_t Mr2; } Cases[] = {
    { 1333, 0, 0x18 }, { 1334, 0, 0x1A }, { 1867, 0, 0x1C }, { 2133, 0, 0x1E }, { 2134, MRC_TRAINING_FAILED, 0 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (emu::DramType::Lpddr3, { { 2, 0 } }, 0, 32);
    Data->Outputs.DataRate         = C.Rate;
    Data->Outputs.ControllerOption = 1;           // high-speed ODT
    // Before command training: reset and MR63 only.
    ASSERT_EQ (JedecInit (Data), 0u) << C.Rate;
    EXPECT_EQ (Commands (), 4u) << C.Rate;        // MR63 to each of four ranks
    EXPECT_EQ (+Data->Outputs.ModeRegistersValid, 0);

    EXPECT_EQ (ProgramLpddrModeRegisters (Data), C.Status) << C.Rate;
    ExpectNoViolations (H->Dram);
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      EXPECT_EQ (H->Dram.ZqCalibrations (Channel, 1), 1u);
      EXPECT_EQ (H->Dram.ModeRegister (Channel, 0, 2), C.Mr2) << C.Rate;
      if (C.Status == 0) {
        EXPECT_EQ (H->Dram.ModeRegister (Channel, 1, 1), 0x43u);
        EXPECT_EQ (H->Dram.ModeRegister (Channel, 1, 3), 0x01u);
        EXPECT_EQ (H->Dram.ModeRegister (Channel, 0, 11), 4u);
        EXPECT_EQ (H->Dram.ModeRegister (Channel, 1, 11), 0u);
        EXPECT_EQ (H->Mc.Get32 (0x1C20 + 0x100 * Channel) & 0x30, 0x20u);
      }
    }
  }

  // After command training JedecInit programs them itself from the kept values.
  Data->Outputs.DataRate                 = 1600;
  Data->Outputs.LpddrCommandTrainingDone = 1;
  ASSERT_EQ (JedecInit (Data), 0u);
  EXPECT_EQ (H->Dram.ModeRegister (1, 0, 2), 0x1Au);
  ExpectNoViolations (H->Dram);
}

TEST_F (DramRig, Lpddr3PartsThatAllSupportItSwitchToWriteLatencySetB)
{
  // Task 0xDD2D: every rank's MR0 bit 6 set switches the controller's CWL and
  // the DRAMs' MR2 together through a clean re-initialisation; one rank
  // without it leaves both alone.
  struct Case { const char *What; uint8_t Rank1Info; bool Switches; } Cases[] = {
    { "every rank supports set B", 0x40, true },
    { "rank 1 does not",           0x00, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (emu::DramType::Lpddr3, { { 2, 0 } }, 0, 32);
    emu::BoardSwizzle  Straight;
    for (unsigned i = 0; i < 64; i++) {
      Straight.DqMap[i] = (uint8_t)i;
    }
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      H->Dram.SetSwizzle (Channel, Straight);
      std::memcpy (Data->Inputs.Channel[Channel].DqsMap, Straight.DqsMap.data (), 8);
      std::memcpy (Data->Inputs.Channel[Channel].CaToDqMap, Straight.DqMap.data (), 64);
      for (unsigned Rank = 0; Rank < 2; Rank++) {
        emu::DramRankSpec  S{ emu::DramType::Lpddr3, 32, 2, false, 0x06 };
        S.DeviceInfo = (Rank == 1) ? C.Rank1Info : 0x40;
        H->Dram.Populate (Channel, Rank, S);
      }
    }
    Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_ALT_WRITE_LATENCY;
    Data->Outputs.UnitIntervalPs = 625;
    ProgramChannelTimings (Data);
    ASSERT_EQ (JedecInit (Data), 0u);
    ASSERT_EQ (ProgramLpddrModeRegisters (Data), 0u);
    Data->Outputs.LpddrCommandTrainingDone = 1;
    size_t  Before = Commands ();

    ASSERT_EQ (ApplyLpddr3AltWriteLatency (Data), 0u);
    ExpectNoViolations (H->Dram);
    EXPECT_EQ (+Data->Outputs.Lpddr3WriteLatencySetB, C.Switches ? 1 : 0);
    EXPECT_EQ (+Data->Outputs.ModeRegistersValid, 1);           // the remembered flag is back
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      uint32_t  Latency = H->Mc.Get32 (0x4070 + 0x400 * Channel);
      EXPECT_EQ ((Latency >> 21) & 0x1F, C.Switches ? 8u : 5u) << Channel;   // tCWL 10 or 7, less 2
      EXPECT_EQ ((uint32_t)Status.Channel[Channel].Images[IMAGE_4070], Latency);
      for (unsigned Rank = 0; Rank < 2; Rank++) {
        EXPECT_EQ (H->Dram.ModeRegister (Channel, Rank, 2), C.Switches ? 0x5Au : 0x1Au) << Channel << "/" << Rank;
      }
    }
    if (!C.Switches) {
      EXPECT_EQ (Commands (), Before);                          // no re-initialisation
    }
  }
}

TEST_F (DramRig, ModeRegisterReadsComeBackThroughTheBoardSwizzle)
{
  Configure (emu::DramType::Lpddr3, { { 1, 0 } }, 0, 32, false, 1);
  emu::BoardSwizzle  S;
  S.DqsMap = { 3, 0, 1, 2, 5, 4, 7, 6 };          // DRAM byte 0 on lane 1, byte 2 on lane 3 ...
  for (unsigned Lane = 0; Lane < 8; Lane++) {
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      S.DqMap[8 * Lane + Bit] = (uint8_t)(8 * S.DqsMap[Lane] + (7 - Bit));   // bits reversed in every byte
    }
  }
  H->Dram.SetSwizzle (0, S);
  std::memcpy (Data->Inputs.Channel[0].DqsMap, S.DqsMap.data (), 8);
  std::memcpy (Data->Inputs.Channel[0].CaToDqMap, S.DqMap.data (), 64);
  H->Dram.Populate (0, 0, { emu::DramType::Lpddr3, 32, 2, false, 0x13 });

  UINT8  Value[4];
  ASSERT_EQ (ReadModeRegister (Data, 0, 0, 5, Value), 0u);
  EXPECT_EQ (Value[0], 0x13);
  EXPECT_EQ (Value[1], 0x13);                       // x32: byte 1 repeats byte 0
  EXPECT_EQ (Value[2], 0x13);
  EXPECT_EQ (Value[3], 0x13);

  // A bit the command-bus training never found (0xFF) or not trained yet (0)
  // adds nothing, rather than a shift by a huge or negative count.
  Data->Inputs.Channel[0].CaToDqMap[8 * 1 + 7] = 0xFF;   // DQ 0 of byte 0
  Data->Inputs.Channel[0].CaToDqMap[8 * 3 + 0] = 0;      // DQ 39 of byte 2 -> 0
  ASSERT_EQ (ReadModeRegister (Data, 0, 0, 5, Value), 0u);
  EXPECT_EQ (Value[0], 0x12);
  EXPECT_EQ (Value[2], 0x13);
}

// ---------------------------------------------------------------------------
// Test engine.
// ---------------------------------------------------------------------------

TEST_F (DramRig, TestEngineSetupRanksAndRuns)
{
  Configure (emu::DramType::Ddr4, { { 2, 2 } }, 1);
  Data->Outputs.Controller.Channel[0].RankMask = 0x3;    // ranks 0 and 1 on channel 0
  Data->Outputs.Controller.Channel[1].RankMask = 0xA;    // ranks 1 and 3 on channel 1

  TEST_ADDRESS_PATTERN  Range = { { 0, 0, 0, 0 }, { 0, 3, 0x3FF, 0x3F8 }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 1, 1 } };
  TEST_DATA_PATTERN     Pattern = { 4, 0, 9, 2 };
  SetupTest (Data, 3, 0, 0x80, 10, &Range, 1, &Pattern, FALSE, FALSE, 0);
  EXPECT_EQ (H->Mc.Get32 (0x49A0), 8u);                     // b = 7, e = 4
  EXPECT_EQ (H->Mc.Get32 (0x4808) & 0xFF, 7u);              // cN = 7
  EXPECT_EQ ((H->Mc.Get32 (0x4808) >> 22) & 0xF, 1u);
  EXPECT_EQ (H->Mc.Get32 (0x480C) & 0xFF, 7u);
  EXPECT_EQ (+Pattern.Count, 0x44);

  TEST_DATA_PATTERN  Small = { 4, 0, 9, 2 };
  SetupTest (Data, 1, 5, 0x40, 10, &Range, 1, &Small, FALSE, FALSE, 0);
  EXPECT_EQ (H->Mc.Get32 (0x4808) & 0xFF, 0xC0u);           // N = 0x40: linear
  EXPECT_EQ (H->Mc.Get32 (0x480C) & 0xFF, 7u);              // 2N = 0x80: exponent
  EXPECT_EQ (H->Mc.Get32 (0x49A0), 1u);                     // kind 5 ignores L
  EXPECT_EQ (H->Mc.Get32 (0x48A8 + 8), 0u);                 // channel 1 outside the mask

  SetupTest (Data, 3, 0, 0x80, 10, &Range, 1, &Pattern, FALSE, FALSE, 0);
  EXPECT_EQ (SelectTestRanks (Data, 1, 0xF, 0), 2u);
  EXPECT_EQ (H->Mc.Get32 (0x4934), 0x31u);
  EXPECT_EQ ((H->Mc.Get32 (0x48F0 + 4) >> 24) & 7, 1u);
  EXPECT_EQ (SelectTestRanks (Data, 0, 0x8, 0), 0u);        // rank 3 absent on channel 0
  EXPECT_EQ (H->Mc.Get32 (0x4930), 0u);
  ASSERT_EQ (SelectTestRanks (Data, 0, 0x3, 0), 1u);

  const UINT8  Loops[4] = { 1, 1, 1, 1 };
  EXPECT_EQ (RunTest (Data, 3, 1, Loops, TRUE, 0), 0u);
  EXPECT_EQ (H->Engine.Runs (), 4u);
  EXPECT_EQ (H->Engine.LastRanks (1), (std::vector<unsigned>{ 1, 3 }));
  EXPECT_TRUE (H->Engine.Violations ().empty ());

  // A stuck bit inside the range of channel 1 rank 3: mode 1 stops after
  // the first iteration that shows it (error-stop mode 1).  Line 40 of the
  // walk reaches it: the second rank of the list (every 32 lines), bank and
  // row 10 / 4 (every 4 lines), column line 40.
  H->Dram.StickBit (1, 3, 2, 10, 40 * 8, 5, 3, 1);
  unsigned  Runs = H->Engine.Runs ();
  EXPECT_EQ (RunTest (Data, 3, 1, Loops, TRUE, 0), 2u);
  EXPECT_EQ (H->Engine.Runs (), Runs + 1);
  EXPECT_EQ (H->Engine.ErrorLanes (1), 1u << 5);
  EXPECT_EQ (H->Engine.ErrorLanes (0), 0u);
}

/// Snapshots, at each start of the test engine, the registers the modes reprogram.
struct EngineStarts : emu::McExtension {
  emu::McRegisters  *Mc = nullptr;
  struct Start { uint32_t Control, IncLow, IncHigh, StartHigh, WrapHigh, Turnaround, Turnaround1; std::vector<uint64_t> Seeds; };
  std::vector<Start>     Starts;
  std::vector<uint64_t>  Seeds;
  void AfterWrite (uint32_t Offset, unsigned Size, uint64_t Value) override
  {
    if (Offset == 0x41C8) {
      Seeds.push_back (Value);
    }
    if (Offset != 0x4800) {
      return;
    }
    Starts.push_back ({ Mc->Get32 (0x48A8), Mc->Get32 (0x4910), Mc->Get32 (0x4914), Mc->Get32 (0x48DC), Mc->Get32 (0x48EC),
                        Mc->Get32 (0x400C), Mc->Get32 (0x440C), Seeds });
    Seeds.clear ();
  }
};

TEST_F (DramRig, TestEngineModesReprogramEachIteration)
{
  TEST_ADDRESS_PATTERN  Range = { { 0, 0, 0, 0 }, { 0, 3, 0x3FF, 0x3F8 }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 1, 1 } };
  TEST_DATA_PATTERN     Pattern = { 4, 0, 9, 2 };
  // Each channel its own kept read-to-read turnarounds.
  const uint32_t        Kept400C = 0x00030405, Kept440C = 0x00060708;
  for (UINT8 Mode : { 2, 6, 7, 8, 9, 10, 11, 14, 15 }) {
    SCOPED_TRACE (testing::Message () << "mode " << +Mode);
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 2);
    Status.Channel[0].Images[IMAGE_400C] = Kept400C;
    Status.Channel[1].Images[IMAGE_400C] = Kept440C;
    H->Mc.Set32 (0x400C, Kept400C);
    H->Mc.Set32 (0x440C, Kept440C);
    SetupTest (Data, 3, 0, 0x80, 10, &Range, 0, &Pattern, FALSE, FALSE, 0);
    ASSERT_EQ (SelectTestRanks (Data, 0, 1, 0), 1u);
    ASSERT_EQ (SelectTestRanks (Data, 1, 1, 0), 2u);
    const uint32_t  IncLow = H->Mc.Get32 (0x4910), IncHigh = H->Mc.Get32 (0x4914);
    const uint32_t  StartHigh = H->Mc.Get32 (0x48DC), WrapHigh = H->Mc.Get32 (0x48EC);
    static EngineStarts  Log;
    Log = EngineStarts{};
    Log.Mc = &H->Mc;
    H->Mc.AddExtension (&Log);
    EXPECT_EQ (RunTest (Data, 3, Mode, nullptr, TRUE, 0), 0u);
    const unsigned  Iterations = (Mode == 2) ? 7 : (Mode == 6 || Mode == 7) ? 1 : (Mode == 11) ? 4 : (Mode == 14) ? 2 : 8;
    ASSERT_EQ (Log.Starts.size (), Iterations);
    for (unsigned i = 0; i < Iterations; i++) {
      SCOPED_TRACE (i);
      const auto  &S = Log.Starts[i];
      auto  Bank = [] (uint32_t High) { return (High >> 16) & 0xF; };
      switch (Mode) {
        case 2: {
          // The seeds of period 7 with iteration i selected.
          std::vector<uint64_t>  Want;
          std::swap (Want, Log.Seeds);
          LoadPatternSeeds (Data, 0, 7, (UINT8)i, FALSE);
          std::swap (Want, Log.Seeds);
          EXPECT_FALSE (S.Seeds.empty ());
          EXPECT_EQ (S.Seeds, Want);
          break;
        }
        case 6: case 7:
          EXPECT_EQ (Bank (S.StartHigh), 5u);
          EXPECT_EQ (Bank (S.WrapHigh), 0xCu);
          break;
        case 8: case 9: case 10: case 11: {
          unsigned  v = ((Mode == 11) ? (i == 0 || i == 2) : (i == 0 || i == 7)) ? 0 : 1;
          EXPECT_EQ (S.Control >> 24, 0x11u * i);
          // Column increment v (linear), row rate 1, row increment 2^(v + 7).
          EXPECT_EQ (S.IncLow, (IncLow & ~(0x1F000u | BIT19 | 0xFFF00000u)) | (v << 12) | BIT19 | (1u << 20));
          uint32_t  Rank = (Mode == 8 || Mode == 11) ? ((v << 24) | BIT31) : ((v + 5) << 24);
          EXPECT_EQ (S.IncHigh, (IncHigh & ~(0xFu | BIT5 | (0x1Fu << 24) | BIT31)) | (v + 7) | Rank);
          if (Mode == 10) {
            EXPECT_EQ (Bank (S.StartHigh), v == 0 ? 1u : 5u);
            EXPECT_EQ (Bank (S.WrapHigh), v == 0 ? 4u : 0xCu);
          } else if (Mode == 11) {
            const unsigned  Start[4] = { 0, 4, 1, 5 }, Wrap[4] = { 3, 11, 4, 12 };
            EXPECT_EQ (Bank (S.StartHigh), Start[i]);
            EXPECT_EQ (Bank (S.WrapHigh), Wrap[i]);
          } else {
            EXPECT_EQ (Bank (S.StartHigh), Bank (StartHigh));
            EXPECT_EQ (Bank (S.WrapHigh), Bank (WrapHigh));
          }
          break;
        }
        case 14:
          EXPECT_EQ (S.Turnaround, Kept400C + i * 0x101);
          EXPECT_EQ (S.Turnaround1, Kept440C + i * 0x101);
          break;
        case 15: {
          unsigned  j = i % 4;
          EXPECT_EQ (S.Turnaround, Kept400C + j * 0x10101);
          EXPECT_EQ (S.Turnaround1, Kept440C + j * 0x10101);
          EXPECT_EQ (S.IncHigh, (IncHigh & ~((0x1Fu << 24) | BIT31)) | ((i <= 3) ? (0x1Fu << 24) : 0) | BIT31);
          break;
        }
      }
    }
    if (Mode == 14 || Mode == 15) {
      EXPECT_EQ (H->Mc.Get32 (0x400C), Kept400C) << "the kept turnarounds back";
      EXPECT_EQ (H->Mc.Get32 (0x440C), Kept440C) << "channel 1's own kept turnarounds back";
    }
  }
}

TEST_F (DramRig, AnAddressRangeBeyondTheRankFailsTheTest)
{
  // A rank of 0x8000 rows: the last row is 0x7FFF.
  struct Case { UINT16 WrapRow; const char *Violation; } Cases[] = {
    { 0xFFFF, "row 65535" }, { 0x8000, "row 32768" }, { 0x7FFF, nullptr },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.WrapRow);
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
    H->Engine.SetGeometry (0, 0, { 16, 0x8000, 1024 });
    TEST_ADDRESS_PATTERN  Range = { { 0, 0, 0, 0 }, { 0, 3, C.WrapRow, 0x3F8 }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 1, 1 } };
    TEST_DATA_PATTERN     Pattern = { 4, 0, 9, 2 };
    SetupTest (Data, 1, 0, 0x80, 10, &Range, 0, &Pattern, FALSE, FALSE, 0);
    SelectTestRanks (Data, 0, 1, 0);
    RunTest (Data, 1, 0, nullptr, TRUE, 0);
    if (C.Violation == nullptr) {
      EXPECT_TRUE (H->Engine.Violations ().empty ()) << H->Engine.Violations ()[0];
      continue;
    }
    ASSERT_EQ (H->Engine.Violations ().size (), 1u);
    EXPECT_NE (H->Engine.Violations ()[0].find (C.Violation), std::string::npos) << H->Engine.Violations ()[0];
  }
}

TEST_F (DramRig, BankNumbersPastAnEightBankRankReachTheBanksItHas)
{
  // The bank range 5-0xC that some tests program on every DRAM type: an
  // eight-bank DDR3 rank sees it as each of its banks once.
  Configure (emu::DramType::Ddr3, { { 1, 0 } }, 1, 8, false, 1);
  H->Engine.SetGeometry (0, 0, { 8, 0x8000, 1024 });
  TEST_ADDRESS_PATTERN  Range = { { 0, 5, 0, 0 }, { 0, 0xC, 0x7FF, 0x3F8 }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 1, 1 } };
  TEST_DATA_PATTERN     Pattern = { 4, 0, 9, 2 };
  H->Dram.StickBit (0, 0, 4, 7, 28 * 8, 3, 2, 1);          // bank 12 on the pins the rank has, at line 28
  SetupTest (Data, 1, 0, 0x80, 10, &Range, 0, &Pattern, FALSE, FALSE, 0);
  SelectTestRanks (Data, 0, 1, 0);
  RunTest (Data, 1, 0, nullptr, TRUE, 0);
  EXPECT_TRUE (H->Engine.Violations ().empty ());
  EXPECT_EQ (H->Engine.ErrorLanes (0), 1u << 3);
}

/// Fails the test engine's channel 0 once the read-to-read turnaround
/// register leaves its kept value (the second iteration of modes 14 and 15):
/// a stuck bit in the tested range, or a sequencer that hangs.
struct FailOnMovedTurnaround : emu::McExtension {
  emu::Dram          *Devices = nullptr;
  emu::McTestEngine  *Engine  = nullptr;
  uint32_t           Kept = 0;
  bool               Hang = false;
  void AfterWrite (uint32_t Offset, unsigned, uint64_t Value) override
  {
    if (Offset != 0x400C || (uint32_t)Value == Kept) {
      return;
    }
    if (Hang) {
      Engine->Hangs[0] = true;
    } else {
      Devices->StickBit (0, 0, 2, 2, 0x40, 5, 3, 1);        // line 8 of the walk
    }
  }
};

TEST_F (DramRig, TurnaroundModesPutTheTurnaroundBackWhenTheRunEndsEarly)
{
  struct Case {
    UINT8  Mode;
    bool   Hang;          ///< a time-out instead of an error stop
  } Cases[] = { { 14, false }, { 15, false }, { 14, true }, { 15, true } };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << "mode " << +C.Mode << (C.Hang ? ", the engine hangs" : ", an error stop"));
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
    static FailOnMovedTurnaround  Fail;
    Fail = FailOnMovedTurnaround{};
    Fail.Devices = &H->Dram;
    Fail.Engine  = &H->Engine;
    Fail.Kept    = 0x00030405;
    Fail.Hang    = C.Hang;
    H->Mc.AddExtension (&Fail);
    Status.Channel[0].Images[IMAGE_400C] = Fail.Kept;
    H->Mc.Set32 (0x400C, Fail.Kept);

    TEST_ADDRESS_PATTERN  Range = { { 0, 0, 0, 0 }, { 0, 3, 0x3FF, 0x3F8 }, { 0, 0, 0, 0 }, { 0x20, 3, 3, 0 }, { 1, 1, 1, 1 } };
    TEST_DATA_PATTERN     Pattern = { 4, 0, 9, 2 };
    SetupTest (Data, 1, 0, 0x80, 10, &Range, 1, &Pattern, FALSE, FALSE, 0);
    ASSERT_EQ (SelectTestRanks (Data, 0, 1, 0), 1u);
    unsigned  Runs = H->Engine.Runs ();
    EXPECT_EQ (RunTest (Data, 1, C.Mode, nullptr, TRUE, 0), 1u);
    EXPECT_EQ (H->Engine.Runs (), Runs + 2) << "ended in the second iteration";
    EXPECT_EQ (H->Mc.Get32 (0x400C), Fail.Kept);
  }
}

// ---------------------------------------------------------------------------
// Whole-rank test and scrub, the TXT step.
// ---------------------------------------------------------------------------

/// The engine's walk as the controller runs it, programmed register by
/// register on channel 0 rank 0 (16 banks, 65536 rows, 1024 columns): the
/// zeros a write leaves say which lines it reached.
TEST_F (DramRig, TheEngineWritesTheLinesItsCountsLoopsAndIncrementsReach)
{
  auto  At = [] (unsigned Bank, unsigned Row, unsigned Col) {
    return ((uint64_t)((Bank << 16) | ((Row >> 8) & 0x3FF)) << 32) | ((Row & 0xFF) << 24) | (Col & 0xFF8);
  };
  // Rates: n lines (linear) or 2^e lines.
  auto  Lin = [] (unsigned n) { return (n - 1) | 0x80u; };
  auto  Exp = [] (unsigned e) { return e; };
  auto  Increments = [] (unsigned ColStep, unsigned ColRate, unsigned RowStep, unsigned RowRate, unsigned BankStep = 0,
                         unsigned BankRate = 0) {
    uint32_t  Low  = (ColStep << 3) | ((ColRate & 0x1F) << 12) | ((ColRate & 0x80) ? BIT19 : 0) | (RowStep << 20);
    uint32_t  High = (RowRate & 0xF) | ((RowRate & 0x80) ? BIT5 : 0) | (BankStep << 6) | ((BankRate & 0x1F) << 12) |
                     ((BankRate & 0x80) ? BIT19 : 0);
    return ((uint64_t)High << 32) | Low;
  };
  constexpr uint32_t  Write = 1u << 22, Read = 0, Restart = 1u << 27;
  struct Case {
    const char               *What;
    uint64_t                 Wrap, Increment;
    std::vector<uint32_t>    Subs;          ///< sub-sequence words from 0
    unsigned                 FirstSub, LastSub;
    uint32_t                 Loops;
    std::vector<std::array<unsigned, 3>>  Zero, Kept;   ///< {bank, row, column}
  } Cases[] = {
    { "a row a loop, four loops", At (0, 65535, 1016), Increments (1, Lin (1), 1, Exp (7)), { Write | 7 }, 0, 0, 4,
      { { 0, 0, 0 }, { 0, 3, 1016 } }, { { 0, 4, 0 }, { 1, 0, 0 } } },
    { "five lines (a linear count)", At (0, 65535, 1016), Increments (1, Lin (1), 1, Exp (7)), { Write | 0x85 }, 0, 0, 1,
      { { 0, 0, 32 } }, { { 0, 0, 40 } } },
    { "every other line", At (0, 65535, 1016), Increments (2, Lin (1), 1, Exp (10)), { Write | 2 }, 0, 0, 1,
      { { 0, 0, 0 }, { 0, 0, 48 } }, { { 0, 0, 8 }, { 0, 0, 64 } } },
    { "the column back at its start past the wrap, the row every 4 lines", At (0, 65535, 24), Increments (1, Lin (1), 1, Lin (4)),
      { Write | 0x8C }, 0, 0, 1, { { 0, 2, 24 } }, { { 0, 0, 32 }, { 0, 3, 0 } } },
    { "a sub-sequence going on where the last stopped", At (0, 65535, 1016), Increments (1, Lin (1), 1, Exp (7)),
      { Write | 0x82, Write | 0x82 }, 0, 1, 1, { { 0, 0, 24 } }, { { 0, 0, 32 } } },
    { "a sub-sequence from the start address", At (0, 65535, 1016), Increments (1, Lin (1), 1, Exp (7)),
      { Write | 0x82, Write | Restart | 0x82 }, 0, 1, 1, { { 0, 0, 8 } }, { { 0, 0, 16 } } },
    { "only the sub-sequences from the start pointer", At (0, 65535, 1016), Increments (1, Lin (1), 1, Exp (7)),
      { Write | 0x88, Read | Restart | 0x88 }, 1, 1, 1, {}, { { 0, 0, 0 } } },
    // Rows every 8 lines (two column cycles), banks every 16: bank 0 takes rows 0-1, bank 1 rows 2-3.
    { "a bank stepping inside the rows' cycle", At (1, 3, 24), Increments (1, Lin (1), 1, Lin (8), 1, Lin (16)),
      { Write | 0xA0 }, 0, 0, 1, { { 0, 1, 24 }, { 1, 2, 0 }, { 1, 3, 24 } }, { { 0, 2, 0 }, { 1, 0, 0 }, { 1, 1, 24 } } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
    H->Mc.Write (0x48A8, 8, ((uint64_t)2 << 32) | (C.LastSub << 28) | (C.FirstSub << 24) | 0x1800);
    H->Mc.Write (0x4930, 4, 0);
    H->Mc.Write (0x48D8, 8, 0);
    H->Mc.Write (0x48E8, 8, C.Wrap);
    H->Mc.Write (0x4910, 8, C.Increment);
    for (size_t i = 0; i < C.Subs.size (); i++) {
      H->Mc.Write (0x4808 + 4 * (uint32_t)i, 4, C.Subs[i]);
    }
    H->Mc.Write (0x49A0, 4, C.Loops);
    H->Mc.Write (0x4200, 4, 0x40);                          // zeros
    H->Mc.Write (0x4800, 4, 1);
    for (const auto &Z : C.Zero) {
      EXPECT_TRUE (H->Dram.IsZero (0, 0, Z[0], Z[1], Z[2])) << Z[0] << " " << Z[1] << " " << Z[2];
    }
    for (const auto &K : C.Kept) {
      EXPECT_FALSE (H->Dram.IsZero (0, 0, K[0], K[1], K[2])) << K[0] << " " << K[1] << " " << K[2];
    }
    EXPECT_TRUE (H->Engine.Violations ().empty ());
  }

  // A loop count of 0 runs until it is stopped: never done before.
  SetUp ();
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
  H->Mc.Write (0x48A8, 8, ((uint64_t)2 << 32) | 0x1800);
  H->Mc.Write (0x4808, 4, Read | Restart | 7);
  H->Mc.Write (0x49A0, 4, 0);
  H->Mc.Write (0x4800, 4, 1);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ (H->Mc.Read (0x4804, 4) & (1u << 16), 0u);
  }
  H->Mc.Write (0x4800, 4, 2);
  EXPECT_NE (H->Mc.Read (0x4804, 4) & (1u << 16), 0u);
}

TEST_F (DramRig, StagedRegistersTakeTheirValuesAtTheRegisterUpdate)
{
  H->Mc.Set32 (0x4404, 0x11);
  H->Mc.Set32 (0x5004, 0x10);
  H->Mc.Write (0x4404, 4, 0x22);
  H->Mc.Write (0x5004, 4, 0x3011);
  // Read back as written; the controller keeps its values, but for the ECC bits.
  EXPECT_EQ (H->Mc.Get32 (0x4404), 0x22u);
  EXPECT_EQ (H->Mc.Applied32 (0x4404), 0x11u);
  EXPECT_EQ (H->Mc.Applied32 (0x5004), 0x3010u);
  EXPECT_EQ (H->Mc.Applied32 (0x4408), H->Mc.Get32 (0x4408)) << "not staged";
  EXPECT_EQ (RequestRegisterUpdate (Data), 0u);
  EXPECT_EQ (H->Mc.Applied32 (0x4404), 0x22u);
  EXPECT_EQ (H->Mc.Applied32 (0x5004), 0x3011u);
}

TEST_F (DramRig, ScrubZeroesEveryRankWhenAskedFor)
{
  struct Case { const char *What; bool Ecc, Clean, Marker, Scrubbed; } Cases[] = {
    { "nothing asks",       false, false, false, false },
    { "ECC",                true,  false, false, true  },
    { "clean memory",       false, true,  false, true  },
    { "marker",             false, false, true,  true  },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 2, 1 } }, 1);
    Data->Outputs.EccEnabled  = C.Ecc ? 1 : 0;
    Data->Inputs.CleanMemory  = C.Clean ? 1 : 0;
    Data->Outputs.ScrubMarker = C.Marker ? SCRUB_MARKER : 0;
    H->Mc.Set32 (0x403C, 0x1234);
    EXPECT_EQ (ScrubMemory (Data), 0u) << C.What;
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      for (unsigned Rank : { 0u, 1u, 2u }) {
        for (unsigned Sample : { 0u, 7u, 12345u }) {
          unsigned  Bank = Sample % 16, Row = (Sample * 7919) % 65536, Col = (Sample * 8) % 1024;
          EXPECT_EQ (H->Dram.IsZero (Channel, Rank, Bank, Row, Col), C.Scrubbed) << C.What << " " << Channel << "/" << Rank;
        }
        EXPECT_EQ (H->Dram.IsZero (Channel, Rank, 15, 65535, 1023), C.Scrubbed) << C.What;
      }
    }
    EXPECT_EQ (H->Mc.Get32 (0x403C), 0x1234u) << C.What;
    EXPECT_TRUE (H->Engine.Violations ().empty ()) << C.What;
    EXPECT_EQ (H->Mc.Get32 (0x48A8), (C.Scrubbed && !C.Marker) ? 0x3000u : (C.Marker ? 0x1800u : 0u)) << C.What;
  }
}

TEST_F (DramRig, MemoryTestFindsAStuckBitAndTheBootGoesOn)
{
  Configure (emu::DramType::Ddr4, { { 2, 1 } }, 1);
  EXPECT_EQ (TestMemory (Data), 0u);
  EXPECT_EQ ((uint32_t)Data->Outputs.MemoryTestFailed, 0u);
  EXPECT_EQ (H->Engine.LastRanks (0), (std::vector<unsigned>{ 2 }));

  H->Dram.StickBit (1, 2, 1, 0x2000, 0x100, 4, 0, 1);      // bank 1: the sweep's bank
  EXPECT_EQ (TestMemory (Data), 0u);
  EXPECT_EQ ((uint32_t)Data->Outputs.MemoryTestFailed, 1u);
  EXPECT_EQ (H->Mc.Get32 (0x48A8 + 8), 0x3000u);
  EXPECT_TRUE (H->Engine.Violations ().empty ());
}

TEST_F (DramRig, DensityCheckAgainstTheDeviceTable)
{
  struct Case { const char *What; uint8_t Code; uint32_t Rows; uint16_t Columns; uint8_t Width, Banks, Groups; uint32_t Failed; } Cases[] = {
    { "8 Gb x8, code 5",          5,  65536,  1024, 8,  4, 4, 0 },
    { "8 Gb x8 claiming 4 Gb",    4,  65536,  1024, 8,  4, 4, 1 },
    { "12 Gb, code 8",            8,  98304,  1024, 8,  4, 4, 0 },
    { "3 Gb, code 10",            10, 49152,  1024, 4,  4, 4, 0 },
    { "18 Gb, code 12",           12, 147456, 1024, 8,  4, 4, 0 },
    { "code 13 is no density",    13, 65536,  1024, 8,  4, 4, 1 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
    DIMM_OUTPUT  &D = Data->Outputs.Controller.Channel[0].Dimm[0];
    D.DensityCode = C.Code;  D.RowCount = C.Rows;  D.ColumnCount = C.Columns;
    D.DeviceWidth = C.Width; D.Banks = C.Banks;    D.BankGroups = C.Groups;
    H->Engine.SetGeometry (0, 0, { 16, C.Rows, C.Columns });
    EXPECT_EQ (TestMemory (Data), 0u) << C.What;
    EXPECT_EQ ((uint32_t)Data->Outputs.MemoryTestFailed, C.Failed) << C.What;
  }
}

TEST_F (DramRig, RunMemoryTestOutcomes)
{
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1);
  uint64_t  Before = fw::VirtualClock::Instance ().NowNs ();
  EXPECT_EQ (RunMemoryTest (Data, 0), 0u);                // no channel: no wait
  EXPECT_LT (fw::VirtualClock::Instance ().NowNs () - Before, 5000000u);  // the I/O reset only

  EXPECT_EQ (RunTxtCheckStep (Data), 0u);
  EXPECT_EQ (H->TxtChecks, 1u);

  // A sequencer that never reports done: a time-out, and the memory is not handed on as tested.
  H->Engine.Hangs[0] = true;
  EXPECT_EQ (RunMemoryTest (Data, 1), (UINT32)MRC_TIMEOUT);
  EXPECT_EQ (TestMemory (Data), 0u);
  EXPECT_EQ ((uint32_t)Data->Outputs.MemoryTestFailed, 1u);
}

// ---------------------------------------------------------------------------
// The memory clock and the termination-derived references.
// ---------------------------------------------------------------------------

TEST_F (DramRig, FrequencySwitch)
{
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1);
  Data->Outputs.DataRate         = 2400;
  Data->Outputs.RefClockSelector = 0;
  Data->Outputs.UnlimitedRate    = 1;
  ASSERT_EQ (SwitchMemoryFrequency (Data), 0u);
  EXPECT_EQ (H->Clock.Requests (), (std::vector<unsigned>{ 9 }));
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 2400u);
  EXPECT_EQ (+Data->Outputs.ClockRatio, 9);
  EXPECT_EQ ((uint32_t)Data->Outputs.Tck, 833333u);

  // Running already: the outputs take the running clock.
  Data->Outputs.DataRate = 0;
  ASSERT_EQ (SwitchMemoryFrequency (Data), 0u);
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 2400u);
  EXPECT_EQ (H->Clock.Requests ().size (), 1u);

  // A wanted ratio of 2 never reaches the request register.
  SetUp ();
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1);
  Data->Inputs.Config.MemoryProfile = MEMORY_PROFILE_USER;
  Data->Inputs.Config.UserRatio     = 2;
  EXPECT_EQ (SwitchMemoryFrequency (Data), (UINT32)MRC_TRAINING_FAILED);
  EXPECT_TRUE (H->Clock.Requests ().empty ());
  EXPECT_EQ (H->Mc.Get32 (0x5E00), 0u);

  // A part fused below the request comes up lower.
  SetUp ();
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1);
  H->Clock.Ceiling = 8;
  EXPECT_EQ (SwitchMemoryFrequency (Data), (UINT32)MRC_TRAINING_FAILED);
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 2133u);
}

TEST_F (DramRig, TheFirstDdr4VrefDqIsTheDividerOfTheDecodedTerminations)
{
  // Board 1, one two-rank DIMM: the DRAMs hold RTT_WR 80, RTT_NOM off and
  // RTT_PARK 240.  Each rank sees t = 240 + 15 parallel to 80 + 15 = 69 ohms,
  // and w = 80.  With the controller's write drive a:
  //   V1 = ((t + 2a) x 1200 / (a + t)) / 2, V = (80 V1 + 15 x 1200) / 95,
  //   offset = the nearest 7.8 mV step from 820 mV, code = offset + 13.
  //   a = 40: V1 = 820, V = 880, offset 8, code 21;
  //   a = 60: V1 = 879, V = 929, offset 14, code 27.
  struct Case { uint16_t Drive; unsigned Code; } Cases[] = { { 40, 21 }, { 60, 27 } };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Drive);
    SetUp ();
    Configure (emu::DramType::Ddr4, { { 2, 0 } }, 1);
    Data->Inputs.Compensation[8] = (UINT8)C.Drive;         // target impedance 1, the write drive
    Data->Inputs.Compensation[9] = 0;
    ASSERT_EQ (JedecInit (Data), 0u);
    ExpectNoViolations (H->Dram);
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      for (unsigned Rank = 0; Rank < 2; Rank++) {
        emu::DecodedModeRegisters  D = H->Dram.Decode (Channel, Rank);
        ASSERT_EQ (D.RttWr, 80u);
        ASSERT_EQ (D.RttNom, 0u);
        ASSERT_EQ (D.RttPark, 240u);
        for (unsigned Device = 0; Device < 8; Device++) {
          EXPECT_EQ (H->Dram.VrefDq (Channel, Rank, Device), C.Code) << Channel << "/" << Rank << "/" << Device;
          EXPECT_FALSE (H->Dram.InVrefTraining (Channel, Rank, Device));
        }
        EXPECT_EQ (Slot (Channel, Rank, 6) & 0x7F, C.Code) << Channel << "/" << Rank;
      }
    }
  }
}

TEST_F (DramRig, TerminationArithmetic)
{
  EXPECT_EQ (ParallelOhms (0xFFFF, 55), 55);
  EXPECT_EQ (ParallelOhms (55, 55), 28);
  EXPECT_EQ (ParallelOhms (75, 135), 48);
  EXPECT_EQ (ParallelOhms (0xFFFF, 0xFFFF), 0x8000);

  // One single-rank DDR4 DIMM: no non-target termination.
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
  EXPECT_EQ (EffectiveTermination (Data, 0, 0, TRUE, TRUE), 0xFFFF);
  EXPECT_EQ (EffectiveTermination (Data, 0, 0, FALSE, TRUE), 95);        // RTT_WR 80 + 15
  // Dual rank: the park termination of the rank's DIMM.
  Configure (emu::DramType::Ddr4, { { 2, 0 } }, 1, 8, false, 1);
  EXPECT_EQ (EffectiveTermination (Data, 0, 1, TRUE, TRUE), 255);
  // Board 4 has no entry.
  Configure (emu::DramType::Ddr4, { { 2, 0 } }, 4, 8, false, 1);
  EXPECT_EQ (EffectiveTermination (Data, 0, 0, TRUE, TRUE), 0);

  // Read reference from a divider: equal legs give code 0, a far larger b nears -48.
  Configure (emu::DramType::Ddr4, { { 1, 0 } }, 1, 8, false, 1);
  SetReadVrefFromDivider (Data, 0, 49, 49);
  EXPECT_EQ ((uint32_t)Data->Outputs.Controller.Channel[0].Training.ReadReferenceCode[3], 0);
  EXPECT_EQ (H->Mc.Get32 (0x200 * 3) >> 26, 0u);
  SetReadVrefFromDivider (Data, 0, 49, 60000);
  EXPECT_EQ ((INT8)Data->Outputs.Controller.Channel[0].Training.ReadReferenceCode[0], -48);
  EXPECT_EQ (H->Mc.Get32 (0) >> 26, 0x10u);                               // -48 in the 6-bit field
}

TEST_F (DramRig, TwoDimmRankMixesTakeTheirOwnTerminationsAndCombineThePark)
{
  // DDR4 on board type 1.  Each DIMM's ranks hold its own entry of the
  // population; the non-target termination a rank sees combines the other
  // DIMM's nominal termination with the parks (its own DIMM's when it has
  // two ranks, in parallel with the other DIMM's when that one has two).
  // Ohms below are the table's plus 15 in series.
  struct Case {
    Population Pop; unsigned Nom[2], Park[2];
    UINT16 NonTarget[2], Effective[2];      // ranks 0 and 2
  } Cases[] = {
    // Population 3: DIMM 0 {240, 40, 240}, DIMM 1 {240, 48, 240}.
    //   rank 0: park off (one rank), par(255, off) = 254 from DIMM 1: par(63, 254) = 50;
    //   rank 2: its own park 255, DIMM 0 single: par(55, 255) = 45.
    { { { 1, 2 } }, { 40, 48 }, { 240, 240 }, { 50, 45 }, { 42, 38 } },
    // Population 4: DIMM 0 {240, 48, 120}, DIMM 1 {240, 40, 120}.
    //   rank 0: par(55, 135) = 39; rank 2: par(63, par(135, off) = 135) = 43.
    { { { 2, 1 } }, { 48, 40 }, { 120, 120 }, { 39, 43 }, { 34, 37 } },
    // Population 5: both {240, 60, 120}: par(75, par(135, 135) = 68) = 36.
    { { { 2, 2 } }, { 60, 60 }, { 120, 120 }, { 36, 36 }, { 32, 32 } },
    // Population 2: both {240, 48, 0}: the other DIMM's nominal alone.
    { { { 1, 1 } }, { 48, 48 }, { 0, 0 }, { 63, 63 }, { 51, 51 } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << C.Pop.Ranks[0] << "+" << C.Pop.Ranks[1]);
    SetUp ();
    Configure (emu::DramType::Ddr4, C.Pop, 1);
    ASSERT_EQ (JedecInit (Data), 0u);
    ExpectNoViolations (H->Dram);
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      for (unsigned Dimm = 0; Dimm < 2; Dimm++) {
        for (unsigned Rank = 2 * Dimm; Rank < 2 * Dimm + C.Pop.Ranks[Dimm]; Rank++) {
          emu::DecodedModeRegisters  D = H->Dram.Decode (Channel, Rank);
          EXPECT_EQ (D.RttWr, 240u) << Channel << "/" << Rank;
          EXPECT_EQ (D.RttNom, C.Nom[Dimm]) << Channel << "/" << Rank;
          EXPECT_EQ (D.RttPark, C.Park[Dimm]) << Channel << "/" << Rank;
          EXPECT_EQ (EffectiveTermination (Data, (UINT8)Channel, (UINT8)Rank, TRUE, TRUE), C.NonTarget[Dimm]) << Channel << "/" << Rank;
          EXPECT_EQ (EffectiveTermination (Data, (UINT8)Channel, (UINT8)Rank, FALSE, TRUE), C.Effective[Dimm]) << Channel << "/" << Rank;
        }
      }
    }
  }
  // The codes in the mode registers: RTT_NOM 40 is 3 and 48 is 5 (MR1 bits
  // 8-10), RTT_PARK 240 is 4 and 120 is 2 (MR5 bits 6-8).
  SetUp ();
  Configure (emu::DramType::Ddr4, { { 1, 2 } }, 1);
  ASSERT_EQ (JedecInit (Data), 0u);
  EXPECT_EQ ((H->Dram.ModeRegister (0, 0, 1) >> 8) & 7, 3u);
  EXPECT_EQ ((H->Dram.ModeRegister (0, 3, 1) >> 8) & 7, 5u);
  EXPECT_EQ ((H->Dram.ModeRegister (0, 2, 5) >> 6) & 7, 4u);
  SetUp ();
  Configure (emu::DramType::Ddr4, { { 2, 1 } }, 1);
  ASSERT_EQ (JedecInit (Data), 0u);
  EXPECT_EQ ((H->Dram.ModeRegister (1, 1, 5) >> 6) & 7, 2u);
}

TEST_F (DramRig, OdtMatrixAndTheOtherDimm)
{
  struct Case { Population Pop; uint32_t Value; uint8_t Target, Other; } Cases[] = {
    { { { 1, 1 } }, 0x11441144, 0x1, 1 },
    { { { 2, 0 } }, 0x00210000, 0x3, 0 },
    { { { 0, 2 } }, 0x84000000, 0xC, 1 },
    { { { 1, 0 } }, 0,          0x4, 0 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    Configure (emu::DramType::Ddr4, C.Pop, 1, 8, false, 1);
    ProgramOdtMatrix (Data, 1);
    EXPECT_EQ (H->Mc.Get32 (0x4080), C.Value);
    EXPECT_NE (H->Mc.Get32 (0x401C) & (1u << 27), 0u);
    EXPECT_EQ (OtherPopulatedDimm (Data, 0, C.Target), C.Other);
  }
  ProgramOdtMatrix (Data, 0);
  EXPECT_EQ (H->Mc.Get32 (0x4080), 0u);
}

TEST_F (DramRig, HeapLayout)
{
  std::vector<uint8_t>  Buffer (0x25, 0xE0);
  ASSERT_EQ (InitMemoryInitHeap (Data, Buffer.data (), 0x25), 0u);
  uint32_t  Base = (uint32_t)(uintptr_t)Buffer.data ();
  uint32_t  Word;
  std::memcpy (&Word, &Buffer[0], 4);  EXPECT_EQ (Word, Base + 12);
  std::memcpy (&Word, &Buffer[4], 4);  EXPECT_EQ (Word, 0x25u - 0x18);
  EXPECT_EQ (Buffer[8], 0);
  std::memcpy (&Word, &Buffer[0x25 - 12], 4);  EXPECT_EQ (Word, Base + 0x25);
  std::memcpy (&Word, &Buffer[0x25 - 8], 4);   EXPECT_EQ (Word, 0u);
  EXPECT_EQ (Buffer[0x25 - 4], 0xE2);
  EXPECT_EQ ((uint32_t)Data->Inputs.Heap, Base);
  EXPECT_EQ ((uint32_t)Data->Inputs.HeapSize, 0x25u);

  // Too small for its two end blocks: nothing written, the inputs still point at it.
  std::vector<uint8_t>  Small (0x10, 0xEE);
  EXPECT_EQ (InitMemoryInitHeap (Data, Small.data (), 0x10), 1u);
  EXPECT_EQ (Small, std::vector<uint8_t> (0x10, 0xEE));
  EXPECT_EQ (InitMemoryInitHeap (Data, nullptr, 0x25), 1u);
}

}  // namespace
