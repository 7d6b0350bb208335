/** @file
  The processor after memory through the module's entry on the PEI core:
  every thread's features, locks, microcode and trace buffers through the
  MP services (run forward and in reverse), the power steps' MSRs and
  mailbox commands, SGX and BIOS Guard, on the LP laptop (4 threads) and
  the H desktop (8 threads).  The pre-memory CPU blocks are fixtures.
**/
#include "CpuTestBed.h"

#include <Guid/PchPolicyBlocks.h>

namespace SiliconTest {
namespace {

// Per-thread MSRs that feature programming writes (trace output bases are
// per thread by design and compared separately).
const uint32_t  kThreadMsrs[] = { 0x3A, 0x13C, 0xC80, 0x1A0, 0x1A4, 0x2E, 0x3E, 0x121, 0x8B, 0x1F4, 0x1F5, 0x80,
                                  0x570, 0x561, 0x400, 0x41C, 0x199, 0x1AA, 0x194, 0x1A2 };

std::vector<std::vector<uint64_t>> ThreadTable (const CpuBed &B)
{
  std::vector<std::vector<uint64_t>>  Out;
  for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
    std::vector<uint64_t>  Row;
    for (uint32_t Index : kThreadMsrs) {
      Row.push_back (B.M.PeekMsr (Cpu, Index));
    }
    Row.push_back (B.M.Cpu (Cpu).Cr (4) & (1u << 6));
    Row.push_back (B.M.Cpu (Cpu).Apic[0x350 >> 2]);
    Row.push_back (B.M.Cpu (Cpu).Apic[0x360 >> 2]);
    Out.push_back (Row);
  }
  return Out;
}

TEST (CpuPostMem, EveryThreadIsProgrammedTheSameWhateverTheApOrder)
{
  for (bool Lp : { true, false }) {
    std::vector<std::vector<uint64_t>>  Forward;
    for (bool Reverse : { false, true }) {
      SCOPED_TRACE (std::string (Lp ? "LP" : "H") + (Reverse ? " reverse" : " forward"));
      CpuBed     B (Lp);
      Microcode  Patch (0x90, B.M.Description ().CpuSignature, 0x10);
      Put<uint32_t> (B.Post[gCpuBlockGuid], 0x20, (uint32_t)(uintptr_t)&Patch.Words[0]);
      B.Post[gCpuFeatureBlockGuid][0x1F] |= BIT2;    // +0x1C bit 26: prefetch control bit 11
      Put<uint32_t> (B.Pre[gCpuEarlyBlockGuid], 0x24, BIT1);   // SGX
      B.M.PokeMsr (0, 0x2F4, 0x88000000);
      B.M.PokeMsr (0, 0x2F5, 0x7FF8000C00ULL);
      B.M.PokeMsr (0, 0x80, 0xFE100001);
      B.Run (Reverse);
      ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;

      unsigned  Threads = B.M.CpuCount ();
      ASSERT_EQ (Threads, Lp ? 4u : 8u);
      for (unsigned Cpu = 0; Cpu < Threads; Cpu++) {
        SCOPED_TRACE ("cpu " + std::to_string (Cpu));
        EXPECT_EQ (B.Msr (Cpu, 0x3A), 0x4FF07u);                    // VMX, SMX, SENTER, SGX; locked
        EXPECT_EQ (B.Msr (Cpu, 0x13C), 0x1u);                        // AES on, locked once per core
        EXPECT_EQ (B.Msr (Cpu, 0xC80), 0x40000001u);                 // debug on and locked (package)
        EXPECT_EQ (B.Msr (Cpu, 0x1A0) & ((1ULL << 34) | (1u << 18)), 1u << 18);
        EXPECT_EQ (B.Msr (Cpu, 0x1A4), 0x800u);
        EXPECT_EQ (B.Msr (Cpu, 0x2E), 0u);
        EXPECT_EQ (B.Msr (Cpu, 0x121), 0x262E8B5101311808ULL);      // ACPI base 0x1800 + 8
        EXPECT_EQ (B.Msr (Cpu, 0x8B), 0x90ULL << 32);
        EXPECT_EQ (B.M.MicrocodeLoads[Cpu], 1u);
        EXPECT_EQ (B.Msr (Cpu, 0x1F4), 0x88000006u);
        EXPECT_EQ (B.Msr (Cpu, 0x1F5), 0x7FF8000400ULL);             // valid bit dropped, locked
        EXPECT_EQ (B.Msr (Cpu, 0x80), 0xFE100001u);
        for (uint32_t Bank = 0; Bank < 8; Bank++) {
          EXPECT_EQ (B.Msr (Cpu, 0x400 + 4 * Bank), ~0ULL);
        }
        EXPECT_NE (B.M.Cpu (Cpu).Cr (4) & (1u << 6), 0u);
        EXPECT_EQ (B.M.Cpu (Cpu).Apic[0x350 >> 2] & 0x1FFFF, Cpu == 0 ? 0x700u : 0x10000u);
        EXPECT_EQ (B.Msr (Cpu, 0x570), 0x200Du);                     // single range, tracing
        EXPECT_EQ (B.Msr (Cpu, 0x561), 0xFFFu);
      }

      // Trace buffers: one each, 4 KB aligned, recorded at the APIC id.
      auto  Info = B.Hob (gCpuInitInfoHobGuid);
      ASSERT_EQ (Info.size (), (size_t)CPU_INIT_INFO_HOB_DATA_SIZE);
      std::set<uint64_t>  Buffers;
      for (unsigned Cpu = 0; Cpu < Threads; Cpu++) {
        uint64_t  Base = B.Msr (Cpu, 0x560);
        EXPECT_EQ (Base & 0xFFF, 0u);
        Buffers.insert (Base);
        uint64_t  Entry;
        std::memcpy (&Entry, &Info[8 * B.M.Cpu (Cpu).ApicId ()], 8);
        EXPECT_EQ (Entry, Base);
      }
      EXPECT_EQ (Buffers.size (), Threads);
      EXPECT_TRUE (std::none_of (B.M.Events ().begin (), B.M.Events ().end (),
                                 [] (const std::string &E) { return E.find ("sgx activation") == 0; }));

      auto  Table = ThreadTable (B);
      if (!Reverse) {
        Forward = Table;
      } else {
        EXPECT_EQ (Table, Forward);
      }
    }
  }
}

TEST (CpuPostMem, MicrocodeLoadsOnlyAFittingNewerOrDebugPatch)
{
  struct Case {
    const char  *Name;
    uint32_t    Current, Revision, SignatureXor, Flags;
    uint32_t    Expected;
    unsigned    Loads;
  };
  const Case  Cases[] = {
    { "newer", 0x8E, 0x90, 0, 0x10, 0x90, 1 },
    { "older", 0x8E, 0x80, 0, 0x10, 0x8E, 0 },
    { "same", 0x8E, 0x8E, 0, 0x10, 0x8E, 0 },
    { "debug (negative)", 0x8E, 0xFFFFFFF0, 0, 0x10, 0xFFFFFFF0, 1 },
    { "older on a blank processor", 0, 0x20, 0, 0x10, 0x20, 1 },
    { "other signature", 0x8E, 0x90, 1, 0x10, 0x8E, 0 },
    { "other platform", 0x8E, 0x90, 0, 0x02, 0x8E, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    auto  D = emu::MachineDescription::KabyLakeULaptop ();
    CpuBed     B (true);
    B.M.MicrocodeRevision.assign (B.M.CpuCount (), C.Current);
    Microcode  Patch (C.Revision, D.CpuSignature ^ C.SignatureXor, C.Flags);
    Put<uint32_t> (B.Post[gCpuBlockGuid], 0x20, (uint32_t)(uintptr_t)&Patch.Words[0]);
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      EXPECT_EQ (B.Msr (Cpu, 0x8B) >> 32, C.Expected) << "cpu " << Cpu;
      EXPECT_EQ (B.M.MicrocodeLoads[Cpu], C.Loads) << "cpu " << Cpu;
    }
  }
}

TEST (CpuPostMem, TraceBuffersFollowTheOutputModeAndSize)
{
  // ToPA: each thread's table holds its buffer and an END entry pointing
  // back at the table; the table is what is recorded.
  {
    CpuBed  B (true);
    auto    &F = B.Post[gCpuFeatureBlockGuid];
    Put<uint32_t> (F, 0x1C, BIT16 | BIT17 | (2u << 18));      // ToPA (+0x1E bit 0), 16 KB buffers
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    auto  Info = B.Hob (gCpuInitInfoHobGuid);
    ASSERT_EQ (Info.size (), (size_t)CPU_INIT_INFO_HOB_DATA_SIZE);
    std::set<uint32_t>  Seen;
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      uint64_t  Table = B.Msr (Cpu, 0x560);
      EXPECT_EQ (Table & 0xFFF, 0u);
      EXPECT_EQ (B.Msr (Cpu, 0x561), 0x7Fu);
      EXPECT_EQ (B.Msr (Cpu, 0x570), 0x210Du);
      const uint32_t  *Entry = reinterpret_cast<const uint32_t *> ((uintptr_t)Table);
      uint32_t  Buffer = Entry[0] & ~0x3FFFu;
      EXPECT_EQ (Entry[0], Buffer | 0x80u);         // size field 2 in the entry
      EXPECT_EQ (Entry[1], 0u);
      EXPECT_EQ (Entry[2], (uint32_t)Table | 1);    // END, back at the table
      EXPECT_EQ (Entry[3], 0u);
      Seen.insert (Buffer);
      uint64_t  Recorded;
      std::memcpy (&Recorded, &Info[8 * B.M.Cpu (Cpu).ApicId ()], 8);
      EXPECT_EQ (Recorded, Table);
    }
    EXPECT_EQ (Seen.size (), B.M.CpuCount ());
  }
  // Size field 16: no buffers at all, the output MSRs untouched.
  {
    CpuBed  B (false);
    Put<uint32_t> (B.Post[gCpuFeatureBlockGuid], 0x1C, BIT17 | (16u << 18));
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    auto  Info = B.Hob (gCpuInitInfoHobGuid);
    ASSERT_EQ (Info.size (), (size_t)CPU_INIT_INFO_HOB_DATA_SIZE);
    EXPECT_EQ (std::vector<uint8_t> (Info.begin (), Info.begin () + 8 * 64), std::vector<uint8_t> (8 * 64, 0));
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      EXPECT_EQ (B.Msr (Cpu, 0x560), 0u);
      EXPECT_EQ (B.Msr (Cpu, 0x570), 0u);
    }
  }
  // A thread found tracing is stopped before its output is moved (the
  // model refuses output writes while tracing); trace enable off leaves
  // it stopped.
  {
    CpuBed  B (true);
    Put<uint32_t> (B.Post[gCpuFeatureBlockGuid], 0x1C, 0);
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      B.M.PokeMsr (Cpu, 0x570, 0x2001);
      B.M.PokeMsr (Cpu, 0x571, 0x20);
    }
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
    for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
      EXPECT_EQ (B.Msr (Cpu, 0x570), 0x200Cu);
      EXPECT_EQ (B.Msr (Cpu, 0x571), 0u);
      EXPECT_NE (B.Msr (Cpu, 0x560), 0u);
    }
  }
}

TEST (CpuPostMem, PolicyOffAndLockedRegistersAreRespected)
{
  // Everything off in policy, feature control and AES already locked on
  // the second core, debug interface locked: none of those is written
  // (the model would refuse), the rest follows the policy.
  CpuBed  B (true);
  Put<uint32_t> (B.Post[gCpuBlockGuid], 0x1C, 0);
  Put<uint32_t> (B.Post[gCpuFeatureBlockGuid], 0x1C, 16u << 18);
  Put<uint32_t> (B.Pre[gCpuPowerMgmtEarlyBlockGuid], 0x1C, 0);
  B.M.PokeMsr (2, 0x3A, 0x5);
  B.M.PokeMsr (2, 0x13C, 0x3);
  B.M.PokeMsr (0, 0xC80, 0x40000000);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  EXPECT_EQ (B.Msr (0, 0x3A), 0x1u);         // VMX and SMX cleared, then locked
  EXPECT_EQ (B.Msr (2, 0x3A), 0x5u);
  EXPECT_EQ (B.Msr (0, 0x13C), 0x3u);        // AES disabled and locked
  EXPECT_EQ (B.Msr (2, 0x13C), 0x3u);
  EXPECT_EQ (B.Msr (0, 0xC80), 0x40000000u);
  EXPECT_EQ (B.Msr (0, 0x1A0) & (1u << 18), 0u);
  EXPECT_EQ (B.Msr (0, 0x400), 0u);          // machine checks not enabled
  EXPECT_EQ (B.Msr (0, 0x1F4), 0u);          // no PRMRR mirroring asked
}

TEST (CpuPostMem, SkipOptionProgramsNoThreadAndBuildsNoHob)
{
  CpuBed  B (true);
  B.Post[gCpuBlockGuid][0x1E] = 1;
  Put<uint32_t> (B.Pre[gCpuOverclockingEarlyBlockGuid], 0x1C, BIT1);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  EXPECT_TRUE (B.S.Hobs (gCpuPmConfigHobGuid).empty ());
  EXPECT_TRUE (B.S.Hobs (gCpuInitInfoHobGuid).empty ());
  for (unsigned Cpu = 0; Cpu < B.M.CpuCount (); Cpu++) {
    EXPECT_EQ (B.Msr (Cpu, 0x3A), 0u);
    EXPECT_EQ (B.Msr (Cpu, 0x13C), 0u);
  }
  EXPECT_EQ (B.Msr (0, 0x194) & (1u << 20), 1u << 20);
  // The CPU step's codes, one after another.
  std::vector<uint32_t>  Codes;
  for (const auto &P : B.M.PostCodes ()) {
    if (P.Width == 1) {
      Codes.push_back (P.Value);
    }
  }
  const std::vector<uint32_t>  Expected = { 0x15, 0x20, 0x21, 0x22, 0x23, 0x24, 0x28, 0x3F, 0x4F };
  EXPECT_NE (std::search (Codes.begin (), Codes.end (), Expected.begin (), Expected.end ()), Codes.end ());
}

TEST (CpuPostMem, PmConfigHobPointsAtTheFlagsTheMarkerAndThePStateArea)
{
  CpuBed  B (true);
  Put<uint32_t> (B.Post[gCpuFeatureBlockGuid], 0x1C, (3u << 10) | (1u << 8) | (16u << 18));
  Put<uint32_t> (B.Post[gCpuBlockGuid], 0x1C, (2u << 4) | (0xABu << 6));
  Put<uint32_t> (B.Post[gCpuPowerLimitBlockGuid], 0x1C, (1u << 5) | (2u << 3));
  auto  &Ctdp = B.PostBlock (gCpuCtdpBlockGuid, CPU_CTDP_BLOCK_SIZE);
  Ctdp[0x8C] = 2;
  B.M.PokeMsr (0, 0x1AA, 0x400);
  B.Run ();
  ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  auto  Hob = B.Hob (gCpuPmConfigHobGuid);
  ASSERT_EQ (Hob.size (), (size_t)CPU_PM_CONFIG_HOB_DATA_SIZE);
  uint32_t  Flags, Marker, Area;
  std::memcpy (&Flags, &Hob[0x08], 4);
  std::memcpy (&Marker, &Hob[0x18], 4);
  std::memcpy (&Area, &Hob[0x20], 4);
  EXPECT_EQ (Dword (Hob, 0x0C), 0u);
  EXPECT_EQ (Dword (Hob, 0x1C), 0u);
  EXPECT_EQ (Dword (Hob, 0x24), 0u);
  EXPECT_EQ (Hob[0x28], 1);                              // MSR 0x1AA bit 10 was set
  EXPECT_EQ (B.Msr (0, 0x1AA) & 0x400, 0x400u);          // kept: power-limit bits 5-6 not 0
  uint32_t  Word;
  std::memcpy (&Word, reinterpret_cast<void *> ((uintptr_t)Flags), 4);
  EXPECT_EQ (Word, 3u | (1u << 2) | (2u << 4) | (1u << 6) | (2u << 8) | (1u << 10));
  EXPECT_EQ (*reinterpret_cast<uint8_t *> ((uintptr_t)Flags + 4), (uint8_t)((0xABu << 6 | (2u << 4)) >> 6));
  EXPECT_EQ (*reinterpret_cast<uint8_t *> ((uintptr_t)Marker), 1);
  EXPECT_EQ (Area - Flags, 0x248u - 0x18u);
}

}  // namespace
}  // namespace SiliconTest
