// The generator of the Intel chip "8265"'s firmware file, a synthetic file
// in the chip vendor's TLV firmware format, and its manifest.
//
// The file: dword 0 = 0, "IWL\n", a 30-character name of our own in bytes
// 8-71, version 22 at byte 72, build 361476 at byte 76, then 40 TLVs from
// byte 88 (types 6, 7, 18, 19 x12, 20 x13, 22 x3, 23, 27, 28, 29, 30 x3,
// 31, 36), 1,208,096 bytes in all.  Section bytes are a pseudo-random
// pattern of each section's own; the runtime image (TLV 19) carries the
// separators 0xFFFFCCCC and 0xAAAABBBB, the INIT image (TLV 20) one
// 0xFFFFCCCC, each separator with 4 data bytes so that a copy of the
// sections that stops at the first empty one goes on past it.
//
// The build runs the generator (IwlFirmwareGen) and links its output into
// the transport module; the chip model uses the same manifest to decide
// whether an image arrived intact.
#ifndef EMULATOR_INTEL_WIFI_IWL_FIRMWARE_GENERATOR_H_
#define EMULATOR_INTEL_WIFI_IWL_FIRMWARE_GENERATOR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fwemu {

struct IwlFirmwareSection {
  uint32_t              Offset;   // device load offset or a separator
  std::vector<uint8_t>  Bytes;
};

// One firmware image as the chip sees it: the sections of each processor,
// in load order, and the file's section list (separators included).
struct IwlFirmwareImage {
  std::string                      Name;        // "runtime", "INIT", ...
  uint32_t                         TlvType;     // 19 or 20 in the file
  std::vector<IwlFirmwareSection>  Sections;    // as in the file
  bool                             Secure   = false;
  bool                             DualCpus = true;

  // Sections one processor loads (0: before the first separator, 1: after
  // it, up to the next separator or the end).
  std::vector<const IwlFirmwareSection *> Run (int Cpu) const;
};

struct IwlFirmwareFile {
  std::vector<uint8_t>           Bytes;
  std::vector<IwlFirmwareImage>  Images;      // runtime, INIT
  std::vector<uint32_t>          TlvTypes;    // in file order
};

constexpr uint32_t kIwl8265FirmwareSize    = 1208096;
constexpr uint32_t kIwl8265FirmwareVersion = 22;
constexpr uint32_t kIwl8265FirmwareBuild   = 361476;
constexpr uint32_t kIwl8265ScanChannels    = 51;
constexpr uint32_t kIwl8265PhyConfig       = 0x00330001;   // antennas A and B for transmit and receive
constexpr uint32_t kIwl8265FirmwareFlags   = 0x00021210;   // bits 4, 9, 12 and 17
extern const char  kIwl8265FirmwareName[31];

// Builds the file (deterministic).
IwlFirmwareFile BuildIwl8265Firmware ();

// The manifest: one line per TLV and section (type, offset, size, digest
// of the bytes), for the closing note and for readers of the image.
std::string IwlFirmwareManifest (const IwlFirmwareFile &File);

// Synthetic section bytes: a pattern seeded by Seed.
std::vector<uint8_t> IwlSectionPattern (uint32_t Seed, size_t Size);

}  // namespace fwemu

#endif
