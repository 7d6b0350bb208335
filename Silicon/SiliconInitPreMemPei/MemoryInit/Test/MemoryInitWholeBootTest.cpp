/** @file
  Whole boots of the laptop's memory configurations: soldered LPDDR3, two
  DDR3L SO-DIMMs and one DDR4 SO-DIMM a channel, each with hidden command
  eyes off the codes' power-on values.  One cold boot per configuration
  trains it; the fast, warm and S3 boots and the cold retrains then run on
  the same machine.
**/
#include "MemoryInitExpect.h"

#include <Guid/MemoryInitHobs.h>
#include <Guid/SmramMemoryReserve.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInit.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include <sys/resource.h>

namespace MemoryInitTest {
namespace {

enum class Memory { Lpddr3, Ddr3l, Ddr4 };

/// The command eyes of one channel, every centre off the power-on codes
/// (commands 0x60 on LPDDR3, 0x40 otherwise; control and clocks 0x40) but
/// inside the mode-register eye around them.
emu::CommandEyes HiddenEyes (Memory M, unsigned Channel)
{
  emu::CommandEyes  E;
  E.Enabled = true;
  for (double &h : E.GroupHalf) h = 24;
  for (double &h : E.ControlHalf) h = 24;
  if (M == Memory::Lpddr3) {
    // Positions are code - (clock pair code - the pair's centre); the pairs
    // sit either side of 0x40.
    E.Clock[0] = 0x40 - 3 - Channel;
    E.Clock[1] = 0x40 + 4 + Channel;
    E.Group[2] = E.Group[3] = 0x50 + 2 * Channel;     // first command half
    E.Group[0] = E.Group[1] = 0x54 - Channel;         // second half
    E.Control[0] = 0x43 + Channel;
    E.Control[1] = 0x3E;
  } else {
    // Positions are code - the rank's clock code (power-on 0).
    E.Group[1] = 5 - (double)Channel;
    E.Group[2] = E.Group[3] = -6 + 2.0 * Channel;
    for (unsigned r = 0; r < 4; r++) {
      E.Control[r] = (r & 1) ? -4 : 3 + (double)Channel;
    }
  }
  return E;
}

const char *NameOf (Memory M)
{
  return M == Memory::Lpddr3 ? "LPDDR3" : (M == Memory::Ddr3l ? "DDR3L" : "DDR4");
}

/// A CA-to-DQ permutation of each soldered lane.
std::array<uint8_t, 8> CaPermutation (unsigned Channel, unsigned Lane)
{
  std::array<uint8_t, 8>  P = { 0, 1, 2, 3, 4, 5, 6, 7 };
  for (unsigned i = 0; i < 8; i++) {
    std::swap (P[i], P[(i * 3 + Lane + 2 * Channel + 1) % 8]);
  }
  return P;
}

/// Each channel's window in the command reference (centre, half-width; 0:
/// none), off the reference's power-on value 0 but holding it.  DDR3 and
/// LPDDR3 give the channels one shared reference, trained into their common
/// window.  (LPDDR3's coarse command search needs three coarse codes to pass
/// together under the power-on reference, which a window much off 0
/// narrows the command eyes below.)
struct ReferenceWindow { double Centre, Half; };

ReferenceWindow HiddenReference (Memory M, unsigned Channel)
{
  static const ReferenceWindow  Windows[2][2] = {
    { { 2, 25 }, { -1, 27 } },      // LPDDR3
    { { 2, 28 }, { -3, 24 } },      // DDR3L
  };
  return (M == Memory::Ddr4) ? ReferenceWindow { 0, 0 } : Windows[(unsigned)M][Channel & 1];
}

/// The trained command reference of a channel (DDR4 channel 1: bits 7-13 of the generator).
int ReferenceField (MemoryInitBed &B, Memory M, unsigned Channel)
{
  int  Field = (int)((B.Mc.Get32 (0x84) >> ((M == Memory::Ddr4 && Channel == 1) ? 7 : 0)) & 0x7F);
  return (Field >= 64) ? Field - 128 : Field;
}

/// The laptop with one of its memory configurations.
void Populate (MemoryInitBed &B, Memory M)
{
  if (M != Memory::Lpddr3) {
    B.ClearDimms ();
    auto  Part = (M == Memory::Ddr3l) ? emu::SpdCatalogue::Ddr3l_1600 () : emu::SpdCatalogue::Ddr4_2400_x8 (1);
    B.AttachDimm (0, emu::BuildSpdImage (Part));
    Part.Serial += 1;
    B.AttachDimm (2, emu::BuildSpdImage (Part));
  } else {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 8; b++) {
        B.Dram.SetCaPermutation (c, b, CaPermutation (c, b));
      }
    }
  }
  for (unsigned c = 0; c < 2; c++) {
    B.CommandEyes[c] = HiddenEyes (M, c);
    B.Eye.SetCommandEye (c, HiddenReference (M, c).Centre, HiddenReference (M, c).Half);
  }
  // Receive enable, command reference, late command training, the rank
  // margins and the memory test; the training-results HOB.
  B.Set32 (gMemoryBlockGuid, 0x3C, BIT4 | BIT22 | BIT23 | BIT26 | BIT28);
  B.Set32 (gSaMiscEarlyBlockGuid, 0x4C, BIT1);
}

/// Checkpoints of the training rows: none of them runs on a fast, warm or S3 boot.
bool IsTrainingCode (uint16_t Code)
{
  for (int r = 9; r <= 54; r++) {
    if (kRows[r].Code == Code && (kRows[r].Mask & 0x0E) == 0) {
      return true;
    }
  }
  return false;
}

/// What a configuration's cold boot publishes, written out from its parts'
/// datasheets and the laptop's policy.
struct Expected {
  Memory    M;
  uint16_t  DataRate;        ///< the parts' fastest rate
  uint8_t   SpdType, ModuleType, Ranks;
  uint16_t  VddMv;           ///< 0: not looked at
  uint8_t   DimmInfo[8];     ///< per slot: the SPD's minimum clock period and voltage bytes
};

const Expected  kLpddr3 = { Memory::Lpddr3, 1867, 0x0F, 0x0E, 2, 0,    { 0x09, 0x02, 0, 0, 0x09, 0x02, 0, 0 } };
const Expected  kDdr3l  = { Memory::Ddr3l,  1600, 0x0B, 0x03, 1, 1350, { 0x0A, 0x02, 0, 0, 0x0A, 0x02, 0, 0 } };
const Expected  kDdr4   = { Memory::Ddr4,   2400, 0x0C, 0x03, 1, 1200, { 0x07, 0x02, 0, 0, 0x07, 0x02, 0, 0 } };

/// Every configuration has 4 GB a channel (LPDDR3: two ranks of two 8 Gb
/// x32 devices; DDR3L and DDR4: one rank of eight 4 Gb x8 devices), so
/// one map serves all: 1 GB of MMIO below 4 GB puts TOLUD at 3 GB; TSEG
/// (16 MB) below it, the 1 MB PRMRR below TSEG, no graphics memory; the
/// 1 GB under the hole is remapped above the 8 GB, so TOUUD is 9 GB.  PEI
/// memory (the platform's 0x20507000 bytes, less the 0x517000 its memory
/// types need) sits at the top of the low usable range.
void ExpectMapAndHobs (MemoryInitBed &B, const Expected &X)
{
  EXPECT_EQ (B.P.Machine.PciRead (0, 0, 0, 0xBC, 4) & ~1u, 0xC0000000u);         // TOLUD
  EXPECT_EQ (B.P.Machine.PciRead (0, 0, 0, 0xB8, 4) & ~1u, 0xBF000000u);         // TSEG
  ASSERT_EQ (B.P.Core.InstalledMemory ().size (), 1u);
  EXPECT_EQ (B.P.Core.InstalledMemory ()[0], std::make_pair ((uint64_t)0x9E9F9000, (uint64_t)0x1FFF0000));

  struct Range { uint32_t Type, Attributes; uint64_t Base, Length; };
  const std::vector<Range>  Map = {
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x9E9F9000, 0x20507000 },      // PEI memory
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0, 0xA0000 },
    { EFI_RESOURCE_MEMORY_RESERVED, 0, 0xA0000, 0x60000 },               // legacy segment
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x100000, 0x9E8F9000 },        // 1 MB up to PEI memory
    { EFI_RESOURCE_MEMORY_RESERVED, 0x3C07, 0xBEF00000, 0x100000 },      // PRMRR
    { EFI_RESOURCE_MEMORY_RESERVED, 0, 0xBF000000, 0x1000000 },          // TSEG
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C03, 0x100000000, 0x100000000 },    // 4-8 GB
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C03, 0x200000000, 0x40000000 },     // 8-9 GB
  };
  std::vector<Range>  Seen;
  for (auto *H : B.P.Core.Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    auto  *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *> (H);
    if (R->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY || R->ResourceType == EFI_RESOURCE_MEMORY_RESERVED) {
      Seen.push_back ({ R->ResourceType, R->ResourceAttribute, R->PhysicalStart, R->ResourceLength });
    }
  }
  ASSERT_EQ (Seen.size (), Map.size ());
  for (size_t i = 0; i < Map.size (); i++) {
    EXPECT_EQ (Seen[i].Type, Map[i].Type) << i;
    EXPECT_EQ (Seen[i].Attributes, Map[i].Attributes) << i;
    EXPECT_EQ (Seen[i].Base, Map[i].Base) << i;
    EXPECT_EQ (Seen[i].Length, Map[i].Length) << i;
  }

  const auto  *Smram = OnlyGuidHob<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK> (B, gEfiSmmPeiSmramMemoryReserveGuid);
  ASSERT_NE (Smram, nullptr);
  ASSERT_EQ (Smram->NumberOfSmmReservedRegions, 2u);
  EXPECT_EQ (Smram->Descriptor[0].PhysicalStart, 0xBF000000u);
  EXPECT_EQ (Smram->Descriptor[0].PhysicalSize, 0x1000u);
  EXPECT_EQ (Smram->Descriptor[1].PhysicalStart, 0xBF001000u);

  const auto  *Map1 = OnlyGuidHob<MEMORY_MAP_INFO> (B, gMemoryMapInfoHobGuid);
  ASSERT_NE (Map1, nullptr);
  EXPECT_EQ (+Map1->DataWidth, 64);
  EXPECT_EQ (+Map1->DramType, X.M == Memory::Lpddr3 ? DRAM_TYPE_LPDDR3 : (X.M == Memory::Ddr3l ? DRAM_TYPE_DDR3 : DRAM_TYPE_DDR4));
  EXPECT_EQ (+Map1->DataRate, X.DataRate);
  EXPECT_EQ (+Map1->EccType, 3);
  EXPECT_EQ (+Map1->TotalMb, 8192u);
  EXPECT_EQ (+Map1->ChannelCount, 2);
  if (X.VddMv != 0) {
    EXPECT_EQ (+Map1->Vdd[0], X.VddMv);
  }
  for (unsigned c = 0; c < 2; c++) {
    const auto  &Ch = Map1->Channel[c];
    EXPECT_EQ (+Ch.Status, CHANNEL_STATUS_POPULATED) << c;
    EXPECT_EQ (+Ch.Index, c);
    EXPECT_EQ (+Ch.DimmCount, 1) << c;
    EXPECT_EQ (+Ch.Dimm[0].Status, DIMM_STATUS_PRESENT) << c;
    EXPECT_EQ (+Ch.Dimm[0].SizeMb, 4096u) << c;
    EXPECT_EQ (+Ch.Dimm[0].RankCount, X.Ranks) << c;
    EXPECT_EQ (+Ch.Dimm[0].MemoryType, X.SpdType) << c;
    EXPECT_EQ (+Ch.Dimm[0].ModuleType, X.ModuleType) << c;
    EXPECT_EQ (+Ch.Dimm[0].BusWidth, 3) << c;                 // 64 bits, no ECC
    EXPECT_EQ (+Ch.Dimm[1].Status, DIMM_STATUS_ABSENT) << c;
    EXPECT_EQ (+Ch.Dimm[1].SizeMb, 0u) << c;
  }

  const auto  *Info = OnlyGuidHob<MEMORY_INIT_INFO> (B, gMemoryInitInfoHobGuid);
  ASSERT_NE (Info, nullptr);
  EXPECT_EQ (+Info->Revision, 2);
  EXPECT_EQ (+Info->BootType, 0u);
  EXPECT_EQ (+Info->TsegSizeMb, 16u);
  EXPECT_EQ (+Info->TsegBaseMb, 3056u);
  EXPECT_EQ (+Info->PrmrrSizeMb, 1u);
  EXPECT_EQ (+Info->PrmrrBaseMb, 3055u);
  EXPECT_EQ (+Info->GttBaseMb, 3072u);
  EXPECT_EQ (+Info->MmioSizeMb, 1024u);
  EXPECT_EQ (+Info->PciExpressBase, 0xE0000000u);

  const auto  *Dimm = OnlyGuidHob<uint8_t> (B, gDimmInfoHobGuid);
  ASSERT_NE (Dimm, nullptr);
  EXPECT_EQ (std::vector<uint8_t> (Dimm, Dimm + 8), std::vector<uint8_t> (X.DimmInfo, X.DimmInfo + 8));
  EXPECT_EQ (B.P.Core.GuidHobs (gSavedTrainingDataHobGuid).size (), 1u);
}

/// Each module's part number in the memory-map HOB, the same on every boot
/// type: DDR4's 20 bytes from SPD byte 329, DDR3's 18 from byte 128 and two
/// zeros (its revision code that follows is no part of it).
void ExpectPartNumbers (MemoryInitBed &B, const Expected &X)
{
  if (X.M == Memory::Lpddr3) {
    return;
  }
  const auto  *Map = OnlyGuidHob<MEMORY_MAP_INFO> (B, gMemoryMapInfoHobGuid);
  ASSERT_NE (Map, nullptr);
  for (unsigned c = 0; c < 2; c++) {
    const auto           &Image = B.Dimms.at (2 * c)->Image;
    std::vector<uint8_t>  Want (20, 0);
    if (X.M == Memory::Ddr4) {
      std::copy (&Image[329], &Image[349], Want.begin ());
    } else {
      std::copy (&Image[128], &Image[146], Want.begin ());
    }
    const uint8_t  *Got = Map->Channel[c].Dimm[0].PartNumber;
    EXPECT_EQ (std::vector<uint8_t> (Got, Got + 20), Want) << c;
  }
}

/// The trained command, control and clock codes against the hidden eyes:
/// each code within one step of the middle of the window it serves (a code
/// several ranks or clock pairs share: their common window).
void ExpectCommandsCentred (MemoryInitBed &B, Memory M)
{
  auto  Code = [&] (unsigned c, uint32_t Register, unsigned Field) {
    return (int)((B.Mc.Get32 (Register + 0x100 * c) >> (7 * Field)) & 0x7F);
  };
  auto  Near = [] (double Code, double Lo, double Hi) {
    double  d = Code - (Lo + Hi) / 2;
    return std::fabs (std::fmod (d + 0x40 + 0x800, 0x80) - 0x40) <= 1.0;
  };
  for (unsigned c = 0; c < 2; c++) {
    SCOPED_TRACE (c);
    const emu::CommandEyes  &E = B.CommandEyes[c];
    if (M == Memory::Lpddr3) {
      // A code sits at code - (pair code - the pair's centre).
      double  Skew[2] = { Code (c, 0x180C, 0) - E.Clock[0], Code (c, 0x180C, 1) - E.Clock[1] };
      // The clock-pair correction leaves the pairs as far apart as their
      // centres; the normalisation then moved every code of the channel left
      // by the receive-enable slack (here more than 20 codes).
      EXPECT_LE (std::fabs ((Skew[1] - Skew[0])), 1.0);
      EXPECT_LT (Skew[0], -20.0);
      EXPECT_TRUE (Near (Code (c, 0x1A08, 0), E.Group[2] + Skew[0], E.Group[2] + Skew[0])) << Code (c, 0x1A08, 0);
      EXPECT_TRUE (Near (Code (c, 0x1208, 0), E.Group[3] + Skew[0], E.Group[3] + Skew[0])) << Code (c, 0x1208, 0);
      EXPECT_TRUE (Near (Code (c, 0x1A08, 1), E.Group[0] + Skew[1], E.Group[0] + Skew[1])) << Code (c, 0x1A08, 1);
      EXPECT_TRUE (Near (Code (c, 0x1408, 0), E.Group[1] + Skew[1], E.Group[1] + Skew[1])) << Code (c, 0x1408, 0);
      for (unsigned r = 0; r < 2; r++) {
        double  Lo = std::max (E.Control[r] + Skew[0], E.Control[r] + Skew[1]) - E.ControlHalf[r];
        double  Hi = std::min (E.Control[r] + Skew[0], E.Control[r] + Skew[1]) + E.ControlHalf[r];
        EXPECT_TRUE (Near (Code (c, 0x1C18, r), Lo, Hi)) << r << ": " << Code (c, 0x1C18, r);
        EXPECT_LT (B.Eye.CommandExcess (c, r, -1, false), -20.0) << r;
      }
      continue;
    }

    // DDR3 and DDR4: a code sits at code - the rank's clock code.
    double  Lo[3] = { -1e9, -1e9, -1e9 }, Hi[3] = { 1e9, 1e9, 1e9 };
    for (unsigned r = 0; r < 4; r++) {
      if (!B.Dram.Present (c, r)) {
        continue;
      }
      int  Clock = Code (c, 0x180C, r);
      EXPECT_TRUE (Near (Code (c, 0x1C18, r), Clock + E.Control[r], Clock + E.Control[r])) << r << ": " << Code (c, 0x1C18, r);
      for (unsigned g = 1; g < 3; g++) {
        Lo[g] = std::max (Lo[g], Clock + E.Group[g] - E.GroupHalf[g]);
        Hi[g] = std::min (Hi[g], Clock + E.Group[g] + E.GroupHalf[g]);
      }
    }
    EXPECT_TRUE (Near (Code (c, 0x1408, 0), Lo[1], Hi[1])) << Code (c, 0x1408, 0);
    EXPECT_TRUE (Near (Code (c, 0x1A08, 0), Lo[2], Hi[2])) << Code (c, 0x1A08, 0);
  }
}

/// The command margins the cold boot reports in its margin results and
/// training-results HOB: the hidden eyes' half-widths around the trained
/// codes.  With a command-reference window, which DDR3 shares between its
/// channels: the reference in the middle of the channels' common window,
/// and every rank's reference margins (slot 7, the HOB) those of the shared
/// search, on each side the smaller room the two channels' windows leave.
void ExpectCommandMargins (MemoryInitBed &B, Memory M)
{
  const MEMORY_INIT_DATA  *D = B.At (0x48);
  ASSERT_NE (D, nullptr);
  auto  Hobs = B.P.Core.GuidHobs (gTrainingResultsHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  ASSERT_GE (Hobs[0].second, 0x235Du);
  std::vector<ReferenceRoom>  Rooms;
  double                      Lo = -1e9, Hi = 1e9;
  for (unsigned c = 0; c < 2; c++) {
    const ReferenceWindow  W = HiddenReference (M, c);
    Lo = std::max (Lo, W.Centre - W.Half);
    Hi = std::min (Hi, W.Centre + W.Half);
    ExpectRankCommandMargins (B, *D, c, static_cast<const uint8_t *> (Hobs[0].first), ReferenceField (B, M, c), W.Centre, W.Half,
                              &Rooms);
  }
  if (Rooms.empty ()) {
    return;
  }

  EXPECT_LE (std::fabs (ReferenceField (B, M, 0) - (Lo + Hi) / 2), 2.0);
  double  Low = 1e9, High = 1e9;
  for (const auto &R : Rooms) {
    Low  = std::min (Low, R.Low);
    High = std::min (High, R.High);
  }
  const auto  &Results = *reinterpret_cast<const MARGIN_RESULTS *> (D->Outputs.MarginResults);
  for (const auto &R : Rooms) {
    SCOPED_TRACE (testing::Message () << "channel " << R.Channel << " rank " << R.Rank);
    const MARGIN_ENTRY  &V = Results.Entry[7][MARGIN_INDEX (R.Rank, R.Channel, 0)];
    EXPECT_LE (std::fabs (V.Low / 10.0 - Low), 2.0) << V.Low;
    EXPECT_LE (std::fabs (V.High / 10.0 - High), 2.0) << V.High;
    EXPECT_LE (std::fabs (R.HobRank[0x11] - Low), 2.0);
    EXPECT_LE (std::fabs (R.HobRank[0x12] - High), 2.0);
  }
}

void ExpectNoViolations (const MemoryInitBed &B)
{
  for (const auto &V : B.Dram.Violations ()) {
    ADD_FAILURE () << V;
  }
  for (const auto &V : B.Engine.Violations ()) {
    ADD_FAILURE () << V;
  }
}

/// The PMC's DRAM-init flag (a later phase sets it once memory is in use).
bool DramInitFlag (MemoryInitBed &B)
{
  return (B.P.Machine.FindPciFunction (0, 31, 2)->Get32 (0xA0) & (1u << 23)) != 0;
}

void SetDramInitFlag (MemoryInitBed &B, bool Set)
{
  auto  *F = B.P.Machine.FindPciFunction (0, 31, 2);
  F->Set32 (0xA0, Set ? (F->Get32 (0xA0) | (1u << 23)) : (F->Get32 (0xA0) & ~(1u << 23)));
}

/// The codes of a boot's table run: those the table gives for its boot type.
void ExpectRowsOf (MemoryInitBed &B, unsigned BootType)
{
  const auto  *D = B.At (5) != nullptr ? B.At (5) : B.At (4);
  ASSERT_NE (D, nullptr);
  auto  Codes = TableCodes (B);
  EXPECT_EQ (Codes, ExpectedCodes (BootType, InputsOf (*D)));
  if (BootType != 0) {
    for (uint16_t Code : Codes) {
      EXPECT_FALSE (IsTrainingCode (Code)) << std::hex << Code;
    }
  }
}

double Seconds (std::chrono::steady_clock::time_point Since)
{
  return std::chrono::duration<double> (std::chrono::steady_clock::now () - Since).count ();
}

/// One cold boot, then fast, warm and S3 boots and the two cold retrains on the same machine.
void WholeBoots (const Expected &X)
{
  MemoryInitBed  B;
  Populate (B, X.M);
  // A stored record the policy hands over but whose CRC fails: the boot
  // trains cold with the policy of a machine that has saved data.
  B.SavedData.assign (SAVED_TRAINING_DATA_SIZE, 0);
  B.SnapshotSteps.insert (0x48);
  auto  Start = std::chrono::steady_clock::now ();
  ASSERT_TRUE (AllRan (B.Boot ()));
  const double  ColdSeconds = Seconds (Start);
  ASSERT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  ASSERT_NE (B.At (4), nullptr);
  EXPECT_EQ (+B.At (4)->Inputs.BootType, 0u);
  ExpectRowsOf (B, 0);
  ExpectCommandsCentred (B, X.M);
  ExpectNoViolations (B);
  ExpectMapAndHobs (B, X);
  ExpectPartNumbers (B, X);
  ExpectCommandMargins (B, X.M);
  const unsigned  ColdAccesses = B.Mc.Reads () + B.Mc.Writes ();
  std::map<uint32_t, uint32_t>  Trained;
  for (uint32_t O : SavedRegisterOffsets ()) {
    Trained[O] = B.Mc.Get32 (O);
  }
  const std::vector<uint8_t>  Saved = B.SavedRecord ();
  ASSERT_EQ (Saved.size (), (size_t)SAVED_TRAINING_DATA_SIZE);

  // A power cycle (the controller loses every register) and a fast boot.
  B.Reset (emu::ResetKind::Cold);
  B.SavedData = Saved;
  Start = std::chrono::steady_clock::now ();
  ASSERT_TRUE (AllRan (B.Boot ()));
  const double  FastSeconds = Seconds (Start);
  ASSERT_NE (B.At (4), nullptr);
  EXPECT_EQ (+B.At (4)->Inputs.BootType, 3u);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  ExpectRowsOf (B, 3);
  ExpectPartNumbers (B, X);
  unsigned  Different = 0;
  for (const auto &R : Trained) {
    if (R.first == 0x5030 || R.first == 0x5060) {
      continue;      // command registers: what they show depends on what was last asked
    }
    Different += B.Mc.Get32 (R.first) != R.second;
    EXPECT_EQ (B.Mc.Get32 (R.first), R.second) << std::hex << R.first;
    if (Different > 4) {
      break;
    }
  }
  const unsigned  FastAccesses = B.Mc.Reads () + B.Mc.Writes ();
  // The figures bench/memory-boot-bench.sh collects (peak resident: the whole process so far).
  struct rusage  Usage = {};
  getrusage (RUSAGE_SELF, &Usage);
  std::printf ("memory-boot-bench: %-6s cold %5.2f s %7u accesses | fast %5.2f s %5u accesses, %.2f %% of cold | peak resident %ld MB\n",
               NameOf (X.M), ColdSeconds, ColdAccesses, FastSeconds, FastAccesses, 100.0 * FastAccesses / ColdAccesses,
               Usage.ru_maxrss / 1024);
  EXPECT_LT (FastAccesses * 20u, ColdAccesses);

  // A warm reset once a later phase has used memory: the data stay, and
  // the low-memory check restores every byte it tries.
  std::vector<uint8_t>  Pattern (0x1000);
  for (size_t i = 0; i < Pattern.size (); i++) {
    Pattern[i] = (uint8_t)(i * 13 + 5);
  }
  B.P.Machine.PhysWrite (0, Pattern.data (), Pattern.size ());
  const uint64_t  Words[] = { 0x10000008, 0x40000010, 0x9E9F9010 };
  for (uint64_t A : Words) {
    B.P.Machine.MmioWrite (A, 8, A * 0x9E3779B97F4A7C15ULL);
  }
  B.Mc.Set32 (0x5D10, 1);
  B.Reset (emu::ResetKind::Warm);
  SetDramInitFlag (B, true);
  B.SavedData = Saved;
  ASSERT_TRUE (AllRan (B.Boot ()));
  ASSERT_NE (B.At (4), nullptr);
  EXPECT_EQ (+B.At (4)->Inputs.BootType, 1u);
  ExpectRowsOf (B, 1);
  ExpectPartNumbers (B, X);
  // The memory test of a full configuration writes its word at every 256 KB (here the first).
  std::vector<uint8_t>  After (0x1000), Tested = Pattern;
  std::memset (Tested.data (), 0x5A, 4);
  B.P.Machine.PhysRead (0, After.data (), After.size ());
  EXPECT_EQ (After, Tested);
  for (uint64_t A : Words) {
    EXPECT_EQ (B.P.Machine.MmioRead (A, 8), A * 0x9E3779B97F4A7C15ULL) << std::hex << A;
  }
  // The non-destructive check: each byte takes its address's low byte, then its own value again.
  std::vector<uint64_t>  Writes;
  for (const auto &A : B.P.Machine.Log ()) {
    if (A.IsWrite && A.Address == 0x123 && A.Width == 1) {
      Writes.push_back (A.Value);
    }
  }
  EXPECT_EQ (Writes, (std::vector<uint64_t>{ 0x23, Pattern[0x123] }));

  // S3 resume: memory kept (nothing tests it), no result HOB, the DRAM-init flag set.
  B.P.Machine.PhysWrite (0, Pattern.data (), Pattern.size ());
  B.Reset (emu::ResetKind::Warm);
  SetDramInitFlag (B, false);
  B.ForcedBootMode = BOOT_ON_S3_RESUME;
  B.SavedData = Saved;
  ASSERT_TRUE (AllRan (B.Boot ()));
  B.ForcedBootMode.reset ();
  ASSERT_NE (B.At (4), nullptr);
  EXPECT_EQ (+B.At (4)->Inputs.BootType, 2u);
  ExpectRowsOf (B, 2);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  for (const EFI_GUID *Guid : { &gMemoryInitInfoHobGuid, &gMemoryMapInfoHobGuid, &gSavedTrainingDataHobGuid, &gDimmInfoHobGuid,
                                &gTrainingResultsHobGuid }) {
    EXPECT_TRUE (B.P.Core.GuidHobs (*Guid).empty ());
  }
  EXPECT_TRUE (DramInitFlag (B));
  B.P.Machine.PhysRead (0, After.data (), After.size ());
  EXPECT_EQ (After, Pattern);
  for (uint64_t A : Words) {
    EXPECT_EQ (B.P.Machine.MmioRead (A, 8), A * 0x9E3779B97F4A7C15ULL) << std::hex << A;
  }

  // Another policy before a warm boot trains cold (the new policy trains
  // only the memory test, which keeps the retrains short).
  B.Set32 (gMemoryBlockGuid, 0x3C, BIT28);
  B.Mc.Set32 (0x5D10, 1);
  B.Reset (emu::ResetKind::Warm);
  SetDramInitFlag (B, true);
  B.SavedData = Saved;
  ASSERT_TRUE (AllRan (B.Boot ()));
  ASSERT_NE (B.At (4), nullptr);
  EXPECT_EQ (+B.At (4)->Inputs.BootType, 0u);
  ExpectRowsOf (B, 0);
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  const std::vector<uint8_t>  Saved2 = B.SavedRecord ();
  ASSERT_EQ (Saved2.size (), (size_t)SAVED_TRAINING_DATA_SIZE);

  // Another module (or soldered part) with another serial number before a fast boot trains cold.
  if (X.M == Memory::Lpddr3) {
    auto  Part = emu::SpdCatalogue::Lpddr3_1866 ();
    Part.Serial ^= 0x00FF0000;
    B.SolderedSpd[2] = emu::BuildSpdImage (Part);
  } else {
    auto  Part = (X.M == Memory::Ddr3l) ? emu::SpdCatalogue::Ddr3l_1600 () : emu::SpdCatalogue::Ddr4_2400_x8 (1);
    Part.Serial = 0x87654321;
    B.AttachDimm (2, emu::BuildSpdImage (Part));
  }
  B.Reset (emu::ResetKind::Cold);
  B.SavedData = Saved2;
  ASSERT_TRUE (AllRan (B.Boot ()));
  ASSERT_NE (B.At (4), nullptr);
  EXPECT_EQ (+B.At (4)->Inputs.BootType, 0u);
  auto  Codes = B.MemoryCheckpoints ();
  EXPECT_NE (std::find (Codes.begin (), Codes.end (), 0xDD20), Codes.end ()) << "the modules were decoded";
  EXPECT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
}

TEST (MemoryInitWholeBoot, SolderedLpddr3) { WholeBoots (kLpddr3); }
TEST (MemoryInitWholeBoot, TwoDdr3lSoDimms) { WholeBoots (kDdr3l); }
TEST (MemoryInitWholeBoot, Ddr4SoDimmInEachChannel) { WholeBoots (kDdr4); }

// ---------------------------------------------------------------------------
// Fast LPDDR3 on the low-power processor: the write optimisation runs with
// relaxed turnarounds (task 0xDD11).
// ---------------------------------------------------------------------------

/// Every write of the channels' 0x400C, with the checkpoint of the task that made it.
struct TurnaroundWrites : emu::McExtension {
  struct Write { uint16_t Task; unsigned Channel; uint32_t Value; };
  const emu::McRegisters  *Mc = nullptr;
  std::vector<Write>       Writes;

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override
  {
    if ((Offset == 0x400C || Offset == 0x440C) && Width == 4) {
      Writes.push_back ({ Mc->Checkpoints ().empty () ? (uint16_t)0 : Mc->Checkpoints ().back (), (Offset >> 10) & 1u, (uint32_t)Value });
    }
  }
};

TEST (MemoryInitWholeBoot, Lpddr3At2133RelaxesTheTurnaroundsForItsWriteOptimisationAndRestoresThem)
{
  TurnaroundWrites  Watch;
  MemoryInitBed     B;
  Watch.Mc = &B.Mc;
  B.Mc.AddExtension (&Watch);
  auto  Part = emu::SpdCatalogue::Lpddr3_1866 ();
  Part.TckPs        = 938;                 // 2133 MT/s
  Part.CasLatencies = { 12, 14, 16 };
  B.SolderedSpd[0] = B.SolderedSpd[2] = emu::BuildSpdImage (Part);
  B.Set32 (gMemoryBlockGuid, 0x3C, BIT28);  // no other training: the step needs none
  ASSERT_TRUE (AllRan (B.Boot ()));
  ASSERT_TRUE (B.Ppi (gMemoryInstalledPpiGuid));
  const auto  *D = B.At (0x42);
  ASSERT_NE (D, nullptr);
  ASSERT_EQ (+D->Outputs.DataRate, 2133u);
  ASSERT_EQ (+D->Inputs.CpuFamily, 0x806E0u);
  ExpectRowsOf (B, 0);
  auto  Codes = B.MemoryCheckpoints ();
  ASSERT_EQ (std::count (Codes.begin (), Codes.end (), 0xDD11), 1);     // the 2133 pass only

  for (unsigned c = 0; c < 2; c++) {
    SCOPED_TRACE (c);
    uint32_t               Before = 0;
    std::vector<uint32_t>  During;
    bool                   Seen = false;
    for (const auto &W : Watch.Writes) {
      if (W.Channel != c) {
        continue;
      }
      if (W.Task == 0xDD11) {
        During.push_back (W.Value);
      } else if (!During.empty ()) {
        break;
      } else {
        Before = W.Value;
        Seen   = true;
      }
    }
    ASSERT_TRUE (Seen);
    // 8 more in bits 0-5 and 8-13 (modulo 64), the rest kept; then the value from before.
    uint32_t  Relaxed = (Before & ~0x3F3Fu) | ((Before + 8) & 0x3F) | ((((Before >> 8) + 8) & 0x3F) << 8);
    ASSERT_GE (During.size (), 2u);
    EXPECT_EQ (During.front (), Relaxed) << std::hex << Before;
    EXPECT_EQ (During.back (), Before);
  }
  ExpectNoViolations (B);
}

}  // namespace
}  // namespace MemoryInitTest
