/** @file
  SPD decoding and profile timings from the module's code: task 0xDD20
  over SPD images built from part descriptions (the same builder the SPD
  EEPROM model is loaded from), on a host call table.  Expected timings
  are derived here from each part's datasheet times.
**/
#include "../MemoryInit.h"
#include "HostCallTable.h"

#include <Devices/SpdImageGenerator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using emu::SpdPart;
using emu::SpdType;
namespace Catalogue = emu::SpdCatalogue;

// A key into the host register map more than an address: MmioRead32 is pointed at HostRead32, so
// nothing has to be mapped here.
constexpr uint32_t  kMchBar     = 0xFED10000;
constexpr uint32_t  kPciExpress = 0xE0000000;

// Backs HostRead32 for the whole test binary. It is global because the call table takes plain
// function pointers, so SetUp has to empty it to keep values from leaking between tests.
std::map<uint32_t, uint32_t>  gRegisters;

// An address with no stored value reads as 0, since operator[] inserts a zero entry for a missing
// key.
UINT32 EFIAPI HostRead32 (UINT32 Address) { return gRegisters[Address]; }
// Packs bus, device and function at bits 20, 15 and 12, the PCI Express configuration space
// layout. The result is an offset without the base, which goes into Inputs.PciExpressBase
// separately.
UINT32 EFIAPI HostPciOffset (UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register)
{
  return ((UINT32)Bus << 20) | ((UINT32)Device << 15) | ((UINT32)Function << 12) | Register;
}

/// Time in ps to clocks at tCK in ps, with the 1 % guard band.
uint32_t Clocks (double Ps, double TckPs)
{
  const double  Fs = Ps * 1000, Tck = TckPs * 1000;
  // Works in femtoseconds: takes off 1 % of a clock, then rounds up. 15000 ps at 833.333 ps gives
  // (15000000 - 8333 + 833332) / 833333 = 18. Without the guard band it would be 19, because 18
  // clocks of 833333 fs fall 6 fs short of 15 ns.
  return (uint32_t)((Fs - (uint32_t)(Tck / 100) + Tck - 1) / Tck);
}

// Holds one input and output record per scenario. A test fills slots with Put, sets options
// straight in Data->Inputs, calls ProcessSpdData, then reads results through Dimm, Channel and
// Timing. Options must be set after SetUp, which replaces the record.
class SpdRig : public ::testing::Test {
protected:
  // gtest runs this once per test, but tests with several scenarios call it again themselves. Each
  // call frees the old record, so references obtained from Dimm or Channel before it must not be
  // used afterwards.
  void SetUp () override
  {
    gRegisters.clear ();
    // make_unique value-initialises the record, which is why tests can expect 0 in outputs that
    // the decoder did not reach.
    Record = std::make_unique<MEMORY_INIT_DATA> ();
    Data   = Record.get ();
    memtest::InitHostRecord (Data, &Status, &Calls, kMchBar);
    Data->Inputs.PciExpressBase  = kPciExpress;
    // Default processor for the tests. It matters for geometry: this family accepts 4096 columns,
    // while 0x506E0 and 0x906E0 refuse them, as GeometryCodesByProcessorAndBankAddressing checks.
    Data->Inputs.CpuFamily       = 0x806E0;
    Data->Inputs.CpuType         = 1;
    Data->Inputs.Config.RefClockHz = 100000000;
    auto  &P = Calls.Platform;
    // Set after InitHostRecord, which is handed the same call table, so these two entries stand
    // whatever it stored there.
    P.MmioRead32 = HostRead32;    P.GetPciExpressOffset = HostPciOffset;
    for (auto &Channel : Data->Inputs.Channel) {
      for (auto &Dimm : Channel.Dimm) {
        Dimm.State = DIMM_INPUT_ABSENT;
      }
      // The board's LPDDR3 byte maps.
      const uint8_t  Dq[12] = { 0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0xFF, 0x00, 0xFF, 0x00 };
      // A permutation of 0 to 7. OptionsAndModuleFlags breaks it by repeating one value, so an
      // edit here must keep each value present once.
      const uint8_t  Dqs[8] = { 3, 2, 0, 1, 7, 6, 5, 4 };
      std::memcpy (Channel.DqByteMap, Dq, sizeof (Dq));
      std::memcpy (Channel.DqsMap, Dqs, sizeof (Dqs));
    }
  }

  // Takes a raw image, so a test can damage bytes before loading it. The image must hold at least
  // SPD_IMAGE_SIZE bytes, because that many are copied whatever the vector's length.
  void Put (unsigned Channel, unsigned Dimm, const std::vector<uint8_t> &Image, uint32_t State = DIMM_INPUT_USE)
  {
    auto  &In = Data->Inputs.Channel[Channel].Dimm[Dimm];
    In.State = State;
    std::memcpy (In.Spd, Image.data (), SPD_IMAGE_SIZE);
  }

  // Builds the image from a part description and hands it to the overload above.
  void Put (unsigned Channel, unsigned Dimm, const SpdPart &Part, uint32_t State = DIMM_INPUT_USE)
  {
    Put (Channel, Dimm, emu::BuildSpdImage (Part), State);
  }

  const DIMM_OUTPUT    &Dimm (unsigned Channel, unsigned Slot) const { return Data->Outputs.Controller.Channel[Channel].Dimm[Slot]; }
  const CHANNEL_OUTPUT &Channel (unsigned C) const { return Data->Outputs.Controller.Channel[C]; }
  // Returns a copy, unlike Dimm and Channel, so a record taken here stays valid after a later
  // SetUp. Channel 0 is the default, which matters in tests whose deciding DIMM sits in channel 1.
  TIMING_RECORD        Timing (unsigned Profile, unsigned C = 0) const { return Channel (C).Timing[Profile]; }

  std::unique_ptr<MEMORY_INIT_DATA>  Record;
  MEMORY_INIT_DATA                   *Data = nullptr;
  MEMORY_INIT_STATUS                 Status;
  MEMORY_INIT_CALL_TABLE             Calls;
};

// ---------------------------------------------------------------------------
// Decoding.
// ---------------------------------------------------------------------------

TEST_F (SpdRig, TheCatalogueDecodesToItsGeometry)
{
  // The columns of each row must agree: rows x columns x banks x groups x ranks x 8 bytes is the
  // size. For the x16 part, 32768 x 1024 x 4 x 2 x 1 x 8 bytes is 2048 MB. RankMask has one bit
  // per rank, so two ranks in DIMM 0 give 0x3.
  struct Case {
    const char *What; SpdPart Part; uint32_t Type, SizeMb, Rows; uint16_t Columns;
    uint8_t Ranks, Banks, Groups, Width, RankMask;
  } Cases[] = {
    { "DDR4-2400 x8 one rank",  Catalogue::Ddr4_2400_x8 (1), DRAM_TYPE_DDR4,   4096, 32768, 1024, 1, 4, 4, 8,  0x1 },
    { "DDR4-2400 x8 two ranks", Catalogue::Ddr4_2400_x8 (2), DRAM_TYPE_DDR4,   8192, 32768, 1024, 2, 4, 4, 8,  0x3 },
    { "DDR4-2133 x16",          Catalogue::Ddr4_2133_x16 (), DRAM_TYPE_DDR4,   2048, 32768, 1024, 1, 4, 2, 16, 0x1 },
    { "DDR3L-1600",             Catalogue::Ddr3l_1600 (),    DRAM_TYPE_DDR3,   4096, 32768, 2048, 1, 8, 1, 8,  0x1 },
    { "LPDDR3-1866 down",       Catalogue::Lpddr3_1866 (),   DRAM_TYPE_LPDDR3, 4096, 32768, 1024,  2, 8, 1, 32, 0x3 },
  };
  for (auto &C : Cases) {
    // Starts each row from a fresh record, so that results of the previous part cannot satisfy the
    // checks.
    SetUp ();
    Put (0, 0, C.Part);
    Put (1, 0, C.Part);
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS) << C.What;
    for (unsigned Ch = 0; Ch < 2; Ch++) {
      const DIMM_OUTPUT  &D = Dimm (Ch, 0);
      // The casts here and below hand gtest a temporary value of a plain type instead of a
      // reference to the record's own field.
      EXPECT_EQ ((uint32_t)D.Status, (uint32_t)DIMM_STATUS_PRESENT) << C.What;
      EXPECT_EQ ((uint32_t)D.DramType, C.Type) << C.What;
      EXPECT_EQ ((uint32_t)D.SizeMb, C.SizeMb) << C.What;
      EXPECT_EQ ((uint32_t)D.RowCount, C.Rows) << C.What;
      EXPECT_EQ ((uint16_t)D.ColumnCount, C.Columns) << C.What;
      EXPECT_EQ (D.RankCount, C.Ranks) << C.What;
      EXPECT_EQ (D.Banks, C.Banks) << C.What;
      EXPECT_EQ (D.BankGroups, C.Groups) << C.What;
      EXPECT_EQ (D.DeviceWidth, C.Width) << C.What;
      EXPECT_EQ (D.PrimaryBusWidth, 64) << C.What;
      EXPECT_EQ ((uint32_t)Dimm (Ch, 1).Status, 0u) << C.What << ": an absent slot is not decoded";
      EXPECT_EQ ((uint32_t)Channel (Ch).Status, (uint32_t)CHANNEL_STATUS_POPULATED) << C.What;
      EXPECT_EQ (Channel (Ch).RankMask, C.RankMask) << C.What;
      EXPECT_EQ ((uint32_t)Channel (Ch).DimmCount, 1u) << C.What;
    }
    EXPECT_EQ ((uint32_t)Data->Outputs.DramType, C.Type) << C.What;
    EXPECT_EQ ((uint32_t)Data->Outputs.Controller.Status, (uint32_t)CONTROLLER_STATUS_POPULATED) << C.What;
    EXPECT_EQ (Data->Outputs.Controller.ChannelCount, 2) << C.What;
  }
}

TEST_F (SpdRig, TheIdentityCrcCoversExactlyTheIdentityBytes)
{
  auto  Image = emu::BuildSpdImage (Catalogue::Ddr4_2400_x8 (1));
  Put (0, 0, Image);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  // For DDR4 the CRC runs over 9 bytes, 320 to 328. The expected value is computed from the image
  // itself, so a changed catalogue part does not break the test.
  EXPECT_EQ ((uint16_t)Dimm (0, 0).IdentityCrc, emu::SpdCrc16 (&Image[320], 9));

  auto  Ddr3 = emu::BuildSpdImage (Catalogue::Ddr3l_1600 ());
  SetUp ();
  Put (1, 1, Ddr3);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  // For DDR3 the range is 11 bytes, 117 to 127, so it is two bytes longer than for DDR4 and not
  // just moved.
  EXPECT_EQ ((uint16_t)Dimm (1, 1).IdentityCrc, emu::SpdCrc16 (&Ddr3[117], 11));
  // Each DIMM owns two rank bits: DIMM 0 has bits 0 and 1, DIMM 1 has bits 2 and 3. One rank in
  // DIMM 1 is therefore 0x4, even with DIMM 0 empty.
  EXPECT_EQ (Channel (1).RankMask, 0x4) << "DIMM 1's rank sits at bit 2";
}

TEST_F (SpdRig, PopulationRules)
{
  SpdPart  NoLowVoltage = Catalogue::Ddr3l_1600 ();
  NoLowVoltage.Voltage = 0;
  // Two ranks of sixteen 4-bit devices at 16 Gb (2 GB) each make 2 x 16 x 2 GB = 64 GB, which the
  // decoder is expected to refuse.
  SpdPart  Dense = Catalogue::Ddr4_2400_x8 (2);
  Dense.DensityCode = 6;
  Dense.DeviceWidthBits = 4;
  SpdPart  NoGroups = Catalogue::Ddr4_2400_x8 (1);
  NoGroups.BankGroupCode = 0;
  SpdPart  Registered = Catalogue::Ddr4_2400_x8 (1);
  Registered.ModuleType = 1;
  // Maximum activate count codes 7 and 9-15 have no count: the DIMM is refused.
  SpdPart  Activate7 = Catalogue::Ddr4_2400_x8 (1);
  Activate7.ActivateCode = 7;
  SpdPart  Activate7Ddr3 = Catalogue::Ddr3l_1600 ();
  Activate7Ddr3.ActivateCode = 7;
  SpdPart  Activate9 = Catalogue::Ddr4_2400_x8 (1);
  Activate9.ActivateCode = 9;
  SpdPart  Activate6 = Catalogue::Ddr4_2400_x8 (1);
  Activate6.ActivateCode = 6;
  auto  BadCrc = emu::BuildSpdImage (Catalogue::Ddr4_2400_x8 (1));
  // Inverts one byte of the SPD's stored CRC. The image must still be accepted, so a wrong
  // checksum alone does not rule a DIMM out.
  BadCrc[126] ^= 0xFF;
  // All zeros but not empty, so the loop below loads it as a populated slot, whereas an empty
  // vector in the table leaves its slot absent.
  auto  Blank = std::vector<uint8_t> (512, 0);

  // Slots run channel 0 DIMM 0, channel 0 DIMM 1, channel 1 DIMM 0, channel 1 DIMM 1. In Statuses,
  // 2 is a DIMM taken into use, 1 one refused for its contents, 3 the blank or registered one, and
  // 0 a slot not decoded. For the channels, 2 is populated.
  struct Case {
    const char *What; std::vector<std::vector<uint8_t>> Slots; uint32_t Result; std::vector<uint32_t> Statuses;
    uint32_t Channel0, Channel1;
  } Cases[] = {
    { "a bad SPD in channel 1 leaves channel 0 configured",
      { emu::BuildSpdImage (Catalogue::Ddr4_2400_x8 (1)), {}, Blank, {} }, MRC_SUCCESS, { 2, 0, 3, 0 }, 2, 0 },
    { "a CRC no one checks",
      { BadCrc, {}, {}, {} }, MRC_SUCCESS, { 2, 0, 0, 0 }, 2, 0 },
    { "DDR3 with DDR4: refused at the second DIMM",
      { emu::BuildSpdImage (Catalogue::Ddr4_2400_x8 (1)), emu::BuildSpdImage (Catalogue::Ddr3l_1600 ()), {}, {} },
      MRC_MIXED_DRAM_TYPES, { 2, 2, 0, 0 }, 0, 0 },
    { "DDR3 without 1.35 V",
      { emu::BuildSpdImage (NoLowVoltage), {}, {}, {} }, MRC_NO_USABLE_DIMM, { 1, 0, 0, 0 }, 0, 0 },
    { "16 Gb x4 dual rank is 64 GB",
      { emu::BuildSpdImage (Dense), {}, {}, {} }, MRC_NO_USABLE_DIMM, { 1, 0, 0, 0 }, 0, 0 },
    { "DDR4 without bank groups",
      { emu::BuildSpdImage (NoGroups), {}, {}, {} }, MRC_NO_USABLE_DIMM, { 1, 0, 0, 0 }, 0, 0 },
    { "activate code 7 (DDR4)",
      { emu::BuildSpdImage (Activate7), {}, emu::BuildSpdImage (Activate6), {} }, MRC_SUCCESS, { 1, 0, 2, 0 }, 0, 2 },
    { "activate code 7 (DDR3)",
      { emu::BuildSpdImage (Activate7Ddr3), {}, {}, {} }, MRC_NO_USABLE_DIMM, { 1, 0, 0, 0 }, 0, 0 },
    { "activate code 9",
      { emu::BuildSpdImage (Activate9), {}, {}, {} }, MRC_NO_USABLE_DIMM, { 1, 0, 0, 0 }, 0, 0 },
    { "a registered module stops the walk",
      { emu::BuildSpdImage (Registered), emu::BuildSpdImage (Catalogue::Ddr4_2400_x8 (1)), {}, {} },
      MRC_DIMM_UNUSABLE, { 3, 0, 0, 0 }, 0, 0 },
  };
  for (auto &C : Cases) {
    SetUp ();
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      if (!C.Slots[Slot].empty ()) {
        // Slot 2, for example, becomes channel 1, DIMM 0.
        Put (Slot / 2, Slot % 2, C.Slots[Slot]);
      }
    }
    EXPECT_EQ (ProcessSpdData (Data), C.Result) << C.What;
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      // The statuses show how far the walk got. With mixed types both DIMMs read 2, so the clash
      // is found after the second is decoded. After a registered module the good DIMM behind it
      // stays 0.
      EXPECT_EQ ((uint32_t)Dimm (Slot / 2, Slot % 2).Status, C.Statuses[Slot]) << C.What << ", slot " << Slot;
    }
    // A DIMM with status 2 does not imply a populated channel: with mixed types the call fails and
    // both channels stay 0.
    EXPECT_EQ ((uint32_t)Channel (0).Status, C.Channel0) << C.What;
    EXPECT_EQ ((uint32_t)Channel (1).Status, C.Channel1) << C.What;
  }
}

TEST_F (SpdRig, NoSlotToDecodeGivesNoUsableDimm)
{
  // The slot holds a valid image but is marked absent, so this proves that the input state, not
  // the SPD bytes, decides whether a slot is decoded.
  Put (0, 0, Catalogue::Ddr4_2400_x8 (1), DIMM_INPUT_ABSENT);
  Put (1, 1, Catalogue::Ddr4_2400_x8 (1), DIMM_INPUT_ABSENT);
  EXPECT_EQ (ProcessSpdData (Data), MRC_NO_USABLE_DIMM);
  EXPECT_EQ ((uint32_t)Dimm (0, 0).Status, 0u);
  EXPECT_EQ ((uint32_t)Data->Outputs.Controller.Status, 0u);
}

TEST_F (SpdRig, OptionsAndModuleFlags)
{
  // Forced single rank halves a dual-rank DIMM.
  Data->Inputs.Config.Flags = BIT31;
  // The part has two ranks and 8192 MB. With the flag set, one rank, 4096 MB and rank mask 1 must
  // come out together, or size and rank layout would disagree.
  Put (0, 0, Catalogue::Ddr4_2400_x8 (2));
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Dimm (0, 0).RankCount, 1);
  EXPECT_EQ ((uint32_t)Dimm (0, 0).SizeMb, 4096u);
  EXPECT_EQ (Channel (0).RankMask, 1);

  // A DIMM left out of the configuration is decoded but not used.
  SetUp ();
  Put (0, 0, Catalogue::Ddr4_2400_x8 (1));
  Put (0, 1, Catalogue::Ddr4_2400_x8 (2), DIMM_INPUT_NOT_USED);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ ((uint32_t)Dimm (0, 1).Status, (uint32_t)DIMM_STATUS_NOT_USED);
  EXPECT_EQ (Channel (0).RankMask, 1) << "an unused DIMM adds no ranks";

  // ECC for all DIMMs only when every DIMM in use has it; the smallest activate count.
  SetUp ();
  SpdPart  Ecc = Catalogue::Ddr4_2400_x8 (1);
  Ecc.Ecc = true;
  // Code 3 stands for the count of 5 expected below. Since the result is the smallest over both
  // DIMMs, the plain part's count must not be lower than that.
  Ecc.ActivateCode = 3;
  Put (0, 0, Ecc);
  Put (1, 0, Catalogue::Ddr4_2400_x8 (1));
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Dimm (0, 0).EccSupport, 1);
  // DIMM 0 in channel 0 reports ECC and the one in channel 1 does not, so the combined setting is
  // off while the per-DIMM field stays 1.
  EXPECT_EQ (Data->Outputs.EccEnabled, 0);
  EXPECT_EQ (Data->Outputs.MinMaxActivate, 5);

  // Only DDR4 on a board that asks for it.
  SetUp ();
  Data->Inputs.Config.Ddr4Only = 1;
  Put (0, 0, Catalogue::Ddr3l_1600 ());
  EXPECT_EQ (ProcessSpdData (Data), 2u);

  // An LPDDR3 byte map that does not cover the lanes.
  SetUp ();
  // The last entry changes from 4 to 3, so 3 appears twice and 4 is missing. Only channel 1's map
  // is damaged, yet the whole call must fail.
  Data->Inputs.Channel[1].DqsMap[7] = 3;
  Put (0, 0, Catalogue::Lpddr3_1866 ());
  Put (1, 0, Catalogue::Lpddr3_1866 ());
  EXPECT_EQ (ProcessSpdData (Data), 2u);
}

TEST_F (SpdRig, ExtendedProfilesNeedEveryDimmToAgree)
{
  SpdPart  Both = Catalogue::Ddr3l_1867 ();
  // Copies the first extended profile into a second one, so this DIMM offers profiles 1 and 2
  // (bits 1 + 2 = 3).
  Both.Xmp.push_back (Both.Xmp[0]);
  Put (0, 0, Both);                                 // profile bits 3
  Put (1, 0, Catalogue::Ddr3l_1867 ());             // profile bits 1
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Dimm (0, 0).XmpProfiles, 3);
  EXPECT_EQ (Dimm (1, 0).XmpProfiles, 1);
  // The result is not the intersection. The DIMMs offer 3 and 1, and 3 & 1 would leave profile 1,
  // but differing sets withdraw the extended profiles altogether.
  EXPECT_EQ (Data->Outputs.XmpProfileBits, 0);
  EXPECT_FALSE (IsProfileAvailable (Data, MEMORY_PROFILE_XMP1));
  EXPECT_TRUE (IsProfileAvailable (Data, MEMORY_PROFILE_USER));
  EXPECT_EQ (Timing (MEMORY_PROFILE_XMP1).tCK, 0u) << "no timings for a withdrawn profile";
}

TEST_F (SpdRig, VendorQuirkAGoesByManufacturingDate)
{
  // The two dates are neighbours, so they fix the cut-off exactly: for this module maker the quirk
  // applies at 0x1511 and is gone at 0x1512.
  struct Case { uint16_t Date; uint8_t Quirk; } Cases[] = { { 0x1511, 1 }, { 0x1512, 0 } };
  for (auto &C : Cases) {
    SetUp ();
    SpdPart  P = Catalogue::Ddr4_2400_x8 (1);
    P.ModuleMaker = 0xAD80;
    P.Date        = C.Date;
    Put (0, 0, P);
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
    EXPECT_EQ (Data->Outputs.VendorQuirkA, C.Quirk) << std::hex << C.Date;
  }
}

TEST_F (SpdRig, Ddr3ThermalOptionsFromByte31AndTheBoardsOptions)
{
  constexpr uint32_t  Asr = BIT27, TwoX = BIT28;
  // Range, extended refresh, partial array and sensor bits are passed on whatever the flags. Auto
  // self refresh needs both its SPD bit (0x04) and the board's flag. Double refresh needs extended
  // range (0x01) and the 2x flag, and gives way when auto self refresh is in effect: 0x05 with
  // both flags gives ASR and no 2x, with the 2x flag alone the reverse.
  struct Case {
    const char *What; uint8_t Byte31; uint32_t Flags;
    uint8_t DoubleRefresh, AutoSelfRefresh, ExtRange, ExtRefresh, Pasr, Odts;
  } Cases[] = {
    { "extended range, 2x allowed",             0x01, TwoX,       1, 0, 1, 0, 0, 0 },
    { "extended range, 2x not allowed",         0x01, 0,          0, 0, 1, 0, 0, 0 },
    { "extended-range refresh alone",           0x02, TwoX,       0, 0, 0, 1, 0, 0 },
    { "ASR the board allows: no 2x",            0x05, Asr | TwoX, 0, 1, 1, 0, 0, 0 },
    { "ASR the board does not allow: 2x",       0x05, TwoX,       1, 0, 1, 0, 0, 0 },
    { "ASR allowed, no extended range",         0x04, Asr,        0, 1, 0, 0, 0, 0 },
    { "partial array and on-die sensor",        0x88, Asr | TwoX, 0, 0, 0, 0, 1, 1 },
    { "every bit",                              0x8F, Asr | TwoX, 0, 1, 1, 1, 1, 1 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Data->Inputs.Config.Flags = C.Flags;
    SpdPart  P = Catalogue::Ddr3l_1600 ();
    P.Ddr3Thermal = C.Byte31;
    Put (0, 0, P);
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
    const DIMM_OUTPUT  &D = Dimm (0, 0);
    EXPECT_EQ (D.ExtTempDoubleRefresh, C.DoubleRefresh);
    EXPECT_EQ (D.AutoSelfRefresh, C.AutoSelfRefresh);
    EXPECT_EQ (D.ExtTempRange, C.ExtRange);
    EXPECT_EQ (D.ExtTempRefresh, C.ExtRefresh);
    EXPECT_EQ (D.PartialArraySelfRefresh, C.Pasr);
    EXPECT_EQ (D.OnDieThermalSensor, C.Odts);
  }
}

TEST_F (SpdRig, GeometryCodesByProcessorAndBankAddressing)
{
  // The zeros in Columns and Banks of the refused rows are placeholders, which the loop does not
  // compare.
  struct Case {
    const char *What; SpdPart Part; uint32_t Cpu; uint32_t Status; uint16_t Columns; uint8_t Banks;
  } Cases[] = {
    { "4096 columns on 0x406E0", Catalogue::Ddr4_2400_x8 (1), 0x406E0, DIMM_STATUS_PRESENT, 4096, 4 },
    { "4096 columns on 0x806E0", Catalogue::Ddr4_2400_x8 (1), 0x806E0, DIMM_STATUS_PRESENT, 4096, 4 },
    { "4096 columns on 0x506E0", Catalogue::Ddr4_2400_x8 (1), 0x506E0, DIMM_STATUS_NOT_USED, 0, 0 },
    { "4096 columns on 0x906E0", Catalogue::Ddr4_2400_x8 (1), 0x906E0, DIMM_STATUS_NOT_USED, 0, 0 },
    { "DDR3 4096 columns on 0x806E0", Catalogue::Ddr3l_1600 (), 0x806E0, DIMM_STATUS_PRESENT, 4096, 8 },
    { "DDR3 4096 columns on 0x906E0", Catalogue::Ddr3l_1600 (), 0x906E0, DIMM_STATUS_NOT_USED, 0, 0 },
    { "DDR4 bank code 1: eight banks", Catalogue::Ddr4_2400_x8 (1), 0x906E0, DIMM_STATUS_PRESENT, 1024, 8 },
    { "DDR4 bank code 2", Catalogue::Ddr4_2400_x8 (1), 0x906E0, DIMM_STATUS_NOT_USED, 0, 0 },
    { "DDR4 bank code 3", Catalogue::Ddr4_2400_x8 (1), 0x906E0, DIMM_STATUS_NOT_USED, 0, 0 },
  };
  // The geometry codes are patched in after the table is built, by row index, so inserting or
  // moving a row means changing these indexes too. Rows 0 to 5 get column code 3 (4096 columns),
  // rows 6 to 8 a bank code.
  Cases[0].Part.ColumnCode = Cases[1].Part.ColumnCode = Cases[2].Part.ColumnCode = Cases[3].Part.ColumnCode = 3;
  Cases[4].Part.ColumnCode = Cases[5].Part.ColumnCode = 3;
  Cases[6].Part.BankCode = 1;
  Cases[7].Part.BankCode = 2;
  Cases[8].Part.BankCode = 3;
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    Data->Inputs.CpuFamily = C.Cpu;
    Put (0, 0, C.Part);
    // A good DIMM of the same DRAM type in channel 1 keeps the call successful when the tested one
    // is refused. Alone, a refused DIMM would give MRC_NO_USABLE_DIMM, and another type would fail
    // as mixed.
    Put (1, 0, (C.Part.Type == SpdType::Ddr3) ? Catalogue::Ddr3l_1600 () : Catalogue::Ddr4_2400_x8 (1));
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
    EXPECT_EQ ((uint32_t)Dimm (0, 0).Status, C.Status);
    // A channel whose one DIMM is refused is itself left unpopulated.
    EXPECT_EQ ((uint32_t)Channel (0).Status, (C.Status == DIMM_STATUS_PRESENT) ? (uint32_t)CHANNEL_STATUS_POPULATED : 0u);
    if (C.Status == DIMM_STATUS_PRESENT) {
      EXPECT_EQ ((uint16_t)Dimm (0, 0).ColumnCount, C.Columns);
      EXPECT_EQ (Dimm (0, 0).Banks, C.Banks);
    }
    // The other slot boots whatever this one is.
    EXPECT_EQ ((uint32_t)Dimm (1, 0).Status, (uint32_t)DIMM_STATUS_PRESENT);
    EXPECT_EQ ((uint32_t)Channel (1).Status, (uint32_t)CHANNEL_STATUS_POPULATED);
  }
}

// ---------------------------------------------------------------------------
// Timings.
// ---------------------------------------------------------------------------

TEST_F (SpdRig, Ddr4At2400)
{
  SpdPart  P = Catalogue::Ddr4_2400_x8 (1);
  Put (0, 0, P);
  Put (1, 0, P);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  const double  Tck = 833.333;
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 2400u);
  EXPECT_EQ ((uint32_t)Data->Outputs.Tck, 833333u);
  for (unsigned Ch = 0; Ch < 2; Ch++) {
    // Checks the channel's record and the DIMM's own against the same numbers; with identical
    // DIMMs, combining them must change nothing.
    for (const TIMING_RECORD &T : { Timing (0, Ch), Dimm (Ch, 0).Timing[0] }) {
      EXPECT_EQ ((uint32_t)T.tCK, 833333u);
      EXPECT_EQ (T.tCL, 17);
      EXPECT_EQ (T.tCWL, 16);
      EXPECT_EQ (T.tRTP, 9);
      // Twice tRTP, as in Ddr4ReadToPrechargeAndWriteRecoveryRules: 7.5 ns is 9 clocks here, so
      // write recovery is 18.
      EXPECT_EQ (T.tWR, 18);
      EXPECT_EQ (T.tRCDtRP, Clocks (P.TrcdPs, Tck));
      EXPECT_EQ (T.tRAS, Clocks (P.TrasPs, Tck));
      EXPECT_EQ (T.tRFC, Clocks (P.Trfc1Ps, Tck));
      EXPECT_EQ (T.tRFC2, Clocks (P.Trfc2Ps, Tck));
      EXPECT_EQ (T.tRFC4, Clocks (P.Trfc4Ps, Tck));
      EXPECT_EQ (T.tFAW, Clocks (P.TfawPs, Tck));
      EXPECT_EQ (T.tRRD_S, Clocks (P.TrrdSPs, Tck));
      EXPECT_EQ (T.tRRD_L, Clocks (P.TrrdLPs, Tck));
      // DDR4 keeps its activate and write-to-read times in the _S and _L fields. The undivided
      // tRRD and tWTR hold the fixed values 4 and 0.
      EXPECT_EQ (T.tRRD, 4);
      EXPECT_EQ (T.tWTR, 0);
      EXPECT_EQ (T.tWTR_L, Clocks (7500, Tck));
      // 2500 ps gives 3 clocks. This is another value that the guard band decides, since three
      // clocks of 833333 fs end 1 fs before 2.5 ns.
      EXPECT_EQ (T.tWTR_S, Clocks (2500, Tck));
      // The refresh interval is 7.8 us divided by the clock cut to whole picoseconds, rounded up
      // without a guard band: 9364. Dividing by 833.333 would give 9360, so Clocks cannot be used
      // here.
      EXPECT_EQ (T.tREFI, (7800000 + 833 - 1) / 833);
      EXPECT_EQ (T.NMode, 1);
    }
    EXPECT_EQ ((uint32_t)Dimm (Ch, 0).Vdd[0], 1200u);
  }
  // Timebases are in femtoseconds: 125000 is the 125 ps medium unit and 1000 the 1 ps fine unit.
  EXPECT_EQ ((uint32_t)Channel (0).Timebase[0][0][0], 125000u);
  EXPECT_EQ ((uint32_t)Channel (0).Timebase[0][0][1], 1000u);
}

TEST_F (SpdRig, TheLargerOfTrcdAndTrpAcrossDimms)
{
  SpdPart  A = Catalogue::Ddr4_2400_x8 (1);
  SpdPart  B = A;
  // The slower tRP is in channel 1 while the checks read channel 0, so the maximum is taken across
  // channels and not just within one.
  B.TrpPs = 15000;
  Put (0, 0, A);
  Put (1, 0, B);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Timing (0).tRCDtRP, Clocks (15000, 833.333));
  // Repeats the result as a plain number, so that an error in Clocks itself could not pass
  // unnoticed.
  EXPECT_EQ (Timing (0).tRCDtRP, 18);
}

TEST_F (SpdRig, Ddr3WriteRecoveryAt1867)
{
  Put (0, 0, Catalogue::Ddr3l_1867 ());
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 1867u);
  EXPECT_EQ (Timing (0).tWR, 14);
  EXPECT_EQ (Timing (0).tCWL, 9);
  EXPECT_EQ ((uint32_t)Dimm (0, 0).Vdd[0], 1350u);
}

TEST_F (SpdRig, Lpddr3At1333TakesTheFixedTimes)
{
  // Asks for less than the part's own rate, so the clock comes from the request.
  Data->Inputs.RequestedDataRate = 1333;
  Put (0, 0, Catalogue::Lpddr3_1866 ());
  Put (1, 0, Catalogue::Lpddr3_1866 ());
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 1333u);
  const TIMING_RECORD  T = Timing (0);
  EXPECT_EQ ((uint32_t)T.tCK, 1500000u);
  // At 1.5 ns per clock, 28 clocks are 42 ns. Likewise tRTP of 5 is 7.5 ns, tWR of 10 is 15 ns and
  // tREFI of 2600 is 3.9 us.
  EXPECT_EQ (T.tRAS, 28);
  EXPECT_EQ (T.tFAW, 34);
  EXPECT_EQ (T.tRTP, 5);
  EXPECT_EQ (T.tREFI, 2600);
  EXPECT_EQ (T.tRRD, 7);
  EXPECT_EQ (T.tWR, 10);
  EXPECT_EQ (T.tRPab, Clocks (21000, 1500));
}

TEST_F (SpdRig, ACasLatencyAboveTheMaximumLowersTheClock)
{
  SpdPart  P = Catalogue::Ddr4_2400_x8 (1);
  // The latency needed is 17 clocks at 2400, 15 at 2133 and 13 at 1867. When the largest supported
  // value is below the need, the next slower clock is tried: with a maximum of 13, both 2400 and
  // 2133 fail and 1867 fits.
  struct Case { const char *What; std::vector<unsigned> Cls; uint32_t Rate; uint16_t Cl; } Cases[] = {
    { "CL 17 at 2400",              { 15, 16, 17 }, 2400, 17 },
    { "up to 16: 2133",             { 14, 15, 16 }, 2133, 15 },
    { "up to 13: 2133, then 1867",  { 10, 11, 12, 13 }, 1867, 13 },
  };
  for (auto &C : Cases) {
    SetUp ();
    P.CasLatencies = C.Cls;
    Put (0, 0, P);
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS) << C.What;
    EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, C.Rate) << C.What;
    EXPECT_EQ (Timing (0).tCL, C.Cl) << C.What;
    // After the clock is lowered, tCK must be the frequency table's own value for the new rate and
    // not the one the part asked for.
    EXPECT_EQ ((uint32_t)Timing (0).tCK, (uint32_t)GetTckForFrequency (Data, C.Rate)) << C.What;
  }
}

TEST_F (SpdRig, NoCasLatencyAtAnyClockConfiguresNoController)
{
  SpdPart  P = Catalogue::Ddr4_2400_x8 (1);
  // With no latency listed, lowering the clock cannot help, so the search has to end in an error
  // and leave the controller and channel unpopulated.
  P.CasLatencies = {};
  Put (0, 0, P);
  EXPECT_EQ (ProcessSpdData (Data), MRC_NO_USABLE_DIMM);
  EXPECT_EQ ((uint32_t)Data->Outputs.Controller.Status, 0u);
  EXPECT_EQ ((uint32_t)Channel (0).Status, 0u);
}

TEST_F (SpdRig, TheUserProfileWithoutOverridesIsTheSpdProfile)
{
  Data->Inputs.Config.MemoryProfile = MEMORY_PROFILE_USER;
  Put (0, 0, Catalogue::Ddr4_2400_x8 (1));
  Put (1, 1, Catalogue::Ddr4_2400_x8 (2));
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  const TIMING_RECORD  Spd = Timing (0), User = Timing (1);
  // Compares whole records byte for byte, so a field added to TIMING_RECORD is covered without a
  // change here.
  EXPECT_EQ (std::memcmp (&Spd, &User, sizeof (TIMING_RECORD)), 0);
  EXPECT_EQ ((uint32_t)Data->Outputs.Vdd[1], (uint32_t)Data->Outputs.Vdd[0]);

  // A user value replaces the derived one in the user profile only.
  SetUp ();
  Data->Inputs.Config.MemoryProfile = MEMORY_PROFILE_USER;
  Put (0, 0, Catalogue::Ddr4_2400_x8 (1));
  // User overrides are inputs per DIMM, given in clocks. The value must reach profile 1 and leave
  // the SPD profile, index 0, as derived.
  Data->Inputs.Channel[0].Dimm[0].UserTiming.tRAS = 50;
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Timing (1).tRAS, 50);
  EXPECT_NE (Timing (0).tRAS, 50);
}

TEST_F (SpdRig, ExtendedProfilesThatDisagreeAreWithdrawn)
{
  SpdPart  A = Catalogue::Ddr3l_1867 ();
  SpdPart  B = A;
  // Changes one time in one DIMM's profile, so both still offer the same profile bits and the
  // clash appears during timing derivation, later than in ExtendedProfilesNeedEveryDimmToAgree.
  B.Xmp[0].TrasPs = 40000;
  Put (0, 0, A);
  Put (1, 0, B);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Data->Outputs.XmpProfileBits, 0) << "tRAS differs";
  // A withdrawn profile can keep part of its timings: tCL is derived before tRAS and remains,
  // tRCDtRP comes after and stays 0. Availability must therefore be read from XmpProfileBits, not
  // from a non-zero timing.
  EXPECT_NE (Timing (MEMORY_PROFILE_XMP1).tCL, 0) << "steps before the disagreement ran";
  EXPECT_EQ (Timing (MEMORY_PROFILE_XMP1).tRCDtRP, 0) << "steps after it did not";

  SetUp ();
  Put (0, 0, A);
  Put (1, 0, A);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ (Data->Outputs.XmpProfileBits, 1);
  // 34 ns at 1071.429 ps is 31.7 clocks, so 32.
  EXPECT_EQ (Timing (MEMORY_PROFILE_XMP1).tRAS, Clocks (34000, 1071.429));
  EXPECT_EQ ((uint32_t)Data->Outputs.Vdd[MEMORY_PROFILE_XMP1], 1350u);
}

TEST_F (SpdRig, AZeroedExtendedProfileDoesNotStopTheBoot)
{
  // The profile header says "profile 1" but its bytes, timebase divisors included, are zero.
  auto  Image = emu::BuildSpdImage (Catalogue::Ddr3l_1867 ());
  // Clears 40 bytes, 180 to 219, and leaves the bytes before them, where the profile is announced,
  // as built.
  for (unsigned i = 180; i < 220; i++) {
    Image[i] = 0;
  }
  Put (0, 0, Image);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  // A zero divisor must yield a timebase of 0 instead of a division fault, and the SPD profile
  // still runs at its full rate.
  EXPECT_EQ ((uint32_t)Channel (0).Timebase[0][MEMORY_PROFILE_XMP1][0], 0u);
  EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, 1867u);
}

TEST_F (SpdRig, FrequencyTable)
{
  // RefClock 0 selects the 133 MHz reference and 1 the 100 MHz one. Odd tells whether rate /
  // reference is odd: 2000 is 15 x 133.33 (odd) but 20 x 100 (even). A tCK of 850000 fs would be
  // about 2353 MT/s, so it falls back to 2267, which is 17 x 133.33. A tCK of 0 gives rate 0.
  struct Case { uint32_t RefClock, Tck, Rate; uint8_t Odd; } Cases[] = {
    { 0, 833333,  2400, 0 },
    { 0, 850000,  2267, 1 },     // between entries: the slower one the 133 MHz clock reaches
    { 0, 1000000, 2000, 1 },     // an odd 133 MHz ratio
    { 1, 1000000, 2000, 0 },
    { 1, 938000,  2100, 1 },
    { 0, 3000000, 800,  0 },     // slower than every rate: the slowest
    { 0, 238095,  8400, 1 },
    { 0, 0,       0,    0 },
  };
  for (auto &C : Cases) {
    // Odd starts at 0xFF, which is no valid answer, so the check below also proves that it is
    // written when the rate is 0.
    uint32_t  Index = 0xFF, Tck = 0;
    uint8_t   Odd = 0xFF;
    EXPECT_EQ (FindFrequencyEntry (Data, C.RefClock, C.Tck, &Index, &Tck, &Odd), C.Rate) << C.Tck;
    EXPECT_EQ (Odd, C.Odd) << C.Tck;
    if (C.Rate != 0) {
      EXPECT_EQ (Tck, GetTckForFrequency (Data, C.Rate)) << C.Tck;
    }
  }
  EXPECT_EQ (GetTckForFrequency (Data, 2133), 938000u);
  EXPECT_EQ (GetTckForFrequency (Data, 1467), 1363636u);
  EXPECT_EQ (GetTckForFrequency (Data, 6533), 306122u);
  // A rate that is not in the table gets 2500000 fs, the 800 MT/s clock.
  EXPECT_EQ (GetTckForFrequency (Data, 1234), 2500000u);
  // The three outputs are optional and may be null. A tCK of 800000 fs would be 2500 MT/s, so the
  // slower 2400 is returned.
  EXPECT_EQ (FindFrequencyEntry (Data, 0, 800000, nullptr, nullptr, nullptr), 2400u);
}

TEST_F (SpdRig, Ddr4ReadToPrechargeAndWriteRecoveryRules)
{
  // tRTP is 7.5 ns in clocks, at least 5, and tWR is twice that. At 2500000 fs the time is 3
  // clocks, so the minimum of 5 applies, as it does for a clock of 0. At 682000 fs it comes to 11,
  // which is skipped for 12, hence 24 and not 22.
  struct Case { uint32_t Tck, Trtp, Twr; } Cases[] = {
    { 0, 5, 10 }, { 2500000, 5, 10 }, { 833333, 9, 18 }, { 750000, 10, 20 }, { 625000, 12, 24 }, { 682000, 12, 22 + 2 },
  };
  for (auto &C : Cases) {
    EXPECT_EQ (GetDdr4Trtp (Data, C.Tck), C.Trtp) << C.Tck;
    EXPECT_EQ (GetDdr4Twr (Data, C.Tck), C.Twr) << C.Tck;
  }
}

TEST_F (SpdRig, Ddr3WriteRecoveryTakesTheCodesMr0Has)
{
  // 1600 MT/s (1.25 ns): tWR of n x 1.25 ns is n clocks; the extended
  // profile runs at 1867 MT/s.
  struct Case { uint16_t Clocks, Expected; uint32_t XmpPs; uint16_t XmpExpected; } Cases[] = {
    { 5, 5, 5000, 5 },     { 8, 8, 7500, 7 },    { 9, 10, 9000, 10 },  { 10, 10, 10000, 10 },
    { 11, 12, 11000, 12 }, { 12, 12, 12500, 12 }, { 13, 14, 13000, 14 }, { 14, 14, 14500, 14 },
    { 15, 16, 15500, 16 }, { 16, 16, 17000, 16 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Clocks);
    SetUp ();
    Data->Inputs.Config.MemoryProfile = MEMORY_PROFILE_USER;
    SpdPart  P = Catalogue::Ddr3l_1867 ();
    // Slows down the SPD profile alone. The extended profile keeps its own clock, so one pass
    // tests the rounding at two clock rates.
    P.TckPs = 1250;
    P.TwrPs = 1250 * C.Clocks;
    P.Xmp[0].TwrPs = C.XmpPs;
    Put (0, 0, P);
    // The user's count goes through the same rounding as the derived one, so an odd entry such as
    // 9 does not reach the user profile unchanged.
    Data->Inputs.Channel[0].Dimm[0].UserTiming.tWR = C.Clocks;
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
    EXPECT_EQ ((uint32_t)Timing (0).tCK, 1250000u);
    EXPECT_EQ (Timing (MEMORY_PROFILE_SPD).tWR, C.Expected);
    EXPECT_EQ (Timing (MEMORY_PROFILE_USER).tWR, C.Expected) << "from the user's value";
    EXPECT_EQ (Timing (MEMORY_PROFILE_XMP1).tWR, C.XmpExpected) << "from the extended profile";
  }

  // Soldered LPDDR3 in the DDR3 positions keeps an odd write recovery.
  SetUp ();
  SpdPart  Down = Catalogue::Ddr3l_1600 ();
  Down.Type = SpdType::MemoryDown;
  // 9 clocks at 1.25 ns, the count that plain DDR3 turns into 10 above.
  Down.TwrPs = 1250 * 9;
  Put (0, 0, Down);
  ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
  EXPECT_EQ ((uint32_t)Data->Outputs.DramType, (uint32_t)DRAM_TYPE_LPDDR3);
  EXPECT_EQ (Timing (0).tWR, 9);
}

TEST_F (SpdRig, CasWriteLatencyByTypeClockAndCasLatency)
{
  // A Cl of 0 means that CAS latency is not checked in that row. For DDR4 the write latency can
  // depend on CL as well as clock: at 2400, CL 15 gives 14 while CL 16 gives 16, and at 1600, CL
  // 10 gives 9 while CL 11 gives 11. TaaPs is what steers CL: 12500 ps at 833.333 ps is 15 clocks.
  struct Case {
    const char *What; SpdType Type; uint32_t TckPs, TaaPs, Rate; uint16_t Cl, Cwl;
  } Cases[] = {
    { "DDR4-2667",           SpdType::Ddr4, 750,  13750, 2667, 19, 18 },
    { "DDR4-2400 CL 15",     SpdType::Ddr4, 833,  12500, 2400, 15, 14 },
    { "DDR4-2400 CL 16",     SpdType::Ddr4, 833,  13320, 2400, 16, 16 },
    { "DDR4-2400 CL 17",     SpdType::Ddr4, 833,  13750, 2400, 17, 16 },
    { "DDR4-2133",           SpdType::Ddr4, 938,  13750, 2133, 15, 14 },
    { "DDR4-1867",           SpdType::Ddr4, 1071, 13750, 1867, 13, 12 },
    { "DDR4-1600 CL 10",     SpdType::Ddr4, 1250, 12500, 1600, 10, 9 },
    { "DDR4-1600 CL 11",     SpdType::Ddr4, 1250, 13750, 1600, 11, 11 },
    { "DDR4-1333",           SpdType::Ddr4, 1500, 13750, 1333, 10, 9 },
    { "DDR3-2133",           SpdType::Ddr3, 938,  13750, 2133, 15, 10 },
    { "DDR3-1867",           SpdType::Ddr3, 1071, 13910, 1867, 13, 9 },
    { "DDR3-1600",           SpdType::Ddr3, 1250, 13750, 1600, 11, 8 },
    { "DDR3-1333",           SpdType::Ddr3, 1500, 13500, 1333, 9, 7 },
    { "DDR3-1067",           SpdType::Ddr3, 1875, 13125, 1067, 7, 7 },
    { "DDR3-800",            SpdType::Ddr3, 2500, 12500, 800, 5, 5 },
    { "LPDDR3-1867",         SpdType::Lpddr3, 1071, 15000, 1867, 0, 9 },
    { "LPDDR3-1600",         SpdType::Lpddr3, 1250, 15000, 1600, 0, 7 },
    { "LPDDR3-1333",         SpdType::Lpddr3, 1500, 15000, 1333, 0, 7 },
    { "LPDDR3-1200",         SpdType::Lpddr3, 1667, 15000, 1200, 0, 6 },
    { "LPDDR3-1067: CL 10",  SpdType::Lpddr3, 1875, 15000, 1067, 10, 7 },
    { "LPDDR3-800: CL 10",   SpdType::Lpddr3, 2500, 15000, 800, 10, 7 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    SetUp ();
    SpdPart  P = (C.Type == SpdType::Ddr4) ? Catalogue::Ddr4_2400_x8 (1)
               : (C.Type == SpdType::Ddr3) ? Catalogue::Ddr3l_1600 () : Catalogue::Lpddr3_1866 ();
    P.TckPs = C.TckPs;
    P.TaaPs = C.TaaPs;
    if (C.Type == SpdType::Ddr4) {
      // A list without gaps around the needed values, so that TaaPs and the clock alone decide the
      // latency and the rate is not lowered.
      P.CasLatencies = { 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };
    } else if (C.Type == SpdType::Ddr3) {
      P.CasLatencies = { 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
    } else {
      // The 10 expected at 1067 and 800 is not in this list, so those two rows show a latency that
      // is not picked from the SPD's own.
      P.CasLatencies = { 6, 8, 12, 14 };
    }
    Put (0, 0, P);
    Put (1, 0, P);
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
    EXPECT_EQ ((uint32_t)Data->Outputs.DataRate, C.Rate);
    for (unsigned Ch = 0; Ch < 2; Ch++) {
      for (const TIMING_RECORD &T : { Timing (0, Ch), Dimm (Ch, 0).Timing[0] }) {
        EXPECT_EQ (T.tCWL, C.Cwl) << Ch;
        if (C.Cl != 0) {
          EXPECT_EQ (T.tCL, C.Cl) << Ch;
        }
      }
    }
  }
}

TEST_F (SpdRig, Ddr4ActivateToActivateTimesTakeTheirOwnFineCorrections)
{
  // 4.15 ns is 34 medium units (4.25 ns) less 100 fine ones: five clocks at
  // 2400 MT/s, where 4.25 ns alone would be six; the same-group and
  // other-group times each keep their own fine byte.
  SpdPart  P = Catalogue::Ddr4_2400_x8 (1);
  // The other-group time in the first row works the same way: 3.3 ns is 27 medium units (3.375 ns)
  // less 75 fine ones, 4 clocks where 3.375 ns would be 5. The second row gives 4.15 ns to the
  // other-group time, so both fields are tested on a value that its fine byte decides.
  struct Case { uint32_t LongPs, ShortPs; uint16_t Long, Short; } Cases[] = {
    { 4150, 3300, 5, 4 },
    { 4900, 4150, 6, 5 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.LongPs);
    SetUp ();
    P.TrrdLPs = C.LongPs;
    P.TrrdSPs = C.ShortPs;
    Put (0, 0, P);
    ASSERT_EQ (ProcessSpdData (Data), MRC_SUCCESS);
    EXPECT_EQ (Timing (0).tRRD_L, C.Long);
    EXPECT_EQ (Timing (0).tRRD_S, C.Short);
  }
}

}  // namespace
