/** @file
  The PCH before memory, through the module image's entry and policy
  notification on the LP laptop and the H desktop: the fabric routing of
  the root ports, functions fused off or left without lanes (gone from
  configuration space through the fabric switches), the RTC after power
  loss, the port-0x80 decode, the ACPI base, root ports hidden by policy,
  the trace hub, the fabric grant counts and the HPET.  Judged on the
  fabric's register files, configuration space, the LPC registers and
  what the HPET and the PMC hold.
**/
#include "PreMemTestBed.h"

#include <Devices/PchFabric.h>
#include <Devices/PchFunctions.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchRootPort.h>
#include <Devices/PchTraceHub.h>
#include <Guid/PreMemPolicyBlocks.h>

#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

constexpr uint8_t  kPsf1 = 0xBA;
constexpr uint8_t  kPsf3 = 0xBC;

// One machine per bed, with the PCH devices placed on it before any module code runs. A test first
// sets fuses, straps and lane configurations, then runs the entry and, where needed, the policy
// step, and last reads registers back.
class PchBed {
public:
  explicit PchBed (bool Desktop)
    : B (BedOptions{ .Desktop = Desktop }),
      Lp (!Desktop),
      Fabric (B.Machine.Add<emu::PchFabric> (!Desktop)),
      Pcie (B.Machine.Add<emu::PchPcieControllers> ()),
      RootPorts (B.Machine.Add<emu::PchRootPorts> (Pcie, Desktop ? 24 : 12, Desktop ? 0xA290 : 0x9D10)),
      Sata (B.Machine.Add<emu::PchSata> (!Desktop)),
      TraceHub (B.Machine.Add<emu::PchTraceHub> ())
  {
    // Root ports 0-7 (device 28) and SATA vanish when their fabric switch is set.
    uint16_t  Base = Desktop ? 0x3700 : 0x2B00;
    // The fabric register blocks of the root ports descend by 0x100 per port. On the desktop port
    // 0 has its switch at 0x373C and port 7 at 0x303C; on the laptop they sit at 0x2B3C and
    // 0x243C. Function number and port index are the same here, which the visibility checks rely
    // on.
    for (uint8_t Port = 0; Port < 8; Port++) {
      Fabric.AddSwitch (kPsf1, (uint16_t)(Base - 0x100 * Port + 0x3C), 28, Port);
    }
    Fabric.AddSwitch (kPsf1, Desktop ? 0x0C1C : 0x101C, 23, 0);
  }

  uint32_t Psf (uint8_t Port, uint16_t Offset) { return Fabric.Port (Port).Get32 (Offset); }
  // Reads the vendor ID through configuration space. All ones is what PCI returns when no function
  // answers, so a function switched off in the fabric counts as gone.
  bool Visible (uint8_t Dev, uint8_t Fn) { return B.Machine.PciRead (0, Dev, Fn, 0, 2) != 0xFFFF; }

  uint32_t Lpc (uint32_t Offset) { return B.Machine.FindPciFunction (0, 31, 0)->Get32 (Offset); }

  // Counts over the machine's whole log, so a test that wants the writes of one boot needs a fresh
  // bed. The match is on the exact port address.
  size_t IoWritesTo (uint32_t Port) const
  {
    size_t  Count = 0;
    for (const auto &A : B.Machine.Log ()) {
      Count += (A.Kind == emu::Space::Io && A.IsWrite && A.Address == Port) ? 1 : 0;
    }
    return Count;
  }

  bool PostCodeSeen (uint32_t Code) const
  {
    for (const auto &P : B.Machine.PostCodes ()) {
      if (P.Value == Code) {
        return true;
      }
    }
    return false;
  }

  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound to devices added to B.Machine. Pcie likewise has to precede RootPorts, whose
  // constructor argument it is.
  PreMemBed                 B;
  bool                      Lp;
  emu::PchFabric            &Fabric;
  emu::PchPcieControllers   &Pcie;
  emu::PchRootPorts         &RootPorts;
  emu::PchSata              &Sata;
  emu::PchTraceHub          &TraceHub;
};

// The parameter goes straight to PchBed: true is the H desktop, false the LP laptop.
class PchOnMachine : public ::testing::TestWithParam<bool> {};

// ---------------------------------------------------------------------------
// Entry.
// ---------------------------------------------------------------------------

TEST_P (PchOnMachine, EntryRoutesTheRootPortsAndHidesWhatIsFusedOrLaneless)
{
  PchBed  T (GetParam ());
  // Fuses and lane configurations have to be in place before RunEntry, because the entry reads
  // them to decide what to hide.
  T.B.Pmc.Pwrm ().Set32 (0x644, (1u << 15) | (1u << 1));   // SATA and one more function fused off
  T.RootPorts.SetLaneConfig (0, 3);                        // controller 0: one x4 link
  T.RootPorts.SetLaneConfig (4, 1);                        // controller 1: x2 x1 x1
  ASSERT_FALSE (T.B.RunEntry ().Escaped);

  uint16_t  Map = T.Lp ? 0x4198 : 0x4274;
  unsigned  Ports = T.Lp ? 12 : 24;
  for (unsigned i = 0; i < Ports; i++) {
    // Ports come in groups of eight, with a different start value for each group and a step of 2
    // inside it. Port 5 expects 0x1CA, port 8 0x1D0 and port 23 0x1B0 + 14 = 0x1BE.
    uint32_t  Expected = (i < 8 ? 0x1C0 : (i < 16 ? 0x1D0 : 0x1B0)) + 2 * (i & 7);
    EXPECT_EQ (T.Psf (kPsf1, (uint16_t)(Map + 4 * i)), Expected) << "root port " << i;
  }

  // x4: ports 1-3 gone; x2 x1 x1: port 5 gone; the rest visible.
  EXPECT_TRUE (T.Visible (28, 0));
  for (uint8_t Fn : { 1, 2, 3, 5 }) {
    EXPECT_FALSE (T.Visible (28, Fn)) << "function " << (int)Fn;
  }
  for (uint8_t Fn : { 4, 6, 7 }) {
    EXPECT_TRUE (T.Visible (28, Fn)) << "function " << (int)Fn;
  }
  EXPECT_FALSE (T.Visible (23, 0));                        // SATA fused off
  EXPECT_NE (T.Psf (kPsf3, 0x81C) & 0x100, 0u);            // fuse bit 1
  EXPECT_EQ (T.Psf (kPsf3, 0x238) & 1, 1u);
  EXPECT_EQ (T.B.Pmc.Pwrm ().Get32 (0x10), 0x10u);
}

TEST_P (PchOnMachine, RtcIsRestartedOnlyAfterPowerLoss)
{
  // Each pass builds its own bed, so the write count starts at zero. The two CMOS checks hold in
  // both passes: a restart has to end with the clock running, and a skipped one must leave it so.
  for (bool PowerLost : { false, true }) {
    SCOPED_TRACE (PowerLost);
    PchBed  T (GetParam ());
    T.B.Machine.FindPciFunction (0, 31, 2)->Set8 (0xA4, PowerLost ? 0x04 : 0x00);
    ASSERT_FALSE (T.B.RunEntry ().Escaped);
    EXPECT_EQ (T.IoWritesTo (0x75), PowerLost ? 4u : 0u);
    EXPECT_EQ (T.B.Machine.CmosByte (0x0A) & 0x70, 0x20);  // divider running again
    EXPECT_EQ (T.B.Machine.CmosByte (0x0B) & 0x80, 0);     // updates not held
  }
}

TEST_P (PchOnMachine, SataLatchIsSampledForEachPortIndex)
{
  PchBed  T (GetParam ());
  T.Sata.LatchedPorts = { 0, 2 };
  ASSERT_FALSE (T.B.RunEntry ().Escaped);
  // One bit per port from bit 16 up: ports 0 and 2 give 0x10000 + 0x40000. The mask also covers
  // bit 17, so port 1 has to read as not latched.
  EXPECT_EQ (T.Sata.Function ()->Get32 (0xFC0) & 0x70000, 0x50000u);
  EXPECT_EQ (T.Sata.Function ()->Get8 (0x300) & 1, 0);
  EXPECT_EQ (T.Sata.Function ()->Get32 (0x304) & 0x80000000u, 0u);
}

TEST (PchPort80Decode, OpensOrMergesARangeForPorts80To8F)
{
  // In these values bit 0 enables the range, the low half holds its start and the upper half its
  // length minus 4. 0x80 of length 0x10 is therefore 0x000C0081. In the fourth case 0x84-0x93 is
  // widened down to 0x80, giving length 0x14 and 0x00100081 in the same slot, while the range in
  // slot 0 is left alone.
  struct Case {
    const char  *Name;
    uint32_t    Existing[4];
    bool        DmiLocked;
    uint32_t    Slot;          // 4: nothing written
    uint32_t    Value;
  } Cases[] = {
    { "four free slots",           { 0, 0, 0, 0 },                      false, 0, 0x000C0081 },
    { "already 0x80/0x10",         { 0x00000201, 0x000C0081, 0, 0 },    false, 4, 0 },
    { "0x70 of length 0x20",       { 0x001C0071, 0, 0, 0 },             false, 4, 0 },
    { "0x84 of length 0x10",       { 0x00040061, 0x000C0085, 0, 0 },    false, 1, 0x00100081 },
    { "DMI locked",                { 0, 0, 0, 0 },                      true,  4, 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PchBed  T (false);
    for (uint32_t Slot = 0; Slot < 4; Slot++) {
      T.B.Machine.FindPciFunction (0, 31, 0)->Set32 (0x84 + 4 * Slot, C.Existing[Slot]);
    }
    if (C.DmiLocked) {
      // With this bit set the LPC register must stay unwritten too, so that the two copies of the
      // decode cannot differ.
      T.B.Machine.SidebandFile (0xEF)->Set32 (0x2234, 0x80000000u);
    }
    ASSERT_FALSE (T.B.RunEntry ().Escaped);
    for (uint32_t Slot = 0; Slot < 4; Slot++) {
      // Slot 4 matches no loop index, so such a case expects all four registers as they were
      // seeded.
      uint32_t  Expected = (Slot == C.Slot) ? C.Value : C.Existing[Slot];
      EXPECT_EQ (T.Lpc (0x84 + 4 * Slot), Expected) << "slot " << Slot;
      // The sideband copy starts at zero because the test seeds the LPC side alone. It shows a
      // value just for the slot the module wrote.
      EXPECT_EQ (T.B.Machine.SidebandFile (0xEF)->Get32 (0x2730 + 4 * Slot), Slot == C.Slot ? C.Value : 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// Policy step.
// ---------------------------------------------------------------------------

struct PchPolicy {
  uint16_t  AcpiBase = 0x1800;
  // One bit per root port, bit 0 for port 0; a cleared bit hides the port.
  uint32_t  EnabledRootPorts = 0xFFFFFFFF;
  uint8_t   TraceHubMode = 0;
  uint32_t  HpetOptions = 1;
  uint8_t   HpetBus = 0, HpetDevFn = 0;
  uint32_t  HpetBase = 0;
  bool      KeepPort80 = false;
};

// Runs the entry, then hands over the policy. An escape in the entry is returned at once, without
// a policy step. Otherwise the result is that of the notification, which runs inside
// InstallPreMemPolicy; the blocks must all be added before that call.
emu::RunResult BootWithPolicy (PchBed &T, const PchPolicy &P)
{
  auto  R = T.B.RunEntry ();
  if (R.Escaped) {
    return R;
  }
  PCH_GENERAL_EARLY_BLOCK  General{};
  General.AcpiIoBase = P.AcpiBase;
  T.B.AddPolicyBlock (gPchGeneralEarlyBlockGuid, General);
  PCH_PCIE_RP_EARLY_BLOCK  Rp{};
  Rp.EnabledPorts = P.EnabledRootPorts;
  T.B.AddPolicyBlock (gPchPcieRpEarlyBlockGuid, Rp);
  PCH_TRACE_HUB_EARLY_BLOCK  Th{};
  Th.Config[0] = P.TraceHubMode;
  T.B.AddPolicyBlock (gPchTraceHubEarlyBlockGuid, Th);
  PCH_HPET_EARLY_BLOCK  Hpet{};
  Hpet.Options = P.HpetOptions;
  Hpet.Base    = P.HpetBase;
  ((uint8_t *)&Hpet)[0x1D] = P.HpetBus;
  ((uint8_t *)&Hpet)[0x1E] = P.HpetDevFn;
  T.B.AddPolicyBlock (gPchHpetEarlyBlockGuid, Hpet);
  PCH_LPC_EARLY_BLOCK  Lpc{};
  Lpc.Options = P.KeepPort80 ? 1 : 0;
  T.B.AddPolicyBlock (gPchLpcEarlyBlockGuid, Lpc);
  T.B.InstallPreMemPolicy ();
  return T.B.Bed.Core.LastHostRun;
}

TEST_P (PchOnMachine, PolicyStepRunsInOrderAndClosesThePort80Decode)
{
  PchBed     T (GetParam ());
  PchPolicy  P;
  P.EnabledRootPorts = ~(1u << 6);
  ASSERT_FALSE (BootWithPolicy (T, P).Escaped);

  std::vector<uint32_t>  Codes;
  // Other post codes are filtered out, so steps may be added between these without breaking the
  // test. A listed code that is missing, repeated or out of order fails the comparison.
  for (const auto &C : T.B.Machine.PostCodes ()) {
    if (C.Value == 0x48 || C.Value == 0x49 || C.Value == 0x4A || C.Value == 0x4D || C.Value == 0x50 ||
        C.Value == 0x15 || C.Value == 0x52 || C.Value == 0x55) {
      Codes.push_back (C.Value);
    }
  }
  EXPECT_EQ (Codes, (std::vector<uint32_t>{ 0x48, 0x49, 0x4A, 0x4D, 0x50, 0x15, 0x52, 0x55 }));
  EXPECT_FALSE (T.Visible (28, 6));                       // hidden by policy
  EXPECT_TRUE (T.Visible (28, 5));
  // The entry opened slot 0 for port 0x80; without KeepPort80 the policy step clears it.
  for (uint32_t Slot = 0; Slot < 4; Slot++) {
    EXPECT_EQ (T.Lpc (0x84 + 4 * Slot), 0u);              // decode closed again
  }
  auto  *Pmc = T.B.Machine.FindPciFunction (0, 31, 2);
  EXPECT_EQ (Pmc->Get32 (0x48) & 0xFFFF0000u, 0xFE000000u);
  // The sum is 0xFC1801: the ACPI base in the low half, with bit 0 set.
  EXPECT_EQ (T.B.Machine.SidebandFile (0xEF)->Get32 (0x27B4), 0x1800u + 0xFC0001u);
}

TEST (PchPolicyStep, AcpiBaseWithALowByteIsRefusedAndThePort80DecodeCanStay)
{
  PchBed     T (false);
  PchPolicy  P;
  P.AcpiBase   = 0x1801;
  P.KeepPort80 = true;
  ASSERT_FALSE (BootWithPolicy (T, P).Escaped);
  EXPECT_EQ (T.B.Machine.FindPciFunction (0, 31, 2)->Get32 (0x40) & 0xFFFC, 0x1800u);
  // This register tells refusal from acceptance. The mask in the check above drops the two low
  // bits, so 0x1801 and 0x1800 look the same there, whereas an accepted base would leave a nonzero
  // value here.
  EXPECT_EQ (T.B.Machine.SidebandFile (0xEF)->Get32 (0x27B4), 0u);
  EXPECT_EQ (T.Lpc (0x84), 0x000C0081u);
}

TEST (PchPolicyStep, TraceHubModes)
{
  // An attached tool keeps the hub on even though the policy mode is 0. Codes 0x50 and 0x51
  // exclude each other, so each case also checks that the opposite one is absent.
  struct Case {
    const char  *Name;
    bool        ToolAttached;
    uint8_t     Mode;
    bool        Enabled;       // left decoding at its BARs
    uint32_t    Code;
  } Cases[] = {
    { "disabled, no tool",  false, 0, false, 0x50 },
    { "tool attached",      true,  0, true,  0x51 },
    { "enabled by policy",  false, 1, true,  0x51 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PchBed     T (false);
    T.TraceHub.SetToolAttached (C.ToolAttached);
    PchPolicy  P;
    P.TraceHubMode = C.Mode;
    ASSERT_FALSE (BootWithPolicy (T, P).Escaped);
    auto  *F = T.TraceHub.Function ();
    EXPECT_TRUE (T.PostCodeSeen (C.Code));
    EXPECT_FALSE (T.PostCodeSeen (C.Code == 0x50 ? 0x51 : 0x50));
    EXPECT_EQ (T.TraceHub.Control ().Get32 (0x2000) & 1, 1u);
    if (C.Enabled) {
      // Bits 1 and 2 of the PCI command register are memory decoding and bus mastering; both are
      // on for an enabled hub and off for a disabled one.
      EXPECT_EQ (F->Get16 (0x04) & 6, 6);
      EXPECT_EQ (F->Get32 (0x10) & 0xFFF00000u, 0xFE100000u);
      EXPECT_EQ (F->Get32 (0x18) & 0xFFF00000u, 0xFE200000u);
      EXPECT_EQ (F->Get32 (0x70), 0xFE0C0000u);
      EXPECT_EQ (T.TraceHub.Control ().Get32 (0xCC), 357000000u);
      // The MSR holds the address just checked at 0x70, with bit 0 set in addition.
      EXPECT_EQ (T.B.Machine.PeekMsr (0, 0x80), 0xFE0C0001u);
      EXPECT_EQ (T.B.Pmc.Pwrm ().Get32 (0x5D0), 0x80000000u);
    } else {
      EXPECT_EQ (F->Get16 (0x04) & 6, 0);
      EXPECT_EQ (F->Get32 (0x10) & ~0xFu, 0u);
      // Differs from the enabled case in bit 0 alone.
      EXPECT_EQ (T.B.Pmc.Pwrm ().Get32 (0x5D0), 0x80000001u);
      EXPECT_NE (T.Psf (kPsf3, 0x31C) & 0x100, 0u);
    }
  }
}

TEST_P (PchOnMachine, GrantCountsFollowEachControllersLaneConfiguration)
{
  PchBed  T (GetParam ());
  T.RootPorts.SetLaneConfig (0, 3);
  T.RootPorts.SetLaneConfig (4, 1);
  T.RootPorts.SetLaneConfig (8, 2);
  ASSERT_FALSE (BootWithPolicy (T, PchPolicy{}).Escaped);

  uint16_t  Base1 = T.Lp ? 0x41CC : 0x42D8;
  uint16_t  Base2 = T.Lp ? 0x45D0 : 0x4834;
  // Four entries per controller. A port that leads a link gets its lane count, and a port left
  // without lanes gets 4. So x2 x1 x1 on ports 4-7 reads 2, 4, 1, 1, with port 5 absorbed by port
  // 4. The desktop's ports 12-23 are not looked at.
  const uint8_t  Expected[12] = { 4, 4, 4, 4, 2, 4, 1, 1, 2, 4, 2, 4 };
  for (unsigned Port = 0; Port < 12; Port++) {
    SCOPED_TRACE (Port);
    // Channels of the shipped table: 2 x port and 2 x port + 1 from the
    // first register block, port from the second.
    EXPECT_EQ (T.Psf (kPsf1, (uint16_t)(Base1 + 8 * Port)) & 0x1F, Expected[Port]);
    EXPECT_EQ (T.Psf (kPsf1, (uint16_t)(Base1 + 8 * Port + 4)) & 0x1F, Expected[Port]);
    EXPECT_EQ (T.Psf (kPsf1, (uint16_t)(Base2 + 4 * Port)) & 0x1F, Expected[Port]);
  }
}

TEST (PchPolicyStep, HpetOverrideAndASelectedBaseWhereTheCounterAnswers)
{
  PchBed     T (false);
  PchPolicy  P;
  P.HpetOptions = 3;                                       // enable, override the bus/device/function
  P.HpetBus     = 0;
  P.HpetDevFn   = 0x1F;                                    // device 0x1F, function 0
  P.HpetBase    = 0xFED01000;
  ASSERT_FALSE (BootWithPolicy (T, P).Escaped);
  auto  *P2sb = T.B.Machine.FindPciFunction (0, 31, 1);
  // Bus in the high byte, device in bits 7:3, function in bits 2:0: device 0x1F becomes 0x1F << 3
  // = 0xF8. The policy byte is laid out differently, with the device in its low bits.
  EXPECT_EQ (P2sb->Get16 (0x70), 0x00F8);
  // Bit 7 enables the decode and the low bits select the base in steps of 0x1000 from 0xFED00000,
  // so 1 selects 0xFED01000.
  EXPECT_EQ (P2sb->Get8 (0x60), 0x81);
  EXPECT_EQ (T.B.Machine.HpetBase (), 0xFED01000u);
  // The main counter runs at the new base.
  uint64_t  First  = T.B.Machine.MmioRead (0xFED010F0, 4);
  uint64_t  Second = T.B.Machine.MmioRead (0xFED010F0, 4);
  EXPECT_NE (First, Second);
  bool  Resource = false;
  for (auto *Hob : T.B.Bed.Core.Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    auto  *R = (EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    // One HOB has to match in start, length and attributes together; other resource HOBs are
    // ignored. 0x403 is present, initialized and uncacheable.
    Resource |= (R->PhysicalStart == 0xFED01000 && R->ResourceLength == 0x1000 && R->ResourceAttribute == 0x403);
  }
  EXPECT_TRUE (Resource);
}

// The name generator makes the cases readable in test filters, as in
// LpAndH/PchOnMachine.RtcIsRestartedOnlyAfterPowerLoss/LP.
INSTANTIATE_TEST_SUITE_P (LpAndH, PchOnMachine, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "H" : "LP"; });

}  // namespace
}  // namespace PreMemTest
