/** @file
  The Atheros Wi-Fi UNDI driver's identity: its component version record,
  which the UNDI frame's entry point has registered before the driver binds
  anything (the records of the linked libraries come from their
  constructors).
**/
#include "AthWifiDxeImpl.h"

#include <Guid/ComponentVersionRecord.h>
#include <Library/FirmwareSupportLib.h>

STATIC constexpr GUID  mAthWifiComponentGuid = { 0x86C17F69, 0x6A91, 0x451A, { 0x86, 0xB6, 0xF9, 0x2E, 0xBC, 0x60, 0x28, 0x31 } };
STATIC constexpr auto  mAthWifiVersionRecord = MakeComponentVersionRecord (mAthWifiComponentGuid, 16, 6, 12169, u"local");

VOID
Wifi_Nic_Register_Version_Records (
  VOID
  )
{
  RegisterModuleVersionRecord (mAthWifiVersionRecord.Bytes, sizeof (mAthWifiVersionRecord.Bytes));
}
