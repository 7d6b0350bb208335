// What the station handed to the chip's Transmit, as the data-path tests
// record it: the frame, the key it was handed over with, and for TKIP the
// per-packet key the station computes for it.
#ifndef WIFI_STATION_TEST_SENT_FRAME_H_
#define WIFI_STATION_TEST_SENT_FRAME_H_

#include <cstdint>
#include <vector>

#include <Library/WifiStationLib.h>

namespace wifitest {

struct SentFrame {
  std::vector<uint8_t>  Frame;
  bool                  HasKey = false;
  WIFI_KEY_RECORD       Key {};
  std::vector<uint8_t>  Phase2;
};

inline SentFrame
RecordTransmit (const WIFI_TX_REQUEST_RECORD *Request)
{
  SentFrame  S;
  S.Frame.assign (Request->Frame, Request->Frame + Request->Length);
  if (Request->Key != nullptr) {
    S.HasKey = true;
    S.Key    = *Request->Key;
    if (Request->Key->Cipher == WIFI_CIPHER_SUITE_TKIP) {
      uint8_t  Key[16];
      WifiGetTkipTxPhase2Key (Request->Key, Key);
      S.Phase2.assign (Key, Key + 16);
    }
  }
  return S;
}

}  // namespace wifitest

#endif
