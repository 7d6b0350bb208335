// HTC against the chip model's firmware: the handshake (ready, services,
// setup complete), credits as the firmware counts them, and received
// messages of every malformed kind through the bus's receive callback.
#include "AthWifiFixture.h"

#include <vector>

namespace athtest {
namespace {

using fwemu::AthChip;

class AthHtcTest : public AthWifiTest {
protected:
  /// Binds with the core start's steps up to Last.
  EFI_STATUS BindThrough (unsigned Last)
  {
    Layers ().CoreStart = [Last] (ATH10K_ADAPTER_RECORD *Adapter) { return RunCoreStart (Adapter, Last); };
    EFI_STATUS  Status  = Start ();
    Adapter             = gAth10kAdapter;
    return Status;
  }

  ATH10K_HTC_ENDPOINT &Endpoint (uint16_t Service)
  {
    for (auto &Ep : Adapter->Htc.Endpoints) {
      if (Ep.ServiceId == Service) {
        return Ep;
      }
    }
    static ATH10K_HTC_ENDPOINT  None;
    ADD_FAILURE () << "service " << Service << " has no endpoint";
    return None;
  }

  /// A start-scan command of Total bytes on the wire (HTC header included).
  INT32 SendScanOf (uint32_t Total)
  {
    static ATH10K_WMI_SCAN_ARG  Arg;
    static UINT8                Ie[256];
    Arg            = {};
    Arg.BssidCount = 1;
    Arg.IeLength   = Total - 124;
    Arg.Ie         = Ie;
    return Ath10kWmiStartScan (Adapter, &Arg);
  }

  /// One received message as the bus hands it up: a fresh page holding Bytes.
  INT32 Receive (const std::vector<uint8_t> &Bytes)
  {
    ATH10K_BUFFER_RECORD  *Buffer = dev_alloc_skb_buffer ("test");
    std::memcpy (Buffer->Data, Bytes.data (), Bytes.size ());
    Buffer->Length = (UINT32)Bytes.size ();
    return Ath10kHtcRxCompletion (Adapter, Buffer);
  }

  ATH10K_ADAPTER_RECORD  *Adapter = nullptr;
};

TEST_F (AthHtcTest, ReadyServicesAndSetupComplete)
{
  Chip->AutoServiceReady = false;
  ASSERT_EQ (BindThrough (14), EFI_SUCCESS);

  // The firmware's side: 0x300 without credit flow, 0x100 with all credits.
  int  Htt = Chip->EndpointOf (0x300);
  int  Wmi = Chip->EndpointOf (0x100);
  ASSERT_GT (Htt, 0);
  ASSERT_GT (Wmi, 0);
  EXPECT_FALSE (Chip->HtcEndpoints ().at ((uint8_t)Htt).CreditFlow);
  EXPECT_TRUE (Chip->HtcEndpoints ().at ((uint8_t)Wmi).CreditFlow);
  EXPECT_EQ (Chip->HtcEndpoints ().at ((uint8_t)Wmi).Granted, Chip->HtcCreditCount);
  EXPECT_TRUE (Chip->HtcSetupComplete);

  // The host's side.
  EXPECT_EQ (Adapter->Htc.TargetCredits, Chip->HtcCreditCount);
  EXPECT_EQ (Adapter->Htc.TargetCreditSize, Chip->HtcCreditSize);
  EXPECT_EQ (Endpoint (0x100).EndpointId, (UINT32)Wmi);
  EXPECT_EQ (Endpoint (0x100).TxCredits, Chip->HtcCreditCount);
  EXPECT_EQ (Endpoint (0x100).CreditFlow, 1);
  EXPECT_EQ (Endpoint (0x100).UlPipe, 3);
  EXPECT_EQ (Endpoint (0x100).DlPipe, 2);
  EXPECT_EQ (Endpoint (0x300).CreditFlow, 0);
  EXPECT_EQ (Endpoint (0x300).UlPipe, 4);
  EXPECT_EQ (Endpoint (0x300).MaxMessageLength, Chip->HtcMaxMessage);
  EXPECT_EQ (Endpoint (0x001).EndpointId, 0u);
  EXPECT_EQ (Endpoint (0x001).MaxTxQueueDepth, 2u);
}

TEST_F (AthHtcTest, CreditsAreCountedAndNeverExceeded)
{
  Chip->HtcCreditCount   = 3;
  Chip->HtcCreditSize    = 256;
  Chip->ReturnCredits    = false;
  Chip->AutoServiceReady = false;
  ASSERT_EQ (BindThrough (14), EFI_SUCCESS);
  uint8_t  Wmi = (uint8_t)Chip->EndpointOf (0x100);
  size_t   Sent = Chip->Sent (3).size ();

  EXPECT_EQ (SendScanOf (300), 0);
  ASSERT_EQ (Chip->Sent (3).size (), Sent + 1);
  EXPECT_EQ (Chip->Sent (3).back ().Data.size (), 300u);
  EXPECT_EQ (Endpoint (0x100).TxCredits, 1u) << "300 bytes at credit size 256 take two";
  EXPECT_EQ (SendScanOf (300), -11);
  EXPECT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), 0) << "one credit left";
  EXPECT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), -11);
  EXPECT_EQ (Chip->Sent (3).size (), Sent + 2);
  EXPECT_EQ (Chip->HtcEndpoints ().at (Wmi).Granted, 0u);

  // The firmware returns two credits in a trailer: the timer takes them in.
  Chip->SendHtc (0, {}, { 1, 4, 0, 0, Wmi, 2, 0, 0 });
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  EXPECT_EQ (Endpoint (0x100).TxCredits, 2u);

  // Each sent message was unmapped once by its completion (an unmap of an
  // unknown mapping would be a violation of the controller).
  Ath10kPciSendCompleteCheck (Adapter, 3, TRUE);
  EXPECT_TRUE (Pci->Violations ().empty ());
  for (const auto &Mapping : Pci->Mappings ()) {
    EXPECT_NE (Mapping.second, 300u) << "a sent message is still mapped";
  }
}

// A send the bus refuses (its ring full, its mapping failed) gives back the
// credits it took and its sequence number; once the bus takes messages
// again the next send goes, in sequence and within the firmware's grant.
TEST_F (AthHtcTest, ASendTheBusRefusesGivesBackItsCredits)
{
  Chip->HtcCreditCount   = 40;
  Chip->ReturnCredits    = false;
  Chip->AutoServiceReady = false;
  ASSERT_EQ (BindThrough (14), EFI_SUCCESS);
  uint8_t  Wmi = (uint8_t)Chip->EndpointOf (0x100);

  // Mapping failure.
  UINT32  Credits  = Endpoint (0x100).TxCredits;
  UINT8   Sequence = Endpoint (0x100).SequenceNumber;
  size_t  Sent     = Chip->Sent (3).size ();
  Pci->FailNextMap = EFI_OUT_OF_RESOURCES;
  EXPECT_LT (Ath10kWmiPdevSetParam (Adapter, 0, 1), 0);
  EXPECT_EQ (Endpoint (0x100).TxCredits, Credits);
  EXPECT_EQ (Endpoint (0x100).SequenceNumber, Sequence);
  EXPECT_EQ (Chip->Sent (3).size (), Sent);
  EXPECT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), 0);
  EXPECT_EQ (Chip->Sent (3).size (), Sent + 1);
  EXPECT_EQ (Endpoint (0x100).TxCredits, Credits - 1);

  // Ring full: the engine stalls, 31 messages fill its 32 entries.
  Ath10kPciSendCompleteCheck (Adapter, 3, TRUE);
  Chip->StallSource[3] = true;
  Sent = Chip->Sent (3).size ();
  while (Ath10kPciFreeEntries (Adapter, 3) > 0) {
    ASSERT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), 0);
  }
  Credits  = Endpoint (0x100).TxCredits;
  Sequence = Endpoint (0x100).SequenceNumber;
  ASSERT_GT (Credits, 0u);
  EXPECT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), -55);
  EXPECT_EQ (Endpoint (0x100).TxCredits, Credits) << "the refused send keeps no credit";
  EXPECT_EQ (Endpoint (0x100).SequenceNumber, Sequence);

  // The engine resumes; its completions free the ring and the next send goes.
  Chip->ResumeSource (3);
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  EXPECT_EQ (Chip->Sent (3).size (), Sent + 31);
  EXPECT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), 0);
  EXPECT_EQ (Chip->Sent (3).size (), Sent + 32);
  EXPECT_EQ (Endpoint (0x100).TxCredits, Credits - 1);
  EXPECT_EQ (Chip->HtcEndpoints ().at (Wmi).Granted, Credits - 1);
  EXPECT_TRUE (Pci->Violations ().empty ());
}

TEST_F (AthHtcTest, MalformedAndStrayMessagesAreDropped)
{
  Chip->AutoServiceReady = false;
  ASSERT_EQ (BindThrough (14), EFI_SUCCESS);
  uint8_t  Wmi  = (uint8_t)Endpoint (0x100).EndpointId;
  uint8_t  Htt  = (uint8_t)Endpoint (0x300).EndpointId;
  auto     Message = [] (uint8_t Ep, uint8_t Flags, uint16_t Length, uint8_t Trailer, std::vector<uint8_t> Payload) {
    std::vector<uint8_t>  Out = { Ep, Flags, (uint8_t)Length, (uint8_t)(Length >> 8), Trailer, 0, 0, 0 };
    Out.insert (Out.end (), Payload.begin (), Payload.end ());
    return Out;
  };
  auto  Credits = [&] (uint8_t Ep) { return Adapter->Htc.Endpoints[Ep].TxCredits; };
  const UINT32  WmiBefore = Credits (Wmi);
  const UINT32  HttBefore = Credits (Htt);

  struct {
    const char            *Name;
    std::vector<uint8_t>  Bytes;
    INT32                 Expected;
    UINT32                WmiCredits;     ///< added to the WMI endpoint
    UINT32                HttCredits;     ///< added to the HTT endpoint
    unsigned              HttMessages;    ///< reached the HTT handler
  } const  Cases[] = {
    { "endpoint 9", Message (9, 0, 4, 0, { 1, 2, 3, 4 }), -22, 0, 0, 0 },
    { "payload above 4088", Message (Htt, 0, 4089, 0, std::vector<uint8_t> (4089, 0)), -22, 0, 0, 0 },
    { "fewer bytes than the payload", Message (Htt, 0, 8, 0, { 1, 2, 3, 4 }), -22, 0, 0, 0 },
    { "header only", { Htt, 0 }, -22, 0, 0, 0 },
    { "trailer of 3", Message (Htt, 2, 8, 3, { 1, 2, 3, 4, 5, 6, 7, 8 }), -86, 0, 0, 0 },
    { "trailer longer than the payload", Message (Htt, 2, 4, 8, { 1, 4, 0, 0 }), -86, 0, 0, 0 },
    { "trailer equal to the payload", Message (0, 2, 8, 8, { 1, 4, 0, 0, Wmi, 1, 0, 0 }), -22, 1, 0, 0 },
    { "record longer than the trailer", Message (Htt, 2, 12, 8, { 9, 9, 9, 9, 1, 8, 0, 0, Wmi, 1, 0, 0 }), -22, 0, 0, 0 },
    { "credit report shorter than an entry", Message (Htt, 2, 12, 8, { 9, 9, 9, 9, 1, 2, 0, 0, Wmi, 1, 0, 0 }), -22, 0, 0, 0 },
    // The entries behind the one for endpoint 9 are not credited.
    { "report stops at endpoint 9", Message (Htt, 2, 20, 16, { 7, 7, 7, 7, 1, 12, 0, 0, Wmi, 2, 0, 0, 9, 5, 0, 0, Htt, 1, 0, 0 }), 0, 2, 0, 1 },
    { "report stops at endpoint 200", Message (Htt, 2, 16, 12, { 7, 7, 7, 7, 1, 8, 0, 0, 200, 5, 0, 0, Htt, 1, 0, 0 }), 0, 0, 0, 1 },
    { "credits for control, HTT and a free endpoint", Message (Wmi, 2, 16, 16, { 1, 12, 0, 0, 0, 1, 0, 0, Htt, 1, 0, 0, 7, 1, 0, 0 }), -22, 0, 1, 0 },
    { "HTT data", Message (Htt, 0, 4, 0, { 1, 2, 3, 4 }), 0, 0, 0, 1 },
    { "a free endpoint", Message (7, 0, 4, 0, { 1, 2, 3, 4 }), 0, 0, 0, 0 },
  };
  UINT32  Added    = 0;
  UINT32  HttAdded = 0;
  for (const auto &Case : Cases) {
    unsigned  Htt0 = HttMessages;
    EXPECT_EQ (Receive (Case.Bytes), Case.Expected) << Case.Name;
    Added    += Case.WmiCredits;
    HttAdded += Case.HttCredits;
    EXPECT_EQ (Credits (Wmi), WmiBefore + Added) << Case.Name;
    EXPECT_EQ (Credits (Htt), HttBefore + HttAdded) << Case.Name;
    EXPECT_EQ (HttMessages - Htt0, Case.HttMessages) << Case.Name;
  }
  EXPECT_EQ (Credits (7), 1u) << "credits for a free endpoint are counted, no handler called";
}

TEST_F (AthHtcTest, AConnectionTheFirmwareRefusesFailsTheStart)
{
  Chip->ConnectStatus[0x300] = 1;
  EXPECT_EQ (BindThrough (14), ATH10K_STATUS (-86));
  EXPECT_EQ (gAth10kCeTimer, nullptr);
  ExpectControllerReleased ("refused connection");
}

TEST_F (AthHtcTest, AReadyMessageWithoutCreditSizeIsRefused)
{
  Chip->HtcCreditSize = 0;
  EXPECT_EQ (BindThrough (12), ATH10K_STATUS (-85));
  ExpectControllerReleased ("ready without credit size");
}

}  // namespace
}  // namespace athtest
