/** @file
  SHA-512 over the crypto library's EVP interface (hosted code).
**/
#include <openssl/evp.h>

#include "OsRecoveryDigest.h"

// Hashes the run in one pass through a single EVP context, which is released whether or not a step
// fails. A NULL Data is accepted with a zero Length and gives the empty message's digest.
BOOLEAN
Sha512OfData (
  IN CONST VOID  *Data,
  IN UINTN       Length,
  OUT UINT8      *Digest
  )
{
  EVP_MD_CTX    *Ctx;
  unsigned int  Size;
  BOOLEAN       Ok;

  if (((Data == NULL) && (Length != 0)) || (Digest == NULL)) {
    return FALSE;
  }
  Ctx = EVP_MD_CTX_new ();
  if (Ctx == NULL) {
    return FALSE;
  }
  Size = 0;
  Ok   = (EVP_DigestInit_ex (Ctx, EVP_sha512 (), NULL) == 1) &&
         ((Length == 0) || (EVP_DigestUpdate (Ctx, Data, Length) == 1)) &&
         (EVP_DigestFinal_ex (Ctx, Digest, &Size) == 1) && (Size == 64);
  EVP_MD_CTX_free (Ctx);
  return Ok ? TRUE : FALSE;
}
