/** @file
  The hidden data eyes: receive-enable samples and read errors from the
  programmed latencies and delays, and per-bit error counts of the write
  and read eyes from the lanes' delays, offsets, bit codes and references.
**/
#include <Devices/EyeModel.h>

#include <algorithm>
#include <cmath>

namespace emu {

namespace {

// One 7-bit field per rank, eight bits apart. The I/O latency below it packs four bits per rank.
constexpr uint32_t  kRoundTrip   = 0x4020;
constexpr uint32_t  kIoLatency   = 0x4024;
constexpr uint32_t  kCommandRate = 0x401C;
constexpr uint32_t  kWriteCycles = 0x4278;   ///< per rank r the write-cycle field at bits 2r..2r+1, bit 31 one clock more
// Distance from a channel 0 timing register to its channel 1 copy. Lane blocks and command
// registers step by 0x100 instead.
constexpr uint32_t  kStride      = 0x400;
constexpr uint32_t  kSample      = 0x60;
constexpr uint32_t  kLaneMode    = 0x70;
constexpr uint32_t  kLaneOffset  = 0x7C;
constexpr uint32_t  kReferenceGen = 0x84;
constexpr uint32_t  kErrorControl = 0x4330;
constexpr uint32_t  kRecvEnMode  = 1u << 6;
constexpr uint32_t  kMaxCount    = 0x7FFFFF;
constexpr uint32_t  kBroadcast   = 0x3000;
constexpr uint32_t  kBroadcastAll = 0x3600;
constexpr uint32_t  kLaneControl = 0x3080;
constexpr uint32_t  kMprCompare  = 1u << 0;

constexpr uint32_t  kClockCodes     = 0x180C;
constexpr uint32_t  kClockBroadcast = 0x390C;
constexpr uint32_t  kGroup1         = 0x1408;
constexpr uint32_t  kGroup2         = 0x1A08;
constexpr uint32_t  kGroup3         = 0x1208;
constexpr uint32_t  kControlCodes   = 0x1C18;
constexpr uint32_t  kCommandComp     = 0x3A08;   ///< command slew (bits 0-5) and drive (bits 12-17) codes
constexpr uint32_t  kCommandOffsets  = 0x1404;   ///< a channel's slew (bits 0-4) and drive (bits 9-12) offsets
constexpr uint32_t  kCommandDriveMode = 0x140C;  ///< bits 13-14
constexpr uint32_t  kSenseMode   = (1u << 5) | (1u << 6);
constexpr uint32_t  kCapture     = 1u << 3;                          ///< lane control: the lanes capture
constexpr uint32_t  kSenseTake   = kCapture | (1u << 20) | (1u << 24);  ///< ... their sense amplifiers' outputs

// The two channels' lane blocks interleave: channel 1, byte 2 lies at 0x100 * (1 + 4) = 0x500.
// BeforeRead undoes this mapping, so the two must change together.
uint32_t LaneBlock (unsigned Channel, unsigned Byte) { return 0x100 * (Channel + 2 * Byte); }

// Reads the low Bits bits as two's complement. Higher bits are masked off, so callers only shift
// the field down: with six bits 0x1F gives 31, 0x20 gives -32 and 0x3F gives -1.
int Signed (uint32_t Value, unsigned Bits)
{
  int  v = (int)(Value & ((1u << Bits) - 1));
  return (v & (1 << (Bits - 1))) ? v - (1 << Bits) : v;
}

/// The timing half-width of an eye at reference offset Dv (negative outside its reference extent).
double WidthAt (const DataEye &Eye, double Dv)
{
  // Both half-widths must be non-zero, since they divide here and in the functions below.
  double  Ht = Eye.HalfTiming, Hv = Eye.HalfVref;
  switch (Eye.Shape) {
    case EyeShape::Ellipse: {
      double  r = 1.0 - (Dv / Hv) * (Dv / Hv);
      // Past the reference edge the square root has no real value, so the result falls off
      // linearly instead. It is 0 at the edge and -Ht at twice the half-height.
      return (r >= 0) ? Ht * std::sqrt (r) : -Ht * (std::fabs (Dv) / Hv - 1.0);
    }
    case EyeShape::Kite: {
      double  Vw = Eye.WidestRow;
      // Two straight sides meet at the widest row: the width climbs from 0 at -Hv to Ht at Vw,
      // then falls back to 0 at Hv.
      return (Dv <= Vw) ? Ht * (Dv + Hv) / (Vw + Hv) : Ht * (Hv - Dv) / (Hv - Vw);
    }
    default:
      // With Ht 24 and Hv 20, a Dv of 10 gives 12 and a Dv of 30 gives -12.
      return Ht * (1.0 - std::fabs (Dv) / Hv);
  }
}

/// The reference extent of an eye at timing offset Dt: [Low, High] around the centre.
void ReferenceExtent (const DataEye &Eye, double Dt, double &Low, double &High)
{
  // Capping f at 1 keeps the ellipse's square root real. Past the timing edge the extent therefore
  // collapses to a single point: the centre, or the widest row for a kite.
  double  Ht = Eye.HalfTiming, Hv = Eye.HalfVref, f = std::min (std::fabs (Dt) / Ht, 1.0);
  switch (Eye.Shape) {
    case EyeShape::Ellipse:
      High = Hv * std::sqrt (1.0 - f * f);
      Low  = -High;
      break;
    case EyeShape::Kite:
      Low  = -Hv + f * (Eye.WidestRow + Hv);
      High = Hv - f * (Hv - Eye.WidestRow);
      break;
    default:
      High = Hv * (1.0 - f);
      Low  = -High;
      break;
  }
}

}  // namespace

// The timing half-width shrinks in inverse proportion to the data rate, rounded to a whole code
// and held to at least 4: 1600 gives 24 and 3200 gives 12. A rate of zero counts as 1600. The
// reference half-height does not depend on the rate.
DataEye
SpeedGradeEye (unsigned DataRate)
{
  DataEye  Eye;
  double   Half = (DataRate == 0) ? 24 : std::floor (24.0 * 1600 / DataRate + 0.5);
  Eye.HalfTiming = std::max (Half, 4.0);
  Eye.HalfVref   = 20;
  return Eye;
}

// Puts the latencies and the fine delay on one scale, where a latency step is worth 64 delay
// codes. A round trip of 50, an I/O latency of 6 and a delay of 32 give 64 * 44 + 32 = 2848. The
// 9-bit delay alone spans almost eight steps, so different register settings can give the same
// position.
int
EyeModel::WindowOpen (unsigned Channel, unsigned Rank, unsigned Byte) const
{
  Channel &= 1;
  Rank    &= 3;
  int  RoundTrip = (int)((mMc.Get32 (kRoundTrip + kStride * Channel) >> (8 * Rank)) & 0x7F);
  int  Io        = (int)((mMc.Get32 (kIoLatency + kStride * Channel) >> (4 * Rank)) & 0xF);
  int  Delay     = (int)(mMc.Get32 (LaneBlock (Channel, Byte) + 4 * Rank) & 0x1FF);
  return 64 * (RoundTrip - Io) + Delay;
}

// Without a connected device model, or with an empty rank, the answer is false and callers take
// the path for the other memory types.
bool
EyeModel::IsLpddr3 (unsigned Channel, unsigned Rank) const
{
  const DramRankSpec  *S = (mDram != nullptr) ? mDram->Spec (Channel & 1, Rank & 3) : nullptr;
  return (S != nullptr) && (S->Type == DramType::Lpddr3);
}

int
EyeModel::ReadLead (unsigned Channel) const
{
  bool  Lpddr3 = false;
  // The first populated rank decides the type for the whole channel. An empty channel is treated
  // as not LPDDR3.
  for (unsigned Rank = 0; (Rank < 4) && (mDram != nullptr); Rank++) {
    if (mDram->Spec (Channel & 1, Rank) != nullptr) {
      Lpddr3 = IsLpddr3 (Channel, Rank);
      break;
    }
  }

  return ReadLeadFor (Channel, Lpddr3);
}

// Takes the memory type from the caller, so loops over lanes can look the rank up once. The result
// is in latency steps, and callers multiply it by 64 to reach delay codes.
int
EyeModel::ReadLeadFor (unsigned Channel, bool Lpddr3) const
{
  // LPDDR3 has no command rate: its channels never switch one.
  if (!CommandRateMovesReads || Lpddr3) {
    return 0;
  }

  // 0x401C bits 2-3: 2 the relaxed three-clock rate the latencies are
  // trained at, 1 two clocks, 0 one clock (3: one clock, held longer).
  static constexpr int  kLead[4] = { 4, 2, 0, 4 };
  return kLead[(mMc.Get32 (kCommandRate + kStride * (Channel & 1)) >> 2) & 3];
}

// Distance from the hidden arrival point to where the lane opens its receive window, corrected for
// clock movement and command rate. ReadErrors accepts 0 to 63, while the leveling sample in Ran
// goes high for 64 to 127. A lead of 4 adds 256 codes, which the latency or delay must give back.
int
EyeModel::ReceiveOffset (unsigned Channel, unsigned Rank, unsigned Byte) const
{
  bool  Lpddr3 = IsLpddr3 (Channel, Rank);
  return WindowOpen (Channel, Rank, Byte) - Arrival (Channel, Rank, Byte) - ClockMoveFor (Channel, Rank, Byte, Lpddr3) +
         64 * ReadLeadFor (Channel, Lpddr3);
}

// Publishes what each lane would have captured during the test just run, by writing its sample
// register. Lanes without the receive-enable mode bit keep their old sample.
void
EyeModel::Ran (unsigned Channel, unsigned Rank)
{
  bool  Mpr = (mMc.Get32 (kLaneControl + 0x100 * (Channel & 1)) & kMprCompare) != 0;
  for (unsigned Byte = 0; Byte < Lanes && Byte < kLanes; Byte++) {
    uint32_t  Block = LaneBlock (Channel, Byte);
    if ((mMc.Get32 (Block + kLaneMode) & kRecvEnMode) == 0) {
      continue;
    }

    if (Mpr) {
      // Pattern compare: the lane passes when the DRAM returns its pattern
      // (read command taken, pattern readout on) and the lane samples every
      // bit of it inside the read eye.
      if (InPatternMode (Channel, Byte)) {
        // A lane in pattern mode reports plain pass or fail here. Other lanes are left untouched
        // during a pattern compare and do not get a receive-enable sample either.
        mMc.Set32 (Block + kSample, PatternReadPasses (Channel, Rank, Byte) ? 1 : 0);
      }

      continue;
    }

    if (!DataEyes) {
      continue;
    }

    int   Open = ReceiveOffset (Channel, Rank, Byte);
    // The sample is high one step of 64 codes beyond the range that reads accept: an offset of 70
    // samples high, while 20 samples low yet reads without error. A lane marked stuck is high at
    // any offset.
    bool  High = ((mStuckHigh[Channel & 1] >> Byte) & 1) != 0 || (Open >= 64 && Open < 128);
    mMc.Set32 (Block + kSample, High ? 0x3F : 0x05);
  }
}

// Returns one bit per byte lane, set when the lane's receive window lies outside the accepted 64
// codes. With the data eyes switched off no lane fails.
uint16_t
EyeModel::ReadErrors (unsigned Channel, unsigned Rank)
{
  uint16_t    Errors = 0;
  // Type and command rate are the same for each lane of the rank, so they are looked up once
  // before the loop. The offset in the loop is the sum that ReceiveOffset computes and must stay
  // equal to it.
  const bool  Lpddr3 = DataEyes && IsLpddr3 (Channel, Rank);
  const int   Lead   = DataEyes ? ReadLeadFor (Channel, Lpddr3) : 0;
  for (unsigned Byte = 0; (Byte < Lanes) && (Byte < kLanes) && DataEyes; Byte++) {
    int  Open = WindowOpen (Channel, Rank, Byte) - Arrival (Channel, Rank, Byte) - ClockMoveFor (Channel, Rank, Byte, Lpddr3) + 64 * Lead;
    if ((Open < 0) || (Open >= 64)) {
      Errors |= (uint16_t)(1u << Byte);
    }
  }

  return Errors;
}

// Adds up the places a write bit's delay comes from: the rank's cycle field, the lane's rank
// delay, the lane's signed offset and the bit's own code, for which 8 is neutral. With no cycles,
// a delay of 96, an offset of -2 and a code of 10, the result is 96. BitErrors repeats this sum
// inline, so a change here belongs there too.
double
EyeModel::WriteTiming (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit) const
{
  uint32_t  Block = LaneBlock (Channel & 1, Byte % kLanes);
  int       Delay = (int)(mMc.Get32 (Block + 0x20 + 4 * (Rank & 3)) & 0x1FF);
  int       Shift = Signed (mMc.Get32 (Block + kLaneOffset) >> 12, 6);
  int       Code  = (int)((mMc.Get32 (Block + 0x30 + 4 * (Rank & 3)) >> (4 * (Bit & 7))) & 0xF);
  return WriteCycle (Channel, Rank) + Delay + Shift + (Code - 8);
}

// Each cycle counts 0x80 codes, and bit 31 of the register adds one to all four ranks. A field of
// 2 with bit 31 set gives 3 * 0x80 = 384. The switch WriteCyclesCount takes the register out of
// the write position altogether.
int
EyeModel::WriteCycle (unsigned Channel, unsigned Rank) const
{
  if (!WriteCyclesCount) {
    return 0;
  }

  uint32_t  Cycles = mMc.Get32 (kWriteCycles + kStride * (Channel & 1));
  return 0x80 * ((int)((Cycles >> (2 * (Rank & 3))) & 3) + (int)(Cycles >> 31));
}

// DDR4 keeps its write reference in the DRAM device, so it is read from there. For other types, or
// when the rank is unknown, it comes from the controller's generator register.
double
EyeModel::WriteReference (unsigned Channel, unsigned Rank, unsigned Byte) const
{
  const DramRankSpec  *Spec = (mDram != nullptr) ? mDram->Spec (Channel & 1, Rank & 3) : nullptr;
  if ((Spec != nullptr) && (Spec->Type == DramType::Ddr4)) {
    // Maps a byte lane to the device that serves it: a x16 device covers two lanes, a x4 device
    // half of one. For x4 the first of the lane's two devices stands for both.
    unsigned  Device = (Spec->DeviceWidth == 16) ? Byte / 2 : ((Spec->DeviceWidth == 4) ? 2 * Byte : Byte);
    unsigned  Code   = mDram->VrefDq (Channel & 1, Rank & 3, Device);
    // Bit 6 selects the second range, placed 23 steps lower so that both ranges share one scale:
    // 0x45 gives 5 - 23 = -18, while 0x05 gives 5.
    return ((Code & 0x40) != 0) ? (double)(Code & 0x3F) - 23 : (double)(Code & 0x3F);
  }

  // Channel 0 has bits 14-20 and channel 1 has bits 7-13, each a signed 7-bit field.
  return Signed (mMc.Get32 (kReferenceGen) >> (((Channel & 1) == 0) ? 14 : 7), 7);
}

// Position of the strobe relative to a bit's data, with a separate strobe delay for each half of
// the burst. A strobe delay of 32, a lane shift of 1 and a bit code of 10 give 32 + 1 - 2 = 31.
double
EyeModel::ReadTiming (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit, unsigned Phase) const
{
  uint32_t  Block  = LaneBlock (Channel & 1, Byte % kLanes);
  uint32_t  Value  = mMc.Get32 (Block + 4 * (Rank & 3));
  int       Strobe = (int)((Value >> ((Phase == 0) ? 9 : 20)) & 0x3F);
  int       Shift  = Signed (mMc.Get32 (Block + kLaneOffset) >> 6, 6);
  int       Code   = (int)((mMc.Get32 (Block + 0x10 + 4 * (Rank & 3)) >> (4 * (Bit & 7))) & 0xF);
  return Strobe + Shift - (Code - 8);      // a bit's code delays its data: the strobe samples it earlier
}

// The rank's base field counts double against the lane shift. A bit's code is neutral when it
// equals the hidden offset of its sense amplifier, which is what sense training looks for. A base
// of 3, a shift of -1, a code of 9 and an offset of 8 give 6 - 1 + 1 = 6.
double
EyeModel::ReadReference (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit) const
{
  uint32_t  Block = LaneBlock (Channel & 1, Byte % kLanes);
  int       Base  = Signed (mMc.Get32 (Block + 4 * (Rank & 3)) >> 26, 6);
  int       Shift = Signed (mMc.Get32 (Block + kLaneOffset) >> 24, 7);
  int       Code  = (int)((mMc.Get32 (Block + 0x50 + 4 * (Rank & 3)) >> (4 * (Bit & 7))) & 0xF);
  return 2 * Base + Shift + (Code - mSense[Channel & 1][Byte % kLanes].Offset[Bit & 7]);
}

// Turns a sample point, given relative to the eye's centre, into an error count. It finds how far
// the point lies beyond the eye's boundary and grows the count eightfold for each further code.
// For a diamond of 24 by 20, a timing offset of 25 is 1 past the edge and gives floor (8 ^ 1.7) =
// 34; at 24 the count is 4, and at 23 it is 0.
uint32_t
EyeModel::Count (const DataEye &Eye, unsigned Bit, double Dt, double Dv)
{
  Dt -= Eye.Skew[Bit & 7];
  double  At = std::fabs (Dt), Av = std::fabs (Dv);
  // The exact centre has no direction to follow, and the diamond and ellipse formulas below would
  // divide by zero there.
  if (At + Av == 0) {
    return 0;
  }

  // The boundary along the ray from the centre through the sample point:
  // the scale s at which s x |Dt| meets the width at s x Dv.
  double  Ht = Eye.HalfTiming, Hv = Eye.HalfVref, Hi;
  if (Eye.Shape == EyeShape::Diamond) {
    Hi = 1.0 / (At / Ht + Av / Hv);
  } else if (Eye.Shape == EyeShape::Ellipse) {
    Hi = 1.0 / std::sqrt ((At / Ht) * (At / Ht) + (Av / Hv) * (Av / Hv));
  } else {
    // The kite's two straight sides: below and above its widest row.
    double  Vw = Eye.WidestRow;
    // Each value is the denominator from solving one side's line equation for the scale. When it
    // is zero or negative the ray never reaches that side, and 1e9 marks this.
    double  Below = (Vw + Hv) * At - Ht * Dv;
    double  Above = (Hv - Vw) * At + Ht * Dv;
    double  sA    = (Below > 0) ? Ht * Hv / Below : 1e9;
    double  sB    = (Above > 0) ? Ht * Hv / Above : 1e9;
    // An intersection counts only on its own side of the widest row: the lower line's at or below
    // it, the upper line's at or above it. Without this test the extension of a side beyond its
    // corner could be taken for the boundary.
    Hi = ((sA * Dv <= Vw) && (sA < 1e9)) ? sA : sB;
    if ((sB * Dv >= Vw) && (sB < Hi)) {
      Hi = sB;
    }
  }

  // Hi is the scale that reaches the boundary, so the result is negative inside the eye, zero on
  // its edge and positive outside.
  double  Excess = (At + Av) * (1.0 - Hi);
  // At -0.7 the formula below reaches exactly one error, so points deeper inside read as clear.
  if (Excess < -0.7) {
    return 0;
  }

  if (Excess + 0.7 >= 23.0 / 3) {
    return kMaxCount;                         // 8 ^ (23 / 3) = 2 ^ 23: past the counter's range
  }

  // The tiny addition keeps a result that should be a whole number, such as 8, from being rounded
  // just below it and floored to 7.
  double  n = std::floor (std::exp2 (3.0 * (Excess + 0.7)) + 1e-9);       // 8 ^ (Excess + 0.7)
  return (n > kMaxCount) ? kMaxCount : (uint32_t)n;
}

// Fills Out with the room left to the early, late, low and high edges of the write eye, in that
// order. A negative entry means the sample is already past that edge. The eye is shaped by the
// electrical settings first, and its centre follows the clock's movement.
void
EyeModel::WriteDistances (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit, double Out[4]) const
{
  const DataEye  Eye = Shaped (WriteEye (Channel, Rank, Byte), true, Channel, Rank, Byte);
  double         Dt   = WriteTiming (Channel, Rank, Byte, Bit) - Eye.Timing - ClockMove (Channel, Rank, Byte) - Eye.Skew[Bit & 7];
  double         Dv   = WriteReference (Channel, Rank, Byte) - Eye.Vref;
  double         W    = WidthAt (Eye, Dv);
  double         Low, High;
  ReferenceExtent (Eye, Dt, Low, High);
  Out[0] = W + Dt;
  Out[1] = W - Dt;
  Out[2] = Dv - Low;
  Out[3] = High - Dv;
}

// Merges several independent causes into per-bit counts, keeping the largest instead of adding
// them. Counts is never cleared here, so the caller must initialise it and may collect several
// ranks in one array. Written tells whether the test wrote the data; without it the write eyes are
// not judged.
void
EyeModel::BitErrors (unsigned Channel, unsigned Rank, bool Written, uint32_t Counts[9][8])
{
  Channel &= 1;
  Rank    &= 3;
  uint32_t  Phases = (mMc.Get32 (kErrorControl + kStride * Channel) >> 16) & 0xFF;

  // What the command bus does to every lane of the rank: the command
  // reference, and (but on LPDDR3, whose clock pairs time their own
  // lanes) the command and control codes against their eyes.
  const DramRankSpec  *Spec       = (mDram != nullptr) ? mDram->Spec (Channel, Rank) : nullptr;
  bool                PerLane     = (Spec != nullptr) && (Spec->Type == DramType::Lpddr3);
  uint32_t            ReferenceN  = 0;
  // Outside LPDDR3 the command eyes give the same answer for each lane, so they are evaluated once
  // here. LPDDR3 asks again per lane in the loop below.
  double              RankMissed  = PerLane ? 0 : CommandExcess (Channel, Rank, -1, false);
  int                 ChannelClocks = TurnaroundClocks (Channel);
  if (mCommandHalf[Channel] > 0) {
    // The command reference: DDR4 channel 1 in bits 7-13 of the generator, else bits 0-6.
    bool    Ddr4   = (Spec != nullptr) && (Spec->Type == DramType::Ddr4);
    int     Field  = Signed (mMc.Get32 (kReferenceGen) >> ((Ddr4 && (Channel == 1)) ? 7 : 0), 7);
    // The distance past the edge of the command reference's window, negative inside. With a
    // half-width of 20, a reference 22 off centre has an excess of 2, which counts floor (8 ^ 2.7)
    // = 274 errors on every bit.
    double  Excess = std::fabs (Field - mCommandCentre[Channel]) - mCommandHalf[Channel];
    if (Excess >= -0.7) {
      ReferenceN = (uint32_t)std::min<double> (kMaxCount, std::floor (std::pow (8.0, std::min (Excess, 8.0) + 0.7)));
    }
  }

  const int  Lead = ReadLeadFor (Channel, PerLane);
  for (unsigned Byte = 0; Byte < Lanes && Byte < kLanes; Byte++) {
    // A receive window outside the preamble fails every bit of the lane,
    // more the further it is off (4 codes a step).
    const int  Move = ClockMoveFor (Channel, Rank, Byte, PerLane);
    int        Open = WindowOpen (Channel, Rank, Byte) - Arrival (Channel, Rank, Byte) - Move + 64 * Lead;
    if (DataEyes && ((Open < 0) || (Open >= 64))) {
      // Measured to the nearer end of the accepted range, 0 to 63. An offset of -4 is one step
      // beyond and gives 34 errors; 64 is a quarter step beyond and gives 7. The cap of 8 in the
      // next line bounds the power before it is converted to an integer.
      double    Beyond = (Open < 0) ? -Open / 4.0 : (Open - 63) / 4.0;
      uint32_t  n      = (uint32_t)std::min<double> (kMaxCount, std::floor (std::pow (8.0, std::min (Beyond, 8.0) + 0.7)));
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        Counts[Byte][Bit] = std::max (Counts[Byte][Bit], n);
      }
    }

    if (ReferenceN != 0) {
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        Counts[Byte][Bit] = std::max (Counts[Byte][Bit], ReferenceN);
      }
    }

    double  Missed = PerLane ? CommandExcess (Channel, Rank, (int)Byte, false) : RankMissed;
    // CommandExcess gives -1 when no command eyes are set, so this also skips channels without
    // them.
    if (Missed > 0) {
      uint32_t  n = (uint32_t)std::min<double> (kMaxCount, std::floor (std::pow (8.0, std::min (Missed, 8.0) + 0.7)));
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        Counts[Byte][Bit] = std::max (Counts[Byte][Bit], n);
      }
    }

    // The window, reference and command failures above apply even to lanes whose data eyes are
    // both off.
    const bool  WriteOn = Written && mWrite[Channel][Rank][Byte].Enabled;
    const bool  ReadOn  = mRead[Channel][Rank][Byte].Enabled;
    if (!WriteOn && !ReadOn) {
      continue;
    }

    // The lane's registers, read once (the sample points of WriteTiming,
    // ReadTiming and ReadReference, bit by bit below).
    const uint32_t  Block   = LaneBlock (Channel, Byte);
    const uint32_t  Offsets = mMc.Get32 (Block + kLaneOffset);
    // The shrink from tight turnarounds and round trips applies to both eyes. The channel-wide
    // part was computed before the loop, and only the lane's and rank's share is added here.
    const double    Factor  = EyeFactor (Channel, Rank, Byte, ChannelClocks);
    if (WriteOn) {
      DataEye  W = Shaped (mWrite[Channel][Rank][Byte], true, Channel, Rank, Byte);
      W.HalfTiming *= Factor;
      W.HalfVref   *= Factor;
      const int       Delay = (int)(mMc.Get32 (Block + 0x20 + 4 * Rank) & 0x1FF);
      const uint32_t  Codes = mMc.Get32 (Block + 0x30 + 4 * Rank);
      // This is WriteTiming without the bit's code. The neutral 8 is already taken off, so the
      // loop can add the raw 4-bit code. Subtracting the clock's movement makes the eye follow its
      // clock.
      const double    Base  = WriteCycle (Channel, Rank) + Delay + Signed (Offsets >> 12, 6) - 8 - W.Timing - Move;
      const double    Dv    = WriteReference (Channel, Rank, Byte) - W.Vref;
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        uint32_t  n = Count (W, Bit, Base + (double)((Codes >> (4 * Bit)) & 0xF), Dv);
        Counts[Byte][Bit] = std::max (Counts[Byte][Bit], n);
      }
    }

    if (ReadOn) {
      DataEye  R = Shaped (mRead[Channel][Rank][Byte], false, Channel, Rank, Byte);
      R.HalfTiming *= Factor;
      R.HalfVref   *= Factor;
      const uint32_t  Value      = mMc.Get32 (Block + 4 * Rank);
      const uint32_t  TimeCodes  = mMc.Get32 (Block + 0x10 + 4 * Rank);
      const uint32_t  VrefCodes  = mMc.Get32 (Block + 0x50 + 4 * Rank);
      const int       Shift      = Signed (Offsets >> 6, 6);
      // The part of ReadReference shared by all bits of the lane; each bit adds its own code and
      // sense offset below.
      const double    Reference  = 2 * Signed (Value >> 26, 6) + Signed (Offsets >> 24, 7) - R.Vref;
      const SenseAmp  &Sense     = mSense[Channel][Byte];
      for (unsigned Phase = 0; Phase < 2; Phase++) {
        // The data-phase mask picks the half of the burst checked (0x55 even, 0xAA odd).
        if (((Phases == 0x55) && (Phase == 1)) || ((Phases == 0xAA) && (Phase == 0))) {
          // A mask other than these two values checks both halves.
          continue;
        }

        const int  Strobe = (int)((Value >> ((Phase == 0) ? 9 : 20)) & 0x3F);
        for (unsigned Bit = 0; Bit < 8; Bit++) {
          // A bit's code delays its data: the strobe samples it earlier.
          double    Dt = Strobe + Shift - ((int)((TimeCodes >> (4 * Bit)) & 0xF) - 8) - R.Timing;
          double    Dv = Reference + ((int)((VrefCodes >> (4 * Bit)) & 0xF) - Sense.Offset[Bit]);
          uint32_t  n  = Count (R, Bit, Dt, Dv);
          Counts[Byte][Bit] = std::max (Counts[Byte][Bit], n);
        }
      }
    }
  }
}

void
EyeModel::AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  // Handled ahead of the DataEyes test, so the clock codes reach both channels' registers even
  // with the eyes switched off.
  if ((Offset == kClockBroadcast) && (Width == 4)) {
    mMc.Set32 (kClockCodes, (uint32_t)Value);
    mMc.Set32 (kClockCodes + 0x100, (uint32_t)Value);
    return;
  }

  if (!DataEyes) {
    return;
  }

  if ((Width == 4) && ((Offset == kLaneControl) || (Offset == kLaneControl + 0x100))) {
    unsigned  Channel = (Offset - kLaneControl) / 0x100;
    // All three bits must be set to take a sample. This test has to come first, because the
    // capture bit belongs to both conditions and would otherwise discard the sample.
    if (((Value & kSenseTake) == kSenseTake)) {
      SenseSample (Channel, (uint32_t)Value);
    } else if ((Value & (kMprCompare | kCapture)) != 0) {
      // CA feedback or pattern compare: the lanes capture something else.
      for (unsigned Byte = 0; Byte < kLanes; Byte++) {
        // Dropping the flag stops BeforeRead from putting the old sense sample back over the new
        // capture.
        mSampled[Channel][Byte] = false;
      }
    }

    return;
  }

  // Broadcast writes of the rank registers, the per-bit codes and the
  // offset register land in every lane of the channel (0x3000 + 0x100 x
  // ch) or of both (0x3600).
  unsigned  First, Last;
  uint32_t  Local;
  if ((Offset >= kBroadcastAll) && (Offset < kBroadcastAll + 0x100)) {
    First = 0;
    Last  = 1;
    Local = Offset - kBroadcastAll;
  } else if ((Offset >= kBroadcast) && (Offset < kBroadcast + 0x200)) {
    // The offset holds both the channel and the register: 0x3124 is channel 1, local 0x24, the
    // write delay of rank 1.
    First = Last = (Offset - kBroadcast) / 0x100;
    Local = (Offset - kBroadcast) % 0x100;
  } else {
    return;
  }

  // These are the lane's registers with one 4-bit code per bit; the next line covers those with
  // one word per rank. Broadcasts to other lane registers are not copied to the lanes.
  bool  PerBit = (Local >= 0x10 && Local < 0x20) || (Local >= 0x30 && Local < 0x40) || (Local >= 0x50 && Local < 0x60);
  bool  PerRank = (Local < 0x10) || (Local >= 0x20 && Local < 0x30);
  if ((Width != 4) || (!PerBit && !PerRank && (Local != kLaneOffset))) {
    return;
  }

  for (unsigned Channel = First; Channel <= Last; Channel++) {
    for (unsigned Byte = 0; Byte < kLanes; Byte++) {
      mMc.Set32 (LaneBlock (Channel, Byte) + Local, (uint32_t)Value);
    }
  }
}

// ---------------------------------------------------------------------------
// Electrical dependence: drive, slew, equalisation, bias and terminations
// scale the half-widths, each peaking at a hidden optimum.
// ---------------------------------------------------------------------------

namespace {

// Falls linearly from 1 at the optimum, but not below Floor. A slope of 0.05 and a setting 2 steps
// off give 0.9. A disabled factor is neutral in the products built from it.
double Factor (const ElectricalFactor &F, double Setting, double Floor)
{
  if (!F.Enabled) {
    return 1.0;
  }

  return std::max (Floor, 1.0 - F.Slope * std::fabs (Setting - F.Optimum));
}

}  // namespace

// Multiplies the factors of the settings that affect one direction of one lane, on the DRAM side
// and the controller side. Several poor settings therefore compound, and Floor limits each factor
// rather than the product.
double
EyeModel::ElectricalScale (bool Write, unsigned Channel, unsigned Rank, unsigned Byte) const
{
  const ElectricalModel  &E = Electrical;
  // Each factor used below must appear in this test. One left out would have no effect when it is
  // the only one enabled.
  if (!E.WriteDrive.Enabled && !E.WriteSlew.Enabled && !E.WriteEq.Enabled && !E.ReadOdt.Enabled && !E.ReadEq.Enabled &&
      !E.ReadBias.Enabled && !E.LaneControl.Enabled && !E.RttWr.Enabled && !E.RttNom.Enabled && !E.RttPark.Enabled &&
      !E.DramDrive.Enabled)
  {
    return 1.0;                               // every factor 1: nothing to read
  }

  Channel &= 1;
  Rank    &= 3;
  Byte    %= kLanes;
  uint32_t  Block = LaneBlock (Channel, Byte);
  uint32_t  Drive = mMc.Get32 (Block + 0x68);
  double    f     = 1.0;

  // The DRAM side: the rank's own fields and the other DIMM's nominal and park terminations.
  const DramRankSpec  *Spec = (mDram != nullptr) ? mDram->Spec (Channel, Rank) : nullptr;
  if (Spec != nullptr) {
    bool  Lp = (Spec->Type == DramType::Lpddr3);
    if (Write) {
      double  Wr = Lp ? (mDram->ModeRegister (Channel, Rank, 11) & 3) : ((mDram->ModeRegister (Channel, Rank, 2) >> 9) & 7);
      f *= Factor (E.RttWr, Wr, E.Floor);
    } else {
      double  Ron = Lp ? mDram->ModeRegister (Channel, Rank, 3) : ((mDram->ModeRegister (Channel, Rank, 1) >> 1) & 3);
      f *= Factor (E.DramDrive, Ron, E.Floor);
    }

    if (!Lp) {
      // The nominal and park terminations sit on the shared bus, so they weigh on reads and writes
      // alike and for both DIMMs.
      auto  Terminations = [&] (unsigned r) {
        f *= Factor (E.RttNom, (mDram->ModeRegister (Channel, r, 1) >> 8) & 7, E.Floor);
        f *= Factor (E.RttPark, (mDram->ModeRegister (Channel, r, 5) >> 6) & 7, E.Floor);
      };
      Terminations (Rank);
      // Ranks 0 and 1 form one DIMM, ranks 2 and 3 the other.
      unsigned  Other = (Rank < 2) ? 2 : 0;
      for (unsigned r = Other; r < Other + 2; r++) {
        if (mDram->Spec (Channel, r) != nullptr) {
          Terminations (r);                       // the other DIMM counts once, by its first rank
          break;
        }
      }
    }
  }

  if (Write) {
    int     Code   = (int)(mMc.Get32 (0x3A00) & 0x3F);
    int     Eq     = (int)((mMc.Get32 (Block + 0x20 + 4 * Rank) >> 20) & 0xF);
    double  Off    = E.WriteEq.Enabled ? Eq - E.WriteEq.Optimum : 0;
    // A local copy, because the best drive moves with the equalisation while the configured model
    // must stay as it is. With a pull of 0.5, equalisation 3 steps above its optimum raises the
    // drive optimum by 1.5.
    ElectricalFactor  D = E.WriteDrive;
    D.Optimum += E.DriveEqPull * Off;
    f *= Factor (D, Code + Signed (Drive, 6), E.Floor);
    bool    SlewOff = (mMc.Get32 (Block + 0x70) & (1u << 31)) != 0;
    // Slew control switched off counts as -17, one step below the lowest value of the signed 5-bit
    // field, so it differs from every programmable setting.
    f *= Factor (E.WriteSlew, SlewOff ? -17 : Signed (Drive >> 27, 5), E.Floor);
    f *= Factor (E.WriteEq, Eq, E.Floor);
  } else {
    f *= Factor (E.ReadOdt, Signed (Drive >> 12, 5), E.Floor);
    f *= Factor (E.ReadEq, (mMc.Get32 (Block + 4 * Rank) >> 15) & 0x1F, E.Floor);
    f *= Factor (E.ReadBias, (mMc.Get32 (Block + 0x6C) >> 10) & 0xF, E.Floor);
    f *= Factor (E.LaneControl, (mMc.Get32 (Block + 0x70) >> 26) & 7, E.Floor);
  }

  return f;
}

// Returns a scaled copy and leaves the stored eye alone, so repeated calls do not shrink it
// further. A disabled eye comes back unchanged, without any register reads.
DataEye
EyeModel::Shaped (const DataEye &Eye, bool Write, unsigned Channel, unsigned Rank, unsigned Byte) const
{
  DataEye  Out = Eye;
  if (!Eye.Enabled) {
    return Out;
  }

  double  f = ElectricalScale (Write, Channel, Rank, Byte);
  Out.HalfTiming *= f;
  Out.HalfVref   *= f;
  // The widest row moves with the height, so a kite keeps its proportions and the row stays within
  // its reference extent.
  Out.WidestRow  *= f;
  return Out;
}

// ---------------------------------------------------------------------------
// The command eyes.
// ---------------------------------------------------------------------------

int
EyeModel::CommandCode (unsigned Channel, uint32_t Register, unsigned Field) const
{
  // Four 7-bit fields are packed without gaps, so Field must be 0 to 3. What a field belongs to
  // depends on the register: a rank, a clock pair or a group.
  return (int)((mMc.Get32 (Register + 0x100 * (Channel & 1)) >> (7 * Field)) & 0x7F);
}

// Shrinks the command eyes as the command reference leaves its centre: with a half-width of 20,
// being 5 off leaves 0.75, and from 20 on nothing is left. A half-width that is not positive turns
// the effect off.
double
EyeModel::CommandScale (unsigned Channel, unsigned Rank) const
{
  Channel &= 1;
  if (mCommandHalf[Channel] <= 0) {
    return 1.0;
  }

  bool    Ddr4  = (mDram != nullptr) && (mDram->Spec (Channel, Rank & 3) != nullptr) &&
                  (mDram->Spec (Channel, Rank & 3)->Type == DramType::Ddr4);
  int     Field = Signed (mMc.Get32 (kReferenceGen) >> ((Ddr4 && (Channel == 1)) ? 7 : 0), 7);
  return std::max (0.0, 1.0 - std::fabs (Field - mCommandCentre[Channel]) / mCommandHalf[Channel]);
}

// Returns how far the worst command, control or clock signal lies outside its eye; zero or less
// means the command is taken. Lane matters only for LPDDR3, where a negative value asks about all
// lanes. Mode register commands ignore the command reference and get wider eyes.
double
EyeModel::CommandExcess (unsigned Channel, unsigned Rank, int Lane, bool ModeRegister) const
{
  Channel &= 1;
  Rank    &= 3;
  const CommandEyes  &E = mCommands[Channel];
  if (!E.Enabled) {
    return -1;
  }

  double  Scale = (ModeRegister ? 1.0 : CommandScale (Channel, Rank)) * CommandDriveScale (Channel);
  double  Widen = ModeRegister ? E.ModeRegisterWiden : 0.0;
  double  Worst = -1e9;
  auto    Check = [&] (double Position, double Centre, double Half) {
    // The distance on the 128-code ring, in -0x40..0x3F (exact: 0x80 is a power of two).
    double  x = Position - Centre + 0x40;
    // Codes wrap at 128, so distances take the short way round: a position 120 ahead of the centre
    // gives x = 184 and d = 184 - 128 - 64 = -8.
    double  d = x - 0x80 * std::floor (x / 0x80) - 0x40;
    // Scale is captured by reference, so a later change to it applies to the checks that follow.
    Worst = std::max (Worst, std::fabs (d) - (Half * Scale + Widen));
  };

  const DramRankSpec  *Spec   = (mDram != nullptr) ? mDram->Spec (Channel, Rank) : nullptr;
  bool                Lpddr3  = (Spec != nullptr) && (Spec->Type == DramType::Lpddr3);
  int                 Control = CommandCode (Channel, kControlCodes, Rank);
  if (!Lpddr3) {
    int  Clock = CommandCode (Channel, kClockCodes, Rank);
    // Only the difference to the rank's clock counts, so moving a group and the clock by the same
    // amount keeps the group in its eye.
    Check (CommandCode (Channel, kGroup1, 0) - Clock, E.Group[1], E.GroupHalf[1]);
    Check (CommandCode (Channel, kGroup2, 0) - Clock, E.Group[2], E.GroupHalf[2]);
    Check (CommandCode (Channel, kGroup3, 0) - Clock, E.Group[3], E.GroupHalf[3]);
    Check (Control - Clock, E.Control[Rank], E.ControlHalf[Rank]);
    // The clock's own window, not the drivers'; a half-width of 64 or more
    // spans the whole ring (no window), which the reference cannot narrow.
    if (E.ClockHalf[Rank] < 0x40) {
      // Overwrites the scale for the last check, leaving out the drive factors. It must therefore
      // come after the group and control checks.
      Scale = ModeRegister ? 1.0 : CommandScale (Channel, Rank);
      Check (Clock, E.Clock[Rank], E.ClockHalf[Rank]);
    }
    return Worst;
  }

  // LPDDR3: every clock pair that times a lane asked about.
  for (unsigned Pair = 0; Pair < 2; Pair++) {
    // A pair that times none of the lanes in question must not fail them. If neither pair is used,
    // the result stays at the large negative start value and nothing has missed.
    bool  Used = false;
    for (unsigned Byte = 0; Byte < Lanes && Byte < kLanes; Byte++) {
      // The device model is known to exist here, since Lpddr3 can only be true when its rank was
      // found.
      if (((Lane < 0) || ((unsigned)Lane == Byte)) && (mDram->LaneClock (Channel, Byte) == Pair)) {
        Used = true;
      }
    }

    if (!Used) {
      continue;
    }

    // A code delays its signal as the pair's code delays the pair's clock:
    // the devices sample at code - (clock code - the pair's centre).
    double  Skew = CommandCode (Channel, kClockCodes, Pair) - E.Clock[Pair];
    // The pairs time different groups: the first goes with eyes 2 and 3, the second with eyes 0
    // and 1. The register at kGroup2 holds a field for each pair.
    if (Pair == 0) {
      Check (CommandCode (Channel, kGroup2, 0) - Skew, E.Group[2], E.GroupHalf[2]);
      Check (CommandCode (Channel, kGroup3, 0) - Skew, E.Group[3], E.GroupHalf[3]);
    } else {
      Check (CommandCode (Channel, kGroup2, 1) - Skew, E.Group[0], E.GroupHalf[0]);
      Check (CommandCode (Channel, kGroup1, 0) - Skew, E.Group[1], E.GroupHalf[1]);
    }

    // One control code serves the whole rank, so when both pairs are in use it has to fit both of
    // them.
    Check (Control - Skew, E.Control[Rank], E.ControlHalf[Rank]);
  }

  return Worst;
}

// Combines the shared compensation codes with the channel's signed offsets, so a code of 30 with
// an offset field of 0xF acts as 29. The three factors multiply, and each is held to the command
// floor.
double
EyeModel::CommandDriveScale (unsigned Channel) const
{
  Channel &= 1;
  const CommandEyes  &E = mCommands[Channel];
  if (!E.Drive.Enabled && !E.Slew.Enabled && !E.DriveMode.Enabled) {
    return 1.0;
  }

  uint32_t  Codes   = mMc.Get32 (kCommandComp);
  uint32_t  Offsets = mMc.Get32 (kCommandOffsets + 0x100 * Channel);
  double    Drive   = (double)((Codes >> 12) & 0x3F) + Signed (Offsets >> 9, 4);
  double    Slew    = (double)(Codes & 0x3F) + Signed (Offsets, 5);
  double    Mode    = (double)((mMc.Get32 (kCommandDriveMode + 0x100 * Channel) >> 13) & 3);
  return Factor (E.Drive, Drive, E.ElectricalFloor) * Factor (E.Slew, Slew, E.ElectricalFloor) *
         Factor (E.DriveMode, Mode, E.ElectricalFloor);
}

// Besides storing the eyes, this records the current clock codes as the zero point for
// ClockMoveFor. The clock registers must already hold the codes the eyes are meant for; calling it
// again later resets the measured movement to zero.
void
EyeModel::SetCommandEyes (unsigned Channel, const CommandEyes &Eyes)
{
  mCommands[Channel & 1] = Eyes;
  for (unsigned Field = 0; Field < 4; Field++) {
    mClockAtSet[Channel & 1][Field] = CommandCode (Channel, kClockCodes, Field);
  }
}

// The test for enabled eyes comes first and saves the rank lookup when there is no movement to
// report.
int
EyeModel::ClockMove (unsigned Channel, unsigned Rank, unsigned Byte) const
{
  return mCommands[Channel & 1].Enabled ? ClockMoveFor (Channel, Rank, Byte, IsLpddr3 (Channel, Rank)) : 0;
}

int
EyeModel::ClockMoveFor (unsigned Channel, unsigned Rank, unsigned Byte, bool Lpddr3) const
{
  Channel &= 1;
  if (!mCommands[Channel].Enabled) {
    return 0;
  }

  // LPDDR3 lanes follow the clock pair wired to them, other types the clock of their rank. Lpddr3
  // may be passed as true only when a device model is connected.
  unsigned  Field  = Lpddr3 ? mDram->LaneClock (Channel, Byte) : (Rank & 3);
  int       Moved  = CommandCode (Channel, kClockCodes, Field) - mClockAtSet[Channel][Field];
  // Wraps the change into -64..63. The added 0x80 is needed because the remainder of a negative
  // number is negative in C++. Going from code 126 to 2 is a change of -124, which comes out as 4
  // forward.
  return ((Moved % 0x80) + 0x80 + 0x40) % 0x80 - 0x40;
}

void
EyeModel::ConnectCommands (Dram &Devices)
{
  // The first device model connected is the one used for lookups. Later ones only receive the
  // callback below.
  if (mDram == nullptr) {
    mDram = &Devices;
  }

  // The callback holds a bare pointer to this model, which must stay alive and in place for as
  // long as the devices may call it.
  Devices.CommandInEye = [this] (unsigned Channel, unsigned Rank, int Lane, bool ModeRegister) {
    return CommandExcess (Channel, Rank, Lane, ModeRegister) <= 0;
  };
}

// ---------------------------------------------------------------------------
// Read-side training: sense amplifiers and pattern reads.
// ---------------------------------------------------------------------------

bool
EyeModel::InPatternMode (unsigned Channel, unsigned Byte) const
{
  // Both bits are required. Bit 6 alone is the receive-enable mode that Ran tests for.
  return (mMc.Get32 (LaneBlock (Channel & 1, Byte % kLanes) + kLaneMode) & kSenseMode) == kSenseMode;
}

// Compares each sense amplifier's code with its hidden offset and stores one result bit for each,
// for the lanes in pattern mode. The result goes to the sample register and is also kept for
// BeforeRead.
void
EyeModel::SenseSample (unsigned Channel, uint32_t Control)
{
  // Bits 3, 20 and 24 take a sample of the rank in bits 22-23.
  unsigned  Rank = (Control >> 22) & 3;
  for (unsigned Byte = 0; Byte < Lanes && Byte < kLanes; Byte++) {
    if (!InPatternMode (Channel, Byte)) {
      continue;
    }

    uint32_t        Block     = LaneBlock (Channel, Byte);
    const SenseAmp  &S        = mSense[Channel][Byte];
    double          Reference = 2 * Signed (mMc.Get32 (Block + 4 * Rank) >> 26, 6) + Signed (mMc.Get32 (Block + kLaneOffset) >> 24, 7);
    uint32_t        Codes     = mMc.Get32 (Block + 0x50 + 4 * Rank);
    uint32_t        Out       = 0;
    for (unsigned i = 0; i < 9; i++) {
      // The ninth amplifier has no place in the per-bit code register, so its code comes from the
      // lane mode register, bits 9-12.
      int   Code = (i < 8) ? (int)((Codes >> (4 * i)) & 0xF) : (int)((mMc.Get32 (Block + kLaneMode) >> 9) & 0xF);
      // With the reference at its zero point and an offset of 8, code 8 reads one and code 9 reads
      // zero. Two reference steps shift this threshold by one code. A Stuck value of 0 or 1
      // overrides the comparison, and a negative one means the amplifier works.
      bool  One  = (S.Stuck >= 0) ? (S.Stuck == 1) : (Code + (Reference - S.Zero) / 2 < S.Offset[i] + 0.5);
      Out |= One ? (1u << i) : 0;
    }

    mSample[Channel][Byte]  = Out;
    mSampled[Channel][Byte] = true;
    mMc.Set32 (Block + kSample, Out);
  }
}

// Walks the chain a pattern read depends on: the DRAM must be in pattern readout, the read command
// must land in its eye, and all bits must be sampled inside the read eye. The pattern readout test
// is skipped for LPDDR3 and for unknown ranks.
bool
EyeModel::PatternReadPasses (unsigned Channel, unsigned Rank, unsigned Byte) const
{
  const DramRankSpec  *Spec = (mDram != nullptr) ? mDram->Spec (Channel & 1, Rank & 3) : nullptr;
  if ((Spec != nullptr) && (Spec->Type != DramType::Lpddr3) && ((mDram->ModeRegister (Channel & 1, Rank & 3, 3) & 4) == 0)) {
    return false;       // the DRAM returns data, not its pattern
  }

  if (CommandExcess (Channel, Rank, (int)(Byte % kLanes), false) > 0) {
    return false;       // the read command missed its eye: nothing comes back
  }

  const DataEye  &R = mRead[Channel & 1][Rank & 3][Byte % kLanes];
  if (!R.Enabled) {
    return true;
  }

  // A single error in either half of the burst fails the whole lane.
  for (unsigned Phase = 0; Phase < 2; Phase++) {
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      if (Count (R, Bit, ReadTiming (Channel, Rank, Byte, Bit, Phase) - R.Timing,
                 ReadReference (Channel, Rank, Byte, Bit) - R.Vref) != 0) {
        return false;
      }
    }
  }

  return true;
}

// Runs ahead of a register read and puts the stored sense sample back, in case Ran has written to
// the same register meanwhile. The upper limit on Offset keeps the lane index within the arrays,
// and other registers pass through untouched.
void
EyeModel::BeforeRead (uint32_t Offset, unsigned Width)
{
  // A lane in sense mode keeps its last sense-amplifier sample until the
  // lanes capture something else (the leveling feedback of the same
  // register bits does not replace it).
  if (!DataEyes || (Width != 4) || ((Offset & 0xFF) != kSample) || (Offset >= LaneBlock (1, kLanes - 1) + 0x100)) {
    return;
  }

  unsigned  Block = Offset >> 8;
  // The inverse of LaneBlock: offset 0x560 is block 5, so channel 1, byte 2.
  unsigned  Channel = Block & 1, Byte = Block >> 1;
  if (mSampled[Channel][Byte] && InPatternMode (Channel, Byte)) {
    mMc.Set32 (Offset, mSample[Channel][Byte]);
  }
}

// ---------------------------------------------------------------------------
// Read-side training: turnarounds and round trip.
// ---------------------------------------------------------------------------

namespace {

/// Where the timing setter puts a kind: register (per channel), bit, width, bias.
struct TurnaroundField {
  uint32_t  Register;
  unsigned  Shift, Width;
  int       Bias;
};

// Indexed by kind, so the order must not change. A width of zero marks a kind without a field
// here; of those, 0xA and 0xB live in the lane registers and are set through
// SetLaneTurnaroundLimit.
const TurnaroundField  kTurnaroundFields[0x12] = {
  { 0x400C, 16, 6, 0 }, { 0x400C, 24, 6, 0 }, { 0x4018, 16, 6, 0 }, { 0x4018, 24, 6, 0 },
  { 0x4010, 16, 6, 0 }, { 0x4010, 24, 6, 0 }, { 0x4014, 16, 6, 0 }, { 0x4014, 24, 6, 0 },
  { 0x4070, 0, 3, 2 },  { 0x4070, 8, 3, 2 },  { 0, 0, 0, 0 },       { 0, 0, 0, 0 },       { 0, 0, 0, 0 },
  { 0x400C, 0, 6, 0 },  { 0x4014, 0, 7, 0 },  { 0x4014, 8, 6, 0 },  { 0x4010, 0, 6, 0 },  { 0x4010, 8, 6, 0 },
};

}  // namespace

// Kinds that are out of range or have no field in the table are ignored, so TurnaroundClocks only
// meets kinds it can read.
void
EyeModel::SetTurnaroundLimit (unsigned Channel, unsigned Kind, int Limit)
{
  if ((Kind < kKinds) && (kTurnaroundFields[Kind].Width != 0)) {
    mLimitSet[Channel & 1][Kind] = true;
    mLimit[Channel & 1][Kind]    = Limit;
  }
}

// Takes only the two kinds held per lane and stores them at index 0 and 1. Other kinds are
// ignored.
void
EyeModel::SetLaneTurnaroundLimit (unsigned Channel, unsigned Byte, unsigned Kind, int Limit)
{
  if ((Kind == 0xA) || (Kind == 0xB)) {
    mLaneLimitSet[Channel & 1][Byte % kLanes][Kind - 0xA] = true;
    mLaneLimit[Channel & 1][Byte % kLanes][Kind - 0xA]    = Limit;
  }
}

// Reads a field back in clocks by taking off the bias it was stored with: a raw 5 with a bias of 2
// is 3. Kinds without a field give 0.
int
EyeModel::TurnaroundValue (unsigned Channel, unsigned Kind) const
{
  if ((Kind >= kKinds) || (kTurnaroundFields[Kind].Width == 0)) {
    return 0;
  }

  const TurnaroundField  &F = kTurnaroundFields[Kind];
  return (int)((mMc.Get32 (F.Register + kStride * (Channel & 1)) >> F.Shift) & ((1u << F.Width) - 1)) - F.Bias;
}

int
EyeModel::TurnaroundClocks (unsigned Channel) const
{
  Channel &= 1;
  int  Clocks = 0;
  for (unsigned Kind = 0; Kind < kKinds; Kind++) {
    if (!mLimitSet[Channel][Kind]) {
      continue;
    }

    // Only a shortfall counts. A limit of 6 with 4 programmed adds 2, while spare clocks in one
    // kind do not make up for another.
    Clocks += std::max (0, mLimit[Channel][Kind] - TurnaroundValue (Channel, Kind));
  }

  return Clocks;
}

// Turns the missing clocks into a factor for the eye's half-widths. The channel's total is passed
// in because it is the same for each lane; the lane's own limits and the rank's round trip are
// added here.
double
EyeModel::EyeFactor (unsigned Channel, unsigned Rank, unsigned Byte, int TurnaroundClocks) const
{
  Channel &= 1;
  Rank    &= 3;
  Byte    %= kLanes;
  int       Clocks   = TurnaroundClocks;
  uint32_t  Controls = mMc.Get32 (LaneBlock (Channel, Byte) + 0x6C);
  if (mLaneLimitSet[Channel][Byte][0]) {
    // The first lane limit is an upper bound, so exceeding it costs clocks. The second, below, is
    // a lower bound like the channel's.
    Clocks += std::max (0, Signed (Controls >> 14, 4) - mLaneLimit[Channel][Byte][0]);
  }

  if (mLaneLimitSet[Channel][Byte][1]) {
    Clocks += std::max (0, mLaneLimit[Channel][Byte][1] - (int)((Controls >> 18) & 7));
  }

  int  RoundTrip = (int)((mMc.Get32 (kRoundTrip + kStride * Channel) >> (8 * Rank)) & 0x7F);
  Clocks += std::max (0, mRoundTripMin[Channel][Rank] - RoundTrip);
  // With a shrink of 0.2 per clock, two missing clocks leave 0.6. The minimum of 0.05 keeps a
  // scaled half-width from reaching zero, which Count divides by.
  return std::max (0.05, 1.0 - ShrinkPerClock * Clocks);
}

}  // namespace emu
