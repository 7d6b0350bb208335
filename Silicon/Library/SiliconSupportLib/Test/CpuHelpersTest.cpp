/** @file
  Processor helpers that act on MSRs, control registers and the local APIC.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Library/BaseLib.h>
#include <Library/SiliconSupportLib.h>

using namespace SiliconTest;

TEST (CpuHelpers, PrefetchersWriteOnlyWhenADisableBitIsSet)
{
  SiliconTestMachine  Machine (0x9D4E);
  Machine.SetMsr (0x1A4, 0);
  // Drops the set-up accesses, so the loop below sees only what ConfigurePrefetchers does.
  Machine.ClearLogs ();
  ConfigurePrefetchers (TRUE, TRUE);
  for (const auto &A : Machine.M->Log ()) {
    EXPECT_FALSE ((A.Kind == emu::Space::Msr) && A.IsWrite) << std::hex << A.Address;
  }

  ConfigurePrefetchers (FALSE, TRUE);
  EXPECT_EQ (Machine.GetMsr (0x1A4), 1u);
  // Expects 3 and not 2: bit 0 from the previous call stays set although the first argument is now
  // TRUE.
  ConfigurePrefetchers (TRUE, FALSE);
  EXPECT_EQ (Machine.GetMsr (0x1A4), 3u);           // bits are only ever set
}

TEST (CpuHelpers, BootIntegrityStatusAck)
{
  // An acknowledgement needs bit 32 of MSR 0x13A and, besides that, either status bits 31:30 other
  // than 10b or one of bits 5 and 6 of the MSR. 0xC0000000 has 11b and 0 has 00b, so both are
  // acknowledged; the last case has 10b but sets bit 5.
  const struct {
    uint64_t  Sacm;
    uint32_t  TxtStatus;
    bool      Acked;
  } kCases[] = {
    { 0, 0x80000000U, false },                        // bit 32 clear
    { 1ULL << 32, 0x80000000U, false },               // 10b and bits 5-6 clear: nothing to acknowledge
    { 1ULL << 32, 0xC0000000U, true },
    { 1ULL << 32, 0x00000000U, true },
    { (1ULL << 32) | (1ULL << 5), 0x80000000U, true },
  };
  for (const auto &Case : kCases) {
    // A new machine for each case keeps the 1 written to MSR 0x139 from showing up in the next.
    SiliconTestMachine  Machine (0x9D4E);
    Machine.SetMsr (0x13A, Case.Sacm);
    Machine.MapScratch (0xFED30000ULL).Set32 (0xA4, Case.TxtStatus);
    EXPECT_EQ (BootIntegrityStatusAck (), Case.Acked ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ (Machine.GetMsr (0x139), Case.Acked ? 1u : 0u);
  }
}

TEST (CpuHelpers, LocalApicLintWiring)
{
  SiliconTestMachine  Machine (0x9D4E);
  Machine.SetMsr (0x1B, 0xFEE00900);
  Machine.SetApic (0xF0, 0x000002FF);
  Machine.SetApic (0x350, 0x0001F7FF);
  Machine.SetApic (0x360, 0x0001FFFF);
  ProgramLocalApicLint (TRUE);
  // From 0x2FF, the vector's low byte becomes 0x0F, bit 8 is set and bit 9 is cleared.
  EXPECT_EQ (Machine.Apic (0xF0), 0x0000010Fu);
  // Delivery mode ExtINT / NMI, unmasked; the vector bits stay.
  EXPECT_EQ (Machine.Apic (0x350), 0x000007FFu);
  // Bits 8 to 10 hold the delivery mode: 7 is ExtINT at 0x350 and 4 is NMI here. Bits 12 to 16,
  // set at the start, must be cleared.
  EXPECT_EQ (Machine.Apic (0x360), 0x000004FFu);
  ProgramLocalApicLint (FALSE);
  // FALSE sets mask bit 16 again and leaves mode and vector as they were.
  EXPECT_EQ (Machine.Apic (0x350), 0x000107FFu);
  EXPECT_EQ (Machine.Apic (0x360), 0x000104FFu);
}

TEST (CpuHelpers, SecondaryThreadAndTopology)
{
  SiliconTestMachine  Machine (0x9D4E);
  Machine.SetCpuid (0, 0, { 0x16, 0, 0, 0 });
  // Bits 31:26 hold the core count minus one.
  Machine.SetCpuid (4, 0, { 1U << 26, 0, 0, 0 });                  // 2 cores
  // Ebx carries the logical processor count in bits 16 to 23 and the APIC ID in bits 24 to 31.
  // Logical count over cores gives the threads per core, and a thread is secondary when its ID has
  // bits set below that power of two. With 16 logical and 2 cores the mask is 7, so ID 4 is
  // secondary and ID 8 is not.
  const struct { uint32_t Ebx, Edx; bool Secondary; } kCases[] = {
    { (4U << 16) | (1U << 24), 1U << 28, true },    // APIC id 1 with 2 threads per core
    { (4U << 16) | (2U << 24), 1U << 28, false },
    { (4U << 16) | (1U << 24), 0, false },          // no HTT
    { (2U << 16) | (1U << 24), 1U << 28, false },   // logical = cores
    { (8U << 16) | (4U << 24), 1U << 28, false },   // 4 threads per core: mask 3
    { (16U << 16) | (4U << 24), 1U << 28, true },   // 8 threads per core: mask 7
    { (16U << 16) | (8U << 24), 1U << 28, false },
  };
  for (const auto &Case : kCases) {
    Machine.SetCpuid (1, 0, { 0x806E9, Case.Ebx, 0, Case.Edx });
    EXPECT_EQ (IsSecondaryThread (), Case.Secondary) << std::hex << Case.Ebx;
  }

  // Bits 31:16 hold 2 cores and bits 15:0 hold 4 threads. The function reports threads per core,
  // so 4 / 2 = 2 is expected below.
  Machine.SetMsr (0x35, (2ULL << 16) | 4);
  UINT16  Cores = 0, Threads = 0, Packages = 0;
  ReadCoreThreadCount (&Cores, &Threads, &Packages);
  EXPECT_EQ (Cores, 2);
  EXPECT_EQ (Threads, 2);
  EXPECT_EQ (Packages, 1);
  Machine.SetMsr (0x35, 0);   // a zero core count does not divide by zero
  // Also covers leaving out the package count.
  ReadCoreThreadCount (&Cores, &Threads, nullptr);
  EXPECT_EQ (Threads, 0);
  // The second value is EBX: 2 logical processors at the first level and 8 at the second, so 8 / 2
  // = 4 cores.
  Machine.SetCpuid (0xB, 0, { 1, 2, 0, 0 });
  Machine.SetCpuid (0xB, 1, { 4, 8, 0, 0 });
  ReadTopologyCounts (&Threads, &Cores);
  EXPECT_EQ (Threads, 2);
  EXPECT_EQ (Cores, 4);
}

TEST (CpuHelpers, CacheDisableForMtrrUpdatesWritesBackOnTheBootProcessor)
{
  // Bit 8 of the APIC base marks the boot processor, which is what sets 0x900 apart from 0x800.
  const struct {
    uint32_t  Edx;        // CPUID 1
    uint64_t  ApicBase;
    bool      Flushed;
  } kCases[] = {
    { 1U << 24, 0xFEE00900, true },    // boot processor
    { 1U << 24, 0xFEE00800, false },   // an application processor skips the flush
    { 0,        0xFEE00800, true },    // without CPUID 1 EDX bit 24 every processor flushes
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.ApicBase);
    SiliconTestMachine  Machine (0x9D4E);
    Machine.SetCpuid (1, 0, { 0x806E9, 0, 0, Case.Edx });
    Machine.SetMsr (0x1B, Case.ApicBase);
    // Starts with NW set and CD clear, the opposite of what is expected after the call, so both
    // bits have to change.
    AsmWriteCr0 ((AsmReadCr0 () | BIT29) & ~(UINTN)BIT30);
    AsmWriteCr4 (AsmReadCr4 () | BIT7);
    // The count is compared as a difference, so flushes made before the call don't matter.
    unsigned  Before = Machine.M->WbinvdCount;

    UINTN  Saved = DisableCacheForMtrrUpdate ();
    EXPECT_EQ (Machine.M->WbinvdCount - Before, Case.Flushed ? 1u : 0u);
    EXPECT_EQ (AsmReadCr0 () & (BIT29 | BIT30), (UINTN)BIT30);   // CD set, NW clear
    EXPECT_EQ (AsmReadCr4 () & BIT7, 0u);
    RestoreCacheAfterMtrrUpdate (Saved);
    // Restoring clears both bits; the NW bit set at the start does not come back.
    EXPECT_EQ (AsmReadCr0 () & (BIT29 | BIT30), 0u);
    EXPECT_EQ (AsmReadCr4 () & BIT7, (UINTN)BIT7);
  }
}

TEST (CpuHelpers, CapabilityTests)
{
  SiliconTestMachine  Machine (0x9D4E);
  Machine.SetMsr (0xFE, 1U << 12);
  Machine.SetCpuid (7, 0, { 0, 1U << 2, 0, 0 });
  // The APIC ID is the top byte of EBX, hence the 5 expected below.
  Machine.SetCpuid (1, 0, { 0x806E9, 0x05000000, 1U << 6, 0 });
  EXPECT_TRUE (HasPrmrr ());
  EXPECT_TRUE (HasSgx ());
  EXPECT_TRUE (HasSmx ());
  EXPECT_EQ (GetInitialApicId (), 5u);
  // CPUID still reports SGX here, so HasSgx must also depend on MSR 0xFE.
  Machine.SetMsr (0xFE, 0);
  EXPECT_FALSE (HasSgx ());
  Machine.SetMsr (0x1B, 0xFEE00900);
  EXPECT_TRUE (IsBsp ());
  Machine.SetMsr (0x1B, 0xFEE00800);
  EXPECT_FALSE (IsBsp ());
}

TEST (PchMisc, DmiCodeP2sbResumeAndFabricGlobals)
{
  {
    SiliconTestMachine  Machine (0x9D4E);
    auto                *Dmi = Machine.RegisterPort (0xEF);
    Dmi->SetReg (0x274C, 0x00000100);
    ASSERT_EQ (ProgramRootPortDmiCode (5), EFI_SUCCESS);
    // The 16-bit code 0x2199 fills the upper half, and the byte at 0x274D goes from 0x01 to 0x09.
    EXPECT_EQ (Dmi->Reg (0x274C), 0x21990900u);   // code at 0x274E, 0x274D |= 8
    EXPECT_EQ (ProgramRootPortDmiCode (12), EFI_UNSUPPORTED);
    // With bit 31 of 0x2234 set, even a supported port must be refused and the earlier value kept.
    Dmi->SetReg (0x2234, 0x80000000U);
    EXPECT_EQ (ProgramRootPortDmiCode (0), EFI_UNSUPPORTED);
    EXPECT_EQ (Dmi->Reg (0x274C), 0x21990900u);
  }
  {
    SiliconTestMachine  Machine (0xA2C5);
    Machine.P2sb->Function ()->SetRwMask (0xE2, 1, 0xFF);   // the machine's P2SB keeps 0xE2 read-only
    // Starts hidden, so the test also shows that the function unhides P2SB for its writes and
    // hides it again.
    Machine.P2sb->SetHidden (true);
    ConfigureP2sbOnS3Resume ();
    EXPECT_TRUE (Machine.P2sb->Hidden ());
    // The value without bit 16, which is the one for series other than LP.
    EXPECT_EQ (Machine.P2sb->Raw (0xC4), 0x3C020402u);
    EXPECT_EQ (Machine.P2sb->Raw (0xCC), 0x60u);
    EXPECT_EQ (Machine.P2sb->Raw (0xE2, 1), 2u);
  }
  {
    SiliconTestMachine  Machine (0x9D4E);
    SetFabricGlobalBits ();
    // Port 0xBA gets bit 4 only; the ports in the loop below get bit 3 as well.
    EXPECT_EQ (Machine.RegisterPort (0xBA)->Reg (0x4000), 0x10u);
    for (uint8_t Port : { 0xBB, 0xBC, 0xBD, 0x8F }) {
      EXPECT_EQ (Machine.RegisterPort (Port)->Reg (0x4000), 0x18u) << int (Port);
    }
  }
}
