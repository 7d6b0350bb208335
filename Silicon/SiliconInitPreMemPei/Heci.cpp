/** @file
  HECI transport to the management engine and ME_MESSAGE_PPI: BAR
  discovery, interface initialisation and reset, fragmenting send,
  reassembling receive, HPET time-outs, retries, the firmware-status
  queries and the filter that limits which messages may be sent.
**/
#include "Heci.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/PreMemoryPolicy.h>

// Exchanges messages with the management engine through two circular dword buffers, splitting a
// long message into fragments and joining the fragments of a reply. The table publishes the outer
// functions; the three that move messages wrap HeciSendMessage and HeciReceive in a retry loop
// with a HECI reset between attempts. Those two work fragment by fragment. The host and ME control
// registers hold the shared state, namely buffer pointers, ready, reset and interrupt bits, and
// both sides must show ready before data moves. Policy options decide on time-outs, the number of
// attempts and the message filter.
CONST ME_MESSAGE_PPI  mMeMessagePpi = {
  HeciExchangeMessage,
  HeciReceiveMessage,
  HeciPostMessage,
  HeciResetInterface,
  HeciReadFirmwareStatus,
  HeciReadOperatingMode
};

namespace {

//
// A time-out measured on the HPET main counter.
//
struct HECI_TIMER {
  UINT32  Hpet;
  UINT32  Start;
};

VOID
StartTimeout (
  HECI_TIMER  *Timer
  )
{
  UINT32  Base = 0;
  (VOID)GetHpetBase (&Base);
  Timer->Hpet = Base;
  // Sets the enable bit of the HPET before the start value is taken; with the counter halted,
  // elapsed time would stay at 0 and no wait would run out.
  MmioOr32 (Base + HPET_CONFIG, BIT0);
  Timer->Start = MmioRead32 (Base + HPET_MAIN_COUNTER);
}

BOOLEAN
TimedOut (
  CONST HECI_TIMER  *Timer,
  UINT32            Microseconds
  )
{
  // Unsigned subtraction stays correct when the 32-bit counter wraps once: a start of 0xFFFFFFF0
  // and a reading of 0x10 give 0x20 ticks. The product below is also 32 bits wide, so time-outs
  // must be short enough for their tick count to fit.
  UINT32  Elapsed = MmioRead32 (Timer->Hpet + HPET_MAIN_COUNTER) - Timer->Start;
  return Elapsed >= Microseconds * (UINT32)HPET_TICKS_PER_US;
}

UINT32
ReadFirmwareStatus1 (
  UINT32  Function
  )
{
  return PciExpressRead32 (HECI_CONFIG (Function, HECI_CFG_FWSTS1));
}

BOOLEAN
FirmwareStatusUnusable (
  UINT32  Status
  )
{
  // All ones is what a configuration read returns when no device answers; 0 is treated the same
  // way, as no status to rely on.
  return (Status == 0) || (Status == 0xFFFFFFFFU);
}

UINT32 HostControl (UINT32 Bar) { return MmioRead32 (Bar + HECI_H_CSR); }
UINT32 MeControl (UINT32 Bar)   { return MmioRead32 (Bar + HECI_ME_CSR_HA); }

/// Marks the host ready and rings the doorbell.
VOID
SetHostReady (
  UINT32  Bar
  )
{
  // Clearing reset and setting ready go out in one write, together with the interrupt that makes
  // the ME look at the change.
  MmioWrite32 (Bar + HECI_H_CSR, (HostControl (Bar) & ~(UINT32)HECI_CSR_RST) | HECI_CSR_RDY | HECI_CSR_IG);
}

/// Waits, 1 ms a step, until Done says so; the time-out counts only when
/// the policy enforces it.
template <typename Condition>
EFI_STATUS
WaitTransfer (
  Condition  Done
  )
{
  // Sampled once before the loop, so the policy lookup is not repeated on each step.
  BOOLEAN     Enforced = (ReadMePolicyOptions () & ME_POLICY_ENFORCE_TIMEOUTS) != 0;
  HECI_TIMER  Timer;
  StartTimeout (&Timer);
  while (!Done ()) {
    if (Enforced && TimedOut (&Timer, HECI_TRANSFER_TIMEOUT_US)) {
      return EFI_TIMEOUT;
    }

    MicroSecondDelay (HECI_WAIT_STEP_US);
  }

  return EFI_SUCCESS;
}

/// Waits without delay for Bits of the register at Address to read Set.
EFI_STATUS
WaitBits (
  UINT32   Address,
  UINT32   Bits,
  BOOLEAN  Set
  )
{
  HECI_TIMER  Timer;
  StartTimeout (&Timer);
  // The masked value is reduced to true or false before the comparison, so with several bits one
  // set bit counts as set. Unlike WaitTransfer, this time-out applies whatever the policy says.
  while (((MmioRead32 (Address) & Bits) != 0) != Set) {
    if (TimedOut (&Timer, HECI_READY_TIMEOUT_US)) {
      return EFI_TIMEOUT;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
WriteHeciFragment (
  UINT32       Function,
  UINT32       Bar,
  UINT32       Header,
  CONST UINT8  *Data
  )
{
  // Checked for each fragment, because the ME may have asked for a reset since the last one.
  // WaitForMeReady then performs that reset itself.
  if (EFI_ERROR (WaitForMeReady (Function))) {
    return EFI_TIMEOUT;
  }

  UINT32  Length = HECI_HEADER_LENGTH (Header);
  UINT32  Dwords = (Length + 3) / 4;
  UINT32  Depth  = HECI_CSR_DEPTH (HostControl (Bar));
  EFI_STATUS  Status = WaitTransfer ([&] () {
    UINT32  Control = HostControl (Bar);
    // The pointers are free-running 8-bit counters, so the difference must be cut to 8 bits: write
    // pointer 2 and read pointer 254 mean 4 dwords filled.
    UINT8   Filled  = (UINT8)(HECI_CSR_WRITE_POINTER (Control) - HECI_CSR_READ_POINTER (Control));
    // The extra 1 is the header. A 10-byte fragment takes 3 dwords plus the header, so with depth
    // 32 it can go out while at most 28 dwords are filled.
    return Depth >= Filled + Dwords + 1;
  });
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The header goes first, as it tells the reader how many bytes follow.
  MmioWrite32 (Bar + HECI_H_CB_WW, Header);
  for (UINT32 Index = 0; Index < Dwords; Index++) {
    // The last dword may be partial: take only the message's own bytes.
    UINT32  Dword = 0;
    UINT32  Bytes = MIN (4, Length - Index * 4);
    CopyMem (&Dword, Data + Index * 4, Bytes);
    MmioWrite32 (Bar + HECI_H_CB_WW, Dword);
  }

  // Rings the doorbell after the last dword, so the ME is told about a complete fragment. If the
  // ME is no longer ready afterwards, the fragment is reported as a device error.
  MmioWrite32 (Bar + HECI_H_CSR, HostControl (Bar) | HECI_CSR_IG);
  return ((MeControl (Bar) & HECI_CSR_RDY) != 0) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

/// Reads one fragment into Buffer, which has *Length bytes of room; no byte
/// is stored at or beyond that room.  *Length is the fragment's length.
EFI_STATUS
ReadHeciFragment (
  UINT32   Bar,
  BOOLEAN  Blocking,
  UINT32   *Header,
  UINT8    *Buffer,
  UINT32   *Length
  )
{
  UINT32  Room    = *Length;
  UINT32  Control = MeControl (Bar);
  UINT32  Depth   = HECI_CSR_DEPTH (Control);
  auto    Filled  = [&] () {
    UINT32  C = MeControl (Bar);
    return (UINT32)(UINT8)(HECI_CSR_WRITE_POINTER (C) - HECI_CSR_READ_POINTER (C));
  };

  *Length = 0;
  // More dwords than the buffer can hold means the pointers make no sense, for instance when the
  // register reads as garbage.
  if (Filled () > Depth) {
    return EFI_DEVICE_ERROR;
  }

  if ((Filled () == 0) && !Blocking) {
    return EFI_NO_RESPONSE;
  }

  // A non-blocking call arrives here with data present, so this wait matters for blocking calls.
  // For both kinds, the wait for the remaining dwords further down may still take time.
  EFI_STATUS  Status = WaitTransfer ([&] () { return Filled () != 0; });
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Header = MmioRead32 (Bar + HECI_ME_CB_RW);
  UINT32  FragmentLength = HECI_HEADER_LENGTH (*Header);
  // An empty fragment has no data to fetch, so the interrupt is acknowledged and the call succeeds
  // with *Length at 0. Header is already filled in, and HeciReceive uses it to tell an empty
  // message from a stray fragment.
  if (FragmentLength == 0) {
    MmioWrite32 (Bar + HECI_H_CSR, HostControl (Bar) | HECI_CSR_IS | HECI_CSR_IG);
    return EFI_SUCCESS;
  }

  // Fragment and header must fit the buffer together; with depth 32 that is 128 bytes, so at most
  // 124 of data. A larger length could not arrive in full, and the wait below would not be met.
  if (Depth * 4 < FragmentLength + 4) {
    return EFI_DEVICE_ERROR;
  }

  if (Room < FragmentLength) {
    return EFI_BUFFER_TOO_SMALL;
  }

  UINT32  Dwords = (FragmentLength + 3) / 4;
  // The header has left the buffer by now, so the fill level counts data dwords alone.
  Status = WaitTransfer ([&] () { return Filled () >= Dwords; });
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINT32 Index = 0; Index < Dwords; Index++) {
    UINT32  Dword = MmioRead32 (Bar + HECI_ME_CB_RW);
    CopyMem (Buffer + Index * 4, &Dword, MIN (4, FragmentLength - Index * 4));
  }

  // If the ME dropped ready during the copy, the data cannot be relied on, and *Length stays 0.
  if ((MeControl (Bar) & HECI_CSR_RDY) == 0) {
    return EFI_DEVICE_ERROR;
  }

  // Tells the ME that buffer space has been freed, so it can send the next fragment.
  MmioWrite32 (Bar + HECI_H_CSR, HostControl (Bar) | HECI_CSR_IG);
  *Length = FragmentLength;
  return EFI_SUCCESS;
}

UINTN
HeciAttempts (
  VOID
  )
{
  return ((ReadMePolicyOptions () & ME_POLICY_SINGLE_ATTEMPT) != 0) ? 1 : HECI_ATTEMPTS;
}

}  // namespace

UINT32
EFIAPI
ReadMePolicyOptions (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *Table = NULL;
  ME_EARLY_BLOCK      *Block = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table)) ||
      EFI_ERROR (FindPolicyBlock (Table, &gMeEarlyBlockGuid, (VOID **)&Block)))
  {
    // A missing policy is reported as an option word, not as an error, so callers test option bits
    // without a separate check.
    return ME_POLICY_ABSENT;
  }

  return Block->Options;
}

UINT32
EFIAPI
GetHeciMmioBase (
  IN UINT32  Function
  )
{
  // Vendor hardware that is hidden or absent reads as all ones. A return of 0 means no usable
  // interface, and callers test for it before any register access.
  if (PciExpressRead16 (HECI_CONFIG (Function, HECI_CFG_DEVICE_ID)) == 0xFFFF) {
    return 0;
  }

  UINT32  Low  = PciExpressRead32 (HECI_CONFIG (Function, HECI_CFG_BAR_LOW));
  // The next BAR register belongs to this one only if the type bits say 64-bit; otherwise it is
  // left out of the check for an unassigned BAR.
  UINT32  High = ((Low & HECI_BAR_TYPE_MASK) == HECI_BAR_TYPE_64) ? PciExpressRead32 (HECI_CONFIG (Function, HECI_CFG_BAR_HIGH)) : 0;
  if ((((Low & 0xFFFFFFF0U) == 0) && (High == 0)) || (Low == 0xFFFFFFFFU)) {
    return 0;
  }

  // Callers rely on this side effect: memory decoding and bus mastering are on before the returned
  // base is used.
  PciExpressOr16 (HECI_CONFIG (Function, HECI_CFG_COMMAND), HECI_COMMAND_MEMORY_MASTER);
  return Low & 0xFFFFFFF0U;
}

BOOLEAN
EFIAPI
IsHeciNotReady (
  IN UINT32  Function
  )
{
  UINT32  Bar = GetHeciMmioBase (Function);
  // Both ends must show ready; one of them alone counts as not ready. The BAR is not checked here,
  // so callers make sure first that it is not 0.
  return !(((MeControl (Bar) & HECI_CSR_RDY) != 0) && ((HostControl (Bar) & HECI_CSR_RDY) != 0));
}

EFI_STATUS
EFIAPI
HeciReset (
  IN UINT32  Function
  )
{
  UINT32  Bar = GetHeciMmioBase (Function);
  if (FirmwareStatusUnusable (ReadFirmwareStatus1 (Function)) || (Bar == 0)) {
    return EFI_DEVICE_ERROR;
  }

  UINT32  Control = HostControl (Bar);
  // A reset that is already requested is not requested again. IS is masked out of the written
  // value, so the request does not write that bit as one; the last of the three waits below
  // depends on seeing it set.
  if ((Control & HECI_CSR_RST) == 0) {
    MmioWrite32 (Bar + HECI_H_CSR, (Control & ~(UINT32)HECI_CSR_IS) | HECI_CSR_RST | HECI_CSR_IG);
  }

  // The order follows the handshake: the host ready bit drops, the ME becomes ready, then the
  // interrupt status appears. After all three the host sets itself ready again, which also takes
  // the reset bit away. A wait that fails leaves the host not ready.
  EFI_STATUS  Status = WaitBits (Bar + HECI_H_CSR, HECI_CSR_RDY, FALSE);
  if (!EFI_ERROR (Status)) {
    Status = WaitBits (Bar + HECI_ME_CSR_HA, HECI_CSR_RDY, TRUE);
  }

  if (!EFI_ERROR (Status)) {
    Status = WaitBits (Bar + HECI_H_CSR, HECI_CSR_IS, TRUE);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  SetHostReady (Bar);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
WaitForMeReady (
  IN UINT32  Function
  )
{
  UINT32      Bar = GetHeciMmioBase (Function);
  HECI_TIMER  Timer;
  StartTimeout (&Timer);
  for (;;) {
    UINT32  Control = MeControl (Bar);
    // The ME is asking for a reset, so waiting longer would not help. HeciReset waits for ready
    // itself, and its status is returned, which can be a device error as well as a time-out.
    if ((Control & HECI_CSR_RST) != 0) {
      return HeciReset (Function);
    }

    if ((Control & HECI_CSR_RDY) != 0) {
      return EFI_SUCCESS;
    }

    if (TimedOut (&Timer, HECI_READY_TIMEOUT_US)) {
      return EFI_TIMEOUT;
    }

    MicroSecondDelay (HECI_WAIT_STEP_US);
  }
}

EFI_STATUS
EFIAPI
HeciResetInterface (
  IN UINT32  HeciFunction
  )
{
  UINT32  Bar = GetHeciMmioBase (HeciFunction);
  if (Bar == 0) {
    return EFI_DEVICE_ERROR;
  }

  UINT32  FirmwareStatus = ReadFirmwareStatus1 (HeciFunction);
  if (FirmwareStatusUnusable (FirmwareStatus) || ((FirmwareStatus & FWSTS1_PARTITION_TABLE_BAD) != 0)) {
    return EFI_DEVICE_ERROR;
  }

  // Despite the name, an interface whose host side is ready is left untouched. HeciReset is the
  // function that forces a reset.
  if ((HostControl (Bar) & HECI_CSR_RDY) != 0) {
    return EFI_SUCCESS;
  }

  if (FWSTS1_OPERATION_MODE (FirmwareStatus) == 2) {
    return EFI_UNSUPPORTED;
  }

  PciExpressAnd32 (HECI_CONFIG (HeciFunction, HECI_CFG_A0), ~(UINT32)(BIT0 | BIT1));
  EFI_STATUS  Status = WaitForMeReady (HeciFunction);
  // WaitForMeReady may have gone through HeciReset, which sets host ready itself; the test avoids
  // a second doorbell. The host is marked ready even after a failed wait, and the caller learns of
  // the failure from Status.
  if ((HostControl (Bar) & HECI_CSR_RDY) == 0) {
    SetHostReady (Bar);
  }

  return Status;
}

EFI_STATUS
EFIAPI
HeciReadFirmwareStatus (
  OUT UINT32  *Status
  )
{
  if (Status == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (GetHeciMmioBase (0) == 0) {
    return EFI_DEVICE_ERROR;
  }

  UINT32  Raw   = ReadFirmwareStatus1 (0);
  UINT32  State = FWSTS1_STATE (Raw);
  UINT32  Value;
  // State 5 without an error maps to 0, states 1, 2, 6 and 7 keep their number, and the rest
  // become 15, including state 5 with an error. Flags are then added on top: state 5 with an error
  // and bit 9 set gives 0x8F.
  if ((State == 5) && (FWSTS1_ERROR_CODE (Raw) == 0)) {
    Value = 0;
  } else if ((State == 1) || (State == 2) || (State == 6) || (State == 7)) {
    Value = State;
  } else {
    Value = 15;
  }

  if ((Raw & FWSTS1_BIT11) != 0) {
    Value |= 0x200;
  }

  if ((Raw & FWSTS1_BIT9) != 0) {
    Value |= 0x80;
  }

  if ((Raw & FWSTS1_BIT24) != 0) {
    Value |= 0x100;
  }

  *Status = Value;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HeciReadOperatingMode (
  OUT UINT32  *Mode
  )
{
  if (Mode == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (GetHeciMmioBase (0) == 0) {
    return EFI_DEVICE_ERROR;
  }

  // The result has its own numbering: raw modes 4 and 5 both become 4, raw 15 becomes 5, and
  // unlisted values become 6. HeciAllowanceWord works on the raw numbers, so the two must not be
  // mixed.
  switch (FWSTS1_OPERATION_MODE (ReadFirmwareStatus1 (0))) {
    case 0:  *Mode = 0; break;
    case 2:  *Mode = 2; break;
    case 3:  *Mode = 3; break;
    case 4:
    case 5:  *Mode = 4; break;
    case 15: *Mode = 5; break;
    default: *Mode = 6; break;
  }

  return EFI_SUCCESS;
}

INT32
EFIAPI
HeciAllowanceWord (
  IN UINT32  FirmwareStatus1,
  IN UINT32  Status64
  )
{
  // The top byte ranks the restriction and the low bits say what may be sent. Bit 15, set in this
  // starting value, permits everything.
  INT32   Allowance = 0x8000;
  UINT32  Error     = FWSTS1_ERROR_CODE (FirmwareStatus1);
  UINT32  Mode      = FWSTS1_OPERATION_MODE (FirmwareStatus1);
  UINT32  State     = FWSTS1_STATE (FirmwareStatus1);
  // The higher word replaces the lower one whole; permission bits are not merged. In state 2 with
  // raw mode 3, 0x030A0181 first replaces 0x8000 and is then replaced by 0x060E0019, so bits 5 to
  // 8 play no part.
  auto    Raise     = [&] (INT32 Value) {
    if (Allowance < Value) {
      Allowance = Value;
    }
  };

  if (Error == 0) {
    // Rank 0x0A is above each value raised further down, so mode 15 without an error keeps its
    // word. The other word assigned here, 0x01008000, ranks below them all and yields to any
    // restriction.
    if (Mode == 15) {
      Allowance = (State > 2) ? 0x0A0C8000 : 0x0A0C0061;
    } else if ((State == 5) && ((FirmwareStatus1 & FWSTS1_BIT11) != 0)) {
      Allowance = 0x01008000;
    }
  } else if (Error == 3) {
    Raise (0x040E0000);
  } else {
    Raise (0x020A0001);
  }

  if ((FirmwareStatus1 & FWSTS1_PARTITION_TABLE_BAD) != 0) {
    Raise (0x020A0001);
  }

  if (State == 2) {
    Raise (0x030A0181);
  }

  if ((Status64 & HECI_STATUS_64_BIT9) != 0) {
    Raise (0x090F0000);
  }

  switch (Mode) {
    case 2: Raise (0x080F0000); break;
    case 3: Raise (0x060E0019); break;
    case 4: Raise (0x070F0001); break;
    case 5: Raise (0x050E0005); break;
    default: break;
  }

  return Allowance;
}

BOOLEAN
EFIAPI
HeciMessageAllowed (
  IN UINT32  Function,
  IN UINT32  FirstDword,
  IN UINT8   HostAddress,
  IN UINT8   MeAddress
  )
{
  if (GetHeciMmioBase (0) == 0) {
    return FALSE;
  }

  // The filter applies to function 0 alone; other functions pass once function 0 is known to have
  // a base address.
  if (Function != 0) {
    return TRUE;
  }

  UINT32  A       = (UINT32)HeciAllowanceWord (ReadFirmwareStatus1 (0),
                                               PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_STATUS_64)));
  // The first byte of the message is the group and the low seven bits of the second are the
  // command; the top bit is ignored. 0x000001F0 is group 0xF0, command 1.
  UINT8   Group   = (UINT8)FirstDword;
  UINT8   Command = (UINT8)((FirstDword >> 8) & 0x7F);

  // One match is enough. With 0x060E0019, bits 0, 3 and 4 are set: group 0xF0 commands 1 and 3 and
  // group 0 command 0x0B pass, while group 0xF0 command 4 is refused. Group 0xFF command 0x0C
  // passes with any word, and rank 0x0A lets everything through.
  return ((A & BIT15) != 0) ||
         ((Group == 0xFF) && (Command == 0x0C)) ||
         ((A >> 24) == 0x0A) ||
         (((A & BIT0) != 0) && (Group == 0xF0) && (Command == 1)) ||
         (((A & BIT2) != 0) && (Group == 0xF0) && (Command == 4)) ||
         (((A & BIT3) != 0) && (Group == 0xF0) && (Command == 3)) ||
         (((A & BIT4) != 0) && (Group == 0x00) && (Command == 0x0B)) ||
         (((A & BIT5) != 0) && (Group == 5)) ||
         (((A & BIT6) != 0) && (Group == 0xFF)) ||
         (((A & BIT7) != 0) && (HostAddress == 0) && (MeAddress == 0)) ||
         (((A & BIT8) != 0) && (HostAddress == 1) && (MeAddress >= 0x20));
}

EFI_STATUS
EFIAPI
HeciSendMessage (
  IN UINT32  Function,
  IN UINT32  *Message,
  IN UINT32  Length,
  IN UINT8   HostAddress,
  IN UINT8   MeAddress
  )
{
  UINT32  Bar = GetHeciMmioBase (Function);
  if (Bar == 0) {
    return EFI_DEVICE_ERROR;
  }

  // The filter reads the first dword, so Message must hold at least four readable bytes even for a
  // shorter Length.
  if (((ReadMePolicyOptions () & ME_POLICY_NO_FILTER) == 0) &&
      !HeciMessageAllowed (Function, Message[0], HostAddress, MeAddress))
  {
    return EFI_UNSUPPORTED;
  }

  UINT32  Mode;
  // This is the translated mode, so 4 stands for raw modes 4 and 5. Nothing is sent in them, even
  // if the policy turns the filter off.
  if (!EFI_ERROR (HeciReadOperatingMode (&Mode)) && (Mode == 4)) {
    return EFI_UNSUPPORTED;
  }

  if (IsHeciNotReady (Function) && EFI_ERROR (HeciResetInterface (Function))) {
    return EFI_DEVICE_ERROR;
  }

  if (EFI_ERROR (WaitForMeReady (Function))) {
    return EFI_TIMEOUT;
  }

  UINT32  Depth = HECI_CSR_DEPTH (HostControl (Bar));
  UINT32  Sent  = 0;
  // With depth 32 a fragment carries up to 124 bytes, one dword being kept for the header. A
  // 300-byte message goes out as 124, 124 and 52, and the last one has the complete flag. A Length
  // of 0 sends nothing and succeeds.
  while (Sent < Length) {
    UINT32  Remaining = Length - Sent;
    UINT32  Header    = MeAddress | ((UINT32)HostAddress << 8);
    UINT32  Fragment;
    if (Remaining <= (Depth - 1) * 4) {
      Fragment = Remaining;
      Header  |= HECI_HEADER_COMPLETE;
    } else {
      Fragment = Depth * 4 - 4;
    }

    // The header holds the ME address in byte 0, the host address in byte 1 and the fragment's
    // byte count from bit 16 up.
    Header |= Fragment << 16;
    EFI_STATUS  Status = WriteHeciFragment (Function, Bar, Header, (CONST UINT8 *)Message + Sent);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Sent += Fragment;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HeciReceive (
  IN UINT32      Function,
  IN BOOLEAN     Blocking,
  IN OUT UINT32  *Buffer,
  IN OUT UINT32  *Length
  )
{
  // The room is saved and *Length cleared at once, so each failing return reports 0 bytes.
  UINT32  Room = *Length;
  *Length = 0;
  UINT32  Bar = GetHeciMmioBase (Function);
  if (Bar == 0) {
    return EFI_DEVICE_ERROR;
  }

  if (IsHeciNotReady (Function)) {
    // A non-blocking call does not bring the interface up, since that can take long; it fails at
    // once instead.
    if (!Blocking || EFI_ERROR (HeciResetInterface (Function))) {
      return EFI_DEVICE_ERROR;
    }
  }

  if (Blocking) {
    if (EFI_ERROR (WaitForMeReady (Function))) {
      return EFI_TIMEOUT;
    }
  } else if ((MeControl (Bar) & HECI_CSR_RDY) == 0) {
    return EFI_TIMEOUT;
  }

  BOOLEAN     Enforced = (ReadMePolicyOptions () & ME_POLICY_ENFORCE_TIMEOUTS) != 0;
  HECI_TIMER  Timer;
  // This timer covers the whole message and is checked between fragments, on top of the waits
  // inside each fragment. It stops a sender that keeps delivering fragments without completing.
  StartTimeout (&Timer);
  UINT32  Received = 0;
  for (;;) {
    // Each fragment starts at the next dword boundary.
    UINT32  Offset = ALIGN_VALUE (Received, 4);
    if (Offset >= Room) {
      return EFI_BUFFER_TOO_SMALL;
    }

    UINT32      Header;
    UINT32      FragmentLength = Room - Offset;
    EFI_STATUS  Status = ReadHeciFragment (Bar, Blocking, &Header, (UINT8 *)Buffer + Offset, &FragmentLength);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (FragmentLength == 0) {
      // An empty fragment is a valid reply only if it is the first and is marked complete; the
      // result is then success with *Length 0. After earlier data it ends the receive with no
      // response.
      return ((Received == 0) && ((Header & HECI_HEADER_COMPLETE) != 0)) ? EFI_SUCCESS : EFI_NO_RESPONSE;
    }

    // Padding before a fragment counts towards the total: 10 bytes followed by 6 start the second
    // part at offset 12 and give a length of 18.
    Received = Offset + FragmentLength;
    if ((Header & HECI_HEADER_COMPLETE) != 0) {
      break;
    }

    if (Enforced && TimedOut (&Timer, HECI_TRANSFER_TIMEOUT_US)) {
      return EFI_TIMEOUT;
    }
  }

  *Length = Received;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HeciExchangeMessage (
  IN UINT32      HeciFunction,
  IN OUT UINT32  *Message,
  IN UINT32      Length,
  IN OUT UINT32  *ReplyLength,
  IN UINT8       HostAddress,
  IN UINT8       MeAddress
  )
{
  // Message holds the request and then receives the reply, so the buffer must be large enough for
  // both Length and *ReplyLength. The room is saved because *ReplyLength is cleared before each
  // attempt.
  UINT32      Room     = *ReplyLength;
  UINTN       Attempts = HeciAttempts ();
  EFI_STATUS  Status   = EFI_DEVICE_ERROR;
  for (UINTN Attempt = 0; Attempt < Attempts; Attempt++) {
    *ReplyLength = 0;
    Status       = HeciSendMessage (HeciFunction, Message, Length, HostAddress, MeAddress);
    if (!EFI_ERROR (Status)) {
      UINT32  Received = Room;
      Status       = HeciReceive (HeciFunction, TRUE, Message, &Received);
      *ReplyLength = Received;
    }

    // A device error or an unsupported request ends the loop at once, like success. Other
    // failures, such as a time-out, are tried again after a reset.
    if ((Status == EFI_SUCCESS) || (Status == EFI_DEVICE_ERROR) || (Status == EFI_UNSUPPORTED)) {
      break;
    }

    // No reset follows the last attempt, so its own status reaches the caller. If a reset fails in
    // between, the reset's status is returned instead.
    if (Attempt + 1 < Attempts) {
      EFI_STATUS  ResetStatus = HeciReset (HeciFunction);
      if (EFI_ERROR (ResetStatus)) {
        return ResetStatus;
      }
    }
  }

  return Status;
}

EFI_STATUS
EFIAPI
HeciReceiveMessage (
  IN UINT32      HeciFunction,
  IN UINT32      Blocking,
  IN OUT UINT32  *Buffer,
  IN OUT UINT32  *Length
  )
{
  UINT32      Room     = *Length;
  UINTN       Attempts = HeciAttempts ();
  EFI_STATUS  Status   = EFI_DEVICE_ERROR;
  for (UINTN Attempt = 0; Attempt < Attempts; Attempt++) {
    *Length = Room;
    Status  = HeciReceive (HeciFunction, Blocking != 0, Buffer, Length);
    // A non-blocking call gets one attempt whatever the result, so that polling does not trigger
    // resets. A buffer that is too small also ends the loop, because its size would be the same on
    // the next attempt.
    if ((Blocking == 0) || (Status == EFI_SUCCESS) || (Status == EFI_DEVICE_ERROR) || (Status == EFI_UNSUPPORTED) ||
        (Status == EFI_BUFFER_TOO_SMALL))
    {
      break;
    }

    if (Attempt + 1 < Attempts) {
      EFI_STATUS  ResetStatus = HeciReset (HeciFunction);
      if (EFI_ERROR (ResetStatus)) {
        return ResetStatus;
      }
    }
  }

  return Status;
}

EFI_STATUS
EFIAPI
HeciPostMessage (
  IN UINT32  HeciFunction,
  IN UINT32  *Message,
  IN UINT32  Length,
  IN UINT8   HostAddress,
  IN UINT8   MeAddress
  )
{
  UINTN       Attempts = HeciAttempts ();
  EFI_STATUS  Status   = EFI_DEVICE_ERROR;
  for (UINTN Attempt = 0; Attempt < Attempts; Attempt++) {
    // Success means that the fragments were handed over; no reply is read here. A retry sends the
    // whole message again from its first fragment.
    Status = HeciSendMessage (HeciFunction, Message, Length, HostAddress, MeAddress);
    if ((Status == EFI_SUCCESS) || (Status == EFI_DEVICE_ERROR) || (Status == EFI_UNSUPPORTED)) {
      break;
    }

    if (Attempt + 1 < Attempts) {
      EFI_STATUS  ResetStatus = HeciReset (HeciFunction);
      if (EFI_ERROR (ResetStatus)) {
        return ResetStatus;
      }
    }
  }

  return Status;
}
