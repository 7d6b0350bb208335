/** @file
  The machine model seen from module code: accesses go through the
  platform layer (IoLib, the CPU intrinsics, TimerLib) into a machine
  installed as the host-interface provider.
**/
#include <gtest/gtest.h>

#include <Machine/Machine.h>
#include <VirtualClock.h>

#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

namespace {

using emu::Machine;

constexpr UINTN  kEcam = 0xE0000000;

UINTN Ecam (unsigned Bus, unsigned Dev, unsigned Fn, unsigned Reg)
{
  return kEcam + (Bus << 20) + (Dev << 15) + (Fn << 12) + Reg;
}

UINT32 Cf8Read32 (unsigned Bus, unsigned Dev, unsigned Fn, unsigned Reg)
{
  IoWrite32 (0xCF8, 0x80000000u | (Bus << 16) | (Dev << 11) | (Fn << 8) | (Reg & 0xFC));
  return IoRead32 (0xCFC);
}

void Cf8Write32 (unsigned Bus, unsigned Dev, unsigned Fn, unsigned Reg, UINT32 Value)
{
  IoWrite32 (0xCF8, 0x80000000u | (Bus << 16) | (Dev << 11) | (Fn << 8) | (Reg & 0xFC));
  IoWrite32 (0xCFC, Value);
}

class MachineTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    fw::VirtualClock::Instance ().Reset ();
    mMachine = emu::BuildMachine ();
    emu::MachineInstallHostOps (*mMachine);
  }

  void TearDown () override { emu::MachineUninstallHostOps (); }

  // A function with a 64 KB memory BAR 0, a 256-byte I/O BAR 2 and a W1C
  // status register at 0x40.
  std::shared_ptr<emu::PciFunction> AddTestFunction (unsigned Dev)
  {
    auto  F = std::make_shared<emu::PciFunction> ("test", 0x8086, 0x1234, 0x0C0330);
    F->DefineBar (0, emu::BarKind::Mem64, 0x10000, &mBarRegs);
    F->DefineBar (2, emu::BarKind::Io, 0x100, &mIoRegs);
    F->Set32 (0x40, 0x000000F5);
    F->SetRwMask (0x40, 4, 0x0000000F);
    F->SetW1cMask (0x40, 4, 0x000000F0);
    mMachine->AddPciFunction (0, (uint8_t)Dev, 0, F);
    return F;
  }

  std::unique_ptr<Machine>  mMachine;
  emu::RegisterBlock        mBarRegs{ 0x10000 };
  emu::RegisterBlock        mIoRegs{ 0x100 };
};

TEST_F (MachineTest, Cf8MechanismSeesTheSameRegistersAsTheEcamWindow)
{
  AddTestFunction (20);
  // Identity of the default platform through both paths.
  EXPECT_EQ (MmioRead32 (Ecam (0, 31, 0, 0)), Cf8Read32 (0, 31, 0, 0));
  EXPECT_EQ (MmioRead16 (Ecam (0, 31, 0, 2)), 0x9D58);

  // A write through one path is read back through the other, and sub-dword
  // accesses through 0xCFC + n reach the right bytes.
  Cf8Write32 (0, 20, 0, 0x40, 0x0000000A);
  EXPECT_EQ (MmioRead8 (Ecam (0, 20, 0, 0x40)) & 0x0F, 0x0A);
  MmioWrite8 (Ecam (0, 31, 0, 0x81), 0x5A);
  IoWrite32 (0xCF8, 0x80000000u | (31 << 11) | 0x80);
  EXPECT_EQ (IoRead8 (0xCFD), 0x5A);

  // Absent functions and a disabled mechanism read all ones.
  EXPECT_EQ (MmioRead32 (Ecam (0, 5, 3, 0)), 0xFFFFFFFFu);
  EXPECT_EQ (Cf8Read32 (7, 0, 0, 0), 0xFFFFFFFFu);
  IoWrite32 (0xCF8, 0);
  EXPECT_EQ (IoRead32 (0xCFC), 0xFFFFFFFFu);
}

TEST_F (MachineTest, BarSizingAndDecode)
{
  AddTestFunction (20);
  UINTN  Bar0 = Ecam (0, 20, 0, 0x10);

  MmioWrite32 (Bar0, 0xFFFFFFFF);
  MmioWrite32 (Bar0 + 4, 0xFFFFFFFF);
  EXPECT_EQ (MmioRead32 (Bar0), 0xFFFF0004u);           // 64 KB, 64-bit, not prefetchable
  EXPECT_EQ (MmioRead32 (Bar0 + 4), 0xFFFFFFFFu);
  MmioWrite32 (Ecam (0, 20, 0, 0x18), 0xFFFFFFFF);
  EXPECT_EQ (MmioRead32 (Ecam (0, 20, 0, 0x18)), 0xFFFFFF01u);   // 256 bytes of I/O

  // Programmed and enabled, the BAR decodes; disabled, it does not.
  MmioWrite32 (Bar0, 0xD0000000);
  MmioWrite32 (Bar0 + 4, 0);
  MmioWrite32 (0xD0000010, 0x12345678);
  EXPECT_EQ (mBarRegs.Get32 (0x10), 0u);
  EXPECT_EQ (MmioRead32 (0xD0000010), 0xFFFFFFFFu);
  MmioOr16 (Ecam (0, 20, 0, 4), 0x2);
  MmioWrite32 (0xD0000010, 0x12345678);
  EXPECT_EQ (mBarRegs.Get32 (0x10), 0x12345678u);
  EXPECT_EQ (MmioRead32 (0xD0000010), 0x12345678u);
  EXPECT_EQ (mMachine->LogOf ("pci-bar/test").size (), 2u);
  EXPECT_FALSE (mMachine->LogOf ("pci-config/test").empty ());
}

TEST_F (MachineTest, WriteOneToClearAndReadOnlyBits)
{
  AddTestFunction (20);
  UINTN  Reg = Ecam (0, 20, 0, 0x40);

  // 0xF5: low nibble RW (5), high nibble W1C (F).  Writing 0x3A clears
  // bits 4 and 5, sets the RW nibble to 0xA, leaves bits 6 and 7.
  MmioWrite32 (Reg, 0x0000003A);
  EXPECT_EQ (MmioRead32 (Reg), 0x000000CAu);
  // Writing zeros clears nothing W1C; the vendor id is read-only.
  MmioWrite32 (Reg, 0);
  EXPECT_EQ (MmioRead32 (Reg), 0x000000C0u);
  MmioWrite16 (Ecam (0, 20, 0, 0), 0xBEEF);
  EXPECT_EQ (MmioRead16 (Ecam (0, 20, 0, 0)), 0x8086);
}

TEST_F (MachineTest, BridgesRouteConfigurationCyclesOnlyInsideTheirBusRange)
{
  auto  Bridge = emu::MakePciBridge ("root-port", 0x8086, 0x9D10);
  mMachine->AddPciFunction (0, 28, 0, Bridge);
  auto  Endpoint = std::make_shared<emu::PciFunction> ("wifi", 0x168C, 0x0042, 0x028000);
  mMachine->AddPciFunction (0, 0, 0, Endpoint, Bridge.get ());

  // Bus numbers not assigned yet: the endpoint is unreachable.
  EXPECT_EQ (MmioRead32 (Ecam (1, 0, 0, 0)), 0xFFFFFFFFu);
  MmioWrite32 (Ecam (0, 28, 0, 0x18), 0x00020100);      // secondary 1, subordinate 2
  EXPECT_EQ (MmioRead32 (Ecam (1, 0, 0, 0)), 0x0042168Cu);
  EXPECT_EQ (Cf8Read32 (1, 0, 0, 0), 0x0042168Cu);
  EXPECT_EQ (MmioRead32 (Ecam (2, 0, 0, 0)), 0xFFFFFFFFu);   // in range, nobody there
  EXPECT_EQ (MmioRead32 (Ecam (3, 0, 0, 0)), 0xFFFFFFFFu);   // outside the range
  MmioWrite32 (Ecam (0, 28, 0, 0x18), 0x00030300);      // moved to bus 3
  EXPECT_EQ (MmioRead32 (Ecam (1, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_EQ (MmioRead32 (Ecam (3, 0, 0, 0)), 0x0042168Cu);
}

TEST_F (MachineTest, SidebandWindowReachesPortFiles)
{
  MmioWrite32 (0xFD000000 | (0xB2 << 16) | 0x2A0, 0x12345678);
  EXPECT_EQ (mMachine->SidebandFile (0xB2)->Get32 (0x2A0), 0x12345678u);
  EXPECT_EQ (mMachine->LogOf ("sideband/0xB2").size (), 1u);
  EXPECT_EQ (MmioRead16 (0xFD000000 | (0xB2 << 16) | 0x2A2), 0x1234);
  // The completion fence reads something defined.
  EXPECT_EQ (MmioRead32 (0xFDC73418), 0u);
}

//
// The P2SB message sequence as module code runs it: unhide when hidden,
// wait while busy, program address/opcode/routing/data, start, wait, read
// the response and data, hide again.
//
UINT8 SendSidebandMessage (UINT8 Port, UINT32 Offset, UINT8 Opcode, UINT32 *Data)
{
  UINTN    P2sb = Ecam (0, 31, 1, 0);
  BOOLEAN  Hidden = MmioRead16 (P2sb) == 0xFFFF;

  if (Hidden) {
    MmioWrite8 (P2sb + 0xE1, 0);
  }
  while (MmioRead16 (P2sb + 0xD8) & 1) {
  }
  MmioWrite32 (P2sb + 0xD0, ((UINT32)Port << 24) | (Offset & 0xFFFF));
  MmioWrite32 (P2sb + 0xDC, Offset >> 16);
  MmioWrite16 (P2sb + 0xD8, (UINT16)((Opcode << 8) | (MmioRead16 (P2sb + 0xD8) & 0x7F)));
  MmioWrite16 (P2sb + 0xDA, 0xF000);
  MmioWrite32 (P2sb + 0xD4, (Opcode & 1) ? *Data : 0);
  MmioOr16 (P2sb + 0xD8, 1);
  while (MmioRead16 (P2sb + 0xD8) & 1) {
  }
  UINT8  Response = (UINT8)((MmioRead16 (P2sb + 0xD8) >> 1) & 3);
  if (Response == 0 && !(Opcode & 1)) {
    *Data = MmioRead32 (P2sb + 0xD4);
  }
  if (Hidden) {
    MmioWrite8 (P2sb + 0xE1, 1);
  }
  return Response;
}

TEST_F (MachineTest, P2sbMessagesReachTheSidebandFilesAndHidingIsRestored)
{
  mMachine->SetSidebandBusyPolls (5);
  MmioWrite8 (Ecam (0, 31, 1, 0xE1), 1);
  ASSERT_EQ (MmioRead16 (Ecam (0, 31, 1, 0)), 0xFFFF);

  UINT32  Data = 0xCAFE0001;
  EXPECT_EQ (SendSidebandMessage (0xAF, 0x1F4, emu::kSbPrivWrite, &Data), 0);
  EXPECT_EQ (mMachine->SidebandFile (0xAF)->Get32 (0x1F4), 0xCAFE0001u);

  // The same register through the MMIO window, and back through a message.
  MmioWrite32 (0xFD000000 | (0xAF << 16) | 0x1F8, 0x55AA55AA);
  Data = 0;
  EXPECT_EQ (SendSidebandMessage (0xAF, 0x1F8, emu::kSbPrivRead, &Data), 0);
  EXPECT_EQ (Data, 0x55AA55AAu);

  // An injected failure response reaches the caller and writes nothing.
  mMachine->InjectSidebandResponse (1);
  Data = 0x77;
  EXPECT_EQ (SendSidebandMessage (0xAF, 0x200, emu::kSbPrivWrite, &Data), 1);
  EXPECT_EQ (mMachine->SidebandFile (0xAF)->Get32 (0x200), 0u);

  EXPECT_EQ (MmioRead16 (Ecam (0, 31, 1, 0)), 0xFFFF) << "P2SB left visible";
  EXPECT_TRUE (mMachine->P2sb ()->Hidden ());
  ASSERT_EQ (mMachine->SidebandMessages ().size (), 3u);
  EXPECT_EQ (mMachine->SidebandMessages ()[0].Port, 0xAF);
}

TEST_F (MachineTest, TenMillisecondDelayAndPmTimerPollRunInVirtualTime)
{
  uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
  MicroSecondDelay (10000);
  EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, 10000000u);

  // A delay loop on the 24-bit PM timer at ACPI base + 8: 358 ticks per
  // 100 us, wrapping at 24 bits.
  Start = fw::VirtualClock::Instance ().NowNs ();
  UINT32  Ticks   = 358 * 100;                           // 10 ms
  UINT32  Current = IoRead32 (0x1808) & 0xFFFFFF;
  UINT32  Elapsed = 0;
  while (Elapsed < Ticks) {
    UINT32  Next = IoRead32 (0x1808) & 0xFFFFFF;
    Elapsed += (Next - Current) & 0xFFFFFF;
    Current  = Next;
  }
  uint64_t  Ns = fw::VirtualClock::Instance ().NowNs () - Start;
  EXPECT_GE (Ns, 9990000u);
  EXPECT_LT (Ns, 10100000u);

  // The TSC and the HPET main counter run on the same clock.
  UINT64  Tsc0 = AsmReadTsc ();
  MicroSecondDelay (1000);
  UINT64  Tsc1 = AsmReadTsc ();
  EXPECT_NEAR ((double)(Tsc1 - Tsc0), 2500000.0, 10000.0);
  MmioWrite32 (0xFED00010, 1);
  UINT64  Hpet0 = MmioRead64 (0xFED000F0);
  MicroSecondDelay (1000);
  EXPECT_NEAR ((double)(MmioRead64 (0xFED000F0) - Hpet0), 24000.0, 100.0);
}

TEST_F (MachineTest, MemoryAccessesAreCountedApartFromRegisters)
{
  // RAM and an MMIO region marked as memory count as memory; a device's
  // registers, I/O ports and MSRs do not.
  emu::RegisterBlock  Regs (0x1000), Behind (0x1000);
  mMachine->AddRam (0x10000, 0x1000, "ram");
  mMachine->MapMmio (0xFED40000, 0x1000, &Regs, "registers");
  mMachine->MarkMemory (mMachine->MapMmio (0x20000, 0x1000, &Behind, "decoded memory"));
  uint64_t  All = mMachine->AccessCount, Memory = mMachine->MemoryAccessCount;
  MmioWrite32 (0x10000, 1);
  MmioRead32 (0x10000);
  MmioWrite32 (0x20000, 2);
  MmioRead32 (0x20004);
  MmioWrite32 (0xFED40000, 3);
  MmioRead32 (0xFED40004);
  IoWrite8 (0x80, 0x55);
  AsmReadMsr64 (0x1B);
  EXPECT_EQ (mMachine->MemoryAccessCount - Memory, 4u);
  EXPECT_EQ (mMachine->AccessCount - All, 8u);
}

TEST_F (MachineTest, LockedMsrRefusesAWrite)
{
  AsmWriteMsr64 (0x3A, 0x5);                  // VMX outside SMX, then lock
  EXPECT_EQ (AsmReadMsr64 (0x3A), 0x5u);
  EXPECT_DEATH (AsmWriteMsr64 (0x3A, 0x1), "#GP.*MSR 0x3A, which is locked");
  EXPECT_DEATH (AsmWriteMsr64 (0xFE, 0), "#GP.*MSR 0xFE changes reserved or read-only bits");
  EXPECT_DEATH (AsmReadMsr64 (0x12345), "#GP.*MSR 0x12345, which this processor does not have");
}

TEST_F (MachineTest, StuckPollFailsNamingTheAddress)
{
  mMachine->MaxPollReads = 10000;
  emu::RegisterBlock  Tpm (0x1000);                        // access register never valid
  mMachine->MapMmio (0xFED40000, 0x1000, &Tpm, "tpm");
  mMachine->MapIo (0x60, 1, "kbc", [] (uint64_t, unsigned) { return 0; }, nullptr);
  EXPECT_DEATH (
    {
      while ((MmioRead32 (0xFED40000) & 0x80) == 0) {
      }
    },
    "stuck polling MMIO 0xFED40000");
  // Waiting with delays ends by virtual time instead.
  mMachine->MaxPollTimeNs = 1000000000ULL;
  EXPECT_DEATH (
    {
      while ((IoRead8 (0x60) & 1) == 0) {
        MicroSecondDelay (100);
      }
    },
    "stuck polling I/O port 0x60");
  // Rewriting the same configuration address each time is no progress.
  AddTestFunction (20);
  EXPECT_DEATH (
    {
      while ((Cf8Read32 (0, 20, 0, 0x40) & 0x100) == 0) {
      }
    },
    "stuck polling I/O port 0xCFC");
}

TEST_F (MachineTest, PortEightyCmosRtcAndResets)
{
  IoWrite8 (0x80, 0x2F);
  IoWrite16 (0x80, 0xDD24);
  ASSERT_EQ (mMachine->PostCodes ().size (), 2u);
  EXPECT_EQ (mMachine->PostCodes ()[1].Value, 0xDD24u);
  EXPECT_EQ (IoRead8 (0x80), 0x24);

  // CMOS banks.
  IoWrite8 (0x70, 0x80 | 0x40);              // NMI disable bit plus offset 0x40
  IoWrite8 (0x71, 0xA5);
  IoWrite8 (0x72, 0x10);
  IoWrite8 (0x73, 0x3C);
  EXPECT_EQ (mMachine->CmosByte (0x40), 0xA5);
  EXPECT_EQ (mMachine->CmosByte (0x90), 0x3C);

  // RTC in BCD: 2017-06-15 12:00:00, then 75 seconds later.
  mMachine->SetRtcTime (2017, 6, 15, 12, 0, 0);
  MicroSecondDelay (75 * 1000000ULL);
  auto  Rtc = [] (UINT8 Reg) { IoWrite8 (0x70, Reg); return IoRead8 (0x71); };
  EXPECT_EQ (Rtc (9), 0x17);
  EXPECT_EQ (Rtc (8), 0x06);
  EXPECT_EQ (Rtc (7), 0x15);
  EXPECT_EQ (Rtc (4), 0x12);
  EXPECT_EQ (Rtc (2), 0x01);
  EXPECT_EQ (Rtc (0), 0x15);
  // Update in progress shows in the last 244 us of a second.
  uint64_t  Phase = fw::VirtualClock::Instance ().NowNs () % 1000000000ULL;
  MicroSecondDelay ((1000000000ULL - Phase - 100000) / 1000);
  EXPECT_EQ (Rtc (0x0A) & 0x80, 0x80);
  MicroSecondDelay (300);
  EXPECT_EQ (Rtc (0x0A) & 0x80, 0x00);

  // 0xCF9: a warm reset is recorded; with the PMC global-reset bit it is a
  // global reset.
  IoWrite8 (0xCF9, 0x06);
  MmioOr32 (Ecam (0, 31, 2, 0xAC), 1u << 20);
  IoWrite8 (0xCF9, 0x0E);
  ASSERT_EQ (mMachine->Resets ().size (), 2u);
  EXPECT_EQ (mMachine->Resets ()[0].Kind, emu::ResetKind::Warm);
  EXPECT_EQ (mMachine->Resets ()[1].Kind, emu::ResetKind::Global);
}

TEST_F (MachineTest, ProcessorsHaveTheirOwnCpuidAndSharedPackageMsrs)
{
  UINT32  Eax, Ebx;
  AsmCpuid (1, &Eax, &Ebx, NULL, NULL);
  EXPECT_EQ (Eax & 0x0FFF0FF0, 0x806E0u);
  EXPECT_EQ (Ebx >> 24, 0u);
  mMachine->SetCurrentCpu (3);
  AsmCpuid (1, NULL, &Ebx, NULL, NULL);
  EXPECT_EQ (Ebx >> 24, 3u);
  EXPECT_EQ (AsmReadMsr64 (0x1B) & (1u << 8), 0u) << "only processor 0 is the BSP";
  AsmWriteMsr64 (0x194, 0x10000);
  mMachine->SetCurrentCpu (0);
  EXPECT_EQ (AsmReadMsr64 (0x194), 0x10000u);
  EXPECT_EQ (MmioRead32 (0xFEE00020) >> 24, 0u);

  // An INIT-SIPI through the xAPIC page and through x2APIC MSRs.
  MmioWrite32 (0xFEE00310, 0);
  MmioWrite32 (0xFEE00300, 0x000C4500);
  EXPECT_DEATH (AsmReadMsr64 (0x802), "x2APIC mode off");
  AsmMsrOr64 (0x1B, 1u << 10);
  EXPECT_EQ (AsmReadMsr64 (0x802), 0u);
  AsmWriteMsr64 (0x830, 0x000C4600 | (2ULL << 32));
  ASSERT_EQ (mMachine->Ipis ().size (), 2u);
  EXPECT_EQ (mMachine->Ipis ()[0].IcrLow, 0x000C4500u);
  EXPECT_EQ (mMachine->Ipis ()[1].IcrHigh, 2u);

  // A variant: the desktop description.
  auto  Desktop = emu::BuildMachine (emu::MachineDescription::KabyLakeHDesktop ());
  emu::MachineInstallHostOps (*Desktop);
  EXPECT_EQ (MmioRead16 (Ecam (0, 31, 0, 2)), 0xA2C5);
  EXPECT_EQ (Desktop->CpuCount (), 8u);
  emu::MachineUninstallHostOps ();
}

}  // namespace
