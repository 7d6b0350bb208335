/** @file
  A scripted management engine behind the HECI functions.
**/
#include <Devices/MePeer.h>

#include <algorithm>
#include <climits>

namespace emu {

namespace {

constexpr uint32_t  kComplete = 1u << 31;

uint64_t Now () { return fw::VirtualClock::Instance ().NowNs (); }

}  // namespace

MePeer::MePeer (HeciFunctions &Heci) : mHeci (Heci)
{
  mHeci.AttachPeer (this);
  fw::VirtualClock::Instance ().AddListener (this);
}

MePeer::~MePeer ()
{
  fw::VirtualClock::Instance ().RemoveListener (this);
  mHeci.AttachPeer (nullptr);
}

void
MePeer::Answer (uint8_t Group, uint8_t Command, std::vector<uint8_t> Payload, uint8_t Result)
{
  std::vector<uint8_t>  Bytes = { Group, (uint8_t)(Command | 0x80), 0, Result };
  Bytes.insert (Bytes.end (), Payload.begin (), Payload.end ());
  mReplies[(uint16_t)(Group << 8 | Command)] = Bytes;
}

void
MePeer::AnswerRaw (uint8_t Group, uint8_t Command, std::vector<uint8_t> Bytes)
{
  mReplies[(uint16_t)(Group << 8 | Command)] = std::move (Bytes);
}

void
MePeer::SetFirmwareStatus1 (uint32_t Value, unsigned Function)
{
  mHeci.Function (Function)->Set32 (0x40, Value);
}

void MePeer::SetFirmwareStatus2 (uint32_t Value) { mHeci.Function (0)->Set32 (0x48, Value); }
void MePeer::SetStatus64 (uint32_t Value) { mHeci.Function (0)->Set32 (0x64, Value); }

void
MePeer::SetMemorySize (uint8_t Megabytes, uint64_t DelayUs)
{
  mHeci.Function (0)->Set32 (0x44, Megabytes & 0x7F);
  mMemoryValidAtNs = Now () + DelayUs * 1000;
  if (DelayUs == 0) {
    RunDue (Now ());
  }
}

void
MePeer::Fragment (unsigned Function, uint32_t Header, const std::vector<uint8_t> &Data)
{
  auto  &M = mPartial[Function];
  if (M.Fragments.empty ()) {
    M.Function    = Function;
    M.MeAddress   = (uint8_t)Header;
    M.HostAddress = (uint8_t)(Header >> 8);
  }
  M.Bytes.insert (M.Bytes.end (), Data.begin (), Data.end ());
  M.Fragments.push_back ((unsigned)Data.size ());

  if ((Header & kComplete) == 0) {
    if (ResetsMidMessage > 0) {
      // The ME falls over half-way: the message is lost, the host must reset.
      ResetsMidMessage--;
      mPartial.erase (Function);
      mHeci.SetMeReady (Function, false);
      mHeci.SetMeResetBit (Function, true);
      mHeci.GetMachine ()->Note ("me resets in the middle of a message");
    }
    return;
  }

  Message  Done = M;
  mPartial.erase (Function);
  mMessages.push_back (Done);
  mHeci.GetMachine ()->Note ("me received group " + std::to_string (Done.Bytes.empty () ? 0 : Done.Bytes[0]) + " command " +
                             std::to_string (Done.Bytes.size () > 1 ? Done.Bytes[1] & 0x7F : 0) + ", " +
                             std::to_string (Done.Bytes.size ()) + " bytes");
  if (Drop || Done.Bytes.size () < 2) {
    return;
  }

  Outgoing  O;
  O.Function    = Function;
  O.HostAddress = Done.HostAddress;
  O.MeAddress   = Done.MeAddress;
  O.DueNs       = Now () + DelayUs * 1000;
  auto  It = mReplies.find ((uint16_t)(Done.Bytes[0] << 8 | (Done.Bytes[1] & 0x7F)));
  if (It != mReplies.end ()) {
    O.Bytes = It->second;
  } else {
    O.Bytes = { Done.Bytes[0], (uint8_t)(Done.Bytes[1] | 0x80), 0, 0 };
  }
  mOutgoing.push_back (O);
}

unsigned
MePeer::NextFragmentLength (Outgoing &O)
{
  unsigned  Max = (mHeci.MeDepth (O.Function) - 1) * 4;
  unsigned  Length = Max;
  if (!FragmentSizes.empty ()) {
    Length = FragmentSizes[std::min<size_t> (O.FragmentIndex, FragmentSizes.size () - 1)];
    Length = std::min (Length, Max);
  }
  return (unsigned)std::min<size_t> (Length, O.Bytes.size () - O.Sent);
}

void
MePeer::Send (unsigned Function)
{
  while (!mOutgoing.empty ()) {
    Outgoing  &O = mOutgoing.front ();
    if ((O.Function != Function) || (O.DueNs > Now ())) {
      return;
    }
    unsigned  Length = NextFragmentLength (O);
    unsigned  Dwords = (Length + 3) / 4;
    if (mHeci.MeFree (Function) < Dwords + 1) {
      return;             // the host reads first, then rings
    }
    bool      Last   = O.Sent + Length == O.Bytes.size ();
    uint32_t  Header = O.MeAddress | (uint32_t)O.HostAddress << 8 | (uint32_t)Length << 16 | (Last ? kComplete : 0);
    mHeci.MeWrite (Function, Header);
    for (unsigned i = 0; i < Dwords; i++) {
      uint32_t  D = 0;
      for (unsigned b = 0; b < 4; b++) {
        size_t  Index = O.Sent + i * 4 + b;
        if (Index < O.Sent + Length) {
          D |= (uint32_t)O.Bytes[Index] << (8 * b);
        }
      }
      mHeci.MeWrite (Function, D);
    }
    O.Sent += Length;
    O.FragmentIndex++;
    if (CorruptPointers) {
      CorruptPointers = false;
      mHeci.SetMeWritePointerAhead (Function, mHeci.MeDepth (Function) + 1);
    }
    mHeci.RaiseHostInterrupt (Function);
    if (Last) {
      mOutgoing.pop_front ();
    }
  }
}

void
MePeer::Doorbell (unsigned Function)
{
  Send (Function);
}

void
MePeer::HostReset (unsigned Function)
{
  mHostResets++;
  mPartial.erase (Function);
  mOutgoing.erase (std::remove_if (mOutgoing.begin (), mOutgoing.end (),
                                   [&] (const Outgoing &O) { return O.Function == Function; }),
                   mOutgoing.end ());
  mHeci.SetMeReady (Function, false);
  mHeci.SetMeResetBit (Function, false);
  mHeci.ResetMeBuffer (Function);
  if (!NeverReady) {
    mReadyAtNs[Function] = Now () + ReadyDelayUs * 1000;
  }
}

uint64_t
MePeer::NextDueNs ()
{
  uint64_t  Due = UINT64_MAX;
  for (auto &[F, At] : mReadyAtNs) {
    Due = std::min (Due, At);
  }
  if (!mOutgoing.empty () && (mOutgoing.front ().DueNs > Now ())) {
    Due = std::min (Due, mOutgoing.front ().DueNs);
  }
  if ((mMemoryValidAtNs != 0) && ((mHeci.Function (0)->Get32 (0x44) & 0x10000) == 0)) {
    Due = std::min (Due, mMemoryValidAtNs);
  }
  return Due;
}

void
MePeer::RunDue (uint64_t NowNs)
{
  for (auto It = mReadyAtNs.begin (); It != mReadyAtNs.end ();) {
    if (It->second <= NowNs) {
      mHeci.SetMeReady (It->first, true);
      mHeci.RaiseHostInterrupt (It->first);
      It = mReadyAtNs.erase (It);
    } else {
      ++It;
    }
  }
  if ((mMemoryValidAtNs != 0) && (mMemoryValidAtNs <= NowNs)) {
    auto  *F = mHeci.Function (0);
    F->Set32 (0x44, F->Get32 (0x44) | 0x10000);
  }
  if (!mOutgoing.empty () && mOutgoing.front ().DueNs <= NowNs) {
    Send (mOutgoing.front ().Function);
  }
}

}  // namespace emu
