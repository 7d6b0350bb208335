/** @file
  The cryptographic operations of the recovery application: RSA PKCS #1 v1.5
  signature checks and SHA-256 digests.  They are the only calls into the
  crypto library, kept in one source file.
**/
#ifndef RECOVERY_CRYPTO_H_
#define RECOVERY_CRYPTO_H_

#include <Uefi.h>

#define RSA_SIGNATURE_SIZE   256    // RSA-2048
#define SHA256_DIGEST_SIZE   32
#define SHA512_DIGEST_SIZE   64

#define DIGEST_KIND_SHA256   1
#define DIGEST_KIND_SHA512   2

/**
  Checks an RSA PKCS #1 v1.5 signature of exactly RSA_SIGNATURE_SIZE bytes
  over TextLength bytes of Text, with the public key PemKey (a PEM
  SubjectPublicKeyInfo of PemLength bytes).

  @retval EFI_SUCCESS            The signature is valid for the whole text.
  @retval EFI_INVALID_PARAMETER  A null argument, a key that does not parse,
                                 an unknown digest kind, a signature of
                                 another size, or a signature that does not
                                 verify.
**/
EFI_STATUS VerifyRsaSignature (
  IN CONST VOID   *Text,
  IN UINTN        TextLength,
  IN CONST UINT8  *Signature,
  IN UINTN        SignatureLength,
  IN CONST CHAR8  *PemKey,
  IN UINTN        PemLength,
  IN UINTN        DigestKind
  );

// An incremental SHA-256 digest.  Sha256Start returns NULL when no context
// can be had; Sha256Finish and Sha256Free release it.
VOID    *Sha256Start (VOID);
BOOLEAN Sha256Add (IN VOID *Context, IN CONST VOID *Data, IN UINTN Length);
BOOLEAN Sha256Finish (IN VOID *Context, OUT UINT8 *Digest);
VOID    Sha256Free (IN VOID *Context);

#endif
