/** @file
  Application processors started through the firmware's real-mode
  trampoline.
**/
#include <Machine/ApTrampoline.h>

#include <cstring>

namespace emu {

namespace {

// Emulates the start of an application processor from a trampoline page. Run recognizes the page
// by these code bytes, then either enters at once or queues the start until the virtual clock
// calls RunDue. Enter decodes the fields behind the code, compares them with the sender's state
// and runs the entry point on the target processor until it halts.
constexpr uint8_t  kCode[0x17] = {
  0xFA, 0x66, 0xBB, 0x22, 0x00, 0x00, 0x00, 0x66, 0x67, 0x2E, 0x0F, 0x01,
  0x13, 0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0x66, 0xEA
};

// Copies the value out because the fields are not all aligned, such as the dword at 0x17. The
// caller must keep Offset plus the size inside the buffer.
template <typename T>
T Field (const uint8_t *Page, size_t Offset)
{
  T  Value;
  std::memcpy (&Value, Page + Offset, sizeof (Value));
  return Value;
}

}  // namespace

ApTrampoline::ApTrampoline (Machine &M)
  : mMachine (M)
{
  M.AddStartupHandler ([this] (unsigned Cpu, uint8_t Vector) { return Run (Cpu, Vector); });
  fw::VirtualClock::Instance ().AddListener (this);
}

ApTrampoline::~ApTrampoline ()
{
  fw::VirtualClock::Instance ().RemoveListener (this);
}

bool ApTrampoline::Run (unsigned Cpu, uint8_t Vector)
{
  LogicalProcessor  &Sender = mMachine.CurrentProcessor ();
  // The sender's selectors and GDTR are captured now, since they may have changed by the time a
  // delayed start is checked.
  Pending           P{ Cpu, Vector, 0, Sender.Segments[0], Sender.Segments[1], Sender.Gdtr };
  if (StartLatencyNs == 0) {
    return Enter (P);
  }

  uint8_t  Bytes[sizeof (kCode)];
  // The vector is a page number: 0x9F means address 0x9F000. Checking before queuing lets an
  // unknown page be refused while the caller still waits for the result.
  mMachine.PhysRead ((uint32_t)Vector << 12, Bytes, sizeof (Bytes));
  if (std::memcmp (Bytes, kCode, sizeof (kCode)) != 0) {
    return false;
  }

  // Starts are spaced by queue length: with two already pending, the new one is due three
  // latencies from now.
  P.DueNs = mMachine.NowNs () + (mPending.size () + 1) * StartLatencyNs;
  mPending.push_back (P);
  return true;
}

// Returns the earliest due time, or UINT64_MAX when nothing is pending.
uint64_t ApTrampoline::NextDueNs ()
{
  uint64_t  Next = UINT64_MAX;
  for (const auto &P : mPending) {
    Next = (P.DueNs < Next) ? P.DueNs : Next;
  }
  return Next;
}

void ApTrampoline::RunDue (uint64_t NowNs)
{
  while (NextDueNs () <= NowNs) {
    size_t  First = 0;
    for (size_t Index = 1; Index < mPending.size (); Index++) {
      First = (mPending[Index].DueNs < mPending[First].DueNs) ? Index : First;
    }
    Pending  P = mPending[First];
    // The entry is copied and removed before Enter, because the code run there may cause further
    // starts and change mPending.
    mPending.erase (mPending.begin () + (long)First);
    if (!Enter (P)) {
      mMachine.Note ("processor " + std::to_string (P.Cpu) + " reached page " + std::to_string ((uint32_t)P.Vector << 12) +
                     " after the trampoline had gone from it");
    }
  }
}

bool ApTrampoline::Enter (const Pending &P)
{
  unsigned  Cpu  = P.Cpu;
  uint32_t  Page = (uint32_t)P.Vector << 12;
  // 48 bytes reach exactly to the end of the last field, the dword at 0x2C.
  uint8_t   Bytes[48];
  mMachine.PhysRead (Page, Bytes, sizeof (Bytes));
  // Checked again because a delayed start may find the page overwritten since Run looked; RunDue
  // then leaves a note.
  if (std::memcmp (Bytes, kCode, sizeof (kCode)) != 0) {
    return false;
  }

  Start  S{ Cpu, Page, Field<uint16_t> (Bytes, 0x1B), Field<uint16_t> (Bytes, 0x20),
            { Field<uint16_t> (Bytes, 0x22), Field<uint32_t> (Bytes, 0x24) },
            Field<uint32_t> (Bytes, 0x17), Field<uint32_t> (Bytes, 0x28), Field<uint32_t> (Bytes, 0x2C) };
  auto  Wrong = [&] (const char *What) {
    mMachine.Fail (std::string ("processor ") + std::to_string (Cpu) + " started at the trampoline at page " +
                   std::to_string (Page) + " would fault: " + What);
  };
  if (Bytes[0x1D] != 0 || Bytes[0x1E] != 0 || Bytes[0x1F] != 0) {
    Wrong ("the bytes after the code selector are not zero");
  }
  if (S.CodeSelector != P.CodeSelector) {
    Wrong ("its code selector is not the sender's");
  }
  if (S.DataSelector != P.DataSelector) {
    Wrong ("its data selector is not the sender's");
  }
  if (!(S.Gdtr == P.Gdtr)) {
    Wrong ("its GDTR is not the sender's");
  }
  if (S.Entry == 0) {
    Wrong ("its jump offset is 0");
  }
  mStarts.push_back (S);

  LogicalProcessor  &Ap = mMachine.Cpu (Cpu);
  // Protected mode, GDTR and code segment are set before the entry runs, so it sees the state the
  // trampoline would have left.
  Ap.SetCr (0, Ap.Cr (0) | 1);
  Ap.Gdtr        = S.Gdtr;
  Ap.Segments[0] = S.CodeSelector;
  // The 32-bit entry is called directly as a host address, so the code must really be mapped
  // there, below 4 GB.
  auto  *Entry   = reinterpret_cast<void (*) ()> ((uintptr_t)S.Entry);
  if (!RunUntilHalt (mMachine, Cpu, [Entry] { Entry (); })) {
    Wrong ("its entry returned");
  }
  return true;
}

}  // namespace emu
