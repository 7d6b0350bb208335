/** @file
  The recovery-information URL, the signed override URL and the signed
  reply, checked with keys and signatures made by the openssl tool.
**/
#include "RecoveryFixture.h"

#include <cstring>

namespace RecoveryTest {
namespace {

// Calls the URL choice, the reply check, the reply parser and the Base64 codec directly, without
// going through the module's entry point. One context per test carries the serial tag and the
// protocols; one helper asks for the URL, the other downloads a reply and passes it on to be
// verified. The fixture's two PEM strings and the web service's control JSON select the condition
// under test. The web service has to be started before a reply is fetched.
const char kGoodReply[] =
  "{\"status\":\"200\",\"netvaneInfo\":[{\"productCode\":\"XPS\",\"isStreamable\":true,"
  "\"baseos\":[{\"url\":\"https://h/a.zip\",\"size\":123,\"sha256\":\"00\"}],\"parts\":[],\"config\":[]}]}";

class RecoveryInfoTest : public RecoveryFixture {
protected:
  // The base set-up comes first because Json is an empty pointer until it is filled, and it is
  // dereferenced here.
  void SetUp () override
  {
    RecoveryFixture::SetUp ();
    Context.NetworkConnect = &NetworkConnect;
    Context.Json           = Json->Protocol ();
    AsciiStrCpyS (Context.SerialTag, sizeof (Context.SerialTag), "7QX2B43");
  }
  void TearDown () override
  {
    // The null test covers tests that choose no URL. The pool memory is given back while the base
    // fixture is still up.
    if (Context.RequestUrl != nullptr) {
      FreePool (Context.RequestUrl);
    }
    RecoveryFixture::TearDown ();
  }

  // Returns a copy, so callers hold no pool pointer. The status check is not fatal: a failed
  // choice is recorded, gives an empty string and lets the test go on.
  std::string ChooseUrl ()
  {
    CHAR8 *Url = nullptr;
    EXPECT_EQ (ChooseRecoveryInfoUrl (&Context, &Url), EFI_SUCCESS);
    return (Url != nullptr) ? Url : "";
  }

  // A download error is returned before any check of the signature. Reply is cleared first, so
  // callers may pass an uninitialised structure.
  EFI_STATUS FetchAndVerify (DOWNLOAD_RESULT *Reply)
  {
    std::string Url = ServiceUrl ("/v2/osri/fmoinfo/7QX2B43");
    ZeroMem (Reply, sizeof (*Reply));
    EFI_STATUS Status = DownloadToMemoryWithRetry (Url.c_str (), Reply);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    return VerifyRecoveryInfoReply (&Context, Reply);
  }

  // Zeroed for each test, since googletest builds a new fixture object every time; TearDown relies
  // on RequestUrl starting as null.
  RECOVERY_CONTEXT Context {};
};

const std::u16string kOverride = u"cfmobaseurl";
const EFI_GUID kOverrideGuid = OVERRIDE_URL_VARIABLE_GUID;

TEST_F (RecoveryInfoTest, DefaultUrlIsExact)
{
  // gcc 12, inlining std::string's operator+ and move constructor, warns
  // of a copy past the short-string buffer (-Warray-bounds) that never runs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  // Comparing the whole string also fixes the order of the query parameters.
  EXPECT_EQ (ChooseUrl (), std::string ("https://") + RECOVERY_TEST_SERVICE_HOST + "/v2/osri/fmoinfo/7QX2B43"
                           "?idtype=vorlid&oscode=wt64a&languagecode=en&rev=production&apikey=" +
                           RECOVERY_SERVICE_API_KEY_TEXT);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ (BuildRecoveryInfoUrl (nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F (RecoveryInfoTest, OverrideUrlTable)
{
  const std::string Url = "https://mirror.example/fmo/special?x=1";
  auto &Pki = SharedPki::Pki ();
  // The variable holds a Base64 signature, a bar and the URL. It is accepted only if the URL key
  // signed exactly the text after the bar, so each refused row breaks one part of that rule.
  struct Case {
    const char  *Name;
    std::string Value;
    bool        Accepted;
  } Cases[] = {
    { "no bar", "https://elsewhere.example/x", false },
    { "bad signature", Pki.SignBase64 (Pki.OtherKey (), Url) + "|" + Url, false },
    { "signature of another URL", Pki.SignBase64 (Pki.UrlKey (), Url + "x") + "|" + Url, false },
    { "reply key instead of URL key", Pki.SignBase64 (Pki.ReplyKey (), Url) + "|" + Url, false },
    { "good signature", Pki.SignBase64 (Pki.UrlKey (), Url) + "|" + Url, true },
  };
  // gcc 12 warns of a copy past the short-string buffer in the inlined
  // operator+ (-Warray-bounds) that never runs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  // The closing question mark makes the prefix cover the whole serial tag, not just its beginning.
  const std::string DefaultUrlStart = std::string ("https://") + RECOVERY_TEST_SERVICE_HOST + "/v2/osri/fmoinfo/7QX2B43?";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // Whatever attributes the variable was written with, it is gone after
  // the choice.
  const UINT32 Attributes[] = { EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS };
  // Three attribute sets times five values give 15 choices, each from a freshly written variable.
  for (UINT32 A : Attributes) {
    for (auto &C : Cases) {
      SCOPED_TRACE (std::string (C.Name) + ", attributes " + std::to_string (A));
      PutVariable (kOverride, kOverrideGuid, C.Value, A);
      std::string Chosen = ChooseUrl ();
      if (C.Accepted) {
        EXPECT_EQ (Chosen, Url);
      } else {
        // Searching backwards from position 0 can match only at the start, so 0 means that the URL
        // begins with the default prefix.
        EXPECT_EQ (Chosen.rfind (DefaultUrlStart, 0), 0u);
      }
      // Refused values are deleted as well as accepted ones.
      EXPECT_FALSE (HasVariable (kOverride, kOverrideGuid));
    }
  }

  // An override that cannot be deleted would serve every later run: it
  // serves none, and the default URL is asked.
  fw::Dxe ().LockVariable (kOverride, kOverrideGuid);
  // This is the value the table accepts, so only the failed deletion can lead to the default URL.
  PutVariable (kOverride, kOverrideGuid, Pki.SignBase64 (Pki.UrlKey (), Url) + "|" + Url);
  EXPECT_EQ (ChooseUrl ().rfind (DefaultUrlStart, 0), 0u);
  EXPECT_TRUE (HasVariable (kOverride, kOverrideGuid));
}

TEST_F (RecoveryInfoTest, OverrideUrlWithoutSigningKeyFallsBack)
{
  const std::string Url = "https://mirror.example/fmo";
  auto &Pki = SharedPki::Pki ();
  // The signature itself is good; only the key to check it with is absent. The variable is still
  // used up.
  UrlKeyPem.clear ();
  PutVariable (kOverride, kOverrideGuid, Pki.SignBase64 (Pki.UrlKey (), Url) + "|" + Url);
  EXPECT_NE (ChooseUrl (), Url);
  EXPECT_FALSE (HasVariable (kOverride, kOverrideGuid));
}

TEST_F (RecoveryInfoTest, ReplySignedByOpensslIsAccepted)
{
  StartService (kGoodReply);
  DOWNLOAD_RESULT Reply;
  ASSERT_EQ (FetchAndVerify (&Reply), EFI_SUCCESS);
  EXPECT_EQ (std::string (Reply.Signature, 4), "{v1}");

  RECOVERY_INFO_RECORD *Info = nullptr;
  // The parser gets the body only after the signature has been accepted. The record it returns is
  // pool memory that the caller frees.
  ASSERT_EQ (ParseRecoveryInfoReply (&Context, Reply.Body, &Info), EFI_SUCCESS);
  ASSERT_NE (Info, nullptr);
  EXPECT_STREQ (Info->ProductCode, "XPS");
  EXPECT_TRUE (Info->IsStreamable);
  EXPECT_NE (Info->BaseOs, nullptr);
  FreePool (Info);
}

TEST_F (RecoveryInfoTest, TamperedRepliesAreRefused)
{
  StartService (kGoodReply);
  auto &Pki = SharedPki::Pki ();
  std::string Good = "{v1}" + Pki.SignBase64 (Pki.ReplyKey (), kGoodReply);
  std::string FlippedSignature = Good;
  // Index 10 lies past the four characters of the prefix. The replacement is a different letter of
  // the Base64 alphabet, so the text still decodes and only the signature is wrong.
  FlippedSignature[10] = (FlippedSignature[10] == 'A') ? 'B' : 'A';
  std::string Raw = Pki.SignRaw (Pki.ReplyKey (), kGoodReply);

  struct Case {
    const char  *Name;
    std::string Control;
  } Cases[] = {
    { "flipped body bit", "{\"flip_body_bit\": 100}" },
    { "flipped signature", "{\"signature\": \"" + FlippedSignature + "\"}" },
    { "wrong key", "{\"sign_key\": \"" + Pki.OtherKey () + "\"}" },
    { "missing {v1}", "{\"signature\": \"" + Good.substr (4) + "\"}" },
    { "255-byte signature", "" },
  };
  // A 255-byte signature: the real one without its last byte.
  {
    std::string Path = SharedPki::Dir () + "/short.sig";
    // 255 bytes encode to 340 characters without padding, so the Base64 is well formed and only
    // the length is wrong.
    Emulator::WriteFileText (Path, Raw.substr (0, 255));
    std::string B64 = Emulator::RunCommand ("openssl base64 -A -in '" + Path + "'");
    Cases[4].Control = "{\"signature\": \"{v1}" + B64 + "\"}";
  }
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    SetControl (C.Control);
    DOWNLOAD_RESULT Reply;
    EXPECT_EQ (FetchAndVerify (&Reply), EFI_INVALID_PARAMETER);
  }
  // With the faults switched off the same set-up succeeds, which ties the refusals above to the
  // faults.
  SetControl ("{}");
  DOWNLOAD_RESULT Reply;
  EXPECT_EQ (FetchAndVerify (&Reply), EFI_SUCCESS);
}

TEST_F (RecoveryInfoTest, SignatureWithWhiteSpaceDecodes)
{
  StartService (kGoodReply);
  auto &Pki = SharedPki::Pki ();
  std::string B64 = Pki.SignBase64 (Pki.ReplyKey (), kGoodReply);
  std::string Spaced;
  for (size_t I = 0; I < B64.size (); I++) {
    Spaced += B64[I];
    // A separator follows every 20th character: a space after index 19, a tab after index 39, and
    // so on. The tab is written as a backslash and a t because JSON strings may not hold a raw
    // tab.
    if (I % 20 == 19) {
      Spaced += (I % 40 == 39) ? "\\t" : " ";
    }
  }
  SetControl ("{\"signature\": \"{v1}" + Spaced + "\"}");
  DOWNLOAD_RESULT Reply;
  EXPECT_EQ (FetchAndVerify (&Reply), EFI_SUCCESS);
}

TEST_F (RecoveryInfoTest, LongReplyIsCheckedOverItsWholeLength)
{
  std::string Body = "{\"status\":\"200\",\"pad\":\"" + std::string (30000, 'p') + "\",\"netvaneInfo\":[]}";
  ASSERT_GT (Body.size (), 30000u);
  StartService (Body);
  DOWNLOAD_RESULT Reply;
  ASSERT_EQ (FetchAndVerify (&Reply), EFI_SUCCESS);
  EXPECT_EQ (Reply.BodyLength, Body.size ());

  // A change past the first 20,000 characters is caught.
  SetControl ("{\"flip_body_bit\": " + std::to_string ((Body.size () - 10) * 8) + "}");
  // The body is 23 + 30000 + 19 = 30042 bytes long, and the flipped bit lies in byte 30032, behind
  // the padding.
  EXPECT_EQ (FetchAndVerify (&Reply), EFI_INVALID_PARAMETER);
}

TEST_F (RecoveryInfoTest, ReplyWithoutKeyIsRefused)
{
  StartService (kGoodReply);
  ReplyKeyPem.clear ();
  DOWNLOAD_RESULT Reply;
  EXPECT_EQ (FetchAndVerify (&Reply), EFI_NOT_FOUND);
  // The PEM markers are there but hold no key: a key that cannot be used gives another status than
  // a missing one.
  ReplyKeyPem = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
  EXPECT_EQ (FetchAndVerify (&Reply), EFI_INVALID_PARAMETER);
}

TEST_F (RecoveryInfoTest, ReplyStatusTable)
{
  // Success does not promise a record, so callers must test the pointer too. A missing status
  // counts as 200, the number 200 equals the string, and "2000" shows that the whole text is
  // compared.
  struct Case {
    const char  *Body;
    EFI_STATUS  Status;
    bool        HasRecord;
  } Cases[] = {
    { "{\"status\":\"200\",\"netvaneInfo\":[{\"lob\":\"x\"}]}", EFI_SUCCESS, true },
    { "{\"netvaneInfo\":[{\"lob\":\"x\"}]}", EFI_SUCCESS, true },
    { "{\"status\":\"404\",\"netvaneInfo\":[{\"lob\":\"x\"}]}", EFI_NOT_FOUND, false },
    { "{\"status\":\"2000\"}", EFI_NOT_FOUND, false },
    { "{\"status\":200,\"netvaneInfo\":[{\"lob\":\"x\"}]}", EFI_SUCCESS, true },
    { "{\"status\":\"200\"}", EFI_SUCCESS, false },
    { "{\"status\":\"200\",\"netvaneInfo\":[]}", EFI_SUCCESS, false },
    { "not json", EFI_SUCCESS, false },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Body);
    RECOVERY_INFO_RECORD *Info = nullptr;
    EXPECT_EQ (ParseRecoveryInfoReply (&Context, C.Body, &Info), C.Status);
    EXPECT_EQ (Info != nullptr, C.HasRecord);
    if (Info != nullptr) {
      FreePool (Info);
    }
  }
}

TEST_F (RecoveryInfoTest, Base64Codec)
{
  // White space is skipped, and decoding stops at the first other foreign character. The lone last
  // character of "Zm9vY" carries only 6 bits and yields no byte.
  struct Case {
    const char   *Text;
    std::string  Bytes;
  } Cases[] = {
    { "Zm9vYmFy", "foobar" },
    { "Zm9vYmE=", "fooba" },
    { "Zm9vYg==", "foob" },
    { "Zm9v YmFy\r\n", "foobar" },
    { "Zm9vY", "foo" },
    { "Zm9v!YmFy", "foo" },
    { "", "" },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Text);
    // The preset 99 exposes a length that is not written, as could happen with the empty text.
    UINTN Length = 99;
    UINT8 *Out = Base64Decode (C.Text, std::strlen (C.Text), &Length);
    ASSERT_NE (Out, nullptr);
    EXPECT_EQ (std::string ((char *)Out, Length), C.Bytes);
    // A zero byte follows the data and is not counted in Length.
    EXPECT_EQ (Out[Length], 0);
    FreePool (Out);
  }

  UINT8 Digest[64];
  for (int I = 0; I < 64; I++) {
    Digest[I] = (UINT8)(I * 37);
  }
  for (UINTN Size : { (UINTN)32, (UINTN)64 }) {
    CHAR8 *Text = Base64Encode (Digest, Size);
    ASSERT_NE (Text, nullptr);
    // 32 bytes fill 11 groups of four characters, 64 bytes fill 22; both sizes end in padding.
    EXPECT_EQ (AsciiStrLen (Text), (Size == 32) ? 44u : 88u);
    UINTN Length = 0;
    UINT8 *Back = Base64Decode (Text, AsciiStrLen (Text), &Length);
    EXPECT_EQ (Length, Size);
    EXPECT_EQ (std::memcmp (Back, Digest, Size), 0);
    FreePool (Back);
    FreePool (Text);
  }
}

}  // namespace
}  // namespace RecoveryTest
