/** @file
  FLASH_ACCESS_PPI through the installed PPI on the SPI controller and
  flash model: flash contents and the cycles the controller ran.
**/
#include "PreMemTestBed.h"

#include <VirtualClock.h>

#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

// Calls on the PPI take offsets within a region, while the flash model and its cycles use
// addresses in the whole flash; adding this base turns one into the other.
constexpr uint32_t kBiosBase = 0x800000;   // BIOS region of the default layout

// Runs the module entry, takes the PPI it installed and then clears what the entry left behind, so
// each test judges only its own calls.
class FlashOnMachine : public ::testing::Test {
protected:
  // B is built here, before a derived fixture's own members exist, so a different flash setup has
  // to arrive as an argument.
  explicit FlashOnMachine (BedOptions Options = BedOptions ()) : B (Options) {}

  void SetUp () override
  {
    ASSERT_FALSE (B.RunEntry ().Escaped);
    Flash = B.Ppi<FLASH_ACCESS_PPI> (gFlashAccessPpiGuid);
    ASSERT_NE (Flash, nullptr);
    // A known nonzero value, which the tests compare after their calls to see that SMI enable was
    // put back.
    B.Acpi.SetSmiEnable (0x2003);
    B.Spi.ClearCycles ();
  }

  // Byte counts of the cycles of one type, in the order they ran. The tests use type 0 for reads,
  // 3 for 4 KB erases and 4 for 64 KB erases.
  std::vector<uint32_t> CycleCounts (unsigned Type) const
  {
    std::vector<uint32_t>  Out;
    for (const auto &C : B.Spi.Cycles ()) {
      if (C.Type == Type) {
        Out.push_back (C.Count);
      }
    }
    return Out;
  }

  PreMemBed         B;
  FLASH_ACCESS_PPI  *Flash = nullptr;
};

TEST_F (FlashOnMachine, ReadsInChunksUpToPageBoundariesAndTheFifo)
{
  std::vector<uint8_t>  Pattern (300);
  for (size_t i = 0; i < Pattern.size (); i++) {
    // Because 7 is odd, the byte values repeat only after 256 bytes, so a chunk read from or
    // stored at the wrong place shows in the comparison.
    Pattern[i] = (uint8_t)(i * 7 + 3);
  }
  B.Spi.SetFlashBytes (kBiosBase + 0x1F0, Pattern);

  std::vector<uint8_t>  Buffer (300);
  EXPECT_EQ (Flash->ReadFlash (Flash, FLASH_REGION_BIOS, 0x1F0, 300, Buffer.data ()), EFI_SUCCESS);
  EXPECT_EQ (Buffer, Pattern);
  // The first 16 bytes reach the boundary at 0x200. Of the 284 left, four full 64-byte FIFOs take
  // 256, and the last 28 split into 24, a multiple of 8, and 4.
  EXPECT_EQ (CycleCounts (0), (std::vector<uint32_t>{ 16, 64, 64, 64, 64, 24, 4 }));
  EXPECT_EQ (B.Spi.Cycles ().front ().Address, kBiosBase + 0x1F0);
  EXPECT_EQ (B.Acpi.SmiEnable (), 0x2003u);

  // The BIOS region is what the flash ROM below 4 GB shows.
  uint8_t  Rom[4];
  B.Machine.PhysRead (0x100000000ULL - 0x800000 + 0x1F0, Rom, 4);
  EXPECT_EQ (0, std::memcmp (Rom, Pattern.data (), 4));
}

TEST_F (FlashOnMachine, EraseUses64KbCyclesOnlyWhereTheCapabilityAllows)
{
  // Zeros are planted first, so the 0xFF bytes read back can only come from the erase.
  B.Spi.SetFlashBytes (kBiosBase + 0x20000, std::vector<uint8_t> (16, 0x00));
  EXPECT_EQ (Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0x20000, 0x20000), EFI_SUCCESS);
  // 0x20000 bytes starting on a 64 KB boundary are exactly two 64 KB blocks.
  EXPECT_EQ (CycleCounts (4).size (), 2u);
  EXPECT_TRUE (CycleCounts (3).empty ());
  EXPECT_EQ (B.Spi.FlashBytes (kBiosBase + 0x20000, 16), std::vector<uint8_t> (16, 0xFF));
  EXPECT_EQ (B.Spi.BiosControl () & 0x01, 0);

  // The start is aligned, but 0x800 is only half of a 4 KB block, so the length alone makes the
  // call fail.
  EXPECT_EQ (Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0x1000, 0x800), EFI_INVALID_PARAMETER);
}

class FlashWithout64KbErase : public FlashOnMachine {
protected:
  // Static because it runs to make the base class argument, before the object's own members are
  // constructed.
  static BedOptions Options ()
  {
    BedOptions  O;
    O.Parts[0].Erase64K = false;
    return O;
  }
  FlashWithout64KbErase () : FlashOnMachine (Options ()) {}
};

TEST_F (FlashWithout64KbErase, EraseFallsBackTo4KbCycles)
{
  EXPECT_EQ (Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0x20000, 0x20000), EFI_SUCCESS);
  // 0x20000 / 0x1000 = 32 cycles for the same range that took two 64 KB cycles.
  EXPECT_EQ (CycleCounts (3).size (), 32u);
  EXPECT_TRUE (CycleCounts (4).empty ());
}

TEST_F (FlashOnMachine, WritesAndWithWhatTheFlashHoldsAndHonourTheLock)
{
  B.Spi.SetFlashBytes (kBiosBase + 0x100, { 0xF0, 0xFF, 0x0F, 0xAA });
  uint8_t  Data[4] = { 0x3C, 0x00, 0xFF, 0x55 };
  EXPECT_EQ (Flash->WriteFlash (Flash, FLASH_REGION_BIOS, 0x100, 4, Data), EFI_SUCCESS);
  // Programming can only clear bits, so each result is old AND new: F0 & 3C = 30, FF & 00 = 00, 0F
  // & FF = 0F, AA & 55 = 00.
  EXPECT_EQ (B.Spi.FlashBytes (kBiosBase + 0x100, 4), (std::vector<uint8_t>{ 0x30, 0x00, 0x0F, 0x00 }));
  EXPECT_EQ (B.Spi.BiosControl () & 0x01, 0);

  // Bit 5 of the BIOS control register acts as the lock: with it set, write and erase must be
  // denied before a cycle starts.
  B.Spi.Function ()->Set8 (0xDC, 0x20);
  // Zeros would clear every bit if the write went through, so the unchanged bytes below show that
  // nothing was programmed.
  uint8_t  Ones[4] = { 0, 0, 0, 0 };
  B.Spi.ClearCycles ();
  EXPECT_EQ (Flash->WriteFlash (Flash, FLASH_REGION_BIOS, 0x100, 4, Ones), EFI_ACCESS_DENIED);
  EXPECT_EQ (Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_TRUE (B.Spi.Cycles ().empty ());
  EXPECT_EQ (B.Spi.FlashBytes (kBiosBase + 0x100, 4), (std::vector<uint8_t>{ 0x30, 0x00, 0x0F, 0x00 }));
  // The whole register is compared, so a refused call may not leave any other bit changed.
  EXPECT_EQ (B.Spi.BiosControl (), 0x20);
}

TEST_F (FlashOnMachine, EveryFailureRestoresBiosControlAndSmiEnable)
{
  uint8_t  Buffer[64] = {};
  // The two wrap cases overflow 32 bits: 0x1000 + 0xFFFFF000 gives 0, and 0xFFFFFFF0 + 0x20 gives
  // 0x10, so an end computed in 32 bits would look as if it were inside the region.
  struct Case {
    const char  *Name;
    EFI_STATUS  Expected;
    // Called after the loop has reset the registers, so a case can set its own lock or region just
    // before the call.
    std::function<EFI_STATUS ()> Run;
  } Cases[] = {
    { "lock", EFI_ACCESS_DENIED, [&] { B.Spi.Function ()->Set8 (0xDC, 0x28);
                                       // 0x28 is the lock bit plus the 0x08 the loop starts from,
                                       // so the check of the low four bits still holds.
                                       return Flash->WriteFlash (Flash, FLASH_REGION_BIOS, 0, 4, Buffer); } },
    { "region above 6", EFI_INVALID_PARAMETER, [&] { return Flash->WriteFlash (Flash, 7, 0, 4, Buffer); } },
    { "unused region", EFI_DEVICE_ERROR, [&] { return Flash->WriteFlash (Flash, FLASH_REGION_GBE, 0, 4, Buffer); } },
    // Base 0x21 above limit 0x1F: a disabled region, not one of nearly 4 GB.
    { "disabled region", EFI_DEVICE_ERROR, [&] { B.Spi.SetRegion (FLASH_REGION_GBE, 0x001F0021);
                                                 // The offset is chosen to expose a wrapped size:
                                                 // base 0x21000 + 0x7DF100 = 0x800100, which lies in
                                                 // the BIOS region and would fail the address check
                                                 // in the loop.
                                                 return Flash->WriteFlash (Flash, FLASH_REGION_GBE, 0x7DF100, 4, Buffer); } },
    { "past the region", EFI_INVALID_PARAMETER, [&] { return Flash->WriteFlash (Flash, FLASH_REGION_BIOS, 0x7FFFFE, 4, Buffer); } },
    { "count wraps", EFI_INVALID_PARAMETER, [&] { return Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0x1000, 0xFFFFF000u); } },
    { "address wraps", EFI_INVALID_PARAMETER, [&] { return Flash->WriteFlash (Flash, FLASH_REGION_BIOS, 0xFFFFFFF0u, 0x20, Buffer); } },
    { "unaligned erase", EFI_INVALID_PARAMETER, [&] { return Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0x800, 0x1000); } },
    { "cycle error", EFI_DEVICE_ERROR, [&] { return Flash->WriteFlash (Flash, FLASH_REGION_ME, 0, 4, Buffer); } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    // Nonzero, so restoring the old value differs from writing 0. It also drops the lock bit the
    // first case sets, which would otherwise deny the later ones.
    B.Spi.Function ()->Set8 (0xDC, 0x08);
    B.Spi.ClearCycles ();
    EXPECT_EQ (C.Run (), C.Expected);
    EXPECT_EQ (B.Spi.BiosControl () & 0x0F, 0x08);
    EXPECT_EQ (B.Acpi.SmiEnable (), 0x2003u);
    // Cases refused before a cycle starts leave this loop nothing to check; the cycle error case
    // does reach the controller, at an address in the ME region.
    for (const auto &Cycle : B.Spi.Cycles ()) {
      EXPECT_TRUE (Cycle.Address >= 0x1000 && Cycle.Address < 0x800000) << "only the ME cycle runs";
    }
  }
}

TEST_F (FlashOnMachine, AControllerStuckBusyGivesADeviceErrorAfterAboutSixSeconds)
{
  B.Spi.StuckBusy = true;
  // The ACPI timer read moves the clock; 12 us per read keeps the polls few.
  fw::VirtualClock::Instance ().SetReadStepNs (12 * fw::kNsPerUs);
  // Well above the six seconds the driver is expected to wait; at 12 us a read that wait is about
  // 500,000 timer reads.
  B.Machine.MaxPollTimeNs = 120ULL * fw::kNsPerS;
  uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
  uint8_t   Buffer[4];
  EXPECT_EQ (Flash->ReadFlash (Flash, FLASH_REGION_BIOS, 0, 4, Buffer), EFI_DEVICE_ERROR);
  uint64_t  Elapsed = fw::VirtualClock::Instance ().NowNs () - Start;
  // The time is virtual, and only its lower bound is checked.
  EXPECT_GE (Elapsed, 6 * fw::kNsPerS);
  EXPECT_EQ (B.Acpi.SmiEnable (), 0x2003u);
}

TEST_F (FlashOnMachine, AStoppedPmTimerDoesNotHoldTheCycleWait)
{
  // The controller stays busy for a few polls while the timer that spaces
  // them has stopped: each wait ends on its count of timer reads.
  B.Machine.PmTimerStopped = true;
  B.Spi.BusyPolls = 5;
  std::vector<uint8_t>  Pattern = { 0x11, 0x22, 0x33, 0x44 };
  B.Spi.SetFlashBytes (kBiosBase + 0x40, Pattern);
  std::vector<uint8_t>  Buffer (4);
  // With the timer stopped, elapsed time says nothing, so the wait is bounded by counting machine
  // accesses from here.
  uint64_t  Reads = B.Machine.AccessCount;
  EXPECT_EQ (Flash->ReadFlash (Flash, FLASH_REGION_BIOS, 0x40, 4, Buffer.data ()), EFI_SUCCESS);
  EXPECT_EQ (Buffer, Pattern);
  EXPECT_LT (B.Machine.AccessCount - Reads, 10000u);
  EXPECT_EQ (B.Acpi.SmiEnable (), 0x2003u);
}

TEST_F (FlashOnMachine, StatusAndJedecCyclesAreRefusedAboveTheFifo)
{
  // One byte more than the 64-byte FIFO holds.
  uint8_t  Big[65] = {};
  std::memset (Big, 0x00, sizeof (Big));
  // Kept so that data spilling past the FIFO into these registers would show after the refused
  // calls.
  uint16_t  Permissions = B.Spi.Permissions ();
  uint32_t  Region1     = B.Spi.Region (1);
  EXPECT_EQ (Flash->WriteFlashStatus (Flash, 65, Big), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Flash->ReadFlashStatus (Flash, 65, Big), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Flash->ReadFlashJedecId (Flash, 0, 65, Big), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (B.Spi.Cycles ().empty ());
  EXPECT_EQ (B.Spi.Permissions (), Permissions);
  EXPECT_EQ (B.Spi.Region (1), Region1);

  uint8_t  Status = 0x1C;
  EXPECT_EQ (Flash->WriteFlashStatus (Flash, 1, &Status), EFI_SUCCESS);
  EXPECT_EQ (B.Spi.PartStatus (0), 0x1C);
  // Starts at 0, so the 0x1C must come from the part.
  uint8_t  Read = 0;
  EXPECT_EQ (Flash->ReadFlashStatus (Flash, 1, &Read), EFI_SUCCESS);
  EXPECT_EQ (Read, 0x1C);

  B.Spi.ConfigLocked = true;
  // Differs from the status the part holds, so a write that got past the lock would be seen.
  Status = 0;
  EXPECT_EQ (Flash->WriteFlashStatus (Flash, 1, &Status), EFI_ACCESS_DENIED);
  EXPECT_EQ (B.Spi.PartStatus (0), 0x1C);
}

TEST_F (FlashOnMachine, StrapReadsStayInsideTheStrapArea)
{
  uint16_t  Length = 0;
  // A count of 0 asks for the length of the strap area, returned as a 16-bit value through the
  // buffer pointer; for the PCH straps this runs no cycle.
  EXPECT_EQ (Flash->ReadPchStrap (Flash, 0, 0, &Length), EFI_SUCCESS);
  EXPECT_EQ (Length, 64);
  EXPECT_TRUE (B.Spi.Cycles ().empty ());
  EXPECT_EQ (Flash->ReadCpuStrap (Flash, 0, 0, &Length), EFI_SUCCESS);
  EXPECT_EQ (Length, 8);

  uint8_t  Straps[8] = {};
  EXPECT_EQ (Flash->ReadPchStrap (Flash, 4, 8, Straps), EFI_SUCCESS);
  // The model's PCH straps read as 0xA0 plus their offset, so offsets 4 to 11 give A4 to AB; the
  // CPU straps start at 0xC0.
  EXPECT_EQ (Straps[0], 0xA4);
  EXPECT_EQ (Straps[7], 0xAB);
  EXPECT_EQ (Flash->ReadCpuStrap (Flash, 0, 8, Straps), EFI_SUCCESS);
  EXPECT_EQ (Straps[0], 0xC0);
  EXPECT_EQ (Straps[7], 0xC7);

  // 60 + 8 = 68 passes the 64-byte end. The next two wrap in 32 bits, to 4 and to 2, and must be
  // refused although those sums look small.
  EXPECT_EQ (Flash->ReadPchStrap (Flash, 60, 8, Straps), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Flash->ReadPchStrap (Flash, 0xFFFFFFFCu, 8, Straps), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Flash->ReadCpuStrap (Flash, 4, 0xFFFFFFFEu, Straps), EFI_INVALID_PARAMETER);

  UINT32  Base = 0, Size = 0;
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_BIOS, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ (Base, 0x800000u);
  EXPECT_EQ (Size, 0x800000u);
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_ALL, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 16u << 20);
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_GBE, &Base, &Size), EFI_DEVICE_ERROR);
  // A region of one 4 KB block (base equal to limit) is in use; base above limit is not.
  B.Spi.SetRegion (FLASH_REGION_GBE, 0x00200020);
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_GBE, &Base, &Size), EFI_SUCCESS);
  // The region register holds the limit in its high half and the base in its low half, in 4 KB
  // blocks: 0x20 becomes 0x20000, and the size is (0x20 - 0x20 + 1) blocks.
  EXPECT_EQ (Base, 0x20000u);
  EXPECT_EQ (Size, 0x1000u);
  B.Spi.SetRegion (FLASH_REGION_GBE, 0x001F0021);
  // A marker value: the failing call must leave the caller's Size alone.
  Size = 0xAA;
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_GBE, &Base, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ (Size, 0xAAu);
}

// Uses no fixture, because the PMC has to be hidden before the entry runs.
TEST (FlashWithoutAcpiBlock, CyclesAreRefusedWhenTheAcpiBaseWasNotRead)
{
  PreMemBed  B;
  B.HidePmc (true);
  ASSERT_FALSE (B.RunEntry ().Escaped);
  auto  *Flash = B.Ppi<FLASH_ACCESS_PPI> (gFlashAccessPpiGuid);
  ASSERT_NE (Flash, nullptr);
  // The PMC is visible again before the calls, so the refusal must come from what the entry found,
  // not from a device absent now.
  B.HidePmc (false);
  B.Machine.ClearLog ();
  uint8_t  Buffer[4];
  EXPECT_EQ (Flash->ReadFlash (Flash, FLASH_REGION_BIOS, 0, 4, Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ (Flash->EraseFlash (Flash, FLASH_REGION_BIOS, 0, 0x1000), EFI_UNSUPPORTED);
  EXPECT_TRUE (B.Spi.Cycles ().empty ());
  // With no base known, an access relative to it would land at port 0 and up; none may happen.
  EXPECT_EQ (B.IoAccessesAt (0), 0u);
}

class TwoComponentFlash : public FlashOnMachine {
protected:
  static BedOptions Options ()
  {
    BedOptions  O;
    // The component sizes in the layout are kept equal to the sizes of the parts below.
    O.Layout.ComponentSizes = { 8u << 20, 8u << 20 };
    O.Parts.resize (2);
    O.Parts[0].Size = 8u << 20;
    O.Parts[0].JedecId = { 0xEF, 0x40, 0x17 };
    // The fifth byte, 6 here and 5 in the second part, tells which part answered.
    O.Parts[0].Sfdp = { 'S', 'F', 'D', 'P', 0x06, 0x01 };
    O.Parts[1].Size = 8u << 20;
    O.Parts[1].JedecId = { 0xC2, 0x20, 0x17 };
    O.Parts[1].Sfdp = { 'S', 'F', 'D', 'P', 0x05, 0x01 };
    return O;
  }
  TwoComponentFlash () : FlashOnMachine (Options ()) {}
};

TEST_F (TwoComponentFlash, SfdpAndJedecIdOfTheSecondPartStartAtComponentZerosEnd)
{
  uint8_t  Id[3] = {};
  EXPECT_EQ (Flash->ReadFlashJedecId (Flash, 1, 3, Id), EFI_SUCCESS);
  EXPECT_EQ (Id[0], 0xC2);
  // Component 1 begins where the 8 MB of component 0 end, so its cycle carries address 0x800000.
  EXPECT_EQ (B.Spi.Cycles ().back ().Address, 8u << 20);
  EXPECT_EQ (Flash->ReadFlashJedecId (Flash, 0, 3, Id), EFI_SUCCESS);
  EXPECT_EQ (Id[0], 0xEF);
  // Components count from 0, so with two parts index 2 is the first one refused.
  EXPECT_EQ (Flash->ReadFlashJedecId (Flash, 2, 3, Id), EFI_INVALID_PARAMETER);

  uint8_t  Sfdp[8] = {};
  EXPECT_EQ (Flash->ReadFlashSfdp (Flash, 1, 0, 8, Sfdp), EFI_SUCCESS);
  // Only the six bytes the options define are compared, not the whole eight read.
  EXPECT_EQ (0, std::memcmp (Sfdp, "SFDP\x05\x01", 6));
  EXPECT_EQ (B.Spi.Cycles ().back ().Address, 8u << 20);
  EXPECT_EQ (Flash->ReadFlashSfdp (Flash, 0, 0, 8, Sfdp), EFI_SUCCESS);
  EXPECT_EQ (0, std::memcmp (Sfdp, "SFDP\x06\x01", 6));

  UINT32  Base = 0, Size = 0;
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_ALL, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 16u << 20);
}

// Two parts of different sizes: the whole flash is the sum of the two
// densities the descriptor gives.
class UnequalTwoComponentFlash : public FlashOnMachine {
protected:
  static BedOptions Options ()
  {
    BedOptions  O;
    // Unequal sizes tell a true sum, 16 + 4 = 20 MB, from doubling one density, which would give
    // 32 or 8 MB.
    O.Layout.ComponentSizes = { 16u << 20, 4u << 20 };
    O.Parts.resize (2);
    O.Parts[0].Size = 16u << 20;
    O.Parts[1].Size = 4u << 20;
    return O;
  }
  UnequalTwoComponentFlash () : FlashOnMachine (Options ()) {}
};

TEST_F (UnequalTwoComponentFlash, TheWholeFlashIsBothDensities)
{
  // Base starts nonzero, so the 0 expected below must have been written by the call.
  UINT32  Base = 0xAA, Size = 0;
  EXPECT_EQ (Flash->GetFlashRegion (Flash, FLASH_REGION_ALL, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ (Base, 0u);
  EXPECT_EQ (Size, 20u << 20);
}

}  // namespace
}  // namespace PreMemTest
