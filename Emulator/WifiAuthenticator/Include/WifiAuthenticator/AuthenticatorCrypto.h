// Primitives of the access point's authenticator and frame protection.
#ifndef EMULATOR_WIFI_AUTHENTICATOR_CRYPTO_H_
#define EMULATOR_WIFI_AUTHENTICATOR_CRYPTO_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fwemu::ap {

using Bytes = std::vector<uint8_t>;

Bytes Pbkdf2 (const Bytes &Password, const Bytes &Salt, unsigned Iterations, size_t Length);
Bytes Hmac (const char *Digest, const Bytes &Key, const Bytes &Data);   ///< "SHA1" or "MD5"
Bytes Prf (const Bytes &Key, const std::string &Label, const Bytes &Data, size_t Octets);
/// AES key wrap (RFC 3394) over AES-ECB.
Bytes KeyWrap (const Bytes &Kek, const Bytes &Plain);
/// RC4, dropping the first Skip key-stream octets.
Bytes Arc4 (const Bytes &Key, const Bytes &Data, size_t Skip = 0);
uint32_t Crc32 (const uint8_t *Data, size_t Length);

/// AES-CCM (tag 8): encryption gives ciphertext | tag; decryption checks
/// the tag and returns false on a mismatch.
Bytes CcmSeal (const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &Plain);
bool  CcmOpen (const Bytes &Key, const Bytes &Nonce, const Bytes &Aad, const Bytes &Sealed, Bytes &Plain);
/// The AAD and nonce of a CCMP MPDU header.
void  CcmpAadNonce (const Bytes &Header, uint64_t Pn, Bytes &Aad, Bytes &Nonce);

/// TKIP key mixing and Michael.
std::array<uint16_t, 5> TkipPhase1 (const Bytes &Tk, const uint8_t Ta[6], uint32_t Iv32);
Bytes TkipPhase2 (const std::array<uint16_t, 5> &Ttak, const Bytes &Tk, uint16_t Iv16);
Bytes Michael (const Bytes &Key, const Bytes &Message);   ///< raw Michael over Message

}  // namespace fwemu::ap

#endif
