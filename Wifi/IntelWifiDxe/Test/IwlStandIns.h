// Stand-ins for the adapter's layers after the INIT image (runtime
// bring-up, receive rows, interfaces, stations, keys), so tests can run a
// started adapter and see what the operation mode handed them.
#ifndef INTEL_WIFI_TEST_IWL_STAND_INS_H_
#define INTEL_WIFI_TEST_IWL_STAND_INS_H_

#include <cstdint>

#include "IntelWifiDxeImpl.h"

namespace iwltest {

struct StandIns {
  INT32     RuntimeResult = 0;   ///< the runtime bring-up's result
  unsigned  RuntimeStarts = 0;
  unsigned  MpduPackets   = 0;   ///< received MPDUs handed to the receive row
  unsigned  CopiedMpdus   = 0;   ///< MPDUs behind a kept one in their page, handed on to be copied
  unsigned  OtherPackets  = 0;   ///< packets of the other stand-in rows
  INT32     KeyResult     = 0;   ///< the station key command's result
};

StandIns &Layers ();

}  // namespace iwltest

#endif
