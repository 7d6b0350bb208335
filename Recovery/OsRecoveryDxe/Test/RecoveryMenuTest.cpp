/** @file
  The module's entry point and menu callback against the menu, settings,
  platform and connection stand-ins and the loopback recovery service.
**/
#include "RecoveryFixture.h"

#include <Library/FirmwareSupportLib.h>

namespace RecoveryTest {
namespace {

// Drives the module as a boot menu would: the entry point registers the entries, then a test picks
// an action and looks at the returned status, the disks asked for, the HTTP requests and the
// dialogs. Action 0 runs the download; action 1 starts its result or, after a failed run, answers
// with the kept status. The entry point has to succeed before a pick, because it fills the menu's
// list.
class RecoveryMenuTest : public RecoveryFixture {
protected:
  // The constructor is called by hand, ahead of the entry point, because the module's code is
  // linked into the test. A failed ASSERT leaves only this helper, not the calling test.
  void StartModule ()
  {
    ASSERT_EQ (ComponentVersionLibConstructor (gImageHandle, ST ()), EFI_SUCCESS);
    ASSERT_EQ (OsRecoveryEntryPoint (gImageHandle, ST ()), EFI_SUCCESS);
  }
};

TEST_F (RecoveryMenuTest, EntryPointRegistersTwoEntriesWithOneCallback)
{
  StartModule ();
  const EFI_GUID Ids[2] = {
    { 0xBE8B95B7, 0x14EF, 0x4319, { 0xBE, 0x8C, 0x5F, 0x80, 0xDD, 0xB7, 0xC2, 0x3B } },
    { 0xF17D9917, 0xB62D, 0x4CF2, { 0xA4, 0x0F, 0xF6, 0x69, 0x15, 0x2A, 0x39, 0xE6 } },
  };
  ASSERT_EQ (Menu->Entries ().size (), 2u);
  for (size_t I = 0; I < 2; I++) {
    const auto &E = Menu->Entries ()[I];
    EXPECT_EQ (GuidKey (E.EntryId), GuidKey (Ids[I]));
    EXPECT_EQ (E.Title, u"Download Fixmora OS Recovery Image");
    EXPECT_EQ (E.Button, u"Start Recovery");
    EXPECT_NE (E.Description.find (u"recovery image"), std::u16string::npos);
    EXPECT_EQ (E.Callback, Menu->Entries ()[0].Callback);
  }
}

TEST_F (RecoveryMenuTest, EntryPointFailsWithoutTheMenuOrUi)
{
  Menu.reset ();
  ASSERT_EQ (ComponentVersionLibConstructor (gImageHandle, ST ()), EFI_SUCCESS);
  EXPECT_EQ (OsRecoveryEntryPoint (gImageHandle, ST ()), EFI_NOT_FOUND);
}

TEST_F (RecoveryMenuTest, StartBeforeDownloadStartsNothing)
{
  StartModule ();
  // No run has failed yet, so action 1 reports success although there is nothing to start.
  EXPECT_EQ (Menu->Pick (0, 1), EFI_SUCCESS);
  EXPECT_EQ (StartImageCalls (), 0u);
  // An unknown action number is ignored with success.
  EXPECT_EQ (Menu->Pick (1, 7), EFI_SUCCESS);
}

TEST_F (RecoveryMenuTest, NoIpConfigurationEndsTheRunWithoutADisk)
{
  StartModule ();
  // The service is up, so the empty request list below comes from the missing IP configuration and
  // not from an unreachable server.
  StartService ("{}");
  HaveIpConfig = false;
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  EXPECT_TRUE (CreatedDisks.empty ());
  EXPECT_TRUE (Requests ().empty ());
  // The kept status answers action 1, which starts nothing.
  EXPECT_EQ (Menu->Pick (0, 1), EFI_NOT_FOUND);
  EXPECT_EQ (StartImageCalls (), 0u);
}

TEST_F (RecoveryMenuTest, IpConfigurationReachesTheDownloadService)
{
  StartModule ();
  StartService ("{\"status\":\"200\",\"netvaneInfo\":[{\"isStreamable\":true}]}");
  // The old service is destroyed before its successor is built, so the two never exist side by
  // side.
  Http = nullptr;   // a fresh service with no configuration yet
  Emulator::HttpDownloadConfig Config;
  Config.CaBundle = SharedPki::Pki ().CaCert ();
  // Maps the host name to the loopback service, whose address is known only after StartService.
  Config.HostMap[RECOVERY_TEST_SERVICE_HOST] = Service->Address ();
  Config.BootServices = BS ();
  Http = std::make_unique<Emulator::HttpDownloadService> (Config);
  ASSERT_EQ (Http->Install (), EFI_SUCCESS);
  IpConfig.StationAddress.v4.Addr[3] = 77;

  // The run's status does not matter here, only what the download service was given.
  Menu->Pick (0, 0);
  ASSERT_TRUE (Http->HasIpConfig ());
  EXPECT_EQ (Http->IpConfig ().StationAddress.v4.Addr[3], 77);
}

TEST_F (RecoveryMenuTest, FullSerialTagIsCarriedInTheRequest)
{
  // 26 letters and 6 digits make 32 characters, the most that ReadSerialTag returns.
  const std::string Tag = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  ASSERT_EQ (Tag.size (), 32u);
  Settings->SetText (TOKEN_SERIAL_TAG, Tag);
  StartModule ();
  StartService ("{\"status\":\"200\",\"netvaneInfo\":[{\"isStreamable\":false}]}");

  // The reply is checked and read; it offers no streamable image.
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  auto R = Requests ();
  ASSERT_EQ (R.size (), 1u);
  EXPECT_EQ (R[0], "GET /v2/osri/fmoinfo/" + Tag +
                   "?idtype=vorlid&oscode=wt64a&languagecode=en&rev=production&apikey=REDACTED 200");
  // A scratch disk of 1024 MB labelled "CALSIZERAM" was asked for.
  ASSERT_EQ (CreatedDisks.size (), 1u);
  EXPECT_EQ (CreatedDisks[0].Size, 1024u);
  // The label is read after the run has ended, from the copy the fixture keeps in CreatedLabels.
  EXPECT_STREQ (CreatedDisks[0].Label, "CALSIZERAM");
  // The API key never reaches a trace.
  for (auto &Url : Http->Requests ()) {
    EXPECT_EQ (Url.find (RECOVERY_SERVICE_API_KEY_TEXT), std::string::npos);
  }
}

TEST_F (RecoveryMenuTest, SerialTagAndSystemIdReads)
{
  // Leaves room for 32 characters and the terminator; the 40-character tag set below comes back
  // cut to 32.
  CHAR8 Buffer[40];
  Settings->SetText (TOKEN_SERIAL_TAG, std::string (40, 'Z'));
  ASSERT_EQ (ReadSerialTag (Buffer), EFI_SUCCESS);
  EXPECT_EQ (std::string (Buffer), std::string (32, 'Z'));   // the service copies at most 32 bytes

  Settings->Remove (TOKEN_SERIAL_TAG, gMainSettingsNamespaceGuid);
  EXPECT_EQ (ReadSerialTag (Buffer), EFI_NOT_FOUND);

  ASSERT_EQ (ReadSystemId (Buffer), EFI_SUCCESS);
  EXPECT_STREQ (Buffer, "0A1B");
  PlatformInfo.reset ();
  EXPECT_EQ (ReadSystemId (Buffer), EFI_NOT_FOUND);
}

TEST_F (RecoveryMenuTest, StatusOtherThan200IsShownAsUnsupportedImage)
{
  Settings->SetText (TOKEN_SERIAL_TAG, "7QX2B43");
  StartModule ();
  StartService ("{\"status\":\"404\",\"netvaneInfo\":[]}");
  // The transfer itself succeeds and the 404 stands only in the body. Other failures return the
  // same status, so the dialog tells this one apart.
  EXPECT_EQ (Menu->Pick (0, 0), EFI_NOT_FOUND);
  EXPECT_TRUE (HasDialog ("OS image type not supported"));
}

}  // namespace
}  // namespace RecoveryTest

namespace RecoveryTest {
namespace {

// Platform policy 10 = 1 skips the reply's signature check; anything else
// (no policy service, a failing one, another value) keeps it.
TEST_F (RecoveryMenuTest, PolicyTenDecidesTheReplyCheck)
{
  Settings->SetText (TOKEN_SERIAL_TAG, "7QX2B43");
  ComponentVersionLibConstructor (gImageHandle, ST ());
  ASSERT_EQ (OsRecoveryEntryPoint (gImageHandle, ST ()), EFI_SUCCESS);
  StartService ("{\"status\":\"200\",\"netvaneInfo\":[{\"isStreamable\":false}]}");
  // The reply is signed with the wrong key, so the run's status shows whether the check took
  // place: invalid parameter if it did, not found if it was skipped.
  SetControl ("{\"sign_key\": \"" + SharedPki::Pki ().OtherKey () + "\"}");

  // The failing row carries the value 1, so only its error status can keep the check on.
  struct Case {
    const char  *Name;
    bool        Installed;
    EFI_STATUS  Fail;
    UINT32      Value;
    EFI_STATUS  Run;
  } Cases[] = {
    { "no policy service", false, EFI_SUCCESS, 0, EFI_INVALID_PARAMETER },
    { "failing policy", true, EFI_DEVICE_ERROR, 1, EFI_INVALID_PARAMETER },
    { "value 0", true, EFI_SUCCESS, 0, EFI_INVALID_PARAMETER },
    { "value 2", true, EFI_SUCCESS, 2, EFI_INVALID_PARAMETER },
    { "value 1", true, EFI_SUCCESS, 1, EFI_NOT_FOUND },   // past the unchecked reply: not streamable
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    // Goes out of scope with each row, so no policy carries over. The module is started once for
    // all rows, so the result has to follow the policy present at the pick.
    std::unique_ptr<Emulator::PlatformPolicyService> Policy;
    if (C.Installed) {
      Policy = std::make_unique<Emulator::PlatformPolicyService> (BS ());
      Policy->SetValue (PLATFORM_POLICY_SKIP_REPLY_SIGNATURE, C.Value);
      Policy->Fail (C.Fail);
      ASSERT_EQ (Policy->Install (), EFI_SUCCESS);
    }
    EXPECT_EQ (Menu->Pick (0, 0), C.Run);
  }
}

}  // namespace
}  // namespace RecoveryTest
