// The Atheros adapter's tests whose layers above the bus are the stand-ins
// of AthStandIns.h.
#ifndef ATH_WIFI_TEST_ATH_WIFI_FIXTURE_H_
#define ATH_WIFI_TEST_ATH_WIFI_FIXTURE_H_

#include "AthChipFixture.h"
#include "AthStandIns.h"

namespace athtest {

class AthWifiTest : public AthChipTest {
protected:
  void SetUp () override
  {
    Layers () = StandIns ();
    AthChipTest::SetUp ();
  }
};

}  // namespace athtest

#endif
