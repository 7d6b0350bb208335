/** @file
  Application processors started through the firmware's real-mode
  trampoline.
**/
#include <Machine/ApTrampoline.h>

#include <cstring>

namespace emu {

namespace {

constexpr uint8_t  kCode[0x17] = {
  0xFA, 0x66, 0xBB, 0x22, 0x00, 0x00, 0x00, 0x66, 0x67, 0x2E, 0x0F, 0x01,
  0x13, 0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0x66, 0xEA
};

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
}

bool ApTrampoline::Run (unsigned Cpu, uint8_t Vector)
{
  uint32_t  Page = (uint32_t)Vector << 12;
  uint8_t   Bytes[48];
  mMachine.PhysRead (Page, Bytes, sizeof (Bytes));
  if (std::memcmp (Bytes, kCode, sizeof (kCode)) != 0) {
    return false;
  }

  LogicalProcessor  &Sender = mMachine.CurrentProcessor ();
  Start             S{ Cpu, Page, Field<uint16_t> (Bytes, 0x1B), Field<uint16_t> (Bytes, 0x20),
                       { Field<uint16_t> (Bytes, 0x22), Field<uint32_t> (Bytes, 0x24) },
                       Field<uint32_t> (Bytes, 0x17), Field<uint32_t> (Bytes, 0x28), Field<uint32_t> (Bytes, 0x2C) };
  auto  Wrong = [&] (const char *What) {
    mMachine.Fail (std::string ("processor ") + std::to_string (Cpu) + " started at the trampoline at page " +
                   std::to_string (Page) + " would fault: " + What);
  };
  if (Bytes[0x1D] != 0 || Bytes[0x1E] != 0 || Bytes[0x1F] != 0) {
    Wrong ("the bytes after the code selector are not zero");
  }
  if (S.CodeSelector != Sender.Segments[0]) {
    Wrong ("its code selector is not the sender's");
  }
  if (S.DataSelector != Sender.Segments[1]) {
    Wrong ("its data selector is not the sender's");
  }
  if (!(S.Gdtr == Sender.Gdtr)) {
    Wrong ("its GDTR is not the sender's");
  }
  if (S.Entry == 0) {
    Wrong ("its jump offset is 0");
  }
  mStarts.push_back (S);

  LogicalProcessor  &Ap = mMachine.Cpu (Cpu);
  Ap.SetCr (0, Ap.Cr (0) | 1);
  Ap.Gdtr        = S.Gdtr;
  Ap.Segments[0] = S.CodeSelector;
  auto  *Entry   = reinterpret_cast<void (*) ()> ((uintptr_t)S.Entry);
  if (!RunUntilHalt (mMachine, Cpu, [Entry] { Entry (); })) {
    Wrong ("its entry returned");
  }
  return true;
}

}  // namespace emu
