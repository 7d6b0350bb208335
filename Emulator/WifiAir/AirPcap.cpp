/*
 * Writes captured frames to a pcap file and reads such files back. Open writes the 24-byte global
 * header, then each Write adds a 16-byte record header and the frame through Put, which flushes
 * every time. Errors on the way are remembered in Failure and surface only from Close. Read is
 * independent of an open capture and loads the whole file before parsing it.
 */
#include "AirPcap.h"

#include <cerrno>
#include <cstring>

namespace fwair {

namespace {

void
Put32 (std::vector<uint8_t> &Out, uint32_t Value)
{
  // Lowest byte first on any host: 0xA1B2C3D4 is stored as D4 C3 B2 A1.
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back (uint8_t (Value >> Shift));
  }
}

uint32_t
Get32 (const uint8_t *P)
{
  return uint32_t (P[0]) | (uint32_t (P[1]) << 8) | (uint32_t (P[2]) << 16) | (uint32_t (P[3]) << 24);
}

}  // namespace

AirPcap::~AirPcap ()
{
  Close ();
}

bool
AirPcap::Open (const std::string &Path)
{
  Close ();
  File = std::fopen (Path.c_str (), "wb");
  if (File == nullptr) {
    return false;
  }

  std::vector<uint8_t>  Header;
  Put32 (Header, kPcapMagic);
  Header.push_back (2);            // version 2.4
  Header.push_back (0);
  Header.push_back (4);
  Header.push_back (0);
  Put32 (Header, 0);               // this zone
  Put32 (Header, 0);               // sigfigs
  Put32 (Header, 65535);           // snap length
  Put32 (Header, kLinkTypeIeee80211);
  // This must come after Close, which may record an error of the previous file, and before Put,
  // which writes nothing while Failure is set.
  Failure = 0;
  Put (Header);
  return true;
}

void
AirPcap::Put (const std::vector<uint8_t> &Bytes)
{
  // The first failure is kept: a capture with a frame missing is no capture.
  if ((Failure == 0) &&
      ((std::fwrite (Bytes.data (), 1, Bytes.size (), File) != Bytes.size ()) || (std::fflush (File) != 0))) {
    // EIO stands in when errno is 0, so that a failure is not mistaken for success.
    Failure = (errno != 0) ? errno : EIO;
  }
}

int
AirPcap::Close ()
{
  if (File != nullptr) {
    if ((std::fclose (File) != 0) && (Failure == 0)) {
      Failure = (errno != 0) ? errno : EIO;
    }
    File = nullptr;
  }
  return Failure;
}

void
AirPcap::Write (uint64_t TimeNs, const std::vector<uint8_t> &Frame)
{
  if (File == nullptr) {
    return;
  }

  std::vector<uint8_t>  Record;
  Put32 (Record, uint32_t (TimeNs / 1000000000ULL));
  // Nanoseconds below a microsecond are dropped: 1500002999 ns is stored as 1 s and 500002 us.
  Put32 (Record, uint32_t ((TimeNs % 1000000000ULL) / 1000));
  // Captured and original length are equal, as frames are stored uncut.
  Put32 (Record, uint32_t (Frame.size ()));
  Put32 (Record, uint32_t (Frame.size ()));
  Record.insert (Record.end (), Frame.begin (), Frame.end ());
  Put (Record);
}

std::vector<AirPcap::Record>
AirPcap::Read (const std::string &Path, bool *Ok, uint32_t *LinkType)
{
  std::vector<Record>  Records;
  *Ok = false;
  std::FILE  *In = std::fopen (Path.c_str (), "rb");
  if (In == nullptr) {
    return Records;
  }

  std::vector<uint8_t>  Data;
  uint8_t               Chunk[4096];
  size_t                Got;
  while ((Got = std::fread (Chunk, 1, sizeof (Chunk), In)) > 0) {
    Data.insert (Data.end (), Chunk, Chunk + Got);
  }

  std::fclose (In);
  // A byte-swapped pcap file fails the magic check too.
  if ((Data.size () < 24) || (Get32 (Data.data ()) != kPcapMagic)) {
    return Records;
  }

  if (LinkType != nullptr) {
    *LinkType = Get32 (Data.data () + 20);
  }

  size_t  Offset = 24;
  while (Offset < Data.size ()) {
    if (Data.size () - Offset < 16) {
      return {};
    }

    uint32_t  Captured = Get32 (Data.data () + Offset + 8);
    // At least 16 bytes remain here, so the subtraction cannot wrap around. One bad record
    // discards those already read.
    if ((Captured > 65535) || (Data.size () - Offset - 16 < Captured)) {
      return {};
    }

    Record  R;
    R.TimeNs = uint64_t (Get32 (Data.data () + Offset)) * 1000000000ULL + uint64_t (Get32 (Data.data () + Offset + 4)) * 1000ULL;
    R.Frame.assign (Data.begin () + long (Offset + 16), Data.begin () + long (Offset + 16 + Captured));
    Records.push_back (std::move (R));
    Offset += 16 + Captured;
  }

  *Ok = true;
  return Records;
}

}  // namespace fwair
