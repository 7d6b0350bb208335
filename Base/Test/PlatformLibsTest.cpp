// DebugLib and PciExpressLib through the real platform layer: what reaches
// the host interface (the emulator's debug log and MMIO space).
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <FwHostInterface.h>
#include <Library/DebugLib.h>
#include <Library/PciExpressLib.h>
}

namespace {

// Runs DebugLib and PciExpressLib against a recording host. The fixture installs callbacks that
// store debug text, assertion reports and MMIO traffic in one global log, and the tests call the
// libraries and then inspect that log. It is global because the callbacks are captureless lambdas
// and cannot reach the fixture. SetUp clears it before hooking the callbacks, and TearDown unhooks
// them.
struct Log {
  std::vector<std::pair<UINT32, std::string>>  Debug;
  std::vector<std::string>                     Asserts;
  std::map<unsigned long long, unsigned long long>  Mmio;       // address -> value (by width-sized key)
  std::vector<std::pair<unsigned long long, UINT32>>  Accesses;   // address, width
};

Log  gLog;

class PlatformLibs : public ::testing::Test {
protected:
  void
  SetUp () override
  {
    gLog = Log ();
    Ops  = FW_HOST_OPS{};
    Ops.DebugWrite = [] (UINT32 Level, CONST CHAR8 *Text) {
      gLog.Debug.emplace_back (Level, Text);
    };
    Ops.AssertFailed = [] (CONST CHAR8 *File, UINT32 Line, CONST CHAR8 *Description) {
      gLog.Asserts.push_back (std::string (File) + ":" + std::to_string (Line) + ": " + Description);
    };
    Ops.MmioRead = [] (UINT64 Address, UINT32 Width) -> UINT64 {
      gLog.Accesses.emplace_back (Address, Width);
      // Matches the exact start address whatever the width, so a byte read at X + 1 misses a
      // 4-byte write at X and gets all ones.
      auto  It = gLog.Mmio.find (Address);
      return (It != gLog.Mmio.end ()) ? It->second : ~0ULL;
    };
    Ops.MmioWrite = [] (UINT64 Address, UINT32 Width, UINT64 Value) {
      gLog.Accesses.emplace_back (Address, Width);
      gLog.Mmio[Address] = Value;
    };
    FwHostSetOps (&Ops);
  }

  void
  TearDown () override
  {
    FwHostSetOps (nullptr);
  }

  // A fixture member, so the address given to FwHostSetOps stays valid until TearDown has
  // withdrawn it.
  FW_HOST_OPS  Ops;
};

TEST_F (PlatformLibs, DebugPrintFormatsAndKeepsLevel) {
  DEBUG ((DEBUG_ERROR, "%a: %r (%d)\n", "Init", EFI_DEVICE_ERROR, -5));
  DebugPrint (DEBUG_INFO, "%lx", 0x100000000ULL);
  ASSERT_EQ (gLog.Debug.size (), 2u);
  EXPECT_EQ (gLog.Debug[0].first, (UINT32)DEBUG_ERROR);
  EXPECT_EQ (gLog.Debug[0].second, "Init: Device Error (-5)\n");
  EXPECT_EQ (gLog.Debug[1].first, (UINT32)DEBUG_INFO);
  EXPECT_EQ (gLog.Debug[1].second, "100000000");
}

TEST_F (PlatformLibs, LongMessageIsCutNotOverrun) {
  std::string  Long (2000, 'x');
  DEBUG ((DEBUG_INFO, "%a", Long.c_str ()));
  ASSERT_EQ (gLog.Debug.size (), 1u);
  // Pins the limit at 511 characters; a change to the message limit must change this number too.
  EXPECT_EQ (gLog.Debug[0].second, std::string (511, 'x'));
}

TEST_F (PlatformLibs, AssertReportsFileLineAndExpression) {
  int  Value = 3;
  ASSERT (Value == 3);
  EXPECT_TRUE (gLog.Asserts.empty ());
  ASSERT (Value == 4);
  ASSERT_EQ (gLog.Asserts.size (), 1u);
  // Searches for parts of the report, since the path prefix and line number vary with the build
  // and with edits.
  EXPECT_NE (gLog.Asserts[0].find ("PlatformLibsTest.cpp:"), std::string::npos);
  EXPECT_NE (gLog.Asserts[0].find ("Value == 4"), std::string::npos);
  ASSERT_EFI_ERROR (EFI_NOT_FOUND);
  EXPECT_EQ (gLog.Asserts.size (), 2u);
}

TEST_F (PlatformLibs, PciExpressAddressesTheEcamWindow) {
  // Bus, device, function and register combine as 0x200000 | 0xF8000 | 0x3000 | 0x40 = 0x2FB040,
  // which reaches the host as 0xE02FB040.
  UINTN  Address = PCI_EXPRESS_LIB_ADDRESS (2, 0x1F, 3, 0x40);

  EXPECT_EQ (Address, (UINTN)((2 << 20) | (0x1F << 15) | (3 << 12) | 0x40));
  PciExpressWrite32 (Address, 0x12345678);
  EXPECT_EQ (gLog.Mmio[0xE0000000ULL + Address], 0x12345678u);
  EXPECT_EQ (gLog.Accesses.back (), std::make_pair ((unsigned long long)(0xE0000000ULL + Address), (UINT32)4));
  EXPECT_EQ (PciExpressRead32 (Address), 0x12345678u);

  gLog.Mmio[0xE0000000ULL + 0x10] = 0xF0;
  // 0xF0 & 0x3C = 0x30, then | 0x01 = 0x31; the call returns the value it wrote.
  EXPECT_EQ (PciExpressAndThenOr8 (0x10, 0x3C, 0x01), 0x31);
  EXPECT_EQ (gLog.Mmio[0xE0000000ULL + 0x10], 0x31u);
  EXPECT_EQ (gLog.Accesses.back ().second, 1u);
  EXPECT_EQ (PciExpressGetBaseAddress (), 0xE0000000u);
}

TEST_F (PlatformLibs, PciExpressRefusesAddressesOutsideTheWindow) {
  // Beyond bus 255 or misaligned: reads float high, writes go nowhere.
  EXPECT_EQ (PciExpressRead32 (0x10000000), 0xFFFFFFFFu);
  EXPECT_EQ (PciExpressRead16 (0x101), 0xFFFFu);
  PciExpressWrite32 (0x10000000, 1);
  PciExpressWrite32 (0x2, 1);
  // The decisive check: the recording host also answers all ones for an unknown address, so the
  // read values alone would not show that the library stopped the access.
  EXPECT_TRUE (gLog.Accesses.empty ());
}

}  // namespace
