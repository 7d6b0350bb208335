/** @file
  The power steps CPU initialisation runs (temperature target, VR and
  overclocking commands through the mailboxes, the boot ratio on every
  thread), SGX and BIOS Guard, and the S3 resume step with its end-of-PEI
  MSR list, through the module's entry on the PEI core.
**/
#include "CpuTestBed.h"

#include <Guid/SmramMemoryReserve.h>
#include <Guid/TxtInfoHob.h>
#include <Machine/MemoryTypeOracle.h>
#include <Ppi/EndOfPeiPhase.h>

namespace SiliconTest {
namespace {

using CommandList = std::vector<std::pair<uint32_t, uint32_t>>;

/// The commands of Kind other than the PRMRR query and the VR topology read.
CommandList Sent (const CpuBed &B, unsigned Kind)
{
  // The test is on the whole command word, not its low byte, so package commands such as 0x318 or
  // 0x918, which also end in 0x18, stay in the result. Order is kept, which lets callers compare
  // the sequence as well as the content.
  CommandList  Out;
  for (const auto &C : B.Commands (Kind)) {
    if (!((Kind == 1 && C.first == 0x1D) || (Kind == 3 && C.first == 0x18))) {
      Out.push_back (C);
    }
  }
  return Out;
}

// Both command lists are compared whole, so a missing, extra or reordered command fails. The
// expected order is package-wide commands first, then domain address 0, then address 4, then the
// level commands.
TEST (CpuPowerSteps, VrSettingsReachThePackageMailboxPerDomain)
{
  CpuBed  B (true);
  auto    &Vr = B.PostBlock (gCpuVrBlockGuid, CPU_VR_BLOCK_SIZE);
  // 0x736F splits into 0xF in bits 0-3, then three two-bit levels: bits 4-5 hold 2, bits 6-7 hold
  // 1 and bits 8-9 hold 3. They come back at the end of the package list as the values of 0x10C18,
  // 0xA0C18 and 0xC18.
  Put<uint32_t> (Vr, 0x1C, 0x736F);          // bits 0-3 and 12-14, levels 2, 1, 3
  Vr[0x20] = 0x10;
  Vr[0x21] = 5;
  // Domain 0 (VR address 0): every setting.
  Vr[0x78] = 1;
  Put<uint16_t> (Vr, 0x2C, 100);
  // The current is sent as a 16-bit fraction of 100 kA in units of 1/2^20. 6250 A would be exactly
  // 65536 and no longer fit, while 6249 A gives 65525, or 0xFFF5, the upper half of the 0x218
  // value. 100 A gives 1048, or 0x418, the lower half.
  Put<uint16_t> (Vr, 0x34, 7000);            // above 6249 A: capped
  Put<uint16_t> (Vr, 0x3C, 0x150);
  Put<uint16_t> (Vr, 0x44, 0x2A0);
  Put<uint16_t> (Vr, 0x4C, 0x7FF);           // 10 bits kept
  Vr[0x58] = 1;
  Vr[0x5C] = 150;
  Put<int16_t> (Vr, 0x60, 100);
  Put<uint16_t> (Vr, 0x68, 5);
  Put<uint16_t> (Vr, 0x70, 500);
  Vr[0x7C] = 1;
  Vr[0x80] = 3;
  Vr[0x84] = 1;
  Put<uint16_t> (Vr, 0x24, 0x123);
  // Domain 1 asked for but its SVID is off; domain 2 (address 4) bare.
  Vr[0x79] = 1;
  Vr[0x7A] = 1;
  // A set topology bit means the domain has no SVID. Domain 1 therefore sends nothing although its
  // byte at 0x79 is 1, and no command with its address appears in the expected list.
  B.Boxes.VrTopology |= 1u << 9;
  auto  &Platform = B.PostBlock (gCpuPlatformPowerBlockGuid, CPU_PLATFORM_POWER_BLOCK_SIZE);
  // 0x220 is 544, and eight times that is 0x1100, the value expected with command 0xB18.
  Put<uint16_t> (Platform, 0x24, 0x220);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;

  EXPECT_EQ (Sent (B, 1), (CommandList{ { 0xE18, 1 }, { 0x34, 0 }, { 0x12, 1 }, { 0x38, 1 } }));
  const CommandList  Package = {
    { 0x918, 0x5105 },                                     // (0x10 << 9) / 100 = 81, then 5
    { 0xB18, 0x1100 },
    { 0x218, 0xFFF50418 },                                 // 100 A and 6249 A in 1/2^20 of 100 kA
    { 0x318, 0x150u | (0x2A0u << 10) | (0x3FFu << 20) | (1u << 30) },
    { 0x418, ((12u << 10) | 768u) << 8 },                  // 100 x 128 / 1000, 150 x 512 / 100
    { 0x618, 5 },
    { 0x818, 0x1000 },                                     // 500 x 8192 / 1000
    { 0x1A, ((((4u | (1u << 14)) << 2) | 1u) << 15) | 0x123u },
    { 0x40318, 0xC0000000 },
    { 0x40418, 0 },
    { 0x41A, 1u << 17 },
    { 0x10D18, 1 }, { 0x10C18, 2 }, { 0xA0D18, 1 }, { 0xA0C18, 1 }, { 0xD18, 1 }, { 0xC18, 3 },
  };
  EXPECT_EQ (Sent (B, 3), Package);
  // Sent drops topology reads however many there are, so the raw count is what proves that the
  // read happened exactly once.
  EXPECT_EQ (B.Commands (3).size (), Package.size () + 1);  // and the topology read
}

TEST (CpuPowerSteps, FailedTopologyReadSendsOnlyTheDomainFreeCommands)
{
  CpuBed  B (true);
  auto    &Vr = B.PostBlock (gCpuVrBlockGuid, CPU_VR_BLOCK_SIZE);
  Vr[0x78] = 1;
  // A non-zero status in the reply makes the topology read fail. The run has to carry on without
  // the topology instead of giving up on the domain.
  B.Boxes.SetReply (3, 0x18, { 0x07, 0 });
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  // Domain 0 is taken at address 0 with SVID on (the word reads as 0).
  auto  Package = Sent (B, 3);
  // Three is also what the bare domain of the previous test sends (0x318, 0x418 and 0x1A with its
  // address added). More would mean that a setting left at zero was sent, or that a second domain
  // was taken.
  ASSERT_EQ (Package.size (), 3u);
  EXPECT_EQ (Package[0].first, 0x318u);
  EXPECT_EQ (Sent (B, 1), (CommandList{ { 0x12, 1 } }));
}

// A group is three 16-bit values. One non-zero value is enough to send all three, zeros included,
// as groups 3 and 16 show. Groups left entirely zero send nothing, so the nine expected commands
// are the complete list.
TEST (CpuPowerSteps, OverclockingGroupsWithAValueSendAllThree)
{
  CpuBed  B (true);
  auto    &Oc = B.PostBlock (gCpuOverclockingBlockGuid, CPU_OVERCLOCKING_BLOCK_SIZE);
  const uint16_t  G0[] = { 1, 2, 3 }, G3[] = { 0, 0, 7 }, G16[] = { 9, 0, 0 };
  std::memcpy (&Oc[0x1C], G0, 6);
  std::memcpy (&Oc[0x1C + 6 * 3], G3, 6);
  // Six bytes per group from 0x1C leave room for 17 groups before the enable byte at 0x82. Group
  // 16 sits at 0x7C and is the last one, so this covers the end of the table.
  std::memcpy (&Oc[0x1C + 6 * 16], G16, 6);
  Oc[0x82] = 1;
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  CommandList  Oc1;
  for (const auto &C : Sent (B, 1)) {
    // The low byte selects the overclocking commands among the other traffic of this mailbox. Bits
    // 8-15 carry the position of the value in its group, 0 to 2, and the bits above differ from
    // group to group.
    if ((C.first & 0xFF) == 0x21) {
      Oc1.push_back (C);
    }
  }
  EXPECT_EQ (Oc1, (CommandList{ { 0x21, 1 }, { 0x121, 2 }, { 0x221, 3 },
                                { 0x1020021, 0 }, { 0x1020121, 0 }, { 0x1020221, 7 },
                                { 0x20B0021, 9 }, { 0x20B0121, 0 }, { 0x20B0221, 0 } }));

}

// Same group 0 values as in the test above, but byte 0x82 stays zero. Values alone must not cause
// a request.
TEST (CpuPowerSteps, OverclockingRequestsNeedTheEnableByte)
{
  CpuBed  Off (true);
  auto    &Oc = Off.PostBlock (gCpuOverclockingBlockGuid, CPU_OVERCLOCKING_BLOCK_SIZE);
  const uint16_t  G0[] = { 1, 2, 3 };
  std::memcpy (&Oc[0x1C], G0, 6);
  Off.Run ();
  ASSERT_FALSE (Off.S.Bed.Core.LastHostRun.Escaped) << Off.S.Bed.Core.LastHostRun.Reason;
  for (const auto &C : Sent (Off, 1)) {
    EXPECT_NE (C.first & 0xFF, 0x21u);
  }
}

TEST (CpuPowerSteps, TemperatureTarget)
{
  struct Case {
    uint8_t   Offset;
    uint32_t  WindowMs, Options;
    bool      OffsetProgrammable;
    uint64_t  Expected;
  };
  // The offset lands in bits 24-29 and the window code in the low seven bits. In the first row
  // 0x3F with bit 31 gives 0xBF, and 44 (0x2C) with bit 7 gives 0xAC. The 0x64 in bits 16-23 is
  // the same in the three rows, so the step has to preserve it or the last row would fail.
  const Case  Cases[] = {
    { 0x50, 5000, BIT19 | BIT20, true, 0xBF6400ACu },    // offset capped at 0x3F, 5 s = 44, bits 7 and 31
    { 0x10, 500, 0, true, 0x10640009u },                  // 500 ms = 9
    { 0x10, 0, 0, false, 0x00640000u },                   // offset not programmable, no window
  };
  for (const Case &C : Cases) {
    CpuBed  B (true);
    auto    &Power = B.Post[gCpuPowerLimitBlockGuid];
    Power[0x25] = C.Offset;
    Put<uint32_t> (Power, 0x38, C.WindowMs);
    Put<uint32_t> (Power, 0x1C, C.Options);
    if (C.OffsetProgrammable) {
      // The bit is ORed into the present value because MSR 0xCE also holds the ratios other steps
      // read. Without bit 30 the requested offset must be ignored, as in the last row.
      B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | (1ULL << 30));
    }
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    EXPECT_EQ (B.Msr (0, 0x1A2), C.Expected);
  }
}

TEST (CpuPowerSteps, BootRatioPerModeAndConfigurableTdpLevel)
{
  // LP: maximum non-turbo 25, maximum efficiency 8, one-core turbo 0x27.
  struct Case {
    const char  *Name;
    uint32_t    Mode, PowerOptions, CstateOptions;
    uint32_t    CtdpLevels;         // MSR 0xCE bits 33-34
    uint8_t     BootLevel;          // CPU_CSTATE_BLOCK +0x1F
    uint8_t     OverrideRatio;      // CPU_CTDP_BLOCK level override, ratio minus 1
    uint32_t    Bsp, Ap;            // PERF_CTL ratio afterwards
  };
  // 25 is also the ratio left in a register nobody writes, as the APs of "BSP only" and the level
  // 3 row show. In the cTDP rows, BIT0 of the C-state options goes with a result one lower: level
  // 1 has 18 and ends at 17, and override 7 means ratio 8 and ends at 7. Override 11 without that
  // bit ends at the full 12.
  const Case  Cases[] = {
    { "efficiency", 0, 0, 0, 0, 0, 0, 8, 8 },
    { "non-turbo", 1, 0, 0, 0, 0, 0, 25, 25 },
    { "turbo", 2, BIT21, BIT0, 0, 0, 0, 0x27, 0x27 },
    { "turbo not allowed", 2, 0, BIT0, 0, 0, 0, 25, 25 },
    { "BSP only", 0, BIT2, 0, 0, 0, 0, 8, 25 },
    { "cTDP level 1, one below", 1, 0, BIT0, 2, 1, 0, 17, 17 },
    { "cTDP level 2 override", 1, 0, 0, 2, 2, 11, 12, 12 },
    { "cTDP level 1 at efficiency", 0, 0, BIT0, 2, 1, 7, 7, 7 },
    { "cTDP level 3 writes nothing", 0, 0, 0, 3, 3, 0, 25, 25 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    CpuBed  B (true);
    // The boot mode is a field starting at bit 2. BIT0 and BIT11 stay set in all rows so that the
    // mode is the only thing that varies in this word.
    Put<uint32_t> (B.Pre[gCpuPowerMgmtEarlyBlockGuid], 0x1C, BIT0 | BIT11 | (C.Mode << 2));
    Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, C.PowerOptions);
    Put<uint32_t> (B.Post[gCpuCstateBlockGuid], 0x1C, C.CstateOptions);
    B.Post[gCpuCstateBlockGuid][0x1F] = C.BootLevel;
    auto  &Ctdp = B.PostBlock (gCpuCtdpBlockGuid, CPU_CTDP_BLOCK_SIZE);
    // Each level has eight bytes from 0x74 and the override is the second of them, so level 1 uses
    // 0x7D and level 2 uses 0x85. A zero means no override, and the ratio then comes from the
    // level's MSR.
    Ctdp[0x74 + 8 * C.BootLevel + 1] = C.OverrideRatio;
    B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | ((uint64_t)C.CtdpLevels << 33));
    // Levels 0, 1 and 2 get the distinct ratios 20, 18 and 14, so a result shows which one was
    // used. Level 0 keeps its ratio in the low byte, the other two in bits 16-23. No row ends at
    // 20: at boot level 0 the mode alone decides.
    B.M.PokeMsr (0, 0x648, 20);
    B.M.PokeMsr (0, 0x649, 18u << 16);
    B.M.PokeMsr (0, 0x64A, 14u << 16);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    EXPECT_EQ ((B.Msr (0, 0x199) >> 8) & 0x7F, C.Bsp);
    for (unsigned Cpu = 1; Cpu < B.M.CpuCount (); Cpu++) {
      EXPECT_EQ ((B.Msr (Cpu, 0x199) >> 8) & 0x7F, C.Ap) << "cpu " << Cpu;
      // Bit 16 of MSR 0x1A0 enables SpeedStep. It is expected on the APs in all rows, including
      // those where their ratio is left alone.
      EXPECT_NE (B.Msr (Cpu, 0x1A0) & (1u << 16), 0u);
    }
  }
}

// ----- SGX -----

TEST (CpuSgx, SecurityVersionsFromTheTxtRecordAndThePolicy)
{
  struct Case {
    uint8_t   Svn1C, Svn1D;
    uint32_t  Flags;
    uint64_t  Expected;       // MSR 0x302 bits 16-31
  };
  // The upper byte is the 5 planted in the ACM header. The lower byte is 3 from offset 0x1C, 4
  // when offset 0x1D is set as well, and 2 when both are zero, so a zero policy does not produce a
  // zero version.
  const Case  Cases[] = {
    { 3, 0, BIT16 | BIT20, 0x0503 },
    { 3, 4, BIT16 | BIT20, 0x0504 },
    { 0, 0, BIT16 | BIT20, 0x0502 },
    { 3, 0, BIT16, 0 },                 // no SMX in the record: untouched
  };
  for (const Case &C : Cases) {
    CpuBed  B (true);
    B.M.AddRam (0x7F000000, 0x1000, "acm");
    const uint8_t  AcmSvn = 5;
    // The version byte is at offset 0x1E of the module whose base the record gives, so the step
    // has to follow the record into memory to find it.
    B.M.PhysWrite (0x7F00001E, &AcmSvn, 1);
    // The size passed is the payload alone, while the returned pointer is the start of the HOB
    // with its header. That is why the size subtracts the header but the field offsets below are
    // those of the full structure.
    uint8_t  *Hob = B.AddGuidHob (gTxtInfoHobGuid, sizeof (TXT_INFO_HOB) - sizeof (EFI_HOB_GUID_TYPE));
    const uint64_t  AcmBase = 0x7F000000;
    std::memcpy (Hob + OFFSET_OF (TXT_INFO_HOB, AcmBase), &AcmBase, 8);
    std::memcpy (Hob + OFFSET_OF (TXT_INFO_HOB, Flags), &C.Flags, 4);
    auto  &Sgx = B.PostBlock (gCpuSgxBlockGuid, CPU_SGX_BLOCK_SIZE);
    Sgx[0x1C] = C.Svn1C;
    Sgx[0x1D] = C.Svn1D;
    // Bits 16-31 start at zero and the fields around them hold a pattern. The comparison then
    // catches a write that disturbs its neighbours as well as a wrong version.
    B.M.PokeMsr (0, 0x302, 0x0000AA000000BBCCULL);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    EXPECT_EQ (B.Msr (0, 0x302), 0x0000AA000000BBCCULL | (C.Expected << 16));
  }
}

TEST (CpuSgx, EpochEnableAndActivation)
{
  for (bool Active : { false, true }) {
    SCOPED_TRACE (Active ? "already active" : "not active");
    CpuBed  B (true);
    Put<uint32_t> (B.Pre[gCpuEarlyBlockGuid], 0x24, BIT1);
    auto  &Sgx = B.PostBlock (gCpuSgxBlockGuid, CPU_SGX_BLOCK_SIZE);
    Put<uint64_t> (Sgx, 0x20, 0x1122334455667788ULL);
    Put<uint64_t> (Sgx, 0x28, 0x99AABBCCDDEEFF00ULL);
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      // CPUID leaf 0x12 reports SGX1 in bit 0 of EAX, which is how the module sees that SGX is
      // already active. In that case the epoch MSRs 0x300 and 0x301 must stay unwritten.
      B.M.Cpu (Cpu).SetCpuid (0x12, 0, { Active ? 1u : 0u, 0, 0, 0 });
    }
    // PRMRR already valid and locked on both cores: SGX activates.
    for (unsigned Cpu : { 0u, 2u }) {
      B.M.PokeMsr (Cpu, 0x1F4, 0x88000006);
      B.M.PokeMsr (Cpu, 0x1F5, 0x7FF8000C00ULL);
    }
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    EXPECT_EQ (B.Msr (0, 0x300), Active ? 0u : 0x1122334455667788ULL);
    EXPECT_EQ (B.Msr (0, 0x301), Active ? 0u : 0x99AABBCCDDEEFF00ULL);
    std::vector<std::string>  Activations;
    for (const auto &E : B.M.Events ()) {
      if (E.find ("sgx activation") == 0) {
        Activations.push_back (E);
      }
    }
    EXPECT_EQ (Activations, (std::vector<std::string>{ "sgx activation on cpu 0", "sgx activation on cpu 1",
                                                        "sgx activation on cpu 2", "sgx activation on cpu 3" }));
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      // Bit 0 locks MSR 0x3A and bit 18 enables SGX. After the lock the register can't be changed
      // until a reset, so both bits have to be there on each thread.
      EXPECT_EQ (B.Msr (Cpu, 0x3A) & ((1u << 18) | 1u), (1u << 18) | 1u);
    }
  }
}

// ----- BIOS Guard -----

struct GuardCase {
  const char  *Name;
  bool        PolicyOn;
  uint64_t    Control;           // MSR 0x110 before
  uint32_t    Flags;             // CPU_FLASH_GUARD_BLOCK +0x1C
  uint8_t     EcStatus;
  bool        RefuseFirst;
  unsigned    RdRandFailures;
  bool        Reset;
  uint64_t    ControlAfter;
  bool        EcTalks, DigestWritten;
};

TEST (CpuBiosGuard, LockStateEcExchangeAndReset)
{
  // In MSR 0x110 bit 0 is the lock and bit 1 the enable. An unlocked register is brought to 3 or 1
  // by the policy; a locked one that disagrees with the policy can only be corrected by a reset,
  // and one that agrees is left alone. Trouble with the EC or the random number does not undo the
  // guard: the control still ends at 3 and the digest is written.
  const GuardCase  Cases[] = {
    { "on, unlocked", true, 0, 6, 0, false, 0, false, 3, true, true },
    { "on, EC status asks a reset", true, 0, 6, 1, false, 0, true, 3, true, true },
    { "on, EC refuses", true, 0, 6, 0, true, 0, false, 3, false, true },
    { "on, no random value", true, 0, 6, 0, false, 10, false, 3, false, true },
    { "on, no EC flags", true, 0, 2, 0, false, 0, false, 3, false, true },
    { "on, locked off", true, 1, 6, 0, false, 0, true, 1, false, false },
    { "on, locked on", true, 3, 6, 0, false, 0, false, 3, false, false },
    { "off, unlocked", false, 2, 6, 0, false, 0, false, 1, false, false },
    { "off, locked on", false, 3, 6, 0, false, 0, true, 3, false, false },
    { "off, locked off", false, 1, 6, 0, false, 0, false, 1, false, false },
  };
  for (const GuardCase &C : Cases) {
    SCOPED_TRACE (C.Name);
    CpuBed  B (true);
    FakeEc  Ec;
    Ec.Status      = C.EcStatus;
    Ec.RefuseFirst = C.RefuseFirst;
    // The module calls EcCommand as a plain function, which has no way to receive this object, so
    // the fake is reached through the global. It is cleared at the end of each pass because Ec
    // goes out of scope there.
    gEc = &Ec;
    Put<uint32_t> (B.Pre[gCpuEarlyBlockGuid], 0x24, C.PolicyOn ? BIT0 : 0);
    auto  &Guard = B.PostBlock (gCpuFlashGuardBlockGuid, CPU_FLASH_GUARD_BLOCK_SIZE);
    Put<uint32_t> (Guard, 0x1C, C.Flags);
    for (unsigned i = 0; i < 4; i++) {
      Put<uint64_t> (Guard, 0x20 + 8 * i, 0x0101010101010101ULL * (i + 1));
    }
    // The block has only 32 bits for the function address, so the test code must be loaded below 4
    // GiB.
    Put<uint32_t> (Guard, 0x48, (uint32_t)(uintptr_t)&EcCommand);
    Guard[0x50] = 0xB1;
    Guard[0x51] = 0xB2;
    // Bit 35 of MSR 0xCE announces the guard capability. Without it the rows would all take the
    // path tested last in this group, where nothing is written.
    B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | (1ULL << 35));
    B.M.PokeMsr (0, 0x110, C.Control);
    B.M.RdRandFailures = C.RdRandFailures;
    uint32_t  Random = 0;
    // A second, fresh machine supplies the expected number. This works as long as the emulated
    // generator repeats its sequence and the module's draw is the first on its own machine.
    emu::BuildMachine (emu::MachineDescription::KabyLakeULaptop ())->RdRand32 (&Random);
    B.Run ();
    const auto  &Run = B.S.Bed.Core.LastHostRun;
    // A reset does not return to its caller, so in the host run it appears as an escape. Rows
    // without a reset must run to the end.
    EXPECT_EQ (Run.Escaped, C.Reset) << Run.Reason;
    EXPECT_EQ (B.Msr (0, 0x110), C.ControlAfter);
    EXPECT_EQ ((B.Msr (0, 0x302) >> 40) & 0xFF, 0x02u);
    for (unsigned i = 0; i < 4; i++) {
      EXPECT_EQ (B.Msr (0, 0x111 + i), C.DigestWritten ? 0x0101010101010101ULL * (i + 1) : 0);
    }
    if (C.EcTalks) {
      // The exchange is command 0xB1, the four random bytes with the lowest first, a step of kind
      // 3, then command 0xB2 and another step of kind 3. The same number must be in MSR 0x117, so
      // that both sides hold one value.
      std::vector<std::pair<uint32_t, uint8_t>>  Expected = { { 1, 0xB1 } };
      for (unsigned Byte = 0; Byte < 4; Byte++) {
        Expected.push_back ({ 2, (uint8_t)(Random >> (8 * Byte)) });
      }
      Expected.insert (Expected.end (), { { 3, 0 }, { 1, 0xB2 }, { 3, 0 } });
      EXPECT_EQ (Ec.Received, Expected);
      EXPECT_EQ (B.Msr (0, 0x117), Random);
    } else {
      // A refused command is still recorded by the fake, hence one entry. The exchange must stop
      // there, and MSR 0x117 must not receive the number.
      EXPECT_EQ (Ec.Received.size (), C.RefuseFirst ? 1u : 0u);
      EXPECT_EQ (B.Msr (0, 0x117), 0u);
    }
    // A reset clears the sleep type and enable in PM1 control and sets the
    // wake status first.
    bool  Pm1Status = false, Pm1Control = false;
    for (const auto &A : B.M.Log ()) {
      // 0x1800 is the PM1 status register, with the wake status in bit 15. 0x1804 is PM1 control,
      // where mask 0x3C00 covers the sleep type in bits 10-12 and the sleep enable in bit 13.
      if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == 0x1800 && (A.Value & 0x8000) != 0) {
        Pm1Status = true;
      }
      if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == 0x1804 && (A.Value & 0x3C00) == 0) {
        Pm1Control = true;
      }
    }
    EXPECT_EQ (Pm1Status && Pm1Control, C.Reset);
    gEc = nullptr;
  }
}

// A hidden PMC gives no ACPI I/O base: the reset a locked-off guard needs
// still happens, but no PM1 register (nor ports 0 and 4) is touched.
TEST (CpuBiosGuard, AHiddenPmcResetsWithoutPm1Writes)
{
  CpuBed  B (true);
  Put<uint32_t> (B.Pre[gCpuEarlyBlockGuid], 0x24, BIT0);
  B.PostBlock (gCpuFlashGuardBlockGuid, CPU_FLASH_GUARD_BLOCK_SIZE);
  B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | (1ULL << 35));
  B.M.PokeMsr (0, 0x110, 1);           // locked, not enabled
  B.M.RemovePciFunction (31, 2);
  B.Run ();
  const auto  &Run = B.S.Bed.Core.LastHostRun;
  EXPECT_TRUE (Run.Escaped);
  EXPECT_EQ (Run.Reason, "reset");
  ASSERT_EQ (B.S.Bed.Core.Resets ().size (), 1u);
  EXPECT_EQ (B.S.Bed.Core.Resets ()[0].Type, EfiResetCold);
  for (const auto &A : B.M.Log ()) {
    if (A.Kind == emu::Space::Io && A.IsWrite) {
      EXPECT_TRUE (A.Address != 0x1800 && A.Address != 0x1804 && A.Address != 0 && A.Address != 4)
        << std::hex << "I/O write to 0x" << A.Address;
    }
  }
}

TEST (CpuBiosGuard, S3ResumeBitAndNoGuardWithoutTheCapability)
{
  {
    CpuBed  B (true, BOOT_ON_S3_RESUME);
    Put<uint32_t> (B.Pre[gCpuEarlyBlockGuid], 0x24, BIT0 | BIT3);
    B.PostBlock (gCpuFlashGuardBlockGuid, CPU_FLASH_GUARD_BLOCK_SIZE);
    B.M.PokeMsr (0, 0xCE, B.Msr (0, 0xCE) | (1ULL << 35));
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    // BIT3 in the early block asks for the resume bit in MSR 0x11F. The guard itself is still
    // enabled and locked on resume, so the control must read 3 as on a normal boot.
    EXPECT_EQ (B.Msr (0, 0x11F), 1u);
    EXPECT_EQ (B.Msr (0, 0x110), 3u);
  }
  {
    CpuBed  B (true);
    Put<uint32_t> (B.Pre[gCpuEarlyBlockGuid], 0x24, BIT0);
    B.PostBlock (gCpuFlashGuardBlockGuid, CPU_FLASH_GUARD_BLOCK_SIZE);
    B.M.PokeMsr (0, 0x302, 0x0000AA0000000000ULL);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    EXPECT_EQ (B.Msr (0, 0x110), 0u);
    // The 0xAA in bits 40-47 would become 2 if the guard step ran, so its survival shows that the
    // whole step was skipped.
    EXPECT_EQ (B.Msr (0, 0x302), 0x0000AA0000000000ULL);
  }
}


// ----- S3 resume -----

namespace S3 {

/// What the previous boot left: a region of SMRAM (machine RAM) with the
/// resume page, and the places in memory its record and blobs go back to.
struct ResumeFixture {
  // This is only a staging copy. Describe writes it into the machine, so a test that changes the
  // page or a blob has to do so before calling Describe.
  std::vector<uint8_t>  Smram = std::vector<uint8_t> (0x8000, 0);
  static constexpr uint64_t  kBase = 0x7F800000;
  // These destinations live in host memory and their addresses are stored in the image and blobs
  // as 32-bit values. The fixture must therefore sit below 4 GiB and must not be copied or moved
  // once constructed.
  alignas (8) uint8_t   Record[0x48] = {}, Decoy[0x48] = {};
  alignas (8) uint8_t   S0[0x10] = {}, S1[0x10] = {}, D1[0x20] = {}, D3[0x20] = {};
  alignas (8) uint8_t   Trace[0x208] = {}, MsrList[0x30] = {};
  std::vector<std::vector<uint8_t>>  Blobs;
  std::vector<uint8_t>  Image;

  static constexpr uint32_t  kRegionSize = 0x8000;
  // Both pages carry the same GUID and data but name different record addresses. The search is
  // expected to settle on the higher page, so anything written to Decoy means the lower one was
  // used.
  static constexpr uint32_t  kPage = 0x6000, kDecoyPage = 0x3000;
  // Offsets are relative to the page. The gap before the last one leaves room for blob 4, whose
  // 0x208 bytes run from 0x500 to 0x707.
  static constexpr uint32_t  kOffsets[6] = { 0x100, 0x200, 0x300, 0x400, 0x500, 0x800 };

  explicit ResumeFixture (const emu::Machine &M, bool WithPage = true)
  {
    auto  U32 = [] (const void *P) { return (uint32_t)(uintptr_t)P; };

    Image.assign (0x48, 0);
    // The bytes all differ, so a shifted copy is noticed. Byte 1 is cleared afterwards because the
    // resume step sets it, and the test has to see that change.
    for (size_t i = 0; i < Image.size (); i++) {
      Image[i] = (uint8_t)(0x30 + i);
    }
    Image[1] = 0;
    const uint64_t  Structures[3] = { U32 (S0), U32 (S1), U32 (Trace) };
    std::memcpy (&Image[0x10], Structures, sizeof (Structures));

    // The destinations form chains. The record points to S0, S1 and Trace; the restored S0 holds
    // the address of D1 at offset 2, S1 that of D3, and Trace that of MsrList at 0x200. A blob can
    // only be placed once the structure naming its destination is back.
    std::vector<uint8_t>  B0 (0x10, 0xA0), B1 (0x20, 0xB1), B2 (0x10, 0xA2), B3 (0x20, 0xB3), B4 (0x208, 0);
    uint32_t  Pointer = U32 (D1);
    std::memcpy (&B0[2], &Pointer, 4);
    Pointer = U32 (D3);
    std::memcpy (&B2[2], &Pointer, 4);
    for (unsigned Cpu = 0; Cpu < M.CpuCount (); Cpu++) {
      uint64_t  Buffer = 0x40000000ULL + 0x10000ULL * Cpu;
      // The buffer table is indexed by APIC ID, not by CPU number, with eight bytes per entry. The
      // 0x200 bytes before the list pointer hold 64 entries.
      std::memcpy (&B4[8 * const_cast<emu::Machine &> (M).Cpu (Cpu).ApicId ()], &Buffer, 8);
    }
    Pointer = U32 (MsrList);
    std::memcpy (&B4[0x200], &Pointer, 4);
    // A list entry takes 16 bytes, the MSR number at 0 and the value at 8. Only two of the three
    // entries are filled; the last stays zero and ends the list.
    std::vector<uint8_t>  B5 (0x30, 0);
    const uint16_t  Msr0 = 0x202, Msr1 = 0x203;
    const uint64_t  Value0 = 0x80000006, Value1 = 0x7F80000800ULL;
    std::memcpy (&B5[0x00], &Msr0, 2);
    std::memcpy (&B5[0x08], &Value0, 8);
    std::memcpy (&B5[0x10], &Msr1, 2);
    std::memcpy (&B5[0x18], &Value1, 8);
    Blobs = { B0, B1, B2, B3, B4, B5 };

    if (WithPage) {
      WritePage (kPage, U32 (Record));
      WritePage (kDecoyPage, U32 (Decoy));
    }
  }

  void WritePage (uint32_t At, uint32_t RecordAddress)
  {
    // Page layout: GUID at 0, record address at 0x10, the 0x48-byte image at 0x18, six offsets of
    // eight bytes each from 0x60 and six sizes of four bytes each from 0x90. The tables end at
    // 0xA8, below the first blob at 0x100.
    uint8_t  *Page = Smram.data () + At;
    std::memcpy (Page, &gCpuS3ResumePageGuid, sizeof (EFI_GUID));
    std::memcpy (Page + 0x10, &RecordAddress, 4);
    std::memcpy (Page + 0x18, Image.data (), Image.size ());
    for (unsigned i = 0; i < 6; i++) {
      uint32_t  Offset = kOffsets[i], Size = (uint32_t)Blobs[i].size ();
      std::memcpy (Page + 0x60 + 8 * i, &Offset, 4);
      std::memcpy (Page + 0x90 + 4 * i, &Size, 4);
      std::memcpy (Page + Offset, Blobs[i].data (), Size);
    }
  }

  /// The SMRAM reserve HOB: a small first region, then this one.
  void Describe (CpuBed &B)
  {
    uint8_t  *Hob = B.AddGuidHob (gEfiSmmPeiSmramMemoryReserveGuid, 8 + 2 * sizeof (EFI_SMRAM_DESCRIPTOR));
    // The payload starts at 0x18, after the HOB header and GUID. The count is followed by padding,
    // so the descriptors begin at 0x20.
    uint32_t  Count = 2;
    std::memcpy (Hob + 0x18, &Count, 4);
    EFI_SMRAM_DESCRIPTOR  D[2] = { { 0x7F000000, 0x7F000000, 0x1000, EFI_MMRAM_CLOSED | EFI_ALLOCATED },
                                   { kBase, kBase, kRegionSize, EFI_MMRAM_CLOSED | EFI_ALLOCATED } };
    std::memcpy (Hob + 0x20, D, sizeof (D));
    B.M.AddRam (kBase, kRegionSize, "smram");
    B.M.PhysWrite (kBase, Smram.data (), Smram.size ());
    B.M.FindPciFunction (0, 0, 0)->Set8 (0x88, 0x02);
  }
};

}  // namespace S3

TEST (CpuS3, ResumeDataComeBackFromSmramAndTheMsrListIsReplayedAtEndOfPei)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    CpuBed            B (Lp, BOOT_ON_S3_RESUME);
    S3::ResumeFixture F (B.M);
    F.Describe (B);
    // The boot processor's MTRRs as the earlier phases left them.
    B.M.PokeMsr (0, 0x2FF, 0xC06);
    // Only the boot processor gets these values, so the APs can match it only if the module copies
    // them. The first range makes the low 2 GiB write-back, and the second makes the 16 MiB from
    // 0x7F000000 uncached, which wins where the two overlap.
    B.M.PokeMsr (0, 0x200, 0x00000006);
    B.M.PokeMsr (0, 0x201, 0x7F80000800ULL);
    B.M.PokeMsr (0, 0x202, 0x7F000000);
    B.M.PokeMsr (0, 0x203, 0x7FFF000800ULL);
    B.M.PokeMsr (0, 0x250, 0x0606060606060606ULL);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;

    // The record (byte 1 now set) in its place and in the HOB; the blobs
    // at their destinations; the decoy page lower down untouched.
    std::vector<uint8_t>  Expected = F.Image;
    Expected[1] = 1;
    EXPECT_EQ (std::vector<uint8_t> (F.Record, F.Record + 0x48), Expected);
    EXPECT_EQ (B.Hob (gCpuS3DataHobGuid), Expected);
    EXPECT_EQ (std::vector<uint8_t> (F.Decoy, F.Decoy + 0x48), std::vector<uint8_t> (0x48, 0));
    EXPECT_EQ (std::vector<uint8_t> (F.S0, F.S0 + 0x10), F.Blobs[0]);
    EXPECT_EQ (std::vector<uint8_t> (F.D1, F.D1 + 0x20), F.Blobs[1]);
    EXPECT_EQ (std::vector<uint8_t> (F.S1, F.S1 + 0x10), F.Blobs[2]);
    EXPECT_EQ (std::vector<uint8_t> (F.D3, F.D3 + 0x20), F.Blobs[3]);
    EXPECT_EQ (std::vector<uint8_t> (F.Trace, F.Trace + 0x208), F.Blobs[4]);
    EXPECT_EQ (std::vector<uint8_t> (F.MsrList, F.MsrList + 0x30), F.Blobs[5]);
    EXPECT_EQ (B.M.FindPciFunction (0, 0, 0)->Get8 (0x88) & 0x40, 0);     // SMRAM closed again
    EXPECT_TRUE (B.S.Hobs (gCpuInitInfoHobGuid).empty ());

    // Every AP sees memory as the boot processor does; trace goes to the
    // previous boot's buffers.
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      SCOPED_TRACE ("cpu " + std::to_string (Cpu));
      for (uint64_t Address : { 0x0ULL, 0xC0000ULL, 0x100000ULL, 0x7F000000ULL, 0x7FFFF000ULL, 0x80000000ULL }) {
        EXPECT_EQ (emu::EffectiveMemoryType (B.M, Address, Cpu), emu::EffectiveMemoryType (B.M, Address, 0));
      }
      EXPECT_EQ (B.Msr (Cpu, 0x560), 0x40000000ULL + 0x10000ULL * Cpu);
      EXPECT_EQ (B.Msr (Cpu, 0x561), 0xFFFu);
      EXPECT_EQ (B.Msr (Cpu, 0x570), 0x200Du);
    }
    EXPECT_EQ (emu::EffectiveMemoryType (B.M, 0x7F000000, 1), emu::MemoryType::Uncached);
    EXPECT_EQ (emu::EffectiveMemoryType (B.M, 0x100000, 1), emu::MemoryType::WriteBack);

    // End of PEI: the list on the boot processor, the APs, the boot
    // processor again.
    B.M.ClearLog ();
    B.S.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    unsigned  Writes = 0;
    for (const auto &A : B.M.Log ()) {
      Writes += (A.Kind == emu::Space::Msr && A.IsWrite && A.Address == 0x202) ? 1 : 0;
    }
    // Each CPU writes the register once and the boot processor a second time. With four threads
    // that makes five writes.
    EXPECT_EQ (Writes, B.M.CpuCount () + 1);
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      EXPECT_EQ (B.Msr (Cpu, 0x202), 0x80000006u);
      EXPECT_EQ (B.Msr (Cpu, 0x203), 0x7F80000800ULL);
    }
  }
}

TEST (CpuS3, ABlobRunningPastTheRegionEndIsNotCopied)
{
  CpuBed            B (true, BOOT_ON_S3_RESUME);
  S3::ResumeFixture F (B.M);
  // Blob 1 starts 16 bytes before the end of the region and runs 16 bytes
  // past it.
  uint32_t  Offset = S3::ResumeFixture::kRegionSize - S3::ResumeFixture::kPage - 0x10, Size = 0x20;
  std::memcpy (F.Smram.data () + S3::ResumeFixture::kPage + 0x60 + 8, &Offset, 4);
  std::memcpy (F.Smram.data () + S3::ResumeFixture::kPage + 0x90 + 4, &Size, 4);
  // The part inside the region is filled with 0xEE, so a copy cut short at the region end would
  // show up in D1. The blob has to be dropped as a whole.
  std::memset (F.Smram.data () + S3::ResumeFixture::kRegionSize - 0x10, 0xEE, 0x10);
  F.Describe (B);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  EXPECT_EQ (std::vector<uint8_t> (F.D1, F.D1 + 0x20), std::vector<uint8_t> (0x20, 0));
  // The blobs inside the region still come back.
  EXPECT_EQ (std::vector<uint8_t> (F.S0, F.S0 + 0x10), F.Blobs[0]);
  // Blob 3 comes after the dropped one, so this shows that the restore goes on past it.
  EXPECT_EQ (std::vector<uint8_t> (F.D3, F.D3 + 0x20), F.Blobs[3]);
}

TEST (CpuS3, AnMsrListEntryBelowTheFirstListedMsrEndsTheReplay)
{
  CpuBed            B (true, BOOT_ON_S3_RESUME);
  // No page is written yet, because the page receives a copy of the blobs. The list has to be
  // changed first and the page written afterwards.
  S3::ResumeFixture F (B.M, false);
  // The list: MSR 0x202, an entry for MSR 0x1FF (below the first that a
  // list may hold), then MSR 0x203.
  std::vector<uint8_t>  &List = F.Blobs[5];
  const uint16_t  Low = 0x1FF, Msr1 = 0x203;
  const uint64_t  Value1 = 0x7F80000800ULL;
  std::memcpy (&List[0x10], &Low, 2);
  std::memcpy (&List[0x20], &Msr1, 2);
  std::memcpy (&List[0x28], &Value1, 8);
  F.WritePage (S3::ResumeFixture::kPage, (uint32_t)(uintptr_t)F.Record);
  F.Describe (B);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  B.M.ClearLog ();
  B.S.Bed.Core.EndOfPei ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  unsigned  First = 0, Below = 0, After = 0;
  for (const auto &A : B.M.Log ()) {
    if (A.Kind == emu::Space::Msr && A.IsWrite) {
      First += (A.Address == 0x202) ? 1 : 0;
      Below += (A.Address == 0x1FF) ? 1 : 0;
      After += (A.Address == 0x203) ? 1 : 0;
    }
  }
  EXPECT_EQ (First, B.M.CpuCount () + 1);
  EXPECT_EQ (Below, 0u);
  // MSR 0x203 stands after the bad entry, so a count of zero shows that the replay stops there and
  // does not merely skip one entry.
  EXPECT_EQ (After, 0u);
}

TEST (CpuS3, NoResumePageLeavesNoHobAndSmramClosed)
{
  CpuBed            B (true, BOOT_ON_S3_RESUME);
  S3::ResumeFixture F (B.M, false);
  F.Describe (B);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  EXPECT_TRUE (B.S.Hobs (gCpuS3DataHobGuid).empty ());
  EXPECT_EQ (B.M.FindPciFunction (0, 0, 0)->Get8 (0x88) & 0x40, 0);
  // Without a record there is no list to replay, and the end of PEI must still complete and leave
  // the APs' registers alone.
  B.S.Bed.Core.EndOfPei ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  for (unsigned Cpu = 1; Cpu < B.M.CpuCount (); Cpu++) {
    EXPECT_EQ (B.Msr (Cpu, 0x202), 0u);
  }
}

}  // namespace
}  // namespace SiliconTest
