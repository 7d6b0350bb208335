// The receive ring and interrupt service against the emulated chip's
// receive block: packing, taken and recycled pages, the 12-bit closed
// count, the cause table and malformed pages.
#include "IwlTransportFixture.h"

#include <IndustryStandard/IwlPcie.h>

namespace iwltest {
namespace {

class IwlRxTest : public IwlTransportTest {
protected:
  void SetUp () override
  {
    IwlTransportTest::SetUp ();
    Bind ();
    BootInit ();
    Base = State->PacketCount;
  }

  const IWL_TEST_PACKET &Seen (uint32_t Index) const { return State->Packets[Base + Index]; }
  uint32_t SeenCount () const { return State->PacketCount - Base; }

  static std::vector<uint8_t> Packet (uint32_t Length, uint8_t Command, uint16_t Sequence)
  {
    std::vector<uint8_t>  Bytes (8, 0);
    Bytes[0] = static_cast<uint8_t>(Length);
    Bytes[1] = static_cast<uint8_t>(Length >> 8);
    Bytes[4] = Command;
    Bytes[6] = static_cast<uint8_t>(Sequence);
    Bytes[7] = static_cast<uint8_t>(Sequence >> 8);
    return Bytes;
  }

  uint32_t  Base = 0;
};

TEST_F (IwlRxTest, PacketsArePackedAt64ByteSteps)
{
  Chip->InjectNotification (0x9D, std::vector<uint8_t>(96, 0x11));    // length field 100
  Chip->InjectNotification (0x9D, std::vector<uint8_t>(196, 0x22));   // length field 200
  Chip->InjectNotification (0x84, std::vector<uint8_t>(4, 0x33));
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  ASSERT_EQ (SeenCount (), 3u);
  EXPECT_EQ (Seen (0).Offset, 0u);
  EXPECT_EQ (Seen (0).Length, 100u);
  EXPECT_EQ (Seen (1).Offset, 128u);
  EXPECT_EQ (Seen (2).Offset, 384u);
  EXPECT_EQ (Seen (0).Page, Seen (2).Page);
  EXPECT_EQ (Seen (2).Bytes[8], 0x33);
}

TEST_F (IwlRxTest, TakenPagesStayWithTheReceiverOthersAreRecycled)
{
  uint64_t  Out = Test->PagesOut ();
  State->TakePageOf = 0xC1;
  Chip->PackMpdus   = true;     // both MPDUs in one page
  Chip->InjectNotification (0xC1, std::vector<uint8_t>(40, 1));
  Chip->InjectNotification (0xC1, std::vector<uint8_t>(40, 2));
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  Chip->InjectNotification (0x9D, std::vector<uint8_t>(40, 3));
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);

  ASSERT_EQ (SeenCount (), 3u);
  EXPECT_FALSE (Seen (0).PageTakenSoFar);
  EXPECT_TRUE (Seen (1).PageTakenSoFar) << "a later packet of the page learns the page was taken";
  ASSERT_EQ (State->TakenPageCount, 1u);
  EXPECT_EQ (State->TakenPages[0], Seen (0).Page);
  // Each walked buffer got a fresh page: the taken one is the receiver's,
  // the recycled one went back.
  EXPECT_EQ (Test->PagesOut (), Out + 1);
  Test->ReturnTakenPages ();
  EXPECT_EQ (Test->PagesOut (), Out);
}

TEST_F (IwlRxTest, ClosedCountPast255KeepsTheWalkInStep)
{
  for (uint32_t Index = 0; Index < 300; Index++) {
    std::vector<uint8_t>  Payload (8, 0);
    Payload[0] = static_cast<uint8_t>(Index);
    Payload[1] = static_cast<uint8_t>(Index >> 8);
    Chip->InjectNotification (0x9D, Payload);
    fw::Dxe ().AdvanceTime (fw::kNsPerMs);      // one page each
  }
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  ASSERT_EQ (SeenCount (), 300u);
  for (uint32_t Index = 0; Index < 300; Index++) {
    EXPECT_EQ (Seen (Index).Bytes[8] | (Seen (Index).Bytes[9] << 8), static_cast<int>(Index));
  }
  EXPECT_GT (Chip->Receive.ClosedCount, 256u);
}

TEST_F (IwlRxTest, CauseTable)
{
  // Hardware error and radio kill together: the error first.
  State->Events = 0;
  Chip->RaiseHardwareError ();
  Chip->SetRadioSwitch (false);
  fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
  EXPECT_EQ (State->Events & 0xFF, 0x12u);
  EXPECT_EQ (State->NicErrors, 1u);
  EXPECT_TRUE (State->LastRfKill);
  EXPECT_NE (Link->Status & IWL_STATUS_RADIO_KILLED, 0u);
  EXPECT_EQ (Chip->Control.Mask, IWL_INT_RF_KILL) << "only the radio-kill interrupt stays enabled";

  // The periodic receive cause alone is acknowledged twice.
  Chip->Control.CauseWrites.clear ();
  Chip->Control.RaiseInterrupt (IWL_INT_RX_PERIODIC);
  fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
  ASSERT_GE (Chip->Control.CauseWrites.size (), 2u);
  EXPECT_EQ (Chip->Control.CauseWrites[0], IWL_INT_RX_PERIODIC);
  EXPECT_EQ (Chip->Control.CauseWrites[1], IWL_INT_RX_PERIODIC);
  EXPECT_EQ (Chip->Control.Cause, 0u);
}

// The switch back on after a stop for radio kill is reported (not killed),
// the radio-kill state is cleared and only its interrupt stays enabled; the
// device stays stopped, so a synchronous command then goes unanswered and
// ends as a firmware error.
TEST_F (IwlRxTest, TheRadioSwitchBackOnAfterAStopForRadioKill)
{
  State->StopOnRfKill = true;
  Chip->SetRadioSwitch (false);
  fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
  ASSERT_TRUE (State->LastRfKill);
  EXPECT_EQ (Link->Status & IWL_STATUS_DEVICE_ENABLED, 0u) << "stopped";
  const uint64_t  Alive   = Chip->AliveCount ();
  const uint32_t  Reports = State->RfKillReports;

  Chip->SetRadioSwitch (true);
  fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
  EXPECT_EQ (State->RfKillReports, Reports + 1);
  EXPECT_FALSE (State->LastRfKill);
  EXPECT_EQ (Link->Status & (IWL_STATUS_RADIO_KILLED | IWL_STATUS_DEVICE_ENABLED), 0u);
  EXPECT_NE (Link->Status & IWL_STATUS_INTERRUPTS_ENABLED, 0u);
  EXPECT_EQ (Chip->Control.Mask, IWL_INT_RF_KILL);
  EXPECT_EQ (Chip->AliveCount (), Alive);
  EXPECT_TRUE (Chip->Idle ());

  uint8_t                  Payload[8] = {};
  IWL_HOST_COMMAND_RECORD  Record {};
  Record.Id        = 0x33;
  Record.Data[0]   = Payload;
  Record.Length[0] = sizeof (Payload);
  EXPECT_EQ (T->SendCommand (Link, &Record), -137) << "not refused as killed, but never answered";
  EXPECT_EQ (State->NicErrors, 1u);
}

TEST_F (IwlRxTest, MalformedPagesEndTheWalk)
{
  struct Case {
    const char                        *Name;
    std::vector<std::vector<uint8_t>> Packets;     // placed at 64-byte steps
    uint32_t                          Delivered;
  };
  const Case  Cases[] = {
    { "first packet runs past the page", { Packet (0x3FFF, 0x9D, 0x8000) }, 0 },
    { "second packet runs past the page", { Packet (8, 0x9D, 0x8000), Packet (4090, 0x9D, 0x8000) }, 1 },
    { "end mark after one packet", { Packet (8, 0x9D, 0x8000), { 0x00, 0x00, 0x55, 0x55 } }, 1 },
  };
  for (const auto &Item : Cases) {
    std::vector<uint8_t>  Page (4096, 0);
    size_t                At = 0;
    for (const auto &Bytes : Item.Packets) {
      std::memcpy (Page.data () + At, Bytes.data (), Bytes.size ());
      At += 64;
    }
    uint32_t  Before = State->PacketCount;
    Chip->InjectRawPage (Page);
    fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
    EXPECT_EQ (State->PacketCount - Before, Item.Delivered) << Item.Name;
  }
}

TEST_F (IwlRxTest, NotificationNeverCompletesACommand)
{
  // A packet naming the command queue's next entry but with sequence bit 15
  // set is no answer: the command stays in flight.
  fwemu::IwlChipFirmware::Script  Silent;
  Silent.Kind = fwemu::IwlChipFirmware::Answer::Never;
  Chip->Firmware.Scripts[0x33] = Silent;
  uint8_t                  Payload[4] = {};
  IWL_HOST_COMMAND_RECORD  Record {};
  Record.Id        = 0x33;
  Record.Data[0]   = Payload;
  Record.Length[0] = sizeof (Payload);
  Record.Flags     = IWL_COMMAND_ASYNC;
  ASSERT_EQ (T->SendCommand (Link, &Record), 0);
  fw::Dxe ().AdvanceTime (5 * fw::kNsPerMs);

  std::vector<uint8_t>  Page (4096, 0);
  auto                  Notification = Packet (8, 0x33, 0x8900);
  std::memcpy (Page.data (), Notification.data (), Notification.size ());
  Page[64] = 0x00;
  Page[66] = 0x55;
  Page[67] = 0x55;
  Chip->InjectRawPage (Page);
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_FALSE (State->Packets[State->PacketCount - 1].HadDeviceCommand);

  // The real answer completes it: an asynchronous command then fits again twice.
  Chip->Firmware.Scripts.erase (0x33);
  std::vector<uint8_t>  Answer = Packet (8, 0x33, 0x0900);
  std::memcpy (Page.data (), Answer.data (), Answer.size ());
  Chip->InjectRawPage (Page);
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_TRUE (State->Packets[State->PacketCount - 1].HadDeviceCommand);
  EXPECT_EQ (Chip->Control.Read (IWL_CSR_GP_CNTRL) & IWL_GP_CNTRL_MAC_ACCESS_REQ, 0u) << "no longer held awake";
}

TEST_F (IwlRxTest, NoReclaimListKeptOnlyUpToSixIds)
{
  // With the list {0x1C} a transmit response names no command; a list of 7
  // ids is not kept, and the same packet then counts as an answer.
  std::vector<uint8_t>  Page (4096, 0);
  auto                  Response = Packet (8, 0x1C, 0x0900);
  std::memcpy (Page.data (), Response.data (), Response.size ());
  Page[66] = 0x55;
  Page[67] = 0x55;
  Chip->InjectRawPage (Page);
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_FALSE (State->Packets[State->PacketCount - 1].HadDeviceCommand);

  const UINT8              Seven[7] = { 0x1C, 1, 2, 3, 4, 5, 6 };
  IWL_TRANS_CONFIG_RECORD  Config {};
  Config.CommandQueue      = 9;
  Config.CommandFifo       = 7;
  Config.NoReclaimCommands = Seven;
  Config.NoReclaimCount    = 7;
  Config.ByteCountInDwords = 1;
  T->Configure (Link, &Config);
  Chip->InjectRawPage (Page);
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_TRUE (State->Packets[State->PacketCount - 1].HadDeviceCommand);
}

}  // namespace
}  // namespace iwltest
