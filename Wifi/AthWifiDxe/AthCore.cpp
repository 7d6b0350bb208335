/** @file
  The core start after the firmware container is read: boot-loader
  configuration, board data, OTP and firmware, then HTT, the copy-engine
  service timer, HTC, WMI and the HTT receive ring, in a fixed order with
  fixed waits.  The core stop releases what HTT holds.

  A start that fails part-way leaves what it built in the adapter record;
  the adapter's single release path closes the timer, resets the target and
  then runs the core stop, which releases whatever exists.
**/
#include "AthWifiDxeImpl.h"

#define ATH10K_SERVICE_READY_POLLS  100
#define ATH10K_READY_POLLS          200
#define ATH10K_HOST_SERVICE_IN_ORDER 37

/// WMI needs no notice of returned credits.
STATIC VOID Ath10kWmiCreditsAvailable (ATH10K_ADAPTER_RECORD *Adapter) { WifiEmptyFunction (); }

STATIC
INT32
Ath10kCorePoll (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Bit,
  IN UINT32                 Polls
  )
{
  UINT32  Poll;

  for (Poll = 0; (Adapter->EventWord & Bit) == 0; Poll++) {
    if (Poll == Polls) {
      return -ATH10K_ETIMEDOUT;
    }

    gBS->Stall (1000);
  }

  return 0;
}

/**
  HTT set-up before the bus starts: the record, the pending table and its
  id map, and the receive ring.
**/
STATIC
INT32
Ath10kHttSetup (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_HTT_RECORD  *Htt = &Adapter->Htt;

  Htt->Adapter          = Adapter;
  Htt->PrefetchLength   = ATH10K_HTT_TX_PREFETCH;
  Htt->InterfaceVersion = Adapter->HttVersion;
  if ((Adapter->HttVersion == 0) || (Adapter->HttVersion == 4)) {
    return -ATH10K_EINVAL;
  }

  Htt->Pending    = 0;
  Htt->MaxPending = ATH10K_HTT_TX_PENDING_MAX;
  Htt->PendingTable = (ATH10K_BUFFER_RECORD **)AllocateTaggedPool (ATH10K_HTT_TX_PENDING_MAX * sizeof (VOID *), "ath10k_htt_tx_alloc");
  if (Htt->PendingTable == NULL) {
    return -ATH10K_ENOMEM;
  }

  ZeroMem (Htt->PendingTable, ATH10K_HTT_TX_PENDING_MAX * sizeof (VOID *));
  Htt->IdMap = (UINT32 *)AllocateTaggedPool (ATH10K_HTT_TX_ID_WORDS * sizeof (UINT32), "ath10k_htt_tx_alloc");
  if (Htt->IdMap == NULL) {
    FreeTaggedPool (Htt->PendingTable, "ath10k_htt_tx_alloc", __LINE__);
    Htt->PendingTable = NULL;
    return -ATH10K_ENOMEM;
  }

  ZeroMem (Htt->IdMap, ATH10K_HTT_TX_ID_WORDS * sizeof (UINT32));
  return ath10k_htt_rx_alloc (Htt);
}

/**
  Steps 1-20 of the start; a failure is returned as it happened (the caller
  cancels the timer and the adapter release takes back the rest).
**/
STATIC
ATH10K_START_RESULT
Ath10kCoreStartSteps (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_HTC_CONNECT_REQUEST   Request;
  ATH10K_HTC_CONNECT_RESPONSE  Response;
  ATH10K_HTT_RECORD            *Htt = &Adapter->Htt;
  UINT32                       Value = 0;
  EFI_STATUS                   Status;
  INT32                        Result;

  //
  // 1.-4. Boot-loader configuration, board data and OTP, firmware.
  //
  Adapter->BmiDone = FALSE;
  if ((Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_INTEREST_WORD0, 2) != 0) ||
      (Ath10kBmiReadHostInterest (Adapter, ATH10K_HI_OPTION_FLAGS, &Value) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_OPTION_FLAGS, Value | 0x2208) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_WORD44, 0) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_WORD104, 0) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_DEVICE_ID, Adapter->DeviceId) != 0))
  {
    return -ATH10K_EINVAL;
  }

  Result = Ath10kDownloadBoardAndOtp (Adapter);
  if (Result != 0) {
    return Result;
  }

  if ((Adapter->FeatureBits & ATH10K_FEATURE_HI_WORD_20) != 0) {
    Result = Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_FEATURE9_WORD, 1);
    if (Result != 0) {
      return Result;
    }
  }

  Result = Ath10kDownloadFirmware (Adapter);
  if (Result != 0) {
    return Result;
  }

  //
  // 5.-9. HTC endpoints and bus callbacks, the firmware started, WMI.
  //
  Ath10kHtcInit (Adapter);
  if (!Adapter->BmiDone) {
    Result = Ath10kBmiDone (Adapter);
    if (Result != 0) {
      return Result;
    }
  }

  Ath10kRegWrite (Adapter, ATH10K_REG_WAKE, 1);
  Result = Ath10kWmiAttach (Adapter);
  if (Result != 0) {
    return Result;
  }

  //
  // 10. HTT and the bus.
  //
  Result = Ath10kHttSetup (Adapter);
  if (Result != 0) {
    return Result;
  }

  Result = Adapter->BusOps->Start (Adapter);
  if (Result != 0) {
    return Result;
  }

  //
  // 11. The service timer (a SetTimer failure closes the event again);
  // the boot service's status is the result as it is.
  //
  Status = Ath10kCeTimerCreate ();
  if (EFI_ERROR (Status)) {
    return (ATH10K_START_RESULT)Status;
  }

  //
  // 12.-14. HTC up.
  //
  Result = Ath10kHtcWaitTarget (&Adapter->Htc);
  if (Result != 0) {
    return Result;
  }

  ZeroMem (&Request, sizeof (Request));
  ZeroMem (&Response, sizeof (Response));
  Request.ServiceId  = ATH10K_SVC_HTT_DATA;
  Request.TxComplete = ath10k_htt_htc_tx_complete;
  Request.Receive    = ath10k_htt_t2h_msg_handler;
  Result             = Ath10kHtcConnectService (&Adapter->Htc, &Request, &Response);
  if (Result != 0) {
    return Result;
  }

  Htt->EndpointId = Response.EndpointId;

  ZeroMem (&Request, sizeof (Request));
  Request.ServiceId        = ATH10K_SVC_WMI_CONTROL;
  Request.TxComplete       = ath10k_wmi_htc_tx_complete;
  Request.Receive          = Ath10kWmiEventReceive;
  Request.CreditsAvailable = Ath10kWmiCreditsAvailable;
  Result                   = Ath10kHtcConnectService (&Adapter->Htc, &Request, &Response);
  if (Result != 0) {
    return Result;
  }

  Adapter->WmiEndpoint = Response.EndpointId;
  Result               = Ath10kHtcSetupComplete (&Adapter->Htc);
  if (Result != 0) {
    return Result;
  }

  //
  // 15.-17. WMI up.
  //
  Result = Ath10kCorePoll (Adapter, ATH10K_EVENT_SERVICE_READY, ATH10K_SERVICE_READY_POLLS);
  if (Result != 0) {
    return Result;
  }

  Result = Ath10kWmiCmdInit (Adapter);
  if (Result != 0) {
    return Result;
  }

  Result = Ath10kCorePoll (Adapter, ATH10K_EVENT_READY, ATH10K_READY_POLLS);
  if (Result != 0) {
    return Result;
  }

  //
  // 18.-20. The data path.
  //
  Htt->InOrder = (UINT8)((Adapter->HostServiceMap[ATH10K_HOST_SERVICE_IN_ORDER / 32] >> (ATH10K_HOST_SERVICE_IN_ORDER % 32)) & 1);
  Result       = __ath10k_htt_rx_ring_fill_n (Htt, Htt->FillLevel - Htt->FillCount, ATH10K_HTT_SLOT_INITIAL);
  if (Result != 0) {
    return Result;
  }

  Result = ath10k_htt_h2t_ver_req_msg (Htt);
  if (Result != 0) {
    return Result;
  }

  Adapter->FreeVdevMap = ((Adapter->FeatureBits & ATH10K_FEATURE_EXT_WMI) != 0) ? 0xFFFF : 0xFF;
  return 0;
}

ATH10K_START_RESULT
Ath10kCoreStart (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_START_RESULT  Result;

  Result = Ath10kCoreStartSteps (Adapter);
  if (Result != 0) {
    Ath10kCeTimerClose ();
  }

  return Result;
}

VOID
Ath10kCoreStop (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  Ath10kHttFree (&Adapter->Htt);
}
