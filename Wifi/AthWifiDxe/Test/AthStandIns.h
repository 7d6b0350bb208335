// Stand-ins for the adapter's layers above the bus (firmware download and
// core start, band registration, radio start, the HTT transmit), so tests
// can run a started adapter.  The core stand-in does what the real core
// start leaves behind for the bus: receive buffers posted (bus start) and
// the copy-engine service timer running.
#ifndef ATH_WIFI_TEST_ATH_STAND_INS_H_
#define ATH_WIFI_TEST_ATH_STAND_INS_H_

#include <array>
#include <cstdint>
#include <vector>

#include "AthWifiDxeImpl.h"

namespace athtest {

struct SentFrame {
  UINT32                TxMode;
  UINT8                 Tid;
  UINT8                 VdevId;
  std::vector<uint8_t>  Frame;
};

struct StandIns {
  INT32                    CoreResult  = 0;      ///< non-zero: the core probe fails with this after power-up
  INT32                    MacResult   = 0;
  INT32                    RadioResult = 0;
  INT32                    HttTxResult = 0;
  UINT32                   HttMajor    = 2;
  UINT32                   HttMinor    = 0;
  UINT64                   FeatureBits = 0;
  std::array<uint8_t, 6>   Mac         = { 0x00, 0x03, 0x7F, 0x12, 0x34, 0x56 };
  unsigned                 CoreStops   = 0;
  std::vector<SentFrame>   HttTx;
};

StandIns &Layers ();

}  // namespace athtest

#endif
