/** @file
  The DRAM devices behind the memory controller: reset, clock enable,
  mode-register commands from the command register and the rank command
  queue, per-device mode registers, reads through the board's swizzle,
  and the cells the test engine writes.
**/
#include <Devices/Dram.h>

#include <VirtualClock.h>

#include <algorithm>
#include <cstdlib>

namespace emu {

namespace {

constexpr uint32_t  kChannelBlock    = 0x4000;
constexpr uint32_t  kChannelStride   = 0x400;
constexpr uint32_t  kMrCommand       = 0x4214;
constexpr uint32_t  kMrReadData      = 0x4218;
constexpr uint32_t  kCke             = 0x4190;
constexpr uint32_t  kSequenceStart   = 0x41D0;
constexpr uint32_t  kEngineStatus    = 0x4804;
constexpr uint32_t  kPowerDownOption = 0x4C40;
constexpr uint32_t  kBusy            = 1u << 31;
constexpr uint32_t  kCoreTiming      = 0x4000;
constexpr uint32_t  kLatencyTiming   = 0x4070;
constexpr uint32_t  kActivateTiming  = 0x4004;
constexpr uint32_t  kRefreshTiming   = 0x423C;
constexpr uint32_t  kClockStatus     = 0x5E04;
constexpr uint32_t  kWriteCycles     = 0x4278;
constexpr uint32_t  kClockCodes      = 0x180C;
constexpr uint32_t  kIoChannelStride = 0x100;
constexpr uint32_t  kLaneControl     = 0x3080;
constexpr uint32_t  kLaneWrite       = 0x20;
constexpr uint32_t  kLaneSample      = 0x60;
constexpr uint32_t  kLaneMode        = 0x70;
constexpr uint32_t  kLevelingFeedback = 1u << 5;
constexpr uint32_t  kTestGo          = 0x4800;
constexpr uint32_t  kTestControl     = 0x48A8;
constexpr uint32_t  kSequenceWord    = 0x41A4;
constexpr uint32_t  kTestRanks       = 0x4930;
constexpr uint32_t  kReceiveMode     = 1u << 6;   ///< lane +0x70: the lane samples what the DRAM returns
constexpr uint32_t  kCaFeedbackMode  = 1u << 3;   ///< lane control: the lanes capture CA feedback
constexpr uint32_t  kMprCompare      = 1u << 0;   ///< lane control: the lanes compare the MPR pattern
// One clock is 0x80 timing codes, so phases are compared modulo 0x80. A write strobe may miss its
// ideal place by up to 0x20 codes either way.
constexpr int       kClock           = 0x80;
constexpr int       kCaptureWindow   = 0x20;

// The lane blocks of the two channels alternate in steps of 0x100: channel 1, lane 3 is at 0x100 *
// (1 + 6) = 0x700. BeforeRead undoes this by taking bit 0 of the block number as the channel.
uint32_t LaneBlock (unsigned Channel, unsigned Lane) { return 0x100 * (Channel + 2 * Lane); }

// Exchanges two bits by flipping both when they differ: 0x08 with bits 3 and 4 becomes 0x10, while
// 0x18 stays as it is.
uint32_t Swap (uint32_t Value, unsigned A, unsigned B)
{
  uint32_t  Bit  = ((Value >> A) ^ (Value >> B)) & 1;
  return Value ^ ((Bit << A) | (Bit << B));
}

}  // namespace

Dram::Dram (McRegisters &Mc) : mMc (Mc)
{
  mMc.AddExtension (this);
  // The CA feedback wiring starts as one to one: bit k of a lane carries bit k.
  for (auto &Channel : mCaBits) {
    for (auto &Lane : Channel) {
      for (unsigned k = 0; k < 8; k++) {
        Lane[k] = (uint8_t)k;
      }
    }
  }

  // This also creates the checker, which Record and Violations use without testing for null.
  PowerUp ();
}

// Fills the rank's minimum times, in picoseconds, from its SPD bytes; byte 2 selects the layout.
// Fewer than 512 bytes leave the specification untouched. A time the layout does not supply ends
// up 0, and the controller checks skip it.
void
TakeSpdTimings (DramRankSpec &S, const std::vector<uint8_t> &Spd)
{
  if (Spd.size () < 512) {
    return;
  }

  // A time of medium-timebase units (125 ps) with an optional signed fine correction (1 ps).
  auto  Time = [&] (unsigned Count, int Fine = -1) {
    // The fine byte is signed, so a count of 111 with fine byte 0x83 (-125) gives 13875 - 125 =
    // 13750 ps. The result is held at 0 or above.
    return (uint32_t)std::max (0, (int)Spd[Count] * 125 + ((Fine >= 0) ? (int8_t)Spd[Fine] : 0));
  };
  // The upper four bits sit in the low nibble of a byte that may also serve another field, hence
  // the mask. A nibble of 1 and a low byte of 0 give 256 * 125 = 32000 ps.
  auto  Time12 = [&] (unsigned High, unsigned Low) { return (uint32_t)((((Spd[High] & 0xF) << 8) | Spd[Low]) * 125); };
  auto  Time16 = [&] (unsigned Low) { return (uint32_t)((Spd[Low] | (Spd[Low + 1] << 8)) * 125); };
  // Keeps the smaller time, with 0 standing for not set yet so that it can never win as the
  // minimum.
  auto  Least  = [] (uint32_t &Field, uint32_t Ps) { Field = (Field == 0) ? Ps : std::min (Field, Ps); };
  bool  Ddr3Layout = (Spd[2] == 0x0B) || (Spd[2] == 0xF1);
  S.TrcdPs = S.TrpPs = S.TrasPs = S.TrrdSPs = S.TrrdLPs = S.TfawPs = S.TrpabPs = S.TrfcPs = S.TrefiPs = 0;
  if (Spd[2] == 0x0F) {
    S.TrcdPs  = Time (26, 122);
    S.TrpabPs = Time (27, 121);
    S.TrpPs   = Time (28, 120);
    S.TrfcPs  = Time16 (29);
    S.TrasPs  = 42000, S.TfawPs = 50000, S.TrrdSPs = 10000, S.TrefiPs = 3900000;
    return;
  }

  if (Ddr3Layout) {
    S.TrcdPs = Time (18, 36), S.TrpPs = Time (20, 37), S.TrasPs = Time12 (21, 22), S.TrrdSPs = Time (19);
    S.TfawPs = Time12 (28, 29), S.TrfcPs = Time16 (24);
    if ((Spd[2] == 0x0B) && (Spd[176] == 0x0C) && (Spd[177] == 0x4A)) {
      // Each enabled profile may lower the base times, so the checks later hold the controller to
      // the quickest values on offer. The second profile lies 35 bytes on: its activate-to-read
      // time is at 192 + 35 = 227.
      for (unsigned x = 0; x < 2; x++) {
        unsigned  O = 35 * x;
        if ((Spd[178] & (1u << x)) != 0) {
          Least (S.TrcdPs, Time (192 + O)), Least (S.TrpPs, Time (191 + O)), Least (S.TrasPs, Time12 (194 + O, 195 + O));
          Least (S.TrrdSPs, Time (202 + O)), Least (S.TfawPs, Time12 (203 + O, 204 + O)), Least (S.TrfcPs, Time16 (199 + O));
        }
      }
    }
  } else {
    S.TrcdPs = Time (25, 122), S.TrpPs = Time (26, 121), S.TrasPs = Time12 (27, 28), S.TfawPs = Time12 (36, 37);
    S.TrrdSPs = Time (38, 119), S.TrrdLPs = Time (39, 118), S.TrfcPs = Time16 (30);
    if ((Spd[384] == 0x0C) && (Spd[385] == 0x4A)) {
      // The same merging for this layout, with 47 bytes between profiles and a fine correction for
      // most times. The second profile's activate-to-read time is at 402 + 47 = 449, its
      // correction at 476.
      for (unsigned x = 0; x < 2; x++) {
        unsigned  O = 47 * x;
        if ((Spd[386] & (1u << x)) != 0) {
          Least (S.TrcdPs, Time (402 + O, 429 + O)), Least (S.TrpPs, Time (403 + O, 428 + O));
          Least (S.TrasPs, Time12 (404 + O, 405 + O)), Least (S.TfawPs, Time12 (413 + O, 414 + O));
          Least (S.TrrdSPs, Time (415 + O, 426 + O)), Least (S.TrrdLPs, Time (416 + O, 425 + O));
          Least (S.TrfcPs, Time16 (407 + O));
        }
      }
    }
  }

  S.TrefiPs = 7800000;
}

// Puts a rank on the board. When type, width, device count, wiring and maker match the rank
// already there, just the specification and LPDDR3 MR0 are renewed, so mode registers and written
// cells survive a repeated set-up.
void
Dram::Populate (unsigned Channel, unsigned RankIndex, const DramRankSpec &Spec)
{
  auto  Found = mRanks.find (Key (Channel, RankIndex));
  if ((Found != mRanks.end ()) && (Found->second.Spec.Type == Spec.Type) && (Found->second.Spec.DeviceWidth == Spec.DeviceWidth) &&
      (Found->second.Spec.Devices == Spec.Devices) && (Found->second.Spec.MirroredWiring == Spec.MirroredWiring) &&
      (Found->second.Spec.MakerId == Spec.MakerId)) {
    Found->second.Spec = Spec;  // the same devices: they keep their state
    Found->second.LpMr[0] = Spec.DeviceInfo;
    return;
  }

  Rank  &R = mRanks[Key (Channel, RankIndex)];
  R.Spec = Spec;
  R.Mr.assign (Spec.Devices, {});
  R.Vref.assign (Spec.Devices, {});
  R.LpMr.clear ();
  R.LpMr[5] = Spec.MakerId;
  R.LpMr[0] = Spec.DeviceInfo;
  // One checker serves all ranks and is built for one DRAM type. A change of type replaces it, and
  // the violations gathered so far go with it.
  if (mType != Spec.Type) {
    mType = Spec.Type;
    NewChecker ();
  }
}

void
Dram::Clear ()
{
  mRanks.clear ();
}

const DramRankSpec *
Dram::Spec (unsigned Channel, unsigned RankIndex) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return (It == mRanks.end ()) ? nullptr : &It->second.Spec;
}

// An absent rank, an unknown device and a register never written all read 0. LPDDR3 registers are
// kept once per rank, so Device plays no part for them.
uint16_t
Dram::ModeRegister (unsigned Channel, unsigned RankIndex, unsigned Mr, unsigned Device) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  if (It == mRanks.end ()) {
    return 0;
  }

  const Rank  &R = It->second;
  if (R.Spec.Type == DramType::Lpddr3) {
    auto  M = R.LpMr.find (Mr);
    return (M == R.LpMr.end ()) ? 0 : M->second;
  }

  return (Device < R.Mr.size () && Mr < 8) ? R.Mr[Device][Mr] : 0;
}

unsigned
Dram::ZqCalibrations (unsigned Channel, unsigned RankIndex) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return (It == mRanks.end ()) ? 0 : It->second.Zq;
}

// Translates the raw mode registers into clocks and ohms with one table per field. An absent rank
// yields the default-constructed result. CheckAgainstController compares these values with the
// controller's own timing registers.
DecodedModeRegisters
Dram::Decode (unsigned Channel, unsigned RankIndex) const
{
  static const unsigned  Ddr4Cl[16]   = { 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 23, 17, 19, 21 };
  static const unsigned  Ddr4Wr[8]    = { 10, 12, 14, 16, 18, 20, 24, 22 };
  static const unsigned  Ddr4Cwl[8]   = { 9, 10, 11, 12, 14, 16, 18, 20 };
  static const unsigned  Ddr4Rtt[8]   = { 0, 60, 120, 40, 240, 48, 80, 34 };
  // 0xFFFF stands for the high-impedance setting, which has no value in ohms.
  static const unsigned  Ddr4RttWr[8] = { 0, 120, 240, 0xFFFF, 80, 0, 0, 0 };
  static const unsigned  Ddr3Wr[8]    = { 16, 5, 6, 7, 8, 10, 12, 14 };
  static const unsigned  Ddr3Rtt[8]   = { 0, 60, 120, 40, 20, 30, 0, 0 };
  static const unsigned  Ddr3RttWr[4] = { 0, 60, 120, 0 };

  DecodedModeRegisters  D;
  const DramRankSpec    *S = Spec (Channel, RankIndex);
  if (S == nullptr) {
    return D;
  }

  uint16_t  Mr[7];
  for (unsigned i = 0; i < 7; i++) {
    Mr[i] = ModeRegister (Channel, RankIndex, i);
  }

  auto  Bits = [] (uint16_t V, unsigned Lo, unsigned N) { return (V >> Lo) & ((1u << N) - 1); };
  D.BurstLength     = Bits (Mr[0], 0, 2);
  D.DllReset        = Bits (Mr[0], 8, 1) != 0;
  D.AdditiveLatency = Bits (Mr[1], 3, 2);
  D.WriteLeveling   = Bits (Mr[1], 7, 1) != 0;
  D.OutputsOff      = Bits (Mr[1], 12, 1) != 0;
  if (S->Type == DramType::Ddr4) {
    // The latency code is split: bits 4-6 are its upper part and bit 2 its lowest bit. Bits 4-6 =
    // 3 with bit 2 set make index 7, which is 16 clocks.
    D.CasLatency          = Ddr4Cl[(Bits (Mr[0], 4, 3) << 1) | Bits (Mr[0], 2, 1)];
    D.WriteRecovery       = Ddr4Wr[Bits (Mr[0], 9, 3)];
    D.DllEnabled          = Bits (Mr[1], 0, 1) != 0;
    D.RttNom              = Ddr4Rtt[Bits (Mr[1], 8, 3)];
    D.CasWriteLatency     = Ddr4Cwl[Bits (Mr[2], 3, 3)];
    D.RttWr               = Ddr4RttWr[Bits (Mr[2], 9, 3)];
    D.WriteCommandLatency = 4 + Bits (Mr[3], 9, 2);
    D.RefreshMode         = Bits (Mr[4], 3, 1) != 0;
    D.RttPark             = Ddr4Rtt[Bits (Mr[5], 6, 3)];
    D.VrefDqCode          = Bits (Mr[6], 0, 7);
    D.VrefTraining        = Bits (Mr[6], 7, 1) != 0;
    D.TccdL               = 4 + Bits (Mr[6], 10, 3);
  } else {
    // Bit 2 selects the upper range: code 7 without it is 7 + 4 = 11 clocks, code 1 with it is 1 +
    // 12 = 13.
    D.CasLatency      = Bits (Mr[0], 4, 3) + (Bits (Mr[0], 2, 1) ? 12 : 4);
    D.WriteRecovery   = Ddr3Wr[Bits (Mr[0], 9, 3)];
    // The DLL bit has the opposite sense to DDR4: here 0 means enabled.
    D.DllEnabled      = Bits (Mr[1], 0, 1) == 0;
    // The termination code is scattered over bits 2, 6 and 9 and is put together in that order,
    // lowest bit first.
    D.RttNom          = Ddr3Rtt[Bits (Mr[1], 2, 1) | (Bits (Mr[1], 6, 1) << 1) | (Bits (Mr[1], 9, 1) << 2)];
    D.CasWriteLatency = 5 + Bits (Mr[2], 3, 3);
    D.AutoSelfRefresh = Bits (Mr[2], 6, 1) != 0;
    D.RttWr           = Ddr3RttWr[Bits (Mr[2], 9, 2)];
  }

  return D;
}

// Brings the ranks to their state after a loss of power: mode registers, written blocks and
// calibration counts are gone, and so are the recorded events and violations. The specifications
// and any stuck cells remain, as they describe the parts themselves.
void
Dram::PowerUp ()
{
  for (auto &Entry : mRanks) {
    Rank  &R = Entry.second;
    R.Mr.assign (R.Spec.Devices, {});
    R.Mr0Set = false;
    R.Vref.assign (R.Spec.Devices, {});
    R.LpMr.clear ();
    R.LpMr[5] = R.Spec.MakerId;
    R.LpMr[0] = R.Spec.DeviceInfo;
    R.Fills.clear ();
    R.Zq     = 0;
    R.CaMode = 0;
    R.LpChecked = false;
  }

  mCke[0] = mCke[1] = 0;
  mResetLow = false;
  NewChecker ();
  mEvents.clear ();
}

const std::vector<std::string> &
Dram::Violations () const
{
  return mChecker->Violations ();
}

// Every DRAM event goes through here, into the log and on to the checker. The clock period is
// handed over before the event because the firmware may have changed the ratio since the last one.
void
Dram::Record (unsigned Channel, unsigned RankIndex, DramEvent::Kind What, unsigned Mr, uint32_t Value)
{
  DramEvent  E;
  E.TimeNs  = fw::VirtualClock::Instance ().NowNs ();
  E.Channel = Channel;
  E.Rank    = RankIndex;
  E.What    = What;
  E.Mr      = Mr;
  E.Value   = Value;
  mEvents.push_back (E);
  mChecker->SetClockPeriodPs (ClockPeriodPs ());
  mChecker->Observe (E);
}

// Starts with an empty list of violations. The callback has to be set on each new checker, as it
// is what triggers CheckAgainstController when a rank finishes its initialisation.
void
Dram::NewChecker ()
{
  mChecker = std::make_unique<JedecChecker> (mType);
  mChecker->OnRankInitialised = [this] (unsigned Channel, unsigned RankIndex) { CheckAgainstController (Channel, RankIndex); };
}

uint32_t
Dram::ClockPeriodPs () const
{
  // Ratio bits 0-3 (bit 5 ratio bit 4) of the reference clock: 100 MHz
  // with bit 4, else 133.33 MHz.
  uint32_t  Status = mMc.Get32 (kClockStatus);
  uint32_t  Ratio  = (Status & 0xF) | (((Status >> 5) & 1) << 4);
  // A ratio of 0 means there is no period to give; callers take the 0 as a sign to skip checks
  // that need one.
  if (Ratio == 0) {
    return 0;
  }

  // The division drops the fraction: status 0x08 is ratio 8 and gives 7500 / 8 = 937 ps, status
  // 0x1A is ratio 10 of 100 MHz and gives 1000 ps.
  return ((Status & (1u << 4)) != 0) ? 10000 / Ratio : 7500 / Ratio;
}

/// LPDDR3 MR2 bits 0-3 (with bit 6, write-latency set B) as {RL, WL}; {0, 0} for a code JEDEC does not define.
static std::pair<unsigned, unsigned> Lpddr3Latencies (uint8_t Mr2)
{
  bool  SetB = (Mr2 & (1u << 6)) != 0;
  switch (Mr2 & 0xF) {
    case 0x4: return SetB ? std::make_pair (0u, 0u) : std::make_pair (6u, 3u);
    case 0x6: return SetB ? std::make_pair (0u, 0u) : std::make_pair (8u, 4u);
    case 0x7: return SetB ? std::make_pair (0u, 0u) : std::make_pair (9u, 5u);
    case 0x8: return std::make_pair (10u, SetB ? 8u : 6u);
    case 0x9: return std::make_pair (11u, SetB ? 9u : 6u);
    case 0xA: return std::make_pair (12u, SetB ? 9u : 6u);
    case 0xC: return std::make_pair (14u, SetB ? 11u : 8u);
    case 0xE: return std::make_pair (16u, SetB ? 13u : 8u);
    default:  return std::make_pair (0u, 0u);
  }
}

// Compares the latencies in MR2 with those the controller schedules by. It runs at each MR2 write
// after the first, and as part of CheckAgainstController. A latency register still at 0 is not
// compared.
void
Dram::CheckLpddr3Latencies (unsigned Channel, unsigned RankIndex)
{
  auto      It      = mRanks.find (Key (Channel, RankIndex));
  uint32_t  Latency = mMc.Get32 (Channel * kChannelStride + kLatencyTiming);
  if ((It == mRanks.end ()) || (Latency == 0)) {
    return;
  }

  uint8_t   Mr2 = It->second.LpMr.count (2) != 0 ? It->second.LpMr.at (2) : 0;
  auto      Rl  = Lpddr3Latencies (Mr2);
  unsigned  Cl  = (Latency >> 16) & 0x1F;
  // The controller holds the write latency less one, so a field of 7 means 8 clocks.
  unsigned  Wl  = ((Latency >> 21) & 0x1F) + 1;
  uint64_t  Now = fw::VirtualClock::Instance ().NowNs ();
  if (Rl.first == 0) {
    // The mask keeps the bits the lookup used: the code in bits 0-3 and the set in bit 6.
    mChecker->Report (Channel, RankIndex, Now, "MR2 read and write latency code " + std::to_string (Mr2 & 0x4F) + " is none of JEDEC's");
    return;
  }

  if (Rl.first != Cl) {
    mChecker->Report (Channel, RankIndex, Now, "read latency " + std::to_string (Rl.first) + " where the controller has " +
                                               std::to_string (Cl));
  }

  if (Rl.second != Wl) {
    mChecker->Report (Channel, RankIndex, Now, "write latency " + std::to_string (Rl.second) + " where the controller has " +
                                               std::to_string (Wl));
  }
}

// Reports where the controller's timing registers disagree with what the rank was told or needs.
// It is called when the checker finds a rank initialised, and for LPDDR3 at the first MR2 write
// after a reset. Registers still at 0 are skipped.
void
Dram::CheckAgainstController (unsigned Channel, unsigned RankIndex)
{
  const DramRankSpec  *S = Spec (Channel, RankIndex);
  if (S == nullptr) {
    return;
  }

  uint64_t  Now     = fw::VirtualClock::Instance ().NowNs ();
  uint32_t  Base    = Channel * kChannelStride;
  uint32_t  Latency = mMc.Get32 (Base + kLatencyTiming);
  uint32_t  Core    = mMc.Applied32 (Base + kCoreTiming);
  uint32_t  Activate = mMc.Applied32 (Base + kActivateTiming);
  uint64_t  TckPs   = ClockPeriodPs ();
  auto      Report  = [&] (const std::string &What, unsigned Rank, unsigned Controller) {
    mChecker->Report (Channel, RankIndex, Now, What + " " + std::to_string (Rank) + " where the controller has " +
                                              std::to_string (Controller));
  };

  // The controller schedules by its own latencies (a register the boot
  // has not programmed yet has nothing to compare).
  if (S->Type == DramType::Lpddr3) {
    CheckLpddr3Latencies (Channel, RankIndex);
  } else if (Latency != 0) {
    DecodedModeRegisters  D = Decode (Channel, RankIndex);
    unsigned  Cl  = (Latency >> 16) & 0x1F;
    unsigned  Cwl = ((Latency >> 21) & 0x1F) + 1;
    if (D.CasLatency != Cl) {
      Report ("CAS latency", D.CasLatency, Cl);
    }
    if (D.CasWriteLatency != Cwl) {
      Report ("CAS write latency", D.CasWriteLatency, Cwl);
    }
    if (D.AdditiveLatency != 0) {
      Report ("additive latency", D.AdditiveLatency, 0);
    }
    // Write-to-precharge in 0x4000 bits 24-30: CWL + 4 + WR, at least 23.
    unsigned  WritePrecharge = (Core >> 24) & 0x7F;
    // With a CWL of 14 and a write recovery of 16 the field should hold 34; a CWL of 5 with a
    // recovery of 5 sums to 14 and is raised to 23.
    unsigned  Expected       = std::max (23u, D.CasWriteLatency + 4 + D.WriteRecovery);
    if ((Core != 0) && (WritePrecharge != Expected)) {
      // The field is turned back into the write recovery it implies, so that the message compares
      // like with like: 34 less 4 and a CWL of 14 is 16.
      Report ("write recovery", D.WriteRecovery, WritePrecharge - 4 - D.CasWriteLatency);
    }
  }

  // Activate timings, in clocks, against the datasheet's times (one clock
  // of rounding: the controller's clocks come from guard-banded times).
  if ((TckPs != 0) && (Core != 0)) {
    auto  Short = [&] (const char *What, uint64_t Clocks, uint32_t NeededPs) {
      // One clock of grace is added before the comparison. At 937 ps a need of 13750 ps accepts 14
      // clocks (13118 + 937 = 14055) and reports 13 (12181 + 937 = 13118).
      if ((NeededPs != 0) && (Clocks * TckPs + TckPs < NeededPs)) {
        mChecker->Report (Channel, RankIndex, Now, std::string (What) + " of " + std::to_string (Clocks) + " clocks (" +
                                                   std::to_string (Clocks * TckPs / 1000) + " ns) shorter than the part's " +
                                                   std::to_string (NeededPs / 1000) + " ns");
      }
    };
    bool  Ddr4 = (S->Type == DramType::Ddr4);
    Short ("activate to read or write", Core & 0x3F, S->TrcdPs);
    // The controller has one field for both times, so the same six bits must satisfy the precharge
    // as well as the activate-to-read time.
    Short ("precharge", Core & 0x3F, S->TrpPs);
    Short ("activate to precharge", (Core >> 8) & 0x7F, S->TrasPs);
    if (S->Type == DramType::Lpddr3) {
      // Bits 6-7 hold the extra clocks an all-bank precharge takes on top of the single-bank one.
      Short ("all-bank precharge", (Core & 0x3F) + ((Core >> 6) & 3), S->TrpabPs);
    }
    if (Activate != 0) {
      Short ("four-activate window", Activate & 0x3F, S->TfawPs);
      // DDR3 and LPDDR3 have no bank groups, so both fields are held to the single
      // activate-to-activate time there.
      Short ("activate to activate, same bank group", (Activate >> 8) & 0xF, Ddr4 ? S->TrrdLPs : S->TrrdSPs);
      Short ("activate to activate, another bank group", (Activate >> 12) & 0xF, S->TrrdSPs);
    }
  }

  // 0x423C: tREFI bits 0-15 and tRFC bits 16-25, in clocks.
  uint32_t  Refresh = mMc.Applied32 (Base + kRefreshTiming);
  if ((Refresh != 0) && (TckPs != 0)) {
    uint64_t  RefiPs = (uint64_t)(Refresh & 0xFFFF) * TckPs;
    uint64_t  RfcPs  = (uint64_t)((Refresh >> 16) & 0x3FF) * TckPs;
    // One clock of rounding either way.
    if ((S->TrefiPs != 0) && (RefiPs > S->TrefiPs + TckPs)) {
      mChecker->Report (Channel, RankIndex, Now, "refresh interval " + std::to_string (RefiPs / 1000) +
                                                 " ns longer than the part's tREFI");
    }
    if ((S->TrfcPs != 0) && (RfcPs + TckPs < S->TrfcPs)) {
      mChecker->Report (Channel, RankIndex, Now, "refresh cycle " + std::to_string (RfcPs / 1000) +
                                                 " ns shorter than the part's tRFC");
    }
  }
}

// Follows the reset pin and acts on its edges; repeating the same level does nothing. Each edge is
// recorded for all ranks, whose map key is split into channel (key / 4) and rank (key % 4).
void
Dram::SetResetLevel (unsigned Level)
{
  bool  Low = (Level == 0);
  if (Low == mResetLow) {
    return;
  }

  mResetLow = Low;
  if (Low) {
    mCke[0] = mCke[1] = 0;      // the controller holds CKE low while the DRAMs are in reset
  }

  for (auto &Entry : mRanks) {
    if (Low) {
      // A reset loses the mode registers; the cells are kept.
      Entry.second.Mr.assign (Entry.second.Spec.Devices, {});
      Entry.second.Mr0Set = false;
      Entry.second.Vref.assign (Entry.second.Spec.Devices, {});
      Entry.second.CaMode = 0;
    }

    Record (Entry.first / 4, Entry.first % 4, Low ? DramEvent::ResetLow : DramEvent::ResetHigh);
  }
}

// Resets of other kinds leave the DRAMs' registers and cells alone. The busy countdowns belong to
// the controller's side and are cleared whatever the kind.
void
Dram::AfterReset (ResetKind Kind)
{
  if ((Kind == ResetKind::Cold) || (Kind == ResetKind::Global) || (Kind == ResetKind::Shutdown)) {
    PowerUp ();
  }

  mBusyLeft[0] = mBusyLeft[1] = mSequencerLeft[0] = mSequencerLeft[1] = 0;
}

void
Dram::CheckPowerDownMode (uint32_t Option)
{
  //
  // The controller's power-down mode (bits 12-15 of 0x4C40) and the DDR3
  // ranks' precharge power-down exit (MR0 bit 12) must agree: mode 6 takes
  // the DLL down in precharge power-down and times the exit for it, which
  // a rank set for a fast exit (DLL on, bit 12 set) does not honour; modes
  // 1 and 2 keep the DLL on, and a rank set for a slow exit (bit 12 clear)
  // would take longer to come back than the controller waits.
  //
  unsigned  Mode = (Option >> 12) & 0xF;
  if ((Mode != 1) && (Mode != 2) && (Mode != 6)) {
    return;
  }

  for (const auto &[K, R] : mRanks) {
    // A rank whose MR0 has not been written since its reset has chosen no exit mode yet, so there
    // is nothing to compare.
    if ((R.Spec.Type != DramType::Ddr3) || R.Mr.empty () || !R.Mr0Set) {
      continue;
    }

    bool  FastExit = (R.Mr[0][0] & (1u << 12)) != 0;
    // Equality is the bad case: mode 6 with a fast exit, or mode 1 or 2 with a slow one.
    if (FastExit == (Mode == 6)) {
      mChecker->Report (K / 4, K % 4, fw::VirtualClock::Instance ().NowNs (),
                        "power-down mode " + std::to_string (Mode) + " of the controller with MR0 bit 12 " +
                        (FastExit ? "set (DLL on, fast exit)" : "clear (DLL off, slow exit)"));
    }
  }
}

// Reacts to controller writes that reach the DRAMs: the power-down option, the test engine's
// start, mode-register commands, the command queue's start and the CKE pins.
void
Dram::AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  if ((Offset == kPowerDownOption) && (Width == 4)) {
    CheckPowerDownMode ((uint32_t)Value);
  }

  if ((Offset == kTestGo) && ((Value & 1) != 0)) {
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      if ((mMc.Get32 (kLaneControl + kIoChannelStride * Channel) & kMprCompare) != 0) {
        MprCompare (Channel);
      }

      // Both bits 11 and 12 of the channel's test control must be set for the run to count as a CA
      // burst.
      if ((mMc.Get32 (kTestControl + 8 * Channel) & 0x1800) == 0x1800) {
        CaBurst (Channel);
      }
    }

    return;
  }

  if ((Offset < kChannelBlock) || (Offset >= kChannelBlock + 2 * kChannelStride)) {
    return;
  }

  unsigned  Channel = (Offset - kChannelBlock) / kChannelStride;
  // Folds the second channel onto the first so that one set of offsets serves both: 0x4590 becomes
  // channel 1 with local offset 0x4190.
  uint32_t  Local   = Offset - Channel * kChannelStride;

  if ((Local == kMrCommand) && (Width == 4) && ((Value & kBusy) != 0)) {
    CommandRegister (Channel, (uint32_t)Value);
  } else if ((Local == kSequenceStart) && ((Value & 1) != 0)) {
    RunQueue (Channel);
  } else if ((Local <= kCke + 3) && (Local + Width > kCke)) {
    // A narrow write may touch just part of the register, so the pins are taken from the whole
    // register as it now stands and not from Value.
    unsigned  Cke = (mMc.Get32 (Channel * kChannelStride + kCke) >> 16) & 0xF;
    for (unsigned RankIndex = 0; RankIndex < 4; RankIndex++) {
      unsigned  Bit = 1u << RankIndex;
      // Just the pins that changed on populated ranks give an event; writing the same value again
      // records nothing.
      if (((Cke ^ mCke[Channel]) & Bit) != 0 && Present (Channel, RankIndex)) {
        Record (Channel, RankIndex, (Cke & Bit) ? DramEvent::CkeOn : DramEvent::CkeOff);
      }
    }

    mCke[Channel] = Cke;
  }
}

// Brings the registers up to date just before they are read. Lane samples are worked out on
// demand, and the busy and done flags change after a set number of reads, not after a time.
void
Dram::BeforeRead (uint32_t Offset, unsigned Width)
{
  // A lane's sample register in leveling mode reads what the DRAM returns.
  // (In CA-feedback mode it reads the CA values last latched; in MPR-compare
  // mode it holds what the test run left.)
  if ((Width == 4) && (Offset < LaneBlock (1, kLanes - 1) + 0x100) && ((Offset & 0xFF) == kLaneSample)) {
    // The block number holds the channel in bit 0 and the lane above it: offset 0x760 is block 7,
    // so channel 1 and lane 3.
    unsigned  Block   = Offset >> 8;
    uint32_t  Control = mMc.Get32 (kLaneControl + kIoChannelStride * (Block & 1));
    if ((Control & kCaFeedbackMode) != 0) {
      mMc.Set32 (Offset, mCaFeedback[Block & 1][(Block >> 1) % kLanes]);
    } else if ((Control & kMprCompare) == 0) {
      LevelingSample (Block & 1, Block >> 1);
    }
  }

  for (unsigned Channel = 0; Channel < 2; Channel++) {
    uint32_t  Command = Channel * kChannelStride + kMrCommand;
    // Any read that overlaps the command register counts. With BusyReads 2 the first read still
    // finds the busy bit and the second finds it clear.
    if ((Offset <= Command + 3) && (Offset + Width > Command) && (mBusyLeft[Channel] != 0) && (--mBusyLeft[Channel] == 0)) {
      mMc.Set32 (Command, mMc.Get32 (Command) & ~kBusy);
    }

    // Both channels share this status register, so one read counts down for each channel that is
    // still running.
    if ((Offset <= kEngineStatus + 3) && (Offset + Width > kEngineStatus) && (mSequencerLeft[Channel] != 0) &&
        (--mSequencerLeft[Channel] == 0)) {
      mMc.Set32 (kEngineStatus, mMc.Get32 (kEngineStatus) | (1u << (16 + Channel)));
    }
  }
}

// Carries out a command written to the mode-register port. Bits 18-19 select a read (0), an
// LPDDR3-style write (1 or 3) or a write to single devices (2), and bits 16-17 the rank. The busy
// countdown starts even when no rank answers, so the firmware's poll still ends.
void
Dram::CommandRegister (unsigned Channel, uint32_t Value)
{
  unsigned  Kind      = (Value >> 18) & 3;
  unsigned  RankIndex = (Value >> 16) & 3;
  auto      It        = mRanks.find (Key (Channel, RankIndex));

  if (Kind == 0) {
    unsigned  Mr = Value & 0xFF;
    mMc.Set32 (Channel * kChannelStride + kMrReadData, (It == mRanks.end ()) ? 0 : ReadBack (Channel, RankIndex, Mr));
  } else if ((Kind == 1) || (Kind == 3)) {
    unsigned  Mr   = Value & 0xFF;
    uint8_t   Byte = (uint8_t)(Value >> 8);
    // A rank that does not latch the command keeps all its state and no event is recorded.
    if ((It != mRanks.end ()) && Latched (Channel, RankIndex, -1, true)) {
      Rank  &R = It->second;
      // MR41 and MR48 enter the two CA training modes and MR42 leaves them. The mode number itself
      // is kept, because CaBurst uses it to choose which CA lines to return.
      if ((Mr == 41) || (Mr == 48)) {
        R.CaMode = Mr;
      } else if (Mr == 42) {
        R.CaMode = 0;
      }

      // MR63 is the reset command: whatever was written is lost and just the identification values
      // return. Clearing LpChecked makes the next MR2 write run the full comparison again.
      if (Mr == 63) {
        R.CaMode = 0;
        R.LpMr.clear ();
        R.LpMr[5] = R.Spec.MakerId;
        R.LpMr[0] = R.Spec.DeviceInfo;
        R.LpChecked = false;
      } else {
        // Stored before the checks below, which read MR2 back from this map.
        R.LpMr[Mr] = Byte;
      }

      // The rank's latencies at each MR2, the rest once after its reset.
      if (Mr == 2) {
        if (!R.LpChecked) {
          R.LpChecked = true;
          CheckAgainstController (Channel, RankIndex);
        } else {
          CheckLpddr3Latencies (Channel, RankIndex);
        }
      }

      if (Mr == 10) {
        R.Zq++;
        // The value follows the same rule as the pin command's address bit 10: 0 for a short
        // calibration, 1 for a long one.
        Record (Channel, RankIndex, DramEvent::Zq, Mr, (Byte == 0x56) ? 0 : 1);
      }

      Record (Channel, RankIndex, DramEvent::ModeRegisterWrite, Mr, Byte);
    }
  } else if (It != mRanks.end ()) {
    // Per-DRAM write: MR bits 0-2, value bits 8-12 in bits 3-7, bits 0-7 in 8-15.
    Rank      &R    = It->second;
    unsigned  Mr    = Value & 7;
    // The value arrives in two pieces: 0x02 in bits 3-7 and 0x15 in bits 8-15 make 0x0215.
    uint16_t  V     = (uint16_t)((((Value >> 3) & 0x1F) << 8) | ((Value >> 8) & 0xFF));
    // A set bit leaves that device out, so a mask of 0 writes to all of them.
    unsigned  Skip  = (Value >> 20) & 0x1FF;
    // Looked up before the loop, since the write itself may change MR3 and so end per-device
    // addressing.
    bool      Pda   = !R.Mr.empty () && ((R.Mr[0][3] & (1u << 4)) != 0);
    for (unsigned Device = 0; Device < R.Mr.size (); Device++) {
      if ((Skip & (1u << Device)) == 0) {
        WriteModeRegister (R, Device, Mr, V);
      }
    }

    Record (Channel, RankIndex, Pda ? DramEvent::ModeRegisterSet : DramEvent::Other, Mr, V);
  }

  mBusyLeft[Channel] = BusyReads;
  if (BusyReads == 0) {
    mMc.Set32 (Channel * kChannelStride + kMrCommand, Value & ~kBusy);
  }
}

// Builds the 32 bits the controller captures for a mode-register read, with the board's wiring
// applied. With straight wiring, a value of 0x03 reads as 0x03030303: DRAM bytes 0, 2, 4 and 6
// each return a copy.
uint32_t
Dram::ReadBack (unsigned Channel, unsigned RankIndex, unsigned Mr) const
{
  uint8_t              Value = (uint8_t)ModeRegister (Channel, RankIndex, Mr);
  const BoardSwizzle   &S    = mSwizzle[Channel & 1];
  uint32_t             Raw   = 0;

  // Raw byte b is captured on the controller lane the board routes DRAM
  // byte 2b to; its bit k carries the DQ line that lane's bit k is wired to.
  for (unsigned b = 0; b < 4; b++) {
    unsigned  Lane = 0;
    for (unsigned j = 0; j < 8; j++) {
      if (S.DqsMap[j] == 2 * b) {
        Lane = j;
        break;
      }
    }

    for (unsigned k = 0; k < 8; k++) {
      unsigned  Line = S.DqMap[8 * Lane + k];
      // Lines of other DRAM bytes carry no part of the answer, so their raw bits stay 0.
      if ((Line >= 16 * b) && (Line < 16 * b + 8) && ((Value >> (Line - 16 * b)) & 1)) {
        Raw |= 1u << (8 * b + k);
      }
    }
  }

  return Raw;
}

// Plays the channel's queued commands onto the DRAM pins. The low word of an entry holds the
// address in bits 0-15 and the bank in bits 24-27, the high word the chip selects in bits 0-3 and
// the command pins in bits 8-11.
void
Dram::RunQueue (unsigned Channel)
{
  bool  Refused = false;
  for (uint64_t Entry : mMc.Seeds (Channel)) {
    uint32_t  Low    = (uint32_t)Entry;
    uint32_t  High   = (uint32_t)(Entry >> 32);
    unsigned  Pins   = (High >> 8) & 0xF;
    unsigned  Select = High & 0xF;
    for (unsigned RankIndex = 0; RankIndex < 4; RankIndex++) {
      // Chip selects are active low: a select field of 0xE reaches rank 0 alone, and 0xF reaches
      // no rank.
      if ((Select & (1u << RankIndex)) != 0) {
        continue;
      }
      // A command to DRAMs in reset, or with their clock enable low, breaks
      // their rules: the sequencer reports an error (the pins still move,
      // and the DRAMs make of it what they do).
      if (mResetLow || (mCke[Channel] & (1u << RankIndex)) == 0) {
        Refused = true;
      }
      PinCommand (Channel, RankIndex, Pins, (Low >> 24) & 0xF, Low & 0xFFFF);
    }
  }

  // The error and done bits of an earlier run go first. The error bit is set again at once if
  // needed, while the done bit follows after SequencerReads reads of the status.
  mMc.Set32 (kEngineStatus, mMc.Get32 (kEngineStatus) & ~((1u << Channel) | (1u << (16 + Channel))));
  if (Refused) {
    mMc.Set32 (kEngineStatus, mMc.Get32 (kEngineStatus) | (1u << Channel));
  }
  mSequencerLeft[Channel] = SequencerReads;
  if (SequencerReads == 0) {
    mMc.Set32 (kEngineStatus, mMc.Get32 (kEngineStatus) | (1u << (16 + Channel)));
  }
}

unsigned
Dram::CaTrainingMode (unsigned Channel, unsigned RankIndex) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return (It == mRanks.end ()) ? 0 : It->second.CaMode;
}

// Gives the result of a pattern-compare run: a lane in receive mode samples 1 if the rank returned
// its pattern and the lane's command timing holds, else 0. Other lanes keep their old sample.
void
Dram::MprCompare (unsigned Channel)
{
  // The rank the test engine reads first returns its MPR pattern when it
  // is in MPR readout (MR3 bit 2) and took the read commands.
  unsigned  RankIndex = mMc.Get32 (kTestRanks + 4 * Channel) & 0xF;
  auto      It        = mRanks.find (Key (Channel, RankIndex));
  bool      Readout   = (RankIndex < 4) && (It != mRanks.end ()) && !It->second.Mr.empty () &&
                        ((It->second.Mr[0][3] & 4) != 0);
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    uint32_t  Block = LaneBlock (Channel, Lane);
    if ((mMc.Get32 (Block + kLaneMode) & kReceiveMode) != 0) {
      mMc.Set32 (Block + kLaneSample, (Readout && Latched (Channel, RankIndex, (int)Lane, false)) ? 1 : 0);
    }
  }
}

// Works out what each lane captures when the queue is played to ranks in CA training. The result
// stays in mCaFeedback until the next burst, and BeforeRead delivers it.
void
Dram::CaBurst (unsigned Channel)
{
  const std::vector<uint64_t>  &Queue = mMc.Seeds (Channel);
  uint32_t  Word    = mMc.Get32 (Channel * kChannelStride + kSequenceWord);
  unsigned  Entries = 1;
  // One entry plus one for each set bit among 20-23: with bits 20 and 21 set, three entries are
  // played.
  for (unsigned Bit = 20; Bit < 24; Bit++) {
    Entries += (Word >> Bit) & 1;
  }

  // Cleared first, so lanes that no training rank drives read 0 instead of the last burst's
  // values.
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    mCaFeedback[Channel][Lane] = 0;
  }

  for (unsigned RankIndex = 0; RankIndex < 4; RankIndex++) {
    auto  It = mRanks.find (Key (Channel, RankIndex));
    if ((It == mRanks.end ()) || (It->second.CaMode == 0)) {
      continue;
    }

    // The last entry played that selects the rank (chip selects active low).
    int  Last = -1;
    for (unsigned e = 0; (e < Entries) && (e < Queue.size ()); e++) {
      if ((((Queue[e] >> 32) >> RankIndex) & 1) == 0) {
        Last = (int)e;
      }
    }

    if (Last < 0) {
      continue;
    }

    uint32_t  Low     = (uint32_t)Queue[(unsigned)Last];
    uint32_t  High    = (uint32_t)(Queue[(unsigned)Last] >> 32);
    unsigned  Pins    = (High >> 8) & 7;
    // Rebuilds CA0-9 at the rising edge from the entry's fields: CA0-2 are the command pins in
    // reverse order, CA3-5 address bits 11-13, CA6 address bit 10 and CA7-9 the bank. Pins 4 with
    // bank 1 give 0x001 | 0x080 = 0x081. The falling edge is simply address bits 0-9.
    unsigned  Rising  = ((Pins >> 2) & 1) | (Pins & 2) | ((Pins & 1) << 2) | (((Low >> 11) & 7) << 3) |
                        (((Low >> 10) & 1) << 6) | (((Low >> 24) & 7) << 7);
    unsigned  Falling = Low & 0x3FF;
    const DramRankSpec  &S = It->second.Spec;
    for (unsigned Lane = 0; Lane < kLanes; Lane++) {
      unsigned  DramByte = mSwizzle[Channel].DqsMap[Lane % 8];
      // Lanes past the eighth have no place in the byte map, and on a 32-bit device DRAM bytes 2
      // and 3 return no feedback.
      if ((Lane >= 8) || ((S.DeviceWidth == 32) && ((DramByte & 2) != 0))) {
        continue;
      }

      if (!Latched (Channel, RankIndex, (int)Lane, false)) {
        // All ones stand for a command that missed its timing; the pattern is not looked at for
        // this lane.
        mCaFeedback[Channel][Lane] = 0xFF;
        continue;
      }

      uint8_t  Value = 0;
      for (unsigned k = 0; k < 8; k++) {
        unsigned  Ca;
        if (It->second.CaMode == 41) {
          // In mode 41 bit pairs return CA0-3 on even bytes and CA5-8 on odd ones, the even bit of
          // a pair for the rising edge and the odd bit for the falling edge. Bit 5 of an odd byte
          // is thus CA7, falling. The other mode returns the two left over, CA4 and CA9, on bits 0
          // and 1.
          Ca = k / 2 + (((DramByte & 1) != 0) ? 5 : 0);
        } else if (k < 2) {
          Ca = ((DramByte & 1) != 0) ? 9 : 4;
        } else {
          continue;
        }

        unsigned  Edge = ((k & 1) != 0) ? Falling : Rising;
        if (((Edge >> Ca) & 1) != 0) {
          Value |= (uint8_t)(1u << (mCaBits[Channel][Lane][k] & 7));
        }
      }

      mCaFeedback[Channel][Lane] = Value;
    }
  }
}

// Delivers one queue entry to one rank. An absent rank or one that does not latch the command sees
// nothing, so neither state nor event log changes.
void
Dram::PinCommand (unsigned Channel, unsigned RankIndex, unsigned Pins, unsigned Bank, uint32_t Address)
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  if (It == mRanks.end ()) {
    return;
  }

  Rank  &R    = It->second;
  bool  Ddr4  = (R.Spec.Type == DramType::Ddr4);
  if (!Latched (Channel, RankIndex, -1, true)) {
    return;   // the devices saw no valid command
  }

  // LPDDR3 mode registers are written through CommandRegister, so a queued command is just logged.
  if (R.Spec.Type == DramType::Lpddr3) {
    Record (Channel, RankIndex, DramEvent::Other, Pins, Address);
    return;
  }

  if (R.Spec.MirroredWiring) {
    // On a mirrored rank the board crosses pairs of lines, so the bits are swapped to what the
    // devices see: address bit 3 sent by the controller arrives as bit 4. Without this,
    // mode-register values sent for a mirrored rank would be stored wrongly.
    Address = Swap (Swap (Swap (Address, 3, 4), 5, 6), 7, 8);
    Bank    = Swap (Bank, 0, 1);
    if (Ddr4) {
      Address = Swap (Address, 11, 13);
      // DDR4 devices 16 bits wide have a single bank-group line, so there is no second one to
      // cross with it.
      if (R.Spec.DeviceWidth != 16) {
        Bank = Swap (Bank, 2, 3);
      }
    }
  }

  unsigned  Mrs = Ddr4 ? 0x8 : 0x0;
  unsigned  Zq  = Ddr4 ? 0xE : 0x6;
  if ((Pins == Mrs) && ((Bank & 8) == 0)) {
    unsigned  Mr = Bank & 7;
    for (unsigned Device = 0; Device < R.Mr.size (); Device++) {
      WriteModeRegister (R, Device, Mr, (uint16_t)(Address & 0x3FFF));
    }

    Record (Channel, RankIndex, DramEvent::ModeRegisterSet, Mr, Address & 0x3FFF);
  } else if (Pins == Zq) {
    R.Zq++;
    Record (Channel, RankIndex, DramEvent::Zq, 0, (Address >> 10) & 1);
  } else {
    Record (Channel, RankIndex, DramEvent::Other, Pins, Address);
  }
}

// Both routes to a mode register, the queue and the per-device command, end here, so the VrefDQ
// rule holds for either. Mr0Set remembers that MR0 has been written, which CheckPowerDownMode
// needs to know.
void
Dram::WriteModeRegister (Rank &R, unsigned Device, unsigned Mr, uint16_t Value)
{
  R.Mr[Device][Mr] = Value;
  R.Mr0Set = R.Mr0Set || (Mr == 0);
  if ((R.Spec.Type != DramType::Ddr4) || (Mr != 6)) {
    return;
  }

  // VrefDQ moves only through its training mode: MR6 with bit 7 enters
  // (or stays in) it with a value, MR6 with bit 7 clear leaves it and
  // applies the value; outside the mode a value is not taken.
  VrefState  &V = R.Vref[Device];
  if ((Value & 0x80) != 0) {
    V.Training = true;
  } else if (V.Training) {
    V.Training = false;
    // The value that counts is the one in the write that leaves the mode: MR6 = 0x9A and then 0x1A
    // applies 0x1A and counts one change. A second 0x1A does nothing.
    V.Applied  = (uint8_t)(Value & 0x7F);
    V.Changes++;
  }
}

unsigned
Dram::VrefDq (unsigned Channel, unsigned RankIndex, unsigned Device) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return ((It == mRanks.end ()) || (Device >= It->second.Vref.size ())) ? 0 : It->second.Vref[Device].Applied;
}

unsigned
Dram::VrefDqChanges (unsigned Channel, unsigned RankIndex, unsigned Device) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return ((It == mRanks.end ()) || (Device >= It->second.Vref.size ())) ? 0 : It->second.Vref[Device].Changes;
}

bool
Dram::InVrefTraining (unsigned Channel, unsigned RankIndex, unsigned Device) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return (It != mRanks.end ()) && (Device < It->second.Vref.size ()) && It->second.Vref[Device].Training;
}

// Records a block the test engine wrote as all zeros or as a pattern, newest last, and judges
// which lanes' strobes were in time. The cells are not stored one by one; IsZero searches these
// records.
void
Dram::Fill (unsigned Channel, unsigned RankIndex, const DramBox &Box, bool Zero)
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  if (It == mRanks.end ()) {
    return;
  }

  // The same block written again replaces its older write (tests write
  // their range over and over).
  auto  &Fills = It->second.Fills;
  Fills.erase (std::remove_if (Fills.begin (), Fills.end (), [&] (const auto &F) { return F.first == Box; }), Fills.end ());
  Fills.emplace_back (Box, Zero);
  // A strobe outside the capture window takes the data in the wrong clock.
  uint16_t  Garbled = 0;
  for (unsigned Lane = 0; Lane < kLanes; Lane++) {
    auto  W = mWriteTiming.find (Key (Channel, RankIndex) * kLanes + Lane);
    // A lane without a set timing is not judged. With an ideal place of 0x100, a launch at 0x120
    // is still taken and one at 0x121 marks the lane as garbled.
    if ((W != mWriteTiming.end ()) && (std::abs (WriteLaunch (Channel, RankIndex, Lane) - W->second) > kCaptureWindow)) {
      Garbled |= (uint16_t)(1u << Lane);
    }
  }

  // Replaces the earlier result, so GarbledLanes speaks for the latest write to the rank.
  It->second.Garbled = Garbled;
}

uint16_t
Dram::GarbledLanes (unsigned Channel, unsigned RankIndex) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  return (It == mRanks.end ()) ? 0 : It->second.Garbled;
}

// Stores the launch code at which the lane's strobe is ideal, together with the clock code of that
// moment. WriteLaunch needs the second to tell how far the clock has moved since.
void
Dram::SetWriteTiming (unsigned Channel, unsigned RankIndex, unsigned Lane, int Codes)
{
  mWriteTiming[Key (Channel, RankIndex) * kLanes + Lane % kLanes] = Codes;
  mClockAtTiming[Key (Channel, RankIndex) * kLanes + Lane % kLanes] = ClockCode (Channel, RankIndex, Lane);
}

// LPDDR3 lanes follow the clock they are wired to, while other types use the clock of their rank.
// Codes are 7 bits apart, so clock 2 is in bits 14-20.
int
Dram::ClockCode (unsigned Channel, unsigned RankIndex, unsigned Lane) const
{
  auto      S     = Spec (Channel & 1, RankIndex & 3);
  unsigned  Clock = ((S != nullptr) && (S->Type == DramType::Lpddr3)) ? mLaneClock[Channel & 1][Lane % kLanes] : (RankIndex & 3);
  return (int)((mMc.Get32 (kClockCodes + kIoChannelStride * (Channel & 1)) >> (7 * Clock)) & 0x7F);
}

int
Dram::WriteTiming (unsigned Channel, unsigned RankIndex, unsigned Lane) const
{
  auto  W = mWriteTiming.find (Key (Channel, RankIndex) * kLanes + Lane % kLanes);
  return (W == mWriteTiming.end ()) ? kDefaultWriteTiming : W->second;
}

// Computes when the controller launches a lane's strobe, measured against the rank's clock. Whole
// clocks come from the write-cycle field and the fraction from the lane's strobe code: 1 clock,
// code 0x40 and a clock moved by 0x10 give 0x80 + 0x40 - 0x10 = 0xB0.
int
Dram::WriteLaunch (unsigned Channel, unsigned RankIndex, unsigned Lane) const
{
  Channel   &= 1;
  RankIndex &= 3;
  Lane      %= kLanes;
  uint32_t  Cycles = mMc.Get32 (Channel * kChannelStride + kWriteCycles);
  // Each rank has two bits of its own, and bit 31 adds one more clock to all of them.
  int       Field  = (int)((Cycles >> (2 * RankIndex)) & 3) + (int)(Cycles >> 31);
  int       Strobe = (int)((mMc.Get32 (LaneBlock (Channel, Lane) + kLaneWrite + 4 * RankIndex) >> 9) & 0x1FF);
  // The clock codes wrap within a clock: a move of the clock is the phase
  // change nearest the code's change since the timing was given.
  auto      Ref    = mClockAtTiming.find (Key (Channel, RankIndex) * kLanes + Lane);
  int       Moved  = ClockCode (Channel, RankIndex, Lane) - ((Ref == mClockAtTiming.end ()) ? 0 : Ref->second);
  // Folds the difference into -0x40 to 0x3F: a code change of 0x70 counts as -0x10, the shorter
  // way round.
  Moved = (((Moved % kClock) + kClock + kClock / 2) % kClock) - kClock / 2;
  return kClock * Field + Strobe - Moved;
}

// Finds the first rank in write leveling with its outputs on: MR1 bit 7 set and bit 12 clear, or
// MR2 bit 7 for LPDDR3. It returns -1 when there is none, and then the lanes sample low unless one
// is stuck.
int
Dram::LevelingRank (unsigned Channel) const
{
  for (unsigned RankIndex = 0; RankIndex < 4; RankIndex++) {
    auto  It = mRanks.find (Key (Channel, RankIndex));
    if (It == mRanks.end ()) {
      continue;
    }

    const Rank  &R = It->second;
    if (R.Spec.Type == DramType::Lpddr3) {
      auto  M = R.LpMr.find (2);
      if ((M != R.LpMr.end ()) && ((M->second & 0x80) != 0)) {
        return (int)RankIndex;
      }
    } else if (!R.Mr.empty () && ((R.Mr[0][1] & 0x80) != 0) && ((R.Mr[0][1] & 0x1000) == 0)) {
      return (int)RankIndex;
    }
  }

  return -1;
}

// Sets a lane's sample to the clock level its strobe meets at the leveling rank. A lane not in
// leveling-feedback mode keeps the sample it has.
void
Dram::LevelingSample (unsigned Channel, unsigned Lane)
{
  uint32_t  Block = LaneBlock (Channel, Lane);
  if ((mMc.Get32 (Block + kLaneMode) & kLevelingFeedback) == 0) {
    return;
  }

  int   Leveling = LevelingRank (Channel);
  bool  High     = false;
  if (Leveling >= 0) {
    // DDR3 and DDR4: a rank with its outputs on drives DQ as well.
    bool  Clean = true;
    for (unsigned Other = 0; Other < 4; Other++) {
      auto  It = mRanks.find (Key (Channel, Other));
      if (((int)Other == Leveling) || (It == mRanks.end ()) || (It->second.Spec.Type == DramType::Lpddr3) ||
          It->second.Mr.empty () || ((It->second.Mr[0][1] & 0x1000) != 0)) {
        continue;
      }

      Clean = false;
      // Firmware polls the samples many times, so the flag limits this to one report per rank.
      if (!mTwoDrivers[Key (Channel, Other)]) {
        mTwoDrivers[Key (Channel, Other)] = true;
        mChecker->Report (Channel, Other, fw::VirtualClock::Instance ().NowNs (),
                          "write leveling on rank " + std::to_string (Leveling) + " with this rank's outputs on (MR1 " +
                          std::to_string (It->second.Mr[0][1]) + ")");
      }
    }

    // The lanes time the strobe of the rank the lane control selects.
    unsigned  Selected = (mMc.Get32 (kLaneControl + kIoChannelStride * Channel) >> 22) & 3;
    int       Phase    = WriteLaunch (Channel, Selected, Lane) - WriteTiming (Channel, (unsigned)Leveling, Lane);
    int   Narrow = mLevelingHigh[Channel][Lane];
    // The phase is first brought into 0 to 0x7F, also when negative. By default the upper half is
    // high: 0x10 samples low, while 0x50 and -0x10 (0x70) sample high. A set width narrows this,
    // so 0x10 leaves 0x70-0x7F. Two driving ranks make the sample low.
    High = Clean && ((((Phase % kClock) + kClock) % kClock) >= kClock - ((Narrow != 0) ? Narrow : kClock / 2));
  }

  // Applied last, so a stuck lane reads high even when no rank is leveling.
  if ((mLevelingStuck[Channel] >> Lane) & 1) {
    High = true;
  }

  mMc.Set32 (Block + kLaneSample, High ? 0x100 : 0x003);
}

// Searches from the newest write back, because a later block hides an earlier one where they
// overlap. Cells never written, or on an absent rank, do not count as zero.
bool
Dram::IsZero (unsigned Channel, unsigned RankIndex, unsigned Bank, unsigned Row, unsigned Col) const
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  if (It == mRanks.end ()) {
    return false;
  }

  const auto  &Fills = It->second.Fills;
  for (auto F = Fills.rbegin (); F != Fills.rend (); ++F) {
    if (F->first.Contains (Bank, Row, Col)) {
      return F->second;
    }
  }

  return false;
}

// Adds a faulty cell that holds one bit at a fixed value. It lasts through PowerUp, and a call for
// an unpopulated rank is ignored.
void
Dram::StickBit (unsigned Channel, unsigned RankIndex, unsigned Bank, unsigned Row, unsigned Col, unsigned Byte, unsigned Bit,
                unsigned Value)
{
  auto  It = mRanks.find (Key (Channel, RankIndex));
  if (It != mRanks.end ()) {
    It->second.Stuck.push_back ({ Bank, Row, Col, Byte, Bit, Value & 1 });
  }
}

// Returns a mask of the byte lanes on which a test of this block would see an error. A cell in
// byte 3 stuck at 1 sets 0x08 for either kind of data; one stuck at 0 stays hidden while zeros are
// read.
uint16_t
Dram::StuckLanes (unsigned Channel, unsigned RankIndex, const DramBox &Box, bool ZeroData) const
{
  auto      It    = mRanks.find (Key (Channel, RankIndex));
  uint16_t  Lanes = 0;
  if (It == mRanks.end ()) {
    return 0;
  }

  for (const StuckCell &C : It->second.Stuck) {
    // Zeros show a bit stuck at 1; a pattern has both values on every bit.
    if (Box.Contains (C.Bank, C.Row, C.Col) && (!ZeroData || (C.Value == 1))) {
      Lanes |= (uint16_t)(1u << C.Byte);
    }
  }

  return Lanes;
}

}  // namespace emu
