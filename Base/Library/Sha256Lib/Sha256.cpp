/** @file
  SHA-256 (FIPS 180-4): 512-bit blocks, a 64-bit message length in bits.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/Sha256Lib.h>

namespace {

// Computes SHA-256 digests incrementally over a context that the caller owns. Sha256GetContextSize
// gives the storage to provide, Sha256Init must run first, Sha256Update may run repeatedly, and
// Sha256Final pads the message and writes the digest. Input collects in Block, and Compress folds
// each full 64-byte block into State, so the way a message is split between updates does not
// affect the result.
struct SHA256_CONTEXT {
  UINT32  State[8];
  UINT64  Length;             ///< bytes hashed so far
  UINT8   Block[64];
  UINT32  Used;               ///< bytes waiting in Block
};

// Indexed by the round number in Compress, so the order of the entries matters as much as their
// values.
CONST UINT32  mRoundConstants[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

CONST UINT32  mInitialState[8] = {
  0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// N must be 1 to 31: with N = 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline UINT32 Rotr (UINT32 X, UINT32 N) { return (X >> N) | (X << (32 - N)); }

// Mixes one 64-byte block into State. It leaves Used and Length alone; the callers manage those.
VOID
Compress (
  IN OUT SHA256_CONTEXT  *Ctx,
  IN CONST UINT8         *Block
  )
{
  UINT32  W[64];

  // Words are read big-endian whatever the CPU's byte order. The casts come before the shifts so
  // that a byte of 0x80 or more is not shifted into the sign bit of an int.
  for (UINTN T = 0; T < 16; T++) {
    W[T] = ((UINT32)Block[4 * T] << 24) | ((UINT32)Block[4 * T + 1] << 16) | ((UINT32)Block[4 * T + 2] << 8) |
           (UINT32)Block[4 * T + 3];
  }

  // Each later word depends on words up to 16 places back, so W must be filled in ascending order.
  for (UINTN T = 16; T < 64; T++) {
    UINT32  S0 = Rotr (W[T - 15], 7) ^ Rotr (W[T - 15], 18) ^ (W[T - 15] >> 3);
    UINT32  S1 = Rotr (W[T - 2], 17) ^ Rotr (W[T - 2], 19) ^ (W[T - 2] >> 10);
    W[T] = W[T - 16] + S0 + W[T - 7] + S1;
  }

  UINT32  A = Ctx->State[0], B = Ctx->State[1], C = Ctx->State[2], D = Ctx->State[3];
  UINT32  E = Ctx->State[4], F = Ctx->State[5], G = Ctx->State[6], H = Ctx->State[7];
  for (UINTN T = 0; T < 64; T++) {
    // Sums wrap modulo 2^32 by design. T1 and T2 are both taken before the variables rotate, since
    // they need the old values.
    UINT32  T1 = H + (Rotr (E, 6) ^ Rotr (E, 11) ^ Rotr (E, 25)) + ((E & F) ^ (~E & G)) + mRoundConstants[T] + W[T];
    UINT32  T2 = (Rotr (A, 2) ^ Rotr (A, 13) ^ Rotr (A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }

  // The working variables are added to the old state rather than replacing it, which chains this
  // block to the ones before.
  Ctx->State[0] += A;  Ctx->State[1] += B;  Ctx->State[2] += C;  Ctx->State[3] += D;
  Ctx->State[4] += E;  Ctx->State[5] += F;  Ctx->State[6] += G;  Ctx->State[7] += H;
}

}  // namespace

UINTN
EFIAPI
Sha256GetContextSize (
  VOID
  )
{
  return sizeof (SHA256_CONTEXT);
}

BOOLEAN
EFIAPI
Sha256Init (
  OUT VOID  *Context
  )
{
  if (Context == nullptr) {
    return FALSE;
  }

  SHA256_CONTEXT  *Ctx = (SHA256_CONTEXT *)Context;
  ZeroMem (Ctx, sizeof (*Ctx));
  CopyMem (Ctx->State, mInitialState, sizeof (mInitialState));
  return TRUE;
}

// Accepts a null Data only with a zero DataSize, which changes nothing.
BOOLEAN
EFIAPI
Sha256Update (
  IN OUT VOID    *Context,
  IN CONST VOID  *Data,
  IN UINTN       DataSize
  )
{
  if ((Context == nullptr) || ((Data == nullptr) && (DataSize != 0))) {
    return FALSE;
  }

  SHA256_CONTEXT  *Ctx   = (SHA256_CONTEXT *)Context;
  CONST UINT8     *Bytes = (CONST UINT8 *)Data;
  Ctx->Length += DataSize;
  while (DataSize > 0) {
    // Fills only the room left in Block: with 60 bytes waiting and 10 new ones, it takes 4,
    // compresses, then takes 6.
    UINTN  Take = MIN (DataSize, (UINTN)(sizeof (Ctx->Block) - Ctx->Used));
    CopyMem (Ctx->Block + Ctx->Used, Bytes, Take);
    Ctx->Used += (UINT32)Take;
    Bytes     += Take;
    DataSize  -= Take;
    // Emptying a full block at once keeps Used below 64 between calls, so Sha256Final has room for
    // its 0x80 byte.
    if (Ctx->Used == sizeof (Ctx->Block)) {
      Compress (Ctx, Ctx->Block);
      Ctx->Used = 0;
    }
  }

  return TRUE;
}

// Writes 32 bytes to Digest. Padding alters the context, so run Sha256Init before hashing another
// message.
BOOLEAN
EFIAPI
Sha256Final (
  IN OUT VOID  *Context,
  OUT UINT8    *Digest
  )
{
  if ((Context == nullptr) || (Digest == nullptr)) {
    return FALSE;
  }

  SHA256_CONTEXT  *Ctx  = (SHA256_CONTEXT *)Context;
  UINT64          Bits = Ctx->Length * 8;

  //
  // Padding: one 1 bit, zeros up to 56 bytes of the last block, then the
  // length in bits, big-endian.
  //
  Ctx->Block[Ctx->Used++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte tail gives Used = 56 and fits; a 56-byte tail
  // gives 57 and needs a second block.
  if (Ctx->Used > 56) {
    ZeroMem (Ctx->Block + Ctx->Used, sizeof (Ctx->Block) - Ctx->Used);
    Compress (Ctx, Ctx->Block);
    Ctx->Used = 0;
  }

  ZeroMem (Ctx->Block + Ctx->Used, 56 - Ctx->Used);
  UINT32  High = (UINT32)(Bits >> 32);
  UINT32  Low  = (UINT32)Bits;
  for (UINTN Index = 0; Index < 4; Index++) {
    Ctx->Block[56 + Index] = (UINT8)(High >> (24 - 8 * Index));
    Ctx->Block[60 + Index] = (UINT8)(Low >> (24 - 8 * Index));
  }

  Compress (Ctx, Ctx->Block);
  for (UINTN Index = 0; Index < 8; Index++) {
    Digest[4 * Index]     = (UINT8)(Ctx->State[Index] >> 24);
    Digest[4 * Index + 1] = (UINT8)(Ctx->State[Index] >> 16);
    Digest[4 * Index + 2] = (UINT8)(Ctx->State[Index] >> 8);
    Digest[4 * Index + 3] = (UINT8)Ctx->State[Index];
  }

  return TRUE;
}
