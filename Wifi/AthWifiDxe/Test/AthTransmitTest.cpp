// Transmit of a started adapter: what reaches the HTT transmit (stand-in)
// and what the request's control area and 802.11 header become.
#include "AthWifiFixture.h"

#include <vector>

namespace athtest {
namespace {

class AthTransmitTest : public AthWifiTest {
protected:
  void SetUp () override
  {
    AthWifiTest::SetUp ();
    Layers ().HttMajor = 3;
    Layers ().HttMinor = 3;
    ASSERT_EQ (Start (), EFI_SUCCESS);
  }

  /// A frame of FrameControl to Destination, in a pool page, as the station hands it over.
  struct Request {
    ATH10K_BUFFER_RECORD  *Buffer;
    EFI_STATUS            Status;
  };

  // Writes only the header bytes the cases depend on, 16-bit fields low byte first, and returns
  // the buffer so that a test can see what the driver changed in place. DestinationFirst is the
  // first byte of address 1, whose lowest bit marks a group address.
  Request Send (uint16_t FrameControl, uint8_t DestinationFirst, uint8_t QosControl, uint32_t TxFlags, uint16_t SequenceControl = 0)
  {
    ATH10K_BUFFER_RECORD  *Buffer = dev_alloc_skb_buffer ("test");
    uint8_t               *F      = Buffer->Data;
    F[0]           = (uint8_t)FrameControl;
    F[1]           = (uint8_t)(FrameControl >> 8);
    F[4]           = DestinationFirst;
    F[22]          = (uint8_t)SequenceControl;
    F[23]          = (uint8_t)(SequenceControl >> 8);
    F[24]          = QosControl;
    F[26]          = 0xAB;            // the body's first byte behind a QoS control field
    Buffer->Length  = 40;
    Buffer->TxFlags = TxFlags;
    WIFI_STA_RECORD  Station = {};
    EFI_STATUS  Status = gAth10kNicOps.Transmit (gUndi.Current, &Station, reinterpret_cast<WIFI_TX_REQUEST_RECORD *>(Buffer));
    // Kept whatever the status, because the test still reads the buffer afterwards; TearDown frees
    // it.
    Pages.push_back (Buffer);
    return { Buffer, Status };
  }

  void TearDown () override
  {
    for (ATH10K_BUFFER_RECORD *Buffer : Pages) {
      Ath10kFreeBuffer (Buffer, "test");
    }
    AthWifiTest::TearDown ();
  }

  std::vector<ATH10K_BUFFER_RECORD *>  Pages;
};

TEST_F (AthTransmitTest, ModesTidsAndHeaders)
{
  // The QoS control byte is 0x25 throughout, and its low four bits give TID 5 for unicast QoS
  // data. Group-addressed data, null frames and data without QoS expect 16, management frames 17.
  // Dropping QoS clears subtype bit 0x80 (0x0088 becomes 0x0008) and removes two bytes, 40 to 38.
  struct {
    const char  *What;
    uint32_t    HttMajor;
    uint16_t    FrameControl;
    uint8_t     Destination;
    uint32_t    TxFlags;
    INT32       SendResult;
    EFI_STATUS  Status;
    bool        Sent;
    uint8_t     Tid;
    uint32_t    Mode;
    uint16_t    FrameControlAfter;
    uint32_t    LengthAfter;     ///< a frame that leaves without QoS loses its QoS control field
  } const  Cases[] = {
    { "management below HTT 3", 2, 0x0040, 0x02, 0, 0, EFI_UNSUPPORTED, false, 17, 3, 0x0040, 40 },
    { "management at HTT 3", 3, 0x0040, 0x02, 0, 0, EFI_SUCCESS, true, 17, 3, 0x0040, 40 },
    { "QoS data to 01:..", 3, 0x0088, 0x01, 0, 0, EFI_SUCCESS, true, 16, 1, 0x0008, 38 },
    { "other QoS data", 3, 0x0088, 0x02, 0, 0, EFI_SUCCESS, true, 5, 1, 0x0008, 38 },
    { "QoS null", 3, 0x00C8, 0x02, 0, 0, EFI_SUCCESS, true, 16, 1, 0x0048, 38 },
    { "null data below HTT 3", 2, 0x0048, 0x02, 0, 0, EFI_UNSUPPORTED, false, 16, 3, 0x0048, 40 },
    { "off-channel below HTT 3.4", 3, 0x0008, 0x02, 1u << 25, 0, EFI_UNSUPPORTED, false, 16, 1, 0x0008, 40 },
    { "failing send", 3, 0x0008, 0x02, 0, -12, EFI_OUT_OF_RESOURCES, true, 16, 1, 0x0008, 40 },
  };
  for (const auto &Case : Cases) {
    // Changed directly in the running adapter, where it would stay for the next case, so each case
    // sets it again. The minor version remains 3.
    gAth10kAdapter->HttMajor = Case.HttMajor;
    Layers ().HttTxResult    = Case.SendResult;
    size_t   Before = Layers ().HttTx.size ();
    Request  R      = Send (Case.FrameControl, Case.Destination, 0x25, Case.TxFlags);
    EXPECT_EQ (R.Status, Case.Status) << Case.What;
    EXPECT_EQ (Layers ().HttTx.size (), Before + (Case.Sent ? 1 : 0)) << Case.What;
    // Checked for refused frames too: the control area is expected to be filled in before the
    // refusal.
    EXPECT_EQ (R.Buffer->Tid, Case.Tid) << Case.What;
    EXPECT_EQ ((uint32_t)R.Buffer->TxMode, Case.Mode) << Case.What;
    EXPECT_EQ (R.Buffer->Data[0] | (R.Buffer->Data[1] << 8), Case.FrameControlAfter) << Case.What;
    EXPECT_EQ (R.Buffer->NoEncryption, (Case.TxFlags != 0) ? 1 : 0) << Case.What;
    EXPECT_EQ (R.Buffer->Length, Case.LengthAfter) << Case.What;
    // Offset 24 still holds the QoS byte 0x25 at full length. With the two bytes gone, the body
    // byte 0xAB from offset 26 is found there.
    EXPECT_EQ (R.Buffer->Data[24], (Case.LengthAfter == 40) ? 0x25 : 0xAB) << Case.What << ": the body follows the header";
  }
}

TEST_F (AthTransmitTest, SequenceNumbersAreAssignedAndAdvanced)
{
  // Bit 1 asks for a sequence number and bit 4 moves the counter on first. The number sits above
  // the four fragment bits, so one advance adds 0x10: 0x1000 with fragment 3 gives 0x1003, then
  // 0x1010 with fragment 1 gives 0x1011.
  const uint32_t  Assign = 1u << 1;
  const uint32_t  Next   = 1u << 4;
  Request  First  = Send (0x0008, 0x02, 0, Assign, 0x0003);
  Request  Second = Send (0x0008, 0x02, 0, Assign | Next, 0x0001);
  Request  Third  = Send (0x0008, 0x02, 0, Assign | Next, 0x0000);
  auto  Sequence = [] (const Request &R) { return R.Buffer->Data[22] | (R.Buffer->Data[23] << 8); };
  EXPECT_EQ (Sequence (First), 0x1003) << "the fragment number is kept";
  EXPECT_EQ (Sequence (Second), 0x1011);
  EXPECT_EQ (Sequence (Third), 0x1020);
}

TEST_F (AthTransmitTest, PushMovesTheDataAndKeepsThePointer)
{
  ATH10K_BUFFER_RECORD  *Buffer = dev_alloc_skb_buffer ("test");
  Pages.push_back (Buffer);
  for (int Index = 0; Index < 10; Index++) {
    Buffer->Data[Index] = (UINT8)(0xA0 + Index);
  }
  Buffer->Length = 10;
  UINT8  *Data   = Buffer->Data;
  // The ten bytes move up by six within the same buffer, so source and destination overlap at
  // offsets 6 to 9. The distinct values 0xA0 to 0xA9 would show a copy made in the wrong
  // direction.
  Ath10kBufferPush (Buffer, 6);
  EXPECT_EQ (Buffer->Data, Data);
  EXPECT_EQ (Buffer->Length, 16u);
  for (int Index = 0; Index < 6; Index++) {
    EXPECT_EQ (Buffer->Data[Index], 0);
  }
  for (int Index = 0; Index < 10; Index++) {
    EXPECT_EQ (Buffer->Data[6 + Index], 0xA0 + Index);
  }
}

}  // namespace
}  // namespace athtest
