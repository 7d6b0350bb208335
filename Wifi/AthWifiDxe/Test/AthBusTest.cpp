// The bus layer's diagnostic window and the copy engines of a started
// adapter, against the chip model: what reached target memory, what the
// engines' registers saw, what the rings hold.
#include "AthWifiFixture.h"

#include <vector>

namespace athtest {
namespace {

// Runs each test on an adapter that is already started, so the bus functions can be called
// directly and their effect read from the chip and PCI models. Counters and logs already hold the
// start's own traffic, which is why the tests compare with values taken beforehand.
class AthBusTest : public AthWifiTest {
protected:
  void SetUp () override
  {
    AthWifiTest::SetUp ();
    ASSERT_EQ (Start (), EFI_SUCCESS);
    // The global is null until the start has succeeded, so it can only be copied here. A failed
    // assertion above keeps the test body from running with a null Adapter.
    Adapter = gAth10kAdapter;
  }

  // Goes through gAth10kPci on each call, so it is valid only while the adapter is started.
  ATH10K_CE_STATE *Ce (unsigned Id) { return &gAth10kPci->Ce[Id]; }

  ATH10K_ADAPTER_RECORD  *Adapter = nullptr;
};

TEST_F (AthBusTest, DiagnosticReadWaitsTwelvePollsAndResetsTheTargetBeforeFreeingItsPage)
{
  // The delays lie on either side of the last poll: 105 ms is done when the poll at 110 ms looks,
  // 125 ms is not, and the read gives up with -16.
  struct {
    uint64_t  DelayMs;
    INT32     Expected;
  } const  Cases[] = { { 105, 0 }, { 125, -16 } };    // the twelfth poll comes at 110 ms
  for (const auto &Case : Cases) {
    Chip->DiagDelayNs = Case.DelayMs * fw::kNsPerMs;
    unsigned  Warm  = Chip->WarmResets;
    UINT32    Value = 0;
    EXPECT_EQ (Ath10kPciDiagReadWord (Adapter, 0x4008F8, &Value), Case.Expected) << Case.DelayMs;
    if (Case.Expected == 0) {
      EXPECT_EQ (Value, fwemu::AthChip::kPcieStateRecord);
      EXPECT_EQ (Chip->WarmResets, Warm);
    } else {
      EXPECT_EQ (Chip->WarmResets, Warm + 1) << "the target is reset before the page goes";
    }
    // Holds for both outcomes: the page is given back after a timeout as well as after a good
    // read.
    EXPECT_TRUE (Pci->Buffers ().empty ());
    fw::Dxe ().AdvanceTime (500 * fw::kNsPerMs);        // a completion that comes late finds nothing to write
    EXPECT_TRUE (Pci->Violations ().empty ());
  }

  // With the delay back at zero, only the missing completion can cause the timeout.
  Chip->DiagDelayNs        = 0;
  Chip->DiagNeverCompletes = true;
  UINT32  Value;
  EXPECT_EQ (Ath10kPciDiagReadWord (Adapter, 0x4008F8, &Value), -16);
}

TEST_F (AthBusTest, DiagnosticWriteMovesChunksOfAtMost2048Bytes)
{
  std::vector<uint8_t>  Data (5000);
  for (size_t Index = 0; Index < Data.size (); Index++) {
    // The pattern repeats only every 256 bytes, so data shifted by fewer bytes than that would not
    // compare equal.
    Data[Index] = (uint8_t)(Index * 7);
  }
  // The start has already written through the window, so only the entries after this point belong
  // to the call: 2048 + 2048 + 904 = 5000.
  size_t  Before = Chip->DiagWrites ().size ();
  ASSERT_EQ (Ath10kPciDiagWrite (Adapter, 0x410000, Data.data (), (UINT32)Data.size ()), 0);
  std::vector<uint32_t>  Chunks (Chip->DiagWrites ().begin () + Before, Chip->DiagWrites ().end ());
  EXPECT_EQ (Chunks, (std::vector<uint32_t>{ 2048, 2048, 904 }));
  EXPECT_EQ (Chip->TargetBytes (0x410000, Data.size ()), Data);
  EXPECT_TRUE (Pci->Buffers ().empty ());
}

TEST_F (AthBusTest, RingsAreSizedToPowersOfTwo)
{
  EXPECT_EQ (Ce (0)->Source->EntryCount, 16u);
  // The mask is the entry count less one, which wraps an index by a plain AND. This works only
  // because the count is a power of two.
  EXPECT_EQ (Ce (0)->Source->IndexMask, 15u);
  EXPECT_EQ (Ce (7)->Source->EntryCount, 2u);
  EXPECT_EQ (Ce (7)->Source->IndexMask, 1u);
  EXPECT_EQ (Chip->Register (0x34400 + 0x04), 16u) << "engine 0's ring size as the chip sees it";
  // The engines' registers lie 0x400 apart, so engine 7 starts at 0x34400 + 0x1C00 = 0x36000.
  EXPECT_EQ (Chip->Register (0x34400 + 7 * 0x400 + 0x0C), 2u);
}

TEST_F (AthBusTest, SendsStopAtAFullRingAndGatherPublishesOnce)
{
  std::vector<uint8_t>  Payload (32, 0x5A);
  void                  *Mapping;
  UINT64                Bus;
  // One mapping serves all the sends below. It is released only at the end, because the ring
  // entries keep pointing at it.
  ASSERT_EQ (Ath10kPciDmaMap (Adapter, Payload.data (), (UINT32)Payload.size (), 1, &Bus, &Mapping), 0);
  const uint32_t  WriteIndex = 0x34400 + 0x3C;

  // A two-item gather: one message, one write of the write index.  (The
  // boot loader takes these raw bytes for a request it does not know.)
  Chip->FailTestOnViolation = false;
  size_t          Messages  = Chip->Sent (0).size ();
  ATH10K_SG_ITEM  Items[2] = {};
  // The items split the 32 mapped bytes into 12 and 20, each with its own bus address. The chip
  // has to join them again into one message equal to Payload.
  Items[0]       = { 1, nullptr, Payload.data (), Bus, 12 };
  Items[1]       = { 1, nullptr, Payload.data () + 12, Bus + 12, 20 };
  uint64_t  Doorbells = Chip->Writes (WriteIndex);
  ASSERT_EQ (Ath10kPciSgSend (Adapter, 0, Items, 2), 0);
  EXPECT_EQ (Chip->Writes (WriteIndex), Doorbells + 1);
  ASSERT_EQ (Chip->Sent (0).size (), Messages + 1);
  EXPECT_EQ (Chip->Sent (0).back ().Data, Payload);
  ATH10K_CE_STATE  *Engine = Ce (0);
  Ath10kPciSendCompleteCheck (Adapter, 0, TRUE);
  // One of the 16 entries always stays empty, or a full ring would look like an empty one. 15 free
  // therefore means nothing is in flight, which the count below starts from.
  EXPECT_EQ (Ath10kPciFreeEntries (Adapter, 0), 15u);

  // With the target unable to fetch (bus mastering off), the ring fills.
  ASSERT_EQ (Pci->PciIo ()->Attributes (Pci->PciIo (), EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  // Fourteen of the 15 usable entries are taken, leaving room for a single send but not for the
  // two-item gather.
  for (int Index = 0; Index < 14; Index++) {
    ASSERT_EQ (Ath10kCeSend (Engine, nullptr, (UINT32)Bus, 4, 0, 0), 0);
  }
  EXPECT_EQ (Ath10kPciFreeEntries (Adapter, 0), 1u);
  UINT32  Placed = Engine->Source->WriteIndex;
  // The gather is refused as a whole. Placing its first item alone would leave half a message in
  // the ring.
  EXPECT_EQ (Ath10kPciSgSend (Adapter, 0, Items, 2), -55);
  EXPECT_EQ (Engine->Source->WriteIndex, Placed) << "-55 places nothing";
  // The last free entry still takes a single send, and the one after it meets the full ring.
  ASSERT_EQ (Ath10kCeSend (Engine, nullptr, (UINT32)Bus, 4, 0, 0), 0);
  EXPECT_EQ (Ath10kCeSend (Engine, nullptr, (UINT32)Bus, 4, 0, 0), -74) << "15 of 16 in use";
  ASSERT_EQ (Ath10kPciDmaUnmap (Adapter, Mapping), 0);
}

TEST_F (AthBusTest, ASourceReadIndexOutsideTheSendsInFlightCompletesNothing)
{
  std::vector<uint8_t>  Payload (16, 0x3C);
  void                  *Mapping;
  UINT64                Bus;
  ASSERT_EQ (Ath10kPciDmaMap (Adapter, Payload.data (), (UINT32)Payload.size (), 1, &Bus, &Mapping), 0);
  // Takes back whatever the start left completed, so that the ring's software index is settled
  // before First is read.
  Ath10kPciSendCompleteCheck (Adapter, 0, TRUE);

  // Three sends the target cannot fetch (bus mastering off) stay in flight.
  ASSERT_EQ (Pci->PciIo ()->Attributes (Pci->PciIo (), EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  ATH10K_CE_STATE  *Engine = Ce (0);
  ATH10K_CE_RING   *Ring   = Engine->Source;
  const UINT32     First   = Ring->SoftwareIndex;
  // Only the addresses matter: each send carries one as its context, which shows which send
  // completed and in what order.
  int              Sends[3];
  for (int &Send : Sends) {
    ASSERT_EQ (Ath10kCeSend (Engine, &Send, (UINT32)Bus, 4, 0, 0), 0);
  }
  ASSERT_EQ (Ring->WriteIndex, (First + 3) & 15);

  // Indices past the write index or behind the software index name entries
  // the host never placed or already took back: nothing completes.
  struct {
    // Only First + 1 to First + 3 can be true reports. With First = 14 the write index is 1, so 2
    // lies past it and 13 behind the software index. The value with 0x10 set is no index of a
    // 16-entry ring at all. The false reports come first, so the true ones also prove that the
    // three sends were left intact.
    UINT32  Reported;
    int     Completed;
  } const  Cases[] = {
    { (First + 4) & 15, 0 }, { (First + 15) & 15, 0 }, { (First + 9) & 15, 0 }, { (First + 4) | 0x10, 0 },
    { (First + 2) & 15, 2 }, { (First + 3) & 15, 1 },
  };
  Chip->ReportReadIndexOf = 0;
  // Runs on across the cases, since each true report continues where the last one stopped.
  int  Next = 0;
  for (const auto &Case : Cases) {
    Chip->ReportedReadIndex = Case.Reported;
    UINT32  Software = Ring->SoftwareIndex;
    int     Completed = 0;
    VOID    *Context;
    UINT32  At, Bytes;
    while (Ath10kCeCompletedSend (Engine, &Context, &At, &Bytes) == 0) {
      // Stops a loop that would complete more than was sent, before Sends is indexed past its end.
      ASSERT_LT (Next, 3) << Case.Reported;
      EXPECT_EQ (Context, &Sends[Next]) << Case.Reported;
      EXPECT_EQ (Bytes, 4u);
      Next++;
      Completed++;
    }
    EXPECT_EQ (Completed, Case.Completed) << "read index " << Case.Reported;
    EXPECT_EQ (Ring->SoftwareIndex, (Software + Case.Completed) & 15) << Case.Reported;
    EXPECT_EQ (Ring->WriteIndex, (First + 3) & 15) << Case.Reported;
    // Sends still in flight are 3 - Next: 12 entries are free after the false reports, 14 after
    // two completions and 15 after the third.
    EXPECT_EQ (Ath10kPciFreeEntries (Adapter, 0), 15u - (3u - (UINT32)Next)) << Case.Reported;
  }
  EXPECT_EQ (Next, 3);
  Chip->ReportReadIndexOf = -1;
  ASSERT_EQ (Ath10kPciDmaUnmap (Adapter, Mapping), 0);
}

TEST_F (AthBusTest, ReceiveCompletionsAndOversizedCounts)
{
  // Static because the callback is a plain function pointer and its lambda cannot capture a local.
  // It keeps its contents if the test is repeated, hence the clear.
  static std::vector<std::vector<uint8_t>>  Received;
  Received.clear ();
  ATH10K_BUS_CALLBACKS  Callbacks = {};
  // The bytes are copied out first, because the callback also has to free the buffer it is handed.
  Callbacks.RxCompletion = [] (ATH10K_ADAPTER_RECORD *, ATH10K_BUFFER_RECORD *Buffer, UINT8 Pipe) {
    Received.emplace_back (Buffer->Data, Buffer->Data + Buffer->Length);
    Ath10kFreeBuffer (Buffer, "test");
  };
  Adapter->BusOps->SetCallbacks (Adapter, &Callbacks);

  // Nothing completed yet: -5 and the indices stay.
  ATH10K_CE_STATE  *Engine = Ce (2);
  UINT32  Software = Engine->Dest->SoftwareIndex;
  VOID    *Context;
  UINT32  Bus, Bytes, Swap;
  EXPECT_EQ (Ath10kCeCompletedRecv (Engine, &Context, &Bus, &Bytes, &Swap), -5);
  EXPECT_EQ (Engine->Dest->SoftwareIndex, Software);
  // The write index stands one behind the software index, modulo 128, so 127 of the 128 entries
  // are posted and one is kept empty.
  EXPECT_EQ (Engine->Dest->WriteIndex, (Software + 127) & 127);

  const uint32_t  Posted = Chip->PostedBuffers (2);
  Chip->Deliver (2, std::vector<uint8_t>(100, 0x42));
  // Time has to pass for the service timer to find the completed entry and call the callback.
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  ASSERT_EQ (Received.size (), 1u);
  EXPECT_EQ (Received[0], std::vector<uint8_t>(100, 0x42));
  EXPECT_EQ (Chip->PostedBuffers (2), Posted) << "the pipe is refilled";

  // A count beyond the page: the entry is dropped and a fresh buffer posted.
  Chip->NextReceiveCount = 5000;
  Chip->Deliver (2, std::vector<uint8_t>(64, 0x77));
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_EQ (Received.size (), 1u);
  EXPECT_EQ (Chip->PostedBuffers (2), Posted);
  EXPECT_TRUE (Pci->Violations ().empty ());
}

TEST_F (AthBusTest, ServiceMapGivesBothPipesOrMinusTwo)
{
  struct {
    // Ul and Dl follow the service map written at start: 0x300 has pipe 4 for direction 2 and pipe
    // 1 for direction 1. 0x999 is in no entry and gives -2.
    UINT16  Service;
    INT32   Result;
    UINT8   Ul;
    UINT8   Dl;
    INT32   UlPolled;
  } const  Cases[] = {
    { 0x100, 0, 3, 2, 0 }, { 0x001, 0, 0, 1, 0 }, { 0x300, 0, 4, 1, 1 }, { 0x999, -2, 0, 0, 0 },
  };
  for (const auto &Case : Cases) {
    UINT8  Ul = 0, Dl = 0;
    // Starting at -1, which no case expects, makes a flag that the call never wrote fail its
    // check.
    INT32  UlPolled = -1, DlPolled = -1;
    EXPECT_EQ (Ath10kPciMapServiceToPipe (Adapter, Case.Service, &Ul, &Dl, &UlPolled, &DlPolled), Case.Result) << Case.Service;
    if (Case.Result == 0) {
      EXPECT_EQ (Ul, Case.Ul);
      EXPECT_EQ (Dl, Case.Dl);
      EXPECT_EQ (UlPolled, Case.UlPolled);
      EXPECT_EQ (DlPolled, 0);
    }
  }
}

}  // namespace
}  // namespace athtest
