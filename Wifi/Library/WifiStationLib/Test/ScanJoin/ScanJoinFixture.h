// Fixtures of the scan and join tests: the station's band records taken
// from an emulated radio, hand-built beacons, an independent reader of
// EFI_80211_GET_NETWORKS_RESULT, and a station started on the emulated air.
#ifndef WIFI_STATION_TEST_SCAN_JOIN_FIXTURE_H_
#define WIFI_STATION_TEST_SCAN_JOIN_FIXTURE_H_

#include <DxeTest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "AirWifiAdapter.h"
#include "FakeSupplicant.h"
#include "WifiAirMedium.h"
#include "WifiScanJoin.h"

namespace scanjoin {

using fwair::Bytes;
using fwair::MacAddress;

inline const MacAddress  kStationMac = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

/// A beacon (or probe response) built element by element; elements are
/// appended verbatim so a test can truncate or oversize them.
struct BeaconBuilder {
  uint8_t     Subtype    = 0x80;
  MacAddress  Bssid      = { 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01 };
  uint16_t    Capability = 0x0001;
  Bytes       Elements;

  BeaconBuilder &Ssid (const std::string &S) { return Element (0, Bytes (S.begin (), S.end ())); }
  BeaconBuilder &Channel (uint8_t C) { return Element (3, { C }); }
  BeaconBuilder &Element (uint8_t Id, const Bytes &Body)
  {
    Elements.push_back (Id);
    Elements.push_back (uint8_t (Body.size ()));
    Elements.insert (Elements.end (), Body.begin (), Body.end ());
    return *this;
  }
  BeaconBuilder &Raw (const Bytes &B)
  {
    Elements.insert (Elements.end (), B.begin (), B.end ());
    return *this;
  }
  Bytes Build () const
  {
    Bytes  F (24, 0);
    F[0] = Subtype;
    std::memset (&F[4], 0xFF, 6);
    std::memcpy (&F[10], Bssid.data (), 6);
    std::memcpy (&F[16], Bssid.data (), 6);
    Bytes  Fixed (8, 0);
    Fixed.push_back (100);
    Fixed.push_back (0);
    Fixed.push_back (uint8_t (Capability));
    Fixed.push_back (uint8_t (Capability >> 8));
    F.insert (F.end (), Fixed.begin (), Fixed.end ());
    F.insert (F.end (), Elements.begin (), Elements.end ());
    return F;
  }
};

/// An RSN element body: version 1, group, pairwise and AKM lists (each
/// selector 00-0F-AC-type), no capabilities field.  Counts may lie.
inline Bytes
RsnBody (uint8_t Group, std::vector<uint8_t> Pairwise, std::vector<uint8_t> Akm, int PairwiseCount = -1, int AkmCount = -1,
         const Bytes &Oui = { 0x00, 0x0F, 0xAC })
{
  Bytes  B = { 1, 0 };
  B.insert (B.end (), Oui.begin (), Oui.end ());
  B.push_back (Group);
  uint16_t  Count = uint16_t (PairwiseCount < 0 ? Pairwise.size () : PairwiseCount);
  B.push_back (uint8_t (Count));
  B.push_back (uint8_t (Count >> 8));
  for (uint8_t T : Pairwise) {
    B.insert (B.end (), Oui.begin (), Oui.end ());
    B.push_back (T);
  }
  Count = uint16_t (AkmCount < 0 ? Akm.size () : AkmCount);
  B.push_back (uint8_t (Count));
  B.push_back (uint8_t (Count >> 8));
  for (uint8_t T : Akm) {
    B.insert (B.end (), Oui.begin (), Oui.end ());
    B.push_back (T);
  }
  return B;
}

/// One network as read back from a GetNetworks result by byte offsets.
struct ParsedNetwork {
  uint32_t              BssType;
  std::string           Ssid;
  uint8_t               Quality;
  std::vector<uint8_t>  AkmTypes;
  std::vector<uint8_t>  CipherTypes;
};

/// Reads an EFI_80211_GET_NETWORKS_RESULT from its bytes: the count, 64-byte
/// descriptions from offset 8, and suite records (UINT16 count, 4-byte
/// selectors) that must lie inside the Size bytes of the buffer and carry
/// the OUI 00-0F-AC.  Ok is false on any violation.
inline std::vector<ParsedNetwork>
ReadNetworksResult (const void *Buffer, size_t Size, bool *Ok)
{
  const uint8_t               *B = static_cast<const uint8_t *>(Buffer);
  std::vector<ParsedNetwork>  List;
  *Ok = false;
  if ((B == nullptr) || (Size < 8)) {
    return List;
  }
  size_t  Count = B[0];
  if (8 + 64 * Count > Size) {
    return List;
  }
  auto Record = [&](uint64_t Address, std::vector<uint8_t> *Types) -> bool {
    uint64_t  Base = reinterpret_cast<uint64_t>(B);
    if ((Address < Base + 8 + 64 * Count) || (Address + 6 > Base + Size)) {
      return false;
    }
    const uint8_t  *R = reinterpret_cast<const uint8_t *>(Address);
    uint16_t        N = uint16_t (R[0] | (R[1] << 8));
    size_t          Bytes = 6 + 4 * (N > 1 ? N - 1 : 0);
    if (Address + Bytes > Base + Size) {
      return false;
    }
    for (uint16_t I = 0; I < N; I++) {
      if ((R[2 + 4 * I] != 0x00) || (R[3 + 4 * I] != 0x0F) || (R[4 + 4 * I] != 0xAC)) {
        return false;
      }
      Types->push_back (R[5 + 4 * I]);
    }
    return true;
  };
  for (size_t I = 0; I < Count; I++) {
    const uint8_t  *D = B + 8 + 64 * I;
    ParsedNetwork  N;
    std::memcpy (&N.BssType, D, 4);
    if (D[4] > 32) {
      return {};
    }
    N.Ssid.assign (reinterpret_cast<const char *>(D + 5), D[4]);
    uint64_t  Akm, Cipher;
    std::memcpy (&Akm, D + 40, 8);
    std::memcpy (&Cipher, D + 48, 8);
    N.Quality = D[56];
    if (!Record (Akm, &N.AkmTypes) || !Record (Cipher, &N.CipherTypes)) {
      return {};
    }
    List.push_back (N);
  }
  *Ok = true;
  return List;
}

/// Size of a result buffer as the pool framing records it.
inline size_t
PoolDataSize (const void *Buffer)
{
  uint64_t  Total;
  std::memcpy (&Total, static_cast<const uint8_t *>(Buffer) - 8, 8);
  return size_t (Total - 24 - 16);
}

/// The station's band records, filled from an emulated radio.
class BandsTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    gBS = BS ();
    gST = ST ();
    gRT = RT ();
    std::memset (&gWifiSm, 0, sizeof (gWifiSm));
    std::memset (&gWifiConnection, 0, sizeof (gWifiConnection));
    UseRadio (fwair::AirRadio::DualBand ());
  }

  void TearDown () override
  {
    ScanCacheFlushAll ();
    for (auto &B : Bands) {
      gWifiSm.Bands[&B - Bands] = nullptr;
    }
    gWifiSm.ResultsCounter = nullptr;
    fw::DxeTest::TearDown ();
  }

  void UseRadio (const fwair::AirRadio &R)
  {
    Radio = R;
    for (uint32_t Band = 0; Band < WIFI_NUM_BANDS; Band++) {
      WIFI_BAND_RECORD  &Record = Bands[Band];
      std::memset (&Record, 0, sizeof (Record));
      Record.Band         = Band;
      Record.Channels     = Radio.Channels[Band].empty () ? nullptr : Radio.Channels[Band].data ();
      Record.ChannelCount = INT32 (Radio.Channels[Band].size ());
      Record.Bitrates     = Radio.Rates[Band].empty () ? nullptr : Radio.Rates[Band].data ();
      Record.BitrateCount = INT32 (Radio.Rates[Band].size ());
      Record.HtCap        = Radio.Ht[Band];
      Record.VhtCap       = Radio.Vht[Band];
      gWifiSm.Bands[Band] = &Record;
    }
    gWifiSm.ResultsCounter = &Counter;
  }

  fwair::AirRadio   Radio;
  WIFI_BAND_RECORD  Bands[WIFI_NUM_BANDS];
  UINT32            Counter = 0;
};

}  // namespace scanjoin

#endif
