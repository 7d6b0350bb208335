/** @file
  Memory-init helpers and the task runner from the module's code, on a
  host call table: the clock arithmetic through the platform's 64-bit
  slots, bit and number helpers, presence checks, handshakes against a
  register that clears (or never does), the CRC and configuration check,
  the margin limits the channel records allow, the test engine's loaders
  against the controller model, and the runner over scripted tables
  (restarts, passes, attempt limits).
**/
#include "../MemoryInit.h"

#include <Devices/McRegisters.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t  kMchBar = 0xFED10000;

/// The platform side: counted 64-bit arithmetic, a register file, a clock.
struct Platform {
  unsigned                      Multiplies = 0, Divides = 0;
  std::map<uint32_t, uint32_t>  Registers;
  std::map<uint32_t, unsigned>  ClearAfterReads;      ///< register: reads until bit 8 clears (0 never)
  uint64_t                      Milliseconds = 0;
  std::vector<uint16_t>         Checkpoints;
  emu::McRegisters              *Mc = nullptr;       ///< when set, answers the MCHBAR window
};

Platform  *gPlatform;

UINT64 EFIAPI HostMultiply (UINT64 Value, UINT32 Multiplier) { gPlatform->Multiplies++; return Value * Multiplier; }
UINT64 EFIAPI HostDivide (UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder)
{
  gPlatform->Divides++;
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
UINT64 EFIAPI HostShiftLeft (UINT64 Value, UINT32 Count) { return Value << Count; }
UINT64 EFIAPI HostShiftRight (UINT64 Value, UINT32 Count) { return Value >> Count; }
VOID   EFIAPI HostCopy (VOID *Destination, CONST VOID *Source, UINT32 Count) { std::memmove (Destination, Source, Count); }
VOID   EFIAPI HostFill (VOID *Buffer, UINT32 Count, UINT8 Value) { std::memset (Buffer, Value, Count); }
bool InController (UINT32 Address)
{
  return gPlatform->Mc != nullptr && Address >= kMchBar && Address < kMchBar + emu::HostBridgeWindows::kMchBarSize;
}

UINT32 EFIAPI HostRead32 (UINT32 Address)
{
  if (InController (Address)) {
    return (UINT32)gPlatform->Mc->Read (Address - kMchBar, 4);
  }

  if (Address == 0xFED000F0) {
    return gPlatform->Registers[Address] += 24;      // the HPET counter, 24 ticks a read
  }

  uint32_t  &Value = gPlatform->Registers[Address];
  auto      It     = gPlatform->ClearAfterReads.find (Address);
  if (It != gPlatform->ClearAfterReads.end () && It->second != 0 && --It->second == 0) {
    Value &= ~0x100u;
  }
  return Value;
}
UINT64 EFIAPI HostRead64 (UINT32 Address)
{
  if (InController (Address)) {
    return gPlatform->Mc->Read (Address - kMchBar, 8);
  }
  return HostRead32 (Address) | ((UINT64)HostRead32 (Address + 4) << 32);
}
VOID   EFIAPI HostWrite32 (UINT32 Address, UINT32 Value)
{
  if (InController (Address)) {
    gPlatform->Mc->Write (Address - kMchBar, 4, Value);
    return;
  }
  gPlatform->Registers[Address] = Value;
}
VOID   EFIAPI HostWrite64 (UINT32 Address, UINT64 Value)
{
  if (InController (Address)) {
    gPlatform->Mc->Write (Address - kMchBar, 8, Value);
    return;
  }
  HostWrite32 (Address, (UINT32)Value);
  HostWrite32 (Address + 4, (UINT32)(Value >> 32));
}
VOID   EFIAPI HostWrite8 (UINT32 Address, UINT8 Value) { gPlatform->Registers[Address] = Value; }
UINT64 EFIAPI HostTimeMs (VOID *) { return gPlatform->Milliseconds++; }
UINT32 EFIAPI HostStepHook (VOID *, UINT32, UINT32) { return 0; }
VOID   EFIAPI HostCheckpoint (VOID *, UINT16 Code) { gPlatform->Checkpoints.push_back (Code); }

/// A zeroed record with its status record and call table, as the main leaves them.
class Rig : public ::testing::Test {
protected:
  void SetUp () override
  {
    gPlatform = &Host;
    Record    = std::make_unique<MEMORY_INIT_DATA> ();
    std::memset (Record.get (), 0, sizeof (MEMORY_INIT_DATA));
    std::memset (&Status, 0, sizeof (Status));
    std::memset (&Calls, 0, sizeof (Calls));
    Data = Record.get ();
    Data->Signature         = MEMORY_INIT_DATA_SIGNATURE;
    Data->Size              = MEMORY_INIT_DATA_SIZE;
    Data->Outputs.Size      = MEMORY_INIT_OUTPUTS_SIZE;
    Status.Size             = MEMORY_INIT_STATUS_SIZE;
    Data->Status            = (UINT32)(uintptr_t)&Status;
    Data->Inputs.CallTable  = (UINT32)(uintptr_t)&Calls;
    Data->Inputs.MchBar     = kMchBar;
    Data->Inputs.HpetBase   = 0xFED00000;
    Data->Inputs.CpuType    = 1;
    auto  &P = Calls.Platform;
    P.Multiply64 = HostMultiply;  P.Divide64 = HostDivide;
    P.LeftShift64 = HostShiftLeft; P.RightShift64 = HostShiftRight;
    P.CopyMemory = HostCopy;      P.SetMemory8 = HostFill;
    P.MmioRead32 = HostRead32;    P.MmioRead64 = HostRead64;
    P.MmioWrite32 = HostWrite32;  P.MmioWrite64 = HostWrite64; P.MmioWrite8 = HostWrite8;
    P.GetTimeMs = HostTimeMs;     P.CheckpointHook = HostStepHook; P.ReportCheckpoint = HostCheckpoint;
  }

  Platform                           Host;
  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
};

// ---------------------------------------------------------------------------
// Clock arithmetic.
// ---------------------------------------------------------------------------

using ClockRig = Rig;

TEST_F (ClockRig, RatesPeriodsAndRatiosGoThroughThePlatformsArithmetic)
{
  struct Case { const char *What; uint8_t Ratio; uint32_t Selector, RefClock; bool Half; uint32_t Rate, Period; } Cases[] = {
    { "133 MHz ratio 10",             10, 0, 100000000, false, 2667, 750000  },
    { "100 MHz ratio 8",              8,  1, 100000000, false, 1600, 1250000 },
    { "reference 0 is 100 MHz",       8,  1, 0,         false, 1600, 1250000 },
    { "133 MHz ratio 8",              8,  0, 100000000, false, 2133, 937500  },
    { "half ratio: 2 x 4 + 1 at G/2", 4,  1, 100000000, true,  900,  2222222 },
    { "ratio 0",                      0,  0, 100000000, false, 0,    0       },
  };
  for (const auto &C : Cases) {
    Data->Outputs.HalfRatio = C.Half ? 1 : 0;
    Host.Multiplies = Host.Divides = 0;
    EXPECT_EQ (RatioToDataRate (Data, C.Ratio, C.Selector, C.RefClock), C.Rate) << C.What;
    EXPECT_EQ (RatioToClockPeriod (Data, C.Ratio, C.Selector, C.RefClock), C.Period) << C.What;
    EXPECT_GT (Host.Multiplies, 0u) << C.What;
  }

  Data->Outputs.HalfRatio = 0;
  struct Back { uint32_t Rate, Selector, RefClock, Ratio; } Backs[] = {
    { 2133, 0, 100000000, 8 }, { 2667, 0, 100000000, 10 }, { 1600, 1, 100000000, 8 }, { 1600, 1, 0, 8 }, { 0, 0, 100000000, 0 },
  };
  for (const auto &B : Backs) {
    Host.Multiplies = Host.Divides = 0;
    EXPECT_EQ (DataRateToRatio (Data, B.Rate, B.Selector, B.RefClock), B.Ratio) << B.Rate;
    EXPECT_GT (Host.Multiplies, 0u);
    EXPECT_GT (Host.Divides, 0u);
  }
}

// ---------------------------------------------------------------------------
// Bits, numbers and grading.
// ---------------------------------------------------------------------------

TEST (MemoryInitBits, HelpersAgainstTheirTables)
{
  EXPECT_EQ (InsertBitField (0xFFFFFFFF, 0x5, 4, 4), 0xFFFFFF5Fu);
  EXPECT_EQ (InsertBitField (0, 0xFFFF, 28, 4), 0xF0000000u);
  EXPECT_EQ (ShiftSigned (1, 32), 0u);
  EXPECT_EQ (ShiftSigned (1, 31), 0x80000000u);
  EXPECT_EQ (ShiftSigned (0x80, -4), 0x8u);
  EXPECT_EQ (ShiftSigned (0x80, -32), 0u);
  EXPECT_EQ (SignExtendField (0x20, 6, 8), 0xE0);     // sign bit 5 set: bits 6-7 filled
  EXPECT_EQ (SignExtendField (0xDF, 6, 8), 0x1F);     // sign bit clear: bits 6-7 cleared
  EXPECT_EQ (HighestSetBit (0), 0u);
  EXPECT_EQ (HighestSetBit (0xFFFFFFFF), 0u);
  EXPECT_EQ (HighestSetBit (1), 1u);
  EXPECT_EQ (HighestSetBit (0x80000000), 32u);
  EXPECT_EQ (PowerHundredths (110, 2), 121u);
  EXPECT_EQ (PowerHundredths (1, 1), 1u);             // the product equals x: no division
  EXPECT_EQ (PowerHundredths (50, 0), 100u);
  const UINT8  Array[] = { 4, 7, 7, 9 };
  EXPECT_EQ (FindByteIndex (7, Array, 4), 2u);
  EXPECT_EQ (FindByteIndex (5, Array, 4), 0u);
  EXPECT_EQ (ApproxLog (0), 0u);
  EXPECT_EQ (ApproxLog (8), 10u);
  EXPECT_EQ (ApproxLog (9), 11u);
  EXPECT_EQ (ApproxLog (64), 20u);
  EXPECT_EQ (CountSetBits (0xF0F0), 8u);
  UINT32  Sorted[] = { 3, 9, 1, 9, 0 };
  SortDescending (Sorted, 5);
  EXPECT_EQ (std::vector<UINT32> (Sorted, Sorted + 5), (std::vector<UINT32>{ 9, 9, 3, 1, 0 }));
}

TEST (MemoryInitBits, MarginGradesByBand)
{
  struct Case { UINT32 K, Low, High, Value, Grade; int Counter; } Cases[] = {
    { 2, 10, 10, 5,   30, 3 },      // empty band
    { 2, 10, 20, 25,  45, 2 },      // above: (2 + 2) x 10 + 5
    { 2, 10, 20, 100, 50, 2 },      // above, capped at 10
    { 2, 10, 20, 15,  35, 1 },      // inside
    { 2, 10, 20, 5,   25, 0 },      // below: 2 x 10 + 5 x 10 / 10
    { 0, 0,  0,  0,   10, 3 },
  };
  for (const auto &C : Cases) {
    UINT32  Counts[4] = {};
    EXPECT_EQ (GradeMarginValue (C.K, C.Low, C.High, C.Value, Counts), C.Grade) << C.Value;
    EXPECT_EQ (Counts[C.Counter], 1u) << C.Value;
  }
}

TEST (MemoryInitCrc, StandardCheckValue)
{
  const char  *Text = "123456789";
  EXPECT_EQ (ComputeCrc32 ((const UINT8 *)Text, 9), 0xCBF43926u);
}

// ---------------------------------------------------------------------------
// Presence, accessors and handshakes.
// ---------------------------------------------------------------------------

using AccessRig = Rig;

TEST_F (AccessRig, PresenceChecksInOrder)
{
  Data->Outputs.Controller.Status = 2;
  Data->Outputs.Controller.Channel[0].Status = 2;
  Data->Outputs.Controller.Channel[0].Dimm[1].Status = 2;
  Data->Outputs.Controller.Channel[0].Dimm[1].SizeMb = 4096;
  Data->Outputs.Controller.Channel[0].RankMask = 0xC;
  EXPECT_EQ (CheckDimmExists (Data, 1, 5, 7, 9), 0x20u);
  EXPECT_EQ (CheckDimmExists (Data, 0, 1, 0, 1), 0x21u);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 1, 1), 0x0Fu);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 0, 0), 0x0Eu);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 0, 2), 0x0Eu);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 0, 1), 0u);
  EXPECT_NE (IsRankPresent (Data, 2, 0), 0u);
  EXPECT_EQ (IsRankPresent (Data, 0, 0), 0u);
  Data->Outputs.Controller.Status = 1;
  EXPECT_EQ (CheckChannelExists (Data, 0, 0, 0), 0x21u);
  Data->Outputs.Controller.Status = 2;

  DisableChannel (Data, 0, TRUE);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[0].Status, 1u);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[0].RankMask, 0);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[0].Dimm[1].Status, 1u);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[0].Dimm[1].SizeMb, 4096u);
}

TEST_F (AccessRig, AccessorsCountAndHandshakesTimeOut)
{
  McWrite32 (Data, 0x4000, 0x12345678);
  EXPECT_EQ (Host.Registers[kMchBar + 0x4000], 0x12345678u);
  EXPECT_EQ (McRead32 (Data, 0x4000), 0x12345678u);
  McWrite64 (Data, 0x5D10, 1, 2);
  EXPECT_EQ (McRead64 (Data, 0x5D10), 0x200000001ULL);
  EXPECT_EQ (+Data->Outputs.McWrites, 2u);
  EXPECT_EQ (+Data->Outputs.McReads, 2u);

  // The update bit clears after a few reads: the request succeeds.
  Host.ClearAfterReads[kMchBar + 0x5F08] = 3;
  EXPECT_EQ (RequestRegisterUpdate (Data), 0u);
  // A bit that never clears: 1 after 10,000 ms of the platform's clock.
  Host.ClearAfterReads[kMchBar + 0x5F08] = 0;
  Host.Milliseconds = 0;
  EXPECT_EQ (RequestRegisterUpdate (Data), 1u);
  EXPECT_GE (Host.Milliseconds, 10000u);

  Host.ClearAfterReads[kMchBar + 0x5074] = 2;
  Host.Registers[kMchBar + 0x5074] = 0x100;
  EXPECT_EQ (IssueCommand5060AndWait (Data), 0u);
  EXPECT_EQ (Host.Registers[kMchBar + 0x5060], 0x200u);
}

// ---------------------------------------------------------------------------
// Margin limits from the channel records.
// ---------------------------------------------------------------------------

using MarginLimitRig = Rig;

TEST_F (MarginLimitRig, LimitsFollowThePresentRanksOfTheChannelRecord)
{
  // Channel 0 has ranks 0 and 1; rank 2 holds values that must not count.
  auto  &Channel = Data->Outputs.Controller.Channel[0];
  Channel.Status   = CHANNEL_STATUS_POPULATED;
  Channel.RankMask = 0x3;
  auto  &T = Channel.Training;
  T.ReadStrobeDelay[0][3][0] = 0x20;  T.ReadStrobeDelay[0][3][1] = 0x18;
  T.ReadStrobeDelay[1][3][0] = 0x12;  T.ReadStrobeDelay[1][3][1] = 0x30;
  T.ReadStrobeDelay[2][3][0] = 0x01;  T.ReadStrobeDelay[2][3][1] = 0x3E;
  T.RecvEnableDelay[0][3] = 0x0C0;    T.RecvEnableDelay[1][3] = 0x1F0;    T.RecvEnableDelay[2][3] = 0x004;
  T.ReadReferenceCode[3]  = 0x05;     // offset 0x25
  T.ReadReferenceCode[4]  = 0x30;     // offset 0x10

  struct Case { const char *What; UINT8 Parameter, Channel, Rank, Lane; BOOLEAN Upper; UINT16 Limit; UINT8 Expected; } Cases[] = {
    { "read timing, low side, all ranks",      MarginReadTiming, 0, 4,    3, FALSE, 0xF0,  0x12 },
    { "read timing, high side, all ranks",     MarginReadTiming, 0, 0xFF, 3, TRUE,  0xF0,  0x3F - 0x30 },
    { "read timing, rank 0 alone",             MarginReadTiming, 0, 0,    3, FALSE, 0xF0,  0x18 },
    { "read timing, an absent rank",           MarginReadTiming, 0, 2,    3, FALSE, 0xF0,  0xF0 },
    { "read timing, limit already smaller",    MarginReadTiming, 0, 4,    3, FALSE, 0x10,  0x10 },
    { "read reference, code below 0x20",       MarginReadVref,   0, 4,    3, FALSE, 0x190, 0x25 * 2 },
    { "read reference, high side",             MarginReadVref,   0, 4,    4, TRUE,  0x190, (0x3F - 0x10) * 2 },
    { "read reference, limit halved first",    MarginReadVref,   0, 4,    3, FALSE, 0x21,  0x20 },
    { "receive enable, low side",              MarginRecvEnable, 0, 4,    3, FALSE, 0x14A, 0xC0 / 4 },
    { "receive enable, high side",             MarginRecvEnable, 0, 4,    3, TRUE,  0x14A, (0x1FF - 0x1F0) / 4 },
    { "receive enable, limit in margin steps", MarginRecvEnable, 0, 1,    3, FALSE, 0x20,  0x20 },
    { "no rank present: the limit, saturated", MarginReadVref,   1, 4,    3, FALSE, 0x190, 0xFF },
    { "a parameter without records",          MarginWriteTiming, 0, 4,    3, FALSE, 0x5A,  0x5A },
    { "a lane beyond the ECC lane",            MarginReadTiming, 0, 4,    9, FALSE, 0x40,  0x40 },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (GetMarginLimit (Data, C.Parameter, C.Channel, C.Rank, C.Lane, C.Upper, C.Limit), C.Expected) << C.What;
  }
}

// ---------------------------------------------------------------------------
// Test-engine loaders against the controller model.
// ---------------------------------------------------------------------------

class LoaderRig : public Rig {
protected:
  void SetUp () override
  {
    Rig::SetUp ();
    Host.Mc = &Mc;
    Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
    for (auto &Channel : Data->Outputs.Controller.Channel) {
      Channel.Status = CHANNEL_STATUS_POPULATED;
    }
  }

  uint64_t Get64 (uint32_t Offset) const { return Mc.Get32 (Offset) | ((uint64_t)Mc.Get32 (Offset + 4) << 32); }

  emu::HostBridgeWindows  Bridge;
  emu::McRegisters        Mc { Bridge, emu::HostBridgeCapabilities::Laptop () };
};

TEST_F (LoaderRig, PatternWordsGoToEveryPresentChannel)
{
  Data->Outputs.Controller.Channel[0].Status = CHANNEL_STATUS_DISABLED;
  const UINT32  Words[] = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };
  WritePatternWords (Data, Words, 1, 2);
  EXPECT_EQ (Mc.Get32 (0x4518), 0x22222222u);
  EXPECT_EQ (Mc.Get32 (0x451C), 0x33333333u);
  EXPECT_EQ (Mc.Get32 (0x450C), 0x22222222u);
  EXPECT_EQ (Mc.Get32 (0x4510), 0x33333333u);
  EXPECT_EQ (Mc.Get32 (0x4514), 0u);                       // word 0 not in the range
  EXPECT_EQ (Mc.Writes (), 4u);                            // channel 0 untouched
  EXPECT_EQ (+Data->Outputs.McWrites, 4u);
}

TEST_F (LoaderRig, PatternBufferHoldsEachDataBitOfTheOrderedBytes)
{
  // Bytes 0x0F and 0xF0 alternate: bits 0-3 of the pattern are 1010...
  // from the first word bit on, bits 4-7 the opposite.
  const UINT8  Bytes[] = { 0x0F, 0xF0, 0x55 };
  const UINT8  Order[] = { 0, 1 };
  LoadPatternBuffer (Data, Bytes, Order, 2, 0x1234);       // the row saturates at 0xFFF
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    const auto  &Rows = Mc.PatternBuffer (Channel);
    ASSERT_EQ (Rows.size (), 8u) << Channel;
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      EXPECT_EQ (Rows.at ({ Bit, 0xFFF }), Bit < 4 ? 0x5555555555555555ULL : 0xAAAAAAAAAAAAAAAAULL) << Bit;
    }
    EXPECT_EQ (Mc.Get32 (0x4294 + 0x400 * Channel), 0u);   // the select register is closed afterwards
  }

  // An order of three bytes wraps every three bit positions.
  Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
  const UINT8  Order3[] = { 2, 0, 1 };
  LoadPatternBuffer (Data, Bytes, Order3, 3, 7);
  // Bit 0 of 0x55, 0x0F, 0xF0: positions 3n and 3n + 1 set.
  uint64_t  Expected = 0;
  for (unsigned k = 0; k < 64; k++) {
    Expected |= (uint64_t)(k % 3 != 2) << k;
  }
  EXPECT_EQ (Mc.PatternBuffer (0).at ({ 0, 7 }), Expected);
  EXPECT_EQ (Mc.PatternBuffer (1).count ({ 0, 7 }), 0u);

  LoadPatternBuffer (Data, Bytes, Order, 0, 9);            // no bytes: nothing written
  EXPECT_EQ (Mc.PatternBuffer (0).count ({ 0, 9 }), 0u);
}

TEST_F (LoaderRig, LfsrPatternRowsFollowTheRotatingSeeds)
{
  // Bit 0 of A only (selector 2: 0xCC), bit 1 of B only (selector 0:
  // 0xAA), every other position neither (selector 3: 0xF0).  The next
  // round rotates both: the two positions move up by one.
  LoadLfsrPatternBuffer (Data, 0x1, 0x2, 2, 0x40);
  const auto  &Rows = Mc.PatternBuffer (1);
  struct Case { unsigned Bit, Row; uint32_t Word; } Cases[] = {
    { 0, 0x40, 0x00000000 }, { 1, 0x40, 0x00000002 }, { 2, 0x40, 0x00000001 }, { 3, 0x40, 0x00000003 },
    { 4, 0x40, 0xFFFFFFFC }, { 7, 0x40, 0xFFFFFFFF },
    { 1, 0x41, 0x00000004 }, { 2, 0x41, 0x00000002 }, { 4, 0x41, 0xFFFFFFF9 },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (Rows.at ({ C.Bit, C.Row }), ((uint64_t)C.Word << 32) | C.Word) << C.Bit << "/" << C.Row;
  }
  EXPECT_EQ (Rows.size (), 16u);
  EXPECT_EQ (Mc.PatternBuffer (0), Rows);

  // Both bits set (selector 1: 0xC0) at position 31 rotates into position 0.
  LoadLfsrPatternBuffer (Data, 0x80000000, 0x80000000, 2, 0x100);
  EXPECT_EQ (Rows.at ({ 6, 0x100 }), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ (Rows.at ({ 4, 0x100 }), 0x7FFFFFFF7FFFFFFFULL);
  EXPECT_EQ (Rows.at ({ 4, 0x101 }), 0xFFFFFFFEFFFFFFFEULL);
  EXPECT_EQ (Mc.Get32 (0x4694), 0u);
}

TEST_F (LoaderRig, PatternSeedsByDramTypeAndSelection)
{
  // Column positions as seed bits: DDR4 0-16, 24-27, 40-43; others 0-15, 24-26, 40-42.
  constexpr uint64_t  kDdr4Columns = 0x00000F000F01FFFFULL;
  constexpr uint64_t  kDdr3Columns = 0x000007000700FFFFULL;
  struct Case { const char *What; UINT32 DramType; UINT8 Channel, Period, Selected; BOOLEAN Flag; uint64_t Columns, Chosen; uint32_t Config; } Cases[] = {
    { "DDR4, no position selected",     DRAM_TYPE_DDR4,   0, 7, 8, FALSE, kDdr4Columns, 0,                   0x30000222 },
    { "DDR4, every seventh from 0",     DRAM_TYPE_DDR4,   1, 7, 0, TRUE,  kDdr4Columns, 0x10000004081ULL,    0x30000220 },
    { "DDR3, every seventh from 2",     DRAM_TYPE_DDR3,   0, 7, 2, FALSE, kDdr3Columns, 0x1000204ULL,    0x30000222 },
    { "LPDDR3, period 0 selects none",  DRAM_TYPE_LPDDR3, 1, 0, 0, FALSE, kDdr3Columns, 0,                   0x30000222 },
  };
  for (const auto &C : Cases) {
    Data->Outputs.DramType = C.DramType;
    LoadPatternSeeds (Data, C.Channel, C.Period, C.Selected, C.Flag);
    // Seed i: the chosen columns carry bit 0 of i, the others bit 1.
    std::vector<uint64_t>  Expected;
    for (unsigned i = 0; i < 8; i++) {
      Expected.push_back (((i & 1) ? C.Chosen : 0) | ((i & 2) ? (C.Columns & ~C.Chosen) : 0));
    }
    EXPECT_EQ (Mc.Seeds (C.Channel), Expected) << C.What;
    uint32_t  Base = 0x400 * C.Channel;
    EXPECT_EQ (Mc.Get32 (Base + 0x41A0), C.Config) << C.What;
    EXPECT_EQ (Mc.Get32 (Base + 0x41BC), 0x6010102u) << C.What;
    EXPECT_EQ (Mc.Get32 (Base + 0x41A4), 0x96EA1u) << C.What;
    EXPECT_EQ (Mc.Get32 (Base + 0x41A8), 0xCABEEFu) << C.What;
    EXPECT_EQ (Mc.Get32 (Base + 0x41AC), 0x53DEADu) << C.What;
  }
}

TEST_F (LoaderRig, AddressRangeFieldsAndTheGroupsLeftAlone)
{
  // The DDR4 read/write pattern: start 0, wrap {0, 0xF, 0x3FFF, 0x3FF},
  // increments {0x20, 3, 3, 0}, rates {1, 1, 0x49, 0x35}, zero orders.
  const UINT16  Start[4] = { 0, 0, 0, 0 }, Wrap[4] = { 0, 0xF, 0x3FFF, 0x3FF }, Rates[4] = { 1, 1, 0x49, 0x35 };
  const UINT32  Increments[4] = { 0x20, 3, 3, 0 };
  const UINT8   Zero[4] = {};
  Mc.Set32 (0x4908, 0xFFFFFFFF);
  Mc.ClearCounts ();
  LoadTestAddressRange (Data, 0, Start, Wrap, Zero, Increments, Rates, Zero, Zero, Zero, 0);
  EXPECT_EQ (Get64 (0x48D8), 0u);
  EXPECT_EQ (Get64 (0x48E8), 0x000F003FFF0003F8ULL);
  EXPECT_EQ (Mc.Get32 (0x4908), 0u);
  // Rank 0x20 as exponent 5, bank and row 3 linear, column 0 linear; rates 1, 1, 0x49, 0x35.
  EXPECT_EQ (Get64 (0x4910), 0x05183063049801A8ULL);
  EXPECT_EQ (Mc.Reads (), 0u);                             // everything given: nothing read first

  // Channel 1, start given, wrap not; order A alone; increments alone.
  Mc.Set32 (0x48F0, 0x12345678);
  Mc.Set32 (0x490C, 0xFFFFFF00);
  Mc.Set32 (0x4918, 0xFFFFFFFF);
  Mc.Set32 (0x491C, 0xFFFFFFFF);
  const UINT16  Start1[4] = { 2, 5, 0x1234, 0x7FF };
  const UINT8   OrderA[4] = { 1, 2, 3, 0 };
  const UINT32  Big[4]    = { 0x100, 0x1F, 0x10, 0x40000 };
  LoadTestAddressRange (Data, 1, Start1, nullptr, OrderA, Big, nullptr, nullptr, nullptr, nullptr, 5);
  EXPECT_EQ (Get64 (0x48E0), 0x02050012340007F8ULL);
  EXPECT_EQ (Mc.Get32 (0x48F0), 0x12345678u);              // wrap left as it was
  EXPECT_EQ (Mc.Get32 (0x490C), 0xFFFFFF6Cu);              // mode goes with order D only
  // Sizes 0x100 -> 8, 0x1F -> 0x9F, 0x10 -> 4, 0x40000 -> 0x12; the rate fields keep their ones.
  EXPECT_EQ (Mc.Get32 (0x491C), 0x68FFFFD4u);
  EXPECT_EQ (Mc.Get32 (0x4918), 0xFFF72FFFu);
}

// ---------------------------------------------------------------------------
// Configuration check.
// ---------------------------------------------------------------------------

using ConfigRig = Rig;

TEST_F (ConfigRig, ChangedVersionProcessorOrPolicy)
{
  MEMORY_CONFIG  Block;
  std::memset (&Block, 0x5A, sizeof (Block));
  auto  Fill = [&] () {
    GetMemoryInitVersion (Data, Data->Saved.Version);
    Data->Inputs.CpuFamily     = Data->Saved.CpuFamily    = 0x806E0;
    Data->Inputs.SteppingCode  = Data->Saved.SteppingCode = 9;
    Data->Saved.ConfigCrc      = ComputeCrc32 ((const UINT8 *)&Block, sizeof (Block));
  };
  Fill ();
  for (UINT32 Type : { 0u, 1u, 2u }) {
    EXPECT_FALSE (IsMemoryConfigChanged (Data, &Block, Type)) << Type;
  }
  Data->Saved.Version[3] ^= 1;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 2));
  Fill ();
  Data->Saved.SteppingCode = 10;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 2));
  Fill ();
  Data->Saved.CpuFamily = 0x906E0;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 1));
  Fill ();
  Block.Option37 ^= 1;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 1));
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 0));
  EXPECT_FALSE (IsMemoryConfigChanged (Data, &Block, 2));    // S3 resumes whatever the policy says
}

// ---------------------------------------------------------------------------
// The runner over scripted tables.
// ---------------------------------------------------------------------------

struct Script {
  std::map<uint16_t, std::deque<uint32_t>>  Results;    ///< by checkpoint; 0 when empty
  std::vector<uint16_t>                     Ran;        ///< checkpoints of the steps that ran
  std::vector<uint32_t>                     LimitsSeen; ///< per step: the status record led to the margin limits
  std::vector<uint32_t>                     Guarded;    ///< the step-guarded value each step saw
};
Script  *gScript;

UINT32 EFIAPI ScriptedStep (MEMORY_INIT_DATA *Data)
{
  uint16_t  Code = gPlatform->Checkpoints.back ();
  gScript->Ran.push_back (Code);
  uint32_t  Limits = MRC_STATUS (Data)->MarginLimits;
  gScript->LimitsSeen.push_back (Limits != 0 && std::memcmp ((const void *)(uintptr_t)Limits, mMarginLimits, sizeof (mMarginLimits)) == 0);
  gScript->Guarded.push_back (+Data->Outputs.StepGuarded);
  Data->Outputs.StepGuarded = 0xBAD;
  auto  &Queue = gScript->Results[Code];
  if (Queue.empty ()) {
    return 0;
  }
  uint32_t  Result = Queue.front ();
  Queue.pop_front ();
  return Result;
}

MEMORY_INIT_TASK Task (uint16_t Code, uint8_t Mask, uint8_t Attempts = 0xFF, uint8_t Keep = 1)
{
  return { ScriptedStep, Code, 0x4C, 0, Keep, Mask, { 0, 0, 0 }, Attempts };
}

class RunnerRig : public Rig {
protected:
  void SetUp () override
  {
    Rig::SetUp ();
    gScript = &S;
    Data->Inputs.BootType       = MEMORY_BOOT_COLD;
    Data->Outputs.ScratchHob    = 0x11110000;
    Data->Outputs.HobData[0]    = 0x22220000;
    Data->Outputs.HobData[9]    = 0x33330000;
  }

  UINT32 Run (std::vector<MEMORY_INIT_TASK> Tasks, uint8_t PassMode)
  {
    Data->Inputs.Config.PassMode = PassMode;
    return RunMemoryInitTaskTable (Data, Tasks.data (), (UINT32)Tasks.size ());
  }

  Script  S;
};

TEST_F (RunnerRig, ARestartClearsTheAttemptButKeepsHobPointersAndTheMarginLimits)
{
  S.Results[0xA2] = { MRC_RESTART_TABLE };
  Data->Outputs.DataRate = 2133;
  UINT32  Result = Run ({ Task (0xA1, 0x31), Task (0xA2, 0x31), Task (0xA3, 0x31, 1), Task (0xA4, 0x31) }, 0);
  EXPECT_EQ (Result, 0u);
  // First attempt to the restart, then the whole table without the row limited to attempt 0.
  EXPECT_EQ (S.Ran, (std::vector<uint16_t>{ 0xA1, 0xA2, 0xA1, 0xA2, 0xA4 }));
  EXPECT_EQ (+Data->Inputs.Attempt, 1);
  EXPECT_EQ (+Data->Outputs.DataRate, 0u);                  // outputs cleared by the restart
  EXPECT_EQ (+Data->Outputs.Size, (UINT32)MEMORY_INIT_OUTPUTS_SIZE);
  EXPECT_EQ (+Status.Size, (UINT32)MEMORY_INIT_STATUS_SIZE);
  EXPECT_EQ (+Data->Outputs.ScratchHob, 0x11110000u);
  EXPECT_EQ (+Data->Outputs.HobData[0], 0x22220000u);
  EXPECT_EQ (+Data->Outputs.HobData[9], 0x33330000u);
  EXPECT_EQ (S.LimitsSeen, std::vector<uint32_t> (S.Ran.size (), 1));
}

TEST_F (RunnerRig, ASecondRestartInPassZeroOfTwoPassesIsFinal)
{
  S.Results[0xB1] = { MRC_RESTART_TABLE, MRC_RESTART_TABLE };
  UINT32  Result = Run ({ Task (0xB1, 0x31), Task (0xB2, 0x31), Task (0xB3, 0x21) }, 3);
  EXPECT_EQ (Result, (UINT32)MRC_RESTART_TABLE);
  // Pass 0 twice up to the restart; pass 1 runs nothing.
  EXPECT_EQ (S.Ran, (std::vector<uint16_t>{ 0xB1, 0xB1 }));
}

TEST_F (RunnerRig, PassesByPassMode)
{
  struct Case { uint8_t Mode; std::vector<uint16_t> Ran; } Cases[] = {
    { 0, { 0xC1, 0xC2, 0xC3 } },               // one pass, pass bits ignored
    { 1, { 0xC1, 0xC3 } },                     // pass 0 only
    { 2, { 0xC2, 0xC3 } },                     // pass 1 only
    { 3, { 0xC1, 0xC3, 0xC2, 0xC3 } },         // both passes
  };
  for (const auto &C : Cases) {
    S = Script ();
    Data->Outputs.HobData[0] = 0x22220000;
    Data->Outputs.DataRate   = 1;
    Run ({ Task (0xC1, 0x11), Task (0xC2, 0x21), Task (0xC3, 0x31), Task (0xC4, 0x08) }, C.Mode);
    EXPECT_EQ (S.Ran, C.Ran) << (int)C.Mode;
    EXPECT_EQ (+Status.Pass, C.Mode == 1 ? 0u : 1u) << (int)C.Mode;
    // Only the two-pass mode clears the outputs between passes, keeping the HOB pointers.
    EXPECT_EQ (+Data->Outputs.DataRate, C.Mode == 3 ? 0u : 1u) << (int)C.Mode;
    EXPECT_EQ (+Data->Outputs.HobData[0], 0x22220000u) << (int)C.Mode;
  }
}

TEST_F (RunnerRig, AFailureStopsTheRunAndNoRowAtAllGivesOne)
{
  S.Results[0xD2] = { 0x23 };
  EXPECT_EQ (Run ({ Task (0xD1, 0x31), Task (0xD2, 0x31), Task (0xD3, 0x31) }, 3), 0x23u);
  EXPECT_EQ (S.Ran, (std::vector<uint16_t>{ 0xD1, 0xD2 }));

  S = Script ();
  EXPECT_EQ (Run ({ Task (0xD1, 0x32) }, 0), 1u);           // a fast-only row on a cold boot
  EXPECT_TRUE (S.Ran.empty ());
}

TEST_F (RunnerRig, ARowWithoutKeepValueRunsWithTheGuardedValueZeroed)
{
  Data->Outputs.StepGuarded = 7;
  Run ({ Task (0xE1, 0x31, 0xFF, 0), Task (0xE2, 0x31) }, 0);
  EXPECT_EQ (S.Guarded, (std::vector<uint32_t>{ 0, 7 }));
}

TEST_F (RunnerRig, TheModuleTableMatchesItsLayout)
{
  // Every row keeps its value, checks attempts only in row 49, and names a step.
  for (UINT32 r = 0; r < MEMORY_INIT_TASK_COUNT; r++) {
    EXPECT_NE (mMemoryInitTasks[r].Step, nullptr) << r;
    EXPECT_EQ (mMemoryInitTasks[r].KeepValue, 1) << r;
    EXPECT_EQ (mMemoryInitTasks[r].AttemptLimit, r == 49 ? 1 : 0xFF) << r;
    EXPECT_EQ ((mMemoryInitTasks[r].Checkpoint & 0xFF00), 0xDD00) << r;
  }
}

}  // namespace
