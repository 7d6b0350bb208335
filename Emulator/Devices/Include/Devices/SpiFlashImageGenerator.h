/** @file
  Builds flash images with a descriptor: components, regions (unused ones
  0x7FFF), the BIOS master's read and write permissions, and the PCH and
  processor soft straps.

  Descriptor layout written: signature 0x0FF0A55A at 0x10; map dwords at
  0x14 (component section 0x30, one or two components, region section
  0x40, six regions), 0x18 (master section 0x60, PCH straps at 0x100 and
  their length in dwords), 0x1C (processor straps at 0x200 and their length
  in dwords); the component dword (densities of 512 KB << n), the region
  dwords, the BIOS master dword (read access bits 8-19, write access bits
  20-31) and the strap bytes.
**/
#ifndef EMU_DEVICES_SPI_FLASH_IMAGE_GENERATOR_H_
#define EMU_DEVICES_SPI_FLASH_IMAGE_GENERATOR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

struct FlashRegionRange {
  uint32_t  Base;
  uint32_t  Size;
};

struct FlashLayout {
  std::vector<uint32_t>                          ComponentSizes{ 16u << 20 };   ///< powers of two, 512 KB .. 64 MB
  std::array<std::optional<FlashRegionRange>, 6> Regions{};
  uint8_t                                        BiosReadAccess = 0x0B;          ///< descriptor, BIOS, GbE
  uint8_t                                        BiosWriteAccess = 0x0A;         ///< BIOS, GbE
  std::vector<uint8_t>                           PchStraps;                      ///< multiple of 4 bytes
  std::vector<uint8_t>                           CpuStraps;                      ///< multiple of 4 bytes

  /// One 16 MB part: descriptor 4 KB, ME up to 8 MB, BIOS the top 8 MB,
  /// GbE and the others unused; 64 bytes of PCH straps, 8 of processor
  /// straps with known bytes (index i holds 0xA0 + i / 0xC0 + i).
  static FlashLayout Default ();
  /// The same on one 1 MB part: ME up to 512 KB, BIOS the top 512 KB.
  static FlashLayout Small ();
};

constexpr uint32_t kPchStrapOffset = 0x100;
constexpr uint32_t kCpuStrapOffset = 0x200;

std::vector<uint8_t> BuildFlashImage (const FlashLayout &Layout);

}  // namespace emu

#endif
