/** @file
  The PE/COFF loader with the project's test boot loader: the image runs in
  the boot-service emulator at a base of its own (so its base relocations
  must be right for its line to print), reads the RAM-disk variables, and
  damaged images are refused before anything runs.
**/
#include <DxeTest.h>
#include <PeLoader.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// UEFI variables are keyed by name and vendor GUID together, so this must equal the GUID the boot
// loader reads with; otherwise the second run would still print "missing".
const EFI_GUID kRamDiskVendor = { 0x7E843A7D, 0x77E1, 0x4851, { 0xB8, 0x15, 0x7A, 0xD6, 0x53, 0x49, 0x1C, 0x9E } };

// A file that cannot be opened yields an empty vector, not an error; the size assertion in SetUp
// turns that into a test failure.
std::vector<uint8_t> LoaderBytes ()
{
  std::ifstream       In (FW_TEST_BOOT_LOADER, std::ios::binary);
  std::ostringstream  Out;
  Out << In.rdbuf ();
  std::string  S = Out.str ();
  return std::vector<uint8_t> (S.begin (), S.end ());
}

// Copies through memcpy because At need not be aligned. There is no bounds check, so the caller
// must ensure that At + 4 does not exceed the size.
uint32_t Get32 (const std::vector<uint8_t> &B, size_t At)
{
  uint32_t  V;
  std::memcpy (&V, B.data () + At, 4);
  return V;
}

void Put16 (std::vector<uint8_t> &B, size_t At, uint16_t V) { std::memcpy (B.data () + At, &V, 2); }
void Put32 (std::vector<uint8_t> &B, size_t At, uint32_t V) { std::memcpy (B.data () + At, &V, 4); }

// Offsets inside the image, from its own headers.
struct Offsets {
  size_t Coff;
  size_t Optional;
  size_t Sections;
  size_t RelocFile;   // file offset of the first relocation block
};

// Follows the header fields without checking them, so pass only the undamaged PE32+ image. With
// 0x80 stored at 0x3C and an optional header of 240 bytes, Coff is 0x84, Optional 0x98 and
// Sections 0x188.
Offsets Find (const std::vector<uint8_t> &B)
{
  Offsets  O;
  O.Coff     = Get32 (B, 0x3C) + 4;
  O.Optional = O.Coff + 20;
  uint16_t  OptionalSize;
  std::memcpy (&OptionalSize, B.data () + O.Coff + 16, 2);
  O.Sections = O.Optional + OptionalSize;
  // In PE32+ the data directories start 112 bytes into the optional header, 8 bytes apiece; index
  // 5 is the base relocation table.
  uint32_t  RelocRva = Get32 (B, O.Optional + 112 + 5 * 8);
  uint16_t  Count;
  std::memcpy (&Count, B.data () + O.Coff + 2, 2);
  O.RelocFile = 0;
  for (uint16_t I = 0; I < Count; I++) {
    size_t  S = O.Sections + I * 40;
    // Turns the table's RVA into a file offset, matching against the raw size so that the result
    // lies in bytes the file stores. RVA 0x5010 in a section at RVA 0x5000 with raw data at 0x3000
    // gives 0x3010. Without a match RelocFile stays 0.
    if ((RelocRva >= Get32 (B, S + 12)) && (RelocRva < Get32 (B, S + 12) + Get32 (B, S + 16))) {
      O.RelocFile = Get32 (B, S + 20) + (RelocRva - Get32 (B, S + 12));
    }
  }
  return O;
}

class PeLoaderTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    fw::pe::InstallPeLoader ();
    Bytes = LoaderBytes ();
    ASSERT_GT (Bytes.size (), 512u);
  }

  EFI_STATUS Load (std::vector<uint8_t> &Image, EFI_HANDLE *Handle)
  {
    return BS ()->LoadImage (TRUE, fw::Dxe ().CoreImageHandle (), nullptr, Image.data (), Image.size (), Handle);
  }

  std::vector<uint8_t> Bytes;
};

TEST_F (PeLoaderTest, BootLoaderRunsRelocatedAndPrintsTheVariables)
{
  // Mapped directly to get at the relocation count: with no relocations applied, a successful run
  // would prove nothing about them.
  std::unique_ptr<fw::pe::MappedImage>  Mapped;
  ASSERT_EQ (fw::pe::MapPeImage (Bytes, &Mapped), EFI_SUCCESS);
  EXPECT_GT (Mapped->Relocations (), 0u);   // its message table holds absolute pointers

  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (Load (Bytes, &Image), EFI_SUCCESS);
  EXPECT_EQ (BS ()->StartImage (Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE (fw::Dxe ().ConsoleText ().find ("Test boot loader running: UEFIRAMDSIKSIZE=missing UEFIRAMDSIKPHYADDR=missing"),
             std::string::npos)
    << fw::Dxe ().ConsoleText ();

  // 1224 MiB is 0x4C800000, the value expected in the output below.
  UINT32  Size = 1224u << 20;
  UINT64  Base = 0x7F3A0000ull;
  // Attributes 6 are boot-service access (2) plus runtime access (4), without non-volatile.
  ASSERT_EQ (RT ()->SetVariable ((CHAR16 *)u"UEFIRAMDSIKSIZE", (EFI_GUID *)&kRamDiskVendor, 6, sizeof (Size), &Size), EFI_SUCCESS);
  ASSERT_EQ (RT ()->SetVariable ((CHAR16 *)u"UEFIRAMDSIKPHYADDR", (EFI_GUID *)&kRamDiskVendor, 6, sizeof (Base), &Base), EFI_SUCCESS);
  ASSERT_EQ (Load (Bytes, &Image), EFI_SUCCESS);
  EXPECT_EQ (BS ()->StartImage (Image, nullptr, nullptr), EFI_SUCCESS);
  // The first run's line holds "missing" in both places, so it cannot satisfy this search even if
  // its text is still in the console.
  EXPECT_NE (fw::Dxe ().ConsoleText ().find ("UEFIRAMDSIKSIZE=0x4C800000 UEFIRAMDSIKPHYADDR=0x7F3A0000"), std::string::npos)
    << fw::Dxe ().ConsoleText ();
}

TEST_F (PeLoaderTest, DamagedImagesAreRefusedAndNothingRuns)
{
  Offsets  O = Find (Bytes);
  // With an offset of 0 the relocation cases would overwrite the start of the file and could be
  // refused for the wrong reason.
  ASSERT_NE (O.RelocFile, 0u);
  // Each case damages one thing, so a refusal points to one check. The section-data case, for
  // example, leaves just 8 bytes between the section's new file offset and the end of the file.
  struct Case {
    const char                                  *What;
    std::function<void (std::vector<uint8_t> &)> Damage;
  } Cases[] = {
    { "PE32 instead of PE32+", [&] (auto &B) { Put16 (B, O.Optional, 0x10B); } },
    { "boot-service driver, not an application", [&] (auto &B) { Put16 (B, O.Optional + 68, 11); } },
    { "x86 machine", [&] (auto &B) { Put16 (B, O.Coff, 0x14C); } },
    { "PE signature offset past the end", [&] (auto &B) { Put32 (B, 0x3C, (uint32_t)B.size () + 16); } },
    { "section data past the end of the file", [&] (auto &B) { Put32 (B, O.Sections + 20, (uint32_t)B.size () - 8); } },
    { "section outside the image", [&] (auto &B) { Put32 (B, O.Sections + 12, 0x7FFF0000); } },
    { "relocation block pointing outside the image", [&] (auto &B) { Put32 (B, O.RelocFile, 0x7FFFF000); } },
    { "relocation block longer than the relocation data", [&] (auto &B) { Put32 (B, O.RelocFile + 4, 0x100000); } },
    { "entry point outside the image", [&] (auto &B) { Put32 (B, O.Optional + 16, 0x7FFFFFF0); } },
    { "truncated file", [&] (auto &B) { B.resize (B.size () / 2); } },
  };
  for (auto &C : Cases) {
    // A fresh copy per case keeps damage from adding up, and the offsets found in the intact image
    // stay right for it.
    std::vector<uint8_t>  Damaged = Bytes;
    C.Damage (Damaged);
    std::string  Why;
    EXPECT_EQ (fw::pe::CheckPeImage (Damaged, &Why), EFI_LOAD_ERROR) << C.What;

    // Starts as null in each round, so the check below shows that a refused load hands out no
    // handle.
    EFI_HANDLE  Image  = nullptr;
    EFI_STATUS  Status = Load (Damaged, &Image);
    EXPECT_TRUE (EFI_ERROR (Status)) << C.What;
    EXPECT_EQ (Image, nullptr) << C.What;
  }
  // Checked once after the loop, which covers all the cases: output from any of them would remain
  // in the console text.
  EXPECT_EQ (fw::Dxe ().ConsoleText ().find ("Test boot loader"), std::string::npos);
  EXPECT_TRUE (fw::Dxe ().ForeignImages ().empty ());
}

}  // namespace
