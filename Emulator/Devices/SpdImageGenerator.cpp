/** @file
  Synthetic SPD images per memory type.
**/
#include <Devices/SpdImageGenerator.h>

namespace emu {

uint8_t
SpdPatternByte (SpdType Type, unsigned Offset)
{
  return (uint8_t)(1 + (Offset * 37 + (unsigned)Type) % 255);
}

std::vector<uint8_t>
MakeSpdImage (SpdType Type, bool ValidProfile)
{
  std::vector<uint8_t>  Image (512);

  for (unsigned Offset = 0; Offset < Image.size (); Offset++) {
    Image[Offset] = SpdPatternByte (Type, Offset);
  }

  Image[2] = (uint8_t)Type;
  if (Type == SpdType::Ddr3) {
    Image[0xB0] = 0x0C;
    Image[0xB1] = 0x4A;
    Image[0xB3] = ValidProfile ? 0x13 : 0x21;
  } else if (Type == SpdType::Ddr4) {
    Image[0x180] = 0x0C;
    Image[0x181] = 0x4A;
    Image[0x183] = ValidProfile ? 0x20 : 0x12;
  }

  return Image;
}

}  // namespace emu
