/** @file
  The memory controller's test engine: runs the programmed sub-sequences
  over the listed ranks, writes the DRAM model's cells and compares reads
  per byte lane.
**/
#include <Devices/McTestEngine.h>

#include <algorithm>
#include <array>

namespace emu {

namespace {

constexpr uint32_t  kGo            = 0x4800;
constexpr uint32_t  kStatus        = 0x4804;
constexpr uint32_t  kSubsequence   = 0x4808;
constexpr uint32_t  kControl       = 0x48A8;
constexpr uint32_t  kStart         = 0x48D8;
constexpr uint32_t  kWrap          = 0x48E8;
constexpr uint32_t  kRanks         = 0x4930;
constexpr uint32_t  kDataPattern   = 0x4200;
constexpr uint32_t  kLaneErrors    = 0x434C;
constexpr uint32_t  kChannelStride = 0x400;
constexpr uint32_t  kErrorCount    = 0x4300;
constexpr uint32_t  kBitFlagsLow   = 0x4340;
constexpr uint32_t  kBitFlagsHigh  = 0x4344;
constexpr uint32_t  kBitFlagsEcc   = 0x4348;
constexpr uint32_t  kByteFlags     = 0x434C;
constexpr uint32_t  kCountSelect   = 0x4360;
constexpr uint32_t  kMaxCount      = 0x7FFFFF;

constexpr uint32_t  kIncrement     = 0x4910;
constexpr uint32_t  kLoops         = 0x49A0;
constexpr uint64_t  kForever       = ~0ULL;

struct Address {
  unsigned  Rank, Bank, Row, Col;
};

Address DecodeAddress (uint64_t Value)
{
  uint32_t  Low  = (uint32_t)Value;
  uint32_t  High = (uint32_t)(Value >> 32);
  return { High >> 24, (High >> 16) & 0xFF, (Low >> 24) | ((High & 0x3FF) << 8), Low & 0xFF8 };
}

/// One address field's walk: at line k it holds Start + Step x ((k / Rate) mod Period).
struct Field {
  uint64_t  Start = 0, Step = 0, Period = 1, Rate = 1;
};

Field MakeField (uint64_t Start, uint64_t Wrap, uint64_t Step, uint32_t RateCode, bool Linear)
{
  Field  F;
  F.Start  = Start;
  F.Step   = Step;
  F.Period = ((Step == 0) || (Wrap < Start)) ? 1 : (Wrap - Start) / Step + 1;
  F.Rate   = Linear ? (uint64_t)RateCode + 1 : (1ULL << (RateCode & 31));
  return F;
}

/// The values one field takes in a set of lines: First + Step x t, t < Count.
struct Values {
  uint64_t  First = 0, Count = 1, Step = 1;
};

/// Lines of a walk with each field's values: every combination is reached.
using Lattice = std::array<Values, 4>;

/// The lattices that cover lines [A, B) of the walk of Fields (0 rank
/// entry, 1 bank, 2 row, 3 column line), field by field from the slowest.
/// Where the faster fields run whole cycles within each step of a field
/// (the walks through a range) its steps are taken in blocks; otherwise
/// each of its steps on its own, up to kSplitSteps of them; past that the
/// field and the faster ones take every value they reach in the lines.
class Walk {
public:
  static constexpr uint64_t  kSplitSteps = 64;

  explicit Walk (const Field *Fields) : mFields (Fields)
  {
    for (unsigned f = 0; f < 4; f++) {
      if (Fields[f].Period > 1) {
        mMoving.push_back (f);
      }
    }

    // Slowest first; Nested[i]: every field after i runs whole cycles within a step of the one before it.
    std::stable_sort (mMoving.begin (), mMoving.end (), [&] (unsigned a, unsigned b) { return Fields[a].Rate > Fields[b].Rate; });
    mNested.assign (mMoving.size () + 1, true);
    for (size_t i = mMoving.size (); i-- > 1;) {
      const Field  &Fast = Fields[mMoving[i]];
      mNested[i - 1] = mNested[i] && (Fields[mMoving[i - 1]].Rate % (Fast.Rate * Fast.Period) == 0);
    }
  }

  void Cover (uint64_t A, uint64_t B, std::vector<Lattice> &Out) const
  {
    if (B <= A) {
      return;
    }

    Lattice  L;
    for (unsigned f = 0; f < 4; f++) {
      L[f] = { mFields[f].Start, 1, 1 };
    }

    Level (0, A, B, L, Out);
  }

private:
  const Field            *mFields;
  std::vector<unsigned>  mMoving;     ///< the fields that move, slowest first
  std::vector<bool>      mNested;     ///< by level: the faster fields nest within its steps

  static Values Digits (const Field &F, uint64_t First, uint64_t Count)
  {
    return { F.Start + F.Step * First, Count, (Count > 1) ? F.Step : 1 };
  }

  /// Every value of the fields from Level on that lines [A, B) reach, each on its own.
  void Reached (size_t Level, uint64_t A, uint64_t B, Lattice L, std::vector<Lattice> &Out) const
  {
    for (size_t i = Level; i < mMoving.size (); i++) {
      const Field  &F = mFields[mMoving[i]];
      uint64_t     d0 = (A / F.Rate) % F.Period;
      uint64_t     n  = (B == kForever) ? F.Period : (B - 1) / F.Rate - A / F.Rate + 1;
      bool         All = (n >= F.Period) || (d0 + n > F.Period);
      L[mMoving[i]] = All ? Digits (F, 0, F.Period) : Digits (F, d0, n);
    }

    Out.push_back (L);
  }

  void Level (size_t i, uint64_t A, uint64_t B, Lattice L, std::vector<Lattice> &Out) const
  {
    if (i == mMoving.size ()) {
      Out.push_back (L);
      return;
    }

    unsigned      f    = mMoving[i];
    const Field   &F   = mFields[f];
    uint64_t      Rate = F.Rate;
    if ((B == kForever) || (B - A >= Rate * F.Period)) {
      if (mNested[i]) {
        Reached (i, 0, kForever, L, Out);
        return;
      }
    }

    uint64_t  First = A / Rate, Last = (B == kForever) ? ~0ULL : (B - 1) / Rate;
    if (!mNested[i]) {
      // Interleaved with the faster fields: step by step, while there are few.
      if (Last - First >= kSplitSteps) {
        Reached (i, A, B, L, Out);
        return;
      }

      for (uint64_t s = First; s <= Last; s++) {
        L[f] = Digits (F, s % F.Period, 1);
        Level (i + 1, std::max (A, s * Rate), std::min (B, (s + 1) * Rate), L, Out);
      }

      return;
    }

    // The faster fields run whole cycles within each step: a partial first
    // step, the whole steps in blocks, a partial last one.
    uint64_t  Whole = (A + Rate - 1) / Rate;      ///< the first step that starts inside
    uint64_t  End   = B / Rate;                   ///< the step that ends past B
    if (Whole > End) {
      L[f] = Digits (F, First % F.Period, 1);
      Level (i + 1, A, B, L, Out);
      return;
    }

    if (A < Whole * Rate) {
      L[f] = Digits (F, First % F.Period, 1);
      Level (i + 1, A, Whole * Rate, L, Out);
    }

    uint64_t  Steps = End - Whole;
    uint64_t  d0    = Whole % F.Period;
    while (Steps != 0) {
      uint64_t  n = std::min (Steps, F.Period - d0);
      L[f] = Digits (F, d0, n);
      Reached (i + 1, 0, kForever, L, Out);
      Steps -= n;
      d0     = 0;
    }

    if (End * Rate < B) {
      L[f] = Digits (F, End % F.Period, 1);
      Level (i + 1, End * Rate, B, L, Out);
    }
  }
};

/// What one sub-sequence of a run covers: lines [First, End) of the walk.
struct Span {
  unsigned  Kind;
  uint64_t  First, End;
};

}  // namespace

McTestEngine::McTestEngine (McRegisters &Mc, Dram &Devices, Machine *M) : mMc (Mc), mDevices (Devices), mMachine (M)
{
  mMc.AddExtension (this);
}

void
McTestEngine::AfterReset (ResetKind Kind)
{
  mDoneLeft[0] = mDoneLeft[1] = 0;
  mForever[0] = mForever[1] = false;
  mErrorLanes[0] = mErrorLanes[1] = 0;
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    for (auto &Lane : mBitCounts[Channel]) {
      for (uint32_t &Count : Lane) {
        Count = 0;
      }
    }
  }
}

void
McTestEngine::ClearErrors (unsigned Channel)
{
  mErrorLanes[Channel] = 0;
  for (auto &Lane : mBitCounts[Channel]) {
    for (uint32_t &Count : Lane) {
      Count = 0;
    }
  }

  PublishErrors (Channel);
}

void
McTestEngine::PublishErrors (unsigned Channel)
{
  uint32_t  Base = kChannelStride * Channel;
  uint32_t  Flags[3] = { 0, 0, 0 };
  uint32_t  Bytes = 0;
  uint32_t  LaneMax[9] = {};
  uint32_t  ChannelMax = 0;
  for (unsigned Byte = 0; Byte < 9; Byte++) {
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      uint32_t  n = mBitCounts[Channel][Byte][Bit];
      if (n != 0) {
        Flags[Byte / 4] |= 1u << (8 * (Byte % 4) + Bit);
        Bytes |= 1u << Byte;
      }

      LaneMax[Byte] = std::max (LaneMax[Byte], n);
    }

    ChannelMax = std::max (ChannelMax, LaneMax[Byte]);
  }

  mMc.Set32 (Base + kBitFlagsLow, Flags[0]);
  mMc.Set32 (Base + kBitFlagsHigh, Flags[1]);
  mMc.Set32 (Base + kBitFlagsEcc, Flags[2] & 0xFF);
  mMc.Set32 (Base + kByteFlags, Bytes | mErrorLanes[Channel]);
  for (unsigned i = 0; i < 9; i++) {
    uint32_t  Select = mMc.Get32 (Base + kCountSelect + 4 * i);
    uint32_t  Count  = ((Select & 0x100) != 0) ? (((Select & 0x7F) < 9) ? LaneMax[Select & 0x7F] : 0) : ChannelMax;
    mMc.Set32 (Base + kErrorCount + 4 * i, std::min (Count, kMaxCount));
  }
}

void
McTestEngine::AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  if (Offset != kGo) {
    return;
  }

  if ((Value & 4) != 0) {
    ClearErrors (0);
    ClearErrors (1);
  }

  if ((Value & 1) == 0) {
    if ((Value & 2) != 0) {
      Stop ();
    }
    return;
  }

  mRuns++;
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    Run (Channel, (Value & 4) != 0);
  }
}

void
McTestEngine::Stop ()
{
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    if (mForever[Channel] || (mDoneLeft[Channel] != 0)) {
      mForever[Channel]  = false;
      mDoneLeft[Channel] = 0;
      mMc.Set32 (kStatus, mMc.Get32 (kStatus) | (1u << (16 + Channel)));
    }
  }
}

void
McTestEngine::BeforeRead (uint32_t Offset, unsigned Width)
{
  if ((Offset > kStatus + 3) || (Offset + Width <= kStatus)) {
    return;
  }

  for (unsigned Channel = 0; Channel < 2; Channel++) {
    if (Hangs[Channel] || mForever[Channel]) {
      continue;
    }
    if ((mDoneLeft[Channel] != 0) && (--mDoneLeft[Channel] == 0)) {
      mMc.Set32 (kStatus, mMc.Get32 (kStatus) | (1u << (16 + Channel)));
    }
  }
}

void
McTestEngine::Run (unsigned Channel, bool Clear)
{
  uint32_t  Status = mMc.Get32 (kStatus) & ~(1u << (16 + Channel));
  if (Clear) {
    Status &= ~(1u << Channel);
    ClearErrors (Channel);
  }

  mMc.Set32 (kStatus, Status);
  mLastRanks[Channel].clear ();
  mDoneLeft[Channel] = 1;
  mForever[Channel]  = false;

  uint32_t  Control = mMc.Get32 (kControl + 8 * Channel);
  if ((Control & 0x1800) != 0x1800) {
    return;
  }

  //
  // The address walk: each field from its start, its increment added at
  // its rate, back to its start past its wrap.
  //
  uint64_t  StartValue = mMc.Read (kStart + 8 * Channel, 8);
  uint64_t  WrapValue  = mMc.Read (kWrap + 8 * Channel, 8);
  uint64_t  Inc        = mMc.Read (kIncrement + 8 * Channel, 8);
  Address   Start      = DecodeAddress (StartValue);
  Address   Wrap       = DecodeAddress (WrapValue);
  auto      Bits       = [&] (unsigned At, unsigned Width) { return (uint32_t)((Inc >> At) & ((1ULL << Width) - 1)); };
  Field     Fields[4];
  Fields[0] = MakeField (Start.Rank, (WrapValue >> 56) & 7, Bits (52, 3), Bits (56, 5), Bits (63, 1) != 0);
  Fields[1] = MakeField (Start.Bank, Wrap.Bank, Bits (38, 4), Bits (44, 5), Bits (51, 1) != 0);
  Fields[2] = MakeField (Start.Row, Wrap.Row, Bits (20, 12), Bits (32, 4), Bits (37, 1) != 0);
  Fields[3] = MakeField (Start.Col / 8, Wrap.Col / 8, Bits (3, 8), Bits (12, 5), Bits (19, 1) != 0);
  Walk      W (Fields);

  //
  // The lines each sub-sequence covers over the loops.
  //
  unsigned  FirstSub = (Control >> 24) & 7;
  unsigned  LastSub  = std::max (FirstSub, (unsigned)((Control >> 28) & 7));
  uint32_t  Loops    = mMc.Get32 (kLoops + 4 * Channel);
  struct Sub {
    unsigned  Kind;
    bool      Restart;
    uint64_t  Lines;
  };
  std::vector<Sub>  Subs;
  bool              AllRestart = true;
  uint64_t          PerLoop    = 0;
  for (unsigned i = FirstSub; i <= LastSub; i++) {
    uint32_t  Word  = mMc.Get32 (kSubsequence + 0x28 * Channel + 4 * i);
    uint32_t  Code  = Word & 0xFF;
    uint64_t  Lines = ((Code & 0x80) != 0) ? (Code & 0x7F) : (1ULL << std::min (Code & 0x7F, 40u));
    Subs.push_back ({ (Word >> 22) & 0xF, (Word & (1u << 27)) != 0, Lines });
    AllRestart = AllRestart && Subs.back ().Restart;
    PerLoop   += Lines;
  }

  std::vector<Span>  Spans;
  auto  Add = [&] (unsigned Kind, uint64_t First, uint64_t End) {
    for (const Span &S : Spans) {
      if ((S.Kind == Kind) && (S.First == First) && (S.End == End)) {
        return;
      }
    }
    if (!Spans.empty () && (Spans.back ().Kind == Kind) && (Spans.back ().End == First)) {
      Spans.back ().End = End;
      return;
    }
    Spans.push_back ({ Kind, First, End });
  };
  uint64_t  Work = 0;
  if (Loops == 0) {
    // For ever: the walk's whole cycle, until a stop.
    for (const Sub &S : Subs) {
      Add (S.Kind, 0, kForever);
    }
    mForever[Channel] = true;
  } else if (AllRestart || (Loops <= 64)) {
    // Every loop the same (each sub-sequence from the start), or few loops.
    uint64_t  Line = 0;
    for (uint32_t l = 0; l < (AllRestart ? 1u : Loops); l++) {
      for (const Sub &S : Subs) {
        Line = S.Restart ? 0 : Line;
        Add (S.Kind, Line, Line + S.Lines);
        Line += S.Lines;
      }
    }
    Work = (uint64_t)Loops * PerLoop;
  } else {
    // Many loops, going on where the last one stopped: the whole stretch
    // for each kind (exact for one sub-sequence, the walks of the scrubs).
    uint64_t  End = (uint64_t)Loops * PerLoop;
    for (const Sub &S : Subs) {
      Add (S.Kind, 0, End);
    }
    Work = End;
  }

  //
  // Rank by rank of the list, the sub-sequences' lines in order.
  //
  uint32_t  List     = mMc.Get32 (kRanks + 4 * Channel);
  uint32_t  Pattern  = mMc.Get32 (kDataPattern + kChannelStride * Channel);
  bool      ZeroData = (Pattern & 0x3F3F00) == 0;
  std::vector<std::vector<Lattice>>  Covered (Spans.size ());
  uint8_t   Entries = 0;      ///< rank-list entries any span reaches
  for (size_t i = 0; i < Spans.size (); i++) {
    W.Cover (Spans[i].First, Spans[i].End, Covered[i]);
    for (const Lattice &L : Covered[i]) {
      for (uint64_t t = 0; t < L[0].Count; t++) {
        Entries |= (uint8_t)(1u << ((L[0].First + t * L[0].Step) & 7));
      }
    }
  }

  for (unsigned e = 0; e < 8; e++) {
    unsigned  Rank = (List >> (4 * e)) & 0xF;
    if (((Entries & (1u << e)) == 0) || (Rank > 3)) {
      continue;
    }

    mLastRanks[Channel].push_back (Rank);
    const RankGeometry  &G = mGeometry[Channel][Rank];
    if ((Wrap.Row >= G.Rows) || (Wrap.Col + 8 > G.Columns)) {
      std::string  Message = "test engine: channel " + std::to_string (Channel) + " rank " + std::to_string (Rank) +
                             ": address range beyond the rank (bank " + std::to_string (Wrap.Bank) + ", row " +
                             std::to_string (Wrap.Row) + ", column " + std::to_string (Wrap.Col) + ")";
      mViolations.push_back (Message);
      if (mMachine != nullptr) {
        mMachine->Fail (Message);
      }
    }

    if (mEye != nullptr) {
      mEye->Ran (Channel, Rank);
    }

    // The rank's cells of each span: the banks on the rank's bank pins.
    auto  Boxes = [&] (size_t i) {
      std::vector<DramBox>  Out;
      for (const Lattice &L : Covered[i]) {
        bool  Reaches = false;
        for (uint64_t t = 0; t < L[0].Count; t++) {
          Reaches = Reaches || (((L[0].First + t * L[0].Step) & 7) == e);
        }
        if (!Reaches) {
          continue;
        }
        uint32_t  Banks = 0;
        for (uint64_t t = 0; t < std::min<uint64_t> (L[1].Count, 256); t++) {
          Banks |= 1u << ((L[1].First + t * L[1].Step) % std::max (G.Banks, 1u) & 31);
        }
        DramBox  Box;
        Box.Row0    = (unsigned)L[2].First;
        Box.Row1    = (unsigned)(L[2].First + L[2].Step * (L[2].Count - 1));
        Box.RowStep = (unsigned)L[2].Step;
        Box.Col0    = (unsigned)(8 * L[3].First);
        Box.Col1    = (unsigned)(8 * (L[3].First + L[3].Step * (L[3].Count - 1)) + 7);
        Box.ColStep = (unsigned)(8 * L[3].Step);
        for (unsigned b = 0; b < 32; b++) {
          if ((Banks & (1u << b)) == 0) {
            continue;
          }
          unsigned  Last = b;
          while ((Last + 1 < 32) && ((Banks & (1u << (Last + 1))) != 0)) {
            Last++;
          }
          Box.Bank0 = b;
          Box.Bank1 = Last;
          Out.push_back (Box);
          b = Last;
        }
      }
      return Out;
    };

    bool  Written = false;
    for (size_t i = 0; i < Spans.size (); i++) {
      std::vector<DramBox>  Cells = Boxes (i);
      if (Spans[i].Kind == 1) {
        for (const DramBox &Box : Cells) {
          mDevices.Fill (Channel, Rank, Box, ZeroData);
        }
        Written = true;
        continue;
      }

      uint16_t  Lanes = 0;
      for (const DramBox &Box : Cells) {
        Lanes |= mDevices.StuckLanes (Channel, Rank, Box, Written ? ZeroData : false);
      }
      if (Written) {
        Lanes |= mDevices.GarbledLanes (Channel, Rank);   // data captured in the wrong clock
      }

      for (unsigned Byte = 0; Byte < 9; Byte++) {
        if ((Lanes & (1u << Byte)) != 0) {
          mBitCounts[Channel][Byte][0] = std::max (mBitCounts[Channel][Byte][0], 1u);
        }
      }

      if (mEye != nullptr) {
        Lanes |= mEye->ReadErrors (Channel, Rank);
        uint32_t  Counts[9][8] = {};
        mEye->BitErrors (Channel, Rank, Written, Counts);
        for (unsigned Byte = 0; Byte < 9; Byte++) {
          for (unsigned Bit = 0; Bit < 8; Bit++) {
            mBitCounts[Channel][Byte][Bit] = std::max (mBitCounts[Channel][Byte][Bit], Counts[Byte][Bit]);
            Lanes |= (Counts[Byte][Bit] != 0) ? (uint16_t)(1u << Byte) : 0;
          }
        }
      }

      if (Lanes != 0) {
        mErrorLanes[Channel] |= Lanes;
        mMc.Set32 (kLaneErrors + kChannelStride * Channel, mErrorLanes[Channel]);
        mMc.Set32 (kStatus, mMc.Get32 (kStatus) | (1u << Channel));
      }
    }
  }

  PublishErrors (Channel);

  // Done after reads in proportion to the work: one more for each 4 M lines.
  mDoneLeft[Channel] = 1 + (unsigned)((Work >> 22) > 32 ? 32 : (Work >> 22));
}

}  // namespace emu
