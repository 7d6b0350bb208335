/** @file
  ME_MESSAGE_PPI as the policy notification installs it, driven through
  the PPI against the HECI functions and the scripted ME: what the ME
  received (messages and their fragments), replies reassembled, retries
  and resets, time-outs, the filter and the status queries.
**/
#include "MeTestBed.h"

#include <VirtualClock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

std::vector<uint32_t> Dwords (size_t Bytes, uint8_t Group = 0x12, uint8_t Command = 0x34)
{
  std::vector<uint32_t>  Out ((Bytes + 3) / 4 + 1, 0);
  auto  *P = reinterpret_cast<uint8_t *> (Out.data ());
  for (size_t i = 0; i < Bytes; i++) {
    P[i] = (uint8_t)(i * 3 + 1);
  }
  P[0] = Group;
  P[1] = Command;
  return Out;
}

TEST (HeciTransport, FragmentsAtTheHostDepthAndReassemblesAtTheMeDepth)
{
  MeBedOptions  Options;
  Options.MeDepth = 32;
  MeBed  M (Options);
  ASSERT_TRUE (M.Boot ());
  ASSERT_NE (M.Me, nullptr);

  // A long reply comes back in fragments of (32 - 1) x 4 bytes.
  std::vector<uint8_t>  Payload (596);
  for (size_t i = 0; i < Payload.size (); i++) {
    Payload[i] = (uint8_t)(i ^ 0x5A);
  }
  M.Peer->Answer (0x12, 0x34, Payload);

  struct Case { size_t Bytes; std::vector<unsigned> Fragments; } Cases[] = {
    { 8, { 8 } },
    { 127 * 4, { 508 } },
    { 127 * 4 + 1, { 508, 1 } },
  };
  for (const auto &C : Cases) {
    auto    Message = Dwords (C.Bytes);
    Message.resize (160);
    UINT32  ReplyLength = 160 * 4;
    EXPECT_EQ (M.Me->ExchangeMessage (0, Message.data (), (UINT32)C.Bytes, &ReplyLength, 0, 7), EFI_SUCCESS) << C.Bytes;
    ASSERT_FALSE (M.Peer->Messages ().empty ());
    const auto  &Seen = M.Peer->Messages ().back ();
    EXPECT_EQ (Seen.Fragments, C.Fragments) << C.Bytes;
    EXPECT_EQ (Seen.Bytes.size (), C.Bytes);
    EXPECT_EQ (0, std::memcmp (Seen.Bytes.data (), Dwords (C.Bytes).data (), C.Bytes)) << C.Bytes;
    EXPECT_EQ (Seen.HostAddress, 0);
    EXPECT_EQ (Seen.MeAddress, 7);

    ASSERT_EQ (ReplyLength, 600u) << C.Bytes;
    auto  *Reply = reinterpret_cast<uint8_t *> (Message.data ());
    EXPECT_EQ (Reply[0], 0x12);
    EXPECT_EQ (Reply[1], 0xB4);
    EXPECT_EQ (0, std::memcmp (Reply + 4, Payload.data (), Payload.size ())) << C.Bytes;
  }
}

// The ME reads the host buffer some time after each doorbell: a message of
// two fragments, the first filling the buffer, waits for room before the
// second; an ME that never reads leaves the second unsent after the
// transfer time-out, and nothing is written into the full buffer.
TEST (HeciTransport, ASecondFragmentWaitsForRoomOrTimesOut)
{
  for (bool Reads : { true, false }) {
    SCOPED_TRACE (Reads ? "the ME reads late" : "the ME never reads");
    MeBed  M;
    ASSERT_TRUE (M.Boot (kDefaultMeOptions | (1u << 11)));
    M.Heci->DrainLagAccesses = 40;
    M.Heci->NeverDrains      = !Reads;
    auto      Message = Dwords (127 * 4 + 1);
    size_t    Before  = M.Peer->Messages ().size ();
    uint64_t  Start   = M.B.Machine.NowNs ();
    EXPECT_EQ (M.Me->PostMessage (0, Message.data (), 127 * 4 + 1, 0, 7), Reads ? EFI_SUCCESS : EFI_TIMEOUT);
    M.Heci->MeCatchUp (0);
    if (Reads) {
      ASSERT_EQ (M.Peer->Messages ().size (), Before + 1);
      EXPECT_EQ (M.Peer->Messages ().back ().Fragments, (std::vector<unsigned>{ 508, 1 }));
      EXPECT_EQ (0, std::memcmp (M.Peer->Messages ().back ().Bytes.data (), Message.data (), 127 * 4 + 1));
    } else {
      EXPECT_EQ (M.Peer->Messages ().size (), Before);
      EXPECT_GE (M.B.Machine.NowNs () - Start, 5000000000ULL);
      EXPECT_EQ ((M.Heci->HostControl (0) >> 16) & 0xFF, 128u);   // the first fragment only
    }
  }
}

TEST (HeciTransport, ALostReplyIsRetriedThreeTimesWithResetsBetweenOrOnceByPolicy)
{
  struct Case { uint32_t Options; size_t Messages; unsigned Resets; } Cases[] = {
    { kDefaultMeOptions, 3, 2 },
    { kDefaultMeOptions | (1u << 11), 1, 0 },
  };
  for (const auto &C : Cases) {
    MeBed  M;
    ASSERT_TRUE (M.Boot (C.Options));
    M.Peer->Drop = true;
    unsigned  ResetsBefore = M.Peer->HostResets ();
    uint64_t  Start = M.B.Machine.NowNs ();

    UINT32  Message[2] = { 0x000001F2, 0 };
    UINT32  Length = sizeof (Message);
    EXPECT_EQ (M.Me->ExchangeMessage (0, Message, 4, &Length, 0, 7), EFI_TIMEOUT);
    EXPECT_EQ (Length, 0u);
    EXPECT_EQ (M.Peer->Messages ().size (), C.Messages);
    EXPECT_EQ (M.Peer->HostResets () - ResetsBefore, C.Resets);
    EXPECT_GE (M.B.Machine.NowNs () - Start, C.Messages * 5000000000ULL);
  }
}

TEST (HeciTransport, AnMeThatNeverGetsReadyEndsTheSendAfterFifteenSeconds)
{
  MeBed  M;
  ASSERT_TRUE (M.Boot (kDefaultMeOptions | (1u << 11)));
  M.Heci->SetMeReady (0, false);
  uint64_t  Start = M.B.Machine.NowNs ();

  UINT32  Message[2] = { 0x000001F2, 0 };
  UINT32  Length = sizeof (Message);
  EXPECT_EQ (M.Me->ExchangeMessage (0, Message, 4, &Length, 0, 7), EFI_TIMEOUT);
  EXPECT_GE (M.B.Machine.NowNs () - Start, 15000000000ULL);
  EXPECT_LT (M.B.Machine.NowNs () - Start, 16000000000ULL);
  EXPECT_TRUE (M.Peer->Messages ().empty ());
}

TEST (HeciTransport, TheFilterFollowsTheAllowanceWord)
{
  MeBed  M;
  ASSERT_TRUE (M.Boot (kDefaultMeOptions | (1u << 14)));       // function 1 on

  struct Case {
    uint32_t  FirmwareStatus;
    uint32_t  Status64;
    uint8_t   Group, Command;
    bool      Allowed;
    uint8_t   HostAddress = 0, MeAddress = 7;
  } Cases[] = {
    { 0x00000005, 0, 0x12, 0x34, true },         // 0x8000: everything
    { 0x00003005, 0, 0xF0, 0x01, false },        // error 3: 0x040E0000
    { 0x00003005, 0, 0xFF, 0x0C, true },         // always allowed
    { 0x00030005, 0, 0xF0, 0x01, true },         // mode 3: 0x060E0019, bit 0
    { 0x00030005, 0, 0xF0, 0x03, true },         // bit 3
    { 0x00030005, 0, 0x00, 0x0B, true },         // bit 4
    { 0x00030005, 0, 0xF0, 0x04, false },        // bit 2 clear
    { 0x000F0002, 0, 0x77, 0x01, true },         // mode 15, state 2: 0x0A0C0061, top byte 0x0A
    { 0x00000005, 1u << 9, 0x12, 0x34, false },  // 0x090F0000
    { 0x00001005, 0, 0xF0, 0x01, true },         // error 1: 0x020A0001, bit 0
    { 0x00001005, 0, 0x05, 0x01, false },        // group 5 needs bit 5
    // State 2: 0x030A0181; bit 8 lets host address 1 reach ME addresses from 0x20 on.
    { 0x00000002, 0, 0x12, 0x34, true, 1, 0x20 },
    { 0x00000002, 0, 0x12, 0x34, false, 1, 0x1F },
    { 0x00000002, 0, 0x12, 0x34, false, 0, 0x20 },
    { 0x00000002, 0, 0x12, 0x34, true, 0, 0 },     // bit 7: host and ME address 0
  };
  for (const auto &C : Cases) {
    M.Peer->SetFirmwareStatus1 (C.FirmwareStatus);
    M.Peer->SetStatus64 (C.Status64);
    size_t  Before = M.Peer->Messages ().size ();
    UINT32  Message = C.Group | (UINT32)C.Command << 8;
    EFI_STATUS  Status = M.Me->PostMessage (0, &Message, 4, C.HostAddress, C.MeAddress);
    M.Heci->MeCatchUp (0);
    bool    Reached = M.Peer->Messages ().size () == Before + 1;
    EXPECT_EQ (Reached, C.Allowed) << std::hex << C.FirmwareStatus << " " << (int)C.Group << "/" << (int)C.Command;
    EXPECT_EQ (Status, C.Allowed ? EFI_SUCCESS : EFI_UNSUPPORTED) << std::hex << C.FirmwareStatus;
  }

  // With the filter bypassed by policy every message goes.
  M.Policy ()->Options |= 1u << 12;
  M.Peer->SetFirmwareStatus1 (0x00003005);
  UINT32  Message = 0x01F0;
  EXPECT_EQ (M.Me->PostMessage (0, &Message, 4, 0, 7), EFI_SUCCESS);
  M.Policy ()->Options &= ~(1u << 12);
  M.Peer->SetFirmwareStatus1 (0x00000005);

  // Function 1 has its BAR, but without one on function 0 nothing goes.
  M.Heci->Function (0)->Set32 (0x10, 0);
  M.Heci->Function (0)->Set32 (0x14, 0);
  size_t  Before = M.Peer->Messages ().size ();
  EXPECT_EQ (M.Me->PostMessage (1, &Message, 4, 0, 7), EFI_UNSUPPORTED);
  EXPECT_EQ (M.Peer->Messages ().size (), Before);
}

TEST (HeciTransport, StatusAndModeMappings)
{
  MeBed  M;
  ASSERT_TRUE (M.Boot ());
  struct Case { uint32_t Raw; uint32_t Status; uint32_t Mode; } Cases[] = {
    { 0x00000005, 0x000, 0 },
    { 0x00001005, 0x00F, 0 },      // state 5 with an error
    { 0x00020002, 0x002, 2 },
    { 0x00030A01, 0x281, 3 },      // bits 9 and 11
    { 0x01040006, 0x106, 4 },      // bit 24
    { 0x00050007, 0x007, 4 },
    { 0x000F0003, 0x00F, 5 },
    { 0x00070004, 0x00F, 6 },
  };
  for (const auto &C : Cases) {
    M.Peer->SetFirmwareStatus1 (C.Raw);
    UINT32  Value = 0xDEAD;
    EXPECT_EQ (M.Me->ReadFirmwareStatus (&Value), EFI_SUCCESS);
    EXPECT_EQ (Value, C.Status) << std::hex << C.Raw;
    EXPECT_EQ (M.Me->ReadOperatingMode (&Value), EFI_SUCCESS);
    EXPECT_EQ (Value, C.Mode) << std::hex << C.Raw;
  }
  EXPECT_EQ (M.Me->ReadFirmwareStatus (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (M.Me->ReadOperatingMode (nullptr), EFI_INVALID_PARAMETER);
}

TEST (HeciTransport, AReplyLargerThanTheBufferLeavesTheBytesAfterItAlone)
{
  // 15 bytes in fragments of 5, each at the next dword boundary: 21 bytes
  // of room needed.  In 12 bytes the second fragment (at offset 8) does
  // not fit and nothing may be stored past the buffer.
  struct Case { UINT32 Room; EFI_STATUS Status; UINT32 Length; } Cases[] = {
    { 12, EFI_BUFFER_TOO_SMALL, 0 },
    { 24, EFI_SUCCESS, 21 },
  };
  for (const auto &C : Cases) {
    MeBed  M;
    ASSERT_TRUE (M.Boot (kDefaultMeOptions | (1u << 11)));
    M.Peer->AnswerRaw (0x12, 0x34, std::vector<uint8_t> (15, 0xC3));
    M.Peer->FragmentSizes = { 5 };

    uint8_t  Buffer[24 + 16];
    std::memset (Buffer, 0xA5, sizeof (Buffer));
    Buffer[0] = 0x12;
    Buffer[1] = 0x34;
    UINT32  Length = C.Room;
    EXPECT_EQ (M.Me->ExchangeMessage (0, reinterpret_cast<UINT32 *> (Buffer), 4, &Length, 0, 7), C.Status) << C.Room;
    EXPECT_EQ (Length, C.Length);
    for (size_t i = C.Room; i < sizeof (Buffer); i++) {
      EXPECT_EQ (Buffer[i], 0xA5) << "room " << C.Room << ", guard byte " << i;
    }
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ (Buffer[5], 0xA5);     // the gap after the first fragment
      EXPECT_EQ (Buffer[8], 0xC3);
      EXPECT_EQ (Buffer[20], 0xC3);
    }
  }
}

}  // namespace
}  // namespace PreMemTest

namespace PreMemTest {
namespace {

constexpr uint64_t  kSecond = 1000000000ULL;

TEST (HeciTransport, TheResetWaitsFifteenSecondsForEachHandshakeStep)
{
  // A lost reply (5 s), then the reset between attempts: the ME does not
  // come back ready, or comes back without raising the interrupt status.
  // Either wait ends after 15 s and ends the exchange with its time-out.
  struct Case { const char *Name; bool NeverReady, NoInterrupt; } const  Cases[] = {
    { "ME ready never comes back", true, false },
    { "no interrupt status after the reset", false, true },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    MeBed  M;
    ASSERT_TRUE (M.Boot ());
    // The reset's waits poll the HPET without a delay: 1 ms a read keeps
    // 15 s to 15,000 reads.
    fw::VirtualClock::Instance ().SetReadStepNs (1000000);
    M.Peer->Drop             = true;
    M.Peer->NeverReady       = C.NeverReady;
    M.Peer->NoReadyInterrupt = C.NoInterrupt;
    unsigned  ResetsBefore = M.Peer->HostResets ();
    uint64_t  Start = M.B.Machine.NowNs ();

    UINT32  Message[2] = { 0x000001F2, 0 };
    UINT32  Length = sizeof (Message);
    EXPECT_EQ (M.Me->ExchangeMessage (0, Message, 4, &Length, 0, 7), EFI_TIMEOUT);
    uint64_t  Elapsed = M.B.Machine.NowNs () - Start;
    EXPECT_GE (Elapsed, 20 * kSecond);
    EXPECT_LT (Elapsed, 21 * kSecond);
    EXPECT_EQ (M.Peer->Messages ().size (), 1u);          // no second attempt
    EXPECT_EQ (M.Peer->HostResets () - ResetsBefore, 1u);
  }
}

TEST (HeciTransport, ANonBlockingReceiveTakesOnlyWhatIsThere)
{
  MeBed  M;
  ASSERT_TRUE (M.Boot ());
  std::vector<uint8_t>  Payload = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
  M.Peer->Answer (0x12, 0x34, Payload);
  unsigned  Resets = M.Peer->HostResets ();
  auto      Receive = [&] (UINT32 Room, std::vector<uint8_t> &Out) {
    Out.assign (Room, 0xA5);
    UINT32      Length = Room;
    EFI_STATUS  Status = M.Me->ReceiveMessage (0, FALSE, reinterpret_cast<UINT32 *> (Out.data ()), &Length);
    Out.resize (Length);
    return Status;
  };
  std::vector<uint8_t>  Got;

  // Nothing waiting: no response at once, nothing reset.
  uint64_t  Start = M.B.Machine.NowNs ();
  EXPECT_EQ (Receive (64, Got), EFI_NO_RESPONSE);
  EXPECT_TRUE (Got.empty ());
  EXPECT_LT (M.B.Machine.NowNs () - Start, 1000000u);

  // A late answer: not there yet, then there.
  M.Peer->DelayUs = 3000;
  UINT32  Request = 0x3412;
  ASSERT_EQ (M.Me->PostMessage (0, &Request, 4, 0, 7), EFI_SUCCESS);
  EXPECT_EQ (Receive (64, Got), EFI_NO_RESPONSE);
  fw::VirtualClock::Instance ().Advance (3000000);
  ASSERT_EQ (Receive (64, Got), EFI_SUCCESS);
  ASSERT_EQ (Got.size (), 13u);
  EXPECT_EQ (Got[1], 0xB4);
  EXPECT_EQ (std::vector<uint8_t> (Got.begin () + 4, Got.end ()), Payload);

  // An answer in pieces of 4 bytes: each next piece comes at the doorbell
  // after the host read the last, each at the next dword.
  M.Peer->DelayUs       = 0;
  M.Peer->FragmentSizes = { 4 };
  ASSERT_EQ (M.Me->PostMessage (0, &Request, 4, 0, 7), EFI_SUCCESS);
  ASSERT_EQ (Receive (64, Got), EFI_SUCCESS);
  ASSERT_EQ (Got.size (), 13u);
  EXPECT_EQ (std::vector<uint8_t> (Got.begin () + 4, Got.end ()), Payload);

  // ME not ready: a device error at once, and no reset for a non-blocking receive.
  M.Heci->SetMeReady (0, false);
  Start = M.B.Machine.NowNs ();
  EXPECT_EQ (Receive (64, Got), EFI_DEVICE_ERROR);
  EXPECT_LT (M.B.Machine.NowNs () - Start, 1000000u);
  EXPECT_EQ (M.Peer->HostResets (), Resets);
}

TEST (HeciTransport, ABlockingReceiveIsRetriedAfterResetsAndAPostAfterATimeOut)
{
  // A blocking receive with nothing coming: three attempts of 5 s with a
  // reset between them (one attempt by policy).
  struct Case { uint32_t Options; uint64_t Seconds; unsigned Resets; } const  Cases[] = {
    { kDefaultMeOptions, 15, 2 },
    { kDefaultMeOptions | (1u << 11), 5, 0 },
  };
  for (const auto &C : Cases) {
    MeBed  M;
    ASSERT_TRUE (M.Boot (C.Options));
    unsigned  Resets = M.Peer->HostResets ();
    uint64_t  Start  = M.B.Machine.NowNs ();
    UINT32    Buffer[4];
    UINT32    Length = sizeof (Buffer);
    EXPECT_EQ (M.Me->ReceiveMessage (0, TRUE, Buffer, &Length), EFI_TIMEOUT);
    EXPECT_EQ (Length, 0u);
    EXPECT_GE (M.B.Machine.NowNs () - Start, C.Seconds * kSecond);
    EXPECT_LT (M.B.Machine.NowNs () - Start, (C.Seconds + 1) * kSecond);
    EXPECT_EQ (M.Peer->HostResets () - Resets, C.Resets);
  }

  // A post to an ME that is not ready: the send waits 15 s and times out;
  // the reset before the second attempt brings the ME back and the message
  // goes once.  With one attempt by policy it is lost.
  struct PostCase { uint32_t Options; EFI_STATUS Status; size_t Messages; unsigned Resets; } const  Posts[] = {
    { kDefaultMeOptions, EFI_SUCCESS, 1, 1 },
    { kDefaultMeOptions | (1u << 11), EFI_TIMEOUT, 0, 0 },
  };
  for (const auto &C : Posts) {
    MeBed  M;
    ASSERT_TRUE (M.Boot (C.Options));
    M.Heci->SetMeReady (0, false);
    unsigned  Resets = M.Peer->HostResets ();
    size_t    Before = M.Peer->Messages ().size ();
    uint64_t  Start  = M.B.Machine.NowNs ();
    UINT32    Message = 0x3412;
    EXPECT_EQ (M.Me->PostMessage (0, &Message, 4, 0, 7), C.Status);
    EXPECT_GE (M.B.Machine.NowNs () - Start, 15 * kSecond);
    EXPECT_LT (M.B.Machine.NowNs () - Start, 16 * kSecond);
    M.Heci->MeCatchUp (0);
    EXPECT_EQ (M.Peer->Messages ().size () - Before, C.Messages);
    EXPECT_EQ (M.Peer->HostResets () - Resets, C.Resets);
  }
}

TEST (HeciTransport, AFragmentLongerThanTheBufferCanHoldIsRefusedAtOnce)
{
  // The header takes one of the 32 dwords: 124 bytes is the longest
  // fragment the ME's buffer can hold.  A header claiming 125 to 128 bytes
  // could never be followed by all its data; with the policy's time-outs
  // off a read that waited for it would wait for ever.
  struct Case { UINT32 Claimed; EFI_STATUS Status; } const  Cases[] = {
    { 32 * 4 - 4, EFI_SUCCESS },
    { 32 * 4 - 3, EFI_DEVICE_ERROR },
    { 32 * 4, EFI_DEVICE_ERROR },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Claimed);
    MeBedOptions  Options;
    Options.MeDepth = 32;
    MeBed  M (Options);
    ASSERT_TRUE (M.Boot ((kDefaultMeOptions & ~1u) | (1u << 11)));
    ASSERT_TRUE (M.Heci->MeWrite (0, 0x80000000u | (C.Claimed << 16) | 0x0007));
    for (UINT32 Dword = 0; M.Heci->MeFree (0) != 0; Dword++) {
      ASSERT_TRUE (M.Heci->MeWrite (0, 0x11111111u * (Dword & 0xF)));
    }
    uint64_t  Start = M.B.Machine.NowNs ();
    UINT32    Buffer[64];
    UINT32    Length = sizeof (Buffer);
    EXPECT_EQ (M.Me->ReceiveMessage (0, TRUE, Buffer, &Length), C.Status);
    EXPECT_EQ (Length, C.Status == EFI_SUCCESS ? C.Claimed : 0u);
    EXPECT_LT (M.B.Machine.NowNs () - Start, 1000000u);
  }
}

TEST (HeciTransport, ABlockingReceiveIntoTooSmallABufferIsNotRetried)
{
  // A 13-byte reply into 8 bytes: in one fragment that does not fit, or in
  // fragments of 4 of which the third finds the buffer full.  Neither is
  // retried: no reset, no second wait.
  struct Case { const char *Name; std::vector<unsigned> Fragments; } const  Cases[] = {
    { "one fragment", {} },
    { "fragments of 4 bytes", { 4 } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    MeBed  M;
    ASSERT_TRUE (M.Boot ());
    M.Peer->Answer (0x12, 0x34, { 1, 2, 3, 4, 5, 6, 7, 8, 9 });
    M.Peer->FragmentSizes = C.Fragments;
    UINT32  Request = 0x3412;
    ASSERT_EQ (M.Me->PostMessage (0, &Request, 4, 0, 7), EFI_SUCCESS);
    unsigned  Resets = M.Peer->HostResets ();
    uint64_t  Start  = M.B.Machine.NowNs ();
    UINT32    Buffer[4] = { 0, 0, 0xA5A5A5A5, 0xA5A5A5A5 };
    UINT32    Length = 8;
    EXPECT_EQ (M.Me->ReceiveMessage (0, TRUE, Buffer, &Length), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ (Length, 0u);
    EXPECT_EQ (M.Peer->HostResets (), Resets);
    EXPECT_LT (M.B.Machine.NowNs () - Start, 1000000u);
    EXPECT_EQ (Buffer[2], 0xA5A5A5A5u);
    EXPECT_EQ (Buffer[3], 0xA5A5A5A5u);
  }
}

TEST (HeciTransport, AFragmentWhoseDataComesLateIsAwaitedAsThePolicySays)
{
  // The header first, the data later: awaited up to 5 s when the policy
  // enforces the transfer time-outs, as long as it takes when it does not.
  struct Case { const char *Name; uint32_t Options; uint64_t LagUs; EFI_STATUS Status; } const  Cases[] = {
    { "2 ms late", kDefaultMeOptions | (1u << 11), 2000, EFI_SUCCESS },
    { "6 s late, time-outs enforced", kDefaultMeOptions | (1u << 11), 6000000, EFI_TIMEOUT },
    { "6 s late, time-outs not enforced", (kDefaultMeOptions & ~1u) | (1u << 11), 6000000, EFI_SUCCESS },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    MeBed  M;
    ASSERT_TRUE (M.Boot (C.Options));
    std::vector<uint8_t>  Payload = { 0x21, 0x43, 0x65, 0x87 };
    M.Peer->Answer (0x12, 0x34, Payload);
    M.Peer->DataLagUs = C.LagUs;
    uint64_t  Start = M.B.Machine.NowNs ();
    UINT32    Message[4] = { 0x3412, 0, 0, 0 };
    UINT32    Length = sizeof (Message);
    EXPECT_EQ (M.Me->ExchangeMessage (0, Message, 4, &Length, 0, 7), C.Status);
    uint64_t  Elapsed = M.B.Machine.NowNs () - Start;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ (Length, 8u);
      EXPECT_EQ (Message[1], 0x87654321u);
      EXPECT_GE (Elapsed, C.LagUs * 1000);
    } else {
      EXPECT_EQ (Length, 0u);
      EXPECT_GE (Elapsed, 5 * kSecond);
      EXPECT_LT (Elapsed, 6 * kSecond);
    }
  }
}

}  // namespace
}  // namespace PreMemTest
