// Adapter contract: 802.11 header lengths, channel frequencies, SetCallbacks,
// the queue resets and the ring rules, with the fake chip adapter feeding
// frames through the real receive rings and callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeWifiAdapter.h"

#include <Library/WifiStationLib.h>

namespace {

// Checks the header-length and channel helpers against tables, then exercises the data, EAPOL and
// management receive rings. Frames enter through the fake adapter's Receive, which may consult the
// callbacks, and leave through DequeueFrame. The frame builders put a 16-bit tag in the last two
// bytes, and DequeueTag reads it back to prove order. Queued frames hold pages of the global
// gWifiPagePool, so several tests also compare its returned-page counts. The fixture therefore
// clears the globals before a test, and empties the rings before it frees the pool.
TEST (Ieee80211HeaderLength, ByFrameControl)
{
  // Fc holds the type and subtype in its low byte and the flags in its high byte. Lengths add up
  // from 24: 6 for a fourth address, 2 for QoS control, 4 when a QoS frame has the order bit.
  // 0x8388 has all three: 24 + 6 + 2 + 4 = 36.
  struct Case {
    UINT16  Fc;
    UINT16  Length;
  };
  const Case  Cases[] = {
    { 0x0008, 24 },    // data
    { 0x0108, 24 },    // data, to DS
    { 0x0308, 30 },    // data, both DS bits
    { 0x0088, 26 },    // QoS data
    { 0x8088, 30 },    // QoS data with order bit
    { 0x8388, 36 },    // QoS data, both DS bits, order bit
    { 0x8008, 24 },    // non-QoS data: order bit adds nothing
    { 0x0048, 24 },    // null data
    { 0x00C8, 26 },    // QoS null
    { 0x00B4, 16 },    // RTS
    { 0x00C4, 10 },    // CTS
    { 0x00D4, 10 },    // ACK
    { 0x0084, 16 },    // block ack request
    { 0x0080, 24 },    // beacon
    { 0x00B0, 24 },    // authentication
  };
  for (const Case &C : Cases) {
    EXPECT_EQ (Ieee80211_Header_Length (C.Fc), C.Length) << std::hex << C.Fc;
  }
}

TEST (Ieee80211ChannelToFrequency, ByBand)
{
  struct Case {
    INT32  Channel;
    INT32  Band;
    INT32  Frequency;
  };
  // Band 0 is 2407 + 5 * channel, except channel 14. Band 1 is 5000 + 5 * channel, but 4000 + 5 *
  // channel from 182 to 196, hence the neighbours 181 and 197. Band 2 is 58320 + 2160 * (channel -
  // 1), so channel 4 gives 64800. Unsupported input gives 0, including a channel whose
  // multiplication by 5 would overflow INT32.
  const Case  Cases[] = {
    { 1, 0, 2412 },  { 13, 0, 2472 }, { 14, 0, 2484 }, { 15, 0, 0 },   { 0, 0, 0 },   { -3, 1, 0 },
    { 36, 1, 5180 }, { 165, 1, 5825 }, { 181, 1, 5905 }, { 182, 1, 4910 }, { 184, 1, 4920 },
    { 196, 1, 4980 }, { 197, 1, 5985 }, { 1, 2, 58320 }, { 2, 2, 60480 }, { 4, 2, 64800 },
    { 5, 2, 0 },     { 6, 3, 0 },     { 6, -1, 0 },    { 0x7FFFFFFF, 1, 0 },
  };
  for (const Case &C : Cases) {
    EXPECT_EQ (Ieee80211_Channel_To_Frequency (C.Channel, C.Band), C.Frequency) << C.Channel << "/" << C.Band;
  }
}

class WifiRingTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    // Both globals outlive a test, while Bs is new for each one, so block pointers left from an
    // earlier test must not survive here.
    std::memset (&gWifiPagePool, 0, sizeof (gWifiPagePool));
    std::memset (&gWifiStation, 0, sizeof (gWifiStation));
    // A data ring reset without page return is refused when this length is 0.
    Adapter.Nic ()->NicData.HostMemoryLength = WIFI_MIN_HOST_MEMORY;
    Callbacks.ReceiveDataFrame      = KeepDataFrame;
    Callbacks.BeaconReceived        = NoteBeacon;
    Callbacks.ProbeResponseReceived = NoteBeacon;
    // The adapter keeps the pointer, not a copy, so the table has to live as long as frames are
    // received; hence it is a fixture member.
    ASSERT_EQ (Adapter.Ops ()->SetCallbacks (Adapter.Nic (), &Callbacks), EFI_SUCCESS);
  }

  void TearDown () override
  {
    // The second argument 1 hands the queued frames' pages back. That has to happen while the pool
    // still has its blocks, so the resets come before FreeAllMemPagePools.
    Data_Frame_Queue_Reset (Adapter.Nic (), 1);
    Eapol_Frame_Queue_Reset (Adapter.Nic (), 1);
    Mgmt_Frame_Queue_Reset (Adapter.Nic (), 1);
    FreeAllMemPagePools ();
  }

  static UINT32 EFIAPI KeepDataFrame (WIFI_NIC_HANDLE, UINT8 *, UINT32 Length, WIFI_RX_STATUS_RECORD *) { return Length; }
  // A result of -1 makes Receive end with EFI_ABORTED and leaves the frame out of the ring.
  static INT8 EFIAPI NoteBeacon (WIFI_NIC_HANDLE, UINT8 *) { return ScanRunning ? 0 : -1; }

  // Builds 34 bytes: a 24-byte data header with the from-DS bit, an 8-byte LLC/SNAP header ending
  // in the EtherType, and the tag, high byte first. The EtherType decides whether the frame lands
  // in the data or the EAPOL ring.
  static std::vector<uint8_t> DataFrame (uint16_t Tag, uint16_t EtherType = 0x0800)
  {
    std::vector<uint8_t>  Frame = { 0x08, 0x02, 0, 0,
                                    2, 0, 0, 0, 0, 1,   2, 0, 0, 0, 0, 2,   2, 0, 0, 0, 0, 3,   0, 0,
                                    0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(EtherType >> 8), (uint8_t)EtherType,
                                    (uint8_t)(Tag >> 8), (uint8_t)Tag };
    return Frame;
  }

  // Subtype is the complete first frame control byte, such as 0xB0 for authentication. The
  // addresses stay zero.
  static std::vector<uint8_t> MgmtFrame (uint8_t Subtype, uint16_t Tag)
  {
    std::vector<uint8_t>  Frame (24 + 2, 0);
    Frame[0]  = Subtype;
    Frame[24] = (uint8_t)(Tag >> 8);
    Frame[25] = (uint8_t)Tag;
    return Frame;
  }

  uint16_t DequeueTag (UINT32 Queue, EFI_STATUS *Status = nullptr)
  {
    WIFI_RX_FRAME_RECORD  Out;
    // The 0xEE fill makes the zero checks below meaningful: a failed dequeue must itself clear the
    // record, up to the last data byte.
    std::memset (&Out, 0xEE, sizeof (Out));
    EFI_STATUS  S = Adapter.Ops ()->DequeueFrame (Adapter.Nic (), &Out, Queue);
    if (Status != nullptr) {
      *Status = S;
    }
    if (EFI_ERROR (S)) {
      EXPECT_EQ (Out.Length, 0u);
      EXPECT_EQ (Out.Data[0], 0);
      EXPECT_EQ (Out.Data[WIFI_MAX_FRAME_SIZE - 1], 0);
      return 0xFFFF;
    }
    // Reading from the end of the frame works for both builders, whatever their header length.
    return (uint16_t)((Out.Data[Out.Length - 2] << 8) | Out.Data[Out.Length - 1]);
  }

  wifitest::FakeBootServices  Bs;
  fwemu::FakeWifiAdapter      Adapter{ { 2, 0, 0, 0, 0, 1 } };
  WIFI_NIC_CALLBACKS          Callbacks = {};
  // Static because the callback has no access to the fixture object. It keeps its value from test
  // to test, so a test that clears it must set it again.
  static inline bool          ScanRunning = true;
};

TEST_F (WifiRingTest, SetCallbacksRefusesNullAndKeepsThePreviousTable)
{
  EXPECT_EQ (WifiNicSetCallbacks (Adapter.Nic (), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (WifiNicSetCallbacks (nullptr, &Callbacks), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Adapter.Queues ()->Callbacks, &Callbacks);
}

TEST_F (WifiRingTest, DataRingHolds2048FramesInOrder)
{
  for (uint16_t Tag = 0; Tag < WIFI_RX_DATA_QUEUE_SIZE; Tag++) {
    ASSERT_EQ (Adapter.Receive (DataFrame (Tag)), EFI_SUCCESS) << Tag;
  }
  EXPECT_EQ (Adapter.Queues ()->DataCount, 2048);
  EXPECT_EQ (Adapter.Receive (DataFrame (0x7777)), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_DATA), 0);
  EXPECT_EQ (Adapter.Receive (DataFrame (0x8888)), EFI_SUCCESS);
  // The write index wrapped to 0 after 2048 frames, and the frame just accepted took slot 0.
  EXPECT_EQ (Adapter.Queues ()->DataWrite, 1);
  for (uint16_t Tag = 1; Tag < WIFI_RX_DATA_QUEUE_SIZE; Tag++) {
    ASSERT_EQ (DequeueTag (WIFI_RX_QUEUE_DATA), Tag);
  }
  EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_DATA), 0x8888);
  EFI_STATUS  Status;
  DequeueTag (WIFI_RX_QUEUE_DATA, &Status);
  EXPECT_TRUE (EFI_ERROR (Status));

  // Every page came back: the pool has no page in use.
  for (MEM_PAGE_POOL_BLOCK *Block = gWifiPagePool.Head; Block != nullptr; Block = Block->Next) {
    // NextFree marks how far the block has been handed out. 2048 queued frames need more than one
    // 1024-page block, so the whole list is walked; a page kept by the refused frame would show up
    // here too.
    uint64_t  HandedOut = (Block->NextFree - Block->Base) / 4096;
    EXPECT_EQ (Block->ReturnedPages, HandedOut);
  }
}

TEST_F (WifiRingTest, EapolFramesGoToTheirOwnRingOfTen)
{
  for (uint16_t Tag = 0; Tag < 10; Tag++) {
    ASSERT_EQ (Adapter.Receive (DataFrame (Tag, WIFI_ETHERTYPE_EAPOL)), EFI_SUCCESS);
  }
  EXPECT_EQ (Adapter.Receive (DataFrame (10, WIFI_ETHERTYPE_EAPOL)), EFI_BAD_BUFFER_SIZE);
  // A full EAPOL ring does not spill over into the data ring.
  EXPECT_EQ (Adapter.Queues ()->DataCount, 0);
  EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_EAPOL), 0);
  EXPECT_EQ (Adapter.Receive (DataFrame (11, WIFI_ETHERTYPE_EAPOL)), EFI_SUCCESS);
  for (uint16_t Tag = 1; Tag < 10; Tag++) {
    EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_EAPOL), Tag);
  }
  EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_EAPOL), 11);
}

TEST_F (WifiRingTest, ManagementRingWrapsAndEmpties)
{
  WIFI_RX_QUEUES_RECORD  *Q = Adapter.Queues ();
  EXPECT_EQ (Q->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);

  // Bring the ring to head 510: 511 frames in, 510 out.
  for (uint16_t Tag = 0; Tag < 511; Tag++) {
    ASSERT_EQ (Adapter.Receive (MgmtFrame (0xB0, Tag)), EFI_SUCCESS);
  }
  for (uint16_t Tag = 0; Tag < 510; Tag++) {
    ASSERT_EQ (DequeueTag (WIFI_RX_QUEUE_MGMT), Tag);
  }
  EXPECT_EQ (Q->MgmtHead, 510);
  // Head and tail are equal with one frame, tag 510, still queued: the tail names the last filled
  // slot, not the next free one. An empty ring is therefore marked by a special value instead.
  EXPECT_EQ (Q->MgmtTail, 510);

  // Fill up to tail 509: full.
  for (uint16_t Tag = 1000; Q->MgmtTail != 509; Tag++) {
    // Tag 1000 goes to slot 511, then the tail wraps and tags 1001 to 1510 fill slots 0 to 509.
    // With tag 510 still in slot 510, the ring holds 512 frames.
    ASSERT_EQ (Adapter.Receive (MgmtFrame (0xB0, Tag)), EFI_SUCCESS);
  }
  EXPECT_EQ (Adapter.Receive (MgmtFrame (0xB0, 0x9999)), EFI_BAD_BUFFER_SIZE);

  EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_MGMT), 510);
  EXPECT_EQ (Q->MgmtHead, 511);
  EXPECT_EQ (DequeueTag (WIFI_RX_QUEUE_MGMT), 1000);
  EXPECT_EQ (Q->MgmtHead, 0);

  // Drain; the last dequeue empties the ring and the next frame starts at 0.
  while (Q->MgmtHead != WIFI_RX_MGMT_QUEUE_EMPTY) {
    DequeueTag (WIFI_RX_QUEUE_MGMT);
  }
  EXPECT_EQ (Q->MgmtTail, WIFI_RX_MGMT_QUEUE_EMPTY);
  ASSERT_EQ (Adapter.Receive (MgmtFrame (0xB0, 42)), EFI_SUCCESS);
  EXPECT_EQ (Q->MgmtHead, 0);
  EXPECT_EQ (Q->MgmtTail, 0);
}

TEST_F (WifiRingTest, ManagementEntriesCarryTheirReceiveStatus)
{
  WIFI_RX_STATUS_RECORD  Status = {};
  Status.Frequency = 2437;
  Status.Signal    = -40;
  ASSERT_EQ (Adapter.Receive (MgmtFrame (0x80, 1), &Status), EFI_SUCCESS);
  ASSERT_EQ (Adapter.Receive (MgmtFrame (0xB0, 2)), EFI_SUCCESS);

  WIFI_RX_FRAME_RECORD  Out = {};
  ASSERT_EQ (Adapter.Ops ()->DequeueFrame (Adapter.Nic (), &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  EXPECT_EQ (Out.Status.Frequency, 2437);
  EXPECT_EQ (Out.Status.Signal, -40);
  std::memset (&Out, 0xEE, sizeof (Out));
  ASSERT_EQ (Adapter.Ops ()->DequeueFrame (Adapter.Nic (), &Out, WIFI_RX_QUEUE_MGMT), EFI_SUCCESS);
  // The second frame came without a status, so the 0 must overwrite the 0xEE fill and must not
  // repeat the first frame's 2437.
  EXPECT_EQ (Out.Status.Frequency, 0);
  EXPECT_EQ (Out.Length, 26u);
}

TEST_F (WifiRingTest, BeaconOutsideAScanIsDropped)
{
  ScanRunning = false;
  EXPECT_EQ (Adapter.Receive (MgmtFrame (0x80, 1)), EFI_ABORTED);
  EXPECT_EQ (Adapter.Receive (MgmtFrame (0x50, 2)), EFI_ABORTED);
  ScanRunning = true;
  EXPECT_EQ (Adapter.Queues ()->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  // Both refused frames, a beacon and a probe response, had taken a page and gave it back.
  EXPECT_EQ (gWifiPagePool.Head->ReturnedPages, 2u);
}

TEST_F (WifiRingTest, QueueResetsReturnPagesAndRestartTheRings)
{
  for (uint16_t Tag = 0; Tag < 5; Tag++) {
    ASSERT_EQ (Adapter.Receive (DataFrame (Tag)), EFI_SUCCESS);
    ASSERT_EQ (Adapter.Receive (DataFrame (Tag, WIFI_ETHERTYPE_EAPOL)), EFI_SUCCESS);
    ASSERT_EQ (Adapter.Receive (MgmtFrame (0xB0, Tag)), EFI_SUCCESS);
  }
  EXPECT_EQ (Data_Frame_Queue_Reset (Adapter.Nic (), 1), WIFI_QUEUE_RESET_OK);
  EXPECT_EQ (Eapol_Frame_Queue_Reset (Adapter.Nic (), 1), WIFI_QUEUE_RESET_OK);
  EXPECT_EQ (Mgmt_Frame_Queue_Reset (Adapter.Nic (), 1), WIFI_QUEUE_RESET_OK);
  // Three rings with five frames each return 15 pages. The block stays listed because most of its
  // 1024 pages were never handed out.
  EXPECT_EQ (gWifiPagePool.Head->ReturnedPages, 15u);
  WIFI_RX_QUEUES_RECORD  *Q = Adapter.Queues ();
  EXPECT_EQ (Q->DataCount + Q->DataRead + Q->DataWrite + Q->EapolCount + Q->EapolRead + Q->EapolWrite, 0);
  EXPECT_EQ (Q->MgmtHead, WIFI_RX_MGMT_QUEUE_EMPTY);
  EFI_STATUS  Status;
  DequeueTag (WIFI_RX_QUEUE_DATA, &Status);
  EXPECT_TRUE (EFI_ERROR (Status));
}

TEST_F (WifiRingTest, DataResetNeedsHostMemoryOnlyForInitializeAndStopsAtAPageThatCannotGoBack)
{
  for (uint16_t Tag = 0; Tag < 3; Tag++) {
    ASSERT_EQ (Adapter.Receive (DataFrame (Tag)), EFI_SUCCESS);
  }
  // Without host memory the INITIALIZE reset (no page return) is refused,
  // the stop reset (pages returned) goes through.
  Adapter.Nic ()->NicData.HostMemoryLength = 0;
  EXPECT_EQ (Data_Frame_Queue_Reset (Adapter.Nic (), 0), WIFI_QUEUE_RESET_FAILED);
  // The refused reset left the three entries alone.
  EXPECT_EQ (Adapter.Queues ()->DataCount, 3);
  EXPECT_EQ (Data_Frame_Queue_Reset (Adapter.Nic (), 1), WIFI_QUEUE_RESET_OK);
  EXPECT_EQ (Adapter.Queues ()->DataCount, 0);
  Adapter.Nic ()->NicData.HostMemoryLength = WIFI_MIN_HOST_MEMORY;
  for (uint16_t Tag = 0; Tag < 3; Tag++) {
    ASSERT_EQ (Adapter.Receive (DataFrame (Tag)), EFI_SUCCESS);
  }

  // Entry 1's page has already gone back: the reset stops there.
  WIFI_RX_QUEUES_RECORD  *Q = Adapter.Queues ();
  // Taking the page back behind the ring's back makes the reset's own attempt to return it fail.
  ASSERT_EQ (FreeMemPoolPages (Q->Data[1].Page, 1), EFI_SUCCESS);
  EXPECT_EQ (Data_Frame_Queue_Reset (Adapter.Nic (), 1), WIFI_QUEUE_RESET_FAILED);
  // Entry 0 was returned and cleared before the failure. Entry 1 keeps its page address, and the
  // count and write index stay at 3, because the ring is restarted only after the pages have gone
  // back.
  EXPECT_EQ (Q->Data[0].Page, 0u);
  EXPECT_NE (Q->Data[1].Page, 0u);
  EXPECT_EQ (Q->DataCount, 3);
  EXPECT_EQ (Q->DataWrite, 3);

  // Without page return the reset only clears the ring.
  EXPECT_EQ (Data_Frame_Queue_Reset (Adapter.Nic (), 0), WIFI_QUEUE_RESET_OK);
  EXPECT_EQ (Q->DataCount, 0);
  // Entry 2's address is gone from the ring although its page was not returned, so only
  // FreeAllMemPagePools in TearDown recovers it.
  EXPECT_EQ (Q->Data[2].Page, 0u);
}

}  // namespace
