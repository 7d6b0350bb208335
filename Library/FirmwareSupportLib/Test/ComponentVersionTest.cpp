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

TEST_F (ComponentVersionTest, AnItemWhoseValueRunsPastTheRegisteredSizeIsNotRead)
{
  // Each record is cut to its registered size (a buffer of exactly that
  // many bytes), with the last item's header inside and its value not
  // whole: that item and everything after it keep their outputs.  Offsets:
  // signature 16, component 19, owner 19, major 5 (54), minor 5 (59),
  // build 7 (64), tag 3 + 12 (71), end item (86).
  auto  Full = test::VersionRecord ("71C914AC-EC48-43D5-A9BA-64BFC69C73DA", 16, 4, 1706, "local");
  struct Case {
    const char  *What;
    uint32_t    Size;
    UINT16      Minor;
    UINT32      Build;
    const char16_t *Tag;
  };
  const Case  Cases[] = {
    { "one of the minor's two bytes", 59 + 3 + 1, 0x1111, 0x2222, nullptr },
    { "three of the build's four bytes", 64 + 3 + 3, 4, 0x2222, nullptr },
    { "the tag without its last byte", 71 + 3 + 11, 4, 1706, nullptr },
    { "the whole tag, no end item", 71 + 3 + 12, 4, 1706, u"local" },
  };
  for (const Case &C : Cases) {
    auto    *Cut = new uint8_t[C.Size];
    std::memcpy (Cut, Full.data (), C.Size);
    COMPONENT_VERSION_ENTRY Entry = {};
    Entry.Kind       = COMPONENT_VERSION_KIND_MODULE;
    Entry.RecordSize = C.Size;
    Entry.Record     = Cut;
    UINT16  Major = 0, Minor = 0x1111;
    UINT32  Build = 0x2222;
    CHAR16  *Tag  = nullptr;
    EXPECT_EQ (DecodeComponentVersionRecord (&Entry, nullptr, &Major, &Minor, &Build, nullptr, &Tag, nullptr, nullptr, nullptr),
               EFI_SUCCESS) << C.What;
    EXPECT_EQ (Major, 16) << C.What;
    EXPECT_EQ (Minor, C.Minor) << C.What;
    EXPECT_EQ (Build, C.Build) << C.What;
    if (C.Tag == nullptr) {
      EXPECT_EQ (Tag, nullptr) << C.What;
    } else {
      ASSERT_NE (Tag, nullptr) << C.What;
      EXPECT_EQ (std::u16string ((const char16_t *)Tag), std::u16string (C.Tag)) << C.What;
    }
    if (Tag != nullptr) {
      BS ()->FreePool (Tag);
    }
    delete[] Cut;
  }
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
