/** @file
  The adapter's key-installed callback of the state machine.
**/
#include "WifiStationImpl.h"
#include "WifiDataPathImpl.h"

VOID
EFIAPI
NotifyKeyInstalled (
  VOID
  )
{
  gWifiConnection.KeysInHardware       = TRUE;
  gWifiStation.Security.KeysInHardware = TRUE;
}
