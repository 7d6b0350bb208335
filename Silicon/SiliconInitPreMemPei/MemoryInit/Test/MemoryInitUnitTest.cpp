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

#include <Devices/DramStore.h>
#include <Devices/McRegisters.h>
#include <Devices/MemoryClock.h>
#include <FwHostInterface.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/SmramMemoryReserve.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PolicyBlockLib.h>
#include <Ppi/PreMemoryPolicy.h>
#include <PeiCore.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

// Tests that look into Host.Registers add this base to an offset, while tests on the controller
// model give the bare offset, because the host accessors subtract it first. Rig::SetUp stores the
// same value in Inputs.MchBar; the two must stay equal, or the code under test would address
// registers outside the window.
constexpr uint32_t  kMchBar = 0xFED10000;

/// The platform side: counted 64-bit arithmetic, a register file, a clock.
struct Platform {
  // Counted so that a test can prove the arithmetic went through the call table and not through a
  // native 64-bit operator. Nothing resets them on the way, so a test that checks them per case
  // sets both to zero first. The shifts are not counted.
  unsigned                      Multiplies = 0, Divides = 0;
  // Looking up an address with operator[] creates it as zero, so a register nobody set reads as 0.
  // Because a read creates the entry too, a test that wants to know whether a register was touched
  // has to ask count () before reading it.
  std::map<uint32_t, uint32_t>  Registers;
  // HostRead32 counts the number down: with 3, the first two reads still return bit 8 and the
  // third returns it clear. The counter then stands at 0, which means it clears nothing more, so a
  // second handshake needs the number set again.
  std::map<uint32_t, unsigned>  ClearAfterReads;      ///< register: reads until bit 8 clears (0 never)
  // Moves by one for each HostTimeMs call, not with real time. A loop that polls until 10,000 ms
  // have passed therefore ends after about ten thousand polls and costs the test no waiting.
  uint64_t                      Milliseconds = 0;
  // ScriptedStep takes the last entry as the code of the row it was called for. That works as long
  // as the runner reports a row's checkpoint before it calls the row's step.
  std::vector<uint16_t>         Checkpoints;
  emu::McRegisters              *Mc = nullptr;       ///< when set, answers the MCHBAR window
};

// The call table holds plain function pointers, most of them without a context argument, so the
// host functions find the running fixture through this pointer. Rig::SetUp points it at its own
// Host before any of them can be called.
Platform  *gPlatform;

// The product wraps modulo 2^64 as unsigned arithmetic does; there is no overflow report, so a
// caller has to keep the product in range.
UINT64 EFIAPI HostMultiply (UINT64 Value, UINT32 Multiplier) { gPlatform->Multiplies++; return Value * Multiplier; }
// Integer division that truncates. The divisor must not be zero, since the plain operator is
// undefined for it; callers have to sort that case out themselves.
UINT64 EFIAPI HostDivide (UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder)
{
  gPlatform->Divides++;
  // The remainder is optional, and a null pointer means the caller does not want it.
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
// Count has to stay below 64, because C++ leaves a wider shift of a 64-bit value undefined. The
// same holds for the right shift below.
UINT64 EFIAPI HostShiftLeft (UINT64 Value, UINT32 Count) { return Value << Count; }
UINT64 EFIAPI HostShiftRight (UINT64 Value, UINT32 Count) { return Value >> Count; }
// memmove and not memcpy, so that a copy between overlapping parts of the record still gives the
// source bytes as they were.
VOID   EFIAPI HostCopy (VOID *Destination, CONST VOID *Source, UINT32 Count) { std::memmove (Destination, Source, Count); }
// The slot takes the count before the value, the reverse of memset, hence the swapped arguments.
VOID   EFIAPI HostFill (VOID *Buffer, UINT32 Count, UINT8 Value) { std::memset (Buffer, Value, Count); }
// The window is half open: its base belongs to it, base plus size does not. Without a model the
// answer is false for any address, and MCHBAR accesses then land in Host.Registers, which is where
// the tests on the bare Rig look for them.
bool InController (UINT32 Address)
{
  return gPlatform->Mc != nullptr && Address >= kMchBar && Address < kMchBar + emu::HostBridgeWindows::kMchBarSize;
}

// Answers from three places in a fixed order: the controller model for its window, the running
// counter for one address, and the register map for the rest. An address matches the first that
// claims it.
UINT32 EFIAPI HostRead32 (UINT32 Address)
{
  if (InController (Address)) {
    return (UINT32)gPlatform->Mc->Read (Address - kMchBar, 4);
  }

  // This address is HpetBase from Rig::SetUp plus 0xF0. It is tested ahead of the plain register
  // path because a stored value would stand still, and a delay loop that waits for the counter to
  // advance would not end.
  if (Address == 0xFED000F0) {
    return gPlatform->Registers[Address] += 24;      // the HPET counter, 24 ticks a read
  }

  uint32_t  &Value = gPlatform->Registers[Address];
  auto      It     = gPlatform->ClearAfterReads.find (Address);
  // The conditions rely on their order: an address without an entry stops at the first, an entry
  // of 0 stops at the second and is not decremented, and the last one counts the read and is true
  // on exactly the read that reaches zero. Only bit 8 is cleared; the other bits of the register
  // stay.
  if (It != gPlatform->ClearAfterReads.end () && It->second != 0 && --It->second == 0) {
    Value &= ~0x100u;
  }
  return Value;
}
// Inside the window the model gets one access of width 8. Elsewhere the value is put together from
// two 32-bit reads, so the countdown and the HPET step in HostRead32 still apply to each half.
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
// Outside the window the value is split into two entries, low half first, so a test can look at
// either half of a 64-bit register by its own address.
VOID   EFIAPI HostWrite64 (UINT32 Address, UINT64 Value)
{
  if (InController (Address)) {
    gPlatform->Mc->Write (Address - kMchBar, 8, Value);
    return;
  }
  HostWrite32 (Address, (UINT32)Value);
  HostWrite32 (Address + 4, (UINT32)(Value >> 32));
}
// The byte becomes the whole value of the entry at exactly this address, and the controller window
// is not looked at. RegisterRig replaces this slot with HostWrite8Mc, which does route the window
// to the model.
VOID   EFIAPI HostWrite8 (UINT32 Address, UINT8 Value) { gPlatform->Registers[Address] = Value; }
// Returns the time before the step, so two calls in a row differ by one millisecond.
UINT64 EFIAPI HostTimeMs (VOID *) { return gPlatform->Milliseconds++; }
UINT32 EFIAPI HostStepHook (VOID *, UINT32, UINT32) { return 0; }
VOID   EFIAPI HostCheckpoint (VOID *, UINT16 Code) { gPlatform->Checkpoints.push_back (Code); }

/// A zeroed record with its status record and call table, as the main leaves them.
class Rig : public ::testing::Test {
protected:
  // The rigs build on each other: each derived SetUp calls its base first, because it writes
  // through Data and Calls, which exist and are zeroed only after this one has run. Some tests
  // call SetUp again for a fresh record; pointers and references into the old record are then
  // dead, while Host and the controller model keep their contents.
  void SetUp () override
  {
    gPlatform = &Host;
    Record    = std::make_unique<MEMORY_INIT_DATA> ();
    // Outputs, saved data and policy start from zero, so a test sets just the fields that matter
    // to it and can take a non-zero output as written by the code under test.
    std::memset (Record.get (), 0, sizeof (MEMORY_INIT_DATA));
    std::memset (&Status, 0, sizeof (Status));
    std::memset (&Calls, 0, sizeof (Calls));
    Data = Record.get ();
    Data->Signature         = MEMORY_INIT_DATA_SIGNATURE;
    Data->Size              = MEMORY_INIT_DATA_SIZE;
    Data->Outputs.Size      = MEMORY_INIT_OUTPUTS_SIZE;
    Status.Size             = MEMORY_INIT_STATUS_SIZE;
    // The record keeps addresses in 32 bits. The two casts here keep the pointers whole where the
    // fixture lies below 4 GB, as it does in a 32-bit build; ScriptedStep turns such a value back
    // into a pointer.
    Data->Status            = (UINT32)(uintptr_t)&Status;
    Data->Inputs.CallTable  = (UINT32)(uintptr_t)&Calls;
    Data->Inputs.MchBar     = kMchBar;
    Data->Inputs.HpetBase   = 0xFED00000;
    Data->Inputs.CpuType    = 1;
    // Slots not named here stay null from the memset above. GeneralRig and RegisterRig fill in
    // further ones, so a test whose code path calls a PCI, mailbox, random-number or I/O slot has
    // to sit on one of those rigs.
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
  // Points into Record and does not own it. It is set anew by each SetUp, together with the
  // addresses of Status and Calls that the record carries.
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
  // The rate is ratio x reference x 2, where selector 0 takes 133.33 MHz and selector 1 takes 100
  // MHz: 10 x 266.67 = 2666.7, expected rounded as 2667, with a clock period of 750000 fs. In
  // half-ratio mode ratio 4 counts as 9 half steps, so 9 x 100 = 900 and a period of 2222222 fs.
  // Ratio 0 gives 0 for both, which rules out a division by a zero rate.
  struct Case { const char *What; uint8_t Ratio; uint32_t Selector, RefClock; bool Half; uint32_t Rate, Period; } Cases[] = {
    { "133 MHz ratio 10",             10, 0, 100000000, false, 2667, 750000  },
    { "100 MHz ratio 8",              8,  1, 100000000, false, 1600, 1250000 },
    { "reference 0 is 100 MHz",       8,  1, 0,         false, 1600, 1250000 },
    { "133 MHz ratio 8",              8,  0, 100000000, false, 2133, 937500  },
    { "half ratio: 2 x 4 + 1 at G/2", 4,  1, 100000000, true,  900,  2222222 },
    { "ratio 0",                      0,  0, 100000000, false, 0,    0       },
  };
  for (const auto &C : Cases) {
    // Both helpers are expected to take the half-ratio mode from the record and not from an
    // argument, so it has to be set before they are called.
    Data->Outputs.HalfRatio = C.Half ? 1 : 0;
    Host.Multiplies = Host.Divides = 0;
    EXPECT_EQ (RatioToDataRate (Data, C.Ratio, C.Selector, C.RefClock), C.Rate) << C.What;
    EXPECT_EQ (RatioToClockPeriod (Data, C.Ratio, C.Selector, C.RefClock), C.Period) << C.What;
    // The count covers both calls of the case. Only the multiplications are checked, since the
    // ratio 0 row has no rate to divide by.
    EXPECT_GT (Host.Multiplies, 0u) << C.What;
  }

  Data->Outputs.HalfRatio = 0;
  // The way back must round to the nearest ratio: 2133 / 266.67 is 7.999, which truncation would
  // turn into 7. A reference of 0 again counts as 100 MHz, and rate 0 gives ratio 0.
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
  // The arguments are word, value, position and width. A value wider than its field is cut, as the
  // next line shows: of 0xFFFF at position 28 with width 4, four bits reach the word.
  EXPECT_EQ (InsertBitField (0xFFFFFFFF, 0x5, 4, 4), 0xFFFFFF5Fu);
  EXPECT_EQ (InsertBitField (0, 0xFFFF, 28, 4), 0xF0000000u);
  // A positive count shifts left and a negative one right, so 0x80 by -4 is 0x8. Counts of 32 and
  // -32 must give 0, although a plain C shift of a 32-bit value by 32 is undefined.
  EXPECT_EQ (ShiftSigned (1, 32), 0u);
  EXPECT_EQ (ShiftSigned (1, 31), 0x80000000u);
  EXPECT_EQ (ShiftSigned (0x80, -4), 0x8u);
  EXPECT_EQ (ShiftSigned (0x80, -32), 0u);
  EXPECT_EQ (SignExtendField (0x20, 6, 8), 0xE0);     // sign bit 5 set: bits 6-7 filled
  EXPECT_EQ (SignExtendField (0xDF, 6, 8), 0x1F);     // sign bit clear: bits 6-7 cleared
  // Positions count from 1, so bit 0 gives 1 and bit 31 gives 32, which leaves 0 free for no bit
  // at all. A word of all ones gives 0 as well; a caller cannot tell the two apart by the result.
  EXPECT_EQ (HighestSetBit (0), 0u);
  EXPECT_EQ (HighestSetBit (0xFFFFFFFF), 0u);
  EXPECT_EQ (HighestSetBit (1), 1u);
  EXPECT_EQ (HighestSetBit (0x80000000), 32u);
  // Values are in hundredths: 110 stands for 1.10, and 1.10 squared is 1.21, expected as 121. The
  // exponent 0 gives 100, that is 1.00.
  EXPECT_EQ (PowerHundredths (110, 2), 121u);
  EXPECT_EQ (PowerHundredths (1, 1), 1u);             // the product equals x: no division
  EXPECT_EQ (PowerHundredths (50, 0), 100u);
  const UINT8  Array[] = { 4, 7, 7, 9 };
  EXPECT_EQ (FindByteIndex (7, Array, 4), 2u);
  EXPECT_EQ (FindByteIndex (5, Array, 4), 0u);
  // The non-zero points fit ten times the base-8 logarithm, rounded: 8 gives 10, 64 gives 20, and
  // 9 gives 10.57, expected as 11. Zero has no logarithm and is expected to give 0.
  EXPECT_EQ (ApproxLog (0), 0u);
  EXPECT_EQ (ApproxLog (8), 10u);
  EXPECT_EQ (ApproxLog (9), 11u);
  EXPECT_EQ (ApproxLog (64), 20u);
  EXPECT_EQ (CountSetBits (0xF0F0), 8u);
  // Two equal nines and a zero are in the list on purpose: the in-place sort has to keep
  // duplicates and may not treat zero as an end mark.
  UINT32  Sorted[] = { 3, 9, 1, 9, 0 };
  SortDescending (Sorted, 5);
  EXPECT_EQ (std::vector<UINT32> (Sorted, Sorted + 5), (std::vector<UINT32>{ 9, 9, 3, 1, 0 }));
}

TEST (MemoryInitBits, MarginGradesByBand)
{
  // With the base K the grades lie in steps of ten. Below the band: K x 10 plus the value's share
  // of Low, 20 + 5. Inside: (K + 1) x 10 plus the share of the band, 30 + 5 x 10 / 10. Above: (K +
  // 2) x 10 plus the excess, at most 10. An empty band, Low equal to High, gives (K + 1) x 10, so
  // K = 0 gives 10, and the zero width is not divided by.
  struct Case { UINT32 K, Low, High, Value, Grade; int Counter; } Cases[] = {
    { 2, 10, 10, 5,   30, 3 },      // empty band
    { 2, 10, 20, 25,  45, 2 },      // above: (2 + 2) x 10 + 5
    { 2, 10, 20, 100, 50, 2 },      // above, capped at 10
    { 2, 10, 20, 15,  35, 1 },      // inside
    { 2, 10, 20, 5,   25, 0 },      // below: 2 x 10 + 5 x 10 / 10
    { 0, 0,  0,  0,   10, 3 },
  };
  for (const auto &C : Cases) {
    // Cleared for each case, so that a count of exactly 1 proves this call raised the counter
    // named in the row.
    UINT32  Counts[4] = {};
    EXPECT_EQ (GradeMarginValue (C.K, C.Low, C.High, C.Value, Counts), C.Grade) << C.Value;
    EXPECT_EQ (Counts[C.Counter], 1u) << C.Value;
  }
}

TEST (MemoryInitCrc, StandardCheckValue)
{
  // The length 9 leaves out the terminating zero. 0xCBF43926 is the published check value of the
  // common reflected CRC-32 for this text, so a change of polynomial, start value or final
  // inversion shows up here.
  const char  *Text = "123456789";
  EXPECT_EQ (ComputeCrc32 ((const UINT8 *)Text, 9), 0xCBF43926u);
}

// ---------------------------------------------------------------------------
// Presence, accessors and handshakes.
// ---------------------------------------------------------------------------

using AccessRig = Rig;

TEST_F (AccessRig, PresenceChecksInOrder)
{
  // The records are set so that a single combination is valid: controller 0, channel 0, and the
  // DIMM in slot 1, whose ranks are bits 2 and 3 of the mask 0xC.
  Data->Outputs.Controller.Status = 2;
  Data->Outputs.Controller.Channel[0].Status = 2;
  Data->Outputs.Controller.Channel[0].Dimm[1].Status = 2;
  Data->Outputs.Controller.Channel[0].Dimm[1].SizeMb = 4096;
  Data->Outputs.Controller.Channel[0].RankMask = 0xC;
  // This call is wrong in each argument and must report the controller, 0x20. The calls after it
  // are right one argument further each: the channel gives 0x21, the third argument 0x0F, the last
  // one 0x0E, both for an empty slot and for a slot number past the end. The first failing test
  // decides.
  EXPECT_EQ (CheckDimmExists (Data, 1, 5, 7, 9), 0x20u);
  EXPECT_EQ (CheckDimmExists (Data, 0, 1, 0, 1), 0x21u);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 1, 1), 0x0Fu);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 0, 0), 0x0Eu);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 0, 2), 0x0Eu);
  EXPECT_EQ (CheckDimmExists (Data, 0, 0, 0, 1), 0u);
  // The rank comes before the channel here. The result is compared with zero and not with 1, since
  // the code may return the mask bit itself.
  EXPECT_NE (IsRankPresent (Data, 2, 0), 0u);
  EXPECT_EQ (IsRankPresent (Data, 0, 0), 0u);
  // A controller index that is valid but whose status is not the populated one is reported with
  // 0x21, the channel's code, and not with 0x20 as a bad index is.
  Data->Outputs.Controller.Status = 1;
  EXPECT_EQ (CheckChannelExists (Data, 0, 0, 0), 0x21u);
  Data->Outputs.Controller.Status = 2;

  // Disabling marks the channel and its DIMMs and empties the rank mask. The DIMM size is expected
  // to survive, so a size that is not zero does not prove that a DIMM is in use; the status does.
  DisableChannel (Data, 0, TRUE);
  // The unary plus makes a plain value of the field before gtest takes it by reference, which a
  // packed member or a bit-field would not allow. It also promotes byte fields, so a failure
  // prints them as numbers and not as characters.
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
  // The value is passed as two halves, low first: 1 and 2 read back as 0x200000001.
  McWrite64 (Data, 0x5D10, 1, 2);
  EXPECT_EQ (McRead64 (Data, 0x5D10), 0x200000001ULL);
  // The counters in the outputs count accesses and not words: one 32-bit and one 64-bit write make
  // 2.
  EXPECT_EQ (+Data->Outputs.McWrites, 2u);
  EXPECT_EQ (+Data->Outputs.McReads, 2u);

  // The update bit clears after a few reads: the request succeeds.
  Host.ClearAfterReads[kMchBar + 0x5F08] = 3;
  EXPECT_EQ (RequestRegisterUpdate (Data), 0u);
  // A bit that never clears: 1 after 10,000 ms of the platform's clock.
  Host.ClearAfterReads[kMchBar + 0x5F08] = 0;
  // Set back to zero so that the bound below measures this wait alone. Reaching 10,000 shows that
  // the code polled for the whole time-out before it gave up with 1.
  Host.Milliseconds = 0;
  EXPECT_EQ (RequestRegisterUpdate (Data), 1u);
  EXPECT_GE (Host.Milliseconds, 10000u);

  // Two registers take part: the command goes to 0x5060, while the wait watches bit 8 of 0x5074.
  // The bit is preset here and clears on the second read, so the call has something to wait for
  // and must not return at once.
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
  // The indices are rank, lane and one of two strobe values. For all ranks the low-side limit is
  // the smallest of the four values of ranks 0 and 1, 0x12, and the high-side limit is the
  // distance from the largest, 0x30, to the end of the range, 0x3F.
  T.ReadStrobeDelay[0][3][0] = 0x20;  T.ReadStrobeDelay[0][3][1] = 0x18;
  T.ReadStrobeDelay[1][3][0] = 0x12;  T.ReadStrobeDelay[1][3][1] = 0x30;
  // If rank 2 were counted, 0x01 would become the lowest value and 0x3E the highest, and both
  // read-timing limits would drop to 1.
  T.ReadStrobeDelay[2][3][0] = 0x01;  T.ReadStrobeDelay[2][3][1] = 0x3E;
  T.RecvEnableDelay[0][3] = 0x0C0;    T.RecvEnableDelay[1][3] = 0x1F0;    T.RecvEnableDelay[2][3] = 0x004;
  // The code is a six-bit signed number, and the offset from the low end is (code + 0x20) modulo
  // 0x40: 0x05 gives 0x25, and 0x30 wraps from 0x50 to 0x10.
  T.ReadReferenceCode[3]  = 0x05;     // offset 0x25
  T.ReadReferenceCode[4]  = 0x30;     // offset 0x10

  // Each parameter has its own unit. Reference limits count double steps: 0x21 is halved to 0x10
  // and doubled again to 0x20. Receive-enable values are divided by 4, so 0xC0 gives 0x30, but the
  // limit passed in is already in those steps. Rank numbers 4 and 0xFF both mean all ranks. Where
  // no record applies the given limit comes back, cut to 0xFF as the result is one byte: 0x190
  // becomes 0xFF.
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
    // From here on accesses to the MCHBAR window go to the model, while host-bridge configuration
    // space stays in Host.Registers. It has to follow Rig::SetUp only for readability; the record
    // fields below it do need the record made there.
    Host.Mc = &Mc;
    Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
    // Both channels count as populated although they have no DIMMs or ranks yet. The loaders ask
    // for the channel status alone; tests that need an absent channel change the status
    // themselves.
    for (auto &Channel : Data->Outputs.Controller.Channel) {
      Channel.Status = CHANNEL_STATUS_POPULATED;
    }
  }

  // Reads the register through the model's test access, which does not count: the address-range
  // test calls this and then still expects zero reads.
  uint64_t Get64 (uint32_t Offset) const { return Mc.Get32 (Offset) | ((uint64_t)Mc.Get32 (Offset + 4) << 32); }

  // Declared before Mc because members are built in the order of their declaration, and Mc is
  // constructed from this object.
  emu::HostBridgeWindows  Bridge;
  emu::McRegisters        Mc { Bridge, emu::HostBridgeCapabilities::Laptop () };
};

TEST_F (LoaderRig, PatternWordsGoToEveryPresentChannel)
{
  Data->Outputs.Controller.Channel[0].Status = CHANNEL_STATUS_DISABLED;
  const UINT32  Words[] = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };
  // The two numbers are the first and the last index, both included. Word i goes to two places of
  // channel 1, 0x4514 + 4i and 0x4508 + 4i, so word 1 lands at 0x4518 and 0x450C.
  WritePatternWords (Data, Words, 1, 2);
  EXPECT_EQ (Mc.Get32 (0x4518), 0x22222222u);
  EXPECT_EQ (Mc.Get32 (0x451C), 0x33333333u);
  EXPECT_EQ (Mc.Get32 (0x450C), 0x22222222u);
  EXPECT_EQ (Mc.Get32 (0x4510), 0x33333333u);
  EXPECT_EQ (Mc.Get32 (0x4514), 0u);                       // word 0 not in the range
  // Two words in two places each on the one channel present. The record's own counter has to agree
  // with what the model saw.
  EXPECT_EQ (Mc.Writes (), 4u);                            // channel 0 untouched
  EXPECT_EQ (+Data->Outputs.McWrites, 4u);
}

TEST_F (LoaderRig, PatternBufferHoldsEachDataBitOfTheOrderedBytes)
{
  // Bytes 0x0F and 0xF0 alternate: bits 0-3 of the pattern are 1010...
  // from the first word bit on, bits 4-7 the opposite.
  const UINT8  Bytes[] = { 0x0F, 0xF0, 0x55 };
  // The order lists indices into Bytes: position k of a row takes its bit from Bytes[Order[k
  // modulo count]]. The third byte, 0x55, is not named here and must leave no trace; the
  // three-byte order further down brings it in.
  const UINT8  Order[] = { 0, 1 };
  LoadPatternBuffer (Data, Bytes, Order, 2, 0x1234);       // the row saturates at 0xFFF
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    // The model files a row under the pair of data bit and row number. Eight entries mean one row
    // for each data bit and nothing written under a second row number, such as a wrapped 0x234.
    const auto  &Rows = Mc.PatternBuffer (Channel);
    ASSERT_EQ (Rows.size (), 8u) << Channel;
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      EXPECT_EQ (Rows.at ({ Bit, 0xFFF }), Bit < 4 ? 0x5555555555555555ULL : 0xAAAAAAAAAAAAAAAAULL) << Bit;
    }
    EXPECT_EQ (Mc.Get32 (0x4294 + 0x400 * Channel), 0u);   // the select register is closed afterwards
  }

  // An order of three bytes wraps every three bit positions.
  Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
  // Byte 2 comes first, then 0, then 1. 64 is not a multiple of three, so the last round of the
  // order is cut short: position 63 is a third-round start and takes byte 2 again.
  const UINT8  Order3[] = { 2, 0, 1 };
  LoadPatternBuffer (Data, Bytes, Order3, 3, 7);
  // Bit 0 of 0x55, 0x0F, 0xF0: positions 3n and 3n + 1 set.
  uint64_t  Expected = 0;
  for (unsigned k = 0; k < 64; k++) {
    Expected |= (uint64_t)(k % 3 != 2) << k;
  }
  EXPECT_EQ (Mc.PatternBuffer (0).at ({ 0, 7 }), Expected);
  // Channel 1 was disabled before this load, so it must have no row 7 while its rows from the
  // first load remain.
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
  // Each of the 32 positions picks one byte by its two seed bits, and the row of data bit n
  // collects bit n of those bytes. Row 0x40 has 0xCC at position 0, 0xAA at position 1 and 0xF0
  // elsewhere: bit 2 is set in 0xCC alone, giving 0x1; bit 3 is set in 0xCC and 0xAA, giving 0x3;
  // bit 4 is set in 0xF0 alone, giving 0xFFFFFFFC. The word fills both halves of the 64-bit row.
  struct Case { unsigned Bit, Row; uint32_t Word; } Cases[] = {
    { 0, 0x40, 0x00000000 }, { 1, 0x40, 0x00000002 }, { 2, 0x40, 0x00000001 }, { 3, 0x40, 0x00000003 },
    { 4, 0x40, 0xFFFFFFFC }, { 7, 0x40, 0xFFFFFFFF },
    { 1, 0x41, 0x00000004 }, { 2, 0x41, 0x00000002 }, { 4, 0x41, 0xFFFFFFF9 },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (Rows.at ({ C.Bit, C.Row }), ((uint64_t)C.Word << 32) | C.Word) << C.Bit << "/" << C.Row;
  }
  // Eight data bits for each of the two rounds asked for; the rounds take consecutive row numbers.
  EXPECT_EQ (Rows.size (), 16u);
  EXPECT_EQ (Mc.PatternBuffer (0), Rows);

  // Both bits set (selector 1: 0xC0) at position 31 rotates into position 0.
  LoadLfsrPatternBuffer (Data, 0x80000000, 0x80000000, 2, 0x100);
  // Rows is a reference into the model, so it sees this second load. Bit 6 is set in both 0xC0 and
  // 0xF0 and shows nothing; bit 4 is missing in 0xC0, so its zero at position 31 marks where the
  // seed bit is, and in the next row it has moved to position 0.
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
  // The period counts column positions and not seed bits. DDR4's 17 low columns are numbers 0 to
  // 16, bits 24-27 are 17 to 20, and bit 40 is number 21: every seventh from 0 gives 0, 7, 14 and
  // 21, the mask 0x10000004081. For DDR3 number 16 is bit 24, so from 2 the choice is 2, 9 and 16.
  // A selection of 8 with period 7 matches nothing.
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
      // Bit 2 of the seed number is not used, so seeds 4 to 7 repeat seeds 0 to 3. Bits that are
      // no column position stay zero in all of them.
      Expected.push_back (((i & 1) ? C.Chosen : 0) | ((i & 2) ? (C.Columns & ~C.Chosen) : 0));
    }
    EXPECT_EQ (Mc.Seeds (C.Channel), Expected) << C.What;
    // The registers of channel 1 repeat those of channel 0 at a distance of 0x400.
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
  const UINT32  Start[4] = { 0, 0, 0, 0 }, Wrap[4] = { 0, 0xF, 0x3FFF, 0x3FF };
  const UINT16  Rates[4] = { 1, 1, 0x49, 0x35 };
  const UINT32  Increments[4] = { 0x20, 3, 3, 0 };
  const UINT8   Zero[4] = {};
  // Filled with ones first, so that the zero expected below proves a write and is not the value
  // the model started with.
  Mc.Set32 (0x4908, 0xFFFFFFFF);
  // Starts the access count after the set-up, so the check for zero reads concerns the loader
  // alone.
  Mc.ClearCounts ();
  LoadTestAddressRange (Data, 0, Start, Wrap, Zero, Increments, Rates, Zero, Zero, Zero, 0);
  EXPECT_EQ (Get64 (0x48D8), 0u);
  // The four entries are rank, bank, row and column. Bank 0xF sits at bit 48, row 0x3FFF at bit 24
  // and the column at bit 0 with its low three bits dropped, so 0x3FF is stored as 0x3F8.
  EXPECT_EQ (Get64 (0x48E8), 0x000F003FFF0003F8ULL);
  EXPECT_EQ (Mc.Get32 (0x4908), 0u);
  // Rank 0x20 as exponent 5, bank and row 3 linear, column 0 linear; rates 1, 1, 0x49, 0x35.
  EXPECT_EQ (Get64 (0x4910), 0x05183063049801A8ULL);
  EXPECT_EQ (Mc.Reads (), 0u);                             // everything given: nothing read first

  // Channel 1, start given, wrap not; order A alone; increments alone.
  Mc.Set32 (0x48F0, 0x12345678);
  // With some arguments null the loader has to keep the fields it was not given, so it reads the
  // register first. The ones above bit 7 show whether it did.
  Mc.Set32 (0x490C, 0xFFFFFF00);
  Mc.Set32 (0x4918, 0xFFFFFFFF);
  Mc.Set32 (0x491C, 0xFFFFFFFF);
  // A row past 16 bits (the field holds 18: ranks of 131072 rows).
  const UINT32  Start1[4] = { 2, 5, 0x31234, 0x7FF };
  // The four two-bit entries are packed from the top of the byte downwards: 1 << 6, 2 << 4, 3 << 2
  // and 0 make the 0x6C expected in the low byte of 0x490C.
  const UINT8   OrderA[4] = { 1, 2, 3, 0 };
  const UINT32  Big[4]    = { 0x100, 0x1F, 0x10, 0x40000 };
  LoadTestAddressRange (Data, 1, Start1, nullptr, OrderA, Big, nullptr, nullptr, nullptr, nullptr, 5);
  // Here the two channels lie 8 bytes apart, not 0x400. Rank 2 is at bit 56, bank 5 at bit 48, row
  // 0x31234 at bit 24, and column 0x7FF again loses its low three bits.
  EXPECT_EQ (Get64 (0x48E0), 0x02050312340007F8ULL);
  EXPECT_EQ (Mc.Get32 (0x48F0), 0x12345678u);              // wrap left as it was
  EXPECT_EQ (Mc.Get32 (0x490C), 0xFFFFFF6Cu);              // mode goes with order D only
  // Sizes 0x100 -> 8, 0x1F -> 0x9F, 0x10 -> 4, 0x40000 -> 0x12; the rate fields keep their ones.
  EXPECT_EQ (Mc.Get32 (0x491C), 0x68FFFFD4u);
  EXPECT_EQ (Mc.Get32 (0x4918), 0xFFF72FFFu);
}

// ---------------------------------------------------------------------------
// General tasks against the controller model and a scripted host bridge.
// ---------------------------------------------------------------------------

constexpr uint32_t  kPciExpressBase = 0xE0000000;

// The PCI Express layout of configuration space: 1 MB for a bus, 32 KB for a device, 4 KB for a
// function. Bus, device and function 0 add nothing, which is why the tests reach the host bridge
// as kPciExpressBase plus the register.
UINT32 EFIAPI HostPciOffset (UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register)
{
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}

struct MailboxCall { uint32_t Kind, Command, Data; };
// Reads and writes go into the same list in the order they happen; a read is logged with data 0.
// GeneralRig::SetUp empties it, and tests with several parts clear it in between.
std::vector<MailboxCall>  gMailbox;
// Unlike the lists around it, this value is not reset by SetUp, so a test that depends on it sets
// it itself.
uint32_t                  gMailboxFields;       ///< what command 0x29 answers
std::vector<std::pair<uint32_t, uint32_t>>  gPrmrr;
uint32_t                  gRandom;

EFI_STATUS EFIAPI HostMailboxRead (UINT32 Kind, UINT32 Command, UINT32 *Value, UINT32 *Completion)
{
  gMailbox.push_back ({ Kind, Command, 0 });
  *Value      = gMailboxFields;
  *Completion = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HostMailboxWrite (UINT32 Kind, UINT32 Command, UINT32 Value, UINT32 *Completion)
{
  gMailbox.push_back ({ Kind, Command, Value });
  *Completion = 0;
  return EFI_SUCCESS;
}
// A linear congruential step modulo 2^32. SetUp starts it at 1, so each test draws the same
// numbers, the first being 1103527590, and a failure can be repeated. It reports success on each
// call.
BOOLEAN EFIAPI HostRandom (UINT32 *Value) { *Value = gRandom = gRandom * 1103515245u + 12345u; return TRUE; }
VOID EFIAPI HostPrmrr (UINT32 Base, UINT32 Size) { gPrmrr.push_back ({ Base, Size }); }

class GeneralRig : public LoaderRig {
protected:
  void SetUp () override
  {
    LoaderRig::SetUp ();
    gMailbox.clear ();
    gPrmrr.clear ();
    gRandom = 1;
    Data->Inputs.PciExpressBase = kPciExpressBase;
    Data->Inputs.TraceUnitBase  = 0xFE000000;
    Calls.Platform.GetPciExpressOffset = HostPciOffset;
    Calls.Platform.CpuMailboxRead      = HostMailboxRead;
    Calls.Platform.CpuMailboxWrite     = HostMailboxWrite;
    Calls.Platform.GetRandom32         = HostRandom;
    Calls.ProgramPrmrr                 = HostPrmrr;
    // The capabilities are stored last of all here, but a test may replace them at any time, since
    // the checks read the registers when they run.
    Capabilities (0, 0xC);             // DDR4 and LPDDR3 enabled, DDR3 only with A bit 0
  }

  void Capabilities (uint32_t A, uint32_t B)
  {
    // The two words are the host bridge's registers 0xE4 and 0xE8. As the cases below show, A bit
    // 0 stands for DDR3, B bit 2 for LPDDR3 and B bit 3 for DDR4.
    Host.Registers[kPciExpressBase + 0xE4] = A;
    Host.Registers[kPciExpressBase + 0xE8] = B;
  }

  /// A populated channel with DIMMs of the given sizes (0: slot empty).
  void Channel (uint8_t C, uint32_t Dimm0Mb, uint32_t Dimm1Mb, bool Ecc = false)
  {
    auto  &Ch = Data->Outputs.Controller.Channel[C];
    // The channel is marked populated even when both sizes are 0. A test that wants it absent has
    // to change the status after this call, not before.
    Ch.Status    = CHANNEL_STATUS_POPULATED;
    Ch.DimmCount = (Dimm0Mb != 0) + (Dimm1Mb != 0);
    // The helper is called again and again on the same record, so the mask must not keep ranks of
    // an earlier case. Fields it does not name, such as rank count, width and module type, do
    // stay.
    Ch.RankMask  = 0;
    const uint32_t  Sizes[2] = { Dimm0Mb, Dimm1Mb };
    for (unsigned d = 0; d < 2; d++) {
      Ch.Dimm[d].Status     = Sizes[d] != 0 ? DIMM_STATUS_PRESENT : DIMM_STATUS_ABSENT;
      Ch.Dimm[d].SizeMb     = Sizes[d];
      Ch.Dimm[d].EccSupport = Ecc ? 1 : 0;
      Ch.Dimm[d].LaneCount  = 0;
      Ch.Dimm[d].AutoSelfRefresh = 1;
      if (Sizes[d] != 0) {
        // Gives each DIMM its first rank alone: bit 0 for slot 0 and bit 2 for slot 1. Tests about
        // two-rank modules set the mask or the rank count themselves.
        Ch.RankMask |= 1 << (2 * d);
      }
    }
  }
};

TEST_F (GeneralRig, CapabilitiesRefuseDramTypesTheHostBridgeDoesNotEnable)
{
  // Each type must look at its own enable bit: the refused rows have the bits of the other types
  // set, and the accepted rows have the others clear.
  struct Case { UINT32 DramType; uint32_t A, B; UINT32 Result; } Cases[] = {
    { DRAM_TYPE_DDR3,   0x0, 0xC, MRC_DIMM_NOT_PRESENT },
    { DRAM_TYPE_DDR3,   0x1, 0x0, 0 },
    { DRAM_TYPE_DDR4,   0x1, 0x4, MRC_DIMM_NOT_PRESENT },
    { DRAM_TYPE_LPDDR3, 0x1, 0x8, MRC_DIMM_NOT_PRESENT },
    { DRAM_TYPE_LPDDR3, 0x0, 0x4, 0 },
  };
  for (const auto &C : Cases) {
    Capabilities (C.A, C.B);
    Data->Outputs.DramType = C.DramType;
    EXPECT_EQ (CheckMemoryCapabilities (Data), C.Result) << C.DramType << "/" << C.A << "/" << C.B;
  }
}

TEST_F (GeneralRig, CapabilitiesLimitChannelsDimmsAndGraphicsMemory)
{
  Data->Inputs.StolenSizeMb = 64;
  Data->Inputs.GttSizeMb    = 8;
  Host.Registers[kPciExpressBase + 0x54] = BIT4;

  // A bits 19-20 = 1: 8 GB channels; one DIMM a channel keeps the larger
  // (the first of equal ones); graphics memory allowed.
  Capabilities (1u << 19 | BIT14, 0xC);
  Channel (0, 4096, 8192);
  Channel (1, 2048, 2048);
  EXPECT_EQ (CheckMemoryCapabilities (Data), 0u);
  // The sizes are read through the same record in both halves of this test, and the second half
  // expects 32768 MB, the limit when A bits 19-20 are both 0.
  EXPECT_EQ (+Data->Outputs.MaxChannelSizeMb, 8192u);
  EXPECT_EQ (+Data->Outputs.DimmsPerChannel, 1);
  auto  &Ch = Data->Outputs.Controller.Channel;
  EXPECT_EQ (+Ch[0].Dimm[0].Status, (UINT32)DIMM_STATUS_NOT_USED);
  EXPECT_EQ (+Ch[0].Dimm[1].Status, (UINT32)DIMM_STATUS_PRESENT);
  EXPECT_EQ (+Ch[1].Dimm[0].Status, (UINT32)DIMM_STATUS_PRESENT);
  EXPECT_EQ (+Ch[1].Dimm[1].Status, (UINT32)DIMM_STATUS_NOT_USED);
  // 4096 + 8192 MB, although one of the two DIMMs has just been marked unused and the channel
  // limit is 8192.
  EXPECT_EQ (+Ch[0].SizeMb, 12288u);               // sizes before the reductions
  EXPECT_EQ (+Data->Outputs.StolenSizeMb, 64u);
  EXPECT_EQ (+Data->Outputs.GttSizeMb, 8u);

  // Two DIMMs a channel, one channel allowed (A bit 12), graphics off (A bit 11).
  Capabilities (BIT11 | BIT12, 0xC);
  Channel (0, 4096, 0);
  Channel (1, 4096, 4096);
  EXPECT_EQ (CheckMemoryCapabilities (Data), 0u);
  EXPECT_EQ (+Data->Outputs.MaxChannelSizeMb, 32768u);
  // With one channel allowed the larger one stays: channel 1 holds 8192 MB against 4096. The other
  // is disabled and, unlike a plain DisableChannel with TRUE, its DIMM size ends at zero.
  EXPECT_EQ (+Ch[0].Status, (UINT32)CHANNEL_STATUS_DISABLED);
  EXPECT_EQ (+Ch[0].Dimm[0].SizeMb, 0u);
  EXPECT_EQ (+Ch[1].Status, (UINT32)CHANNEL_STATUS_POPULATED);
  EXPECT_EQ (+Data->Outputs.StolenSizeMb, 0u);
}

TEST_F (GeneralRig, CapabilitiesDecideEccPerDimm)
{
  // A bit 25 switches ECC off whatever the policy asks, and A bit 24 forces it on. Lanes follow
  // the result, 9 with ECC and 8 without. A forced ECC cannot be met by a plain DIMM: the DIMM
  // drops out, nothing usable is left, and the lane counts stay 0.
  struct Case { const char *What; uint32_t A; UINT32 Flags; bool DimmEcc; UINT32 Result; uint8_t Ecc, Lanes; UINT32 DimmLanes; uint8_t DimmEcc2; } Cases[] = {
    { "ECC DIMM, ECC asked",            0,     MEMORY_FLAG_ECC, true,  0, 1, 9, 9, 1 },
    { "ECC DIMM, ECC not asked",        0,     0,               true,  0, 0, 8, 8, 0 },
    { "plain DIMM, ECC asked",          0,     MEMORY_FLAG_ECC, false, 0, 0, 8, 8, 0 },
    { "check off",                      BIT25, MEMORY_FLAG_ECC, true,  0, 0, 8, 8, 0 },
    { "ECC forced",                     BIT24, 0,               true,  0, 1, 9, 9, 1 },
    { "ECC forced, plain DIMM",         BIT24, 0,               false, MRC_DIMM_UNUSABLE, 1, 0, 0, 0 },
  };
  for (const auto &C : Cases) {
    Capabilities (C.A, 0xC);
    Data->Inputs.Config.Flags = C.Flags;
    InitMemoryOptions (Data);
    Channel (0, 4096, 0, C.DimmEcc);
    // The case before leaves 8 or 9 here. Cleared, the value shows what this case decided, and the
    // last row can expect it to stay 0.
    Data->Outputs.LaneCount = 0;
    EXPECT_EQ (CheckMemoryCapabilities (Data), C.Result) << C.What;
    auto  &D = Data->Outputs.Controller.Channel[0].Dimm[0];
    EXPECT_EQ (+Data->Outputs.EccEnabled, C.Ecc) << C.What;
    EXPECT_EQ (+Data->Outputs.LaneCount, C.Lanes) << C.What;
    EXPECT_EQ (+D.LaneCount, C.DimmLanes) << C.What;
    EXPECT_EQ (+D.EccSupport, C.DimmEcc2) << C.What;
    EXPECT_EQ (+D.Status, C.Result == 0 ? (UINT32)DIMM_STATUS_PRESENT : (UINT32)DIMM_STATUS_NOT_USED) << C.What;
  }
}

TEST_F (GeneralRig, CommandRateRules)
{
  // Read top down, the rows give the order of the rules. A bit 17 wins even over an extended
  // profile; an extended profile keeps its own rate; otherwise DDR4 needs 2N above 2133 and, on
  // the processor 0x906E0, below that too. DDR3 takes 2N with two DIMMs at 1600 and at 2133 with
  // one; LPDDR3 stays at 1N.
  struct Case { const char *What; UINT32 DramType; UINT32 Rate; UINT8 Profile; uint32_t A; UINT32 Family; uint32_t Dimm1Mb; UINT16 NMode; } Cases[] = {
    { "DDR4 above 2133",                 DRAM_TYPE_DDR4,   2400, 0, 0,     0x406E0, 0,    2 },
    { "DDR4 2133, low-power CPU",        DRAM_TYPE_DDR4,   2133, 0, 0,     0x806E0, 0,    1 },
    { "DDR4 1600, other CPU",            DRAM_TYPE_DDR4,   1600, 0, 0,     0x906E0, 0,    2 },
    { "DDR4 2400, extended profile",     DRAM_TYPE_DDR4,   2400, 2, 0,     0x406E0, 0,    1 },
    { "host bridge asks 2N",             DRAM_TYPE_DDR4,   1333, 2, BIT17, 0x406E0, 0,    2 },
    { "DDR3 1600, one DIMM",             DRAM_TYPE_DDR3,   1600, 0, 0,     0x906E0, 0,    1 },
    { "DDR3 1600, two DIMMs",            DRAM_TYPE_DDR3,   1600, 0, 0,     0x906E0, 4096, 2 },
    { "DDR3 1867, one DIMM",             DRAM_TYPE_DDR3,   1867, 0, 0,     0x906E0, 0,    1 },
    { "DDR3 2133",                       DRAM_TYPE_DDR3,   2133, 0, 0,     0x906E0, 0,    2 },
    { "LPDDR3 1867",                     DRAM_TYPE_LPDDR3, 1867, 0, 0,     0x806E0, 0,    1 },
  };
  for (const auto &C : Cases) {
    // A bit 0 is added to all rows so that the DDR3 ones pass the type check and reach the
    // command-rate rules.
    Capabilities (0x1 | C.A, 0xC);
    Data->Outputs.DramType        = C.DramType;
    Data->Outputs.DataRate        = C.Rate;
    Data->Inputs.CpuFamily        = C.Family;
    Data->Inputs.Config.MemoryProfile = C.Profile;
    Channel (0, 4096, C.Dimm1Mb);
    Channel (1, 4096, 0);
    auto  &Ch = Data->Outputs.Controller.Channel;
    for (auto &Channel : Ch) {
      // Both channels start at 1N, so a 2 found afterwards was set by the check and a 1 was left
      // alone. Channel 1 has one DIMM in each row, which is why its 2 in the two-DIMM row can only
      // come from channel 0.
      Channel.Timing[C.Profile].NMode = 1;
    }
    ASSERT_EQ (CheckMemoryCapabilities (Data), 0u) << C.What;
    EXPECT_EQ (+Ch[0].Timing[C.Profile].NMode, C.NMode) << C.What;
    EXPECT_EQ (+Ch[0].Dimm[0].Timing[C.Profile].NMode, C.NMode) << C.What;
    // The controller runs one command rate: channel 1 follows channel 0.
    EXPECT_EQ (+Ch[1].Timing[C.Profile].NMode, C.NMode) << C.What;
  }
}

TEST_F (GeneralRig, OptionsTakeTraceRegionsFromTheUnitOrThePolicy)
{
  Data->Inputs.Config.TraceEnable         = 1;
  Data->Inputs.Config.TraceRegionADefault = 12;
  Data->Inputs.Config.TraceRegionBDefault = 4;
  // The size sits in bits 16 and up of each region register. The first row is taken as read, 6 and
  // 3. In the second, bit 0 of region A and the size 1 of region B make the values unusable, so
  // the policy's defaults 12 and 4 replace them, each region judged by itself.
  struct Case { uint32_t RegionA, RegionB; uint8_t SizeA, SizeB; } Cases[] = {
    { 6u << 16,     3u << 16,      6, 3 },
    { 6u << 16 | 1, 1u << 16,      12, 4 },           // a status, a size below 2
  };
  for (const auto &C : Cases) {
    Host.Registers[0xFE000018] = C.RegionA;
    Host.Registers[0xFE000028] = C.RegionB;
    // Set to something else before the call, since a field that was zero already would not show
    // that the options clear it.
    Data->Outputs.ClearedByOptions = 5;
    EXPECT_EQ (InitMemoryOptions (Data), 0u);
    EXPECT_EQ (+Data->Outputs.TraceRegionASize, C.SizeA);
    EXPECT_EQ (+Data->Outputs.TraceRegionBSize, C.SizeB);
    EXPECT_EQ (+Data->Outputs.TraceEnable, 1);
    EXPECT_EQ (+Data->Outputs.ClearedByOptions, 0);
  }

  // The option needs both the late stepping and a rate above 1867. It is worked out anew on each
  // call, so lowering the rate takes it away again.
  Data->Inputs.LowPowerLateStepping = 1;
  Data->Outputs.DataRate = 2133;
  InitMemoryOptions (Data);
  EXPECT_EQ (+Data->Outputs.ControllerOption, 1);
  Data->Outputs.DataRate = 1867;
  InitMemoryOptions (Data);
  EXPECT_EQ (+Data->Outputs.ControllerOption, 0);
}

TEST_F (GeneralRig, MailboxFieldsAreComparedOnlyWhereTheHostBridgeAsks)
{
  Data->Inputs.Config.MailboxFields[0] = 1;
  Data->Inputs.Config.MailboxFields[1] = 2;
  Data->Inputs.Config.MailboxFields[2] = 3;
  Data->Inputs.Config.MailboxFields[3] = 0x0C;      // only the low three bits count
  // Four fields of three bits each, lowest first: 1, 2, 3 and 4, where the policy's 0x0C cut to
  // three bits is the 4. The bits above them, 0xABC000, differ from the policy and must not count
  // as a difference.
  gMailboxFields = 0xABC000 | (4u << 9) | (3u << 6) | (2u << 3) | 1u;

  EXPECT_EQ (SyncMailboxMemorySettings (Data), 0u);  // A bit 3 clear
  EXPECT_TRUE (gMailbox.empty ());

  Capabilities (BIT3, 0xC);
  EXPECT_EQ (SyncMailboxMemorySettings (Data), 0u);  // the fields agree: read only
  // One entry is the read. A write would appear as a second one, so the size proves that equal
  // settings are left alone.
  ASSERT_EQ (gMailbox.size (), 1u);
  EXPECT_EQ (gMailbox[0].Command, 0x29u);
}

TEST_F (GeneralRig, DoneMarksTheControllerAndLocksTheMap)
{
  Data->Inputs.Config.Option37 = 1;
  Data->Inputs.Config.Flags    = MEMORY_FLAG_SA_OPTION;
  Data->Inputs.PrmrrSizeMb     = 128;
  Data->Outputs.MemoryMap.PrmrrBase    = 0x780;
  Data->Outputs.MemoryMap.RemapEnabled = 1;
  // Values in megabytes. Together with Tom they make 8192 to 10240 the range that is reached
  // through remapping, into which the second match address falls.
  Data->Outputs.MemoryMap.RemapBase    = 8192;
  Data->Outputs.MemoryMap.Tom          = 10240;
  Data->Outputs.OptionByte = 2;
  Data->Outputs.Values[0]  = 0x12345640ULL;
  Data->Outputs.Values[1]  = 0x240000000ULL;          // 9216 MB: in the remapped range
  // Bit 0 is set beforehand so that the final 0x401 shows both that bit 10 was added and that the
  // old bit was kept.
  Host.Registers[kPciExpressBase + 0x78] = 1;

  // The row that is not finished comes first: nothing in the loop clears the done marker, so a
  // marker left by a finished row would hide a wrong result.
  struct Case { UINT8 PassMode; UINT32 Pass; bool Done; } Cases[] = {
    { PASS_MODE_TWO_PASSES, 0, false }, { PASS_MODE_TWO_PASSES, 1, true }, { PASS_MODE_ONE_PASS, 0, true },
  };
  for (const auto &C : Cases) {
    Data->Inputs.Config.PassMode = C.PassMode;
    Status.Pass = C.Pass;
    EXPECT_EQ (SetMemoryInitDone (Data), 0u);
    EXPECT_EQ (Get64 (0x5D10), C.Done ? 1u : 0u) << +C.PassMode << "/" << C.Pass;
  }

  EXPECT_EQ (Mc.Get32 (0x5030) & 0xA9, 0xA9u);        // 0, 3, 7 and bit 5 that follows them
  EXPECT_EQ (Mc.Get32 (0x5F08), 0x14u);
  EXPECT_EQ (Mc.Get32 (0x50FC), 0x8Fu);
  EXPECT_EQ (Mc.Get32 (0x5880) & BIT5, BIT5);
  // Each match address gets bit 63 as its valid mark. The second one also carries bit 62, because
  // it lies in the remapped range, while the first, below 4 GB, does not.
  EXPECT_EQ (Get64 (0x50B0), 0x8000000012345640ULL);
  EXPECT_EQ (Get64 (0x50B8), 0xC000000240000000ULL);
  ASSERT_FALSE (gPrmrr.empty ());
  // The record gives megabytes and the call takes bytes: 0x780 << 20 is 0x78000000 and 128 << 20
  // is 0x08000000. The last entry is looked at because each finishing call above may add one.
  EXPECT_EQ (gPrmrr.back (), (std::pair<uint32_t, uint32_t>{ 0x78000000u, 0x08000000u }));
  EXPECT_EQ (Host.Registers[kPciExpressBase + 0x78], 0x401u);
  EXPECT_EQ (Host.Registers[kPciExpressBase + 0xA0], 1u);
  EXPECT_EQ (ReadInitDoneMarker (Data), 1u);
  EXPECT_TRUE (gMailbox.empty ());

  // Pass mode 1 hands the controller over first and tells the processor.
  Data->Inputs.Config.PassMode = PASS_MODE_PASS0_ONLY;
  EXPECT_EQ (SetMemoryInitDone (Data), 0u);
  // The modes before this one left the list empty, so this single message belongs to the call
  // above.
  ASSERT_EQ (gMailbox.size (), 1u);
  EXPECT_EQ (gMailbox[0].Command, 0x122u);
}

TEST_F (GeneralRig, AddressMatchListFromThePolicyOrAtRandom)
{
  Data->Outputs.MemoryMap.Tolud = 3072;
  Data->Outputs.MemoryMap.Touud = 9216;
  // The policy holds the list as bytes, so the address is copied in and not stored through a
  // 64-bit pointer, which would depend on alignment.
  auto  Put = [&] (unsigned i, uint64_t Address) { std::memcpy (&Data->Inputs.Config.AddressMatchList[8 * i], &Address, 8); };
  Put (0, 0xFFFFFF8000001234ULL);     // bits 39-63 and 0-5 go: 0x1200
  Put (1, 0x10000000ULL);
  Put (2, 0x1200);                    // the same line as the first
  Put (3, 0xC0000000ULL);             // 3072 MB: above TOLUD, below 4 GB
  Data->Inputs.Config.AddressMatchCount = 4;
  PrepareAddressMatchList (Data);
  // Of four entries two remain: the third equals the first once its low bits are gone, and the
  // fourth lies in the gap between TOLUD and 4 GB. The survivors move up to the front in their
  // order.
  ASSERT_EQ (+Data->Outputs.OptionByte, 2);
  EXPECT_EQ (+Data->Outputs.Values[0], 0x1200u);
  EXPECT_EQ (+Data->Outputs.Values[1], 0x10000000u);

  Put (3, 0x100000000ULL);            // 4096 MB: usable above 4 GB
  PrepareAddressMatchList (Data);
  // 0x100000000 is 4096 MB, between 4 GB and TOUUD at 9216 MB, so it is kept beside the first two
  // and the duplicate is still dropped.
  EXPECT_EQ (+Data->Outputs.OptionByte, 3);

  Data->Inputs.Config.AddressMatchCount = 6;
  PrepareAddressMatchList (Data);
  ASSERT_EQ (+Data->Outputs.OptionByte, 2);
  for (unsigned i = 0; i < 2; i++) {
    UINT64  A = Data->Outputs.Values[i];
    // A match address names a 64-byte line, so random ones must have bits 0-5 clear as the given
    // ones do. Where they fall is then judged by the same map check that filters the policy's
    // list.
    EXPECT_EQ (A & 0x3F, 0u);
    EXPECT_EQ (IsAddressOutsideDram (Data, A), 0u) << std::hex << A;
  }

  // No memory map at all: no random address, and no endless drawing.
  Data->Outputs.MemoryMap.Tolud = Data->Outputs.MemoryMap.Touud = 0;
  PrepareAddressMatchList (Data);
  EXPECT_EQ (+Data->Outputs.OptionByte, 0);
}

TEST_F (GeneralRig, PassTransitionAndNormalOperationHandshakes)
{
  Data->Inputs.Config.PassMode = PASS_MODE_TWO_PASSES;
  Status.Pass = 0;
  EXPECT_EQ (FinishTrainingPass (Data), 0u);
  EXPECT_EQ (Mc.Get32 (0x5030) & (BIT3 | BIT11), BIT3);   // bit 11 cleared itself
  // Bit 8 of 0x5074 moves with the controller: set after pass 0, when it has been handed over, and
  // taken back after pass 1.
  EXPECT_EQ (Mc.Get32 (0x5074) & BIT8, BIT8);             // handed over
  Status.Pass = 1;
  EXPECT_EQ (FinishTrainingPass (Data), 0u);
  EXPECT_EQ (Mc.Get32 (0x5074) & BIT8, 0u);

  EXPECT_EQ (StartNormalOperation (Data), 0u);
  EXPECT_EQ (Mc.Get32 (0x48A8), 0x3000u);
  EXPECT_EQ (Mc.Get32 (0x48B0), 0x3000u);

  // Warm boot of two passes: 0x4C2C, 0x4210 and 0x4610 are parked and restored.
  Data->Inputs.BootType = MEMORY_BOOT_WARM;
  // Seeded at 0x402C and looked for at 0x4C2C: the parked setting is taken from the channel's own
  // register and comes back through the other address.
  Mc.Set32 (0x402C, 0x1200);
  Mc.Set32 (0x4210, 0xFFFFFFFF);
  EXPECT_EQ (StartNormalOperation (Data), 0u);
  EXPECT_EQ (Mc.Get32 (0x4C2C), 0x1200u);
  EXPECT_EQ (Mc.Get32 (0x4210), 0xFFFFFFFFu);

  // A controller that stays busy: 1 after the handshake time-out.
  Mc.Reset (emu::ResetKind::Warm);
  // The warm reset brings the model to a known state, then the busy bit is put in directly, where
  // nothing takes it away again. Without the reset the state left by the calls above would decide
  // the outcome.
  Mc.Set32 (0x5074, BIT8);
  Host.Milliseconds = 0;
  EXPECT_EQ (StartNormalOperation (Data), 1u);
  EXPECT_GE (Host.Milliseconds, 10000u);
}

TEST_F (GeneralRig, MailboxReportScalesTheDimmSupply)
{
  // The switch for the whole report: with 0, at the end of the test, no message goes out at all.
  Data->Inputs.Config.MailboxC2 = 1;
  Data->Inputs.Config.MailboxBE = 0x100;
  Data->Inputs.Config.MailboxC0 = 0x80;
  Data->Outputs.Vdd[0] = 1200;
  Channel (0, 4096, 0);
  Channel (1, 4096, 0);
  EXPECT_EQ (WriteMailboxMemoryValues (Data), 0u);
  ASSERT_EQ (gMailbox.size (), 2u);
  EXPECT_EQ (gMailbox[0].Command, 0x20u);
  // Written with the same integer steps as the code, because each division truncates: 2 x 1200 x
  // 256 / 1000 = 614, shifted by 8 is 157184, and / 1000 gives 157. Joining the divisions could
  // give another last digit. The second value follows the same way to 307 and then 78.
  EXPECT_EQ (gMailbox[0].Data, ((2u * 1200 * 0x100 / 1000) << 8) / 1000);
  EXPECT_EQ (gMailbox[1].Command, 0x120u);
  EXPECT_EQ (gMailbox[1].Data, ((2u * 1200 * 0x80 / 1000) << 8) / 1000);

  gMailbox.clear ();
  Data->Inputs.Config.MailboxC2 = 0;
  WriteMailboxMemoryValues (Data);
  EXPECT_TRUE (gMailbox.empty ());
}

TEST_F (GeneralRig, VendorRefreshRegistersForMakersThatAskForThem)
{
  Data->Inputs.Config.Flags2   = BIT0;
  // The value has bit 4 set as well, but just the 5 in its low bits is expected in the register,
  // at bit 6.
  Data->Inputs.Config.OptionC4 = 0x15;
  Data->Outputs.DramType       = DRAM_TYPE_DDR3;
  Data->Outputs.Controller.Status = CONTROLLER_STATUS_POPULATED;
  Channel (0, 4096, 4096);
  Channel (1, 4096, 0);
  auto  &Spd0 = Data->Inputs.Channel[0].Dimm[0].Spd;
  auto  &Spd1 = Data->Inputs.Channel[0].Dimm[1].Spd;
  // Bytes 117 and 118 of a DDR3 SPD identify the module maker. The two DIMMs of channel 0 carry
  // codes that ask for special bits; channel 1's DIMM has zeros and takes only the common part.
  Spd0[117] = 0x02; Spd0[118] = 0xFE;
  Spd1[117] = 0x00; Spd1[118] = 0xCE;
  Data->Outputs.Controller.Channel[0].Dimm[0].MaxActivateCount = 0;
  Data->Outputs.Controller.Channel[1].Dimm[0].MaxActivateCount = 8;
  // Channel 0's value is the starting point for the write to 0x4C28, which has to keep the 0x11
  // and add bit 31.
  Mc.Set32 (0x4028, 0x11);
  EXPECT_EQ (ProgramDimmVendorRefreshRegisters (Data), 0u);
  // Channel 0: DIMM 0 bits 14 and 23, DIMM 1 bit 15, 2 << 0 and 2 << 2, option 5 << 6.
  EXPECT_EQ (Mc.Get32 (0x42C0), (1u << 14) | (1u << 23) | (2u << 14) | 2u | (2u << 2) | (5u << 6));
  EXPECT_EQ (Mc.Get32 (0x46C0), 2u | (5u << 6));
  EXPECT_EQ (Mc.Get32 (0x4C28), 0x80000011u);
  EXPECT_NE (Get64 (0x42B8), 0u);
  EXPECT_EQ (Mc.Get32 (0x43FC) & BIT8, BIT8);           // a DIMM without an activate count
  EXPECT_EQ (Mc.Get32 (0x47FC) & BIT8, 0u);

  // DDR4 channels take none of it.
  Mc.Set32 (0x42C0, 0);
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  ProgramDimmVendorRefreshRegisters (Data);
  EXPECT_EQ (Mc.Get32 (0x42C0), 0u);
}

TEST_F (GeneralRig, ModeRegisterShadowsOfTheFirstPresentRank)
{
  Data->Outputs.DramType       = DRAM_TYPE_DDR4;
  Data->Outputs.UnitIntervalPs = 469;
  Data->Inputs.Config.PassMode = PASS_MODE_TWO_PASSES;
  Channel (0, 4096, 0);
  auto  &D = Data->Outputs.Controller.Channel[0].Dimm[0];
  // The mode registers are stored as bytes, two for each slot, in one list per parity, so a 16-bit
  // value is copied in at byte 2k.
  auto  Slot = [&] (unsigned Parity, unsigned k, uint16_t Value) { std::memcpy (&D.ModeRegisters[Parity][2 * k], &Value, 2); };
  for (unsigned k = 0; k < 7; k++) {
    Slot (0, k, (uint16_t)(0x100 * (k + 1) + k));
  }
  for (unsigned i = 0; i < 8; i++) {
    // Slots 8 to 15 end up one byte each, lowest first, in a single 64-bit register. With bit 7
    // gone 0x90 + i becomes 0x10 + i, which reads as 0x17 down to 0x10.
    Slot (0, 8 + i, (uint16_t)(0x90 + i));          // bit 7 does not reach the register
  }
  EXPECT_EQ (ProgramModeRegisterShadows (Data), 0u);
  // Two slots share a 32-bit register, the even one in the low half. Seven slots fill three
  // registers and half of a fourth, so 0x43AC holds the last value alone.
  EXPECT_EQ (Mc.Get32 (0x43A0), (0x201u << 16) | 0x100u);
  EXPECT_EQ (Mc.Get32 (0x43A4), (0x403u << 16) | 0x302u);
  EXPECT_EQ (Mc.Get32 (0x43A8), (0x605u << 16) | 0x504u);
  EXPECT_EQ (Mc.Get32 (0x43AC), 0x706u);
  EXPECT_EQ (Mc.Get32 (0x0060), (0x201u << 16) | 0x100u);   // lane register 0x60 of index 0
  EXPECT_EQ (Get64 (0x43B8), 0x1716151413121110ULL);
  // tCK 938 ps: 160 clocks in bits 24-31.
  EXPECT_EQ (Mc.Get32 (0x43CC), 0xA050047Fu);
}

// ---------------------------------------------------------------------------
// DIMM power weights and thermal options.
// ---------------------------------------------------------------------------

struct PowerDimm { uint8_t Type, Ecc, Width, Ranks, Density; };

class PowerRig : public GeneralRig {
protected:
  void Dimm (uint8_t C, uint8_t D, PowerDimm P)
  {
    auto  &Ch = Data->Outputs.Controller.Channel[C];
    auto  &Out = Ch.Dimm[D];
    Ch.Status = CHANNEL_STATUS_POPULATED;
    Out.Status          = DIMM_STATUS_PRESENT;
    Out.ModuleType      = P.Type;
    Out.EccSupport      = P.Ecc;
    Out.DeviceWidthCode = P.Width;
    Out.RankCount       = P.Ranks;
    Out.DensityCode     = P.Density;
    // Counts up with each call, so a slot must be described once and the controller record has to
    // be cleared before a new population is described. The lookup test does so with a memset for
    // each case.
    Ch.DimmCount++;
    // Worked out anew from both statuses, so the order in which channels are described does not
    // matter. 2 is the populated status.
    Data->Outputs.Controller.ChannelCount = (Data->Outputs.Controller.Channel[0].Status == 2) +
                                            (Data->Outputs.Controller.Channel[1].Status == 2);
  }

  uint32_t Weight (uint8_t C, uint32_t Register) const { return Mc.Get32 (Register + 0x400 * C); }
};

TEST_F (PowerRig, Ddr4TakesItsSingleEntry)
{
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  Data->Outputs.Vdd[0]   = 1200;
  Data->Outputs.DataRate = 2400;
  Dimm (0, 0, { 3, 0, 1, 1, 4 });
  Dimm (0, 1, { 3, 0, 2, 2, 5 });
  EXPECT_EQ (ProgramDimmPowerWeights (Data), 0u);
  // Each DIMM has one byte in the register, DIMM 0 in bits 0-7 and DIMM 1 in bits 8-15. The two
  // DIMMs differ in width, ranks and density and still get equal weights, which is what a table
  // with a single entry means.
  EXPECT_EQ (Weight (0, 0x426C), 200u | 200u << 8);
  EXPECT_EQ (Weight (0, 0x4270), 150u | 150u << 8);
  EXPECT_EQ (Weight (0, 0x4268), 143u | 143u << 8);
  EXPECT_EQ (Weight (0, 0x4264), 7u | 7u << 8);
  EXPECT_EQ (Weight (0, 0x4260), 11u | 11u << 8);
  EXPECT_EQ (Mc.Get32 (0x5884), 5u);
  EXPECT_EQ (Mc.Get32 (0x5888), 0u);
}

TEST_F (PowerRig, Ddr3ScalesHalveTheLargerScaleAndThermalValuesRound)
{
  // Channel 0: a single-rank x8 2 Gb SO-DIMM at 1067, 1.35 V, the table's
  // first row (scale 4, thermal 7).  Channel 1: the same but 4 Gb dense,
  // not in level 0: level 1's 1.35 V SO-DIMM entry (scale 3, thermal 34).
  Data->Outputs.DramType = DRAM_TYPE_DDR3;
  Data->Outputs.Vdd[0]   = 1350;
  Data->Outputs.DataRate = 1067;
  Dimm (0, 0, { 3, 0, 1, 1, 3 });
  Dimm (1, 0, { 3, 0, 1, 1, 5 });
  EXPECT_EQ (ProgramDimmPowerWeights (Data), 0u);
  // One scale serves both channels, so the smaller of 4 and 3 is programmed and the weights that
  // were stored at scale 4 have to be brought down one step.
  EXPECT_EQ (Mc.Get32 (0x5884), 3u);
  // One step of scale is a factor of two, rounded up: 86 becomes 43 and 163 becomes 82. Channel 1
  // is at the common scale already and keeps its values.
  EXPECT_EQ (Weight (0, 0x426C), (86u + 1) >> 1);
  EXPECT_EQ (Weight (0, 0x4270), (163u + 1) >> 1);
  EXPECT_EQ (Weight (0, 0x4268), (105u + 1) >> 1);
  EXPECT_EQ (Weight (0, 0x4264), (7u + 1) >> 1);
  EXPECT_EQ (Weight (0, 0x4260), (13u + 1) >> 1);
  EXPECT_EQ (Weight (1, 0x426C), 135u);
  EXPECT_EQ (Weight (1, 0x4260), 8u);
  EXPECT_EQ (Mc.Get32 (0x5888), 8u | 40u << 8);          // 7 -> 8, 34 -> 40
}

TEST_F (PowerRig, LookupLevelsByRateVoltageAndChannelShape)
{
  // The weight shows which level of the table answered: 135 with thermal 40 is level 1, reached
  // when the rate is not in the first list; 152 with 56 is the fallback when level 1 has nothing
  // for the voltage. LPDDR3 at an unlisted rate finds another weight, 107, but the same thermal
  // value. D1 is used only in the row with Two set.
  struct Case { const char *What; UINT32 DramType, Vdd, Rate; PowerDimm D0; bool Two; PowerDimm D1; uint32_t W1, Thermal; } Cases[] = {
    // The first row's DIMM at a rate the list does not hold: level 1.
    { "DDR3 at an unlisted rate",      DRAM_TYPE_DDR3,   1350, 1400, { 3, 0, 1, 1, 3 }, false, {}, 135, 40 },
    { "DDR3, module type 9 as type 3", DRAM_TYPE_DDR3,   1350, 1400, { 9, 0, 1, 1, 3 }, false, {}, 135, 40 },
    { "DDR3 at 1.5 V: level 1 holds none", DRAM_TYPE_DDR3, 1500, 1333, { 3, 0, 1, 1, 3 }, false, {}, 152, 56 },
    { "DDR3, unknown voltage",         DRAM_TYPE_DDR3,   1250, 1067, { 3, 0, 1, 1, 3 }, false, {}, 152, 56 },
    // Two DIMMs of 0x62 (34) and 0x42 (32): (34 + 32 + 1) / 2 = 33 -> 40.
    { "two DIMMs, mean thermal",       DRAM_TYPE_DDR3,   1350, 1400, { 3, 0, 1, 1, 3 }, true,  { 2, 0, 1, 1, 3 }, 135u | 159u << 8, 40 },
    // LPDDR3 x16 dual rank 4 Gb at 1600, 1.2 V: one channel takes the first thermal value.
    { "LPDDR3, one channel",           DRAM_TYPE_LPDDR3, 1200, 1600, { 0, 0, 2, 2, 4 }, false, {}, 103, 16 },
    { "LPDDR3, rate not listed",       DRAM_TYPE_LPDDR3, 1200, 1867, { 0, 0, 2, 2, 4 }, false, {}, 107, 16 },
  };
  for (const auto &C : Cases) {
    std::memset (&Data->Outputs.Controller, 0, sizeof (Data->Outputs.Controller));
    Data->Outputs.DramType = C.DramType;
    Data->Outputs.Vdd[0]   = C.Vdd;
    Data->Outputs.DataRate = C.Rate;
    Dimm (0, 0, C.D0);
    if (C.Two) {
      Dimm (0, 1, C.D1);
    }
    ProgramDimmPowerWeights (Data);
    EXPECT_EQ (Weight (0, 0x426C), C.W1) << C.What;
    // Cut to the low byte, which belongs to channel 0; channel 1 has its thermal value in bits
    // 8-15.
    EXPECT_EQ (Mc.Get32 (0x5888) & 0xFF, C.Thermal) << C.What;
  }

  // LPDDR3 on both channels: the second thermal value (6 -> 8).
  std::memset (&Data->Outputs.Controller, 0, sizeof (Data->Outputs.Controller));
  Data->Outputs.DramType = DRAM_TYPE_LPDDR3;
  Data->Outputs.DataRate = 1600;
  Data->Outputs.Vdd[0]   = 1200;
  Dimm (0, 0, { 0, 0, 2, 2, 4 });
  Dimm (1, 0, { 0, 0, 2, 2, 4 });
  ProgramDimmPowerWeights (Data);
  EXPECT_EQ (Mc.Get32 (0x5888), 8u | 8u << 8);
  EXPECT_EQ (Mc.Get32 (0x5884), 4u);
}

TEST_F (PowerRig, TheUserProfileWritesNoWeights)
{
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  Data->Inputs.Config.MemoryProfile = 1;
  Data->Outputs.Vdd[1] = 1200;
  Dimm (0, 0, { 3, 0, 1, 1, 4 });
  // Clears the count after the population is set up, so that zero writes is a statement about the
  // weights call alone.
  Mc.ClearCounts ();
  EXPECT_EQ (ProgramDimmPowerWeights (Data), 0u);
  EXPECT_EQ (Mc.Writes (), 0u);
}

TEST_F (PowerRig, ThermalOptionsFromThePolicy)
{
  // Writes policy bytes by their offset in the structure. The test therefore depends on the layout
  // of MEMORY_CONFIG, and moving a field there changes what these lines set.
  auto  Byte = [&] (unsigned Offset, uint8_t Value) { ((uint8_t *)&Data->Inputs.Config)[Offset] = Value; };
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  Dimm (0, 0, { 3, 0, 1, 1, 4 });
  Data->Inputs.Config.Flags = BIT20 | BIT23 | BIT26 | BIT16 | BIT17;
  Byte (0x89, 0xFB);                  // scale: bits 0-2
  // The byte at 0x8A goes to bits 8-15 and the one at 0x8B to bits 0-7, which gives 0x2211.
  Byte (0x8A, 0x22); Byte (0x8B, 0x11);
  // Values wider than their fields, to show that each is cut and does not spill into its
  // neighbour: 0xFFFF keeps 15 bits, 0x3F keeps 5 at bit 17, and 0x7 keeps 2 at bit 22.
  Byte (0x5E, 0xFF); Byte (0x5F, 0xFF); Byte (0x5B, 0x3F); Byte (0x5A, 0x7);
  Byte (0x70, 0x7F); Byte (0x71, 0x01);
  Byte (0x7C, 0x34); Byte (0x7D, 0x12);
  Byte (0x87, 0xAB);
  Byte (0x84, 0x78); Byte (0x85, 0x56);
  // Ones outside the fields that the options own. They have to come back unchanged, which shows
  // that both registers are read, altered and written, not simply overwritten.
  Mc.Set32 (0x4040, 0xFE00FFFF);
  Mc.Set32 (0x5880, 0xFFFFFE00);
  ApplyThermalPowerOptions (Data);
  EXPECT_EQ (Mc.Get32 (0x5884), 3u);
  EXPECT_EQ (Mc.Get32 (0x5888), 0x2211u);
  EXPECT_EQ (Mc.Get32 (0x58E0), 0x7FFFu | BIT15 | (0x1Fu << 17) | (3u << 22));
  EXPECT_EQ (Mc.Get32 (0x4260), 0x3Fu | (1u << 8));
  EXPECT_EQ (Mc.Get32 (0x426C), 0x1234u);
  EXPECT_EQ (Mc.Get32 (0x4040), 0xFE00FFFFu | (0xABu << 16) | BIT24);
  EXPECT_EQ (Mc.Get32 (0x5060) & 0x1FFFF, 0x5678u);
  // Flags 16 and 17, DDR4: bit 7 (no +0x44 bit 5) and bit 8 (no DIMM quirk).
  EXPECT_EQ (Mc.Get32 (0x5880), 0xFFFFFE00u | BIT0 | BIT6 | BIT7 | BIT8);
}

// ---------------------------------------------------------------------------
// Configuration check.
// ---------------------------------------------------------------------------

using ConfigRig = Rig;

TEST_F (ConfigRig, ChangedVersionProcessorOrPolicy)
{
  MEMORY_CONFIG  Block;
  // Any non-zero pattern will do; the CRC covers all bytes of the structure, padding included, so
  // the bytes must be defined before it is taken.
  std::memset (&Block, 0x5A, sizeof (Block));
  // Brings the saved data back in step with the current version, processor and policy. It runs
  // after each change below, since otherwise the earlier difference would still be there and would
  // hide whether the next one is noticed.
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
  // One flipped byte of the saved version is enough, even for type 2, which ignores the policy.
  Data->Saved.Version[3] ^= 1;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 2));
  Fill ();
  Data->Saved.SteppingCode = 10;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 2));
  Fill ();
  Data->Saved.CpuFamily = 0x906E0;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 1));
  Fill ();
  // The saved CRC is left as it was, so the block and the CRC no longer agree.
  Block.Option37 ^= 1;
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 1));
  EXPECT_TRUE (IsMemoryConfigChanged (Data, &Block, 0));
  EXPECT_FALSE (IsMemoryConfigChanged (Data, &Block, 2));    // S3 resumes whatever the policy says
}

// ---------------------------------------------------------------------------
// The runner over scripted tables.
// ---------------------------------------------------------------------------

struct Script {
  // Each run of a step takes one result from the front, so a list of two gives the first attempt
  // one result and the second attempt another.
  std::map<uint16_t, std::deque<uint32_t>>  Results;    ///< by checkpoint; 0 when empty
  std::vector<uint16_t>                     Ran;        ///< checkpoints of the steps that ran
  std::vector<uint32_t>                     LimitsSeen; ///< per step: the status record led to the margin limits
  std::vector<uint32_t>                     Guarded;    ///< the step-guarded value each step saw
};
Script  *gScript;

// One function stands in for all rows. It tells them apart by the checkpoint just reported, notes
// what it can see of the record, and returns the scripted result.
UINT32 EFIAPI ScriptedStep (MEMORY_INIT_DATA *Data)
{
  uint16_t  Code = gPlatform->Checkpoints.back ();
  gScript->Ran.push_back (Code);
  // The status record holds the 32-bit address of the limits. The contents are compared and not
  // the address, because the runner may point to a copy of the table. The runner clears the status
  // record on a restart, so this shows that it set the pointer again.
  uint32_t  Limits = MRC_STATUS (Data)->MarginLimits;
  gScript->LimitsSeen.push_back (Limits != 0 && std::memcmp ((const void *)(uintptr_t)Limits, mMarginLimits, sizeof (mMarginLimits)) == 0);
  gScript->Guarded.push_back (+Data->Outputs.StepGuarded);
  // Spoils the guarded value in each step. If the runner did not put the old value back after a
  // row, the next step would record 0xBAD.
  Data->Outputs.StepGuarded = 0xBAD;
  // Asking for the code creates an empty queue when nothing was scripted, and an empty queue means
  // success.
  auto  &Queue = gScript->Results[Code];
  if (Queue.empty ()) {
    return 0;
  }
  uint32_t  Result = Queue.front ();
  Queue.pop_front ();
  return Result;
}

// In the mask bits 4 and 5 allow pass 0 and pass 1, and the low four bits name the boot types, of
// which bit 0 is the cold boot used here. An attempt limit of 0xFF is no limit; 1 lets the row run
// in attempt 0 alone. A Keep of 0 asks the runner to zero the guarded value for the step.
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
    // Recognisable values in three pointers that a restart and a change of pass have to carry over
    // while they clear the rest of the outputs.
    Data->Outputs.ScratchHob    = 0x11110000;
    Data->Outputs.HobData[0]    = 0x22220000;
    Data->Outputs.HobData[9]    = 0x33330000;
  }

  // The table is taken by value and lives until the call returns, which is as long as the runner
  // needs it.
  UINT32 Run (std::vector<MEMORY_INIT_TASK> Tasks, uint8_t PassMode)
  {
    Data->Inputs.Config.PassMode = PassMode;
    return RunMemoryInitTaskTable (Data, Tasks.data (), (UINT32)Tasks.size ());
  }

  Script  S;
};

TEST_F (RunnerRig, ARestartClearsTheAttemptButKeepsHobPointersAndTheMarginLimits)
{
  // A single restart: on the second attempt the queue is empty and the same step succeeds.
  S.Results[0xA2] = { MRC_RESTART_TABLE };
  Data->Outputs.DataRate = 2133;
  UINT32  Result = Run ({ Task (0xA1, 0x31), Task (0xA2, 0x31), Task (0xA3, 0x31, 1), Task (0xA4, 0x31) }, 0);
  EXPECT_EQ (Result, 0u);
  // First attempt to the restart, then the whole table without the row limited to attempt 0.
  EXPECT_EQ (S.Ran, (std::vector<uint16_t>{ 0xA1, 0xA2, 0xA1, 0xA2, 0xA4 }));
  // The attempt number sits in the inputs, which a restart does not clear. The row limited to
  // attempt 0 is skipped for that reason, and it did not run in attempt 0 either because the
  // restart came before it.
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
  // The rows are made so that the list of steps shows the pass: 0xC1 belongs to pass 0, 0xC2 to
  // pass 1, 0xC3 to both. 0xC4 has no bit for a cold boot and is expected in no mode.
  struct Case { uint8_t Mode; std::vector<uint16_t> Ran; } Cases[] = {
    { 0, { 0xC1, 0xC2, 0xC3 } },               // one pass, pass bits ignored
    { 1, { 0xC1, 0xC3 } },                     // pass 0 only
    { 2, { 0xC2, 0xC3 } },                     // pass 1 only
    { 3, { 0xC1, 0xC3, 0xC2, 0xC3 } },         // both passes
  };
  for (const auto &C : Cases) {
    // Assigning to S empties the script in place, so gScript stays valid.
    S = Script ();
    Data->Outputs.HobData[0] = 0x22220000;
    Data->Outputs.DataRate   = 1;
    Run ({ Task (0xC1, 0x11), Task (0xC2, 0x21), Task (0xC3, 0x31), Task (0xC4, 0x08) }, C.Mode);
    EXPECT_EQ (S.Ran, C.Ran) << (int)C.Mode;
    // A single pass without pass bits counts as pass 1, the final one, so steps that ask for the
    // last pass treat it as such. Mode 1 alone ends on pass 0.
    EXPECT_EQ (+Status.Pass, C.Mode == 1 ? 0u : 1u) << (int)C.Mode;
    // Only the two-pass mode clears the outputs between passes, keeping the HOB pointers.
    EXPECT_EQ (+Data->Outputs.DataRate, C.Mode == 3 ? 0u : 1u) << (int)C.Mode;
    EXPECT_EQ (+Data->Outputs.HobData[0], 0x22220000u) << (int)C.Mode;
  }
}

TEST_F (RunnerRig, AFailureStopsTheRunAndNoRowAtAllGivesOne)
{
  S.Results[0xD2] = { 0x23 };
  // Mode 3 would start a second pass. The failure in pass 0 must end the whole run and be returned
  // unchanged.
  EXPECT_EQ (Run ({ Task (0xD1, 0x31), Task (0xD2, 0x31), Task (0xD3, 0x31) }, 3), 0x23u);
  EXPECT_EQ (S.Ran, (std::vector<uint16_t>{ 0xD1, 0xD2 }));

  S = Script ();
  // When no row fits the boot type there was no result to return, and 1 keeps an empty run from
  // looking like a success.
  EXPECT_EQ (Run ({ Task (0xD1, 0x32) }, 0), 1u);           // a fast-only row on a cold boot
  EXPECT_TRUE (S.Ran.empty ());
}

TEST_F (RunnerRig, ARowWithoutKeepValueRunsWithTheGuardedValueZeroed)
{
  Data->Outputs.StepGuarded = 7;
  Run ({ Task (0xE1, 0x31, 0xFF, 0), Task (0xE2, 0x31) }, 0);
  // The first row has Keep 0 and sees zero, the second sees the original 7. So the zero was meant
  // for one step, and neither it nor the 0xBAD written by that step remained.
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

// ---------------------------------------------------------------------------
// The memory map, the controller's timing, refresh, configuration and
// decoder registers, and the DDR I/O start state, on the controller model.
// ---------------------------------------------------------------------------

UINT16 EFIAPI HostRead16 (UINT32 Address) { return (UINT16)gPlatform->Registers[Address]; }
// The register map is keyed by the exact address: this returns the low byte of the entry at
// Address. A byte read at Address + 1 does not see the second byte of a 32-bit value stored at
// Address.
UINT8  EFIAPI HostRead8 (UINT32 Address) { return (UINT8)gPlatform->Registers[Address]; }
VOID   EFIAPI HostWrite16 (UINT32 Address, UINT16 Value) { gPlatform->Registers[Address] = Value; }
// The byte version that knows the controller window. The model gets the real width, so a byte
// write leaves the other three bytes of its register to the model's own rules.
VOID   EFIAPI HostWrite8Mc (UINT32 Address, UINT8 Value)
{
  if (InController (Address)) {
    gPlatform->Mc->Write (Address - kMchBar, 1, Value);
    return;
  }
  gPlatform->Registers[Address] = Value;
}
// Holds the address last written to port 0xCF8; the data port then answers for that address, as
// the legacy configuration mechanism works.
uint32_t  gConfigAddress;
UINT32 EFIAPI HostIoWrite32 (UINT32 Port, UINT32 Value) { if (Port == 0xCF8) { gConfigAddress = Value; } return Value; }
UINT32 EFIAPI HostIoRead32 (UINT32 Port)
{
  // The host bridge's identity through the configuration ports.
  if (Port == 0xCFC && gConfigAddress == 0x80000000) {
    // The upper half, 0x5904, is the device identity that InitDdrIo is expected to store in the
    // controller record.
    return 0x59048086;
  }
  // Register 8 has the revision in its low byte, here 2. Any other port or register answers with
  // all ones, as an absent PCI device does.
  return (Port == 0xCFC && gConfigAddress == 0x80000008) ? 0x06000002 : 0xFFFFFFFF;
}
// The value for port 0xCF8: the enable bit 31, then bus, device, function and register.
UINT32 EFIAPI HostCf8 (UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register)
{
  return 0x80000000u | (Bus << 16) | (Device << 11) | (Function << 8) | Register;
}

class RegisterRig : public GeneralRig {
protected:
  void SetUp () override
  {
    GeneralRig::SetUp ();
    auto  &P = Calls.Platform;
    // Adds the narrow accesses and replaces the 8-bit write of the base rig, so that byte writes
    // to MCHBAR reach the model.
    P.MmioRead16 = HostRead16; P.MmioRead8 = HostRead8; P.MmioWrite16 = HostWrite16; P.MmioWrite8 = HostWrite8Mc;
    P.IoWrite32 = HostIoWrite32; P.IoRead32 = HostIoRead32; P.GetPciCf8Address = HostCf8;
    Data->Inputs.Config.ConfigAddressPort = 0xCF8;
    Data->Inputs.Config.ConfigDataPort    = 0xCFC;
    Mc.Set32 (0x5084, 1u << 16);          // the DDR I/O reports ready
  }

  // Not const, because reading an address that has no entry creates it. A check that a register
  // was not written has to use count () before this.
  uint32_t HostBridge (uint32_t Register) { return Host.Registers[kPciExpressBase + Register]; }

  emu::MemoryClock  MemClock{ Mc };       ///< the clock the DDR I/O start switches

  /// Channel C's selected timings (profile 0) and the system clock.
  TIMING_RECORD &Timing (uint8_t C) { return Data->Outputs.Controller.Channel[C].Timing[0]; }
  void Clock (UINT32 DramType, UINT32 Rate, UINT32 TckFs)
  {
    Data->Outputs.DramType       = DramType;
    Data->Outputs.DataRate       = Rate;
    Data->Outputs.Tck            = TckFs;
    // The clock period is in femtoseconds and two data bits go by in one clock, so dividing by
    // 2000 gives picoseconds for one bit: 937500 gives 468, the fraction dropped.
    Data->Outputs.UnitIntervalPs = (UINT16)(TckFs / 2000);
    for (auto &Ch : Data->Outputs.Controller.Channel) {
      Ch.Timing[0].tCK = TckFs;
    }
  }
};

TEST_F (RegisterRig, MemoryMapOfEightGigabytesReachesTheHostBridge)
{
  Channel (0, 4096, 0);
  Channel (1, 4096, 0);
  Data->Inputs.MmioSizeMb   = 1024;
  Data->Inputs.TsegSizeMb   = 8;
  Data->Inputs.Config.Flags = MEMORY_FLAG_REMAP;
  Data->Outputs.StolenSizeMb = 32;
  Data->Outputs.GttSizeMb    = 2;
  ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
  const MEMORY_MAP_OUTPUT  &M = Data->Outputs.MemoryMap;
  EXPECT_EQ (+M.Tom, 8192u);
  // MMIO leaves 4096 - 1024 = 3072. Below that go 32 MB stolen, 2 MB GTT and 8 MB TSEG, so TSEG
  // would start at 3030; it is aligned down to 3024, and the others move down on top of it: GTT
  // 3032, stolen 3034, and TOLUD 3066.
  EXPECT_EQ (+M.Tolud, 3066u);
  EXPECT_EQ (+M.GraphicsStolenBase, 3034u);
  EXPECT_EQ (+M.GttStolenBase, 3032u);
  EXPECT_EQ (+M.TsegBase, 3024u);
  EXPECT_EQ (+M.RemapBase, 8192u);
  // The memory hidden between TOLUD and 4 GB reappears above TOM: 8192 + (4096 - 3066) = 9222.
  EXPECT_EQ (+M.Touud, 9222u);
  EXPECT_EQ (+M.LowMemoryTopBytes, 3024u << 20);
  // What the host bridge holds: MB values in bits 20 and up, 64-bit ones low half first.
  EXPECT_EQ (HostBridge (0xBC), 3066u << 20);
  EXPECT_EQ (HostBridge (0xA8), (9222u << 20) & 0xFFFFFFFF);
  EXPECT_EQ (HostBridge (0xAC), 9222u >> 12);
  EXPECT_EQ (HostBridge (0xA0), 0u);
  EXPECT_EQ (HostBridge (0xA4), 2u);
  EXPECT_EQ (HostBridge (0x90), 0u);                         // 8192 MB
  EXPECT_EQ (HostBridge (0x94), 2u);
  // The limit names the last megabyte of the range, 9221, while TOUUD above names the first one
  // past it.
  EXPECT_EQ (HostBridge (0x98), (9221u << 20) & 0xFFFFFFFF);
  EXPECT_EQ (HostBridge (0xB8), 3024u << 20);
  EXPECT_EQ (HostBridge (0xB0), 3034u << 20);
  EXPECT_EQ (HostBridge (0xB4), 3032u << 20);
  EXPECT_EQ ((HostBridge (0x50) >> 8) & 0xFF, 1u);           // 32 MB stolen
  EXPECT_EQ ((HostBridge (0x50) >> 6) & 3, 1u);              // 2 MB GTT
  EXPECT_EQ (IsAddressOutsideDram (Data, 0x240000000ULL), 0u);
  // 3072 MB lies above TOLUD at 3066 and below 4 GB, so it is in the gap; the address before it,
  // 9216 MB, is just under TOUUD.
  EXPECT_EQ (IsAddressOutsideDram (Data, 0xC0000000ULL), 1u);
  EXPECT_EQ (HostBridge (0x78), 0u) << "no ME memory: no mask";

  // 64 MB for the ME at the top of memory: the mask covers address bits 26-38.
  Host.Registers.clear ();
  Data->Inputs.MeUmaSizeMb = 64;
  ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
  EXPECT_EQ (HostBridge (0x78), 0xFC000800u);
  EXPECT_EQ (HostBridge (0x7C), 0x7Fu);
  // 8128 << 20 does not fit 32 bits; the unsigned product wraps, which leaves the low half that
  // this register holds.
  EXPECT_EQ (HostBridge (0x70), (8192u - 64u) << 20);
}

TEST_F (RegisterRig, TheDmaProtectedRangeIsEnabledBelowTsegWithItsSize)
{
  struct Case { UINT32 DprMb, Before, After; } Cases[] = {
    { 0,  0xA5A5A5A1, 0xA5A5A5A1 },                  // none: the register is left alone
    { 3,  0xA5A5A5A1, 0xA5A5A035 },                  // size in bits 4-11, enabled, other bits kept
    { 255, 0x00000000, 0x00000FF4 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.DprMb);
    Host.Registers.clear ();
    Host.Registers[kPciExpressBase + 0x5C] = C.Before;
    Channel (0, 4096, 0);
    Channel (1, 4096, 0);
    Data->Inputs.MmioSizeMb   = 1024;
    Data->Inputs.TsegSizeMb   = 8;
    Data->Inputs.DprSizeMb    = C.DprMb;
    Data->Inputs.Config.Flags = MEMORY_FLAG_REMAP;
    ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
    EXPECT_EQ (HostBridge (0x5C), C.After);
    EXPECT_EQ (HostBridge (0xB8), +Data->Outputs.MemoryMap.TsegBase << 20);
  }
}

TEST_F (RegisterRig, MemoryMapRemapOffStolenCodesAndARefusedCpuRegion)
{
  // A Touud of 0 means that the row does not check it. With remapping off TOUUD stays at TOM,
  // 8192. A stolen size of 64 MB lowers TSEG further but gives the same TOLUD of 3066, since the
  // larger region is added back on top.
  struct Case { const char *What; UINT32 Flags, Stolen, Region; UINT32 Result, Touud, Code; } Cases[] = {
    { "remap off",       0,                 32, 0,  MRC_SUCCESS, 8192, 1    },
    { "64 MB stolen",    MEMORY_FLAG_REMAP, 64, 0,  MRC_SUCCESS, 9222, 2 },
    { "8 MB stolen",     MEMORY_FLAG_REMAP, 8,  0,  MRC_SUCCESS, 0,    0xF1 },
    { "16 MB CPU region", MEMORY_FLAG_REMAP, 32, 16, MRC_FAILURE, 0,   0    },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Host.Registers.clear ();
    Channel (0, 8192, 0);
    Channel (1, 0, 0);
    // Follows the Channel call, which marks the channel populated even with two sizes of 0.
    Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
    Data->Inputs.MmioSizeMb    = 1024;
    Data->Inputs.TsegSizeMb    = 8;
    Data->Inputs.PrmrrSizeMb   = C.Region;
    Data->Inputs.Config.Flags  = C.Flags;
    Data->Outputs.StolenSizeMb = C.Stolen;
    Data->Outputs.GttSizeMb    = 2;
    EXPECT_EQ (ComputeMemoryMap (Data), C.Result);
    if (C.Result != MRC_SUCCESS) {
      // Asked with count () because HostBridge would create the entry. A refused request must fail
      // before the first register is written, so the host bridge is not left with half a map.
      EXPECT_EQ (Host.Registers.count (kPciExpressBase + 0xBC), 0u);    // nothing programmed
      continue;
    }
    if (C.Touud != 0) {
      EXPECT_EQ (+Data->Outputs.MemoryMap.Touud, C.Touud);
    }
    EXPECT_EQ ((HostBridge (0x50) >> 8) & 0xFF, C.Code);
  }
}

TEST_F (RegisterRig, ACpuRegionOf32MbOrMoreSitsBelowTsegOn128MbAlignment)
{
  // 8192 MB, MMIO 1024, stolen 32, GTT 2, TSEG 8: before the region TOLUD
  // is 3072 and TSEG would start at 3030.  The region takes the 128 MB
  // boundary below what is left; TSEG and everything above it move down by
  // the slack, TSEG realigned upwards to its size.
  struct Case {
    // Second row: 3030 - 128 = 2902, down to the boundary 2816, so the region ends at 2944. The 3
    // MB of DPR make 2947, and TSEG goes up to the next multiple of 8, 2952. Then GTT is at 2960,
    // stolen at 2962, TOLUD at 2994, and TOUUD is 8192 + 4096 - 2994 = 9294.
    const char *What; UINT32 Region, Dpr; uint32_t RegionBase, Tseg, Gtt, Stolen, Tolud, Touud;
  } Cases[] = {
    { "128 MB",            128, 0, 2816, 2944, 2952, 2954, 2986, 9302 },
    { "128 MB, 3 MB DPR",  128, 3, 2816, 2952, 2960, 2962, 2994, 9294 },
    { "32 MB",             32,  0, 2944, 2976, 2984, 2986, 3018, 9270 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Host.Registers.clear ();
    Channel (0, 8192, 0);
    Channel (1, 0, 0);
    Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
    Data->Inputs.MmioSizeMb    = 1024;
    Data->Inputs.TsegSizeMb    = 8;
    Data->Inputs.DprSizeMb     = C.Dpr;
    Data->Inputs.PrmrrSizeMb   = C.Region;
    Data->Inputs.Config.Flags  = MEMORY_FLAG_REMAP;
    Data->Outputs.StolenSizeMb = 32;
    Data->Outputs.GttSizeMb    = 2;
    ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
    const MEMORY_MAP_OUTPUT  &M = Data->Outputs.MemoryMap;
    EXPECT_EQ (+M.PrmrrBase, C.RegionBase);
    EXPECT_EQ (C.RegionBase % 128, 0u);
    EXPECT_GE (M.TsegBase - C.Dpr, C.RegionBase + C.Region);   // the region ends below DPR and TSEG
    EXPECT_EQ (+M.TsegBase, C.Tseg);
    EXPECT_EQ (M.TsegBase % 8, 0u);
    EXPECT_EQ (+M.GttStolenBase, C.Gtt);
    EXPECT_EQ (+M.GraphicsStolenBase, C.Stolen);
    EXPECT_EQ (+M.Tolud, C.Tolud);
    EXPECT_EQ (+M.Touud, C.Touud);
    // Usable low memory now ends at the CPU region and no longer at TSEG, because the region lies
    // below it.
    EXPECT_EQ (+M.LowMemoryTopBytes, C.RegionBase << 20);
    EXPECT_EQ (HostBridge (0xB8), C.Tseg << 20);
    EXPECT_EQ (HostBridge (0xBC), C.Tolud << 20);
    EXPECT_EQ (HostBridge (0xB4), C.Gtt << 20);
  }
}

TEST_F (GeneralRig, TurnaroundOverridesAreCappedAndPairedBelowDdr4)
{
  // Sixteen overrides: zero leaves a field, the six-bit fields stop at 0x36
  // and the seven-bit write-to-read field at 0x56; before DDR4 the second
  // field of each register takes the first one's override (zero included).
  const UINT8  Overrides[16] = { 0x40, 5, 0x37, 0,   0x20, 0, 0, 0x3F,   0x60, 9, 0, 1,   0, 7, 0, 0x36 };
  // Where the override is 0 the value is the one Base holds in that field, for example 1 in entry
  // 3 and 4 in entry 12.
  const uint8_t  Ddr4[16]    = { 0x36, 5, 0x36, 1,   0x20, 3, 2, 0x36,   0x56, 9, 2, 1,   4, 7, 2, 0x36 };
  // Entry 9 takes the 0x60 of entry 8, but its field has six bits, so it stops at 0x36 where entry
  // 8 stops at 0x56. Entry 13 ignores its own 7: the first field's override is 0, so the 3 from
  // Base stays.
  const uint8_t  Older[16]   = { 0x36, 0x36, 0x36, 1, 0x20, 0x20, 2, 0x36, 0x56, 0x36, 2, 1,  4, 3, 2, 0x36 };
  const uint32_t Base = 0x81828384;        // fields 4, 3, 2, 1 (the seven-bit one 4), bits between them set
  static const UINT8  Images[4] = { IMAGE_400C, IMAGE_4010, IMAGE_4014, IMAGE_4018 };
  for (UINT32 Type : { (UINT32)DRAM_TYPE_DDR4, (UINT32)DRAM_TYPE_DDR3, (UINT32)DRAM_TYPE_LPDDR3 }) {
    SCOPED_TRACE (Type);
    // Gives each type a fresh record and empty images; the images of the type before would
    // otherwise be the starting point. The model is not reset, which is why its write count is
    // compared with a value taken just before the call.
    SetUp ();
    Channel (0, 4096, 0);
    Channel (1, 0, 0);
    Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
    Data->Outputs.DramType = Type;
    std::memcpy (Data->Inputs.Config.Turnarounds, Overrides, sizeof (Overrides));
    for (unsigned i = 0; i < 4; i++) {
      Status.Channel[0].Images[Images[i]] = Base;
      Status.Channel[1].Images[Images[i]] = 0x3F3F3F3F;     // an absent channel neither changes nor counts
    }
    unsigned  Writes = Mc.Writes ();
    // The overrides are applied on the way through the question whether a step is to be skipped.
    // The call is made here for that effect on the images, and its answer is not used.
    IsMemoryInitStepSkipped (Data, STEP_ID_TURNAROUNDS);
    EXPECT_EQ (Mc.Writes (), Writes) << "only the images change";
    const uint8_t  *Want = (Type == DRAM_TYPE_DDR4) ? Ddr4 : Older;
    for (unsigned i = 0; i < 4; i++) {
      uint32_t  Image = Base;
      for (unsigned f = 0; f < 4; f++) {
        unsigned  k    = 4 * i + f;
        // Entry 8, the first field of the third register, is the one seven bits wide. The bits
        // outside each mask come from Base and have to survive.
        uint32_t  Mask = ((k == 8) ? 0x7Fu : 0x3Fu) << (8 * f);
        Image = (Image & ~Mask) | ((uint32_t)Want[k] << (8 * f));
        EXPECT_EQ (+Data->Outputs.TurnaroundMax[k], Want[k]) << "field " << k;
      }
      EXPECT_EQ (Status.Channel[0].Images[Images[i]], Image) << "image " << i;
      EXPECT_EQ (Status.Channel[1].Images[Images[i]], 0x3F3F3F3Fu);
    }
  }

  // Other steps leave the images alone.
  SetUp ();
  Channel (0, 4096, 0);
  Data->Outputs.DramType = DRAM_TYPE_DDR4;
  std::memcpy (Data->Inputs.Config.Turnarounds, Overrides, sizeof (Overrides));
  Status.Channel[0].Images[IMAGE_400C] = Base;
  IsMemoryInitStepSkipped (Data, STEP_ID_TURNAROUNDS - 1);
  EXPECT_EQ (Status.Channel[0].Images[IMAGE_400C], Base);
}

TEST_F (RegisterRig, TwoPassRestoreRunsPassZeroAtItsOwnRateAndHalfRatio)
{
  // Saved by a two-pass boot: pass 0 ran in half-ratio mode, the final pass not.
  struct Case { const char *What; UINT8 PassMode; UINT32 Pass; UINT16 FirstRate; UINT8 Half; uint32_t Rate; bool Identity; } Cases[] = {
    { "pass 0 of two",                 PASS_MODE_TWO_PASSES, 0, 0,    1, 1333, false },
    { "pass 0 of two at a given rate", PASS_MODE_TWO_PASSES, 0, 1600, 1, 1600, false },
    { "pass 1 of two",                 PASS_MODE_TWO_PASSES, 1, 0,    0, 2400, true  },
    { "one pass",                      0,                    0, 0,    0, 2400, true  },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    // Taken after SetUp, which replaces the record; a reference from the case before would point
    // into freed memory.
    SAVED_TRAINING_DATA  &S = Data->Saved;
    S.DramType         = DRAM_TYPE_DDR4;
    S.DataRate         = 2400;
    S.Tck              = 833333;
    S.ClockRatio       = 24;
    S.RefClockSelector = 1;
    S.HalfRatioPass0   = 1;
    S.HalfRatio        = 0;
    S.ControllerStatus = CONTROLLER_STATUS_POPULATED;
    S.Channel[0].Status = CHANNEL_STATUS_POPULATED;
    S.Channel[0].Dimm[0].Status = DIMM_STATUS_PRESENT;
    // A pattern that can be found again in the SPD image. The image starts as zeros in each case,
    // so the 0 expected for pass 0 means that nothing was copied.
    std::memset (S.Channel[0].Identity[0].Identity, 0xA5, sizeof (S.Channel[0].Identity[0].Identity));
    Data->Inputs.Config.PassMode          = C.PassMode;
    Data->Inputs.Config.FirstPassDataRate = C.FirstRate;
    Data->Inputs.Config.RefClockHz        = 100000000;
    Status.Pass = C.Pass;
    ASSERT_EQ (RestoreSavedTrainingData (Data), (UINT32)MRC_SUCCESS);
    EXPECT_EQ (+Data->Outputs.HalfRatio, C.Half);
    EXPECT_EQ (+Data->Outputs.DataRate, C.Rate);
    // A pass 0 at its own rate cannot use the saved period and ratio, which belong to 2400, so
    // both are expected to be derived from the new rate. The final pass takes the saved numbers as
    // they are.
    if (C.Rate != 2400) {
      EXPECT_EQ (+Data->Outputs.Tck, GetTckForFrequency (Data, C.Rate));
      EXPECT_EQ (+Data->Outputs.ClockRatio, DataRateToRatio (Data, C.Rate, 1, 100000000));
    } else {
      EXPECT_EQ (+Data->Outputs.Tck, 833333u);
      EXPECT_EQ (+Data->Outputs.ClockRatio, 24u);
    }
    // The module's identity goes back into the SPD image only for the final pass.
    EXPECT_EQ (Data->Inputs.Channel[0].Dimm[0].Spd[320], C.Identity ? 0xA5 : 0);
  }
}

TEST_F (RegisterRig, TimingRegistersByDramTypeAndRate)
{
  // Each row looks at one field of one register through its mask, so rows may share all timings
  // and differ in the register alone. The two rows for 0x4014 differ in CL and CWL: the gap
  // between them shrinks the turnaround until it reaches the field's cap of 0x36 when it goes
  // wrong-signed.
  struct Case {
    const char *What; UINT32 Type, Rate, Tck; UINT16 Cl, Cwl, Rp, RpAb;
    uint32_t Reg, Mask, Expected;
  } Cases[] = {
    { "DDR4-2400 latency fields",  DRAM_TYPE_DDR4, 2400, 833333, 17, 16, 17, 0,  0x4070, 0x03FF0070, (1u << 4) | (17u << 16) | (15u << 21) },
    { "DDR4-2400 long CWL mode",   DRAM_TYPE_DDR4, 2400, 833333, 17, 16, 17, 0,  0x4278, 0xFFFFFFFF, 0x800000AA },
    { "DDR4-2400 read to read",    DRAM_TYPE_DDR4, 2400, 833333, 17, 16, 17, 0,  0x400C, 0xFFFFFFFF, 0x07060406 },
    { "DDR4-2400 small gap",       DRAM_TYPE_DDR4, 2400, 833333, 17, 12, 17, 0,  0x4014, 0xFFFF0000, 0x04040000 },
    { "DDR4 negative gap",         DRAM_TYPE_DDR4, 2400, 833333, 20, 12, 17, 0,  0x4014, 0xFFFF0000, 0x36360000 },
    { "DDR3-1600 read to write",   DRAM_TYPE_DDR3, 1600, 1250000, 11, 8, 11, 0,  0x4010, 0xFFFFFFFF, 0x0C0B0B0B },
    { "DDR3-1600 long CWL mode",   DRAM_TYPE_DDR3, 1600, 1250000, 11, 8, 11, 0,  0x4278, 0xFFFFFFFF, 0x800000AA },
    { "DDR3-1600 s",               DRAM_TYPE_DDR3, 1600, 1250000, 11, 8, 11, 0,  0x400C, 0x3F, 4 },
    { "DDR3-1333 short CWL mode",  DRAM_TYPE_DDR3, 1333, 1500000, 9, 7, 9, 0,    0x4278, 0xFFFFFFFF, 0x55 },
    { "LPDDR3 tRPab below tRP",    DRAM_TYPE_LPDDR3, 1600, 1250000, 12, 6, 15, 14, 0x4000, 0xC0, 0xC0 },
    { "DDR4-2133 rate fields",     DRAM_TYPE_DDR4, 2133, 937500, 15, 14, 15, 0,  0x4008, 0xC00F, (2u << 14) | 6 },
    { "DDR3-1867 rate fields",     DRAM_TYPE_DDR3, 1867, 1071429, 13, 9, 13, 0,  0x4008, 0xC00F, (1u << 14) | 5 },
    { "DDR3-1600 rate fields",     DRAM_TYPE_DDR3, 1600, 1250000, 11, 8, 11, 0,  0x4008, 0xC00F, (1u << 14) | 4 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Channel (0, 8192, 0);
    Clock (C.Type, C.Rate, C.Tck);
    // Both channels get the same timings, so each expectation can be checked a second time at a
    // distance of 0x400.
    for (uint8_t Ch = 0; Ch < 2; Ch++) {
      TIMING_RECORD  &T = Timing (Ch);
      T.tCL = C.Cl; T.tCWL = C.Cwl; T.tRCDtRP = C.Rp; T.tRPab = C.RpAb; T.tRAS = 39; T.tWR = 18; T.tRTP = 9;
      T.tFAW = 26; T.tRRD = T.tRRD_L = 6; T.tRRD_S = 4; T.tWTR = T.tWTR_L = 9; T.tWTR_S = 3;
    }
    ProgramChannelTimings (Data);
    EXPECT_EQ (Mc.Get32 (C.Reg) & C.Mask, C.Expected);
    EXPECT_EQ (Mc.Get32 (C.Reg + 0x400) & C.Mask, C.Expected);
  }
  // The images hold what was written.
  EXPECT_EQ (+Status.Channel[0].Images[IMAGE_4000], Mc.Get32 (0x4000));
  // The turnaround overrides change the images, not the registers, so an image that differed from
  // its register would bring old values back with the next write.
  EXPECT_EQ (+Status.Channel[1].Images[IMAGE_4018], Mc.Get32 (0x4418));
}

TEST_F (RegisterRig, TwoSmallOutlineDimmsOfDifferentRawCardsWidenTheTurnarounds)
{
  struct Case { uint8_t Card0, Card1; uint32_t Dimm4070; int Grow; } Cases[] = {
    { 5, 5, 0, 0 },
    { 5, 2, 1, 1 },
  };
  for (const auto &C : Cases) {
    Channel (0, 4096, 4096);
    Channel (1, 4096, 0);
    Clock (DRAM_TYPE_DDR4, 2133, 937500);
    Data->Inputs.CpuFamily = 0x806E0;
    for (auto &Ch : Data->Outputs.Controller.Channel) {
      // Clears what the case before left in the timings, so that the differences found below come
      // from the raw cards.
      Ch.Timing[0] = TIMING_RECORD{};
      Ch.Timing[0].tCK = 937500; Ch.Timing[0].tCL = 15; Ch.Timing[0].tCWL = 14;
      Ch.Dimm[0].ModuleType = Ch.Dimm[1].ModuleType = 3;
      Ch.Dimm[0].RawCard = C.Card0; Ch.Dimm[1].RawCard = C.Card1;
    }
    ProgramChannelTimings (Data);
    EXPECT_EQ (Mc.Get32 (0x4070) & 7, C.Dimm4070);
    EXPECT_EQ ((Mc.Get32 (0x400C) >> 16) & 0x3F, 6u + C.Grow);
    // Channel 1 has one DIMM and the same timings, so its field is the value without the extra
    // clock, and the test needs no number of its own for it.
    EXPECT_EQ ((Mc.Get32 (0x4010) >> 24) & 0x3F, ((Mc.Get32 (0x4410) >> 24) & 0x3F) + C.Grow);
    EXPECT_EQ (Mc.Get32 (0x4470) & 7, 0u);               // one DIMM: unchanged
  }
}

TEST_F (RegisterRig, TimingParameterKinds)
{
  Channel (0, 4096, 4096);
  Clock (DRAM_TYPE_DDR3, 1600, 1250000);
  // The value is a signed byte for the offset kinds: 0xF8 is -8. Kind 0xA adds it to the present
  // field and clamps the sum, 5 + 3 to 6 and 0 - 8 to -4, which is 0xC in four bits; the result
  // goes into two fields, 7 bits apart. Kind 0xB does the same with a top of 7.
  struct Case { const char *What; UINT8 Kind, Value; BOOLEAN Keep; uint32_t Lane6C; uint32_t Reg, Mask, Expected; } Cases[] = {
    { "kind 0, 0x400C byte 2",          0x00, 9,    TRUE,  0, 0x400C, 0x3F0000,  9u << 16 },
    { "kind 8 written as 0 programs 2", 0x08, 0,    TRUE,  0, 0x4070, 7,         2 },
    { "kind 9",                         0x09, 3,    TRUE,  0, 0x4070, 0x700,     5u << 8 },
    { "kind 0xA stops at 6",            0x0A, 3,    TRUE,  5u << 14, 0x6C, 0x1E3C000, (6u << 14) | (6u << 21) },
    { "kind 0xA stops at -4",           0x0A, 0xF8, TRUE,  0, 0x6C, 0x1E3C000, (0xCu << 14) | (0xCu << 21) },
    { "kind 0xB stops at 7",            0x0B, 5,    TRUE,  6u << 18, 0x6C, 0xE1C0000, (7u << 18) | (7u << 25) },
    { "kind 0xD, both same-rank fields", 0x0D, 5,   TRUE,  0, 0x400C, 0x3F3F,    0x0505 },
    { "kind 0xE on DDR3, both fields",  0x0E, 30,   TRUE,  0, 0x4014, 0x3F7F,    0x1E1E },
    { "kind 0x11",                      0x11, 12,   TRUE,  0, 0x4010, 0x3F00,    0x0C00 },
    { "not kept: image unchanged",      0x07, 40,   FALSE, 0, 0x4014, 0x3F000000, 40u << 24 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    // Empties the images and the remembered lane words, so the other fields of a register are 0
    // and each row starts from the lane value it names itself.
    std::memset (&Status.Channel[0], 0, sizeof (Status.Channel[0]));
    Status.Channel[0].LastLane6C[0] = C.Lane6C;
    SetTimingParameter (Data, 0, 0, C.Kind, C.Value, C.Keep, 0, 0xF);
    EXPECT_EQ (Mc.Get32 (C.Reg) & C.Mask, C.Expected);
  }
  // Speaks of the last row alone, because the images were cleared at its start: the register
  // received 40, while the image kept 0, so the next write from the image undoes a trial value.
  EXPECT_EQ (+Status.Channel[0].Images[IMAGE_4014], 0u);

  // Kind 0xC moves the I/O latency of the ranks in the mask, the round trip
  // with it (by what the I/O latency moved), and reprograms both registers.
  auto  &T = Data->Outputs.Controller.Channel[0].Training;
  T.IoLatency[0] = 3; T.IoLatency[1] = 14; T.RoundTripLatency[0] = 40; T.RoundTripLatency[1] = 120; T.RoundTripComp = 21;
  SetTimingParameter (Data, 0, 0, 0x0C, 2, TRUE, 0, 0x3);
  EXPECT_EQ (Mc.Get32 (0x4024), 0x0E000000u | (21u << 16) | 5u | (15u << 4));
  // Rank 0 moves by the full 2, from 40 to 42. Rank 1 could move its I/O latency by one step only,
  // so its round trip may grow by one as well, 120 to 121; otherwise the two would no longer
  // match.
  EXPECT_EQ (Mc.Get32 (0x4020), 42u | (121u << 8));           // rank 1's I/O latency stops at 15: one clock
  SetTimingParameter (Data, 0, 0, 0x0C, 0xFF, TRUE, 0, 0x1);   // from +2 to -1: three less
  EXPECT_EQ (Mc.Get32 (0x4024) & 0xF, 2u);
  EXPECT_EQ (Mc.Get32 (0x4020) & 0xFF, 39u);
}

TEST_F (RegisterRig, RefreshZqAndSelfRefreshTimings)
{
  // The ZQ counts can be followed by hand: 80 ns at 938 ps are 85.3 clocks, taken as 86, while at
  // 1875 ps they are 42.7 and the floor of 64 applies. For LPDDR3, 90 ns at 1250 ps are 72. The
  // LPDDR3 exit row starts so close to 0xFFF that anything added must saturate and not wrap in the
  // 12-bit field.
  struct Case { const char *What; UINT32 Type, Rate, Tck; UINT8 PassMode; UINT16 Refi, Rfc; uint32_t Reg, Mask, Expected; } Cases[] = {
    { "two passes shorten tREFI",  DRAM_TYPE_DDR4, 2133, 937500, PASS_MODE_TWO_PASSES, 8320, 300, 0x423C, 0xFFFF, 8087 },
    { "and X9",                    DRAM_TYPE_DDR4, 2133, 937500, PASS_MODE_TWO_PASSES, 8320, 300, 0x4238, 0xFE0000FF, (70u << 25) | 0x40 },
    { "DDR3-1066 tZQCS",           DRAM_TYPE_DDR3, 1066, 1875000, 0, 4160, 160, 0x4248, 0xFFFFF, (64u << 10) | 0x80 },
    { "DDR3-2133 tZQCS",           DRAM_TYPE_DDR3, 2133, 938000, 0, 8320, 300, 0x4248, 0xFFC00, 86u << 10 },
    { "DDR4-2400 exit",            DRAM_TYPE_DDR4, 2400, 833333, 0, 9360, 420, 0x4240, 0xFFF, 768 },
    { "DDR4-2666 exit",            DRAM_TYPE_DDR4, 2666, 750000, 0, 10400, 467, 0x4240, 0xFFF, 1024 },
    { "LPDDR3 exit saturates",     DRAM_TYPE_LPDDR3, 1600, 1250000, 0, 3120, 0xFFA, 0x4240, 0xFFF, 0xFFF },
    { "LPDDR3-1600 tZQCS",         DRAM_TYPE_LPDDR3, 1600, 1250000, 0, 3120, 168, 0x4248, 0xFFFFF, (72u << 10) | 0x100 },
    { "DDR4-2400 tZQCS",           DRAM_TYPE_DDR4, 2400, 833333, 0, 9360, 420, 0x4248, 0xFFFFF, (128u << 10) | 0x80 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Channel (0, 8192, 0);
    Clock (C.Type, C.Rate, C.Tck);
    Data->Inputs.Config.PassMode = C.PassMode;
    Timing (0).tREFI = C.Refi;
    Timing (0).tRFC  = C.Rfc;
    Mc.Set32 (0x4238, 0x00ABCD00);                          // bits 8-24 are kept
    ProgramRefreshTimings (Data);
    EXPECT_EQ (Mc.Get32 (C.Reg) & C.Mask, C.Expected);
    EXPECT_EQ (Mc.Get32 (0x4238) & 0x01FFFF00, 0x00ABCD00u);
    EXPECT_EQ (Mc.Get32 (0x4244), 0x4000u);
  }
}

TEST_F (RegisterRig, DecoderRegistersForStackedUnequalAndEqualDimms)
{
  Clock (DRAM_TYPE_DDR4, 2400, 833333);
  // Channel does not touch these two fields, so they hold for all the populations of this test.
  for (auto &Ch : Data->Outputs.Controller.Channel) {
    for (auto &D : Ch.Dimm) {
      D.RankCount = 2; D.DeviceWidth = 8;
    }
  }
  // 8192 + 8192 MB with stacking asked: stacked, exponent 14 - 3.
  Channel (0, 4096, 4096);
  Channel (1, 4096, 4096);
  Data->Inputs.Config.Flags = MEMORY_FLAG_HALF_MEMORY;
  ProgramAddressDecoder (Data);
  EXPECT_EQ (Mc.Get32 (0x5000) & (BIT8 | (7u << 24)), BIT8 | (3u << 24));
  EXPECT_EQ (Mc.Get32 (0x5024) & BIT28, (uint32_t)BIT28);
  // Equal channels: channel 0 counts as the larger (bit 4 clear), channel 1's 8 GB in bits 12-18.
  EXPECT_EQ (Mc.Get32 (0x5000) & (BIT4 | (0x7Fu << 12)), 8u << 12);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[0].SmallerChannel, 0u);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[1].SmallerChannel, 1u);
  // Equal DIMMs: DIMM 0 is L; sizes 4 GB each, two ranks.
  EXPECT_EQ (Mc.Get32 (0x5004) & BIT0, 0u);
  // Sizes are in gigabytes, L in the low half and the other DIMM from bit 16. Bits 10 and 26 mark
  // the two ranks of each.
  EXPECT_EQ (Mc.Get32 (0x500C), 4u | BIT10 | (4u << 16) | BIT26);
  EXPECT_EQ (Mc.Get32 (0x4210), 0x1200D00u);

  // 8192 and 4096 MB: channel 0 is the larger, the smaller's 4 GB in bits 12-18, no stacking.
  Channel (1, 4096, 0);
  Data->Outputs.Controller.Channel[1].Dimm[1].Status = DIMM_STATUS_ABSENT;
  ProgramAddressDecoder (Data);
  EXPECT_EQ (Mc.Get32 (0x5000), 4u << 12);
  // Stacking was asked for but needs channels of equal size. The decoder takes the flag out of the
  // policy, so steps that run later do not act on it.
  EXPECT_EQ (Data->Inputs.Config.Flags & MEMORY_FLAG_HALF_MEMORY, 0u);
  EXPECT_EQ (+Data->Outputs.Controller.Channel[1].SmallerChannel, 1u);
  // A larger DIMM 1 becomes L.
  Channel (1, 2048, 4096);
  // Just this channel is programmed again; channel 0 keeps what it had.
  ProgramDimmDecoder (Data, 1);
  EXPECT_EQ (Mc.Get32 (0x5008) & BIT0, (uint32_t)BIT0);
  // The larger DIMM comes first whatever its slot: 4 GB in the low field, 2 GB at bit 16. Bit 0 of
  // 0x5008 is what tells that L is DIMM 1.
  EXPECT_EQ (Mc.Get32 (0x5010) & 0x3F003F, 4u | (2u << 16));

  // DDR3 DIMMs of 8 Gb devices (density code 5) carry the decoder's 8 Gb flag; 4 Gb ones do not.
  struct Case { UINT32 Type; UINT8 Density; uint32_t Flag; } Cases[] = {
    { DRAM_TYPE_DDR3, 5, BIT11 }, { DRAM_TYPE_DDR3, 4, 0 }, { DRAM_TYPE_DDR4, 5, 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (testing::Message () << C.Type << " " << +C.Density);
    Clock (C.Type, 1600, 1250000);
    Channel (0, 4096, 0);
    Channel (1, 4096, 0);
    for (auto &Ch : Data->Outputs.Controller.Channel) {
      Ch.Dimm[0].DensityCode = C.Density;
    }
    ProgramAddressDecoder (Data);
    EXPECT_EQ (Mc.Get32 (0x500C) & BIT11, C.Flag);
    EXPECT_EQ (Mc.Get32 (0x5010) & BIT11, C.Flag);
  }
}

TEST_F (RegisterRig, ControllerConfigurationPerDramTypeAndOption)
{
  // 0x4C28 bit 12 stays set unless the I/O option of the DRAM type is on:
  // the DDR3 option byte, the DDR4 option byte, or the LPDDR3 high-speed
  // option of the outputs; the other two never count.
  struct Case {
    const char *What; UINT32 Type; UINT32 Rate; UINT8 Ddr3Opt, Ddr4Opt, LpOpt; UINT32 Family; UINT8 Stepping;
    bool Ddr4Flag; UINT8 PassMode; UINT8 Banks0; uint32_t Options; uint32_t Config0; uint32_t BankMapHigh;
  } Cases[] = {
    { "DDR4, option on",          DRAM_TYPE_DDR4,   2133, 0, 1, 0, 0x806E0, 9, false, 0, 16, 0,               0x38 | 0xC00 | (4u << 12), 0xFEDCBA98 },
    { "DDR4, option off",         DRAM_TYPE_DDR4,   2133, 1, 0, 1, 0x806E0, 9, true,  0, 8,  BIT12 | BIT22,   0x38 | 0xC00 | (4u << 12), 0x76543210 },
    { "DDR3, option on",          DRAM_TYPE_DDR3,   1600, 1, 0, 0, 0x406E0, 1, true,  0, 8,  0x10,            0x39 | 0xC00 | (1u << 12), 0 },
    { "DDR3, option off",         DRAM_TYPE_DDR3,   1867, 0, 1, 1, 0x406E0, 2, false, 3, 8,  BIT12,           0x39 | 0xC00 | (2u << 12) | BIT28, 0 },
    { "LPDDR3, option on",        DRAM_TYPE_LPDDR3, 2133, 0, 0, 1, 0x806E0, 9, false, 0, 8,  BIT22,           0x3E | 0xC00 | (2u << 12), 0 },
    { "LPDDR3, option off",       DRAM_TYPE_LPDDR3, 1600, 1, 1, 0, 0x806E0, 9, false, 0, 8,  BIT12 | BIT22,   0x3E | 0xC00 | (2u << 12), 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Channel (0, 4096, 4096);
    Channel (1, 0, 0);
    Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
    // Two transfers a clock, in femtoseconds: 2,000,000,000 / 1600 = 1,250,000.
    Clock (C.Type, C.Rate, 2000000000u / C.Rate);
    for (auto &D : Data->Outputs.Controller.Channel[0].Dimm) {
      D.DeviceWidth = 8; D.Banks = C.Banks0; D.BankGroups = 1; D.AddressMirror = 0;
    }
    Data->Outputs.Controller.Channel[0].Dimm[1].AddressMirror = 1;
    Data->Inputs.Ddr3IoOption       = C.Ddr3Opt;
    Data->Inputs.Ddr4IoOption       = C.Ddr4Opt;
    Data->Outputs.ControllerOption  = C.LpOpt;
    Data->Inputs.CpuFamily          = C.Family;
    Data->Inputs.CpuStepping        = C.Stepping;
    Data->Inputs.Config.Flags2      = C.Ddr4Flag ? MEMORY_FLAG2_DDR4_OPTION : 0;
    Data->Inputs.Config.PassMode    = C.PassMode;
    MRC_STATUS (Data)->Pass         = 0;
    // The presets show what kind of write each register gets. 0x501C loses bits 4 and 5, 0x5018
    // loses bits 2 and 3, 0x5138 gains bits 10 and 13 beside its old bit 0, and 0x4C28, filled
    // with ones, is rewritten as a whole.
    Mc.Set32 (0x501C, 0xFF);
    Mc.Set32 (0x5018, 0xFF);
    Mc.Set32 (0x5138, 0x1);
    Mc.Set32 (0x4C28, 0xFFFFFFFF);
    Mc.Set32 (0x4980, 0); Mc.Set32 (0x4984, 0);
    Mc.Set32 (0x441C, 0x5A5A5A5A);
    ProgramControllerConfig (Data);
    EXPECT_EQ (Mc.Get32 (0x501C), 0xCFu);
    EXPECT_EQ (Mc.Get32 (0x5018), 0xF3u);
    EXPECT_EQ (Mc.Get32 (0x5138), 0x2401u);
    EXPECT_EQ (Mc.Get32 (0x4C28), C.Options);
    EXPECT_EQ (Mc.Get32 (0x4C68), 0x383F2838u);
    EXPECT_EQ (Mc.Get32 (0x4C6C), 0x00401010u);
    EXPECT_EQ (Mc.Get32 (0x5130), 0xA0B401C2u);
    EXPECT_EQ (Mc.Get32 (0x5134), 0x000F0B05u);
    EXPECT_EQ (Mc.Get32 (0x4C2C), 4u);
    EXPECT_EQ (Mc.Get32 (0x4C3C), 0x600040u);
    // DIMM 1 mirrored, both x8; bits 23 and 26 always.
    EXPECT_EQ (Mc.Get32 (0x401C), C.Config0 | BIT9 | BIT23 | BIT26);
    EXPECT_EQ (Mc.Get32 (0x441C), 0x5A5A5A5Au);             // the absent channel untouched
    EXPECT_EQ (Mc.Get32 (0x4980), (C.Type == DRAM_TYPE_DDR4) ? 0x76543210u : 0u);
    // For DDR4 each nibble names a bank. With 16 banks the upper half continues with 8 to F; with
    // 8 banks it repeats 0 to 7. The other types leave both halves at 0.
    EXPECT_EQ (Mc.Get32 (0x4984), C.BankMapHigh);
  }
}

TEST_F (RegisterRig, DdrIoStartState)
{
  EXPECT_EQ (SelectVrefTrimCode (187), 46);

  struct Case { const char *What; UINT32 Vdd, VccIo; uint32_t Reg, Mask, Expected; } Cases[] = {
    { "reference control", 1200, 950, 0x3678, 0xFFFFFFFF, 0x518154 },
    { "its copy",          1200, 950, 0x3A24, 0xFFFFFFFF, 0x518154 },
    { "trim",              1200, 950, 0x74,   0xFFFFFFFF, 0xAE51C },
    // VDD 950 mV would divide by zero: the current fields take their limit.
    { "VDD 950 mV",        950,  950, 0x3A1C, 0x7F << 17, 127u << 17 },
    { "VDD - 950 = VccIO", 1900, 950, 0x3A1C, 0x7Fu << 24, 127u << 24 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Channel (0, 4096, 4096);
    Channel (1, 0, 0);
    Data->Outputs.Controller.Channel[1].Status = CHANNEL_STATUS_DISABLED;
    Data->Outputs.Controller.Channel[1].RankMask = 0;
    Clock (DRAM_TYPE_DDR4, 2133, 937500);
    Data->Outputs.Vdd[0]    = C.Vdd;
    Data->Inputs.VccIoMv    = (UINT16)C.VccIo;
    Data->Outputs.LaneCount = 8;
    Data->Inputs.Config.StepEnables = 0xF;
    Timing (0).tCL = 16; Timing (0).tCWL = 11;
    // Channel 1 is absent, and its ones must still go: the register is cleared for both channels
    // before the present ranks are set.
    Mc.Set32 (0x4654, 0xFF);
    ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);
    EXPECT_EQ (Mc.Get32 (C.Reg) & C.Mask, C.Expected);
    EXPECT_EQ (+Timing (0).tCWL, 12u);                      // two DIMMs: within 4 of tCL
    // Bits 0 and 2, the first rank of each of the two slots that Channel has filled.
    EXPECT_EQ (Mc.Get32 (0x4254) & 0xFF, 5u);               // DIMM 0 and 1 rank 0
    EXPECT_EQ (Mc.Get32 (0x4654) & 0xFF, 0u);               // the absent channel too
    // Comes from HostIoRead32, so this also proves that the identity was read through the two
    // configured ports.
    EXPECT_EQ (+Data->Outputs.Controller.DeviceId, 0x5904u);
    EXPECT_EQ (+Data->Outputs.ChannelMask, 1u);
  }
}

/// The step hook of a platform that skips the frequency switch (step 0x43).
UINT32 EFIAPI SkipFrequencySwitch (VOID *, UINT32 StepId, UINT32) { return (StepId == 0x43) ? 1 : 0; }

TEST_F (RegisterRig, GroupRegistersAtTheRateBoundary)
{
  // The rates on either side of the boundary are given, not switched to.
  Calls.Platform.CheckpointHook = SkipFrequencySwitch;
  // 1333 still belongs to the slow side and 1334 to the fast one, so the comparison is with 1333
  // included. The low three bits change from 7 to 0 while bit 4 stays set on both sides.
  struct Case { UINT32 Rate, Tck; uint32_t Low; uint32_t C; } Cases[] = {
    { 1333, 1500000, 7, 13 },
    { 1334, 1499250, 0, 13 },
  };
  for (const auto &C : Cases) {
    Channel (0, 8192, 0);
    Channel (1, 8192, 0);
    Clock (DRAM_TYPE_DDR3, C.Rate, C.Tck);
    Data->Outputs.Vdd[0] = 1350;
    Data->Inputs.VccIoMv = 950;
    Data->Inputs.CpuType = 1;
    Data->Outputs.LaneCount = 8;
    ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);
    for (uint32_t Reg : { 0x1810u, 0x1910u }) {
      EXPECT_EQ (Mc.Get32 (Reg) & 0x17, 0x10u | C.Low) << C.Rate;
    }
    EXPECT_EQ ((Mc.Get32 (0x366C) >> 10) & 0xF, C.C);
  }
}

TEST_F (RegisterRig, LaneControlWordFollowsTheLateLowPowerStepping)
{
  Calls.Platform.CheckpointHook = SkipFrequencySwitch;
  for (UINT8 Late : { 0, 1 }) {
    SCOPED_TRACE (Late);
    Channel (0, 4096, 0);
    Channel (1, 4096, 0);
    Clock (DRAM_TYPE_DDR3, 1600, 1250000);
    Data->Outputs.Vdd[0]    = 1350;
    Data->Inputs.VccIoMv    = 950;
    Data->Outputs.LaneCount = 8;
    Data->Inputs.LowPowerLateStepping = Late;
    ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);
    for (UINT8 c = 0; c < 2; c++) {
      for (UINT8 b = 0; b < 8; b++) {
        // The lanes of the two channels alternate in steps of 0x100: lane 3 of channel 1 is block
        // 1 + 2 x 3 = 7, its register at 0x770.
        uint32_t  Lane = Mc.Get32 (0x100 * (c + 2 * b) + 0x70);
        EXPECT_EQ (Lane & BIT19, Late ? (uint32_t)BIT19 : 0u) << (int)c << "/" << (int)b;
        // The status record remembers the word last written for each lane, and it has to match the
        // register, because later changes can start from the remembered word.
        EXPECT_EQ (MRC_STATUS (Data)->Channel[c].LastLane70[b], Lane);
      }
    }
  }
}

TEST_F (RegisterRig, DdrIoStartTargetsFromOhmsAndCellCounts)
{
  // The board's resistors (200, 120, 100 ohms) and the five target impedances.
  Calls.Platform.CheckpointHook = SkipFrequencySwitch;
  // The first three values are the resistors, the next five the targets of groups 1 to 5 in the
  // order of the checks below.
  const UINT16  Comp[8] = { 200, 120, 100, 60, 40, 20, 1, 60 };
  std::memcpy (Data->Inputs.Compensation, Comp, sizeof (Comp));
  Data->Inputs.CpuFamily = 0x906E0;
  Channel (0, 4096, 0);
  Channel (1, 4096, 0);
  Clock (DRAM_TYPE_DDR4, 2133, 937500);                   // UI 468 ps
  Data->Outputs.Vdd[0]    = 1200;
  Data->Inputs.VccIoMv    = 950;
  Data->Outputs.LaneCount = 8;
  ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);

  // Impedances: round(scale x (R - Z) / 2 (R + Z)) with R = resistor / legs
  // (100, 40 on this family, 20, 20, 40); group 3 at 1 ohm saturates.
  uint32_t  A = Mc.Get32 (0x3A14);
  EXPECT_EQ ((A >> 15) & 0x1F, 12u);
  // The resistor divided by its legs equals the target, 40 against 40 here and 20 against 20 in
  // the next line, so the offset from the centre is 0.
  EXPECT_EQ ((A >> 11) & 0xF, 0u);
  EXPECT_EQ ((A >> 20) & 0xF, 0u);
  EXPECT_EQ ((A >> 24) & 0xF, 7u);
  // 40 ohms against a target of 60 make the difference negative, and -6 in a four-bit field is
  // 0xA.
  EXPECT_EQ ((A >> 28) & 0xF, 0xAu);                       // -6
  // Slew groups 5-8 from 59, 53, 53 and 53 cells: 8 and 9 cells a UI;
  // groups 6 and 7 lie below their minimum of 70 cells.
  uint32_t  B = Mc.Get32 (0x3A18);
  EXPECT_EQ (B & 0xFFFFF, 0x17u | (3u << 5) | (3u << 10) | (0x18u << 15));
}

// ---------------------------------------------------------------------------
// Address translation against the controller model's decoder.
// ---------------------------------------------------------------------------

TEST (AddressMapKey, TheKeyCasesAndTheirRefinement)
{
  // The selection uses the population of the channel, the refinement the single DIMM that holds
  // the address. In these rows the refined key is the same or the next one: 0x28 stays for x8
  // devices and becomes 0x29 for x16. Two DIMMs of one channel can thus share a key and still end
  // on different rows.
  struct Case {
    const char *What; UINT32 T; BOOLEAN I, F; UINT8 D, R; BOOLEAN R2; UINT8 WL; BOOLEAN W, X; UINT8 N8;
    UINT8 Key; BOOLEAN TwoRanks, EightGbit; UINT8 Width; UINT8 Refined;
  } Cases[] = {
    { "DDR4 2 x8 two-rank DIMMs, interleaved region", 0, 1, 1, 2, 4, 1, 8, 1, 0, 0, 0x17, 1, 0, 8, 0x17 },
    { "DDR4 2 x8 two-rank DIMMs, above it",           0, 1, 0, 2, 4, 1, 8, 1, 0, 0, 0x16, 1, 0, 8, 0x16 },
    { "DDR4 interleave off, x8",                      0, 0, 0, 2, 4, 1, 8, 1, 0, 0, 0x28, 1, 0, 8, 0x28 },
    { "DDR4 interleave off, x16",                     0, 0, 0, 2, 4, 1, 16, 1, 0, 0, 0x28, 1, 0, 16, 0x29 },
    { "LPDDR3 x32 one rank, interleave on",           2, 1, 1, 1, 1, 0, 32, 1, 0, 0, 0x2C, 0, 0, 32, 0x2C },
    { "LPDDR3 interleave off, x32",                   2, 0, 0, 1, 1, 0, 32, 1, 0, 0, 0x30, 0, 0, 32, 0x30 },
    { "LPDDR3 interleave off, x16",                   2, 0, 0, 1, 1, 0, 16, 1, 0, 0, 0x30, 0, 0, 16, 0x31 },
    { "DDR4 three ranks, one-rank DIMM in the pair",  0, 1, 1, 2, 3, 1, 8, 1, 0, 0, 0x18, 0, 0, 8, 0x19 },
    { "DDR4 widths differ, two ranks, L x16",         0, 1, 1, 2, 3, 1, 16, 0, 0, 0, 0x26, 0, 0, 8, 0x27 },
    { "DDR3 one 8 Gb x8 DIMM of two",                 1, 1, 1, 2, 2, 0, 8, 1, 1, 1, 0x0C, 0, 1, 8, 0x0C },
    { "DDR3 the other DIMM of that pair",             1, 1, 1, 2, 2, 0, 8, 1, 1, 1, 0x0C, 0, 0, 8, 0x0D },
    { "DDR3 interleave off, 8 Gb x8",                 1, 0, 0, 1, 1, 0, 8, 1, 1, 1, 0x2A, 0, 1, 8, 0x2B },
    { "a population with no key",                     0, 1, 1, 1, 3, 1, 8, 1, 0, 0, 0x00, 0, 0, 8, 0x00 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    UINT8  Key = SelectAddressMapKey (C.T, C.I, C.F, C.D, C.R, C.R2, C.WL, C.W, C.X, C.N8);
    EXPECT_EQ (Key, C.Key);
    EXPECT_EQ (RefineAddressMapKey (Key, C.TwoRanks, C.EightGbit, C.Width), C.Refined);
  }

  // Every final key has one row in each table, and no key beyond them does.
  UINT8  Row35[35], Row8[8];
  // Both tables have to know the key, and the first byte of the longer row repeats it, which
  // catches a row in the wrong place.
  for (unsigned Key = 0; Key <= 0x31; Key++) {
    EXPECT_TRUE (LookupAddressMap35 ((UINT8)Key, Row35) && LookupAddressMap8 ((UINT8)Key, Row8)) << Key;
    EXPECT_EQ (Row35[0], Key);
  }
  EXPECT_FALSE (LookupAddressMap35 (0x32, Row35));
}

/// The translators read the host bridge through 0xCF8/0xCFC and the windows
/// through MMIO: both answered from the rig's register file and controller model.
uint32_t  gTranslatorConfig;
// Just the register number of the latched address is used; bus, device and function are dropped,
// as the translators ask for the host bridge. A read of another port gives all ones.
UINT64 TranslatorIoRead (UINT32 Port, UINT32)
{
  return (Port == 0xCFC) ? gPlatform->Registers[kPciExpressBase + (gTranslatorConfig & 0xFC)] : ~0u;
}
VOID   TranslatorIoWrite (UINT32 Port, UINT32, UINT64 Value) { if (Port == 0xCF8) { gTranslatorConfig = (uint32_t)Value; } }
UINT64 TranslatorMmioRead (UINT64 Address, UINT32 Width)
{
  return (Width == 8) ? HostRead64 ((UINT32)Address) : HostRead32 ((UINT32)Address);
}

// One memory population for the translator tests, indexed by channel and then DIMM. EightGbit
// becomes density code 5 instead of 4, and the last member has a default so that the ordinary rows
// can leave it out.
struct Organisation {
  const char *What;
  UINT32      DramType;
  uint32_t    Mb[2][2];          ///< channel, DIMM
  uint8_t     Ranks[2][2], Width[2][2];
  bool        EightGbit;
  UINT32      Flags;
  bool        ThreeQuarterDensity = false;
};

class TranslatorRig : public RegisterRig {
protected:
  void SetUp () override
  {
    RegisterRig::SetUp ();
    // The operations are global to the process. The former ones are kept here and put back by
    // TearDown, or later tests would run through this rig's functions.
    mSaved = FwHostGetOps ();
    FW_HOST_OPS  Ops{};
    Ops.IoRead = TranslatorIoRead; Ops.IoWrite = TranslatorIoWrite; Ops.MmioRead = TranslatorMmioRead;
    // Copied into a member because the pointer handed over below must stay valid for the whole
    // test, not just for SetUp.
    mOps = Ops;
    FwHostSetOps (&mOps);
  }
  void TearDown () override { FwHostSetOps (mSaved); }

  /// Programs the map and the decoders for O as memory initialisation does.
  void Program (const Organisation &O)
  {
    // Removes the registers of the organisation before, and with them the window registers, which
    // is why both are written again right after it with their enable bit 0 set.
    Host.Registers.clear ();
    Host.Registers[kPciExpressBase + 0x48] = kMchBar | 1;
    Host.Registers[kPciExpressBase + 0x60] = kPciExpressBase | 1;
    for (uint32_t Offset = 0x5000; Offset <= 0x5024; Offset += 4) {
      Mc.Set32 (Offset, 0);
    }
    Clock (O.DramType, 2133, 937500);
    for (uint8_t C = 0; C < 2; C++) {
      Channel (C, O.Mb[C][0], O.Mb[C][1]);
      auto  &Ch = Data->Outputs.Controller.Channel[C];
      if (O.Mb[C][0] == 0 && O.Mb[C][1] == 0) {
        Ch.Status = CHANNEL_STATUS_DISABLED;
      }
      for (uint8_t D = 0; D < 2; D++) {
        Ch.Dimm[D].RankCount   = O.Ranks[C][D];
        Ch.Dimm[D].DeviceWidth = O.Width[C][D];
        Ch.Dimm[D].DensityCode = O.EightGbit ? 5 : 4;
      }
    }
    Data->Outputs.Lpddr3DensityFlag = O.ThreeQuarterDensity ? 1 : 0;
    Data->Inputs.MmioSizeMb    = 1024;
    Data->Inputs.TsegSizeMb    = 8;
    Data->Inputs.Config.Flags  = MEMORY_FLAG_REMAP | O.Flags;
    Data->Inputs.Config.HashMask   = 0x30CC;
    Data->Inputs.Config.HashLowBit = 1;
    Data->Outputs.StolenSizeMb = 32;
    Data->Outputs.GttSizeMb    = 2;
    // The map comes before the decoders, and this fatal check leaves Program alone, not the test
    // that called it.
    ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
    ProgramAddressDecoder (Data);
  }

  /// What the model's decoder reads, from the same registers.
  emu::DecoderRegisters Registers ()
  {
    // Registers above 4 GB are kept as two 32-bit entries, low half first, and are joined here.
    auto  Hb64 = [this] (uint32_t R) { return HostBridge (R) | ((uint64_t)HostBridge (R + 4) << 32); };
    emu::DecoderRegisters  R;
    R.Tolud      = HostBridge (0xBC) & 0xFFF00000u;
    R.RemapBase  = Hb64 (0x90) & 0x7FFFF00000ULL;
    // The register names the last megabyte of the range; filling the low 20 bits turns it into the
    // address of the last byte, so the limit is inclusive.
    R.RemapLimit = (Hb64 (0x98) & 0x7FFFF00000ULL) | 0xFFFFF;
    R.Tom        = Hb64 (0xA0) & 0x7FFFF00000ULL;
    R.InterChannel = Mc.Get32 (0x5000);
    R.Hash         = Mc.Get32 (0x5024);
    for (unsigned C = 0; C < 2; C++) {
      R.Intra[C] = Mc.Get32 (0x5004 + 4 * C);
      R.Dimms[C] = Mc.Get32 (0x500C + 4 * C);
    }
    return R;
  }

  // The first address past usable memory. The decode test takes it as an address that must be
  // refused, and Top - 64 as the last line that must work.
  uint64_t Touud () { return ((uint64_t)HostBridge (0xAC) << 32) | (HostBridge (0xA8) & 0xFFF00000u); }

  const FW_HOST_OPS  *mSaved = nullptr;
  FW_HOST_OPS        mOps{};
  emu::DramStore     Store{ Mc };
};

TEST_F (TranslatorRig, DecodeAgreesWithTheControllerAndEncodeInvertsIt)
{
  constexpr UINT32  I = MEMORY_FLAG_DIMM_INTERLEAVE, E = MEMORY_FLAG_ENHANCED_INTERLEAVE, H = MEMORY_FLAG_CHANNEL_HASH;
  const Organisation  Organisations[] = {
    { "DDR4 x8, one one-rank DIMM a channel",     DRAM_TYPE_DDR4, { { 4096, 0 }, { 4096, 0 } }, { { 1, 0 }, { 1, 0 } }, { { 8, 0 }, { 8, 0 } }, false, I },
    { "DDR4 x8, two two-rank DIMMs, interleaved", DRAM_TYPE_DDR4, { { 8192, 8192 }, { 8192, 8192 } }, { { 2, 2 }, { 2, 2 } }, { { 8, 8 }, { 8, 8 } }, false, I },
    { "DDR4 x16, unequal DIMMs, enhanced, hash",  DRAM_TYPE_DDR4, { { 4096, 2048 }, { 8192, 0 } }, { { 2, 1 }, { 2, 0 } }, { { 16, 16 }, { 16, 0 } }, false, I | E | H },
    { "DDR4 widths differ, three ranks",          DRAM_TYPE_DDR4, { { 8192, 4096 }, { 8192, 4096 } }, { { 2, 1 }, { 2, 1 } }, { { 8, 16 }, { 8, 16 } }, false, I | E },
    { "DDR4 DIMM interleave off, two ranks",      DRAM_TYPE_DDR4, { { 8192, 4096 }, { 4096, 0 } }, { { 2, 2 }, { 2, 0 } }, { { 8, 8 }, { 16, 0 } }, false, E },
    { "DDR4 stacked channels",                    DRAM_TYPE_DDR4, { { 4096, 4096 }, { 4096, 4096 } }, { { 1, 1 }, { 1, 1 } }, { { 8, 8 }, { 8, 8 } }, false, I | MEMORY_FLAG_HALF_MEMORY },
    { "DDR4 one channel",                         DRAM_TYPE_DDR4, { { 0, 0 }, { 8192, 4096 } }, { { 0, 0 }, { 2, 1 } }, { { 0, 0 }, { 8, 8 } }, false, I },
    { "DDR3 8 Gb x8, two DIMMs",                  DRAM_TYPE_DDR3, { { 8192, 8192 }, { 8192, 0 } }, { { 2, 2 }, { 2, 0 } }, { { 8, 8 }, { 8, 0 } }, true, I | E },
    { "LPDDR3 x32, one rank",                     DRAM_TYPE_LPDDR3, { { 4096, 0 }, { 4096, 0 } }, { { 1, 0 }, { 1, 0 } }, { { 32, 0 }, { 32, 0 } }, false, I | H },
    { "LPDDR3 x16, two ranks, interleave off",    DRAM_TYPE_LPDDR3, { { 2048, 0 }, { 2048, 0 } }, { { 2, 0 }, { 2, 0 } }, { { 16, 0 }, { 16, 0 } }, false, 0 },
    // Three-quarter density: the decoder holds the devices' nominal sizes, the map three quarters of them.
    { "LPDDR3 x32, three-quarter density",        DRAM_TYPE_LPDDR3, { { 2048, 0 }, { 2048, 0 } }, { { 1, 0 }, { 1, 0 } }, { { 32, 0 }, { 32, 0 } }, false, I, true },
    { "LPDDR3 x16, three-quarter density, hash",  DRAM_TYPE_LPDDR3, { { 4096, 0 }, { 4096, 0 } }, { { 1, 0 }, { 1, 0 } }, { { 16, 0 }, { 16, 0 } }, false, I | H, true },
  };
  for (const auto &O : Organisations) {
    SCOPED_TRACE (O.What);
    Program (O);
    const emu::DecoderRegisters  R   = Registers ();
    const uint64_t               Top = Touud ();
    // Collects the places the lines decode to; the set must accept each one, since two addresses
    // on one place would overwrite each other.
    std::set<emu::DramLocation>  Seen;
    std::vector<uint64_t>        Written;
    // Empties the store, so that what is read back was written under the present organisation.
    Store.PowerLoss ();
    unsigned                     Translated = 0;
    // Lines spread over the whole map (a stride that walks every low line bit), and the edges.
    std::vector<uint64_t>  Addresses = { 0, R.Tolud - 64, R.Tolud, 0xFFFFFFC0ULL, R.RemapBase, Top - 64, Top };
    // The stride is a multiple of 64, and so is Top, so the product keeps bits 0-5 clear and the
    // second term puts one of the eight quadwords of the line there. All addresses are thus
    // multiples of 8.
    for (uint64_t k = 1; k < 257; k++) {
      Addresses.push_back (((k * 0x2F1C7A3C0ULL) % Top) | ((k & 7) << 3));
    }
    for (uint64_t A : Addresses) {
      DRAM_ADDRESS  Got;
      EFI_STATUS    Status = AddressDecode (A, &Got);
      auto          Want   = emu::DecodeDramAddress (R, A);
      // The two decoders must also agree on what is no DRAM: success on one side and no location
      // on the other would be an error either way.
      ASSERT_EQ (Status == EFI_SUCCESS, Want.has_value ()) << std::hex << A;
      if (!Want) {
        continue;
      }
      Translated++;
      EXPECT_EQ (Got.Controller, 0);
      EXPECT_EQ (Got.Channel, Want->Channel) << std::hex << A;
      EXPECT_EQ (Got.Dimm, Want->Dimm) << std::hex << A;
      EXPECT_EQ (Got.Rank, Want->Rank) << std::hex << A;
      EXPECT_EQ (Got.BankGroup, Want->BankGroup) << std::hex << A;
      EXPECT_EQ (Got.Bank, Want->Bank) << std::hex << A;
      EXPECT_EQ (Got.Row, Want->Row) << std::hex << A;
      EXPECT_EQ (Got.Column, Want->Column) << std::hex << A;
      EXPECT_TRUE (Seen.insert (*Want).second) << "two lines share a location at " << std::hex << A;
      // The multiplier is odd, so different addresses give different products modulo 2^64, and a
      // value read back tells which address wrote it.
      if (Store.Write64 (R, A & ~7ULL, A * 0x9E3779B97F4A7C15ULL)) {
        Written.push_back (A & ~7ULL);
      }
      if (O.Mb[1][0] == 0) {
        EXPECT_EQ (Got.Channel, 0) << "an absent channel reported";
      } else if (O.Mb[0][0] == 0) {
        EXPECT_EQ (Got.Channel, 1) << "an absent channel reported";
      }
      UINT64  Back = 0;
      // Encoding the decoded place has to lead back to the same address, which also catches a
      // field that decoding lost.
      ASSERT_EQ (AddressEncode (&Got, &Back), EFI_SUCCESS) << std::hex << A;
      EXPECT_EQ (Back, A & ~7ULL) << std::hex << A;
    }
    // Of the 263 addresses some fall into the gap. The bound keeps the test from passing when
    // nearly all of them are refused by both sides.
    EXPECT_GT (Translated, 180u);
    // Distinct patterns read back: no write landed on another line's cells.
    for (uint64_t A : Written) {
      uint64_t  Value = 0;
      ASSERT_TRUE (Store.Read64 (R, A, &Value));
      EXPECT_EQ (Value, A * 0x9E3779B97F4A7C15ULL) << std::hex << A;
    }
    EXPECT_TRUE (Store.Faults ().empty ());
    // The hole below 4 GB holds nothing; the remap window holds what DRAM had there.
    DRAM_ADDRESS  Hole, Remapped;
    // TOLUD itself is already outside, so the boundary is exclusive, and a refused address leaves
    // a zeroed record.
    EXPECT_EQ (AddressDecode (R.Tolud, &Hole), EFI_UNSUPPORTED);
    EXPECT_EQ (Hole.Row, 0u);
    ASSERT_EQ (AddressDecode (R.RemapBase, &Remapped), EFI_SUCCESS);
    EXPECT_EQ (AddressDecode (Top, &Hole), EFI_UNSUPPORTED);
  }
}

TEST_F (TranslatorRig, AWindowOffOrALocationOutsideTheDimmsIsRefused)
{
  const Organisation  O = { "DDR4 x8", DRAM_TYPE_DDR4, { { 4096, 0 }, { 4096, 0 } }, { { 1, 0 }, { 1, 0 } }, { { 8, 0 }, { 8, 0 } }, false, 0 };
  Program (O);
  DRAM_ADDRESS  At;
  ASSERT_EQ (AddressDecode (0x12345640, &At), EFI_SUCCESS);
  UINT64        Back = 0;

  // Beyond the DIMM's rows, an absent DIMM, a rank it does not have, a column bit no row names.
  struct Case { const char *What; DRAM_ADDRESS Change; } Cases[] = {
    { "row beyond the DIMM", { 0, 0, 0, 0, 0, 0, 0, 1u << 16 } },
    { "absent DIMM",         { 0, 0, 1, 0, 0, 0, 0, 0 } },
    { "second rank",         { 0, 0, 0, 1, 0, 0, 0, 0 } },
    { "column bit 10",       { 0, 0, 0, 0, 0, 0, 1u << 10, 0 } },
    { "channel 2",           { 0, 2, 0, 0, 0, 0, 0, 0 } },
  };
  for (const auto &C : Cases) {
    DRAM_ADDRESS  In = At;
    // The changes are applied with exclusive or, so the field differs from the valid place
    // whatever its value was. One field changes in each row, and the refusal can be traced to it.
    In.Channel ^= C.Change.Channel; In.Dimm ^= C.Change.Dimm; In.Rank ^= C.Change.Rank;
    In.Column ^= C.Change.Column; In.Row ^= C.Change.Row;
    EXPECT_EQ (AddressEncode (&In, &Back), EFI_UNSUPPORTED) << C.What;
  }

  // Either window disabled: nothing translates, and the record comes back zeroed.
  for (uint32_t Register : { 0x48u, 0x60u }) {
    // Bit 0 is the enable. It is put back at the end of the round, so each round tests one window
    // being off while the other is on.
    Host.Registers[kPciExpressBase + Register] &= ~1u;
    DRAM_ADDRESS  Out;
    // Filled with ones so that the zeros found afterwards were written by the refused call.
    std::memset (&Out, 0xFF, sizeof (Out));
    EXPECT_EQ (AddressDecode (0x12345640, &Out), EFI_UNSUPPORTED) << Register;
    EXPECT_EQ (Out.Row, 0u);
    EXPECT_EQ (Out.Channel, 0u);
    EXPECT_EQ (AddressEncode (&At, &Back), EFI_UNSUPPORTED) << Register;
    Host.Registers[kPciExpressBase + Register] |= 1u;
  }
  EXPECT_EQ (AddressEncode (&At, &Back), EFI_SUCCESS);
  EXPECT_EQ (Back, 0x12345640u);

  // The store: a stuck bit reads its value whatever was written; the cells
  // keep their contents over a warm reset and lose them when power goes.
  const emu::DecoderRegisters  R = Registers ();
  uint64_t                     Value = 0;
  ASSERT_TRUE (Store.Write64 (R, 0x12345640, 0));
  ASSERT_TRUE (Store.Write64 (R, 0x2000, 0x1122334455667788ULL));
  // The cell was written as zero just before, so the 1 << 5 read back comes from the stuck bit
  // alone.
  Store.StickBit (*emu::DecodeDramAddress (R, 0x12345640), 5, 1);
  ASSERT_TRUE (Store.Read64 (R, 0x12345640, &Value));
  EXPECT_EQ (Value, 1u << 5);
  Store.Reset (emu::ResetKind::Warm);
  ASSERT_TRUE (Store.Read64 (R, 0x2000, &Value));
  EXPECT_EQ (Value, 0x1122334455667788ULL);
  Store.Reset (emu::ResetKind::Cold);
  ASSERT_TRUE (Store.Read64 (R, 0x2000, &Value));
  EXPECT_NE (Value, 0x1122334455667788ULL);
  // Outside DRAM: refused and recorded.
  EXPECT_FALSE (Store.Read64 (R, 0xD0000000ULL, &Value));
  // The address 0xD0000000 is 3328 MB, between TOLUD at 3066 and 4 GB. One record in total also
  // shows that the accesses before it left none.
  EXPECT_EQ (Store.Faults ().size (), 1u);
}

TEST_F (TranslatorRig, AddressMatchListAgainstTheComputedMap)
{
  const Organisation  O = { "DDR4 x8", DRAM_TYPE_DDR4, { { 4096, 0 }, { 4096, 0 } }, { { 1, 0 }, { 1, 0 } }, { { 8, 0 }, { 8, 0 } }, false, 0 };
  Program (O);
  // Fixes the map that the addresses below rely on: 0xD0000000, 3328 MB, is in the gap and
  // 0x200000000, 8192 MB, is usable.
  ASSERT_EQ (+Data->Outputs.MemoryMap.Tolud, 3066u);
  auto  Put = [&] (const std::vector<uint64_t> &List) {
    for (unsigned i = 0; i < List.size (); i++) {
      std::memcpy (&Data->Inputs.Config.AddressMatchList[8 * i], &List[i], 8);
    }
    Data->Inputs.Config.AddressMatchCount = (UINT8)List.size ();
    PrepareAddressMatchList (Data);
  };
  // Two equal addresses keep three; an address in the hole below 4 GB is dropped.
  Put ({ 0x1000, 0x1000, 0x10000000, 0x200000000ULL });
  EXPECT_EQ (+Data->Outputs.OptionByte, 3);
  Put ({ 0x1000, 0x10000000, 0xD0000000ULL, 0x200000000ULL });
  ASSERT_EQ (+Data->Outputs.OptionByte, 3);
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_NE (+Data->Outputs.Values[i], 0xD0000000ULL);
  }
  // Count 6 draws two addresses, both lines the controller places in DRAM.
  Data->Inputs.Config.AddressMatchCount = 6;
  PrepareAddressMatchList (Data);
  ASSERT_EQ (+Data->Outputs.OptionByte, 2);
  const emu::DecoderRegisters  R = Registers ();
  for (unsigned i = 0; i < 2; i++) {
    UINT64  A = Data->Outputs.Values[i];
    // The random addresses are checked with the controller model's decoder and not with the code's
    // own map check, so an error shared by the drawing and the filter would show.
    EXPECT_TRUE (emu::DecodeDramAddress (R, A).has_value ()) << std::hex << A;
  }
}

TEST_F (RegisterRig, AlternativeCompensationTargetsFollowTheTerminationsAndDrive)
{
  // DDR4-2133 (UI 468 ps), VDD 1200 mV, VccIO 950 mV; resistors 200, 120,
  // 100 ohms and targets 60, 40, 20, 1, 60; one single-rank DIMM a channel
  // whose stored MR1 selects the 34-ohm output drive; the read-termination
  // compensation code 30.  On the low-power CPU the read-termination target
  // is 15, so the read termination is T = 200 x (48 - 15) / (48 + 15) = 104
  // ohms (code 30, no lane offset, so the code terms cancel); R = 34 and
  // D = 5 x 20 = 100:
  //   I = ((1200 x 29800 / (468 x 192)) x 1000 + 1200 x 64000 / (2 x 138)) >> 5
  //     = (397000 + 278260) >> 5 = 21101,
  //   a = (950 - 600) x 1000 / 100 = 3500, b = 600 x 1000 / 200 = 3000,
  //   bits 8-11 = 2 x (I / b) = 14, bits 12-16 = 2 x (I / a) = 12.
  // Without the mode the value stays as the start left it (bit 0 for DDR4).
  struct Case { UINT8 Alt; UINT32 Family; uint32_t Target, Expected; } Cases[] = {
    { 1, 0x806E0, 15, 0x860000u | BIT1 | (14u << 8) | (12u << 12) },
    { 0, 0x906E0, 12, 0x860000u | BIT0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Alt);
    SetUp ();
    // Skipping the frequency switch keeps the given rate and period, on which the arithmetic above
    // depends.
    Calls.Platform.CheckpointHook = SkipFrequencySwitch;
    const UINT16  Comp[8] = { 200, 120, 100, 60, 40, 20, 1, 60 };
    std::memcpy (Data->Inputs.Compensation, Comp, sizeof (Comp));
    Data->Inputs.CpuFamily   = C.Family;
    Data->Inputs.AltCompMode = C.Alt;
    Channel (0, 4096, 0);
    Channel (1, 4096, 0);
    for (UINT8 c = 0; c < 2; c++) {
      SetModeRegisterSlot (Data, c, 0, 1, 0x0001);       // DLL on, output drive 34 ohms
    }
    Clock (DRAM_TYPE_DDR4, 2133, 937500);
    Data->Outputs.Vdd[0]    = 1200;
    Data->Inputs.VccIoMv    = 950;
    Data->Outputs.LaneCount = 8;
    // Preset before the start, which reads the code to work out the effective termination.
    Mc.Set32 (0x3A04, 30);                                // the read-termination code
    ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);
    // The formula starts from this target, so it is checked first; if it were wrong the comparison
    // below would say little about the mode itself.
    ASSERT_EQ ((Mc.Get32 (0x3A14) >> 15) & 0x1F, C.Target);
    EXPECT_EQ (Mc.Get32 (0x3A28), C.Expected);
    // The status record keeps a copy of the register, which has to equal what was written in both
    // modes.
    EXPECT_EQ (MRC_STATUS (Data)->Reg3A28, C.Expected);
  }
}

TEST_F (RegisterRig, Lpddr3ClockAndChipSelectEnablesFromTheBoardsMaps)
{
  struct Case { const char *What; uint8_t Ranks, Map; uint8_t Clock0, Clock1; UINT32 Flags; uint32_t Clocks, ChipSelects; } Cases[] = {
    { "one rank, map 0110",              1, 0x6, 1, 0, 0,                              0x1, 0x9 },
    { "the second chip select forced",   1, 0x6, 1, 0, MEMORY_FLAG_SECOND_CHIP_SELECT, 0x1, 0xB },
    { "two ranks, every line rank 0",    3, 0x0, 1, 1, 0,                              0x3, 0xF },
    { "two ranks, map 1010",             3, 0xA, 0, 1, 0,                              0x2, 0xF },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Channel (0, 4096, 0);
    Channel (1, 0, 0);
    // Set after the Channel call, which gives a DIMM its first rank alone, while two of the rows
    // need both.
    Data->Outputs.Controller.Channel[0].RankMask = C.Ranks;
    Data->Outputs.Controller.Channel[1].Status   = CHANNEL_STATUS_DISABLED;
    Data->Outputs.Controller.Channel[1].RankMask = 0;
    Clock (DRAM_TYPE_LPDDR3, 1867, 1071428);
    Data->Outputs.Vdd[0]    = 1200;
    Data->Inputs.VccIoMv    = 950;
    Data->Outputs.LaneCount = 8;
    Data->Inputs.Config.Lpddr3ControlMap = C.Map;
    Data->Inputs.Config.Flags = C.Flags;
    Data->Inputs.Lpddr3ClockEnable[0] = C.Clock0;
    Data->Inputs.Lpddr3ClockEnable[1] = C.Clock1;
    ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);
    EXPECT_EQ (Mc.Get32 (0x1800), C.Clocks);
    EXPECT_EQ (Mc.Get32 (0x1220), C.ChipSelects);
    EXPECT_EQ (Mc.Get32 (0x1C20), (uint32_t)C.Ranks);        // CKE follows the ranks
    EXPECT_EQ (+Data->Outputs.Controller.Channel[0].Lpddr3ChipSelectMap, C.ChipSelects);
  }
}

TEST_F (RegisterRig, EarlySteppingsToggleTheDdrIoBeforeTraining)
{
  // The same start on a 0x406E0 stepping 0 and a later processor: only the
  // early one toggles broadcast register 0x80 (set 0x80, clear, set 0x40, clear) 254 times.
  struct Case { UINT32 Signature; UINT8 Stepping; bool Toggles; } Cases[] = {
    { 0x406E0, 0, true }, { 0x406E0, 3, false }, { 0x806E0, 9, false },
  };
  // The write counts are compared with each other and not with a number, so the test does not
  // depend on how many writes the rest of the start makes.
  std::vector<unsigned>  Writes;
  for (const auto &C : Cases) {
    Channel (0, 4096, 0);
    Channel (1, 4096, 0);
    Clock (DRAM_TYPE_DDR4, 2133, 937500);
    Data->Outputs.Vdd[0]        = 1200;
    Data->Inputs.VccIoMv        = 950;
    Data->Outputs.LaneCount     = 8;
    Data->Inputs.CpuFamily      = C.Signature;
    Data->Inputs.CpuStepping    = C.Stepping;
    Mc.ClearCounts ();
    ASSERT_EQ (InitDdrIo (Data), (UINT32)MRC_SUCCESS);
    Writes.push_back (Mc.Writes ());
  }
  // Four writes a round and 254 rounds make 1016 more than the same start on the later stepping.
  EXPECT_GE (Writes[0], Writes[1] + 254 * 4);
  EXPECT_EQ (Writes[1], Writes[2]);
}

TEST_F (RegisterRig, EarlyModulesInTwoDimmChannelsTakeTheVendorWorkaround)
{
  struct Case { const char *What; uint16_t Maker, Date; uint8_t Dimms, Mode; bool Applies; } Cases[] = {
    { "early module, mode 0",  0xAD80, 0x1544, 2, 0, true  },
    { "early module, mode 1",  0xAD80, 0x1544, 2, 1, true  },
    { "made in time",          0xAD80, 0x1545, 2, 0, false },
    { "another maker",         0x2C80, 0x1001, 2, 0, false },
    { "one DIMM a channel",    0xAD80, 0x1544, 1, 0, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    Channel (0, 4096, C.Dimms == 2 ? 4096 : 0);
    Channel (1, 0, 0);
    Data->Outputs.ChannelMask = 1;
    for (auto &D : Data->Inputs.Channel[0].Dimm) {
      std::memset (D.Spd, 0, sizeof (D.Spd));
    }
    uint8_t  *Spd = Data->Inputs.Channel[0].Dimm[1].Spd;
    // Byte 320 takes the low half of the maker code and byte 321 the high half, while the date has
    // its high half first, in byte 323. The date is compared as one number: 0x1544 still counts as
    // early and 0x1545 no longer does.
    Spd[320] = (uint8_t)C.Maker; Spd[321] = (uint8_t)(C.Maker >> 8);
    Spd[323] = (uint8_t)(C.Date >> 8); Spd[324] = (uint8_t)C.Date;
    if (C.Dimms == 1) {
      // The module in slot 0 gets the early identity too, so the row is refused for having one
      // DIMM and not for lack of an early module.
      std::memcpy (Data->Inputs.Channel[0].Dimm[0].Spd, Spd, 400);
    }
    Data->Inputs.Config.VendorWorkaroundMode = C.Mode;
    Data->Inputs.Config.OptionDD = 0;
    // The workaround changes the policy itself, so flags and options are set again for each case.
    Data->Inputs.Config.Flags    = BIT15 | BIT20;
    Data->Inputs.Config.Flags2   = BIT5;
    Mc.Set32 (0x402C, 0x10);
    Mc.Set32 (0x4C2C, 0);
    Mc.Set32 (0x4210, 0xFFFFFFFF);
    Mc.Set32 (0x43FC, 0);
    ASSERT_EQ (ApplyDimmVendorWorkaround (Data), (UINT32)MRC_SUCCESS);
    if (!C.Applies) {
      EXPECT_EQ (Mc.Get32 (0x4210), 0xFFFFFFFFu);
      EXPECT_EQ (+Data->Inputs.Config.Flags2, (UINT32)BIT5);
      continue;
    }
    EXPECT_EQ (Mc.Get32 (0x4C2C), 0x11u);
    // Bits 8 to 24 are cleared and the others kept, as the ones written beforehand show.
    EXPECT_EQ (Mc.Get32 (0x4210), 0xFE0000FFu);
    EXPECT_EQ (Data->Inputs.Config.Flags2 & BIT5, 0u);
    EXPECT_EQ (Mc.Get32 (0x43FC), C.Mode == 1 ? (uint32_t)BIT8 : 0u);
    EXPECT_EQ (+Data->Inputs.Config.OptionDD, C.Mode == 0 ? 2 : 0);
    EXPECT_EQ (Data->Inputs.Config.Flags & (BIT15 | BIT16 | BIT20), C.Mode == 0 ? (UINT32)BIT16 : (UINT32)(BIT15 | BIT20));
  }
}

// ---------------------------------------------------------------------------
// Permanent memory and its HOBs, on a PEI core.
// ---------------------------------------------------------------------------

class InstallRig : public RegisterRig {
protected:
  void SetUp () override
  {
    RegisterRig::SetUp ();
    // 16 GB over two channels with a 2 GB hole: TOUUD 18 GB.
    Channel (0, 8192, 0);
    Channel (1, 8192, 0);
    Data->Inputs.MmioSizeMb   = 2048;
    Data->Inputs.TsegSizeMb   = 8;
    Data->Inputs.Config.Flags = MEMORY_FLAG_REMAP;
    ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
    // With 2048 MB for MMIO, TOLUD is 2048 and the hidden 2048 MB move above TOM: 16384 + 2048 =
    // 18432. The descriptor test counts on this top of 18 GB.
    ASSERT_EQ (+Data->Outputs.MemoryMap.Touud, 18432u);
    std::memset (&SaMisc, 0, sizeof (SaMisc));
    Fresh ();
  }

  /// A new PEI core (one may exist at a time): a new HOB list, and a
  /// policy whose memory platform block asks for PeiMemorySize of PEI memory.
  void Fresh ()
  {
    // The old core has to go first. make_unique builds the new object before the assignment
    // destroys the old one, so without this two would exist for a moment.
    Core.reset ();
    Core = std::make_unique<emu::PeiCore> ();
    SetPeiServicesTablePointer (Core->Services ());
    // Rounded up to a multiple of 4; the same length goes into the block's header and into the
    // table's size, so a walk over the blocks ends exactly at the end.
    const size_t  BlockSize = (sizeof (MEMORY_PLATFORM_BLOCK) + 3) & ~(size_t)3;
    Policy.assign (POLICY_BLOCK_TABLE_HEADER_SIZE + BlockSize, 0);
    auto  *Table = reinterpret_cast<POLICY_BLOCK_TABLE *> (Policy.data ());
    Table->Header.Length = (UINT16)Policy.size ();
    Table->BlockCount    = 1;
    auto  *Block = reinterpret_cast<MEMORY_PLATFORM_BLOCK *> (Policy.data () + POLICY_BLOCK_TABLE_HEADER_SIZE);
    Block->Header.Guid   = gMemoryPlatformBlockGuid;
    Block->Header.Length = (UINT16)BlockSize;
    Block->PeiMemorySize = PeiMemorySize;
    // A member and not a local, because the core keeps the pointer to the descriptor and does not
    // copy it. The table it names lives in Policy for the same reason.
    PolicyPpi = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid, Table };
    Core->InstallPpi (&PolicyPpi);
  }

  EFI_STATUS Install (UINT32 BootMode)
  {
    // Stays at this value if the core does not run the function, so that such a run cannot pass
    // for a success.
    EFI_STATUS  Status = EFI_NOT_STARTED;
    Core->RunHost ([&] { Status = InstallPeiMemoryAndHobs (Data, Core->Services (), BootMode, &SaMisc); });
    return Status;
  }

  std::vector<const EFI_HOB_RESOURCE_DESCRIPTOR *> Resources () const
  {
    std::vector<const EFI_HOB_RESOURCE_DESCRIPTOR *>  Out;
    for (auto *Hob : Core->Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
      Out.push_back (reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *> (Hob));
    }
    return Out;
  }

  // Gives the first descriptor that starts at the address, or null when there is none, so a caller
  // has to check before using it.
  const EFI_HOB_RESOURCE_DESCRIPTOR *ResourceAt (uint64_t Start) const
  {
    for (auto *R : Resources ()) {
      if (R->PhysicalStart == Start) {
        return R;
      }
    }
    return nullptr;
  }

  SA_MISC_EARLY_BLOCK            SaMisc;
  std::unique_ptr<emu::PeiCore>  Core;
  std::vector<uint8_t>           Policy;
  EFI_PEI_PPI_DESCRIPTOR         PolicyPpi{};
  static constexpr uint64_t      PeiMemorySize = 0x4000000;
};

TEST_F (InstallRig, MemoryAboveFourGigabytesInFourGigabyteDescriptors)
{
  for (bool Half : { false, true }) {
    SCOPED_TRACE (Half ? "half-memory mode" : "all memory");
    Fresh ();
    // Only the flag changes; the map from SetUp stays in use. Half-memory mode therefore shows in
    // the kind of the descriptors and not in their number or bounds.
    Data->Inputs.Config.Flags = MEMORY_FLAG_REMAP | (Half ? MEMORY_FLAG_HALF_MEMORY : 0);
    ASSERT_EQ (Install (BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
    std::vector<const EFI_HOB_RESOURCE_DESCRIPTOR *>  Upper;
    for (auto *R : Resources ()) {
      if (R->PhysicalStart >= (4ULL << 30)) {
        Upper.push_back (R);
      }
    }
    ASSERT_EQ (Upper.size (), 4u);
    const uint64_t  Starts[] = { 4, 8, 12, 16 }, Lengths[] = { 4, 4, 4, 2 };
    for (unsigned i = 0; i < 4; i++) {
      EXPECT_EQ (Upper[i]->PhysicalStart, Starts[i] << 30);
      EXPECT_EQ (Upper[i]->ResourceLength, Lengths[i] << 30);
      // With TOM 16 GB only the descriptor ending at 8 GB stays system memory in half-memory mode.
      bool  System = !Half || i == 0;
      EXPECT_EQ (Upper[i]->ResourceType, System ? (UINT32)EFI_RESOURCE_SYSTEM_MEMORY : (UINT32)EFI_RESOURCE_MEMORY_RESERVED) << i;
      // 0x3C03 is present and initialised with four cacheability bits. The tested bit, 4, is
      // missing, so later phases still regard this memory as untested.
      EXPECT_EQ (Upper[i]->ResourceAttribute, System ? 0x3C03u : 0u) << i;
    }
  }
}

TEST_F (InstallRig, LegacySegmentKinds)
{
  // 0x60000 reaches from 0xA0000 to 1 MB, while 0x20000 ends at 0xC0000. The three kinds differ in
  // that length and in whether the segment is SMRAM.
  struct Case { uint8_t Segment; uint64_t Length; bool Smram; } Cases[] = {
    { 0, 0x60000, false }, { 1, 0x20000, false }, { 2, 0x20000, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE ((int)C.Segment);
    Fresh ();
    Data->Inputs.Config.LegacySegment = C.Segment;
    ASSERT_EQ (Install (BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
    const auto  *R = ResourceAt (0xA0000);
    ASSERT_NE (R, nullptr);
    EXPECT_EQ (R->ResourceType, (UINT32)EFI_RESOURCE_MEMORY_RESERVED);
    EXPECT_EQ (R->ResourceLength, C.Length);
    // The block built first (its name zeroed once the S3 slice is taken) lists the
    // segment only when the CPU sees it at 0xFEDA0000.
    auto  Old = Core->GuidHobs (EFI_GUID{});
    ASSERT_EQ (Old.size (), 1u);
    const auto  *Block = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *> (Old[0].first);
    ASSERT_EQ (Block->NumberOfSmmReservedRegions, C.Smram ? 2u : 1u);
    if (C.Smram) {
      EXPECT_EQ (Block->Descriptor[0].PhysicalStart, 0xA0000u);
      EXPECT_EQ (Block->Descriptor[0].CpuStart, 0xFEDA0000u);
      EXPECT_EQ (Block->Descriptor[0].PhysicalSize, 0x20000u);
      EXPECT_EQ (Block->Descriptor[0].RegionState, (uint64_t)EFI_MMRAM_CLOSED);
    }
    // The block later phases find: TSEG's S3 page and the rest, nothing below 1 MB.
    auto  New = Core->GuidHobs (gEfiSmmPeiSmramMemoryReserveGuid);
    ASSERT_EQ (New.size (), 1u);
    const auto  *Kept = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *> (New[0].first);
    ASSERT_EQ (Kept->NumberOfSmmReservedRegions, 2u);
    EXPECT_EQ (Kept->Descriptor[0].PhysicalSize, 0x1000u);
    EXPECT_GE (Kept->Descriptor[0].PhysicalStart, 1u << 20);
  }
}

TEST_F (InstallRig, S3ResumeInstallsThePolicysRangeUntestedAndWhole)
{
  // A memory-type need is there: a normal boot takes it from PEI memory, S3 does not.
  const EFI_MEMORY_TYPE_INFORMATION  Types[] = { { 4, 0x100 }, { EfiMaxMemoryType, 0 } };
  Core->RunHost ([&] { BuildGuidDataHob (&gEfiMemoryTypeInformationGuid, (VOID *)Types, sizeof (Types)); });
  SaMisc.S3PeiMemoryBase = 0x10000000;
  SaMisc.S3PeiMemorySize = 0x4000000;
  ASSERT_EQ (Install (BOOT_ON_S3_RESUME), EFI_SUCCESS);
  ASSERT_EQ (Core->InstalledMemory ().size (), 1u);
  EXPECT_EQ (Core->InstalledMemory ()[0], std::make_pair ((uint64_t)0x10000000, (uint64_t)0x4000000));
  // The number is kept because the descriptors themselves belong to a core that Fresh destroys
  // below.
  const size_t  S3Resources = Resources ().size ();
  for (auto *R : Resources ()) {
    EXPECT_EQ (R->ResourceAttribute & 4, 0u) << std::hex << R->PhysicalStart;     // not tested
  }

  // The same map on a normal boot: one more descriptor, for PEI memory.
  Fresh ();
  ASSERT_EQ (Install (BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
  EXPECT_EQ (Resources ().size (), S3Resources + 1);
}

TEST_F (InstallRig, AProtectedTrustedExecutionRangeReservesItsPage)
{
  for (uint32_t Status : { 3u << 16, 7u << 16 }) {
    SCOPED_TRACE (Status);
    Fresh ();
    // Set before the map is computed, since the result expected in DprTopBytes comes from there.
    Host.Registers[0xFED30800] = Status;
    ASSERT_EQ (ComputeMemoryMap (Data), (UINT32)MRC_SUCCESS);
    ASSERT_EQ (Install (BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
    if (Status != (7u << 16)) {
      EXPECT_EQ (+Data->Outputs.MemoryMap.DprTopBytes, 0u);
      for (auto *R : Resources ()) {
        EXPECT_NE (R->ResourceLength, 0x1000u);
      }
      continue;
    }
    // The page sits where usable low memory now ends.
    const EFI_HOB_RESOURCE_DESCRIPTOR  *R = nullptr;
    for (auto *Each : Resources ()) {
      if (Each->PhysicalStart == Data->Outputs.MemoryMap.DprTopBytes && Each->ResourceLength != 0) {
        R = Each;
      }
    }
    ASSERT_NE (R, nullptr);
    EXPECT_EQ (R->ResourceType, (UINT32)EFI_RESOURCE_MEMORY_RESERVED);
    EXPECT_EQ (R->ResourceLength, 0x1000u);
    // The tested bit, 4, is added to the 0x3C03 used for memory above 4 GB.
    EXPECT_EQ (R->ResourceAttribute, 0x3C07u);                    // cacheable, and tested as DRAM is
  }
}

TEST_F (InstallRig, NoRoomForTheSmramReserveHobInstallsNoMemory)
{
  // Find which HOB the SMRAM reserve block is on this map: the resource
  // descriptors of PEI memory and the map below 4 GB come before it.
  ASSERT_EQ (Install (BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
  unsigned  Before = 0;
  for (auto *R : Resources ()) {
    // The comparison gives 0 or 1, so the sum is the number of descriptors that start below 4 GB.
    Before += R->PhysicalStart < (4ULL << 30);
  }

  Fresh ();
  // Creations are counted from the fresh core, so the one after those descriptors is the SMRAM
  // reserve block. Memory must not have been installed by then: the error has to leave neither PEI
  // memory nor a part of the later HOBs behind.
  Core->FailNthCreateHob (Before + 1);
  EXPECT_EQ (Install (BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (Core->InstalledMemory ().empty ());
  EXPECT_TRUE (Core->GuidHobs (gEfiSmmPeiSmramMemoryReserveGuid).empty ());
  EXPECT_TRUE (Core->GuidHobs (gEfiAcpiVariableGuid).empty ());
}

}  // namespace
