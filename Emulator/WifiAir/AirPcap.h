// A pcap file of 802.11 frames (link type 105), one record per frame that
// crossed the emulated air, time-stamped with the emulator's virtual clock.
#ifndef EMULATOR_WIFI_AIR_AIR_PCAP_H_
#define EMULATOR_WIFI_AIR_AIR_PCAP_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fwair {

constexpr uint32_t kPcapMagic        = 0xA1B2C3D4;
constexpr uint32_t kLinkTypeIeee80211 = 105;

class AirPcap {
public:
  AirPcap () = default;
  ~AirPcap ();
  AirPcap (const AirPcap &)            = delete;
  AirPcap &operator= (const AirPcap &) = delete;

  /// Starts a new file (global header written); false when it cannot be created.
  bool Open (const std::string &Path);
  /// Closes the file; the errno of the first write, flush or close that
  /// failed since Open (0: the whole capture is in the file).
  int  Close ();
  bool IsOpen () const { return File != nullptr; }

  void Write (uint64_t TimeNs, const std::vector<uint8_t> &Frame);

  struct Record {
    uint64_t              TimeNs;
    std::vector<uint8_t>  Frame;
  };

  /// Reads a file written by Write (or any little-endian pcap file of link
  /// type 105).  Empty with Ok false on a damaged file.
  static std::vector<Record> Read (const std::string &Path, bool *Ok, uint32_t *LinkType = nullptr);

private:
  void Put (const std::vector<uint8_t> &Bytes);

  std::FILE  *File = nullptr;
  int        Failure = 0;
};

}  // namespace fwair

#endif
