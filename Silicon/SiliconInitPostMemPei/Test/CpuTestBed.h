/** @file
  The bed of the processor tests: the silicon bed with the host-bridge
  windows and the processor mailboxes, firmware memory seen by the
  processor (microcode), pre- and post-memory CPU blocks as zeroed
  fixtures the tests change, and a fake embedded controller for BIOS Guard.
**/
#ifndef CPU_TEST_BED_H_
#define CPU_TEST_BED_H_

#include "SiliconTestBed.h"

#include <Devices/CpuMailboxes.h>
#include <Devices/HostBridgeWindows.h>
#include <Guid/CpuPostMemHobs.h>

#include <map>

namespace SiliconTest {


using BlockList = std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>;

inline std::vector<uint8_t> Zero (size_t Size, uint32_t Options = 0)
{
  std::vector<uint8_t>  B (Size, 0);
  std::memcpy (&B[0x1C], &Options, sizeof (Options));
  return B;
}

template <typename T>
void Put (std::vector<uint8_t> &B, size_t Offset, T Value)
{
  std::memcpy (&B[Offset], &Value, sizeof (Value));
}

/// A microcode update: header version 1, revision, signature and platform
/// flags; the data follow the 0x30-byte header.
struct Microcode {
  alignas (16) uint32_t  Words[16] = {};
  Microcode (uint32_t Revision, uint32_t Signature, uint32_t Flags)
  {
    Words[0] = 1;
    Words[1] = Revision;
    Words[3] = Signature;
    Words[6] = Flags;
    Words[7] = 0x10;             // data size
    Words[8] = 0x40;             // total size
  }
};

/// The EC behind the flash-protection block's routine: records what it
/// received, answers status bytes, refuses the first command on demand.
struct FakeEc {
  std::vector<std::pair<uint32_t, uint8_t>>  Received;   // operation, byte
  uint8_t  Status = 0;
  bool     RefuseFirst = false;
};
inline FakeEc  *gEc = nullptr;

inline EFI_STATUS EFIAPI EcCommand (UINT32 Operation, UINT8 Command, UINT8 Data, UINT8 *Result)
{
  if (Operation == 1) {
    gEc->Received.push_back ({ 1, Command });
    return gEc->RefuseFirst ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  if (Operation == 2) {
    gEc->Received.push_back ({ 2, Data });
    return EFI_SUCCESS;
  }
  if (Operation == 3) {
    gEc->Received.push_back ({ 3, 0 });
    *Result = gEc->Status;
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

class CpuBed {
public:
  explicit CpuBed (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION)
    : S (Lp, BootMode, 1u << 20), M (S.Bed.Machine), Windows (M.Add<emu::HostBridgeWindows> ()),
      Boxes (M.Add<emu::CpuMailboxes> (Windows))
  {
    M.HostMemoryIsPhysical = true;
    M.PokeMsr (0, 0xC80, 0);                 // debug interface unlocked at reset
    auto  Early = Zero (ME_EARLY_BLOCK_SIZE);
    const uint32_t  Bars[] = { 0xFED1A000, 0xFED1B000, 0xFED1C000 };
    std::memcpy (&Early[0x20], Bars, sizeof (Bars));
    Pre[gMeEarlyBlockGuid]                  = Early;
    Pre[gCpuEarlyBlockGuid]                 = Zero (CPU_EARLY_BLOCK_SIZE);
    Pre[gCpuPowerMgmtEarlyBlockGuid]        = Zero (CPU_POWER_MGMT_EARLY_BLOCK_SIZE, BIT0 | BIT11 | (1u << 2));
    Pre[gCpuOverclockingEarlyBlockGuid]     = Zero (CPU_OVERCLOCKING_EARLY_BLOCK_SIZE);
    Post[gCpuBlockGuid]                     = Zero (CPU_BLOCK_SIZE, BIT0 | BIT15);
    Post[gCpuFeatureBlockGuid]              = Zero (CPU_FEATURE_BLOCK_SIZE, BIT2 | BIT3 | BIT4 | BIT5 | BIT6 | BIT7 | BIT17);
    Post[gCpuPowerLimitBlockGuid]           = Zero (CPU_POWER_LIMIT_BLOCK_SIZE);
    Post[gCpuCstateBlockGuid]               = Zero (CPU_CSTATE_BLOCK_SIZE);
    Post[gMeBlockGuid]                      = Zero (ME_BLOCK_SIZE);
    Post[gMeLateBlockGuid]                  = Zero (ME_LATE_BLOCK_SIZE);
  }

  void Run (bool Reverse = false)
  {
    S.Bed.Core.ApsInReverse = Reverse;
    PreImage = emu::BuildPolicyTable (Ordered (Pre));
    PreDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid,
                      PreImage.data () };
    S.Bed.Core.InstallPpi (&PreDescriptor);
    S.MeMessage.Install (S.Bed.Core);
    auto  R = S.RunEntry ();
    ASSERT_FALSE (R.Escaped) << R.Reason;
    PostImage = emu::BuildPolicyTable (Ordered (Post));
    PostDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid,
                       PostImage.data () };
    S.Bed.Core.InstallPpi (&PostDescriptor);
  }

  uint64_t Msr (unsigned Cpu, uint32_t Index) const { return M.PeekMsr (Cpu, Index); }

  /// A GUID HOB of DataBytes zeroed bytes, as an earlier module leaves it;
  /// returns the HOB's start (header included).
  uint8_t *AddGuidHob (const EFI_GUID &Guid, size_t DataBytes)
  {
    VOID  *Hob = nullptr;
    S.Bed.Core.RunHost ([&] {
      S.Bed.Core.Table ()->CreateHob (S.Bed.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                      (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + DataBytes), &Hob);
    });
    auto  *G = static_cast<EFI_HOB_GUID_TYPE *> (Hob);
    G->Name = Guid;
    std::memset (G + 1, 0, DataBytes);
    return reinterpret_cast<uint8_t *> (Hob);
  }

  std::vector<uint8_t> Hob (const EFI_GUID &Guid) const
  {
    auto  All = S.Hobs (Guid);
    return All.empty () ? std::vector<uint8_t>{} : All[0];
  }

  /// Mailbox commands of one kind (busy bit stripped) with their data.
  std::vector<std::pair<uint32_t, uint32_t>> Commands (unsigned Kind) const
  {
    std::vector<std::pair<uint32_t, uint32_t>>  Out;
    for (const auto &C : Boxes.Commands ()) {
      if (C.Kind == Kind) {
        Out.push_back ({ C.Command, C.Data });
      }
    }
    return Out;
  }

  std::vector<uint8_t> &PostBlock (const EFI_GUID &Guid, size_t Size)
  {
    auto  &B = Post[Guid];
    if (B.empty ()) {
      B = Zero (Size);
    }
    return B;
  }

  /// A block of the installed post-memory table (what the module may have
  /// written back into it), or null.
  uint8_t *Installed (const EFI_GUID &Guid)
  {
    for (size_t At = POLICY_BLOCK_TABLE_HEADER_SIZE; At + sizeof (POLICY_BLOCK_HEADER) <= PostImage.size ();) {
      auto  *H = reinterpret_cast<POLICY_BLOCK_HEADER *> (&PostImage[At]);
      if (SameGuid (&H->Guid, Guid)) {
        return &PostImage[At];
      }
      At += H->Length;
    }
    return nullptr;
  }

  /// CPU_PM_DATA as the power-management step left it (empty when none).
  std::vector<uint8_t> PmData () const
  {
    auto  Config = Hob (gCpuPmConfigHobGuid);
    if (Config.size () < 0x18) {
      return {};
    }
    uint32_t  Address;
    std::memcpy (&Address, &Config[0x10], 4);
    if (Address == 0) {
      return {};
    }
    auto  *P = reinterpret_cast<const uint8_t *> ((uintptr_t)Address);
    return std::vector<uint8_t> (P, P + 0x6C);
  }

  SiliconBed              S;
  emu::Machine            &M;
  emu::HostBridgeWindows  &Windows;
  emu::CpuMailboxes       &Boxes;

  struct GuidLess {
    bool operator() (const EFI_GUID &A, const EFI_GUID &B) const { return std::memcmp (&A, &B, sizeof (A)) < 0; }
  };
  std::map<EFI_GUID, std::vector<uint8_t>, GuidLess>  Pre, Post;

private:
  static BlockList Ordered (const std::map<EFI_GUID, std::vector<uint8_t>, GuidLess> &Blocks)
  {
    return BlockList (Blocks.begin (), Blocks.end ());
  }

  std::vector<uint8_t>    PreImage, PostImage;
  EFI_PEI_PPI_DESCRIPTOR  PreDescriptor{}, PostDescriptor{};
};

}  // namespace SiliconTest

#endif
