/** @file
  Rate-scaling slots of the transport.  The link-quality tables are not
  built by this version of the module: the slots are present and do
  nothing, so an adapter that calls them keeps the firmware's own rates.
**/
#include "IntelWifiFirmwareDxeImpl.h"

VOID
EFIAPI
IwlRateScaleInitStation (
  IN VOID     *Context,
  IN VOID     *Station,
  IN UINT32   Band,
  IN BOOLEAN  Initial
  )
{
}

VOID *
EFIAPI
IwlRateScaleGetStationArea (
  IN VOID  *Station
  )
{
  return NULL;
}

VOID
EFIAPI
IwlRateScaleTxStatus (
  IN VOID  *Context,
  IN VOID  *TidInfo,
  IN VOID  *StationArea,
  IN VOID  *TxReport
  )
{
}
