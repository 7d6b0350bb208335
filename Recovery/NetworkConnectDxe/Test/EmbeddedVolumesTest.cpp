// Sections that hold several firmware volumes back to back, as the wireless
// driver files carry them, walked by the module's code linked directly.
#include <DxeTest.h>
#include <FirmwareVolumeBuilder.h>
#include <FirmwareVolumeService.h>

#include "../NetworkConnectImpl.h"

#include <cstring>
#include <memory>

// The module's code is linked into the test, so no image entry point runs this library
// constructor; it is declared here to be called by hand.
extern "C" EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

using namespace fw;
using namespace fw::fv;

namespace {

const GUID kFirst  = { 0xE0000001, 0x1, 0x2, { 1, 2, 3, 4, 5, 6, 7, 8 } };
const GUID kSecond = { 0xE0000002, 0x1, 0x2, { 1, 2, 3, 4, 5, 6, 7, 8 } };

class EmbeddedVolumesTest : public DxeTest {
protected:
  void SetUp () override
  {
    DxeTest::SetUp ();
    // Sets the boot services pointers that the linked code relies on, so it has to come before any
    // call into that code.
    UefiBootServicesTableLibConstructor (Dxe ().CoreImageHandle (), ST ());
    Volumes = std::make_unique<FirmwareVolumeService> (ST ());
    // Each driver appends its own number, so Ran records the order of dispatch as well as the
    // count.
    Volumes->RegisterDriver (kFirst, [this] { Ran.push_back (1); return EFI_SUCCESS; });
    Volumes->RegisterDriver (kSecond, [this] { Ran.push_back (2); return EFI_SUCCESS; });
    First  = VolumeBuilder ().AddFile (DriverFile (kFirst, u"First")).Build ();
    Second = VolumeBuilder ().AddFile (DriverFile (kSecond, u"Second")).Build ();
  }

  void TearDown () override
  {
    Volumes.reset ();
    DxeTest::TearDown ();
  }

  // The section in 8-byte aligned memory, as a pool buffer would hold it.
  EFI_STATUS Process (const Bytes &Section, BOOLEAN AllVolumes)
  {
    // Rounds up to whole 8-byte words and adds one: 20 bytes give 3 + 1 = 4 words. The extra word
    // keeps data() usable for an empty section.
    Buffer.assign ((Section.size () + 7) / 8 + 1, 0);
    if (!Section.empty ()) {
      std::memcpy (Buffer.data (), Section.data (), Section.size ());
    }

    return ProcessEmbeddedVolumes (Buffer.data (), Section.size (), AllVolumes);
  }

  static Bytes Join (const Bytes &A, const Bytes &B)
  {
    Bytes Out = A;
    Out.insert (Out.end (), B.begin (), B.end ());
    return Out;
  }

  std::unique_ptr<FirmwareVolumeService> Volumes;
  std::vector<uint64_t>                  Buffer;
  std::vector<int>                       Ran;
  Bytes                                  First, Second;
};

TEST_F (EmbeddedVolumesTest, EveryVolumeIsRegisteredAndDispatchedInTurn)
{
  ASSERT_EQ (Process (Join (First, Second), TRUE), EFI_SUCCESS);
  EXPECT_EQ (Ran, (std::vector<int> { 1, 2 }));
  ASSERT_EQ (Volumes->Processed ().size (), 2u);
  // The distance equals the first volume's size only if both were processed in place, inside the
  // one buffer.
  EXPECT_EQ (Volumes->Processed ()[1].Address - Volumes->Processed ()[0].Address, First.size ());
}

TEST_F (EmbeddedVolumesTest, ASectionWithoutAVolumeLoadsNothing)
{
  Bytes Other = First;
  Put (Other, 16, 0, 4);   // not the FFS2 file system
  EXPECT_EQ (Process (Other, TRUE), EFI_SUCCESS);
  EXPECT_TRUE (Volumes->Processed ().empty ());
  // The same bytes that pass with AllVolumes set are reported as missing when a single volume is
  // asked for.
  EXPECT_EQ (Process (Other, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ (Process (Bytes (), TRUE), EFI_SUCCESS);
}

TEST_F (EmbeddedVolumesTest, ABadLengthAnywhereStopsTheWalkBeforeAnythingLoads)
{
  struct Case { const char *What; uint64_t SecondLength; } Cases[] = {
    { "zero length",       0 },
    { "past the section",  Second.size () + 1 },
    { "below a header",    20 },
  };
  for (const Case &C : Cases) {
    Bytes Bad = Second;
    // FvLength is the 8-byte field at 0x20 of the volume header, behind the 16-byte zero vector
    // and the 16-byte file system GUID.
    Put (Bad, 0x20, C.SecondLength, 8);
    EXPECT_EQ (Process (Join (First, Bad), TRUE), EFI_VOLUME_CORRUPTED) << C.What;
    // The first volume is intact in each case, so an empty Ran shows that lengths are checked
    // before the first dispatch.
    EXPECT_TRUE (Ran.empty ()) << C.What;
  }

  // A section that ends inside the second volume's header.
  EXPECT_EQ (Process (Join (First, Bytes (Second.begin (), Second.begin () + 40)), TRUE), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE (Ran.empty ());
}

}  // namespace
