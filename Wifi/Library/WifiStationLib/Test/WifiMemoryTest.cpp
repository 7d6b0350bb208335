// Page pool and tagged allocator of the Wi-Fi memory services, against a
// boot-services stand-in that frames pool blocks like the DXE core.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeBootServices.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>

namespace {

constexpr uint64_t  kPage = 4096;

class WifiMemoryTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    std::memset (&gWifiPagePool, 0, sizeof (gWifiPagePool));
  }

  void TearDown () override
  {
    FreeAllMemPagePools ();
  }

  uint64_t Take (uint32_t Pages)
  {
    UINT64  Address = 0;
    EXPECT_EQ (AllocateMemPoolPages (&Address, Pages), EFI_SUCCESS);
    return Address;
  }

  wifitest::FakeBootServices  Bs;
};

// --- tagged allocator -------------------------------------------------------

TEST_F (WifiMemoryTest, TaggedAllocationIsRoundedZeroedAndFreedOnce)
{
  uint8_t  *Buffer = static_cast<uint8_t *>(AllocateTaggedPool (13, "Test"));
  ASSERT_NE (Buffer, nullptr);
  ASSERT_EQ (Bs.Pool.count (reinterpret_cast<uintptr_t>(Buffer)), 1u);
  EXPECT_EQ (Bs.Pool[reinterpret_cast<uintptr_t>(Buffer)], 16u);
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ (Buffer[Index], 0) << Index;
  }
  EXPECT_EQ (FreeTaggedPool (Buffer, "Test", __LINE__), EFI_SUCCESS);
  EXPECT_TRUE (Bs.Pool.empty ());
}

TEST_F (WifiMemoryTest, TaggedAllocationFailures)
{
  Bs.FailAllocatePool = 1;
  EXPECT_EQ (AllocateTaggedPool (32, "Test"), nullptr);
  EXPECT_EQ (AllocateTaggedPool (MAX_UINTN, "Test"), nullptr);
  EXPECT_TRUE (Bs.Pool.empty ());
  EXPECT_EQ (FreeTaggedPool (nullptr, "Test", __LINE__), EFI_INVALID_PARAMETER);
}

// A damaged or foreign framing is refused and nothing is freed.
TEST_F (WifiMemoryTest, DamagedFramingIsRefusedWithNothingFreed)
{
  struct Damage {
    const char  *What;
    long        Offset;        // from the data start; tail offsets from the data end
    bool        FromEnd;
    uint8_t     Value;
  };
  const Damage  Cases[] = {
    { "head signature", -24, false, 'X' },
    { "head size low byte", -8, false, 0x08 },
    { "head size high byte", -1, false, 0x40 },
    { "tail signature", 0, true, 'X' },
    { "tail size", 8, true, 0x99 },
  };

  for (const Damage &Case : Cases) {
    uint8_t  *Buffer = static_cast<uint8_t *>(AllocateTaggedPool (40, "Test"));
    ASSERT_NE (Buffer, nullptr);
    uint8_t  *Where = Case.FromEnd ? Buffer + 40 + Case.Offset : Buffer + Case.Offset;
    uint8_t  Saved  = *Where;
    *Where = Case.Value;
    EXPECT_EQ (FreeTaggedPool (Buffer, "Test", __LINE__), EFI_INVALID_PARAMETER) << Case.What;
    EXPECT_EQ (Bs.Pool.count (reinterpret_cast<uintptr_t>(Buffer)), 1u) << Case.What;
    EXPECT_EQ (Bs.PoolFrees, 0u) << Case.What;
    *Where = Saved;
    EXPECT_EQ (FreeTaggedPool (Buffer, "Test", __LINE__), EFI_SUCCESS) << Case.What;
    Bs.PoolFrees = 0;
  }
}

TEST_F (WifiMemoryTest, ForeignBufferIsRefused)
{
  alignas (8) uint8_t  Foreign[64] = {};
  EXPECT_EQ (FreeTaggedPool (Foreign + 24, "Test", __LINE__), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs.PoolFrees, 0u);
}

// --- page pool --------------------------------------------------------------

TEST_F (WifiMemoryTest, PagesComeFromFourMegabyteBlocksBelow4GiB)
{
  uint64_t  First = Take (1024);
  EXPECT_EQ (gWifiPagePool.BlockCount, 1u);
  EXPECT_EQ (First % kPage, 0u);
  EXPECT_LT (First + 1024 * kPage - 1, 0x100000000ULL);
  EXPECT_EQ (gWifiPagePool.Tail->FreePages, 0u);

  uint64_t  Next = Take (1);
  EXPECT_EQ (gWifiPagePool.BlockCount, 2u);
  EXPECT_EQ (Bs.Pages.size (), 2u);
  EXPECT_EQ (Next, gWifiPagePool.Tail->Base);
  EXPECT_EQ (gWifiPagePool.Head->Next, gWifiPagePool.Tail);
}

TEST_F (WifiMemoryTest, InvalidRequests)
{
  UINT64  Address = 0;
  EXPECT_EQ (AllocateMemPoolPages (&Address, 1025), EFI_INVALID_PARAMETER);
  EXPECT_EQ (AllocateMemPoolPages (nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gWifiPagePool.BlockCount, 0u);

  uint64_t  Page = Take (4);
  EXPECT_EQ (FreeMemPoolPages (Page + 8, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (FreeMemPoolPages (0x1000, 1), EFI_NOT_FOUND);
  EXPECT_EQ (gWifiPagePool.Head->ReturnedPages, 0u);
}

TEST_F (WifiMemoryTest, NoBlockGivesOutOfResourcesAndLeaksNothing)
{
  UINT64  Address = 0;
  Bs.FailAllocatePages = 1;
  EXPECT_EQ (AllocateMemPoolPages (&Address, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (Bs.Pool.empty ());
  EXPECT_EQ (gWifiPagePool.BlockCount, 0u);
  EXPECT_EQ (gWifiPagePool.Head, nullptr);
}

// Pages left in a block too small for a request wait until the newer block
// has gone back.
TEST_F (WifiMemoryTest, LeftoverPagesAreHandedOutAfterTheNewerBlockIsReleased)
{
  uint64_t  A = Take (500);
  uint64_t  B = Take (600);
  EXPECT_EQ (gWifiPagePool.BlockCount, 2u);
  uint64_t  C = Take (424);
  EXPECT_EQ (C, B + 600 * kPage);
  EXPECT_EQ (gWifiPagePool.BlockCount, 2u);

  EXPECT_EQ (FreeMemPoolPages (B, 600), EFI_SUCCESS);
  EXPECT_EQ (FreeMemPoolPages (C, 424), EFI_SUCCESS);
  EXPECT_EQ (gWifiPagePool.BlockCount, 1u);
  EXPECT_EQ (Bs.Pages.count (B), 0u);

  EXPECT_EQ (Take (1), A + 500 * kPage);
  EXPECT_EQ (FreeMemPoolPages (B, 1), EFI_NOT_FOUND);
}

TEST_F (WifiMemoryTest, ReturningAPageTwiceChangesNothing)
{
  uint64_t  Base = Take (16);
  EXPECT_EQ (FreeMemPoolPages (Base + 3 * kPage, 2), EFI_SUCCESS);
  EXPECT_EQ (gWifiPagePool.Head->ReturnedPages, 2u);
  EXPECT_EQ (FreeMemPoolPages (Base + 3 * kPage, 1), EFI_NOT_FOUND);
  EXPECT_EQ (FreeMemPoolPages (Base + 4 * kPage, 1), EFI_NOT_FOUND);
  EXPECT_EQ (gWifiPagePool.Head->ReturnedPages, 2u);
}

// Mended: the range is bounded by the block and only pages going from in
// use to returned are counted, so a block is never released while pages of
// it are still in use.
TEST_F (WifiMemoryTest, FreeRangeIsBoundedAndCountsOnlyPagesInUse)
{
  uint64_t  Base = Take (1024);
  MEM_PAGE_POOL_BLOCK  *Block = gWifiPagePool.Head;

  // Past the block's last page: refused, nothing marked.
  EXPECT_EQ (FreeMemPoolPages (Base + 1020 * kPage, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Block->ReturnedPages, 0u);
  EXPECT_EQ (Block->Returned[1020], 0);

  // Overlapping ranges count each page once.
  EXPECT_EQ (FreeMemPoolPages (Base + 10 * kPage, 10), EFI_SUCCESS);
  EXPECT_EQ (FreeMemPoolPages (Base, 15), EFI_SUCCESS);
  EXPECT_EQ (Block->ReturnedPages, 20u);

  // 1004 more pages by page count would reach 1024 with page 20 still in use.
  EXPECT_EQ (FreeMemPoolPages (Base + 21 * kPage, 1003), EFI_SUCCESS);
  EXPECT_EQ (Block->ReturnedPages, 1023u);
  EXPECT_EQ (gWifiPagePool.BlockCount, 1u);
  EXPECT_EQ (Bs.Pages.count (Base), 1u);

  // The last page in use releases the block.
  EXPECT_EQ (FreeMemPoolPages (Base + 20 * kPage, 1), EFI_SUCCESS);
  EXPECT_EQ (gWifiPagePool.BlockCount, 0u);
  EXPECT_EQ (Bs.Pages.count (Base), 0u);
  EXPECT_TRUE (Bs.Pool.empty ());
  EXPECT_EQ (gWifiPagePool.Head, nullptr);
  EXPECT_EQ (gWifiPagePool.Tail, nullptr);
}

TEST_F (WifiMemoryTest, PagesNeverHandedOutCannotBeReturned)
{
  uint64_t  Base = Take (10);
  EXPECT_EQ (FreeMemPoolPages (Base + 100 * kPage, 1), EFI_NOT_FOUND);
  EXPECT_EQ (FreeMemPoolPages (Base + 8 * kPage, 20), EFI_SUCCESS);
  EXPECT_EQ (gWifiPagePool.Head->ReturnedPages, 2u);
  EXPECT_EQ (gWifiPagePool.Head->Returned[10], 0);
}

TEST_F (WifiMemoryTest, FailedBlockReleaseReportsAndKeepsTheRecord)
{
  uint64_t  Base = Take (1024);
  Bs.FailFreePages = 1;
  EXPECT_EQ (FreeMemPoolPages (Base, 1024), EFI_DEVICE_ERROR);
  EXPECT_EQ (gWifiPagePool.Head, nullptr);
  EXPECT_EQ (Bs.Pool.size (), 1u);
  EXPECT_EQ (Bs.Pages.count (Base), 1u);
}

TEST_F (WifiMemoryTest, FreeAllReturnsEveryBlock)
{
  Take (1024);
  Take (1024);
  Take (3);
  gWifiPagePool.PoolCreated = TRUE;
  EXPECT_EQ (Bs.Pages.size (), 3u);
  FreeAllMemPagePools ();
  EXPECT_TRUE (Bs.Pages.empty ());
  EXPECT_TRUE (Bs.Pool.empty ());
  EXPECT_EQ (gWifiPagePool.BlockCount, 0u);
  EXPECT_FALSE (gWifiPagePool.PoolCreated);
  EXPECT_EQ (gWifiPagePool.Head, nullptr);
}

// Pages taken through the memory protocol while no pool exists (it stays
// installed when the pool is gone) make the pool's first block; the next
// adapter start keeps that block instead of starting the list afresh.
TEST_F (WifiMemoryTest, PagesTakenBeforeTheStartStayInThePool)
{
  EFI_HANDLE  Controller = reinterpret_cast<EFI_HANDLE>(0x1234);
  UINT64      Early      = Take (2);
  EXPECT_TRUE (gWifiPagePool.PoolCreated);

  ASSERT_EQ (WifiMemoryServicesStart (Controller), EFI_SUCCESS);
  EXPECT_EQ (Bs.Pages.size (), 1u);
  EXPECT_EQ (gWifiPagePool.BlockCount, 1u);
  EXPECT_EQ (Take (1), Early + 2 * kPage);
  EXPECT_EQ (FreeMemPoolPages (Early, 2), EFI_SUCCESS);

  FreeAllMemPagePools ();
  EXPECT_TRUE (Bs.Pages.empty ());
}

// Stop and start on the same controller: the pool is rebuilt, the protocol
// is installed once and keeps pointing at the same table.
TEST_F (WifiMemoryTest, StartInstallsTheProtocolOnceAndRebuildsThePool)
{
  EFI_HANDLE  Controller = reinterpret_cast<EFI_HANDLE>(0x1234);
  ASSERT_EQ (WifiMemoryServicesStart (Controller), EFI_SUCCESS);
  EXPECT_TRUE (gWifiPagePool.PoolCreated);
  EXPECT_EQ (Bs.Pages.size (), 1u);

  FreeAllMemPagePools ();
  EXPECT_TRUE (Bs.Pages.empty ());
  ASSERT_EQ (WifiMemoryServicesStart (Controller), EFI_SUCCESS);
  EXPECT_EQ (Bs.InstallCalls, 1);
  EXPECT_EQ (Bs.Pages.size (), 1u);

  VOID  *Interface = nullptr;
  ASSERT_EQ (gBS->HandleProtocol (Controller, &gWifiMemoryProtocolGuid, &Interface), EFI_SUCCESS);
  WIFI_MEMORY_PROTOCOL  *Memory = static_cast<WIFI_MEMORY_PROTOCOL *>(Interface);
  EXPECT_EQ (Memory, &gWifiMemoryProtocol);

  // The protocol's slots work on the same pool.
  UINT64  Page = 0;
  ASSERT_EQ (Memory->AllocateMemPoolPages (&Page, 1), EFI_SUCCESS);
  EXPECT_EQ (Page, gWifiPagePool.Head->Base);
  EXPECT_EQ (Memory->FreeMemPoolPages (Page, 1), EFI_SUCCESS);
  VOID  *Record = Memory->AllocateTaggedPool (24, "Test");
  ASSERT_NE (Record, nullptr);
  EXPECT_EQ (Memory->FreeTaggedPool (Record, "Test", __LINE__), EFI_SUCCESS);

  Bs.FailAllocatePages = 1;
  FreeAllMemPagePools ();
  EXPECT_EQ (WifiMemoryServicesStart (Controller), EFI_OUT_OF_RESOURCES);
}

}  // namespace
