// The recovery screen and version registry stand-ins as firmware calls them.
#include <DxeTest.h>
#include <RecoveryUiStandIn.h>
#include <VersionRegistryStandIn.h>

#include <Protocol/NetworkConnect.h>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace fw;

namespace {

// Drives the three service doubles through protocol pointers found with LocateProtocol, as a
// firmware module would, and then checks what the objects recorded. Each test builds its double on
// the fixture's boot services and installs it before looking it up. Scripts and callbacks are set
// on the C++ object, while the calls under test go through the protocol table. The doubles are
// locals, so their destructors withdraw the protocols when a test ends.
class RecoveryServicesTest : public DxeTest {};

TEST_F (RecoveryServicesTest, ScreenTranscriptScriptAndRenderer)
{
  services::RecoveryUiStandIn Ui (BS ());
  ASSERT_EQ (Ui.Install (), EFI_SUCCESS);
  RECOVERY_UI_PROTOCOL *Screen;
  ASSERT_EQ (BS ()->LocateProtocol (&gRecoveryUiProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Screen)), EFI_SUCCESS);

  // A temporary file takes the place of the terminal, so the rendered text can be read back and
  // searched.
  std::FILE *Terminal = std::tmpfile ();
  Ui.SetRenderer (Terminal);
  // Just one answer is queued for each operation, so the second Continue and the second dialog
  // exercise the defaults.
  Ui.AnswerContinue (RECOVERY_UI_CONTINUE_ABORTED);
  Ui.AnswerDialog (RECOVERY_UI_ANSWER_NO);

  IP_ADDRESS_STRINGS Strings = {};
  std::strcpy (Strings.StationAddress, "192.168.1.10");
  std::strcpy (Strings.SubnetMask, "255.255.255.0");
  std::strcpy (Strings.Gateway, "192.168.1.1");
  std::strcpy (Strings.DnsServer1, "192.168.1.2");
  UINT32 Answer = 0;

  Screen->SetTitle ("Recovery Image Download");
  Screen->ShowStatus ("Downloading %a", "https://example.test/a.zip");
  // The casts are needed because Format fetches each number as a UINTN. The width of 5 puts three
  // spaces before 42, and %-3d puts two after 7.
  Screen->ShowStatus ("%d files, %5d bytes, %-3d|%x", (UINTN)3, (UINTN)42, (UINTN)7, (UINTN)0xAB);
  Screen->ShowProgress (40, "File %d of %d", (UINTN)2, (UINTN)5);
  Screen->ReportStage (1, 4, TRUE, &Strings);
  // A null Data must leave out the address part together with its comma.
  Screen->ReportStage (1, 5, FALSE, nullptr);
  Screen->ShowDialog (3, "Press YES", &Answer);
  EXPECT_EQ (Answer, 2u);
  Screen->ShowDialog (4, "Failed to verify file.", &Answer);
  EXPECT_EQ (Answer, 1u);   // script exhausted: OK
  Screen->ShowError (0, "No LAN Connectivity");
  EXPECT_EQ (Screen->Continue (), RECOVERY_UI_CONTINUE_ABORTED);
  EXPECT_EQ (Screen->Continue (), 0);

  // Comparing the whole vector checks the order and number of calls as well as their text.
  EXPECT_EQ (Ui.Transcript (), (std::vector<std::string> {
    "SetTitle(Recovery Image Download)",
    "ShowStatus(Downloading https://example.test/a.zip)",
    "ShowStatus(3 files,    42 bytes, 7  |ab)",
    "ShowProgress(40, File 2 of 5)",
    "ReportStage(1, 4, TRUE, 192.168.1.10|255.255.255.0|192.168.1.1|192.168.1.2)",
    "ReportStage(1, 5, FALSE)",
    "ShowDialog(3, Press YES) -> 2",
    "ShowDialog(4, Failed to verify file.) -> 1",
    "ShowError(0, No LAN Connectivity)",
    "Continue -> -21",
    "Continue -> 0",
  }));

  // Moves back to the start of the file; a stream also needs this repositioning between writing
  // and reading.
  std::rewind (Terminal);
  std::string Screenful;
  // C is an int so that EOF stays distinct from every byte value.
  for (int C; (C = std::fgetc (Terminal)) != EOF; ) {
    Screenful.push_back (static_cast<char> (C));
  }

  // The screen still holds this stream as its renderer, so no screen call may follow the close.
  std::fclose (Terminal);
  EXPECT_NE (Screenful.find ("==== Recovery Image Download ===="), std::string::npos);
  // 40 percent of 30 cells is 12 marks, leaving 18 dashes.
  EXPECT_NE (Screenful.find ("[############------------------]  40%  File 2 of 5"), std::string::npos) << Screenful;
  EXPECT_NE (Screenful.find ("[Yes] [No] -> No"), std::string::npos);
  EXPECT_NE (Screenful.find ("ERROR: No LAN Connectivity"), std::string::npos);
}

TEST_F (RecoveryServicesTest, RegistryKeepsEveryListItIsHanded)
{
  services::VersionRegistryStandIn Registry (BS ());
  ASSERT_EQ (Registry.Install (), EFI_SUCCESS);
  VERSION_REGISTRY_PROTOCOL *Interface;
  ASSERT_EQ (BS ()->LocateProtocol (&gVersionRegistryProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Interface)), EFI_SUCCESS);

  // A list as a module builds it: packed 37-byte nodes.
  static const uint8_t Record[] = { 1, 2, 3, 4, 5 };
  LIST_ENTRY           Head;
  uint8_t              Node[37] = {};
  // The links occupy the first 16 bytes of the node. Head and node point at each other in both
  // directions, which makes a closed list of one entry.
  LIST_ENTRY          *Link     = reinterpret_cast<LIST_ENTRY *> (Node);
  Head.ForwardLink = Head.BackLink = Link;
  Link->ForwardLink = Link->BackLink = &Head;
  // Kind sits right after the links. The image handle at bytes 17 to 24 stays zero, the size
  // starts at 25 and the record pointer at 29, ending at byte 36.
  Node[16] = 2;
  uint32_t   Size   = sizeof (Record);
  const VOID *Where = Record;
  // These offsets are not aligned for their types, so the values are copied in bytewise.
  std::memcpy (Node + 25, &Size, 4);
  std::memcpy (Node + 29, &Where, 8);

  EXPECT_EQ (Interface->RegisterList (Interface, &Head), EFI_SUCCESS);
  ASSERT_EQ (Registry.Current ().size (), 1u);
  ASSERT_EQ (Registry.Current ()[0].Entries.size (), 1u);
  EXPECT_EQ (Registry.Current ()[0].Entries[0].Kind, 2);
  EXPECT_EQ (Registry.Current ()[0].Entries[0].Record, std::vector<uint8_t> (Record, Record + 5));
  // Withdrawal is matched by the address of the list head, so the same Head must be passed again.
  EXPECT_EQ (Interface->UnregisterList (Interface, &Head), EFI_SUCCESS);
  EXPECT_TRUE (Registry.Current ().empty ());
  // Current drops the withdrawn list, but the history keeps both calls.
  EXPECT_EQ (Registry.Calls ().size (), 2u);
}

}  // namespace

#include <HttpDownloadDouble.h>

namespace {

TEST_F (RecoveryServicesTest, ScriptedDownloadsAnswerInOrderAndWriteThroughTheWriter)
{
  services::HttpDownloadDouble Http (BS ());
  ASSERT_EQ (Http.Install (), EFI_SUCCESS);
  HTTP_DOWNLOAD_PROTOCOL *Service;
  ASSERT_EQ (BS ()->LocateProtocol (&gHttpDownloadProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Service)), EFI_SUCCESS);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> Written;
  // The lambda holds Written by reference, so the vector must outlive the downloads.
  Http.SetWriter ([&](const std::string &Target, const std::vector<uint8_t> &Body) {
    Written.emplace_back (Target, Body);
    return EFI_SUCCESS;
  });
  // The first request for this URL gets the timeout and the second gets the body, as a retry would
  // see it.
  Http.Script ("https://host/a.zip", { EFI_TIMEOUT, {}, {} });
  Http.Script ("https://host/a.zip", { EFI_SUCCESS, { 'P', 'K' }, {} });
  Http.Script ("https://host/info", { EFI_SUCCESS, { '{', '}' }, "{v1}c2ln" });

  EXPECT_EQ (Service->DownloadToFile ("https://host/a.zip", "3://a.zip", 1), EFI_TIMEOUT);
  EXPECT_EQ (Service->DownloadToFile ("https://host/a.zip", "3://a.zip", 1), EFI_SUCCESS);
  EXPECT_EQ (Service->DownloadToFile ("https://host/other", "3://b", 0), EFI_NOT_FOUND);
  // Only the second download reached the writer: the timeout and the unknown URL ended before it.
  ASSERT_EQ (Written.size (), 1u);
  EXPECT_EQ (Written[0].first, "3://a.zip");

  DOWNLOAD_RESULT Result = {};
  ASSERT_EQ (Service->DownloadToMemory ("https://host/info", &Result), EFI_SUCCESS);
  // The strings are built from the reported lengths, so the check covers those as well as the
  // bytes.
  EXPECT_EQ (std::string (Result.Body, Result.BodyLength), "{}");
  EXPECT_EQ (std::string (Result.Signature, Result.SignatureLength), "{v1}c2ln");

  IP_CONFIG_RECORD Config = {};
  Config.StationAddress.v4.Addr[0] = 10;
  // The null record is refused and not kept, but it still counts as a call.
  EXPECT_EQ (Service->SetIpConfig (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Service->SetIpConfig (&Config), EFI_SUCCESS);
  IP_CONFIG_RECORD Kept;
  ASSERT_TRUE (Http.LastIpConfig (&Kept));
  EXPECT_EQ (Kept.StationAddress.v4.Addr[0], 10);
  EXPECT_EQ (Service->RunDownload (), EFI_SUCCESS);
  // Three file downloads, one memory download, two SetIpConfig calls and one RunDownload make
  // seven.
  EXPECT_EQ (Http.Calls ().size (), 7u);
}

}  // namespace
