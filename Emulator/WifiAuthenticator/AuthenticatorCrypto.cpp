/*
 * Supplies the cryptography of a Wi-Fi access point, using OpenSSL for PBKDF2, HMAC, AES and CCM
 * and plain code for RC4, CRC-32 and the TKIP functions. Pbkdf2 turns a password into a key, Prf
 * stretches a key through repeated Hmac calls, and KeyWrap encrypts key data block by block. For
 * CCMP, CcmpAadNonce derives from the frame header the inputs that CcmSeal and CcmOpen take. For
 * TKIP, the result of TkipPhase1 goes into TkipPhase2, which yields a 16-byte per-packet key of
 * the kind Arc4 takes. Failing library calls throw, except in CcmOpen, which returns false.
 */
#include "WifiAuthenticator/AuthenticatorCrypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace fwemu::ap {

// Deriving a PMK takes thousands of HMAC rounds and every access point of a
// test (or a fuzzing run) derives the same one again: the last is kept.
Bytes
Pbkdf2 (const Bytes &Password, const Bytes &Salt, unsigned Iterations, size_t Length)
{
  struct Derived {
    Bytes     Password;
    Bytes     Salt;
    unsigned  Iterations = 0;
    Bytes     Out;
  };
  // One entry per thread, so no lock is needed. All four inputs must match, the length included,
  // as a shorter request is not served from a longer result.
  static thread_local Derived  Last;
  if ((Last.Password == Password) && (Last.Salt == Salt) && (Last.Iterations == Iterations) && (Last.Out.size () == Length)) {
    return Last.Out;
  }
  Bytes  Out (Length);
  if (PKCS5_PBKDF2_HMAC (reinterpret_cast<const char *>(Password.data ()), int (Password.size ()), Salt.data (), int (Salt.size ()),
                         int (Iterations), EVP_sha1 (), int (Length), Out.data ()) != 1)
  {
    throw std::runtime_error ("PBKDF2");
  }
  // Reached only after success, so a failed derivation leaves the previous entry intact.
  Last = { Password, Salt, Iterations, Out };
  return Out;
}

// Digest is an OpenSSL name such as "SHA1" and sets the result's length, 20 bytes in that case.
// The 64-byte buffer has room for digests up to SHA-512.
Bytes
Hmac (const char *Digest, const Bytes &Key, const Bytes &Data)
{
  EVP_MAC      *Mac = EVP_MAC_fetch (nullptr, "HMAC", nullptr);
  EVP_MAC_CTX  *Ctx = (Mac != nullptr) ? EVP_MAC_CTX_new (Mac) : nullptr;
  OSSL_PARAM   Params[] = { OSSL_PARAM_construct_utf8_string (OSSL_MAC_PARAM_DIGEST, const_cast<char *>(Digest), 0), OSSL_PARAM_construct_end () };
  uint8_t      Out[64];
  size_t       Length = 0;
  bool         Ok = (Ctx != nullptr) && (EVP_MAC_init (Ctx, Key.data (), Key.size (), Params) == 1) &&
                    (EVP_MAC_update (Ctx, Data.data (), Data.size ()) == 1) && (EVP_MAC_final (Ctx, Out, &Length, sizeof (Out)) == 1);
  // Both are released before the throw below; the OpenSSL free functions accept null, so a failed
  // fetch needs no branch of its own.
  EVP_MAC_CTX_free (Ctx);
  EVP_MAC_free (Mac);
  if (!Ok) {
    throw std::runtime_error ("HMAC");
  }
  return Bytes (Out, Out + Length);
}

// Each block is the HMAC-SHA1 of label, zero byte, data and a block number counted from 0. For 48
// octets three blocks give 60, and the last 12 are cut off. The number is a single byte, so a
// request must stay within 256 blocks, or 5,120 octets.
Bytes
Prf (const Bytes &Key, const std::string &Label, const Bytes &Data, size_t Octets)
{
  Bytes  Out;
  for (unsigned Block = 0; Out.size () < Octets; Block++) {
    Bytes  Message (Label.begin (), Label.end ());
    Message.push_back (0x00);
    Message.insert (Message.end (), Data.begin (), Data.end ());
    Message.push_back (uint8_t (Block));
    Bytes  Mac = Hmac ("SHA1", Key, Message);
    Out.insert (Out.end (), Mac.begin (), Mac.end ());
  }
  Out.resize (Octets);
  return Out;
}

// Encrypts exactly one block. The key's size picks the AES variant, and sizes other than 32 and 24
// are taken as AES-128, so the key must hold at least 16 bytes. With padding off, the update call
// delivers all 16 bytes and no final call is needed.
static void
AesEcb (const Bytes &Key, const uint8_t In[16], uint8_t Out[16])
{
  EVP_CIPHER_CTX  *Ctx = EVP_CIPHER_CTX_new ();
  int             Length = 0;
  const EVP_CIPHER *Cipher = (Key.size () == 32) ? EVP_aes_256_ecb () : ((Key.size () == 24) ? EVP_aes_192_ecb () : EVP_aes_128_ecb ());
  bool            Ok = (EVP_EncryptInit_ex (Ctx, Cipher, nullptr, Key.data (), nullptr) == 1) &&
                       (EVP_CIPHER_CTX_set_padding (Ctx, 0) == 1) && (EVP_EncryptUpdate (Ctx, Out, &Length, In, 16) == 1);
  EVP_CIPHER_CTX_free (Ctx);
  if (!Ok || (Length != 16)) {
    throw std::runtime_error ("AES");
  }
}

// The AES key wrap of RFC 3394: six passes over the 64-bit blocks, with A chained through every
// step. The result is 8 bytes longer than the input, so 16 bytes become 24.
Bytes
KeyWrap (const Bytes &Kek, const Bytes &Plain)
{
  if ((Plain.size () % 8 != 0) || (Plain.size () < 16)) {
    throw std::invalid_argument ("key wrap needs whole 64-bit blocks");
  }
  size_t   N = Plain.size () / 8;
  // This fixed start value is what the unwrapping side expects to get back, which is how it
  // detects a wrong key or altered data.
  uint8_t  A[8] = { 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6 };
  Bytes    R (Plain);
  for (unsigned J = 0; J < 6; J++) {
    for (size_t I = 1; I <= N; I++) {
      uint8_t  Block[16];
      uint8_t  B[16];
      std::copy (A, A + 8, Block);
      std::copy (R.begin () + long ((I - 1) * 8), R.begin () + long (I * 8), Block + 8);
      AesEcb (Kek, Block, B);
      uint64_t  T = uint64_t (N) * J + I;
      for (int K = 0; K < 8; K++) {
        A[K] = uint8_t (B[K] ^ (T >> (56 - 8 * K)));
      }
      std::copy (B + 8, B + 16, R.begin () + long ((I - 1) * 8));
    }
  }
  Bytes  Out (A, A + 8);
  Out.insert (Out.end (), R.begin (), R.end ());
  return Out;
}

// The same call encrypts and decrypts, as the keystream is XORed onto the data. The key must not
// be empty, because its size is the divisor in the key schedule.
Bytes
Arc4 (const Bytes &Key, const Bytes &Data, size_t Skip)
{
  uint8_t  S[256];
  for (int I = 0; I < 256; I++) {
    S[I] = uint8_t (I);
  }
  for (int I = 0, J = 0; I < 256; I++) {
    J = (J + S[I] + Key[size_t (I) % Key.size ()]) & 0xFF;
    std::swap (S[I], S[J]);
  }
  Bytes    Out (Data.size ());
  unsigned I = 0;
  unsigned J = 0;
  // Skipped keystream bytes must still be generated, since each one changes S. With Skip = 256 the
  // first data byte meets the 257th keystream byte.
  for (size_t N = 0; N < Skip + Data.size (); N++) {
    I = (I + 1) & 0xFF;
    J = (J + S[I]) & 0xFF;
    std::swap (S[I], S[J]);
    uint8_t  K = S[(S[I] + S[J]) & 0xFF];
    if (N >= Skip) {
      Out[N - Skip] = uint8_t (Data[N - Skip] ^ K);
    }
  }
  return Out;
}

// The usual reflected CRC-32, starting from all ones and inverted at the end: the text "123456789"
// gives 0xCBF43926 and empty input gives 0.
uint32_t
Crc32 (const uint8_t *Data, size_t Length)
{
  uint32_t  Crc = 0xFFFFFFFFu;
  for (size_t N = 0; N < Length; N++) {
    Crc ^= Data[N];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ ((Crc & 1) ? 0xEDB88320u : 0);
    }
  }
  return ~Crc;
}

// AES-128 with an 8-byte tag stored behind the ciphertext. When decrypting, In must hold at least
// those 8 bytes, or the payload size wraps around. Out is resized before anything can fail, so its
// content means nothing when the result is false.
static bool
Ccm (bool Encrypt, const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &In, Bytes &Out)
{
  EVP_CIPHER_CTX  *Ctx     = EVP_CIPHER_CTX_new ();
  size_t          Payload  = Encrypt ? In.size () : In.size () - 8;
  int             Length   = 0;
  Bytes           Tag      = Encrypt ? Bytes () : Bytes (In.end () - 8, In.end ());
  Out.assign (Payload + (Encrypt ? 8 : 0), 0);
  bool  Ok = (Encrypt ? EVP_EncryptInit_ex (Ctx, EVP_aes_128_ccm (), nullptr, nullptr, nullptr)
                      : EVP_DecryptInit_ex (Ctx, EVP_aes_128_ccm (), nullptr, nullptr, nullptr)) == 1;
  // CCM needs the nonce and tag lengths before the key and nonce are set, and the total payload
  // length before the additional data, so the order of these calls is fixed.
  Ok = Ok && (EVP_CIPHER_CTX_ctrl (Ctx, EVP_CTRL_CCM_SET_IVLEN, int (Nonce.size ()), nullptr) == 1);
  Ok = Ok && (EVP_CIPHER_CTX_ctrl (Ctx, EVP_CTRL_CCM_SET_TAG, 8, Encrypt ? nullptr : Tag.data ()) == 1);
  if (Encrypt) {
    Ok = Ok && (EVP_EncryptInit_ex (Ctx, nullptr, nullptr, Key.data (), Nonce.data ()) == 1) &&
         (EVP_EncryptUpdate (Ctx, nullptr, &Length, nullptr, int (Payload)) == 1) &&
         (EVP_EncryptUpdate (Ctx, nullptr, &Length, Aad.data (), int (Aad.size ())) == 1) &&
         (EVP_EncryptUpdate (Ctx, Out.data (), &Length, In.data (), int (Payload)) == 1) &&
         (EVP_EncryptFinal_ex (Ctx, Out.data (), &Length) == 1) &&
         (EVP_CIPHER_CTX_ctrl (Ctx, EVP_CTRL_CCM_GET_TAG, 8, Out.data () + Payload) == 1);
  } else {
    // In CCM mode the update call that delivers the plaintext also checks the tag and fails on a
    // mismatch, so no final call follows.
    Ok = Ok && (EVP_DecryptInit_ex (Ctx, nullptr, nullptr, Key.data (), Nonce.data ()) == 1) &&
         (EVP_DecryptUpdate (Ctx, nullptr, &Length, nullptr, int (Payload)) == 1) &&
         (EVP_DecryptUpdate (Ctx, nullptr, &Length, Aad.data (), int (Aad.size ())) == 1) &&
         (EVP_DecryptUpdate (Ctx, Out.data (), &Length, In.data (), int (Payload)) > 0);
  }
  EVP_CIPHER_CTX_free (Ctx);
  return Ok;
}

Bytes
CcmSeal (const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &Plain)
{
  Bytes  Out;
  if (!Ccm (true, Key, Nonce, Aad, Plain, Out)) {
    throw std::runtime_error ("CCM");
  }
  return Out;
}

bool
CcmOpen (const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &Sealed, Bytes &Plain)
{
  // The size test must come first, as Ccm subtracts the tag's 8 bytes.
  return (Sealed.size () >= 8) && Ccm (false, Key, Nonce, Aad, Sealed, Plain);
}

// Header needs 24 bytes, 6 more with a fourth address and 2 more for QoS data. The additional data
// comes to 22 bytes, plus 6 and 2 in the same cases; the nonce has 13.
void
CcmpAadNonce (const Bytes &Header, uint64_t Pn, Bytes &Aad, Bytes &Nonce)
{
  uint16_t  Fc     = uint16_t (Header[0] | (Header[1] << 8));
  bool      Qos    = ((Fc & 0x0C) == 0x08) && ((Fc & 0x80) != 0);
  bool      FourAd = (Fc & 0x0300) == 0x0300;
  // Clears the bits that may change between transmissions, such as retry and power management, and
  // sets the protected bit, so both ends authenticate the same value. A QoS frame with 0x0888
  // becomes 0x4088.
  uint16_t  Masked = uint16_t ((Fc & ~(0x0070 | 0x0800 | 0x1000 | 0x2000 | (Qos ? 0x8000 : 0))) | 0x4000);
  Aad = { uint8_t (Masked), uint8_t (Masked >> 8) };
  Aad.insert (Aad.end (), Header.begin () + 4, Header.begin () + 22);
  // Keeps the fragment number and zeroes the sequence number.
  Aad.insert (Aad.end (), { uint8_t (Header[22] & 0x0F), 0 });
  size_t  Next = 24;
  if (FourAd) {
    Aad.insert (Aad.end (), Header.begin () + 24, Header.begin () + 30);
    Next = 30;
  }
  uint8_t  Tid = Qos ? uint8_t (Header[Next] & 0x0F) : 0;
  if (Qos) {
    Aad.insert (Aad.end (), { Tid, 0 });
  }
  Nonce = { Tid };
  // Behind the priority byte come the second address and the packet number, highest byte first.
  Nonce.insert (Nonce.end (), Header.begin () + 10, Header.begin () + 16);
  for (int Octet = 5; Octet >= 0; Octet--) {
    Nonce.push_back (uint8_t (Pn >> (8 * Octet)));
  }
}

// --- TKIP -------------------------------------------------------------------

namespace {

// Multiplies in the AES field GF(2^8): a bit shifted out at the top is folded back with 0x1B, so
// 0x80 times 2 gives 0x1B.
uint8_t
GfMultiply (uint8_t A, uint8_t B)
{
  uint8_t  P = 0;
  while (B != 0) {
    if (B & 1) {
      P ^= A;
    }
    A = uint8_t ((A << 1) ^ ((A & 0x80) ? 0x1B : 0));
    B >>= 1;
  }
  return P;
}

// Computes the AES S-box, field inverse and then affine step, and stores twice the result in the
// high byte and three times in the low one. For X = 0, which has no inverse and keeps 0, S is 0x63
// and the entry 0xC6A5.
struct TkipTable {
  uint16_t  Entry[256];
  TkipTable ()
  {
    for (int X = 0; X < 256; X++) {
      uint8_t  Inverse = 0;
      for (int Y = 1; (X != 0) && (Y < 256); Y++) {
        if (GfMultiply (uint8_t (X), uint8_t (Y)) == 1) {
          Inverse = uint8_t (Y);
          break;
        }
      }
      uint8_t  S = Inverse;
      for (int R = 1; R <= 4; R++) {
        S ^= uint8_t ((Inverse << R) | (Inverse >> (8 - R)));
      }
      S ^= 0x63;
      Entry[X] = uint16_t ((GfMultiply (S, 2) << 8) | GfMultiply (S, 3));
    }
  }
};

const TkipTable  kTable;

// The high byte uses the same table with the entry's bytes swapped, which saves a second table.
uint16_t Sbox16 (uint16_t V)
{
  uint16_t  Hi = kTable.Entry[V >> 8];
  return uint16_t (kTable.Entry[V & 0xFF] ^ uint16_t ((Hi >> 8) | (Hi << 8)));
}
// Low is a byte offset into the key, not a word index.
uint16_t Word (const Bytes &Tk, int Low) { return uint16_t (Tk[size_t (Low)] | (Tk[size_t (Low) + 1] << 8)); }
uint16_t Ror1 (uint16_t V) { return uint16_t ((V >> 1) | (V << 15)); }
uint32_t Rol (uint32_t V, int N) { return (V << N) | (V >> (32 - N)); }

}  // namespace

// Depends on the key, the transmitter address and the upper 32 bits of the counter, so one result
// serves all 65,536 values of the lower 16. Each line in a round uses the word updated just before
// it, so their order matters.
std::array<uint16_t, 5>
TkipPhase1 (const Bytes &Tk, const uint8_t Ta[6], uint32_t Iv32)
{
  std::array<uint16_t, 5>  P = { uint16_t (Iv32), uint16_t (Iv32 >> 16), uint16_t (Ta[0] | (Ta[1] << 8)),
                                 uint16_t (Ta[2] | (Ta[3] << 8)), uint16_t (Ta[4] | (Ta[5] << 8)) };
  for (int I = 0; I < 8; I++) {
    int  J = 2 * (I & 1);
    P[0] = uint16_t (P[0] + Sbox16 (P[4] ^ Word (Tk, 0 + J)));
    P[1] = uint16_t (P[1] + Sbox16 (P[0] ^ Word (Tk, 4 + J)));
    P[2] = uint16_t (P[2] + Sbox16 (P[1] ^ Word (Tk, 8 + J)));
    P[3] = uint16_t (P[3] + Sbox16 (P[2] ^ Word (Tk, 12 + J)));
    P[4] = uint16_t (P[4] + Sbox16 (P[3] ^ Word (Tk, 0 + J)) + I);
  }
  return P;
}

Bytes
TkipPhase2 (const std::array<uint16_t, 5> &Ttak, const Bytes &Tk, uint16_t Iv16)
{
  uint16_t  K[6] = { Ttak[0], Ttak[1], Ttak[2], Ttak[3], Ttak[4], uint16_t (Ttak[4] + Iv16) };
  for (int I = 0; I < 6; I++) {
    // The index wraps to the preceding word: K[0] is mixed with K[5], and each later word with the
    // one just updated.
    K[I] = uint16_t (K[I] + Sbox16 (K[(I + 5) % 6] ^ Word (Tk, 2 * I)));
  }
  K[0] = uint16_t (K[0] + Ror1 (K[5] ^ Word (Tk, 12)));
  K[1] = uint16_t (K[1] + Ror1 (K[0] ^ Word (Tk, 14)));
  for (int I = 2; I < 6; I++) {
    K[I] = uint16_t (K[I] + Ror1 (K[I - 1]));
  }
  // The first three bytes are the ones sent in clear. The second repeats the first with bit 5 set
  // and bit 7 cleared, which avoids known weak RC4 keys: 0x1234 gives 12 32 34.
  Bytes  Key = { uint8_t (Iv16 >> 8), uint8_t (((Iv16 >> 8) | 0x20) & 0x7F), uint8_t (Iv16),
                 uint8_t ((K[5] ^ Word (Tk, 0)) >> 1) };
  for (int I = 0; I < 6; I++) {
    Key.push_back (uint8_t (K[I]));
    Key.push_back (uint8_t (K[I] >> 8));
  }
  return Key;
}

// Key must hold 8 bytes, read as two little-endian words.
Bytes
Michael (const Bytes &Key, const Bytes &Message)
{
  uint32_t  L = uint32_t (Key[0] | (Key[1] << 8) | (Key[2] << 16) | (uint32_t (Key[3]) << 24));
  uint32_t  R = uint32_t (Key[4] | (Key[5] << 8) | (Key[6] << 16) | (uint32_t (Key[7]) << 24));
  Bytes     M (Message);
  // The padding is 0x5A, four zeros, then zeros up to a whole word: a 5-byte message grows to 10
  // and then 12 bytes.
  M.push_back (0x5A);
  M.insert (M.end (), 4, 0);
  while (M.size () % 4 != 0) {
    M.push_back (0);
  }
  for (size_t N = 0; N < M.size (); N += 4) {
    L ^= uint32_t (M[N] | (M[N + 1] << 8) | (M[N + 2] << 16) | (uint32_t (M[N + 3]) << 24));
    R ^= Rol (L, 17);
    L += R;
    // Swaps the bytes within each 16-bit half: 0x11223344 becomes 0x22114433.
    R ^= ((L & 0xFF00FF00u) >> 8) | ((L & 0x00FF00FFu) << 8);
    L += R;
    R ^= Rol (L, 3);
    L += R;
    R ^= Rol (L, 30);
    L += R;
  }
  return { uint8_t (L), uint8_t (L >> 8), uint8_t (L >> 16), uint8_t (L >> 24),
           uint8_t (R), uint8_t (R >> 8), uint8_t (R >> 16), uint8_t (R >> 24) };
}

}  // namespace fwemu::ap
