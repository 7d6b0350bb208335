/** @file
  The CPU, system-agent and ME updaters and the hooks run last, through the
  module's entry: setup bytes in, block fields out (tables of both), the
  MSR-derived power HOB, the earlier phase's HOBs, the graphics files of a
  volume, the SGX epoch and the ME report filter HOB.
**/
#include "PostMemTestBed.h"

#include <FirmwareVolumeBuilder.h>
#include <Guid/PostMemPolicyHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/HobLib.h>

namespace PostMemTest {
namespace {

// Handed to InstallPreMemPolicy as the pre-memory CPU value. The rows that pass it expect the SGX
// dwords of CpuSetup to be copied into the SGX block; the rows that pass 0 expect the defaults to
// stay.
constexpr uint32_t  kCpuEarlySgx = 0x2;

/// Writes Width bytes of Value at Offset of a setup image.
void Put (SetupImage &Image, size_t Offset, unsigned Width, uint64_t Value)
{
  // Low byte first, as the setup images hold little-endian values: Put (C, 0x50F, 4, 9625) stores
  // 0x99, 0x25, 0, 0. Bits of Value above Width bytes are dropped without notice, and Width must
  // not exceed 8.
  for (unsigned i = 0; i < Width; i++) {
    Image.Set (Offset + i, (uint8_t)(Value >> (8 * i)));
  }
}

/// A check of a block field: (field AND Mask) == Expected.
struct FieldCheck {
  const char      *Name;
  const EFI_GUID  *Block;
  // Counted from the start of the block, its header included, so that the same offset works in the
  // live table and in the saved copy.
  size_t          Offset;
  unsigned        Width;
  // Applied to both the field and the expected value, so one dword can be checked in several rows,
  // a few bits at a time.
  uint32_t        Mask;
  uint32_t        Expected;
};

/// Expected value Default means "the value the block has without any setup".
constexpr uint32_t  kDefault = 0xDEFA0017;

/// The policy tables of runs with no setup at all (mode 0), LP and H: the
/// defaults.  Made once, before any test's own bed exists.
std::map<bool, std::vector<uint8_t>>  gDefaults;

// Runs the module once per platform kind with no variable stored and keeps a byte copy of the
// whole policy table. It has to be a copy because the bed that owns the table ends with the loop
// body. Later calls find both entries and do nothing, so each test can call this first whatever
// order the tests run in.
void PrimeDefaults ()
{
  for (bool Lp : { true, false }) {
    if (gDefaults.count (Lp) == 0) {
      PostMemBed  Bed (Lp);
      EXPECT_EQ (Bed.Run ().Status, EFI_SUCCESS);
      auto  *Table = reinterpret_cast<uint8_t *> (Bed.Policy ());
      // Header.Length spans the whole table, blocks included; DefaultField relies on the copy's
      // size as the limit of its walk.
      gDefaults[Lp].assign (Table, Table + Bed.Policy ()->Header.Length);
    }
  }
}

// Finds a block in the saved table by walking from header to header and returns Width bytes at
// Offset, zero-extended. PrimeDefaults must have run, since at() throws for a platform that has no
// copy yet. An unknown GUID is reported as a test failure and yields 0.
uint32_t DefaultField (bool Lp, const EFI_GUID &Guid, size_t Offset, unsigned Width)
{
  auto  &Table = gDefaults.at (Lp);
  size_t  At = POLICY_BLOCK_TABLE_HEADER_SIZE;
  // A block header must fit whole in what is left of the copy before its GUID and length are read.
  while (At + sizeof (POLICY_BLOCK_HEADER) <= Table.size ()) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (&Table[At]);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (EFI_GUID)) == 0) {
      uint32_t  Value = 0;
      // Copies into the low bytes of a zeroed 32-bit value, which is right on a little-endian host
      // and needs Width to be at most 4. Copying also avoids an unaligned read, as some fields sit
      // at odd offsets.
      std::memcpy (&Value, &Table[At + Offset], Width);
      return Value;
    }
    // A zero length would leave At where it is and the loop would never end.
    if (Header->Length == 0) {
      break;
    }
    At += Header->Length;
  }
  ADD_FAILURE () << "no such block";
  return 0;
}

// Compares each row with the live block after the module has run. SCOPED_TRACE puts the row's name
// into a failure message, which would otherwise show just two numbers.
void Expect (PostMemBed &Bed, const std::vector<FieldCheck> &Checks)
{
  for (const auto &C : Checks) {
    SCOPED_TRACE (C.Name);
    // The marker is compared before the mask is applied, so a row may ask for the default of a few
    // bits only: mask 0x3FE00 with kDefault checks that bits 9-17 were left alone. The marker's
    // own value cannot be used as a literal expectation.
    uint32_t  Expected = C.Expected == kDefault ? DefaultField (Bed.Lp, *C.Block, C.Offset, C.Width) : C.Expected;
    EXPECT_EQ (Bed.Field (*C.Block, C.Offset, C.Width) & C.Mask, Expected & C.Mask);
  }
}

/// "Setup" with the mode, and the rest of the variables given.
void StoreSetups (PostMemBed &Bed, uint8_t Mode, SetupImage Setup, const SetupImage *Cpu, const SetupImage *Sa = nullptr)
{
  // Setup is a copy, so the caller's image keeps its own byte 0x34. The mode is written last and
  // wins over whatever the image held there. A null Cpu or Sa leaves that variable out of the
  // store altogether, which is not the same as storing zeros; PchSetup is stored as an unmodified
  // image each time.
  Setup.Set (0x34, Mode);
  Bed.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
  if (Cpu != nullptr) {
    Bed.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, *Cpu);
  }
  if (Sa != nullptr) {
    Bed.StoreSetup (u"SaSetup", gSaSetupVariableGuid, *Sa);
  }
  Bed.StoreSetup (u"PchSetup", gPchSetupVariableGuid, SetupImage ());
}

/// CpuSetup for the power updaters: distinct values everywhere.
SetupImage PowerCpuSetup ()
{
  SetupImage  C;
  // The 2 at 0x695 fills the two-bit field at bits 4-5 of the CPU block: 2 << 4 = 0x20, which with
  // bits 0 and 15 gives the expected 0x8021.
  Put (C, 0x5B9, 1, 1);  Put (C, 0x695, 1, 2);  Put (C, 0x5C0, 1, 1);
  Put (C, 0x566, 1, 0x5A);  Put (C, 0x666, 4, 0x12345678);  Put (C, 0x66A, 1, 1);
  Put (C, 0x4FA, 1, 1);  Put (C, 0x501, 1, 1);  Put (C, 0x52E, 1, 3);  Put (C, 0x4F6, 1, 2);
  // Power limits are given in milliwatts and stored in units of 125 mW, so 25000 becomes 200, and
  // the 45000 below becomes 360.
  Put (C, 0x4FF, 1, 1);  Put (C, 0x4FB, 4, 25000);  Put (C, 0x500, 1, 0x1C);
  Put (C, 0x502, 4, 45000);
  // 99875 mW would be stored as 799. The values are filled in although their enable byte is zero,
  // so that a copy made without looking at the enable would show up against the default.
  Put (C, 0x507, 4, 99875);  Put (C, 0x50B, 1, 0x77);             // C[0x506] = 0: not applied
  Put (C, 0x50E, 1, 1);  Put (C, 0x50F, 4, 125 * 77);  Put (C, 0x513, 1, 1);
  // Turbo-ratio bytes against the maximum non-turbo ratio 8 (MSR 0xCE bits 40-47).
  Put (C, 0x5D1, 1, 7);  Put (C, 0x5D2, 1, 8);  Put (C, 0x5D3, 1, 0x20);  Put (C, 0x6D3, 1, 0x30);  Put (C, 0x6D4, 1, 1);
  // cTDP: three levels, three custom ratios (the first below the ratio).
  Put (C, 0x52A, 1, 1);
  // Each level has two dword powers and two ratio bytes. For the first level 10000 / 125 = 80 and
  // 20000 / 125 = 160 share a dword as low and high word, and the bytes 0x11 and 0x12 read back as
  // the word 0x1211.
  Put (C, 0x542, 4, 10000);  Put (C, 0x546, 4, 20000);  Put (C, 0x54A, 1, 0x11);  Put (C, 0x54B, 1, 0x12);
  Put (C, 0x54C, 4, 1000);  Put (C, 0x550, 4, 2000);  Put (C, 0x554, 1, 0x21);  Put (C, 0x555, 1, 0x22);
  Put (C, 0x556, 4, 1250);  Put (C, 0x55A, 4, 2500);  Put (C, 0x55E, 1, 0x31);  Put (C, 0x55F, 1, 0x32);
  // Three custom ratios. The first, 5, lies below the maximum non-turbo ratio 8 and is expected to
  // be raised to 8, while 0x1F and 0x2A pass unchanged.
  Put (C, 0x567, 1, 3);  Put (C, 0x568, 2, 5);  Put (C, 0x56A, 2, 0x1F);  Put (C, 0x56C, 2, 0x2A);
  // Platform power.
  Put (C, 0x515, 1, 1);  Put (C, 0x51B, 1, 1);  Put (C, 0x51A, 1, 0x55);
  // In units of 125 mW, 12500 gives 100 and 250 gives 2; they sit side by side in the block and
  // are checked as one dword.
  Put (C, 0x516, 4, 12500);  Put (C, 0x51C, 4, 250);  Put (C, 0x5FC, 2, 0x1234);
  // VR: domain 0 fully, domain 1 off, domain 2 without the "when non-zero" values.
  Put (C, 0x5FA, 1, 0x12);  Put (C, 0x5FB, 1, 0x34);
  // Per-domain settings are arrays: words step by 2 (0x612, then 0x614) and bytes by 1 (0x5FE,
  // 0x5FF, 0x600), the domain number being the index.
  Put (C, 0x5FE, 1, 1);  Put (C, 0x612, 2, 0x111);  Put (C, 0x61A, 2, 0x222);  Put (C, 0x622, 2, 0x333);
  // The 1 at 0x63E makes the offset 0x20 negative, stored in two's complement as 0xFFE0. Domain 2
  // has no such byte set, so its 0x30 is stored as it is.
  Put (C, 0x62A, 1, 4);  Put (C, 0x62E, 1, 5);  Put (C, 0x632, 1, 6);  Put (C, 0x636, 2, 0x20);  Put (C, 0x63E, 1, 1);
  Put (C, 0x64A, 2, 0x444);  Put (C, 0x652, 2, 0x555);  Put (C, 0x65A, 1, 7);  Put (C, 0x65E, 1, 8);  Put (C, 0x662, 1, 9);
  Put (C, 0x602, 2, 0x6A6);
  // Domain 1 is off, yet has values. 0x999 must not reach the block, while 0x666 must, because
  // that field is copied whether or not the domain is enabled.
  Put (C, 0x5FF, 1, 0);  Put (C, 0x614, 2, 0x999);  Put (C, 0x604, 2, 0x666);
  Put (C, 0x600, 1, 2);  Put (C, 0x63A, 2, 0x30);  Put (C, 0x646, 2, 0x777);
  // These four pack into one dword as 1, 3 << 4, 5 << 12 and 2 << 15, together 0x15031.
  Put (C, 0x6B3, 1, 1);  Put (C, 0x6B7, 1, 3);  Put (C, 0x6BB, 1, 5);  Put (C, 0x152E, 1, 2);
  // SGX values (copied only with SGX enabled in the pre-memory table).
  Put (C, 0x5E3, 4, 0xA1A2A3A4);  Put (C, 0x5E7, 4, 0xB1B2B3B4);  Put (C, 0x5EB, 4, 0xC1C2C3C4);  Put (C, 0x5EF, 4, 0xD1D2D3D4);
  return C;
}

TEST (CpuUpdaters, CpuSetupFollowsIntoThePowerBlocks)
{
  PrimeDefaults ();
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PostMemBed  Bed (Lp);
    SetupImage  Cpu = PowerCpuSetup ();
    StoreSetups (Bed, 1, SetupImage (), &Cpu);
    // Installed before the run because the module decides from it whether to copy the SGX values;
    // without the flag the two SGX rows below would see defaults.
    Bed.InstallPreMemPolicy (kCpuEarlySgx);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    // The combined power-limit row works out as follows: 2 in bits 3-4 is 0x10, 3 in bits 5-6 is
    // 0x60 and bit 7 is 0x80, together 0xF0. Bits 19 and 21 add 0x280000, while bits 8 and 20 are
    // in the mask to show that they end up clear.
    Expect (Bed, {
      { "CPU b0 b4-5 b15", &gCpuBlockGuid, 0x1C, 4, 0x8031, 0x8021 },
      { "PL 0x25", &gCpuPowerLimitBlockGuid, 0x25, 1, 0xFF, 0x5A },
      { "PL 0x38 (UINT32 source)", &gCpuPowerLimitBlockGuid, 0x38, 4, ~0u, 0x12345678 },
      { "PL b19 b20 b21 b7 b8 b5-6 b3-4", &gCpuPowerLimitBlockGuid, 0x1C, 4, 0x3801F8, 0x2800F0 },
      { "PL1 25000 mW / 125", &gCpuPowerLimitBlockGuid, 0x28, 2, 0xFFFF, 200 },
      { "PL1 time", &gCpuPowerLimitBlockGuid, 0x30, 4, ~0u, 0x1C },
      { "PL2 always", &gCpuPowerLimitBlockGuid, 0x2A, 2, 0xFFFF, 360 },
      { "PL3 not chosen: power", &gCpuPowerLimitBlockGuid, 0x2C, 2, 0xFFFF, kDefault },
      { "PL3 not chosen: time", &gCpuPowerLimitBlockGuid, 0x34, 4, ~0u, kDefault },
      { "PL3 not chosen: b9-17", &gCpuPowerLimitBlockGuid, 0x1C, 4, 0x3FE00, kDefault },
      { "PL4", &gCpuPowerLimitBlockGuid, 0x2E, 2, 0xFFFF, 77 },
      { "PL4 b18", &gCpuPowerLimitBlockGuid, 0x1C, 4, 0x40000, 0x40000 },
      { "turbo byte 7 < ratio 8 keeps the default", &gCpuPowerLimitBlockGuid, 0x20, 1, 0xFF, kDefault },
      { "turbo byte equal to the ratio", &gCpuPowerLimitBlockGuid, 0x21, 1, 0xFF, 8 },
      { "turbo byte above", &gCpuPowerLimitBlockGuid, 0x22, 1, 0xFF, 0x20 },
      { "second turbo set", &gCpuPowerLimitBlockGuid, 0x3C, 1, 0xFF, 0x30 },
      { "second turbo set below", &gCpuPowerLimitBlockGuid, 0x3D, 1, 0xFF, kDefault },
      { "cTDP b0 b1", &gCpuCtdpBlockGuid, 0x8C, 4, 3, 2 },
      { "cTDP level 1 PL1/PL2", &gCpuCtdpBlockGuid, 0x78, 4, ~0u, 80 | (160u << 16) },
      { "cTDP level 1 ratios", &gCpuCtdpBlockGuid, 0x74, 2, 0xFFFF, 0x1211 },
      { "cTDP level 2", &gCpuCtdpBlockGuid, 0x80, 4, ~0u, 8 | (16u << 16) },
      { "cTDP level 2 ratios", &gCpuCtdpBlockGuid, 0x7C, 2, 0xFFFF, 0x2221 },
      { "cTDP level 3", &gCpuCtdpBlockGuid, 0x88, 4, ~0u, 10 | (20u << 16) },
      { "cTDP level 3 ratios", &gCpuCtdpBlockGuid, 0x84, 2, 0xFFFF, 0x3231 },
      { "cTDP ratio max(5, 8)", &gCpuCtdpBlockGuid, 0x1C, 2, 0xFFFF, 8 },
      { "cTDP count", &gCpuCtdpBlockGuid, 0x1E, 1, 0xFF, 3 },
      { "cTDP custom 0 raised to the ratio", &gCpuCtdpBlockGuid, 0x24, 2, 0xFFFF, 8 },
      { "cTDP custom 1", &gCpuCtdpBlockGuid, 0x26, 2, 0xFFFF, 0x1F },
      { "cTDP custom 2", &gCpuCtdpBlockGuid, 0x28, 2, 0xFFFF, 0x2A },
      { "cTDP custom 3 untouched", &gCpuCtdpBlockGuid, 0x2A, 2, 0xFFFF, kDefault },
      { "platform power bits", &gCpuPlatformPowerBlockGuid, 0x1C, 4, 0x3FF, 0x200 | (0x55 << 1) | 1 },
      { "platform power 0x20 0x22", &gCpuPlatformPowerBlockGuid, 0x20, 4, ~0u, 100 | (2u << 16) },
      { "platform power 0x24", &gCpuPlatformPowerBlockGuid, 0x24, 2, 0xFFFF, 0x1234 },
      { "VR 0x20 0x21", &gCpuVrBlockGuid, 0x20, 2, 0xFFFF, 0x3412 },
      { "VR d0 0x78", &gCpuVrBlockGuid, 0x78, 1, 0xFF, 1 },
      { "VR d0 0x3C", &gCpuVrBlockGuid, 0x3C, 2, 0xFFFF, 0x111 },
      { "VR d0 0x44", &gCpuVrBlockGuid, 0x44, 2, 0xFFFF, 0x222 },
      { "VR d0 0x4C", &gCpuVrBlockGuid, 0x4C, 2, 0xFFFF, 0x333 },
      { "VR d0 0x54 0x58 0x5C", &gCpuVrBlockGuid, 0x54, 1, 0xFF, 4 },
      { "VR d0 0x58", &gCpuVrBlockGuid, 0x58, 1, 0xFF, 5 },
      { "VR d0 0x5C", &gCpuVrBlockGuid, 0x5C, 1, 0xFF, 6 },
      { "VR d0 offset negated", &gCpuVrBlockGuid, 0x60, 2, 0xFFFF, 0xFFE0 },
      { "VR d0 0x70", &gCpuVrBlockGuid, 0x70, 2, 0xFFFF, 0x444 },
      { "VR d0 0x68 zero keeps", &gCpuVrBlockGuid, 0x68, 2, 0xFFFF, kDefault },
      { "VR d0 0x24", &gCpuVrBlockGuid, 0x24, 2, 0xFFFF, 0x555 },
      { "VR d0 0x7C", &gCpuVrBlockGuid, 0x7C, 1, 0xFF, 7 },
      { "VR d0 0x80", &gCpuVrBlockGuid, 0x80, 1, 0xFF, 8 },
      { "VR d0 0x84", &gCpuVrBlockGuid, 0x84, 1, 0xFF, 9 },
      { "VR d0 0x2C every domain", &gCpuVrBlockGuid, 0x2C, 2, 0xFFFF, 0x6A6 },
      { "VR d1 off: 0x3E", &gCpuVrBlockGuid, 0x3E, 2, 0xFFFF, kDefault },
      { "VR d1 off: 0x79", &gCpuVrBlockGuid, 0x79, 1, 0xFF, kDefault },
      { "VR d1 0x2E every domain", &gCpuVrBlockGuid, 0x2E, 2, 0xFFFF, 0x666 },
      { "VR d1 0x36 zero keeps", &gCpuVrBlockGuid, 0x36, 2, 0xFFFF, kDefault },
      { "VR d2 offset not negated", &gCpuVrBlockGuid, 0x64, 2, 0xFFFF, 0x30 },
      { "VR d2 0x6C", &gCpuVrBlockGuid, 0x6C, 2, 0xFFFF, 0x777 },
      { "VR d2 0x28 zero keeps", &gCpuVrBlockGuid, 0x28, 2, 0xFFFF, kDefault },
      { "VR d2 0x7E zero keeps", &gCpuVrBlockGuid, 0x7E, 1, 0xFF, kDefault },
      { "VR dword", &gCpuVrBlockGuid, 0x1C, 4, 0x1F0FF, 1 | (3 << 4) | (5 << 12) | (2 << 15) },
      { "SGX 0x20", &gCpuSgxBlockGuid, 0x20, 4, ~0u, 0xA1A2A3A4 },
      { "SGX 0x2C", &gCpuSgxBlockGuid, 0x2C, 4, ~0u, 0xD1D2D3D4 },
      // Mode 1: the feature and C-state updater does not run.
      { "feature block untouched in mode 1", &gCpuFeatureBlockGuid, 0x1C, 4, ~0u, kDefault },
    });
  }
}

// Checks which input wins for bit 1 of the cTDP dword. CpuSetup 0x52A is 1 in all three rows, yet
// the bit survives only in the last one, as either 0x529 = 1 or Setup 0x2C5 = 1 clears it. The SGX
// column is separate and follows the pre-memory value alone.
TEST (CpuUpdaters, CtdpChoiceAndSgxFollowTheirConditions)
{
  PrimeDefaults ();
  struct Row {
    const char  *Name;
    uint8_t     Choice529, Choice52A, Setup2C5;
    uint32_t    CpuEarly;
    // Bit 0 follows 0x529, so the first row expects 1 (bit 0 set, bit 1 cleared) and the last
    // expects 2 (the reverse).
    uint32_t    Bits;                 // cTDP 0x8C bits 0-1
    bool        SgxCopied;
  } const  Rows[] = {
    { "529 = 1 clears b1", 1, 1, 0, 0, 1, false },
    { "Setup 0x2C5 = 1 clears b1", 0, 1, 1, kCpuEarlySgx, 0, true },
    { "b1 follows 0x52A", 0, 1, 0, 0, 2, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    SetupImage  Cpu = PowerCpuSetup ();
    Cpu.Set (0x529, R.Choice529).Set (0x52A, R.Choice52A);
    SetupImage  Setup;
    Setup.Set (0x2C5, R.Setup2C5);
    StoreSetups (Bed, 1, Setup, &Cpu);
    Bed.InstallPreMemPolicy (R.CpuEarly);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x8C) & 3, R.Bits);
    EXPECT_EQ (Bed.Field (gCpuSgxBlockGuid, 0x24),
               R.SgxCopied ? 0xB1B2B3B4 : DefaultField (true, gCpuSgxBlockGuid, 0x24, 4));
  }
}

// Asks for 255 ratios where the block has room for 40: the array runs from 0x24 up to the level 1
// ratios at 0x74, which is 0x50 bytes or 40 words. The copy has to stop at index 39, although the
// count field itself still reports 255.
TEST (CpuUpdaters, CustomRatioCountStaysInsideTheArray)
{
  PrimeDefaults ();
  PostMemBed  Bed (true);
  SetupImage  Cpu = PowerCpuSetup ();
  Cpu.Set (0x567, 255);
  // Each entry differs and lies above the ratio 8, so none is raised and a shifted copy would be
  // seen. The loop overwrites image bytes 0x568 to 0x765 and with them later values of
  // PowerCpuSetup; the cTDP levels and the platform power checked below lie under 0x568 and
  // survive.
  for (unsigned k = 0; k < 255; k++) {
    Put (Cpu, 0x568 + 2 * k, 2, 0x100 + k);
  }
  StoreSetups (Bed, 1, SetupImage (), &Cpu);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x1E, 1), 255u);
  EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x24, 2), 0x100u);
  // Index 39 is the last slot, at 0x72. One entry more would land on 0x74, which is checked next.
  EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x24 + 2 * 39, 2), 0x100u + 39);
  // The level fields after the array keep what the levels gave them, and
  // the next block's header is intact.
  EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x74, 2), 0x1211u);
  EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x78, 4), 80u | (160u << 16));
  EXPECT_EQ (Bed.Field (gCpuCtdpBlockGuid, 0x8C) & 3, 2u);
  EXPECT_NE (Bed.Block (gCpuPlatformPowerBlockGuid), nullptr);
  // The platform power block directly follows this one, so a copy running past the block would hit
  // that header first. The distance shows that the layout still holds.
  EXPECT_EQ (Bed.Block (gCpuPlatformPowerBlockGuid) - Bed.Block (gCpuCtdpBlockGuid), CPU_CTDP_BLOCK_SIZE);
  EXPECT_EQ (Bed.Field (gCpuPlatformPowerBlockGuid, 0x20, 2), 100u);
}

// Setup for the feature and C-state updater. The four parameters are the bytes that the rows vary;
// the rest is fixed, so the caller can expect one constant set of bits and add only the varying
// ones.
SetupImage FeatureCpuSetup (uint8_t C522, uint8_t C523, uint8_t C524, uint8_t C6AF)
{
  SetupImage  C;
  Put (C, 0x5F4, 1, 2);  Put (C, 0x5F5, 1, 1);  Put (C, 0x5D7, 1, 1);  Put (C, 0x5F3, 1, 3);
  Put (C, 0x5F6, 1, 0xA5);  Put (C, 0x5BA, 1, 1);  Put (C, 0x5BE, 1, 1);  Put (C, 0x6AF, 1, C6AF);  Put (C, 0x1567, 1, 1);
  // C-states: C[0x4F8] = 1 opens the second group.
  Put (C, 0x52C, 1, 1);  Put (C, 0x4F8, 1, 1);  Put (C, 0x4F4, 1, 1);  Put (C, 0x521, 1, 1);  Put (C, 0x527, 1, 1);
  Put (C, 0x561, 1, 1);  Put (C, 0x563, 1, 1);  Put (C, 0x6B2, 1, 1);  Put (C, 0x526, 1, 1);  Put (C, 0x528, 1, 0x9C);
  Put (C, 0x68E, 1, 1);  Put (C, 0x4F5, 1, 1);  Put (C, 0x52D, 1, 0x4D);  Put (C, 0x52F, 1, 0x2F);
  Put (C, 0x4F9, 1, 1);  Put (C, 0x522, 1, C522);  Put (C, 0x523, 1, C523);  Put (C, 0x524, 1, C524);  Put (C, 0x525, 1, 1);
  // From here on each source holds its own offset, or the low byte of it, as its value, so a
  // destination that reads the wrong source shows at once which one it took.
  Put (C, 0x530, 1, 0x30);  Put (C, 0x531, 1, 0x31);  Put (C, 0x532, 1, 0x32);
  Put (C, 0x533, 1, 0x33);  Put (C, 0x534, 1, 0x34);  Put (C, 0x535, 1, 0x35);
  Put (C, 0x536, 2, 0x536);  Put (C, 0x538, 2, 0x538);  Put (C, 0x53A, 2, 0x53A);
  Put (C, 0x53C, 2, 0x53C);  Put (C, 0x53E, 2, 0x53E);  Put (C, 0x540, 2, 0x540);
  return C;
}

TEST (CpuUpdaters, FeatureAndCstateBlocksInModeTwo)
{
  PrimeDefaults ();
  struct Row {
    const char  *Name;
    bool        Lp;
    uint8_t     C522, C523, C524, C6AF;
    // Bits 12 and 18 are expected in each row, and the last row, with 0x522, 0x523 and 0x6AF at
    // zero, expects only these two. Bits 13 to 17 depend on the varied bytes and on the processor.
    uint32_t    CstateBits;           // bits 12-18
    uint32_t    Bit27;
  } const  Rows[] = {
    // Laptop 0x806E9: U class (b27 = 1 by the class rule), signature rule clears b17.
    { "LP, 522 = 5, 523 = 2", true, 5, 2, 2, 2, (1u << 12) | (1u << 13) | (1u << 15) | (1u << 16) | (1u << 18), 1u << 27 },
    // Desktop 0x906E9: desktop class (b27 = 0), signature rule clears b17.
    { "H, 522 = 1, 523 = 3", false, 1, 3, 2, 2, (1u << 12) | (1u << 13) | (1u << 14) | (1u << 16) | (1u << 18), 0 },
    { "LP, 522 = 2, 523 = 1, 524 = 1, 6AF = 1", true, 2, 1, 1, 1,
      (1u << 12) | (1u << 15) | (1u << 14) | (1u << 17) | (1u << 18), 1u << 27 },
    { "H, 522 = 0, 523 = 0, 6AF = 0", false, 0, 0, 0, 0, (1u << 12) | (1u << 18), 0 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (R.Lp);
    SetupImage  Cpu = FeatureCpuSetup (R.C522, R.C523, R.C524, R.C6AF);
    StoreSetups (Bed, 2, SetupImage (), &Cpu, nullptr);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    // Adds up to 0x06950B64, or 0x0E950B64 with bit 27. The dword is compared without a mask, so
    // bits not listed here must be zero.
    uint32_t  Feature = (2u << 10) | (1u << 16) | (1u << 6) | (3u << 8) | (0xA5u << 18) | (1u << 5) | (1u << 2) | (1u << 26);
    EXPECT_EQ (Bed.Field (gCpuFeatureBlockGuid, 0x1C), Feature | R.Bit27);
    EXPECT_EQ (Bed.Pcd (0xFD), 3u);
    uint32_t  Cstate = (1u << 21) | (1u << 10) | (1u << 0) | (1u << 19) | (1u << 11) | (1u << 4) | (1u << 7) |
                       (1u << 8) | (1u << 9) | (1u << 2) | (1u << 23);
    // The top byte is masked out here and checked by itself at 0x1F, where it must equal the 0x9C
    // given at 0x528.
    EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x1C) & 0x00FFFFFF, Cstate | R.CstateBits);
    EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x1F, 1), 0x9Cu);
    EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x4C), 0x4Du);
    EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x2C), 0x2Fu);
    // The sources are bytes at 0x530 to 0x535 that widen to dwords in the block, and words from
    // 0x536 that stay words. That is why the block offsets step by 4 in the first two checks and
    // by 2 in the others.
    for (unsigned k = 0; k < 3; k++) {
      EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x30 + 4 * k), 0x30u + k);
      EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x3C + 4 * k), 0x33u + k);
      EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x20 + 2 * k, 2), 0x536u + 2 * k);
      EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x26 + 2 * k, 2), 0x53Cu + 2 * k);
    }
  }
}

TEST (CpuUpdaters, CstateSecondGroupOnlyWithItsEnable)
{
  PrimeDefaults ();
  PostMemBed  Bed (true);
  SetupImage  Cpu = FeatureCpuSetup (3, 3, 1, 0);
  // Closes the second group while its inputs stay non-zero. Mask 0x7F000 covers bits 12-18, and
  // the two further fields stand for the arrays that belong to the group; each must still have its
  // default.
  Cpu.Set (0x4F8, 0);
  StoreSetups (Bed, 2, SetupImage (), &Cpu, nullptr);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x1C) & 0x7F000, DefaultField (true, gCpuCstateBlockGuid, 0x1C, 4) & 0x7F000);
  EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x30), DefaultField (true, gCpuCstateBlockGuid, 0x30, 4));
  EXPECT_EQ (Bed.Field (gCpuCstateBlockGuid, 0x20, 2), DefaultField (true, gCpuCstateBlockGuid, 0x20, 2));
}

/// "Setup" bytes that reach the system-agent snapshot (snapshot +k is Setup 0x600 + k).
SetupImage SaSetupBytes ()
{
  SetupImage  T;
  auto  A = [&] (size_t k, uint8_t v) { T.Set (0x600 + k, v); };
  // These make up the low graphics bits: the 5 goes to bits 3-5 and 0x42 to bits 8-15, and with
  // bits 2, 6 and 7 the result is 0x42EC. Offset 0x184 controls bit 6, which also decides whether
  // the graphics files are looked up.
  A (0x185, 1);  A (0xAC, 5);  A (0x186, 1);  A (0x184, 1);  A (0x187, 0x42);
  A (0x156, 1);  A (0x15D, 1);  A (0x158, 1);
  A (0x173, 0x77);  A (0xCE, 0xC1);  A (0xCF, 0xC2);  A (0xD0, 0xC3);
  A (0xAD, 0xA1);  A (0xAE, 0xA2);  A (0xAF, 0xA3);  A (0xB0, 0xB1);  A (0xB1, 0xB2);  A (0xB2, 0xB3);
  // Three little-endian words, 0x1234, 0x5678 and 0x9ABC, which must arrive in the PEG block in
  // the same order.
  A (0xDA, 0x34);  A (0xDB, 0x12);  A (0xDC, 0x78);  A (0xDD, 0x56);  A (0xDE, 0xBC);  A (0xDF, 0x9A);
  A (0x15A, 2);  A (0x155, 0);  A (0x272, 1);  A (0x271, 1);  A (0x15E, 1);
  return T;
}

// Names a file that neither graphics lookup asks for, so the volume exists but the search in it
// fails.
const EFI_GUID  kOtherFile = { 0x0DDBA11, 0x1, 0x2, { 3, 4, 5, 6, 7, 8, 9, 10 } };

/// A volume with the graphics option image and the video BIOS table (or decoys).
void AddGraphicsVolume (PostMemBed &Bed, bool WithFiles, bool ExtendedVbtHeader)
{
  fw::fv::VolumeBuilder  V;
  // The option image is one repeated byte and the table counts up from 0xB0 to 0xC7, so looking at
  // the first and last table byte is enough to prove both the start address and the length.
  std::vector<uint8_t>   Option (40, 0x0A), Vbt (24, 0x0B);
  for (size_t i = 0; i < Vbt.size (); i++) {
    Vbt[i] = (uint8_t)(0xB0 + i);
  }
  V.AddFile (fw::fv::FreeformFile (WithFiles ? reinterpret_cast<const GUID &> (gGraphicsOptionFileGuid)
                                             : reinterpret_cast<const GUID &> (kOtherFile),
                                   { fw::fv::RawSection (Option) }));
  if (WithFiles) {
    std::vector<uint8_t>  Section;
    if (ExtendedVbtHeader) {
      // The extended form: 24-bit size all ones, the real size after the type.
      uint32_t  Size = (uint32_t)Vbt.size () + 8;
      // Size is 24 + 8 = 32, so the bytes are FF FF FF 19 20 00 00 00. The reader has to take the
      // length from the second dword and skip 8 header bytes instead of 4 to arrive at the table.
      Section = { 0xFF, 0xFF, 0xFF, 0x19, (uint8_t)Size, (uint8_t)(Size >> 8), 0, 0 };
    } else {
      // Takes the 4-byte header of an empty raw section and patches its low size byte to 24 + 4 =
      // 28. The other size bytes can stay zero because the total is below 256.
      Section = fw::fv::RawSection ({});
      Section[0] = (uint8_t)(Vbt.size () + 4);
    }
    Section.insert (Section.end (), Vbt.begin (), Vbt.end ());
    fw::fv::FfsFile  File{ reinterpret_cast<const GUID &> (gGraphicsVbtFileGuid), 2, Section };
    V.AddFile (File);
  }
  Bed.Core.AddFirmwareVolume (V.Build ());
}

TEST (SaUpdaters, SnapshotBytesFollowIntoTheSystemAgentBlocks)
{
  PrimeDefaults ();
  struct Row {
    const char     *Name;
    bool           Lp;
    EFI_BOOT_MODE  BootMode;
    bool           Files, ExtendedHeader;
  } const  Rows[] = {
    { "LP, files, 4-byte section header", true, BOOT_WITH_FULL_CONFIGURATION, true, false },
    { "H, files, 8-byte section header", false, BOOT_WITH_FULL_CONFIGURATION, true, true },
    { "LP, no files", true, BOOT_WITH_FULL_CONFIGURATION, false, false },
    { "LP, S3 resume: no option image", true, BOOT_ON_S3_RESUME, true, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    emu::PeiCoreConfig  Config;
    Config.BootMode = R.BootMode;
    PostMemBed  Bed (R.Lp);
    // The boot mode belongs to the core's configuration, so the core restarts with it first, and
    // the variables and the volume are added afterwards.
    Bed.Bed.Reboot (Config);
    StoreSetups (Bed, 1, SaSetupBytes (), nullptr);
    AddGraphicsVolume (Bed, R.Files, R.ExtendedHeader);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    Expect (Bed, {
      { "graphics bits", &gGraphicsBlockGuid, 0x1C, 4, 0xFFFC, 0x4200 | 0x4 | (5 << 3) | 0x80 | 0x40 },
      { "VT-d enabled: b0 clear, b1", &gSaVtdBlockGuid, 0x1C, 4, 3, 2 },
      { "VT-d bases", &gSaVtdBlockGuid, 0x20, 4, ~0u, 0xFED90000 },
      { "VT-d base 1", &gSaVtdBlockGuid, 0x24, 4, ~0u, 0xFED91000 },
      { "device 8", &gSaDevice8BlockGuid, 0x1C, 4, 1, 1 },
      { "PEG 0x20..0x23", &gPciePegBlockGuid, 0x20, 4, ~0u, 0xC3C2C177 },
      { "PEG 0x27..0x29", &gPciePegBlockGuid, 0x27, 4, 0xFFFFFF, 0xB3B2B1 },
      { "PEG 0x2A..0x2C", &gPciePegBlockGuid, 0x2A, 4, 0xFFFFFF, 0xA3A2A1 },
      { "PEG 0x2E", &gPciePegBlockGuid, 0x2E, 4, ~0u, 0x56781234 },
      { "PEG 0x32", &gPciePegBlockGuid, 0x32, 2, 0xFFFF, 0x9ABC },
      { "SA misc b0 forced, b2, b4-5", &gSaMiscBlockGuid, 0x1C, 4, 0x35, 0x25 },
    });
    auto  *Graphics = Bed.Block (gGraphicsBlockGuid);
    ASSERT_NE (Graphics, nullptr);
    uint32_t  Option = 0, VbtAddress = 0, VbtSize = 0;
    // The block keeps 32-bit addresses, which are turned back into host pointers below. That works
    // only while the emulated memory lies under 4 GB.
    std::memcpy (&VbtAddress, Graphics + 0x20, 4);
    std::memcpy (&VbtSize, Graphics + 0x24, 4);
    std::memcpy (&Option, Graphics + 0x28, 4);
    if (!R.Files) {
      EXPECT_EQ (Option, 0u);
      EXPECT_EQ (VbtAddress, 0u);
      EXPECT_EQ (VbtSize, 0u);
      // With no files found the addresses are 0 and must not be read through.
      continue;
    }
    EXPECT_EQ (VbtSize, 24u);
    ASSERT_NE (VbtAddress, 0u);
    EXPECT_EQ (*reinterpret_cast<const uint8_t *> ((uintptr_t)VbtAddress), 0xB0);
    EXPECT_EQ (*reinterpret_cast<const uint8_t *> ((uintptr_t)VbtAddress + 23), 0xB0 + 23);
    // On S3 resume only the option image is left out; the video BIOS table has already been
    // checked above and is still expected.
    if (R.BootMode == BOOT_ON_S3_RESUME) {
      EXPECT_EQ (Option, 0u);
    } else {
      ASSERT_NE (Option, 0u);
      EXPECT_EQ (*reinterpret_cast<const uint8_t *> ((uintptr_t)Option), 0x0A);
      // The address must point at the section's contents, not at its header. Four bytes earlier
      // lies the low size byte, 4 + 40 = 44.
      EXPECT_EQ (*reinterpret_cast<const uint8_t *> ((uintptr_t)Option - 4), 4 + 40);   // its section header
    }
  }
}

TEST (SaUpdaters, VtdOffAndSaSetupInModeTwo)
{
  PrimeDefaults ();
  PostMemBed  Bed (true);
  SetupImage  T = SaSetupBytes ();
  T.Set (0x600 + 0x156, 0);                 // VT-d off: b0 set, bases 0, b1 forced
  T.Set (0x600 + 0x15D, 0);
  T.Set (0x600 + 0x184, 0);                 // graphics b6 clear: no files looked up
  T.Set (0x600 + 0x25A, 1).Set (0x600 + 0x25B, 0x1A);     // PEG byte 0x25 given to the remapping engine
  SetupImage  V;
  V.Set (0x740, 1).Set (0x74D, 0).Set (0x7EF, 1).Set (0x80A, 1).Set (0x7F6, 1).Set (0x7EA, 1);
  // Only the outer two of these bytes may arrive, at 0x24 and 0x26. The 0x22 meant for 0x25 must
  // come out as 0, which gives 0x330011.
  V.Set (0x777, 0x11).Set (0x778, 0x22).Set (0x779, 0x33);
  StoreSetups (Bed, 2, T, nullptr, &V);
  // Both files are really there, so the zero address and size expected below show that the lookup
  // was skipped and did not merely fail.
  AddGraphicsVolume (Bed, true, false);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  Expect (Bed, {
    { "VT-d off", &gSaVtdBlockGuid, 0x1C, 4, 3, 3 },
    { "VT-d base 0", &gSaVtdBlockGuid, 0x20, 4, ~0u, 0 },
    { "VT-d base 1", &gSaVtdBlockGuid, 0x24, 4, ~0u, 0 },
    { "graphics b0 b1 from SaSetup, b6 clear", &gGraphicsBlockGuid, 0x1C, 4, 0x43, 0x01 },
    { "graphics files 0 with b6 clear", &gGraphicsBlockGuid, 0x20, 4, ~0u, 0 },
    { "graphics file size", &gGraphicsBlockGuid, 0x24, 4, ~0u, 0 },
    { "imaging", &gSaImagingBlockGuid, 0x1C, 4, 1, 1 },
    { "PEG b0 b1", &gPciePegBlockGuid, 0x1C, 4, 3, 3 },
    { "PEG 0x24, 0x26 from SaSetup, 0x25 cleared", &gPciePegBlockGuid, 0x24, 4, 0xFFFFFF, 0x330011 },
    { "SA misc b1", &gSaMiscBlockGuid, 0x1C, 4, 2, 2 },
  });
}

TEST (MeUpdaters, MeVariablesAndTheReportFilter)
{
  PrimeDefaults ();
  struct Row {
    const char  *Name;
    bool        Me, M2, PmcBit2;
    uint32_t    MeBits;               // ME_BLOCK 0x1C bits 0-5
    uint32_t    LateBits;             // ME_LATE_BLOCK 0x1C bits 0-5
  } const  Rows[] = {
    { "ME and M2", true, true, false, 0x1 | 0x2 | 0x10 | 0x8, 0x2 | 0x4 | 0x10 | 0x20 },
    { "ME without M2 clears b3 b5", true, false, true, 0x1 | 0x2 | 0x10, 0x2 | 0x4 | 0x10 },
    { "neither: defaults but b3 b5", false, false, false, 0x1 | 0x4 | 0x10, 0x32 & 0x3F },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    StoreSetups (Bed, 1, SetupImage (), nullptr);
    if (R.Me) {
      SetupImage  M;
      M.Set (0x6F1, 1).Set (0x6FC, 1).Set (0x6FB, 0).Set (0x6FA, 1);
      // Two words next to each other in the variable that end up as one dword in the block,
      // 0x56781234.
      Put (M, 0x6FD, 2, 0x1234);
      Put (M, 0x6FF, 2, 0x5678);
      M.Set (0x6EE, 2).Set (0x6EF, 1).Set (0x705, 1);
      Bed.StoreSetup (ME_SETUP_VARIABLE_NAME, gMeSetupVariableGuid, M);
    }
    if (R.M2) {
      std::vector<uint8_t>  M2 (ME_SETUP_EXTRA_SIZE, 0);
      M2[8]    = 1;
      M2[0x0A] = 0;
      M2[0x09] = 1;                          // a neighbour that must not matter
      Bed.Core.SetVariable (ME_SETUP_EXTRA_NAME, gMeSetupExtraVariableGuid, M2);
    }
    if (R.PmcBit2) {
      // Sets bit 2 of configuration byte 0xA4 in PCI device 31, function 2, which has to happen
      // before the module runs and reads the hardware.
      Bed.Machine.FindPciFunction (0, 31, 2)->Set8 (0xA4, 0x04);
    }
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (Bed.Field (gMeBlockGuid, 0x1C) & 0x3F, R.MeBits);
    EXPECT_EQ (Bed.Field (gMeLateBlockGuid, 0x1C) & 0x3F, R.LateBits);
    if (R.Me) {
      EXPECT_EQ (Bed.Field (gMeBlockGuid, 0x20), 0x56781234u);
    }
    // The filter HOB is expected once and with the same three dwords in each row, so it does not
    // depend on the variables. Its size is checked as a minimum because HOB lengths are multiples
    // of 8: a 24-byte header and 12 data bytes take up 40.
    auto  Hobs = Bed.Core.GuidHobs (gMeReportFilterHobGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    ASSERT_GE (Hobs[0].second, 12u);
    const uint32_t  Expected[3] = { 0x45, 0x31, 0x32 };
    EXPECT_EQ (std::memcmp (Hobs[0].first, Expected, sizeof (Expected)), 0);
  }
}

// Puts a GUID HOB into the list as an earlier phase would have done, so it must be called before
// Bed.Run. The length passed to CreateHob includes the header and has to fit 16 bits. The service
// fills in only the generic header, so the name and the data are written here.
void AddGuidHob (PostMemBed &Bed, const EFI_GUID &Guid, const std::vector<uint8_t> &Data)
{
  Bed.Core.RunHost ([&] {
    EFI_HOB_GUID_TYPE  *Hob = nullptr;
    ASSERT_EQ ((*Bed.Core.Services ())->CreateHob (Bed.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                                   (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + Data.size ()), (VOID **)&Hob),
               EFI_SUCCESS);
    Hob->Name = Guid;
    std::memcpy (Hob + 1, Data.data (), Data.size ());
  });
}

TEST (PolicyHooks, PowerDataHobAndTheEarlierPhasesHobs)
{
  PrimeDefaults ();
  struct Row {
    const char  *Name;
    bool        RatioHob;
    uint32_t    Ratio;
    uint32_t    CpuField;
    uint8_t     Setup1302;
  } const  Rows[] = {
    { "ratio HOB 0x12345", true, 0x12345, 0x12345, 1 },
    { "ratio HOB 0xFFFF gives 0", true, 0xFFFF, 0, 0 },
    { "no ratio HOB: default", false, 0, kDefault, 2 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    StoreSetups (Bed, 1, SetupImage ().Set (0x1302, R.Setup1302), nullptr);
    // Each register also has bits set outside the fields that are read, to catch a missing mask.
    // In 0x614 the low nibble 5 becomes 1 << 5 = 0x20 and bits 16-19 give 0xB.
    Bed.Machine.PokeMsr (0, 0x614, 0x000B0075ull);
    // Bits 15 and 47 are set on purpose and must be dropped: 0x8078 becomes 0x0078 and 0x8123
    // becomes 0x0123. Bits 17-23 come from 0xABCD >> 1 = 0x55E6, whose low seven bits are 0x66.
    Bed.Machine.PokeMsr (0, 0x610, 0x00DE8123ABCD8078ull);
    // The HOB lists the bytes from the lowest up, 0x27 to 0x22; the top two, 0x21 and 0x20, are
    // not reported.
    Bed.Machine.PokeMsr (0, 0x1AD, 0x2021222324252627ull);
    Bed.Machine.PokeMsr (0, 0x601, 0x80001ABCull);
    if (R.RatioHob) {
      AddGuidHob (Bed, gCpuRatioOverrideHobGuid, { (uint8_t)R.Ratio, (uint8_t)(R.Ratio >> 8), (uint8_t)(R.Ratio >> 16), 0 });
    }
    // The first byte must arrive at 0x1D of the SGX block; 0x77 is there to expose a read from the
    // wrong place.
    AddGuidHob (Bed, gSgxLaunchHobGuid, { 0x5C, 0x77 });
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);

    uint32_t  Expected = R.CpuField == kDefault ? DefaultField (true, gCpuBlockGuid, 0x20, 4) : R.CpuField;
    EXPECT_EQ (Bed.Field (gCpuBlockGuid, 0x20), Expected);
    EXPECT_EQ (Bed.Field (gCpuBlockGuid, 0x24), 0u);
    // Mask 0x3FC0 covers bits 6-13, and 0x1540 has bits 6, 8, 10 and 12 set, that is, the value 1
    // in each of four two-bit fields.
    EXPECT_EQ (Bed.Field (gCpuBlockGuid, 0x1C) & 0x3FC0, 0x1540u);
    EXPECT_EQ (Bed.Field (gCpuSgxBlockGuid, 0x1D, 1), 0x5Cu);
    // Any non-zero choice sets the bit, which is why one row uses 2 and not just 1.
    EXPECT_EQ (Bed.Field (gSiliconBlockGuid, 0x2C) & 1, R.Setup1302 != 0 ? 1u : 0u);

    auto  Hobs = Bed.Core.GuidHobs (gPlatformPowerInfoHobGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    ASSERT_GE (Hobs[0].second, (size_t)PLATFORM_POWER_INFO_HOB_DATA_SIZE);
    auto  *Data = static_cast<uint8_t *> (Hobs[0].first);
    // Adds up to 23 bytes. Vectors of unequal size never compare equal, so a change to the data
    // size of the HOB needs a matching change here.
    const std::vector<uint8_t>  Want = {
      1, 1 << 5, 0xB,                    // 1 << (0x614 bits 0-3), 0x614 bits 16-19
      0x23, 0x01,                        // 0x610 bits 32-46: 0x0123 (bit 47 of 0xABCD... dropped)
      0x78, 0x00,                        // 0x610 bits 0-14: 0x0078
      0x66,                              // 0x610 bits 17-23
      0x27, 0x26, 0x25, 0x24, 0x23, 0x22,
      0xBC, 0x0A,                        // 0x601 bits 0-11
      0, 0, 0, 0, 0, 0,
      1,                                 // CPUID 1 ECX bit 25
    };
    std::vector<uint8_t>  Got (Data, Data + PLATFORM_POWER_INFO_HOB_DATA_SIZE);
    EXPECT_EQ (Got, Want);
  }
}

TEST (PolicyHooks, SgxEpochTextsAndTheBuildDefault)
{
  PrimeDefaults ();
  const uint8_t  kEpoch[16] = { PLATFORM_SGX_DEFAULT_EPOCH };
  struct Row {
    const char  *Name;
    uint8_t     Choice;
    // Each text must have exactly 16 characters, since the loop below copies 16 bytes of each and
    // the variable holds no terminator.
    const char  *Text0, *Text1;
    bool        Default;
  } const  Rows[] = {
    { "both zero: the default epoch", 1, "0000000000000000", "0000000000000000", true },
    { "fourteen zeros and two non-digits parse as 0", 1, "00000000000000zz", "0000000000000000", true },
    { "non-digits skipped", 1, "g-h.i j:k;l0m0n0", "QRSTUVWXYZ000000", true },
    { "a digit in the first text", 1, "00000000000000zA", "0000000000000000", false },
    { "lower-case digit in the second", 1, "0000000000000000", "000000000000000f", false },
    { "choice 0: nothing", 0, "0000000000000000", "0000000000000000", false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    SetupImage  T;
    T.Set (0x5DC, R.Choice);
    // The texts are stored as plain characters at 0x1320 and 0x1330. Only hexadecimal digits count
    // when they are parsed: "00000000000000zz" is zero, whereas "00000000000000zA" ends in the
    // digit 10 and so keeps the build's epoch from being used.
    for (unsigned i = 0; i < 16; i++) {
      T.Set (0x1320 + i, (uint8_t)R.Text0[i]).Set (0x1330 + i, (uint8_t)R.Text1[i]);
    }
    StoreSetups (Bed, 1, T, nullptr);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    const uint8_t  *Sgx = Bed.Block (gCpuSgxBlockGuid);
    ASSERT_NE (Sgx, nullptr);
    if (R.Default) {
      EXPECT_EQ (std::memcmp (Sgx + 0x20, kEpoch, 16), 0);
    } else {
      // Compares the 16 epoch bytes as four dwords with the block's defaults, both for a non-zero
      // text and for choice 0.
      for (unsigned i = 0; i < 16; i += 4) {
        EXPECT_EQ (Bed.Field (gCpuSgxBlockGuid, 0x20 + i), DefaultField (true, gCpuSgxBlockGuid, 0x20 + i, 4));
      }
    }
  }
}

// Stores settings that do have an effect in mode 1, so their absence proves that the mode stopped
// them: the limit at 0x2A would become 360, Setup 0x1302 would set bit 0 at 0x2C, and both HOBs
// would exist.
TEST (PolicyHooks, ModeZeroRunsNoUpdaterAndNoHook)
{
  PrimeDefaults ();
  PostMemBed  Bed (true);
  SetupImage  Cpu = PowerCpuSetup ();
  StoreSetups (Bed, 0, SetupImage ().Set (0x1302, 1), &Cpu);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_EQ (Bed.Field (gCpuPowerLimitBlockGuid, 0x2A, 2), DefaultField (true, gCpuPowerLimitBlockGuid, 0x2A, 2));
  EXPECT_EQ (Bed.Field (gSiliconBlockGuid, 0x2C) & 1, 0u);
  EXPECT_TRUE (Bed.Core.GuidHobs (gPlatformPowerInfoHobGuid).empty ());
  EXPECT_TRUE (Bed.Core.GuidHobs (gMeReportFilterHobGuid).empty ());
}

}  // namespace
}  // namespace PostMemTest
