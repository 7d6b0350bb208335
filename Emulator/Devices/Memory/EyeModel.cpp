/** @file
  The hidden data eyes: receive-enable samples and read errors from the
  programmed latencies and delays.
**/
#include <Devices/EyeModel.h>

namespace emu {

namespace {

constexpr uint32_t  kRoundTrip  = 0x4020;
constexpr uint32_t  kIoLatency  = 0x4024;
constexpr uint32_t  kStride     = 0x400;
constexpr uint32_t  kSample     = 0x60;
constexpr uint32_t  kLaneMode   = 0x70;
constexpr uint32_t  kRecvEnMode = 1u << 6;

uint32_t LaneBlock (unsigned Channel, unsigned Byte) { return 0x100 * (Channel + 2 * Byte); }

}  // namespace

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

void
EyeModel::Ran (unsigned Channel, unsigned Rank)
{
  for (unsigned Byte = 0; Byte < Lanes && Byte < kLanes; Byte++) {
    uint32_t  Block = LaneBlock (Channel, Byte);
    if ((mMc.Get32 (Block + kLaneMode) & kRecvEnMode) == 0) {
      continue;
    }

    int   Open = WindowOpen (Channel, Rank, Byte) - Arrival (Channel, Rank, Byte);
    bool  High = ((mStuckHigh[Channel & 1] >> Byte) & 1) != 0 || (Open >= 64 && Open < 128);
    mMc.Set32 (Block + kSample, High ? 0x3F : 0x05);
  }
}

uint16_t
EyeModel::ReadErrors (unsigned Channel, unsigned Rank)
{
  uint16_t  Errors = 0;
  for (unsigned Byte = 0; Byte < Lanes && Byte < kLanes; Byte++) {
    int  Open = WindowOpen (Channel, Rank, Byte) - Arrival (Channel, Rank, Byte);
    if ((Open < 0) || (Open >= 64)) {
      Errors |= (uint16_t)(1u << Byte);
    }
  }

  return Errors;
}

}  // namespace emu
