/** @file
  The ME's share of the end of the post-memory sequence, through the
  module's entry with the ME peer behind ME_MESSAGE_PPI: status codes
  forwarded as ASF events through ME_STATUS_REPORT_PPI, reports queued
  while the ME is not ready and replayed once, refused events recorded
  through the platform's filter, the ASF watchdog stopped and started, and
  the firmware rule 0x30 kept in line with policy at end of PEI.
**/
#include "../SiliconInitPostMemPeiImpl.h"
#include "SiliconTestBed.h"

#include <Guid/PostMemPolicyHobs.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/SiliconPostMem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace SiliconTest;

constexpr uint32_t  kStatusReports = (1u << 2) | (1u << 3);
constexpr uint32_t  kHoldProgress  = 1u << 4;
constexpr uint32_t  kKeepKt        = 1u << 5;
constexpr uint32_t  kErrorMajor    = 0x80000000u | EFI_ERROR_CODE;

const std::vector<uint8_t>  kStopWatchdog = { 0x02, 0x02, 0x14, 0x10 };

/// The 21-byte ASF event message carrying Row's 13 bytes.
std::vector<uint8_t> Event (std::vector<uint8_t> Row)
{
  std::vector<uint8_t>  E = { 0x04, 0x13 };
  E.insert (E.end (), Row.begin (), Row.end ());
  E.resize (21, 0);
  return E;
}

/// A payload whose rule-0x28 item says the ME takes status reports.
void ReportingPayload (SiliconBed &B, std::vector<uint32_t> Extra = {})
{
  Payload  P;
  Item (1, 5, { 0x400 }, P.Items);
  P.Items.insert (P.Items.end (), Extra.begin (), Extra.end ());
  ScriptPayload (B.Peer, P);
}

/// The module code linked into the test reaches the bed's core.
void UseCore (SiliconBed &B) { SetPeiServicesTablePointer (B.Bed.Core.Services ()); }

/// Data of every GUID HOB Guid, as (value, type) or (index, pad) dword pairs.
std::vector<std::vector<uint32_t>> Pairs (const SiliconBed &B, const EFI_GUID &Guid)
{
  std::vector<std::vector<uint32_t>>  Out;
  for (const auto &H : B.Hobs (Guid)) {
    EXPECT_EQ (H.size (), 8u);
    Out.push_back ({ Dword (H, 0), Dword (H, 4) });
  }
  return Out;
}

class Reports {
public:
  explicit Reports (uint32_t MeOptions = kStatusReports | kKeepKt)
  {
    ReportingPayload (B);
    Policies  P;
    P.MeOptions = MeOptions;
    B.Boot (P);
    UseCore (B);
    Ppi = static_cast<ME_STATUS_REPORT_PPI *> (B.Bed.Core.LocatePpi (gMeStatusReportPpiGuid));
    EXPECT_NE (Ppi, nullptr);
    Mark = B.AsfMessages ().size ();
  }

  EFI_STATUS Report (uint32_t Type, uint32_t Value)
  {
    EFI_STATUS  Status = EFI_ABORTED;
    EXPECT_FALSE (B.Bed.Core.RunHost ([&] { Status = Ppi->ReportStatus (B.Bed.Core.Services (), Type, Value); }).Escaped);
    return Status;
  }

  /// ASF messages since the last call.
  std::vector<std::vector<uint8_t>> Sent ()
  {
    auto  All = B.AsfMessages ();
    std::vector<std::vector<uint8_t>>  New (All.begin () + (long)Mark, All.end ());
    Mark = All.size ();
    return New;
  }

  void SetMeReady (bool Ready) { B.Me.Function (0)->Set32 (0x40, Ready ? 0x00000005 : 0x00000805); }

  SiliconBed            B;
  ME_STATUS_REPORT_PPI  *Ppi = nullptr;
  size_t                Mark = 0;
};

// ---------------------------------------------------------------------------
// Status reports
// ---------------------------------------------------------------------------

TEST (MeReports, ErrorsGoToTheMeAsTheirMappedEvents)
{
  Reports  R;
  ASSERT_NE (R.Ppi, nullptr);
  const auto  Row34 = Event ({ 0x16, 0x10, 0x01, 0x07, 0x02, 0x68, 0x10, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00 });
  const auto  Row35 = Event ({ 0x16, 0x10, 0x01, 0x07, 0x01, 0x68, 0x08, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00 });
  struct Case {
    const char                         *Name;
    uint32_t                           Type, Value;
    std::vector<std::vector<uint8_t>>  Events;
  } const  Cases[] = {
    { "mapped twice: two events in map order", EFI_ERROR_CODE, 0x01111000, { Row34, Row35 } },
    { "severity bits in the type", kErrorMajor, 0x01111000, { Row34, Row35 } },
    { "one event", EFI_ERROR_CODE, 0x00051009,
      { Event ({ 0x16, 0x10, 0x0F, 0x6F, 0x00, 0x68, 0x08, 0xFF, 0xFF, 0x20, 0x00, 0x40, 0x01 }) } },
    { "row with entity instance and data", EFI_ERROR_CODE, 0x03051002,
      { Event ({ 0x15, 0x10, 0x06, 0x6F, 0x05, 0x68, 0x10, 0xFF, 0xFF, 0x26, 0x61, 0xAA, 0x03 }) } },
    { "the last of a run: two indexes", EFI_ERROR_CODE, 0x03008009,
      { Event ({ 0x16, 0x10, 0x0F, 0x6F, 0x00, 0x68, 0x08, 0xFF, 0xFF, 0x26, 0x00, 0x40, 0x00 }),
        Event ({ 0x16, 0x10, 0x0F, 0x6F, 0x00, 0x68, 0x08, 0xFF, 0xFF, 0x26, 0x00, 0x40, 0x00 }) } },
    { "unmapped error", EFI_ERROR_CODE, 0x01111003, {} },
    { "progress code", EFI_PROGRESS_CODE, 0x00011000, {} },
    { "other type", 3, 0x01111000, {} },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    EXPECT_EQ (R.Report (C.Type, C.Value), EFI_SUCCESS);
    EXPECT_EQ (R.Sent (), C.Events);
  }
  EXPECT_TRUE (R.B.Hobs (gMePendingReportHobGuid).empty ());
  EXPECT_TRUE (R.B.Hobs (gMeRefusedReportHobGuid).empty ());
}

TEST (MeReports, ANotReadyMeGetsTheReportQueuedOnceWithItsType)
{
  {
    Reports  R (kStatusReports | kHoldProgress | kKeepKt);
    ASSERT_NE (R.Ppi, nullptr);
    R.SetMeReady (false);
    EXPECT_EQ (R.Report (EFI_ERROR_CODE, 0x01111000), EFI_NOT_READY);     // two events, one report
    EXPECT_EQ (R.Report (EFI_PROGRESS_CODE, 0x03008000), EFI_SUCCESS);    // held
    EXPECT_EQ (R.Report (EFI_PROGRESS_CODE, 0x03008001), EFI_SUCCESS);    // not on the list
    EXPECT_TRUE (R.Sent ().empty ());
    // The HOBs are whole (the core fills new HOB space with a pattern).
    EXPECT_EQ (Pairs (R.B, gMePendingReportHobGuid),
               (std::vector<std::vector<uint32_t>>{ { 0x01111000, EFI_ERROR_CODE }, { 0x03008000, EFI_PROGRESS_CODE } }));
  }
  {
    SCOPED_TRACE ("without the hold option progress codes are not kept");
    Reports  Plain;
    ASSERT_NE (Plain.Ppi, nullptr);
    Plain.SetMeReady (false);
    EXPECT_EQ (Plain.Report (EFI_PROGRESS_CODE, 0x03008000), EFI_SUCCESS);
    EXPECT_TRUE (Plain.B.Hobs (gMePendingReportHobGuid).empty ());
  }
}

TEST (MeReports, QueuedReportsAreSentOnceWhenTheMeIsReady)
{
  // Reports queued before the sequence, and one already replayed.
  SiliconBed  B;
  ReportingPayload (B);
  Policies  P;
  P.MeOptions = kStatusReports | kHoldProgress | kKeepKt;
  B.InstallEarlierModules (P);
  ASSERT_EQ (B.RunEntry ().Status, EFI_SUCCESS);
  UseCore (B);
  ASSERT_FALSE (B.Bed.Core.RunHost ([] {
    QueuePendingMeReport (EFI_ERROR_CODE, 0x01111000);
    QueuePendingMeReport (EFI_ERROR_CODE, 0x00051009);
    QueuePendingMeReport (ME_REPORT_REPLAYED, 0x00051009);
    QueuePendingMeReport (EFI_PROGRESS_CODE, 0x03008000);
  }).Escaped);

  B.InstallPostMemPolicy (P);
  ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);
  // The three events, then the watchdog stop.
  auto  Sent = B.AsfMessages ();
  ASSERT_EQ (Sent.size (), 4u);
  EXPECT_EQ (Sent[0][6], 0x02);     // row 0x34
  EXPECT_EQ (Sent[1][6], 0x01);     // row 0x35
  EXPECT_EQ (Sent[2][8], 0x08);     // row 0x24
  EXPECT_EQ (Sent[3], kStopWatchdog);
  // Every one present is marked replayed; the held progress code was
  // queued again and waits for a later replay instead of looping.
  EXPECT_EQ (Pairs (B, gMePendingReportHobGuid),
             (std::vector<std::vector<uint32_t>>{ { 0x01111000, ME_REPORT_REPLAYED }, { 0x00051009, ME_REPORT_REPLAYED },
                                                  { 0x00051009, ME_REPORT_REPLAYED }, { 0x03008000, ME_REPORT_REPLAYED },
                                                  { 0x03008000, EFI_PROGRESS_CODE } }));

  // A second replay sends nothing already sent.
  size_t      Before = B.Peer.Messages ().size ();
  EFI_STATUS  Status = EFI_ABORTED;
  ASSERT_FALSE (B.Bed.Core.RunHost ([&] { Status = ReplayPendingMeReports (); }).Escaped);
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (B.Peer.Messages ().size (), Before);
}

TEST (MeReports, ANotReadyMeKeepsTheQueueForLater)
{
  SiliconBed  B;
  ReportingPayload (B);
  Policies  P;
  P.MeOptions = kStatusReports | kKeepKt;
  B.InstallEarlierModules (P);
  ASSERT_EQ (B.RunEntry ().Status, EFI_SUCCESS);
  UseCore (B);
  ASSERT_FALSE (B.Bed.Core.RunHost ([] { QueuePendingMeReport (EFI_ERROR_CODE, 0x00051009); }).Escaped);
  B.Me.Function (0)->Set32 (0x40, 0x00000805);       // firmware status 1 bit 11: not ready
  B.InstallPostMemPolicy (P);
  EXPECT_TRUE (B.AsfMessages ().empty ());
  EXPECT_EQ (Pairs (B, gMePendingReportHobGuid), (std::vector<std::vector<uint32_t>>{ { 0x00051009, EFI_ERROR_CODE } }));
}

TEST (MeReports, RefusedEventsAreRecordedWhenTheFilterListsThem)
{
  SiliconBed  B;
  ReportingPayload (B);
  Policies  P;
  P.MeOptions = kStatusReports | kKeepKt;
  B.InstallEarlierModules (P);
  UseCore (B);
  // The platform's filter: events 0x35 and 0x24.
  ASSERT_FALSE (B.Bed.Core.RunHost ([] {
    auto  *List = static_cast<UINT32 *> (BuildGuidHob (&gMeReportFilterHobGuid, 8));
    List[0] = 0x35;
    List[1] = 0x24;
  }).Escaped);
  ASSERT_EQ (B.RunEntry ().Status, EFI_SUCCESS);
  B.InstallPostMemPolicy (P);
  auto  *Ppi = static_cast<ME_STATUS_REPORT_PPI *> (B.Bed.Core.LocatePpi (gMeStatusReportPpiGuid));
  ASSERT_NE (Ppi, nullptr);

  B.Peer.RefusePosts = 2;
  EFI_STATUS  Status = EFI_ABORTED;
  ASSERT_FALSE (B.Bed.Core.RunHost ([&] { Status = Ppi->ReportStatus (nullptr, EFI_ERROR_CODE, 0x01111000); }).Escaped);
  EXPECT_EQ (Status, EFI_DEVICE_ERROR);
  // Both events refused; only the listed one is recorded, its HOB zeroed
  // past the index; nothing queued.
  EXPECT_EQ (Pairs (B, gMeRefusedReportHobGuid), (std::vector<std::vector<uint32_t>>{ { 0x35, 0 } }));
  EXPECT_TRUE (B.Hobs (gMePendingReportHobGuid).empty ());

  // The status is that of the last event: refused, then taken.
  B.Peer.RefusePosts = 1;
  ASSERT_FALSE (B.Bed.Core.RunHost ([&] { Status = Ppi->ReportStatus (nullptr, EFI_ERROR_CODE, 0x01111000); }).Escaped);
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (B.Hobs (gMeRefusedReportHobGuid).size (), 1u);
}

// ---------------------------------------------------------------------------
// End-of-silicon watchdog
// ---------------------------------------------------------------------------

TEST (MeEndOfSilicon, TheWatchdogIsStoppedThenStartedByPolicy)
{
  const std::vector<uint8_t>  Start = { 0x02, 0x12, 0x13, 0x10, 0x34, 0x12, 0x23, 0x6F, 0x00, 0x00,
                                        0x10, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x02, 0x00, 0x00, 0x00 };
  struct Row {
    const char                         *Name;
    uint32_t                           MeOptions;
    uint16_t                           Timeout;
    bool                               Ready;
    std::vector<std::vector<uint8_t>>  Sent;
  } const  Rows[] = {
    { "watchdog and ASF: stop, then start", (1u << 1) | (1u << 3), 0x1234, true, { kStopWatchdog, Start } },
    { "zero timeout", (1u << 1) | (1u << 3), 0, true, { kStopWatchdog } },
    { "watchdog without ASF", 1u << 1, 0x1234, true, { kStopWatchdog } },
    { "ASF without watchdog", 1u << 3, 0x1234, true, { kStopWatchdog } },
    { "ME not ready", (1u << 1) | (1u << 3), 0x1234, false, {} },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  B;
    ReportingPayload (B);
    if (!R.Ready) {
      B.Me.Function (0)->Set32 (0x40, 0x00000805);
    }
    Policies  P;
    P.MeOptions       = R.MeOptions | kKeepKt;
    P.WatchdogTimeout = R.Timeout;
    B.Boot (P);
    EXPECT_EQ (B.AsfMessages (), R.Sent);
  }
}

// ---------------------------------------------------------------------------
// Firmware rule 0x30 at end of PEI
// ---------------------------------------------------------------------------

TEST (MeEndOfPei, Rule30FollowsThePolicy)
{
  constexpr uint32_t  kApply = 1u << 5, kPolicy = 1u << 4;
  struct Row {
    const char  *Name;
    uint32_t    Late;
    int         Item18;        // -1: the payload lacks it
    uint32_t    OperatingMode;
    int         Set;           // -1: rule 0x30 not written
  } const  Rows[] = {
    { "policy set, ME has it on: clear it", kApply | kPolicy, 1, 0, 0 },
    { "policy clear, ME has it off: set it", kApply, 0, 0, 1 },
    { "policy set, ME has it off", kApply | kPolicy, 0, 0, -1 },
    { "policy clear, ME has it on", kApply, 0x3, 0, -1 },
    { "not applied", kPolicy, 1, 0, -1 },
    { "no item 0x18", kApply, -1, 0, -1 },
    { "ME not in normal mode", kApply, 0, 3, -1 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  B;
    std::vector<uint32_t>  Items;
    if (R.Item18 >= 0) {
      Item (1, 8, { (uint32_t)R.Item18 }, Items);
    }
    ReportingPayload (B, Items);
    B.Me.Function (0)->Set32 (0x40, 0x00000005 | (R.OperatingMode << 16));
    Policies  P;
    P.MeLateOptions = R.Late | (1u << 2);
    P.MeOptions     = kKeepKt;
    B.Boot (P);
    B.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);

    std::vector<std::vector<uint8_t>>  Sets;
    for (const auto &M : B.Peer.MessagesTo (7)) {
      if (M.Bytes.size () >= 2 && M.Bytes[0] == 0x03 && M.Bytes[1] == 0x03) {
        Sets.push_back (M.Bytes);
      }
    }
    if (R.Set < 0) {
      EXPECT_TRUE (Sets.empty ());
      EXPECT_EQ (B.Peer.Rules.count (0x30), 0u);
    } else {
      ASSERT_EQ (Sets.size (), 1u);
      EXPECT_EQ (Sets[0], (std::vector<uint8_t>{ 0x03, 0x03, 0, 0, 0x30, 0, 0, 0, 4, (uint8_t)R.Set, 0, 0, 0 }));
      EXPECT_EQ (B.Peer.Rules[0x30], (uint32_t)R.Set);
    }
    // The block copies still follow.
    EXPECT_EQ (B.Hobs (gMeLateBlockHobGuid).size (), 1u);
  }
}

}  // namespace
