/** @file
  ME_MESSAGE_PPI as the policy notification installs it, driven through
  the PPI against the HECI functions and the scripted ME: what the ME
  received (messages and their fragments), replies reassembled, retries
  and resets, time-outs, the filter and the status queries.
**/
#include "MeTestBed.h"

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
  };
  for (const auto &C : Cases) {
    M.Peer->SetFirmwareStatus1 (C.FirmwareStatus);
    M.Peer->SetStatus64 (C.Status64);
    size_t  Before = M.Peer->Messages ().size ();
    UINT32  Message = C.Group | (UINT32)C.Command << 8;
    EFI_STATUS  Status = M.Me->PostMessage (0, &Message, 4, 0, 7);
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
