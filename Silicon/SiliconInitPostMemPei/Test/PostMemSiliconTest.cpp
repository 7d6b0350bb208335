/** @file
  The post-memory silicon module through its entry on the PEI core, on the
  LP laptop and the H desktop with the ME's PCI functions and the fabric
  that hides them: the sequence's start on the post-memory policy, the
  silicon settings HOB, the ME functions left visible, the firmware-status
  snapshot, and the end-of-PEI ME work.
**/
#include "SiliconTestBed.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Machine/Machine.h>
#include <PeiTestBed.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MeMessage.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SiliconPostMem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace SiliconTest;

bool EndOfPeiRegistered (emu::PeiCore &Core)
{
  for (auto *N : Core.CallbackNotifications ()) {
    if (SameGuid (N->Guid, gEfiEndOfPeiSignalPpiGuid) && N->Flags == 0x80000020) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The sequence
// ---------------------------------------------------------------------------

TEST (PostMemSequence, EntryOnlyWaitsForThePolicyThenRunsOnce)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    SiliconBed  B (Lp);
    Policies    P;
    B.InstallEarlierModules (P);
    auto  R = B.RunEntry ();
    ASSERT_EQ (R.Status, EFI_SUCCESS);

    // Nothing lasting before the policy exists.
    EXPECT_TRUE (B.Hobs (gSiliconSettingsHobGuid).empty ());
    EXPECT_TRUE (B.Hobs (gMeFwStatusHobGuid).empty ());
    EXPECT_FALSE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
    EXPECT_FALSE (EndOfPeiRegistered (B.Bed.Core));
    EXPECT_TRUE (B.Hidden ().empty ());

    B.InstallPostMemPolicy (P);
    ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);

    // The settings HOB is SILICON_BLOCK's first 0x30 bytes, header included.
    auto  Settings = B.Hobs (gSiliconSettingsHobGuid);
    ASSERT_EQ (Settings.size (), 1u);
    auto  Silicon = B.PostMemBlock (gSiliconBlockGuid);
    EXPECT_EQ (Settings[0], std::vector<uint8_t> (Silicon.begin (), Silicon.begin () + 0x30));

    // The ME step ran after it (its HOB comes later in the list), then
    // the end-of-PEI registration and the done signal.
    auto  Guids = B.Bed.Core.Hobs (EFI_HOB_TYPE_GUID_EXTENSION);
    int   SettingsAt = -1, StatusAt = -1;
    for (size_t i = 0; i < Guids.size (); i++) {
      const auto  *G = reinterpret_cast<const EFI_HOB_GUID_TYPE *> (Guids[i]);
      if (SameGuid (&G->Name, gSiliconSettingsHobGuid)) SettingsAt = (int)i;
      if (SameGuid (&G->Name, gMeFwStatusHobGuid)) StatusAt = (int)i;
    }
    EXPECT_GE (SettingsAt, 0);
    EXPECT_GT (StatusAt, SettingsAt);
    EXPECT_TRUE (EndOfPeiRegistered (B.Bed.Core));
    EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
    EXPECT_EQ (B.Bed.Core.LocatePpi (gSiliconInitDonePpiGuid), nullptr);   // a signal: no interface
    // No payload read yet: no status-report PPI, whatever ME_BLOCK asks.
    EXPECT_FALSE (B.Bed.Core.PpiInstalled (gMeStatusReportPpiGuid));

    B.Bed.Core.EndOfPei ();
    EXPECT_EQ (B.Hobs (gSiliconSettingsHobGuid).size (), 1u);
    EXPECT_EQ (B.Hobs (gMeFwStatusHobGuid).size (), 1u);
  }
}

TEST (PostMemSequence, PolicyAlreadyThereRunsAtEntry)
{
  SiliconBed  B;
  Policies    P;
  B.InstallEarlierModules (P);
  B.InstallPostMemPolicy (P);
  ASSERT_EQ (B.RunEntry ().Status, EFI_SUCCESS);
  EXPECT_EQ (B.Hobs (gSiliconSettingsHobGuid).size (), 1u);
  EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
}

TEST (PostMemSequence, MissingBlocksOrFailedHobLeaveOnlyTheSettingsHobOut)
{
  {
    SCOPED_TRACE ("no SILICON_BLOCK");
    SiliconBed  B;
    Policies    P;
    P.SiliconBlock = false;
    B.Boot (P);
    EXPECT_TRUE (B.Hobs (gSiliconSettingsHobGuid).empty ());
    EXPECT_EQ (B.Hobs (gMeFwStatusHobGuid).size (), 1u);
    EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
  }
  {
    SCOPED_TRACE ("settings HOB creation fails");
    SiliconBed  B;
    Policies    P;
    B.InstallEarlierModules (P);
    ASSERT_EQ (B.RunEntry ().Status, EFI_SUCCESS);
    B.Bed.Core.FailNthCreateHob (1);
    B.InstallPostMemPolicy (P);
    EXPECT_TRUE (B.Hobs (gSiliconSettingsHobGuid).empty ());
    EXPECT_EQ (B.Hobs (gMeFwStatusHobGuid).size (), 1u);
    EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
  }
}

// ---------------------------------------------------------------------------
// ME functions after memory
// ---------------------------------------------------------------------------

TEST (MeFunctions, StatusWordPicksTheFunctionsToHide)
{
  // Without ME_EARLY_BLOCK the hidden set is the status word's bits 16-19
  // (HECI1 = fn 0, HECI2 = fn 1, HECI3 = fn 4, KT = fn 3) plus function 2;
  // the ME's capabilities keep HECI3 (on S3, policy does) and policy keeps KT.
  struct Row {
    const char             *Name;
    uint32_t               S1, S4;
    EFI_BOOT_MODE          Mode;
    std::set<unsigned>     Hidden;
  } const  Rows[] = {
    { "normal", 0x00000005, 0, BOOT_WITH_FULL_CONFIGURATION, { 2 } },
    { "state 5 with bit 11", 0x00000805, 0, BOOT_WITH_FULL_CONFIGURATION, { 2 } },
    { "operation F, state 2: 0x0A0C0061", 0x000F0002, 0, BOOT_WITH_FULL_CONFIGURATION, { 2, 3, 4 } },
    { "operation F, state 5: 0x0A0C8000", 0x000F0005, 0, BOOT_WITH_FULL_CONFIGURATION, { 2, 3, 4 } },
    { "operation F beats S4 bit 9", 0x000F0002, 0x200, BOOT_WITH_FULL_CONFIGURATION, { 2, 3, 4 } },
    { "error 3: 0x040E0000", 0x00003005, 0, BOOT_WITH_FULL_CONFIGURATION, { 1, 2, 3, 4 } },
    { "error 1: 0x020A0001", 0x00001005, 0, BOOT_WITH_FULL_CONFIGURATION, { 1, 2, 3 } },
    { "bit 5: 0x020A0001", 0x00000025, 0, BOOT_WITH_FULL_CONFIGURATION, { 1, 2, 3 } },
    { "state 2: 0x030A0181", 0x00000002, 0, BOOT_WITH_FULL_CONFIGURATION, { 1, 2, 3 } },
    { "S4 bit 9: 0x090F0000", 0x00000005, 0x200, BOOT_WITH_FULL_CONFIGURATION, { 0, 1, 2, 3, 4 } },
    { "operation 2: 0x080F0000", 0x00020005, 0, BOOT_WITH_FULL_CONFIGURATION, { 0, 1, 2, 3, 4 } },
    { "operation 3: 0x060E0019", 0x00030005, 0, BOOT_WITH_FULL_CONFIGURATION, { 1, 2, 3, 4 } },
    { "operation 3 on S3 hides HECI1", 0x00030005, 0, BOOT_ON_S3_RESUME, { 0, 1, 2, 3, 4 } },
    { "operation 4: 0x070F0001", 0x00040005, 0, BOOT_WITH_FULL_CONFIGURATION, { 0, 1, 2, 3, 4 } },
    { "operation 5: 0x050E0005", 0x00050005, 0, BOOT_WITH_FULL_CONFIGURATION, { 1, 2, 3, 4 } },
    { "operation 5 on S3 hides HECI1", 0x00050005, 0, BOOT_ON_S3_RESUME, { 0, 1, 2, 3, 4 } },
    { "operation 4 on S3 is no different", 0x00040005, 0, BOOT_ON_S3_RESUME, { 0, 1, 2, 3, 4 } },
    { "error 2 on S3 keeps HECI1", 0x00002005, 0, BOOT_ON_S3_RESUME, { 1, 2, 3 } },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  B (true, R.Mode);
    B.Me.Function (0)->Set32 (0x40, R.S1);
    B.Me.Function (0)->Set32 (0x64, R.S4);
    B.Peer.Rules[0] = 0x10;
    Policies  P;
    P.MeEarly       = false;
    P.MeLateOptions = 1u << 2;      // keep HECI3
    P.MeOptions     = 1u << 5;      // keep KT
    B.Boot (P);
    EXPECT_EQ (B.Hidden (), R.Hidden);
  }
}

TEST (MeFunctions, PolicyKeepsOrHidesHeci2Heci3AndKt)
{
  struct Row {
    const char          *Name;
    Policies            P;
    std::set<unsigned>  Hidden;
  };
  auto  With = [] (bool Early, uint32_t EarlyOptions, uint32_t Late, uint32_t Me) {
    Policies  P;
    P.MeEarly = Early;
    P.MeEarlyOptions = EarlyOptions;
    P.MeLateOptions = Late;
    P.MeOptions = Me;
    return P;
  };
  // With the payload skipped (ME_EARLY_BLOCK bit 13) HECI3 follows
  // ME_LATE_BLOCK; without ME_EARLY_BLOCK the payload is read and the ME's
  // capabilities (rule 0 bit 4, set here) keep HECI3.
  constexpr uint32_t  kSkip = 1u << 13;
  const Row  Rows[] = {
    { "all clear", With (true, kSkip, 0, 0), { 1, 2, 3, 4 } },
    { "keep HECI2", With (true, kSkip | (1u << 14), 0, 0), { 2, 3, 4 } },
    { "keep HECI3", With (true, kSkip, 1u << 2, 0), { 1, 2, 3 } },
    { "keep KT", With (true, kSkip, 0, 1u << 5), { 1, 2, 4 } },
    { "keep all three", With (true, kSkip | (1u << 14), 1u << 2, 1u << 5), { 2 } },
    { "no ME_EARLY_BLOCK", With (false, 0, 0, 1u << 5), { 2 } },
  };
  for (bool Lp : { true, false }) {
    for (const auto &R : Rows) {
      SCOPED_TRACE (std::string (Lp ? "LP: " : "H: ") + R.Name);
      SiliconBed  B (Lp);
      B.Peer.Rules[0] = 0x10;
      B.Boot (R.P);
      EXPECT_EQ (B.Hidden (), R.Hidden);
      // The hidden non-HECI functions are also put in D3.
      EXPECT_EQ (B.Me.Function (2)->Get32 (0x54) & 3, 3u);
      EXPECT_EQ (B.Me.Function (3)->Get32 (0x54) & 3, R.Hidden.count (3) ? 3u : 0u);
    }
  }
}

TEST (MeFunctions, KeptHeci2OverridesTheStatusWord)
{
  // Status 0x020A0001 names HECI2; policy keeping HECI2 overrides it.
  SiliconBed  B;
  B.Me.Function (0)->Set32 (0x40, 0x00000025);
  Policies  P;
  P.MeEarlyOptions = (1u << 14) | (1u << 13);
  P.MeLateOptions  = 1u << 2;
  P.MeOptions      = 1u << 5;
  B.Boot (P);
  EXPECT_EQ (B.Hidden (), (std::set<unsigned>{ 2, 3 }));
}

TEST (MeFunctions, NothingWithoutMessagePpiOrPreMemPolicy)
{
  {
    SCOPED_TRACE ("no ME message PPI");
    SiliconBed  B;
    Policies    P;
    B.InstallEarlierModules (P, false);
    ASSERT_EQ (B.RunEntry ().Status, EFI_SUCCESS);
    B.InstallPostMemPolicy (P);
    EXPECT_TRUE (B.Hidden ().empty ());
    EXPECT_TRUE (B.Hobs (gMeFwStatusHobGuid).empty ());
    EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
  }
  {
    SCOPED_TRACE ("no pre-memory policy");
    SiliconBed  B;
    Policies    P;
    P.PreMem = false;
    B.Boot (P);
    EXPECT_TRUE (B.Hidden ().empty ());
    EXPECT_TRUE (B.Hobs (gMeFwStatusHobGuid).empty ());
  }
}

TEST (MeFunctions, FirmwareStatusHobHoldsFunctions014)
{
  SiliconBed  B;
  const unsigned  Functions[] = { 0, 1, 4 };
  const uint16_t  Registers[] = { 0x40, 0x48, 0x60, 0x64, 0x68, 0x6C };
  for (unsigned F : Functions) {
    for (unsigned R = 0; R < 6; R++) {
      B.Me.Function (F)->Set32 (Registers[R], 0x01000000u * (F + 1) + 0x100u * R + 0x05);
    }
  }
  B.Boot (Policies ());
  auto  Hobs = B.Hobs (gMeFwStatusHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  ASSERT_EQ (Hobs[0].size (), 0xA8u - 0x18u);
  std::vector<uint8_t>  Expected (0x90, 0);
  Expected[0] = 1;
  Expected[1] = 3;
  for (unsigned i = 0; i < 3; i++) {
    uint32_t  Entry[7] = { Functions[i] };
    for (unsigned R = 0; R < 6; R++) {
      Entry[1 + R] = 0x01000000u * (Functions[i] + 1) + 0x100u * R + 0x05;
    }
    std::memcpy (&Expected[4 + 28 * i], Entry, sizeof (Entry));
  }
  EXPECT_EQ (Hobs[0], Expected);
}

// ---------------------------------------------------------------------------
// End of PEI
// ---------------------------------------------------------------------------

TEST (MeEndOfPei, NormalBootCopiesTheThreeMeBlocks)
{
  SiliconBed  B;
  B.Boot (Policies ());
  B.Bed.Core.EndOfPei ();
  struct { const EFI_GUID &Hob; std::vector<uint8_t> Block; } const  Copies[] = {
    { gMeEarlyBlockHobGuid, B.PreMemBlock (gMeEarlyBlockGuid) },
    { gMeLateBlockHobGuid, B.PostMemBlock (gMeLateBlockGuid) },
    { gMeBlockHobGuid, B.PostMemBlock (gMeBlockGuid) },
  };
  for (const auto &C : Copies) {
    auto  Hobs = B.Hobs (C.Hob);
    ASSERT_EQ (Hobs.size (), 1u);
    // The HOB's data area is the block rounded up to 8 bytes.
    ASSERT_EQ (Hobs[0].size (), (C.Block.size () + 7) & ~size_t (7));
    EXPECT_EQ (std::vector<uint8_t> (Hobs[0].begin (), Hobs[0].begin () + C.Block.size ()), C.Block);
  }
}

TEST (MeEndOfPei, S3WakesTheHeciFunctionsAndRestoresTheirBars)
{
  for (bool Skip : { false, true }) {
    SCOPED_TRACE (Skip ? "wake skipped by policy" : "wake");
    SiliconBed  B (true, BOOT_ON_S3_RESUME);
    // What the OS left: its own BARs and command on the three HECI functions.
    const unsigned  Functions[] = { 0, 1, 4 };
    for (unsigned i = 0; i < 3; i++) {
      B.Me.Function (Functions[i])->Set32 (0x10, 0xC0000004u + 0x1000u * i);
      B.Me.Function (Functions[i])->Set32 (0x14, 0);
      B.Me.Function (Functions[i])->Set16 (0x04, 0x0000);
    }
    Policies  P;
    P.MeLateOptions = (1u << 2) | (Skip ? (1u << 3) : 0);
    P.MeOptions     = 1u << 5;
    P.MeEarlyOptions = 1u << 14;
    B.Boot (P);
    size_t  LogStart = B.Bed.Machine.Log ().size ();
    B.Bed.Core.EndOfPei ();

    // Each HECI function's D0i3 register was written with bit 2 through
    // the policy's BAR.
    const uint32_t  PolicyBars[] = { 0xFED1A000, 0xFED1B000, 0xFED1C000 };
    for (unsigned i = 0; i < 3; i++) {
      bool  Woken = false;
      const auto  &Log = B.Bed.Machine.Log ();
      for (size_t a = LogStart; a < Log.size (); a++) {
        if (Log[a].Kind == emu::Space::Mmio && Log[a].IsWrite && Log[a].Address == PolicyBars[i] + 0x800 &&
            (Log[a].Value & 4) != 0) {
          Woken = true;
        }
      }
      EXPECT_EQ (Woken, !Skip) << "function " << Functions[i];
      EXPECT_EQ (B.Me.Function (Functions[i])->Get32 (0x10), 0xC0000004u + 0x1000u * i);
      EXPECT_EQ (B.Me.Function (Functions[i])->Get16 (0x04), 0);
    }
    // No block copies on S3.
    EXPECT_TRUE (B.Hobs (gMeBlockHobGuid).empty ());
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The ME payload
// ---------------------------------------------------------------------------

/// The POST codes of the ME steps: those after the PCH steps' last (0x7F)
/// and then after the system agent's last (0x6F).
std::vector<uint32_t> PostCodes (emu::Machine &M)
{
  std::vector<uint32_t>  Out;
  for (const auto &P : M.PostCodes ()) {
    Out.push_back (P.Value);
    if (P.Value == 0x7F) {
      Out.clear ();
    }
  }
  auto  SaDone = std::find (Out.rbegin (), Out.rend (), 0x6Fu);
  if (SaDone != Out.rend ()) {
    Out.erase (Out.begin (), SaDone.base ());
  }
  return Out;
}

/// The expected 0x50-byte record: Fields (offset -> dwords) and valid bytes.
std::vector<uint8_t> Record (const std::map<unsigned, std::vector<uint32_t>> &Fields, const std::vector<unsigned> &Valid)
{
  std::vector<uint8_t>  R (0x50, 0);
  for (const auto &[Offset, Dwords] : Fields) {
    std::memcpy (&R[Offset], Dwords.data (), Dwords.size () * 4);
  }
  for (unsigned V : Valid) {
    R[V] = 1;
  }
  return R;
}

std::vector<uint8_t> PayloadRecord (const SiliconBed &B)
{
  auto  Hobs = B.Hobs (gMePayloadHobGuid);
  if (Hobs.size () != 1 || Hobs[0].size () < 0x54) {
    return {};
  }
  EXPECT_EQ (Hobs[0][0], 1);                                   // revision
  EXPECT_EQ (std::vector<uint8_t> (Hobs[0].begin () + 1, Hobs[0].begin () + 4), std::vector<uint8_t> (3, 0));
  return std::vector<uint8_t> (Hobs[0].begin () + 4, Hobs[0].begin () + 0x54);
}

TEST (MePayload, ItemsGoToTheHobAndThePpi)
{
  SiliconBed  B;
  Payload     Me;
  auto        &I = Me.Items;
  Item (1, 1, { 0x11111111, 0x22222222 }, I);          // 0x11, 8 bytes at 0x00
  Item (1, 2, { 0x00000010 }, I);                      // 0x12 at 0x08: keeps HECI3
  Item (5, 1, { 0x51515151 }, I);                      // 0x51 at 0x20
  Item (1, 7, { 0x17, 0x27, 0x37 }, I);                // 0x17, 12 bytes at 0x30
  Item (1, 8, { 0x18181818, 0xDEAD }, I);              // 0x18 too long: dropped
  Item (7, 7, { 0x77777777 }, I);                      // unknown key: skipped
  Item (1, 3, { 1, 2, 3, 4, 5 }, I);                   // 0x13 -> PPI +0x00
  Item (1, 4, { 8, 7, 6, 5, 4, 3, 2, 1 }, I);          // 0x14 -> PPI +0x14
  Item (6, 1, { 0x61616161 }, I);                      // 0x61 at 0x40
  // Items 0x19 and 0x15 are missing: the rules fill them.
  ScriptPayload (B.Peer, Me);
  B.Peer.Rules = { { 0, 0xCAFE }, { 0x20, 0x2020 }, { 0x28, 0x0400 } };
  Policies  P;
  P.MeOptions = (1u << 2) | (1u << 3) | (1u << 5);
  B.Boot (P);

  EXPECT_EQ (PayloadRecord (B),
             Record ({ { 0x00, { 0x11111111, 0x22222222 } }, { 0x08, { 0x10 } }, { 0x10, { 0x2020 } }, { 0x18, { 0x0400 } },
                       { 0x20, { 0x51515151 } }, { 0x30, { 0x17, 0x27, 0x37 } }, { 0x40, { 0x61616161 } } },
                     { 0x0C, 0x14, 0x1C, 0x3C, 0x44 }));
  const auto  *Ppi = static_cast<const uint8_t *> (B.Bed.Core.LocatePpi (gMePayloadPpiGuid));
  ASSERT_NE (Ppi, nullptr);
  std::vector<uint8_t>   Expected (0x35, 0);
  const uint32_t         Item13[] = { 1, 2, 3, 4, 5 }, Item14[] = { 8, 7, 6, 5, 4, 3, 2, 1 };
  Expected[0] = 1;
  std::memcpy (&Expected[1], Item13, sizeof (Item13));
  std::memcpy (&Expected[1 + 0x14], Item14, sizeof (Item14));
  EXPECT_EQ (std::vector<uint8_t> (Ppi, Ppi + 0x35), Expected);

  // The request (no skip), then only the two missing rules were asked.
  auto  Asked = Requests (B.Peer);
  ASSERT_EQ (Asked.size (), 3u);
  EXPECT_EQ (Asked[0], (std::vector<uint32_t>{ 0x2F0, 0, 8, 0, 7 }));
  EXPECT_EQ (Asked[1], (std::vector<uint32_t>{ 0x203, 0x20, 8, 0, 7 }));
  EXPECT_EQ (Asked[2], (std::vector<uint32_t>{ 0x203, 0x28, 8, 0, 7 }));
  auto  Codes = PostCodes (B.Bed.Machine);
  EXPECT_EQ (Codes, (std::vector<uint32_t>{ 0x02, 0x22 }));

  // Item 0x12 bit 4 keeps HECI3; mode 4 in the rule-0x28 item lets the
  // status-report PPI in (ME_BLOCK bits 2 and 3).
  EXPECT_EQ (B.Hidden (), (std::set<unsigned>{ 1, 2 }));
  EXPECT_TRUE (B.Bed.Core.PpiInstalled (gMeStatusReportPpiGuid));
}

TEST (MePayload, StatusReportPpiNeedsModeFourAndBothOptions)
{
  struct Row {
    const char  *Name;
    uint32_t    Mode;
    uint32_t    MeOptions;
    bool        Installed;
  } const  Rows[] = {
    { "mode 4, bits 2 and 3", 0x0400, 0x0C, true },
    { "mode 4 with other bits", 0xF4FF, 0x0C, true },
    { "mode 3", 0x0300, 0x0C, false },
    { "bit 2 only", 0x0400, 0x04, false },
    { "bit 3 only", 0x0400, 0x08, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  B;
    Payload     Me;
    Item (1, 5, { R.Mode }, Me.Items);
    ScriptPayload (B.Peer, Me);
    Policies  P;
    P.MeOptions = R.MeOptions;
    B.Boot (P);
    EXPECT_EQ (B.Bed.Core.PpiInstalled (gMeStatusReportPpiGuid), R.Installed);
    EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
  }
}

TEST (MePayload, SkipFlagSendsTheRequestButKeepsNothing)
{
  SiliconBed  B;
  Payload     Me;
  Item (1, 2, { 0x10 }, Me.Items);
  Me.Result = 0x89;                  // not looked at when skipping
  ScriptPayload (B.Peer, Me);
  Policies  P;
  P.MeEarlyOptions = 1u << 13;       // skip; HECI3 then follows ME_LATE_BLOCK (clear)
  P.MeOptions      = 1u << 5;
  B.Boot (P);
  auto  Asked = Requests (B.Peer);
  ASSERT_GE (Asked.size (), 1u);
  EXPECT_EQ (Asked[0], (std::vector<uint32_t>{ 0x2F0, 1, 8, 0, 7 }));
  EXPECT_TRUE (B.Hobs (gMePayloadHobGuid).empty ());
  EXPECT_FALSE (B.Bed.Core.PpiInstalled (gMePayloadPpiGuid));
  EXPECT_EQ (PostCodes (B.Bed.Machine), (std::vector<uint32_t>{ 0x02, 0x22 }));
  EXPECT_EQ (B.Hidden (), (std::set<unsigned>{ 1, 2, 4 }));
}

TEST (MePayload, BadRepliesKeepOnlyWhatTheMeSent)
{
  struct Row {
    const char             *Name;
    std::vector<uint32_t>  Items;
    int                    Count;
    uint32_t               ReplyBytes;
    uint8_t                Result;
    bool                   Hob;
    std::vector<uint8_t>   Record;
  };
  std::vector<uint32_t>  Good;
  Item (1, 6, { 0x16161616 }, Good);                          // 0x16 at 0x24 (no valid byte)
  auto  GoodRecord = Record ({ { 0x24, { 0x16161616 } } }, {});

  std::vector<uint32_t>  PastReply = Good;
  PastReply.push_back (0x1 | (1u << 8) | (3u << 16));          // 0x11 of 3 dwords; the reply ends after 2
  PastReply.push_back (0xBAD);
  PastReply.push_back (0xBAD2);
  const uint32_t  PastReplyBytes = 8 + 4 * uint32_t (Good.size () + 2);
  std::vector<uint32_t>  ZeroLength = Good;
  ZeroLength.push_back (0x1 | (2u << 8));                      // 0x12 of length 0: the walk stops
  Item (1, 8, { 0x18 }, ZeroLength);
  // 0xFF4 bytes of unknown items, then item 0x17 whose data would end at
  // 0x1004: the reply holds 0x1003 item bytes, the buffer 0x1000.
  std::vector<uint32_t>  Large;
  for (unsigned i = 0; i < 4; i++) {
    Item (9, 9, std::vector<uint32_t> (0xFE, 0x99999999), Large);
  }
  Item (9, 9, {}, Large);
  Item (1, 7, { 0x17, 0x27, 0x37 }, Large);

  const Row  Rows[] = {
    { "count beyond the items", Good, 200, 0, 0, true, GoodRecord },
    { "item past the reply", PastReply, 2, PastReplyBytes, 0, true, GoodRecord },
    { "zero-length item", ZeroLength, 3, 0, 0, true, GoodRecord },
    { "0x100B-byte reply: the last item lies past 4 KB", Large, 6, 0x100B, 0, true,
      Record ({}, {}) },
    { "non-zero result", Good, 1, 0, 0x8A, false, {} },
    { "reply shorter than its header", Good, 1, 6, 0, false, {} },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  B;
    ScriptPayload (B.Peer, { R.Items, R.Count, R.Result, R.ReplyBytes });
    B.Boot (Policies ());
    if (R.Hob) {
      EXPECT_EQ (PayloadRecord (B), R.Record);
      EXPECT_EQ (PostCodes (B.Bed.Machine), (std::vector<uint32_t>{ 0x02, 0x22 }));
    } else {
      EXPECT_TRUE (B.Hobs (gMePayloadHobGuid).empty ());
      EXPECT_EQ (PostCodes (B.Bed.Machine), (std::vector<uint32_t>{ 0x02, 0x82 }));
    }
    EXPECT_TRUE (B.Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
  }
}


TEST (MePayload, TheMeIsToldThroughBarZeroThatItsPayloadWasTaken)
{
  // Bits 2 and 4 of HECI function 0's BAR0 + 4; an unprogrammed BAR (0 or
  // all ones) gets no write, so nothing lands near address 0.
  for (uint32_t Bar : { 0xFED1A004u, 0x00000004u, 0xFFFFFFF4u }) {
    SCOPED_TRACE (Bar);
    SiliconBed  B;
    B.Me.Function (0)->Set32 (0x10, Bar);
    B.Me.Function (0)->Set32 (0x14, Bar == 0xFFFFFFF4u ? 0xFFFFFFFFu : 0);
    B.Boot (Policies ());
    std::vector<uint64_t>  Writes;
    for (const auto &A : B.Bed.Machine.Log ()) {
      if (A.IsWrite && A.Kind == emu::Space::Mmio && (A.Address & 0xFFF) == 4 && (A.Address < 0x1000 || A.Address >= 0xFED00000u)) {
        Writes.push_back (A.Address);
        EXPECT_EQ (A.Value & 0x14, 0x14u);
      }
    }
    EXPECT_EQ (Writes, Bar == 0xFED1A004u ? std::vector<uint64_t>{ 0xFED1A004u } : std::vector<uint64_t>{});
  }
}

}  // namespace
