/** @file
  The routines memory initialisation calls through its call table, from the
  module's code on a PEI core holding the pre-memory policy: the processor
  reserved range (judged on MSRs 0x2F4/0x2F5) and the ACM check launch
  (judged on the TXT registers, the recorded GETSEC[ENTERACCS] and the
  memory type the MTRRs give the module's range).
**/
#include "../CpuPreMem.h"
#include "PreMemTestBed.h"
#include "../MemoryInit/MemoryInit.h"

#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>
#include <Machine/MemoryTypeOracle.h>

#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

// The same address serves as the policy's default module base and as the place where Install
// writes the module header, so changing one without the other leaves the header elsewhere.
constexpr uint32_t  kAcmBase       = 0xFFE00000;
constexpr uint32_t  kAcmDwords     = 0x6400;          // 100 KB
constexpr uint32_t  kSecondBase    = 0x7F000000;
// Address of byte 0 of the "flash" ROM image. Subtracting it turns a physical address into an
// index: 0xFFE00018 becomes 0xE00018.
constexpr uint64_t  kFlashBase     = 0xFF000000;

// The defaults describe a machine on which the check does launch, so a test changes just the
// condition it is about. The case tables use designated initialisers, which must follow the order
// of these fields.
struct TxtSetup {
  bool      TxtEnabled = true;
  uint32_t  AcmBase = kAcmBase;
  uint32_t  SecondBase = kSecondBase;
  bool      DebugSignedAcm = false;
  // Read by the check from TXT register 0x030. This value leads to a launch, while 0x00004000 does
  // not, unless policy option bit 8 is set.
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
    // The services pointer is shared by the library code, so it has to point at this bed's core
    // before any module code runs. A newer bed takes it over, which is why two beds must not be
    // used side by side.
    SetPeiServicesTablePointer (B.Bed.Core.Services ());
  }

  // Call this before RunTxtAcmCheck. Both policy blocks must be added before InstallPreMemPolicy
  // publishes them, and the log is cleared last so that it holds accesses of the code under test
  // and not of this set-up.
  void Install (const TxtSetup &S)
  {
    CPU_EARLY_BLOCK  Cpu{};
    // Bit 2 is the TXT enable. The defaults give 0x9 | 0x4 = 0xD, and the BIT8 test gives 0x10D.
    Cpu.Options = 0x9 | (S.TxtEnabled ? BIT2 : 0) | S.CpuOptions;
    B.AddPolicyBlock (gCpuEarlyBlockGuid, Cpu);
    CPU_TXT_EARLY_BLOCK  TxtBlock{};
    // Stores 32 bits at a byte offset of the zeroed block, so whatever is not put here reads as
    // zero. The offset plus 4 must stay inside the block, as nothing checks it.
    auto  Put = [&] (size_t Offset, uint32_t Value) { std::memcpy ((uint8_t *)&TxtBlock + Offset, &Value, 4); };
    // The values at 0x1C and 0x54 come back in the information HOB as Config18 and Config58. Those
    // at 0x40 and 0x48 end up in TXT registers 0x290 and 0x27C.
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
    // The header goes to kAcmBase even when S.AcmBase differs, so the unaligned and zero base
    // cases have no header written at the address the policy names.
    Poke (kAcmBase + 0x0C, S.DebugSignedAcm ? 0x80000000u : 0);
    Poke (kAcmBase + 0x18, kAcmDwords);
    Txt.Set32 (0x200, 0x80000000);                  // production fuse
    Txt.Set32 (0x030, S.ChipsetState);
    if (S.TpmInitialized) {
      B.Bed.Core.InstallStandardPpi (emu::StandardPpi::TpmInitialized);
    }
    B.Machine.ClearLog ();
  }

  // Escaped is true when the code never came back to its caller, and Reason then tells why:
  // "enteraccs" for a module entry, "reset" for a platform reset. A routine that returns normally
  // leaves Escaped false.
  emu::RunResult Run (const std::function<void ()> &Code) { return B.Bed.Core.RunHost (Code); }

  const TXT_INFO_HOB *InfoHob ()
  {
    auto  Hobs = B.Bed.Core.GuidHobs (gTxtInfoHobGuid);
    // GuidHobs hands out the data after the GUID HOB header, but TXT_INFO_HOB starts with that
    // header, so the pointer steps back over it. The result is null without such a HOB, and tests
    // assert on that before reading a field.
    return Hobs.empty () ? nullptr : (const TXT_INFO_HOB *)((uint8_t *)Hobs[0].first - sizeof (EFI_HOB_GUID_TYPE));
  }

  // Counts writes by any processor since the log was last cleared, so call ClearLog after the
  // set-up whose writes should not count.
  size_t MsrWrites (uint32_t Index)
  {
    size_t  Count = 0;
    for (const auto &A : B.Machine.Log ()) {
      Count += (A.Kind == emu::Space::Msr && A.IsWrite && A.Address == Index) ? 1 : 0;
    }
    return Count;
  }

  // Must stay the first member: Txt and Tpm are references to devices added to B's machine, and
  // members are initialised in declaration order.
  PreMemBed            B;
  emu::TxtPublicSpace  &Txt;
  emu::Tpm             &Tpm;
};

class CpuTxt : public ::testing::Test {
protected:
  /// A new machine and core (the old ones go first: one core at a time).
  void Fresh () { mBed.reset (); mBed = std::make_unique<TxtBed> (); }
  // References taken through T () die with the next Fresh (), so loops that renew the bed must
  // fetch them again afterwards.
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
    // The address-width mask with the bits below the size cleared, plus 0xC00 for lock (bit 10)
    // and valid (bit 11). For 32 MB at 39 bits: 0x7FFFFFFFFF less 0x1FFFFFF is 0x7FFE000000, and
    // with 0xC00 it is 0x7FFE000C00.
    uint64_t    Mask;
  } Cases[] = {
    { "39-bit width",              0x80000008, 0x7A000000, 32u << 20,  0x7FFE000C00ULL },
    { "no width leaf: 36 bits",    0x80000004, 0x7C000000, 64u << 20,  0x0FFC000C00ULL },
    { "128 MB",                    0x80000008, 0x70000000, 128u << 20, 0x7FF8000C00ULL },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    // Leaf 0x80000000 reports the highest extended leaf. The address width is in leaf 0x80000008,
    // so a maximum of 0x80000004 forces the 36-bit fallback.
    T ().B.Machine.Cpu (0).SetCpuid (0x80000000, { C.MaxExtendedLeaf, 0, 0, 0 });
    // The bed is shared by all cases, and the previous one left the lock bit set. Without zeroing
    // both registers the next call would write nothing and the old values would be compared.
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
  // Lock without valid: bit 10 is set and bit 11 clear, so the range is off and stays so.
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
  // Bit 12 of the MTRR capability register announces the reserved range. The rest is kept, since
  // the low byte holds the number of variable MTRRs; widening before the complement keeps the
  // upper 32 bits too.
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
  // Starts as success so that EFI_UNSUPPORTED can only have come from the call.
  EFI_STATUS  Status = EFI_SUCCESS;
  ASSERT_FALSE (T ().Run ([&] { Status = RunTxtAcmCheck (); }).Escaped);
  EXPECT_EQ (Status, EFI_UNSUPPORTED);
  EXPECT_TRUE (T ().B.Machine.LogOf ("txt-public").empty ());
  EXPECT_TRUE (T ().B.Machine.EnterAccsCalls ().empty ());
  // The HOB is produced even with TXT off; only its enabled flag tells the difference.
  ASSERT_NE (T ().InfoHob (), nullptr);
  EXPECT_EQ (T ().InfoHob ()->Flags & TXT_INFO_TXT_ENABLED, 0u);
}

TEST_F (CpuTxt, AcmCheckEntersTheModuleWithFunction7OverWriteBackCache)
{
  T ().Install (TxtSetup{});
  auto  R = T ().Run ([] { RunTxtAcmCheck (); });
  // A launch that works does not return. AcmReturns is not set here, so the run ends at the
  // recorded ENTERACCS and there is no status to check.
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
  EXPECT_EQ (T ().Txt.Get32 (0x294), 3u);          // the three other threads checked in
  // Progress: 0x1111 in the high half, 0xA7 for function 7.
  ASSERT_FALSE (T ().B.Machine.PostCodes ().empty ());
  // The shift drops the low byte of the code, so the comparison covers the prefix and the function
  // and no finer step.
  EXPECT_EQ (T ().B.Machine.PostCodes ().back ().Value >> 8, 0x1111A7u);

  // The module's whole range is write-back, the bytes after it are not.
  EXPECT_EQ (emu::EffectiveMemoryType (T ().B.Machine, kAcmBase), emu::MemoryType::WriteBack);
  // 0x6400 dwords are 0x19000 bytes, so the last module byte is 0xFFE18FFF and the first one
  // outside is 0xFFE19000.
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
    // Whether the skipped check also reports TXT as disabled in the HOB. A chipset state that does
    // not ask or a missing TPM leaves the flag set; an unusable module or second base clears it.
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
    // Each case needs its own machine, because InfoHob returns the first HOB found and would
    // otherwise show the result of an earlier case.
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
  // Replaces just the chipset state's request. TPM, module signing and base addresses keep their
  // good defaults, so this test says nothing about the bit overriding those.
  S.CpuOptions   = BIT8;
  T ().Install (S);
  auto  R = T ().Run ([] { RunTxtAcmCheck (); });
  ASSERT_TRUE (R.Escaped);
  ASSERT_EQ (T ().B.Machine.EnterAccsCalls ().size (), 1u);
  EXPECT_EQ (T ().B.Machine.EnterAccsCalls ()[0].Esi, 7u);
}

// ---------------------------------------------------------------------------
// The launch routines themselves, on a module that exits back (so the
// reset path runs) or on the module's view of the machine at its entry.
// ---------------------------------------------------------------------------

/// One variable-MTRR pair as the processor holds it.
struct MtrrPair {
  // Raw register values: the low byte of Base is the memory type (6 is write-back), and bit 11 of
  // Mask marks the pair valid.
  uint64_t  Base, Mask;
  bool operator== (const MtrrPair &) const = default;
};

std::vector<MtrrPair> ValidMtrrs (emu::Machine &M)
{
  std::vector<MtrrPair>  Out;
  // The low byte of MSR 0xFE is the number of pairs, and pair n sits at 0x200 + 2n and 0x201 + 2n.
  // Pairs with bit 11 clear are left out, the others keep register order, which the expected lists
  // rely on.
  for (uint32_t Index = 0; Index < (M.PeekMsr (0, 0xFE) & 0xFF); Index++) {
    if ((M.PeekMsr (0, 0x201 + 2 * Index) & BIT11) != 0) {
      Out.push_back ({ M.PeekMsr (0, 0x200 + 2 * Index), M.PeekMsr (0, 0x201 + 2 * Index) });
    }
  }
  return Out;
}

class TxtLaunch : public CpuTxt {
protected:
  /// The module's header at Base and the TXT registers the launch reads.
  void PlaceAcm (uint32_t Base, uint32_t Dwords, uint32_t StartupPage = 0x9B000)
  {
    auto  &Rom = *T ().B.Machine.RomImage ("flash");
    // Sets the registers directly, so the launch routines can run without a policy. Only the size
    // field of the header is written.
    std::memcpy (&Rom[Base + 0x18 - kFlashBase], &Dwords, 4);
    T ().Txt.Set32 (0x27C, Base);
    T ().Txt.Set32 (0x290, StartupPage);
    // What the firmware left before: cache-as-RAM on, MTRRs of its own.
    T ().B.Machine.PokeMsr (0, 0x2E0, 3);
    // MTRRs and fixed ranges enabled (0xC00), plus a valid write-back pair over 256 KB at
    // 0xFEF00000. The launch has to get rid of these: at entry the register is expected to be
    // 0x800 and that range uncached.
    T ().B.Machine.PokeMsr (0, 0x2FF, 0xC00);
    T ().B.Machine.PokeMsr (0, 0x202, 0xFEF00006);
    T ().B.Machine.PokeMsr (0, 0x203, 0x7FFFFC0800ULL);
    T ().B.Machine.ClearLog ();
  }
};

TEST_F (TxtLaunch, Function7ParksTheOtherThreadsEntersTheModuleAndResetsWhenItComesBack)
{
  PlaceAcm (0xFFFC0000, 0x8000);
  auto    &M = T ().B.Machine;
  size_t  IpisAtEntry = 0;
  std::vector<MtrrPair>  MtrrsAtEntry;
  // Makes ENTERACCS come back, which sends the routine down its reset path instead of ending the
  // run at the entry.
  M.AcmReturns  = true;
  // The state is captured at the moment of entry, since the later reset path could no longer show
  // what the module would have found.
  M.OnEnterAccs = [&] (const emu::Machine::EnterAccsEvent &) {
    IpisAtEntry  = M.Ipis ().size ();
    MtrrsAtEntry = ValidMtrrs (M);
    EXPECT_EQ (emu::EffectiveMemoryType (M, 0xFFFC0000), emu::MemoryType::WriteBack);
    EXPECT_EQ (emu::EffectiveMemoryType (M, 0xFFFDFFFF), emu::MemoryType::WriteBack);
    EXPECT_EQ (emu::EffectiveMemoryType (M, 0xFEF00000), emu::MemoryType::Uncached);
    EXPECT_EQ (M.PeekMsr (0, 0x2E0), 0u);         // no-eviction mode left
    EXPECT_EQ (M.PeekMsr (0, 0x2FF), 0x800u);
  };
  auto  R = T ().Run ([] { LaunchTxtAcmFunction7 (); });
  ASSERT_TRUE (R.Escaped);
  EXPECT_EQ (R.Reason, "reset");

  // One write-back pair covers the 128 KB module.
  EXPECT_EQ (MtrrsAtEntry, (std::vector<MtrrPair>{ { 0xFFFC0006, 0x7FFFFE0800ULL } }));

  // INIT, two start-up IPIs at the module's page, INIT again; all three
  // other threads checked in, and all wait for a start-up IPI again (the
  // processor refuses ENTERACCS otherwise).
  std::vector<uint32_t>  Icr;
  for (const auto &Ipi : M.Ipis ()) {
    EXPECT_EQ (Ipi.FromCpu, 0u);
    Icr.push_back (Ipi.IcrLow);
  }
  // 0xC0000 addresses all processors but the sender, 0x500 is INIT and 0x600 a start-up IPI. Its
  // vector is the page number of the start-up address: 0x9B000 >> 12 = 0x9B.
  EXPECT_EQ (Icr, (std::vector<uint32_t>{ 0xC0500, 0xC069B, 0xC069B, 0xC0500 }));
  // All four were sent before the module was entered, so the final INIT had already parked the
  // threads.
  EXPECT_EQ (IpisAtEntry, 4u);
  EXPECT_EQ (M.IcrWritesWhilePending, 0u);
  EXPECT_EQ (T ().Txt.Started (), 3u);
  EXPECT_EQ (T ().Txt.Get32 (0x294) & 0xFF, 3u);

  ASSERT_EQ (M.EnterAccsCalls ().size (), 1u);
  const auto  &E = M.EnterAccsCalls ()[0];
  EXPECT_EQ (E.Ebx, 0xFFFC0000u);
  EXPECT_EQ (E.Ecx, 0x20000u);
  EXPECT_EQ (E.Edx, 0u);
  EXPECT_EQ (E.Edi, 0u);
  EXPECT_EQ (E.Esi, 7u);
  EXPECT_EQ (M.PostCodes ().back ().Value >> 8, 0x1111A7u);

  // Back from the module: the PMC's global-reset bit, then 0 and 0x0E to 0xCF9.
  std::vector<uint64_t>  Cf9;
  for (const auto &A : M.Log ()) {
    if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == 0xCF9) {
      Cf9.push_back (A.Value);
    }
  }
  // The reset is triggered by bit 2 going from 0 to 1, hence the 0 first. 0x0E then asks for a
  // full reset.
  EXPECT_EQ (Cf9, (std::vector<uint64_t>{ 0, 0x0E }));
  ASSERT_EQ (M.Resets ().size (), 1u);
  EXPECT_TRUE (M.Resets ()[0].GlobalReset);
  EXPECT_EQ (M.Resets ()[0].Value, 0x0Eu);
}

TEST_F (TxtLaunch, ModuleSizesAreCoveredIn4KbGranulesByAlignedPairs)
{
  struct Case {
    const char             *Name;
    uint32_t               Base, Dwords;
    // A pair covers a power of two on a multiple of its own size. 0x63FF dwords are 0x18FFC bytes,
    // rounded up to 0x19000, which splits into 64 KB, 32 KB and 4 KB.
    std::vector<MtrrPair>  Pairs;
  } Cases[] = {
    { "128 KB at 0xFFFC0000", 0xFFFC0000, 0x8000, { { 0xFFFC0006, 0x7FFFFE0800ULL } } },
    { "a few bytes over 128 KB round up to 132 KB", 0xFFFC0000, 0x8001,
      { { 0xFFFC0006, 0x7FFFFE0800ULL }, { 0xFFFE0006, 0x7FFFFFF800ULL } } },
    { "96 KB at a 64 KB boundary", 0xFFE10000, 0x6000,
      { { 0xFFE10006, 0x7FFFFF0800ULL }, { 0xFFE20006, 0x7FFFFF8800ULL } } },
    { "100 KB less a dword", 0xFFE00000, 0x63FF,
      { { 0xFFE00006, 0x7FFFFF0800ULL }, { 0xFFE10006, 0x7FFFFF8800ULL }, { 0xFFE18006, 0x7FFFFFF800ULL } } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    Fresh ();
    PlaceAcm (C.Base, C.Dwords);
    std::vector<MtrrPair>  AtEntry;
    T ().B.Machine.OnEnterAccs = [&] (const emu::Machine::EnterAccsEvent &) { AtEntry = ValidMtrrs (T ().B.Machine); };
    auto  R = T ().Run ([] { LaunchTxtAcmFunction0 (); });
    ASSERT_TRUE (R.Escaped);
    EXPECT_EQ (R.Reason, "enteraccs");
    EXPECT_EQ (AtEntry, C.Pairs);
    ASSERT_EQ (T ().B.Machine.EnterAccsCalls ().size (), 1u);
    // ENTERACCS gets the exact size and not the rounded one: 0x8001 dwords give 0x20004 bytes,
    // although the pairs cover 0x21000.
    EXPECT_EQ (T ().B.Machine.EnterAccsCalls ()[0].Ecx, C.Dwords * 4);
    EXPECT_EQ (T ().B.Machine.EnterAccsCalls ()[0].Esi, 0u);
    EXPECT_TRUE (T ().B.Machine.Ipis ().empty ()) << "function 0 wakes nobody";
  }
}

TEST_F (TxtLaunch, Function7OnASingleThreadSendsNoInterrupt)
{
  PlaceAcm (0xFFFC0000, 0x8000);
  auto       &Cpu = T ().B.Machine.Cpu (0);
  emu::CpuidRegs  Leaf1 = Cpu.Cpuid (1, 0);
  // Bits 16 to 23 of EBX in CPUID leaf 1 hold the logical processor count; setting it to 1 makes
  // the launch believe it runs alone.
  Leaf1.Ebx = (Leaf1.Ebx & ~0xFF0000u) | (1u << 16);
  Cpu.SetCpuid (1, Leaf1);
  for (unsigned Other = 1; Other < T ().B.Machine.CpuCount (); Other++) {
    // The machine still has its other processors and no INIT will be sent to them, so they are put
    // into the waiting state by hand; otherwise ENTERACCS would be refused.
    T ().B.Machine.Cpu (Other).WaitingForSipi = true;
  }
  auto  R = T ().Run ([] { LaunchTxtAcmFunction7 (); });
  ASSERT_TRUE (R.Escaped);
  EXPECT_TRUE (T ().B.Machine.Ipis ().empty ());
  ASSERT_EQ (T ().B.Machine.EnterAccsCalls ().size (), 1u);
  EXPECT_EQ (T ().B.Machine.EnterAccsCalls ()[0].Esi, 7u);
}

TEST_F (TxtLaunch, MachineCheckBanksAreClearedOnlyWithGetSecParameters)
{
  // The two values differ in bit 6, which announces GETSEC leaf 6 (PARAMETERS).
  for (uint32_t Capabilities : { 0x7Fu, 0x3Fu }) {
    SCOPED_TRACE (Capabilities);
    Fresh ();
    auto  &M = T ().B.Machine;
    for (uint32_t Bank = 0; Bank < 6; Bank++) {
      // Status register of the bank, with the valid bit 63 and the bank number as a distinct
      // value. Six banks are filled though five are expected to be cleared, so bank 5 shows where
      // the clearing stops.
      M.PokeMsr (0, 0x401 + 4 * Bank, 0x8000000000000000ULL | Bank);
    }
    // GETSEC faults unless CR4 bit 14 (safer mode) is set, and this test calls the routine
    // directly, without a launch around it.
    M.Cpu (0).SetCr (4, M.Cpu (0).Cr (4) | BIT14);
    const_cast<emu::MachineDescription &> (M.Description ()).GetSecCapabilities = Capabilities;
    ASSERT_FALSE (T ().Run ([] { ClearMachineCheckBanks (); }).Escaped);
    bool  Cleared = Capabilities == 0x7F;
    for (uint32_t Bank = 0; Bank < 6; Bank++) {
      EXPECT_EQ (M.PeekMsr (0, 0x401 + 4 * Bank), (Cleared && Bank < 5) ? 0 : 0x8000000000000000ULL | Bank) << Bank;
    }
    EXPECT_EQ (M.GetSecLeaves, Cleared ? (std::vector<uint32_t>{ 0, 6 }) : (std::vector<uint32_t>{ 0 }));
  }
}

TEST_F (TxtLaunch, CapabilitiesNeedSaferModeAndLeaveCr4AsItWas)
{
  auto  &M = T ().B.Machine;
  // Neither of the expected results, 0x7F and 0, so an unwritten variable would be noticed.
  UINT32  Capabilities = 1;
  ASSERT_FALSE (T ().Run ([&] { Capabilities = GetSecCapabilities (); }).Escaped);
  EXPECT_EQ (Capabilities, 0x7Fu);
  EXPECT_EQ (M.Cpu (0).Cr (4) & BIT14, 0u);

  emu::CpuidRegs  Leaf1 = M.Cpu (0).Cpuid (1, 0);
  // Bit 6 of ECX in CPUID leaf 1 announces safer mode. Without it the routine must return 0 before
  // executing any GETSEC.
  Leaf1.Ecx &= ~BIT6;
  M.Cpu (0).SetCpuid (1, Leaf1);
  // Forgets the leaf recorded by the first call, so that an empty list speaks for the second one.
  M.GetSecLeaves.clear ();
  ASSERT_FALSE (T ().Run ([&] { Capabilities = GetSecCapabilities (); }).Escaped);
  EXPECT_EQ (Capabilities, 0u);
  EXPECT_TRUE (M.GetSecLeaves.empty ());
}

TEST_F (TxtLaunch, TheMemoryInitTaskLaunchesTheCheckWhenItsConditionsHold)
{
  const MEMORY_INIT_TASK  *Task = nullptr;
  // The row is looked up by its checkpoint and not by position, so tasks may be added or moved in
  // the table. If several rows matched, the last would be used.
  for (const auto &Row : mMemoryInitTasks) {
    Task = (Row.Checkpoint == 0xDD60) ? &Row : Task;
  }
  ASSERT_NE (Task, nullptr);
  for (bool Hold : { true, false }) {
    SCOPED_TRACE (Hold);
    Fresh ();
    TxtSetup  S;
    S.ChipsetState = Hold ? 0xC00040B0 : 0x00004000;
    T ().Install (S);
    auto                    Data  = std::make_unique<MEMORY_INIT_DATA> ();
    MEMORY_INIT_CALL_TABLE  Calls = {};
    Calls.TxtCheck         = RunTxtAcmCheck;
    // The field holds a 32-bit address, so the table must lie below 4 GB, and it must outlive the
    // step. Entries other than TxtCheck are null.
    Data->Inputs.CallTable = (UINT32)(UINTN)&Calls;
    UINT32  Result = 1;
    auto    R      = T ().Run ([&] { Result = Task->Step (Data.get ()); });
    EXPECT_EQ (R.Escaped, Hold);
    EXPECT_EQ (T ().B.Machine.EnterAccsCalls ().size (), Hold ? 1u : 0u);
    if (Hold) {
      EXPECT_EQ (T ().B.Machine.EnterAccsCalls ()[0].Esi, 7u);
      EXPECT_EQ (T ().Txt.Get32 (0x294) & 0xFF, 3u);
    } else {
      // A skipped check is no error for the task: the EFI_UNSUPPORTED of RunTxtAcmCheck becomes 0.
      // On a launch the step never returns, so Result is not looked at there.
      EXPECT_EQ (Result, 0u);
    }
  }
}

}  // namespace
}  // namespace PreMemTest
