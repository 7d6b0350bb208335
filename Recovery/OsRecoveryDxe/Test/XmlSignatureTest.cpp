/** @file
  The settings file's XML signature: documents signed by xmlsec1 (SHA-256,
  inclusive and exclusive canonicalisation) and by a script over xmllint and
  openssl (SHA-512) verify; altered, oversized, unsupported and wrapped
  documents are refused and no setting of theirs is used.
**/
#include "ConfigTestSupport.h"

namespace RecoveryTest {
namespace {

const std::vector<Group> kGroups = {
  { "any", { { "netvane.minversion", "1.12.0" }, { "netvane.maxversion", "1.99.0" } } },
};

std::string Replace (std::string Text, const std::string &From, const std::string &To)
{
  size_t At = Text.find (From);
  EXPECT_NE (At, std::string::npos) << From;
  if (At != std::string::npos) {
    Text.replace (At, From.size (), To);
  }
  return Text;
}

std::string Between (const std::string &Text, const std::string &Start, const std::string &End)
{
  size_t A = Text.find (Start);
  size_t B = Text.find (End, A);
  return Text.substr (A, B + End.size () - A);
}

bool XmlsecVerifies (const std::string &Document)
{
  static int N = 0;
  std::string Path = SharedPki::Dir () + "/verify-" + std::to_string (++N) + ".xml";
  Emulator::WriteFileText (Path, Document);
  std::string Key = SharedPki::Dir () + "/url-key.pub";
  Emulator::WriteFileText (Key, SharedPki::Pki ().UrlPublicPem ());
  return std::system (("xmlsec1 --verify --pubkey-pem '" + Key + "' --id-attr:Id '" + std::string (kDsigNs) +
                       ":Object' '" + Path + "' >/dev/null 2>&1").c_str ()) == 0;
}

class XmlSignatureTest : public ConfigFixture {};

TEST_F (XmlSignatureTest, SignedSettingsVerifyWithEitherCanonicalisationAndDigest)
{
  const struct {
    const char *Name;
    Signer     How;
  } Cases[] = {
    { "xmlsec1, inclusive C14N, SHA-256", Signer::XmlsecInclusive },
    { "xmlsec1, exclusive C14N, SHA-256", Signer::XmlsecExclusive },
    { "script, inclusive C14N, SHA-512", Signer::ScriptInclusive },
    { "script, exclusive C14N, SHA-512", Signer::ScriptExclusive },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    std::string Document = SignSettings (SettingsContent (kGroups), C.How);
    ASSERT_TRUE (XmlsecVerifies (Document));
    ASSERT_EQ (ParseSettings (Document), EFI_SUCCESS);
    ASSERT_NE (mRecoverySettings, nullptr);
    EXPECT_STREQ (mRecoverySettings->MinVersion, "1.12.0");
    EXPECT_STREQ (mRecoverySettings->MaxVersion, "1.99.0");
    EXPECT_EQ (CheckFirmwareVersionWindow (), EFI_SUCCESS);
    EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
  }
  // The SignatureValue is checked with the SignatureMethod's hash and the
  // Object's digest with the DigestMethod's, each on its own.
  const struct {
    const char *Name;
    const char *Digest;
    const char *Signature;
  } Mixed[] = {
    { "rsa-sha512 over a sha256 reference", "sha256", "sha512" },
    { "rsa-sha256 over a sha512 reference", "sha512", "sha256" },
  };
  for (auto &M : Mixed) {
    SCOPED_TRACE (M.Name);
    std::string Document = SignSettingsWithHashes (SettingsContent (kGroups), M.Digest, M.Signature);
    ASSERT_NE (Document.find (std::string ("#rsa-") + M.Signature + "\""), std::string::npos);
    ASSERT_NE (Document.find (std::string ("#") + M.Digest + "\""), std::string::npos);
    ASSERT_TRUE (XmlsecVerifies (Document));
    EXPECT_EQ (ParseSettings (Document), EFI_SUCCESS);
    ASSERT_NE (mRecoverySettings, nullptr);
    EXPECT_STREQ (mRecoverySettings->MaxVersion, "1.99.0");
  }

  // An 88-character SHA-512 digest is compared as one line.
  std::string Document = SignSettings (SettingsContent (kGroups), Signer::ScriptInclusive);
  std::string Digest   = Between (Document, "<DigestValue>", "</DigestValue>");
  EXPECT_EQ (Digest.size (), 13 + 88 + 14);
}

// A namespace declared inside the signed Object and used by nothing there
// stays in the Object's inclusive canonical form and is left out of its
// exclusive one: the two modes digest other bytes, so a digest over one
// mode's bytes does not verify under the other.  Without such a
// declaration (the other tests' documents) both modes give the same bytes.
TEST_F (XmlSignatureTest, ExclusiveCanonicalisationLeavesOutANamespaceTheObjectDoesNotUse)
{
  const std::string Plain = SettingsContent (kGroups);
  const std::string Declared = Replace (Plain, "<settings>", "<settings xmlns:fmo=\"urn:example:fmo\">");
  XML_PARSER_PROTOCOL *Parser = Xml->Protocol ();
  auto Canonical = [&] (const std::string &Document, INT32 Mode) {
    XML_DOCUMENT Parsed = Parser->ReadMemory (Document.c_str (), (INT32)Document.size (), "manifest.xml", nullptr, 0);
    CHAR8        *Text  = nullptr;
    INT32        Length = (Parsed != nullptr) ? Parser->CanonicalizeDocument (Parsed, nullptr, Mode, nullptr, 0, &Text) : -1;
    std::string  Out    = ((Length > 0) && (Text != nullptr)) ? std::string (Text, (size_t)Length) : std::string ();
    Parser->FreeString (Text);
    Parser->FreeDocument (Parsed);
    return Out.substr (std::min (Out.find ("<Object"), Out.size ()));
  };

  for (bool Differ : { true, false }) {
    SCOPED_TRACE (Differ ? "a namespace the Object does not use" : "no such namespace");
    const std::string &Content = Differ ? Declared : Plain;
    const std::string Inclusive = SignSettings (Content, Signer::ScriptInclusive);
    const std::string Exclusive = SignSettings (Content, Signer::ScriptExclusive);
    ASSERT_NE (Canonical (Inclusive, XML_CANONICAL_INCLUSIVE), "");
    EXPECT_EQ (Canonical (Inclusive, XML_CANONICAL_INCLUSIVE).find ("<settings xmlns:fmo=\"urn:example:fmo\">") != std::string::npos, Differ);
    EXPECT_EQ (Canonical (Inclusive, XML_CANONICAL_EXCLUSIVE).find ("xmlns:fmo"), std::string::npos);
    EXPECT_EQ (Canonical (Inclusive, XML_CANONICAL_INCLUSIVE) != Canonical (Inclusive, XML_CANONICAL_EXCLUSIVE), Differ);
    EXPECT_EQ (Between (Inclusive, "<DigestValue>", "</DigestValue>") != Between (Exclusive, "<DigestValue>", "</DigestValue>"),
               Differ);

    // Each mode verifies its own digest; the other mode's digest under a
    // SignedInfo that names this mode (genuinely signed) only when the
    // bytes are the same.
    const struct {
      const char  *Name;
      std::string Document;
      EFI_STATUS  Status;
    } Cases[] = {
      { "inclusive", Inclusive, EFI_SUCCESS },
      { "exclusive", Exclusive, EFI_SUCCESS },
      { "inclusive named, exclusive digested", SignSettingsWithTheOtherModesDigest (Content, Signer::ScriptInclusive),
        Differ ? EFI_INVALID_PARAMETER : EFI_SUCCESS },
      { "exclusive named, inclusive digested", SignSettingsWithTheOtherModesDigest (Content, Signer::ScriptExclusive),
        Differ ? EFI_INVALID_PARAMETER : EFI_SUCCESS },
    };
    for (auto &C : Cases) {
      SCOPED_TRACE (C.Name);
      FreeRecoverySettings ();
      EXPECT_EQ (ParseSettings (C.Document), C.Status);
      EXPECT_EQ (mRecoverySettings != nullptr, C.Status == EFI_SUCCESS);
      if (mRecoverySettings != nullptr) {
        EXPECT_STREQ (mRecoverySettings->MinVersion, "1.12.0");
      }
      EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
    }
  }
}

TEST_F (XmlSignatureTest, TheCharacterBeforeTheLastClosingTagIsNotDigested)
{
  // The signed Object ends one character before the enclosing element's
  // closing tag.  That character is outside the Object: a document whose
  // line break there is another character still verifies, with either
  // digest.
  for (Signer How : { Signer::XmlsecInclusive, Signer::ScriptInclusive }) {
    std::string  Document = SignSettings (SettingsContent (kGroups), How);
    size_t       Last     = Document.rfind ('<');
    ASSERT_NE (Last, std::string::npos);
    ASSERT_GT (Last, 0u);
    ASSERT_EQ (Document[Last - 1], '\n') << Document.substr (Last - 20);
    Document[Last - 1] = 'x';
    ASSERT_TRUE (XmlsecVerifies (Document));
    ASSERT_EQ (ParseSettings (Document), EFI_SUCCESS);
    ASSERT_NE (mRecoverySettings, nullptr);
    EXPECT_STREQ (mRecoverySettings->MinVersion, "1.12.0");
  }
}

TEST_F (XmlSignatureTest, AlteredUnsupportedAndWrappedDocumentsAreRefused)
{
  const std::string Genuine = SignSettings (SettingsContent (kGroups), Signer::XmlsecInclusive);
  const std::string GenuineSignedInfo = Between (Genuine, "<SignedInfo>", "</SignedInfo>");
  const std::string GenuineSignature  = Between (Genuine, "<SignatureValue>", "</SignatureValue>");

  // The attacker's settings and a matching digest of their Object.
  const std::string Evil = SettingsContent ({ { "any", { { "netvane.minversion", "1.0.0" },
                                                         { "netvane.maxversion", "1.99.0" },
                                                         { "fmo.launcher", "[fmo]/evil.efi" } } } });
  const std::string EvilDigest = ObjectDigest (Evil);
  const std::string GenuineDigest = Between (GenuineSignedInfo, "<DigestValue>", "</DigestValue>");
  const std::string EvilSignedInfo = Replace (GenuineSignedInfo, GenuineDigest, "<DigestValue>" + EvilDigest + "</DigestValue>");
  const std::string Head = std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature xmlns=\"") + kDsigNs + "\">\n";
  const std::string Tail = "\n" + GenuineSignature + "\n<Object Id=\"settings\">" + Evil + "</Object>\n</Signature>\n";

  const std::string LongId (700, 'x');
  // XmlsecValid: a general-purpose verifier accepts the document (its
  // signature is genuine, or the wrapping fools it); this module does not.
  const struct {
    const char  *Name;
    std::string Document;
    bool        XmlsecValid;
  } Cases[] = {
    { "a changed setting", Replace (Genuine, "1.12.0", "1.10.0"), false },
    { "a changed DigestValue over a changed Object",
      Replace (Replace (Genuine, GenuineDigest, "<DigestValue>" + EvilDigest + "</DigestValue>"),
               Between (Genuine, "<settings>", "</settings>"), Evil), false },
    { "a SignedInfo of more than 1024 characters",
      SignSettings (SettingsContent (kGroups), Signer::XmlsecInclusive, "", LongId), true },
    { "a SHA-384 digest method",
      SignSettings (SettingsContent (kGroups), Signer::XmlsecInclusive, "http://www.w3.org/2001/04/xmldsig-more#sha384"), true },
    { "the genuine SignedInfo in a comment beside the attacker's",
      Head + "<!--" + GenuineSignedInfo + "-->\n" + Replace (EvilSignedInfo, "<SignedInfo>", "<SignedInfo >") + Tail, false },
    { "the genuine SignedInfo in a CDATA section beside the attacker's",
      Head + "<![CDATA[" + GenuineSignedInfo + "]]>\n" + Replace (EvilSignedInfo, "<SignedInfo>", "<SignedInfo >") + Tail, false },
    { "a second Object holding other settings",
      Replace (Genuine, "<Object Id=\"settings\">", "<Object Id=\"x\">" + Evil + "</Object>\n<Object Id=\"settings\">"), true },
    { "an element between the signature's parts",
      Replace (Genuine, "<SignedInfo>", "<Extra>" + Evil + "</Extra>\n<SignedInfo>"), false },
    { "a second Signature inside the Object",
      Replace (Genuine, "<settings>", Head.substr (Head.find ("<Signature")) + "</Signature><settings>"), false },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    FreeRecoverySettings ();
    EXPECT_EQ (XmlsecVerifies (C.Document), C.XmlsecValid);
    EXPECT_EQ (ParseSettings (C.Document), EFI_INVALID_PARAMETER);
    EXPECT_EQ (mRecoverySettings, nullptr);
    EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
  }
}

TEST_F (XmlSignatureTest, SecondSignatureElementInSignedContentIsRefused)
{
  // A second Signature, SignedInfo, Reference, DigestValue or Object inside
  // the signed content: the signature and the digest are genuine and every
  // other check passes, and still the document is refused.  Another element
  // there is just content.
  const struct {
    const char *Element;
    EFI_STATUS Status;
  } Cases[] = {
    { "Signature", EFI_INVALID_PARAMETER },
    { "SignedInfo", EFI_INVALID_PARAMETER },
    { "Reference", EFI_INVALID_PARAMETER },
    { "DigestValue", EFI_INVALID_PARAMETER },
    { "Object", EFI_INVALID_PARAMETER },
    { "Note", EFI_SUCCESS },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Element);
    FreeRecoverySettings ();
    std::string Content  = Replace (SettingsContent (kGroups), "<settings>",
                                    "<settings><" + std::string (C.Element) + ">x</" + C.Element + ">");
    std::string Document = SignSettings (Content, Signer::XmlsecInclusive);
    EXPECT_TRUE (XmlsecVerifies (Document));
    EXPECT_EQ (ParseSettings (Document), C.Status);
    EXPECT_EQ (mRecoverySettings != nullptr, C.Status == EFI_SUCCESS);
    EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
  }
}

TEST_F (XmlSignatureTest, SettingsAreReadFromTheSignedObjectOnly)
{
  // Base64 decoding of SignatureValue stops at its padding, so settings
  // slipped in behind it leave the signature intact; they come before the
  // Object in document order and must not be taken.
  const std::string Genuine = SignSettings (SettingsContent (kGroups), Signer::XmlsecExclusive);
  const std::string Evil = SettingsContent ({ { "any", { { "netvane.minversion", "1.0.0" }, { "fmo.launcher", "[fmo]/evil.efi" } } } });
  const std::string Document = Replace (Genuine, "</SignatureValue>", Evil + "</SignatureValue>");
  ASSERT_EQ (ParseSettings (Document), EFI_SUCCESS);
  ASSERT_NE (mRecoverySettings, nullptr);
  EXPECT_STREQ (mRecoverySettings->MinVersion, "1.12.0");
  EXPECT_EQ (mRecoverySettings->LauncherPath, nullptr);
}

// Byte-level damage anywhere in a signed document: nothing crashes, and a
// document that is still accepted (white space inside the Base64 of
// SignatureValue, say) yields exactly the signed settings.
TEST_F (XmlSignatureTest, DamagedDocumentsNeverYieldOtherSettings)
{
  const std::string Genuine = SignSettings (SettingsContent (kGroups), Signer::XmlsecInclusive);
  const char Bytes[] = "<>/=\"' \n!-[]&;#xA0zZ1.";
  unsigned X = 2024;
  auto Next = [&X] (unsigned Range) {
    X = X * 1103515245u + 12345u;
    return (X >> 8) % Range;
  };
  unsigned Accepted = 0;
  for (int I = 0; I < 400; I++) {
    std::string Damaged = Genuine;
    size_t At = Next ((unsigned)Damaged.size ());
    switch (Next (3)) {
      case 0:  Damaged[At] = Bytes[Next (sizeof (Bytes) - 1)]; break;
      case 1:  Damaged.insert (At, 1, Bytes[Next (sizeof (Bytes) - 1)]); break;
      default: Damaged.erase (At, 1 + Next (8)); break;
    }
    EFI_STATUS Status = ParseSettings (Damaged);
    if (Status == EFI_SUCCESS) {
      Accepted++;
      ASSERT_NE (mRecoverySettings, nullptr) << Damaged;
      EXPECT_STREQ (mRecoverySettings->MinVersion, "1.12.0") << Damaged;
      EXPECT_STREQ (mRecoverySettings->MaxVersion, "1.99.0") << Damaged;
      EXPECT_EQ (mRecoverySettings->LauncherPath, nullptr);
    } else {
      EXPECT_EQ (mRecoverySettings, nullptr) << Damaged;
    }
    EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
  }
  EXPECT_LT (Accepted, 400u);
}

TEST_F (XmlSignatureTest, ElementSearchIsDepthFirstInDocumentOrder)
{
  const char Text[] = "<r><a><b/><c id=\"1\"/></a><c id=\"2\"/><d><c id=\"3\"/></d></r>";
  XML_PARSER_PROTOCOL *Parser = Xml->Protocol ();
  XML_DOCUMENT Document = Parser->ParseMemory (Text, sizeof (Text) - 1);
  ASSERT_NE (Document, nullptr);
  XML_NODE *Root = Parser->GetRootElement (Document);
  auto Id = [&] (XML_NODE *Node) {
    CHAR8 *Value = Parser->GetAttribute (Node, "id");
    std::string Out = (Value != nullptr) ? Value : "";
    Parser->FreeString (Value);
    return Out;
  };
  EXPECT_EQ (Id (FindXmlElement (Parser, Root, "c")), "1");
  // From <a>'s first child: its siblings, never <a>'s siblings.
  XML_NODE *B = Root->Children->Children;
  EXPECT_EQ (Id (FindXmlElement (Parser, B, "c")), "1");
  EXPECT_EQ (FindXmlElement (Parser, B, "d"), nullptr);
  // From <a>: its descendants, then its following siblings and theirs.
  EXPECT_EQ (Id (FindXmlElement (Parser, Root->Children->Next, "c")), "2");
  EXPECT_NE (FindXmlElement (Parser, Root->Children, "d"), nullptr);
  Parser->FreeDocument (Document);
}

}  // namespace
}  // namespace RecoveryTest
