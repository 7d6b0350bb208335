/** @file
  The signer of the XML fuzz targets.
**/
#include "FuzzXmlSigner.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fw::fuzz {

namespace {

// This namespace is written into the standalone Object, the standalone SignedInfo and the final
// Signature element. The digest and the signature are computed over the standalone forms, while in
// the finished document both elements inherit the namespace from Signature, so all three uses must
// agree or the canonical bytes differ.
const char  kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";

EVP_PKEY     *gKey;
std::string  gPublicPem;

void
MakeKey ()
{
  // Every entry point that needs the key may call this first; the early return keeps the served
  // public key and all signatures on one pair for the whole run.
  if (gKey != nullptr) {
    return;
  }
  EVP_PKEY_CTX  *Ctx = EVP_PKEY_CTX_new_id (EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init (Ctx);
  // A 2048-bit key gives 256-byte signatures, which must fit the 512-byte buffer in SignBase64.
  EVP_PKEY_CTX_set_rsa_keygen_bits (Ctx, 2048);
  EVP_PKEY_keygen (Ctx, &gKey);
  EVP_PKEY_CTX_free (Ctx);
  BIO  *Bio = BIO_new (BIO_s_mem ());
  PEM_write_bio_PUBKEY (Bio, gKey);
  char  *Text   = nullptr;
  // Text points into the BIO's own memory, so it is copied before BIO_free.
  long  Length  = BIO_get_mem_data (Bio, &Text);
  gPublicPem.assign (Text, size_t (Length));
  BIO_free (Bio);
}

std::string
Base64 (const unsigned char *Data, size_t Length)
{
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: a
  // 32-byte digest needs 4 * 11 + 1 = 45, and the resize then drops the NUL.
  std::string  Out (4 * ((Length + 2) / 3) + 1, '\0');
  int          Written = EVP_EncodeBlock (reinterpret_cast<unsigned char *> (Out.data ()), Data, int (Length));
  Out.resize (size_t (Written));
  return Out;
}

// The canonical form of a whole document, or "" when it does not parse.
std::string
Canonical (XML_PARSER_PROTOCOL *Xml, const std::string &Document, bool Exclusive)
{
  XML_DOCUMENT  Parsed = Xml->ReadMemory (Document.data (), INT32 (Document.size ()), "signed.xml", nullptr, 0);
  if (Parsed == nullptr) {
    return "";
  }
  CHAR8        *Text  = nullptr;
  INT32        Length = Xml->CanonicalizeDocument (Parsed, nullptr, Exclusive ? XML_CANONICAL_EXCLUSIVE : XML_CANONICAL_INCLUSIVE,
                                                   nullptr, 0, &Text);
  std::string  Out    = ((Length > 0) && (Text != nullptr)) ? std::string (Text, size_t (Length)) : std::string ();
  if (Text != nullptr) {
    Xml->FreeString (Text);
  }
  Xml->FreeDocument (Parsed);
  return Out;
}

std::string
ObjectDocument (const std::string &Content)
{
  // The Id must match the Reference URI "#settings". Content that closes the Object early leaves a
  // second root or stray text, so the parse fails and nothing is signed.
  return std::string ("<Object xmlns=\"") + kDsigNs + "\" Id=\"settings\">" + Content + "</Object>";
}

void
Collect (XML_PARSER_PROTOCOL *Xml, XML_NODE *Node, std::vector<std::string> *Texts)
{
  // Siblings are walked by the loop and descendants by recursion, starting with the Object itself.
  for ( ; Node != nullptr; Node = Node->Next) {
    if (Node->Type != XML_NODE_ELEMENT) {
      continue;
    }
    CHAR8  *Text = Xml->GetNodeContent (Node);
    if (Text != nullptr) {
      Texts->push_back (Text);
      Xml->FreeString (Text);
    }
    Collect (Xml, Node->Children, Texts);
  }
}

}  // namespace

void
MakeSigningKey ()
{
  MakeKey ();
}

EFI_STATUS EFIAPI
ReadSigningKeySection (EFI_GUID *, VOID **Buffer, UINTN *Size)
{
  MakeKey ();
  // Each call hands out a new pool copy from the current gBS, since a reset of the emulator
  // discards earlier blocks. The size counts no terminating NUL.
  EFI_STATUS  Status = gBS->AllocatePool (EfiBootServicesData, gPublicPem.size (), Buffer);
  if (!EFI_ERROR (Status)) {
    CopyMem (*Buffer, gPublicPem.data (), gPublicPem.size ());
    *Size = gPublicPem.size ();
  }
  return Status;
}

std::string
SignBase64 (const std::string &Data, bool Sha512)
{
  MakeKey ();
  EVP_MD_CTX     *Ctx = EVP_MD_CTX_new ();
  unsigned char  Raw[512];
  // Length goes in as the buffer's capacity and comes back as the signature's size.
  size_t         Length = sizeof (Raw);
  EVP_DigestSignInit (Ctx, nullptr, Sha512 ? EVP_sha512 () : EVP_sha256 (), nullptr, gKey);
  EVP_DigestSignUpdate (Ctx, Data.data (), Data.size ());
  EVP_DigestSignFinal (Ctx, Raw, &Length);
  EVP_MD_CTX_free (Ctx);
  return Base64 (Raw, Length);
}

std::string
SignXmlDocument (XML_PARSER_PROTOCOL *Xml, const std::string &Content, const SignOptions &Options)
{
  MakeKey ();
  std::string  Object = Canonical (Xml, ObjectDocument (Content), Options.Exclusive);
  if (Object.empty ()) {
    return "";
  }
  unsigned char  Digest[EVP_MAX_MD_SIZE];
  unsigned int   DigestLength = 0;
  const EVP_MD   *Md = Options.Sha512 ? EVP_sha512 () : EVP_sha256 ();
  EVP_Digest (Object.data (), Object.size (), Digest, &DigestLength, Md, nullptr);

  std::string  C14n = Options.Exclusive ? "http://www.w3.org/2001/10/xml-exc-c14n#"
                                        : "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  std::string  Bits = Options.Sha512 ? "512" : "256";
  // These line breaks are part of the signed bytes; the same string goes unchanged into the final
  // document.
  std::string  SignedInfo =
    "<SignedInfo>\n<CanonicalizationMethod Algorithm=\"" + C14n + "\"/>\n"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha" + Bits + "\"/>\n"
    "<Reference URI=\"#settings\">\n<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha" + Bits + "\"/>\n"
    "<DigestValue>" + Base64 (Digest, DigestLength) + "</DigestValue>\n</Reference>\n</SignedInfo>";
  std::string  Standalone = SignedInfo;
  // The declaration goes in right after the 11 characters of the tag's start, only in the copy
  // that is signed.
  Standalone.insert (sizeof ("<SignedInfo") - 1, std::string (" xmlns=\"") + kDsigNs + "\"");
  std::string  Signed = Canonical (Xml, Standalone, Options.Exclusive);

  return std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature xmlns=\"") + kDsigNs + "\">\n" + SignedInfo +
         "\n<SignatureValue>" + SignBase64 (Signed, Options.Sha512) + "</SignatureValue>\n<Object Id=\"settings\">" + Content +
         "</Object>\n</Signature>\n";
}

void
DamageSignedDocument (std::string *Document, unsigned How, size_t At, const std::string &Foreign)
{
  if (Document->empty ()) {
    return;
  }
  switch (How) {
    // At picks both byte and bit: 13 in a 100-byte document flips bit 5 of byte 13.
    case 1:
      (*Document)[At % Document->size ()] ^= char (1 << (At % 8));
      break;
    case 2:
      // The extra position allows insertion after the last byte.
      Document->insert (At % (Document->size () + 1), Foreign);
      break;
    case 3: {
      // The first match is the real signature value, because Content comes after it in the
      // document.
      size_t  Start = Document->find ("<SignatureValue>") + sizeof ("<SignatureValue>") - 1;
      size_t  End   = Document->find ("</SignatureValue>");
      if ((End != std::string::npos) && (End > Start)) {
        char  &C = (*Document)[Start + At % (End - Start)];
        C = (C == 'A') ? 'B' : 'A';
      }
      break;
    }
    default:
      break;
  }
}

std::vector<std::string>
SignedElementTexts (XML_PARSER_PROTOCOL *Xml, const std::string &Content)
{
  std::vector<std::string>  Texts;
  // Built from the undamaged Content, so text that DamageSignedDocument inserts is not listed.
  std::string               Document = ObjectDocument (Content);
  XML_DOCUMENT              Parsed   = Xml->ReadMemory (Document.data (), INT32 (Document.size ()), "signed.xml", nullptr, 0);
  if (Parsed != nullptr) {
    Collect (Xml, Xml->GetRootElement (Parsed), &Texts);
    Xml->FreeDocument (Parsed);
  }
  return Texts;
}

}  // namespace fw::fuzz
