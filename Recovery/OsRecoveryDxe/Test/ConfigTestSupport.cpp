/** @file
  Fixtures of the configuration-side tests.
**/
#include "ConfigTestSupport.h"

#include <Library/FirmwareSupportLib.h>

#include <cstdlib>
#include <filesystem>

namespace RecoveryTest {

// Makes test inputs with outside tools and prepares the fixture that hands them to the
// configuration code. Settings text from SettingsContent is signed by xmlsec1 or a shell script,
// zipped with a matching sys_config.xml by MakeConfigPackage, and described to the parser as JSON
// through ConfigEntry and Record. The steps pass data through files in the shared PKI folder,
// named from one running counter so that documents do not overwrite each other. ConfigFixture
// installs the XML and archive services before it runs the driver's entry point, and owns the
// exclusion lists and records that parsing returns.
const char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";

namespace {

// Lives as long as the test process, because the folder it numbers files in is shared between
// tests. MakePackage draws on it twice: if the folder gets 5, the zip gets 6.
int gCounter = 0;

EFI_STATUS EFIAPI NcFinishWlan (IN UINT8)
{
  return EFI_SUCCESS;
}

// Only makes up a name; the caller creates the file or folder.
std::string NewPath (const std::string &Stem)
{
  return SharedPki::Dir () + "/" + Stem + "-" + std::to_string (++gCounter);
}

std::string ScriptDir ()
{
  // Without the variable the script is looked for below the current directory, so the tests must
  // then run from the top of the source tree.
  const char *Source = std::getenv ("FW_SOURCE_DIR");
  return std::string (Source != nullptr ? Source : ".") + "/Recovery/OsRecoveryDxe/Test";
}

// The script's signature (SHA-512 unless told) with the Object digested in
// ObjectMode.
std::string ScriptSign (const std::string &Content, const std::string &Mode, const std::string &ObjectMode,
                        const std::string &DigestHash = "sha512", const std::string &SignatureHash = "sha512")
{
  // The script takes its arguments by position: key, SignedInfo mode, input, output, Object mode,
  // digest hash, signature hash. What the command prints is dropped, so a failed signing shows
  // only in what is read back from Out.
  std::string Out = NewPath ("signed") + ".xml";
  std::string In  = NewPath ("content");
  Emulator::WriteFileText (In, Content);
  Emulator::RunCommand ("sh '" + ScriptDir () + "/sign_settings_sha512.sh' '" + SharedPki::Pki ().UrlKey () + "' " + Mode +
                        " '" + In + "' '" + Out + "' " + ObjectMode + " " + DigestHash + " " + SignatureHash);
  return Emulator::ReadFileText (Out);
}

}  // namespace

// Names and values go in unescaped, so a caller may pass markup, and must escape an ampersand
// itself. Every line break written here becomes part of the signed content.
std::string SettingsContent (const std::vector<Group> &Groups, bool Adjacent)
{
  std::string Out = "<settings>\n";
  for (auto &G : Groups) {
    Out += "<group name=\"" + G.Name + "\">\n";
    for (auto &S : G.Settings) {
      Out += "<setting name=\"" + S.Name + "\">" + S.Value + "</setting>\n";
    }
    // With Adjacent the last group also touches the closing settings tag, since the break is left
    // out after each group.
    Out += Adjacent ? "</group>" : "</group>\n";
  }
  return Out + "</settings>";
}

std::string SignSettingsWithHashes (const std::string &Content, const std::string &DigestHash,
                                    const std::string &SignatureHash)
{
  return ScriptSign (Content, "c14n", "c14n", DigestHash, SignatureHash);
}

std::string SignSettingsWithTheOtherModesDigest (const std::string &Content, Signer How)
{
  // Only the mode is taken from How; the Xmlsec values are signed by the script as well.
  // XmlsecInclusive, for example, gives c14n for SignedInfo and exc-c14n for the Object.
  bool Exclusive = (How == Signer::ScriptExclusive) || (How == Signer::XmlsecExclusive);
  return ScriptSign (Content, Exclusive ? "exc-c14n" : "c14n", Exclusive ? "c14n" : "exc-c14n");
}

std::string SignSettings (const std::string &Content, Signer How, const std::string &DigestUri,
                          const std::string &ObjectId)
{
  // The script signers return here, so DigestUri and ObjectId have no effect on them, and both
  // hashes stay SHA-512.
  if ((How == Signer::ScriptInclusive) || (How == Signer::ScriptExclusive)) {
    std::string Mode = (How == Signer::ScriptExclusive) ? "exc-c14n" : "c14n";
    return ScriptSign (Content, Mode, Mode);
  }
  std::string Out = NewPath ("signed") + ".xml";
  std::string C14n = (How == Signer::XmlsecExclusive) ? "http://www.w3.org/2001/10/xml-exc-c14n#"
                                                       : "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  std::string Digest = DigestUri.empty () ? "http://www.w3.org/2001/04/xmlenc#sha256" : DigestUri;
  // DigestValue and SignatureValue are left empty for xmlsec1 to fill in. Content stands directly
  // between the Object tags because added white space would be digested with it.
  std::string Template = std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature xmlns=\"") + kDsigNs +
                         "\">\n<SignedInfo>\n<CanonicalizationMethod Algorithm=\"" + C14n +
                         "\"/>\n<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n"
                         "<Reference URI=\"#" + ObjectId + "\">\n<DigestMethod Algorithm=\"" + Digest +
                         "\"/>\n<DigestValue></DigestValue>\n</Reference>\n</SignedInfo>\n"
                         "<SignatureValue></SignatureValue>\n<Object Id=\"" + ObjectId + "\">" + Content +
                         "</Object>\n</Signature>\n";
  std::string In = NewPath ("template") + ".xml";
  Emulator::WriteFileText (In, Template);
  // No DTD declares Id as an ID attribute, so xmlsec1 must be told; otherwise it could not resolve
  // the Reference to the Object.
  Emulator::RunCommand ("xmlsec1 --sign --privkey-pem '" + SharedPki::Pki ().UrlKey () + "' --id-attr:Id '" + kDsigNs +
                        ":Object' --output '" + Out + "' '" + In + "' 2>&1");
  return Emulator::ReadFileText (Out);
}

std::string ObjectDigest (const std::string &Content)
{
  std::string In = NewPath ("object") + ".xml";
  // An Object inside a Signature inherits the default namespace, and its inclusive canonical form
  // writes that out, so it is spelled out here. The Id is fixed: the digest fits only documents
  // signed with the default ObjectId.
  Emulator::WriteFileText (In, std::string ("<Object xmlns=\"") + kDsigNs + "\" Id=\"settings\">" + Content + "</Object>");
  std::string Out = Emulator::RunCommand ("xmllint --c14n '" + In + "' | openssl dgst -sha256 -binary | base64 -w0");
  // Trailing line breaks are cut so that the result can be used as a DigestValue: 32 digest bytes
  // give 44 characters.
  while (!Out.empty () && ((Out.back () == '\n') || (Out.back () == '\r'))) {
    Out.pop_back ();
  }
  return Out;
}

Package MakePackage (const std::vector<std::pair<std::string, std::string>> &Files, bool RawNames)
{
  std::string Dir = NewPath ("pkgdir");
  Package P;
  // A fresh name matters because zip adds to an archive that already exists.
  P.Name = "cfg-" + std::to_string (++gCounter) + ".zip";
  std::string Zip = SharedPki::Dir () + "/" + P.Name;
  if (RawNames) {
    // Names that zip would clean up ("../x", "/x") are written as given.
    std::string Script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (size_t I = 0; I < Files.size (); I++) {
      // The data files are named by index, so an entry name such as "../x" never becomes a path on
      // the host.
      std::string Data = Dir + "-" + std::to_string (I);
      Emulator::WriteFileText (Data, Files[I].second);
      // dump() quotes and escapes the text as a JSON string, which Python reads as a string
      // literal.
      Script += "z.writestr(" + nlohmann::json (Files[I].first).dump () + ", open(" + nlohmann::json (Data).dump () +
                ", 'rb').read())\n";
    }
    Script += "z.close()\n";
    Emulator::WriteFileText (Dir + ".py", Script);
    Emulator::RunCommand ("python3 '" + Dir + ".py' '" + Zip + "'");
  } else {
    std::string Names;
    for (auto &F : Files) {
      // Names must be relative here: joining an absolute path would discard Dir and write outside
      // the package folder.
      std::filesystem::path Path = std::filesystem::path (Dir) / F.first;
      std::filesystem::create_directories (Path.parent_path ());
      Emulator::WriteFileText (Path.string (), F.second);
      Names += " '" + F.first + "'";
    }
    // Changing into Dir makes the stored names relative. The quiet switch keeps zip's listing out
    // of the output, whose first 64 characters are then the digest printed by sha256sum.
    P.Sha256 = Emulator::RunCommand ("cd '" + Dir + "' && zip -q -X '" + Zip + "'" + Names + " && sha256sum '" + Zip + "'")
                 .substr (0, 64);
    return P;
  }
  P.Sha256 = Sha256SumOf (Zip);
  return P;
}

Package MakeConfigPackage (const std::string &SettingsDocument, const std::string &SettingsDigestOverride,
                           const std::vector<std::pair<std::string, std::string>> &ExtraFiles)
{
  std::string Scratch = NewPath ("settings");
  Emulator::WriteFileText (Scratch, SettingsDocument);
  // An override changes only what sys_config.xml claims; the settings file itself is packed
  // unchanged, which gives a package with a wrong digest.
  std::string Digest = SettingsDigestOverride.empty () ? Sha256SumOf (Scratch) : SettingsDigestOverride;
  std::string CertStore = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::string CertPath = NewPath ("cert");
  Emulator::WriteFileText (CertPath, CertStore);
  std::string SysConfig = "<?xml version=\"1.0\"?>\n<config>\n<supportapp>\n"
                          "<item><url>certstore/cacert.pem</url><signature>" + Sha256SumOf (CertPath) +
                          "</signature></item>\n"
                          "<item><url>sys_settings_fmo.xml</url><signature>" + Digest + "</signature></item>\n"
                          "</supportapp>\n</config>\n";
  std::vector<std::pair<std::string, std::string>> Files = { { "sys_config.xml", SysConfig },
                                                              { "sys_settings_fmo.xml", SettingsDocument },
                                                              { "certstore/cacert.pem", CertStore } };
  // Extra files are packed but get no item in sys_config.xml.
  Files.insert (Files.end (), ExtraFiles.begin (), ExtraFiles.end ());
  return MakePackage (Files);
}

std::vector<std::string> ExclusionValues (EXCLUSION_NODE *List)
{
  std::vector<std::string> Out;
  for ( ; List != nullptr; List = List->Next) {
    // The text is copied into a std::string, so the result outlives the list. A null list gives an
    // empty vector.
    Out.push_back (List->Value);
  }
  return Out;
}

void ConfigFixture::SetUp ()
{
  RecoveryFixture::SetUp ();
  // The real archive service replaces the placeholder of the shared fixture.
  UINTN      Count   = 0;
  EFI_HANDLE *Handles = nullptr;
  // This fails if no handle carries the protocol, so the base SetUp must have installed its
  // placeholder.
  ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gArchiveExtractProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  for (UINTN I = 0; I < Count; I++) {
    // Uninstalling matches the interface pointer too, so a handle with another instance keeps it.
    BS ()->UninstallProtocolInterface (Handles[I], &gArchiveExtractProtocolGuid, &ArchiveExtract);
  }
  BS ()->FreePool (Handles);

  Xml = std::make_unique<Emulator::XmlParserService> (BS ());
  ASSERT_EQ (Xml->Install (), EFI_SUCCESS);
  Archive = std::make_unique<Emulator::ArchiveExtractService> (BS ());
  ASSERT_EQ (Archive->Install (), EFI_SUCCESS);

  // The library constructor runs before the entry point, as it would when a UEFI image starts.
  ASSERT_EQ (ComponentVersionLibConstructor (gImageHandle, ST ()), EFI_SUCCESS);
  ASSERT_EQ (OsRecoveryEntryPoint (gImageHandle, ST ()), EFI_SUCCESS);
  // Module state left by an earlier test points into that test's pool.
  mRecoverySettings  = nullptr;
  mSettingsFilePath  = nullptr;
  mSettingsFileSha256 = nullptr;
  mCertStorePath     = nullptr;
  mCertStoreSha256   = nullptr;

  Context = {};
  Context.ScratchDisk.Size    = 64;
  Context.ScratchDisk.Kind    = RAM_DISK_KIND_RAM_DISK;
  Context.ScratchDisk.Label   = (CHAR8 *)"CALSIZERAM";
  Context.ScratchDisk.MediaId = kScratchMediaId;
  // Label and media id repeat the values in Context.ScratchDisk, so that the context describes
  // this very disk.
  Context.ScratchDisk.Handle  = Storage->AddFileSystem ({}, "CALSIZERAM", 64 << 20, kScratchMediaId);
  ASSERT_NE (Context.ScratchDisk.Handle, nullptr);
  NetworkConnect.FinishWlan = NcFinishWlan;
  Context.Ui             = Ui->Protocol ();
  Context.NetworkConnect = &NetworkConnect;
  Context.ArchiveExtract = Archive->Protocol ();
  AsciiStrCpyS (Context.SystemId, sizeof (Context.SystemId), "0A1B");
  AsciiStrCpyS (Context.BootPath, sizeof (Context.BootPath), DEFAULT_BOOT_PATH);

  StartService ("{\"status\":\"200\"}");
  Context.Json = Json->Protocol ();
}

void ConfigFixture::TearDown ()
{
  FreeExclusionList (&BaseOsExclusions);
  FreeExclusionList (&DriverExclusions);
  FreeExclusionList (&ConfigExclusions);
  FreeConfigurationState ();
  // The fixture owns the records, so a test must not free what Record returned.
  for (auto *R : Records) {
    FreePool (R);
  }
  Archive.reset ();
  Xml.reset ();
  RecoveryFixture::TearDown ();
}

EFI_STATUS ConfigFixture::ParseSettings (const std::string &Document)
{
  // The lists of an earlier call are freed first, so a test may parse repeatedly but must not keep
  // old list pointers.
  FreeExclusionList (&BaseOsExclusions);
  FreeExclusionList (&DriverExclusions);
  FreeExclusionList (&ConfigExclusions);
  return ParseSettingsFile (Document.c_str (), Document.size (), &BaseOsExclusions, &DriverExclusions, &ConfigExclusions);
}

RECOVERY_INFO_RECORD *ConfigFixture::Record (const nlohmann::json &Info)
{
  // array() is called by name so that the braces around Info make a one-element list.
  nlohmann::json Reply = { { "status", "200" }, { "netvaneInfo", nlohmann::json::array ({ Info }) } };
  std::string Body = Reply.dump ();
  RECOVERY_INFO_RECORD *R = nullptr;
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
  // caller may get null.
  EXPECT_EQ (ParseRecoveryInfoReply (&Context, Body.c_str (), &R), EFI_SUCCESS);
  if (R != nullptr) {
    Records.push_back (R);
  }
  return R;
}

nlohmann::json ConfigFixture::ConfigEntry (const Package &P) const
{
  // The size is a fixed string, not the length of the zip; the URL and digest do belong to the
  // package.
  return { { "url", ServiceUrl ("/files/" + P.Name) }, { "size", "4096" }, { "sha256", P.Sha256 } };
}

}  // namespace RecoveryTest
