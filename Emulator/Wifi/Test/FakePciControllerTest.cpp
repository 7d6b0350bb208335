// The PCI controller stand-in keeps the rules a driver's DMA must follow:
// bus addresses apart from host addresses, the bridge's view of each
// mapping direction, the AllocateBuffer ledger, and the device's BAR 0.
#include <DxeTest.h>

#include <cstring>
#include <vector>

#include <Machine/Device.h>

#include "FakePciController.h"

namespace {

// Gives each test a freshly installed controller with its device enabled. The tests act as both
// sides: they call PCI I/O as a driver would, and DmaRead and DmaWrite as the device would.
class FakePciControllerTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    fw::DxeTest::SetUp ();
    ASSERT_EQ (Pci.Install (BS ()), EFI_SUCCESS);
    Io = Pci.PciIo ();
    // Several tests break the rules on purpose and then read the recorded violations, so a
    // violation must not fail the test by itself.
    Pci.FailTestOnViolation = false;
    // Turns on decoding and bus mastering; with bus mastering off, the device-side accesses in
    // these tests would be blocked.
    ASSERT_EQ (Io->Attributes (Io, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, nullptr), EFI_SUCCESS);
  }

  void TearDown () override
  {
    // Undoes SetUp in reverse: the controller leaves before the base fixture goes down.
    ASSERT_EQ (Pci.Uninstall (), EFI_SUCCESS);
    fw::DxeTest::TearDown ();
  }

  // Bytes holds the length Map granted, which can be less than the length asked for.
  struct Mapped {
    EFI_PHYSICAL_ADDRESS  Bus     = 0;
    VOID                  *Token  = nullptr;
    UINTN                 Bytes   = 0;
  };

  // Uses EXPECT rather than ASSERT because the fatal gtest macros return without a value and so
  // need a void function. If Map fails, the test goes on with whatever M holds.
  Mapped MapOf (EFI_PCI_IO_PROTOCOL_OPERATION Operation, void *Host, UINTN Bytes)
  {
    Mapped  M;
    M.Bytes = Bytes;
    EXPECT_EQ (Io->Map (Io, Operation, Host, &M.Bytes, &M.Bus, &M.Token), EFI_SUCCESS);
    return M;
  }

  // The caller owns the pages and gives them back with FreeBuffer and the same page count. On
  // failure the result may be null.
  void *Buffer (UINTN Pages)
  {
    VOID  *Host = nullptr;
    EXPECT_EQ (Io->AllocateBuffer (Io, AllocateAnyPages, EfiBootServicesData, Pages, &Host, 0), EFI_SUCCESS);
    return Host;
  }

  // Vendor ID, then device ID; the configuration header returns them low byte first.
  fwemu::FakePciController  Pci { 0x168C, 0x0042 };
  EFI_PCI_IO_PROTOCOL       *Io = nullptr;
};

TEST_F (FakePciControllerTest, Bar0ReachesTheAttachedModel)
{
  uint32_t  Value = 0;
  EXPECT_EQ (Io->Mem.Read (Io, EfiPciIoWidthUint32, 0, 0x10, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 0xFFFFFFFFu) << "no device answers with all ones";

  emu::RegisterBlock  Registers (0x100);
  Pci.AttachBar (0, &Registers, 0x100);
  Value = 0x12345678;
  EXPECT_EQ (Io->Mem.Write (Io, EfiPciIoWidthUint32, 0, 0x10, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ (Registers.Get32 (0x10), 0x12345678u);
  // Reads the upper half of the register just written: in little-endian order, 0x12345678 at 0x10
  // has its 0x1234 at 0x12.
  uint16_t  Half = 0;
  EXPECT_EQ (Io->Mem.Read (Io, EfiPciIoWidthUint16, 0, 0x12, 1, &Half), EFI_SUCCESS);
  EXPECT_EQ (Half, 0x1234);
  // The BAR is 0x100 bytes long, so 0xFC is the last offset where a 32-bit access fits.
  EXPECT_EQ (Io->Mem.Read (Io, EfiPciIoWidthUint32, 0, 0x100, 1, &Value), EFI_INVALID_PARAMETER) << "past the BAR";
  EXPECT_EQ (Io->Mem.Read (Io, EfiPciIoWidthUint32, 1, 0x10, 1, &Value), EFI_UNSUPPORTED) << "only BAR 0 decodes";
}

TEST_F (FakePciControllerTest, CommandRegisterFollowsTheAttributes)
{
  // The low command bits are I/O decoding (1), memory decoding (2) and bus mastering (4).
  // Disabling only the last takes 0x07 to 0x03.
  EXPECT_EQ (Pci.Command () & 0x07, 0x07);
  EXPECT_TRUE (Pci.BusMasterEnabled ());
  ASSERT_EQ (Io->Attributes (Io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Pci.Command () & 0x07, 0x03);
  EXPECT_FALSE (Pci.BusMasterEnabled ());
  // 0x0006 has bit 2 (value 4) set, so bus mastering comes back on without a call to Attributes.
  uint16_t  Command = 0x0006;
  ASSERT_EQ (Io->Pci.Write (Io, EfiPciIoWidthUint16, 4, 1, &Command), EFI_SUCCESS);
  EXPECT_TRUE (Pci.BusMasterEnabled ()) << "a configuration write reaches the command register too";
}

TEST_F (FakePciControllerTest, BusAddressesLieInTheWindowApartFromHostAddresses)
{
  // The window spans 0x4000 bytes, which is four 4 KiB pages.
  Pci.SetBusWindow (0x10000000, 0x10004000);
  std::vector<uint8_t>  Memory (3 * 4096);
  uint8_t  *Host = Memory.data ();

  Mapped  First = MapOf (EfiPciIoOperationBusMasterCommonBuffer, Host + 100, 200);
  EXPECT_GE (First.Bus, 0x10000000u);
  EXPECT_LT (First.Bus, 0x10004000u);
  EXPECT_NE (First.Bus, (EFI_PHYSICAL_ADDRESS)(uintptr_t)(Host + 100));
  EXPECT_EQ (First.Bus & 0xFFF, (uintptr_t)(Host + 100) & 0xFFF) << "the page offset is kept";

  // Two live mappings of one range share the bus address but have their own tokens, and each token
  // needs its own Unmap.
  Mapped  Again = MapOf (EfiPciIoOperationBusMasterRead, Host + 100, 200);
  EXPECT_EQ (Again.Bus, First.Bus) << "the same range mapped again";
  EXPECT_NE (Again.Token, First.Token);
  EXPECT_EQ (Pci.Mappings ().size (), 2u);
  ASSERT_EQ (Io->Unmap (Io, First.Token), EFI_SUCCESS);
  ASSERT_EQ (Io->Unmap (Io, Again.Token), EFI_SUCCESS);
  EXPECT_EQ (MapOf (EfiPciIoOperationBusMasterWrite, Host + 100, 200).Bus, First.Bus) << "and after it was unmapped";

  // A window of four pages holds no more than that.
  UINTN                 Bytes = 2 * 4096;
  EFI_PHYSICAL_ADDRESS  Bus;
  VOID                  *Token;
  EXPECT_EQ (Io->Map (Io, EfiPciIoOperationBusMasterRead, Host + 4096, &Bytes, &Bus, &Token), EFI_SUCCESS);
  // Bytes is both input and output, so it is set again before each call. The 200-byte write
  // mapping and the 8192-byte mapping are still live here and compete with this request for the
  // window.
  Bytes = 2 * 4096;
  EXPECT_EQ (Io->Map (Io, EfiPciIoOperationBusMasterRead, Memory.data () + 1, &Bytes, &Bus, &Token), EFI_OUT_OF_RESOURCES);

  Pci.MapAtMost = 16;
  Mapped  Short = MapOf (EfiPciIoOperationBusMasterRead, Host, 64);
  EXPECT_EQ (Short.Bytes, 16u) << "a bridge may map less than asked";
}

TEST_F (FakePciControllerTest, TheDeviceSeesEachMappingAsTheBridgeDoes)
{
  uint8_t  *Host = static_cast<uint8_t *>(Buffer (1));
  std::memset (Host, 0x11, 4096);

  // A read mapping: the device reads the memory as it was at Map.
  Mapped  Read = MapOf (EfiPciIoOperationBusMasterRead, Host, 16);
  // Changed after Map, so the device must still see 0x11. A driver that fills its buffer after
  // mapping it for a read would send old data.
  Host[0]      = 0x22;
  uint8_t  Seen = 0;
  EXPECT_TRUE (Pci.DmaRead (Read.Bus, &Seen, 1));
  EXPECT_EQ (Seen, 0x11);
  ASSERT_EQ (Io->Unmap (Io, Read.Token), EFI_SUCCESS);

  // A write mapping: what the device wrote reaches memory at Unmap.
  Mapped   Write = MapOf (EfiPciIoOperationBusMasterWrite, Host + 32, 16);
  uint8_t  Data[4] = { 1, 2, 3, 4 };
  // Bus offset 4 in a mapping that begins at Host + 32 lands on Host[36], which keeps its 0x11
  // until Unmap.
  EXPECT_TRUE (Pci.DmaWrite (Write.Bus + 4, Data, sizeof (Data)));
  EXPECT_EQ (Host[36], 0x11);
  ASSERT_EQ (Io->Unmap (Io, Write.Token), EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (Host + 36, Data, 4), 0);

  // A common buffer is live both ways.
  Mapped  Common = MapOf (EfiPciIoOperationBusMasterCommonBuffer, Host + 64, 64);
  EXPECT_TRUE (Pci.DmaWrite (Common.Bus, Data, sizeof (Data)));
  // Data[3] is visible to the host at once, without an Unmap.
  EXPECT_EQ (Host[64 + 3], 4);
  Host[64 + 10] = 0x5A;
  EXPECT_TRUE (Pci.DmaRead (Common.Bus + 10, &Seen, 1));
  EXPECT_EQ (Seen, 0x5A);
  // One read of the read mapping, one write to the write mapping, and a write and a read of the
  // common buffer make 4.
  EXPECT_EQ (Pci.DmaAccesses, 4u);
  EXPECT_TRUE (Pci.Violations ().empty ());
  ASSERT_EQ (Io->Unmap (Io, Common.Token), EFI_SUCCESS);
  ASSERT_EQ (Io->FreeBuffer (Io, 1, Host), EFI_SUCCESS);
}

TEST_F (FakePciControllerTest, DeviceAccessesThatBreakTheRulesAreViolations)
{
  std::vector<uint8_t>  Memory (256);
  Mapped   Read  = MapOf (EfiPciIoOperationBusMasterRead, Memory.data (), 64);
  Mapped   Write = MapOf (EfiPciIoOperationBusMasterWrite, Memory.data () + 128, 64);
  uint8_t  Data[8] = {};
  // Each row is one forbidden access together with the text its violation must contain. In the
  // second row, offset 60 plus 8 bytes reaches 68 in a 64-byte mapping, so a valid start address
  // is not enough.
  struct {
    const char  *What;
    bool        DeviceWrites;
    uint64_t    Bus;
    size_t      Length;
    const char  *Expected;
  } const  Cases[] = {
    { "outside every mapping", false, 0x1000, 4, "outside every live mapping" },
    { "past the end", false, Read.Bus + 60, 8, "past the end" },
    { "write into a read mapping", true, Read.Bus, 4, "against the direction" },
    { "read of a write mapping", false, Write.Bus, 4, "against the direction" },
  };
  for (const auto &Case : Cases) {
    // Clearing per case lets the count of exactly one below belong to this access alone.
    Pci.ClearViolations ();
    bool  Moved = Case.DeviceWrites ? Pci.DmaWrite (Case.Bus, Data, Case.Length) : Pci.DmaRead (Case.Bus, Data, Case.Length);
    EXPECT_FALSE (Moved) << Case.What;
    ASSERT_EQ (Pci.Violations ().size (), 1u) << Case.What;
    EXPECT_NE (Pci.Violations ()[0].find (Case.Expected), std::string::npos) << Pci.Violations ()[0];
  }

  Pci.ClearViolations ();
  EXPECT_EQ (Io->Unmap (Io, reinterpret_cast<VOID *>(0xBAD0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pci.Violations ().size (), 1u) << "Unmap of an unknown mapping";
  // A proper Unmap adds no violation, so the count moves from 1 to 2 only through the repeated
  // call after it.
  EXPECT_EQ (Io->Unmap (Io, Read.Token), EFI_SUCCESS);
  EXPECT_EQ (Io->Unmap (Io, Read.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pci.Violations ().size (), 2u) << "Unmap of a mapping twice";
}

TEST_F (FakePciControllerTest, BusMasteringOffBlocksAndCountsDma)
{
  std::vector<uint8_t>  Memory (64, 0x33);
  Mapped   Common = MapOf (EfiPciIoOperationBusMasterCommonBuffer, Memory.data (), 64);
  // The mapping stays live; only the device's right to use the bus is withdrawn.
  ASSERT_EQ (Io->Attributes (Io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  uint8_t  Data[4] = { 9, 9, 9, 9 };
  EXPECT_FALSE (Pci.DmaWrite (Common.Bus, Data, 4));
  EXPECT_FALSE (Pci.DmaRead (Common.Bus, Data, 4));
  EXPECT_EQ (Memory[0], 0x33);
  // Memory holds 0x33, so a 9 here shows that the blocked read left the caller's buffer alone.
  EXPECT_EQ (Data[0], 9);
  // Blocked accesses have a counter of their own and count neither as completed accesses nor as
  // violations.
  EXPECT_EQ (Pci.BlockedDma, 2u);
  EXPECT_EQ (Pci.DmaAccesses, 0u);
  EXPECT_TRUE (Pci.Violations ().empty ());
}

TEST_F (FakePciControllerTest, AllocateBufferKeepsALedger)
{
  uint64_t  PagesBefore = fw::Dxe ().PagesInUse ();
  void      *Two        = Buffer (2);
  ASSERT_NE (Two, nullptr);
  EXPECT_LT ((uintptr_t)Two, 0x100000000ULL) << "reachable with 32 bits";
  EXPECT_EQ (fw::Dxe ().PagesInUse (), PagesBefore + 2);
  EXPECT_EQ (Pci.Buffers ().count ((uintptr_t)Two), 1u);

  std::vector<uint8_t>  Pool (4096);
  // The two refusals differ: memory that AllocateBuffer did not hand out is not found, while a
  // known buffer with the wrong page count is an invalid parameter. The second leaves the buffer
  // allocated, so it can be freed properly below.
  EXPECT_EQ (Io->FreeBuffer (Io, 1, Pool.data ()), EFI_NOT_FOUND);
  EXPECT_EQ (Io->FreeBuffer (Io, 1, Two), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pci.Violations ().size (), 2u) << "a stranger's pages, then a wrong page count";

  Pci.ClearViolations ();
  Mapped  Live = MapOf (EfiPciIoOperationBusMasterCommonBuffer, Two, 4096);
  // Freeing before Unmap is the wrong order on purpose. The call still succeeds and the pages go
  // back, but the breach is recorded, and the token can still be unmapped afterwards.
  EXPECT_EQ (Io->FreeBuffer (Io, 2, Two), EFI_SUCCESS);
  EXPECT_EQ (Pci.Violations ().size (), 1u) << "freed while still mapped";
  EXPECT_TRUE (Pci.Buffers ().empty ());
  EXPECT_EQ (fw::Dxe ().PagesInUse (), PagesBefore);
  EXPECT_EQ (Io->Unmap (Io, Live.Token), EFI_SUCCESS);
}

TEST_F (FakePciControllerTest, OptionallyRefusesCommonBuffersNotFromAllocateBuffer)
{
  std::vector<uint8_t>  Pool (128);
  void                  *Allocated = Buffer (1);
  Pci.RequireAllocatedCommonBuffers = true;

  UINTN                 Bytes = 128;
  EFI_PHYSICAL_ADDRESS  Bus;
  VOID                  *Token;
  EXPECT_EQ (Io->Map (Io, EfiPciIoOperationBusMasterCommonBuffer, Pool.data (), &Bytes, &Bus, &Token), EFI_UNSUPPORTED);
  EXPECT_EQ (Pci.Violations ().size (), 1u);
  // A refused Map must leave no mapping behind.
  EXPECT_TRUE (Pci.Mappings ().empty ());
  MapOf (EfiPciIoOperationBusMasterRead, Pool.data (), 128);       // other directions may map any memory
  Mapped  Common = MapOf (EfiPciIoOperationBusMasterCommonBuffer, Allocated, 4096);
  EXPECT_EQ (Pci.Violations ().size (), 1u);
  EXPECT_EQ (Io->Unmap (Io, Common.Token), EFI_SUCCESS);
  EXPECT_EQ (Io->FreeBuffer (Io, 1, Allocated), EFI_SUCCESS);
}

TEST_F (FakePciControllerTest, InjectedFailuresHitTheNthCall)
{
  std::vector<uint8_t>  Memory (64);
  // The failure strikes once: the first call passes, the second fails, and the third passes again.
  Pci.FailNth (fwemu::FakePciController::Op::Map, 2, EFI_OUT_OF_RESOURCES);
  UINTN                 Bytes = 64;
  EFI_PHYSICAL_ADDRESS  Bus;
  VOID                  *Token;
  EXPECT_EQ (Io->Map (Io, EfiPciIoOperationBusMasterRead, Memory.data (), &Bytes, &Bus, &Token), EFI_SUCCESS);
  EXPECT_EQ (Io->Map (Io, EfiPciIoOperationBusMasterRead, Memory.data (), &Bytes, &Bus, &Token), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Io->Map (Io, EfiPciIoOperationBusMasterRead, Memory.data (), &Bytes, &Bus, &Token), EFI_SUCCESS);

  // With no status given, the injected failure is EFI_DEVICE_ERROR.
  Pci.FailNth (fwemu::FakePciController::Op::ConfigRead, 1);
  uint8_t  Header[64];
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciIoWidthUint8, 0, 64, Header), EFI_DEVICE_ERROR);
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciIoWidthUint8, 0, 64, Header), EFI_SUCCESS);
  // Low byte of vendor ID 0x168C.
  EXPECT_EQ (Header[0], 0x8C);

  Pci.FailNth (fwemu::FakePciController::Op::AttributesGet, 1);
  UINT64  Attributes = 0;
  EXPECT_EQ (Io->Attributes (Io, EfiPciIoAttributeOperationGet, 0, &Attributes), EFI_DEVICE_ERROR);
}

}  // namespace
