/** @file
  The routines memory initialisation calls through its call table, from the
  module's code on a PEI core holding the pre-memory policy: the processor
  reserved range (judged on MSRs 0x2F4/0x2F5) and the ACM check launch
  (judged on the TXT registers, the recorded GETSEC[ENTERACCS] and the
  memory type the MTRRs give the module's range).
**/
#include "../CpuPreMem.h"
#include "PreMemTestBed.h"

#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Machine/MemoryTypeOracle.h>

#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

constexpr uint32_t  kAcmBase       = 0xFFE00000;
constexpr uint32_t  kAcmDwords     = 0x6400;          // 100 KB
constexpr uint32_t  kSecondBase    = 0x7F000000;
constexpr uint64_t  kFlashBase     = 0xFF000000;

struct TxtSetup {
  bool      TxtEnabled = true;
  uint32_t  AcmBase = kAcmBase;
  uint32_t  SecondBase = kSecondBase;
  bool      DebugSignedAcm = false;
  uint32_t  ChipsetState = 0xC00040B0;
  bool      TpmInitialized = true;
  uint32_t  CpuOptions = 0;             // more CPU_EARLY_BLOCK option bits
};

/// A laptop with the TXT public space and the TPM, the PEI core the
/// module's code uses, and the pre-memory policy a test installs.
class TxtBed {
public:
  TxtBed ()
    : Txt (B.Machine.Add<emu::TxtPublicSpace> ()),
      Tpm (B.Machine.Add<emu::Tpm> ())
  {
    SetPeiServicesTablePointer (B.Bed.Core.Services ());
  }

  void Install (const TxtSetup &S)
  {
    CPU_EARLY_BLOCK  Cpu{};
    Cpu.Options = 0x9 | (S.TxtEnabled ? BIT2 : 0) | S.CpuOptions;
    B.AddPolicyBlock (gCpuEarlyBlockGuid, Cpu);
    CPU_TXT_EARLY_BLOCK  TxtBlock{};
    auto  Put = [&] (size_t Offset, uint32_t Value) { std::memcpy ((uint8_t *)&TxtBlock + Offset, &Value, 4); };
    Put (0x1C, 0x50000);
    Put (0x20, 0xE0000);
    Put (0x40, S.SecondBase);
    Put (0x48, S.AcmBase);
    Put (0x54, 0x12345678);
    B.AddPolicyBlock (gCpuTxtEarlyBlockGuid, TxtBlock);
    B.InstallPreMemPolicy ();

    // The module's header in flash: +0x0C bit 31 debug-signed, +0x18 size in dwords.
    auto  &Rom = *B.Machine.RomImage ("flash");
    auto  Poke = [&] (uint32_t Address, uint32_t Value) { std::memcpy (&Rom[Address - kFlashBase], &Value, 4); };
    Poke (kAcmBase + 0x0C, S.DebugSignedAcm ? 0x80000000u : 0);
    Poke (kAcmBase + 0x18, kAcmDwords);
    Txt.Set32 (0x200, 0x80000000);                  // production fuse
    Txt.Set32 (0x030, S.ChipsetState);
    if (S.TpmInitialized) {
      B.Bed.Core.InstallStandardPpi (emu::StandardPpi::TpmInitialized);
    }
    B.Machine.ClearLog ();
  }

  emu::RunResult Run (const std::function<void ()> &Code) { return B.Bed.Core.RunHost (Code); }

  const TXT_INFO_HOB *InfoHob ()
  {
    auto  Hobs = B.Bed.Core.GuidHobs (gTxtInfoHobGuid);
    return Hobs.empty () ? nullptr : (const TXT_INFO_HOB *)((uint8_t *)Hobs[0].first - sizeof (EFI_HOB_GUID_TYPE));
  }

  size_t MsrWrites (uint32_t Index)
  {
    size_t  Count = 0;
    for (const auto &A : B.Machine.Log ()) {
      Count += (A.Kind == emu::Space::Msr && A.IsWrite && A.Address == Index) ? 1 : 0;
    }
    return Count;
  }

  PreMemBed            B;
  emu::TxtPublicSpace  &Txt;
  emu::Tpm             &Tpm;
};

class CpuTxt : public ::testing::Test {
protected:
  /// A new machine and core (the old ones go first: one core at a time).
  void Fresh () { mBed.reset (); mBed = std::make_unique<TxtBed> (); }
  TxtBed &T () { return *mBed; }

  std::unique_ptr<TxtBed>  mBed = std::make_unique<TxtBed> ();
};

// ---------------------------------------------------------------------------
// ProgramPrmrr.
// ---------------------------------------------------------------------------

TEST_F (CpuTxt, PrmrrMaskCoversTheProcessorsAddressWidth)
{
  struct Case {
    const char  *Name;
    uint32_t    MaxExtendedLeaf;
    uint32_t    Base, Size;
    uint64_t    Mask;
  } Cases[] = {
    { "39-bit width",              0x80000008, 0x7A000000, 32u << 20,  0x7FFE000C00ULL },
    { "no width leaf: 36 bits",    0x80000004, 0x7C000000, 64u << 20,  0x0FFC000C00ULL },
    { "128 MB",                    0x80000008, 0x70000000, 128u << 20, 0x7FF8000C00ULL },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    T ().B.Machine.Cpu (0).SetCpuid (0x80000000, { C.MaxExtendedLeaf, 0, 0, 0 });
    T ().B.Machine.PokeMsr (0, 0x2F4, 0);
    T ().B.Machine.PokeMsr (0, 0x2F5, 0);
    ASSERT_FALSE (T ().Run ([&] { ProgramPrmrr (C.Base, C.Size); }).Escaped);
    EXPECT_EQ (T ().B.Machine.PeekMsr (0, 0x2F4), C.Base);
    EXPECT_EQ (T ().B.Machine.PeekMsr (0, 0x2F5), C.Mask);
  }
}

TEST_F (CpuTxt, PrmrrOfSizeZeroLocksTheRangeOffUnlessAlreadyLocked)
{
  ASSERT_FALSE (T ().Run ([] { ProgramPrmrr (0, 0); }).Escaped);
  EXPECT_EQ (T ().B.Machine.PeekMsr (0, 0x2F5), 0x400u);
  EXPECT_EQ (T ().B.Machine.PeekMsr (0, 0x2F4), 0u);

  // Locked (the lock also guards 0x2F4): nothing is written, for either size.
  T ().B.Machine.PokeMsr (0, 0x2F5, 0x7FFE000C00ULL);
  T ().B.Machine.ClearLog ();
  ASSERT_FALSE (T ().Run ([] { ProgramPrmrr (0, 0); }).Escaped);
  ASSERT_FALSE (T ().Run ([] { ProgramPrmrr (0x70000000, 64u << 20); }).Escaped);
  EXPECT_EQ (T ().MsrWrites (0x2F4) + T ().MsrWrites (0x2F5), 0u);
  EXPECT_EQ (T ().B.Machine.PeekMsr (0, 0x2F5), 0x7FFE000C00ULL);
}

TEST_F (CpuTxt, PrmrrIsLeftAloneWithoutTheCapability)
{
  T ().B.Machine.PokeMsr (0, 0xFE, T ().B.Machine.PeekMsr (0, 0xFE) & ~(uint64_t)(1u << 12));
  ASSERT_FALSE (T ().Run ([] { ProgramPrmrr (0x70000000, 64u << 20); ProgramPrmrr (0, 0); }).Escaped);
  EXPECT_EQ (T ().MsrWrites (0x2F4) + T ().MsrWrites (0x2F5), 0u);
}

// ---------------------------------------------------------------------------
// RunTxtAcmCheck.
// ---------------------------------------------------------------------------

TEST_F (CpuTxt, AcmCheckWithTxtDisabledTouchesNoTxtRegister)
{
  TxtSetup  S;
  S.TxtEnabled = false;
  S.AcmBase    = 0;                  // what the policy holds with TXT off
  T ().Install (S);
  EFI_STATUS  Status = EFI_SUCCESS;
  ASSERT_FALSE (T ().Run ([&] { Status = RunTxtAcmCheck (); }).Escaped);
  EXPECT_EQ (Status, EFI_UNSUPPORTED);
  EXPECT_TRUE (T ().B.Machine.LogOf ("txt-public").empty ());
  EXPECT_TRUE (T ().B.Machine.EnterAccsCalls ().empty ());
  ASSERT_NE (T ().InfoHob (), nullptr);
  EXPECT_EQ (T ().InfoHob ()->Flags & TXT_INFO_TXT_ENABLED, 0u);
}

TEST_F (CpuTxt, AcmCheckEntersTheModuleWithFunction7OverWriteBackCache)
{
  T ().Install (TxtSetup{});
  auto  R = T ().Run ([] { RunTxtAcmCheck (); });
  ASSERT_TRUE (R.Escaped);
  EXPECT_EQ (R.Reason, "enteraccs");

  ASSERT_EQ (T ().B.Machine.EnterAccsCalls ().size (), 1u);
  const auto  &E = T ().B.Machine.EnterAccsCalls ()[0];
  EXPECT_EQ (E.Ebx, kAcmBase);
  EXPECT_EQ (E.Ecx, kAcmDwords * 4);
  EXPECT_EQ (E.Edx, 0u);
  EXPECT_EQ (E.Esi, 7u);
  EXPECT_EQ (E.Edi, 0u);
  EXPECT_EQ (T ().Txt.Get32 (0x27C), kAcmBase);
  EXPECT_EQ (T ().Txt.Get32 (0x290), kSecondBase);
  EXPECT_EQ (T ().Txt.Get32 (0x294), 0u);
  // Progress: 0x1111 in the high half, 0xA7 for function 7.
  ASSERT_FALSE (T ().B.Machine.PostCodes ().empty ());
  EXPECT_EQ (T ().B.Machine.PostCodes ().back ().Value >> 8, 0x1111A7u);

  // The module's whole range is write-back, the bytes after it are not.
  EXPECT_EQ (emu::EffectiveMemoryType (T ().B.Machine, kAcmBase), emu::MemoryType::WriteBack);
  EXPECT_EQ (emu::EffectiveMemoryType (T ().B.Machine, kAcmBase + kAcmDwords * 4 - 1), emu::MemoryType::WriteBack);
  EXPECT_EQ (emu::EffectiveMemoryType (T ().B.Machine, kAcmBase + kAcmDwords * 4), emu::MemoryType::Uncached);
  EXPECT_EQ (emu::EffectiveMemoryType (T ().B.Machine, 0x1000), emu::MemoryType::Uncached);

  const TXT_INFO_HOB  *Hob = T ().InfoHob ();
  ASSERT_NE (Hob, nullptr);
  EXPECT_EQ (Hob->AcmBase, kAcmBase);
  EXPECT_EQ (Hob->AcmSize, kAcmDwords * 4u);
  EXPECT_EQ (Hob->Config18, 0x50000u);
  EXPECT_EQ (Hob->Config58, 0x12345678u);       // UINT32 source, high half zero
  EXPECT_NE (Hob->Flags & TXT_INFO_TXT_ENABLED, 0u);
  EXPECT_EQ (Hob->Flags & 0xFFFF, 0x1800u);
}

TEST_F (CpuTxt, AcmCheckIsSkippedWhenAConditionFails)
{
  struct Case {
    const char  *Name;
    TxtSetup    S;
    bool        ClearsEnabled;
  } Cases[] = {
    { "chipset state does not ask for it", { .ChipsetState = 0x00004000 }, false },
    { "TPM not initialised",               { .TpmInitialized = false }, false },
    { "debug module on a production part", { .DebugSignedAcm = true }, true },
    { "no second base",                    { .SecondBase = 0 }, true },
    { "unaligned module base",             { .AcmBase = kAcmBase + 0x10 }, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    Fresh ();
    T ().Install (C.S);
    EFI_STATUS  Status = EFI_SUCCESS;
    ASSERT_FALSE (T ().Run ([&] { Status = RunTxtAcmCheck (); }).Escaped);
    EXPECT_EQ (Status, EFI_UNSUPPORTED);
    EXPECT_TRUE (T ().B.Machine.EnterAccsCalls ().empty ());
    ASSERT_NE (T ().InfoHob (), nullptr);
    EXPECT_EQ ((T ().InfoHob ()->Flags & TXT_INFO_TXT_ENABLED) == 0, C.ClearsEnabled);
  }
}

TEST_F (CpuTxt, PolicyBit8LaunchesTheCheckWhateverTheChipsetState)
{
  TxtSetup  S;
  S.ChipsetState = 0;
  S.CpuOptions   = BIT8;
  T ().Install (S);
  auto  R = T ().Run ([] { RunTxtAcmCheck (); });
  ASSERT_TRUE (R.Escaped);
  ASSERT_EQ (T ().B.Machine.EnterAccsCalls ().size (), 1u);
  EXPECT_EQ (T ().B.Machine.EnterAccsCalls ()[0].Esi, 7u);
}

}  // namespace
}  // namespace PreMemTest
