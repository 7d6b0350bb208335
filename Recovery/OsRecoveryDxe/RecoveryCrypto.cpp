/** @file
  RSA signature checks and SHA-256 digests over the crypto library (EVP, PEM
  and BIO interfaces).  This file is built as hosted code beside the module's
  freestanding sources; it is the only one that includes the library's
  headers, so a change of the library's version stays here.
**/
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "RecoveryCrypto.h"

EFI_STATUS
VerifyRsaSignature (
  IN CONST VOID   *Text,
  IN UINTN        TextLength,
  IN CONST UINT8  *Signature,
  IN UINTN        SignatureLength,
  IN CONST CHAR8  *PemKey,
  IN UINTN        PemLength,
  IN UINTN        DigestKind
  )
{
  const EVP_MD  *Md;
  BIO           *Bio;
  EVP_PKEY      *Key;
  EVP_MD_CTX    *Ctx;
  int           Result;

  if ((Text == NULL) || (Signature == NULL) || (PemKey == NULL) || (PemLength == 0) ||
      (PemLength > 0x7FFFFFFF)) {
    return EFI_INVALID_PARAMETER;
  }

  if (DigestKind == DIGEST_KIND_SHA256) {
    Md = EVP_sha256 ();
  } else if (DigestKind == DIGEST_KIND_SHA512) {
    Md = EVP_sha512 ();
  } else {
    return EFI_INVALID_PARAMETER;
  }

  if (SignatureLength != RSA_SIGNATURE_SIZE) {
    return EFI_INVALID_PARAMETER;
  }

  Bio = BIO_new (BIO_s_mem ());
  if (Bio == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Key = NULL;
  if (BIO_write (Bio, PemKey, (int)PemLength) == (int)PemLength) {
    Key = PEM_read_bio_PUBKEY (Bio, NULL, NULL, NULL);
  }
  BIO_free (Bio);
  if (Key == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The digest covers the whole text by its length: a signature over only a
  // part of the text would leave the rest unauthenticated.
  //
  Result = 0;
  Ctx    = EVP_MD_CTX_new ();
  if (Ctx != NULL) {
    if ((EVP_DigestInit_ex (Ctx, Md, NULL) == 1) &&
        ((TextLength == 0) || (EVP_DigestUpdate (Ctx, Text, TextLength) == 1))) {
      Result = EVP_VerifyFinal (Ctx, Signature, (unsigned int)SignatureLength, Key);
    }
    EVP_MD_CTX_free (Ctx);
  }
  EVP_PKEY_free (Key);

  return (Result == 1) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

VOID *
Sha256Start (
  VOID
  )
{
  EVP_MD_CTX  *Ctx;

  Ctx = EVP_MD_CTX_new ();
  if (Ctx == NULL) {
    return NULL;
  }
  if (EVP_DigestInit_ex (Ctx, EVP_sha256 (), NULL) != 1) {
    EVP_MD_CTX_free (Ctx);
    return NULL;
  }
  return Ctx;
}

BOOLEAN
Sha256Add (
  IN VOID        *Context,
  IN CONST VOID  *Data,
  IN UINTN       Length
  )
{
  if (Context == NULL) {
    return FALSE;
  }
  if (Length == 0) {
    return TRUE;
  }
  return (EVP_DigestUpdate ((EVP_MD_CTX *)Context, Data, Length) == 1) ? TRUE : FALSE;
}

BOOLEAN
Sha256Finish (
  IN VOID    *Context,
  OUT UINT8  *Digest
  )
{
  unsigned int  Size;

  if ((Context == NULL) || (Digest == NULL)) {
    return FALSE;
  }
  Size = 0;
  return ((EVP_DigestFinal_ex ((EVP_MD_CTX *)Context, Digest, &Size) == 1) &&
          (Size == SHA256_DIGEST_SIZE)) ? TRUE : FALSE;
}

VOID
Sha256Free (
  IN VOID  *Context
  )
{
  if (Context != NULL) {
    EVP_MD_CTX_free ((EVP_MD_CTX *)Context);
  }
}
