/** @file
  Trusted execution on S3 resume, through the module's entry and its
  end-of-PEI notification on the PEI core: the authenticated code module
  (in flash, its header read from there) entered with the caches set up
  for it, the other threads parked and restarted through the real-mode
  trampoline at 0x1000, and everything the launch changes restored.
**/
#include "CpuTestBed.h"

#include <Devices/PchAcpiIo.h>
#include <Devices/TxtPublicSpace.h>
#include <Guid/TxtInfoHob.h>
#include <Machine/ApTrampoline.h>
#include <Machine/MemoryTypeOracle.h>
#include <VirtualClock.h>

#include <array>
#include <functional>

namespace SiliconTest {
namespace {

constexpr uint32_t  kAcmBase    = 0xFFFC0000;
constexpr uint32_t  kAcmDwords  = 0x8000;          // 128 KB
constexpr uint32_t  kSecondBase = 0x7F000000;
constexpr uint32_t  kSmiEnable  = 0x2003;
constexpr uint64_t  kThermal    = 0x01808117;

/// A resuming machine with the TXT space, the ACPI I/O block, low memory
/// for the trampoline, the module in flash and TXT on in the policy.
struct TxtS3Bed {
  explicit TxtS3Bed (bool Lp = true, EFI_BOOT_MODE Mode = BOOT_ON_S3_RESUME)
    : B (Lp, Mode), Txt (B.M.Add<emu::TxtPublicSpace> ()), Acpi (B.M.Add<emu::PchAcpiIo> ()), Trampoline (B.M)
  {
    B.M.AddRam (0, 0x100000, "low-dram");
    for (uint32_t Offset = 0; Offset < 0x30; Offset++) {
      uint8_t  Byte = (uint8_t)(0xA0 + Offset);
      B.M.PhysWrite (0x1000 + Offset, &Byte, 1);
    }
    Acm (0, kAcmDwords);
    Txt.Set32 (0x200, 0x80000000);            // production platform
    Acpi.SetSmiEnable (kSmiEnable);
    B.M.PokeMsr (0, 0x19B, kThermal);
    // The boot processor's memory map as the earlier phases left it.
    B.M.PokeMsr (0, 0x2FF, 0xC00);
    B.M.PokeMsr (0, 0x200, 0x00000006);
    B.M.PokeMsr (0, 0x201, 0x7F80000800ULL);
    B.M.PokeMsr (0, 0x202, 0xFF000005);
    B.M.PokeMsr (0, 0x203, 0x7FFF000800ULL);
    auto  Early = Zero (CPU_EARLY_BLOCK_SIZE);
    Put<uint32_t> (Early, 0x24, BIT2);        // TXT enabled
    B.Pre[gCpuEarlyBlockGuid] = Early;
    auto  TxtBlock = Zero (CPU_TXT_EARLY_BLOCK_SIZE);
    Put<uint32_t> (TxtBlock, 0x1C, 0x50000);
    Put<uint32_t> (TxtBlock, 0x40, kSecondBase);
    Put<uint32_t> (TxtBlock, 0x48, kAcmBase);
    B.Pre[gCpuTxtEarlyBlockGuid] = TxtBlock;
  }

  /// The module's header: +0x0C bit 31 debug-signed, +0x18 size in dwords.
  void Acm (uint32_t Flags, uint32_t Dwords)
  {
    auto  &Rom = *B.M.RomImage ("flash");
    const uint64_t  Flash = 0x100000000ULL - Rom.size ();
    std::memcpy (&Rom[kAcmBase + 0x0C - Flash], &Flags, 4);
    std::memcpy (&Rom[kAcmBase + 0x18 - Flash], &Dwords, 4);
  }

  /// The post-memory sequence, then the end of PEI.
  void Resume ()
  {
    Run ();
    EndOfPei ();
  }

  void Run ()
  {
    B.Run ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  }

  void EndOfPei ()
  {
    B.M.ClearLog ();
    B.S.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.S.Bed.Core.LastHostRun.Escaped) << B.S.Bed.Core.LastHostRun.Reason;
  }

  const TXT_INFO_HOB *InfoHob ()
  {
    auto  Hobs = B.S.Bed.Core.GuidHobs (gTxtInfoHobGuid);
    return Hobs.empty () ? nullptr : (const TXT_INFO_HOB *)((uint8_t *)Hobs[0].first - sizeof (EFI_HOB_GUID_TYPE));
  }

  std::vector<uint32_t> Icr () const
  {
    std::vector<uint32_t>  Out;
    for (const auto &Ipi : B.M.Ipis ()) {
      Out.push_back (Ipi.IcrLow);
    }
    return Out;
  }

  std::vector<uint8_t> LowPage () const
  {
    std::vector<uint8_t>  Bytes (0x30);
    const_cast<emu::Machine &> (B.M).PhysRead (0x1000, Bytes.data (), Bytes.size ());
    return Bytes;
  }

  CpuBed             B;
  emu::TxtPublicSpace &Txt;
  emu::PchAcpiIo     &Acpi;
  emu::ApTrampoline  Trampoline;
};

std::vector<uint8_t> Pattern ()
{
  std::vector<uint8_t>  Bytes;
  for (uint32_t Offset = 0; Offset < 0x30; Offset++) {
    Bytes.push_back ((uint8_t)(0xA0 + Offset));
  }
  return Bytes;
}

TEST (CpuTxtS3, TheModuleRunsOnceMoreWithTheThreadsParkedAndTheirStateComesBack)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP" : "H");
    TxtS3Bed  T (Lp);
    auto      &M = T.B.M;
    T.Run ();
    // The boot processor's environment at the end of PEI, unlike the
    // others' power-on values.
    const emu::LogicalProcessor::DescriptorTable  Gdtr{ 0x4F, 0x7FF80000 }, Idtr{ 0x7FF, 0x7FF81000 };
    M.Cpu (0).Gdtr     = Gdtr;
    M.Cpu (0).Idtr     = Idtr;
    M.Cpu (0).Segments = { 0x38, 0x30, 0x30, 0x30, 0x30, 0x30 };
    bool  Entered = false;
    M.AcmReturns  = true;
    M.OnEnterAccs = [&] (const emu::Machine::EnterAccsEvent &) {
      Entered = true;
      EXPECT_EQ (emu::EffectiveMemoryType (M, kAcmBase), emu::MemoryType::WriteBack);
      EXPECT_EQ (emu::EffectiveMemoryType (M, kAcmBase + kAcmDwords * 4 - 1), emu::MemoryType::WriteBack);
      EXPECT_EQ (emu::EffectiveMemoryType (M, 0x100000), emu::MemoryType::Uncached);
      EXPECT_EQ (T.Acpi.SmiEnable (), kSmiEnable & 1);
      EXPECT_EQ (M.PeekMsr (0, 0x19B), kThermal & 0xFF7F7FE8);
      EXPECT_EQ (T.Icr (), (std::vector<uint32_t>{ 0xC0500 }));
      // The module leaves the boot processor's registers as it likes.
      M.Cpu (0).Gdtr = { 0x17, 0x12345000 };
      M.Cpu (0).Segments = { 0x38, 0x10, 0x10, 0x10, 0x10, 0x10 };
      M.Cpu (0).SetCr (3, 0xDEAD000);
    };
    uint64_t  Cr0 = M.Cpu (0).Cr (0), Cr3 = M.Cpu (0).Cr (3), Cr4 = M.Cpu (0).Cr (4);
    T.EndOfPei ();
    ASSERT_TRUE (Entered);

    ASSERT_EQ (M.EnterAccsCalls ().size (), 1u);
    const auto  &E = M.EnterAccsCalls ()[0];
    EXPECT_EQ (E.Ebx, kAcmBase);
    EXPECT_EQ (E.Ecx, kAcmDwords * 4);
    EXPECT_EQ (E.Edx, 0u);
    EXPECT_EQ (E.Edi, 2u);
    EXPECT_EQ (E.Esi, 4u);
    EXPECT_EQ (M.PostCodes ().back ().Value >> 8, 0xA4u);

    // Parked, restarted through the trampoline, each other thread once.
    EXPECT_EQ (T.Icr (), (std::vector<uint32_t>{ 0xC0500, 0xC0500, 0xC0601, 0xC0601 }));
    EXPECT_EQ (M.IcrWritesWhilePending, 0u);
    ASSERT_EQ (T.Trampoline.Starts ().size (), M.CpuCount () - 1);
    for (size_t Index = 0; Index < T.Trampoline.Starts ().size (); Index++) {
      const auto  &S = T.Trampoline.Starts ()[Index];
      EXPECT_EQ (S.Cpu, Index + 1);
      EXPECT_EQ (S.Counter, Index);
      EXPECT_EQ (S.CodeSelector, 0x38);
      EXPECT_EQ (S.DataSelector, 0x30);
      EXPECT_EQ (S.Gdtr, Gdtr);
    }
    EXPECT_EQ (T.LowPage (), Pattern ());

    // Every thread sees memory as before and has its IDT back.
    for (unsigned Cpu = 0; Cpu < M.CpuCount (); Cpu++) {
      SCOPED_TRACE ("cpu " + std::to_string (Cpu));
      for (uint32_t Msr : { 0x200u, 0x201u, 0x202u, 0x203u, 0x2FFu }) {
        EXPECT_EQ (M.PeekMsr (Cpu, Msr), M.PeekMsr (0, Msr)) << Msr;
      }
      for (uint64_t Address : { 0x0ULL, 0x80000000ULL, 0xFF000000ULL, (uint64_t)kAcmBase }) {
        EXPECT_EQ (emu::EffectiveMemoryType (M, Address, Cpu), emu::EffectiveMemoryType (M, Address, 0));
      }
      EXPECT_EQ (M.Cpu (Cpu).Idtr, Idtr);
      EXPECT_EQ (M.Cpu (Cpu).Segments[1], 0x30);
    }
    EXPECT_EQ (M.PeekMsr (0, 0x2FF), 0xC00u);
    EXPECT_EQ (M.PeekMsr (0, 0x202), 0xFF000005u);
    EXPECT_EQ (emu::EffectiveMemoryType (M, kAcmBase), emu::MemoryType::WriteProtected);

    // The boot processor's own state and the interrupt state.
    EXPECT_EQ (M.Cpu (0).Gdtr, Gdtr);
    EXPECT_EQ (M.Cpu (0).Segments, (std::array<uint16_t, 6>{ 0x38, 0x30, 0x30, 0x30, 0x30, 0x30 }));
    EXPECT_EQ (M.Cpu (0).Cr (0), Cr0);
    EXPECT_EQ (M.Cpu (0).Cr (3), Cr3);
    EXPECT_EQ (M.Cpu (0).Cr (4), Cr4);
    EXPECT_EQ (T.Acpi.SmiEnable (), kSmiEnable);
    EXPECT_EQ (M.PeekMsr (0, 0x19B), kThermal);

    // The HOB, built here from the pre-memory policy.
    const TXT_INFO_HOB  *Hob = T.InfoHob ();
    ASSERT_NE (Hob, nullptr);
    EXPECT_EQ (Hob->AcmBase, kAcmBase);
    EXPECT_EQ (Hob->AcmSize, kAcmDwords * 4u);
    EXPECT_EQ (Hob->Config18, 0x50000u);
    EXPECT_EQ (Hob->SecondBase, kSecondBase);
    EXPECT_EQ (Hob->Flags, 0x1800u | TXT_INFO_GETSEC_CHIPSET | TXT_INFO_TXT_ENABLED | TXT_INFO_SMX);
  }
}

// Threads that take 2 ms each to reach the trampoline after the start-up
// IPI (the last 6 ms): the boot processor waits for every one to check in
// before it puts the page back and goes on, so each finds the trampoline,
// takes its MTRRs back from the save area and checks in.
TEST (CpuTxtS3, EveryOtherThreadChecksInBeforeTheLaunchGoesOn)
{
  TxtS3Bed  T;
  auto      &M = T.B.M;
  M.AcmReturns = true;
  T.Trampoline.StartLatencyNs = 2000000;
  T.Run ();
  uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
  T.EndOfPei ();
  uint64_t  Elapsed = fw::VirtualClock::Instance ().NowNs () - Start;
  ASSERT_EQ (M.EnterAccsCalls ().size (), 1u);
  // The wait ends once the last of them has checked in (about 30 ms here),
  // not after its full bound (about 110 ms more) as a wait for one thread
  // too many would.
  EXPECT_LT (Elapsed, 80000000u);
  ASSERT_EQ (T.Trampoline.Starts ().size (), M.CpuCount () - 1);
  for (size_t Index = 0; Index < T.Trampoline.Starts ().size (); Index++) {
    EXPECT_EQ (T.Trampoline.Starts ()[Index].Counter, Index);
  }
  for (unsigned Cpu = 1; Cpu < M.CpuCount (); Cpu++) {
    for (uint32_t Msr : { 0x200u, 0x201u, 0x202u, 0x203u, 0x2FFu }) {
      EXPECT_EQ (M.PeekMsr (Cpu, Msr), M.PeekMsr (0, Msr)) << "cpu " << Cpu << " MSR " << Msr;
    }
  }
  EXPECT_EQ (T.LowPage (), Pattern ());
  for (const auto &Event : M.Events ()) {
    EXPECT_EQ (Event.find ("after the trampoline had gone"), std::string::npos) << Event;
  }
}

TEST (CpuTxtS3, NoLaunchUnlessTheChecksPass)
{
  struct Case {
    const char                       *Name;
    std::function<void (TxtS3Bed &)> Change;
    bool                             Launches;
    bool                             Enabled;     ///< TXT_INFO_HOB +0xA0 bit 17 afterwards
    EFI_BOOT_MODE                    Mode = BOOT_ON_S3_RESUME;
  } Cases[] = {
    { "a debug module on a production platform", [] (TxtS3Bed &T) { T.Acm (0x80000000, kAcmDwords); }, false, false },
    { "a debug module on a debug platform", [] (TxtS3Bed &T) {
        T.Acm (0x80000000, kAcmDwords);
        T.Txt.Set32 (0x200, 0);
      }, true, true },
    { "no second base", [] (TxtS3Bed &T) { Put<uint32_t> (T.B.Pre[gCpuTxtEarlyBlockGuid], 0x40, 0); }, false, false },
    { "an unaligned module base", [] (TxtS3Bed &T) { Put<uint32_t> (T.B.Pre[gCpuTxtEarlyBlockGuid], 0x48, kAcmBase + 0x100); },
      false, false },
    { "TXT off in the policy", [] (TxtS3Bed &T) { Put<uint32_t> (T.B.Pre[gCpuEarlyBlockGuid], 0x24, 0); }, false, false },
    { "a measured launch already done", [] (TxtS3Bed &T) { T.Txt.Set32 (0x008, 1); }, false, true },
    { "no-eviction mode still on", [] (TxtS3Bed &T) { T.B.M.PokeMsr (0, 0x2E0, 1); }, false, true },
    { "a normal boot", [] (TxtS3Bed &) {}, false, true, BOOT_WITH_FULL_CONFIGURATION },
    { "the pre-memory module's HOB is used as it is", [] (TxtS3Bed &T) {
        Put<uint32_t> (T.B.Pre[gCpuEarlyBlockGuid], 0x24, 0);
        uint8_t  *Hob = T.B.AddGuidHob (gTxtInfoHobGuid, sizeof (TXT_INFO_HOB) - sizeof (EFI_HOB_GUID_TYPE));
        auto     *Info = (TXT_INFO_HOB *)Hob;
        Info->AcmBase    = kAcmBase;
        Info->SecondBase = kSecondBase;
        Info->Flags      = TXT_INFO_TXT_ENABLED;
      }, true, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    TxtS3Bed  T (true, C.Mode);
    T.B.M.AcmReturns = true;
    C.Change (T);
    T.Resume ();
    EXPECT_EQ (T.B.M.EnterAccsCalls ().size (), C.Launches ? 1u : 0u);
    EXPECT_EQ (T.B.M.Ipis ().size (), C.Launches ? 4u : 0u);
    if (C.Mode != BOOT_ON_S3_RESUME) {
      EXPECT_EQ (T.InfoHob (), nullptr);
      continue;
    }
    ASSERT_NE (T.InfoHob (), nullptr);
    EXPECT_EQ ((T.InfoHob ()->Flags & TXT_INFO_TXT_ENABLED) != 0, C.Enabled);
  }
}

TEST (CpuTxtS3, OneThreadSendsNoInterruptAndLeavesLowMemoryAlone)
{
  TxtS3Bed  T;
  auto      &M = T.B.M;
  M.AcmReturns = true;
  for (unsigned Cpu = 0; Cpu < M.CpuCount (); Cpu++) {
    emu::CpuidRegs  Leaf1 = M.Cpu (Cpu).Cpuid (1, 0);
    M.Cpu (Cpu).SetCpuid (1, { Leaf1.Eax, (Leaf1.Ebx & ~0xFF0000u) | (1u << 16), Leaf1.Ecx, Leaf1.Edx });
  }
  T.Run ();
  for (unsigned Cpu = 1; Cpu < M.CpuCount (); Cpu++) {
    M.Cpu (Cpu).WaitingForSipi = true;       // as on a one-thread part: nobody else runs
  }
  T.EndOfPei ();
  EXPECT_EQ (M.EnterAccsCalls ().size (), 1u);
  EXPECT_TRUE (M.Ipis ().empty ());
  EXPECT_TRUE (T.Trampoline.Starts ().empty ());
  for (const auto &A : M.Log ()) {
    EXPECT_FALSE (A.Kind == emu::Space::Phys && A.Address < 0x2000) << "low memory touched";
  }
}

TEST (CpuTxtS3, AHiddenPmcLeavesSmiEnableAloneAroundTheLaunch)
{
  TxtS3Bed  T;
  T.B.M.AcmReturns = true;
  T.B.M.FindPciFunction (0, 31, 2)->SetHidden (true);
  T.Resume ();
  EXPECT_EQ (T.B.M.EnterAccsCalls ().size (), 1u);
  EXPECT_EQ (T.Acpi.SmiEnable (), kSmiEnable);
  for (const auto &A : T.B.M.Log ()) {
    EXPECT_FALSE (A.Kind == emu::Space::Io && (A.Address == 0x30 || A.Address == 0x1830)) << A.Address;
  }
  ASSERT_NE (T.InfoHob (), nullptr);
  EXPECT_EQ (T.InfoHob ()->Flags & TXT_INFO_ACPI_BASE_MASK, 0u);
}

}  // namespace
}  // namespace SiliconTest
