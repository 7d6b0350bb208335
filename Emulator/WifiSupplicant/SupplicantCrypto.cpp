/*
 * Derives the WPA and WPA2 keys of a station and seals its frames. A pass phrase becomes a
 * pairwise master key through PBKDF2, the pseudo-random function stretches key material over
 * HMAC-SHA1, and the key unwrap opens AES-wrapped key data. CCMP and TKIP each turn a plain 802.11
 * header and payload into a protected frame. OpenSSL does the hashing, AES and RC4, while the TKIP
 * key mixing, Michael and CRC-32 are worked out here from tables built at run time. Failing
 * OpenSSL calls in the derivations and in CCM throw, but a failed unwrap returns an empty result.
 */
#include "WifiSupplicant/SupplicantCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <stdexcept>
#include <string>

// The low-level RC4 calls are marked deprecated by OpenSSL 3; WPA needs RC4.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace fwemu::supplicant {

// Sizes and the iteration count are narrowed to int for OpenSSL, so they must fit in one. A
// failure throws, so that a zero-filled buffer is never taken for a key.
Bytes
Pbkdf2Sha1 (const Bytes &Password, const Bytes &Salt, unsigned Iterations, size_t Length)
{
  Bytes  Out (Length);
  if (PKCS5_PBKDF2_HMAC_SHA1 (reinterpret_cast<const char *>(Password.data ()), int (Password.size ()), Salt.data (), int (Salt.size ()),
                              int (Iterations), int (Length), Out.data ()) != 1)
  {
    throw std::runtime_error ("PBKDF2 failed");
  }
  return Out;
}

Bytes
PassphraseToPsk (const std::string &Passphrase, const Bytes &Ssid)
{
  // Thousands of HMAC rounds, for the same few pass phrases again and
  // again (each handshake, each test): the last one is kept.
  static thread_local std::string  LastPassphrase;
  static thread_local Bytes        LastSsid;
  static thread_local Bytes        LastPsk;
  // An empty LastPsk means nothing is kept yet. Both inputs must match, because the SSID is the
  // salt and the same pass phrase gives another key on another network. The key is derived before
  // the other two are stored, so a throw there leaves the previous trio consistent.
  if (LastPsk.empty () || (LastPassphrase != Passphrase) || (LastSsid != Ssid)) {
    LastPsk        = Pbkdf2Sha1 (Bytes (Passphrase.begin (), Passphrase.end ()), Ssid, 4096, 32);
    LastPassphrase = Passphrase;
    LastSsid       = Ssid;
  }
  return LastPsk;
}

// OpenSSL reports the digest length, which sets the size of the result: 20 octets for SHA-1, 16
// for MD5.
static Bytes
Hmac (const EVP_MD *Md, const Bytes &Key, const Bytes &Data)
{
  unsigned char  Out[EVP_MAX_MD_SIZE];
  unsigned int   Length = 0;
  if (HMAC (Md, Key.data (), int (Key.size ()), Data.data (), Data.size (), Out, &Length) == nullptr) {
    throw std::runtime_error ("HMAC failed");
  }
  return Bytes (Out, Out + Length);
}

Bytes HmacSha1 (const Bytes &Key, const Bytes &Data) { return Hmac (EVP_sha1 (), Key, Data); }
Bytes HmacMd5 (const Bytes &Key, const Bytes &Data) { return Hmac (EVP_md5 (), Key, Data); }

// Hashes label, zero octet, data and a counter octet, and joins the 20-octet blocks until there
// are enough. For 384 bits that is 48 octets: three blocks give 60, and the last 12 are cut off. A
// bit count that is not a multiple of 8 is rounded up to whole octets.
Bytes
Prf80211 (const Bytes &Key, const std::string &Label, const Bytes &Data, size_t Bits)
{
  Bytes  Out;
  Bytes  Input (Label.begin (), Label.end ());
  Input.push_back (0);
  Input.insert (Input.end (), Data.begin (), Data.end ());
  Input.push_back (0);
  // The counter is one octet, so blocks stay distinct for up to 256 of them, or 5120 octets.
  for (uint8_t Counter = 0; Out.size () < (Bits + 7) / 8; Counter++) {
    Input.back () = Counter;
    Bytes  Block = HmacSha1 (Key, Input);
    Out.insert (Out.end (), Block.begin (), Block.end ());
  }
  Out.resize ((Bits + 7) / 8);
  return Out;
}

// Returns the key data without its 8-octet check value, so 24 octets in give 16 out. Callers must
// test for an empty result, which stands for a bad length as well as a failed integrity check.
Bytes
AesKeyUnwrap (const Bytes &Kek, const Bytes &Wrapped)
{
  if ((Wrapped.size () < 24) || (Wrapped.size () % 8 != 0) || ((Kek.size () != 16) && (Kek.size () != 24) && (Kek.size () != 32))) {
    return {};
  }
  EVP_CIPHER_CTX  *Ctx = EVP_CIPHER_CTX_new ();
  // OpenSSL refuses the key wrap ciphers through the EVP interface unless this flag is set first.
  EVP_CIPHER_CTX_set_flags (Ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes  Out (Wrapped.size ());
  int    Length = 0;
  int    Final  = 0;
  bool   Ok     = (EVP_DecryptInit_ex (Ctx, (Kek.size () == 16) ? EVP_aes_128_wrap () : ((Kek.size () == 24) ? EVP_aes_192_wrap () : EVP_aes_256_wrap ()), nullptr, Kek.data (), nullptr) == 1) &&
                  (EVP_DecryptUpdate (Ctx, Out.data (), &Length, Wrapped.data (), int (Wrapped.size ())) == 1) &&
                  (EVP_DecryptFinal_ex (Ctx, Out.data () + Length, &Final) == 1);
  EVP_CIPHER_CTX_free (Ctx);
  if (!Ok || (Length <= 0)) {
    return {};
  }
  Out.resize (size_t (Length + Final));
  return Out;
}

// RC4 is its own inverse, so the same call encrypts and decrypts. Skip drops that many octets from
// the start of the key stream.
Bytes
Rc4 (const Bytes &Key, const Bytes &Data, size_t Skip)
{
  RC4_KEY  State;
  RC4_set_key (&State, int (Key.size ()), Key.data ());
  Bytes  Discard (Skip);
  if (Skip != 0) {
    // Running the cipher over a scratch buffer moves the state forward; the output is thrown away.
    RC4 (&State, Skip, Discard.data (), Discard.data ());
  }
  Bytes  Out (Data.size ());
  RC4 (&State, Data.size (), Data.data (), Out.data ());
  return Out;
}

Bytes
AesCcmEncrypt (const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &Plain)
{
  EVP_CIPHER_CTX  *Ctx = EVP_CIPHER_CTX_new ();
  Bytes           Out (Plain.size () + 8);
  int             Length = 0;
  // The order matters: nonce and tag lengths are set before key and nonce, and the total plaintext
  // length is given before the additional data, because CCM puts it in its first block. The tag
  // goes at Plain.size (), as Length has been overwritten by then. The key must hold 16 octets.
  bool            Ok     = (EVP_EncryptInit_ex (Ctx, EVP_aes_128_ccm (), nullptr, nullptr, nullptr) == 1) &&
                           (EVP_CIPHER_CTX_ctrl (Ctx, EVP_CTRL_CCM_SET_IVLEN, int (Nonce.size ()), nullptr) == 1) &&
                           (EVP_CIPHER_CTX_ctrl (Ctx, EVP_CTRL_CCM_SET_TAG, 8, nullptr) == 1) &&
                           (EVP_EncryptInit_ex (Ctx, nullptr, nullptr, Key.data (), Nonce.data ()) == 1) &&
                           (EVP_EncryptUpdate (Ctx, nullptr, &Length, nullptr, int (Plain.size ())) == 1) &&
                           (Aad.empty () || (EVP_EncryptUpdate (Ctx, nullptr, &Length, Aad.data (), int (Aad.size ())) == 1)) &&
                           (EVP_EncryptUpdate (Ctx, Out.data (), &Length, Plain.data (), int (Plain.size ())) == 1) &&
                           (EVP_EncryptFinal_ex (Ctx, Out.data () + Length, &Length) == 1) &&
                           (EVP_CIPHER_CTX_ctrl (Ctx, EVP_CTRL_CCM_GET_TAG, 8, Out.data () + Plain.size ()) == 1);
  EVP_CIPHER_CTX_free (Ctx);
  if (!Ok) {
    throw std::runtime_error ("AES-CCM failed");
  }
  return Out;
}

// Returns the header, 8 octets of CCMP header, the ciphertext and an 8-octet MIC. The nonce is
// made of priority, transmitter address and Pn, so a caller must not use a Pn twice with the same
// key and address.
Bytes
CcmpProtect (const Bytes &Tk, uint64_t Pn, uint8_t KeyId, const Bytes &Header, const Bytes &Plain)
{
  if (Header.size () < 24) {
    throw std::invalid_argument ("802.11 header too short");
  }
  uint16_t  Fc    = uint16_t (Header[0] | (Header[1] << 8));
  // Data frames with the QoS subtype bit carry two more header octets; a first octet of 0x88 is
  // one. Four addresses are present when both the To DS and From DS bits are set. A frame with
  // both needs 24 + 6 + 2 = 32 octets.
  bool      Qos   = ((Fc & 0x000C) == 0x0008) && ((Fc & 0x0080) != 0);
  bool      Addr4 = (Fc & 0x0300) == 0x0300;
  size_t    Need  = 24 + (Addr4 ? 6 : 0) + (Qos ? 2 : 0);
  if (Header.size () < Need) {
    throw std::invalid_argument ("802.11 header too short");
  }

  // Additional authenticated data: the header with its mutable bits masked.
  Bytes  Aad;
  Aad.push_back (uint8_t (Header[0] & (Qos ? 0x8F : 0x8F)));
  // Clears retry, power management and more data, which may change when a frame is sent again, and
  // for QoS frames the order bit as well. The protected bit is forced on, as in the frame sent:
  // 0x09 becomes 0x41.
  Aad.push_back (uint8_t ((Header[1] & (Qos ? 0x47 : 0xC7)) | 0x40));
  // Starts at octet 4 to leave out the duration field, then takes the three addresses.
  Aad.insert (Aad.end (), Header.begin () + 4, Header.begin () + 22);
  // Keeps the fragment number and zeroes the sequence number.
  Aad.push_back (uint8_t (Header[22] & 0x0F));
  Aad.push_back (0);
  size_t  Offset = 24;
  if (Addr4) {
    Aad.insert (Aad.end (), Header.begin () + 24, Header.begin () + 30);
    Offset = 30;
  }
  uint8_t  Priority = 0;
  if (Qos) {
    Priority = uint8_t (Header[Offset] & 0x0F);
    Aad.push_back (Priority);
    Aad.push_back (0);
  }

  Bytes  Nonce;
  Nonce.push_back (Priority);
  Nonce.insert (Nonce.end (), Header.begin () + 10, Header.begin () + 16);
  // The nonce takes the packet number most significant octet first, while the CCMP header below
  // splits it least significant first. For Pn 1 and key 0 the nonce ends in 00 01 and the CCMP
  // header begins 01 00 00 20.
  for (int Shift = 40; Shift >= 0; Shift -= 8) {
    Nonce.push_back (uint8_t (Pn >> Shift));
  }

  Bytes  Out (Header.begin (), Header.begin () + long (Need));
  Out[1] |= 0x40;
  // Bit 0x20 announces the extended IV and the top two bits hold the key index, so key 1 gives
  // 0x60.
  Out.insert (Out.end (), { uint8_t (Pn), uint8_t (Pn >> 8), 0, uint8_t (0x20 | (KeyId << 6)),
                            uint8_t (Pn >> 16), uint8_t (Pn >> 24), uint8_t (Pn >> 32), uint8_t (Pn >> 40) });
  Bytes  Sealed = AesCcmEncrypt (Tk, Nonce, Aad, Plain);
  Out.insert (Out.end (), Sealed.begin (), Sealed.end ());
  return Out;
}

// --- TKIP -------------------------------------------------------------------

namespace {

/// The AES S-box from exponent and logarithm tables of GF(2^8) (generator 3).
struct AesSbox {
  uint8_t  Value[256];
  // Multiplying by 3 steps through the 255 non-zero field elements, so an inverse is found by
  // negating the logarithm. The inverse is then XORed with its four left rotations and 0x63. For 1
  // the inverse is 1, the rotations give 0x1F, and the entry is 0x7C.
  AesSbox ()
  {
    uint8_t  Exp[256];
    uint8_t  Log[256] = {};
    uint8_t  X = 1;
    for (int I = 0; I < 255; I++) {
      Exp[I] = X;
      Log[X] = uint8_t (I);
      X      = uint8_t (X ^ (X << 1) ^ ((X & 0x80) ? 0x1B : 0));
    }
    for (int I = 0; I < 256; I++) {
      // Zero has no inverse and stands for itself. The remainder keeps the index of 1 at 0, since
      // Exp[255] is never filled.
      uint8_t  Inv = (I == 0) ? 0 : Exp[(255 - Log[I]) % 255];
      uint8_t  B   = Inv;
      uint8_t  S   = 0x63;
      for (int R = 0; R < 5; R++) {
        S ^= B;
        B = uint8_t ((B << 1) | (B >> 7));
      }
      Value[I] = S;
    }
  }
};

// Built during static initialisation, so TkipProtect must not be called from the static
// constructors of another source file.
const AesSbox  kAes;

uint8_t  Times2 (uint8_t V) { return uint8_t ((V << 1) ^ ((V & 0x80) ? 0x1B : 0)); }

// An entry holds twice the S-box value in its high octet and three times in its low one; the high
// octet's entry is swapped before the XOR. For V 0 the S-box gives 0x63, both entries are 0xC6A5,
// and the result is 0x6363.
uint16_t
TkipS (uint16_t V)
{
  auto  Entry = [](uint8_t I) -> uint16_t {
    uint8_t  S = kAes.Value[I];
    return uint16_t ((Times2 (S) << 8) | uint8_t (Times2 (S) ^ S));
  };
  uint16_t  High = Entry (uint8_t (V >> 8));
  return uint16_t (Entry (uint8_t (V)) ^ uint16_t ((High << 8) | (High >> 8)));
}

uint16_t Mk16 (uint8_t Hi, uint8_t Lo) { return uint16_t ((Hi << 8) | Lo); }

// The first phase mixes the key, transmitter address and upper 32 counter bits; the second adds
// the lower 16. The result is a 16-octet RC4 key: four octets from the counter and key, then six
// words, low octet first. Tk must hold at least 16 octets.
Bytes
PerPacketKey (const Bytes &Tk, const uint8_t Ta[6], uint32_t Iv32, uint16_t Iv16)
{
  uint16_t  P1[5] = { uint16_t (Iv32 & 0xFFFF), uint16_t (Iv32 >> 16), Mk16 (Ta[1], Ta[0]), Mk16 (Ta[3], Ta[2]), Mk16 (Ta[5], Ta[4]) };
  for (unsigned Round = 0; Round < 8; Round++) {
    // J is 0 in even rounds and 2 in odd ones, so alternate rounds use alternate 16-bit words of
    // the key.
    unsigned  J = (Round & 1) * 2;
    P1[0] = uint16_t (P1[0] + TkipS (uint16_t (P1[4] ^ Mk16 (Tk[1 + J], Tk[0 + J]))));
    P1[1] = uint16_t (P1[1] + TkipS (uint16_t (P1[0] ^ Mk16 (Tk[5 + J], Tk[4 + J]))));
    P1[2] = uint16_t (P1[2] + TkipS (uint16_t (P1[1] ^ Mk16 (Tk[9 + J], Tk[8 + J]))));
    P1[3] = uint16_t (P1[3] + TkipS (uint16_t (P1[2] ^ Mk16 (Tk[13 + J], Tk[12 + J]))));
    P1[4] = uint16_t (P1[4] + TkipS (uint16_t (P1[3] ^ Mk16 (Tk[1 + J], Tk[0 + J]))) + Round);
  }
  uint16_t  Ppk[6] = { P1[0], P1[1], P1[2], P1[3], P1[4], uint16_t (P1[4] + Iv16) };
  auto      Rotr1  = [](uint16_t V) { return uint16_t ((V >> 1) | ((V & 1) << 15)); };
  Ppk[0] = uint16_t (Ppk[0] + TkipS (uint16_t (Ppk[5] ^ Mk16 (Tk[1], Tk[0]))));
  Ppk[1] = uint16_t (Ppk[1] + TkipS (uint16_t (Ppk[0] ^ Mk16 (Tk[3], Tk[2]))));
  Ppk[2] = uint16_t (Ppk[2] + TkipS (uint16_t (Ppk[1] ^ Mk16 (Tk[5], Tk[4]))));
  Ppk[3] = uint16_t (Ppk[3] + TkipS (uint16_t (Ppk[2] ^ Mk16 (Tk[7], Tk[6]))));
  Ppk[4] = uint16_t (Ppk[4] + TkipS (uint16_t (Ppk[3] ^ Mk16 (Tk[9], Tk[8]))));
  Ppk[5] = uint16_t (Ppk[5] + TkipS (uint16_t (Ppk[4] ^ Mk16 (Tk[11], Tk[10]))));
  Ppk[0] = uint16_t (Ppk[0] + Rotr1 (uint16_t (Ppk[5] ^ Mk16 (Tk[13], Tk[12]))));
  Ppk[1] = uint16_t (Ppk[1] + Rotr1 (uint16_t (Ppk[0] ^ Mk16 (Tk[15], Tk[14]))));
  Ppk[2] = uint16_t (Ppk[2] + Rotr1 (Ppk[1]));
  Ppk[3] = uint16_t (Ppk[3] + Rotr1 (Ppk[2]));
  Ppk[4] = uint16_t (Ppk[4] + Rotr1 (Ppk[3]));
  Ppk[5] = uint16_t (Ppk[5] + Rotr1 (Ppk[4]));
  // The second octet repeats the first with bit 5 set and bit 7 cleared, which keeps away from
  // known weak RC4 keys. An Iv16 of 0xFF01 gives FF 7F 01. These three octets also travel in the
  // clear in the frame.
  Bytes  Key = { uint8_t (Iv16 >> 8), uint8_t ((uint8_t (Iv16 >> 8) | 0x20) & 0x7F), uint8_t (Iv16 & 0xFF),
                 uint8_t (uint16_t (Ppk[5] ^ Mk16 (Tk[1], Tk[0])) >> 1) };
  for (uint16_t Word : Ppk) {
    Key.push_back (uint8_t (Word & 0xFF));
    Key.push_back (uint8_t (Word >> 8));
  }
  return Key;
}

// Computes the 8-octet Michael MIC. Key must hold at least 8 octets, read as two little-endian
// words.
Bytes
MichaelOf (const Bytes &Key, const Bytes &Data)
{
  auto      Le = [](const uint8_t *P) { return uint32_t (P[0]) | (uint32_t (P[1]) << 8) | (uint32_t (P[2]) << 16) | (uint32_t (P[3]) << 24); };
  auto      Rotl = [](uint32_t V, unsigned N) { return (V << N) | (V >> (32 - N)); };
  uint32_t  L = Le (Key.data ());
  uint32_t  R = Le (Key.data () + 4);
  Bytes     Padded (Data);
  Padded.push_back (0x5A);                      // then 4 to 7 zero octets to a whole word
  Padded.insert (Padded.end (), 4, 0);
  while (Padded.size () % 4 != 0) {
    Padded.push_back (0);
  }
  for (size_t Offset = 0; Offset + 4 <= Padded.size (); Offset += 4) {
    L ^= Le (&Padded[Offset]);
    R ^= Rotl (L, 17);
    L += R;
    // Swaps the octets within each 16-bit half: 0x11223344 becomes 0x22114433.
    R ^= ((L & 0x00FF00FFu) << 8) | ((L & 0xFF00FF00u) >> 8);
    L += R;
    R ^= Rotl (L, 3);
    L += R;
    R ^= Rotl (L, 30);
    L += R;
  }
  Bytes  Mic;
  for (uint32_t Word : { L, R }) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Mic.push_back (uint8_t (Word >> Shift));
    }
  }
  return Mic;
}

uint32_t
Crc32Ieee (const Bytes &Data)
{
  static uint32_t  Table[256];
  static bool      Ready = false;
  if (!Ready) {
    for (uint32_t N = 0; N < 256; N++) {
      uint32_t  C = N;
      for (int K = 0; K < 8; K++) {
        // The polynomial is in its bit-reversed form, which is why the shift goes right.
        C = (C & 1) ? (0xEDB88320u ^ (C >> 1)) : (C >> 1);
      }
      Table[N] = C;
    }
    Ready = true;
  }
  uint32_t  Crc = 0xFFFFFFFFu;
  for (uint8_t B : Data) {
    Crc = Table[(Crc ^ B) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

}  // namespace

// The MIC covers the addresses and plaintext, the ICV covers plaintext and MIC, and RC4 then
// covers all three, so the steps can't be reordered. The frame grows by 20 octets: 8 of IV, 8 of
// MIC and 4 of ICV.
Bytes
TkipProtect (const Bytes &Tk, const Bytes &MicKey, uint64_t Tsc, uint8_t KeyId, const Bytes &Header, const uint8_t Da[6],
             const uint8_t Sa[6], const Bytes &Plain)
{
  if ((Tk.size () < 16) || (MicKey.size () < 8) || (Header.size () < 24)) {
    throw std::invalid_argument ("TKIP key or header");
  }
  // The 48-bit counter is split for the two mixing phases: 0x10002 gives Iv16 2 and Iv32 1.
  uint16_t  Iv16 = uint16_t (Tsc & 0xFFFF);
  uint32_t  Iv32 = uint32_t (Tsc >> 16);
  Bytes     Key  = PerPacketKey (Tk, Header.data () + 10, Iv32, Iv16);
  Bytes     MicInput (Da, Da + 6);
  MicInput.insert (MicInput.end (), Sa, Sa + 6);
  // Michael's input has a priority octet and three zero octets after the addresses; the priority
  // is taken as 0 here.
  MicInput.insert (MicInput.end (), { 0, 0, 0, 0 });
  MicInput.insert (MicInput.end (), Plain.begin (), Plain.end ());
  Bytes  Body (Plain);
  Bytes  Mic = MichaelOf (MicKey, MicInput);
  Body.insert (Body.end (), Mic.begin (), Mic.end ());
  uint32_t  Icv = Crc32Ieee (Body);
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Body.push_back (uint8_t (Icv >> Shift));
  }
  Bytes  Out (Header);
  Out[1] |= 0x40;
  Out.insert (Out.end (), { Key[0], Key[1], Key[2], uint8_t (0x20 | (KeyId << 6)), uint8_t (Iv32), uint8_t (Iv32 >> 8),
                            uint8_t (Iv32 >> 16), uint8_t (Iv32 >> 24) });
  Bytes  Sealed = Rc4 (Key, Body);
  Out.insert (Out.end (), Sealed.begin (), Sealed.end ());
  return Out;
}

}  // namespace fwemu::supplicant
