/** @file
  The processor mailbox routines against the mailbox model: each kind's
  registers, the reference clock answer, a mailbox that stays busy,
  read-backs that keep moving, and an unknown kind.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Devices/CpuMailboxes.h>
#include <Devices/HostBridgeWindows.h>
#include <Library/SiliconSupportLib.h>
#include <VirtualClock.h>

using namespace SiliconTest;

namespace {

// Machine is declared first because members are initialised in declaration order: Host is added to
// Machine.M, and Boxes is built on Host. With either reference moved above Machine, its
// initialiser would use a machine that does not exist yet.
struct MailboxMachine {
  MailboxMachine ()
    : Machine (0x9D4E),
      Host (Machine.M->Add<emu::HostBridgeWindows> ()),
      Boxes (Machine.M->Add<emu::CpuMailboxes> (Host))
  {
  }

  SiliconTestMachine      Machine;
  emu::HostBridgeWindows  &Host;
  emu::CpuMailboxes       &Boxes;
};

}  // namespace

TEST (CpuMailbox, EachKindCarriesCommandDataAndCompletion)
{
  struct Case {
    UINT32    Kind;
    uint32_t  Command;
  };
  // Bit 31 starts a command and reads back as 0 once it has finished. Kind 1's case passes the bit
  // in and the other two leave it out, so both forms must work. The model files replies and logs
  // commands without it, 0x8000010B as 0x10B.
  const Case  Cases[] = { { 1, 0x8000010B }, { 2, 0x00000011 }, { 3, 0x0000002C } };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Kind);
    MailboxMachine  T;
    T.Boxes.SetReply (C.Kind, C.Command & 0x7FFFFFFF, { 0x5A, 0x1234ABCD });

    UINT32  Completion = 0xFFFF;
    EXPECT_EQ (CpuMailboxWrite (C.Kind, C.Command, 0xCAFE0001, &Completion), EFI_SUCCESS);
    EXPECT_EQ (Completion, 0x5Au);
    ASSERT_EQ (T.Boxes.Commands ().size (), 1u);
    EXPECT_EQ (T.Boxes.Commands ()[0].Command, C.Command & 0x7FFFFFFF);
    EXPECT_EQ (T.Boxes.Commands ()[0].Data, 0xCAFE0001u);
    EXPECT_EQ (T.Boxes.Interface (C.Kind) & 0x80000000u, 0u);

    // For kinds 1 and 3 the model logs 0x1234ABCD with the read, the reply that the write above
    // left in the data register. Kind 2 logs 0x77, so there the caller's starting value of Data
    // reaches the hardware.
    UINT32  Data = 0x77;
    EXPECT_EQ (CpuMailboxRead (C.Kind, C.Command, &Data, &Completion), EFI_SUCCESS);
    EXPECT_EQ (Data, 0x1234ABCDu);
    EXPECT_EQ (Completion, 0x5Au);
    ASSERT_EQ (T.Boxes.Commands ().size (), 2u);
    // A read sends no data of its own, except kind 2, whose data dword rides with the command.
    EXPECT_EQ (T.Boxes.Commands ()[1].Data, C.Kind == 2 ? 0x77u : 0x1234ABCDu);
  }

  // Kind 2's command lies in the high dword of MSR 0x150, the data in the low one.
  MailboxMachine  T;
  // No reply is set here, so command 5 gets the model's own answer, 100000 with completion 0. The
  // starting 0xFF shows that the zero was really written.
  UINT32          Clock = 0, Completion = 0xFF;
  EXPECT_EQ (CpuMailboxRead (2, 5, &Clock, &Completion), EFI_SUCCESS);
  EXPECT_EQ (Clock, 100000u);
  EXPECT_EQ (Completion, 0u);
  uint64_t  Msr = 0;
  // The loop keeps the last write to the MSR. Its high dword 0x80000005 is bit 31 with command 5,
  // and its low dword 0 is the value Clock had before the call.
  for (const auto &A : T.Machine.M->Log ()) {
    if (A.Kind == emu::Space::Msr && A.IsWrite && A.Address == 0x150) {
      Msr = A.Value;
    }
  }
  EXPECT_EQ (Msr, 0x8000000500000000ULL);
}

TEST (CpuMailbox, BusyMailboxTimesOutWithoutAWrite)
{
  for (UINT32 Kind : { 1u, 2u, 3u }) {
    SCOPED_TRACE (Kind);
    MailboxMachine  T;
    T.Boxes.StayBusy (Kind);
    uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
    UINT32    Data = 1, Completion = 0xEE;

    EXPECT_EQ (CpuMailboxWrite (Kind, 0x10, 2, &Completion), EFI_TIMEOUT);
    EXPECT_EQ (CpuMailboxRead (Kind, 0x10, &Data, &Completion), EFI_TIMEOUT);
    EXPECT_TRUE (T.Boxes.Commands ().empty ());
    EXPECT_EQ (Completion, 0xEEu);
    EXPECT_EQ (Data, 1u);
    // Two waits of 1000 polls 1 us apart.
    EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, 2000u * 1000u);
    EXPECT_EQ (WaitForCpuMailboxReady (Kind), EFI_TIMEOUT);
  }

  // A mailbox that takes the command and stays busy past the wait gives no completion.
  for (UINT32 Kind : { 1u, 2u, 3u }) {
    SCOPED_TRACE (Kind);
    MailboxMachine  T;
    // One poll more than the wait allows: the mailbox is idle at first and takes the command, then
    // the 1000 polls run out while it is still busy. That is why one command is logged although
    // the write reports a timeout.
    T.Boxes.BusyPolls = 1001;
    T.Boxes.SetReply (Kind, 0x10, { 0x00, 0x600D });
    UINT32  Data = 1, Completion = 0xEE;
    EXPECT_EQ (CpuMailboxWrite (Kind, 0x10, 2, &Completion), EFI_TIMEOUT);
    EXPECT_EQ (T.Boxes.Commands ().size (), 1u);
    EXPECT_EQ (Completion, 0xEEu);
    T.Boxes.BusyPolls = 5000;
    EXPECT_EQ (CpuMailboxRead (Kind, 0x10, &Data, &Completion), EFI_TIMEOUT);
    EXPECT_EQ (Completion, 0xEEu);
    EXPECT_EQ (Data, 1u);
  }

  // A mailbox that finishes within the wait is ready.
  MailboxMachine  T;
  T.Boxes.BusyPolls = 999;
  UINT32  Completion = 0xEE;
  EXPECT_EQ (CpuMailboxWrite (3, 0x2D, 9, &Completion), EFI_SUCCESS);
  EXPECT_EQ (WaitForCpuMailboxReady (3), EFI_SUCCESS);
}

TEST (CpuMailbox, MovingReadBacksAreRefusedOnlyWhenBothChange)
{
  using Drift = emu::CpuMailboxes::Drift;
  const struct {
    Drift       Moving;
    EFI_STATUS  Status;
  } Cases[] = {
    { Drift::None, EFI_SUCCESS },
    { Drift::Interface, EFI_SUCCESS },
    { Drift::Data, EFI_SUCCESS },
    { Drift::Both, EFI_INVALID_PARAMETER },
  };
  for (const auto &C : Cases) {
    for (UINT32 Kind : { 1u, 2u, 3u }) {
      SCOPED_TRACE (testing::Message () << "drift " << (int)C.Moving << " kind " << Kind);
      MailboxMachine  T;
      T.Boxes.ReadBacks[Kind] = C.Moving;
      T.Boxes.SetReply (Kind, 0x1A, { 0, 0x500 });
      UINT32  Data = 0, Completion = 0xEE;
      // One moving register is tolerated; with both moving, the outputs keep 0xEE and 0. Data is
      // not compared after a success, because the drifting register may be the data itself.
      EXPECT_EQ (CpuMailboxRead (Kind, 0x1A, &Data, &Completion), C.Status);
      if (C.Status == EFI_SUCCESS) {
        EXPECT_EQ (Completion, 0u);
      } else {
        EXPECT_EQ (Completion, 0xEEu);
        EXPECT_EQ (Data, 0u);
      }
    }
  }
}

TEST (CpuMailbox, UnknownKindAndMissingOutputsTouchNothing)
{
  MailboxMachine  T;
  UINT32          Data = 0, Completion = 0;
  // Clearing the logs after the devices are set up makes the empty log below speak for these calls
  // alone. Kinds 0 and 4 are the neighbours of the valid range 1 to 3.
  T.Machine.ClearLogs ();
  EXPECT_EQ (CpuMailboxWrite (4, 1, 2, &Completion), EFI_UNSUPPORTED);
  EXPECT_EQ (CpuMailboxRead (0, 1, &Data, &Completion), EFI_UNSUPPORTED);
  EXPECT_EQ (WaitForCpuMailboxReady (7), EFI_UNSUPPORTED);
  EXPECT_EQ (CpuMailboxWrite (1, 1, 2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (CpuMailboxRead (2, 1, nullptr, &Completion), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (T.Machine.M->Log ().empty ());
  EXPECT_TRUE (T.Boxes.Commands ().empty ());
}
