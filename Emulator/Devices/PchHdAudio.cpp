/** @file
  HD Audio controller model.
**/
#include <Devices/Igd.h>
#include <Devices/PchHdAudio.h>

namespace emu {

namespace {

// Models an HD Audio controller as a sparse dword map whose hardware delays are counted in polls,
// not time. Read and Write reduce an access to its aligned dword. WriteDword sets a new target and
// zeroes the matching poll count, and ReadDword completes the change on the read that reaches
// SettlePolls. A verb started through the status register runs on its codec straight away, but the
// busy bit stays up for later polls to clear. Codecs are announced only once the link is up.
constexpr uint32_t  kGctl      = 0x08;
constexpr uint32_t  kWakeState = 0x0C;     ///< WAKEEN (bits 0-15), STATESTS (bits 16-31)
constexpr uint32_t  kCommand   = 0x60;
constexpr uint32_t  kResponse  = 0x64;
constexpr uint32_t  kStatus    = 0x68;
constexpr uint32_t  kLink0     = 0xC44;
constexpr uint32_t  kLink1     = 0xC84;

constexpr uint32_t  kBusy          = 1u << 0;
constexpr uint32_t  kValid         = 1u << 1;
constexpr uint32_t  kLinkEnable    = 1u << 16;
constexpr uint32_t  kLinkActive    = 1u << 23;
constexpr uint32_t  kPowerWellOn   = 0x50000001;
constexpr uint32_t  kPowerWellReg  = 0x45400;

// Gives -1 for an offset that is no link register; callers must test for that before indexing
// mLinkReads or mLinkChanges.
int
LinkOf (uint32_t Offset)
{
  return (Offset == kLink0) ? 0 : ((Offset == kLink1) ? 1 : -1);
}

}  // namespace

PchHdAudio::PchHdAudio (bool Lp, const Igd *Display) : Device ("hd-audio"), mLp (Lp), mDisplay (Display) {}

void
PchHdAudio::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("hd-audio", 0x8086, mLp ? 0x9D71 : 0xA171, 0x040300, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  // The programming interface and subclass can be rewritten; the revision and base class stay
  // fixed.
  mFunction->SetRwMask (0x08, 4, 0x00FFFF00);
  for (uint32_t Offset = 0x40; Offset < 0x100; Offset += 4) {
    mFunction->SetRwMask (Offset, 4, 0xFFFFFFFF);
  }
  mFunction->DefineBar (0, BarKind::Mem64, kBarSize, this);
  M.AddPciFunction (0, 31, 3, mFunction);

  // Both links begin enabled and already active, so no polling is needed before their first use.
  mRegs[kLink0] = kLinkEnable | kLinkActive | 2;
  mRegs[kLink1] = kLinkEnable | kLinkActive | 4;
}

uint32_t
PchHdAudio::Reg (uint32_t Offset) const
{
  auto  It = mRegs.find (Offset & ~3u);
  return (It == mRegs.end ()) ? 0 : It->second;
}

bool
PchHdAudio::CodecPresent (unsigned Sdi) const
{
  // The range test comes first because Sdi indexes mCodecs.
  if ((Sdi > 2) || (mCodecs[Sdi] == nullptr)) {
    return false;
  }

  if (Sdi == 2) {
    // Codec 2 also depends on the display: every bit of kPowerWellOn has to be set in its
    // register, and without a display the codec is absent.
    return (mDisplay != nullptr) && ((mDisplay->Mmio (kPowerWellReg) & kPowerWellOn) == kPowerWellOn);
  }

  return true;
}

uint32_t
PchHdAudio::ReadDword (uint32_t Offset)
{
  uint32_t  &R = mRegs[Offset];
  switch (Offset) {
    case kGctl:
      // Polls count only while the link differs from its target, and the read that reaches
      // SettlePolls already returns the new state.
      if ((mCrstTarget != mLinkUp) && (++mCrstReads >= SettlePolls)) {
        mLinkUp = mCrstTarget;
        // Forgets the last announcement, so the codecs are reported afresh after each link change.
        mStatestsReads = 0;
        mAnnounced     = 0;
      }

      return (R & ~1u) | (mLinkUp ? 1u : 0u);
    case kWakeState:
      if (mLinkUp && (mAnnounced == 0) && (++mStatestsReads >= SettlePolls)) {
        for (unsigned Sdi = 0; Sdi < 3; Sdi++) {
          if (CodecPresent (Sdi)) {
            mAnnounced |= (uint16_t)(1u << Sdi);
          }
        }
        // Bit 15 keeps mAnnounced nonzero so the scan runs once per link change; the mask below
        // keeps it out of STATESTS. Codecs 0 and 2 give 0x8005 here and 0x00050000 in R.
        mAnnounced |= 0x8000;           // announced, even when nobody answered
        R |= (uint32_t)(mAnnounced & 7) << 16;
      }

      return R;
    case kStatus:
      if (((R & kBusy) != 0) && (++mBusyReads >= SettlePolls)) {
        R &= ~kBusy;
      }

      return R;
    default: {
      int  Link = LinkOf (Offset);
      // The active bit trails the enable bit, and polls are counted only while the two differ.
      if ((Link >= 0) && (((R & kLinkEnable) != 0) != ((R & kLinkActive) != 0)) &&
          (++mLinkReads[(unsigned)Link] >= SettlePolls))
      {
        R = ((R & kLinkEnable) != 0) ? (R | kLinkActive) : (R & ~kLinkActive);
      }

      return R;
    }
  }
}

void
PchHdAudio::StartCommand ()
{
  uint32_t  &Status = mRegs[kStatus];
  uint32_t  Verb    = mRegs[kCommand];
  // The verb's top four bits address the codec.
  unsigned  Sdi     = Verb >> 28;
  uint32_t  Answer  = 0;
  bool      Answered = false;

  if (mLinkUp && (Sdi < 3) && CodecPresent (Sdi)) {
    Answered = mCodecs[Sdi]->Execute (Verb, Answer);
  }

  mBusyReads = 0;
  // Busy is raised even when no codec answers. Software then sees busy clear without valid being
  // set.
  Status    |= kBusy;
  if (Answered) {
    mRegs[kResponse] = Answer;
    Status          |= kValid;
  }
}

void
PchHdAudio::WriteDword (uint32_t Offset, uint32_t Value, uint32_t ByteMask)
{
  uint32_t  &R      = mRegs[Offset];
  uint32_t  Old     = R;
  uint32_t  Written = Value & ByteMask;
  uint32_t  Merged  = (Old & ~ByteMask) | Written;

  switch (Offset) {
    case kGctl:
      R = Merged;
      if ((ByteMask & 1) != 0) {
        bool  Target = (Merged & 1) != 0;
        // Writing the current target again does not restart the poll count.
        if (Target != mCrstTarget) {
          mCrstTarget = Target;
          mCrstReads  = 0;
        }
      }

      return;
    case kWakeState:
      // WAKEEN is stored, while the three codec bits of STATESTS clear on 1: old 0x00050000 with
      // 0x00010000 written leaves 0x00040000.
      R = (Merged & 0xFFFF) | (Old & 0xFFFF0000u & ~(Written & 0x00070000u));
      return;
    case kStatus: {
      uint32_t  Kept = Old & (kBusy | kValid);
      if ((Written & kValid) != 0) {
        Kept &= ~kValid;
      }

      // Stored before StartCommand runs, because that sets busy and valid in this same register.
      R = (Merged & ~(kBusy | kValid)) | Kept;
      if (((ByteMask & 1) != 0) && ((Written & kBusy) != 0) && ((Old & kBusy) == 0)) {
        StartCommand ();
      } else if (((ByteMask & 1) != 0) && ((Written & kBusy) == 0)) {
        // Writing busy as 0 drops a command's busy state without waiting for the polls.
        R &= ~kBusy;
      }

      return;
    }
    default: {
      int  Link = LinkOf (Offset);
      if (Link < 0) {
        R = Merged;
        return;
      }

      // Software cannot write the active bit; only polling in ReadDword moves it.
      R = (Merged & ~kLinkActive) | (Old & kLinkActive);
      if (((Old & kLinkEnable) == 0) != ((R & kLinkEnable) == 0)) {
        mLinkReads[(unsigned)Link] = 0;
      }

      // Codecs hear of a frequency only when the link goes from disabled to enabled, so a change
      // made while it is enabled is not passed on.
      if (((Old & kLinkEnable) == 0) && ((R & kLinkEnable) != 0)) {
        unsigned  Frequency = R & 0xF;
        mLinkChanges[(unsigned)Link].push_back (Frequency);
        for (unsigned Sdi = 0; Sdi < 3; Sdi++) {
          // Link 0 carries codecs 0 and 1, link 1 carries codec 2.
          bool  OnLink = (Link == 0) ? (Sdi < 2) : (Sdi == 2);
          if (OnLink && (mCodecs[Sdi] != nullptr)) {
            mCodecs[Sdi]->LinkFrequencyChanged (Frequency);
          }
        }
      }

      return;
    }
  }
}

uint64_t
PchHdAudio::Read (uint64_t Offset, unsigned Width)
{
  uint32_t  Shift = (uint32_t)(Offset & 3) * 8;
  uint64_t  Mask  = (Width >= 4) ? 0xFFFFFFFFull : ((1ull << (Width * 8)) - 1);
  return (ReadDword ((uint32_t)Offset & ~3u) >> Shift) & Mask;
}

void
PchHdAudio::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  uint32_t  Shift = (uint32_t)(Offset & 3) * 8;
  uint32_t  Mask  = (Width >= 4) ? 0xFFFFFFFFu : (uint32_t)((1ull << (Width * 8)) - 1);
  // A byte write of 0x01 at 0x0E becomes value 0x00010000 with mask 0x00FF0000, so it clears one
  // STATESTS bit and leaves WAKEEN alone.
  WriteDword ((uint32_t)Offset & ~3u, (uint32_t)(Value << Shift), Mask << Shift);
}

}  // namespace emu
