/** @file
  Pool framing where the firmware puts it, FreePool's checks, failing the
  nth allocation, and pages below 4 GiB.
**/
#include <DxeTest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

class DxeMemoryTest : public fw::DxeTest {
protected:
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap ()
  {
    UINTN   MapSize = 0, MapKey, DescriptorSize;
    UINT32  Version;
    EXPECT_EQ (BS ()->GetMemoryMap (&MapSize, nullptr, &MapKey, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
    std::vector<EFI_MEMORY_DESCRIPTOR>  Map (MapSize / sizeof (EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ (BS ()->GetMemoryMap (&MapSize, Map.data (), &MapKey, &DescriptorSize, &Version), EFI_SUCCESS);
    EXPECT_EQ (DescriptorSize, sizeof (EFI_MEMORY_DESCRIPTOR));
    Map.resize (MapSize / sizeof (EFI_MEMORY_DESCRIPTOR));
    return Map;
  }
};

// A platform of its own: 640 KB at 0, 16 MB at 256 MB and 64 MB at 512 MB,
// the last MB of which the phase before allocated.
class DxeBoardMemoryTest : public DxeMemoryTest {
protected:
  static constexpr uint64_t  kLowBase = 0x10000000, kLowSize = 16ull << 20;
  static constexpr uint64_t  kHighBase = 0x20000000, kHighSize = 64ull << 20;
  static constexpr uint64_t  kTakenBase = kHighBase + kHighSize - (1ull << 20);

  void SetUp () override
  {
    fw::Dxe ().SetSystemMemory ({
      { 0, 0xA0000, EfiConventionalMemory },
      { kLowBase, kLowSize, EfiConventionalMemory },
      { kHighBase, kHighSize, EfiConventionalMemory },
      { kTakenBase, 1ull << 20, EfiBootServicesData },
    });
    DxeMemoryTest::SetUp ();
  }

  void TearDown () override
  {
    fw::Dxe ().SetSystemMemory ({});
    DxeMemoryTest::TearDown ();
  }

  static bool Inside (uint64_t Address, uint64_t Size)
  {
    return ((Address >= kLowBase) && (Address + Size <= kLowBase + kLowSize)) ||
           ((Address >= kHighBase) && (Address + Size <= kTakenBase));
  }
};

UINT32 U32At (const VOID *Base, INTN Offset)
{
  UINT32  Value;
  std::memcpy (&Value, (const UINT8 *)Base + Offset, sizeof (Value));
  return Value;
}

UINT64 U64At (const VOID *Base, INTN Offset)
{
  UINT64  Value;
  std::memcpy (&Value, (const UINT8 *)Base + Offset, sizeof (Value));
  return Value;
}

constexpr UINT32  kHead = SIGNATURE_32 ('p', 'h', 'd', '0');
constexpr UINT32  kTail = SIGNATURE_32 ('p', 't', 'a', 'l');

TEST_F (DxeMemoryTest, PoolFramingIsWhereTheFirmwarePutsIt)
{
  for (UINTN Size : { 0, 1, 13, 16, 4095 }) {
    VOID  *Buffer = nullptr;
    ASSERT_EQ (BS ()->AllocatePool (EfiBootServicesData, Size, &Buffer), EFI_SUCCESS);
    ASSERT_NE (Buffer, nullptr);
    EXPECT_EQ ((UINTN)Buffer % 8, 0u);
    UINT64  Data  = (Size + 7) & ~7ULL;
    UINT64  Total = 24 + Data + 16;
    EXPECT_EQ (U32At (Buffer, -24), kHead) << "size " << Size;
    EXPECT_EQ (U64At (Buffer, -8), Total) << "size " << Size;
    EXPECT_EQ (U32At (Buffer, (INTN)Data), kTail) << "size " << Size;
    EXPECT_EQ (U64At (Buffer, (INTN)Data + 8), Total) << "size " << Size;
    std::memset (Buffer, 0x5A, Size);
    EXPECT_EQ (BS ()->FreePool (Buffer), EFI_SUCCESS);
  }
}

TEST_F (DxeMemoryTest, FreePoolRefusesADamagedBlock)
{
  struct Damage {
    const char  *What;
    INTN        Offset;   // from the buffer; 13 bytes are asked, so the data is 16
  };
  const Damage  Cases[] = {
    { "head signature", -24 }, { "head size", -8 }, { "tail signature", 16 }, { "tail size", 24 },
  };
  for (const Damage &D : Cases) {
    VOID  *Buffer;
    ASSERT_EQ (BS ()->AllocatePool (EfiBootServicesData, 13, &Buffer), EFI_SUCCESS);
    size_t  InUse = fw::Dxe ().PoolBlocksInUse ();
    UINT8   *Byte = (UINT8 *)Buffer + D.Offset;
    UINT8   Saved = *Byte;
    *Byte ^= 0x40;
    EXPECT_EQ (BS ()->FreePool (Buffer), EFI_INVALID_PARAMETER) << D.What;
    EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), InUse) << D.What << ": nothing freed";
    *Byte = Saved;
    EXPECT_EQ (BS ()->FreePool (Buffer), EFI_SUCCESS) << D.What;
    EXPECT_EQ (BS ()->FreePool (Buffer), EFI_INVALID_PARAMETER) << "freed twice";
  }
  int  NotPool[8] = {};
  EXPECT_EQ (BS ()->FreePool (&NotPool[6]), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BS ()->FreePool (nullptr), EFI_INVALID_PARAMETER);
}

TEST_F (DxeMemoryTest, TheNthAllocationFails)
{
  VOID                  *A, *B, *C;
  EFI_PHYSICAL_ADDRESS  Pages;
  fw::Dxe ().FailNthAllocation (2);
  EXPECT_EQ (BS ()->AllocatePool (EfiBootServicesData, 8, &A), EFI_SUCCESS);
  EXPECT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (BS ()->AllocatePool (EfiBootServicesData, 8, &B), EFI_SUCCESS);
  fw::Dxe ().FailNthAllocation (1);
  EXPECT_EQ (BS ()->AllocatePool (EfiBootServicesData, 8, &C), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (C, nullptr);
  EXPECT_EQ (fw::Dxe ().AllocationCount (), 4u);

  fw::Dxe ().FailNthAllocation (1);
  UINTN       Count;
  EFI_HANDLE  *Handles;
  EXPECT_EQ (BS ()->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, &Handles), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (BS ()->FreePool (A), EFI_SUCCESS);
  EXPECT_EQ (BS ()->FreePool (B), EFI_SUCCESS);
}

TEST_F (DxeMemoryTest, PagesForEveryAllocateType)
{
  EFI_PHYSICAL_ADDRESS  Low = 0xFFFFFFFF;
  ASSERT_EQ (BS ()->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1024, &Low), EFI_SUCCESS);
  EXPECT_EQ (Low & EFI_PAGE_MASK, 0u);
  EXPECT_LE (Low + 1024 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFULL);
  std::memset ((VOID *)(UINTN)Low, 0xA5, 1024 * EFI_PAGE_SIZE);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), 1024u);

  //
  // Part of an allocation can go back, and what went back can be asked
  // for by address.
  //
  EFI_PHYSICAL_ADDRESS  Middle = Low + 16 * EFI_PAGE_SIZE;
  EXPECT_EQ (BS ()->FreePages (Middle, 4), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), 1020u);
  EXPECT_EQ (BS ()->FreePages (Middle, 1), EFI_NOT_FOUND);
  EXPECT_EQ (BS ()->FreePages (Middle + 1, 1), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS  At = Middle;
  EXPECT_EQ (BS ()->AllocatePages (AllocateAddress, EfiBootServicesData, 4, &At), EFI_SUCCESS);
  EXPECT_EQ (At, Middle);
  At = Low;
  EXPECT_EQ (BS ()->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &At), EFI_NOT_FOUND) << "taken";

  EFI_PHYSICAL_ADDRESS  Any;
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesCode, 3, &Any), EFI_SUCCESS);
  EXPECT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiConventionalMemory, 1, &Any), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BS ()->AllocatePages ((EFI_ALLOCATE_TYPE)7, EfiBootServicesData, 1, &Any), EFI_INVALID_PARAMETER);

  //
  // The map: the low part, the 4 pages, the high part and the 3 pages, and
  // free memory around them; together they are the platform's memory.
  //
  std::vector<EFI_MEMORY_DESCRIPTOR>  Map = MemoryMap ();
  uint64_t                            Free = 0, Allocated = 0;
  std::vector<std::pair<uint64_t, uint64_t>>  Taken;
  for (const EFI_MEMORY_DESCRIPTOR &D : Map) {
    if (D.Type == EfiConventionalMemory) {
      Free += D.NumberOfPages;
    } else {
      Allocated += D.NumberOfPages;
      Taken.push_back ({ D.PhysicalStart, D.NumberOfPages });
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>>  Expected = { { Low, 16 }, { Middle, 4 }, { Middle + 4 * EFI_PAGE_SIZE, 1004 }, { Any, 3 } };
  std::sort (Expected.begin (), Expected.end ());
  EXPECT_EQ (Taken, Expected) << "sorted by address";
  EXPECT_EQ ((Free + Allocated) << EFI_PAGE_SHIFT, fw::Dxe ().SystemMemoryBytes ());

  EXPECT_EQ (BS ()->FreePages (Any, 3), EFI_SUCCESS);
  EXPECT_EQ (BS ()->FreePages (Low, 1024), EFI_NOT_FOUND) << "the range spans two allocations now";
  EXPECT_EQ (BS ()->FreePages (Low, 16), EFI_SUCCESS);
}

TEST_F (DxeMemoryTest, TheDefaultPlatformHasEightGiB)
{
  EXPECT_EQ (fw::Dxe ().SystemMemoryBytes (), (8ull << 30) - (1ull << 20));
  EXPECT_EQ (fw::Dxe ().FreeMemoryBytes (), fw::Dxe ().SystemMemoryBytes ());
  // The recovery's scratch disk and the disks of a 3 GB image fit; a 9 GB
  // disk does not.
  EFI_PHYSICAL_ADDRESS  Scratch, Big;
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiReservedMemoryType, (1024ull << 20) >> 12, &Scratch), EFI_SUCCESS);
  EXPECT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiReservedMemoryType, (9000ull << 20) >> 12, &Big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (BS ()->FreePages (Scratch, (1024ull << 20) >> 12), EFI_SUCCESS);
}

TEST_F (DxeBoardMemoryTest, PagesAndPoolComeFromThePlatformsMemoryAndNothingElse)
{
  const uint64_t  MB = 1ull << 20;
  uint64_t        MinAddress = 0x10000;
  if (FILE *F = std::fopen ("/proc/sys/vm/mmap_min_addr", "r")) {
    unsigned long long  Value;
    if (std::fscanf (F, "%llu", &Value) == 1) {
      MinAddress = (Value + 0xFFF) & ~0xFFFull;
    }
    std::fclose (F);
  }
  const uint64_t  Total = 0xA0000 + kLowSize + kHighSize - MB;
  ASSERT_EQ (fw::Dxe ().SystemMemoryBytes (), Total);
  ASSERT_EQ (fw::Dxe ().FreeMemoryBytes (), Total);
  // The host maps nothing below mmap_min_addr: that part is held elsewhere.
  EXPECT_EQ (fw::Dxe ().BoardMemoryBytes (), Total - std::min<uint64_t> (MinAddress, 0xA0000));

  //
  // A request that only the lower of two free pieces holds goes to the top
  // of that piece, not across the allocation between them; what is freed
  // joins its neighbours again.
  //
  EFI_PHYSICAL_ADDRESS  Split = kHighBase + 40 * MB, Piece;
  ASSERT_EQ (BS ()->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &Split), EFI_SUCCESS);
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, 30 * MB / EFI_PAGE_SIZE, &Piece), EFI_SUCCESS);
  EXPECT_EQ (Piece, kHighBase + 10 * MB);
  EXPECT_EQ (BS ()->FreePages (Split, 1), EFI_SUCCESS);
  EXPECT_EQ (BS ()->FreePages (Piece, 30 * MB / EFI_PAGE_SIZE), EFI_SUCCESS);

  //
  // The largest free range is the high one less its allocated MB: a
  // request of that size lands there, at the board's own address; one page
  // more than any range holds does not fit.
  //
  EFI_PHYSICAL_ADDRESS  High;
  EXPECT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, (kHighSize - MB) / EFI_PAGE_SIZE + 1, &High),
             EFI_OUT_OF_RESOURCES);
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, (kHighSize - MB) / EFI_PAGE_SIZE, &High), EFI_SUCCESS);
  EXPECT_EQ (High, kHighBase);
  EXPECT_TRUE (fw::Dxe ().IsBoardMemory (High, kHighSize - MB));
  std::memset ((VOID *)(UINTN)High, 0x3C, 2 * MB);
  std::memset ((VOID *)(UINTN)(High + kHighSize - 2 * MB), 0x3C, MB);   // its last page too

  //
  // Pool is counted against the same memory: a block as large as what is
  // left does not fit with its framing, and a block leaves the pages that
  // much less room.
  //
  VOID  *Block = nullptr;
  uint64_t  Left = fw::Dxe ().FreeMemoryBytes ();
  EXPECT_EQ (Left, Total - (kHighSize - MB));
  EXPECT_EQ (BS ()->AllocatePool (EfiBootServicesData, Left, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Block, nullptr);
  ASSERT_EQ (BS ()->AllocatePool (EfiBootServicesData, 8 * MB, &Block), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().FreeMemoryBytes (), Left - (8 * MB + 40));
  EFI_PHYSICAL_ADDRESS  Low;
  EXPECT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, kLowSize / EFI_PAGE_SIZE, &Low), EFI_OUT_OF_RESOURCES)
    << "the low range is free, but the pool holds half of it";
  ASSERT_EQ (BS ()->FreePool (Block), EFI_SUCCESS);
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, kLowSize / EFI_PAGE_SIZE, &Low), EFI_SUCCESS);
  EXPECT_EQ (Low, kLowBase);

  //
  // Addresses and limits: nothing outside the platform's memory, nothing
  // of the allocated MB; a limit below the free memory finds nothing.
  //
  for (EFI_PHYSICAL_ADDRESS At : std::vector<EFI_PHYSICAL_ADDRESS>{ kTakenBase, kHighBase + kHighSize, 0x30000000, kLowBase }) {
    EFI_PHYSICAL_ADDRESS  Address = At;
    EXPECT_EQ (BS ()->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &Address), EFI_NOT_FOUND) << std::hex << At;
  }
  EFI_PHYSICAL_ADDRESS  Limit = MinAddress - 1;
  EXPECT_EQ (BS ()->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &Limit), EFI_NOT_FOUND);
  Limit = 0xFFFFFFFF;
  EFI_PHYSICAL_ADDRESS  Small;
  ASSERT_EQ (BS ()->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 4, &Limit), EFI_SUCCESS);
  EXPECT_TRUE (fw::Dxe ().IsBoardMemory (Limit, 4 * EFI_PAGE_SIZE)) << std::hex << Limit;
  EXPECT_LT (Limit, 0xA0000u) << "the only free memory left";
  Small = Limit;

  //
  // Freed pages go back, read zero when they come again, and can be asked
  // for by address.
  //
  EXPECT_EQ (BS ()->FreePages (High + MB, 16), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS  Again = High + MB;
  ASSERT_EQ (BS ()->AllocatePages (AllocateAddress, EfiLoaderData, 16, &Again), EFI_SUCCESS);
  EXPECT_EQ (Again, High + MB);
  EXPECT_EQ (((const UINT8 *)(UINTN)Again)[5], 0);
  EXPECT_EQ (((const UINT8 *)(UINTN)High)[5], 0x3C);

  // The map holds the allocated MB where the phase before left it.
  bool  SawTaken = false;
  for (const EFI_MEMORY_DESCRIPTOR &D : MemoryMap ()) {
    if (D.PhysicalStart == kTakenBase) {
      SawTaken = (D.Type == EfiBootServicesData) && (D.NumberOfPages == 256);
    }
    if (D.Type != EfiConventionalMemory && D.PhysicalStart != kTakenBase) {
      EXPECT_TRUE (Inside (D.PhysicalStart, D.NumberOfPages * EFI_PAGE_SIZE) || (D.PhysicalStart < 0xA0000))
        << std::hex << D.PhysicalStart;
    }
  }
  EXPECT_TRUE (SawTaken);
  EXPECT_EQ (BS ()->FreePages (Small, 4), EFI_SUCCESS);

  //
  // Reset gives everything back.
  //
  fw::Dxe ().Reset ();
  EXPECT_EQ (fw::Dxe ().FreeMemoryBytes (), Total);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), 0u);
}

}  // namespace

namespace {

// The board window: from its start the program holds the addresses below
// 2 GiB, so a host mapping asked for at one of them does not get it, and a
// board range there is held at its own address whatever the host mapped in
// the meantime.
TEST_F (DxeBoardMemoryTest, NoHostMappingTakesABoardAddressBelowTwoGiB)
{
  const uint64_t  Free = 0x30000000, Size = 16ull << 20;   // not the platform's memory yet
  VOID  *Hint = (VOID *)(uintptr_t)(Free + Size / 2);
  VOID  *Got  = mmap (Hint, EFI_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ (Got, MAP_FAILED) << "the host mapped a page at a board address";

  fw::Dxe ().SetSystemMemory ({ { Free, Size, EfiConventionalMemory } });
  fw::Dxe ().Reset ();
  EXPECT_EQ (fw::Dxe ().SystemMemoryBytes (), Size);
  EXPECT_EQ (fw::Dxe ().BoardMemoryBytes (), Size);
  EXPECT_TRUE (fw::Dxe ().IsBoardMemory (Free, Size));
  EFI_PHYSICAL_ADDRESS  Page = 0;
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, Size / EFI_PAGE_SIZE, &Page), EFI_SUCCESS);
  EXPECT_EQ (Page, Free);
  if (Got != MAP_FAILED) {
    munmap (Got, EFI_PAGE_SIZE);
  }
}

// Two ranges of the description that follow one another (as resource
// descriptors often do) hold one allocation across their border, at the
// board's own address.
TEST_F (DxeBoardMemoryTest, RangesThatFollowOneAnotherHoldOneAllocation)
{
  const uint64_t  Base = 0x40000000, Half = 32ull << 20;
  fw::Dxe ().SetSystemMemory ({ { Base, Half, EfiConventionalMemory }, { Base + Half, Half, EfiConventionalMemory } });
  fw::Dxe ().Reset ();
  EFI_PHYSICAL_ADDRESS  Page = 0;
  ASSERT_EQ (BS ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, (3 * Half / 2) / EFI_PAGE_SIZE, &Page), EFI_SUCCESS);
  EXPECT_EQ (Page, Base + Half / 2);
  EXPECT_TRUE (fw::Dxe ().IsBoardMemory (Page, 3 * Half / 2));
  EXPECT_FALSE (fw::Dxe ().IsBoardMemory (Page, 2 * Half)) << "past the platform's memory";
}

}  // namespace
