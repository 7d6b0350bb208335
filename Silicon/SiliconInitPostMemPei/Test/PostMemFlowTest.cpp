/** @file
  The post-memory silicon module behind the real post-memory policy
  module, on the LP laptop and the H desktop: the module's entry only
  registers, its sequence runs once the policy module has installed its
  table, and the ME steps follow the policy the setup variables chose,
  with the ME peer behind ME_MESSAGE_PPI (the message stand-in) and the
  pre-memory ME block a fixture.
**/
#include <PostMemTestBed.h>      // the policy module's bed

#include <Devices/MePeer.h>
#include <Devices/PchFabric.h>
#include <Guid/PostMemPolicyHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/SiliconPostMemHobs.h>
#include <PeiMeMessageStandIn.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SiliconPostMem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace PostMemTest {
namespace {

const EFI_GUID  kSiliconFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };

std::vector<uint8_t> HobData (emu::PeiCore &Core, const EFI_GUID &Guid, size_t Index = 0)
{
  auto  Hobs = Core.GuidHobs (Guid);
  if (Hobs.size () <= Index) {
    return {};
  }
  auto  *Data = static_cast<uint8_t *> (Hobs[Index].first);
  return std::vector<uint8_t> (Data, Data + Hobs[Index].second);
}

std::vector<uint8_t> BlockBytes (PostMemBed &Bed, const EFI_GUID &Guid)
{
  uint8_t  *B = Bed.Block (Guid);
  if (B == nullptr) {
    return {};
  }
  return std::vector<uint8_t> (B, B + reinterpret_cast<POLICY_BLOCK_HEADER *> (B)->Length);
}

TEST (PostMemFlow, TheSequenceFollowsTheRealPolicy)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    PostMemBed  Bed (Lp);
    auto        &Fabric = Bed.Machine.Add<emu::PchFabric> (Lp);
    // GbE has no lane on this board and the camera function is fused off:
    // the PMC reports both off.
    Bed.Pmc.Pwrm ().Set32 (0x644, 1 | 4);

    // Setup: status reports (0x6FB), the watchdog (0x6FC) with 600 s
    // (0x6FF), ASF messages and KT kept (MeSetupStorage 0x08, 0x0A); rule
    // 0x30's option left off (0x705).
    Bed.StoreAllSetup (1);
    SetupImage  Me;
    Me.Set (0x6FB, 1).Set (0x6FC, 1).Set (0x6FF, 0x58).Set (0x700, 0x02);
    Bed.StoreSetup (ME_SETUP_VARIABLE_NAME, gMeSetupVariableGuid, Me);
    std::vector<uint8_t>  Extra (ME_SETUP_EXTRA_SIZE, 0);
    Extra[0x08] = 1;
    Extra[0x0A] = 1;
    Bed.Core.SetVariable (ME_SETUP_EXTRA_NAME, gMeSetupExtraVariableGuid, Extra);

    // What the pre-memory modules leave: ME_EARLY_BLOCK (HECI2 not kept)
    // and ME_MESSAGE_PPI; the ME runs the reporting firmware (item 0x15),
    // has rule 0x30 off (item 0x18) and keeps HECI3 (capability rule 0).
    std::vector<uint8_t>  Early (ME_EARLY_BLOCK_SIZE, 0);
    auto  PreMem = emu::BuildPolicyTable ({ { gMeEarlyBlockGuid, Early } });
    EFI_PEI_PPI_DESCRIPTOR  PreMemDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                 &gPreMemoryPolicyPpiGuid, PreMem.data () };
    Bed.Core.InstallPpi (&PreMemDescriptor);
    emu::MePeer             Peer (Bed.Me);
    emu::MeMessageStandIn   Messages (Bed.Me, Peer);
    const uint32_t  Payload[] = { 0x000082F0, 2u << 8, 0x00020501, 0x400, 0x00020801, 0 };
    Peer.AnswerRaw (0xF0, 0x02, std::vector<uint8_t> ((const uint8_t *)Payload, (const uint8_t *)Payload + sizeof (Payload)));
    Peer.Rules[0] = 0x10;
    Messages.Install (Bed.Core);

    // The silicon module first: it only waits.
    const char  *Path = std::getenv ("FW_MODULE_SiliconInitPostMemPei");
    ASSERT_NE (Path, nullptr);
    auto  R = Bed.Core.RunModule ({ Path, kSiliconFile, {} });
    ASSERT_EQ (R.Status, EFI_SUCCESS);
    EXPECT_TRUE (Bed.Core.GuidHobs (gSiliconSettingsHobGuid).empty ());
    EXPECT_FALSE (Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));

    // Then the policy module: its table starts the sequence, once.
    R = Bed.Run ();
    ASSERT_FALSE (R.Escaped) << R.Reason;
    ASSERT_EQ (R.Status, EFI_SUCCESS);
    ASSERT_NE (Bed.Policy (), nullptr);
    ASSERT_EQ (Bed.Core.GuidHobs (gSiliconSettingsHobGuid).size (), 1u);
    auto  Silicon = BlockBytes (Bed, gSiliconBlockGuid);
    ASSERT_GE (Silicon.size (), 0x30u);
    EXPECT_EQ (HobData (Bed.Core, gSiliconSettingsHobGuid), std::vector<uint8_t> (Silicon.begin (), Silicon.begin () + 0x30));
    EXPECT_TRUE (Bed.Core.PpiInstalled (gSiliconInitDonePpiGuid));
    EXPECT_EQ (Bed.Core.GuidHobs (gMeFwStatusHobGuid).size (), 1u);
    EXPECT_EQ (Bed.Core.GuidHobs (gMePayloadHobGuid).size (), 1u);

    // HECI2 and function 2 hidden; HECI3 and KT kept.
    std::set<unsigned>  Hidden;
    for (unsigned Fn = 0; Fn <= 4; Fn++) {
      if (Fabric.Disabled (22, (uint8_t)Fn)) {
        Hidden.insert (Fn);
      }
    }
    EXPECT_EQ (Hidden, (std::set<unsigned>{ 1, 2 }));

    // The watchdog stopped, then started with the setup's timeout.
    std::vector<std::vector<uint8_t>>  Asf;
    for (const auto &M : Peer.MessagesTo (2)) {
      Asf.push_back (M.Bytes);
    }
    const std::vector<uint8_t>  Stop = { 0x02, 0x02, 0x14, 0x10 };
    const std::vector<uint8_t>  Start = { 0x02, 0x12, 0x13, 0x10, 0x58, 0x02, 0x23, 0x6F, 0x00, 0x00,
                                          0x10, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x02, 0x00, 0x00, 0x00 };
    EXPECT_EQ (Asf, (std::vector<std::vector<uint8_t>>{ Stop, Start }));

    // Status reports: an error whose event the ME refuses is recorded,
    // since the policy module's filter lists it.
    auto  *Report = static_cast<ME_STATUS_REPORT_PPI *> (Bed.Core.LocatePpi (gMeStatusReportPpiGuid));
    ASSERT_NE (Report, nullptr);
    Peer.RefusePosts = 1;
    EFI_STATUS  Status = EFI_SUCCESS;
    ASSERT_FALSE (Bed.Core.RunHost ([&] { Status = Report->ReportStatus (nullptr, EFI_ERROR_CODE, 0x00061000); }).Escaped);
    EXPECT_EQ (Status, EFI_DEVICE_ERROR);
    EXPECT_EQ (HobData (Bed.Core, gMeRefusedReportHobGuid), (std::vector<uint8_t>{ 0x45, 0, 0, 0, 0, 0, 0, 0 }));

    // End of PEI: rule 0x30 set in line with the policy, the three ME
    // blocks copied.
    Bed.Core.EndOfPei ();
    ASSERT_FALSE (Bed.Core.LastHostRun.Escaped);
    ASSERT_EQ (Peer.Rules.count (0x30), 1u);
    EXPECT_EQ (Peer.Rules[0x30], 1u);
    for (const auto &[Hob, Block] : { std::pair{ &gMeLateBlockHobGuid, &gMeLateBlockGuid }, std::pair{ &gMeBlockHobGuid, &gMeBlockGuid } }) {
      auto  Copy  = HobData (Bed.Core, *Hob);
      auto  Bytes = BlockBytes (Bed, *Block);
      ASSERT_GE (Copy.size (), Bytes.size ());
      EXPECT_EQ (std::vector<uint8_t> (Copy.begin (), Copy.begin () + (long)Bytes.size ()), Bytes);
    }
  }
}

}  // namespace
}  // namespace PostMemTest
