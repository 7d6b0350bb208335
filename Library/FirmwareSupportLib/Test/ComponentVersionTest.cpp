// Decoding version records: items are read only inside the registered size,
// missing items leave their outputs alone, strings come back as pool copies.
#include <DxeTest.h>

#include <Library/FirmwareSupportLib.h>

#include "../../../Recovery/NetworkConnectDxe/Test/TestRecords.h"

#include <cstring>

extern "C" EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

using namespace fw;

namespace {

class ComponentVersionTest : public DxeTest {
protected:
  void SetUp () override
  {
    DxeTest::SetUp ();
    UefiBootServicesTableLibConstructor (Dxe ().CoreImageHandle (), ST ());
  }

  COMPONENT_VERSION_ENTRY EntryFor (const std::vector<uint8_t> &Record, uint32_t Size)
  {
    COMPONENT_VERSION_ENTRY Entry = {};
    Entry.Kind       = COMPONENT_VERSION_KIND_MODULE;
    Entry.RecordSize = Size;
    Entry.Record     = Record.data ();
    return Entry;
  }
};

TEST_F (ComponentVersionTest, DecodesEveryItemOfARecord)
{
  auto     Record = test::VersionRecord ("71C914AC-EC48-43D5-A9BA-64BFC69C73DA", 16, 4, 1706, "local");
  auto     Entry  = EntryFor (Record, static_cast<uint32_t> (Record.size ()));
  UINT16   Major = 0, Minor = 0, Number2 = 0xBEEF;
  UINT32   Build = 0;
  CHAR16   *Tag = nullptr, *Text5 = nullptr, *Text7 = nullptr;
  GUID     Component, Owner;

  ASSERT_EQ (DecodeComponentVersionRecord (&Entry, &Text7, &Major, &Minor, &Build, &Number2, &Tag, &Component, &Text5, &Owner), EFI_SUCCESS);
  EXPECT_EQ (Major, 16);
  EXPECT_EQ (Minor, 4);
  EXPECT_EQ (Build, 1706u);
  EXPECT_EQ (Number2, 0xBEEF);   // no item of type 2: untouched
  EXPECT_EQ (Text5, nullptr);
  EXPECT_EQ (Text7, nullptr);
  ASSERT_NE (Tag, nullptr);
  EXPECT_EQ (std::u16string (Tag), u"local");
  EXPECT_EQ (BS ()->FreePool (Tag), EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (&Component, test::GuidBytes ("71C914AC-EC48-43D5-A9BA-64BFC69C73DA").data (), 16), 0);
  EXPECT_EQ (std::memcmp (&Owner, test::GuidBytes ("7AA80CF5-9185-5271-B430-D8BDFCAA9B90").data (), 16), 0);
}

TEST_F (ComponentVersionTest, ItemsPastTheRegisteredSizeAreNotRead)
{
  auto   Record = test::VersionRecord ("71C914AC-EC48-43D5-A9BA-64BFC69C73DA", 16, 4, 1706, "local");
  // Signature, component and owner GUIDs (16 + 19 + 19), major (5), and the
  // first two bytes of the minor item.
  auto   Entry = EntryFor (Record, 16 + 19 + 19 + 5 + 2);
  UINT16 Major = 0, Minor = 0x1111;
  UINT32 Build = 0x2222;
  ASSERT_EQ (DecodeComponentVersionRecord (&Entry, nullptr, &Major, &Minor, &Build, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Major, 16);
  EXPECT_EQ (Minor, 0x1111);
  EXPECT_EQ (Build, 0x2222u);
}

TEST_F (ComponentVersionTest, ModuleInfoNeedsAModuleRecord)
{
  // A list built by the constructor alone holds only the support package.
  ASSERT_EQ (ComponentVersionLibConstructor (Dxe ().CoreImageHandle (), ST ()), EFI_SUCCESS);
  UINT16 Major = 0;
  EXPECT_EQ (GetModuleVersionInfo (nullptr, &Major, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Major, 0);
}

}  // namespace
