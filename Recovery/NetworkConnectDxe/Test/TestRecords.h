// Version records built from the published tables, byte by byte, without the
// firmware's own record builder.
#ifndef NETWORK_CONNECT_TEST_RECORDS_H_
#define NETWORK_CONNECT_TEST_RECORDS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test {

// The 16 bytes of a GUID written as text ("8-4-4-4-12") in memory order.
inline std::vector<uint8_t> GuidBytes (const std::string &Text)
{
  // Widths in the format keep the eleven fields apart even where no dash separates them, so the
  // last twelve digits split into six bytes.
  unsigned D1, D2, D3, B[8];
  std::sscanf (Text.c_str (), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &D1, &D2, &D3, &B[0], &B[1], &B[2], &B[3], &B[4],
               &B[5], &B[6], &B[7]);
  // The first three GUID fields are stored little-endian and the last eight bytes as written:
  // 059EF06E becomes 6E F0 9E 05, C652 becomes 52 C6, while 9FBE stays 9F BE.
  std::vector<uint8_t> Out = { uint8_t (D1), uint8_t (D1 >> 8), uint8_t (D1 >> 16), uint8_t (D1 >> 24),
                               uint8_t (D2), uint8_t (D2 >> 8), uint8_t (D3), uint8_t (D3 >> 8) };
  for (unsigned Byte : B) {
    Out.push_back (uint8_t (Byte));
  }

  return Out;
}

// Lays out a 16-byte signature GUID followed by items of type, 16-bit length and value, closed by
// an empty 0xFF item. With the tag "p4" the record takes 83 bytes.
inline std::vector<uint8_t> VersionRecord (const std::string &Component, uint16_t Major, uint16_t Minor, uint32_t Build,
                                           const std::string &Tag)
{
  std::vector<uint8_t> Out = GuidBytes ("059EF06E-C652-4A45-9FBE-5975E369461C");
  // The length is little-endian and counts the value alone, not the three header bytes.
  auto Item = [&](uint8_t Type, const std::vector<uint8_t> &Value) {
    Out.push_back (Type);
    Out.push_back (uint8_t (Value.size ()));
    Out.push_back (uint8_t (Value.size () >> 8));
    Out.insert (Out.end (), Value.begin (), Value.end ());
  };
  // The tag is stored as 16-bit characters with a terminator, so "p4" becomes 70 00 34 00 00 00
  // and its item length is 6.
  std::vector<uint8_t> Text;
  for (char C : Tag) {
    Text.push_back (uint8_t (C));
    Text.push_back (0);
  }

  Text.push_back (0);
  Text.push_back (0);
  Item (8, GuidBytes (Component));
  Item (10, GuidBytes ("7AA80CF5-9185-5271-B430-D8BDFCAA9B90"));
  Item (3, { uint8_t (Major), uint8_t (Major >> 8) });
  Item (4, { uint8_t (Minor), uint8_t (Minor >> 8) });
  // Build 10942 is 0x2ABE and is written as BE 2A 00 00.
  Item (1, { uint8_t (Build), uint8_t (Build >> 8), uint8_t (Build >> 16), uint8_t (Build >> 24) });
  Item (6, Text);
  Item (0xFF, {});
  return Out;
}

inline std::vector<uint8_t> SupportRecordP4 () { return VersionRecord ("C2622256-47E0-4A8F-90CD-E4183F706F93", 5, 0, 10942, "p4"); }
inline std::vector<uint8_t> LibcRecordP13 () { return VersionRecord ("A861A0CA-E22C-409C-857F-A230E8934E02", 5, 0, 16200, "p13"); }
inline std::vector<uint8_t> LibcRecordP14 () { return VersionRecord ("A861A0CA-E22C-409C-857F-A230E8934E02", 6, 0, 17243, "p14"); }
inline std::vector<uint8_t> NetRecordP2 () { return VersionRecord ("D888024E-0588-4767-9702-01997AF590CA", 2, 0, 11069, "p2"); }
inline std::vector<uint8_t> CryptoRecordP21 () { return VersionRecord ("1AE64635-9E80-4FC0-8CE7-8C45B61EC8AE", 19, 0, 12144, "p21"); }

}  // namespace test

#endif
