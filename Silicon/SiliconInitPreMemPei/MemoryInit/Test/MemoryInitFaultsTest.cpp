/** @file
  Memory initialisation's failure paths on the whole pre-memory stack:
  memory that fails its test is not handed on as tested, PEI memory never
  lands on it, and a PEI core that refuses the install fails the run; a
  DIMM left out counts nowhere.
**/
#include "MemoryInitExpect.h"

#include <Devices/CpuMailboxes.h>
#include <Guid/MemoryInitHobs.h>
#include <Ppi/MemoryInit.h>

#include <algorithm>

namespace MemoryInitTest {
namespace {

constexpr uint32_t  kTestedAttribute = 0x4;

std::vector<const EFI_HOB_RESOURCE_DESCRIPTOR *> SystemMemory (MemoryInitBed &B)
{
  std::vector<const EFI_HOB_RESOURCE_DESCRIPTOR *>  Out;
  for (auto *Hob : B.P.Core.Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    auto  *R = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *> (Hob);
    if (R->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
      Out.push_back (R);
    }
  }
  return Out;
}

/// The system-memory descriptor holding Address (the last one built: PEI
/// memory's own comes before the range it was taken from).
const EFI_HOB_RESOURCE_DESCRIPTOR *Holding (MemoryInitBed &B, uint64_t Address)
{
  const EFI_HOB_RESOURCE_DESCRIPTOR  *Found = nullptr;
  for (auto *R : SystemMemory (B)) {
    if (R->PhysicalStart <= Address && Address < R->PhysicalStart + R->ResourceLength) {
      Found = R;
    }
  }
  return Found;
}

/// A desktop whose cold boot runs no training step (its checks need none).
void Untrained (MemoryInitBed &B)
{
  TrainNothing (B);
}

/// The lane reload of warm and S3 boots (task 0xDD70) as the controller
/// sees it: receive-load requests (bit 20) to a channel's broadcast lane
/// control, by channel and rank, in order.
struct LaneLoads : emu::McExtension {
  std::vector<std::pair<unsigned, unsigned>>  Loads;
  void AfterWrite (uint32_t Offset, unsigned, uint64_t Value) override
  {
    if ((Offset == 0x3080 || Offset == 0x3180) && (Value & (1u << 20)) != 0) {
      Loads.push_back ({ (Offset >> 8) & 1, (unsigned)(Value >> 22) & 3 });
    }
  }
};

/// Every present rank of every populated channel loaded in order (by each
/// run of the task), the reload bit set and the DRAM type's command
/// pattern word written.
void ExpectLanesReloaded (MemoryInitBed &B, const MEMORY_INIT_DATA &D, const LaneLoads &L)
{
  std::vector<std::pair<unsigned, unsigned>>  Expected;
  for (unsigned c = 0; c < 2; c++) {
    if (D.Outputs.Controller.Channel[c].Status != CHANNEL_STATUS_POPULATED) {
      continue;
    }
    for (unsigned r = 0; r < 4; r++) {
      if ((D.Outputs.Controller.Channel[c].RankMask & (1u << r)) != 0) {
        Expected.push_back ({ c, r });
      }
    }
    EXPECT_NE (B.Mc.Get32 (0x4254 + 0x400 * c) & (1u << 4), 0u) << c;
    if (D.Outputs.DramType == DRAM_TYPE_LPDDR3) {
      EXPECT_EQ (B.Mc.Get32 (0x4224 + 0x400 * c), 0x06060606u) << c;
    } else if (D.Outputs.DramType == DRAM_TYPE_DDR4) {
      EXPECT_EQ (B.Mc.Get32 (0x4228 + 0x400 * c), 0x02020202u) << c;
    }
  }
  // Each run of the task (once a pass) loads them all.
  ASSERT_FALSE (Expected.empty ());
  ASSERT_FALSE (L.Loads.empty ());
  ASSERT_EQ (L.Loads.size () % Expected.size (), 0u);
  for (size_t i = 0; i < L.Loads.size (); i += Expected.size ()) {
    EXPECT_TRUE (std::equal (Expected.begin (), Expected.end (), L.Loads.begin () + i)) << "run " << i / Expected.size ();
  }
}

/// Where a clean desktop puts PEI memory.
std::pair<uint64_t, uint64_t> CleanPeiMemory ()
{
  MemoryInitBed  B (Fixture::Desktop);
  Untrained (B);
  EXPECT_TRUE (AllRan (B.Boot ()));
  EXPECT_EQ (B.P.Core.InstalledMemory ().size (), 1u);
  return B.P.Core.InstalledMemory ().empty () ? std::make_pair<uint64_t, uint64_t> (0, 0)
                                              : B.P.Core.InstalledMemory ()[0];
}

TEST (MemoryInitFaults, MemoryThatFailsItsTestIsNotHandedOnAsTestedNorHoldsPeiMemory)
{
  const auto  [PeiBase, PeiLength] = CleanPeiMemory ();
  ASSERT_GT (PeiLength, 0u);

  struct Case {
    const char  *What;
    uint64_t    StuckAt;          ///< a word the range test writes (every 256 KB from a range's start)
    bool        InPeiMemory;
  } Cases[] = {
    { "a stuck bit in low memory below PEI memory", 0x10000000, false },
    { "a stuck bit in the PEI memory candidate", PeiBase + 0x40000, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    MemoryInitBed  B (Fixture::Desktop);
    Untrained (B);
    // The test writes 0x5A5A5A5A: bit 0 of each byte is 0.
    B.Store.StickBitAt (C.StuckAt, 0, 1);
    ASSERT_TRUE (AllRan (B.Boot ()));

    if (!C.InPeiMemory) {
      // The range with the bad word is described, but not as tested memory.
      const auto  *Bad = Holding (B, C.StuckAt);
      ASSERT_NE (Bad, nullptr);
      EXPECT_EQ (Bad->ResourceAttribute & kTestedAttribute, 0u) << std::hex << Bad->PhysicalStart;
      // Every other system-memory range below 4 GB passed and says so.
      for (auto *R : SystemMemory (B)) {
        if (R != Bad && R->PhysicalStart < (4ULL << 30)) {
          EXPECT_NE (R->ResourceAttribute & kTestedAttribute, 0u) << std::hex << R->PhysicalStart;
        }
      }

      // PEI memory where it always is, on tested memory.
      ASSERT_EQ (B.P.Core.InstalledMemory ().size (), 1u);
      EXPECT_EQ (B.P.Core.InstalledMemory ()[0], std::make_pair (PeiBase, PeiLength));
      EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
      continue;
    }
    // No other usable range holds PEI memory: none is installed, nothing
    // is handed on as tested memory, and the run does not announce memory.
    for (auto *R : SystemMemory (B)) {
      EXPECT_EQ (R->ResourceAttribute & kTestedAttribute, 0u) << std::hex << R->PhysicalStart;
    }
    for (const auto &[Base, Length] : B.P.Core.InstalledMemory ()) {
      EXPECT_FALSE (Base <= C.StuckAt && C.StuckAt < Base + Length) << std::hex << Base;
    }
    EXPECT_TRUE (B.P.Core.InstalledMemory ().empty ());
    EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
    auto  Codes = B.MemoryCheckpoints ();
    EXPECT_TRUE (std::find (Codes.begin (), Codes.end (), 0x55) == Codes.end ());
  }
}

TEST (MemoryInitFaults, APeiCoreThatRefusesTheInstallFailsTheRun)
{
  for (EFI_STATUS Refusal : { EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR }) {
    SCOPED_TRACE (testing::Message () << std::hex << Refusal);
    MemoryInitBed  B (Fixture::Desktop);
    Untrained (B);
    B.BeforeDispatch = [&B, Refusal] { B.P.Core.FailInstallPeiMemory (Refusal); };
    ASSERT_TRUE (AllRan (B.Boot ()));
    EXPECT_EQ (B.P.Core.RefusedMemory ().size (), 1u);
    EXPECT_TRUE (B.P.Core.InstalledMemory ().empty ());
    EXPECT_FALSE (B.P.Core.PermanentMemoryInstalled ());
    EXPECT_TRUE (B.Ppi (gMemoryTrainedPpiGuid));
    EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
    auto  Codes = B.MemoryCheckpoints ();
    EXPECT_TRUE (std::find (Codes.begin (), Codes.end (), 0x55) == Codes.end ());
  }
}

TEST (MemoryInitFaults, AProcessorThatKeepsItsMemoryFieldsIsNotResetForThem)
{
  MemoryInitBed  B (Fixture::Desktop);        // its host bridge asks for the mailbox check
  Untrained (B);
  auto  &Boxes = B.P.Machine.Add<emu::CpuMailboxes> (B.P.Host);
  Boxes.MemoryFields       = 0xABC000;        // fields 0, 0, 0, 0 against the policy's 0, 1, 2, 2
  Boxes.MemoryFieldsLocked = true;
  for (int Boot = 0; Boot < 2; Boot++) {
    SCOPED_TRACE (Boot);
    if (Boot != 0) {
      B.Reset (emu::ResetKind::Cold);
    }
    size_t  ResetsBefore = B.P.Machine.Resets ().size ();
    ASSERT_TRUE (AllRan (B.Boot ()));
    // Written once, not taken: no reset of memory initialisation's (the
    // desktop's processor step resets the first boot with 0xE of its own),
    // the failed update reported, and the boot goes on.
    unsigned  Resets = 0;
    for (size_t i = ResetsBefore; i < B.P.Machine.Resets ().size (); i++) {
      Resets += (B.P.Machine.Resets ()[i].Source == "0xCF9" && B.P.Machine.Resets ()[i].Value == 6);
    }
    EXPECT_EQ (Resets, 0u);
    EXPECT_EQ (Boxes.MemoryFields, 0xABC000u);
    EXPECT_TRUE (B.StatusCodeReported (0x00051008));
    EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  }
}

// ---------------------------------------------------------------------------
// A DDR I/O that never comes out of reset.
// ---------------------------------------------------------------------------

TEST (MemoryInitFaults, ADdrIoThatStaysInResetFailsTheBootAtTheStepThatMetIt)
{
  struct Case {
    const char  *What;
    uint32_t    HoldFromStep;     ///< the step id before which the I/O sticks in reset
    uint16_t    FailedAt;         ///< the last task checkpoint of the run
  } Cases[] = {
    { "from power-on: the DRAMs' initialisation", 0x09, 0xDD26 },
    { "from the memory test", 0x3A, 0xDD5B },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    MemoryInitBed  B (Fixture::Desktop);
    TrainNothing (B, BIT28);                          // the memory test, no training step
    B.BeforeStep = [&B, &C] (uint32_t Step) {
      if (Step == C.HoldFromStep) {
        B.Mc.HoldIoReset = true;
      }
    };
    ASSERT_TRUE (AllRan (B.Boot ()));
    EXPECT_TRUE (B.Mc.HoldIoReset);
    EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
    EXPECT_FALSE (B.Ppi (gMemoryInstalledPpiGuid));
    EXPECT_TRUE (B.P.Core.InstalledMemory ().empty ());
    EXPECT_TRUE (B.StatusCodeReported (0x00051004));
    auto  Codes = TableCodes (B);
    ASSERT_FALSE (Codes.empty ());
    EXPECT_EQ (Codes.back (), C.FailedAt) << std::hex << Codes.back ();
    // From power-on the DRAMs are never reset, clocked or given a mode register.
    unsigned  Commands = 0;
    for (const auto &E : B.Dram.Events ()) {
      Commands += (E.What == emu::DramEvent::CkeOn || E.What == emu::DramEvent::ModeRegisterSet ||
                   E.What == emu::DramEvent::ModeRegisterWrite || E.What == emu::DramEvent::Zq);
    }
    if (C.HoldFromStep == 0x09) {
      EXPECT_EQ (Commands, 0u);
    } else {
      EXPECT_GT (Commands, 0u);
    }
  }
}

TEST (MemoryInitFaults, TheDramStoreDecodesWithTheDecoderTheControllerTook)
{
  // The address decoder is staged: the store (the CPU's view of the cells)
  // goes by what the controller took at its last register update.
  MemoryInitBed  B (Fixture::Desktop);
  B.Mc.Write (0x500C, 4, 0x00000104);
  B.Mc.Write (0x5000, 4, 0x00004000);
  EXPECT_EQ (B.Store.Registers ().Dimms[0], 0u);
  EXPECT_EQ (B.Store.Registers ().InterChannel, 0u);
  B.Mc.Write (0x5F08, 4, 1u << 8);
  while ((B.Mc.Read (0x5F08, 4) & (1u << 8)) != 0) {
  }
  EXPECT_EQ (B.Store.Registers ().Dimms[0], 0x104u);
  EXPECT_EQ (B.Store.Registers ().InterChannel, 0x4000u);
}

// ---------------------------------------------------------------------------
// Ranks of 131072 rows: the scrub and the memory test reach the last row.
// ---------------------------------------------------------------------------

TEST (MemoryInitFaults, RanksOf131072RowsAreScrubbedAndTestedToTheirLastRow)
{
  MemoryInitBed  B (Fixture::Desktop);
  TrainNothing (B, BIT28);                            // the memory test, no training step
  B.Set32 (gMemoryBlockGuid, 0x40, 0x1B06204E);       // the desktop's options with ECC on
  B.ClearDimms ();
  // 8 Gb x4 and 16 Gb x8 devices with ECC: 131072 rows, 1024 columns, four groups of four banks.
  auto  X4 = emu::SpdCatalogue::Ddr4_2400_x8 (1);
  X4.DensityCode = 5, X4.DeviceWidthBits = 4, X4.RowCode = 5, X4.Ecc = true;
  X4.Trfc1Ps = 350000, X4.Trfc2Ps = 260000, X4.Trfc4Ps = 160000;
  auto  X8 = emu::SpdCatalogue::Ddr4_2400_x8 (1);
  X8.DensityCode = 6, X8.RowCode = 5, X8.Ecc = true, X8.Serial += 1;
  X8.Trfc1Ps = 550000, X8.Trfc2Ps = 350000, X8.Trfc4Ps = 260000;
  B.AttachDimm (0, emu::BuildSpdImage (X4));
  B.AttachDimm (2, emu::BuildSpdImage (X8));
  // A bit stuck at 1 in the upper half of channel 1's rank, in bank 1 (the
  // bank the memory test sweeps, one line every 256 columns of every 1024th row).
  B.PopulateDram ();
  B.Dram.StickBit (1, 0, 1, 0x1F000, 0x104, 5, 2, 1);
  ASSERT_TRUE (AllRan (B.Boot ()));
  for (const auto &V : B.Engine.Violations ()) {
    ADD_FAILURE () << V;
  }

  const auto  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  EXPECT_EQ (+D->Outputs.EccEnabled, 1u);
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    // The memory test ran without ECC checking; the operating system gets it back.
    EXPECT_EQ (B.Mc.Get32 (0x5004 + 4 * Channel) & 0x3000, 0x3000u) << Channel;
    EXPECT_EQ (B.Mc.Applied32 (0x5004 + 4 * Channel) & 0x3000, 0x3000u) << Channel;
    // The policy asks for scrambling: each channel's scrambler is on with its seed.
    EXPECT_EQ (B.Mc.Get32 (0x2000 + 4 * Channel) & 0x3E0001, 0x3E0001u) << Channel;
    EXPECT_EQ (+D->Outputs.Controller.Channel[Channel].Dimm[0].RowCount, 131072u) << Channel;
    EXPECT_EQ (+D->Outputs.Controller.Channel[Channel].Dimm[0].LaneCount, 9u) << Channel;
  }
  // The memory test reached the upper half and found the bit (which the
  // processor's pattern test of the map cannot see), and what it found is
  // not handed on as tested memory: the rank's lines lie all over the
  // interleaved map.  The boot goes on and says why.
  EXPECT_EQ (+D->Outputs.MemoryTestFailed, 1u);
  EXPECT_TRUE (B.StatusCodeReported (0x00051003));
  ASSERT_FALSE (SystemMemory (B).empty ());
  for (auto *R : SystemMemory (B)) {
    EXPECT_EQ (R->ResourceAttribute & kTestedAttribute, 0u) << std::hex << R->PhysicalStart;
  }
  // The scrub (ECC asks for it) zeroed every rank to its last row.
  struct Cell {
    unsigned  Bank, Row, Col;
  } Cells[] = { { 0, 0, 0 }, { 6, 65535, 8 }, { 7, 65536, 512 }, { 12, 100000, 64 }, { 15, 131071, 1023 } };
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    for (const auto &C : Cells) {
      EXPECT_TRUE (B.Dram.IsZero (Channel, 0, C.Bank, C.Row, C.Col)) << Channel << " " << C.Bank << " " << C.Row;
    }
  }
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
}

// ---------------------------------------------------------------------------
// Saved data of a board with a DIMM the training did not use.
// ---------------------------------------------------------------------------

void WithUnusedDimmByPolicy (MemoryInitBed &B)
{
  TrainNothing (B);
  B.AttachDimm (1, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (1)));
  B.Set8 (gMemoryBlockGuid, 0x56, 2);                 // channel 0: DIMM 1 present, not used
}

TEST (MemoryInitFaults, ABoardWithADimmItDoesNotUseBootsFastAfterACold)
{
  LaneLoads  Loads;                                   // outlives the bed's controller model
  Trained    T (Fixture::Desktop, WithUnusedDimmByPolicy);
  ASSERT_TRUE (T.Boot0);
  const auto  *Cold = T.B.At (0x42);
  ASSERT_NE (Cold, nullptr);
  // The slot was looked at and not used.
  EXPECT_EQ (Cold->Outputs.Controller.Channel[0].Dimm[1].Status, (UINT32)DIMM_STATUS_NOT_USED);
  EXPECT_EQ (Cold->Outputs.Controller.Channel[0].Dimm[0].Status, (UINT32)DIMM_STATUS_PRESENT);

  ASSERT_TRUE (T.FastAgain ()) << "the saved data were not taken";
  auto  Codes = T.B.MemoryCheckpoints ();
  EXPECT_EQ (std::count (Codes.begin (), Codes.end (), 0xDD43), 1) << "the saved registers restored";
  EXPECT_EQ (std::count (Codes.begin (), Codes.end (), 0xDD20), 0) << "no SPD decoding, no training";
  EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));

  // A warm reset with the DRAM-init flag set keeps the training: the
  // lanes load every rank's receive settings again.
  T.B.Mc.AddExtension (&Loads);
  T.B.BeforeDispatch = [&Loads] { Loads.Loads.clear (); };     // the last dispatch's (a boot may reset once)
  const auto  *Warm = T.Again (emu::ResetKind::Warm, true);
  ASSERT_NE (Warm, nullptr);
  ASSERT_EQ (+Warm->Inputs.BootType, 1u);
  ExpectLanesReloaded (T.B, *Warm, Loads);

  // A DIMM put into the slot that was empty is to be used: the board trains again.
  auto  Added = emu::SpdCatalogue::Ddr4_2400_x8 (1);
  Added.Serial = 0x600D0001;
  T.B.AttachDimm (3, emu::BuildSpdImage (Added));
  const auto  *Next = T.Again (emu::ResetKind::Cold);
  ASSERT_NE (Next, nullptr);
  EXPECT_EQ (+Next->Inputs.BootType, 0u);
  const auto  *After = T.B.At (0x42);
  ASSERT_NE (After, nullptr);
  EXPECT_EQ (After->Outputs.Controller.Channel[1].Dimm[1].Status, (UINT32)DIMM_STATUS_PRESENT);
}

// ---------------------------------------------------------------------------
// Two SO-DIMMs in one channel of a processor that drives one a channel.
// ---------------------------------------------------------------------------

/// Channel 0 of the laptop holds two DDR4 SO-DIMMs (DIMM 1 with Ranks1
/// ranks), channel 1 none; the record is also kept as the capability check
/// left it.
template <unsigned Ranks1>
void TwoSoDimmsInChannel0 (MemoryInitBed &B)
{
  TrainNothing (B);
  B.SnapshotSteps.insert (0x07);
  B.ClearDimms ();
  B.AttachDimm (0, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (1)));
  auto  Second = emu::SpdCatalogue::Ddr4_2400_x8 (Ranks1);
  Second.Serial += 5;
  B.AttachDimm (1, emu::BuildSpdImage (Second));
}

/// Channel 0 as a one-DIMM channel holding DIMM Kept (ranks Ranks) alone.
void ExpectOneDimmChannel (const MEMORY_INIT_DATA &D, unsigned Kept, uint8_t Ranks)
{
  const CHANNEL_OUTPUT  &Ch = D.Outputs.Controller.Channel[0];
  EXPECT_EQ (Ch.Status, (UINT32)CHANNEL_STATUS_POPULATED);
  EXPECT_EQ (Ch.Dimm[Kept].Status, (UINT32)DIMM_STATUS_PRESENT);
  EXPECT_EQ (Ch.Dimm[1 - Kept].Status, (UINT32)DIMM_STATUS_NOT_USED);
  EXPECT_EQ (Ch.DimmCount, 1u);
  EXPECT_EQ (+Ch.RankMask, +Ranks);
}

TEST (MemoryInitFaults, ALaptopWithTwoSoDimmsInAChannelTrainsTheOneItUses)
{
  // DIMM 0 is kept on a tie: the laptop's board has terminations for DIMM 0
  // alone, so that channel trains and later boots fast.
  {
    Trained  T (Fixture::Laptop, TwoSoDimmsInChannel0<1>);
    ASSERT_TRUE (T.Boot0) << "the cold boot failed";
    for (int Boot = 0; Boot < 2; Boot++) {
      SCOPED_TRACE (Boot == 0 ? "cold" : "fast");
      if (Boot == 1) {
        ASSERT_TRUE (T.FastAgain ()) << "the saved data were not taken";
        auto  Codes = T.B.MemoryCheckpoints ();
        EXPECT_EQ (std::count (Codes.begin (), Codes.end (), 0xDD20), 0) << "no SPD decoding, no training";
      } else {
        ASSERT_NE (T.B.At (0x07), nullptr);
        ExpectOneDimmChannel (*T.B.At (0x07), 0, 0x1);
      }
      const auto  *D = T.B.At (0x42);
      ASSERT_NE (D, nullptr) << "memory initialisation did not complete";
      ExpectOneDimmChannel (*D, 0, 0x1);
      EXPECT_EQ (+D->Outputs.RankMask, 0x1);
      EXPECT_EQ (D->Outputs.Controller.Channel[0].SizeMb, D->Outputs.Controller.Channel[0].Dimm[0].SizeMb);
      EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
    }
  }

  // A larger DIMM 1 is the one kept: the channel holds its ranks alone.
  MemoryInitBed  B (Fixture::Laptop);
  TwoSoDimmsInChannel0<2> (B);
  B.Boot ();
  ASSERT_NE (B.At (0x07), nullptr);
  ExpectOneDimmChannel (*B.At (0x07), 1, 0xC);
}

TEST (MemoryInitFaults, TheSoDimmALaptopLeavesOutIsNamedAndSetsNothing)
{
  // A slower, smaller DDR4-2133 SO-DIMM beside the 2400 one that is kept.
  MemoryInitBed  B (Fixture::Laptop);
  TrainNothing (B);
  B.ClearDimms ();
  B.AttachDimm (0, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (2)));
  B.AttachDimm (1, emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2133_x16 ()));
  ASSERT_TRUE (AllRan (B.Boot ()));
  const auto  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  ExpectOneDimmChannel (*D, 0, 0x3);
  // The kept DIMM's speed and timings alone.
  EXPECT_EQ (+D->Outputs.DataRate, 2400u);
  EXPECT_EQ (D->Outputs.Controller.Channel[0].Timing[0].tCK, D->Outputs.Controller.Channel[0].Dimm[0].Timing[0].tCK);
  EXPECT_EQ ((B.Mc.Get32 (0x4070) >> 16) & 0x1F, 17u);
  EXPECT_NE (B.P.Machine.DebugOutput ().find ("channel 0 DIMM 1 left out: the controller drives one DIMM a channel"),
             std::string::npos) << B.P.Machine.DebugOutput ();
  // The memory-map record says which DIMM is not used.
  const auto  *Info = OnlyGuidHob<MEMORY_MAP_INFO> (B, gMemoryMapInfoHobGuid);
  ASSERT_NE (Info, nullptr);
  EXPECT_EQ (+Info->Channel[0].Dimm[0].Status, (uint8_t)DIMM_STATUS_PRESENT);
  EXPECT_EQ (+Info->Channel[0].Dimm[1].Status, (uint8_t)DIMM_STATUS_NOT_USED);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
}

// ---------------------------------------------------------------------------
// An extended profile the DIMMs do not carry.
// ---------------------------------------------------------------------------

void AskForTheFirstExtendedProfile (MemoryInitBed &B)
{
  TrainNothing (B);
  B.Set8 (gMemoryBlockGuid, 0x1D, 2);                 // the first extended profile
}

TEST (MemoryInitFaults, AnAbsentExtendedProfileFallsBackToTheStandardOne)
{
  // The desktop's DIMMs carry no extended profile.
  Trained  T (Fixture::Desktop, AskForTheFirstExtendedProfile);
  ASSERT_TRUE (T.Boot0);
  for (int Boot = 0; Boot < 2; Boot++) {
    SCOPED_TRACE (Boot == 0 ? "cold" : "fast");
    if (Boot == 1) {
      ASSERT_TRUE (T.FastAgain ());
    }
    const auto  *D = T.B.At (0x42);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.Config.MemoryProfile, 0u);
    EXPECT_EQ (+D->Outputs.DataRate, 2400u);
    EXPECT_NE (D->Outputs.Controller.Channel[0].Timing[0].tCK, 0u);
    EXPECT_EQ (+D->Outputs.Vdd[0], 1200u);
    EXPECT_TRUE (T.B.StatusCodeReported (0x00051001));
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
  }
}

/// DIMMs with an extended profile at 2667 MT/s (CL 18), the policy asking for it.
void ChooseTheExtendedProfileOfTheDimms (MemoryInitBed &B)
{
  TrainNothing (B);
  B.ClearDimms ();
  for (unsigned Slot : { 0u, 2u }) {
    auto  Part = emu::SpdCatalogue::Ddr4_2400_x8 (1);
    Part.Serial += Slot;
    Part.Xmp = { emu::SpdXmpProfile{ 750, 13500, 13500, 13500, 32000, 45500, 350000, 21000, 3300, 15000, 7500, 7500, 0,
                                     { 16, 17, 18, 19, 20 }, 1350, 1 } };
    B.AttachDimm (Slot, emu::BuildSpdImage (Part));
  }
  B.Set8 (gMemoryBlockGuid, 0x1D, 2);
}

TEST (MemoryInitFaults, AnExtendedProfileChosenIsKeptOnFastWarmAndS3Boots)
{
  Trained  T (Fixture::Desktop, ChooseTheExtendedProfileOfTheDimms);
  ASSERT_TRUE (T.Boot0);
  for (const auto &Boot : kRestoringBoots) {
    SCOPED_TRACE (Boot.What);
    const auto  *D = BootAgain (T, Boot);
    ASSERT_NE (D, nullptr);
    ASSERT_EQ (+D->Inputs.BootType, Boot.BootType);
    // The saved profile restored before the check that the DIMMs carry it:
    // no fall-back, the profile's rate.
    EXPECT_EQ (+D->Inputs.Config.MemoryProfile, 2u);
    EXPECT_EQ (+D->Outputs.XmpProfileBits, 1u);
    EXPECT_FALSE (T.B.StatusCodeReported (0x00051001));
    EXPECT_EQ (+D->Outputs.DataRate, 2667u);
    // The DRAMs' mode registers run the latencies of the controller's restored timings.
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      uint32_t                    Latency = T.B.Mc.Get32 (0x4070 + 0x400 * Channel);
      emu::DecodedModeRegisters  Mr = T.B.Dram.Decode (Channel, 0);
      EXPECT_EQ (Mr.CasLatency, (Latency >> 16) & 0x1F) << Channel;
      EXPECT_EQ (Mr.CasLatency, 18u) << Channel;
      EXPECT_EQ (Mr.CasWriteLatency, ((Latency >> 21) & 0x1F) + 1) << Channel;
    }
    for (const auto &V : T.B.Dram.Violations ()) {
      ADD_FAILURE () << V;
    }
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
  }
}

// ---------------------------------------------------------------------------
// S3 resume on the PEI memory the boot before kept.
// ---------------------------------------------------------------------------

TEST (MemoryInitFaults, S3ResumeInstallsThePeiMemoryTheBootBeforeKept)
{
  LaneLoads  Loads;
  Trained  T (Fixture::Laptop, [] (MemoryInitBed &B) { TrainNothing (B); });
  T.B.Mc.AddExtension (&Loads);
  ASSERT_TRUE (T.Boot0);
  ASSERT_EQ (T.B.P.Core.InstalledMemory ().size (), 1u);
  const auto  Before = T.B.P.Core.InstalledMemory ()[0];
  // The end of the usable range PEI memory was taken from (the top of its
  // own descriptor): a kept base one page higher runs past it.
  uint64_t  UsableEnd = 0;
  for (auto *R : SystemMemory (T.B)) {
    if (R->PhysicalStart == Before.first) {
      UsableEnd = R->PhysicalStart + R->ResourceLength;
    }
  }
  ASSERT_GT (UsableEnd, Before.first + Before.second - 1);
  const uint32_t  PastTheEnd = (uint32_t)(UsableEnd - Before.second + 0x1000);
  // The record handed on keeps where PEI memory lies.
  ASSERT_EQ (T.Saved.size (), (size_t)SAVED_TRAINING_DATA_SIZE);
  EXPECT_EQ (reinterpret_cast<const SAVED_TRAINING_DATA *> (T.Saved.data ())->S3PeiMemoryBase, (uint32_t)Before.first);
  const std::vector<uint8_t>  Kept = T.Saved;

  struct Case {
    const char  *What;
    uint32_t    Base;            ///< the record's S3 PEI memory (0: as kept)
    bool        Installs;
  } Cases[] = {
    { "the range kept", 0, true },
    { "a record without one", 0xFFFFFFFF, false },
    { "a range outside usable DRAM", 0xFED00000, false },
    { "a range that runs past the end of its usable range", PastTheEnd, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    T.Saved = Kept;
    if (C.Base != 0) {
      SetSaved32 (T.Saved, 0x1160, C.Base == 0xFFFFFFFF ? 0 : C.Base);
      Reseal (T.Saved);
    }
    T.B.ForcedBootMode = BOOT_ON_S3_RESUME;
    T.B.BeforeDispatch = [&Loads] { Loads.Loads.clear (); };   // the last dispatch's (a boot may reset once)
    const auto  *D = T.Again (emu::ResetKind::Warm);
    ASSERT_TRUE (T.Boot1);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.BootType, 2u);
    ExpectLanesReloaded (T.B, *D, Loads);
    // The core is never handed a range it would refuse.
    EXPECT_TRUE (T.B.P.Core.RefusedMemory ().empty ());
    EXPECT_EQ (T.B.Ppi (gMemoryInstalledPpiGuid), C.Installs);
    if (!C.Installs) {
      EXPECT_TRUE (T.B.P.Core.InstalledMemory ().empty ());
      continue;
    }
    ASSERT_EQ (T.B.P.Core.InstalledMemory ().size (), 1u);
    const auto  [Base, Length] = T.B.P.Core.InstalledMemory ()[0];
    EXPECT_EQ (std::make_pair (Base, Length), Before);
    EXPECT_TRUE (T.B.P.Core.PermanentMemoryInstalled ());
    const auto  *Holder = Holding (T.B, Base);
    ASSERT_NE (Holder, nullptr);
    EXPECT_LE (Base + Length, Holder->PhysicalStart + Holder->ResourceLength);
  }
}

}  // namespace
}  // namespace MemoryInitTest
