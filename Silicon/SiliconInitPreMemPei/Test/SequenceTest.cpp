/** @file
  The whole pre-memory sequence on the LP laptop and the H desktop, through
  the dispatcher: the silicon module behind a test module that installs
  PRE_MEMORY_POLICY_PPI with every block at its default, and behind the
  settings store and the platform policy module.  Judged on the progress
  codes at port 0x80 and on what the platform holds afterwards: decode
  windows, host-bridge registers, the DMI and PEG links, PPIs and HOBs.
**/
#include "SequenceTestBed.h"

#include <Guid/HostBridgeHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/FlashAccess.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MeMessage.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/Reset2.h>
#include <Ppi/ResetNotify.h>
#include <Ppi/Smbus2.h>

#include <gtest/gtest.h>

namespace SequenceTest {
namespace {

using Codes = std::vector<uint32_t>;

constexpr uint32_t  kHeci1Bar = 0xFED1A000;

/// The codes the silicon module writes on a normal cold boot: the entry's,
/// then the policy notification's (ME, PCH, processor, system agent).
Codes EntryCodes ()
{
  return { 0x00, 0x02, 0x7F };
}

Codes NotificationCodes (const MachineCase &C)
{
  Codes  Out = { 0x03, 0x23,
                 0x48, 0x49, 0x4A, 0x4D, C.TraceHubTool ? 0x51u : 0x50u, 0x15, 0x52, 0x55,
                 0x20, 0x2F, 0x3F, 0x4F, 0x5F, 0x0A, 0x14, 0x6F, 0x26, 0x7F,
                 0x00, 0x06, 0x08, 0x0A };
  if (C.Desktop) {
    Out.push_back (0x10);
  }
  Out.insert (Out.end (), { 0x1F, 0x20, C.Desktop ? 0x30u : 0x3Fu, 0x40, 0x42, 0x44, 0x50, 0x52, 0x7F });
  return Out;
}

Codes Join (std::initializer_list<Codes> Parts)
{
  Codes  Out;
  for (const auto &Part : Parts) {
    Out.insert (Out.end (), Part.begin (), Part.end ());
  }
  return Out;
}

::testing::AssertionResult AllRan (const std::vector<emu::RunResult> &Results)
{
  if (Results.empty ()) {
    return ::testing::AssertionFailure () << "nothing dispatched";
  }
  for (size_t i = 0; i < Results.size (); i++) {
    if (Results[i].Escaped) {
      return ::testing::AssertionFailure () << "module " << i << " left through " << Results[i].Reason;
    }
  }
  return ::testing::AssertionSuccess ();
}

/// What the installed policy decides about the host bridge's devices.
struct Outcome {
  bool     Igd;              ///< integrated graphics kept (else disabled, VGA decode off)
  bool     PegLink;          ///< the desktop's card trained at Gen3 x16 on 0:1.0
  uint8_t  PegWithoutLink;   ///< PEG_LINK_HOB +0x35
};

/// What the sequence leaves on the platform.
void ExpectPlatformLeftReady (SequenceBed &T, const MachineCase &C, const Outcome &O)
{
  emu::Machine  &M = T.P.Machine;

  // ACPI I/O at 0x1800 (PM1 control with the cold-boot sleep type) and PWRM at 0xFE000000.
  EXPECT_EQ (M.PciRead (0, 31, 2, 0x40, 4) & 0xFFFCu, 0x1800u);
  EXPECT_EQ (M.IoRead (0x1804, 4), T.P.Acpi.Pm1Control ());
  EXPECT_EQ ((T.P.Acpi.Pm1Control () >> 10) & 7, 7u);
  EXPECT_EQ (M.PciRead (0, 31, 2, 0x48, 4) & 0xFFFF0000u, 0xFE000000u);
  EXPECT_NE (M.PciRead (0, 31, 2, 0x44, 2) & 0x100u, 0u) << "PWRM decode";

  // The HPET counter runs at its default base; SMBus at 0x580, SPI and HECI 1 decode.
  EXPECT_EQ (M.HpetBase (), 0xFED00000u);
  EXPECT_NE (M.MmioRead (0xFED000F0, 4), M.MmioRead (0xFED000F0, 4));
  EXPECT_EQ (M.PciRead (0, 31, 4, 0x20, 2), 0x581u);
  EXPECT_NE (M.PciRead (0, 31, 4, 0x04, 2) & 0x1u, 0u);
  EXPECT_EQ (M.PciRead (0, 31, 5, 0x10, 4) & 0xFFFFF000u, 0xFE010000u);
  EXPECT_NE (M.PciRead (0, 31, 5, 0x04, 2) & 0x2u, 0u);
  EXPECT_EQ (T.Heci.Function (0)->BarAddress (0), kHeci1Bar);
  EXPECT_NE (T.Heci.HostControl (0) & 0x8u, 0u) << "HECI host ready";

  // Host-bridge windows; GGC and DEVEN as the graphics policy decides:
  // kept, the IGD has 32 MB stolen (code 1), the largest GTT (3) and VGA
  // decode; disabled, no stolen memory and VGA decode off.
  EXPECT_EQ (M.PciRead (0, 0, 0, 0x48, 4), 0xFED10001u);
  EXPECT_EQ (M.PciRead (0, 0, 0, 0x68, 4), 0xFED18001u);
  EXPECT_EQ (M.PciRead (0, 0, 0, 0x40, 4), 0xFED19001u);
  uint32_t  Ggc   = M.PciRead (0, 0, 0, 0x50, 2);
  uint32_t  Deven = M.PciRead (0, 0, 0, 0x54, 4);
  if (O.Igd) {
    EXPECT_EQ (Ggc & 0xFFC2u, 0x01C0u);
    EXPECT_NE (Deven & 0x10u, 0u);
    EXPECT_EQ (M.PciRead (0, 2, 0, 0, 2), 0x8086u);
  } else {
    EXPECT_EQ (Ggc & 0xFF02u, 0x0002u);
    EXPECT_EQ (Deven & 0x10u, 0u);
    EXPECT_EQ (M.PciRead (0, 2, 0, 0, 2), 0xFFFFu);
  }
  // Every PCH root port is enabled by both policies: none hidden.
  for (uint8_t Dev : { 28, 29 }) {
    EXPECT_EQ (M.PciRead (0, Dev, 0, 0, 2), 0x8086u) << +Dev;
  }

  if (C.Desktop) {
    EXPECT_EQ (T.Dmi.HostSpeed (), 3);
    EXPECT_EQ (T.Dmi.PchSpeed (), 3);
    EXPECT_TRUE (T.Dmi.EqualizationComplete ());
    EXPECT_EQ (T.Peg.LinkUp (0), O.PegLink);
    if (O.PegLink) {
      EXPECT_EQ (Deven & 0xEu, 0x8u) << "one x16 card: 0:1.0 kept, 0:1.1 and 0:1.2 off";
      EXPECT_EQ (T.Peg.LinkSpeed (0), 3);
      EXPECT_EQ (T.Peg.LinkWidth (0), 16);
    } else {
      EXPECT_EQ (Deven & 0xEu, 0u) << "every PEG port off";
    }
  } else {
    EXPECT_EQ (T.Dmi.Retrains (), 0u) << "no DMI link training on a U-class part";
    EXPECT_EQ (T.Dmi.HostSpeed (), 1);
  }

  // The seven PPIs.
  const EFI_GUID  *Ppis[] = { &gResetNotifyPpiGuid, &gPlatformWatchdogPpiGuid, &gPchResetPpiGuid, &gEfiPeiReset2PpiGuid,
                              &gFlashAccessPpiGuid, &gMeMessagePpiGuid, &gEfiPeiSmbus2PpiGuid };
  for (const auto *Guid : Ppis) {
    EXPECT_TRUE (T.P.Core.PpiInstalled (*Guid)) << emu::PpiName (*Guid);
  }

  // The HOBs: sideband and HPET windows, the host bridge's three.
  EXPECT_TRUE (T.ResourceHob (0xFD000000, 0x1800000));
  EXPECT_TRUE (T.ResourceHob (0xFED00000, 0x1000));
  EXPECT_TRUE (T.HobWithGuid (gHostBridgeSettingsHobGuid));
  EXPECT_TRUE (T.HobWithGuid (gHostBridgeDataHobGuid));
  auto  PegHob = T.P.Core.GuidHobs (gPegLinkHobGuid);
  ASSERT_EQ (PegHob.size (), 1u);
  EXPECT_EQ (static_cast<const uint8_t *> (PegHob[0].first)[0x35 - 0x18], O.PegWithoutLink) << "ports without a link";

  // Memory initialisation is armed on the master boot mode.
  const uint8_t  *Trigger = T.MemoryInitTrigger ();
  ASSERT_NE (Trigger, nullptr);
  auto  *Notify = reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR *> (Trigger + 4);
  EXPECT_EQ (std::memcmp (Notify->Guid, &gEfiPeiMasterBootModePpiGuid, sizeof (EFI_GUID)), 0);
}

class Sequence : public ::testing::TestWithParam<MachineCase> {};

TEST_P (Sequence, BehindTheDefaultPolicy)
{
  const MachineCase  &C = GetParam ();
  SequenceBed        T (C);

  ASSERT_TRUE (AllRan (T.BootBehindDefaults ()));

  // The test module's own table codes (0x00, 0x0F) come between the entry's
  // and the notification's.
  EXPECT_EQ (T.ByteCodes (), Join ({ EntryCodes (), { 0x00, 0x0F }, NotificationCodes (C) }));
  EXPECT_TRUE (T.P.Core.Resets ().empty ()) << "a default boot requests no reset";
  // Internal graphics automatic: the laptop keeps it; the desktop's card is
  // the display instead.
  ExpectPlatformLeftReady (T, C, { !C.Desktop, C.Desktop, (uint8_t)(C.Desktop ? 0xFE : 0x00) });
  EXPECT_EQ (T.MemoryInitTrigger ()[0x14], 0) << "no master boot mode yet: memory init waits";
}

TEST_P (Sequence, BehindTheSettingsStoreAndThePolicyModule)
{
  const MachineCase  &C = GetParam ();
  SequenceBed        T (C);

  ASSERT_TRUE (AllRan (T.BootBehindPolicy ()));

  // The policy module's table codes come first; memory initialisation
  // follows the system-agent step at once (the boot mode is known).
  Codes  All      = T.ByteCodes ();
  Codes  Expected = Join ({ { 0x00, 0x0F }, EntryCodes (), NotificationCodes (C) });
  ASSERT_GE (All.size (), Expected.size ());
  EXPECT_EQ (Codes (All.begin (), All.begin () + (ptrdiff_t)Expected.size ()), Expected);
  EXPECT_TRUE (T.P.Core.Resets ().empty ()) << "a default boot requests no reset";
  EXPECT_EQ (T.MemoryInitTrigger ()[0x14], 1);

  // Without setup variables the policy module leaves internal graphics off
  // and every PEG port disabled: the card is marked absent and its port
  // turned off.
  EXPECT_EQ ((T.P.Field (gGraphicsEarlyBlockGuid, 0x1C) >> 3) & 3, 0u);
  EXPECT_EQ (T.P.Field (gPciePegEarlyBlockGuid, 0x1C) & 0xFC00u, 0u);
  ExpectPlatformLeftReady (T, C, { false, false, (uint8_t)(C.Desktop ? 0xFF : 0x00) });
}

INSTANTIATE_TEST_SUITE_P (LpAndH, Sequence,
                          ::testing::Values (MachineCase{ "LaptopTraceHubOff", false, false },
                                             MachineCase{ "DesktopTraceHubTool", true, true }),
                          [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace

void PrintTo (const MachineCase &C, std::ostream *Out)
{
  *Out << C.Name;
}

}  // namespace SequenceTest
