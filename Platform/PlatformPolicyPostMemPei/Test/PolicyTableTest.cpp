/** @file
  The post-memory policy table as the module installs it: size, order,
  headers and every block's defaults (mode 0, no board data), written here
  from the block catalogue; the processor voltage-regulator defaults by
  processor; the PCH defaults by PCH.
**/
#include "PostMemTestBed.h"

#include <Guid/PchPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>

namespace PostMemTest {
namespace {

// Expected image of one policy block. Offsets count from the start of the block, header included,
// so they can be compared directly with the offsets used in Bed.Field ().
struct Expected {
  EFI_GUID              Guid;
  uint16_t              Size;
  uint8_t               Revision;
  std::vector<uint8_t>  Bytes;     // the whole block, header bytes 0x00-0x1B left 0

  // Returns the object so that settings can be chained. The at () call throws on an offset past
  // the block's size, which stops a mistyped offset from writing outside the image.
  Expected &B (size_t O, uint8_t V) { Bytes.at (O) = V; return *this; }
  // Stores little-endian, low byte first: W (0x1C, 0x8086) puts 0x86 at 0x1C and 0x80 at 0x1D. D
  // builds on this in the same way with two halves.
  Expected &W (size_t O, uint16_t V) { B (O, (uint8_t)V); return B (O + 1, (uint8_t)(V >> 8)); }
  Expected &D (size_t O, uint32_t V) { W (O, (uint16_t)V); return W (O + 2, (uint16_t)(V >> 16)); }
};

// Starts from all zeros, so a byte that no setter touches is still checked, as 0.
Expected Blk (const EFI_GUID &Guid, uint16_t Size, uint8_t Revision)
{
  return { Guid, Size, Revision, std::vector<uint8_t> (Size, 0) };
}

struct Pch {
  bool      Lp;
  // Numbers of enabled entries, not array sizes: the blocks keep their full size on every PCH, and
  // entries beyond these counts stay zero or disabled.
  unsigned  RootPorts, Sata, Usb2Slots, Usb3;
};

/// The 22 PCH blocks with their defaults on PCH P.
std::vector<Expected> PchDefaults (const Pch &P)
{
  // The order of the push_back calls is part of the expectation, because ExpectTable walks the
  // installed table block by block in this order.
  std::vector<Expected>  L;
  L.push_back (Blk (gPchSsidBlockGuid, 0x24, 1).W (0x1C, 0x8086).W (0x1E, 0x7270));

  Expected  Rp = Blk (gPchPcieRpBlockGuid, 0x4C8, 4);
  Rp.D (0x4BC, 0x400);
  uint16_t  Latency = (P.RootPorts == 0) ? 0 : (P.Lp ? 0x1003 : 0x846);
  for (unsigned i = 0; i < P.RootPorts; i++) {
    // Entries are 0x2C bytes and there is room for 24: 0x1C + 24 * 0x2C = 0x43C, where the 4-byte
    // pairs written at the end of the loop begin. These in turn end at 0x43C + 24 * 4 = 0x49C.
    // More than 24 ports would overwrite the next array.
    size_t  E = 0x1C + 0x2C * i;
    Rp.D (E, 0x0A000024).B (E + 6, (uint8_t)i).B (E + 0x10, 4).B (E + 0x11, 3).B (E + 0x12, 1);
    Rp.W (E + 0x14, Latency).W (E + 0x16, Latency).D (E + 0x20, 0x9D4000);
    Rp.B (E + 0x18, 2).B (E + 0x19, 2).W (E + 0x1A, 0x3C).B (E + 0x1C, 2).B (E + 0x1D, 2).W (E + 0x1E, 0x3C);
    Rp.B (0x43C + 4 * i, 6).B (0x43D + 4 * i, 2);
  }
  // These pairs start right after the 24 per-port ones and do not depend on the number of ports,
  // so they are expected even on an unknown PCH with none.
  Rp.B (0x49C, 6).B (0x49D, 2).B (0x4A0, 4).B (0x4A1, 2).B (0x4A4, 8).B (0x4A5, 2).B (0x4A8, 2).B (0x4A9, 2);
  Rp.B (0x4AC, 0x0A).B (0x4AD, 2);
  L.push_back (Rp);

  Expected  Sata = Blk (gPchSataBlockGuid, 0x70, 4);
  Sata.D (0x1C, 0xD).D (0x20, 1).D (0x48, 0x11E7E).B (0x4D, 0x64).B (0x59, 0x64).B (0x65, 0x64);
  for (unsigned i = 0; i < P.Sata; i++) {
    // Eight ports fill 0x28 to 0x47, right up to the dword at 0x48 set above; a ninth would
    // overwrite it.
    Sata.D (0x28 + 4 * i, 0x271F01);
  }
  L.push_back (Sata);
  L.push_back (Blk (gPchIoApicBlockGuid, 0x24, 1).D (0x1C, 0x1000000).B (0x20, 2));
  L.push_back (Blk (gPchCameraIoBlockGuid, 0x30, 1).D (0x1C, 1).D (0x20, 0x7F).D (0x24, 0x035ADEEE)
                 .W (0x28, 0xA9AA).W (0x2A, 0xBBBB).W (0x2C, 0xBBBB).W (0x2E, 0xCCCC));
  L.push_back (Blk (gPchGeneralBlockGuid, 0x20, 2).D (0x1C, 1));
  L.push_back (Blk (gPchFlashProtectionBlockGuid, 0x44, 1));
  L.push_back (Blk (gPchHdAudioBlockGuid, 0x34, 2).D (0x1C, 0x4206).D (0x20, 2).W (0x2C, 0x258));

  const uint8_t  Irqs[51][4] = {
    { 31, 3, 1, 16 }, { 31, 4, 1, 16 }, { 31, 6, 1, 16 }, { 31, 7, 1, 16 }, { 30, 0, 1, 20 }, { 30, 1, 2, 21 },
    { 30, 2, 3, 22 }, { 30, 3, 4, 23 }, { 30, 4, 2, 21 }, { 30, 5, 3, 22 }, { 30, 6, 4, 23 }, { 29, 0, 1, 16 },
    { 29, 1, 2, 17 }, { 29, 2, 3, 18 }, { 29, 3, 4, 19 }, { 29, 4, 1, 16 }, { 29, 5, 2, 17 }, { 29, 6, 3, 18 },
    { 29, 7, 4, 19 }, { 28, 0, 1, 16 }, { 28, 1, 2, 17 }, { 28, 2, 3, 18 }, { 28, 3, 4, 19 }, { 28, 4, 1, 16 },
    { 28, 5, 2, 17 }, { 28, 6, 3, 18 }, { 28, 7, 4, 19 }, { 27, 0, 1, 16 }, { 27, 1, 2, 17 }, { 27, 2, 3, 18 },
    { 27, 3, 4, 19 }, { 27, 4, 1, 16 }, { 27, 5, 2, 17 }, { 27, 6, 3, 18 }, { 27, 7, 4, 19 }, { 25, 0, 1, 32 },
    { 23, 0, 1, 16 }, { 22, 0, 1, 16 }, { 22, 1, 2, 17 }, { 22, 2, 3, 18 }, { 22, 3, 4, 19 }, { 22, 4, 1, 16 },
    { 21, 0, 1, 16 }, { 21, 1, 2, 17 }, { 21, 2, 3, 18 }, { 21, 3, 4, 19 }, { 20, 0, 1, 16 }, { 20, 1, 2, 17 },
    { 20, 2, 3, 18 }, { 20, 3, 1, 16 }, { 19, 0, 1, 20 } };
  Expected  Irq = Blk (gPchInterruptBlockGuid, 0x12C, 1);
  // The table has 64 four-byte slots, from 0x20 up to the array at 0x120. The 51 common rows end
  // at 0x20 + 4 * 51 = 0xEC.
  for (unsigned i = 0; i < 51; i++) {
    for (unsigned k = 0; k < 4; k++) {
      Irq.B (0x20 + 4 * i + k, Irqs[i][k]);
    }
  }
  Irq.B (0x1C, 51);
  if (P.Lp) {
    // LP appends two rows at 0xEC and 0xF0 and raises the count from 51 to 53. Read little-endian,
    // 0x21020119 is the row { 25, 1, 2, 33 } and 0x22030219 is { 25, 2, 3, 34 }. If a row is added
    // to the common table, these offsets and the count have to move with it.
    Irq.D (0xEC, 0x21020119).D (0xF0, 0x22030219).B (0x1C, 53);
  }
  const uint8_t  Pirq[8] = { 11, 10, 11, 11, 11, 11, 11, 11 };
  for (unsigned i = 0; i < 8; i++) {
    Irq.B (0x120 + i, Pirq[i]);
  }
  Irq.B (0x128, 14).B (0x129, 9).B (0x12A, 9);
  L.push_back (Irq);

  L.push_back (Blk (gPchIshBlockGuid, 0x20, 1).D (0x1C, 1));
  L.push_back (Blk (gPchLanBlockGuid, 0x20, 1).D (0x1C, 3));
  L.push_back (Blk (gPchLockDownBlockGuid, 0x20, 1).D (0x1C, 0x1F));
  L.push_back (Blk (gPchP2sbBlockGuid, 0x20, 2));
  L.push_back (Blk (gPchPmBlockGuid, 0x2C, 5).D (0x1C, 0x22).D (0x20, 0x33420).D (0x24, 0xB805));
  L.push_back (Blk (gPchMiscBlockGuid, 0x20, 1).D (0x1C, 1));
  L.push_back (Blk (gPchStorageBlockGuid, 0x24, 1).D (0x1C, 0x880001));
  Expected  Sio = Blk (gPchSerialIoBlockGuid, 0x38, 1);
  for (size_t O = 0x1C; O <= 0x26; O++) {
    Sio.B (O, 2);
  }
  L.push_back (Sio.B (0x27, 1).D (0x34, 2));
  L.push_back (Blk (gPchSerialIrqBlockGuid, 0x20, 1).D (0x1C, 1));
  L.push_back (Blk (gPchBiosControlBlockGuid, 0x20, 2).D (0x1C, 2));
  L.push_back (Blk (gPchThermalBlockGuid, 0x44, 1).D (0x1C, 5).D (0x20, 0xC0000000).D (0x28, 2).D (0x2C, 0x400000)
                 .D (0x34, 3).D (0x38, 3));
  Expected  Usb = Blk (gPchUsbBlockGuid, 0x1CC, 2);
  for (unsigned i = 0; i < 16; i++) {
    size_t  E = 0x20 + 16 * i;
    // All 16 slots exist on each PCH and differ only in the enable dword. Slots 0 to 13 are
    // numbered in pairs (0, 0, 1, 1 up to 6, 6) even when disabled, as slots 12 and 13 are on LP;
    // the last two hold 0.
    Usb.D (E, i < P.Usb2Slots ? 1 : 0).B (E + 4, i < 14 ? (uint8_t)(i / 2) : 0);
    Usb.B (E + 8, 3).B (E + 9, 2).B (E + 10, 1).B (E + 11, 1);
  }
  for (unsigned i = 0; i < 10; i++) {
    // The 16 entries above end at 0x20 + 16 * 16 = 0x120, where this array starts. Here the pair
    // numbers stop after entry 5.
    size_t  E = 0x120 + 16 * i;
    Usb.D (E, i < P.Usb3 ? 1 : 0).B (E + 4, i < 6 ? (uint8_t)(i / 2) : 0);
  }
  L.push_back (Usb);
  L.push_back (Blk (gPchEspiBlockGuid, 0x20, 1).D (0x1C, 1));
  return L;
}

/// The processor of the two machines: U class stepping 9 (laptop), desktop 0x591F (desktop).
std::vector<Expected> CpuDefaults (bool Laptop)
{
  // Ten blocks, again in table order. Laptop changes values in three of them (voltage regulator,
  // platform power, feature); the others are the same on both machines.
  std::vector<Expected>  L;
  L.push_back (Blk (gCpuBlockGuid, 0x28, 3).D (0x1C, 0x1549));
  Expected  Guard = Blk (gCpuFlashGuardBlockGuid, 0x54, 1);
  // The build setting's value, as the test build configures it.
  const uint8_t  Digest[32] = { PLATFORM_FLASH_GUARD_DEFAULT_DIGEST };
  for (unsigned i = 0; i < 32; i++) {
    Guard.B (0x20 + i, Digest[i]);
  }
  L.push_back (Guard);
  L.push_back (Blk (gCpuSgxBlockGuid, 0x30, 1));
  // MSR 0x1AD of the machine model: 0x2021222324252627.
  L.push_back (Blk (gCpuPowerLimitBlockGuid, 0x40, 3).D (0x1C, 0x2200A8).D (0x20, 0x24252627).D (0x3C, 0x20212223));
  Expected  Vr = Blk (gCpuVrBlockGuid, 0x88, 3);
  for (unsigned d = 0; d < 4; d++) {
    Vr.B (0x78 + d, 1).B (0x80 + d, 1).W (0x3C + 2 * d, 0x50).W (0x44 + 2 * d, 0x14).W (0x4C + 2 * d, 4);
    Vr.B (0x54 + d, 1).B (0x58 + d, 1);
  }
  const uint16_t  UValues[4] = { 0x406, 0xF0, 0x136, 0x136 };
  const uint16_t  DValues[4] = { 0, 0xD2, 0x136, 0x136 };
  for (unsigned d = 0; d < 4; d++) {
    // The arrays at 0x2C and 0x34 get the same four values. They match the rows "U, stepping 9"
    // and "desktop 0x591F" of the processor test at the end, so a changed default has to be
    // changed in both places.
    uint16_t  V = Laptop ? UValues[d] : DValues[d];
    Vr.W (0x2C + 2 * d, V).W (0x34 + 2 * d, V);
  }
  L.push_back (Vr);
  // CPUID leaf 1: 0x806E9 (laptop), 0x906E9 (desktop): low 12 bits of (signature | stepping).
  L.push_back (Blk (gCpuCtdpBlockGuid, 0x90, 1).D (0x20, 0x6E9));
  Expected  Power = Blk (gCpuPlatformPowerBlockGuid, 0x28, 1);
  if (Laptop) {
    Power.W (0x24, 0x220);
  }
  L.push_back (Power);
  // The two values differ in bit 27 alone, which is expected on the laptop.
  L.push_back (Blk (gCpuFeatureBlockGuid, 0x24, 2).D (0x1C, Laptop ? 0x8400ABC : 0x400ABC));
  L.push_back (Blk (gCpuOverclockingBlockGuid, 0x84, 1));
  Expected  Cstate = Blk (gCpuCstateBlockGuid, 0x54, 1);
  // 0x806E0 and 0x906E0 clear bit 17.
  Cstate.D (0x1C, 0x8DFF37).W (0x20, 0x4E).W (0x22, 0x76).W (0x24, 0x94).W (0x26, 0xFA).W (0x28, 0x14C).W (0x2A, 0x3F2);
  Cstate.D (0x2C, 0xFF).D (0x30, 2).D (0x34, 2).D (0x38, 2).D (0x3C, 2).D (0x40, 2).D (0x44, 2).D (0x48, 1).D (0x4C, 4);
  L.push_back (Cstate);
  return L;
}

std::vector<Expected> Catalogue (const Pch &P, bool Laptop)
{
  // Joins the parts to the full list: 1 silicon block, 22 for the PCH, 2 for the ME, 6 for the
  // system agent and 10 for the processor make the 41 that ExpectTable requires.
  std::vector<Expected>  L;
  L.push_back (Blk (gSiliconBlockGuid, 0x30, 1).B (0x1C, 2).B (0x1D, 0x0A).D (0x20, 0xFE600000).D (0x24, 0x200000)
                 .W (0x28, 0xD000).W (0x2A, 0x10));
  for (auto &E : PchDefaults (P)) {
    L.push_back (E);
  }
  L.push_back (Blk (gMeBlockGuid, 0x24, 1).D (0x1C, 0x15));
  L.push_back (Blk (gMeLateBlockGuid, 0x20, 3).D (0x1C, 0x32));
  Expected  Peg = Blk (gPciePegBlockGuid, 0x34, 1);
  for (unsigned k = 0; k < 3; k++) {
    // Three byte arrays of three elements lie back to back at 0x21, 0x24 and 0x27; the words at
    // 0x2E, 0x30 and 0x32 count 1, 2, 3.
    Peg.B (0x21 + k, 1).B (0x24 + k, 0xFF).B (0x27 + k, 0x4B).W (0x2E + 2 * k, (uint16_t)(k + 1));
  }
  // Pushed ahead of Peg although Peg is already built, because the table position follows the push
  // order.
  L.push_back (Blk (gSaMiscBlockGuid, 0x24, 1).D (0x1C, 0x20).W (0x20, 0x8086).W (0x22, 0x2015));
  L.push_back (Peg);
  L.push_back (Blk (gGraphicsBlockGuid, 0x30, 2).D (0x1C, 0xFF9F).B (0x2C, 0x0E));
  L.push_back (Blk (gSaImagingBlockGuid, 0x20, 1).D (0x1C, 1));
  L.push_back (Blk (gSaDevice8BlockGuid, 0x20, 1).D (0x1C, 1));
  L.push_back (Blk (gSaVtdBlockGuid, 0x28, 1).D (0x20, 0xFED90000).D (0x24, 0xFED91000));
  for (auto &E : CpuDefaults (Laptop)) {
    L.push_back (E);
  }
  return L;
}

// Compares the installed table with the list, headers first and then payloads. A failed ASSERT
// leaves only this function, so the calling test goes on with its remaining checks.
void ExpectTable (PostMemBed &Bed, const std::vector<Expected> &Blocks)
{
  auto  *Table = Bed.Policy ();
  ASSERT_NE (Table, nullptr);
  // The 41 block sizes add up to 0xF98, which leaves 0x24 for the table header. With no free bytes
  // expected, a new or resized block changes this number.
  EXPECT_EQ (Table->Header.Length, 0xFBC);
  EXPECT_EQ (Table->Header.Revision, 1);
  EXPECT_EQ (Table->BlockCount, 41);
  EXPECT_EQ (Table->FreeBytes, 0u);
  ASSERT_EQ (Blocks.size (), 41u);

  const uint8_t  *At = reinterpret_cast<const uint8_t *> (Table) + POLICY_BLOCK_TABLE_HEADER_SIZE;
  for (const auto &E : Blocks) {
    POLICY_BLOCK_HEADER  Header;
    // Copied out so that the fields can be read without relying on the alignment or type of the
    // raw table bytes.
    std::memcpy (&Header, At, sizeof (Header));
    SCOPED_TRACE (::testing::Message () << "block at +0x" << std::hex << (At - reinterpret_cast<const uint8_t *> (Table))
                                        << " size 0x" << E.Size);
    EXPECT_EQ (std::memcmp (&Header.Guid, &E.Guid, sizeof (EFI_GUID)), 0);
    EXPECT_EQ (Header.Type, 0);
    EXPECT_EQ (Header.Length, E.Size);
    EXPECT_EQ (Header.Revision, E.Revision);
    EXPECT_EQ (Header.Attributes, 0);
    EXPECT_EQ (Header.Reserved, 0u);
    // The slice is taken with the expected size and not with Header.Length, since a wrong length
    // is only reported above and does not stop the walk. The header bytes are left out because
    // Expected keeps them 0.
    std::vector<uint8_t>  Payload (At + POLICY_BLOCK_HEADER_SIZE, At + E.Size);
    std::vector<uint8_t>  Want (E.Bytes.begin () + POLICY_BLOCK_HEADER_SIZE, E.Bytes.end ());
    for (size_t O = 0; O < Want.size (); O++) {
      if (Payload[O] != Want[O]) {
        ADD_FAILURE () << "payload byte +0x" << std::hex << O + POLICY_BLOCK_HEADER_SIZE << ": 0x" << (unsigned)Payload[O]
                       << ", expected 0x" << (unsigned)Want[O];
        // One report per block is enough; a shifted field would otherwise produce a failure for
        // each byte behind it.
        break;
      }
    }
    // Advances by the catalogue's size, which keeps the walk inside the expected layout even when
    // a header is wrong.
    At += E.Size;
  }
}

TEST (PostMemPolicyTable, DefaultsOnTheLpLaptop)
{
  PostMemBed  Bed (true);
  Bed.StoreAllSetup (0);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  // The PCH values are, in order: LP, 12 root ports, 3 SATA ports, 12 USB 2 slots and 6 USB 3
  // ports.
  ExpectTable (Bed, Catalogue ({ true, 12, 3, 12, 6 }, true));
  // The CPU blocks are added between port-0x80 codes 0x00 and 0x09; the feature loader's PCD.
  std::vector<uint32_t>  Codes;
  for (const auto &C : Bed.Machine.PostCodes ()) {
    Codes.push_back (C.Value);
  }
  const uint32_t  Around[] = { 0x00, 0x09 };
  // The search needs 0x00 directly followed by 0x09, so any other code posted between the two
  // makes it fail.
  EXPECT_NE (std::search (Codes.begin (), Codes.end (), std::begin (Around), std::end (Around)), Codes.end ());
  EXPECT_EQ (Bed.Pcd (0xFD), 2u);
}

TEST (PostMemPolicyTable, DefaultsOnTheHDesktopAndWithoutSetup)
{
  PostMemBed  Bed (false);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);   // no setup variable: mode 0
  ExpectTable (Bed, Catalogue ({ false, 24, 8, 16, 10 }, false));
}

// With 20 ports the root-port entries 20 to 23 must be zero; with an unknown LPC id the SATA and
// USB entries are expected off as well. The table length stays 0xFBC in both cases, since block
// sizes do not depend on the PCH.
TEST (PostMemPolicyTable, RootPortDefaultsFollowThePch)
{
  struct Row {
    const char  *Name;
    uint16_t    LpcId;
    unsigned    Ports;
  } const  Rows[] = { { "first-generation H", 0xA145, 20 }, { "unknown PCH", 0x1234, 0 } };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    emu::MachineDescription  D = emu::MachineDescription::KabyLakeHDesktop ();
    D.LpcDeviceId = R.LpcId;
    PostMemBed  Bed (false, &D);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    bool  H = R.Ports != 0;
    ExpectTable (Bed, Catalogue ({ false, R.Ports, H ? 8u : 0u, H ? 16u : 0u, H ? 10u : 0u }, false));
  }
}

/// CPU_VR_BLOCK by processor: UINT16 arrays A (+0x2C), B (+0x34), C (+0x68), D (+0x24), UINT8 array E (+0x7C).
TEST (PostMemPolicyTable, VoltageRegulatorDefaultsByProcessor)
{
  struct Row {
    const char  *Name;
    uint32_t    Signature;
    uint16_t    HostBridge;
    bool        F;            // MSR 0xCE bit 57
    uint32_t    TdpRaw;       // MSR 0x614 bits 0-14, in 1/8 W
    // An empty initializer stands for four zeros, meaning that the module leaves that array unset
    // for the processor. A and B differ in the "Y" row alone.
    uint16_t    A[4], B[4], C[4], D[4];
    uint8_t     E[4];
  } const  Rows[] = {
    { "U, stepping 9", 0x806E9, 0x5904, false, 0x78, { 0x406, 0xF0, 0x136, 0x136 }, { 0x406, 0xF0, 0x136, 0x136 }, {}, {}, {} },
    { "U, stepping 9, bit 57", 0x806E9, 0x5904, true, 0x78, { 0x406, 0xF0, 0x258, 0xC8 }, { 0x406, 0xF0, 0x258, 0xC8 }, {}, {}, {} },
    { "U, stepping A, 0x5904", 0x806EA, 0x5904, false, 0x78, { 0x406, 0xF0, 0x136, 0x136 }, { 0x406, 0xF0, 0x136, 0x136 },
      { 0x12, 0x80, 0x7C, 0x7C }, { 0, 0xA8, 0x90, 0x90 }, { 0, 1, 1, 1 } },
    { "U, stepping A, 0x5914", 0x806EA, 0x5914, false, 0x78, { 0x406, 0xF0, 0x136, 0x136 }, { 0x406, 0xF0, 0x136, 0x136 },
      { 0x18, 0x100, 0x7C, 0x7C }, { 0, 0x150, 0x90, 0x90 }, { 0, 1, 1, 1 } },
    { "U, stepping A, other host bridge", 0x406EA, 0x1904, false, 0x78, {}, {}, {}, {}, {} },
    { "desktop, bit 57", 0x906E9, 0x591F, true, 0x78, {}, {}, {}, {}, {} },
    { "desktop 0x591F", 0x906E9, 0x591F, false, 0x78, { 0, 0xD2, 0x136, 0x136 }, { 0, 0xD2, 0x136, 0x136 }, {}, {}, {} },
    { "desktop 0x3EC2, 35.00 W", 0x906E9, 0x3EC2, false, 280, { 0x3E8, 0xD2, 0x136, 0x136 }, { 0x3E8, 0xD2, 0x136, 0x136 },
      { 0x2C, 0x1A0, 0x8C, 0x8C }, { 0x50, 0x250, 0xC8, 0xC8 }, { 1, 1, 1, 1 } },
    { "desktop 0x3E1F, 35.50 W", 0x906E9, 0x3E1F, false, 284, { 0x3E8, 0xD2, 0x136, 0x136 }, { 0x3E8, 0xD2, 0x136, 0x136 },
      { 0x2C, 0x228, 0xB4, 0xB4 }, { 0x50, 0x320, 0xF0, 0xF0 }, { 1, 1, 1, 1 } },
    { "desktop 0x3EC2, 65 W", 0x906E9, 0x3EC2, false, 520, { 0x3E8, 0xD2, 0x136, 0x136 }, { 0x3E8, 0xD2, 0x136, 0x136 },
      { 0x2C, 0x214, 0xB4, 0xB4 }, { 0x50, 0x280, 0xF0, 0xF0 }, { 1, 1, 1, 1 } },
    { "desktop 0x3EC2, 77 W", 0x906E9, 0x3EC2, false, 616, { 0x3E8, 0xD2, 0x136, 0x136 }, { 0x3E8, 0xD2, 0x136, 0x136 },
      { 0x2C, 0x214, 0xB4, 0xB4 }, { 0x50, 0x2C8, 0xF0, 0xF0 }, { 1, 1, 1, 1 } },
    { "Y", 0x806E9, 0x590C, false, 0x78, { 0x6FE, 0x24E, 0x23A, 0x23A }, { 0x578, 0x1D6, 0x1A4, 0x1A4 }, {}, {}, {} },
    { "Y, bit 57", 0x806E9, 0x590C, true, 0x78, {}, {}, {}, {}, {} },
    { "H", 0x906E9, 0x5910, false, 0x78, { 0x3E8, 0xB4, 0x10E, 0x10E }, { 0x3E8, 0xB4, 0x10E, 0x10E }, {}, {}, {} },
    { "H, bit 57", 0x906E9, 0x5910, true, 0x78, { 0x258, 0xA0, 0x258, 0x8C }, { 0x258, 0xA0, 0x258, 0x8C }, {}, {}, {} },
    { "class 4", 0x906E9, 0x1234, false, 0x78, {}, {}, {}, {}, {} },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    // All rows run on the LP laptop model, the desktop and H ones too; just the CPU signature and
    // the host bridge id are replaced. That is why this test looks at single fields of one block
    // and does not compare the whole table.
    emu::MachineDescription  Desc = emu::MachineDescription::KabyLakeULaptop ();
    Desc.CpuSignature       = R.Signature;
    Desc.HostBridgeDeviceId = R.HostBridge;
    PostMemBed  Bed (true, &Desc);
    if (R.F) {
      // ORed into the current value so that the other bits of the MSR keep what the model gave
      // them.
      Bed.Machine.PokeMsr (0, 0xCE, Bed.Machine.PeekMsr (0, 0xCE) | (1ULL << 57));
    }
    // The raw value is watts times 8: 280 is 35.00 W, 284 is 35.50 W, 520 is 65 W and 616 is 77 W.
    // The rows for 0x3EC2 differ in this value alone, and the second element of D follows it:
    // 0x250, 0x280, 0x2C8. Like the bit above, it must be in place before the run.
    Bed.Machine.PokeMsr (0, 0x614, R.TdpRaw);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    for (unsigned d = 0; d < 4; d++) {
      SCOPED_TRACE (d);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x2C + 2 * d, 2), R.A[d]);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x34 + 2 * d, 2), R.B[d]);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x68 + 2 * d, 2), R.C[d]);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x24 + 2 * d, 2), R.D[d]);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x7C + d, 1), R.E[d]);
      // The values every processor gets.
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x3C + 2 * d, 2), 0x50u);
      // These are checked in the rows whose A to E are all zero as well, so an unrecognized
      // processor must still get the common part of the block.
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x44 + 2 * d, 2), 0x14u);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x4C + 2 * d, 2), 4u);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x54 + d, 1), 1u);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x58 + d, 1), 1u);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x78 + d, 1), 1u);
      EXPECT_EQ (Bed.Field (gCpuVrBlockGuid, 0x80 + d, 1), 1u);
    }
  }
}

}  // namespace
}  // namespace PostMemTest
