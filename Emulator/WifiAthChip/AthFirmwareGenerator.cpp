// The synthetic firmware container and board data (see AthFirmwareGenerator.h).
#include "AthFirmwareGenerator.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fwemu {

namespace {

// An xorshift generator, which would stay at zero forever if its state were zero. The constant has
// bits above the 32 of the seed, so no seed can cancel it. The same seed gives the same bytes, and
// a shorter length gives a prefix of a longer one.
std::vector<uint8_t>
Pattern (uint32_t Seed, size_t Length)
{
  std::vector<uint8_t>  Out (Length);
  uint64_t              State = 0x9E3779B97F4A7C15ULL ^ Seed;
  for (size_t Index = 0; Index < Length; Index++) {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    Out[Index] = (uint8_t)(State >> 24);
  }
  return Out;
}

std::vector<uint8_t>
Word (uint32_t Value)
{
  return { (uint8_t)Value, (uint8_t)(Value >> 8), (uint8_t)(Value >> 16), (uint8_t)(Value >> 24) };
}

}  // namespace

std::vector<AthContainerElement>
AthDefaultElements ()
{
  // The array has 20 bytes with its NUL; the element takes the 19 characters alone.
  const char  Version[] = "WLAN.TF.1.0-00267-1";
  return {
    { 0, std::vector<uint8_t> (Version, Version + 19) },
    { 1, Word (0x5A1F2C00) },
    { 4, Pattern (4, kAthOtpSize) },
    { 3, Pattern (3, kAthFirmwareSize) },
    { 2, { 0x80 } },
    { 5, Word (4) },
    { 6, Word (3) },
  };
}

std::vector<uint8_t>
BuildAthContainer (const std::vector<AthContainerElement> &Elements, const std::string &Magic)
{
  std::vector<uint8_t>  Out (12, 0);
  // A shorter magic leaves zeros behind it, and a longer one is cut at 12 bytes.
  std::memcpy (Out.data (), Magic.data (), std::min<size_t> (Magic.size (), 12));
  for (const auto &Element : Elements) {
    auto  Id     = Word (Element.Id);
    auto  Length = Word ((uint32_t)Element.Data.size ());
    Out.insert (Out.end (), Id.begin (), Id.end ());
    Out.insert (Out.end (), Length.begin (), Length.end ());
    Out.insert (Out.end (), Element.Data.begin (), Element.Data.end ());
    // The length field keeps the unpadded size. The 19-byte version text ends at 12 + 8 + 19 = 39
    // and is padded to 40, so the next header starts aligned.
    Out.resize ((Out.size () + 3) & ~(size_t)3, 0);
  }
  return Out;
}

const AthFirmwareFiles &
AthFirmware ()
{
  static const AthFirmwareFiles  Files = [] {
    AthFirmwareFiles  Built;
    auto              Elements = AthDefaultElements ();
    for (const auto &Element : Elements) {
      if (Element.Id == 4) {
        Built.Otp = Element.Data;
      } else if (Element.Id == 3) {
        Built.Firmware = Element.Data;
      }
    }
    Built.Container = BuildAthContainer (Elements);
    Built.BoardData = Pattern (0xB0A2D, kAthBoardDataSize);
    // Headers and padding count too: 12 + 28 + 12 + 23,760 + 582,060 + 3 * 12 = 605,908. Changing
    // an element's size means changing the constant as well.
    if (Built.Container.size () != kAthContainerSize) {
      throw std::logic_error ("firmware container has the wrong size");
    }
    return Built;
  }();
  return Files;
}

std::string
AthFirmwareManifest (const AthFirmwareFiles &Files)
{
  const struct {
    const char                  *Name;
    const std::vector<uint8_t>  *Bytes;
  } Items[] = {
    { "container", &Files.Container }, { "board-data", &Files.BoardData }, { "otp", &Files.Otp }, { "firmware", &Files.Firmware },
  };
  std::string  Out = "synthetic files (seeded pseudo-random content)\n";
  for (const auto &Item : Items) {
    unsigned char  Digest[SHA256_DIGEST_LENGTH];
    SHA256 (Item.Bytes->data (), Item.Bytes->size (), Digest);
    char  Line[160];
    // The prefix takes 32 characters and the digest 64, so a line fits the buffer with room to
    // spare.
    int   At = std::snprintf (Line, sizeof (Line), "%-10s %7zu bytes sha256 ", Item.Name, Item.Bytes->size ());
    for (unsigned char Byte : Digest) {
      At += std::snprintf (Line + At, sizeof (Line) - At, "%02x", Byte);
    }
    Out += Line;
    Out += "\n";
  }
  return Out;
}

}  // namespace fwemu
