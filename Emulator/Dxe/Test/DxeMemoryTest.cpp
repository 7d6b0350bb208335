/** @file
  Pool framing where the firmware puts it, FreePool's checks, failing the
  nth allocation, and pages below 4 GiB.
**/
#include <DxeTest.h>

#include <cstring>

namespace {

class DxeMemoryTest : public fw::DxeTest {};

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

  UINTN                  MapSize = 0, MapKey, DescriptorSize;
  UINT32                 Version;
  EXPECT_EQ (BS ()->GetMemoryMap (&MapSize, nullptr, &MapKey, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (MapSize, 4 * sizeof (EFI_MEMORY_DESCRIPTOR)) << "low part, the 4 pages, high part, the 3 pages";

  EXPECT_EQ (BS ()->FreePages (Any, 3), EFI_SUCCESS);
  EXPECT_EQ (BS ()->FreePages (Low, 1024), EFI_NOT_FOUND) << "the range spans two allocations now";
  EXPECT_EQ (BS ()->FreePages (Low, 16), EFI_SUCCESS);
}

}  // namespace
