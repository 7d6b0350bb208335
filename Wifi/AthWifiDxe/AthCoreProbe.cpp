/** @file
  The core above the bus as this image carries it: the firmware is
  identified and its container read, but the core start is not built yet,
  so the probe ends there with -1 and the start undoes itself; band
  registration, radio start, the data path and the receive sorter are
  absent.
**/
#include "AthWifiDxeImpl.h"

INT32 Ath10kCoreStart (ATH10K_ADAPTER_RECORD *Adapter) { return -ATH10K_EPERM; }
VOID  Ath10kCoreStop (ATH10K_ADAPTER_RECORD *Adapter) {}
INT32 ath10k_mac_register (ATH10K_ADAPTER_RECORD *Adapter) { return -ATH10K_EPERM; }
INT32 ath10k_mac_unregister (ATH10K_ADAPTER_RECORD *Adapter) { return 0; }
INT32 Ath10kRadioStart (ATH10K_ADAPTER_RECORD *Adapter) { return -ATH10K_EPERM; }
INT32 ath10k_htt_tx (ATH10K_ADAPTER_RECORD *Adapter, UINT32 TxMode, ATH10K_BUFFER_RECORD *Buffer) { return -ATH10K_EPERM; }
EFI_STATUS Ath10kRxDispatchFrame (UINT32 Length, UINT8 *Frame, VOID *Page, WIFI_RX_STATUS_RECORD *Status) { return EFI_UNSUPPORTED; }
