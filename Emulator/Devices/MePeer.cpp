/** @file
  A scripted management engine behind the HECI functions.
**/
#include <Devices/MePeer.h>

#include <algorithm>
#include <climits>

namespace emu {

namespace {

// Marks the last fragment of a message in bit 31 of its header. Fragment collects bytes until it
// sees this bit, and Send sets it on the final piece of a reply.
constexpr uint32_t  kComplete = 1u << 31;

uint64_t Now () { return fw::VirtualClock::Instance ().NowNs (); }

}  // namespace

MePeer::MePeer (HeciFunctions &Heci) : mHeci (Heci)
{
  // Both registrations hold a pointer to this object, so it must stay at one address until the
  // destructor has withdrawn them.
  mHeci.AttachPeer (this);
  fw::VirtualClock::Instance ().AddListener (this);
}

MePeer::~MePeer ()
{
  fw::VirtualClock::Instance ().RemoveListener (this);
  mHeci.AttachPeer (nullptr);
}

// Scripts the reply to one command, replacing an earlier one for the same pair. Group 0xF0 with
// command 0x02 is stored under 0xF002 and answers F0 82 00, the result, then the payload.
void
MePeer::Answer (uint8_t Group, uint8_t Command, std::vector<uint8_t> Payload, uint8_t Result)
{
  std::vector<uint8_t>  Bytes = { Group, (uint8_t)(Command | 0x80), 0, Result };
  Bytes.insert (Bytes.end (), Payload.begin (), Payload.end ());
  mReplies[(uint16_t)(Group << 8 | Command)] = Bytes;
}

// The bytes go out exactly as given. An empty vector is still a reply: a lone header with length 0
// and the complete bit.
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
  // This write also clears bit 16, the valid flag, which RunDue sets again once the delay has
  // passed.
  mHeci.Function (0)->Set32 (0x44, Megabytes & 0x7F);
  mMemoryValidAtNs = Now () + DelayUs * 1000;
  if (DelayUs == 0) {
    RunDue (Now ());
  }
}

// Gathers the host's fragments for one function until the complete bit arrives, then records the
// message and queues its reply. The addresses come from the first fragment's header; later headers
// contribute just their complete bit.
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

  // M refers into mPartial, so the message is copied out before the entry is erased.
  Message  Done = M;
  mPartial.erase (Function);
  mMessages.push_back (Done);
  mHeci.GetMachine ()->Note ("me received group " + std::to_string (Done.Bytes.empty () ? 0 : Done.Bytes[0]) + " command " +
                             std::to_string (Done.Bytes.size () > 1 ? Done.Bytes[1] & 0x7F : 0) + ", " +
                             std::to_string (Done.Bytes.size ()) + " bytes");
  Outgoing  O;
  if (!ReplyTo (Done, O.Bytes)) {
    return;
  }
  O.Function    = Function;
  O.HostAddress = Done.HostAddress;
  O.MeAddress   = Done.MeAddress;
  // Nothing is sent here, even with DelayUs 0. The reply waits in the queue for Doorbell or
  // RunDue.
  O.DueNs       = Now () + DelayUs * 1000;
  mOutgoing.push_back (O);
}

namespace {

// Reads low byte first and takes bytes past the end as 0, so a short request yields a value
// instead of an overrun: { 0x34, 0x12 } at 0 gives 0x1234.
uint32_t DwordAt (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  uint32_t  Value = 0;
  for (size_t b = 0; b < 4 && Offset + b < Bytes.size (); b++) {
    Value |= (uint32_t)Bytes[Offset + b] << (8 * b);
  }
  return Value;
}

void PutDword (std::vector<uint8_t> &Bytes, uint32_t Value)
{
  for (unsigned b = 0; b < 4; b++) {
    Bytes.push_back ((uint8_t)(Value >> (8 * b)));
  }
}

constexpr uint8_t  kAsfAddress  = 2;
constexpr uint8_t  kHsioAddress = 8;

}  // namespace

// Decides the reply for both Fragment and Exchange; false means silence. HSIO traffic is handled
// before the scripted replies, and those come before the built-in commands. A command nobody knows
// gets a bare four-byte header with result 0.
bool
MePeer::ReplyTo (const Message &Done, std::vector<uint8_t> &Reply)
{
  if (Drop || (Done.Bytes.size () < 2) || (Done.MeAddress == kAsfAddress)) {
    return false;            // ASF messages are posted: no reply
  }
  if (Done.MeAddress == kHsioAddress) {
    // HSIO data: the request's first two dwords back, then the status.
    Reply.assign (Done.Bytes.begin (), Done.Bytes.begin () + (long)std::min<size_t> (8, Done.Bytes.size ()));
    // Padding keeps the status at byte 8: a 5-byte request comes back as its 5 bytes, three zeros
    // and then the status.
    Reply.resize (8, 0);
    PutDword (Reply, HsioDataStatus);
    // Settings it takes are the ones it holds from the next power-up: it
    // reports their version (the table's first word) from then on.
    if ((HsioDataStatus == 0) && (Done.Bytes.size () >= 0x1A)) {
      HsioVersion = (uint16_t)(Done.Bytes[0x18] | (Done.Bytes[0x19] << 8));
    }
    return true;
  }
  uint8_t  Group   = Done.Bytes[0];
  uint8_t  Command = Done.Bytes[1] & 0x7F;
  auto     It      = mReplies.find ((uint16_t)(Group << 8 | Command));
  if (It != mReplies.end ()) {
    Reply = It->second;
    return true;
  }
  Reply = { Group, (uint8_t)(Command | 0x80), 0, 0 };
  if ((Group == 0x03) && (Command == 0x02)) {
    // Read a firmware-capability rule: rule id, byte length 4, value.
    uint32_t  Id   = DwordAt (Done.Bytes, 4);
    auto      Rule = Rules.find (Id);
    if (Rule == Rules.end ()) {
      return false;
    }
    PutDword (Reply, Id);
    Reply.push_back (4);
    // The reply is 13 bytes: header 4, id 4, length 1, value 4. A set request has the same layout,
    // hence the minimum of 13 bytes below and the value at offset 9.
    PutDword (Reply, Rule->second);
  } else if ((Group == 0x03) && (Command == 0x03) && (Done.Bytes.size () >= 13)) {
    // Set a rule: rule id, byte length, value.
    uint32_t  Id = DwordAt (Done.Bytes, 4);
    Rules[Id]    = DwordAt (Done.Bytes, 9);
    PutDword (Reply, Id);
  } else if ((Group == 0xF2) && (Command == 0x01)) {
    Reply[3] = HsioVersionResult;
    Reply.push_back ((uint8_t)HsioVersion);
    Reply.push_back ((uint8_t)(HsioVersion >> 8));
    Reply.resize (8, 0);
  }
  return true;
}

std::vector<MePeer::Message>
MePeer::MessagesTo (uint8_t MeAddress) const
{
  std::vector<Message>  Out;
  for (const auto &M : mMessages) {
    if (M.MeAddress == MeAddress) {
      Out.push_back (M);
    }
  }
  return Out;
}

// Answers in the same call, without the fragment queue, the delays or the circular buffer. The
// message is recorded as a single fragment.
bool
MePeer::Exchange (unsigned Function, uint8_t HostAddress, uint8_t MeAddress, const std::vector<uint8_t> &Bytes,
                  std::vector<uint8_t> &Reply)
{
  Message  M{ Function, HostAddress, MeAddress, Bytes, { (unsigned)Bytes.size () } };
  mMessages.push_back (M);
  return ReplyTo (M, Reply);
}

// A refused post uses up one of RefusePosts and leaves no record in mMessages.
bool
MePeer::Post (unsigned Function, uint8_t HostAddress, uint8_t MeAddress, const std::vector<uint8_t> &Bytes)
{
  if (RefusePosts > 0) {
    RefusePosts--;
    return false;
  }
  mMessages.push_back ({ Function, HostAddress, MeAddress, Bytes, { (unsigned)Bytes.size () } });
  return true;
}

// One dword of the buffer is kept for the header, so a depth of 32 allows 124 bytes. Scripted
// sizes are capped by that, and the last one repeats: sizes { 16, 8 } split a 40-byte reply into
// 16, 8, 8 and 8.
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

// Sends replies strictly in queue order, as far as the buffer has room. A front reply that is not
// due, or belongs to another function, holds back those behind it.
void
MePeer::Send (unsigned Function)
{
  while (!mOutgoing.empty ()) {
    Outgoing  &O = mOutgoing.front ();
    if ((O.Function != Function) || (O.DueNs > Now ())) {
      return;
    }
    unsigned  Length = O.HeaderWritten ? O.PendingLength : NextFragmentLength (O);
    unsigned  Dwords = (Length + 3) / 4;
    bool      Last   = O.Sent + Length == O.Bytes.size ();
    if (!O.HeaderWritten) {
      // Header and data must fit together, since the data loop below does not check for room
      // again.
      if (mHeci.MeFree (Function) < Dwords + 1) {
        return;           // the host reads first, then rings
      }
      uint32_t  Header = O.MeAddress | (uint32_t)O.HostAddress << 8 | (uint32_t)Length << 16 | (Last ? kComplete : 0);
      mHeci.MeWrite (Function, Header);
      if ((DataLagUs != 0) && (Dwords != 0)) {
        // The header goes first; the data follows later.
        O.HeaderWritten = true;
        // The length is kept because the header has already announced it. The new due time brings
        // RunDue back here for the data.
        O.PendingLength = Length;
        O.DueNs         = Now () + DataLagUs * 1000;
        mHeci.RaiseHostInterrupt (Function);
        return;
      }
    }
    O.HeaderWritten = false;
    for (unsigned i = 0; i < Dwords; i++) {
      // Bytes beyond the fragment's length stay 0 in its last dword.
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
      // O refers to the front element and must not be used after this; the loop fetches the next
      // one.
      mOutgoing.pop_front ();
    }
  }
}

void
MePeer::Doorbell (unsigned Function)
{
  Send (Function);
}

// Drops the function's half-received message and its queued replies, then lets RunDue report
// readiness after ReadyDelayUs. With NeverReady set no such time is scheduled.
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
  // A reply already due is not offered as a deadline; a doorbell or another RunDue call carries it
  // on.
  if (!mOutgoing.empty () && (mOutgoing.front ().DueNs > Now ())) {
    Due = std::min (Due, mOutgoing.front ().DueNs);
  }
  // Once bit 16 is set the memory size has no deadline left.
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
      if (!NoReadyInterrupt) {
        mHeci.RaiseHostInterrupt (It->first);
      }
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
