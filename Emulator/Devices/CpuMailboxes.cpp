/** @file
  The processor's command mailboxes.
**/
#include <Devices/CpuMailboxes.h>

namespace emu {

// Connects three mailboxes to one command engine: box 1 through the memory window, box 2 through a
// single MSR holding both halves, and box 3 through separate interface and data MSRs.
void
CpuMailboxes::Attach (Machine &M)
{
  Device::Attach (M);
  mHost.Overlay (kWindowData, 8, this, "cpu-mailbox");

  MsrDefinition  Overclocking;
  Overclocking.Index   = kMsrOverclocking;
  Overclocking.Scope   = MsrScope::Package;
  Overclocking.OnRead  = [this] (unsigned) {
    // The interface is read first because that poll may complete the command; the data half of the
    // same read then already carries the reply.
    uint64_t  Interface = ReadInterface (2);
    return (Interface << 32) | ReadData (2);
  };
  Overclocking.OnWrite = [this] (unsigned, uint64_t Value) { Command (2, (uint32_t)(Value >> 32), (uint32_t)Value); };
  M.DefineMsr (Overclocking);

  MsrDefinition  Interface;
  Interface.Index   = kMsrInterface;
  Interface.Scope   = MsrScope::Package;
  Interface.OnRead  = [this] (unsigned) { return (uint64_t)ReadInterface (3); };
  // The command takes the data stored earlier, so firmware must write the data MSR before the
  // interface MSR.
  Interface.OnWrite = [this] (unsigned, uint64_t Value) { Command (3, (uint32_t)Value, mBox[3].Data); };
  M.DefineMsr (Interface);

  MsrDefinition  Data;
  Data.Index   = kMsrData;
  Data.Scope   = MsrScope::Package;
  Data.OnRead  = [this] (unsigned) { return (uint64_t)ReadData (3); };
  Data.OnWrite = [this] (unsigned, uint64_t Value) { mBox[3].Data = (uint32_t)Value; };
  M.DefineMsr (Data);
}

uint64_t
CpuMailboxes::Read (uint64_t Offset, unsigned Width)
{
  if (Width != 4 || (Offset & 3) != 0) {
    mMachine->Fail ("processor mailbox register read with a " + std::to_string (Width) + "-byte access at +" +
                    std::to_string (Offset));
  }

  // Data sits at +0 and the interface at +4 of the 8-byte window.
  return (Offset == 0) ? ReadData (1) : ReadInterface (1);
}

void
CpuMailboxes::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (Width != 4 || (Offset & 3) != 0) {
    mMachine->Fail ("processor mailbox register written with a " + std::to_string (Width) + "-byte access at +" +
                    std::to_string (Offset));
  }

  if (Offset == 0) {
    mBox[1].Data = (uint32_t)Value;
  } else {
    Command (1, (uint32_t)Value, mBox[1].Data);
  }
}

void
CpuMailboxes::Reset (ResetKind Kind)
{
  // Written memory fields take effect only here, and a CPU-only reset leaves them pending.
  if (Kind != ResetKind::CpuOnly && PendingMemoryFields) {
    MemoryFields = *PendingMemoryFields;
    PendingMemoryFields.reset ();
  }
}

void
CpuMailboxes::Command (unsigned Kind, uint32_t Interface, uint32_t Data)
{
  Box  &B = mBox[Kind];

  B.Data = Data;
  if ((Interface & kBusy) == 0) {
    // A busy bit that is already set is kept, so such a write does not cancel a running command.
    B.Interface = (B.Interface & kBusy) | Interface;    // a write without the busy bit starts nothing
    return;
  }

  uint32_t  Command = Interface & ~kBusy;
  mReceived.push_back ({ Kind, Command, Data });
  mMachine->Note ("mailbox " + std::to_string (Kind) + " command " + std::to_string (Command) + " data " +
                  std::to_string (Data));
  // The command is logged, but no reply is prepared and ReadInterface never counts down, so the
  // box stays busy.
  if (B.StuckBusy) {
    B.Interface = Interface;
    return;
  }

  // Unless something below overrides it, a command succeeds and echoes its data. Replies set in
  // mReplies win over the built-in ones, and the processor model is asked last.
  Reply  R{ 0, Data };
  auto   It = mReplies.find ({ Kind, Command });
  if (It != mReplies.end ()) {
    R = It->second;
  } else if (Kind == 2 && Command == kReferenceClockCommand) {
    R.Data = ReferenceClockKHz;
  } else if (Kind == 3 && Command == kVrTopologyCommand) {
    R.Data = VrTopology;
  } else if (Kind == 1 && Command == kPrmrrQueryCommand) {
    R.Data = PrmrrQuery;
  } else if (Kind == 1 && Command == kMemoryFieldsRead) {
    R.Data = PendingMemoryFields ? *PendingMemoryFields : MemoryFields;
  } else if (Kind == 1 && Command == kMemoryFieldsWrite) {
    // A locked write is dropped but still completes with code 0.
    if (!MemoryFieldsLocked) {
      PendingMemoryFields = Data;
    }
  } else if (ProcessorModel) {
    R = ProcessorCommand (Kind, Command, Data);
  }

  B.Interface  = Interface;
  // Each interface read uses up one poll: with BusyPolls at 2 the first read still shows busy and
  // the second returns the result. Zero completes within the write itself.
  B.BusyLeft   = BusyPolls;
  B.DriftCount = 0;
  mPendingReply[Kind] = R;
  if (B.BusyLeft == 0) {
    Complete (Kind);
  }
}

CpuMailboxes::Reply
CpuMailboxes::ProcessorCommand (unsigned Kind, uint32_t Command, uint32_t Data)
{
  Reply  Unknown{ UnknownCompletion, Data };

  if (Kind == 3) {
    return (Command == 0x24 || Command == 0x36) ? Reply{ 0, Data } : Unknown;
  }

  if (Kind == 1) {
    static constexpr uint32_t  kReads[] = { 0x2C, 0x12C, 0x22C, 0x42C, 0x62C, 0x0B };
    for (uint32_t Read : kReads) {
      // A write code is its read code plus one, except that 0x0A pairs with 0x0B. Values are kept
      // under the read code, so data written with 0x12D comes back from 0x12C.
      uint32_t  Write = (Read == 0x0B) ? 0x0A : Read + 1;
      if (Command == Read) {
        return { 0, Parameters[Read] };
      }
      if (Command == Write) {
        SettingWrites++;
        Parameters[Read] = Data;
        return { 0, Data };
      }
    }
    if (Command == 0x122 || Command == 0x20 || Command == 0x120) {
      return { 0, Data };
    }
    return Unknown;
  }

  // The low byte selects the operation and the next byte the domain: 0x0211 is operation 0x11 on
  // domain 2.
  uint8_t   Code   = (uint8_t)Command;
  unsigned  Domain = (Command >> 8) & 0xFF;
  switch (Code) {
    case 0x01:
    case 0x10:
    case 0x11: {
      if (Domain >= kOcDomains) {
        return Unknown;
      }
      OcDomain  &D = Domains[Domain];
      if (Code == 0x01) {
        return { 0, D.CapabilityMaxRatio | (D.RatioSupported ? 0x100u : 0) | (D.OverrideSupported ? 0x200u : 0) |
                    (D.OffsetSupported ? 0x400u : 0) };
      }
      // A write unpacks the word and then answers like the read, 0x10, with the domain's resulting
      // word.
      if (Code == 0x11) {
        // For example, 0x00312A30 gives ratio 0x30, target 0x12A, mode 1 and offset 1.
        D.MaxRatio     = (uint8_t)Data;
        D.Target       = (uint16_t)((Data >> 8) & 0xFFF);
        D.OverrideMode = (uint8_t)((Data >> 20) & 1);
        D.Offset       = (uint16_t)((Data >> 21) & 0x7FF);
        SettingWrites++;
      }
      return { 0, D.Word () };
    }
    case 0x15: Setting15 = Data; SettingWrites++; return { 0, Data };
    // 0x18 and 0x1A return what 0x19 and 0x1B stored; the domain byte plays no part.
    case 0x18: return { 0, Setting18 };
    case 0x19: Setting18 = Data; SettingWrites++; return { 0, Data };
    case 0x1A: return { 0, Setting1A };
    case 0x1B: Setting1A = Data; SettingWrites++; return { 0, Data };
    default:   return Unknown;
  }
}

void
CpuMailboxes::Complete (unsigned Kind)
{
  Box  &B = mBox[Kind];

  // Clears bit 31 and the low byte, then puts the completion code there; bits 8 to 30 of the
  // command remain. 0x80000211 completing with 0 reads as 0x00000200.
  B.Interface = (B.Interface & 0x7FFFFF00u) | mPendingReply[Kind].Completion;
  B.Data      = mPendingReply[Kind].Data;
}

uint32_t
CpuMailboxes::ReadInterface (unsigned Kind)
{
  Box  &B = mBox[Kind];

  if (!B.StuckBusy && B.BusyLeft > 0 && --B.BusyLeft == 0) {
    Complete (Kind);
    // The read that completes a command returns before any drift, so the exact status is seen
    // once.
    return B.Interface;
  }

  if ((B.Interface & kBusy) == 0 && (ReadBacks[Kind] == Drift::Interface || ReadBacks[Kind] == Drift::Both)) {
    // Successive reads toggle bits 16 to 23 in turn, and the next started command begins at bit 16
    // again. The completion code in the low byte is not touched.
    B.Interface ^= 0x00010000u << (B.DriftCount++ % 8);   // status bits above the completion code flicker
  }

  return B.Interface;
}

uint32_t
CpuMailboxes::ReadData (unsigned Kind)
{
  Box  &B = mBox[Kind];

  // Reading data does not count as a poll. With data drift on an idle box, even the first read
  // returns the stored value plus one, so two reads in a row differ.
  if ((B.Interface & kBusy) == 0 && (ReadBacks[Kind] == Drift::Data || ReadBacks[Kind] == Drift::Both)) {
    B.Data++;
  }

  return B.Data;
}

}  // namespace emu
