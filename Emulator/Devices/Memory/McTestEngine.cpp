/** @file
  The memory controller's test engine: runs the programmed sub-sequences
  over the listed ranks, writes the DRAM model's cells and compares reads
  per byte lane.
**/
#include <Devices/McTestEngine.h>

#include <algorithm>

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

struct Address {
  unsigned  Bank, Row, Col;
};

Address DecodeAddress (uint64_t Value)
{
  uint32_t  Low  = (uint32_t)Value;
  uint32_t  High = (uint32_t)(Value >> 32);
  return { (High >> 16) & 0xFF, (Low >> 24) | ((High & 0x3FF) << 8), Low & 0xFF8 };
}

}  // namespace

McTestEngine::McTestEngine (McRegisters &Mc, Dram &Devices, Machine *M) : mMc (Mc), mDevices (Devices), mMachine (M)
{
  mMc.AddExtension (this);
}

void
McTestEngine::AfterReset (ResetKind Kind)
{
  mDoneLeft[0] = mDoneLeft[1] = 0;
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
    return;
  }

  mRuns++;
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    Run (Channel, (Value & 4) != 0);
  }
}

void
McTestEngine::BeforeRead (uint32_t Offset, unsigned Width)
{
  if ((Offset > kStatus + 3) || (Offset + Width <= kStatus)) {
    return;
  }

  for (unsigned Channel = 0; Channel < 2; Channel++) {
    if (Hangs[Channel]) {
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

  uint32_t  Control = mMc.Get32 (kControl + 8 * Channel);
  if ((Control & 0x1800) != 0x1800) {
    return;
  }

  uint64_t  WrapValue = mMc.Read (kWrap + 8 * Channel, 8);
  Address   Start     = DecodeAddress (mMc.Read (kStart + 8 * Channel, 8));
  Address   Wrap      = DecodeAddress (WrapValue);
  unsigned  RankCount = (unsigned)((WrapValue >> 56) & 7) + 1;
  uint32_t  List      = mMc.Get32 (kRanks + 4 * Channel);
  uint32_t  Pattern   = mMc.Get32 (kDataPattern + kChannelStride * Channel);
  bool      ZeroData  = (Pattern & 0x3F3F00) == 0;
  unsigned  Count     = ((Control >> 28) & 7) + 1;

  DramBox  Box;
  Box.Bank0 = Start.Bank;  Box.Bank1 = Wrap.Bank;
  Box.Row0  = Start.Row;   Box.Row1  = Wrap.Row;
  Box.Col0  = Start.Col;   Box.Col1  = Wrap.Col + 7;

  uint64_t  Work = 0;
  for (unsigned e = 0; e < RankCount; e++) {
    unsigned  Rank = (List >> (4 * e)) & 0xF;
    if (Rank > 3) {
      continue;
    }

    mLastRanks[Channel].push_back (Rank);
    const RankGeometry  &G = mGeometry[Channel][Rank];
    //
    // The controller drives only the bank-address pins the rank has: a bank
    // number past them reaches the bank it has in those bits, so a range
    // of as many banks as the rank holds covers every bank once.
    //
    if ((G.Banks != 0) && (Wrap.Bank >= G.Banks) && (Start.Bank <= Wrap.Bank)) {
      unsigned  First = Start.Bank % G.Banks;
      unsigned  Last  = Wrap.Bank % G.Banks;
      if ((Wrap.Bank - Start.Bank + 1 >= G.Banks) || (First > Last)) {
        First = 0;
        Last  = G.Banks - 1;
      }

      Box.Bank0 = First;
      Box.Bank1 = Last;
    } else {
      Box.Bank0 = Start.Bank;
      Box.Bank1 = Wrap.Bank;
    }

    if ((Box.Bank1 >= G.Banks) || (Wrap.Row >= G.Rows) || (Wrap.Col + 8 > G.Columns)) {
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

    bool  Written = false;
    for (unsigned i = 0; i < Count; i++) {
      unsigned  Kind = (mMc.Get32 (kSubsequence + 0x28 * Channel + 4 * i) >> 22) & 0xF;
      if (Kind == 1) {
        mDevices.Fill (Channel, Rank, Box, ZeroData);
        Written = true;
      } else {
        uint16_t  Lanes = mDevices.StuckLanes (Channel, Rank, Box, Written ? ZeroData : false);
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

    Work += (uint64_t)(Box.Bank1 - Box.Bank0 + 1) * (Box.Row1 - Box.Row0 + 1) * ((Box.Col1 - Box.Col0 + 1) / 8) * Count;
  }

  PublishErrors (Channel);

  // Done after reads in proportion to the work: one more for each 4 M bursts.
  mDoneLeft[Channel] = 1 + (unsigned)((Work >> 22) > 32 ? 32 : (Work >> 22));
}

}  // namespace emu
