// The key-derivation and key-protection primitives of the PSK supplicant.
#ifndef EMULATOR_WIFI_SUPPLICANT_CRYPTO_H_
#define EMULATOR_WIFI_SUPPLICANT_CRYPTO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fwemu::supplicant {

using Bytes = std::vector<uint8_t>;

/// PBKDF2-HMAC-SHA1.
Bytes Pbkdf2Sha1 (const Bytes &Password, const Bytes &Salt, unsigned Iterations, size_t Length);
/// The pass-phrase to PSK mapping: PBKDF2-HMAC-SHA1(passphrase, SSID, 4096, 32).
Bytes PassphraseToPsk (const std::string &Passphrase, const Bytes &Ssid);
/// The 802.11 PRF: HMAC-SHA1(K, A | 0 | B | i) blocks, Bits / 8 octets.
Bytes Prf80211 (const Bytes &Key, const std::string &Label, const Bytes &Data, size_t Bits);
Bytes HmacSha1 (const Bytes &Key, const Bytes &Data);
Bytes HmacMd5 (const Bytes &Key, const Bytes &Data);
/// AES key unwrap (RFC 3394, default IV); empty when the integrity check fails.
Bytes AesKeyUnwrap (const Bytes &Kek, const Bytes &Wrapped);
/// RC4 with the first Skip key-stream octets dropped.
Bytes Rc4 (const Bytes &Key, const Bytes &Data, size_t Skip = 0);
/// AES-CCM with an 8-octet tag: ciphertext followed by the tag.
Bytes AesCcmEncrypt (const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &Plain);

/// CCMP encapsulation of one MPDU: Header (its length from the frame
/// control), CCMP header with Pn and KeyId, encrypted Plain and the MIC.
Bytes CcmpProtect (const Bytes &Tk, uint64_t Pn, uint8_t KeyId, const Bytes &Header, const Bytes &Plain);

/// TKIP encapsulation of one MPDU: Header, the TKIP IV with Tsc and KeyId,
/// then RC4 over Plain, its Michael MIC (MicKey over DA, SA, priority 0 and
/// Plain) and the ICV.  Da and Sa are the MSDU's addresses.
Bytes TkipProtect (const Bytes &Tk, const Bytes &MicKey, uint64_t Tsc, uint8_t KeyId, const Bytes &Header, const uint8_t Da[6],
                   const uint8_t Sa[6], const Bytes &Plain);

}  // namespace fwemu::supplicant

#endif
