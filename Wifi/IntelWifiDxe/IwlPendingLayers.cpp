/** @file
  The interfaces, bindings, stations and keys behind the NIC operations,
  as far as this adapter has them: they are not there yet, so each
  operation reports that it is not supported.
**/
#include "IntelWifiDxeImpl.h"

INT32 IwlRxTimeEventAnswer (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlMvmMacContextAdd (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmMacContextRemove (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmBssInfoChanged (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_BSS_CONF_RECORD *BssConf, UINT32 ChangeMask) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmBindingAdd (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, IWL_PHY_CONTEXT *Context) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmBindingRemove (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, IWL_PHY_CONTEXT *Context) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmStationState (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 OldState, UINT32 NewState) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmStartAuthTimeEvent (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmSetStationKey (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, WIFI_KEY_RECORD *Key, UINT32 KeyFlags) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmRemoveStationKey (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, WIFI_KEY_RECORD *Key) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmUpdateTkipKey (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Station, UINT32 Iv32, UINT16 *Phase1Key) { return -IWL_EOPNOTSUPP; }
