/** @file
  Flash-write protection through the module's entry, with the embedded
  controller, the SPI controller's BIOS region register and the protection
  modules in a flash volume: the data HOB byte for byte against an image
  written here from the layout, the digest in CPU_FLASH_GUARD_BLOCK
  against digests computed outside the firmware (kept below), the EC's
  capability rules and time-outs, S3, a missing module, and the EC routine
  called through the block's pointer.
**/
#include "PostMemTestBed.h"

#include <Devices/EmbeddedController.h>
#include <FirmwareVolumeBuilder.h>
#include <Guid/BoardInfoHob.h>
#include <Guid/PostMemPolicyHobs.h>
#include <VirtualClock.h>

namespace PostMemTest {
namespace {

using Ec = emu::EmbeddedController;

// Bit 0 of the early CPU policy turns flash protection on; the last test passes 0 instead to leave
// it off.
constexpr uint32_t  kCpuEarlyFlashProtection = 0x1;
constexpr uint32_t  kSpiBar = 0xFE010000;
// The register counts in 4 KB units: 0x0200 shifted left by 12 gives the base B = 0x200000.
constexpr uint16_t  kBiosRegionRegister = 0x0200;          // B = 0x200000
constexpr uint64_t  kVolume = 0xFFE60000;

/// SHA-256 of the 0xD0-byte platform part, computed with a host tool from
/// the layout and the test build's key digests.
constexpr const char  *kDigest3EWithEc   = "eb90d3eb159ee55e724ddf9aa5b8c4dd40899403f8254af258ca0141870ed3f7";
// The digests cover data offsets 0x000 to 0x0CF, so the family, the flags, the EC ports and
// commands, and the ranges all feed into them. The module's address and size at 0x2F0 do not. A
// change to a covered field, or to the build's keys, means computing these constants again.
constexpr const char  *kDigestOtherCaps1 = "75cdb365c3d150088ee834d89c6451044884cfa56ff24d2fb1a2a49219b1f4cb";
constexpr const char  *kDigestNoEc       = "77f973b00644c0578c7e34b73c1923b42a2417bcc1ea6614dd5c796ef890511c";
// This is the SHA-256 of empty input, the result expected when no module is found.
constexpr const char  *kDigestOfNothing  = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case digits, to match the constants above; the buffer holds two digits and the terminator.
std::string Hex (const uint8_t *Bytes, size_t Size)
{
  std::string  S;
  char         Buf[3];
  for (size_t i = 0; i < Size; i++) {
    snprintf (Buf, sizeof (Buf), "%02x", Bytes[i]);
    S += Buf;
  }
  return S;
}

// Writes little-endian, and at () throws if the offset is outside the HOB. Put (D, 0x2D0, 4,
// 0x10000) changes byte 0x2D2 alone, the byte the capability test looks at.
void Put (std::vector<uint8_t> &D, size_t Offset, unsigned Width, uint64_t Value)
{
  for (unsigned i = 0; i < Width; i++) {
    D.at (Offset + i) = (uint8_t)(Value >> (8 * i));
  }
}

struct Expectation {
  bool      Family3E;
  bool      Ec;
  uint8_t   Capability;
  bool      Flag5DA;
  uint32_t  B;
  uint64_t  ModuleAddress;
  uint32_t  ModuleSize;
  // False stands for a run in which the module was not found; ModuleAddress and ModuleSize are
  // then ignored.
  bool      Complete;
};

/// The data HOB as the layout describes it.
std::vector<uint8_t> ExpectedData (const Expectation &E)
{
  const uint8_t          Keys[96] = { PLATFORM_FLASH_GUARD_KEY_DIGESTS };
  std::vector<uint8_t>   D (FLASH_PROTECTION_DATA_HOB_DATA_SIZE, 0);
  Put (D, 0x004, 2, 2);
  // The key digests fill 0x018 to 0x077, right up to the family field.
  std::memcpy (&D[0x018], Keys, sizeof (Keys));
  Put (D, 0x078, 4, E.Family3E ? 1 : 3);
  Put (D, 0x07C, 4, 0x510000);
  // 0x20 is set in every case, 0x10 follows CpuSetup 0x5DA, 0x2 means an EC is present and 0x4
  // that it takes the update commands. An EC with capability 0x07 and 0x5DA set gives 0x36,
  // capability 0x01 without it 0x26, and no EC 0x20.
  uint32_t  Flags = 0x20 | (E.Flag5DA ? 0x10 : 0);
  if (E.Ec) {
    Flags |= 0x2;
    Put (D, 0x088, 4, 0x66);
    Put (D, 0x08C, 4, 0x62);
    uint8_t  C = E.Capability;
    // Bits 3 to 7 must be clear, bit 0 set, and bits 1 and 2 equal to each other, so 0x01 and 0x07
    // are the two values that pass. 0x03 and 0x05 fail because they set just one of the pair.
    if ((C & 0xF8) == 0 && (C & 1) != 0 && ((C & 6) == 0 || (C & 6) == 6)) {
      Flags |= 0x4;
      for (unsigned i = 0; i < 4; i++) {
        Put (D, 0x090 + 4 * i, 4, 0xB3 + i);
      }
      Put (D, 0x2D0, 4, 0x10000);
    }
  }
  Put (D, 0x084, 4, Flags);
  D[0x0A4] = 4;
  // Each of the five ranges ends one byte before it starts, which makes it empty. For B = 0x200000
  // the pair is 0x200000 and 0x1FFFFF; for B = 0 the limit wraps to 0xFFFFFFFF.
  for (unsigned i = 0; i < 5; i++) {
    Put (D, 0x0A8 + 8 * i, 4, E.B);
    Put (D, 0x0AC + 8 * i, 4, E.B - 1);
  }
  Put (D, 0x2D8, 2, 1);
  Put (D, 0x2DA, 2, 0x1D);
  Put (D, 0x2DC, 4, 0x3F);
  // These fields are filled in once the module has been found. Without it the size at offset 0
  // stays zero, which agrees with a digest taken over no bytes.
  if (E.Complete) {
    Put (D, 0x000, 4, 0xD0);
    std::memcpy (&D[0x008], "KABYLAKE", 8);
    Put (D, 0x2A8, 2, 2);
    std::memcpy (&D[0x2AC], "KABYLAKE", 8);
    Put (D, 0x2C0, 2, 2);
    Put (D, 0x2CC, 4, 0x510000);
    Put (D, 0x2D4, 4, 0x808655AA);
    Put (D, 0x2F0, 8, E.ModuleAddress);
    Put (D, 0x2F8, 4, E.ModuleSize);
  }
  return D;
}

/// The flash-protection bed: EC, SPI BAR, board information with the EC
/// byte, "CpuSetup", BIOS Guard on in the pre-memory table.
struct FlashBed {
  explicit FlashBed (uint16_t HostBridge = 0, bool WithEc = true, uint32_t SpiBar = kSpiBar,
                     EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION)
    : Description (Make (HostBridge)), Bed (true, &Description), Controller (Bed.Machine.Add<Ec> ())
  {
    if (BootMode != BOOT_WITH_FULL_CONFIGURATION) {
      emu::PeiCoreConfig  Config;
      Config.BootMode = BootMode;
      Bed.Bed.Reboot (Config);
    }
    auto  Spi = std::make_shared<emu::PciFunction> ("spi", 0x8086, 0x9D24, 0x0C8000);
    // The BAR comes from the argument, while the register window below is always mapped at
    // kSpiBar. Passing 0 therefore leaves the BAR pointing away from the region register.
    Spi->Set32 (0x10, SpiBar);
    Bed.Machine.AddPciFunction (0, 31, 5, Spi);
    Bed.Machine.MapMmio (kSpiBar, 0x1000, "spi-bar",
      [] (uint64_t Offset, unsigned Width) -> uint64_t { return Offset == 0 ? kBiosRegionRegister : 0; },
      [] (uint64_t, unsigned, uint64_t) {});
    Bed.BuildBoardInfoHob (0x20);
    // Byte 0x09 of the board information tells the module whether there is an EC. The HOB has to
    // be built first, since this writes into it directly.
    BoardInfo ()[0x09] = WithEc ? 1 : 0;
    Bed.StoreAllSetup (1);
    Bed.InstallPreMemPolicy (kCpuEarlyFlashProtection);
  }

  // Static because it runs in the initialiser list, before any member exists. A host bridge of 0
  // keeps the ID of the default description.
  static emu::MachineDescription Make (uint16_t HostBridge)
  {
    emu::MachineDescription  D = emu::MachineDescription::KabyLakeULaptop ();
    if (HostBridge != 0) {
      D.HostBridgeDeviceId = HostBridge;
    }
    return D;
  }

  // Returns a pointer into the HOB itself, so a test can change what the module will read, or see
  // what it wrote back after the run.
  uint8_t *BoardInfo ()
  {
    auto  Hobs = Bed.Core.GuidHobs (gBoardInfoHobGuid);
    EXPECT_EQ (Hobs.size (), 1u);
    return static_cast<uint8_t *> (Hobs.at (0).first);
  }

  // Replaces the "CpuSetup" variable that the constructor stored, so call it after building the
  // bed and before Run.
  void SetCpuSetup5DA (uint8_t Value)
  {
    SetupImage  Cpu;
    Cpu.Set (0x5DA, Value);
    Bed.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, Cpu);
  }

  /// The volume at 0xFFE60000 in flash with both protection modules;
  /// returns the data address and size of the one named Wanted.
  std::pair<uint64_t, uint32_t> AddModules (const EFI_GUID &Wanted)
  {
    // Both modules are placed in the volume whichever is wanted. Their sizes differ, 0x40 and 0x64
    // bytes, so a run that picks the wrong one reports a different address and size.
    fw::fv::VolumeBuilder  V;
    V.AddFile ({ reinterpret_cast<const GUID &> (gFlashProtectionModule3EGuid), 1, std::vector<uint8_t> (0x40, 0x3E) });
    V.AddFile ({ reinterpret_cast<const GUID &> (gFlashProtectionModuleGuid), 1, std::vector<uint8_t> (0x64, 0x79) });
    std::vector<uint8_t>  Image = V.Build ();
    auto  &Flash = *Bed.Machine.RomImage ("flash");
    // The flash image ends at 4 GB, so its first byte is at 4 GB minus its size. For an 8 MB
    // image, kVolume falls at offset 0x660000.
    size_t  At   = (size_t)(kVolume - (0x100000000ULL - Flash.size ()));
    std::copy (Image.begin (), Image.end (), Flash.begin () + At);
    // File headers are 8-byte aligned and begin with the file's GUID, so a search in steps of 8
    // finds the header.
    for (size_t Offset = 0; Offset + 16 <= Image.size (); Offset += 8) {
      if (std::memcmp (&Image[Offset], &Wanted, 16) == 0) {
        // The file size is a 24-bit field at header +0x14 and includes the 0x18-byte header. A
        // file size of 0x7C therefore gives a data size of 0x64, starting 0x18 after the GUID.
        uint32_t  FileSize = Image[Offset + 0x14] | (Image[Offset + 0x15] << 8) | (Image[Offset + 0x16] << 16);
        return { kVolume + Offset + 0x18, FileSize - 0x18 };
      }
    }
    ADD_FAILURE () << "module not in the volume";
    return { 0, 0 };
  }

  std::vector<uint8_t> Data ()
  {
    auto  Hobs = Bed.Core.GuidHobs (gFlashProtectionDataHobGuid);
    EXPECT_EQ (Hobs.size (), 1u);
    // EXPECT does not stop the function, so a missing HOB yields an empty vector. Callers that
    // index the result check for that first.
    if (Hobs.empty ()) {
      return {};
    }
    // At least, rather than exactly, because HOB lengths are rounded up to a multiple of 8.
    EXPECT_GE (Hobs[0].second, (size_t)FLASH_PROTECTION_DATA_HOB_DATA_SIZE);
    auto  *P = static_cast<uint8_t *> (Hobs[0].first);
    return std::vector<uint8_t> (P, P + FLASH_PROTECTION_DATA_HOB_DATA_SIZE);
  }

  std::string Digest ()
  {
    const uint8_t  *Block = Bed.Block (gCpuFlashGuardBlockGuid);
    return Block != nullptr ? Hex (Block + 0x20, 32) : "";
  }

  // Declared before Bed, which receives its address in the initialiser list and needs it to be
  // built by then.
  emu::MachineDescription  Description;
  PostMemBed               Bed;
  Ec                       &Controller;
};

TEST (FlashProtection, DataHobAndDigestFollowTheLayout)
{
  struct Row {
    const char  *Name;
    uint16_t    HostBridge;
    bool        WithEc;
    uint8_t     Capability;
    uint8_t     Setup5DA;
    const char  *Digest;
  } const  Rows[] = {
    { "host bridge 0x3EC2, EC with capability 0x07, CpuSetup 0x5DA", 0x3EC2, true, 0x07, 1, kDigest3EWithEc },
    { "another host bridge, capability 0x01", 0, true, 0x01, 0, kDigestOtherCaps1 },
    { "no embedded controller", 0, false, 0x07, 0, kDigestNoEc },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    FlashBed  F (R.HostBridge, R.WithEc);
    F.Controller.Capability = R.Capability;
    F.SetCpuSetup5DA (R.Setup5DA);
    // The host bridge ID alone decides the family, and the family decides which of the two modules
    // must be reported.
    bool  Family3E = R.HostBridge == 0x3EC2;
    auto  Module   = F.AddModules (Family3E ? gFlashProtectionModule3EGuid : gFlashProtectionModuleGuid);
    ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);

    Expectation  E{ Family3E, R.WithEc, R.Capability, R.Setup5DA != 0, 0x200000, Module.first, Module.second, true };
    std::vector<uint8_t>  Want = ExpectedData (E);
    std::vector<uint8_t>  Got  = F.Data ();
    ASSERT_EQ (Got.size (), Want.size ());
    // Compared byte by byte so that a failure names the offset, which can be looked up in
    // ExpectedData.
    for (size_t i = 0; i < Want.size (); i++) {
      EXPECT_EQ (Got[i], Want[i]) << "data offset 0x" << std::hex << i;
    }
    EXPECT_EQ (F.Bed.Core.GuidHobs (gFlashProtectionMarkerHobGuid).size (), 1u);

    // CPU_FLASH_GUARD_BLOCK: flags, digest, module, the EC routine and its two commands.
    EXPECT_EQ (F.Digest (), R.Digest);
    EXPECT_EQ (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x1C), Got[0x84] | (Got[0x85] << 8));
    EXPECT_EQ (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x40), (uint32_t)Module.first);
    EXPECT_EQ (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x44), 0u);
    EXPECT_NE (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x48), 0u);
    EXPECT_EQ (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x4C), 0u);
    // Read as a little-endian word, so the block holds 0xB1 first and 0xB2 after it.
    EXPECT_EQ (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x50, 2), 0xB2B1u);

    // The EC was asked once for its capability, which the board data keep.
    if (R.WithEc) {
      // An exact list: one query command and one answer. A repeated query would fail here even
      // though the data HOB came out the same.
      EXPECT_EQ (F.Controller.Events (), (std::vector<Ec::Event>{ { Ec::Kind::Command, 0xB0 }, { Ec::Kind::Read, R.Capability } }));
      EXPECT_EQ (F.BoardInfo ()[0xDC], R.Capability);
    } else {
      EXPECT_TRUE (F.Controller.Events ().empty ());
    }
  }
}

TEST (FlashProtection, CapabilityRulesForTheUpdateCommands)
{
  struct Row {
    uint8_t  Capability;
    bool     Supported;
  } const  Rows[] = { { 0x07, true }, { 0x01, true }, { 0x03, false }, { 0x09, false }, { 0x06, false }, { 0x05, false } };
  for (const auto &R : Rows) {
    SCOPED_TRACE (testing::Message () << "capability 0x" << std::hex << (unsigned)R.Capability);
    FlashBed  F;
    F.Controller.Capability = R.Capability;
    F.AddModules (gFlashProtectionModuleGuid);
    ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);
    auto  D = F.Data ();
    ASSERT_FALSE (D.empty ());
    EXPECT_EQ ((D[0x84] & 0x4) != 0, R.Supported);
    EXPECT_EQ (D[0x90], R.Supported ? 0xB3 : 0);
    EXPECT_EQ (D[0x2D2], R.Supported ? 1 : 0);               // 0x10000
  }
}

TEST (FlashProtection, S3ReusesTheKeptCapabilityWithoutTheEc)
{
  // On S3 the capability has to come from board information byte 0xDC, where a normal boot leaves
  // it. The byte is seeded after the constructor has built the HOB.
  FlashBed  F (0, true, kSpiBar, BOOT_ON_S3_RESUME);
  F.BoardInfo ()[0xDC] = 0x07;
  F.Controller.Capability = 0x09;                            // would fail if asked
  F.AddModules (gFlashProtectionModuleGuid);
  ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_TRUE (F.Controller.Events ().empty ());
  EXPECT_EQ (F.Controller.StatusReads (), 0u);
  auto  D = F.Data ();
  ASSERT_FALSE (D.empty ());
  // The flags show the commands as supported, so the kept 0x07 was used and not the 0x09 the
  // controller would have given.
  EXPECT_EQ (D[0x84], 0x20 | 0x4 | 0x2);
}

TEST (FlashProtection, SilentEcGivesCapabilityZeroAndTheTimeOutStatuses)
{
  FlashBed  F;
  F.Controller.Silent = true;
  F.AddModules (gFlashProtectionModuleGuid);
  uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
  ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);
  // One poll limit of 0x20000 status reads 15 us apart, then nothing more.
  EXPECT_EQ (F.Controller.StatusReads (), 0x20000u);
  // 0x20000 is 131072 polls; at 15 us each that is about 1.97 seconds of virtual time.
  EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, 0x20000ull * 15 * 1000);
  auto  D = F.Data ();
  ASSERT_FALSE (D.empty ());
  // The EC still counts as present because the board data say so; with capability 0 the command
  // flag 0x4 stays off.
  EXPECT_EQ (D[0x84], 0x20 | 0x2);
  EXPECT_EQ (F.BoardInfo ()[0xDC], 0);

  // The routine the silicon module calls: each operation times out its own way.
  auto  Routine = (FLASH_GUARD_EC_COMMAND)(uintptr_t)F.Bed.Field (gCpuFlashGuardBlockGuid, 0x48);
  // The address is read back from the block as a number, so it is checked before the call through
  // it.
  ASSERT_NE (Routine, nullptr);
  F.Controller.BusyPolls = 0;
  uint8_t  Byte = 0;
  F.Bed.Core.RunHost ([&] {
    // The time-out status depends on the operation: sending a command and reading data return
    // EFI_TIMEOUT, writing data returns EFI_DEVICE_ERROR.
    EXPECT_EQ (Routine (FLASH_GUARD_EC_SEND_COMMAND, 0xB1, 0, &Byte), EFI_TIMEOUT);
    EXPECT_EQ (Routine (FLASH_GUARD_EC_WRITE_DATA, 0, 0x5A, &Byte), EFI_DEVICE_ERROR);
    EXPECT_EQ (Routine (FLASH_GUARD_EC_READ_DATA, 0, 0, &Byte), EFI_TIMEOUT);
  });
  EXPECT_TRUE (F.Controller.Events ().empty ());
}

TEST (FlashProtection, RoutineThroughTheBlockDrivesTheEc)
{
  FlashBed  F;
  F.AddModules (gFlashProtectionModuleGuid);
  ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);
  auto  Routine = (FLASH_GUARD_EC_COMMAND)(uintptr_t)F.Bed.Field (gCpuFlashGuardBlockGuid, 0x48);
  ASSERT_NE (Routine, nullptr);
  F.Controller.StatusByte = 0x3C;
  uint8_t  Byte = 0;
  F.Bed.Core.RunHost ([&] {
    // Each operation uses just the argument meant for it. The data byte 0x99 here and the command
    // byte 0x98 on the next line must not reach the EC, and the event list below shows neither.
    EXPECT_EQ (Routine (FLASH_GUARD_EC_SEND_COMMAND, 0xB2, 0x99, &Byte), EFI_SUCCESS);
    EXPECT_EQ (Routine (FLASH_GUARD_EC_WRITE_DATA, 0x98, 0x5A, &Byte), EFI_SUCCESS);
    EXPECT_EQ (Routine (FLASH_GUARD_EC_READ_DATA, 0, 0, &Byte), EFI_SUCCESS);
    // 4 is not an operation the routine knows. It has to fail without touching the EC, so no event
    // follows the read, and Byte still holds 0x3C afterwards.
    EXPECT_EQ (Routine (4, 0xB2, 0x5A, &Byte), EFI_DEVICE_ERROR);
  });
  EXPECT_EQ (Byte, 0x3C);
  const std::vector<Ec::Event>  Want = {
    { Ec::Kind::Command, 0xB0 }, { Ec::Kind::Read, 0x07 },        // the capability during the boot
    { Ec::Kind::Command, 0xB2 }, { Ec::Kind::Data, 0x5A }, { Ec::Kind::Read, 0x3C },
  };
  EXPECT_EQ (F.Controller.Events (), Want);
}

TEST (FlashProtection, MissingModuleLeavesAnIncompleteHobAndADigestOfNothing)
{
  FlashBed  F;
  ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);
  // AddModules is not called, so the module search fails while the EC part is still filled in as
  // usual, with the model's capability of 0x07.
  Expectation  E{ false, true, 0x07, false, 0x200000, 0, 0, false };
  EXPECT_EQ (F.Data (), ExpectedData (E));
  EXPECT_TRUE (F.Bed.Core.GuidHobs (gFlashProtectionMarkerHobGuid).empty ());
  EXPECT_EQ (F.Digest (), kDigestOfNothing);
  EXPECT_EQ (F.Bed.Field (gCpuFlashGuardBlockGuid, 0x40), 0u);
}

TEST (FlashProtection, SpiBarZeroGivesEmptyRangesAtZero)
{
  FlashBed  F (0, true, 0);
  F.AddModules (gFlashProtectionModuleGuid);
  ASSERT_EQ (F.Bed.Run ().Status, EFI_SUCCESS);
  auto  D = F.Data ();
  ASSERT_FALSE (D.empty ());
  // B is 0 when the BAR is, so each limit, B - 1, wraps to 0xFFFFFFFF. First above last still
  // marks the range as empty.
  for (unsigned i = 0; i < 5; i++) {
    uint32_t  First = 0, Last = 0;
    std::memcpy (&First, &D[0xA8 + 8 * i], 4);
    std::memcpy (&Last, &D[0xAC + 8 * i], 4);
    EXPECT_EQ (First, 0u);
    EXPECT_EQ (Last, 0xFFFFFFFFu);
  }
}

TEST (FlashProtection, OffKeepsTheDefaultDigestAndStillSetsTheSgxByte)
{
  struct Row {
    const char  *Name;
    uint32_t    CpuEarly;
    bool        Variable;
    uint8_t     SgxByte;
  } const  Rows[] = {
    { "protection off, SGX variable 1", 0, true, 1 },
    { "protection off, no SGX variable", 0, false, 0 },
  };
  std::string  DefaultDigest;
  {
    // A bed with neither pre-memory policy nor setup variables supplies the reference digest, so
    // the default is not written into the test as a constant.
    PostMemBed  Plain (true);
    ASSERT_EQ (Plain.Run ().Status, EFI_SUCCESS);
    DefaultDigest = Hex (Plain.Block (gCpuFlashGuardBlockGuid) + 0x20, 32);
  }
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    Bed.InstallPreMemPolicy (R.CpuEarly);
    Bed.StoreAllSetup (1);
    if (R.Variable) {
      Bed.Core.SetVariable (SGX_POLICY_VARIABLE_NAME, gSgxPolicyVariableGuid, std::vector<uint8_t>{ R.SgxByte });
    }
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    EXPECT_TRUE (Bed.Core.GuidHobs (gFlashProtectionDataHobGuid).empty ());
    EXPECT_EQ (Hex (Bed.Block (gCpuFlashGuardBlockGuid) + 0x20, 32), DefaultDigest);
    // With protection off the block must not offer the EC routine, so its address stays zero. The
    // SGX byte checked next follows its variable regardless, and is 0 when there is none.
    EXPECT_EQ (Bed.Field (gCpuFlashGuardBlockGuid, 0x48), 0u);
    EXPECT_EQ (Bed.Field (gCpuSgxBlockGuid, 0x1C, 1), R.SgxByte);
  }
}

}  // namespace
}  // namespace PostMemTest
