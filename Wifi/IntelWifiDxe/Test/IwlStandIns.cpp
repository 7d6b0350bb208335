/*
 * Replaces the layers the operation mode calls with fakes that keep no device state, so a started
 * adapter can run in a test. The single record from Layers () joins both sides: a test sets the
 * results it wants before the call, and the fakes add to the counters that the test reads
 * afterwards. Hardware registration is the exception, since it really copies the NVM data into the
 * Wi-Fi record.
 */
#include "IwlStandIns.h"

namespace iwltest {

// The static object is built on the first call and then lives until the program ends, so counters
// and chosen results carry over from one test to the next unless a test resets them.
StandIns &
Layers ()
{
  static StandIns  Control;
  return Control;
}

}  // namespace iwltest

using iwltest::Layers;

// The call is counted before the result is returned, so a bring-up that is told to fail still
// shows up in RuntimeStarts.
INT32
IwlMvmRuntimeStart (IWL_MVM_RECORD *Mvm)
{
  Layers ().RuntimeStarts++;
  return Layers ().RuntimeResult;
}

INT32 IwlRxMpdu (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().MpduPackets++; return 0; }
INT32 IwlRxMpduInTakenPage (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *) { Layers ().CopiedMpdus++; return 0; }
// This row and the five after it share one counter: a test learns how many such packets arrived,
// not which row took them.
INT32 IwlRxPhyInfo (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().OtherPackets++; return 0; }
INT32 IwlRxTimeEventAnswer (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().OtherPackets++; return 0; }
INT32 IwlRxTxResponse (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().OtherPackets++; return 0; }
INT32 IwlRxScanComplete (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().OtherPackets++; return 0; }
INT32 IwlRxStatistics (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().OtherPackets++; return 0; }
INT32 IwlRxScanOffloadComplete (IWL_MVM_RECORD *, IWL_RX_PACKET_RECORD *, VOID *) { Layers ().OtherPackets++; return 0; }

/// The hardware description from the NVM data, as the registration leaves it.
INT32
IwlMvmRegisterHardware (IWL_MVM_RECORD *Mvm)
{
  if ((Mvm->Hw == NULL) || (Mvm->NvmData == NULL)) {
    return -IWL_EINVAL;
  }
  // Only Hw and NvmData are checked above; Phy must already be set by whoever created Hw.
  WIFI_PHY_RECORD  *Phy = Mvm->Hw->Phy;
  CopyMem (Phy->PermanentAddress, Mvm->NvmData->MacAddress, 6);
  for (UINT32 Band = 0; Band < 2; Band++) {
    // The destination is the storage behind Phy->Bands[Band], which must exist beforehand; the
    // whole record is overwritten.
    CopyMem (Phy->Bands[Band], &Mvm->NvmData->Bands[Band], sizeof (WIFI_BAND_RECORD));
  }
  return 0;
}

INT32 IwlMvmTransmit (IWL_MVM_RECORD *, WIFI_STA_RECORD *, WIFI_TX_REQUEST_RECORD *) { return 0; }
INT32 IwlMvmMacContextAdd (IWL_MVM_RECORD *, WIFI_VIF_RECORD *) { return 0; }
INT32 IwlMvmMacContextRemove (IWL_MVM_RECORD *, WIFI_VIF_RECORD *) { return 0; }
INT32 IwlMvmBssInfoChanged (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, WIFI_BSS_CONF_RECORD *, UINT32) { return 0; }
INT32 IwlMvmBindingAdd (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, IWL_PHY_CONTEXT *) { return 0; }
INT32 IwlMvmBindingRemove (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, IWL_PHY_CONTEXT *) { return 0; }
INT32 IwlMvmStationState (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, WIFI_STA_RECORD *, UINT32, UINT32) { return 0; }
INT32 IwlMvmPhyContextSend (IWL_MVM_RECORD *, IWL_PHY_CONTEXT *, WIFI_CHANNEL_DEF *, UINT32) { return 0; }
INT32 IwlMvmStartAuthTimeEvent (IWL_MVM_RECORD *, WIFI_VIF_RECORD *) { return 0; }
// KeyResult is read at each call, so a test can change it between two keys; removing a key
// succeeds whatever it holds.
INT32 IwlMvmSetStationKey (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, WIFI_STA_RECORD *, WIFI_KEY_RECORD *, UINT32) { return Layers ().KeyResult; }
INT32 IwlMvmRemoveStationKey (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, WIFI_STA_RECORD *, WIFI_KEY_RECORD *) { return 0; }
INT32 IwlMvmUpdateTkipKey (IWL_MVM_RECORD *, WIFI_VIF_RECORD *, WIFI_KEY_RECORD *, WIFI_STA_RECORD *, UINT32, UINT16 *) { return 0; }
