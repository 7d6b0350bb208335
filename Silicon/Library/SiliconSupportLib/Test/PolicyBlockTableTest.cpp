/** @file
  Policy block tables: creation limits, additions, lists with defaults and
  the lookup walk, including tables whose header overstates their blocks.
**/
#include <gtest/gtest.h>

#include "TestPeiServices.h"

#include <Guid/PchPolicyBlocks.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PolicyBlockLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PostMemoryPolicy.h>

#include <cstring>

using namespace SiliconTest;

namespace {

EFI_GUID  gBlockA = { 0x26CF084C, 0xC9DB, 0x41BB, { 0x92, 0xC6, 0xD1, 0x97, 0xB8, 0xA1, 0xE4, 0xBF } };
EFI_GUID  gBlockB = { 0x4A525577, 0x3469, 0x4F11, { 0x99, 0xCF, 0xFB, 0xCD, 0x5E, 0xF1, 0x84, 0xE4 } };
EFI_GUID  gBlockC = { 0x0319C56B, 0xC43A, 0x42F1, { 0x80, 0xBE, 0xCA, 0x5B, 0xD1, 0xD5, 0xC9, 0x28 } };

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the result is null. The memory comes from the pool and is the caller's to free.
POLICY_BLOCK_TABLE *
NewTable (UINT16 Size)
{
  VOID  *Table = nullptr;
  EXPECT_EQ (CreatePolicyBlockTable (Size, &Table), EFI_SUCCESS);
  return static_cast<POLICY_BLOCK_TABLE *>(Table);
}

// The template is a bare header on the stack, even when Length is larger, so the library may copy
// no more than the 28 header bytes from it. Block is used both ways: it points to the template on
// entry and, after success, to the new block inside the table.
EFI_STATUS
Add (POLICY_BLOCK_TABLE *Table, const EFI_GUID &Guid, UINT16 Length, VOID **Out = nullptr, UINT8 Revision = 1)
{
  POLICY_BLOCK_HEADER  Template{};
  Template.Guid     = Guid;
  Template.Length   = Length;
  Template.Revision = Revision;
  VOID        *Block = &Template;
  EFI_STATUS  Status = AddPolicyBlock (Table, &Block);
  if (Out != nullptr) {
    *Out = Block;
  }

  return Status;
}

// Shared by all tests in the program, so a test has to reset it before counting.
int  gLoaderCalls;

// Marks the first byte after the header, which shows that the loader received the block inside the
// table.
VOID EFIAPI
FillDefaults (VOID *Block)
{
  gLoaderCalls++;
  static_cast<UINT8 *>(Block)[POLICY_BLOCK_HEADER_SIZE] = 0x5A;
}

}  // namespace

// The test services must be in place before a table is created and are released after each test,
// so no installed PPI carries over into the next one.
class PolicyBlockTable : public ::testing::Test {
protected:
  void SetUp () override { InstallTestPeiServices (); }
  void TearDown () override { ReleaseTestPeiServices (); }
};

TEST_F (PolicyBlockTable, LayoutInThisMode)
{
  // The same facts are static_asserted in the header; these show the tree's mode.
  EXPECT_EQ (sizeof (POLICY_BLOCK_HEADER), 28u);
  EXPECT_EQ (sizeof (POLICY_BLOCK_TABLE), 36u);
#if defined (MDE_CPU_IA32)
  EXPECT_EQ (sizeof (POLICY_BLOCK_DEFAULTS_ENTRY), 12u);
#endif
}

TEST_F (PolicyBlockTable, CreateLimits)
{
  VOID  *Table = reinterpret_cast<VOID *>(0x1);
  // 0x40 is the largest size refused and 0x41 the smallest accepted. The odd pointer value proves
  // that a refusal leaves the output alone.
  EXPECT_EQ (CreatePolicyBlockTable (0x40, &Table), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Table, reinterpret_cast<VOID *>(0x1));

  POLICY_BLOCK_TABLE  *Small = NewTable (0x41);
  EXPECT_EQ (Small->Header.Length, 0x41);
  // The free space excludes the 36-byte table header: 65 - 36 = 29 = 0x1D.
  EXPECT_EQ (Small->FreeBytes, 0x1Du);
  EXPECT_EQ (Small->BlockCount, 0);
  EXPECT_EQ (Small->Header.Revision, 0);
  FreePool (Small);

  gTestPoolExhausted = true;
  EXPECT_EQ (CreatePolicyBlockTable (0x100, &Table), EFI_OUT_OF_RESOURCES);
  // Cleared at once, because the flag is global and would make later allocations fail too.
  gTestPoolExhausted = false;
}

TEST_F (PolicyBlockTable, AddPlacesBlocksBackToBack)
{
  // Sized for exactly two blocks, so the second one uses the last free byte.
  POLICY_BLOCK_TABLE  *Table = NewTable (36 + 40 + 32);
  VOID                *First;
  VOID                *Second;
  ASSERT_EQ (Add (Table, gBlockA, 40, &First, 3), EFI_SUCCESS);
  ASSERT_EQ (Add (Table, gBlockB, 32, &Second), EFI_SUCCESS);

  UINT8  *Base = reinterpret_cast<UINT8 *>(Table);
  EXPECT_EQ (static_cast<UINT8 *>(First), Base + 36);
  EXPECT_EQ (static_cast<UINT8 *>(Second), Base + 36 + 40);
  EXPECT_EQ (Table->BlockCount, 2);
  EXPECT_EQ (Table->FreeBytes, 0u);
  EXPECT_EQ (static_cast<POLICY_BLOCK_HEADER *>(First)->Revision, 3);
  // The payload stays zero.
  for (int Index = 28; Index < 40; Index++) {
    EXPECT_EQ (static_cast<UINT8 *>(First)[Index], 0);
  }

  // Full: nothing more fits.
  EXPECT_EQ (Add (Table, gBlockC, 28), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Table->BlockCount, 2);
  FreePool (Table);
}

TEST_F (PolicyBlockTable, AddRefusesBadLengthsAndChangesNothing)
{
  POLICY_BLOCK_TABLE  *Table = NewTable (0x100);
  // A copy of the whole table, so the comparison at the end also catches a changed count or free
  // size.
  std::vector<UINT8>  Before (reinterpret_cast<UINT8 *>(Table), reinterpret_cast<UINT8 *>(Table) + 0x100);

  // Not a multiple of 4, and shorter than the 28-byte header (which would
  // otherwise still copy 28 bytes and count a block that is not there).
  for (UINT16 Length : { 0x22, 0x00, 0x04, 0x18 }) {
    EXPECT_EQ (Add (Table, gBlockA, Length), EFI_INVALID_PARAMETER) << Length;
  }

  // This length is valid in itself but larger than the 0x100 - 36 = 220 free bytes, hence the
  // different status.
  EXPECT_EQ (Add (Table, gBlockA, 0x100), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (std::memcmp (Before.data (), Table, 0x100), 0);
  FreePool (Table);
}

TEST_F (PolicyBlockTable, FindReturnsFirstOfDuplicatesAndLeavesOutputWhenMissing)
{
  POLICY_BLOCK_TABLE  *Table = NewTable (0x200);
  VOID                *First;
  VOID                *Second;
  ASSERT_EQ (Add (Table, gBlockA, 48, &First), EFI_SUCCESS);
  ASSERT_EQ (Add (Table, gBlockB, 64), EFI_SUCCESS);
  // Adding does not look for duplicates. The second copy lands at 36 + 48 + 64 = 148, and a walk
  // from the start meets the one at 36 first.
  ASSERT_EQ (Add (Table, gBlockA, 48, &Second), EFI_SUCCESS);

  VOID  *Found = nullptr;
  EXPECT_EQ (FindPolicyBlock (Table, &gBlockA, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, First);

  Found = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ (FindPolicyBlock (Table, &gBlockC, &Found), EFI_NOT_FOUND);
  EXPECT_EQ (Found, reinterpret_cast<VOID *>(0x1234));
  FreePool (Table);

  POLICY_BLOCK_TABLE  *Empty = NewTable (0x41);
  EXPECT_EQ (FindPolicyBlock (Empty, &gBlockA, &Found), EFI_NOT_FOUND);
  FreePool (Empty);
}

TEST_F (PolicyBlockTable, FindStopsAtTheTableLengthOfATruncatedTable)
{
  // A table of three 48-byte blocks whose header claims ten blocks and whose
  // length ends inside the third block: the walk stops at the length.
  std::vector<UINT8>  Buffer (0x400, 0);
  POLICY_BLOCK_TABLE  *Table = reinterpret_cast<POLICY_BLOCK_TABLE *>(Buffer.data ());
  // The length is 152. The third block starts at 132, so only 20 of its 28 header bytes lie inside
  // the table.
  Table->Header.Length = 36 + 48 + 48 + 20;
  Table->BlockCount    = 10;
  for (int Index = 0; Index < 3; Index++) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *>(Buffer.data () + 36 + 48 * Index);
    Header->Length = 48;
    // The third header really is in the buffer with a matching GUID, so a walk that trusted
    // BlockCount would find it.
    Header->Guid   = (Index == 2) ? gBlockC : gBlockB;
  }

  VOID  *Found = nullptr;
  EXPECT_EQ (FindPolicyBlock (Table, &gBlockB, &Found), EFI_SUCCESS);
  EXPECT_EQ (FindPolicyBlock (Table, &gBlockC, &Found), EFI_NOT_FOUND);

  // A block of length 0 ends the walk instead of looping on itself.
  reinterpret_cast<POLICY_BLOCK_HEADER *>(Buffer.data () + 36)->Length = 0;
  // The length now covers the whole buffer, so only the zero block length can end the walk, not
  // the end of the table.
  Table->Header.Length = 0x400;
  EXPECT_EQ (FindPolicyBlock (Table, &gBlockC, &Found), EFI_NOT_FOUND);
}

TEST_F (PolicyBlockTable, AddListRunsLoadersOfAddedBlocksAndReturnsLastStatus)
{
  const POLICY_BLOCK_DEFAULTS_ENTRY  List[] = {
    { &gBlockA, 40, 0x0102, FillDefaults },
    { &gBlockB, 0x400, 1, FillDefaults },     // does not fit: no loader call
    { &gBlockC, 32, 7, nullptr },
  };
  // The sum covers block lengths alone; whoever sizes a table from it has to add the 36-byte table
  // header.
  EXPECT_EQ (PolicyBlockListSize (List, 3), 40u + 0x400u + 32u);

  // Room for the first and third entries only. The entry that does not fit must neither end the
  // list nor use up space.
  POLICY_BLOCK_TABLE  *Table = NewTable (36 + 40 + 32);
  gLoaderCalls = 0;
  EXPECT_EQ (AddPolicyBlockList (Table, List, 3), EFI_SUCCESS);   // the last entry fits
  EXPECT_EQ (gLoaderCalls, 1);
  EXPECT_EQ (Table->BlockCount, 2);

  VOID  *Block;
  ASSERT_EQ (FindPolicyBlock (Table, &gBlockA, &Block), EFI_SUCCESS);
  // The entry's revision is wider than the header's one byte, so 0x0102 is cut to 0x02.
  EXPECT_EQ (static_cast<POLICY_BLOCK_HEADER *>(Block)->Revision, 0x02);
  EXPECT_EQ (static_cast<UINT8 *>(Block)[28], 0x5A);
  ASSERT_EQ (FindPolicyBlock (Table, &gBlockC, &Block), EFI_SUCCESS);
  EXPECT_EQ (static_cast<POLICY_BLOCK_HEADER *>(Block)->Revision, 7);
  EXPECT_EQ (FindPolicyBlock (Table, &gBlockB, &Block), EFI_NOT_FOUND);

  // A short block that ends the table is found as well.
  POLICY_BLOCK_TABLE  *Exact = NewTable (36 + 28 + 28);
  // The second block runs from 64 to 92, exactly the table length, so the walk must accept a block
  // that ends on the limit, even one with no payload.
  ASSERT_EQ (Add (Exact, gBlockA, 28), EFI_SUCCESS);
  ASSERT_EQ (Add (Exact, gBlockB, 28), EFI_SUCCESS);
  EXPECT_EQ (FindPolicyBlock (Exact, &gBlockB, &Block), EFI_SUCCESS);
  FreePool (Exact);

  // The list's result is that of its last entry.
  const POLICY_BLOCK_DEFAULTS_ENTRY  Tail[] = { { &gBlockB, 0x400, 1, FillDefaults } };
  EXPECT_EQ (AddPolicyBlockList (Table, Tail, 1), EFI_OUT_OF_RESOURCES);
  // An empty list has no last entry and counts as success.
  EXPECT_EQ (AddPolicyBlockList (Table, Tail, 0), EFI_SUCCESS);
  FreePool (Table);
}

TEST_F (PolicyBlockTable, InstallAsPpiAndPolicyBitsReadFromIt)
{
  EXPECT_FALSE (PchGeneralBit2IsSet ());   // no PPI yet
  EXPECT_FALSE (ReadPchPmOptionBit14 ());

  POLICY_BLOCK_TABLE  *Table = NewTable (0x200);
  VOID                *General;
  VOID                *Pm;
  ASSERT_EQ (Add (Table, gPchGeneralBlockGuid, 0x20, &General), EFI_SUCCESS);
  // The PPI is the table itself, not a copy, so blocks and bits changed after the installation are
  // seen by later readers. The rest of this test relies on that.
  ASSERT_EQ (InstallPolicyBlockTablePpi (&gPostMemoryPolicyPpiGuid, Table), EFI_SUCCESS);
  ASSERT_EQ (InstalledPpis ().size (), 1u);
  // 0x10 marks a PPI descriptor and 0x80000000 ends the descriptor list, which a single descriptor
  // needs.
  EXPECT_EQ (InstalledPpis ()[0]->Flags, 0x80000010u);
  EXPECT_EQ (InstalledPpis ()[0]->Ppi, Table);

  EXPECT_FALSE (PchGeneralBit2IsSet ());
  // Offset 0x1C is 28, the first byte after the block header; 0x04 is bit 2.
  static_cast<UINT8 *>(General)[0x1C] = 0x04;
  EXPECT_TRUE (PchGeneralBit2IsSet ());
  EXPECT_FALSE (ReadPchPmOptionBit14 ());   // no PCH_PM_BLOCK
  ASSERT_EQ (Add (Table, gPchPmBlockGuid, 0x2C, &Pm), EFI_SUCCESS);
  // Bit 6 of byte 0x25 is bit 14 of the 16-bit value that starts at 0x24, since 8 + 6 = 14.
  static_cast<UINT8 *>(Pm)[0x25] = 0x40;
  EXPECT_TRUE (ReadPchPmOptionBit14 ());

  // No descriptor: nothing is installed.
  gTestPoolExhausted = true;
  EXPECT_EQ (InstallPolicyBlockTablePpi (&gBlockA, Table), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (InstalledPpis ().size (), 1u);
}
