/** @file
  Flash images with a descriptor, for the SPI flash model.
**/
#include <Devices/SpiFlashImageGenerator.h>

#include <cstring>

namespace emu {

namespace {

// The bounds check comes first: at() throws std::out_of_range if the last of the four bytes lies
// past the image, so nothing is partly written.
void Put32 (std::vector<uint8_t> &Image, uint32_t Offset, uint32_t Value)
{
  (void)Image.at (Offset + 3);
  std::memcpy (Image.data () + Offset, &Value, 4);
}

// Counts doublings of 512 KiB until Size fits, so sizes between steps round up: 1 MiB gives 1, 16
// MiB gives 5, and 512 KiB or less gives 0.
uint32_t Density (uint32_t Size)
{
  uint32_t  N = 0;
  while ((0x80000u << N) < Size) {
    N++;
  }
  return N;
}

}  // namespace

FlashLayout FlashLayout::Default ()
{
  FlashLayout  L;
  L.Regions[0] = FlashRegionRange{ 0, 0x1000 };
  L.Regions[1] = FlashRegionRange{ 0x800000, 0x800000 };
  L.Regions[2] = FlashRegionRange{ 0x1000, 0x7FF000 };
  for (unsigned i = 0; i < 64; i++) {
    L.PchStraps.push_back ((uint8_t)(0xA0 + i));
  }
  for (unsigned i = 0; i < 8; i++) {
    L.CpuStraps.push_back ((uint8_t)(0xC0 + i));
  }
  return L;
}

FlashLayout FlashLayout::Small ()
{
  FlashLayout  L = Default ();
  L.ComponentSizes = { 1u << 20 };
  L.Regions[1]     = FlashRegionRange{ 0x80000, 0x80000 };
  L.Regions[2]     = FlashRegionRange{ 0x1000, 0x7F000 };
  return L;
}

std::vector<uint8_t> BuildFlashImage (const FlashLayout &L)
{
  uint32_t  Total = 0;
  for (uint32_t Size : L.ComponentSizes) {
    Total += Size;
  }
  std::vector<uint8_t>  Image (Total, 0xFF);

  Put32 (Image, 0x10, 0x0FF0A55A);
  Put32 (Image, 0x14, 0x03u | ((uint32_t)(L.ComponentSizes.size () - 1) << 8) | (0x04u << 16) | (5u << 24));
  // Strap lengths are stored in 32-bit words: 64 bytes of PCH straps become 16 here, and 8 bytes
  // of CPU straps become 2 below.
  Put32 (Image, 0x18, 0x06u | (0x10u << 16) | ((uint32_t)(L.PchStraps.size () / 4) << 24));
  Put32 (Image, 0x1C, 0x20u | ((uint32_t)(L.CpuStraps.size () / 4) << 8));

  uint32_t  Components = Density (L.ComponentSizes.at (0));
  if (L.ComponentSizes.size () > 1) {
    Components |= Density (L.ComponentSizes[1]) << 4;
  }
  Put32 (Image, 0x30, Components);

  for (unsigned n = 0; n < 6; n++) {
    // An absent region gets base 0x7FFF and limit 0; a limit below the base marks it unused.
    uint32_t  Value = 0x7FFF;
    if (L.Regions[n]) {
      uint32_t  Base  = L.Regions[n]->Base >> 12;
      // The limit is inclusive, hence the -1: base 0x800000 with size 0x800000 yields 0x800 and
      // 0xFFF, stored as 0x0FFF0800.
      uint32_t  Limit = (L.Regions[n]->Base + L.Regions[n]->Size - 1) >> 12;
      Value = Base | (Limit << 16);
    }
    Put32 (Image, 0x40 + 4 * n, Value);
  }

  Put32 (Image, 0x60, ((uint32_t)L.BiosReadAccess << 8) | ((uint32_t)L.BiosWriteAccess << 20));
  std::memcpy (&Image[kPchStrapOffset], L.PchStraps.data (), L.PchStraps.size ());
  std::memcpy (&Image[kCpuStrapOffset], L.CpuStraps.data (), L.CpuStraps.size ());
  return Image;
}

}  // namespace emu
