/*
 * Replaces the driver functions that sit between the tested code and the bus, and ties them
 * together through the single object Layers () returns. A test writes the wanted results into that
 * object before it starts the adapter; the replacements read them, and log there the frames they
 * are handed. Ath10kCoreStart hands over to a function set by the test, returns a preset failure,
 * or fills in the adapter and starts the bus. RunCoreStart can serve as that function and takes
 * the driver's own BMI, HTC and WMI code up to a chosen step.
 */
#include "AthStandIns.h"

#include <cstring>

namespace athtest {

StandIns &
Layers ()
{
  // Built on the first call and shared by the whole process, so settings and logs last from one
  // test to the next until a fixture assigns a fresh StandIns.
  static StandIns  Control;
  return Control;
}

unsigned  HttMessages = 0;

namespace {

void HttReceive (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) { HttMessages++; }
void WmiTxDone (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) {}
void NoCredits (ATH10K_ADAPTER_RECORD *Adapter) {}

INT32
Poll (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Bit, unsigned Polls)
{
  // The bit is tested before the count, so an event that arrives during the last stall still
  // succeeds: with Polls 100 there are 101 tests and 100 stalls of 1 ms.
  for (unsigned Poll = 0; (Adapter->EventWord & Bit) == 0; Poll++) {
    if (Poll == Polls) {
      return -ATH10K_ETIMEDOUT;
    }
    gBS->Stall (1000);
  }
  return 0;
}

INT32
Steps (ATH10K_ADAPTER_RECORD *Adapter, unsigned Last)
{
  INT32  Result = 0;
  UINT32 Value  = 0;

  Adapter->BmiDone = FALSE;
  // The first failing access skips the rest, and its own code is replaced by -ATH10K_EINVAL. The
  // option flags are read first so that bits already set survive: 0x0001 becomes 0x2209.
  if ((Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_INTEREST_WORD0, 2) != 0) ||
      (Ath10kBmiReadHostInterest (Adapter, ATH10K_HI_OPTION_FLAGS, &Value) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_OPTION_FLAGS, Value | 0x2208) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_WORD44, 0) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_WORD104, 0) != 0) ||
      (Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_DEVICE_ID, Adapter->DeviceId) != 0)) {
    return -ATH10K_EINVAL;
  }
  if (Last == 1) return 0;
  if ((Result = Ath10kDownloadBoardAndOtp (Adapter)) != 0) return Result;
  if ((Adapter->FeatureBits & ATH10K_FEATURE_HI_WORD_20) != 0) {
    if ((Result = Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_FEATURE9_WORD, 1)) != 0) return Result;
  }
  // Some neighbouring numbers stop at the same place: 2 and 3 here, then 5 and 6, 7 and 8, 9 and
  // 10.
  if (Last <= 3) return 0;
  if ((Result = Ath10kDownloadFirmware (Adapter)) != 0) return Result;
  if (Last == 4) return 0;
  Ath10kHtcInit (Adapter);
  if (Last <= 6) return 0;
  if (!Adapter->BmiDone && ((Result = Ath10kBmiDone (Adapter)) != 0)) return Result;
  Ath10kRegWrite (Adapter, ATH10K_REG_WAKE, 1);
  if (Last <= 8) return 0;
  if ((Result = Ath10kWmiAttach (Adapter)) != 0) return Result;
  if ((Result = Adapter->BusOps->Start (Adapter)) != 0) return Result;
  if (Last <= 10) return 0;
  EFI_STATUS  Status = Ath10kCeTimerCreate ();
  if (EFI_ERROR (Status)) return (INT32)Status;
  if (Last == 11) return 0;
  if ((Result = Ath10kHtcWaitTarget (&Adapter->Htc)) != 0) return Result;
  if (Last == 12) return 0;
  ATH10K_HTC_CONNECT_REQUEST   Request  = {};
  ATH10K_HTC_CONNECT_RESPONSE  Response = {};
  Request.ServiceId       = ATH10K_SVC_HTT_DATA;
  Request.Receive         = HttReceive;
  if ((Result = Ath10kHtcConnectService (&Adapter->Htc, &Request, &Response)) != 0) return Result;
  // Cleared so that no HTT setting carries over into the WMI request. The endpoint stored below
  // must come from this second connect.
  Request                  = {};
  Request.ServiceId        = ATH10K_SVC_WMI_CONTROL;
  Request.TxComplete       = WmiTxDone;
  Request.Receive          = Ath10kWmiEventReceive;
  Request.CreditsAvailable = NoCredits;
  if ((Result = Ath10kHtcConnectService (&Adapter->Htc, &Request, &Response)) != 0) return Result;
  Adapter->WmiEndpoint = Response.EndpointId;
  if (Last == 13) return 0;
  if ((Result = Ath10kHtcSetupComplete (&Adapter->Htc)) != 0) return Result;
  if (Last == 14) return 0;
  // The init command answers the service-ready event, so a refused or absent event ends the start
  // here and no init is sent.
  if ((Result = Poll (Adapter, ATH10K_EVENT_SERVICE_READY, 100)) != 0) return Result;
  if (Last == 15) return 0;
  if ((Result = Ath10kWmiCmdInit (Adapter)) != 0) return Result;
  if (Last == 16) return 0;
  return Poll (Adapter, ATH10K_EVENT_READY, 200);
}

}  // namespace

INT32
RunCoreStart (ATH10K_ADAPTER_RECORD *Adapter, unsigned Last)
{
  INT32  Result = Steps (Adapter, Last);
  if ((Result != 0) && (gAth10kCeTimer != nullptr)) {
    Ath10kCeTimerClose ();
  }
  return Result;
}

}  // namespace athtest

using athtest::Layers;

// Scan, Ethernet conversion and the receive queues live in the image's code.
INT32 Ath10kMacStartScan (ATH10K_ADAPTER_RECORD *Adapter, WIFI_SCAN_REQUEST_RECORD *Request) { return -95; }
VOID  Ath10kWifiToEthernet (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) {}
EFI_STATUS EFIAPI Mgmt_Frame_Dequeue (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Frame, UINT32 Queue) { return (Frame == NULL) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND; }

ATH10K_START_RESULT
Ath10kCoreStart (ATH10K_ADAPTER_RECORD *Adapter)
{
  // Counted before the outcome is known, so failed starts count too. The feature bits are noted
  // before the assignment below replaces them.
  Layers ().CoreStarts++;
  Layers ().FeatureBitsSeen = Adapter->FeatureBits;
  // A function set by the test takes precedence; CoreResult and the preset versions, features and
  // MAC address are then ignored.
  if (Layers ().CoreStart) {
    return Layers ().CoreStart (Adapter);
  }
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
  // Counts the call only; the bus and the timer that Ath10kCoreStart started are not touched here.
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
  // The bytes are copied, and logged even when HttTxResult is a failure, so a test can see a frame
  // whose send then fails.
  Sent.Frame.assign (Buffer->Data, Buffer->Data + Buffer->Length);
  Layers ().HttTx.push_back (Sent);
  return Layers ().HttTxResult;
}

EFI_STATUS
Ath10kRxDispatchFrame (UINT32 Length, UINT8 *Frame, VOID *Page, WIFI_RX_STATUS_RECORD *Status)
{
  athtest::SortedFrame  Sorted;
  Sorted.Frame.assign (Frame, Frame + Length);
  Sorted.Status = *Status;
  Layers ().Sorted.push_back (Sorted);
  // Success means the page has changed hands, so it is freed here, after the copy above. With
  // EFI_UNSUPPORTED it stays with the caller.
  if (Layers ().SorterTakes) {
    FreeMemPoolPages ((UINT64)(UINTN)Page, 1);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
