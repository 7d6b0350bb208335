/** @file
  SHA-512 digest of a byte run, for the settings file's XML signature.  The
  function sits in a hosted file of its own beside the module's other crypto
  calls.
**/
#ifndef OS_RECOVERY_DIGEST_H_
#define OS_RECOVERY_DIGEST_H_

#include <Uefi.h>

/**
  SHA-512 of Length bytes at Data into Digest (64 bytes).

  @return TRUE on success.
**/
BOOLEAN Sha512OfData (IN CONST VOID *Data, IN UINTN Length, OUT UINT8 *Digest);

#endif
