// Every module that links the support library hands the registry its list
// first thing in its entry point: its own record, then the records of the
// packages linked into it, in constructor order, byte for byte as the
// published tables give them.
#include <DxeTest.h>
#include <VersionRegistryStandIn.h>

#include "../../../Recovery/NetworkConnectDxe/Test/TestRecords.h"

#include <cstdlib>

using namespace fw;

namespace {

struct ModuleList {
  const char                          *Module;
  std::vector<std::vector<uint8_t>>   Records;
};

std::vector<ModuleList> Modules ()
{
  return {
    { "OsRecoveryDxe", { test::VersionRecord ("0E1B2F3C-DD5F-44CE-8D37-5AEC2B339B5C", 16, 6, 1706, "local"),
                         test::SupportRecordP4 (), test::LibcRecordP14 (), test::NetRecordP2 (), test::CryptoRecordP21 (),
                         test::LibcRecordP14 () } },
    { "NetworkConnectDxe", { test::VersionRecord ("71C914AC-EC48-43D5-A9BA-64BFC69C73DA", 16, 4, 1706, "local"),
                             test::SupportRecordP4 (), test::LibcRecordP13 (), test::NetRecordP2 (), test::CryptoRecordP21 (),
                             test::LibcRecordP13 () } },
    { "AthWifiDxe", { test::VersionRecord ("86C17F69-6A91-451A-86B6-F92EBC602831", 16, 6, 12169, "local"),
                      test::SupportRecordP4 (), test::CryptoRecordP21 () } },
    { "IntelWifiDxe", { test::VersionRecord ("B0EC5D53-7481-4821-AC57-69DDB2868DE6", 16, 6, 12169, "local"),
                        test::SupportRecordP4 (), test::CryptoRecordP21 () } },
  };
}

class ModuleVersionListsTest : public DxeTest {};

TEST_F (ModuleVersionListsTest, EachModuleRegistersItsRecordsInOrder)
{
  int Checked = 0;
  for (const ModuleList &Expected : Modules ()) {
    if (ModulePath (Expected.Module).empty ()) {
      continue;   // not part of this build yet
    }

    Dxe ().Reset ();
    services::VersionRegistryStandIn Registry (BS ());
    ASSERT_EQ (Registry.Install (), EFI_SUCCESS);
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ (Dxe ().LoadImage (ModulePath (Expected.Module), &Image), EFI_SUCCESS) << Expected.Module;
    Dxe ().StartImage (Image);   // succeeds or not: the list goes first

    ASSERT_FALSE (Registry.Calls ().empty ()) << Expected.Module;
    const services::RegistryCall &Call = Registry.Calls ()[0];
    EXPECT_TRUE (Call.Register) << Expected.Module;
    ASSERT_EQ (Call.Entries.size (), Expected.Records.size ()) << Expected.Module;
    for (size_t Index = 0; Index < Call.Entries.size (); Index++) {
      EXPECT_EQ (Call.Entries[Index].Kind, Index == 0 ? 2 : 1) << Expected.Module << " entry " << Index;
      EXPECT_EQ (Call.Entries[Index].ImageHandle, Image) << Expected.Module << " entry " << Index;
      EXPECT_EQ (Call.Entries[Index].RecordSize, Expected.Records[Index].size ()) << Expected.Module << " entry " << Index;
      EXPECT_EQ (Call.Entries[Index].Record, Expected.Records[Index]) << Expected.Module << " entry " << Index;
    }

    EXPECT_EQ (Call.Entries[0].RecordSize, 89u) << Expected.Module;
    Checked++;
  }

  EXPECT_GE (Checked, 1);
}

}  // namespace
