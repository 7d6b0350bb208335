/** @file
  The processor's command mailboxes: wait for ready, write and read.

    kind 1  host-bridge register window (MCHBAR): interface +0x5DA4, data +0x5DA0;
    kind 2  MSR 0x150: command in the high dword (busy = bit 63), data in the low dword;
    kind 3  MSR 0x607 (interface), MSR 0x608 (data).

  A command goes out with the busy bit (bit 31 of the interface) set; the
  mailbox clears it when done and leaves its completion code in the low
  byte of the interface.  The answer is read twice, 10 us apart: when the
  interface and the data both changed in between, the mailbox is still
  moving and the answer is refused.
**/
#include "SiliconSupportLibInternal.h"

#define MCHBAR_REGISTER             0x48
#define MAILBOX_WINDOW_DATA         0x5DA0
#define MAILBOX_WINDOW_INTERFACE    0x5DA4
#define MSR_OVERCLOCKING_MAILBOX    0x150
#define MSR_PACKAGE_MAILBOX_COMMAND 0x607
#define MSR_PACKAGE_MAILBOX_DATA    0x608
#define MAILBOX_BUSY                BIT31
#define MAILBOX_READY_POLLS         1000
#define MAILBOX_READY_POLL_US       1
#define MAILBOX_SETTLE_US           10

namespace {

BOOLEAN
IsKnownKind (
  IN UINT32  Kind
  )
{
  return (Kind == CPU_MAILBOX_WINDOW) || (Kind == CPU_MAILBOX_OVERCLOCKING) || (Kind == CPU_MAILBOX_PACKAGE);
}

UINTN
MailboxWindow (
  VOID
  )
{
  return (UINTN)(PciExpressRead32 (HOST_BRIDGE_CFG + MCHBAR_REGISTER) & ~(UINT32)BIT0);
}

UINT32
ReadMailboxInterface (
  IN UINT32  Kind
  )
{
  switch (Kind) {
    case CPU_MAILBOX_WINDOW:
      return MmioRead32 (MailboxWindow () + MAILBOX_WINDOW_INTERFACE);
    case CPU_MAILBOX_OVERCLOCKING:
      return (UINT32)RShiftU64 (AsmReadMsr64 (MSR_OVERCLOCKING_MAILBOX), 32);
    default:
      return (UINT32)AsmReadMsr64 (MSR_PACKAGE_MAILBOX_COMMAND);
  }
}

UINT32
ReadMailboxData (
  IN UINT32  Kind
  )
{
  switch (Kind) {
    case CPU_MAILBOX_WINDOW:
      return MmioRead32 (MailboxWindow () + MAILBOX_WINDOW_DATA);
    case CPU_MAILBOX_OVERCLOCKING:
      return (UINT32)AsmReadMsr64 (MSR_OVERCLOCKING_MAILBOX);
    default:
      return (UINT32)AsmReadMsr64 (MSR_PACKAGE_MAILBOX_DATA);
  }
}

/// Sends Command (busy bit added); WithData also writes Data (kind 2 always carries it).
VOID
SendMailboxCommand (
  IN UINT32   Kind,
  IN UINT32   Command,
  IN UINT32   Data,
  IN BOOLEAN  WithData
  )
{
  switch (Kind) {
    case CPU_MAILBOX_WINDOW:
      if (WithData) {
        MmioWrite32 (MailboxWindow () + MAILBOX_WINDOW_DATA, Data);
      }

      MmioWrite32 (MailboxWindow () + MAILBOX_WINDOW_INTERFACE, Command | MAILBOX_BUSY);
      break;
    case CPU_MAILBOX_OVERCLOCKING:
      AsmWriteMsr64 (MSR_OVERCLOCKING_MAILBOX, LShiftU64 (Command | MAILBOX_BUSY, 32) | Data);
      break;
    default:
      if (WithData) {
        AsmWriteMsr64 (MSR_PACKAGE_MAILBOX_DATA, Data);
      }

      AsmWriteMsr64 (MSR_PACKAGE_MAILBOX_COMMAND, Command | MAILBOX_BUSY);
      break;
  }
}

/// One exchange: ready, command, ready, two read-backs 10 us apart.
EFI_STATUS
ExchangeMailbox (
  IN  UINT32   Kind,
  IN  UINT32   Command,
  IN  UINT32   Data,
  IN  BOOLEAN  WithData,
  OUT UINT32   *ReplyData,
  OUT UINT32   *Completion
  )
{
  EFI_STATUS  Status = WaitForCpuMailboxReady (Kind);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  SendMailboxCommand (Kind, Command, Data, WithData);
  // A mailbox still busy has no completion yet: its interface holds the command itself.
  Status = WaitForCpuMailboxReady (Kind);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  Interface = ReadMailboxInterface (Kind);
  UINT32  Reply     = ReadMailboxData (Kind);
  MicroSecondDelay (MAILBOX_SETTLE_US);
  UINT32  InterfaceAgain = ReadMailboxInterface (Kind);
  UINT32  ReplyAgain     = ReadMailboxData (Kind);
  if ((InterfaceAgain != Interface) && (ReplyAgain != Reply)) {
    return EFI_INVALID_PARAMETER;
  }

  *Completion = InterfaceAgain & 0xFF;
  *ReplyData  = ReplyAgain;
  return Status;
}

}  // namespace

EFI_STATUS
EFIAPI
WaitForCpuMailboxReady (
  IN UINT32  Kind
  )
{
  if (!IsKnownKind (Kind)) {
    return EFI_UNSUPPORTED;
  }

  for (UINT32 Poll = 0; Poll < MAILBOX_READY_POLLS; Poll++) {
    if ((ReadMailboxInterface (Kind) & MAILBOX_BUSY) == 0) {
      return EFI_SUCCESS;
    }

    MicroSecondDelay (MAILBOX_READY_POLL_US);
  }

  return EFI_TIMEOUT;
}

EFI_STATUS
EFIAPI
CpuMailboxWrite (
  IN  UINT32  Kind,
  IN  UINT32  Command,
  IN  UINT32  Data,
  OUT UINT32  *MailboxStatus
  )
{
  if (MailboxStatus == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Reply = 0;
  return ExchangeMailbox (Kind, Command, Data, TRUE, &Reply, MailboxStatus);
}

EFI_STATUS
EFIAPI
CpuMailboxRead (
  IN     UINT32  Kind,
  IN     UINT32  Command,
  IN OUT UINT32  *Data,
  OUT    UINT32  *MailboxStatus
  )
{
  if ((Data == NULL) || (MailboxStatus == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  return ExchangeMailbox (Kind, Command, *Data, FALSE, Data, MailboxStatus);
}
