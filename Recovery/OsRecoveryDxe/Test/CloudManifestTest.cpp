/** @file
  Cloud-manifest source on signed fixture manifests (xmlsec1): the files,
  CA bundle and launcher of a manifest become the plan; bad signatures,
  target paths that leave the disk, unsigned content and incompatible
  schemas are refused; a mode-1 run puts the files where the manifest says.
**/
#include "ConfigTestSupport.h"

#include <cstring>

#include "../CloudManifest.h"

namespace RecoveryTest {
namespace {

// Composes manifests as text, signs them and checks the plan, boot path, status lines and dialogs
// that come out of BuildCloudRecoveryPlan. FileNode makes one file element without escaping its
// arguments, Content joins three of them with a schema and a launcher, and BuildPlan hands the
// signed text over as if it had just been downloaded. SetUp writes the files first and takes their
// digests afterwards, because the digests become part of the signed text. One test instead runs
// DownloadRecoveryImage from the override URL to the files on the disk, and the table test calls
// the path, URL and version helpers directly.
std::string FileNode (const std::string &Element, const std::string &Url, const std::string &Target,
                      const std::string &Sha)
{
  return "<" + Element + "><url>" + Url + "</url><target_path>" + Target + "</target_path><signature>" + Sha +
         "</signature></" + Element + ">";
}

// Ignores its argument and reports success, so a run does not depend on a wireless connection.
EFI_STATUS EFIAPI FinishWlan (UINT8)
{
  return EFI_SUCCESS;
}

class CloudManifestTest : public ConfigFixture {
protected:
  void SetUp () override
  {
    ConfigFixture::SetUp ();
    // With this mode ChooseRecoveryInfoUrl falls back to the cloud manifest URL, not to the
    // service URL, when no override is accepted.
    Context.SourceMode    = RECOVERY_SOURCE_MANIFEST;
    Context.StorageRecord = &StorageRecord;
    Context.Http          = Http->Protocol ();
    // Only the folder of this URL matters to the tests that call BuildPlan: relative file URLs are
    // resolved against it, while the manifest text is passed in directly.
    ManifestUrl           = ServiceUrl ("/files/manifest_cloudfmo_a1b.xml");
    NetworkConnect.FinishWlan = FinishWlan;
    // This must be a pool copy, since ChooseRecoveryInfoUrl frees the old RequestUrl with FreePool
    // when it stores a new one. The extra byte copies the terminator.
    Context.RequestUrl    = (CHAR8 *)AllocateCopyPool (ManifestUrl.size () + 1, ManifestUrl.c_str ());
    Ca                    = MakePackage ({ { "unused.txt", "x" } });   // makes sure the folder exists
    Emulator::WriteFileText (SharedPki::Dir () + "/cacert.pem", "-----BEGIN CERTIFICATE-----\nfixture\n");
    Emulator::WriteFileText (SharedPki::Dir () + "/tool.efi", "tool image");
    // The digests must be taken after the files are written, and the files must not change later,
    // or the signed manifest would no longer match them.
    CaSha   = Sha256SumOf (SharedPki::Dir () + "/cacert.pem");
    ToolSha = Sha256SumOf (SharedPki::Dir () + "/tool.efi");
    Pkg     = MakePackage ({ { "drivers/readme.txt", "driver notes" } });
  }

  void TearDown () override
  {
    // Frees whichever URL is current, either the copy from SetUp or the one a full run put in its
    // place. The pointer is cleared before the base tear-down runs.
    FreePool (Context.RequestUrl);
    Context.RequestUrl = nullptr;
    ConfigFixture::TearDown ();
  }

  // The usual manifest content: schema 1.0.0, a CA bundle, a zip by a
  // relative URL, a tool by an absolute http URL, the launcher.
  std::string Content (const std::string &ToolTarget = "tools/tool.efi", const std::string &MinVersion = "1.0.0") const
  {
    return "<schema minversion=\"" + MinVersion + "\" currentversion=\"1.0.0\"/>" +
           "<supportapp>" + FileNode ("certstore", "/cacert.pem", "ca/cacert.pem", CaSha) +
           FileNode ("filenode", "/" + Pkg.Name, "pkg/" + Pkg.Name, Pkg.Sha256) +
           FileNode ("filenode", std::string ("http://") + RECOVERY_TEST_SERVICE_HOST + "/files/tool.efi", ToolTarget, ToolSha) +
           "</supportapp><launcher>/EFI/x/start.efi</launcher>";
  }

  EFI_STATUS BuildPlan (const std::string &Manifest, PLAN_NODE **Plan)
  {
    // The other fields are zero, so the reply carries no separate signature text; the signature of
    // a manifest is inside its XML.
    DOWNLOAD_RESULT  Reply {};
    // The body is borrowed from the string and not a pool copy, so it is valid only during this
    // call and must not be freed.
    Reply.Body       = (CHAR8 *)Manifest.c_str ();
    Reply.BodyLength = Manifest.size ();
    return BuildCloudRecoveryPlan (&Context, &Reply, Plan);
  }

  std::string ManifestUrl;
  Package     Ca;
  Package     Pkg;
  std::string CaSha;
  std::string ToolSha;
};

TEST_F (CloudManifestTest, SignedManifestBecomesThePlan)
{
  PLAN_NODE  *Plan = nullptr;
  ASSERT_EQ (BuildPlan (SignSettings (Content (), Signer::XmlsecInclusive, "", "manifest"), &Plan), EFI_SUCCESS);
  std::vector<std::string>  Urls;
  std::vector<std::string>  Targets;
  std::vector<UINT32>       Types;
  for (PLAN_NODE *N = Plan; N != nullptr; N = N->Next) {
    Urls.push_back (N->Item->Url);
    Targets.push_back (N->Item->TargetPath);
    Types.push_back (N->Item->FileType);
  }
  // Relative URLs hang below the manifest's folder; with a certificate
  // store, plain http becomes https.
  std::string  Base = ServiceUrl ("/files");
  EXPECT_EQ (Urls, (std::vector<std::string>{ Base + "/cacert.pem", Base + "/" + Pkg.Name, ServiceUrl ("/files/tool.efi") }));
  EXPECT_EQ (Targets, (std::vector<std::string>{ "ca/cacert.pem", "pkg/" + Pkg.Name, "tools/tool.efi" }));
  // Index 0 is the CA bundle, so the zip and the tool are at 1 and 2, in the order of the
  // manifest.
  EXPECT_EQ (Types[1], (UINT32)FILE_TYPE_ZIP);
  EXPECT_EQ (Types[2], (UINT32)FILE_TYPE_EFI);
  // The launcher element replaces the boot path, and its slashes become backslashes.
  EXPECT_STREQ (Context.BootPath, "\\EFI\\x\\start.efi");
  EXPECT_TRUE (HasStatus ("Signature verified"));
  EXPECT_TRUE (HasStatus ("Cloud FMO Schema compatible. Continuing file download."));
  FreeDownloadPlan (&Plan);
}

TEST_F (CloudManifestTest, RefusedManifests)
{
  std::string  Good = SignSettings (Content (), Signer::XmlsecInclusive, "", "manifest");
  std::string  Tampered = Good;
  size_t       At = Tampered.find ("tools/tool.efi");
  ASSERT_NE (At, std::string::npos);
  // Swaps "tools" for "toolz", which has the same length and still gives well-formed XML and a
  // valid target path. Only the signature check can refuse it.
  Tampered.replace (At, 5, "toolz");

  // The other rows are properly signed. Every row expects the same status, so the dialog text is
  // what shows which check refused the manifest.
  struct {
    const char  *What;
    std::string Manifest;
    EFI_STATUS  Expected;
    const char  *Dialog;
  } Cases[] = {
    { "changed after signing", Tampered, EFI_INVALID_PARAMETER, "Failed to verify URL." },
    { "target .\\x", SignSettings (Content (".\\x"), Signer::XmlsecInclusive, "", "manifest"), EFI_INVALID_PARAMETER, "Invalid file content" },
    { "target x/", SignSettings (Content ("x/"), Signer::XmlsecInclusive, "", "manifest"), EFI_INVALID_PARAMETER, "Invalid file content" },
    { "target climbing out", SignSettings (Content ("tools/../../x.efi"), Signer::XmlsecInclusive, "", "manifest"), EFI_INVALID_PARAMETER, "Invalid file content" },
    { "target on another volume", SignSettings (Content ("3:\\x.efi"), Signer::XmlsecInclusive, "", "manifest"), EFI_INVALID_PARAMETER, "Invalid file content" },
    { "schema 2.0.0 without a compatible manifest", SignSettings (Content ("tools/tool.efi", "2.0.0"), Signer::XmlsecInclusive, "", "manifest"), EFI_INVALID_PARAMETER, "Compatible cloud FMO not found" },
  };
  for (auto &C : Cases) {
    Ui->ClearTranscript ();
    PLAN_NODE  *Plan = nullptr;
    EXPECT_EQ (BuildPlan (C.Manifest, &Plan), C.Expected) << C.What;
    // In the rows with a bad target two valid files come before it, so this also shows that no
    // partial plan is handed out.
    EXPECT_EQ (Plan, nullptr) << C.What;
    EXPECT_TRUE (HasDialog (C.Dialog)) << C.What;
  }
}

TEST_F (CloudManifestTest, OnlySignedContentCounts)
{
  // Files placed beside the signed Object are not part of the manifest.
  std::string  Signed = SignSettings ("<schema minversion=\"1.0.0\" currentversion=\"1.0.0\"/>", Signer::XmlsecInclusive, "",
                                      "manifest");
  size_t       At     = Signed.find ("<SignedInfo>");
  ASSERT_NE (At, std::string::npos);
  std::string  Outside = Signed;
  // The insertion point is inside the signature element but outside the signed Object. The
  // signature itself is left as it was, so the added file must be ignored or the manifest refused.
  Outside.insert (At, "<supportapp>" + FileNode ("filenode", "/evil.efi", "EFI/Boot/bootx64.efi", ToolSha) + "</supportapp>");
  PLAN_NODE  *Plan = nullptr;
  EXPECT_NE (BuildPlan (Outside, &Plan), EFI_SUCCESS);
  EXPECT_EQ (Plan, nullptr);
}

TEST_F (CloudManifestTest, CompatibleManifestNamedBySchema)
{
  std::string  Inner = SignSettings (Content (), Signer::XmlsecInclusive, "", "manifest");
  Emulator::WriteFileText (SharedPki::Dir () + "/compatible.xml", Inner);
  // The outer manifest needs schema 2.0.0 and so cannot be used itself. Its first entry is for
  // 3.0.0 and names a file that is not written, so simply taking the first entry would fail.
  std::string  Outer = SignSettings ("<schema minversion=\"2.0.0\" currentversion=\"2.0.0\"/>"
                                     "<ifschema clientversion=\"3.0.0\">/nowhere.xml</ifschema>"
                                     "<ifschema clientversion=\"1.0.0\">" + ServiceUrl ("/files/compatible.xml") + "</ifschema>",
                                     Signer::XmlsecInclusive, "", "manifest");
  PLAN_NODE  *Plan = nullptr;
  ASSERT_EQ (BuildPlan (Outer, &Plan), EFI_SUCCESS);
  EXPECT_TRUE (HasStatus ("Downloading compatible cloud FMO version"));
  size_t  Items = 0;
  for (PLAN_NODE *N = Plan; N != nullptr; N = N->Next) {
    Items++;
  }
  // The three items are the CA bundle, the zip and the tool of the inner manifest, as the outer
  // one lists no files.
  EXPECT_EQ (Items, 3u);
  FreeDownloadPlan (&Plan);
}

TEST_F (CloudManifestTest, ModeOneRunPutsFilesWhereTheManifestSays)
{
  std::string  Manifest = SignSettings (Content (), Signer::XmlsecInclusive, "", "manifest");
  Emulator::WriteFileText (SharedPki::Dir () + "/cloud-manifest.xml", Manifest);
  // The override URL names the manifest (the cloud host is not reachable here).
  std::string  Url  = ServiceUrl ("/files/cloud-manifest.xml");
  // The signature covers only the URL after the bar, which is the form VerifySignedUrl splits and
  // checks.
  std::string  Text = SharedPki::Pki ().SignBase64 (SharedPki::Pki ().UrlKey (), Url) + "|" + Url;
  PutVariable (u"cfmobaseurl", gOverrideUrlVariableGuid, Text);

  ASSERT_EQ (DownloadRecoveryImage (&Context), EFI_SUCCESS);
  ASSERT_NE (Context.ImageDisk.MediaId, 0);
  std::string  Data;
  EXPECT_TRUE (ReadDiskFile (Context.ImageDisk.MediaId, "tools/tool.efi", &Data));
  EXPECT_EQ (Data, "tool image");
  // The CA bundle is looked up at this fixed place, although its target in the manifest is
  // "ca/cacert.pem".
  EXPECT_TRUE (ReadDiskFile (Context.ImageDisk.MediaId, "Efi/StdLib/etc/cacert.pem", &Data));
  // A reverse search limited to position 0 returns 0 only when the text starts with the marker.
  EXPECT_EQ (Data.rfind ("-----BEGIN CERTIFICATE-----", 0), 0u);
  // The zip is the second item: unpacked into "drivers\2" and deleted.
  EXPECT_TRUE (ReadDiskFile (Context.ImageDisk.MediaId, "drivers/2/drivers/readme.txt", &Data));
  EXPECT_FALSE (ReadDiskFile (Context.ImageDisk.MediaId, "pkg/" + Pkg.Name, &Data));
  EXPECT_EQ (Context.DownloadDisk.MediaId, 0);   // no download disk in this mode
}

TEST (CloudManifestUrls, Tables)
{
  // Target paths.
  struct {
    const char *Path;
    BOOLEAN    Valid;
  } Targets[] = {
    { "tools/tool.efi", TRUE }, { "a\\b.zip", TRUE }, { "ab", TRUE }, { "/EFI/x.efi", TRUE }, { "x", FALSE },
    { ".\\x", FALSE }, { "x/", FALSE }, { "x\\", FALSE }, { "../x", FALSE }, { "a/../b", FALSE }, { "a/./b", FALSE },
    { "a/..", FALSE }, { "C:x", FALSE }, { "3:\\x.efi", FALSE }, { "a/..b/c", TRUE },
  };
  // The table sets the limits: one character is too short and two are enough, and a path may start
  // with a separator but not end with one. Only whole "." and ".." components are refused, so
  // "a/..b/c" passes, and a colon is refused after a letter as well as after a digit.
  for (auto &T : Targets) {
    EXPECT_EQ (IsValidTargetPath (T.Path), T.Valid) << T.Path;
  }

  // URL resolution.
  CHAR8  Out[MANIFEST_TEXT_SIZE];
  // The flag is a global that an earlier manifest with a CA bundle may have left set, and it
  // decides whether http becomes https.
  mCertStoreSeen = FALSE;
  ASSERT_EQ (ResolveManifestUrl ("https://h/r/latest/manifest_cloudfmo_a1b.xml", "/files/a.zip", Out), EFI_SUCCESS);
  EXPECT_STREQ (Out, "https://h/r/latest/files/a.zip");
  ASSERT_EQ (ResolveManifestUrl ("https://h/r/m.xml", "http://other/b.zip", Out), EFI_SUCCESS);
  EXPECT_STREQ (Out, "http://other/b.zip");
  mCertStoreSeen = TRUE;
  ASSERT_EQ (ResolveManifestUrl ("https://h/r/m.xml", "http://other/b.zip", Out), EFI_SUCCESS);
  EXPECT_STREQ (Out, "https://other/b.zip");
  mCertStoreSeen = FALSE;
  EXPECT_NE (ResolveManifestUrl ("https://h/r/m.xml", std::string (300, 'x').c_str (), Out), EFI_SUCCESS);

  CHAR8  Host[MANIFEST_TEXT_SIZE];
  CHAR8  Dir[MANIFEST_TEXT_SIZE];
  ASSERT_EQ (SplitUrlPath ("https://h/a/b/c.zip", Host, Dir, Out), EFI_SUCCESS);
  EXPECT_STREQ (Host, "https://h");
  EXPECT_STREQ (Dir, "/a/b/");
  EXPECT_STREQ (Out, "c.zip");

  // A leading slash counts as remote because it is resolved against the manifest URL, and the
  // scheme is matched in either case.
  EXPECT_TRUE (IsRemoteUrl ("/x"));
  EXPECT_TRUE (IsRemoteUrl ("HTTPS://h/x"));
  EXPECT_FALSE (IsRemoteUrl ("x/y"));
  EXPECT_FALSE (IsRemoteUrl (""));

  SCHEMA_VERSION  V;
  EXPECT_TRUE (ParseSchemaVersion ("1.0.0", &V));
  EXPECT_EQ (V.Major, 1);
  // The asterisk is accepted and gives 0.0.0, while a number with only two parts is refused.
  EXPECT_TRUE (ParseSchemaVersion ("*", &V));
  EXPECT_EQ (V.Major + V.Minor + V.Patch, 0);
  EXPECT_FALSE (ParseSchemaVersion ("1.0", &V));
}

TEST_F (CloudManifestTest, ManifestUrlFromTheSystemId)
{
  CHAR8  *Url = nullptr;
  ASSERT_EQ (BuildCloudManifestUrl (&Url), EFI_SUCCESS);
  std::string  Text (Url);
  FreePool (Url);
  // Only the end of the URL and its scheme are compared, so the test does not depend on the name
  // of the host.
  EXPECT_EQ (Text.substr (Text.size () - std::strlen ("/non_qx/cfmo/releases/latest/manifest_cloudfmo_a1b.xml")),
             "/non_qx/cfmo/releases/latest/manifest_cloudfmo_a1b.xml");
  EXPECT_EQ (Text.rfind ("https://", 0), 0u);
}

}  // namespace
}  // namespace RecoveryTest
