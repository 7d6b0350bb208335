/** @file
  The core above the bus as this image carries it: no firmware is loaded
  yet, so the core probe ends after power-up with -1 and the start undoes
  itself; band registration, radio start and the data path are absent.
**/
#include "AthWifiDxeImpl.h"

INT32 Ath10kCoreProbeFirmware (ATH10K_ADAPTER_RECORD *Adapter) { return -ATH10K_EPERM; }
VOID  Ath10kCoreStop (ATH10K_ADAPTER_RECORD *Adapter) {}
INT32 ath10k_mac_register (ATH10K_ADAPTER_RECORD *Adapter) { return -ATH10K_EPERM; }
INT32 ath10k_mac_unregister (ATH10K_ADAPTER_RECORD *Adapter) { return 0; }
INT32 Ath10kRadioStart (ATH10K_ADAPTER_RECORD *Adapter) { return -ATH10K_EPERM; }
INT32 ath10k_htt_tx (ATH10K_ADAPTER_RECORD *Adapter, UINT32 TxMode, ATH10K_BUFFER_RECORD *Buffer) { return -ATH10K_EPERM; }
