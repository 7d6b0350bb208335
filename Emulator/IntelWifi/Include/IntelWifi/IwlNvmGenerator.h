// Synthetic NVM contents and calibration results of the emulated Intel
// chip "8265" (family 16), which its INIT image hands out: NVM sections 1
// (software), 3 (regulatory), 10 (hardware), 11 (MAC override) and 12 (PHY
// SKU), and the calibration results for the PHY database.  Nothing here
// comes from a real chip: every value is made up and only shaped as the
// adapter reads it.
//
// Layout as built:
//  - section 1, 512 bytes: word 0 NVM version 0x0E40, word 1 0x0000,
//    word 2 0x0000, word 3 0x0015 (5 addresses in the low 4 bits);
//  - section 3, 2,600 bytes: one UINT16 of channel flags per channel of the
//    family-16 table (51) from byte 0, the location-aware-regulatory word
//    at 0xA0E (0), a pattern elsewhere;
//  - section 10, exactly 2,048 bytes (a pattern; the adapter only needs it
//    to exist, so its MAC comes from the chip's registers);
//  - section 11, 16 bytes: the override MAC at bytes 2-7 in the adapter's
//    order 3, 2, 5, 4, 7, 6;
//  - section 12, 64 bytes: word 0 radio configuration 0x1234, word 2 SKU
//    0x000F (2.4 GHz, 5 GHz, 11n, 11ac).
// Calibration results {UINT16 type, UINT16 length, data}: the configuration
// (type 1), non-channel (type 2), 7 groups of type 4 and 9 of type 5 (their
// data starts with the group), lengths 40 to 196 bytes.
#ifndef EMULATOR_INTEL_WIFI_IWL_NVM_GENERATOR_H_
#define EMULATOR_INTEL_WIFI_IWL_NVM_GENERATOR_H_

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace fwemu {

constexpr uint16_t kIwl8265NvmVersion   = 0x0E40;
constexpr uint16_t kIwl8265RadioConfig  = 0x1234;
constexpr uint16_t kIwl8265Sku          = 0x000F;
constexpr std::array<uint8_t, 6> kIwl8265ChipMac     = { 0x02, 0x1B, 0x21, 0x8A, 0x42, 0x65 };
constexpr std::array<uint8_t, 6> kIwl8265OverrideMac = { 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE };

// NVM sections by number.
std::map<uint16_t, std::vector<uint8_t>> BuildIwl8265Nvm ();

// The regulatory section's channel flags, one per family-16 channel.
std::vector<uint16_t> Iwl8265ChannelFlags ();

// Calibration results in the order the INIT image reports them.
std::vector<std::vector<uint8_t>> BuildIwl8265Calibrations ();

}  // namespace fwemu

#endif
