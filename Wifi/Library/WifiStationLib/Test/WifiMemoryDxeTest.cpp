// The Wi-Fi memory services on the boot-service emulator: its pool blocks
// carry the DXE core's framing, its pages come from AllocateMaxAddress, and
// its TPL rules apply.
#include <DxeTest.h>

#include <cstring>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>

namespace {

// Marks a handle as the test's PCI controller.
EFI_GUID  kControllerGuid = { 0x5d1c6e20, 0x3b8e, 0x4a61, { 0x9c, 0x2e, 0x11, 0x7a, 0x42, 0x0b, 0x9e, 0x31 } };

class WifiMemoryDxeTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    gBS = BS ();
    std::memset (&gWifiPagePool, 0, sizeof (gWifiPagePool));
    PoolAtStart  = fw::DxeEmulator::Instance ().PoolBlocksInUse ();
    PagesAtStart = fw::DxeEmulator::Instance ().PagesInUse ();
  }

  void TearDown () override
  {
    FreeAllMemPagePools ();
    EXPECT_EQ (fw::DxeEmulator::Instance ().PoolBlocksInUse (), PoolAtStart);
    EXPECT_EQ (fw::DxeEmulator::Instance ().PagesInUse (), PagesAtStart);
    gBS = nullptr;
    fw::DxeTest::TearDown ();
  }

  size_t    PoolAtStart  = 0;
  uint64_t  PagesAtStart = 0;
};

TEST_F (WifiMemoryDxeTest, TaggedPoolChecksTheCoreFraming)
{
  auto  &Dxe = fw::DxeEmulator::Instance ();

  uint8_t  *Buffer = static_cast<uint8_t *>(AllocateTaggedPool (13, "Test"));
  ASSERT_NE (Buffer, nullptr);
  EXPECT_EQ (Dxe.PoolBlocksInUse (), PoolAtStart + 1);
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ (Buffer[Index], 0);
  }

  // Damaged tail size, then damaged head signature: refused, nothing freed.
  uint8_t  Saved = Buffer[16 + 8];
  Buffer[16 + 8] ^= 0x10;
  EXPECT_EQ (FreeTaggedPool (Buffer, "Test", __LINE__), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Dxe.PoolBlocksInUse (), PoolAtStart + 1);
  Buffer[16 + 8] = Saved;
  Buffer[-24]   ^= 0x01;
  EXPECT_EQ (FreeTaggedPool (Buffer, "Test", __LINE__), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Dxe.PoolBlocksInUse (), PoolAtStart + 1);
  Buffer[-24] ^= 0x01;

  EXPECT_EQ (FreeTaggedPool (Buffer, "Test", __LINE__), EFI_SUCCESS);
  EXPECT_EQ (Dxe.PoolBlocksInUse (), PoolAtStart);
}

TEST_F (WifiMemoryDxeTest, PagePoolBlocksComeAndGoWhole)
{
  auto  &Dxe = fw::DxeEmulator::Instance ();

  UINT64  First = 0;
  UINT64  Second = 0;
  ASSERT_EQ (AllocateMemPoolPages (&First, 1000), EFI_SUCCESS);
  ASSERT_EQ (AllocateMemPoolPages (&Second, 100), EFI_SUCCESS);
  EXPECT_EQ (Dxe.PagesInUse (), PagesAtStart + 2 * 1024);
  EXPECT_LT (First + 1000 * 4096, 0x100000000ULL);
  EXPECT_LT (Second + 100 * 4096, 0x100000000ULL);
  EXPECT_EQ (Dxe.CurrentTpl (), (EFI_TPL)TPL_APPLICATION);

  // The pages are ordinary memory.
  std::memset (reinterpret_cast<void *>(static_cast<uintptr_t>(Second)), 0x5A, 100 * 4096);

  // The first block was handed out only in part: it stays until the end.
  EXPECT_EQ (FreeMemPoolPages (First, 1000), EFI_SUCCESS);
  EXPECT_EQ (Dxe.PagesInUse (), PagesAtStart + 2 * 1024);
  UINT64  Rest = 0;
  ASSERT_EQ (AllocateMemPoolPages (&Rest, 924), EFI_SUCCESS);
  EXPECT_EQ (Rest, Second + 100 * 4096);
  EXPECT_EQ (FreeMemPoolPages (Second, 100), EFI_SUCCESS);
  EXPECT_EQ (FreeMemPoolPages (Rest, 924), EFI_SUCCESS);
  EXPECT_EQ (Dxe.PagesInUse (), PagesAtStart + 1024);

  // Allocation failures of the emulator reach the caller and leak nothing.
  FreeAllMemPagePools ();
  Dxe.FailNthAllocation (2);     // the block record succeeds, its pages fail
  UINT64  Address = 0;
  EXPECT_EQ (AllocateMemPoolPages (&Address, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Dxe.PoolBlocksInUse (), PoolAtStart);
  EXPECT_EQ (Dxe.PagesInUse (), PagesAtStart);
}

TEST_F (WifiMemoryDxeTest, StartPublishesTheMemoryProtocolOnce)
{
  EFI_HANDLE  Controller = nullptr;
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Controller, &kControllerGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_EQ (WifiMemoryServicesStart (Controller), EFI_SUCCESS);
  FreeAllMemPagePools ();
  ASSERT_EQ (WifiMemoryServicesStart (Controller), EFI_SUCCESS);

  WIFI_MEMORY_PROTOCOL  *Memory = nullptr;
  ASSERT_EQ (BS ()->LocateProtocol (&gWifiMemoryProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Memory)), EFI_SUCCESS);
  EXPECT_EQ (Memory, &gWifiMemoryProtocol);
  EFI_HANDLE  *Handles = nullptr;
  UINTN       Count    = 0;
  ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gWifiMemoryProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ (Count, 1u);
  BS ()->FreePool (Handles);
}

}  // namespace

namespace {

// The library inside a module image: the image's entry runs the memory
// services and RC4 and leaves WIFI_MEMORY_PROTOCOL installed; the host then
// allocates through the protocol.
class WifiStationImageTest : public fw::DxeTest {};

TEST_F (WifiStationImageTest, LibraryWorksInsideAModuleImage)
{
  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (StartModule ("WifiStationProbeDxe", &Image), EFI_SUCCESS);

  WIFI_MEMORY_PROTOCOL  *Memory = nullptr;
  ASSERT_EQ (BS ()->HandleProtocol (Image, &gWifiMemoryProtocolGuid, reinterpret_cast<VOID **>(&Memory)), EFI_SUCCESS);
  VOID  *Record = Memory->AllocateTaggedPool (40, "Test");
  ASSERT_NE (Record, nullptr);
  EXPECT_EQ (Memory->FreeTaggedPool (Record, "Test", __LINE__), EFI_SUCCESS);
  UINT64  Page = 0;
  ASSERT_EQ (Memory->AllocateMemPoolPages (&Page, 1), EFI_SUCCESS);
  EXPECT_LT (Page, 0x100000000ULL);
  EXPECT_EQ (Memory->FreeMemPoolPages (Page, 1), EFI_SUCCESS);
}

}  // namespace
