/** @file
  SHA-256 (FIPS 180-4) in the shape of the EDK II hash interfaces: the
  caller allocates a context of Sha256GetContextSize bytes, then Init,
  Update (any number of times) and Final give the 32-byte digest.
**/
#ifndef SHA256_LIB_H_
#define SHA256_LIB_H_

#include <Base.h>

#define SHA256_DIGEST_SIZE  32

EXTERN_C_BEGIN

UINTN   EFIAPI Sha256GetContextSize (VOID);
BOOLEAN EFIAPI Sha256Init (OUT VOID *Context);
BOOLEAN EFIAPI Sha256Update (IN OUT VOID *Context, IN CONST VOID *Data, IN UINTN DataSize);
BOOLEAN EFIAPI Sha256Final (IN OUT VOID *Context, OUT UINT8 *Digest);

EXTERN_C_END

#endif
