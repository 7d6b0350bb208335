/** @file
  The Thunderbolt host router's upstream port and its mailbox.
**/
#include <Devices/ThunderboltRouter.h>

namespace emu {

// Answers configuration cycles for a port that is visible only while a force-power callback
// reports power and a settle time has passed. The PCI function hands each access to the router,
// which samples the power first and goes back to the function for ordinary registers. Commands go
// to 0x54C with bit 0 set, 0x548 is then polled until it reads 1, and a write with bit 0 clear
// acknowledges the result.
class ThunderboltRouter::Upstream : public PciFunction {
public:
  explicit Upstream (ThunderboltRouter &Router)
    : PciFunction ("tbt-upstream", 0x8086, 0x15DA, 0x060400), mRouter (Router) {}

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override { return mRouter.ConfigRead (Offset, Width); }
  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override { mRouter.ConfigWrite (Offset, Width, Value); }
  // Calls the base class by name, because the overridden ConfigRead leads back to the router and
  // would recurse without end.
  uint32_t Plain (uint32_t Offset, unsigned Width) { return PciFunction::ConfigRead (Offset, Width); }

private:
  ThunderboltRouter  &mRouter;
};

ThunderboltRouter::ThunderboltRouter (PciFunction &RootPort, std::function<bool ()> ForcePower)
  : Device ("thunderbolt-router"), mRootPort (RootPort), mForcePower (std::move (ForcePower))
{
  fw::VirtualClock::Instance ().AddListener (this);
}

ThunderboltRouter::~ThunderboltRouter ()
{
  fw::VirtualClock::Instance ().RemoveListener (this);
}

void
ThunderboltRouter::Attach (Machine &M)
{
  Device::Attach (M);
  mUpstream = std::make_shared<Upstream> (*this);
  M.AddPciFunction (0x70, 0, 0, mUpstream, &mRootPort);
  Sample (fw::VirtualClock::Instance ().NowNs ());
}

void
ThunderboltRouter::Sample (uint64_t NowNs)
{
  // Without a callback the power counts as off. Only changes are logged, and mPoweredAt is the
  // time a change was first sampled, so the settle time runs from that access.
  bool  On = mForcePower ? mForcePower () : false;
  if (On != mPowered) {
    mPowered   = On;
    mPoweredAt = NowNs;
    mPower.push_back ({ On, NowNs });
  }
}

bool
ThunderboltRouter::Answers () const
{
  return Present && mPowered && (fw::VirtualClock::Instance ().NowNs () - mPoweredAt >= SettleNs) &&
         !(DropsAfterEnumerate && mEnumerated);
}

uint32_t
ThunderboltRouter::ConfigRead (uint32_t Offset, unsigned Width)
{
  // A width of 4 is handled apart because shifting a 32-bit value by 32 is undefined; a width of 2
  // gives 0xFFFF.
  uint32_t  Ones = (Width >= 4) ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
  Sample (fw::VirtualClock::Instance ().NowNs ());
  if (!Answers ()) {
    return Ones;
  }

  if (Offset < 4 && NeverEnumerates && mEnumerated) {
    return Ones;
  }

  if (Offset == 0x548) {
    if (mPending && !SilentMailbox) {
      // Progress is counted in reads: with mPollsLeft at 2, two reads return 0 and the third
      // returns 1.
      if (mPollsLeft > 0) {
        mPollsLeft--;
      } else {
        mPending = false;
        mDone    = true;
      }
    }

    return mDone ? 1u : 0u;
  }

  return static_cast<Upstream &> (*mUpstream).Plain (Offset, Width);
}

void
ThunderboltRouter::ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value)
{
  Sample (fw::VirtualClock::Instance ().NowNs ());
  if (!Answers () || Offset != 0x54C) {
    return;
  }

  if ((Value & 1) == 0) {
    // The enumerate command takes effect once the firmware has seen it done.
    if (mDone && !mCommands.empty () && mCommands.back ().Code == 0x08) {
      mEnumerated = true;
    }
    mDone    = false;
    mPending = false;
    return;
  }

  // Bit 0 only starts the command and is stripped from the log, so a write of 0x09 is kept as
  // 0x08, the code the acknowledgement looks for.
  uint8_t  Code = (uint8_t)(Value & 0xFE);
  mCommands.push_back ({ Code, fw::VirtualClock::Instance ().NowNs () });
  mPending   = true;
  mPollsLeft = DonePolls;
  mDone      = false;
}

}  // namespace emu
