/** @file
  The platform layer reaches the installed host ops with the right widths and
  values, and the firmware-volume/FFS headers have their PI layout in this
  tree's processor mode.
**/
#include <gtest/gtest.h>

#include <Base.h>
#include <FwHostInterface.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One recorded host access. Value is 0 for reads, since the handlers log only what was passed to
// them.
struct Access {
  std::string  Kind;
  UINT64       Address;
  UINT32       Width;
  UINT64       Value;
};

// The handlers are plain C function pointers, so their lambdas cannot capture and must keep their
// state in globals. SetUp resets it for each fixture test.
std::vector<Access>  gLog;
UINT64               gMsr[4];
UINT64               gDelayed;

FW_HOST_OPS MakeOps ()
{
  // Value-initialisation leaves every member null, so calling an operation not set below, such as
  // ReadTsc, aborts the process with its name.
  FW_HOST_OPS  Ops{};
  Ops.IoRead = [] (UINT32 Port, UINT32 Width) -> UINT64 {
    gLog.push_back ({ "ior", Port, Width, 0 });
    // Each byte differs, so a read of the wrong width shows up in the result.
    return 0x1122334455667788ULL;
  };
  Ops.IoWrite = [] (UINT32 Port, UINT32 Width, UINT64 Value) {
    gLog.push_back ({ "iow", Port, Width, Value });
  };
  Ops.MmioRead = [] (UINT64 Address, UINT32 Width) -> UINT64 {
    gLog.push_back ({ "mr", Address, Width, 0 });
    return 0xF0;
  };
  Ops.MmioWrite = [] (UINT64 Address, UINT32 Width, UINT64 Value) {
    gLog.push_back ({ "mw", Address, Width, Value });
  };
  Ops.Cpuid = [] (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Regs) {
    Regs[0] = Leaf;
    Regs[1] = SubLeaf;
    Regs[2] = 3;
    Regs[3] = 4;
  };
  // The mask maps any index into the four slots, so MSR 5 shares a slot with MSR 1.
  Ops.ReadMsr  = [] (UINT32 Index) -> UINT64 { return gMsr[Index & 3]; };
  Ops.WriteMsr = [] (UINT32 Index, UINT64 Value) { gMsr[Index & 3] = Value; };
  Ops.MicroSecondDelay     = [] (UINT64 Us) { gDelayed += Us; };
  Ops.PerformanceFrequency = [] () -> UINT64 { return 3579545; };
  return Ops;
}

class FwPlatformLibTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    gLog.clear ();
    gDelayed = 0;
    std::memset (gMsr, 0, sizeof (gMsr));
    // FwHostSetOps stores only the pointer, so the table is a fixture member that lives until
    // TearDown removes it.
    mOps = MakeOps ();
    FwHostSetOps (&mOps);
  }

  void TearDown () override { FwHostSetOps (nullptr); }

  FW_HOST_OPS  mOps;
};

TEST_F (FwPlatformLibTest, IoAndMmioPassByteWidthsAndTruncate)
{
  EXPECT_EQ (IoRead8 (0x80), 0x88);
  EXPECT_EQ (IoRead16 (0x80), 0x7788);
  EXPECT_EQ (IoRead32 (0x80), 0x55667788U);
  IoWrite16 (0xCF8, 0xBEEF);
  // The handler reads 0xF0, and 0xF0 | 0x0F is 0xFF. This adds two log entries: the read at index
  // 4 and the write at index 5.
  EXPECT_EQ (MmioOr8 (0xFED00000, 0x0F), 0xFF);
  MmioWrite64 (0xFED00010, 0x0102030405060708ULL);

  // Three port reads, one port write, two accesses for MmioOr8 and one for MmioWrite64 make seven.
  // ASSERT stops here on a mismatch, before the indexing below.
  ASSERT_EQ (gLog.size (), 7u);
  EXPECT_EQ (gLog[0].Width, 1u);
  EXPECT_EQ (gLog[1].Width, 2u);
  EXPECT_EQ (gLog[2].Width, 4u);
  EXPECT_EQ (gLog[3].Kind, "iow");
  EXPECT_EQ (gLog[3].Value, 0xBEEFu);
  EXPECT_EQ (gLog[5].Kind, "mw");
  EXPECT_EQ (gLog[5].Value, 0xFFu);
  EXPECT_EQ (gLog[6].Width, 8u);
  EXPECT_EQ (gLog[6].Value, 0x0102030405060708ULL);
}

TEST_F (FwPlatformLibTest, CpuidMsrAndTimer)
{
  UINT32  Eax = 0, Ecx = 0;
  // The NULL arguments check that unwanted registers are skipped.
  AsmCpuidEx (7, 1, &Eax, NULL, &Ecx, NULL);
  EXPECT_EQ (Eax, 7u);
  EXPECT_EQ (Ecx, 3u);

  AsmWriteMsr64 (1, 0xF0);
  // 0xF0 & 0x30 is 0x30, and OR with 1 gives 0x31.
  EXPECT_EQ (AsmMsrAndThenOr64 (1, 0x30, 0x1), 0x31u);
  EXPECT_EQ (AsmReadMsr64 (1), 0x31u);

  MicroSecondDelay (10000);
  // 1001 ns rounds up to 2 microseconds, so the total is 10002.
  NanoSecondDelay (1001);
  EXPECT_EQ (gDelayed, 10002u);
  // Five times the frequency in ticks is exactly five seconds.
  EXPECT_EQ (GetTimeInNanoSecond (3579545ULL * 5), 5000000000ULL);
}

TEST (FwHostInterfaceDeathTest, NoOpsStopsWithAClearMessage)
{
  // This test has no fixture, so it clears the ops itself.
  FwHostSetOps (nullptr);
  EXPECT_DEATH (IoRead8 (0x80), "FwHostIoRead called but no host ops are installed");
}

TEST (PiFirmwareFileTest, SizesAndAlignment)
{
  // The buffer has the size of the larger header, so it can stand for either form.
  UINT8  Raw[sizeof (EFI_FFS_FILE_HEADER2)] = {};
  auto  *Header = reinterpret_cast<EFI_FFS_FILE_HEADER *> (Raw);
  // The size is 24 bits, low byte first: 34 12 05 reads as 0x051234.
  Header->Size[0] = 0x34;
  Header->Size[1] = 0x12;
  Header->Size[2] = 0x05;
  Header->State   = 0xF8;
  EXPECT_EQ (FFS_FILE_SIZE (Header), 0x051234u);
  EXPECT_FALSE (IS_FFS_FILE2 (Header));
  Header->Attributes = FFS_ATTRIB_LARGE_FILE;
  EXPECT_TRUE (IS_FFS_FILE2 (Header));

  // The alignment code sits in attribute bits 3 to 5; the extra attribute bit selects the second,
  // larger range.
  EXPECT_EQ (FfsFileDataAlignment (0), 1u);
  EXPECT_EQ (FfsFileDataAlignment (5 << 3), 4096u);
  EXPECT_EQ (FfsFileDataAlignment ((7 << 3) | FFS_ATTRIB_DATA_ALIGNMENT_2), 16u * 1024 * 1024);

  EFI_COMMON_SECTION_HEADER2  Section{};
  // A size of all ones marks a section whose real length is in ExtendedSize.
  std::memset (Section.Size, 0xFF, 3);
  Section.ExtendedSize = 0x01000010;
  EXPECT_TRUE (IS_SECTION2 (&Section));
  EXPECT_EQ (SECTION2_SIZE (&Section), 0x01000010u);
}

}  // namespace
