/** @file
  Margin parameters, reference voltages, command timing and the DDR I/O
  compensation from the module's code, on a host call table whose MCHBAR
  window is the controller model with its DRAM devices and the DDR I/O's
  compensation engine and reference generator.  Assertions read the lane
  registers, the compensation results the engine produced, the generator's
  taken offsets and the VrefDQ each DRAM device works with.
**/
#include "../MemoryInit.h"
#include "ControllerWindow.h"

#include <Devices/DdrIoCompensation.h>
#include <Devices/Dram.h>
#include <Devices/EyeModel.h>
#include <Devices/McTestEngine.h>
#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct IoHost {
  emu::HostBridgeWindows   Bridge;
  emu::McRegisters         Mc{ Bridge, emu::HostBridgeCapabilities::Desktop () };
  emu::Dram                Dram{ Mc };
  emu::DdrIoCompensation   Comp{ Mc };
};

VOID   EFIAPI IoCheckpoint (VOID *, UINT16) {}
IoHost *gIoHost;
VOID   EFIAPI IoDramReset (UINT32, UINT32 Level) { gIoHost->Dram.SetResetLevel (Level); }
UINT32 EFIAPI IoVoltageQuery (UINT32, UINT32 Default) { return Default; }
UINT32 EFIAPI IoVoltageRequest (UINT32, UINT32, UINT32 Mv) { return Mv; }

class DdrIoRig : public ::testing::Test {
protected:
  void SetUp () override
  {
    fw::VirtualClock::Instance ().Reset ();
    H   = std::make_unique<IoHost> ();
    Record = std::make_unique<MEMORY_INIT_DATA> ();
    Data   = Record.get ();
    memtest::InitHostRecord (Data, &Status, &Calls, memtest::kMchBar);
    Data->Inputs.HpetBase  = 0xFED00000;
    Data->Inputs.CpuFamily = 0x906E0;
    auto  &P = Calls.Platform;
    memtest::ReachController (&Calls, H->Mc);
    P.ReportCheckpoint = IoCheckpoint;
    Data->Outputs.UnitIntervalPs = 417;
    Data->Outputs.LaneCount      = 8;
    // The board's resistors and the five target impedances, as the policy gives them.
    const UINT16  Comp[8] = { 200, 120, 100, 100, 40, 20, 20, 40 };
    std::memcpy (Data->Inputs.Compensation, Comp, sizeof (Comp));
  }

  /// Channels with the given rank masks (0: absent), DDR4 x8 single DIMM devices.
  void Configure (UINT32 DramType, uint8_t Ranks0, uint8_t Ranks1)
  {
    Data->Outputs.DramType = DramType;
    Data->Outputs.RankMask = 0;
    const uint8_t  Ranks[2] = { Ranks0, Ranks1 };
    for (UINT8 c = 0; c < MAX_CHANNEL; c++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[c];
      Ch.Status   = (Ranks[c] != 0) ? CHANNEL_STATUS_POPULATED : CHANNEL_STATUS_DISABLED;
      Ch.RankMask = Ranks[c];
      Data->Outputs.RankMask |= Ranks[c];
      for (unsigned r = 0; r < MAX_RANK; r++) {
        if ((Ranks[c] & (1u << r)) != 0) {
          emu::DramRankSpec  S;
          S.Type = (DramType == DRAM_TYPE_DDR4) ? emu::DramType::Ddr4 : ((DramType == DRAM_TYPE_DDR3) ? emu::DramType::Ddr3 : emu::DramType::Lpddr3);
          S.DeviceWidth = 8;
          S.Devices     = 8;
          H->Dram.Populate (c, r, S);
        }
      }
    }
  }

  CHANNEL_TRAINING &T (unsigned c) { return Data->Outputs.Controller.Channel[c].Training; }
  uint32_t Lane (unsigned c, unsigned b, uint32_t Offset) { return H->Mc.Get32 (0x100 * (c + 2 * b) + Offset); }
  static uint32_t Bits (uint32_t v, unsigned Shift, unsigned Width) { return (v >> Shift) & ((1u << Width) - 1); }
  static int Signed (uint32_t v, unsigned Width) { return (v & (1u << (Width - 1))) ? (int)v - (1 << Width) : (int)v; }

  UINT32 Margin (UINT8 Parameter, INT32 Offset, INT32 Slope = 0, UINT8 Broadcast = 0, UINT8 Channel = 0, UINT8 Rank = 0,
                 UINT16 Byte = 0, UINT8 Update = 1)
  {
    return SetMarginParameter (Data, Parameter, Offset, Slope, Broadcast, Channel, Rank, Byte, 0, Update, 0, 0);
  }

  std::unique_ptr<IoHost>            H;
  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
};

// ---------------------------------------------------------------------------
// Margin parameters at the lanes.
// ---------------------------------------------------------------------------

TEST_F (DdrIoRig, ByteOffsetParametersAreLimitedAndLoaded)
{
  Configure (DRAM_TYPE_DDR4, 0x3, 0x3);
  struct Case { const char *What; UINT8 Parameter; INT32 Offset, Slope; unsigned Shift, Width; uint32_t Value, Timing; bool Read; } Cases[] = {
    { "read reference beyond its width",   MarginReadVref, 100, 0, 24, 7, 63, 0, true },
    { "read timing below its width",       MarginReadTiming, -40, 0, 6, 6, 0x20, 0, true },
    { "write strobe",                      MarginWriteStrobeOffset, 5, 0, 18, 6, 5, 0, false },
    { "three-point, slope 0: 5/4 offset",  MarginReadVrefThreePoint, 8, 0, 24, 7, 10, 0, true },
    { "three-point, slope 1",              MarginReadVrefThreePoint, 9, 1, 24, 7, 9, 0x3D, true },
    { "two-point, slope 0: t = -offset/3", MarginReadVrefTwoPoint, 9, 0, 24, 7, 9, 0x3D, true },
    { "two-point, slope 1",                MarginReadVrefTwoPoint, 9, 1, 24, 7, 9, 3, true },
    // Slopes above 1 take the derived offset past the six-bit field: it stops at 31 or -32.
    { "two-point, slope 2: t 40 stops at 31",    MarginReadVrefTwoPoint, 40, 2, 24, 7, 40, 31, true },
    { "two-point, slope 3: t -50 stops at -32",  MarginReadVrefTwoPoint, -30, 3, 24, 7, 0x62, 0x20, true },
    { "three-point, slope 3: t 60 stops at 31",  MarginReadVrefThreePoint, 30, 3, 24, 7, 30, 31, true },
    { "three-point, slope 2: t = offset / 3",    MarginReadVrefThreePoint, 30, 2, 24, 7, 30, 10, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    ASSERT_EQ (Margin (C.Parameter, C.Offset, C.Slope, 0, 1, 1, 3), 0u);
    uint32_t  Reg = Lane (1, 3, 0x7C);
    EXPECT_EQ (Bits (Reg, C.Shift, C.Width), C.Value);
    if (C.Parameter == MarginReadVrefTwoPoint || C.Parameter == MarginReadVrefThreePoint) {
      EXPECT_EQ (Bits (Reg, 6, 6), C.Timing);
    }
    EXPECT_EQ ((uint32_t)T (1).LaneOffsetImage[3], Reg);
    // The lane loads the side the parameter moves, for the rank asked.
    EXPECT_EQ (Bits (Lane (1, 3, 0x80), 20, 4), (C.Read ? 1u : 2u) | (1u << 2));
    T (1).LaneOffsetImage[3] = 0;
  }

  // A sweep step (no update) moves the register and leaves the image.
  Margin (MarginWriteTiming, 7, 0, 0, 0, 0, 2, 0);
  EXPECT_EQ (Bits (Lane (0, 2, 0x7C), 12, 6), 7u);
  EXPECT_EQ ((uint32_t)T (0).LaneOffsetImage[2], 0u);

  // Parameters it does not handle change nothing.
  unsigned  Writes = H->Mc.Writes ();
  for (UINT8 Parameter : { 7, 0xC, 0xD, 0xE, 0x12, 0x1F }) {
    EXPECT_EQ (Margin (Parameter, 3), 2u) << +Parameter;
  }
  EXPECT_EQ (H->Mc.Writes (), Writes);
}

TEST_F (DdrIoRig, ReceiveEnableOffsetStopsAtZeroAndKeepsTheTrainedDelay)
{
  Configure (DRAM_TYPE_DDR4, 0x3, 0);
  T (0).RecvEnableDelay[0][2] = 10;
  T (0).RecvEnableDelay[1][2] = 0x1F0;
  T (0).ReadStrobeDelay[0][2][0] = 0x21;

  ASSERT_EQ (Margin (MarginRecvEnable, -5, 0, 0, 0, 0, 2), 0u);
  EXPECT_EQ (Bits (Lane (0, 2, 0x00), 0, 9), 0u);
  EXPECT_EQ (Bits (Lane (0, 2, 0x00), 9, 6), 0x21u);          // the other fields from the record
  EXPECT_EQ (Bits (Lane (0, 2, 0x04), 0, 9), 0x1F0u - 20);

  ASSERT_EQ (Margin (MarginRecvEnable, 40, 0, 0, 0, 0, 2), 0u);
  EXPECT_EQ (Bits (Lane (0, 2, 0x04), 0, 9), 0x1FFu);
  EXPECT_EQ (+T (0).RecvEnableDelay[0][2], 10);
  EXPECT_EQ (Lane (0, 3, 0x00), 0u);                           // other bytes untouched
}

TEST_F (DdrIoRig, PerBitBroadcastStoresEveryByteOfBothChannels)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);                          // channel 1 absent
  ASSERT_EQ (Margin (MarginWriteTimingPerBit, (INT32)0x87654321, 0, 1, 0, 2), 0u);
  EXPECT_EQ (H->Mc.Get32 (0x3630 + 4 * 2), 0x87654321u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        ASSERT_EQ (+T (c).WriteDeskew[2][b][Bit].Code, (int)(Bit + 1)) << c << "/" << b;
      }
    }
    EXPECT_EQ (Bits (H->Mc.Get32 (0x3080 + 0x100 * c), 20, 4), 2u | (2u << 2));   // write side, rank 2
  }

  // One lane, read deskew: that byte only.
  ASSERT_EQ (Margin (MarginReadTimingPerBit, 0x11111111, 0, 0, 0, 1, 5), 0u);
  EXPECT_EQ (Lane (0, 5, 0x14), 0x11111111u);
  EXPECT_EQ (+T (0).ReadDeskew[1][5][7].Code, 1);
  EXPECT_EQ (+T (0).ReadDeskew[1][4][7].Code, 0);
}

// ---------------------------------------------------------------------------
// Reference voltages.
// ---------------------------------------------------------------------------

TEST_F (DdrIoRig, ControllerGeneratorFieldsAreLimitedEnabledAndWaitedFor)
{
  Configure (DRAM_TYPE_DDR3, 0x1, 0x1);
  Status.Reg3684 = 60;                                         // target 2's field
  SetVrefOffset (Data, 2, 1, 10, 0, 0, 0, 0);
  uint32_t  Reg = H->Mc.Get32 (0x84);
  EXPECT_EQ (Bits (Reg, 0, 7), 63u);
  EXPECT_NE (Reg & (1u << 21), 0u);
  EXPECT_NE (Reg & (1u << 29), 0u);                            // waited until done
  EXPECT_EQ (H->Comp.ReferenceOffset (2), 63);
  EXPECT_EQ (Bits (Status.Reg3684, 0, 7), 63u);

  // The write reference of channel 1 through the margin parameter: target 1,
  // a sweep step that leaves the mirror.
  ASSERT_EQ (Margin (MarginWriteVref, -70, 0, 0, 1, 0, 0, 0), 0u);
  EXPECT_EQ (H->Comp.ReferenceOffset (1), -64 + 1);            // limited to -63
  EXPECT_EQ (Bits (Status.Reg3684, 7, 7), 0u);

  // A generator that never reports done: the wait ends.
  H->Comp.DonePolls = 1000;
  SetVrefOffset (Data, 0, 0, 5, 0, 0, 0, 0);
  EXPECT_EQ (H->Comp.ReferenceOffset (0), 5);
  EXPECT_EQ (H->Mc.Get32 (0x84) & (1u << 30), 0u);
}

TEST_F (DdrIoRig, Ddr4VrefDqPerRankAndPerDramReachTheDevices)
{
  Configure (DRAM_TYPE_DDR4, 0x3, 0x1);
  UINT8  Code = Ddr4VrefOffsetToCode (4);
  for (UINT8 r = 0; r < 2; r++) {
    SetModeRegisterSlot (Data, 0, r, 6, 0x0400 | Code);       // tCCD_L bits kept
    SetModeRegisterSlot (Data, 0, r, 5, 0x0400);
  }

  // Rank 1 of channel 0 moves by +3: every device takes the new code.
  ASSERT_EQ (Margin (MarginWriteVref, 3, 0, 0, 0, 0x2, 0), 0u);
  UINT8  Moved = Ddr4VrefOffsetToCode (7);
  for (unsigned d = 0; d < 8; d++) {
    EXPECT_EQ (H->Dram.VrefDq (0, 1, d), (unsigned)(Moved & 0x7F)) << d;
    EXPECT_FALSE (H->Dram.InVrefTraining (0, 1, d));
    EXPECT_EQ (H->Dram.VrefDqChanges (0, 0, d), 0u);          // rank 0 not addressed
  }
  EXPECT_EQ (GetModeRegisterSlot (Data, 0, 1, 6), 0x0400u | Moved);
  EXPECT_EQ (GetModeRegisterSlot (Data, 0, 1, MR_SLOT_VREF_FIRST + 5), (UINT16)Moved);
  EXPECT_EQ (H->Dram.ModeRegister (0, 1, 6) & 0x1C00, 0x0400u);

  // Per DRAM: devices 0 and 2 of rank 0 move by -2 from their own values.
  for (UINT8 b = 0; b < 8; b++) {
    SetModeRegisterSlot (Data, 0, 0, (UINT8)(MR_SLOT_VREF_FIRST + b), Code);
  }
  ASSERT_EQ (Margin (MarginWriteVref, -2, 0, 0, 0, 0x1, 0x5), 0u);
  UINT8  Down = Ddr4VrefOffsetToCode (2);
  for (unsigned d = 0; d < 8; d++) {
    bool  Addressed = (d == 0) || (d == 2);
    EXPECT_EQ (H->Dram.VrefDqChanges (0, 0, d), Addressed ? 1u : 0u) << d;
    if (Addressed) {
      EXPECT_EQ (H->Dram.VrefDq (0, 0, d), (unsigned)(Down & 0x7F)) << d;
    }
  }
  EXPECT_EQ (GetModeRegisterSlot (Data, 0, 0, MR_SLOT_VREF_FIRST + 2), (UINT16)Down);
  EXPECT_EQ (H->Dram.ModeRegister (0, 0, 5), 0x0400u);        // park termination restored
  // The rank's MR6 value is the average of its devices: (2 x 2 + 6 x 4) / 8 = 3.
  EXPECT_EQ (GetModeRegisterSlot (Data, 0, 0, 6) & 0x7F, (UINT16)(Ddr4VrefOffsetToCode (3) & 0x7F));
}

// ---------------------------------------------------------------------------
// Command, control and clock codes.
// ---------------------------------------------------------------------------

TEST_F (DdrIoRig, ClockCodesWrapAndCarryTheRanksData)
{
  Configure (DRAM_TYPE_DDR4, 0x3, 0);
  for (unsigned r = 0; r < 4; r++) {
    T (0).ClockDelay[r] = 0x40;
  }
  T (0).ClockDelay[1] = 120;
  for (unsigned b = 0; b < 8; b++) {
    T (0).RecvEnableDelay[1][b] = 0x100;
    T (0).WriteDataDelay[1][b]  = 0x60;
    T (0).WriteStrobeDelay[1][b] = 0x1F0;
    T (0).WriteRankValue[1][b]  = 0x3F;
  }

  SetCommandTiming (Data, 0, CmdTimingClock, 0x2, 0, 20, 1);
  uint32_t  Clock = H->Mc.Get32 (0x180C);
  EXPECT_EQ (Bits (Clock, 7, 7), 12u);
  EXPECT_EQ (Bits (Clock, 0, 7), 0x40u);
  EXPECT_EQ (+T (0).ClockDelay[1], 12);
  for (unsigned b = 0; b < 8; b++) {
    EXPECT_EQ (Bits (Lane (0, b, 0x04), 0, 9), 0x114u);
    EXPECT_EQ (Lane (0, b, 0x24), 0x74u | (0x1FFu << 9) | (0x3Fu << 20));   // strobe stops at 0x1FF
    EXPECT_EQ (+T (0).WriteDataDelay[1][b], 0x74);
  }
  EXPECT_EQ (Lane (0, 0, 0x00), 0u);                           // rank 0's data stays

  // Command groups and control codes.
  SetCommandTiming (Data, 0, CmdTimingCommandB, 0, 0, 200, 1);
  EXPECT_EQ (H->Mc.Get32 (0x1A08), (127u << 7) | 127u);
  EXPECT_EQ (H->Mc.Get32 (0x1208), (127u << 7) | 127u);
  EXPECT_EQ (+T (0).CommandDelay[0][1], 127);
  T (0).ControlDelay[0] = 0x40;
  SetCommandTiming (Data, 0, CmdTimingControl, 0x2, 0, 0x22, 0);
  EXPECT_EQ (H->Mc.Get32 (0x1C18) & 0x3FFF, 0x40u | (0x22u << 7));
  EXPECT_EQ (+T (0).ControlDelay[1], 0);                        // not kept
}

// ---------------------------------------------------------------------------
// Compensation.
// ---------------------------------------------------------------------------

TEST_F (DdrIoRig, ImpedanceTargetsFromOhms)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0x1);
  // R = resistor / legs: group 0 200/2, group 1 120/3 (this family), 2-3 100/5, 4 120/3.
  struct Case { UINT8 Group; UINT16 Ohms; unsigned Shift, Width; int Code; } Cases[] = {
    { 0, 100, 15, 5, 0 },   { 0, 1, 15, 5, 15 },  { 0, 150, 15, 5, -10 },
    { 1, 40, 11, 4, 0 },    { 1, 1, 11, 4, 7 },
    { 2, 20, 20, 4, 0 },    { 3, 1, 24, 4, 7 },   { 4, 60, 28, 4, -6 },
  };
  for (const auto &C : Cases) {
    ASSERT_EQ (SetCompTargetOhms (Data, C.Group, C.Ohms, TRUE), 0u);
    uint32_t  Field = Bits (H->Mc.Get32 (0x3A14), C.Shift, C.Width);
    int       Code  = (Field & (1u << (C.Width - 1))) ? (int)Field - (1 << C.Width) : (int)Field;
    EXPECT_EQ (Code, C.Code) << +C.Group << "/" << C.Ohms;
    EXPECT_EQ ((uint32_t)Status.CompTargetsA, H->Mc.Get32 (0x3A14));
  }
  EXPECT_EQ (SetCompTargetOhms (Data, 5, 40, TRUE), 1u);

  // Z equal to R reads the middle of the range, and a result only through a cycle.
  unsigned  Cycles = H->Comp.Cycles ();
  EXPECT_EQ (SetCompTarget (Data, 1, 0, FALSE, FALSE), 32);
  EXPECT_EQ (H->Comp.Cycles (), Cycles + 1);
  H->Mc.Set32 (0x3A14, 0);
  EXPECT_EQ (ReadCompResult (Data, 0, 0), 32);
}

TEST_F (DdrIoRig, TargetZeroSwitchesItsRangeNearTheRails)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0x1);
  struct Case { unsigned Resistor; bool RangeBit; uint8_t Result; unsigned Cycles; } Cases[] = {
    { 640, true, 20, 2 },      // 10 at the bottom: the range doubles, the cycle runs again
    { 160, false, 40, 1 },     // 40: left alone
  };
  for (const auto &C : Cases) {
    Status.CompTargetsA = 0;
    Status.Channel[0].Last3080 = Status.Channel[1].Last3080 = 0;
    H->Mc.Set32 (0x3080, 0);
    H->Mc.Set32 (0x3180, 0);
    H->Comp.Resistors[0] = C.Resistor;
    unsigned  Cycles = H->Comp.Cycles ();
    EXPECT_EQ (SetCompTarget (Data, 0, 0, TRUE, TRUE), C.Result);
    EXPECT_EQ (H->Comp.Cycles () - Cycles, C.Cycles);
    EXPECT_EQ ((H->Mc.Get32 (0x3A14) >> 3) & 1, C.RangeBit ? 1u : 0u);
    EXPECT_EQ ((H->Mc.Get32 (0x3180) >> 26) & 1, C.RangeBit ? 1u : 0u);    // channel 1's lanes follow
    EXPECT_EQ (H->Mc.Get32 (0x3A14) & (1u << 10), 1u << 10);
    EXPECT_EQ (Bits (H->Mc.Get32 (0x3A14), 4, 6), 1u);                      // pull-up minus pull-down
  }
}

TEST_F (DdrIoRig, SlewTargetsFromCellCounts)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  Data->Outputs.UnitIntervalPs = 417;
  struct Case { UINT8 Group; UINT8 Cells; unsigned Shift; uint32_t Code; } Cases[] = {
    { 5, 59, 0, 0x16 },           // 7 cells a UI, at least the minimum: cycle mode
    { 6, 53, 5, 3 },              // below group 6's minimum of 70: 8 / 2 - 1
    { 0x1C, 46, 15, 0x18 },       // by identifier: round(417 / 46) = 9
    { 7, 16, 10, 12 },            // 26 cells a UI: k / 2 - 1
  };
  for (const auto &C : Cases) {
    ASSERT_EQ (SetSlewTarget (Data, C.Group, C.Cells, TRUE), 0u) << +C.Group;
    EXPECT_EQ (Bits (H->Mc.Get32 (0x3A18), C.Shift, 5), C.Code) << +C.Group;
  }
  EXPECT_EQ (Bits (H->Mc.Get32 (0x3A08), 0, 6), 8u);            // group 6 outside cycle mode: 2 x (3 + 1) cells
  uint32_t  Before = H->Mc.Get32 (0x3A18);
  EXPECT_EQ (SetSlewTarget (Data, 3, 50, TRUE), 1u);
  EXPECT_EQ (H->Mc.Get32 (0x3A18), Before);

  EXPECT_EQ (EncodeSlewDelay (Data, 5), 0x14);                 // 5 <= (417 + 35) / 70
  EXPECT_EQ (EncodeSlewDelay (Data, 7), 3);
}

TEST_F (DdrIoRig, RecentringMovesTheSharedCodeByTheLanesAverage)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0x1);
  // Start from the code-0 targets.
  SetCompTarget (Data, 1, 0, FALSE, TRUE);
  SetCompTarget (Data, 0, 0, FALSE, TRUE);
  SetCompTarget (Data, 5, 0x16, FALSE, TRUE);
  uint32_t  A = H->Mc.Get32 (0x3A14), B = H->Mc.Get32 (0x3A18);

  // All lane offsets 0: nothing moves.
  ASSERT_EQ (RecenterAllCompOffsets (Data), 0u);
  EXPECT_EQ (H->Mc.Get32 (0x3A14), A);
  EXPECT_EQ (H->Mc.Get32 (0x3A18), B);

  // Every lane of channel 0 runs 8 codes above the shared one, channel 1 at
  // it: the average is 64 / (2 x 8) = 4 codes, and the target steps up until
  // the shared code has moved by that (32 -> 34 -> 36).
  for (unsigned b = 0; b < 8; b++) {
    H->Mc.Set32 (0x100 * (0 + 2 * b) + 0x68, 8 | (8 << 6));
  }
  UINT8  Before = ReadCompResult (Data, 0, 0);
  UINT8  After  = RecenterCompOffsets (Data, 0, TRUE);
  EXPECT_EQ (Before, 32);
  EXPECT_EQ (After, 36);
  EXPECT_EQ (Bits (H->Mc.Get32 (0x3A14), 11, 4), 2u);
  EXPECT_EQ ((uint32_t)Status.CompTargetsA, H->Mc.Get32 (0x3A14));
}

TEST_F (DdrIoRig, RecentringAllOffsetsKeepsEveryBytesCodes)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0x1);
  SetCompTarget (Data, 1, 0, FALSE, TRUE);
  SetCompTarget (Data, 0, 0, FALSE, TRUE);
  SetCompTarget (Data, 5, 0x16, FALSE, TRUE);

  // Offsets that differ per byte and half, every group off centre: the
  // drive pair (bits 0-11) mostly above, the termination pair (12-21)
  // below, the slew (27-31) above.
  auto  Pack = [] (int v, unsigned Shift, unsigned Bits) { return ((uint32_t)v & ((1u << Bits) - 1)) << Shift; };
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      int  k = (int)(b + 3 * c);
      H->Mc.Set32 (0x100 * (c + 2 * b) + 0x68, Pack (4 + k % 7, 0, 6) | Pack (2 - k % 5, 6, 6) | Pack (-3 - k % 4, 12, 5) |
                                                Pack (k % 3 - 1, 17, 5) | Pack (1 + k % 3, 27, 5));
    }
  }

  // The codes each byte and half runs at: shared code plus its offset.
  auto  Codes = [this] (std::vector<int> &Out) {
    Out.clear ();
    int  Shared[5] = { ReadCompResult (Data, 0, 0), ReadCompResult (Data, 0, 1), ReadCompResult (Data, 4, 0),
                       ReadCompResult (Data, 4, 1), ReadCompResult (Data, 1, 0) };
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        uint32_t  v = Lane (c, b, 0x68);
        Out.push_back (Signed (Bits (v, 0, 6), 6) + Shared[0]);
        Out.push_back (Signed (Bits (v, 6, 6), 6) + Shared[1]);
        Out.push_back (Signed (Bits (v, 12, 5), 5) + Shared[2]);
        Out.push_back (Signed (Bits (v, 17, 5), 5) + Shared[3]);
        Out.push_back (Signed (Bits (v, 27, 5), 5) + Shared[4]);
      }
    }
  };
  std::vector<int>  Before, After;
  Codes (Before);
  uint32_t  A = H->Mc.Get32 (0x3A14), B = H->Mc.Get32 (0x3A18);
  ASSERT_EQ (RecenterAllCompOffsets (Data), 0u);
  EXPECT_NE (H->Mc.Get32 (0x3A14), A);                 // the shared targets moved ...
  EXPECT_NE (H->Mc.Get32 (0x3A18), B);
  Codes (After);
  for (size_t i = 0; i < Before.size (); i++) {
    EXPECT_EQ (After[i], Before[i]) << "channel " << i / 40 << " byte " << (i / 5) % 8 << " field " << i % 5;   // ... every byte's codes did not
  }
}

TEST_F (DdrIoRig, AveragingNeedsTwoPopulatedChannels)
{
  const INT32  Wanted[2] = { 3, 6 };
  const UINT8  Reference[2] = { 30, 36 };

  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  H->Mc.Set32 (0x1404, 0xFFFFFFFF);
  ApplyAverageCompTarget (Data, 0x3, Wanted, Reference, 0x1D);
  EXPECT_EQ (H->Mc.Get32 (0x1404), 0xFFFFFFFFu);
  EXPECT_EQ (H->Mc.Get32 (0x3A14), 0u);

  Configure (DRAM_TYPE_DDR4, 0x1, 0x1);
  UINT8  Code = ApplyAverageCompTarget (Data, 0x3, Wanted, Reference, 0x1D);
  EXPECT_EQ (Bits (H->Mc.Get32 (0x3A14), 20, 4), 5u);          // (3 + 6) / 2 rounded up
  for (unsigned c = 0; c < 2; c++) {
    for (uint32_t Reg : { 0x1404u, 0x1A04u }) {
      int  Offset = std::max (-8, std::min (7, (int)Reference[c] - (int)Code));
      EXPECT_EQ (Bits (H->Mc.Get32 (Reg + 0x100 * c), 9, 4), (uint32_t)Offset & 0xF) << c;
      EXPECT_EQ (Bits (H->Mc.Get32 (Reg + 0x100 * c), 13, 4), (uint32_t)Offset & 0xF) << c;
    }
  }
}

TEST_F (DdrIoRig, ReceiveControlsFromTheTrainedDelays)
{
  Configure (DRAM_TYPE_DDR4, 0x5, 0);
  Data->Outputs.UnitIntervalPs = 417;                          // limit max(191, 128) = 191
  T (0).RecvEnableDelay[0][1] = 0x180;
  T (0).RecvEnableDelay[2][1] = 0x1C0;
  T (0).RecvEnableDelay[1][1] = 0x000;                         // absent rank: ignored
  T (0).ReadStrobeDelay[0][1][1] = 0x25;
  UpdateReceiveEnableControls (Data, 1);
  uint32_t  v = Lane (0, 1, 0x6C);
  // c = ((0x180 - 191) >> 6) - 1 = 2; d = 1 - 2 - 1 + 7 + 1 = 6.
  EXPECT_EQ (Bits (v, 14, 4), 2u);
  EXPECT_EQ (Bits (v, 18, 3), 6u);
  EXPECT_EQ (Bits (v, 21, 4), 2u);
  EXPECT_EQ (Bits (v, 25, 3), 6u);
  UpdateReceiveStrobeControls (Data);
  EXPECT_EQ (Bits (Lane (0, 1, 0x6C), 8, 2), 1u);              // 3 - (0x25 / 16) % 4
  EXPECT_EQ ((uint32_t)Status.Channel[0].LastLane6C[1], Lane (0, 1, 0x6C));
}


// ---------------------------------------------------------------------------
// Receive enable against the hidden read-strobe arrivals.
// ---------------------------------------------------------------------------

/// A fixture of a DRAM type: rate, tCL, and each rank's and byte's strobe
/// arrival relative to where the first sweep position opens the window.
struct RecvFixture {
  const char  *What;
  UINT32      DramType;
  UINT32      Rate;
  unsigned    Tcl;
  int         First;       ///< the first coarse-sweep position
};

class ReceiveEnableRig : public DdrIoRig {
protected:
  void SetUp () override
  {
    DdrIoRig::SetUp ();
    Engine = std::make_unique<emu::McTestEngine> (H->Mc, H->Dram);
    Eye    = std::make_unique<emu::EyeModel> (H->Mc, *Engine);
  }

  /// Two channels of two DIMMs each (ranks 0 and 2); DIMM 1's strobes come
  /// a clock later, and the bytes spread over more than a clock.
  void Populate (const RecvFixture &F)
  {
    Configure (F.DramType, 0x5, 0x5);
    Data->Outputs.DataRate = F.Rate;
    for (unsigned c = 0; c < 2; c++) {
      Data->Outputs.Controller.Channel[c].Timing[0].tCL = (UINT16)F.Tcl;
      for (unsigned r : { 0u, 2u }) {
        Engine->SetGeometry (c, r, { 16, 65536, 1024 });
        for (unsigned b = 0; b < 8; b++) {
          // Spread: 0 .. 0x46 over the bytes, plus a clock for DIMM 1, plus channel skew.
          int  Spread = (int)(b * 10) + (r == 2 ? 0x40 : 0) + (int)c * 3 - 0x40;
          Eye->SetArrival (c, r, b, Base (F) + F.First + Spread);
        }
      }
    }
  }

  int Base (const RecvFixture &F) const { return 64 * (31 + 2 * (int)F.Tcl); }

  void ExpectTrained ()
  {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r : { 0u, 2u }) {
        for (unsigned b = 0; b < 8; b++) {
          int  Off = Eye->WindowOpen (c, r, b) - Eye->Arrival (c, r, b);
          EXPECT_LE (std::abs (Off), 1) << "channel " << c << " rank " << r << " byte " << b;
        }
        EXPECT_EQ (Eye->ReadErrors (c, r), 0u);
      }
    }
  }

  std::unique_ptr<emu::McTestEngine>  Engine;
  std::unique_ptr<emu::EyeModel>      Eye;
};

TEST_F (ReceiveEnableRig, WindowsOpenAtEachStrobesPreambleOnEveryDramType)
{
  const RecvFixture  Fixtures[] = {
    { "DDR4-2400", DRAM_TYPE_DDR4, 2400, 17, 0 },
    { "DDR3-1600", DRAM_TYPE_DDR3, 1600, 11, 0x80 },
    { "LPDDR3-1600", DRAM_TYPE_LPDDR3, 1600, 12, 0x80 },
  };
  for (const auto &F : Fixtures) {
    SCOPED_TRACE (F.What);
    TearDown ();
    SetUp ();
    Populate (F);
    ASSERT_EQ (TrainReceiveEnable (Data), 0u);
    ExpectTrained ();
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (Lane (0, b, 0x70) & 0x40, 0u);              // out of receive-enable mode
    }
  }
}

TEST_F (ReceiveEnableRig, ANarrowRunFailsOnlyWhenTrainingErrorsStop)
{
  // 1067 MT/s, tCL 7: the sweep starts at round trip 3 + 31 + 14 = 48.
  RecvFixture  F = { "DDR3-1067", DRAM_TYPE_DDR3, 1067, 7, 0x80 };
  Populate (F);
  // Byte 5 of channel 1 rank 0 is high only for the last three positions (0x18 wide).
  Eye->SetArrival (1, 0, 5, Base (F) + 0x128 - 64);
  Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_STOP_ON_TRAINING_ERROR;
  EXPECT_EQ (TrainReceiveEnable (Data), 7u);
  EXPECT_EQ (H->Mc.Get32 (0x4020) & 0x7F, 48u);

  SetUp ();
  Populate (F);
  Eye->SetArrival (1, 0, 5, Base (F) + 0x128 - 64);
  ASSERT_EQ (TrainReceiveEnable (Data), 0u);
  ExpectTrained ();
}

TEST_F (ReceiveEnableRig, AByteStuckHighEndsThePullInAndTheOthersTrain)
{
  RecvFixture  F = { "DDR4-2400", DRAM_TYPE_DDR4, 2400, 17, 0 };
  Populate (F);
  Eye->StickHigh (0, 3);
  ASSERT_EQ (TrainReceiveEnable (Data), 0u);                 // the step goes on
  for (unsigned b = 0; b < 8; b++) {
    if (b != 3) {
      EXPECT_LE (std::abs (Eye->WindowOpen (0, 0, b) - Eye->Arrival (0, 0, b)), 1) << b;
    }
  }
  EXPECT_EQ (Eye->ReadErrors (0, 0) & ~(1u << 3), 0u);        // reads pass on every other byte
  EXPECT_EQ (Eye->ReadErrors (1, 0), 0u);

  SetUp ();
  Populate (F);
  Eye->StickHigh (0, 3);
  Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_STOP_ON_TRAINING_ERROR;
  EXPECT_EQ (TrainReceiveEnable (Data), 7u);
}

// ---------------------------------------------------------------------------
// Write leveling against the DRAMs' hidden write timings.
// ---------------------------------------------------------------------------

/// A write-leveling fixture: DRAM type, rate, the ranks of each channel,
/// 0x4278 as the timing registers left it, and each lane's hidden write
/// timing (0x80 a clock, whole cycles included).
struct LevelFixture {
  const char  *What;
  UINT32      DramType;
  UINT32      Rate;
  uint8_t     Ranks;
  uint32_t    Cycles;
  std::function<int (unsigned Channel, unsigned Rank, unsigned Byte)>  Timing;
};

class WriteLevelingRig : public DdrIoRig {
protected:
  void SetUp () override
  {
    DdrIoRig::SetUp ();
    Engine = std::make_unique<emu::McTestEngine> (H->Mc, H->Dram);
  }

  void Populate (const LevelFixture &F, unsigned Width = 8)
  {
    Configure (F.DramType, F.Ranks, F.Ranks);
    Data->Outputs.DataRate = F.Rate;
    Data->Inputs.SaOption  = 1;                                 // a board with two-DIMM ODT entries
    // The DRAMs initialised, as before training (the sequencer reports a
    // command that breaks their rules, such as one while CKE is low).
    gIoHost = H.get ();
    Calls.Platform.SetDramReset = IoDramReset;
    Calls.Platform.ReturnSecond = IoVoltageQuery;
    Calls.Platform.ReturnThird  = IoVoltageRequest;
    H->Mc.Set32 (0x5084, 1u << 16);                             // DDR I/O ready
    Data->Inputs.Ddr3RttNomEnable = 1;
    for (unsigned c = 0; c < 2; c++) {
      TIMING_RECORD  &Tm = Data->Outputs.Controller.Channel[c].Timing[0];
      Tm.tCL  = (F.DramType == DRAM_TYPE_DDR4) ? 17 : 11;
      Tm.tCWL = (F.DramType == DRAM_TYPE_DDR4) ? 16 : 8;
      Tm.tWR  = (F.DramType == DRAM_TYPE_DDR4) ? 18 : 12;
      Tm.tRTP = (F.DramType == DRAM_TYPE_DDR4) ? 9 : 6;
    }
    EXPECT_EQ (JedecInit (Data), 0u);
    Data->Outputs.ModeRegistersValid = 1;
    for (unsigned c = 0; c < 2; c++) {
      CHANNEL_OUTPUT  &Ch = Data->Outputs.Controller.Channel[c];
      Ch.DimmCount = ((F.Ranks & 3) != 0) + ((F.Ranks & 0xC) != 0);
      Ch.Dimm[0].DeviceWidth = Ch.Dimm[1].DeviceWidth = (UINT8)Width;
      H->Mc.Set32 (0x4278 + 0x400 * c, F.Cycles);
      for (unsigned r = 0; r < 4; r++) {
        if ((F.Ranks & (1u << r)) == 0) {
          continue;
        }
        Engine->SetGeometry (c, r, { 16, 65536, 1024 });
        for (unsigned b = 0; b < 8; b++) {
          T (c).RecvEnableDelay[r][b] = 0x100;                 // the read side away from the ends
          H->Dram.SetWriteTiming (c, r, b, F.Timing (c, r, b));
        }
      }
    }
  }

  /// Every lane's strobe meets its DRAM clock within the sweep's step, the
  /// record holds what the lanes hold, and writes are captured.
  void ExpectLeveled (uint8_t Ranks)
  {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned r = 0; r < 4; r++) {
        if ((Ranks & (1u << r)) == 0) {
          continue;
        }
        for (unsigned b = 0; b < 8; b++) {
          int  Off = H->Dram.WriteLaunch (c, r, b) - H->Dram.WriteTiming (c, r, b);
          EXPECT_TRUE (Off >= 0 && Off <= 2) << "channel " << c << " rank " << r << " byte " << b << " off by " << Off;
          uint32_t  Reg = Lane (c, b, 0x20 + 4 * r);
          EXPECT_EQ (Bits (Reg, 9, 9), (uint32_t)T (c).WriteStrobeDelay[r][b]);
          EXPECT_EQ (Bits (Reg, 0, 9), (uint32_t)T (c).WriteStrobeDelay[r][b] + 0x20);
          EXPECT_EQ (+T (c).WriteDataDelay[r][b], T (c).WriteStrobeDelay[r][b] + 0x20);
        }
      }
      for (unsigned b = 0; b < 8; b++) {
        EXPECT_EQ (Lane (c, b, 0x70) & 0x20, 0u);              // out of leveling feedback
      }
    }
    EXPECT_EQ (H->Dram.LevelingRank (0), -1);
    EXPECT_EQ (H->Dram.LevelingRank (1), -1);
    for (const auto &V : H->Dram.Violations ()) {
      EXPECT_EQ (V.find ("write leveling"), std::string::npos) << V;
    }
  }

  uint32_t Field (unsigned c, unsigned r) { return (H->Mc.Get32 (0x4278 + 0x400 * c) >> (2 * r)) & 3; }

  std::unique_ptr<emu::McTestEngine>  Engine;
};

TEST_F (WriteLevelingRig, StrobesMeetTheClockOnEveryDramType)
{
  // Bytes spread over most of a clock, DIMM 1 (or rank 1) a whole clock
  // later, channel 1 a little later still; with the extra cycle (bit 31)
  // the DDR fixtures' writes land one clock later than without.
  const LevelFixture  Fixtures[] = {
    { "DDR4-2400, two DIMMs", DRAM_TYPE_DDR4, 2400, 0x5, 0x800000AA,
      [] (unsigned c, unsigned r, unsigned b) { return 0x1F0 + 0x12 * (int)b + (r == 2 ? 0x80 : 0) + 6 * (int)c; } },
    { "DDR3-1600, two DIMMs", DRAM_TYPE_DDR3, 1600, 0x5, 0x800000AA,
      // Channel 1 byte 7 samples high from the sweep's first point and low at its last.
      [] (unsigned c, unsigned r, unsigned b) { return (c == 1 && b == 7) ? 0x1C0 + (r == 2 ? 0x80 : 0)
                                                                           : 0x1D4 + 0x10 * (int)b + (r == 2 ? 0x80 : 0) + 6 * (int)c; } },
    { "LPDDR3-1600, two ranks", DRAM_TYPE_LPDDR3, 1600, 0x3, 0x00000055,
      [] (unsigned c, unsigned r, unsigned b) { return 0x140 + 0x12 * (int)b + (r == 1 ? 0x80 : 0) + 2 * (int)c; } },
  };
  for (const auto &F : Fixtures) {
    SCOPED_TRACE (F.What);
    TearDown ();
    SetUp ();
    Populate (F);
    Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_STOP_ON_TRAINING_ERROR;   // every run is in range
    ASSERT_EQ (TrainWriteLeveling (Data), 0u) << (H->Dram.Violations ().empty () ? std::string () : H->Dram.Violations ()[0]);
    ExpectLeveled (F.Ranks);
    EXPECT_EQ (Engine->Violations ().size (), 0u);
  }
}

TEST_F (WriteLevelingRig, TheCycleSearchMovesBytesByWholeClocks)
{
  // DDR4, one DIMM: bytes 5-7 a clock later than bytes 0-4 of the same phase.
  LevelFixture  F = { "DDR4-2400", DRAM_TYPE_DDR4, 2400, 0x1, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return 0x1F0 + (b >= 5 ? 0x80 : 0); } };
  Populate (F);
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  ExpectLeveled (0x1);
  for (unsigned c = 0; c < 2; c++) {
    EXPECT_EQ (Field (c, 0), 1u);                               // the bytes' mean cycle
    EXPECT_EQ (H->Mc.Get32 (0x4278 + 0x400 * c) >> 31, 1u);
    EXPECT_EQ (+T (c).WriteStrobeDelay[0][0], 0xF0);
    EXPECT_EQ (+T (c).WriteStrobeDelay[0][7], 0x170);           // one clock on in the delay
  }

  // Writes due earlier than the extra cycle lets the search reach: the
  // channel gives up its extra cycle and the search starts over.
  SetUp ();
  F.Timing = [] (unsigned c, unsigned r, unsigned b) { return c == 1 ? 0x50 : 0x1F0; };
  Populate (F);
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  ExpectLeveled (0x1);
  EXPECT_EQ (H->Mc.Get32 (0x4278) >> 31, 1u);
  EXPECT_EQ (H->Mc.Get32 (0x4678) >> 31, 0u);
}

TEST_F (WriteLevelingRig, ARunThroughTheSweepsEndWrapsOntoItsStart)
{
  // Channel 0 byte 3 samples high from 0xE0 to 0xFE and from 0x80 to 0x86
  // only: one run 0x26 wide through the wrap, its strobe 0x40 after 0xE0.
  LevelFixture  F = { "DDR4-2400", DRAM_TYPE_DDR4, 2400, 0x1, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return (c == 0 && b == 3) ? 0x208 : 0x1F0; } };
  Populate (F);
  H->Dram.NarrowLevelingHigh (0, 3, 0x28);
  Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_STOP_ON_TRAINING_ERROR;
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  EXPECT_EQ (+T (0).WriteStrobeDelay[0][3], 0x120);
  EXPECT_EQ (+T (0).WriteStrobeDelay[0][2], 0xF0);
  EXPECT_EQ (Field (0, 0), 1u);
  EXPECT_EQ (H->Dram.GarbledLanes (0, 0), 0u);                  // within the capture window
}

TEST_F (WriteLevelingRig, TheBytesOfAnX16DeviceShareTheirCycle)
{
  // Even bytes' high half clock ends at the sweep's end and wraps, the odd
  // bytes' (the same devices) starts at the sweep's start: the odd byte's run
  // is taken a clock later, with its partner, and the rank keeps cycle 1.
  LevelFixture  F = { "DDR4-2400 x16", DRAM_TYPE_DDR4, 2400, 0x1, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return (b & 1) ? 0x244 : 0x230; } };
  Populate (F, 16);
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  ExpectLeveled (0x1);
  for (unsigned c = 0; c < 2; c++) {
    EXPECT_EQ (Field (c, 0), 1u);
    EXPECT_EQ (+T (c).WriteStrobeDelay[0][0], 0x130);
    EXPECT_EQ (+T (c).WriteStrobeDelay[0][1], 0x144);
  }
}

TEST_F (WriteLevelingRig, RanksOfADimmShareACycleOrWidenTheTurnarounds)
{
  // Rank 1 a clock after rank 0, room to move: rank 1 takes rank 0's cycle.
  LevelFixture  F = { "DDR3-1600 dual rank", DRAM_TYPE_DDR3, 1600, 0x3, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return 0x1D0 + 4 * (int)b + (r == 1 ? 0x80 : 0); } };
  Populate (F);
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  ExpectLeveled (0x3);
  for (unsigned c = 0; c < 2; c++) {
    EXPECT_EQ (Field (c, 0), Field (c, 1)) << c;
    EXPECT_EQ (+T (c).WriteStrobeDelay[1][0], T (c).WriteStrobeDelay[0][0] + 0x80) << c;
    EXPECT_EQ (Bits (H->Mc.Get32 (0x4014 + 0x400 * c), 16, 6), 1u);   // the ranks' writes lie a clock apart
  }

  // Rank 0 early in its cycle 0, rank 1 late in its cycle: neither can move
  // a clock, and the same-DIMM write turnarounds grow (the cycle difference
  // and the distance between the delays) on top of the cached values.
  SetUp ();
  F.Timing = [] (unsigned c, unsigned r, unsigned b) { return r == 0 ? 0xD0 : (b < 5 ? 0x220 : 0x2A0); };
  Populate (F);
  for (unsigned c = 0; c < 2; c++) {
    Status.Channel[c].Images[IMAGE_4014] = 0x003E0000;            // 62: the sum wraps in the field
    Status.Channel[c].Images[IMAGE_4018] = 0x01020304;
  }
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  ExpectLeveled (0x3);
  for (unsigned c = 0; c < 2; c++) {
    EXPECT_EQ (Field (c, 0), 0u);
    EXPECT_EQ (Field (c, 1), 1u);
    EXPECT_EQ (H->Mc.Get32 (0x4014 + 0x400 * c), 0x00000000u);  // 62 + 2 wraps to 0
    EXPECT_EQ (H->Mc.Get32 (0x4018 + 0x400 * c), 0x01040304u);
    EXPECT_EQ ((uint32_t)Status.Channel[c].Images[IMAGE_4018], 0x01040304u);
  }
}

TEST_F (WriteLevelingRig, DimmsACycleApartWidenTheDifferentDimmTurnarounds)
{
  LevelFixture  F = { "DDR4-2133, two DIMMs", DRAM_TYPE_DDR4, 2133, 0x5, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return 0x200 + 2 * (int)b + (r == 2 ? 0x80 : 0); } };
  Populate (F);
  ASSERT_EQ (TrainWriteLeveling (Data), 0u);
  ExpectLeveled (0x5);
  for (unsigned c = 0; c < 2; c++) {
    EXPECT_EQ (Field (c, 2), Field (c, 0) + 1);
    EXPECT_EQ (Bits (H->Mc.Get32 (0x4014 + 0x400 * c), 24, 6), 1u);
    EXPECT_EQ (Bits (H->Mc.Get32 (0x4018 + 0x400 * c), 24, 6), 1u);
    EXPECT_EQ (Bits (H->Mc.Get32 (0x4014 + 0x400 * c), 16, 6), 0u);
  }
}

TEST_F (WriteLevelingRig, GuardBandsFollowTheRate)
{
  // Writes due late in the delay range.  At 2400 MT/s the guard band (0x10)
  // leaves byte 0 in cycle 1 with its data at 0x1E6, too near the end of the
  // range for the clean-up: the rank's clock moves 7 codes earlier and its
  // delays with it.  At 2133 MT/s (0x20) the data would enter the guard band
  // and the rank moves on a cycle instead.
  struct Case { UINT32 Rate; uint32_t Field; int Strobe; uint32_t Clock; } Cases[] = {
    { 2400, 1, 0x1C6 - 7, 0x80 - 7 }, { 2133, 2, 0x146, 0 },
  };
  for (const auto &C : Cases) {
    SetUp ();
    LevelFixture  F = { "DDR4", DRAM_TYPE_DDR4, C.Rate, 0x1, 0x800000AA,
                        [] (unsigned c, unsigned r, unsigned b) { return b == 0 ? 0x2C6 : 0x1C6; } };
    Populate (F);
    ASSERT_EQ (TrainWriteLeveling (Data), 0u) << C.Rate;
    ExpectLeveled (0x1);
    EXPECT_EQ (Field (0, 0), C.Field) << C.Rate;
    EXPECT_EQ (+T (0).WriteStrobeDelay[0][0], C.Strobe) << C.Rate;
    EXPECT_EQ (H->Mc.Get32 (0x180C) & 0x7F, C.Clock) << C.Rate;
    EXPECT_EQ (+T (0).ClockDelay[0], (int)C.Clock) << C.Rate;
  }
}

TEST_F (WriteLevelingRig, AByteStuckHighFailsTheStep)
{
  LevelFixture  F = { "DDR4-2400", DRAM_TYPE_DDR4, 2400, 0x1, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return 0x1F0 + 0x10 * (int)b; } };
  // With training errors stopping: the run over the whole clock ends the sweep.
  Populate (F);
  H->Dram.StickLevelingHigh (1, 2);
  Data->Inputs.Config.Flags2 |= MEMORY_FLAG2_STOP_ON_TRAINING_ERROR;
  EXPECT_EQ (TrainWriteLeveling (Data), 8u);
  EXPECT_EQ (H->Dram.LevelingRank (0), -1);

  // Without: the byte's writes are never captured, the channel gives up its
  // extra cycle and fails for good; channel 0 trained.
  SetUp ();
  Populate (F);
  H->Dram.StickLevelingHigh (1, 2);
  EXPECT_EQ (TrainWriteLeveling (Data), 8u);
  EXPECT_EQ (H->Mc.Get32 (0x4678) >> 31, 0u);
  for (unsigned b = 0; b < 8; b++) {
    EXPECT_LE (std::abs (H->Dram.WriteLaunch (0, 0, b) - H->Dram.WriteTiming (0, 0, b)), 2) << b;
  }
}

TEST_F (WriteLevelingRig, ABoardWithoutAnOdtEntryLeavesTheLevelingSettings)
{
  LevelFixture  F = { "DDR3-1600", DRAM_TYPE_DDR3, 1600, 0x1, 0x800000AA,
                      [] (unsigned c, unsigned r, unsigned b) { return 0x200; } };
  Populate (F);
  Data->Inputs.SaOption = 4;                                    // no DDR3 ODT table
  EXPECT_EQ (TrainWriteLeveling (Data), 1u);
  for (unsigned c = 0; c < 2; c++) {
    for (unsigned b = 0; b < 8; b++) {
      EXPECT_EQ (Lane (c, b, 0x70) & 0x20, 0x20u);
    }
  }
  EXPECT_EQ (H->Mc.Get32 (0x2008) & 0x800000, 0x800000u);
}

TEST_F (WriteLevelingRig, OtherRanksWithTheirOutputsOnSpoilTheFeedback)
{
  // The DRAM model's rule: a leveling rank's feedback is only read while the
  // channel's other ranks keep their outputs off.
  Configure (DRAM_TYPE_DDR4, 0x3, 0);
  Data->Outputs.Controller.Channel[0].DimmCount = 1;
  SetModeRegisterSlot (Data, 0, 0, 1, 0x0080);
  SetModeRegisterSlot (Data, 0, 1, 1, 0x0000);
  SendModeRegister (Data, 0, 0x1, 1, 0x0080);
  SendModeRegister (Data, 0, 0x2, 1, 0x0000);
  H->Mc.Set32 (0x70, 0x20);
  H->Dram.SetWriteTiming (0, 0, 0, 0x1C0);
  H->Mc.Set32 (0x20, 0x90 << 9);
  EXPECT_EQ (H->Dram.LevelingRank (0), 0);
  EXPECT_EQ (H->Mc.Read (0x60, 4), 0x003u);                     // two drivers
  bool  Reported = false;
  for (const auto &V : H->Dram.Violations ()) {
    Reported = Reported || V.find ("write leveling on rank 0") != std::string::npos;
  }
  EXPECT_TRUE (Reported);

  SendModeRegister (Data, 0, 0x2, 1, 0x1000);                  // rank 1's outputs off
  EXPECT_EQ (H->Mc.Read (0x60, 4), 0x100u);                     // 0x90 lies in the half clock before 0xC0
  H->Mc.Set32 (0x20, 0xD0 << 9);
  EXPECT_EQ (H->Mc.Read (0x60, 4), 0x003u);
}

TEST_F (DdrIoRig, PullInStepsByTheLatencySlack)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  CHANNEL_TRAINING  &Tr = T (0);
  struct Case { int Slack; UINT16 High; UINT8 Io; UINT16 Delay0, Delay1; UINT32 Result; } Cases[] = {
    { 5, 0xFF, 9, 0x60, 0x60, PULL_IN_MOVED },      // round trip - 1, delays - 0x40
    { 6, 0xFF, 9, 0xA0, 0xA0, PULL_IN_MOVED },      // round trip - 2 only
    { 3, 0x01, 9, 0x20, 0xA0, PULL_IN_MOVED },      // the high byte 2 clocks in
    { 6, 0x01, 11, 0xA0, 0x120, PULL_IN_MOVED },    // I/O latency + 2, the low bytes 2 clocks on
    { 0, 0x00, 9, 0xA0, 0xA0, PULL_IN_DONE },
  };
  for (const auto &C : Cases) {
    Tr.RoundTripComp = 21;
    Tr.IoLatency[0]  = 9;
    Tr.RoundTripLatency[0] = (UINT8)(C.Slack + 4 + 21 + 9);
    for (unsigned b = 0; b < 8; b++) {
      Tr.RecvEnableDelay[0][b] = 0xA0;
    }
    UINT8  RoundTrip = Tr.RoundTripLatency[0];
    EXPECT_EQ (PullInReceiveLatency (Data, 0, 0, C.High), C.Result) << C.Slack;
    if ((C.Slack == 5 || C.Slack == 6) && C.High == 0xFF) {
      EXPECT_EQ (+Tr.RoundTripLatency[0], RoundTrip - (C.Slack == 5 ? 1 : 2)) << C.Slack;
    }
    EXPECT_EQ (+Tr.IoLatency[0], C.Io) << C.Slack;
    EXPECT_EQ (+Tr.RecvEnableDelay[0][0], C.Delay0) << C.Slack;
    EXPECT_EQ (+Tr.RecvEnableDelay[0][1], C.Delay1) << C.Slack;
    if (C.Result == PULL_IN_MOVED) {
      EXPECT_EQ (Bits (H->Mc.Get32 (0x4020), 0, 7), (uint32_t)Tr.RoundTripLatency[0]) << C.Slack;
    }
  }

  // An I/O latency at its field's limit cannot take the low bytes on: the move fails.
  Tr.IoLatency[0] = 15;
  Tr.RoundTripLatency[0] = 60;
  EXPECT_EQ (PullInReceiveLatency (Data, 0, 0, 0x01), (UINT32)PULL_IN_FAILED);
  EXPECT_EQ (+Tr.IoLatency[0], 15);
}

TEST_F (DdrIoRig, CenterIoLatencyMovesWholeClocks)
{
  Configure (DRAM_TYPE_DDR4, 0x1, 0);
  CHANNEL_TRAINING  &Tr = T (0);
  Tr.RoundTripComp       = 21;
  Tr.RoundTripLatency[0] = 40;
  Tr.IoLatency[0]        = 4;
  // min 0x100 and max 0x140 after taking out 4 clocks: mid 0x120, N = 1.
  for (unsigned b = 0; b < 8; b++) {
    Tr.RecvEnableDelay[0][b] = (UINT16)(0x200 + 8 * b);
  }
  ASSERT_EQ (CenterIoLatency (Data, 0, 0xF, 0, 0, 0x40), 0u);
  EXPECT_EQ (+Tr.IoLatency[0], 1);
  EXPECT_EQ (H->Mc.Get32 (0x4024) & 0xF, 1u);
  for (unsigned b = 0; b < 8; b++) {
    EXPECT_EQ (+Tr.RecvEnableDelay[0][b], 0x200 + 8 * (int)b - 3 * 64);
    EXPECT_EQ (Bits (Lane (0, b, 0x00), 0, 9), (uint32_t)(0x140 + 8 * b));
  }

  EXPECT_EQ (CenterIoLatency (Data, 1, 0xF, 0, 0, 0x40), 2u);   // absent channel
  EXPECT_EQ (CenterIoLatency (Data, 0, 0, 0, 0, 0x40), 2u);
}

}  // namespace
