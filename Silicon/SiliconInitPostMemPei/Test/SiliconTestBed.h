/** @file
  The bed the post-memory silicon tests share: the LP laptop or the H
  desktop with the ME's PCI functions, the ME peer behind ME_MESSAGE_PPI
  (the message stand-in), the fabric that hides functions, the pre-memory
  policy and ME message PPI the earlier modules leave, and the post-memory
  policy PPI built from fixture blocks.
**/
#ifndef SILICON_TEST_BED_H_
#define SILICON_TEST_BED_H_

#include <Devices/HeciFunctions.h>
#include <Devices/MePeer.h>
#include <Devices/PchFabric.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Machine/Machine.h>
#include <PeiMeMessageStandIn.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace SiliconTest {

inline const EFI_GUID  kModuleFile = { 0x3A7E51C2, 0x6D04, 0x4B9F, { 0x8E, 0x21, 0x5C, 0x90, 0xA7, 0x3D, 0x1B, 0x64 } };

inline bool SameGuid (const EFI_GUID *A, const EFI_GUID &B) { return std::memcmp (A, &B, sizeof (B)) == 0; }

/// A block of Size bytes whose bytes after the header count up from Seed,
/// with the option dword at +0x1C set to Options.
inline std::vector<uint8_t> Block (size_t Size, uint32_t Options, uint8_t Seed = 0x40)
{
  std::vector<uint8_t>  B (Size, 0);
  for (size_t i = sizeof (POLICY_BLOCK_HEADER); i < Size; i++) {
    B[i] = (uint8_t)(Seed + i);
  }
  std::memcpy (&B[0x1C], &Options, sizeof (Options));
  return B;
}

/// Appends a payload item (application, id, data dwords) to Into.
inline void Item (uint8_t Application, uint8_t Id, std::vector<uint32_t> Data, std::vector<uint32_t> &Into)
{
  Into.push_back (Application | (uint32_t (Id) << 8) | (uint32_t (Data.size () + 1) << 16));
  Into.insert (Into.end (), Data.begin (), Data.end ());
}

/// The ME's BIOS payload reply: its items, the count it states (-1: the
/// items'), its result and a reply length it may lie about (0: the whole).
struct Payload {
  std::vector<uint32_t>  Items;
  int                    Count = -1;
  uint8_t                Result = 0;
  uint32_t               ReplyBytes = 0;
};

inline void ScriptPayload (emu::MePeer &Peer, const Payload &P)
{
  uint32_t  Count = 0;
  if (P.Count < 0) {
    for (size_t At = 0; At < P.Items.size (); At += (P.Items[At] >> 16) & 0xFF) {
      Count++;
      if (((P.Items[At] >> 16) & 0xFF) == 0) break;
    }
  } else {
    Count = (uint32_t)P.Count;
  }
  std::vector<uint32_t>  Reply = { 0x000082F0u | (uint32_t (P.Result) << 24), Count << 8 };
  Reply.insert (Reply.end (), P.Items.begin (), P.Items.end ());
  uint32_t  Bytes = P.ReplyBytes != 0 ? P.ReplyBytes : uint32_t (Reply.size () * 4);
  Reply.resize ((Bytes + 3) / 4, 0xA5A5A5A5);
  std::vector<uint8_t>  Raw (Bytes);
  std::memcpy (Raw.data (), Reply.data (), Bytes);
  Peer.AnswerRaw (0xF0, 0x02, Raw);
}

inline uint32_t Dword (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  uint32_t  V = 0;
  std::memcpy (&V, Bytes.data () + Offset, std::min<size_t> (4, Bytes.size () > Offset ? Bytes.size () - Offset : 0));
  return V;
}

/// The MKHI requests the ME got: {header, second dword, length, host, me}.
inline std::vector<std::vector<uint32_t>> Requests (const emu::MePeer &Peer)
{
  std::vector<std::vector<uint32_t>>  Out;
  for (const auto &M : Peer.Messages ()) {
    if (M.MeAddress == 7) {
      Out.push_back ({ Dword (M.Bytes, 0), Dword (M.Bytes, 4), (uint32_t)M.Bytes.size (), M.HostAddress, M.MeAddress });
    }
  }
  return Out;
}

struct Policies {
  bool      PreMem = true;
  bool      MeEarly = true;
  uint32_t  MeEarlyOptions = 0;
  uint32_t  MeLateOptions = 0;
  uint32_t  MeOptions = 0;
  uint16_t  WatchdogTimeout = 0;
  bool      SiliconBlock = true;
  uint32_t  CpuOptions = 0;
};

class SiliconBed {
public:
  /// PageBytes: the PEI core's page space (0: the core's default).
  explicit SiliconBed (bool Lp = true, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION, size_t PageBytes = 0)
    : Bed (Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop (),
           Config (BootMode, PageBytes)),
      Me (Bed.Machine.Add<emu::HeciFunctions> (Lp)),
      Fabric (Bed.Machine.Add<emu::PchFabric> (Lp)),
      Peer (Me),
      MeMessage (Me, Peer)
  {
    ScriptPayload (Peer, Payload ());
  }

  static emu::PeiCoreConfig Config (EFI_BOOT_MODE BootMode, size_t PageBytes = 0)
  {
    emu::PeiCoreConfig  C;
    C.BootMode = BootMode;
    if (PageBytes != 0) {
      C.TemporaryPageBytes = PageBytes;
    }
    return C;
  }

  /// What the earlier modules leave: the pre-memory policy with
  /// ME_EARLY_BLOCK and the ME message PPI.
  void InstallEarlierModules (const Policies &P, bool WithMeMessage = true)
  {
    if (P.PreMem) {
      std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>  Blocks;
      if (P.MeEarly) {
        auto  Early = Block (ME_EARLY_BLOCK_SIZE, P.MeEarlyOptions);
        const uint32_t  Bars[] = { 0xFED1A000, 0xFED1B000, 0xFED1C000 };
        std::memcpy (&Early[0x20], Bars, sizeof (Bars));
        Blocks.push_back ({ gMeEarlyBlockGuid, Early });
      }
      mPreMem = emu::BuildPolicyTable (Blocks);
      mPreMemDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid,
                            mPreMem.data () };
      Bed.Core.InstallPpi (&mPreMemDescriptor);
    }
    if (WithMeMessage) {
      MeMessage.Install (Bed.Core);
    }
  }

  /// The post-memory policy module's PPI.
  void InstallPostMemPolicy (const Policies &P)
  {
    std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>  Blocks;
    if (P.SiliconBlock) {
      Blocks.push_back ({ gSiliconBlockGuid, Block (SILICON_BLOCK_SIZE, 0x12345678, 0x90) });
    }
    auto  Cpu = Block (CPU_BLOCK_SIZE, 0);
    Cpu[0x1E] = (uint8_t)P.CpuOptions;
    std::fill (Cpu.begin () + 0x20, Cpu.begin () + 0x28, 0);     // no microcode update
    Blocks.push_back ({ gCpuBlockGuid, Cpu });
    auto  MeBlock = Block (ME_BLOCK_SIZE, P.MeOptions, 0x20);
    std::memcpy (&MeBlock[0x22], &P.WatchdogTimeout, sizeof (P.WatchdogTimeout));
    Blocks.push_back ({ gMeBlockGuid, MeBlock });
    Blocks.push_back ({ gMeLateBlockGuid, Block (ME_LATE_BLOCK_SIZE, P.MeLateOptions) });
    mPostMem = emu::BuildPolicyTable (Blocks);
    mPostMemDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostMemoryPolicyPpiGuid,
                           mPostMem.data () };
    Bed.Core.InstallPpi (&mPostMemDescriptor);
  }

  emu::RunResult RunEntry () { return Bed.Core.RunModule ({ emu::ModuleImagePath ("SiliconInitPostMemPei"), kModuleFile, {} }); }

  /// Everything in order: earlier modules, this module, then the policy.
  void Boot (const Policies &P)
  {
    InstallEarlierModules (P);
    auto  R = RunEntry ();
    ASSERT_FALSE (R.Escaped) << R.Reason;
    ASSERT_EQ (R.Status, EFI_SUCCESS);
    InstallPostMemPolicy (P);
    ASSERT_FALSE (Bed.Core.LastHostRun.Escaped);
  }

  /// The policy block bytes as installed.
  std::vector<uint8_t> PostMemBlock (const EFI_GUID &Guid) const { return FindBlock (mPostMem, Guid); }
  std::vector<uint8_t> PreMemBlock (const EFI_GUID &Guid) const { return FindBlock (mPreMem, Guid); }

  /// The ME functions the fabric hides now.
  std::set<unsigned> Hidden () const
  {
    std::set<unsigned>  Out;
    for (unsigned Fn = 0; Fn <= 4; Fn++) {
      if (Fabric.Disabled (22, (uint8_t)Fn)) {
        Out.insert (Fn);
      }
    }
    return Out;
  }

  std::vector<std::vector<uint8_t>> Hobs (const EFI_GUID &Guid) const { return emu::GuidHobImages (Bed.Core, Guid); }

  /// The ASF messages the ME took (client 2 from host 1), as bytes.
  std::vector<std::vector<uint8_t>> AsfMessages () const
  {
    std::vector<std::vector<uint8_t>>  Out;
    for (const auto &M : Peer.MessagesTo (2)) {
      EXPECT_EQ (M.HostAddress, 1);
      Out.push_back (M.Bytes);
    }
    return Out;
  }

  emu::PeiTestBed         Bed;
  emu::HeciFunctions      &Me;
  emu::PchFabric          &Fabric;
  emu::MePeer             Peer;
  emu::MeMessageStandIn   MeMessage;

private:
  static std::vector<uint8_t> FindBlock (const std::vector<uint8_t> &T, const EFI_GUID &Guid)
  {
    for (size_t At = POLICY_BLOCK_TABLE_HEADER_SIZE; At + sizeof (POLICY_BLOCK_HEADER) <= T.size ();) {
      const auto  *H = reinterpret_cast<const POLICY_BLOCK_HEADER *> (&T[At]);
      if (SameGuid (&H->Guid, Guid)) {
        return std::vector<uint8_t> (T.begin () + At, T.begin () + At + H->Length);
      }
      At += H->Length;
    }
    return {};
  }

  std::vector<uint8_t>    mPreMem, mPostMem;
  EFI_PEI_PPI_DESCRIPTOR  mPreMemDescriptor{}, mPostMemDescriptor{};
};

}  // namespace SiliconTest

#endif
