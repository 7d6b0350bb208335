// What a Wi-Fi chip does to protected frames with the keys the station
// installed, for chip models and tests that put a station and an access
// point on one air: on transmit it finishes a frame the station handed over
// with a key (CCMP header and MIC, TKIP RC4 and ICV with the per-packet key,
// WEP IV, RC4 and ICV); on receive it decrypts and leaves the frame as chips
// hand it to the host: TKIP and CCMP with their IV/CCMP header and MIC in
// place, WEP with its IV field but without the ICV.  CCMP sealing uses the
// supplicant's primitives, everything else the access point's.
#ifndef EMULATOR_WIFI_CHIP_CRYPTO_H_
#define EMULATOR_WIFI_CHIP_CRYPTO_H_

#include <cstdint>
#include <vector>

namespace fwemu::chip {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t  kWep  = 1;
constexpr uint8_t  kTkip = 2;
constexpr uint8_t  kCcmp = 4;

/// Finishes a transmitted frame.  StationBuilt: the station wrote the CCMP
/// header or the TKIP IV (and Michael MIC) itself.  Pn is the chip's own
/// counter for frames it numbers; Phase2Key the TKIP per-packet key the
/// station prepared.
Bytes Encrypt (uint8_t Cipher, const Bytes &Key, uint8_t KeyId, const Bytes &Frame, bool StationBuilt, uint64_t &Pn,
               const Bytes &Phase2Key = {});

/// Decrypts a received protected frame in the chip.  False when its check
/// (CCM tag, ICV) fails: the chip drops it.
bool Decrypt (uint8_t Cipher, const Bytes &Key, Bytes &Frame);

}  // namespace fwemu::chip

#endif
