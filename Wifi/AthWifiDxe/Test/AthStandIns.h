// Stand-ins for the adapter's layers not built yet (core start, band
// registration, radio start, the HTT transmit, the receive sorter), so
// tests can run a started adapter.  The core stand-in does what the real core
// start leaves behind for the bus: receive buffers posted (bus start) and
// the copy-engine service timer running.
#ifndef ATH_WIFI_TEST_ATH_STAND_INS_H_
#define ATH_WIFI_TEST_ATH_STAND_INS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "AthWifiDxeImpl.h"

namespace athtest {

struct SentFrame {
  UINT32                TxMode;
  UINT8                 Tid;
  UINT8                 VdevId;
  std::vector<uint8_t>  Frame;
};

struct SortedFrame {
  std::vector<uint8_t>   Frame;
  WIFI_RX_STATUS_RECORD  Status;
};

struct StandIns {
  /// Runs instead of the core start when set (tests that bring the
  /// firmware up step by step).
  std::function<INT32 (ATH10K_ADAPTER_RECORD *)>  CoreStart;
  unsigned                 CoreStarts  = 0;
  UINT64                   FeatureBitsSeen = 0;
  std::vector<SortedFrame> Sorted;
  bool                     SorterTakes = false;   ///< the receive sorter keeps the pages it is given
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

/// The core start's steps in their order, as far as the firmware download,
/// HTC and WMI reach (the HTT steps are left out): stops after step Last
/// (1-17) or at the first failure, which it returns.  From step 11 on a
/// failure cancels and closes the service timer.
INT32 RunCoreStart (ATH10K_ADAPTER_RECORD *Adapter, unsigned Last = 17);
/// HTT data messages the stand-in endpoint received.
extern unsigned  HttMessages;

}  // namespace athtest

#endif
