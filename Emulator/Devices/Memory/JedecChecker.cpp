/** @file
  The JEDEC initialisation rules a memory controller must keep with its
  DRAMs, checked on every command the DRAM model sees:

    - RESET_n held low at least 200 us the first time after power-up, at
      least 1 us (tPW_RESET) afterwards;
    - CKE raised no earlier than 500 us after RESET_n is released, never
      while it is low;
    - the first mode-register set no earlier than tXPR after CKE;
    - the mode-register order after a reset: DDR4 MR3, 6, 5, 4, 2, 1, 0,
      DDR3 MR2, 3, 1, 0, then ZQ calibration (long), with the DLL reset
      (MR0 bit 8) before it;
    - no mode-register set while RESET_n is low or CKE is low (power-down
      or self-refresh);
    - DDR3 and DDR4: tMRD (4 and 8 clocks) from one mode-register set of a
      rank to the next, tMOD (12 and 24 clocks, at least 15 ns) from a
      mode-register set to any other command;
    - LPDDR3: the MR63 reset first, then the MR10 initial calibration (0xFF)
      before any other mode-register write (command-bus training entry
      and exit, MR41, MR42 and MR48, allowed between).
**/
#include <Devices/Dram.h>

#include <algorithm>
#include <cstdio>

namespace emu {

namespace {

constexpr uint64_t  kFirstResetNs   = 200000;
constexpr uint64_t  kResetPulseNs   = 1000;
constexpr uint64_t  kResetToCkeNs   = 500000;
constexpr uint64_t  kXprNs          = 360;

constexpr uint64_t  kModFloorNs     = 15;

const unsigned  kDdr4Order[] = { 3, 6, 5, 4, 2, 1, 0 };
const unsigned  kDdr3Order[] = { 2, 3, 1, 0 };

}  // namespace

void
JedecChecker::Fail (const DramEvent &Event, const std::string &Rule)
{
  char  Where[96];
  std::snprintf (Where, sizeof (Where), " (channel %u rank %u at %llu ns)", Event.Channel, Event.Rank,
                 (unsigned long long)Event.TimeNs);
  mViolations.push_back (Rule + Where);
}

void
JedecChecker::Report (unsigned Channel, unsigned Rank, uint64_t TimeNs, const std::string &Rule)
{
  DramEvent  Where;
  Where.Channel = Channel;
  Where.Rank    = Rank;
  Where.TimeNs  = TimeNs;
  Fail (Where, Rule);
}

void
JedecChecker::Observe (const DramEvent &Event)
{
  RankState  &R = mRanks[Event.Channel * 4 + Event.Rank];

  switch (Event.What) {
    case DramEvent::ResetLow:
      if (!mResetLow) {
        mResetLow   = true;
        mResetLowNs = Event.TimeNs;
      }

      R.Step    = 0;
      R.Clocked = false;
      R.DllReset = false;
      R.SetOnce  = false;
      return;

    case DramEvent::ResetHigh:
      if (mResetLow) {
        uint64_t  Needed = mPoweredUp ? kResetPulseNs : kFirstResetNs;
        if (Event.TimeNs - mResetLowNs < Needed) {
          Fail (Event, mPoweredUp ? "RESET_n held shorter than tPW_RESET" : "RESET_n held shorter than 200 us after power-up");
        }

        mResetLow    = false;
        mResetHighNs = Event.TimeNs;
      }

      mEverReleased = true;
      mPoweredUp    = true;
      return;

    case DramEvent::CkeOn:
      if (mResetLow) {
        Fail (Event, "CKE raised while RESET_n is low");
      } else if (mEverReleased && (Event.TimeNs - mResetHighNs < kResetToCkeNs)) {
        Fail (Event, "CKE raised within 500 us of the reset release");
      }

      R.Clocked = true;
      R.CkeNs   = Event.TimeNs;
      return;

    case DramEvent::CkeOff:
      R.Clocked = false;
      return;

    default:
      break;
  }

  if (mType == DramType::Lpddr3) {
    if (Event.What != DramEvent::ModeRegisterWrite) {
      return;
    }

    if (!R.Clocked) {
      Fail (Event, "mode-register write with CKE low");
    }

    if (Event.Mr == 63) {
      R.LpReset  = true;
      R.LpZqInit = false;
    } else if (!R.LpReset) {
      Fail (Event, "mode-register write before the MR63 reset");
    } else if ((Event.Mr == 10) && (Event.Value == 0xFF)) {
      R.LpZqInit = true;
    } else if (!R.LpZqInit && (Event.Mr != 41) && (Event.Mr != 42) && (Event.Mr != 48)) {
      Fail (Event, "mode-register write MR" + std::to_string (Event.Mr) + " before the MR10 initial calibration");
    }

    return;
  }

  const unsigned  *Order = (mType == DramType::Ddr4) ? kDdr4Order : kDdr3Order;
  unsigned        Count  = (mType == DramType::Ddr4) ? 7 : 4;
  bool            Ddr4   = (mType == DramType::Ddr4);

  // Spacing after a mode-register set, in ps: tMRD to the next one, tMOD to anything else.
  if (R.SetOnce) {
    uint64_t  SinceNs = Event.TimeNs - R.LastSetNs;
    uint64_t  MrdPs   = (uint64_t)(Ddr4 ? 8 : 4) * mTckPs;
    uint64_t  ModPs   = std::max<uint64_t> ((uint64_t)(Ddr4 ? 24 : 12) * mTckPs, kModFloorNs * 1000);
    if ((Event.What == DramEvent::ModeRegisterSet) && (SinceNs * 1000 < MrdPs)) {
      Fail (Event, "mode-register set MR" + std::to_string (Event.Mr) + " within tMRD of the last one");
    } else if ((Event.What != DramEvent::ModeRegisterSet) && (SinceNs * 1000 < ModPs)) {
      Fail (Event, "command within tMOD of a mode-register set");
    }
  }

  if (Event.What == DramEvent::ModeRegisterSet) {
    R.SetOnce   = true;
    R.LastSetNs = Event.TimeNs;
  }

  if (Event.What == DramEvent::ModeRegisterSet) {
    if (mResetLow || !R.Clocked) {
      Fail (Event, mResetLow ? "mode-register set while RESET_n is low" : "mode-register set with CKE low (self-refresh)");
    }

    if ((R.Step == 0) && (Event.TimeNs - R.CkeNs < kXprNs)) {
      Fail (Event, "mode-register set within tXPR of CKE");
    }

    if (R.Step < Count) {
      if (Event.Mr != Order[R.Step]) {
        Fail (Event, "mode-register set MR" + std::to_string (Event.Mr) + " where MR" + std::to_string (Order[R.Step]) + " is due");
      }

      R.Step++;
    }

    if (Event.Mr == 0) {
      R.DllReset = (Event.Value & (1u << 8)) != 0;
    }
  } else if (Event.What == DramEvent::Zq) {
    if (mResetLow || !R.Clocked) {
      Fail (Event, "ZQ calibration while RESET_n or CKE is low");
    }

    if ((Event.Value != 0) && (R.Step < Count)) {
      Fail (Event, "ZQ calibration before the mode registers were set");
    } else if ((Event.Value != 0) && (R.Step == Count) && !R.DllReset) {
      Fail (Event, "ZQ calibration before the DLL reset");
    }

    if (R.Step == Count) {
      R.Step++;
      if ((Event.Value != 0) && !R.Initialised) {
        R.Initialised = true;
        if (OnRankInitialised) {
          OnRankInitialised (Event.Channel, Event.Rank);
        }
      }
    }
  }
}

}  // namespace emu
