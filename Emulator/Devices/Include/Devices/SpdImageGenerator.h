/** @file
  SPD images for the SPD EEPROM model and the memory-down data, one per
  memory type.  The bytes are synthetic: the memory-type byte (2) and the
  extended-profile headers are where the memory code looks for them, every
  other byte is a pattern that is never 0 (so a test can tell a byte that
  was read from one that was not), not the data of any real module.

    DDR3     type 0x0B, extended-profile header at 0xB0 (valid: byte 0xB3
             AND 0xFE = 0x12);
    DDR4     type 0x0C, extended-profile header at 0x180 (valid: byte
             0x183 = 0x20);
    LPDDR3   type 0x0F;
    memory-down type 0xF1.
**/
#ifndef EMU_DEVICES_SPD_IMAGE_GENERATOR_H_
#define EMU_DEVICES_SPD_IMAGE_GENERATOR_H_

#include <cstdint>
#include <vector>

namespace emu {

enum class SpdType : uint8_t {
  Ddr3       = 0x0B,
  Ddr4       = 0x0C,
  Lpddr3     = 0x0F,
  MemoryDown = 0xF1,
};

/// The 512-byte image; ValidProfile decides the extended-profile header
/// of DDR3 and DDR4 images (the other types have none).
std::vector<uint8_t> MakeSpdImage (SpdType Type, bool ValidProfile = true);

/// The pattern byte MakeSpdImage puts at Offset (outside byte 2 and the headers).
uint8_t SpdPatternByte (SpdType Type, unsigned Offset);

}  // namespace emu

#endif
