/** @file
  The system-agent and memory updaters through the module's entry point:
  the memory ceiling and MMIO size, memory-type information and PEI memory
  size with its HOB, saved training and PEG data and the memory-overwrite
  request by boot mode, custom timings and system-agent overclocking under
  the watchdog, the reference clock from the processor mailbox, the
  memory-down image chosen by the strap pads, board data into the memory
  buffers (and nothing written through buffers a failed loader left NULL).
**/
#include "PolicyTestBed.h"

#include <Devices/CpuMailboxes.h>
#include <Guid/MemoryPlatformBlock.h>
#include <Library/SetupSnapshotLib.h>

namespace PolicyTest {
namespace {

const EFI_GUID  kMemCeilGuid      = { 0x40312829, 0x7891, 0x4ABD, { 0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39 } };
// Names both the variable the test stores and the HOB it later looks for.
const EFI_GUID  kMemoryTypesGuid  = { 0x4C19049F, 0x4137, 0x4DD3, { 0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA } };
const EFI_GUID  kMemoryConfigGuid = { 0xC94F8C4D, 0x9B9A, 0x45FE, { 0x8A, 0x55, 0x23, 0x8B, 0x67, 0x30, 0x26, 0x43 } };
const EFI_GUID  kSaPegDataGuid    = { 0xB414CAF8, 0x8225, 0x4D6F, { 0xB9, 0x18, 0xCD, 0xE5, 0xCB, 0x84, 0xCF, 0x0B } };
const EFI_GUID  kMorGuid          = { 0xE20939BE, 0x32D4, 0x41BE, { 0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29 } };

/// "Setup" with policy flag 1; SA snapshot byte k comes from "Setup" 0x600 + k.
struct SaSetup : SetupWriter {
  SaSetup () { Set (0x34, 1); }
  // Returns SaSetup so that calls can be chained; the inherited Set returns the base class, after
  // which Snap is no longer reachable. Snap (0x25A, 1) writes "Setup" byte 0x85A.
  SaSetup &Snap (size_t Offset, uint8_t Value) { Set (0x600 + Offset, Value); return *this; }
  SaSetup &Snap16 (size_t Offset, uint16_t Value) { Set16 (0x600 + Offset, Value); return *this; }
};

// Copies the value in host byte order, so on a little-endian host 0xC0000000 becomes 00 00 00 C0.
std::vector<uint8_t> Bytes32 (uint32_t Value)
{
  return std::vector<uint8_t> ((uint8_t *)&Value, (uint8_t *)&Value + 4);
}

MEMORY_PLATFORM_BLOCK *Platform (PolicyBed &P)
{
  return P.Block<MEMORY_PLATFORM_BLOCK> (P.Policy (), gMemoryPlatformBlockGuid);
}

// The expected size is the space between the ceiling and 4 GB in megabytes: 0xC0000000 is 3072 MB,
// which leaves 1024 = 0x400. For 0xE0000000 the space is 0x200 and the extra 0x100 makes 0x300.
// The last two cases lie between the accepted values 0x20000000 and 0x30000000, and leave the size
// from "Setup" in place.
TEST (SaPolicy, MemoryCeilingGivesTheMmioSize)
{
  struct Case {
    const char  *Name;
    // Wider than the 32-bit variable, so that -1 can mean "no variable" without clashing with a
    // ceiling such as 0xE0000000.
    int64_t     Ceiling;         // -1: no "MemCeil."
    uint16_t    Mmio;
  };
  const Case  Cases[] = {
    { "no ceiling: the code of Setup (5)",  -1,          0x800 },
    { "0xC0000000: code 9",                 0xC0000000,  0x400 },
    { "0xE0000000: code 0xB, plus 0x100",   0xE0000000,  0x300 },
    { "0x40000000: code 1",                 0x40000000,  0xC00 },
    { "0x30000000: code 0x15",              0x30000000,  0xD00 },
    { "0x20000000: code 0x14",              0x20000000,  0xE00 },
    { "0x20000001: unchanged",              0x20000001,  0x800 },
    { "0x2FFFFFFF: unchanged",              0x2FFFFFFF,  0x800 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    P.StoreSetup (u"Setup", gSetupVariableGuid, SaSetup ().Snap (0x25A, 1).Snap (0x25D, 0));
    if (C.Ceiling >= 0) {
      P.Core.SetVariable (u"MemCeil.", kMemCeilGuid, Bytes32 ((uint32_t)C.Ceiling));
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Field (gSaMiscEarlyBlockGuid, 0x54, 2), C.Mmio);
    // 0x2233 is what BoardMemoryData puts in token 0x18.
    EXPECT_EQ (P.Field (gSaMiscEarlyBlockGuid, 0x56, 2), 0x2233u);      // the board's: MMIO size known
  }
}

// The expected size is a base of 0x20000000 plus the sum of all page counts times 4096. Sixteen
// entries of 0x100 pages make 0x1000 pages, or 16 MB, for a total of 0x21000000. The 0x2C-byte
// case has two counts of 0xFFFFFFFF, so a sum kept in 32 bits would wrap and fail. Its 44 bytes
// are five whole pairs and a lone type, which adds nothing.
TEST (SaPolicy, MemoryTypeInformationSizesPeiMemory)
{
  struct Case {
    const char             *Name;
    std::vector<uint32_t>  Variable;     // {type, pages} pairs; empty: no variable
    size_t                 Bytes;        // the variable's size
    uint64_t               PeiMemory;
  };
  std::vector<uint32_t>  Sixteen;
  for (uint32_t i = 0; i < 16; i++) {
    Sixteen.insert (Sixteen.end (), { i, 0x100 });
  }
  const Case  Cases[] = {
    { "16 entries (0x80 bytes)",   Sixteen, 0x80, 0x20000000ULL + 16 * 0x100 * 4096ULL },
    { "0x2C bytes: 5 entries",     { 1, 0xFFFFFFFF, 2, 0xFFFFFFFF, 3, 1, 4, 1, 5, 1, 6 }, 0x2C,
                                   0x20000000ULL + (2 * 0xFFFFFFFFULL + 3) * 4096 },
    { "missing: the default table", {}, 0x30, 0x20000000ULL + 0x507 * 4096ULL },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    std::vector<uint8_t>  Data;
    if (!C.Variable.empty ()) {
      Data.assign ((const uint8_t *)C.Variable.data (), (const uint8_t *)C.Variable.data () + C.Bytes);
      P.Core.SetVariable (u"MemoryTypeInformation", kMemoryTypesGuid, Data);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (Platform (P)->PeiMemorySize, C.PeiMemory);
    auto  Hobs = P.Core.GuidHobs (kMemoryTypesGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    // 0x2C rounds up to 0x30 here; the comparison below covers just the variable's own bytes, not
    // the padding.
    ASSERT_EQ (Hobs[0].second, (C.Bytes + 7) & ~(size_t)7);     // the HOB keeps 8-byte lengths
    if (!C.Variable.empty ()) {
      EXPECT_EQ (0, std::memcmp (Hobs[0].first, Data.data (), C.Bytes));
    } else {
      // The page counts add up to 0x65 + 0x30 + 0x402 + 0x4B + 0x25 = 0x507, the figure in the
      // case table.
      const uint32_t  Default[12] = { 9, 0x65, 0xA, 0x30, 0, 0x402, 6, 0x4B, 5, 0x25, 0xF, 0 };
      EXPECT_EQ (0, std::memcmp (Hobs[0].first, Default, sizeof (Default)));
    }
  }
}

// The saved data is taken only at its exact size, 0x186D bytes of training data and 32 of PEG
// data; one byte less or more leaves both pointers 0. The overwrite request is the same in every
// case, so the boot mode alone decides whether the clean-memory flag appears.
TEST (SaPolicy, SavedDataAndMemoryOverwriteByBootMode)
{
  enum Boot { Cold, Normal, S4, S3, FlashUpdate };
  struct Case {
    const char  *Name;
    Boot        Mode;
    size_t      ConfigSize, PegSize;     // 0: no variable
    bool        Saved;                   // pointers to the variables' bytes
    uint32_t    CleanMemory;
  };
  const Case  Cases[] = {
    { "cold boot: no saved data",           Cold,        0,      0,  false, 1 },
    { "normal boot with saved data",        Normal,      0x186D, 32, true,  1 },
    { "S4 resume",                          S4,          0x186D, 32, true,  1 },
    { "S3 resume: request untouched",       S3,          0x186D, 32, true,  0 },
    { "flash update: request untouched",    FlashUpdate, 0x186D, 32, true,  0 },
    { "shorter saved data: none",           Normal,      0x186C, 31, false, 1 },
    { "longer saved data: none",            Normal,      0x186E, 33, false, 1 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed                P;
    emu::FlashUpdateStandIn  Flash;
    // A resume needs both parts, the sleep type and the wake status, in place before the module
    // runs.
    if (C.Mode == S3 || C.Mode == S4) {
      P.Acpi.SetSleepType (C.Mode == S3 ? emu::PchAcpiIo::kSleepS3 : emu::PchAcpiIo::kSleepS4);
      P.Acpi.RaisePm1Status (emu::PchAcpiIo::kWake);
    } else if (C.Mode == FlashUpdate) {
      Flash.Install (P.Core);
    }
    // The two patterns differ from their first byte (0x00 against 0xA0), so swapped pointers would
    // show up in the comparisons.
    std::vector<uint8_t>  Config (C.ConfigSize), Peg (C.PegSize);
    for (size_t i = 0; i < Config.size (); i++) {
      Config[i] = (uint8_t)(i * 7);
    }
    for (size_t i = 0; i < Peg.size (); i++) {
      Peg[i] = (uint8_t)(0xA0 + i);
    }
    // One test covers both variables, since the cases set both sizes to zero together.
    if (C.ConfigSize != 0) {
      P.Core.SetVariable (u"MemoryConfig", kMemoryConfigGuid, Config);
      P.Core.SetVariable (u"SaPegData", kSaPegDataGuid, Peg);
    }
    P.Core.SetVariable (u"MemoryOverwriteRequestControl", kMorGuid, { 0x01 });
    // Turns on the option that shows as bit 3 of the CPU block below. Without it the 0 expected
    // for a flash update would prove nothing.
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupWriter ().Set (0x5DA, 1));
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);

    uint32_t  Training = P.Field (gSaMiscEarlyBlockGuid, 0x20);
    uint32_t  PegData  = P.Field (gPciePegEarlyBlockGuid, 0x70);
    if (C.Saved) {
      // The fields hold 32-bit addresses that are dereferenced next, so a zero has to end the test
      // here.
      ASSERT_NE (Training, 0u);
      ASSERT_NE (PegData, 0u);
      EXPECT_EQ (0, std::memcmp ((const void *)(uintptr_t)Training, Config.data (), Config.size ()));
      EXPECT_EQ (0, std::memcmp ((const void *)(uintptr_t)PegData, Peg.data (), Peg.size ()));
    } else {
      EXPECT_EQ (Training, 0u);
      EXPECT_EQ (PegData, 0u);
    }
    // The masked flag is compared with 1 directly, which relies on the clean-memory flag being bit
    // 0.
    EXPECT_EQ (Platform (P)->Flags & MEMORY_PLATFORM_CLEAN_MEMORY, C.CleanMemory);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x40) & 0x40, 0x40u);
    EXPECT_EQ ((P.Field (gCpuEarlyBlockGuid, 0x24) >> 3) & 1, C.Mode == FlashUpdate ? 0u : 1u);
    EXPECT_EQ (P.Host.MchBar ().Bytes ()[0x5D10], C.Mode == FlashUpdate ? 1 : 0);
  }
}

// Custom timings depend on the watchdog status and not on the overclocking switch: with
// overclocking off they are kept and the watchdog is still armed. An expired watchdog drops both
// the timings and the overclocking. With no watchdog installed both are kept, and there is nothing
// to arm.
TEST (SaPolicy, CustomTimingsAndOverclockingUnderTheWatchdog)
{
  enum Dog { Absent, Running, Expired };
  struct Case {
    const char  *Name;
    Dog         Watchdog;
    uint8_t     Overclocking;    // snapshot +0x26E
    bool        Timings;         // custom timings kept
    bool        Armed;
    bool        Oc;
  };
  const Case  Cases[] = {
    { "no watchdog: kept, nothing armed",   Absent,  1, true,  false, true },
    { "watchdog fine: kept, armed 60 s",    Running, 1, true,  true,  true },
    { "watchdog expired: dropped",          Expired, 1, false, false, false },
    { "overclocking off",                   Running, 0, true,  true,  false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed             P;
    emu::WatchdogStandIn  Watchdog;
    if (C.Watchdog != Absent) {
      // Bit 23 of the watchdog register is what tells an expired watchdog from a running one.
      P.Pmc.SetWatchdog (C.Watchdog == Expired ? (1u << 23) : 0);
      Watchdog.Install (P.Core);
    }
    SaSetup  Setup;
    Setup.Snap (0x1B6, 1).Snap16 (0x26E, C.Overclocking).Snap16 (0x1B9, 0x1234).Snap (0x1B0, 3).Snap (0x1B1, 9);
    Setup.Snap (0x1B2, 1).Snap (0x25E, 0x0E).Snap16 (0x260, 0x0260).Snap (0x26D, 0x6D);
    // Byte 0x85 makes the offset at 0x83 negative, so 0x40 is expected as 0x10000 - 0x40 = 0xFFC0.
    Setup.Snap16 (0x83, 0x40).Snap (0x85, 1).Snap (0x86, 0x86).Snap (0x87, 1).Snap16 (0x8B, 0x8B8B).Snap (0x2A6, 1);
    P.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);

    // Looks for the exact call text, so another timeout would not count. An absent watchdog has
    // recorded no calls and gives false.
    bool  Armed = std::find (Watchdog.Calls.begin (), Watchdog.Calls.end (), "Arm(60)") != Watchdog.Calls.end ();
    EXPECT_EQ (Armed, C.Armed);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x34, 2), C.Timings ? 0x1234u : 0u);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x4E, 2), C.Timings ? 0x0902u : 0u);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x1E, 2), C.Timings ? 0x0Eu : 0u);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x2E, 2), C.Timings ? 0x0260u : 0u);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x36, 1), C.Timings ? 0x6Du : 0u);
    EXPECT_EQ ((P.Field (gMemoryBlockGuid, 0x40) >> 4) & 1, C.Timings ? 1u : 0u);
    EXPECT_EQ (P.Field (gSaOverclockingEarlyBlockGuid, 0x1C) & 0xF, C.Oc ? 0xBu : 0u);
    EXPECT_EQ (P.Field (gSaOverclockingEarlyBlockGuid, 0x2E, 2), C.Oc ? 0xFFC0u : 0u);
    EXPECT_EQ (P.Field (gSaOverclockingEarlyBlockGuid, 0x20, 1), C.Oc ? 0x86u : 0u);
    EXPECT_EQ (P.Field (gSaOverclockingEarlyBlockGuid, 0x24, 2), C.Oc ? 0x8B8Bu : 0u);
  }
}

// Results are whole megahertz given in hertz: 133,333 kHz becomes 133,000,000, and 539,600 kHz is
// held at 538 MHz. The busy case offers 133,333 kHz but expects 100 MHz, so the fallback can't be
// mistaken for a reading.
TEST (SaPolicy, ReferenceClockFromTheMailbox)
{
  struct Case {
    const char  *Name;
    uint32_t    KHz;
    bool        Busy;
    uint32_t    Hz;
  };
  const Case  Cases[] = {
    { "100,400 kHz",        100400, false, 100000000 },
    { "133,333 kHz",        133333, false, 133000000 },
    { "539,600 kHz: cut",   539600, false, 538000000 },
    { "mailbox busy",       133333, true,  100000000 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    // The bed has no mailbox model of its own; this one is added before the run and works on the
    // bed's MCHBAR window.
    auto      &Mailboxes = P.Machine.Add<emu::CpuMailboxes> (P.Host);
    Mailboxes.ReferenceClockKHz = C.KHz;
    if (C.Busy) {
      Mailboxes.StayBusy (2);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0x48), C.Hz);
  }
}

// Five pads give the image number and two more say which channels are fitted. Strap 26 is binary
// 11010, so bits 1, 3 and 4 are driven high. From 27 on, the cases expect no image even with both
// channels fitted.
TEST (MemoryDown, StrapsChooseTheImage)
{
  struct Case {
    const char  *Name;
    bool        Lp;
    unsigned    Strap;
    bool        Channel0, Channel1;
    size_t      Length;          // 0: no image
    const char  *Part;
  };
  const Case  Cases[] = {
    { "strap 0, both channels", true,  0,  true,  true,  0x80, "" },
    { "strap 9, channel 1 only", true, 9,  false, true,  0x92, "MT52L256M32D1PF-10" },
    { "strap 26, channel 0",    true,  26, true,  false, 0x96, "K4EBE304EB-EGCG" },
    { "strap 27: none",         true,  27, true,  true,  0,    "" },
    { "strap 31: none",         true,  31, true,  true,  0,    "" },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P (C.Lp);
    auto  Drive = [&] (uint32_t Pad, bool High) {
      P.Gpio.CommunityOfGroup ((Pad >> 16) & 0xFF)->SetPadInput ((Pad >> 16) & 0xFF, Pad & 0xFFFF, High);
    };
    Drive (0x0203000E, C.Channel0);
    Drive (0x0203000D, C.Channel1);
    // Bit 0 is pad 13 of group 5 and bit 4 is pad 17, so consecutive pad numbers follow the bits.
    for (unsigned Bit = 0; Bit < 5; Bit++) {
      Drive (0x0205000D + Bit, ((C.Strap >> Bit) & 1) != 0);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    MEMORY_PLATFORM_BLOCK  *M = Platform (P);
    ASSERT_NE (M, nullptr);
    // Slot 0 belongs to channel 0 and slot 2 to channel 1.
    for (unsigned Slot : { 0u, 2u }) {
      SCOPED_TRACE (Slot);
      const uint8_t  *Image = M->SpdImages + Slot * MEMORY_SPD_IMAGE_SIZE;
      bool           Wanted = C.Length != 0 && (Slot == 0 ? C.Channel0 : C.Channel1);
      // A channel that isn't fitted, or a strap without an image, has to leave the whole slot
      // zero.
      if (!Wanted) {
        EXPECT_EQ (std::count (Image, Image + MEMORY_SPD_IMAGE_SIZE, 0), (long)MEMORY_SPD_IMAGE_SIZE);
        continue;
      }
      EXPECT_EQ (Image[2], 0xF1);
      EXPECT_EQ (std::count (Image + C.Length, Image + MEMORY_SPD_IMAGE_SIZE, 0), (long)(MEMORY_SPD_IMAGE_SIZE - C.Length));
      // The 18 characters from 0x80 end at 0x92, the length of the strap 9 image. Shorter names
      // are padded with spaces: K4EBE304EB-EGCG has 15 characters and gets three. The 0x80-byte
      // image stops before this field.
      if (C.Length > 0x80) {
        std::string  Part ((const char *)Image + 0x80, 18);
        EXPECT_EQ (Part, std::string (C.Part) + std::string (18 - std::strlen (C.Part), ' '));
      }
    }
    EXPECT_EQ (P.Field (gSaMiscEarlyBlockGuid, 0x1C), 0u);           // slot modes
    // Two groups of eight, each a reordering of 0 to 7.
    const uint8_t  Dqs[16] = { 3, 2, 0, 1, 7, 6, 5, 4, 1, 2, 3, 0, 5, 7, 6, 4 };
    EXPECT_EQ (0, std::memcmp (M->DqsMap, Dqs, sizeof (Dqs)));
    EXPECT_EQ (M->MemoryDownMode, 0);
  }
}

TEST (MemoryDown, BoardDataAndSwitchableGraphicsPortByBoard)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP laptop" : "H desktop");
    PolicyBed  P (Lp);
    // Board compensation data from addresses in tokens 0x19 and 0x1A.
    static const uint8_t  First[6]   = { 1, 2, 3, 4, 5, 6 };
    // The PCD carries only an address, so the bytes are static and stay valid for the whole run.
    // BoardMemoryData doesn't write tokens 0x19 and 0x1A, so these values replace the zeros from
    // DefineBoardPcds and last.
    static const uint8_t  Second[10] = { 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 };
    P.Core.SetPcd<uint32_t> (0x19, (uint32_t)(uintptr_t)First);
    P.Core.SetPcd<uint32_t> (0x1A, (uint32_t)(uintptr_t)Second);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    MEMORY_PLATFORM_BLOCK  *M = Platform (P);
    EXPECT_EQ (0, std::memcmp (M->Compensation, First, 6));
    // The second source goes directly behind the six bytes of the first, filling the 16-byte
    // buffer.
    EXPECT_EQ (0, std::memcmp (M->Compensation + 6, Second, 10));
    // 0x49 is the value BoardMemoryData gives token 0x49.
    EXPECT_EQ (P.Field (gMemoryBlockGuid, 0xB5, 1), 0x49u);                    // board +0x28
    EXPECT_EQ ((P.Field (gMemoryBlockGuid, 0x40) >> 29) & 1, 1u);             // board +0x23
    EXPECT_EQ (P.Field (gSwitchableGraphicsEarlyBlockGuid, 0x64, 1), Lp ? 0x1Cu : 1u);
    EXPECT_EQ (P.Field (gSwitchableGraphicsEarlyBlockGuid, 0x65, 1), 0u);
    EXPECT_EQ (P.Field (gSwitchableGraphicsEarlyBlockGuid, 0x2C), 0xA000002Bu);  // board pad data
    EXPECT_EQ (P.Field (gSwitchableGraphicsEarlyBlockGuid, 0x30, 1), 0u);
  }
}

// The run has to succeed whichever allocation fails. With Failing = 2 the SPD area and DQ map
// exist, and the DQS map and compensation are NULL.
TEST (MemoryDown, NothingWrittenThroughBuffersTheLoaderCouldNotAllocate)
{
  // The loader's allocations, in order: SPD area, DQ map, DQS map,
  // compensation.  A failure leaves that pointer and the later ones NULL.
  for (unsigned Failing = 0; Failing < 4; Failing++) {
    SCOPED_TRACE (Failing);
    PolicyBed  P;
    static const uint8_t  Board[6] = { 1, 2, 3, 4, 5, 6 };
    // Supplies compensation data, so there is something to copy even though its buffer is missing
    // in all four cases.
    P.Core.SetPcd<uint32_t> (0x19, (uint32_t)(uintptr_t)Board);
    // Fail the loader's allocation number Failing: the SPD area (0x800
    // bytes) is its first, the others follow it directly.
    P.Core.FailPoolIf = [Failing, After = -1] (size_t Size) mutable {
      // After stays at -1 until the SPD area is requested and then counts allocations from 0. It
      // keeps counting past Failing, so just one request is refused.
      if (After < 0) {
        if (Size != MEMORY_SPD_AREA_SIZE) {
          return false;
        }
        After = 0;
      } else {
        After++;
      }
      return After == (int)Failing;
    };
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    MEMORY_PLATFORM_BLOCK  *M = Platform (P);
    ASSERT_NE (M, nullptr);
    EXPECT_EQ (M->SpdImages == nullptr, Failing == 0);
    EXPECT_EQ (M->DqByteMap == nullptr, Failing <= 1);
    EXPECT_EQ (M->DqsMap == nullptr, Failing <= 2);
    EXPECT_EQ (M->Compensation, nullptr);
  }
}

TEST (MemoryDown, SkippedWithoutItsSnapshot)
{
  PolicyBed  P;
  // Refuses requests by size, so any allocation as large as the SA snapshot fails.
  P.Core.FailPoolIf = [] (size_t Size) { return Size == SA_SETUP_SNAPSHOT_SIZE; };
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
  MEMORY_PLATFORM_BLOCK  *M = Platform (P);
  ASSERT_NE (M, nullptr);
  EXPECT_EQ (M->MemoryDownMode, 3);                                  // as the SA updater left it
  // The bytes 0x45 to 0x48 are the values of tokens 0x45 to 0x48, lowest first. A completed
  // memory-down step leaves 0 here, as the strap test checks.
  EXPECT_EQ (P.Field (gSaMiscEarlyBlockGuid, 0x1C), 0x48474645u);     // the board's slot modes
}

}  // namespace
}  // namespace PolicyTest
