/** @file
  The MAC layer and receive queues behind the NIC operations, as far as
  this adapter has them: each reports the operation as not supported, and
  nothing is queued for the station.
**/
#include "AthWifiDxeImpl.h"

#define ATH10K_EOPNOTSUPP  95

INT32 Ath10kMacAddInterface (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif) { return -ATH10K_EOPNOTSUPP; }
INT32 Ath10kMacBssAssoc (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_BSS_CONF_RECORD *BssConf) { return -ATH10K_EOPNOTSUPP; }
INT32 Ath10kMacBssDisassoc (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif) { return -ATH10K_EOPNOTSUPP; }
INT32 Ath10kMacAssignChannel (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Context) { return -ATH10K_EOPNOTSUPP; }
INT32 Ath10kMacStationState (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 OldState, UINT32 NewState) { return -ATH10K_EOPNOTSUPP; }
INT32 Ath10kMacSetKey (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 Command, WIFI_KEY_RECORD *Key) { return -ATH10K_EOPNOTSUPP; }
INT32 Ath10kMacUnassignChannel (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif) { return -ATH10K_EPERM; }
INT32 Ath10kMacRemoveInterface (ATH10K_ADAPTER_RECORD *Adapter, WIFI_VIF_RECORD *Vif) { return -ATH10K_EOPNOTSUPP; }

