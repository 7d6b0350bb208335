/** @file
  The post-memory silicon module on the PEI core for the system-agent,
  graphics and processor-record tests: a machine (the LP laptop or the H
  desktop), the two policy PPIs built from block lists, and the module run
  through its entry with the post-memory policy installed after it.
**/
#ifndef SA_TEST_BED_H_
#define SA_TEST_BED_H_

#include <Library/PolicyBlockLib.h>
#include <Machine/Machine.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace satest {

using BlockList = std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>;

inline bool SameGuid (const EFI_GUID *A, const EFI_GUID &B) { return std::memcmp (A, &B, sizeof (B)) == 0; }

/// A zeroed block of Size bytes (the header is filled in by Table).
inline std::vector<uint8_t> Block (size_t Size) { return std::vector<uint8_t> (Size, 0); }

template <typename T>
void Put (std::vector<uint8_t> &Bytes, size_t Offset, T Value) { std::memcpy (&Bytes.at (Offset), &Value, sizeof (T)); }

template <typename T>
T Get (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  T  Value{};
  std::memcpy (&Value, &Bytes.at (Offset), sizeof (T));
  return Value;
}

class SaBed {
public:
  explicit SaBed (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION)
    : Bed (Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop (), Config (BootMode))
  {
  }

  static emu::PeiCoreConfig Config (EFI_BOOT_MODE BootMode)
  {
    emu::PeiCoreConfig  C;
    C.BootMode = BootMode;
    return C;
  }

  void InstallPreMemPolicy (const BlockList &Blocks)
  {
    mPreMem = emu::BuildPolicyTable (Blocks);
    mPreMemDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid,
                          mPreMem.data () };
    Bed.Core.InstallPpi (&mPreMemDescriptor);
  }

  void InstallPostMemPolicy (const BlockList &Blocks)
  {
    mPostMem = emu::BuildPolicyTable (Blocks);
    mPostMemDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid,
                           mPostMem.data () };
    Bed.Core.InstallPpi (&mPostMemDescriptor);
  }

  /// The module's entry, then the post-memory policy (which runs the
  /// sequence).  PreMem is installed first unless empty.
  void Boot (const BlockList &PreMem, const BlockList &PostMem, bool WithPreMem = true)
  {
    if (WithPreMem) {
      InstallPreMemPolicy (PreMem);
    }
    static const EFI_GUID  kFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };
    auto  R = Bed.Core.RunModule ({ emu::ModuleImagePath ("SiliconInitPostMemPei"), kFile, {} });
    ASSERT_FALSE (R.Escaped) << R.Reason;
    ASSERT_EQ (R.Status, EFI_SUCCESS);
    InstallPostMemPolicy (PostMem);
    ASSERT_FALSE (Bed.Core.LastHostRun.Escaped) << Bed.Core.LastHostRun.Reason;
  }

  void EndOfPei ()
  {
    Bed.Core.EndOfPei ();
    ASSERT_FALSE (Bed.Core.LastHostRun.Escaped) << Bed.Core.LastHostRun.Reason;
  }

  std::vector<std::vector<uint8_t>> Hobs (const EFI_GUID &Guid) const { return emu::GuidHobImages (Bed.Core, Guid); }

  /// Sets a CPUID answer on every logical processor.
  void SetCpuid (uint32_t Leaf, uint32_t SubLeaf, emu::CpuidRegs Regs)
  {
    for (unsigned n = 0; n < Bed.Machine.CpuCount (); n++) {
      Bed.Machine.Cpu (n).SetCpuid (Leaf, SubLeaf, Regs);
    }
  }
  void SetCpuid (uint32_t Leaf, emu::CpuidRegs Regs)
  {
    for (unsigned n = 0; n < Bed.Machine.CpuCount (); n++) {
      Bed.Machine.Cpu (n).SetCpuid (Leaf, Regs);
    }
  }

  emu::PeiTestBed  Bed;

private:
  std::vector<uint8_t>    mPreMem, mPostMem;
  EFI_PEI_PPI_DESCRIPTOR  mPreMemDescriptor{}, mPostMemDescriptor{};
};

}  // namespace satest

#endif
