/** @file
  Stand-ins for the policy tables the pre-memory policy module leaves:
  PRE_MEMORY_POLICY_PPI (with CPU_EARLY_BLOCK) and
  PRE_MEMORY_BOARD_POLICY_PPI (with BOARD_MEMORY_BLOCK), and the table
  builder they share.
**/
#include <PeiStandIns.h>

#include <Guid/PreMemPolicyBlocks.h>
#include <Library/PolicyBlockLib.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

#include <algorithm>
#include <cstring>

namespace emu {

// Builds policy tables as a table header followed by GUID-tagged blocks and publishes them as
// PPIs. Each Install keeps the bytes in the object's Table and points the descriptor straight at
// them, so the object must outlive their use and Table must not be reallocated afterwards.
std::vector<uint8_t> BuildPolicyTable (const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> &Blocks,
                                       uint8_t Revision)
{
  std::vector<uint8_t>  Table (POLICY_BLOCK_TABLE_HEADER_SIZE, 0);
  for (const auto &B : Blocks) {
    std::vector<uint8_t>  Block = B.second;
    POLICY_BLOCK_HEADER   Header{};
    // The header is written over the block's first bytes, so callers leave room for it; a block
    // shorter than the header is padded with zeros.
    Block.resize (std::max (Block.size (), sizeof (Header)), 0);
    Header.Length   = (UINT16)Block.size ();
    Header.Guid     = B.first;
    Header.Revision = 1;
    std::memcpy (Block.data (), &Header, sizeof (Header));
    Table.insert (Table.end (), Block.begin (), Block.end ());
  }
  // Taken only after the last insert, since inserting can move the storage.
  auto  *T = reinterpret_cast<POLICY_BLOCK_TABLE *> (Table.data ());
  T->Header.Length   = (UINT16)Table.size ();
  T->Header.Revision = Revision;
  T->BlockCount      = (UINT16)Blocks.size ();
  T->FreeBytes       = 0;
  return Table;
}

void PreMemoryPolicyStandIn::Install (PeiCore &Core, uint32_t CpuEarlyOptions)
{
  std::vector<uint8_t>  CpuEarly (CPU_EARLY_BLOCK_SIZE, 0);
  // The offset counts from the start of the block, header included.
  std::memcpy (&CpuEarly[0x24], &CpuEarlyOptions, 4);
  Table       = BuildPolicyTable ({ { gCpuEarlyBlockGuid, CpuEarly } });
  mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid,
                  Table.data () };
  Core.InstallPpi (&mDescriptor);
}

void PreMemoryBoardPolicyStandIn::Install (PeiCore &Core, const std::vector<uint8_t> &BoardMemoryBlock)
{
  Table       = BuildPolicyTable ({ { gBoardMemoryBlockGuid, BoardMemoryBlock } });
  mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryBoardPolicyPpiGuid,
                  Table.data () };
  Core.InstallPpi (&mDescriptor);
}

}  // namespace emu
