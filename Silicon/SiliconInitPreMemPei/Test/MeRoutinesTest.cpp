/** @file
  The ME routines memory initialisation calls, from the module's code
  library, once the module image's policy notification ran on the same
  PEI core (so ME_MESSAGE_PPI is the image's): the memory-ready report
  and the resets the ME asks for, the TPM handshake, the ME memory size,
  the processor-replacement check, the ME queries and the ME-side global
  reset, judged on what the ME, the TPM and the machine saw.
**/
#include "../Heci.h"
#include "MeTestBed.h"

#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/SiliconPreMemMarkers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace PreMemTest {
namespace {

// Works out to 0x1854, the I/O address whose writes the reset test searches for in the machine
// log.
constexpr uint32_t  kWatchdogPort = 0x1800 + 0x54;

// GoogleTest builds a new fixture for each TEST_F, so each of those tests gets its own bed. Tests
// that loop over whole boots, or need other bed options, use plain TEST and build a MeBed
// themselves.
class MeRoutines : public ::testing::Test {
protected:
  // A test calls this first, since the constructor does not boot the bed. Options must be complete
  // at this point because the policy notification acts on them during the boot; later changes go
  // through M.Policy ().
  void Boot (uint32_t Options = kDefaultMeOptions)
  {
    ASSERT_TRUE (M.Boot (Options));
    ASSERT_NE (M.Me, nullptr);
    // The routines are called here as host code and find the PEI services through this library
    // pointer. It has to name the core of the bed now in use, so each test with its own MeBed sets
    // it again after booting.
    SetPeiServicesTablePointer (M.B.Bed.Core.Services ());
    // The ME's memory below 4 GB at 0x7F000000 (2032 MB).
    M.B.Machine.FindPciFunction (0, 0, 0)->Set32 (0x70, 0x7F000000);
    M.B.Machine.FindPciFunction (0, 0, 0)->Set32 (0x74, 0);
    M.B.Machine.ClearLog ();
  }

  /// Runs Code as module code would run (a reset leaves it).
  emu::RunResult Run (const std::function<void ()> &Code) { return M.B.Bed.Core.RunHost (Code); }

  // Returns the newest message with this group and command, because the loop keeps overwriting
  // Found, or null when there is none. Callers check for null before reading the bytes.
  const emu::MePeer::Message *Last (uint8_t Group, uint8_t Command)
  {
    const emu::MePeer::Message  *Found = nullptr;
    for (const auto &Msg : M.Peer->Messages ()) {
      if (Msg.Bytes.size () >= 2 && Msg.Bytes[0] == Group && Msg.Bytes[1] == Command) {
        Found = &Msg;
      }
    }
    return Found;
  }

  // Index counts 32-bit words, so index 1 reads bytes 4 to 7. Nothing checks the length here: the
  // caller must know the message holds at least (Index + 1) * 4 bytes.
  uint32_t Dword (const emu::MePeer::Message *Msg, size_t Index)
  {
    uint32_t  Value = 0;
    std::memcpy (&Value, Msg->Bytes.data () + Index * 4, 4);
    return Value;
  }

  // First is the number of codes seen before the call under test, so the result is just what that
  // call added. The clamp gives an empty list when First is past the end, instead of an invalid
  // iterator.
  std::vector<uint32_t> PostCodesFrom (size_t First)
  {
    auto  All = M.PostCodes ();
    return std::vector<uint32_t> (All.begin () + (long)std::min (First, All.size ()), All.end ());
  }

  MeBed  M;
};

TEST_F (MeRoutines, MemoryReadyCarriesTheMeBaseAndThePolicyStatus)
{
  Boot (kDefaultMeOptions | (5u << 1));       // bits 1-8 = 5: status 4
  size_t      Codes  = M.PostCodes ().size ();
  // Starting from an error means the success checked below must have come from the call.
  EFI_STATUS  Status = EFI_DEVICE_ERROR;
  ASSERT_FALSE (Run ([&] { Status = ReportMemoryReadyToMe (GetPeiServicesTablePointer (), 0, 0x1234, 0); }).Escaped);
  EXPECT_EQ (Status, EFI_SUCCESS);

  auto  *Msg = Last (0xF0, 0x01);
  ASSERT_NE (Msg, nullptr);
  ASSERT_EQ (Msg->Bytes.size (), 8u);
  // The bytes go out as F0 01 00 00: the group is the lowest byte and the command the next, the
  // same two bytes Last () matches on.
  EXPECT_EQ (Dword (Msg, 0), 0x000001F0u);
  // The ME base is sent in megabytes: 0x7F000000 / 0x100000 = 0x7F0, or 2032. The status 4 from
  // the policy sits from bit 24 up, as 0x04000000 within 0x14000000.
  EXPECT_EQ (Dword (Msg, 1), 0x14000000u | 0x7F0u);
  EXPECT_NE (M.B.Bed.Core.PpiInstalled (gMeMemoryReadyPpiGuid), false);
  EXPECT_EQ (PostCodesFrom (Codes), (std::vector<uint32_t>{ 0x01, 0x21 }));
  EXPECT_TRUE (M.B.Machine.Resets ().empty ());

  // Without the policy's request nothing is sent.
  M.Policy ()->Options &= ~(1u << 10);
  // Counted just before the second report, so an equal count afterwards shows that it sent
  // nothing, although it still returns success.
  size_t  Messages = M.Peer->Messages ().size ();
  ASSERT_FALSE (Run ([&] { Status = ReportMemoryReadyToMe (GetPeiServicesTablePointer (), 0, 0, 0); }).Escaped);
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (M.Peer->Messages ().size (), Messages);
}

TEST (MeRoutinesActions, TheMeAsksForAResetAfterMemoryReady)
{
  // Action is the first byte of the ME's reply. Action 3 leads to no reset, so the loop leaves
  // that row early and its Kind, Global and Watchdog2s values are not compared.
  struct Case { uint8_t Action; bool Reset; emu::ResetKind Kind; bool Global; bool Watchdog2s; } Cases[] = {
    { 1, true, emu::ResetKind::Warm, false, false },
    { 2, true, emu::ResetKind::Cold, false, true },
    { 6, true, emu::ResetKind::Global, true, false },
    { 3, false, emu::ResetKind::Cold, false, false },
  };
  for (const auto &C : Cases) {
    // Each action needs its own bed: a reset cuts the routine short, and exactly one recorded
    // reset is expected per case.
    MeBed  M;
    ASSERT_TRUE (M.Boot ());
    SetPeiServicesTablePointer (M.B.Bed.Core.Services ());
    M.Peer->Answer (0xF0, 0x01, { C.Action, 0, 0, 0 });
    // Clears what the boot logged, so a watchdog write found below can only come from the report.
    M.B.Machine.ClearLog ();

    auto  Result = M.B.Bed.Core.RunHost ([&] { ReportMemoryReadyToMe (GetPeiServicesTablePointer (), 0, 0, 0); });
    EXPECT_EQ (Result.Escaped, C.Reset) << (int)C.Action;
    if (!C.Reset) {
      EXPECT_TRUE (M.B.Machine.Resets ().empty ());
      EXPECT_NE (M.B.Bed.Core.PpiInstalled (gMeMemoryReadyPpiGuid), false);
      continue;
    }
    ASSERT_EQ (M.B.Machine.Resets ().size (), 1u) << (int)C.Action;
    const auto  &R = M.B.Machine.Resets ().back ();
    EXPECT_EQ (R.Kind, C.Kind) << (int)C.Action;
    EXPECT_EQ (R.GlobalReset, C.Global) << (int)C.Action;
    bool  Armed2s = false;
    for (const auto &A : M.B.Machine.Log ()) {
      // A match needs the low ten bits to be exactly 1 and bits 13 to 15 all set: 0xE001 counts,
      // 0xE002 and 0x2001 do not.
      if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == kWatchdogPort && (A.Value & 0x3FF) == 1 &&
          (A.Value & 0xE000) == 0xE000) {
        Armed2s = true;
      }
    }
    EXPECT_EQ (Armed2s, C.Watchdog2s) << (int)C.Action;
  }
}

TEST_F (MeRoutines, AFailedMessageShowsA1AndStillMarksMemoryReady)
{
  Boot ();
  M.Peer->Answer (0xF0, 0x01, { 2, 0, 0, 0 }, 0x8A);      // refused, whatever it asks for
  size_t  Codes = M.PostCodes ().size ();
  // Action 2 with a good result causes a cold reset in the test above. Returning normally here
  // shows that a refused reply's action byte is not acted on.
  ASSERT_FALSE (Run ([&] { ReportMemoryReadyToMe (GetPeiServicesTablePointer (), 0, 0, 0); }).Escaped);
  EXPECT_EQ (PostCodesFrom (Codes), (std::vector<uint32_t>{ 0x01, 0xA1 }));
  EXPECT_NE (M.B.Bed.Core.PpiInstalled (gMeMemoryReadyPpiGuid), false);
}

TEST (MeRoutinesTpm, TheHandshakeRunsOnlyWhenEveryConditionHolds)
{
  // From the third row on, each row breaks one condition of the first. A busy TPM is not such a
  // condition: the data is still written and the HOB still built. The TXT row has 0x30000 in place
  // of 0x70000, so just bit 18 is missing.
  struct Case {
    const char  *Name;
    uint32_t    Txt;
    uint32_t    Options;
    uint8_t     MemoryStatus;
    uint32_t    Status1;
    bool        StuckTpm;
    bool        Handshake;
  } Cases[] = {
    { "all hold", 0x70000, kDefaultMeOptions | (1u << 17), 0, 0x5, false, true },
    { "TPM stays busy", 0x70000, kDefaultMeOptions | (1u << 17), 0, 0x5, true, true },
    { "TXT bits missing", 0x30000, kDefaultMeOptions | (1u << 17), 0, 0x5, false, false },
    { "policy bit 17 clear", 0x70000, kDefaultMeOptions, 0, 0x5, false, false },
    { "failed training", 0x70000, kDefaultMeOptions | (1u << 17), 1, 0x5, false, false },
    { "ME error code", 0x70000, kDefaultMeOptions | (1u << 17), 0, 0x1005, false, false },
  };
  for (const auto &C : Cases) {
    MeBed  M;
    ASSERT_TRUE (M.Boot (C.Options));
    SetPeiServicesTablePointer (M.B.Bed.Core.Services ());
    // These are set after the boot and before the report, so the boot itself runs with the bed's
    // own values and only the report sees the case.
    M.Txt.Set32 (emu::TxtPublicSpace::kMeStatus, C.Txt);
    M.Peer->SetStatus64 (1u << 19);
    M.Peer->SetFirmwareStatus1 (C.Status1);
    M.Tpm.StuckBusy = C.StuckTpm;

    ASSERT_FALSE (M.B.Bed.Core.RunHost ([&] {
      ReportMemoryReadyToMe (GetPeiServicesTablePointer (), C.MemoryStatus, 0xCAFE, 0);
    }).Escaped) << C.Name;
    if (C.Handshake) {
      EXPECT_EQ (M.Tpm.DataWrites (), (std::vector<uint32_t>{ 0xCAFE })) << C.Name;
      auto  *Hob = static_cast<uint8_t *> (nullptr);
      for (auto *H : M.B.Bed.Core.Hobs (EFI_HOB_TYPE_GUID_EXTENSION)) {
        auto  *G = reinterpret_cast<EFI_HOB_GUID_TYPE *> (H);
        // The HOB is recognised by the first field of its GUID alone. Its length of 0x28 is 40
        // bytes: 24 for the HOB header and GUID, then the 16 bytes copied into Data.
        if (G->Name.Data1 == 0x1E94F097) {
          EXPECT_EQ (G->Header.HobLength, 0x28) << C.Name;
          Hob = reinterpret_cast<uint8_t *> (G + 1);
        }
      }
      ASSERT_NE (Hob, nullptr) << C.Name;
      uint32_t  Data[4];
      std::memcpy (Data, Hob, sizeof (Data));
      EXPECT_EQ (Data[0], 0xCAFEu) << C.Name;
      EXPECT_EQ (Data[2], 0x80u) << C.Name;          // the access register as first read
    } else {
      // Not even a read of the TPM is allowed when a condition fails, hence the count of accesses
      // and not just of data writes.
      EXPECT_EQ (M.Tpm.Accesses (), 0u) << C.Name;
    }
    // The memory-ready message goes in every case.
    bool  Sent = false;
    for (const auto &Msg : M.Peer->Messages ()) {
      Sent |= Msg.Bytes.size () == 8 && Msg.Bytes[0] == 0xF0 && Msg.Bytes[1] == 0x01;
    }
    EXPECT_EQ (Sent, C.Status1 == 0x5 || C.MemoryStatus == 1 || true) << C.Name;
  }
}

TEST_F (MeRoutines, OperationModeTwoSendsNothingAndHasNoMemory)
{
  Boot ();
  M.Peer->SetFirmwareStatus1 (0x00020005);
  // A valid size is on offer, so the 0 below comes from the operation mode and not from a size
  // that is not ready.
  M.Peer->SetMemorySize (64);
  EXPECT_EQ (ReadMeMemorySize (GetPeiServicesTablePointer ()), 0u);
  size_t  Codes = M.PostCodes ().size ();
  size_t  Messages = M.Peer->Messages ().size ();
  EXPECT_EQ (ReportMemoryReadyToMe (GetPeiServicesTablePointer (), 0, 0, 0), EFI_SUCCESS);
  EXPECT_EQ (M.Peer->Messages ().size (), Messages);
  EXPECT_EQ (PostCodesFrom (Codes), (std::vector<uint32_t>{ 0x01, 0x21 }));
}

TEST_F (MeRoutines, TheMemorySizeIsWaitedFor)
{
  Boot ();
  // The second argument is a delay in microseconds: 3000 us is the 3,000,000 ns that must at least
  // pass on the machine's clock before 64 is returned.
  M.Peer->SetMemorySize (64, 3000);
  uint64_t  Start = M.B.Machine.NowNs ();
  EXPECT_EQ (ReadMeMemorySize (GetPeiServicesTablePointer ()), 64u);
  EXPECT_GE (M.B.Machine.NowNs () - Start, 3000000u);

  // A size that never becomes valid: nothing after about 5 s.
  M.Heci->Function (0)->Set32 (0x44, 0x20);
  // The size would turn valid only after 60 s, well past the limit, so the routine has to give up
  // and return 0.
  M.Peer->SetMemorySize (32, 60000000);
  Start = M.B.Machine.NowNs ();
  EXPECT_EQ (ReadMeMemorySize (GetPeiServicesTablePointer ()), 0u);
  EXPECT_GE (M.B.Machine.NowNs () - Start, 5000000000u);
}

TEST_F (MeRoutines, ProcessorReplacement)
{
  Boot ();
  // In Status2, bit 8 marks the check as done and bit 4 a replaced processor: 0x100 gives FALSE,
  // 0x110 gives TRUE. An unfinished check counts as replaced, after the wait or at once when
  // option bit 9 is set. Expected 2 means the caller's variable is left unwritten, yet the call
  // still succeeds.
  struct Case {
    const char  *Name;
    uint32_t    Status1, Status2, Options;
    BOOLEAN     Expected;
    bool        Waits;
  } Cases[] = {
    { "firmware type 2", 0x000F0005, 0x100, kDefaultMeOptions, TRUE, false },
    { "status 2 unreadable", 0x5, 0xFFFFFFFF, kDefaultMeOptions, 2, false },
    { "checked, not replaced", 0x5, 0x100, kDefaultMeOptions, FALSE, false },
    { "checked, replaced", 0x5, 0x110, kDefaultMeOptions, TRUE, false },
    { "not checked, wait skipped", 0x5, 0x000, kDefaultMeOptions | (1u << 9), TRUE, false },
    { "not checked after 50 ms", 0x5, 0x000, kDefaultMeOptions, TRUE, true },
  };
  for (const auto &C : Cases) {
    // All rows share one boot, so each sets both status values and the whole option word;
    // otherwise bit 9 from one row would suppress the wait in the next.
    M.Peer->SetFirmwareStatus1 (C.Status1);
    M.Peer->SetFirmwareStatus2 (C.Status2);
    M.Policy ()->Options = C.Options;
    BOOLEAN   Replaced = 2;          // neither TRUE nor FALSE: untouched
    uint64_t  Start = M.B.Machine.NowNs ();
    EXPECT_EQ (CheckProcessorReplaced (GetPeiServicesTablePointer (), &Replaced), EFI_SUCCESS) << C.Name;
    EXPECT_EQ (Replaced, C.Expected) << C.Name;
    uint64_t  Waited = M.B.Machine.NowNs () - Start;
    EXPECT_EQ (Waited >= 50000000u, C.Waits) << C.Name << ": " << Waited;
  }

  // A check that asks for a reset gets the warm reset.
  M.Peer->SetFirmwareStatus1 (0x5);
  // 0x190 is the checked and replaced value 0x110 with bit 7 added, and that bit is what asks for
  // the reset.
  M.Peer->SetFirmwareStatus2 (0x190);
  BOOLEAN  Replaced = FALSE;
  EXPECT_TRUE (Run ([&] { CheckProcessorReplaced (GetPeiServicesTablePointer (), &Replaced); }).Escaped);
  ASSERT_FALSE (M.B.Machine.Resets ().empty ());
  EXPECT_EQ (M.B.Machine.Resets ().back ().Kind, emu::ResetKind::Warm);
}

TEST_F (MeRoutines, QueriesAndTheMeSideGlobalReset)
{
  Boot ();
  // The version is read low byte first, so 34 12 becomes 0x1234.
  M.Peer->Answer (0xF2, 0x01, { 0x34, 0x12, 0, 0 });
  uint16_t  Version = 0;
  EXPECT_EQ (QueryMeHsioVersion (&Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x1234);
  ASSERT_NE (Last (0xF2, 0x01), nullptr);
  EXPECT_EQ (Last (0xF2, 0x01)->Bytes.size (), 4u);
  BOOLEAN  Required = FALSE;
  // No answer has been set for this query yet, so this covers the peer's default reply; the next
  // answer turns the result to TRUE.
  EXPECT_EQ (QueryMeResetRequired (&Required), EFI_SUCCESS);
  EXPECT_FALSE (Required);
  M.Peer->Answer (0xF1, 0x01, { 1, 0, 0, 0 });
  EXPECT_EQ (QueryMeResetRequired (&Required), EFI_SUCCESS);
  EXPECT_TRUE (Required);
  // The payload is the same good version as before; the result code 0x81 alone turns the query
  // into an error.
  M.Peer->Answer (0xF2, 0x01, { 0x34, 0x12, 0, 0 }, 0x81);
  EXPECT_EQ (QueryMeHsioVersion (&Version), EFI_DEVICE_ERROR);
  // A reply too short to carry its answer is no answer.
  M.Peer->Answer (0xF2, 0x01, {});
  EXPECT_EQ (QueryMeHsioVersion (&Version), EFI_DEVICE_ERROR);

  // The global-reset request and its codes.
  struct Case { const char *Name; uint32_t Status1; uint8_t Result; bool Drop; EFI_STATUS Status; uint32_t Code; } Cases[] = {
    { "accepted", 0x5, 0, false, EFI_SUCCESS, 0x26 },
    { "not normal mode", 0x30005, 0, false, EFI_UNSUPPORTED, 0x86 },
    { "refused", 0x5, 0x89, false, EFI_DEVICE_ERROR, 0xE6 },
    { "no answer", 0x5, 0, true, EFI_TIMEOUT, 0xC6 },
  };
  M.Policy ()->Options |= 1u << 11;       // one attempt
  for (const auto &C : Cases) {
    M.Peer->SetFirmwareStatus1 (C.Status1);
    // Answer and Drop are set again for each row, so a refusal or a dropped reply does not carry
    // over. The row outside normal mode has a good answer waiting and must still end as
    // unsupported.
    M.Peer->Answer (0x00, 0x0B, {}, C.Result);
    M.Peer->Drop = C.Drop;
    size_t  Codes = M.PostCodes ().size ();
    EXPECT_EQ (MeRequestGlobalReset (), C.Status) << C.Name;
    EXPECT_EQ (PostCodesFrom (Codes), (std::vector<uint32_t>{ 0x06, C.Code })) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      auto  *Msg = Last (0x00, 0x0B);
      ASSERT_NE (Msg, nullptr);
      EXPECT_EQ (Msg->Bytes, (std::vector<uint8_t>{ 0x00, 0x0B, 0x00, 0x00, 0x02, 0x01 }));
    }
  }
}

TEST (MeRoutinesGlobalReset, WithoutTheMessagePpiTheRequestShowsA6)
{
  MeBedOptions  Options;
  // Without the HECI functions the boot still succeeds but ME_MESSAGE_PPI is not installed, which
  // is the state this test needs.
  Options.WithHeci = false;
  MeBed  M (Options);
  ASSERT_TRUE (M.Boot ());
  SetPeiServicesTablePointer (M.B.Bed.Core.Services ());
  size_t  Codes = M.PostCodes ().size ();
  EXPECT_EQ (MeRequestGlobalReset (), EFI_NOT_FOUND);
  auto  All = M.PostCodes ();
  EXPECT_EQ (std::vector<uint32_t> (All.begin () + (long)Codes, All.end ()), (std::vector<uint32_t>{ 0x06, 0xA6 }));
}

TEST_F (MeRoutines, AGlobalResetAfterMemoryReadyGoesThroughTheMe)
{
  Boot ();
  // Puts the memory-ready PPI in place first, so the reset below is asked for in the state after
  // memory initialisation.
  ASSERT_FALSE (Run ([&] { ReportMemoryReadyToMe (GetPeiServicesTablePointer (), 0, 0, 0); }).Escaped);
  auto  *Reset = M.B.Ppi<PCH_RESET_PPI> (gPchResetPpiGuid);
  ASSERT_NE (Reset, nullptr);
  // The reset does not return to the caller, so Escaped must be true. The message check then shows
  // that the ME was asked, and the machine's record that the reset was a global one.
  auto  Result = Run ([&] { Reset->Reset ((EFI_PEI_SERVICES **)GetPeiServicesTablePointer (), 4); });
  EXPECT_TRUE (Result.Escaped);
  EXPECT_NE (Last (0x00, 0x0B), nullptr);
  ASSERT_FALSE (M.B.Machine.Resets ().empty ());
  EXPECT_TRUE (M.B.Machine.Resets ().back ().GlobalReset);
}

TEST_F (MeRoutines, ThePmcSwitchIsLeftAloneWhenThePwrmBaseCannotBeRead)
{
  Boot ();
  M.B.HidePmc (true);
  // Drops the accesses made during the boot, so the loop sees just those of the call with the PMC
  // hidden. It rejects reads as well as writes at offset 0x620.
  M.B.Machine.ClearLog ();
  SetMeFunctionEnabled (5, TRUE);
  for (const auto &A : M.B.Machine.Log ()) {
    EXPECT_FALSE (A.Kind == emu::Space::Mmio && (A.Address & 0xFFFF) == 0x620) << std::hex << A.Address;
  }
  // The same call with the PMC visible must leave bit 31 set at 0xFE000620, which confirms that
  // 0x620 is the offset to watch in the hidden case.
  M.B.HidePmc (false);
  SetMeFunctionEnabled (5, TRUE);
  EXPECT_NE (M.B.Machine.MmioRead (0xFE000620, 4) & 0x80000000u, 0u);
}

}  // namespace
}  // namespace PreMemTest
