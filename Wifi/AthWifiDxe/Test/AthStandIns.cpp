#include "AthStandIns.h"

#include <cstring>

namespace athtest {

StandIns &
Layers ()
{
  static StandIns  Control;
  return Control;
}

}  // namespace athtest

using athtest::Layers;

INT32
Ath10kCoreProbeFirmware (ATH10K_ADAPTER_RECORD *Adapter)
{
  if (Layers ().CoreResult != 0) {
    return Layers ().CoreResult;
  }
  Adapter->HttMajor    = Layers ().HttMajor;
  Adapter->HttMinor    = Layers ().HttMinor;
  Adapter->FeatureBits = Layers ().FeatureBits;
  std::memcpy (Adapter->MacAddress, Layers ().Mac.data (), 6);
  INT32  Result = Adapter->BusOps->Start (Adapter);
  if (Result != 0) {
    return Result;
  }
  return EFI_ERROR (Ath10kCeTimerCreate ()) ? -ATH10K_ENOMEM : 0;
}

VOID
Ath10kCoreStop (ATH10K_ADAPTER_RECORD *Adapter)
{
  Layers ().CoreStops++;
}

INT32
ath10k_mac_register (ATH10K_ADAPTER_RECORD *Adapter)
{
  if (Layers ().MacResult != 0) {
    return Layers ().MacResult;
  }
  Adapter->Hw->Phy->Bands[WIFI_BAND_2GHZ]->ChannelCount = 14;
  Adapter->Hw->Phy->Bands[WIFI_BAND_5GHZ]->ChannelCount = 25;
  return 0;
}

INT32
ath10k_mac_unregister (ATH10K_ADAPTER_RECORD *Adapter)
{
  return 0;
}

INT32
Ath10kRadioStart (ATH10K_ADAPTER_RECORD *Adapter)
{
  return Layers ().RadioResult;
}

INT32
ath10k_htt_tx (ATH10K_ADAPTER_RECORD *Adapter, UINT32 TxMode, ATH10K_BUFFER_RECORD *Buffer)
{
  athtest::SentFrame  Sent;
  Sent.TxMode = TxMode;
  Sent.Tid    = Buffer->Tid;
  Sent.VdevId = Buffer->VdevId;
  Sent.Frame.assign (Buffer->Data, Buffer->Data + Buffer->Length);
  Layers ().HttTx.push_back (Sent);
  return Layers ().HttTxResult;
}
