// The generator of the Atheros QCA9377 driver's firmware container and
// board data: synthetic files with the sizes and layout the driver expects
// (the driver only moves the images, so their bytes are a seeded
// pseudo-random pattern of each element's own).
//
// Container (605,908 bytes): "QCA-ATH10K" and its NUL padded to 12 bytes,
// then elements {UINT32 id, UINT32 length, data padded to 4}: id 0 version
// text "WLAN.TF.1.0-00267-1" (19 bytes), id 1 timestamp (4), id 4 OTP image
// (23,749), id 3 firmware image (582,052), id 2 feature bits (1 byte, 0x80),
// id 5 WMI interface version (4 bytes, 4), id 6 HTT interface version
// (4 bytes, 3).  Board data: 8,124 bytes.
//
// The build runs AthFirmwareGen, which writes both as a module source the
// driver links and a manifest of SHA-256 digests; the chip model uses the
// same files to decide whether an image arrived intact, and tests build
// broken containers from the element list.
#ifndef EMULATOR_WIFI_ATH_CHIP_ATH_FIRMWARE_GENERATOR_H_
#define EMULATOR_WIFI_ATH_CHIP_ATH_FIRMWARE_GENERATOR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fwemu {

struct AthContainerElement {
  uint32_t              Id;
  std::vector<uint8_t>  Data;
};

struct AthFirmwareFiles {
  std::vector<uint8_t>  Container;
  std::vector<uint8_t>  BoardData;
  std::vector<uint8_t>  Otp;          ///< id 4 as it is in the container
  std::vector<uint8_t>  Firmware;     ///< id 3
};

constexpr uint32_t  kAthContainerSize = 605908;
constexpr uint32_t  kAthBoardDataSize = 8124;
constexpr uint32_t  kAthOtpSize       = 23749;
constexpr uint32_t  kAthFirmwareSize  = 582052;

/// The elements of the shipped container, in file order.
std::vector<AthContainerElement> AthDefaultElements ();
/// A container of these elements behind the given magic (12 bytes, NUL padded).
std::vector<uint8_t> BuildAthContainer (const std::vector<AthContainerElement> &Elements, const std::string &Magic = "QCA-ATH10K");
/// The shipped files (deterministic; built once).
const AthFirmwareFiles &AthFirmware ();
/// One line per file and image: size and SHA-256.
std::string AthFirmwareManifest (const AthFirmwareFiles &Files);

}  // namespace fwemu

#endif
