/** @file
  MEMORY_PLATFORM_BLOCK through the module's entry point and the
  memory-init stand-in: the defaults and buffers after a boot, pool
  failures at each buffer, the 44 callbacks called through the block and
  judged on the machine, the SMBus host transactions and the SPD read on
  the SPD EEPROM models, and the processor mailboxes behind the callbacks.
**/
#include "PolicyTestBed.h"

#include <Devices/CpuMailboxes.h>
#include <Devices/SpdEeprom.h>
#include <Devices/SpdImageGenerator.h>
#include <Guid/MemoryPlatformBlock.h>
#include <VirtualClock.h>

#include <functional>
#include <set>

namespace PolicyTest {
namespace {

// The expected bytes are written out here and not taken from the module, so a changed default
// there shows up as a mismatch and has to be changed here as well.
const uint8_t  kCompensation[16] = { 0xC8, 0, 0x51, 0, 0xA2, 0, 0x64, 0, 0x28, 0, 0x28, 0, 0x17, 0, 0x28, 0 };
const uint8_t  kDqByteMap[24]    = { 0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                     0x33, 0xCC, 0x00, 0xCC, 0x33, 0xCC, 0x33, 0x00, 0xFF, 0x00, 0xFF, 0x00 };
const uint8_t  kDqsMap[16]       = { 0, 1, 3, 2, 4, 5, 6, 7, 1, 0, 4, 5, 2, 3, 6, 7 };

/// The default LPDDR3 image of the memory-down slots.
std::vector<uint8_t> DefaultSpdImage ()
{
  // These are the first 33 bytes of the image. Apart from the few offsets set below, the rest of
  // the 512 bytes is zero.
  const uint8_t         Head[] = { 0x24, 0x20, 0x0F, 0x0E, 0x14, 0x11, 0x95, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0B, 0x23, 0x00,
                                   0x00, 0x00, 0x00, 0x0A, 0xFF, 0x54, 0x00, 0x00, 0x00, 0x78, 0x00, 0x90, 0xA8, 0x90, 0x10,
                                   0x04, 0xE0, 0x01 };
  std::vector<uint8_t>  Image (512, 0);
  std::copy (std::begin (Head), std::end (Head), Image.begin ());
  Image[0x7C]  = 0x7F;
  Image[0x145] = 0x55;
  // The end is exclusive: 20 bytes, 0x149 to 0x15C, are filled with spaces.
  std::fill (Image.begin () + 0x149, Image.begin () + 0x15D, ' ');
  return Image;
}

/// A policy boot (policy flag 0) with the silicon stand-in and the mailboxes.
struct MemoryBed {
  // Mailboxes is a reference to a device owned by the machine inside P, so P has to be built
  // first.
  explicit MemoryBed (uint16_t SmbusBase = 0xEFA1) : Mailboxes (P.Machine.Add<emu::CpuMailboxes> (P.Host))
  {
    P.StoreSetup (u"Setup", gSetupVariableGuid, SetupWriter ());     // policy flag 0: no updater runs
    // Bit 0 of the value marks an I/O base in a PCI base register, so the default 0xEFA1 puts the
    // host at port 0xEFA0.
    P.Smbus.Function ()->Set16 (0x20, SmbusBase);
    // Installed before any run of the policy module, because memory initialisation happens within
    // that run.
    Silicon.Install (P.Core);
  }

  MEMORY_PLATFORM_BLOCK *Block () { return P.Block<MEMORY_PLATFORM_BLOCK> (P.Policy (), gMemoryPlatformBlockGuid); }

  /// Runs the policy module; Work runs inside memory initialisation.
  void Boot (std::function<void (emu::MemoryInitContext &)> Work = nullptr)
  {
    // Has to be set before RunPolicy, which calls it from inside memory initialisation. A test
    // that only looks at the result leaves it empty.
    Silicon.MemoryInitWork = std::move (Work);
    // A fatal assertion leaves only this function, so the calling test goes on to its own checks
    // after a failed boot.
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    ASSERT_EQ (Silicon.MemoryInitRuns, 1u);
  }

  // Keep this member first: members are initialised in declaration order, and the mailbox
  // reference is taken from P's machine.
  PolicyBed                  P;
  emu::CpuMailboxes          &Mailboxes;
  emu::SiliconPreMemStandIn  Silicon;
};

// Copies a raw buffer into a vector so that two buffers compare by content. At must not be null
// and must have Count readable bytes.
std::vector<uint8_t> Bytes (const uint8_t *At, size_t Count)
{
  return std::vector<uint8_t> (At, At + Count);
}

TEST (MemoryPlatform, BlockAfterABootWithoutUpdaters)
{
  MemoryBed  B;
  B.Boot ();
  auto  *Block = B.Block ();
  ASSERT_NE (Block, nullptr);
  ASSERT_TRUE (B.Silicon.BlockFound);
  EXPECT_EQ (Block->PeiMemorySize, 0x20000000u);
  EXPECT_EQ (Block->MemoryDownMode, 3);
  EXPECT_EQ (Block->Flags, 0u);
  // Stops the test here if the buffer is missing, since the next line reads through the pointer.
  ASSERT_NE (Block->Compensation, nullptr);
  EXPECT_EQ (Bytes (Block->Compensation, 16), Bytes (kCompensation, 16));
  EXPECT_EQ (Bytes (Block->DqByteMap, 24), Bytes (kDqByteMap, 24));
  EXPECT_EQ (Bytes (Block->DqsMap, 16), Bytes (kDqsMap, 16));
  const auto  Default = DefaultSpdImage ();
  const auto  Zero    = std::vector<uint8_t> (512, 0);
  // The area holds four 512-byte images, 0x800 bytes in all. The first and third carry the
  // default, the second and fourth stay zero.
  EXPECT_EQ (Bytes (Block->SpdImages, 512), Default);
  EXPECT_EQ (Bytes (Block->SpdImages + 0x200, 512), Zero);
  EXPECT_EQ (Bytes (Block->SpdImages + 0x400, 512), Default);
  EXPECT_EQ (Bytes (Block->SpdImages + 0x600, 512), Zero);

  // No SPD addresses in the policy: memory init took the memory-down images.
  EXPECT_EQ (B.Silicon.Spd[0], Default);
  EXPECT_EQ (B.Silicon.Spd[1], Zero);
  // With no transactions on the bus, the images above cannot have come from an EEPROM.
  EXPECT_TRUE (B.P.Smbus.Transactions ().empty ());
  // It wrote its nine services back into the block.
  for (unsigned Index = 0; Index < MEMORY_INIT_SERVICE_COUNT; Index++) {
    EXPECT_NE (Block->Services[Index], nullptr) << Index;
  }
}

// The four buffers are allocated one after another. A good boot first finds the number of the
// first of them, and four more boots then each fail one, which must leave that buffer and the
// later ones null.
TEST (MemoryPlatform, PoolFailureAtEachBufferStopsTheLaterOnes)
{
  // Which pool allocation the SPD area is: count the pool HOBs of a good boot.
  unsigned  SpdAllocation = 0;
  {
    MemoryBed  B;
    B.Boot ();
    unsigned  Index = 0;
    // Each pool allocation leaves one HOB, in order, so counting the HOBs numbers the allocations.
    // The count starts at one, as FailNthAllocatePool does.
    for (auto *Hob : B.P.Core.Hobs (EFI_HOB_TYPE_MEMORY_POOL)) {
      Index++;
      // Pool memory starts right behind its HOB header, which ties the block's pointer to one HOB.
      if ((uint8_t *)Hob + sizeof (EFI_HOB_MEMORY_POOL) == B.Block ()->SpdImages) {
        SpdAllocation = Index;
      }
    }
    // Zero is never a valid number here, so it means the buffer was not found, and the loop below
    // would fail the wrong allocations.
    ASSERT_NE (SpdAllocation, 0u);
  }

  for (unsigned Failing = 0; Failing < 4; Failing++) {
    SCOPED_TRACE (Failing);
    MemoryBed  B;
    // Relies on the four allocations following each other directly. Another allocation placed
    // between them would shift which buffer fails.
    B.P.Core.FailNthAllocatePool (SpdAllocation + Failing);
    B.Boot ();
    auto  *Block = B.Block ();
    ASSERT_NE (Block, nullptr);
    // Listed in the order of allocation; the index comparison below depends on it.
    uint8_t  *Buffers[] = { Block->SpdImages, Block->DqByteMap, Block->DqsMap, Block->Compensation };
    for (unsigned Index = 0; Index < 4; Index++) {
      // With Failing = 2, for example, the SPD images and the DQ byte map exist, while the DQS map
      // and the compensation buffer are null.
      EXPECT_EQ (Buffers[Index] != nullptr, Index < Failing) << Index;
    }
    // These stay zero even when only the last buffer fails, so they are set only once all four
    // buffers exist.
    EXPECT_EQ (Block->PeiMemorySize, 0u);
    EXPECT_EQ (Block->MemoryDownMode, 0);
    EXPECT_NE (Block->Callbacks.ReadSpd, nullptr);       // the callbacks do not depend on the buffers
    // A buffer obtained before the failure must already hold its defaults. From Failing = 2 on the
    // DQ byte map exists and can be compared.
    if (Failing > 1) {
      EXPECT_EQ (Bytes (Block->DqByteMap, 24), Bytes (kDqByteMap, 24));
    }
    if (Failing > 0) {
      EXPECT_EQ (Bytes (Block->SpdImages + 0x400, 512), DefaultSpdImage ());
    }
  }
}

/// A scratch I/O and MMIO register file that logs each access's width.
struct Scratch {
  // The machine gets the addresses of the two members, so this object must outlive all accesses to
  // the mapped ranges.
  explicit Scratch (emu::Machine &M) : Io (16), Mmio (16)
  {
    M.MapIo (0x6000, 16, &Io, "scratch-io");
    M.MapMmio (0xFEB00000, 16, &Mmio, "scratch-mmio");
  }
  emu::RegisterBlock  Io, Mmio;
};

// Reduces the log of one target to write flag and width, in order of access. An access split into
// two narrower ones then shows even if the data comes out right.
std::vector<std::pair<bool, unsigned>> Widths (const emu::Machine &M, const std::string &Name)
{
  std::vector<std::pair<bool, unsigned>>  Out;
  for (const auto &A : M.LogOf (Name)) {
    Out.emplace_back (A.IsWrite, A.Width);
  }
  return Out;
}

// Each case calls callbacks from inside memory initialisation and checks the effect on the machine
// models. The cases share one machine and run in table order, and some expect a full history, so a
// new case that uses the same device can upset another.
TEST (MemoryPlatform, CallbacksActOnTheMachine)
{
  MemoryBed  B;
  Scratch    S (B.P.Machine);
  auto       &M = B.P.Machine;
  // Seeded with a pattern so that the reset case can tell a single changed bit from an overwritten
  // register.
  B.P.Pmc.Pwrm ().Set32 (0x3C, 0x12345678);
  M.SetCmosByte (0x90, 0x5C);
  M.SetCmosByte (0x21, 0x3D);
  M.MaxPollReads = 2000000;

  using Check = std::function<void (emu::MemoryInitContext &)>;
  const std::pair<const char *, Check>  Cases[] = {
    { "port widths", [&] (emu::MemoryInitContext &C) {
        // Cleared so that the width list below contains this case's accesses only.
        M.ClearLog ();
        // The write callbacks return the value written. The three addresses do not overlap, so
        // each value can be read back afterwards.
        EXPECT_EQ (C.Calls.IoWrite8 (0x6000, 0x11), 0x11);
        EXPECT_EQ (C.Calls.IoWrite16 (0x6002, 0x2233), 0x2233);
        EXPECT_EQ (C.Calls.IoWrite32 (0x6004, 0x44556677), 0x44556677u);
        EXPECT_EQ (C.Calls.IoRead8 (0x6000), 0x11);
        EXPECT_EQ (C.Calls.IoRead16 (0x6002), 0x2233);
        EXPECT_EQ (C.Calls.IoRead32 (0x6004), 0x44556677u);
        EXPECT_EQ (Widths (M, "scratch-io"), (std::vector<std::pair<bool, unsigned>>{
                     { true, 1 }, { true, 2 }, { true, 4 }, { false, 1 }, { false, 2 }, { false, 4 } }));
      } },
    { "MMIO widths", [&] (emu::MemoryInitContext &C) {
        M.ClearLog ();
        C.Calls.MmioWrite8 (0xFEB00000, 0x81);
        C.Calls.MmioWrite16 (0xFEB00002, 0x8283);
        C.Calls.MmioWrite32 (0xFEB00004, 0x84858687);
        C.Calls.MmioWrite64 (0xFEB00008, 0x88898A8B8C8D8E8FULL);
        EXPECT_EQ (C.Calls.MmioRead8 (0xFEB00000), 0x81);
        EXPECT_EQ (C.Calls.MmioRead16 (0xFEB00002), 0x8283);
        EXPECT_EQ (C.Calls.MmioRead32 (0xFEB00004), 0x84858687u);
        EXPECT_EQ (C.Calls.MmioRead64 (0xFEB00008), 0x88898A8B8C8D8E8FULL);
        EXPECT_EQ (Widths (M, "scratch-mmio"), (std::vector<std::pair<bool, unsigned>>{
                     { true, 1 }, { true, 2 }, { true, 4 }, { true, 8 }, { false, 1 }, { false, 2 }, { false, 4 }, { false, 8 } }));
      } },
    { "configuration addresses", [&] (emu::MemoryInitContext &C) {
        // Device 0x3F wraps to 0x1F, function 0x0C to 4 and register 0x120 to 0x20. With the
        // enable bit this gives 0x80000000 + 0xF800 + 0x400 + 0x20 = 0x8000FC20.
        uint32_t  Cf8 = C.Calls.GetPciCf8Address (0, 0x3F, 0x0C, 0x120);   // device and function wrap, register keeps 8 bits
        EXPECT_EQ (Cf8, 0x8000FC20u);
        C.Calls.IoWrite32 (0xCF8, Cf8);
        // The mask drops the low five bits, among them the I/O marker, so 0xEFA1 compares as
        // 0xEFA0.
        EXPECT_EQ (C.Calls.IoRead16 (0xCFC) & 0xFFE0, 0xEFA0);            // the SMBus host's base register
        // Bus 0x100 wraps to 0 and register 0x120 to 0x20: 31 << 15 is 0xF8000 and 4 << 12 is
        // 0x4000, together 0xFC020. Added to the window base, it reaches the same register as the
        // port access above.
        uint32_t  Offset = C.Calls.GetPciExpressOffset (0x100, 31, 4, 0x120);
        EXPECT_EQ (Offset, 0x000FC020u);
        EXPECT_EQ (C.Calls.MmioRead16 (0xE0000000 + Offset) & 0xFFE0, 0xEFA0);
        // Nothing wraps here: 0x200000 for the bus, 0x18000 for the device, 0x4000 for the
        // function and 5 for the register.
        EXPECT_EQ (C.Calls.GetPciExpressOffset (2, 3, 4, 5), 0x0021C005u);
      } },
    { "64-bit arithmetic", [&] (emu::MemoryInitContext &C) {
        // The operands are chosen so that each result depends on the upper 32 bits; 32-bit
        // arithmetic would give a different answer.
        EXPECT_EQ (C.Calls.LeftShift64 (0x5, 40), 0x50000000000ULL);
        EXPECT_EQ (C.Calls.RightShift64 (0x8000000000000000ULL, 63), 1u);
        EXPECT_EQ (C.Calls.Multiply64 (0x100000001ULL, 0x10), 0x1000000010ULL);
        UINT64  Remainder = 0;
        EXPECT_EQ (C.Calls.Divide64 (1000000000007ULL, 1000, &Remainder), 1000000000u);
        EXPECT_EQ (Remainder, 7u);
        // The divisor itself needs more than 32 bits, and a caller that does not want the
        // remainder may pass null.
        EXPECT_EQ (C.Calls.Divide64 (0x300000000ULL, 0x100000000ULL, nullptr), 3u);
      } },
    { "copies and fills", [&] (emu::MemoryInitContext &C) {
        uint8_t  Buffer[16];
        std::memset (Buffer, 0xEE, sizeof (Buffer));
        // A count of zero must write nothing and still return the buffer.
        EXPECT_EQ (C.Calls.SetMemory16 (Buffer, 0, 0x1234), Buffer);
        EXPECT_EQ (C.Calls.SetMemory32 (Buffer, 0, 0x12345678), Buffer);
        C.Calls.SetMemory8 (Buffer, 0, 0x00);
        EXPECT_EQ (Bytes (Buffer, 16), std::vector<uint8_t> (16, 0xEE));
        // Counts are in elements, not bytes: two words fill bytes 0 to 3, two dwords bytes 4 to 11
        // and three bytes 12 to 14. The copy then puts the first byte, 0xB2, into the last one.
        EXPECT_EQ (C.Calls.SetMemory16 (Buffer, 2, 0xA1B2), Buffer);
        EXPECT_EQ (C.Calls.SetMemory32 (Buffer + 4, 2, 0xC1D2E3F4), Buffer + 4);
        C.Calls.SetMemory8 (Buffer + 12, 3, 0x77);
        C.Calls.CopyMemory (Buffer + 15, Buffer, 1);
        EXPECT_EQ (Bytes (Buffer, 16), (std::vector<uint8_t>{ 0xB2, 0xA1, 0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1,
                                                              0xF4, 0xE3, 0xD2, 0xC1, 0x77, 0x77, 0x77, 0xB2 }));
      } },
    { "RTC in BCD", [&] (emu::MemoryInitContext &C) {
        M.SetRtcTime (2019, 11, 28, 23, 45, 30);
        UINT8   Second, Minute, Hour, Day, Month;
        UINT16  Year;
        C.Calls.GetRtcTime (&Second, &Minute, &Hour, &Day, &Month, &Year);
        EXPECT_EQ (Year, 2019);
        EXPECT_EQ (Month, 11);
        EXPECT_EQ (Day, 28);
        EXPECT_EQ (Hour, 23);
        EXPECT_EQ (Minute, 45);
        // Allows for the clock ticking once, so 30 and 31 pass. The subtraction is unsigned, so 29
        // wraps to a huge number and fails.
        EXPECT_LE (Second - 30u, 1u);
      } },
    { "RTC whose update never ends is set up again", [&] (emu::MemoryInitContext &C) {
        M.RtcUpdateStuck = true;
        M.SetCmosByte (0x0A, 0x70);             // divider chain held
        M.SetRtcTime (2021, 2, 3, 4, 5, 6);
        UINT8   Second, Minute, Hour, Day, Month;
        UINT16  Year;
        C.Calls.GetRtcTime (&Second, &Minute, &Hour, &Day, &Month, &Year);
        // The callback must end the stuck update itself and leave the clock in its normal setup,
        // with the date set before still readable.
        EXPECT_FALSE (M.RtcUpdateStuck);
        EXPECT_EQ (M.CmosByte (0x0A), 0x26);
        EXPECT_EQ (M.CmosByte (0x0B), 0x02);
        EXPECT_EQ (Year, 2021);
        EXPECT_EQ (Month, 2);
        EXPECT_EQ (Day, 3);
      } },
    { "milliseconds from the reference clock", [&] (emu::MemoryInitContext &C) {
        // Without a reference clock there is nothing to scale the counter by, and the callback
        // must answer 0 instead of dividing by zero.
        C.SetReferenceClockHz (0);
        EXPECT_EQ (C.Calls.GetTimeMs (C.Data.data ()), 0u);
        C.SetReferenceClockHz (100000000);     // x ratio 25 = the 2.5 GHz counter
        // 7000 ms in nanoseconds is 7,000,000,000, which does not fit in 32 bits; the ULL suffix
        // keeps the product in 64 bits.
        fw::VirtualClock::Instance ().Advance (7000ULL * 1000 * 1000);
        uint64_t  Ms  = C.Calls.GetTimeMs (C.Data.data ());
        uint64_t  Now = fw::VirtualClock::Instance ().NowNs () / 1000000;
        // Unsigned again: the result may lag the virtual clock by up to one millisecond, and a
        // result ahead of it wraps and fails.
        EXPECT_LE (Now - Ms, 1u);
        EXPECT_GE (Ms, 7000u);
      } },
    { "CMOS through the alias ports", [&] (emu::MemoryInitContext &C) {
        M.ClearLog ();
        EXPECT_EQ (C.Calls.CmosRead (0x90), 0x5C);
        EXPECT_EQ (C.Calls.CmosRead (0x21), 0x3D);
        std::vector<std::pair<uint64_t, uint64_t>>  Ports;
        for (const auto &A : M.Log ()) {
          if (A.Kind == emu::Space::Io) {
            // Reads are recorded as 0x100, a value no byte write can have, so reads and writes
            // cannot be confused in the list.
            Ports.emplace_back (A.Address, A.IsWrite ? A.Value : 0x100);
          }
        }
        // Index 0x90 lies in the upper bank, so it goes to ports 0x76 and 0x77 as 0x90 - 0x80 =
        // 0x10. Index 0x21 goes unchanged to 0x74 and 0x75.
        EXPECT_EQ (Ports, (std::vector<std::pair<uint64_t, uint64_t>>{ { 0x76, 0x10 }, { 0x77, 0x100 }, { 0x74, 0x21 }, { 0x75, 0x100 } }));
      } },
    { "MSRs", [&] (emu::MemoryInitContext &C) {
        EXPECT_EQ (C.Calls.MsrRead (0xCE), M.PeekMsr (0, 0xCE));
        // The low half is passed before the high half; swapped arguments would show in the 64-bit
        // value below.
        C.Calls.MsrWrite (0x2E6, 0x89ABCDEF, 0x01234567);
        EXPECT_EQ (M.PeekMsr (0, 0x2E6), 0x0123456789ABCDEFULL);
      } },
    { "I/O delay on port 0x99", [&] (emu::MemoryInitContext &C) {
        M.ClearLog ();
        C.Calls.IoDelay ();
        ASSERT_EQ (M.Log ().size (), 1u);
        EXPECT_EQ (M.Log ()[0].Address, 0x99u);
        EXPECT_FALSE (M.Log ()[0].IsWrite);
      } },
    { "DRAM reset level", [&] (emu::MemoryInitContext &C) {
        C.Calls.SetDramReset (0xE0000000, 1);
        C.Calls.SetDramReset (0xE0000000, 0);
        C.Calls.SetDramReset (0xE0000000, 1);
        EXPECT_EQ (B.P.Pmc.DramResetLevels (), (std::vector<unsigned>{ 1, 0, 1 }));
        // Only bit 26 differs from the seeded 0x12345678, so the callback changes that bit and
        // keeps the others.
        EXPECT_EQ (B.P.Pmc.Pwrm ().Get32 (0x3C), 0x16345678u);
        // A hidden PMC gives no PWRM base: nothing is written (not at address 0x3C either).
        B.P.Pmc.Pmc ()->SetHidden (true);
        // Cleared after hiding the device, so that only the callback's own accesses are judged.
        M.ClearLog ();
        C.Calls.SetDramReset (0xE0000000, 0);
        B.P.Pmc.Pmc ()->SetHidden (false);
        for (const auto &A : M.Log ()) {
          EXPECT_FALSE (A.IsWrite) << std::hex << A.Address;
        }
        EXPECT_EQ (B.P.Pmc.DramResetLevels ().size (), 3u);
      } },
    { "random numbers", [&] (emu::MemoryInitContext &C) {
        UINT32  Value = 0;
        // Nine failures still leave a tenth try that succeeds, while ten use up all the tries. The
        // counter at zero shows that the second call made no fewer than ten.
        M.RdRandFailures = 9;
        EXPECT_TRUE (C.Calls.GetRandom32 (&Value));
        M.RdRandFailures = 10;
        EXPECT_FALSE (C.Calls.GetRandom32 (&Value));
        EXPECT_EQ (M.RdRandFailures, 0u);
      } },
    { "second and third argument", [&] (emu::MemoryInitContext &C) {
        EXPECT_EQ (C.Calls.ReturnSecond (1350, 1200), 1200u);
        EXPECT_EQ (C.Calls.ReturnThird (0, 1350, 1500), 1500u);
      } },
    { "checkpoints", [&] (emu::MemoryInitContext &C) {
        C.Calls.ReportCheckpoint (C.Data.data (), 0xDD2C);
        EXPECT_EQ (C.LastCheckpoint (), 0xDD2C);
        ASSERT_FALSE (M.PostCodes ().empty ());
        // One call has to reach three places: the field read back through the context, a single
        // 16-bit POST code and the low half of the MCHBAR register.
        EXPECT_EQ (M.PostCodes ().back ().Value, 0xDD2Cu);
        EXPECT_EQ (M.PostCodes ().back ().Width, 2u);
        EXPECT_EQ (B.P.Host.MchBar ().Get32 (0x5428) & 0xFFFF, 0xDD2Cu);
      } },
    { "late service only at step 0x47", [&] (emu::MemoryInitContext &C) {
        EXPECT_EQ (C.Calls.CheckpointHook (C.Data.data (), 0x46, 0), 0u);
        // The low byte of 0x147 is also 0x47, so this catches a comparison of only eight bits.
        // Since the return value is 0 in all three calls, the recorded hook calls are what tells
        // them apart.
        EXPECT_EQ (C.Calls.CheckpointHook (C.Data.data (), 0x147, 0), 0u);
        EXPECT_TRUE (B.Silicon.LateHookCalls.empty ());
        EXPECT_EQ (C.Calls.CheckpointHook (C.Data.data (), 0x47, 0), 0u);
        EXPECT_EQ (B.Silicon.LateHookCalls, (std::vector<void *>{ C.Data.data () }));
      } },
    { "debug print says nothing", [&] (emu::MemoryInitContext &C) {
        std::string  Before = M.DebugOutput ();
        C.Calls.DebugPrint ("memory init %d\n");
        EXPECT_EQ (M.DebugOutput (), Before);
      } },
    { "processor mailboxes", [&] (emu::MemoryInitContext &C) {
        // Completion starts at a nonzero value, so the zero expected after the write has to come
        // from a callback.
        UINT32  Clock = 0, Completion = 0xFF;
        EXPECT_EQ (C.Calls.CpuMailboxRead (2, 5, &Clock, &Completion), EFI_SUCCESS);
        EXPECT_EQ (Clock, 100000u);
        EXPECT_EQ (C.Calls.CpuMailboxWrite (1, 0x8000000A, 1, &Completion), EFI_SUCCESS);
        EXPECT_EQ (Completion, 0u);
        // Counts all commands since the bed was built, so the two calls here must be the first and
        // only ones.
        ASSERT_EQ (B.Mailboxes.Commands ().size (), 2u);
        EXPECT_EQ (B.Mailboxes.Commands ()[1].Kind, 1u);
        EXPECT_EQ (B.Mailboxes.Commands ()[1].Data, 1u);
      } },
  };

  unsigned  Ran = 0;
  // The context exists only while memory initialisation runs, so the cases are called from inside
  // the boot.
  B.Boot ([&] (emu::MemoryInitContext &C) {
    // The table memory init copied is the block's.
    EXPECT_EQ (0, std::memcmp (&C.Calls, &C.Block->Callbacks, sizeof (C.Calls)));
    for (const auto &[Name, Run] : Cases) {
      SCOPED_TRACE (Name);
      // A fatal assertion in a case returns from that case's lambda only, so the remaining cases
      // still run and are counted.
      Run (C);
      Ran++;
    }
  });
  // Guards against a silent pass: had memory initialisation never called the work function, no
  // case would have run and none could have failed.
  EXPECT_EQ (Ran, std::size (Cases));
}

}  // namespace
}  // namespace PolicyTest
