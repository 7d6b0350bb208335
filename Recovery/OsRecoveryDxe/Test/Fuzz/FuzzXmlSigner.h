/** @file
  The signer of the XML fuzz targets: an RSA key made once per run, served
  to the module as its signing key file, and enveloped XML signatures made
  the way the settings and manifest publishers make them (SignedInfo and the
  Object's digest over their canonical forms), with the XML service's
  canonicalisation.  The reply fuzz target signs raw bodies with the same
  key.
**/
#ifndef FUZZ_XML_SIGNER_H_
#define FUZZ_XML_SIGNER_H_

#include <Uefi.h>
#include <Protocol/NetworkConnect.h>
#include <Protocol/XmlParser.h>

#include <string>
#include <vector>

namespace fw::fuzz {

// Makes the run's key (from LLVMFuzzerInitialize: a key takes a while, and
// the time of the first input should not include it).
void MakeSigningKey ();

// Serves the run's public key (PEM) for the module's key files.
EFI_STATUS EFIAPI ReadSigningKeySection (EFI_GUID *File, VOID **Buffer, UINTN *Size);

// The base64 of the run key's RSA (PKCS #1 v1.5) signature over Data, with
// SHA-256 or SHA-512.
std::string SignBase64 (const std::string &Data, bool Sha512 = false);

struct SignOptions {
  bool  Exclusive = false;   // exclusive canonicalisation instead of inclusive
  bool  Sha512    = false;   // SHA-512 for the Object's digest and the signature
};

// A signed document whose Object ("settings" id) holds Content, or "" when
// Content does not parse as the Object's content.
std::string SignXmlDocument (XML_PARSER_PROTOCOL *Xml, const std::string &Content, const SignOptions &Options);

// The text of every element inside the Object that SignXmlDocument signs
// for Content (what a reader of the signed part can find).
std::vector<std::string> SignedElementTexts (XML_PARSER_PROTOCOL *Xml, const std::string &Content);

// Damages a signed document at position At: How 1 flips a bit, 2 inserts
// Foreign, 3 changes a character of the signature value; 0 leaves it.
void DamageSignedDocument (std::string *Document, unsigned How, size_t At, const std::string &Foreign);

}  // namespace fw::fuzz

#endif
