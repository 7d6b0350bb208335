/** @file
  The processor step of the policy notification, run through the module
  image's entry and notification on a laptop (or H desktop) with the
  processor mailboxes, the SPI controller's strap override, the TXT public
  space and the TPM: soft straps and the reset they need, the PMC field,
  VMX, package commands, overclocking under the watchdog, the self-test
  HOB and the TXT checks at TPM-initialisation-done.  Judged on what the
  processor, the SPI controller and the PEI core hold afterwards.
**/
#include "../CpuPreMem.h"
#include "PreMemTestBed.h"

#include <Devices/CpuMailboxes.h>
#include <Devices/HostBridgeWindows.h>
#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>
#include <Guid/HostBridgeHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/SiliconPreMemMarkers.h>
#include <Ppi/TpmInitialized.h>

#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

// Lies within the flash image, whose first byte is mapped at 0xFF000000. The tests therefore patch
// the module's header at image offset 0xE00000.
constexpr uint32_t  kAcmBase    = 0xFFE00000;
// The module's header gives its size in dwords: 0x4000 dwords are 0x10000 bytes, the byte count
// the launch must pass on.
constexpr uint32_t  kAcmDwords  = 0x4000;
constexpr uint32_t  kSecondBase = 0x7F000000;
constexpr uint32_t  kWatchdogPort = 0x1800 + 0x54;

/// Policy the processor step reads.  The defaults match the machine as it
/// comes (straps of the default flash image, PMC field 0, VMX unlocked),
/// so nothing needs a reset.
struct CpuPolicy {
  uint32_t  PmOptions = 0x1;           // hyper-threading on, all cores
  uint8_t   FlexRatio = 0;
  // Bit 2, the TXT option, is clear here, so only the TXT tests, which OR it in, turn the feature
  // on.
  uint32_t  CpuOptions = 0x9;
  bool      Overclocking = false;
  // Merged into the options word above the enable bit. Bit 0 belongs to Overclocking and must stay
  // clear here, or it would enable the feature by itself.
  uint32_t  OcFlags = 0;
  uint8_t   CoreRatio = 0, RingRatio = 0;
  // OffsetMv is signed but kept in an unsigned field: -50 mV is passed as its 16-bit two's
  // complement.
  uint16_t  OverrideMv = 0, AdaptiveMv = 0, OffsetMv = 0;
  uint32_t  OcParameters = 0;
  // Boot copies these to offsets 0x48 and 0x40 of the TXT policy block.
  uint32_t  TxtAcmBase = 0, TxtSecondBase = 0;
};

// A machine with the devices the processor step talks to, plus helpers that boot it with a policy
// and read back the results. The references point into the machine owned by B. A test changes
// device state first and then calls Boot, since installing the policy runs the step at once.
class CpuBed {
public:
  explicit CpuBed (bool Desktop = false)
    : B (BedOptions{ .Desktop = Desktop }),
      Host (B.Machine.Add<emu::HostBridgeWindows> ()),
      Boxes (B.Machine.Add<emu::CpuMailboxes> (Host)),
      Txt (B.Machine.Add<emu::TxtPublicSpace> ()),
      Tpm (B.Machine.Add<emu::Tpm> ())
  {
    Boxes.ProcessorModel = true;
    // Library code run on the host reaches the PEI services through this pointer, so it has to
    // name the current core; it is set again after each reboot.
    SetPeiServicesTablePointer (B.Bed.Core.Services ());
  }

  /// Runs the entry, then installs the policy (the notification runs).
  emu::RunResult Boot (const CpuPolicy &P)
  {
    auto  R = B.RunEntry ();
    // An escaped run did not return to its caller, as after a reset. With the entry ended that way
    // there is nothing to notify, so no policy is installed.
    if (R.Escaped) {
      return R;
    }
    CPU_EARLY_BLOCK  Cpu{};
    Cpu.Options = P.CpuOptions;
    B.AddPolicyBlock (gCpuEarlyBlockGuid, Cpu);
    CPU_POWER_MGMT_EARLY_BLOCK  Pm{};
    Pm.Options          = P.PmOptions;
    Pm.MaxNonTurboRatio = P.FlexRatio;
    B.AddPolicyBlock (gCpuPowerMgmtEarlyBlockGuid, Pm);
    CPU_OVERCLOCKING_EARLY_BLOCK  Oc{};
    // The fields from 0x20 on are filled by byte offset. The copies with memcpy work for any
    // alignment.
    uint8_t  *Bytes = (uint8_t *)&Oc;
    Oc.Options = (P.Overclocking ? 1u : 0u) | P.OcFlags;
    Bytes[0x20] = P.CoreRatio;
    std::memcpy (Bytes + 0x22, &P.OverrideMv, 2);
    std::memcpy (Bytes + 0x24, &P.AdaptiveMv, 2);
    std::memcpy (Bytes + 0x26, &P.OffsetMv, 2);
    Bytes[0x28] = P.RingRatio;
    std::memcpy (Bytes + 0x2C, &P.OcParameters, 4);
    B.AddPolicyBlock (gCpuOverclockingEarlyBlockGuid, Oc);
    CPU_TXT_EARLY_BLOCK  TxtBlock{};
    std::memcpy ((uint8_t *)&TxtBlock + 0x48, &P.TxtAcmBase, 4);
    std::memcpy ((uint8_t *)&TxtBlock + 0x40, &P.TxtSecondBase, 4);
    B.AddPolicyBlock (gCpuTxtEarlyBlockGuid, TxtBlock);
    B.InstallPreMemPolicy ();
    // The step runs inside the installation of the policy, so its outcome is taken from the core's
    // last run and not from a return value.
    return B.Bed.Core.LastHostRun;
  }

  /// The next boot on the same machine (after the reset the last one
  /// requested), with the same policy.
  emu::RunResult Reboot (const CpuPolicy &P, EFI_BOOT_MODE Mode = BOOT_WITH_FULL_CONFIGURATION)
  {
    emu::PeiCoreConfig  Config;
    Config.BootMode = Mode;
    // The machine is kept, with its MSRs, straps and count of resets, while the core starts afresh
    // with the given boot mode.
    B.Bed.Reboot (Config);
    SetPeiServicesTablePointer (B.Bed.Core.Services ());
    return Boot (P);
  }

  // Lists the resets requested from the current PEI core. The list is empty again after Reboot,
  // whereas the machine's own list goes on counting, so a test can tell a new reset from an old
  // one.
  std::vector<EFI_RESET_TYPE> CoreResets () const
  {
    std::vector<EFI_RESET_TYPE>  Types;
    for (const auto &R : B.Bed.Core.Resets ()) {
      Types.push_back (R.Type);
    }
    return Types;
  }

  // Only asks whether the code occurred at some point; it says nothing about order or number.
  bool PostCodeSeen (uint32_t Code) const
  {
    for (const auto &P : B.Machine.PostCodes ()) {
      if (P.Value == Code) {
        return true;
      }
    }
    return false;
  }

  /// Commands kind Kind received, in order.
  std::vector<uint32_t> CommandsOf (unsigned Kind) const
  {
    std::vector<uint32_t>  Out;
    for (const auto &C : Boxes.Commands ()) {
      if (C.Kind == Kind) {
        Out.push_back (C.Command);
      }
    }
    return Out;
  }

  // Four bytes are read, but only the low 16 bits are kept.
  uint16_t SpiStrapRegister (uint32_t Offset) { return (uint16_t)B.Spi.Read (Offset, 4); }

  // The declaration order matters: members are initialised in this order, the devices are added to
  // B's machine, and the mailboxes are built with Host.
  PreMemBed               B;
  emu::HostBridgeWindows  &Host;
  emu::CpuMailboxes       &Boxes;
  emu::TxtPublicSpace     &Txt;
  emu::Tpm                &Tpm;
};

// ---------------------------------------------------------------------------
// Voltage conversions and the command-0x11 word.
// ---------------------------------------------------------------------------

TEST (CpuOverclockingRecords, VoltagesConvertBothWaysAndStayInTheirFields)
{
  // The processor counts in units of 1/1024 V: 1250 mV * 1024 / 1000 = 1280.
  EXPECT_EQ (ConvertVoltage (1250, OC_CONVERT_TO_UNITS), 1280u);
  EXPECT_EQ (ConvertVoltage (1280, OC_CONVERT_TO_MV), 1250u);
  EXPECT_EQ (ConvertVoltage (0, OC_CONVERT_TO_UNITS), 0u);
  // -600 mV is clamped to -500 mV = -512 units, 0x600 in 11 bits.
  EXPECT_EQ (ConvertVoltageOffset ((uint16_t)-600, OC_CONVERT_TO_UNITS) & 0x7FF, 0x600u);
  // 0x600 has bit 10 set, the sign bit of the 11-bit field, so it stands for 0x600 - 0x800 = -512
  // units, or -500 mV.
  EXPECT_EQ ((int16_t)ConvertVoltageOffset (0x600, OC_CONVERT_TO_MV), -500);

  // The expected word has the ratio in bits 0 to 7, the target in 8 to 19, the mode in bit 20 and
  // the offset in 21 to 31. 4000 mV would be 4096 units, one more than 12 bits hold, and without
  // the clamp would spill into the mode bit. An offset of 100 mV is 102.4 units, stored as 102.
  struct Case {
    uint16_t  TargetMv;
    uint8_t   Mode;
    int16_t   OffsetMv;
    uint32_t  Word;
  } Cases[] = {
    { 1250, 1, 0,    0x0A | (1280u << 8) | (1u << 20) },
    { 4000, 0, 0,    0x0A | (0xFFFu << 8) },                           // clamped: the mode bit stays clear
    { 4095, 1, -600, 0x0A | (0xFFFu << 8) | (1u << 20) | (0x600u << 21) },
    { 0,    0, 100,  0x0A | (102u << 21) },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.TargetMv);
    VF_SETTINGS_RECORD  Vf{};
    Vf.MaxRatio      = 0x0A;
    Vf.VoltageMode   = C.Mode;
    Vf.VoltageTarget = C.TargetMv;
    Vf.VoltageOffset = C.OffsetMv;
    Vf.Domain        = 2;
    OC_COMMAND_RECORD  Command;
    BuildOcCommand (OC_CMD_WRITE_VF, &Vf, &Command);
    EXPECT_EQ (Command.Command, OC_CMD_WRITE_VF);
    EXPECT_EQ (Command.Param1, 2);
    EXPECT_EQ (Command.Data, C.Word);
  }
}

// ---------------------------------------------------------------------------
// Overclocking step.
// ---------------------------------------------------------------------------

/// A policy asking for what the processor already holds.
CpuPolicy EqualOverclocking (CpuBed &T)
{
  // Sets the policy and the processor's state to matching values, so a test that then alters a
  // single item on one side knows which difference caused the writes. It must be called before
  // Boot, since it also fills the mailboxes.
  CpuPolicy  P;
  P.Overclocking = true;
  // The fields reappear at other positions below: the 3 from bit 9 and the 4 from bit 15 in
  // Setting1A, and the 5 from bit 3 in parameter 0x2C. A change here needs the matching change
  // there.
  P.OcFlags      = (1u << 20) | (3u << 9) | (4u << 15) | (5u << 3) | (1u << 14) | (1u << 2);
  P.CoreRatio    = 40;
  P.RingRatio    = 38;
  P.OverrideMv   = 1250;
  P.OffsetMv     = (uint16_t)-50;
  // Four fields of six bits each, with the values 1, 2, 3 and 4, that match parameters 0x12C,
  // 0x22C, 0x42C and 0x62C.
  P.OcParameters = 1 | (2 << 6) | (3 << 12) | (4 << 18);
  // The offset of -50 mV is -51 units after conversion, and as an 11-bit number that is 0x800 -
  // 51. The target of 1280 units equals the policy's 1250 mV.
  T.Boxes.Domains[0] = { 40, 1, 1280, (uint16_t)(0x800 - 51), 0x53, true, true, true };
  T.Boxes.Setting18  = 0;                              // NOT bit 1 == flags bit 20
  T.Boxes.Setting1A  = (3u << 5) | (4u << 10);
  T.Boxes.Parameters[0x2C]  = 5;
  T.Boxes.Parameters[0x12C] = 1;
  T.Boxes.Parameters[0x22C] = 2;
  T.Boxes.Parameters[0x42C] = 3;
  T.Boxes.Parameters[0x62C] = 4;
  return P;
}

TEST (CpuOverclocking, EqualSettingsWriteOnlyCommand15AndNeedNoReset)
{
  CpuBed     T;
  CpuPolicy  P = EqualOverclocking (T);
  ASSERT_FALSE (T.Boot (P).Escaped);
  // One write is expected even with everything equal, as command 0x15 is sent without a difference
  // to call for it; a second write would mean that a comparison failed.
  EXPECT_EQ (T.Boxes.SettingWrites, 1u);
  EXPECT_EQ (T.Boxes.Setting15, 4u);                   // flags bit 14 into bit 2
  EXPECT_TRUE (T.CoreResets ().empty ());
  EXPECT_TRUE (T.PostCodeSeen (0x26));
  // Code 0x27 appears when the step ends in a reset, as the parameter test shows, so here it has
  // to be absent.
  EXPECT_FALSE (T.PostCodeSeen (0x27));
  EXPECT_EQ (T.Boxes.Domains[0].TargetMv (), 1250u);
}

TEST (CpuOverclocking, VoltageChangeIsWrittenUnderTheWatchdogToCoreAndRing)
{
  CpuBed     T;
  CpuPolicy  P = EqualOverclocking (T);
  // The only difference from the processor's state. 1300 mV is 1331.2 units, which the step writes
  // as 1331.
  P.OverrideMv = 1300;
  ASSERT_FALSE (T.Boot (P).Escaped);

  // Core and ring hold the new request, in processor units.
  EXPECT_EQ (T.Boxes.Domains[0].TargetMv (), 1300u);
  EXPECT_EQ (T.Boxes.Domains[0].Target, 1331u);
  EXPECT_EQ (T.Boxes.Domains[0].MaxRatio, 40);
  // Domain 2 is the ring. It receives the core's voltage and offset but keeps its own ratio of 38.
  EXPECT_EQ (T.Boxes.Domains[2].TargetMv (), 1300u);
  EXPECT_EQ (T.Boxes.Domains[2].MaxRatio, 38);
  EXPECT_EQ (T.Boxes.Domains[2].OffsetMv (), -50);

  // The watchdog runs (60 s) before the first voltage/frequency write.
  long  Armed = -1, Written = -1, Index = 0;
  // Records the log position of the first watchdog start and of the first voltage/frequency write,
  // because the order of the two is what counts.
  for (const auto &A : T.B.Machine.Log ()) {
    if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == kWatchdogPort && (A.Value & 0x80000000u) && Armed < 0) {
      Armed = Index;
      // The field holds the time less one, so 59 stands for 60 seconds.
      EXPECT_EQ (A.Value & 0x3FF, 59u);
    }
    // Bits 32 to 39 of the value written to MSR 0x150 carry the command, and 0x11 is the
    // voltage/frequency write.
    if (A.Kind == emu::Space::Msr && A.IsWrite && A.Address == 0x150 && ((A.Value >> 32) & 0xFF) == 0x11 && Written < 0) {
      Written = Index;
    }
    Index++;
  }
  // Both events must have been found before they are compared: a watchdog that was never started
  // would leave Armed at -1 and still pass as the earlier one.
  ASSERT_GE (Armed, 0);
  ASSERT_GE (Written, 0);
  EXPECT_LT (Armed, Written);
  EXPECT_TRUE (T.CoreResets ().empty ());
}

TEST (CpuOverclocking, ParameterChangeEndsInAWarmReset)
{
  CpuBed     T;
  CpuPolicy  P = EqualOverclocking (T);
  // The policy asks for 3 in this parameter, so the step has to write it, and the new value then
  // needs a warm reset to end the boot.
  T.Boxes.Parameters[0x42C] = 9;
  auto  R = T.Boot (P);
  ASSERT_TRUE (R.Escaped);
  EXPECT_EQ (T.Boxes.Parameters[0x42C], 3u);
  EXPECT_TRUE (T.PostCodeSeen (0x27));
  EXPECT_EQ (T.CoreResets (), std::vector<EFI_RESET_TYPE>{ EfiResetWarm });
}

TEST (CpuOverclocking, BusyMailboxesWriteNothing)
{
  CpuBed     T;
  CpuPolicy  P = EqualOverclocking (T);
  // Two differences are prepared, a voltage and a parameter, so that the step has something to
  // write and the absence of commands is due to the busy mailboxes alone.
  P.OverrideMv              = 1300;
  T.Boxes.Parameters[0x2C]  = 9;
  T.Boxes.StayBusy (1);
  T.Boxes.StayBusy (2);
  ASSERT_FALSE (T.Boot (P).Escaped);
  EXPECT_TRUE (T.CommandsOf (1).empty ());
  EXPECT_TRUE (T.CommandsOf (2).empty ());
  EXPECT_EQ (T.Boxes.SettingWrites, 0u);
  EXPECT_EQ (T.Boxes.Domains[0].TargetMv (), 1250u);
  EXPECT_TRUE (T.CoreResets ().empty ());
}

TEST (CpuOverclocking, DisabledPolicyTouchesNoMailbox)
{
  CpuBed     T;
  CpuPolicy  P = EqualOverclocking (T);
  P.Overclocking = false;
  // The changed voltage would cause a write if the step ignored the enable bit.
  P.OverrideMv   = 1300;
  ASSERT_FALSE (T.Boot (P).Escaped);
  EXPECT_TRUE (T.CommandsOf (1).empty ());
  EXPECT_TRUE (T.CommandsOf (2).empty ());
}

// ---------------------------------------------------------------------------
// Straps, PMC field, VMX, package commands.
// ---------------------------------------------------------------------------

TEST (CpuStraps, MachineAsPolicyWantsItNeedsNoReset)
{
  CpuBed     T;
  CpuPolicy  P;
  // With these two bits set, the step is expected to send the package commands 0x36 and 0x24, in
  // that order.
  P.PmOptions |= (1u << 12) | (1u << 13);
  ASSERT_FALSE (T.Boot (P).Escaped);
  EXPECT_TRUE (T.CoreResets ().empty ());
  // Code 0x13 shows up on the path that resets, as the next test checks; here the step has to go
  // past it to 0x14 and on to 0x7F.
  EXPECT_FALSE (T.PostCodeSeen (0x13));
  EXPECT_TRUE (T.PostCodeSeen (0x14));
  EXPECT_TRUE (T.PostCodeSeen (0x7F));
  EXPECT_EQ (T.SpiStrapRegister (0xF0) & 1, 1u);       // locked
  EXPECT_FALSE (T.B.Spi.CpuStrapOverrideEnabled ());
  EXPECT_EQ (T.CommandsOf (3), (std::vector<uint32_t>{ 0x36, 0x24 }));
}

TEST (CpuStraps, CoresAndFlexRatioTogetherNeedOneColdResetAndTheNextBootNone)
{
  CpuBed     T;
  T.B.Machine.PokeMsr (0, 0x194, 1u << 16);            // flex ratio supported
  CpuPolicy  P;
  // Two settings change together, and the single cold reset expected below shows that they are
  // gathered before the reset is requested. A reset for each would make the boot longer and fail
  // the count.
  P.PmOptions = 0x1 | (1u << 1) | (1u << 4);           // one active core, flex ratio on
  P.FlexRatio = 20;
  ASSERT_TRUE (T.Boot (P).Escaped);
  EXPECT_EQ (T.CoreResets (), std::vector<EFI_RESET_TYPE>{ EfiResetCold });
  EXPECT_TRUE (T.PostCodeSeen (0x13));
  ASSERT_EQ (T.B.Machine.Resets ().size (), 1u);
  // The flex ratio is kept in bits 8 to 15 of the MSR. It has to survive the reset, or the next
  // boot would ask for the same change again.
  EXPECT_EQ ((T.B.Machine.PeekMsr (0, 0x194) >> 8) & 0xFF, 20u);

  // The processor came up with the override: one core, two threads.
  EXPECT_EQ (T.B.Spi.AppliedCpuStrap () & 0xE, 2);
  // The strap carries the ratio a second time, in bits 6 to 11.
  EXPECT_EQ ((T.B.Spi.AppliedCpuStrap () >> 6) & 0x3F, 20);
  // Leaf 0xB, sub-leaf 1 counts the logical processors of the package: one core with two threads
  // gives 2.
  EXPECT_EQ (T.B.Machine.Cpu (0).Cpuid (0xB, 1).Ebx, 2u);

  // The second boot with the same policy has to find everything in place. Without this the machine
  // would reset for ever. The machine's total therefore stays at 1.
  ASSERT_FALSE (T.Reboot (P).Escaped);
  EXPECT_TRUE (T.CoreResets ().empty ());
  EXPECT_EQ (T.B.Machine.Resets ().size (), 1u);
}

TEST (CpuStraps, S3AndRecoveryOnlyLock)
{
  for (EFI_BOOT_MODE Mode : { (EFI_BOOT_MODE)BOOT_ON_S3_RESUME, (EFI_BOOT_MODE)BOOT_IN_RECOVERY_MODE }) {
    SCOPED_TRACE (Mode);
    CpuBed     T;
    CpuPolicy  P;
    P.PmOptions = 0x1 | (1u << 4) | (1u << 9);         // would change cores and bit 13
    // The mode is set before Boot, since the step runs during it and has to see the mode.
    T.B.Bed.Core.SetBootMode (Mode);
    ASSERT_FALSE (T.Boot (P).Escaped);
    EXPECT_TRUE (T.CoreResets ().empty ());
    EXPECT_FALSE (T.B.Spi.CpuStrapOverrideEnabled ());
    // The strap registers are locked in these modes too, although no change is written.
    EXPECT_EQ (T.SpiStrapRegister (0xF0) & 1, 1u);
  }
}

TEST (CpuStraps, ProcessorWithoutHyperThreadingForcesTheStrapWithoutReset)
{
  // Alone, the forced strap asks for nothing; with a bit-13 change the
  // strap written for the warm reset carries it.
  for (bool Bit13Change : { false, true }) {
    SCOPED_TRACE (Bit13Change);
    CpuBed  T;
    // Sub-leaf 0 of leaf 0xB gives the threads per core. It is set to 1 on each processor, and the
    // other registers of the leaf keep their values.
    for (unsigned n = 0; n < T.B.Machine.CpuCount (); n++) {
      auto  Leaf = T.B.Machine.Cpu (n).Cpuid (0xB, 0);
      Leaf.Ebx = 1;
      T.B.Machine.Cpu (n).SetCpuid (0xB, 0, Leaf);
    }
    CpuPolicy  P;                                      // asks for hyper-threading
    if (Bit13Change) {
      P.PmOptions |= 1u << 9;
    }
    auto  R = T.Boot (P);
    auto  *Pm = T.B.PolicyBlock<CPU_POWER_MGMT_EARLY_BLOCK> (gCpuPowerMgmtEarlyBlockGuid);
    ASSERT_NE (Pm, nullptr);
    // The step corrects the policy block itself: the hyper-threading request is cleared there, so
    // later readers see what the processor can do.
    EXPECT_EQ (Pm->Options & 1, 0u);
    if (Bit13Change) {
      EXPECT_TRUE (R.Escaped);
      EXPECT_EQ (T.CoreResets (), std::vector<EFI_RESET_TYPE>{ EfiResetWarm });
      // Bit 0 is the forced hyper-threading strap and bit 13 the change asked for by policy bit 9;
      // one override has to carry both.
      EXPECT_EQ (T.B.Spi.CpuStrapOverride () & 0x2001, 0x2001);
    } else {
      EXPECT_FALSE (R.Escaped);
      EXPECT_TRUE (T.CoreResets ().empty ());
      EXPECT_FALSE (T.B.Spi.CpuStrapOverrideEnabled ());
    }
  }
}

TEST (CpuStraps, LockedVmxThatDiffersNeedsAColdReset)
{
  CpuBed  T;
  // A locked feature-control MSR cannot be written until the next reset, so the step can only ask
  // for a reset to get VMX enabled.
  T.B.Machine.PokeMsr (0, 0x3A, 0x1);                  // locked, VMX off
  CpuPolicy  P;
  P.PmOptions |= 1u << 11;                             // VMX wanted
  ASSERT_TRUE (T.Boot (P).Escaped);
  EXPECT_EQ (T.CoreResets (), std::vector<EFI_RESET_TYPE>{ EfiResetCold });
}

TEST (CpuStraps, PmcFieldIsSkippedForMobileClassesWithValue1)
{
  struct Case {
    bool      Desktop;
    uint32_t  Value;
    bool      Written;
  } Cases[] = {
    { false, 1, false },     // U class, value 1: skipped
    { false, 2, true },
    { true,  1, true },      // H desktop
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (std::to_string (C.Desktop) + "/" + std::to_string (C.Value));
    CpuBed     T (C.Desktop);
    CpuPolicy  P;
    // The value sits in bits 7 and 8 of the policy options and ends up in the low two bits of the
    // PMC register at 0xEC.
    P.PmOptions |= C.Value << 7;
    auto  R = T.Boot (P);
    uint32_t  Field = T.B.Pmc.Pwrm ().Get32 (0xEC) & 3;
    if (C.Written) {
      EXPECT_TRUE (R.Escaped);
      // The field must already hold the new value when the reset is requested, or the next boot
      // would find the same difference.
      EXPECT_EQ (Field, C.Value);
      EXPECT_EQ (T.CoreResets (), std::vector<EFI_RESET_TYPE>{ EfiResetCold });
    } else {
      EXPECT_FALSE (R.Escaped);
      EXPECT_EQ (Field, 0u);
      EXPECT_TRUE (T.CoreResets ().empty ());
    }
  }
}

// ---------------------------------------------------------------------------
// Self-test HOB.
// ---------------------------------------------------------------------------

TEST (CpuSelfTest, MasterBootModeRecordsTheResultAndReportsAFailure)
{
  for (uint32_t Bist : { 0u, 0x40u }) {
    SCOPED_TRACE (Bist);
    CpuBed  T;
    emu::PeiCoreConfig  Config;
    Config.BistResult = Bist;
    // The self-test result is part of the core's start configuration, so the bed is rebooted with
    // it before the policy is installed.
    T.B.Bed.Reboot (Config);
    SetPeiServicesTablePointer (T.B.Bed.Core.Services ());
    ASSERT_FALSE (T.Boot (CpuPolicy{}).Escaped);
    // The HOB is built on this signal and not during the policy notification, so it is looked up
    // only afterwards.
    T.B.InstallSignal (gEfiPeiMasterBootModePpiGuid);

    auto  Hobs = T.B.Bed.Core.GuidHobs (gCpuBspHobGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    auto  *Data = (const CPU_BSP_HOB_DATA *)Hobs[0].first;
    EXPECT_EQ (Data->ApicId, 0u);
    EXPECT_EQ (Data->BistResult, Bist);
    size_t  Reported = 0;
    for (const auto &S : T.B.Bed.Core.StatusCodes ()) {
      if (S.Value == 0x00011004) {
        Reported++;
        EXPECT_EQ (S.Type, 0x80000002u);
      }
    }
    // A failure is reported exactly once, and a result of zero not at all; the HOB holds the
    // result in both cases.
    EXPECT_EQ (Reported, Bist != 0 ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------
// TXT at TPM-initialisation-done.
// ---------------------------------------------------------------------------

struct TxtCase {
  const char  *Name;
  uint32_t    Status = 0x40;                   // TXT 0x008: bit 6 secrets, bit 0 reset needed
  // Bit 7 says that the register is valid. Bit 0 works the other way round: clear means
  // established, so 0x80 is an established TPM and 0x81 one that is not.
  uint32_t    TpmAccess = 0x80;                // valid, established
  bool        TpmInitialized = true;
  bool        DebugAcm = false;
  uint32_t    GetSec = 0x7F;
  // Has no default value, so each case has to name its outcome.
  enum { Launch0, GlobalReset, Nothing } Expect;
  // Checked only where the expected outcome is Nothing, since the other two do not return.
  bool        EnabledAfter = true;
};

class TxtAtTpmDone : public ::testing::TestWithParam<TxtCase> {};

TEST_P (TxtAtTpmDone, EndsInLaunchResetOrNothing)
{
  const TxtCase  &C = GetParam ();
  CpuBed         T;
  auto  &Rom = *T.B.Machine.RomImage ("flash");
  uint32_t  Flags = C.DebugAcm ? 0x80000000u : 0;
  // The header flags are at 0x0C, where bit 31 marks a debug module, and the size in dwords is at
  // 0x18. Both are written before Boot so that the checks read the patched header.
  std::memcpy (&Rom[kAcmBase - 0xFF000000u + 0x0C], &Flags, 4);
  std::memcpy (&Rom[kAcmBase - 0xFF000000u + 0x18], &kAcmDwords, 4);
  T.Txt.Set32 (0x200, 0x80000000);
  T.Txt.Set32 (0x008, C.Status);
  T.Tpm.Access = C.TpmAccess;
  CpuPolicy  P;
  P.CpuOptions    = 0x9 | BIT2;
  P.TxtAcmBase    = kAcmBase;
  P.TxtSecondBase = kSecondBase;
  ASSERT_FALSE (T.Boot (P).Escaped);
  // This has to precede the second installation, which triggers the checks; installed later, it
  // would come too late to be seen.
  if (C.TpmInitialized) {
    T.B.Bed.Core.InstallStandardPpi (emu::StandardPpi::TpmInitialized);
  }
  T.B.Bed.Core.InstallStandardPpi (emu::StandardPpi::TpmInitializationDone);
  // Taken after the second installation, so it describes the run of the TXT checks and not the
  // boot.
  auto  R = T.B.Bed.Core.LastHostRun;

  switch (C.Expect) {
    case TxtCase::Launch0:
      ASSERT_TRUE (R.Escaped);
      ASSERT_EQ (T.B.Machine.EnterAccsCalls ().size (), 1u);
      // ESI selects the function of the launched module, EBX is its base and ECX its size in
      // bytes: 0x4000 dwords * 4 = 0x10000.
      EXPECT_EQ (T.B.Machine.EnterAccsCalls ()[0].Esi, 0u);
      EXPECT_EQ (T.B.Machine.EnterAccsCalls ()[0].Ebx, kAcmBase);
      EXPECT_EQ (T.B.Machine.EnterAccsCalls ()[0].Ecx, kAcmDwords * 4);
      // The lowest byte is shifted out, so only the upper part of the last POST code is fixed.
      EXPECT_EQ (T.B.Machine.PostCodes ().back ().Value >> 8, 0x1111A0u);
      break;
    case TxtCase::GlobalReset: {
      ASSERT_TRUE (R.Escaped);
      EXPECT_TRUE (T.B.Machine.EnterAccsCalls ().empty ());
      ASSERT_FALSE (T.B.Bed.Core.Resets ().empty ());
      const auto  &Reset = T.B.Bed.Core.Resets ().back ();
      EXPECT_EQ (Reset.Type, EfiResetPlatformSpecific);
      // The reset data is a string followed by a GUID: nine characters and the terminator take 20
      // bytes, the GUID another 16, together 36 or 0x24.
      ASSERT_EQ (Reset.Data.size (), 0x24u);
      EXPECT_EQ (std::memcmp (Reset.Data.data (), u"PCH_RESET", 20), 0);
      EXPECT_TRUE (T.B.Machine.Resets ().back ().GlobalReset);
      break;
    }
    case TxtCase::Nothing:
      ASSERT_FALSE (R.Escaped);
      EXPECT_TRUE (T.B.Machine.EnterAccsCalls ().empty ());
      EXPECT_TRUE (T.B.Bed.Core.PpiInstalled (gTxtInitDonePpiGuid));
      break;
  }
  // The start marker is expected in all three outcomes, so it has to be installed before the step
  // launches the module or resets.
  EXPECT_TRUE (T.B.Bed.Core.PpiInstalled (gTxtInitStartPpiGuid));
  if (C.Expect == TxtCase::Nothing) {
    auto  Hobs = T.B.Bed.Core.GuidHobs (gTxtInfoHobGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    // Offset 0xA0 counts from the start of the HOB, but the core returns the data behind the
    // 0x18-byte header, hence the subtraction.
    uint32_t  HobFlags = *(const uint32_t *)((const uint8_t *)Hobs[0].first + 0xA0 - 0x18);
    EXPECT_EQ ((HobFlags & TXT_INFO_TXT_ENABLED) != 0, C.EnabledAfter);
  }
}

// Some cases show which condition wins. Status 0x41 has the secrets bit and the reset bit set and
// must reset, not launch. A debug module fails the check and turns TXT off even with secrets in
// memory. A TPM that was not reported as initialised does not prevent the launch.
INSTANTIATE_TEST_SUITE_P (
  Cases, TxtAtTpmDone,
  ::testing::Values (
    TxtCase{ .Name = "secrets_in_memory", .Expect = TxtCase::Launch0 },
    TxtCase{ .Name = "secrets_and_reset_needed", .Status = 0x41, .Expect = TxtCase::GlobalReset },
    TxtCase{ .Name = "no_secrets", .Status = 0, .Expect = TxtCase::Nothing },
    TxtCase{ .Name = "tpm_not_established", .TpmAccess = 0x81, .Expect = TxtCase::Nothing },
    TxtCase{ .Name = "tpm_never_valid", .TpmAccess = 0x00, .Expect = TxtCase::Nothing },
    TxtCase{ .Name = "failed_check_with_secrets", .DebugAcm = true, .Expect = TxtCase::Nothing,
             .EnabledAfter = false },
    TxtCase{ .Name = "tpm_not_initialised_with_secrets", .TpmInitialized = false, .Expect = TxtCase::Launch0 },
    TxtCase{ .Name = "failed_check_no_secrets", .Status = 0, .DebugAcm = true, .Expect = TxtCase::Nothing,
             .EnabledAfter = false }),
  [] (const ::testing::TestParamInfo<TxtCase> &Info) { return std::string (Info.param.Name); });

TEST (TxtEndOfPei, CopiesTheReservedRegionBaseOfKind1)
{
  CpuBed  T;
  auto  &Rom = *T.B.Machine.RomImage ("flash");
  // Clears the header flags, so the module counts as a production one and TXT stays enabled until
  // the end of PEI.
  uint32_t  Production = 0;
  std::memcpy (&Rom[kAcmBase - 0xFF000000u + 0x0C], &Production, 4);
  std::memcpy (&Rom[kAcmBase - 0xFF000000u + 0x18], &kAcmDwords, 4);
  T.Txt.Set32 (0x200, 0x80000000);
  CpuPolicy  P;
  P.CpuOptions    = 0x9 | BIT2;
  P.TxtAcmBase    = kAcmBase;
  P.TxtSecondBase = kSecondBase;
  ASSERT_FALSE (T.Boot (P).Escaped);
  T.B.Bed.Core.InstallStandardPpi (emu::StandardPpi::TpmInitialized);
  T.B.Bed.Core.InstallStandardPpi (emu::StandardPpi::TpmInitializationDone);
  ASSERT_FALSE (T.B.Bed.Core.LastHostRun.Escaped);

  // The system-agent step's data HOB: entries {kind, size, base} from +0x18.
  ASSERT_FALSE (T.B.Bed.Core.RunHost ([] {
    // Entries are 8 bytes apart: the kind in byte 0, the size in byte 1 and the base in the four
    // bytes from 2. The entry of kind 2 is placed first on purpose, so code that took the first
    // entry without looking at its kind would copy 0x7E000000 and fail.
    uint8_t  Data[0x66] = {};
    Data[0] = 2;  Data[1] = 1;  uint32_t  A = 0x7E000000;  std::memcpy (&Data[2], &A, 4);
    Data[8] = 1;  Data[9] = 3;  uint32_t  B = 0x7D000000;  std::memcpy (&Data[10], &B, 4);
    BuildGuidDataHob (&gHostBridgeDataHobGuid, Data, sizeof (Data));
  }).Escaped);
  // The copy takes place at the end of PEI, so the data HOB has to be built before this call.
  T.B.Bed.Core.EndOfPei ();
  auto  Hobs = T.B.Bed.Core.GuidHobs (gTxtInfoHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  EXPECT_EQ (*(const uint32_t *)((const uint8_t *)Hobs[0].first + 0x28 - 0x18), 0x7D000000u);
}

}  // namespace
}  // namespace PreMemTest
