#include "WifiSupplicant/SupplicantCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <stdexcept>

// The low-level RC4 calls are marked deprecated by OpenSSL 3; WPA needs RC4.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace fwemu::supplicant {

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
  return Pbkdf2Sha1 (Bytes (Passphrase.begin (), Passphrase.end ()), Ssid, 4096, 32);
}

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

Bytes
Prf80211 (const Bytes &Key, const std::string &Label, const Bytes &Data, size_t Bits)
{
  Bytes  Out;
  Bytes  Input (Label.begin (), Label.end ());
  Input.push_back (0);
  Input.insert (Input.end (), Data.begin (), Data.end ());
  Input.push_back (0);
  for (uint8_t Counter = 0; Out.size () < (Bits + 7) / 8; Counter++) {
    Input.back () = Counter;
    Bytes  Block = HmacSha1 (Key, Input);
    Out.insert (Out.end (), Block.begin (), Block.end ());
  }
  Out.resize ((Bits + 7) / 8);
  return Out;
}

Bytes
AesKeyUnwrap (const Bytes &Kek, const Bytes &Wrapped)
{
  if ((Wrapped.size () < 24) || (Wrapped.size () % 8 != 0) || ((Kek.size () != 16) && (Kek.size () != 24) && (Kek.size () != 32))) {
    return {};
  }
  EVP_CIPHER_CTX  *Ctx = EVP_CIPHER_CTX_new ();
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

Bytes
Rc4 (const Bytes &Key, const Bytes &Data, size_t Skip)
{
  RC4_KEY  State;
  RC4_set_key (&State, int (Key.size ()), Key.data ());
  Bytes  Discard (Skip);
  if (Skip != 0) {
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

Bytes
CcmpProtect (const Bytes &Tk, uint64_t Pn, uint8_t KeyId, const Bytes &Header, const Bytes &Plain)
{
  if (Header.size () < 24) {
    throw std::invalid_argument ("802.11 header too short");
  }
  uint16_t  Fc    = uint16_t (Header[0] | (Header[1] << 8));
  bool      Qos   = ((Fc & 0x000C) == 0x0008) && ((Fc & 0x0080) != 0);
  bool      Addr4 = (Fc & 0x0300) == 0x0300;
  size_t    Need  = 24 + (Addr4 ? 6 : 0) + (Qos ? 2 : 0);
  if (Header.size () < Need) {
    throw std::invalid_argument ("802.11 header too short");
  }

  // Additional authenticated data: the header with its mutable bits masked.
  Bytes  Aad;
  Aad.push_back (uint8_t (Header[0] & (Qos ? 0x8F : 0x8F)));
  Aad.push_back (uint8_t ((Header[1] & (Qos ? 0x47 : 0xC7)) | 0x40));
  Aad.insert (Aad.end (), Header.begin () + 4, Header.begin () + 22);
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
  for (int Shift = 40; Shift >= 0; Shift -= 8) {
    Nonce.push_back (uint8_t (Pn >> Shift));
  }

  Bytes  Out (Header.begin (), Header.begin () + long (Need));
  Out[1] |= 0x40;
  Out.insert (Out.end (), { uint8_t (Pn), uint8_t (Pn >> 8), 0, uint8_t (0x20 | (KeyId << 6)),
                            uint8_t (Pn >> 16), uint8_t (Pn >> 24), uint8_t (Pn >> 32), uint8_t (Pn >> 40) });
  Bytes  Sealed = AesCcmEncrypt (Tk, Nonce, Aad, Plain);
  Out.insert (Out.end (), Sealed.begin (), Sealed.end ());
  return Out;
}

}  // namespace fwemu::supplicant
