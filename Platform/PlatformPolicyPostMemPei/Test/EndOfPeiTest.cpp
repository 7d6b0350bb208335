/** @file
  The module's end-of-PEI callback, fired by the PEI core: the MTRRs read
  back through the memory-type oracle against the memory map, the board's
  I2C script as the device at 0x68 saw it, and the Thunderbolt host router
  (its information HOB, the PCD, the commands the router model received,
  the presence code on port 0x80).
**/
#include "PostMemTestBed.h"

#include "../BoardI2cScript.h"

#include <Devices/SerialIoI2c.h>
#include <Devices/ThunderboltRouter.h>
#include <Guid/BoardInfoHob.h>
#include <Guid/PostMemPolicyHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Machine/MemoryTypeOracle.h>
#include <Ppi/PreMemoryPolicy.h>
#include <VirtualClock.h>

namespace PostMemTest {
namespace {

using emu::MemoryType;

/// The pre-memory table with SA_MISC_EARLY_BLOCK (the gap at +0x40).
struct PreMemWithGap {
  // Descriptor stores a raw pointer into this vector, so the table lives in the struct rather than
  // in Install's frame and must not be resized after Install. Keep the struct alive until the bed
  // has finished running.
  std::vector<uint8_t>    Table;
  EFI_PEI_PPI_DESCRIPTOR  Descriptor{};

  // Call this before Bed.Run, as the tests here do. Apart from the gap dword, both blocks stay all
  // zero, so no other early policy bit is set.
  void Install (PostMemBed &Bed, uint32_t Gap)
  {
    std::vector<uint8_t>  Misc (SA_MISC_EARLY_BLOCK_SIZE, 0), Cpu (CPU_EARLY_BLOCK_SIZE, 0);
    std::memcpy (&Misc[0x40], &Gap, 4);
    Table      = BuildTable ({ { gSaMiscEarlyBlockGuid, Misc }, { gCpuEarlyBlockGuid, Cpu } });
    Descriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid, Table.data () };
    Bed.Core.InstallPpi (&Descriptor);
  }
};

/// The SMRAM reserve HOB memory initialisation builds: a count at HOB +0x18,
/// 32-byte regions from HOB +0x20.
void AddSmramHob (PostMemBed &Bed, const std::vector<std::pair<uint64_t, uint64_t>> &Regions)
{
  // EFI_HOB_GUID_TYPE takes 0x18 bytes, so offset 0 here is HOB +0x18 and the first region lands
  // at +0x20. Three regions give 8 + 96 = 104 data bytes and a HOB length of 128, a multiple of 8,
  // so no padding is needed.
  std::vector<uint8_t>  Data (8 + 32 * Regions.size (), 0);
  uint32_t              Count = (uint32_t)Regions.size ();
  std::memcpy (&Data[0], &Count, 4);
  for (size_t i = 0; i < Regions.size (); i++) {
    std::memcpy (&Data[8 + 32 * i], &Regions[i].first, 8);
    // The start address goes in twice because an SMRAM descriptor carries both a physical start
    // and a CPU start. The size follows at +16, and the last 8 bytes, the region state, stay zero.
    std::memcpy (&Data[8 + 32 * i + 8], &Regions[i].first, 8);
    std::memcpy (&Data[8 + 32 * i + 16], &Regions[i].second, 8);
  }
  Bed.Core.RunHost ([&] {
    // A failed ASSERT inside the lambda leaves just the lambda: it keeps the null Hob from being
    // written through, but the calling test carries on.
    EFI_HOB_GUID_TYPE  *Hob = nullptr;
    ASSERT_EQ ((*Bed.Core.Services ())->CreateHob (Bed.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                                   (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + Data.size ()), (VOID **)&Hob),
               EFI_SUCCESS);
    Hob->Name = gEfiSmmPeiSmramMemoryReserveGuid;
    std::memcpy (Hob + 1, Data.data (), Data.size ());
  });
}

// Counts the ranges in force, not the registers present: a pair whose mask has its valid bit clear
// contributes nothing.
unsigned ValidVariableMtrrs (emu::Machine &M)
{
  unsigned  Count = 0;
  // The low byte of MSR 0xFE gives the number of base/mask pairs. Masks sit at the odd addresses
  // from 0x201, so n = 2 reads 0x205, and bit 11 marks the pair valid.
  for (unsigned n = 0; n < (M.PeekMsr (0, 0xFE) & 0xFF); n++) {
    Count += (M.PeekMsr (0, 0x201 + 2 * n) & (1u << 11)) != 0;
  }
  return Count;
}

TEST (EndOfPeiMtrrs, TheOracleSeesTheMemoryMap)
{
  struct Row {
    const char  *Name;
    // Start and size pairs. The second row lists the legacy region at 0xA0000 last, so a callback
    // that took the top of memory from the final entry would fail there.
    std::vector<std::pair<uint64_t, uint64_t>> Smram;
    bool        SmramHob;
    // Moves the uncached boundary up from the end of SMRAM: 0x7F800000 + 0x800000 + 0x400000 =
    // 0x80400000 in the third row.
    uint32_t    Gap;
    uint64_t    Uncached;         // first uncacheable address above 1 MB
    // Number of power-of-two blocks that cover [Uncached, 4 GB). From 0xB0000000 that is 256 MB up
    // to 0xC0000000, then 1 GB: two. From 0x80400000 it is 4, 8, 16, 32, 64, 128, 256 and 512 MB,
    // then 1 GB: nine.
    unsigned    Variables;
  } const  Rows[] = {
    { "SMRAM 0x7F800000 + 8 MB: one 2 GB range", { { 0x7F800000, 0x800000 } }, true, 0, 0x80000000, 1 },
    { "0x50000000 left: 1 GB then 256 MB", { { 0xA0000000, 0x8000000 }, { 0xA8000000, 0x8000000 }, { 0xA0000, 0x20000 } },
      true, 0, 0xB0000000, 2 },
    { "a DPR gap above SMRAM", { { 0x7F800000, 0x800000 } }, true, 0x400000, 0x80400000, 9 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed     Bed (true);
    PreMemWithGap  PreMem;
    PreMem.Install (Bed, R.Gap);
    if (R.SmramHob) {
      AddSmramHob (Bed, R.Smram);
    }
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    Bed.Core.EndOfPei ();

    // 0xC06 is MTRRs enabled (bit 11), fixed ranges enabled (bit 10) and default type 6,
    // write-back. With that default the variable ranges have to describe the uncached space, which
    // is why the counts above are of uncached blocks.
    EXPECT_EQ (Bed.Machine.PeekMsr (0, 0x2FF), 0xC06u);
    EXPECT_EQ (ValidVariableMtrrs (Bed.Machine), R.Variables);
    // The probes sit on both sides of each boundary, so a range off by one block is caught. The
    // fixed ranges decide everything below 1 MB, and 4 GB is write-back again through the default
    // type.
    struct Probe {
      uint64_t    Address;
      MemoryType  Type;
    } const  Probes[] = {
      { 0, MemoryType::WriteBack }, { 0x9FFFF, MemoryType::WriteBack },
      { 0xA0000, MemoryType::Uncached }, { 0xBFFFF, MemoryType::Uncached },
      { 0xC0000, MemoryType::WriteProtected }, { 0xFFFFF, MemoryType::WriteProtected },
      { 0x100000, MemoryType::WriteBack }, { R.Uncached - 1, MemoryType::WriteBack },
      { R.Uncached, MemoryType::Uncached }, { 0xFED00000, MemoryType::Uncached }, { 0xFFFFFFFF, MemoryType::Uncached },
      { 0x100000000ull, MemoryType::WriteBack },
    };
    for (const auto &P : Probes) {
      EXPECT_EQ (emu::EffectiveMemoryType (Bed.Machine, P.Address, 0), P.Type)
        << "at 0x" << std::hex << P.Address << ": " << emu::MemoryTypeName (emu::EffectiveMemoryType (Bed.Machine, P.Address, 0));
    }
  }
}

/// The cache plan the earlier phases left in force: write-back up to the
/// power of two Top, legacy video uncached, everything else uncached by
/// default.  Returns the values of the MTRRs listed.
std::vector<uint64_t> InstallEarlierPlan (emu::Machine &M, uint64_t Top, const std::vector<uint32_t> &Mtrrs)
{
  // 0xC00 enables the MTRRs and the fixed ranges with default type 0, uncached. This is the
  // reverse of the module's own plan, so the two are easy to tell apart.
  M.PokeMsr (0, 0x2FF, 0xC00);
  // Eight 64 KB ranges of type 6 make 0 to 0x7FFFF write-back. MSR 0x259, cleared next, holds the
  // types for 0xA0000 to 0xBFFFF.
  M.PokeMsr (0, 0x250, 0x0606060606060606ull);
  M.PokeMsr (0, 0x259, 0);
  M.PokeMsr (0, 0x200, 0x6);
  // A single mask describes one naturally aligned power-of-two block, hence the rule for Top. The
  // constant keeps bits 12 to 38 and 0x800 sets the valid bit: Top = 0x80000000 gives
  // 0x7F80000800.
  M.PokeMsr (0, 0x201, (~(Top - 1) & 0x7FFFFFF000ull) | 0x800);
  std::vector<uint64_t>  Values;
  // Read back after the writes above, so the snapshot includes them. Call the function after
  // Bed.Run and before EndOfPei, or the comparison will also cover changes the callback did not
  // make.
  for (uint32_t Msr : Mtrrs) {
    Values.push_back (M.PeekMsr (0, Msr));
  }
  return Values;
}

/// The earlier plan is still in force and the module reported the memory
/// error once since CodesBefore.
void ExpectEarlierPlanKept (PostMemBed &Bed, const std::vector<uint32_t> &Mtrrs, const std::vector<uint64_t> &Before,
                            size_t CodesBefore)
{
  // Before is matched to Mtrrs by position, so both must come from the same list that was given to
  // InstallEarlierPlan.
  for (size_t i = 0; i < Mtrrs.size (); i++) {
    EXPECT_EQ (Bed.Machine.PeekMsr (0, Mtrrs[i]), Before[i]) << "MSR 0x" << std::hex << Mtrrs[i];
  }
  const auto  &Codes = Bed.Core.StatusCodes ();
  // Requires exactly one new status code, so a second report fails as well as a missing one. It
  // also guarantees that back () below has an element to return.
  ASSERT_EQ (Codes.size (), CodesBefore + 1);
  EXPECT_EQ (Codes.back ().Type, (uint32_t)(EFI_ERROR_CODE | EFI_ERROR_MINOR));
  EXPECT_EQ (Codes.back ().Value, (uint32_t)EFI_COMPUTING_UNIT_MEMORY);
}

// Without SMRAM above 1 MB the top of usable memory is unknown: the cache
// plan the earlier phases left stays in force, and the module says why.
TEST (EndOfPeiMtrrs, WithoutSmramTheCachePlanStaysAndIsReported)
{
  struct Row {
    const char  *Name;
    bool        SmramHob;
    std::vector<std::pair<uint64_t, uint64_t>> Smram;
  } const  Rows[] = {
    { "no SMRAM reserve HOB", false, {} },
    { "only the legacy region below 1 MB", true, { { 0xA0000, 0x20000 } } },
  };
  // The default type, a selection of fixed-range registers, and the first three variable base/mask
  // pairs.
  const std::vector<uint32_t>  Mtrrs = { 0x2FF, 0x250, 0x258, 0x259, 0x268, 0x26F, 0x200, 0x201, 0x202, 0x203, 0x204, 0x205 };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed     Bed (true);
    PreMemWithGap  PreMem;
    // The gap is deliberately large. If the callback treated missing SMRAM as a top of 0 and added
    // the gap, memory from 0x10000000 upward would turn uncached, and the last check of the loop
    // probes that very address.
    PreMem.Install (Bed, 0x10000000);
    if (R.SmramHob) {
      AddSmramHob (Bed, R.Smram);
    }
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    // The earlier plan goes in after the module's entry has run, and the status codes are counted
    // at the same point, so whatever differs afterwards was done by the end-of-PEI callback.
    auto    Before      = InstallEarlierPlan (Bed.Machine, 0x80000000, Mtrrs);
    size_t  CodesBefore = Bed.Core.StatusCodes ().size ();

    Bed.Core.EndOfPei ();

    ExpectEarlierPlanKept (Bed, Mtrrs, Before, CodesBefore);
    EXPECT_EQ (emu::EffectiveMemoryType (Bed.Machine, 0x7FFFFFFF, 0), MemoryType::WriteBack);
    EXPECT_EQ (emu::EffectiveMemoryType (Bed.Machine, 0x10000000, 0), MemoryType::WriteBack);
  }
}

// SMRAM ending at 0x7F400000: [0x7F400000, 4 GB) uncached takes three
// variable MTRRs (2 GB, 8 MB, 4 MB).  A processor with two cannot hold
// the plan: with write-back the default type, applying the part that fit
// would leave [0x7F400000, 0x7F800000) cached.  The earlier plan stays
// and the module says why; with three the plan is applied.
TEST (EndOfPeiMtrrs, APlanNeedingMoreMtrrsThanTheProcessorHasIsNotApplied)
{
  // The list ends with the second variable pair, because one of the two processors tried below has
  // no third.
  const std::vector<uint32_t>  Mtrrs = { 0x2FF, 0x250, 0x258, 0x259, 0x268, 0x26F, 0x200, 0x201, 0x202, 0x203 };
  for (unsigned Variables : { 2u, 3u }) {
    SCOPED_TRACE (std::to_string (Variables) + " variable MTRRs");
    auto  Description = emu::MachineDescription::KabyLakeULaptop ();
    // Set before the bed is built from the description, since the machine takes its MTRR count
    // from there.
    Description.VariableMtrrs = Variables;
    PostMemBed     Bed (true, &Description);
    PreMemWithGap  PreMem;
    PreMem.Install (Bed, 0);
    AddSmramHob (Bed, { { 0x7F000000, 0x400000 } });
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    // The earlier plan stops at 1 GB here instead of 2 GB. Address 0x7F400000 is then uncached
    // under the old plan, so the check for two MTRRs can tell the kept plan from a partly applied
    // one, which would leave it write-back.
    auto    Before      = InstallEarlierPlan (Bed.Machine, 0x40000000, Mtrrs);
    size_t  CodesBefore = Bed.Core.StatusCodes ().size ();

    Bed.Core.EndOfPei ();

    if (Variables == 2) {
      ExpectEarlierPlanKept (Bed, Mtrrs, Before, CodesBefore);
      EXPECT_EQ (emu::EffectiveMemoryType (Bed.Machine, 0x7F400000, 0), MemoryType::Uncached);
      continue;
    }
    EXPECT_EQ (Bed.Machine.PeekMsr (0, 0x2FF), 0xC06u);
    EXPECT_EQ (ValidVariableMtrrs (Bed.Machine), 3u);
    EXPECT_EQ (emu::EffectiveMemoryType (Bed.Machine, 0x7F3FFFFF, 0), MemoryType::WriteBack);
    // One address from each of the three uncached blocks: 4 MB at 0x7F400000, 8 MB at 0x7F800000
    // and 2 GB at 0x80000000. Losing any one of the ranges makes its address write-back.
    for (uint64_t Address : { 0x7F400000ull, 0x7F800000ull, 0xFED00000ull }) {
      EXPECT_EQ (emu::EffectiveMemoryType (Bed.Machine, Address, 0), MemoryType::Uncached) << std::hex << Address;
    }
    // A plan that fits is applied silently; the memory error is reserved for the case where the
    // old plan is kept.
    EXPECT_EQ (Bed.Core.StatusCodes ().size (), CodesBefore);
  }
}

TEST (EndOfPeiMtrrs, S3AndAProcessorWithoutMtrrsLeaveThem)
{
  {
    // An SMRAM HOB is supplied in both blocks, so the untouched registers cannot be put down to
    // missing SMRAM.
    SCOPED_TRACE ("S3 resume");
    PostMemBed  Bed (true);
    emu::PeiCoreConfig  Config;
    Config.BootMode = BOOT_ON_S3_RESUME;
    Bed.Bed.Reboot (Config);
    AddSmramHob (Bed, { { 0x7F800000, 0x800000 } });
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    Bed.Core.EndOfPei ();
    // Zero in the default type register means the enable bit was never set, so the callback did
    // not even begin a plan.
    EXPECT_EQ (Bed.Machine.PeekMsr (0, 0x2FF), 0u);
    EXPECT_EQ (ValidVariableMtrrs (Bed.Machine), 0u);
  }
  {
    SCOPED_TRACE ("CPUID without MTRRs");
    PostMemBed  Bed (true);
    auto  Leaf1 = Bed.Machine.Cpu (0).Cpuid (1, 0);
    // EDX bit 12 of CPUID leaf 1 is the MTRR feature flag. The rest of the leaf is kept, so
    // nothing else about the processor changes.
    Leaf1.Edx &= ~(1u << 12);
    Bed.Machine.Cpu (0).SetCpuid (1, Leaf1);
    AddSmramHob (Bed, { { 0x7F800000, 0x800000 } });
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    Bed.Core.EndOfPei ();
    EXPECT_EQ (Bed.Machine.PeekMsr (0, 0x2FF), 0u);
    for (uint32_t Msr : { 0x250u, 0x259u, 0x268u }) {
      EXPECT_EQ (Bed.Machine.PeekMsr (0, Msr), 0u);
    }
  }
}

/// The wire text the controller should show for the script: each write
/// "S @68W bytes P", each read "S @68R [..] P".
std::vector<std::string> DecodeScript (const uint8_t *Script, size_t Size, uint64_t *DelayMs)
{
  std::vector<std::string>  Ops;
  *DelayMs = 0;
  // An operation is an opcode and a count, followed by that many data bytes for opcode 2 alone. As
  // an example, 02 02 10 FF 00 05 01 01 decodes to "S @68W 10 FF P", a 5 ms delay and "S @68R [..]
  // P". The bound covers the two header bytes, so the script must hold the whole payload of its
  // last write.
  for (size_t At = 0; At + 2 <= Size;) {
    uint8_t  Op = Script[At], N = Script[At + 1];
    At += 2;
    // A delay leaves nothing on the wire. It adds to the total and produces no entry, so the
    // result is shorter than the script by the number of delays.
    if (Op == 0) {
      *DelayMs += N;
      continue;
    }
    std::string  Text = std::string ("S @68") + (Op == 2 ? "W" : "R");
    for (unsigned i = 0; i < N; i++) {
      char  Byte[8];
      if (Op == 2) {
        snprintf (Byte, sizeof (Byte), " %02X", Script[At + i]);
      } else {
        snprintf (Byte, sizeof (Byte), " [..]");
      }
      Text += Byte;
    }
    Ops.push_back (Text + " P");
    // A read's count says how many bytes to fetch and has no payload in the script, so the next
    // header follows at once.
    At += (Op == 2) ? N : 0;
  }
  return Ops;
}

/// Splits the controller's wire text into transfers (each ends with "P"),
/// with the bytes read masked.
std::vector<std::string> Transfers (const std::string &Wire)
{
  std::vector<std::string>  Out;
  std::string               Current;
  std::istringstream        In (Wire);
  std::string               Token;
  while (In >> Token) {
    // The values read depend on the device model, not on the script, so they are replaced by the
    // same mark DecodeScript writes. Their number still has to match.
    if (Token.front () == '[') {
      Token = "[..]";
    }
    Current += (Current.empty () ? "" : " ") + Token;
    if (Token == "P") {
      Out.push_back (Current);
      Current.clear ();
    }
  }
  // A transfer that never reached its stop is kept as a last entry. Dropping it would let a
  // controller left in mid-transfer compare equal to a complete script.
  if (!Current.empty ()) {
    Out.push_back (Current);
  }
  return Out;
}

// Two controllers, each with its own device at 0x68, so the wire text shows which controller the
// module chose. Controller 0 is a PCI function, while controller 4 answers at a fixed address.
struct I2cBed {
  explicit I2cBed (uint8_t ControllerPcd, bool Enabled = true, uint16_t Command = 6)
    : Bed (true),
      Controller0 (Bed.Machine.Add<emu::SerialIoI2c> (21, 0, 0x9D60)),
      Controller4 (Bed.Machine.Add<emu::SerialIoI2c> (SERIAL_IO_FIXED_BAR0_FOR_TEST, 0x9D64)),
      Device0 (0x68), Device4 (0x68)
  {
    // Where the silicon module leaves a PCI-mode controller before the end
    // of PEI: BAR and decoding set, then put in D3hot.
    Controller0.Function ()->Set32 (0x10, 0xFE030000);
    // The default of 6 sets memory space (bit 1) and bus master (bit 2). A test passes 0 to check
    // that the module turns decoding back on itself.
    Controller0.Function ()->Set16 (0x04, Command);
    // The low two bits are the power state, and 3 is D3hot. The module has to bring them to 0
    // before the controller can be used.
    Controller0.Function ()->Set32 (0x84, 0x00000003);
    Controller0.AttachTarget (&Device0);
    Controller4.AttachTarget (&Device4);
    // PCD 0xBD switches the script on or off, and PCD 0xBE picks the controller: 2 selects
    // controller 0 and 4 selects controller 4.
    Bed.Core.SetPcd<uint8_t> (0xBD, Enabled ? 1 : 0);
    Bed.Core.SetPcd<uint8_t> (0xBE, ControllerPcd);
    Bed.BuildBoardInfoHob (0x20);
  }

  // The fixed windows are 0x2000 apart, so controller 4 is at 0xFE020000 + 0x8000 = 0xFE028000.
  static constexpr uint64_t  SERIAL_IO_FIXED_BAR0_FOR_TEST = 0xFE020000 + 4 * 0x2000;

  // Must stay the first member: the constructor takes both controller references from Bed.Machine,
  // and members are initialised in the order they are declared.
  PostMemBed               Bed;
  emu::SerialIoI2c         &Controller0, &Controller4;
  emu::I2cRegisterDevice   Device0, Device4;
};

TEST (EndOfPeiI2c, TheDeviceReceivesTheBoardScript)
{
  uint64_t  DelayMs = 0;
  // The expected text is decoded from the same table the module plays, so an edit to the script
  // carries over by itself. What the test pins is the interpretation and, on the next line, the
  // operation count: 111 transfers plus 2 delays.
  auto      Want    = DecodeScript (kBoardI2cScript, sizeof (kBoardI2cScript), &DelayMs);
  ASSERT_EQ (Want.size () + 2, 113u);          // two of the operations are delays
  struct Row {
    const char  *Name;
    uint8_t     Pcd;
    unsigned    Controller;
    uint16_t    Command;          // controller 0's command register before the end of PEI
    // Number of commands the transmit FIFO holds. At a depth of 4 a 6-byte write cannot be queued
    // in one go, so the module must wait for room partway through.
    unsigned    TxFifoDepth;
  } const  Rows[] = {
    { "PCD 0xBE = 2 runs on controller 0, taken out of D3hot", 2, 0, 6, 64 },
    { "controller 0 with memory decoding off as well", 2, 0, 0, 64 },
    { "PCD 0xBE = 4 runs on controller 4 at its fixed BAR", 4, 4, 6, 64 },
    // The script's 6-byte writes are longer than this FIFO.
    { "a controller whose transmit FIFO holds 4 commands", 2, 0, 6, 4 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    I2cBed  B (R.Pcd, true, R.Command);
    B.Controller0.TxFifoDepth = B.Controller4.TxFifoDepth = R.TxFifoDepth;
    ASSERT_EQ (B.Bed.Run ().Status, EFI_SUCCESS);
    // Taken after the entry has run, so the time measured belongs to the callback. The check
    // further down is a lower bound in nanoseconds, because the transfers take time as well.
    uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
    B.Bed.Core.EndOfPei ();
    emu::SerialIoI2c  &Used  = R.Controller == 0 ? B.Controller0 : B.Controller4;
    emu::SerialIoI2c  &Other = R.Controller == 0 ? B.Controller4 : B.Controller0;
    EXPECT_EQ (Transfers (Used.Wire ()), Want);
    // The wire text alone might not explain a failure at a small depth; a count above zero shows
    // that a command was pushed into a full FIFO.
    EXPECT_EQ (Used.TxOverruns, 0u);
    EXPECT_TRUE (Other.Wire ().empty ());
    EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, DelayMs * 1000000);
    if (R.Controller == 0) {
      // The function was enabled first: memory space, bus master, D0.
      EXPECT_EQ (B.Controller0.Function ()->Get32 (0x04) & 6, 6u);
      EXPECT_EQ (B.Controller0.Function ()->Get32 (0x84) & 3, 0u);
    }
  }
}

// A controller that takes far longer to disable than a transfer's time
// limit: each transfer's disable is given up after its bounded wait, the
// script goes on, and the last disable is still pending at the end.
TEST (EndOfPeiI2c, AControllerSlowToDisableStillGetsTheWholeScript)
{
  uint64_t  DelayMs = 0;
  auto      Want    = DecodeScript (kBoardI2cScript, sizeof (kBoardI2cScript), &DelayMs);
  I2cBed    B (2);
  B.Controller0.SlowDisableReads = 5000;
  ASSERT_EQ (B.Bed.Run ().Status, EFI_SUCCESS);
  auto  &Clock    = fw::VirtualClock::Instance ();
  // The clock is a single shared instance, so the old step is saved and put back after the
  // callback. Without that, later tests would run with 1 ms passing at every time read.
  auto  ReadStep  = Clock.ReadStepNs ();
  Clock.SetReadStepNs (1000000);               // 1 ms a time read: about 640 reads a bounded wait
  B.Bed.Core.EndOfPei ();
  Clock.SetReadStepNs (ReadStep);
  EXPECT_EQ (Transfers (B.Controller0.Wire ()), Want);
  // Confirms that the slow case was really exercised: had the disable finished, the test would say
  // nothing about giving up on it. The next check requires the bus itself to be free all the same.
  EXPECT_TRUE (B.Controller0.Disabling ());
  EXPECT_FALSE (B.Controller0.BusHeld ());
}

TEST (EndOfPeiI2c, NoScriptWithoutThePcdOrTheBoardData)
{
  {
    // PCD 0xBE still names controller 0 here, so the cleared PCD 0xBD is what has to keep the wire
    // silent.
    I2cBed  B (2, false);
    ASSERT_EQ (B.Bed.Run ().Status, EFI_SUCCESS);
    B.Bed.Core.EndOfPei ();
    EXPECT_TRUE (B.Controller0.Wire ().empty ());
  }
}

TEST (EndOfPeiI2c, ATargetThatDoesNotAnswerStopsTheScript)
{
  I2cBed  B (2);
  // The constructor attached the device, so it is removed before the module runs; address 0x68
  // then has nobody to acknowledge it.
  B.Controller0.DetachTarget (0x68);
  ASSERT_EQ (B.Bed.Run ().Status, EFI_SUCCESS);
  B.Bed.Core.EndOfPei ();
  // The first write is refused and nothing follows it.
  EXPECT_EQ (Transfers (B.Controller0.Wire ()).size (), 1u);
  EXPECT_NE (B.Controller0.Wire ().find ("@68W NACK"), std::string::npos);
  EXPECT_GE (B.Controller0.Aborts, 1u);
}

/// The Thunderbolt bed: root port 5 (0:1C.4) on the LP laptop with the router behind it.
struct TbtBed {
  explicit TbtBed (EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION) : Bed (true)
  {
    // The boot mode is settled before anything else is set up, so the PCDs, the board HOB and the
    // router all go into the rebooted bed.
    if (BootMode != BOOT_WITH_FULL_CONFIGURATION) {
      emu::PeiCoreConfig  Config;
      Config.BootMode = BootMode;
      Bed.Bed.Reboot (Config);
    }
    // 0x5A is neither TRUE nor FALSE, so a test can tell a PCD that was left alone from one that
    // was written.
    Bed.Core.SetPcd<uint8_t> (0x103, 0x5A);
    Bed.BuildBoardInfoHob (0x20);
    Bed.SetBoardHook (true);
    RootPort = Bed.Machine.FindPciFunction (0, 0x1C, 4);
    // The router asks for the pad level through a lambda that captures this, so a TbtBed must stay
    // where it was built and not be copied or moved.
    Router   = &Bed.Machine.Add<emu::ThunderboltRouter> (*RootPort, [this] { return PadHigh (); });
  }

  bool PadHigh ()
  {
    const emu::GpioGroupLayout  *Layout = nullptr;
    // The pad number packs the group in bits 16 to 23 and the pad in the low 16 bits. With 8 bytes
    // of configuration per pad, pad 0x14 is at PadCfg + 0xA0, and bit 0 there is the level. An
    // unknown group counts as low.
    uint32_t                    Pad     = 0x02030014;      // group index 3, pad 0x14 on LP
    emu::GpioCommunity          *C      = Bed.Gpio.CommunityOfGroup ((Pad >> 16) & 0xFF, &Layout);
    return C != nullptr && (C->Reg (Layout->PadCfg + 8 * (Pad & 0xFFFF)) & 1) != 0;
  }

  // Stores the choices the module reads, so call it before Bed.Run. StatusVariable = false leaves
  // the router status variable out altogether, which is different from storing it with WasPresent
  // = 0.
  void Setup (uint8_t Mode, uint8_t PowerSignal, uint8_t BootSignal, uint8_t RootPortNumber = 0,
              bool StatusVariable = true, uint8_t WasPresent = 0)
  {
    SetupImage  T;
    T.Set (0x448, Mode).Set (0x452, PowerSignal).Set (0x12D3, BootSignal).Set (0x475, RootPortNumber);
    T.Set (0x457, 20).Set (0x1546, 50).Set (0x1548, 60);
    Bed.StoreSetup (u"Setup", gSetupVariableGuid, T);
    if (StatusVariable) {
      Bed.Core.SetVariable (TBT_HOST_ROUTER_STATUS_NAME, gTbtHostRouterStatusGuid, std::vector<uint8_t>{ 0, WasPresent });
    }
  }

  /// Ends the boot: end of PEI, then a moment for the router to see the last power change.
  void EndOfPei ()
  {
    Bed.Core.EndOfPei ();
    fw::VirtualClock::Instance ().Advance (1000);
  }

  std::vector<uint8_t> Commands ()
  {
    std::vector<uint8_t>  Codes;
    for (const auto &C : Router->Commands ()) {
      Codes.push_back (C.Code);
    }
    return Codes;
  }

  // The filter keeps the presence codes 0x60 to 0x6F in the order they were written, so other
  // progress codes on the same port cannot disturb an exact comparison.
  std::vector<uint8_t> Port80 ()
  {
    std::vector<uint8_t>  Codes;
    for (const auto &A : Bed.Machine.Log ()) {
      if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == 0x80 && (A.Value >= 0x60 && A.Value <= 0x6F)) {
        Codes.push_back ((uint8_t)A.Value);
      }
    }
    return Codes;
  }

  PostMemBed               Bed;
  emu::PciFunction         *RootPort = nullptr;
  emu::ThunderboltRouter   *Router = nullptr;
};

TEST (EndOfPeiThunderbolt, CommandsByBootModeAndChoices)
{
  struct Row {
    const char     *Name;
    EFI_BOOT_MODE  BootMode;
    uint8_t        PowerSignal, BootSignal, WasPresent;
    // F2 sends 0x30 and goes first, F1 sends 0x32, and the presence wait sends 0x08. On S4 with
    // the router present last time both F commands are left out, so 0x08 stands alone.
    std::vector<uint8_t>  Commands;
    std::vector<uint8_t>  Port80;
  } const  Rows[] = {
    { "cold boot, F1 and F2", BOOT_WITH_FULL_CONFIGURATION, 1, 0, 0, { 0x30, 0x32 }, {} },
    { "cold boot, 0x12D3 = 0xFF: only F1", BOOT_WITH_FULL_CONFIGURATION, 1, 0xFF, 0, { 0x32 }, {} },
    { "cold boot, neither", BOOT_WITH_FULL_CONFIGURATION, 0, 0, 0, {}, {} },
    { "S3, router was present: presence wait", BOOT_ON_S3_RESUME, 1, 0, 1, { 0x08 }, { 0x60, 0x61 } },
    { "S4, router was present: F2 skipped, F1 skipped, wait", BOOT_ON_S4_RESUME, 1, 0, 1, { 0x08 }, { 0x60, 0x61 } },
    { "S4, router absent last time: F1 only", BOOT_ON_S4_RESUME, 1, 0, 0, { 0x32 }, {} },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    TbtBed  T (R.BootMode);
    T.Setup (1, R.PowerSignal, R.BootSignal, 0, true, R.WasPresent);
    // Dword 0x18 of a bridge holds its bus numbers, which must be changed to reach the router
    // behind the port. The value is saved before the module runs so that the restore can be
    // checked.
    uint32_t  BusNumbers = T.RootPort->Get32 (0x18);
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    T.EndOfPei ();
    EXPECT_EQ (T.Commands (), R.Commands);
    EXPECT_EQ (T.Port80 (), R.Port80);
    EXPECT_EQ (T.RootPort->Get32 (0x18), BusNumbers);           // restored after every access
    EXPECT_EQ (T.Bed.Pcd (0x103), 1u);
    // Forced on for the sequence and released at its end.
    if (R.PowerSignal != 0) {
      // An ASSERT, because the next two lines index the list. Exactly two changes means that power
      // went on once and off once, with no toggling between commands.
      ASSERT_EQ (T.Router->PowerChanges ().size (), 2u);
      EXPECT_TRUE (T.Router->PowerChanges ()[0].On);
      EXPECT_FALSE (T.Router->PowerChanges ()[1].On);
    } else {
      EXPECT_TRUE (T.Router->PowerChanges ().empty ());
    }
  }
}

TEST (EndOfPeiThunderbolt, MailboxTimeOutAndPresenceCodes)
{
  {
    SCOPED_TRACE ("silent mailbox: 30 polls 100 ms apart, the sequence goes on");
    TbtBed  T;
    // 0x12D3 = 0xFF removes F2, so one command alone runs into the silent mailbox and the time
    // below covers a single time-out.
    T.Setup (1, 1, 0xFF);
    T.Router->SilentMailbox = true;
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
    T.EndOfPei ();
    EXPECT_EQ (T.Commands (), std::vector<uint8_t> ({ 0x32 }));
    // 30 polls of 100 ms make 3 seconds, or 3000000000 ns. The two power changes checked next show
    // that the pad is released even though the command was never answered.
    EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, 30ull * 100 * 1000000);
    EXPECT_EQ (T.Router->PowerChanges ().size (), 2u);
  }
  struct Row {
    const char  *Name;
    bool        Never, Drops;
    uint8_t     Code;
  } const  Rows[] = {
    { "never enumerates: 0x62 after 150 polls", true, false, 0x62 },
    { "drops off: 0x6F", false, true, 0x6F },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    // S3 resume with the router present last time is the combination that leads to the presence
    // wait, as the S3 row of the previous test shows.
    TbtBed  T (BOOT_ON_S3_RESUME);
    T.Setup (1, 1, 0, 0, true, 1);
    T.Router->NeverEnumerates     = R.Never;
    T.Router->DropsAfterEnumerate = R.Drops;
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
    T.EndOfPei ();
    // 0x60 is written when the wait starts, and the second code gives its outcome: 0x61 on
    // success, and here 0x62 or 0x6F in its place.
    EXPECT_EQ (T.Port80 (), std::vector<uint8_t> ({ 0x60, R.Code }));
    if (R.Never) {
      EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, 150ull * 100 * 1000000);
    }
  }
}

TEST (EndOfPeiThunderbolt, ModesAndThePcd)
{
  struct Row {
    const char  *Name;
    uint8_t     Mode;
    // Expected low byte of PCD 0x103. The bed presets 0x5A, so that value means the module wrote
    // nothing, while 0 is a deliberate FALSE.
    uint64_t    Pcd;
    bool        Runs;
  } const  Rows[] = {
    { "mode 0: PCD FALSE, nothing else", 0, 0, false },
    { "mode 2: PCD untouched", 2, 0x5A, false },
    { "mode 3: PCD FALSE, the sequence runs", 3, 0, true },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    TbtBed  T;
    T.Setup (R.Mode, 1, 0);
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    T.EndOfPei ();
    EXPECT_EQ (T.Bed.Pcd (0x103) & 0xFF, R.Pcd);
    EXPECT_EQ (T.Commands ().empty (), !R.Runs);
  }
  {
    SCOPED_TRACE ("no TbtHRStatusVar: nothing powered");
    TbtBed  T;
    // The last argument leaves the status variable out. The PCD is still set to 1, so publishing
    // the mode does not depend on that variable, whereas the power sequence does.
    T.Setup (1, 1, 0, 0, false);
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    T.EndOfPei ();
    EXPECT_TRUE (T.Router->PowerChanges ().empty ());
    EXPECT_EQ (T.Bed.Pcd (0x103), 1u);
  }
}

TEST (EndOfPeiThunderbolt, InfoHobBytesOnThePatternFilledHobSpace)
{
  struct Row {
    const char  *Name;
    uint8_t     Number;
    // Where the HOB should place the root port. Port 5 resolves to 1C.4 and port 25 to 01.0, while
    // the unresolved numbers 0 and 28 are expected to show 1C.4 too, with the number itself still
    // copied unchanged.
    uint8_t     Device, Function;
  } const  Rows[] = {
    { "root port 5: 0:1C.4", 5, 0x1C, 4 },
    { "root port 25: the processor's 1:0", 25, 1, 0 },
    { "0: unresolved", 0, 0x1C, 4 },
    { "28: unresolved", 28, 0x1C, 4 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    TbtBed  T;
    SetupImage  S;
    // Most values repeat the low byte of their own offset, such as 0x59 at 0x459, so a field
    // filled from the wrong setup byte shows up in the comparison.
    S.Set (0x448, 1).Set (0x475, R.Number).Set (0x459, 0x59).Set (0x11F4, 0xF4).Set (0x452, 0).Set (0x455, 0x55);
    S.Set (0x12D6, 1).Set (0x485, 0x85).Set (0x477, 0x77).Set (0x478, 0x78).Set (0x471, 0x71).Set (0x473, 0x73);
    S.Set (0x488, 0x88).Set (0x468, 0x68).Set (0x469, 0x04).Set (0x46A, 0x6A).Set (0x46B, 0x06).Set (0x46D, 0x6D).Set (0x46C, 0x6C);
    T.Bed.StoreSetup (u"Setup", gSetupVariableGuid, S);
    T.Bed.Core.SetVariable (TBT_HOST_ROUTER_STATUS_NAME, gTbtHostRouterStatusGuid, std::vector<uint8_t>{ 0, 0 });
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    T.EndOfPei ();
    auto  Hobs = T.Bed.Core.GuidHobs (gThunderboltInfoHobGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    auto  *D = static_cast<const uint8_t *> (Hobs[0].first);
    // Starts as all zeros, so every byte without an entry below must be zero in the HOB too, and
    // the module cannot leave gaps unwritten.
    std::vector<uint8_t>  Want (THUNDERBOLT_INFO_HOB_DATA_SIZE, 0);
    // Stores little-endian: Put (0x09, 4, 0x02030014) writes 14 00 03 02 at 0x09 to 0x0C.
    auto  Put = [&] (size_t At, unsigned Width, uint32_t V) { for (unsigned i = 0; i < Width; i++) Want[At + i] = (uint8_t)(V >> (8 * i)); };
    Put (0x00, 1, 2);  Put (0x01, 4, 0x1FFF);  Put (0x05, 1, 5);
    Put (0x07, 1, 1);  Put (0x09, 4, 0x02030014);  Put (0x0E, 1, 1);  Put (0x1B, 1, 1);  Put (0x1D, 4, 0x02060002);
    std::memcpy (&Want[0x23], "XTBT", 4);                           // the board's unrouted wake GPE
    // Board bytes 0x65 to 0x6B are taken from the table in use and expected, in order, at 0x27 to
    // 0x2D, so a change in the board data needs no change here.
    const uint8_t  *Board = T.Bed.Block (gBoardPostMemoryBlockGuid, T.Bed.BoardTable ());
    ASSERT_NE (Board, nullptr);
    std::memcpy (&Want[0x27], Board + 0x65, 2);
    Want[0x29] = Board[0x67];
    std::memcpy (&Want[0x2A], Board + 0x68, 4);
    Put (0x2E, 1, 1);
    Put (0x32, 1, 1);  Put (0x33, 1, R.Number);  Put (0x35, 1, R.Device);  Put (0x36, 1, R.Function);
    // One setup byte, 0x11F4, is expected in three places: 0x38, 0x39 and 0x3C.
    Put (0x37, 1, 0x59);  Put (0x38, 1, 0xF4);  Put (0x39, 1, 0xF4);  Put (0x3C, 1, 0xF4);  Put (0x3D, 1, 0x55);
    // The two pad numbers appear again split into halves: 0x02030014 as 0x203 and 0x14, and
    // 0x02060002 as 0x206 and 2.
    Put (0x3E, 2, 0x203);  Put (0x40, 2, 0x14);  Put (0x42, 2, 0x206);  Put (0x44, 2, 2);  Put (0x46, 1, 0);
    Put (0x47, 1, 0x85);  Put (0x48, 1, 0x77);  Put (0x49, 1, 0x78);  Put (0x4A, 1, 0x71);  Put (0x4B, 1, 0x73);  Put (0x4C, 1, 0x88);
    // Setup bytes 0x468 and 0x469 join into the word 0x0468, and 0x46A and 0x46B into 0x066A. The
    // last two bytes change places: 0x46D goes to 0x51 and 0x46C to 0x52.
    Put (0x4D, 2, 0x0468);  Put (0x4F, 2, 0x066A);  Put (0x51, 1, 0x6D);  Put (0x52, 1, 0x6C);
    EXPECT_EQ (std::vector<uint8_t> (D, D + THUNDERBOLT_INFO_HOB_DATA_SIZE), Want);
  }
}


/// Writes the machine saw at a memory address.
std::vector<uint64_t> MmioWrites (emu::Machine &M, uint64_t Address)
{
  // Matches the start address of an access exactly and keeps the order of the log; a wider write
  // that merely covers the address is not counted.
  std::vector<uint64_t>  Values;
  for (const auto &A : M.Log ()) {
    if (A.Kind == emu::Space::Mmio && A.IsWrite && A.Address == Address) {
      Values.push_back (A.Value);
    }
  }
  return Values;
}

TEST (EndOfPeiThunderbolt, PmcRegisterOnlyAtAReadBase)
{
  for (bool Hidden : { false, true }) {
    SCOPED_TRACE (Hidden ? "PMC hidden: PWRM unread, nothing written" : "PWRM + 0x18 gets bits 0-1");
    TbtBed  T;
    T.Setup (1, 1, 0);
    ASSERT_EQ (T.Bed.Run ().Status, EFI_SUCCESS);
    if (Hidden) {
      // Removed after the entry and before the callback, so it is the callback's own read of the
      // base address that finds no device.
      T.Bed.Machine.RemovePciFunction (31, 2);
    }
    T.EndOfPei ();
    auto  Writes = MmioWrites (T.Bed.Machine, 0xFE000018);
    if (Hidden) {
      EXPECT_TRUE (Writes.empty ());
      for (const auto &A : T.Bed.Machine.Log ()) {
        if (A.Kind == emu::Space::Mmio && A.IsWrite) {
          // With the device gone the base would come out as 0, and base + 0x18 would be address
          // 0x18. The whole log is searched for a write there.
          EXPECT_NE (A.Address, 0x18u) << "a write at an unread base of 0";
        }
      }
    } else {
      ASSERT_EQ (Writes.size (), 1u);
      // Only the two bits the callback sets are compared, since the others depend on what the
      // register held before.
      EXPECT_EQ (Writes[0] & 3, 3u);
    }
    EXPECT_EQ (T.Commands (), std::vector<uint8_t> ({ 0x30, 0x32 }));     // the rest still runs
  }
}

TEST (EndOfPeiI2c, AControllerThatNeverEnablesSendsNothing)
{
  I2cBed  B (2);
  // The enable never takes effect, so the module has to give up before it queues a command, and
  // the wire stays empty.
  B.Controller0.NeverEnables = true;
  ASSERT_EQ (B.Bed.Run ().Status, EFI_SUCCESS);
  B.Bed.Core.EndOfPei ();
  EXPECT_TRUE (B.Controller0.Wire ().empty ());
}

}  // namespace
}  // namespace PostMemTest
