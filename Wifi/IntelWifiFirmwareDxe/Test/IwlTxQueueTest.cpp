// Host commands and frames through the transmit queues to the emulated
// chip's scheduler and firmware side.
#include "IwlTransportFixture.h"

#include <IndustryStandard/IwlPcie.h>

namespace iwltest {
namespace {

using Answer = fwemu::IwlChipFirmware::Answer;

class IwlTxQueueTest : public IwlTransportTest {
protected:
  void SetUp () override
  {
    IwlTransportTest::SetUp ();
    Bind ();
    BootInit ();
  }

  static IWL_HOST_COMMAND_RECORD Command (uint8_t Id, const void *Data, uint16_t Length, uint32_t Flags = 0)
  {
    IWL_HOST_COMMAND_RECORD  Record {};
    Record.Id        = Id;
    Record.Data[0]   = Data;
    Record.Length[0] = Length;
    Record.Flags     = Flags;
    return Record;
  }

  // A transmit command as the adapter builds it: header, 56-byte fixed part, 802.11 header.
  static std::vector<uint8_t> TxCommand (uint16_t Length, uint8_t Station, uint8_t Security)
  {
    std::vector<uint8_t>  Command (4 + 56 + 24, 0);
    Command[0]  = 0x1C;
    Command[4]  = static_cast<uint8_t>(Length);
    Command[5]  = static_cast<uint8_t>(Length >> 8);
    Command[20] = Station;
    Command[21] = Security;
    return Command;
  }

  // Reclaims what each transmit response the operation mode saw names.
  void ReclaimAnswered (uint32_t *Seen)
  {
    for (; *Seen < State->PacketCount; (*Seen)++) {
      const auto  &Packet = State->Packets[*Seen % IWL_TEST_MAX_PACKETS];
      if (Packet.Command == 0x1C) {
        uint16_t  Next = static_cast<uint16_t>(Packet.Bytes[8 + 40] | (Packet.Bytes[8 + 41] << 8));
        uint8_t   Info[IWL_TX_FRAME_INFO_SIZE];
        T->Reclaim (Link, (Packet.Sequence >> 8) & 0x1F, Next & 0xFFF, Info);
      }
    }
  }
};

TEST_F (IwlTxQueueTest, RefusedCommands)
{
  uint8_t  Small[8]    = {};
  static uint8_t  Large[5000] = {};
  struct Case {
    const char  *Name;
    uint32_t    Flags;
    uint16_t    Length[2];
    uint8_t     DataFlags[2];
    INT32       Expected;
  };
  const Case  Cases[] = {
    { "asynchronous wanting its answer", IWL_COMMAND_ASYNC | IWL_COMMAND_WANT_RESPONSE, { 8, 0 }, { 0, 0 }, -22 },
    { "plain chunk after a do-not-copy chunk", 0, { 8, 8 }, { IWL_CHUNK_NO_COPY, 0 }, -22 },
    { "both marks on one chunk", 0, { 8, 0 }, { IWL_CHUNK_NO_COPY | IWL_CHUNK_DUPLICATE, 0 }, -22 },
    { "two duplicate chunks", 0, { 8, 8 }, { IWL_CHUNK_DUPLICATE, IWL_CHUNK_DUPLICATE }, -22 },
    { "copied part above 4,100 bytes", 0, { 4097, 0 }, { 0, 0 }, -22 },
    { "do-not-copy chunk above a TB's 4,095 bytes", 0, { 8, 4200 }, { 0, IWL_CHUNK_NO_COPY }, -22 },
    { "duplicate chunk above a TB's 4,095 bytes", 0, { 8, 4200 }, { 0, IWL_CHUNK_DUPLICATE }, -22 },
  };
  for (const auto &Item : Cases) {
    IWL_HOST_COMMAND_RECORD  Record {};
    Record.Id           = 0x77;
    Record.Flags        = Item.Flags;
    Record.Data[0]      = (Item.Length[0] > sizeof (Small)) ? Large : Small;
    Record.Data[1]      = Large;
    Record.Length[0]    = Item.Length[0];
    Record.Length[1]    = Item.Length[1];
    Record.DataFlags[0] = Item.DataFlags[0];
    Record.DataFlags[1] = Item.DataFlags[1];
    EXPECT_EQ (T->SendCommand (Link, &Record), Item.Expected) << Item.Name;
  }
  EXPECT_TRUE (Chip->Firmware.Commands.empty ());

  // A killed radio refuses commands not marked for it.
  Link->Status |= IWL_STATUS_RADIO_KILLED;
  auto  Record = Command (0x77, Small, sizeof (Small));
  EXPECT_EQ (T->SendCommand (Link, &Record), -134);
  Link->Status &= ~IWL_STATUS_RADIO_KILLED;
}

TEST_F (IwlTxQueueTest, SynchronousCommandGetsItsAnswer)
{
  fwemu::IwlChipFirmware::Script  Script;
  Script.Payload = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
  Chip->Firmware.Scripts[0x6A] = Script;
  State->RxResult = 7;

  // Chunks: a copied one, then a duplicate one past the first 16 bytes.
  uint8_t  Head[6] = { 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5 };
  std::vector<uint8_t>  Tail (300);
  for (size_t Index = 0; Index < Tail.size (); Index++) {
    Tail[Index] = static_cast<uint8_t>(Index);
  }
  std::vector<uint8_t>     Response (IWL_HOST_COMMAND_RESPONSE_SIZE, 0xEE);
  IWL_HOST_COMMAND_RECORD  Record = Command (0x6A, Head, sizeof (Head), IWL_COMMAND_WANT_RESPONSE);
  Record.Data[1]      = Tail.data ();
  Record.Length[1]    = static_cast<uint16_t>(Tail.size ());
  Record.DataFlags[1] = IWL_CHUNK_DUPLICATE;
  Record.Response     = Response.data ();
  ASSERT_EQ (T->SendCommand (Link, &Record), 0);

  ASSERT_EQ (Chip->Firmware.Commands.size (), 1u);
  std::vector<uint8_t>  Sent (Head, Head + sizeof (Head));
  Sent.insert (Sent.end (), Tail.begin (), Tail.end ());
  EXPECT_EQ (Chip->Firmware.Commands[0].Payload, Sent);
  EXPECT_EQ (Chip->Firmware.Commands[0].Sequence, 0x0900);
  EXPECT_EQ (Record.HandlerStatus, 7);

  // The copy stops at the packet's end: header and ten bytes.
  EXPECT_EQ (Response[0], 14);
  EXPECT_EQ (Response[4], 0x6A);
  EXPECT_EQ (Response[8], 1);
  EXPECT_EQ (Response[17], 10);
  EXPECT_EQ (Response[18], 0xEE);
  EXPECT_EQ (Link->Status & IWL_STATUS_SYNC_COMMAND_ACTIVE, 0u);
}

TEST_F (IwlTxQueueTest, AnswersAsScripted)
{
  struct Case {
    const char  *Name;
    Answer      Kind;
    uint64_t    DelayNs;
    INT32       Expected;
    uint32_t    NicErrors;
  };
  const Case  Cases[] = {
    { "at once", Answer::Ok, 0, 0, 0 },
    { "late, within the wait", Answer::Late, 1500 * fw::kNsPerMs, 0, 0 },
    { "hardware error", Answer::HardwareError, 0, -5, 1 },
  };
  uint8_t  Payload[4] = {};
  for (const auto &Item : Cases) {
    fwemu::IwlChipFirmware::Script  Script;
    Script.Kind    = Item.Kind;
    Script.DelayNs = Item.DelayNs;
    Chip->Firmware.Scripts[0x50] = Script;
    State->NicErrors = 0;
    Link->Status    &= ~IWL_STATUS_FIRMWARE_ERROR;
    auto  Record = Command (0x50, Payload, sizeof (Payload));
    EXPECT_EQ (T->SendCommand (Link, &Record), Item.Expected) << Item.Name;
    EXPECT_EQ (State->NicErrors, Item.NicErrors) << Item.Name;
  }
}

TEST_F (IwlTxQueueTest, FullCommandQueueRefusesAsynchronousCommands)
{
  fwemu::IwlChipFirmware::Script  Silent;
  Silent.Kind = Answer::Never;
  Chip->Firmware.Scripts[0x40] = Silent;
  uint8_t  Payload[40] = {};     // past the first 16 bytes: each command has a mapped page
  size_t   Mappings = Controller->Mappings ().size ();
  for (int Index = 0; Index < 31; Index++) {
    auto  Record = Command (0x40, Payload, sizeof (Payload), IWL_COMMAND_ASYNC);
    ASSERT_EQ (T->SendCommand (Link, &Record), 0) << Index;
  }
  auto  Async = Command (0x40, Payload, sizeof (Payload), IWL_COMMAND_ASYNC);
  EXPECT_EQ (T->SendCommand (Link, &Async), -28);
  EXPECT_EQ (State->CommandQueueFull, 1u);

  // A synchronous command still fits; its answer completes it and the 31
  // skipped entries force one firmware interrupt each but the first.
  auto  Sync = Command (0x41, Payload, sizeof (Payload));
  EXPECT_EQ (T->SendCommand (Link, &Sync), 0);
  EXPECT_EQ (Chip->Periphery.Registers[0x01C30], 1u);
  EXPECT_EQ (Chip->Firmware.Commands.size (), 32u);

  // The skipped entries gave their pages back with the answered one.
  EXPECT_EQ (Controller->Mappings ().size (), Mappings);
}

// The radio-kill interrupt ends the wait of a synchronous command the
// firmware will not answer: -134 at once, no time-out, no firmware error.
TEST_F (IwlTxQueueTest, TheRadioSwitchGoingOffEndsASynchronousWaitAtOnce)
{
  fwemu::IwlChipFirmware::Script  SwitchOff;
  SwitchOff.Kind = Answer::RadioSwitchOff;
  Chip->Firmware.Scripts[0x42] = SwitchOff;
  uint8_t         Payload[8] = {};
  auto            Sync    = Command (0x42, Payload, sizeof (Payload));
  const uint64_t  Started = fw::VirtualClock::Instance ().NowNs ();
  const uint64_t  Forced  = Chip->ForcedInterrupts ();
  EXPECT_EQ (T->SendCommand (Link, &Sync), -134);
  EXPECT_LT (fw::VirtualClock::Instance ().NowNs () - Started, 100 * fw::kNsPerMs);
  EXPECT_EQ (Chip->ForcedInterrupts (), Forced);
  EXPECT_EQ (State->NicErrors, 0u);
  EXPECT_TRUE (State->LastRfKill);

  // The next synchronous command is refused as the radio is off, not as
  // one still in flight.
  Chip->Firmware.Scripts.erase (0x42);
  EXPECT_EQ (T->SendCommand (Link, &Sync), -134);
  Sync.Flags = IWL_COMMAND_SEND_IN_RFKILL;
  EXPECT_EQ (T->SendCommand (Link, &Sync), 0);
}

// The chip can name any slot in an answer: one with no command in flight
// changes nothing, and the queue still takes 31 commands behind it.
TEST_F (IwlTxQueueTest, AnAnswerNamingASlotNotInFlightChangesNothing)
{
  fwemu::IwlChipFirmware::Script  Silent;
  Silent.Kind = Answer::Never;
  Chip->Firmware.Scripts[0x40] = Silent;
  uint8_t  Payload[40] = {};
  auto     Held = Command (0x40, Payload, sizeof (Payload), IWL_COMMAND_ASYNC);
  ASSERT_EQ (T->SendCommand (Link, &Held), 0);
  fw::Dxe ().AdvanceTime (fw::kNsPerMs);
  ASSERT_FALSE (Chip->Firmware.Commands.empty ());
  const uint16_t  InFlight = Chip->Firmware.Commands.back ().Sequence;
  ASSERT_EQ (InFlight >> 8, 9);
  const uint8_t   Write = static_cast<uint8_t>(InFlight + 1);
  const size_t    Mappings = Controller->Mappings ().size ();

  struct {
    const char  *Name;
    uint8_t     Slot;
  } const  Cases[] = {
    { "the slot at the write index", Write },
    { "a slot past the write index", static_cast<uint8_t>(Write + 7) },
    { "the slot answered last", static_cast<uint8_t>(InFlight - 1) },
    { "a slot far behind", static_cast<uint8_t>(InFlight - 100) },
  };
  for (const auto &Case : Cases) {
    std::vector<uint8_t>  Page (4096, 0);
    Page[0] = 8;
    Page[4] = 0x40;
    Page[6] = Case.Slot;
    Page[7] = 0x09;
    Page[66] = 0x55;
    Page[67] = 0x55;
    uint64_t  Forced = Chip->ForcedInterrupts ();
    Chip->InjectRawPage (Page);
    fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
    EXPECT_EQ (Controller->Mappings ().size (), Mappings) << Case.Name << ": the held command keeps its page";
    EXPECT_EQ (Chip->ForcedInterrupts (), Forced) << Case.Name << ": no entry skipped";
  }

  // The held command and 30 more fill the queue's 31 usable slots; only the
  // next is refused.
  for (int Index = 0; Index < 30; Index++) {
    auto  Record = Command (0x40, Payload, sizeof (Payload), IWL_COMMAND_ASYNC);
    ASSERT_EQ (T->SendCommand (Link, &Record), 0) << Index;
  }
  EXPECT_EQ (State->CommandQueueFull, 0u);
  auto  Async = Command (0x40, Payload, sizeof (Payload), IWL_COMMAND_ASYNC);
  EXPECT_EQ (T->SendCommand (Link, &Async), -28);
  EXPECT_EQ (State->CommandQueueFull, 1u);
  EXPECT_EQ (State->NicErrors, 0u);

  // The held command's real answer completes it with the others.
  Chip->Firmware.Scripts.erase (0x40);
  auto  Sync = Command (0x41, Payload, sizeof (Payload));
  EXPECT_EQ (T->SendCommand (Link, &Sync), 0);
  auto  After = Command (0x40, Payload, sizeof (Payload), IWL_COMMAND_ASYNC);
  EXPECT_EQ (T->SendCommand (Link, &After), 0);
  fw::Dxe ().AdvanceTime (5 * fw::kNsPerMs);
  EXPECT_EQ (Chip->Firmware.Commands.back ().Sequence, 0x0900 | static_cast<uint8_t>(InFlight + 32));
}

// 600 commands in a row: entries are the ring index AND 31, so nothing runs
// past the 32 entries, and every tagged free finds its framing.
TEST_F (IwlTxQueueTest, SixHundredCommandsInARow)
{
  std::vector<uint8_t>  Payload (40);
  std::vector<uint8_t>  Big (600, 0x3C);
  for (uint32_t Index = 0; Index < 600; Index++) {
    Payload[0] = static_cast<uint8_t>(Index);
    Payload[1] = static_cast<uint8_t>(Index >> 8);
    IWL_HOST_COMMAND_RECORD  Record = Command (0x60, Payload.data (), static_cast<uint16_t>(Payload.size ()),
                                               (Index % 3 == 0) ? 0 : IWL_COMMAND_ASYNC);
    if (Index % 5 == 0) {
      Record.Data[1]      = Big.data ();
      Record.Length[1]    = static_cast<uint16_t>(Big.size ());
      Record.DataFlags[1] = (Index % 10 == 0) ? IWL_CHUNK_DUPLICATE : IWL_CHUNK_NO_COPY;
    }
    ASSERT_EQ (T->SendCommand (Link, &Record), 0) << Index;
    if ((Index % 3) != 0) {
      fw::Dxe ().AdvanceTime (fw::kNsPerMs);
    }
  }
  fw::Dxe ().AdvanceTime (50 * fw::kNsPerMs);
  ASSERT_EQ (Chip->Firmware.Commands.size (), 600u);
  EXPECT_EQ (Chip->Firmware.Commands[599].Payload[0], 599 & 0xFF);
  EXPECT_EQ (Chip->Firmware.Commands[599].Payload[1], 599 >> 8);
  EXPECT_EQ (Chip->Firmware.Commands[595].Payload.size (), 640u);
  EXPECT_EQ (Chip->Firmware.Commands[595].Payload[639], 0x3C);
  EXPECT_EQ (State->NicErrors, 0u);

  T->StopDevice (Link);
  T->Free (Link);
  ExpectNothingHeld ();
}

TEST_F (IwlTxQueueTest, SixHundredFramesKeepTheirByteCounts)
{
  T->EnableTxQueue (Link, 2, 1, 3, 0, 64, 0);
  ASSERT_NE (Chip->Periphery.Registers[0x02D0C + 8] & IWL_SCD_QUEUE_ACTIVE, 0u);

  // Data headers of 24 bytes, QoS data of 26, and QoS data with a fourth
  // address of 32: the whole header reaches the chip behind the command,
  // the payload behind it.
  struct Kind {
    uint8_t  Control[2];
    size_t   Header;
  };
  const Kind  Kinds[] = { { { 0x88, 0x01 }, 26 }, { { 0x88, 0x03 }, 32 }, { { 0x08, 0x01 }, 24 } };
  uint32_t    Seen = 0;
  for (uint32_t Index = 0; Index < 600; Index++) {
    const Kind            &K = Kinds[Index % 3];
    std::vector<uint8_t>  Frame (K.Header + (Index % 300));
    Frame[0] = K.Control[0];
    Frame[1] = K.Control[1];
    for (size_t Byte = 2; Byte < Frame.size (); Byte++) {
      Frame[Byte] = static_cast<uint8_t>(Index + Byte);
    }
    IWL_TX_FRAME_RECORD  Record {};
    Record.Header = Frame.data ();
    Record.Length = static_cast<UINT32>(Frame.size ());
    std::vector<uint8_t>  Command = TxCommand (static_cast<uint16_t>(Frame.size ()), 3, static_cast<uint8_t>(Index % 4));
    Command.resize (60 + K.Header);
    std::memcpy (Command.data () + 60, Frame.data (), K.Header);
    ASSERT_EQ (T->Transmit (Link, &Record, Command.data (), 2), 0) << Index;
    fw::Dxe ().AdvanceTime (fw::kNsPerMs);
    ReclaimAnswered (&Seen);

    ASSERT_FALSE (Chip->Firmware.Frames.empty ());
    const auto  &Got = Chip->Firmware.Frames.back ();
    ASSERT_EQ (Got.size (), 60 + Frame.size ()) << Index;
    EXPECT_EQ (0, std::memcmp (Got.data () + 60, Frame.data (), Frame.size ())) << Index;
  }
  fw::Dxe ().AdvanceTime (30 * fw::kNsPerMs);
  ReclaimAnswered (&Seen);
  EXPECT_EQ (Chip->Scheduler.FramesSeen, 600u);

  // Frames the TBs cannot carry.
  std::vector<uint8_t>  Short (20, 0);
  Short[0] = 0x88;
  std::vector<uint8_t>  Long (26 + 4096, 0);
  Long[0] = 0x88;
  Long[1] = 0x01;
  auto  Command = TxCommand (30, 3, 0);
  IWL_TX_FRAME_RECORD  Record {};
  Record.Header = Short.data ();
  Record.Length = static_cast<UINT32>(Short.size ());
  EXPECT_EQ (T->Transmit (Link, &Record, Command.data (), 2), -1);
  Record.Header = Long.data ();
  Record.Length = static_cast<UINT32>(Long.size ());
  EXPECT_EQ (T->Transmit (Link, &Record, Command.data (), 2), -1);

  T->DisableTxQueue (Link, 2);
  EXPECT_EQ (Chip->Periphery.Registers[0x02D0C + 8], IWL_SCD_QUEUE_INACTIVE);
  T->StopDevice (Link);
  T->Free (Link);
  ExpectNothingHeld ();
}

TEST_F (IwlTxQueueTest, AggregationQueuesNameTheirStationAndTidInTheMap)
{
  // Two queues share a dword of the RA/TID map: each gets its own half,
  // the other half keeps its entry.  A queue without a station is not an
  // aggregation queue and has no entry.
  T->EnableTxQueue (Link, 2, 1, 3, 0, 64, 0);
  T->EnableTxQueue (Link, 3, 2, 5, 6, 64, 0);
  T->EnableTxQueue (Link, 4, 1, -1, 8, 64, 0);
  EXPECT_EQ (Chip->Scheduler.RaTid[2], (3 << 4) | 0);
  EXPECT_EQ (Chip->Scheduler.RaTid[3], (5 << 4) | 6);
  EXPECT_EQ (Chip->Scheduler.RaTid[4], -1);
  T->EnableTxQueue (Link, 2, 1, 7, 2, 64, 0);
  EXPECT_EQ (Chip->Scheduler.RaTid[2], (7 << 4) | 2);
  uint32_t  Word = Chip->Periphery.ReadMemory32 (Chip->SchedulerBase + IWL_SCD_TRANSLATE_OFFSET + 4);
  EXPECT_EQ (Word >> 16, (5u << 4) | 6) << "queue 3's entry stays";
  EXPECT_TRUE (Chip->Violations ().empty ());
}

TEST_F (IwlTxQueueTest, ReclaimChecksQueueAndRange)
{
  T->EnableTxQueue (Link, 17, 1, 0, 0, 64, 0);
  EXPECT_EQ (Chip->Scheduler.Read (0x1BF4), Chip->Scheduler.RingBase[17]);
  EXPECT_NE (Chip->Scheduler.RingBase[17], 0u);

  // Reclaim with the current read index, a sequence outside the used
  // range, or a queue from 20 on (the chip gives 5 bits) frees nothing.
  uint8_t  Info[IWL_TX_FRAME_INFO_SIZE];
  size_t   Mappings = Controller->Mappings ().size ();
  T->Reclaim (Link, 17, 0, Info);
  T->Reclaim (Link, 17, 5, Info);
  T->Reclaim (Link, 20, 1, Info);
  T->Reclaim (Link, 31, 1, Info);
  EXPECT_EQ (Controller->Mappings ().size (), Mappings);
}

}  // namespace
}  // namespace iwltest
