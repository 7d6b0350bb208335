/** @file
  The ME steps of the policy notification on the HECI functions and the
  fabric switches: BARs, functions present or hidden by policy, D0i3,
  ME_MESSAGE_PPI and its progress codes.
**/
#include "MeTestBed.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace PreMemTest {
namespace {

bool Present (MeBed &M, uint8_t Fn) { return M.B.Machine.PciRead (0, 22, Fn, 0, 2) != 0xFFFF; }

bool Contains (const std::vector<uint32_t> &Codes, std::vector<uint32_t> Run)
{
  return std::search (Codes.begin (), Codes.end (), Run.begin (), Run.end ()) != Codes.end ();
}

TEST (MeSteps, BarsAndFunctionsFollowThePolicy)
{
  struct Case { uint32_t Options; bool Fn1, Fn2, Fn3; } Cases[] = {
    { kDefaultMeOptions, false, true, true },
    { (1u << 14) | (1u << 16), true, true, false },
  };
  for (const auto &C : Cases) {
    MeBed  M;
    ASSERT_TRUE (M.Boot (C.Options));

    EXPECT_TRUE (Present (M, 0));
    EXPECT_TRUE (Present (M, 4));
    EXPECT_EQ (Present (M, 1), C.Fn1) << std::hex << C.Options;
    EXPECT_EQ (Present (M, 2), C.Fn2) << std::hex << C.Options;
    EXPECT_EQ (Present (M, 3), C.Fn3) << std::hex << C.Options;
    if (!C.Fn3) {
      EXPECT_EQ (M.Heci->Function (3)->Get8 (0x54) & 3, 3);     // put in D3 first
    }

    const unsigned  Heci[3] = { 0, 1, 4 };
    for (unsigned i = 0; i < 3; i++) {
      EXPECT_EQ (M.Heci->Function (Heci[i])->BarAddress (0), kHeciBars[i]) << "function " << Heci[i];
    }
    // D0i3 is left only on a function switched off.
    EXPECT_EQ (M.Heci->D0i3Register (0) & 4, 0u);
    EXPECT_EQ (M.Heci->D0i3Register (4) & 4, 0u);
    EXPECT_EQ ((M.Heci->D0i3Register (1) & 4) != 0, !C.Fn1);

    ASSERT_NE (M.Me, nullptr);
    EXPECT_TRUE (Contains (M.PostCodes (), { 0x03, 0x23, 0x48 }));
    EXPECT_NE (M.Heci->HostControl (0) & 0x8, 0u);             // host ready
  }
}

TEST (MeSteps, NoMessagePpiWithoutFunctionZeroOrWithABadPartitionTable)
{
  {
    MeBedOptions  Options;
    Options.WithHeci = false;
    MeBed  M (Options);
    ASSERT_TRUE (M.Boot ());
    EXPECT_EQ (M.Me, nullptr);
    EXPECT_TRUE (Contains (M.PostCodes (), { 0x03, 0x83, 0x48 }));
  }
  struct Case { uint32_t Status1; bool Installed; } Cases[] = {
    { 0x00000025, false },      // partition table bad
    { 0x000F0025, true },       // ... but firmware type 2
  };
  for (const auto &C : Cases) {
    MeBed  M;
    M.Peer->SetFirmwareStatus1 (C.Status1);
    ASSERT_TRUE (M.Boot ());
    EXPECT_EQ (M.Me != nullptr, C.Installed) << std::hex << C.Status1;
    EXPECT_TRUE (Contains (M.PostCodes (), { 0x03, C.Installed ? 0x23u : 0x83u })) << std::hex << C.Status1;
  }
}

TEST (MeSteps, WithoutTheMeBlockNoBarIsSetAndNoMessagePpiInstalled)
{
  MeBed  M;
  ASSERT_FALSE (M.B.RunEntry ().Escaped);
  M.B.InstallPreMemPolicy ();          // a table without ME_EARLY_BLOCK
  EXPECT_EQ (M.B.Ppi<ME_MESSAGE_PPI> (gMeMessagePpiGuid), nullptr);
  EXPECT_EQ (M.Heci->Function (0)->BarAddress (0), 0u);
  EXPECT_FALSE (Contains (M.PostCodes (), { 0x03 }));
}

}  // namespace
}  // namespace PreMemTest
