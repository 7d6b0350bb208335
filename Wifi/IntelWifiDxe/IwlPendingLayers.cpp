/** @file
  The runtime bring-up, the receive and transmit paths, and the
  interfaces, PHY contexts, stations and keys behind the NIC operations, as
  far as this adapter has them: the runtime bring-up is not there yet, so
  an adapter start ends after the INIT image with EFI_DEVICE_ERROR and
  undoes itself; every other operation reports that it is not supported,
  and received frames, statistics and scan notifications are ignored.
**/
#include "IntelWifiDxeImpl.h"

INT32 IwlMvmRuntimeStart (IWL_MVM_RECORD *Mvm) { return -IWL_EOPNOTSUPP; }
INT32 IwlRxMpdu (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlRxPhyInfo (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlRxTimeEventAnswer (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlRxTxResponse (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlRxScanComplete (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlRxStatistics (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlRxScanOffloadComplete (IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand) { return 0; }
INT32 IwlMvmRegisterHardware (IWL_MVM_RECORD *Mvm) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmTransmit (IWL_MVM_RECORD *Mvm, WIFI_STA_RECORD *Station, WIFI_TX_REQUEST_RECORD *Request) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmMacContextAdd (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmMacContextRemove (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmBssInfoChanged (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_BSS_CONF_RECORD *BssConf, UINT32 ChangeMask) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmBindingAdd (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, IWL_PHY_CONTEXT *Context) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmBindingRemove (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, IWL_PHY_CONTEXT *Context) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmStationState (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, UINT32 OldState, UINT32 NewState) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmPhyContextSend (IWL_MVM_RECORD *Mvm, IWL_PHY_CONTEXT *Context, WIFI_CHANNEL_DEF *Channel, UINT32 Action) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmStartAuthTimeEvent (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmSetStationKey (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, WIFI_KEY_RECORD *Key, UINT32 KeyFlags) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmRemoveStationKey (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Station, WIFI_KEY_RECORD *Key) { return -IWL_EOPNOTSUPP; }
INT32 IwlMvmUpdateTkipKey (IWL_MVM_RECORD *Mvm, WIFI_VIF_RECORD *Vif, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Station, UINT32 Iv32, UINT16 *Phase1Key) { return -IWL_EOPNOTSUPP; }
